/* The node simplifier's cost:
 * - a 10,000-node function built through the builder interface with
 *   simplification on (every node expanded, folded or rewritten as it is
 *   made) against the same function built with it off; the ratio line is
 *   the price of simplifying at build time;
 * - the simplify_nodes pass over that function (built without
 *   simplification, outside the timed region), reported in nodes per
 *   second.
 * The nodes mix integer and float arithmetic, shifts, bitwise operations,
 * comparisons, selects and swizzles over earlier values and constants, so
 * some nodes fold, some rewrite and most stay; the nodes_made counter shows
 * how many nodes each build made (a fold or rewrite makes new ones). */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "bench_cmpbe_ir.h"
#include "bench_ratio.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

const uint32_t kNodes = 10000;

/* Node i's op and its two earlier operands. */
struct node_shape {
    std::vector<uint32_t> a, b, kind;
    node_shape() : a(kNodes), b(kNodes), kind(kNodes)
    {
        std::mt19937 rng(2024);
        for (uint32_t i = 0; i < kNodes; ++i) {
            a[i] = i ? rng() % i : 0;
            b[i] = i ? rng() % i : 0;
            kind[i] = i < 4 ? i % 2 : rng() % 12;
        }
    }
};

/* Builds the function; integer values and float values live in separate
 * lists so every node is well typed. */
bool build(bench_ir &ir, cmpbep_block *b, const node_shape &shape)
{
    cmpbep_shader *s = &ir.shader;
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);
    const cmpbe_type f32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 4);
    std::vector<cmpbep_node *> ints, floats;
    ints.push_back(cmpbe_build_op0(s, b, CMPBE_OP_UNDEF, i32));
    floats.push_back(cmpbe_build_op0(s, b, CMPBE_OP_UNDEF, f32));
    cmpbep_node *one = cmpbep_node_new_const_int(s, b, 1, 4, CMPBEP_SIZE_CODE_32);
    cmpbep_node *eight = cmpbep_node_new_const_int(s, b, 8, 4, CMPBEP_SIZE_CODE_32);
    cmpbep_node *half = cmpbep_node_new_const_float(s, b, 4, CMPBEP_SIZE_CODE_32, 0.5);
    cmpbep_node *nzero = cmpbep_node_new_const_float(s, b, 4, CMPBEP_SIZE_CODE_32, -0.0);
    for (uint32_t i = 0; i < kNodes; ++i) {
        cmpbep_node *x = ints[shape.a[i] % ints.size()], *y = ints[shape.b[i] % ints.size()];
        cmpbep_node *p = floats[shape.a[i] % floats.size()], *q = floats[shape.b[i] % floats.size()];
        cmpbep_node *n = nullptr;
        bool is_float = false;
        switch (shape.kind[i]) {
        case 0: n = cmpbep_node_new_const_int(s, b, i, 4, CMPBEP_SIZE_CODE_32); break;
        case 1:
            n = cmpbep_node_new_const_float(s, b, 4, CMPBEP_SIZE_CODE_32, i * 0.25);
            is_float = true;
            break;
        case 2: n = cmpbe_build_op2(s, b, CMPBE_OP_ADD, i32, x, y); break;
        case 3: n = cmpbe_build_op2(s, b, CMPBE_OP_MUL, i32, x, i % 3 ? y : eight); break;
        case 4: n = cmpbe_build_op2(s, b, CMPBE_OP_SHL, i32, x, one); break;
        case 5: n = cmpbe_build_op2(s, b, i % 2 ? CMPBE_OP_AND : CMPBE_OP_XOR, i32, x, y); break;
        case 6: n = cmpbe_build_op2(s, b, CMPBE_OP_SUB, i32, x, i % 4 ? y : one); break;
        case 7: n = cmpbe_build_op2(s, b, CMPBE_OP_FADD, f32, p, i % 5 ? q : nzero), is_float = true; break;
        case 8: n = cmpbe_build_op2(s, b, CMPBE_OP_FMUL, f32, p, i % 3 ? q : half), is_float = true; break;
        case 9: {
            cmpbep_node *c = cmpbe_build_op2_int(s, b, CMPBE_OP_ICMP, b32, 5, x, y);
            n = c ? cmpbe_build_op3(s, b, CMPBE_OP_MUX, i32, x, y, c) : nullptr;
            break;
        }
        case 10: {
            const cmpbe_swizzle sel = cmpbep_swizzle_identity(4);
            n = cmpbe_build_swizzle(s, b, i32, sel, x);
            break;
        }
        default: n = cmpbe_build_op2(s, b, CMPBE_OP_FSUB, f32, p, q), is_float = true; break;
        }
        if (!n)
            return false;
        (is_float ? floats : ints).push_back(n);
    }
    cmpbep_node *roots[2] = {ints.back(), floats.back()};
    return cmpbep_node_new_return(s, b, 2, roots) != nullptr;
}

const node_shape &shape_of_function()
{
    static const node_shape shape;
    return shape;
}

template <bool simplify> void build_function(benchmark::State &state)
{
    const node_shape &shape = shape_of_function();
    for (auto _ : state) {
        bench_ir ir;
        ir.shader.ir_stage_flags = simplify ? (uint32_t)CMPBEP_IR_AFTER_EXPAND : 0u;
        cmpbep_block *b = cmpbe_build_block(&ir.shader, ir.fn);
        if (!build(ir, b, shape))
            state.SkipWithError("the function could not be built");
        benchmark::DoNotOptimize(b->tail);
        state.counters["nodes_made"] = (double)ir.shader.module->node_requests;
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}

void BM_build_simplify_off(benchmark::State &state) { build_function<false>(state); }
void BM_build_simplify_on(benchmark::State &state) { build_function<true>(state); }
BENCHMARK(BM_build_simplify_off)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_simplify_on)->Unit(benchmark::kMillisecond);

/* The pass over the function built without simplification. */
void BM_simplify_nodes_pass(benchmark::State &state)
{
    const node_shape &shape = shape_of_function();
    for (auto _ : state) {
        state.PauseTiming();
        bench_ir *ir = new bench_ir;
        cmpbep_block *b = cmpbe_build_block(&ir->shader, ir->fn);
        const bool built = build(*ir, b, shape);
        cmpbep_pool scratch;
        cmpbep_pool_init(&scratch, 1 << 16, &ir->allocator);
        cmpbep_pass_context ctx{};
        ctx.shader = &ir->shader;
        ctx.module = ir->shader.module;
        ctx.function = ir->fn;
        ctx.scratch_arena = &scratch;
        state.ResumeTiming();
        if (!built || !cmpbep_run_simplify_nodes(&ctx))
            state.SkipWithError("simplify_nodes failed");
        state.PauseTiming();
        cmpbep_pool_free_all(&scratch);
        delete ir;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_simplify_nodes_pass)->Unit(benchmark::kMillisecond);

std::string baseline_of(const std::string &name)
{
    return name == "BM_build_simplify_on" ? "BM_build_simplify_off" : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    bench_keep_freed_arenas();
    return bench_ratio_run(argc, argv, baseline_of, "the build without simplification", 24, 6);
}
