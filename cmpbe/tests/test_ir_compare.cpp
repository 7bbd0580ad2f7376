/* Node hashing and comparison: the equality cases passes rely on (depth,
 * commutative ops, constants, memory ops, atomics, PHIs, the map), the hash
 * values of the leaves and trees, the predicates, and the property that
 * binds them: nodes that compare equal hash equal, over random DAGs. */
#include <random>

#include "ir_test_util.h"

#include "cmpbe/ir/zuno_cmpbe_build.h"

// Small builders on top of the shared fixture. They create nodes without merging equal ones, so a
// test can hold two separate nodes that compute the same value.
class ir_compare_test : public ir_test {
protected:
    const cmpbe_type v4f32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
    const cmpbe_type v4i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);
    const cmpbe_type gptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);

    // Makes a one-lane i32 constant, and a new node on each call even for a value used before.
    cmpbep_node *k(cmpbep_block *b, int64_t v) { return cmpbep_node_new_const_int(&shader, b, v, 1, 2); }
    // The lanes are raw 32-bit patterns, so the same numbers can be stored under a float or an
    // integer type. Their count must match the lane count of the type.
    cmpbep_node *k4(cmpbep_block *b, cmpbe_type type, std::vector<uint32_t> lanes)
    {
        return cmpbep_node_new_const_u32(&shader, b, type, (uint32_t)lanes.size(), lanes.data());
    }
    // Compares without a replacement map. The default depth of 4 is more than the small trees in
    // these tests need.
    static int eq(const cmpbep_node *a, const cmpbep_node *b, uint32_t depth = 4)
    {
        return cmpbep_node_equal(a, b, depth, nullptr);
    }
};

TEST_F(ir_compare_test, structural_equality_cases)
{
    cmpbep_block *b = block(), *other = block();
    cmpbep_node *x = node(b), *y = k(b, 2);
    // Both adds use the very same operand nodes, so whatever sets them apart in the cases below
    // comes from the depth limit and not from the operands.
    cmpbep_node *add1 = op(b, CMPBE_OP_ADD, {x, y}), *add2 = op(b, CMPBE_OP_ADD, {x, y});
    cmpbep_node *add_swapped = op(b, CMPBE_OP_ADD, {y, x});
    cmpbep_node *sub1 = op(b, CMPBE_OP_SUB, {x, y}), *sub_swapped = op(b, CMPBE_OP_SUB, {y, x});
    cmpbep_node *c1 = k4(b, v4f32, {1, 2, 3, 4}), *c2 = k4(b, v4f32, {1, 2, 3, 4});
    cmpbep_node *c_int = k4(b, v4i32, {1, 2, 3, 4}), *c_lane = k4(b, v4f32, {1, 2, 3, 5});
    cmpbep_node *addr = cmpbep_node_new_op0(&shader, b, CMPBE_OP_UNDEF, gptr);
    cmpbep_node *ld4 = op(b, CMPBE_OP_LOAD, {addr}), *ld4b = op(b, CMPBE_OP_LOAD, {addr});
    cmpbep_node *ld8 = op(b, CMPBE_OP_LOAD, {addr});
    // Attribute word 0 of a load is its alignment. It is written after creation and takes part in
    // the comparison, so ld8 differs from ld4 in nothing else.
    ld4->attrs.words[0] = ld4b->attrs.words[0] = 4;
    ld8->attrs.words[0] = 8;
    // Each pinned load is tied to its own block. Memory may change between the two places, so the
    // same address does not make them the same value.
    cmpbep_node *pin_a = pinned(b, CMPBE_OP_LOAD, {addr}), *pin_b = pinned(other, CMPBE_OP_LOAD, {addr});
    cmpbep_node *at1 = op(b, CMPBE_OP_ATOMIC_ADD, {addr, x}), *at2 = op(b, CMPBE_OP_ATOMIC_ADD, {addr, x});
    cmpbep_node *cmp_lt = op(b, CMPBE_OP_ICMP, {x, y}), *cmp_lt2 = op(b, CMPBE_OP_ICMP, {x, y});
    cmpbep_node *cmp_gt = op(b, CMPBE_OP_ICMP, {x, y});
    // For a compare, word 0 holds the condition. The operands of all three are identical, which
    // leaves the condition as the sole difference.
    cmp_lt->attrs.words[0] = cmp_lt2->attrs.words[0] = 1;
    cmp_gt->attrs.words[0] = 2;
    // Same type, size and alignment, yet each alloca is its own storage. Treating the two as equal
    // would let a pass fold separate variables into one.
    cmpbep_node *alloca1 = cmpbep_node_new_alloca(&shader, b, gptr, 16, 4);
    cmpbep_node *alloca2 = cmpbep_node_new_alloca(&shader, b, gptr, 16, 4);
    // These trees differ in node identity one level down, at the adds, whose operands are shared.
    // Proving them equal takes one step to the adds and a second to x and y, hence depth 2.
    cmpbep_node *outer1 = op(b, CMPBE_OP_MUL, {add1, y}), *outer2 = op(b, CMPBE_OP_MUL, {add2, y});

    struct equal_case {
        const char *what;
        const cmpbep_node *a, *b;
        uint32_t depth;
        int equal;
    };
    // The depth says how many operand levels may be opened. At depth 0 the two adds are unequal
    // because their operands lie past the limit, while the crossed add still matches, since
    // swapped operands are first checked by pointer. A node compared with itself also matches at
    // depth 0. Constants have no operands to open and compare by type and bits at any depth.
    const equal_case cases[] = {
        {"operands past depth 0", add1, add2, 0, 0},
        {"operands at depth 1", add1, add2, 1, 1},
        {"operand trees need their depth", outer1, outer2, 1, 0},
        {"operand trees within depth", outer1, outer2, 2, 1},
        {"itself past the depth", add1, add1, 0, 1},
        {"commutative crossed", add1, add_swapped, 1, 1},
        {"commutative crossed by identity, at depth 0 too", add1, add_swapped, 0, 1},
        {"not commutative", sub1, sub_swapped, 4, 0},
        {"different ops", add1, sub1, 4, 0},
        {"constants of equal bits", c1, c2, 0, 1},
        {"equal bits under another type", c1, c_int, 4, 0},
        {"one lane differs", c1, c_lane, 4, 0},
        {"loads of equal alignment", ld4, ld4b, 4, 1},
        {"loads of different alignment", ld4, ld8, 4, 0},
        {"pinned loads in two blocks", pin_a, pin_b, 4, 0},
        {"pinned against unpinned", pin_a, ld4, 4, 0},
        {"atomics", at1, at2, 4, 0},
        {"compares of one condition", cmp_lt, cmp_lt2, 4, 1},
        {"compares of two conditions", cmp_lt, cmp_gt, 4, 0},
        {"two allocas", alloca1, alloca2, 4, 0},
        {"one alloca", alloca1, alloca1, 4, 1},
    };
    for (const equal_case &c : cases)
        EXPECT_EQ(eq(c.a, c.b, c.depth), c.equal) << c.what;
    /* Past the maximum even a node is unequal to itself. */
    EXPECT_EQ(cmpbep_node_equal_depth(add1, add1, 3, 2, nullptr), 0);

    /* A map replaces operands before they are compared. */
    cmpbep_node *z = k(b, 9);
    cmpbep_node *add_z = op(b, CMPBE_OP_ADD, {z, y});
    EXPECT_EQ(eq(add1, add_z), 0);
    cutils_ptrdict map;
    // The map takes its memory from the shader's pool and needs no release of its own.
    cutils_ptrdict_init(&map, &pool, cmpbep_pool_alloc_cb, nullptr);
    // Once z stands for x, the second add reads as x + y and matches the first. An insert result
    // of 0 means success.
    ASSERT_EQ(cutils_ptrdict_insert(&map, (uintptr_t)z, x), 0);
    // Checked both ways round, because the node to be replaced may sit on either side of the
    // comparison.
    EXPECT_EQ(cmpbep_node_equal(add1, add_z, 1, &map), 1);
    EXPECT_EQ(cmpbep_node_equal(add_z, add1, 1, &map), 1);
}

TEST_F(ir_compare_test, phi_equality_follows_input_order)
{
    cmpbep_block *b1 = block(), *b2 = block(), *join = block(), *join2 = block();
    // Each of the two blocks branches to both joins, so both joins have the same predecessors and
    // the same PHI inputs can be built in either one.
    ASSERT_TRUE(cmpbep_block_set_terminator(&shader, b1, CMPBE_TERM_KIND_JUMP, k(b1, 1), join, join2));
    ASSERT_TRUE(cmpbep_block_set_terminator(&shader, b2, CMPBE_TERM_KIND_JUMP, k(b2, 1), join, join2));
    cmpbep_node *x = node(b1), *y = node(b2);
    // Two separate adds of the same value: PHIs using one or the other must compare by computed
    // value and not by pointer.
    cmpbep_node *x2 = op(b1, CMPBE_OP_ADD, {x, x}), *x3 = op(b1, CMPBE_OP_ADD, {x, x});
    // Adds the inputs in the order listed, which is what the cases vary. It uses EXPECT because
    // the ASSERT macros return without a value and cannot be used in a lambda that returns a node.
    auto phi = [&](cmpbep_block *at, std::vector<std::pair<cmpbep_node *, cmpbep_block *>> ins) {
        cmpbep_node *p = cmpbep_node_new_phi(&shader, at, i32);
        for (auto [v, pred] : ins)
            EXPECT_TRUE(cmpbep_node_add_phi_input(&shader, at, p, v, pred));
        return p;
    };
    cmpbep_node *p1 = phi(join, {{x, b1}, {y, b2}}), *p2 = phi(join, {{x, b1}, {y, b2}});
    cmpbep_node *p_reversed = phi(join, {{y, b2}, {x, b1}});
    cmpbep_node *p_other = phi(join2, {{x, b1}, {y, b2}});
    cmpbep_node *p_equal_values = phi(join, {{x3, b1}, {y, b2}}), *p_values = phi(join, {{x2, b1}, {y, b2}});
    cmpbep_node *p_one = phi(join, {{x, b1}}), *empty1 = phi(join, {}), *empty2 = phi(join, {});
    struct phi_case {
        const char *what;
        const cmpbep_node *a, *b;
        int equal;
    };
    // Inputs are matched position by position, each value with its predecessor. The reversed PHI
    // selects the same values from the same blocks and still counts as different, so a caller
    // wanting a match has to keep the inputs in one order.
    const phi_case cases[] = {
        {"same inputs, same order", p1, p2, 1},
        {"same inputs, opposite order", p1, p_reversed, 0},
        {"same inputs into another block", p1, p_other, 1}, /* predecessors, not the block, count */
        {"equal computed values", p_equal_values, p_values, 1},
        {"fewer inputs", p1, p_one, 0},
        {"no inputs on one side", p1, empty1, 0},
        {"no inputs on both", empty1, empty2, 1},
    };
    for (const phi_case &c : cases)
        EXPECT_EQ(cmpbep_phi_equal(c.a, c.b), c.equal) << c.what;
    /* cmpbep_node_equal never calls two PHIs equal. */
    EXPECT_EQ(eq(p1, p2), 0);
}

TEST_F(ir_compare_test, hash_values_of_leaves_and_trees)
{
    cmpbep_block *b = block();
    // Two distinct symbols share one name. The hash is built from the name, so their address nodes
    // collide, and it takes the full comparison to tell them apart.
    cmpbep_symbol *s1 = cmpbep_symbol_create(&shader, "u", CMPBEP_AS_UNIFORM, 4, 4);
    cmpbep_symbol *s2 = cmpbep_symbol_create(&shader, "u", CMPBEP_AS_UNIFORM, 4, 4);
    cmpbep_symbol *unnamed = cmpbep_symbol_create(&shader, "", CMPBEP_AS_UNIFORM, 4, 4);
    ASSERT_TRUE(s1 && s2 && s1 != s2 && unnamed);
    const cmpbe_type uptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_UNIFORM);
    cmpbep_node *a1 = cmpbep_node_new_addr_of(&shader, b, uptr, s1), *a2 = cmpbep_node_new_addr_of(&shader, b, uptr, s2);
    cmpbep_node *a_unnamed = cmpbep_node_new_addr_of(&shader, b, uptr, unnamed);
    EXPECT_EQ(cmpbep_str_hash(""), 1u);
    // The string hash starts at 1 and adds the characters, so "u" gives 1 + 117 = 118.
    EXPECT_EQ(cmpbep_str_hash("u"), 1u + 'u');
    EXPECT_EQ(cmpbep_node_leaf_hash(a1), cmpbep_node_leaf_hash(a2));
    EXPECT_EQ(cmpbep_node_hash_root(a1, 4), cmpbep_node_hash_root(a2, 4));
    EXPECT_EQ(cmpbep_node_leaf_hash(a_unnamed), 1u);
    EXPECT_EQ(eq(a1, a2), 0); /* equal hashes, different symbols */

    cmpbep_node *zero = k4(b, v4i32, {0, 0, 0, 0}), *c = k4(b, v4i32, {1, 2, 3, 0xffffffffu});
    // The leaf hash of a constant is the sum of its lanes, with 1 standing in for a sum of zero.
    // It is a substitute and not an offset, since the next constant gives exactly 5.
    EXPECT_EQ(cmpbep_node_leaf_hash(zero), 1u);
    EXPECT_EQ(cmpbep_node_leaf_hash(c), 5u); /* 1 + 2 + 3 + 0xffffffff wraps */
    // The root hash adds the type, the op, a fixed 1 and the leaf hash, so the last two ones have
    // different origins.
    EXPECT_EQ(cmpbep_node_hash_root(zero, 0), v4i32 + CMPBE_OP_CONSTANT + 1 + 1);
    cmpbep_node *undef = cmpbep_node_new_op0(&shader, b, CMPBE_OP_UNDEF, i32);
    cmpbep_node *slot = cmpbep_node_new_alloca(&shader, b, uptr, 4, 4);
    // Undefined values and allocas share one fixed leaf value. Two allocas can thus hash alike
    // although they compare unequal, which is allowed: just the reverse would break a hash table.
    EXPECT_EQ(cmpbep_node_leaf_hash(undef), 789u);
    EXPECT_EQ(cmpbep_node_leaf_hash(slot), 789u);
    EXPECT_EQ(cmpbep_node_hash_root(slot, 0), uptr + CMPBE_OP_ALLOCA + 1 + 789);

    /* Operands past the limit count 17 each. */
    cmpbep_node *x = k(b, 5), *y = k(b, 6);
    cmpbep_node *sum = op(b, CMPBE_OP_ADD, {x, y});
    // The part of the hash that belongs to the add itself. Its attribute word is zero and
    // contributes nothing.
    const uint32_t own = i32 + CMPBE_OP_ADD + 1;
    EXPECT_EQ(cmpbep_node_hash_root(sum, 0), own + 17 + 17);
    // With a limit of 1 each operand is hashed as its own tree and stops there. Plain addition
    // makes the result independent of operand order, which crossed commutative operands need.
    EXPECT_EQ(cmpbep_node_hash_root(sum, 1), own + cmpbep_node_hash_root(x, 0) + cmpbep_node_hash_root(y, 0));
    // Starting at level 2 with a limit of 1 gives the cut-off value of 17 at once, without looking
    // at the node.
    EXPECT_EQ(cmpbep_node_hash(sum, 2, 1), 17u);
    /* A void node anywhere in the tree zeroes it. */
    cmpbep_node *v = cmpbep_node_new(b, CMPBE_OP_UNDEF, CMPBEP_TYPE_VOID);
    cmpbep_node *with_void = op(b, CMPBE_OP_ADD, {x, v});
    // The void node sits two levels below this one. A limit of 4 reaches it and the zero passes up
    // through the add, whereas at limit 0 the add counts as a plain 17.
    cmpbep_node *above = op(b, CMPBE_OP_MUL, {with_void, y});
    EXPECT_EQ(cmpbep_node_hash_root(v, 4), 0u);
    EXPECT_EQ(cmpbep_node_hash_root(above, 4), 0u);
    EXPECT_NE(cmpbep_node_hash_root(above, 0), 0u); /* deeper than the limit it is not seen */

    /* Conversions: the rounding attribute counts, and the source type. */
    cmpbep_node *cvt = op(b, CMPBE_OP_SITOFP, {x});
    // The type is set by hand to the conversion's result, while the operand stays i32, so source
    // and destination types can be told apart in the sums below.
    cvt->type = f32;
    cvt->attrs.words[0] = 3;
    // The conversion hash uses the source type i32 and leaves out the result type f32, so
    // conversions of one source to different types can share a value.
    EXPECT_EQ(cmpbep_conversion_hash(cvt), CMPBE_OP_SITOFP + i32 + 3);
    const cmpbep_conversion_key_pair key = cmpbep_conversion_key(cvt);
    // The key comes in two forms, with and without the source type, so a lookup can either insist
    // on the source type or disregard it.
    EXPECT_EQ(key.with_source, CMPBE_OP_SITOFP + 3 + i32);
    EXPECT_EQ(key.op_attr, CMPBE_OP_SITOFP + 3u);
    // The general hash weighs the attribute by 7, unlike the conversion hash: 3 * 7 = 21, plus 17
    // for the operand past the limit.
    EXPECT_EQ(cmpbep_node_hash_root(cvt, 0), f32 + CMPBE_OP_SITOFP + 1 + 3 * 7 + 17);
}

TEST_F(ir_compare_test, predicates)
{
    cmpbep_block *b = block();
    struct op_case {
        cmpbe_op op;
        int commutative, removable;
    };
    // The two answers are independent of each other: a subtraction is not commutative but
    // removable, a call is neither.
    const op_case ops[] = {
        {CMPBE_OP_ADD, 1, 1},     {CMPBE_OP_FMUL, 1, 1},    {CMPBE_OP_XNOR, 1, 1},     {CMPBE_OP_DOT, 1, 1},
        {CMPBE_OP_SUB, 0, 1},     {CMPBE_OP_LOAD, 0, 1},    {CMPBE_OP_STORE, 0, 1},    {CMPBE_OP_CALL, 0, 0},
        {CMPBE_OP_DISCARD, 0, 0}, {CMPBE_OP_BARRIER, 0, 0}, {CMPBE_OP_KTN_ZS_EMIT, 0, 0},
        {CMPBE_OP_ST_TILEBUFFER_RAW, 0, 0},
    };
    for (const op_case &c : ops) {
        cmpbep_node *n = node(b, c.op);
        EXPECT_EQ(cmpbep_op_is_commutative(n), c.commutative) << cmpbep_op_token(c.op);
        EXPECT_EQ(cmpbep_node_effect_is_removable(n), c.removable) << cmpbep_op_token(c.op);
    }
    struct type_case {
        uint32_t code, lanes;
        int register_vector;
    };
    // A register vector needs both a total of at most 128 bits and an accepted lane count. Six
    // 16-bit lanes make 96 bits and pass, six 32-bit lanes make 192 and fail, and seven 16-bit
    // lanes fail although their 112 bits would fit. Zero lanes are refused too.
    const type_case types[] = {
        {CMPBEP_SIZE_CODE_16, 6, 1}, {CMPBEP_SIZE_CODE_32, 6, 0}, {CMPBEP_SIZE_CODE_32, 4, 1},
        {CMPBEP_SIZE_CODE_64, 3, 0}, {CMPBEP_SIZE_CODE_8, 16, 1}, {CMPBEP_SIZE_CODE_8, 5, 0},
        {CMPBEP_SIZE_CODE_16, 8, 1}, {CMPBEP_SIZE_CODE_16, 7, 0}, {CMPBEP_SIZE_CODE_32, 0, 0},
    };
    for (const type_case &c : types)
        EXPECT_EQ(cmpbep_type_is_register_vector(cmpbep_type_make(CMPBEP_TYPE_KIND_INT, c.code, c.lanes)),
                  c.register_vector)
            << c.code << " x " << c.lanes;

    // Eight 32-bit lanes are 256 bits, which is wide; the four-lane type at 128 bits is not, and a
    // void node is answered with false.
    cmpbep_node *wide = node(b, CMPBE_OP_UNDEF, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 8));
    EXPECT_TRUE(cmpbep_node_is_wide_value(wide));
    EXPECT_FALSE(cmpbep_node_is_wide_value(node(b, CMPBE_OP_UNDEF, v4f32)));
    EXPECT_FALSE(cmpbep_node_is_wide_value(cmpbep_node_new(b, CMPBE_OP_UNDEF, CMPBEP_TYPE_VOID)));
    cmpbep_node *narrow = op(b, CMPBE_OP_FPTRUNC, {wide});
    // The result is 8 x 16 = 128 bits and not wide by itself, so the answer has to come from the
    // 256-bit operand. The add below has wide operands too but is no conversion.
    narrow->type = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 8);
    EXPECT_TRUE(cmpbep_node_is_wide_conversion(narrow)); /* through its operand */
    EXPECT_FALSE(cmpbep_node_is_wide_conversion(op(b, CMPBE_OP_ADD, {wide, wide})));

    struct mask_case {
        int invert;
        uint64_t x, y, eq32, eq64;
    };
    // A match gives all ones in the lane width and a mismatch gives 0, with invert swapping the
    // two. The 32-bit result leaves the upper half of the 64-bit value at zero.
    const mask_case masks[] = {
        {0, 5, 5, 0xffffffffu, ~0ull},
        {1, 5, 5, 0, 0},
        {0, 5, 6, 0, 0},
        {1, 5, 6, 0xffffffffu, ~0ull},
        {0, 0x100000005ull, 5, 0xffffffffu, 0}, /* the high half counts only at 64 bits */
    };
    for (const mask_case &c : masks) {
        EXPECT_EQ(cmpbep_lane_mask_eq32(c.invert, c.x, c.y), c.eq32);
        EXPECT_EQ(cmpbep_lane_mask_eq64(c.invert, c.x, c.y), c.eq64);
    }
}

TEST_F(ir_compare_test, constant_lane_deduplication)
{
    cmpbep_block *b = block();
    cmpbep_node *distinct = k4(b, v4i32, {1, 2, 3, 4});
    // With nothing to merge the same node comes back, so a caller can detect "no change" by
    // comparing pointers.
    EXPECT_EQ(cmpbep_node_dedup_constant_lanes(&shader, distinct), distinct);
    // Distinct values are kept in order of first appearance: 7 and 9 become lanes 0 and 1 of a
    // two-lane constant, and the selection 0, 1, 0, 0 rebuilds the four original lanes.
    cmpbep_node *repeated = k4(b, v4i32, {7, 9, 7, 7});
    cmpbep_node *s = cmpbep_node_dedup_constant_lanes(&shader, repeated);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->op, CMPBE_OP_SWIZZLE);
    // The swizzle keeps the original type, so it can take the place of the constant for its users.
    EXPECT_EQ(s->type, v4i32);
    const uint8_t lanes[] = {0, 1, 0, 0};
    EXPECT_EQ(memcmp(s->attrs.swizzle.lanes, lanes, 4), 0);
    cmpbep_node *values = cmpbep_node_get_operand(s, 0);
    EXPECT_EQ(cmpbep_type_vector_size(values->type), 2u);
    EXPECT_EQ(cmpbep_node_const_lane_bits(values, 0), 7u);
    EXPECT_EQ(cmpbep_node_const_lane_bits(values, 1), 9u);

    /* 8-bit lanes after swizzle legalisation: only pairwise-equal maps. */
    const cmpbe_type v4i8 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, 4);
    // The first array would need the selection 0, 1, 0, 0, whose first pair mixes two lanes, so it
    // stays as it is. The second needs 0, 0, 1, 1, where both lanes of each pair are equal.
    const uint8_t bytes[] = {5, 6, 5, 5}, pairs[] = {5, 5, 6, 6};
    cmpbep_node *odd = cmpbep_node_new_const_u8(&shader, b, v4i8, 4, bytes);
    cmpbep_node *even = cmpbep_node_new_const_u8(&shader, b, v4i8, 4, pairs);
    shader.ir_stage_flags |= CMPBEP_IR_AFTER_LEGALIZE_SWIZZLE;
    EXPECT_EQ(cmpbep_node_dedup_constant_lanes(&shader, odd), odd);
    cmpbep_node *s8 = cmpbep_node_dedup_constant_lanes(&shader, even);
    ASSERT_TRUE(s8);
    EXPECT_EQ(s8->op, CMPBE_OP_SWIZZLE);
    shader.ir_stage_flags = 0;
    // Null means that memory ran out and must not be confused with the unchanged node, which means
    // there was nothing to do. The stage flag is reset first so that it plays no part here.
    allocator.out_of_memory = 1;
    EXPECT_EQ(cmpbep_node_dedup_constant_lanes(&shader, repeated), nullptr);
    allocator.out_of_memory = 0;
}

/* Random DAGs over few leaves, so that many nodes compute the same value:
 * every pair that compares equal hashes equal, at every depth. */
TEST_F(ir_compare_test, equal_nodes_hash_equal)
{
    // The fixed seed makes each run build the same graph. Adding, removing or reordering a draw
    // changes everything after it, including the number of equal pairs checked at the end.
    std::mt19937 rng(66);
    cmpbep_block *b = block(), *b2 = block();
    cmpbep_symbol *sym = cmpbep_symbol_create(&shader, "s", CMPBEP_AS_UNIFORM, 16, 4);
    const cmpbe_type uptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_UNIFORM);
    const cmpbe_op binary[] = {CMPBE_OP_ADD, CMPBE_OP_SUB, CMPBE_OP_MUL, CMPBE_OP_AND, CMPBE_OP_ICMP};
    std::vector<cmpbep_node *> nodes;
    for (int i = 0; i < 400; ++i) {
        cmpbep_block *at = rng() % 4 ? b : b2;
        // Operands are drawn from nodes that already exist, so the graph cannot contain a cycle.
        // The list must not be empty, because its size is the divisor.
        auto pick = [&]() { return nodes[rng() % nodes.size()]; };
        cmpbep_node *n = nullptr;
        // Until four nodes exist just the three leaf kinds are drawn, which do not call pick.
        // After that, draws 6 to 8 all reach the default case, so about a third of the rounds
        // build a binary node.
        switch (nodes.size() < 4 ? rng() % 3 : rng() % 9) {
        // Three possible values across hundreds of rounds make repeated constants certain.
        case 0: n = k(at, rng() % 3); break;
        case 1: n = cmpbep_node_new_addr_of(&shader, at, uptr, sym); break;
        case 2: n = cmpbep_node_new_op0(&shader, at, CMPBE_OP_UNDEF, i32); break;
        case 3: {
            cmpbep_node *l = op(at, CMPBE_OP_LOAD, {pick()});
            // Loads vary in alignment and in being pinned to a block, so equal and unequal loads
            // of one address both occur.
            l->attrs.words[0] = rng() % 2 ? 4 : 8;
            if (rng() % 2)
                cmpbep_node_schedule_in_block(l, at);
            n = l;
            break;
        }
        case 4: {
            // Starts from a full identity selection so that the unused lanes hold defined values,
            // then varies lane 0. The selection is handed over as two halves.
            cmpbe_swizzle sel = cmpbep_swizzle_identity(1);
            sel.lanes[0] = (uint8_t)(rng() % 2);
            n = cmpbep_node_new_swizzle(&shader, at, i32, cmpbep_swizzle_low(sel), cmpbep_swizzle_high(sel), pick());
            break;
        }
        case 5: n = op(at, CMPBE_OP_SEXT, {pick()}); n->attrs.words[0] = rng() % 2; break;
        default: {
            cmpbep_node *l = pick(), *r = pick();
            n = op(at, binary[rng() % 5], {l, r});
            // The condition matters for compares; the other binary ops keep a zero word so that it
            // cannot tell them apart.
            n->attrs.words[0] = n->op == CMPBE_OP_ICMP ? rng() % 2 : 0;
            if (rng() % 2) { /* a twin with the operands crossed */
                // The twin must carry the same attribute word, otherwise crossed compares would
                // differ for a reason unrelated to operand order.
                cmpbep_node *twin = op(at, n->op, {r, l});
                twin->attrs.words[0] = n->attrs.words[0];
                nodes.push_back(twin);
            }
            break;
        }
        }
        ASSERT_TRUE(n);
        nodes.push_back(n);
    }
    /* Pairs are drawn among nodes of one op, where equal ones are. */
    std::vector<std::vector<cmpbep_node *>> by_op(CMPBE_OP_COUNT);
    for (cmpbep_node *n : nodes)
        by_op[n->op].push_back(n);
    for (uint32_t depth : {0u, 1u, 3u, 6u}) {
        SCOPED_TRACE(depth);
        uint32_t equal = 0;
        for (int i = 0; i < 10000; ++i) {
            cmpbep_node *x = nodes[rng() % nodes.size()];
            const std::vector<cmpbep_node *> &peers = by_op[x->op];
            // The list of peers contains at least x itself, so the divisor is not zero.
            cmpbep_node *y = peers[rng() % peers.size()];
            // A node paired with itself is skipped, as it would raise the count without testing
            // anything.
            if (x == y || !cmpbep_node_equal(x, y, depth, nullptr))
                continue;
            ++equal;
            ASSERT_EQ(cmpbep_node_hash_root(x, depth), cmpbep_node_hash_root(y, depth))
                << "nodes " << x->hdr.id << " and " << y->hdr.id;
            // Equality found at a small depth must also hold for a deeper hash. Past the depth
            // limit operands match just by being the same node, so the parts that the comparison
            // did not open are shared and hash alike at any limit.
            ASSERT_EQ(cmpbep_node_hash_root(x, 8), cmpbep_node_hash_root(y, 8));
        }
        EXPECT_GT(equal, 500u); /* the property was really exercised */
    }
}
