/* Linking the builtin library into a program that calls 20 builtins: the
 * first link of a compiler context (the lazy read of the embedded library
 * included) and the later links, beside LLVM's module linker linking only
 * what is needed from a freshly read lazy library, all in one LLVM context.
 * Every row starts from a fresh copy of the program. */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <memory>
#include <string>

#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/IR/Module.h>
#include <llvm/Linker/Linker.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "bench_ratio.h"
#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "opencl/compiler/zuno_clcc_bifl.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"

namespace {

// The kernel is only compiled and linked, not executed, so reading `a[i + 1]` needs no bounds. It
// calls 20 different builtins on int8, float4 and uint operands; adding or dropping a call changes
// the work in all three rows.
const char bench_source[] = R"(
kernel void k(global int8 *a, global float4 *b, global uint *c)
{
    size_t i = get_global_id(0) + get_local_id(0) + get_group_id(0) + get_global_size(0) + get_local_size(0);
    a[i] = clamp(a[i], 0, 9) + max(a[i], a[i + 1]) + min(a[i], 3) + add_sat(a[i], a[i]) + hadd(a[i], a[i]);
    c[i] = popcount(c[i]) + clz(c[i]) + rotate(c[i], 3u);
    barrier(CLK_GLOBAL_MEM_FENCE);
    float4 v = mix(b[i], b[i + 1], 0.5f) + normalize(b[i]) + sign(b[i]);
    b[i] = select(v, b[i], isnan(v)) * dot(v, v);
}
)";

// Borrowed from `main`, where the context is a local; it has to be set before `bench_llvm` is
// first called.
KestrinContext *bench_context;
// The compiled program, kept unlinked: linking changes its destination module, so each row links
// into a clone. It lives in the LLVM context of `bench_context` and must be destroyed before it.
std::unique_ptr<llvm::Module> bench_program;

llvm::LLVMContext &bench_llvm() { return bench_context->getLLVMContext(); }

bool bench_compile()
{
    clcc_driver driver(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0));
    uint32_t status = driver.parse_options({ "-cl-std=CL2.0" }, CLCC_OPERATION_COMPILE);
    // A failed option parse skips the creation and leaves `frontend` null, so both failures leave
    // through the one check below.
    std::unique_ptr<clcc_frontend> frontend(status == 0 ? clcc_frontend::create(driver, &status) : nullptr);
    if (!frontend)
        return false;
    frontend->set_main_source(bench_source);
    return frontend->run("bench", bench_llvm(), &bench_program) == 0;
}

llvm::Module *bench_read_library(bifl_module_cache &cache)
{
    return bifl_get_library_buffer(cache, 1);
}

void BM_llvm_linker_link_only_needed(benchmark::State &state)
{
    const bifl_library_entry entry = bifl_embedded_library();
    // A reference to the embedded bytes, not a copy; the lazy reader goes back to them for
    // function bodies while linking.
    const llvm::MemoryBufferRef bytes(
        llvm::StringRef(reinterpret_cast<const char *>(entry.data), static_cast<size_t>(entry.size)), "");
    for (auto _ : state) {
        std::unique_ptr<llvm::Module> program = llvm::CloneModule(*bench_program);
        // Read again in each iteration because `linkModules` consumes the library module it is
        // given. The read is therefore part of this row's time.
        llvm::Expected<std::unique_ptr<llvm::Module>> library = llvm::getLazyBitcodeModule(bytes, bench_llvm());
        if (!library) {
            // An `Expected` error has to be consumed before it is destroyed, or LLVM builds with
            // error checking abort.
            llvm::consumeError(library.takeError());
            state.SkipWithError("library");
            return;
        }
        // `linkModules` returns true on failure.
        if (llvm::Linker::linkModules(*program, std::move(*library), llvm::Linker::Flags::LinkOnlyNeeded)) {
            state.SkipWithError("link");
            return;
        }
        benchmark::DoNotOptimize(program.get());
    }
}
BENCHMARK(BM_llvm_linker_link_only_needed)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_bifl_first_link(benchmark::State &state)
{
    for (auto _ : state) {
        std::unique_ptr<llvm::Module> program = llvm::CloneModule(*bench_program);
        // Declared inside the loop so that each iteration starts with an empty cache and pays for
        // the library read again.
        bifl_module_cache cache{ &bench_llvm(), {} };
        llvm::Module *library = bench_read_library(cache);
        if (!library) {
            state.SkipWithError("library");
            return;
        }
        bifl_link_library(*program, *library);
        benchmark::DoNotOptimize(program.get());
    }
}
BENCHMARK(BM_bifl_first_link)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_bifl_later_link(benchmark::State &state)
{
    // One cache for the whole row, so the read stays outside the timed loop.
    bifl_module_cache cache{ &bench_llvm(), {} };
    llvm::Module *library = bench_read_library(cache);
    if (!library) {
        state.SkipWithError("library");
        return;
    }
    {
        // An untimed link into a throwaway clone, so that one-time work on the shared library is
        // done before timing starts.
        std::unique_ptr<llvm::Module> program = llvm::CloneModule(*bench_program);
        bifl_link_library(*program, *library); /* the context's first build */
    }
    for (auto _ : state) {
        std::unique_ptr<llvm::Module> program = llvm::CloneModule(*bench_program);
        bifl_link_library(*program, *library);
        benchmark::DoNotOptimize(program.get());
    }
}
BENCHMARK(BM_bifl_later_link)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string bench_baseline(const std::string &name)
{
    // Has to match the registered name, including the `/real_time` suffix that `UseRealTime` adds.
    // The baseline row itself gets an empty string, the other rows this name.
    static const char llvm_row[] = "BM_llvm_linker_link_only_needed/real_time";
    return name == llvm_row ? std::string() : llvm_row;
}

} // namespace

int main(int argc, char **argv)
{
    KestrinContext context;
    bench_context = &context;
    if (!bench_compile()) {
        fprintf(stderr, "the benchmark's program does not compile\n");
        return 1;
    }
    const int status = bench_ratio_run(argc, argv, bench_baseline, "LLVM's linker, only what is needed", 40, 6);
    // `bench_program` is a global and would outlive the local `context`, so the module is freed
    // here while its LLVM context still exists.
    bench_program.reset();
    return status;
}
