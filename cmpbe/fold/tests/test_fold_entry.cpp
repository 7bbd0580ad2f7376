/* The folder's entry: the dispatch table against the op catalogue, what
 * comes back unchanged, what fails, the integer reductions, malformed
 * nodes, and an arena that runs out in the middle of a fold. */
#include <thread>

#include "cmpbe/fold/tests/fold_test_util.h"
#include "cmpbe/tests/emul_patterns.h"
#include "cmpbe/tests/irtext_test_util.h"

namespace {

enum fold_class { KEEP, FOLD, FAIL, LATER };

struct dispatch_row {
    uint32_t number;
    const char *token;
    fold_class cls;
};

const dispatch_row dispatch_rows[] = {
#define CMPBEP_FOLD_ROW(number, token, cls, fold) {number, #token, cls},
#include "cmpbe/fold/src/zuno_cmpbe_fold_dispatch.def"
#undef CMPBEP_FOLD_ROW
};

/* A node of the op with `count` constant 32-bit operands. */
class fold_entry_test : public fold_test {
protected:
    cmpbep_node *with_constants(cmpbe_op o, uint32_t count)
    {
        std::vector<cmpbep_node *> ops;
        for (uint32_t i = 0; i < count; ++i)
            ops.push_back(k(ti(2, 2), {1, 2}));
        return mk(o, ti(2, 2), ops);
    }
};

} // namespace

TEST(cmpbe_fold_dispatch, rows_follow_the_op_catalogue)
{
    ASSERT_EQ(sizeof(dispatch_rows) / sizeof(dispatch_rows[0]), CMPBEP_FOLD_LAST_OP + 1);
    uint32_t per_class[4] = {};
    for (uint32_t i = 0; i <= CMPBEP_FOLD_LAST_OP; ++i) {
        EXPECT_EQ(dispatch_rows[i].number, i);
        EXPECT_STREQ(dispatch_rows[i].token, cmpbep_op_token(i)) << i;
        per_class[dispatch_rows[i].cls]++;
    }
    /* 115 folded, 19 failing, the rest left alone. */
    EXPECT_EQ(per_class[FOLD], 115u);
    EXPECT_EQ(per_class[LATER], 0u);
    EXPECT_EQ(per_class[FAIL], 19u);
    EXPECT_EQ(per_class[KEEP], 164u);
}

/* Every op the folder leaves alone or fails comes back as the table says
 * with constant operands, and unchanged with one non-constant operand. */
TEST_F(fold_entry_test, unfolded_and_failing_ops_by_the_table)
{
    for (const dispatch_row &row : dispatch_rows) {
        if (row.cls == FOLD)
            continue;
        const uint32_t count = cmpbep_op_min_operands(row.number);
        cmpbep_node *n = with_constants(row.number, count);
        cmpbep_node *r = cmpbep_constant_fold_node(&shader, n);
        if (row.cls == FAIL)
            EXPECT_EQ(r, nullptr) << row.token;
        else
            EXPECT_EQ(r, n) << row.token;
        if (count == 0)
            continue;
        std::vector<cmpbep_node *> ops;
        for (uint32_t i = 0; i + 1 < count; ++i)
            ops.push_back(k(ti(2, 2), {1, 2}));
        ops.push_back(node(b, CMPBE_OP_UNDEF, ti(2, 2)));
        cmpbep_node *open = mk(row.number, ti(2, 2), ops);
        EXPECT_EQ(cmpbep_constant_fold_node(&shader, open), open) << row.token;
    }
}

TEST_F(fold_entry_test, nodes_that_pass_through)
{
    cmpbep_node *c = k(ti(2, 2), {1, 2});
    EXPECT_EQ(cmpbep_constant_fold_node(&shader, c), c);
    /* Above the dispatch: KTN_BITREV with a constant operand. */
    cmpbep_node *high = mk(CMPBE_OP_KTN_BITREV, ti(2, 2), {c});
    EXPECT_EQ(cmpbep_constant_fold_node(&shader, high), high);
    cmpbep_node *phi = cmpbep_node_new(b, CMPBE_OP_PHI, ti(2, 2));
    EXPECT_EQ(cmpbep_constant_fold_node(&shader, phi), phi);
    /* A foldable op with a non-constant operand among constants. */
    cmpbep_node *add = mk(CMPBE_OP_ADD, ti(2, 2), {c, node(b, CMPBE_OP_UNDEF, ti(2, 2))});
    EXPECT_EQ(cmpbep_constant_fold_node(&shader, add), add);
    /* The fold leaves the node and its operands as they were. */
    cmpbep_node *sum = mk(CMPBE_OP_ADD, ti(2, 2), {c, c});
    cmpbep_node *r = cmpbep_constant_fold_node(&shader, sum);
    ASSERT_TRUE(r && r != sum);
    EXPECT_EQ(r->block, sum->block);
    EXPECT_EQ(lanes_of(r, 2), (std::vector<uint64_t>{2, 4}));
    EXPECT_EQ(cmpbep_node_get_operand(sum, 0), c);
    EXPECT_EQ(lanes_of(c, 2), (std::vector<uint64_t>{1, 2}));
}

TEST_F(fold_entry_test, integer_lane_compares)
{
    struct lane_case {
        uint32_t cond;
        uint64_t a, b;
        bool i8, i16, i32, i64;
    };
    static const lane_case cases[] = {
        {CMPBEP_ICOND_EQ, 0x1ff, 0xff, true, false, false, false}, /* bit 8 counts from 16 bits up */
        {CMPBEP_ICOND_EQ, 0x100ff, 0xff, true, true, false, false},
        {CMPBEP_ICOND_SLT, 0xffff, 1, true, true, false, false},
        {CMPBEP_ICOND_ULT, 0xffff, 1, false, false, false, false},
        {CMPBEP_ICOND_SGE, 0x80, 0x7f, false, true, true, true},
        {CMPBEP_ICOND_UGT, 0x80, 0x7f, true, true, true, true},
        {CMPBEP_ICOND_SLE, 0xffffffffull, 0, true, true, true, false},
        {CMPBEP_ICOND_ULE, 0, 0, true, true, true, true},
        {12, 0, 1, true, true, true, true}, /* codes above 9 compare unsigned less-than */
        {255, 1, 0, false, false, false, false},
        {CMPBEP_ICOND_SGT, 0x8000000000000000ull, 0, false, false, false, false},
        {CMPBEP_ICOND_SGT, 0x7fff, 0x8000, false, true, false, false},
    };
    for (const lane_case &c : cases) {
        EXPECT_EQ(cmpbep_icmp_lane_i8(c.cond, (uint32_t)c.a, (uint32_t)c.b), c.i8 ? ~0u : 0u) << c.cond;
        EXPECT_EQ(cmpbep_icmp_lane_i16(c.cond, (uint32_t)c.a, (uint32_t)c.b), c.i16 ? ~0u : 0u) << c.cond;
        EXPECT_EQ(cmpbep_icmp_lane_i32(c.cond, (uint32_t)c.a, (uint32_t)c.b), c.i32 ? ~0u : 0u) << c.cond;
        EXPECT_EQ(cmpbep_icmp_lane_i64(c.cond, c.a, c.b), c.i64 ? ~0ull : 0ull) << c.cond;
    }
}

TEST_F(fold_entry_test, integer_reductions)
{
    const uint64_t ones32 = 0xffffffffu, ones64 = ~0ull;
    run({
        /* SLT holds in lane 2 only. */
        {CMPBE_OP_ICMP_ANY, tb(2, 4), {{ti(2, 4), {5, 6, 1, 9}}, {ti(2, 4), {1, 2, 3, 4}}}, {ones32, ones32, ones32, ones32}, CMPBEP_ICOND_SLT},
        {CMPBE_OP_ICMP_ALL, tb(2, 4), {{ti(2, 4), {5, 6, 1, 9}}, {ti(2, 4), {1, 2, 3, 4}}}, {0, 0, 0, 0}, CMPBEP_ICOND_SLT},
        {CMPBE_OP_ICMP_ALL, tb(3, 2), {{ti(3, 2), {1, 2}}, {ti(3, 2), {1, 2}}}, {ones64, ones64}, CMPBEP_ICOND_EQ},
        {CMPBE_OP_ICMP_ALL, tb(1, 3), {{ti(1, 3), {1, 2, 3}}, {ti(1, 3), {1, 2, 3}}}, {0xffff, 0xffff, 0xffff}, CMPBEP_ICOND_EQ},
        {CMPBE_OP_ICMP_ANY, tb(0, 2), {{ti(0, 2), {0xff, 3}}, {ti(0, 2), {1, 3}}}, {0xff, 0xff}, CMPBEP_ICOND_SLT},
        {CMPBE_OP_ICMP_ALL, tb(0, 2), {{ti(0, 2), {0xff, 3}}, {ti(0, 2), {1, 3}}}, {0, 0}, CMPBEP_ICOND_SLT},
        {CMPBE_OP_ICMP_ANY, tb(1, 1), {{ti(1, 1), {0xffff}}, {ti(1, 1), {1}}}, {0}, 9},
        {CMPBE_OP_ICMP_ANY, tb(3, 2), {{ti(3, 2), {0, 7}}, {ti(3, 2), {1, 7}}}, {ones64, ones64}, 255},
    });
    /* No lanes: nothing compared, a constant of no lanes. */
    cmpbep_node *none = mk(CMPBE_OP_ICMP_ALL, tb(2, 0), {k(ti(2, 0), {}), k(ti(2, 0), {})});
    cmpbep_node *r = cmpbep_constant_fold_node(&shader, none);
    ASSERT_TRUE(r && r != none);
    EXPECT_EQ(r->op, CMPBE_OP_CONSTANT);
    EXPECT_EQ(cmpbep_type_vector_size(r->type), 0u);
}

/* Nodes whose shape contradicts what the op implies come back unchanged,
 * and nothing is read past an operand's lane data. */
TEST_F(fold_entry_test, malformed_nodes_come_back_unchanged)
{
    struct bad {
        const char *what;
        cmpbep_node *node;
    };
    cmpbep_node *v4 = k(ti(2, 4), {1, 2, 3, 4});
    cmpbep_node *v2 = k(ti(2, 2), {1, 2});
    cmpbep_node *h4 = k(ti(1, 4), {1, 2, 3, 4});
    cmpbep_node *f8 = k(ti(0, 4), {1, 2, 3, 4});
    /* A constant whose type claims more lanes than its data holds. */
    cmpbep_node *short_data = k(ti(2, 4), {1, 2, 3, 4});
    short_data->attrs.constant.bytes = 8;
    cmpbep_node *wide = k(ti(2, 16), std::vector<uint64_t>(16, 1));
    wide->type = ti(2, 17);
    const bad cases[] = {
        {"more than 16 lanes", mk(CMPBE_OP_ADD, ti(2, 17), {wide, wide})},
        {"an operand of another width", mk(CMPBE_OP_ADD, ti(2, 4), {v4, h4})},
        {"an operand of fewer lanes", mk(CMPBE_OP_ADD, ti(2, 4), {v4, v2})},
        {"a missing operand", mk(CMPBE_OP_ADD, ti(2, 4), {v4})},
        {"lane data shorter than the type", mk(CMPBE_OP_XOR, ti(2, 4), {v4, short_data})},
        {"a float fold of 8-bit lanes", mk(CMPBE_OP_FADD, tf(0, 4), {f8, f8})},
        {"a float compare of 8-bit lanes", mk(CMPBE_OP_FCMP, tb(0, 4), {f8, f8})},
        {"a narrowing that widens", mk(CMPBE_OP_ITRUNC, ti(3, 4), {v4})},
        {"a widening that narrows", mk(CMPBE_OP_SEXT, ti(1, 4), {v4})},
        {"a swizzle past the operand", [&] {
             cmpbep_node *s = mk(CMPBE_OP_SWIZZLE, ti(2, 2), {v2});
             s->attrs.swizzle = cmpbep_swizzle_from_halves(0x0500, 0);
             return s;
         }()},
        {"a combine naming a missing operand", [&] {
             cmpbep_node *s = mk(CMPBE_OP_VECTOR_COMBINE, ti(2, 2), {v2});
             s->attrs.combine[0] = 0;
             s->attrs.combine[1] = 3;
             return s;
         }()},
        {"a bitcast that changes the size", mk(CMPBE_OP_BITCAST, ti(3, 4), {v4})},
        {"an FMA of three operands", mk(CMPBE_OP_FMA, tf(2, 1), {k(tf(2, 1), {0}), k(tf(2, 1), {0}), k(tf(2, 1), {0})})},
        {"a DOT of 64-bit lanes", mk(CMPBE_OP_DOT, tf(3, 1), {k(tf(3, 2), {0, 0}), k(tf(3, 2), {0, 0})})},
        {"an 8-bit SCLAMP", mk(CMPBE_OP_SCLAMP, ti(0, 4), {f8, f8, f8})},
    };
    for (const bad &c : cases)
        EXPECT_EQ(cmpbep_constant_fold_node(&shader, c.node), c.node) << c.what;
}

/* Random shapes for every folded op: node and operand widths and lane
 * counts that may or may not match, random attributes, and lane data of
 * random length in buffers of exactly that length (so a read past the
 * data trips the sanitizer build). A fold gives the node or a constant of
 * the node's type whose lanes fit it, and never reads outside the data. */
TEST_F(fold_entry_test, hostile_shapes_are_read_within_their_data)
{
    rng r{0xbad5eed};
    std::vector<std::vector<uint8_t>> data;
    data.reserve(4 * 3000);
    for (uint32_t round = 0; round < 3000; ++round) {
        const dispatch_row *row;
        do
            row = &dispatch_rows[r.below(CMPBEP_FOLD_LAST_OP + 1)];
        while (row->cls != FOLD);
        auto random_type = [&] {
            return cmpbep_type_make(r.below(6), r.below(5), r.below(4) ? 1 + r.below(16) : r.below(20));
        };
        const cmpbe_type type = random_type();
        std::vector<cmpbep_node *> ops;
        const uint32_t count = r.below(4) ? cmpbep_op_min_operands(row->number) : r.below(4);
        for (uint32_t i = 0; i < count; ++i) {
            const cmpbe_type t = r.below(3) ? type : random_type();
            cmpbep_node *c = k(t, {});
            const uint32_t full = cmpbep_type_size_bytes(t);
            data.emplace_back(r.below(3) ? full : r.below(full + 1));
            for (uint8_t &byte : data.back())
                byte = (uint8_t)r.next();
            c->attrs.constant.lanes = data.back().empty() ? nullptr : data.back().data();
            c->attrs.constant.bytes = data.back().size();
            ops.push_back(c);
        }
        cmpbep_node *n = mk(row->number, type, ops);
        for (uint32_t w = 0; w < 8; ++w)
            n->attrs.words[w] = r.below(2) ? (uint32_t)r.next() : r.below(20);
        if (r.below(2))
            for (uint32_t i = 0; i < 16; ++i)
                n->attrs.bytes[i] = (uint8_t)(r.below(4) ? r.below(cmpbep_type_vector_size(type) + 1) : 0xff);
        cmpbep_node *res = cmpbep_constant_fold_node(&shader, n);
        ASSERT_TRUE(res) << row->token;
        if (res == n)
            continue;
        ASSERT_EQ(res->op, CMPBE_OP_CONSTANT) << row->token;
        if (row->number == CMPBE_OP_SWIZZLE && res == cmpbep_node_get_operand(n, 0))
            continue;
        EXPECT_EQ(res->type, n->type) << row->token;
        const uint32_t width = cmpbep_size_code_bytes(cmpbep_type_element_size_code(n->type));
        EXPECT_LE(res->attrs.constant.bytes, (uint64_t)width * 16) << row->token;
    }
}

/* The arena failing at each allocation a fold makes, for a fold of each
 * family: null from the entry, the block's node list as it was, and the
 * full value once the arena lets the fold through. */
TEST_F(fold_entry_test, an_exhausted_arena_fails_the_fold)
{
    cmpbep_node *v4 = k(ti(2, 4), {1, 2, 3, 4}), *w4 = k(ti(2, 4), {5, 6, 7, 8});
    cmpbep_node *f4 = k(tf(2, 4), {0x3f800000, 0x40000000, 0x40400000, 0x40800000});
    cmpbep_node *swizzle = mk(CMPBE_OP_SWIZZLE, ti(2, 2), {v4});
    swizzle->attrs.swizzle = cmpbep_swizzle_from_halves(0x0203, 0);
    const struct {
        cmpbep_node *node;
        std::vector<uint64_t> want;
    } cases[] = {
        {mk(CMPBE_OP_ADD, ti(2, 4), {v4, w4}), {6, 8, 10, 12}},
        {mk(CMPBE_OP_FADD, tf(2, 4), {f4, f4}), {0x40000000, 0x40800000, 0x40c00000, 0x41000000}},
        {mk(CMPBE_OP_ICMP_ALL, tb(2, 4), {v4, w4}, CMPBEP_ICOND_ULT), {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}},
        {mk(CMPBE_OP_SEXT, ti(3, 4), {v4}), {1, 2, 3, 4}},
        {mk(CMPBE_OP_FPTOSI, ti(1, 4), {f4}), {1, 2, 3, 4}},
        {swizzle, {4, 3}},
    };
    /* Every arena request now takes a block of its own from the test
     * allocator, so the allocator's failure hits each request in turn. */
    pool.block_size = 1;
    pool.current->used = pool.current->size;
    for (const auto &c : cases)
        for (int allowed = 0;; ++allowed) {
            const uint32_t before = b->node_count;
            g_test_alloc.fail_after = allowed;
            allocator.out_of_memory = 0;
            cmpbep_node *r = cmpbep_constant_fold_node(&shader, c.node);
            g_test_alloc.fail_after = -1;
            if (r) {
                EXPECT_GT(allowed, 0);
                EXPECT_EQ(lanes_of(r, (uint32_t)c.want.size()), c.want) << cmpbep_op_token(c.node->op);
                break;
            }
            EXPECT_EQ(b->node_count, before) << cmpbep_op_token(c.node->op) << " " << allowed;
            ASSERT_LT(allowed, 8);
        }
}

namespace {

/* Folds every node of the fixture's function in order, puts each new
 * constant in front of the node it replaces and sweeps the rest; the
 * shader's print, or an empty string when a step failed. */
std::string fold_fixture(cmpbep_alloc_fn alloc, cmpbep_free_fn free_fn)
{
    std::string bytes, messages;
    if (!kir_read_file(kir_source_path("fold/tests/fixtures/constants.kir"), &bytes))
        return std::string();
    cmpbep_shader *shader = cmpbep_irtext_load_buffer_reporting(bytes.data(), (uint32_t)bytes.size(), alloc, free_fn,
                                                                nullptr, kir_collect, &messages);
    if (!shader)
        return std::string();
    cmpbep_function *main_fn = nullptr;
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
        if (!strcmp(c->function->name, "main"))
            main_fn = c->function;
    bool ok = main_fn != nullptr;
    for (cmpbep_node *n = ok ? main_fn->cfg->entry->head : nullptr; n && ok; n = n->next) {
        if (n->op == CMPBE_OP_CONSTANT)
            continue;
        cmpbep_node *r = cmpbep_constant_fold_node(shader, n);
        ok = r != nullptr;
        if (r && r != n) {
            cmpbep_node_place_before(n, r);
            cmpbep_node_replace_uses(n, r);
        }
    }
    ok = ok && cmpbep_function_sweep_unused_nodes(main_fn) == 1 && ir_verify(main_fn).empty();
    std::string printed;
    if (ok) {
        uint32_t size = 0;
        void *p = cmpbep_irtext_print_shader(shader, &size, CMPBEP_IRTEXT_MODE_TEXT, alloc, free_fn);
        if (p)
            printed.assign(static_cast<const char *>(p), size);
        free_fn(p);
    }
    cmpbep_shader_destroy(shader);
    return printed;
}

void *plain_alloc(uint32_t size) { return malloc(size ? size : 1); }

} // namespace

/* IR text with constant expressions of every family, folded node by node. */
TEST(cmpbe_fold_fixture, constant_expressions_fold_as_the_golden_file_shows)
{
    g_test_alloc = test_alloc_state();
    const std::string printed = fold_fixture(test_alloc, test_free);
    ASSERT_FALSE(printed.empty());
    EXPECT_TRUE(kir_matches_golden(printed, "fold/tests/fixtures/constants.golden.kir"));
}

/* Two compiles fold side by side, each on its own shader: the folder keeps
 * no state, so both give the single-threaded result. */
TEST(cmpbe_fold_fixture, two_threads_fold_side_by_side)
{
    const std::string alone = fold_fixture(plain_alloc, free);
    ASSERT_FALSE(alone.empty());
    std::string results[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&results, t] {
            for (int round = 0; round < 20; ++round) {
                results[t] = fold_fixture(plain_alloc, free);
                if (results[t].empty())
                    return;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(results[0], alone);
    EXPECT_EQ(results[1], alone);
}
