/* The compiler context: made and destroyed, each with an LLVM context of its
 * own and the owner it was given. */
#include <gtest/gtest.h>

#include "opencl/compiler/zuno_clcc.h"

TEST(clcc_context, contexts_are_made_apart_and_destroyed)
{
    int owner_a = 0, owner_b = 0;
    clcc_context *a = nullptr, *b = nullptr;
    ASSERT_EQ(clcc_context_create(&owner_a, &a), 0u);
    ASSERT_EQ(clcc_context_create(&owner_b, &b), 0u);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(clcc_context_owner(a), &owner_a);
    EXPECT_EQ(clcc_context_owner(b), &owner_b);
    clcc_context_destroy(a);
    clcc_context_destroy(b);
    clcc_context_destroy(nullptr); /* nothing to do */
}
