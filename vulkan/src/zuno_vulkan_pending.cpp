/* Entry points of objects that are not built yet (logical devices and
 * everything made from them, surfaces and swapchains).
 * They are exported and listed in the lookup table so that the loader, which
 * asks for every core command while it creates an instance, and the export
 * list see the whole API. Until its object exists each one fails with a
 * result its command may return (VK_ERROR_OUT_OF_HOST_MEMORY where the
 * command has it, emptying the handle arrays a failed creation must empty),
 * answers that nothing is supported, or does nothing; an entry point leaves
 * this file when its object is built. */
#include "vulkan/src/zuno_vulkan_priv.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

VKP_EXPORT void VKAPI_CALL vkCmdBeginRenderPass(VkCommandBuffer commandBuffer,
    const VkRenderPassBeginInfo* pRenderPassBegin, VkSubpassContents contents)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdBindDescriptorSets(VkCommandBuffer commandBuffer,
    VkPipelineBindPoint pipelineBindPoint, VkPipelineLayout layout, uint32_t firstSet,
    uint32_t descriptorSetCount, const VkDescriptorSet* pDescriptorSets,
    uint32_t dynamicOffsetCount, const uint32_t* pDynamicOffsets)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdBindIndexBuffer(VkCommandBuffer commandBuffer, VkBuffer buffer,
    VkDeviceSize offset, VkIndexType indexType)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdBindPipeline(VkCommandBuffer commandBuffer,
    VkPipelineBindPoint pipelineBindPoint, VkPipeline pipeline)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdBindVertexBuffers(VkCommandBuffer commandBuffer,
    uint32_t firstBinding, uint32_t bindingCount, const VkBuffer* pBuffers,
    const VkDeviceSize* pOffsets)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdBlitImage(VkCommandBuffer commandBuffer, VkImage srcImage,
    VkImageLayout srcImageLayout, VkImage dstImage, VkImageLayout dstImageLayout,
    uint32_t regionCount, const VkImageBlit* pRegions, VkFilter filter)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdClearAttachments(VkCommandBuffer commandBuffer,
    uint32_t attachmentCount, const VkClearAttachment* pAttachments, uint32_t rectCount,
    const VkClearRect* pRects)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdClearColorImage(VkCommandBuffer commandBuffer, VkImage image,
    VkImageLayout imageLayout, const VkClearColorValue* pColor, uint32_t rangeCount,
    const VkImageSubresourceRange* pRanges)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdClearDepthStencilImage(VkCommandBuffer commandBuffer, VkImage image,
    VkImageLayout imageLayout, const VkClearDepthStencilValue* pDepthStencil, uint32_t rangeCount,
    const VkImageSubresourceRange* pRanges)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdCopyBufferToImage(VkCommandBuffer commandBuffer, VkBuffer srcBuffer,
    VkImage dstImage, VkImageLayout dstImageLayout, uint32_t regionCount,
    const VkBufferImageCopy* pRegions)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdCopyImage(VkCommandBuffer commandBuffer, VkImage srcImage,
    VkImageLayout srcImageLayout, VkImage dstImage, VkImageLayout dstImageLayout,
    uint32_t regionCount, const VkImageCopy* pRegions)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdCopyImageToBuffer(VkCommandBuffer commandBuffer, VkImage srcImage,
    VkImageLayout srcImageLayout, VkBuffer dstBuffer, uint32_t regionCount,
    const VkBufferImageCopy* pRegions)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdDispatch(VkCommandBuffer commandBuffer, uint32_t groupCountX,
    uint32_t groupCountY, uint32_t groupCountZ)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdDispatchIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer,
    VkDeviceSize offset)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdDraw(VkCommandBuffer commandBuffer, uint32_t vertexCount,
    uint32_t instanceCount, uint32_t firstVertex, uint32_t firstInstance)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdDrawIndexed(VkCommandBuffer commandBuffer, uint32_t indexCount,
    uint32_t instanceCount, uint32_t firstIndex, int32_t vertexOffset, uint32_t firstInstance)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdDrawIndexedIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer,
    VkDeviceSize offset, uint32_t drawCount, uint32_t stride)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdDrawIndirect(VkCommandBuffer commandBuffer, VkBuffer buffer,
    VkDeviceSize offset, uint32_t drawCount, uint32_t stride)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdEndRenderPass(VkCommandBuffer commandBuffer)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdExecuteCommands(VkCommandBuffer commandBuffer,
    uint32_t commandBufferCount, const VkCommandBuffer* pCommandBuffers)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdNextSubpass(VkCommandBuffer commandBuffer,
    VkSubpassContents contents)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdPushConstants(VkCommandBuffer commandBuffer,
    VkPipelineLayout layout, VkShaderStageFlags stageFlags, uint32_t offset, uint32_t size,
    const void* pValues)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdResolveImage(VkCommandBuffer commandBuffer, VkImage srcImage,
    VkImageLayout srcImageLayout, VkImage dstImage, VkImageLayout dstImageLayout,
    uint32_t regionCount, const VkImageResolve* pRegions)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetBlendConstants(VkCommandBuffer commandBuffer,
    const float blendConstants[4])
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetDepthBias(VkCommandBuffer commandBuffer,
    float depthBiasConstantFactor, float depthBiasClamp, float depthBiasSlopeFactor)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetDepthBounds(VkCommandBuffer commandBuffer, float minDepthBounds,
    float maxDepthBounds)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetLineWidth(VkCommandBuffer commandBuffer, float lineWidth)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetScissor(VkCommandBuffer commandBuffer, uint32_t firstScissor,
    uint32_t scissorCount, const VkRect2D* pScissors)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetStencilCompareMask(VkCommandBuffer commandBuffer,
    VkStencilFaceFlags faceMask, uint32_t compareMask)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetStencilReference(VkCommandBuffer commandBuffer,
    VkStencilFaceFlags faceMask, uint32_t reference)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetStencilWriteMask(VkCommandBuffer commandBuffer,
    VkStencilFaceFlags faceMask, uint32_t writeMask)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetViewport(VkCommandBuffer commandBuffer, uint32_t firstViewport,
    uint32_t viewportCount, const VkViewport* pViewports)
{
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateComputePipelines(VkDevice device,
    VkPipelineCache pipelineCache, uint32_t createInfoCount,
    const VkComputePipelineCreateInfo* pCreateInfos, const VkAllocationCallbacks* pAllocator,
    VkPipeline* pPipelines)
{
    for (uint32_t i = 0; i < createInfoCount; ++i)
        pPipelines[i] = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateGraphicsPipelines(VkDevice device,
    VkPipelineCache pipelineCache, uint32_t createInfoCount,
    const VkGraphicsPipelineCreateInfo* pCreateInfos, const VkAllocationCallbacks* pAllocator,
    VkPipeline* pPipelines)
{
    for (uint32_t i = 0; i < createInfoCount; ++i)
        pPipelines[i] = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT void VKAPI_CALL vkDestroyPipeline(VkDevice device, VkPipeline pipeline,
    const VkAllocationCallbacks* pAllocator)
{
}

VKP_EXPORT void VKAPI_CALL vkCmdSetDeviceMaskKHX(VkCommandBuffer commandBuffer, uint32_t deviceMask)
{
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceSupportKHR(VkPhysicalDevice physicalDevice,
    uint32_t queueFamilyIndex, VkSurfaceKHR surface, VkBool32* pSupported)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceCapabilitiesKHR(
    VkPhysicalDevice physicalDevice, VkSurfaceKHR surface,
    VkSurfaceCapabilitiesKHR* pSurfaceCapabilities)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceFormatsKHR(VkPhysicalDevice physicalDevice,
    VkSurfaceKHR surface, uint32_t* pSurfaceFormatCount, VkSurfaceFormatKHR* pSurfaceFormats)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceSurfacePresentModesKHR(
    VkPhysicalDevice physicalDevice, VkSurfaceKHR surface, uint32_t* pPresentModeCount,
    VkPresentModeKHR* pPresentModes)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateSwapchainKHR(VkDevice device,
    const VkSwapchainCreateInfoKHR* pCreateInfo, const VkAllocationCallbacks* pAllocator,
    VkSwapchainKHR* pSwapchain)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT void VKAPI_CALL vkDestroySwapchainKHR(VkDevice device, VkSwapchainKHR swapchain,
    const VkAllocationCallbacks* pAllocator)
{
}

VKP_EXPORT VkResult VKAPI_CALL vkGetSwapchainImagesKHR(VkDevice device, VkSwapchainKHR swapchain,
    uint32_t* pSwapchainImageCount, VkImage* pSwapchainImages)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkAcquireNextImageKHR(VkDevice device, VkSwapchainKHR swapchain,
    uint64_t timeout, VkSemaphore semaphore, VkFence fence, uint32_t* pImageIndex)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKP_EXPORT VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue,
    const VkPresentInfoKHR* pPresentInfo)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
