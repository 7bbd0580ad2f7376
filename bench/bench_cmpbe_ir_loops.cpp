/* The loop nest of a 10,000-block function (a seeded random reducible CFG
 * with forward branches and back edges) against LLVM's DominatorTree plus
 * LoopInfo on the same CFG as an LLVM function, in the same run. Both rows
 * start from a built function and end with the nest; the ratio is the IR's
 * time as a multiple of LLVM's. */
#include <benchmark/benchmark.h>

#include <random>

#include <llvm/Analysis/LoopInfo.h>
#include <llvm/IR/Dominators.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>

#include "bench_cmpbe_ir.h"
#include "bench_ratio.h"
#include "cmpbe/tests/cmpbe_random_cfg.h"

namespace {

const uint32_t bench_blocks = 10000;

random_cfg bench_cfg()
{
    std::mt19937 rng(20261218u);
    return random_cfg_make(rng, bench_blocks);
}

void BM_loops_llvm(benchmark::State &state)
{
    const random_cfg g = bench_cfg();
    llvm::LLVMContext context;
    llvm::Module module("loops", context);
    llvm::Function *f = random_cfg_to_llvm(g, module);
    for (auto _ : state) {
        llvm::DominatorTree dt(*f);
        llvm::LoopInfo li(dt);
        benchmark::DoNotOptimize(li.getLoopFor(&f->getEntryBlock()));
    }
    state.SetItemsProcessed(state.iterations() * bench_blocks);
}

void BM_loops_cmpbe(benchmark::State &state)
{
    const random_cfg g = bench_cfg();
    bench_ir m;
    random_cfg_to_ir(g, &m.shader, m.fn);
    /* The cached dominators stay with the function; each run builds the
     * nest from them in arenas of its own. */
    cmpbep_function_renumber(&m.pool, m.fn);
    for (auto _ : state) {
        cmpbep_pool records, temp;
        cmpbep_pool_init(&records, 1 << 20, &m.allocator);
        cmpbep_pool_init(&temp, 1 << 20, &m.allocator);
        benchmark::DoNotOptimize(cmpbep_function_find_loops(&records, &temp, m.fn));
        cmpbep_pool_free_all(&temp);
        cmpbep_pool_free_all(&records);
    }
    state.SetItemsProcessed(state.iterations() * bench_blocks);
}

BENCHMARK(BM_loops_llvm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_loops_cmpbe)->Unit(benchmark::kMicrosecond);

std::string baseline_of(const std::string &name)
{
    return name.compare(0, 14, "BM_loops_cmpbe") == 0 ? "BM_loops_llvm" : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, baseline_of, "LLVM's time", 16, 6);
}
