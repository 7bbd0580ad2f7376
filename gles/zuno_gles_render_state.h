/* The per-colour-target blend and output state (render_state): the GLES
 * contexts hold four, the Vulkan back end one per colour attachment, the
 * frame manager's internal draws their own. Setters keep the API-level
 * fields and the packed key (blend word, flags word) in step and mark the
 * state dirty only when what a draw sees changed; the draw-state builder
 * makes it clean again when it fetches the descriptor. One thread at a time
 * per state; only the blend-shader references are shared (atomic counts). */
#ifndef ZUNO_GLES_RENDER_STATE_H
#define ZUNO_GLES_RENDER_STATE_H

#include <stdint.h>

#include "cutils/list/zuno_cutils_list.h"
#include "surface/include/zuno_cobj_format.h"

struct cctx_context;

#define RENDER_STATE_RETIRED_SHADERS 24u

/* One blend group: equation code (0-19), source mode and factor,
 * destination mode and factor (modes 0 zero, 1 one, 2 factor, 3 one minus
 * factor; API factors 0-7). */
struct render_state_blend {
    uint32_t equation;
    uint32_t source_mode;
    uint32_t source_factor;
    uint32_t destination_mode;
    uint32_t destination_factor;
};

struct render_state {
    cctx_context *owner;
    uint8_t blend_enabled;
    uint8_t srgb_write;
    uint8_t force_blend_shader;
    uint8_t alpha_to_one;
    uint8_t dither_disabled;
    uint8_t color_mask;
    uint8_t logic_op_enabled;
    uint8_t padding0;
    render_state_blend rgb;
    render_state_blend alpha;
    uint32_t constant_class;
    uint32_t source_alpha_hint;
    uint32_t logic_op;
    uint32_t padding1;
    cobj_pixel_format target_format; /* 0: no colour buffer bound */
    uint8_t sample_count;
    uint8_t target_index;
    uint8_t target_count;
    uint8_t index_forced;
    uint8_t format_variant;
    uint8_t output_variant;
    uint8_t per_sample;
    uint8_t pls_enabled;
    uint32_t register_format;
    uint32_t blend_return_address;
    uint8_t dirty;
    uint8_t padding2[3];
    /* The first fields of the blend key, in this order. */
    uint32_t blend_word;
    uint32_t flags_word;
    uint32_t reserved[2];
    float blend_constant[4];
    uint16_t output_target_index;
    uint16_t multi_target;
    uint32_t conversion_word;
    uint32_t output_type;
    uint32_t sample_code;
    cutils_refcount *blend_shader; /* counted reference, or null */
    uint16_t fixed_rgb_function;
    uint16_t fixed_alpha_function;
    float constant_value;
    uint8_t opaque;
    uint8_t keeps_destination;
    uint8_t components;
    uint8_t shader_format;
    uint8_t has_alpha;
    uint8_t clamp_constant;
    uint8_t signed_constant;
    uint8_t reads_destination;
    cutils_refcount *retired[RENDER_STATE_RETIRED_SHADERS];
    uint32_t retired_next;
};

/* Blend-word and flags-word fields. */
#define RENDER_STATE_BLEND_ENABLED (1u << 6)
#define RENDER_STATE_DEFAULT_BLEND_WORD 0x01002000u
#define RENDER_STATE_DEFAULT_FLAGS_WORD 0x0001E006u

/* One blend factor's four blend-word bits: mode bit 0 (ONE and ONE_MINUS
 * modes), then the hardware factor, which swaps the two constants and is 0
 * for the modes zero and one. The bits tell every valid (mode, factor)
 * pair apart, so callers may compare factors by the word. */
static inline uint32_t render_state_factor_bits(uint32_t mode, uint32_t factor)
{
    uint32_t hw = 0;
    if (mode >= 2)
        hw = factor == 5 ? 6 : factor == 6 ? 5 : factor;
    return (mode & 1u) | (hw & 7u) << 1;
}
#define RENDER_STATE_RGB_FACTORS_SHIFT 13u
#define RENDER_STATE_ALPHA_FACTORS_SHIFT 24u

/* Clears the state, stores the owner, applies the defaults; dirty. */
void render_state_init(render_state *state, cctx_context *owner);
/* Releases the blend shader and every retired one; clears the owner. */
void render_state_term(render_state *state);

void render_state_set_color_mask(render_state *state, uint32_t mask);
void render_state_set_blend_enabled(render_state *state, uint32_t enabled);
/* Equations and factors mark the state dirty only while blending is on. */
void render_state_set_rgb_equation(render_state *state, uint32_t code);
void render_state_set_rgb_factors(render_state *state, uint32_t source_mode, uint32_t source_factor,
                                  uint32_t destination_mode, uint32_t destination_factor);
void render_state_set_alpha_equation(render_state *state, uint32_t code);
void render_state_set_alpha_factors(render_state *state, uint32_t source_mode, uint32_t source_factor,
                                    uint32_t destination_mode, uint32_t destination_factor);
void render_state_set_blend_constant(render_state *state, float r, float g, float b, float a);
void render_state_set_logic_op_enabled(render_state *state, uint32_t enabled);
/* Marks dirty only while the logic op is on. */
void render_state_set_logic_op(render_state *state, uint32_t code);
void render_state_set_alpha_to_one(render_state *state, uint32_t enabled);
void render_state_set_dither_disabled(render_state *state, uint32_t disabled);
void render_state_set_flag17(render_state *state, uint32_t enabled);
void render_state_set_srgb_write(render_state *state, uint32_t enabled);
void render_state_set_pls_enabled(render_state *state, uint32_t enabled);
void render_state_set_target_kind(render_state *state, uint32_t code);
void render_state_set_target_word(render_state *state, uint32_t word);
void render_state_set_misc_word(render_state *state, uint32_t word);
void render_state_set_output_variant(render_state *state, uint32_t variant);
/* Stored without marking dirty (set right after init). */
void render_state_set_force_blend_shader(render_state *state, uint32_t force);
/* 0 when the format (null = none), sample count and variant are what the
 * state has; else stores them, marks dirty and returns 1. */
int render_state_set_target_format(render_state *state, const cobj_pixel_format *format, uint32_t samples,
                                   uint32_t variant);
/* 0 when index and count are unchanged (and the index was not forced);
 * else stores them with the key's output index, marks dirty, returns 1. */
int render_state_set_target_index(render_state *state, uint32_t index, uint32_t count);
int render_state_set_target_slot(render_state *state, uint32_t index, uint32_t count, uint32_t forced);

cctx_context *render_state_get_owner(const render_state *state);
uint32_t render_state_get_color_mask(const render_state *state);
uint32_t render_state_get_blend_enabled(const render_state *state);
const render_state_blend *render_state_get_rgb_blend(const render_state *state);
const render_state_blend *render_state_get_alpha_blend(const render_state *state);
const float *render_state_get_blend_constant(const render_state *state);
uint32_t render_state_get_logic_op_enabled(const render_state *state);
uint32_t render_state_get_logic_op(const render_state *state);
uint32_t render_state_get_alpha_to_one(const render_state *state);
uint32_t render_state_get_dither_disabled(const render_state *state);
uint32_t render_state_get_reads_destination(const render_state *state);
uint32_t render_state_get_pls_enabled(const render_state *state);
uint32_t render_state_get_srgb_write(const render_state *state);
uint32_t render_state_get_output_type(const render_state *state);

/* Whether blending reads the destination for the colour mask alone: not
 * for masks 0 and 15, for mask 7 when the format has alpha, else always. */
void render_state_update_mask_read(render_state *state);
/* Moves the current blend shader into the ring of the last 24 replaced
 * ones, releasing the reference the ring slot held; no shader stays bound. */
void render_state_retire_blend_shader(render_state *state);

/* What the descriptor fetch hands the draw-state builder. */
struct render_state_descriptor {
    cutils_refcount *blend_shader;
    uint8_t changed;
};
/* Rebuilds what a dirty state needs (fixed-function descriptor or blend
 * shader) and makes it clean: 0, or an internal result with the state
 * still dirty and `out` unwritten. */
int render_state_get_descriptor(render_state *state, render_state_descriptor *out);
/* Checks that the state can be drawn with: 0 or an internal result. */
int render_state_validate(render_state *state);

#endif
