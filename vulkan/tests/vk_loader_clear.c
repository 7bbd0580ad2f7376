/* A render pass that clears and stores a linear host-visible RGBA8 image,
 * through the Vulkan loader: recorded, submitted and waited for, then every
 * pixel of every layer must hold the clear colour and the row padding and
 * the memory behind the image must be untouched. A second run puts the
 * Khronos validation layer in between, which must have nothing to say.
 * Exits 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_clear"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"

#define WIDTH 37
#define HEIGHT 21
#define GUARD 0xA5

static void run(VkPhysicalDevice physical, VkDevice device)
{
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkImageFormatProperties limits;
    CHECK(vkGetPhysicalDeviceImageFormatProperties(physical, format, VK_IMAGE_TYPE_2D,
                                                   VK_IMAGE_TILING_LINEAR,
                                                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 0,
                                                   &limits) == VK_SUCCESS);
    const uint32_t layers = limits.maxArrayLayers < 3 ? limits.maxArrayLayers : 3;

    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent.width = WIDTH;
    ii.extent.height = HEIGHT;
    ii.extent.depth = 1;
    ii.mipLevels = 1;
    ii.arrayLayers = layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_LINEAR;
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    struct mapped_image image;
    CHECK(make_mapped_image(physical, device, &ii, &image));
    uint8_t *pixels = NULL;
    CHECK(vkMapMemory(device, image.memory, 0, VK_WHOLE_SIZE, 0, (void **)&pixels) == VK_SUCCESS);
    if (!pixels)
        return;
    memset(pixels, GUARD, (size_t)image.size);
    VkSubresourceLayout sub[3];
    for (uint32_t l = 0; l < layers; ++l) {
        const VkImageSubresource s = { VK_IMAGE_ASPECT_COLOR_BIT, 0, l };
        vkGetImageSubresourceLayout(device, image.image, &s, &sub[l]);
    }

    VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
    vi.image = image.image;
    vi.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    vi.subresourceRange.levelCount = 1;
    vi.subresourceRange.layerCount = layers;
    VkImageView view = VK_NULL_HANDLE;
    CHECK(vkCreateImageView(device, &vi, NULL, &view) == VK_SUCCESS);

    VkRenderPass pass = loader_colour_pass(device, format);
    CHECK(pass != VK_NULL_HANDLE);
    VkFramebufferCreateInfo fi = { .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO };
    fi.renderPass = pass;
    fi.attachmentCount = 1;
    fi.pAttachments = &view;
    fi.width = WIDTH;
    fi.height = HEIGHT;
    fi.layers = layers;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    CHECK(vkCreateFramebuffer(device, &fi, NULL, &framebuffer) == VK_SUCCESS);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = loader_begin_commands(device, &pool);
    CHECK(buffer != VK_NULL_HANDLE);
    VkClearValue clear;
    clear.color.float32[0] = 0.0f;
    clear.color.float32[1] = 1.0f;
    clear.color.float32[2] = 0.25f;
    clear.color.float32[3] = 1.0f;
    VkRenderPassBeginInfo rb = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO };
    rb.renderPass = pass;
    rb.framebuffer = framebuffer;
    rb.renderArea.extent.width = WIDTH;
    rb.renderArea.extent.height = HEIGHT;
    rb.clearValueCount = 1;
    rb.pClearValues = &clear;
    vkCmdBeginRenderPass(buffer, &rb, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdEndRenderPass(buffer);
    CHECK(loader_submit_and_wait(device, buffer) == VK_SUCCESS);

    /* 0.25 rounds to 64 in 8-bit unorm. */
    const uint8_t want[4] = { 0x00, 0xFF, 0x40, 0xFF };
    uint32_t wrong = 0;
    VkDeviceSize end = 0;
    for (uint32_t l = 0; l < layers; ++l) {
        const uint8_t *base = pixels + sub[l].offset;
        for (uint32_t y = 0; y < HEIGHT; ++y) {
            const uint8_t *row = base + y * sub[l].rowPitch;
            for (uint32_t x = 0; x < WIDTH; ++x)
                wrong += memcmp(row + 4 * x, want, 4) != 0;
            for (VkDeviceSize i = 4 * WIDTH; i < sub[l].rowPitch && y + 1 < HEIGHT; ++i)
                wrong += row[i] != GUARD;
        }
        if (sub[l].offset + sub[l].size > end)
            end = sub[l].offset + sub[l].size;
    }
    for (VkDeviceSize i = end; i < image.size; ++i)
        wrong += pixels[i] != GUARD;
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_clear: %u layers of %u x %u hold the clear colour\n", layers, WIDTH,
               HEIGHT);

    vkDestroyCommandPool(device, pool, NULL);
    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    vkDestroyImageView(device, view, NULL);
    vkUnmapMemory(device, image.memory);
    free_mapped_image(device, &image);
}

int main(void)
{
    struct loader_device d;
    if (!loader_device_open("vk_loader_clear", &d))
        return 1;
    run(d.physical, d.device);
    loader_device_close(&d);
    return failures ? 1 : 0;
}
