/* normalize_before_llvm: each rewrite on a small function, the ops its
 * print holds afterwards and the lanes the function then returns on the
 * evaluator (which runs the reducing compares only once they are split).
 * Inputs arrive through a PHI so the pass's own folding leaves the
 * rewritten node in place. */
#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

// A piece is matched as plain text, so its exact spelling matters: "= fcmp _oeq " with its spaces
// finds the lane compares but not "fcmp_all", and the leading "= " ties the match to a node that
// defines a value.
struct op_count {
    const char *text; /* a piece of the print */
    // The exact number of occurrences, not a minimum; 0 requires that the op has left the print
    // altogether.
    size_t count;
};

// The struct borrows its text: `header` and `body` are bare pointers, so the strings behind them
// have to outlive the table of cases.
struct normalize_case {
    const char *name;
    const char *header;  /* the "!target"/"!context" lines */
    const char *body;    /* the function */
    std::vector<op_count> counts;
    // Each entry is the raw bit pattern of one lane, so a float result is written as its encoding:
    // 39.0 is 0x421c0000 as f32 and 0x50e0 as f16.
    std::vector<uint64_t> lanes; /* what main returns afterwards on the evaluator; empty: not run */
};

const char fragment_gles[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n";

/* The lanes main returns on the evaluator; empty when it did not finish. */
std::vector<uint64_t> returned_lanes(cmpbep_shader *shader)
{
    cmpbep_node *results[4] = {};
    // Starts as "not finished", so an evaluation that gives up before writing the flag is not
    // mistaken for a completed one.
    uint32_t not_finished = 1;
    cmpbep_eval_function(shader, shader->arena, cmpbep_function_find(shader, "main"), 4, results, 1u << 16,
                         &not_finished, pass_test_accept_effects, nullptr, nullptr, nullptr);
    std::vector<uint64_t> lanes;
    // Returning an empty vector rather than failing here leaves the verdict to the caller: a case
    // that expects lanes then differs from it, and one that expects none is unaffected.
    if (not_finished || !results[0])
        return lanes;
    // The lane count comes from the returned node's own type, so a scalar result gives one entry
    // and a <3 x i32> gives three.
    for (uint32_t i = 0; i < cmpbep_type_vector_size(results[0]->type); ++i)
        lanes.push_back(cmpbep_node_const_lane_bits(results[0], i));
    return lanes;
}

/* The print after the pass; `after` (may be null) the lanes main then returns. */
std::string normalized(const std::string &text, std::vector<uint64_t> *after)
{
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    EXPECT_TRUE(shader) << messages << "\n" << text;
    // The expectation above only records the failure and carries on, and gtest's ASSERT macros
    // cannot be used in a function that returns a value, so the null shader needs this explicit
    // exit.
    if (!shader)
        return std::string();
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    EXPECT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_normalize_before_llvm), 1) << text;
    // Every function is verified before anything is evaluated or printed, so a malformed result is
    // reported as such and not only as a wrong lane or count.
    for (cmpbep_function_cell *f = ctx.module->functions; f; f = f->next)
        EXPECT_EQ(ir_verify(f->function), "") << text;
    // The lanes are copied out as plain integers while the shader still exists; the result nodes
    // must not be read once it is destroyed below.
    if (after)
        *after = returned_lanes(shader);
    // The print is taken into a string of its own before the shader goes, since the caller
    // searches it afterwards.
    std::string out = kir_print(shader);
    cmpbep_shader_destroy(shader);
    return out;
}

/* main(): the entry defines the constants, `next` receives them as PHIs
 * %3 and %4, then runs `code` and returns %9. */
std::string through_phis(const char *ret_type, const char *type_a, const char *a, const char *type_b, const char *b,
                         const char *code)
{
    // `code` has to define %9 with type `ret_type` and end each of its lines with a newline,
    // because the "ret" line is appended directly. The two inputs may have different types, which
    // the mixed dot product and the sub-vector update rely on.
    return std::string("define ") + ret_type + " @main() entrypoint {\nentry:\n  %1 = constant " + type_a + " " + a +
           "\n  %2 = constant " + type_b + " " + b + "\n  br label %next\nnext:\n  %3 = phi " + type_a +
           " [%1, %entry]\n  %4 = phi " + type_b + " [%2, %entry]\n" + code + "  ret %9\n}\n";
}

} // namespace

TEST(normalize_before_llvm, rewrites)
{
    // All four lanes are equal, so the ANDed compares are true and btoi turns that into 1.
    const std::string fcmp_all = through_phis("i32", "<4 x f32>", "(1.0, 2.0, 3.0, 4.0)", "<4 x f32>",
                                              "(1.0, 2.0, 3.0, 4.0)",
                                              "  %5 = fcmp_all _oeq b32 %3, %4\n  %9 = btoi i32 %5\n");
    // Only lane 2 differs (3.0 against 3.5). One false lane is enough to make the whole AND chain
    // 0, which a rewrite that joined the lanes with OR would get wrong.
    const std::string fcmp_all_false = through_phis("i32", "<4 x f32>", "(1.0, 2.0, 3.0, 4.0)", "<4 x f32>",
                                                    "(1.0, 2.0, 3.5, 4.0)",
                                                    "  %5 = fcmp_all _oeq b32 %3, %4\n  %9 = btoi i32 %5\n");
    // Only lane 2 matches (3 and 3), so the result is 1 through OR; joining the lanes with AND
    // would give 0.
    const std::string icmp_any = through_phis("i32", "<3 x i32>", "(1, 2, 3)", "<3 x i32>", "(0, 0, 3)",
                                              "  %5 = icmp_any _eq b32 %3, %4\n  %9 = btoi i32 %5\n");
    // The products are 0.5, 0.5, 6 and 32, and the running sum goes 0.5, 1, 7, 39.
    const std::string dot32 = through_phis("f32", "<4 x f32>", "(1.0, 2.0, 3.0, 4.0)", "<4 x f32>",
                                            "(0.5, 0.25, 2.0, 8.0)", "  %9 = dot f32 %3, %4\n");
    // The same values give 39 again. Every partial sum is exact at both widths, so the returned
    // lane cannot tell the two summing orders apart; the counts and widths of the fadd nodes do.
    const std::string dot16 = through_phis("f16", "<4 x f16>", "(1.0, 2.0, 3.0, 4.0)", "<4 x f16>",
                                           "(0.5, 0.25, 2.0, 8.0)", "  %9 = dot f16 %3, %4\n");
    // The operands are 32-bit but the result is b64. A single bext in the print shows that the
    // joined value is widened, not each of the four lanes.
    const std::string fcmp_all_b64 = through_phis("i32", "<4 x f32>", "(1.0, 2.0, 3.0, 4.0)", "<4 x f32>",
                                                  "(1.0, 2.0, 3.0, 4.0)",
                                                  "  %5 = fcmp_all _oeq b64 %3, %4\n  %9 = btoi i32 %5\n");
    const std::string icmp_any_b16 = through_phis("i32", "<3 x i32>", "(1, 2, 3)", "<3 x i32>", "(0, 0, 3)",
                                                  "  %5 = icmp_any _eq b16 %3, %4\n  %9 = btoi i32 %5\n");
    const std::string dot_mixed = through_phis("f32", "<4 x f32>", "(1.0, 2.0, 3.0, 4.0)", "<4 x i32>", "(1, 2, 3, 4)",
                                               "  %9 = dot f32 %3, %4\n");
    // %3 is the lane index 1, %6 the new value 7 and %4 the vector (10, 20, 30), so only the
    // middle lane changes and the result is (10, 7, 30).
    const std::string update = through_phis("<3 x i32>", "i32", "1", "<3 x i32>", "(10, 20, 30)",
                                            "  %6 = constant i32 7\n  %9 = subvector_update <3 x i32> %3, %6, %4\n");
    // The bodies point into the strings above through c_str(), so those strings must stay alive
    // and unmodified until the loop ends.
    const normalize_case cases[] = {
        {"an all-lanes float compare becomes four lane compares and three ANDs", fragment_gles, fcmp_all.c_str(),
         {{"= fcmp _oeq ", 4}, {"= and ", 3}, {"fcmp_all", 0}}, {1}},
        {"a differing lane makes the all-lanes compare false", fragment_gles, fcmp_all_false.c_str(),
         {{"= fcmp _oeq ", 4}, {"fcmp_all", 0}}, {0}},
        {"an any-lane integer compare becomes three lane compares and two ORs", fragment_gles, icmp_any.c_str(),
         {{"= icmp _eq ", 3}, {"= or ", 2}, {"icmp_any", 0}}, {1}},
        {"a 32-bit dot product sums the products in lane order", fragment_gles, dot32.c_str(),
         {{"= fmul <4 x f32>", 1}, {"= fadd <1 x f32>", 3}, {"= dot ", 0}}, {0x421c0000}},
        {"a four-lane 16-bit dot product sums pairwise", fragment_gles, dot16.c_str(),
         {{"= fmul <4 x f16>", 1}, {"= fadd <2 x f16>", 1}, {"= fadd <1 x f16>", 1}, {"= dot ", 0}}, {0x50e0}},
        /* The lanes compare at the operands' width, the result takes the
         * node's (a 32-bit compare typed as the 64-bit result was broken). */
        {"an all-lanes compare with a wider result widens once", fragment_gles, fcmp_all_b64.c_str(),
         {{"= fcmp _oeq ", 4}, {"= bext ", 1}, {"fcmp_all", 0}}, {1}},
        {"an any-lane compare with a narrower result narrows once", fragment_gles, icmp_any_b16.c_str(),
         {{"= icmp _eq ", 3}, {"= btrunc ", 1}, {"icmp_any", 0}}, {1}},
        /* Its expansion would multiply a float by an integer vector. */
        {"a dot product of operands of two types stays", fragment_gles, dot_mixed.c_str(),
         {{"= dot ", 1}, {"= fmul", 0}}, {}},
        {"a sub-vector update becomes a lane selection", fragment_gles, update.c_str(),
         {{"= mux ", 1}, {"subvector_update", 0}}, {10, 7, 30}},
        {"an undefined vector becomes zeros", fragment_gles,
         "define <4 x f32> @main() entrypoint {\nentry:\n  %9 = undef <4 x f32>\n  ret %9\n}\n",
         {{"= undef", 0}}, {0, 0, 0, 0}},
        {"an undefined global pointer becomes the reserved address", fragment_gles,
         "define p64 addrspace(_global) @main() entrypoint {\nentry:\n  %9 = undef p64 addrspace(_global)\n"
         "  ret %9\n}\n",
         {{"0x8000000000000000", 1}, {"= undef", 0}}, {0x8000000000000000ull}},
    };
    for (const normalize_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> after;
        const std::string out = normalized(std::string(c.header) + c.body, &after);
        for (const op_count &k : c.counts)
            EXPECT_EQ(count_of(out, k.text), k.count) << k.text << "\n" << out;
        /* The evaluator runs the reducing forms only once they are split. */
        if (!c.lanes.empty()) {
            // Whole vectors are compared, so a wrong number of lanes fails as well as a wrong
            // value, and so does an evaluation that did not finish.
            EXPECT_EQ(after, c.lanes) << out;
        }
    }
}

namespace {

/* A fragment main whose colour %5 reaches the blend of render target 0,
 * with the alpha test on lane 3 of it first. */
std::string blended(const char *colour_code)
{
    // `colour_code` must define %5 as <4 x f32>, since the swizzle reads its lane 3 as f32. The
    // control_dep on %14 orders the blend after the alpha test, and both take their input from %5,
    // so narrowing the colour has to reach both users.
    return std::string(fragment_gles) + "define void @main() entrypoint {\nentry:\n"
           "  %1 = constant <4 x f16> (1.0, 0.5, 0.25, 1.0)\n  br label %next\nnext:\n"
           "  %3 = phi <4 x f16> [%1, %entry]\n" + colour_code +
           "  %10 = undef void\n  %11 = swizzle f32 0s3 %5\n  %12 = ktn_atest void %10, %11\n  control_dep %12\n"
           "  %13 = constant i32 0\n  %14 = ktn_blend void %5, %13\n  control_dep %14: %12\n  ret\n}\n";
}

} // namespace

TEST(normalize_before_llvm, blend_colour_is_narrowed_where_nothing_is_lost)
{
    const struct {
        const char *name;
        const char *colour; /* defines %5 */
        // In the constant cases 1.0, 0.5 and 0.25 are exact as halves (0x3c00, 0x3800, 0x3400),
        // while 0.1 is not and keeps the whole vector at 32 bits, alpha included. The zero count
        // of "f16" there also requires that the unread half constant and PHI of the template are
        // gone from the print.
        std::vector<op_count> counts;
    } cases[] = {
        {"a widened half colour: the blend and the alpha test take the half", "  %5 = fpext <4 x f32> %3\n",
         {{"= fpext", 0}, {"swizzle <1 x f16> 0s3", 1}, {"<1 x f32>", 0}}},
        {"a constant that survives the round trip becomes 16-bit", "  %5 = constant <4 x f32> (1.0, 0.5, 0.25, 1.0)\n",
         {{"constant <4 x f16> (0x3c00, 0x3800, 0x3400, 0x3c00)", 1}, {"constant <1 x f16> 0x3c00", 1},
          {"<4 x f32>", 0}}},
        {"a constant that does not survive stays 32-bit", "  %5 = constant <4 x f32> (1.0, 0.1, 0.0, 1.0)\n",
         {{"constant <4 x f32> (0x3f800000, 0x3dcccccd, 0x0, 0x3f800000)", 1}, {"f16", 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No lanes are requested, because this main returns void; the print alone decides.
        const std::string out = normalized(blended(c.colour), nullptr);
        // Narrowing replaces the operands only: the blend and the alpha test must each still be
        // there exactly once.
        EXPECT_EQ(count_of(out, "= ktn_blend"), 1u) << out;
        EXPECT_EQ(count_of(out, "= ktn_atest"), 1u) << out;
        for (const op_count &k : c.counts)
            EXPECT_EQ(count_of(out, k.text), k.count) << k.text << "\n" << out;
    }
}

TEST(normalize_before_llvm, a_spirv_output_kept_at_high_precision_keeps_its_truncation)
{
    /* The SPIR-V module's output precisions, one letter per render target:
     * 'B' keeps the colour the shader narrowed itself. */
    const struct {
        const char *attribs;
        // With 0 the fptrunc is gone and the blend takes the 32-bit colour from before it; with 1
        // the shader's own narrowing stays in front of the blend.
        size_t truncations;
    } cases[] = {{"attribs = { @spirv.output_precisions = @B }\n", 1},
                 {"attribs = { @spirv.output_precisions = @M }\n", 0},
                 {"", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attribs);
        // The attribute line goes between the context and the function, and an empty `attribs`
        // leaves the module without the attribute. The colour passes through a PHI, so the fptrunc
        // has no constant operand.
        const std::string text = std::string("!target { kind = fragment_shader, hw_rev = 0x130000 }\n"
                                             "!context { backend = spirv }\n") +
                                 c.attribs +
                                 "define void @main() entrypoint {\nentry:\n"
                                 "  %1 = constant <4 x f32> (1.0, 0.5, 0.25, 1.0)\n  br label %next\nnext:\n"
                                 "  %3 = phi <4 x f32> [%1, %entry]\n  %5 = fptrunc _rte <4 x f16> %3\n"
                                 "  %10 = undef void\n  %11 = swizzle f16 0s3 %5\n  %12 = ktn_atest void %10, %11\n"
                                 "  control_dep %12\n  %13 = constant i32 0\n  %14 = ktn_blend void %5, %13\n"
                                 "  control_dep %14: %12\n  ret\n}\n";
        const std::string out = normalized(text, nullptr);
        EXPECT_EQ(count_of(out, "= fptrunc"), c.truncations) << out;
        // The trailing "%" requires the colour operand to be a reference to a value, and the count
        // that the blend survives once whether or not the truncation does.
        EXPECT_EQ(count_of(out, "= ktn_blend void %"), 1u) << out;
    }
}

TEST(normalize_before_llvm, an_exhausted_arena_fails_the_pass)
{
    // This input takes the compare-splitting path, which has to create the lane compares and the
    // ANDs.
    expect_allocation_failures_fail_the_pass(
        std::string(fragment_gles) + through_phis("i32", "<4 x f32>", "(1.0, 2.0, 3.0, 4.0)", "<4 x f32>",
                                                  "(1.0, 2.0, 3.0, 4.0)",
                                                  "  %5 = fcmp_all _oeq b32 %3, %4\n  %9 = btoi i32 %5\n"),
        &cmpbep_pass_normalize_before_llvm);
    // The second input takes the blend-narrowing path instead, so running out of memory is
    // exercised in both kinds of rewrite.
    expect_allocation_failures_fail_the_pass(blended("  %5 = fpext <4 x f32> %3\n"), &cmpbep_pass_normalize_before_llvm);
}
