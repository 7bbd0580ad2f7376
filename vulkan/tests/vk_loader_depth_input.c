/* A subpass that reads its depth/stencil attachment as an input attachment
 * and stores neither aspect, through the Vulkan loader: the render pass is
 * created, and its end draws the modify_depth program over the render area
 * of each layer on the simulated GPU. That draw writes only depth, which
 * the pass does not store, so what shows is that the pass is recorded,
 * submitted and completes with the colour attachment holding its clear
 * colour in every pixel of every layer, the row padding and the memory
 * behind the image untouched. A second run puts the Khronos validation
 * layer in between, which must have nothing to say. Exits 0 when every
 * check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_depth_input"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_quad.h"

#define WIDTH 37
#define HEIGHT 21
#define LAYERS 2
#define GUARD 0xA5

static VkImageView make_view(VkDevice device, VkImage image, VkFormat format, VkImageAspectFlags aspects)
{
    const VkImageView view = loader_image_view(device, image, format, aspects, LAYERS);
    CHECK(view != VK_NULL_HANDLE);
    return view;
}

static void run(VkPhysicalDevice physical, VkDevice device)
{
    const VkFormat colour_format = VK_FORMAT_R8G8B8A8_UNORM, depth_format = VK_FORMAT_D24_UNORM_S8_UINT;
    struct loader_layers target;
    CHECK(loader_layers_create(physical, device, VK_NULL_HANDLE, WIDTH, HEIGHT, LAYERS, GUARD, &target));
    if (!target.pixels)
        return;
    const VkImageCreateInfo di =
        loader_image_2d_info(depth_format, WIDTH, HEIGHT, LAYERS, VK_IMAGE_TILING_OPTIMAL,
                             VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT);
    struct mapped_image depth;
    CHECK(make_bound_image(physical, device, &di, 0, &depth));
    VkImageView views[2] = {
        target.view,
        make_view(device, depth.image, depth_format, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT),
    };

    /* The depth/stencil attachment: read-only in the subpass, as its depth
     * attachment and an input, neither aspect loaded or stored. */
    VkAttachmentDescription a[2];
    memset(a, 0, sizeof(a));
    a[0].format = colour_format;
    a[0].samples = VK_SAMPLE_COUNT_1_BIT;
    a[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a[0].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a[0].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    a[1] = a[0];
    a[1].format = depth_format;
    a[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
    const VkAttachmentReference colour_ref = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    const VkAttachmentReference depth_ref = { 1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL };
    VkSubpassDescription subpass;
    memset(&subpass, 0, sizeof(subpass));
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour_ref;
    subpass.pDepthStencilAttachment = &depth_ref;
    subpass.inputAttachmentCount = 1;
    subpass.pInputAttachments = &depth_ref;
    VkRenderPassCreateInfo ri = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO };
    ri.attachmentCount = 2;
    ri.pAttachments = a;
    ri.subpassCount = 1;
    ri.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    CHECK(vkCreateRenderPass(device, &ri, NULL, &pass) == VK_SUCCESS);
    VkFramebuffer framebuffer = loader_framebuffer_of(device, pass, 2, views, WIDTH, HEIGHT, LAYERS);
    CHECK(framebuffer != VK_NULL_HANDLE);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = loader_begin_commands(device, &pool);
    CHECK(buffer != VK_NULL_HANDLE);
    VkClearValue clears[2];
    memset(clears, 0, sizeof(clears));
    clears[0].color.float32[0] = 1.0f;
    clears[0].color.float32[2] = 0.25f;
    clears[0].color.float32[3] = 1.0f;
    clears[1].depthStencil.depth = 0.5f;
    loader_begin_pass(buffer, pass, framebuffer, WIDTH, HEIGHT, 2, clears, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdEndRenderPass(buffer);
    CHECK(loader_submit_and_wait(device, buffer) == VK_SUCCESS);

    /* 0.25 rounds to 64 in 8-bit unorm. */
    const uint8_t want[4] = { 0xFF, 0x00, 0x40, 0xFF };
    const uint32_t wrong = loader_layers_wrong(&target, NULL, want, GUARD);
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_depth_input: %u layers of %u x %u drawn, the colour kept\n", LAYERS, WIDTH, HEIGHT);

    vkDestroyCommandPool(device, pool, NULL);
    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    vkDestroyImageView(device, views[1], NULL);
    loader_layers_destroy(device, &target);
    free_mapped_image(device, &depth);
}

int main(void)
{
    struct loader_device d;
    if (!loader_device_open("vk_loader_depth_input", &d))
        return 1;
    run(d.physical, d.device);
    loader_device_close(&d);
    return failures ? 1 : 0;
}
