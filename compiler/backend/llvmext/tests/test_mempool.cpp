/* The vendor metadata pool: where each request lands, what the callback is
 * asked for, the sticky failure and its reset. */
#include <gtest/gtest.h>

#include "compiler/backend/llvmext/tests/llvmext_test_util.h"

namespace {

enum class lands {
    after_previous, /* bumped 8-byte-rounded behind the previous request */
    first_chunk,    /* at the start of the first chunk */
    new_current,    /* at the start of a new chunk that became current */
    dedicated,      /* in a chunk of its own behind the current one */
};

struct pool_case {
    const char *name;
    uint64_t chunk_size;
    std::vector<uint64_t> requests;
    std::vector<uint32_t> asked; /* every callback size, mempool_init's first */
    lands last;                  /* where the last request lands */
};

const pool_case pool_cases[] = {
    { "default size", 0, {}, { 4128 }, lands::first_chunk },
    { "size 100", 100, {}, { 132 }, lands::first_chunk },
    { "two 4-byte requests", 0, { 4, 4 }, { 4128 }, lands::after_previous },
    { "4090 fill, then 10", 0, { 4090, 10 }, { 4128, 4128 }, lands::new_current },
    { "first request of 5000", 0, { 5000 }, { 4128, 5032 }, lands::dedicated },
    { "5000, then 8", 0, { 5000, 8 }, { 4128, 5032 }, lands::first_chunk },
    { "256: 100 used, 200 asked", 256, { 100, 200 }, { 288, 232 }, lands::dedicated },
    { "256: 200 used, 100 asked", 256, { 200, 100 }, { 288, 288 }, lands::new_current },
};

} // namespace

TEST(mempool, requests_land_where_the_chunk_rules_say)
{
    for (const pool_case &c : pool_cases) {
        SCOPED_TRACE(c.name);
        counting_reset();
        mempool_allocator allocator;
        mempool pool;
        mempool_allocator_init(&allocator, counting_alloc, counting_free);
        ASSERT_EQ(mempool_init(&pool, c.chunk_size, &allocator), 1);
        const cmpbep_pool_block *first = pool.current;
        const cmpbep_pool_block *current = pool.current;
        uint8_t *previous = nullptr, *last = first->data;
        for (uint64_t n : c.requests) {
            previous = last;
            current = pool.current;
            last = static_cast<uint8_t *>(kestrin_pool_alloc(&pool, n));
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(last) % 8, 0u);
            for (uint64_t i = 0; i < n; ++i)
                ASSERT_EQ(last[i], 0) << "byte " << i << " of " << n;
        }
        EXPECT_EQ(counting().asked, c.asked);
        switch (c.last) {
        case lands::after_previous:
            EXPECT_EQ(last, previous + ((c.requests[c.requests.size() - 2] + 7) & ~7ull));
            break;
        case lands::first_chunk:
            EXPECT_EQ(last, first->data);
            EXPECT_EQ(pool.current, first);
            break;
        case lands::new_current:
            EXPECT_NE(pool.current, current);
            EXPECT_EQ(last, pool.current->data);
            EXPECT_EQ(pool.current->link, current);
            break;
        case lands::dedicated:
            EXPECT_EQ(pool.current, current);
            EXPECT_EQ(last, current->link->data);
            break;
        }
        mempool_term(&pool);
        EXPECT_EQ(counting().outstanding, 0);
        EXPECT_EQ(pool.current, nullptr);
    }
}

TEST(mempool, failure_is_sticky_until_the_allocator_is_initialised_again)
{
    counting_reset(/*fail_at=*/2);
    mempool_allocator allocator;
    mempool pool;
    mempool_allocator_init(&allocator, counting_alloc, counting_free);
    ASSERT_EQ(mempool_init(&pool, 64, &allocator), 1);
    EXPECT_EQ(kestrin_pool_alloc(&pool, 100), nullptr); /* the second call fails */
    EXPECT_EQ(allocator.out_of_memory, 1u);
    EXPECT_EQ(kestrin_pool_alloc(&pool, 1), nullptr); /* would fit, but the flag is set */
    EXPECT_EQ(counting().calls, 2);

    mempool_allocator_init(&allocator, counting_alloc, counting_free);
    EXPECT_NE(kestrin_pool_alloc(&pool, 1), nullptr);
    EXPECT_NE(kestrin_pool_alloc(&pool, 100), nullptr);
    EXPECT_EQ(counting().calls, 3);

    mempool_term(&pool);
    EXPECT_EQ(counting().outstanding, 0);
}

TEST(mempool, termination_frees_each_chunk_once)
{
    counting_reset(/*fail_at=*/1);
    mempool_allocator allocator;
    mempool pool;
    mempool_allocator_init(&allocator, counting_alloc, counting_free);
    EXPECT_EQ(mempool_init(&pool, 0, &allocator), 0); /* no first chunk */
    EXPECT_EQ(pool.current, nullptr);
    EXPECT_EQ(kestrin_pool_alloc(&pool, 8), nullptr);
    mempool_term(&pool); /* nothing to free */
    mempool_term(nullptr);
    EXPECT_EQ(counting().outstanding, 0);
}
