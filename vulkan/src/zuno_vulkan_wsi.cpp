/* The surface and swapchain entry points, the platform seam and the
 * fence-export service for platforms. The entry points are reachable only
 * through their exported symbols: no surface or swapchain extension is
 * advertised, because the library has no window-system platform of its
 * own. Without a platform the surface queries report the surface lost and
 * no swapchain can be created. */
#include <stdint.h>
#include <stdlib.h>

#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_wsi.h"

/* ---- Platform seam ---------------------------------------------------------- */

static vkp_wsi_platform *vkpp_no_platform(VkSurfaceKHR)
{
    return nullptr;
}

static vkp_swapchain *vkpp_no_swapchain(VkSurfaceKHR, const VkAllocationCallbacks *)
{
    // vkCreateSwapchainKHR turns this null into VK_ERROR_OUT_OF_HOST_MEMORY, so with the library's
    // own table every creation ends there, before any core code runs.
    return nullptr;
}

// The initialiser is positional: the surface lookup first, then the swapchain creator, in the
// field order of vkp_wsi_ops.
static const vkp_wsi_ops vkpp_library_ops = { vkpp_no_platform, vkpp_no_swapchain };
// Never null: it starts at the library's table, and vkp_wsi_set_ops swaps that table in for a null
// argument. The lookups below rely on this and call through it unchecked.
static const vkp_wsi_ops *vkpp_ops = &vkpp_library_ops;

const vkp_wsi_ops *vkp_wsi_set_ops(const vkp_wsi_ops *ops)
{
    // Only the pointer is stored, so an installed table must stay alive until another replaces it.
    // The release half publishes the table's contents to threads that load the pointer afterwards.
    // The returned table can be passed back later to undo the change.
    return __atomic_exchange_n(&vkpp_ops, ops ? ops : &vkpp_library_ops, __ATOMIC_ACQ_REL);
}

static const vkp_wsi_ops *vkpp_current_ops()
{
    // Pairs with the exchange in vkp_wsi_set_ops, so the entries read through the pointer are the
    // ones written before it was installed.
    return __atomic_load_n(&vkpp_ops, __ATOMIC_ACQUIRE);
}

vkp_wsi_platform *vkp_wsi_get_surface_platform(VkSurfaceKHR surface)
{
    return vkpp_current_ops()->get_surface_platform(surface);
}

vkp_swapchain *vkp_wsi_create_swapchain(VkSurfaceKHR surface,
                                        const VkAllocationCallbacks *allocator)
{
    return vkpp_current_ops()->create_swapchain(surface, allocator);
}

/* ---- Surface queries -------------------------------------------------------- */

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceSupportKHR(VkPhysicalDevice physicalDevice,
    uint32_t queueFamilyIndex, VkSurfaceKHR surface, VkBool32 *pSupported)
{
    (void)physicalDevice;
    (void)queueFamilyIndex;
    (void)surface;
    *pSupported = VK_TRUE;
    return VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceCapabilitiesKHR(
    VkPhysicalDevice physicalDevice, VkSurfaceKHR surface,
    VkSurfaceCapabilitiesKHR *pSurfaceCapabilities)
{
    // With no platform the caller's structure is left unwritten. The two list queries below differ
    // in that they set their count to zero first.
    vkp_wsi_platform *platform = vkp_wsi_get_surface_platform(surface);
    if (!platform)
        return VK_ERROR_SURFACE_LOST_KHR;
    return platform->get_surface_capabilities(physicalDevice, surface, pSurfaceCapabilities);
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceFormatsKHR(VkPhysicalDevice physicalDevice,
    VkSurfaceKHR surface, uint32_t *pSurfaceFormatCount, VkSurfaceFormatKHR *pSurfaceFormats)
{
    vkp_wsi_platform *platform = vkp_wsi_get_surface_platform(surface);
    // The count is zeroed even on this failure, so a caller that reads it regardless sees an empty
    // list and not its own stale capacity.
    if (!platform) {
        *pSurfaceFormatCount = 0;
        return VK_ERROR_SURFACE_LOST_KHR;
    }
    return platform->get_surface_formats(physicalDevice, surface, pSurfaceFormatCount,
                                         pSurfaceFormats);
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceSurfacePresentModesKHR(
    VkPhysicalDevice physicalDevice, VkSurfaceKHR surface, uint32_t *pPresentModeCount,
    VkPresentModeKHR *pPresentModes)
{
    vkp_wsi_platform *platform = vkp_wsi_get_surface_platform(surface);
    if (!platform) {
        *pPresentModeCount = 0;
        return VK_ERROR_SURFACE_LOST_KHR;
    }
    return platform->get_surface_present_modes(physicalDevice, surface, pPresentModeCount,
                                               pPresentModes);
}

/* ---- Swapchains ------------------------------------------------------------------ */

static vkp_swapchain *vkpp_swapchain(VkSwapchainKHR swapchain)
{
    // The handle is the object's address as a vkp_swapchain pointer, the same base type
    // vkCreateSwapchainKHR casts from, so the round trip holds for any platform's derived class.
    return reinterpret_cast<vkp_swapchain *>(swapchain);
}

/* Destroys in place and returns the storage as the creator took it. */
static void vkpp_destroy(vkp_swapchain *sc, const VkAllocationCallbacks *pAllocator)
{
    // The destructor is virtual, so the platform's class runs its own teardown while the storage
    // still exists; freeing has to come second. The base pointer is also what gets freed, so
    // vkp_swapchain must sit at the very start of the platform's object.
    sc->~vkp_swapchain();
    if (pAllocator)
        pAllocator->pfnFree(pAllocator->pUserData, sc);
    else
        free(sc);
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateSwapchainKHR(VkDevice device,
    const VkSwapchainCreateInfoKHR *pCreateInfo, const VkAllocationCallbacks *pAllocator,
    VkSwapchainKHR *pSwapchain)
{
    vkp_swapchain *sc = vkp_wsi_create_swapchain(pCreateInfo->surface, pAllocator);
    // Null is the creator's only failure signal, so a missing platform and a failed allocation
    // give the same result.
    if (!sc)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    const VkResult result = vkp_swapchain_init(sc, device, pCreateInfo);
    if (result != VK_SUCCESS) {
        // A failed init leaves whatever it made to the platform's destructor, so destroying the
        // object is the whole clean-up. *pSwapchain is not written on this path.
        vkpp_destroy(sc, pAllocator);
        return result;
    }
    *pSwapchain = reinterpret_cast<VkSwapchainKHR>(sc);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroySwapchainKHR(VkDevice device, VkSwapchainKHR swapchain,
    const VkAllocationCallbacks *pAllocator)
{
    (void)device;
    // A null handle is accepted and ignored, as Vulkan allows for destroy calls.
    if (swapchain)
        vkpp_destroy(vkpp_swapchain(swapchain), pAllocator);
}

VKP_EXPORT VkResult VKAPI_CALL vkGetSwapchainImagesKHR(VkDevice device, VkSwapchainKHR swapchain,
    uint32_t *pSwapchainImageCount, VkImage *pSwapchainImages)
{
    (void)device;
    return vkp_swapchain_get_images(vkpp_swapchain(swapchain), pSwapchainImageCount,
                                    pSwapchainImages);
}

VKP_EXPORT VkResult VKAPI_CALL vkAcquireNextImageKHR(VkDevice device, VkSwapchainKHR swapchain,
    uint64_t timeout, VkSemaphore semaphore, VkFence fence, uint32_t *pImageIndex)
{
    (void)device;
    return vkp_swapchain_acquire(vkpp_swapchain(swapchain), timeout, semaphore, fence,
                                 pImageIndex);
}

/* Device loss outranks surface loss, which outranks an out-of-date
 * swapchain; any other failure is reported when nothing of those is. */
VKP_EXPORT VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue,
    const VkPresentInfoKHR *pPresentInfo)
{
    if (pPresentInfo->swapchainCount == 0)
        return VK_SUCCESS;
    bool lost = false, surface_lost = false, out_of_date = false;
    VkResult other = VK_SUCCESS;
    // A failure does not end the loop: each swapchain still gets its present and, when pResults is
    // given, its own result.
    for (uint32_t i = 0; i < pPresentInfo->swapchainCount; ++i) {
        const VkResult r = vkp_swapchain_present(vkpp_swapchain(pPresentInfo->pSwapchains[i]), queue,
                                                 pPresentInfo, pPresentInfo->pImageIndices[i]);
        if (pPresentInfo->pResults)
            pPresentInfo->pResults[i] = r;
        if (r == VK_ERROR_DEVICE_LOST)
            lost = true;
        else if (r == VK_ERROR_SURFACE_LOST_KHR)
            surface_lost = true;
        else if (r == VK_ERROR_OUT_OF_DATE_KHR)
            out_of_date = true;
        else if (r < 0 && other == VK_SUCCESS)
            other = r;
    }
    // The flags make the answer independent of order: out of date, then device lost, then surface
    // lost returns device lost.
    if (lost)
        return VK_ERROR_DEVICE_LOST;
    if (surface_lost)
        return VK_ERROR_SURFACE_LOST_KHR;
    if (out_of_date)
        return VK_ERROR_OUT_OF_DATE_KHR;
    // Reached only when none of the three flags is set; it holds the first other error, or
    // VK_SUCCESS.
    return other;
}

/* ---- Fence export for platforms -------------------------------------------------- */

/* Payloads gathered on the stack before an export needs an allocation. */
#define VKPP_EXPORT_STACK_SEMAPHORES 16u

VkResult vkp_queue_export_wait_fence(VkQueue queue, uint32_t count, const VkSemaphore *semaphores,
                                     int32_t *fd)
{
    vkp_queue *q = vkp_queue_from_handle(queue);
    // A null array counts as no semaphores whatever the count says, and the export then runs with
    // an empty wait list.
    if (count == 0 || !semaphores)
        return vkp_result_from_status(vkp_queue_wait_and_export_fence(&q->submit, 0, nullptr, fd));
    // No allocator is passed in, so a temporary array comes from the device's own.
    const vkp_host_allocator *a = &q->device->context.objectAllocator;
    vkp_semaphore_payload *local[VKPP_EXPORT_STACK_SEMAPHORES];
    vkp_semaphore_payload **payloads = local;
    // 16 semaphores still fit on the stack; 17 take the allocation.
    if (count > VKPP_EXPORT_STACK_SEMAPHORES) {
        // Keeps the size multiplication below from wrapping where size_t is 32 bits wide; with 64
        // bits no uint32_t count can reach the limit.
        if (count > SIZE_MAX / sizeof(*payloads))
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        payloads = static_cast<vkp_semaphore_payload **>(
            a->pfnAllocation(a->pUserData, sizeof(*payloads) * count, 8, a->scope));
        if (!payloads)
            return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The array points into the semaphore objects and copies nothing, so the semaphores must stay
    // alive throughout the call.
    for (uint32_t i = 0; i < count; ++i)
        payloads[i] = &vkp_semaphore_from_handle(semaphores[i])->payload;
    const int status = vkp_queue_wait_and_export_fence(&q->submit, count, payloads, fd);
    // Comparing with the local array tells whether an allocation was made. The status is
    // translated only afterwards, so a failed export releases the array too.
    if (payloads != local)
        a->pfnFree(a->pUserData, payloads);
    return vkp_result_from_status(status);
}
