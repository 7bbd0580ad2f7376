/* Render state: the per-target blend and output record, its packed key and
 * its dirty rule. What a setter stores that a draw cannot see yet (factors
 * while blending is off, the logic op while it is off) leaves the state
 * clean, so redundant API calls cost the builder nothing. */
#include <string.h>

#include "gles/zuno_gles_render_state.h"

/* Blend-word fields. */
#define RSP_RGB_EQUATION_SHIFT 8u
#define RSP_RGB_SOURCE_SHIFT RENDER_STATE_RGB_FACTORS_SHIFT
#define RSP_RGB_DESTINATION_SHIFT 17u
#define RSP_ALPHA_EQUATION_SHIFT 21u
#define RSP_ALPHA_SOURCE_SHIFT RENDER_STATE_ALPHA_FACTORS_SHIFT
#define RSP_ALPHA_DESTINATION_SHIFT 28u

/* Flags-word fields. */
#define RSP_FLAG_LOGIC_OP_ENABLED (1u << 0)
#define RSP_FLAG_LOGIC_OP_SHIFT 1u
#define RSP_FLAG_ALPHA_TO_ONE (1u << 7)
#define RSP_FLAG_DITHER_DISABLED (1u << 11)
#define RSP_FLAG_COLOR_MASK_SHIFT 13u
#define RSP_FLAG_PER_SAMPLE (1u << 17)
#define RSP_FLAG_REGISTER_FORMAT (1u << 22)

static inline void rsp_set_bits(uint32_t *word, uint32_t mask, uint32_t value)
{
    *word = (*word & ~mask) | (value & mask);
}

static inline void rsp_set_flag(uint32_t *word, uint32_t bit, uint32_t on)
{
    rsp_set_bits(word, bit, on ? bit : 0);
}

static uint32_t rsp_classify_constant(float r, float g, float b, float a)
{
    if (r != b || g != b)
        return 0;
    if (r == a)
        return 2;
    if (r == 0.0f)
        return 3;
    if (r == 1.0f)
        return 4;
    return 1;
}

void render_state_init(render_state *state, cctx_context *owner)
{
    memset(state, 0, sizeof(*state));
    state->owner = owner;
    state->srgb_write = 1;
    state->color_mask = 15;
    state->rgb.source_mode = 1;
    state->alpha.source_mode = 1;
    state->logic_op = 3;
    state->register_format = 1;
    state->blend_word = RENDER_STATE_DEFAULT_BLEND_WORD;
    state->flags_word = RENDER_STATE_DEFAULT_FLAGS_WORD;
    state->dirty = 1;
}

static void rsp_release(cutils_refcount **slot)
{
    if (*slot) {
        cutils_refcount_release(*slot);
        *slot = nullptr;
    }
}

void render_state_term(render_state *state)
{
    rsp_release(&state->blend_shader);
    for (cutils_refcount *&retired : state->retired)
        rsp_release(&retired);
    state->owner = nullptr;
}

void render_state_set_color_mask(render_state *state, uint32_t mask)
{
    mask &= 15u;
    if (state->color_mask == mask)
        return;
    state->color_mask = (uint8_t)mask;
    rsp_set_bits(&state->flags_word, 15u << RSP_FLAG_COLOR_MASK_SHIFT, mask << RSP_FLAG_COLOR_MASK_SHIFT);
    state->dirty = 1;
}

void render_state_set_blend_enabled(render_state *state, uint32_t enabled)
{
    enabled = enabled != 0;
    if (state->blend_enabled == enabled)
        return;
    state->blend_enabled = (uint8_t)enabled;
    rsp_set_flag(&state->blend_word, RENDER_STATE_BLEND_ENABLED, enabled);
    state->dirty = 1;
}

/* What only a blending draw sees. */
static inline void rsp_blend_changed(render_state *state)
{
    if (state->blend_enabled)
        state->dirty = 1;
}

void render_state_set_rgb_equation(render_state *state, uint32_t code)
{
    if (state->rgb.equation == code)
        return;
    state->rgb.equation = code;
    rsp_set_bits(&state->blend_word, 0x1Fu << RSP_RGB_EQUATION_SHIFT, code << RSP_RGB_EQUATION_SHIFT);
    rsp_blend_changed(state);
}

void render_state_set_alpha_equation(render_state *state, uint32_t code)
{
    if (state->alpha.equation == code)
        return;
    state->alpha.equation = code;
    /* The word's three bits hold the basic equations only; an advanced one
     * blends all four channels with the colour equation. */
    if (code <= 4)
        rsp_set_bits(&state->blend_word, 7u << RSP_ALPHA_EQUATION_SHIFT, code << RSP_ALPHA_EQUATION_SHIFT);
    rsp_blend_changed(state);
}

static int rsp_set_factors(render_state_blend *group, uint32_t sm, uint32_t sf, uint32_t dm, uint32_t df)
{
    if (group->source_mode == sm && group->source_factor == sf && group->destination_mode == dm &&
        group->destination_factor == df)
        return 0;
    group->source_mode = sm;
    group->source_factor = sf;
    group->destination_mode = dm;
    group->destination_factor = df;
    return 1;
}

void render_state_set_rgb_factors(render_state *state, uint32_t source_mode, uint32_t source_factor,
                                  uint32_t destination_mode, uint32_t destination_factor)
{
    if (!rsp_set_factors(&state->rgb, source_mode, source_factor, destination_mode, destination_factor))
        return;
    uint32_t bits = render_state_factor_bits(source_mode, source_factor) |
                    render_state_factor_bits(destination_mode, destination_factor) << 4;
    rsp_set_bits(&state->blend_word, 0xFFu << RSP_RGB_SOURCE_SHIFT, bits << RSP_RGB_SOURCE_SHIFT);
    rsp_blend_changed(state);
}

void render_state_set_alpha_factors(render_state *state, uint32_t source_mode, uint32_t source_factor,
                                    uint32_t destination_mode, uint32_t destination_factor)
{
    if (!rsp_set_factors(&state->alpha, source_mode, source_factor, destination_mode, destination_factor))
        return;
    uint32_t bits = render_state_factor_bits(source_mode, source_factor) |
                    render_state_factor_bits(destination_mode, destination_factor) << 4;
    rsp_set_bits(&state->blend_word, 0xFFu << RSP_ALPHA_SOURCE_SHIFT, bits << RSP_ALPHA_SOURCE_SHIFT);
    rsp_blend_changed(state);
}

void render_state_set_blend_constant(render_state *state, float r, float g, float b, float a)
{
    const float value[4] = { r, g, b, a };
    if (memcmp(state->blend_constant, value, sizeof(value)) == 0)
        return;
    memcpy(state->blend_constant, value, sizeof(value));
    state->constant_class = rsp_classify_constant(r, g, b, a);
    rsp_blend_changed(state);
}

void render_state_set_logic_op_enabled(render_state *state, uint32_t enabled)
{
    enabled = enabled != 0;
    if (state->logic_op_enabled == enabled)
        return;
    state->logic_op_enabled = (uint8_t)enabled;
    rsp_set_flag(&state->flags_word, RSP_FLAG_LOGIC_OP_ENABLED, enabled);
    state->dirty = 1;
}

void render_state_set_logic_op(render_state *state, uint32_t code)
{
    code &= 15u;
    if (state->logic_op == code)
        return;
    state->logic_op = code;
    rsp_set_bits(&state->flags_word, 15u << RSP_FLAG_LOGIC_OP_SHIFT, code << RSP_FLAG_LOGIC_OP_SHIFT);
    if (state->logic_op_enabled)
        state->dirty = 1;
}

/* A byte flag mirrored in one flags-word bit (bit 0: none). */
static void rsp_set_byte_flag(render_state *state, uint8_t *field, uint32_t bit, uint32_t value)
{
    value = value != 0;
    if (*field == value)
        return;
    *field = (uint8_t)value;
    if (bit)
        rsp_set_flag(&state->flags_word, bit, value);
    state->dirty = 1;
}

void render_state_set_alpha_to_one(render_state *state, uint32_t enabled)
{
    rsp_set_byte_flag(state, &state->alpha_to_one, RSP_FLAG_ALPHA_TO_ONE, enabled);
}

void render_state_set_dither_disabled(render_state *state, uint32_t disabled)
{
    rsp_set_byte_flag(state, &state->dither_disabled, RSP_FLAG_DITHER_DISABLED, disabled);
}

void render_state_set_flag17(render_state *state, uint32_t enabled)
{
    rsp_set_byte_flag(state, &state->per_sample, RSP_FLAG_PER_SAMPLE, enabled);
}

void render_state_set_srgb_write(render_state *state, uint32_t enabled)
{
    rsp_set_byte_flag(state, &state->srgb_write, 0, enabled);
}

void render_state_set_pls_enabled(render_state *state, uint32_t enabled)
{
    rsp_set_byte_flag(state, &state->pls_enabled, 0, enabled);
}

void render_state_set_output_variant(render_state *state, uint32_t variant)
{
    rsp_set_byte_flag(state, &state->output_variant, 0, variant);
}

void render_state_set_target_kind(render_state *state, uint32_t code)
{
    rsp_set_flag(&state->flags_word, RSP_FLAG_REGISTER_FORMAT, code == 0 || code == 4 || code == 5);
    if (state->register_format == code)
        return;
    state->register_format = code;
    state->dirty = 1;
}

void render_state_set_target_word(render_state *state, uint32_t word)
{
    if (state->blend_return_address == word)
        return;
    state->blend_return_address = word;
    state->dirty = 1;
}

void render_state_set_misc_word(render_state *state, uint32_t word)
{
    if (state->source_alpha_hint == word)
        return;
    state->source_alpha_hint = word;
    state->dirty = 1;
}

void render_state_set_force_blend_shader(render_state *state, uint32_t force)
{
    state->force_blend_shader = force != 0;
}

int render_state_set_target_format(render_state *state, const cobj_pixel_format *format, uint32_t samples,
                                   uint32_t variant)
{
    cobj_pixel_format word = format ? *format : 0;
    int same_format = word == state->target_format ||
                      (word != 0 && state->target_format != 0 && cobj_format_is_compatible(word, state->target_format));
    if (same_format && state->sample_count == samples && state->format_variant == variant)
        return 0;
    state->target_format = word;
    state->sample_count = (uint8_t)samples;
    state->format_variant = (uint8_t)variant;
    switch (samples) {
    case 0: state->sample_code = 0; break;
    case 4: state->sample_code = 1; break;
    case 8: state->sample_code = 3; break;
    case 16: state->sample_code = 5; break;
    default: break; /* other counts keep the code */
    }
    state->dirty = 1;
    return 1;
}

int render_state_set_target_slot(render_state *state, uint32_t index, uint32_t count, uint32_t forced)
{
    forced = forced != 0;
    if (state->target_index == index && state->target_count == count && state->index_forced == forced)
        return 0;
    state->target_index = (uint8_t)index;
    state->target_count = (uint8_t)count;
    state->index_forced = (uint8_t)forced;
    int recorded = count > 1 || forced;
    state->output_target_index = (uint16_t)(recorded ? index : 0);
    state->multi_target = (uint16_t)recorded;
    state->dirty = 1;
    return 1;
}

int render_state_set_target_index(render_state *state, uint32_t index, uint32_t count)
{
    return render_state_set_target_slot(state, index, count, 0);
}

cctx_context *render_state_get_owner(const render_state *state)
{
    return state->owner;
}

uint32_t render_state_get_color_mask(const render_state *state)
{
    return state->color_mask;
}

uint32_t render_state_get_blend_enabled(const render_state *state)
{
    return state->blend_enabled;
}

const render_state_blend *render_state_get_rgb_blend(const render_state *state)
{
    return &state->rgb;
}

const render_state_blend *render_state_get_alpha_blend(const render_state *state)
{
    return &state->alpha;
}

const float *render_state_get_blend_constant(const render_state *state)
{
    return state->blend_constant;
}

uint32_t render_state_get_logic_op_enabled(const render_state *state)
{
    return state->logic_op_enabled;
}

uint32_t render_state_get_logic_op(const render_state *state)
{
    return state->logic_op;
}

uint32_t render_state_get_alpha_to_one(const render_state *state)
{
    return state->alpha_to_one;
}

uint32_t render_state_get_dither_disabled(const render_state *state)
{
    return state->dither_disabled;
}

uint32_t render_state_get_reads_destination(const render_state *state)
{
    return state->reads_destination;
}

uint32_t render_state_get_pls_enabled(const render_state *state)
{
    return state->pls_enabled;
}

uint32_t render_state_get_srgb_write(const render_state *state)
{
    return state->srgb_write;
}

uint32_t render_state_get_output_type(const render_state *state)
{
    return state->output_type;
}

void render_state_update_mask_read(render_state *state)
{
    uint32_t mask = state->color_mask;
    if (mask == 0 || mask == 15)
        state->reads_destination = 0;
    else if (mask == 7)
        state->reads_destination = state->has_alpha;
    else
        state->reads_destination = 1;
}

void render_state_retire_blend_shader(render_state *state)
{
    if (!state->blend_shader)
        return;
    cutils_refcount **slot = &state->retired[state->retired_next];
    rsp_release(slot);
    *slot = state->blend_shader;
    state->blend_shader = nullptr;
    state->retired_next = (state->retired_next + 1) % RENDER_STATE_RETIRED_SHADERS;
}

/* ---- Descriptor fetch ---- */

void render_state_build_blend_key(const render_state *state, blend_key *key)
{
    memset(key, 0, sizeof(*key));
    key->blend_word = (state->blend_word & ~0x3Fu) | (state->output_type & 0x3Fu);
    key->flags_word = (state->flags_word & ~(7u << 8)) | (state->sample_code & 7u) << 8;
    memcpy(key->constants, state->blend_constant, sizeof(key->constants));
    key->target_index = state->output_target_index;
    key->multi_target = state->multi_target;
}

void render_state_finish_blend_key(const render_state *state, blend_key *key)
{
    if (!state->clamp_constant)
        return;
    const float lower = state->signed_constant ? -1.0f : 0.0f;
    for (float &c : key->constants)
        c = c < lower ? lower : c > 1.0f ? 1.0f : c;
}

void render_state_get_descriptor_pair(const render_state *state, uint32_t *first, uint32_t *second)
{
    const render_state_blend_entry *entry = render_state_get_blend_entry(state);
    *first = entry ? entry->tls_size : 0;
    *second = entry ? entry->offset : 0;
}

int render_state_get_blend_shader_key(const render_state *state, blend_key *out)
{
    const render_state_blend_entry *entry = render_state_get_blend_entry(state);
    if (!entry)
        return 0;
    memcpy(out, &entry->key, BLEND_KEY_FIELDS_SIZE);
    return 1;
}

int render_state_update_descriptor(render_state *state, render_state_descriptor *out)
{
    render_state_update_conversion(state);
    /* A colour format without an output class cannot be packed: refuse it
     * rather than describe it with what an earlier format left. */
    if (state->components == 0)
        return 3;
    render_state_update_mask_read(state);
    if (state->force_blend_shader || !render_state_fixed_function_possible(state)) {
        blend_key key;
        render_state_build_blend_key(state, &key);
        render_state_finish_blend_key(state, &key);
        const int result = render_state_get_blend_shader(state, &key, nullptr);
        if (result != 0)
            return result;
    } else {
        render_state_retire_blend_shader(state);
    }
    state->dirty = 0;
    out->blend_shader = state->blend_shader;
    out->changed = 1;
    return 0;
}

int render_state_validate(render_state *state)
{
    render_state_descriptor ignored;
    return render_state_get_descriptor(state, &ignored);
}
