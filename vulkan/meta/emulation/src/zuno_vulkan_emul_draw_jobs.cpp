/* The parts of a draw's own GPU jobs that follow from the pipeline and the
 * draw-time state alone: the renderer-state descriptor the fragment call
 * reads (a prebuilt template, or a per-draw copy patched with the dynamic
 * depth-bias and stencil values) and the primitive set-up word of the tiler
 * or IDVS job. */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

void vkpp_storef(uint8_t *p, float v) { memcpy(p, &v, 4); }

/* Dynamic-state bits 2-5 as the fixed-function part keeps them (shifted to
 * bits 0-3), which are also the setters' dirty bits 2-5. */
enum : uint32_t {
    VKPP_MASK_DEPTH_BIAS = 1u << 0,
    VKPP_MASK_STENCIL_COMPARE = 1u << 1,
    VKPP_MASK_STENCIL_WRITE = 1u << 2,
    VKPP_MASK_STENCIL_REFERENCE = 1u << 3,
};

} // namespace

uint8_t *vkp_draw_renderer_state(const vkp_pipeline_fixed_function *part, vkp_draw_context *ctx, bool rebased)
{
    vkp_draw_state *draw = ctx->draw;
    vkp_dynamic_state &d = draw->dynamic;
    const uint32_t mask = part->dynamic_state;
    const uint32_t dirty = (d.dirty >> 2) & 0xFu;
    if (rebased && !mask) {
        draw->renderer_state = part->templates[0];
        return draw->renderer_state;
    }
    if (!rebased && !(mask & dirty))
        return draw->renderer_state;

    uint8_t *copy = vkp_job_builder_take_gpu(ctx->builder, 64,
                                             VKP_RENDERER_STATE_TEMPLATE_BYTES + 16 * part->extra_targets);
    /* The whole template, with the subpass's further targets' records. */
    vkp_pipeline_renderer_state_template_write(part->image, part->blend_record_count, part->extra_targets, copy);
    if (mask & VKPP_MASK_DEPTH_BIAS) {
        vkpp_storef(copy + 20, d.depth_bias[0]);
        vkpp_storef(copy + 28, d.depth_bias[1]);
        vkpp_storef(copy + 24, d.depth_bias[2]);
        if (d.depth_bias[0] == 0.0f && d.depth_bias[2] == 0.0f)
            copy[39] &= (uint8_t)~0x30u;
    }
    if (mask & VKPP_MASK_STENCIL_WRITE) {
        copy[36] = d.stencil_write[0];
        copy[37] = d.stencil_write[1];
    }
    if (mask & VKPP_MASK_STENCIL_COMPARE) {
        copy[41] = d.stencil_compare[0];
        copy[45] = d.stencil_compare[1];
    }
    if (mask & VKPP_MASK_STENCIL_REFERENCE) {
        copy[40] = d.stencil_reference[0];
        copy[44] = d.stencil_reference[1];
    }
    d.dirty &= ~(mask << 2);
    draw->renderer_state = copy;
    return copy;
}

uint32_t vkp_draw_primitive_flags(const vkp_primitive_inputs *in, uint32_t *fragment_flags,
                                  uint32_t *restart_index)
{
    static const uint8_t modes[7] = { 1, 2, 4, 6, 8, 10, 12 };
    uint32_t flags = 0x18000000u | 0x30000u;
    const bool geometry = in->stages & (1u << VKP_STAGE_GEOMETRY);
    const bool tessellation = in->stages & (1u << VKP_STAGE_TESS_EVALUATION);
    uint32_t mode = 0;
    if (geometry || tessellation) {
        mode = in->emulated_mode;
        flags |= 1u << 20;
        flags |= 3u << 8;
    } else {
        const uint32_t t = in->topology;
        uint32_t index_type = 0;
        if (in->indexed)
            index_type = in->index_size == 1 ? 1u : in->index_size == 2 ? 2u : in->index_size == 4 ? 3u : 0u;
        if (t == 7 || t == 8 || t == 9 || t == 10) {
            /* The adjacency removal pass writes 32-bit indices. */
            mode = t <= 8 ? 2u : 8u;
            index_type = 3;
        } else if (t <= 6) {
            mode = modes[t];
            if (t == 0 && in->point_size_output)
                flags |= 1u << 12;
        } else {
            mode = 8;
        }
        flags |= index_type << 8;
        if (in->primitive_restart)
            flags |= 1u << 20;
        if (in->fragment_stage_flags & (1u << 14))
            flags |= 3u << 13;
    }
    flags |= mode;

    *restart_index = 0;
    if (in->indexed && in->primitive_restart && !(in->stages & (1u << VKP_STAGE_TESS_CONTROL)))
        *restart_index = in->index_size == 1 ? 0xFFu : in->index_size == 2 ? 0xFFFFu : 0xFFFFFFFFu;

    const bool line = mode == 2 || mode == 4 || mode == 6;
    if (line || !in->line_variant)
        flags |= 1u << 15;
    if (line && !in->line_variant)
        *fragment_flags |= 1u << 8;
    return flags;
}

void vkp_pipeline_draw_job_shape(const uint32_t stage_flags[6], uint32_t stages, vkp_draw_job_shape *shape)
{
    const bool evaluation = stages & (1u << VKP_STAGE_TESS_EVALUATION);
    const uint32_t f = stage_flags[evaluation ? VKP_STAGE_TESS_EVALUATION : VKP_STAGE_VERTEX];
    const bool idvs = f & (1u << 11);
    shape->needs_vertex_job = evaluation || !idvs;
    shape->uses_idvs = idvs;
    shape->secondary_bit = (f >> 12) & 1u;
}
