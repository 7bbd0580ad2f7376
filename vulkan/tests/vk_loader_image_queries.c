/* Texture queries run on the simulated GPU through the Vulkan loader: a
 * compute shader writes the level count of an 8x8 texture with four
 * levels, the sample count of a 4-sample texture and the width of the
 * first texture's level 2 into a storage buffer, which must then hold
 * (4, 4, 2) and its guard words untouched. Exits 0 when every check
 * holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_image_queries"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"

#include "vk_loader_image_queries_shader.h" /* vk_loader_image_queries_spirv */

/* The buffer has 8 words, 32 bytes: three for the results and five behind them that must keep the
   guard value. */
enum { WORDS = 8, GUARD = 0x5A5A5A5A };

/* An image with its memory and a view of it. The view is destroyed before the image at the end of
   main. */
struct texture {
    struct mapped_image memory;
    VkImageView view;
};

static void make_texture(struct loader_device *d, uint32_t size, uint32_t levels, VkSampleCountFlagBits samples,
                         struct texture *out)
{
    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    /* The image is square. With size 8, four levels are the full chain of 8, 4, 2 and 1 texels. */
    ii.extent = (VkExtent3D){ size, size, 1 };
    ii.mipLevels = levels;
    ii.arrayLayers = 1;
    ii.samples = samples;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    CHECK(make_mapped_image(d->physical, d->device, &ii, &out->memory));
    VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
    vi.image = out->memory.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    /* The view takes in all the levels. A level query in a shader reports what the view covers,
       not what the image has, so a narrower range here would change the expected 4. */
    vi.subresourceRange = (VkImageSubresourceRange){ VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1 };
    out->view = VK_NULL_HANDLE;
    CHECK(vkCreateImageView(d->device, &vi, NULL, &out->view) == VK_SUCCESS);
}

/* The texture's every level made readable by the shader. */
static void to_shader_read(VkCommandBuffer cb, VkImage image, uint32_t levels)
{
    /* Nothing has been written to the image, so there is no access to wait for and the old
       contents may be dropped. The layout still has to change, because the descriptors promise
       SHADER_READ_ONLY_OPTIMAL at the time of the dispatch. */
    VkImageMemoryBarrier b = { .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER };
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = (VkImageSubresourceRange){ VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1 };
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, NULL, 0,
                         NULL, 1, &b);
}

int main(void)
{
    struct loader_device d;
    if (!loader_device_open("vk_loader_image_queries", &d))
        return 1;
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(d.physical, &memory);

    struct texture mipped, multi;
    make_texture(&d, 8, 4, VK_SAMPLE_COUNT_1_BIT, &mipped);
    make_texture(&d, 4, 1, VK_SAMPLE_COUNT_4_BIT, &multi);
    struct mapped out;
    CHECK(make_mapped(d.device, &memory, 4 * WORDS, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, &out));
    /* Stops before out.data is written through, as the buffer may not exist after a failed check. */
    if (failures)
        return 1;
    /* The result words are filled as well as the guard words. A result the shader never stored
       then reads 0x5A5A5A5A, which matches neither 4 nor 2. */
    for (uint32_t i = 0; i < WORDS; ++i)
        ((uint32_t *)out.data)[i] = GUARD;

    VkSamplerCreateInfo si = { .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO };
    si.magFilter = si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.maxLod = 4.0f;
    VkSampler sampler = VK_NULL_HANDLE;
    CHECK(vkCreateSampler(d.device, &si, NULL, &sampler) == VK_SUCCESS);

    /* Binding 0 is the mipmapped texture, 1 the multisampled one and 2 the result buffer. Each
       entry's index equals its binding number, and the loop that fills `writes` depends on that. */
    VkDescriptorSetLayoutBinding bindings[3] = {
        { 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, NULL },
        { 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, NULL },
        { 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, NULL },
    };
    struct loader_compute compute;
    loader_compute_create(d.device, bindings, 3, vk_loader_image_queries_spirv, sizeof(vk_loader_image_queries_spirv), &compute, &failures);

    /* The pool holds exactly one set of this layout: two image descriptors and one buffer. Another
       binding needs its count raised here too. */
    VkDescriptorPoolSize sizes[2] = { { VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2 },
                                      { VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1 } };
    VkDescriptorPoolCreateInfo dpi = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO };
    dpi.maxSets = 1;
    dpi.poolSizeCount = 2;
    dpi.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    CHECK(vkCreateDescriptorPool(d.device, &dpi, NULL, &pool) == VK_SUCCESS);
    VkDescriptorSetAllocateInfo dai = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO };
    dai.descriptorPool = pool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &compute.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    CHECK(vkAllocateDescriptorSets(d.device, &dai, &set) == VK_SUCCESS);
    if (failures)
        return 1;
    /* The order follows the bindings, since writes[i] takes images[i] for i below 2. Both textures
       are put into the layout named here by to_shader_read, recorded ahead of the dispatch. */
    const VkDescriptorImageInfo images[2] = {
        { sampler, mipped.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL },
        { sampler, multi.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL },
    };
    const VkDescriptorBufferInfo buffer = { out.buffer, 0, VK_WHOLE_SIZE };
    VkWriteDescriptorSet writes[3];
    memset(writes, 0, sizeof(writes));
    /* `writes` keeps pointers to `images` and `buffer`, so these must stay alive until
       vkUpdateDescriptorSets has returned. The type is taken from `bindings` so that the two can't
       disagree. */
    for (uint32_t i = 0; i < 3; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = bindings[i].descriptorType;
        if (i < 2)
            writes[i].pImageInfo = &images[i];
        else
            writes[i].pBufferInfo = &buffer;
    }
    vkUpdateDescriptorSets(d.device, 3, writes, 0, NULL);

    VkCommandPoolCreateInfo cpi = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    VkCommandPool command_pool = VK_NULL_HANDLE;
    CHECK(vkCreateCommandPool(d.device, &cpi, NULL, &command_pool) == VK_SUCCESS);
    VkCommandBuffer cb = loader_begin_in(d.device, command_pool, VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
    CHECK(cb != VK_NULL_HANDLE);
    if (failures)
        return 1;
    /* The level counts repeat those given to make_texture. With fewer, some levels that the view
       covers would stay in the undefined layout. */
    to_shader_read(cb, mipped.memory.image, 4);
    to_shader_read(cb, multi.memory.image, 1);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, compute.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, compute.layout, 0, 1, &set, 0, NULL);
    vkCmdDispatch(cb, 1, 1, 1);
    /* Makes the shader's writes to the buffer visible to the CPU, which reads them through the
       mapping after the wait. */
    VkMemoryBarrier mb = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, NULL, 0,
                         NULL);
    CHECK(loader_submit_and_wait_for(d.device, cb, 60ull * 1000000000ull) == VK_SUCCESS);

    const uint32_t *words = (const uint32_t *)out.data;
    /* Four levels, four samples, and a width of 8 >> 2 = 2 at level 2, in the order of the words. */
    const uint32_t want[3] = { 4, 4, 2 };
    /* Words 0 to 2 are held against the results and words 3 to 7 against the guard, so a store
       past the third word is reported with its index. */
    for (uint32_t i = 0; i < WORDS; ++i) {
        const uint32_t expected = i < 3 ? want[i] : GUARD;
        if (words[i] != expected) {
            fprintf(stderr, "vk_loader_image_queries: word %u is 0x%08x, expected 0x%08x\n", i, words[i], expected);
            ++failures;
        }
    }

    /* Destroying the pools also frees the command buffer and the descriptor set allocated from
       them, so neither is freed by itself. This comes after the wait, as Vulkan forbids destroying
       them while the GPU still uses them. */
    vkDestroyCommandPool(d.device, command_pool, NULL);
    vkDestroyDescriptorPool(d.device, pool, NULL);
    loader_compute_destroy(d.device, &compute);
    vkDestroySampler(d.device, sampler, NULL);
    free_mapped(d.device, &out);
    struct texture *textures[2] = { &mipped, &multi };
    for (uint32_t i = 0; i < 2; ++i) {
        vkDestroyImageView(d.device, textures[i]->view, NULL);
        free_mapped_image(d.device, &textures[i]->memory);
    }
    loader_device_close(&d);
    if (failures)
        return 1;
    printf("vk_loader_image_queries: levels, samples and size read as the textures have them\n");
    return 0;
}
