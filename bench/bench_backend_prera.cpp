/* The pre-allocation cluster scheduler ("machine-scheduler-cluster")
 * against LLVM's generic machine scheduler ("machine-scheduler") over the
 * same machine functions in the same run: the corpus kernels (piglit's
 * OpenCL C execute programs; the first 400, and every kernel the cluster
 * scheduler gives a new order to) selected and taken through the pipeline
 * up to the machine scheduler with the timer stopped. The cluster scheduler is
 * timed where the pipeline runs it, on the generic scheduler's order; the
 * analyses both ask for are built before the timer starts. Read the
 * ratio: the cluster scheduler aims at 3x the generic one or less. */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm/Support/CommandLine.h>

#include "bench/bench_backend_kernels.h"
#include "bench/bench_ratio.h"

using namespace llvm;
using namespace bench_backend;

namespace {

/* Records the function's instruction order into `order` or, given
 * `reordered`, counts the function there when its order is no longer the
 * one recorded: a pair of them around a scheduler counts what it moved. */
struct order_probe final : MachineFunctionPass {
    static inline char ID;
    std::vector<const MachineInstr *> &order;
    size_t *reordered;
    order_probe(std::vector<const MachineInstr *> &order, size_t *reordered = nullptr)
        : MachineFunctionPass(ID), order(order), reordered(reordered)
    {
    }
    void getAnalysisUsage(AnalysisUsage &AU) const override
    {
        AU.setPreservesAll();
        MachineFunctionPass::getAnalysisUsage(AU);
    }
    bool runOnMachineFunction(MachineFunction &MF) override
    {
        std::vector<const MachineInstr *> now;
        for (const MachineBasicBlock &MBB : MF)
            for (const MachineInstr &MI : MBB)
                now.push_back(&MI);
        if (reordered)
            *reordered += now != order;
        else
            order = std::move(now);
        return false;
    }
};

/* The pass configuration stops where the schedulers start (set once). */
bool stop_before_the_schedulers()
{
    cl::Option *stop = cl::getRegisteredOptions()["stop-before"];
    return stop && (stop->getNumOccurrences() || !stop->addOccurrence(0, "stop-before", "machine-scheduler"));
}

/* Takes a fresh copy of `k` up to the machine scheduler, then runs the
 * generic scheduler and, with `cluster`, the cluster scheduler after it;
 * with `state`, only the one under test is timed. Counts the functions
 * the one under test gives a new order into `reordered` and the
 * instructions it leaves into `instructions`; false when a pass is
 * missing. */
bool schedule(corpus &c, kernel_module &k, bool cluster, benchmark::State *state, size_t &instructions,
              size_t &reordered)
{
    std::unique_ptr<Module> copy = kestrinCloneModule(*k.prepared.module);
    legacy::PassManager pm;
    TargetPassConfig *config = add_selection(pm, c, k);
    if (!config)
        return false;
    config->addMachinePasses();
    config->setInitialized();
    std::unique_ptr<Pass> generic(registered("machine-scheduler"));
    std::unique_ptr<Pass> clustered(cluster ? registered("machine-scheduler-cluster") : nullptr);
    if (!generic || (cluster && !clustered))
        return false;
    if (cluster)
        pm.add(generic.release());
    std::vector<const MachineInstr *> order;
    pm.add(new order_probe(order));
    if (state)
        pm.add(new bench_timer(*state, true, nullptr, true));
    pm.add(cluster ? clustered.release() : generic.release());
    if (state)
        pm.add(new bench_timer(*state, false, &instructions));
    pm.add(new order_probe(order, &reordered));
    pm.run(*copy);
    return true;
}

/* The kernels of the whole corpus the cluster scheduler gives a new
 * order to: where it does its full work. */
std::vector<kernel_module *> &reordered_kernels()
{
    static std::vector<kernel_module *> kernels = [] {
        std::vector<kernel_module *> found;
        corpus &c = the_whole_corpus();
        if (!c.machine || !stop_before_the_schedulers())
            return found;
        for (kernel_module &k : c.kernels) {
            size_t instructions = 0, reordered = 0;
            if (schedule(c, k, true, nullptr, instructions, reordered) && reordered)
                found.push_back(&k);
        }
        return found;
    }();
    return kernels;
}

/* The first 400 kernels of the corpus. */
std::vector<kernel_module *> &first_kernels()
{
    static std::vector<kernel_module *> kernels = [] {
        std::vector<kernel_module *> first;
        corpus &c = the_whole_corpus();
        for (size_t i = 0; i < c.kernels.size() && i < 400; ++i)
            first.push_back(&c.kernels[i]);
        return first;
    }();
    return kernels;
}

void bench_schedulers(benchmark::State &state, const std::vector<kernel_module *> &kernels, bool cluster)
{
    corpus &c = the_whole_corpus();
    if (!c.machine || kernels.empty() || !stop_before_the_schedulers()) {
        state.SkipWithError("no corpus kernels, no target machine or no pipeline stop");
        return;
    }
    size_t instructions = 0, reordered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (kernel_module *k : kernels)
            if (!schedule(c, *k, cluster, &state, instructions, reordered)) {
                state.SkipWithError("no selection passes or no scheduler");
                return;
            }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kernels.size()));
    /* Per iteration: the instructions the scheduled functions hold, and
     * the functions whose order the scheduler under test changed. */
    state.counters["instructions"] = double(instructions) / double(state.iterations());
    state.counters["reordered"] = double(reordered) / double(state.iterations());
}

void BM_cluster_scheduler(benchmark::State &state)
{
    bench_schedulers(state, first_kernels(), true);
}

void BM_generic_scheduler(benchmark::State &state)
{
    bench_schedulers(state, first_kernels(), false);
}

void BM_cluster_scheduler_reordering(benchmark::State &state)
{
    bench_schedulers(state, reordered_kernels(), true);
}

void BM_generic_scheduler_reordering(benchmark::State &state)
{
    bench_schedulers(state, reordered_kernels(), false);
}

BENCHMARK(BM_cluster_scheduler)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_generic_scheduler)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_cluster_scheduler_reordering)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_generic_scheduler_reordering)->Unit(benchmark::kMillisecond)->Iterations(2);

std::string bench_baseline(const std::string &name)
{
    if (name.rfind("BM_cluster_scheduler_reordering", 0) == 0)
        return "BM_generic_scheduler_reordering/iterations:2";
    return name.rfind("BM_cluster_scheduler", 0) == 0 ? "BM_generic_scheduler/iterations:4" : "";
}

} // namespace

int main(int argc, char **argv)
{
    kestrinInitializeBackend();
    return bench_ratio_run(argc, argv, bench_baseline, "LLVM's machine scheduler", 40, 5);
}
