/* The end of a subpass: the thread storage the subpass's draws need, one
 * fragment job per layer over the render area, and the draw scheduler's
 * flush. What the render pass fixes is prepared once at its creation. */
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"

#define VKPP_LOCATION "In file: vulkan/meta/src/zuno_vulkan_meta_subpass_end"

namespace {

enum : uint32_t {
    FRAGMENT_JOB_BYTES = 64,
    FRAGMENT_JOB_TYPE_BYTE = 19,     /* 64-bit descriptors, job type 9 */
    NO_WORKGROUP_STORAGE = 31,
};

uint32_t popcount8(uint32_t v)
{
    return (uint32_t)__builtin_popcount(v & 0xFFu);
}

/* The per-thread stack the subpass's programs need, in 16-byte units. */
uint32_t stack_units(const vkp_draw_state *draw)
{
    const vkp_draw_scheduler &s = draw->scheduler;
    const uint64_t vertex = (uint64_t)s.stage0_max[0] + s.stage0_max[1];
    const uint64_t fragment = (uint64_t)s.stage9_max[0] + s.stage9_max[1];
    const uint64_t bytes = vertex > fragment ? vertex : fragment;
    return (uint32_t)((bytes + 15) / 16);
}

uint32_t layer_count(const vkp_subpass_end_state *state, const vkp_draw_state *draw)
{
    if (state->view_mask)
        return popcount8(state->view_mask);
    const uint32_t n = draw->pass.view_records;
    return n ? (n < VKP_META_VIEWS ? n : VKP_META_VIEWS) : 1u;
}

void store16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, 2);
}

} // namespace

int vkp_subpass_end_prepare(vkp_subpass_end_state *state, const vkp_render_target_desc *desc,
                            vkp_meta_device_state *meta, uint8_t with_modify_depth)
{
    vkp_meta_draw_state *draw_state = state->draw_state;
    memset(state, 0, sizeof(*state));
    state->draw_state = draw_state;
    state->meta = meta;
    state->color_count = desc->color_count;
    state->view_mask = desc->view_mask;
    if (with_modify_depth) {
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                         "a depth/stencil input that neither aspect stores needs the modify_depth "
                         "program, which is not built yet\n");
        return VKP_ERROR_GPU_MEMORY;
    }
    state->fragment_job_template[VKP_JOB_TYPE_BYTE] = FRAGMENT_JOB_TYPE_BYTE;
    /* The layer's fragment job, its prefix and the worst alignment gap. */
    vkp_job_request_part_grow(&state->per_layer.gpu, 64, FRAGMENT_JOB_BYTES + 64 + VKP_JOB_PREFIX_BYTES);
    return VKP_OK;
}

vkp_job_request vkp_subpass_end_requirements(const vkp_subpass_end_state *state, vkp_draw_state *draw,
                                             vkp_command_recorder *recorder, uint32_t pending_count)
{
    (void)recorder;
    (void)pending_count;
    vkp_job_request request = {};
    vkp_job_request_add_stack(&request.heap, stack_units(draw), state->meta);
    const uint32_t layers = layer_count(state, draw);
    for (uint32_t i = 0; i < layers; ++i)
        vkp_job_request_add(&request, &state->per_layer);
    return request;
}

void vkp_subpass_end_record(vkp_subpass_end_state *state, const uint32_t area[4], vkp_job_builder *builder,
                            vkp_draw_state *draw, vkp_command_recorder *recorder, uint32_t pending_count,
                            void *pending_records)
{
    (void)pending_count;
    (void)pending_records;
    vkp_view_record *views = draw->pass.views;
    const uint32_t layers = layer_count(state, draw);

    /* Layer 0's thread storage, copied to the other layers. */
    const uint32_t units = stack_units(draw);
    const uint64_t stack = vkp_stack_address(&builder->heap, units, state->meta);
    if (auto *tsd = reinterpret_cast<gpu_tsd *>((uintptr_t)views[0].fb.thread_storage)) {
        memset(tsd, 0, sizeof(*tsd));
        tsd->words[0] = vkp_meta_stack_class(units) & 0x1Fu;
        tsd->words[1] = NO_WORKGROUP_STORAGE;
        tsd->words[2] = (uint32_t)stack;
        tsd->words[3] = (uint32_t)(stack >> 32);
        for (uint32_t i = 1; i < layers; ++i)
            if (void *copy = reinterpret_cast<void *>((uintptr_t)views[i].fb.thread_storage))
                memcpy(copy, tsd, sizeof(*tsd));
    }

    /* One fragment job per layer over the render area's tiles. */
    for (uint32_t i = 0; i < layers; ++i) {
        vkp_job_chain *chain = views[i].fragment;
        if (!chain)
            continue;
        uint8_t *job = vkp_meta_fragment_job_emit(builder, state->fragment_job_template, area, views[i].fb.tagged_fbd);
        /* Behind the chain's last job, when it has one. */
        const uint16_t previous = vkp_job_chain_last_index(chain);
        vkp_job_chain_link(chain, job);
        store16(job + VKP_JOB_DEP1, previous);
    }
    vkp_draw_scheduler_finish(&draw->scheduler, recorder, draw);
}
