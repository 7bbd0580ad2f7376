/* What the memory module's tests share: a common context with only the
 * memory module's step brought up, and readers of its books. */
#ifndef ZUNO_CMEM_TEST_UTIL_H
#define ZUNO_CMEM_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "common_context/zuno_cctx.h"
#include "memory/src/zuno_cmem_priv.h"
#include "memory/zuno_cmem.h"

static inline int64_t cmem_test_channel_bytes(cctx_context *ctx, uint32_t channel)
{
    int64_t sum = 0;
    for (const cmem_histogram_bucket &b : ctx->channel_histograms[channel].buckets)
        sum += __atomic_load_n(&b.bytes, __ATOMIC_SEQ_CST);
    return sum;
}

static inline int64_t cmem_test_channel_count(cctx_context *ctx, uint32_t channel)
{
    int64_t sum = 0;
    for (const cmem_histogram_bucket &b : ctx->channel_histograms[channel].buckets)
        sum += __atomic_load_n(&b.count, __ATOMIC_SEQ_CST);
    return sum;
}

template <typename T> static inline T cmem_test_locked(cctx_context *ctx, T cmem_base_allocator::*field)
{
    cmem_base_allocator *ba = &ctx->mem.base_alloc;
    pthread_mutex_lock(&ba->mutex);
    T value = ba->*field;
    pthread_mutex_unlock(&ba->mutex);
    return value;
}

static inline size_t cmem_test_list_length(const cutils_dlist *list)
{
    size_t n = 0;
    for (const cutils_dlist_item *it = list->first; it; it = it->next)
        ++n;
    return n;
}

/* Polls `cond` every 5 ms for up to `seconds`. */
template <typename F> static inline bool cmem_test_poll(F cond, int seconds = 20)
{
    for (int i = 0; i < seconds * 200; ++i) {
        if (cond())
            return true;
        struct timespec ts = { 0, 5 * 1000 * 1000 };
        nanosleep(&ts, nullptr);
    }
    return cond();
}

/* A zeroed common context with its channels and the memory module's step. */
class CmemContext : public ::testing::Test {
protected:
    cctx_context *ctx = nullptr;

    void SetUp() override
    {
        ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
        ASSERT_NE(ctx, nullptr);
        cmem_cctx_channels_init(ctx);
        ASSERT_EQ(cmem_cctx_init(ctx), 1);
    }

    void TearDown() override
    {
        if (ctx) {
            cmem_cctx_term(ctx);
            free(ctx);
        }
    }

    cmem_base_allocator *ba() { return &ctx->mem.base_alloc; }
    cmem_heap *heap() { return &ctx->mem.default_heap; }
};

#endif
