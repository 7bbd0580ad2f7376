/* Common-subexpression elimination: equal nodes of a block merge, but not
 * loads with a store between them, not past a class's bound, not special
 * slots that may change, and equal PHIs merge; the work-item ids are read
 * once. */
#include <string>

#include "../../tests/ir_test_util.h"
#include "../../tests/irtext_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

const char header[] = "!target { kind = compute_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                      "@g = addrspace(_global), size(64), align(8)\n"
                      "@s97 = addrspace(_special), size(16), align(16), address(97)\n"
                      "@s98 = addrspace(_special), size(16), align(16), address(98)\n";

std::string cse(const std::string &body, std::string *messages_out = nullptr, const char *head = header)
{
    std::string messages;
    cmpbep_shader *shader = kir_load(std::string(head) + body, &messages);
    EXPECT_TRUE(shader) << messages;
    if (!shader)
        return "";
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    EXPECT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_cse_nodes), 1);
    for (cmpbep_function_cell *c = ctx.module->functions; c; c = c->next)
        EXPECT_EQ(ir_verify(c->function), "");
    const std::string printed = kir_print(shader);
    cmpbep_shader_destroy(shader);
    if (messages_out)
        *messages_out = messages;
    return printed;
}

/* `n` FADDs of %1 with distinct constants, chained into %<base + n - 1>. */
std::string distinct_fadds(int base, int n)
{
    std::string out;
    std::string previous = "%1";
    for (int k = 0; k < n; ++k) {
        const std::string c = "%" + std::to_string(base + 2 * k), v = "%" + std::to_string(base + 2 * k + 1);
        out += "  " + c + " = constant f32 " + std::to_string(k + 2) + ".\n";
        out += "  " + v + " = fadd f32 " + previous + ", " + c + "\n";
        previous = v;
    }
    return out;
}

/* Two chains of `n` adds from %1 over the constants %<c>..., named from
 * %<a>... and %<b>...; the second chain crosses its operands when
 * `crossed`. Their last values are subtracted and returned. */
std::string twin_chains(int n, bool crossed)
{
    std::string out = "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n";
    for (int k = 0; k < n; ++k)
        out += "  %" + std::to_string(100 + k) + " = constant i32 " + std::to_string(k + 3) + "\n";
    for (int chain = 0; chain < 2; ++chain) {
        std::string previous = "%1";
        for (int k = 0; k < n; ++k) {
            const std::string c = "%" + std::to_string(100 + k), v = "%" + std::to_string(200 + 100 * chain + k);
            out += "  " + v + " = add i32 " + (chain && crossed ? c + ", " + previous : previous + ", " + c) + "\n";
            previous = v;
        }
    }
    return out + "  %9 = sub i32 %" + std::to_string(200 + n - 1) + ", %" + std::to_string(300 + n - 1) +
           "\n  ret %9\n}\n";
}

} // namespace

TEST(cse_nodes, cases)
{
    struct cse_case {
        const char *name;
        std::string body;
        const char *what; /* the line start counted afterwards */
        size_t left;
    };
    const cse_case cases[] = {
        {"two equal adds of a block become one",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = add i32 %1, %1\n"
         "  %3 = add i32 %1, %1\n  %4 = mul i32 %2, %3\n  ret %4\n}\n",
         "= add ", 1},
        {"users of merged values merge too",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = add i32 %1, %1\n"
         "  %3 = add i32 %1, %1\n  %5 = mul i32 %2, %1\n  %6 = mul i32 %3, %1\n  %4 = sub i32 %5, %6\n  ret %4\n}\n",
         "= mul ", 1},
        {"equal adds in sibling blocks stay apart",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %9 = icmp _eq b32 %1, %1\n"
         "  br %9, label %a, label %b\na:\n  %2 = add i32 %1, %1\n  br label %j\n"
         "b:\n  %3 = add i32 %1, %1\n  br label %j\nj:\n  %4 = phi i32 [%2, %a], [%3, %b]\n  ret %4\n}\n",
         "= add ", 2},
        {"two loads with nothing between them become one",
         "define i32 @main() entrypoint {\nentry:\n  %1 = addr_of p64 addrspace(_global) @g\n"
         "  %2 = load i32 %1\n  control_dep %2\n  %3 = load i32 %1\n  control_dep %3\n"
         "  %4 = add i32 %2, %3\n  ret %4\n}\n",
         "= load ", 1},
        {"a store between two loads keeps both",
         "define i32 @main() entrypoint {\nentry:\n  %1 = addr_of p64 addrspace(_global) @g\n"
         "  %2 = load i32 %1\n  control_dep %2\n  %5 = constant i32 7\n  %6 = store i32 %1, %5\n"
         "  control_dep %6: %2\n  %3 = load i32 %1\n  control_dep %3: %6\n  %4 = add i32 %2, %3\n  ret %4\n}\n",
         "= load ", 2},
        {"special slot 97 holds still: merged",
         "define f32 @main() entrypoint {\nentry:\n  %1 = addr_of p32 addrspace(_special) @s97\n"
         "  %2 = fload f32 %1\n  %3 = fload f32 %1\n  %4 = fadd f32 %2, %3\n  ret %4\n}\n",
         "= fload ", 1},
        {"special slot 98 may change: kept",
         "define f32 @main() entrypoint {\nentry:\n  %1 = addr_of p32 addrspace(_special) @s98\n"
         "  %2 = fload f32 %1\n  %3 = fload f32 %1\n  %4 = fadd f32 %2, %3\n  ret %4\n}\n",
         "= fload ", 2},
        {"the 101st and 102nd FADD of a block are merged",
         "define f32 @main(f32) entrypoint {\nentry:\n  %1 = getparam f32 0\n" + distinct_fadds(1000, 99) +
             "  %2 = fadd f32 %1, %1\n  %3 = fadd f32 %1, %1\n  %4 = fmul f32 %2, %3\n"
             "  %5 = fmul f32 %4, %1197\n  ret %5\n}\n",
         "= fadd ", 100},
        {"the 102nd and 103rd FADD of a block are not considered",
         "define f32 @main(f32) entrypoint {\nentry:\n  %1 = getparam f32 0\n" + distinct_fadds(1000, 101) +
             "  %2 = fadd f32 %1, %1\n  %3 = fadd f32 %1, %1\n  %4 = fmul f32 %2, %3\n"
             "  %5 = fmul f32 %4, %1201\n  ret %5\n}\n",
         "= fadd ", 103},
        {"equal PHIs of a block merge",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %9 = icmp _eq b32 %1, %1\n"
         "  %8 = constant i32 3\n  br %9, label %a, label %j\na:\n  br label %j\n"
         "j:\n  %4 = phi i32 [%1, %a], [%8, %entry]\n  %5 = phi i32 [%1, %a], [%8, %entry]\n"
         "  %6 = sub i32 %4, %5\n  ret %6\n}\n",
         "= phi ", 1},
        /* Equal beyond the depth the first hash looks at: the chains' ends
         * share that hash with every other member of the class, and only
         * equal trees may be told apart from the rest by a deeper hash. */
        {"two equal chains of ten adds merge whole", twin_chains(10, false), "= add ", 10},
        {"a chain with its commutative operands crossed merges too", twin_chains(10, true), "= add ", 10},
        /* Address trees join class 0 in the order their loads are reached,
         * so a twin standing after the other twin's reader can come first
         * and stay: handing the uses over must move it (operands and order
         * with it) before that reader, which the verifier checks. */
        {"a later-standing twin of an address tree survives and moves before its new readers",
         "define i64 @main(i64) entrypoint {\nentry:\n  %1 = getparam i64 0\n"
         "  %2 = addr_of p64 addrspace(_global) @g\n  %3 = constant i64 8\n"
         "  %4 = mul i64 %1, %3\n  %5 = add i64 %4, %1\n  %6 = constant i64 8\n"
         "  %7 = mul i64 %1, %6\n  %8 = add p64 addrspace(_global) %2, %7\n"
         "  %9 = load i64 %8\n  control_dep %9\n  %10 = add i64 %4, %3\n"
         "  %11 = add p64 addrspace(_global) %2, %10\n  %12 = load i64 %11\n  control_dep %12\n"
         "  %13 = add i64 %9, %12\n  %14 = add i64 %13, %5\n  ret %14\n}\n",
         "= mul ", 1},
        {"a later-standing twin that is an ordered load moves the same way",
         "define i64 @main() entrypoint {\nentry:\n  %1 = addr_of p64 addrspace(_global) @g\n"
         "  %2 = load i64 %1\n  control_dep %2\n  %3 = add i64 %2, %2\n"
         "  %4 = load i64 %1\n  control_dep %4\n  %5 = add p64 addrspace(_global) %1, %4\n"
         "  %6 = load i32 %5\n  control_dep %6\n  %7 = constant i64 4\n  %8 = add i64 %2, %7\n"
         "  %9 = add p64 addrspace(_global) %1, %8\n  %10 = load i32 %9\n  control_dep %10\n"
         "  %11 = add i32 %6, %10\n  %12 = zext i64 %11\n  %13 = add i64 %12, %3\n  ret %13\n}\n",
         "= load align(8) ", 1},
    };
    for (const cse_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string printed = cse(c.body);
        EXPECT_EQ(count_of(printed, c.what), c.left) << printed;
    }
}

TEST(cse_nodes, work_item_ids_are_read_once_in_the_entry_block)
{
    const std::string printed =
        cse("define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %9 = icmp _eq b32 %1, %1\n"
            "  br %9, label %a, label %b\na:\n  %2 = palvane_get_global_id <3 x i32>\n  br label %j\n"
            "b:\n  %3 = palvane_get_global_id <3 x i32>\n  br label %j\n"
            "j:\n  %4 = phi <3 x i32> [%2, %a], [%3, %b]\n  %5 = palvane_get_global_id <3 x i32>\n"
            "  %6 = sub <3 x i32> %4, %5\n  %7 = swizzle i32 0s0 %6\n  ret %7\n}\n");
    EXPECT_EQ(count_of(printed, "palvane_get_global_id"), 1u) << printed;
    /* It is the entry block's (the first block printed). */
    const size_t id = printed.find("palvane_get_global_id"), first_branch = printed.find("br ");
    EXPECT_LT(id, first_branch) << printed;
}

TEST(cse_nodes, allocation_failures_fail_the_pass)
{
    expect_allocation_failures_fail_the_pass(
        std::string(header) +
            "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %9 = icmp _eq b32 %1, %1\n"
            "  %8 = constant i32 3\n  %2 = add i32 %1, %1\n  %3 = add i32 %1, %1\n  br %9, label %a, label %j\n"
            "a:\n  br label %j\nj:\n  %4 = phi i32 [%2, %a], [%8, %entry]\n  %5 = phi i32 [%3, %a], [%8, %entry]\n"
            "  %6 = sub i32 %4, %5\n  ret %6\n}\n",
        &cmpbep_pass_cse_nodes);
}

TEST(cse_nodes, loads_of_one_varying_become_one_load_in_the_entry_block)
{
    const char fragment[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                            "@v = addrspace(_attribute_secondary), size(16), align(1)\n"
                            "@w = addrspace(_attribute_secondary), size(16), align(1)\n";
    /* Two reads of @v under one interpolation word in the two arms of a
     * diamond (two lanes of 16 bits, four of 32), and a read of @v under
     * another word and a read of @w. */
    const std::string body = "define <4 x f32> @main() entrypoint {\nentry:\n"
                             "  %1 = addr_of p32 addrspace(_attribute_secondary) @v\n  %2 = constant i32 0x50\n"
                             "  %3 = constant i32 0x58\n  %20 = addr_of p32 addrspace(_attribute_secondary) @w\n"
                             "  %21 = fld_var <4 x f32> %20, %2\n  %22 = fld_var <4 x f32> %1, %3\n"
                             "  %4 = constant f32 0.\n  %5 = swizzle f32 0s0 %21\n  %6 = fcmp _olt b32 %4, %5\n"
                             "  br %6, label %a, label %b\n"
                             "a:\n  %7 = fld_var <2 x f16> %1, %2\n  %8 = fpext <2 x f32> %7\n"
                             "  %9 = swizzle <4 x f32> 0s0101 %8\n  br label %j\n"
                             "b:\n  %10 = fld_var <4 x f32> %1, %2\n  br label %j\n"
                             "j:\n  %11 = phi <4 x f32> [%9, %a], [%10, %b]\n  %12 = fadd <4 x f32> %11, %22\n"
                             "  ret %12\n}\n";
    const std::string printed = cse(body, nullptr, fragment);
    /* @v under 0x50 once (four lanes of 32 bits), @v under 0x58 and @w as
     * they were: three loads, all before the first branch. */
    EXPECT_EQ(count_of(printed, "= fld_var "), 3u) << printed;
    EXPECT_EQ(count_of(printed, "= fld_var <2 x f16>"), 0u) << printed;
    size_t last_load = 0;
    for (size_t at = printed.find("= fld_var "); at != std::string::npos; at = printed.find("= fld_var ", at + 1))
        last_load = at;
    EXPECT_LT(last_load, printed.find("br ")) << printed;
    /* The two-lane reader takes the merged load narrowed and cut. */
    EXPECT_EQ(count_of(printed, "= fptrunc"), 1u) << printed;
    EXPECT_NE(printed.find("swizzle <2 x f16>"), std::string::npos) << printed;
}

/* Readers of one merged varying merge across blocks only where one block
 * dominates the other: the entry's product takes the branch's, while two
 * products in the two arms of a diamond (siblings) stay. */
TEST(cse_nodes, readers_of_a_varying_merge_into_a_dominating_block)
{
    const char fragment[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                            "@v = addrspace(_attribute_secondary), size(16), align(1)\n";
    const std::string head = "define <4 x f32> @main() entrypoint {\nentry:\n"
                             "  %1 = addr_of p32 addrspace(_attribute_secondary) @v\n  %2 = constant i32 0x50\n"
                             "  %3 = constant f32 0.\n  %4 = fld_var <4 x f32> %1, %2\n  %6 = swizzle f32 0s0 %4\n"
                             "  %7 = fcmp _olt b32 %3, %6\n";
    const std::string dominating = head + "  %5 = fmul <4 x f32> %4, %4\n  br %7, label %a, label %j\n"
                                          "a:\n  %8 = fld_var <4 x f32> %1, %2\n  %9 = fmul <4 x f32> %8, %8\n"
                                          "  %10 = fadd <4 x f32> %9, %5\n  br label %j\n"
                                          "j:\n  %11 = phi <4 x f32> [%10, %a], [%5, %entry]\n  ret %11\n}\n";
    const std::string printed = cse(dominating, nullptr, fragment);
    EXPECT_EQ(count_of(printed, "= fld_var "), 1u) << printed;
    EXPECT_EQ(count_of(printed, "= fmul "), 1u) << printed;
    const std::string siblings = head + "  br %7, label %a, label %b\n"
                                        "a:\n  %8 = fld_var <4 x f32> %1, %2\n  %9 = fmul <4 x f32> %8, %8\n"
                                        "  br label %j\nb:\n  %12 = fld_var <4 x f32> %1, %2\n"
                                        "  %13 = fmul <4 x f32> %12, %12\n  br label %j\n"
                                        "j:\n  %11 = phi <4 x f32> [%9, %a], [%13, %b]\n  ret %11\n}\n";
    const std::string apart = cse(siblings, nullptr, fragment);
    EXPECT_EQ(count_of(apart, "= fld_var "), 1u) << apart;
    EXPECT_EQ(count_of(apart, "= fmul "), 2u) << apart;
}

/* Loads of one varying in one block, a one-lane load with its reader
 * before a four-lane one: the merged load stands before the first reader
 * in the entry block too (it was moved on to the later load, after the
 * narrowing it already fed), and the same loads in a later block. */
TEST(cse_nodes, a_merged_load_stands_before_every_reader_it_takes_over)
{
    const char fragment[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                            "@v = addrspace(_attribute_secondary), size(16), align(1)\n";
    const std::string loads = "  %10 = fld_var f32 %1, %2\n  %12 = fmul f32 %10, %10\n"
                              "  %13 = fld_var <4 x f32> %1, %2\n"
                              "  %14 = swizzle f32 0s1 %13\n  %15 = fadd f32 %12, %14\n";
    const std::string head = "define f32 @main() entrypoint {\nentry:\n"
                             "  %1 = addr_of p32 addrspace(_attribute_secondary) @v\n  %2 = constant i32 0x50\n";
    const struct {
        const char *name;
        std::string body;
    } cases[] = {
        {"in the entry block", head + loads + "  ret %15\n}\n"},
        {"in a later block",
         head + "  %3 = constant f32 0.\n  %4 = fld_var f32 %1, %2\n  %5 = fcmp _olt b32 %3, %4\n"
                "  br %5, label %a, label %j\na:\n" + loads + "  br label %j\n"
                "j:\n  %16 = phi f32 [%15, %a], [%3, %entry]\n  ret %16\n}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string printed = cse(c.body, nullptr, fragment);
        EXPECT_EQ(count_of(printed, "= fld_var "), 1u) << printed;
    }
}
