/* The SPIR-V parser with a counting translator against SPIRV-Tools'
 * validator, in the same process and run, on generated modules of 10 to
 * 50 KB: functions with loops and phis, called from a compute entry point. */
#include <benchmark/benchmark.h>

#include <spirv-tools/libspirv.hpp>
#include <spirv/unified1/spirv.h>

#include <stdlib.h>

#include <vector>

#include "bench/bench_ratio.h"
#include "cmpbe/spirv/tests/spirv_mock_translator.h"

namespace {

struct module_builder {
    std::vector<uint32_t> w{ CMPBE_SPIRV_MAGIC, 0x10000, 0, 0, 0 };
    uint32_t next_id = 1;
    uint32_t id() { return next_id++; }
    void op(uint32_t opcode, std::vector<uint32_t> operands)
    {
        w.push_back(opcode | (uint32_t)(operands.size() + 1) << 16);
        w.insert(w.end(), operands.begin(), operands.end());
    }
};

/* About 50 words per function. */
std::vector<uint32_t> make_module(uint32_t functions)
{
    module_builder m;
    uint32_t main_fn = m.id(), v = m.id(), vfn = m.id(), i32 = m.id(), b = m.id(), ifn = m.id();
    uint32_t c0 = m.id(), c1 = m.id(), c10 = m.id();
    m.op(SpvOpCapability, { SpvCapabilityShader });
    m.op(SpvOpMemoryModel, { SpvAddressingModelLogical, SpvMemoryModelGLSL450 });
    m.op(SpvOpEntryPoint, { SpvExecutionModelGLCompute, main_fn, 0x6e69616d, 0 });
    m.op(SpvOpExecutionMode, { main_fn, SpvExecutionModeLocalSize, 1, 1, 1 });
    m.op(SpvOpTypeVoid, { v });
    m.op(SpvOpTypeFunction, { vfn, v });
    m.op(SpvOpTypeInt, { i32, 32, 1 });
    m.op(SpvOpTypeBool, { b });
    m.op(SpvOpTypeFunction, { ifn, i32, i32 });
    m.op(SpvOpConstant, { i32, c0, 0 });
    m.op(SpvOpConstant, { i32, c1, 1 });
    m.op(SpvOpConstant, { i32, c10, 10 });
    std::vector<uint32_t> fns;
    for (uint32_t k = 0; k < functions; ++k) {
        uint32_t f = m.id(), p = m.id(), e = m.id(), loop = m.id(), body = m.id(), exit = m.id();
        uint32_t i = m.id(), acc = m.id(), next = m.id(), acc2 = m.id(), c = m.id();
        m.op(SpvOpFunction, { i32, f, 0, ifn });
        m.op(SpvOpFunctionParameter, { i32, p });
        m.op(SpvOpLabel, { e });
        m.op(SpvOpBranch, { loop });
        m.op(SpvOpLabel, { loop });
        m.op(SpvOpPhi, { i32, i, c0, e, next, body });
        m.op(SpvOpPhi, { i32, acc, p, e, acc2, body });
        m.op(SpvOpLoopMerge, { exit, body, 0 });
        m.op(SpvOpBranch, { body });
        m.op(SpvOpLabel, { body });
        m.op(SpvOpIAdd, { i32, next, i, c1 });
        m.op(SpvOpIMul, { i32, acc2, acc, next });
        m.op(SpvOpSLessThan, { b, c, next, c10 });
        m.op(SpvOpBranchConditional, { c, loop, exit });
        m.op(SpvOpLabel, { exit });
        m.op(SpvOpReturnValue, { acc2 });
        m.op(SpvOpFunctionEnd, {});
        fns.push_back(f);
    }
    m.op(SpvOpFunction, { v, main_fn, 0, vfn });
    m.op(SpvOpLabel, { m.id() });
    for (uint32_t f : fns)
        m.op(SpvOpFunctionCall, { i32, m.id(), f, c1 });
    m.op(SpvOpReturn, {});
    m.op(SpvOpFunctionEnd, {});
    m.w[3] = m.next_id;
    return m.w;
}

void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }

void BM_spirv_parse(benchmark::State &state)
{
    const std::vector<uint32_t> words = make_module((uint32_t)state.range(0));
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
    const std::vector<uint32_t> words = make_module((uint32_t)state.range(0));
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
