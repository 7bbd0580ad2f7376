/* The SPIR-V translator (parse and translate into IR) against SPIRV-Tools'
 * optimizer with no passes (parse, validate, build its in-memory IR and
 * write it back), in the same process and run, on generated compute
 * modules of 10 to 50 KB: functions with loops and phis. */
#include <benchmark/benchmark.h>

#include <spirv-tools/optimizer.hpp>

#include <stdlib.h>

#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_spirv_modules.h"
#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/spirv/zuno_cmpbe_spirv_translator.h"
#include "cmpbe/zuno_cmpbe_shader.h"

namespace {

void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }

void BM_spirv_translate(benchmark::State &state)
{
    const std::vector<uint32_t> words = bench_spirv::make_module((uint32_t)state.range(0));
    for (auto _ : state) {
        cmpbep_shader_request request = {};
        request.alloc = bench_alloc;
        request.free = free;
        request.stage_kind = CMPBEP_STAGE_COMPUTE;
        cmpbep_shader *shader = cmpbep_spirv_new_shader(&request);
        if (!shader || cmpbep_spirv_translate(shader, words.data(), (uint32_t)words.size(), "main", nullptr) != 0)
            state.SkipWithError("module refused");
        if (shader)
            cmpbep_shader_destroy(shader);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)words.size() * 4);
}

void BM_spirv_tools_optimizer(benchmark::State &state)
{
    const std::vector<uint32_t> words = bench_spirv::make_module((uint32_t)state.range(0));
    spvtools::Optimizer optimizer(SPV_ENV_VULKAN_1_0);
    std::vector<uint32_t> out;
    for (auto _ : state) {
        out.clear();
        if (!optimizer.Run(words.data(), words.size(), &out))
            state.SkipWithError("module refused by the optimizer");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)words.size() * 4);
}

/* 50 words a function: 50 to 250 functions make 10 to 50 KB. */
BENCHMARK(BM_spirv_translate)->Arg(50)->Arg(250);
BENCHMARK(BM_spirv_tools_optimizer)->Arg(50)->Arg(250);

std::string baseline_of(const std::string &name)
{
    const std::string ours = "BM_spirv_translate";
    if (name.compare(0, ours.size(), ours) != 0)
        return "";
    return "BM_spirv_tools_optimizer" + name.substr(ours.size());
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "of SPIRV-Tools' optimizer without passes", 36, 8);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
