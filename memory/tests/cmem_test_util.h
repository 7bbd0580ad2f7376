/* What the memory module's tests share: a common context with only the
 * memory module's step brought up (on the host, or over the simulated
 * device), and readers of its books. */
#ifndef ZUNO_CMEM_TEST_UTIL_H
#define ZUNO_CMEM_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/zuno_base_platform.h"
#include "common_context/zuno_cctx.h"
#include "memory/src/zuno_cmem_priv.h"
#include "memory/zuno_cmem.h"
#include "platform/sim/zuno_sim.h"
#include "tests/zuno_test_wait.h"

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

/* Checks the heap core's invariants and returns the first broken one (null
 * when all hold): records tile each segment in address order on granule
 * boundaries, free neighbours are merged, the allocated count matches, and
 * every free record sits in the bin of its size, each bin ascending by size
 * with the non-empty mask in step. */
static inline const char *cmem_test_heap_check(cmem_heap_core *core)
{
    const uint64_t g = core->granule;
    size_t free_in_segments = 0;
    for (cutils_dlist_item *s = core->segments.first; s; s = s->next) {
        cmem_heap_segment *seg = CUTILS_CONTAINER_OF(s, cmem_heap_segment, link);
        uint64_t at = seg->start;
        uint32_t allocated = 0;
        bool prev_free = false;
        for (cutils_dlist_item *it = seg->blocks.first; it; it = it->next) {
            cmem_heap_block *rec = CUTILS_CONTAINER_OF(it, cmem_heap_block, seg_link);
            /* Only an allocation of 0 bytes makes an empty record. */
            if (rec->start != at || (rec->bin && !rec->size) || rec->start % g || rec->size % g)
                return "records do not tile the segment";
            if (rec->segment != seg)
                return "record of another segment";
            at += rec->size;
            if (rec->bin) {
                if (prev_free)
                    return "free neighbours not merged";
                if (rec->front_pad || rec->tail_slack)
                    return "free record with padding";
                ++free_in_segments;
            } else {
                ++allocated;
            }
            prev_free = rec->bin != nullptr;
        }
        if (at != seg->start + seg->size)
            return "records do not cover the segment";
        if (allocated != seg->allocated)
            return "allocated count wrong";
    }
    size_t in_bins = 0;
    for (uint32_t i = 0; i < CMEM_HEAP_BINS; ++i) {
        const cutils_dlist *bin = &core->bins[i];
        bool bit = (core->bin_mask[i / 64] >> (i % 64)) & 1;
        if (bit != (bin->first != nullptr))
            return "bin mask out of step";
        uint64_t last = 0;
        for (cutils_dlist_item *it = bin->first; it; it = it->next) {
            cmem_heap_block *rec = CUTILS_CONTAINER_OF(it, cmem_heap_block, bin_link);
            if (rec->bin != bin || cmemp_heap_bin(rec->size) != i)
                return "record in the wrong bin";
            if (rec->size < last)
                return "bin not ascending";
            last = rec->size;
            ++in_bins;
        }
    }
    return in_bins == free_in_segments ? nullptr : "free records missing from the bins";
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

/* The same over the simulated kernel device: a base context first, so GPU
 * memory can be allocated. Tear-down checks that every kernel allocation and
 * CPU mapping was given back. */
class CmemGpuContext : public ::testing::Test {
protected:
    cctx_context *ctx = nullptr;

    void SetUp() override
    {
        base_platform_set_ops(zuno_sim_ops());
        zuno_sim_reset();
        ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(base_context_create(&ctx->base, 1), 0);
        cmem_cctx_channels_init(ctx);
        ASSERT_EQ(cmem_cctx_init(ctx), 1);
    }

    void TearDown() override
    {
        if (ctx) {
            cmem_cctx_term(ctx);
            EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, 0u);
            EXPECT_EQ(zuno_sim_get_mem_stats().cpu_mappings, 0u);
            base_context_term(&ctx->base);
            free(ctx);
        }
        base_platform_set_ops(nullptr);
    }

    cmem_base_allocator *ba() { return &ctx->mem.base_alloc; }
};

#endif
