/* Branch folding on small IR text functions: jumps on conditions that fold
 * to constants become plain jumps, the blocks left unreached go with the
 * PHI inputs they carried, PHIs left with one value become it, a taken back
 * edge keeps the loop's exit, so does a jump into a loop without a way out,
 * and a second run changes nothing. */
#include <string>

#include "../../tests/irtext_test_util.h"
#include "../../tests/ir_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

// Hands the folding pass to the shared run-twice helper. The tests check the shader and its print
// in `after`, and compare that print with `again` to see that a second run changes nothing. The
// caller owns the returned shader and has to destroy it.
pass_run_twice fold(const std::string &text) { return run_pass_twice(text, &cmpbep_pass_constant_fold_blocks); }

// Counts by walking the block iterator to its end, and looks only at the first function of the
// module, which is enough because each text here defines a single function.
uint32_t block_count(cmpbep_shader *shader)
{
    uint32_t n = 0;
    cmpbep_block_iter it;
    cmpbep_block_iter_begin(shader->module->functions->function, &it);
    while (cmpbep_block_iter_next(&it))
        ++n;
    return n;
}

/* The op of the value the function's exit block returns. */
std::string returned_op(cmpbep_shader *shader)
{
    // The value is found through the function's exit block, so this relies on the pass keeping
    // that block and its `ret`. A missing terminator or operand gives "(none)", which shows up as
    // a failed comparison rather than a null dereference.
    const cmpbep_node *ret = cmpbep_block_terminator_value(shader->module->functions->function->cfg->exit);
    const cmpbep_node *value = ret ? cmpbep_node_get_operand(ret, 0) : nullptr;
    return value ? cmpbep_op_token(value->op) : "(none)";
}

// Goes in front of each function body, and ends in a newline so that `define` starts a line of its
// own.
const char header[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n";

} // namespace

TEST(constant_fold_blocks, shapes)
{
    struct shape_case {
        const char *name;
        const char *body;
        uint32_t blocks_after;
        // A plain jump prints as "br label %x", which does not contain "br %", so only jumps on a
        // condition are counted.
        size_t conditional_jumps_after; /* "br %" prints */
        // Spelled as the op token, in upper case, unlike the lower-case op names in the printed
        // text that gone_after is matched against.
        const char *returns;            /* the op of the value the function returns */
        const char *gone_after;         /* text the print no longer holds ("" for none) */
    };
    // In the first case entry jumps straight to t, so e goes together with the input [%3, %e]. The
    // PHI is left with %1, which gives two blocks and a returned GETPARAM. In the fourth, the PHI
    // in mid must first become the constant 5 before 5 == 5 can fold to true and drop the block
    // no, leaving entry, mid, yes and out. In the loop cases out holds the only `ret`, and making
    // the constant jump plain would leave it unreached, so one conditional jump is expected to
    // stay.
    const shape_case cases[] = {
        {"a diamond on true loses its false side and the PHI",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = constant b32 true\n"
         "  br %2, label %t, label %e\n"
         "e:\n  %3 = mul i32 %1, %1\n  br label %t\n"
         "t:\n  %4 = phi i32 [%1, %entry], [%3, %e]\n  ret %4\n}\n",
         2, 0, "GETPARAM", "mul"},
        {"a diamond on false keeps the side it takes",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = constant b32 false\n"
         "  br %2, label %t, label %e\n"
         "e:\n  %3 = mul i32 %1, %1\n  br label %t\n"
         "t:\n  %4 = phi i32 [%1, %entry], [%3, %e]\n  ret %4\n}\n",
         3, 0, "MUL", "phi"},
        {"a condition computed from constants folds first",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = constant i32 3\n"
         "  %3 = constant i32 4\n  %4 = icmp _eq b32 %2, %3\n  br %4, label %t, label %e\n"
         "t:\n  %5 = mul i32 %1, %1\n  br label %out\n"
         "e:\n  %6 = add i32 %1, %1\n  br label %out\n"
         "out:\n  %7 = phi i32 [%5, %t], [%6, %e]\n  ret %7\n}\n",
         3, 0, "ADD", "mul"},
        {"a PHI with one input folds into the condition that reads it",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = constant i32 5\n"
         "  br label %mid\n"
         "mid:\n  %3 = phi i32 [%2, %entry]\n  %4 = icmp _eq b32 %3, %2\n  br %4, label %yes, label %no\n"
         "yes:\n  br label %out\n"
         "no:\n  %5 = mul i32 %1, %1\n  br label %out\n"
         "out:\n  %6 = phi i32 [%1, %yes], [%5, %no]\n  ret %6\n}\n",
         4, 0, "GETPARAM", "mul"},
        {"a taken back edge keeps the loop and its exit",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  br label %loop\n"
         "loop:\n  %2 = constant b32 true\n  br %2, label %loop, label %out\n"
         "out:\n  ret %1\n}\n",
         3, 1, "GETPARAM", ""},
        {"a condition that stays unknown keeps both sides",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = icmp _eq b32 %1, %1\n"
         "  br %2, label %t, label %e\n"
         "e:\n  %3 = mul i32 %1, %1\n  br label %t\n"
         "t:\n  %4 = phi i32 [%1, %entry], [%3, %e]\n  ret %4\n}\n",
         3, 1, "PHI", ""},
        {"a constant jump into a loop without a way out keeps its edge to the exit",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = constant b32 true\n"
         "  br %2, label %spin, label %out\n"
         "spin:\n  br label %spin\n"
         "out:\n  %3 = mul i32 %1, %1\n  ret %3\n}\n",
         3, 1, "MUL", ""},
        {"while (true) without a break keeps the loop's exit edge",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = constant b32 true\n"
         "  br label %head\n"
         "head:\n  br %2, label %body, label %out\n"
         "body:\n  br label %head\n"
         "out:\n  ret %1\n}\n",
         4, 1, "GETPARAM", ""},
        {"a single block is left alone",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = mul i32 %1, %1\n  ret %2\n}\n",
         1, 0, "MUL", ""},
    };
    for (const shape_case &c : cases) {
        pass_run_twice r = fold(std::string(header) + c.body);
        // Stops the whole test, since the checks below dereference the shader.
        ASSERT_TRUE(r.shader) << c.name;
        EXPECT_EQ(block_count(r.shader), c.blocks_after) << c.name << "\n" << r.after;
        EXPECT_EQ(count_of(r.after, "br %"), c.conditional_jumps_after) << c.name << "\n" << r.after;
        EXPECT_EQ(returned_op(r.shader), c.returns) << c.name << "\n" << r.after;
        // A search for an empty string succeeds at position 0, so the check would fail for cases
        // that name no text.
        if (*c.gone_after) {
            EXPECT_EQ(r.after.find(c.gone_after), std::string::npos) << c.name << "\n" << r.after;
        }
        EXPECT_EQ(r.again, r.after) << c.name;
        std::string messages;
        // The print has to load again as valid IR text, which catches a jump or PHI still naming a
        // removed block. The reloaded shader is separate from r.shader, so both are destroyed.
        cmpbep_shader *reloaded = kir_load(r.after, &messages);
        EXPECT_TRUE(reloaded) << c.name << ": " << messages << "\n" << r.after;
        cmpbep_shader_destroy(reloaded);
        cmpbep_shader_destroy(r.shader);
    }
}

/* A shader's worth of tests on constants (what a generated test of a
 * built-in on constant arguments becomes): every one folds, and the chain
 * of values through the joins' PHIs reaches the end as the first value. */
TEST(constant_fold_blocks, a_long_chain_of_constant_tests_folds_away)
{
    // Each test adds the three blocks b, s and j, so the input has 3 x 2000 blocks plus entry and
    // j0.
    const int tests = 2000;
    std::string body = "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  br label %j0\n"
                       "j0:\n  br label %b0\n";
    // %1 is the parameter, so new values start at %2. Each round takes three numbers: round 0 uses
    // %2, %3 and %4, round 1 uses %5, %6 and %7.
    int id = 2;
    std::string value = "%1";
    for (int i = 0; i < tests; ++i) {
        const std::string n = std::to_string(i), cond = "%" + std::to_string(id++),
                          other = "%" + std::to_string(id++), phi = "%" + std::to_string(id++);
        // The condition is false, so the second target is taken: b0 goes directly to j1 and s0 is
        // never reached.
        body += "b" + n + ":\n  " + cond + " = constant b32 false\n  br " + cond + ", label %s" + n + ", label %j" +
                std::to_string(i + 1) + "\n";
        body += "s" + n + ":\n  " + other + " = mul i32 " + value + ", " + value + "\n  br label %j" +
                std::to_string(i + 1) + "\n";
        // Once the input from s is gone, only the incoming value is left. %4 becomes %1, then %7,
        // which reads %4, becomes %1 as well, and so on down the chain.
        body += "j" + std::to_string(i + 1) + ":\n  " + phi + " = phi i32 [" + other + ", %s" + n + "], [" + value +
                ", %b" + n + "]\n";
        // The last join returns its PHI instead of jumping on, so the result depends on each PHI
        // before it having been resolved.
        body += i + 1 < tests ? "  br label %b" + std::to_string(i + 1) + "\n" : "  ret " + phi + "\n";
        value = phi;
    }
    body += "}\n";
    pass_run_twice r = fold(std::string(header) + body);
    ASSERT_TRUE(r.shader);
    EXPECT_EQ(count_of(r.after, "br %"), 0u);
    EXPECT_EQ(count_of(r.after, "mul"), 0u);
    EXPECT_EQ(count_of(r.after, "phi"), 0u);
    EXPECT_EQ(returned_op(r.shader), "GETPARAM");
    // The 2000 s blocks go. What stays is entry, the joins j0 to j2000 and the blocks b0 to b1999,
    // so 1 + 2001 + 2000 = 4002. Blocks joined by a plain jump are not merged.
    EXPECT_EQ(block_count(r.shader), (uint32_t)(2 * tests + 2));
    cmpbep_shader_destroy(r.shader);
}

/* An allocation that fails anywhere in the pass fails it and leaks nothing. */
TEST(constant_fold_blocks, an_allocation_failure_fails_the_pass)
{
    // The text repeats the computed-condition shape from above, so the run has real work at each
    // stage: 3 == 4 folds to false, the jump becomes plain, t is removed and the PHI becomes %6.
    expect_allocation_failures_fail_the_pass(
        std::string(header) + "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
                              "  %2 = constant i32 3\n  %3 = constant i32 4\n  %4 = icmp _eq b32 %2, %3\n"
                              "  br %4, label %t, label %e\n"
                              "t:\n  %5 = mul i32 %1, %1\n  br label %out\n"
                              "e:\n  %6 = add i32 %1, %1\n  br label %out\n"
                              "out:\n  %7 = phi i32 [%5, %t], [%6, %e]\n  ret %7\n}\n",
        &cmpbep_pass_constant_fold_blocks);
}
