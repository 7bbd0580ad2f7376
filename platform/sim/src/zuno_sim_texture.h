/* The texture unit: sampled reads of compiled code (zuno_sim_texture.cpp).
 * Independent of the job kind: a stage gives its descriptor tables and
 * the message's operands. */
#ifndef ZUNO_SIM_TEXTURE_H
#define ZUNO_SIM_TEXTURE_H

#include <stdint.h>

/* Where a stage's texture and sampler descriptors lie (32 bytes each). */
struct simp_texture_tables {
    uint64_t textures;
    uint64_t samplers;
};

/* What a sampled read gave: nothing set when it ran, else why it faults
 * or what the unit does not model. */
struct simp_texture_outcome {
    const char *fault;
    const char *unmodelled;
};

/* The general form: coordinates x, y in `src[0]`, `src[1]`, the texture
 * word in `src[2]` and, when `args` is 1, one further operand in `src[3]`.
 * The components land in `out` as the word's format says (words: 1 to 4
 * of them, `words` the result's width). */
simp_texture_outcome simp_texture_texc(const simp_texture_tables &tables, const uint32_t *src, uint32_t args,
                                       uint32_t words, uint32_t out[4]);

/* The 2D short form: coordinates x, y, the sampler and the image in
 * `src[0]` to `src[3]`, at level 0; halves (`words` 2) or floats (4). */
simp_texture_outcome simp_texture_texs(const simp_texture_tables &tables, const uint32_t *src, uint32_t words,
                                       uint32_t out[4]);

#endif
