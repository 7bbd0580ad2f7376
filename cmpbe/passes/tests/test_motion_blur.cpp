/* The motion-blur shortcut: which sums it takes (four samples of one
 * texture along a delta read from that texture), what it leaves alone,
 * the two functions it leaves, and allocation failures. */
#include <string>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

struct blur_shape {
    int samples = 4;
    bool weighted = false;      /* each sample times 0.25 */
    bool extra = false;         /* one more addend that is not a sample */
    bool uniform_delta = false; /* delta from a uniform, not from the texture */
    const char *attribs = "";   /* function attributes */
};

/* The unrolled loop the front end and the early passes leave: delta read
 * at uv, then sum over k of texture(t, uv + k * delta), the last sample
 * the one the root FADD adds. */
std::string blur_shader(const blur_shape &s)
{
    static const char *const halves[] = {"0x0", "0x3c00", "0x4000", "0x4200", "0x4400"};
    std::string t = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                    "@uv = addrspace(_attribute_secondary), size(1), align(1)\n"
                    "@t = addrspace(_sampler), size(1), align(1)\n"
                    "@d = addrspace(_uniform), size(4), align(4)\n"
                    "define void @main() entrypoint ";
    t += s.attribs;
    t += " {\nentry:\n"
         "  %1 = addr_of p16 addrspace(_sampler) @t\n  %2 = bitcast i16 %1\n"
         "  %3 = addr_of p32 addrspace(_attribute_secondary) @uv\n  %4 = constant i32 0x50\n"
         "  %5 = fld_var <2 x f16> %3, %4\n  %6 = swizzle <4 x f16> 0s0100 %5\n  %7 = constant f32 0x0\n"
         "  %8 = constant <3 x i16> (0x0, 0x0, 0x0)\n"
         "  %9 = tex_tex { 5 _barrier _float _2d } <4 x f16> %2, %2, %6, %7, %8\n    control_dep %9\n";
    t += s.uniform_delta ? "  %10 = buffer_of p32 addrspace(_uniform) @d\n  %11 = offset_of i32 @d\n"
                           "  %12 = ld_uniform <2 x f16> %10, %11\n"
                         : "  %10 = constant i32 0\n  %11 = constant i32 0\n  %12 = swizzle <2 x f16> 0s01 %9\n";
    t += "  %13 = constant <4 x f16> (0x3400, 0x3400, 0x3400, 0x3400)\n";
    int id = 14, previous = 9, sum = -1;
    for (int k = 0; k < s.samples; ++k) {
        const std::string half = halves[k];
        const int c = id++, step = id++, coord = id++, wide = id++, sample = id++;
        t += "  %" + std::to_string(c) + " = constant <2 x f16> (" + half + ", " + half + ")\n";
        t += "  %" + std::to_string(step) + " = fmul <2 x f16> %12, %" + std::to_string(c) + "\n";
        t += "  %" + std::to_string(coord) + " = fadd <2 x f16> %5, %" + std::to_string(step) + "\n";
        t += "  %" + std::to_string(wide) + " = swizzle <4 x f16> 0s0100 %" + std::to_string(coord) + "\n";
        t += "  %" + std::to_string(sample) + " = tex_tex { 5 _barrier _float _2d } <4 x f16> %2, %2, %" +
             std::to_string(wide) + ", %7, %8\n    control_dep %" + std::to_string(sample) + ": %" +
             std::to_string(previous) + "\n";
        previous = sample;
        int term = sample;
        if (s.weighted) {
            term = id++;
            t += "  %" + std::to_string(term) + " = fmul <4 x f16> %" + std::to_string(sample) + ", %13\n";
        }
        if (k == 0 && s.extra) {
            const int first = id++;
            t += "  %" + std::to_string(first) + " = fadd <4 x f16> %6, %" + std::to_string(term) + "\n";
            sum = first;
            continue;
        }
        if (sum < 0) {
            sum = term;
            continue;
        }
        const int add = id++;
        t += "  %" + std::to_string(add) + " = fadd <4 x f16> %" + std::to_string(sum) + ", %" +
             std::to_string(term) + "\n";
        sum = add;
    }
    const int zero = id++, blend = id++;
    t += "  %" + std::to_string(zero) + " = constant i32 0\n  %" + std::to_string(blend) + " = ktn_blend void %" +
         std::to_string(sum) + ", %" + std::to_string(zero) + "\n    control_dep %" + std::to_string(blend) + ": %" +
         std::to_string(previous) + "\n  ret\n}\n";
    return t;
}

struct blur_run {
    std::string before, after;
    uint32_t functions = 0;
};

blur_run run_blur(const std::string &text)
{
    blur_run r;
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    EXPECT_TRUE(shader) << messages << "\n" << text;
    if (!shader)
        return r;
    /* What the runner sweeps after any pass is swept first. */
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
        EXPECT_EQ(cmpbep_function_sweep_unused_nodes(c->function), 1);
    r.before = kir_print(shader);
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    EXPECT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_motion_blur_opt), 1);
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next) {
        ++r.functions;
        EXPECT_EQ(ir_verify(c->function), "") << c->function->name;
    }
    r.after = kir_print(shader);
    cmpbep_shader_destroy(shader);
    return r;
}

} // namespace

/* Four samples, plain or weighted with one more addend: the module holds
 * the unchanged function under its name first and the "_nolod" variant
 * that tests delta against 0.0 and takes one sample times 4.0. */
TEST(motion_blur_opt, four_samples_along_delta_get_the_no_lod_variant)
{
    struct taken_case {
        const char *golden;
        blur_shape shape;
    };
    taken_case cases[2];
    cases[0].golden = "motion_blur_four";
    cases[1].golden = "motion_blur_weighted_extra";
    cases[1].shape.weighted = cases[1].shape.extra = true;
    for (const taken_case &c : cases) {
        SCOPED_TRACE(c.golden);
        const blur_run r = run_blur(blur_shader(c.shape));
        ASSERT_EQ(r.functions, 2u) << r.after;
        EXPECT_TRUE(kir_matches_golden(r.after, std::string("passes/tests/fixtures/") + c.golden + ".golden.kir"));
        const size_t variant = r.after.find("define  @main_nolod() entrypoint attribs = {@gles.is_no_lod=true}");
        ASSERT_NE(variant, std::string::npos) << r.after;
        EXPECT_LT(r.after.find("define  @main() entrypoint"), variant);
        const std::string first = r.after.substr(0, variant), second = r.after.substr(variant);
        /* The copy keeps the four ordered samples; the variant tests every
         * lane of delta, multiplies one sample by 4.0 and joins. */
        EXPECT_EQ(count_of(first, "_barrier"), 5u);
        EXPECT_EQ(count_of(second, "_barrier"), 0u);
        EXPECT_EQ(count_of(second, "fcmp _oeq <2 x b16>"), 1u);
        EXPECT_EQ(count_of(second, "bcmp_all"), 1u);
        EXPECT_EQ(count_of(second, "(0x4400, 0x4400, 0x4400, 0x4400)"), 1u);
        EXPECT_EQ(count_of(second, "= phi <4 x f16>"), 1u);
        EXPECT_EQ(count_of(second, "tex_tex"), 5u);
        EXPECT_EQ(count_of(second, "ktn_blend void %"), 1u);
    }
}

/* What is not taken stays as it was, in one function: three or five
 * samples, a delta from a uniform, a function with "mrtt" or one that is
 * already a "_nolod" variant. */
TEST(motion_blur_opt, other_sums_are_left_alone)
{
    struct left_case {
        const char *name;
        blur_shape shape;
    };
    left_case cases[5];
    cases[0].name = "three samples";
    cases[0].shape.samples = 3;
    cases[1].name = "five samples";
    cases[1].shape.samples = 5;
    cases[2].name = "a uniform delta";
    cases[2].shape.uniform_delta = true;
    cases[3].name = "mrtt set";
    cases[3].shape.attribs = "attribs = { @mrtt = 2 }";
    cases[4].name = "already the variant";
    cases[4].shape.attribs = "attribs = { @gles.is_no_lod = 1 }";
    for (const left_case &c : cases) {
        SCOPED_TRACE(c.name);
        const blur_run r = run_blur(blur_shader(c.shape));
        EXPECT_EQ(r.functions, 1u);
        EXPECT_EQ(r.after, r.before);
    }
}

TEST(motion_blur_opt, allocation_failures_fail_the_pass)
{
    blur_shape shape;
    shape.weighted = true;
    expect_allocation_failures_fail_the_pass(blur_shader(shape), &cmpbep_pass_motion_blur_opt, [](cmpbep_shader *s) {
        uint32_t functions = 0;
        for (cmpbep_function_cell *c = s->module->functions; c; c = c->next, ++functions)
            EXPECT_EQ(ir_verify(c->function), "");
        EXPECT_EQ(functions, 2u);
    });
}
