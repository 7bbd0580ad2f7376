/* Dominance and post-dominance: both analyses against a plain
 * set-intersection model on seeded random control flow (irreducible loops
 * included), the shapes the passes rely on, and malformed control flow. */
#include <random>
#include <set>

#include "ir_test_util.h"

namespace {

/* Dominator sets as bit rows, by fixed-point intersection: the textbook
 * definition, independent of the analyses' algorithm. */
struct dom_model {
    uint32_t n;
    std::vector<std::vector<uint64_t>> dom; /* dom[b]: bit x set when x dominates b */
    std::vector<int> idom;
    std::vector<std::set<int>> frontier;

    bool has(int b, int x) const { return dom[b][x / 64] >> (x % 64) & 1; }
    int depth(int b) const
    {
        int c = 0;
        for (uint64_t w : dom[b])
            c += __builtin_popcountll(w);
        return c;
    }

    /* preds[b]: the blocks b is reached from in this direction. */
    dom_model(const std::vector<std::vector<int>> &preds, int start) : n((uint32_t)preds.size())
    {
        const size_t words = (n + 63) / 64;
        dom.assign(n, std::vector<uint64_t>(words, ~0ull));
        dom[start].assign(words, 0);
        dom[start][start / 64] |= 1ull << (start % 64);
        for (bool changed = true; changed;) {
            changed = false;
            for (uint32_t b = 0; b < n; ++b) {
                if ((int)b == start)
                    continue;
                std::vector<uint64_t> next(words, ~0ull);
                for (int p : preds[b])
                    for (size_t w = 0; w < words; ++w)
                        next[w] &= dom[p][w];
                next[b / 64] |= 1ull << (b % 64);
                if (next != dom[b]) {
                    dom[b] = next;
                    changed = true;
                }
            }
        }
        idom.assign(n, -1);
        idom[start] = start;
        for (uint32_t b = 0; b < n; ++b)
            for (uint32_t x = 0; x < n && (int)b != start; ++x)
                if (x != b && has(b, x) && depth(x) == depth(b) - 1)
                    idom[b] = x;
        frontier.assign(n, {});
        for (uint32_t y = 0; y < n; ++y)
            for (int p : preds[y])
                for (uint32_t x = 0; x < n; ++x)
                    if (has(p, x) && (x == y || !has(y, x)))
                        frontier[x].insert(y);
    }
};

} // namespace

class ir_dominance_test : public ir_test {
protected:
    std::vector<cmpbep_block *> blocks;
    std::vector<std::vector<int>> preds, succs;

    /* n blocks, block 0 the entry and block n-1 the exit. */
    void make_blocks(uint32_t n)
    {
        blocks.clear();
        for (uint32_t i = 0; i < n; ++i)
            blocks.push_back(block());
        preds.assign(n, {});
        succs.assign(n, {});
        ASSERT_TRUE(cmpbep_block_set_terminator(&shader, blocks[n - 1], CMPBE_TERM_KIND_EXIT, nullptr, nullptr,
                                                nullptr));
    }
    void edge(int a, int b)
    {
        ASSERT_TRUE(cmpbep_block_add_edge(fn->cfg, blocks[a], blocks[b], 0));
        succs[a].push_back(b);
        preds[b].push_back(a);
    }
    int index_of(const cmpbep_block *b) const
    {
        for (size_t i = 0; i < blocks.size(); ++i)
            if (blocks[i] == b)
                return (int)i;
        return -1;
    }
    std::set<int> members(cmpbep_ptrset *set) const
    {
        std::set<int> out;
        cmpbep_ptrset_iter it;
        cmpbep_ptrset_iter_init(&it, set);
        while (void *p = cmpbep_ptrset_iter_next(&it))
            out.insert(index_of(static_cast<cmpbep_block *>(p)));
        return out;
    }
    /* Every block reachable from the entry and reaching the exit, with
     * back edges, cross edges and loops with several entries. */
    void random_cfg(uint32_t n, uint32_t seed)
    {
        std::mt19937 rng(seed);
        make_blocks(n);
        for (uint32_t i = 1; i < n; ++i)
            edge((int)(rng() % i), (int)i);
        for (uint32_t i = 0; i + 1 < n; ++i)
            edge((int)i, (int)(i + 1 + rng() % (n - 1 - i)));
        for (uint32_t k = 0; k < n / 2 && n > 2; ++k)
            edge((int)(rng() % (n - 1)), (int)(1 + rng() % (n - 1)));
    }
};

TEST_F(ir_dominance_test, both_analyses_match_the_set_model)
{
    const uint32_t sizes[] = {2, 3, 8, 40, 300, 2000};
    uint32_t seed = 1;
    for (uint32_t n : sizes) {
        for (int round = 0; round < (n > 300 ? 1 : 4); ++round, ++seed) {
            SCOPED_TRACE(testing::Message() << "n " << n << " seed " << seed);
            TearDown();
            SetUp();
            random_cfg(n, seed);
            const dom_model fwd(preds, 0), bwd(succs, (int)n - 1);

            ASSERT_EQ(cmpbep_function_renumber(&pool, fn), 1);
            ASSERT_EQ(cmpbep_function_domtree_analyze(&pool, fn, 1), 1);
            EXPECT_EQ(fn->dominators_valid, 1u);
            EXPECT_EQ(fn->postdominators_valid, 1u);
            EXPECT_EQ(blocks[0]->postorder_number, (int32_t)n - 1);
            for (uint32_t b = 0; b < n; ++b) {
                ASSERT_EQ(index_of(blocks[b]->idom), fwd.idom[b]) << "cached idom of " << b;
                ASSERT_EQ(index_of(cmpbep_domtree_idom(blocks[b])), fwd.idom[b]) << "idom of " << b;
                ASSERT_EQ(index_of(cmpbep_domtree_ipdom(blocks[b])), bwd.idom[b]) << "ipdom of " << b;
                ASSERT_EQ(members(&blocks[b]->frontier), fwd.frontier[b]) << "cached frontier of " << b;
                ASSERT_EQ(members(cmpbep_domtree_frontier(blocks[b])), fwd.frontier[b]) << "frontier of " << b;
                ASSERT_EQ(members(cmpbep_domtree_post_frontier(blocks[b])), bwd.frontier[b]) << b;
                std::set<int> kids, post_kids;
                for (uint32_t c = 1; c < n; ++c)
                    if (fwd.idom[c] == (int)b)
                        kids.insert((int)c);
                for (uint32_t c = 0; c + 1 < n; ++c)
                    if (bwd.idom[c] == (int)b)
                        post_kids.insert((int)c);
                ASSERT_EQ(members(cmpbep_domtree_children(blocks[b])), kids) << b;
                ASSERT_EQ(members(cmpbep_domtree_post_children(blocks[b])), post_kids) << b;
            }
            /* Queries on random pairs. */
            std::mt19937 rng(seed);
            for (int q = 0; q < 200; ++q) {
                const int a = (int)(rng() % n), b = (int)(rng() % n);
                EXPECT_EQ(cmpbep_block_dominates(blocks[a], blocks[b]), fwd.has(b, a)) << a << " " << b;
                EXPECT_EQ(cmpbep_domtree_dominates(blocks[a], blocks[b]), fwd.has(b, a)) << a << " " << b;
                EXPECT_EQ(cmpbep_domtree_postdominates(blocks[a], blocks[b]), bwd.has(b, a)) << a << " " << b;
                int common = -1, post_common = -1;
                for (uint32_t x = 0; x < n; ++x) {
                    if (fwd.has(a, x) && fwd.has(b, x) && (common < 0 || fwd.depth(x) > fwd.depth(common)))
                        common = (int)x;
                    if (bwd.has(a, x) && bwd.has(b, x) && (post_common < 0 || bwd.depth(x) > bwd.depth(post_common)))
                        post_common = (int)x;
                }
                EXPECT_EQ(index_of(cmpbep_block_nearest_common_dominator(blocks[a], blocks[b])), common);
                EXPECT_EQ(index_of(cmpbep_domtree_common_dominator(blocks[a], blocks[b])), common);
                EXPECT_EQ(index_of(cmpbep_domtree_common_postdominator(blocks[a], blocks[b])), post_common);
                EXPECT_EQ(cmpbep_domtree_control_equivalent(blocks[a], blocks[b]),
                          a == b || (fwd.has(b, a) && bwd.has(a, b)));
            }
            /* The children by post-order number agree with the records. */
            cmpbep_ptrset *children = cmpbep_cfg_dominator_children(&pool, fn->cfg);
            ASSERT_TRUE(children);
            for (uint32_t b = 0; b < n; ++b)
                EXPECT_EQ(members(&children[blocks[b]->postorder_number]),
                          members(cmpbep_domtree_children(blocks[b])));
            /* Recomputing the frontiers from the stored dominators. */
            for (uint32_t b = 0; b < n; ++b)
                cmpbep_ptrset_clear(&blocks[b]->frontier);
            ASSERT_EQ(cmpbep_cfg_dominance_frontiers(fn->cfg), 1);
            for (uint32_t b = 0; b < n; ++b)
                ASSERT_EQ(members(&blocks[b]->frontier), fwd.frontier[b]);
        }
    }
}

TEST_F(ir_dominance_test, diamond_and_loop_shapes)
{
    /* A -> {B, E} -> D, D the exit. */
    make_blocks(4);
    enum { A, B, E, D };
    edge(A, B);
    edge(A, E);
    edge(B, D);
    edge(E, D);
    ASSERT_EQ(cmpbep_function_domtree_analyze(&pool, fn, 1), 1);
    EXPECT_EQ(cmpbep_domtree_idom(blocks[D]), blocks[A]);
    EXPECT_EQ(members(cmpbep_domtree_frontier(blocks[B])), (std::set<int>{D}));
    EXPECT_EQ(members(cmpbep_domtree_frontier(blocks[E])), (std::set<int>{D}));
    EXPECT_TRUE(members(cmpbep_domtree_frontier(blocks[A])).empty());
    EXPECT_EQ(cmpbep_domtree_ipdom(blocks[A]), blocks[D]);
    EXPECT_EQ(members(cmpbep_domtree_post_frontier(blocks[B])), (std::set<int>{A}));
    EXPECT_EQ(members(cmpbep_domtree_post_frontier(blocks[E])), (std::set<int>{A}));
    EXPECT_TRUE(cmpbep_domtree_control_equivalent(blocks[A], blocks[D]));
    EXPECT_FALSE(cmpbep_domtree_control_equivalent(blocks[A], blocks[B]));

    /* P -> H -> {I, X}, I -> {T, L}, T -> L, L -> H: H heads a loop whose
     * body holds an if; X is the exit. */
    TearDown();
    SetUp();
    make_blocks(6);
    enum { P, H, I, T, L, X };
    edge(P, H);
    edge(H, I);
    edge(H, X);
    edge(I, T);
    edge(I, L);
    edge(T, L);
    edge(L, H);
    ASSERT_EQ(cmpbep_function_renumber(&pool, fn), 1);
    ASSERT_EQ(cmpbep_function_domtree_analyze(&pool, fn, 1), 1);
    for (int b : {L, I, H})
        EXPECT_TRUE(members(&blocks[b]->frontier).count(H)) << b; /* a loop header is in its own frontier */
    EXPECT_FALSE(cmpbep_domtree_control_equivalent(blocks[H], blocks[T]));
    EXPECT_TRUE(cmpbep_domtree_control_equivalent(blocks[I], blocks[L]));
    EXPECT_TRUE(cmpbep_block_dominates(blocks[T], blocks[T]));
    for (int b = P; b <= X; ++b)
        EXPECT_TRUE(cmpbep_block_dominates(blocks[P], blocks[b]));
    EXPECT_FALSE(cmpbep_block_dominates(blocks[H], blocks[P]));

    /* The cached analysis is kept until the control flow changes. */
    blocks[X]->idom = blocks[T]; /* a planted wrong answer */
    ASSERT_EQ(cmpbep_function_renumber(&pool, fn), 1);
    EXPECT_EQ(blocks[X]->idom, blocks[T]); /* not recomputed */
    EXPECT_EQ(fn->dominators_valid, 1u);
    edge(T, X);
    EXPECT_EQ(fn->dominance_valid, 0u);
    EXPECT_EQ(fn->dominators_valid, 0u); /* the tree records are stale too */
    ASSERT_EQ(cmpbep_function_renumber(&pool, fn), 1);
    EXPECT_EQ(blocks[X]->idom, blocks[H]);
}

TEST_F(ir_dominance_test, malformed_control_flow_is_refused)
{
    /* An edge into the entry block. */
    make_blocks(3);
    edge(0, 1);
    edge(1, 0);
    edge(1, 2);
    EXPECT_EQ(cmpbep_function_renumber(&pool, fn), 0);
    EXPECT_EQ(fn->dominance_valid, 0u);
    EXPECT_EQ(cmpbep_function_domtree_analyze(&pool, fn, 0), 0);
    EXPECT_EQ(fn->dominators_valid, 0u);

    /* A block the entry does not reach: the cached analysis has no slot for
     * it; the tree leaves it without a dominator. */
    TearDown();
    SetUp();
    make_blocks(4);
    edge(0, 3);
    edge(1, 2);
    edge(2, 3);
    EXPECT_EQ(cmpbep_function_renumber(&pool, fn), 0);
    ASSERT_EQ(cmpbep_function_domtree_analyze(&pool, fn, 1), 1);
    EXPECT_EQ(cmpbep_domtree_idom(blocks[1]), nullptr);
    EXPECT_EQ(cmpbep_domtree_idom(blocks[3]), blocks[0]);
    EXPECT_FALSE(cmpbep_domtree_dominates(blocks[0], blocks[1]));
    EXPECT_EQ(cmpbep_domtree_common_dominator(blocks[1], blocks[3]), nullptr);
    EXPECT_EQ(cmpbep_domtree_ipdom(blocks[1]), blocks[2]); /* it still reaches the exit */

    /* A block that never reaches the exit: no post-dominators, and the
     * flags stay clear although the forward half was built. */
    TearDown();
    SetUp();
    make_blocks(4);
    edge(0, 1);
    edge(0, 3);
    edge(1, 2);
    edge(2, 1);
    ASSERT_EQ(cmpbep_function_renumber(&pool, fn), 1);
    EXPECT_EQ(cmpbep_function_domtree_analyze(&pool, fn, 1), 0);
    EXPECT_EQ(fn->dominators_valid, 0u);
    EXPECT_EQ(fn->postdominators_valid, 0u);
    EXPECT_EQ(cmpbep_function_domtree_analyze(&pool, fn, 0), 1); /* the forward half alone is fine */
    EXPECT_EQ(fn->dominators_valid, 1u);
    EXPECT_EQ(fn->postdominators_valid, 0u);
    cmpbep_function_domtree_invalidate(fn);
    EXPECT_EQ(fn->dominators_valid, 0u);

    /* No exit at all, and no entry. */
    fn->cfg->exit = nullptr;
    EXPECT_EQ(cmpbep_function_domtree_analyze(&pool, fn, 1), 0);
    cmpbep_function *empty = cmpbep_function_new(&shader, 0, nullptr, "empty", 0, 0, nullptr);
    EXPECT_EQ(cmpbep_function_renumber(&pool, empty), 0);
    EXPECT_EQ(cmpbep_function_domtree_analyze(&pool, empty, 0), 0);
    /* A block without a record answers no. */
    EXPECT_EQ(cmpbep_domtree_idom(cmpbep_block_new_detached(fn)), nullptr);
}

TEST_F(ir_dominance_test, an_exhausted_arena_leaves_the_flags_clear)
{
    random_cfg(50, 7);
    allocator.out_of_memory = 1;
    EXPECT_EQ(cmpbep_function_renumber(&pool, fn), 0);
    EXPECT_EQ(cmpbep_function_domtree_analyze(&pool, fn, 1), 0);
    EXPECT_EQ(fn->dominance_valid, 0u);
    EXPECT_EQ(fn->dominators_valid, 0u);
    EXPECT_EQ(fn->cfg->graph->slots_in_use, 0u); /* every mark given back */
    allocator.out_of_memory = 0;
    EXPECT_EQ(cmpbep_function_domtree_analyze(&pool, fn, 1), 1);
}
