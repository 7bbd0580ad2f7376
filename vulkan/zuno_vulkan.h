/* The Vulkan driver's public face: the Khronos API declarations of every
 * exported vk* entry point (the installed headers plus the few withdrawn
 * commands the driver still answers). Applications and the Vulkan loader
 * reach the driver only through these exports, normally through
 * vkGetInstanceProcAddr and vkGetDeviceProcAddr. */
#ifndef ZUNO_VULKAN_H
#define ZUNO_VULKAN_H

#include <vulkan/vulkan.h>

#include "vulkan/src/zuno_vulkan_legacy.h"

/* The API version the driver reports: 1.0.108. */
#define VKP_API_VERSION VK_MAKE_VERSION(1, 0, 108)

#endif
