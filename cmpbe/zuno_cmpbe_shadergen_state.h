/* The fixed-function shader keys: the packed part of a GLES 1.x context's
 * state that decides the code of its generated vertex and fragment shaders.
 * The GLES state setters write the fields as the state changes; the shader
 * generators decode them; the program cache hashes and compares them. The
 * bit layout below is the contract between the two sides. */
#ifndef ZUNO_CMPBE_SHADERGEN_STATE_H
#define ZUNO_CMPBE_SHADERGEN_STATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Vertex key: V0 (capabilities, lighting, points, fog, clip plane) and V1
 * (texture coordinates of units 0-7). */
#define CMPBE_SHADERGEN_VERTEX_WORDS 2u
struct cmpbe_shadergen_vertex_state {
    uint32_t words[CMPBE_SHADERGEN_VERTEX_WORDS];
};
typedef struct cmpbe_shadergen_vertex_state cmpbe_shadergen_vertex_state;

/* Fragment key: F0, F1, then the RGB (W0) and alpha (W1) combiner words of
 * units 0 to 7. */
#define CMPBE_SHADERGEN_UNITS 8u
#define CMPBE_SHADERGEN_FRAGMENT_WORDS (2u + 2u * CMPBE_SHADERGEN_UNITS)
struct cmpbe_shadergen_fragment_state {
    uint32_t words[CMPBE_SHADERGEN_FRAGMENT_WORDS];
};
typedef struct cmpbe_shadergen_fragment_state cmpbe_shadergen_fragment_state;

/* Word indices. */
#define CMPBE_SG_V0 0u
#define CMPBE_SG_V1 1u
#define CMPBE_SG_F0 0u
#define CMPBE_SG_F1 1u
#define CMPBE_SG_UNIT_W0(u) (2u + 2u * (u))
#define CMPBE_SG_UNIT_W1(u) (3u + 2u * (u))

/* Fields as (shift, mask); the mask is the field's width, unshifted. */
/* V0 */
#define CMPBE_SG_V0_NORMALIZE 0u, 1u
#define CMPBE_SG_V0_LIGHTING 1u, 1u
#define CMPBE_SG_V0_EYE_POSITION 2u, 1u
#define CMPBE_SG_V0_MATRIX_PALETTE 3u, 1u
#define CMPBE_SG_V0_COLOR_MATERIAL 4u, 1u
#define CMPBE_SG_V0_ATTENUATION 5u, 1u
#define CMPBE_SG_V0_SPECULAR 6u, 1u
#define CMPBE_SG_V0_SPOT 7u, 1u
#define CMPBE_SG_V0_TWO_SIDE 8u, 1u
#define CMPBE_SG_V0_LIGHT_CLASS 9u, 3u
#define CMPBE_SG_V0_POINT_ATTENUATION 11u, 1u
#define CMPBE_SG_V0_POINT_SIZE_COMPUTED 12u, 1u
#define CMPBE_SG_V0_FOG 13u, 1u
#define CMPBE_SG_V0_CLIP_PLANE 14u, 1u
/* V1, per unit u */
#define CMPBE_SG_V1_COORDS(u) (u), 1u
#define CMPBE_SG_V1_MATRIX(u) 8u + (u), 1u
#define CMPBE_SG_V1_TEXGEN(u) 16u + (u), 1u
#define CMPBE_SG_V1_TEXGEN_NORMAL(u) 24u + (u), 1u
/* F0 */
#define CMPBE_SG_F0_UNIT(u) 2u * (u), 3u
#define CMPBE_SG_F0_PRIMARY 16u, 31u
#define CMPBE_SG_F0_PREVIOUS 21u, 31u
#define CMPBE_SG_F0_FLAT 26u, 1u
#define CMPBE_SG_F0_FOG 27u, 3u
#define CMPBE_SG_F0_TWO_SIDE 29u, 1u
#define CMPBE_SG_F0_CLIP_PLANE 30u, 1u
#define CMPBE_SG_F0_SMOOTH_POINTS 31u, 1u
/* F1 */
#define CMPBE_SG_F1_ALPHA_FUNC 16u, 7u
/* Unit words (W0 and W1 alike unless named) */
#define CMPBE_SG_U_SOURCE(i) 8u * (i), 31u
#define CMPBE_SG_U_OPERAND(i) 8u * (i) + 5u, 7u
#define CMPBE_SG_U_FUNCTION 24u, 7u
#define CMPBE_SG_U_SCALE 27u, 3u
#define CMPBE_SG_W0_LOOKUP 29u, 7u
#define CMPBE_SG_W1_COORD_REPLACE 29u, 1u
#define CMPBE_SG_W1_YUV 30u, 1u

/* Primary-colour source codes of F0 bits 16-20 and the combiner sources. */
#define CMPBE_SG_SOURCE_CONSTANT(u) (1u + (u))
#define CMPBE_SG_SOURCE_CURRENT_COLOR 9u
#define CMPBE_SG_SOURCE_PRIMARY 10u
#define CMPBE_SG_SOURCE_TEXTURE(u) (11u + (u))
#define CMPBE_SG_SOURCE_PREVIOUS 28u

/* Texture lookup kinds of W0 bits 29-31. */
#define CMPBE_SG_LOOKUP_2D 0u
#define CMPBE_SG_LOOKUP_2D_PROJECTIVE 2u
#define CMPBE_SG_LOOKUP_EXTERNAL 3u
#define CMPBE_SG_LOOKUP_EXTERNAL_PROJECTIVE 5u
#define CMPBE_SG_LOOKUP_CUBE 6u

/* Writes `value` into the field (shift, mask) of key word `word`. A value
 * wider than its field is a programming error: it is reported and ends the
 * process (every value from GL state is checked before it gets here). */
void vertex_shadergen_encode(cmpbe_shadergen_vertex_state *key, uint32_t word, uint32_t shift, uint32_t mask,
                             uint32_t value);
void fragment_shadergen_encode(cmpbe_shadergen_fragment_state *key, uint32_t word, uint32_t shift,
                               uint32_t mask, uint32_t value);

/* Reads a field back. */
static inline uint32_t shadergen_field(const uint32_t *words, uint32_t word, uint32_t shift, uint32_t mask)
{
    return (words[word] >> shift) & mask;
}

/* Hashes and equality of the program cache. The fragment forms look only at
 * the combiner words of units that F0 marks enabled: a disabled unit's words
 * keep stale values. */
uint32_t vertex_shadergen_hash(const cmpbe_shadergen_vertex_state *key);
uint32_t fragment_shadergen_hash(const cmpbe_shadergen_fragment_state *key);
int vertex_shadergen_equal(const cmpbe_shadergen_vertex_state *a, const cmpbe_shadergen_vertex_state *b);
int fragment_shadergen_equal(const cmpbe_shadergen_fragment_state *a, const cmpbe_shadergen_fragment_state *b);

#ifdef __cplusplus
}
#endif

#endif
