/* spirv_inline_blend_shader: blends of targets that need a blend shader
 * become calls of one generated function per target, with the colour
 * widened to its input; the others stay for the blend unit. */
#include <string>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/zuno_cmpbe.h"
#include "pass_test_util.h"

namespace {

/* Target 1 blends a half colour twice, target 2 a 16-bit integer colour,
 * target 0 the half colour; a function that is not an entry point blends
 * into target 1 too. */
std::string blends(const char *scalar_types)
{
    return std::string("!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = spirv }\n"
                       "attribs = { @spirv.spdf_scalar_types = @") +
           scalar_types +
           " }\n"
           "define void @helper(<4 x f16>) {\nentry:\n  %1 = getparam <4 x f16> 0\n  %2 = constant i32 1\n"
           "  %3 = ktn_blend void %1, %2\n  control_dep %3\n  ret\n}\n"
           "define void @main(<4 x f16>, <4 x i16>) entrypoint {\nentry:\n  %1 = getparam <4 x f16> 0\n"
           "  %2 = getparam <4 x i16> 1\n  %3 = constant i32 1\n  %4 = ktn_blend void %1, %3\n  control_dep %4\n"
           "  %5 = ktn_blend void %1, %3\n  control_dep %5: %4\n  %6 = constant i32 2\n"
           "  %7 = ktn_blend void %2, %6\n  control_dep %7: %5\n  %8 = constant i32 0\n"
           "  %9 = ktn_blend void %1, %8\n  control_dep %9: %7\n  ret\n}\n";
}

struct inlined {
    int result = 0;
    std::string after, log;
};

/* The pass with targets 1 and 2 needing a blend shader of `state`. */
inlined run(const std::string &text, const blend_shader_state *state, const cmpbe_pass_desc *then = nullptr)
{
    inlined r;
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    EXPECT_TRUE(shader) << messages;
    if (!shader)
        return r;
    cmpbep_log log;
    EXPECT_EQ(cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0), 1);
    shader->log = &log;
    cmpbe_spirv_state s{};
    s.need_blend_shader[1] = s.need_blend_shader[2] = 1;
    s.blend_state[1] = s.blend_state[2] = state;
    shader->spirv_state = &s;
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    r.result = cmpbep_pass_run(&ctx, &cmpbep_pass_spirv_inline_blend_shader);
    if (r.result && then)
        r.result = cmpbep_pass_run(&ctx, then);
    if (r.result) {
        for (cmpbep_function_cell *f = shader->module->functions; f; f = f->next)
            EXPECT_EQ(ir_verify(f->function), "") << f->function->name;
        r.after = kir_print(shader);
    }
    r.log.assign(cmpbep_log_get_length(&log) + 1, '\0');
    r.log.resize(cmpbep_log_copy_text(&log, r.log.data(), r.log.size()));
    shader->spirv_state = nullptr;
    cmpbep_shader_destroy(shader);
    return r;
}

blend_shader_state plain_state()
{
    blend_shader_state s{};
    s.bits[0] = 1u << 14 | 2u << 18 | 1u << 25 | 2u << 29; /* format 0, blending off */
    s.bits[1] = 3u << 1 | 15u << 13;                        /* every channel written */
    return s;
}

/* The text of function `name` in a print. */
std::string function_text(const std::string &print, const std::string &name)
{
    const size_t at = print.find(" @" + name + "(");
    return at == std::string::npos ? std::string() : print.substr(at, print.find("\n}", at) - at);
}

} // namespace

TEST(spirv_inline_blend_shader, blends_needing_a_shader_call_one_function_per_target)
{
    const blend_shader_state state = plain_state();
    for (const char *types : {"FFCF", "FFUF"}) {
        SCOPED_TRACE(types);
        const inlined r = run(blends(types), &state);
        ASSERT_EQ(r.result, 1) << r.log;
        const std::string main = function_text(r.after, "main"), helper = function_text(r.after, "helper");
        ASSERT_FALSE(main.empty()) << r.after;
        /* Target 1's function built once for its two blends, target 2's
         * for the integer colour; target 0 keeps its blend, and so does the
         * function that is not an entry point. */
        EXPECT_EQ(count_of(r.after, "define  @__blend1("), 1u) << r.after;
        EXPECT_EQ(count_of(r.after, "define  @__blend2("), 1u) << r.after;
        EXPECT_EQ(count_of(main, "call @__blend1 "), 2u) << main;
        EXPECT_EQ(count_of(main, "call @__blend2 "), 1u) << main;
        EXPECT_EQ(count_of(main, "= ktn_blend"), 1u) << main;
        EXPECT_EQ(count_of(helper, "= ktn_blend"), 1u) << helper;
        /* The half colour widened to the input, the integer one widened
         * by its signedness and bit-cast. */
        EXPECT_EQ(count_of(main, "= fpext <4 x f32>"), 2u) << main;
        const bool is_signed = types[2] == 'C';
        EXPECT_EQ(count_of(main, "= sext <4 x i32>"), is_signed ? 1u : 0u) << main;
        EXPECT_EQ(count_of(main, "= zext <4 x i32>"), is_signed ? 0u : 1u) << main;
        EXPECT_EQ(count_of(main, "= bitcast <4 x f32>"), 1u) << main;
    }
    /* Inlined afterwards, as the pipeline does: no call is left. */
    const inlined r = run(blends("FFUF"), &state, &cmpbep_pass_inline_functions);
    ASSERT_EQ(r.result, 1) << r.log;
    EXPECT_EQ(count_of(function_text(r.after, "main"), "call "), 0u) << r.after;
}

TEST(spirv_inline_blend_shader, a_state_the_generator_refuses_fails_the_pass)
{
    blend_shader_state refused = plain_state();
    refused.bits[1] |= 6u << 8; /* sample mode 6 */
    const inlined r = run(blends("FFUF"), &refused);
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.log.find("the blend shader of render target 1 cannot be built"), std::string::npos) << r.log;
    EXPECT_EQ(run(blends("FFUF"), nullptr).result, 0) << "a target needing a shader without its state";
}

TEST(spirv_inline_blend_shader, an_exhausted_arena_fails_the_pass)
{
    static const blend_shader_state state = plain_state();
    static cmpbe_spirv_state s{};
    s.need_blend_shader[1] = s.need_blend_shader[2] = 1;
    s.blend_state[1] = s.blend_state[2] = &state;
    expect_allocation_failures_fail_the_pass(
        blends("FFCF"), &cmpbep_pass_spirv_inline_blend_shader,
        [](cmpbep_shader *shader) { shader->spirv_state = nullptr; },
        [](cmpbep_shader *shader) { shader->spirv_state = &s; });
}
