/* The conventions every Vulkan object shares: the choice of host allocator
 * for a create or destroy call, and the conversion of internal status codes
 * into VkResult at the API boundary. */
#include "cdbg/zuno_cdbg.h"
#include "vulkan/src/zuno_vulkan_priv.h"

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
