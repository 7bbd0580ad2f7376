/* Dictionary lookups: the pointer-keyed dictionary is among the most called
 * functions of the driver (object maps everywhere), the string-keyed one sits
 * under the compiler front ends' symbol tables and every name table.
 * Measured beside std::unordered_map in the same run; the report ends with
 * each lookup's time as a multiple of the map's. */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_ratio.h"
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

/* Keys of the same shape that the dictionary does not hold. */
static std::vector<std::string> missing_keys(const std::vector<std::string> &names)
{
    std::vector<std::string> missing(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        missing[i] = names[i] + "x";
    return missing;
}

/* Each lookup cycles through the keys, present ones or (miss) absent ones
 * of the same shape, so that the table's layout is what is timed. */
static void dict_lookup(benchmark::State &state, bool miss)
{
    std::vector<std::string> names = name_keys((size_t)state.range(0));
    std::vector<std::string> probes = miss ? missing_keys(names) : names;
    cutils_dict dict;
    cutils_dict_init(&dict, nullptr, bench_alloc, bench_free);
    for (const std::string &n : names)
        cutils_dict_insert(&dict, n.c_str(), nullptr, 1);
    size_t i = 0;
    for (auto _ : state) {
        void *value;
        benchmark::DoNotOptimize(cutils_dict_lookup(&dict, probes[i].c_str(), &value));
        if (++i == probes.size())
            i = 0;
    }
    cutils_dict_term(&dict);
}

static void unordered_map_string_lookup(benchmark::State &state, bool miss)
{
    std::vector<std::string> names = name_keys((size_t)state.range(0));
    std::vector<std::string> probes = miss ? missing_keys(names) : names;
    std::unordered_map<std::string, void *> map;
    for (const std::string &n : names)
        map[n] = nullptr;
    size_t i = 0;
    for (auto _ : state) {
        /* A prebuilt key: building a std::string per lookup would time the
         * string's construction, not the table. */
        benchmark::DoNotOptimize(map.find(probes[i]));
        if (++i == probes.size())
            i = 0;
    }
}

static void BM_dict_lookup(benchmark::State &state) { dict_lookup(state, false); }
static void BM_dict_lookup_miss(benchmark::State &state) { dict_lookup(state, true); }
static void BM_unordered_map_string_lookup(benchmark::State &state) { unordered_map_string_lookup(state, false); }
static void BM_unordered_map_string_lookup_miss(benchmark::State &state) { unordered_map_string_lookup(state, true); }
BENCHMARK(BM_dict_lookup)->Arg(16)->Arg(1024);
BENCHMARK(BM_unordered_map_string_lookup)->Arg(16)->Arg(1024);
BENCHMARK(BM_dict_lookup_miss)->Arg(16)->Arg(1024);
BENCHMARK(BM_unordered_map_string_lookup_miss)->Arg(16)->Arg(1024);

/* The string hash alone (FNV-1a from the last byte, one multiply per byte
 * in a chain) beside the map's own hash of the same names: what a lookup
 * spends before it touches the table. */
static void BM_dict_hash(benchmark::State &state)
{
    std::vector<std::string> names = name_keys((size_t)state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cutils_dict_hash(names[i].c_str(), names[i].size()));
        if (++i == names.size())
            i = 0;
    }
}

static void BM_std_string_hash(benchmark::State &state)
{
    std::vector<std::string> names = name_keys((size_t)state.range(0));
    std::hash<std::string> hash;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hash(names[i]));
        if (++i == names.size())
            i = 0;
    }
}
BENCHMARK(BM_dict_hash)->Arg(1024);
BENCHMARK(BM_std_string_hash)->Arg(1024);

/* Each dictionary row against the std::unordered_map row of the same key
 * type, kind and size; the hash against the map's hash. */
static std::string bench_map_baseline(const std::string &name)
{
    static const struct {
        const char *row, *baseline;
    } pairs[] = {
        { "BM_ptrdict_lookup/", "BM_unordered_map_lookup/" },
        { "BM_dict_lookup/", "BM_unordered_map_string_lookup/" },
        { "BM_dict_lookup_miss/", "BM_unordered_map_string_lookup_miss/" },
        { "BM_dict_hash/", "BM_std_string_hash/" },
    };
    for (const auto &p : pairs) {
        size_t n = strlen(p.row);
        if (name.compare(0, n, p.row) == 0)
            return p.baseline + name.substr(n);
    }
    return std::string();
}

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, bench_map_baseline, "std::unordered_map", 32, 5);
}
