/* Node creators and the builder interface: side effects pinned and chained
 * in emission order, a whole loop function built through the interface,
 * and seeded random builder runs verified after every step. */
#include <algorithm>
#include <random>

#include "ir_test_util.h"

#include "cmpbe/ir/src/zuno_cmpbe_ir_priv.h"
#include "cmpbe/fold/zuno_cmpbe_fold.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"

// Fixture for the builder tests. The three pointer types matter because the address space decides
// how an access is treated: a LOAD through cptr counts as free of side effects, while accesses
// through gptr are pinned and chained.
class ir_build_test : public ir_test {
protected:
    const cmpbe_type gptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    const cmpbe_type cptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_CONSTANT);
    const cmpbe_type uptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_UNIFORM);

    cmpbep_node *k(cmpbep_block *b, int64_t v) { return cmpbep_node_new_const_int(&shader, b, v, 1, 2); }
    // Goes through the builder interface, which does the pinning and chaining that the tests look
    // for. A refused store comes back as null.
    cmpbep_node *store(cmpbep_block *b, cmpbep_node *addr, cmpbep_node *value)
    {
        return cmpbe_build_op2(&shader, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, addr, value);
    }
    static int has_dep(const cmpbep_node *a, const cmpbep_node *b) { return cmpbep_node_has_dependency_edge(a, b); }
    // Counts incoming ordering edges alone. Operands sit in a separate list, so a node with two
    // operands and no ordering constraint gives 0.
    static uint32_t dep_count(const cmpbep_node *n)
    {
        uint32_t c = 0;
        for (cmpbep_graph_edge *e = n->dependencies; e; e = e->next_to)
            ++c;
        return c;
    }
};

TEST_F(ir_build_test, side_effects_chain_in_emission_order_per_block)
{
    cmpbep_block *b1 = block(), *b2 = block();
    cmpbep_node *addr = cmpbe_build_addr_of(&shader, b1, gptr, cmpbep_symbol_create(&shader, "g", 7, 4, 4));
    cmpbep_node *s1 = store(b1, addr, k(b1, 1));
    // An op without side effects placed between the two stores. The chain has to pass over it and
    // link s2 straight to s1.
    cmpbep_node *add = cmpbe_build_op2(&shader, b1, CMPBE_OP_ADD, i32, k(b1, 2), k(b1, 3));
    cmpbep_node *s2 = store(b1, addr, add);
    ASSERT_TRUE(s1 && add && s2);
    EXPECT_TRUE(cmpbep_node_is_pinned(s1));
    EXPECT_TRUE(cmpbep_node_is_pinned(s2));
    EXPECT_FALSE(cmpbep_node_is_pinned(add));
    EXPECT_TRUE(has_dep(s1, s2));
    EXPECT_EQ(dep_count(s2), 1u);
    EXPECT_EQ(dep_count(add), 0u);
    // This field is what the next side-effect op in the block is linked behind, so it has to name
    // the newest one.
    EXPECT_EQ(b1->last_side_effect, s2);
    /* A store in another block starts its own chain. */
    cmpbep_node *addr2 = cmpbe_build_addr_of(&shader, b2, gptr, cmpbep_symbol_find(&shader, "g", 7));
    cmpbep_node *s3 = store(b2, addr2, k(b2, 4));
    ASSERT_TRUE(s3);
    EXPECT_EQ(dep_count(s3), 0u);
    /* Moving the first store after the second drags the second along. */
    cmpbep_node_place_after(s2, s1);
    EXPECT_LT(s1->position, s2->position);
    /* A LOAD through a constant pointer has no side effect: not pinned, not
     * remembered. */
    cmpbep_node *caddr = cmpbep_node_new_op0(&shader, b1, CMPBE_OP_UNDEF, cptr);
    cmpbep_node *load = cmpbe_build_op1(&shader, b1, CMPBE_OP_LOAD, i32, caddr);
    ASSERT_TRUE(load);
    EXPECT_FALSE(cmpbep_node_is_pinned(load));
    EXPECT_EQ(b1->last_side_effect, s2);
    /* A freed side-effect node is forgotten by its block. */
    cmpbep_node *s4 = store(b2, addr2, k(b2, 5));
    EXPECT_EQ(b2->last_side_effect, s4);
    cmpbep_node_free(s4);
    // The field goes to null and does not fall back to s3, although s3 is still in the block. That
    // is why s5 below starts with no dependency.
    EXPECT_EQ(b2->last_side_effect, nullptr);
    cmpbep_node *s5 = store(b2, addr2, k(b2, 6));
    EXPECT_TRUE(s5);
    EXPECT_EQ(dep_count(s5), 0u);
    /* Starting a pipeline run forgets every chain. */
    cmpbep_function_cell cell = {nullptr, fn};
    // The function list is filled by hand so that the call below can find fn, and through it both
    // blocks.
    module->functions = &cell;
    cmpbep_module_forget_side_effects(module);
    EXPECT_EQ(b1->last_side_effect, nullptr);
    EXPECT_EQ(b2->last_side_effect, nullptr);
    // The cell lives on this test's stack, so the module must drop its pointer to it before the
    // test returns.
    module->functions = nullptr;
    close_blocks();
    EXPECT_IR_SOUND();
}

/* The fused multiply-adds are built in the IR's one form, a factor pair
 * and an addend, which the folder folds with the op's rounding. */
TEST_F(ir_build_test, fused_multiply_adds_take_a_factor_pair_and_an_addend)
{
    cmpbep_block *b = block();
    // Builds constants from raw bits so that the rounding checks compare exact encodings and do
    // not depend on how the host rounds.
    auto f = [&](uint32_t bits) { return cmpbep_node_new_const_u32(&shader, b, f32, 1, &bits); };
    // Takes a constant as it is and folds anything else. A null node or a failed fold gives ~0,
    // which is wider than an f32 bit pattern and so cannot be mistaken for a result.
    auto value = [&](cmpbep_node *n) -> uint64_t {
        if (n && n->op != CMPBE_OP_CONSTANT)
            n = cmpbep_constant_fold_node(&shader, n);
        return n && n->op == CMPBE_OP_CONSTANT ? cmpbep_node_const_lane_bits(n, 0) : ~0ull;
    };
    /* The form: two operands, the first two lanes wide. */
    cmpbep_node *x = cmpbep_node_new_op0(&shader, b, CMPBE_OP_UNDEF, f32);
    // Three values go in and two operands come out: the factors are packed into a vector of two
    // lanes as operand 0, and the addend stays scalar as operand 1. Code that reads operand 1 as
    // the second factor would be wrong.
    cmpbep_node *fma = cmpbe_build_fma(&shader, b, CMPBE_OP_FMA, f32, x, x, x);
    ASSERT_TRUE(fma);
    EXPECT_EQ(fma->op, (cmpbe_op)CMPBE_OP_FMA);
    ASSERT_EQ(cmpbep_node_operand_count(fma), 2u);
    EXPECT_EQ(cmpbep_node_operand_count(fma), cmpbep_op_min_operands(CMPBE_OP_FMA));
    EXPECT_EQ(cmpbep_type_vector_size(cmpbep_node_get_operand(fma, 0)->type), 2u);
    EXPECT_EQ(cmpbep_node_get_operand(fma, 1), x);
    /* 2 x 3 + 1; (1 + 2^-23) x 1 + 2^-30 rounds apart toward zero and up. */
    EXPECT_EQ(value(cmpbe_build_fma(&shader, b, CMPBE_OP_FMA, f32, f(0x40000000), f(0x40400000), f(0x3f800000))),
              0x40e00000u);
    // The exact sum is 1 + 2^-23 + 2^-30. One step between floats near 1 is 2^-23, so the addend
    // is 1/128 of a step. Rounding toward zero drops it and leaves 0x3f800001, while rounding up
    // gives the next float, 0x3f800002.
    const uint32_t ulp_over_one = 0x3f800001, one = 0x3f800000, tiny = 0x30800000;
    const uint64_t down = value(cmpbe_build_fma(&shader, b, CMPBE_OP_FMA_TRUNC, f32, f(ulp_over_one), f(one), f(tiny)));
    const uint64_t up = value(cmpbe_build_fma(&shader, b, CMPBE_OP_FMA_UP, f32, f(ulp_over_one), f(one), f(tiny)));
    EXPECT_EQ(down, ulp_over_one);
    EXPECT_EQ(up, ulp_over_one + 1u);
    /* Other ops and other lane types are refused. */
    EXPECT_EQ(cmpbe_build_fma(&shader, b, CMPBE_OP_FADD, f32, x, x, x), nullptr);
    cmpbep_node *n = cmpbep_node_new_op0(&shader, b, CMPBE_OP_UNDEF, i32);
    EXPECT_EQ(cmpbe_build_fma(&shader, b, CMPBE_OP_FMA, i32, n, n, n), nullptr);
    // One integer factor among float operands is enough for a refusal, even though the result type
    // is f32.
    EXPECT_EQ(cmpbe_build_fma(&shader, b, CMPBE_OP_FMA, f32, x, n, x), nullptr);
    close_blocks();
    EXPECT_IR_SOUND();
}

TEST_F(ir_build_test, memory_op_attributes_fences_and_guards)
{
    cmpbep_block *b = block();
    cmpbep_node *u = cmpbep_node_new_op0(&shader, b, CMPBE_OP_UNDEF, uptr);
    struct attr_case {
        uint32_t backend;
        uint32_t stored;
    };
    // The same argument, 0, is passed in each case. What ends up in the attribute word depends on
    // the source language: 1 for SPIR-V and CL, 0 for GLES.
    for (const attr_case &c : {attr_case{CMPBEP_BACKEND_SPIRV, 1}, attr_case{CMPBEP_BACKEND_GLES, 0},
                               attr_case{CMPBEP_BACKEND_CL, 1}}) {
        shader.source_language = c.backend;
        cmpbep_node *n = cmpbe_build_memory_op(&shader, b, CMPBE_OP_LD_UNIFORM, i32, 0, u);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->attrs.words[0], c.stored) << c.backend;
    }
    // The loop above left the CL value behind, so the language is set again and the rest of the
    // test runs under one known setting.
    shader.source_language = CMPBEP_BACKEND_GLES;
    struct fence_case {
        uint32_t kind;
        uint8_t access;
    };
    // Kinds 0 to 2 are stored as kind + 1. Kind 3 gives an access of 0, yet both nodes are still
    // made. The spaces mask passes through unchanged.
    for (const fence_case &c : {fence_case{0, 1}, fence_case{1, 2}, fence_case{2, 3}, fence_case{3, 0}}) {
        cmpbep_node *bar = cmpbe_build_barrier(&shader, b, c.kind, 0x440);
        cmpbep_node *fence = cmpbe_build_memory_fence(&shader, b, c.kind, 0x80);
        ASSERT_TRUE(bar && fence);
        EXPECT_EQ(bar->op, (cmpbe_op)CMPBE_OP_BARRIER);
        EXPECT_EQ(bar->attrs.fence.access, c.access) << c.kind;
        EXPECT_EQ(bar->attrs.fence.spaces, 0x440u);
        EXPECT_EQ(fence->attrs.fence.access, c.access) << c.kind;
        // The fence is built straight after the barrier, and both count as side effects, so the
        // fence is linked behind it.
        EXPECT_TRUE(has_dep(bar, fence));
    }
    /* A store through a global pointer passes the guard; suppressed or not
     * it comes back as the node to use, pinned and chained. */
    cmpbep_node *g = cmpbep_node_new_op0(&shader, b, CMPBE_OP_UNDEF, gptr);
    cmpbep_node *st = cmpbe_build_access_op(&shader, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, g, k(b, 1));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->attrs.words[0], 4u);
    EXPECT_TRUE(cmpbep_node_is_pinned(st));
    shader.guard_suppressed = 1;
    cmpbep_node *st2 = cmpbe_build_access_op(&shader, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, g, k(b, 2));
    // With the guard suppressed the second store must still join the chain, because ordering does
    // not depend on the guard.
    EXPECT_TRUE(has_dep(st, st2));
    close_blocks();
    EXPECT_IR_SOUND();
}

/* for (i = 0; i < n; ++i) out[i] = i; return i; built only through the
 * builder interface. */
TEST_F(ir_build_test, a_loop_function_through_the_interface)
{
    const cmpbe_type param[] = {i32};
    cmpbep_function *f = cmpbe_build_function(&shader, 1, param, "loop", 1, 1, param);
    ASSERT_TRUE(f);
    cmpbep_block *entry = cmpbe_build_block(&shader, f), *header = cmpbe_build_block(&shader, f);
    cmpbep_block *body = cmpbe_build_block(&shader, f), *done = cmpbe_build_block(&shader, f);
    cmpbep_node *n = cmpbe_build_getparam(&shader, entry, i32, 0);
    const int32_t zero = 0, one = 1;
    cmpbep_node *c0 = cmpbe_build_const_u32(&shader, entry, i32, 1, reinterpret_cast<const uint32_t *>(&zero));
    cmpbep_symbol *out = cmpbe_build_symbol(&shader, "out", CMPBEP_AS_GLOBAL, 64, 4);
    ASSERT_TRUE(cmpbe_build_set_terminator(&shader, entry, CMPBE_TERM_KIND_JUMP, nullptr, header, nullptr));
    // The PHI starts without inputs. One of its values, next, is computed in the body from the PHI
    // itself, so it cannot exist yet.
    cmpbep_node *i = cmpbe_build_phi(&shader, header, i32);
    cmpbep_node *cond = cmpbe_build_op2_int(&shader, header, CMPBE_OP_ICMP, b32, 2, i, n);
    // A true condition goes to the body and a false one to done, in the order of the arguments.
    ASSERT_TRUE(cmpbe_build_set_terminator(&shader, header, CMPBE_TERM_KIND_JUMP, cond, body, done));
    cmpbep_node *base = cmpbe_build_addr_of(&shader, body, gptr, out);
    cmpbep_node *addr = cmpbe_build_op2(&shader, body, CMPBE_OP_ADD, gptr, base, i);
    cmpbep_node *st = cmpbe_build_access_op(&shader, body, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, addr, i);
    cmpbep_node *c1 = cmpbe_build_const_u32(&shader, body, i32, 1, reinterpret_cast<const uint32_t *>(&one));
    cmpbep_node *next = cmpbe_build_op2(&shader, body, CMPBE_OP_ADD, i32, i, c1);
    ASSERT_TRUE(cmpbe_build_set_terminator(&shader, body, CMPBE_TERM_KIND_JUMP, nullptr, header, nullptr));
    // The inputs are added last because each one belongs to an edge into the header. The edge from
    // the body, and the value next, do not exist until the body has been built and closed.
    ASSERT_TRUE(cmpbe_build_phi_input(&shader, header, i, c0, entry));
    ASSERT_TRUE(cmpbe_build_phi_input(&shader, header, i, next, body));
    // Returning i in done is valid because the header, where i is defined, dominates done.
    ASSERT_TRUE(cmpbe_build_return(&shader, done, 1, &i));
    ASSERT_TRUE(n && c0 && cond && st && next);
    EXPECT_EQ(ir_verify(f), "");
    EXPECT_EQ(cmpbep_function_find(&shader, "loop"), f);

    ASSERT_EQ(cmpbep_function_domtree_analyze(&pool, f, 1), 1);
    ASSERT_EQ(cmpbep_function_renumber(&pool, f), 1);
    struct dom_row {
        cmpbep_block *block, *idom, *ipdom;
        std::vector<cmpbep_block *> frontier;
    };
    // Expected idom, ipdom and frontier for each block. The entry is its own idom and done its own
    // ipdom, so a climb up either tree must stop when a block names itself. The header is in its
    // own frontier because the back edge from the body returns to a block that it dominates but
    // does not strictly dominate.
    const dom_row rows[] = {
        {entry, entry, header, {}},
        {header, entry, done, {header}},
        {body, header, header, {header}},
        {done, header, done, {}},
    };
    for (const dom_row &r : rows) {
        EXPECT_EQ(cmpbep_domtree_idom(r.block), r.idom);
        // The accessor and the field on the block have to agree, since both are open to readers.
        EXPECT_EQ(r.block->idom, r.idom);
        EXPECT_EQ(cmpbep_domtree_ipdom(r.block), r.ipdom);
        std::vector<cmpbep_block *> frontier;
        cmpbep_ptrset_iter it;
        cmpbep_ptrset_iter_init(&it, cmpbep_domtree_frontier(r.block));
        // The expected frontiers hold one block at most, so the order in which the set is walked
        // cannot affect the comparison.
        while (void *p = cmpbep_ptrset_iter_next(&it))
            frontier.push_back(static_cast<cmpbep_block *>(p));
        EXPECT_EQ(frontier, r.frontier);
    }
    // Entry dominates the header and the header post-dominates entry, so one runs exactly when the
    // other is reached. The header dominates the body too, but the loop can leave for done without
    // running the body, so that pair fails.
    EXPECT_TRUE(cmpbep_domtree_control_equivalent(entry, header));
    EXPECT_FALSE(cmpbep_domtree_control_equivalent(header, body));
}

TEST_F(ir_build_test, creators_fill_their_attributes_and_refuse_bad_operands)
{
    cmpbep_block *b = block();
    const cmpbe_type v4h = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 4);
    const cmpbe_type v2 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2);
    cmpbep_node *x = node(b, CMPBE_OP_UNDEF, v4h), *y = node(b, CMPBE_OP_UNDEF, v4h);
    cmpbep_node *const xy[] = {x, y};
    /* An unused pattern byte: operand 0 in an even lane, the left
     * neighbour's operand in an odd one. */
    cmpbep_node *vc = cmpbep_node_new_vector_combine(&shader, b, v4h, 0xffffff01ull | ~0ull << 32, ~0ull, 2, xy);
    ASSERT_TRUE(vc);
    const int8_t want[16] = {1, 1, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(memcmp(vc->attrs.combine, want, 16), 0);
    vc = cmpbep_node_new_vector_combine(&shader, b, v4h, ~0ull, ~0ull, 2, xy);
    EXPECT_EQ(memcmp(vc->attrs.combine, "\0\0\0\0", 4), 0);
    vc = cmpbep_node_new_vector_combine(&shader, b, v2, 0x0101010101010101ull, 0x0101010101010101ull, 2, xy);
    EXPECT_EQ(vc->attrs.combine[1], 1);
    EXPECT_EQ(vc->attrs.combine[2], -1); /* past the vector size */

    cmpbep_node *s = node(b);
    cmpbep_node *r = cmpbep_node_resize_vector(&shader, s, 4);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->op, (cmpbe_op)CMPBE_OP_SWIZZLE);
    EXPECT_EQ(r->type, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4));
    EXPECT_TRUE(cmpbep_swizzle_equal(r->attrs.swizzle, cmpbep_swizzle_identity_padded(1, 4)));
    // Asking for the size a value already has gives back the same node, so a caller must not take
    // the result for a fresh node that it may change.
    EXPECT_EQ(cmpbep_node_resize_vector(&shader, s, 1), s);
    // Repeats lane 3 of x in both result lanes. Lanes past the result's size hold 0xff.
    cmpbep_node *splat = cmpbep_node_new_splat(&shader, x, v2, 3);
    EXPECT_EQ(splat->attrs.swizzle.lanes[1], 3);
    EXPECT_EQ(splat->attrs.swizzle.lanes[2], 0xff);
    EXPECT_EQ(cmpbep_node_get_operand(splat, 0), x);

    // A scalar request gives a swizzle over a node of three lanes, while the v2 request below
    // gives the op itself. Callers therefore cannot rely on the returned node having the op they
    // asked for.
    cmpbep_node *id = cmpbe_build_id_vec3(&shader, b, CMPBE_OP_PALVANE_GET_LOCAL_ID, i32);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->op, (cmpbe_op)CMPBE_OP_SWIZZLE);
    EXPECT_EQ(cmpbep_node_get_operand(id, 0)->type, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, 2, 3));
    EXPECT_EQ(cmpbe_build_id_vec3(&shader, b, CMPBE_OP_PALVANE_GET_GROUP_ID, v2)->op,
              (cmpbe_op)CMPBE_OP_PALVANE_GET_GROUP_ID);
    // Under this stage flag the request for UNDEF ends in a constant zero. The flag is cleared
    // again so that the later creators run as they did before.
    shader.ir_stage_flags |= CMPBEP_IR_AFTER_LATE_EXPAND;
    EXPECT_TRUE(cmpbep_node_is_constant_zero(cmpbe_build_id_vec3(&shader, b, CMPBE_OP_UNDEF, v2)));
    shader.ir_stage_flags = 0;

    cmpbep_node *o[6] = {node(b), node(b), node(b), node(b), node(b), node(b)};
    cmpbep_node *tex = cmpbe_build_tex_tex_grd(&shader, b, i32, 1, 2, 3, 5, 6, 7, o[0], o[1], o[2], o[3], o[4]);
    ASSERT_TRUE(tex);
    // The three leading arguments land in words 0 to 2 and 5, 6, 7 in the words of the same
    // number. Words 3 and 4 must be zero, which is why all eight are compared.
    const uint32_t words[8] = {1, 2, 3, 0, 0, 5, 6, 7};
    EXPECT_EQ(memcmp(tex->attrs.words, words, sizeof(words)), 0);
    EXPECT_EQ(cmpbep_node_operand_count(tex), 5u);
    cmpbep_node *delta = cmpbe_build_tex_delta(&shader, b, i32, 1, 2, 3, 4, 5, o[0]);
    // Word 3 is skipped here too: the fourth and fifth numbers go to words 4 and 5, so a reader
    // must not take argument order for word order.
    const uint32_t delta_words[8] = {1, 2, 3, 0, 4, 5, 0, 0};
    EXPECT_EQ(memcmp(delta->attrs.words, delta_words, sizeof(words)), 0);
    cmpbep_node *mov = cmpbep_node_new_tex_mov_tex(&shader, b, i32, 1, 2, 3, 5, o);
    EXPECT_EQ(cmpbep_node_operand_count(mov), 6u);
    cmpbep_node *mc = cmpbe_build_memcpy(&shader, b, 16, o[0], o[1], o[2], o[3], o[4]);
    ASSERT_TRUE(mc);
    EXPECT_EQ(cmpbep_node_get_operand(mc, 4), o[4]);
    EXPECT_EQ(mc->attrs.words[0], 16u);
    EXPECT_TRUE(cmpbep_node_is_pinned(mc));
    cmpbep_node *ctor = cmpbep_node_new_struct_constructor(&shader, b, 2, o);
    EXPECT_EQ(cmpbep_node_operand_count(ctor), 2u);
    EXPECT_EQ(cmpbep_node_operand_count(cmpbep_node_new_builtin_constructor(&shader, b, 3, nullptr)), 0u);
    // An ADD with nine operands shows that this creator does not hold the count against what the
    // op usually takes. The same node may also fill several slots.
    cmpbep_node *nine = cmpbe_build_op9(&shader, b, CMPBE_OP_ADD, i32, o[0], o[1], o[2], o[3], o[4], o[5], o[0],
                                        o[1], o[2]);
    EXPECT_EQ(cmpbep_node_operand_count(nine), 9u);
    cmpbep_node *clamp = cmpbep_node_new_clamp_const(&shader, node(b, CMPBE_OP_UNDEF, f32), 0.25f, 2.0f);
    EXPECT_TRUE(cmpbep_node_is_const_float(cmpbep_node_get_operand(clamp, 2), 2.0));
    cmpbep_node *mz = cmpbep_node_new_max_zero(&shader, node(b, CMPBE_OP_UNDEF, f32));
    EXPECT_EQ(mz->op, (cmpbe_op)CMPBE_OP_FMAX);
    EXPECT_TRUE(cmpbep_node_is_const_float(cmpbep_node_get_operand(mz, 1), 0.0));

    /* A null operand or one from another function: nothing is made. */
    cmpbep_function *other = cmpbep_function_new(&shader, 0, nullptr, "other", 0, 0, nullptr);
    cmpbep_node *foreign = node(cmpbep_block_new(&shader, other));
    // Taken before the refusals. A creator that put its node into the block before checking the
    // operands would change this count.
    const uint32_t count = b->node_count;
    EXPECT_EQ(cmpbe_build_op2(&shader, b, CMPBE_OP_ADD, i32, o[0], nullptr), nullptr);
    EXPECT_EQ(cmpbe_build_op2(&shader, b, CMPBE_OP_ADD, i32, o[0], foreign), nullptr);
    EXPECT_EQ(cmpbep_node_new_swizzle(&shader, b, i32, 0, 0, nullptr), nullptr);
    EXPECT_EQ(b->node_count, count);
    // The seven uses of o[0] are one each in tex, delta, mov, mc and ctor, and two in nine, which
    // has it as operands 0 and 6. A refused ADD that had already linked its first operand would
    // make it eight.
    EXPECT_EQ(cmpbep_node_user_count(o[0]), 7u); /* unchanged by the refusals */
    close_blocks();
    EXPECT_IR_SOUND();
}

TEST_F(ir_build_test, clones_and_bitcasts)
{
    cmpbep_block *b = block(), *c = block();
    ASSERT_TRUE(cmpbe_build_set_terminator(&shader, b, CMPBE_TERM_KIND_JUMP, nullptr, c, nullptr));
    cmpbep_node *v = node(b);
    cmpbep_node *phi = cmpbe_build_phi(&shader, c, i32);
    ASSERT_TRUE(cmpbe_build_phi_input(&shader, c, phi, v, b));
    EXPECT_EQ(cmpbe_build_phi_input(&shader, c, phi, nullptr, b), nullptr);
    cmpbep_node *phi2 = cmpbep_node_clone(phi);
    ASSERT_TRUE(phi2);
    EXPECT_EQ(phi2->operands, nullptr); /* no inputs */
    // The clone has to join the PHIs at the top of the block, so it may stand before or after the
    // one it was copied from, but not at the tail.
    EXPECT_EQ(c->head == phi2 || c->head->next == phi2, true);
    // The clone came without inputs, so it is given one for c's single predecessor, as the PHI it
    // came from has.
    ASSERT_TRUE(cmpbe_build_phi_input(&shader, c, phi2, v, b));

    cmpbep_node *addr = cmpbep_node_new_op0(&shader, b, CMPBE_OP_UNDEF, gptr);
    cmpbep_node *st = cmpbe_build_op2_int(&shader, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 8, addr, v);
    cmpbep_node_schedule_in_block(st, b);
    cmpbep_node *later = node(b);
    // The copy takes over the attribute words, the operands and the pinning, but not the place of
    // st: it goes to the tail, and the caller has to schedule it.
    cmpbep_node *copy = cmpbep_node_clone(st);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(cmpbep_node_is_pinned(copy));
    EXPECT_EQ(b->tail, copy); /* at the end until scheduled */
    EXPECT_EQ(copy->attrs.words[0], 8u);
    EXPECT_EQ(cmpbep_node_get_operand(copy, 1), v);
    cmpbep_node_schedule_in_block(copy, b);
    (void)later;

    cmpbep_node *al = cmpbep_node_new_alloca(&shader, c, gptr, 4, 4);
    cmpbep_node *al2 = cmpbep_node_clone(al);
    // The alloca was requested in c, yet its clone lands in the entry block. It is also entered in
    // the function's set of allocas, which has to stay in step with the nodes.
    EXPECT_EQ(al2->block, fn->cfg->entry);
    EXPECT_TRUE(cmpbep_ptrset_contains(&fn->allocas, al2));

    cmpbep_node *neg = op(b, CMPBE_OP_NEG, {v});
    cmpbep_node *user = op(b, CMPBE_OP_NEG, {neg});
    // Rewrites neg in place: the node keeps its identity, so user needs no change, and its operand
    // switches from v to later. later stands before neg in the block, so the new operand is
    // defined before it is used.
    ASSERT_EQ(cmpbep_node_make_bitcast(neg, later), 1);
    EXPECT_EQ(neg->op, (cmpbe_op)CMPBE_OP_BITCAST);
    EXPECT_EQ(cmpbep_node_get_operand(neg, 0), later);
    EXPECT_EQ(cmpbep_node_get_operand(user, 0), neg);
    // A PHI cannot be turned into a bitcast this way; the call reports 0.
    EXPECT_EQ(cmpbep_node_make_bitcast(phi, v), 0);
    close_blocks();
    EXPECT_IR_SOUND();
}

namespace {
/* The earliest successor by its definition: every same-block user (not a
 * PHI or terminator holder) and attached dependent, the lowest position,
 * the first one met on a tie. */
cmpbep_node *earliest_successor_reference(const cmpbep_node *node)
{
    cmpbep_node *best = nullptr;
    // Positions have meaning within a single block, so users elsewhere are passed over. A PHI
    // reads its value on the incoming edge and the terminator holder has no place among the
    // ordinary nodes, so neither limits where a node may go.
    for (cmpbep_graph_edge *e = node->users; e; e = e->next_from) {
        cmpbep_node *u = cmpbep_edge_to(e);
        if (u->block == node->block && u->op != CMPBE_OP_PHI && u->op != CMPBE_OP_GRAPH_BOUNDARY &&
            (!best || u->position < best->position))
            best = u;
    }
    // Ordering edges count as much as uses. The strict comparison means a dependent with the same
    // position does not displace a user found earlier.
    for (cmpbep_graph_edge *e = node->dependents; e; e = e->next_from) {
        cmpbep_node *u = cmpbep_edge_to(e);
        if (u->block == node->block && u->state != CMPBEP_NODE_DETACHED && (!best || u->position < best->position))
            best = u;
    }
    return best;
}
} // namespace

TEST_F(ir_build_test, random_builder_runs_keep_side_effects_in_order)
{
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // Each seed starts from a fresh shader and function. The pair of calls also leaves the
        // fixture set up, which the framework's own TearDown needs at the end.
        TearDown();
        SetUp();
        // The output of mt19937 is fixed by the C++ standard, and it is used directly with a
        // modulo, so a failing seed and step can be replayed on another platform.
        std::mt19937 rng(seed);
        /* A chain of blocks, each ending in a jump to the next. */
        std::vector<cmpbep_block *> blocks;
        for (int i = 0; i < 4; ++i)
            blocks.push_back(cmpbe_build_block(&shader, fn));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(
                cmpbe_build_set_terminator(&shader, blocks[i], CMPBE_TERM_KIND_JUMP, nullptr, blocks[i + 1], nullptr));
        ASSERT_TRUE(cmpbe_build_return(&shader, blocks[3], 0, nullptr));
        cmpbep_function *callee = cmpbe_build_function(&shader, 0, nullptr, "f", 0, 0, nullptr);
        // Values and side effects are kept apart for each block. Operands are picked from the
        // block's own values, so no use reaches across blocks, and the effects lists record the
        // emission order that is checked below.
        std::vector<std::vector<cmpbep_node *>> values(4), effects(4);
        for (int step = 0; step < 300; ++step) {
            const size_t bi = rng() % 4;
            cmpbep_block *b = blocks[bi];
            std::vector<cmpbep_node *> &vals = values[bi];
            // Divides by the size of the list, so it must not run while the list is empty. The
            // switch below sees to that.
            auto pick = [&]() { return vals[rng() % vals.size()]; };
            cmpbep_node *n = nullptr;
            int effect = 0;
            // Until the block has two values, case 0 is forced, which adds a constant and makes no
            // pick.
            switch (vals.size() < 2 ? 0 : rng() % 8) {
            case 0: n = k(b, (int64_t)(rng() % 100)); break;
            case 1:
            case 2: n = cmpbe_build_op2(&shader, b, CMPBE_OP_ADD, i32, pick(), pick()); break;
            case 3: {
                cmpbep_node *a = cmpbe_build_op1(&shader, b, CMPBE_OP_BITCAST, gptr, pick());
                n = cmpbe_build_access_op(&shader, b, CMPBE_OP_STORE, CMPBEP_TYPE_VOID, 4, a, pick());
                effect = 1;
                break;
            }
            // Unlike a load through a constant pointer, this one goes through a global pointer, so
            // it counts as a side effect and joins the chain.
            case 4: {
                cmpbep_node *a = cmpbe_build_op1(&shader, b, CMPBE_OP_BITCAST, gptr, pick());
                n = cmpbe_build_op1(&shader, b, CMPBE_OP_LOAD, i32, a);
                effect = 1;
                break;
            }
            case 5: n = cmpbe_build_barrier(&shader, b, rng() % 3, 0x80); effect = 1; break;
            case 6: n = cmpbe_build_call(&shader, b, callee, 0, nullptr); effect = 1; break;
            default: {
                /* Move a value of the block about as a pass would: earlier
                 * pulling its operands, later pushing its users (and the
                 * chains behind them). */
                cmpbep_node *anchor = pick(), *moved = pick();
                // The direction follows the current positions: with the anchor at 3 and the moved
                // node at 9 the node goes before the anchor, otherwise after it. Both picks may
                // return the same node, and then place_after gets it as both arguments.
                if (anchor->position < moved->position)
                    cmpbep_node_place_before(anchor, moved);
                else
                    cmpbep_node_place_after(anchor, moved);
                break;
            }
            }
            // The moving case leaves n null and adds nothing to either list, since it changes
            // places and not the set of nodes.
            if (n)
                (effect ? effects[bi] : vals).push_back(n);
            // Checked after each step and not once at the end, so that a failure points at the
            // step that broke the function.
            ASSERT_EQ(ir_verify(fn), "") << "after step " << step;
            /* The IR core finds a node's earliest successor by a shortcut
             * through the block's list; it must name the same node. */
            for (cmpbep_block *blk : blocks)
                for (cmpbep_node *m = blk->head; m; m = m->next)
                    ASSERT_EQ(cmpbep_node_earliest_successor(m), earliest_successor_reference(m))
                        << "step " << step << ", node " << cmpbep_node_id(m);
            // Comparing neighbours is enough for the whole chain: if each effect stands before the
            // next, they are in emission order throughout. The direct edge is tested as well,
            // because positions could come out right by chance.
            for (const std::vector<cmpbep_node *> &chain : effects)
                for (size_t e = 1; e < chain.size(); ++e) {
                    ASSERT_LT(chain[e - 1]->position, chain[e]->position) << "step " << step;
                    ASSERT_TRUE(has_dep(chain[e - 1], chain[e])) << "step " << step;
                }
        }
        // Many of the values have no user by now. The sweep has to succeed and leave a function
        // that still verifies.
        ASSERT_EQ(cmpbep_function_sweep_unused_nodes(fn), 1);
        EXPECT_EQ(ir_verify(fn), "");
    }
}

TEST_F(ir_build_test, an_exhausted_arena_keeps_the_ir_sound)
{
    cmpbep_block *b = block();
    cmpbep_node *x = node(b), *y = node(b);
    // What the later checks compare against is built here, before allocation is made to fail.
    cmpbep_node *s1 = store(b, cmpbep_node_new_op0(&shader, b, CMPBE_OP_UNDEF, gptr), x);
    close_blocks();
    ASSERT_IR_SOUND();
    // From here on the creators must return null and leave no trace. A node linked into the block
    // or to its operands before the failure was noticed would show up in the soundness check at
    // the end.
    allocator.out_of_memory = 1;
    EXPECT_EQ(cmpbe_build_op2(&shader, b, CMPBE_OP_ADD, i32, x, y), nullptr);
    EXPECT_EQ(cmpbep_node_new_const_int(&shader, b, 1, 4, 2), nullptr);
    EXPECT_EQ(cmpbe_build_function(&shader, 0, nullptr, "f", 0, 0, nullptr), nullptr);
    EXPECT_EQ(cmpbep_symbol_create(&shader, "s", 9, 4, 4), nullptr);
    // The failed calls must not disturb the block's chain, so a later side effect would still be
    // linked behind s1.
    EXPECT_EQ(b->last_side_effect, s1);
    EXPECT_IR_SOUND();
}
