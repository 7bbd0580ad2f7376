/* Instanced draws through the Vulkan loader on the simulated GPU: a quad
 * strip from a per-vertex buffer, moved per instance by gl_InstanceIndex
 * times a pushed step and coloured from an instance-rate buffer, drawn
 * into a cleared linear host-visible RGBA8 image four times in one render
 * pass: instances 1 to 3 (first instance 1) with one step, instances 0 and
 * 1 with new push constants, instance 3 alone, then instance 2 of an
 * indexed draw whose vertex offset reaches the strip. The shader also
 * reads gl_BaseInstance and gl_BaseVertex (the first vertex of a plain
 * draw, the vertex offset of an indexed one), which move the quad off its
 * place when they are wrong. Quad edges lie on pixel boundaries, so every
 * pixel has one right value (later draws and instances cover earlier
 * ones); every pixel, the row padding and the memory behind the image are
 * compared. Exits 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_instanced"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"
#include "vk_loader_quad.h"

#include "vk_loader_instanced_vert.h"
#include "vk_loader_triangle_frag.h"

#define WIDTH 40
#define HEIGHT 24
#define GUARD 0xA5

/* The quad covers pixels [2, 10) x [2, 8); a step of (0.5, 0.25) in NDC is
 * (10, 3) pixels. */
#define QX0 2
#define QY0 2
#define QX1 10
#define QY1 8

static float ndc_x(int px) { return 2.0f * (float)px / WIDTH - 1.0f; }
static float ndc_y(int py) { return 2.0f * (float)py / HEIGHT - 1.0f; }

/* Colours of instances 0 to 3, multiples of 0.2 (exact in 8-bit unorm). */
static const float instance_colours[4][4] = {
    { 1.0f, 0.2f, 0.0f, 1.0f },
    { 0.2f, 0.4f, 0.6f, 1.0f },
    { 0.8f, 0.0f, 0.4f, 1.0f },
    { 0.0f, 1.0f, 0.2f, 0.6f },
};

struct draw {
    uint32_t instances, first;
    float step[4];              /* xy: the step; z: the first instance, w: the base vertex */
    int dx, dy;                 /* the step in pixels */
    int32_t vertex_offset;      /* indexed draws (0: vkCmdDraw) */
};

#define DRAWS 4
static const struct draw draws[DRAWS] = {
    { 3, 1, { 0.5f, 0.25f, 1.0f, 4.0f }, 10, 3, 0 },
    { 2, 0, { 0.0f, 0.5f, 0.0f, 4.0f }, 0, 6, 0 },
    { 1, 3, { 0.25f, 0.25f, 3.0f, 4.0f }, 5, 3, 0 },  /* one instance: the slots divided by a power of two */
    /* Indexed: vertex offset 4 reaches the same quad. */
    { 1, 2, { 0.25f, 0.0f, 2.0f, 4.0f }, 5, 0, 4 },
};

static VkShaderModule module(VkDevice device, const uint32_t *code, size_t bytes)
{
    const VkShaderModule m = loader_shader_module(device, code, bytes);
    CHECK(m != VK_NULL_HANDLE);
    return m;
}

/* Positions per vertex from binding 0, offsets per instance from binding 1. */
static VkPipeline make_pipeline(VkDevice device, VkRenderPass pass, VkPipelineLayout layout, VkShaderModule vs,
                                VkShaderModule fs)
{
    const VkVertexInputBindingDescription bindings[2] = {
        { 0, 4 * sizeof(float), VK_VERTEX_INPUT_RATE_VERTEX },
        { 1, 4 * sizeof(float), VK_VERTEX_INPUT_RATE_INSTANCE },
    };
    const VkVertexInputAttributeDescription attributes[2] = {
        { 0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0 },
        { 1, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 0 },
    };
    VkPipelineVertexInputStateCreateInfo vertex_input = {
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO };
    vertex_input.vertexBindingDescriptionCount = 2;
    vertex_input.pVertexBindingDescriptions = bindings;
    vertex_input.vertexAttributeDescriptionCount = 2;
    vertex_input.pVertexAttributeDescriptions = attributes;
    const VkPipeline pipeline = loader_pipeline_with_input(device, pass, layout, vs, fs, &vertex_input,
                                                           VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_FALSE, WIDTH,
                                                           HEIGHT, VK_SAMPLE_COUNT_1_BIT, NULL);
    CHECK(pipeline != VK_NULL_HANDLE);
    return pipeline;
}

static uint8_t unorm8(float v)
{
    return (uint8_t)(v * 255.0f + 0.5f);
}

static void run(VkPhysicalDevice physical, VkDevice device)
{
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkImageCreateInfo ii =
        loader_image_2d_info(format, WIDTH, HEIGHT, 1, VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    struct mapped_image image;
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    struct mapped vertices, colours, indices;
    const int made = make_mapped_image(physical, device, &ii, &image) &&
                     make_mapped(device, &memory, 8 * 4 * sizeof(float), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                 &vertices) &&
                     make_mapped(device, &memory, 4 * sizeof(uint16_t), VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                                 &indices) &&
                     make_mapped(device, &memory, sizeof(instance_colours), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                 &colours);
    CHECK(made);
    uint8_t *pixels = NULL;
    CHECK(made && vkMapMemory(device, image.memory, 0, VK_WHOLE_SIZE, 0, (void **)&pixels) == VK_SUCCESS);
    if (!pixels)
        return;
    memset(pixels, GUARD, (size_t)image.size);
    const VkImageSubresource s = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    VkSubresourceLayout sub;
    vkGetImageSubresourceLayout(device, image.image, &s, &sub);
    const float strip[4][4] = {
        { ndc_x(QX0), ndc_y(QY0), 0.5f, 1.0f },
        { ndc_x(QX1), ndc_y(QY0), 0.5f, 1.0f },
        { ndc_x(QX0), ndc_y(QY1), 0.5f, 1.0f },
        { ndc_x(QX1), ndc_y(QY1), 0.5f, 1.0f },
    };
    /* The strip twice: vertices 4 to 7 are what the indexed draw reaches
     * through its vertex offset; the first copy, moved away, shows a draw
     * that ignores the offset. */
    memcpy(vertices.data, strip, sizeof(strip));
    float moved[4][4];
    memcpy(moved, strip, sizeof(strip));
    for (int v = 0; v < 4; ++v)
        moved[v][0] += 4.0f;
    memcpy(vertices.data, moved, sizeof(moved));
    memcpy((float *)vertices.data + 16, strip, sizeof(strip));
    const uint16_t quad[4] = { 0, 1, 2, 3 };
    memcpy(indices.data, quad, sizeof(quad));
    memcpy(colours.data, instance_colours, sizeof(instance_colours));

    VkImageView view = loader_image_view(device, image.image, format, VK_IMAGE_ASPECT_COLOR_BIT, 1);
    CHECK(view != VK_NULL_HANDLE);
    VkRenderPass pass = loader_colour_pass(device, format);
    CHECK(pass != VK_NULL_HANDLE);
    VkFramebuffer framebuffer = loader_framebuffer(device, pass, view, WIDTH, HEIGHT, 1);
    CHECK(framebuffer != VK_NULL_HANDLE);

    VkShaderModule vs = module(device, vk_loader_instanced_vert, sizeof(vk_loader_instanced_vert));
    VkShaderModule fs = module(device, vk_loader_triangle_frag, sizeof(vk_loader_triangle_frag));
    const VkPushConstantRange range = { VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float) };
    VkPipelineLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineLayout(device, &li, NULL, &layout) == VK_SUCCESS);
    VkPipeline pipeline = make_pipeline(device, pass, layout, vs, fs);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = loader_begin_commands(device, &pool);
    CHECK(cb != VK_NULL_HANDLE);
    VkClearValue clear;
    memset(&clear, 0, sizeof(clear));
    clear.color.float32[3] = 1.0f;
    loader_begin_pass(cb, pass, framebuffer, WIDTH, HEIGHT, 1, &clear, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkBuffer buffers[2] = { vertices.buffer, colours.buffer };
    const VkDeviceSize offsets[2] = { 0, 0 };
    vkCmdBindVertexBuffers(cb, 0, 2, buffers, offsets);
    vkCmdBindIndexBuffer(cb, indices.buffer, 0, VK_INDEX_TYPE_UINT16);
    for (uint32_t d = 0; d < DRAWS; ++d) {
        vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(draws[d].step), draws[d].step);
        if (draws[d].vertex_offset)
            vkCmdDrawIndexed(cb, 4, draws[d].instances, 0, draws[d].vertex_offset, draws[d].first);
        else
            vkCmdDraw(cb, 4, draws[d].instances, 4, draws[d].first);
    }
    vkCmdEndRenderPass(cb);
    CHECK(loader_submit_and_wait(device, cb) == VK_SUCCESS);

    /* The expected image: the clear, then each draw's instances in order. */
    static uint8_t want[HEIGHT][WIDTH][4];
    for (uint32_t y = 0; y < HEIGHT; ++y)
        for (uint32_t x = 0; x < WIDTH; ++x) {
            const uint8_t black[4] = { 0, 0, 0, 255 };
            memcpy(want[y][x], black, 4);
        }
    for (uint32_t d = 0; d < DRAWS; ++d)
        for (uint32_t i = draws[d].first; i < draws[d].first + draws[d].instances; ++i)
            for (int y = QY0 + draws[d].dy * (int)i; y < QY1 + draws[d].dy * (int)i; ++y)
                for (int x = QX0 + draws[d].dx * (int)i; x < QX1 + draws[d].dx * (int)i; ++x)
                    if (x >= 0 && x < WIDTH && y >= 0 && y < HEIGHT)
                        for (int c = 0; c < 4; ++c)
                            want[y][x][c] = unorm8(instance_colours[i][c]);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < HEIGHT; ++y) {
        const uint8_t *row = pixels + sub.offset + y * sub.rowPitch;
        for (uint32_t x = 0; x < WIDTH; ++x)
            if (memcmp(row + 4 * x, want[y][x], 4) != 0 && wrong++ < 6)
                fprintf(stderr, "vk_loader_instanced: pixel (%u, %u) is %02x%02x%02x%02x, not %02x%02x%02x%02x\n", x,
                        y, row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3], want[y][x][0], want[y][x][1],
                        want[y][x][2], want[y][x][3]);
        for (VkDeviceSize i = 4 * WIDTH; i < sub.rowPitch && y + 1 < HEIGHT; ++i)
            wrong += row[i] != GUARD;
    }
    for (VkDeviceSize i = sub.offset + sub.size; i < image.size; ++i)
        wrong += pixels[i] != GUARD;
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_instanced: every pixel of seven instances in four draws is right\n");

    vkDestroyCommandPool(device, pool, NULL);
    vkDestroyPipeline(device, pipeline, NULL);
    vkDestroyPipelineLayout(device, layout, NULL);
    vkDestroyShaderModule(device, vs, NULL);
    vkDestroyShaderModule(device, fs, NULL);
    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    vkDestroyImageView(device, view, NULL);
    vkUnmapMemory(device, image.memory);
    free_mapped_image(device, &image);
    free_mapped(device, &vertices);
    free_mapped(device, &colours);
    free_mapped(device, &indices);
}

int main(void)
{
    struct loader_device d;
    if (!loader_device_open_extended("vk_loader_instanced", NULL, "VK_KHR_shader_draw_parameters", &d))
        return 1;
    run(d.physical, d.device);
    loader_device_close(&d);
    return failures ? 1 : 0;
}
