/* A device on the simulated GPU for programs without a test framework (the
 * benchmarks and fuzz targets): the simulator behind the kernel interface,
 * an instance, its one physical device and a device with one queue. */
#ifndef ZUNO_VK_SIM_DEVICE_H
#define ZUNO_VK_SIM_DEVICE_H

#include "base/zuno_base_platform.h"
#include "platform/sim/zuno_sim.h"
#include "vulkan/src/zuno_vulkan_priv.h"

/* A device create info with one queue (the structures it points at are
 * static). */
static inline VkDeviceCreateInfo vk_sim_device_info()
{
    static const float priority = 1.0f;
    static VkDeviceQueueCreateInfo qi = {};
    qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci = {};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qi;
    return dci;
}

/* Puts the simulator in place and opens everything: false on a failure. */
static inline bool vk_sim_device_open(VkInstance *instance, VkPhysicalDevice *physical_device,
                                      VkDevice *device)
{
    base_platform_set_ops(zuno_sim_ops());
    VkInstanceCreateInfo ici = {};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    if (vkCreateInstance(&ici, nullptr, instance) != VK_SUCCESS)
        return false;
    uint32_t count = 1;
    vkEnumeratePhysicalDevices(*instance, &count, physical_device);
    const VkDeviceCreateInfo dci = vk_sim_device_info();
    return vkCreateDevice(*physical_device, &dci, nullptr, device) == VK_SUCCESS;
}

#endif
