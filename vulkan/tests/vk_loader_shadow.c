/* Depth comparisons of a mipmapped depth texture, drawn through the
 * Vulkan loader on the simulated GPU: a 48x48 32-bit float depth texture
 * of six levels, level L all (L + 0.5) / 8, uploaded level by level
 * through a staging buffer and read through a nearest sampler whose
 * mipmap mode is nearest and which compares with LESS, then with GREATER;
 * one quad over the whole 16x16 target whose vertex colours carry the
 * texture coordinate (0, 0) to (1, 1), so an implicit lookup's level of
 * detail is log2(3). Each quarter compares the level one kind of lookup
 * reads against a reference just below and one just above that level's
 * depth: an implicit lookup, explicit gradients (a gradient descriptor's
 * level), projective lookups given a MinLod operand here (GLSL has no
 * projective clamp) and implicit ones clamped. Every pixel must be the
 * two comparisons at the level the host expects, and the row padding and
 * the memory behind the image must stay untouched. With "d16" the texture
 * is D16_UNORM (the references compared with the 16-bit depths); with
 * "linear" the sampler filters linearly within a level, so each result is
 * the filtered 1s and 0s of four texels that all compare alike. Exits 0
 * when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_shadow"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"
#include "vk_loader_quad.h"

#include "vk_loader_texture_vert.h"
#include "vk_loader_shadow_frag.h"

static int d16, linear;

#define SIZE 16
#define TEXELS 48
#define LEVELS 6
#define GUARD 0xA5

/* The shader with its two OpImageSampleProjDrefImplicitLod given the
 * MinLod operand of the clamped lookups: two words more each. */
static uint32_t patched[sizeof(vk_loader_shadow_frag) / 4 + 4];

static int make_patched(void)
{
    /* OpImageSampleProjDrefImplicitLod from OpImageSampleDrefImplicitLod's
     * clamp. */
    return loader_spirv_add_min_lod(vk_loader_shadow_frag, sizeof(vk_loader_shadow_frag) / 4, patched, 93, 6, 89, 8,
                                    2);
}

static uint32_t level_extent(uint32_t level)
{
    const uint32_t n = TEXELS >> level;
    return n ? n : 1;
}

/* Each quarter reads level 2 (implicit), 4 (gradients of 12 texels), 3
 * (the projective lookups clamped at 3.4) and 3 (clamped at 3.4); the
 * first reference lies below the level's depth, the second above. */
static void check_pixels(const struct loader_target *target, VkCompareOp op)
{
    uint32_t wrong = 0;
    const uint8_t below = op == VK_COMPARE_OP_LESS ? 0xFF : 0, above = op == VK_COMPARE_OP_LESS ? 0 : 0xFF;
    const uint8_t want[4] = { below, above, 0x80, 0xFF };
    for (uint32_t y = 0; y < SIZE; ++y)
        for (uint32_t x = 0; x < SIZE; ++x) {
            const uint8_t *got = loader_target_pixel(target, x, y);
            int bad = 0;
            for (uint32_t c = 0; c < 4; ++c)
                bad |= abs((int)got[c] - (int)want[c]) > 1;
            if (bad && wrong++ < 4)
                fprintf(stderr, "vk_loader_shadow: pixel (%u, %u) is %02x%02x%02x%02x, not %02x%02x%02x%02x\n", x, y,
                        got[0], got[1], got[2], got[3], want[0], want[1], want[2], want[3]);
        }
    wrong += loader_target_guards_changed(target, SIZE, GUARD);
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_shadow: all %u pixels are right (%s)\n", SIZE * SIZE,
               op == VK_COMPARE_OP_LESS ? "less" : "greater");
}

static void run(VkPhysicalDevice physical, VkDevice device, VkCompareOp op)
{
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkPhysicalDeviceMemoryProperties memory_properties;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);
    const VkRenderPass pass = loader_colour_pass(device, format);
    struct loader_target target;
    CHECK(loader_target_create(physical, device, pass, SIZE, GUARD, &target));
    if (!target.framebuffer)
        return;

    VkImageCreateInfo ti = loader_texture_info(TEXELS, LEVELS);
    ti.format = d16 ? VK_FORMAT_D16_UNORM : VK_FORMAT_D32_SFLOAT;
    struct mapped_image texture;
    CHECK(make_mapped_image(physical, device, &ti, &texture));
    VkDeviceSize level_offset[LEVELS], staged = 0;
    for (uint32_t l = 0; l < LEVELS; ++l) {
        /* A copy into a depth image starts at a multiple of four bytes. */
        level_offset[l] = staged;
        staged += ((d16 ? 2 : 4) * level_extent(l) * level_extent(l) + 3) & ~(VkDeviceSize)3;
    }
    struct mapped staging;
    CHECK(make_mapped(device, &memory_properties, staged, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &staging));
    if (!staging.data)
        return;
    for (uint32_t l = 0; l < LEVELS; ++l) {
        const float depth = ((float)l + 0.5f) / 8.0f;
        const uint16_t fixed = (uint16_t)(depth * 65535.0f + 0.5f);
        for (uint32_t i = 0; i < level_extent(l) * level_extent(l); ++i) {
            if (d16)
                memcpy(staging.data + level_offset[l] + 2 * i, &fixed, 2);
            else
                memcpy(staging.data + level_offset[l] + 4 * i, &depth, 4);
        }
    }

    VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ti.format;
    vi.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    vi.subresourceRange.levelCount = LEVELS;
    vi.subresourceRange.layerCount = 1;
    vi.image = texture.image;
    VkImageView texture_view = VK_NULL_HANDLE;
    CHECK(vkCreateImageView(device, &vi, NULL, &texture_view) == VK_SUCCESS);
    VkSamplerCreateInfo si = { .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO };
    si.magFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxAnisotropy = 1.0f;
    si.maxLod = VK_LOD_CLAMP_NONE;
    si.compareEnable = VK_TRUE;
    si.compareOp = op;
    VkSampler sampler = VK_NULL_HANDLE;
    CHECK(vkCreateSampler(device, &si, NULL, &sampler) == VK_SUCCESS);

    /* The texture as a combined image sampler at set 0, binding 1. */
    struct loader_sampler_set sampled;
    CHECK(loader_sampler_set_create(device, sampler, texture_view, &sampled));
    const VkDescriptorSetLayout set_layout = sampled.layout;
    const VkDescriptorSet set = sampled.set;

    struct loader_quad_pipeline p;
    CHECK(loader_quad_pipeline_create(device, pass, set_layout, NULL, vk_loader_texture_vert,
                                      sizeof(vk_loader_texture_vert), patched, sizeof(patched), SIZE, &p));
    struct mapped vertices;
    CHECK(loader_coordinate_quad(device, &memory_properties, &vertices));

    VkCommandPool pool;
    const VkCommandBuffer cb = loader_begin_commands(device, &pool);
    CHECK(cb != NULL);
    if (!cb)
        return;
    loader_image_barrier(cb, texture.image, VK_IMAGE_ASPECT_DEPTH_BIT, LEVELS, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy copies[LEVELS];
    memset(copies, 0, sizeof(copies));
    for (uint32_t l = 0; l < LEVELS; ++l) {
        copies[l].bufferOffset = level_offset[l];
        copies[l].imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        copies[l].imageSubresource.mipLevel = l;
        copies[l].imageSubresource.layerCount = 1;
        copies[l].imageExtent.width = level_extent(l);
        copies[l].imageExtent.height = level_extent(l);
        copies[l].imageExtent.depth = 1;
    }
    vkCmdCopyBufferToImage(cb, staging.buffer, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, LEVELS, copies);
    loader_image_barrier(cb, texture.image, VK_IMAGE_ASPECT_DEPTH_BIT, LEVELS, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    loader_draw_quad(cb, pass, target.framebuffer, SIZE, p.pipeline, p.layout, set, vertices.buffer);
    CHECK(loader_submit_and_wait(device, cb) == VK_SUCCESS);
    check_pixels(&target, op);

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

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        d16 |= strcmp(argv[i], "d16") == 0;
        linear |= strcmp(argv[i], "linear") == 0;
    }
    struct loader_device d;
    if (!loader_device_open_with("vk_loader_shadow", NULL, &d))
        return 1;
    CHECK(make_patched());
    run(d.physical, d.device, VK_COMPARE_OP_LESS);
    run(d.physical, d.device, VK_COMPARE_OP_GREATER);
    loader_device_close(&d);
    return failures ? 1 : 0;
}
