/* Two IR costs, each against its peer in the same run:
 * - a 100,000-node function built through the builder interface
 *   (cmpbe_build_*: side effects pinned and chained) against the same
 *   nodes made by the bare node creators;
 * - the dominator tree of a 10,000-block control-flow graph (loops with
 *   several entries included) against LLVM's DominatorTree on the same
 *   graph.
 * Items are nodes and blocks, so the rows read as ns per item; the ratio
 * lines compare each row with its peer. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/Dominators.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>

#include "bench_cmpbe_ir.h"
#include "bench_ratio.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"

namespace {

/* The node shape: every node uses two earlier values; one in eight is a
 * store through a global pointer, one in eight a constant. */
struct node_shape {
    std::vector<uint32_t> a, b, kind;
    explicit node_shape(uint32_t n) : a(n), b(n), kind(n)
    {
        std::mt19937 rng(12345);
        for (uint32_t i = 0; i < n; ++i) {
            a[i] = i ? rng() % i : 0;
            b[i] = i ? rng() % i : 0;
            kind[i] = i < 2 ? 1 : rng() % 8; /* 0 store, 1 constant, else add */
        }
    }
};

const uint32_t kNodes = 100000;

template <bool through_builder> void build_function(benchmark::State &state)
{
    static const node_shape shape(kNodes);
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type gptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    std::vector<cmpbep_node *> values(kNodes);
    for (auto _ : state) {
        bench_ir ir;
        cmpbep_shader *s = &ir.shader;
        cmpbep_block *b = cmpbe_build_block(s, ir.fn);
        cmpbep_node *address = cmpbep_node_new_op0(s, b, CMPBE_OP_UNDEF, gptr);
        uint32_t made = 0;
        for (uint32_t i = 0; i < kNodes; ++i) {
            cmpbep_node *x = values[shape.a[i]], *y = values[shape.b[i]];
            cmpbep_node *n;
            switch (shape.kind[i]) {
            case 1: n = cmpbep_node_new_const_int(s, b, i, 1, CMPBEP_SIZE_CODE_32); break;
            case 0:
                n = through_builder ? cmpbe_build_op2(s, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, address, x)
                                    : cmpbep_node_new_op2(s, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, address, x);
                break;
            default:
                n = through_builder ? cmpbe_build_op2(s, b, CMPBE_OP_ADD, i32, x, y)
                                    : cmpbep_node_new_op2(s, b, CMPBE_OP_ADD, i32, x, y);
                break;
            }
            /* A store is no value: later nodes use the one before it. */
            values[i] = shape.kind[i] == 0 ? (i ? values[i - 1] : address) : n;
            made += n != nullptr;
        }
        if (made != kNodes)
            state.SkipWithError("a node could not be built");
        benchmark::DoNotOptimize(b->tail);
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}

void BM_build_nodes_creators(benchmark::State &state)
{
    build_function<false>(state);
}
void BM_build_nodes_builder(benchmark::State &state)
{
    build_function<true>(state);
}
BENCHMARK(BM_build_nodes_creators)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_nodes_builder)->Unit(benchmark::kMillisecond);

/* ---- Dominators ----------------------------------------------------------------------------------------- */

const uint32_t kBlocks = 10000;

/* Block i falls through to i + 1; half the blocks also branch to a random
 * block other than the entry (forward, backward or to themselves). The
 * last block exits. */
struct cfg_shape {
    std::vector<int> second;
    cfg_shape() : second(kBlocks, -1)
    {
        std::mt19937 rng(99);
        for (uint32_t i = 0; i + 1 < kBlocks; ++i)
            if (rng() % 2)
                second[i] = 1 + (int)(rng() % (kBlocks - 1));
    }
};

const cfg_shape &shape_of_cfg()
{
    static const cfg_shape shape;
    return shape;
}

void BM_dominators_llvm(benchmark::State &state)
{
    const cfg_shape &shape = shape_of_cfg();
    llvm::LLVMContext context;
    llvm::Module module("bench", context);
    llvm::FunctionType *type =
        llvm::FunctionType::get(llvm::Type::getVoidTy(context), {llvm::Type::getInt1Ty(context)}, false);
    llvm::Function *f = llvm::Function::Create(type, llvm::GlobalValue::ExternalLinkage, "main", module);
    std::vector<llvm::BasicBlock *> blocks;
    for (uint32_t i = 0; i < kBlocks; ++i)
        blocks.push_back(llvm::BasicBlock::Create(context, "", f));
    for (uint32_t i = 0; i + 1 < kBlocks; ++i) {
        if (shape.second[i] < 0)
            llvm::BranchInst::Create(blocks[i + 1], blocks[i]);
        else
            llvm::BranchInst::Create(blocks[shape.second[i]], blocks[i + 1], f->getArg(0), blocks[i]);
    }
    llvm::ReturnInst::Create(context, blocks.back());
    llvm::DominatorTree tree;
    for (auto _ : state) {
        tree.recalculate(*f);
        benchmark::DoNotOptimize(tree.getRootNode());
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

void BM_dominators_ir(benchmark::State &state)
{
    const cfg_shape &shape = shape_of_cfg();
    bench_ir ir;
    cmpbep_shader *s = &ir.shader;
    std::vector<cmpbep_block *> blocks;
    for (uint32_t i = 0; i < kBlocks; ++i)
        blocks.push_back(cmpbe_build_block(s, ir.fn));
    for (uint32_t i = 0; i + 1 < kBlocks; ++i) {
        if (shape.second[i] < 0) {
            cmpbe_build_set_terminator(s, blocks[i], CMPBE_TERM_KIND_JUMP, nullptr, blocks[i + 1], nullptr);
        } else {
            cmpbep_node *c = cmpbep_node_new_op0(s, blocks[i], CMPBE_OP_UNDEF, CMPBEP_TYPE_KIND_BOOL);
            cmpbe_build_set_terminator(s, blocks[i], CMPBE_TERM_KIND_JUMP, c, blocks[shape.second[i]],
                                       blocks[i + 1]);
        }
    }
    cmpbe_build_return(s, blocks.back(), 0, nullptr);
    /* The analysis's sets and records on an arena of their own, reset
     * between runs as a pass pipeline's would be. */
    cmpbep_pool scratch;
    cmpbep_pool_init(&scratch, 1 << 20, &ir.allocator);
    for (auto _ : state) {
        for (cmpbep_block *b : blocks)
            b->domtree = nullptr;
        if (!cmpbep_function_domtree_analyze(&scratch, ir.fn, 0))
            state.SkipWithError("no dominators");
        benchmark::DoNotOptimize(blocks.back()->domtree);
        state.PauseTiming();
        cmpbep_pool_reset(&scratch);
        state.ResumeTiming();
    }
    cmpbep_pool_free_all(&scratch);
    state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_dominators_llvm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dominators_ir)->Unit(benchmark::kMicrosecond);

std::string baseline_of(const std::string &name)
{
    if (name == "BM_build_nodes_builder")
        return "BM_build_nodes_creators";
    if (name == "BM_dominators_ir")
        return "BM_dominators_llvm";
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    bench_keep_freed_arenas();
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "the peer", 28, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
