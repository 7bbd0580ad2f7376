/* The dependency-graph library: tables and incident lists under additions
 * and removals, edge iteration by mode, and the topological walk, also
 * over seeded random graphs checked against the edges. */
#include <stdlib.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "compiler/backend/passes/zuno_backend_dep_graph.h"

using namespace llvm;

namespace {

using Node = KestrinDepGraphNodeBase;
using Edge = KestrinDepGraphEdge;

uint64_t test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? strtoull(text, nullptr, 0) : 0x21113u;
}

/* Counts its nodes' and edges' destructions; start lists per direction. */
struct counted_graph : KestrinDepGraph {
    std::vector<Node *> starts[2];
    ArrayRef<Node *> getStartNodes(unsigned direction) const override { return starts[direction & 1]; }
};

struct counted_node : Node {
    int *deaths;
    counted_node(KestrinDepGraph &g, int *deaths) : Node(g), deaths(deaths) {}
    ~counted_node() override { ++*deaths; }
};

struct counted_edge : Edge {
    int *deaths;
    counted_edge(KestrinDepGraph &g, Node *s, Node *t, int *deaths) : Edge(g, s, t), deaths(deaths) {}
    ~counted_edge() override { ++*deaths; }
};

/* A walker whose ready list is last in, first out; optionally the
 * cursor-based candidates, and nodes excluded before the counting. */
struct lifo_walker : KestrinDepGraphWalker {
    std::vector<Node *> ready;
    bool by_cursor = false;
    std::vector<Node *> to_exclude;

    bool isDone() override { return ready.empty(); }
    void push(Node *n) override { ready.push_back(n); }
    Node *pop() override
    {
        Node *n = ready.back();
        ready.pop_back();
        return n;
    }
    std::vector<Node *> getCandidates(int32_t &cursor) override
    {
        return by_cursor ? KestrinDepGraphWalkerBase::getCandidates(cursor)
                         : KestrinDepGraphWalker::getCandidates(cursor);
    }
    void init(KestrinDepGraph &g, unsigned direction) override
    {
        reset(g, direction);
        for (Node *n : to_exclude)
            exclude(n);
        countPending();
    }
};

std::vector<unsigned> indices(ArrayRef<Node *> nodes)
{
    std::vector<unsigned> out;
    for (Node *n : nodes)
        out.push_back(n->getIndex());
    return out;
}

/* Every listed edge touches its node, lists are sorted and unique, and
 * every live edge is listed at both ends. */
void expect_consistent(const KestrinDepGraph &g)
{
    for (Node *n : g.nodes()) {
        if (!n)
            continue;
        std::vector<Edge *> list = n->edges();
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_TRUE(list[i]->getSource() == n || list[i]->getTarget() == n);
            EXPECT_EQ(g.edges()[list[i]->getIndex()], list[i]);
            if (i) {
                EXPECT_LT(list[i - 1]->getIndex(), list[i]->getIndex());
            }
        }
    }
    for (Edge *e : g.edges()) {
        if (!e)
            continue;
        for (Node *end : { e->getSource(), e->getTarget() }) {
            ASSERT_EQ(g.nodes()[end->getIndex()], end);
            std::vector<Edge *> list = end->edges();
            EXPECT_EQ(std::count(list.begin(), list.end(), e), 1);
        }
    }
}

TEST(backend_dep_graph, tables_and_removal)
{
    int node_deaths = 0, edge_deaths = 0;
    {
        counted_graph g;
        Node *a = new counted_node(g, &node_deaths), *b = new counted_node(g, &node_deaths);
        Node *c = new counted_node(g, &node_deaths);
        Edge *ab = new counted_edge(g, a, b, &edge_deaths);
        Edge *bc = new counted_edge(g, b, c, &edge_deaths);
        Edge *cc = new counted_edge(g, c, c, &edge_deaths);
        Edge *ca = new counted_edge(g, c, a, &edge_deaths);
        EXPECT_EQ(indices(g.nodes()), (std::vector<unsigned>{ 0, 1, 2 }));
        EXPECT_EQ(ca->getIndex(), 3u);
        /* A self-edge is listed once. */
        EXPECT_EQ(c->edges().size(), 3u);
        EXPECT_EQ(b->edges(), (std::vector<Edge *>{ ab, bc }));
        g.removeEdge(cc);
        EXPECT_EQ(edge_deaths, 1);
        EXPECT_EQ(g.edges()[2], nullptr);
        EXPECT_EQ(c->edges(), (std::vector<Edge *>{ bc, ca }));
        /* Removing a node removes its edges at both ends. */
        g.removeNode(b);
        EXPECT_EQ(node_deaths, 1);
        EXPECT_EQ(edge_deaths, 3);
        EXPECT_EQ(g.nodes()[1], nullptr);
        EXPECT_EQ(a->edges(), (std::vector<Edge *>{ ca }));
        EXPECT_EQ(c->edges(), (std::vector<Edge *>{ ca }));
        /* Indices are never reused. */
        Node *d = new counted_node(g, &node_deaths);
        EXPECT_EQ(d->getIndex(), 3u);
        Edge *da = new counted_edge(g, d, a, &edge_deaths);
        EXPECT_EQ(da->getIndex(), 4u);
        expect_consistent(g);
        /* The other end, and none for a node the edge does not touch. */
        EXPECT_EQ(da->getOther(d), a);
        EXPECT_EQ(da->getOther(a), d);
        EXPECT_EQ(da->getOther(c), nullptr);
        std::string text;
        raw_string_ostream out(text);
        da->print(out);
        out << " ";
        d->print(out);
        EXPECT_EQ(out.str(), "N3 -> N0 N3");
        EXPECT_EQ(d->getName(), "N3");
        g.clear();
        EXPECT_EQ(node_deaths, 4);
        EXPECT_EQ(edge_deaths, 5);
        EXPECT_TRUE(g.nodes().empty());
    }
    /* The destructor finds nothing left after clear. */
    EXPECT_EQ(node_deaths, 4);
    EXPECT_EQ(edge_deaths, 5);
}

TEST(backend_dep_graph, edge_iteration_by_mode)
{
    counted_graph g;
    int deaths = 0;
    Node *a = new counted_node(g, &deaths), *b = new counted_node(g, &deaths), *c = new counted_node(g, &deaths);
    Edge *ca = new counted_edge(g, c, a, &deaths); /* 0 */
    Edge *ab = new counted_edge(g, a, b, &deaths); /* 1 */
    Edge *ba = new counted_edge(g, b, a, &deaths); /* 2 */
    Edge *ac = new counted_edge(g, a, c, &deaths); /* 3 */
    auto collect = [&](KestrinDepGraphEdgeIterator::Mode mode, KestrinDepGraphPredicate p) {
        std::vector<Edge *> out;
        for (Edge *e : kestrinDepGraphEdges(a, mode, p))
            out.push_back(e);
        return out;
    };
    /* An empty predicate accepts every node. */
    EXPECT_EQ(collect(KestrinDepGraphEdgeIterator::Outgoing, nullptr), (std::vector<Edge *>{ ab, ac }));
    EXPECT_EQ(collect(KestrinDepGraphEdgeIterator::Incoming, nullptr), (std::vector<Edge *>{ ca, ba }));
    /* Modes 0 and 1 test the node itself. */
    auto not_a = [&](const Node *n) { return n != a; };
    EXPECT_TRUE(collect(KestrinDepGraphEdgeIterator::Outgoing, not_a).empty());
    /* Mode 2: both ends must hold, but the first edge needs only one. */
    auto not_c = [&](const Node *n) { return n != c; };
    EXPECT_EQ(collect(KestrinDepGraphEdgeIterator::Filtered, not_c), (std::vector<Edge *>{ ca, ab, ba }));
    auto only_b = [&](const Node *n) { return n == b; };
    EXPECT_TRUE(collect(KestrinDepGraphEdgeIterator::Filtered, only_b).empty());
}

TEST(backend_dep_graph, walks_in_topological_order)
{
    int deaths = 0;
    counted_graph g;
    std::vector<Node *> n;
    for (int i = 0; i < 4; ++i)
        n.push_back(new counted_node(g, &deaths));
    /* The diamond 0 -> {1, 2} -> 3. */
    new counted_edge(g, n[0], n[1], &deaths);
    new counted_edge(g, n[0], n[2], &deaths);
    new counted_edge(g, n[1], n[3], &deaths);
    new counted_edge(g, n[2], n[3], &deaths);
    g.starts[0] = { n[0] };
    g.starts[1] = { n[3] };

    lifo_walker w;
    w.init(g, 0);
    EXPECT_EQ(w.run(), 4u);
    /* Pushed 1 then 2, taken last in, first out. */
    EXPECT_EQ(indices(w.order()), (std::vector<unsigned>{ 0, 2, 1, 3 }));
    w.init(g, 1);
    EXPECT_EQ(w.run(), 4u);
    EXPECT_EQ(indices(w.order()), (std::vector<unsigned>{ 3, 2, 1, 0 }));

    /* Excluded nodes are neither emitted nor waited for. */
    lifo_walker x;
    x.to_exclude = { n[1] };
    x.init(g, 0);
    EXPECT_EQ(x.run(), 3u);
    EXPECT_EQ(indices(x.order()), (std::vector<unsigned>{ 0, 2, 3 }));
    EXPECT_FALSE(x.isVisited(n[1]));
}

TEST(backend_dep_graph, cycles_wait_for_the_cursor)
{
    int deaths = 0;
    counted_graph g;
    std::vector<Node *> n;
    for (int i = 0; i < 5; ++i)
        n.push_back(new counted_node(g, &deaths));
    new counted_edge(g, n[0], n[1], &deaths);
    new counted_edge(g, n[1], n[2], &deaths);
    new counted_edge(g, n[2], n[1], &deaths);
    new counted_edge(g, n[2], n[4], &deaths);
    g.starts[0] = { n[0] };

    /* From the start list the walk stops at the cycle. */
    lifo_walker w;
    w.init(g, 0);
    EXPECT_EQ(w.run(), 1u);
    /* The cursor offers the first unvisited node by index next. */
    lifo_walker c;
    c.by_cursor = true;
    c.to_exclude = { n[3] };
    c.init(g, 0);
    EXPECT_EQ(c.run(), 4u);
    EXPECT_EQ(indices(c.order()), (std::vector<unsigned>{ 0, 1, 2, 4 }));
    /* Backwards the cursor starts at the last index. */
    lifo_walker b;
    b.by_cursor = true;
    b.init(g, 1);
    EXPECT_EQ(b.run(), 5u);
    EXPECT_EQ(b.order().front(), n[4]);
    int32_t cursor = -1;
    EXPECT_TRUE(b.getCandidates(cursor).empty());
}

/* Seeded random graphs: forward and backward walks emit every node in an
 * order that respects every edge; random removals keep the tables and
 * incident lists consistent. */
TEST(backend_dep_graph, random_graphs)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    /* One walker for every graph and every change: what it derives from a
     * graph must follow the graph. */
    lifo_walker reused;
    reused.by_cursor = true;
    auto walk_in_order = [&reused](KestrinDepGraph &g, unsigned direction) {
        unsigned live = 0;
        for (Node *n : g.nodes())
            live += n != nullptr;
        reused.init(g, direction);
        ASSERT_EQ(reused.run(), live);
        std::vector<unsigned> position(g.nodes().size());
        for (unsigned i = 0; i < live; ++i)
            position[reused.order()[i]->getIndex()] = i;
        for (Edge *e : g.edges()) {
            if (!e)
                continue;
            EXPECT_EQ(position[e->getSource()->getIndex()] < position[e->getTarget()->getIndex()], direction == 0);
        }
    };
    for (int round = 0; round < 20; ++round) {
        int deaths = 0;
        counted_graph g;
        const unsigned count = 1 + unsigned(rng() % 200);
        std::vector<Node *> n;
        for (unsigned i = 0; i < count; ++i)
            n.push_back(new counted_node(g, &deaths));
        /* Edges only from lower to higher index: acyclic. */
        const unsigned edges = unsigned(rng() % (4 * count));
        for (unsigned i = 0; i < edges && count > 1; ++i) {
            unsigned s = unsigned(rng() % (count - 1));
            unsigned t = s + 1 + unsigned(rng() % (count - 1 - s));
            new counted_edge(g, n[s], n[t], &deaths);
        }
        walk_in_order(g, 0);
        for (unsigned direction = 0; direction < 2; ++direction) {
            lifo_walker w;
            w.by_cursor = true;
            w.init(g, direction);
            ASSERT_EQ(w.run(), count);
            std::vector<unsigned> position(count);
            for (unsigned i = 0; i < count; ++i)
                position[w.order()[i]->getIndex()] = i;
            for (Edge *e : g.edges()) {
                unsigned s = position[e->getSource()->getIndex()], t = position[e->getTarget()->getIndex()];
                if (direction == 0) {
                    EXPECT_LT(s, t);
                } else {
                    EXPECT_GT(s, t);
                }
            }
        }
        for (unsigned i = 0; i < count / 4; ++i) {
            if (Node *victim = g.nodes()[rng() % count])
                g.removeNode(victim);
        }
        for (Edge *e : g.edges())
            if (e && rng() % 3 == 0)
                g.removeEdge(e);
        expect_consistent(g);
        walk_in_order(g, 0);
        /* New edges between the nodes left, and a new node after them. */
        std::vector<Node *> live;
        for (Node *node : g.nodes())
            if (node)
                live.push_back(node);
        for (unsigned i = 0; i < 2 * live.size() && live.size() > 1; ++i) {
            unsigned s = unsigned(rng() % (live.size() - 1));
            unsigned t = s + 1 + unsigned(rng() % (live.size() - 1 - s));
            new counted_edge(g, live[s], live[t], &deaths);
        }
        if (!live.empty())
            new counted_edge(g, live.back(), new counted_node(g, &deaths), &deaths);
        expect_consistent(g);
        for (unsigned direction = 0; direction < 2; ++direction)
            walk_in_order(g, direction);
        if (HasFailure())
            return;
    }
}

} // namespace
