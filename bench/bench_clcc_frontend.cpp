/* The OpenCL C front end from source to LLVM module, over piglit's OpenCL C
 * build programs (those that build on both sides), beside clang 14 in the
 * same process compiling the same sources to a module for spir64 with its
 * full OpenCL header (-finclude-default-header), as OpenCL drivers built on
 * clang commonly do. The front end declares builtins on first use and
 * feeds clang a small embedded header instead. */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "bench_clcc_programs.h"
#include "bench_ratio.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"

namespace {

std::vector<bench_program> bench_programs;
std::string bench_resource_dir;

bool bench_frontend_compile(const bench_program &p, llvm::LLVMContext &context)
{
    clcc_driver driver(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0));
    driver.defines = p.defines;
    uint32_t status = 0;
    std::unique_ptr<clcc_frontend> frontend(clcc_frontend::create(driver, &status));
    if (!frontend)
        return false;
    frontend->set_main_source(p.source);
    std::unique_ptr<llvm::Module> module;
    return frontend->run("", context, &module) == 0 && module;
}

bool bench_clang_compile_o0(const bench_program &p, llvm::LLVMContext &context)
{
    return bench_clang_compile(p, context, bench_resource_dir, "-O0");
}

template <bool (*Compile)(const bench_program &, llvm::LLVMContext &)>
void bench_compile_all(benchmark::State &state)
{
    llvm::LLVMContext context;
    for (auto _ : state)
        for (const bench_program &p : bench_programs)
            if (!Compile(p, context)) {
                state.SkipWithError(("did not compile: " + p.name).c_str());
                return;
            }
    state.SetItemsProcessed(state.iterations() * (int64_t)bench_programs.size());
}

void BM_clang_spir64_default_header(benchmark::State &state)
{
    bench_compile_all<bench_clang_compile_o0>(state);
}
BENCHMARK(BM_clang_spir64_default_header)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_clcc_frontend(benchmark::State &state)
{
    bench_compile_all<bench_frontend_compile>(state);
}
/* The front end parses on a thread of its own: only real time sees it. */
BENCHMARK(BM_clcc_frontend)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bench_baseline(const std::string &name)
{
    static const char clang_row[] = "BM_clang_spir64_default_header/real_time";
    return name == clang_row ? std::string() : clang_row;
}

} // namespace

int main(int argc, char **argv)
{
    return bench_clcc_main(argc, argv, bench_programs, bench_resource_dir, bench_baseline,
                           "clang with its OpenCL header");
}
