/* What the driver's shader generators share. */
#ifndef ZUNO_CMPBE_SHADERGEN_PRIV_H
#define ZUNO_CMPBE_SHADERGEN_PRIV_H

#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"

/* Compiles a generated shader through the whole pipeline and the back end
 * and destroys it. The container words from the arena allocator's alloc
 * callback, their size in bytes in *size_out; null (size 0) when the
 * compile failed or wrote nothing. */
void *cmpbep_shadergen_compile(cmpbep_pool *arena, cmpbep_shader *shader, uint32_t *size_out);

/* A log on the arena for a generated shader; null on out of memory. */
cmpbep_log *cmpbep_shadergen_log(cmpbep_pool *arena);

/* Runs `generate` on an arena of the caller's callbacks that lives for
 * the call. */
void *cmpbep_shadergen_on_arena(cmpbe_alloc_fn alloc, cmpbe_free_fn free_fn, uint32_t *size_out,
                                void *(*generate)(cmpbep_pool *arena, const void *input, uint32_t *size_out,
                                                  uint32_t hw_rev),
                                const void *input, uint32_t hw_rev);

#endif
