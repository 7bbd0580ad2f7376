/* Whole compiles from LLVM IR to an object: the GPU's machine pipeline
 * (selection, register allocation, the clause packer, the clause
 * dependencies and the finalizer, the container) against LLVM 14's x86-64
 * target at the same optimisation level, on the same IR in the same run
 * (bench_backend_ir_kernels.h). Each iteration parses the module afresh
 * with the timer stopped. Read the ratios (target: at most 3x). */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Target/TargetOptions.h>

#include "bench/bench_backend_ir_kernels.h"
#include "bench/bench_kq1_machine.h"
#include "bench/bench_ratio.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;
using namespace bench_ir_kernels;

namespace {

/* The kernels compiled to an object by `tm`; the object's size in bytes,
 * or -1 with `failure` set when the module does not parse or the compile
 * reports an error. */
int64_t compile_once(TargetMachine &tm, bool GpuRecord, benchmark::State &state, std::string &failure)
{
    state.PauseTiming();
    KestrinContext kctx;
    LLVMContext &ctx = kctx.getLLVMContext();
    ctx.setDiagnosticHandler(std::make_unique<first_error>(failure));
    std::unique_ptr<Module> module = make_module(ctx, tm, GpuRecord, failure);
    if (!module) {
        state.ResumeTiming();
        return -1;
    }
    SmallString<4096> bytes;
    raw_svector_ostream out(bytes);
    state.ResumeTiming();
    legacy::PassManager pm;
    if (tm.addPassesToEmitFile(pm, out, nullptr, CGFT_ObjectFile)) {
        failure = "no pipeline";
        return -1;
    }
    pm.run(*module);
    return failure.empty() ? int64_t(bytes.size()) : -1;
}

void run(benchmark::State &state, TargetMachine *tm, bool GpuRecord)
{
    if (!tm) {
        state.SkipWithError("no target machine");
        return;
    }
    int64_t size = 0;
    std::string failure;
    for (auto _ : state) {
        size = compile_once(*tm, GpuRecord, state, failure);
        if (size < 0) {
            failure = "the kernels do not compile: " + failure;
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    state.counters["object_bytes"] = double(size);
}

void BM_compile_gpu(benchmark::State &state)
{
    std::unique_ptr<KestrinTargetMachine> tm = bench_kq1_machine(state);
    if (!tm)
        return;
    run(state, tm.get(), true);
}

void BM_compile_x86(benchmark::State &state)
{
    std::unique_ptr<TargetMachine> tm = bench_x86_machine();
    run(state, tm.get(), false);
}

BENCHMARK(BM_compile_gpu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_compile_x86)->Unit(benchmark::kMillisecond);

std::string bench_baseline(const std::string &name)
{
    if (name.compare(0, 14, "BM_compile_gpu") == 0)
        return "BM_compile_x86" + name.substr(14);
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    bench_register_gpu_and_x86();
    return bench_ratio_run(argc, argv, bench_baseline, "llvm", 32, 5);
}
