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

/* The coordinate derivatives of a read at a computed level of detail:
 * along the window's x and y, from the read's 2 x 2 quad. */
struct simp_texture_gradients {
    float dx[3], dy[3];
};

/* The operands after x, y and the word that texture word `w` names: a
 * 3D image's z, a fetch's level or an explicit level or bias, an array's
 * layer, the image or sampler index when not in the word. */
uint32_t simp_texture_texc_operands(uint32_t w);

/* Whether texture word `w` reads at a level the quad's derivatives
 * compute (with or without a bias). */
bool simp_texture_texc_computes_level(uint32_t w);

/* The general form: coordinates x, y in `src[0]`, `src[1]`, the texture
 * word in `src[2]` and `args` (0 to 4) further operands from `src[3]`: z
 * (3D), the level (fetch, explicit level) or bias, the layer (array),
 * then the sampler and the image indices the word leaves to operands, in
 * this order. `gradients` (null outside a fragment quad) serve the
 * computed levels. The components land in `out` as the word's format
 * says (words: 1 to 4 of them, `words` the result's width). */
simp_texture_outcome simp_texture_texc(const simp_texture_tables &tables, const uint32_t *src, uint32_t args,
                                       const simp_texture_gradients *gradients, uint32_t words, uint32_t out[4]);

/* The short forms: coordinates x, y, the sampler and the image in
 * `src[0]` to `src[3]`, at the level `gradients` compute (null: the base
 * level); halves (`words` 2) or floats (4). The cube form's x carries the
 * face in its top three bits. */
simp_texture_outcome simp_texture_texs(const simp_texture_tables &tables, const uint32_t *src, bool cube,
                                       const simp_texture_gradients *gradients, uint32_t words, uint32_t out[4]);

/* A dual read (texture word `w` with bit 11 clear and bits 2-3 01): two
 * 2D images sampled at one coordinate, each with its own sampler, format
 * and write mask, the first texel at the message's first register
 * (`staging`), the second at the register bits 12-17 name, which must be
 * right after the first; `words` (at most 8) the row's width, which both
 * texels fill. Inside a fragment quad (`gradients` set) both read at the
 * level the quad's derivatives compute, elsewhere at the base level: the
 * compiler pairs only reads of that level mode. */
bool simp_texture_is_dual(uint32_t w);
uint32_t simp_texture_dual_words(uint32_t w);
simp_texture_outcome simp_texture_dual(const simp_texture_tables &tables, const uint32_t *src,
                                       const simp_texture_gradients *gradients, uint32_t staging, uint32_t words,
                                       uint32_t out[8]);

#endif
