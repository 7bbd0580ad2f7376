/* Prototypes of exported entry points whose extensions the installed Vulkan
 * headers no longer declare (VK_NVX_device_generated_commands and
 * VK_KHX_device_group were withdrawn). The driver only answers them, so the
 * structures they take stay opaque here. */
#ifndef ZUNO_VULKAN_LEGACY_H
#define ZUNO_VULKAN_LEGACY_H

#include <vulkan/vulkan.h>

/* Gives definitions of the withdrawn entry points the handle types, structure names and prototypes
   they must agree with, so that a mismatch in a parameter is a compile error. Both handles are 64
   bits wide; whether the macro makes them pointers or integers depends on the platform, so they
   are best compared with VK_NULL_HANDLE. */
VK_DEFINE_NON_DISPATCHABLE_HANDLE(VkObjectTableNVX)
VK_DEFINE_NON_DISPATCHABLE_HANDLE(VkIndirectCommandsLayoutNVX)

typedef int32_t VkObjectEntryTypeNVX;
/* These stay incomplete types: a pointer to one can be passed on or tested for null, but sizeof, a
   copy or a member access does not compile. */
struct VkCmdProcessCommandsInfoNVX;
struct VkCmdReserveSpaceForCommandsInfoNVX;
struct VkIndirectCommandsLayoutCreateInfoNVX;
struct VkObjectTableCreateInfoNVX;
struct VkObjectTableEntryNVX;
struct VkDeviceGeneratedCommandsFeaturesNVX;
struct VkDeviceGeneratedCommandsLimitsNVX;

extern "C" {
/* C linkage keeps the exported names unmangled, so that a lookup by name finds them. */
VKAPI_ATTR void VKAPI_CALL vkCmdProcessCommandsNVX(
    VkCommandBuffer commandBuffer, const VkCmdProcessCommandsInfoNVX *pProcessCommandsInfo);
VKAPI_ATTR void VKAPI_CALL vkCmdReserveSpaceForCommandsNVX(
    VkCommandBuffer commandBuffer, const VkCmdReserveSpaceForCommandsInfoNVX *pReserveSpaceInfo);
VKAPI_ATTR VkResult VKAPI_CALL vkCreateIndirectCommandsLayoutNVX(
    VkDevice device, const VkIndirectCommandsLayoutCreateInfoNVX *pCreateInfo,
    const VkAllocationCallbacks *pAllocator, VkIndirectCommandsLayoutNVX *pIndirectCommandsLayout);
VKAPI_ATTR void VKAPI_CALL vkDestroyIndirectCommandsLayoutNVX(
    VkDevice device, VkIndirectCommandsLayoutNVX indirectCommandsLayout,
    const VkAllocationCallbacks *pAllocator);
VKAPI_ATTR VkResult VKAPI_CALL vkCreateObjectTableNVX(
    VkDevice device, const VkObjectTableCreateInfoNVX *pCreateInfo,
    const VkAllocationCallbacks *pAllocator, VkObjectTableNVX *pObjectTable);
VKAPI_ATTR void VKAPI_CALL vkDestroyObjectTableNVX(
    VkDevice device, VkObjectTableNVX objectTable, const VkAllocationCallbacks *pAllocator);
/* The entries come as an array of pointers, which can be indexed although the structure itself is
   incomplete. */
VKAPI_ATTR VkResult VKAPI_CALL vkRegisterObjectsNVX(
    VkDevice device, VkObjectTableNVX objectTable, uint32_t objectCount,
    const VkObjectTableEntryNVX *const *ppObjectTableEntries, const uint32_t *pObjectIndices);
VKAPI_ATTR VkResult VKAPI_CALL vkUnregisterObjectsNVX(
    VkDevice device, VkObjectTableNVX objectTable, uint32_t objectCount,
    const VkObjectEntryTypeNVX *pObjectEntryTypes, const uint32_t *pObjectIndices);
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceGeneratedCommandsPropertiesNVX(
    VkPhysicalDevice physicalDevice, VkDeviceGeneratedCommandsFeaturesNVX *pFeatures,
    VkDeviceGeneratedCommandsLimitsNVX *pLimits);
/* The one entry point here from the device group extension; it needs no type of its own. */
VKAPI_ATTR void VKAPI_CALL vkCmdSetDeviceMaskKHX(VkCommandBuffer commandBuffer,
                                                 uint32_t deviceMask);
}

#endif
