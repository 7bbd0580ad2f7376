/* Private variables to allocas: every ADDR_OF of one private variable, in
 * whichever block, becomes the same ALLOCA of the variable's size in the
 * entry block; other address spaces stay. */
#include <string>
#include <utility>
#include <vector>

#include "../../tests/irtext_test_util.h"
#include "pass_test_util.h"
#include "../../tests/ir_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"

namespace {

// Counts by plain substring, restarting one character after each hit, so overlapping hits count
// too: "aa" occurs twice in "aaa". The match has no word boundaries. "= load" also finds "= load
// align(4)", but it misses "= fload" and "= ld_uniform", so callers must spell out the operation
// they mean.
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(tls2alloca, one_alloca_per_private_variable)
{
    // @priv is addressed in both entry and left, @other in left alone. Together they tell a
    // per-variable ALLOCA from a per-use one, and show whether an ALLOCA first needed in a later
    // block still lands in entry. @shared is the control in another address space.
    const char text[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n"
                        "@priv = addrspace(_thread_local), size(64), align(4)\n"
                        "@other = addrspace(_thread_local), size(8), align(8)\n"
                        "@shared = addrspace(_workgroup_local), size(8), align(8)\n"
                        "define <4 x f32> @main(i32) entrypoint {\n"
                        "entry:\n"
                        "  %1 = getparam i32 0\n"
                        "  %2 = addr_of p32 addrspace(_thread_local) @priv\n"
                        "  %3 = load align(4) <4 x f32> %2\n"
                        "  %4 = icmp _eq b32 %1, %1\n"
                        "  br %4, label %left, label %join\n"
                        "left:\n"
                        "  %5 = addr_of p32 addrspace(_thread_local) @priv\n"
                        "  %6 = load align(4) <4 x f32> %5\n"
                        "  %7 = addr_of p32 addrspace(_thread_local) @other\n"
                        "  %8 = load align(4) <4 x f32> %7\n"
                        "  %9 = addr_of p32 addrspace(_workgroup_local) @shared\n"
                        "  %10 = load align(4) <4 x f32> %9\n"
                        "  %11 = fadd <4 x f32> %6, %8\n"
                        "  %12 = fadd <4 x f32> %11, %10\n"
                        "  br label %join\n"
                        "join:\n"
                        "  %13 = phi <4 x f32> [%3, %entry], [%12, %left]\n"
                        "  ret %13\n"
                        "}\n";
    std::string messages;
    cmpbep_shader *shader = kir_load(text, &messages);
    ASSERT_TRUE(shader) << messages;
    cmpbep_pass_context ctx{};
    // The context starts zeroed and gets the shader and module alone. cmpbep_pass_run takes the
    // pass descriptor from there, while promote() below calls its pass directly and also has to
    // supply a function and a scratch pool.
    ctx.shader = shader;
    ctx.module = shader->module;
    ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_tls2alloca), 1);
    cmpbep_function *f = shader->module->functions->function;
    EXPECT_EQ(ir_verify(f), "");
    const std::string after = kir_print(shader);
    // The input has three thread-local ADDR_OFs for two variables. A count of 3 would mean that %2
    // and %5 got separate memory, and a value written through one address would then be invisible
    // through the other.
    EXPECT_EQ(count(after, "= alloca"), 2u) << after;
    EXPECT_EQ(count(after, "addr_of p32 addrspace(_thread_local)"), 0u) << after;
    EXPECT_EQ(count(after, "addr_of p32 addrspace(_workgroup_local)"), 1u) << after;
    // The printed text does not say which block an ALLOCA is in, so the entry block's node list is
    // walked as well. Two here and two in the whole print leave none in left or join.
    uint32_t sizes = 0;
    for (cmpbep_node *n = f->cfg->entry->head; n; n = n->next)
        if (n->op == CMPBE_OP_ALLOCA)
            ++sizes;
    EXPECT_EQ(sizes, 2u); /* both in the entry block */
    cmpbep_shader_destroy(shader);
}

// Workgroup memory can become private when an invocation touches nothing but its own element. The
// address here is the variable plus local id x times 16, so ids 0, 1 and 2 start at bytes 0, 16
// and 32. The cases change one condition at a time, and a declined case must keep its workgroup
// variable.
TEST(workgroup2alloca, own_element_accesses_become_private)
{
    struct shared_case {
        const char *name;
        // The workgroup's y size, written to the metadata below. The index uses the x id alone, so
        // any y above 1 gives several invocations the same element.
        int64_t y;
        const char *index;  /* the offset added to the variable's address */
        const char *access; /* the type loaded */
        bool converted;
    };
    // Why three cases are declined: with y = 2, ids (0,0) and (0,1) both address byte 0. A 32-byte
    // load by id 0 covers bytes 0-31 and runs into the element of id 1 at byte 16. With %4 as the
    // offset, every invocation reads from byte 16, so the data really is shared.
    const shared_case cases[] = {
        {"local id times 16, 16-byte loads", 1, "%5", "<4 x f32>", true},
        {"a two-dimensional workgroup", 2, "%5", "<4 x f32>", false},
        {"a 32-byte access over a 16-byte stride", 1, "%5", "<8 x f32>", false},
        {"a constant address", 1, "%4", "<4 x f32>", false},
    };
    for (const shared_case &c : cases) {
        const std::string access = c.access;
        // The return type follows the access type, which keeps the text valid for both vector
        // widths. Two loads go through the same address %7 and both feed the result, so a
        // conversion has to carry over every use of the address, not just the first.
        std::string text = "!target { kind = compute_shader, hw_rev = 0x130000 }\n"
                           "!context { backend = gles }\n"
                           "@shared = addrspace(_workgroup_local), size(1024), align(16)\n"
                           "define " + access + " @main() entrypoint {\n"
                           "entry:\n"
                           "  %1 = palvane_get_local_id <3 x i32>\n"
                           "  %2 = swizzle i32 0s0 %1\n"
                           "  %4 = constant i32 16\n"
                           "  %5 = mul i32 %2, %4\n"
                           "  %6 = addr_of p32 addrspace(_workgroup_local) @shared\n"
                           "  %7 = add p32 addrspace(_workgroup_local) %6, " + c.index + "\n"
                           "  %8 = load align(16) " + access + " %7\n"
                           "  %9 = load align(16) " + access + " %7\n"
                           "  %10 = fadd " + access + " %8, %9\n"
                           "  ret %10\n}\n";
        std::string messages;
        cmpbep_shader *shader = kir_load(text, &messages);
        ASSERT_TRUE(shader) << c.name << ": " << messages << "\n" << text;
        // The text gives no workgroup size, so y and z are put in the module's metadata after
        // loading and before the pass runs. z stays 1 in all cases, which leaves y as the
        // dimension that decides.
        ASSERT_TRUE(cmpbep_meta_set_int_default(shader->module->metadata, "workgroup_size.y", c.y));
        ASSERT_TRUE(cmpbep_meta_set_int_default(shader->module->metadata, "workgroup_size.z", 1));
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        // The result is 1 for the declined cases too: leaving the variable alone counts as
        // success, and only the print tells whether a conversion took place.
        ASSERT_EQ(cmpbep_pass_run(&ctx, &cmpbep_pass_workgroup2alloca), 1) << c.name;
        EXPECT_EQ(ir_verify(shader->module->functions->function), "") << c.name;
        const std::string after = kir_print(shader);
        // The pattern fixes the size and alignment as well: one 16-byte element per invocation,
        // aligned to 16, and not the 1024 bytes of the whole shared variable.
        EXPECT_EQ(count(after, "= alloca p32 addrspace(_thread_local) 16, 16"), c.converted ? 1u : 0u)
            << c.name << "\n" << after;
        // The reverse check. A converted function no longer takes the variable's address, and a
        // declined one still has its single ADDR_OF.
        EXPECT_EQ(count(after, "addr_of p32 addrspace(_workgroup_local)"), c.converted ? 0u : 1u) << c.name;
        cmpbep_shader_destroy(shader);
    }
}

namespace {
/* Runs mem2reg on the function of the text; the print afterwards. */
const char promote_header[] = "!target { kind = fragment_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n";

// Loads header and body as one shader, pins its stores and copies, runs mem2reg directly on the
// first function, sweeps and verifies, then returns the print. The body follows the header
// unchanged, so it may open with global variables before its define. If loading fails, a test
// failure is recorded and the result is an empty string.
std::string promote(const std::string &body, const std::string &header = promote_header)
{
    std::string messages;
    cmpbep_shader *shader = kir_load(header + body, &messages);
    // EXPECT and not ASSERT: the fatal GoogleTest macros return without a value, which a function
    // returning a string cannot do. The explicit null check after it does the early return.
    EXPECT_TRUE(shader) << messages;
    if (!shader)
        return std::string();
    /* The translation schedules every store and copy; IR text pins only
     * what a control_dep line names, and the pass drops unpinned ones as
     * dead. */
    cmpbep_block_iter bi;
    cmpbep_block_iter_begin(shader->module->functions->function, &bi);
    while (cmpbep_block *b = cmpbep_block_iter_next(&bi))
        for (cmpbep_node *n = b->head; n; n = n->next)
            if (n->op == CMPBE_OP_STORE || n->op == CMPBE_OP_MEMCPY)
                cmpbep_node_pin_in_place(n);
    // Working memory for the pass, kept apart from the shader's arena but drawn from the same
    // allocator. It is freed before the sweep, the verifier and the print, so nothing the
    // rewritten function still refers to may live in it.
    cmpbep_pool scratch;
    EXPECT_TRUE(cmpbep_pool_init(&scratch, 0, shader->arena->allocator));
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.function = shader->module->functions->function;
    ctx.scratch_arena = &scratch;
    EXPECT_EQ(cmpbep_run_mem2reg(&ctx), 1);
    cmpbep_pool_free_all(&scratch);
    // Promotion can leave constants, address sums and casts without users. Sweeping them before
    // printing lets the tests give exact counts, such as no undef at all, without counting dead
    // leftovers.
    EXPECT_TRUE(cmpbep_function_sweep_unused_nodes(ctx.function));
    EXPECT_EQ(ir_verify(ctx.function), "");
    const std::string out = kir_print(shader);
    cmpbep_shader_destroy(shader);
    return out;
}
} // namespace

TEST(mem2reg, promotes_whole_value_allocas)
{
    struct promote_case {
        const char *name;
        const char *body;
        // An exact count, so a superfluous PHI fails a case just as a missing one does.
        size_t phis;     /* PHIs afterwards */
        bool promoted;   /* no alloca, load or store left */
    };
    // In the diamond, join merges the constants 1 and 2 in one PHI. In the loop, head is entered
    // from entry with %1 and from itself with %5, which takes one PHI; out has head as its sole
    // predecessor and uses %5 directly. The last two cases have a single block and hence nothing
    // to merge: a load without an earlier store becomes undef, and an f32 load of a stored i32
    // becomes a bit cast.
    const promote_case cases[] = {
        {"diamond",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = alloca p32 addrspace(_thread_local) 4, 4\n"
         "  %3 = icmp _eq b32 %1, %1\n  br %3, label %left, label %right\n"
         "left:\n  %4 = constant i32 1\n  %5 = store i32 %2, %4\n  br label %join\n"
         "right:\n  %6 = constant i32 2\n  %7 = store i32 %2, %6\n  br label %join\n"
         "join:\n  %8 = load align(4) i32 %2\n  ret %8\n}\n",
         1, true},
        {"loop carries the value round the back edge",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = alloca p32 addrspace(_thread_local) 4, 4\n"
         "  %3 = store i32 %2, %1\n  br label %head\n"
         "head:\n  %4 = load align(4) i32 %2\n  %5 = add i32 %4, %4\n  %6 = store i32 %2, %5\n"
         "  %7 = icmp _eq b32 %5, %1\n  br %7, label %head, label %out\n"
         "out:\n  %8 = load align(4) i32 %2\n  ret %8\n}\n",
         1, true},
        {"read before any store reads undef, no join no phi",
         "define i32 @main() entrypoint {\nentry:\n  %2 = alloca p32 addrspace(_thread_local) 4, 4\n"
         "  %8 = load align(4) i32 %2\n  ret %8\n}\n",
         0, true},
        {"an access of another type reads a bit cast",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n  %2 = alloca p32 addrspace(_thread_local) 4, 4\n"
         "  %3 = store i32 %2, %1\n  %4 = load align(4) f32 %2\n  %5 = load align(4) i32 %2\n  %6 = bitcast i32 %4\n"
         "  %7 = add i32 %5, %6\n  ret %7\n}\n",
         0, true},
    };
    for (const promote_case &c : cases) {
        const std::string out = promote(c.body);
        EXPECT_EQ(count(out, "= phi"), c.phis) << c.name << "\n" << out;
        // The three counts are joined into one flag before the comparison, so a single leftover
        // alloca, load or store makes the function count as not promoted.
        EXPECT_EQ(count(out, "= alloca") == 0 && count(out, "= load") == 0 && count(out, "= store") == 0, c.promoted)
            << c.name << "\n" << out;
    }
}

TEST(mem2reg, a_long_block_chain_is_renamed_without_deep_recursion)
{
    // The store is in entry and the load in the last block of the chain, so the value has to be
    // carried through every block between them. Each block is dominated by the one before, which
    // makes the dominator tree a single path; a renaming that recursed per block would need a
    // stack frame for each.
    std::string body = "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
                       "  %2 = alloca p32 addrspace(_thread_local) 4, 4\n  %3 = store i32 %2, %1\n  br label %b0\n";
    const int blocks = 20000;
    // Writes b0 to b19999, each branching to the next number. The last one branches to b20000,
    // which is added after the loop with the load and the return.
    for (int i = 0; i < blocks; ++i)
        body += "b" + std::to_string(i) + ":\n  br label %b" + std::to_string(i + 1) + "\n";
    body += "b" + std::to_string(blocks) + ":\n  %4 = load align(4) i32 %2\n  ret %4\n}\n";
    const std::string out = promote(body);
    EXPECT_EQ(count(out, "= load"), 0u);
    // %2 is a number from the printed text, which is numbered anew. It is not the input's %2,
    // which was the alloca's address.
    EXPECT_EQ(count(out, "ret %2"), 1u); /* the parameter reaches the return */
}

namespace {
/* A function of one ALLOCA %2 of `size` bytes and the parameter %1; the
 * body follows. */
std::string with_alloca(uint32_t size, const std::string &ret, const std::string &body)
{
    // The body continues the entry block, so its numbering starts at %3 and it must supply the
    // terminator and any further blocks itself. The closing brace is added here, and `ret` has to
    // match the type the body returns.
    return "define " + ret + " @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
           "  %2 = alloca p32 addrspace(_thread_local) " + std::to_string(size) + ", 4\n" + body + "}\n";
}
} // namespace

// Accesses that overlap share a slice, and a slice is promoted as one value; accesses that do not
// overlap may become separate values with types of their own. The cases cover how slices form, how
// a partial access is cut out of one, and what keeps an alloca in memory.
TEST(mem2reg, slices_of_an_alloca)
{
    struct slice_case {
        const char *name;
        std::string body;
        // This speaks for the whole function. When one of two allocas goes and the other stays, it
        // is false, and the counts in `expect` show which part was promoted.
        bool promoted; /* no alloca, load or store left */
        // Matched as substrings of the print, where a scalar i32 reads <1 x i32>. The blank that
        // ends "0s1 " stops the pattern from matching a longer selector beginning with the same
        // digits. A count of 0 demands absence.
        std::vector<std::pair<std::string, size_t>> expect; /* text, times it appears */
    };
    // Ends the entry block with a branch to left and right, which the case must define. The
    // condition is numbered %20 to stay clear of the numbers the cases use.
    const std::string diamond = "  %20 = icmp _eq b32 %1, %1\n  br %20, label %left, label %right\n";
    // Byte 4 of a 16-byte slice of i32 is element 1, hence the selector 0s1. A load at byte 13
    // ends at byte 17, so with the store at 0 the slice would exceed 16 bytes and stays in memory.
    // Stores to bytes 0-3 and 2-5 overlap in bytes 2-3; together they span 6 bytes, or three i16.
    // Each store is cast to <2 x i16> and combined into that vector, and the load takes elements 0
    // and 1. Where join stores before it loads, the incoming values are dead and need no PHI.
    const slice_case cases[] = {
        {"a 4-byte load inside a 16-byte store",
         with_alloca(16, "i32",
                     "  %3 = bitcast <4 x f32> %1\n  %4 = swizzle <4 x f32> 0s0000 %3\n  %5 = store <4 x f32> %2, %4\n"
                     "  %6 = constant i32 4\n  %7 = add p32 addrspace(_thread_local) %2, %6\n"
                     "  %8 = load align(4) i32 %7\n  ret %8\n"),
         true,
         {{"bitcast <4 x i32>", 1}, {"swizzle <1 x i32> 0s1 ", 1}}},
        {"two accesses spanning 17 bytes",
         with_alloca(32, "i32",
                     "  %3 = bitcast <4 x f32> %1\n  %4 = swizzle <4 x f32> 0s0000 %3\n  %5 = store <4 x f32> %2, %4\n"
                     "  %6 = constant i32 13\n  %7 = add p32 addrspace(_thread_local) %2, %6\n"
                     "  %8 = load align(4) i32 %7\n  ret %8\n"),
         false,
         {}},
        {"bytes 0-3 and 4-7 are two slices",
         with_alloca(8, "i32",
                     diamond + "left:\n  %3 = store i32 %2, %1\n  %4 = constant i32 4\n"
                               "  %5 = add p32 addrspace(_thread_local) %2, %4\n  %6 = bitcast f32 %1\n"
                               "  %7 = store f32 %5, %6\n  br label %join\n"
                               "right:\n  %8 = store i32 %2, %1\n  br label %join\n"
                               "join:\n  %9 = constant i32 4\n  %10 = add p32 addrspace(_thread_local) %2, %9\n"
                               "  %11 = load align(4) f32 %10\n  %12 = load align(4) i32 %2\n"
                               "  %13 = bitcast i32 %11\n  %14 = add i32 %12, %13\n  ret %14\n"),
         true,
         {{"= phi <1 x i32>", 1}, {"= phi <1 x f32>", 1}, {"= swizzle", 0}}},
        {"bytes 0-3 and 2-5 are one slice of three 16-bit elements",
         with_alloca(8, "i32",
                     "  %3 = store i32 %2, %1\n  %4 = constant i32 2\n  %5 = add p32 addrspace(_thread_local) %2, %4\n"
                     "  %6 = add i32 %1, %1\n  %7 = store i32 %5, %6\n  %8 = load align(4) i32 %2\n  ret %8\n"),
         true,
         {{"vector_combine <3 x i16>", 2}, {"swizzle <2 x i16>", 1}, {"bitcast <2 x i16>", 2}}},
        {"a stored address keeps the alloca in memory",
         "@g = addrspace(_global), size(4), align(4)\n" +
             with_alloca(4, "i32",
                         "  %3 = addr_of p32 addrspace(_global) @g\n  %4 = store p32 addrspace(_thread_local) %3, %2\n"
                         "  %5 = store i32 %2, %1\n  %6 = load align(4) i32 %2\n  ret %6\n"),
         false,
         {}},
        {"a variable offset keeps the alloca in memory",
         with_alloca(8, "i32",
                     "  %3 = add p32 addrspace(_thread_local) %2, %1\n  %4 = store i32 %3, %1\n"
                     "  %5 = load align(4) i32 %2\n  ret %5\n"),
         false,
         {}},
        {"an address held in another alloca: the holder goes, the alloca stays",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
         "  %2 = alloca p32 addrspace(_thread_local) 4, 4\n  %3 = alloca p32 addrspace(_thread_local) 4, 4\n"
         "  %4 = store p32 addrspace(_thread_local) %3, %2\n  %5 = load align(4) p32 addrspace(_thread_local) %3\n"
         "  %6 = store i32 %5, %1\n  %7 = load align(4) i32 %2\n  ret %7\n}\n",
         false,
         {{"= alloca", 1}, {"= store", 1}}},
        {"a read before any store reads the entry block's undef",
         with_alloca(4, "i32",
                     diamond + "left:\n  %3 = store i32 %2, %1\n  br label %join\n"
                               "right:\n  br label %join\n"
                               "join:\n  %4 = load align(4) i32 %2\n  ret %4\n"),
         true,
         {{"= undef <1 x i32>", 1}, {"= phi <1 x i32>", 1}}},
        {"no phi where the slice is dead after the join",
         with_alloca(4, "i32",
                     diamond + "left:\n  %3 = store i32 %2, %1\n  br label %join\n"
                               "right:\n  %4 = add i32 %1, %1\n  %5 = store i32 %2, %4\n  br label %join\n"
                               "join:\n  %6 = constant i32 7\n  %7 = store i32 %2, %6\n"
                               "  %8 = load align(4) i32 %2\n  ret %8\n"),
         true,
         {{"= phi", 0}, {"= undef", 0}, {"constant <1 x i32> 0x7", 1}}},
        {"a load of the upper half is a bit cast of a swizzle",
         with_alloca(8, "i32",
                     "  %3 = swizzle <2 x i32> 0s00 %1\n  %4 = store <2 x i32> %2, %3\n"
                     "  %6 = constant i32 4\n  %7 = add p32 addrspace(_thread_local) %2, %6\n"
                     "  %8 = load align(4) f32 %7\n  %9 = bitcast i32 %8\n  ret %9\n"),
         true,
         {{"swizzle <1 x i32> 0s1 ", 1}, {"bitcast <1 x f32>", 1}}},
    };
    for (const slice_case &c : cases) {
        const std::string out = promote(c.body);
        EXPECT_EQ(count(out, "= alloca") == 0 && count(out, "= load") == 0 && count(out, "= store") == 0, c.promoted)
            << c.name << "\n" << out;
        // Cases with an empty list are judged by the promoted flag alone.
        for (const auto &e : c.expect)
            EXPECT_EQ(count(out, e.first), e.second) << c.name << ": " << e.first << "\n" << out;
    }
}

TEST(mem2reg, a_function_without_allocas_is_left_alone)
{
    // There are no stores or copies for promote() to pin, and %1 and %2 are both in use, so its
    // sweep has nothing to drop. Any difference in the print would therefore come from the pass.
    const std::string text = "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
                             "  %2 = add i32 %1, %1\n  ret %2\n}\n";
    cmpbep_shader *shader = kir_load("!target { kind = fragment_shader, hw_rev = 0x130000 }\n"
                                     "!context { backend = gles }\n" + text);
    ASSERT_TRUE(shader);
    // The reference print comes from a shader that was loaded but never run through the pass. Its
    // header has the same text as promote_header, so the two prints can be compared whole.
    const std::string before = kir_print(shader);
    EXPECT_EQ(promote(text), before);
    cmpbep_shader_destroy(shader);
}

/* IR text can order an ALLOCA; such one is kept (promoting it would repeat
 * in every sweep, growing without end, since no sweep can drop it). */
TEST(mem2reg, an_ordered_alloca_is_kept)
{
    // The control_dep line names the alloca itself. The access matches the 16 bytes exactly and
    // has one type, so nothing but that ordering stands in the way of promotion.
    const std::string out = promote("define <4 x f32> @main(<4 x f32>) entrypoint {\nentry:\n"
                                    "  %1 = getparam <4 x f32> 0\n  %2 = alloca p32 addrspace(_thread_local) 16, 4\n"
                                    "  %3 = fstore <4 x f32> %2, %1\n  control_dep %2\n  %4 = fload <4 x f32> %2\n"
                                    "  ret %4\n}\n");
    // Both must survive together: an alloca kept while its load was replaced would mean a
    // half-done promotion. The load is spelled fload here, which "= load" would not match.
    EXPECT_NE(out.find("= alloca"), std::string::npos) << out;
    EXPECT_NE(out.find("= fload"), std::string::npos) << out;
}

TEST(mem2reg, every_allocation_failure_fails_the_pass)
{
    // This text does not go through promote(), so control_dep lines pin the stores that would
    // otherwise be dropped as dead. The stores to bytes 0-3 and 2-5 form one slice that left
    // changes and join reads, so slice building, partial stores and PHI insertion all get to
    // allocate.
    const std::string text =
        std::string(promote_header) +
        with_alloca(8, "i32",
                    "  %3 = store i32 %2, %1\n  control_dep %3\n  %20 = icmp _eq b32 %1, %1\n"
                    "  br %20, label %left, label %join\n"
                    "left:\n  %4 = constant i32 2\n  %5 = add p32 addrspace(_thread_local) %2, %4\n"
                    "  %6 = add i32 %1, %1\n  %7 = store i32 %5, %6\n  control_dep %7\n  br label %join\n"
                    "join:\n  %8 = load align(4) i32 %2\n  ret %8\n");
    /* Two allocas joined by a copy, the second read in pieces. */
    const std::string copied =
        std::string(promote_header) +
        "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
        "  %2 = alloca p32 addrspace(_thread_local) 8, 4\n  %3 = alloca p32 addrspace(_thread_local) 8, 4\n"
        "  %4 = swizzle <2 x i32> 0s00 %1\n  %5 = store <2 x i32> %2, %4\n  control_dep %5\n"
        "  %6 = constant i32 0\n  %7 = constant i32 8\n  %8 = memcpy align(4) void %3, %2, %7, %6, %6\n"
        "  control_dep %8: %5\n  %9 = constant i32 4\n  %10 = add p32 addrspace(_thread_local) %3, %9\n"
        "  %11 = load align(4) i32 %10\n  ret %11\n}\n";
    // The second text adds the copy path, with its control_dep placing the memcpy after the store
    // it reads from. The callback requires the allocas and copies to be gone, so a text the pass
    // merely declined would not meet it.
    for (const std::string &t : {text, copied})
        expect_allocation_failures_fail_the_pass(t, &cmpbep_pass_mem2reg, [](cmpbep_shader *shader) {
            const std::string out = kir_print(shader);
            EXPECT_EQ(count(out, "= alloca"), 0u) << out;
            EXPECT_EQ(count(out, "= memcpy"), 0u) << out;
        });
}

// A copy between two allocas ties their slices together, as a slice boundary or type on one side
// has to fit the other. A copy to or from other memory is split into one load or store per slice.
// If a copy cannot be split, the allocas it touches stay in memory.
TEST(mem2reg, copies_between_allocas_and_other_memory)
{
    struct copy_case {
        const char *name;
        // Goes into the context line of the header. The same body can give different code per
        // backend, as the uniform copy does for gles and cl.
        const char *backend;
        std::string body;
        std::vector<std::pair<std::string, size_t>> expect; /* text, times it appears */
    };
    /* %2 gets an i32 at byte 0 and an f32 at byte 4; the copy moves `count`
     * bytes of it into %3, whose first word is returned. */
    auto between = [](const std::string &count, const std::string &flag) {
        // Both arguments are operand names, not numbers: "%10" is the constant 8, "%9" the
        // constant 0 and "%1" the run-time parameter. So between("%10", "%9") copies 8 bytes with
        // flag 0. The function returns the sum of both words of %3, which keeps the i32 slice and
        // the f32 slice in use.
        return "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
               "  %2 = alloca p32 addrspace(_thread_local) 8, 4\n  %3 = alloca p32 addrspace(_thread_local) 8, 4\n"
               "  %4 = store i32 %2, %1\n  %5 = constant i32 4\n  %6 = add p32 addrspace(_thread_local) %2, %5\n"
               "  %7 = bitcast f32 %1\n  %8 = store f32 %6, %7\n  %9 = constant i32 0\n  %10 = constant i32 8\n"
               "  %11 = memcpy align(4) void %3, %2, " + count + ", %9, " + flag + "\n"
               "  %12 = load align(4) i32 %3\n  %13 = add p32 addrspace(_thread_local) %3, %5\n"
               "  %14 = load align(4) f32 %13\n  %15 = bitcast i32 %14\n  %16 = add i32 %12, %15\n  ret %16\n}\n";
    };
    /* %2 gets an i32 at byte 0 and an f32 at byte 4 (the function goes on). */
    const std::string promoted_pair = "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
                                      "  %2 = alloca p32 addrspace(_thread_local) 8, 4\n  %3 = store i32 %2, %1\n"
                                      "  %4 = constant i32 4\n  %5 = add p32 addrspace(_thread_local) %2, %4\n"
                                      "  %6 = bitcast f32 %1\n  %7 = store f32 %5, %6\n";
    // Copies 16 bytes but reads just bytes 8-15, of which the swizzle returns the word at byte 12.
    // One <2 x i32> read of the uniform is therefore enough. Its alignment follows from the copy:
    // a base aligned to 16 plus 8 gives the align(8) expected for cl.
    const std::string from_uniform = "@u = addrspace(_uniform), size(16), align(16)\n"
                                     "define i32 @main() entrypoint {\nentry:\n"
                                     "  %2 = alloca p32 addrspace(_thread_local) 16, 4\n"
                                     "  %3 = addr_of p32 addrspace(_uniform) @u\n  %4 = constant i32 16\n"
                                     "  %5 = constant i32 0\n  %6 = memcpy align(16) void %2, %3, %4, %5, %5\n"
                                     "  %7 = constant i32 8\n  %8 = add p32 addrspace(_thread_local) %2, %7\n"
                                     "  %9 = load align(4) <2 x i32> %8\n  %10 = swizzle i32 0s1 %9\n  ret %10\n}\n";
    // In the last case the copy puts the 16-byte slice of %2 at bytes 4-19 of %3, where the store
    // at byte 2 already covers 2-5. The joined slice would span bytes 2-19, 18 in all, so both
    // allocas stay. In the case before it, the alloca merely passes bytes from a uniform to a
    // global and both copies remain. The copy to a global gives two stores, one i32 and one f32,
    // because the slices keep the types they were written with.
    const copy_case cases[] = {
        {"a copy between two allocas becomes slice values", "gles", between("%10", "%9"),
         {{"= alloca", 0}, {"= memcpy", 0}, {"= load", 0}, {"= store", 0}}},
        {"a copy of unknown length keeps both allocas", "gles", between("%1", "%9"),
         {{"= alloca", 2}, {"= memcpy", 1}}},
        {"a copy with a nonzero flag keeps both allocas", "gles", between("%10", "%10"),
         {{"= alloca", 2}, {"= memcpy", 1}}},
        {"a uniform copied into an alloca is read as uniform pieces in GLES", "gles", from_uniform,
         {{"= alloca", 0}, {"= memcpy", 0}, {"= ld_uniform <2 x i32>", 1}, {"= load", 0}}},
        {"and as loads in CL", "cl", from_uniform,
         {{"= alloca", 0}, {"= memcpy", 0}, {"= ld_uniform", 0}, {"= load align(8) <2 x i32>", 1}}},
        {"an alloca copied to a global becomes stores of its slice values", "gles",
         "@g = addrspace(_global), size(8), align(8)\n" + promoted_pair +
             "  %8 = addr_of p32 addrspace(_global) @g\n  %9 = constant i32 8\n  %10 = constant i32 0\n"
             "  %11 = memcpy align(4) void %8, %2, %9, %10, %10\n  ret %1\n}\n",
         {{"= alloca", 0}, {"= memcpy", 0}, {"= load", 0}, {"= store align(4) <1 x i32> %", 1},
          {"= store align(4) <1 x f32> %", 1}}},
        {"copies reading and writing memory elsewhere keep their alloca", "gles",
         "@u = addrspace(_uniform), size(8), align(8)\n@g = addrspace(_global), size(8), align(8)\n" +
             promoted_pair +
             "  %8 = addr_of p32 addrspace(_uniform) @u\n  %9 = addr_of p32 addrspace(_global) @g\n"
             "  %10 = constant i32 8\n  %11 = constant i32 0\n  %12 = memcpy align(4) void %2, %8, %10, %11, %11\n"
             "  %13 = memcpy align(4) void %9, %2, %10, %11, %11\n  ret %1\n}\n",
         {{"= alloca", 1}, {"= memcpy", 2}}},
        {"a copy that would grow a slice past 16 bytes keeps both allocas", "gles",
         "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
         "  %2 = alloca p32 addrspace(_thread_local) 16, 4\n  %3 = alloca p32 addrspace(_thread_local) 32, 4\n"
         "  %4 = swizzle <4 x i32> 0s0000 %1\n  %5 = store <4 x i32> %2, %4\n  %6 = constant i32 2\n"
         "  %7 = add p32 addrspace(_thread_local) %3, %6\n  %8 = store i32 %7, %1\n  %9 = constant i32 16\n"
         "  %10 = constant i32 0\n  %11 = constant i32 4\n  %12 = add p32 addrspace(_thread_local) %3, %11\n"
         "  %13 = memcpy align(4) void %12, %2, %9, %10, %10\n  %14 = load align(4) i32 %7\n  ret %14\n}\n",
         {{"= alloca", 2}, {"= memcpy", 1}}},
    };
    for (const copy_case &c : cases) {
        // Apart from the backend, this is the same target and context as promote_header, so the
        // counts compare with those of the other mem2reg tests.
        const std::string out = promote(c.body, std::string("!target { kind = fragment_shader, hw_rev = 0x130000 }\n"
                                                            "!context { backend = ") +
                                                    c.backend + " }\n");
        for (const auto &e : c.expect)
            EXPECT_EQ(count(out, e.first), e.second) << c.name << ": " << e.first << "\n" << out;
    }
}
