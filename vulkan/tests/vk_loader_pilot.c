/* Shaders whose work is partly the same for every invocation, drawn
 * through the Vulkan loader on the simulated GPU by a device with robust
 * buffer access (the case in which the compiler would move that work into
 * pilot programs). Both stages read push constants: the vertex stage
 * offsets the quad by shift * scale, the fragment stage writes
 * clamp(mix(tint, tint.wzyx, mix_by) + scale * shift). Two draws of one
 * quad in one render pass, with new push constants for the second and a
 * by-region barrier between them (the subpass depends on itself), must
 * leave every pixel of the linear host-visible RGBA8 image, its row
 * padding and the memory behind it exactly right; the barrier's job runs
 * on the simulated GPU like the draws. The same pass is recorded again
 * with draws of a pipeline without pilots around them: before the pilot
 * draws in their batch, after them, in batches of their own, and alone,
 * so a batch whose first pilot draw comes late, and batches without any,
 * are drawn as well. Exits 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_pilot"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"
#include "vk_loader_quad.h"

#include "vk_loader_pilot_vert.h"
#include "vk_loader_pilot_frag.h"
#include "vk_loader_triangle_vert.h"
#include "vk_loader_triangle_frag.h"

#define WIDTH 40
#define HEIGHT 24
#define GUARD 0xA5

/* The push constants both stages read. */
struct push {
    float shift[4], scale[4], tint[4], mix_by[4];
};

/* A draw: its push constants and what it must leave in [x0, x1) x [y0, y1)
 * (the quad [2, 16) x [3, 20) moved by shift.x * 20 pixels). Values
 * 0, 0.25, 0.75 and 1 are exact in every step, so each byte has one right
 * value. */
struct draw {
    struct push constants;
    uint32_t x0, y0, x1, y1;
    uint8_t rgba[4];
};

static const struct draw draws[2] = {
    { { { 0, 0, 0, 0 }, { 1, 1, 0, 0 }, { 1.0f, 0.25f, 0.0f, 1.0f }, { 0, 0, 0, 0 } },
      2, 3, 16, 20, { 0xFF, 0x40, 0x00, 0xFF } },
    /* mix_by 1: tint.wzyx = (1, 0.25, 0.75, 0); + (1, 0, 0, 0), clamped. */
    { { { 1, 0, 0, 0 }, { 1, 1, 0, 0 }, { 0.0f, 0.75f, 0.25f, 1.0f }, { 1, 1, 1, 1 } },
      22, 3, 36, 20, { 0xFF, 0x40, 0xBF, 0x00 } },
};

/* The pipeline without pilots draws the band [4, 36) x [21, 23) in its
 * vertices' colour (0.25, 0.75, 1, 1). */
#define BAND_X0 4
#define BAND_X1 36
#define BAND_Y0 21
#define BAND_Y1 23
static const uint8_t band_rgba[4] = { 0x40, 0xBF, 0xFF, 0xFF };

/* How a recording mixes the two pipelines: draws without pilots, the two
 * pilot draws (or none), then more draws without pilots. */
struct scenario {
    const char *name;
    uint32_t plain_before;
    uint32_t pilot_draws;
    uint32_t plain_after;
};
static const struct scenario scenarios[] = {
    { "pilot draws alone", 0, 2, 0 },
    { "no pilot draw", 3, 0, 0 },
    { "pilot draws late in their batch", 5, 2, 2 },
    { "pilot draws first in the second batch, a third batch without", 70, 2, 70 },
};

static VkShaderModule module(VkDevice device, const uint32_t *code, size_t bytes)
{
    const VkShaderModule m = loader_shader_module(device, code, bytes);
    CHECK(m != VK_NULL_HANDLE);
    return m;
}

static VkPipeline pipeline(VkDevice device, VkRenderPass pass, VkPipelineLayout layout)
{
    const VkShaderModule vs = module(device, vk_loader_pilot_vert, sizeof(vk_loader_pilot_vert));
    const VkShaderModule fs = module(device, vk_loader_pilot_frag, sizeof(vk_loader_pilot_frag));
    const VkPipeline p = loader_vec4_pipeline(device, pass, layout, vs, fs, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
                                              VK_FALSE, WIDTH, HEIGHT, VK_SAMPLE_COUNT_1_BIT, NULL, 1);
    CHECK(p != VK_NULL_HANDLE);
    vkDestroyShaderModule(device, vs, NULL);
    vkDestroyShaderModule(device, fs, NULL);
    return p;
}

/* One cleared and stored colour attachment the host reads afterwards, in
 * a subpass that depends on itself by region (fragment shader writes made
 * visible to fragment shader reads). */
static VkRenderPass self_dependent_pass(VkDevice device, VkFormat format)
{
    const VkAttachmentDescription a = loader_colour_attachment(format, VK_ATTACHMENT_LOAD_OP_CLEAR);
    const VkAttachmentReference ref = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription subpass = { 0 };
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &ref;
    VkSubpassDependency dependencies[2];
    memset(dependencies, 0, sizeof(dependencies));
    dependencies[0].srcStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    dependencies[0].dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    dependencies[0].srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    dependencies[0].dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    dependencies[0].dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
    dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependencies[1].dstStageMask = VK_PIPELINE_STAGE_HOST_BIT;
    dependencies[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dependencies[1].dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    VkRenderPassCreateInfo ri = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO };
    ri.attachmentCount = 1;
    ri.pAttachments = &a;
    ri.subpassCount = 1;
    ri.pSubpasses = &subpass;
    ri.dependencyCount = 2;
    ri.pDependencies = dependencies;
    VkRenderPass pass = VK_NULL_HANDLE;
    CHECK(vkCreateRenderPass(device, &ri, NULL, &pass) == VK_SUCCESS);
    return pass;
}

static void check_pixels(const uint8_t *pixels, VkDeviceSize size, const VkSubresourceLayout *layout,
                         const struct scenario *sc)
{
    static const uint8_t background[4] = { 0x00, 0x00, 0x00, 0xFF };
    const int band = sc->plain_before + sc->plain_after > 0;
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < HEIGHT; ++y) {
        const uint8_t *row = pixels + layout->offset + y * layout->rowPitch;
        for (uint32_t x = 0; x < WIDTH; ++x) {
            const uint8_t *want = background;
            for (uint32_t i = 0; i < sc->pilot_draws; ++i)
                if (x >= draws[i].x0 && x < draws[i].x1 && y >= draws[i].y0 && y < draws[i].y1)
                    want = draws[i].rgba;
            if (band && x >= BAND_X0 && x < BAND_X1 && y >= BAND_Y0 && y < BAND_Y1)
                want = band_rgba;
            if (memcmp(row + 4 * x, want, 4) != 0 && wrong++ < 4)
                fprintf(stderr, "vk_loader_pilot: %s: pixel (%u, %u) is %02x%02x%02x%02x\n", sc->name, x, y,
                        row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]);
        }
        for (VkDeviceSize i = 4 * WIDTH; i < layout->rowPitch && y + 1 < HEIGHT; ++i)
            wrong += row[i] != GUARD;
    }
    for (VkDeviceSize i = layout->offset + layout->size; i < size; ++i)
        wrong += pixels[i] != GUARD;
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_pilot: %s: all %u pixels are right\n", sc->name, WIDTH * HEIGHT);
}

/* The plain pipeline's band as a strip of {position, colour} vertices. */
static void write_band(float *v)
{
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t x = c & 1 ? BAND_X1 : BAND_X0, y = c & 2 ? BAND_Y1 : BAND_Y0;
        const float vertex[8] = { 2.0f * (float)x / WIDTH - 1.0f, 2.0f * (float)y / HEIGHT - 1.0f, 0.5f, 1.0f,
                                  0.25f, 0.75f, 1.0f, 1.0f };
        memcpy(v + 8 * c, vertex, sizeof(vertex));
    }
}

static void run(VkPhysicalDevice physical, VkDevice device)
{
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkImageCreateInfo ii =
        loader_image_2d_info(format, WIDTH, HEIGHT, 1, VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VkImage image = VK_NULL_HANDLE;
    CHECK(vkCreateImage(device, &ii, NULL, &image) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image, &req);
    VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = loader_host_memory_type(physical, req.memoryTypeBits);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t *pixels = NULL;
    CHECK(ai.memoryTypeIndex != UINT32_MAX && vkAllocateMemory(device, &ai, NULL, &memory) == VK_SUCCESS &&
          vkBindImageMemory(device, image, memory, 0) == VK_SUCCESS &&
          vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, (void **)&pixels) == VK_SUCCESS);
    if (!pixels)
        return;
    memset(pixels, GUARD, (size_t)req.size);
    const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    VkSubresourceLayout layout;
    vkGetImageSubresourceLayout(device, image, &sub, &layout);

    VkImageView view = loader_image_view(device, image, format, VK_IMAGE_ASPECT_COLOR_BIT, 1);
    CHECK(view != VK_NULL_HANDLE);
    const VkRenderPass pass = self_dependent_pass(device, format);
    VkFramebuffer framebuffer = loader_framebuffer(device, pass, view, WIDTH, HEIGHT, 1);
    CHECK(framebuffer != VK_NULL_HANDLE);

    const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    const VkPushConstantRange range = { stages, 0, sizeof(struct push) };
    VkPipelineLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &range;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineLayout(device, &li, NULL, &pipeline_layout) == VK_SUCCESS);
    const VkPipeline p = pipeline(device, pass, pipeline_layout);
    const VkShaderModule plain_vs = module(device, vk_loader_triangle_vert, sizeof(vk_loader_triangle_vert));
    const VkShaderModule plain_fs = module(device, vk_loader_triangle_frag, sizeof(vk_loader_triangle_frag));
    const VkPipeline plain = loader_passthrough_pipeline(device, pass, pipeline_layout, plain_vs, plain_fs,
                                                         VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_FALSE, WIDTH,
                                                         HEIGHT);
    CHECK(plain != VK_NULL_HANDLE);
    vkDestroyShaderModule(device, plain_vs, NULL);
    vkDestroyShaderModule(device, plain_fs, NULL);

    /* The quad [2, 16) x [3, 20) as a strip. */
    VkPhysicalDeviceMemoryProperties memory_properties;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);
    struct mapped vertices;
    CHECK(make_mapped(device, &memory_properties, 16 * sizeof(float), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices));
    if (vertices.data) {
        float *v = (float *)vertices.data;
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t x = c & 1 ? draws[0].x1 : draws[0].x0, y = c & 2 ? draws[0].y1 : draws[0].y0;
            v[4 * c + 0] = 2.0f * (float)x / WIDTH - 1.0f;
            v[4 * c + 1] = 2.0f * (float)y / HEIGHT - 1.0f;
            v[4 * c + 2] = 0.5f;
            v[4 * c + 3] = 1.0f;
        }
    }
    struct mapped band;
    CHECK(make_mapped(device, &memory_properties, 32 * sizeof(float), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &band));
    if (band.data)
        write_band((float *)band.data);

    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(device, 0, 0, &queue);
    VkCommandPoolCreateInfo pi = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    VkCommandPool pool = VK_NULL_HANDLE;
    CHECK(vkCreateCommandPool(device, &pi, NULL, &pool) == VK_SUCCESS);
    VkFenceCreateInfo fci = { .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO };
    VkFence fence = VK_NULL_HANDLE;
    CHECK(vkCreateFence(device, &fci, NULL, &fence) == VK_SUCCESS);
    const VkDeviceSize zero = 0;
    for (size_t s = 0; s < sizeof(scenarios) / sizeof(scenarios[0]); ++s) {
        const struct scenario *sc = &scenarios[s];
        memset(pixels, GUARD, (size_t)req.size);
        VkCommandBufferAllocateInfo bi = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO };
        bi.commandPool = pool;
        bi.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        bi.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        CHECK(vkAllocateCommandBuffers(device, &bi, &cb) == VK_SUCCESS);
        VkCommandBufferBeginInfo begin = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
        CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
        VkClearValue clear;
        memset(&clear, 0, sizeof(clear));
        clear.color.float32[3] = 1.0f;
        loader_begin_pass(cb, pass, framebuffer, WIDTH, HEIGHT, 1, &clear, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdPushConstants(cb, pipeline_layout, stages, 0, sizeof(struct push), &draws[0].constants);
        if (sc->plain_before) {
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, plain);
            vkCmdBindVertexBuffers(cb, 0, 1, &band.buffer, &zero);
            for (uint32_t n = 0; n < sc->plain_before; ++n)
                vkCmdDraw(cb, 4, 1, 0, 0);
        }
        if (sc->pilot_draws) {
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
            vkCmdBindVertexBuffers(cb, 0, 1, &vertices.buffer, &zero);
        }
        for (uint32_t i = 0; i < sc->pilot_draws; ++i) {
            if (i) {
                VkMemoryBarrier b = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
                b.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
                b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
                vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_DEPENDENCY_BY_REGION_BIT, 1, &b, 0,
                                     NULL, 0, NULL);
            }
            vkCmdPushConstants(cb, pipeline_layout, stages, 0, sizeof(struct push), &draws[i].constants);
            vkCmdDraw(cb, 4, 1, 0, 0);
        }
        if (sc->plain_after) {
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, plain);
            vkCmdBindVertexBuffers(cb, 0, 1, &band.buffer, &zero);
            for (uint32_t n = 0; n < sc->plain_after; ++n)
                vkCmdDraw(cb, 4, 1, 0, 0);
        }
        vkCmdEndRenderPass(cb);
        CHECK(vkEndCommandBuffer(cb) == VK_SUCCESS);
        VkSubmitInfo si = { .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO };
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        CHECK(vkResetFences(device, 1, &fence) == VK_SUCCESS);
        CHECK(vkQueueSubmit(queue, 1, &si, fence) == VK_SUCCESS);
        CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);
        check_pixels(pixels, req.size, &layout, sc);
        vkFreeCommandBuffers(device, pool, 1, &cb);
    }

    vkDestroyFence(device, fence, NULL);
    vkDestroyCommandPool(device, pool, NULL);
    free_mapped(device, &vertices);
    free_mapped(device, &band);
    vkDestroyPipeline(device, plain, NULL);
    vkDestroyPipeline(device, p, NULL);
    vkDestroyPipelineLayout(device, pipeline_layout, NULL);
    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    vkDestroyImageView(device, view, NULL);
    vkUnmapMemory(device, memory);
    vkDestroyImage(device, image, NULL);
    vkFreeMemory(device, memory, NULL);
}

int main(void)
{
    VkPhysicalDeviceFeatures features;
    memset(&features, 0, sizeof(features));
    features.robustBufferAccess = VK_TRUE;
    struct loader_device d;
    if (!loader_device_open_with("vk_loader_pilot", &features, &d))
        return 1;
    run(d.physical, d.device);
    loader_device_close(&d);
    return failures ? 1 : 0;
}
