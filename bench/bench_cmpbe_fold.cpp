/* The constant folder against its floor, in the same run: folding a node
 * costs the CONSTANT it creates plus the lanes it computes, so each fold
 * row is read as a multiple of creating the same CONSTANT directly (a
 * 4-lane binary32 FADD, a binary32 FMA, 4-lane 32-bit ADD, MUL and SHL).
 * The early return for a node with a non-constant operand is read in
 * ns per node. Items are nodes; arenas are renewed between batches outside
 * the timed region. */
#include <benchmark/benchmark.h>

#include <string>

#include "bench_cmpbe_ir.h"
#include "bench_ratio.h"
#include "cmpbe/fold/zuno_cmpbe_fold.h"

namespace {

const uint32_t kBatch = 4096;

/* A shader, function and block on a fresh arena, with the node to fold. */
struct bench_fold : bench_ir {
    cmpbep_block *block = nullptr;
    cmpbep_node *node = nullptr;

    bench_fold(cmpbe_op op, cmpbe_type type, uint32_t count, const uint32_t *a, const uint32_t *b, bool open)
    {
        block = cmpbep_block_new(&shader, fn);
        cmpbep_node *x = cmpbep_node_new_const_u32(&shader, block, cmpbep_type_with_vector_size(type, count), count, a);
        cmpbep_node *y = open ? cmpbep_node_new(block, CMPBE_OP_UNDEF, type)
                              : cmpbep_node_new_const_u32(&shader, block, type, cmpbep_type_vector_size(type), b);
        node = cmpbep_node_new(block, op, type);
        cmpbep_node_set_operand(node, 0, x);
        cmpbep_node_set_operand(node, 1, y);
    }
};

const cmpbe_type f32x4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
const cmpbe_type f32x1 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type i32x4 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);
const uint32_t lanes_a[4] = {0x3f800000, 0x40490fdb, 0xc2c80000, 0x3e99999a};
const uint32_t lanes_b[4] = {0x3f000000, 0x3dcccccd, 0x42f60000, 0x00000007};

/* Runs `body` kBatch times per batch on a fresh fixture. */
template <typename Body>
void run_batches(benchmark::State &state, cmpbe_op op, cmpbe_type type, uint32_t count, bool open, Body body)
{
    while (state.KeepRunningBatch(kBatch)) {
        state.PauseTiming();
        bench_fold *f = new bench_fold(op, type, count, lanes_a, lanes_b, open);
        state.ResumeTiming();
        for (uint32_t i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(body(f));
        state.PauseTiming();
        delete f;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}

/* The floor: a CONSTANT of the fold's result shape made directly. */
void BM_constant_f32x4(benchmark::State &state)
{
    run_batches(state, CMPBE_OP_FADD, f32x4, 4, false, [](bench_fold *f) {
        return cmpbep_node_new_const_u32(&f->shader, f->block, f32x4, 4, lanes_a);
    });
}
void BM_constant_f32x1(benchmark::State &state)
{
    run_batches(state, CMPBE_OP_FMA, f32x1, 2, false, [](bench_fold *f) {
        return cmpbep_node_new_const_u32(&f->shader, f->block, f32x1, 1, lanes_a);
    });
}

template <cmpbe_op op> void BM_fold(benchmark::State &state)
{
    const bool fma = op == CMPBE_OP_FMA;
    const cmpbe_type type = fma ? f32x1 : op == CMPBE_OP_FADD ? f32x4 : i32x4;
    run_batches(state, op, type, fma ? 2 : 4, false,
                [](bench_fold *f) { return cmpbep_constant_fold_node(&f->shader, f->node); });
}

void BM_fold_open_operand(benchmark::State &state)
{
    run_batches(state, CMPBE_OP_FADD, f32x4, 4, true,
                [](bench_fold *f) { return cmpbep_constant_fold_node(&f->shader, f->node); });
}

BENCHMARK(BM_constant_f32x4);
BENCHMARK(BM_constant_f32x1);
BENCHMARK_TEMPLATE(BM_fold, CMPBE_OP_FADD);
BENCHMARK_TEMPLATE(BM_fold, CMPBE_OP_FMA);
BENCHMARK_TEMPLATE(BM_fold, CMPBE_OP_ADD);
BENCHMARK_TEMPLATE(BM_fold, CMPBE_OP_MUL);
BENCHMARK_TEMPLATE(BM_fold, CMPBE_OP_SHL);
BENCHMARK(BM_fold_open_operand);

std::string baseline_of(const std::string &name)
{
    if (name.find("BM_fold<") != 0)
        return std::string();
    return name.find("CMPBE_OP_FMA") != std::string::npos ? "BM_constant_f32x1" : "BM_constant_f32x4";
}

} // namespace

int main(int argc, char **argv)
{
    /* Freed arena blocks stay with malloc between batches. */
    bench_keep_freed_arenas();
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "creating the constant", 28, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
