/* Framebuffers: the views of a render pass's attachment slots, recorded as
 * the views' internal parts (what the recorder hands to the job builders),
 * with the extent and layer count. The render pass carries the analysis. */
#include "vulkan/src/zuno_vulkan_priv.h"

#include <string.h>

// A value that no real allocation scope has; a zeroed field would read as the command scope.
#define VKPP_SCOPE_UNSET 0x7FFFFFFF

// The zeroed counts matter: vkp_framebuffer_attachments_free goes by them, so it can run on a
// framebuffer whose setup stopped at any point.
void vkp_framebuffer_init(vkp_framebuffer *framebuffer)
{
    memset(framebuffer, 0, sizeof(*framebuffer));
    framebuffer->kind = VKP_KIND_FRAMEBUFFER;
    framebuffer->allocator.scope = (VkSystemAllocationScope)VKPP_SCOPE_UNSET;
}

// Clearing the block makes entries that are never set read as a null view or a zero address.
static void *vkpp_zeroed_array(const vkp_host_allocator *a, uint64_t count, size_t entry)
{
    void *p = a->pfnAllocation(a->pUserData, count * entry, 8, a->scope);
    if (p)
        memset(p, 0, count * entry);
    return p;
}

int vkp_framebuffer_attachments_init(vkp_framebuffer *framebuffer, uint64_t count,
                                     const vkp_host_allocator *allocator)
{
    // Copied before the first allocation, because the free routine takes its callbacks from the
    // framebuffer, also after a failed setup.
    framebuffer->allocator = *allocator;
    if (count == 0)
        return VKP_OK;
    framebuffer->attachments = static_cast<const vkp_image_view_part **>(
        vkpp_zeroed_array(allocator, count, sizeof(void *)));
    if (!framebuffer->attachments)
        return VKP_ERROR_HOST_MEMORY;
    // Each count is set only once its array exists. If the second allocation fails, the first
    // array stays recorded and the caller must release it with vkp_framebuffer_attachments_free.
    framebuffer->attachment_count = count;
    framebuffer->imported_addresses =
        static_cast<uint64_t *>(vkpp_zeroed_array(allocator, count, sizeof(uint64_t)));
    if (!framebuffer->imported_addresses)
        return VKP_ERROR_HOST_MEMORY;
    framebuffer->imported_address_count = count;
    return VKP_OK;
}

void vkp_framebuffer_set_attachment(vkp_framebuffer *framebuffer, uint64_t index,
                                    const vkp_image_view_part *view)
{
    // The index is not checked and must be below attachment_count. Only the pointer is kept, so
    // the view must stay alive for as long as the framebuffer is used.
    framebuffer->attachments[index] = view;
    /* Only images with memory of their own have an address to record; the
     * entry of any other keeps its zero. */
    if (view && view->image && view->image->imported_address)
        framebuffer->imported_addresses[index] = view->image->imported_address;
}

void vkp_framebuffer_attachments_free(vkp_framebuffer *framebuffer)
{
    const vkp_host_allocator &a = framebuffer->allocator;
    if (framebuffer->attachment_count != 0)
        a.pfnFree(a.pUserData, framebuffer->attachments);
    if (framebuffer->imported_address_count != 0)
        a.pfnFree(a.pUserData, framebuffer->imported_addresses);
    // Clearing pointers and counts turns a second call into a no-op.
    framebuffer->attachments = nullptr;
    framebuffer->imported_addresses = nullptr;
    framebuffer->attachment_count = framebuffer->imported_address_count = 0;
}

int vkp_framebuffer_setup(vkp_framebuffer *framebuffer, const VkFramebufferCreateInfo *info,
                          const vkp_host_allocator *allocator)
{
    framebuffer->render_pass = info->renderPass;
    // Must come before the loop, which writes into the arrays made here. With no attachments there
    // are no arrays and the loop does not run.
    const int status = vkp_framebuffer_attachments_init(framebuffer, info->attachmentCount,
                                                        allocator);
    if (status != VKP_OK)
        return status;
    for (uint32_t i = 0; i < info->attachmentCount; ++i)
        vkp_framebuffer_set_attachment(framebuffer, i,
                                       &vkp_image_view_from_handle(info->pAttachments[i])->part);
    framebuffer->width = info->width;
    framebuffer->height = info->height;
    framebuffer->layers = info->layers;
    return VKP_OK;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateFramebuffer(VkDevice device,
                                                   const VkFramebufferCreateInfo *pCreateInfo,
                                                   const VkAllocationCallbacks *pAllocator,
                                                   VkFramebuffer *pFramebuffer)
{
    vkp_host_allocator a;
    auto *framebuffer = static_cast<vkp_framebuffer *>(
        vkp_object_alloc(device, pAllocator, sizeof(vkp_framebuffer), VKP_KIND_FRAMEBUFFER, &a));
    if (!framebuffer)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    vkp_framebuffer_init(framebuffer);
    // A failed setup may leave one array behind, so the arrays are released before the object that
    // points to them. The caller's handle is not written on this path.
    if (vkp_framebuffer_setup(framebuffer, pCreateInfo, &a) != VKP_OK) {
        vkp_framebuffer_attachments_free(framebuffer);
        a.pfnFree(a.pUserData, framebuffer);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    *pFramebuffer = reinterpret_cast<VkFramebuffer>(framebuffer);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroyFramebuffer(VkDevice device, VkFramebuffer framebuffer,
                                                const VkAllocationCallbacks *pAllocator)
{
    (void)device;
    (void)pAllocator; /* freed through the callbacks it was made with */
    if (framebuffer == VK_NULL_HANDLE)
        return;
    vkp_framebuffer *f = vkp_framebuffer_from_handle(framebuffer);
    // The callbacks live inside the object about to be freed, so they are copied out first. The
    // arrays go before the object because their pointers are stored in it.
    const vkp_host_allocator a = f->allocator;
    vkp_framebuffer_attachments_free(f);
    a.pfnFree(a.pUserData, f);
}
