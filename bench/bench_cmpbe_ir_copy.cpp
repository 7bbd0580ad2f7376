/* Function copies and the node hash, on a 20,000-node function (a chain of
 * diamonds with PHIs at the joins, arithmetic, constants, pinned loads and
 * stores):
 * - cloning it against building it through the builder interface in the
 *   same run (the ratio line: clone time as a multiple of build time);
 * - hashing every node and finding its equal in a hash table, as common-
 *   subexpression elimination does (ns per node; the table spreads the
 *   structural hashes, which are sums, with a multiplicative step). */
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench_cmpbe_ir.h"
#include "bench_ratio.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"

namespace {

const uint32_t kNodes = 20000;
const uint32_t kDiamonds = 50;

/* Builds the function through the builder interface; the node count. */
uint32_t build(cmpbep_shader *s, cmpbep_function **out)
{
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type b32 = cmpbep_type_make(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 1);
    const cmpbe_type gptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    const cmpbe_type params[] = {i32};
    cmpbep_function *f = cmpbe_build_function(s, 1, params, "main", 1, 1, params);
    std::mt19937 rng(2024);
    cmpbep_block *head = cmpbe_build_block(s, f);
    std::vector<cmpbep_node *> dominating{cmpbe_build_getparam(s, head, i32, 0)};
    cmpbep_node *address = cmpbe_build_alloca(s, head, gptr, 1024, 4);
    uint32_t made = 2;
    const uint32_t per_block = kNodes / (kDiamonds * 3);
    /* Fills a block with values over the dominating ones and its own. */
    auto fill = [&](cmpbep_block *b, std::vector<cmpbep_node *> &own) {
        for (uint32_t i = 0; i < per_block; ++i) {
            auto pick = [&]() {
                const size_t m = dominating.size() + own.size();
                const size_t j = rng() % (m < 64 ? m : 64) + (m < 64 ? 0 : m - 64); /* mostly recent values */
                return j < dominating.size() ? dominating[j] : own[j - dominating.size()];
            };
            cmpbep_node *n = nullptr;
            switch (rng() % 10) {
            case 0: n = cmpbep_node_new_const_int(s, b, rng() % 16, 1, CMPBEP_SIZE_CODE_32); break;
            case 1: n = cmpbe_build_memory_op(s, b, CMPBE_OP_LOAD, i32, 4, pick()); break; /* many addresses */
            case 2: cmpbe_build_op2(s, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, address, pick()); ++made; break;
            case 3: n = cmpbe_build_op2(s, b, CMPBE_OP_MUL, i32, pick(), pick()); break;
            case 4: n = cmpbe_build_op2(s, b, CMPBE_OP_SUB, i32, pick(), pick()); break;
            default: n = cmpbe_build_op2(s, b, CMPBE_OP_ADD, i32, pick(), pick()); break;
            }
            if (n) {
                own.push_back(n);
                ++made;
            }
        }
    };
    for (uint32_t d = 0; d < kDiamonds; ++d) {
        std::vector<cmpbep_node *> own_head, own_t, own_e;
        fill(head, own_head);
        dominating.insert(dominating.end(), own_head.begin(), own_head.end());
        cmpbep_block *t = cmpbe_build_block(s, f), *e = cmpbe_build_block(s, f), *join = cmpbe_build_block(s, f);
        cmpbep_node *cond = cmpbe_build_op2_int(s, head, CMPBE_OP_ICMP, b32, 2, dominating.back(), dominating[0]);
        cmpbe_build_set_terminator(s, head, CMPBE_TERM_KIND_JUMP, cond, t, e);
        fill(t, own_t);
        fill(e, own_e);
        cmpbe_build_set_terminator(s, t, CMPBE_TERM_KIND_JUMP, nullptr, join, nullptr);
        cmpbe_build_set_terminator(s, e, CMPBE_TERM_KIND_JUMP, nullptr, join, nullptr);
        cmpbep_node *phi = cmpbe_build_phi(s, join, i32);
        cmpbe_build_phi_input(s, join, phi, own_t.empty() ? dominating[0] : own_t.back(), t);
        cmpbe_build_phi_input(s, join, phi, own_e.empty() ? dominating[0] : own_e.back(), e);
        dominating.push_back(phi);
        made += 2;
        head = join;
    }
    cmpbep_node *result = dominating.back();
    cmpbe_build_return(s, head, 1, &result);
    *out = f;
    return made;
}

void BM_build_function(benchmark::State &state)
{
    uint32_t made = 0;
    for (auto _ : state) {
        bench_ir_module ir;
        cmpbep_function *f = nullptr;
        made = build(&ir.shader, &f);
        benchmark::DoNotOptimize(f);
    }
    state.counters["nodes"] = made;
    state.SetItemsProcessed(state.iterations() * made);
}

void BM_clone_function(benchmark::State &state)
{
    uint32_t made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            bench_ir_module ir;
            cmpbep_function *f = nullptr;
            made = build(&ir.shader, &f);
            cmpbep_function_renumber(ir.shader.arena, f); /* what the clone needs, done by every pass run */
            state.ResumeTiming();
            cmpbep_function *g = cmpbep_function_clone(&ir.shader, "copy", f);
            if (!g)
                state.SkipWithError("no clone");
            benchmark::DoNotOptimize(g);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.counters["nodes"] = made;
    state.SetItemsProcessed(state.iterations() * made);
}

/* Hash every node to depth 4 and look for an equal one in an open-
 * addressing table, inserting it when there is none. */
void BM_hash_and_equal(benchmark::State &state)
{
    bench_ir_module ir;
    cmpbep_function *f = nullptr;
    build(&ir.shader, &f);
    std::vector<cmpbep_node *> nodes;
    cmpbep_block_iter blocks;
    cmpbep_block_iter_begin(f, &blocks);
    while (cmpbep_block *b = cmpbep_block_iter_next(&blocks))
        for (cmpbep_node *n = b->head; n; n = n->next)
            nodes.push_back(n);
    size_t size = 1;
    uint32_t shift = 32;
    while (size < nodes.size() * 2) {
        size <<= 1;
        --shift;
    }
    std::vector<cmpbep_node *> table(size);
    std::vector<uint32_t> hashes(size);
    uint64_t merged = 0;
    for (auto _ : state) {
        std::fill(table.begin(), table.end(), nullptr);
        for (cmpbep_node *n : nodes) {
            const uint32_t h = cmpbep_node_hash_root(n, 4);
            if (!h)
                continue;
            for (size_t i = (h * 0x9e3779b1u) >> shift;; i = (i + 1) & (size - 1)) {
                if (!table[i]) {
                    table[i] = n;
                    hashes[i] = h;
                    break;
                }
                if (hashes[i] == h && cmpbep_node_equal(table[i], n, 4, nullptr)) {
                    ++merged;
                    break;
                }
            }
        }
    }
    state.counters["merged_per_run"] = (double)merged / (double)state.iterations();
    state.SetItemsProcessed(state.iterations() * nodes.size());
}

BENCHMARK(BM_build_function)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_clone_function)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hash_and_equal)->Unit(benchmark::kMicrosecond);

std::string baseline_of(const std::string &name)
{
    return name == "BM_clone_function" ? "BM_build_function" : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    bench_keep_freed_arenas();
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "building it", 24, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
