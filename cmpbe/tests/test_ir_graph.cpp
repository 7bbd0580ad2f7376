/* The generic IR graph: ids, lists, re-linking, copying, marks and the
 * depth-first order. */
#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe_test_util.h"

namespace {

/* A node of a two-kind graph and an edge with a payload word. */
struct tnode {
    // The header has to be the first member: the graph hands out header pointers, and the whole
    // record is reached by casting them.
    cmpbep_graph_node h;
    // One pair of list heads for each edge kind, right behind the header. The length must match
    // the kind count given to cmpbep_graph_new.
    cmpbep_graph_lists lists[2];
    uint32_t value;
};

// Has its header first for the same reason; edge() casts the returned pointer to this type. The
// extra word shows whether copying an edge takes the whole record or just the header.
struct tedge {
    cmpbep_graph_edge h;
    uint32_t value;
};

// Gives each test an empty graph with two edge kinds. The graph comes from the arena's pool, so
// there is nothing to release here separately.
class graph_test : public arena_test {
protected:
    cmpbep_graph *g = nullptr;

    void SetUp() override
    {
        arena_test::SetUp();
        // The two null pointers make the graph count node and edge ids by itself instead of
        // sharing counters with other graphs.
        g = cmpbep_graph_new(&pool, nullptr, nullptr, sizeof(tnode), sizeof(tedge), 2);
        ASSERT_TRUE(g);
    }
    // A new node is in no list of the graph; tests that need the node list link it themselves.
    cmpbep_graph_node *node()
    {
        cmpbep_graph_node *n = cmpbep_graph_node_new(g);
        EXPECT_TRUE(n);
        return n;
    }
    tedge *edge(cmpbep_graph_node *from, cmpbep_graph_node *to, uint32_t kind = 0, uint32_t value = 0)
    {
        tedge *e = reinterpret_cast<tedge *>(cmpbep_graph_add_edge(g, from, to, kind));
        EXPECT_TRUE(e);
        if (e)
            e->value = value;
        return e;
    }
};

/* The far ends of a list, front to back. */
std::vector<cmpbep_graph_node *> ends(cmpbep_graph_node *n, uint32_t kind, uint32_t direction)
{
    std::vector<cmpbep_graph_node *> v;
    for (cmpbep_graph_edge *e = *cmpbep_graph_list_head(n, kind, direction); e;
         e = cmpbep_graph_edge_next(e, direction)) {
        // An in-list of n holds edges that end at n, and an out-list holds edges that start there.
        // Checking this on every read catches an edge that was re-pointed but left in its old
        // list.
        EXPECT_EQ(direction == CMPBEP_GRAPH_IN ? e->to : e->from, n) << "edge end does not match its list";
        v.push_back(direction == CMPBEP_GRAPH_IN ? e->from : e->to);
    }
    return v;
}

// Returns the edges themselves where ends() returns their far nodes. This tells apart two edges
// that join the same pair of nodes.
std::vector<cmpbep_graph_edge *> edges_of(cmpbep_graph_node *n, uint32_t kind, uint32_t direction)
{
    std::vector<cmpbep_graph_edge *> v;
    for (cmpbep_graph_edge *e = *cmpbep_graph_list_head(n, kind, direction); e;
         e = cmpbep_graph_edge_next(e, direction))
        v.push_back(e);
    return v;
}

using nodes = std::vector<cmpbep_graph_node *>;

} // namespace

TEST_F(graph_test, ids_start_at_two_and_shared_counters_never_repeat)
{
    cmpbep_graph_node *a = node();
    EXPECT_EQ(a->id, 2u);
    EXPECT_EQ(node()->id, 3u);
    EXPECT_EQ(cmpbep_graph_next_id(g), 4u);
    // Renumbering takes the next id from the same counter. Id 4 was already handed out by the line
    // above, so a becomes 5.
    cmpbep_graph_renumber_node(g, a);
    EXPECT_EQ(a->id, 5u);

    // Two graphs on the same pair of counters draw from one sequence. Both counters start at 1 and
    // are raised before use, so the ten nodes get 2 to 11 and the counter ends at 11.
    uint32_t module_nodes = 1, module_edges = 1;
    cmpbep_graph *f1 = cmpbep_graph_new(&pool, &module_nodes, &module_edges, sizeof(tnode), sizeof(tedge), 2);
    cmpbep_graph *f2 = cmpbep_graph_new(&pool, &module_nodes, &module_edges, sizeof(tnode), sizeof(tedge), 2);
    ASSERT_TRUE(f1 && f2);
    std::set<uint32_t> ids;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(ids.insert(cmpbep_graph_node_new(i & 1 ? f1 : f2)->id).second);
    }
    EXPECT_EQ(module_nodes, 11u);
    cmpbep_graph_node *x = cmpbep_graph_node_new(f1), *y = cmpbep_graph_node_new(f2);
    // One edge in each graph, of different kinds: the ids 2 and 3 differ because neither the graph
    // nor the kind has a sequence of its own.
    EXPECT_NE(cmpbep_graph_add_edge(f1, x, x, 0)->id, cmpbep_graph_add_edge(f2, y, y, 1)->id);
    EXPECT_EQ(module_edges, 3u);
}

TEST_F(graph_test, records_are_zeroed_and_sizes_checked)
{
    // A record may be larger than the graph's usual node size, and the extra bytes must be cleared
    // as well.
    cmpbep_graph_node *n = cmpbep_graph_node_new_sized(g, 200);
    ASSERT_TRUE(n);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(n);
    // Starts behind the id, which sits at the front of the record and is never 0.
    for (size_t i = sizeof(uint32_t); i < 200; ++i)
        ASSERT_EQ(bytes[i], 0u) << i;
    // Refused because the node size leaves no room for list heads behind the header. The next two
    // fail for an edge size below that of an edge header and for a kind count of zero.
    EXPECT_EQ(cmpbep_graph_new(&pool, nullptr, nullptr, sizeof(cmpbep_graph_node), sizeof(tedge), 1), nullptr);
    EXPECT_EQ(cmpbep_graph_new(&pool, nullptr, nullptr, sizeof(tnode), 8, 1), nullptr);
    EXPECT_EQ(cmpbep_graph_new(&pool, nullptr, nullptr, sizeof(tnode), sizeof(tedge), 0), nullptr);
}

TEST_F(graph_test, new_edges_go_to_the_front_of_both_lists)
{
    cmpbep_graph_node *s = node(), *a = node(), *b = node();
    // Lists read newest first: s gets a and then b, so its out-list is b, a. The last edge also
    // joins s and a, but as kind 1, and must not show up in the lists of kind 0.
    tedge *e1 = edge(s, a), *e2 = edge(s, b), *e3 = edge(a, b), *d = edge(s, a, 1);
    EXPECT_EQ(ends(s, 0, CMPBEP_GRAPH_OUT), (nodes{b, a}));
    EXPECT_EQ(ends(b, 0, CMPBEP_GRAPH_IN), (nodes{a, s}));
    EXPECT_EQ(ends(s, 1, CMPBEP_GRAPH_OUT), (nodes{a}));
    EXPECT_EQ(ends(a, 0, CMPBEP_GRAPH_IN), (nodes{s})); /* kinds keep separate lists */
    EXPECT_LT(e1->h.id, e2->h.id);
    EXPECT_LT(e3->h.id, d->h.id);
    EXPECT_EQ(d->h.kind, 1u);
}

TEST_F(graph_test, set_end_moves_one_end_only)
{
    cmpbep_graph_node *s = node(), *t = node(), *n = node(), *o = node();
    tedge *old = edge(n, o); /* n already has an out-edge */
    tedge *e = edge(s, t);
    edge(s, o);
    // Only the source changes. The edge leaves the out-list of s and goes to the front of the
    // out-list of n, ahead of the older edge there.
    cmpbep_graph_edge_set_end(&e->h, CMPBEP_GRAPH_END_FROM, n);
    EXPECT_EQ(e->h.from, n);
    EXPECT_EQ(ends(s, 0, CMPBEP_GRAPH_OUT), (nodes{o}));
    EXPECT_EQ(edges_of(n, 0, CMPBEP_GRAPH_OUT), (std::vector<cmpbep_graph_edge *>{&e->h, &old->h}));
    EXPECT_EQ(ends(t, 0, CMPBEP_GRAPH_IN), (nodes{n})); /* the target's list is untouched */
    cmpbep_graph_edge_set_end(&e->h, CMPBEP_GRAPH_END_TO, o);
    EXPECT_TRUE(ends(t, 0, CMPBEP_GRAPH_IN).empty());
    // Newest first: the edge just moved here from n, then the one from s, then the first one from
    // n. Arriving by set_end counts as new, whatever the age of the edge.
    EXPECT_EQ(ends(o, 0, CMPBEP_GRAPH_IN), (nodes{n, s, n}));
}

TEST_F(graph_test, copy_in_edges_keeps_order_and_links_partners)
{
    cmpbep_graph_node *a = node(), *b = node(), *s = node(), *t = node(), *x = node();
    edge(a, s, 0, 10);
    edge(b, s, 0, 20);
    edge(x, t, 0, 30); /* the target's own edge stays behind the copies */
    edge(a, s, 1, 40);
    ASSERT_EQ(cmpbep_graph_copy_kind_edges(g, s, t, 0, CMPBEP_GRAPH_IN), 1);
    // The source's list is unchanged, and the copies keep its order. Plain insertion at the front,
    // one edge after another, would have turned b, a into a, b.
    EXPECT_EQ(ends(s, 0, CMPBEP_GRAPH_IN), (nodes{b, a}));
    EXPECT_EQ(ends(t, 0, CMPBEP_GRAPH_IN), (nodes{b, a, x}));
    EXPECT_TRUE(ends(t, 1, CMPBEP_GRAPH_IN).empty());
    // Each copy is also a new out-edge of the far node, so it stands in front of the original
    // there.
    EXPECT_EQ(ends(a, 0, CMPBEP_GRAPH_OUT), (nodes{t, s}));
    EXPECT_EQ(ends(b, 0, CMPBEP_GRAPH_OUT), (nodes{t, s}));
    std::vector<cmpbep_graph_edge *> orig = edges_of(s, 0, CMPBEP_GRAPH_IN), copy = edges_of(t, 0, CMPBEP_GRAPH_IN);
    for (size_t i = 0; i < orig.size(); ++i) {
        // Original and copy point at each other, which lets a caller go from one to the other. The
        // payload is the same, but the copy gets an id of its own.
        EXPECT_EQ(orig[i]->partner, copy[i]);
        EXPECT_EQ(copy[i]->partner, orig[i]);
        EXPECT_EQ(reinterpret_cast<tedge *>(copy[i])->value, reinterpret_cast<tedge *>(orig[i])->value);
        EXPECT_NE(copy[i]->id, orig[i]->id);
    }
    /* Re-pointing or unlinking either side clears both partner links. */
    cmpbep_graph_edge_set_end(copy[0], CMPBEP_GRAPH_END_FROM, x);
    EXPECT_EQ(orig[0]->partner, nullptr);
    EXPECT_EQ(copy[0]->partner, nullptr);
    // The same from the other side: here the original goes away, and its copy must not keep a
    // pointer to it.
    cmpbep_graph_detach_edge(orig[1]);
    EXPECT_EQ(copy[1]->partner, nullptr);

    /* Out-edges and every kind at once. */
    cmpbep_graph_node *u = node();
    // By now a has one out-edge of kind 0, to t, since the edge to s was just detached, and one of
    // kind 1, to s. u receives both, each in the list of its kind.
    ASSERT_EQ(cmpbep_graph_copy_all_edges(g, a, u, CMPBEP_GRAPH_OUT), 1);
    EXPECT_EQ(ends(u, 0, CMPBEP_GRAPH_OUT), ends(a, 0, CMPBEP_GRAPH_OUT));
    EXPECT_EQ(ends(u, 1, CMPBEP_GRAPH_OUT), (nodes{s}));
    EXPECT_EQ(ends(s, 1, CMPBEP_GRAPH_IN), (nodes{u, a}));
}

TEST_F(graph_test, move_edges_repoints_and_goes_in_front)
{
    cmpbep_graph_node *old = node(), *nw = node(), *u1 = node(), *u2 = node(), *u3 = node();
    edge(old, u1);
    edge(old, u2);
    edge(nw, u3);
    edge(old, u1, 1);
    cmpbep_graph_move_out_edges(g, old, nw, 0);
    EXPECT_TRUE(ends(old, 0, CMPBEP_GRAPH_OUT).empty());
    // The moved edges keep their order, u2 before u1, and go in front of the edge nw already had.
    EXPECT_EQ(ends(nw, 0, CMPBEP_GRAPH_OUT), (nodes{u2, u1, u3}));
    // The far ends are updated as well: the in-list of u1 still has one edge, now coming from nw.
    EXPECT_EQ(ends(u1, 0, CMPBEP_GRAPH_IN), (nodes{nw}));
    EXPECT_EQ(ends(old, 1, CMPBEP_GRAPH_OUT), (nodes{u1})); /* other kinds stay */
    cmpbep_graph_move_in_edges(g, u1, u3, 0);
    // Both edges come from nw: one was moved over from u1, the other is the edge u3 already had.
    EXPECT_EQ(ends(u3, 0, CMPBEP_GRAPH_IN), (nodes{nw, nw}));
    /* The moved list stays consistent for later unlinking. */
    cmpbep_graph_remove_edges(g, nw, CMPBEP_GRAPH_OUT, 1);
    EXPECT_TRUE(ends(u3, 0, CMPBEP_GRAPH_IN).empty());
    EXPECT_TRUE(ends(u2, 0, CMPBEP_GRAPH_IN).empty());
}

TEST_F(graph_test, remove_and_detach)
{
    cmpbep_graph_node *a = node(), *b = node(), *c = node();
    // Three edges of kind 0 and one of kind 1, from c back to a. The last one is there to survive
    // the removal by mask.
    tedge *ab = edge(a, b), *bc = edge(b, c), *ca = edge(c, a, 1), *ac = edge(a, c);
    cmpbep_graph_detach_edge(&ab->h);
    cmpbep_graph_detach_edge(&ab->h); /* harmless twice */
    EXPECT_EQ(ends(a, 0, CMPBEP_GRAPH_OUT), (nodes{c}));
    EXPECT_TRUE(ends(b, 0, CMPBEP_GRAPH_IN).empty());
    // Takes the edges from b and from a out of the in-list of c, and so out of the out-lists of b
    // and a.
    cmpbep_graph_remove_edges(g, c, CMPBEP_GRAPH_IN, 1);
    EXPECT_TRUE(ends(b, 0, CMPBEP_GRAPH_OUT).empty());
    EXPECT_TRUE(ends(a, 0, CMPBEP_GRAPH_OUT).empty());
    EXPECT_EQ(ends(c, 1, CMPBEP_GRAPH_OUT), (nodes{a})); /* kind 1 not in the mask */
    (void)bc;
    (void)ac;
    (void)ca;

    /* Removing a node from the graph's list and from every edge. */
    cmpbep_graph_link_head(g, a);
    cmpbep_graph_link_head(g, b);
    cmpbep_graph_link_head(g, c); /* list: c b a */
    edge(b, a);
    edge(c, b);
    // Removing b has to join its neighbours c and a in the node list and drop both edges that
    // touch it, one coming in and one going out.
    cmpbep_graph_remove_node(g, b);
    EXPECT_EQ(g->node_list, c);
    EXPECT_EQ(c->next, a);
    EXPECT_EQ(a->prev, c);
    EXPECT_TRUE(ends(a, 0, CMPBEP_GRAPH_IN).empty());
    EXPECT_TRUE(ends(c, 0, CMPBEP_GRAPH_OUT).empty());
    // Removing the head makes the next node the new head, which must then have no predecessor.
    cmpbep_graph_remove_node(g, c);
    EXPECT_EQ(g->node_list, a);
    EXPECT_EQ(a->prev, nullptr);
}

TEST_F(graph_test, node_list_links)
{
    cmpbep_graph_node *a = node(), *b = node(), *c = node(), *d = node();
    // The arguments are the node, then its next, then its previous: b goes behind a with nothing
    // after it.
    cmpbep_graph_link_between(b, nullptr, a);
    cmpbep_graph_insert_node_after(a, c); /* a c b */
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(c->next, b);
    EXPECT_EQ(b->prev, c);
    EXPECT_EQ(c->prev, a);
    // Inserting behind the tail: there is no next node to update, and d becomes the new end.
    cmpbep_graph_insert_node_after(b, d);
    EXPECT_EQ(b->next, d);
    EXPECT_EQ(d->next, nullptr);
}

TEST_F(graph_test, swap_out_edges)
{
    cmpbep_graph_node *s = node(), *a = node(), *b = node(), *c = node(), *d = node();
    // Edges go to the front, so they are created in reverse to get the list a, b, c, d.
    tedge *ed = edge(s, d), *ec = edge(s, c), *eb = edge(s, b), *ea = edge(s, a); /* a b c d */
    // Neighbours are the special case of a swap, since each edge is the other's link. This swap
    // also replaces the head of the list.
    cmpbep_graph_swap_out_edges(&ea->h, &eb->h);
    EXPECT_EQ(ends(s, 0, CMPBEP_GRAPH_OUT), (nodes{b, a, c, d}));
    // Neighbours again, now with the later edge passed first: c stands behind a in b, a, c, d. The
    // result must not depend on the argument order.
    cmpbep_graph_swap_out_edges(&ec->h, &ea->h);
    EXPECT_EQ(ends(s, 0, CMPBEP_GRAPH_OUT), (nodes{b, c, a, d}));
    // The first and the last edge, which are not neighbours, so both the head and the end of the
    // list change.
    cmpbep_graph_swap_out_edges(&eb->h, &ed->h);
    EXPECT_EQ(ends(s, 0, CMPBEP_GRAPH_OUT), (nodes{d, c, a, b}));
    // Detaching uses the back links, so removing the two middle edges shows that the swaps kept
    // those right and not just the forward order.
    cmpbep_graph_detach_edge(&ec->h);
    cmpbep_graph_detach_edge(&ea->h);
    EXPECT_EQ(ends(s, 0, CMPBEP_GRAPH_OUT), (nodes{d, b}));
}

TEST_F(graph_test, three_mark_slots_then_failure)
{
    uint32_t m0 = cmpbep_graph_new_mark(g), m1 = cmpbep_graph_new_mark(g), m2 = cmpbep_graph_new_mark(g);
    // A mark packs two numbers: the slot times 4 in the low five bits and the slot's counter above
    // them. The first mark of slot 1 is therefore 4 + 32 = 36.
    EXPECT_EQ(m0, 0u * 4 + 1 * 32);
    EXPECT_EQ(m1, 1u * 4 + 1 * 32);
    EXPECT_EQ(m2, 2u * 4 + 1 * 32);
    EXPECT_EQ(cmpbep_graph_new_mark(g), CMPBEP_GRAPH_MARK_NONE);
    // One bit for each busy slot: three slots give 7. The refused request and the release of the
    // empty mark both leave it unchanged.
    EXPECT_EQ(g->slots_in_use, 7u);
    cmpbep_graph_release_mark(g, CMPBEP_GRAPH_MARK_NONE);
    EXPECT_EQ(g->slots_in_use, 7u);
    cmpbep_graph_release_mark(g, m1);
    uint32_t again = cmpbep_graph_new_mark(g);
    // 4 + 64 = 68. The raised counter makes marks left by the earlier user of slot 1 invalid
    // without touching any node.
    EXPECT_EQ(again, 1u * 4 + 2 * 32); /* the lowest free slot, next counter */

    cmpbep_graph_node *n = node();
    EXPECT_FALSE(cmpbep_graph_has_mark(n, again));
    cmpbep_graph_set_mark(n, again);
    EXPECT_TRUE(cmpbep_graph_has_mark(n, again));
    EXPECT_FALSE(cmpbep_graph_has_mark(n, m0));
    // A node stores one counter value per slot and is marked when it equals the counter in the
    // mark. Setting this mark writes 2 into slot 1 and leaves slot 0 alone.
    EXPECT_EQ(n->marks[1], 2u);
}

TEST_F(graph_test, mark_counter_restart_clears_every_record)
{
    /* Records in no list of the graph (IR nodes use their links for other
     * lists) lose their stale marks too. */
    std::vector<cmpbep_graph_node *> all;
    for (int i = 0; i < 200; ++i)
        all.push_back(node());
    // One step below the limit, so the next mark of slot 0 reaches it and the one after that has
    // to restart.
    g->counters[0] = CMPBEP_GRAPH_MARK_COUNTER_MAX - 1;
    // An idle slot with a history, to show that the restart resets it as well.
    g->counters[2] = 77;
    uint32_t busy = 0;
    g->slots_in_use = 0;
    uint32_t m = cmpbep_graph_new_mark(g);
    EXPECT_EQ(m >> 5, CMPBEP_GRAPH_MARK_COUNTER_MAX); /* reaching the limit is fine */
    for (cmpbep_graph_node *n : all)
        n->marks[0] = n->marks[1] = n->marks[2] = 1; /* stale marks everywhere */
    // The first mark of slot 1 has counter 1, so the ones just written to marks[1] are valid marks
    // of this walk and must survive the restart.
    busy = cmpbep_graph_new_mark(g);                  /* slot 1 stays busy over the restart */
    EXPECT_EQ(cmpbep_graph_mark_slot(busy), 1u);
    cmpbep_graph_release_mark(g, m);
    // Slot 0 is the lowest free one, and its counter starts over at 1. The nodes hold a stale 1
    // for it, so without clearing them all they would look visited to a walk that has not begun.
    uint32_t r = cmpbep_graph_new_mark(g);
    EXPECT_EQ(r, 0u * 4 + 1 * 32); /* restarted at 1 */
    EXPECT_EQ(g->counters[2], 0u); /* idle slots restart too */
    EXPECT_EQ(g->counters[1], 1u); /* the busy slot keeps its counter */
    for (cmpbep_graph_node *n : all) {
        ASSERT_FALSE(cmpbep_graph_has_mark(n, r));
        ASSERT_EQ(n->marks[2], 0u);
        ASSERT_EQ(n->marks[1], 1u) << "a busy slot's marks are kept";
    }
}

/* ---- Depth-first order -------------------------------------------------------------- */

TEST_F(graph_test, post_order_of_a_chain_both_directions)
{
    cmpbep_graph_node *a = node(), *b = node(), *c = node();
    edge(a, b);
    edge(b, c);
    // count goes in as the capacity of the result array and comes back as the number of nodes
    // found.
    uint32_t mark = cmpbep_graph_new_mark(g), count = 10;
    cmpbep_graph_node **o = cmpbep_graph_order(&pool, g, 0, a, CMPBEP_GRAPH_OUT, mark, &count);
    ASSERT_TRUE(o);
    ASSERT_EQ(count, 3u);
    // Post-order puts a node behind everything reached from it, so the start node is last.
    EXPECT_EQ(nodes(o, o + 3), (nodes{c, b, a}));
    // The nodes still carry the first walk's mark and would be taken as visited. Each walk needs a
    // mark of its own, which the caller takes and releases.
    cmpbep_graph_release_mark(g, mark);
    mark = cmpbep_graph_new_mark(g);
    count = 10;
    o = cmpbep_graph_order(&pool, g, 0, c, CMPBEP_GRAPH_IN, mark, &count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(nodes(o, o + 3), (nodes{a, b, c}));
    /* Another kind holds no edges: only the start node. */
    cmpbep_graph_release_mark(g, mark);
    mark = cmpbep_graph_new_mark(g);
    count = 10;
    o = cmpbep_graph_order(&pool, g, 1, c, CMPBEP_GRAPH_IN, mark, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(o[0], c);
}

TEST_F(graph_test, truncated_order_reports_capacity_plus_one)
{
    cmpbep_graph_node *a = node(), *b = node(), *c = node(), *d = node();
    // With the newest edge first, a leads to c and then d, and c leads to b. The full order is b,
    // c, d, a.
    edge(a, d);
    edge(a, c);
    edge(c, b);
    struct cap_case {
        uint32_t capacity, count;
    };
    // Four nodes are reachable. A smaller capacity gives capacity plus one, as in 3 to 4, so a
    // result above the capacity means the order was cut short. From 4 on, the count is exact.
    static const cap_case cases[] = {{0, 1}, {1, 2}, {3, 4}, {4, 4}, {9, 4}};
    for (const cap_case &cc : cases) {
        size_t live = g_test_alloc.live.size();
        uint32_t mark = cmpbep_graph_new_mark(g), count = cc.capacity;
        cmpbep_graph_node **o = cmpbep_graph_order(&pool, g, 0, a, CMPBEP_GRAPH_OUT, mark, &count);
        cmpbep_graph_release_mark(g, mark);
        ASSERT_TRUE(o);
        EXPECT_EQ(count, cc.count) << cc.capacity;
        // At most one new block may remain, for the result array in the pool; the walk's own
        // frames must have been released.
        EXPECT_LE(g_test_alloc.live.size(), live + 1) << "the walk's own arena went back";
        if (cc.capacity >= 4) {
            EXPECT_EQ(nodes(o, o + 4), (nodes{b, c, d, a}));
        }
    }
}

TEST_F(graph_test, order_fails_cleanly_without_memory)
{
    cmpbep_graph_node *a = node();
    uint32_t mark = cmpbep_graph_new_mark(g), count = 1u << 20; /* the array needs a block of its own */
    // Refuses the very next block. The array for about a million pointers cannot fit in the
    // current one, so the walk fails before it starts.
    fail_after(0);
    EXPECT_EQ(cmpbep_graph_order(&pool, g, 0, a, CMPBEP_GRAPH_OUT, mark, &count), nullptr);
    EXPECT_EQ(allocator.out_of_memory, 1u);
    // An edge record is small, but adding it fails too once the allocator has run out. The
    // self-edge must appear in neither list of a.
    EXPECT_EQ(cmpbep_graph_add_edge(g, a, a, 0), nullptr);
    EXPECT_TRUE(ends(a, 0, CMPBEP_GRAPH_OUT).empty());
}

/* A seeded random graph against a plain recursive walk. */
TEST_F(graph_test, random_post_order_matches_reference_walk)
{
    for (uint32_t seed : {1u, 7u, 2024u}) {
        std::mt19937 rng(seed);
        const int n = 10000;
        std::vector<cmpbep_graph_node *> v;
        for (int i = 0; i < n; ++i)
            v.push_back(node());
        /* Neighbours as the lists must hold them: newest first. */
        std::vector<std::vector<int>> out_nb(n), in_nb(n);
        for (int i = 0; i < 3 * n; ++i) {
            int a = (int)(rng() % n), b = (int)(rng() % n);
            // About a quarter of the edges are of kind 1. They are left out of the reference, so a
            // walk that followed them would give a different order.
            uint32_t kind = rng() % 4 == 0;
            edge(v[a], v[b], kind);
            if (kind == 0) {
                out_nb[a].insert(out_nb[a].begin(), b);
                in_nb[b].insert(in_nb[b].begin(), a);
            }
        }
        for (uint32_t direction : {CMPBEP_GRAPH_OUT, CMPBEP_GRAPH_IN}) {
            const std::vector<std::vector<int>> &nb = direction == CMPBEP_GRAPH_OUT ? out_nb : in_nb;
            std::vector<char> seen(n);
            std::vector<cmpbep_graph_node *> want;
            // The reference is recursive: mark on entry, visit neighbours in list order, append on
            // the way out.
            std::function<void(int)> walk = [&](int x) {
                seen[x] = 1;
                for (int y : nb[x])
                    if (!seen[y])
                        walk(y);
                want.push_back(v[x]);
            };
            int start = (int)(rng() % n);
            walk(start);
            // The capacity is the node count, so the order can never be cut short and the count
            // must match exactly.
            uint32_t mark = cmpbep_graph_new_mark(g), count = n;
            cmpbep_graph_node **o = cmpbep_graph_order(&pool, g, 0, v[start], direction, mark, &count);
            cmpbep_graph_release_mark(g, mark);
            ASSERT_TRUE(o);
            ASSERT_EQ(count, want.size()) << seed;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), o)) << "seed " << seed << " direction " << direction;
        }
    }
}

/* A walk whose frames outgrow their first block and cannot get another
 * gives no order: a count past the capacity would send callers reading
 * beyond the array. */
TEST_F(graph_test, order_fails_cleanly_when_the_walk_runs_out_of_memory)
{
    const int n = 5000; /* frames beyond one 32 KiB block */
    std::vector<cmpbep_graph_node *> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(node());
        if (i)
            edge(v[i - 1], v[i]);
    }
    bool refused = false;
    // Allows 0, 1, 2 and then 3 further blocks, which moves the failure from the first request to
    // points inside the walk.
    for (int blocks = 0; blocks < 4; ++blocks) {
        uint32_t mark = cmpbep_graph_new_mark(g), count = n;
        fail_after(blocks);
        cmpbep_graph_node **o = cmpbep_graph_order(&pool, g, 0, v[0], CMPBEP_GRAPH_OUT, mark, &count);
        // Lifts the limit at once, so that it affects the walk and nothing after it.
        fail_after(-1);
        cmpbep_graph_release_mark(g, mark);
        if (!o) {
            refused = true;
            continue;
        }
        // When an order does come back it must be complete: a shortened or oversized count is as
        // wrong as a crash.
        ASSERT_EQ(count, (uint32_t)n) << blocks << " blocks";
        EXPECT_EQ(o[0], v[n - 1]);
    }
    // At least one of the limits must have stopped the walk, or the loop would have tested only
    // the normal path.
    EXPECT_TRUE(refused);
}

/* A deep chain: the walk keeps its frames off the call stack. */
TEST_F(graph_test, deep_chain_of_100000)
{
    // Deep enough that a recursive walk, with one call per node, could overflow the stack.
    const int n = 100000;
    std::vector<cmpbep_graph_node *> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(node());
        if (i)
            edge(v[i - 1], v[i]);
    }
    uint32_t mark = cmpbep_graph_new_mark(g), count = n;
    cmpbep_graph_node **o = cmpbep_graph_order(&pool, g, 0, v[0], CMPBEP_GRAPH_OUT, mark, &count);
    ASSERT_TRUE(o);
    ASSERT_EQ(count, (uint32_t)n);
    // In a chain each node finishes after its successor, so the order is the exact reverse: o[0]
    // is v[99999] and the last entry is v[0].
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(o[i], v[n - 1 - i]);
}
