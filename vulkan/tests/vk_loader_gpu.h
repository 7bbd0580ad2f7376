/* What the transfer programs share: the device with its memory properties
 * and one command pool, one-use command buffers of that pool, and images
 * bound to host-visible memory with the linear ones mapped. Included after
 * vk_loader_check.h: the helpers count what fails into `failures`. */
#ifndef ZUNO_VK_LOADER_GPU_H
#define ZUNO_VK_LOADER_GPU_H

#include <string.h>
#include <vulkan/vulkan.h>

#include "vk_loader_device.h"
#include "vk_loader_mapped.h"

#ifndef LOADER_PROGRAM
#error "include vk_loader_check.h before vk_loader_gpu.h"
#endif

struct gpu {
    VkPhysicalDevice physical;
    VkDevice device;
    VkCommandPool pool;
    VkPhysicalDeviceMemoryProperties memory;
};

static inline void gpu_open(const struct loader_device *d, struct gpu *g)
{
    memset(g, 0, sizeof(*g));
    g->physical = d->physical;
    g->device = d->device;
    vkGetPhysicalDeviceMemoryProperties(d->physical, &g->memory);
    VkCommandPoolCreateInfo pi = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    CHECK(vkCreateCommandPool(d->device, &pi, NULL, &g->pool) == VK_SUCCESS);
}

static inline void gpu_close(struct gpu *g)
{
    vkDestroyCommandPool(g->device, g->pool, NULL);
}

/* 1 when the image of `ii` is made and bound and, if it is linear, mapped
 * into out->data. */
static inline int gpu_image(const struct gpu *g, const VkImageCreateInfo *ii, struct mapped_image *out)
{
    return make_mapped_image(g->physical, g->device, ii, out) &&
           (ii->tiling != VK_IMAGE_TILING_LINEAR ||
            vkMapMemory(g->device, out->memory, 0, VK_WHOLE_SIZE, 0, (void **)&out->data) == VK_SUCCESS);
}

static inline VkCommandBuffer begin(const struct gpu *g)
{
    const VkCommandBuffer cb = loader_begin_in(g->device, g->pool, VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
    CHECK(cb != VK_NULL_HANDLE);
    return cb;
}

/* Ends, submits and waits for the command buffer: 1 when all of it worked. */
static inline int finish(const struct gpu *g, VkCommandBuffer cb)
{
    const int ok = loader_finish_in(LOADER_PROGRAM, g->device, g->pool, cb) == VK_SUCCESS;
    CHECK(ok);
    return ok;
}

#endif
