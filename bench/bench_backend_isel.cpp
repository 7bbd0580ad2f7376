/* Instruction selection alone: the GPU's SelectionDAG selector (with its
 * lowering, combines, matcher and the custom inserter of finalize-isel)
 * against LLVM 14's x86-64 selector on the same IR in the same run
 * (bench_backend_ir_kernels.h). The IR passes each target runs before its
 * selector are not timed: the timer starts after the last of them (the
 * stack protector on x86-64, the GPU's alloca check), so the rows time the
 * IR verifier and selection through finalize-isel. Each iteration parses
 * the module afresh with the timer stopped. Read the ratio (target: at most
 * 2x); "instructions" is the selected code of one run. */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/StackProtector.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Pass.h>
#include <llvm/Target/TargetOptions.h>

#include "bench/bench_backend_ir_kernels.h"
#include "bench/bench_kq1_machine.h"
#include "bench/bench_ratio.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;
using namespace bench_ir_kernels;

namespace {

/* Whether the benchmark's timer runs; the two passes below switch it. */
struct timer_switch {
    benchmark::State &state;
    bool running = true;
    void resume()
    {
        if (!running)
            state.ResumeTiming();
        running = true;
    }
    void pause()
    {
        if (running)
            state.PauseTiming();
        running = false;
    }
};

/* Starts the timer where the IR passes end, once per function. */
struct start_selection final : FunctionPass {
    static inline char ID;
    timer_switch &timer;
    explicit start_selection(timer_switch &t) : FunctionPass(ID), timer(t) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override { AU.setPreservesAll(); }
    bool runOnFunction(Function &) override
    {
        timer.resume();
        return false;
    }
};

/* Stops it after finalize-isel and counts the selected instructions. */
struct end_selection final : MachineFunctionPass {
    static inline char ID;
    timer_switch &timer;
    size_t &instructions;
    end_selection(timer_switch &t, size_t &count) : MachineFunctionPass(ID), timer(t), instructions(count) {}
    void getAnalysisUsage(AnalysisUsage &AU) const override
    {
        AU.setPreservesAll();
        MachineFunctionPass::getAnalysisUsage(AU);
    }
    bool runOnMachineFunction(MachineFunction &MF) override
    {
        timer.pause();
        for (const MachineBasicBlock &MBB : MF)
            instructions += MBB.size();
        return false;
    }
};

/* One selection of the kernels by `tm`; false with `failure` set when
 * the module does not parse, the pipeline cannot be made or selection
 * reports an error. */
bool select_once(LLVMTargetMachine &tm, bool Gpu, AnalysisID LastIRPass, benchmark::State &state,
                 size_t &instructions, std::string &failure)
{
    timer_switch timer{ state };
    timer.pause();
    KestrinContext kctx;
    LLVMContext &ctx = kctx.getLLVMContext();
    ctx.setDiagnosticHandler(std::make_unique<first_error>(failure));
    std::unique_ptr<Module> module = make_module(ctx, tm, Gpu, failure);
    bool ok = module != nullptr;
    if (ok) {
        legacy::PassManager pm;
        pm.add(createTargetTransformInfoWrapperPass(tm.getTargetIRAnalysis()));
        TargetPassConfig *config = tm.createPassConfig(pm);
        pm.add(config);
        pm.add(new MachineModuleInfoWrapperPass(&tm));
        config->insertPass(LastIRPass, IdentifyingPassPtr(new start_selection(timer)));
        if (config->addISelPasses()) {
            failure = "no selection passes";
            ok = false;
        } else {
            config->setInitialized();
            instructions = 0;
            pm.add(new end_selection(timer, instructions));
            pm.run(*module);
            ok = failure.empty();
        }
        timer.pause(); /* the pass manager's teardown is not selection */
    }
    timer.resume();
    return ok;
}

void run(benchmark::State &state, TargetMachine *tm, bool Gpu, AnalysisID LastIRPass)
{
    if (!tm || !LastIRPass) {
        state.SkipWithError("no target machine");
        return;
    }
    size_t instructions = 0;
    std::string failure;
    for (auto _ : state)
        if (!select_once(*static_cast<LLVMTargetMachine *>(tm), Gpu, LastIRPass, state, instructions, failure)) {
            failure = "the kernels do not select: " + failure;
            state.SkipWithError(failure.c_str());
            return;
        }
    state.counters["instructions"] = double(instructions);
}

void BM_isel_gpu(benchmark::State &state)
{
    std::unique_ptr<KestrinTargetMachine> tm = bench_kq1_machine(state);
    if (!tm)
        return;
    const PassInfo *last = zunoLookupPass("ZunoAllocaChecker");
    run(state, tm.get(), true, last ? last->getTypeInfo() : nullptr);
}

void BM_isel_x86(benchmark::State &state)
{
    std::unique_ptr<TargetMachine> tm = bench_x86_machine();
    run(state, tm.get(), false, &StackProtector::ID);
}

BENCHMARK(BM_isel_gpu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_isel_x86)->Unit(benchmark::kMicrosecond);

std::string bench_baseline(const std::string &name)
{
    if (name.compare(0, 11, "BM_isel_gpu") == 0)
        return "BM_isel_x86" + name.substr(11);
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    bench_register_gpu_and_x86();
    return bench_ratio_run(argc, argv, bench_baseline, "llvm", 32, 5);
}
