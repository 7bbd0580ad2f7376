/* The front end's finishing work on GPU builtins and blocks (the builtin
 * calls made intrinsic calls, the launched blocks made kernels with their
 * lists, the launch checks over the AST) beside clang 14's parse and code
 * generation of the same translation unit, in the same run. The unit is
 * generated: 50 launches of blocks and 500 calls of "__builtin_kestrin_"
 * builtins spread over five kernels, at OpenCL C 2.0.
 *
 * The peer row is the front end's whole run on the unit (clang's parse and
 * code generation, with the finishing in it). The finishing row times the
 * builtin and block work alone on copies of the module the same run
 * generates, while its AST is live; the copying is not timed. */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <llvm/IR/Function.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "bench_ratio.h"
#include "opencl/compiler/src/zuno_clcc_frontend_priv.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"

namespace {

const unsigned bench_kernels = 5;
const unsigned bench_launches = 50;
const unsigned bench_builtin_calls = 500;

/* Each kernel launches its share of blocks (every other one taking a local
 * buffer) and calls its share of builtins, four kinds in turn, some of the
 * calls inside the launched blocks. */
std::string bench_unit()
{
    std::string text;
    unsigned launch = 0, call = 0;
    for (unsigned k = 0; k < bench_kernels; ++k) {
        text += "kernel void k" + std::to_string(k) + "(queue_t q, global float *p, global int *r) {\n"
                "  ndrange_t n = ndrange_1D(64); const int f = CLK_ENQUEUE_FLAGS_NO_WAIT;\n"
                "  float x = p[0]; int m = r[0];\n";
        const unsigned launches = bench_launches / bench_kernels;
        /* Each launched block makes one of the calls. */
        const unsigned calls = (bench_builtin_calls - bench_launches) / bench_kernels;
        for (unsigned i = 0; i < calls; ++i, ++call) {
            const std::string c = std::to_string(call);
            switch (call % 4) {
            case 0: text += "  x = __builtin_kestrin_sin_fast(x + " + c + ".0f);\n"; break;
            case 1: text += "  m = __builtin_kestrin_maxs(m, " + c + ");\n"; break;
            case 2: text += "  m += __builtin_kestrin_get_lane_id();\n"; break;
            default: text += "  x += (float)__builtin_kestrin_cycle_counter();\n"; break;
            }
            /* Every other call is followed by a launch until the kernel's
             * share is made. */
            if (i % 2 == 0 && i / 2 < launches) {
                const std::string l = std::to_string(launch++);
                if (launch % 2)
                    text += "  enqueue_kernel(q, f, n, ^{ p[" + l + "] = __builtin_kestrin_sin_fast(p[" + l +
                            "]); });\n";
                else
                    text += "  enqueue_kernel(q, f, n, ^(local void *a){ ((local int *)a)[0] = " + l + "; r[" + l +
                            "] = __builtin_kestrin_maxs(((local int *)a)[0], 3); }, 16u);\n";
            }
        }
        text += "  p[1] = x; r[1] = m; }\n";
    }
    return text;
}

std::string bench_source;

/* One front-end run on the unit; the observer, when given, sees the
 * unfinished module. */
bool bench_run(llvm::LLVMContext &context, clccp_unfinished_module_observer observer, void *data)
{
    clcc_driver driver(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0));
    if (driver.parse_options({ "-cl-std=CL2.0" }, CLCC_OPERATION_COMPILE) != 0)
        return false;
    uint32_t status = 0;
    std::unique_ptr<clcc_frontend> frontend(clcc_frontend::create(driver, &status));
    if (!frontend)
        return false;
    frontend->set_main_source(bench_source);
    std::unique_ptr<llvm::Module> module;
    clccp_observe_unfinished_modules(observer, data);
    status = frontend->run("", context, &module);
    clccp_observe_unfinished_modules(nullptr, nullptr);
    return status == 0 && module;
}

/* What a finished copy must show: the builtins gone, one kernel for each
 * launched block. */
const char *bench_check_finished(const llvm::Module &module)
{
    for (const llvm::Function &fn : module)
        if (fn.getName().contains("__builtin_kestrin"))
            return "a GPU builtin was left unlowered";
    const llvm::NamedMDNode *kernels = module.getNamedMetadata("opencl.kernels");
    if (!kernels || kernels->getNumOperands() != bench_launches)
        return "the launched blocks did not all become kernels";
    return nullptr;
}

void BM_clang_parse_and_codegen(benchmark::State &state)
{
    for (auto _ : state) {
        llvm::LLVMContext context;
        if (!bench_run(context, nullptr, nullptr)) {
            state.SkipWithError("the unit did not compile");
            return;
        }
    }
}
/* The front end parses on a thread of its own: only real time sees it. */
BENCHMARK(BM_clang_parse_and_codegen)->Unit(benchmark::kMillisecond)->UseRealTime();

/* The timing loop runs inside the observer, on the front end's thread. */
void bench_time_finishing(const llvm::Module &unfinished, clang::ASTContext &context, void *data)
{
    benchmark::State &state = *static_cast<benchmark::State *>(data);
    {
        std::unique_ptr<llvm::Module> clone = llvm::CloneModule(unfinished);
        clccp_finish_builtins_and_blocks(*clone, context);
        if (const char *fault = bench_check_finished(*clone)) {
            state.SkipWithError(fault);
            return;
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<llvm::Module> clone = llvm::CloneModule(unfinished);
        state.ResumeTiming();
        clccp_finish_builtins_and_blocks(*clone, context);
        state.PauseTiming();
        clone.reset();
        state.ResumeTiming();
    }
}

void BM_clcc_finish_builtins_and_blocks(benchmark::State &state)
{
    llvm::LLVMContext context;
    if (!bench_run(context, bench_time_finishing, &state))
        state.SkipWithError("the unit did not compile");
}
BENCHMARK(BM_clcc_finish_builtins_and_blocks)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bench_baseline(const std::string &name)
{
    static const char clang_row[] = "BM_clang_parse_and_codegen/real_time";
    return name == clang_row ? std::string() : clang_row;
}

} // namespace

int main(int argc, char **argv)
{
    bench_source = bench_unit();
    return bench_ratio_run(argc, argv, bench_baseline, "clang parse and code generation", 48, 5);
}
