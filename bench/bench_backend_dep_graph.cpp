/* The dependency-graph walker over a 10,000-node random acyclic graph
 * (about four edges a node) beside a plain Kahn topological sort over
 * adjacency vectors of the same graph, in the same run. The walker keeps
 * per-node bit sets, hooks and sorted incident lists; read the ratio
 * (target: at most 2x). Also the FAU conflict solver's time per
 * request. */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/bench_ratio.h"
#include "compiler/backend/passes/zuno_backend_dep_graph.h"
#include "compiler/backend/passes/zuno_backend_fau_layout.h"

namespace {

using namespace llvm;

constexpr unsigned bench_nodes = 10000;
constexpr unsigned bench_edges = 4 * bench_nodes;

struct bench_edge_list {
    std::vector<std::pair<unsigned, unsigned>> edges;
    bench_edge_list()
    {
        std::mt19937 rng(0x21113u);
        for (unsigned i = 0; i < bench_edges; ++i) {
            unsigned s = rng() % (bench_nodes - 1);
            unsigned t = s + 1 + rng() % (bench_nodes - 1 - s);
            edges.push_back({ s, t });
        }
    }
};

const bench_edge_list &bench_graph_edges()
{
    static const bench_edge_list list;
    return list;
}

struct bench_walker : KestrinDepGraphWalker {
    std::vector<KestrinDepGraphNodeBase *> ready;
    bool isDone() override { return ready.empty(); }
    void push(KestrinDepGraphNodeBase *n) override { ready.push_back(n); }
    KestrinDepGraphNodeBase *pop() override
    {
        KestrinDepGraphNodeBase *n = ready.back();
        ready.pop_back();
        return n;
    }
    std::vector<KestrinDepGraphNodeBase *> getCandidates(int32_t &cursor) override
    {
        return KestrinDepGraphWalkerBase::getCandidates(cursor);
    }
};

void BM_dep_graph_walk(benchmark::State &state)
{
    KestrinDepGraph graph;
    std::vector<KestrinDepGraphNodeBase *> nodes;
    for (unsigned i = 0; i < bench_nodes; ++i)
        nodes.push_back(new KestrinDepGraphNodeBase(graph));
    for (const auto &e : bench_graph_edges().edges)
        new KestrinDepGraphEdge(graph, nodes[e.first], nodes[e.second]);
    bench_walker walker;
    for (auto _ : state) {
        walker.init(graph, 0);
        unsigned emitted = walker.run();
        if (emitted != bench_nodes) {
            state.SkipWithError("the walk missed nodes");
            return;
        }
        benchmark::DoNotOptimize(walker.order().data());
    }
}

/* The peer: Kahn's algorithm over successor vectors, a stack as the ready
 * list (the same order of work as the walker's last-in, first-out list). */
void BM_kahn_sort(benchmark::State &state)
{
    std::vector<std::vector<unsigned>> successors(bench_nodes);
    for (const auto &e : bench_graph_edges().edges)
        successors[e.first].push_back(e.second);
    std::vector<unsigned> pending(bench_nodes), ready, order;
    for (auto _ : state) {
        std::fill(pending.begin(), pending.end(), 0u);
        for (const auto &list : successors)
            for (unsigned t : list)
                ++pending[t];
        ready.clear();
        order.clear();
        for (unsigned i = 0; i < bench_nodes; ++i)
            if (!pending[i])
                ready.push_back(i);
        while (!ready.empty()) {
            unsigned n = ready.back();
            ready.pop_back();
            order.push_back(n);
            for (unsigned t : successors[n])
                if (--pending[t] == 0)
                    ready.push_back(t);
        }
        if (order.size() != bench_nodes) {
            state.SkipWithError("the sort missed nodes");
            return;
        }
        benchmark::DoNotOptimize(order.data());
    }
}

/* The FAU conflict solver as the post-RA scheduler drives it: a function
 * whose uniforms fill 40 slots, and solve plus commit for 64 random pairs
 * of slots until the free slots run out. Reports the time per request. */
void BM_fau_solve(benchmark::State &state)
{
    std::mt19937 rng(0x20207u);
    std::vector<std::pair<unsigned, unsigned>> pairs;
    for (unsigned i = 0; i < 64; ++i)
        pairs.push_back({ rng() % 40, rng() % 40 });
    const llvm::MDNode *symbol = reinterpret_cast<const llvm::MDNode *>(uintptr_t(0x1000));
    int64_t requests = 0;
    for (auto _ : state) {
        KestrinFAUConflictSolver solver(3);
        solver.getLayout().addSymbolRange(symbol, 0, 40 * 8, 0, false);
        for (unsigned i = 0; i < pairs.size(); ++i) {
            KestrinFAUCopyRequest request;
            if (solver.solve(pairs[i].first, i & 1, pairs[i].second, i & 2, request))
                benchmark::DoNotOptimize(solver.commit(request));
            ++requests;
        }
    }
    state.counters["per_request"] =
        benchmark::Counter((double)requests, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_dep_graph_walk);
BENCHMARK(BM_kahn_sort);
BENCHMARK(BM_fau_solve);

static std::string bench_kahn_baseline(const std::string &name)
{
    return name == "BM_dep_graph_walk" ? "BM_kahn_sort" : "";
}

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, bench_kahn_baseline, "Kahn", 24, 5);
}
