/* Fences: an eventfd sync payload each, or in sync-fd mode (fences made
 * for export) only the sync file descriptors a submission produces or an
 * import installs. Imports take kernel fences and eventfds; only fences made
 * for export are exported. A wait that succeeds on a fence last submitted to
 * a faulted queue reports the device lost, and so does any wait on a lost
 * device that would not end at once. */
#include <string.h>
#include <unistd.h>

#include "cdbg/zuno_cdbg.h"
#include "common_context/zuno_cctx.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "vulkan/src/zuno_vulkan_priv.h"

/* Fences gathered on the stack before a wait needs an allocation. */
#define VKPP_WAIT_STACK_FENCES 32u

static inline vkp_fence *vkpp_fence(VkFence fence)
{
    return reinterpret_cast<vkp_fence *>(fence);
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateFence(VkDevice device, const VkFenceCreateInfo *pCreateInfo,
                                             const VkAllocationCallbacks *pAllocator,
                                             VkFence *pFence)
{
    vkp_device *d = vkp_device_from_handle(device);
    const vkp_host_allocator a = vkp_choose_allocator(&d->context.objectAllocator, pAllocator,
                                                      VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    auto *f = static_cast<vkp_fence *>(a.pfnAllocation(a.pUserData, sizeof(vkp_fence), 8, a.scope));
    if (!f)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    memset(f, 0, sizeof(*f));
    f->kind = VKP_KIND_FENCE;
    vkp_sync_payload_clear(&f->payload);
    f->lastSubmitState = nullptr;

    /* The first export structure decides; one that names no handle type
     * asks for nothing. */
    int syncFd = 0;
    bool supported = true;
    for (auto *s = static_cast<const VkBaseInStructure *>(pCreateInfo->pNext); s; s = s->pNext)
        if (s->sType == VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO_KHR) {
            const auto *e = reinterpret_cast<const VkExportFenceCreateInfoKHR *>(s);
            syncFd = e->handleTypes != 0;
            supported = !syncFd || e->handleTypes == VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
            break;
        }
    if (supported &&
        vkp_sync_payload_init(&f->payload, pCreateInfo->flags & VK_FENCE_CREATE_SIGNALED_BIT,
                              syncFd) == VKP_OK) {
        *pFence = reinterpret_cast<VkFence>(f);
        return VK_SUCCESS;
    }
    vkp_sync_payload_close(&f->payload);
    a.pfnFree(a.pUserData, f);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT void VKAPI_CALL vkDestroyFence(VkDevice device, VkFence fence,
                                          const VkAllocationCallbacks *pAllocator)
{
    if (!fence)
        return;
    vkp_device *d = vkp_device_from_handle(device);
    const vkp_host_allocator a = vkp_choose_allocator(&d->context.objectAllocator, pAllocator,
                                                      VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    vkp_fence *f = vkpp_fence(fence);
    vkp_sync_payload_wait_completions(&f->payload);
    vkp_sync_payload_close(&f->payload);
    a.pfnFree(a.pUserData, f);
}

VKP_EXPORT VkResult VKAPI_CALL vkGetFenceStatus(VkDevice device, VkFence fence)
{
    (void)device;
    return vkp_sync_payload_is_signalled(&vkpp_fence(fence)->payload) ? VK_SUCCESS : VK_NOT_READY;
}

VKP_EXPORT VkResult VKAPI_CALL vkResetFences(VkDevice device, uint32_t fenceCount,
                                             const VkFence *pFences)
{
    (void)device;
    bool failed = false;
    for (uint32_t i = 0; i < fenceCount; ++i) {
        vkp_fence *f = vkpp_fence(pFences[i]);
        f->lastSubmitState = nullptr;
        if (vkp_sync_payload_set(&f->payload, 0) == VKP_ERROR_FAILED) {
            (void)cdbg_failure_get_count();
            failed = true;
        }
    }
    return failed ? VK_ERROR_OUT_OF_HOST_MEMORY : VK_SUCCESS;
}

static bool vkpp_fence_lost(const vkp_fence *f)
{
    return f->lastSubmitState && vkp_submit_state_lost(f->lastSubmitState);
}

VKP_EXPORT VkResult VKAPI_CALL vkWaitForFences(VkDevice device, uint32_t fenceCount,
                                               const VkFence *pFences, VkBool32 waitAll,
                                               uint64_t timeout)
{
    vkp_device *d = vkp_device_from_handle(device);
    const vkp_host_allocator *a = &d->context.objectAllocator;
    vkp_sync_payload *local[VKPP_WAIT_STACK_FENCES];
    vkp_sync_payload **payloads = local;
    if (fenceCount > VKPP_WAIT_STACK_FENCES) {
        payloads = static_cast<vkp_sync_payload **>(a->pfnAllocation(
            a->pUserData, (size_t)fenceCount * 8, 8, a->scope));
        if (!payloads)
            return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < fenceCount; ++i)
        payloads[i] = &vkpp_fence(pFences[i])->payload;
    /* On a lost device a fence that has not signalled may never signal (its
     * submission was refused): the wait looks once and reports the loss. */
    const bool lost = vkp_device_lost(d);
    if (lost)
        timeout = 0;

    VkResult result = VK_SUCCESS;
    if (waitAll) {
        int status = vkp_sync_payloads_wait_all(payloads, fenceCount, timeout);
        if (status == VKP_OK) {
            for (uint32_t i = 0; i < fenceCount; ++i)
                if (vkpp_fence_lost(vkpp_fence(pFences[i])))
                    result = VK_ERROR_DEVICE_LOST;
        } else {
            result = vkp_result_from_status(status);
        }
    } else {
        int32_t index = -1;
        int status = vkp_sync_payloads_wait_any(a, payloads, fenceCount, timeout, &index);
        if (status == VKP_OK)
            result = vkpp_fence_lost(vkpp_fence(pFences[index])) ? VK_ERROR_DEVICE_LOST
                                                                  : VK_SUCCESS;
        else
            result = vkp_result_from_status(status);
    }
    if (payloads != local)
        a->pfnFree(a->pUserData, payloads);
    return lost && result == VK_TIMEOUT ? VK_ERROR_DEVICE_LOST : result;
}

/* Whether `fd` is an eventfd: its readiness means signalled, as for the
 * payloads' own. */
static bool vkpp_is_eventfd(int32_t fd)
{
    char path[32], target[32];
    if (cutils_cstr_snprintf(path, sizeof(path), "/proc/self/fd/%d", fd) < 0)
        return false;
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    return strcmp(target, "anon_inode:[eventfd]") == 0;
}

VKP_EXPORT VkResult VKAPI_CALL vkImportFenceFdKHR(VkDevice device,
                                                  const VkImportFenceFdInfoKHR *pImportFenceFdInfo)
{
    if (pImportFenceFdInfo->handleType != VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR)
        return VK_ERROR_INVALID_EXTERNAL_HANDLE_KHR;
    vkp_fence *f = vkpp_fence(pImportFenceFdInfo->fence);
    int32_t fd = pImportFenceFdInfo->fd;
    if (fd < 0)
        return vkp_result_from_status(vkp_sync_payload_set(&f->payload, 1));
    /* Only what the kernel takes for a fence, or an eventfd: anything else
     * (a file, a socket) would read as signalled, or never. A refused
     * descriptor stays the application's. */
    if (!vkpp_is_eventfd(fd)) {
        int32_t checked = -1;
        if (base_fence_import(&vkp_device_from_handle(device)->context.context->base, &checked, fd) !=
            BASE_OK)
            return VK_ERROR_INVALID_EXTERNAL_HANDLE_KHR;
        /* The fence now owns the descriptor it was given: keep the checked
         * duplicate in its place. */
        close(fd);
        fd = checked;
    }
    /* Every import is temporary, whatever the flags say. */
    vkp_sync_payload_import_temporary(&f->payload, fd);
    return VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetFenceFdKHR(VkDevice device,
                                               const VkFenceGetFdInfoKHR *pGetFdInfo, int *pFd)
{
    (void)device;
    if (pGetFdInfo->handleType != VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR)
        return VK_ERROR_INVALID_EXTERNAL_HANDLE_KHR;
    vkp_fence *f = vkpp_fence(pGetFdInfo->fence);
    /* A fence made without export information lives on its own eventfd:
     * handing that out would leave nothing for its submissions to signal. */
    if (!f->payload.syncFdMode)
        return VK_ERROR_TOO_MANY_OBJECTS;
    if (f->payload.fd != -1) {
        *pFd = vkp_sync_payload_export(&f->payload);
        return VK_SUCCESS;
    }
    if (!vkp_sync_payload_is_signalled(&f->payload))
        return VK_NOT_READY;
    /* Signalled without a file: -1 stands for "already signalled", and the
     * export's reset of the payload follows the file semantics. */
    *pFd = -1;
    f->lastSubmitState = nullptr;
    if (vkp_sync_payload_set(&f->payload, 0) == VKP_ERROR_FAILED)
        (void)cdbg_failure_get_count();
    return VK_SUCCESS;
}
