/* The builtin-name reader runs for every call the OpenCL middle end looks
 * at. Measured beside LLVM's own Itanium demangler over the same names:
 * every overload of clang's OpenCL header as clang mangles it. LLVM gets
 * its fastest use (one output buffer kept across calls); the reader fills
 * a new record per name, as its callers do. */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <llvm/Demangle/Demangle.h>

#include "bench_ratio.h"
#include "opencl/compiler/tests/clcc_test_parse.h"
#include "opencl/compiler/zuno_clcc_names.h"

static std::vector<std::string> bench_names;

static void BM_llvm_itanium_demangle(benchmark::State &state)
{
    size_t capacity = 256;
    char *buffer = static_cast<char *>(malloc(capacity));
    for (auto _ : state) {
        for (const std::string &name : bench_names) {
            int status;
            buffer = llvm::itaniumDemangle(name.c_str(), buffer, &capacity, &status);
            benchmark::DoNotOptimize(buffer);
        }
    }
    free(buffer);
    state.SetItemsProcessed(state.iterations() * (int64_t)bench_names.size());
}
BENCHMARK(BM_llvm_itanium_demangle);

static void BM_clcc_demangle_name(benchmark::State &state)
{
    for (auto _ : state) {
        for (const std::string &name : bench_names) {
            clcc_demangled_name out;
            benchmark::DoNotOptimize(clcc_demangle_name(name, out));
            benchmark::DoNotOptimize(out.param_codes.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)bench_names.size());
}
BENCHMARK(BM_clcc_demangle_name);

static std::string bench_llvm_baseline(const std::string &name)
{
    return name == "BM_llvm_itanium_demangle" ? std::string() : "BM_llvm_itanium_demangle";
}

int main(int argc, char **argv)
{
    for (clcc_test_builtin &b : clcc_test_header_builtins())
        bench_names.push_back(std::move(b.mangled));
    if (bench_names.empty()) {
        fprintf(stderr, "clang's OpenCL header did not parse\n");
        return 1;
    }
    printf("%zu mangled builtin names\n", bench_names.size());
    return bench_ratio_run(argc, argv, bench_llvm_baseline, "LLVM's demangler", 40, 6);
}
