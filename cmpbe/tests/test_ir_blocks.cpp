/* Basic blocks: the block list, terminators and edge attributes, block
 * orders, splitting with PHI fix-ups. */
#include "ir_test_util.h"

using ir_block_test = ir_test;

namespace {

// Walks the next_from chain, so the result keeps list order and names a target twice when two
// parallel edges lead to it. The attributes are appended to attrs without clearing it, which is
// why callers that reuse a vector clear it between calls.
std::vector<cmpbep_block *> succs_of(const cmpbep_block *b, std::vector<uint32_t> *attrs = nullptr)
{
    std::vector<cmpbep_block *> v;
    for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from) {
        v.push_back(cmpbep_cf_edge_to(e));
        // The cast from the graph edge to the control-flow edge relies on the graph edge header
        // sitting at the start of cmpbep_cf_edge.
        if (attrs)
            attrs->push_back(reinterpret_cast<cmpbep_cf_edge *>(e)->attribute);
    }
    return v;
}

using blocks = std::vector<cmpbep_block *>;

} // namespace

TEST_F(ir_block_test, entry_and_block_list_order)
{
    cmpbep_block *entry = block(), *second = block();
    // The first block made becomes the entry, while the block list is newest first, so the walk
    // below gives second before entry. Code that needs the entry must take it from the cfg and not
    // from the head of the list.
    EXPECT_EQ(fn->cfg->entry, entry);
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(fn, &it);
    EXPECT_EQ(cmpbep_block_iter_next(&it), second);
    EXPECT_EQ(cmpbep_block_iter_next(&it), entry);
    EXPECT_EQ(cmpbep_block_iter_next(&it), nullptr);
    cmpbep_block *d = cmpbep_block_new_detached(fn);
    ASSERT_TRUE(d);
    EXPECT_EQ(fn->cfg->graph->node_list, &second->hdr); /* not linked */
    EXPECT_EQ(d->term_kind, CMPBE_TERM_KIND_UNKNOWN);
    EXPECT_GT(d->hdr.id, second->hdr.id);
}

TEST_F(ir_block_test, terminators_and_edge_attributes)
{
    cmpbep_block *b = block(), *t = block(), *f = block();
    cmpbep_node *cond = node(b, CMPBE_OP_UNDEF, b32);
    // Set by hand so that the zero read after the call proves that setting a terminator cleared
    // the flag, and was not just its starting value.
    fn->dominance_valid = 1;
    EXPECT_EQ(cmpbep_block_set_terminator(&shader, b, CMPBE_TERM_KIND_JUMP, cond, t, f), fn);
    EXPECT_EQ(fn->dominance_valid, 0u);
    std::vector<uint32_t> attrs;
    // The arguments name t before f, but the edge list is the other way round: the false target
    // comes first with attribute 0, the true target second with attribute 1.
    EXPECT_EQ(succs_of(b, &attrs), (blocks{f, t}));
    EXPECT_EQ(attrs, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(cmpbep_block_terminator_value(b), cond);
    EXPECT_FALSE(cmpbep_block_is_unconditional_jump(b));
    EXPECT_EQ(cond->state, CMPBEP_NODE_USED); /* the holder uses it */

    // The same kind without a condition keeps one edge, to t, and ignores f. That edge carries
    // attribute 0 here, where t had 1 before, and the old condition loses its last user.
    EXPECT_EQ(cmpbep_block_set_terminator(&shader, b, CMPBE_TERM_KIND_JUMP, nullptr, t, f), fn);
    attrs.clear();
    EXPECT_EQ(succs_of(b, &attrs), (blocks{t}));
    EXPECT_EQ(attrs, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(cmpbep_block_is_unconditional_jump(b));
    EXPECT_EQ(cmpbep_block_terminator_value(b), nullptr);
    EXPECT_EQ(cond->state, CMPBEP_NODE_UNUSED);

    for (uint32_t kind : {CMPBE_TERM_KIND_BRD, CMPBE_TERM_KIND_BRNDOUT_BLEND}) {
        EXPECT_EQ(cmpbep_block_set_terminator(&shader, b, kind, cond, t, f), fn);
        attrs.clear();
        EXPECT_EQ(succs_of(b, &attrs), (blocks{f, t}));
        EXPECT_EQ(attrs, (std::vector<uint32_t>{0, 1}));
    }
    /* Kinds outside 1..6: successors gone, kind stored, null. */
    for (uint32_t kind : std::initializer_list<uint32_t>{CMPBE_TERM_KIND_UNKNOWN, CMPBE_TERM_KIND_CALL, CMPBE_TERM_KIND_RETURN, 99u}) {
        // Gives b a successor on each pass, so the empty list after the next call shows that an
        // edge was removed.
        cmpbep_block_set_terminator(&shader, b, CMPBE_TERM_KIND_JUMP, nullptr, t, nullptr);
        EXPECT_EQ(cmpbep_block_set_terminator(&shader, b, kind, cond, t, f), nullptr);
        EXPECT_EQ(b->term_kind, kind);
        EXPECT_TRUE(succs_of(b).empty());
    }
}

TEST_F(ir_block_test, exit_moves_to_the_latest_exit_terminator)
{
    cmpbep_block *a = block(), *c = block();
    cmpbep_node *ret = node(a, CMPBE_OP_RET);
    // Passing c as both targets makes no edge, since an EXIT terminator has no successors. The ret
    // node is still held as the terminator's value.
    EXPECT_EQ(cmpbep_block_set_terminator(&shader, a, CMPBE_TERM_KIND_EXIT, ret, c, c), fn);
    EXPECT_EQ(fn->cfg->exit, a);
    EXPECT_TRUE(succs_of(a).empty());
    EXPECT_EQ(cmpbep_block_terminator_value(a), ret);
    // The cfg has room for one exit block, so giving c an EXIT terminator replaces a in that
    // field.
    EXPECT_EQ(cmpbep_block_set_terminator(&shader, c, CMPBE_TERM_KIND_EXIT, nullptr, nullptr, nullptr), fn);
    EXPECT_EQ(fn->cfg->exit, c);
    EXPECT_IR_SOUND();
}

TEST_F(ir_block_test, add_and_remove_edges_keep_attribute_order)
{
    cmpbep_block *b = block(), *x = block(), *y = block(), *z = block();
    cmpbep_cf_edge *ex = cmpbep_block_add_edge(fn->cfg, b, x, 0);
    cmpbep_cf_edge *ey = cmpbep_block_add_edge(fn->cfg, b, y, 1);
    EXPECT_EQ(succs_of(b), (blocks{x, y})); /* attribute 1 goes second */
    cmpbep_block_add_edge(fn->cfg, z, x, 0);
    EXPECT_EQ(cmpbep_cf_edge_from(x->preds), z); /* predecessors newest first */
    EXPECT_EQ(cmpbep_block_find_edge(b, y), ey);
    EXPECT_EQ(cmpbep_block_find_edge(b, z), nullptr);
    // ey was made with attribute 1 and is rewritten to 0 in place when its sibling goes, so the
    // pointer taken earlier still names the live edge.
    EXPECT_EQ(cmpbep_block_remove_edge(ex), fn);
    EXPECT_EQ(succs_of(b), (blocks{y}));
    EXPECT_EQ(ey->attribute, 0u); /* the remaining successor is unconditional */
    /* An attribute-0 edge on its own goes first. */
    cmpbep_block_add_edge(fn->cfg, b, z, 0);
    // ey already has attribute 0 by now, so z comes first because of how the new edge is inserted
    // and not because its number is lower.
    EXPECT_EQ(succs_of(b), (blocks{z, y}));
}

TEST_F(ir_block_test, orders_of_a_diamond)
{
    cmpbep_block *a = block(), *l = block(), *r = block(), *d = block(), *u = block();
    cmpbep_node *c = node(a, CMPBE_OP_UNDEF, b32);
    cmpbep_block_set_terminator(&shader, a, CMPBE_TERM_KIND_BRD, c, l, r);
    cmpbep_block_set_terminator(&shader, l, CMPBE_TERM_KIND_JUMP, nullptr, d, nullptr);
    cmpbep_block_set_terminator(&shader, r, CMPBE_TERM_KIND_JUMP, nullptr, d, nullptr);
    cmpbep_block_set_terminator(&shader, d, CMPBE_TERM_KIND_EXIT, nullptr, nullptr, nullptr);
    cmpbep_block_set_terminator(&shader, u, CMPBE_TERM_KIND_JUMP, nullptr, d, nullptr); /* unreachable */
    cmpbep_block_iter it;
    ASSERT_EQ(cmpbep_function_blocks_in_order(&pool, fn, &it), 1);
    blocks rpo;
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        rpo.push_back(b);
    // Five blocks exist but u has no predecessor, so a walk from the entry finds four. Only the
    // two ends are checked by name, because l and r may come in either order.
    ASSERT_EQ(rpo.size(), 4u);
    EXPECT_EQ(rpo.front(), a);
    EXPECT_EQ(rpo.back(), d);
    ASSERT_EQ(cmpbep_function_blocks_postorder(&pool, fn, &it), 1);
    blocks po;
    while (cmpbep_block *b = cmpbep_block_iter_next(&it))
        po.push_back(b);
    // The postorder must be the exact mirror of the first order, so both walks have to treat l and
    // r alike.
    EXPECT_EQ(po, blocks(rpo.rbegin(), rpo.rend()));
    EXPECT_EQ(fn->cfg->graph->slots_in_use, 0u); /* the mark slot was released */
    size_t all = 0;
    // The plain list walk follows no edges, which is why it also counts the unreachable u and
    // reaches 5.
    cmpbep_block_iter_begin(fn, &it);
    while (cmpbep_block_iter_next(&it))
        ++all;
    EXPECT_EQ(all, 5u);
    EXPECT_IR_SOUND();
}

TEST_F(ir_block_test, delete_block_removes_its_edges)
{
    cmpbep_block *a = block(), *b = block(), *c = block();
    cmpbep_node *cond = node(b, CMPBE_OP_UNDEF, b32);
    cmpbep_block_set_terminator(&shader, a, CMPBE_TERM_KIND_JUMP, nullptr, b, nullptr);
    cmpbep_block_set_terminator(&shader, b, CMPBE_TERM_KIND_BRND, cond, c, a);
    // Three edges go with b: the one from a, and its own to c and back to a. Its terminator lets
    // go of cond as well. The test still reads b afterwards, so deleting unlinks the block but
    // leaves its memory readable.
    EXPECT_EQ(cmpbep_block_delete(fn->cfg, b), 1);
    EXPECT_TRUE(succs_of(a).empty());
    EXPECT_EQ(c->preds, nullptr);
    EXPECT_EQ(b->term_holder, nullptr);
    EXPECT_EQ(cond->state, CMPBEP_NODE_UNUSED);
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(fn, &it);
    EXPECT_EQ(cmpbep_block_iter_next(&it), c);
    EXPECT_EQ(cmpbep_block_iter_next(&it), a);
    EXPECT_EQ(cmpbep_block_iter_next(&it), nullptr);
}

TEST_F(ir_block_test, split_keeps_inputs_and_moves_the_rest)
{
    cmpbep_block *b = block(), *s = block(), *other = block();
    // Gives s a predecessor besides b, to show that the split leaves an unrelated edge and its PHI
    // input alone.
    cmpbep_block_set_terminator(&shader, other, CMPBE_TERM_KIND_JUMP, nullptr, s, nullptr);
    cmpbep_node *phi = cmpbep_node_new_phi(&shader, b, i32);
    cmpbep_node *x = node(b), *y = node(b);
    cmpbep_node *n = op(b, CMPBE_OP_ADD, {x, phi});
    cmpbep_node *later = op(b, CMPBE_OP_NEG, {y});
    cmpbep_node *addr = node(b, CMPBE_OP_UNDEF, p32);
    cmpbep_node *st = pinned(b, CMPBE_OP_STORE, {addr, n});
    cmpbep_node *st2 = pinned(b, CMPBE_OP_STORE, {addr, later});
    // An ordering edge that the split will cut across: st stays in b while st2 moves to the new
    // block.
    cmpbep_node_add_dependency(fn, st, st2);
    cmpbep_node *cond = op(b, CMPBE_OP_ICMP, {later, y}, b32);
    // Both targets are s, so b has two parallel edges into it and a PHI in s needs an input for
    // each of them.
    cmpbep_block_set_terminator(&shader, b, CMPBE_TERM_KIND_JUMP, cond, s, s);
    cmpbep_block_set_terminator(&shader, s, CMPBE_TERM_KIND_EXIT, nullptr, nullptr, nullptr);
    /* A PHI in the successor fed over b's two edges and other's. */
    cmpbep_node *sphi = cmpbep_node_new_phi(&shader, s, i32);
    // The inputs are added by edge because both edges start in b, and naming the block would not
    // tell them apart.
    for (cmpbep_graph_edge *e = b->succs; e; e = e->next_from)
        cmpbep_node_add_phi_input_by_edge(fn, x, sphi, reinterpret_cast<cmpbep_cf_edge *>(e));
    cmpbep_node_add_phi_input(&shader, s, sphi, y, other);
    fn->cfg->exit = s;
    ASSERT_IR_SOUND();

    // What stays in b is the PHI, st and the nodes st needs: st uses addr and n, and n uses x and
    // phi. The others move to t together with the terminator. Note that y moves although it was
    // made before st, so the choice goes by inputs and not by position.
    cmpbep_block *t = cmpbep_block_split(b, st, 1);
    ASSERT_TRUE(t);
    EXPECT_EQ(nodes_of(b), (std::vector<cmpbep_node *>{phi, x, n, addr, st}));
    EXPECT_EQ(nodes_of(t), (std::vector<cmpbep_node *>{y, later, st2, cond}));
    EXPECT_EQ(succs_of(b), (blocks{t}));
    EXPECT_TRUE(cmpbep_block_is_unconditional_jump(b));
    EXPECT_EQ(t->term_kind, CMPBE_TERM_KIND_JUMP);
    EXPECT_EQ(cmpbep_block_terminator_value(t), cond);
    EXPECT_EQ(t->term_holder->block, t);
    EXPECT_EQ(succs_of(t), (blocks{s, s}));
    // The ordering edge can go because b now jumps to t, which already runs st before st2.
    EXPECT_EQ(st->dependents, nullptr); /* the split node's ordering edges out are gone */
    EXPECT_TRUE(cmpbep_node_is_pinned(st2));
    // The edges that fed sphi from b now start at t. An input still linked to b would name a block
    // that no longer leads to s.
    for (cmpbep_graph_edge *e = sphi->operands; e; e = e->next_to) {
        cmpbep_cf_edge *pred = cmpbep_node_edge_of(e)->pred;
        ASSERT_TRUE(pred);
        EXPECT_NE(cmpbep_cf_edge_from(&pred->hdr), b);
    }
    EXPECT_IR_SOUND();
}

TEST_F(ir_block_test, split_on_a_node_without_inputs_and_of_the_exit)
{
    cmpbep_block *b = block();
    cmpbep_node *a = node(b), *n = node(b), *c = op(b, CMPBE_OP_NEG, {a});
    cmpbep_block_set_terminator(&shader, b, CMPBE_TERM_KIND_EXIT, c, nullptr, nullptr);
    // n has no inputs and b has no PHI, so n is the one node that stays. Even a, which stood
    // before it, moves to t.
    cmpbep_block *t = cmpbep_block_split(b, n, 1);
    ASSERT_TRUE(t);
    EXPECT_EQ(nodes_of(b), (std::vector<cmpbep_node *>{n}));
    EXPECT_EQ(nodes_of(t), (std::vector<cmpbep_node *>{a, c}));
    // The EXIT terminator moved to t, and the cfg's exit field has to follow it.
    EXPECT_EQ(fn->cfg->exit, t);
    EXPECT_EQ(t->term_kind, CMPBE_TERM_KIND_EXIT);
    EXPECT_EQ(cmpbep_block_terminator_value(t), c);
    EXPECT_IR_SOUND();
}

TEST_F(ir_block_test, phi_fixups_over_moved_and_removed_edges)
{
    cmpbep_block *p = block(), *q = block(), *s = block();
    cmpbep_cf_edge *ps = cmpbep_block_add_edge(fn->cfg, p, s, 0);
    cmpbep_node *v = node(p), *w = node(q);
    cmpbep_node *phi = cmpbep_node_new_phi(&shader, s, i32);
    cmpbep_node_add_phi_input(&shader, s, phi, v, p);
    /* Q has no edge into S yet: renaming fails and clears the link. */
    EXPECT_EQ(cmpbep_block_rename_phi_preds(s, p, q), 0);
    EXPECT_EQ(cmpbep_node_edge_of(phi->operands)->pred, nullptr);
    // Puts back the link that the failed rename cleared, so that the move below starts from an
    // input fed over p's edge.
    cmpbep_node_edge_of(phi->operands)->pred = ps;
    cmpbep_cf_edge *qs = cmpbep_block_add_edge(fn->cfg, q, s, 0);
    EXPECT_EQ(cmpbep_block_move_phi_preds(p, q), 1);
    EXPECT_EQ(cmpbep_node_edge_of(phi->operands)->pred, qs);
    /* Inputs over an edge go with it. */
    cmpbep_node_add_phi_input(&shader, s, phi, w, q);
    // By now both inputs, v and w, come over qs, so removing them empties the PHI and v loses its
    // last user. The repeated call returns false because it finds nothing more to remove.
    EXPECT_TRUE(cmpbep_edge_remove_phi_inputs(qs));
    EXPECT_EQ(phi->operands, nullptr);
    EXPECT_EQ(v->state, CMPBEP_NODE_UNUSED);
    EXPECT_FALSE(cmpbep_edge_remove_phi_inputs(qs));
    /* Uses of a source-block PHI over the edge. */
    cmpbep_node *pphi = cmpbep_node_new_phi(&shader, p, i32);
    cmpbep_node_add_phi_input_by_edge(fn, pphi, phi, ps);
    cmpbep_node_add_phi_input_by_edge(fn, v, phi, ps);
    EXPECT_TRUE(cmpbep_edge_remove_phi_uses(ps));
    EXPECT_EQ(pphi->users, nullptr);
    // Operand 0 reads as null while v is the first edge left, so removing an input does not
    // renumber the ones after it.
    EXPECT_EQ(cmpbep_node_get_operand(phi, 0), nullptr);
    EXPECT_EQ(cmpbep_edge_from(phi->operands), v); /* not a PHI of the source: kept */
}

TEST_F(ir_block_test, block_node_walks)
{
    cmpbep_block *b = block();
    cmpbep_node *a = node(b), *c = node(b), *d = node(b);
    cmpbep_node_iter it;
    ASSERT_EQ(cmpbep_block_nodes_iter_init(&pool, b, &it), 1);
    cmpbep_node_free(c); /* a snapshot does not mind */
    EXPECT_EQ(cmpbep_block_nodes_iter_next(&it), a);
    // The snapshot still hands out c after it was freed. A pass that frees nodes while walking a
    // snapshot must be ready to meet one it has already freed.
    EXPECT_EQ(cmpbep_block_nodes_iter_next(&it), c);
    EXPECT_EQ(cmpbep_block_nodes_iter_next(&it), d);
    EXPECT_EQ(cmpbep_block_nodes_iter_next(&it), nullptr);
    // This snapshot is taken after c was freed, so c no longer shows up in it.
    ASSERT_EQ(cmpbep_block_nodes_iter_init_reverse(&pool, b, &it), 1);
    EXPECT_EQ(cmpbep_block_nodes_iter_next(&it), d);
    EXPECT_EQ(cmpbep_block_nodes_iter_next(&it), a);
    EXPECT_EQ(cmpbep_block_nodes_iter_next(&it), nullptr);
    // The live walk takes no pool and makes no copy. It must already know the node after a when it
    // returns a, or freeing a would break the walk.
    cmpbep_block_nodes_iter_init_live(b, &it);
    cmpbep_node *first = cmpbep_block_nodes_iter_next(&it);
    EXPECT_EQ(first, a);
    cmpbep_node_free(first); /* the node just returned may go */
    EXPECT_EQ(cmpbep_block_nodes_iter_next(&it), d);
    EXPECT_EQ(cmpbep_block_nodes_iter_next(&it), nullptr);
}
