/* GPU blocks owned by Vulkan objects (device memory, view payloads), the
 * device heap each memory kind draws from, and CPU mappings of the blocks
 * with their cache maintenance, which only CPU-cached heaps need. */
#include <string.h>

#include "vulkan/src/zuno_vulkan_priv.h"

int (*vkp_gpu_map_refuse)(uint64_t offset, uint64_t size) = nullptr;

int vkp_gpu_allocation_init(vkp_gpu_allocation *a, cmem_hmem_heap *heap, uint64_t size,
                            uint64_t alignment)
{
    a->size = size;
    return cmem_hmem_alloc(heap, &a->heap_handle, size, vkp_alignment_exponent(alignment));
}

int vkp_gpu_allocation_init_from_pool(vkp_gpu_allocation *a, cmem_region_heap *heap,
                                      uint64_t size)
{
    a->size = size;
    a->from_region = 1;
    /* Nothing is committed up front: the pages come as the GPU touches them. */
    return cmem_region_alloc(heap, &a->region_handle, size, 0);
}

void vkp_gpu_allocation_term(vkp_gpu_allocation *a)
{
    /* Both frees leave a handle without a block alone and clear the block. */
    if (a->from_region)
        cmem_region_free(&a->region_handle);
    else
        cmem_hmem_free(&a->heap_handle);
}

int vkp_device_alloc_memory(vkp_device_context *dc, uint32_t kind, uint64_t size,
                            uint64_t alignment, vkp_gpu_allocation *a)
{
    switch (kind & 0xFFu) {
    case VKP_MEMORY_KIND_COHERENT: return vkp_gpu_allocation_init(a, &dc->gpuHeapA, size, alignment);
    case VKP_MEMORY_KIND_CACHED: return vkp_gpu_allocation_init(a, &dc->gpuHeapB, size, alignment);
    case VKP_MEMORY_KIND_LAZY: return vkp_gpu_allocation_init_from_pool(a, &dc->regionHeap, size);
    default: return VKP_ERROR_FAILED;
    }
}

int vkp_device_alloc_view_memory(vkp_device_context *dc, uint64_t size, uint64_t alignment,
                                 vkp_gpu_allocation *a)
{
    return vkp_gpu_allocation_init(a, &dc->gpuHeapC, size, alignment);
}

int vkp_gpu_allocation_map_range(vkp_gpu_allocation *a, uint64_t offset, uint64_t size,
                                 cmem_mapping *mapping)
{
    if (vkp_gpu_map_refuse && vkp_gpu_map_refuse(offset, size)) {
        memset(mapping, 0, sizeof(*mapping));
        return VKP_ERROR_HOST_MEMORY;
    }
    /* A region block has no heap handle, so the memory module refuses it. */
    return cmem_hmem_map_range(&a->heap_handle, mapping, offset, size) == 0 ? VKP_OK
                                                                           : VKP_ERROR_HOST_MEMORY;
}

void vkp_gpu_mapping_release(cmem_mapping *mapping)
{
    cmem_mapping_unmap(mapping);
    memset(mapping, 0, sizeof(*mapping));
}

void vkp_gpu_mapping_flush_range(cmem_mapping *mapping, uint64_t offset, uint64_t size)
{
    if (size && mapping->cpu)
        cmem_mapping_sync_range_to_gpu(mapping, static_cast<uint8_t *>(mapping->cpu) + offset, size);
}

void vkp_gpu_mapping_invalidate_range(cmem_mapping *mapping, uint64_t offset, uint64_t size)
{
    if (size && mapping->cpu)
        cmem_mapping_sync_range_to_cpu(mapping, static_cast<uint8_t *>(mapping->cpu) + offset, size);
}

uint64_t vkp_gpu_allocation_committed_size(vkp_gpu_allocation *a)
{
    uint64_t committed = 0;
    if (cmem_region_get_committed(&a->region_handle, &committed) != 0)
        return 0;
    return committed < a->size ? committed : a->size;
}
