/* Dictionary lookups: the pointer-keyed dictionary is among the most called
 * functions of the driver (object maps everywhere). Measured beside
 * std::unordered_map in the same run so the results read as ratios. */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "cutils/dict/zuno_cutils_dict.h"

static void *bench_alloc(void *, size_t size) { return malloc(size); }
static void bench_free(void *ptr) { free(ptr); }

/* Keys shaped like heap objects: 64-byte apart, in shuffled order. */
static std::vector<uintptr_t> object_keys(size_t n)
{
    std::vector<uintptr_t> keys(n);
    for (size_t i = 0; i < n; ++i)
        keys[i] = 0x7f0000100000u + i * 64;
    srand(7);
    for (size_t i = n; i > 1; --i)
        std::swap(keys[i - 1], keys[(size_t)rand() % i]);
    return keys;
}

static void BM_ptrdict_lookup(benchmark::State &state)
{
    std::vector<uintptr_t> keys = object_keys((size_t)state.range(0));
    cutils_ptrdict dict;
    cutils_ptrdict_init(&dict, nullptr, bench_alloc, bench_free);
    for (uintptr_t k : keys)
        cutils_ptrdict_insert(&dict, k, reinterpret_cast<void *>(k));
    size_t i = 0;
    for (auto _ : state) {
        void *value;
        cutils_ptrdict_lookup(&dict, keys[i], &value);
        benchmark::DoNotOptimize(value);
        if (++i == keys.size())
            i = 0;
    }
    cutils_ptrdict_term(&dict);
}
BENCHMARK(BM_ptrdict_lookup)->Arg(1)->Arg(64)->Arg(4096);

static void BM_unordered_map_lookup(benchmark::State &state)
{
    std::vector<uintptr_t> keys = object_keys((size_t)state.range(0));
    std::unordered_map<uintptr_t, void *> map;
    for (uintptr_t k : keys)
        map[k] = reinterpret_cast<void *>(k);
    size_t i = 0;
    for (auto _ : state) {
        void *value = map.find(keys[i])->second;
        benchmark::DoNotOptimize(value);
        if (++i == keys.size())
            i = 0;
    }
}
BENCHMARK(BM_unordered_map_lookup)->Arg(1)->Arg(64)->Arg(4096);

static std::vector<std::string> name_keys(size_t n)
{
    std::vector<std::string> names(n);
    for (size_t i = 0; i < n; ++i) {
        char buf[48];
        snprintf(buf, sizeof(buf), "u_uniform_block_member_%zu", i);
        names[i] = buf;
    }
    return names;
}

static void BM_dict_lookup(benchmark::State &state)
{
    std::vector<std::string> names = name_keys((size_t)state.range(0));
    cutils_dict dict;
    cutils_dict_init(&dict, nullptr, bench_alloc, bench_free);
    for (const std::string &n : names)
        cutils_dict_insert(&dict, n.c_str(), nullptr, 1);
    size_t i = 0;
    for (auto _ : state) {
        void *value;
        benchmark::DoNotOptimize(cutils_dict_lookup(&dict, names[i].c_str(), &value));
        if (++i == names.size())
            i = 0;
    }
    cutils_dict_term(&dict);
}
BENCHMARK(BM_dict_lookup)->Arg(16)->Arg(1024);

static void BM_unordered_map_string_lookup(benchmark::State &state)
{
    std::vector<std::string> names = name_keys((size_t)state.range(0));
    std::unordered_map<std::string, void *> map;
    for (const std::string &n : names)
        map[n] = nullptr;
    size_t i = 0;
    for (auto _ : state) {
        /* A prebuilt key: building a std::string per lookup would time the
         * string's construction, not the table. */
        benchmark::DoNotOptimize(map.find(names[i]));
        if (++i == names.size())
            i = 0;
    }
}
BENCHMARK(BM_unordered_map_string_lookup)->Arg(16)->Arg(1024);

BENCHMARK_MAIN();
