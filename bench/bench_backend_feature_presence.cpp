/* ZunoFeaturePresence beside LLVM's instcombine over fresh copies of one
 * module of 300 functions and about 20,000 instructions, full of what the
 * visitors look for (global and workgroup ids, tile reads feeding depth
 * emits, stores to global memory, lane groups, calls of a subroutine).
 * Read the ratio: the pass aims at half of instcombine's time or less. */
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

/* `functions` entries of 11 instructions per step; entries call the one
 * subroutine, so the fold has work too. */
std::string bench_module_text(unsigned functions, unsigned steps)
{
    std::string ir = "declare i32 @llvm.kestrin.get.global.id(i32)\n"
                     "declare i32 @llvm.kestrin.get.workgroup.id(i32)\n"
                     "declare <4 x float> @llvm.kestrin.ld.tile.v4f32(i32, i32, i32)\n"
                     "declare void @llvm.kestrin.z.emit(float)\n"
                     "declare i32 @llvm.kestrin.wmask(i32, i32)\n"
                     "define void @helper(i32 addrspace(1)* %p) {\n"
                     "  store i32 0, i32 addrspace(1)* %p\n  ret void\n}\n";
    for (unsigned f = 0; f < functions; ++f) {
        ir += "define void @__entry_f" + std::to_string(f) + "(i32 addrspace(1)* %p, i32 %c) {\n";
        ir += "  %a0 = add i32 %c, 1\n";
        for (unsigned k = 0; k < steps; ++k) {
            const std::string n = std::to_string(k), next = std::to_string(k + 1);
            ir += "  %g" + n + " = call i32 @llvm.kestrin.get.global.id(i32 %a" + n + ")\n";
            ir += "  %w" + n + " = call i32 @llvm.kestrin.get.workgroup.id(i32 1)\n";
            ir += "  %m" + n + " = call i32 @llvm.kestrin.wmask(i32 %g" + n + ", i32 1)\n";
            ir += "  %s" + n + " = add i32 %g" + n + ", %w" + n + "\n";
            ir += "  %t" + n + " = mul i32 %s" + n + ", %m" + n + "\n";
            ir += "  %a" + next + " = and i32 %t" + n + ", 2\n";
            ir += "  %l" + n + " = call <4 x float> @llvm.kestrin.ld.tile.v4f32(i32 32768, i32 0, i32 0)\n";
            ir += "  %z" + n + " = extractelement <4 x float> %l" + n + ", i32 0\n";
            ir += "  %y" + n + " = fadd float %z" + n + ", 1.0\n";
            ir += "  call void @llvm.kestrin.z.emit(float %y" + n + ")\n";
            ir += "  store i32 %a" + next + ", i32 addrspace(1)* %p\n";
        }
        ir += "  call void @helper(i32 addrspace(1)* %p)\n  ret void\n}\n";
    }
    return ir;
}

Pass *make_feature_presence()
{
    return zunoLookupPass("ZunoFeaturePresence")->createPass();
}

Pass *make_instcombine()
{
    return createInstructionCombiningPass();
}

void BM_feature_presence(benchmark::State &state)
{
    bench_backend_pass(state, bench_module_text(300, 6), "module", make_feature_presence);
}

void BM_instcombine(benchmark::State &state)
{
    bench_backend_pass(state, bench_module_text(300, 6), "module", make_instcombine);
}

BENCHMARK(BM_feature_presence)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_instcombine)->Unit(benchmark::kMicrosecond);

std::string bench_baseline(const std::string &name)
{
    return name.compare(0, 19, "BM_feature_presence") == 0 ? "BM_instcombine" : "";
}

} // namespace

int main(int argc, char **argv)
{
    kestrinInitializeBackend();
    return bench_ratio_run(argc, argv, bench_baseline, "instcombine", 24, 5);
}
