/* The IR graph's base cost: build a 100,000-node graph shaped like a shader
 * (every node uses two earlier values, one node in eight also gets an
 * ordering edge) and take its post-order from the last node along operand
 * edges. The peer is the plain form of the same work: nodes as indices,
 * std::vector adjacency lists and an explicit-stack walk. Items are nodes,
 * so the rows read as ns per node; compare them within one run. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "cmpbe/ir/zuno_cmpbe_ir.h"

namespace {

// Two graph forms are built from one shape, whose operand choices come out the same on each run,
// and a post-order walk from the last node is timed over both. The build_and_order pair times
// construction and walk together, while the order pair builds once before its loop and times only
// the walk. Since node i always uses node i - 1, the whole graph is reachable from node n - 1, so
// the build_and_order rows treat any count other than n as a failed walk. Graph memory comes from
// pools that are reset between iterations.
struct bench_node {
    cmpbep_graph_node h;
    cmpbep_graph_lists lists[2];
    uint64_t owner_fields[12]; /* about the size of an IR node */
};

// Nothing here fills form or index; they only give the edge its size, which reaches the graph
// through sizeof(bench_edge).
struct bench_edge {
    cmpbep_graph_edge h;
    uint32_t form;
    uint32_t index;
};

void *bench_alloc(uint32_t size)
{
    return malloc(size);
}

/* Operand choices, fixed for both rows: node i uses a[i] and b[i]. */
struct shape {
    std::vector<uint32_t> a, b;
    explicit shape(uint32_t n) : a(n), b(n)
    {
        uint32_t x = 12345;
        for (uint32_t i = 1; i < n; ++i) {
            // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on
            // each run and for both rows.
            x = x * 1103515245u + 12345u;
            a[i] = i - 1; /* keeps the whole graph reachable from the last node */
            // The remainder keeps b[i] below i, so edges only lead to earlier nodes and no cycle
            // can form. The shift drops the low bits, which repeat with short periods in a
            // generator of this kind. For i = 1 the result is 0, the same as a[1], so node 1 uses
            // node 0 twice.
            b[i] = (x >> 8) % i;
        }
    }
};

void BM_cmpbe_graph_build_and_order(benchmark::State &state)
{
    const uint32_t n = (uint32_t)state.range(0);
    shape s(n);
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, bench_alloc, free);
    cmpbep_pool pool;
    if (!cmpbep_pool_init(&pool, 64 * 1024, &allocator)) {
        state.SkipWithError("arena init failed");
        return;
    }
    std::vector<cmpbep_graph_node *> v(n);
    for (auto _ : state) {
        // Made anew in each iteration, because the pool reset at the end takes the graph's memory
        // with it. The final 2 equals the length of bench_node::lists.
        cmpbep_graph *g = cmpbep_graph_new(&pool, nullptr, nullptr, sizeof(bench_node), sizeof(bench_edge), 2);
        for (uint32_t i = 0; i < n; ++i) {
            v[i] = cmpbep_graph_node_new(g);
            if (i) {
                cmpbep_graph_add_edge(g, v[s.a[i]], v[i], 0);
                cmpbep_graph_add_edge(g, v[s.b[i]], v[i], 0);
                // Node 0 is already excluded, so the ordering edges fall on i = 8, 16, up to
                // 99,992: 12,499 of them beside 199,998 operand edges.
                if ((i & 7) == 0)
                    cmpbep_graph_add_edge(g, v[s.b[i]], v[i], 1);
            }
        }
        uint32_t mark = cmpbep_graph_new_mark(g), count = n;
        // Only list 0 is walked, so the ordering edges add to the build cost but not to the walk.
        cmpbep_graph_node **order = cmpbep_graph_order(&pool, g, 0, v[n - 1], CMPBEP_GRAPH_IN, mark, &count);
        benchmark::DoNotOptimize(order);
        if (count != n) {
            state.SkipWithError("walk missed nodes");
            break;
        }
        // The pointers in v are stale after this. The next iteration overwrites v[i] before
        // reading it, as a[i] and b[i] are both below i.
        cmpbep_pool_reset(&pool);
    }
    cmpbep_pool_free_all(&pool);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_vector_graph_build_and_order(benchmark::State &state)
{
    const uint32_t n = (uint32_t)state.range(0);
    shape s(n);
    for (auto _ : state) {
        // Declared inside the loop so that allocating and freeing the lists is timed. The walk
        // reads only operands; the other three are pure build cost.
        std::vector<std::vector<uint32_t>> operands(n), users(n), deps(n), dependents(n);
        for (uint32_t i = 1; i < n; ++i) {
            operands[i].push_back(s.a[i]);
            users[s.a[i]].push_back(i);
            operands[i].push_back(s.b[i]);
            users[s.b[i]].push_back(i);
            if ((i & 7) == 0) {
                deps[i].push_back(s.b[i]);
                dependents[s.b[i]].push_back(i);
            }
        }
        std::vector<uint8_t> seen(n);
        std::vector<uint32_t> order;
        order.reserve(n);
        std::vector<std::pair<uint32_t, uint32_t>> stack; /* node, next operand */
        stack.push_back({n - 1, 0});
        seen[n - 1] = 1;
        while (!stack.empty()) {
            // This reference dies if push_back reallocates the stack, so the operand counter is
            // advanced before the push and top is not touched after it.
            auto &top = stack.back();
            if (top.second < operands[top.first].size()) {
                uint32_t next = operands[top.first][top.second++];
                if (!seen[next]) {
                    // Marking at the push, not at the pop, keeps a node from entering the stack
                    // twice.
                    seen[next] = 1;
                    stack.push_back({next, 0});
                }
                continue;
            }
            order.push_back(top.first);
            stack.pop_back();
        }
        benchmark::DoNotOptimize(order.data());
        if (order.size() != n) {
            state.SkipWithError("walk missed nodes");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

/* The walk alone, over a graph built once. */
void BM_cmpbe_graph_order(benchmark::State &state)
{
    const uint32_t n = (uint32_t)state.range(0);
    shape s(n);
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, bench_alloc, free);
    // The graph stays in pool for the whole run, while scratch takes each walk's result and is
    // reset every iteration.
    cmpbep_pool pool, scratch;
    if (!cmpbep_pool_init(&pool, 64 * 1024, &allocator) || !cmpbep_pool_init(&scratch, 64 * 1024, &allocator)) {
        state.SkipWithError("arena init failed");
        return;
    }
    std::vector<cmpbep_graph_node *> v(n);
    cmpbep_graph *g = cmpbep_graph_new(&pool, nullptr, nullptr, sizeof(bench_node), sizeof(bench_edge), 2);
    for (uint32_t i = 0; i < n; ++i) {
        v[i] = cmpbep_graph_node_new(g);
        if (i) {
            cmpbep_graph_add_edge(g, v[s.a[i]], v[i], 0);
            cmpbep_graph_add_edge(g, v[s.b[i]], v[i], 0);
        }
    }
    for (auto _ : state) {
        // The graph outlives the iteration, so each walk takes a new mark and gives it back
        // afterwards.
        uint32_t mark = cmpbep_graph_new_mark(g), count = n;
        benchmark::DoNotOptimize(cmpbep_graph_order(&scratch, g, 0, v[n - 1], CMPBEP_GRAPH_IN, mark, &count));
        cmpbep_graph_release_mark(g, mark);
        cmpbep_pool_reset(&scratch);
    }
    cmpbep_pool_free_all(&scratch);
    cmpbep_pool_free_all(&pool);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_vector_graph_order(benchmark::State &state)
{
    const uint32_t n = (uint32_t)state.range(0);
    shape s(n);
    std::vector<std::vector<uint32_t>> operands(n);
    // Here b comes before a, so the walk follows the random operand first;
    // BM_vector_graph_build_and_order stores a first.
    for (uint32_t i = 1; i < n; ++i)
        operands[i] = {s.b[i], s.a[i]};
    for (auto _ : state) {
        std::vector<uint8_t> seen(n);
        std::vector<uint32_t> order;
        order.reserve(n);
        std::vector<std::pair<uint32_t, uint32_t>> stack;
        stack.push_back({n - 1, 0});
        seen[n - 1] = 1;
        while (!stack.empty()) {
            auto &top = stack.back();
            if (top.second < operands[top.first].size()) {
                uint32_t next = operands[top.first][top.second++];
                if (!seen[next]) {
                    seen[next] = 1;
                    stack.push_back({next, 0});
                }
                continue;
            }
            order.push_back(top.first);
            stack.pop_back();
        }
        benchmark::DoNotOptimize(order.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

BENCHMARK(BM_cmpbe_graph_order)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vector_graph_order)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cmpbe_graph_build_and_order)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vector_graph_build_and_order)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
