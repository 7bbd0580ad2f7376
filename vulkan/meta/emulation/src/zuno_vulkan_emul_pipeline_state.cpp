/* The fixed-function part of a graphics pipeline as its draws see it: the
 * renderer-state image every draw's descriptor starts from (depth, stencil,
 * rasteriser, sample and blend words), and the draw-time records built
 * from the current viewport and scissor: the viewport record with the
 * draw rectangle, and the graphics system-value block the shaders read
 * the viewport transform, depth range and blend constants from. */
#include <math.h>
#include <string.h>

#include "cmpbe/zuno_cmpbe.h"
#include "cutils/math/zuno_cutils_math.h"
#include "vulkan/meta/emulation/src/zuno_vulkan_emul_priv.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

// Serves as both the narrowest depth range that vkp_draw_depth_nudge leaves alone and the distance
// it moves one end of a narrower range.
constexpr float VKPP_DEPTH_NUDGE = 4.25e-6f;

/* The uniform buffers every graphics stage reads the draw's blocks from. */
enum : uint32_t { VKPP_SLOT_NON_RMU = 7, VKPP_SLOT_VIEW_LIST = 8, VKPP_SLOT_SYSTEM_VALUES = 9 };

// The images and records below are filled by byte offset, so these helpers go through memcpy and
// ask nothing of the alignment of p. Values land in the host's byte order.
void vkpp_store16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
void vkpp_store32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void vkpp_storef(uint8_t *p, float v) { memcpy(p, &v, 4); }
void vkpp_store64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

/* A compare function or stencil operation of the state: 1-7 as they are,
 * anything else 0. */
uint32_t vkpp_code(uint32_t v)
{
    // The result fits in three bits, which vkpp_stencil_word relies on when it packs the codes
    // side by side.
    return v >= 1 && v <= 7 ? v : 0;
}

// Packs one face: reference in bits 0-7, compare mask in bits 8-15, then three bits each for
// compare, fail, depth-fail and pass from bit 16 up. Reference 1, mask 0xFF, compare 7 and all
// operations 0 give 0x7FF01. The write mask has no place here; the renderer-state image keeps it
// in bytes 36 and 37.
uint32_t vkpp_stencil_word(const vkp_stencil_face_state &s)
{
    return (uint32_t)s.reference_byte | (uint32_t)s.compare_mask_byte << 8 | vkpp_code(s.compare_op) << 16 |
           vkpp_code(s.fail_op) << 19 | vkpp_code(s.depth_fail_op) << 22 | vkpp_code(s.pass_op) << 25;
}

bool vkpp_has_stencil(uint32_t depth_format)
{
    static const VkFormat formats[] = { VK_FORMAT_S8_UINT, VK_FORMAT_D16_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT,
                                        VK_FORMAT_D32_SFLOAT_S8_UINT };
    // The test for a non-zero depth_format keeps a draw without a format from matching an entry
    // that might itself convert to 0.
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

// Fills the image in layers: the 64-byte fragment template, the 16-byte blend records from byte
// 64, and the fragment record at byte 192 with a flag byte behind it. The depth, stencil, bias and
// sample state is then laid over the first 64 bytes.
void vkp_pipeline_renderer_state_build(const vkp_pipeline_fixed_state *f, const uint8_t fragment_template[64],
                                       uint64_t fragment_record, uint32_t fragment_flags,
                                       uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES])
{
    memset(image, 0, VKP_RENDERER_STATE_IMAGE_BYTES);
    // The template has to go in before the state: bytes 34, 38 and 39 are changed by
    // read-modify-write further down and keep the template's other bits, while a later copy would
    // wipe the state out.
    memcpy(image, fragment_template, 64);
    vkpp_store64(image + 192, fragment_record);
    image[200] = 1;

    const vkp_pipeline_blend_records &b = f->blend;
    // A pipeline without blend records still takes up one, so further records start at the second
    // place. With blend_count 0 and further_count 2, three records or 48 bytes are copied; the
    // copy is capped at VKP_BLEND_TARGETS.
    const uint32_t records = (b.blend_count ? b.blend_count : 1u) + b.further_count;
    memcpy(image + 64, b.records, (size_t)(records < VKP_BLEND_TARGETS ? records : VKP_BLEND_TARGETS) * 16);
    // Looks at the write mask of every slot, used or not. The two bits go into the first blend
    // record, so this has to follow the copy of the records, and they are set only if bit 0 of the
    // fragment flags is set too.
    bool writes = false;
    for (uint32_t i = 0; i < VKP_BLEND_TARGETS; ++i)
        writes |= f->colour_blend.slots[i].write_mask != 0;
    if (!writes && (fragment_flags & 1u)) {
        image[64] |= 1u;
        image[65] |= 2u;
    }

    const vkp_depth_stencil_group &ds = f->depth_stencil;
    const bool depth = ds.depth_test && f->has_depth;
    // Bits 0-2 hold the compare code and bit 3 enables depth writes. With the test off or no depth
    // attachment the code is 7 and the write bit stays clear, even if the state asks for writes,
    // as Vulkan writes no depth without the test. Code 3 with writes gives 0x0B, and 0x3B once the
    // missing depth clamp adds bits 4 and 5.
    uint8_t b35 = (uint8_t)(depth ? vkpp_code(ds.depth_compare_op) | (ds.depth_write ? 8u : 0u) : 7u);
    const vkp_rasterization_group &r = f->rasterization;
    if (!r.depth_clamp)
        b35 |= 0x30u;
    image[35] = b35;

    // The stencil words and write masks are filled in whenever the format has stencil, even with
    // the test off; bit 0 of byte 38 alone carries the test. Without a stencil format that bit is
    // cleared and the words keep what the template put there.
    if (f->has_depth && vkpp_has_stencil(f->depth_format)) {
        image[38] = (uint8_t)((image[38] & ~1u) | (ds.stencil_test ? 1u : 0u));
        vkpp_store32(image + 40, vkpp_stencil_word(ds.front));
        vkpp_store32(image + 44, vkpp_stencil_word(ds.back));
        image[36] = ds.front.write_mask_byte;
        image[37] = ds.back.write_mask_byte;
    } else {
        image[38] &= (uint8_t)~1u;
    }

    // Only a positive constant is raised, for example 2.0 to 3.0 on one of the listed formats. A
    // zero bias therefore stays zero, and a negative one passes through unchanged.
    float constant = r.depth_bias_constant;
    if (constant > 0 && vkpp_doubled_bias(f->depth_format))
        constant += 1.0f;
    vkpp_storef(image + 20, constant);
    vkpp_storef(image + 24, r.depth_bias_slope);
    vkpp_storef(image + 28, r.depth_bias_clamp);

    const vkp_multisample_group &m = f->multisample;
    const bool shading = m.sample_shading != 0;
    /* More than one sample rasterises at every sample, under the
     * pipeline's mask; per-sample shading only where sample shading is on
     * and the fragment program asks for it. */
    vkpp_store16(image + 32, m.multisample ? (uint16_t)m.sample_mask : 0xFFFFu);
    // Rebuilds the low five bits and keeps the upper three from the template. Bit 4 is set in
    // every case, bit 0 for multisampling, and bit 2 is bit 13 of the fragment flags when sample
    // shading is on. All three together read 0x15.
    uint8_t b34 = (uint8_t)((image[34] & ~0x1Fu) | 0x10u);
    if (m.multisample)
        b34 |= 1u;
    if (shading)
        b34 |= (uint8_t)(((fragment_flags >> 13) & 1u) << 2);
    image[34] = b34;

    uint8_t b39 = (uint8_t)(image[39] | 4u);
    // A dynamic bias counts as non-zero, because the pipeline's own values say nothing about those
    // set later. The clamp alone doesn't turn the bias on, and r.depth_bias has to be set in
    // either case.
    const bool bias = r.depth_bias_constant != 0 || r.depth_bias_slope != 0 ||
                      (f->dynamic_mask & VKP_DYNAMIC_DEPTH_BIAS);
    b39 = (uint8_t)((b39 & ~0x30u) | (bias && r.depth_bias ? 0x30u : 0u));
    image[39] = b39;
}

void vkp_draw_depth_nudge(float *min_depth, float *max_depth)
{
    if (fabsf(*min_depth - *max_depth) >= VKPP_DEPTH_NUDGE)
        return;
    // Choosing the ends by value rather than by name keeps a reversed range reversed. For equal
    // depths low is min_depth, so it's max_depth that gets raised.
    float *low = *min_depth <= *max_depth ? min_depth : max_depth;
    float *high = low == min_depth ? max_depth : min_depth;
    const float raised = *high + VKPP_DEPTH_NUDGE;
    if (raised > 1.0f)
        *low = *low - VKPP_DEPTH_NUDGE;
    else
        *high = raised;
}

// Intersects viewport, scissor and framebuffer, and writes the result as min x, min y, max x, max
// y with inclusive maxima. An 800x600 framebuffer and viewport with a scissor at 100,50 of 200x100
// give 100, 50, 299, 149, or 100, 450, 299, 549 when flipped.
void vkp_draw_scissor_rect(const float viewport[4], const uint32_t scissor[4], uint32_t width, uint32_t height,
                           uint32_t discard, uint32_t flip, uint16_t out[4])
{
    const int32_t x0 = viewport[0] > 0 ? (int32_t)viewport[0] : 0;
    const int32_t y0 = viewport[1] > 0 ? (int32_t)viewport[1] : 0;
    // The far edge comes from the unclamped origin, so a viewport at x -10 of width 100 covers 0
    // to 90 and not 0 to 100. A negative height puts yl at or below y0 and ends in the empty
    // rectangle, so the caller has to pass the corrected viewport.
    int32_t xl = (int32_t)(viewport[0] + viewport[2]), yl = (int32_t)(viewport[1] + viewport[3]);
    xl = xl < (int32_t)width ? xl : (int32_t)width;
    yl = yl < (int32_t)height ? yl : (int32_t)height;
    // Zeroing both edges makes max_x 0 below, which no min_x is less than, so the result is empty
    // with or without the flip. It also keeps a negative edge from becoming a huge value in the
    // unsigned comparisons that follow.
    if (!(x0 < xl && y0 < yl) || discard)
        xl = yl = 0;
    const uint32_t sx = scissor[0], sy = scissor[1];
    uint32_t min_x = (uint32_t)x0 > sx ? (uint32_t)x0 : sx;
    uint32_t min_y = (uint32_t)y0 > sy ? (uint32_t)y0 : sy;
    uint32_t max_x = sx + scissor[2] < (uint32_t)xl ? sx + scissor[2] : (uint32_t)xl;
    uint32_t max_y = sy + scissor[3] < (uint32_t)yl ? sy + scissor[3] : (uint32_t)yl;
    // Mirroring swaps the roles of the two edges, so the old minimum is saved before min_y is
    // overwritten. Both edges are still exclusive-maximum values here; the 1 is subtracted
    // afterwards.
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
        // With inclusive maxima, four zeros would still cover one pixel. A minimum above the
        // maximum is what marks the rectangle as empty, and vkp_draw_viewport_update tests for
        // just that.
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
    // The two depths are stored in ascending order whatever the viewport's direction. A reversed
    // range keeps its sign only in the system values.
    vkpp_storef(record + 16, min_depth < max_depth ? min_depth : max_depth);
    vkpp_storef(record + 20, min_depth < max_depth ? max_depth : min_depth);
    // The rectangle fills bytes 24 to 31, from where vkp_draw_viewport_update reads it back when
    // it reuses a record.
    for (uint32_t i = 0; i < 4; ++i)
        vkpp_store16(record + 24 + 2 * i, rect[i]);
}

// The block depends on the inputs alone, which lets vkp_draw_sysvals_write keep the bytes for
// equal inputs. Fields skipped by a condition read 0 from the initial memset.
void vkp_draw_sysvals_build(const vkp_sysval_inputs *in, uint8_t block[VKP_SYSVAL_BLOCK_BYTES])
{
    memset(block, 0, VKP_SYSVAL_BLOCK_BYTES);
    const float x = in->viewport[0], w = in->viewport[2];
    const float min_depth = in->viewport[4], max_depth = in->viewport[5];
    float y = in->viewport[1], h = in->viewport[3];
    // Mirrors the viewport in the framebuffer by negating its height and measuring y from the
    // other edge. With y 100, height 200 and a framebuffer height of 600, y becomes 500 and the
    // height -200, so the scale is -100 and the centre 400.
    if (in->flip) {
        h = -h;
        y = (float)in->fb_height - y;
    }
    vkpp_storef(block + 0, w / 2);
    vkpp_storef(block + 4, h / 2);
    // Together with the offset at byte 24 this maps clip depth to the viewport's range: -1 to 1
    // with half_depth_range, otherwise 0 to 1. For depths 0 to 1 the scale and offset are 0.5 and
    // 0.5, or 1 and 0.
    vkpp_storef(block + 8, in->half_depth_range ? (max_depth - min_depth) / 2 : max_depth - min_depth);
    vkpp_storef(block + 16, x + w / 2);
    vkpp_storef(block + 20, y + h / 2);
    vkpp_storef(block + 24, in->half_depth_range ? (max_depth + min_depth) / 2 : min_depth);
    if (in->dynamic_blend_constants)
        memcpy(block + 32, in->blend_constants, 16);
    vkpp_store16(block + 48, cmath_float_to_half(1.0f));
    vkpp_store16(block + 50, cmath_float_to_half(1024.0f));
    // The variant's word is non-zero in either case: a missing address is replaced by the
    // constant.
    if (in->geometry_count_variant)
        vkpp_store64(block + 56, in->geometry_count_address ? in->geometry_count_address : 0x8000000000000000ull);
    // Each of the three 64-bit words has the half float 1.0 in its lowest 16 bits and the y sign
    // in its highest 16, so a flipped draw stores 0xBC00000000003C00.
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
    // The three stage combinations below exclude each other, so at most one marker is set.
    // Geometry without tessellation evaluation sets none of them.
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
        // Builds a mask with one bit per sample, 0xF for four. The case for 16 and above fills the
        // 16-bit field and keeps the shift from reaching the width of the integer.
        vkpp_store16(block + 186, (uint16_t)(n >= 16 ? 0xFFFFu : (1u << n) - 1u));
        vkpp_store16(block + 188, (uint16_t)n);
    } else {
        vkpp_store16(block + 186, 1);
        vkpp_store16(block + 188, 1);
    }
}

/* ---- The pipeline's fixed-function part -------------------------------------- */

void vkp_pipeline_renderer_state_template_write(const uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES],
                                                uint32_t blend_records, uint32_t extra_targets, uint8_t *out)
{
    // out must hold the template size plus 16 bytes for each extra target, the size
    // vkp_pipeline_fixed_function_init allocates.
    memset(out, 0, VKP_RENDERER_STATE_TEMPLATE_BYTES + 16 * (size_t)extra_targets);
    memcpy(out, image, 64);
    // Extra targets are numbered from f on. With two pipeline records and one extra target, the
    // added record starts at byte 96 and its enabling byte is byte 104.
    const uint32_t f = blend_records < VKP_BLEND_TARGETS ? blend_records : VKP_BLEND_TARGETS;
    memcpy(out + 64, image + 64, 16 * (size_t)f);
    /* The subpass's further targets follow the pipeline's records, where
     * the GPU reads a target's record by its index: each gets a record
     * that only enables it, so no draw reads stale command memory. */
    for (uint32_t k = 0; k < extra_targets && f + k < VKP_BLEND_TARGETS; ++k)
        out[64 + 16 * (f + k) + 8] = 3u;
    // Nine bytes are the 8-byte fragment record and the flag byte at 200 behind it.
    memcpy(out + 192, image + 192, 9);
}

// Returns 0 on success and 1 when an allocation fails. In that case the part is left half filled,
// with the pointers not yet reached still null from the memset, and nothing already allocated is
// released here.
int vkp_pipeline_fixed_function_init(vkp_pipeline_fixed_function *part, const vkp_fixed_function_inputs *in,
                                     vkp_tracking_allocator *allocator, vkp_job_request *request)
{
    memset(part, 0, sizeof(*part));
    const vkp_pipeline_fixed_state &f = *in->fixed;
    part->dynamic_state = (uint8_t)((f.dynamic_mask >> 2) & 0xFu);
    part->viewport_dynamic = (uint8_t)(f.dynamic_mask & (VKP_DYNAMIC_VIEWPORT | VKP_DYNAMIC_SCISSOR));
    part->blend_constants_dynamic = (f.dynamic_mask & VKP_DYNAMIC_BLEND_CONSTANTS) != 0;
    part->device_option = in->device_option && !f.multisample.sample_shading;

    const vkp_viewport_group &v = f.viewport;
    memcpy(part->viewport.viewport, v.viewport, sizeof(v.viewport));
    // Two forms of the viewport are kept: the one the application gave, which the system values
    // use with its sign, and this one for the draw rectangle.
    memcpy(part->viewport.positive, v.flipped_set ? v.flipped : v.viewport, sizeof(v.viewport));
    part->viewport.min_depth = v.min_depth;
    part->viewport.max_depth = v.max_depth;
    memcpy(part->viewport.scissor, v.scissor, sizeof(v.scissor));

    const vkp_multisample_group &m = f.multisample;
    part->sample_count = (uint8_t)m.samples;
    part->sample_mask = (uint16_t)m.sample_mask;
    part->sample_shading = m.sample_shading;
    part->per_sample = m.sample_shading && (in->fragment_flags & (1u << 13)) ? 1 : 0;
    part->stages = in->stages;
    part->fragment_flags = in->fragment_flags;
    part->blend_word = in->blend_word;

    part->view_mask = in->view_mask;
    // Makes one entry for each set bit among the low eight, in ascending order, holding the view's
    // number. A mask of 0b101 gives two entries, with 0 and 2.
    if (in->view_mask) {
        uint32_t n = 0;
        for (uint32_t i = 0; i < 8; ++i)
            n += (in->view_mask >> i) & 1u;
        part->view_list = static_cast<uint8_t *>(
            vkp_tracking_allocator_alloc_host(allocator, VKP_VIEW_LIST_ENTRY_BYTES * n, 16));
        if (!part->view_list)
            return 1;
        memset(part->view_list, 0, VKP_VIEW_LIST_ENTRY_BYTES * n);
        uint32_t k = 0;
        for (uint32_t i = 0; i < 8; ++i)
            if (in->view_mask & (1u << i))
                vkpp_store32(part->view_list + VKP_VIEW_LIST_ENTRY_BYTES * k++, i);
        part->view_count = (uint8_t)n;
    }

    vkp_job_request_part_grow(&request->gpu, 16, VKP_DRAW_STATE_BYTES);
    if (in->stage_request)
        vkp_job_request_add(request, in->stage_request);

    // The part keeps the pointer and not a copy, so the image has to live as long as the part
    // does.
    part->image = in->image;
    const uint32_t a = f.blend.blend_count ? f.blend.blend_count : 1u;
    const uint32_t records = a + f.blend.further_count;
    part->blend_record_count = records < VKP_BLEND_TARGETS ? records : VKP_BLEND_TARGETS;
    part->extra_targets = in->extra_targets;
    const uint32_t template_bytes = VKP_RENDERER_STATE_TEMPLATE_BYTES + 16 * in->extra_targets;
    // If any of the four dynamic states is set, the descriptor can't be finished here, so its
    // space is added to the job request for each draw to fill. Otherwise the finished templates
    // are made once and the request doesn't grow.
    if (part->dynamic_state) {
        vkp_job_request_part_grow(&request->gpu, 64, template_bytes + 64);
    } else {
        // t is a reference, so each allocation is stored in the part itself. Both templates start
        // out with equal bytes and differ only by the patches applied after the loop.
        for (uint8_t *&t : part->templates) {
            t = static_cast<uint8_t *>(vkp_tracking_allocator_alloc_transient(allocator, template_bytes, 64));
            if (!t)
                return 1;
            vkp_pipeline_renderer_state_template_write(in->image, part->blend_record_count, in->extra_targets, t);
        }
        /* The kill and depth-update modes follow from the blend records and
         * the fragment program; the second form is needed only when the
         * first says so. */
        const uint32_t targets = part->blend_record_count + in->extra_targets;
        if (vkp_fragment_descriptor_patch(part->templates[0], part->templates[0] + 64, targets,
                                          in->fragment_flags, 0))
            (void)vkp_fragment_descriptor_patch(part->templates[1], part->templates[1] + 64, targets,
                                                in->fragment_flags, 1);
    }

    if (in->stages & (1u << VKP_STAGE_TESS_CONTROL)) {
        part->patch_control_points = f.input_assembly.patch_control_points;
        part->tess_output_vertices = in->tess_output_vertices;
    }
    const vkp_rasterization_group &r = f.rasterization;
    /* The group keeps 0 for a clockwise front face. */
    part->clockwise = r.front_face == 0;
    part->cull_front = r.cull_mode == VK_CULL_MODE_FRONT_BIT || r.cull_mode == VK_CULL_MODE_FRONT_AND_BACK;
    part->cull_back = r.cull_mode == VK_CULL_MODE_BACK_BIT || r.cull_mode == VK_CULL_MODE_FRONT_AND_BACK;
    part->discard = r.discard;
    part->doubled_bias = vkpp_doubled_bias(f.depth_format);
    return 0;
}

/* ---- Draw-time state ---------------------------------------------------------- */

bool vkp_draw_viewport_dirty(const vkp_pipeline_fixed_function *part, const vkp_draw_context *ctx)
{
    // Reads the flags that vkp_draw_viewport_update clears, so it has to be asked before the
    // update. Dirty bits count only for state the pipeline leaves dynamic.
    const vkp_draw_state *draw = ctx->draw;
    return draw->pipeline_changed || draw->pass.fb_changed || (draw->dynamic.dirty & part->viewport_dynamic) ||
           !draw->dynamic.viewport_record;
}

// Brings the viewport record up to date and hands it to the draw. It has to run before
// vkp_draw_sysvals_write, which reads the viewport values loaded here and whose cached block is
// dropped here on a pipeline or framebuffer change.
void vkp_draw_viewport_update(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx)
{
    if (vkp_draw_viewport_kept(part, ctx))
        return;
    vkp_draw_state *draw = ctx->draw;
    vkp_dynamic_state &d = draw->dynamic;
    if (draw->pipeline_changed || draw->pass.fb_changed) {
        draw->pipeline_changed = 0;
        draw->pass.fb_changed = 0;
        d.viewport_record = nullptr;
        /* The system values follow the pipeline's stages and blend word. */
        d.cached_descriptor = nullptr;
        const vkp_static_viewport &s = part->viewport;
        // Static values overwrite what the command buffer last set, while dynamic ones stay as
        // they are. The record is built from d in both cases.
        if (!(part->viewport_dynamic & VKP_DYNAMIC_VIEWPORT)) {
            memcpy(d.viewport, s.viewport, 16);
            memcpy(d.viewport_corrected, s.positive, 16);
            d.viewport[4] = d.viewport_corrected[4] = s.min_depth;
            d.viewport[5] = d.viewport_corrected[5] = s.max_depth;
        }
        if (!(part->viewport_dynamic & VKP_DYNAMIC_SCISSOR))
            for (uint32_t i = 0; i < 4; ++i)
                d.scissor[i] = (uint16_t)s.scissor[i];
    } else if (d.dirty & part->viewport_dynamic) {
        d.viewport_record = nullptr;
    }
    // Both bits are cleared even if the pipeline ignores the state. The values remain in d, and
    // binding a pipeline that does use them rebuilds the record through pipeline_changed.
    d.dirty &= ~(uint32_t)(VKP_DIRTY_VIEWPORT | VKP_DIRTY_SCISSOR);

    const bool sized = draw->fb_width != 0;
    uint8_t *record = d.viewport_record;
    if (!record) {
        // The nudge works on local copies, so d.viewport keeps the real depths for the system
        // values and repeated updates don't widen the range further.
        float min_depth = d.viewport[4], max_depth = d.viewport[5];
        if (ctx->depth_nudge)
            vkp_draw_depth_nudge(&min_depth, &max_depth);
        const uint32_t scissor[4] = { d.scissor[0], d.scissor[1], d.scissor[2], d.scissor[3] };
        uint16_t rect[4];
        // A framebuffer width of 0 means the size isn't known yet; the huge bounds then leave only
        // the viewport and scissor to limit the rectangle.
        vkp_draw_scissor_rect(d.viewport_corrected, scissor, sized ? draw->fb_width : 0x7FFFFFFFu,
                              sized ? draw->fb_height : 0x7FFFFFFFu, part->discard, ctx->flip, rect);
        record = vkp_job_builder_take_gpu(ctx->builder, 32, VKP_VIEWPORT_RECORD_BYTES);
        vkp_draw_viewport_record_write(record, min_depth, max_depth, rect);
        if (!sized)
            memcpy(record + 32, rect, 8);
        d.viewport_record = record;
    }
    ctx->viewport_record = record;
    // The rectangle is read from the record because the record may have been kept from an earlier
    // draw, in which case nothing was computed here. The drawcall gets the record's address only
    // for an unknown size or an empty rectangle, and 0 otherwise.
    uint16_t rect[4];
    memcpy(rect, record + 24, 8);
    const bool empty = !(rect[0] <= rect[2] && rect[1] <= rect[3]);
    if (ctx->drawcall)
        ctx->drawcall->vpd_address = gpu_uvec2_make(!sized || empty ? (uint64_t)(uintptr_t)record : 0);
}

// Avoids work at two levels: equal inputs skip the build, and equal bytes skip taking new command
// memory, so different inputs that give the same block still share it.
void vkp_draw_sysvals_write(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx)
{
    if (vkp_draw_sysvals_kept(ctx))
        return;
    vkp_dynamic_state &d = ctx->draw->dynamic;
    vkp_sysval_inputs in;
    // The inputs are compared with memcmp, padding included, so the whole structure is cleared
    // first; stray padding bytes would make equal inputs look different.
    memset(&in, 0, sizeof(in));
    memcpy(in.viewport, d.viewport, sizeof(in.viewport));
    in.fb_height = ctx->draw->fb_height;
    in.flip = ctx->flip;
    in.half_depth_range = ctx->half_depth_range;
    in.dynamic_blend_constants = part->blend_constants_dynamic;
    in.tessellation = (part->stages & (1u << VKP_STAGE_TESS_EVALUATION)) != 0;
    in.sample_shading = part->sample_shading;
    in.sample_count = part->sample_count;
    in.stages = part->stages;
    memcpy(in.blend_constants, d.blend_constants, sizeof(in.blend_constants));
    in.blend_word = part->blend_word;
    in.patch_control_points = part->patch_control_points;
    in.tess_evaluation_word = part->tess_output_vertices;
    /* The same inputs as the last block built (in this recording or one
     * before) give its bytes without building them again. */
    static_assert(sizeof(in) <= VKP_SYSVAL_INPUT_BYTES, "the memo holds the inputs"); /* 76 bytes on i386 */
    static_assert(VKP_SYSVAL_BLOCK_BYTES == VKP_SYSVAL_MEMO_BYTES, "the memo holds a block");
    auto &memo = ctx->draw->sysval_memo;
    if (!memo.valid || memcmp(memo.inputs, &in, sizeof(in)) != 0) {
        vkp_draw_sysvals_build(&in, memo.block);
        memcpy(memo.inputs, &in, sizeof(in));
        memo.valid = 1;
    }
    const uint8_t *values = memo.block;
    /* A rebind or a state set to what it was gives the bytes of the last
     * block again: the draws share it, and with it the tables built on it. */
    uint8_t *block = ctx->draw->sysval_block;
    // Once a block is in command memory it's never rewritten here, since earlier draws may still
    // point at it. Changed bytes go into a new block.
    if (!block || memcmp(block, values, VKP_SYSVAL_BLOCK_BYTES) != 0) {
        block = vkp_job_builder_take_gpu(ctx->builder, 16, VKP_SYSVAL_BLOCK_BYTES);
        memcpy(block, values, VKP_SYSVAL_BLOCK_BYTES);
        ctx->draw->sysval_block = block;
    }
    d.cached_descriptor = block;
    ctx->sysvals = block;
}

void vkp_draw_non_rmu_alloc(vkp_draw_context *ctx)
{
    // Starts out zeroed, and vkp_draw_non_rmu_bases depends on that when it skips writing zero
    // bases.
    uint8_t *buffer = vkp_job_builder_take_gpu(ctx->builder, 16, sizeof(non_rmu_buffer_t));
    memset(buffer, 0, sizeof(non_rmu_buffer_t));
    ctx->non_rmu = buffer;
    if (ctx->drawcall)
        ctx->drawcall->non_rmu_buffer_address = gpu_uvec2_make((uint64_t)(uintptr_t)buffer);
}

void vkp_draw_non_rmu_take(vkp_draw_context *ctx, const vkp_draw_params *params, bool reusable)
{
    if (vkp_draw_non_rmu_kept(ctx, params, reusable))
        return;
    vkp_draw_state *draw = ctx->draw;
    uint32_t key[3];
    vkp_draw_non_rmu_key(params, key);
    // An indirect draw's parameters aren't known while recording, so its buffer isn't offered to
    // later draws. Storing null in non_rmu_block below also ends the sharing of an older one.
    reusable = reusable && !params->is_indirect;
    // The buffer has to be taken before the bases, which are written into ctx->non_rmu.
    vkp_draw_non_rmu_alloc(ctx);
    vkp_draw_non_rmu_bases(ctx, params);
    draw->non_rmu_block = reusable ? ctx->non_rmu : nullptr;
    memcpy(draw->non_rmu_key, key, sizeof(key));
}

void vkp_draw_non_rmu_bases(vkp_draw_context *ctx, const vkp_draw_params *params)
{
    if (!ctx->non_rmu || params->is_indirect)
        return;
    /* vkCmdDraw keeps its first instance where indexed draws keep the
     * vertex offset. The bases go in for the revision the pipelines
     * compile for, the device's. */
    const bool indexed = params->indexed != 0;
    // An indexed draw with vertex offset -3 and first instance 5 gets the bases -3 and 5. A plain
    // draw with first instance 5 carries that 5 in vertex_offset and gets 0 and 5.
    const int32_t base_vertex = indexed ? params->direct.vertex_offset : 0;
    const uint32_t base_instance = indexed ? params->direct.first_instance : (uint32_t)params->direct.vertex_offset;
    if (base_vertex == 0 && base_instance == 0)
        return;   /* the buffer starts zeroed: both words already read 0 */
    const vkp_meta_device_state *meta = ctx->draw ? ctx->draw->backend : nullptr;
    const uint32_t hw_rev = vkp_device_hw_rev(meta && meta->program_cache ? meta->program_cache->device : nullptr);
    cmpbe_driver_words_set_index_bases(ctx->non_rmu, hw_rev, base_vertex, base_instance);
}

void vkp_draw_param_buffer(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx,
                           const vkp_draw_params *params)
{
    vkp_draw_param_buffer_write(part, ctx, params);
}

namespace {

void vkpp_set_uniform(vkp_resource_tables *t, uint32_t slot, const void *block, uint64_t bytes)
{
    // A uniform block is entered twice, as a plain address and as a descriptor with its size. Both
    // have to be set together, or the two would name different blocks.
    const uint64_t address = (uint64_t)(uintptr_t)block;
    t->slots[slot] = address;
    t->slots[VKP_SLOT_DESCRIPTORS + slot] = vkp_table_descriptor(address, bytes);
}

} // namespace

// Runs after the system values and the non_rmu buffer are in place, because it writes the
// addresses of both into the tables.
void vkp_draw_stage_uniforms(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx)
{
    if (vkp_draw_stage_uniforms_kept(part, ctx))
        return;
    vkp_draw_state *draw = ctx->draw;
    const vkp_bound_program &bound = draw->bound[VKP_BIND_POINT_GRAPHICS];
    if (!bound.maps)
        return;
    /* The graphics stages of the maps, walked bit by bit. */
    const uint32_t stages =
        vkp_stage_maps_stages(bound.maps, VKP_BIND_POINT_GRAPHICS) & ((1u << VKP_STAGE_COMPUTE) - 1u);
    auto &memo = draw->uniforms;
    /* The shaders read their view's entry of the view list through uniform
     * buffer 8: a copy in the draw's command memory. */
    uint8_t *views = nullptr;
    if (part->view_list) {
        const uint32_t bytes = VKP_VIEW_LIST_ENTRY_BYTES * part->view_count;
        views = vkp_job_builder_take_gpu(ctx->builder, 16, bytes);
        memcpy(views, part->view_list, bytes);
    }
    /* Stages of one map share a table: it is filled and built once. */
    const vkp_resource_tables *filled = nullptr;
    // m &= m - 1u drops the lowest set bit after __builtin_ctz has named it, so stages come in
    // ascending order. A mask of 0b10001 visits stage 0 and then stage 4.
    for (uint32_t m = stages; m; m &= m - 1u) {
        vkp_resource_tables *t = vkp_draw_state_stage_tables(draw, bound.maps, (uint32_t)__builtin_ctz(m));
        if (t == filled)
            continue;
        filled = t;
        if (draw->push.block)
            vkpp_set_uniform(t, VKP_SLOT_PUSH_CONSTANTS, draw->push.block, VKP_PUSH_CONSTANT_BYTES);
        vkpp_set_uniform(t, VKPP_SLOT_SYSTEM_VALUES, ctx->sysvals, VKP_SYSVAL_BLOCK_BYTES);
        vkpp_set_uniform(t, VKPP_SLOT_NON_RMU, ctx->non_rmu, sizeof(non_rmu_buffer_t));
        if (views)
            vkpp_set_uniform(t, VKPP_SLOT_VIEW_LIST, views, VKP_VIEW_LIST_ENTRY_BYTES);
        /* The table and the uniform slots read this draw's blocks. */
        t->built_stages = 0;
        t->varying_tables = ctx->view_tables;
        if (bound.program)
            vkp_uniform_table_build(t, ctx->builder, bound.program);
    }
    /* Without a program no table is built, so nothing is kept. */
    memo = { part, bound.program, bound.program ? bound.maps : nullptr, draw->push.block, ctx->sysvals, ctx->non_rmu };
}

void vkp_draw_push_constants_mark(vkp_draw_context *ctx)
{
    vkp_draw_push_constants_read(ctx);
}

void vkp_draw_vertex_buffers(vkp_vertex_input_layout *layout, vkp_draw_context *ctx)
{
    /* Nothing the kept records were made from changed and the GPU only
     * reads them. */
    if (vkp_draw_vertex_buffers_kept(layout, ctx))
        return;
    vkp_draw_state *draw = ctx->draw;
    vkp_vertex_input_tables tables = {};
    vkp_vertex_input_emit(layout, ctx->builder, draw, &tables);
    // A layout with divisors is stored as null, so its records aren't remembered under that layout
    // for a later draw.
    draw->vertex_input_layout = layout->divisor ? nullptr : layout;
    draw->vertex_input_records = tables.records;
    draw->vertex_input_buffers = tables.buffers;
    drawcall_description *dc = ctx->drawcall;
    if (!dc)
        return;
    // tables starts out zeroed, so a table the emit step leaves unset reaches the drawcall as
    // address 0 and count 0.
    dc->vertex_in_ad_address = gpu_uvec2_make((uint64_t)(uintptr_t)tables.records);
    dc->vertex_in_ad_count = tables.record_count;
    dc->vertex_in_abd_address = gpu_uvec2_make((uint64_t)(uintptr_t)tables.buffers);
    dc->vertex_in_abd_count = tables.slot_count;
    dc->offset_divisor_array_address = gpu_uvec2_make((uint64_t)(uintptr_t)tables.divisors);
}

vkp_job_request vkp_draw_varying_views_memory_req(const vkp_program_record *program)
{
    // Adds up one table for each varying layout of the program; with no layouts the request stays
    // empty.
    vkp_job_request request = {};
    const uint32_t n = vkp_draw_view_layout_count(program);
    for (uint32_t k = 0; k < n; ++k) {
        const vkp_job_request one = vkp_varying_table_memory_req(&program->varyings[k]);
        vkp_job_request_add(&request, &one);
    }
    return request;
}

void vkp_draw_varying_views(const vkp_program_record *program, vkp_draw_context *ctx)
{
    vkp_draw_varying_views_write(program, ctx);
}
