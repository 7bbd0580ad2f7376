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

#include "bench/bench_backend_kernels.h"
#include "bench/bench_ratio.h"

using namespace llvm;
using namespace bench_backend;

namespace {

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
    size_t instructions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (kernel_module &k : c.kernels) {
            std::unique_ptr<Module> copy = kestrinCloneModule(*k.prepared.module);
            legacy::PassManager pm;
            TargetPassConfig *config = add_selection(pm, c, k);
            if (!config) {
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
