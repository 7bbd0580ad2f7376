/* The variant passes: what each rewrites, when it reports a change, and
 * that the runner keeps a variant copy only then. */
#include <string>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

const char symbols[] =
    "!target { kind = tessellation_control_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
    "@gl_zuno_IndexBuffer = addrspace(_attribute_secondary), size(4), align(4), semantics(_index_buffer)\n"
    "@gl_zuno_non_rmu_buffer = addrspace(_uniform), size(128), align(16), semantics(_zuno_no_rmu)\n"
    "@other = addrspace(_attribute_secondary), size(4), align(4)\n";

/* The IR after the named pass ran directly on `main`, whether it reported
 * a change, and whether it succeeded. */
struct direct_run {
    std::string after;
    uint32_t changed = 0;
    int result = 0;
};
direct_run run_on_main(const std::string &text, cmpbep_pass_run_fn run)
{
    direct_run r;
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    EXPECT_TRUE(shader) << messages;
    if (!shader)
        return r;
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.function = cmpbep_function_find(shader, "main");
    ctx.scratch_arena = shader->arena;
    r.result = run(&ctx);
    r.changed = ctx.changed;
    if (r.result) {
        EXPECT_EQ(ir_verify(ctx.function), "");
        r.after = kir_print(shader);
    }
    cmpbep_shader_destroy(shader);
    return r;
}

} // namespace

TEST(no_index_buffer_variant, index_reads_become_the_index_and_the_indexed_word_zero)
{
    struct variant_case {
        const char *name;
        const char *body;
        uint32_t changed;
        std::vector<std::pair<const char *, size_t>> counts; /* text, occurrences afterwards */
    };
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
        ASSERT_EQ(r.result, 1);
        EXPECT_EQ(r.changed, c.changed);
        for (const auto &[text, n] : c.counts)
            EXPECT_EQ(count_of(r.after, text), n) << text << "\n" << r.after;
    }
}

TEST(rewrite_sampler_transform_variant, transforms_give_their_input)
{
    const std::string with = std::string(symbols) +
                             "define <4 x f32> @main(<4 x f32>) entrypoint {\nentry:\n  %1 = getparam <4 x f32> 0\n"
                             "  %2 = external_transform <4 x f32> %1\n  %3 = fadd <4 x f32> %2, %2\n  ret %3\n}\n";
    const direct_run r = run_on_main(with, cmpbep_run_rewrite_sampler_transform_variant);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.changed, 1u);
    /* The sum reads the parameter itself. */
    const size_t at = r.after.find(" = getparam");
    ASSERT_NE(at, std::string::npos) << r.after;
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
    std::string messages;
    cmpbep_shader *shader = kir_load(empty, &messages);
    ASSERT_TRUE(shader) << messages;
    cmpbep_log log;
    ASSERT_EQ(cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0), 1);
    shader->log = &log;
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.function = cmpbep_function_find(shader, "main");
    ctx.scratch_arena = shader->arena;
    EXPECT_EQ(cmpbep_run_rewrite_sampler_transform_variant(&ctx), 0);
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
        SCOPED_TRACE(std::string(c.pass->name) + (c.kept ? " changing" : " idle"));
        const std::string text = std::string(symbols) + c.body;
        auto with_targets = [&](cmpbep_shader *shader) {
            cmpbep_function *f = cmpbep_function_find(shader, "main");
            ASSERT_TRUE(f);
            ASSERT_TRUE(cmpbep_meta_set_int_default(f->metadata, "current_variant_flags", 0));
            /* Two targets: the pass runs on a copy of its own. */
            const std::string targets = "$" + std::string(c.variant + 5) + "$0x1";
            ASSERT_TRUE(cmpbep_meta_set_string(f->metadata, "target_variants_flags", targets.c_str()));
        };
        std::string messages;
        cmpbep_shader *shader = kir_load(text, &messages);
        ASSERT_TRUE(shader) << messages;
        with_targets(shader);
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        ASSERT_EQ(cmpbep_pass_run(&ctx, c.pass), 1);
        EXPECT_EQ(cmpbep_function_find(shader, c.variant) != nullptr, c.kept);
        for (cmpbep_function_cell *f = shader->module->functions; f; f = f->next)
            EXPECT_EQ(ir_verify(f->function), "") << f->function->name;
        cmpbep_shader_destroy(shader);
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
            cmpbep_function *f = cmpbep_function_find(shader, "main");
            ASSERT_TRUE(cmpbep_meta_set_int_default(f->metadata, "current_variant_flags", 0));
            ASSERT_TRUE(cmpbep_meta_set_string(f->metadata, "target_variants_flags", "$0x400$0x1"));
        });
}
