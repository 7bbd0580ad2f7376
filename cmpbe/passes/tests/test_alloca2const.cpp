/* Constant local arrays on small IR text functions: an ALLOCA written only
 * with constants before it is read becomes a constant symbol in 16-byte
 * pieces, read through plain loads; a store the reads may not see first, a
 * non-constant or out-of-bounds store, or an address that escapes keeps it. */
#include <string>

#include "../../tests/irtext_test_util.h"
#include "../../tests/ir_test_util.h"
#include "cmpbe/passes/zuno_cmpbe_passes.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "pass_test_util.h"

namespace {

const char header[] = "!target { kind = compute_shader, hw_rev = 0x130000 }\n!context { backend = gles }\n";

/* An ALLOCA of `size` bytes with the stores and loads of `body` after it. */
std::string function(uint32_t size, const std::string &body, const std::string &blocks = "")
{
    return std::string(header) + "define i32 @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n" +
           "  %2 = alloca p64 addrspace(_thread_local) " + std::to_string(size) + ", 4\n" +
           "  %3 = constant <1 x i64> 0x4\n  %4 = add p64 addrspace(_thread_local) %2, %3\n" + body + blocks + "}\n";
}

/* A load at a run-time offset, as an indexed read of the array is. */
const char indexed_load[] = "  %20 = sext <1 x i64> %1\n  %21 = add p64 addrspace(_thread_local) %2, %20\n"
                            "  %22 = load align(4) <1 x i32> %21\n";

/* The print after the pass (which a second run leaves alone), with the
 * shader it ran on. */
std::string run(const std::string &text, cmpbep_shader **out)
{
    pass_run_twice r = run_pass_twice(text, &cmpbep_pass_alloca2const);
    *out = r.shader;
    return r.after;
}

} // namespace

TEST(alloca2const, promotes_only_arrays_whose_reads_see_constants)
{
    struct promotion_case {
        const char *name;
        uint32_t size;
        std::string body, blocks;
        bool promoted;
    };
    const std::string stores = "  %5 = constant <1 x i32> 0x7\n  %6 = store align(4) void %2, %5\n"
                               "  %7 = constant <1 x i32> 0x9\n  %8 = store align(4) void %4, %7\n";
    const promotion_case cases[] = {
        {"constants stored, then read in a loop", 8, stores + "  br label %loop\n",
         "loop:\n" + std::string(indexed_load) + "  %23 = icmp _eq b32 %22, %1\n  br %23, label %loop, label %out\n"
         "out:\n  ret %22\n",
         true},
        {"a store in the loop the reads run in", 8, stores + "  br label %loop\n",
         "loop:\n" + std::string(indexed_load) + "  %24 = store align(4) void %4, %5\n"
         "  %23 = icmp _eq b32 %22, %1\n  br %23, label %loop, label %out\n"
         "out:\n  ret %22\n",
         false},
        {"a store after a read in one block", 8, stores + indexed_load + "  %24 = store align(4) void %4, %5\n  ret %22\n",
         "", false},
        {"a stored value that is not a constant", 8,
         stores + "  %9 = store align(4) void %4, %1\n" + indexed_load + "  ret %22\n", "", false},
        {"the address itself stored", 16,
         stores + "  %10 = constant <1 x i64> 0x8\n  %11 = add p64 addrspace(_thread_local) %2, %10\n"
                  "  %12 = store align(8) void %11, %2\n" + indexed_load + "  ret %22\n",
         "", false},
        {"a store reaching past the end", 8,
         stores + "  %13 = constant <2 x i32> (0x1, 0x2)\n  %14 = store align(4) void %4, %13\n" + indexed_load +
             "  ret %22\n",
         "", false},
        {"twenty bytes", 20, stores + indexed_load + "  ret %22\n", "", true},
    };
    for (const promotion_case &c : cases) {
        cmpbep_shader *shader = nullptr;
        const std::string after = run(function(c.size, c.body, c.blocks), &shader);
        ASSERT_TRUE(shader) << c.name;
        EXPECT_EQ(after.find("alloca p64") == std::string::npos, c.promoted) << c.name << "\n" << after;
        EXPECT_EQ(after.find("@cnst_alloca_") != std::string::npos, c.promoted) << c.name << "\n" << after;
        if (c.promoted) {
            EXPECT_EQ(after.find("store"), std::string::npos) << c.name << "\n" << after;
            EXPECT_NE(after.find("addrspace(_constant)"), std::string::npos) << c.name << "\n" << after;
        }
        cmpbep_shader_destroy(shader);
    }
}

/* The symbol holds the stored bytes (the last store to a byte wins, bytes
 * no store wrote are 0) in a 16-byte piece and a 4-byte piece. */
TEST(alloca2const, the_table_holds_the_stored_bytes_in_pieces)
{
    const std::string body = "  %5 = constant <1 x i32> 0x7\n  %6 = store align(4) void %2, %5\n"
                             "  %7 = constant <1 x i32> 0x11223344\n  %8 = store align(4) void %4, %7\n"
                             "  %9 = constant <1 x i64> 0x10\n  %10 = add p64 addrspace(_thread_local) %2, %9\n"
                             "  %11 = constant <1 x i32> 0xaabbccdd\n  %12 = store align(4) void %10, %11\n"
                             "  %13 = constant <1 x i32> 0x8\n  %14 = store align(4) void %2, %13\n" +
                             std::string(indexed_load) + "  ret %22\n";
    cmpbep_shader *shader = nullptr;
    const std::string after = run(function(20, body), &shader);
    ASSERT_TRUE(shader);
    EXPECT_NE(after.find("<16 x i8> (0x8, 0x0, 0x0, 0x0, 0x44, 0x33, 0x22, 0x11, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, "
                         "0x0, 0x0), <4 x i8> (0xdd, 0xcc, 0xbb, 0xaa)"),
              std::string::npos)
        << after;
    cmpbep_shader_destroy(shader);
}

/* An allocation that fails anywhere in a promotion fails the pass and
 * leaks nothing. */
TEST(alloca2const, an_allocation_failure_fails_the_pass)
{
    const std::string body = "  %5 = constant <1 x i32> 0x7\n  %6 = store align(4) void %2, %5\n" +
                             std::string(indexed_load) + "  ret %22\n";
    expect_allocation_failures_fail_the_pass(function(20, body), &cmpbep_pass_alloca2const);
}
