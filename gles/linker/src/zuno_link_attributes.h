/* Vertex attribute checks, masks and forwarding links. */
#ifndef ZUNO_LINK_ATTRIBUTES_H
#define ZUNO_LINK_ATTRIBUTES_H

#include "gles/linker/src/zuno_link_program.h"

/* The application's bindings and the shader's explicit locations against
 * the locations still to be chosen: 0, 2 (scratch memory) or 3 (logged). */
int link_check_attribute_locations(cctx_context *ctx, const link_symbol_list *inputs, const cutils_dict *bindings,
                                   link_log *log, uint32_t language, const link_limits *limits);
/* Locations of every allocated input, bit (location mod 32). */
uint32_t link_attribute_mask(const link_symbol_list *inputs);
/* Links each vertex-to-fragment varying both ways with the vertex inputs
 * its name pairs name: 0, 2 (arena exhausted) or 3 (a named input is
 * missing). */
int link_attribute_forwarding_links(link_arena *arena, const link_symbol_list *inputs, link_symbol_list *varyings);
void link_attribute_forwarding_masks(link_program *program, const link_symbol_list *inputs,
                                     const link_symbol_list *varyings);
/* The fragment varyings of a program of exactly a vertex and a fragment
 * stage that read a vertex input as loaded (its forwarding links), up to
 * `max` of them into `out` (may be null): their count, or -1 when a link
 * has no such form (a matrix input, a varying past the descriptors' index
 * range) or the program captures varyings, whose vertex stage must then
 * write every varying itself. */
int64_t link_program_pass_through(const link_program *program, link_pass_through *out, uint64_t max);
void link_log_attribute_offset(link_log *log, const char *name, uint32_t language);
void link_log_attribute_size(link_log *log, const char *name, uint32_t language);

#endif
