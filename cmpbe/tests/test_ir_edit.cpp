/* Node ordering and editing, and a seeded random edit run checked by the IR
 * verifier after every step. */
#include <algorithm>
#include <map>
#include <random>

#include "ir_random_edit.h"
#include "ir_test_util.h"

using ir_edit_test = ir_test;

// Positions are 64-bit sort keys, with ordinary nodes spaced 1 << 32 apart and the phi at 0. A
// node placed between two others takes the midpoint of their keys; when the keys are adjacent
// there is no midpoint, so the whole block is renumbered first.
TEST_F(ir_edit_test, placing_between_close_positions_renumbers)
{
    cmpbep_block *b = block();
    cmpbep_node *phi = cmpbep_node_new_phi(&shader, b, i32);
    cmpbep_node *x = node(b), *y = node(b), *z = node(b), *m = node(b);
    // The order stays as built, but 7, 8 and 9 leave no integer between neighbours, so the next
    // insertion cannot succeed by halving a gap.
    x->position = 7;
    y->position = 8;
    z->position = 9;
    cmpbep_node_place_before(y, m);
    EXPECT_EQ(nodes_of(b), (std::vector<cmpbep_node *>{phi, x, m, y, z}));
    EXPECT_EQ(phi->position, 0u);
    EXPECT_EQ(x->position, 1ull << 32);
    EXPECT_EQ(y->position, 2ull << 32);
    EXPECT_EQ(z->position, 3ull << 32);
    // The midpoint of x and y after renumbering: (1 << 32) and (2 << 32) average to 1.5 times 1 <<
    // 32. The new keys also leave m out of the count, which is why z gets 3 << 32 and not 4 << 32.
    EXPECT_EQ(m->position, (1ull << 32) + (1ull << 31));
    /* After: between z and nothing, then between neighbours. */
    cmpbep_node_place_after(z, x);
    // z was the tail, so x gets one full step past it: 3 << 32 plus 1 << 32. No midpoint is needed
    // at the end of a block.
    EXPECT_EQ(x->position, 4ull << 32);
    // This closes the gap between y and z again, so placing m after y has no free key to use. Only
    // the resulting order is checked this time.
    y->position = z->position - 1;
    cmpbep_node_place_after(y, m);
    EXPECT_EQ(nodes_of(b), (std::vector<cmpbep_node *>{phi, y, m, z, x}));
    close_blocks();
    EXPECT_IR_SOUND();
}

TEST_F(ir_edit_test, placing_before_a_head_at_position_one)
{
    cmpbep_block *b = block();
    cmpbep_node *h = node(b), *n = node(b);
    // A head has no predecessor, so its lower bound is 0. Between 0 and 1 there is no free key,
    // which forces a renumbering just as adjacent neighbours do; n then gets half of 1 << 32.
    h->position = 1;
    cmpbep_node_place_before(h, n);
    EXPECT_EQ(h->position, 1ull << 32); /* renumbered */
    EXPECT_EQ(n->position, 1ull << 31);
    EXPECT_EQ(b->head, n);
    EXPECT_EQ(b->tail, h);
}

TEST_F(ir_edit_test, scheduling_a_store_before_an_earlier_user)
{
    cmpbep_block *b = block();
    cmpbep_node *addr = node(b, CMPBE_OP_UNDEF, p32);
    cmpbep_node *store = node(b, CMPBE_OP_STORE);
    cmpbep_node *user = op(b, CMPBE_OP_NEG, {store}); /* uses the store's result */
    cmpbep_node *val = node(b);                        /* stands after the user */
    cmpbep_node_set_operand(store, 0, addr);
    cmpbep_node_set_operand(store, 1, val); /* the store moves after val, pushing user on */
    // Puts val directly in front of user and so behind the store, which reads it. Scheduling now
    // has to repair the order: the store must end up after val and addr but still before user.
    cmpbep_node_place_before(user, val);
    cmpbep_node_schedule_in_block(store, b);
    std::vector<cmpbep_node *> order = nodes_of(b);
    // Gives a node's index in the snapshot taken after scheduling. A node that is not in the block
    // would give order.size(), which is larger than every real index.
    auto at = [&](cmpbep_node *n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(at(store), at(user));
    EXPECT_LT(at(val), at(store));
    EXPECT_LT(at(addr), at(store));
    // The store was built by node() and not by pinned(), so the pin comes from scheduling it.
    EXPECT_TRUE(cmpbep_node_is_pinned(store));
    close_blocks();
    EXPECT_IR_SOUND();
}

TEST_F(ir_edit_test, operands_pull_the_user_after_them)
{
    cmpbep_block *b = block();
    cmpbep_node *n = node(b, CMPBE_OP_NEG), *u = op(b, CMPBE_OP_NEG, {n}), *late = node(b);
    // late stands behind both n and u. Once n reads late, n has to follow it, and u has to follow
    // n, so the block must read late, n, u. A return of 1 means the operand was linked; 0 means no
    // memory.
    ASSERT_EQ(cmpbep_node_set_operand(n, 0, late), 1);
    EXPECT_EQ(nodes_of(b), (std::vector<cmpbep_node *>{late, n, u}));
    /* Replacing an operand by a later value moves that value in front. */
    cmpbep_node *later = node(b);
    cmpbep_node_replace_operand(n, 0, later);
    EXPECT_EQ(cmpbep_node_get_operand(n, 0), later);
    EXPECT_LT(later->position, n->position);
    // n was the only user of late. Replacing the operand drops that use, and a value without users
    // changes state at once, without waiting for a sweep.
    EXPECT_EQ(late->state, CMPBEP_NODE_UNUSED);
    close_blocks();
    EXPECT_IR_SOUND();
}

TEST_F(ir_edit_test, replace_uses)
{
    cmpbep_block *b = block(), *t = block(), *f = block();
    cmpbep_node *old_v = node(b, CMPBE_OP_UNDEF, b32), *new_v = node(b, CMPBE_OP_UNDEF, b32);
    cmpbep_node *u = op(b, CMPBE_OP_NOT, {old_v}, b32);
    // The branch condition counts as a use like any operand, so old_v now has two users: u and the
    // terminator.
    cmpbep_block_set_terminator(&shader, b, CMPBE_TERM_KIND_BRD, old_v, t, f);
    // Replacing a value by itself must change nothing. Both uses have to survive, which the count
    // of 2 confirms.
    cmpbep_node_replace_uses(old_v, old_v);
    EXPECT_EQ(cmpbep_node_user_count(old_v), 2u);
    cmpbep_node_replace_uses(old_v, new_v);
    EXPECT_EQ(old_v->users, nullptr);
    EXPECT_EQ(old_v->state, CMPBEP_NODE_UNUSED);
    EXPECT_EQ(cmpbep_node_get_operand(u, 0), new_v);
    EXPECT_EQ(cmpbep_block_terminator_value(b), new_v);
    /* A later replacement moves in front of the earliest user. */
    cmpbep_node *late = node(b, CMPBE_OP_UNDEF, b32);
    // late was created after u. A value must stand before its first user, so taking over the uses
    // of new_v also moves late forward.
    cmpbep_node_replace_uses(new_v, late);
    EXPECT_LT(late->position, u->position);
    // Clearing the value releases the holder that tied the condition to the block. The block is
    // still of the two-way kind at this point and has no condition, so it gets a plain jump before
    // the verifier runs.
    cmpbep_block_set_terminator_value(b, nullptr);
    EXPECT_EQ(b->term_holder, nullptr);
    EXPECT_EQ(cmpbep_block_terminator_value(b), nullptr);
    cmpbep_block_set_terminator(&shader, b, CMPBE_TERM_KIND_JUMP, nullptr, t, nullptr);
    close_blocks();
    EXPECT_IR_SOUND();
}

TEST_F(ir_edit_test, make_undef_of_a_phi)
{
    cmpbep_block *p = block(), *b = block();
    // The edge from p to b has to exist before the phi gets its input, because a phi input belongs
    // to a predecessor block.
    cmpbep_block_set_terminator(&shader, p, CMPBE_TERM_KIND_JUMP, nullptr, b, nullptr);
    cmpbep_node *v = node(p);
    cmpbep_node *phi = cmpbep_node_new_phi(&shader, b, i32);
    cmpbep_node_add_phi_input(&shader, b, phi, v, p);
    cmpbep_node *x = node(b);
    cmpbep_node *u = op(b, CMPBE_OP_NEG, {phi});
    // The phi changes in place and keeps its identity, so u goes on reading the same node. It
    // gives up its input, which leaves v without users, and it leaves the phi list.
    cmpbep_node_make_undef(phi);
    EXPECT_EQ(phi->op, CMPBE_OP_UNDEF);
    EXPECT_EQ(b->phis, nullptr);
    EXPECT_EQ(phi->operands, nullptr);
    EXPECT_EQ(v->state, CMPBEP_NODE_UNUSED);
    EXPECT_EQ(cmpbep_node_get_operand(u, 0), phi); /* still used */
    // Phis stand at the front of a block, but an UNDEF is an ordinary node. It ends up behind x
    // and still ahead of its user u.
    EXPECT_EQ(nodes_of(b), (std::vector<cmpbep_node *>{x, phi, u}));
    close_blocks();
    EXPECT_IR_SOUND();
}

TEST_F(ir_edit_test, make_undef_of_pinned_nodes_and_calls)
{
    cmpbep_function *callee = cmpbep_function_new(&shader, 0, nullptr, "callee", 0, 0, nullptr);
    // The call is assembled by hand below, so its count is set by hand as well. make_undef then
    // has one call to give back and the count goes from 1 to 0.
    callee->call_count = 1;
    cmpbep_block *b = block();
    cmpbep_node *call = pinned(b, CMPBE_OP_CALL, {});
    call->attrs.callee = callee;
    cmpbep_node *st = pinned(b, CMPBE_OP_STORE, {});
    // The edge says that st must run after call. Once call is an UNDEF it has no effect left to
    // order, so the edge must go and st is left with no dependencies.
    cmpbep_node_add_dependency(fn, call, st);
    cmpbep_node_make_undef(call);
    EXPECT_EQ(callee->call_count, 0u);
    EXPECT_FALSE(cmpbep_node_is_pinned(call));
    EXPECT_EQ(st->dependencies, nullptr);
    EXPECT_EQ(call->state, CMPBEP_NODE_UNUSED);
    close_blocks();
    EXPECT_IR_SOUND();
}

TEST_F(ir_edit_test, sweep_frees_a_chain)
{
    cmpbep_block *b = block();
    cmpbep_node *keep = node(b, CMPBE_OP_UNDEF, p32);
    // Only c starts without users. Freeing c releases bb, and freeing bb releases a, so a single
    // sweep has to follow the chain to its end; the three records show up in nodes_free.
    cmpbep_node *a = node(b), *bb = op(b, CMPBE_OP_NEG, {a}), *c = op(b, CMPBE_OP_NEG, {bb});
    // Nothing reads the result of this store, yet it must survive the sweep, and with it keep, the
    // address it uses.
    cmpbep_node *st = pinned(b, CMPBE_OP_STORE, {keep});
    (void)c;
    close_blocks(); /* a sweep ends a pass: the function must be sound */
    ASSERT_EQ(cmpbep_function_sweep_unused_nodes(fn), 1);
    EXPECT_EQ(nodes_of(b), (std::vector<cmpbep_node *>{keep, st}));
    EXPECT_EQ(fn->unused_head, nullptr);
    EXPECT_EQ(module->nodes_free, 3u);
    EXPECT_IR_SOUND();
}

TEST_F(ir_edit_test, sweeping_a_pinned_load_bridges_its_order)
{
    cmpbep_block *b = block();
    cmpbep_node *addr = node(b, CMPBE_OP_UNDEF, p32);
    cmpbep_node *d = pinned(b, CMPBE_OP_STORE, {addr});
    cmpbep_node *x = pinned(b, CMPBE_OP_LOAD, {addr});
    cmpbep_node *t = pinned(b, CMPBE_OP_STORE, {addr});
    cmpbep_node_add_dependency(fn, d, x);
    // The order is d, then x, then t. There is no direct edge from d to t, so freeing x alone
    // would lose the fact that t must follow d.
    cmpbep_node_add_dependency(fn, x, t);
    // Pinning does not make a load count as used: its value has no reader, so the sweep may take
    // it. The stores around it stay.
    EXPECT_EQ(x->state, CMPBEP_NODE_UNUSED);
    close_blocks(); /* a sweep ends a pass: the function must be sound */
    ASSERT_EQ(cmpbep_function_sweep_unused_nodes(fn), 1);
    EXPECT_EQ(nodes_of(b), (std::vector<cmpbep_node *>{addr, d, t}));
    EXPECT_TRUE(cmpbep_node_has_dependency_edge(d, t));
    EXPECT_IR_SOUND();
}

TEST_F(ir_edit_test, keep_alive_lists_hold_nodes_back)
{
    cmpbep_block *b = block();
    cmpbep_node *a = node(b), *c = node(b);
    cmpbep_node_cell *cell = static_cast<cmpbep_node_cell *>(cmpbep_pool_alloc(&pool, sizeof(cmpbep_node_cell)));
    cell->node = a;
    // Neither a nor c has a user. The cell names only a, so the sweep should free c and keep a.
    b->keep_alive = cell;
    shader.ir_stage_flags |= CMPBEP_IR_KEEP_ALIVE;
    close_blocks();
    ASSERT_EQ(cmpbep_function_sweep_unused_nodes(fn), 1);
    EXPECT_EQ(nodes_of(b), (std::vector<cmpbep_node *>{a}));
    // The sweep marks a as used although it has no user edge; the cell alone holds it.
    EXPECT_EQ(a->state, CMPBEP_NODE_USED);
    EXPECT_IR_SOUND(); /* a kept node may stay off the unused list */
    /* Replacing the node's uses re-points the keep-alive cell too. */
    cmpbep_node *r = node(b);
    cmpbep_node_replace_uses(a, r);
    EXPECT_EQ(cell->node, r);
    (void)c;
}

TEST_F(ir_edit_test, take_place_and_bridge_order)
{
    cmpbep_block *b = block();
    cmpbep_node *addr = node(b, CMPBE_OP_UNDEF, p32);
    cmpbep_node *d = pinned(b, CMPBE_OP_STORE, {addr});
    cmpbep_node *old_n = pinned(b, CMPBE_OP_STORE, {addr});
    cmpbep_node *t = pinned(b, CMPBE_OP_STORE, {addr});
    cmpbep_node_add_dependency(fn, d, old_n);
    cmpbep_node_add_dependency(fn, old_n, t);
    // nw starts at the tail, unpinned and without dependency edges. Taking the place of old_n has
    // to give it all three: a position between d and t, the pin, and the edges on both sides.
    cmpbep_node *nw = op(b, CMPBE_OP_STORE, {addr}); /* built after t */
    EXPECT_EQ(cmpbep_node_take_place(old_n, nw), 1);
    EXPECT_TRUE(cmpbep_node_is_pinned(nw));
    EXPECT_TRUE(cmpbep_node_has_dependency_edge(d, nw));
    EXPECT_TRUE(cmpbep_node_has_dependency_edge(nw, t));
    EXPECT_GT(nw->position, d->position);
    EXPECT_LT(nw->position, t->position);
    cmpbep_node_replace_uses(old_n, nw);
    // Bridging adds the direct edge from d to t. It must come before make_undef, which drops the
    // dependency edges of old_n and with them the path the bridge is built from.
    EXPECT_EQ(cmpbep_node_bridge_order(old_n), 1);
    EXPECT_TRUE(cmpbep_node_has_dependency_edge(d, t));
    cmpbep_node_make_undef(old_n);
    close_blocks();
    EXPECT_IR_SOUND();
}

/* ---- Random edits ------------------------------------------------------------------------- */


TEST_F(ir_edit_test, random_edits_keep_the_invariants)
{
    for (uint32_t seed : {1u, 2u, 3u, 42u, 1234u}) {
        // Each seed needs a fresh arena and module, so the fixture is restarted inside the loop.
        // The pairing still holds: the first TearDown ends the framework's own SetUp, and the last
        // SetUp is ended by the framework's TearDown.
        ir_test::TearDown();
        ir_test::SetUp();
        random_editor ed(this, &shader, fn, seed);
        /* Its values cross blocks and mix types at random: the structural
         * rules are what the edits must keep, also in the sweeps' checks. */
        shader.ir_verify_relaxed = CMPBEP_VERIFY_ALL;
        ed.build();
        // Checked before any edit, so that a fault in the starting graph is not blamed on step 0.
        ASSERT_EQ(ir_verify(fn, 0), "") << "seed " << seed << " after building";
        for (int i = 0; i < 1000; ++i) {
            // The step returns a description of the edit it made. Together with the seed and the
            // step number it tells which edit to replay when the verifier finds a problem.
            const char *what = ed.step();
            std::string problems = ir_verify(fn, 0);
            ASSERT_EQ(problems, "") << "seed " << seed << " step " << i << ": " << what;
        }
        ASSERT_EQ(cmpbep_function_sweep_unused_nodes(fn), 1);
        ASSERT_EQ(ir_verify(fn, 0), "");
        // An edit refused for lack of memory would also leave the IR sound, so the run only proves
        // something if memory never ran out.
        EXPECT_EQ(allocator.out_of_memory, 0u);
    }
}

TEST_F(ir_edit_test, exhausted_arena_fails_without_damage)
{
    cmpbep_block *b = block();
    cmpbep_node *x = node(b), *u = op(b, CMPBE_OP_NEG, {x});
    close_blocks();
    ASSERT_IR_SOUND();
    allocator.out_of_memory = 1; /* every arena request fails from here on */
    EXPECT_EQ(cmpbep_node_new(b, CMPBE_OP_ADD, i32), nullptr);
    // x is already operand 0 of u, and a second use needs a new edge. The failed call must leave
    // no half-linked edge, so the user count stays at 1.
    EXPECT_EQ(cmpbep_node_set_operand(u, 1, x), 0);
    EXPECT_EQ(cmpbep_node_user_count(x), 1u);
    EXPECT_EQ(cmpbep_node_add_dependency(fn, x, u), nullptr);
    EXPECT_EQ(cmpbep_block_new(&shader, fn), nullptr);
    EXPECT_EQ(cmpbep_block_add_edge(fn->cfg, b, b, 0), nullptr);
    cmpbep_block_iter it;
    EXPECT_EQ(cmpbep_function_blocks_in_order(&pool, fn, &it), 0);
    // The block walk fails, but it must still hand back its mark slot, or later walks would run
    // out of slots.
    EXPECT_EQ(fn->cfg->graph->slots_in_use, 0u);
    cmpbep_node_iter nit;
    EXPECT_EQ(cmpbep_block_nodes_iter_init(&pool, b, &nit), 0);
    EXPECT_EQ(b->node_count, 2u);
    EXPECT_IR_SOUND();
    /* A recycled record needs no new memory. */
    cmpbep_node_replace_uses(u, x);
    cmpbep_node_free(u);
    cmpbep_node *again = cmpbep_node_new(b, CMPBE_OP_ADD, i32);
    EXPECT_EQ(again, u);
    EXPECT_IR_SOUND();
}
