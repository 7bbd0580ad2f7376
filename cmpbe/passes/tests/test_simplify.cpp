/* The node simplifier and the simplify_nodes pass: soundness of every rule
 * against the constant folder on random DAGs, the builders' conditions, the
 * pass's branch conditions and snapshot, and the failures it reports.
 * ZUNO_SIMPLIFY_SWEEP=<factor> multiplies the random seeds (ctest -L sweep
 * with the ZUNO_SIMPLIFY_SWEEP build option). */
#include <stdlib.h>

#include <string>

#include "../../tests/irtext_test_util.h"
#include "simplify_test_util.h"
#include "cmpbe/ir/zuno_cmpbe_build.h"

namespace {

uint32_t sweep_factor()
{
    const char *s = getenv("ZUNO_SIMPLIFY_SWEEP");
    const int f = s ? atoi(s) : 1;
    return f > 1 ? (uint32_t)f : 1u;
}

class simplify_test : public ir_test {
protected:
    cmpbep_pass_context ctx{};

    void SetUp() override
    {
        ir_test::SetUp();
        ctx.shader = &shader;
        ctx.module = module;
        ctx.scratch_arena = &pool;
        ctx.pass_counter = 1;
    }
    int run_pass(cmpbep_function *f)
    {
        ctx.function = f;
        return cmpbep_run_simplify_nodes(&ctx);
    }
    /* The block ended by a return of a new value of type t, what nothing
     * uses swept, and the function checked. */
    void expect_sound_after_sweep(cmpbep_block *b, cmpbe_type t)
    {
        cmpbep_node *p = ir_test_param(b, t);
        ASSERT_TRUE(ir_test_return(&shader, b, 1, &p));
        ASSERT_TRUE(cmpbep_function_sweep_unused_nodes_within_pass(fn));
        EXPECT_EQ(ir_verify(fn), "");
    }

    /* op(x, k) of a new parameter x and a constant k holding the lanes, all
     * of the kind and element size with that many lanes. */
    struct constant_operation {
        cmpbe_type type;
        cmpbep_node *x, *k, *node;
    };
    constant_operation op_of_constant(cmpbep_block *b, cmpbe_op o, uint32_t kind, uint32_t code,
                                      const std::vector<uint64_t> &lanes)
    {
        const cmpbe_type t = ty(kind, code, (uint32_t)lanes.size());
        cmpbep_node *x = ir_test_param(b, t);
        cmpbep_node *k = make_constant(&shader, b, t, lanes);
        return {t, x, k, op(b, o, {x, k}, t)};
    }
    /* r is x plus a constant of type t whose lanes, masked, are `want`: that
     * constant, or null (the failure recorded). */
    static const cmpbep_node *sum_constant(const cmpbep_node *r, const cmpbep_node *x, cmpbe_type t,
                                           const std::vector<uint64_t> &want, uint64_t mask)
    {
        EXPECT_EQ(cmpbep_node_get_operand(r, 0), x);
        const cmpbep_node *k = cmpbep_node_get_operand(r, 1);
        if (!k || k->op != CMPBE_OP_CONSTANT || k->type != t) {
            ADD_FAILURE() << "operand 1 is no constant of the type";
            return nullptr;
        }
        std::vector<uint64_t> got = constant_lanes(k);
        for (uint64_t &v : got)
            v &= mask;
        EXPECT_EQ(got, want);
        return k;
    }
    /* The last node and edge ids the node's function handed out. */
    static uint32_t last_node_id(const cmpbep_node *n) { return *cmpbep_node_function(n)->nodes->node_counter; }
    static uint32_t last_edge_id(const cmpbep_node *n) { return *cmpbep_node_function(n)->nodes->edge_counter; }

    /* Which evaluations a run compares. Exact options: all, bit for bit
     * (two NaNs equal). finite_math: those whose original DAG meets no
     * infinity or NaN, the premise of its rules. unsafe_math: those in
     * which neither DAG rounds any step (nor meets an infinity or NaN):
     * its rewrites are identities of real numbers, so where no step rounds
     * they keep every bit; where one does, a re-association may move the
     * result by more than any fixed tolerance (x + 1e8 - 1e8). NaN bits
     * that reach an integer are never compared. */
    enum class premise { none, finite, exact };

    /* One seed: roots of random types over a DAG, evaluated with several
     * leaf values before and after simplification. Builder-style runs
     * simplify each node as it would be built (marker set); the others run
     * the pass three times. Returns whether some evaluation of the DAG
     * could be compared. */
    bool check_seed(uint32_t seed, bool builder_style, premise rule, std::string *failure)
    {
        /* Cancellation under unsafe_math may give a zero either sign. */
        const bool zeros_by_value = !options.signed_zeros || rule == premise::exact;
        cmpbep_function *f = cmpbep_function_new(&shader, 0, nullptr, "dag", 1, 0, nullptr);
        cmpbep_function *ef = cmpbep_function_new(&shader, 0, nullptr, "eval", 0, 0, nullptr);
        cmpbep_block *b = cmpbep_block_new(&shader, f), *eb = cmpbep_block_new(&shader, ef);
        dag_generator gen(&shader, b, seed);
        gen.no_float_bits = !options.signed_zeros;
        gen.values = rule == premise::none     ? dag_generator::domain::any
                     : rule == premise::finite ? dag_generator::domain::finite
                                               : dag_generator::domain::exact;
        std::vector<cmpbep_node *> roots;
        for (uint32_t i = 0; i < 6; ++i)
            roots.push_back(gen.gen(gen.random_type(), 4));
        std::vector<std::vector<std::vector<uint64_t>>> values;
        for (uint32_t i = 0; i < (rule == premise::none ? 4u : 8u); ++i)
            values.push_back(gen.leaf_values());
        struct evaluation {
            std::vector<std::vector<uint64_t>> lanes; /* per root */
            bool non_finite, nan_bits, rounded;
        };
        /* Per leaf set; empty when some node is not folded. */
        auto evaluate = [&](std::vector<cmpbep_node *> nodes, cmpbe_op *unfolded) {
            std::vector<evaluation> out;
            for (auto &leaves : values) {
                folder_evaluator ev(&shader, eb, &leaves);
                ev.exact_reciprocals = rule == premise::exact;
                evaluation e;
                for (cmpbep_node *r : nodes) {
                    cmpbep_node *c = ev.eval(r);
                    if (!c) {
                        *unfolded = ev.unfolded_op;
                        return std::vector<evaluation>();
                    }
                    e.lanes.push_back(constant_lanes(c));
                }
                e.non_finite = ev.non_finite;
                e.nan_bits = ev.nan_bits;
                e.rounded = ev.rounded;
                out.push_back(e);
            }
            return out;
        };
        cmpbe_op unfolded = CMPBE_OP_COUNT;
        std::string trees;
        for (cmpbep_node *r : roots)
            trees += dump_tree(r);
        const auto before = evaluate(roots, &unfolded);
        if (before.empty())
            return false;
        if (builder_style) {
            /* As the builders would: each node right after it is made. */
            module->builder_flag = 1;
            for (cmpbep_node *n = b->head, *next; n; n = next) {
                next = n->next;
                if (n->state != CMPBEP_NODE_UNUSED || n->users)
                    if (!cmpbep_simplify_node(&shader, n)) {
                        *failure = "simplifier failed";
                        return true;
                    }
            }
            module->builder_flag = 0;
        }
        EXPECT_TRUE(ir_test_return(&shader, b, (uint32_t)roots.size(), roots.data()));
        for (int run = 0; run < (builder_style ? 1 : 3); ++run)
            if (!run_pass(f)) {
                *failure = "pass failed";
                return true;
            }
        const std::string verdict = ir_verify(f);
        if (!verdict.empty()) {
            *failure = "IR broken: " + verdict;
            return true;
        }
        cmpbep_node *ret = cmpbep_block_terminator_value(b);
        std::vector<cmpbep_node *> after_roots;
        for (uint32_t i = 0; i < roots.size(); ++i)
            after_roots.push_back(cmpbep_node_get_operand(ret, i));
        const auto after = evaluate(after_roots, &unfolded);
        if (after.empty()) {
            *failure = std::string("simplified DAG holds an op the folder keeps: ") + cmpbep_op_token(unfolded);
            return true;
        }
        bool compared = false;
        for (size_t v = 0; v < before.size(); ++v) {
            const evaluation &x0 = before[v], &y0 = after[v];
            if (x0.nan_bits || y0.nan_bits || (rule != premise::none && x0.non_finite) ||
                (rule == premise::exact && (y0.non_finite || x0.rounded || y0.rounded)))
                continue;
            compared = true;
            for (size_t i = 0; i < roots.size(); ++i) {
                const cmpbe_type t = after_roots[i]->type;
                const uint32_t code = cmpbep_type_element_size_code(t);
                const bool is_float = cmpbep_type_kind(t) == CMPBEP_TYPE_KIND_FLOAT;
                for (size_t l = 0; l < x0.lanes[i].size(); ++l) {
                    const uint64_t x = x0.lanes[i][l], y = y0.lanes[i][l];
                    const bool both_nan = is_float && lane_is_nan(x, code) && lane_is_nan(y, code);
                    const uint64_t sign = 1ull << ((8u << code) - 1);
                    const bool both_zero = is_float && zeros_by_value && ((x | sign) == sign) && ((y | sign) == sign);
                    if (x != y && !both_nan && !both_zero) {
                        char line[200];
                        snprintf(line, sizeof(line), "root %zu (%s) lane %zu, leaf set %zu: 0x%llx before, 0x%llx after",
                                 i, cmpbep_op_token(roots[i]->op), l, v, (unsigned long long)x, (unsigned long long)y);
                        *failure = std::string(line) + "\nbefore:\n" + trees + "after:\n" + dump_tree(after_roots[i]);
                        return true;
                    }
                }
            }
        }
        return compared;
    }

    void sweep(uint32_t first_seed, uint32_t count, premise rule = premise::none)
    {
        uint32_t compared = 0;
        for (uint32_t seed = first_seed; seed < first_seed + count; ++seed) {
            if (seed != first_seed) {
                /* A fresh arena for each DAG: a long sweep would otherwise
                 * hold every evaluation's nodes at once. */
                const cmpbe_options kept = options;
                TearDown();
                shader = cmpbep_shader{};
                SetUp();
                options = kept;
            }
            std::string failure;
            if (check_seed(seed, seed % 3 == 0, rule, &failure))
                ++compared;
            ASSERT_EQ(failure, "") << "seed " << seed << (seed % 3 == 0 ? " (builder style)" : "");
        }
        /* Most DAGs must reach the comparison, or the test proves little. */
        EXPECT_GT(compared, count / 2);
    }
};

} // namespace

/* With the exact float options, every rewrite keeps every lane. */
TEST_F(simplify_test, random_dags_keep_their_values_with_exact_float_options)
{
    options.unsafe_math = 0;
    options.finite_math = 0;
    options.signed_zeros = 1;
    sweep(1, 400 * sweep_factor());
}

/* Without signed zeros, the rules that may flip the sign of a zero join in;
 * every value is kept up to that sign. */
TEST_F(simplify_test, random_dags_keep_their_values_up_to_the_sign_of_zero)
{
    options.unsafe_math = 0;
    options.finite_math = 0;
    options.signed_zeros = 0;
    sweep(100001, 400 * sweep_factor());
}

/* Under finite_math, every evaluation without an infinity or NaN on the
 * way keeps its value bit for bit, and with signed zeros off up to the
 * sign of zero. */
TEST_F(simplify_test, random_dags_keep_their_finite_values_under_finite_math)
{
    options.unsafe_math = 0;
    options.finite_math = 1;
    options.signed_zeros = 1;
    sweep(200001, 400 * sweep_factor(), premise::finite);
    options.signed_zeros = 0;
    sweep(300001, 400 * sweep_factor(), premise::finite);
}

/* Under unsafe_math (alone, and with every fast-math option), every
 * evaluation in which no step of either DAG rounds keeps its value. */
TEST_F(simplify_test, random_dags_keep_their_exact_values_under_unsafe_math)
{
    options.unsafe_math = 1;
    options.finite_math = 0;
    options.signed_zeros = 1;
    sweep(400001, 400 * sweep_factor(), premise::exact);
    options.finite_math = 1;
    options.signed_zeros = 0;
    sweep(500001, 400 * sweep_factor(), premise::exact);
}

/* A fused multiply-add (factor pair, addend; IR text has no such form)
 * with a zero factor is its addend only when the other factor is finite,
 * and with signed zeros only when the zero product's sign adds nothing in
 * the op's rounding: -0.0, but +0.0 when rounding downwards. */
TEST_F(simplify_test, fused_multiply_add_with_a_zero_factor)
{
    struct fma_case {
        cmpbe_op op;
        double f0, f1;
        uint32_t signed_zeros, finite;
        bool addend;
    };
    static const fma_case cases[] = {
        {CMPBE_OP_FMA, 0.0, 2.0, 0, 0, true},
        {CMPBE_OP_FMA, 0.0, INFINITY, 0, 0, false},
        {CMPBE_OP_FMA, 0.0, INFINITY, 0, 1, true},
        {CMPBE_OP_FMA, -0.0, 2.0, 1, 0, true},
        {CMPBE_OP_FMA, 0.0, 2.0, 1, 0, false},
        {CMPBE_OP_FMA_UP, 2.0, -0.0, 1, 0, true},
        {CMPBE_OP_FMA_DOWN, -0.0, 2.0, 1, 0, false},
        {CMPBE_OP_FMA_DOWN, 0.0, 2.0, 1, 0, true},
        {CMPBE_OP_FMA_DOWN, -0.0, -2.0, 1, 0, true},
    };
    cmpbep_block *b = block();
    for (const fma_case &c : cases) {
        options.signed_zeros = c.signed_zeros;
        options.finite_math = c.finite;
        const uint64_t lanes[2] = {cmpbep_fp32_round(c.f0), cmpbep_fp32_round(c.f1)};
        cmpbep_node *pair = make_constant(&shader, b, ty(CMPBEP_TYPE_KIND_FLOAT, 2, 2), {lanes[0], lanes[1]});
        cmpbep_node *a = ir_test_param(b, f32);
        cmpbep_node *n = cmpbep_node_new(b, c.op, f32);
        ASSERT_TRUE(cmpbep_node_set_operand(n, 0, pair) && cmpbep_node_set_operand(n, 1, a));
        EXPECT_EQ(cmpbep_simplify_node(&shader, n) == a, c.addend)
            << cmpbep_op_token(c.op) << " (" << c.f0 << ", " << c.f1 << ") signed zeros " << c.signed_zeros;
    }
}

/* Node creators simplify only when the stage asks for it: after expansion,
 * before swizzle legalisation, and never while IR text is read. The marker
 * is set only during the creator's own call. */
TEST_F(simplify_test, creators_simplify_only_when_the_stage_asks)
{
    struct creator_case {
        uint32_t flags;
        uint32_t loading;
        bool folds;
    };
    static const creator_case cases[] = {
        {CMPBEP_IR_AFTER_EXPAND, 0, true},
        {0, 0, false},
        {CMPBEP_IR_AFTER_EXPAND | CMPBEP_IR_AFTER_LEGALIZE_SWIZZLE, 0, false},
        {CMPBEP_IR_AFTER_EXPAND, 1, false},
    };
    cmpbep_block *b = block();
    for (const creator_case &c : cases) {
        shader.ir_stage_flags = c.flags;
        shader.no_simplify = c.loading;
        module->builder_flag = 0;
        cmpbep_node *x = cmpbep_node_new_const_int(&shader, b, 40, 1, CMPBEP_SIZE_CODE_32);
        cmpbep_node *y = cmpbep_node_new_const_int(&shader, b, 2, 1, CMPBEP_SIZE_CODE_32);
        cmpbep_node *n = cmpbep_node_new_op2(&shader, b, CMPBE_OP_ADD, i32, x, y);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->op == CMPBE_OP_CONSTANT, c.folds) << c.flags << " " << c.loading;
        if (c.folds) {
            EXPECT_EQ(cmpbep_node_const_lane_int(n, 0), 42);
        }
        EXPECT_EQ(module->builder_flag, 0u);
    }
}

/* A swizzle that keeps every lane of a value of its own type in place is
 * that value when creators simplify, and no node is made for it; other
 * swizzles, constants (which the folder sees) and UNDEF (which becomes a
 * new UNDEF) take the ordinary path, and without simplification the node
 * is made. */
TEST_F(simplify_test, an_identity_swizzle_is_its_value_without_a_node)
{
    cmpbep_block *b = block();
    const cmpbe_type v4 = ty(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);
    const cmpbe_type v2 = ty(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2);
    const cmpbe_type f4 = ty(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
    cmpbep_node *x = ir_test_param(b, v4);
    cmpbep_node *k = make_constant(&shader, b, v4, {1, 2, 3, 4});
    cmpbep_node *u = cmpbep_node_new(b, CMPBE_OP_UNDEF, v4);
    const cmpbe_swizzle id = cmpbep_swizzle_identity(4);
    cmpbe_swizzle partly = cmpbep_swizzle_init();
    partly.lanes[0] = 0, partly.lanes[2] = 2; /* lanes 1 and 3 unused */
    cmpbe_swizzle rev = id;
    rev.lanes[0] = 3, rev.lanes[3] = 0;
    struct swizzle_case {
        uint32_t flags;
        cmpbep_node *value;
        cmpbe_type type;
        cmpbe_swizzle sel;
        bool is_value, makes_node;
    };
    const swizzle_case cases[] = {
        {CMPBEP_IR_AFTER_EXPAND, x, v4, id, true, false},
        {CMPBEP_IR_AFTER_EXPAND, x, v4, partly, true, false},
        {CMPBEP_IR_AFTER_EXPAND, x, v4, rev, false, true},
        {CMPBEP_IR_AFTER_EXPAND, x, v2, id, false, true},  /* fewer lanes */
        {CMPBEP_IR_AFTER_EXPAND, x, f4, id, false, true},  /* another kind */
        {CMPBEP_IR_AFTER_EXPAND, k, v4, id, true, true},   /* the folder hands it on */
        {CMPBEP_IR_AFTER_EXPAND, u, v4, id, false, true},  /* a new UNDEF */
        {0, x, v4, id, false, true},
        {CMPBEP_IR_AFTER_EXPAND | CMPBEP_IR_AFTER_LEGALIZE_SWIZZLE, x, v4, id, false, true},
    };
    for (const swizzle_case &c : cases) {
        shader.ir_stage_flags = c.flags;
        module->builder_flag = 0;
        const uint64_t made = module->node_requests;
        cmpbep_node *r = cmpbe_build_swizzle(&shader, b, c.type, c.sel, c.value);
        ASSERT_TRUE(r);
        EXPECT_EQ(r == c.value, c.is_value) << "case " << (&c - cases);
        EXPECT_EQ(module->node_requests != made, c.makes_node) << "case " << (&c - cases);
        EXPECT_EQ(module->builder_flag, 0u);
    }
}

/* A node nothing reads yet folds into itself and swaps its operands in
 * place, with the edges a new node would have; one that has a user is
 * replaced by a new node, which the user then reads. */
TEST_F(simplify_test, fresh_nodes_change_in_place_used_ones_are_replaced)
{
    cmpbep_block *b = block();
    cmpbep_node *p = ir_test_param(b, i32);
    for (bool used : {false, true}) {
        cmpbep_node *x = cmpbep_node_new_const_int(&shader, b, 40, 1, CMPBEP_SIZE_CODE_32);
        cmpbep_node *y = cmpbep_node_new_const_int(&shader, b, 2, 1, CMPBEP_SIZE_CODE_32);
        cmpbep_node *sum = op(b, CMPBE_OP_ADD, {x, y});
        cmpbep_node *sum_reader = used ? op(b, CMPBE_OP_SUB, {sum, p}) : nullptr;
        uint64_t made = module->node_requests;
        cmpbep_node *folded = cmpbep_simplify_node(&shader, sum);
        ASSERT_TRUE(folded);
        EXPECT_EQ(module->node_requests - made, used ? 1u : 0u);
        EXPECT_EQ(folded == sum, !used);
        EXPECT_EQ(folded->op, CMPBE_OP_CONSTANT);
        EXPECT_EQ(cmpbep_node_const_lane_int(folded, 0), 42);
        EXPECT_EQ(x->users == nullptr, !used) << "a node folded in place no longer reads its operands";

        cmpbep_node *cmp = op(b, CMPBE_OP_ICMP, {y, p});
        cmp->type = b32;
        cmp->attrs.words[0] = CMPBEP_ICOND_SLT;
        cmpbep_node *cmp_reader = used ? op(b, CMPBE_OP_BTOI, {cmp}) : nullptr;
        made = module->node_requests;
        cmpbep_node *swapped = cmpbep_simplify_node(&shader, cmp);
        ASSERT_TRUE(swapped);
        EXPECT_EQ(module->node_requests - made, used ? 1u : 0u);
        EXPECT_EQ(swapped == cmp, !used);
        EXPECT_EQ(swapped->attrs.words[0], (uint32_t)CMPBEP_ICOND_SGT);
        EXPECT_EQ(cmpbep_node_get_operand(swapped, 0), p);
        EXPECT_EQ(cmpbep_node_get_operand(swapped, 1), y);
        /* As in a node made from (p, y): operand 1's edge made last, first
         * in the list. */
        EXPECT_EQ(cmpbep_node_edge_of(swapped->operands)->index, 1u);
        EXPECT_GT(swapped->operands->id, swapped->operands->next_to->id);
        if (used) {
            EXPECT_EQ(cmpbep_node_get_operand(sum_reader, 0), folded);
            EXPECT_EQ(cmpbep_node_get_operand(cmp_reader, 0), swapped);
        }
    }
    ASSERT_TRUE(ir_test_return(&shader, b, 1, &p));
    EXPECT_EQ(ir_verify(fn), "");
}

/* x - c becomes x + (-c) with the negated constant made directly: the lanes
 * wrap at the width (the most negative value and zero are their own
 * negations), and no NEG, zero or SUB is left behind for the sweep. */
/* op(op(x, c1), c2) is op(x, op(c2, c1)). A node nothing refers to yet is
 * that node itself afterwards; one with a user is replaced by a new node. */
TEST_F(simplify_test, a_reassociated_constant_is_folded_into_the_node)
{
    struct reassoc_case {
        cmpbe_op op;
        uint64_t c1, c2, want;
    };
    static const reassoc_case cases[] = {
        {CMPBE_OP_ADD, 5, 7, 12},
        {CMPBE_OP_MUL, 3, 0x40000000u, 0xc0000000u},
        {CMPBE_OP_AND, 0xff0, 0x0ff, 0x0f0},
        {CMPBE_OP_XOR, 0xf0f0, 0xff00, 0x0ff0},
    };
    cmpbep_block *b = block();
    const cmpbe_type t = ty(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 2);
    for (const int used : {0, 1})
        for (const reassoc_case &c : cases) {
            cmpbep_node *x = ir_test_param(b, t);
            cmpbep_node *inner = op(b, c.op, {x, make_constant(&shader, b, t, {c.c1, c.c1})}, t);
            cmpbep_node *outer = op(b, c.op, {inner, make_constant(&shader, b, t, {c.c2, c.c2})}, t);
            cmpbep_node *user = used ? op(b, CMPBE_OP_SUB, {outer, x}, t) : nullptr;
            cmpbep_node *r = cmpbep_simplify_node(&shader, outer);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->op, c.op);
            EXPECT_EQ(r == outer, !used) << "op " << c.op;
            EXPECT_EQ(cmpbep_node_get_operand(r, 0), x);
            const cmpbep_node *k = cmpbep_node_get_operand(r, 1);
            ASSERT_TRUE(k && k->op == CMPBE_OP_CONSTANT);
            EXPECT_EQ(constant_lanes(k), (std::vector<uint64_t>{c.want, c.want})) << "op " << c.op;
            EXPECT_EQ(cmpbep_node_edge_of(r->operands)->index, 1u);
            EXPECT_GT(r->operands->id, r->operands->next_to->id);
            if (user) {
                EXPECT_EQ(cmpbep_node_get_operand(user, 0), r);
            } else {
                EXPECT_EQ(inner->state, CMPBEP_NODE_UNUSED) << "the inner node lost its only use";
                EXPECT_GT(r->position, k->position) << "the node stands after its new operands";
            }
        }
    expect_sound_after_sweep(b, t);
}

/* MUX(x, y, x ? y) is a min or max of x and y. A select nothing refers to
 * yet becomes that node itself, its compare losing the use; one with a user
 * is replaced by a new node. Either way the result reads (x, y) in order. */
TEST_F(simplify_test, a_select_of_its_own_compare_is_a_min_or_max)
{
    struct select_case {
        uint32_t cond;
        int swapped; /* MUX(y, x, x ? y) */
        cmpbe_op want;
    };
    static const select_case cases[] = {
        {CMPBEP_ICOND_SLT, 0, CMPBE_OP_SMIN}, {CMPBEP_ICOND_SGT, 0, CMPBE_OP_SMAX},
        {CMPBEP_ICOND_SLE, 1, CMPBE_OP_SMAX}, {CMPBEP_ICOND_UGE, 0, CMPBE_OP_UMAX},
        {CMPBEP_ICOND_ULT, 1, CMPBE_OP_UMAX},
    };
    cmpbep_block *b = block();
    const cmpbe_type t = ty(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);
    const cmpbe_type bt = ty(CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, 4);
    for (const int used : {0, 1})
        for (const select_case &c : cases) {
            cmpbep_node *x = ir_test_param(b, t), *y = ir_test_param(b, t);
            cmpbep_node *cmp = op(b, CMPBE_OP_ICMP, {x, y}, bt);
            cmp->attrs.words[0] = c.cond;
            cmpbep_node *a = c.swapped ? y : x, *v = c.swapped ? x : y;
            cmpbep_node *mux = op(b, CMPBE_OP_MUX, {a, v, cmp}, t);
            cmpbep_node *user = used ? op(b, CMPBE_OP_XOR, {mux, x}, t) : nullptr;
            const uint64_t made = module->node_requests;
            cmpbep_node *r = cmpbep_simplify_node(&shader, mux);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->op, c.want) << "condition " << c.cond;
            EXPECT_EQ(cmpbep_node_operand_count(r), 2u);
            EXPECT_EQ(cmpbep_node_get_operand(r, 0), a);
            EXPECT_EQ(cmpbep_node_get_operand(r, 1), v);
            EXPECT_EQ(r == mux, !used);
            EXPECT_EQ(module->node_requests - made, used ? 1u : 0u);
            /* As in a node made from (a, v): operand 1's edge made last,
             * first in the list. */
            EXPECT_EQ(cmpbep_node_edge_of(r->operands)->index, 1u);
            EXPECT_GT(r->operands->id, r->operands->next_to->id);
            if (user) {
                EXPECT_EQ(cmpbep_node_get_operand(user, 0), r);
            } else {
                EXPECT_FALSE(cmp->users) << "the compare lost its only use";
            }
        }
    expect_sound_after_sweep(b, t);
}

TEST_F(simplify_test, subtracting_an_integer_constant_adds_its_negation)
{
    struct sub_case {
        uint32_t code;
        std::vector<uint64_t> lanes;
    };
    static const sub_case cases[] = {
        {CMPBEP_SIZE_CODE_8, {1}},
        {CMPBEP_SIZE_CODE_8, {0x80, 0, 0xff, 5}},
        {CMPBEP_SIZE_CODE_16, {0x8000, 0x7fff}},
        {CMPBEP_SIZE_CODE_32, {0x80000000u, 1, 0xffffffffu}},
        {CMPBEP_SIZE_CODE_64, {0x8000000000000000ull, 3, 0, 0xfffffffffffffffeull}},
    };
    cmpbep_block *b = block();
    /* A SUB nothing refers to yet becomes the ADD itself; one with a user
     * is replaced by a new ADD and waits for the dead-node flush. */
    for (const int used : {0, 1})
        for (const sub_case &c : cases) {
            const uint32_t bits = 8u << c.code;
            const uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
            const constant_operation m = op_of_constant(b, CMPBE_OP_SUB, CMPBEP_TYPE_KIND_INT, c.code, c.lanes);
            cmpbep_node *x = m.x, *sub = m.node;
            const cmpbe_type t = m.type;
            cmpbep_node *user = used ? op(b, CMPBE_OP_XOR, {sub, x}, t) : nullptr;
            const uint64_t made = module->node_requests;
            cmpbep_node *r = cmpbep_simplify_node(&shader, sub);
            ASSERT_TRUE(r);
            ASSERT_EQ(r->op, CMPBE_OP_ADD) << bits << " bits";
            EXPECT_EQ(r == sub, !used) << bits << " bits";
            EXPECT_EQ(module->node_requests - made, used ? 2u : 1u)
                << "the negated constant, and the ADD when the SUB has a user";
            if (user) {
                EXPECT_EQ(cmpbep_node_get_operand(user, 0), r) << "the user reads the ADD";
            }
            std::vector<uint64_t> want;
            for (uint64_t v : c.lanes)
                want.push_back((0 - v) & mask);
            EXPECT_TRUE(sum_constant(r, x, t, want, mask)) << bits << " bits";
        }
}

/* SHL by constant amounts becomes MUL by their powers of two. A shift
 * nothing reads yet turns into the MUL itself, making only the factor; one
 * already read makes a new MUL its readers move to. Either way the MUL
 * stands after the factor with the ids a new node would have. */
TEST_F(simplify_test, shifting_left_by_constants_multiplies_without_a_dead_node)
{
    struct shl_case {
        uint32_t code;
        std::vector<uint64_t> amounts;
        bool read;
    };
    static const shl_case cases[] = {
        {CMPBEP_SIZE_CODE_16, {1}, false},
        {CMPBEP_SIZE_CODE_32, {1, 0, 31, 5}, false},
        {CMPBEP_SIZE_CODE_64, {63, 2}, false},
        {CMPBEP_SIZE_CODE_32, {3, 4, 5}, true},
    };
    cmpbep_block *b = block();
    for (const shl_case &c : cases) {
        const uint32_t bits = 8u << c.code;
        const constant_operation m = op_of_constant(b, CMPBE_OP_SHL, CMPBEP_TYPE_KIND_INT, c.code, c.amounts);
        cmpbep_node *x = m.x, *k = m.k, *shl = m.node;
        cmpbep_node *reader = c.read ? op(b, CMPBE_OP_ADD, {shl, x}, m.type) : nullptr;
        const uint64_t made = module->node_requests;
        const uint32_t ids = last_node_id(shl), edge_ids = last_edge_id(shl);
        cmpbep_node *r = cmpbep_simplify_node(&shader, shl);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->op, CMPBE_OP_MUL) << bits << " bits";
        EXPECT_EQ(module->node_requests - made, c.read ? 2u : 1u) << bits << " bits";
        EXPECT_EQ(r == shl, !c.read);
        ASSERT_EQ(cmpbep_node_operand_count(r), 2u);
        EXPECT_EQ(cmpbep_node_get_operand(r, 0), x);
        cmpbep_node *factor = cmpbep_node_get_operand(r, 1);
        ASSERT_EQ(factor->op, CMPBE_OP_CONSTANT);
        std::vector<uint64_t> want;
        for (uint64_t a : c.amounts)
            want.push_back(1ull << a);
        EXPECT_EQ(constant_lanes(factor), want) << bits << " bits";
        /* The factor's id, then the MUL's and its edges' (operand 0 first,
         * listed last). */
        EXPECT_EQ(factor->hdr.id, ids + 1);
        EXPECT_EQ(r->hdr.id, ids + 2);
        EXPECT_EQ(cmpbep_node_find_operand_edge(r, 0)->hdr.id, edge_ids + 1);
        EXPECT_EQ(cmpbep_node_find_operand_edge(r, 1)->hdr.id, edge_ids + 2);
        EXPECT_EQ(cmpbep_node_edge_of(r->operands)->index, 1u);
        EXPECT_GT(r->position, factor->position);
        if (c.read)
            EXPECT_EQ(cmpbep_node_get_operand(reader, 0), r);
        else
            EXPECT_EQ(b->tail, r);
        /* The amounts are read by nothing else now (the dead SHL, if any,
         * still reads them until the sweep). */
        EXPECT_EQ(k->state == CMPBEP_NODE_UNUSED, !c.read) << bits << " bits";
    }
}

/* FSUB and FDIV_FAST expand to FADD of an FNEG and FMUL of an FRCP. One
 * nothing reads yet becomes the outer node itself, making only the inner
 * one; one already read makes a new outer node its readers move to. Either
 * way the outer node stands after the inner one with the ids a new node
 * would have. */
TEST_F(simplify_test, two_operand_expansions_leave_no_dead_node)
{
    struct expansion_case {
        cmpbe_op op, outer, inner;
        bool read;
    };
    static const expansion_case cases[] = {
        {CMPBE_OP_FSUB, CMPBE_OP_FADD, CMPBE_OP_FNEG, false},
        {CMPBE_OP_FSUB, CMPBE_OP_FADD, CMPBE_OP_FNEG, true},
        {CMPBE_OP_FDIV_FAST, CMPBE_OP_FMUL, CMPBE_OP_FRCP, false},
        {CMPBE_OP_FDIV_FAST, CMPBE_OP_FMUL, CMPBE_OP_FRCP, true},
    };
    cmpbep_block *b = block();
    for (const expansion_case &c : cases) {
        const std::string name = std::string(cmpbep_op_token(c.op)) + (c.read ? " read" : " fresh");
        cmpbep_node *x = ir_test_param(b, f32), *y = ir_test_param(b, f32);
        cmpbep_node *n = op(b, c.op, {x, y}, f32);
        cmpbep_node *reader = c.read ? op(b, CMPBE_OP_FMUL, {n, x}, f32) : nullptr;
        const uint64_t made = module->node_requests;
        const cmpbep_graph *g = cmpbep_node_function(n)->nodes;
        const uint32_t ids = *g->node_counter, edge_ids = *g->edge_counter;
        cmpbep_node *r = cmpbep_simplify_node(&shader, n);
        ASSERT_TRUE(r) << name;
        ASSERT_EQ(r->op, c.outer) << name;
        EXPECT_EQ(r == n, !c.read) << name;
        EXPECT_EQ(module->node_requests - made, c.read ? 2u : 1u) << name;
        ASSERT_EQ(cmpbep_node_operand_count(r), 2u) << name;
        EXPECT_EQ(cmpbep_node_get_operand(r, 0), x) << name;
        cmpbep_node *inner = cmpbep_node_get_operand(r, 1);
        ASSERT_EQ(inner->op, c.inner) << name;
        EXPECT_EQ(cmpbep_node_get_operand(inner, 0), y) << name;
        EXPECT_EQ(inner->hdr.id, ids + 1) << name;
        EXPECT_EQ(r->hdr.id, ids + 2) << name;
        EXPECT_EQ(cmpbep_node_find_operand_edge(r, 0)->hdr.id, edge_ids + 2) << name;
        EXPECT_EQ(cmpbep_node_find_operand_edge(r, 1)->hdr.id, edge_ids + 3) << name;
        EXPECT_GT(r->position, inner->position) << name;
        if (c.read)
            EXPECT_EQ(cmpbep_node_get_operand(reader, 0), r) << name;
        else
            EXPECT_EQ(b->tail, r) << name;
        EXPECT_EQ(cmpbep_node_user_count(y), c.read ? 2u : 1u) << name << ": the inner node, and a read one's dead self";
    }
}

/* x - c of a float constant adds c with every lane's sign flipped (zeros,
 * infinities and NaN payloads too), made directly: no FNEG is made, and the
 * constant and the FADD take the ids the FNEG's fold would have given. */
TEST_F(simplify_test, subtracting_a_float_constant_adds_its_negation)
{
    struct fsub_case {
        uint32_t code;
        std::vector<uint64_t> lanes;
    };
    static const fsub_case cases[] = {
        {CMPBEP_SIZE_CODE_16, {0x3c00, 0x8000, 0x7e01}},
        {CMPBEP_SIZE_CODE_32, {0x3f800000u, 0, 0x80000000u, 0xff800000u}},
        {CMPBEP_SIZE_CODE_32, {0x7fc00001u}},
        {CMPBEP_SIZE_CODE_64, {0x4000000000000000ull, 0x8000000000000000ull}},
    };
    cmpbep_block *b = block();
    for (const fsub_case &c : cases) {
        const uint32_t bits = 8u << c.code;
        const constant_operation m = op_of_constant(b, CMPBE_OP_FSUB, CMPBEP_TYPE_KIND_FLOAT, c.code, c.lanes);
        cmpbep_node *x = m.x, *k = m.k, *sub = m.node;
        const cmpbe_type t = m.type;
        const uint64_t made = module->node_requests;
        const uint32_t ids = last_node_id(sub), edge_ids = last_edge_id(sub);
        cmpbep_node *r = cmpbep_simplify_node(&shader, sub);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->op, CMPBE_OP_FADD) << bits << " bits";
        EXPECT_EQ(r, sub) << "a fresh FSUB becomes the FADD";
        EXPECT_EQ(module->node_requests - made, 1u) << "the negated constant, nothing else";
        std::vector<uint64_t> want;
        for (uint64_t v : c.lanes)
            want.push_back(v ^ (1ull << (bits - 1)));
        const cmpbep_node *neg = sum_constant(r, x, t, want, ~0ull);
        ASSERT_TRUE(neg) << bits << " bits";
        EXPECT_EQ(neg->hdr.id, ids + 2);
        EXPECT_EQ(r->hdr.id, ids + 3);
        EXPECT_EQ(cmpbep_node_find_operand_edge(r, 0)->hdr.id, edge_ids + 2);
        EXPECT_EQ(cmpbep_node_find_operand_edge(r, 1)->hdr.id, edge_ids + 3);
        EXPECT_EQ(k->state, CMPBEP_NODE_UNUSED) << "nothing reads the constant subtracted";
    }
}

/* A conditional jump on a chain of boolean resizes branches on the chain's
 * source; UNDEF stays UNDEF during the pass; the late-expansion flag
 * follows the shader's setting afterwards; dead nodes are swept. */
TEST_F(simplify_test, pass_strips_branch_resizes_and_restores_late_expansion)
{
    for (uint32_t late : {0u, 1u}) {
        cmpbep_function *f = cmpbep_function_new(&shader, 1, &i32, late ? "late" : "early", 1, 0, nullptr);
        cmpbep_block *entry = cmpbep_block_new(&shader, f), *yes = cmpbep_block_new(&shader, f),
                     *no = cmpbep_block_new(&shader, f);
        cmpbep_node *x = ir_test_param(entry, b32);
        cmpbep_node *wide = cmpbep_simp_make_for_tests(entry, CMPBE_OP_BEXT, ty(CMPBEP_TYPE_KIND_BOOL, 3, 1), x);
        cmpbep_node *narrow = cmpbep_simp_make_for_tests(entry, CMPBE_OP_BTRUNC, ty(CMPBEP_TYPE_KIND_BOOL, 0, 1), wide);
        ASSERT_TRUE(cmpbep_block_set_terminator(&shader, entry, CMPBE_TERM_KIND_JUMP, narrow, yes, no));
        ASSERT_TRUE(cmpbep_block_set_terminator(&shader, yes, CMPBE_TERM_KIND_JUMP, nullptr, no, nullptr));
        cmpbep_node *u = cmpbep_node_new(no, CMPBE_OP_UNDEF, i32);
        cmpbep_node *s = cmpbep_simp_make_for_tests(no, CMPBE_OP_SWIZZLE, i32, u);
        s->attrs.swizzle = cmpbep_swizzle_identity(1);
        cmpbep_node *dead = cmpbep_simp_make_for_tests(no, CMPBE_OP_FNEG, f32, ir_test_param(no, f32));
        ASSERT_TRUE(dead);
        ASSERT_TRUE(cmpbep_node_new_return(&shader, no, 1, &s));
        shader.late_expansion = late;
        shader.ir_stage_flags = CMPBEP_IR_AFTER_LATE_EXPAND;
        ASSERT_EQ(run_pass(f), 1);
        EXPECT_EQ(ir_verify(f), "");
        EXPECT_EQ(cmpbep_block_terminator_value(entry), x);
        EXPECT_EQ(cmpbep_node_get_operand(cmpbep_block_terminator_value(no), 0)->op, CMPBE_OP_UNDEF);
        EXPECT_EQ(cmpbep_ir_flags_test(&shader, CMPBEP_IR_AFTER_LATE_EXPAND), (int)late);
        for (cmpbep_node *n = no->head; n; n = n->next)
            EXPECT_NE(n->op, CMPBE_OP_FNEG) << "dead nodes are swept per block";
    }
}

/* IR text may hold ops the folder cannot evaluate on constants: the
 * compile fails with the op named in the log; other operands leave them. */
TEST_F(simplify_test, unevaluable_op_on_constants_fails_with_a_message)
{
    cmpbep_log log{};
    ASSERT_EQ(cmpbep_log_init(&log, &pool, nullptr, nullptr, 0), 1);
    shader.log = &log;
    cmpbep_block *b = block();
    cmpbep_node *k = cmpbep_node_new_const_float(&shader, b, 1, CMPBEP_SIZE_CODE_32, 2.0);
    cmpbep_node *p = ir_test_param(b, f32);
    cmpbep_node *on_param = cmpbep_simp_make_for_tests(b, CMPBE_OP_SQRT, f32, p);
    EXPECT_EQ(cmpbep_simplify_node(&shader, on_param), on_param);
    EXPECT_EQ(log.used, 0u);
    cmpbep_node *on_constant = cmpbep_simp_make_for_tests(b, CMPBE_OP_SQRT, f32, k);
    EXPECT_EQ(cmpbep_simplify_node(&shader, on_constant), nullptr);
    EXPECT_NE(std::string(log.text).find("'SQRT' cannot be evaluated"), std::string::npos) << log.text;
}

/* The lane-move rules of 8- and 16-bit swizzles. */
TEST(swizzle_helpers, hardware_lane_moves)
{
    auto sel = [](std::initializer_list<int> lanes) {
        cmpbe_swizzle s = cmpbep_swizzle_init();
        int i = 0;
        for (int l : lanes)
            s.lanes[i++] = l < 0 ? CMPBEP_SWIZZLE_UNUSED : (uint8_t)l;
        return s;
    };
    struct move_case {
        cmpbe_swizzle s;
        uint32_t size, lanes, source;
        int supported;
    };
    const move_case cases[] = {
        /* 16-bit: a result half must come from one source half. */
        {sel({4, 5, 6, 7, 0, 1, 2, 3}), 1, 8, 8, 1},
        {sel({0, 4, 1, 2}), 1, 4, 8, 0},
        {sel({1, 0}), 1, 2, 2, 1},
        {sel({2, 0}), 1, 2, 2, 0}, /* lane 2 of a two-lane source */
        /* 8-bit: bytes move in pairs, even bytes to even lanes. */
        {sel({2, 3, 0, 1}), 0, 4, 4, 1},
        {sel({1, 0}), 0, 2, 2, 0},
        {sel({0, 1, 2, 3}), 2, 4, 4, 1},
        {sel({3, 1, 0, 2}), 2, 4, 4, 1},
    };
    for (const move_case &c : cases)
        EXPECT_EQ(cmpbep_swizzle_pattern_supported(cmpbep_swizzle_low(c.s), cmpbep_swizzle_high(c.s),
                                                   cmpbep_type_make(CMPBEP_TYPE_KIND_INT, c.size, c.lanes), c.source),
                  c.supported)
            << (int)c.s.lanes[0] << "," << (int)c.s.lanes[1] << " size " << c.size;
    /* Empty lanes take what the lane moves take anyway. */
    cmpbe_swizzle f = sel({-1, 3, -1, -1});
    cmpbep_swizzle_fill_empty(f.lanes, CMPBEP_SIZE_CODE_32, 4);
    EXPECT_EQ(f.lanes[0], 3);
    EXPECT_EQ(f.lanes[3], 3);
    cmpbe_swizzle e = sel({-1, -1, -1, -1});
    cmpbep_swizzle_fill_empty(e.lanes, CMPBEP_SIZE_CODE_8, 4);
    EXPECT_EQ(e.lanes[0] + 10 * e.lanes[1] + 100 * e.lanes[2] + 1000 * e.lanes[3], 1010);
    EXPECT_EQ(cmpbep_log2_u64(0), 0u);
    EXPECT_EQ(cmpbep_log2_u64(1), 0u);
    EXPECT_EQ(cmpbep_log2_u64(0x8000000000000000ull), 63u);
}

/* A three-lane reduction reads a fourth lane repeating lane 0; a block's
 * cost counts shared operands once and other blocks' nodes not at all. */
TEST_F(simplify_test, bool_reduction_and_block_cost)
{
    shader.ir_stage_flags = CMPBEP_IR_AFTER_EXPAND;
    cmpbep_block *b = block(), *other = block();
    for (uint32_t any : {0u, 1u}) {
        const uint32_t truth[3] = {1, 0, 1};
        cmpbep_node *v = cmpbep_node_new_const_bool(&shader, b, truth, 3, CMPBEP_SIZE_CODE_32);
        cmpbep_node *r = cmpbep_bool_reduce(&shader, b, v, (int)any);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->op, CMPBE_OP_CONSTANT);
        EXPECT_EQ(cmpbep_node_const_lane_bits(r, 0) != 0, any == 1);
    }
    shader.ir_stage_flags = 0;
    cmpbep_node *far = ir_test_param(other, i32);
    cmpbep_node *p = ir_test_param(b, i32);
    cmpbep_node *shared = cmpbep_simp_make_for_tests(b, CMPBE_OP_FNEG, i32, p);
    cmpbep_node *add = op(b, CMPBE_OP_ADD, {shared, shared});
    cmpbep_node *top = op(b, CMPBE_OP_MUL, {add, far});
    const uint32_t mark = cmpbep_graph_new_mark(fn->nodes);
    /* MUL 2 + ADD 2 + FNEG 3 + GETPARAM 1, the shared FNEG once, far 0. */
    EXPECT_EQ(cmpbep_node_block_cost(top, b, mark), 8u);
    cmpbep_graph_release_mark(fn->nodes, mark);
}

/* Lane merging only moves lanes whose values it knows: a boolean combine
 * does not take an integer constant's bits into a MUX, a constant still to
 * be converted is converted before it joins one, and combines, MUXes and
 * casts whose operands do not fit their op stay as they are. */
TEST_F(simplify_test, lane_merging_leaves_what_does_not_fit)
{
    cmpbep_block *b = block();
    const cmpbe_type b2 = ty(CMPBEP_TYPE_KIND_BOOL, 2, 2), i2 = ty(CMPBEP_TYPE_KIND_INT, 2, 2),
                     f2 = ty(CMPBEP_TYPE_KIND_FLOAT, 2, 2);
    auto typed = [&](cmpbe_op o, cmpbe_type t, std::vector<cmpbep_node *> ops) {
        cmpbep_node *n = op(b, o, ops);
        n->type = t;
        return n;
    };
    auto combine = [&](cmpbe_type t, std::vector<int8_t> map, std::vector<cmpbep_node *> ops) {
        cmpbep_node *v = typed(CMPBE_OP_VECTOR_COMBINE, t, ops);
        for (uint32_t i = 0; i < 16; ++i)
            v->attrs.combine[i] = i < map.size() ? map[i] : (int8_t)-1;
        return v;
    };
    cmpbep_node *sel = ir_test_param(b, b2);
    cmpbep_node *bmux = typed(CMPBE_OP_MUX, b2,
                              {make_constant(&shader, b, b2, {0xffffffff, 0}), make_constant(&shader, b, b2, {0, 0}), sel});
    /* A boolean constant joins the MUX; an integer one does not. */
    cmpbep_node *with_bool = combine(b2, {0, 1}, {bmux, make_constant(&shader, b, b2, {0, 0xffffffff})});
    cmpbep_node *r = cmpbep_simplify_node(&shader, with_bool);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->op, CMPBE_OP_MUX);
    cmpbep_node *with_int = combine(b2, {0, 1}, {bmux, make_constant(&shader, b, i2, {7, 9})});
    EXPECT_EQ(cmpbep_simplify_node(&shader, with_int), with_int);
    cmpbep_node *itob = typed(CMPBE_OP_ITOB, b2, {make_constant(&shader, b, i2, {7, 0})});
    cmpbep_node *with_itob = combine(b2, {0, 1}, {bmux, itob});
    EXPECT_EQ(cmpbep_simplify_node(&shader, with_itob), with_itob);
    /* A float combine of a MUX and SITOFP(3, 4): the MUX keeps its lanes
     * and the conversion is folded first, never read as raw float bits. */
    cmpbep_node *fmux = typed(CMPBE_OP_MUX, f2,
                              {make_constant(&shader, b, f2, {0x3f800000, 0x40000000}),
                               make_constant(&shader, b, f2, {0, 0}), sel});
    cmpbep_node *sitofp = typed(CMPBE_OP_SITOFP, f2, {make_constant(&shader, b, i2, {3, 4})});
    sitofp->attrs.words[0] = 3;
    cmpbep_node *v = cmpbep_simplify_node(&shader, combine(f2, {0, 1}, {fmux, sitofp}));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->op, CMPBE_OP_VECTOR_COMBINE);
    cmpbep_node *k = cmpbep_node_get_operand(v, 1);
    ASSERT_EQ(k->op, CMPBE_OP_CONSTANT);
    EXPECT_EQ(cmpbep_node_const_lane_bits(k, 1), 0x40800000u); /* 4.0f */
    /* The second pass merges the now plain constant into the MUX. */
    cmpbep_node *m = cmpbep_simplify_node(&shader, v);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->op, CMPBE_OP_MUX);
    EXPECT_EQ(cmpbep_node_const_lane_bits(cmpbep_node_get_operand(m, 0), 1), 0x40800000u);
    /* A lane naming a missing operand, a MUX without its selector, a cast
     * without its operand. */
    cmpbep_node *p = ir_test_param(b, i2), *q = ir_test_param(b, i2);
    cmpbep_node *missing = combine(i2, {0, 2}, {p, q});
    EXPECT_EQ(cmpbep_simplify_node(&shader, missing), missing);
    cmpbep_node *short_mux =
        typed(CMPBE_OP_MUX, i2, {make_constant(&shader, b, i2, {1, 2}), make_constant(&shader, b, i2, {3, 4})});
    cmpbep_node *with_short = combine(i2, {0, 1}, {short_mux, make_constant(&shader, b, i2, {5, 6})});
    EXPECT_EQ(cmpbep_simplify_node(&shader, with_short), with_short);
    cmpbep_node *cast = typed(CMPBE_OP_BITCAST, ty(CMPBEP_TYPE_KIND_INT, 1, 4), {});
    cmpbep_node *s = typed(CMPBE_OP_SWIZZLE, ty(CMPBEP_TYPE_KIND_INT, 1, 2), {cast});
    s->attrs.swizzle = cmpbep_swizzle_identity(2);
    EXPECT_EQ(cmpbep_simplify_node(&shader, s), s);
    ASSERT_TRUE(ir_test_return(&shader, b, 1, &m));
    EXPECT_IR_SOUND();
}
