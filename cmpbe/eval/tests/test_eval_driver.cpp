/* The IR evaluator: the driver's walk on IR text functions (PHIs, jumps,
 * budget, callbacks, not-evaluated ops) and the integer handlers against
 * the constant folder, lane for lane. */
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/fold/tests/fold_test_util.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"

namespace {

void *heap_alloc(uint32_t size) { return malloc(size); }

/* A shader loaded from IR text, released at the end of the scope. */
struct loaded {
    cmpbep_shader *shader;
    explicit loaded(const std::string &text)
        : shader(cmpbep_irtext_load_buffer(text.data(), (uint32_t)text.size(), heap_alloc, free, nullptr))
    {
    }
    ~loaded()
    {
        if (shader)
            cmpbep_shader_destroy(shader);
    }
    cmpbep_function *main() const { return shader->module->functions->function; }
};

const char *const header = "!target { kind = fragment_shader, hw_rev = 0x72000 }\n!context { backend = gles }\n";

/* Counts down from 5 by 1, summing 10 each round: returns (0, 50) after
 * five rounds; the PHIs of the head read each other's previous values. */
const char *const count_loop = R"(
define {i32, i32} @main() {
entry:
  %1 = constant i32 5
  %2 = constant i32 0
  %3 = constant i32 1
  %4 = constant i32 10
  br label %head
head:
  %5 = phi i32 [%1, %entry], [%7, %head]
  %6 = phi i32 [%2, %entry], [%8, %head]
  %7 = sub i32 %5, %3
  %8 = add i32 %6, %4
  %9 = icmp _ne b32 %7, %2
  br %9, label %head, label %out
out:
  ret %7, %8
}
)";

/* Two PHIs that swap their values each round, three rounds. */
const char *const swap_loop = R"(
define {i32, i32} @main() {
entry:
  %1 = constant i32 3
  %2 = constant i32 7
  %3 = constant i32 1
  %4 = constant i32 0
  br label %head
head:
  %5 = phi i32 [%1, %entry], [%6, %head]
  %6 = phi i32 [%2, %entry], [%5, %head]
  %7 = phi i32 [%1, %entry], [%8, %head]
  %8 = sub i32 %7, %3
  %9 = icmp _ne b32 %8, %4
  br %9, label %head, label %out
out:
  ret %5, %6
}
)";

/* UNDEF reads as zero; FDIV has no handler. */
const char *const undef_fdiv = R"(
define {i32, f32} @main() {
entry:
  %1 = undef i32
  %2 = constant f32 1.0
  %3 = fdiv f32 %2, %2
  ret %1, %3
}
)";

const char *const undef_only = R"(
define i32 @main() {
entry:
  %1 = undef i32
  %2 = constant i32 4
  %3 = add i32 %1, %2
  ret %3
}
)";

struct driver_case {
    const char *name;
    const char *text;
    uint32_t budget;
    uint32_t max_results;
    int accept; /* node callback: -1 none, 0 refuses, 1 accepts (writes 0x3f800000) */
    uint32_t not_finished;
    std::vector<uint32_t> want; /* 32-bit lane 0 of each result */
};

int accept_cb(cmpbep_node *node, void *count)
{
    const uint32_t one = 0x3f800000u;
    memcpy(cmpbep_eval_value(node), &one, 4);
    ++*static_cast<int *>(count);
    return 1;
}
int refuse_cb(cmpbep_node *, void *count)
{
    ++*static_cast<int *>(count);
    return 0;
}

TEST(eval_driver, table)
{
    const std::vector<driver_case> cases = {
        {"count", count_loop, 1000, 2, -1, 0, {0, 50}},
        {"count, one result", count_loop, 1000, 1, -1, 0, {0}},
        {"budget 0", count_loop, 0, 2, -1, 1, {}},
        {"swap", swap_loop, 1000, 2, -1, 0, {3, 7}},
        {"undef", undef_only, 100, 1, -1, 0, {4}},
        {"fdiv not evaluated", undef_fdiv, 100, 2, -1, 1, {}},
        {"fdiv refused by the callback", undef_fdiv, 100, 2, 0, 1, {}},
        {"fdiv given by the callback", undef_fdiv, 100, 2, 1, 0, {0, 0x3f800000u}},
    };
    for (const driver_case &c : cases) {
        loaded l(std::string(header) + c.text);
        ASSERT_TRUE(l.shader) << c.name;
        cmpbep_node *results[16] = {};
        uint32_t not_finished = 7;
        int calls = 0;
        cmpbep_eval_callback cb = c.accept < 0 ? nullptr : c.accept ? accept_cb : refuse_cb;
        EXPECT_EQ(cmpbep_eval_function(l.shader, l.shader->arena, l.main(), c.max_results, results, c.budget,
                                       &not_finished, cb, &calls, nullptr, nullptr),
                  1)
            << c.name;
        EXPECT_EQ(not_finished, c.not_finished) << c.name;
        if (c.accept >= 0) {
            EXPECT_EQ(calls, 1) << c.name;
        }
        if (not_finished)
            continue;
        for (uint32_t i = 0; i < c.want.size(); ++i) {
            ASSERT_TRUE(results[i]) << c.name << " result " << i;
            EXPECT_EQ(results[i]->op, CMPBE_OP_CONSTANT);
            EXPECT_EQ(cmpbep_node_const_lane_bits(results[i], 0), c.want[i]) << c.name << " result " << i;
        }
        EXPECT_EQ(results[c.want.size()], nullptr) << c.name;
        EXPECT_EQ(l.shader->module->functions->function->nodes->slots_in_use, 0) << c.name;
    }
}

/* The after-node callback sees every evaluated node and can stop the run. */
int after_cb(cmpbep_node *, void *left) { return --*static_cast<int *>(left) > 0; }

TEST(eval_driver, after_callback_stops)
{
    loaded l(std::string(header) + count_loop);
    ASSERT_TRUE(l.shader);
    cmpbep_node *results[2] = {};
    uint32_t not_finished = 0;
    int left = 10;
    EXPECT_EQ(cmpbep_eval_function(l.shader, l.shader->arena, l.main(), 2, results, 1000, &not_finished, nullptr,
                                   nullptr, after_cb, &left),
              1);
    EXPECT_EQ(not_finished, 1u);
    EXPECT_EQ(left, 0);
}

int count_cb(cmpbep_node *, void *count)
{
    ++*static_cast<uint32_t *>(count);
    return 1;
}

/* A budget of N evaluates at most N nodes; the RET is tested against the
 * budget like any node but takes none of it. */
TEST(eval_driver, budget_edges)
{
    loaded l(std::string(header) + count_loop);
    ASSERT_TRUE(l.shader);
    cmpbep_node *results[2] = {};
    uint32_t not_finished = 0, evaluated = 0;
    ASSERT_EQ(cmpbep_eval_function(l.shader, l.shader->arena, l.main(), 2, results, 1000, &not_finished, nullptr,
                                   nullptr, count_cb, &evaluated),
              1);
    ASSERT_EQ(not_finished, 0u);
    EXPECT_EQ(evaluated, 4u + 5u * 5u); /* four constants, five nodes a round for five rounds */
    for (uint32_t budget : {evaluated - 1, evaluated}) {
        uint32_t seen = 0;
        EXPECT_EQ(cmpbep_eval_function(l.shader, l.shader->arena, l.main(), 2, results, budget, &not_finished, nullptr,
                                       nullptr, count_cb, &seen),
                  1);
        EXPECT_EQ(not_finished, 1u) << budget;
        EXPECT_EQ(seen, budget);
    }
    EXPECT_EQ(cmpbep_eval_function(l.shader, l.shader->arena, l.main(), 2, results, evaluated + 1, &not_finished,
                                   nullptr, nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(not_finished, 0u);
    EXPECT_EQ(cmpbep_node_const_lane_bits(results[1], 0), 50u);
}

/* Nested evaluations from a callback take further traversal slots; with
 * none free, the run ends not finished and is no failure. */
struct nest {
    cmpbep_shader *shader;
    int depth;
    uint32_t inner_not_finished[4];
};
int nest_cb(cmpbep_node *node, void *argument)
{
    nest *n = static_cast<nest *>(argument);
    const int level = n->depth++;
    cmpbep_node *results[2] = {};
    const int ok = cmpbep_eval_function(n->shader, n->shader->arena, cmpbep_node_function(node), 2, results, 100,
                                        &n->inner_not_finished[level], nest_cb, argument, nullptr, nullptr);
    int calls = 0;
    return ok && !n->inner_not_finished[level] ? accept_cb(node, &calls) : 0;
}

TEST(eval_driver, nested_runs_exhaust_the_slots)
{
    loaded l(std::string(header) + undef_fdiv);
    ASSERT_TRUE(l.shader);
    nest n = {l.shader, 0, {9, 9, 9, 9}};
    cmpbep_node *results[2] = {};
    uint32_t not_finished = 0;
    EXPECT_EQ(cmpbep_eval_function(l.shader, l.shader->arena, l.main(), 2, results, 100, &not_finished, nest_cb, &n,
                                   nullptr, nullptr),
              1);
    /* Three slots: the third level finds none free and ends at once. */
    EXPECT_EQ(n.inner_not_finished[2], 1u);
    EXPECT_EQ(not_finished, 1u);
    EXPECT_EQ(l.main()->nodes->slots_in_use, 0);
}

/* An allocation failure at each allocation of the run in turn: the run
 * reports it (0), gives its traversal slot back, and once every
 * allocation succeeds it finishes with the right values. */
TEST(eval_driver, every_allocation_failure)
{
    loaded l(std::string(header) + count_loop);
    ASSERT_TRUE(l.shader);
    bool finished = false;
    int failures = 0;
    for (int n = 0; n < 200 && !finished; ++n) {
        g_test_alloc = test_alloc_state();
        cmpbep_allocator allocator;
        cmpbep_allocator_init(&allocator, test_alloc, test_free);
        cmpbep_pool pool;
        /* Small blocks: every value buffer comes from the allocator. */
        ASSERT_EQ(cmpbep_pool_init(&pool, 16, &allocator), 1);
        g_test_alloc.fail_after = n;
        cmpbep_node *results[2] = {};
        uint32_t not_finished = 0;
        const int ok = cmpbep_eval_function(l.shader, &pool, l.main(), 2, results, 100, &not_finished, nullptr,
                                            nullptr, nullptr, nullptr);
        EXPECT_EQ(l.main()->nodes->slots_in_use, 0) << "failure after " << n;
        if (ok) {
            ASSERT_EQ(not_finished, 0u) << "failure after " << n;
            EXPECT_EQ(cmpbep_node_const_lane_bits(results[0], 0), 0u);
            EXPECT_EQ(cmpbep_node_const_lane_bits(results[1], 0), 50u);
            finished = true;
        } else {
            EXPECT_EQ(not_finished, 1u);
            EXPECT_TRUE(allocator.out_of_memory);
            ++failures;
        }
        g_test_alloc.fail_after = -1;
        cmpbep_pool_free_all(&pool);
        EXPECT_TRUE(g_test_alloc.live.empty());
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(failures, 5); /* the scratch record and the value buffers */
}

/* Every op with a handler evaluates, on random lanes at every width it
 * folds, to the lanes the folder puts in its CONSTANT. */
class eval_fold_test : public fold_test {};

TEST_F(eval_fold_test, integer_handlers_match_the_folder)
{
    uint32_t seed = 12345;
    if (const char *env = getenv("ZUNO_TEST_SEED"))
        seed = (uint32_t)strtoul(env, nullptr, 0);
    std::mt19937_64 rng(seed);
    int checked = 0;
    for (uint32_t op = 0; op <= CMPBEP_EVAL_LAST_OP; ++op) {
        /* (The table functions, which the folder's dispatch keeps, are
         * held against their lane rules in the handler tests.) */
        if (!cmpbep_eval_op_has_handler((cmpbe_op)op) || op == CMPBE_OP_EXP2 || op == CMPBE_OP_LOG2 ||
            op == CMPBE_OP_SQRT_FAST || op == CMPBE_OP_POW)
            continue;
        const uint32_t count = cmpbep_op_min_operands((cmpbe_op)op);
        for (uint32_t code = 0; code < 4; ++code) {
            for (int round = 0; round < 20; ++round) {
                /* Each case is the whole of a fresh entry block. */
                b = cmpbep_block_new(&shader, fn);
                ASSERT_TRUE(b);
                fn->cfg->entry = b;
                const uint32_t lanes = 1 + (uint32_t)(rng() % (16u >> code < 4 ? 16u >> code : 4));
                const bool compare = cmpbep_op_has_class((cmpbe_op)op, CMPBEP_OPC_COMPARE);
                const cmpbe_type type = compare ? tb(code, lanes) : ti(code, lanes);
                std::vector<cmpbep_node *> ops;
                for (uint32_t k = 0; k < count; ++k) {
                    std::vector<uint64_t> v;
                    for (uint32_t i = 0; i < lanes; ++i)
                        v.push_back(rng() % 4 == 0 ? rng() % 3 : rng());
                    ops.push_back(this->k(ti(code, lanes), v));
                }
                cmpbep_node *node = mk((cmpbe_op)op, type, ops, (uint32_t)(rng() % 10));
                cmpbep_node *folded = cmpbep_constant_fold_node(&shader, node);
                const bool folds = folded && folded != node;
                /* The function computing the node: its constants, the node, RET. */
                cmpbep_node *ret = cmpbep_node_new(b, CMPBE_OP_RET, 0);
                ASSERT_TRUE(ret);
                ASSERT_EQ(cmpbep_node_set_operand(ret, 0, node), 1);
                fn->result_count = 1;
                cmpbep_node *results[1] = {};
                uint32_t not_finished = 0;
                ASSERT_EQ(cmpbep_eval_function(&shader, shader.arena, fn, 1, results, 100, &not_finished, nullptr,
                                               nullptr, nullptr, nullptr),
                          1);
                EXPECT_EQ(!not_finished, folds) << cmpbep_op_token((cmpbe_op)op) << " code " << code << " seed " << seed;
                if (folds && !not_finished) {
                    /* (A rule may give fewer lanes than the node has: DOT.) */
                    const uint32_t size = cmpbep_type_size_bytes(type);
                    const uint32_t bytes =
                        folded->attrs.constant.bytes < size ? (uint32_t)folded->attrs.constant.bytes : size;
                    ASSERT_TRUE(results[0]);
                    EXPECT_EQ(memcmp(results[0]->attrs.constant.lanes, folded->attrs.constant.lanes, bytes), 0)
                        << cmpbep_op_token((cmpbe_op)op) << " code " << code << " seed " << seed;
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 1000);
}

} // namespace
