/* Creating a Kestrin target machine beside creating LLVM's own x86-64 one,
 * both from the same libLLVM in the same run: the cost a compile slot pays
 * on its first compile. The Kestrin machine also builds its subtarget's and
 * its own register info, instruction info and lowerings. Read the ratio. */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <llvm/MC/TargetRegistry.h>
#include <llvm/Target/TargetMachine.h>

#include "bench/bench_ratio.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

extern "C" {
void LLVMInitializeX86TargetInfo();
void LLVMInitializeX86Target();
void LLVMInitializeX86TargetMC();
}

static void BM_kestrin_target_machine(benchmark::State &state)
{
    const KestrinTriple triple("kestrin---qcf2");
    for (auto _ : state) {
        std::string error;
        std::unique_ptr<llvm::KestrinTargetMachine> tm =
            kestrinCreateTargetMachine(triple, "kq7", "", llvm::TargetOptions(), error);
        if (!tm) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(tm.get());
    }
}

static void BM_x86_64_target_machine(benchmark::State &state)
{
    std::string error;
    const llvm::Target *target = llvm::TargetRegistry::lookupTarget("x86_64-unknown-linux-gnu", error);
    if (!target) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        std::unique_ptr<llvm::TargetMachine> tm(target->createTargetMachine(
            "x86_64-unknown-linux-gnu", "x86-64", "", llvm::TargetOptions(), llvm::None));
        benchmark::DoNotOptimize(tm.get());
    }
}

BENCHMARK(BM_kestrin_target_machine);
BENCHMARK(BM_x86_64_target_machine);

static std::string bench_x86_baseline(const std::string &name)
{
    return name == "BM_kestrin_target_machine" ? "BM_x86_64_target_machine" : "";
}

int main(int argc, char **argv)
{
    kestrinInitializeBackend();
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86Target();
    LLVMInitializeX86TargetMC();
    return bench_ratio_run(argc, argv, bench_x86_baseline, "x86-64", 32, 5);
}
