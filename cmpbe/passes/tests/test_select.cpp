/* If-conversion: small diamonds and triangles of pure work become MUXes on
 * the condition and compute the same values; shapes with side effects,
 * texture work or a join of three predecessors stay branches. */
#include <string>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

// Declares @g as the target of the stores in the shapes; cases that store take its p64 address
// themselves.
const char header[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                      "@g = addrspace(_global), size(64), align(8)\n";

// Runs main and returns its result as one number. The tests refuse ~0 before they run the pass, so
// two evaluations that both gave ~0 cannot pass as equal.
uint64_t evaluate(cmpbep_shader *shader) { return pass_test_eval_main(shader, 4096); }

/* `main` over a condition made of the constant `cond`. */
std::string with_condition(const char *shape, int cond)
{
    // Leaves the entry block open: the shape has to supply its terminator and all later blocks.
    // With cond = 1, %3 is 1 != 0, so true; with cond = 0 it is false. %1 to %4 are taken, and
    // shapes may also read %1 as a plain 0 or 1.
    return std::string(header) + "define i32 @main() entrypoint {\nentry:\n  %1 = constant i32 " +
           std::to_string(cond) + "\n  %2 = constant i32 0\n  %3 = icmp _ne b32 %1, %2\n" + "  %4 = constant i32 5\n" +
           shape + "}\n";
}

} // namespace

// Each shape is evaluated, converted and evaluated again for both values of the condition, so a
// MUX with its inputs swapped is caught. The diamond gives 5 + 5 = 10 when true and 5 * 5 = 25
// when false, two results that cannot be confused.
TEST(conditional_select, shapes)
{
    struct shape_case {
        const char *name;
        const char *shape; /* after %3 (the condition) and %4 = 5 */
        // 1 means that everything was merged into the entry block; a shape that keeps its branch
        // has its original number of blocks.
        size_t blocks_left; /* "bb" labels printed */
        size_t muxes;
    };
    // The arms compute different values so that the chosen side shows in the result. Nested
    // diamonds give 25 (true, then the inner false side) or 5 - 5 = 0. The row gives 10, then 15,
    // then 15 again when true, and 25, 125, 120 when false; its last member is a triangle, whose
    // join takes %22 straight from j1. In the discard cases the one MUX comes from the join's PHI,
    // not from the discard.
    const shape_case cases[] = {
        {"a diamond becomes a MUX",
         "  br %3, label %t, label %f\nt:\n  %5 = add i32 %4, %4\n  br label %j\n"
         "f:\n  %6 = mul i32 %4, %4\n  br label %j\nj:\n  %7 = phi i32 [%5, %t], [%6, %f]\n  ret %7\n",
         1, 1},
        {"a triangle becomes a MUX",
         "  br %3, label %t, label %j\nt:\n  %5 = add i32 %4, %4\n  br label %j\n"
         "j:\n  %7 = phi i32 [%5, %t], [%4, %entry]\n  ret %7\n",
         1, 1},
        {"a store in a branch keeps the branch",
         "  %8 = addr_of p64 addrspace(_global) @g\n  br %3, label %t, label %j\nt:\n  %5 = add i32 %4, %4\n"
         "  %9 = store i32 %8, %5\n  control_dep %9\n  br label %j\n"
         "j:\n  %7 = phi i32 [%5, %t], [%4, %entry]\n  ret %7\n",
         3, 0},
        {"an unconditional discard on the true side becomes a conditional one",
         "  %8 = addr_of p64 addrspace(_global) @g\n  %9 = store i32 %8, %4\n  control_dep %9\n"
         "  br %3, label %t, label %j\nt:\n  %10 = constant b32 true\n  %11 = constant i32 0\n"
         "  %12 = discard %10, %11, %11\n  control_dep %12\n  br label %j\n"
         "j:\n  %7 = phi i32 [%4, %t], [%1, %entry]\n  ret %7\n",
         1, 1},
        {"an unconditional discard on the false side is negated",
         "  %8 = addr_of p64 addrspace(_global) @g\n  %9 = store i32 %8, %4\n  control_dep %9\n"
         "  br %3, label %j, label %t\nt:\n  %10 = constant b32 true\n  %11 = constant i32 0\n"
         "  %12 = discard %10, %11, %11\n  control_dep %12\n  br label %j\n"
         "j:\n  %7 = phi i32 [%4, %t], [%1, %entry]\n  ret %7\n",
         1, 1},
        {"a texture fetch keeps the branch",
         "  %10 = constant <4 x f32> (0., 0., 0., 0.)\n  br %3, label %t, label %j\nt:\n"
         "  %11 = tex_tex { 3 _2d } <4 x f32> %10, %10, %10, %10, %10\n  %12 = bitcast <4 x i32> %11\n"
         "  %5 = swizzle i32 0s0 %12\n  br label %j\nj:\n  %7 = phi i32 [%5, %t], [%4, %entry]\n  ret %7\n",
         3, 0},
        {"a join with three predecessors stays",
         "  %10 = icmp _eq b32 %1, %2\n  br %3, label %t, label %e\ne:\n  br %10, label %f, label %j\n"
         "t:\n  %5 = add i32 %4, %4\n  br label %j\nf:\n  %6 = mul i32 %4, %4\n  br label %j\n"
         "j:\n  %7 = phi i32 [%5, %t], [%6, %f], [%4, %e]\n  ret %7\n",
         5, 0},
        {"nested diamonds collapse from the inside",
         "  %10 = icmp _eq b32 %1, %2\n  br %3, label %t, label %f\n"
         "t:\n  br %10, label %tt, label %tf\ntt:\n  %5 = add i32 %4, %4\n  br label %tj\n"
         "tf:\n  %6 = mul i32 %4, %4\n  br label %tj\ntj:\n  %11 = phi i32 [%5, %tt], [%6, %tf]\n  br label %j\n"
         "f:\n  %12 = sub i32 %4, %4\n  br label %j\nj:\n  %7 = phi i32 [%11, %tj], [%12, %f]\n  ret %7\n",
         1, 2},
        {"three diamonds in a row become one block",
         "  br %3, label %t0, label %f0\nt0:\n  %5 = add i32 %4, %4\n  br label %j0\n"
         "f0:\n  %6 = mul i32 %4, %4\n  br label %j0\nj0:\n  %7 = phi i32 [%5, %t0], [%6, %f0]\n"
         "  br %3, label %t1, label %f1\nt1:\n  %20 = add i32 %7, %4\n  br label %j1\n"
         "f1:\n  %21 = mul i32 %7, %4\n  br label %j1\nj1:\n  %22 = phi i32 [%20, %t1], [%21, %f1]\n"
         "  br %3, label %j2, label %f2\nf2:\n  %24 = sub i32 %22, %4\n  br label %j2\n"
         "j2:\n  %25 = phi i32 [%22, %j1], [%24, %f2]\n  ret %25\n",
         1, 3},
        {"a store before the diamond stays ordered before the join's store",
         "  %8 = addr_of p64 addrspace(_global) @g\n  %9 = store i32 %8, %4\n  control_dep %9\n"
         "  br %3, label %t, label %f\nt:\n  %5 = add i32 %4, %4\n  br label %j\n"
         "f:\n  %6 = mul i32 %4, %4\n  br label %j\nj:\n  %7 = phi i32 [%5, %t], [%6, %f]\n"
         "  %14 = store i32 %8, %7\n  control_dep %14\n  ret %7\n",
         1, 1},
    };
    for (const shape_case &c : cases)
        for (int cond = 0; cond < 2; ++cond) {
            SCOPED_TRACE(std::string(c.name) + (cond ? " (true)" : " (false)"));
            std::string messages;
            cmpbep_shader *shader = kir_load(with_condition(c.shape, cond), &messages);
            ASSERT_TRUE(shader) << messages;
            // Taken before the pass runs, because the pass rewrites this same shader in place.
            const uint64_t before = evaluate(shader);
            ASSERT_NE(before, ~0ull);
            cmpbep_pass_context ctx{};
            ctx.shader = shader;
            ctx.module = shader->module;
            ctx.pass_counter = 1;
            // A return of 1 is required even for shapes that stay as they are: declining to
            // convert is not a failure.
            ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_conditional_select), 1);
            cmpbep_function *f = cmpbep_function_find(shader, "main");
            // An empty string means the verifier has no complaint. It is checked before the text
            // and the value, which mean little on broken IR.
            EXPECT_EQ(ir_verify(f), "");
            const std::string printed = kir_print(shader);
            // Block labels are counted at the start of a line, so the branch targets that name a
            // block are not counted.
            EXPECT_EQ(count_of(printed, "\nbb"), c.blocks_left) << printed;
            EXPECT_EQ(count_of(printed, "= mux "), c.muxes) << printed;
            EXPECT_EQ(evaluate(shader), before) << printed;
            /* Stores keep their order: each later one depends on the one
             * before it. */
            cmpbep_node *store = nullptr;
            // Only the entry block is walked. Where the diamond collapsed, the join's store has
            // moved in here and must depend on the earlier one; where a store kept its branch, it
            // sits in another block and this loop finds none.
            for (cmpbep_node *n = f->cfg->entry->head; n; n = n->next)
                if (n->op == CMPBE_OP_STORE) {
                    if (store) {
                        EXPECT_TRUE(cmpbep_node_has_dependency_edge(store, n)) << printed;
                    }
                    store = n;
                }
            /* A hoisted discard follows the store and reads the condition. */
            for (cmpbep_node *n = f->cfg->entry->head; n; n = n->next)
                if (n->op == CMPBE_OP_DISCARD) {
                    // The text gave the discard a constant true. Once it runs unconditionally in
                    // the entry block, that constant would discard on both paths, so the branch
                    // condition or its negation must have replaced it.
                    EXPECT_NE(cmpbep_node_get_operand(n, 0)->op, CMPBE_OP_CONSTANT) << printed;
                    // Looks at the first entry of the dependency list, whose source has to be the
                    // store that stood before the branch.
                    EXPECT_TRUE(n->dependencies && cmpbep_edge_from(n->dependencies)->op == CMPBE_OP_STORE)
                        << printed;
                }
            cmpbep_shader_destroy(shader);
        }
}

// Entry jumps to t when a is set and otherwise to r, which jumps to t when b is set and otherwise
// to e. The result is therefore 5 for a || b and 6 for neither: a = 0, b = 1 goes through r to t
// and gives 5.
TEST(conditional_select, or_chains_combine_before_the_diamond_turns_into_a_mux)
{
    struct chain_case {
        const char *name;
        const char *b_phi; /* the inputs of the shared target's PHI, or "" */
        size_t blocks_left; /* ~0: not counted */
        size_t ors;
        // The terminator of block r, with the compare it needs. The default applies to all cases
        // but the last, which branches on the integer %2 directly.
        const char *r_branch = "  %6 = icmp _ne b32 %2, %3\n  br %6, label %t, label %e\n";
    };
    // The text has five blocks: entry, r, t, e and j. Joining the two conditions removes r and
    // leaves four; the MUX then removes the rest down to one. Different PHI constants need to know
    // which jump was taken, so there all five stay.
    const chain_case cases[] = {
        {"a || b: one condition, then a MUX", "", 1, 1},
        /* The shared target keeps a PHI, so no MUX follows. */
        {"equal constants from both sides still combine", "  %20 = phi i32 [%4, %entry], [%4, %r]\n", 4, 1},
        {"different constants keep both jumps", "  %20 = phi i32 [%4, %entry], [%9, %r]\n", 5, 0},
        /* A branch on an integer's first byte has no boolean to join. */
        {"an integer condition keeps both jumps", "", ~(size_t)0, 0, "  br %2, label %t, label %e\n"},
    };
    for (const chain_case &c : cases)
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) {
                SCOPED_TRACE(std::string(c.name) + " " + std::to_string(a) + std::to_string(b));
                // The PHI gets a reader so that it is not simply unused. The sum itself is read by
                // nothing, and main still returns 5 or 6.
                const std::string uses_phi = *c.b_phi ? "  %21 = add i32 %20, %20\n  br label %j\n" : "  br label %j\n";
                // The PHI text goes right after the label of t, ahead of the add that reads it.
                const std::string text = std::string(header) +
                                         "define i32 @main() entrypoint {\nentry:\n  %1 = constant i32 " +
                                         std::to_string(a) + "\n  %2 = constant i32 " + std::to_string(b) +
                                         "\n  %3 = constant i32 0\n  %4 = constant i32 5\n  %9 = constant i32 6\n"
                                         "  %5 = icmp _ne b32 %1, %3\n  br %5, label %t, label %r\n"
                                         "r:\n" + c.r_branch + "t:\n" + c.b_phi + uses_phi + "e:\n  br label %j\n"
                                         "j:\n  %7 = phi i32 [%4, %t], [%9, %e]\n  ret %7\n}\n";
                std::string messages;
                cmpbep_shader *shader = kir_load(text, &messages);
                ASSERT_TRUE(shader) << messages;
                const uint64_t before = evaluate(shader);
                ASSERT_NE(before, ~0ull);
                cmpbep_pass_context ctx{};
                ctx.shader = shader;
                ctx.module = shader->module;
                ctx.pass_counter = 1;
                ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_conditional_select), 1);
                EXPECT_EQ(ir_verify(cmpbep_function_find(shader, "main")), "");
                const std::string printed = kir_print(shader);
                // The integer case only promises that no OR appears, so its block count is left
                // open.
                if (c.blocks_left != ~(size_t)0) {
                    EXPECT_EQ(count_of(printed, "\nbb"), c.blocks_left) << printed;
                }
                EXPECT_EQ(count_of(printed, "= or "), c.ors) << printed;
                // All four pairs of a and b are compared, so an AND in place of the OR would show
                // up when just one of them is set.
                EXPECT_EQ(evaluate(shader), before) << printed;
                cmpbep_shader_destroy(shader);
            }
}

TEST(conditional_select, allocation_failures_fail_the_pass)
{
    // The plain diamond is enough here, since it is a shape the pass really converts and so has
    // new nodes to allocate.
    expect_allocation_failures_fail_the_pass(
        with_condition("  br %3, label %t, label %f\nt:\n  %5 = add i32 %4, %4\n  br label %j\n"
                       "f:\n  %6 = mul i32 %4, %4\n  br label %j\nj:\n  %7 = phi i32 [%5, %t], [%6, %f]\n  ret %7\n",
                       1),
        &cmpbep_pass_conditional_select);
}
