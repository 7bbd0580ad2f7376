/* The variant passes: what each rewrites, when it reports a change, and
 * that the runner keeps a variant copy only then. */
#include <set>
#include <string>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

// Prefix for the bodies that use the index buffer, the driver buffer or a plain transform.
// `@other` matches `@gl_zuno_IndexBuffer` in address space, size and alignment and differs in
// lacking the semantics, so a pass that went by address space alone would be caught.
const char symbols[] =
    "!target { kind = tessellation_control_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
    "@gl_zuno_IndexBuffer = addrspace(_attribute_secondary), size(4), align(4), semantics(_index_buffer)\n"
    "@gl_zuno_non_rmu_buffer = addrspace(_uniform), size(128), align(16), semantics(_zuno_no_rmu)\n"
    "@other = addrspace(_attribute_secondary), size(4), align(4)\n";

/* The IR after the named pass ran directly on `main`, whether it reported
 * a change, and whether it succeeded. */
struct direct_run {
    // Stays empty when the load or the pass fails, so callers check `result` before they search
    // it.
    std::string after;
    uint32_t changed = 0;
    int result = 0;
};
// No runner is involved: the pass rewrites `main` itself and no copy is made, so `after` shows the
// rewritten function under its own name.
direct_run run_on_main(const std::string &text, cmpbep_pass_run_fn run)
{
    direct_run r;
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void.
    // The explicit return below does the stopping and leaves `result` at 0.
    EXPECT_TRUE(shader) << messages;
    if (!shader)
        return r;
    // Value-initialised, so `changed` starts at 0 and a nonzero value afterwards comes from the
    // pass.
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.function = cmpbep_function_find(shader, "main");
    // Scratch memory shares the shader's arena, so there is no second arena to release here.
    ctx.scratch_arena = shader->arena;
    r.result = run(&ctx);
    r.changed = ctx.changed;
    // The function is verified and printed only after a successful run; a refused one may be half
    // rewritten.
    if (r.result) {
        EXPECT_EQ(ir_verify(ctx.function), "");
        r.after = kir_print(shader);
    }
    // The printout has to be taken before this, while the shader's functions still exist.
    cmpbep_shader_destroy(shader);
    return r;
}

/* Asks `main` for one variant besides itself: two targets, so the pass
 * runs on a copy of its own. */
void ask_for_variant(cmpbep_shader *shader, const char *variant)
{
    // The ASSERTs here leave only this helper, not the test that called it.
    cmpbep_function *f = cmpbep_function_find(shader, "main");
    ASSERT_TRUE(f);
    ASSERT_TRUE(cmpbep_meta_set_int_default(f->metadata, "current_variant_flags", 0));
    // `variant` must begin with "main_": the 5 skips those characters. "main_0x400" gives "0x400"
    // and so the target list "$0x400$0x1".
    const std::string targets = "$" + std::string(variant + 5) + "$0x1";
    ASSERT_TRUE(cmpbep_meta_set_string(f->metadata, "target_variants_flags", targets.c_str()));
}

/* Runs the variant pass through the runner: the copy is kept exactly
 * when `kept`, and every function verifies. Destroys the shader. */
void expect_variant_kept(cmpbep_shader *shader, const cmpbe_pass_desc *pass, const char *variant, bool kept)
{
    // `ctx.function` stays null, unlike in `run_on_main`: the runner gets the shader and the
    // module, and finds `main` and makes the copy from there.
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    // Success is expected whether or not the copy survives: a pass that finds nothing to rewrite
    // has not failed.
    EXPECT_EQ(cmpbep_pass_run(&ctx, pass), 1);
    // The copy is looked up by its full name, so this also checks that the runner named it after
    // the variant flags, as in "main_0x400".
    EXPECT_EQ(cmpbep_function_find(shader, variant) != nullptr, kept);
    // Walks the whole module, so `main` is verified too and not just the copy.
    for (cmpbep_function_cell *f = shader->module->functions; f; f = f->next)
        EXPECT_EQ(ir_verify(f->function), "") << f->function->name;
    // The shader is gone after this call; a caller that needs it again has to load it anew.
    cmpbep_shader_destroy(shader);
}

} // namespace

TEST(no_index_buffer_variant, index_reads_become_the_index_and_the_indexed_word_zero)
{
    struct variant_case {
        const char *name;
        const char *body;
        uint32_t changed;
        // The texts are in the printer's form, not the input's: `i32` comes out as `<1 x i32>` and
        // values are renumbered. The parameter written `%1` in the body is looked for as `%2`, so
        // "= add <1 x i32> %2, " says that the index itself replaced the indexed read.
        std::vector<std::pair<const char *, size_t>> counts; /* text, occurrences afterwards */
    };
    // The second case mirrors the first with one detail moved in each read: `@other` in place of
    // the index buffer, and offset 28 in place of 24. Both reads must survive. The third has no
    // counts, so it checks just the change flag and that the function verifies.
    const std::vector<variant_case> cases = {
        {"the index buffer read and the driver word at 24",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
         "  %2 = addr_of p32 addrspace(_attribute_secondary) @gl_zuno_IndexBuffer\n  %3 = uload_ei i32 %2, %1\n"
         "  %4 = buffer_of p32 addrspace(_uniform) @gl_zuno_non_rmu_buffer\n  %5 = constant i32 24\n"
         "  %6 = ld_uniform i32 %4, %5\n  %7 = add i32 %3, %6\n  ret %7\n}\n",
         1,
         {{"uload_ei", 0}, {"ld_uniform", 0}, {"= add <1 x i32> %2, ", 1}, {"constant <1 x i32> 0x0", 1}}},
        {"another word of the driver buffer and another buffer's indexed read stay",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
         "  %2 = addr_of p32 addrspace(_attribute_secondary) @other\n  %3 = uload_ei i32 %2, %1\n"
         "  %4 = buffer_of p32 addrspace(_uniform) @gl_zuno_non_rmu_buffer\n  %5 = constant i32 28\n"
         "  %6 = ld_uniform i32 %4, %5\n  %7 = add i32 %3, %6\n  ret %7\n}\n",
         0,
         {{"uload_ei", 1}, {"ld_uniform", 1}, {"= add <1 x i32>", 1}}},
        {"a stage without index reads",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  ret %1\n}\n", 0, {}},
    };
    for (const variant_case &c : cases) {
        SCOPED_TRACE(c.name);
        const direct_run r = run_on_main(std::string(symbols) + c.body, cmpbep_run_no_index_buffer_variant);
        // Fatal, because after a failure `after` is empty and the counts of 0 would hold for the
        // wrong reason.
        ASSERT_EQ(r.result, 1);
        EXPECT_EQ(r.changed, c.changed);
        for (const auto &[text, n] : c.counts)
            EXPECT_EQ(count_of(r.after, text), n) << text << "\n" << r.after;
    }
}

TEST(rewrite_sampler_transform_variant, transforms_give_their_input)
{
    // The sum uses the transform twice, so both operands have to be redirected to the parameter.
    const std::string with = std::string(symbols) +
                             "define <4 x f32> @main(<4 x f32>) entrypoint {\nentry:\n  %1 = getparam <4 x f32> 0\n"
                             "  %2 = external_transform <4 x f32> %1\n  %3 = fadd <4 x f32> %2, %2\n  ret %3\n}\n";
    const direct_run r = run_on_main(with, cmpbep_run_rewrite_sampler_transform_variant);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.changed, 1u);
    /* The sum reads the parameter itself. */
    const size_t at = r.after.find(" = getparam");
    ASSERT_NE(at, std::string::npos) << r.after;
    // Cuts out the value's id: from the last '%' before " = getparam" up to that text. For "  %2 =
    // getparam" this gives "%2", which spares the test from relying on the printer's numbering.
    const std::string param = r.after.substr(r.after.rfind('%', at), at - r.after.rfind('%', at));
    EXPECT_NE(r.after.find("fadd <4 x f32> " + param + ", " + param), std::string::npos) << r.after;

    const std::string without = std::string(symbols) +
                                "define <4 x f32> @main(<4 x f32>) entrypoint {\nentry:\n  %1 = getparam <4 x f32> 0\n"
                                "  ret %1\n}\n";
    EXPECT_EQ(run_on_main(without, cmpbep_run_rewrite_sampler_transform_variant).changed, 0u);

    /* A transform without its input is refused with a message. */
    const std::string empty = std::string(symbols) +
                              "define <4 x f32> @main() entrypoint {\nentry:\n  %1 = external_transform <4 x f32>\n"
                              "  ret %1\n}\n";
    // This case builds its own context instead of using `run_on_main`, because it needs a log
    // attached to the shader to read the message back.
    std::string messages;
    cmpbep_shader *shader = kir_load(empty, &messages);
    ASSERT_TRUE(shader) << messages;
    cmpbep_log log;
    // The log takes its memory from the shader's arena, so its text has to be copied out before
    // the shader is destroyed. The `log` object itself is a local that the shader points to, and
    // it must outlive the pass run.
    ASSERT_EQ(cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0), 1);
    shader->log = &log;
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.function = cmpbep_function_find(shader, "main");
    ctx.scratch_arena = shader->arena;
    EXPECT_EQ(cmpbep_run_rewrite_sampler_transform_variant(&ctx), 0);
    // One byte more than the log's length is reserved for the copy; the resize then trims the
    // string to the count that the copy returns.
    std::string text(cmpbep_log_get_length(&log) + 1, '\0');
    text.resize(cmpbep_log_copy_text(&log, text.data(), text.size()));
    EXPECT_NE(text.find("has no input"), std::string::npos) << text;
    cmpbep_shader_destroy(shader);
}

/* Through the runner: the variant copy stays only when the pass changed
 * it, and allocation failures fail the pass without leaks. */
TEST(variant_passes, the_runner_keeps_only_changed_copies)
{
    struct runner_case {
        const cmpbe_pass_desc *pass;
        // "main_" followed by the flag of the variant that the pass makes: 0x400 for the index
        // buffer pass, 0x40 for the sampler transform pass. `ask_for_variant` takes the flag back
        // out of this name.
        const char *variant; /* the copy's name */
        const char *body;
        bool kept;
    };
    const runner_case cases[] = {
        {&cmpbep_pass_no_index_buffer_variant, "main_0x400",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
         "  %2 = addr_of p32 addrspace(_attribute_secondary) @gl_zuno_IndexBuffer\n  %3 = uload_ei i32 %2, %1\n"
         "  ret %3\n}\n",
         true},
        {&cmpbep_pass_no_index_buffer_variant, "main_0x400",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  ret %1\n}\n", false},
        {&cmpbep_pass_rewrite_sampler_transform_variant, "main_0x40",
         "define <4 x f32> @main(<4 x f32>) entrypoint {\nentry:\n  %1 = getparam <4 x f32> 0\n"
         "  %2 = external_transform <4 x f32> %1\n  ret %2\n}\n",
         true},
    };
    for (const runner_case &c : cases) {
        // Two cases share a pass, so the suffix is what tells them apart in a failure report.
        SCOPED_TRACE(std::string(c.pass->name) + (c.kept ? " changing" : " idle"));
        const std::string text = std::string(symbols) + c.body;
        std::string messages;
        cmpbep_shader *shader = kir_load(text, &messages);
        ASSERT_TRUE(shader) << messages;
        // Has to come before the run: the metadata set here is what makes the runner try the
        // variant.
        ask_for_variant(shader, c.variant);
        expect_variant_kept(shader, c.pass, c.variant, c.kept);
    }
}

TEST(variant_passes, allocation_failures_fail_the_pass)
{
    /* Through the runner, on a copy of its own. */
    expect_allocation_failures_fail_the_pass(
        std::string(symbols) +
            "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
            "  %4 = buffer_of p32 addrspace(_uniform) @gl_zuno_non_rmu_buffer\n  %5 = constant i32 24\n"
            "  %6 = ld_uniform i32 %4, %5\n  %7 = add i32 %1, %6\n  ret %7\n}\n",
        &cmpbep_pass_no_index_buffer_variant, nullptr, [](cmpbep_shader *shader) {
            // Sets the same metadata as `ask_for_variant` would for "main_0x400".
            cmpbep_function *f = cmpbep_function_find(shader, "main");
            ASSERT_TRUE(cmpbep_meta_set_int_default(f->metadata, "current_variant_flags", 0));
            ASSERT_TRUE(cmpbep_meta_set_string(f->metadata, "target_variants_flags", "$0x400$0x1"));
        });
}

namespace {

/* A fragment main whose colour goes from an external transform through
 * `colour_code` (defines %5 from the transform %2) to the blend, with the
 * alpha test reading `alpha_code` (defines %11) first. */
std::string external(const char *module_attribs, const char *type, const char *colour_code, const char *alpha_code,
                     const char *extra = "")
{
    /* Without colour code the blend reads the transform itself. */
    const std::string transform = *colour_code ? "%2" : "%5";
    // The fixed tail reads `%5` for the blend and `%11` for the alpha test, so the fragments
    // passed in must define those. With colour code the transform is `%2` and the code derives
    // `%5` from it; without, the transform takes the name `%5` and alpha code has to refer to
    // that. `extra` lands before the alpha test and needs ids not used elsewhere, such as `%20`.
    // The blend carries a control dependency on the alpha test, which has to go when the test is
    // dropped.
    return std::string("!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n") +
           module_attribs + "define void @main(<4 x " + type + ">) entrypoint {\nentry:\n  %1 = getparam <4 x " +
           type + "> 0\n  " + transform + " = external_transform <4 x " + type + "> %1\n" + colour_code + alpha_code +
           extra +
           "  %10 = undef void\n  %12 = ktn_atest void %10, %11\n  control_dep %12\n"
           "  %13 = constant i32 0\n  %14 = ktn_blend void %5, %13\n  control_dep %14: %12\n  ret\n}\n";
}

} // namespace

/* The fast form drops the alpha test and hands the transform the
 * coefficients' offset; any other shape leaves the copy unchanged. */
TEST(fast_external_sampler_transform_variant, only_a_pass_through_shader_loses_its_alpha_test)
{
    const char *widened = "  %5 = fpext <4 x f32> %2\n";
    const char *zero_alpha = "  %11 = constant f32 0.\n";
    // The refused cases each depart from an accepted shape in one respect, so a failure points at
    // one condition. Reading the widened colour in both the blend and the alpha swizzle is
    // accepted, for instance, while the alpha test reading the transform directly beside a widened
    // blend is not.
    const struct {
        const char *name;
        std::string text;
        uint32_t changed;
    } cases[] = {
        {"widened to the blend, a zero alpha operand", external("", "f16", widened, zero_alpha), 1},
        {"the blend and an alpha swizzle of the transform, its only users",
         external("", "f16", "", "  %11 = swizzle f16 0s3 %5\n"), 1},
        {"the transform itself to the blend, a zero alpha operand", external("", "f16", "", zero_alpha), 1},
        {"the widened colour to the blend and to an alpha swizzle", external("", "f16", widened, "  %11 = swizzle f32 0s3 %5\n"),
         1},
        {"the shader writes depth", external("attribs = { @buffer_usage.depth_write = 1 }\n", "f16", widened, zero_alpha),
         0},
        {"the shader reads the stencil",
         external("attribs = { @buffer_usage.stencil_read = 1 }\n", "f16", widened, zero_alpha), 0},
        {"a kill", external("", "f16", widened, zero_alpha, "  %20 = constant b32 0\n  %21 = kill %20, %20, %20\n"), 0},
        {"four 32-bit lanes", external("", "f32", "", zero_alpha), 0},
        {"an alpha operand of another value", external("", "f16", widened, "  %11 = constant f32 0.5\n"), 0},
        {"the alpha test reads the transform, the blend its widening",
         external("", "f16", widened, "  %11 = swizzle f16 0s3 %2\n"), 0},
        {"the transform read by a third node",
         external("", "f16", "", zero_alpha, "  %20 = fmul <4 x f16> %5, %5\n"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const direct_run r = run_on_main(c.text, cmpbep_run_fast_external_sampler_transform_variant);
        ASSERT_EQ(r.result, 1);
        EXPECT_EQ(r.changed, c.changed) << r.after;
        // `changed` is 0 or 1 here, so 1 - `changed` expects no alpha test after a rewrite and the
        // single original one otherwise.
        EXPECT_EQ(count_of(r.after, "= ktn_atest"), 1u - c.changed) << r.after;
        EXPECT_EQ(count_of(r.after, "= ktn_blend"), 1u) << r.after;
        EXPECT_EQ(count_of(r.after, "offset_of <1 x i32> @gl_zuno_ColorSpaceCoeff"), c.changed) << r.after;
        if (c.changed) {
            /* The blend reads the two-operand transform (or its widening). */
            const size_t offset = r.after.find(" = offset_of");
            ASSERT_NE(offset, std::string::npos);
            // The id of the offset value, cut out from the last '%' before " = offset_of".
            const std::string id = r.after.substr(r.after.rfind('%', offset), offset - r.after.rfind('%', offset));
            // `%2` is the parameter in the printer's numbering, `%1` in the input. The newline in
            // the text pins the offset as the last operand and keeps an id such as `%1` from
            // matching the start of `%12`.
            EXPECT_EQ(count_of(r.after, "external_transform <4 x f16> %2, " + id + "\n"), 1u) << r.after;
        }
    }
}

namespace {

/* A fragment shader reading `per_sample` varyings per sample (word 0x50),
 * gl_FragCoord per sample, `textures` fetches from constant coordinates and,
 * when `fed`, one 2D fetch whose coordinate is a per-sample varying. */
std::string interpolated(uint32_t rev, int frag_coord_used, uint32_t per_sample, uint32_t textures, bool fed,
                         bool frag_coord_per_sample = true)
{
    // The header fits with room to spare, but `snprintf` would cut a longer one off silently, so
    // added globals need a larger buffer.
    char head[512];
    snprintf(head, sizeof(head),
             "!target { kind = fragment_shader, hw_rev = 0x%x }\n!context { backend = gles }\n"
             "@gl_FragCoord = addrspace(_attribute_secondary), size(16), align(16), semantics(_frag_coord), "
             "attribs = { @gles.is_used = %d }\n@uv = addrspace(_attribute_secondary), size(8), align(8)\n"
             "@t = addrspace(_sampler), size(1), align(1)\n",
             rev, frag_coord_used);
    std::string t = head;
    // Globals have to be written before the function that takes their addresses, hence a separate
    // loop from the one that emits the fetches.
    for (uint32_t k = 0; k < per_sample; ++k)
        t += "@v" + std::to_string(k) + " = addrspace(_attribute_secondary), size(16), align(16)\n";
    // `%1` is the per-sample word 0x50 and `%9` the per-fragment word 0x10. `gl_FragCoord` is
    // fetched in every shader built here; `frag_coord_used` changes just the attribute on its
    // global.
    t += std::string("define <4 x f32> @main() entrypoint {\nentry:\n  %1 = constant i32 0x50\n  %9 = constant i32 0x10\n"
                     "  %2 = addr_of p32 addrspace(_attribute_secondary) @gl_FragCoord\n  %3 = fld_var <4 x f32> %2, ") +
         (frag_coord_per_sample ? "%1" : "%9") + "\n"
         "  %4 = addr_of p16 addrspace(_sampler) @t\n  %5 = bitcast i16 %4\n  %6 = constant f32 0x0\n"
         "  %7 = constant <3 x i16> (0x0, 0x0, 0x0)\n  %8 = constant <4 x f16> (0x0, 0x0, 0x0, 0x0)\n";
    // Running total that ends in the return value, so every fetch and texture result has a user.
    std::string sum = "%3";
    // Generated ids start at 100, clear of the fixed `%1` to `%9`. The first varying takes `%100`
    // for its address and `%101` for its fetch, and its sum becomes `%102`.
    int id = 100;
    // Appends one addition and moves `sum` on to it, so the next value is added to the result of
    // this one.
    auto add = [&](const std::string &value) {
        const std::string s = "%" + std::to_string(id++);
        t += "  " + s + " = fadd <4 x f32> " + sum + ", " + value + "\n";
        sum = s;
    };
    for (uint32_t k = 0; k < per_sample; ++k) {
        const std::string a = "%" + std::to_string(id++), v = "%" + std::to_string(id++);
        t += "  " + a + " = addr_of p32 addrspace(_attribute_secondary) @v" + std::to_string(k) + "\n  " + v +
             " = fld_var <4 x f32> " + a + ", %1\n";
        add(v);
    }
    // Runs one step past `textures` for the fed fetch, so `textures` = 0 with `fed` set still
    // emits one. Without `fed` the extra step breaks out at once.
    for (uint32_t k = 0; k <= textures; ++k) {
        if (k == textures && !fed)
            break;
        std::string coordinate = "%8";
        if (k == textures) {
            const std::string a = "%" + std::to_string(id++), v = "%" + std::to_string(id++),
                              w = "%" + std::to_string(id++);
            // The `@uv` fetch also uses word 0x50, so a fed shader has one per-sample varying more
            // than `per_sample` says. The swizzle widens its two lanes to the four that the fetch
            // takes as coordinate.
            t += "  " + a + " = addr_of p32 addrspace(_attribute_secondary) @uv\n  " + v + " = fld_var <2 x f16> " +
                 a + ", %1\n  " + w + " = swizzle <4 x f16> 0s0100 " + v + "\n";
            coordinate = w;
        }
        const std::string x = "%" + std::to_string(id++);
        t += "  " + x + " = tex_tex { 5 _float _2d } <4 x f32> %5, %5, " + coordinate + ", %6, %7\n";
        add(x);
    }
    return t + "  ret " + sum + "\n}\n";
}

} // namespace

/* Whether the per-fragment copy is made, and which varyings it changes. */
TEST(per_fragment_interpolation_variant, the_copy_is_made_where_it_pays)
{
    constexpr uint32_t no_feature = 0x0e0000, with_53 = 0x130000, with_50 = 0x0f0000;
    // `per_fragment` counts `gl_FragCoord`, the `per_sample` varyings and, when fed, `@uv`. The
    // first case gives 1 + 1 + 1 = 3, the second 1 + 1 = 2. On `with_50` just `gl_FragCoord`
    // moves, so the count is 1 out of four fetches.
    const struct {
        const char *name;
        std::string text;
        uint32_t changed;
        size_t per_fragment; /* fetches left at word 0x10 */
    } cases[] = {
        {"a fetch fed per sample, at any cost", interpolated(no_feature, 0, 1, 30, true), 1, 3},
        {"gl_FragCoord used", interpolated(no_feature, 1, 1, 30, false), 1, 2},
        {"neither, nor cost counted without feature 53", interpolated(no_feature, 0, 3, 2, false), 0, 0},
        {"three per-sample varyings and two texture fetches: cheap", interpolated(with_53, 0, 2, 2, false), 1, 3},
        {"the same with twenty texture fetches: too dear", interpolated(with_53, 0, 2, 20, false), 0, 0},
        {"per-sample hardware and gl_FragCoord used: only gl_FragCoord", interpolated(with_50, 1, 2, 0, true), 1, 1},
        {"per-sample hardware without gl_FragCoord", interpolated(with_50, 0, 2, 0, true), 0, 0},
        /* Nothing to rewrite: no copy. */
        {"per-sample hardware, gl_FragCoord used but read per fragment",
         interpolated(with_50, 1, 2, 0, true, false), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const direct_run r = run_on_main(c.text, cmpbep_run_per_fragment_interpolation_variant);
        ASSERT_EQ(r.result, 1);
        EXPECT_EQ(r.changed, c.changed) << r.after;
        // An unchanged shader may hold per-fragment reads already, as the last case does, so the
        // counts below apply to rewritten ones.
        if (!c.changed)
            continue;
        /* The fetches whose word operand is a constant 0x10. */
        std::set<std::string> cleared;
        // Collects the ids of all constants 0x10, since the body defines one itself and the pass
        // may add another. The newline in the text keeps 0x100 and the like from matching.
        for (size_t at = r.after.find(" = constant <1 x i32> 0x10\n"); at != std::string::npos;
             at = r.after.find(" = constant <1 x i32> 0x10\n", at + 1))
            cleared.insert(r.after.substr(r.after.rfind('%', at), at - r.after.rfind('%', at)));
        // Despite its name, `per_sample` ends up as the number of all varying fetches, the
        // per-fragment ones included.
        size_t per_fragment = 0, per_sample = 0;
        for (size_t at = r.after.find("= fld_var"); at != std::string::npos; at = r.after.find("= fld_var", at + 1)) {
            // The word is the last operand, so it lies between the last space and the end of the
            // line: "= fld_var <4 x f32> %3, %2" gives "%2".
            const size_t end = r.after.find('\n', at), word = r.after.rfind(' ', end) + 1;
            per_fragment += cleared.count(r.after.substr(word, end - word));
            ++per_sample;
        }
        EXPECT_EQ(per_fragment, c.per_fragment) << r.after;
        // If some fetch was left alone, the total exceeds `per_fragment` and the constant 0x50
        // must still be there once. If all were moved, as with 3 of 3 in the first case, it has no
        // user left and must be gone.
        EXPECT_EQ(count_of(r.after, "constant <1 x i32> 0x50"), per_sample > per_fragment ? 1u : 0u) << r.after;
    }
}

/* Through the runner: variant copies kept only when changed; out of memory
 * fails the pass without leaks. */
TEST(variant_passes, the_late_variants_keep_their_copies_only_when_changed)
{
    // Each pass has a kept and a dropped case. For the interpolation pass the two shaders differ
    // just in whether `gl_FragCoord` is marked as used; for the transform pass the dropped one has
    // 32-bit lanes.
    const struct {
        const cmpbe_pass_desc *pass;
        const char *variant;
        std::string text;
        bool kept;
    } cases[] = {
        {&cmpbep_pass_fast_external_sampler_transform_variant, "main_0x2000",
         external("", "f16", "  %5 = fpext <4 x f32> %2\n", "  %11 = constant f32 0.\n"), true},
        {&cmpbep_pass_fast_external_sampler_transform_variant, "main_0x2000",
         external("", "f32", "  %5 = swizzle <4 x f32> 0s0123 %2\n", "  %11 = constant f32 0.\n"), false},
        {&cmpbep_pass_per_fragment_interpolation_variant, "main_0x800", interpolated(0x0e0000, 1, 1, 0, false), true},
        {&cmpbep_pass_per_fragment_interpolation_variant, "main_0x800", interpolated(0x0e0000, 0, 1, 0, false),
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pass->name) + (c.kept ? " changing" : " idle"));
        cmpbep_shader *shader = kir_load(c.text);
        ASSERT_TRUE(shader);
        ask_for_variant(shader, c.variant);
        expect_variant_kept(shader, c.pass, c.variant, c.kept);
        // Works from the text, since `expect_variant_kept` has already destroyed the shader. The
        // callback requests the same variant on the shader it is handed; without that the runner
        // would have no copy to make.
        if (c.kept)
            expect_allocation_failures_fail_the_pass(c.text, c.pass, nullptr, [&](cmpbep_shader *s) {
                ask_for_variant(s, c.variant);
            });
    }
}
