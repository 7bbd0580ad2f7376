/* The table-built pipelines beside LLVM's own: building builder 2's
 * pipeline against LLVM's addPassesToEmitFile for x86-64 into a null
 * stream, and running builder 2's IR stage against LLVM's legacy pass
 * manager running the same passes over the same module. Read the ratios. */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <llvm/AsmParser/Parser.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/PassInfo.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Target/TargetOptions.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "bench/bench_kq1_machine.h"
#include "bench/bench_ratio.h"
#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/pipeline/zuno_backend_pipeline.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

extern "C" {
// C entry points of LLVM's X86 libraries, declared by hand so that main can register the target;
// lookupTarget finds x86-64 by name after that.
void LLVMInitializeX86TargetInfo();
void LLVMInitializeX86Target();
void LLVMInitializeX86TargetMC();
void LLVMInitializeX86AsmPrinter();
}

using namespace llvm;

namespace {

void BM_build_pipeline2(benchmark::State &state)
{
    // The machine is made once, before the loop, so its cost stays out of the timing.
    std::unique_ptr<KestrinTargetMachine> tm = bench_kq1_machine(state);
    if (!tm)
        return;
    for (auto _ : state) {
        // The null stream is declared before the buffer because buffer_ostream writes its contents
        // to the wrapped stream when it is destroyed. The builder comes last and so is destroyed
        // first, while both streams still stand.
        raw_null_ostream null;
        buffer_ostream out(null);
        ZunoPipelineBuilder builder;
        // The pipeline is built but not run, so what the row measures is making the builder,
        // filling it and tearing it down.
        benchmark::DoNotOptimize(builder.buildPipeline(2, *tm, nullptr, CGFT_ObjectFile, out));
    }
}

void BM_build_x86_emit_file(benchmark::State &state)
{
    std::string error;
    const Target *target = TargetRegistry::lookupTarget("x86_64-pc-linux-gnu", error);
    std::unique_ptr<TargetMachine> tm(
        target->createTargetMachine("x86_64-pc-linux-gnu", "", "", TargetOptions(), None));
    for (auto _ : state) {
        raw_null_ostream null;
        buffer_ostream out(null);
        // A new manager per iteration, since addPassesToEmitFile appends to the one it is given.
        // The stream pair matches the other row, which keeps its cost on both sides of the ratio.
        legacy::PassManager pm;
        benchmark::DoNotOptimize(tm->addPassesToEmitFile(pm, out, nullptr, CGFT_ObjectFile));
    }
}

/* Functions with a loop over memory through a stack slot, a call and a
 * branch: work for every IR pass of the stage. */
std::string make_ir(unsigned functions)
{
    std::string ir;
    for (unsigned f = 0; f < functions; ++f) {
        const std::string n = std::to_string(f);
        // Each function sums 3 * in[i] for i below n in the slot %s and stores the sum to out:
        // with n = 2 and in = {5, 7} it stores 15 + 21 = 36. When n is 0 or negative the first
        // compare fails and 0 is stored. Value names are local to a function, so the function's
        // name alone needs the number.
        ir += "define void @f" + n + "(i32* %out, i32* %in, i32 %n) {\n"
              "entry:\n  %s = alloca i32\n  store i32 0, i32* %s\n  br label %loop\n"
              "loop:\n  %i = phi i32 [ 0, %entry ], [ %i1, %body ]\n  %c = icmp slt i32 %i, %n\n"
              "  br i1 %c, label %body, label %exit\n"
              "body:\n  %p = getelementptr i32, i32* %in, i32 %i\n  %v = load i32, i32* %p\n"
              "  %a = load i32, i32* %s\n  %m = mul i32 %v, 3\n  %x = add i32 %a, %m\n  store i32 %x, i32* %s\n"
              "  %i1 = add i32 %i, 1\n  br label %loop\n"
              "exit:\n  %r = load i32, i32* %s\n  store i32 %r, i32* %out\n  ret void\n}\n";
    }
    return ir;
}

struct ir_input {
    // Declared before the module so that it is destroyed after it: a Module must not outlive its
    // LLVMContext.
    KestrinContext kctx;
    std::unique_ptr<Module> module;

    explicit ir_input(KestrinTargetMachine &tm)
    {
        SMDiagnostic error;
        module = parseAssemblyString(make_ir(40), error, kctx.getLLVMContext());
        // The text names no triple and no layout. Both are set before a pass runs, because type
        // sizes and alignments are read from the module's layout, which has to agree with the
        // machine's.
        module->setTargetTriple("kestrin---qcf2");
        module->setDataLayout(tm.createDataLayout());
    }
};

/* Builder 2's IR stage (the emitter is never made for it). */
bool build_ir_stage(ZunoPipelineBuilder &builder, KestrinTargetMachine &tm)
{
    // These streams end with the call while the caller's builder lives on. A stage that does have
    // an emitter would need streams that last as long as the builder.
    raw_null_ostream null;
    buffer_ostream out(null);
    ZunoBuildOptions options;
    options.Stage = ZunoPipelineStage::IR;
    return builder.buildPipeline(2, tm, nullptr, CGFT_ObjectFile, out, options);
}

void BM_ir_stage_zuno(benchmark::State &state)
{
    std::unique_ptr<KestrinTargetMachine> tm = bench_kq1_machine(state);
    if (!tm)
        return;
    ir_input input(*tm);
    // Built once outside the loop: this row times running the passes, not making them.
    ZunoPipelineBuilder builder;
    if (!build_ir_stage(builder, *tm)) {
        state.SkipWithError(builder.getError().c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // The passes rewrite the module, so a second run over the same one would find the work
        // already done. Each iteration gets its own clone, made with the timer stopped.
        std::unique_ptr<Module> copy = CloneModule(*input.module);
        state.ResumeTiming();
        benchmark::DoNotOptimize(builder.getPassManager().run(*copy));
    }
}

/* The same passes in the same order; LLVM's manager schedules the
 * analyses itself. */
void BM_ir_stage_legacy(benchmark::State &state)
{
    std::unique_ptr<KestrinTargetMachine> tm = bench_kq1_machine(state);
    if (!tm)
        return;
    ir_input input(*tm);
    ZunoPipelineBuilder layout;
    // This builder serves for its printed layout; its own passes are not run here.
    build_ir_stage(layout, *tm);
    legacy::PassManager pm;
    // Added ahead of the IR passes so that they find this target's cost model, library info and
    // pass configuration. TargetPassConfig in particular cannot be default-constructed by the
    // manager on demand.
    pm.add(createTargetTransformInfoWrapperPass(tm->getTargetIRAnalysis()));
    pm.add(new TargetLibraryInfoWrapperPass(tm->getTargetTriple()));
    pm.add(tm->createPassConfig(pm));
    for (const std::string &line : layout.getLayout()) {
        // What follows the first space is the pass argument. Release lines and group headings name
        // no pass to add, so they are skipped.
        StringRef argument = StringRef(line).split(' ').second;
        if (StringRef(line).startswith("release") || argument.contains(" group of "))
            continue;
        const PassInfo *info = zunoLookupPass(argument);
        const ZunoPassRecord *record = zunoFindPassRecord(*info);
        // A pass with a constructor taking the machine gets it; the others come from their
        // PassInfo. The manager owns what is added.
        pm.add(record && record->TargetMachineCtor ? record->TargetMachineCtor(*tm) : info->createPass());
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Module> copy = CloneModule(*input.module);
        state.ResumeTiming();
        benchmark::DoNotOptimize(pm.run(*copy));
    }
}

BENCHMARK(BM_build_pipeline2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_build_x86_emit_file)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ir_stage_zuno)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ir_stage_legacy)->Unit(benchmark::kMicrosecond);

std::string bench_baseline(const std::string &name)
{
    // 18 is the length of the name compared, and what follows is carried over:
    // "BM_build_pipeline2/x" is paired with "BM_build_x86_emit_file/x".
    if (name.compare(0, 18, "BM_build_pipeline2") == 0)
        return "BM_build_x86_emit_file" + name.substr(18);
    if (name.compare(0, 16, "BM_ir_stage_zuno") == 0)
        return "BM_ir_stage_legacy" + name.substr(16);
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    // Registration comes before the benchmarks run, since they look targets up. The asm printer is
    // needed too, because addPassesToEmitFile asks the target for one.
    kestrinInitializeBackend();
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86Target();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86AsmPrinter();
    return bench_ratio_run(argc, argv, bench_baseline, "llvm", 32, 5);
}
