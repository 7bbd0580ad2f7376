/* The program of an ES 1.x draw, selected by the fixed-function keys and
 * kept in the context's program caches. Context thread only. */
#ifndef ZUNO_GLES1_PROGRAMS_H
#define ZUNO_GLES1_PROGRAMS_H

#include "gles/src/zuno_gles1_state.h"
#include "gles/src/zuno_gles_program.h"

/* What the caches did since the context was made. */
struct gles1_program_counters {
    uint32_t vertex_generated;
    uint32_t fragment_generated;
    uint32_t pairs_linked;
    uint32_t grown;
};

/* A stand-in for the fragment generator: the container words from
 * link_malloc_callback and their size, or null. */
typedef void *(*gles1_fragment_generator)(const cmpbe_shadergen_fragment_state *key, uint32_t *size_out);

/* The empty caches of a new state block: 0, or 2 without memory. */
int gles1_programs_init(gles_context *ctx);
/* Releases every cached shader and program. */
void gles1_programs_term(gles_context *ctx);

/* Brings the keys and uniform blocks up to date for a draw of
 * `primitive_class` (1 points; 2, 4 and 6 lines), finds or makes the
 * program of the keys and stores the state's values into its uniforms.
 * The program (borrowed from the cache until the next selection), or null
 * after recording the error. */
gles_program_link_result *gles1_draw_select_program(gles_context *ctx, uint32_t primitive_class);
/* The program of the last selection, or null. */
gles_program_link_result *gles1_program_selected(gles_context *ctx);

/* Test hooks: the fragment generator (null restores the real one) and the
 * counters. */
void gles1_programs_set_generator(gles_context *ctx, gles1_fragment_generator generate);
gles1_program_counters gles1_programs_counters(gles_context *ctx);

#endif
