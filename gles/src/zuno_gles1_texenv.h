/* The per-draw texture-unit encoder of the ES 1.x fixed-function state. */
#ifndef ZUNO_GLES1_TEXENV_H
#define ZUNO_GLES1_TEXENV_H

#include "gles/src/zuno_gles1_state.h"

/* What the draw found bound on a unit: the target it samples (by priority
 * external, cube map, 2D, among the enabled targets with a usable
 * texture), the format class and, for external images, the YUV conversion
 * and its three rows of four half-precision coefficients. */
enum : uint8_t { GLES1_UNIT_NONE = 0, GLES1_UNIT_2D = 1, GLES1_UNIT_CUBE = 2, GLES1_UNIT_EXTERNAL = 3 };
struct gles1_unit_texture {
    uint8_t target;
    uint8_t has_colour;
    uint8_t has_alpha;
    uint8_t padding;
    uint32_t conversion_id;
    const uint16_t *yuv_rows; /* 12 halves, or null */
};

/* Writes the texture fields of both keys (V1, F0 bits 0-15, the combiner
 * words of enabled units), the YUV coefficients and state flag 15 for a
 * draw of `primitive_class` (1: points). `q_mask`: units whose coordinate
 * can carry q other than 1. */
void gles1_encode_texture_units_with(gles_context *ctx, const gles1_unit_texture units[GLES1_UNITS],
                                     uint32_t q_mask, uint32_t primitive_class, int draw_tex);

/* The same from the context: the enabled targets' complete textures, their
 * format classes and YUV conversions, and the vertex arrays' q mask. Run
 * before every fixed-function draw. */
void gles1_encode_texture_units(gles_context *ctx, uint32_t primitive_class, int draw_tex);

#endif
