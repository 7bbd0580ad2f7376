/* The fixed-function part of a graphics pipeline as its draws see it: the
 * renderer-state image every draw's descriptor starts from (depth, stencil,
 * rasteriser, sample and blend words), and the draw-time records built
 * from the current viewport and scissor: the viewport record with the
 * draw rectangle, and the graphics system-value block the shaders read
 * the viewport transform, depth range and blend constants from. */
#include <math.h>
#include <string.h>

#include "cutils/math/zuno_cutils_math.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

constexpr float VKPP_DEPTH_NUDGE = 4.25e-6f;

void vkpp_store16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
void vkpp_store32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void vkpp_storef(uint8_t *p, float v) { memcpy(p, &v, 4); }
void vkpp_store64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

/* A compare function or stencil operation of the state: 1-7 as they are,
 * anything else 0. */
uint32_t vkpp_code(uint32_t v)
{
    return v >= 1 && v <= 7 ? v : 0;
}

uint32_t vkpp_stencil_word(const vkp_stencil_face_state &s)
{
    return (uint32_t)s.reference_byte | (uint32_t)s.compare_mask_byte << 8 | vkpp_code(s.compare_op) << 16 |
           vkpp_code(s.fail_op) << 19 | vkpp_code(s.depth_fail_op) << 22 | vkpp_code(s.pass_op) << 25;
}

bool vkpp_has_stencil(uint32_t depth_format)
{
    static const VkFormat formats[] = { VK_FORMAT_S8_UINT, VK_FORMAT_D16_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT,
                                        VK_FORMAT_D32_SFLOAT_S8_UINT };
    for (VkFormat f : formats)
        if (depth_format && depth_format == vkp_format_from_vk(f))
            return true;
    return false;
}

/* Depth formats whose bias unit is one step coarser than the API's. */
bool vkpp_doubled_bias(uint32_t depth_format)
{
    return depth_format == 150 || depth_format == 154 || depth_format == 221;
}

} // namespace

void vkp_pipeline_renderer_state_build(const vkp_pipeline_fixed_state *f, const uint8_t fragment_template[64],
                                       uint64_t fragment_record, uint32_t fragment_flags,
                                       uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES])
{
    memset(image, 0, VKP_RENDERER_STATE_IMAGE_BYTES);
    memcpy(image, fragment_template, 64);
    vkpp_store64(image + 192, fragment_record);
    image[200] = 1;

    const vkp_pipeline_blend_records &b = f->blend;
    const uint32_t records = (b.blend_count ? b.blend_count : 1u) + b.further_count;
    memcpy(image + 64, b.records, (size_t)(records < VKP_BLEND_TARGETS ? records : VKP_BLEND_TARGETS) * 16);
    bool writes = false;
    for (uint32_t i = 0; i < VKP_BLEND_TARGETS; ++i)
        writes |= f->colour_blend.slots[i].write_mask != 0;
    if (!writes && (fragment_flags & 1u)) {
        image[64] |= 1u;
        image[65] |= 2u;
    }

    const vkp_depth_stencil_group &ds = f->depth_stencil;
    const bool depth = ds.depth_test && f->has_depth;
    uint8_t b35 = (uint8_t)(depth ? vkpp_code(ds.depth_compare_op) | (ds.depth_write ? 8u : 0u) : 7u);
    const vkp_rasterization_group &r = f->rasterization;
    if (!r.depth_clamp)
        b35 |= 0x30u;
    image[35] = b35;

    if (f->has_depth && vkpp_has_stencil(f->depth_format)) {
        image[38] = (uint8_t)((image[38] & ~1u) | (ds.stencil_test ? 1u : 0u));
        vkpp_store32(image + 40, vkpp_stencil_word(ds.front));
        vkpp_store32(image + 44, vkpp_stencil_word(ds.back));
        image[36] = ds.front.write_mask_byte;
        image[37] = ds.back.write_mask_byte;
    } else {
        image[38] &= (uint8_t)~1u;
    }

    float constant = r.depth_bias_constant;
    if (constant > 0 && vkpp_doubled_bias(f->depth_format))
        constant += 1.0f;
    vkpp_storef(image + 20, constant);
    vkpp_storef(image + 24, r.depth_bias_slope);
    vkpp_storef(image + 28, r.depth_bias_clamp);

    const vkp_multisample_group &m = f->multisample;
    const bool shading = m.sample_shading != 0;
    vkpp_store16(image + 32, shading ? (uint16_t)m.sample_mask : 0xFFFFu);
    uint8_t b34 = (uint8_t)((image[34] & ~0x1Fu) | 0x10u);
    /* Per-sample shading only where the fragment program asks for it. */
    if (shading)
        b34 |= (uint8_t)(1u | ((fragment_flags >> 13) & 1u) << 2);
    image[34] = b34;

    uint8_t b39 = (uint8_t)(image[39] | 4u);
    const bool bias = r.depth_bias_constant != 0 || r.depth_bias_slope != 0 ||
                      (f->dynamic_mask & VKP_DYNAMIC_DEPTH_BIAS);
    b39 = (uint8_t)((b39 & ~0x30u) | (bias && r.depth_bias ? 0x30u : 0u));
    image[39] = b39;
}

void vkp_draw_depth_nudge(float *min_depth, float *max_depth)
{
    if (fabsf(*min_depth - *max_depth) >= VKPP_DEPTH_NUDGE)
        return;
    float *low = *min_depth <= *max_depth ? min_depth : max_depth;
    float *high = low == min_depth ? max_depth : min_depth;
    const float raised = *high + VKPP_DEPTH_NUDGE;
    if (raised > 1.0f)
        *low = *low - VKPP_DEPTH_NUDGE;
    else
        *high = raised;
}

void vkp_draw_scissor_rect(const float viewport[4], const uint32_t scissor[4], uint32_t width, uint32_t height,
                           uint32_t discard, uint32_t flip, uint16_t out[4])
{
    const int32_t x0 = viewport[0] > 0 ? (int32_t)viewport[0] : 0;
    const int32_t y0 = viewport[1] > 0 ? (int32_t)viewport[1] : 0;
    int32_t xl = (int32_t)(viewport[0] + viewport[2]), yl = (int32_t)(viewport[1] + viewport[3]);
    xl = xl < (int32_t)width ? xl : (int32_t)width;
    yl = yl < (int32_t)height ? yl : (int32_t)height;
    if (!(x0 < xl && y0 < yl) || discard)
        xl = yl = 0;
    const uint32_t sx = scissor[0], sy = scissor[1];
    uint32_t min_x = (uint32_t)x0 > sx ? (uint32_t)x0 : sx;
    uint32_t min_y = (uint32_t)y0 > sy ? (uint32_t)y0 : sy;
    uint32_t max_x = sx + scissor[2] < (uint32_t)xl ? sx + scissor[2] : (uint32_t)xl;
    uint32_t max_y = sy + scissor[3] < (uint32_t)yl ? sy + scissor[3] : (uint32_t)yl;
    if (flip) {
        const uint32_t old_min = min_y;
        min_y = height - max_y;
        max_y = height - old_min;
    }
    if (min_x < max_x && min_y < max_y) {
        out[0] = (uint16_t)min_x;
        out[1] = (uint16_t)min_y;
        out[2] = (uint16_t)(max_x - 1);
        out[3] = (uint16_t)(max_y - 1);
    } else {
        out[0] = out[1] = 1;
        out[2] = out[3] = 0;
    }
}

void vkp_draw_viewport_record_write(uint8_t record[VKP_VIEWPORT_RECORD_BYTES], float min_depth, float max_depth,
                                    const uint16_t rect[4])
{
    memset(record, 0, VKP_VIEWPORT_RECORD_BYTES);
    vkpp_store32(record + 0, 0xFF800000u);
    vkpp_store32(record + 4, 0xFF800000u);
    vkpp_store32(record + 8, 0x7F800000u);
    vkpp_store32(record + 12, 0x7F800000u);
    vkpp_storef(record + 16, min_depth < max_depth ? min_depth : max_depth);
    vkpp_storef(record + 20, min_depth < max_depth ? max_depth : min_depth);
    for (uint32_t i = 0; i < 4; ++i)
        vkpp_store16(record + 24 + 2 * i, rect[i]);
}

void vkp_draw_sysvals_build(const vkp_sysval_inputs *in, uint8_t block[VKP_SYSVAL_BLOCK_BYTES])
{
    memset(block, 0, VKP_SYSVAL_BLOCK_BYTES);
    const float x = in->viewport[0], w = in->viewport[2];
    const float min_depth = in->viewport[4], max_depth = in->viewport[5];
    float y = in->viewport[1], h = in->viewport[3];
    if (in->flip) {
        h = -h;
        y = (float)in->fb_height - y;
    }
    vkpp_storef(block + 0, w / 2);
    vkpp_storef(block + 4, h / 2);
    vkpp_storef(block + 8, in->half_depth_range ? (max_depth - min_depth) / 2 : max_depth - min_depth);
    vkpp_storef(block + 16, x + w / 2);
    vkpp_storef(block + 20, y + h / 2);
    vkpp_storef(block + 24, in->half_depth_range ? (max_depth + min_depth) / 2 : min_depth);
    if (in->dynamic_blend_constants)
        memcpy(block + 32, in->blend_constants, 16);
    vkpp_store16(block + 48, cmath_float_to_half(1.0f));
    vkpp_store16(block + 50, cmath_float_to_half(1024.0f));
    if (in->geometry_count_variant)
        vkpp_store64(block + 56, in->geometry_count_address ? in->geometry_count_address : 0x8000000000000000ull);
    const uint64_t one = cmath_float_to_half(1.0f);
    const uint64_t sign = cmath_float_to_half(in->flip ? -1.0f : 1.0f);
    for (uint32_t i = 0; i < 3; ++i)
        vkpp_store64(block + 64 + 8 * i, one | sign << 48);
    vkpp_store32(block + 88, in->blend_word);
    if (in->flip)
        vkpp_store16(block + 94, cmath_float_to_half(-(float)in->fb_height));
    if (in->tessellation) {
        vkpp_store32(block + 96, in->patch_control_points);
        vkpp_store32(block + 100, in->tess_evaluation_word);
    }
    const uint32_t s = in->stages;
    const bool te = s & (1u << VKP_STAGE_TESS_EVALUATION), gs = s & (1u << VKP_STAGE_GEOMETRY);
    const bool vs = s & (1u << VKP_STAGE_VERTEX), fs = s & (1u << VKP_STAGE_FRAGMENT);
    if (vs && fs && !te && !gs)
        vkpp_store16(block + 168, 0xFFFFu);
    if (te && gs)
        block[170] = 255;
    if (te && fs && !gs)
        block[171] = 255;
    vkpp_storef(block + 172, min_depth);
    vkpp_storef(block + 176, max_depth);
    vkpp_storef(block + 180, max_depth - min_depth);
    if (in->sample_shading) {
        const uint32_t n = in->sample_count;
        vkpp_store16(block + 184, 0xFFFFu);
        vkpp_store16(block + 186, (uint16_t)(n >= 16 ? 0xFFFFu : (1u << n) - 1u));
        vkpp_store16(block + 188, (uint16_t)n);
    } else {
        vkpp_store16(block + 186, 1);
        vkpp_store16(block + 188, 1);
    }
}
