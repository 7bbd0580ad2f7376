/* The Vulkan driver's public face: the Khronos API declarations of every
 * vk* command the driver answers (the installed headers plus the few
 * withdrawn commands it still answers). The library exports none of them:
 * the Vulkan loader reaches them through vk_icdGetInstanceProcAddr and
 * vkGetDeviceProcAddr, and applications through the loader. */
#ifndef ZUNO_VULKAN_H
#define ZUNO_VULKAN_H

#include <vulkan/vulkan.h>

#include "vulkan/src/zuno_vulkan_legacy.h"

/* The API version the driver reports: 1.0.108. */
#define VKP_API_VERSION VK_MAKE_VERSION(1, 0, 108)

#endif
