/* The back-end machine-pass benchmarks' corpus: the kernels of piglit's
 * OpenCL C execute programs (the first 400, or all of them) built by the
 * OpenCL C compiler and prepared for the GPU, with the target machine for
 * them, built once; and the pass that starts or stops the timer inside a pass
 * manager's run. */
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <llvm/Analysis/AliasAnalysis.h>
#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/CodeGen/LiveIntervals.h>
#include <llvm/CodeGen/MachineDominators.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/CodeGen/MachineLoopInfo.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/SlotIndexes.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Pass.h>
#include <llvm/PassRegistry.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "bench/bench_clcc_programs.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/zuno_backend.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"

namespace bench_backend {

using namespace llvm;

/* Starts or stops the benchmark's timer as the pass manager reaches it,
 * once per machine function; where it stops it, it counts the function's
 * instructions into `instructions`. With `scheduling`, the analyses the
 * machine schedulers ask for are built before it, outside the timed part. */
struct bench_timer final : MachineFunctionPass {
    static inline char ID;
    benchmark::State &state;
    bool resume;
    size_t *instructions;
    bool scheduling;
    bench_timer(benchmark::State &state, bool resume, size_t *instructions = nullptr, bool scheduling = false)
        : MachineFunctionPass(ID), state(state), resume(resume), instructions(instructions), scheduling(scheduling)
    {
    }
    void getAnalysisUsage(AnalysisUsage &AU) const override
    {
        AU.setPreservesAll();
        if (scheduling) {
            AU.addRequired<AAResultsWrapperPass>();
            AU.addRequired<MachineDominatorTree>();
            AU.addRequired<MachineLoopInfo>();
            AU.addRequired<SlotIndexes>();
            AU.addRequired<LiveIntervals>();
        }
        MachineFunctionPass::getAnalysisUsage(AU);
    }
    bool runOnMachineFunction(MachineFunction &MF) override
    {
        if (resume) {
            state.ResumeTiming();
            return false;
        }
        state.PauseTiming();
        for (const MachineBasicBlock &MBB : MF)
            *instructions += MBB.size();
        return false;
    }
};

struct quiet_diagnostics final : DiagnosticHandler {
    bool handleDiagnostics(const DiagnosticInfo &) override { return true; }
};

struct kernel_module {
    std::unique_ptr<clcc_record_allocator> records;
    clcc_build_options options;
    clcc_kernel_module prepared;
};

/* The corpus, built once: the compiler objects own the contexts the
 * prepared modules live in. */
struct corpus {
    clcc_context *context = nullptr;
    std::vector<clcc_compiler *> compilers;
    std::vector<kernel_module> kernels;
    std::unique_ptr<TargetMachine> machine;

    explicit corpus(size_t limit)
    {
        if (clcc_context_create(nullptr, &context) != 0)
            return;
        const std::string build_dir = CLCC_BENCH_PIGLIT_BUILD_DIR;
        const std::vector<bench_program> programs =
            bench_load_programs((build_dir.substr(0, build_dir.rfind('/')) + "/execute").c_str());
        for (size_t p = 0; p < programs.size() && kernels.size() < limit; ++p) {
            clcc_compiler *compiler = nullptr;
            if (clcc_compiler_create(2, 64, 0, context, &compiler) != 0)
                continue;
            compilers.push_back(compiler);
            if (clcc_build(compiler, programs[p].source.c_str(), programs[p].options.c_str()) != 0 ||
                !compiler->module)
                continue;
            uint32_t count = 0;
            const char *const *names = nullptr;
            if (clcc_get_kernel_names(compiler, &count, &names) != 0)
                continue;
            for (uint32_t k = 0; k < count && kernels.size() < limit; ++k) {
                std::unique_ptr<Module> clone = CloneModule(*compiler->module);
                Function *function = clone->getFunction(names[k]);
                if (!function)
                    continue;
                kernel_module m;
                m.records = std::make_unique<clcc_record_allocator>();
                m.options = clcc_build_options_for(*compiler, names[k]);
                if (kestrin_prepare_kernel_module(m.options, *clone, *function, *m.records, m.prepared) != 0 ||
                    !m.prepared.module)
                    continue;
                m.prepared.module->getContext().setDiagnosticHandler(std::make_unique<quiet_diagnostics>());
                kernels.push_back(std::move(m));
            }
        }
        if (kernels.empty())
            return;
        const clcc_build_options &first = kernels.front().options;
        const KestrinTriple triple(kernels.front().prepared.module->getTargetTriple());
        std::string error;
        if (const Target *target = kestrinLookupTarget(triple, error))
            machine.reset(target->createTargetMachine(
                triple.str(), kestrin_gpu_code_name(CLCC_DEFAULT_GPU_ID), "", TargetOptions(), None, None,
                CodeGenOpt::Level(kestrin_codegen_opt_level(first))));
    }
    ~corpus()
    {
        kernels.clear();
        for (clcc_compiler *c : compilers)
            clcc_compiler_destroy(c);
        clcc_context_destroy(context);
    }
};

inline corpus &the_corpus()
{
    static corpus c(400);
    return c;
}

inline corpus &the_whole_corpus()
{
    static corpus c(SIZE_MAX);
    return c;
}

/* Adds to `pm` the kernel's library information, the target's analyses
 * and pass configuration and the selection passes; the configuration, or
 * null when it gives no selection passes. */
inline TargetPassConfig *add_selection(legacy::PassManager &pm, corpus &c, const kernel_module &k)
{
    auto *tm = static_cast<LLVMTargetMachine *>(c.machine.get());
    kestrin_add_library_info_pass(pm, k.options);
    pm.add(createTargetTransformInfoWrapperPass(tm->getTargetIRAnalysis()));
    TargetPassConfig *config = tm->createPassConfig(pm);
    pm.add(config);
    pm.add(new MachineModuleInfoWrapperPass(tm));
    return config->addISelPasses() ? nullptr : config;
}

inline Pass *registered(const char *argument)
{
    const PassInfo *info = zunoLookupPass(argument);
    if (!info)
        info = PassRegistry::getPassRegistry()->getPassInfo(argument);
    return info ? info->createPass() : nullptr;
}

} // namespace bench_backend
