/* Point sprites through the Vulkan loader on the simulated GPU: the device
 * advertises geometryShader and enables it; six points are drawn as a
 * point list into a host-visible 64 x 64 RGBA8 target through a geometry
 * stage that makes each point a square of its own size, coloured by the
 * place in the square (s, t) and the point's blue. Every pixel is compared
 * with a rasteriser on the host: the squares' edges lie on pixel
 * boundaries, so each pixel centre is inside or outside a square without
 * ties; a pixel inside takes the colour of the last square covering it
 * (two squares overlap, so the draw order counts), two more squares cross
 * the target's edges, and every other pixel keeps the clear colour 0.
 * Exits 0 when every check holds. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_point_sprites"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_quad.h"

#include "vk_loader_triangle_vert.h"
#include "vk_loader_triangle_frag.h"
#include "vk_loader_point_sprite_geom.h"

#define SIZE 64
#define GUARD 0xA5

/* A sprite in pixels: its centre, its half-width and its blue. */
struct sprite {
    int x, y, half;
    float blue;
};

static const struct sprite sprites[] = {
    { 12, 12, 8, 0.0f },  { 40, 14, 6, 0.2f },
    { 20, 36, 10, 0.4f }, { 28, 42, 6, 0.6f }, /* over the one before */
    { 60, 56, 8, 0.8f },                       /* past the right and bottom edges */
    { 3, 58, 5, 1.0f },                        /* past the left edge */
};
#define SPRITES (sizeof(sprites) / sizeof(sprites[0]))

/* The colour the host expects at pixel (x, y), 0 for the clear colour; 1
 * when a sprite covers the pixel centre. */
static int expected(uint32_t x, uint32_t y, double want[4])
{
    int covered = 0;
    memset(want, 0, 4 * sizeof(double));
    const double cx = x + 0.5, cy = y + 0.5;
    for (uint32_t k = 0; k < SPRITES; ++k) {
        const struct sprite *s = &sprites[k];
        const double x0 = s->x - s->half, y0 = s->y - s->half, width = 2.0 * s->half;
        if (cx < x0 || cx > x0 + width || cy < y0 || cy > y0 + width)
            continue;
        want[0] = (cx - x0) / width * 255;
        want[1] = (cy - y0) / width * 255;
        want[2] = s->blue * 255;
        want[3] = 255;
        covered = 1;
    }
    return covered;
}

int main(void)
{
    struct loader_device d;
    VkPhysicalDeviceFeatures features;
    memset(&features, 0, sizeof(features));
    features.geometryShader = VK_TRUE;
    if (!loader_device_open_with("vk_loader_point_sprites", &features, &d))
        return 1;
    VkPhysicalDeviceFeatures supported;
    memset(&supported, 0, sizeof(supported));
    vkGetPhysicalDeviceFeatures(d.physical, &supported);
    CHECK(supported.geometryShader == VK_TRUE);
    VkDevice device = d.device;
    VkRenderPass pass;
    struct loader_target t;
    VkPipelineLayout layout;
    failures += loader_plain_target_open(d.physical, device, SIZE, GUARD, &pass, &t, &layout);
    const VkShaderModule modules[3] = {
        loader_shader_module(device, vk_loader_triangle_vert, sizeof(vk_loader_triangle_vert)),
        loader_shader_module(device, vk_loader_point_sprite_geom, sizeof(vk_loader_point_sprite_geom)),
        loader_shader_module(device, vk_loader_triangle_frag, sizeof(vk_loader_triangle_frag)),
    };
    CHECK(modules[0] && modules[1] && modules[2]);
    const VkShaderStageFlagBits kinds[3] = { VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_GEOMETRY_BIT,
                                             VK_SHADER_STAGE_FRAGMENT_BIT };
    VkPipelineShaderStageCreateInfo stages[3];
    loader_stage_infos(3, kinds, modules, stages);
    const VkPipeline pipeline = loader_position_colour_pipeline(device, pass, layout, 3, stages,
                                                                VK_PRIMITIVE_TOPOLOGY_POINT_LIST, NULL, SIZE);
    CHECK(pipeline != VK_NULL_HANDLE);

    /* Each point at its centre in clip coordinates, its colour (0, 0,
     * blue, half-width in clip units). */
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(d.physical, &memory);
    struct mapped vertices;
    CHECK(make_mapped(device, &memory, SPRITES * 32, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vertices));
    for (uint32_t k = 0; k < SPRITES && !failures; ++k) {
        const struct sprite *s = &sprites[k];
        const float scale = 2.0f / SIZE;
        const float v[8] = { s->x * scale - 1.0f, s->y * scale - 1.0f, 0.5f, 1.0f, 0.0f, 0.0f, s->blue,
                             s->half * scale };
        memcpy(vertices.data + 32 * k, v, sizeof(v));
    }
    if (failures)
        return 1;

    failures += loader_draw_and_wait(device, pass, &t, SIZE, GUARD, pipeline, vertices.buffer, SPRITES);
    uint32_t wrong = 0, lit = 0, want_lit = 0;
    for (uint32_t y = 0; y < SIZE; ++y)
        for (uint32_t x = 0; x < SIZE; ++x) {
            double want[4];
            const int covered = expected(x, y, want);
            want_lit += covered;
            const uint8_t *p = loader_target_pixel(&t, x, y);
            lit += p[3] != 0;
            /* The blue and alpha are the sprite's within rounding, the
             * clear colour exact. */
            int bad = p[3] != want[3] || fabs(p[2] - want[2]) > (covered ? 1.0 : 0.0);
            for (int c = 0; c < 2; ++c)
                bad |= fabs(p[c] - want[c]) > (covered ? 1.5 : 0.0);
            if (bad && wrong++ < 5)
                fprintf(stderr, "vk_loader_point_sprites: pixel %u, %u is %u %u %u %u, the host gives %.1f %.1f %.1f %.0f\n",
                        x, y, p[0], p[1], p[2], p[3], want[0], want[1], want[2], want[3]);
        }
    CHECK(wrong == 0);
    CHECK(lit == want_lit);

    free_mapped(device, &vertices);
    vkDestroyPipeline(device, pipeline, NULL);
    for (uint32_t k = 0; k < 3; ++k)
        vkDestroyShaderModule(device, modules[k], NULL);
    loader_plain_target_close(device, pass, &t, layout);
    loader_device_close(&d);
    if (failures)
        return 1;
    printf("vk_loader_point_sprites: %u sprites drew their %u pixels\n", (unsigned)SPRITES, want_lit);
    return 0;
}
