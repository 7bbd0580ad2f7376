/* Events: a word in GPU-visible memory that the host sets and resets
 * through the kernel, so that GPU work waiting on it is released. */
#include <string.h>

#include "vulkan/src/zuno_vulkan_priv.h"

// Each VkEvent handle is the address of a host-allocated vkp_event, so the calls cast it back and
// work on the soft event inside. Creation allocates, initialises and hands out that object;
// destruction terminates the soft event, then frees the memory. Set, reset and status go straight
// to the soft event without a lock here, so the application must serialise set and reset of one
// event, as Vulkan requires.
static inline vkp_event *vkpp_event(VkEvent event)
{
    return reinterpret_cast<vkp_event *>(event);
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateEvent(VkDevice device, const VkEventCreateInfo *pCreateInfo,
                                             const VkAllocationCallbacks *pAllocator,
                                             VkEvent *pEvent)
{
    (void)pCreateInfo;
    vkp_device *d = vkp_device_from_handle(device);
    const vkp_host_allocator a = vkp_choose_allocator(&d->context.objectAllocator, pAllocator,
                                                      VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    auto *e = static_cast<vkp_event *>(a.pfnAllocation(a.pUserData, sizeof(vkp_event), 8, a.scope));
    if (!e)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // An allocation callback may return memory with old contents, so no field is left to chance.
    memset(e, 0, sizeof(*e));
    e->kind = VKP_KIND_EVENT;
    e->event.owner = nullptr;
    int status = vkp_soft_event_init(&e->event, d->context.backend);
    if (status == VKP_OK) {
        *pEvent = reinterpret_cast<VkEvent>(e);
        return VK_SUCCESS;
    }
    // A failed init is still terminated before its memory goes back, and *pEvent stays unwritten.
    vkp_soft_event_term(&e->event);
    a.pfnFree(a.pUserData, e);
    return vkp_result_from_status(status);
}

VKP_EXPORT void VKAPI_CALL vkDestroyEvent(VkDevice device, VkEvent event,
                                          const VkAllocationCallbacks *pAllocator)
{
    if (!event)
        return;
    vkp_device *d = vkp_device_from_handle(device);
    // pAllocator must be compatible with the one given at creation, since its pfnFree releases
    // that block.
    const vkp_host_allocator a = vkp_choose_allocator(&d->context.objectAllocator, pAllocator,
                                                      VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    vkp_event *e = vkpp_event(event);
    vkp_soft_event_term(&e->event);
    a.pfnFree(a.pUserData, e);
}

VKP_EXPORT VkResult VKAPI_CALL vkGetEventStatus(VkDevice device, VkEvent event)
{
    (void)device;
    // Both answers are positive success codes, so callers compare against them, not against
    // VK_SUCCESS.
    return vkp_soft_event_is_set(&vkpp_event(event)->event) ? VK_EVENT_SET : VK_EVENT_RESET;
}

VKP_EXPORT VkResult VKAPI_CALL vkSetEvent(VkDevice device, VkEvent event)
{
    (void)device;
    return vkp_result_from_status(vkp_soft_event_set(&vkpp_event(event)->event));
}

VKP_EXPORT VkResult VKAPI_CALL vkResetEvent(VkDevice device, VkEvent event)
{
    (void)device;
    return vkp_result_from_status(vkp_soft_event_reset(&vkpp_event(event)->event));
}
