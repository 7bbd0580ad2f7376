/* What the loader programs that draw one textured quad share: the host's
 * view of a guarded RGBA8 target, a shader module from words, a colour
 * image barrier over its first levels, the quad over the whole target
 * whose vertex colours carry the texture coordinate (0, 0) to (1, 1) and
 * the quad drawn in a cleared render pass. Null handles or a failing
 * result on failure. */
#ifndef ZUNO_VK_LOADER_QUAD_H
#define ZUNO_VK_LOADER_QUAD_H

#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"

/* A linear, host-visible RGBA8 colour target of `layers` layers (at most
 * LOADER_MAX_LAYERS) of `width` x `height`, mapped and filled with the
 * guard byte, each layer's layout, a view of every layer and, unless `pass`
 * is null, its framebuffer in `pass`. */
#define LOADER_MAX_LAYERS 4

struct loader_layers {
    struct mapped_image image;
    uint8_t *pixels;
    uint32_t width, height, layers;
    VkSubresourceLayout layout[LOADER_MAX_LAYERS];
    VkImageView view;
    VkFramebuffer framebuffer;
};

static inline int loader_layers_create(VkPhysicalDevice physical, VkDevice device, VkRenderPass pass, uint32_t width,
                                       uint32_t height, uint32_t layers, uint8_t guard, struct loader_layers *t)
{
    memset(t, 0, sizeof(*t));
    if (layers == 0 || layers > LOADER_MAX_LAYERS)
        return 0;
    t->width = width;
    t->height = height;
    t->layers = layers;
    const VkImageCreateInfo ii = loader_image_2d_info(VK_FORMAT_R8G8B8A8_UNORM, width, height, layers,
                                                      VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    if (!make_mapped_image(physical, device, &ii, &t->image) ||
        vkMapMemory(device, t->image.memory, 0, VK_WHOLE_SIZE, 0, (void **)&t->pixels) != VK_SUCCESS)
        return 0;
    memset(t->pixels, guard, (size_t)t->image.size);
    for (uint32_t l = 0; l < layers; ++l) {
        const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, l };
        vkGetImageSubresourceLayout(device, t->image.image, &sub, &t->layout[l]);
    }
    t->view = loader_image_view(device, t->image.image, ii.format, VK_IMAGE_ASPECT_COLOR_BIT, layers);
    if (t->view == VK_NULL_HANDLE)
        return 0;
    if (pass == VK_NULL_HANDLE)
        return 1;
    t->framebuffer = loader_framebuffer(device, pass, t->view, width, height, layers);
    return t->framebuffer != VK_NULL_HANDLE;
}

static inline void loader_layers_destroy(VkDevice device, struct loader_layers *t)
{
    vkDestroyFramebuffer(device, t->framebuffer, NULL);
    vkDestroyImageView(device, t->view, NULL);
    if (t->pixels)
        vkUnmapMemory(device, t->image.memory);
    free_mapped_image(device, &t->image);
}

/* A linear, host-visible RGBA8 `size` x `size` colour target, mapped and
 * filled with the guard byte, its view and its framebuffer in `pass`. */
struct loader_target {
    struct mapped_image image;
    uint8_t *pixels;
    VkSubresourceLayout layout;
    VkImageView view;
    VkFramebuffer framebuffer;
};

static inline int loader_target_create(VkPhysicalDevice physical, VkDevice device, VkRenderPass pass, uint32_t size,
                                       uint8_t guard, struct loader_target *t)
{
    struct loader_layers made;
    const int ok = loader_layers_create(physical, device, pass, size, size, 1, guard, &made);
    t->image = made.image;
    t->pixels = made.pixels;
    t->layout = made.layout[0];
    t->view = made.view;
    t->framebuffer = made.framebuffer;
    return ok;
}

static inline void loader_target_destroy(VkDevice device, struct loader_target *t)
{
    vkDestroyFramebuffer(device, t->framebuffer, NULL);
    vkDestroyImageView(device, t->view, NULL);
    if (t->pixels)
        vkUnmapMemory(device, t->image.memory);
    free_mapped_image(device, &t->image);
}

/* Pixel (x, y) of the target as the host reads it. */
static inline const uint8_t *loader_target_pixel(const struct loader_target *t, uint32_t x, uint32_t y)
{
    return t->pixels + t->layout.offset + y * t->layout.rowPitch + 4 * x;
}

/* How many bytes of the row padding and of the memory behind the image
 * no longer hold the guard byte. */
static inline uint32_t loader_target_guards_changed(const struct loader_target *t, uint32_t size, uint8_t guard)
{
    uint32_t changed = 0;
    for (uint32_t y = 0; y + 1 < size; ++y)
        for (VkDeviceSize i = 4 * size; i < t->layout.rowPitch; ++i)
            changed += t->pixels[t->layout.offset + y * t->layout.rowPitch + i] != guard;
    for (VkDeviceSize i = t->layout.offset + t->layout.size; i < t->image.size; ++i)
        changed += t->pixels[i] != guard;
    return changed;
}

/* How many pixels of every layer differ from what `expected` gives for
 * (layer, x, y) (null: from `want`), the first eight of them printed, plus
 * how many bytes of the row padding and of the memory behind the layers no
 * longer hold the guard byte. */
static inline uint32_t loader_layers_wrong(const struct loader_layers *t,
                                           void (*expected)(uint32_t layer, uint32_t x, uint32_t y, uint8_t out[4]),
                                           const uint8_t want[4], uint8_t guard)
{
    uint32_t wrong = 0;
    VkDeviceSize end = 0;
    for (uint32_t l = 0; l < t->layers; ++l) {
        const VkSubresourceLayout *sub = &t->layout[l];
        for (uint32_t y = 0; y < t->height; ++y) {
            const uint8_t *row = t->pixels + sub->offset + y * sub->rowPitch;
            for (uint32_t x = 0; x < t->width; ++x) {
                uint8_t w[4];
                if (expected)
                    expected(l, x, y, w);
                else
                    memcpy(w, want, 4);
                if (memcmp(row + 4 * x, w, 4) != 0 && wrong++ < 8)
                    fprintf(stderr, "layer %u (%u, %u): %02x%02x%02x%02x, want %02x%02x%02x%02x\n", l, x, y,
                            row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3], w[0], w[1], w[2], w[3]);
            }
            for (VkDeviceSize i = 4 * t->width; i < sub->rowPitch && y + 1 < t->height; ++i)
                wrong += row[i] != guard;
        }
        if (sub->offset + sub->size > end)
            end = sub->offset + sub->size;
    }
    for (VkDeviceSize i = end; i < t->image.size; ++i)
        wrong += t->pixels[i] != guard;
    return wrong;
}

/* A 2D RGBA8 texture of `levels` levels, `size` texels square at level 0,
 * in the optimal tiling, sampled and filled by transfers. */
static inline VkImageCreateInfo loader_texture_info(uint32_t size, uint32_t levels)
{
    VkImageCreateInfo ti = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ti.imageType = VK_IMAGE_TYPE_2D;
    ti.format = VK_FORMAT_R8G8B8A8_UNORM;
    ti.extent.width = size;
    ti.extent.height = size;
    ti.extent.depth = 1;
    ti.mipLevels = levels;
    ti.arrayLayers = 1;
    ti.samples = VK_SAMPLE_COUNT_1_BIT;
    ti.tiling = VK_IMAGE_TILING_OPTIMAL;
    ti.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    return ti;
}

static inline VkShaderModule loader_shader_module(VkDevice device, const uint32_t *code, size_t bytes)
{
    VkShaderModuleCreateInfo mi = { .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO };
    mi.codeSize = bytes;
    mi.pCode = code;
    VkShaderModule m = VK_NULL_HANDLE;
    return vkCreateShaderModule(device, &mi, NULL, &m) == VK_SUCCESS ? m : VK_NULL_HANDLE;
}

static inline void loader_image_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect,
                                        uint32_t levels, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                                        VkAccessFlags dst, VkPipelineStageFlags src_stage,
                                        VkPipelineStageFlags dst_stage)
{
    VkImageMemoryBarrier b = { .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER };
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange.aspectMask = aspect;
    b.subresourceRange.levelCount = levels;
    b.subresourceRange.layerCount = VK_REMAINING_ARRAY_LAYERS;
    vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, NULL, 0, NULL, 1, &b);
}

static inline void loader_colour_barrier(VkCommandBuffer cb, VkImage image, uint32_t levels, VkImageLayout from,
                                         VkImageLayout to, VkAccessFlags src, VkAccessFlags dst,
                                         VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage)
{
    loader_image_barrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, levels, from, to, src, dst, src_stage, dst_stage);
}

/* `in` (`n` words of SPIR-V) into `out` (n + 2 count words) with its first
 * `count` instructions of opcode `op` (`op_words` long, no image operands)
 * given a MinLod operand: the clamp of the first `clamp_op` instruction
 * of `clamp_words` words whose image operands are MinLod alone. GLSL has
 * no projective clamp; the SPIR-V does. 1 when all `count` are given it. */
static inline int loader_spirv_add_min_lod(const uint32_t *in, uint32_t n, uint32_t *out, uint32_t op,
                                           uint32_t op_words, uint32_t clamp_op, uint32_t clamp_words, uint32_t count)
{
    uint32_t clamp = 0, written = 0, patched = 0;
    for (uint32_t i = 5; i < n && (in[i] >> 16); i += in[i] >> 16)
        if (!clamp && (in[i] & 0xFFFF) == clamp_op && (in[i] >> 16) == clamp_words && i + clamp_words <= n &&
            in[i + clamp_words - 2] == 0x80)
            clamp = in[i + clamp_words - 1];
    if (!clamp)
        return 0;
    for (uint32_t i = 0; i < n;) {
        const uint32_t words = i < 5 ? 1 : in[i] >> 16;
        if (!words || i + words > n)
            return 0;
        if (i >= 5 && patched < count && (in[i] & 0xFFFF) == op && words == op_words) {
            out[written++] = (op_words + 2) << 16 | op;
            memcpy(out + written, in + i + 1, 4 * (op_words - 1));
            written += op_words - 1;
            out[written++] = 0x80;
            out[written++] = clamp;
            ++patched;
        } else {
            memcpy(out + written, in + i, 4 * words);
            written += words;
        }
        i += words;
    }
    return patched == count && written == n + 2 * count;
}

/* One combined image sampler of the fragment stage at set 0, binding 1:
 * its layout, a pool of one set and the set written. */
struct loader_sampler_set {
    VkDescriptorSetLayout layout;
    VkDescriptorPool pool;
    VkDescriptorSet set;
};

static inline int loader_sampler_set_create(VkDevice device, VkSampler sampler, VkImageView view,
                                            struct loader_sampler_set *out)
{
    memset(out, 0, sizeof(*out));
    const VkDescriptorSetLayoutBinding binding = { 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                                   VK_SHADER_STAGE_FRAGMENT_BIT, NULL };
    const VkDescriptorPoolSize pool_size = { VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1 };
    VkDescriptorSetLayoutCreateInfo dli = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO };
    dli.bindingCount = 1;
    dli.pBindings = &binding;
    if (vkCreateDescriptorSetLayout(device, &dli, NULL, &out->layout) != VK_SUCCESS)
        return 0;
    VkDescriptorPoolCreateInfo dpi = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO };
    dpi.maxSets = 1;
    dpi.poolSizeCount = 1;
    dpi.pPoolSizes = &pool_size;
    if (vkCreateDescriptorPool(device, &dpi, NULL, &out->pool) != VK_SUCCESS)
        return 0;
    VkDescriptorSetAllocateInfo dai = { .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO };
    dai.descriptorPool = out->pool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &out->layout;
    if (vkAllocateDescriptorSets(device, &dai, &out->set) != VK_SUCCESS)
        return 0;
    const VkDescriptorImageInfo image_info = { sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL };
    VkWriteDescriptorSet write = { .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET };
    write.dstSet = out->set;
    write.dstBinding = 1;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image_info;
    vkUpdateDescriptorSets(device, 1, &write, 0, NULL);
    return 1;
}

static inline void loader_sampler_set_destroy(VkDevice device, struct loader_sampler_set *s)
{
    vkDestroyDescriptorPool(device, s->pool, NULL);
    vkDestroyDescriptorSetLayout(device, s->layout, NULL);
}

/* The pass-through pipeline of a vertex and a fragment stage over a
 * triangle strip, its layout of one set and at most one push-constant
 * range. */
struct loader_quad_pipeline {
    VkPipelineLayout layout;
    VkShaderModule vs, fs;
    VkPipeline pipeline;
};

static inline int loader_quad_pipeline_create(VkDevice device, VkRenderPass pass, VkDescriptorSetLayout set_layout,
                                              const VkPushConstantRange *range, const uint32_t *vs, size_t vs_bytes,
                                              const uint32_t *fs, size_t fs_bytes, uint32_t size,
                                              struct loader_quad_pipeline *out)
{
    memset(out, 0, sizeof(*out));
    VkPipelineLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    li.setLayoutCount = 1;
    li.pSetLayouts = &set_layout;
    li.pushConstantRangeCount = range ? 1 : 0;
    li.pPushConstantRanges = range;
    if (vkCreatePipelineLayout(device, &li, NULL, &out->layout) != VK_SUCCESS)
        return 0;
    out->vs = loader_shader_module(device, vs, vs_bytes);
    out->fs = loader_shader_module(device, fs, fs_bytes);
    if (!out->vs || !out->fs)
        return 0;
    out->pipeline = loader_passthrough_pipeline(device, pass, out->layout, out->vs, out->fs,
                                                VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_FALSE, size, size);
    return out->pipeline != VK_NULL_HANDLE;
}

static inline void loader_quad_pipeline_destroy(VkDevice device, struct loader_quad_pipeline *p)
{
    vkDestroyPipeline(device, p->pipeline, NULL);
    vkDestroyShaderModule(device, p->vs, NULL);
    vkDestroyShaderModule(device, p->fs, NULL);
    vkDestroyPipelineLayout(device, p->layout, NULL);
}

/* Four {position, colour} vertices of a triangle strip; 1 when made. */
static inline int loader_coordinate_quad(VkDevice device, const VkPhysicalDeviceMemoryProperties *memory,
                                         struct mapped *vertices)
{
    if (!make_mapped(device, memory, 32 * sizeof(float), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertices))
        return 0;
    float *v = (float *)vertices->data;
    for (uint32_t c = 0; c < 4; ++c) {
        const float u = c & 1 ? 1.0f : 0.0f, w = c & 2 ? 1.0f : 0.0f;
        const float vertex[8] = { 2.0f * u - 1.0f, 2.0f * w - 1.0f, 0.5f, 1.0f, u, w, 0.0f, 1.0f };
        memcpy(v + 8 * c, vertex, sizeof(vertex));
    }
    return 1;
}

/* `count` vertices drawn with `pipeline` over a `size` x `size` target
 * cleared to 0, with descriptor set `set` bound unless it is null. */
static inline void loader_draw_vertices(VkCommandBuffer cb, VkRenderPass pass, VkFramebuffer framebuffer, uint32_t size,
                                        VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                                        VkBuffer vertices, uint32_t count)
{
    VkClearValue clear;
    memset(&clear, 0, sizeof(clear));
    loader_begin_pass(cb, pass, framebuffer, size, size, 1, &clear, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    if (set != VK_NULL_HANDLE)
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, NULL);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &vertices, &zero);
    vkCmdDraw(cb, count, 1, 0, 0);
    vkCmdEndRenderPass(cb);
}

/* The quad drawn over a `size` x `size` target cleared to 0. */
static inline void loader_draw_quad(VkCommandBuffer cb, VkRenderPass pass, VkFramebuffer framebuffer, uint32_t size,
                                    VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                                    VkBuffer vertices)
{
    loader_draw_vertices(cb, pass, framebuffer, size, pipeline, layout, set, vertices, 4);
}

/* The target refilled with the guard byte, `count` vertices drawn into it
 * with `pipeline` (no descriptor set) and waited for; the number of
 * failures: the draw's, and any guard byte the draw changed. */
static inline int loader_draw_and_wait(VkDevice device, VkRenderPass pass, const struct loader_target *t, uint32_t size,
                                       uint8_t guard, VkPipeline pipeline, VkBuffer vertices, uint32_t count)
{
    memset(t->pixels, guard, (size_t)t->image.size);
    VkCommandPool pool;
    VkCommandBuffer cb = loader_begin_commands(device, &pool);
    if (!cb) {
        vkDestroyCommandPool(device, pool, NULL);
        return 1;
    }
    loader_draw_vertices(cb, pass, t->framebuffer, size, pipeline, VK_NULL_HANDLE, VK_NULL_HANDLE, vertices, count);
    int failures = loader_submit_and_wait(device, cb) != VK_SUCCESS;
    vkDestroyCommandPool(device, pool, NULL);
    failures += loader_target_guards_changed(t, size, guard) != 0;
    return failures;
}

/* What a program drawing into one target without descriptors opens: an
 * RGBA8 colour pass, its guarded `size` x `size` target and an empty
 * pipeline layout; the number of steps that failed. */
static inline int loader_plain_target_open(VkPhysicalDevice physical, VkDevice device, uint32_t size, uint8_t guard,
                                           VkRenderPass *pass, struct loader_target *t, VkPipelineLayout *layout)
{
    memset(t, 0, sizeof(*t));
    *pass = loader_colour_pass(device, VK_FORMAT_R8G8B8A8_UNORM);
    int failures = !(*pass && loader_target_create(physical, device, *pass, size, guard, t));
    VkPipelineLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    *layout = VK_NULL_HANDLE;
    failures += vkCreatePipelineLayout(device, &li, NULL, layout) != VK_SUCCESS;
    return failures;
}

static inline void loader_plain_target_close(VkDevice device, VkRenderPass pass, struct loader_target *t,
                                             VkPipelineLayout layout)
{
    vkDestroyPipelineLayout(device, layout, NULL);
    loader_target_destroy(device, t);
    vkDestroyRenderPass(device, pass, NULL);
}

#endif
