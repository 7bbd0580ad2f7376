/* Semaphores. The host never signals or waits on one: a signal stores the
 * command-marshalling event its work completes with, or, for a semaphore
 * made for export, a kernel fence descriptor; the next wait takes it over as
 * a dependency of its work. */
#include <string.h>
#include <unistd.h>

#include "common_context/zuno_cctx.h"
#include "vulkan/src/zuno_vulkan_command.h"

// Sets two fields and leaves the event, the descriptor and its flag alone, so the caller must have
// cleared them first, as vkCreateSemaphore does.
void vkp_semaphore_payload_init(vkp_semaphore_payload *payload, vkp_device_backend *backend,
                                uint8_t sync_fd_mode)
{
    payload->backend = backend;
    payload->syncFdMode = sync_fd_mode;
}

void vkp_semaphore_payload_term(vkp_semaphore_payload *payload)
{
    cmar_event_release(payload->event);
    payload->event = nullptr;
    // hasFd records whether the payload owns a descriptor. Clearing it and the event pointer
    // leaves nothing to be released twice.
    if (payload->hasFd) {
        base_fence_close(&payload->fenceRecord.fence_fd);
        payload->hasFd = 0;
    }
}

void vkp_semaphore_payload_set_event(vkp_semaphore_payload *payload, cmar_event *event)
{
    /* A signal that finds one pending replaces it: the newer covers more. */
    cmar_event_release(payload->event);
    // The payload keeps the caller's reference without adding one. It ends with the next event set
    // here, with a take, or when the payload is terminated.
    payload->event = event;
}

cmar_event *vkp_semaphore_payload_take_event(vkp_semaphore_payload *payload)
{
    // Moves the reference to the caller, who must release it. A null result means that no signal
    // is pending.
    cmar_event *event = payload->event;
    payload->event = nullptr;
    return event;
}

void vkp_semaphore_payload_install_fd(vkp_semaphore_payload *payload, base_fence_record record)
{
    // A descriptor still held is closed before it is overwritten, otherwise it would leak. From
    // here on the payload owns the one in `record`.
    if (payload->hasFd)
        base_fence_close(&payload->fenceRecord.fence_fd);
    payload->fenceRecord = record;
    payload->hasFd = 1;
}

base_fence_record vkp_semaphore_payload_take_fd(vkp_semaphore_payload *payload)
{
    // Ownership moves to the caller, who has to close the descriptor. The stored number is reset
    // along with the flag, so that the payload keeps no stale copy of it. Callers check hasFd
    // first, because nothing here reports an empty payload.
    payload->hasFd = 0;
    base_fence_record record = payload->fenceRecord;
    payload->fenceRecord.fence_fd = BASE_FD_NONE;
    return record;
}

void vkp_semaphore_signal_now(vkp_semaphore *semaphore)
{
    // Dropping the pending event is enough: the next wait then finds no event to depend on. A
    // stored descriptor is left untouched.
    cmar_event_release(vkp_semaphore_payload_take_event(&semaphore->payload));
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateSemaphore(VkDevice device,
                                                 const VkSemaphoreCreateInfo *pCreateInfo,
                                                 const VkAllocationCallbacks *pAllocator,
                                                 VkSemaphore *pSemaphore)
{
    vkp_device *d = vkp_device_from_handle(device);
    const vkp_host_allocator a = vkp_choose_allocator(&d->context.objectAllocator, pAllocator,
                                                      VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    auto *s = static_cast<vkp_semaphore *>(a.pfnAllocation(a.pUserData, sizeof(vkp_semaphore), 8, a.scope));
    if (!s)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    memset(s, 0, sizeof(*s));
    s->kind = VKP_KIND_SEMAPHORE;
    s->backend = d->context.backend;
    // Zero is a valid descriptor number, so the memset alone would make the record look as if it
    // held one. This has to follow the memset.
    s->payload.fenceRecord = { BASE_FD_NONE, BASE_FD_NONE };
    uint8_t sync_fd = 0;
    const auto *e = static_cast<const VkExportSemaphoreCreateInfoKHR *>(
        vkp_chain_find(pCreateInfo->pNext, VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO_KHR));
    if (e) {
        // The sync descriptor bit must be among the requested types; further bits are not
        // examined. The object has no event or descriptor yet, so freeing its memory is sufficient
        // here.
        if (!(e->handleTypes & VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR)) {
            a.pfnFree(a.pUserData, s);
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        sync_fd = 1;
    }
    vkp_semaphore_payload_init(&s->payload, s->backend, sync_fd);
    *pSemaphore = reinterpret_cast<VkSemaphore>(s);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroySemaphore(VkDevice device, VkSemaphore semaphore,
                                              const VkAllocationCallbacks *pAllocator)
{
    if (!semaphore)
        return;
    vkp_device *d = vkp_device_from_handle(device);
    // The allocator is chosen from the current pAllocator, not from one stored in the object, so
    // the application must pass callbacks compatible with those used at creation, as Vulkan
    // requires.
    const vkp_host_allocator a = vkp_choose_allocator(&d->context.objectAllocator, pAllocator,
                                                      VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    vkp_semaphore *s = vkp_semaphore_from_handle(semaphore);
    // Releases the event and descriptor while the payload is still readable; the memory goes last.
    vkp_semaphore_payload_term(&s->payload);
    a.pfnFree(a.pUserData, s);
}

VKP_EXPORT VkResult VKAPI_CALL vkImportSemaphoreFdKHR(VkDevice device,
                                                      const VkImportSemaphoreFdInfoKHR *pInfo)
{
    (void)device;
    if (pInfo->handleType != VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR)
        return VK_ERROR_INVALID_EXTERNAL_HANDLE_KHR;
    if (pInfo->fd == -1)
        return VK_SUCCESS;
    vkp_semaphore *s = vkp_semaphore_from_handle(pInfo->semaphore);
    base_fence_record record = { BASE_FD_NONE, BASE_FD_NONE };
    /* The kernel checks a duplicate; a refused descriptor stays the
     * application's and the semaphore as it was. */
    if (base_fence_import(&s->backend->ctx->base, &record.fence_fd, pInfo->fd) != BASE_OK) {
        base_fence_close(&record.fence_fd);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The record now holds its own duplicate, and a successful import passes ownership of the
    // application's descriptor to the driver, so that one is closed. Closing it before the import
    // succeeded would take it from the application on failure.
    close(pInfo->fd);
    vkp_semaphore_payload_install_fd(&s->payload, record);
    return VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetSemaphoreFdKHR(VkDevice device,
                                                   const VkSemaphoreGetFdInfoKHR *pGetFdInfo,
                                                   int *pFd)
{
    (void)device;
    if (pGetFdInfo->handleType != VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR)
        return VK_ERROR_INVALID_EXTERNAL_HANDLE_KHR;
    vkp_semaphore *s = vkp_semaphore_from_handle(pGetFdInfo->semaphore);
    // A descriptor is present after an import or a signal that installed one. An event alone
    // cannot be exported here.
    if (!s->payload.hasFd)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // Exporting empties the semaphore, as a wait would: a second export with no new fence in
    // between fails at the check above. The application receives a duplicate, so the driver's own
    // descriptor is closed afterwards.
    base_fence_record record = vkp_semaphore_payload_take_fd(&s->payload);
    *pFd = base_fence_dup(&record.fence_fd);
    base_fence_close(&record.fence_fd);
    return VK_SUCCESS;
}
