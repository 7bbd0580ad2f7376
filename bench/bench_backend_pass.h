/* The back-end pass benchmarks' shared loop: a module parsed once in the
 * back end's context, then its passes run over a fresh copy per
 * iteration. */
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "bench/bench_ratio.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

/* Runs the passes made by `makers`, in order in one pass manager, over
 * fresh copies of the module `text` (records included: `prepare`, when
 * given, adds them to the parsed module once); parsing and copying are not
 * timed. `what` names the module in the error a parse failure gives. */
inline void bench_backend_passes(benchmark::State &state, const std::string &text, const char *what,
                                 llvm::ArrayRef<llvm::Pass *(*)()> makers,
                                 void (*prepare)(llvm::Module &) = nullptr)
{
    KestrinContext context;
    llvm::SMDiagnostic error;
    std::unique_ptr<llvm::Module> source = llvm::parseAssemblyString(text, error, context.getLLVMContext());
    if (!source) {
        state.SkipWithError((std::string("the benchmark ") + what + " does not parse: line " +
                             std::to_string(error.getLineNo()) + ": " + error.getMessage().str())
                                .c_str());
        return;
    }
    if (prepare)
        prepare(*source);
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<llvm::Module> copy = prepare ? kestrinCloneModule(*source) : llvm::CloneModule(*source);
        llvm::legacy::PassManager pm;
        for (llvm::Pass *(*make)() : makers)
            pm.add(make());
        state.ResumeTiming();
        benchmark::DoNotOptimize(pm.run(*copy));
        state.PauseTiming();
        copy.reset();
        state.ResumeTiming();
    }
}

/* The same for one pass. */
inline void bench_backend_pass(benchmark::State &state, const std::string &text, const char *what,
                               llvm::Pass *(*make)())
{
    bench_backend_passes(state, text, what, { make });
}

/* The main of a pass benchmark whose passes need the GPU's target machine:
 * `tm` is made for `gpu` around the ratio run (see bench_ratio_run for the
 * other arguments) and dropped after it. */
inline int bench_backend_run_with_target(int argc, char **argv, std::unique_ptr<llvm::KestrinTargetMachine> &tm,
                                         const char *gpu, bench_ratio_reporter::baseline_fn baseline_of,
                                         int name_width)
{
    kestrinInitializeBackend();
    std::string error;
    tm = kestrinCreateTargetMachine(KestrinTriple("kestrin---qcf2"), gpu, "", llvm::TargetOptions(), error);
    if (!tm) {
        fprintf(stderr, "no target machine: %s\n", error.c_str());
        return 1;
    }
    const int status = bench_ratio_run(argc, argv, baseline_of, "peer", name_width, 5);
    tm.reset();
    return status;
}
