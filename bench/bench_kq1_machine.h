/* The kq1 target machine the back-end and simulator benchmarks compile
 * for (the first GPU: every hardware issue the workarounds know). */
#ifndef ZUNO_BENCH_KQ1_MACHINE_H
#define ZUNO_BENCH_KQ1_MACHINE_H

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <llvm/Target/TargetOptions.h>

#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

/* The machine, or null with the reason in `error`. */
inline std::unique_ptr<llvm::KestrinTargetMachine> bench_kq1_machine(std::string &error)
{
    return kestrinCreateTargetMachine(KestrinTriple("kestrin---qcf2"), "kq1", "", llvm::TargetOptions(), error);
}

/* The machine, or null after skipping the benchmark with the reason. */
inline std::unique_ptr<llvm::KestrinTargetMachine> bench_kq1_machine(benchmark::State &state)
{
    std::string error;
    std::unique_ptr<llvm::KestrinTargetMachine> tm = bench_kq1_machine(error);
    if (!tm)
        state.SkipWithError(error.c_str());
    return tm;
}

#endif
