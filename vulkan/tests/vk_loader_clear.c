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
#include "vk_loader_quad.h"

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

    VkRenderPass pass = loader_colour_pass(device, format);
    CHECK(pass != VK_NULL_HANDLE);
    struct loader_layers target;
    CHECK(loader_layers_create(physical, device, pass, WIDTH, HEIGHT, layers, GUARD, &target));
    if (!target.pixels)
        return;

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = loader_begin_commands(device, &pool);
    CHECK(buffer != VK_NULL_HANDLE);
    VkClearValue clear;
    clear.color.float32[0] = 0.0f;
    clear.color.float32[1] = 1.0f;
    clear.color.float32[2] = 0.25f;
    clear.color.float32[3] = 1.0f;
    loader_begin_pass(buffer, pass, target.framebuffer, WIDTH, HEIGHT, 1, &clear, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdEndRenderPass(buffer);
    CHECK(loader_submit_and_wait(device, buffer) == VK_SUCCESS);

    /* 0.25 rounds to 64 in 8-bit unorm. */
    const uint8_t want[4] = { 0x00, 0xFF, 0x40, 0xFF };
    const uint32_t wrong = loader_layers_wrong(&target, NULL, want, GUARD);
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_clear: %u layers of %u x %u hold the clear colour\n", layers, WIDTH,
               HEIGHT);

    vkDestroyCommandPool(device, pool, NULL);
    loader_layers_destroy(device, &target);
    vkDestroyRenderPass(device, pass, NULL);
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
