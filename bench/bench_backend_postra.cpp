/* The post-RA scheduler.
 *
 * On the piglit-like kernels (bench_backend_ir_kernels.h), each compiled
 * through the GPU's machine pipeline: the pass (pairing, packing and
 * laying out the clauses) against LLVM 14's generic post-RA machine
 * scheduler (the one `postmisched` runs) over the same machine functions
 * at the same place of the pipeline, in the same run. Only the pass itself
 * is timed, in thread CPU time (the machine is shared).
 *
 * On blocks of 32 arithmetic instructions (independent pairs and
 * dependency chains mixed): the tuple packer against the
 * one-instruction-per-clause form on the same blocks. Each iteration
 * parses the block afresh with the timer stopped and times the per-block
 * steps of the pass. */
#include <benchmark/benchmark.h>

#include <time.h>

#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/MachineScheduler.h>
#include <llvm/CodeGen/TargetInstrInfo.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Target/TargetOptions.h>

#include "bench/bench_backend_ir_kernels.h"
#include "bench/bench_kq1_machine.h"
#include "bench/bench_ratio.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/sched/tests/postra_test_util.h"
#include "compiler/backend/sched/zuno_backend_postra.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;
using namespace bench_ir_kernels;

namespace {

double thread_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

/* Calls `Run` on every machine function where it stands in the pipeline. */
struct bench_mf_pass : MachineFunctionPass {
    static char ID;
    std::function<void(MachineFunction &)> Run;
    explicit bench_mf_pass(std::function<void(MachineFunction &)> R) : MachineFunctionPass(ID), Run(std::move(R)) {}
    bool runOnMachineFunction(MachineFunction &MF) override
    {
        Run(MF);
        return true;
    }
};
char bench_mf_pass::ID;

bool sched_boundary(const MachineInstr &MI, const MachineBasicBlock &MBB, const MachineFunction &MF)
{
    return MI.isCall() || MF.getSubtarget().getInstrInfo()->isSchedulingBoundary(MI, &MBB, MF);
}

/* What `postmisched` does to a function: LLVM's generic post-RA scheduler
 * over every region between scheduling boundaries, bottom-up through each
 * block. */
unsigned llvm_post_ra_schedule(MachineFunction &MF)
{
    unsigned scheduled = 0;
    MachineSchedContext context;
    context.MF = &MF;
    std::unique_ptr<ScheduleDAGMI> dag(createGenericSchedPostRA(&context));
    for (MachineBasicBlock &mbb : MF) {
        dag->startBlock(&mbb);
        MachineBasicBlock::iterator start;
        for (MachineBasicBlock::iterator end = mbb.end(); end != mbb.begin(); end = start) {
            if (end != mbb.end() || sched_boundary(*std::prev(end), mbb, MF))
                --end;
            unsigned count = 0;
            for (start = end; start != mbb.begin(); --start) {
                const MachineInstr &mi = *std::prev(start);
                if (sched_boundary(mi, mbb, MF))
                    break;
                count += !mi.isDebugOrPseudoInstr();
            }
            dag->enterRegion(&mbb, start, end, count);
            if (start != end && start != std::prev(end)) {
                dag->schedule();
                scheduled += count;
            }
            dag->exitRegion();
        }
        dag->finishBlock();
    }
    dag->finalizeSchedule();
    return scheduled;
}

/* The kernels through the GPU's machine pipeline; the thread CPU time of
 * the post-RA scheduler (`Peer` false, which adds its clauses to `Stats`)
 * or of LLVM's generic post-RA scheduler run on the same functions just
 * before it (`Peer` true, which counts the instructions of the regions it
 * scheduled in `Scheduled`). */
double schedule_kernels(KestrinTargetMachine &TM, bool Peer, unsigned &Scheduled, postra_clause_counts &Stats,
                        std::string &Failure)
{
    KestrinContext kctx;
    LLVMContext &ctx = kctx.getLLVMContext();
    ctx.setDiagnosticHandler(std::make_unique<first_error>(Failure));
    std::unique_ptr<Module> module = make_module(ctx, TM, true, Failure);
    const PassInfo *patcher = zunoLookupPass("KestrinInstrPatcher");
    const PassInfo *scheduler = zunoLookupPass("KestrinPostRAScheduler");
    if (!module || !patcher || !scheduler) {
        Failure += " (no module or pass)";
        return 0;
    }
    double seconds = 0, started = 0;
    legacy::PassManager pm;
    pm.add(createTargetTransformInfoWrapperPass(TM.getTargetIRAnalysis()));
    TargetPassConfig *config = TM.createPassConfig(pm);
    pm.add(config);
    pm.add(new MachineModuleInfoWrapperPass(&TM));
    if (Peer) {
        config->insertPass(patcher->getTypeInfo(), IdentifyingPassPtr(new bench_mf_pass([&](MachineFunction &MF) {
                               const double t = thread_seconds();
                               Scheduled += llvm_post_ra_schedule(MF);
                               seconds += thread_seconds() - t;
                           })));
    } else {
        config->insertPass(patcher->getTypeInfo(), IdentifyingPassPtr(new bench_mf_pass(
                                                       [&](MachineFunction &) { started = thread_seconds(); })));
        config->insertPass(scheduler->getTypeInfo(), IdentifyingPassPtr(new bench_mf_pass([&](MachineFunction &MF) {
                               seconds += thread_seconds() - started;
                               Stats.add(MF);
                           })));
    }
    if (config->addISelPasses()) {
        Failure = "no selection passes";
        return 0;
    }
    config->addMachinePasses();
    config->setInitialized();
    pm.run(*module);
    return seconds;
}

void bench_kernels(benchmark::State &state, bool Peer)
{
    std::unique_ptr<KestrinTargetMachine> tm = bench_kq1_machine(state);
    if (!tm)
        return;
    unsigned scheduled = 0;
    postra_clause_counts stats;
    for (auto _ : state) {
        std::string failure;
        scheduled = 0;
        stats = postra_clause_counts();
        const double seconds = schedule_kernels(*tm, Peer, scheduled, stats, failure);
        if (!failure.empty()) {
            failure = "the kernels do not compile: " + failure;
            state.SkipWithError(failure.c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    if (Peer) {
        state.counters["instructions_scheduled"] = double(scheduled);
        return;
    }
    /* The average clause and the share of its positions left to NOPs. */
    state.counters["clauses"] = double(stats.Clauses);
    state.counters["tuples_per_clause"] = stats.tuplesPerClause();
    state.counters["nop_share"] = stats.nopShare();
}

void BM_postra_kernels(benchmark::State &state)
{
    bench_kernels(state, false);
}

void BM_postra_kernels_postmisched(benchmark::State &state)
{
    bench_kernels(state, true);
}

std::string bench_block()
{
    std::mt19937 rng(7);
    std::string body = "  bb.0:\n    liveins: $r0, $r1, $r2, $r3\n";
    static const char *const ops[] = { "FMA_IADD_i32", "ADD_IADD_i32" };
    for (unsigned i = 0; i < 32; ++i) {
        const unsigned dst = 4 + i % 24;
        /* Sources from the live-ins or from a result a few steps back. */
        auto src = [&] {
            const unsigned back = rng() % 6;
            return back < 3 || i < back ? rng() % 4 : 4 + (i - back) % 24;
        };
        body += "    $r" + std::to_string(dst) + " = " + ops[rng() % 2] + " $r" + std::to_string(src()) + ", 0, $r" +
                std::to_string(src()) + ", 0, 0\n";
    }
    return "--- |\n  define void @f() { ret void }\n...\n---\nname: f\ntracksRegLiveness: true\nbody: |\n" + body +
           "...\n";
}

void bench_form(benchmark::State &state, bool Packed)
{
    std::unique_ptr<KestrinTargetMachine> tm = bench_kq1_machine(state);
    if (!tm)
        return;
    const std::string text = bench_block();
    size_t clauses = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LLVMContext ctx;
        MachineModuleInfo mmi(tm.get());
        std::unique_ptr<MIRParser> parser = createMIRParser(MemoryBuffer::getMemBufferCopy(text), ctx);
        std::unique_ptr<Module> module = parser->parseIRModule();
        if (!module || (module->setDataLayout(tm->createDataLayout()), parser->parseMachineFunctions(*module, mmi))) {
            state.SkipWithError("the block does not parse");
            return;
        }
        MachineFunction &mf = *mmi.getMachineFunction(*module->getFunction("f"));
        const KestrinInstrInfo &tii = *static_cast<const KestrinInstrInfo *>(mf.getSubtarget().getInstrInfo());
        state.ResumeTiming();
        for (MachineBasicBlock &mbb : mf) {
            KestrinPreScan scan;
            kestrinStripImplicitRegOperands(mbb);
            kestrinPreScanBlock(mbb, tii, scan);
            bool packed = false;
            if (Packed)
                kestrinPackBlockClauses(mbb, scan, nullptr, packed);
            if (!packed)
                kestrinFormClausePerInstruction(mbb, scan);
            kestrinBundleClauses(mbb);
            clauses = size_t(std::distance(mbb.begin(), mbb.end())); /* the clause bundles */
        }
        benchmark::DoNotOptimize(clauses);
    }
    state.counters["clauses"] = double(clauses);
}

void BM_postra_packed(benchmark::State &state)
{
    bench_form(state, true);
}

void BM_postra_clause_per_instruction(benchmark::State &state)
{
    bench_form(state, false);
}

std::string bench_baseline(const std::string &name)
{
    if (name == "BM_postra_packed")
        return "BM_postra_clause_per_instruction";
    if (name.compare(0, 18, "BM_postra_kernels/") == 0)
        return "BM_postra_kernels_postmisched/" + name.substr(18);
    return "";
}

} // namespace

BENCHMARK(BM_postra_kernels)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_postra_kernels_postmisched)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_postra_packed);
BENCHMARK(BM_postra_clause_per_instruction);

int main(int argc, char **argv)
{
    kestrinInitializeBackend();
    return bench_ratio_run(argc, argv, bench_baseline, "the peer (postmisched; one instruction per clause)", 32, 5);
}
