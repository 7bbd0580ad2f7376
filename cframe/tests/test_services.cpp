/* Shared frame services: the tiler chunk cache, the shared thread storage,
 * the counters. */
#include "cframe/tests/cframe_test_util.h"

#include <vector>

TEST_F(cframe_test, zero_pages_give_the_chunk_that_owns_nothing)
{
    const uint64_t live = zuno_sim_get_mem_stats().live_allocations;
    cframe_chunk *chunk = cctx_tiler_chunk_get(ctx, 0, 256);
    ASSERT_EQ(chunk, &ctx->frame.null_chunk);
    EXPECT_EQ(cctx_tiler_chunk_committed(chunk), 0u);
    cctx_tiler_chunk_release(chunk);
    EXPECT_EQ(ctx->frame.chunk_count, 0u);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, live);
}

struct trim_case {
    uint32_t committed, kept;
};
static const trim_case trim_cases[] = {
    { 4096, 3840 }, /* one sixteenth */
    { 2064, 1935 }, /* the first size trimmed by a sixteenth */
    { 2063, 1935 }, /* below it: 128 pages */
    { 200, 128 },   /* never below 128 */
    { 128, 128 },
    { 100, 100 },   /* untouched */
};

TEST_F(cframe_test, released_chunks_are_trimmed)
{
    uint32_t size = 8192;
    for (const trim_case &c : trim_cases) {
        size += 16; /* a size of its own: nothing cached to reuse */
        cframe_chunk *chunk = cctx_tiler_chunk_get(ctx, c.committed, size);
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(cctx_tiler_chunk_committed(chunk), c.committed);
        cctx_tiler_chunk_release(chunk);
        EXPECT_EQ(chunk->committed, c.kept) << c.committed;
        EXPECT_EQ(cctx_tiler_chunk_committed(chunk), c.kept) << c.committed;
        /* Taken again from the cache, as the nearest in commitment. */
        EXPECT_EQ(cctx_tiler_chunk_get(ctx, c.committed, size), chunk);
        cctx_tiler_chunk_release(chunk);
    }
}

TEST_F(cframe_test, cache_holds_thirty_chunks)
{
    std::vector<cframe_chunk *> chunks;
    for (int i = 0; i < 31; ++i) {
        chunks.push_back(cctx_tiler_chunk_get(ctx, 1, 16));
        ASSERT_NE(chunks.back(), nullptr);
    }
    const uint64_t live = zuno_sim_get_mem_stats().live_allocations;
    for (cframe_chunk *chunk : chunks)
        cctx_tiler_chunk_release(chunk);
    EXPECT_EQ(ctx->frame.chunk_count, 30u);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, live - 1); /* the 31st was freed */
    /* Most recently released first. */
    EXPECT_EQ(CUTILS_CONTAINER_OF(ctx->frame.chunk_cache.first, cframe_chunk, link), chunks[29]);
}

TEST_F(cframe_test, cache_prefers_the_nearest_commitment)
{
    cframe_chunk *small = cctx_tiler_chunk_get(ctx, 50, 1024);
    cframe_chunk *large = cctx_tiler_chunk_get(ctx, 600, 1024);
    cframe_chunk *other = cctx_tiler_chunk_get(ctx, 500, 2048); /* another size */
    ASSERT_TRUE(small && large && other);
    cctx_tiler_chunk_release(small); /* keeps 50 */
    cctx_tiler_chunk_release(large); /* keeps 472 */
    cctx_tiler_chunk_release(other);
    EXPECT_EQ(cctx_tiler_chunk_get(ctx, 400, 1024), large);
    EXPECT_EQ(cctx_tiler_chunk_get(ctx, 400, 1024), small);
    cframe_chunk *fresh = cctx_tiler_chunk_get(ctx, 400, 1024);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh != small && fresh != large && fresh != other);
    EXPECT_EQ(cctx_tiler_chunk_committed(fresh), 400u);
    cctx_tiler_chunk_release(fresh);
    cctx_tiler_chunk_release(small);
    cctx_tiler_chunk_release(large);
}

TEST_F(cframe_test, failed_chunk_allocation_leaves_the_cache_alone)
{
    zuno_sim_set_memory_budget(0);
    EXPECT_EQ(cctx_tiler_chunk_get(ctx, 16, 256), nullptr);
    zuno_sim_default_memory_budget();
    EXPECT_EQ(ctx->frame.chunk_count, 0u);
}

TEST_F(cframe_test, thread_storage_sizes)
{
    zuno_sim_set_property(16, 256); /* threads per core */
    cctx_context *c = make_frame_context(3, true);
    ASSERT_NE(c, nullptr);
    cframe_thread_storage *block = cctx_thread_storage_get(c, 0, 3);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(cmem_hmem_get_size(&block->memory), 16384u + 4096u);
    EXPECT_EQ(block->memory.gpu_va % 4096, 0u);
    EXPECT_EQ(block->wg_address, block->memory.gpu_va + 16384);
    EXPECT_EQ(block->wg_size, 4u);
    EXPECT_EQ(block->wg_size_code, 3u);
    EXPECT_EQ(block->word_a, 0u);
    EXPECT_EQ(block->word_b, 6u);
    /* Smaller requests share it. */
    cframe_thread_storage *same = cctx_thread_storage_get(c, 0, 1);
    EXPECT_EQ(same, block);
    cctx_thread_storage_release(same);
    /* A larger one replaces it, keeping the larger of each size; holders
     * keep the old block. */
    cframe_thread_storage *bigger = cctx_thread_storage_get(c, 2, 0);
    ASSERT_NE(bigger, nullptr);
    EXPECT_NE(bigger, block);
    EXPECT_EQ(bigger->stack_code, 2u);
    EXPECT_EQ(bigger->wg_size, 4u);
    EXPECT_EQ(block->ref.count, 1u);
    cctx_thread_storage_release(block);
    /* Too large: no block at all, until a request builds one afresh. */
    EXPECT_EQ(cctx_thread_storage_get(c, 17, 0), nullptr);
    EXPECT_EQ(c->frame.thread_storage, nullptr);
    cframe_thread_storage *fresh = cctx_thread_storage_get(c, 0, 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->stack_code, 0u);
    EXPECT_EQ(fresh->wg_size, 0u);
    EXPECT_EQ(fresh->wg_address, 0u);
    EXPECT_EQ(cmem_hmem_get_size(&fresh->memory), 16384u);
    cctx_thread_storage_release(fresh);
    cctx_thread_storage_release(bigger);
    destroy_frame_context(c, true);
}

TEST_F(cframe_test, counters)
{
    uint32_t first = cctx_next_frame_id(ctx);
    EXPECT_EQ(cctx_next_frame_id(ctx), first + 1);
    EXPECT_EQ(cctx_swap_count_increment(ctx), 1u);
    EXPECT_EQ(cctx_pending_count_add(ctx, 1, 3), 3u);
    EXPECT_EQ(cctx_pending_count_add(ctx, 1, 0), 3u);
    EXPECT_EQ(cctx_pending_count_add(ctx, 1, 2), 5u);
    EXPECT_EQ(cctx_outstanding_count_sub(ctx, 1, 4), 1u);
    cframe_clear_pending_counters(ctx);
    EXPECT_EQ(ctx->frame.pending_counts[1], 0u);
    EXPECT_EQ(ctx->frame.outstanding_counts[1], 1u);
}
