/* Memory, images and views for the loader programs: a host-visible,
 * coherent buffer of `size` bytes and `usage` bound to its own memory and
 * mapped; the memory-type search; the one-level 2D image description, its
 * first-level view and a framebuffer over views; an image bound to
 * host-visible memory of its own. */
#ifndef ZUNO_VK_LOADER_MAPPED_H
#define ZUNO_VK_LOADER_MAPPED_H

#include <stdint.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define TRANSFER (VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT)

struct mapped {
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint8_t *data;
};

/* 1 when the buffer is made, bound and mapped; 0 on failure. */
static inline int make_mapped(VkDevice device, const VkPhysicalDeviceMemoryProperties *memory,
                              VkDeviceSize size, VkBufferUsageFlags usage, struct mapped *out)
{
    memset(out, 0, sizeof(*out));
    VkBufferCreateInfo bi = { .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO };
    bi.size = size;
    bi.usage = usage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(device, &bi, NULL, &out->buffer) != VK_SUCCESS)
        return 0;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, out->buffer, &req);
    const VkMemoryPropertyFlags want =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = 0;
    while (type < memory->memoryTypeCount &&
           (!((req.memoryTypeBits >> type) & 1) ||
            (memory->memoryTypes[type].propertyFlags & want) != want))
        ++type;
    VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    return type < memory->memoryTypeCount &&
           vkAllocateMemory(device, &ai, NULL, &out->memory) == VK_SUCCESS &&
           vkBindBufferMemory(device, out->buffer, out->memory, 0) == VK_SUCCESS &&
           vkMapMemory(device, out->memory, 0, VK_WHOLE_SIZE, 0, (void **)&out->data) == VK_SUCCESS;
}

/* The first memory type of `bits` with every property of `want`, or
 * UINT32_MAX. */
static inline uint32_t loader_memory_type(VkPhysicalDevice physical, uint32_t bits, VkMemoryPropertyFlags want)
{
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(physical, &props);
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & want) == want)
            return i;
    return UINT32_MAX;
}

/* The first host-visible, coherent memory type of `bits`, or UINT32_MAX. */
static inline uint32_t loader_host_memory_type(VkPhysicalDevice physical, uint32_t bits)
{
    return loader_memory_type(physical, bits,
                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

/* A 2D image of `format`, `width` x `height`, one level and `layers`
 * layers, one sample, of `tiling` and `usage`, undefined at first. */
static inline VkImageCreateInfo loader_image_2d_info(VkFormat format, uint32_t width, uint32_t height, uint32_t layers,
                                                     VkImageTiling tiling, VkImageUsageFlags usage)
{
    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent.width = width;
    ii.extent.height = height;
    ii.extent.depth = 1;
    ii.mipLevels = 1;
    ii.arrayLayers = layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = tiling;
    ii.usage = usage;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return ii;
}

/* A view of the first level and `layers` layers of `image` (an array view
 * when there are several) with `aspects`; null on failure. */
static inline VkImageView loader_image_view(VkDevice device, VkImage image, VkFormat format,
                                            VkImageAspectFlags aspects, uint32_t layers)
{
    VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
    vi.image = image;
    vi.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange.aspectMask = aspects;
    vi.subresourceRange.levelCount = 1;
    vi.subresourceRange.layerCount = layers;
    VkImageView view = VK_NULL_HANDLE;
    return vkCreateImageView(device, &vi, NULL, &view) == VK_SUCCESS ? view : VK_NULL_HANDLE;
}

/* A framebuffer of `pass` over the `count` attachments `views`; null on
 * failure. */
static inline VkFramebuffer loader_framebuffer_of(VkDevice device, VkRenderPass pass, uint32_t count,
                                                  const VkImageView *views, uint32_t width, uint32_t height,
                                                  uint32_t layers)
{
    VkFramebufferCreateInfo fi = { .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO };
    fi.renderPass = pass;
    fi.attachmentCount = count;
    fi.pAttachments = views;
    fi.width = width;
    fi.height = height;
    fi.layers = layers;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    return vkCreateFramebuffer(device, &fi, NULL, &framebuffer) == VK_SUCCESS ? framebuffer : VK_NULL_HANDLE;
}

/* The same over the one attachment `view`. */
static inline VkFramebuffer loader_framebuffer(VkDevice device, VkRenderPass pass, VkImageView view, uint32_t width,
                                               uint32_t height, uint32_t layers)
{
    return loader_framebuffer_of(device, pass, 1, &view, width, height, layers);
}

/* An image bound to host-visible memory of its own (`data` is set only
 * where the caller maps it). */
struct mapped_image {
    VkImage image;
    VkDeviceMemory memory;
    uint8_t *data;
    VkDeviceSize size;
};

/* 1 when the image of `info` is made and bound to memory of its own of the
 * first type with every property of `want`; 0 on failure. */
static inline int make_bound_image(VkPhysicalDevice physical, VkDevice device, const VkImageCreateInfo *info,
                                   VkMemoryPropertyFlags want, struct mapped_image *out)
{
    memset(out, 0, sizeof(*out));
    if (vkCreateImage(device, info, NULL, &out->image) != VK_SUCCESS)
        return 0;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, out->image, &req);
    VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = loader_memory_type(physical, req.memoryTypeBits, want);
    out->size = req.size;
    return ai.memoryTypeIndex != UINT32_MAX && vkAllocateMemory(device, &ai, NULL, &out->memory) == VK_SUCCESS &&
           vkBindImageMemory(device, out->image, out->memory, 0) == VK_SUCCESS;
}

/* The same in host-visible, coherent memory. */
static inline int make_mapped_image(VkPhysicalDevice physical, VkDevice device, const VkImageCreateInfo *info,
                                    struct mapped_image *out)
{
    return make_bound_image(physical, device, info,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, out);
}

static inline void free_mapped_image(VkDevice device, struct mapped_image *i)
{
    vkDestroyImage(device, i->image, NULL);
    vkFreeMemory(device, i->memory, NULL);
}

static inline void free_mapped(VkDevice device, struct mapped *m)
{
    vkDestroyBuffer(device, m->buffer, NULL);
    vkFreeMemory(device, m->memory, NULL);
}

#endif
