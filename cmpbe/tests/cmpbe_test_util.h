/* A compile allocator for tests: counts calls, tracks live blocks, fills new
 * blocks with garbage (so zeroing is visible) and fails on demand. The
 * callbacks take no user data, so the state is one per process; every test
 * runs in its own process. Compiles on several threads share it, so the
 * callbacks take its lock. */
#ifndef ZUNO_CMPBE_TEST_UTIL_H
#define ZUNO_CMPBE_TEST_UTIL_H

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "cmpbe/zuno_cmpbe_support.h"

struct test_alloc_state {
    int allocs = 0; /* calls of alloc, failed ones included */
    int frees = 0;
    int fail_after = -1; /* further successful allocations; -1: no limit */
    std::vector<uint32_t> sizes;
    std::set<void *> live;
};

inline test_alloc_state g_test_alloc;
inline std::mutex g_test_alloc_lock;

inline void *test_alloc(uint32_t size)
{
    std::lock_guard<std::mutex> guard(g_test_alloc_lock);
    test_alloc_state &s = g_test_alloc;
    s.allocs++;
    if (s.fail_after == 0)
        return nullptr;
    if (s.fail_after > 0)
        s.fail_after--;
    void *p = malloc(size ? size : 1);
    memset(p, 0xa5, size);
    s.sizes.push_back(size);
    s.live.insert(p);
    return p;
}

inline void test_free(void *p)
{
    std::lock_guard<std::mutex> guard(g_test_alloc_lock);
    g_test_alloc.frees++;
    EXPECT_EQ(g_test_alloc.live.erase(p), 1u) << "freed a block it did not hand out";
    free(p);
}

/* A fresh allocator and arena per test; the arena must give back every
 * block it took. */
class arena_test : public ::testing::Test {
protected:
    cmpbep_allocator allocator;
    cmpbep_pool pool;

    void SetUp() override
    {
        g_test_alloc = test_alloc_state();
        cmpbep_allocator_init(&allocator, test_alloc, test_free);
        ASSERT_EQ(cmpbep_pool_init(&pool, 0, &allocator), 1);
    }
    void TearDown() override
    {
        cmpbep_pool_free_all(&pool);
        EXPECT_TRUE(g_test_alloc.live.empty()) << g_test_alloc.live.size() << " blocks leaked";
    }
    /* Lets `n` more blocks be taken, then fails every request. */
    void fail_after(int n) { g_test_alloc.fail_after = n; }
};

#endif
