/* A fragment shader sampling a texture, drawn through the Vulkan loader on
 * the simulated GPU: two 4x4 RGBA8 textures uploaded through a staging
 * buffer and a nearest-filtering sampler, the first bound as a combined
 * image sampler and as a separate sampled image and sampler, both as an
 * array of combined image samplers; one quad over the whole 16x16 target
 * whose vertex colours carry the texture coordinate (0, 0) to (1, 1). Each
 * quarter (chosen by gl_FragCoord) is read by another kind of lookup: the
 * joined image and sampler, a texel fetch, an explicit level, and an
 * implicit level of the array element a push constant selects at run time
 * (the second texture; the device enables dynamic indexing of sampled
 * image arrays). Every pixel must be the texel a nearest lookup takes at
 * its centre, and the row padding and the memory behind the image must
 * stay untouched. With the argument "array_parameter" the function is
 * handed the whole array and the element's index; with "locals" the
 * shader is an HLSL one keeping its textures and sampler in local
 * variables; with "offsets" each quarter's lookup takes texel offsets (an
 * implicit level, explicit gradients, an explicit level, gradients of the
 * array element), so each pixel is the texel its offsets move to, clamped
 * to the edge; "offsets_repeat" and "offsets_mirrored" sample the same
 * lookups with a repeating and a mirrored repeating sampler, so offsets
 * past an edge wrap to the other side or mirror back; with "unbound" an
 * HLSL shader reads a uniform block at a binding the layout lacks, and its
 * pipeline must be refused with an error (nothing is drawn); with
 * "combined_halves" the separate image and sampler are each one half of a
 * combined image sampler binding, as Vulkan allows, and the pixels must
 * not change; with "texel_binding" the layout declares the sampled image's
 * binding a uniform texel buffer (whose descriptor shares the image's
 * table but is a buffer view), and the pipeline must be refused. Exits 0
 * when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_texture"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"
#include "vk_loader_quad.h"

#include "vk_loader_texture_vert.h"
#include "vk_loader_texture_array_parameter_frag.h"
#include "vk_loader_texture_locals_frag.h"
#include "vk_loader_texture_unbound_frag.h"
#include "vk_loader_texture_frag.h"
#include "vk_loader_texture_offsets_frag.h"

/* The fragment shader passes the whole sampler array to its function
 * ("array_parameter"), or is the HLSL one with its textures in locals
 * ("locals"), takes texel offsets ("offsets"), or reads a binding the
 * layout lacks ("unbound"), or its layout holds another descriptor type
 * at the sampled image's binding ("texel_binding"). */
static int array_parameter, locals, offsets, unbound, combined_halves, texel_binding;

#define SIZE 16
#define TEXELS 4
#define GUARD 0xA5

/* The texel offsets of each quarter's lookup with "offsets". */
static const int32_t quarter_offsets[4][2] = { { 1, -1 }, { -2, 1 }, { 2, 0 }, { 0, 2 } };

static VkSamplerAddressMode wrap = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;

/* The texel index i (moved by an offset) names under the sampler's wrap. */
static uint32_t wrap_texel(int32_t i)
{
    const int32_t n = TEXELS, repeated = ((i % n) + n) % n, mirrored = ((i % (2 * n)) + 2 * n) % (2 * n);
    switch (wrap) {
    case VK_SAMPLER_ADDRESS_MODE_REPEAT: return (uint32_t)repeated;
    case VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT: return (uint32_t)(mirrored < n ? mirrored : 2 * n - 1 - mirrored);
    default: return i < 0 ? 0u : i >= n ? (uint32_t)n - 1u : (uint32_t)i;
    }
}

/* Texel (x, y) of texture t (0 or 1): every byte of a texture different,
 * the second texture's bytes the first's turned by two lanes. */
static void texel(uint32_t t, uint32_t x, uint32_t y, uint8_t rgba[4])
{
    const uint8_t bytes[4] = { (uint8_t)(16 * x + 3), (uint8_t)(16 * y + 5), (uint8_t)(0x80 + 8 * x + y),
                               (uint8_t)(0xF0 - 4 * y - x) };
    for (uint32_t i = 0; i < 4; ++i)
        rgba[i] = bytes[(i + 2 * t) & 3];
}

static void check_pixels(const struct loader_target *target)
{
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < SIZE; ++y) {
        for (uint32_t x = 0; x < SIZE; ++x) {
            /* The pixel centre (x + 0.5) / 16 lies in texel x / 4; the
             * bottom right quarter reads the second texture. */
            uint8_t want[4];
            const uint32_t q = (y >= SIZE / 2) * 2 + (x >= SIZE / 2);
            const int32_t dx = offsets ? quarter_offsets[q][0] : 0, dy = offsets ? quarter_offsets[q][1] : 0;
            texel(q == 3, wrap_texel((int32_t)(x * TEXELS / SIZE) + dx), wrap_texel((int32_t)(y * TEXELS / SIZE) + dy),
                  want);
            const uint8_t *got = loader_target_pixel(target, x, y);
            if (memcmp(got, want, 4) != 0 && wrong++ < 4)
                fprintf(stderr, "vk_loader_texture: pixel (%u, %u) is %02x%02x%02x%02x, not %02x%02x%02x%02x\n", x,
                        y, got[0], got[1], got[2], got[3], want[0], want[1], want[2], want[3]);
        }
    }
    wrong += loader_target_guards_changed(target, SIZE, GUARD);
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_texture: all %u pixels are right\n", SIZE * SIZE);
}

/* Uploads both textures, draws the quad with the pipeline and checks
 * every pixel. */
static void draw_and_check(VkDevice device, const VkPhysicalDeviceMemoryProperties *memory_properties,
                           VkRenderPass pass, const struct loader_target *target,
                           const struct loader_quad_pipeline *p, VkDescriptorSet set,
                           const struct mapped_image texture[2], const struct mapped *staging)
{
    /* The quad over the whole target: position, then the coordinate in
     * the colour. */
    struct mapped vertices;
    CHECK(loader_coordinate_quad(device, memory_properties, &vertices));

    VkCommandPool pool;
    const VkCommandBuffer cb = loader_begin_commands(device, &pool);
    CHECK(cb != NULL);
    if (!cb) {
        free_mapped(device, &vertices);
        return;
    }
    for (uint32_t t = 0; t < 2; ++t) {
        loader_colour_barrier(cb, texture[t].image, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy copy;
        memset(&copy, 0, sizeof(copy));
        copy.bufferOffset = 4 * TEXELS * TEXELS * t;
        copy.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        copy.imageSubresource.layerCount = 1;
        copy.imageExtent.width = TEXELS;
        copy.imageExtent.height = TEXELS;
        copy.imageExtent.depth = 1;
        vkCmdCopyBufferToImage(cb, staging->buffer, texture[t].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        loader_colour_barrier(cb, texture[t].image, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    }
    const int32_t element = 1;
    vkCmdPushConstants(cb, p->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(element), &element);
    loader_draw_quad(cb, pass, target->framebuffer, SIZE, p->pipeline, p->layout, set, vertices.buffer);
    CHECK(loader_submit_and_wait(device, cb) == VK_SUCCESS);
    check_pixels(target);

    vkDestroyCommandPool(device, pool, NULL);
    free_mapped(device, &vertices);
}

static void run(VkPhysicalDevice physical, VkDevice device)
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

    /* The two textures: optimal tiling, filled from a staging buffer. */
    const VkImageCreateInfo ti = loader_texture_info(TEXELS, 1);
    struct mapped_image texture[2];
    CHECK(make_mapped_image(physical, device, &ti, &texture[0]) && make_mapped_image(physical, device, &ti, &texture[1]));
    struct mapped staging;
    CHECK(make_mapped(device, &memory_properties, 2 * 4 * TEXELS * TEXELS, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                      &staging));
    if (!staging.data)
        return;
    for (uint32_t t = 0; t < 2; ++t)
        for (uint32_t y = 0; y < TEXELS; ++y)
            for (uint32_t x = 0; x < TEXELS; ++x)
                texel(t, x, y, staging.data + 4 * ((t * TEXELS + y) * TEXELS + x));

    VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    vi.subresourceRange.levelCount = 1;
    vi.subresourceRange.layerCount = 1;
    VkImageView texture_view[2] = { VK_NULL_HANDLE, VK_NULL_HANDLE };
    for (uint32_t t = 0; t < 2; ++t) {
        vi.image = texture[t].image;
        CHECK(vkCreateImageView(device, &vi, NULL, &texture_view[t]) == VK_SUCCESS);
    }
    VkSamplerCreateInfo si = { .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO };
    si.magFilter = VK_FILTER_NEAREST;
    si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = wrap;
    si.addressModeV = wrap;
    si.addressModeW = wrap;
    si.maxAnisotropy = 1.0f;
    VkSampler sampler = VK_NULL_HANDLE;
    CHECK(vkCreateSampler(device, &si, NULL, &sampler) == VK_SUCCESS);

    /* With "combined_halves", halves the shader does not read are wrong on
     * purpose: binding 2's sampler filters linearly, and a linear sampler
     * at binding 0 moves the sampler table's indexes off the texture
     * table's, so a sampler read at its binding's texture index would be
     * binding 2's linear one. */
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    VkSampler linear = VK_NULL_HANDLE;
    CHECK(vkCreateSampler(device, &si, NULL, &linear) == VK_SUCCESS);

    /* The first texture three ways at set 0: a combined image sampler
     * (binding 1), a sampled image (2) and a sampler (3), or with
     * "combined_halves" two combined image samplers (2 and 3) the shader
     * reads one half of each; both textures as an array of two combined
     * image samplers (4). */
    VkDescriptorType types[5] = { VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                  VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                  VK_DESCRIPTOR_TYPE_SAMPLER };
    if (combined_halves)
        types[1] = types[2] = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    if (texel_binding)
        types[1] = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    const uint32_t binding_count = combined_halves ? 5 : 4;
    VkDescriptorSetLayoutBinding bindings[5];
    VkDescriptorPoolSize pool_sizes[5];
    for (uint32_t i = 0; i < binding_count; ++i) {
        const VkDescriptorSetLayoutBinding b = { (i + 1) % 5, types[i], i == 3 ? 2 : 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                                 NULL };
        bindings[i] = b;
        pool_sizes[i].type = types[i];
        pool_sizes[i].descriptorCount = b.descriptorCount;
    }
    VkDescriptorSetLayoutCreateInfo dli = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO };
    dli.bindingCount = binding_count;
    dli.pBindings = bindings;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    CHECK(vkCreateDescriptorSetLayout(device, &dli, NULL, &set_layout) == VK_SUCCESS);
    VkDescriptorPoolCreateInfo dpi = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO };
    dpi.maxSets = 1;
    dpi.poolSizeCount = binding_count;
    dpi.pPoolSizes = pool_sizes;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    CHECK(vkCreateDescriptorPool(device, &dpi, NULL, &descriptor_pool) == VK_SUCCESS);
    VkDescriptorSetAllocateInfo dai = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO };
    dai.descriptorPool = descriptor_pool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    CHECK(vkAllocateDescriptorSets(device, &dai, &set) == VK_SUCCESS);
    const VkDescriptorImageInfo image_info[6] = {
        { sampler, texture_view[0], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL },
        { combined_halves ? linear : VK_NULL_HANDLE, texture_view[0], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL },
        { sampler, combined_halves ? texture_view[0] : VK_NULL_HANDLE,
          combined_halves ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED },
        { sampler, texture_view[0], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL },
        { sampler, texture_view[1], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL },
        { linear, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED },
    };
    VkWriteDescriptorSet writes[5];
    uint32_t write_count = 0;
    for (uint32_t i = 0; i < binding_count; ++i) {
        /* Nothing is drawn with a texel buffer binding: left unwritten. */
        if (types[i] == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER)
            continue;
        VkWriteDescriptorSet w = { .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET };
        w.dstSet = set;
        w.dstBinding = bindings[i].binding;
        w.descriptorCount = bindings[i].descriptorCount;
        w.descriptorType = types[i];
        w.pImageInfo = &image_info[i == 4 ? 5 : i];
        writes[write_count++] = w;
    }
    vkUpdateDescriptorSets(device, write_count, writes, 0, NULL);

    const VkPushConstantRange range = { VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(int32_t) };
    struct loader_quad_pipeline p;
    if (array_parameter)
        CHECK(loader_quad_pipeline_create(device, pass, set_layout, &range, vk_loader_texture_vert,
                                          sizeof(vk_loader_texture_vert), vk_loader_texture_array_parameter_frag,
                                          sizeof(vk_loader_texture_array_parameter_frag), SIZE, &p));
    else if (offsets)
        CHECK(loader_quad_pipeline_create(device, pass, set_layout, &range, vk_loader_texture_vert,
                                          sizeof(vk_loader_texture_vert), vk_loader_texture_offsets_frag,
                                          sizeof(vk_loader_texture_offsets_frag), SIZE, &p));
    else if (locals)
        CHECK(loader_quad_pipeline_create(device, pass, set_layout, &range, vk_loader_texture_vert,
                                          sizeof(vk_loader_texture_vert), vk_loader_texture_locals_frag,
                                          sizeof(vk_loader_texture_locals_frag), SIZE, &p));
    else if (texel_binding)
        CHECK(!loader_quad_pipeline_create(device, pass, set_layout, &range, vk_loader_texture_vert,
                                           sizeof(vk_loader_texture_vert), vk_loader_texture_frag,
                                           sizeof(vk_loader_texture_frag), SIZE, &p));
    else if (!unbound)
        CHECK(loader_quad_pipeline_create(device, pass, set_layout, &range, vk_loader_texture_vert,
                                          sizeof(vk_loader_texture_vert), vk_loader_texture_frag,
                                          sizeof(vk_loader_texture_frag), SIZE, &p));
    if (texel_binding) {
        CHECK(p.pipeline == VK_NULL_HANDLE);
        if (!failures)
            printf("vk_loader_texture: the pipeline reading a texel buffer binding as an image was refused\n");
    } else if (unbound) {
        CHECK(!loader_quad_pipeline_create(device, pass, set_layout, &range, vk_loader_texture_vert,
                                           sizeof(vk_loader_texture_vert), vk_loader_texture_unbound_frag,
                                           sizeof(vk_loader_texture_unbound_frag), SIZE, &p));
        CHECK(p.pipeline == VK_NULL_HANDLE);
        if (!failures)
            printf("vk_loader_texture: the pipeline reading a binding its layout lacks was refused\n");
    } else {
        draw_and_check(device, &memory_properties, pass, &target, &p, set, texture, &staging);
    }
    loader_quad_pipeline_destroy(device, &p);
    vkDestroyRenderPass(device, pass, NULL);
    vkDestroyDescriptorPool(device, descriptor_pool, NULL);
    vkDestroyDescriptorSetLayout(device, set_layout, NULL);
    vkDestroySampler(device, sampler, NULL);
    vkDestroySampler(device, linear, NULL);
    vkDestroyImageView(device, texture_view[0], NULL);
    vkDestroyImageView(device, texture_view[1], NULL);
    free_mapped(device, &staging);
    free_mapped_image(device, &texture[0]);
    free_mapped_image(device, &texture[1]);
    loader_target_destroy(device, &target);
}

int main(int argc, char **argv)
{
    array_parameter = argc > 1 && strcmp(argv[1], "array_parameter") == 0;
    locals = argc > 1 && strcmp(argv[1], "locals") == 0;
    offsets = argc > 1 && strncmp(argv[1], "offsets", 7) == 0;
    if (argc > 1 && strcmp(argv[1], "offsets_repeat") == 0)
        wrap = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    else if (argc > 1 && strcmp(argv[1], "offsets_mirrored") == 0)
        wrap = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    unbound = argc > 1 && strcmp(argv[1], "unbound") == 0;
    combined_halves = argc > 1 && strcmp(argv[1], "combined_halves") == 0;
    texel_binding = argc > 1 && strcmp(argv[1], "texel_binding") == 0;
    VkPhysicalDeviceFeatures features;
    memset(&features, 0, sizeof(features));
    features.shaderSampledImageArrayDynamicIndexing = VK_TRUE;
    struct loader_device d;
    if (!loader_device_open_with("vk_loader_texture", &features, &d))
        return 1;
    run(d.physical, d.device);
    loader_device_close(&d);
    return failures ? 1 : 0;
}
