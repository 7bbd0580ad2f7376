/* A program build through the OpenCL C compiler object (front end,
 * optimisation pipeline, builtin-library link, symbol check) over piglit's
 * OpenCL C build programs, beside clang 14 in the same process compiling
 * the same sources for spir64 at -O2 with its full OpenCL header. The
 * compiler object's builds share one compiler context, as the programs of
 * one OpenCL context do, so the library is read once. */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "bench_clcc_programs.h"
#include "bench_ratio.h"
#include "opencl/compiler/zuno_clcc.h"

namespace {

std::vector<bench_program> bench_programs;
std::string bench_resource_dir;

void BM_clang_spir64_O2(benchmark::State &state)
{
    llvm::LLVMContext context;
    for (auto _ : state)
        for (const bench_program &p : bench_programs)
            if (!bench_clang_compile(p, context, bench_resource_dir, "-O2")) {
                state.SkipWithError(("did not compile: " + p.name).c_str());
                return;
            }
    state.SetItemsProcessed(state.iterations() * (int64_t)bench_programs.size());
}
BENCHMARK(BM_clang_spir64_O2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_clcc_build(benchmark::State &state)
{
    clcc_context *context = nullptr;
    if (clcc_context_create(nullptr, &context) != 0) {
        state.SkipWithError("no compiler context");
        return;
    }
    for (auto _ : state)
        for (const bench_program &p : bench_programs) {
            clcc_compiler *compiler = nullptr;
            const bool built = clcc_compiler_create(2, 64, 0, context, &compiler) == 0 &&
                               clcc_build(compiler, p.source.c_str(), p.options.c_str()) == 0;
            clcc_compiler_destroy(compiler);
            if (!built) {
                state.SkipWithError(("did not build: " + p.name).c_str());
                clcc_context_destroy(context);
                return;
            }
        }
    state.SetItemsProcessed(state.iterations() * (int64_t)bench_programs.size());
    clcc_context_destroy(context);
}
/* The front end parses on a thread of its own: only real time sees it. */
BENCHMARK(BM_clcc_build)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bench_baseline(const std::string &name)
{
    static const char clang_row[] = "BM_clang_spir64_O2/real_time";
    return name == clang_row ? std::string() : clang_row;
}

} // namespace

int main(int argc, char **argv)
{
    return bench_clcc_main(argc, argv, bench_programs, bench_resource_dir, bench_baseline,
                           "clang -O2 with its OpenCL header");
}
