/* The tracking allocator: the scoped allocator that owns every piece of
 * memory an object needs beyond its record (pipelines, pipeline layouts,
 * render passes, query pools, the internal program cache), and the scratch
 * allocator of calls that need temporary memory. It remembers every host and
 * GPU block it hands out, so destroying it frees them all. */
#include <string.h>

#include "cutils/math/zuno_cutils_math.h"
#include "vulkan/src/zuno_vulkan_priv.h"

/* Transient blocks are GPU memory the CPU writes: 4 KiB buffers. */
#define VKPP_TRANSIENT_EXPONENT 12u
#define VKPP_TRANSIENT_FLAGS 0x80Fu
// Arrays grow by this many entries at a time, so that most additions need no host allocation.
#define VKPP_TRACKED_STEP 64u

// Gives the smallest exponent whose power of two is at least the alignment: 64 gives 64 - clz(63)
// = 64 - 58 = 6, and 48 also gives 6. Values 0 and 1 return early, since subtracting one would
// wrap or leave no set bit to count from.
uint32_t vkp_alignment_exponent(uint64_t alignment)
{
    if (alignment < 2)
        return 0;
    return 64u - (uint32_t)cutils_clz64(alignment - 1);
}

// Leaves data, count and capacity alone, so the allocator record must be zeroed before its first
// initialisation.
static void vkpp_array_init(vkp_tracked_array *array, const vkp_host_allocator *callbacks)
{
    array->callbacks = callbacks;
    array->step = VKPP_TRACKED_STEP;
}

/* Room for one more entry of `entry_size` bytes: 1, or 0 when the array
 * cannot grow (it is unchanged then). */
static int vkpp_array_reserve(vkp_tracked_array *array, size_t entry_size)
{
    if (array->count + 1 <= array->capacity)
        return 1;
    const uint64_t capacity = (array->count + array->step) / array->step * array->step;
    // Keeps the byte count computed below from overflowing size_t, which would yield a block
    // smaller than the capacity claims.
    if (capacity > SIZE_MAX / entry_size)
        return 0;
    const vkp_host_allocator *cb = array->callbacks;
    void *data = cb->pfnAllocation(cb->pUserData, (size_t)(capacity * entry_size), 8, cb->scope);
    if (!data)
        return 0;
    if (array->data) {
        memcpy(data, array->data, (size_t)(array->count * entry_size));
        cb->pfnFree(cb->pUserData, array->data);
    }
    array->data = data;
    array->capacity = capacity;
    return 1;
}

// The check for null callbacks lets an array that was never set up pass through, as the GPU array
// is after vkp_tracking_allocator_init_host.
static void vkpp_array_release(vkp_tracked_array *array)
{
    if (array->callbacks && array->data)
        array->callbacks->pfnFree(array->callbacks->pUserData, array->data);
    array->data = nullptr;
    array->capacity = array->count = 0;
}

// Sets up host tracking only; the GPU and transient calls need
// vkp_tracking_allocator_init_with_gpu_pool. Both callback tables are kept by pointer and must
// outlive the allocator.
void vkp_tracking_allocator_init_host(vkp_tracking_allocator *a,
                                      const vkp_host_allocator *host_callbacks,
                                      const vkp_host_allocator *untracked_callbacks)
{
    a->host_callbacks = host_callbacks;
    a->untracked_callbacks = untracked_callbacks;
    vkpp_array_init(&a->host, host_callbacks);
}

int vkp_tracking_allocator_init_with_gpu_pool(vkp_tracking_allocator *a, vkp_device *device,
                                              const vkp_host_allocator *host_callbacks,
                                              const vkp_host_allocator *untracked_callbacks,
                                              int cpu_cached)
{
    vkp_tracking_allocator_init_host(a, host_callbacks, untracked_callbacks);
    vkpp_array_init(&a->gpu, host_callbacks);
    a->device_context = &device->context;
    const cmem_flags flags = VKPP_TRANSIENT_FLAGS | (cpu_cached ? CMEM_FLAG_CPU_CACHED : 0u);
    // transient_current is filled in by this call, and elsewhere a non-null value is the sign that
    // the pool exists.
    return cmem_transient2_init(&a->transient, a->device_context->context,
                                VKPP_TRANSIENT_EXPONENT, flags, &a->transient_current);
}

// Frees the tracked blocks and resets the transient pool but keeps both arrays and their capacity,
// so the allocator can be used again. Pointers and handles obtained earlier are dead after this
// call.
void vkp_tracking_allocator_free_all(vkp_tracking_allocator *a)
{
    if (a->transient_current)
        cmem_transient2_reset(&a->transient, &a->transient_current);
    cmem_hmem_handle *handles = static_cast<cmem_hmem_handle *>(a->gpu.data);
    for (uint64_t i = 0; i < a->gpu.count; ++i)
        cmem_hmem_free(&handles[i]);
    // Clearing the counts keeps a later call from freeing the same blocks again.
    a->gpu.count = 0;
    void **blocks = static_cast<void **>(a->host.data);
    for (uint64_t i = 0; i < a->host.count; ++i)
        a->host_callbacks->pfnFree(a->host_callbacks->pUserData, blocks[i]);
    a->host.count = 0;
}

// The blocks are freed first because the arrays released below hold the only list of them. The
// fields are reset along the way, so a second call does nothing.
void vkp_tracking_allocator_term(vkp_tracking_allocator *a)
{
    vkp_tracking_allocator_free_all(a);
    if (a->transient_current) {
        cmem_transient2_term(&a->transient);
        a->transient_current = nullptr;
    }
    vkpp_array_release(&a->gpu);
    vkpp_array_release(&a->host);
}

void *vkp_tracking_allocator_alloc_host(vkp_tracking_allocator *a, size_t size, size_t alignment)
{
    const vkp_host_allocator *cb = a->host_callbacks;
    void *block = cb->pfnAllocation(cb->pUserData, size, alignment, cb->scope);
    if (!block)
        return nullptr;
    // The block is recorded before it is handed out. If there is no room to record it, it is given
    // back and the call fails, so no returned block goes untracked.
    if (!vkpp_array_reserve(&a->host, sizeof(void *))) {
        cb->pfnFree(cb->pUserData, block);
        return nullptr;
    }
    static_cast<void **>(a->host.data)[a->host.count++] = block;
    return block;
}

// These blocks are not remembered, so the caller must return them through
// vkp_tracking_allocator_free_untracked. Requires untracked callbacks: an allocator set up with
// null for them, as a tile pass's is, cannot use this call.
void *vkp_tracking_allocator_alloc_untracked(vkp_tracking_allocator *a, size_t size,
                                             size_t alignment)
{
    const vkp_host_allocator *cb = a->untracked_callbacks;
    return cb->pfnAllocation(cb->pUserData, size, alignment, cb->scope);
}

void vkp_tracking_allocator_free_untracked(vkp_tracking_allocator *a, void *ptr)
{
    if (ptr)
        a->untracked_callbacks->pfnFree(a->untracked_callbacks->pUserData, ptr);
}

// Returns the block's GPU address as a CPU pointer, or null on failure. Blocks are not freed one
// by one but together, when the pool is reset or terminated. CPU writes need
// vkp_tracking_allocator_sync_transient before the GPU reads them.
void *vkp_tracking_allocator_alloc_transient(vkp_tracking_allocator *a, uint64_t size,
                                             uint64_t alignment)
{
    cmem_hmem_handle handle;
    if (cmem_transient2_alloc(&a->transient, &handle, size, vkp_alignment_exponent(alignment)) != 0)
        return nullptr;
    return reinterpret_cast<void *>((uintptr_t)handle.gpu_va);
}

// Allocates from the given heap and stores a copy of the handle for
// vkp_tracking_allocator_free_all. That copy owns the block, so the caller must not free its own
// handle as well. On failure the handle is left empty.
static int vkpp_alloc_tracked(vkp_tracking_allocator *a, cmem_hmem_heap *heap, uint64_t size,
                              uint64_t alignment, cmem_hmem_handle *handle)
{
    *handle = cmem_hmem_handle{};
    int status = cmem_hmem_alloc(heap, handle, size, vkp_alignment_exponent(alignment));
    if (status != VKP_OK) {
        *handle = cmem_hmem_handle{};
        return status;
    }
    if (!vkpp_array_reserve(&a->gpu, sizeof(cmem_hmem_handle))) {
        // A block that cannot be recorded would never be freed later, so it is released at once.
        cmem_hmem_free(handle);
        *handle = cmem_hmem_handle{};
        return VKP_ERROR_HOST_MEMORY;
    }
    static_cast<cmem_hmem_handle *>(a->gpu.data)[a->gpu.count++] = *handle;
    return VKP_OK;
}

int vkp_tracking_allocator_alloc_gpu(vkp_tracking_allocator *a, uint64_t size, uint64_t alignment,
                                     cmem_hmem_handle *handle)
{
    return vkpp_alloc_tracked(a, &a->device_context->backend->general_heap, size, alignment, handle);
}

int vkp_tracking_allocator_alloc_code(vkp_tracking_allocator *a, uint64_t size, uint64_t alignment,
                                      cmem_hmem_handle *handle)
{
    return vkpp_alloc_tracked(a, cmem_cctx_program_heap(a->device_context->context), size, alignment,
                              handle);
}

// Returns the CPU address, or null if mapping fails. On success the caller keeps the mapping
// record and passes it to vkp_tracking_allocator_unmap_gpu, which also publishes the writes.
void *vkp_tracking_allocator_map_gpu(vkp_tracking_allocator *a, cmem_hmem_handle *handle,
                                     cmem_mapping *mapping)
{
    (void)a;
    return cmem_hmem_map(handle, mapping) == 0 ? mapping->cpu : nullptr;
}

void vkp_tracking_allocator_unmap_gpu(vkp_tracking_allocator *a, cmem_mapping *mapping)
{
    (void)a;
    // The sync has to come before the unmap, since it works through the mapping.
    cmem_mapping_sync_to_gpu(mapping);
    cmem_mapping_unmap(mapping);
}

// Call this after the last CPU write to transient blocks and before the GPU uses them; it needs an
// allocator with a live transient pool.
void vkp_tracking_allocator_sync_transient(vkp_tracking_allocator *a)
{
    cmem_transient2_sync_to_gpu(a->transient_current);
}
