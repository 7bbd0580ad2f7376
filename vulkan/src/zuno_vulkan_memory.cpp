/* Device memory: one GPU block from the heap its memory type's kind selects,
 * and the one CPU mapping vkMapMemory makes of it. Buffers and images bound
 * to it only store its GPU address plus their offset. */
#include "vulkan/src/zuno_vulkan_priv.h"

/* Memory blocks are page aligned: images and buffers bound at offset 0 need
 * no more, and mappings start on a page. */
#define VKPP_MEMORY_ALIGNMENT 4096u
/* The piece size of the cache discard when the whole block cannot be mapped. */
#define VKPP_DISCARD_PIECE 4096u

static bool vkpp_non_coherent(VkMemoryPropertyFlags flags)
{
    return (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
           !(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

/* Drops every CPU cache line of the block, so that no dirty line is written
 * back over memory that the heap hands out again. Mapping failures are not
 * reported: what cannot be mapped is not invalidated. */
static void vkpp_discard_cpu_caches(vkp_gpu_allocation *a)
{
    cmem_mapping scratch;
    if (vkp_gpu_allocation_map_range(a, 0, a->size, &scratch) == VKP_OK) {
        vkp_gpu_mapping_invalidate_range(&scratch, 0, scratch.length);
        vkp_gpu_mapping_release(&scratch);
        return;
    }
    for (uint64_t offset = 0; offset < a->size; offset += VKPP_DISCARD_PIECE) {
        const uint64_t left = a->size - offset;
        const uint64_t piece = left < VKPP_DISCARD_PIECE ? left : VKPP_DISCARD_PIECE;
        if (vkp_gpu_allocation_map_range(a, offset, piece, &scratch) == VKP_OK) {
            vkp_gpu_mapping_invalidate_range(&scratch, 0, scratch.length);
            vkp_gpu_mapping_release(&scratch);
        }
    }
}

void vkp_device_memory_destroy(vkp_device_memory *memory)
{
    if (vkpp_non_coherent(memory->property_flags))
        vkpp_discard_cpu_caches(&memory->allocation);
    vkp_gpu_mapping_release(&memory->mapping);
    vkp_gpu_allocation_term(&memory->allocation);
}

VKP_EXPORT VkResult VKAPI_CALL vkAllocateMemory(VkDevice device,
                                                const VkMemoryAllocateInfo *pAllocateInfo,
                                                const VkAllocationCallbacks *pAllocator,
                                                VkDeviceMemory *pMemory)
{
    vkp_device *d = vkp_device_from_handle(device);
    /* An index past the types is an unknown memory kind: refused before
     * anything is allocated, and the type table is never read past its end. */
    if (pAllocateInfo->memoryTypeIndex >= VKP_MEMORY_TYPE_COUNT)
        return vkp_result_from_status(VKP_ERROR_FAILED);
    const vkp_memory_type &type = d->physicalDevice->memoryTypes[pAllocateInfo->memoryTypeIndex];

    auto *m = static_cast<vkp_device_memory *>(vkp_object_alloc(
        device, pAllocator, sizeof(vkp_device_memory), VKP_KIND_DEVICE_MEMORY, nullptr));
    if (!m)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    m->device = d;
    const int status = vkp_device_alloc_memory(&d->context, type.kind,
                                               pAllocateInfo->allocationSize,
                                               VKPP_MEMORY_ALIGNMENT, &m->allocation);
    if (status != VKP_OK) {
        vkp_device_memory_destroy(m);
        vkp_object_free(device, pAllocator, m);
        return vkp_result_from_status(status);
    }
    m->property_flags = type.propertyFlags;
    *pMemory = reinterpret_cast<VkDeviceMemory>(m);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkFreeMemory(VkDevice device, VkDeviceMemory memory,
                                        const VkAllocationCallbacks *pAllocator)
{
    if (!memory)
        return;
    vkp_device_memory *m = vkp_device_memory_from_handle(memory);
    vkp_device_memory_destroy(m);
    vkp_object_free(device, pAllocator, m);
}

VKP_EXPORT VkResult VKAPI_CALL vkMapMemory(VkDevice device, VkDeviceMemory memory,
                                           VkDeviceSize offset, VkDeviceSize size,
                                           VkMemoryMapFlags flags, void **ppData)
{
    (void)device;
    (void)flags;
    vkp_device_memory *m = vkp_device_memory_from_handle(memory);
    if (size == VK_WHOLE_SIZE)
        size = m->allocation.size - offset;
    if (vkp_gpu_allocation_map_range(&m->allocation, offset, size, &m->mapping) != VKP_OK)
        return VK_ERROR_MEMORY_MAP_FAILED;
    *ppData = m->mapping.cpu;
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkUnmapMemory(VkDevice device, VkDeviceMemory memory)
{
    (void)device;
    vkp_gpu_mapping_release(&vkp_device_memory_from_handle(memory)->mapping);
}

/* Ranges are given in memory offsets; the mapping may start further in. A
 * range that runs to the end of the memory runs to the end of the mapping. */
static void vkpp_sync_ranges(uint32_t count, const VkMappedMemoryRange *ranges,
                             void (*sync)(cmem_mapping *, uint64_t, uint64_t))
{
    for (uint32_t i = 0; i < count; ++i) {
        const VkMappedMemoryRange &r = ranges[i];
        vkp_device_memory *m = vkp_device_memory_from_handle(r.memory);
        if (m->property_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
            continue;
        const uint64_t start = m->mapping.gpu_va - vkp_gpu_allocation_address(&m->allocation);
        const uint64_t offset = r.offset - start;
        uint64_t size = r.size;
        if (size == VK_WHOLE_SIZE || r.offset + r.size == m->allocation.size)
            size = m->mapping.length - offset;
        sync(&m->mapping, offset, size);
    }
}

VKP_EXPORT VkResult VKAPI_CALL vkFlushMappedMemoryRanges(VkDevice device, uint32_t memoryRangeCount,
                                                         const VkMappedMemoryRange *pMemoryRanges)
{
    (void)device;
    vkpp_sync_ranges(memoryRangeCount, pMemoryRanges, vkp_gpu_mapping_flush_range);
    return VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkInvalidateMappedMemoryRanges(VkDevice device,
                                                              uint32_t memoryRangeCount,
                                                              const VkMappedMemoryRange *pMemoryRanges)
{
    (void)device;
    vkpp_sync_ranges(memoryRangeCount, pMemoryRanges, vkp_gpu_mapping_invalidate_range);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkGetDeviceMemoryCommitment(VkDevice device, VkDeviceMemory memory,
                                                       VkDeviceSize *pCommittedMemoryInBytes)
{
    (void)device;
    vkp_device_memory *m = vkp_device_memory_from_handle(memory);
    /* Memory that is not lazily allocated is committed whole. */
    *pCommittedMemoryInBytes = m->allocation.from_region
                                   ? vkp_gpu_allocation_committed_size(&m->allocation)
                                   : m->allocation.size;
}
