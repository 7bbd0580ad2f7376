/* The GPU's local IR rewrites beside LLVM's own: ZunoOptimizeNode and
 * zuno-fuse-fma against instcombine, each over a fresh copy of one
 * 10,000-instruction function full of what they rewrite (relaxed
 * multiply-adds, multiplies by two, min/max pairs, compare pairs, splatted
 * selects, undone conversions). Read the ratios: the GPU passes aim at half
 * of instcombine's time or less. */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/PassInfo.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "bench/bench_backend_pass.h"
#include "bench/bench_ratio.h"
#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* One block of 10 instructions per step, each step feeding the next. */
std::string bench_function(unsigned steps)
{
    std::string ir = "define float @f(float %a, float %b, i32 %i, half %h) {\n"
                     "  %p0 = fadd float %a, %b\n  %q0 = add i32 %i, 1\n";
    for (unsigned k = 0; k < steps; ++k) {
        const std::string n = std::to_string(k), next = std::to_string(k + 1);
        ir += "  %m" + n + " = fmul afn float %p" + n + ", %b\n";
        ir += "  %s" + n + " = fadd afn float %m" + n + ", %a\n";
        ir += "  %t" + n + " = fmul float %s" + n + ", 2.0\n";
        ir += "  %x" + n + " = call i32 @llvm.kestrin.maxs.i32(i32 %i, i32 %q" + n + ")\n";
        ir += "  %n" + n + " = call i32 @llvm.kestrin.mins.i32(i32 %q" + n + ", i32 %i)\n";
        ir += "  %q" + next + " = add i32 %x" + n + ", %n" + n + "\n";
        ir += "  %c" + n + " = fcmp oge float %t" + n + ", %a\n";
        ir += "  %d" + n + " = fcmp ole float %b, %t" + n + "\n";
        ir += "  %e" + n + " = and i1 %c" + n + ", %d" + n + "\n";
        ir += "  %p" + next + " = select i1 %e" + n + ", float %t" + n + ", float %s" + n + "\n";
    }
    ir += "  %r = sitofp i32 %q" + std::to_string(steps) + " to float\n"
          "  %w = fadd float %r, %p" + std::to_string(steps) + "\n  ret float %w\n}\n"
          "declare i32 @llvm.kestrin.maxs.i32(i32, i32)\n"
          "declare i32 @llvm.kestrin.mins.i32(i32, i32)\n";
    return ir;
}

Pass *make_optimize_node()
{
    return zunoLookupPass("ZunoOptimizeNode")->createPass();
}

Pass *make_fuse_fma()
{
    return createZunoFuseFMAPass();
}

Pass *make_instcombine()
{
    return createInstructionCombiningPass();
}

void BM_optimize_node(benchmark::State &state)
{
    bench_backend_pass(state, bench_function(1000), "function", make_optimize_node);
}

void BM_fuse_fma(benchmark::State &state)
{
    bench_backend_pass(state, bench_function(1000), "function", make_fuse_fma);
}

void BM_instcombine(benchmark::State &state)
{
    bench_backend_pass(state, bench_function(1000), "function", make_instcombine);
}

BENCHMARK(BM_optimize_node)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fuse_fma)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_instcombine)->Unit(benchmark::kMicrosecond);

std::string bench_baseline(const std::string &name)
{
    if (name.compare(0, 16, "BM_optimize_node") == 0 || name.compare(0, 11, "BM_fuse_fma") == 0)
        return "BM_instcombine";
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    kestrinInitializeBackend();
    return bench_ratio_run(argc, argv, bench_baseline, "instcombine", 24, 5);
}
