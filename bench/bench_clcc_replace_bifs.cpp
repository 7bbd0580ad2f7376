/* The builtin replacement pass and the trivial-builtin rewriting (with the
 * builtin IR synthesis) over the front end's modules of piglit's OpenCL C
 * build programs, beside LLVM's instcombine over the same modules in the
 * same run: both walk every call and rewrite in place. Each iteration runs
 * over fresh copies; copying is not timed. */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "bench_clcc_programs.h"
#include "bench_ratio.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

std::vector<bench_program> bench_programs;
std::string bench_resource_dir;

/* The front end's modules of the programs that compile, made once. */
struct bench_modules {
    llvm::LLVMContext context;
    std::vector<std::unique_ptr<llvm::Module>> modules;

    bench_modules()
    {
        for (const bench_program &p : bench_programs) {
            clcc_driver driver(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0));
            driver.defines = p.defines;
            uint32_t status = 0;
            std::unique_ptr<clcc_frontend> frontend(clcc_frontend::create(driver, &status));
            if (!frontend)
                continue;
            frontend->set_main_source(p.source);
            std::unique_ptr<llvm::Module> module;
            if (frontend->run("", context, &module) == 0 && module)
                modules.push_back(std::move(module));
        }
    }
};

bench_modules &bench_inputs()
{
    static bench_modules inputs;
    return inputs;
}

typedef void (*bench_add_passes)(llvm::legacy::FunctionPassManager &manager);

void bench_run(benchmark::State &state, bench_add_passes add)
{
    bench_modules &inputs = bench_inputs();
    if (inputs.modules.empty()) {
        state.SkipWithError("no program compiled");
        return;
    }
    std::vector<std::unique_ptr<llvm::Module>> copies;
    for (auto _ : state) {
        state.PauseTiming();
        copies.clear();
        for (const std::unique_ptr<llvm::Module> &module : inputs.modules)
            copies.push_back(llvm::CloneModule(*module));
        state.ResumeTiming();
        for (std::unique_ptr<llvm::Module> &module : copies) {
            llvm::legacy::FunctionPassManager manager(module.get());
            add(manager);
            manager.doInitialization();
            for (llvm::Function &function : *module)
                if (!function.isDeclaration())
                    manager.run(function);
            manager.doFinalization();
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)inputs.modules.size());
}

void BM_instcombine(benchmark::State &state)
{
    bench_run(state, [](llvm::legacy::FunctionPassManager &manager) {
        manager.add(llvm::createInstructionCombiningPass());
    });
}
BENCHMARK(BM_instcombine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_rewrite_and_replace_builtins(benchmark::State &state)
{
    bench_run(state, [](llvm::legacy::FunctionPassManager &manager) {
        manager.add(clcc_create_rewrite_trivial_bifs(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0), false));
        manager.add(clcc_create_replace_bifs_kestrin());
    });
}
BENCHMARK(BM_rewrite_and_replace_builtins)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string bench_baseline(const std::string &name)
{
    static const char peer[] = "BM_instcombine/real_time";
    return name == peer ? std::string() : peer;
}

} // namespace

int main(int argc, char **argv)
{
    return bench_clcc_main(argc, argv, bench_programs, bench_resource_dir, bench_baseline,
                           "instcombine over the same modules");
}
