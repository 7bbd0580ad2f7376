/* The descriptor builder's own draw, shared by the frame benchmarks and
 * the GL draw benchmarks that are read against it: cstate_build_job of a
 * vertex and tiler draw (a vertex stage writing positions and one varying
 * buffer, a fragment stage reading it, one RGBA8 target) whose state did
 * not change since the previous draw, its frame memory reset every 4096
 * draws outside the timing. */
#ifndef ZUNO_BENCH_CFRAME_DRAW_H
#define ZUNO_BENCH_CFRAME_DRAW_H

#include <benchmark/benchmark.h>

#include <vector>

#include "cframe/src/zuno_cframe_jobs.h"
#include "cframe/src/zuno_cframe_priv.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/zuno_gles_render_state.h"

constexpr uint32_t BENCH_DRAWS_PER_FRAME = 4096;

static inline void bench_keep_nothing(cutils_refcount *) {}

/* Frame memory of its own, reset between batches of draws. */
struct bench_frame_memory {
    cframe_frame_memory memory = {};
    cmem_transient_block *blocks[3] = {};
    bool ready = false;

    explicit bench_frame_memory(cctx_context *ctx)
    {
        memory.sequence = 1;
        memory.frame_id = 1;
        ready = cmem_transient2_init(&memory.gpu_alloc_1, ctx, 15, 0x200100f, &blocks[0]) == 0 &&
                cmem_transient2_init(&memory.gpu_alloc_2, ctx, 17, 0x200180f, &blocks[1]) == 0 &&
                cmem_transient2_init(&memory.gpu_alloc_3, ctx, 15, 0x200180f, &blocks[2]) == 0;
    }
    ~bench_frame_memory()
    {
        cmem_transient2_term(&memory.gpu_alloc_3);
        cmem_transient2_term(&memory.gpu_alloc_2);
        cmem_transient2_term(&memory.gpu_alloc_1);
    }
    /* A new frame: everything cached in the old memory is stale. */
    void reset()
    {
        cmem_transient2_reset(&memory.gpu_alloc_1, &blocks[0]);
        cmem_transient2_reset(&memory.gpu_alloc_2, &blocks[1]);
        cmem_transient2_reset(&memory.gpu_alloc_3, &blocks[2]);
        memory.sequence += 1;
    }
    /* Counts one draw; every BENCH_DRAWS_PER_FRAME draws the memory is
     * reset outside the timing and `first_draw` (the first draw of the new
     * frame) runs there too. */
    template <typename F> void next_draw(benchmark::State &state, F first_draw)
    {
        if (++drawn < BENCH_DRAWS_PER_FRAME)
            return;
        state.PauseTiming();
        reset();
        drawn = 0;
        first_draw();
        state.ResumeTiming();
    }
    void next_draw(benchmark::State &state)
    {
        next_draw(state, [] {});
    }

private:
    uint32_t drawn = 0;
};

/* A program of a vertex stage writing positions and one varying buffer
 * and a fragment stage reading it, one RGBA8 target. */
struct bench_draw {
    alignas(64) uint8_t shaders[2][128] = {};
    link_program_instance program = {};
    link_stage_record stages[2] = {};
    link_variant variants[2] = {};
    link_output_buffer buffers[2] = { { 0, 16, 1, {} }, { 2, 16, 0, {} } };
    uint32_t producer[2][2] = { { 0 | 0x10u << 10, 0 }, { 1 | 0x10u << 10, 0 } };
    uint32_t consumer[1][2] = { { 1 | 0x10u << 10, 0 } };
    render_state target;
    cstate_render_block render = {};
    cstate_viewport_block viewport = {};
    cstate_draw_state s;
    std::vector<cstate_job_entry> entries = std::vector<cstate_job_entry>(8);
    cstate_job_list list = {};
    cstate_draw_range range = { 0, 2 };

    explicit bench_draw(cframe_frame_memory *memory)
    {
        cutils_refcount_init(&program.ref, bench_keep_nothing);
        for (uint32_t i = 0; i < 2; ++i) {
            variants[i].shader = shaders[i];
            variants[i].sizes[0] = 4;
            variants[i].sizes[1] = 8;
            stages[i].variants.count = 1;
            stages[i].variants.variants = &variants[i];
        }
        stages[0].output_buffer_count = 2;
        stages[0].output_buffers = buffers;
        stages[0].producer_varying_count = 2;
        stages[0].producer_varyings = producer;
        stages[1].consumer_varying_count = 1;
        stages[1].consumer_varyings = consumer;
        program.stages[LINK_SLOT_VERTEX] = &stages[0];
        program.stages[LINK_SLOT_FRAGMENT] = &stages[1];
        program.stage_mask = 1u << LINK_SLOT_VERTEX | 1u << LINK_SLOT_FRAGMENT;
        program.flags = LINK_PROGRAM_RASTERISES;
        program.write_masks[0] = 0xF;
        cstate_init(&s);
        cstate_set_frame_memory(&s, memory);
        render_state_init(&target, nullptr);
        const cobj_pixel_format rgba8 = gles_format_get_hw_format(2, 0);
        cstate_set_target_format(&s, 0, &rgba8, 0, 0);
        cstate_set_blend_target(&s, 0, &target);
        cstate_set_target_count(&s, 1);
        cstate_bind_render_state(&s, &render);
        cstate_bind_viewport_state(&s, &viewport);
        cstate_bind_program(&s, &program.ref);
    }
    ~bench_draw()
    {
        cstate_term(&s);
        render_state_term(&target);
    }
    int build()
    {
        list.job_count = 0;
        list.resource_count = 0;
        list.last_job = 0xFFFFFFFEu;
        list.jobs = entries.data();
        list.job_capacity = (uint32_t)entries.size();
        cstate_job_request r = {};
        r.kind = CSTATE_REQUEST_DRAW;
        r.ranges = &range;
        r.range_count = 1;
        r.draw_mode = 4;
        r.tiler_kind = CSTATE_KIND_TILER;
        r.view_count = 1;
        return cstate_build_job(&s, &r, &list);
    }
};

/* Builds the unchanged draw until the state says stop. */
static inline void bench_build_draw_unchanged(benchmark::State &state, cctx_context *ctx)
{
    bench_frame_memory frame(ctx);
    if (!frame.ready) {
        state.SkipWithError("no frame memory");
        return;
    }
    bench_draw draw(&frame.memory);
    if (draw.build() != 0 || draw.list.job_count != 2) {
        state.SkipWithError("the draw was not built");
        return;
    }
    for (auto _ : state) {
        frame.next_draw(state, [&draw] { draw.build(); }); /* the first draw of a frame builds every table */
        if (draw.build() != 0)
            state.SkipWithError("draw failed");
        benchmark::DoNotOptimize(draw.entries[1].descriptor);
    }
    state.SetItemsProcessed(state.iterations());
}

#endif
