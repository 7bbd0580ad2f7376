/* The compile arena and the counted-string helpers. */
#include <random>

#include "cmpbe_test_util.h"

// Checks the arena through the blocks it asks of a recording test allocator, then the helpers for
// strings with explicit lengths. The arena_test fixture starts each test with an arena that
// already holds one block, so that block is part of the allocation counts. g_test_alloc keeps
// sizes, live blocks and call counts, and fail_after makes requests fail, which shows whether an
// arena call reached the allocator at all. The out-of-memory flag belongs to the allocator and not
// to the arena, and once set it makes later requests fail.
static bool in_block(const void *p, const cmpbep_pool_block *b)
{
    const uint8_t *q = static_cast<const uint8_t *>(p);
    return q >= b->data && q < b->data + b->size;
}

static bool all_zero(const void *p, size_t n)
{
    const uint8_t *q = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        if (q[i])
            return false;
    return true;
}

TEST_F(arena_test, small_requests_are_aligned_zeroed_bumps)
{
    EXPECT_EQ(pool.block_size, 4096u);
    // Each block costs 32 bytes on top of its data, so a 4096-byte block is requested as 4128.
    EXPECT_EQ(g_test_alloc.sizes.back(), 4096u + 32u);
    uint8_t *a = static_cast<uint8_t *>(cmpbep_pool_alloc(&pool, 3));
    uint8_t *b = static_cast<uint8_t *>(cmpbep_pool_alloc(&pool, 3));
    ASSERT_TRUE(a && b);
    // A 3-byte request takes 8 bytes, which keeps the next one aligned.
    EXPECT_EQ(b - a, 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_TRUE(all_zero(a, 3) && all_zero(b, 3));
    EXPECT_EQ(a, pool.current->data);
    EXPECT_EQ(g_test_alloc.allocs, 1);
}

TEST_F(arena_test, large_request_gets_a_block_behind_the_current_one)
{
    cmpbep_pool_block *first = pool.current;
    void *big = cmpbep_pool_alloc(&pool, 5000);
    ASSERT_TRUE(big);
    EXPECT_TRUE(all_zero(big, 5000));
    EXPECT_EQ(g_test_alloc.sizes.back(), 5000u + 32u);
    // The oversized block is linked behind the current one and does not replace it. Otherwise the
    // free space in the first block would be lost, and the 16-byte request below could not come
    // from it.
    EXPECT_EQ(pool.current, first);
    ASSERT_TRUE(first->link);
    EXPECT_TRUE(in_block(big, first->link));
    void *small = cmpbep_pool_alloc(&pool, 16);
    EXPECT_TRUE(in_block(small, first));
}

TEST_F(arena_test, full_block_starts_a_new_standard_block)
{
    cmpbep_pool_block *first = pool.current;
    ASSERT_TRUE(cmpbep_pool_alloc(&pool, 4000));
    // Only 96 bytes are left. As 200 is less than the 4000 already used, the block is given up and
    // a standard one becomes current.
    void *p = cmpbep_pool_alloc(&pool, 200);
    ASSERT_TRUE(p);
    EXPECT_NE(pool.current, first);
    EXPECT_EQ(pool.current->link, first);
    EXPECT_EQ(pool.current->size, 4096u);
    EXPECT_EQ(p, pool.current->data);
    EXPECT_EQ(first->used, 4000u); /* its last 96 bytes stay unused */
}

TEST_F(arena_test, request_larger_than_what_was_used_gets_its_own_block)
{
    cmpbep_pool_block *first = pool.current;
    ASSERT_TRUE(cmpbep_pool_alloc(&pool, 100));
    // The 100 bytes before it take 104, so 4050 does not fit in the remaining 3992. Being more
    // than what was used, it gets a block of its own size and the nearly empty one stays current.
    void *p = cmpbep_pool_alloc(&pool, 4050);
    ASSERT_TRUE(p);
    EXPECT_EQ(pool.current, first);
    EXPECT_EQ(g_test_alloc.sizes.back(), 4050u + 32u);
    EXPECT_TRUE(in_block(p, first->link));
}

TEST_F(arena_test, failure_is_sticky_for_every_arena_on_the_allocator)
{
    cmpbep_pool second;
    ASSERT_EQ(cmpbep_pool_init(&second, 64, &allocator), 1);
    fail_after(0);
    EXPECT_EQ(cmpbep_pool_alloc(&pool, 10000), nullptr);
    EXPECT_EQ(allocator.out_of_memory, 1u);
    // Remembered to show that the two refusals below come from the flag alone, without a call to
    // the allocator.
    int calls = g_test_alloc.allocs;
    g_test_alloc.fail_after = -1; /* memory is back, but the flag holds */
    EXPECT_EQ(cmpbep_pool_alloc(&pool, 1), nullptr);
    EXPECT_EQ(cmpbep_pool_alloc(&second, 1), nullptr);
    EXPECT_EQ(g_test_alloc.allocs, calls);
    cmpbep_pool_free_all(&second);
    // Freeing an arena does not clear the flag.
    EXPECT_EQ(allocator.out_of_memory, 1u);
}

TEST_F(arena_test, sticky_flag_under_injected_failure_at_every_step)
{
    /* A seeded mix of request sizes; failure injected after k blocks. Once
     * a request fails every later one must fail without asking, and the
     * arena must hand back exactly the blocks it got. */
    cmpbep_pool_free_all(&pool);
    for (int k = 0; k < 12; ++k) {
        // The fixture's arena was freed before the loop because this reset forgets all live
        // blocks. Initialising the allocator again starts the round with the flag clear.
        g_test_alloc = test_alloc_state();
        cmpbep_allocator_init(&allocator, test_alloc, test_free);
        fail_after(k);
        // The fixed seed gives every k the same sequence of sizes.
        std::mt19937 rng(1234);
        // With k = 0 the first block already fails, so the whole loop then runs on an arena that
        // never had memory.
        bool failed = cmpbep_pool_init(&pool, 256, &allocator) == 0;
        for (int i = 0; i < 400; ++i) {
            // About one request in eight is 200 to 799 bytes, often more than a 256-byte block
            // holds; the others are 1 to 40 bytes.
            uint32_t size = rng() % 8 == 0 ? 200 + rng() % 600 : 1 + rng() % 40;
            int before = g_test_alloc.allocs;
            void *p = cmpbep_pool_alloc(&pool, size);
            if (failed) {
                EXPECT_EQ(p, nullptr);
                EXPECT_EQ(g_test_alloc.allocs, before) << "asked the allocator after a failure";
            } else if (!p) {
                failed = true;
                EXPECT_EQ(allocator.out_of_memory, 1u);
            } else {
                EXPECT_TRUE(all_zero(p, size));
                // Dirties the memory, so a later request that overlapped it would fail the
                // all_zero check.
                memset(p, 0x5a, size);
            }
        }
        // The 400 requests need far more than eleven blocks, so every k has to run out.
        EXPECT_TRUE(failed) << "k=" << k;
        cmpbep_pool_free_all(&pool);
        EXPECT_TRUE(g_test_alloc.live.empty()) << "k=" << k;
        EXPECT_EQ(g_test_alloc.frees, (int)g_test_alloc.sizes.size());
    }
}

TEST_F(arena_test, init_failure_sets_the_flag)
{
    cmpbep_pool other;
    fail_after(0);
    EXPECT_EQ(cmpbep_pool_init(&other, 0, &allocator), 0);
    // A failed init leaves a null current block, and both the request and the free below must cope
    // with it.
    EXPECT_EQ(other.current, nullptr);
    EXPECT_EQ(allocator.out_of_memory, 1u);
    EXPECT_EQ(cmpbep_pool_alloc(&other, 8), nullptr);
    cmpbep_pool_free_all(&other);
}

TEST_F(arena_test, reset_and_free_all_release_every_block)
{
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(cmpbep_pool_alloc(&pool, 300));
    ASSERT_TRUE(cmpbep_pool_alloc(&pool, 10000));
    // A 300-byte request takes 304, so 13 fit in a block: 50 requests fill four blocks, and the
    // large one makes five.
    EXPECT_GT(g_test_alloc.live.size(), 3u);
    ASSERT_EQ(cmpbep_pool_reset(&pool), 1);
    EXPECT_EQ(g_test_alloc.live.size(), 1u);
    EXPECT_EQ(pool.current->used, 0u);
    EXPECT_EQ(cmpbep_pool_get_allocator(&pool), &allocator);

    fail_after(0);
    EXPECT_EQ(cmpbep_pool_reset(&pool), 0);
    EXPECT_EQ(allocator.out_of_memory, 1u);
    // Nothing is live after the failed reset: the old blocks are released even when no new one can
    // be had.
    EXPECT_TRUE(g_test_alloc.live.empty());
    cmpbep_pool_free_all(nullptr); /* harmless */
}

TEST_F(arena_test, request_beyond_the_callbacks_size_range_fails_cleanly)
{
    /* The callbacks take 32-bit sizes; a larger block must not be asked for
     * with a truncated size. */
    volatile uint64_t huge = (uint64_t)UINT32_MAX - 8; /* not a constant the compiler could check */
    // With the 32 bytes of header the block size passes the 32-bit range and, truncated, would be
    // about two dozen bytes. The count of 1 below shows that the allocator was not asked, yet the
    // flag is set.
    EXPECT_EQ(cmpbep_pool_alloc(&pool, huge), nullptr);
    EXPECT_EQ(allocator.out_of_memory, 1u);
    EXPECT_EQ(g_test_alloc.allocs, 1);
}

/* ---- Counted strings ---------------------------------------------------- */

struct compare_case {
    const char *a;
    int32_t a_len;
    const char *b;
    int32_t b_len;
    int result;
};

TEST(cmpbe_str, compare)
{
    static const char same[] = "xyz";
    // Bytes compare as unsigned, so "\xff" sorts after "a", and a text that is a prefix of another
    // sorts first. A negative length is not measured from the text: it sorts before length 0, as
    // "a" with 0 against "b" with -2 shows.
    static const compare_case cases[] = {
        {"ab", 2, "abc", 3, -1}, {"abc", 3, "ab", 2, 1}, {"", 0, "", 0, 0},   {"abd", 3, "abc", 3, 1},
        {"\xff", 1, "a", 1, 1},  {same, -1, same, -1, 0}, {"a", -1, "a", 2, -1}, {"ab", 2, "a", -1, 1},
        {"a", 0, "b", -2, 1},    {"abc", 3, "abc", 3, 0},
    };
    for (const compare_case &c : cases)
        EXPECT_EQ(cmpbep_str_compare(c.a, c.a_len, c.b, c.b_len), c.result) << c.a << " " << c.b;
}

TEST(cmpbe_str, has_prefix)
{
    // Zero means the prefix is there, so the result must not be used as a truth value. Otherwise
    // the sign gives the order, and a negative length gives -1 even for matching text.
    EXPECT_EQ(cmpbep_str_has_prefix("gl_Position", 11, "gl_", 3), 0);
    EXPECT_EQ(cmpbep_str_has_prefix("gl", 2, "gl_", 3), -1);
    EXPECT_EQ(cmpbep_str_has_prefix("gl_", -1, "gl_", 3), -1);
    EXPECT_EQ(cmpbep_str_has_prefix("fl_x", 4, "gl_", 3), -1);
    EXPECT_EQ(cmpbep_str_has_prefix("hl_x", 4, "gl_", 3), 1);
}

TEST_F(arena_test, string_copies)
{
    const char *s = cmpbep_str_dup_n(&pool, "hello", 3);
    EXPECT_STREQ(s, "hel");
    s = cmpbep_str_dup_n(&pool, "hi", 5); /* shorter text: NUL at its end and at 5 */
    EXPECT_STREQ(s, "hi");
    EXPECT_EQ(s[5], '\0');
    // The replacement text is not cut to the length of 4 passed with the null pointer.
    EXPECT_STREQ(cmpbep_str_dup_n(&pool, nullptr, 4), "<null>");

    cmpbep_str c = cmpbep_str_dup_cstr(&pool, "abcdef");
    EXPECT_EQ(c.length, 6);
    EXPECT_EQ(memcmp(c.text, "abcdef", 6), 0);

    // The bounded copy keeps the full length of 4 and pads with zeros, where the C string copy
    // above takes the length of its text.
    cmpbep_str b = cmpbep_str_dup_bounded(&pool, "ab", 4);
    EXPECT_EQ(b.length, 4);
    EXPECT_EQ(memcmp(b.text, "ab\0\0", 4), 0);

    cmpbep_str d = cmpbep_str_dup("xyz");
    EXPECT_EQ(d.length, 3);

    cmpbep_str out;
    // The text is cut to 5 characters before the prefix goes in front: 3 + 5 = 8.
    ASSERT_EQ(cmpbep_str_concat_prefix(&pool, "valueXX", 5, "gl_", &out), 1);
    EXPECT_STREQ(out.text, "gl_value");
    EXPECT_EQ(out.length, 8);

    fail_after(0);
    // 5000 bytes cannot fit in the current block, so the allocator is asked and fails. The
    // one-letter strings after it would fit, but the flag refuses them; a counted string reports
    // this by a null text.
    EXPECT_EQ(cmpbep_str_dup_n(&pool, "x", 5000), nullptr);
    EXPECT_EQ(cmpbep_str_dup_cstr(&pool, "x").text, nullptr);
    EXPECT_EQ(cmpbep_str_concat_prefix(&pool, "x", 1, "p", &out), 0);
}
