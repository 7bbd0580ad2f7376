/* Input-modifier and global constant propagation (in the pipelines'
 * order) against LLVM's machine-cse over the same machine functions in
 * the same run: the kernels of piglit's OpenCL C execute programs (the
 * first 400) built by the OpenCL C compiler, prepared for the GPU and
 * selected. Each iteration selects fresh copies with the timer stopped;
 * only the passes under test (and the analyses they ask for) are timed.
 * Read the ratio: the two passes together aim at 3x machine-cse or less. */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/Analysis/TargetTransformInfo.h>
#include <llvm/CodeGen/MachineFunctionPass.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/TargetPassConfig.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Pass.h>
#include <llvm/PassRegistry.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Transforms/Utils/Cloning.h>

#include "bench/bench_clcc_programs.h"
#include "bench/bench_ratio.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/zuno_backend_passes.h"
#include "compiler/backend/zuno_backend.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_bridge.h"
#include "opencl/compiler/zuno_clcc_compiler.h"
#include "opencl/compiler/zuno_clcc_driver.h"
#include "opencl/compiler/zuno_clcc_kernel_module.h"

using namespace llvm;

namespace {

/* Starts or stops the benchmark's timer as the pass manager reaches it,
 * once per machine function; where it stops it, it counts the function's
 * instructions into `instructions`. */
struct bench_timer final : MachineFunctionPass {
    static char ID;
    benchmark::State &state;
    bool resume;
    size_t *instructions;
    bench_timer(benchmark::State &state, bool resume, size_t *instructions = nullptr)
        : MachineFunctionPass(ID), state(state), resume(resume), instructions(instructions)
    {
    }
    void getAnalysisUsage(AnalysisUsage &AU) const override
    {
        AU.setPreservesAll();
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
char bench_timer::ID;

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

    corpus()
    {
        if (clcc_context_create(nullptr, &context) != 0)
            return;
        const std::string build_dir = CLCC_BENCH_PIGLIT_BUILD_DIR;
        const std::vector<bench_program> programs =
            bench_load_programs((build_dir.substr(0, build_dir.rfind('/')) + "/execute").c_str());
        for (size_t p = 0; p < programs.size() && kernels.size() < 400; ++p) {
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
            for (uint32_t k = 0; k < count && kernels.size() < 400; ++k) {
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

corpus &the_corpus()
{
    static corpus c;
    return c;
}

Pass *registered(const char *argument)
{
    const PassInfo *info = zunoLookupPass(argument);
    if (!info)
        info = PassRegistry::getPassRegistry()->getPassInfo(argument);
    return info ? info->createPass() : nullptr;
}

/* Selects fresh copies of every kernel and times the registered passes
 * `arguments` over each of their machine functions (none: the timer's
 * own cost). */
void bench_passes(benchmark::State &state, std::vector<const char *> arguments)
{
    corpus &c = the_corpus();
    if (!c.machine) {
        state.SkipWithError("no corpus kernels or no target machine");
        return;
    }
    auto *tm = static_cast<LLVMTargetMachine *>(c.machine.get());
    size_t instructions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (kernel_module &k : c.kernels) {
            std::unique_ptr<Module> copy = kestrinCloneModule(*k.prepared.module);
            legacy::PassManager pm;
            kestrin_add_library_info_pass(pm, k.options);
            pm.add(createTargetTransformInfoWrapperPass(tm->getTargetIRAnalysis()));
            TargetPassConfig *config = tm->createPassConfig(pm);
            pm.add(config);
            pm.add(new MachineModuleInfoWrapperPass(tm));
            if (config->addISelPasses()) {
                state.SkipWithError("no selection passes");
                return;
            }
            config->setInitialized();
            pm.add(new bench_timer(state, true));
            for (const char *argument : arguments) {
                Pass *pass = registered(argument);
                if (!pass) {
                    state.SkipWithError(argument);
                    return;
                }
                pm.add(pass);
            }
            pm.add(new bench_timer(state, false, &instructions));
            pm.run(*copy);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(c.kernels.size()));
    /* The instructions the functions hold after the passes, per iteration. */
    state.counters["instructions"] = double(instructions) / double(state.iterations());
}

void BM_global_modifiers_and_constants(benchmark::State &state)
{
    bench_passes(state, { "KestrinGlobalModifiers", "KestrinGlobalConstProp" });
}

void BM_machine_cse(benchmark::State &state)
{
    bench_passes(state, { "machine-cse" });
}

/* The selected functions as they are: what the rows start from. */
void BM_selected(benchmark::State &state)
{
    bench_passes(state, {});
}

BENCHMARK(BM_global_modifiers_and_constants)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_machine_cse)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_selected)->Unit(benchmark::kMillisecond)->Iterations(4);

std::string bench_baseline(const std::string &name)
{
    return name.rfind("BM_global_modifiers_and_constants", 0) == 0 ? "BM_machine_cse/iterations:4" : "";
}

} // namespace

int main(int argc, char **argv)
{
    kestrinInitializeBackend();
    return bench_ratio_run(argc, argv, bench_baseline, "machine-cse", 40, 5);
}
