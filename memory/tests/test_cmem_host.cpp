/* Host-memory side of the memory module: histograms and channels, the
 * init/term machine, the CPU heap, pools, linear and transient allocators,
 * the base allocator's host provider and the purge thread. */
#include <algorithm>
#include <semaphore.h>
#include <string.h>

#include <memory>
#include <thread>
#include <vector>

#include "cutils/list/zuno_cutils_list.h"
#include "memory/tests/cmem_test_util.h"
#include "osu/zuno_osu.h"

/* ---- Histograms and channels ---- */

struct bucket_case {
    uint64_t size;
    uint32_t bucket;
};
static const bucket_case bucket_cases[] = {
    { 0, 0 }, { 1, 1 }, { 4095, 12 }, { 4096, 13 }, { (uint64_t)1 << 62, 63 },
    { (uint64_t)1 << 63, 63 },
};

TEST(cmem_histogram, buckets_and_add_sub)
{
    cmem_histogram h;
    cmem_histogram_init(&h, nullptr, CMEM_HISTOGRAM_BUCKETS, cmem_histogram_bucket_default);
    for (const bucket_case &c : bucket_cases) {
        EXPECT_EQ(cmem_histogram_bucket_default(&h, c.size), c.bucket) << c.size;
        cmem_histogram_add(&h, c.size);
    }
    EXPECT_EQ(h.buckets[0].count, 1);
    EXPECT_EQ(h.buckets[0].bytes, 0);
    EXPECT_EQ(h.buckets[12].bytes, 4095);
    EXPECT_EQ(h.buckets[13].count, 1);
    EXPECT_EQ(h.buckets[63].count, 2);
    for (const bucket_case &c : bucket_cases)
        cmem_histogram_sub(&h, c.size);
    for (const cmem_histogram_bucket &b : h.buckets) {
        EXPECT_EQ(b.count, 0);
        EXPECT_EQ(b.bytes, 0);
    }
}

TEST(cmem_channels, table_and_context_pointers)
{
    EXPECT_STREQ(cmem_channel_table[0].name, "Channel: Unnamed");
    EXPECT_STREQ(cmem_channel_table[1].name, "Channel: Default Heap");
    EXPECT_STREQ(cmem_channel_table[4].name, "Channel: GPU Program");
    EXPECT_STREQ(cmem_channel_table[14].name, "Channel: CFRAME HMEM");
    EXPECT_STREQ(cmem_channel_table[26].name, "Channel: CDEPS HMEM");
    EXPECT_STREQ(cmem_channel_table[30].name, "Channel: Unnamed (30)");
    for (uint32_t i = 0; i < CMEM_CHANNEL_COUNT; ++i) {
        EXPECT_EQ(strncmp(cmem_channel_table[i].name, "Channel: ", 9), 0) << i;
        EXPECT_EQ(cmem_channel_table[i].reported, i < 27 ? 1u : 0u) << i;
    }

    cctx_context *ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
    ASSERT_NE(ctx, nullptr);
    cmem_cctx_channels_init(ctx);
    for (uint32_t i = 0; i < CMEM_CHANNEL_COUNT; ++i) {
        EXPECT_EQ(ctx->channels[i], &ctx->channel_histograms[i]);
        EXPECT_EQ(ctx->channel_histograms[i].user_data, cmem_channel_table[i].name);
        EXPECT_EQ(ctx->channel_histograms[i].bucket_count, 64);
    }
    EXPECT_EQ(ctx->channels[31], nullptr);
    EXPECT_EQ(cmem_flags_channel(0x4002017u), 4u);
    EXPECT_EQ(cmem_flags_channel(CMEM_CHANNEL(31) | 0xFFu), 31u);
    free(ctx);
}

/* ---- The init/term machines ---- */

/* Everything the base allocator books: a failed init must leave it as it
 * was. */
struct cmem_books {
    int64_t ch0_bytes, ch0_count;
    size_t blocks, sources, providers;
    bool operator==(const cmem_books &o) const
    {
        return ch0_bytes == o.ch0_bytes && ch0_count == o.ch0_count && blocks == o.blocks &&
               sources == o.sources && providers == o.providers;
    }
};

static cmem_books cmem_books_of(cctx_context *ctx)
{
    cmem_base_allocator *ba = &ctx->mem.base_alloc;
    pthread_mutex_lock(&ba->mutex);
    cmem_books b = { cmem_test_channel_bytes(ctx, 0), cmem_test_channel_count(ctx, 0),
                     cmem_test_list_length(&ba->blocks), 0, cmem_test_list_length(&ba->providers) };
    for (cutils_dlist_item *it = ba->providers.first; it; it = it->next)
        b.sources += CUTILS_CONTAINER_OF(it, cmem_provider, link)->source_count;
    pthread_mutex_unlock(&ba->mutex);
    return b;
}

union cmem_any_object {
    cmem_heap heap;
    cmem_pool pool;
    cmem_linear linear;
    cmem_transient transient;
    cmem_hmem_heap hmem;
    cmem_tagged_heap tagged;
    cmem_region_heap region;
};

struct object_kind_case {
    const char *name;
    int (*init)(cmem_any_object *o, cctx_context *ctx);
    void (*term)(cmem_any_object *o);
};

static const object_kind_case object_kinds[] = {
    { "heap", [](cmem_any_object *o, cctx_context *c) { return cmem_heap_init(&o->heap, c, 12, CMEM_CHANNEL(5)); },
      [](cmem_any_object *o) { cmem_heap_term(&o->heap); } },
    { "pool", [](cmem_any_object *o, cctx_context *c) { return cmem_pool_init(&o->pool, c, 40, CMEM_CHANNEL(5)); },
      [](cmem_any_object *o) { cmem_pool_term(&o->pool); } },
    { "linear", [](cmem_any_object *o, cctx_context *c) { return cmem_linear_init(&o->linear, c, 10, CMEM_CHANNEL(5)); },
      [](cmem_any_object *o) { cmem_linear_term(&o->linear); } },
    { "linear_gpu", [](cmem_any_object *o, cctx_context *c) { return cmem_linear_gpu_init(&o->linear, c, 10, 0x5000Fu); },
      [](cmem_any_object *o) { cmem_linear_gpu_term(&o->linear); } },
    { "transient", [](cmem_any_object *o, cctx_context *c) { return cmem_transient_init(&o->transient, c, 15, CMEM_CHANNEL(14), nullptr); },
      [](cmem_any_object *o) { cmem_transient_term(&o->transient); } },
    { "transient2", [](cmem_any_object *o, cctx_context *c) { return cmem_transient2_init(&o->transient, c, 15, 0x500Fu, nullptr); },
      [](cmem_any_object *o) { cmem_transient2_term(&o->transient); } },
    { "hmem_heap", [](cmem_any_object *o, cctx_context *c) { return cmem_hmem_heap_init(&o->hmem, c, 12, 0x8000007u); },
      [](cmem_any_object *o) { cmem_hmem_heap_term(&o->hmem); } },
    { "tagged_heap", [](cmem_any_object *o, cctx_context *c) { return cmem_tagged_heap_init(&o->tagged, c, 64, 0x800000Fu); },
      [](cmem_any_object *o) { cmem_tagged_heap_term(&o->tagged); } },
    { "region_heap", [](cmem_any_object *o, cctx_context *c) { return cmem_region_heap_init(&o->region, c, 0x800000Fu); },
      [](cmem_any_object *o) { cmem_region_heap_term(&o->region); } },
};

TEST_F(CmemContext, object_init_failure_at_each_step_leaves_nothing)
{
    cmem_any_object *obj = static_cast<cmem_any_object *>(calloc(1, sizeof(cmem_any_object)));
    for (const object_kind_case &k : object_kinds) {
        /* A first round makes the shared providers, which stay. */
        ASSERT_EQ(k.init(obj, ctx), 0) << k.name;
        k.term(obj);
        const cmem_books before = cmem_books_of(ctx);
        for (int step = 2; step <= 5; ++step) {
            cmemp_fail_object_step = step;
            EXPECT_EQ(k.init(obj, ctx), CMEM_STATUS_FAILURE) << k.name << " step " << step;
            cmemp_fail_object_step = 0;
            EXPECT_TRUE(cmem_books_of(ctx) == before) << k.name << " step " << step;
        }
        ASSERT_EQ(k.init(obj, ctx), 0) << k.name;
        k.term(obj);
        EXPECT_TRUE(cmem_books_of(ctx) == before) << k.name;
    }
    free(obj);
}

TEST(cmem_cctx, init_failure_at_each_step_unwinds)
{
    for (int step = 1; step <= 6; ++step) {
        cctx_context *ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
        cmem_cctx_channels_init(ctx);
        cmemp_fail_cctx_step = step;
        EXPECT_EQ(cmem_cctx_init(ctx), 0) << step;
        cmemp_fail_cctx_step = 0;
        EXPECT_EQ(ctx->mem.ready, 0u);
        EXPECT_EQ(ctx->mem.base_alloc.running, 0) << step;
        for (uint32_t ch = 0; ch < CMEM_CHANNEL_COUNT; ++ch)
            EXPECT_EQ(cmem_test_channel_bytes(ctx, ch), 0) << step << " channel " << ch;
        cmem_cctx_term(ctx); /* not ready: does nothing */
        ASSERT_EQ(cmem_cctx_init(ctx), 1);
        EXPECT_EQ(ctx->mem.base_alloc.running, 1);
        cmem_cctx_term(ctx);
        for (uint32_t ch = 0; ch < CMEM_CHANNEL_COUNT; ++ch)
            EXPECT_EQ(cmem_test_channel_bytes(ctx, ch), 0) << "channel " << ch;
        free(ctx);
    }
}

TEST_F(CmemContext, gpu_heaps_of_the_context_share_one_growable_provider)
{
    cmem_hmem_heap *h = ctx->mem.gpu_heaps;
    EXPECT_EQ(h[0].core.flags, 0x4002017u);
    EXPECT_EQ(h[1].core.flags, 0x4002017u);
    EXPECT_EQ(h[0].payload->provider, h[1].payload->provider);
    EXPECT_EQ(h[0].payload->provider->kind, (uint32_t)CMEM_KIND_DEVICE_DIRECT);
    EXPECT_EQ(h[0].payload->channel, ctx->channels[4]);
}

/* ---- CPU heap ---- */

class CmemHeap : public CmemContext {
protected:
    cmem_heap h;
    void init(cmem_flags flags, uint32_t exponent = 12)
    {
        ASSERT_EQ(cmem_heap_init(&h, ctx, exponent, flags), 0);
        inited = true;
    }
    void TearDown() override
    {
        if (inited)
            cmem_heap_term(&h);
        cmemp_heap_cache_off = 0;
        CmemContext::TearDown();
    }
    size_t segments() { return cmem_test_list_length(&h.core.segments); }
    bool inited = false;
};

TEST_F(CmemHeap, zero_bytes_give_distinct_aligned_pointers)
{
    init(CMEM_CHANNEL(5));
    void *a = cmem_heap_alloc(&h, 0);
    void *b = cmem_heap_alloc(&h, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    void *c = cmem_heap_alloc(&h, 13);
    EXPECT_EQ((uintptr_t)c % 8, 0u);
    EXPECT_GE(cmem_heap_get_size(c), 13u);
    memset(c, 0xAB, 13);
    cmem_heap_free(a);
    cmem_heap_free(b);
    cmem_heap_free(c);
    cmem_heap_free(nullptr);
}

TEST_F(CmemHeap, last_free_gives_the_segment_back_unless_kept)
{
    for (cmem_flags keep : { 0u, (uint32_t)CMEM_FLAG_KEEP }) {
        init(CMEM_CHANNEL(5) | keep);
        void *p = cmem_heap_alloc(&h, 100);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(cmem_test_channel_bytes(ctx, 5), 4096);
        cmem_heap_free(p);
        /* The block waits in this thread's cache, still counted as in use,
         * until the cache flushes. */
        EXPECT_EQ(segments(), 1u);
        EXPECT_EQ(cmem_test_channel_bytes(ctx, 5), 4096);
        cmem_heap_flush_thread_cache(&h);
        EXPECT_EQ(segments(), keep ? 1u : 0u);
        EXPECT_EQ(cmem_test_channel_bytes(ctx, 5), keep ? 4096 : 0);
        cmem_heap_term(&h);
        inited = false;
        EXPECT_EQ(cmem_test_channel_bytes(ctx, 5), 0);
    }
}

TEST_F(CmemHeap, neighbours_merge_in_either_order)
{
    cmemp_heap_cache_off = 1; /* the core's own placement */
    init(CMEM_CHANNEL(5));
    for (int order = 0; order < 2; ++order) {
        void *a = cmem_heap_alloc(&h, 24);
        void *b = cmem_heap_alloc(&h, 24);
        void *c = cmem_heap_alloc(&h, 24); /* keeps the segment alive */
        cmem_heap_segment *seg = CUTILS_CONTAINER_OF(h.core.segments.first, cmem_heap_segment, link);
        ASSERT_EQ(cmem_test_list_length(&seg->blocks), 4u);
        cmem_heap_free(order ? b : a);
        cmem_heap_free(order ? a : b);
        ASSERT_EQ(cmem_test_list_length(&seg->blocks), 3u) << order;
        cmem_heap_block *first = CUTILS_CONTAINER_OF(seg->blocks.first, cmem_heap_block, seg_link);
        EXPECT_NE(first->bin, nullptr);
        EXPECT_EQ(first->size, 64u);
        cmem_heap_free(c);
        EXPECT_EQ(segments(), 0u);
    }
}

TEST_F(CmemHeap, large_request_gets_its_own_segment)
{
    init(CMEM_CHANNEL(5));
    void *small = cmem_heap_alloc(&h, 10);
    void *big = cmem_heap_alloc(&h, 100000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(segments(), 2u);
    EXPECT_GE(cmem_test_channel_bytes(ctx, 5), 4096 + 100008);
    EXPECT_LE(cmem_test_channel_bytes(ctx, 5), 4096 + 100008 + 64);
    memset(big, 1, 100000);
    cmem_heap_free(big);
    EXPECT_EQ(segments(), 1u);
    cmem_heap_free(small);
}

/* Random sizes on both sides of the thread cache's limit, the core's
 * invariants checked after every step with the cache on. */
TEST_F(CmemHeap, many_allocations_survive_random_frees)
{
    init(CMEM_CHANNEL(5), 10);
    std::vector<uint8_t *> ptrs;
    uint32_t seed = 1;
    for (int round = 0; round < 2000; ++round) {
        seed = seed * 1103515245u + 12345u;
        size_t n = (seed >> 16) % 700;
        uint8_t *p = static_cast<uint8_t *>(cmem_heap_alloc(&h, n));
        ASSERT_NE(p, nullptr);
        ASSERT_GE(cmem_heap_get_size(p), n);
        memset(p, (int)(n & 0xFF), cmem_heap_get_size(p));
        ptrs.push_back(p);
        if ((seed >> 8) % 3 == 0) {
            size_t i = (seed >> 4) % ptrs.size();
            uint8_t *q = ptrs[i];
            size_t qn = cmem_heap_get_size(q);
            for (size_t j = 0; j < qn; ++j)
                ASSERT_EQ(q[j], q[0]);
            cmem_heap_free(q);
            ptrs.erase(ptrs.begin() + (long)i);
        }
        const char *broken = cmem_test_heap_check(&h.core);
        ASSERT_EQ(broken, nullptr) << broken << " at round " << round;
    }
    for (uint8_t *p : ptrs)
        cmem_heap_free(p);
    EXPECT_EQ(cmem_test_heap_check(&h.core), nullptr);
    cmem_heap_flush_thread_cache(&h);
    EXPECT_EQ(segments(), 0u);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 5), 0);
}

struct heap_bin_case {
    uint64_t size;
    uint32_t bin;
};
static const heap_bin_case heap_bin_cases[] = {
    { 0, 0 },      { 15, 0 },       { 16, 1 },           { 23, 1 },
    { 24, 2 },     { 511, 62 },     { 512, 63 },         { 1023, 63 },
    { 1024, 64 },  { 4096, 66 },    { 0xFFFFFFFFu, 85 }, { 0x100000000ull, 85 },
    { UINT64_MAX, 85 },
};

TEST(cmem_heap_core, bin_of_a_size)
{
    for (const heap_bin_case &c : heap_bin_cases)
        EXPECT_EQ(cmemp_heap_bin(c.size), c.bin) << c.size;
}

/* A bin is ascending by size and, among equal sizes, finds the newest free
 * record first, also when that record grew by a merge. */
TEST_F(CmemHeap, equal_sizes_find_the_newest_free_record_first)
{
    cmemp_heap_cache_off = 1; /* the core's own placement */
    init(CMEM_CHANNEL(5), 14);
    void *g0 = cmem_heap_alloc(&h, 100);
    void *x = cmem_heap_alloc(&h, 760); /* 768-byte record */
    void *g1 = cmem_heap_alloc(&h, 100);
    void *y = cmem_heap_alloc(&h, 504); /* 512 */
    void *z = cmem_heap_alloc(&h, 248); /* 256 */
    void *g2 = cmem_heap_alloc(&h, 100);
    ASSERT_TRUE(g0 && x && g1 && y && z && g2);
    ASSERT_EQ(segments(), 1u);
    cmem_heap_free(x);
    cmem_heap_free(y);
    cmem_heap_free(z); /* y and z merge into a newer 768-byte record */
    EXPECT_EQ(cmem_test_heap_check(&h.core), nullptr);
    void *a = cmem_heap_alloc(&h, 760);
    EXPECT_EQ(a, y);
    void *b = cmem_heap_alloc(&h, 760);
    EXPECT_EQ(b, x);
    for (void *p : { g0, g1, g2, a, b })
        cmem_heap_free(p);
}

/* Random allocations (some aligned above the granule) and frees over each heap
 * shape, the core's invariants checked after every step, every byte
 * checked against its owner before the free. */
struct heap_shape_case {
    cmem_flags flags;
    uint32_t exponent;
};
static const heap_shape_case heap_shapes[] = {
    { CMEM_CHANNEL(5), 10 },
    { CMEM_CHANNEL(5), 14 },
    { CMEM_CHANNEL(5) | CMEM_FLAG_KEEP, 12 },
    { CMEM_CHANNEL(5) | CMEM_FLAG_GROWABLE, 12 },
    { CMEM_CHANNEL(5) | CMEM_FLAG_GROWABLE | CMEM_FLAG_COMMIT_ON_DEMAND, 8 },
};

TEST_F(CmemContext, heap_core_invariants_hold_under_random_use)
{
    for (const heap_shape_case &shape : heap_shapes) {
        /* Host memory through the GPU-heap interface, which takes an
         * alignment exponent. */
        cmem_hmem_heap hh;
        ASSERT_EQ(cmem_hmem_heap_init(&hh, ctx, shape.exponent, shape.flags), 0);
        struct live {
            cmem_hmem_handle h;
            uint64_t n;
            uint8_t tag;
        };
        std::vector<live> lives;
        uint32_t seed = 7;
        for (int round = 0; round < 3000; ++round) {
            seed = seed * 1103515245u + 12345u;
            bool alloc = lives.empty() || (seed >> 20) % 5 < 3;
            if (alloc) {
                uint64_t n = (seed >> 8) % ((seed >> 28) ? 300 : 5000);
                uint32_t k = (seed >> 4) % 4 ? 3 : 3 + (seed >> 12) % 7;
                live l = { {}, n, (uint8_t)(round | 1) };
                if (cmem_hmem_alloc(&hh, &l.h, n, k) != 0)
                    continue; /* a growable heap is bounded */
                ASSERT_EQ(l.h.gpu_va % ((uint64_t)1 << k), 0u) << round;
                ASSERT_GE(cmem_hmem_get_size(&l.h), n);
                memset((void *)(uintptr_t)l.h.gpu_va, l.tag, n);
                lives.push_back(l);
            } else {
                size_t i = (seed >> 6) % lives.size();
                const uint8_t *p = (const uint8_t *)(uintptr_t)lives[i].h.gpu_va;
                for (uint64_t j = 0; j < lives[i].n; ++j)
                    ASSERT_EQ(p[j], lives[i].tag) << round;
                cmem_hmem_free(&lives[i].h);
                lives.erase(lives.begin() + (long)i);
            }
            const char *broken = cmem_test_heap_check(&hh.core);
            ASSERT_EQ(broken, nullptr) << broken << " at round " << round << ", flags "
                                       << shape.flags;
        }
        for (live &l : lives)
            cmem_hmem_free(&l.h);
        EXPECT_EQ(cmem_test_heap_check(&hh.core), nullptr);
        if (!(shape.flags & (CMEM_FLAG_KEEP | CMEM_FLAG_GROWABLE))) {
            EXPECT_TRUE(hh.core.segments.first == nullptr);
        }
        cmem_hmem_heap_term(&hh);
        EXPECT_EQ(cmem_test_channel_bytes(ctx, 5), 0);
    }
}

TEST_F(CmemHeap, channel_31_charges_nothing)
{
    init(CMEM_CHANNEL(31));
    int64_t before = 0;
    for (uint32_t ch = 1; ch < CMEM_CHANNEL_COUNT; ++ch)
        before += cmem_test_channel_bytes(ctx, ch);
    void *p = cmem_heap_alloc(&h, 5000);
    ASSERT_NE(p, nullptr);
    int64_t after = 0;
    for (uint32_t ch = 1; ch < CMEM_CHANNEL_COUNT; ++ch)
        after += cmem_test_channel_bytes(ctx, ch);
    EXPECT_EQ(before, after);
    cmem_heap_free(p);
}

TEST_F(CmemHeap, growable_heap_keeps_one_segment_and_refuses_beyond_16_mib)
{
    init(CMEM_CHANNEL(6) | CMEM_FLAG_GROWABLE);
    void *a = cmem_heap_alloc(&h, 1 << 20);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cmem_heap_alloc(&h, 17u << 20), nullptr);
    void *b = cmem_heap_alloc(&h, 2 << 20);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(segments(), 1u);
    cmem_heap_free(a);
    cmem_heap_free(b);
    EXPECT_EQ(segments(), 1u); /* the single segment stays */
}

TEST_F(CmemHeap, shrinking_the_tail_becomes_reclaimable_and_the_purge_thread_takes_it)
{
    init(CMEM_CHANNEL(6) | CMEM_FLAG_GROWABLE);
    void *a = cmem_heap_alloc(&h, 64);
    void *b = cmem_heap_alloc(&h, 8 << 20);
    ASSERT_NE(b, nullptr);
    cmem_heap_free(b);
    cmem_heap_segment *seg = CUTILS_CONTAINER_OF(h.core.segments.first, cmem_heap_segment, link);
    EXPECT_EQ(seg->size, 4096u);
    EXPECT_GT(cmem_test_locked(ctx, &cmem_base_allocator::reclaimable_bytes), (uint64_t)(15 << 20));
    /* The purge thread was woken and trims (host memory stays committed, so
     * the amount just leaves the books). */
    EXPECT_TRUE(zuno_test_poll([&] { return cmem_test_locked(ctx, &cmem_base_allocator::reclaimable_bytes) == 0; }));
    void *c = cmem_heap_alloc(&h, 4 << 20); /* grows again */
    EXPECT_NE(c, nullptr);
    cmem_heap_free(c);
    cmem_heap_free(a);
}

TEST_F(CmemContext, aligned_allocations_honour_exponent_and_offset)
{
    cmem_hmem_heap hh; /* without GPU access bits: host memory */
    ASSERT_EQ(cmem_hmem_heap_init(&hh, ctx, 12, CMEM_CHANNEL(7)), 0);
    EXPECT_EQ(hh.payload->kind, (uint32_t)CMEM_KIND_HOST);
    cmem_hmem_handle hs[3];
    const uint32_t exps[3] = { 6, 9, 12 };
    for (int i = 0; i < 3; ++i) {
        uint32_t k = exps[i];
        cmem_hmem_handle &x = hs[i];
        ASSERT_EQ(cmem_hmem_alloc(&hh, &x, 100, k), 0);
        EXPECT_EQ(x.gpu_va % (1u << k), 0u) << k;
        EXPECT_GE(cmem_hmem_get_size(&x), 100u);
    }
    uint64_t p;
    ASSERT_EQ(hh.core.segments.first != nullptr, true);
    pthread_mutex_lock(&hh.mutex);
    cmem_heap_block *rec = cmemp_heap_core_alloc(&hh.core, 40, 7, 24, &p);
    pthread_mutex_unlock(&hh.mutex);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ((p + 24) % 128, 0u);
    cmem_hmem_handle r = { p, rec };
    cmem_hmem_free(&r);
    EXPECT_EQ(r.record, nullptr);
    for (cmem_hmem_handle &x : hs)
        cmem_hmem_free(&x);
    cmem_hmem_heap_term(&hh);
}

TEST_F(CmemContext, allocate_at_takes_the_exact_range)
{
    cmem_hmem_heap hh;
    ASSERT_EQ(cmem_hmem_heap_init(&hh, ctx, 12, CMEM_CHANNEL(7) | CMEM_FLAG_KEEP), 0);
    cmem_hmem_handle a, b;
    ASSERT_EQ(cmem_hmem_alloc_at(&hh, &a, 256, 100), 0);
    cmem_heap_segment *seg = CUTILS_CONTAINER_OF(hh.core.segments.first, cmem_heap_segment, link);
    EXPECT_EQ(a.gpu_va, seg->start + 256);
    EXPECT_EQ(cmem_hmem_alloc_at(&hh, &b, 300, 8), CMEM_STATUS_ALLOC_FAILED); /* taken */
    EXPECT_EQ(b.record, nullptr);
    EXPECT_EQ(cmem_hmem_alloc_at(&hh, &b, 4000, 200), CMEM_STATUS_ALLOC_FAILED); /* past the end */
    ASSERT_EQ(cmem_hmem_alloc_at(&hh, &b, 0, 256), 0);
    EXPECT_EQ(b.gpu_va, seg->start);
    cmem_hmem_heap_reset(&hh);
    ASSERT_EQ(cmem_hmem_alloc_at(&hh, &a, 256, 100), 0); /* free again after reset */
    cmem_hmem_free(&a);
    cmem_hmem_heap_term(&hh);
}

/* ---- Growable arrays on the heap ---- */

struct growth_case {
    uint64_t capacity, wanted, expected;
};
static const growth_case growth_cases[] = {
    { 2000, 2001, 3024 }, { 8, 9, 16 }, { 0, 5, 5 }, { 4, 100, 100 },
};

TEST_F(CmemContext, growable_array_growth_keeps_elements)
{
    for (const growth_case &c : growth_cases) {
        cutils_growable_array a;
        ASSERT_EQ(cutils_growable_array_init(&a, heap(), sizeof(uint32_t), c.capacity), 0);
        uint32_t *buf = static_cast<uint32_t *>(a.buffer);
        for (uint64_t i = 0; i < c.capacity; ++i)
            buf[i] = (uint32_t)(i * 7);
        a.length = c.capacity;
        ASSERT_EQ(cutils_growable_array_grow(&a, sizeof(uint32_t), c.wanted, 1024), 0);
        EXPECT_EQ(a.capacity, c.expected) << c.capacity;
        EXPECT_GE(cmem_heap_get_size(a.buffer), c.expected * sizeof(uint32_t));
        buf = static_cast<uint32_t *>(a.buffer);
        for (uint64_t i = 0; i < c.capacity; ++i)
            ASSERT_EQ(buf[i], (uint32_t)(i * 7));
        cutils_growable_array_term(&a);
    }
}

/* ---- Pools ---- */

struct pool_case {
    size_t size;
    uintptr_t stride;
};
static const pool_case pool_cases[] = { { 56, 64 }, { 64, 128 }, { 1, 16 }, { 0, 8 }, { 200, 256 } };

TEST_F(CmemContext, pool_objects_take_power_of_two_strides)
{
    for (const pool_case &c : pool_cases) {
        cmem_pool pool;
        ASSERT_EQ(cmem_pool_init(&pool, ctx, c.size, CMEM_CHANNEL(8)), 0);
        uint8_t *a = static_cast<uint8_t *>(cmem_pool_alloc(&pool));
        uint8_t *b = static_cast<uint8_t *>(cmem_pool_alloc(&pool));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ((uintptr_t)a % c.stride, 0u) << c.size;
        EXPECT_EQ((uintptr_t)(a - b), c.stride) << c.size; /* handed out downwards */
        memset(a, 0x5A, c.size);
        memset(b, 0xA5, c.size);
        cmem_pool_free(b);
        EXPECT_EQ(cmem_pool_alloc(&pool), b); /* freed objects are reused first */
        cmem_pool_free(a);
        cmem_pool_free(b);
        cmem_pool_free(nullptr);
        cmem_pool_term(&pool);
    }
}

TEST_F(CmemContext, pool_slabs_go_back_unless_kept_and_reset_reuses_them)
{
    cmem_pool pool;
    ASSERT_EQ(cmem_pool_init(&pool, ctx, 56, CMEM_CHANNEL(8)), 0);
    void *p = cmem_pool_alloc(&pool);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), 4096);
    cmem_pool_free(p);
    /* The object waits in this thread's cache, still counted as in use,
     * until the cache flushes. */
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), 4096);
    cmem_pool_flush_thread_cache(&pool);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), 0);
    cmem_pool_term(&pool);

    ASSERT_EQ(cmem_pool_init(&pool, ctx, 56, CMEM_CHANNEL(8) | CMEM_FLAG_KEEP), 0);
    std::vector<void *> first;
    for (int i = 0; i < 100; ++i)
        first.push_back(cmem_pool_alloc(&pool));
    int64_t bytes = cmem_test_channel_bytes(ctx, 8);
    for (void *q : first)
        cmem_pool_free(q);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), bytes);
    for (int i = 0; i < 100; ++i)
        cmem_pool_alloc(&pool);
    cmem_pool_reset(&pool); /* every object free again, memory kept */
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), bytes);
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(cmem_pool_alloc(&pool), nullptr);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), bytes);
    cmem_pool_term(&pool);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), 0);
}

/* ---- Linear allocators ---- */

TEST_F(CmemContext, linear_large_allocation_raises_the_block_size)
{
    cmem_linear lin;
    ASSERT_EQ(cmem_linear_init(&lin, ctx, 8, CMEM_CHANNEL(9)), 0);
    cmem_linear_chunk *c = cmem_linear_chunk_begin(&lin);
    ASSERT_NE(c, nullptr);
    void *p = cmem_linear_alloc(&lin, 5000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % 8, 0u);
    EXPECT_EQ(lin.core.exponent, 13u);
    cmem_linear_chunk_release(c);
    cmem_linear_chunk_release(nullptr);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 9), 0);
    cmem_linear_term(&lin);
}

TEST_F(CmemContext, linear_chunks_give_memory_back_oldest_first)
{
    cmem_linear lin;
    ASSERT_EQ(cmem_linear_init(&lin, ctx, 12, CMEM_CHANNEL(9)), 0);
    cmem_linear_chunk *c1 = cmem_linear_chunk_begin(&lin);
    ASSERT_NE(cmem_linear_alloc(&lin, 3000), nullptr);
    ASSERT_NE(cmem_linear_alloc(&lin, 3000), nullptr); /* a second block */
    cmem_linear_chunk *c2 = cmem_linear_chunk_begin(&lin);
    ASSERT_NE(cmem_linear_alloc(&lin, 3000), nullptr); /* a third */
    cmem_linear_chunk *c3 = cmem_linear_chunk_begin(&lin);
    ASSERT_NE(cmem_linear_alloc(&lin, 100), nullptr);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 9), 3 * 4096);
    cmem_linear_chunk_release(c2); /* not the oldest: nothing comes back */
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 9), 3 * 4096);
    cmem_linear_chunk_release(c1); /* up to the block where c3 began */
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 9), 4096);
    cmem_linear_chunk_release(c3);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 9), 0);
    cmem_linear_term(&lin);
}

TEST_F(CmemContext, linear_reset_with_keep_reuses_spares)
{
    cmem_linear lin;
    ASSERT_EQ(cmem_linear_init(&lin, ctx, 12, CMEM_CHANNEL(9) | CMEM_FLAG_KEEP), 0);
    std::vector<void *> first;
    for (int i = 0; i < 4; ++i)
        first.push_back(cmem_linear_alloc(&lin, 3000));
    int64_t bytes = cmem_test_channel_bytes(ctx, 9);
    cmem_linear_reset(&lin);
    EXPECT_EQ(cmem_test_list_length(&lin.core.spares), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(cmem_linear_alloc(&lin, 3000), nullptr);
    EXPECT_EQ(cmem_test_list_length(&lin.core.spares), 0u);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 9), bytes);
    cmem_linear_term(&lin);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 9), 0);
}

/* ---- Transient allocators ---- */

TEST_F(CmemContext, transient_large_request_gets_a_buffer_of_its_size)
{
    cmem_transient t;
    cmem_transient_block *b0 = nullptr;
    ASSERT_EQ(cmem_transient_init(&t, ctx, 15, CMEM_CHANNEL(14), &b0), 0);
    ASSERT_EQ(b0, &t.core.embedded);
    void *p = cmem_transient_alloc(&t, 100000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % 8, 0u);
    EXPECT_EQ(cmem_transient_block_get_size(b0), 100007u);
    /* The 7 bytes left cannot hold 16 more: a new buffer of the minimum. */
    ASSERT_NE(cmem_transient_alloc(&t, 16), nullptr);
    EXPECT_EQ(cmem_transient_block_get_size(b0), 100007u + 32768u);
    cmem_transient_term(&t);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 14), 0);
}

TEST_F(CmemContext, transient_release_without_keep_gives_memory_back_at_once)
{
    cmem_transient t;
    cmem_transient_block *b0;
    ASSERT_EQ(cmem_transient_init(&t, ctx, 15, CMEM_CHANNEL(14), &b0), 0);
    ASSERT_NE(cmem_transient_alloc(&t, 1000), nullptr);
    cmem_transient_block *b1 = cmem_transient_block_begin(&t);
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 14), 32768);
    cmem_transient_block_release(b0);
    cmem_transient_block_release(nullptr);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 14), 0);
    cmem_transient_block *fresh = nullptr;
    cmem_transient_reset(&t, &fresh);
    EXPECT_EQ(fresh, &t.core.embedded);
    EXPECT_EQ(cmem_transient_block_get_size(fresh), 0u);
    cmem_transient_term(&t);
}

TEST_F(CmemContext, transient_idle_buffers_are_reused_then_aged_out)
{
    for (uint32_t age : { 180u, 181u }) {
        cmem_transient t;
        cmem_transient_block *b0;
        ASSERT_EQ(cmem_transient_init(&t, ctx, 15, CMEM_CHANNEL(14) | CMEM_FLAG_KEEP, &b0), 0);
        uint8_t *p = static_cast<uint8_t *>(cmem_transient_alloc(&t, 1000));
        cmem_transient_block *b1 = cmem_transient_block_begin(&t);
        cmem_transient_block_release(b0);
        EXPECT_EQ(cmem_test_channel_bytes(ctx, 14), 32768); /* kept idle */
        EXPECT_EQ(cmem_transient_alloc(&t, 1000), p);       /* and reused */
        /* Idle again, then left alone for `age` block begins. */
        cmem_transient_block *prev = cmem_transient_block_begin(&t);
        cmem_transient_block_release(b1);
        for (uint32_t i = 0; i < age; ++i) {
            cmem_transient_block *next = cmem_transient_block_begin(&t);
            cmem_transient_block_release(prev);
            prev = next;
        }
        /* Too large for the idle buffer: a new one, and an old one goes. */
        ASSERT_NE(cmem_transient_alloc(&t, 65536), nullptr);
        EXPECT_EQ(cmem_test_channel_bytes(ctx, 14), (age >= 181 ? 0 : 32768) + 65543) << age;
        cmem_transient_term(&t);
        EXPECT_EQ(cmem_test_channel_bytes(ctx, 14), 0);
    }
}

TEST_F(CmemContext, transient_reset_with_keep_reuses_every_buffer_until_trimmed)
{
    cmem_transient t;
    ASSERT_EQ(cmem_transient_init(&t, ctx, 12, CMEM_CHANNEL(14) | CMEM_FLAG_KEEP, nullptr), 0);
    /* Eight buffers of one size and one of twice it, as a recording writes. */
    std::vector<void *> first;
    for (int i = 0; i < 8; ++i)
        first.push_back(cmem_transient_alloc(&t, 3000));
    ASSERT_NE(cmem_transient_alloc(&t, 7000), nullptr);
    const int64_t bytes = cmem_test_channel_bytes(ctx, 14);
    for (int round = 0; round < 3; ++round) {
        cmem_transient_reset(&t, nullptr);
        EXPECT_EQ(cmem_test_list_length(&t.core.idle), 9u);
        std::vector<void *> again;
        for (int i = 0; i < 8; ++i)
            again.push_back(cmem_transient_alloc(&t, 3000));
        /* The large buffer is left for the large request. */
        ASSERT_NE(cmem_transient_alloc(&t, 7000), nullptr);
        std::sort(again.begin(), again.end());
        std::vector<void *> sorted = first;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(again, sorted) << round;
        EXPECT_EQ(cmem_test_channel_bytes(ctx, 14), bytes) << "no buffer acquired anew";
    }
    /* Trimming gives back the idle ones only: here none are idle. */
    cmem_transient_trim(&t);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 14), bytes);
    cmem_transient_reset(&t, nullptr);
    cmem_transient_trim(&t);
    EXPECT_EQ(cmem_test_list_length(&t.core.idle), 0u);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 14), 0);
    EXPECT_NE(cmem_transient_alloc(&t, 3000), nullptr);
    cmem_transient_term(&t);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 14), 0);
}

/* The test program links with pthread_mutex_unlock wrapped (see the
 * module's CMakeLists.txt), so a test can run code in the window right after
 * one chosen mutex is unlocked: the moment another thread could take it. */
static pthread_mutex_t *unlock_hook_mutex;
static void (*unlock_hook)(void *);
static void *unlock_hook_arg;

extern "C" int __real_pthread_mutex_unlock(pthread_mutex_t *mutex);
extern "C" int __wrap_pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    int status = __real_pthread_mutex_unlock(mutex);
    if (mutex == __atomic_load_n(&unlock_hook_mutex, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&unlock_hook_mutex, nullptr, __ATOMIC_RELEASE);
        unlock_hook(unlock_hook_arg);
    }
    return status;
}

static void release_on_another_thread(void *block)
{
    std::thread([block] {
        cmem_transient_block_release(static_cast<cmem_transient_block *>(block));
    }).join();
}

TEST_F(CmemContext, transient_release_racing_a_block_begin_is_not_lost)
{
    cmem_transient t;
    cmem_transient_block *b0;
    ASSERT_EQ(cmem_transient_init(&t, ctx, 15, CMEM_CHANNEL(14), &b0), 0);
    ASSERT_NE(cmem_transient_alloc(&t, 1000), nullptr);
    cmem_transient_block *b1 = cmem_transient_block_begin(&t);
    ASSERT_NE(cmem_transient_alloc(&t, 1000), nullptr);
    /* b1 is released from another thread as soon as the next begin lets go
     * of the retired list, which by then holds b1. */
    unlock_hook = release_on_another_thread;
    unlock_hook_arg = b1;
    __atomic_store_n(&unlock_hook_mutex, &t.core.mutex_a, __ATOMIC_RELEASE);
    ASSERT_NE(cmem_transient_block_begin(&t), nullptr);
    ASSERT_EQ(__atomic_load_n(&unlock_hook_mutex, __ATOMIC_ACQUIRE), nullptr);
    EXPECT_EQ(cmem_test_list_length(&t.core.retired), 1u) << "the release of b1 was dropped";
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 14), 32768) << "b1's buffer is still held";
    cmem_transient_block_release(b0);
    EXPECT_EQ(cmem_test_list_length(&t.core.retired), 0u);
    cmem_transient_term(&t);
}

/* ---- Base allocator, host provider ---- */

class CmemBase : public CmemContext {
protected:
    cmem_source *src = nullptr;
    void SetUp() override
    {
        CmemContext::SetUp();
        src = cmem_source_create(cmem_base_default_provider(ba()), ctx->channels[10]);
        ASSERT_NE(src, nullptr);
    }
    void TearDown() override
    {
        cmem_source_destroy(src);
        CmemContext::TearDown();
    }
    cmem_block *acquire(uint64_t committed, uint64_t reserve)
    {
        return cmem_block_acquire(src, &committed, reserve);
    }
};

TEST_F(CmemBase, released_block_is_reused_within_twice_the_size)
{
    struct reuse_case {
        uint64_t first, second;
        bool same;
    };
    static const reuse_case cases[] = {
        { 8192, 8192, true }, { 16384, 8192, true }, { 16384, 8000, false }, { 4096, 8192, false },
    };
    for (const reuse_case &c : cases) {
        cmem_block *a = acquire(c.first, c.first);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(cmem_test_channel_bytes(ctx, 10), (int64_t)c.first);
        cmem_block_release(src, a);
        EXPECT_EQ(cmem_test_channel_bytes(ctx, 10), 0);
        cmem_block *b = acquire(0, c.second);
        EXPECT_EQ(b == a, c.same) << c.first << " " << c.second;
        cmem_block_release(src, b);
        cmem_base_give_back(ba(), UINT64_MAX);
    }
}

TEST_F(CmemBase, small_reserve_is_raised_to_a_page)
{
    uint64_t committed = 100;
    cmem_block *b = cmem_block_acquire(src, &committed, 100);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->reserve, 4096u);
    EXPECT_EQ(committed, 4096u);
    cmem_block_release(src, b);
}

TEST_F(CmemBase, host_maps_share_the_whole_block)
{
    cmem_block *b = acquire(65536, 65536);
    cmem_block_map *m1 = cmem_block_map_range(src, b, 100, 10);
    cmem_block_map *m2 = cmem_block_map_range(src, b, 4000, 10);
    ASSERT_NE(m1, nullptr);
    EXPECT_EQ(m1, m2);
    EXPECT_EQ(m1->cpu, (uint8_t *)(uintptr_t)b->base);
    cmem_block_unmap(m1);
    cmem_block_unmap(m2);
    EXPECT_EQ(cmem_test_locked(ctx, &cmem_base_allocator::idle_mapped_bytes), 65536u);
    cmem_block_release(src, b);
}

TEST_F(CmemBase, purge_thread_returns_idle_blocks)
{
    std::vector<cmem_block *> blocks;
    for (int i = 0; i < 8; ++i)
        blocks.push_back(acquire(1 << 20, 1 << 20));
    for (cmem_block *b : blocks)
        cmem_block_release(src, b);
    EXPECT_GE(cmem_test_locked(ctx, &cmem_base_allocator::reclaimable_bytes), 8u << 20);
    EXPECT_TRUE(zuno_test_poll([&] {
        return cmem_test_locked(ctx, &cmem_base_allocator::reclaimable_bytes) == 0 &&
               cmem_test_locked(ctx, &cmem_base_allocator::committed_bytes) < (1u << 20);
    }));
}

/* A trim takes the unused tail of an owned block off the books even when
 * the memory stays committed (host blocks): a later give-back or purge
 * pass does not find it again, and only a new change of the block's use
 * makes a tail reclaimable again. The trim runs after the mutex is
 * released, so the books must not be recounted from the unchanged
 * committed size when it finishes. */
TEST_F(CmemBase, a_trimmed_tail_leaves_the_books_though_its_memory_stays_committed)
{
    cmem_block *b = acquire(1 << 20, 1 << 20);
    ASSERT_NE(b, nullptr);
    uint64_t size = 4096;
    ASSERT_EQ(cmem_block_resize(src, b, &size), 0);
    const uint64_t tail = (1u << 20) - 4096;
    EXPECT_EQ(cmem_test_locked(ctx, &cmem_base_allocator::reclaimable_bytes), tail);
    for (int round = 0; round < 3; ++round) {
        cmem_base_give_back(ba(), UINT64_MAX);
        EXPECT_EQ(cmem_test_locked(ctx, &cmem_base_allocator::reclaimable_bytes), 0u) << "round " << round;
        EXPECT_EQ(cmem_test_locked(ctx, &cmem_base_allocator::committed_bytes), 1u << 20) << "round " << round;
    }
    size = 8192;
    ASSERT_EQ(cmem_block_resize(src, b, &size), 0);
    EXPECT_EQ(cmem_test_locked(ctx, &cmem_base_allocator::reclaimable_bytes), tail - 4096);
    cmem_base_give_back(ba(), UINT64_MAX);
    EXPECT_EQ(cmem_test_locked(ctx, &cmem_base_allocator::reclaimable_bytes), 0u);
    cmem_block_release(src, b);
    cmem_base_give_back(ba(), UINT64_MAX);
    EXPECT_EQ(cmem_test_locked(ctx, &cmem_base_allocator::reclaimable_bytes), 0u);
}

/* A give-back held inside its system call must not hold up an acquire of
 * other memory: the thread that trims keeps no lock over the call. */
static int cmem_test_hold_state; /* 1: a give-back is held; 2: let it go */

static void cmem_test_hold_give_back(const cmem_block *)
{
    int expected = 0;
    if (!__atomic_compare_exchange_n(&cmem_test_hold_state, &expected, 1, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return;
    while (__atomic_load_n(&cmem_test_hold_state, __ATOMIC_ACQUIRE) != 2)
        std::this_thread::yield();
}

TEST_F(CmemBase, acquire_completes_while_a_give_back_is_in_its_system_call)
{
    cmem_block *idle = acquire(1 << 20, 1 << 20);
    ASSERT_NE(idle, nullptr);
    cmem_block_release(src, idle);
    cmem_test_hold_state = 0;
    cmemp_give_back_hook = cmem_test_hold_give_back;
    std::thread trimmer([&] { cmem_base_give_back(ba(), UINT64_MAX); });
    ASSERT_TRUE(zuno_test_poll([] { return __atomic_load_n(&cmem_test_hold_state, __ATOMIC_ACQUIRE) == 1; }));
    int acquired = 0;
    std::thread user([&] {
        cmem_block *b = acquire(8192, 8192);
        if (b) {
            EXPECT_NE(b, idle); /* the block being given back is out of reach */
            cmem_block_release(src, b);
        }
        __atomic_store_n(&acquired, b ? 1 : -1, __ATOMIC_RELEASE);
    });
    bool done = zuno_test_poll([&] { return __atomic_load_n(&acquired, __ATOMIC_ACQUIRE) != 0; }, 3);
    __atomic_store_n(&cmem_test_hold_state, 2, __ATOMIC_RELEASE);
    user.join();
    trimmer.join();
    cmemp_give_back_hook = nullptr;
    EXPECT_TRUE(done) << "acquire waited for an unrelated give-back";
    EXPECT_EQ(acquired, 1);
    cmem_base_give_back(ba(), UINT64_MAX);
    EXPECT_EQ(cmem_test_locked(ctx, &cmem_base_allocator::reclaimable_bytes), 0u);
}

/* ---- Many threads on one heap and one pool ---- */

#include <pthread.h>

struct cmem_thread_args {
    cmem_heap *heap;
    cmem_pool *pool;
    void **handoff; /* freed by the next thread: frees from any thread */
    int id;
    int bad;
};

static void *cmem_test_worker(void *arg)
{
    cmem_thread_args *a = static_cast<cmem_thread_args *>(arg);
    for (int round = 0; round < 2000; ++round) {
        size_t n = (size_t)(round % 300) + 1;
        uint8_t *p = static_cast<uint8_t *>(cmem_heap_alloc(a->heap, n));
        uint8_t *q = static_cast<uint8_t *>(cmem_pool_alloc(a->pool));
        if (!p || !q) {
            a->bad = 1;
            break;
        }
        memset(p, a->id, n);
        memset(q, a->id, 40);
        for (size_t i = 0; i < n; ++i)
            a->bad |= p[i] != (uint8_t)a->id;
        for (size_t i = 0; i < 40; ++i)
            a->bad |= q[i] != (uint8_t)a->id;
        cmem_pool_free(q);
        void *old = __atomic_exchange_n(a->handoff, p, __ATOMIC_ACQ_REL);
        cmem_heap_free(old);
    }
    return nullptr;
}

TEST_F(CmemContext, threads_share_a_heap_and_a_pool)
{
    cmem_pool pool;
    ASSERT_EQ(cmem_pool_init(&pool, ctx, 40, CMEM_CHANNEL(8)), 0);
    enum { THREADS = 8 };
    void *handoff[THREADS] = {};
    cmem_thread_args args[THREADS];
    pthread_t threads[THREADS];
    for (int i = 0; i < THREADS; ++i) {
        args[i] = { heap(), &pool, &handoff[(i + 1) % THREADS], i + 1, 0 };
        ASSERT_EQ(pthread_create(&threads[i], nullptr, cmem_test_worker, &args[i]), 0);
    }
    for (int i = 0; i < THREADS; ++i) {
        pthread_join(threads[i], nullptr);
        EXPECT_EQ(args[i].bad, 0) << i;
    }
    for (void *p : handoff)
        cmem_heap_free(p);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), 0);
    cmem_pool_term(&pool);
}

/* ---- Thread caches of the CPU heap ---- */

struct cache_thread_args {
    cmem_heap *heap;
    void **blocks; /* allocated by another thread, freed here */
    int count;
    int bad;
};

static void *cmem_test_cache_user(void *arg)
{
    cache_thread_args *a = static_cast<cache_thread_args *>(arg);
    for (int i = 0; i < a->count; ++i)
        cmem_heap_free(a->blocks[i]);
    for (int round = 0; round < 500; ++round) {
        void *p = cmem_heap_alloc(a->heap, (size_t)(round % 512));
        a->bad |= p == nullptr;
        cmem_heap_free(p);
    }
    a->bad |= cmemp_heap_cache_bytes(a->heap) == 0;
    return nullptr;
}

/* Blocks freed by another thread go to that thread's cache, which gives
 * everything back when the thread exits. */
TEST_F(CmemHeap, thread_cache_flushes_at_thread_exit)
{
    init(CMEM_CHANNEL(5));
    void *blocks[40];
    for (int i = 0; i < 40; ++i)
        ASSERT_NE(blocks[i] = cmem_heap_alloc(&h, (size_t)(i * 12)), nullptr);
    cmem_heap_flush_thread_cache(&h);
    cache_thread_args args = { &h, blocks, 40, 0 };
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, cmem_test_cache_user, &args), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_EQ(args.bad, 0);
    EXPECT_EQ(segments(), 0u);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 5), 0);
    EXPECT_EQ(cmem_test_heap_check(&h.core), nullptr);
}

static int cmem_test_owner_marker;
static void *cmem_test_seen_at_exit;

static void cmem_test_owner_exit(void *data)
{
    cmem_test_seen_at_exit = data;
}

static void *cmem_test_slot_owner(void *arg)
{
    cmem_heap *heap = static_cast<cmem_heap *>(arg);
    osup_thread_callback_set(cmem_test_owner_exit);
    osup_thread_data_set(&cmem_test_owner_marker);
    cmem_heap_free(cmem_heap_alloc(heap, 100)); /* binds this thread's cache */
    return osup_thread_data_get();
}

/* The caches keep their own per-thread hook: the OS layer's thread-data slot
 * and exit callback stay with their owner (EGL's thread state). */
TEST_F(CmemHeap, thread_cache_leaves_the_os_thread_slot_to_its_owner)
{
    init(CMEM_CHANNEL(5));
    pthread_t t;
    void *slot = nullptr;
    ASSERT_EQ(pthread_create(&t, nullptr, cmem_test_slot_owner, &h), 0);
    ASSERT_EQ(pthread_join(t, &slot), 0);
    osup_thread_callback_unset();
    EXPECT_EQ(slot, &cmem_test_owner_marker);
    EXPECT_EQ(cmem_test_seen_at_exit, &cmem_test_owner_marker);
    EXPECT_EQ(segments(), 0u); /* the cache still went back at exit */
}

struct parked_thread_args {
    cmem_heap *heap;
    sem_t filled, done;
};

static void *cmem_test_parked_user(void *arg)
{
    parked_thread_args *a = static_cast<parked_thread_args *>(arg);
    cmem_heap_free(cmem_heap_alloc(a->heap, 100));
    sem_post(&a->filled);
    while (sem_wait(&a->done) != 0) {
    }
    return nullptr; /* exits after the heap's term: its cache is unbound */
}

/* Terminating a heap takes the blocks back from the caches of threads that
 * are still alive; their exit later touches nothing of it. */
TEST_F(CmemHeap, heap_term_takes_back_live_threads_caches)
{
    init(CMEM_CHANNEL(5));
    parked_thread_args args;
    args.heap = &h;
    sem_init(&args.filled, 0, 0);
    sem_init(&args.done, 0, 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, cmem_test_parked_user, &args), 0);
    while (sem_wait(&args.filled) != 0) {
    }
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 5), 4096);
    cmem_heap_term(&h);
    inited = false;
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 5), 0);
    memset(&h, 0xdb, sizeof(h)); /* a later touch would read garbage */
    sem_post(&args.done);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    sem_destroy(&args.filled);
    sem_destroy(&args.done);
}

/* After a purge pass a cache gives its blocks back on its next use; a reset
 * drops the cached blocks with everything else. */
TEST_F(CmemHeap, thread_cache_flushes_after_a_purge_pass_and_drops_on_reset)
{
    init(CMEM_CHANNEL(5));
    cmem_heap_free(cmem_heap_alloc(&h, 100));
    const uint32_t before = cmemp_heap_cache_bytes(&h);
    EXPECT_GT(before, 0u);
    cmemp_heap_cache_purge_pass();
    void *p = cmem_heap_alloc(&h, 8);
    ASSERT_NE(p, nullptr);
    const uint32_t after = cmemp_heap_cache_bytes(&h);
    EXPECT_LT(after, before);
    EXPECT_EQ(cmem_test_heap_check(&h.core), nullptr);
    cmem_heap_reset(&h);
    EXPECT_EQ(cmemp_heap_cache_bytes(&h), 0u);
    EXPECT_EQ(segments(), 0u);
    void *q = cmem_heap_alloc(&h, 8);
    ASSERT_NE(q, nullptr);
    EXPECT_GE(cmem_heap_get_size(q), 8u);
    cmem_heap_free(q);
    EXPECT_EQ(cmem_test_heap_check(&h.core), nullptr);
}

/* A cached block serves any size of its class, so it reports its whole
 * room: at least the size asked for and never a byte of its neighbour's.
 * Blocks made while the cache was off (exact sizes) come back from it for
 * larger requests of their class too. */
TEST_F(CmemHeap, usable_size_covers_every_request_served_from_a_cache)
{
    init(CMEM_CHANNEL(5));
    enum { LARGEST = 1100 }; /* past the largest cached class */
    std::vector<uint8_t *> ptrs;
    cmemp_heap_cache_off = 1;
    for (size_t n = 0; n <= LARGEST; ++n)
        ptrs.push_back(static_cast<uint8_t *>(cmem_heap_alloc(&h, n)));
    cmemp_heap_cache_off = 0;
    for (uint8_t *p : ptrs)
        cmem_heap_free(p);
    ptrs.clear();
    for (size_t n = LARGEST + 1; n-- > 0;) {
        uint8_t *p = static_cast<uint8_t *>(cmem_heap_alloc(&h, n));
        ASSERT_NE(p, nullptr);
        const size_t usable = cmem_heap_get_size(p);
        ASSERT_GE(usable, n);
        ASSERT_LT(usable, n + 32);
        memset(p, (int)(n % 251), usable);
        ptrs.push_back(p);
    }
    for (size_t i = 0; i < ptrs.size(); ++i) {
        const size_t n = LARGEST - i;
        for (size_t j = 0; j < cmem_heap_get_size(ptrs[i]); ++j)
            ASSERT_EQ(ptrs[i][j], (uint8_t)(n % 251)) << n << " at " << j;
    }
    for (uint8_t *p : ptrs)
        cmem_heap_free(p);
    EXPECT_EQ(cmem_test_heap_check(&h.core), nullptr);
    cmem_heap_flush_thread_cache(&h);
    EXPECT_EQ(segments(), 0u);
}

/* A thread's cache never holds more than its bound, and a free that takes
 * it past the bound brings it under half of it at once, whichever classes
 * the bytes are in, so the frees after it need no lock. */
TEST_F(CmemHeap, thread_cache_stays_within_its_bound)
{
    init(CMEM_CHANNEL(5));
    std::vector<void *> ptrs;
    for (int i = 0; i < 3000; ++i)
        ptrs.push_back(cmem_heap_alloc(&h, 1000));
    for (int i = 0; i < 3000; ++i)
        ptrs.push_back(cmem_heap_alloc(&h, (size_t)(i % 4) * 16));
    int trims = 0;
    uint32_t last = cmemp_heap_cache_bytes(&h);
    for (void *p : ptrs) {
        cmem_heap_free(p);
        const uint32_t now = cmemp_heap_cache_bytes(&h);
        ASSERT_LE(now, (uint32_t)CMEMP_TCACHE_BYTES);
        if (now < last) {
            ++trims;
            ASSERT_LE(now, (uint32_t)CMEMP_TCACHE_BYTES / 2 + 1032);
        }
        last = now;
    }
    EXPECT_GT(trims, 0);
    EXPECT_GT(last, 0u);
    EXPECT_EQ(cmem_test_heap_check(&h.core), nullptr);
    cmem_heap_flush_thread_cache(&h);
    EXPECT_EQ(cmemp_heap_cache_bytes(&h), 0u);
    EXPECT_EQ(segments(), 0u);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 5), 0);
}

/* ---- Thread caches of the CPU object pools ---- */

struct pool_thread_args {
    cmem_pool *pool;
    void **objects; /* allocated by another thread, freed here */
    int count;
    uint32_t cached; /* this thread's cache before it exits */
    sem_t *filled, *done; /* parked threads only */
};

static void *cmem_test_pool_user(void *arg)
{
    pool_thread_args *a = static_cast<pool_thread_args *>(arg);
    for (int i = 0; i < a->count; ++i)
        cmem_pool_free(a->objects[i]);
    a->cached = cmemp_pool_cache_count(a->pool);
    if (a->filled) {
        sem_post(a->filled);
        while (sem_wait(a->done) != 0) {
        }
    }
    return nullptr;
}

/* Objects freed by another thread go to that thread's cache, which holds a
 * bounded number and gives everything back when the thread exits. */
TEST_F(CmemContext, pool_thread_cache_is_bounded_and_flushes_at_thread_exit)
{
    cmem_pool pool;
    ASSERT_EQ(cmem_pool_init(&pool, ctx, 56, CMEM_CHANNEL(8)), 0);
    enum { COUNT = 1000 };
    std::vector<void *> objects;
    for (int i = 0; i < COUNT; ++i) {
        objects.push_back(cmem_pool_alloc(&pool));
        ASSERT_NE(objects.back(), nullptr);
    }
    cmem_pool_flush_thread_cache(&pool);
    EXPECT_EQ(cmemp_pool_cache_count(&pool), 0u);
    const int64_t full = cmem_test_channel_bytes(ctx, 8);
    pool_thread_args args = { &pool, objects.data(), COUNT, 0, nullptr, nullptr };
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, cmem_test_pool_user, &args), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_GT(args.cached, 0u);
    EXPECT_LE(args.cached, 128u); /* the rest went back while freeing */
    EXPECT_GT(full, 4096 * 15);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), 0);
    cmem_pool_term(&pool);
}

/* Terminating a pool drops the objects in the caches of threads that are
 * still alive; their exit later touches nothing of it. */
TEST_F(CmemContext, pool_term_unbinds_live_threads_caches)
{
    cmem_pool pool;
    ASSERT_EQ(cmem_pool_init(&pool, ctx, 40, CMEM_CHANNEL(8)), 0);
    void *objects[3] = { cmem_pool_alloc(&pool), cmem_pool_alloc(&pool), cmem_pool_alloc(&pool) };
    cmem_pool_flush_thread_cache(&pool);
    sem_t filled, done;
    sem_init(&filled, 0, 0);
    sem_init(&done, 0, 0);
    pool_thread_args args = { &pool, objects, 3, 0, &filled, &done };
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, cmem_test_pool_user, &args), 0);
    while (sem_wait(&filled) != 0) {
    }
    EXPECT_EQ(args.cached, 3u);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), 4096);
    cmem_pool_term(&pool);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), 0);
    memset(&pool, 0xdb, sizeof(pool)); /* a later touch would read garbage */
    sem_post(&done);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    sem_destroy(&filled);
    sem_destroy(&done);
}

/* One call gives back every heap and pool cache of the calling thread at
 * once, and the cached blocks and objects are free in their cores again. */
TEST_F(CmemContext, all_of_a_threads_caches_are_given_back_at_once)
{
    cmem_heap heaps[2];
    cmem_pool pools[2];
    for (cmem_heap &h : heaps)
        ASSERT_EQ(cmem_heap_init(&h, ctx, 12, CMEM_CHANNEL(5)), 0);
    for (cmem_pool &p : pools)
        ASSERT_EQ(cmem_pool_init(&p, ctx, 40, CMEM_CHANNEL(8)), 0);
    for (int i = 0; i < 2; ++i) {
        cmem_heap_free(cmem_heap_alloc(&heaps[i], 100));
        cmem_pool_free(cmem_pool_alloc(&pools[i]));
        EXPECT_GT(cmemp_heap_cache_bytes(&heaps[i]), 0u) << i;
        EXPECT_GT(cmemp_pool_cache_count(&pools[i]), 0u) << i;
    }
    cmem_flush_thread_caches();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(cmemp_heap_cache_bytes(&heaps[i]), 0u) << i;
        EXPECT_EQ(cmemp_pool_cache_count(&pools[i]), 0u) << i;
        EXPECT_EQ(cmem_test_heap_check(&heaps[i].core), nullptr) << i;
        cmem_heap_term(&heaps[i]);
        cmem_pool_term(&pools[i]);
    }
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 5), 0);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), 0);
}

/* A free finds its heap's cache from the block alone: whichever heap the
 * thread used last, with a tag of its own or (past the tags there are)
 * without one, and with a tag a terminated heap gave back. A block in the
 * wrong heap's cache would show in that cache's bytes and break the heaps'
 * books at term. */
TEST_F(CmemContext, a_free_reaches_its_own_heaps_cache_tagged_or_not)
{
    std::vector<cmem_heap> heaps(300);
    for (cmem_heap &h : heaps)
        ASSERT_EQ(cmem_heap_init(&h, ctx, 12, CMEM_CHANNEL(5)), 0);
    ASSERT_NE(heaps[0].cache_tag, 0u);
    ASSERT_NE(heaps[1].cache_tag, heaps[0].cache_tag);
    ASSERT_EQ(heaps[298].cache_tag, 0u);
    struct pair_case {
        size_t a, b;
    };
    const pair_case cases[] = { { 0, 1 }, { 1, 0 }, { 0, 298 }, { 298, 0 }, { 298, 299 }, { 299, 298 } };
    for (const pair_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " then " << c.b);
        cmem_heap *a = &heaps[c.a], *b = &heaps[c.b];
        void *x = cmem_heap_alloc(a, 40);
        void *y = cmem_heap_alloc(b, 40); /* b's cache is the one used last */
        ASSERT_TRUE(x && y);
        const uint32_t a_bytes = cmemp_heap_cache_bytes(a), b_bytes = cmemp_heap_cache_bytes(b);
        cmem_heap_free(x);
        EXPECT_GT(cmemp_heap_cache_bytes(a), a_bytes);
        EXPECT_EQ(cmemp_heap_cache_bytes(b), b_bytes);
        cmem_heap_free(y);
        EXPECT_GT(cmemp_heap_cache_bytes(b), b_bytes);
    }
    /* A tag given back serves the next heap, whose blocks reach its own
     * cache. */
    const uint32_t tag = heaps[0].cache_tag;
    cmem_heap_free(cmem_heap_alloc(&heaps[0], 40));
    cmem_heap_term(&heaps[0]);
    cmem_heap renewed;
    ASSERT_EQ(cmem_heap_init(&renewed, ctx, 12, CMEM_CHANNEL(5)), 0);
    EXPECT_EQ(renewed.cache_tag, tag);
    void *z = cmem_heap_alloc(&renewed, 40);
    ASSERT_NE(z, nullptr);
    cmem_heap_free(z);
    EXPECT_GT(cmemp_heap_cache_bytes(&renewed), 0u);
    cmem_flush_thread_caches();
    EXPECT_EQ(cmem_test_heap_check(&renewed.core), nullptr);
    cmem_heap_term(&renewed);
    for (size_t i = 1; i < heaps.size(); ++i) {
        EXPECT_EQ(cmem_test_heap_check(&heaps[i].core), nullptr) << i;
        cmem_heap_term(&heaps[i]);
    }
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 5), 0);
}

/* After a purge pass a cache keeps part of its stock and serves from it;
 * a cache its thread no longer draws on goes back over a bounded number of
 * passes, down to its last slab, while the thread goes on with another
 * pool; and the thread's exit gives back what is left. */
enum { DECAY_PASSES = 12 };

struct pool_decay_args {
    cmem_pool *used, *idle;
    cctx_context *ctx;
    uint32_t used_before, used_after; /* around the first pass */
    uint32_t idle_full, idle_left[DECAY_PASSES]; /* after each pass */
    int64_t idle_bytes[DECAY_PASSES];
};

static void *cmem_test_pool_decay(void *arg)
{
    pool_decay_args *a = static_cast<pool_decay_args *>(arg);
    std::vector<void *> objects;
    for (int i = 0; i < 120; ++i)
        objects.push_back(cmem_pool_alloc(a->idle));
    for (void *p : objects)
        cmem_pool_free(p);
    objects.clear();
    for (int i = 0; i < 40; ++i)
        objects.push_back(cmem_pool_alloc(a->used));
    for (void *p : objects)
        cmem_pool_free(p);
    a->idle_full = cmemp_pool_cache_count(a->idle);
    a->used_before = cmemp_pool_cache_count(a->used);
    for (int pass = 0; pass < DECAY_PASSES; ++pass) {
        cmemp_heap_cache_purge_pass();
        void *p = cmem_pool_alloc(a->used);
        if (pass == 0)
            a->used_after = cmemp_pool_cache_count(a->used);
        cmem_pool_free(p);
        a->idle_left[pass] = cmemp_pool_cache_count(a->idle);
        a->idle_bytes[pass] = cmem_test_channel_bytes(a->ctx, 9);
    }
    return nullptr;
}

TEST_F(CmemContext, pool_caches_shrink_over_purge_passes_and_go_back_at_thread_exit)
{
    cmem_pool used, idle;
    ASSERT_EQ(cmem_pool_init(&used, ctx, 56, CMEM_CHANNEL(8)), 0);
    ASSERT_EQ(cmem_pool_init(&idle, ctx, 40, CMEM_CHANNEL(9)), 0);
    pool_decay_args args = {};
    args.used = &used;
    args.idle = &idle;
    args.ctx = ctx;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, cmem_test_pool_decay, &args), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    /* The cache in use served the pass's first call from what it kept. */
    EXPECT_GT(args.used_after, 0u);
    EXPECT_LT(args.used_after, args.used_before / 2);
    /* The idle one shrinks step by step, to nothing within eight passes,
     * and then every slab of its pool has gone back. */
    EXPECT_GT(args.idle_full, 64u);
    uint32_t last = args.idle_full;
    bool kept_some = false;
    for (int pass = 0; pass < DECAY_PASSES; ++pass) {
        SCOPED_TRACE(testing::Message() << "after pass " << pass + 1);
        EXPECT_LE(args.idle_left[pass], last);
        if (args.idle_left[pass] < args.idle_full && args.idle_left[pass] > 0)
            kept_some = true;
        if (pass >= 7) {
            EXPECT_EQ(args.idle_left[pass], 0u);
            EXPECT_EQ(args.idle_bytes[pass], 0);
        }
        last = args.idle_left[pass];
    }
    EXPECT_TRUE(kept_some); /* a remainder, not nothing, at first */
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), 0);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 9), 0);
    cmem_pool_term(&used);
    cmem_pool_term(&idle);
}

/* A thread that keeps meeting purge passes trims its other pool caches
 * while another thread terminates one of those pools: the term unbinds
 * the cache first, and the trimming never touches the pool after it. */
struct pool_term_race_args {
    cmem_pool *used, *victim;
    sem_t filled;
};

static void *cmem_test_pool_term_race(void *arg)
{
    pool_term_race_args *a = static_cast<pool_term_race_args *>(arg);
    void *objects[40];
    for (void *&p : objects)
        p = cmem_pool_alloc(a->victim);
    for (void *p : objects)
        cmem_pool_free(p);
    sem_post(&a->filled);
    for (int i = 0; i < 3000; ++i) {
        cmemp_heap_cache_purge_pass();
        cmemp_heap_cache_purge_pass(); /* the victim's cache missed a pass */
        cmem_pool_free(cmem_pool_alloc(a->used));
    }
    return nullptr;
}

TEST_F(CmemContext, trimming_a_threads_other_caches_races_safely_with_a_pool_term)
{
    cmem_pool used;
    std::unique_ptr<cmem_pool> victim(new cmem_pool);
    ASSERT_EQ(cmem_pool_init(&used, ctx, 56, CMEM_CHANNEL(8)), 0);
    ASSERT_EQ(cmem_pool_init(victim.get(), ctx, 40, CMEM_CHANNEL(9)), 0);
    pool_term_race_args args;
    args.used = &used;
    args.victim = victim.get();
    sem_init(&args.filled, 0, 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, cmem_test_pool_term_race, &args), 0);
    while (sem_wait(&args.filled) != 0) {
    }
    cmem_pool_term(victim.get());
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 9), 0);
    memset(victim.get(), 0xdb, sizeof(cmem_pool)); /* a later touch would read garbage */
    victim.reset();
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    sem_destroy(&args.filled);
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), 0);
    cmem_pool_term(&used);
}

/* After a purge pass a pool cache gives its objects back on its next use; a
 * reset drops them with every other object. */
TEST_F(CmemContext, pool_cache_flushes_after_a_purge_pass_and_drops_on_reset)
{
    cmem_pool pool;
    ASSERT_EQ(cmem_pool_init(&pool, ctx, 40, CMEM_CHANNEL(8) | CMEM_FLAG_KEEP), 0);
    void *objects[10];
    for (void *&p : objects)
        ASSERT_NE(p = cmem_pool_alloc(&pool), nullptr);
    for (void *p : objects)
        cmem_pool_free(p);
    const uint32_t before = cmemp_pool_cache_count(&pool);
    EXPECT_GE(before, 10u);
    cmemp_heap_cache_purge_pass();
    void *p = cmem_pool_alloc(&pool);
    ASSERT_NE(p, nullptr);
    EXPECT_LT(cmemp_pool_cache_count(&pool), before);
    cmem_pool_reset(&pool);
    EXPECT_EQ(cmemp_pool_cache_count(&pool), 0u);
    /* Every object is free again: the slab serves its whole capacity (63
     * objects after the alignment shift) without growing. */
    const int64_t bytes = cmem_test_channel_bytes(ctx, 8);
    EXPECT_EQ(bytes, 4096);
    std::vector<void *> again;
    for (int i = 0; i < 63; ++i) {
        again.push_back(cmem_pool_alloc(&pool));
        ASSERT_NE(again.back(), nullptr);
    }
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 8), bytes);
    std::sort(again.begin(), again.end());
    EXPECT_EQ(std::adjacent_find(again.begin(), again.end()), again.end());
    cmem_pool_term(&pool);
}
