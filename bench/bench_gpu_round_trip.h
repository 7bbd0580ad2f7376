/* The peer of the frame benchmarks: the bare GPU command round trip of
 * command marshalling (one command enqueued, flushed, completed by the
 * simulated kernel and called back) on a context's default executor. */
#ifndef ZUNO_BENCH_GPU_ROUND_TRIP_H
#define ZUNO_BENCH_GPU_ROUND_TRIP_H

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "cmar/src/zuno_cmar_priv.h"

static inline void bench_gpu_round_trip_count(void *, int32_t, void *data)
{
    __atomic_add_fetch(static_cast<uint64_t *>(data), 1, __ATOMIC_RELEASE);
}

static inline void bench_gpu_round_trip(benchmark::State &state, cctx_context *ctx)
{
    cmar_queue *queue = cmar_queue_create(ctx, 0, nullptr);
    uint64_t done = 0;
    cmar_callback_list *callbacks = cmar_callback_list_create(ctx);
    cmar_callback_list_add(callbacks, 2, bench_gpu_round_trip_count, &done);
    static cmar_job_payload payload; /* no job chain: an ordering atom */
    for (auto _ : state) {
        cmar_event *event = nullptr;
        if (cmar_enqueue_command(queue, ctx->default_executor, &payload, nullptr, callbacks, nullptr, &event) != 0)
            abort();
        cmar_queue_flush(queue);
        cmar_event_wait(event);
        cmar_event_release(event);
    }
    state.SetItemsProcessed(state.iterations());
    cmar_queue_finish(queue);
    if (__atomic_load_n(&done, __ATOMIC_ACQUIRE) != (uint64_t)state.iterations())
        state.SkipWithError("callbacks missing");
    cmar_callback_list_release(callbacks);
    cmar_queue_release(queue);
}

#endif
