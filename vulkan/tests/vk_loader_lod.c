/* Lookups of a mipmapped texture whose level of detail the shader asks
 * for or clamps, drawn through the Vulkan loader on the simulated GPU: a
 * 48x48 RGBA8 texture of six levels, each level one colour, uploaded level
 * by level through a staging buffer, read through a nearest sampler whose
 * mipmap mode is nearest, then through one whose mode is linear; one quad over the whole 16x16 target whose
 * vertex colours carry the texture coordinate (0, 0) to (1, 1), so a
 * lookup's level of detail is log2(3). Each quarter (chosen by
 * gl_FragCoord) shows another lookup: the level-of-detail query, an
 * implicit lookup clamped above its level, one with a bias clamped below
 * it, and explicit gradients clamped above theirs; a second shader reads
 * through four pairs of explicit gradients unclamped (the level the
 * gradients' descriptor holds), and a third samples a cube map of the same
 * levels on every face along directions through one face, whose face
 * coordinates are the quad's: the query, an implicit clamped lookup,
 * gradients of the direction and those clamped; a fourth takes projective
 * lookups, the first given a MinLod operand here (GLSL has no projective
 * clamp); a fifth takes the cube map's lookups on the second cube of a
 * cube map array (the first cube all zero); a sixth clamps an implicit,
 * a biased and two gradient lookups from the other side of their levels
 * or right at one. Every pixel must be
 * what the host computes from the same levels of detail, and the row
 * padding and the memory behind the image must stay untouched. Exits 0
 * when every check holds. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_lod"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"
#include "vk_loader_quad.h"

#include "vk_loader_texture_vert.h"
#include "vk_loader_lod_frag.h"
#include "vk_loader_grad_frag.h"
#include "vk_loader_cube_lod_frag.h"
#include "vk_loader_proj_clamp_frag.h"
#include "vk_loader_cube_array_lod_frag.h"
#include "vk_loader_lod_rows_frag.h"

#define SIZE 16
#define TEXELS 48
#define LEVELS 6
#define GUARD 0xA5

/* The shaders run. */
enum { CLAMPS, GRADS, CUBE, PROJ, CUBE_ARRAY, CLAMP_ROWS };

/* The projective shader with its first OpImageSampleProjImplicitLod given
 * the MinLod operand of the clamped implicit lookup: two words more. */
static uint32_t proj_clamp[sizeof(vk_loader_proj_clamp_frag) / 4 + 2];

static int make_proj_clamp(void)
{
    /* OpImageSampleProjImplicitLod from OpImageSampleImplicitLod's clamp. */
    return loader_spirv_add_min_lod(vk_loader_proj_clamp_frag, sizeof(vk_loader_proj_clamp_frag) / 4, proj_clamp, 91,
                                    5, 87, 7, 1);
}

/* The one colour of level `level`. */
static void level_colour(uint32_t level, uint8_t rgba[4])
{
    rgba[0] = (uint8_t)(40 * level + 7);
    rgba[1] = (uint8_t)(0xF0 - 32 * level);
    rgba[2] = (uint8_t)(0x11 * (level + 1));
    rgba[3] = (uint8_t)(0xFF - level);
}

static uint32_t level_extent(uint32_t level)
{
    const uint32_t n = TEXELS >> level;
    return n ? n : 1;
}

/* The level a nearest mipmap lookup reads at level of detail `lod`. */
static uint32_t nearest_level(float lod)
{
    if (lod <= 0.5f)
        return 0;
    const float d = ceilf(lod + 0.5f) - 1.0f;
    return d >= LEVELS - 1 ? LEVELS - 1 : (uint32_t)d;
}

static uint8_t unorm(float v)
{
    const float c = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
    return (uint8_t)(c * 255.0f + 0.5f);
}

/* The level a lookup at `lod` reads (`linear`: the two levels it blends,
 * as the fractional level), and the colour it reads there. */
static float level_read(float lod, int linear)
{
    if (!linear)
        return (float)nearest_level(lod);
    return lod < 0.0f ? 0.0f : lod > LEVELS - 1 ? (float)(LEVELS - 1) : lod;
}

static void colour_at(float level, uint8_t rgba[4])
{
    const uint32_t low = (uint32_t)level, high = low + 1 < LEVELS ? low + 1 : low;
    const float w = level - (float)low;
    uint8_t a[4], b[4];
    level_colour(low, a);
    level_colour(high, b);
    for (uint32_t c = 0; c < 4; ++c)
        rgba[c] = unorm(((1.0f - w) * a[c] + w * b[c]) / 255.0f);
}

/* The host's expectation: the coordinate moves 1/16 a pixel, 3 texels of
 * level 0; the gradients of the last quarter 0.25, 12 texels. The level
 * of detail's fraction travels in eight bits, so a value made from it may
 * be off by a step. */
static void check_pixels(const struct loader_target *target, int linear, int shader)
{
    const int grads = shader == GRADS;
    const float lod = log2f((float)TEXELS / SIZE), grad_lod = log2f(0.25f * TEXELS);
    const float clamped[3] = { fmaxf(lod, 3.4f), fmaxf(lod + 1.0f, 1.0f), fmaxf(grad_lod, 4.6f) };
    /* The gradient shader's levels: the longer gradient in texels. */
    const float slanted = sqrtf(2.0f) * 0.0625f * TEXELS;
    const float projective[4] = { fmaxf(lod, 3.4f), lod, fmaxf(lod, 3.4f), lod };
    const float unclamped[4] = { grad_lod, log2f(0.125f * TEXELS), log2f(0.01f * TEXELS), log2f(slanted) };
    uint8_t want[4][4];
    const uint8_t query[4] = { unorm(level_read(lod, linear) / 8.0f), unorm(lod / 8.0f), 0, 0xFF };
    memcpy(want[0], query, 4);
    for (uint32_t q = 1; q < 4; ++q)
        colour_at(level_read(clamped[q - 1], linear), want[q]);
    if (grads)
        for (uint32_t q = 0; q < 4; ++q)
            colour_at(level_read(unclamped[q], linear), want[q]);
    /* The other side of each clamp: the implicit level above 1, the
     * biased one below 4, the gradients' level 3 at 3, 3.58 above 2. */
    const float rows[4] = { fmaxf(lod, 1.0f), fmaxf(lod + 1.0f, 4.0f), fmaxf(3.0f, 3.0f), fmaxf(grad_lod, 2.0f) };
    if (shader == CLAMP_ROWS)
        for (uint32_t q = 0; q < 4; ++q)
            colour_at(level_read(rows[q], linear), want[q]);
    if (shader == PROJ)
        for (uint32_t q = 0; q < 4; ++q)
            colour_at(level_read(projective[q], linear), want[q]);
    /* The cube's gradients move the face coordinates 0.25, 12 texels. */
    if (shader == CUBE || shader == CUBE_ARRAY) {
        colour_at(level_read(grad_lod, linear), want[2]);
        colour_at(level_read(fmaxf(grad_lod, 4.6f), linear), want[3]);
    }
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < SIZE; ++y) {
        for (uint32_t x = 0; x < SIZE; ++x) {
            const uint32_t q = (y >= SIZE / 2) * 2 + (x >= SIZE / 2);
            const uint8_t *w = want[q], *got = loader_target_pixel(target, x, y);
            int bad = 0;
            for (uint32_t c = 0; c < 4; ++c)
                bad |= abs((int)got[c] - (int)w[c]) > ((q == 0 && c == 1 && shader != GRADS && shader != CLAMP_ROWS) || linear ? 1 : 0);
            if (bad && wrong++ < 4)
                fprintf(stderr, "vk_loader_lod: pixel (%u, %u) is %02x%02x%02x%02x, not %02x%02x%02x%02x\n", x, y,
                        got[0], got[1], got[2], got[3], w[0], w[1], w[2], w[3]);
        }
    }
    wrong += loader_target_guards_changed(target, SIZE, GUARD);
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_lod: all %u pixels are right (%s mipmaps, %s)\n", SIZE * SIZE, linear ? "linear" : "nearest",
               shader == GRADS  ? "gradients"
               : shader == CUBE ? "cube map"
               : shader == PROJ ? "projective"
               : shader == CUBE_ARRAY ? "cube map array"
               : shader == CLAMP_ROWS ? "clamps below, at and above"
                                : "clamps");
}

static void run(VkPhysicalDevice physical, VkDevice device, int linear, int shader)
{
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkPhysicalDeviceMemoryProperties memory_properties;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);

    /* The target: linear and host visible, guarded around its rows. */
    const VkRenderPass pass = loader_colour_pass(device, format);
    struct loader_target target;
    CHECK(loader_target_create(physical, device, pass, SIZE, GUARD, &target));
    if (!target.framebuffer)
        return;

    /* The texture: optimal tiling, every level filled from its part of a
     * staging buffer. */
    const uint32_t faces = shader == CUBE ? 6 : shader == CUBE_ARRAY ? 12 : 1;
    VkImageCreateInfo ti = loader_texture_info(TEXELS, LEVELS);
    ti.arrayLayers = faces;
    if (shader == CUBE || shader == CUBE_ARRAY)
        ti.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    struct mapped_image texture;
    CHECK(make_mapped_image(physical, device, &ti, &texture));
    VkDeviceSize level_offset[LEVELS], staged = 0;
    for (uint32_t l = 0; l < LEVELS; ++l) {
        level_offset[l] = staged;
        staged += 4 * level_extent(l) * level_extent(l) * faces;
    }
    struct mapped staging;
    CHECK(make_mapped(device, &memory_properties, staged, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &staging));
    if (!staging.data)
        return;
    for (uint32_t l = 0; l < LEVELS; ++l)
        for (uint32_t i = 0; i < level_extent(l) * level_extent(l) * faces; ++i)
            level_colour(l, staging.data + level_offset[l] + 4 * i);
    /* The array's first cube is zero: a read of the wrong cube shows. */
    if (shader == CUBE_ARRAY)
        for (uint32_t l = 0; l < LEVELS; ++l)
            memset(staging.data + level_offset[l], 0, 4 * level_extent(l) * level_extent(l) * 6);

    VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
    vi.viewType = shader == CUBE         ? VK_IMAGE_VIEW_TYPE_CUBE
                  : shader == CUBE_ARRAY ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY
                                         : VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    vi.subresourceRange.levelCount = 1;
    vi.subresourceRange.layerCount = faces;
    vi.image = texture.image;
    vi.subresourceRange.levelCount = LEVELS;
    VkImageView texture_view = VK_NULL_HANDLE;
    CHECK(vkCreateImageView(device, &vi, NULL, &texture_view) == VK_SUCCESS);
    VkSamplerCreateInfo si = { .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO };
    si.magFilter = VK_FILTER_NEAREST;
    si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxAnisotropy = 1.0f;
    si.maxLod = VK_LOD_CLAMP_NONE;
    VkSampler sampler = VK_NULL_HANDLE;
    CHECK(vkCreateSampler(device, &si, NULL, &sampler) == VK_SUCCESS);

    /* The texture as a combined image sampler at set 0, binding 1. */
    struct loader_sampler_set sampled;
    CHECK(loader_sampler_set_create(device, sampler, texture_view, &sampled));
    const VkDescriptorSetLayout set_layout = sampled.layout;
    const VkDescriptorSet set = sampled.set;

    const struct {
        const uint32_t *code;
        size_t bytes;
    } shaders[] = { { vk_loader_lod_frag, sizeof(vk_loader_lod_frag) },
                    { vk_loader_grad_frag, sizeof(vk_loader_grad_frag) },
                    { vk_loader_cube_lod_frag, sizeof(vk_loader_cube_lod_frag) },
                    { proj_clamp, sizeof(proj_clamp) },
                    { vk_loader_cube_array_lod_frag, sizeof(vk_loader_cube_array_lod_frag) },
                    { vk_loader_lod_rows_frag, sizeof(vk_loader_lod_rows_frag) } };
    struct loader_quad_pipeline p;
    CHECK(loader_quad_pipeline_create(device, pass, set_layout, NULL, vk_loader_texture_vert,
                                      sizeof(vk_loader_texture_vert), shaders[shader].code, shaders[shader].bytes,
                                      SIZE, &p));

    /* The quad over the whole target: position, then the coordinate in
     * the colour. */
    struct mapped vertices;
    CHECK(loader_coordinate_quad(device, &memory_properties, &vertices));

    VkCommandPool pool;
    const VkCommandBuffer cb = loader_begin_commands(device, &pool);
    CHECK(cb != NULL);
    if (!cb)
        return;
    loader_colour_barrier(cb, texture.image, LEVELS, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy copies[LEVELS];
    memset(copies, 0, sizeof(copies));
    for (uint32_t l = 0; l < LEVELS; ++l) {
        copies[l].bufferOffset = level_offset[l];
        copies[l].imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        copies[l].imageSubresource.mipLevel = l;
        copies[l].imageSubresource.layerCount = faces;
        copies[l].imageExtent.width = level_extent(l);
        copies[l].imageExtent.height = level_extent(l);
        copies[l].imageExtent.depth = 1;
    }
    vkCmdCopyBufferToImage(cb, staging.buffer, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, LEVELS, copies);
    loader_colour_barrier(cb, texture.image, LEVELS, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    loader_draw_quad(cb, pass, target.framebuffer, SIZE, p.pipeline, p.layout, set, vertices.buffer);
    CHECK(loader_submit_and_wait(device, cb) == VK_SUCCESS);
    check_pixels(&target, linear, shader);

    vkDestroyCommandPool(device, pool, NULL);
    free_mapped(device, &vertices);
    loader_quad_pipeline_destroy(device, &p);
    vkDestroyRenderPass(device, pass, NULL);
    loader_sampler_set_destroy(device, &sampled);
    vkDestroySampler(device, sampler, NULL);
    vkDestroyImageView(device, texture_view, NULL);
    free_mapped(device, &staging);
    free_mapped_image(device, &texture);
    loader_target_destroy(device, &target);
}

int main(void)
{
    struct loader_device d;
    VkPhysicalDeviceFeatures features;
    memset(&features, 0, sizeof(features));
    features.imageCubeArray = VK_TRUE;
    if (!loader_device_open_with("vk_loader_lod", &features, &d))
        return 1;
    CHECK(make_proj_clamp());
    for (int shader = CLAMPS; shader <= CLAMP_ROWS; ++shader) {
        run(d.physical, d.device, 0, shader);
        run(d.physical, d.device, 1, shader);
    }
    loader_device_close(&d);
    return failures ? 1 : 0;
}
