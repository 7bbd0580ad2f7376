/* The frame module's rows of the common context: unwinding, the Vulkan-only
 * case, the sample-position tables and the wait for the last frame. */
#include "cframe/tests/cframe_test_util.h"

#include <atomic>
#include <thread>

namespace {

using books = cframe_test_books;

books books_of(cctx_context *ctx)
{
    return cframe_test_books_of(ctx);
}

} // namespace

TEST_F(cframe_test, init_failure_at_each_row_unwinds)
{
    cctx_context *c = make_frame_context(3, false);
    ASSERT_NE(c, nullptr);
    /* A first round makes the shared memory providers, which stay. */
    ASSERT_EQ(cframe_cctx_init(c), 1);
    cframe_cctx_term(c);
    const books before = books_of(c);
    for (int row = 1; row <= 16; ++row) {
        cframep_fail_cctx_step = row;
        EXPECT_EQ(cframe_cctx_init(c), 0) << "row " << row;
        EXPECT_EQ(cframep_fail_cctx_step, 0) << "row " << row << " was not reached";
        EXPECT_EQ(c->frame.ready, 0u);
        const books after = books_of(c);
        EXPECT_TRUE(after == before) << "row " << row;
        for (uint32_t ch = 0; ch < CMEM_CHANNEL_COUNT; ++ch)
            EXPECT_EQ(after.channels[ch], before.channels[ch]) << "row " << row << " channel " << ch;
        EXPECT_EQ(after.live_allocations, before.live_allocations) << "row " << row;
        cframe_cctx_term(c); /* not ready: nothing to do */
    }
    ASSERT_EQ(cframe_cctx_init(c), 1);
    EXPECT_EQ(c->frame.ready, 1u);
    cframe_cctx_term(c);
    EXPECT_TRUE(books_of(c) == before);
    destroy_frame_context(c, false);
}

TEST_F(cframe_test, failed_gpu_allocation_anywhere_in_init_unwinds)
{
    cctx_context *c = make_frame_context(3, false);
    ASSERT_NE(c, nullptr);
    const uint64_t first = zuno_sim_request_count(5);
    ASSERT_EQ(cframe_cctx_init(c), 1);
    const uint32_t allocations = (uint32_t)(zuno_sim_request_count(5) - first);
    cframe_cctx_term(c);
    ASSERT_GE(allocations, 2u); /* the region and the tables at least */
    const books before = books_of(c);
    for (uint32_t nth = 1; nth <= allocations; ++nth) {
        cmem_base_give_back(&c->mem.base_alloc, UINT64_MAX); /* nothing reused */
        /* That allocation and every later one fail (the memory module
         * retries a failed one). */
        zuno_sim_fail_request(5, nth, 1000, ENOMEM);
        EXPECT_EQ(cframe_cctx_init(c), 0) << "allocation " << nth;
        zuno_sim_reset();
        EXPECT_TRUE(books_of(c) == before) << "allocation " << nth;
    }
    destroy_frame_context(c, false);
}

TEST_F(cframe_test, vulkan_only_context_has_no_frame_state)
{
    cctx_context *c = make_frame_context(4, false);
    ASSERT_NE(c, nullptr);
    const books before = books_of(c);
    EXPECT_EQ(cframe_cctx_init(c), 1);
    EXPECT_EQ(c->frame.ready, 0u);
    EXPECT_EQ(c->frame.sample_tables[0], 0u);
    EXPECT_TRUE(books_of(c) == before);
    cframe_cctx_term(c);
    destroy_frame_context(c, false);
}

TEST_F(cframe_test, rows_fill_the_area)
{
    EXPECT_EQ(ctx->frame.core_mask, 0xFu); /* the simulator's four cores */
    EXPECT_EQ(cctx_core_count(ctx), 4u);
    EXPECT_NE(ctx->frame.region.handle, 0u);
    EXPECT_EQ(ctx->frame.region.size, 0x20000u);
    uint8_t zero[8192];
    memset(zero, 0xA5, sizeof(zero));
    ASSERT_NE(ctx->frame.zero_block.gpu_va, 0u);
    EXPECT_EQ(ctx->frame.zero_block.gpu_va % 4096, 0u);
    ASSERT_EQ(zuno_sim_gpu_read(ctx->frame.zero_block.gpu_va, zero, sizeof(zero)), 0);
    for (uint8_t byte : zero)
        ASSERT_EQ(byte, 0);
    EXPECT_EQ(cframe_cctx_get_heap(ctx), &ctx->frame.heap);
    EXPECT_EQ(cframe_cctx_get_small_pool(ctx), &ctx->frame.small_pool);
    EXPECT_EQ(cframe_cctx_get_tagged_heap(ctx), &ctx->frame.tagged_heap);
}

struct sample_case {
    uint32_t orientation, pattern, sample;
    uint32_t x, y;
};
static const sample_case sample_cases[] = {
    { 0, 0, 0, 128, 128 },
    { 0, 1, 1, 192, 64 },
    { 1, 1, 1, 64, 64 },   /* (y, 256 - x) */
    { 2, 1, 1, 64, 192 },  /* (256 - x, 256 - y) */
    { 3, 1, 1, 192, 192 }, /* (256 - y, x) */
    { 4, 2, 0, 96, 224 },  /* mirrored: y' = 256 - y */
    { 5, 2, 0, 224, 160 }, /* mirrored, then (y', 256 - x) */
    { 6, 2, 0, 160, 32 },
    { 7, 2, 0, 32, 96 },
    { 0, 4, 15, 16, 0 },
    { 4, 4, 15, 16, 256 }, /* 256 needs the full 16 bits */
    { 2, 3, 7, 16, 240 },
};

TEST_F(cframe_test, sample_tables_for_each_orientation)
{
    for (const sample_case &c : sample_cases) {
        uint32_t words[CFRAME_SAMPLE_TABLE_WORDS];
        cframe_sample_table_words(c.orientation, c.pattern, words);
        EXPECT_EQ(words[c.sample], c.x | c.y << 16) << c.orientation << "/" << c.pattern << "/" << c.sample;
    }
    static const uint32_t counts[CFRAME_SAMPLE_PATTERNS] = { 1, 4, 4, 8, 16 };
    for (uint32_t o = 0; o < CFRAME_SAMPLE_ORIENTATIONS; ++o) {
        for (uint32_t p = 0; p < CFRAME_SAMPLE_PATTERNS; ++p) {
            uint32_t words[CFRAME_SAMPLE_TABLE_WORDS];
            cframe_sample_table_words(o, p, words);
            for (uint32_t k = counts[p]; k < 32; ++k)
                EXPECT_EQ(words[k], 0u) << o << "/" << p << "/" << k;
            EXPECT_EQ(words[32], 128u | 128u << 16);
            /* The GPU copy holds the same words, 64-byte aligned. */
            uint64_t address = cframe_cctx_sample_table(ctx, o, p);
            ASSERT_NE(address, 0u);
            EXPECT_EQ(address % 64, 0u);
            uint32_t gpu[CFRAME_SAMPLE_TABLE_WORDS];
            ASSERT_EQ(zuno_sim_gpu_read(address, gpu, sizeof(gpu)), 0);
            EXPECT_EQ(memcmp(gpu, words, sizeof(gpu)), 0) << o << "/" << p;
        }
    }
    EXPECT_EQ(cframe_cctx_sample_table(ctx, 8, 0), 0u);
}

TEST_F(cframe_test, term_waits_for_the_last_frame)
{
    cctx_context *c = make_frame_context(3, true);
    ASSERT_NE(c, nullptr);
    cframe_cctx_retain(c); /* a frame still alive */
    std::atomic<int> done{ 0 };
    std::thread term([&] {
        cframe_cctx_term(c);
        done = 1;
    });
    /* Still blocked a while later (a negative check: it can only miss a
     * fault, never report a false one). */
    struct timespec pause = { 0, 50 * 1000 * 1000 };
    nanosleep(&pause, nullptr);
    EXPECT_EQ(done.load(), 0);
    cframe_cctx_release(c);
    term.join();
    EXPECT_EQ(done.load(), 1);
    destroy_frame_context(c, false);
}
