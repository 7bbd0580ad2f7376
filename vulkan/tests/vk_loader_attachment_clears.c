/* vkCmdClearAttachments inside a render pass on the simulated GPU, through
 * the Vulkan loader: a three-layer RGBA8 framebuffer is cleared by the
 * render pass, then rectangles over some of its layers are cleared again,
 * recorded in the primary or in a secondary command buffer executed inside
 * the pass (one call with more rectangles than are kept on the stack).
 * Every pixel of every layer must hold the colour its
 * rectangles give it (the pass's colour elsewhere), and the row padding
 * and the memory behind the image must be untouched. A second run puts the
 * Khronos validation layer in between, which must have nothing to say.
 * Exits 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_attachment_clears"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"
#include "vk_loader_quad.h"

#define WIDTH 37
#define HEIGHT 21
#define LAYERS 3
#define GUARD 0xA5

/* The clears: rectangles with their layers and the colour they write, in
 * recording order (a later one wins where they overlap). */
struct clear_case {
    VkClearRect rect;
    uint8_t colour[4];
};

static const struct clear_case cases[] = {
    { { { { 3, 2 }, { 10, 5 } }, 0, 2 }, { 0xFF, 0x00, 0x00, 0xFF } },
    { { { { 20, 9 }, { 17, 12 } }, 1, 2 }, { 0x00, 0x00, 0xFF, 0x80 } },
    { { { { 8, 4 }, { 16, 3 } }, 1, 1 }, { 0x40, 0x80, 0xC0, 0xFF } },
    { { { { 0, 20 }, { 1, 1 } }, 2, 1 }, { 0x11, 0x22, 0x33, 0x44 } },
};
#define CASES (sizeof(cases) / sizeof(cases[0]))

static const uint8_t pass_colour[4] = { 0x00, 0xFF, 0x40, 0xFF };

/* Then one call with more rectangles than the recording keeps at hand:
 * every other pixel of row 16 of layer 0 (x = 0, 2, ..., 34). */
#define ROW_RECTS 18
static const uint8_t row_colour[4] = { 0xFF, 0xFF, 0x00, 0xFF };

static void expected_pixel(uint32_t layer, uint32_t x, uint32_t y, uint8_t out[4])
{
    memcpy(out, pass_colour, 4);
    for (uint32_t i = 0; i < CASES; ++i) {
        const VkClearRect *r = &cases[i].rect;
        if (layer >= r->baseArrayLayer && layer < r->baseArrayLayer + r->layerCount &&
            x >= (uint32_t)r->rect.offset.x && x < r->rect.offset.x + r->rect.extent.width &&
            y >= (uint32_t)r->rect.offset.y && y < r->rect.offset.y + r->rect.extent.height)
            memcpy(out, cases[i].colour, 4);
    }
    if (layer == 0 && y == 16 && x % 2 == 0 && x / 2 < ROW_RECTS)
        memcpy(out, row_colour, 4);
}

static void record_clears(VkCommandBuffer buffer)
{
    for (uint32_t i = 0; i < CASES; ++i) {
        VkClearAttachment a = { VK_IMAGE_ASPECT_COLOR_BIT, 0, { { { 0 } } } };
        for (int c = 0; c < 4; ++c)
            a.clearValue.color.float32[c] = cases[i].colour[c] / 255.0f;
        vkCmdClearAttachments(buffer, 1, &a, 1, &cases[i].rect);
    }
    VkClearAttachment a = { VK_IMAGE_ASPECT_COLOR_BIT, 0, { { { 0 } } } };
    for (int c = 0; c < 4; ++c)
        a.clearValue.color.float32[c] = row_colour[c] / 255.0f;
    VkClearRect row[ROW_RECTS];
    for (int32_t i = 0; i < ROW_RECTS; ++i) {
        const VkClearRect r = { { { 2 * i, 16 }, { 1, 1 } }, 0, 1 };
        row[i] = r;
    }
    vkCmdClearAttachments(buffer, 1, &a, ROW_RECTS, row);
}

static void run(VkPhysicalDevice physical, VkDevice device, int secondary)
{
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkRenderPass pass = loader_colour_pass(device, format);
    CHECK(pass != VK_NULL_HANDLE);
    struct loader_layers target;
    CHECK(loader_layers_create(physical, device, pass, WIDTH, HEIGHT, LAYERS, GUARD, &target));
    if (!target.pixels)
        return;

    VkCommandPoolCreateInfo pi = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    VkCommandPool pool = VK_NULL_HANDLE;
    CHECK(vkCreateCommandPool(device, &pi, NULL, &pool) == VK_SUCCESS);
    VkCommandBufferAllocateInfo bi = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO };
    bi.commandPool = pool;
    bi.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    bi.commandBufferCount = 1;
    VkCommandBuffer buffer = VK_NULL_HANDLE, inner = VK_NULL_HANDLE;
    CHECK(vkAllocateCommandBuffers(device, &bi, &buffer) == VK_SUCCESS);
    if (secondary) {
        bi.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        CHECK(vkAllocateCommandBuffers(device, &bi, &inner) == VK_SUCCESS);
        VkCommandBufferInheritanceInfo inherit = {
            .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO };
        inherit.renderPass = pass;
        VkCommandBufferBeginInfo sb = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
        sb.flags = VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
        sb.pInheritanceInfo = &inherit;
        CHECK(vkBeginCommandBuffer(inner, &sb) == VK_SUCCESS);
        record_clears(inner);
        CHECK(vkEndCommandBuffer(inner) == VK_SUCCESS);
    }
    VkCommandBufferBeginInfo begin = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
    CHECK(vkBeginCommandBuffer(buffer, &begin) == VK_SUCCESS);
    VkClearValue clear;
    for (int c = 0; c < 4; ++c)
        clear.color.float32[c] = pass_colour[c] / 255.0f;
    loader_begin_pass(buffer, pass, target.framebuffer, WIDTH, HEIGHT, 1, &clear,
                      secondary ? VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS : VK_SUBPASS_CONTENTS_INLINE);
    if (secondary)
        vkCmdExecuteCommands(buffer, 1, &inner);
    else
        record_clears(buffer);
    vkCmdEndRenderPass(buffer);
    CHECK(loader_submit_and_wait(device, buffer) == VK_SUCCESS);

    const uint32_t wrong = loader_layers_wrong(&target, expected_pixel, NULL, GUARD);
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_attachment_clears: %u rectangles over %u layers cleared from a %s\n",
               (unsigned)CASES, LAYERS, secondary ? "secondary" : "primary");

    vkDestroyCommandPool(device, pool, NULL);
    loader_layers_destroy(device, &target);
    vkDestroyRenderPass(device, pass, NULL);
}

int main(void)
{
    struct loader_device d;
    if (!loader_device_open("vk_loader_attachment_clears", &d))
        return 1;
    run(d.physical, d.device, 0);
    run(d.physical, d.device, 1);
    loader_device_close(&d);
    return failures ? 1 : 0;
}
