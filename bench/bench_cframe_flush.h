/* The end of a frame as the frame benchmarks time it, shared by the GL
 * benchmarks read against it: a frame manager with one 64 x 64 linear
 * RGBA8 colour attachment records one hand-built job list (a write-value
 * job, one kept reference) and flushes with end_frame; the time per frame
 * runs until the batch's done event has given back the frame's memory on
 * the back-end thread. */
#ifndef ZUNO_BENCH_CFRAME_FLUSH_H
#define ZUNO_BENCH_CFRAME_FLUSH_H

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/bench_cframe_draw.h"
#include "cframe/src/zuno_cframe_jobs.h"
#include "cframe/src/zuno_cframe_priv.h"
#include "cmar/src/zuno_cmar_priv.h"

/* Records the job list of one draw: a write-value job into frame memory,
 * flagged as geometry, with one reference to keep. */
static inline void bench_record_write_value(cframe_manager *m, cutils_refcount *kept)
{
    cmem_hmem_handle job, target;
    if (cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &job, 64, 6) != 0 ||
        cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &target, 8, 3) != 0)
        abort();
    cframe_write_value_job *w = reinterpret_cast<cframe_write_value_job *>((uintptr_t)job.gpu_va);
    memset(w, 0, 64);
    w->header.type = CFRAME_JOB_WRITE_VALUE;
    w->target = target.gpu_va;
    w->value_kind = 2;
    cstate_job_entry entry = {};
    entry.count = 1;
    entry.descriptor = reinterpret_cast<uint8_t *>(w);
    entry.live = 1;
    entry.dependencies[0] = entry.dependencies[1] = -1;
    cstate_job_list list = {};
    list.bounds[2] = list.bounds[3] = 0xFFFF;
    list.caller_words[0] = CFRAME_OP_GEOMETRY;
    list.layer = -2;
    list.jobs = &entry;
    list.job_count = list.job_capacity = 1;
    list.resources[0] = kept;
    list.resource_count = 1;
    if (cframep_attach_job_list_resources(m, &list) != 0 || cframep_apply_job_list(m, &list) != 0)
        abort();
    m->state = CFRAME_STATE_RECORDED;
}

/* A frame manager with a 64 x 64 linear RGBA8 colour attachment; false
 * (the benchmark skipped) when it cannot be made. */
static inline bool bench_colour_manager(benchmark::State &state, cctx_context *ctx, cframe_manager **m,
                                        cobj_surface_template **colour)
{
    *m = cframe_manager_new(ctx, 0, 1);
    *colour = cobj_surface_template_create(ctx, 0xf, 64, 64, 1, 0x200010BB000ull, 0);
    if (*m && *colour && cframe_manager_set_attachment(*m, CFRAME_KIND_COLOUR, 0, colour, nullptr, nullptr, 1, 0) == 0)
        return true;
    state.SkipWithError("no frame manager");
    return false;
}

/* Flushes the frame with end_frame and waits until its batch's done event
 * has given back the frame's memory. Only a frame with work hands its batch
 * over: the flush of a frame with nothing recorded since the last one keeps
 * the batch open for the next frame, so nothing would complete the event.
 * A caller that gets there stops the program with a message rather than
 * sleeping on it. */
static inline void bench_flush_and_wait(benchmark::State &state, cframe_manager *m)
{
    cmar_event *done = cframe_frame_get_done_event(m->frame);
    cmar_event_retain(done);
    cmar_event *fence = nullptr;
    if (cframe_manager_flush(m, &fence, 1, 0) != 0) {
        state.SkipWithError("flush failed");
    } else if (m->frame->batch && m->frame->batch->slot_events[3] == done) {
        fprintf(stderr, "bench_flush_and_wait: the flush handed no batch over (nothing was recorded since the "
                        "last flush): its done event would never complete\n");
        abort();
    } else if (cmar_event_wait(done) != 0) {
        state.SkipWithError("flush failed");
    }
    cmar_event_release(fence);
    cmar_event_release(done);
}

/* The timed loop: one recorded list and its frame's flush per iteration. */
static inline void bench_frame_flush(benchmark::State &state, cctx_context *ctx)
{
    cframe_manager *m;
    cobj_surface_template *colour;
    if (!bench_colour_manager(state, ctx, &m, &colour))
        return;
    cframe_manager_add_full_render_area(m);
    cutils_refcount kept;
    cutils_refcount_init(&kept, bench_keep_nothing);
    for (auto _ : state) {
        bench_record_write_value(m, &kept);
        bench_flush_and_wait(state, m);
    }
    state.SetItemsProcessed(state.iterations());
    cframe_manager_delete(m);
    cobj_surface_template_release(colour);
}

#endif
