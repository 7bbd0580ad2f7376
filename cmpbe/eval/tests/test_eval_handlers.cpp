/* The evaluator's handlers against the constant folder, bit for bit: every
 * op with a handler on random shapes (well-formed and not), float lanes
 * from the edge lattice, every 8-bit pair for the two-operand ops, and the
 * ops the evaluator must hand on rather than guess. */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/fold/tests/fold_test_util.h"
#include "cmpbe/tests/emul_patterns.h"

namespace {

uint32_t first_seed(uint32_t fallback)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    return env ? (uint32_t)strtoul(env, nullptr, 0) : fallback;
}

/* How many random rounds per op: more under the sweep label. */
int rounds(int normal)
{
    const char *env = getenv("ZUNO_EVAL_SWEEP");
    const int factor = env ? atoi(env) : 1;
    return normal * (factor > 0 ? factor : 1);
}

class eval_handlers : public fold_test {
protected:
    /* Each evaluation runs in this arena, reset before the next. */
    cmpbep_pool runs{};

    void SetUp() override
    {
        fold_test::SetUp();
        ASSERT_EQ(cmpbep_pool_init(&runs, 1u << 16, &allocator), 1);
    }
    void TearDown() override
    {
        cmpbep_pool_free_all(&runs);
        fold_test::TearDown();
    }
    /* One run of the function: the result view, or null when the run did
     * not finish. */
    const cmpbep_node *run_once(cmpbep_eval_callback callback = nullptr, void *argument = nullptr)
    {
        EXPECT_EQ(cmpbep_pool_reset(&runs), 1);
        cmpbep_node *results[1] = {};
        uint32_t not_finished = 0;
        EXPECT_EQ(cmpbep_eval_function(&shader, &runs, fn, 1, results, 100, &not_finished, callback, argument,
                                       nullptr, nullptr),
                  1);
        return not_finished ? nullptr : results[0];
    }
    /* A fresh entry block for one case. */
    void fresh_entry()
    {
        b = cmpbep_block_new(&shader, fn);
        ASSERT_TRUE(b);
        fn->cfg->entry = b;
    }
    /* Ends the entry block with RET of the node and evaluates the
     * function: the result view, or null when the run did not finish. */
    const cmpbep_node *evaluate(cmpbep_node *node)
    {
        cmpbep_node *ret = cmpbep_node_new(b, CMPBE_OP_RET, 0);
        EXPECT_TRUE(ret);
        EXPECT_EQ(cmpbep_node_set_operand(ret, 0, node), 1);
        fn->result_count = 1;
        return run_once();
    }
    /* The node folds iff it evaluates, to the same bytes. The table
     * functions, which the folder's dispatch keeps for the GPU, are held
     * against the folder's lane rule for them. */
    void agree(cmpbep_node *node, const std::string &what, int *checked)
    {
        cmpbep_node *folded = nullptr;
        switch (node->op) {
        case CMPBE_OP_EXP2: folded = cmpbep_fold_exp2(&shader, node); break;
        case CMPBE_OP_LOG2: folded = cmpbep_fold_log2(&shader, node); break;
        case CMPBE_OP_SQRT_FAST: folded = cmpbep_fold_sqrt_fast(&shader, node); break;
        case CMPBE_OP_POW: folded = cmpbep_fold_pow(&shader, node); break;
        default: folded = cmpbep_constant_fold_node(&shader, node); break;
        }
        const bool folds = folded && folded != node;
        const cmpbep_node *value = evaluate(node);
        ASSERT_EQ(value != nullptr, folds) << what;
        if (!folds)
            return;
        /* Lanes past those the folder's CONSTANT holds (a rule giving
         * fewer lanes than the node has) evaluate to 0. */
        const uint32_t bytes = cmpbep_type_size_bytes(node->type);
        const uint32_t have = folded->attrs.constant.bytes < bytes ? (uint32_t)folded->attrs.constant.bytes : bytes;
        ASSERT_TRUE(value->attrs.constant.lanes);
        if (have) {
            EXPECT_EQ(memcmp(value->attrs.constant.lanes, folded->attrs.constant.lanes, have), 0) << what;
        }
        /* memcmp takes no null pointer, even for no bytes. */
        const std::vector<uint8_t> zeros(bytes - have + 1, 0);
        EXPECT_EQ(memcmp(static_cast<const uint8_t *>(value->attrs.constant.lanes) + have, zeros.data(), bytes - have), 0)
            << what;
        ++*checked;
    }
};

/* A lane value of the code's width: a float edge pattern, a random one, a
 * small integer or raw bits. */
uint64_t lane_value(rng &r, uint32_t code)
{
    static const std::vector<uint64_t> l16 = lattice<16>(3), l32 = lattice<32>(16), l64 = lattice<64>(128);
    switch (r.below(4)) {
    case 0:
        if (code == 1)
            return l16[r.below((uint32_t)l16.size())];
        if (code == 2)
            return l32[r.below((uint32_t)l32.size())];
        if (code == 3)
            return l64[r.below((uint32_t)l64.size())];
        return r.next() & 0xff;
    case 1:
        if (code == 1)
            return random_pattern<16>(r);
        if (code == 2)
            return random_pattern<32>(r);
        if (code == 3)
            return random_pattern<64>(r);
        return r.next() & 0xff;
    case 2: return r.below(5) - 2ull;
    default: return r.next();
    }
}

cmpbe_type type_of(uint32_t kind, uint32_t code, uint32_t lanes) { return cmpbep_type_make(kind, code, lanes); }

/* Random shapes: the node's width and lane count; each operand mostly of
 * the node's shape, now and then another width or lane count (a width
 * conversion's source always chooses its own). */
TEST_F(eval_handlers, every_handler_matches_the_folder)
{
    const uint32_t seed = first_seed(20261219);
    rng r{seed};
    int checked = 0, ops = 0;
    for (uint32_t op = 0; op <= CMPBEP_EVAL_LAST_OP; ++op) {
        if (!cmpbep_eval_op_has_handler((cmpbe_op)op))
            continue;
        ++ops;
        const bool compare = cmpbep_op_has_class((cmpbe_op)op, CMPBEP_OPC_COMPARE);
        const bool convert = cmpbep_op_has_class((cmpbe_op)op, CMPBEP_OPC_CONVERSION) || op == CMPBE_OP_BITCAST ||
                             op == CMPBE_OP_FWMUL;
        const uint32_t min_count = cmpbep_op_min_operands((cmpbe_op)op);
        for (int round = 0; round < rounds(150); ++round) {
            fresh_entry();
            const uint32_t code = r.below(4);
            const uint32_t max_lanes = 16u >> code < 4 ? 16u >> code : 4u;
            const uint32_t lanes = r.below(8) == 0 ? 1 + r.below(16) : 1 + r.below(max_lanes);
            const uint32_t kind = compare ? CMPBEP_TYPE_KIND_BOOL
                                          : (r.below(2) ? CMPBEP_TYPE_KIND_FLOAT : CMPBEP_TYPE_KIND_INT);
            uint32_t count = min_count;
            if (op == CMPBE_OP_VECTOR_COMBINE)
                count = 1 + r.below(4);
            else if (r.below(10) == 0)
                count = min_count + 1;
            else if (min_count && r.below(20) == 0)
                count = min_count - 1;
            const uint32_t source_code = convert ? r.below(4) : code;
            std::vector<cmpbep_node *> operands;
            for (uint32_t o = 0; o < count; ++o) {
                uint32_t c = source_code, n = lanes;
                if (op == CMPBE_OP_FMA || op == CMPBE_OP_FMA_DOWN || op == CMPBE_OP_FMA_TRUNC ||
                    op == CMPBE_OP_FMA_UP)
                    n = o == 0 ? 2 : 1;
                if (r.below(12) == 0)
                    c = r.below(4);
                if (r.below(12) == 0)
                    n = 1 + r.below(4);
                std::vector<uint64_t> v;
                for (uint32_t i = 0; i < n; ++i)
                    v.push_back(lane_value(r, c));
                operands.push_back(k(type_of(r.below(2) ? CMPBEP_TYPE_KIND_FLOAT : CMPBEP_TYPE_KIND_INT, c, n), v));
            }
            const uint32_t node_lanes = (op == CMPBE_OP_FMA || op == CMPBE_OP_FMA_DOWN || op == CMPBE_OP_FMA_TRUNC ||
                                         op == CMPBE_OP_FMA_UP || op == CMPBE_OP_DOT || op == CMPBE_OP_INDEX)
                                            ? 1
                                            : lanes;
            cmpbep_node *node = mk((cmpbe_op)op, type_of(kind, code, node_lanes), operands, r.below(18));
            if (op == CMPBE_OP_SWIZZLE || op == CMPBE_OP_VECTOR_COMBINE) {
                for (uint32_t i = 0; i < 16; ++i) {
                    const int limit = op == CMPBE_OP_SWIZZLE ? (int)lanes + 1 : (int)count + 1;
                    const int8_t sel = (int8_t)((int)r.below((uint32_t)limit + 1) - 1);
                    if (op == CMPBE_OP_SWIZZLE)
                        node->attrs.swizzle.lanes[i] = (uint8_t)sel;
                    else
                        node->attrs.combine[i] = sel;
                }
            }
            agree(node, std::string(cmpbep_op_token((cmpbe_op)op)) + " code " + std::to_string(code) + " lanes " +
                            std::to_string(lanes) + " round " + std::to_string(round) + " seed " + std::to_string(seed),
                  &checked);
            if (HasFatalFailure())
                return;
        }
    }
    EXPECT_GE(ops, 100);
    EXPECT_GT(checked, ops * 20) << "seed " << seed;
}

/* Every pair of 8-bit lanes for each two-operand op that folds 8-bit
 * lanes: 16 pairs per evaluation, the same operand nodes rewritten. */
TEST_F(eval_handlers, every_eight_bit_pair)
{
    int checked = 0;
    for (uint32_t op = 0; op <= CMPBEP_EVAL_LAST_OP; ++op) {
        if (!cmpbep_eval_op_has_handler((cmpbe_op)op) || cmpbep_op_min_operands((cmpbe_op)op) != 2 ||
            op == CMPBE_OP_VECTOR_COMBINE || op == CMPBE_OP_INDEX)
            continue;
        const bool compare = cmpbep_op_has_class((cmpbe_op)op, CMPBEP_OPC_COMPARE);
        for (uint32_t attribute : compare ? std::vector<uint32_t>{0, 3, 5, 7, 9} : std::vector<uint32_t>{0}) {
            fresh_entry();
            cmpbep_node *a = k(ti(0, 16), std::vector<uint64_t>(16, 0));
            cmpbep_node *c = k(ti(0, 16), std::vector<uint64_t>(16, 0));
            cmpbep_node *node = mk((cmpbe_op)op, compare ? tb(0, 16) : ti(0, 16), {a, c}, attribute);
            cmpbep_node *ret = cmpbep_node_new(b, CMPBE_OP_RET, 0);
            ASSERT_TRUE(ret);
            ASSERT_EQ(cmpbep_node_set_operand(ret, 0, node), 1);
            fn->result_count = 1;
            /* The folder's twin and its results lie in a block of their
             * own, off the run. */
            cmpbep_block *entry = b;
            b = block();
            cmpbep_node *fa = k(ti(0, 16), std::vector<uint64_t>(16, 0));
            cmpbep_node *fc = k(ti(0, 16), std::vector<uint64_t>(16, 0));
            cmpbep_node *twin = mk((cmpbe_op)op, node->type, {fa, fc}, attribute);
            b = entry;
            uint8_t *lanes[4] = {static_cast<uint8_t *>(const_cast<void *>(a->attrs.constant.lanes)),
                                 static_cast<uint8_t *>(const_cast<void *>(fa->attrs.constant.lanes)),
                                 static_cast<uint8_t *>(const_cast<void *>(c->attrs.constant.lanes)),
                                 static_cast<uint8_t *>(const_cast<void *>(fc->attrs.constant.lanes))};
            for (uint32_t pair = 0; pair < 65536; pair += 16) {
                for (uint32_t i = 0; i < 16; ++i) {
                    lanes[0][i] = lanes[1][i] = (uint8_t)((pair + i) >> 8);
                    lanes[2][i] = lanes[3][i] = (uint8_t)(pair + i);
                }
                cmpbep_node *folded = cmpbep_constant_fold_node(&shader, twin);
                const bool folds = folded && folded != twin;
                const cmpbep_node *value = run_once();
                ASSERT_EQ(value != nullptr, folds) << cmpbep_op_token((cmpbe_op)op);
                if (!folds)
                    break;
                ASSERT_EQ(memcmp(value->attrs.constant.lanes, folded->attrs.constant.lanes, 16), 0)
                    << cmpbep_op_token((cmpbe_op)op) << " condition " << attribute << " pairs from " << pair;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 20 * 4096);
}

/* What the evaluator must not guess: ops the folder keeps for the GPU
 * (including the table functions and the derivative moves) and ops it
 * refuses are not evaluated, so the node callback sees them. */
TEST_F(eval_handlers, kept_ops_go_to_the_callback)
{
    struct kept_case {
        cmpbe_op op;
        uint32_t code; /* of the node and its operands */
    };
    const kept_case kept[] = {
        {CMPBE_OP_FDIV, 2}, {CMPBE_OP_SQRT, 2},
        /* Derivatives need the neighbouring invocations. */
        {CMPBE_OP_MOVDY, 2}, {CMPBE_OP_MOVDZ, 2}, {CMPBE_OP_MOVDW, 2}, {CMPBE_OP_TEX_DELTA, 2},
        /* The table functions have no binary16 or binary64 rule, RSQ and
         * the exponentials none in binary16. */
        {CMPBE_OP_EXP2, 1}, {CMPBE_OP_LOG2, 1}, {CMPBE_OP_SQRT_FAST, 1}, {CMPBE_OP_POW, 1}, {CMPBE_OP_EXP2, 3},
        {CMPBE_OP_POW, 3}, {CMPBE_OP_RSQ, 1}, {CMPBE_OP_EXP, 1}, {CMPBE_OP_EXP10, 1}, {CMPBE_OP_EXP, 3},
    };
    for (const kept_case &c : kept) {
        const cmpbe_op op = c.op;
        fresh_entry();
        std::vector<cmpbep_node *> operands;
        const uint64_t one = c.code == 1 ? 0x3c00u : c.code == 2 ? 0x3f800000u : 0x3ff0000000000000ull;
        for (uint32_t i = 0; i < cmpbep_op_min_operands(op); ++i)
            operands.push_back(k(tf(c.code, 1), {one}));
        cmpbep_node *node = mk(op, tf(c.code, 1), operands);
        cmpbep_node *ret = cmpbep_node_new(b, CMPBE_OP_RET, 0);
        ASSERT_TRUE(ret);
        ASSERT_EQ(cmpbep_node_set_operand(ret, 0, node), 1);
        fn->result_count = 1;
        int seen = 0;
        auto cb = [](cmpbep_node *n, void *seen_count) -> int {
            const uint32_t v = 0x40490fdbu, size = cmpbep_type_size_bytes(n->type);
            memcpy(cmpbep_eval_value(n), &v, size < 4 ? size : 4);
            ++*static_cast<int *>(seen_count);
            return 1;
        };
        const cmpbep_node *value = run_once(cb, &seen);
        EXPECT_EQ(seen, 1) << cmpbep_op_token(op);
        ASSERT_TRUE(value) << cmpbep_op_token(op);
        EXPECT_EQ(cmpbep_node_const_lane_bits(value, 0), c.code == 1 ? 0x0fdbu : 0x40490fdbu) << cmpbep_op_token(op);
    }
}

/* The power's edge cases through its two table steps: a base of 1.0 or
 * an exponent of +-0.0 gives 1.0 whatever the other operand, NaN too. */
TEST_F(eval_handlers, power_edges)
{
    const uint32_t one = 0x3f800000u, nan = 0x7fc00000u;
    const uint32_t cases[][2] = {{one, nan}, {one, 0x40490fdbu}, {nan, 0u}, {0x40490fdbu, 0x80000000u},
                                 {0xff800000u, 0u}};
    for (const auto &c : cases) {
        fresh_entry();
        cmpbep_node *node = mk(CMPBE_OP_POW, tf(2, 1), {k(tf(2, 1), {c[0]}), k(tf(2, 1), {c[1]})});
        const cmpbep_node *value = evaluate(node);
        ASSERT_TRUE(value) << std::hex << c[0] << " " << c[1];
        EXPECT_EQ(cmpbep_node_const_lane_bits(value, 0), one) << std::hex << c[0] << " " << c[1];
    }
}

/* Lane moves through the evaluator: an identity SWIZZLE copies (the folder
 * would return its operand), a selector past the operand's lanes and a
 * VECTOR_COMBINE naming a missing operand stop the run. */
TEST_F(eval_handlers, lane_moves)
{
    struct move_case {
        cmpbe_op op;
        std::vector<int8_t> selectors;
        uint32_t operands;
        std::vector<uint64_t> want; /* empty: not evaluated */
    };
    const std::vector<move_case> cases = {
        {CMPBE_OP_SWIZZLE, {0, 1, 2, 3}, 1, {10, 11, 12, 13}},
        {CMPBE_OP_SWIZZLE, {3, 3, 0, -1}, 1, {13, 13, 10, 13}},
        {CMPBE_OP_SWIZZLE, {0, 4, 1, 2}, 1, {}},
        {CMPBE_OP_VECTOR_COMBINE, {0, 1, 0, 1}, 2, {10, 21, 12, 23}},
        {CMPBE_OP_VECTOR_COMBINE, {0, 1, 2, 1}, 2, {}},
        {CMPBE_OP_VECTOR_COMBINE, {0, -1, 0, 0}, 2, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const move_case &c = cases[i];
        fresh_entry();
        std::vector<cmpbep_node *> operands;
        for (uint32_t o = 0; o < c.operands; ++o)
            operands.push_back(k(ti(2, 4), {10 + 10 * o, 11 + 10 * o, 12 + 10 * o, 13 + 10 * o}));
        cmpbep_node *node = mk(c.op, ti(2, 4), operands);
        for (uint32_t l = 0; l < 16; ++l) {
            const int8_t sel = l < c.selectors.size() ? c.selectors[l] : -1;
            if (c.op == CMPBE_OP_SWIZZLE)
                node->attrs.swizzle.lanes[l] = (uint8_t)sel;
            else
                node->attrs.combine[l] = sel;
        }
        const cmpbep_node *value = evaluate(node);
        if (c.want.empty()) {
            EXPECT_FALSE(value) << "case " << i;
            continue;
        }
        ASSERT_TRUE(value) << "case " << i;
        EXPECT_EQ(lanes_of(value, 4), c.want) << "case " << i;
    }
}

} // namespace
