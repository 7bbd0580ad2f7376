/* The compile arena beside its two obvious peers: glibc malloc/free of the
 * same objects, and a bare bump pointer over one preallocated buffer (the
 * floor). Each iteration allocates a batch of small zeroed objects, as the
 * compilers do for nodes and list cells, then releases the batch at once
 * (arena reset, a free per object, a rewound pointer). Read the rows as
 * ratios within one run. */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include "cmpbe/zuno_cmpbe_support.h"

static const int bench_batch = 1024;

static void *bench_alloc(uint32_t size)
{
    return malloc(size);
}

static void BM_cmpbe_arena(benchmark::State &state)
{
    uint64_t size = (uint64_t)state.range(0);
    cmpbep_allocator allocator;
    cmpbep_pool pool;
    cmpbep_allocator_init(&allocator, bench_alloc, free);
    if (!cmpbep_pool_init(&pool, 0, &allocator)) {
        state.SkipWithError("arena init failed");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < bench_batch; ++i)
            benchmark::DoNotOptimize(cmpbep_pool_alloc(&pool, size));
        cmpbep_pool_reset(&pool);
    }
    cmpbep_pool_free_all(&pool);
    state.SetItemsProcessed(state.iterations() * bench_batch);
}

static void BM_glibc_malloc(benchmark::State &state)
{
    size_t size = (size_t)state.range(0);
    static void *objs[bench_batch];
    for (auto _ : state) {
        for (int i = 0; i < bench_batch; ++i) {
            objs[i] = malloc(size);
            memset(objs[i], 0, size);
            benchmark::DoNotOptimize(objs[i]);
        }
        for (int i = 0; i < bench_batch; ++i)
            free(objs[i]);
    }
    state.SetItemsProcessed(state.iterations() * bench_batch);
}

/* The least an allocator can do: round, bump, zero. */
static void BM_bump_pointer(benchmark::State &state)
{
    size_t size = (size_t)state.range(0);
    size_t aligned = (size + 7) & ~(size_t)7;
    uint8_t *buffer = static_cast<uint8_t *>(malloc(aligned * bench_batch));
    for (auto _ : state) {
        size_t used = 0;
        for (int i = 0; i < bench_batch; ++i) {
            uint8_t *p = buffer + used;
            used += aligned;
            memset(p, 0, size);
            benchmark::DoNotOptimize(p);
        }
        benchmark::ClobberMemory();
    }
    free(buffer);
    state.SetItemsProcessed(state.iterations() * bench_batch);
}

BENCHMARK(BM_cmpbe_arena)->Arg(8)->Arg(24)->Arg(48)->Arg(120);
BENCHMARK(BM_glibc_malloc)->Arg(8)->Arg(24)->Arg(48)->Arg(120);
BENCHMARK(BM_bump_pointer)->Arg(8)->Arg(24)->Arg(48)->Arg(120);

BENCHMARK_MAIN();
