/* The first triangle: a pipeline from glslangValidator's vertex and
 * fragment SPIR-V draws one triangle with its colour from a host-visible
 * vertex buffer into a cleared linear host-visible RGBA8 image, through the
 * Vulkan loader on the simulated GPU. Every pixel equals a CPU rasteriser's
 * (pixel centres, the top-left rule in row order from the top: the
 * diagonal edge runs exactly through the centre of pixel (18, 10)), the row
 * padding and the memory behind the image are untouched. A second run puts the Khronos
 * validation layer in between, which must have nothing to say. With the
 * argument "derivatives" a triangle over the whole image runs a fragment
 * shader of screen derivatives, and every pixel holds the values of its
 * quad's lanes (quads past the image's right edge have helper lanes).
 * Exits 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_triangle"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"
#include "vk_loader_quad.h"
#include "../../egl/tests/reference_raster.h"

#include "vk_loader_triangle_vert.h"
#include "vk_loader_triangle_frag.h"
#include "vk_loader_derivatives_frag.h"

#define WIDTH 37
#define HEIGHT 21
#define GUARD 0xA5

static VkShaderModule module(VkDevice device, const uint32_t *code, size_t bytes)
{
    const VkShaderModule m = loader_shader_module(device, code, bytes);
    CHECK(m != VK_NULL_HANDLE);
    return m;
}

/* {position, colour} of the three corners: the triangle covers the half of
 * the image above the diagonal from the bottom-left to the top-right. */
static const float corners[3][8] = {
    { -1.0f, -1.0f, 0.5f, 1.0f, 1.0f, 0.0f, 0.5f, 1.0f },
    { 1.0f, -1.0f, 0.5f, 1.0f, 1.0f, 0.0f, 0.5f, 1.0f },
    { -1.0f, 1.0f, 0.5f, 1.0f, 1.0f, 0.0f, 0.5f, 1.0f },
};

/* The triangle of the derivatives run: its corners clip to the image. */
static const float whole[3][8] = {
    { -1.0f, -1.0f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f },
    { 3.0f, -1.0f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f },
    { -1.0f, 3.0f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f },
};

/* What the derivatives shader writes at (x, y): d/dx of x * y is the row,
 * d/dy the column, fine of the pixel's own, coarse of its quad's first
 * (even) one; each plus 10. */
static void derivatives_at(uint32_t x, uint32_t y, uint8_t out[4])
{
    out[0] = (uint8_t)(y + 10);
    out[1] = (uint8_t)((y & ~1u) + 10);
    out[2] = (uint8_t)(x + 10);
    out[3] = (uint8_t)((x & ~1u) + 10);
}

static void run(VkPhysicalDevice physical, VkDevice device, int derivatives)
{
    const float(*const drawn)[8] = derivatives ? whole : corners;
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkRenderPass pass = loader_colour_pass(device, format);
    CHECK(pass != VK_NULL_HANDLE);
    struct loader_layers image;
    CHECK(loader_layers_create(physical, device, pass, WIDTH, HEIGHT, 1, GUARD, &image));
    if (!image.pixels)
        return;
    const uint8_t *pixels = image.pixels;
    const VkSubresourceLayout sub = image.layout[0];

    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    struct mapped vertices;
    CHECK(make_mapped(device, &memory, sizeof(corners), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices));
    if (vertices.data)
        memcpy(vertices.data, drawn, sizeof(corners));

    /* The pipeline. */
    VkShaderModule vs = module(device, vk_loader_triangle_vert, sizeof(vk_loader_triangle_vert));
    VkShaderModule fs = derivatives ? module(device, vk_loader_derivatives_frag, sizeof(vk_loader_derivatives_frag))
                                    : module(device, vk_loader_triangle_frag, sizeof(vk_loader_triangle_frag));
    VkPipelineLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    VkPipelineLayout layout = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineLayout(device, &li, NULL, &layout) == VK_SUCCESS);
    VkPipeline pipeline = loader_passthrough_pipeline(device, pass, layout, vs, fs,
                                                      VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_FALSE, WIDTH, HEIGHT);
    CHECK(pipeline != VK_NULL_HANDLE);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = loader_begin_commands(device, &pool);
    CHECK(buffer != VK_NULL_HANDLE);
    VkClearValue clear;
    clear.color.float32[0] = 0.0f;
    clear.color.float32[1] = 1.0f;
    clear.color.float32[2] = 0.25f;
    clear.color.float32[3] = 1.0f;
    loader_begin_pass(buffer, pass, image.framebuffer, WIDTH, HEIGHT, 1, &clear, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(buffer, 0, 1, &vertices.buffer, &zero);
    vkCmdDraw(buffer, 3, 1, 0, 0);
    vkCmdEndRenderPass(buffer);
    CHECK(loader_submit_and_wait(device, buffer) == VK_SUCCESS);

    /* 0.25 and 0.5 round to 64 and 128 in 8-bit unorm. The reference:
     * rows from the top as the framebuffer's, the flat colour as a 1 x 1
     * texture. */
    const uint8_t background[4] = { 0x00, 0xFF, 0x40, 0xFF };
    const uint8_t colour[4] = { 0xFF, 0x00, 0x80, 0xFF };
    static uint8_t want[HEIGHT * WIDTH * 4], any[HEIGHT * WIDTH];
    static float depth[HEIGHT * WIDTH];
    for (uint32_t i = 0; i < WIDTH * HEIGHT; ++i) {
        memcpy(want + 4 * i, background, 4);
        depth[i] = 1.0f;
    }
    memset(any, 0, sizeof(any));
    struct ref_target target = { WIDTH, HEIGHT, want, depth, any, 1 };
    const struct ref_texture flat = { 1, 1, colour, 0, 0, NULL };
    struct ref_vertex v[3];
    for (int k = 0; k < 3; ++k) {
        memcpy(v[k].clip, corners[k], sizeof(v[k].clip));
        v[k].coord[0] = v[k].coord[1] = 0.5f;
    }
    ref_draw_triangle(&target, v, &flat);
    if (derivatives)
        for (uint32_t y = 0; y < HEIGHT; ++y)
            for (uint32_t x = 0; x < WIDTH; ++x)
                derivatives_at(x, y, want + 4 * (y * WIDTH + x));
    uint32_t wrong = 0, inside = 0, outside = 0;
    for (uint32_t y = 0; y < HEIGHT; ++y) {
        const uint8_t *row = pixels + sub.offset + y * sub.rowPitch;
        for (uint32_t x = 0; x < WIDTH; ++x) {
            const uint8_t *w = want + 4 * (y * WIDTH + x);
            const int in = derivatives || memcmp(w, colour, 4) == 0;
            inside += in;
            outside += !in;
            if (memcmp(row + 4 * x, w, 4) != 0 && wrong++ < 4)
                fprintf(stderr, "vk_loader_triangle: pixel (%u, %u) is %02x%02x%02x%02x, not %02x%02x%02x%02x\n", x,
                        y, row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3], w[0], w[1], w[2], w[3]);
        }
        for (VkDeviceSize i = 4 * WIDTH; i < sub.rowPitch && y + 1 < HEIGHT; ++i)
            wrong += row[i] != GUARD;
    }
    for (VkDeviceSize i = sub.offset + sub.size; i < image.image.size; ++i)
        wrong += pixels[i] != GUARD;
    CHECK(wrong == 0);
    CHECK(inside > 0 && (outside > 0 || derivatives));
    if (wrong == 0 && derivatives)
        printf("vk_loader_triangle: the derivatives of all %u pixels are right\n", inside);
    else if (wrong == 0)
        printf("vk_loader_triangle: %u pixels inside and %u outside the triangle are right\n",
               inside, outside);

    vkDestroyCommandPool(device, pool, NULL);
    vkDestroyPipeline(device, pipeline, NULL);
    vkDestroyPipelineLayout(device, layout, NULL);
    vkDestroyShaderModule(device, vs, NULL);
    vkDestroyShaderModule(device, fs, NULL);
    loader_layers_destroy(device, &image);
    vkDestroyRenderPass(device, pass, NULL);
    free_mapped(device, &vertices);
}

int main(int argc, char **argv)
{
    const int derivatives = argc > 1 && strcmp(argv[1], "derivatives") == 0;
    if (argc > 1 && !derivatives) {
        fprintf(stderr, "vk_loader_triangle: unknown argument %s\n", argv[1]);
        return 1;
    }
    struct loader_device d;
    if (!loader_device_open("vk_loader_triangle", &d))
        return 1;
    run(d.physical, d.device, derivatives);
    loader_device_close(&d);
    return failures ? 1 : 0;
}
