/* GPU-memory side of the memory module, on the simulated kernel device:
 * GPU heaps and their mappings, syncs, region heaps, pools, linear and
 * transient GPU allocators, aliases, imports, the retry of a refused kernel
 * allocation and the purge thread. */
#include <string.h>

#include <utility>
#include <vector>

#include "base/zuno_base_platform.h"
#include "memory/tests/cmem_test_util.h"
#include "platform/sim/zuno_sim.h"
#include "tests/zuno_test_address_space.h"

// Runs the GPU allocators on the simulated kernel device and judges them by its statistics, its
// counts of kernel requests and the base allocator's locked counters. The values here are request
// numbers handed to zuno_sim_request_count; its counts run on, so tests compare the difference
// around a step. The fixture's tear-down expects no live allocation and no CPU mapping, so handles
// are freed before their heap is terminated. Where a count of syncs says too little, sync_recorder
// sits between the module and the simulator and keeps the synced addresses.
enum { SIM_ALLOC = 5, SIM_SYNC = 15, SIM_FLAGS_CHANGE = 23 };

class CmemGpu : public CmemGpuContext {};

TEST_F(CmemGpu, small_maps_of_one_heap_share_one_block_mapping)
{
    /* Bit 16: GPU memory mapped into the CPU on demand. */
    for (cmem_flags extra : { (uint32_t)CMEM_FLAG_NO_SAME_VA, 0u }) {
        cmem_hmem_heap heap;
        ASSERT_EQ(cmem_hmem_heap_init(&heap, ctx, 12, 0x0Fu | extra | CMEM_CHANNEL(11)), 0);
        EXPECT_EQ(heap.payload->kind,
                  extra ? (uint32_t)CMEM_KIND_DEVICE_MAPPED : (uint32_t)CMEM_KIND_DEVICE_DIRECT);
        cmem_hmem_handle a, b;
        ASSERT_EQ(cmem_hmem_alloc(&heap, &a, 100, 0), 0);
        ASSERT_EQ(cmem_hmem_alloc(&heap, &b, 100, 0), 0);
        // The alignment exponent asked for is 0, yet the address must still fall on 64 bytes.
        EXPECT_EQ(a.gpu_va % 64, 0u);
        uint64_t before = zuno_sim_get_mem_stats().cpu_mappings;
        cmem_mapping ma, mb;
        ASSERT_EQ(cmem_hmem_map(&a, &ma), 0);
        ASSERT_EQ(cmem_hmem_map(&b, &mb), 0);
        EXPECT_EQ(ma.map, mb.map);
        // Both pointers lie in one CPU mapping of the block, so their distance must equal the
        // distance of the GPU addresses.
        EXPECT_EQ((uint8_t *)mb.cpu - (uint8_t *)ma.cpu, (ptrdiff_t)(b.gpu_va - a.gpu_va));
        EXPECT_EQ(ma.length, 100u);
        // With the flag, two maps cost one kernel mapping. Without it the memory is of the direct
        // kind and needs none.
        EXPECT_EQ(zuno_sim_get_mem_stats().cpu_mappings, before + (extra ? 1 : 0));
        memcpy(mb.cpu, "zuno", 5);
        char text[5] = {};
        // Reading back through the GPU address proves that the CPU pointer reaches the same
        // memory. The 5 bytes include the terminating zero.
        ASSERT_EQ(zuno_sim_gpu_read(b.gpu_va, text, 5), 0);
        EXPECT_STREQ(text, "zuno");
        // Kept aside because unmapping empties ma. The block mapping itself outlives both unmaps
        // as an idle one, which is why its size can still be read below.
        cmem_block_map *shared = ma.map;
        cmem_mapping_unmap(&ma);
        cmem_mapping_unmap(&mb);
        EXPECT_EQ(ma.cpu, nullptr);
        EXPECT_EQ(cmem_test_locked(ctx, &cmem_base_allocator::idle_mapped_bytes), shared->size);
        /* The idle mapping is found again without a kernel call. */
        cmem_mapping again;
        ASSERT_EQ(cmem_hmem_map(&a, &again), 0);
        EXPECT_EQ(again.map, shared);
        EXPECT_EQ(cmem_test_locked(ctx, &cmem_base_allocator::idle_mapped_bytes), 0u);
        cmem_mapping_unmap(&again);
        cmem_hmem_free(&a);
        cmem_hmem_free(&b);
        cmem_hmem_heap_term(&heap);
        // Idle mappings are on the base allocator's books, so they are dropped by hand, with no
        // limit on the bytes, before the count is compared.
        cmem_base_drop_idle_maps(ba(), UINT64_MAX);
        EXPECT_EQ(zuno_sim_get_mem_stats().cpu_mappings, before);
    }
}

TEST_F(CmemGpu, map_range_to_the_end_and_out_of_range)
{
    cmem_hmem_heap heap;
    ASSERT_EQ(cmem_hmem_heap_init(&heap, ctx, 12, 0x0Fu | CMEM_FLAG_NO_SAME_VA), 0);
    cmem_hmem_handle a;
    ASSERT_EQ(cmem_hmem_alloc(&heap, &a, 1000, 0), 0);
    uint64_t size = cmem_hmem_get_size(&a);
    cmem_mapping m;
    // A length of UINT64_MAX means the rest of the allocation. The rest is measured from the
    // handle's usable size, which may exceed the 1000 bytes asked for.
    ASSERT_EQ(cmem_hmem_map_range(&a, &m, 200, UINT64_MAX), 0);
    EXPECT_EQ(m.length, size - 200);
    EXPECT_EQ(m.gpu_va, a.gpu_va + 200);
    cmem_mapping_unmap(&m);
    // Offset 900 plus the whole size ends 900 bytes past the end, however the size was rounded.
    // The failure must leave the mapping empty, since it is unmapped again below.
    EXPECT_EQ(cmem_hmem_map_range(&a, &m, 900, size), CMEM_STATUS_NO_MEMORY);
    EXPECT_EQ(m.cpu, nullptr);
    cmem_mapping_unmap(&m); /* empty: nothing */
    cmem_hmem_free(&a);
    cmem_hmem_heap_term(&heap);
}

TEST_F(CmemGpu, syncs_act_only_on_cpu_cached_memory)
{
    for (cmem_flags cached : { 0u, (uint32_t)CMEM_FLAG_CPU_CACHED }) {
        cmem_hmem_heap heap;
        ASSERT_EQ(cmem_hmem_heap_init(&heap, ctx, 12, 0x0Fu | cached | CMEM_FLAG_NO_SAME_VA), 0);
        cmem_hmem_handle a;
        ASSERT_EQ(cmem_hmem_alloc(&heap, &a, 256, 0), 0);
        cmem_mapping m;
        ASSERT_EQ(cmem_hmem_map(&a, &m), 0);
        uint64_t before = zuno_sim_request_count(SIM_SYNC);
        cmem_mapping_sync_to_gpu(&m);
        cmem_mapping_sync_to_cpu(&m);
        cmem_mapping_sync_range_to_gpu(&m, m.cpu, 0);
        // One request for each direction on cached memory; the range of 0 bytes adds none.
        // Uncached memory never reaches the kernel.
        EXPECT_EQ(zuno_sim_request_count(SIM_SYNC) - before, cached ? 2u : 0u);
        cmem_mapping_unmap(&m);
        cmem_hmem_free(&a);
        cmem_hmem_heap_term(&heap);
    }
}

TEST_F(CmemGpu, refused_kernel_allocation_succeeds_after_the_cache_is_given_back)
{
    cmem_hmem_heap heap;
    ASSERT_EQ(cmem_hmem_heap_init(&heap, ctx, 12, 0x0Fu | CMEM_CHANNEL(11)), 0);
    cmem_hmem_handle big;
    ASSERT_EQ(cmem_hmem_alloc(&heap, &big, 1 << 20, 0), 0);
    cmem_hmem_free(&big); /* its block stays committed, idle */
    uint64_t committed = zuno_sim_get_mem_stats().committed_pages;
    EXPECT_GE(committed, 256u);
    EXPECT_GE(cmem_test_locked(ctx, &cmem_base_allocator::reclaimable_bytes), 1u << 20);
    // Leaves room for 16 more pages while 300 KiB needs 75 pages of 4096 bytes, so the first
    // request must be refused. Giving back the idle block frees at least 256 pages, enough for the
    // second.
    zuno_sim_set_memory_budget(committed + 16);
    uint64_t allocs = zuno_sim_request_count(SIM_ALLOC);
    cmem_hmem_handle small;
    ASSERT_EQ(cmem_hmem_alloc(&heap, &small, 300 << 10, 0), 0); /* too small to reuse the idle block */
    EXPECT_EQ(zuno_sim_request_count(SIM_ALLOC) - allocs, 2u);  /* refused, then granted */
    EXPECT_EQ(cmem_test_locked(ctx, &cmem_base_allocator::reclaimable_bytes), 0u);
    cmem_hmem_free(&small);
    cmem_hmem_heap_term(&heap);
    zuno_sim_set_memory_budget(UINT64_MAX);
}

TEST_F(CmemGpu, purge_thread_gives_idle_gpu_memory_back)
{
    // The comparison is with this value and not with zero, so pages committed before the test do
    // not matter.
    uint64_t baseline = zuno_sim_get_mem_stats().committed_pages;
    cmem_hmem_heap heap;
    ASSERT_EQ(cmem_hmem_heap_init(&heap, ctx, 12, 0x0Fu | CMEM_FLAG_NO_SAME_VA), 0);
    cmem_hmem_handle h[4];
    cmem_mapping m;
    for (cmem_hmem_handle &x : h)
        ASSERT_EQ(cmem_hmem_alloc(&heap, &x, 256 << 10, 0), 0);
    // Mapping one block and unmapping it leaves an idle CPU mapping, so the purge thread has a
    // mapping to drop as well as pages.
    ASSERT_EQ(cmem_hmem_map(&h[0], &m), 0);
    cmem_mapping_unmap(&m);
    for (cmem_hmem_handle &x : h)
        cmem_hmem_free(&x);
    EXPECT_GT(zuno_sim_get_mem_stats().committed_pages, baseline);
    // The purge runs on its own thread, so the result is polled for. The heap is terminated only
    // afterwards, so that its term cannot be what returned the memory.
    EXPECT_TRUE(zuno_test_poll([&] {
        zuno_sim_mem_stats s = zuno_sim_get_mem_stats();
        return s.committed_pages == baseline && s.cpu_mappings == 0;
    }));
    cmem_hmem_heap_term(&heap);
}

TEST_F(CmemGpu, context_gpu_heaps_grow_one_segment)
{
    cmem_hmem_heap *h = ctx->mem.gpu_heaps;
    cmem_hmem_handle a, b;
    ASSERT_EQ(cmem_hmem_alloc(&h[0], &a, 100, 0), 0);
    ASSERT_EQ(cmem_hmem_alloc(&h[1], &b, 100, 0), 0);
    // Each heap has taken one 4096-byte page for its 100 bytes, and both charge channel 4.
    EXPECT_EQ(cmem_test_channel_bytes(ctx, 4), 2 * 4096);
    cmem_hmem_handle big;
    ASSERT_EQ(cmem_hmem_alloc(&h[0], &big, 100000, 0), 0);
    EXPECT_EQ(cmem_test_list_length(&h[0].core.segments), 1u);
    // The 4096 bytes belong to the second heap. The first must by now hold 100 + 100000 bytes in
    // its single segment.
    EXPECT_GE(cmem_test_channel_bytes(ctx, 4), 4096 + 100100);
    cmem_hmem_handle huge;
    // 17 MiB does not fit the reservation of a growable heap, and such a heap fails instead of
    // adding a segment.
    EXPECT_EQ(cmem_hmem_alloc(&h[0], &huge, 17 << 20, 0), CMEM_STATUS_ALLOC_FAILED);
    cmem_hmem_free(&big);
    cmem_hmem_free(&a);
    cmem_hmem_free(&b);
}

/* A growable heap's one segment holds all it will ever hold, the program
 * heap's code among it, which must share one 4 GiB window: once the
 * device's own window is full, with the only room for the segment's
 * reservation straddling a 4 GiB edge, the reservation lands beside the
 * edge, and the heap works as ever. */
TEST_F(CmemGpu, a_growable_segment_never_straddles_a_4_gib_edge)
{
    if (sizeof(void *) < 8)
        GTEST_SKIP() << "one 4 GiB window holds the whole address space";
    constexpr uint64_t WINDOW = 1ull << 32, HALF = CMEM_GROWABLE_RESERVE / 2;
    zuno_test_device_fill device = { ctx->base.fd, {} };
    // A throwaway mapping shows where the device places memory. Its address shifted right by 32 is
    // the number of the 4 GiB window to fill.
    void *first = device.map(4096);
    ASSERT_NE(first, nullptr);
    device.unmap_last();
    device.window((uint64_t)(uintptr_t)first >> 32);
    /* The highest edge below the highest room for a reservation with
     * nothing mapped across it; taking everything above half a reservation
     * past it leaves it the first room that fits. */
    void *probe = mmap(nullptr, CMEM_GROWABLE_RESERVE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    munmap(probe, CMEM_GROWABLE_RESERVE);
    // Rounding probe - HALF down to a multiple of 4 GiB keeps edge + HALF at or below the probe.
    // With a HALF of 8 MiB, a probe at 0x7F1234560000 gives the edge 0x7F1200000000.
    uint64_t edge = ((uint64_t)(uintptr_t)probe - HALF) & ~(WINDOW - 1);
    // Goes down one window at a time until half a reservation is free on both sides of the edge.
    // After 64 windows the test is skipped, as the process layout then offers no place to try it.
    for (int tries = 0; edge > WINDOW && !zuno_test_address_fill::free_range(edge - HALF, 2 * HALF); ++tries) {
        if (tries == 64)
            GTEST_SKIP() << "no free edge below 0x" << std::hex << (uint64_t)(uintptr_t)probe;
        edge -= WINDOW;
    }
    zuno_test_address_fill fill;
    fill.above(edge + HALF);

    cmem_hmem_heap heap;
    ASSERT_EQ(cmem_hmem_heap_init(&heap, ctx, 12, 0x0Fu | CMEM_FLAG_GROWABLE | CMEM_CHANNEL(11)), 0);
    cmem_hmem_handle a, b;
    ASSERT_EQ(cmem_hmem_alloc(&heap, &a, 100, 0), 0);
    const cmem_block *block = static_cast<const cmem_heap_block *>(a.record)->segment->block;
    // Compares the upper 32 bits of the first and the last byte. Without the - 1, a block ending
    // exactly on an edge would wrongly count as straddling it.
    EXPECT_EQ(block->base >> 32, (block->base + block->reserve - 1) >> 32) << std::hex << block->base;
    EXPECT_EQ(block->reserve, CMEM_GROWABLE_RESERVE);
    /* It grows in place within that reservation. */
    ASSERT_EQ(cmem_hmem_alloc(&heap, &b, HALF, 0), 0);
    EXPECT_EQ(static_cast<const cmem_heap_block *>(b.record)->segment->block, block);
    cmem_hmem_free(&b);
    cmem_hmem_free(&a);
    cmem_hmem_heap_term(&heap);
}

TEST_F(CmemGpu, region_heap_reports_at_most_the_reserve)
{
    cmem_region_heap rh;
    ASSERT_EQ(cmem_region_heap_init(&rh, ctx, 0x0Eu), 0);
    cmem_hmem_handle r;
    ASSERT_EQ(cmem_region_alloc(&rh, &r, 10000, 5000), 0);
    EXPECT_NE(r.gpu_va, 0u);
    uint64_t committed = 0;
    ASSERT_EQ(cmem_region_get_committed(&r, &committed), 0);
    // Committing may round 5000 bytes up, but the reported amount must not pass the 10000 bytes
    // reserved.
    EXPECT_LE(committed, 10000u);
    EXPECT_GE(committed, 5000u);
    cmem_mapping m;
    // Bytes 4096 to 4195 lie within the 5000 committed ones, so writing them is allowed.
    ASSERT_EQ(cmem_region_map(&r, &m, 4096, 100), 0);
    EXPECT_EQ(m.gpu_va, r.gpu_va + 4096);
    memset(m.cpu, 7, 100);
    cmem_mapping_unmap(&m);
    cmem_region_free(&r);
    EXPECT_EQ(r.record, nullptr);
    cmem_region_free(&r);
    cmem_region_heap_term(&rh);
}

TEST_F(CmemGpu, set_region_flags_needs_imported_memory)
{
    cmem_hmem_heap heap;
    ASSERT_EQ(cmem_hmem_heap_init(&heap, ctx, 12, 0x0Fu), 0);
    cmem_hmem_handle a;
    ASSERT_EQ(cmem_hmem_alloc(&heap, &a, 64, 0), 0);
    uint64_t before = zuno_sim_request_count(SIM_FLAGS_CHANGE);
    EXPECT_EQ(cmem_hmem_set_region_flags(&a, 0x400), CMEM_STATUS_FAILURE);
    // The refusal comes before the kernel is asked, so the count has not moved.
    EXPECT_EQ(zuno_sim_request_count(SIM_FLAGS_CHANGE), before);
    EXPECT_FALSE(cmem_hmem_get_import_info(&a, nullptr));
    cmem_hmem_free(&a);
    cmem_hmem_heap_term(&heap);
}

TEST_F(CmemGpu, imported_heap_never_asks_for_more)
{
    base_mem_handle mem = base_mem_alloc(&ctx->base, 4, 4, 0, 0x0F);
    ASSERT_NE(mem, 0u);
    cmem_hmem_heap heap;
    ASSERT_EQ(cmem_hmem_heap_init_import(&heap, ctx, mem, 4), 0);
    uint64_t allocs = zuno_sim_request_count(SIM_ALLOC);
    cmem_hmem_handle a, b;
    ASSERT_EQ(cmem_hmem_alloc(&heap, &a, 8192, 0), 0);
    // Only the pages are compared: the low 12 bits of both values are masked off.
    EXPECT_EQ(a.gpu_va & ~0xFFFull, mem & ~0xFFFull);
    // The import has 4 pages, 16384 bytes, and 8192 are taken. The heap must fail here without
    // asking the kernel for memory.
    EXPECT_EQ(cmem_hmem_alloc(&heap, &b, 16384, 0), CMEM_STATUS_ALLOC_FAILED);
    EXPECT_EQ(b.record, nullptr);
    EXPECT_EQ(zuno_sim_request_count(SIM_ALLOC), allocs);
    uint64_t before = zuno_sim_request_count(SIM_FLAGS_CHANGE);
    // The result is not looked at; what counts is that, unlike for the heap's own memory, the
    // request reaches the kernel.
    cmem_hmem_set_region_flags(&a, 0x400);
    EXPECT_EQ(zuno_sim_request_count(SIM_FLAGS_CHANGE), before + 1);
    cmem_hmem_free(&a);
    cmem_hmem_heap_term(&heap);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, 1u); /* the importer's memory */
    base_mem_free(&ctx->base, mem, 4);
}

TEST_F(CmemGpu, tagged_heap_objects_and_syncs)
{
    cmem_tagged_heap pool;
    ASSERT_EQ(cmem_tagged_heap_init(&pool, ctx, 48, 0x0Fu | CMEM_FLAG_CPU_CACHED), 0);
    cmem_hmem_handle a, b;
    ASSERT_EQ(cmem_tagged_alloc(&pool, &a), 0);
    ASSERT_EQ(cmem_tagged_alloc(&pool, &b), 0);
    // Objects of 48 bytes sit 64 bytes apart and are handed out downwards, so the first has the
    // higher address.
    EXPECT_EQ(a.gpu_va - b.gpu_va, 64u);
    EXPECT_EQ(cmem_tagged_heap_in_use(&pool), 2u);
    uint64_t before = zuno_sim_request_count(SIM_SYNC);
    // The GPU address doubles as the CPU address here. The 48-byte range makes one request and the
    // empty one below makes none.
    cmem_tagged_sync_range_to_gpu(&a, (void *)(uintptr_t)a.gpu_va, 48);
    cmem_tagged_sync_range_to_cpu(&a, (void *)(uintptr_t)a.gpu_va, 0);
    EXPECT_EQ(zuno_sim_request_count(SIM_SYNC) - before, 1u);
    cmem_tagged_free(&a);
    EXPECT_EQ(a.record, nullptr);
    cmem_tagged_free(&a);
    EXPECT_EQ(cmem_tagged_heap_in_use(&pool), 1u) << "a second free of a handle frees nothing";
    cmem_tagged_free(&b);
    EXPECT_EQ(cmem_tagged_heap_in_use(&pool), 0u);
    cmem_tagged_heap_term(&pool);
}

TEST_F(CmemGpu, linear_gpu_chunk_starts_on_the_mapping_alignment)
{
    cmem_linear_gpu lin;
    ASSERT_EQ(cmem_linear_gpu_init(&lin, ctx, 12, 0x0Fu | CMEM_FLAG_CPU_CACHED), 0);
    cmem_linear_chunk *c1 = cmem_linear_gpu_chunk_begin(&lin);
    cmem_hmem_handle h;
    ASSERT_EQ(cmem_linear_gpu_alloc(&lin, &h, 3, 0), 0);
    cmem_linear_chunk *c2 = cmem_linear_gpu_chunk_begin(&lin);
    cmem_hmem_handle h2;
    ASSERT_EQ(cmem_linear_gpu_alloc(&lin, &h2, 8, 0), 0);
    EXPECT_EQ(h2.gpu_va % 64, 0u);
    // The first chunk used only 3 bytes, but the second begins at the next multiple of 64, so the
    // two never share a 64-byte unit.
    EXPECT_EQ(h2.gpu_va - h.gpu_va, 64u);
    uint64_t before = zuno_sim_request_count(SIM_SYNC);
    cmem_linear_chunk_sync_to_gpu(c1, c2);
    EXPECT_EQ(zuno_sim_request_count(SIM_SYNC) - before, 1u);
    cmem_linear_gpu_chunk_release(c1);
    cmem_linear_gpu_chunk_release(c2);
    cmem_linear_gpu_term(&lin);
}

TEST_F(CmemGpu, transient2_sync_covers_only_new_writes)
{
    cmem_transient2 t;
    cmem_transient_block *blk;
    ASSERT_EQ(cmem_transient2_init(&t, ctx, 15, 0x0Fu | CMEM_FLAG_CPU_CACHED, &blk), 0);
    cmem_hmem_handle h;
    ASSERT_EQ(cmem_transient2_alloc(&t, &h, 100, 6), 0);
    EXPECT_EQ(h.gpu_va % 64, 0u);
    uint64_t before = zuno_sim_request_count(SIM_SYNC);
    cmem_transient2_sync_to_gpu(blk);
    EXPECT_EQ(zuno_sim_request_count(SIM_SYNC) - before, 1u);
    // Nothing was allocated since the last sync, so this one must send no request.
    cmem_transient2_sync_to_gpu(blk);
    EXPECT_EQ(zuno_sim_request_count(SIM_SYNC) - before, 1u);
    ASSERT_EQ(cmem_transient2_alloc(&t, &h, 100, 6), 0);
    cmem_transient2_sync_to_gpu(blk);
    EXPECT_EQ(zuno_sim_request_count(SIM_SYNC) - before, 2u);
    cmem_transient2_term(&t);
}

/* Records every sync request towards the GPU on its way to the simulator. */
struct sync_recorder {
    static base_platform_ops ops;
    static std::vector<std::pair<uint64_t, uint64_t>> ranges; /* [start, end) CPU addresses */

    static int ioctl(int fd, unsigned long request, void *arg)
    {
        if (request == BASE_IOCTL_MEM_SYNC) {
            const base_kernel_sync *s = static_cast<const base_kernel_sync *>(arg);
            if (s->type == BASE_SYNC_TO_DEVICE)
                ranges.emplace_back(s->user_addr, s->user_addr + s->size);
        }
        // Goes to the simulator's own table; calling through ops would come back to this function
        // without end.
        return zuno_sim_ops()->ioctl(fd, request, arg);
    }
    static void install()
    {
        // Copies the whole table so that every other operation still goes to the simulator. The
        // fixture's tear-down takes the replacement out again.
        ops = *zuno_sim_ops();
        ops.ioctl = ioctl;
        ranges.clear();
        base_platform_set_ops(&ops);
    }
    // One recorded range must hold all of [start, end). Two ranges that meet inside it do not
    // count.
    static bool covered(uint64_t start, uint64_t end)
    {
        for (const auto &r : ranges)
            if (r.first <= start && end <= r.second)
                return true;
        return false;
    }
};
base_platform_ops sync_recorder::ops;
std::vector<std::pair<uint64_t, uint64_t>> sync_recorder::ranges;

TEST_F(CmemGpu, transient2_syncs_cover_every_allocated_byte)
{
    sync_recorder::install();
    cmem_transient2 t;
    cmem_transient_block *blk;
    /* Exponent 12: small buffers, so the run crosses buffer ends too. */
    ASSERT_EQ(cmem_transient2_init(&t, ctx, 12, 0x0Fu | CMEM_FLAG_CPU_CACHED, &blk), 0);
    std::vector<std::pair<uint64_t, uint64_t>> pending;
    uint32_t seed = 11;
    for (int round = 0; round < 2000; ++round) {
        // A fixed seed and a plain generator give the same sequence on each run, so a failing
        // round can be reproduced.
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 24) % 4 == 0) {
            // Only requests made by the coming call may count, so that one sync has to cover every
            // buffer written since the previous one.
            sync_recorder::ranges.clear();
            cmem_transient2_sync_to_gpu(blk);
            for (const auto &p : pending)
                ASSERT_TRUE(sync_recorder::covered(p.first, p.second))
                    << "round " << round << ": bytes " << std::hex << p.first << "-" << p.second
                    << " allocated since the last sync were not synced";
            pending.clear();
            continue;
        }
        // Three rounds in four ask for 1 to 100 bytes, the others for up to 1500. The exponent
        // below is 0 two times in three, otherwise 0 to 7, so alignments reach 128 bytes and leave
        // gaps.
        uint64_t n = 1 + (seed >> 8) % ((seed >> 30) ? 100 : 1500);
        uint32_t k = (seed >> 4) % 3 ? 0 : (seed >> 12) % 8;
        cmem_hmem_handle h;
        ASSERT_EQ(cmem_transient2_alloc(&t, &h, n, k), 0);
        EXPECT_EQ(h.gpu_va % ((uint64_t)1 << k), 0u);
        // GPU addresses are noted, while the recorder keeps CPU addresses. They can be compared
        // only because this memory has the same address on both sides.
        pending.emplace_back(h.gpu_va, h.gpu_va + n);
    }
    cmem_transient2_term(&t);
}

TEST_F(CmemGpu, alias_of_two_allocations)
{
    cmem_hmem_heap heap;
    ASSERT_EQ(cmem_hmem_heap_init(&heap, ctx, 16, 0x0Fu), 0);
    cmem_hmem_handle h[2];
    ASSERT_EQ(cmem_hmem_alloc(&heap, &h[0], 8192, 12), 0);
    ASSERT_EQ(cmem_hmem_alloc(&heap, &h[1], 8192, 12), 0);
    cmem_hmem_alias_out out;
    ASSERT_EQ(cmem_hmem_alias(&out, h, 2), 0);
    EXPECT_NE(out.gpu_va, 0u);
    // The size reported is that of one allocation, not the 16384 bytes of both together.
    EXPECT_EQ(out.size, 8192u);
    EXPECT_EQ(cmem_test_list_length(&ba()->aliases), 1u);
    // The alias is released while both allocations still exist, which must clear the handle and
    // take the entry off the base allocator's list.
    cmem_hmem_alias_release(&out);
    EXPECT_EQ(out.alias, nullptr);
    EXPECT_EQ(cmem_test_list_length(&ba()->aliases), 0u);
    cmem_hmem_free(&h[0]);
    cmem_hmem_free(&h[1]);
    cmem_hmem_heap_term(&heap);
}
