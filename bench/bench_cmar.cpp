/* The driver's per-submission cost: a GPU command enqueued, flushed, turned
 * into an atom by the GPU job executor on the back-end thread, completed by
 * the simulated kernel at once, and reported back through its event's
 * completion callback. Rows, to read as ratios within one run:
 *   - round trip per command on one queue, and from 8 threads on 8 queues;
 *   - pipelined: 64 commands per flush, time per command;
 *   - the same through a CPU executor (no kernel): the back end's own share;
 *   - enqueue alone: the API thread's share;
 *   - the simulated kernel alone: one atom submitted and its event read;
 *   - the peer: a bare hand-over to another thread and back (mutex and
 *     condition variable), the floor of any design with a back-end thread. */
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>

#include "base/zuno_base_platform.h"
#include "cmar/src/zuno_cmar_priv.h"
#include "common_context/zuno_cctx.h"
#include "platform/sim/zuno_sim.h"

static cctx_context *bench_ctx;
static cmar_executor *bench_gpu;
static cmar_executor *bench_cpu;

static void bench_count_done(void *, int32_t, void *data)
{
    __atomic_add_fetch(static_cast<uint64_t *>(data), 1, __ATOMIC_RELEASE);
}

static uint8_t bench_cpu_process(cmar_executor *, cutils_dlist *ready)
{
    while (ready->first) {
        cmar_command *command = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(ready), cmar_command, link);
        cmar_command_complete(command->event, 0);
    }
    return 0;
}

static void bench_cpu_completion(cmar_executor *, uint64_t)
{
}

/* Enqueues `count` commands with a completion callback, flushes and waits
 * for the last. */
static void bench_commands(cmar_queue *queue, cmar_executor *executor, cmar_callback_list *callbacks, int count)
{
    static cmar_job_payload payload; /* no job chain: an ordering atom */
    cmar_event *last = nullptr;
    for (int i = 0; i < count; ++i) {
        cmar_event_release(last);
        last = nullptr;
        if (cmar_enqueue_command(queue, executor, &payload, nullptr, callbacks, nullptr, &last) != 0)
            abort();
    }
    cmar_queue_flush(queue);
    cmar_event_wait(last);
    cmar_event_release(last);
}

static void bench_run(benchmark::State &state, cmar_executor *executor, int per_flush)
{
    cmar_queue *queue = cmar_queue_create(bench_ctx, 0, nullptr);
    uint64_t done = 0;
    cmar_callback_list *callbacks = cmar_callback_list_create(bench_ctx);
    cmar_callback_list_add(callbacks, 2, bench_count_done, &done);
    for (auto _ : state)
        bench_commands(queue, executor, callbacks, per_flush);
    state.SetItemsProcessed(state.iterations() * per_flush);
    if (__atomic_load_n(&done, __ATOMIC_ACQUIRE) != (uint64_t)state.iterations() * (uint64_t)per_flush)
        state.SkipWithError("callbacks missing");
    cmar_callback_list_release(callbacks);
    cmar_queue_release(queue);
}

static void BM_cmar_gpu_round_trip(benchmark::State &state)
{
    bench_run(state, bench_gpu, 1);
}

static void BM_cmar_gpu_pipelined_64(benchmark::State &state)
{
    bench_run(state, bench_gpu, 64);
}

static void BM_cmar_cpu_round_trip(benchmark::State &state)
{
    bench_run(state, bench_cpu, 1);
}

static void BM_cmar_enqueue_only(benchmark::State &state)
{
    cmar_queue *queue = cmar_queue_create(bench_ctx, 0, nullptr);
    static cmar_job_payload payload;
    int64_t n = 0;
    for (auto _ : state) {
        if (cmar_enqueue_command(queue, bench_gpu, &payload, nullptr, nullptr, nullptr, nullptr) != 0)
            abort();
        if (++n % 256 == 0) {
            state.PauseTiming();
            cmar_queue_finish(queue);
            state.ResumeTiming();
        }
    }
    cmar_queue_finish(queue);
    state.SetItemsProcessed(state.iterations());
    cmar_queue_release(queue);
}

/* The simulated kernel alone, on a device of its own. */
static void BM_sim_kernel_atom(benchmark::State &state)
{
    const base_platform_ops *ops = zuno_sim_ops();
    int fd = ops->open("/dev/zuno0", 0);
    base_jd_atom atom = {};
    atom.atom_number = 1;
    atom.udata[1] = 1;
    base_kernel_job_submit submit = { (uint64_t)(uintptr_t)&atom, 1, sizeof(atom) };
    for (auto _ : state) {
        ops->ioctl(fd, BASE_IOCTL_JOB_SUBMIT, &submit);
        struct pollfd p = { fd, POLLIN, 0 };
        ops->poll(&p, 1, -1);
        base_jd_event ev;
        ops->read(fd, &ev, sizeof(ev));
    }
    state.SetItemsProcessed(state.iterations());
    ops->close(fd);
}

/* The peer: hand a word to a waiting thread and wait for its answer. */
namespace {
struct handoff {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    uint64_t request = 0, answer = 0;
    bool stop = false;
};
}

static void *bench_handoff_server(void *arg)
{
    handoff *h = static_cast<handoff *>(arg);
    pthread_mutex_lock(&h->mutex);
    for (;;) {
        while (h->request == h->answer && !h->stop)
            pthread_cond_wait(&h->cond, &h->mutex);
        if (h->stop)
            break;
        h->answer = h->request;
        pthread_cond_broadcast(&h->cond);
    }
    pthread_mutex_unlock(&h->mutex);
    return nullptr;
}

static void BM_peer_thread_handoff(benchmark::State &state)
{
    handoff h;
    pthread_t server;
    pthread_create(&server, nullptr, bench_handoff_server, &h);
    for (auto _ : state) {
        pthread_mutex_lock(&h.mutex);
        uint64_t want = ++h.request;
        pthread_cond_broadcast(&h.cond);
        while (h.answer != want)
            pthread_cond_wait(&h.cond, &h.mutex);
        pthread_mutex_unlock(&h.mutex);
    }
    pthread_mutex_lock(&h.mutex);
    h.stop = true;
    pthread_cond_broadcast(&h.cond);
    pthread_mutex_unlock(&h.mutex);
    pthread_join(server, nullptr);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_peer_thread_handoff)->UseRealTime();
BENCHMARK(BM_sim_kernel_atom)->UseRealTime();
BENCHMARK(BM_cmar_enqueue_only)->UseRealTime();
BENCHMARK(BM_cmar_cpu_round_trip)->UseRealTime();
BENCHMARK(BM_cmar_gpu_round_trip)->UseRealTime();
BENCHMARK(BM_cmar_gpu_round_trip)->Threads(8)->UseRealTime();
BENCHMARK(BM_cmar_gpu_pipelined_64)->UseRealTime();
BENCHMARK(BM_cmar_gpu_pipelined_64)->Threads(8)->UseRealTime();

int main(int argc, char **argv)
{
    base_platform_set_ops(zuno_sim_ops());
    bench_ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
    if (!bench_ctx || !base_context_create(&bench_ctx->base, 1))
        return 1;
    cmem_cctx_channels_init(bench_ctx);
    if (!cmem_cctx_init(bench_ctx) || !cmar_context_init(bench_ctx))
        return 1;
    bench_gpu = cmar_gl_executor_create(bench_ctx, cmar_gl_executor, nullptr);
    bench_cpu = cmar_executor_create(bench_ctx, nullptr, nullptr, bench_cpu_process, bench_cpu_completion, nullptr,
                                     nullptr, nullptr, nullptr);
    if (!bench_gpu || !bench_cpu)
        return 1;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    cmar_context_term(bench_ctx);
    cmem_cctx_term(bench_ctx);
    base_context_term(&bench_ctx->base);
    free(bench_ctx);
    return 0;
}
