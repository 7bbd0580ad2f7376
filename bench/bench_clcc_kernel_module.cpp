/* Kernel module preparation of a built 20-kernel program (each kernel with
 * scalar, pointer, vector and by-value struct arguments, a helper call and
 * a local array) beside LLVM's CloneModule of the same linked module: a
 * back-end job clones the program once per kernel, then prepares. */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <memory>
#include <string>

#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "bench_ratio.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"

namespace {

const int bench_kernels = 20;

// Builds the program text with kernels named k0 to k19, the names BM_prepare_kernel_modules later
// looks up. The bodies differ only in the constant factor: k3, for example, multiplies by 4.0f.
std::string bench_source()
{
    std::string source = "typedef struct { int a; float b; } pair;\n"
                         "float helper(float x, int i) { return x * i + 1.0f; }\n";
    // The "& 63" keeps each index inside tile for any local id. After the barrier each work-item
    // reads its neighbour's slot, wrapping at the end: local id 63 reads (63 + 1) & 63 = 0.
    for (int k = 0; k < bench_kernels; ++k)
        source += "kernel void k" + std::to_string(k) +
                  "(global float *out, global const float *in, float4 v, pair p, int n) {\n"
                  "  local float tile[64];\n"
                  "  size_t i = get_global_id(0);\n"
                  "  tile[get_local_id(0) & 63] = in[i] * " + std::to_string(k + 1) + ".0f;\n"
                  "  barrier(CLK_LOCAL_MEM_FENCE);\n"
                  "  out[i] = helper(tile[(get_local_id(0) + 1) & 63] + v.y + p.b, p.a + n);\n}\n";
    return source;
}

struct bench_program_state {
    clcc_context *context = nullptr;
    clcc_compiler *compiler = nullptr;
    bool ready = false;

    bench_program_state()
    {
        const std::string source = bench_source();
        // The chain stops at the first failure, leaving later steps undone and ready false. The
        // module is tested too, because both benchmarks dereference it.
        ready = clcc_context_create(nullptr, &context) == 0 &&
                clcc_compiler_create(2, 64, 0, context, &compiler) == 0 &&
                clcc_build(compiler, source.c_str(), "") == 0 && compiler->module;
    }
    ~bench_program_state()
    {
        // The compiler was created on the context, so it goes first.
        clcc_compiler_destroy(compiler);
        clcc_context_destroy(context);
    }
};

/* The built program, or null with the benchmark skipped. */
bench_program_state *bench_program(benchmark::State &state)
{
    // Built on the first call, before that row's timing loop, and shared by both rows. A failed
    // build is not retried; each row is then skipped.
    static bench_program_state program;
    if (program.ready)
        return &program;
    state.SkipWithError("the program did not build");
    return nullptr;
}

void BM_clone_module(benchmark::State &state)
{
    bench_program_state *program = bench_program(state);
    if (!program)
        return;
    for (auto _ : state)
        for (int k = 0; k < bench_kernels; ++k) {
            // The clone dies at the end of each pass, so freeing it is timed as well as making it.
            std::unique_ptr<llvm::Module> clone = llvm::CloneModule(*program->compiler->module);
            benchmark::DoNotOptimize(clone.get());
        }
    state.SetItemsProcessed(state.iterations() * bench_kernels);
}
BENCHMARK(BM_clone_module)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_prepare_kernel_modules(benchmark::State &state)
{
    bench_program_state *program = bench_program(state);
    if (!program)
        return;
    for (auto _ : state)
        for (int k = 0; k < bench_kernels; ++k) {
            const std::string name = "k" + std::to_string(k);
            // Cloning stays inside the timed loop, as in BM_clone_module, so the time this row
            // takes beyond that one is the cost of preparation.
            std::unique_ptr<llvm::Module> clone = llvm::CloneModule(*program->compiler->module);
            clcc_record_allocator records;
            clcc_kernel_module prepared;
            // The kernel is looked up in the clone, since the function must belong to the module
            // being prepared.
            if (kestrin_prepare_kernel_module(clcc_build_options_for(*program->compiler, name), *clone,
                                              *clone->getFunction(name), records, prepared) != 0) {
                state.SkipWithError(("not prepared: " + name).c_str());
                return;
            }
        }
    state.SetItemsProcessed(state.iterations() * bench_kernels);
}
BENCHMARK(BM_prepare_kernel_modules)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bench_baseline(const std::string &name)
{
    // UseRealTime adds the "/real_time" suffix to the row's name, so the string must carry it to
    // match. The clone row gets an empty baseline, being the peer itself.
    static const char clone_row[] = "BM_clone_module/real_time";
    return name == clone_row ? std::string() : clone_row;
}

} // namespace

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, bench_baseline, "CloneModule of the linked program per kernel", 34, 6);
}
