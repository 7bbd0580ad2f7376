/* Texture rewrites: zero-bias samples become explicit level-0 samples in
 * every stage but fragment, where only a coordinate the same for every
 * invocation allows it; filtered lookups mark their sampler variable,
 * through local pointer variables, and walks that find no sampler end. */
#include <string>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

// The text before the function: `kind` picks the stage, @s and @t are two samplers so that a mark
// on one can be told from a mark on the other, and @u holds the 16 bytes that sample() loads its
// uniform coordinate from.
std::string header(const char *kind)
{
    return std::string("!target { kind = ") + kind + ", hw_rev = 0x130000 }\n!context { backend = gles }\n" +
           "@s = addrspace(_sampler), size(4), align(4)\n@t = addrspace(_sampler), size(4), align(4)\n" +
           "@u = addrspace(_uniform), size(16), align(16)\n";
}

/* A sample of sampler @s at `coordinate` (an IR line defining %9) with
 * bias `bias`, and a discard after it. */
std::string sample(const char *coordinate, const char *bias)
{
    // `coordinate` is placed after %8, so it can build %9 from the input %1 or from the uniform
    // load %8; the load is there even when unused. The operands of the sample are the sampler, %4,
    // the coordinate, the bias and the 32-bit offsets %5. The control_dep lines chain the discard
    // to the sample, the order the rewrite has to carry over.
    return std::string("define <4 x f32> @main(<2 x f32>, b32) entrypoint {\nentry:\n  %1 = getparam <2 x f32> 0\n"
                       "  %2 = getparam b32 1\n  %3 = addr_of p32 addrspace(_sampler) @s\n  %4 = constant i32 0x0\n"
                       "  %5 = constant <2 x i32> (0x0, 0x0)\n  %6 = ") +
           bias + "\n  %7 = buffer_of p32 addrspace(_uniform) @u\n  %8 = ld_uniform <2 x f32> %7, %4\n  %9 = " +
           coordinate + "\n  %10 = tex_tex { 0 _barrier _float _2d } <4 x f32> %3, %4, %9, %6, %5\n  control_dep %10\n" +
           "  %11 = discard %2, %2, %2\n  control_dep %11 : %10\n  ret %10\n}\n";
}

} // namespace

TEST(rewrite_tex_ops, zero_bias_samples_take_level_zero_where_the_level_is_known)
{
    struct tex_case {
        const char *name, *kind, *coordinate, *bias;
        bool rewritten;
    };
    // Biases are given as float bits: 0x3f800000 is 1.0 and 0x3f000000 is 0.5. -0.0 is 0x80000000,
    // so a pass that only compared the bits with zero would miss that case. Each fragment case
    // changes one thing, the source of the coordinate or the bias, and only the uniform coordinate
    // with a zero bias is rewritten.
    const tex_case cases[] = {
        {"vertex: any coordinate", "vertex_shader", "fadd <2 x f32> %1, %1", "constant f32 0x0", true},
        {"vertex: a bias of -0.0 is no bias", "vertex_shader", "fadd <2 x f32> %1, %1", "constant f32 0x80000000",
         true},
        {"vertex: a non-zero bias stays", "vertex_shader", "fadd <2 x f32> %1, %1", "constant f32 0x3f800000", false},
        {"fragment: a coordinate from an input stays", "fragment_shader", "fadd <2 x f32> %1, %1",
         "constant f32 0x0", false},
        {"fragment: a coordinate from uniforms and constants", "fragment_shader", "fmul <2 x f32> %8, %8",
         "constant f32 0x0", true},
        {"fragment: a uniform coordinate with a bias stays", "fragment_shader", "fmul <2 x f32> %8, %8",
         "constant f32 0x3f000000", false},
    };
    for (const tex_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = header(c.kind) + sample(c.coordinate, c.bias);
        pass_run_twice r = run_pass_twice(text, &cmpbep_pass_rewrite_tex_ops);
        ASSERT_TRUE(r.shader);
        // The brace in "= tex_tex {" keeps it from matching tex_tex_grd, so the two counts show
        // that the old sample was replaced and not merely joined by a new one.
        EXPECT_EQ(count_of(r.after, "= tex_tex_grd"), c.rewritten ? 1u : 0u) << r.after;
        EXPECT_EQ(count_of(r.after, "= tex_tex {"), c.rewritten ? 0u : 1u) << r.after;
        if (c.rewritten) {
            /* Level 0.0 given, no implicit derivatives, the offsets at 16
             * bits, the ordering before the discard kept. */
            EXPECT_NE(r.after.find("tex_tex_grd { 0 _float _2d }"), std::string::npos) << r.after;
            EXPECT_EQ(count_of(r.after, "= itrunc <2 x i16>"), 1u) << r.after;
            cmpbep_node *grd = nullptr, *discard = nullptr;
            // The function has a single block, so its node list holds both the sample and the
            // discard; they are found by opcode, as the pass puts a new node in place of the
            // sample.
            for (cmpbep_node *n = cmpbep_function_find(r.shader, "main")->cfg->entry->head; n; n = n->next) {
                if (n->op == CMPBE_OP_TEX_TEX_GRD)
                    grd = n;
                if (n->op == CMPBE_OP_DISCARD)
                    discard = n;
            }
            EXPECT_TRUE(grd && discard) << r.after;
            // EXPECT_TRUE does not leave the test, so the null pointers must be kept from the
            // checks below; the shader is released before going on to the next case.
            if (!grd || !discard) {
                cmpbep_shader_destroy(r.shader);
                continue;
            }
            EXPECT_TRUE(cmpbep_node_is_pinned(grd));
            EXPECT_TRUE(cmpbep_node_has_dependency_edge(grd, discard));
            // The level sits at index 3, where the bias was. It must be exactly +0.0: in the -0.0
            // case, passing the old bias on as the level would leave 0x80000000 here.
            const cmpbep_node *level = cmpbep_node_get_operand(grd, 3);
            EXPECT_EQ(level->type, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 1));
            EXPECT_EQ(cmpbep_node_const_lane_bits(level, 0), 0u);
            // A second run finds nothing more to rewrite, so the offsets are not truncated again.
            EXPECT_EQ(r.again, r.after);
        }
        cmpbep_shader_destroy(r.shader);
    }
}

TEST(rewrite_tex_ops, allocation_failures_fail_the_pass)
{
    // A fragment sample that is rewritten, so the failures can hit the check of the coordinate as
    // well as the building of the new nodes.
    expect_allocation_failures_fail_the_pass(header("fragment_shader") +
                                                 sample("fmul <2 x f32> %8, %8", "constant f32 0x0"),
                                             &cmpbep_pass_rewrite_tex_ops);
}

TEST(sampler_srgb_workaround, filtered_lookups_mark_their_sampler)
{
    struct srgb_case {
        const char *name;
        const char *body;
        bool s_marked, t_marked;
    };
    // Completes the instruction each body leaves open after its first operand, then returns its
    // result. A body therefore has to end in the sampler operand and name its lookup %7, and may
    // not define %1, %4, %5 or %6, which `params` takes.
    const char *const operands = "%4, %1, %5, %6\n  ret %7\n}\n";
    const std::string params = "define <4 x f32> @main(<2 x f32>) entrypoint {\nentry:\n  %1 = getparam <2 x f32> 0\n"
                               "  %4 = constant i32 0x0\n  %5 = constant f32 0x0\n  %6 = constant <2 x i32> (0x0, 0x0)\n";
    // In the pointer variable case the lookup's base is a load from the alloca, so @t is reached
    // only through the value stored there. In the last case the base is a parameter that is no
    // sampler pointer, and the pass must still succeed.
    const std::vector<srgb_case> cases = {
        {"a sample of @s", "  %3 = addr_of p32 addrspace(_sampler) @s\n  %7 = tex_tex { 0 _float _2d } <4 x f32> %3, ",
         true, false},
        {"a texel fetch only", "  %3 = addr_of p32 addrspace(_sampler) @t\n"
                               "  %7 = tex_tex_index { 0 _float _2d } <4 x f32> %3, ",
         false, false},
        {"through a local pointer variable",
         "  %2 = alloca p32 addrspace(_thread_local) 4, 4\n  %3 = addr_of p32 addrspace(_sampler) @t\n"
         "  %8 = store p32 addrspace(_sampler) %2, %3\n  %9 = load p32 addrspace(_sampler) %2\n"
         "  %7 = tex_tex { 0 _float _2d } <4 x f32> %9, ",
         false, true},
        {"a parameter as the base: no sampler, no mark",
         "  %3 = getparam <2 x f32> 0\n  %7 = tex_tex { 0 _float _2d } <4 x f32> %3, ", false, false},
    };
    for (const srgb_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = header("fragment_shader") + params + c.body + operands;
        pass_run_twice r = run_pass_twice(text, &cmpbep_pass_cmpbep_sampler_srgb_workaround);
        ASSERT_TRUE(r.shader);
        // A missing symbol or missing metadata counts as unmarked.
        auto marked = [&](const char *name) {
            const cmpbep_symbol *s = cmpbep_symbol_find(r.shader, name, CMPBEP_AS_SAMPLER);
            return s && cmpbep_meta_get_int(s->metadata, "non_texelFetch_use") == 1;
        };
        // Both samplers are checked in every case, so a mark on the wrong one fails too.
        EXPECT_EQ(marked("s"), c.s_marked);
        EXPECT_EQ(marked("t"), c.t_marked);
        cmpbep_shader_destroy(r.shader);
    }
}

/* A sampler chosen by PHIs in a loop: the walk along operand 0 meets a
 * PHI cycle and ends there. */
TEST(sampler_srgb_workaround, a_phi_cycle_ends_the_walk)
{
    // %10 lists the value from the latch first, so operand 0 of %11 is %10 and operand 0 of %10 is
    // %11 again. @s comes in only as the second value of %10; with the two swapped, the walk would
    // reach it and never go round.
    const std::string text =
        header("fragment_shader") +
        "define <4 x f32> @main(<2 x f32>, b32) entrypoint {\nentry:\n  %1 = getparam <2 x f32> 0\n"
        "  %2 = getparam b32 1\n  %3 = addr_of p32 addrspace(_sampler) @s\n  %4 = constant i32 0x0\n"
        "  %5 = constant f32 0x0\n  %6 = constant <2 x i32> (0x0, 0x0)\n  br label %head\n"
        "head:\n  %10 = phi p32 addrspace(_sampler) [%11, %latch], [%3, %entry]\n  br label %latch\n"
        "latch:\n  %11 = phi p32 addrspace(_sampler) [%10, %head]\n  br %2, label %head, label %out\n"
        "out:\n  %7 = tex_tex { 0 _float _2d } <4 x f32> %11, %4, %1, %5, %6\n  ret %7\n}\n";
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    ASSERT_TRUE(shader) << messages;
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    // The test is that the pass returns, and with success; whether @s is marked is not checked.
    EXPECT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_cmpbep_sampler_srgb_workaround), 1);
    cmpbep_shader_destroy(shader);
}

TEST(sampler_srgb_workaround, allocation_failures_fail_the_pass)
{
    // A direct sample of @s, which has no metadata yet, so the run gets as far as adding the mark.
    expect_allocation_failures_fail_the_pass(
        header("fragment_shader") +
            "define <4 x f32> @main(<2 x f32>) entrypoint {\nentry:\n  %1 = getparam <2 x f32> 0\n"
            "  %3 = addr_of p32 addrspace(_sampler) @s\n  %4 = constant i32 0x0\n  %5 = constant f32 0x0\n"
            "  %6 = constant <2 x i32> (0x0, 0x0)\n  %7 = tex_tex { 0 _float _2d } <4 x f32> %3, %4, %1, %5, %6\n"
            "  ret %7\n}\n",
        &cmpbep_pass_cmpbep_sampler_srgb_workaround);
}
