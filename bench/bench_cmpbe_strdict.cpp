/* The compiler's string dictionary (symbol scopes, IR metadata, the IR text
 * reader's name tables) filled with generated names v0 ... v<n-1>, the
 * shape of long generated shaders, beside std::unordered_map over the same
 * keys in the same run. Per-name times that stay flat as n grows show the
 * table stays linear; read the rows as ratios within one run. */
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmpbe/zuno_cmpbe_support.h"

static void *bench_alloc(uint32_t size)
{
    return malloc(size);
}

static std::vector<std::string> bench_names(size_t n)
{
    std::vector<std::string> names(n);
    for (size_t i = 0; i < n; ++i)
        names[i] = "v" + std::to_string(i);
    return names;
}

static void BM_strdict_fill_and_find(benchmark::State &state)
{
    const std::vector<std::string> names = bench_names((size_t)state.range(0));
    cmpbep_allocator allocator;
    cmpbep_pool pool;
    cmpbep_allocator_init(&allocator, bench_alloc, free);
    if (!cmpbep_pool_init(&pool, 0, &allocator)) {
        state.SkipWithError("arena init failed");
        return;
    }
    for (auto _ : state) {
        cmpbep_strdict *dict = cmpbep_strdict_new(&pool);
        for (const std::string &name : names)
            cmpbep_strdict_insert(dict, name.data(), (int32_t)name.size(), (void *)&name);
        for (const std::string &name : names)
            benchmark::DoNotOptimize(cmpbep_strdict_lookup(dict, name.data(), (int32_t)name.size()));
        cmpbep_pool_reset(&pool);
    }
    cmpbep_pool_free_all(&pool);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

static void BM_unordered_map_fill_and_find(benchmark::State &state)
{
    const std::vector<std::string> names = bench_names((size_t)state.range(0));
    for (auto _ : state) {
        std::unordered_map<std::string_view, const void *> map;
        for (const std::string &name : names)
            map[name] = &name;
        for (const std::string &name : names)
            benchmark::DoNotOptimize(map.find(name));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_strdict_fill_and_find)->Arg(1000)->Arg(10000)->Arg(40000);
BENCHMARK(BM_unordered_map_fill_and_find)->Arg(1000)->Arg(10000)->Arg(40000);

BENCHMARK_MAIN();
