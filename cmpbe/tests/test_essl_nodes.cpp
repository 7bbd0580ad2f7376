/* Syntax-tree nodes: the factories, growing and prepending children, the
 * limit on children, copies of trees of any depth, and the tree queries. */
#include "cmpbe_test_util.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

// Builds syntax-tree nodes by hand, without a parser, and checks their kinds, operators, children
// and value slots after creation, growth, copying and queries. Symbols, types and nodes come from
// one pool, and SetUp() has to initialise the type cache before it makes the two symbols, because
// their vec4 type is taken from it. var() and constant() supply typed leaves that the tests join
// into larger trees, while the log receives the messages of the calls that add children.
class essl_nodes : public arena_test {
protected:
    cmpbep_essl_type_cache cache;
    cmpbep_log log;
    cmpbep_essl_symbol *sym_a = nullptr, *sym_b = nullptr;
    void SetUp() override
    {
        arena_test::SetUp();
        ASSERT_EQ(cmpbep_essl_type_cache_init(&cache, &pool), 1);
        ASSERT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1);
        sym_a = cmpbep_essl_symbol_new_cstr(&pool, "a", 1, float_type(4), 1, 0, 0, 0);
        sym_b = cmpbep_essl_symbol_new_cstr(&pool, "b", 1, float_type(4), 1, 0, 0, 0);
    }
    cmpbep_essl_type *float_type(uint32_t size) { return cmpbep_essl_type_basic_highp(&cache, CMPBEP_ESSL_KIND_FLOAT, size); }
    cmpbep_essl_node *var(cmpbep_essl_symbol *s)
    {
        cmpbep_essl_node *n = cmpbep_essl_node_new_variable(&pool, s);
        // The type is copied from the symbol by hand. A test that needs another one overwrites it
        // on the node, which leaves the symbol's own type as it was.
        n->type = s->type;
        return n;
    }
    cmpbep_essl_node *constant(double v)
    {
        cmpbep_essl_node *n = cmpbep_essl_node_new_constant(&pool, 1);
        n->type = float_type(1);
        // The component is stored as a double in slot 0, although the node's type is a single
        // float.
        n->value.slots[0].f64 = v;
        return n;
    }
};

/* One factory per kind: the kind, the children and the value slots it sets. */
TEST_F(essl_nodes, factories)
{
    // Four separate nodes, so that a factory that swaps or drops an operand is noticed when
    // pointers are compared.
    cmpbep_essl_node *x = constant(1.0), *y = constant(2.0), *z = constant(3.0), *w = constant(4.0);
    cmpbep_essl_type *vec4 = float_type(4);
    cmpbep_symtab_scope scope;
    ASSERT_EQ(cmpbep_symtab_init(&scope, &pool), 1);
    // The checks after the loop pick rows by position (5, 12, 13, 25, 26 and 27), so a row added
    // in the middle shifts them; new rows belong at the end. Kinds and operators are separate
    // numberings: 72 is the operator of the selection row and the kind of the do row.
    struct factory_case {
        cmpbep_essl_node *node;
        uint32_t kind;
        // A null entry is a child slot that exists but is empty. For built-in operations the last
        // operand given sets the count: x alone makes one child, while x and z with a gap between
        // them make three. A jump of kind 68 keeps its slot even without an operand, and one of
        // kind 66 drops the operand it is given.
        std::vector<cmpbep_essl_node *> children;
        uint32_t op; /* checked when not ~0u */
    } cases[] = {
        {cmpbep_essl_node_new(&pool, 78, 3), 78, {nullptr, nullptr, nullptr}, ~0u},
        {cmpbep_essl_node_new_unary(&pool, 10, x), 33, {x}, 10},
        {cmpbep_essl_node_new_binary(&pool, x, 12, y), 34, {x, y}, 12},
        {cmpbep_essl_node_new_assign(&pool, x, 62, y), 35, {x, y}, 62},
        {cmpbep_essl_node_new_selection(&pool, 72, x, y, z), 36, {x, y, z}, 72},
        {cmpbep_essl_node_new_combine(&pool, 2), 47, {nullptr, nullptr}, 212},
        {cmpbep_essl_node_new_constructor(&pool, 2), 42, {nullptr, nullptr}, ~0u},
        {cmpbep_essl_node_new_struct_constructor(&pool, 1), 43, {nullptr}, ~0u},
        {cmpbep_essl_node_new_call(&pool, sym_a, 2), 40, {nullptr, nullptr}, ~0u},
        {cmpbep_essl_node_new_builtin_op(&pool, 80, x, nullptr, nullptr), 41, {x}, 80},
        {cmpbep_essl_node_new_builtin_op(&pool, 81, x, nullptr, z), 41, {x, nullptr, z}, 81},
        {cmpbep_essl_node_new_builtin_op(&pool, 82, nullptr, nullptr, nullptr), 41, {}, 82},
        {cmpbep_essl_node_new_index(&pool, x, y, vec4), 34, {x, y}, 49},
        {cmpbep_essl_node_new_conversion(&pool, 74, x, vec4), 46, {x}, 74},
        {cmpbep_essl_node_new_jump(&pool, 68, nullptr), 68, {nullptr}, ~0u},
        {cmpbep_essl_node_new_jump(&pool, 68, x), 68, {x}, ~0u},
        {cmpbep_essl_node_new_jump(&pool, 66, x), 66, {}, ~0u},
        {cmpbep_essl_node_new_if(&pool, x, y, nullptr), 69, {x, y, nullptr}, ~0u},
        {cmpbep_essl_node_new_while(&pool, x, y), 70, {x, y}, ~0u},
        {cmpbep_essl_node_new_do(&pool, y, x), 72, {y, x}, ~0u},
        {cmpbep_essl_node_new_for(&pool, w, x, y, z), 73, {w, x, y, z}, ~0u},
        {cmpbep_essl_node_new_switch(&pool, x, y), 75, {x, y}, ~0u},
        {cmpbep_essl_node_new_case(&pool, x), 76, {x}, ~0u},
        {cmpbep_essl_node_new_default(&pool), 77, {}, ~0u},
        {cmpbep_essl_node_new_block(&pool), 78, {}, ~0u},
        {cmpbep_essl_node_new_declaration(&pool, sym_a, x), 97, {x}, ~0u},
        {cmpbep_essl_node_new_function_definition(&pool, sym_b), 98, {nullptr}, ~0u},
        {cmpbep_essl_node_new_translation_unit(&pool, &scope), 128, {}, ~0u},
    };
    for (const factory_case &c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_NE(c.node, nullptr);
        EXPECT_EQ(cmpbep_essl_node_kind(c.node), c.kind);
        ASSERT_EQ(c.node->child_count, c.children.size());
        // A node without children still has room for one: for the empty block, max(1, 0) is 1.
        EXPECT_GE(c.node->child_capacity, std::max<uint32_t>(1, (uint32_t)c.children.size()));
        for (uint32_t i = 0; i < c.node->child_count; ++i)
            EXPECT_EQ(c.node->children[i], c.children[i]);
        if (c.op != ~0u) {
            EXPECT_EQ(c.node->op.op, c.op);
        }
    }
    /* The pointer payloads: value slot 0 for variables and calls, the
     * operator place for declarations, definitions and the unit. */
    EXPECT_EQ(cmpbep_essl_node_new_variable(&pool, sym_a)->value.slots[0].ptr, sym_a);
    cmpbep_essl_node *call = cmpbep_essl_node_new_call(&pool, sym_b, 0);
    EXPECT_EQ(call->value.slots[0].ptr, sym_b);
    // A fresh call carries its symbol in slot 0 and nothing yet in slot 1.
    EXPECT_EQ(call->value.slots[1].ptr, nullptr);
    EXPECT_EQ(cases[25].node->op.ptr, sym_a);
    EXPECT_EQ(cases[26].node->op.ptr, sym_b);
    EXPECT_EQ(cases[27].node->op.ptr, &scope);
    EXPECT_EQ(cases[12].node->type, vec4);
    EXPECT_EQ(cases[13].node->value.slots[0].ptr, vec4);
    EXPECT_EQ(cmpbep_essl_node_new_type(&pool, vec4)->type, vec4);
    /* A swizzle starts as the identity, a combine with a cleared map. */
    cmpbep_essl_node *sw = cmpbep_essl_node_new_unary(&pool, 4, x);
    for (uint8_t i = 0; i < 16; ++i)
        EXPECT_EQ(sw->value.lanes[i], i);
    for (uint8_t lane : cases[5].node->value.lanes)
        EXPECT_EQ(lane, 0);
    /* Packed value slots of the statements that carry numbers. */
    cmpbep_essl_node *p = cmpbep_essl_node_new_precision(&pool, 1, 3);
    // Two numbers share one slot, read back as its low and high halves: 1 and 3 both sit in slot
    // 0.
    EXPECT_EQ(cmpbep_essl_node_slot_low(p, 0), 1u);
    EXPECT_EQ(cmpbep_essl_node_slot_high(p, 0), 3u);
    cmpbep_essl_node *in = cmpbep_essl_node_new_input_layout(&pool, 8, -1, -1, 5, 2);
    EXPECT_EQ(cmpbep_essl_node_kind(in), 100u);
    // The first two numbers take a whole signed slot each, so -1 reads back as -1 and not as a
    // large unsigned number. The last two, 5 and 2, share slot 7.
    EXPECT_EQ(in->value.slots[2].s64, 8);
    EXPECT_EQ(in->value.slots[3].s64, -1);
    EXPECT_EQ(cmpbep_essl_node_slot_low(in, 7), 5u);
    EXPECT_EQ(cmpbep_essl_node_slot_high(in, 7), 2u);
    cmpbep_essl_node *out = cmpbep_essl_node_new_output_layout(&pool, 0x7fff, 4);
    EXPECT_EQ(cmpbep_essl_node_slot_low(out, 6), 0x7fffu);
    EXPECT_EQ(cmpbep_essl_node_slot_high(out, 6), 4u);
    EXPECT_EQ(cmpbep_essl_node_slot_low(cmpbep_essl_node_new_local_storage_layout(&pool, 9), 5), 9u);
    cmpbep_essl_node *ub = cmpbep_essl_node_new_buffer_layout(&pool, 2, 1);
    EXPECT_EQ(cmpbep_essl_node_kind(ub), 104u);
    EXPECT_EQ(cmpbep_essl_node_slot_low(ub, 1), 2u);
    EXPECT_EQ(cmpbep_essl_node_slot_high(ub, 1), 1u);
    // The uniform and buffer layouts take the same arguments here and differ in their kind, 103
    // against 104.
    EXPECT_EQ(cmpbep_essl_node_kind(cmpbep_essl_node_new_uniform_layout(&pool, 2, 1)), 103u);
}

TEST_F(essl_nodes, children_grow_by_doubling)
{
    cmpbep_essl_node *block = cmpbep_essl_node_new_block(&pool);
    EXPECT_EQ(block->child_capacity, 1u);
    std::vector<cmpbep_essl_node *> added;
    // The capacity starts at 1 and goes straight to 4 when the second child arrives, then doubles:
    // the fifth child brings 8 and the ninth 16.
    const uint32_t capacity_after[] = {1, 4, 4, 4, 8, 8, 8, 8, 16};
    for (uint32_t i = 0; i < 9; ++i) {
        added.push_back(constant(i));
        ASSERT_EQ(cmpbep_essl_node_append_child(&log, block, added.back(), &pool), 1);
        EXPECT_EQ(block->child_capacity, capacity_after[i]) << i;
    }
    /* Prepending keeps the order of the others. */
    cmpbep_essl_node *first = constant(-1);
    // Nine children plus one fit into the capacity of 16, so the existing ones have to move up by
    // one place to free slot 0.
    ASSERT_EQ(cmpbep_essl_node_prepend_child(&log, block, first, &pool), 1);
    added.insert(added.begin(), first);
    ASSERT_EQ(block->child_count, added.size());
    for (uint32_t i = 0; i < block->child_count; ++i)
        EXPECT_EQ(block->children[i], added[i]);

    /* Growing to a count: a new array of exactly that size beyond the
     * capacity; within it the slots past the count keep what they held. */
    cmpbep_essl_node *loop = cmpbep_essl_node_new_while(&pool, first, block);
    // The loop has two children. Asking for five gives a capacity of exactly 5, not the 8 that
    // appending would reach, and the new slots read as null.
    ASSERT_EQ(cmpbep_essl_node_set_child_count(loop, 5, &pool), 1);
    EXPECT_EQ(loop->child_capacity, 5u);
    EXPECT_EQ(loop->children[0], first);
    EXPECT_EQ(loop->children[4], nullptr);
    loop->children[4] = block;
    // Going down to three changes the count but not the capacity, so the pointer in slot 4 is back
    // when the count returns to five. Code that shrinks a node and grows it again cannot count on
    // null in those slots.
    ASSERT_EQ(cmpbep_essl_node_set_child_count(loop, 3, &pool), 1);
    ASSERT_EQ(cmpbep_essl_node_set_child_count(loop, 5, &pool), 1);
    EXPECT_EQ(loop->children[4], block);
    EXPECT_EQ(log.errors, 0u);
}

/* A node whose capacity reached 2^31 reports F0003 and keeps its children. */
TEST_F(essl_nodes, child_limit)
{
    cmpbep_essl_node *block = cmpbep_essl_node_new_block(&pool);
    cmpbep_essl_node *kept = constant(1);
    ASSERT_EQ(cmpbep_essl_node_append_child(&log, block, kept, &pool), 1);
    // The array really has one slot, so both calls must refuse before they touch it. Doubling
    // 0x80000000 would give 2^32, which no longer fits the 32-bit capacity.
    block->child_capacity = block->child_count = 0x80000000u; /* as if full */
    EXPECT_EQ(cmpbep_essl_node_append_child(&log, block, constant(2), &pool), 0);
    EXPECT_EQ(cmpbep_essl_node_prepend_child(&log, block, constant(2), &pool), 0);
    EXPECT_EQ(block->children[0], kept);
    // Two refused calls give one report each; the sum leaves open which of the two counters takes
    // them.
    EXPECT_EQ(log.internal_errors + log.errors, 2u);
    std::string text(cmpbep_log_get_length(&log), '\0');
    text.resize(cmpbep_log_copy_text(&log, text.data(), text.size()));
    EXPECT_NE(text.find("F0003: Too many children for a node. Maximum allowed number is 4294967295\n"),
              std::string::npos)
        << text;
    // The node describes its real one-slot array again.
    block->child_capacity = block->child_count = 1;
}

TEST_F(essl_nodes, copies)
{
    /* a + b * c: the copy shares symbols and types, no node. */
    cmpbep_essl_node *mul = cmpbep_essl_node_new_binary(&pool, var(sym_b), 14, var(sym_a));
    cmpbep_essl_node *sum = cmpbep_essl_node_new_binary(&pool, var(sym_a), 12, mul);
    sum->type = mul->type = float_type(4);
    sum->source_offset = 7;
    cmpbep_essl_node *copy = cmpbep_essl_node_deep_copy(&pool, sum);
    // The two lists are queues walked in step: each pair is compared, then its children are added
    // at the end. Indexing keeps this valid while the vectors grow, where iterators would be
    // invalidated.
    std::vector<const cmpbep_essl_node *> left = {sum}, right = {copy};
    for (size_t i = 0; i < left.size(); ++i) {
        const cmpbep_essl_node *a = left[i], *b = right[i];
        // At each position the copy must be a different node, even though its type and symbol
        // pointers are the same.
        EXPECT_NE(a, b);
        EXPECT_EQ(a->kind, b->kind);
        EXPECT_EQ(a->type, b->type);
        EXPECT_EQ(a->op.op, b->op.op);
        EXPECT_EQ(a->source_offset, b->source_offset);
        EXPECT_EQ(a->value.slots[0].ptr, b->value.slots[0].ptr); /* the same symbols */
        ASSERT_EQ(a->child_count, b->child_count);
        for (uint32_t c = 0; c < a->child_count; ++c) {
            left.push_back(a->children[c]);
            right.push_back(b->children[c]);
        }
    }
    // The sum, its left a, the product, and the b and a below it make five nodes; a appears twice
    // because var() made two nodes for one symbol.
    EXPECT_EQ(left.size(), 5u);
    EXPECT_EQ(cmpbep_essl_node_deep_copy(&pool, nullptr), nullptr);

    /* A constant of more components than the value area keeps them all. */
    cmpbep_essl_node *big = cmpbep_essl_node_new_constant(&pool, 20);
    for (uint32_t i = 0; i < 20; ++i)
        big->value.slots[i].u64 = 1000 + i;
    // The additional components do not show up as children, so code that walks the tree still sees
    // a leaf.
    EXPECT_EQ(big->child_count, 0u);
    EXPECT_EQ(big->child_capacity, 1u);
    cmpbep_essl_node *big_copy = cmpbep_essl_node_copy(&pool, big);
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(big_copy->value.slots[i].u64, 1000u + i);
    EXPECT_EQ(big_copy->child_capacity, 1u);
    /* A shallow copy shares children in an array of its own. */
    cmpbep_essl_node *shallow = cmpbep_essl_node_copy(&pool, sum);
    EXPECT_EQ(shallow->children[1], mul);
    // With an array of its own, the copy can have a child replaced or added without changing sum.
    // A change inside mul is still seen through both.
    EXPECT_NE(shallow->children, sum->children);
}

/* The parsers build trees without recursion, so trees may be very deep;
 * copies and loop rotation walk them without recursing. */
TEST_F(essl_nodes, deep_trees)
{
    cmpbep_essl_node *expr = var(sym_a);
    for (int i = 0; i < 200000; ++i)
        expr = cmpbep_essl_node_new_unary(&pool, 10, expr);
    cmpbep_essl_node *copy = cmpbep_essl_node_deep_copy(&pool, expr);
    ASSERT_NE(copy, nullptr);
    int depth = 0;
    // Follows child 0 down to the variable, the one node without children, so the count is the
    // number of unary nodes: exactly 200000.
    for (const cmpbep_essl_node *n = copy; n->child_count; n = n->children[0])
        depth++;
    EXPECT_EQ(depth, 200000);

    // The loop has the 200000-level expression as its condition and is then buried under 100000
    // nested blocks.
    cmpbep_essl_node *stmt = cmpbep_essl_node_new_while(&pool, expr, cmpbep_essl_node_new_block(&pool));
    for (int i = 0; i < 100000; ++i) {
        cmpbep_essl_node *block = cmpbep_essl_node_new_block(&pool);
        ASSERT_EQ(cmpbep_essl_node_append_child(&log, block, stmt, &pool), 1);
        stmt = block;
    }
    EXPECT_EQ(cmpbep_essl_rotate_loops(&pool, stmt), 1);
}

TEST_F(essl_nodes, lvalue_symbol)
{
    /* s.v[i].x after checking: member, index, swizzle. */
    cmpbep_essl_node *member = cmpbep_essl_node_new_unary(&pool, 3, var(sym_a));
    cmpbep_essl_node *index = cmpbep_essl_node_new_index(&pool, member, var(sym_b), float_type(4));
    cmpbep_essl_node *swizzle = cmpbep_essl_node_new_unary(&pool, 4, index);
    EXPECT_EQ(cmpbep_essl_node_lvalue_symbol(swizzle), sym_a);
    EXPECT_EQ(cmpbep_essl_node_lvalue_symbol(var(sym_b)), sym_b);
    /* The node itself is not tested; the chain is. */
    EXPECT_EQ(cmpbep_essl_node_lvalue_symbol(cmpbep_essl_node_new_unary(&pool, 10, var(sym_a))), sym_a);
    // A call keeps a symbol in slot 0 just as a variable does, so the null result shows that the
    // kind is looked at as well as the slot.
    EXPECT_EQ(cmpbep_essl_node_lvalue_symbol(
                  cmpbep_essl_node_new_unary(&pool, 4, cmpbep_essl_node_new_call(&pool, sym_b, 0))),
              nullptr);
    // Operator 10 was accepted as the outermost node above; one level down, below the swizzle, the
    // same node ends the search with null.
    EXPECT_EQ(cmpbep_essl_node_lvalue_symbol(cmpbep_essl_node_new_unary(
                  &pool, 4, cmpbep_essl_node_new_unary(&pool, 10, var(sym_a)))),
              nullptr);
    // An empty child slot also ends in null.
    EXPECT_EQ(cmpbep_essl_node_lvalue_symbol(cmpbep_essl_node_new_unary(&pool, 4, nullptr)), nullptr);
    /* The checker's reference keeps its symbol in slot 1. */
    cmpbep_essl_node *ref = cmpbep_essl_node_new(&pool, 37, 0);
    ref->value.slots[1].ptr = sym_b;
    // The left side of the assignment is followed, so sym_a on the right must not be returned.
    EXPECT_EQ(cmpbep_essl_node_lvalue_symbol(cmpbep_essl_node_new_assign(&pool, ref, 61, var(sym_a))), sym_b);
}

TEST_F(essl_nodes, constant_initializers)
{
    cmpbep_essl_type *arr = cmpbep_essl_type_array(&pool, float_type(1), 2);
    auto array_of = [&](cmpbep_essl_node *a, cmpbep_essl_node *b) {
        cmpbep_essl_node *n = cmpbep_essl_node_new_constructor(&pool, 2);
        // The type is what separates this from a vector constructor, as both come from the same
        // factory: with two constants the array counts as a constant initializer, and the vec2
        // further down does not.
        n->type = arr;
        n->children[0] = a;
        n->children[1] = b;
        return n;
    };
    EXPECT_TRUE(cmpbep_essl_node_is_constant_initializer(constant(1)));
    EXPECT_TRUE(cmpbep_essl_node_is_constant_initializer(array_of(constant(1), constant(2))));
    // One child that is not constant is enough to reject the whole constructor.
    EXPECT_FALSE(cmpbep_essl_node_is_constant_initializer(array_of(constant(1), var(sym_a))));
    cmpbep_essl_node *s = cmpbep_essl_node_new_struct_constructor(&pool, 2);
    // The constant array is nested here, so the query has to look below the first level. The
    // struct constructor is accepted without a type being set on it.
    s->children[0] = array_of(constant(1), constant(2));
    s->children[1] = constant(3);
    EXPECT_TRUE(cmpbep_essl_node_is_constant_initializer(s));
    cmpbep_essl_node *vec2 = cmpbep_essl_node_new_constructor(&pool, 2);
    vec2->type = float_type(2);
    vec2->children[0] = constant(1);
    vec2->children[1] = constant(2);
    EXPECT_FALSE(cmpbep_essl_node_is_constant_initializer(vec2));
    EXPECT_FALSE(cmpbep_essl_node_is_constant_initializer(var(sym_a)));
}

TEST_F(essl_nodes, operation_queries)
{
    for (uint32_t op = 0; op < 300; ++op) {
        // The operands are null, so the answer has to come from the operator alone. True begins at
        // 23 and ends at 38; the operators 39 to 48 in the table below fall outside the range.
        cmpbep_essl_node *n = cmpbep_essl_node_new_binary(&pool, nullptr, op, nullptr);
        EXPECT_EQ(cmpbep_essl_node_is_comparison(n), op >= 23 && op <= 38) << op;
    }
    EXPECT_FALSE(cmpbep_essl_node_is_comparison(var(sym_a)));
    EXPECT_TRUE(cmpbep_essl_node_is_builtin_call(cmpbep_essl_node_new(&pool, 48, 0)));
    // Samples from both groups. They interleave, with 139 in one and 140 in the other, and
    // likewise 226 and 225, so a single threshold cannot tell them apart.
    for (uint32_t op : {138u, 139u, 144u, 147u, 155u, 226u, 251u})
        EXPECT_EQ(cmpbep_essl_op_without_explicit_lod(op), 0) << op;
    for (uint32_t op : {130u, 132u, 136u, 140u, 159u, 225u, 252u})
        EXPECT_EQ(cmpbep_essl_op_without_explicit_lod(op), 1) << op;

    // The expected operators for == and != by type. There is no fixed step between the two: 41
    // goes with 40, 42 with 39, and 43 with 44. Int and bool share a pair, and the sampler's pair
    // is the only one within the comparison range above.
    struct eq_case {
        cmpbep_essl_type *type;
        uint32_t eq, ne;
    } cases[] = {
        {float_type(3), 41, 40},
        {cmpbep_essl_type_basic_highp(&cache, CMPBEP_ESSL_KIND_INT, 2), 42, 39},
        {cmpbep_essl_type_basic_highp(&cache, CMPBEP_ESSL_KIND_BOOL, 1), 42, 39},
        {cmpbep_essl_type_matrix(&pool, float_type(2), 2), 43, 44},
        {cmpbep_essl_type_array(&pool, float_type(2), 2), 47, 48},
        {cmpbep_essl_type_opaque(&cache, CMPBEP_ESSL_KIND_SAMPLER2D, 0), 23, 24},
    };
    for (const eq_case &c : cases) {
        EXPECT_EQ(cmpbep_essl_eq_op_for_type(c.type), c.eq) << c.type->kind;
        EXPECT_EQ(cmpbep_essl_ne_op_for_type(c.type), c.ne) << c.type->kind;
    }
}

TEST_F(essl_nodes, concat_vectors)
{
    cmpbep_essl_node *a = var(sym_a);
    // The symbols are vec4, but the nodes are narrowed to two components and one, so the result
    // must be sized by the node types.
    a->type = float_type(2);
    cmpbep_essl_node *b = var(sym_b);
    b->type = float_type(1);
    cmpbep_essl_node *holder = constant(0);
    holder->source_offset = 42;
    // With one side missing, the other comes back as the same pointer, without a wrapper and
    // without taking the holder's offset.
    EXPECT_EQ(cmpbep_essl_node_concat_vectors(&cache, nullptr, b, holder), b);
    EXPECT_EQ(cmpbep_essl_node_concat_vectors(&cache, a, nullptr, holder), a);
    cmpbep_essl_node *c = cmpbep_essl_node_concat_vectors(&cache, a, b, holder);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cmpbep_essl_node_kind(c), 47u);
    EXPECT_EQ(c->op.op, 212u);
    // Two components plus one give a vector of three.
    EXPECT_EQ(c->type, float_type(3));
    EXPECT_EQ(c->source_offset, 42u);
    const cmpbep_essl_node *s0 = c->children[0], *s1 = c->children[1];
    EXPECT_EQ(s0->children[0], a);
    EXPECT_EQ(s1->children[0], b);
    // Each operand sits under a swizzle that moves it to its final place, and 255 marks a place it
    // does not fill. a's components 0 and 1 go to places 0 and 1, and b's component 0 to place 2.
    // The map {0, 0, 1} then names the child that feeds each place. Place 3 stays 255 in both
    // swizzles because the result has only three components.
    const uint8_t want0[4] = {0, 1, 255, 255}, want1[4] = {255, 255, 0, 255}, map[3] = {0, 0, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s0->value.lanes[i], want0[i]) << i;
        EXPECT_EQ(s1->value.lanes[i], want1[i]) << i;
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c->value.lanes[i], map[i]) << i;
    // The swizzles already have the type of the result, not that of the operand below them.
    EXPECT_EQ(s0->type, c->type);
    EXPECT_EQ(s1->source_offset, 42u);
}
