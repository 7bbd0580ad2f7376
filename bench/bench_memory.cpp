/* The driver's malloc beside glibc's and mimalloc's: small allocate/free
 * pairs and bursts of the CPU heap and of an object pool, single-threaded,
 * from 16 threads sharing one heap (as the threads of one common context
 * share its default heap) and from 16 threads with a heap each. mimalloc is
 * loaded privately, so the process malloc stays glibc's; its rows are
 * skipped when the library is missing. The dl rows run the same heap and
 * pools inside the loaded test copy of the library (its initial-exec
 * thread-local caches, called through the shared object, as applications
 * reach them); they are skipped when that copy was not built. The program
 * ends with each row's time as a multiple of the glibc row of the same
 * shape. */
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "bench/bench_ratio.h"
#include "common_context/tests/dltest_cmem_calls.h"
#include "common_context/zuno_cctx.h"
#include "memory/src/zuno_cmem_priv.h"
#include "memory/zuno_cmem.h"

static cctx_context *bench_ctx;
static cmem_heap *bench_heap;
enum { OWN_HEAPS = 16 };
static cmem_heap bench_own_heaps[OWN_HEAPS]; /* neighbours in memory, one per thread */
static void *(*mi_malloc_fn)(size_t);
static void (*mi_free_fn)(void *);
static cmem_pool bench_pools[4]; /* 16, 64, 256, 1024 bytes */

static cmem_pool *bench_pool_of(int64_t size)
{
    switch (size) {
    case 16: return &bench_pools[0];
    case 64: return &bench_pools[1];
    case 256: return &bench_pools[2];
    default: return &bench_pools[3];
    }
}

/* One allocate/free pair per iteration. */
static void BM_glibc_pair(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        void *p = malloc(n);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

static void BM_cmem_heap_pair(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        void *p = cmem_heap_alloc(bench_heap, n);
        benchmark::DoNotOptimize(p);
        cmem_heap_free(p);
    }
}

static void BM_mimalloc_pair(benchmark::State &state)
{
    if (!mi_malloc_fn) {
        state.SkipWithError("libmimalloc.so.2 not found");
        return;
    }
    size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        void *p = mi_malloc_fn(n);
        benchmark::DoNotOptimize(p);
        mi_free_fn(p);
    }
}

static void BM_cmem_own_heap_pair(benchmark::State &state)
{
    cmem_heap *heap = &bench_own_heaps[state.thread_index() % OWN_HEAPS];
    size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        void *p = cmem_heap_alloc(heap, n);
        benchmark::DoNotOptimize(p);
        cmem_heap_free(p);
    }
}

static void BM_cmem_pool_pair(benchmark::State &state)
{
    cmem_pool *pool = bench_pool_of(state.range(0));
    for (auto _ : state) {
        void *p = cmem_pool_alloc(pool);
        benchmark::DoNotOptimize(p);
        cmem_pool_free(p);
    }
}

/* The floor of every locked allocator: one lock/unlock of an object mutex
 * (made as the allocators make theirs) for the allocation and one for the
 * free. */
static pthread_mutex_t bench_floor_mutex;

static void BM_mutex_floor(benchmark::State &state)
{
    pthread_mutex_t &mutex = bench_floor_mutex;
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&mutex);
        pthread_mutex_lock(&mutex);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&mutex);
    }
}

/* 64 allocations, then their frees in allocation order: a burst as a frame
 * or a command batch makes them. Counted per pair. */
enum { BURST = 64 };

static void BM_glibc_burst(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    void *p[BURST];
    for (auto _ : state) {
        for (int i = 0; i < BURST; ++i)
            p[i] = malloc(n);
        benchmark::DoNotOptimize(p);
        for (int i = 0; i < BURST; ++i)
            free(p[i]);
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

static void BM_cmem_heap_burst(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    void *p[BURST];
    for (auto _ : state) {
        for (int i = 0; i < BURST; ++i)
            p[i] = cmem_heap_alloc(bench_heap, n);
        benchmark::DoNotOptimize(p);
        for (int i = 0; i < BURST; ++i)
            cmem_heap_free(p[i]);
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

static void BM_mimalloc_burst(benchmark::State &state)
{
    if (!mi_malloc_fn) {
        state.SkipWithError("libmimalloc.so.2 not found");
        return;
    }
    size_t n = (size_t)state.range(0);
    void *p[BURST];
    for (auto _ : state) {
        for (int i = 0; i < BURST; ++i)
            p[i] = mi_malloc_fn(n);
        benchmark::DoNotOptimize(p);
        for (int i = 0; i < BURST; ++i)
            mi_free_fn(p[i]);
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

static void BM_cmem_own_heap_burst(benchmark::State &state)
{
    cmem_heap *heap = &bench_own_heaps[state.thread_index() % OWN_HEAPS];
    size_t n = (size_t)state.range(0);
    void *p[BURST];
    for (auto _ : state) {
        for (int i = 0; i < BURST; ++i)
            p[i] = cmem_heap_alloc(heap, n);
        benchmark::DoNotOptimize(p);
        for (int i = 0; i < BURST; ++i)
            cmem_heap_free(p[i]);
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

/* The pool rows' burst. With `after_pass`, every burst follows a purge
 * pass, which has the thread caches give objects back (in a driver passes
 * are at least 100 ms apart): that row shows what a pass costs the frame
 * that meets it. */
template <bool after_pass> static void bench_pool_bursts(benchmark::State &state)
{
    cmem_pool *pool = bench_pool_of(state.range(0));
    void *p[BURST];
    for (auto _ : state) {
        if (after_pass)
            cmemp_heap_cache_purge_pass();
        for (int i = 0; i < BURST; ++i)
            p[i] = cmem_pool_alloc(pool);
        benchmark::DoNotOptimize(p);
        for (int i = 0; i < BURST; ++i)
            cmem_pool_free(p[i]);
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

static void BM_cmem_pool_burst(benchmark::State &state)
{
    bench_pool_bursts<false>(state);
}

static void BM_cmem_pool_purged_burst(benchmark::State &state)
{
    bench_pool_bursts<true>(state);
}

/* The heap and pools of the loaded library. */
static zuno_dltest_cmem_calls bench_dl;
static cmem_pool *bench_dl_pools[4]; /* 16, 64, 256, 1024 bytes */

static cmem_pool *bench_dl_pool_of(int64_t size)
{
    switch (size) {
    case 16: return bench_dl_pools[0];
    case 64: return bench_dl_pools[1];
    case 256: return bench_dl_pools[2];
    default: return bench_dl_pools[3];
    }
}

static bool bench_dl_missing(benchmark::State &state)
{
    if (!bench_dl.heap)
        state.SkipWithError("the test copy of the library was not loaded");
    return !bench_dl.heap;
}

static void BM_dl_heap_pair(benchmark::State &state)
{
    if (bench_dl_missing(state))
        return;
    size_t n = (size_t)state.range(0);
    for (auto _ : state) {
        void *p = bench_dl.heap_alloc(bench_dl.heap, n);
        benchmark::DoNotOptimize(p);
        bench_dl.heap_free(p);
    }
}

static void BM_dl_pool_pair(benchmark::State &state)
{
    if (bench_dl_missing(state))
        return;
    cmem_pool *pool = bench_dl_pool_of(state.range(0));
    for (auto _ : state) {
        void *p = bench_dl.pool_alloc(pool);
        benchmark::DoNotOptimize(p);
        bench_dl.pool_free(p);
    }
}

static void BM_dl_heap_burst(benchmark::State &state)
{
    if (bench_dl_missing(state))
        return;
    size_t n = (size_t)state.range(0);
    void *p[BURST];
    for (auto _ : state) {
        for (int i = 0; i < BURST; ++i)
            p[i] = bench_dl.heap_alloc(bench_dl.heap, n);
        benchmark::DoNotOptimize(p);
        for (int i = 0; i < BURST; ++i)
            bench_dl.heap_free(p[i]);
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

static void BM_dl_pool_burst(benchmark::State &state)
{
    if (bench_dl_missing(state))
        return;
    cmem_pool *pool = bench_dl_pool_of(state.range(0));
    void *p[BURST];
    for (auto _ : state) {
        for (int i = 0; i < BURST; ++i)
            p[i] = bench_dl.pool_alloc(pool);
        benchmark::DoNotOptimize(p);
        for (int i = 0; i < BURST; ++i)
            bench_dl.pool_free(p[i]);
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

/* Loads the test copy of the library with a context of its own, its pools
 * and a long-lived block on its heap; the dl rows stay skipped on failure. */
static void bench_dl_load()
{
#ifdef ZUNO_BENCH_DLTEST
    void *lib = dlopen(ZUNO_BENCH_DLTEST, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return;
    auto create = reinterpret_cast<void *(*)(uint32_t)>(dlsym(lib, "zuno_dltest_cctx_create"));
    auto calls = reinterpret_cast<zuno_dltest_cmem_calls_fn>(dlsym(lib, "zuno_dltest_cmem_calls"));
    void *ctx = create && calls ? create(0x3) : nullptr;
    zuno_dltest_cmem_calls got{};
    if (!ctx || !calls(ctx, &got))
        return;
    static const size_t sizes[4] = { 16, 64, 256, 1024 };
    for (int i = 0; i < 4; ++i)
        if (!(bench_dl_pools[i] = got.pool_new(ctx, sizes[i])) || !got.pool_alloc(bench_dl_pools[i]))
            return;
    if (!got.heap_alloc(got.heap, 32))
        return;
    bench_dl = got;
#endif
}

#define BENCH_SIZES ->Arg(16)->Arg(64)->Arg(256)->Arg(1024)
#define BENCH_THREADS ->Threads(1)->Threads(16)->UseRealTime()

BENCHMARK(BM_mutex_floor) BENCH_THREADS;
BENCHMARK(BM_glibc_pair) BENCH_SIZES BENCH_THREADS;
BENCHMARK(BM_mimalloc_pair) BENCH_SIZES BENCH_THREADS;
BENCHMARK(BM_cmem_heap_pair) BENCH_SIZES BENCH_THREADS;
BENCHMARK(BM_cmem_own_heap_pair) BENCH_SIZES->Threads(16)->UseRealTime();
BENCHMARK(BM_cmem_pool_pair) BENCH_SIZES BENCH_THREADS;
BENCHMARK(BM_glibc_burst) BENCH_SIZES BENCH_THREADS;
BENCHMARK(BM_mimalloc_burst) BENCH_SIZES BENCH_THREADS;
BENCHMARK(BM_cmem_heap_burst) BENCH_SIZES BENCH_THREADS;
BENCHMARK(BM_cmem_own_heap_burst) BENCH_SIZES->Threads(16)->UseRealTime();
BENCHMARK(BM_cmem_pool_burst) BENCH_SIZES BENCH_THREADS;
BENCHMARK(BM_cmem_pool_purged_burst)->Arg(64)->Arg(256) BENCH_THREADS;
BENCHMARK(BM_dl_heap_pair) BENCH_SIZES BENCH_THREADS;
BENCHMARK(BM_dl_pool_pair) BENCH_SIZES BENCH_THREADS;
BENCHMARK(BM_dl_heap_burst) BENCH_SIZES BENCH_THREADS;
BENCHMARK(BM_dl_pool_burst) BENCH_SIZES BENCH_THREADS;

/* Every row as a multiple of the glibc row of the same kind (pair or
 * burst), size and thread count; the mutex floor and glibc rows get none. */
static std::string bench_glibc_baseline(const std::string &name)
{
    const size_t slash = name.find('/');
    const char *kind = name.compare(0, slash, "BM_mutex_floor") == 0 ? nullptr
                       : name.find("_burst/") != std::string::npos ? "BM_glibc_burst"
                                                                   : "BM_glibc_pair";
    if (!kind || slash == std::string::npos || name.compare(0, slash, kind) == 0)
        return std::string();
    return kind + name.substr(slash);
}

int main(int argc, char **argv)
{
    /* A common context with only the memory module's step: its default heap
     * is the heap every module allocates from. */
    if (cmemp_mutex_init(&bench_floor_mutex) != 0)
        return 1;
    bench_ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
    if (!bench_ctx)
        return 1;
    cmem_cctx_channels_init(bench_ctx);
    if (!cmem_cctx_init(bench_ctx))
        return 1;
    bench_heap = cmem_cctx_default_heap(bench_ctx);
    for (cmem_heap &h : bench_own_heaps)
        if (cmem_heap_init(&h, bench_ctx, 12, CMEM_CHANNEL(1)) != 0)
            return 1;
    /* Local binding: mimalloc's own malloc symbols stay out of the process's
     * global scope. */
    if (void *mi = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
        mi_malloc_fn = reinterpret_cast<void *(*)(size_t)>(dlsym(mi, "mi_malloc"));
        mi_free_fn = reinterpret_cast<void (*)(void *)>(dlsym(mi, "mi_free"));
        if (!mi_malloc_fn || !mi_free_fn)
            mi_malloc_fn = nullptr;
    }
    static const size_t sizes[4] = { 16, 64, 256, 1024 };
    for (int i = 0; i < 4; ++i)
        if (cmem_pool_init(&bench_pools[i], bench_ctx, sizes[i], CMEM_CHANNEL(2)) != 0)
            return 1;
    /* A long-lived allocation, as a running driver always has some: without
     * it every lone pair would make and give back a whole segment. */
    void *resident = cmem_heap_alloc(bench_heap, 32);
    void *resident_own[OWN_HEAPS];
    for (int i = 0; i < OWN_HEAPS; ++i)
        resident_own[i] = cmem_heap_alloc(&bench_own_heaps[i], 32);
    void *resident_pool[4];
    for (int i = 0; i < 4; ++i)
        resident_pool[i] = cmem_pool_alloc(&bench_pools[i]);

    bench_dl_load();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench_ratio_reporter reporter(bench_glibc_baseline, "glibc", 48, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (int i = 0; i < OWN_HEAPS; ++i) {
        cmem_heap_free(resident_own[i]);
        cmem_heap_term(&bench_own_heaps[i]);
    }

    for (int i = 0; i < 4; ++i) {
        cmem_pool_free(resident_pool[i]);
        cmem_pool_term(&bench_pools[i]);
    }
    cmem_heap_free(resident);
    cmem_cctx_term(bench_ctx);
    free(bench_ctx);
    return 0;
}
