/* The LLVM side of the IR-pass benchmarks: the function passes a benchmark
 * adds, timed over every function of the module parsed from `text`; parsing,
 * pass-manager set-up and `check` (a message when the result is wrong, else
 * null) stay outside the timed region. */
#ifndef ZUNO_BENCH_LLVM_PEER_H
#define ZUNO_BENCH_LLVM_PEER_H

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/SourceMgr.h>

template <typename AddPasses, typename Check>
void bench_llvm_function_passes(benchmark::State &state, const std::string &text, AddPasses add_passes, Check check)
{
    llvm::LLVMContext context;
    for (auto _ : state) {
        state.PauseTiming();
        llvm::SMDiagnostic error;
        std::unique_ptr<llvm::Module> m = llvm::parseAssemblyString(text, error, context);
        if (!m) {
            state.SkipWithError("the LLVM assembly did not parse");
            return;
        }
        llvm::legacy::FunctionPassManager fpm(m.get());
        add_passes(fpm);
        fpm.doInitialization();
        state.ResumeTiming();
        for (llvm::Function &f : *m)
            fpm.run(f);
        state.PauseTiming();
        fpm.doFinalization();
        const char *wrong = check(*m);
        m.reset();
        if (wrong) {
            state.SkipWithError(wrong);
            return;
        }
        state.ResumeTiming();
    }
}

#endif
