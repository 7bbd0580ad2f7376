/* ZunoFeaturePresence and ZunoHWIssues beside LLVM's instcombine over
 * fresh copies of modules of 300 functions and about 20,000 instructions:
 * one full of what the feature visitors look for (global and workgroup
 * ids, tile reads feeding depth emits, stores to global memory, lane
 * groups, calls of a subroutine), one full of what the workarounds
 * rewrite (offset texture samples, 32-bit tile loads, and per function a
 * printf, a discard with a global store, and an attribute-texture load),
 * run for a processor with every issue. Read the ratios: the passes aim
 * at half of instcombine's time or less. */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/PassInfo.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Target/TargetOptions.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "bench/bench_backend_pass.h"
#include "bench/bench_ratio.h"
#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* `functions` entries of 11 instructions per step; entries call the one
 * subroutine, so the fold has work too. */
std::string bench_module_text(unsigned functions, unsigned steps)
{
    // With 300 functions and 6 steps, an entry holds 1 + 6 * 11 + 2 = 69 instructions, so the
    // module has 20,700 plus the 2 of the subroutine. The subroutine must be defined under the
    // same name the entries call at their end.
    std::string ir = "declare i32 @llvm.kestrin.get.global.id(i32)\n"
                     "declare i32 @llvm.kestrin.get.workgroup.id(i32)\n"
                     "declare <4 x float> @llvm.kestrin.ld.tile.v4f32(i32, i32, i32)\n"
                     "declare void @llvm.kestrin.z.emit(float)\n"
                     "declare i32 @llvm.kestrin.wmask(i32, i32)\n"
                     "define void @helper(i32 addrspace(1)* %p) {\n"
                     "  store i32 0, i32 addrspace(1)* %p\n  ret void\n}\n";
    for (unsigned f = 0; f < functions; ++f) {
        ir += "define void @__entry_f" + std::to_string(f) + "(i32 addrspace(1)* %p, i32 %c) {\n";
        // Seeds the chain: step k reads %a<k> and defines %a<k+1>, so step 0 needs %a0 from
        // outside the loop.
        ir += "  %a0 = add i32 %c, 1\n";
        for (unsigned k = 0; k < steps; ++k) {
            // Value names carry the step number because each name may be defined just once in a
            // function.
            const std::string n = std::to_string(k), next = std::to_string(k + 1);
            ir += "  %g" + n + " = call i32 @llvm.kestrin.get.global.id(i32 %a" + n + ")\n";
            ir += "  %w" + n + " = call i32 @llvm.kestrin.get.workgroup.id(i32 1)\n";
            ir += "  %m" + n + " = call i32 @llvm.kestrin.wmask(i32 %g" + n + ", i32 1)\n";
            ir += "  %s" + n + " = add i32 %g" + n + ", %w" + n + "\n";
            ir += "  %t" + n + " = mul i32 %s" + n + ", %m" + n + "\n";
            // The mask leaves 0 or 2, which the next step passes as the argument of its global id
            // call. That argument is therefore a computed value and not a constant, and each step
            // depends on the one before.
            ir += "  %a" + next + " = and i32 %t" + n + ", 2\n";
            ir += "  %l" + n + " = call <4 x float> @llvm.kestrin.ld.tile.v4f32(i32 32768, i32 0, i32 0)\n";
            // Element 0 of the tile read goes through an addition into the depth emit, so the
            // emitted depth depends on the tile by way of other instructions and not directly.
            ir += "  %z" + n + " = extractelement <4 x float> %l" + n + ", i32 0\n";
            ir += "  %y" + n + " = fadd float %z" + n + ", 1.0\n";
            ir += "  call void @llvm.kestrin.z.emit(float %y" + n + ")\n";
            // Every step stores to the same pointer, and the stored value is also the next step's
            // input.
            ir += "  store i32 %a" + next + ", i32 addrspace(1)* %p\n";
        }
        ir += "  call void @helper(i32 addrspace(1)* %p)\n  ret void\n}\n";
    }
    return ir;
}

/* `functions` functions of 10 instructions per step and 8 more. */
std::string hw_module_text(unsigned functions, unsigned steps)
{
    // The format string is a single zero byte, and each function passes its address to printf as a
    // constant expression, which adds no instruction.
    std::string ir = "@fmt = addrspace(2) constant [1 x i8] zeroinitializer\n"
                     "declare i32 @_Z6printfPU3AS2Kcz(i8 addrspace(2)*, ...)\n"
                     "declare void @llvm.kestrin.discard(i1)\n"
                     "declare i32 @llvm.kestrin.ld.tile.i32(i32, i32, i32)\n"
                     "declare <4 x float> @llvm.kestrin.ld.attr.tex.v4f32(<2 x i16>, <2 x i16>, i32, i32)\n"
                     "declare <4 x float> @llvm.kestrin.texture.v4f32(float, float, i32, i32, i32, ...)\n";
    for (unsigned f = 0; f < functions; ++f) {
        // The parameter %s0 is the start of the chain that the steps continue, as %a0 is in the
        // other module. At 6 steps a function holds 60 instructions in its steps and 7 around
        // them, so 300 functions make 20,100.
        ir += "define void @f" + std::to_string(f) +
              "(i32 addrspace(1)* %p, <2 x i16> %c, float %s0, i1 %k) {\n"
              "  %r = call i32 (i8 addrspace(2)*, ...) @_Z6printfPU3AS2Kcz(i8 addrspace(2)* getelementptr ([1 x "
              "i8], [1 x i8] addrspace(2)* @fmt, i32 0, i32 0))\n"
              "  call void @llvm.kestrin.discard(i1 %k)\n"
              "  %a = call <4 x float> @llvm.kestrin.ld.attr.tex.v4f32(<2 x i16> %c, <2 x i16> %c, i32 0, i32 0)\n"
              "  %ax = extractelement <4 x float> %a, i32 0\n";
        for (unsigned k = 0; k < steps; ++k) {
            const std::string n = std::to_string(k), next = std::to_string(k + 1);
            // The last operand is the step number, so the tile loads within a function differ from
            // each other.
            ir += "  %l" + n + " = call i32 @llvm.kestrin.ld.tile.i32(i32 0, i32 0, i32 " + n + ")\n";
            // The loaded 32 bits are reinterpreted as a float, without conversion, and become the
            // first coordinate of the texture sample.
            ir += "  %b" + n + " = bitcast i32 %l" + n + " to float\n";
            ir += "  %t" + n + " = call <4 x float> (float, float, i32, i32, i32, ...) @llvm.kestrin.texture.v4f32("
                  "float %b" + n + ", float %s" + n + ", i32 1105920, i32 0, i32 0, i32 2130968065)\n";
            ir += "  %x" + n + " = extractelement <4 x float> %t" + n + ", i32 0\n";
            ir += "  %y" + n + " = extractelement <4 x float> %t" + n + ", i32 1\n";
            ir += "  %m" + n + " = fmul float %x" + n + ", %y" + n + "\n";
            // %ax comes from the attribute-texture load at the top of the function, so that one
            // result is used in every step.
            ir += "  %n" + n + " = fadd float %m" + n + ", %ax\n";
            ir += "  %q" + n + " = fsub float %n" + n + ", 1.0\n";
            ir += "  %s" + next + " = fmul float %q" + n + ", 0.5\n";
            ir += "  %v" + n + " = fptosi float %s" + next + " to i32\n";
        }
        // Reads the value of the last step, %s6 for 6 steps, and stores it. This keeps the chain
        // of samples live, so that instcombine cannot drop it as dead code.
        ir += "  %last = fptosi float %s" + std::to_string(steps) +
              " to i32\n  store i32 %last, i32 addrspace(1)* %p\n  ret void\n}\n";
    }
    return ir;
}

/* A processor with every hardware issue the workarounds know. */
KestrinTargetMachine *every_issue_machine()
{
    // The lambda runs on the first call and its result is kept, a null one included, so a failed
    // creation is not tried again.
    static std::unique_ptr<KestrinTargetMachine> machine = [] {
        std::string error;
        return kestrinCreateTargetMachine(KestrinTriple("kestrin---qcf2"), "kq1", "", TargetOptions(), error);
    }();
    // The static pointer keeps ownership; callers must not delete the machine.
    return machine.get();
}

// Dereferences the machine unchecked, so every_issue_machine must be known to give one before this
// runs. BM_hw_issues checks that.
Pass *make_hw_issues()
{
    const PassInfo *info = zunoLookupPass("ZunoHWIssues");
    // This pass is built through the constructor in its record that takes a target machine,
    // because it has to know which processor it works for.
    return zunoFindPassRecord(*info)->TargetMachineCtor(*every_issue_machine());
}

Pass *make_feature_presence()
{
    // No target machine is involved here, so the default constructor from the pass registry is
    // enough.
    return zunoLookupPass("ZunoFeaturePresence")->createPass();
}

Pass *make_instcombine()
{
    return createInstructionCombiningPass();
}

void BM_feature_presence(benchmark::State &state)
{
    // The text and its sizes must match those in BM_instcombine, or the ratio would compare
    // different work.
    bench_backend_pass(state, bench_module_text(300, 6), "module", make_feature_presence);
}

void BM_instcombine(benchmark::State &state)
{
    bench_backend_pass(state, bench_module_text(300, 6), "module", make_instcombine);
}

void BM_hw_issues(benchmark::State &state)
{
    // The check must come before the pass is made, since make_hw_issues would otherwise
    // dereference null.
    if (!every_issue_machine()) {
        state.SkipWithError("no target machine");
        return;
    }
    bench_backend_pass(state, hw_module_text(300, 6), "workaround module", make_hw_issues);
}

void BM_instcombine_hw(benchmark::State &state)
{
    // The same module as for the workarounds, but no target machine is needed to make instcombine,
    // so there is nothing to check first.
    bench_backend_pass(state, hw_module_text(300, 6), "workaround module", make_instcombine);
}

BENCHMARK(BM_feature_presence)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_instcombine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hw_issues)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_instcombine_hw)->Unit(benchmark::kMicrosecond);

std::string bench_baseline(const std::string &name)
{
    // The counts are the lengths of the literals, so this is a prefix match that still holds if
    // the library appends a suffix to the name. When a benchmark is renamed, its count must change
    // with it.
    if (name.compare(0, 19, "BM_feature_presence") == 0)
        return "BM_instcombine";
    if (name.compare(0, 12, "BM_hw_issues") == 0)
        return "BM_instcombine_hw";
    // The instcombine rows end here with an empty name, as they are the baselines.
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before the run because the benchmarks look up passes by name and create a target
    // machine.
    kestrinInitializeBackend();
    return bench_ratio_run(argc, argv, bench_baseline, "instcombine", 24, 5);
}
