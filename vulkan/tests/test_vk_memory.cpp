/* The tracking allocator, GPU allocations and their mappings, device memory
 * (allocation, maps, flush and invalidate ranges, the cache discard when
 * freeing) and buffers (requirements, binds, external memory), with
 * host-allocation failures injected at every step of every creation. */
#include <string.h>

#include <functional>
#include <vector>

#include "base/zuno_base_kernel.h"
#include "memory/src/zuno_cmem_priv.h"
#include "vk_test_util.h"

/* ---- Fixtures ------------------------------------------------------------- */

/* Records every cache-maintenance request on its way to the simulator. */
struct vk_sync_recorder {
    // The values are copied out of the request, because the argument structure need not outlive
    // the ioctl call.
    struct sync { uint8_t direction; uint64_t cpu; uint64_t size; };
    // Static, since an ioctl entry is a plain function with no context argument, and because the
    // address of this table is handed to the platform layer and must stay valid after install
    // returns.
    static base_platform_ops ops;
    static std::vector<sync> syncs;

    // Notes the sync requests and passes each request on unchanged, so the driver behaves as it
    // would without the recorder.
    static int ioctl(int fd, unsigned long request, void *arg)
    {
        if (request == BASE_IOCTL_MEM_SYNC) {
            const base_kernel_sync *s = static_cast<const base_kernel_sync *>(arg);
            syncs.push_back({ s->type, s->user_addr, s->size });
        }
        return zuno_sim_ops()->ioctl(fd, request, arg);
    }
    // Starts from the simulator's full table and replaces just the ioctl entry. The record is
    // emptied as well, so a test sees only what happens after this call. Tests undo it with
    // base_platform_set_ops(zuno_sim_ops()).
    static void install()
    {
        ops = *zuno_sim_ops();
        ops.ioctl = ioctl;
        syncs.clear();
        base_platform_set_ops(&ops);
    }
};
base_platform_ops vk_sync_recorder::ops;
std::vector<vk_sync_recorder::sync> vk_sync_recorder::syncs;

/* Mapping calls seen by the refusal hook; it refuses the ranges in `refused`. */
struct vk_map_log {
    struct range { uint64_t offset, size; };
    static std::vector<range> seen;
    static std::vector<range> refused;
    // Returns 1 to refuse a mapping and 0 to let it through. A range must match in both offset and
    // size: with { 0, 10000 } refused, a mapping of { 0, 4096 } still succeeds, which the
    // piecewise cache discard test relies on.
    static int refuse(uint64_t offset, uint64_t size)
    {
        seen.push_back({ offset, size });
        for (const range &r : refused)
            if (r.offset == offset && r.size == size)
                return 1;
        return 0;
    }
    // The hook is global and stays in force until vkp_gpu_map_refuse is set back to null; the
    // tests do that themselves, and TearDown does it again.
    static void install(std::vector<range> refuse_these)
    {
        seen.clear();
        refused = std::move(refuse_these);
        vkp_gpu_map_refuse = refuse;
    }
};
std::vector<vk_map_log::range> vk_map_log::seen;
std::vector<vk_map_log::range> vk_map_log::refused;

class vk_memory : public vk_device_test {
protected:
    // A failed ASSERT can leave a test early with a hook still set. Both are cleared before the
    // base class takes the device down, so that its cleanup does not run into injected failures.
    void TearDown() override
    {
        vkp_gpu_map_refuse = nullptr;
        cmemp_fail_object_step = 0;
        vk_device_test::TearDown();
    }
    vkp_device *dev() { return vkp_device_from_handle(device); }
    // Checks the result against the expected one and returns the handle. The handle starts null,
    // so a refused allocation that writes nothing gives VK_NULL_HANDLE. No callbacks are passed
    // for the call itself.
    VkDeviceMemory allocate(uint32_t type, uint64_t size, VkResult expected = VK_SUCCESS)
    {
        VkMemoryAllocateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        info.allocationSize = size;
        info.memoryTypeIndex = type;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateMemory(device, &info, nullptr, &memory), expected) << "type " << type;
        return memory;
    }
    // The handle starts null and a failure is reported here, so callers go straight on with the
    // buffer.
    VkBuffer buffer(uint64_t size, VkBufferUsageFlags usage, const void *next = nullptr)
    {
        VkBufferCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.pNext = next;
        info.size = size;
        info.usage = usage;
        VkBuffer b = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateBuffer(device, &info, nullptr, &b), VK_SUCCESS);
        return b;
    }
    static vkp_device_memory *mem(VkDeviceMemory m) { return vkp_device_memory_from_handle(m); }
};

/* Host callbacks over the counting allocator, for allocator-level tests. */
static vkp_host_allocator host_callbacks(vk_counting_allocator &counter,
                                         VkSystemAllocationScope scope)
{
    // The result holds a pointer to the counter, so the counter has to outlive any allocator set
    // up with it.
    return { vk_counting_allocator::alloc, vk_counting_allocator::release, &counter, scope };
}

/* ---- Tracking allocator ----------------------------------------------------- */

TEST(vk_tracking, alignment_exponents)
{
    struct c { uint64_t alignment; uint32_t exponent; };
    // The result is the smallest e with 2^e at least the alignment: 24 rounds up to 32 and gives
    // 5, 4097 rounds up to 8192 and gives 13. Zero is treated like 1, and the top bit alone must
    // give 63 without overflowing.
    const c cases[] = { { 0, 0 }, { 1, 0 }, { 2, 1 }, { 3, 2 }, { 24, 5 }, { 48, 6 },
                        { 4096, 12 }, { 4097, 13 }, { uint64_t(1) << 63, 63 } };
    for (const c &x : cases)
        EXPECT_EQ(vkp_alignment_exponent(x.alignment), x.exponent) << x.alignment;
}

/* The 65th block grows the array from 64 to 128 entries; destruction frees
 * all 65 blocks and the array. free_all keeps the allocator usable. */
TEST(vk_tracking, host_blocks_are_tracked_in_steps_of_64)
{
    vk_counting_allocator counter;
    const vkp_host_allocator cb = host_callbacks(counter, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    vkp_tracking_allocator a = {};
    vkp_tracking_allocator_init_host(&a, &cb, nullptr);
    // The sizes run from 16 to 80 bytes, well under the 64 pointers of the smallest array, so the
    // size filter below cannot mistake a block for an array.
    for (int i = 0; i < 65; ++i)
        ASSERT_NE(vkp_tracking_allocator_alloc_host(&a, 16 + i, 8), nullptr);
    EXPECT_EQ(a.host.count, 65u);
    EXPECT_EQ(a.host.capacity, 128u);
    std::vector<size_t> array_sizes;
    for (const auto &h : counter.history)
        if (h.size % sizeof(void *) == 0 && h.size >= 64 * sizeof(void *))
            array_sizes.push_back(h.size);
    // Exactly two arrays were requested: the first one and its larger replacement.
    EXPECT_EQ(array_sizes, (std::vector<size_t>{ 64 * sizeof(void *), 128 * sizeof(void *) }));
    // A count of 67 would mean that the old array of 64 entries was not freed after the move.
    EXPECT_EQ(counter.live.size(), 66u);   /* 65 blocks and the array */

    vkp_tracking_allocator_free_all(&a);
    // What remains is the array, kept at its grown size for further use.
    EXPECT_EQ(counter.live.size(), 1u);
    EXPECT_EQ(a.host.capacity, 128u);
    // Leaves one tracked block behind, so that term has both a block and the array to free.
    ASSERT_NE(vkp_tracking_allocator_alloc_host(&a, 8, 8), nullptr);
    vkp_tracking_allocator_term(&a);
    EXPECT_TRUE(counter.live.empty());
    EXPECT_FALSE(counter.bad_free);
    for (const auto &h : counter.history)
        EXPECT_EQ(h.scope, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
}

/* A block whose record cannot be kept goes back where it came from; blocks
 * recorded before stay, and untracked blocks use their own callbacks. */
TEST(vk_tracking, failures_record_nothing)
{
    // Two counters, so that it shows which callbacks served a request.
    vk_counting_allocator counter, untracked;
    const vkp_host_allocator cb = host_callbacks(counter, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    const vkp_host_allocator ucb = host_callbacks(untracked, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    vkp_tracking_allocator a = {};
    vkp_tracking_allocator_init_host(&a, &cb, &ucb);
    // fail_at counts requests over the counter's whole life, including refused ones. This attempt
    // is request 1.
    counter.fail_at = 1;                     /* the block itself */
    EXPECT_EQ(vkp_tracking_allocator_alloc_host(&a, 8, 8), nullptr);
    EXPECT_EQ(a.host.count, 0u);
    // The refused block was request 1, so this attempt asks for its block as request 2 and for the
    // array as request 3. The block has been obtained by then and must be freed again.
    counter.fail_at = 3;                     /* the first array */
    EXPECT_EQ(vkp_tracking_allocator_alloc_host(&a, 8, 8), nullptr);
    EXPECT_EQ(a.host.count, 0u);
    EXPECT_TRUE(counter.live.empty());
    // Zero turns the injection off; the 64 blocks that follow exactly fill the first array.
    counter.fail_at = 0;
    for (int i = 0; i < 64; ++i)
        ASSERT_NE(vkp_tracking_allocator_alloc_host(&a, 8, 8), nullptr);
    // The next request is the block and the one after it the bigger array. When that is refused,
    // the old array must still be in place with its records, hence 65 live blocks: 64 and the
    // array.
    counter.fail_at = counter.allocations + 2;   /* the grown array */
    EXPECT_EQ(vkp_tracking_allocator_alloc_host(&a, 8, 8), nullptr);
    EXPECT_EQ(a.host.count, 64u);
    EXPECT_EQ(counter.live.size(), 65u);

    // Untracked blocks come from the second set of callbacks, seen by its command scope, and the
    // caller has to free them; term does not do it. Freeing null is allowed.
    void *u = vkp_tracking_allocator_alloc_untracked(&a, 32, 16);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(untracked.history.back().scope, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    vkp_tracking_allocator_free_untracked(&a, u);
    vkp_tracking_allocator_free_untracked(&a, nullptr);
    EXPECT_TRUE(untracked.live.empty());
    vkp_tracking_allocator_term(&a);
    EXPECT_TRUE(counter.live.empty());
}

TEST_F(vk_memory, tracked_gpu_and_transient_blocks)
{
    // Uses the device's own object callbacks for the host side of the allocator.
    const vkp_host_allocator &cb = dev()->context.objectAllocator;
    vkp_tracking_allocator a = {};
    ASSERT_EQ(vkp_tracking_allocator_init_with_gpu_pool(&a, dev(), &cb, nullptr, 0), VKP_OK);
    ASSERT_NE(a.transient_current, nullptr);

    // One more than 64 again, this time to make the array of GPU handles grow to 128 entries.
    cmem_hmem_handle h[65];
    for (int i = 0; i < 65; ++i) {
        ASSERT_EQ(vkp_tracking_allocator_alloc_gpu(&a, 200, 128, &h[i]), VKP_OK);
        EXPECT_EQ(h[i].gpu_va % 128, 0u);
    }
    EXPECT_EQ(a.gpu.count, 65u);
    EXPECT_EQ(a.gpu.capacity, 128u);

    /* Mapped writes reach the GPU's view of the block. */
    cmem_mapping m = {};
    // The mapping is made and removed through the allocator, and unmapping clears m.cpu so that a
    // stale pointer is not kept.
    auto *cpu = static_cast<uint8_t *>(vkp_tracking_allocator_map_gpu(&a, &h[3], &m));
    ASSERT_NE(cpu, nullptr);
    memset(cpu, 0x5A, 200);
    vkp_tracking_allocator_unmap_gpu(&a, &m);
    EXPECT_EQ(m.cpu, nullptr);
    uint8_t back[200] = {};
    // Read through the simulator's GPU after unmapping; the first and last byte show that the
    // whole block arrived.
    ASSERT_EQ(zuno_sim_gpu_read(h[3].gpu_va, back, sizeof(back)), 0);
    EXPECT_EQ(back[0], 0x5A);
    EXPECT_EQ(back[199], 0x5A);

    // Transient memory is written directly through the returned pointer, with no mapping step, and
    // then synced.
    void *t = vkp_tracking_allocator_alloc_transient(&a, 48, 16);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % 16, 0u);
    memset(t, 1, 48);
    vkp_tracking_allocator_sync_transient(&a);

    // The handles in h are stale from here on; h[0] is filled again below.
    vkp_tracking_allocator_free_all(&a);
    EXPECT_EQ(a.gpu.count, 0u);
    // The transient allocator is still running after free_all, so new transient requests work
    // without another init.
    EXPECT_NE(a.transient_current, nullptr);
    // An alignment of 0 is accepted and means no particular alignment. This block and the
    // transient one are left for term to free.
    ASSERT_EQ(vkp_tracking_allocator_alloc_gpu(&a, 64, 0, &h[0]), VKP_OK);
    EXPECT_NE(vkp_tracking_allocator_alloc_transient(&a, 16, 1), nullptr);
    vkp_tracking_allocator_term(&a);
}

/* The pool's failure is returned, and destroying the allocator then frees
 * nothing and leaves the transient allocator alone. */
TEST_F(vk_memory, a_failed_gpu_pool_is_safe_to_destroy)
{
    vkp_host_allocator cb = host_callbacks(counter, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    const uint32_t before = counter.allocations;
    vkp_tracking_allocator a = {};
    // Makes a step inside the pool's creation fail. It is a global switch, so it is cleared right
    // after the call and term runs without it.
    cmemp_fail_object_step = 4;
    EXPECT_NE(vkp_tracking_allocator_init_with_gpu_pool(&a, dev(), &cb, nullptr, 1), VKP_OK);
    cmemp_fail_object_step = 0;
    EXPECT_EQ(a.transient_current, nullptr);
    vkp_tracking_allocator_term(&a);
    // Neither the failed init nor term asked the host callbacks for anything.
    EXPECT_EQ(counter.allocations, before);
}

/* A GPU block that cannot be recorded goes back to the heap: status 2 and
 * an empty handle. */
TEST_F(vk_memory, untrackable_gpu_block_is_returned)
{
    // A counter of its own, so the injected failure hits this allocator and not the device's other
    // allocations.
    vk_counting_allocator local;
    vkp_host_allocator cb = host_callbacks(local, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    vkp_tracking_allocator a = {};
    ASSERT_EQ(vkp_tracking_allocator_init_with_gpu_pool(&a, dev(), &cb, nullptr, 0), VKP_OK);
    // The next host request after the pool is set up is for the array that would record the block.
    local.fail_at = local.allocations + 1;
    // Filled with junk on purpose: the zeros checked below must have been written by the failing
    // call.
    cmem_hmem_handle h = { 1, &h };
    EXPECT_EQ(vkp_tracking_allocator_alloc_gpu(&a, 4096, 4096, &h), VKP_ERROR_HOST_MEMORY);
    EXPECT_EQ(h.gpu_va, 0u);
    EXPECT_EQ(h.record, nullptr);
    EXPECT_EQ(a.gpu.count, 0u);
    vkp_tracking_allocator_term(&a);
    EXPECT_TRUE(local.live.empty());
}

/* ---- GPU allocations --------------------------------------------------------- */

static const void *core_of(const cmem_hmem_handle &h)
{
    // Follows a heap handle to the core of the heap it came from, which identifies the heap. The
    // record must not be null, so this does not work for region allocations or released ones.
    return static_cast<const cmem_heap_block *>(h.record)->segment->core;
}

TEST_F(vk_memory, memory_kinds_choose_their_heaps)
{
    vkp_device_context *dc = &dev()->context;
    struct c { uint32_t kind; const void *core; };
    // 0x100 has a low byte of 0 and therefore lands in the same heap as kind 0.
    const c cases[] = {
        { 0, &dc->gpuHeapA.core }, { 1, &dc->gpuHeapB.core },
        { 0x100, &dc->gpuHeapA.core },   /* only the low byte is read */
    };
    for (const c &x : cases) {
        vkp_gpu_allocation a = {};
        ASSERT_EQ(vkp_device_alloc_memory(dc, x.kind, 5000, 48, &a), VKP_OK) << x.kind;
        EXPECT_EQ(core_of(a.heap_handle), x.core) << x.kind;
        // An alignment of 48 is rounded up to the next power of two, 64, while the recorded size
        // stays at the 5,000 bytes requested.
        EXPECT_EQ(a.heap_handle.gpu_va % 64, 0u);
        EXPECT_EQ(a.size, 5000u);
        EXPECT_EQ(vkp_gpu_allocation_address(&a), a.heap_handle.gpu_va);
        vkp_gpu_allocation_term(&a);
        EXPECT_EQ(a.heap_handle.record, nullptr);
        vkp_gpu_allocation_term(&a);   /* released once; a second release does nothing */
    }
    vkp_gpu_allocation view = {};
    // View memory has no kind argument and comes from a third heap.
    ASSERT_EQ(vkp_device_alloc_view_memory(dc, 16, 16, &view), VKP_OK);
    EXPECT_EQ(core_of(view.heap_handle), &dc->gpuHeapC.core);
    vkp_gpu_allocation_term(&view);

    vkp_gpu_allocation lazy = {};
    // Kind 2 is served from a region and not from a heap, so the heap handle stays empty and the
    // address is taken from the region handle.
    ASSERT_EQ(vkp_device_alloc_memory(dc, 2, 1 << 20, 4096, &lazy), VKP_OK);
    EXPECT_EQ(lazy.from_region, 1);
    EXPECT_EQ(lazy.heap_handle.record, nullptr);
    EXPECT_EQ(vkp_gpu_allocation_address(&lazy), lazy.region_handle.gpu_va);
    // Pages may be committed later, so the committed size can be below the 1 MiB requested but not
    // above it.
    EXPECT_LE(vkp_gpu_allocation_committed_size(&lazy), uint64_t(1) << 20);
    cmem_mapping m;
    // Lazy memory cannot be mapped for the CPU, even for a few bytes.
    EXPECT_EQ(vkp_gpu_allocation_map_range(&lazy, 0, 16, &m), VKP_ERROR_HOST_MEMORY);
    vkp_gpu_allocation_term(&lazy);
    EXPECT_EQ(lazy.region_handle.record, nullptr);
}

TEST_F(vk_memory, unknown_memory_kind_touches_no_heap)
{
    const zuno_sim_mem_stats before = zuno_sim_get_mem_stats();
    // 0x103 has a low byte of 3, so it is unknown just like 3 itself.
    for (uint32_t kind : { 3u, 0xFFu, 0x103u }) {
        vkp_gpu_allocation a = {};
        EXPECT_EQ(vkp_device_alloc_memory(&dev()->context, kind, 4096, 4096, &a), VKP_ERROR_FAILED);
        const vkp_gpu_allocation zero = {};
        // Compared byte by byte: the failed call leaves the structure all zero, a state in which
        // term has nothing to release.
        EXPECT_EQ(memcmp(&a, &zero, sizeof(a)), 0);
        vkp_gpu_allocation_term(&a);
    }
    /* The API refuses a type index past the three before allocating anything. */
    const uint32_t allocations = counter.allocations;
    // These go through vkAllocateMemory, where the type index is checked before the host callbacks
    // are used; the unchanged count below shows that.
    EXPECT_EQ(allocate(3, 4096, VK_ERROR_INITIALIZATION_FAILED), VK_NULL_HANDLE);
    EXPECT_EQ(allocate(0xFFFFFFFFu, 4096, VK_ERROR_INITIALIZATION_FAILED), VK_NULL_HANDLE);
    EXPECT_EQ(counter.allocations, allocations);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, before.live_allocations);
}

/* ---- Device memory --------------------------------------------------------- */

TEST_F(vk_memory, each_type_allocates_and_reports_its_commitment)
{
    for (uint32_t type = 0; type < 3; ++type) {
        VkDeviceMemory m = allocate(type, 8192);
        ASSERT_NE(m, VK_NULL_HANDLE);
        EXPECT_EQ(mem(m)->kind, VKP_KIND_DEVICE_MEMORY);
        EXPECT_EQ(mem(m)->property_flags, dev()->physicalDevice->memoryTypes[type].propertyFlags);
        // Type 2 is the lazy one and maps to the region path tested above; types 0 and 1 come from
        // heaps.
        EXPECT_EQ(mem(m)->allocation.from_region, type == 2 ? 1 : 0);
        EXPECT_EQ(vkp_gpu_allocation_address(&mem(m)->allocation) % 4096, 0u);
        // Starts at 1 so that a call that writes nothing cannot pass for types 0 and 1.
        VkDeviceSize committed = 1;
        vkGetDeviceMemoryCommitment(device, m, &committed);
        if (type == 2)
            EXPECT_LE(committed, 8192u);
        else
            EXPECT_EQ(committed, 8192u);   /* memory that is not lazy is committed whole */
        vkFreeMemory(device, m, nullptr);
    }
}

/* (256, VK_WHOLE_SIZE) on 4,096 bytes maps 3,840 bytes at byte 256, and what
 * the CPU writes there is what the GPU reads at that address. */
TEST_F(vk_memory, map_from_an_offset_to_the_end)
{
    VkDeviceMemory m = allocate(0, 4096);
    void *data = nullptr;
    ASSERT_EQ(vkMapMemory(device, m, 256, VK_WHOLE_SIZE, 0, &data), VK_SUCCESS);
    const uint64_t address = vkp_gpu_allocation_address(&mem(m)->allocation);
    EXPECT_EQ(mem(m)->mapping.length, 3840u);
    // The mapping records the address of its first byte, not of the memory object, so the offset
    // is already included.
    EXPECT_EQ(mem(m)->mapping.gpu_va, address + 256);
    memcpy(data, "zuno", 4);
    char seen[4] = {};
    // Read while the memory is still mapped and without a flush, because type 0 is coherent.
    ASSERT_EQ(zuno_sim_gpu_read(address + 256, seen, 4), 0);
    EXPECT_EQ(memcmp(seen, "zuno", 4), 0);
    vkUnmapMemory(device, m);
    EXPECT_EQ(mem(m)->mapping.cpu, nullptr);
    vkFreeMemory(device, m, nullptr);
}

TEST_F(vk_memory, map_failures_leave_the_pointer_alone)
{
    VkDeviceMemory host = allocate(1, 4096), lazy = allocate(2, 4096);
    // The variable's own address serves as a marker that a failed map must not overwrite or set to
    // null.
    void *data = &data;
    // VK_WHOLE_SIZE from offset 0 becomes a size of 4096 before the hook sees it, so this range
    // matches the call.
    vk_map_log::install({ { 0, 4096 } });
    EXPECT_EQ(vkMapMemory(device, host, 0, VK_WHOLE_SIZE, 0, &data), VK_ERROR_MEMORY_MAP_FAILED);
    // With the hook gone, the failure of the next call comes from the lazy memory itself.
    vkp_gpu_map_refuse = nullptr;
    EXPECT_EQ(vkMapMemory(device, lazy, 0, VK_WHOLE_SIZE, 0, &data), VK_ERROR_MEMORY_MAP_FAILED);
    EXPECT_EQ(data, &data);
    EXPECT_EQ(mem(host)->mapping.cpu, nullptr);
    vkFreeMemory(device, host, nullptr);
    vkFreeMemory(device, lazy, nullptr);
}

/* Flush and invalidate ranges are memory offsets over a mapping that starts
 * at byte 256; a range to the end of the memory runs to the end of the
 * mapping. Coherent memory needs nothing. */
TEST_F(vk_memory, flush_and_invalidate_ranges)
{
    VkDeviceMemory cached = allocate(1, 4096), coherent = allocate(0, 4096);
    ASSERT_EQ(mem(cached)->property_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0u)
        << "the simulated GPU does not snoop the CPU caches";
    void *data = nullptr, *other = nullptr;
    ASSERT_EQ(vkMapMemory(device, cached, 256, VK_WHOLE_SIZE, 0, &data), VK_SUCCESS);
    ASSERT_EQ(vkMapMemory(device, coherent, 256, VK_WHOLE_SIZE, 0, &other), VK_SUCCESS);
    // This pointer stands for memory offset 256, so a memory offset must have 256 subtracted
    // before it is added here: offset 512 is at cpu + 256.
    const uint64_t cpu = reinterpret_cast<uintptr_t>(data);
    struct c { uint64_t offset, size, cpu_start, length; };
    // The mapping is 3,840 bytes long. Starting 256 bytes into it leaves 3,584, the same as 4,096
    // minus 512, whether the size is given as VK_WHOLE_SIZE or in numbers. The last row begins
    // exactly where the mapping does.
    const c cases[] = {
        { 512, VK_WHOLE_SIZE, cpu + 256, 3584 },
        { 512, 4096 - 512, cpu + 256, 3584 },   /* to the end of the memory */
        { 512, 100, cpu + 256, 100 },
        { 256, 64, cpu, 64 },
    };
    for (const c &x : cases) {
        for (int invalidate = 0; invalidate < 2; ++invalidate) {
            // Each call gets a cached and a coherent range together, so the single sync expected
            // below also shows that the coherent one was skipped.
            VkMappedMemoryRange r[2] = {};
            for (int i = 0; i < 2; ++i) {
                r[i].sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
                r[i].memory = i ? coherent : cached;
                r[i].offset = x.offset;
                r[i].size = x.size;
            }
            // Installed again in each round because that empties the record.
            vk_sync_recorder::install();
            EXPECT_EQ(invalidate ? vkInvalidateMappedMemoryRanges(device, 2, r)
                                 : vkFlushMappedMemoryRanges(device, 2, r),
                      VK_SUCCESS);
            ASSERT_EQ(vk_sync_recorder::syncs.size(), 1u) << x.offset << "+" << x.size;
            const auto &s = vk_sync_recorder::syncs[0];
            // An invalidate brings device writes to the CPU, and a flush carries CPU writes to the
            // device.
            EXPECT_EQ(s.direction, invalidate ? BASE_SYNC_TO_CPU : BASE_SYNC_TO_DEVICE);
            EXPECT_EQ(s.cpu, x.cpu_start) << x.offset << "+" << x.size;
            EXPECT_EQ(s.size, x.length) << x.offset << "+" << x.size;
        }
    }
    base_platform_set_ops(zuno_sim_ops());
    vkUnmapMemory(device, cached);
    vkUnmapMemory(device, coherent);
    vkFreeMemory(device, cached, nullptr);
    vkFreeMemory(device, coherent, nullptr);
}

/* Freeing non-coherent memory discards its CPU caches: in one piece, or in
 * 4,096-byte pieces when the whole block cannot be mapped (a piece that
 * cannot be mapped is skipped). Freeing mapped memory unmaps it. */
TEST_F(vk_memory, freeing_non_coherent_memory_discards_its_caches)
{
    struct c {
        std::vector<vk_map_log::range> refused;
        std::vector<uint64_t> invalidated;
    };
    // 10,000 bytes split into 4,096, 4,096 and 1,808. Refusing the whole range brings out the
    // pieces; refusing the middle one as well leaves the first and the last, so a piece that fails
    // does not end the loop.
    const c cases[] = {
        { {}, { 10000 } },
        { { { 0, 10000 } }, { 4096, 4096, 1808 } },
        { { { 0, 10000 }, { 4096, 4096 } }, { 4096, 1808 } },
    };
    for (const c &x : cases) {
        VkDeviceMemory m = allocate(1, 10000);
        void *data = nullptr;
        // Leaves 64 bytes mapped so that vkFreeMemory has to remove a mapping first. The refusal
        // hook is installed after this call and does not affect it.
        ASSERT_EQ(vkMapMemory(device, m, 0, 64, 0, &data), VK_SUCCESS);
        vk_map_log::install(x.refused);
        vk_sync_recorder::install();
        vkFreeMemory(device, m, nullptr);
        // The real table and mapping behaviour are put back before the checks and the next row's
        // allocation.
        base_platform_set_ops(zuno_sim_ops());
        vkp_gpu_map_refuse = nullptr;
        std::vector<uint64_t> sizes;
        for (const auto &s : vk_sync_recorder::syncs) {
            EXPECT_EQ(s.direction, BASE_SYNC_TO_CPU);
            sizes.push_back(s.size);
        }
        EXPECT_EQ(sizes, x.invalidated);
    }
    /* Coherent memory is freed without any. */
    VkDeviceMemory coherent = allocate(0, 10000);
    vk_sync_recorder::install();
    vkFreeMemory(device, coherent, nullptr);
    base_platform_set_ops(zuno_sim_ops());
    EXPECT_TRUE(vk_sync_recorder::syncs.empty());
}

/* Past the simulator's budget the heap refuses: the record goes back and
 * nothing stays allocated. */
TEST_F(vk_memory, exhausted_gpu_memory)
{
    const zuno_sim_mem_stats before = zuno_sim_get_mem_stats();
    const size_t live = counter.live.size();
    // Leaves room for one more page, far less than the 1 MiB asked for below.
    zuno_sim_set_memory_budget(before.committed_pages + 1);
    for (uint32_t type = 0; type < 2; ++type)
        EXPECT_EQ(allocate(type, 1 << 20, VK_ERROR_OUT_OF_DEVICE_MEMORY), VK_NULL_HANDLE);
    const zuno_sim_mem_stats after = zuno_sim_get_mem_stats();
    EXPECT_EQ(after.live_allocations, before.live_allocations);
    // A page that might have been committed before the refusal must be given back too.
    EXPECT_EQ(after.committed_pages, before.committed_pages);
    EXPECT_EQ(counter.live.size(), live);
    // The budget belongs to the simulator, so it is restored before the same size is tried again,
    // now with success.
    zuno_sim_default_memory_budget();
    VkDeviceMemory m = allocate(0, 1 << 20);
    EXPECT_NE(m, VK_NULL_HANDLE);
    vkFreeMemory(device, m, nullptr);
}

/* ---- Buffers ------------------------------------------------------------------ */

TEST_F(vk_memory, buffer_requirements)
{
    struct c { uint64_t size; VkBufferUsageFlags usage; uint64_t req_size, alignment; };
    // Uniform buffers have their size rounded up to a multiple of 16: 100 becomes 112, and 112
    // stays as it is. The alignment is 64 unless a storage or texel usage raises it to 256, and
    // with several usages the larger one wins.
    const c cases[] = {
        { 100, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 112, 64 },
        { 100, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 112, 256 },
        { 100, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 100, 64 },
        { 100, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, 100, 256 },
        { 100, VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT, 100, 256 },
        { 112, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 112, 64 },
    };
    for (const c &x : cases) {
        VkBuffer b = buffer(x.size, x.usage);
        VkMemoryRequirements r;
        vkGetBufferMemoryRequirements(device, b, &r);
        EXPECT_EQ(r.size, x.req_size) << x.usage;
        EXPECT_EQ(r.alignment, x.alignment) << x.usage;
        // Bits 0 and 1: a buffer may use the first two memory types but not the lazy type 2.
        EXPECT_EQ(r.memoryTypeBits, 3u);

        VkMemoryDedicatedRequirements dedicated = {};
        dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
        // Set to true beforehand, so the false values expected below must come from the driver.
        dedicated.prefersDedicatedAllocation = dedicated.requiresDedicatedAllocation = VK_TRUE;
        VkMemoryRequirements2 r2 = {};
        r2.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
        r2.pNext = &dedicated;
        VkBufferMemoryRequirementsInfo2 info = {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2;
        info.buffer = b;
        // The newer query has to agree with the older one for the same buffer and must also fill
        // the structure in its pNext chain.
        vkGetBufferMemoryRequirements2KHR(device, &info, &r2);
        EXPECT_EQ(r2.memoryRequirements.size, r.size);
        EXPECT_EQ(r2.memoryRequirements.alignment, r.alignment);
        EXPECT_EQ(r2.memoryRequirements.memoryTypeBits, r.memoryTypeBits);
        EXPECT_EQ(dedicated.prefersDedicatedAllocation, VK_FALSE);
        EXPECT_EQ(dedicated.requiresDedicatedAllocation, VK_FALSE);
        vkDestroyBuffer(device, b, nullptr);
    }
}

TEST_F(vk_memory, binds_store_the_address_plus_offset)
{
    VkDeviceMemory m = allocate(0, 1 << 16);
    const uint64_t a = vkp_gpu_allocation_address(&mem(m)->allocation);
    VkBuffer b[4];
    // A buffer has address 0 until it is bound, and binding fills in the address.
    for (VkBuffer &x : b) {
        x = buffer(256, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        EXPECT_EQ(vkp_buffer_from_handle(x)->gpu_address, 0u);
        EXPECT_EQ(vkp_buffer_from_handle(x)->size, 256u);
    }
    EXPECT_EQ(vkBindBufferMemory(device, b[0], m, 4096), VK_SUCCESS);
    EXPECT_EQ(vkp_buffer_from_handle(b[0])->gpu_address, a + 4096);
    VkBindBufferMemoryInfo binds[3] = {};
    // The three buffers are packed at offsets 0, 256 and 512, each 256 bytes long, and stay clear
    // of b[0] at 4096.
    for (int i = 0; i < 3; ++i) {
        binds[i].sType = VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO;
        binds[i].buffer = b[i + 1];
        binds[i].memory = m;
        binds[i].memoryOffset = 256u * i;
    }
    EXPECT_EQ(vkBindBufferMemory2KHR(device, 3, binds), VK_SUCCESS);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(vkp_buffer_from_handle(b[i + 1])->gpu_address, a + 256u * i);
    for (VkBuffer x : b)
        vkDestroyBuffer(device, x, nullptr);
    vkFreeMemory(device, m, nullptr);
}

TEST_F(vk_memory, external_memory_buffers_are_refused)
{
    // handleTypes is still 0 here, so the structure's presence in the chain alone must not cause a
    // refusal.
    VkExternalMemoryBufferCreateInfo external = {};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.pNext = &external;
    info.size = 64;
    info.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    /* No handle type asks for nothing. */
    ASSERT_EQ(vkCreateBuffer(device, &info, nullptr, &b), VK_SUCCESS);
    vkDestroyBuffer(device, b, nullptr);
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
    // Taken before the call to show that the refusal comes before any host allocation.
    const uint32_t allocations = counter.allocations;
    // Cleared because it still holds the handle of the destroyed buffer.
    b = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateBuffer(device, &info, nullptr, &b), VK_ERROR_INVALID_EXTERNAL_HANDLE);
    EXPECT_EQ(b, VK_NULL_HANDLE);
    EXPECT_EQ(counter.allocations, allocations);
}

/* ---- Host allocation across the objects -------------------------------------- */

/* Every creation fails cleanly at each of its host allocations (nothing
 * left, no handle), takes its records from the call's callbacks with the
 * object scope, and a null handle to destroy frees nothing. */
TEST_F(vk_memory, host_allocation_failures_and_scopes)
{
    // Given to each call explicitly, apart from the device's own callbacks, to show that the
    // record comes from the call's allocator.
    vk_counting_allocator call;
    const VkAllocationCallbacks call_cb = call.callbacks();
    // Just a SPIR-V header with no instructions: magic number, version 1.0, generator 0, an id
    // bound of 8 and schema 0. That is 20 bytes, which meets the rule that codeSize is a multiple
    // of 4.
    static const uint32_t words[] = { 0x07230203u, 0x00010000u, 0, 8, 0 };
    VkMemoryAllocateInfo mi = { VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 4096, 1 };
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 64;
    bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    VkShaderModuleCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    si.codeSize = sizeof(words);
    si.pCode = words;
    VkPipelineCacheCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;

    // Handles are carried as uint64_t so that one loop can serve four object types; the lambdas
    // convert them back.
    struct c {
        const char *name;
        std::function<VkResult(const VkAllocationCallbacks *, uint64_t *)> create;
        std::function<void(uint64_t, const VkAllocationCallbacks *)> destroy;
    };
    const c cases[] = {
        { "memory",
          [&](const VkAllocationCallbacks *a, uint64_t *h) {
              return vkAllocateMemory(device, &mi, a, reinterpret_cast<VkDeviceMemory *>(h));
          },
          [&](uint64_t h, const VkAllocationCallbacks *a) {
              vkFreeMemory(device, reinterpret_cast<VkDeviceMemory>(h), a);
          } },
        { "buffer",
          [&](const VkAllocationCallbacks *a, uint64_t *h) {
              return vkCreateBuffer(device, &bi, a, reinterpret_cast<VkBuffer *>(h));
          },
          [&](uint64_t h, const VkAllocationCallbacks *a) {
              vkDestroyBuffer(device, reinterpret_cast<VkBuffer>(h), a);
          } },
        { "shader module",
          [&](const VkAllocationCallbacks *a, uint64_t *h) {
              return vkCreateShaderModule(device, &si, a, reinterpret_cast<VkShaderModule *>(h));
          },
          [&](uint64_t h, const VkAllocationCallbacks *a) {
              vkDestroyShaderModule(device, reinterpret_cast<VkShaderModule>(h), a);
          } },
        { "pipeline cache",
          [&](const VkAllocationCallbacks *a, uint64_t *h) {
              return vkCreatePipelineCache(device, &ci, a, reinterpret_cast<VkPipelineCache *>(h));
          },
          [&](uint64_t h, const VkAllocationCallbacks *a) {
              vkDestroyPipelineCache(device, reinterpret_cast<VkPipelineCache>(h), a);
          } },
    };
    for (const c &x : cases) {
        uint32_t needed = 0;
        // Fails the first allocation, then the second, and so on, until creation needs fewer than
        // that and succeeds. An object with one allocation fails at 1 and succeeds at 2, which
        // gives needed = 1. The loop has no other end.
        for (uint32_t fail = 1;; ++fail) {
            // Assigned in place: call_cb points at this object, so it goes on working with the
            // cleared counter.
            call = vk_counting_allocator();
            call.fail_at = fail;
            uint64_t h = 0;
            const VkResult r = x.create(&call_cb, &h);
            if (r == VK_SUCCESS) {
                needed = fail - 1;
                EXPECT_NE(h, 0u) << x.name;
                for (const auto &b : call.history) {
                    EXPECT_EQ(b.scope, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT) << x.name;
                    EXPECT_EQ(b.alignment, 8u) << x.name;
                }
                // Uses the same callbacks as the creation, so the checks after the loop can demand
                // an empty list.
                x.destroy(h, &call_cb);
                break;
            }
            EXPECT_EQ(r, VK_ERROR_OUT_OF_HOST_MEMORY) << x.name << " failing allocation " << fail;
            EXPECT_EQ(h, 0u) << x.name;
            EXPECT_TRUE(call.live.empty()) << x.name << " failing allocation " << fail;
        }
        // Makes sure that at least one failure was really tried; an object with no host allocation
        // would have passed the loop unchecked.
        EXPECT_GE(needed, 1u) << x.name;
        EXPECT_TRUE(call.live.empty()) << x.name;
        EXPECT_FALSE(call.bad_free) << x.name;

        // The count still holds the free from the successful round, so the null calls are measured
        // against it and not against 0.
        const uint32_t frees = call.frees;
        x.destroy(0, &call_cb);
        x.destroy(0, nullptr);
        EXPECT_EQ(call.frees, frees) << x.name;
    }
}
