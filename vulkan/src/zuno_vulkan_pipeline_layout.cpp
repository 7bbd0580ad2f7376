/* Pipeline layouts: the set layouts' summaries stacked, once, into the
 * resource map that compilation and descriptor binding read. Everything the
 * map needs is copied out of the set layouts, so they may go right after;
 * the layout itself lives until its last pipeline lets it go. */
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "vulkan/src/zuno_vulkan_priv.h"

// Creation allocates one zeroed record from the device's object allocator, makes it destroyable,
// then lets the init step fill its maps from the given set layouts. A tracking allocator inside
// the record owns the maps' arrays, so one destroy callback serves both a failed creation and the
// last release. Retain and release only move the count in the embedded reference header.
#define VKPP_LOCATION "In file: vulkan/src/zuno_vulkan_pipeline_layout"

/* Maps a layout does not build keep this kind. */
#define VKPP_UNUSED_MAP_KIND 4u

// Expects a zeroed record with its allocator already set, and at most VKP_MAX_BOUND_SETS set
// layouts, since the two local arrays have no bounds check. On failure it cleans up nothing; the
// caller must run the destroy callback.
VkResult vkp_pipeline_layout_init(vkp_pipeline_layout *layout, vkp_device *device,
                                  const VkPipelineLayoutCreateInfo *info)
{
    int status = vkp_tracking_allocator_init_with_gpu_pool(&layout->tracking, device,
                                                           &layout->allocator, nullptr, 0);
    if (status == VKP_OK) {
        const vkp_resource_layout *summaries[VKP_MAX_BOUND_SETS];
        uint32_t numbers[VKP_MAX_BOUND_SETS];
        // A set's number is its position in pSetLayouts: three layouts give numbers 0, 1 and 2.
        for (uint32_t i = 0; i < info->setLayoutCount; ++i) {
            summaries[i] = &vkp_descriptor_set_layout_from_handle(info->pSetLayouts[i])->summary;
            numbers[i] = i;
        }
        vkp_stage_resource_map_init(&layout->maps, 0);
        status = vkp_stage_resource_map_add(&layout->maps, &layout->tracking, summaries, numbers,
                                            info->setLayoutCount,
                                            info->pushConstantRangeCount != 0, 1, 6);
    }
    return vkp_result_from_status(status);
}

void vkp_pipeline_layout_destroy(cutils_refcount *ref)
{
    // The callback receives only the header's address; one header further on lies the self field,
    // which holds the record's address.
    vkp_pipeline_layout *layout = *reinterpret_cast<vkp_pipeline_layout **>(ref + 1);
    // Must come before the record is freed: the tracking allocator is embedded in it and points at
    // its allocator field.
    vkp_tracking_allocator_term(&layout->tracking);
    layout->allocator.pfnFree(layout->allocator.pUserData, layout);
}
static_assert(offsetof(vkp_pipeline_layout, self) ==
                  offsetof(vkp_pipeline_layout, ref) + sizeof(cutils_refcount),
              "the destroy callback finds the layout right after its header");

void vkp_pipeline_layout_retain(vkp_pipeline_layout *layout)
{
    cutils_refcount_retain(&layout->ref);
}

void vkp_pipeline_layout_release(vkp_pipeline_layout *layout)
{
    cutils_refcount_release(&layout->ref);
}

VKP_EXPORT VkResult VKAPI_CALL vkCreatePipelineLayout(VkDevice device,
                                                      const VkPipelineLayoutCreateInfo *pCreateInfo,
                                                      const VkAllocationCallbacks * /*pAllocator*/,
                                                      VkPipelineLayout *pPipelineLayout)
{
    /* Clamping would silently drop sets the application binds later. */
    if (pCreateInfo->setLayoutCount > VKP_MAX_BOUND_SETS) {
        // With a limit of 4, a request for 5 is refused here, before anything is allocated.
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                         "%u set layouts exceed the %u sets a pipeline layout can bind\n",
                         pCreateInfo->setLayoutCount, VKP_MAX_BOUND_SETS);
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    vkp_device *d = vkp_device_from_handle(device);
    const vkp_host_allocator &a = d->context.objectAllocator;
    // pAllocator is ignored; the callbacks are copied into the record because the final release
    // has nothing else to free it with.
    auto *layout = static_cast<vkp_pipeline_layout *>(
        a.pfnAllocation(a.pUserData, sizeof(vkp_pipeline_layout), 8, a.scope));
    if (!layout)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // A zero-filled tracking allocator counts as constructed, so destroy works even if init fails
    // at its first step.
    memset(layout, 0, sizeof(*layout));
    layout->kind = VKP_KIND_PIPELINE_LAYOUT;
    layout->allocator = a;
    for (vkp_stage_resource_map &map : layout->maps.maps)
        map.kind = VKPP_UNUSED_MAP_KIND;
    cutils_refcount_init(&layout->ref, vkp_pipeline_layout_destroy);
    // Has to be set before any path that can reach the destroy callback.
    layout->self = layout;

    const VkResult result = vkp_pipeline_layout_init(layout, d, pCreateInfo);
    if (result != VK_SUCCESS) {
        // No handle has been handed out yet, so the record is destroyed directly and the output
        // stays unwritten.
        vkp_pipeline_layout_destroy(&layout->ref);
        return result;
    }
    *pPipelineLayout = reinterpret_cast<VkPipelineLayout>(layout);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroyPipelineLayout(VkDevice /*device*/,
                                                   VkPipelineLayout pipelineLayout,
                                                   const VkAllocationCallbacks * /*pAllocator*/)
{
    // Gives up the application's reference only; pipelines still holding one keep the record
    // alive.
    if (pipelineLayout != VK_NULL_HANDLE)
        vkp_pipeline_layout_release(vkp_pipeline_layout_from_handle(pipelineLayout));
}
