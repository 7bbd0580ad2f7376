/* The builtin matchers: the front end asks them for every name its lookup
 * does not find. Timed as the lookup hook uses them (the general matcher,
 * then the size_t matcher) over every listed name and a set of ordinary
 * program identifiers, beside one std::unordered_map lookup of the same
 * names in the same run; the ratio row is matcher time / hash-map time. */
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/bench_ratio.h"
#include "opencl/compiler/src/zuno_clcc_builtins_priv.h"

/* What a kernel's own names look like: none of them is a builtin. */
static const char *const bench_program_names[] = {
    "i", "j", "k", "x", "y", "gid", "lid", "idx", "n", "sum", "acc", "tmp", "result", "input", "output",
    "data", "src", "dst", "width", "height", "stride", "offset", "count", "value", "scale", "bias",
    "weights", "image", "pixel", "color", "alpha", "beta", "gamma", "delta", "matrix_multiply",
    "reduce_partial_sums", "local_buffer", "global_size", "num_elements", "kernel_main", "sqr",
};

static std::vector<const char *> bench_names()
{
    std::vector<const char *> names;
    for (size_t i = 0; i < clccp_builtin_name_count(); ++i)
        names.push_back(clccp_builtin_name_at(i).name);
    for (const char *name : bench_program_names)
        names.push_back(name);
    return names;
}

static void BM_builtin_matchers(benchmark::State &state)
{
    const std::vector<const char *> names = bench_names();
    for (auto _ : state)
        for (const char *name : names) {
            benchmark::DoNotOptimize(clcc_match_builtin(name));
            benchmark::DoNotOptimize(clcc_match_builtin_size_t(name));
        }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)names.size());
}
BENCHMARK(BM_builtin_matchers);

static void BM_hash_map(benchmark::State &state)
{
    const std::vector<const char *> names = bench_names();
    std::unordered_map<std::string_view, clcc_builtin_declarer> map;
    for (size_t i = 0; i < clccp_builtin_name_count(); ++i) {
        const char *name = clccp_builtin_name_at(i).name;
        clcc_builtin_declarer d = clcc_match_builtin(name);
        map.emplace(name, d ? d : clcc_match_builtin_size_t(name));
    }
    for (auto _ : state)
        for (const char *name : names) {
            auto it = map.find(std::string_view(name, strlen(name)));
            benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
        }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)names.size());
}
BENCHMARK(BM_hash_map);

static std::string bench_baseline(const std::string &name)
{
    return name == "BM_builtin_matchers" ? "BM_hash_map" : std::string();
}

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(bench_baseline, "the hash map", 24, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
