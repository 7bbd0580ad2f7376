/* Precision: a 32-bit sample or attribute load that is only narrowed is
 * produced narrow (8-bit narrowings at 16 bits, then truncated), equal
 * narrowings of one value become one, and any other reader, another
 * rounding or a shared swizzle keeps the value at 32 bits. */
#include <string>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

// Starts the text of each shader in this file. Only the attribute test reads @a; the sample cases
// carry it along unused, and the varying tests append their own @v after it.
const char header[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                      "@a = addrspace(_attribute_primary), size(16), align(16)\n";

/* A sample (%5) with its operands, ordered before a discard (%6). */
const char sample[] = "  %1 = constant i32 0x0\n  %2 = constant <2 x f32> (0x0, 0x0)\n  %3 = constant f32 0x0\n"
                      "  %4 = constant <2 x i32> (0x0, 0x0)\n  %9 = getparam b32 0\n"
                      "  %5 = tex_tex { 0 _float _2d } <4 x f32> %1, %1, %2, %3, %4\n  control_dep %5\n"
                      "  %6 = discard %9, %9, %9\n  control_dep %6 : %5\n";

} // namespace

// Each case glues header, sample and its body into one single-block shader, runs the pass twice
// and checks the printed text by counting fragments. A count of 1 for the narrow sample together
// with 0 for "= fptrunc" shows that the type moved into the sample itself and no conversion was
// left behind.
TEST(optimize_precision, values_only_narrowed_are_produced_narrow)
{
    struct precision_case {
        const char *name;
        const char *ret_type;
        const char *body; /* after the sample */
        // The leading "= " in a fragment matches an op where it defines a value; a count of 0
        // demands that the op is gone.
        std::vector<std::pair<const char *, size_t>> counts; /* text, occurrences afterwards */
    };
    // Bodies may define %7, %8 and %10 but not %9, which the sample text already uses for the
    // parameter. The last three cases keep the f32 sample because one value rounded by _rte cannot
    // also serve a _rtz reader or a reader of all 32 bits.
    const std::vector<precision_case> cases = {
        {"a sample only narrowed is taken at 16 bits", "<4 x f16>", "  %7 = fptrunc _rte <4 x f16> %5\n  ret %7\n",
         {{"tex_tex { 0 _float _2d } <4 x f16>", 1}, {"= fptrunc", 0}}},
        {"through a swizzle read by nothing else", "<2 x f16>",
         "  %7 = swizzle <2 x f32> 0s10 %5\n  %8 = fptrunc _rte <2 x f16> %7\n  ret %8\n",
         {{"tex_tex { 0 _float _2d } <4 x f16>", 1}, {"swizzle <2 x f16> 0s10", 1}, {"= fptrunc", 0}}},
        {"two equal narrowings become one, then the sample narrows", "<4 x f16>",
         "  %7 = fptrunc _rte <4 x f16> %5\n  %8 = fptrunc _rte <4 x f16> %5\n  %10 = fadd <4 x f16> %7, %8\n"
         "  ret %10\n",
         {{"tex_tex { 0 _float _2d } <4 x f16>", 1}, {"= fptrunc", 0}, {"fadd <4 x f16>", 1}}},
        {"another rounding keeps the sample", "<4 x f16>", "  %7 = fptrunc _rtz <4 x f16> %5\n  ret %7\n",
         {{"tex_tex { 0 _float _2d } <4 x f32>", 1}, {"= fptrunc", 1}}},
        {"a 32-bit reader keeps the sample", "<4 x f32>",
         "  %7 = fptrunc _rte <4 x f16> %5\n  %8 = fpext <4 x f32> %7\n  %10 = fadd <4 x f32> %5, %8\n  ret %10\n",
         {{"tex_tex { 0 _float _2d } <4 x f32>", 1}, {"= fptrunc", 1}}},
        {"different narrowings keep both", "<4 x f16>",
         "  %7 = fptrunc _rte <4 x f16> %5\n  %8 = fptrunc _rtz <4 x f16> %5\n  %10 = fadd <4 x f16> %7, %8\n"
         "  ret %10\n",
         {{"tex_tex { 0 _float _2d } <4 x f32>", 1}, {"= fptrunc", 2}}},
    };
    for (const precision_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The b32 parameter is what %9 reads for the discard, and ret_type has to agree with the
        // type of the value the body returns.
        const std::string text = std::string(header) + "define " + c.ret_type + " @main(b32) entrypoint {\nentry:\n" +
                                 sample + c.body + "}\n";
        pass_run_twice r = run_pass_twice(text, &cmpbep_pass_optimize_precision);
        // A null shader ends the whole test here, remaining cases included, since the lines below
        // dereference it.
        ASSERT_TRUE(r.shader);
        for (const auto &[what, n] : c.counts)
            EXPECT_EQ(count_of(r.after, what), n) << what << "\n" << r.after;
        // A second run over the first run's result must change nothing, so the pass reaches its
        // final form in one go.
        EXPECT_EQ(r.again, r.after);
        /* The sample keeps its place before the discard. */
        cmpbep_node *tex = nullptr, *discard = nullptr;
        // Walking the entry block alone is enough, because the text has no other block.
        for (cmpbep_node *n = cmpbep_function_find(r.shader, "main")->cfg->entry->head; n; n = n->next) {
            if (n->op == CMPBE_OP_TEX_TEX)
                tex = n;
            if (n->op == CMPBE_OP_DISCARD)
                discard = n;
        }
        // The sample must still be pinned and still have the edge to the discard that the
        // control_dep lines gave it, whether or not its type changed. The null checks come first
        // so that the helpers are not called on a node that was not found.
        EXPECT_TRUE(tex && discard && cmpbep_node_is_pinned(tex) && cmpbep_node_has_dependency_edge(tex, discard))
            << r.after;
        // The test owns the shader and releases it once per case, after the last use of its nodes
        // and text.
        cmpbep_shader_destroy(r.shader);
    }
}

TEST(optimize_precision, an_attribute_load_narrowed_to_eight_bits_loads_sixteen)
{
    // Four i32 lanes are loaded and only their low 8 bits are returned. The load may shrink to i16
    // but no further, so the step from 16 to 8 bits has to stay a separate truncation.
    const std::string text = std::string(header) +
                             "define <4 x i8> @main() entrypoint {\nentry:\n"
                             "  %1 = addr_of p32 addrspace(_attribute_primary) @a\n  %2 = fload <4 x i32> %1\n"
                             "  %3 = itrunc <4 x i8> %2\n  ret %3\n}\n";
    pass_run_twice r = run_pass_twice(text, &cmpbep_pass_optimize_precision);
    ASSERT_TRUE(r.shader);
    EXPECT_EQ(count_of(r.after, "= fload <4 x i16>"), 1u) << r.after;
    // This is the remaining half of the narrowing, now reading i16 lanes.
    EXPECT_EQ(count_of(r.after, "= itrunc <4 x i8>"), 1u) << r.after;
    // No vector with i32 lanes may be left anywhere in the printed shader, which also catches a
    // wide load kept beside the narrow one.
    EXPECT_EQ(count_of(r.after, "x i32>"), 0u) << r.after;
    cmpbep_shader_destroy(r.shader);
}

TEST(optimize_precision, allocation_failures_fail_the_pass)
{
    // Two equal narrowings give the pass both a merge and a narrowed sample to make, so a failed
    // allocation can strike in either piece of work.
    expect_allocation_failures_fail_the_pass(std::string(header) +
                                                 "define <4 x f16> @main(b32) entrypoint {\nentry:\n" + sample +
                                                 "  %7 = fptrunc _rte <4 x f16> %5\n  %8 = fptrunc _rte <4 x f16> %5\n"
                                                 "  %10 = fadd <4 x f16> %7, %8\n  ret %10\n}\n",
                                             &cmpbep_pass_optimize_precision);
}

/* Texture coordinates computed from 16-bit varying reads are recomputed
 * from 32-bit reads of the same varyings. */
TEST(varying_precision, coordinates_from_narrow_varyings_are_recomputed_at_32_bits)
{
    struct varying_case {
        const char *name;
        const char *body; /* %1 is @v's address, %2 the mode; returns %9 */
        const char *ret_type;
        std::vector<std::pair<const char *, size_t>> counts; /* text, occurrences afterwards */
    };
    // Hides the file-level sample inside this test. These constants fill the texture operands
    // around the coordinate, which is the third operand in the bodies below.
    const char *const sample = "  %7 = constant i32 0x0\n  %8 = constant f32 0x0\n  %6 = constant <2 x i32> (0x0, 0x0)\n";
    // In the first case 0x4000 is 2.0 as a 16-bit float, so the whole product, constant included,
    // has to move to 32 bits. In the last case the result type stays f16, which is why a rounding
    // narrowing is expected after the wide derivative. Its fragment is spelled as the printer
    // writes it, without the space after the brace that the input has.
    const std::vector<varying_case> cases = {
        {"v * 2.0 from a mediump varying",
         "  %3 = fld_var <2 x f16> %1, %2\n  %4 = constant <2 x f16> (0x4000, 0x4000)\n  %5 = fmul <2 x f16> %3, %4\n"
         "  %9 = tex_tex { 0 _float _2d } <4 x f32> %7, %7, %5, %8, %6\n",
         "<4 x f32>",
         {{"= fld_var <2 x f32>", 1}, {"= fld_var <2 x f16>", 0}, {"= fmul <2 x f32>", 1}, {"= fmul <2 x f16>", 0}}},
        {"a highp varying stays",
         "  %3 = fld_var <2 x f32> %1, %2\n  %4 = constant <2 x f32> (2., 2.)\n  %5 = fmul <2 x f32> %3, %4\n"
         "  %9 = tex_tex { 0 _float _2d } <4 x f32> %7, %7, %5, %8, %6\n",
         "<4 x f32>", {{"= fld_var <2 x f32>", 1}, {"= fmul <2 x f32>", 1}, {"= fpext", 0}}},
        {"a narrowing of a highp read is dropped",
         "  %3 = fld_var <2 x f32> %1, %2\n  %5 = fptrunc _rte <2 x f16> %3\n"
         "  %9 = tex_tex { 0 _float _2d } <4 x f32> %7, %7, %5, %8, %6\n",
         "<4 x f32>", {{"= fptrunc", 0}, {"= fld_var <2 x f32>", 1}}},
        {"other readers of the narrow read take the 32-bit read narrowed",
         "  %3 = fld_var <2 x f16> %1, %2\n  %10 = tex_tex { 0 _float _2d } <4 x f32> %7, %7, %3, %8, %6\n"
         "  %11 = swizzle <2 x f32> 0s01 %10\n  %12 = fpext <2 x f32> %3\n  %9 = fadd <2 x f32> %11, %12\n",
         "<2 x f32>", {{"= fld_var <2 x f32>", 1}, {"= fld_var <2 x f16>", 0}}},
        {"a derivative of a narrow coordinate is taken at 32 bits and narrowed",
         "  %3 = fld_var <2 x f16> %1, %2\n  %9 = tex_delta { _float _2d _dx _fine } <2 x f16> %3\n  control_dep %9\n",
         "<2 x f16>", {{"= tex_delta {_float _2d _dx _fine } <2 x f32>", 1}, {"= fptrunc _rte <2 x f16>", 1}}},
    };
    for (const varying_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The final ret reads %9, so each body must define %9 with the type named in ret_type. The
        // constants come before the body because the body's texture ops read them.
        const std::string text = std::string(header) + "@v = addrspace(_attribute_secondary), size(16), align(16)\n" +
                                 "define " + c.ret_type + " @main() entrypoint {\nentry:\n" +
                                 "  %1 = addr_of p32 addrspace(_attribute_secondary) @v\n  %2 = constant i32 0x50\n" +
                                 sample + c.body + "  ret %9\n}\n";
        pass_run_twice r = run_pass_twice(text, &cmpbep_pass_varying_precision);
        ASSERT_TRUE(r.shader);
        for (const auto &[what, n] : c.counts)
            EXPECT_EQ(count_of(r.after, what), n) << what << "\n" << r.after;
        // The first run leaves 32-bit reads behind, and the second must find nothing more to widen
        // or narrow.
        EXPECT_EQ(r.again, r.after);
        cmpbep_shader_destroy(r.shader);
    }
}

TEST(varying_precision, allocation_failures_fail_the_pass)
{
    // The same shader as the "v * 2.0" case, written out in full: it makes the pass rebuild a
    // read, a constant and a product, each of them work that can run out of memory.
    expect_allocation_failures_fail_the_pass(
        std::string(header) + "@v = addrspace(_attribute_secondary), size(16), align(16)\n" +
            "define <4 x f32> @main() entrypoint {\nentry:\n  %1 = addr_of p32 addrspace(_attribute_secondary) @v\n"
            "  %2 = constant i32 0x50\n  %7 = constant i32 0x0\n  %8 = constant f32 0x0\n"
            "  %6 = constant <2 x i32> (0x0, 0x0)\n  %3 = fld_var <2 x f16> %1, %2\n"
            "  %4 = constant <2 x f16> (0x4000, 0x4000)\n  %5 = fmul <2 x f16> %3, %4\n"
            "  %9 = tex_tex { 0 _float _2d } <4 x f32> %7, %7, %5, %8, %6\n  ret %9\n}\n",
        &cmpbep_pass_varying_precision);
}
