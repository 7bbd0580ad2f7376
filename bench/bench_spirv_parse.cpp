/* The SPIR-V parser with a counting translator against SPIRV-Tools'
 * validator, in the same process and run, on generated modules of 10 to
 * 50 KB: functions with loops and phis, called from a compute entry point. */
#include <benchmark/benchmark.h>

#include <spirv-tools/libspirv.hpp>

#include <stdlib.h>

#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_spirv_modules.h"
#include "cmpbe/spirv/tests/spirv_mock_translator.h"

namespace {

void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }

void BM_spirv_parse(benchmark::State &state)
{
    const std::vector<uint32_t> words = bench_spirv::make_module((uint32_t)state.range(0));
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, bench_alloc, free);
    for (auto _ : state) {
        cmpbep_pool pool;
        cmpbep_pool_init(&pool, 0, &allocator);
        spirv_mock_translator t;
        t.recording = false;
        spirv_parser_init(&t, &pool, "main", nullptr, 4, 0);
        if (!cmpbep_spirv_parse(&t, words.data(), (uint32_t)words.size()))
            state.SkipWithError("module refused");
        cmpbep_pool_free_all(&pool);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)words.size() * 4);
}

void BM_spirv_tools_validate(benchmark::State &state)
{
    const std::vector<uint32_t> words = bench_spirv::make_module((uint32_t)state.range(0));
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_0);
    for (auto _ : state)
        if (!tools.Validate(words))
            state.SkipWithError("module refused by the validator");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)words.size() * 4);
}

/* 50 words a function: 50 to 250 functions make 10 to 50 KB. */
BENCHMARK(BM_spirv_parse)->Arg(50)->Arg(250);
BENCHMARK(BM_spirv_tools_validate)->Arg(50)->Arg(250);

std::string baseline_of(const std::string &name)
{
    const std::string ours = "BM_spirv_parse";
    if (name.compare(0, ours.size(), ours) != 0)
        return "";
    return "BM_spirv_tools_validate" + name.substr(ours.size());
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "of SPIRV-Tools' validator", 36, 8);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
