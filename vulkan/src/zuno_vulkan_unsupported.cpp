/* Entry points of extensions the driver does not offer. The lookups never
 * hand them out (their extensions are not offered, so they cannot be
 * enabled); they stay in the sorted table so that it covers every command
 * of the registry the driver knows. Reached anyway, each reads none of its
 * parameters, writes no output and fails with an error its command may
 * return: nothing was created, registered, exported or queried, so success
 * would report work that was not done. */
#include "vulkan/src/zuno_vulkan_priv.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

/* ---- Commands without a result ---------------------------------------- */

VKP_EXPORT void VKAPI_CALL vkCmdDebugMarkerBeginEXT(VkCommandBuffer commandBuffer,
    const VkDebugMarkerMarkerInfoEXT* pMarkerInfo)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdDebugMarkerEndEXT(VkCommandBuffer commandBuffer)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdDebugMarkerInsertEXT(VkCommandBuffer commandBuffer,
    const VkDebugMarkerMarkerInfoEXT* pMarkerInfo)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdDrawIndexedIndirectCountAMD(VkCommandBuffer commandBuffer,
    VkBuffer buffer, VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
    uint32_t maxDrawCount, uint32_t stride)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdDrawIndirectCountAMD(VkCommandBuffer commandBuffer, VkBuffer buffer,
    VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
    uint32_t maxDrawCount, uint32_t stride)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdProcessCommandsNVX(VkCommandBuffer commandBuffer,
    const VkCmdProcessCommandsInfoNVX* pProcessCommandsInfo)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdReserveSpaceForCommandsNVX(VkCommandBuffer commandBuffer,
    const VkCmdReserveSpaceForCommandsInfoNVX* pReserveSpaceInfo)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdPushDescriptorSetKHR(VkCommandBuffer commandBuffer,
    VkPipelineBindPoint pipelineBindPoint, VkPipelineLayout layout, uint32_t set,
    uint32_t descriptorWriteCount, const VkWriteDescriptorSet* pDescriptorWrites)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetDiscardRectangleEXT(VkCommandBuffer commandBuffer,
    uint32_t firstDiscardRectangle, uint32_t discardRectangleCount,
    const VkRect2D* pDiscardRectangles)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetSampleLocationsEXT(VkCommandBuffer commandBuffer,
    const VkSampleLocationsInfoEXT* pSampleLocationsInfo)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetViewportWScalingNV(VkCommandBuffer commandBuffer,
    uint32_t firstViewport, uint32_t viewportCount, const VkViewportWScalingNV* pViewportWScalings)
{
}

VKP_EXPORT void VKAPI_CALL vkDebugReportMessageEXT(VkInstance instance, VkDebugReportFlagsEXT flags,
    VkDebugReportObjectTypeEXT objectType, uint64_t object, size_t location, int32_t messageCode,
    const char* pLayerPrefix, const char* pMessage)
{
}

VKP_EXPORT void VKAPI_CALL vkDestroyDebugReportCallbackEXT(VkInstance instance,
    VkDebugReportCallbackEXT callback, const VkAllocationCallbacks* pAllocator)
{
}

VKP_EXPORT void VKAPI_CALL vkDestroyIndirectCommandsLayoutNVX(VkDevice device,
    VkIndirectCommandsLayoutNVX indirectCommandsLayout, const VkAllocationCallbacks* pAllocator)
{
}

VKP_EXPORT void VKAPI_CALL vkDestroyObjectTableNVX(VkDevice device, VkObjectTableNVX objectTable,
    const VkAllocationCallbacks* pAllocator)
{
}

VKP_EXPORT void VKAPI_CALL vkDestroyValidationCacheEXT(VkDevice device,
    VkValidationCacheEXT validationCache, const VkAllocationCallbacks* pAllocator)
{
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceGeneratedCommandsPropertiesNVX(
    VkPhysicalDevice physicalDevice, VkDeviceGeneratedCommandsFeaturesNVX* pFeatures,
    VkDeviceGeneratedCommandsLimitsNVX* pLimits)
{
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceMultisamplePropertiesEXT(
    VkPhysicalDevice physicalDevice, VkSampleCountFlagBits samples,
    VkMultisamplePropertiesEXT* pMultisampleProperties)
{
}

VKP_EXPORT void VKAPI_CALL vkSetHdrMetadataEXT(VkDevice device, uint32_t swapchainCount,
    const VkSwapchainKHR* pSwapchains, const VkHdrMetadataEXT* pMetadata)
{
}

/* ---- Commands with a result ------------------------------------------- */

VKP_EXPORT VkResult VKAPI_CALL vkCreateDisplayPlaneSurfaceKHR(VkInstance instance,
    const VkDisplaySurfaceCreateInfoKHR* pCreateInfo, const VkAllocationCallbacks* pAllocator,
    VkSurfaceKHR* pSurface)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateDebugReportCallbackEXT(VkInstance instance,
    const VkDebugReportCallbackCreateInfoEXT* pCreateInfo, const VkAllocationCallbacks* pAllocator,
    VkDebugReportCallbackEXT* pCallback)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateIndirectCommandsLayoutNVX(VkDevice device,
    const VkIndirectCommandsLayoutCreateInfoNVX* pCreateInfo,
    const VkAllocationCallbacks* pAllocator, VkIndirectCommandsLayoutNVX* pIndirectCommandsLayout)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateObjectTableNVX(VkDevice device,
    const VkObjectTableCreateInfoNVX* pCreateInfo, const VkAllocationCallbacks* pAllocator,
    VkObjectTableNVX* pObjectTable)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateSharedSwapchainsKHR(VkDevice device, uint32_t swapchainCount,
    const VkSwapchainCreateInfoKHR* pCreateInfos, const VkAllocationCallbacks* pAllocator,
    VkSwapchainKHR* pSwapchains)
{
    return VK_ERROR_INCOMPATIBLE_DISPLAY_KHR;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateValidationCacheEXT(VkDevice device,
    const VkValidationCacheCreateInfoEXT* pCreateInfo, const VkAllocationCallbacks* pAllocator,
    VkValidationCacheEXT* pValidationCache)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkDebugMarkerSetObjectNameEXT(VkDevice device,
    const VkDebugMarkerObjectNameInfoEXT* pNameInfo)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkDebugMarkerSetObjectTagEXT(VkDevice device,
    const VkDebugMarkerObjectTagInfoEXT* pTagInfo)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkDisplayPowerControlEXT(VkDevice device, VkDisplayKHR display,
    const VkDisplayPowerInfoEXT* pDisplayPowerInfo)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetMemoryFdKHR(VkDevice device,
    const VkMemoryGetFdInfoKHR* pGetFdInfo, int* pFd)
{
    return VK_ERROR_TOO_MANY_OBJECTS;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetMemoryFdPropertiesKHR(VkDevice device,
    VkExternalMemoryHandleTypeFlagBits handleType, int fd,
    VkMemoryFdPropertiesKHR* pMemoryFdProperties)
{
    return VK_ERROR_INVALID_EXTERNAL_HANDLE;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetMemoryHostPointerPropertiesEXT(VkDevice device,
    VkExternalMemoryHandleTypeFlagBits handleType, const void* pHostPointer,
    VkMemoryHostPointerPropertiesEXT* pMemoryHostPointerProperties)
{
    return VK_ERROR_INVALID_EXTERNAL_HANDLE;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPastPresentationTimingGOOGLE(VkDevice device,
    VkSwapchainKHR swapchain, uint32_t* pPresentationTimingCount,
    VkPastPresentationTimingGOOGLE* pPresentationTimings)
{
    return VK_ERROR_SURFACE_LOST_KHR;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetRefreshCycleDurationGOOGLE(VkDevice device,
    VkSwapchainKHR swapchain, VkRefreshCycleDurationGOOGLE* pDisplayTimingProperties)
{
    return VK_ERROR_SURFACE_LOST_KHR;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceExternalImageFormatPropertiesNV(
    VkPhysicalDevice physicalDevice, VkFormat format, VkImageType type, VkImageTiling tiling,
    VkImageUsageFlags usage, VkImageCreateFlags flags,
    VkExternalMemoryHandleTypeFlagsNV externalHandleType,
    VkExternalImageFormatPropertiesNV* pExternalImageFormatProperties)
{
    return VK_ERROR_FORMAT_NOT_SUPPORTED;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceCapabilities2EXT(
    VkPhysicalDevice physicalDevice, VkSurfaceKHR surface,
    VkSurfaceCapabilities2EXT* pSurfaceCapabilities)
{
    return VK_ERROR_SURFACE_LOST_KHR;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceCapabilities2KHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceSurfaceInfo2KHR* pSurfaceInfo,
    VkSurfaceCapabilities2KHR* pSurfaceCapabilities)
{
    return VK_ERROR_SURFACE_LOST_KHR;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceFormats2KHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceSurfaceInfo2KHR* pSurfaceInfo,
    uint32_t* pSurfaceFormatCount, VkSurfaceFormat2KHR* pSurfaceFormats)
{
    return VK_ERROR_SURFACE_LOST_KHR;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetShaderInfoAMD(VkDevice device, VkPipeline pipeline,
    VkShaderStageFlagBits shaderStage, VkShaderInfoTypeAMD infoType, size_t* pInfoSize, void* pInfo)
{
    return VK_ERROR_FEATURE_NOT_PRESENT;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetSwapchainCounterEXT(VkDevice device, VkSwapchainKHR swapchain,
    VkSurfaceCounterFlagBitsEXT counter, uint64_t* pCounterValue)
{
    return VK_ERROR_OUT_OF_DATE_KHR;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetSwapchainStatusKHR(VkDevice device, VkSwapchainKHR swapchain)
{
    return VK_ERROR_OUT_OF_DATE_KHR;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetValidationCacheDataEXT(VkDevice device,
    VkValidationCacheEXT validationCache, size_t* pDataSize, void* pData)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkMergeValidationCachesEXT(VkDevice device,
    VkValidationCacheEXT dstCache, uint32_t srcCacheCount, const VkValidationCacheEXT* pSrcCaches)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

/* No queue offers sparse binding, so nothing is bound and no fence or
 * semaphore would ever be signalled: reporting success would leave the
 * caller waiting forever. */
VKP_EXPORT VkResult VKAPI_CALL vkQueueBindSparse(VkQueue queue, uint32_t bindInfoCount,
    const VkBindSparseInfo* pBindInfo, VkFence fence)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkRegisterDeviceEventEXT(VkDevice device,
    const VkDeviceEventInfoEXT* pDeviceEventInfo, const VkAllocationCallbacks* pAllocator,
    VkFence* pFence)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkRegisterDisplayEventEXT(VkDevice device, VkDisplayKHR display,
    const VkDisplayEventInfoEXT* pDisplayEventInfo, const VkAllocationCallbacks* pAllocator,
    VkFence* pFence)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkRegisterObjectsNVX(VkDevice device, VkObjectTableNVX objectTable,
    uint32_t objectCount, const VkObjectTableEntryNVX* const* ppObjectTableEntries,
    const uint32_t* pObjectIndices)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkUnregisterObjectsNVX(VkDevice device, VkObjectTableNVX objectTable,
    uint32_t objectCount, const VkObjectEntryTypeNVX* pObjectEntryTypes,
    const uint32_t* pObjectIndices)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

/* The only result the command has: no display was ever acquired, so there
 * is nothing to release. */
VKP_EXPORT VkResult VKAPI_CALL vkReleaseDisplayEXT(VkPhysicalDevice physicalDevice,
    VkDisplayKHR display)
{
    return VK_SUCCESS;
}
