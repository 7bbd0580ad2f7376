/* The conventions every Vulkan object shares: the choice of host allocator
 * for a create or destroy call, and the conversion of internal status codes
 * into VkResult at the API boundary. */
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "vulkan/src/zuno_vulkan_priv.h"

// Gives out object records and dictionary blocks through a host allocator chosen per call, and
// translates internal results for the API. Creation and destruction each choose afresh: the
// callbacks passed with the call win, else the device's own are copied, so a destroy has to pass
// callbacks compatible with those of the create. Records come back zero-filled with their kind in
// the first byte, while dictionary blocks carry the way back to their allocator in front of the
// data. The chain search and the status conversion keep no state.
vkp_host_allocator vkp_choose_allocator(const vkp_host_allocator *deviceObjectAllocator,
                                        const VkAllocationCallbacks *pAllocator,
                                        VkSystemAllocationScope scope)
{
    vkp_host_allocator chosen;
    if (pAllocator) {
        chosen.pfnAllocation = pAllocator->pfnAllocation;
        chosen.pfnFree = pAllocator->pfnFree;
        chosen.pUserData = pAllocator->pUserData;
    } else {
        chosen.pfnAllocation = deviceObjectAllocator->pfnAllocation;
        chosen.pfnFree = deviceObjectAllocator->pfnFree;
        chosen.pUserData = deviceObjectAllocator->pUserData;
    }
    chosen.scope = scope;
    return chosen;
}

void *vkp_object_alloc(VkDevice device, const VkAllocationCallbacks *pAllocator, size_t size,
                       uint8_t kind, vkp_host_allocator *chosen)
{
    const vkp_host_allocator a = vkp_choose_allocator(
        &vkp_device_from_handle(device)->context.objectAllocator, pAllocator,
        VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    if (chosen)
        *chosen = a;
    auto *record = static_cast<uint8_t *>(a.pfnAllocation(a.pUserData, size, 8, a.scope));
    if (!record)
        return nullptr;
    // Zeroing the whole record lets a create that fails halfway pass it to its destroy function,
    // since members not yet reached read as zero.
    memset(record, 0, size);
    record[0] = kind;
    return record;
}

void vkp_object_free(VkDevice device, const VkAllocationCallbacks *pAllocator, void *record)
{
    if (!record)
        return;
    const vkp_host_allocator a = vkp_choose_allocator(
        &vkp_device_from_handle(device)->context.objectAllocator, pAllocator,
        VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    a.pfnFree(a.pUserData, record);
}

VkResult vkp_result_from_status(int status)
{
    switch (status) {
    case VKP_OK: return VK_SUCCESS;
    case VKP_ERROR_GPU_MEMORY: return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    case VKP_ERROR_HOST_MEMORY: return VK_ERROR_OUT_OF_HOST_MEMORY;
    case VKP_ERROR_FAILED:
        /* Lets failure-simulation runs see where a failure surfaced. */
        (void)cdbg_failure_get_count();
        return VK_ERROR_INITIALIZATION_FAILED;
    case VKP_TIMEOUT: return VK_TIMEOUT;
    default: return VK_ERROR_INITIALIZATION_FAILED;
    }
}

const void *vkp_chain_find(const void *chain, VkStructureType type)
{
    for (auto *s = static_cast<const VkBaseInStructure *>(chain); s; s = s->pNext)
        if (s->sType == type)
            return s;
    return nullptr;
}

/* Each block keeps its callbacks' address in the word in front of it, since
 * the dictionaries free by pointer only. */
void *vkp_dict_alloc(void *user, size_t size)
{
    const vkp_host_allocator *a = static_cast<const vkp_host_allocator *>(user);
    // Refuses a size that the extra word would wrap: SIZE_MAX - 7 plus 8 comes to 0, which would
    // yield a block too small for its header.
    if (size > SIZE_MAX - sizeof(uint64_t))
        return nullptr;
    auto *block = static_cast<uint64_t *>(
        a->pfnAllocation(a->pUserData, size + sizeof(uint64_t), 8, a->scope));
    if (!block)
        return nullptr;
    // Only the pointer is stored, so the vkp_host_allocator given as user must outlive the blocks
    // taken through it.
    memcpy(block, &a, sizeof(a));
    return block + 1;
}

void vkp_dict_free(void *ptr)
{
    if (!ptr)
        return;
    uint64_t *block = static_cast<uint64_t *>(ptr) - 1;
    const vkp_host_allocator *a;
    memcpy(&a, block, sizeof(a));
    a->pfnFree(a->pUserData, block);
}
