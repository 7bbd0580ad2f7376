/* The library registry: one lazy read per compiler context, the unknown key,
 * and bitcode that cannot be read. */
#include <gtest/gtest.h>

#include <stdexcept>

#include <llvm/IR/Module.h>

#include "opencl/compiler/tests/bifl_test_util.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_bifl.h"
#include "opencl/compiler/zuno_clcc_driver.h"

namespace {

// Installs a small bitcode library as entry 1 of the registry and checks that a compiler context
// reads it on the first request, keeps the module in its own cache and shares nothing with a
// second context. The fixture swaps the entry in before each test and puts the saved one back
// afterwards, because the entry belongs to no single context. The other tests use keys that have
// no entry and bytes that cannot be read, and look at the cache slots after each request.
const char small_library[] = R"(
target triple = "kestrin"
define i32 @_Z3absi(i32 %x) {
  %n = sub i32 0, %x
  %neg = icmp slt i32 %x, 0
  %r = select i1 %neg, i32 %n, i32 %x
  ret i32 %r
}
define i32 @_Z6unusedi(i32 %x) {
  ret i32 %x
}
)";

struct bifl_registry : ::testing::Test {
    std::vector<uint8_t> bitcode = bifl_test_bitcode(small_library);
    clcc_context *a = nullptr;
    clcc_context *b = nullptr;
    bifl_library_entry saved{};

    void SetUp() override
    {
        ASSERT_EQ(clcc_context_create(nullptr, &a), 0u);
        ASSERT_EQ(clcc_context_create(nullptr, &b), 0u);
        // The entry points into `bitcode`, so the vector has to stay alive and unchanged in size
        // while it is installed. The swap hands back the entry it replaced.
        saved = bifl_swap_library_entry(1, { 1, bitcode.data(), bitcode.size() });
    }
    void TearDown() override
    {
        // Runs before the fixture's members are destroyed, so the registry stops pointing at
        // `bitcode` before that vector goes.
        bifl_swap_library_entry(1, saved);
        clcc_context_destroy(a);
        clcc_context_destroy(b);
    }
};

} // namespace

TEST_F(bifl_registry, one_lazy_module_per_context)
{
    llvm::Module *first = clcc_get_builtin_library(a, CLCC_TARGET_KIND_GPU, 64);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getTargetTriple(), "kestrin");
    EXPECT_EQ(&first->getContext(), clcc_context_library_cache(a).context);
    /* Read lazily: no body is there before it is asked for. */
    EXPECT_TRUE(first->getFunction("_Z3absi")->isMaterializable());
    // The same pointer on a second request shows that the cached module is returned and not a new
    // one.
    EXPECT_EQ(clcc_get_builtin_library(a, CLCC_TARGET_KIND_GPU, 64), first);
    EXPECT_EQ(clcc_context_library_cache(a).slots[1].get(), first);
    EXPECT_EQ(clcc_context_library_cache(a).slots[0], nullptr);

    llvm::Module *other = clcc_get_builtin_library(b, CLCC_TARGET_KIND_GPU, 64);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    EXPECT_NE(&other->getContext(), &first->getContext());
}

TEST_F(bifl_registry, the_32_bit_target_has_no_library)
{
    try {
        clcc_get_builtin_library(a, CLCC_TARGET_KIND_GPU, 32);
        FAIL() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
    // Replacing an entry needs an existing key too: the swap does not add key 2.
    EXPECT_THROW(bifl_swap_library_entry(2, saved), std::out_of_range);
    EXPECT_EQ(clcc_context_library_cache(a).slots[0], nullptr);
    EXPECT_EQ(clcc_context_library_cache(a).slots[1], nullptr);
}

TEST_F(bifl_registry, unreadable_bitcode_leaves_the_slot_empty_and_is_read_again)
{
    std::vector<uint8_t> corrupt = bitcode;
    corrupt.resize(corrupt.size() / 3); /* the magic stays, the rest is cut */
    const uint8_t not_bitcode[] = "not bitcode";
    // The rows are a truncated stream, text without the magic (12 bytes with its terminator) and a
    // null pointer of size 0.
    for (const bifl_library_entry &bad : { bifl_library_entry{ 1, corrupt.data(), corrupt.size() },
                                           bifl_library_entry{ 1, not_bitcode, sizeof not_bitcode },
                                           bifl_library_entry{ 1, nullptr, 0 } }) {
        bifl_swap_library_entry(1, bad);
        EXPECT_EQ(bifl_get_library_buffer(clcc_context_library_cache(a), 1), nullptr);
        EXPECT_EQ(clcc_context_library_cache(a).slots[1], nullptr);
    }
    // A remembered failure would still give null here; the same context has to read the new entry.
    bifl_swap_library_entry(1, { 1, bitcode.data(), bitcode.size() });
    EXPECT_NE(bifl_get_library_buffer(clcc_context_library_cache(a), 1), nullptr);
}
