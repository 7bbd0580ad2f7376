/* The linker's program memory: the five allocators of the CPOM row serve
 * what the linker asks of them, and a failure at any of them unwinds the
 * ones made before. */
#include "gles/linker/tests/link_test_util.h"

TEST_F(link_test, cpom_allocators_serve_the_linker)
{
    void *object = cmem_heap_alloc(&ctx->cpom.heap, 100);
    ASSERT_NE(object, nullptr);
    cmem_heap_free(object);

    EXPECT_NE(cmem_linear_alloc(&ctx->cpom.linear, 4000), nullptr); /* grows past one chunk */

    cmem_hmem_handle descriptor = {}, fragment_descriptor = {}, code = {};
    ASSERT_EQ(cmem_tagged_alloc(&ctx->cpom.descriptors, &descriptor), 0);
    ASSERT_EQ(cmem_tagged_alloc(&ctx->cpom.fragment_descriptors, &fragment_descriptor), 0);
    EXPECT_EQ(descriptor.gpu_va % 64, 0u);
    EXPECT_EQ(fragment_descriptor.gpu_va % 128, 0u);
    ASSERT_EQ(cmem_hmem_alloc(&ctx->cpom.code_heap, &code, 256, 7), 0);
    EXPECT_EQ(code.gpu_va % 128, 0u);
    cmem_hmem_free(&code);
    cmem_tagged_free(&fragment_descriptor);
    cmem_tagged_free(&descriptor);
}

TEST_F(link_test, cpom_failure_at_each_step_leaves_nothing)
{
    cmem_linear_chunk_release(chunk);
    chunk = nullptr;
    cpom_term(ctx);
    const link_books before = link_books_of(ctx);
    for (int step = 1; step <= 5; ++step) {
        cpomp_fail_step = step;
        EXPECT_EQ(cpom_init(ctx), 0) << step;
        EXPECT_EQ(cpomp_fail_step, 0) << step;
        EXPECT_TRUE(link_books_of(ctx) == before) << "step " << step;
    }
    /* Whole again for the context's own teardown. */
    ASSERT_EQ(cpom_init(ctx), 1);
    void *object = cmem_heap_alloc(&ctx->cpom.heap, 64);
    EXPECT_NE(object, nullptr);
    cmem_heap_free(object);
    cpom_term(nullptr); /* does nothing */
}
