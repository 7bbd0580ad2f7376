/* Vector-combine splitting: readers of disjoint lane groups get a combine
 * each, overlapping readers or a reader that is not a lane selection keep
 * the combine whole, and the values read stay the same. */
#include <string>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

// Runs two passes over vector_combine nodes: one splits a wide combine among readers of separate
// lanes, the other gathers scalar arithmetic done lane by lane into one vector operation. A case
// is IR text placed behind this header, loaded into a shader, put through one pass and printed,
// and the tables count instruction texts in the print. The pass edits the shader in place, so
// evaluate() has to be called once before the run and once after it to compare values. The
// allocation tests reuse bodies that the passes do rewrite.
const char header[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n";

/* The lanes the function returns on the evaluator, or "unfinished". */
std::string evaluate(cmpbep_shader *shader)
{
    cmpbep_function *f = cmpbep_function_find(shader, "main");
    // Evaluation is tried only for a main without parameters; any other main returns the same
    // fixed result on every call.
    if (!f || f->param_count)
        return "";
    cmpbep_node *results[4] = {};
    // Starts as 1 so that an evaluator call that returns without writing the flag counts as
    // unfinished.
    uint32_t not_finished = 1;
    cmpbep_eval_function(shader, shader->arena, f, 4, results, 1024, &not_finished, nullptr, nullptr, nullptr,
                         nullptr);
    if (not_finished || !results[0])
        return "unfinished";
    std::string out;
    // Lanes are written as the decimal of their raw bits, so comparing two results is bit exact:
    // 0.0 and -0.0 would differ, and no rounding in the printing can hide a change.
    for (uint32_t lane = 0; lane < cmpbep_type_vector_size(results[0]->type); ++lane)
        out += std::to_string(cmpbep_node_const_lane_bits(results[0], lane)) + " ";
    return out;
}

} // namespace

TEST(split_vector_combine, readers_of_disjoint_lanes_split_the_combine)
{
    struct split_case {
        const char *name;
        const char *body;  /* %3 is the four-lane combine */
        // Pieces of a split combine are <2 x ...> and do not match this text, so 0 means the wide
        // node is gone, not that no combine is left.
        size_t wide_left;  /* "vector_combine <4 x" lines afterwards */
    };
    // Digit i of the 0c selector names the operand that supplies lane i, and the lane keeps its
    // position: 0c0110 takes lanes 0 and 3 from %1 and lanes 1 and 2 from %2. In an 0s selector
    // digit i is the source lane and ~ leaves the lane empty. The .yz reader shares lane 1 with
    // .xy and lane 2 with .zw, which ties all four lanes into one group. The constant case
    // combines to (1, 6, 7, 4), so .xy + .zw is (8, 10).
    const split_case cases[] = {
        {".xy and .zw split in two",
         "define <2 x f32> @main(<4 x f32>, <4 x f32>) entrypoint {\nentry:\n  %1 = getparam <4 x f32> 0\n"
         "  %2 = getparam <4 x f32> 1\n  %3 = vector_combine <4 x f32> 0c0110 %1, %2\n"
         "  %4 = swizzle <2 x f32> 0s01 %3\n  %5 = swizzle <2 x f32> 0s23 %3\n  %6 = fadd <2 x f32> %4, %5\n"
         "  ret %6\n}\n",
         0},
        {"a reader of .yz joins the groups: nothing changes",
         "define <2 x f32> @main(<4 x f32>, <4 x f32>) entrypoint {\nentry:\n  %1 = getparam <4 x f32> 0\n"
         "  %2 = getparam <4 x f32> 1\n  %3 = vector_combine <4 x f32> 0c0110 %1, %2\n"
         "  %4 = swizzle <2 x f32> 0s01 %3\n  %5 = swizzle <2 x f32> 0s23 %3\n  %7 = swizzle <2 x f32> 0s12 %3\n"
         "  %6 = fadd <2 x f32> %4, %5\n  %8 = fadd <2 x f32> %6, %7\n  ret %8\n}\n",
         1},
        {"an arithmetic reader keeps the combine",
         "define <4 x f32> @main(<4 x f32>, <4 x f32>) entrypoint {\nentry:\n  %1 = getparam <4 x f32> 0\n"
         "  %2 = getparam <4 x f32> 1\n  %3 = vector_combine <4 x f32> 0c0110 %1, %2\n"
         "  %4 = swizzle <4 x f32> 0s01~~ %3\n  %5 = fadd <4 x f32> %3, %4\n  ret %5\n}\n",
         1},
        {"a conversion read by one swizzle is rebuilt on its group",
         "define <2 x i32> @main(<4 x f32>, <4 x f32>) entrypoint {\nentry:\n  %1 = getparam <4 x f32> 0\n"
         "  %2 = getparam <4 x f32> 1\n  %3 = vector_combine <4 x f32> 0c0110 %1, %2\n"
         "  %4 = fptosi _rtz <4 x i32> %3\n  %5 = swizzle <2 x i32> 0s23 %4\n  %6 = swizzle <2 x f32> 0s01 %3\n"
         "  %7 = fptosi _rtz <2 x i32> %6\n  %8 = add <2 x i32> %5, %7\n  ret %8\n}\n",
         0},
        {"constant lanes give the same values",
         "define <2 x f32> @main() entrypoint {\nentry:\n  %1 = constant <4 x f32> (1., 2., 3., 4.)\n"
         "  %2 = constant <4 x f32> (5., 6., 7., 8.)\n  %3 = vector_combine <4 x f32> 0c0110 %1, %2\n"
         "  %4 = swizzle <2 x f32> 0s01 %3\n  %5 = swizzle <2 x f32> 0s23 %3\n  %6 = fadd <2 x f32> %4, %5\n"
         "  ret %6\n}\n",
         0},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string messages;
        cmpbep_shader *shader = kir_load(std::string(header) + c.body, &messages);
        ASSERT_TRUE(shader) << messages;
        // Only the constant case has a main without parameters, so it alone compares lane values;
        // the others rest on the verifier and the count.
        const std::string before = evaluate(shader);
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        // An ASSERT that fails leaves the whole test, later cases included, whereas the EXPECT
        // checks below let the loop go on.
        ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_split_vector_combine), 1);
        cmpbep_function *f = cmpbep_function_find(shader, "main");
        EXPECT_EQ(ir_verify(f), "");
        // The pass runner flushes dead nodes before it returns, so a wide combine that lost its
        // last reader no longer shows up in this text.
        const std::string printed = kir_print(shader);
        EXPECT_EQ(count_of(printed, "vector_combine <4 x"), c.wide_left) << printed;
        EXPECT_EQ(evaluate(shader), before);
        cmpbep_shader_destroy(shader);
    }
}

TEST(split_vector_combine, allocation_failures_fail_the_pass)
{
    // The .xy and .zw body from the table above, which the pass splits, so the run has new nodes
    // to allocate.
    expect_allocation_failures_fail_the_pass(
        std::string(header) +
            "define <2 x f32> @main(<4 x f32>, <4 x f32>) entrypoint {\nentry:\n  %1 = getparam <4 x f32> 0\n"
            "  %2 = getparam <4 x f32> 1\n  %3 = vector_combine <4 x f32> 0c0110 %1, %2\n"
            "  %4 = swizzle <2 x f32> 0s01 %3\n  %5 = swizzle <2 x f32> 0s23 %3\n  %6 = fadd <2 x f32> %4, %5\n"
            "  ret %6\n}\n",
        &cmpbep_pass_split_vector_combine);
}

/* Combines of like scalar arithmetic become one vector operation; other
 * combines stay. */
TEST(transform_vector_combine, like_lanes_become_one_vector_operation)
{
    struct vectorise_case {
        const char *name;
        const char *body; /* %1 and %2 are <2 x f32> parameters; %10 is returned */
        // Each text carries the "= " of a definition and mostly the type too, which tells a scalar
        // fadd from a vector one.
        std::vector<std::pair<const char *, size_t>> counts; /* text, occurrences afterwards */
    };
    // Lane 1 reaches the combine through swizzle 0s~0, which moves a scalar into lane 1, where
    // 0c01 picks it up. In the negation case the lanes are -%4 and %5, written as (%4, %5) *
    // (-1.0, 1.0); 0xbf800000 and 0x3f800000 are those factors. Where the negation stays, the
    // other lane is a plain parameter lane and not arithmetic. In the case read elsewhere, %12
    // also reads %5, so both scalar adds remain, and the one <2 x f32> add counted is %10 itself.
    const std::vector<vectorise_case> cases = {
        {"a.x + b.x, a.y + b.y: one vector add",
         "  %3 = swizzle <1 x f32> 0s0 %1\n  %4 = swizzle <1 x f32> 0s0 %2\n  %5 = fadd <1 x f32> %3, %4\n"
         "  %6 = swizzle <1 x f32> 0s1 %1\n  %7 = swizzle <1 x f32> 0s1 %2\n  %8 = fadd <1 x f32> %6, %7\n"
         "  %9 = swizzle <2 x f32> 0s~0 %8\n  %10 = vector_combine <2 x f32> 0c01 %5, %9\n",
         {{"= fadd <2 x f32>", 1}, {"= fadd <1 x f32>", 0}}},
        {"-y, x: one multiply by (-1.0, 1.0)",
         "  %3 = swizzle <1 x f32> 0s0 %1\n  %4 = swizzle <1 x f32> 0s1 %2\n  %5 = fadd <1 x f32> %3, %3\n"
         "  %6 = fneg <1 x f32> %4\n  %9 = swizzle <2 x f32> 0s~0 %5\n  %10 = vector_combine <2 x f32> 0c01 %6, %9\n",
         {{"= fmul <2 x f32>", 1}, {"(0xbf800000, 0x3f800000)", 1}, {"= fneg", 0}}},
        {"a negation alone stays", "  %4 = swizzle <1 x f32> 0s1 %2\n  %6 = fneg <1 x f32> %4\n"
         "  %9 = swizzle <2 x f32> 0s~0 %4\n  %10 = vector_combine <2 x f32> 0c01 %6, %9\n",
         {{"= fneg", 1}, {"= fmul", 0}}},
        {"an add and a multiply stay apart",
         "  %3 = swizzle <1 x f32> 0s0 %1\n  %4 = swizzle <1 x f32> 0s0 %2\n  %5 = fadd <1 x f32> %3, %4\n"
         "  %6 = swizzle <1 x f32> 0s1 %1\n  %7 = swizzle <1 x f32> 0s1 %2\n  %8 = fmul <1 x f32> %6, %7\n"
         "  %9 = swizzle <2 x f32> 0s~0 %8\n  %10 = vector_combine <2 x f32> 0c01 %5, %9\n",
         {{"= fadd <1 x f32>", 1}, {"= fmul <1 x f32>", 1}, {"= vector_combine", 1}}},
        {"a lane add read elsewhere too stays",
         "  %3 = swizzle <1 x f32> 0s0 %1\n  %4 = swizzle <1 x f32> 0s0 %2\n  %5 = fadd <1 x f32> %3, %4\n"
         "  %6 = swizzle <1 x f32> 0s1 %1\n  %7 = swizzle <1 x f32> 0s1 %2\n  %8 = fadd <1 x f32> %6, %7\n"
         "  %9 = swizzle <2 x f32> 0s~0 %8\n  %11 = vector_combine <2 x f32> 0c01 %5, %9\n"
         "  %12 = swizzle <2 x f32> 0s00 %5\n  %10 = fadd <2 x f32> %11, %12\n",
         {{"= fadd <1 x f32>", 2}, {"= fadd <2 x f32>", 1}}},
        {"products of uniform loads stay scalar",
         "  %20 = buffer_of p32 addrspace(_uniform) @u\n  %21 = constant i32 0x0\n"
         "  %22 = ld_uniform <2 x f32> %20, %21\n"
         "  %3 = swizzle <1 x f32> 0s0 %22\n  %5 = fmul <1 x f32> %3, %3\n"
         "  %6 = swizzle <1 x f32> 0s1 %22\n  %8 = fmul <1 x f32> %6, %6\n"
         "  %9 = swizzle <2 x f32> 0s~0 %8\n  %10 = vector_combine <2 x f32> 0c01 %5, %9\n",
         {{"= fmul <1 x f32>", 2}, {"= fmul <2 x f32>", 0}}},
    };
    for (const vectorise_case &c : cases) {
        SCOPED_TRACE(c.name);
        // @u is declared for every case, though only the uniform load case refers to it; the
        // shared lines define %1 and %2, so a body must start its own names after them.
        const std::string text = std::string(header) + "@u = addrspace(_uniform), size(16), align(16)\n" +
                                 "define <2 x f32> @main(<2 x f32>, <2 x f32>) entrypoint {\nentry:\n"
                                 "  %1 = getparam <2 x f32> 0\n  %2 = getparam <2 x f32> 1\n" +
                                 c.body + "  ret %10\n}\n";
        pass_run_twice r = run_pass_twice(text, &cmpbep_pass_transform_vector_combine);
        ASSERT_TRUE(r.shader);
        // A count of 0 matters as much as the others: it shows that the scalar form has gone, not
        // just that a vector form was added.
        for (const auto &[what, n] : c.counts)
            EXPECT_EQ(count_of(r.after, what), n) << what << "\n" << r.after;
        // A second run must find nothing more to do, so the pass may not rewrite its own output
        // again.
        EXPECT_EQ(r.again, r.after);
        cmpbep_shader_destroy(r.shader);
    }
}

/* On constants the vector form computes the lanes the scalar one did. */
TEST(transform_vector_combine, the_values_stay)
{
    // Lane 0 is 1.5 * 0.25 = 0.375 and lane 1 is -2 * 8 = -16; the lanes differ in value and sign,
    // so swapped lanes or operands taken from the wrong lane would show.
    const std::string text =
        std::string(header) +
        "define <2 x f32> @main() entrypoint {\nentry:\n  %1 = constant <2 x f32> (1.5, -2.)\n"
        "  %2 = constant <2 x f32> (0.25, 8.)\n  %3 = swizzle <1 x f32> 0s0 %1\n  %4 = swizzle <1 x f32> 0s0 %2\n"
        "  %5 = fmul <1 x f32> %3, %4\n  %6 = swizzle <1 x f32> 0s1 %1\n  %7 = swizzle <1 x f32> 0s1 %2\n"
        "  %8 = fmul <1 x f32> %6, %7\n  %9 = swizzle <2 x f32> 0s~0 %8\n"
        "  %10 = vector_combine <2 x f32> 0c01 %5, %9\n  ret %10\n}\n";
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    ASSERT_TRUE(shader) << messages;
    const std::string before = evaluate(shader);
    // Without this check, two evaluations that both gave up would compare equal and the test would
    // pass without having seen a value.
    ASSERT_NE(before, "unfinished");
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    // Returns 1 on success whether or not the pass changed anything, so this alone does not show
    // that the multiplies were merged.
    ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_transform_vector_combine), 1);
    EXPECT_EQ(ir_verify(cmpbep_function_find(shader, "main")), "");
    EXPECT_EQ(evaluate(shader), before) << kir_print(shader);
    cmpbep_shader_destroy(shader);
}

TEST(transform_vector_combine, allocation_failures_fail_the_pass)
{
    // The two-add body from the table above, which becomes one vector add, so the pass has to
    // build nodes here.
    expect_allocation_failures_fail_the_pass(
        std::string(header) +
            "define <2 x f32> @main(<2 x f32>, <2 x f32>) entrypoint {\nentry:\n  %1 = getparam <2 x f32> 0\n"
            "  %2 = getparam <2 x f32> 1\n  %3 = swizzle <1 x f32> 0s0 %1\n  %4 = swizzle <1 x f32> 0s0 %2\n"
            "  %5 = fadd <1 x f32> %3, %4\n  %6 = swizzle <1 x f32> 0s1 %1\n  %7 = swizzle <1 x f32> 0s1 %2\n"
            "  %8 = fadd <1 x f32> %6, %7\n  %9 = swizzle <2 x f32> 0s~0 %8\n"
            "  %10 = vector_combine <2 x f32> 0c01 %5, %9\n  ret %10\n}\n",
        &cmpbep_pass_transform_vector_combine);
}
