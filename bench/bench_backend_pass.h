/* The back-end pass benchmarks' shared loop: a module parsed once in the
 * back end's context, then one pass run over a fresh copy per iteration. */
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "compiler/backend/llvmext/zuno_backend_context.h"

/* Runs the pass made by `make` over fresh copies of the module `text`;
 * parsing and copying are not timed. `what` names the module in the error
 * a parse failure gives. */
inline void bench_backend_pass(benchmark::State &state, const std::string &text, const char *what,
                               llvm::Pass *(*make)())
{
    KestrinContext context;
    llvm::SMDiagnostic error;
    std::unique_ptr<llvm::Module> source = llvm::parseAssemblyString(text, error, context.getLLVMContext());
    if (!source) {
        state.SkipWithError((std::string("the benchmark ") + what + " does not parse").c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<llvm::Module> copy = llvm::CloneModule(*source);
        llvm::legacy::PassManager pm;
        pm.add(make());
        state.ResumeTiming();
        benchmark::DoNotOptimize(pm.run(*copy));
        state.PauseTiming();
        copy.reset();
        state.ResumeTiming();
    }
}
