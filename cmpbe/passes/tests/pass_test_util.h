/* Shared checks of the pass tests. */
#ifndef ZUNO_CMPBE_PASS_TEST_UTIL_H
#define ZUNO_CMPBE_PASS_TEST_UTIL_H

#include <functional>
#include <string>

#include "../../tests/irtext_test_util.h"
#include "../../tests/ir_test_util.h"
#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

/* Runs the pass over fresh loads of the IR text with the k-th allocation
 * failing, k = 0, 1, ..., until a run succeeds: every earlier run must fail
 * the pass and leak nothing, and at least one must. `before` prepares each
 * fresh load (allocations it makes do not count), `after` sees the shader
 * of the run that succeeded. */
inline void expect_allocation_failures_fail_the_pass(const std::string &text, const cmpbe_pass_desc *pass,
                                                     const std::function<void(cmpbep_shader *)> &after = nullptr,
                                                     const std::function<void(cmpbep_shader *)> &before = nullptr)
{
    int failures = 0;
    for (int k = 0;; ++k) {
        ASSERT_LT(k, 1000) << "the pass never succeeded";
        cmpbep_shader *shader = kir_load(text);
        ASSERT_TRUE(shader);
        if (before)
            before(shader);
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        g_test_alloc.fail_after = k;
        const int result = cmpbep_pass_run(&ctx, pass);
        g_test_alloc.fail_after = -1;
        if (result && after)
            after(shader);
        cmpbep_shader_destroy(shader);
        EXPECT_TRUE(g_test_alloc.live.empty()) << k << ": " << g_test_alloc.live.size() << " blocks leaked";
        if (result)
            break;
        ++failures;
    }
    EXPECT_GT(failures, 0);
}

/* How often `what` occurs in `text`. */
inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

/* Stores, their addresses, discards (and a boolean NOT, which only a
 * hoisted discard reads) and texture fetches are stepped over: the results
 * the tests compare do not read them (a fetch reads as zero). */
inline int pass_test_accept_effects(cmpbep_node *node, void *)
{
    return node->op == CMPBE_OP_STORE || node->op == CMPBE_OP_ADDR_OF || node->op == CMPBE_OP_DISCARD ||
           node->op == CMPBE_OP_KILL || node->op == CMPBE_OP_TEX_TEX ||
           (node->op == CMPBE_OP_NOT && cmpbep_type_kind(node->type) == CMPBEP_TYPE_KIND_BOOL);
}

/* Lane 0 of what `main` returns on the evaluator, or ~0 when it did not
 * finish. */
inline uint64_t pass_test_eval_main(cmpbep_shader *shader, uint32_t budget = 1u << 20)
{
    cmpbep_node *results[4] = {};
    uint32_t not_finished = 1;
    cmpbep_eval_function(shader, shader->arena, cmpbep_function_find(shader, "main"), 4, results, budget,
                         &not_finished, pass_test_accept_effects, nullptr, nullptr, nullptr);
    return not_finished || !results[0] ? ~0ull : cmpbep_node_const_lane_bits(results[0], 0);
}

/* A pass run twice over the IR text through the runner (which sweeps what
 * the pass left unused): the prints before, after the first run (every
 * function verified) and after the second, which must change nothing. */
struct pass_run_twice {
    cmpbep_shader *shader = nullptr;
    std::string before, after, again;
};
inline pass_run_twice run_pass_twice(const std::string &text, const cmpbe_pass_desc *pass)
{
    pass_run_twice r;
    std::string messages;
    r.shader = kir_load(text, &messages);
    EXPECT_TRUE(r.shader) << messages;
    if (!r.shader)
        return r;
    r.before = kir_print(r.shader);
    cmpbep_pass_context ctx{};
    ctx.shader = r.shader;
    ctx.module = r.shader->module;
    ctx.pass_counter = 1;
    EXPECT_EQ(cmpbep_pass_run(&ctx, pass), 1);
    for (cmpbep_function_cell *c = ctx.module->functions; c; c = c->next)
        EXPECT_EQ(ir_verify(c->function), "");
    r.after = kir_print(r.shader);
    EXPECT_EQ(cmpbep_pass_run(&ctx, pass), 1);
    r.again = kir_print(r.shader);
    return r;
}

#endif
