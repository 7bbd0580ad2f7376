/* Draws into integer colour attachments through the Vulkan loader on the
 * simulated GPU: a quad over a host-visible linear RGBA8UI, R32UI, RGBA16I
 * and R32I image whose program writes integers made from the pixel's
 * position (past 16 bits in the 32-bit formats, negative in the signed
 * ones). Every texel must hold exactly the integers written, and the row
 * padding and the memory behind the image keep their guard bytes. Exits 0
 * when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

/* Runs each row of the format table through the same steps on one device: clear, draw one quad,
   wait, then compare the mapped image memory with integers computed on the host. The row's scale
   goes to the fragment shader as a push constant and into expected(), so both sides work from the
   same number. texel_channel() widens whatever the format stores to 64 bits, which lets one
   comparison serve signed and unsigned channels. Failed checks add up across the rows and decide
   the exit status. */
#define LOADER_PROGRAM "vk_loader_integer_targets"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_quad.h"

#include "vk_loader_triangle_vert.h"
#include "vk_loader_integer_uint_frag.h"
#include "vk_loader_integer_sint_frag.h"

#define SIZE 16
#define GUARD 0xA5

struct integer_case {
    const char *name;
    VkFormat format;
    uint32_t channels, bytes; /* channels and bytes per channel */
    /* Selects the fragment shader, the formulas in expected() and the sign extension in
       texel_channel(), so it must agree with the format. */
    int is_signed;
    /* Multiplies y in channel 0. It must keep that channel within the format's range: for RGBA8UI,
       15 + 15 * 16 = 255 just fits. */
    int32_t scale;
};

/* At the last row R32UI reaches 15 * 200000000 = 3000000000, above the largest int32_t, so a
   signed conversion on the way would show. */
static const struct integer_case cases[] = {
    { "RGBA8UI", VK_FORMAT_R8G8B8A8_UINT, 4, 1, 0, 16 },
    { "R32UI", VK_FORMAT_R32_UINT, 1, 4, 0, 200000000 },
    { "RGBA16I", VK_FORMAT_R16G16B16A16_SINT, 4, 2, 1, 1000 },
    { "R32I", VK_FORMAT_R32_SINT, 1, 4, 1, 1000000 },
};

/* Channel c of what the program writes at pixel (x, y), as the host
 * reads it back from a channel of `bytes` bytes. */
static int64_t expected(const struct integer_case *k, uint32_t x, uint32_t y, uint32_t c)
{
    if (!k->is_signed) {
        const uint32_t v[4] = { x + y * (uint32_t)k->scale, y, 200u + x, 255u - y };
        return v[c];
    }
    const int32_t sx = (int32_t)x, sy = (int32_t)y;
    /* With a scale of 1000 these stay between -32768 and 15, within 16 bits; the last channel
       starts at the lowest int16_t, at x or y 0. */
    const int32_t v[4] = { sx - sy * k->scale, -1 - sx, sy - 16, -32768 + sx * sy };
    return v[c];
}

/* Signed channels are cast through the signed type of their own width before widening, or
   negatives would come back as large positives: the bytes 18 FC are -1000 as int16_t but 64536
   unsigned. memcpy avoids an unaligned or wrongly typed read. */
static int64_t texel_channel(const struct integer_case *k, const uint8_t *p)
{
    switch (k->bytes) {
    case 1: return k->is_signed ? (int64_t)(int8_t)p[0] : (int64_t)p[0];
    case 2: {
        uint16_t v;
        memcpy(&v, p, 2);
        return k->is_signed ? (int64_t)(int16_t)v : (int64_t)v;
    }
    default: {
        uint32_t v;
        memcpy(&v, p, 4);
        return k->is_signed ? (int64_t)(int32_t)v : (int64_t)v;
    }
    }
}

static void run(VkPhysicalDevice physical, VkDevice device, const struct integer_case *k)
{
    VkImageCreateInfo ii =
        loader_image_2d_info(k->format, SIZE, SIZE, 1, VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    struct mapped_image image;
    uint8_t *pixels = NULL;
    if (!make_mapped_image(physical, device, &ii, &image) ||
        vkMapMemory(device, image.memory, 0, VK_WHOLE_SIZE, 0, (void **)&pixels) != VK_SUCCESS) {
        /* The negated string literal is 0, so this check fails and carries its text as the
           message. */
        CHECK(!"a mapped integer image");
        return;
    }
    /* The fill must come before the draw: bytes that still hold the guard afterwards were not
       written. */
    memset(pixels, GUARD, (size_t)image.size);
    const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    VkSubresourceLayout layout;
    /* The driver chooses the row pitch of a linear image, so rows are found through this layout
       and not from SIZE. */
    vkGetImageSubresourceLayout(device, image.image, &sub, &layout);
    VkImageView view = loader_image_view(device, image.image, k->format, VK_IMAGE_ASPECT_COLOR_BIT, 1);
    CHECK(view != VK_NULL_HANDLE);
    VkRenderPass pass = loader_colour_pass(device, k->format);
    CHECK(pass != VK_NULL_HANDLE);
    VkFramebuffer framebuffer = loader_framebuffer(device, pass, view, SIZE, SIZE, 1);
    CHECK(framebuffer != VK_NULL_HANDLE);

    const VkPushConstantRange range = { VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4 };
    VkPipelineLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &range;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineLayout(device, &li, NULL, &pipeline_layout) == VK_SUCCESS);
    VkShaderModule vs = loader_shader_module(device, vk_loader_triangle_vert, sizeof(vk_loader_triangle_vert));
    /* Vulkan needs the shader output's integer type to match the attachment's signedness;
       otherwise the stored values are undefined. */
    VkShaderModule fs = k->is_signed
                            ? loader_shader_module(device, vk_loader_integer_sint_frag,
                                                   sizeof(vk_loader_integer_sint_frag))
                            : loader_shader_module(device, vk_loader_integer_uint_frag,
                                                   sizeof(vk_loader_integer_uint_frag));
    CHECK(vs && fs);
    VkPipeline pipeline = loader_passthrough_pipeline(device, pass, pipeline_layout, vs, fs,
                                                      VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_FALSE, SIZE, SIZE);
    CHECK(pipeline != VK_NULL_HANDLE);
    VkPhysicalDeviceMemoryProperties memory_types;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_types);
    struct mapped vertices;
    CHECK(loader_coordinate_quad(device, &memory_types, &vertices));

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = loader_begin_commands(device, &pool);
    CHECK(cb != NULL);
    /* Without one of these nothing can be drawn, but the cleanup below still runs; the vkDestroy
       calls ignore null handles. */
    if (pipeline && cb && vertices.data) {
        VkClearValue clear;
        /* All-zero bytes mean 0 in the signed and the unsigned member of the clear colour alike. */
        memset(&clear, 0, sizeof(clear));
        loader_begin_pass(cb, pass, framebuffer, SIZE, SIZE, 1, &clear, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdPushConstants(cb, pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4, &k->scale);
        const VkDeviceSize zero = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &vertices.buffer, &zero);
        vkCmdDraw(cb, 4, 1, 0, 0);
        vkCmdEndRenderPass(cb);
        /* The host may read the pixels only once the GPU has finished. */
        CHECK(loader_submit_and_wait(device, cb) == VK_SUCCESS);

        const uint32_t texel = k->channels * k->bytes;
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < SIZE; ++y) {
            const uint8_t *row = pixels + layout.offset + y * layout.rowPitch;
            for (uint32_t x = 0; x < SIZE; ++x)
                for (uint32_t c = 0; c < k->channels; ++c) {
                    const int64_t got = texel_channel(k, row + texel * x + k->bytes * c);
                    const int64_t want = expected(k, x, y, c);
                    /* Each wrong channel is counted, but only the first four are printed. */
                    if (got != want && wrong++ < 4)
                        fprintf(stderr, "vk_loader_integer_targets: %s: pixel (%u, %u) channel %u is %lld, not %lld\n",
                                k->name, x, y, c, (long long)got, (long long)want);
                }
            /* Padding runs from the last texel to the row pitch, for RGBA16I from byte 8 * 16 =
               128. The last row is left out because the layout's size need not include padding
               after it. */
            for (VkDeviceSize i = (VkDeviceSize)texel * SIZE; i < layout.rowPitch && y + 1 < SIZE; ++i)
                wrong += row[i] != GUARD;
        }
        for (VkDeviceSize i = layout.offset + layout.size; i < image.size; ++i)
            wrong += pixels[i] != GUARD;
        CHECK(wrong == 0);
        if (wrong == 0)
            printf("vk_loader_integer_targets: %s: all %u pixels hold the integers written\n", k->name, SIZE * SIZE);
    }

    /* The wait above has ended the GPU's use of these objects. The view goes before its image, and
       the memory is unmapped before it is freed. */
    vkDestroyCommandPool(device, pool, NULL);
    free_mapped(device, &vertices);
    vkDestroyPipeline(device, pipeline, NULL);
    vkDestroyShaderModule(device, vs, NULL);
    vkDestroyShaderModule(device, fs, NULL);
    vkDestroyPipelineLayout(device, pipeline_layout, NULL);
    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    vkDestroyImageView(device, view, NULL);
    vkUnmapMemory(device, image.memory);
    free_mapped_image(device, &image);
}

int main(void)
{
    struct loader_device d;
    if (!loader_device_open("vk_loader_integer_targets", &d))
        return 1;
    /* A format that fails does not stop the later ones, so one run reports on them all. */
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        run(d.physical, d.device, &cases[i]);
    loader_device_close(&d);
    return failures ? 1 : 0;
}
