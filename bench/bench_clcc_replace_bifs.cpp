/* The middle end's passes over the front end's modules of piglit's OpenCL
 * C build programs, beside LLVM's instcombine over the same modules in the
 * same run: the builtin replacement pass and the trivial-builtin rewriting
 * (with the builtin IR synthesis), which walk every call and rewrite in
 * place, and the kernel analyses (uniform variables, kernel statistics).
 * The program-scope pass and the generic-pointer rewriter run over piglit's
 * OpenCL C 2.0 programs, beside instcombine over those modules.
 * Each iteration runs over fresh copies; copying is not timed. The uniform
 * analysis also runs on one generated kernel at two sizes, ten times apart,
 * to show its time grows in step with the code. */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IRReader/IRReader.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Pass.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "bench_clcc_programs.h"
#include "bench_ratio.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_frontend.h"
#include "opencl/compiler/zuno_clcc_bif_classes.h"
#include "opencl/compiler/zuno_clcc_passes.h"

namespace {

std::vector<bench_program> bench_programs;
std::vector<bench_program> bench_cl20_programs; /* piglit's execute programs needing OpenCL C 2.0 */
std::string bench_resource_dir;

/* The front end's modules of the programs that compile, made once. */
struct bench_modules {
    llvm::LLVMContext context;
    std::vector<std::unique_ptr<llvm::Module>> modules;

    bench_modules(const std::vector<bench_program> &programs, int32_t language_version)
    {
        for (const bench_program &p : programs) {
            clcc_driver driver(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0));
            driver.defines = p.defines;
            driver.language_version = language_version;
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
    static bench_modules inputs(bench_programs, 120);
    return inputs;
}

bench_modules &bench_cl20_inputs()
{
    static bench_modules inputs(bench_cl20_programs, 200);
    return inputs;
}

typedef void (*bench_add_passes)(llvm::legacy::PassManager &manager);

/* Runs the passes over fresh copies of `modules` (module passes need a
 * module manager; function passes run in it over every function). */
void bench_run_over(benchmark::State &state, const std::vector<std::unique_ptr<llvm::Module>> &modules,
                    bench_add_passes add)
{
    if (modules.empty()) {
        state.SkipWithError("no program compiled");
        return;
    }
    std::vector<std::unique_ptr<llvm::Module>> copies;
    for (auto _ : state) {
        state.PauseTiming();
        copies.clear();
        for (const std::unique_ptr<llvm::Module> &module : modules)
            copies.push_back(llvm::CloneModule(*module));
        state.ResumeTiming();
        for (std::unique_ptr<llvm::Module> &module : copies) {
            llvm::legacy::PassManager manager;
            add(manager);
            manager.run(*module);
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)modules.size());
}

void bench_run(benchmark::State &state, bench_add_passes add)
{
    bench_run_over(state, bench_inputs().modules, add);
}

void BM_instcombine(benchmark::State &state)
{
    bench_run(state, [](llvm::legacy::PassManager &manager) {
        manager.add(llvm::createInstructionCombiningPass());
    });
}
BENCHMARK(BM_instcombine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_rewrite_and_replace_builtins(benchmark::State &state)
{
    bench_run(state, [](llvm::legacy::PassManager &manager) {
        manager.add(clcc_create_rewrite_trivial_bifs(clcc_target_for_gpu(CLCC_TARGET_KIND_GPU, 64, 0), false));
        manager.add(clcc_create_replace_bifs_kestrin());
    });
}
BENCHMARK(BM_rewrite_and_replace_builtins)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_instcombine_cl20(benchmark::State &state)
{
    bench_run_over(state, bench_cl20_inputs().modules, [](llvm::legacy::PassManager &manager) {
        manager.add(llvm::createInstructionCombiningPass());
    });
}
BENCHMARK(BM_instcombine_cl20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_program_scope_and_generic_pointers(benchmark::State &state)
{
    clcc_initialize_passes();
    bench_run_over(state, bench_cl20_inputs().modules, [](llvm::legacy::PassManager &manager) {
        manager.add(clcc_create_program_scope_pass());
        manager.add(clcc_create_gas_rewriter_pass());
    });
}
BENCHMARK(BM_program_scope_and_generic_pointers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_uniform_analysis(benchmark::State &state)
{
    clcc_initialize_passes();
    bench_run(state, [](llvm::legacy::PassManager &manager) { manager.add(new UniformVariableAnalysis()); });
}
BENCHMARK(BM_uniform_analysis)->Unit(benchmark::kMillisecond)->UseRealTime();

/* The statistics of every module, each to a new file of its own in a
 * directory of the run's. A build opens its one file before the pass
 * runs, so the opening (file-system work, several times the pass's own)
 * is not timed; the writing and closing are. */
void BM_kernel_stats(benchmark::State &state)
{
    clcc_initialize_passes();
    const std::vector<std::unique_ptr<llvm::Module>> &modules = bench_inputs().modules;
    char dir[] = "/tmp/bench_kernel_stats_XXXXXX";
    if (modules.empty() || !mkdtemp(dir)) {
        state.SkipWithError("no program compiled");
        return;
    }
    const size_t count = modules.size();
    auto file = [&](size_t i) { return std::string(dir) + "/" + std::to_string(i); };
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<llvm::Module>> copies;
        std::vector<std::unique_ptr<llvm::legacy::PassManager>> managers;
        for (size_t i = 0; i < count; ++i) {
            unlink(file(i).c_str());
            copies.push_back(llvm::CloneModule(*modules[i]));
            managers.push_back(std::make_unique<llvm::legacy::PassManager>());
            managers.back()->add(clcc_create_kernel_stats_pass(nullptr, file(i)));
        }
        state.ResumeTiming();
        for (size_t i = 0; i < count; ++i) {
            managers[i]->run(*copies[i]);
            managers[i].reset();
        }
    }
    for (size_t i = 0; i < count; ++i)
        unlink(file(i).c_str());
    rmdir(dir);
    state.SetItemsProcessed(state.iterations() * (int64_t)count);
}
BENCHMARK(BM_kernel_stats)->Unit(benchmark::kMillisecond)->UseRealTime();

/* A kernel of `blocks` diamonds, each branching on a work-item id and
 * joining in a PHI that feeds the next. */
std::unique_ptr<llvm::Module> bench_generated_kernel(llvm::LLVMContext &context, unsigned blocks)
{
    std::string ir = "declare i64 @_Z12get_local_idj(i32)\n"
                     "define void @k(i64 addrspace(1)* %out) {\nentry:\n"
                     " %id = call i64 @_Z12get_local_idj(i32 0)\n br label %b0\n";
    for (unsigned i = 0; i < blocks; ++i) {
        const std::string n = std::to_string(i), next = std::to_string(i + 1);
        const std::string in = i == 0 ? "%id" : "%v" + n;
        ir += "b" + n + ":\n %c" + n + " = icmp ult i64 " + in + ", " + n + "\n br i1 %c" + n + ", label %t" + n +
              ", label %f" + n + "\nt" + n + ":\n %x" + n + " = add i64 " + in + ", 1\n br label %j" + n + "\nf" + n +
              ":\n %y" + n + " = mul i64 " + in + ", 3\n br label %j" + n + "\nj" + n + ":\n %v" + next +
              " = phi i64 [ %x" + n + ", %t" + n + " ], [ %y" + n + ", %f" + n + " ]\n br label %b" + next + "\n";
    }
    ir += "b" + std::to_string(blocks) + ":\n store i64 %v" + std::to_string(blocks) +
          ", i64 addrspace(1)* %out\n ret void\n}\n!kernel = !{!0}\n!0 = !{void (i64 addrspace(1)*)* @k}\n";
    llvm::SMDiagnostic error;
    return llvm::parseIR(llvm::MemoryBufferRef(ir, "generated"), error, context);
}

void BM_uniform_analysis_generated(benchmark::State &state)
{
    clcc_initialize_passes();
    llvm::LLVMContext context;
    std::vector<std::unique_ptr<llvm::Module>> modules;
    if (std::unique_ptr<llvm::Module> module = bench_generated_kernel(context, (unsigned)state.range(0)))
        modules.push_back(std::move(module));
    bench_run_over(state, modules, [](llvm::legacy::PassManager &manager) {
        manager.add(new UniformVariableAnalysis());
    });
}
BENCHMARK(BM_uniform_analysis_generated)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

/* How a pass that is linear by construction grows on the same kernels
 * here (the larger one no longer fits the caches). */
void BM_instcombine_generated(benchmark::State &state)
{
    llvm::LLVMContext context;
    std::vector<std::unique_ptr<llvm::Module>> modules;
    if (std::unique_ptr<llvm::Module> module = bench_generated_kernel(context, (unsigned)state.range(0)))
        modules.push_back(std::move(module));
    bench_run_over(state, modules, [](llvm::legacy::PassManager &manager) {
        manager.add(llvm::createInstructionCombiningPass());
    });
}
BENCHMARK(BM_instcombine_generated)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

/* The piglit rows against instcombine over the same modules; each larger
 * generated kernel against its smaller one (ten times the code). */
std::string bench_baseline(const std::string &name)
{
    static const char peer[] = "BM_instcombine/real_time";
    if (name == "BM_instcombine_cl20/real_time")
        return std::string();
    if (name == "BM_program_scope_and_generic_pointers/real_time")
        return "BM_instcombine_cl20/real_time";
    for (const char *row : { "BM_uniform_analysis_generated", "BM_instcombine_generated" }) {
        if (name == std::string(row) + "/2000/real_time")
            return std::string(row) + "/200/real_time";
        if (name == std::string(row) + "/200/real_time")
            return std::string();
    }
    if (name == peer)
        return std::string();
    return peer;
}

} // namespace

int main(int argc, char **argv)
{
    /* The execute programs beside the build programs, those of 2.0. */
    const std::string build_dir = CLCC_BENCH_PIGLIT_BUILD_DIR;
    for (bench_program &p : bench_load_programs((build_dir.substr(0, build_dir.rfind('/')) + "/execute").c_str()))
        if (p.source.find("clc_version_min: 20") != std::string::npos)
            bench_cl20_programs.push_back(std::move(p));
    printf("%zu OpenCL C 2.0 programs\n", bench_cl20_programs.size());
    return bench_clcc_main(argc, argv, bench_programs, bench_resource_dir, bench_baseline,
                           "instcombine over the same modules");
}
