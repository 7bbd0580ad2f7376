/* The end of a subpass: the thread storage the subpass's draws need, the
 * modify_depth draw of a depth/stencil input neither aspect stores, one
 * fragment job per layer over the render area, and the draw scheduler's
 * flush. What the render pass fixes is prepared once at its creation. */
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/meta/vkp_meta_draw_state.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"

#define VKPP_LOCATION "In file: vulkan/meta/src/zuno_vulkan_meta_subpass_end"

namespace {

enum : uint32_t {
    FRAGMENT_JOB_BYTES = 64,
    NO_WORKGROUP_STORAGE = 31,
    WORKGROUP_INSTANCES_LOG2 = 6,    /* instances of a core's workgroup storage */
    SMALL_WORKGROUP_BYTES = 64,      /* the device's shared buffer serves up to these */
    SCRATCH_ALIGNMENT = 4096,
    MODIFY_DEPTH_PROGRAM = 34,       /* modify_depth */
    RSD_DEPTH_WORD = 18,             /* the renderer state's 16-bit depth word */
    VERTEX_TOTAL_FOR_COARSE_TILING = 4000000,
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

/* The workgroup storage the subpass's chain jobs share through layer 0's
 * thread storage: the bytes to take from scratch (0 when the device's
 * shared buffer serves them, or none is needed) and the size encoding. */
struct workgroup_storage {
    uint64_t scratch_bytes;
    uint32_t m, s;
};

workgroup_storage workgroup_storage_of(const vkp_subpass_end_state *state, const vkp_draw_state *draw)
{
    workgroup_storage w = {};
    const uint32_t max = draw->scheduler.workgroup_storage_max;
    if (max == 0 || !state->meta)
        return w;
    if (max <= SMALL_WORKGROUP_BYTES) {
        w.m = state->meta->shared_size_m;
        w.s = state->meta->shared_size_s;
        return w;
    }
    /* Program jobs need at most tens of kilobytes: the 64-byte rounding
     * cannot wrap, and every such size has an encoding. */
    uint32_t rounded = 0;
    if (vkp_encode_shared_size((max + 63u) / 64u * 64u, &rounded, &w.m, &w.s) != 0)
        return workgroup_storage{};
    w.scratch_bytes = ((uint64_t)rounded << WORKGROUP_INSTANCES_LOG2) * state->meta->core_range;
    return w;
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

/* Layer i's modify_depth draw over the render area: the program's renderer
 * state with bit 3 of its depth word cleared and bits 5-8 set, and a tiler
 * job over the area in the layer's tiler and thread storage. Layer 0's job
 * goes to the draw scheduler with the subpass's draws; the others behind
 * their layer's chain. */
void modify_depth_draw(vkp_subpass_end_state *state, const uint32_t area[4], vkp_job_builder *builder,
                       vkp_draw_state *draw, uint32_t layer)
{
    uint8_t *rsd = vkp_meta_renderer_state_write(state->modify_depth, builder);
    uint16_t word;
    memcpy(&word, rsd + RSD_DEPTH_WORD, 2);
    word = (uint16_t)((word & ~(1u << 3)) | 0x1E0u);
    store16(rsd + RSD_DEPTH_WORD, word);
    vkp_meta_rect_job_args args = {};
    args.block = reinterpret_cast<uintptr_t>(rsd);
    args.x0 = area[0];
    args.y0 = area[1];
    args.x1 = area[2];
    args.y1 = area[3];
    uint8_t *job = vkp_meta_rect_job_emit(&state->modify_depth_job, &args, builder);
    vkp_job_set_view_words(job, draw->views[layer]);
    if (layer == 0) {
        vkp_draw_scheduler_add_ordered_job(&draw->scheduler, job);
        return;
    }
    if (vkp_job_chain *chain = draw->views[layer].chain) {
        store16(job + VKP_JOB_DEP1, chain->next_job_index);
        vkp_job_chain_link(chain, job);
    }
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
        state->modify_depth = meta ? meta->programs[MODIFY_DEPTH_PROGRAM] : nullptr;
        if (!state->modify_depth) {
            cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                             "a depth/stencil input that neither aspect stores needs the modify_depth "
                             "program, which the device does not have\n");
            return VKP_ERROR_GPU_MEMORY;
        }
        /* A layer's draw: its renderer state and its rectangle job. */
        vkp_meta_rect_job_init(&state->modify_depth_job, &state->per_layer, 0);
        vkp_job_request_part_grow(&state->per_layer.gpu, 64, VKP_META_RENDERER_STATE_BYTES + 64);
    }
    vkp_meta_fragment_job_template_init(state->fragment_job_template);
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
    if (const uint64_t bytes = workgroup_storage_of(state, draw).scratch_bytes)
        vkp_job_request_part_grow(&request.heap, SCRATCH_ALIGNMENT, bytes + SCRATCH_ALIGNMENT);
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
        if (draw->scheduler.workgroup_storage_max && state->meta) {
            const workgroup_storage w = workgroup_storage_of(state, draw);
            uint64_t base = state->meta->shared_memory.gpu_va;
            if (w.scratch_bytes) {
                base = (builder->heap + SCRATCH_ALIGNMENT - 1) / SCRATCH_ALIGNMENT * SCRATCH_ALIGNMENT;
                builder->heap = base + w.scratch_bytes;
            }
            tsd->words[1] = WORKGROUP_INSTANCES_LOG2 | (w.m & 0x3u) << 5 | (w.s & 0x1Fu) << 8;
            tsd->words[4] = (uint32_t)base;
            tsd->words[5] = (uint32_t)(base >> 32);
        }
        for (uint32_t i = 1; i < layers; ++i)
            if (void *copy = reinterpret_cast<void *>((uintptr_t)views[i].fb.thread_storage))
                memcpy(copy, tsd, sizeof(*tsd));
    }

    /* The pipelines' sample count, which a subpass without attachments
     * learns only from them. */
    if (draw->sample_count)
        for (uint32_t i = 0; i < layers; ++i)
            if (auto *fbd = reinterpret_cast<uint8_t *>((uintptr_t)views[i].fb.fbd))
                vkp_meta_framebuffer_set_samples(fbd, state->meta, draw->sample_count);

    /* Past this many vertices the finest hierarchy levels cost the tiler
     * more than they save. */
    if (draw->vertex_total > VERTEX_TOTAL_FOR_COARSE_TILING)
        for (uint32_t i = 0; i < layers; ++i)
            vkp_view_tiler_reset_levels(&views[i]);

    /* One fragment job per layer over the render area's tiles, after the
     * layer's modify_depth draw. */
    for (uint32_t i = 0; i < layers; ++i) {
        if (state->modify_depth)
            modify_depth_draw(state, area, builder, draw, i);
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
