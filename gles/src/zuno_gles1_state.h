/* The ES 1.x fixed-function state of a context: lights and materials, fog,
 * texture environments, points, the clip plane, the matrix stacks, the two
 * fixed-function shader keys and the two uniform blocks the generated
 * shaders read. Created for ES 1.x contexts only (ctx->ff_state). */
#ifndef ZUNO_GLES1_STATE_H
#define ZUNO_GLES1_STATE_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cmpbe/zuno_cmpbe_shadergen_state.h"
#include "cutils/math/zuno_cutils_math.h"
#include "gles/src/zuno_gles_matrix.h"
#include "gles/src/zuno_gles_priv.h"

/* ---- Uniform blocks ---- */
#define GLES1_VERTEX_UNIFORM_BYTES 3328u
#define GLES1_FRAGMENT_UNIFORM_BYTES 336u
enum gles1_vertex_uniform : uint32_t {
#define GLES1_VERTEX_UNIFORM(name, offset, size) GLES1_VU_##name = offset,
#include "gles/src/zuno_gles1_uniforms.def"
};
enum gles1_fragment_uniform : uint32_t {
#define GLES1_FRAGMENT_UNIFORM(name, offset, size) GLES1_FU_##name = offset,
#include "gles/src/zuno_gles1_uniforms.def"
};

/* ---- Flags of gles1_state::flags ---- */
#define GLES1_FLAG_LIGHTING_STALE (1u << 2)
#define GLES1_FLAG_NORMAL_MATRIX_STALE (1u << 3)
#define GLES1_FLAG_FOG (1u << 4)
#define GLES1_FLAG_LIGHTING (1u << 5)
#define GLES1_FLAG_COLOR_MATERIAL (1u << 7)
#define GLES1_FLAG_RESCALE_NORMAL (1u << 8)
#define GLES1_FLAG_TWO_SIDE (1u << 10)
#define GLES1_FLAG_POINT_SPRITE (1u << 11)
#define GLES1_FLAG_POINT_SMOOTH (1u << 12)
#define GLES1_FLAG_LINE_SMOOTH (1u << 13)
#define GLES1_FLAG_COLOR_ARRAY (1u << 14)
#define GLES1_FLAG_TEXGEN_USED (1u << 15)

#define GLES1_LIGHTS 8u
#define GLES1_UNITS 8u
#define GLES1_STACK_DEPTH 32u
#define GLES1_PALETTE_MATRICES 32u

struct gles1_light {
    float ambient[4];
    float diffuse[4];
    float specular[4];
    float emission[4];
    float eye_position[4];
    float eye_spot_direction[3];
    float spot_direction_unit[3];
    float spot_exponent;
    float spot_cutoff;
    float spot_cos_cutoff;
    float constant_attenuation;
    float linear_attenuation;
    float quadratic_attenuation;
};

/* Combiner source kinds and the environment-mode codes. */
enum : uint32_t { GLES1_SRC_TEXTURE = 0, GLES1_SRC_CONSTANT = 1, GLES1_SRC_PRIMARY = 2, GLES1_SRC_PREVIOUS = 3 };
enum : uint32_t {
    GLES1_ENV_REPLACE = 0,
    GLES1_ENV_ADD = 1,
    GLES1_ENV_MODULATE = 2,
    GLES1_ENV_DECAL = 3,
    GLES1_ENV_BLEND = 4,
    GLES1_ENV_COMBINE = 5
};

struct gles1_env_source {
    uint32_t rgb_kind;
    uint32_t alpha_kind;
    uint32_t rgb_operand;
    uint32_t alpha_operand;
    int8_t rgb_unit; /* -1 unless an explicit GL_TEXTUREn */
    int8_t alpha_unit;
    uint8_t padding[2];
};

struct gles1_texture_unit {
    uint8_t coord_replace;
    uint8_t texgen_enabled;
    uint8_t rgb_scale;
    uint8_t alpha_scale;
    uint32_t conversion_id;
    uint32_t env_mode;
    uint32_t combine_rgb;
    uint32_t combine_alpha;
    gles1_env_source sources[3];
    float env_color[4];
    uint32_t texgen_mode; /* 1 GL_NORMAL_MAP_OES, 0 GL_REFLECTION_MAP_OES */
};

/* Matrix modes. */
enum : uint32_t { GLES1_MODELVIEW = 0, GLES1_PROJECTION = 1, GLES1_PALETTE = 2, GLES1_TEXTURE = 3 };
#define GLES1_DIRTY_MODELVIEW (1u << 0)
#define GLES1_DIRTY_PROJECTION (1u << 1)
#define GLES1_DIRTY_PALETTE (1u << 2)
#define GLES1_DIRTY_TEXTURE(u) (1u << (3u + (u)))

struct gles1_matrix_state {
    uint32_t matrix_mode;
    uint32_t dirty;
    gles_matrix *current;
    uint32_t *current_depth;
    uint32_t current_capacity;
    uint32_t current_dirty_bit;
    gles_matrix modelview[GLES1_STACK_DEPTH];
    uint32_t modelview_depth;
    gles_matrix projection[GLES1_STACK_DEPTH];
    uint32_t projection_depth;
    gles_matrix texture[GLES1_UNITS][GLES1_STACK_DEPTH];
    uint32_t texture_depth[GLES1_UNITS];
    gles_matrix palette[GLES1_PALETTE_MATRICES];
    uint32_t palette_depth; /* always 1 */
    uint32_t palette_index;
};

#define GLES1_HINTS 5u
#define GLES1_TEXTURE_ENABLE_SETS 9u

struct gles1_state {
    uint32_t flags;
    uint32_t viewport_generation;
    float viewport_projection[16];
    float clip_plane0[4];
    float fog_color[4];
    float fog_density, fog_start, fog_end;
    uint32_t fog_mode; /* 1 linear, 2 exp, 3 exp2 */
    float material_ambient[4];
    float material_diffuse[4];
    float material_specular[4];
    float material_emission[4];
    float light_model_ambient[4];
    float material_shininess;
    gles1_light lights[GLES1_LIGHTS];
    uint32_t light_enable_mask;
    float point_size;
    int32_t point_size_fixed;
    float point_size_min;
    int32_t point_size_min_fixed;
    float point_size_max;
    int32_t point_size_max_fixed;
    float point_fade_threshold;
    int32_t point_fade_threshold_fixed;
    gles1_texture_unit units[GLES1_UNITS];
    uint32_t texture_enables[GLES1_TEXTURE_ENABLE_SETS][3];
    cmpbe_shadergen_vertex_state vertex_key;
    cmpbe_shadergen_fragment_state fragment_key;
    uint8_t *vertex_uniforms;   /* GLES1_VERTEX_UNIFORM_BYTES */
    uint8_t *fragment_uniforms; /* GLES1_FRAGMENT_UNIFORM_BYTES */
    struct gles1_programs *programs; /* the draw programs' caches */

    /* Context state of ES 1.x only. */
    uint32_t alpha_func;        /* func - GL_NEVER */
    float alpha_ref;            /* as given */
    GLenum hints[GLES1_HINTS];  /* perspective, point smooth, line smooth, fog, generate mipmap */
    uint32_t client_active_texture;
    gles1_matrix_state matrices;
};

/* ---- Small helpers of the fixed-function files ---- */
static inline gles1_state *gles1_ff(gles_context *ctx)
{
    return ctx->ff_state;
}
static inline void gles1_put_half(uint8_t *block, uint32_t offset, float value)
{
    glesp_put16(block, offset, cmath_float_to_half(value));
}
static inline void gles1_put_float(uint8_t *block, uint32_t offset, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, 4);
    glesp_put32(block, offset, bits);
}
static inline float gles1_get_float(const uint8_t *block, uint32_t offset)
{
    uint32_t bits = glesp_get32(block, offset);
    float v;
    memcpy(&v, &bits, 4);
    return v;
}
static inline void gles1_vkey(gles1_state *s, uint32_t word, uint32_t shift, uint32_t mask, uint32_t value)
{
    vertex_shadergen_encode(&s->vertex_key, word, shift, mask, value);
}
static inline void gles1_fkey(gles1_state *s, uint32_t word, uint32_t shift, uint32_t mask, uint32_t value)
{
    fragment_shadergen_encode(&s->fragment_key, word, shift, mask, value);
}
static inline float gles1_clamp01(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; /* NaN gives 0 */
}
/* A float that names an integer (an enum); NaN and infinities do not. */
static inline int gles1_is_integral(float v)
{
    return fabsf(v) < 2147483648.0f && v == floorf(v);
}
/* A float as the fixed value the fixed-point queries return: x 65536
 * toward zero, saturated. */
int32_t gles1_float_to_fixed_saturate(float v);

/* ---- State block (zuno_gles1_state.cpp) ---- */
/* The initial values of a zero-filled record and its two zero-filled
 * uniform blocks, already installed as ctx->ff_state. */
void gles1_state_setup(gles_context *ctx);
int gles1_state_enable(gles_context *ctx, GLenum cap, int value);
int gles1_state_get(gles_context *ctx, GLenum pname, void *out, uint32_t type);
void gles1_state_set_color_array(gles_context *ctx, int enabled);
void gles1_state_reset_defaults(gles_context *ctx);
void gles1_state_set_current_color(gles_context *ctx, float r, float g, float b, float a);

/* ---- Lighting (zuno_gles1_lighting.cpp) ---- */
void gles1_lighting_reset(gles_context *ctx);
void gles1_lighting_update(gles_context *ctx);

/* ---- Texture environment (zuno_gles1_texenv.cpp) ---- */
void gles1_texenv_reset(gles_context *ctx);

/* ---- Fog, points, clip plane (zuno_gles1_fog_points.cpp) ---- */
void gles1_fog_reset(gles_context *ctx);
void gles1_points_reset(gles_context *ctx);
void gles1_fog_encode(gles_context *ctx);
void gles1_points_update_min(gles_context *ctx);
/* Per draw, `primitive_class` 1 points, 2, 4 and 6 lines. */
void gles1_points_lines_update(gles_context *ctx, uint32_t primitive_class);

/* ---- Matrices (zuno_gles1_matrices.cpp) ---- */
void gles1_matrix_init(gles_context *ctx);
void gles1_matrix_select_current(gles_context *ctx);
void gles1_matrix_upload(gles_context *ctx);
const gles_matrix *gles1_modelview_top(gles_context *ctx);

/* ---- Client arrays and current values (zuno_gles1_client_arrays.cpp) ---- */
#define GLES1_SLOT_NORMAL 0u
#define GLES1_SLOT_POINT_SIZE 1u
#define GLES1_SLOT_VERTEX 2u
#define GLES1_SLOT_COLOR 3u
#define GLES1_SLOT_MATRIX_INDEX 4u
#define GLES1_SLOT_WEIGHT 5u
#define GLES1_SLOT_TEXCOORD(u) (6u + (u))
void gles1_vertex_state_init_defaults(gles_context *ctx);
/* The slot of a client-array cap, or -1. */
int32_t gles1_client_array_to_attrib(gles_context *ctx, GLenum cap);
/* 1 with the values written as `type` for a client-array row; 0 otherwise. */
int gles1_client_array_query(gles_context *ctx, GLenum pname, void *out, uint32_t type);
void gles1_get_client_array_pointer(gles_context *ctx, GLenum pname, void **out);
/* 1 with *on for a client-array cap, else 0 (nothing recorded). */
int gles1_is_client_array_enabled(gles_context *ctx, GLenum cap, int *on);
/* The current colour, normal or texture coordinates: count of floats, 0 for
 * another pname. */
uint32_t gles1_state_get_current_value(gles_context *ctx, GLenum pname, float out[4]);
void gles1_set_current_point_size(gles_context *ctx, float size);
uint32_t gles1_vertex_array_min_palette_size(gles_context *ctx);
uint32_t gles1_texcoord_four_component_mask(gles_context *ctx);

#endif
