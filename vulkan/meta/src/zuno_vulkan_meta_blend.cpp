/* A graphics pipeline's blend state in hardware form. At pipeline creation
 * the colour-blend group and the subpass's targets become one render state
 * per target (the per-target blend and output state GLES uses too), and
 * each state's 16-byte blend record is kept with the pipeline; the render
 * states themselves live only on the stack. At draw time the records are
 * copied behind the 64-byte head of the draw's renderer-state descriptor,
 * patched with what only the draw knows. */
#include <string.h>

#include "gles/zuno_gles_render_state.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

constexpr uint32_t
    VKPP_CONSTANT_FACTOR_FIRST = 10, /* CONSTANT_COLOR .. ONE_MINUS_CONSTANT_ALPHA */
    VKPP_CONSTANT_FACTOR_LAST = 13,
    VKPP_LOGIC_OP_OTHER = 16,
    VKPP_EQUATION_OTHER = 20,
    VKPP_TARGET_KIND_FLOAT = 1,
    VKPP_TARGET_KIND_SINT = 2,
    VKPP_TARGET_KIND_UINT = 3,
    VKPP_FORMAT_CLASS_SINT = 1,
    VKPP_FORMAT_CLASS_UINT = 2,
    VKPP_RENDERER_HEAD_BYTES = 64,
    VKPP_FORMAT_WORD_MASK = 0x3FFFFFu;

/* A blend factor as the render state's (mode, factor) pair: modes 0 zero,
 * 1 one, 2 factor, 3 one minus factor, 4 the dual-source factors the
 * fixed-function unit lacks. */
struct vkpp_factor {
    uint8_t mode;
    uint8_t factor;
};

constexpr vkpp_factor vkpp_factors[16] = {
    { 0, 0 }, { 1, 0 },             /* ZERO, ONE */
    { 2, 1 }, { 3, 1 },             /* SRC_COLOR */
    { 2, 2 }, { 3, 2 },             /* DST_COLOR */
    { 2, 3 }, { 3, 3 },             /* SRC_ALPHA */
    { 2, 4 }, { 3, 4 },             /* DST_ALPHA */
    { 2, 6 }, { 3, 6 },             /* CONSTANT_COLOR */
    { 2, 5 }, { 3, 5 },             /* CONSTANT_ALPHA */
    { 2, 7 },                       /* SRC_ALPHA_SATURATE */
    { 4, 8 },                       /* the dual-source factors */
};

vkpp_factor vkpp_factor_of(uint32_t factor)
{
    return vkpp_factors[factor < 15 ? factor : 15];
}

bool vkpp_is_constant_factor(uint32_t factor)
{
    return factor >= VKPP_CONSTANT_FACTOR_FIRST && factor <= VKPP_CONSTANT_FACTOR_LAST;
}

uint32_t vkpp_load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void vkpp_store32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

/* Step 1 for target i: everything a render state takes from the record. */
void vkpp_configure_target(render_state *state, const vkp_pipeline_fixed_state *fixed, uint32_t i,
                           uint32_t count)
{
    const vkp_pipeline_blend_records &b = fixed->blend;
    const vkp_colour_blend_group &group = fixed->colour_blend;
    const vkp_blend_slot_state &slot = group.slots[i];
    render_state_set_target_slot(state, i, count, b.subpass_flag);
    render_state_set_flag17(state, b.flag17);
    render_state_set_dither_disabled(state, b.dither == 0);
    render_state_set_logic_op_enabled(state, group.logic_op_enable);
    render_state_set_logic_op(state, group.logic_op < VKPP_LOGIC_OP_OTHER ? group.logic_op : VKPP_LOGIC_OP_OTHER);

    /* A constant the fixed-function unit bakes into the record cannot
     * follow vkCmdSetBlendConstants: a target that names a constant factor
     * under dynamic constants needs a blend shader, which reads them. */
    if (fixed->dynamic_mask & VKP_DYNAMIC_BLEND_CONSTANTS) {
        const bool uses = vkpp_is_constant_factor(slot.src_colour) || vkpp_is_constant_factor(slot.dst_colour) ||
                          vkpp_is_constant_factor(slot.src_alpha) || vkpp_is_constant_factor(slot.dst_alpha);
        render_state_set_force_blend_shader(state, uses);
    } else {
        render_state_set_blend_constant(state, group.constants[0], group.constants[1], group.constants[2],
                                        group.constants[3]);
        render_state_set_force_blend_shader(state, 0);
    }

    const uint32_t format = b.formats[i];
    /* The register format the blend unit takes the fragment's colour in:
     * 32-bit lanes of the target's own kind. Float lanes into an integer
     * target would ask the tile for a conversion between integer and
     * float channels, which the GPU refuses. Integer targets never blend:
     * blending is ignored for them. */
    const uint32_t format_class = format ? vkp_format_class(format) : 0;
    const bool integer = format_class == VKPP_FORMAT_CLASS_SINT || format_class == VKPP_FORMAT_CLASS_UINT;
    const uint32_t kind = format_class == VKPP_FORMAT_CLASS_SINT   ? VKPP_TARGET_KIND_SINT
                          : format_class == VKPP_FORMAT_CLASS_UINT ? VKPP_TARGET_KIND_UINT
                                                                   : VKPP_TARGET_KIND_FLOAT;
    cobj_pixel_format word = 0;
    /* Blending must be enabled before the equations and factors, which
     * mark the state dirty only while it is on. */
    if (b.blend_count && format) {
        render_state_set_blend_enabled(state, slot.enable && !integer);
        const vkpp_factor sc = vkpp_factor_of(slot.src_colour), dc = vkpp_factor_of(slot.dst_colour);
        const vkpp_factor sa = vkpp_factor_of(slot.src_alpha), da = vkpp_factor_of(slot.dst_alpha);
        render_state_set_rgb_equation(state, slot.colour_op < VKPP_EQUATION_OTHER ? slot.colour_op
                                                                                   : VKPP_EQUATION_OTHER);
        render_state_set_rgb_factors(state, sc.mode, sc.factor, dc.mode, dc.factor);
        render_state_set_alpha_equation(state, slot.alpha_op < VKPP_EQUATION_OTHER ? slot.alpha_op
                                                                                    : VKPP_EQUATION_OTHER);
        render_state_set_alpha_factors(state, sa.mode, sa.factor, da.mode, da.factor);
        render_state_set_color_mask(state, slot.write_mask & 0xFu);
        render_state_set_srgb_write(state, slot.one);
        word = vkp_format_pixel_format(format, 0);
    } else {
        render_state_set_blend_enabled(state, 0);
        render_state_set_rgb_equation(state, 0);
        render_state_set_rgb_factors(state, 0, 0, 0, 0);
        render_state_set_alpha_equation(state, 0);
        render_state_set_alpha_factors(state, 0, 0, 0, 0);
        render_state_set_color_mask(state, 0);
        render_state_set_srgb_write(state, 1);
    }
    const uint32_t samples = fixed->multisample.samples > 1 ? fixed->multisample.samples : 0;
    render_state_set_target_format(state, word ? &word : nullptr, samples, 0);
    render_state_set_target_kind(state, kind);
}

} // namespace

int vkp_pipeline_build_render_states(vkp_pipeline_fixed_state *fixed, vkp_meta_device_state *meta)
{
    vkp_pipeline_blend_records &b = fixed->blend;
    const uint32_t count = b.blend_count ? b.blend_count : 1;
    if (count > VKP_BLEND_TARGETS || count + b.further_count > VKP_BLEND_TARGETS)
        return VKP_ERROR_FAILED;
    render_state states[VKP_BLEND_TARGETS];
    for (uint32_t i = 0; i < count; ++i) {
        render_state_init(&states[i], meta ? meta->ctx : nullptr);
        vkpp_configure_target(&states[i], fixed, i, count);
    }

    int status = VKP_OK;
    for (uint32_t j = 0; j < count + b.further_count; ++j) {
        if (j >= count) {
            render_state_pack_template_descriptor_at(b.default_record, b.further_byte, j, b.records[j]);
            continue;
        }
        render_state *state = &states[j];
        render_state_descriptor descriptor;
        if (render_state_get_descriptor(state, &descriptor) != 0) {
            status = VKP_ERROR_FAILED;
            break;
        }
        /* Written: the colour mask and the format already turn a target
         * the draws never touch off. */
        render_state_pack_blend_words(state, 1, b.records[j]);
        if (j == 0)
            b.first_target_word =
                vkp_format_blend_word(vkpp_load32(b.records[0] + 12) & VKPP_FORMAT_WORD_MASK, 0);
        b.target_words[j] = render_state_get_conversion_word(state, state->register_format);
        blend_key key;
        b.has_blend_shader[j] = (uint8_t)render_state_get_blend_shader_key(state, &key);
        if (b.has_blend_shader[j]) {
            if (fixed->dynamic_mask & VKP_DYNAMIC_BLEND_CONSTANTS)
                key.flags_word |= 1u << 23;
            else
                key.flags_word &= ~(1u << 23);
            memcpy(b.blend_shader_records[j], &key, VKP_BLEND_SHADER_RECORD_BYTES);
        }
    }
    memset(b.summary, 0, sizeof(b.summary));
    for (uint32_t i = 0; i < count; ++i)
        render_state_term(&states[i]);
    return status;
}

void vkp_pipeline_write_blend_records(const vkp_pipeline_fixed_state *fixed, const vkp_draw_target_record *targets,
                                      uint8_t *renderer_state)
{
    const vkp_pipeline_blend_records &b = fixed->blend;
    const uint32_t total = (b.blend_count ? b.blend_count : 1u) + b.further_count;
    const uint32_t count = total < VKP_BLEND_TARGETS ? total : VKP_BLEND_TARGETS;
    uint8_t *records = renderer_state + VKPP_RENDERER_HEAD_BYTES;
    memcpy(records, b.records, (size_t)count * VKP_BLEND_RECORD_BYTES);
    if (b.pipeline_owned)
        for (uint32_t j = 0; j < count; ++j) {
            uint8_t *r = records + VKP_BLEND_RECORD_BYTES * j;
            uint32_t l = vkpp_load32(r + 8), h = vkpp_load32(r + 12);
            const vkp_draw_target_record &t = targets[j];
            if ((l & 3u) == 0) {
                /* A blend shader: its return address and code come with
                 * the draw. */
                l = (l & 7u) | (t.words[2] & ~7u);
                h = (h & 15u) | (t.words[0] & ~15u);
            } else if ((l & 3u) != 3u && !(h & (1u << 22))) {
                h = (h & ~(7u << 24)) | (t.words[3] & 7u) << 24;
            }
            vkpp_store32(r + 8, l);
            vkpp_store32(r + 12, h);
        }

    uint8_t &byte34 = renderer_state[34], &byte38 = renderer_state[38], &byte17 = renderer_state[17];
    byte34 = (uint8_t)((byte34 & 0x3Fu) | (b.summary[1] ? 0x80u : 0u) | (b.summary[2] ? 0x40u : 0u));
    byte38 = (uint8_t)((byte38 & ~2u) | (b.summary[0] == 0 ? 2u : 0u));
    const uint32_t m = (byte17 >> 4) & 3u;
    const uint32_t limit = m == 0 ? 64u : m == 2 ? 32u : 0u;
    const uint32_t need = limit > b.summary[3] ? limit : b.summary[3];
    byte17 = (uint8_t)((byte17 & ~0x30u) | (need <= 32 ? 2u << 4 : 0u));
}
