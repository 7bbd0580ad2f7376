/* The post-RA scheduler's clause formation on blocks of 32 arithmetic
 * instructions (independent pairs and dependency chains mixed): the tuple
 * packer against the one-instruction-per-clause form on the same blocks in
 * the same run. Each iteration parses the block afresh with the timer
 * stopped and times the per-block steps of the pass. */
#include <benchmark/benchmark.h>

#include <iterator>
#include <memory>
#include <random>
#include <string>

#include <llvm/CodeGen/MIRParser/MIRParser.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Target/TargetOptions.h>

#include "bench/bench_ratio.h"
#include "compiler/backend/sched/zuno_backend_postra.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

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
    std::string error;
    std::unique_ptr<KestrinTargetMachine> tm =
        kestrinCreateTargetMachine(KestrinTriple("kestrin---qcf2"), "kq1", "", TargetOptions(), error);
    if (!tm) {
        state.SkipWithError(error.c_str());
        return;
    }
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
    return name == "BM_postra_packed" ? "BM_postra_clause_per_instruction" : "";
}

} // namespace

BENCHMARK(BM_postra_packed);
BENCHMARK(BM_postra_clause_per_instruction);

int main(int argc, char **argv)
{
    kestrinInitializeBackend();
    return bench_ratio_run(argc, argv, bench_baseline, "one instruction per clause", 32, 5);
}
