/* A compiler context with compiler objects made through the runtime's
 * operations, for the compiler-object, middle-end and bridge tests. */
#ifndef CLCC_COMPILER_FIXTURE_H
#define CLCC_COMPILER_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opencl/compiler/zuno_clcc.h"
#include "opencl/compiler/zuno_clcc_compiler.h"

/* Each test gets a fresh context, and the compilers it makes are recorded in `made`, so a test
   must not destroy them itself. */
struct clcc_compiler_fixture : ::testing::Test {
    clcc_context *context = nullptr;
    std::vector<clcc_compiler *> made;

    void SetUp() override { ASSERT_EQ(clcc_context_create(nullptr, &context), 0u); }
    void TearDown() override
    {
        /* The compilers go before the context they were created in. */
        for (clcc_compiler *compiler : made)
            clcc_compiler_destroy(compiler);
        clcc_context_destroy(context);
    }
    clcc_compiler *make(uint32_t address_bits = 64, uint32_t gpu_id = 0)
    {
        clcc_compiler *compiler = nullptr;
        /* A failed creation marks the test failed but does not stop it, so the caller may get
           null; only real objects are recorded for teardown. */
        EXPECT_EQ(clcc_compiler_create(2, address_bits, gpu_id, context, &compiler), 0u);
        if (compiler)
            made.push_back(compiler);
        return compiler;
    }
    static std::string log(clcc_compiler *compiler) { return clcc_get_build_log(compiler); }
    static std::vector<std::string> kernel_names(clcc_compiler *compiler)
    {
        uint32_t count = 0;
        const char *const *names = nullptr;
        EXPECT_EQ(clcc_get_kernel_names(compiler, &count, &names), 0u);
        /* The names are copied into strings, so the result does not depend on the compiler's own
           array. */
        return std::vector<std::string>(names, names + count);
    }
};

#endif
