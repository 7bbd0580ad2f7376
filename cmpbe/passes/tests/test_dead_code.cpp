/* Dead code: a store is removed only when no needed load can read it, dead
 * ordered nodes go while kept effects stay, work for lanes nothing reads is
 * narrowed away, and stores of undefined values go only for the store
 * kinds that may drop them. */
#include <string>
#include <vector>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "ir_interpreter.h"
#include "pass_test_util.h"

namespace {

// run and the other tests put this text in front of each body, so a body can use @g and @o without
// declaring them, and may add declarations of its own before its define. @g is where the cases put
// stores that have to outlive the pass; @o takes the fstores.
const char header[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                      "@g = addrspace(_global), size(64), align(8)\n"
                      "@o = addrspace(_attribute_primary), size(16), align(16), semantics(_frag_color)\n";

// The shader after a pass, together with its print. The test that receives it owns the shader and
// destroys it once its checks are done; the print is a string of its own. When the text did not
// load, the shader is null and the print empty.
struct ran {
    cmpbep_shader *shader = nullptr;
    std::string printed;
};

// Loads header and body, runs the one pass over the module, verifies what it left and prints it.
// The shader is handed back alive because the undef test looks at nodes and edges, which the print
// alone would not give it. A failed load is recorded with EXPECT, since gtest's ASSERT macros
// cannot be used in a function that returns a value.
ran run(const std::string &body, const cmpbe_pass_desc *pass)
{
    ran r;
    std::string messages;
    r.shader = kir_load(std::string(header) + body, &messages);
    EXPECT_TRUE(r.shader) << messages;
    if (!r.shader)
        return r;
    cmpbep_pass_context ctx{};
    ctx.shader = r.shader;
    ctx.module = r.shader->module;
    ctx.pass_counter = 1;
    EXPECT_EQ(cmpbep_pass_run(&ctx, pass), 1);
    // Every function of the module has to verify, so a case whose text matches still fails if the
    // pass left the IR malformed.
    for (cmpbep_function_cell *c = ctx.module->functions; c; c = c->next)
        EXPECT_EQ(ir_verify(c->function), "");
    r.printed = kir_print(r.shader);
    return r;
}

} // namespace

TEST(remove_dead_code, cases)
{
    // One body and what its print must look like afterwards. kept and gone are plain substring
    // searches over the whole print, while stores is an exact count.
    struct dead_case {
        const char *name;
        const char *body;
        const char *kept;  /* text the print still holds, "" for none */
        const char *gone;  /* text it no longer holds, "" for none */
        size_t stores;     /* "= store " lines left */
    };
    // Having a user is not enough to be needed. In the two-area case each load feeds a store into
    // the other area, so all three stores go; the loop's PHI and add use only each other and go as
    // well. Areas count as a whole: the store at %1 plus 4 stays although the load reads at %1
    // itself. In the last case the body's %4 is the deleted load, so the numbers in the expected
    // control_dep are the print's own, and the edge there joins the two stores.
    const dead_case cases[] = {
        {"a store into a local area nobody loads goes",
         "define void @main() entrypoint {\nentry:\n  %1 = alloca p32 addrspace(_thread_local) 4, 4\n"
         "  %2 = constant i32 7\n  %3 = store i32 %1, %2\n  control_dep %3\n  ret\n}\n",
         "", "alloca", 0},
        {"a loaded local store stays",
         "define void @main() entrypoint {\nentry:\n  %1 = alloca p32 addrspace(_thread_local) 4, 4\n"
         "  %2 = constant i32 7\n  %3 = store i32 %1, %2\n  control_dep %3\n  %4 = load i32 %1\n"
         "  control_dep %4: %3\n  %5 = addr_of p64 addrspace(_global) @g\n  %6 = store i32 %5, %4\n"
         "  control_dep %6: %4\n  ret\n}\n",
         "load", "", 2},
        {"an area whose address is stored escapes: everything stays",
         "define void @main() entrypoint {\nentry:\n  %1 = alloca p32 addrspace(_thread_local) 4, 4\n"
         "  %2 = constant i32 7\n  %3 = store i32 %1, %2\n  control_dep %3\n"
         "  %5 = addr_of p64 addrspace(_global) @g\n  %6 = store p32 addrspace(_thread_local) %5, %1\n"
         "  control_dep %6: %3\n  ret\n}\n",
         "alloca", "", 2},
        {"two areas that only feed each other both go",
         "define void @main() entrypoint {\nentry:\n  %1 = alloca p32 addrspace(_thread_local) 4, 4\n"
         "  %2 = alloca p32 addrspace(_thread_local) 4, 4\n  %3 = constant i32 7\n"
         "  %4 = store i32 %1, %3\n  control_dep %4\n  %5 = load i32 %1\n  control_dep %5: %4\n"
         "  %6 = store i32 %2, %5\n  control_dep %6: %5\n  %7 = load i32 %2\n  control_dep %7: %6\n"
         "  %8 = store i32 %1, %7\n  control_dep %8: %7\n  ret\n}\n",
         "", "alloca", 0},
        {"a store through an offset into a read area stays",
         "define i32 @main() entrypoint {\nentry:\n  %1 = alloca p32 addrspace(_thread_local) 8, 4\n"
         "  %9 = constant i32 4\n  %10 = add p32 addrspace(_thread_local) %1, %9\n"
         "  %2 = constant i32 7\n  %3 = store i32 %10, %2\n  control_dep %3\n  %4 = load i32 %1\n"
         "  control_dep %4: %3\n  ret %4\n}\n",
         "load", "", 1},
        {"an unused barrier stays, an unused plain load goes",
         "define void @main() entrypoint {\nentry:\n  %5 = addr_of p64 addrspace(_global) @g\n"
         "  %1 = load i32 %5\n  control_dep %1\n  %2 = barrier read_fence write_fence _global\n"
         "  control_dep %2: %1\n  ret\n}\n",
         "barrier", "load", 0},
        {"a dead loop-carried value goes with its PHI",
         "define i32 @main() entrypoint {\nentry:\n  %1 = constant i32 1\n  %2 = constant b32 false\n"
         "  br label %loop\nloop:\n  %3 = phi i32 [%1, %entry], [%4, %loop]\n  %4 = add i32 %3, %1\n"
         "  br %2, label %loop, label %out\nout:\n  ret %1\n}\n",
         "", "phi", 0},
        {"ordering survives a deleted load between two stores",
         "define void @main() entrypoint {\nentry:\n  %5 = addr_of p64 addrspace(_global) @g\n"
         "  %2 = constant i32 7\n  %3 = store i32 %5, %2\n  control_dep %3\n  %4 = load i32 %5\n"
         "  control_dep %4: %3\n  %6 = store i32 %5, %2\n  control_dep %6: %4\n  ret\n}\n",
         "control_dep %6: %4", "load", 2},
    };
    for (const dead_case &c : cases) {
        SCOPED_TRACE(c.name);
        ran r = run(c.body, &cmpbep_pass_remove_dead_code);
        if (*c.kept) {
            EXPECT_NE(r.printed.find(c.kept), std::string::npos) << r.printed;
        }
        // The guard is needed here: an empty string is found at position 0 of any text, so a case
        // with nothing to name as gone would fail.
        if (*c.gone) {
            EXPECT_EQ(r.printed.find(c.gone), std::string::npos) << r.printed;
        }
        // The leading "= " keeps fstore lines out of this count.
        EXPECT_EQ(count_of(r.printed, "= store "), c.stores) << r.printed;
        cmpbep_shader_destroy(r.shader);
    }
}

TEST(remove_undefs, only_the_dropping_store_kinds_go)
{
    // One store line to splice into the shared body, and whether the pass must take it out (1) or
    // leave it (0).
    struct undef_case {
        const char *name;
        const char *store; /* with %1 the address, %2 an UNDEF, %3 a defined value */
        int removed;
    };
    // Both the kind of store and its value decide. The first two cases differ only in the value;
    // the last one stores the same UNDEF with a plain store, through %4, the address of @g, and
    // has to stay.
    const undef_case cases[] = {
        {"fstore of undef goes", "fstore <4 x f32> %1, %2", 1},
        {"fstore of a value stays", "fstore <4 x f32> %1, %3", 0},
        {"store of undef stays", "store <4 x f32> %4, %2", 0},
    };
    for (const undef_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The tested store is %10, tied between two barriers by the chain %9, %10, %11. The
        // barriers are ordered only through it, so taking it out without joining its neighbours
        // would lose their order.
        const std::string body = std::string("define void @main() entrypoint {\nentry:\n"
                                             "  %1 = addr_of p32 addrspace(_attribute_primary) @o\n"
                                             "  %2 = undef <4 x f32>\n  %3 = constant <4 x f32> (0., 0., 0., 1.)\n"
                                             "  %4 = addr_of p64 addrspace(_global) @g\n"
                                             "  %9 = barrier read_fence _global\n  control_dep %9\n  %10 = ") +
                                 c.store + "\n  control_dep %10: %9\n  %11 = barrier read_fence _global\n"
                                 "  control_dep %11: %10\n  ret\n}\n";
        ran r = run(body, &cmpbep_pass_remove_undefs);
        // Both spellings are searched because "= store" does not match inside "= fstore".
        const bool has_store = r.printed.find("= store") != std::string::npos || r.printed.find("= fstore") != std::string::npos;
        EXPECT_EQ(has_store, !c.removed) << r.printed;
        /* The barriers keep their order across a removed store. */
        cmpbep_function *f = cmpbep_function_find(r.shader, "main");
        // The conditional picks the variable to assign: the first barrier met fills first, and a
        // later one goes to second. Walking the entry block is enough, as the body has no other.
        cmpbep_node *first = nullptr, *second = nullptr;
        for (cmpbep_node *n = f->cfg->entry->head; n; n = n->next)
            if (n->op == CMPBE_OP_BARRIER)
                (first ? second : first) = n;
        ASSERT_TRUE(first && second);
        // A direct edge is asked for only after a removal. Where the store stays, the order still
        // runs through it and the barriers need no edge of their own.
        if (c.removed) {
            EXPECT_TRUE(cmpbep_node_has_dependency_edge(first, second));
        }
        cmpbep_shader_destroy(r.shader);
    }
}

TEST(dead_code_passes, allocation_failures_fail_the_passes)
{
    // One text gives both passes work: a store into an area that is not loaded and a load without
    // a reader for the first, an fstore of UNDEF for the second. The three are chained by
    // control_dep, so removals also have to deal with ordering edges.
    const std::string text = std::string(header) +
                             "define void @main() entrypoint {\nentry:\n  %1 = alloca p32 addrspace(_thread_local) 4, 4\n"
                             "  %2 = constant i32 7\n  %3 = store i32 %1, %2\n  control_dep %3\n"
                             "  %5 = addr_of p64 addrspace(_global) @g\n  %4 = load i32 %5\n  control_dep %4: %3\n"
                             "  %6 = undef <4 x f32>\n  %7 = addr_of p32 addrspace(_attribute_primary) @o\n"
                             "  %8 = fstore <4 x f32> %7, %6\n  control_dep %8: %4\n  ret\n}\n";
    expect_allocation_failures_fail_the_pass(text, &cmpbep_pass_remove_dead_code);
    expect_allocation_failures_fail_the_pass(text, &cmpbep_pass_remove_undefs);
}

/* Lanes nothing reads: a vector computation of which one lane is read is
 * narrowed to that lane, a combine of which one operand's lanes are read
 * becomes a SWIZZLE of it, a varying read for one low lane is read again
 * with fewer lanes, and every run gives what it gave before. */
TEST(remove_dead_code, work_for_dead_lanes_goes)
{
    // Each pair in counts is a text and the exact number of times it must appear in the print; 0
    // means it has to be gone.
    struct lane_case {
        const char *name;
        std::string body;
        std::vector<std::pair<std::string, size_t>> counts;
    };
    const std::string head = "define i32 @main(<4 x i32>, <4 x i32>) entrypoint {\nentry:\n"
                             "  %1 = getparam <4 x i32> 0\n  %2 = getparam <4 x i32> 1\n";
    // Narrowing starts at half the lanes: the mul read in lanes 2 and 0 shrinks to two, the one
    // read in lanes 0, 1 and 2 stays at four. In the loop case the PHI and the add are live only
    // in lane 0 through each other; the two one-lane PHIs expected are that vector's and the
    // counter's. In the last case lane 0 of the sum is unread, so the first selector of 0s3210
    // becomes ~ while the width stays.
    const lane_case cases[] = {
        {"a four-lane sum read at .y becomes a one-lane sum",
         head + "  %3 = add <4 x i32> %1, %2\n  %4 = xor <4 x i32> %3, %1\n  %5 = swizzle i32 0s1 %4\n  ret %5\n}\n",
         {{"= add <1 x i32>", 1}, {"= xor <1 x i32>", 1}, {"<4 x i32> %1, %2", 0}}},
        {"two lanes of four are half: narrowed to two",
         head + "  %3 = mul <4 x i32> %1, %2\n  %4 = swizzle <2 x i32> 0s20 %3\n  %5 = swizzle i32 0s0 %4\n"
                "  %6 = swizzle i32 0s1 %4\n  %7 = sub i32 %5, %6\n  ret %7\n}\n",
         {{"= mul <2 x i32>", 1}}},
        {"three live lanes of four stay wide",
         head + "  %3 = mul <4 x i32> %1, %2\n  %4 = swizzle <3 x i32> 0s012 %3\n  %5 = swizzle i32 0s0 %4\n"
                "  %6 = swizzle i32 0s2 %4\n  %7 = sub i32 %5, %6\n  %8 = swizzle i32 0s1 %4\n"
                "  %9 = add i32 %7, %8\n  ret %9\n}\n",
         {{"= mul <4 x i32>", 1}}},
        {"a combine read only in the lanes of one operand becomes a SWIZZLE of it",
         head + "  %3 = vector_combine <4 x i32> 0c0011 %1, %2\n  %4 = swizzle i32 0s3 %3\n  ret %4\n}\n",
         {{"vector_combine", 0}}},
        {"a loop-carried vector read at .x becomes a one-lane PHI",
         head + "  %3 = constant i32 0\n  %4 = constant i32 3\n  %5 = constant i32 1\n  br label %loop\n"
                "loop:\n  %6 = phi <4 x i32> [%1, %entry], [%8, %loop]\n  %7 = phi i32 [%3, %entry], [%9, %loop]\n"
                "  %8 = add <4 x i32> %6, %2\n  %9 = add i32 %7, %5\n  %10 = icmp _ult b32 %9, %4\n"
                "  br %10, label %loop, label %out\nout:\n  %11 = swizzle i32 0s0 %8\n  ret %11\n}\n",
         {{"= phi <1 x i32>", 2}, {"= phi <4 x i32>", 0}, {"= add <4 x i32>", 0}}},
        {"lanes a SWIZZLE leaves unread are marked unused",
         head + "  %3 = swizzle <4 x i32> 0s3210 %1\n  %4 = add <4 x i32> %3, %3\n  %5 = swizzle i32 0s3 %4\n"
                "  %6 = swizzle i32 0s2 %4\n  %7 = sub i32 %5, %6\n  %8 = swizzle i32 0s1 %4\n"
                "  %9 = add i32 %7, %8\n  ret %9\n}\n",
         {{"0s~210", 1}}},
    };
    for (const lane_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string messages;
        cmpbep_shader *shader = kir_load(std::string(header) + c.body, &messages);
        ASSERT_TRUE(shader) << messages;
        // Compiles and runs main as it stands at the moment of the call, so the same lambda serves
        // before and after the pass. A failure to compile or run comes back as text starting with
        // "refused".
        auto interpret = [&]() {
            ir_interpreter in;
            if (!in.compile(cmpbep_function_find(shader, "main")))
                return "refused: " + in.error_text;
            // Both runs get the same four input words, so a difference in output can only come
            // from the pass.
            const ir_path_result r = in.run({0x11223344u, 0x55667788u, 0x99aabbccu, 0xddeeff00u});
            return in.error_text.empty() ? r.output : "refused: " + in.error_text;
        };
        // This has to run before the pass, which changes the shader in place.
        const std::string before = interpret();
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_remove_dead_code), 1);
        const std::string text = kir_print(shader);
        EXPECT_EQ(ir_verify(cmpbep_function_find(shader, "main")), "") << text;
        for (const auto &want : c.counts)
            EXPECT_EQ(count_of(text, want.first), want.second) << want.first << "\n" << text;
        // A refused first run gives no result to compare with, so it fails the case by itself.
        EXPECT_EQ(before.find("refused"), std::string::npos) << before;
        EXPECT_TRUE(ir_results_match(before, interpret())) << before << "\n" << interpret() << "\n" << text;
        cmpbep_shader_destroy(shader);
    }
}

// Unlike arithmetic, which can shrink to just the lane read, the varying read keeps the lanes
// below it: .y is lane 1, so lanes 0 and 1 remain and four lanes become two.
TEST(remove_dead_code, a_varying_read_for_a_low_lane_reads_fewer_lanes)
{
    const std::string body = "@v = addrspace(_attribute_secondary), size(16), align(1)\n"
                             "define f32 @main() entrypoint {\nentry:\n"
                             "  %1 = addr_of p32 addrspace(_attribute_secondary) @v\n  %2 = constant i32 0x50\n"
                             "  %3 = fld_var <4 x f32> %1, %2\n  %4 = swizzle f32 0s1 %3\n  ret %4\n}\n";
    ran r = run(body, &cmpbep_pass_remove_dead_code);
    EXPECT_EQ(count_of(r.printed, "fld_var <2 x f32>"), 1u) << r.printed;
    // The wide read must be gone too, or the narrow one would only have been added beside it.
    EXPECT_EQ(count_of(r.printed, "fld_var <4 x f32>"), 0u) << r.printed;
    cmpbep_shader_destroy(r.shader);
}
