/* IR nodes: creation and recycling, placement, the unused list, operands,
 * users, dependencies, lane tracing and the node-level predicates. */
#include "ir_test_util.h"

#include "cmpbe/passes/zuno_cmpbe_passes.h"

using ir_node_test = ir_test;

// Appended nodes take positions in steps of 1 << 32, while a PHI goes to the head of the block at
// position 0. PHIs therefore sort ahead of the ordinary nodes already there, and none of those is
// renumbered.
TEST_F(ir_node_test, positions_of_new_nodes_and_phis)
{
    cmpbep_block *b = block();
    cmpbep_node *a = node(b), *c = node(b);
    EXPECT_EQ(a->position, 1ull << 32);
    EXPECT_EQ(c->position, 2ull << 32);
    cmpbep_node *phi = cmpbep_node_new_phi(&shader, b, i32);
    ASSERT_TRUE(phi);
    EXPECT_EQ(phi->position, 0u);
    EXPECT_EQ(b->head, phi);
    EXPECT_EQ(b->tail, c);
    EXPECT_EQ(b->phis->node, phi);
    EXPECT_EQ(b->node_count, 3u);
    EXPECT_EQ(cmpbep_block_node_count(b), 3u);
    // The PHI uses up no step: d is the fourth node of the block but gets 3 << 32, the next step
    // after c.
    cmpbep_node *d = node(b);
    EXPECT_EQ(d->position, 3ull << 32);
    EXPECT_EQ(nodes_of(b), (std::vector<cmpbep_node *>{phi, a, c, d}));
    /* A PHI in an empty block is head and tail. */
    cmpbep_block *e = block();
    cmpbep_node *p2 = cmpbep_node_new_phi_void(e);
    EXPECT_EQ(e->head, p2);
    EXPECT_EQ(e->tail, p2);
    EXPECT_EQ(p2->type, 0u);
    EXPECT_EQ(e->phis, nullptr); /* only cmpbep_node_new_phi keeps the PHI list */
    close_blocks();
    EXPECT_IR_SOUND();
}

// A node is on the unused list exactly while nothing reads it, and it enters at the front. With u
// listed, the new w goes ahead of it, and v, once its only user lets go, goes ahead of both: v, w,
// u.
TEST_F(ir_node_test, unused_list_follows_users)
{
    cmpbep_block *b = block();
    cmpbep_node *v = node(b);
    EXPECT_EQ(v->state, CMPBEP_NODE_UNUSED);
    EXPECT_EQ(unused_list(), (std::vector<cmpbep_node *>{v}));
    cmpbep_node *u = op(b, CMPBE_OP_NEG, {v});
    EXPECT_EQ(v->state, CMPBEP_NODE_USED);
    EXPECT_EQ(unused_list(), (std::vector<cmpbep_node *>{u}));
    cmpbep_node *w = node(b);
    // This edge is u's only operand and v's only use, so cutting it relists v at once. u stays
    // listed because nothing ever read it.
    cmpbep_node_remove_use_edge(u->operands);
    EXPECT_EQ(v->state, CMPBEP_NODE_UNUSED);
    EXPECT_EQ(unused_list(), (std::vector<cmpbep_node *>{v, w, u})); /* back at the front */
    close_blocks();
    EXPECT_IR_SOUND();
}

// Both accesses are pinned, so pinning alone does not decide. When its last user goes, the store
// stays USED, while the load turns UNUSED like any other value.
TEST_F(ir_node_test, pinned_store_never_listed_pinned_load_is)
{
    cmpbep_block *b = block();
    cmpbep_node *addr = node(b, CMPBE_OP_UNDEF, p32), *val = node(b);
    cmpbep_node *store = pinned(b, CMPBE_OP_STORE, {addr, val});
    cmpbep_node *load = pinned(b, CMPBE_OP_LOAD, {addr});
    cmpbep_node *use_s = op(b, CMPBE_OP_NEG, {store}), *use_l = op(b, CMPBE_OP_NEG, {load});
    EXPECT_EQ(store->state, CMPBEP_NODE_USED);
    cmpbep_node_remove_use_edge(use_s->operands);
    cmpbep_node_remove_use_edge(use_l->operands);
    EXPECT_EQ(store->state, CMPBEP_NODE_USED);
    EXPECT_EQ(load->state, CMPBEP_NODE_UNUSED);
    EXPECT_TRUE(cmpbep_node_is_pinned(store));
    close_blocks();
    EXPECT_IR_SOUND();
}

TEST_F(ir_node_test, operands_by_index_and_users_newest_first)
{
    cmpbep_block *b = block();
    cmpbep_node *x = node(b), *y = node(b), *n = node(b, CMPBE_OP_SUB);
    // Operand 1 is set before operand 0, so the lookups below pass only if they go by the index
    // given here and not by the order in which the edges were added.
    ASSERT_EQ(cmpbep_node_set_operand(n, 1, y), 1);
    ASSERT_EQ(cmpbep_node_set_operand(n, 0, x), 1);
    EXPECT_EQ(cmpbep_node_operand_count(n), 2u);
    EXPECT_EQ(cmpbep_node_get_operand(n, 0), x);
    EXPECT_EQ(cmpbep_node_get_operand(n, 1), y);
    EXPECT_EQ(cmpbep_node_get_operand(n, 2), nullptr);
    EXPECT_EQ(cmpbep_node_find_operand_edge(n, 1)->hdr.from, &y->hdr);
    // x now has two users, n and then m. User 0 is the latest one, so a user's index shifts
    // whenever another is added; an index past the end gives null.
    cmpbep_node *m = op(b, CMPBE_OP_NEG, {x});
    EXPECT_EQ(cmpbep_node_user_count(x), 2u);
    EXPECT_EQ(cmpbep_node_get_user(x, 0), m);
    EXPECT_EQ(cmpbep_node_get_user(x, 1), n);
    EXPECT_EQ(cmpbep_node_get_user(x, 2), nullptr);
}

// PHI inputs hang on the same edge list as operands, yet the operand count stays 0. Code that
// needs the inputs has to walk the list, as the loop below does.
TEST_F(ir_node_test, phi_inputs_are_not_operands)
{
    cmpbep_block *a = block(), *c = block(), *j = block();
    // The jumps must exist before the inputs are added: an input records the CFG edge from its
    // predecessor, not the block, and with no such edge it is left with null.
    cmpbep_block_set_terminator(&shader, a, CMPBE_TERM_KIND_JUMP, nullptr, j, nullptr);
    cmpbep_block_set_terminator(&shader, c, CMPBE_TERM_KIND_JUMP, nullptr, j, nullptr);
    cmpbep_node *va = node(a), *vc = node(c);
    cmpbep_node *phi = cmpbep_node_new_phi(&shader, j, i32);
    ASSERT_EQ(cmpbep_node_add_phi_input(&shader, j, phi, va, a), phi);
    ASSERT_EQ(cmpbep_node_add_phi_input(&shader, j, phi, vc, c), phi);
    // The call still succeeds and the input is kept, so a caller can't tell from the result that
    // the predecessor was not one.
    ASSERT_EQ(cmpbep_node_add_phi_input(&shader, j, phi, va, j), phi); /* no edge j->j: a null edge */
    EXPECT_EQ(cmpbep_node_operand_count(phi), 0u);
    std::vector<cmpbep_node_edge *> inputs;
    for (cmpbep_graph_edge *e = phi->operands; e; e = e->next_to)
        inputs.push_back(cmpbep_node_edge_of(e));
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[1]->hdr.from, &vc->hdr); /* newest input first */
    EXPECT_EQ(inputs[1]->pred, cmpbep_block_find_edge(c, j));
    EXPECT_EQ(inputs[2]->pred, cmpbep_block_find_edge(a, j));
    EXPECT_EQ(inputs[0]->pred, nullptr);
    EXPECT_EQ(va->state, CMPBEP_NODE_USED);
}

// A freed record heads the module's free list and the next node created takes it over. The
// counters tell the two apart: three nodes were requested, but only two records were allocated.
TEST_F(ir_node_test, freed_records_are_reused_with_fresh_ids)
{
    cmpbep_block *b = block();
    cmpbep_node *a = node(b), *c = node(b);
    // Saved before the free, because r turns out to be the same record as a: reading a's id
    // afterwards would give r's new one.
    uint32_t a_id = a->hdr.id;
    cmpbep_node_free(a);
    EXPECT_EQ(module->nodes_free, 1u);
    EXPECT_EQ(module->free_head, a);
    cmpbep_node *r = node(b, CMPBE_OP_ADD);
    EXPECT_EQ(r, a); /* the same record */
    EXPECT_GT(r->hdr.id, c->hdr.id);
    EXPECT_NE(r->hdr.id, a_id);
    EXPECT_EQ(r->op, CMPBE_OP_ADD);
    // Nothing of the record's former life may show: the opcode is the new one and the flags start
    // at zero.
    EXPECT_EQ(r->flags, 0u);
    EXPECT_EQ(module->nodes_free, 0u);
    EXPECT_EQ(module->nodes_allocated, 2u);
    EXPECT_EQ(module->node_requests, 3u);
    /* Two functions of one module never share an id. */
    cmpbep_function *g = cmpbep_function_new(&shader, 0, nullptr, "other", 0, 0, nullptr);
    ASSERT_TRUE(g);
    cmpbep_block *gb = cmpbep_block_new(&shader, g);
    // Both the node and the block of g are numbered after those of fn, so ids come from a count
    // that the functions share and do not restart with each function.
    cmpbep_node *x = cmpbep_node_new(gb, CMPBE_OP_UNDEF, i32);
    EXPECT_GT(x->hdr.id, r->hdr.id);
    EXPECT_GT(gb->hdr.id, b->hdr.id);
    close_blocks();
    EXPECT_IR_SOUND();
}

// The same request gives different nodes depending on the stage flags: a real UNDEF before late
// expansion, a zero constant of the same type after it. Callers must not assume the opcode they
// asked for.
TEST_F(ir_node_test, op0_undef_becomes_zero_after_late_expansion)
{
    cmpbep_block *b = block();
    cmpbep_node *u = cmpbep_node_new_op0(&shader, b, CMPBE_OP_UNDEF, f32);
    EXPECT_EQ(u->op, CMPBE_OP_UNDEF);
    cmpbep_ir_flags_update(&shader, CMPBEP_IR_AFTER_LATE_EXPAND, 1);
    cmpbep_node *z = cmpbep_node_new_op0(&shader, b, CMPBE_OP_UNDEF, f32);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->op, CMPBE_OP_CONSTANT);
    EXPECT_EQ(z->type, f32);
    ASSERT_TRUE(z->attrs.lanes);
    uint32_t bits;
    memcpy(&bits, z->attrs.lanes, 4);
    EXPECT_EQ(bits, 0u);
    // VOID is the exception: the node stays an UNDEF even with the late-expansion flag set.
    cmpbep_node *v = cmpbep_node_new_op0(&shader, b, CMPBE_OP_UNDEF, CMPBEP_TYPE_VOID);
    EXPECT_EQ(v->op, CMPBE_OP_UNDEF);
    /* The builder flag is restored; the loader's no-simplify flag gives the
     * very node back. */
    EXPECT_EQ(module->builder_flag, 0u);
    shader.no_simplify = 1;
    cmpbep_ir_flags_update(&shader, CMPBEP_IR_AFTER_EXPAND, 1);
    cmpbep_node *k = cmpbep_node_new_op0(&shader, b, CMPBE_OP_UNDEF, i32);
    // The returned node is the one just appended to the block, not some simplified replacement for
    // it.
    EXPECT_EQ(k, b->tail);
    // Clearing touches only the named bit. Both stage flags were set by now, so the after-expand
    // one must be all that remains.
    cmpbep_ir_flags_update(&shader, CMPBEP_IR_AFTER_LATE_EXPAND, 0);
    EXPECT_EQ(shader.ir_stage_flags, (uint32_t)CMPBEP_IR_AFTER_EXPAND);
}

TEST_F(ir_node_test, symbol_alloca_and_fence_nodes)
{
    cmpbep_block *b = block();
    // The checks below only compare the stored pointer, so the address of an int is enough.
    int symbol = 0;
    cmpbe_type ptr = cmpbep_type_make_pointer(2, CMPBEP_AS_THREAD_LOCAL);
    cmpbep_node *al = cmpbep_node_new_alloca(&shader, b, ptr, 64, 16);
    ASSERT_TRUE(al);
    EXPECT_EQ(al->attrs.alloca_.size, 64u);
    EXPECT_EQ(al->attrs.alloca_.alignment, 16u);
    EXPECT_TRUE(cmpbep_ptrset_contains(&fn->allocas, al));
    EXPECT_EQ(cmpbep_node_new_addr_of(&shader, b, ptr, &symbol)->attrs.symbol, &symbol);
    EXPECT_EQ(cmpbep_node_new_offset_of(&shader, b, ptr, &symbol)->op, CMPBE_OP_OFFSET_OF);
    EXPECT_EQ(cmpbep_node_new_buffer_of(&shader, b, ptr, &symbol)->op, CMPBE_OP_BUFFER_OF);
    // The space argument is a bit mask, 1 << 7 = 0x80, stored as given. The last two arguments, 0
    // and 1, are packed into a single access value, here 2.
    cmpbep_node *fence = cmpbep_node_new_fence(b, CMPBE_OP_MEMORY_FENCE, 1u << 7, 0, 1);
    EXPECT_EQ(fence->attrs.fence.spaces, 0x80u);
    EXPECT_EQ(fence->attrs.fence.access, 2u);
    EXPECT_EQ(fence->type, 0u);
    // A GETPARAM starts with -1 and not 0, so one whose index was never set can't be taken for the
    // first parameter.
    EXPECT_EQ(node(b, CMPBE_OP_GETPARAM)->attrs.value, -1);
    /* Deleting the ALLOCA takes it out of the set. */
    cmpbep_node_make_undef(al);
    EXPECT_FALSE(cmpbep_ptrset_contains(&fn->allocas, al));
}

// Adding a dependency also repairs the order: the node that must come first is moved ahead of the
// other. Here x, y, z, w becomes z, x, y, w, and the use of z by w still holds.
TEST_F(ir_node_test, dependency_moves_the_earlier_node)
{
    cmpbep_block *b = block();
    cmpbep_node *x = node(b), *y = node(b), *z = node(b);
    cmpbep_node *w = op(b, CMPBE_OP_NEG, {z});
    /* z must come before x: z moves in front of x. */
    ASSERT_TRUE(cmpbep_node_add_dependency(fn, z, x));
    EXPECT_EQ(nodes_of(b), (std::vector<cmpbep_node *>{z, x, y, w}));
    close_blocks();
    EXPECT_IR_SOUND();
    /* Inheriting dependencies keeps the target after them. */
    cmpbep_node *t = node(b);
    // t is first put ahead of z, the wrong side, so that inheriting x's dependency on z has to
    // move it and not just add an edge.
    cmpbep_node_place_before(z, t);
    ASSERT_EQ(cmpbep_node_inherit_dependencies(x, t), 1); /* x depends on z */
    EXPECT_TRUE(cmpbep_node_has_dependency_edge(z, t));
    EXPECT_GT(t->position, z->position);
    /* Inheriting dependents keeps it before them. */
    cmpbep_node *s = node(b);
    // s starts at the end of the block, behind both dependents, and must end up ahead of the
    // earlier one. The result 1 means success and is not a count, since z has two dependents.
    ASSERT_EQ(cmpbep_node_inherit_dependents(z, s), 1); /* z's dependents: x, t */
    EXPECT_LT(s->position, x->position);
    EXPECT_LT(s->position, t->position);
    EXPECT_IR_SOUND();
}

// Every node x depends on gets an edge to every node that depends on x, so the order holds without
// x in between. One times two gives two pairs; d to t2 exists already, so only d to t1 is new.
TEST_F(ir_node_test, bridge_dependencies_adds_missing_edges)
{
    cmpbep_block *b = block();
    cmpbep_node *d = node(b), *x = node(b), *t1 = node(b), *t2 = node(b);
    cmpbep_node_add_dependency(fn, d, x);
    cmpbep_node_add_dependency(fn, x, t1);
    cmpbep_node_add_dependency(fn, x, t2);
    cmpbep_node_add_dependency(fn, d, t2); /* already there */
    cmpbep_ptrset added;
    cmpbep_ptrset_init(&added, &pool);
    ASSERT_EQ(cmpbep_node_bridge_dependencies(x, &added), 1);
    EXPECT_EQ(cmpbep_ptrset_count(&added), 1u);
    EXPECT_TRUE(cmpbep_node_has_dependency_edge(d, t1));
}

TEST_F(ir_node_test, lane_tracing)
{
    cmpbep_block *b = block();
    cmpbe_type v4 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 2, 4);
    cmpbep_node *src = node(b, CMPBE_OP_UNDEF, v4), *other = node(b, CMPBE_OP_UNDEF, v4);
    cmpbep_node *fallback = node(b);
    cmpbep_node *conv = op(b, CMPBE_OP_SEXT, {src});
    cmpbep_node *swz = op(b, CMPBE_OP_SWIZZLE, {conv});
    // 0xff marks a lane as unused. Only lane 0 is then filled, and it reads lane 3 of conv.
    memset(swz->attrs.swizzle.lanes, 0xff, 16);
    swz->attrs.swizzle.lanes[0] = 3;
    cmpbep_node *comb = op(b, CMPBE_OP_VECTOR_COMBINE, {swz, other});
    // Each entry names the operand that supplies that lane, with the lane number unchanged; -1
    // means none does. Lanes 0 and 2 come from swz, lane 1 from other.
    memset(comb->attrs.combine, -1, 16);
    comb->attrs.combine[0] = 0;
    comb->attrs.combine[1] = 1;
    comb->attrs.combine[2] = 0;
    struct lane_case {
        uint32_t lane;
        cmpbep_node *want;
        uint32_t want_lane;
        bool converted;
    };
    const lane_case cases[] = {
        {0, src, 3, true},          /* combine -> swizzle lane 3 -> through SEXT */
        {1, other, 1, false},       /* the second operand */
        {2, fallback, 0, false},    /* swizzle lane 2 is unused */
        {3, fallback, 3, false},    /* combine has no operand for lane 3 */
    };
    for (const lane_case &c : cases) {
        // The lane is both input and output, hence the copy. The two misses differ: an unused
        // swizzle lane yields lane 0 of the fallback, while a combine lane without an operand
        // keeps its number, 3.
        uint32_t lane = c.lane;
        cmpbep_node *conversion = nullptr;
        EXPECT_EQ(cmpbep_node_trace_lane(comb, &lane, &conversion, fallback, 0), c.want) << c.lane;
        EXPECT_EQ(lane, c.want_lane) << c.lane;
        EXPECT_EQ(conversion != nullptr, c.converted) << c.lane;
    }
    uint32_t lane = 0;
    cmpbep_node *conversion = nullptr;
    EXPECT_EQ(cmpbep_node_trace_lane(comb, &lane, &conversion, fallback, 1), swz); /* stop after combines */
    // Only the conversions are compared, not what they convert: conv reads src and conv2 reads
    // other, yet they match. Two nulls also match, as two lanes reached without any conversion.
    cmpbep_node *conv2 = op(b, CMPBE_OP_SEXT, {other});
    EXPECT_TRUE(cmpbep_node_same_conversion(conv, conv2));
    EXPECT_TRUE(cmpbep_node_same_conversion(nullptr, nullptr));
    EXPECT_FALSE(cmpbep_node_same_conversion(conv, nullptr));
    EXPECT_FALSE(cmpbep_node_same_conversion(conv, op(b, CMPBE_OP_ZEXT, {other})));
}

// Which attribute words count depends on the opcode. The difference in word 6 is ignored for
// TEX_TEX but makes the same two nodes unequal once both are TEX_TEX_GRD.
TEST_F(ir_node_test, texture_attribute_equality)
{
    cmpbep_block *b = block();
    cmpbep_node *a = node(b, CMPBE_OP_TEX_TEX), *c = node(b, CMPBE_OP_TEX_TEX);
    for (int i = 0; i < 8; ++i)
        a->attrs.words[i] = c->attrs.words[i] = 10 + i;
    EXPECT_TRUE(cmpbep_node_tex_attrs_equal(a, c));
    c->attrs.words[3] = 99; /* never compared */
    c->attrs.words[6] = 99; /* not compared for TEX_TEX */
    EXPECT_TRUE(cmpbep_node_tex_attrs_equal(a, c));
    a->op = c->op = CMPBE_OP_TEX_TEX_GRD;
    EXPECT_FALSE(cmpbep_node_tex_attrs_equal(a, c));
    a->op = c->op = CMPBE_OP_ADD;
    EXPECT_FALSE(cmpbep_node_tex_attrs_equal(a, c));
}

TEST_F(ir_node_test, node_predicates)
{
    cmpbep_block *b = block();
    cmpbep_node *global = node(b, CMPBE_OP_UNDEF, cmpbep_type_make_pointer(2, CMPBEP_AS_GLOBAL));
    cmpbep_node *uniform = node(b, CMPBE_OP_UNDEF, cmpbep_type_make_pointer(2, CMPBEP_AS_UNIFORM));
    cmpbep_node *v = node(b);
    // For a plain STORE the address space decides, global against uniform; the atomic opcodes
    // below count without any address operand.
    EXPECT_TRUE(cmpbep_node_is_atomic_access(op(b, CMPBE_OP_STORE, {global, v})));
    EXPECT_FALSE(cmpbep_node_is_atomic_access(op(b, CMPBE_OP_STORE, {uniform, v})));
    EXPECT_TRUE(cmpbep_node_is_atomic_access(node(b, CMPBE_OP_ATOMIC_ADD)));
    EXPECT_TRUE(cmpbep_node_is_atomic_access(node(b, CMPBE_OP_SST_TEX)));
    // Starts at a value no predicate below reports, so the first check also shows that the flag
    // was written.
    int flag = -1;
    EXPECT_TRUE(cmpbep_node_is_kind_conversion(node(b, CMPBE_OP_ITOB), &flag));
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(cmpbep_node_is_any_buffer_load(node(b, CMPBE_OP_VOLATILE_LOAD), &flag));
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(cmpbep_node_is_any_buffer_load(node(b, CMPBE_OP_LD_UNIFORM), &flag));
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(cmpbep_node_is_volatile_or_atomic(node(b, CMPBE_OP_VOLATILE_STORE), &flag));
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(cmpbep_node_value_class(node(b, CMPBE_OP_CONSTANT)), 2u);
    EXPECT_EQ(cmpbep_node_value_class(node(b, CMPBE_OP_LOAD)), 0u);
    EXPECT_TRUE(cmpbep_node_is_ld_tile(node(b, CMPBE_OP_KTN_LD_TILE)));
    cmpbep_node *bogus = node(b);
    // The opcode is overwritten after creation so that only the predicate meets the odd number; it
    // has to answer no for it.
    bogus->op = 400;
    EXPECT_FALSE(cmpbep_node_is_scalarisable(bogus));
}

TEST_F(ir_node_test, side_effects)
{
    cmpbep_block *b = block();
    // The address is an UNDEF, so nothing is known of it but the address space in its pointer
    // type.
    auto ptr = [&](uint32_t space) { return node(b, CMPBE_OP_UNDEF, cmpbep_type_make_pointer(2, space)); };
    auto load = [&](cmpbe_op o, cmpbep_node *address) { return op(b, o, {address}); };
    EXPECT_FALSE(cmpbep_node_has_side_effects(&shader, load(CMPBE_OP_LOAD, ptr(CMPBEP_AS_CONSTANT))));
    EXPECT_FALSE(cmpbep_node_has_side_effects(&shader, load(CMPBE_OP_LOAD, ptr(CMPBEP_AS_UNIFORM))));
    EXPECT_TRUE(cmpbep_node_has_side_effects(&shader, load(CMPBE_OP_LOAD, ptr(CMPBEP_AS_GLOBAL))));
    // The opcode can override the space: the same global pointer that gave the plain LOAD a side
    // effect gives LD_UNIFORM none.
    EXPECT_FALSE(cmpbep_node_has_side_effects(&shader, load(CMPBE_OP_LD_UNIFORM, ptr(CMPBEP_AS_GLOBAL))));
    EXPECT_TRUE(cmpbep_node_has_side_effects(&shader, load(CMPBE_OP_STORE, ptr(CMPBEP_AS_THREAD_LOCAL))));

    /* Special slots, through a symbol's address or a constant. */
    cmpbe_type special = cmpbep_type_make_pointer(2, CMPBEP_AS_SPECIAL);
    struct slot_case {
        int64_t slot;
        bool side_effects;
    };
    // The answer is not a simple threshold: 95 has none, 96 has, 97 and 130 have none, 133 has.
    // Slot -1 has one too, so a negative slot must not pass as a low one.
    static const slot_case slots[] = {{97, false}, {130, false}, {96, true}, {133, true}, {95, false}, {-1, true}};
    for (const slot_case &c : slots) {
        cmpbep_symbol sym{};
        sym.address = c.slot;
        // The node keeps a pointer to sym, which lives for one round only, so the query has to be
        // made within the same round.
        cmpbep_node *by_symbol = cmpbep_node_new_addr_of(&shader, b, special, &sym);
        EXPECT_EQ(cmpbep_node_has_side_effects(&shader, load(CMPBE_OP_FLOAD, by_symbol)) != 0, c.side_effects)
            << c.slot;
        cmpbep_node *by_constant = cmpbep_node_new_zero(&shader, b, special);
        uint32_t word = (uint32_t)c.slot;
        // The slot is written over the zero constant as 32 bits, so -1 is stored as 0xffffffff and
        // must still get the answer that the symbol's 64-bit -1 got.
        memcpy(const_cast<void *>(by_constant->attrs.lanes), &word, 4);
        EXPECT_EQ(cmpbep_node_has_side_effects(&shader, load(CMPBE_OP_SLOAD, by_constant)) != 0, c.side_effects)
            << c.slot;
    }
    // This address is neither a symbol's nor a constant, so no slot can be read from it and the
    // load counts as having an effect.
    EXPECT_TRUE(cmpbep_node_has_side_effects(&shader, load(CMPBE_OP_ULOAD, ptr(CMPBEP_AS_SPECIAL))));
    EXPECT_FALSE(cmpbep_node_has_side_effects(&shader, load(CMPBE_OP_FLOAD, ptr(CMPBEP_AS_ATTRIBUTE_SECONDARY))));
    EXPECT_TRUE(cmpbep_node_has_side_effects(&shader, load(CMPBE_OP_FLOAD, ptr(CMPBEP_AS_SSBO))));

    /* Loads with an explicit index: by source language and stage. */
    struct ei_case {
        uint32_t language, kind, space;
        bool side_effects;
    };
    // Rows differ in one field where it matters: language 0 against 1 flips kind 2 on a global
    // pointer, and for language 1, kind 5, the space alone flips the answer.
    static const ei_case eis[] = {
        {0, 2, CMPBEP_AS_GLOBAL, true},           {1, 4, CMPBEP_AS_GLOBAL, true},
        {1, 5, CMPBEP_AS_ATTRIBUTE_SECONDARY, true}, {1, 5, CMPBEP_AS_GLOBAL, false},
        {1, 2, CMPBEP_AS_GLOBAL, false},          {3, 1, CMPBEP_AS_ATTRIBUTE_SECONDARY, false},
    };
    for (const ei_case &c : eis) {
        // These writes change the fixture's shader for good: the checks after the loop run with
        // the last row's language 3 and kind 1.
        shader.source_language = c.language;
        shader.desc->kind = c.kind;
        EXPECT_EQ(cmpbep_node_has_side_effects(&shader, load(CMPBE_OP_FLOAD_EI, ptr(c.space))) != 0, c.side_effects)
            << c.language << " " << c.kind;
    }

    cmpbep_node *tex = node(b, CMPBE_OP_TEX_TEX);
    EXPECT_FALSE(cmpbep_node_has_side_effects(&shader, tex));
    // The opcode alone does not settle a texture node: a nonzero first attribute word turns the
    // same node into one with side effects.
    tex->attrs.words[0] = 1;
    EXPECT_TRUE(cmpbep_node_has_side_effects(&shader, tex));
    // No side effect does not mean free to delete: RET is among these. The nodes of both lists are
    // built without operands, so the predicate must answer from the opcode.
    for (cmpbe_op o : {CMPBE_OP_RET, CMPBE_OP_WRITEOUT_BLEND_JUMP, CMPBE_OP_ALLOCA, CMPBE_OP_LEA})
        EXPECT_FALSE(cmpbep_node_has_side_effects(&shader, node(b, o))) << cmpbep_op_token(o);
    for (cmpbe_op o : {CMPBE_OP_DISCARD, CMPBE_OP_CALL, CMPBE_OP_BARRIER, CMPBE_OP_KTN_ZS_EMIT, CMPBE_OP_MEMCPY})
        EXPECT_TRUE(cmpbep_node_has_side_effects(&shader, node(b, o))) << cmpbep_op_token(o);
}
