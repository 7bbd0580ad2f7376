/* Render passes that load their colour attachments, through the Vulkan
 * loader on the simulated GPU. Single-sampled: attachments of several
 * formats (sRGB, float, 11-11-10 and integer among them, some cleared instead of
 * loaded), over one or two framebuffer layers, are filled with seeded
 * random texels by buffer copies; the pass loads them, clears one
 * rectangle of attachment 0 and stores; every texel read back must be the
 * one written (or the clear), and the guard bytes after the copied rows
 * must be untouched. Depth and stencil: D16, X8_D24, D32, S8 and both
 * aspects of D24S8 (beside a loaded colour attachment) go the same way,
 * value for value. Multisampled: a first pass clears two 4-sample
 * attachments and marks rectangles, a second loads both and marks another
 * rectangle in the second; resolved, every pixel must show all of them.
 * Multisampled depth/stencil (D32, D16, S8, D24S8 at 4 samples): a cleared,
 * marked, loaded and marked again image must hold the bytes of one marked
 * twice in a single pass, and seeded random samples must survive a pass
 * that loads and stores.
 * ZUNO_TEST_SEED picks the seed; it is printed on failure. Exits 0 when
 * every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_preloads"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"

/* The colour, depth and multisampled cases share this image size. The rectangles they clear are
   fixed numbers: the farthest covers x up to 33 and y up to 20, so a width below 34 or a height
   below 21 would push a clear outside the render area. */
#define WIDTH 40
#define HEIGHT 24
/* Readback buffers are filled with this byte before the GPU writes them, as is the memory of the
   4-sample depth/stencil images. Past the copied rows it must still be there afterwards; a changed
   byte means a copy ran over its end. */
#define GUARD 0xA5
#define GUARD_BYTES 64
/* Sizes the per-attachment arrays in make_pass and run_load_case as well as the targets in a
   load_case, so a case with more attachments needs this raised first. */
#define MAX_TARGETS 4

/* These handles are set once in main before a case runs, and the helpers below read them directly
   instead of taking them as parameters. */
static VkDevice device;
static VkPhysicalDevice physical;
static VkPhysicalDeviceMemoryProperties memory_props;
static VkQueue queue;
static VkCommandPool pool;
/* One generator state for the whole run, seeded once in main. The texels a case gets therefore
   depend on how many numbers the cases before it drew: the same seed gives a case other data when
   it runs alone than when it runs after others. */
static uint64_t rng;

static uint32_t next_random(void)
{
    /* A linear congruential step modulo 2^64, where the unsigned wrap is intended. The low bits of
       such a generator repeat quickly, so the shift keeps the top 31. The result is below 2^31,
       and bit 31 of the returned word is therefore 0. */
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return (uint32_t)(rng >> 33);
}

/* How a format's texels are drawn at random: any bits, finite normal
 * floats of 16 or 32 bits, or an 11-11-10 word of finite fields (the copy
 * through the shader keeps every finite value, not a NaN's payload). */
enum texels { ANY, HALF, FLOAT, SMALL_FLOATS };

/* Describes one colour attachment. The fields must agree: bytes is the texel size of format and
   serves as stride, copy size and compare length, while texels picks both the random bit patterns
   and the bytes expected from a clear. */
struct target {
    VkFormat format;
    uint32_t bytes;        /* per texel */
    enum texels texels;
    VkAttachmentLoadOp load;
};

static void random_texel(const struct target *t, uint8_t *out)
{
    /* Random bits go in first; the branches below then replace just the exponent fields, so signs
       and mantissas stay random. */
    for (uint32_t i = 0; i < t->bytes; ++i)
        out[i] = (uint8_t)next_random();
    if (t->texels == HALF)
        for (uint32_t i = 0; i + 1 < t->bytes; i += 2) {
            /* Exponent 1 to 30 leaves out 0 (zero and denormals) and 31 (infinity and NaN). In the
               high byte of a little-endian half, bit 7 is the sign, bits 6-2 the exponent and bits
               1-0 the top of the mantissa, hence the 0x83 mask. Exponent 15 gives 15 << 2 = 0x3C,
               the high byte of 1.0. */
            const uint32_t exponent = 1 + next_random() % 30;
            out[i + 1] = (uint8_t)((out[i + 1] & 0x83u) | exponent << 2);
        }
    if (t->texels == SMALL_FLOATS) {
        /* Exponents 0-30 in each field: bits 6-10, 17-21 and 27-31. */
        uint32_t w;
        memcpy(&w, out, 4);
        /* Leaving out 31 keeps infinities and NaNs away. Exponent 0 is allowed here, so zeros and
           denormals do occur. The fields have no sign bit; for red, exponent 15 over an empty
           mantissa gives 0x3C0, which is 1.0. */
        const uint32_t e[3] = { next_random() % 31, next_random() % 31, next_random() % 31 };
        w = (w & ~(0x1Fu << 6 | 0x1Fu << 17 | 0x1Fu << 27)) | e[0] << 6 | e[1] << 17 | e[2] << 27;
        memcpy(out, &w, 4);
    }
    if (t->texels == FLOAT)
        for (uint32_t i = 0; i + 3 < t->bytes; i += 4) {
            /* Exponent 1 to 254 leaves out zero, denormals, infinity and NaN. It straddles two
               bytes: the upper seven bits go below the sign in byte 3 and the lowest one into bit
               7 of byte 2. Exponent 127 gives 0x3F and 0x80, the top bytes of 1.0f (0x3F800000). */
            const uint32_t exponent = 1 + next_random() % 254;
            out[i + 3] = (uint8_t)((out[i + 3] & 0x80u) | exponent >> 1);
            out[i + 2] = (uint8_t)((out[i + 2] & 0x7Fu) | (exponent & 1u) << 7);
        }
}

static VkImage make_image(VkFormat format, uint32_t layers, VkSampleCountFlagBits samples, VkImageUsageFlags usage,
                          VkDeviceMemory *memory)
{
    /* The image gets an allocation of its own, bound at offset 0. The caller owns both the
       returned image and *memory, and releases them once the queue is idle, the image before its
       memory. */
    VkImageCreateInfo ii = loader_image_2d_info(format, WIDTH, HEIGHT, layers, VK_IMAGE_TILING_OPTIMAL, usage);
    ii.samples = samples;
    VkImage image = VK_NULL_HANDLE;
    CHECK(vkCreateImage(device, &ii, NULL, &image) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image, &req);
    VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = loader_host_memory_type(physical, req.memoryTypeBits);
    CHECK(vkAllocateMemory(device, &ai, NULL, memory) == VK_SUCCESS);
    CHECK(vkBindImageMemory(device, image, *memory, 0) == VK_SUCCESS);
    return image;
}

static VkImageView make_view(VkImage image, VkFormat format, uint32_t layers)
{
    /* The view spans as many layers as the image was made with, because a framebuffer of several
       layers needs views that cover them. */
    VkImageView view = loader_image_view(device, image, format, VK_IMAGE_ASPECT_COLOR_BIT, layers);
    CHECK(view != VK_NULL_HANDLE);
    return view;
}

/* A pass of one subpass over `count` colour attachments with their load
 * ops, stored, left for transfers. */
static VkRenderPass make_pass(const struct target *targets, uint32_t count, VkSampleCountFlagBits samples,
                              VkImageLayout loaded_layout)
{
    /* The arrays can live on the stack because vkCreateRenderPass does not keep pointers to its
       create info. Attachment i is also colour reference i, so the index into targets is the one
       vkCmdClearAttachments uses. count must not exceed MAX_TARGETS. */
    VkAttachmentDescription a[MAX_TARGETS];
    VkAttachmentReference refs[MAX_TARGETS];
    for (uint32_t i = 0; i < count; ++i) {
        memset(&a[i], 0, sizeof(a[i]));
        a[i].format = targets[i].format;
        a[i].samples = samples;
        a[i].loadOp = targets[i].load;
        a[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        a[i].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a[i].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        /* A loaded attachment must name the layout its texels were left in, or they would not be
           kept. Starting from UNDEFINED permits the old contents to be dropped, which is fine for
           an attachment that gets cleared. */
        a[i].initialLayout = targets[i].load == VK_ATTACHMENT_LOAD_OP_LOAD ? loaded_layout : VK_IMAGE_LAYOUT_UNDEFINED;
        /* Ending in the transfer source layout lets the callers copy or resolve straight after the
           pass without a barrier on the attachment. */
        a[i].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        refs[i].attachment = i;
        refs[i].layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    }
    VkSubpassDescription s = { 0 };
    s.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    s.colorAttachmentCount = count;
    s.pColorAttachments = refs;
    /* The first dependency makes earlier writes visible to the load: buffer copies in
       run_load_case, and the colour writes of the preceding pass in run_multisampled, which is why
       its source names both stages. The second makes the stored texels visible to the transfer
       that follows the pass. */
    const VkSubpassDependency deps[2] = {
        { VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
          VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
          VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
          VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0 },
        { 0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, 0 },
    };
    VkRenderPassCreateInfo ci = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO };
    ci.attachmentCount = count;
    ci.pAttachments = a;
    ci.subpassCount = 1;
    ci.pSubpasses = &s;
    ci.dependencyCount = 2;
    ci.pDependencies = deps;
    VkRenderPass pass = VK_NULL_HANDLE;
    CHECK(vkCreateRenderPass(device, &ci, NULL, &pass) == VK_SUCCESS);
    return pass;
}

static VkCommandBuffer begin_commands(void)
{
    /* The command buffer comes from the shared pool and is meant for one submission. It has to end
       in submit_and_wait, which frees it. */
    const VkCommandBuffer cb = loader_begin_in(device, pool, VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
    CHECK(cb != VK_NULL_HANDLE);
    return cb;
}

static void submit_and_wait(VkCommandBuffer cb)
{
    CHECK(vkEndCommandBuffer(cb) == VK_SUCCESS);
    VkSubmitInfo si = { .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO };
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    CHECK(vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE) == VK_SUCCESS);
    /* Waiting for an idle queue stands in for a fence. It lets the command buffer be freed here,
       and lets callers read mapped memory and destroy objects as soon as this returns. The handle
       in the caller is stale from then on. */
    CHECK(vkQueueWaitIdle(queue) == VK_SUCCESS);
    vkFreeCommandBuffers(device, pool, 1, &cb);
}

static void image_barrier(VkCommandBuffer cb, VkImage image, uint32_t layers, VkImageLayout from, VkImageLayout to,
                          VkAccessFlags src, VkAccessFlags dst, VkPipelineStageFlags src_stage,
                          VkPipelineStageFlags dst_stage)
{
    /* Covers mip level 0 and the first `layers` layers, colour aspect only. The depth/stencil
       image in run_depth_case needs other aspects and so records a barrier of its own. */
    VkImageMemoryBarrier b = { .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER };
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    b.subresourceRange.levelCount = 1;
    b.subresourceRange.layerCount = layers;
    vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, NULL, 0, NULL, 1, &b);
}

static VkBufferImageCopy whole_image(uint32_t layers)
{
    /* bufferRowLength and bufferImageHeight stay 0, which Vulkan reads as tightly packed. Rows and
       layers thus follow each other without gaps, and the offsets computed in the compare loops
       rely on that. run_depth_case replaces the aspect for its depth and stencil copies. */
    VkBufferImageCopy r = { 0 };
    r.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    r.imageSubresource.layerCount = layers;
    r.imageExtent.width = WIDTH;
    r.imageExtent.height = HEIGHT;
    r.imageExtent.depth = 1;
    return r;
}

/* The rectangle of attachment 0 that the loading pass clears. */
static const VkRect2D cleared = { { 5, 3 }, { 17, 9 } };

static int in_rect(const VkRect2D *r, uint32_t x, uint32_t y)
{
    /* Both ranges are half open. For `cleared`, offset (5, 3) and extent 17 x 9, x runs from 5 to
       21 and y from 3 to 11, so (21, 11) is inside and (22, 11) is not. The casts expect offsets
       that are not negative. */
    return x >= (uint32_t)r->offset.x && x < (uint32_t)r->offset.x + r->extent.width && y >= (uint32_t)r->offset.y &&
           y < (uint32_t)r->offset.y + r->extent.height;
}

/* One row of the table below. count is the number of targets in use, 1 to MAX_TARGETS, and
   targets[0] is the one that also gets the rectangle clear. The name appears in failure messages. */
struct load_case {
    const char *name;
    uint32_t count, layers;
    struct target targets[MAX_TARGETS];
};

/* The bytes of clear value `c` in a target's format, for the formats of
 * the cases: all-ones texels of every unsigned kind, and 1.0 floats. */
static void cleared_texel(const struct target *t, uint8_t *out)
{
    /* For unsigned integer channels this is the largest value, and for UNORM and sRGB channels it
       is 1.0, so it stands for the formats marked ANY. The float kinds are overwritten below. The
       result must stay in step with what clear_of asks the GPU for. */
    memset(out, 0xFF, t->bytes);
    if (t->texels == HALF)
        for (uint32_t i = 0; i + 1 < t->bytes; i += 2) {
            /* 1.0 as a half is 0x3C00, stored low byte first. */
            out[i] = 0x00;
            out[i + 1] = 0x3C;
        }
    if (t->texels == SMALL_FLOATS) {
        /* Exponents 0-30 in each field: bits 6-10, 17-21 and 27-31. */
        uint32_t w;
        memcpy(&w, out, 4);
        const uint32_t e[3] = { next_random() % 31, next_random() % 31, next_random() % 31 };
        w = (w & ~(0x1Fu << 6 | 0x1Fu << 17 | 0x1Fu << 27)) | e[0] << 6 | e[1] << 17 | e[2] << 27;
        memcpy(out, &w, 4);
    }
    if (t->texels == SMALL_FLOATS) {
        /* 1.0 has exponent 15 and an empty mantissa. The two 11-bit fields have six mantissa bits,
           15 << 6 = 0x3C0, and the 10-bit field has five, 15 << 5 = 0x1E0. Shifted to bits 0, 11
           and 22 they make 0x781E03C0. */
        const uint32_t ones = 0x3C0u | 0x3C0u << 11 | 0x1E0u << 22;
        memcpy(out, &ones, 4);
    }
    if (t->texels == FLOAT)
        for (uint32_t i = 0; i + 3 < t->bytes; i += 4) {
            const float one = 1.0f;
            memcpy(out + i, &one, 4);
        }
}

static VkClearValue clear_of(const struct target *t)
{
    /* VkClearColorValue is a union, and the format decides which member the driver reads. Integer
       formats need uint32; a float 1.0 there would be taken as the bits 0x3F800000. A new integer
       format in the table has to be added to the condition below. */
    VkClearValue v;
    memset(&v, 0, sizeof(v));
    if (t->format == VK_FORMAT_R32_UINT || t->format == VK_FORMAT_R32G32B32A32_UINT || t->format == VK_FORMAT_R8G8_UINT)
        v.color.uint32[0] = v.color.uint32[1] = v.color.uint32[2] = v.color.uint32[3] = 0xFFFFFFFFu;
    else
        v.color.float32[0] = v.color.float32[1] = v.color.float32[2] = v.color.float32[3] = 1.0f;
    /* An 8-bit channel holds at most 0xFF, so the 32-bit maximum set above is replaced by a value
       that fits the format. */
    if (t->format == VK_FORMAT_R8G8_UINT)
        v.color.uint32[0] = v.color.uint32[1] = 0xFF;
    return v;
}

static void run_load_case(const struct load_case *c)
{
    /* Arrays are indexed by target, which is also the attachment index. The case runs in one
       command buffer: upload, pass, readback; the host compares after the wait. */
    VkImage images[MAX_TARGETS];
    VkDeviceMemory memories[MAX_TARGETS];
    VkImageView views[MAX_TARGETS];
    struct mapped uploads[MAX_TARGETS], readbacks[MAX_TARGETS];
    uint32_t sizes[MAX_TARGETS];
    const VkImageUsageFlags usage =
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    for (uint32_t i = 0; i < c->count; ++i) {
        const struct target *t = &c->targets[i];
        images[i] = make_image(t->format, c->layers, VK_SAMPLE_COUNT_1_BIT, usage, &memories[i]);
        views[i] = make_view(images[i], t->format, c->layers);
        /* Size of the tightly packed copy over the layers. The RGBA32 target of the two-layer case
           takes 40 * 24 * 2 * 16 = 30720 bytes. */
        sizes[i] = WIDTH * HEIGHT * c->layers * t->bytes;
        CHECK(make_mapped(device, &memory_props, sizes[i], TRANSFER, &uploads[i]));
        CHECK(make_mapped(device, &memory_props, sizes[i] + GUARD_BYTES, TRANSFER, &readbacks[i]));
        /* Targets that will be cleared draw their random texels too, although these are not
           uploaded; skipping them would shift the random stream for what follows. */
        for (uint32_t k = 0; k < sizes[i]; k += t->bytes)
            random_texel(t, uploads[i].data + k);
        /* Presetting the whole buffer, not just its tail, also makes texels that the copy missed
           show up as A5 bytes in the failure output. */
        memset(readbacks[i].data, GUARD, sizes[i] + GUARD_BYTES);
    }
    /* The loaded layout is the one the buffer copies leave the images in. */
    const VkRenderPass pass = make_pass(c->targets, c->count, VK_SAMPLE_COUNT_1_BIT,
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkFramebuffer framebuffer = loader_framebuffer_of(device, pass, c->count, views, WIDTH, HEIGHT, c->layers);
    CHECK(framebuffer != VK_NULL_HANDLE);

    VkCommandBuffer cb = begin_commands();
    const VkBufferImageCopy region = whole_image(c->layers);
    for (uint32_t i = 0; i < c->count; ++i) {
        /* A cleared target needs neither upload nor barrier, as its attachment starts from
           UNDEFINED in the pass. */
        if (c->targets[i].load != VK_ATTACHMENT_LOAD_OP_LOAD)
            continue;
        /* The image is new, so there is nothing to wait for and no contents to keep. The copy
           after it covers the full extent, so the pass loads no undefined texels. */
        image_barrier(cb, images[i], c->layers, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        vkCmdCopyBufferToImage(cb, uploads[i].buffer, images[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }
    VkClearValue clears[MAX_TARGETS];
    /* Clear values are looked up by attachment index, so the array has an entry for each target;
       Vulkan ignores those of attachments that are loaded. */
    for (uint32_t i = 0; i < c->count; ++i)
        clears[i] = clear_of(&c->targets[i]);
    loader_begin_pass(cb, pass, framebuffer, WIDTH, HEIGHT, c->count, clears, VK_SUBPASS_CONTENTS_INLINE);
    /* The 0 is an index into the subpass's colour references, that is targets[0]. Clearing inside
       the pass checks that a partial write on top of loaded texels leaves the rest alone. When
       target 0 is itself a cleared one, the rectangle has the same value as its surroundings. */
    const VkClearAttachment clear = { VK_IMAGE_ASPECT_COLOR_BIT, 0, clears[0] };
    const VkClearRect rect = { cleared, 0, c->layers };
    vkCmdClearAttachments(cb, 1, &clear, 1, &rect);
    vkCmdEndRenderPass(cb);
    /* make_pass left the images in TRANSFER_SRC_OPTIMAL and its closing dependency covers the
       transfer read, so the copies can follow directly. */
    for (uint32_t i = 0; i < c->count; ++i)
        vkCmdCopyImageToBuffer(cb, images[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readbacks[i].buffer, 1, &region);
    submit_and_wait(cb);

    for (uint32_t i = 0; i < c->count; ++i) {
        const struct target *t = &c->targets[i];
        /* Sixteen bytes hold the widest texel in the table, R32G32B32A32_UINT. A wider format
           would need more. */
        uint8_t one[16];
        cleared_texel(t, one);
        uint32_t wrong = 0;
        for (uint32_t layer = 0; layer < c->layers; ++layer)
            for (uint32_t y = 0; y < HEIGHT; ++y)
                for (uint32_t x = 0; x < WIDTH; ++x) {
                    /* Byte offset of a texel in the packed buffers, the same for upload and
                       readback. Layer 1, y 2, x 3 at 16 bytes: ((1 * 24 + 2) * 40 + 3) * 16 =
                       16688. */
                    const uint32_t at = ((layer * HEIGHT + y) * WIDTH + x) * t->bytes;
                    /* The clear value is expected everywhere in a target that was not loaded, and
                       inside the rectangle for target 0. Elsewhere the uploaded texel must come
                       back bit for bit. */
                    const int clear_here = t->load != VK_ATTACHMENT_LOAD_OP_LOAD || (i == 0 && in_rect(&cleared, x, y));
                    const uint8_t *want = clear_here ? one : uploads[i].data + at;
                    /* wrong is incremented on a mismatch only, thanks to the short circuit. The
                       first four mismatches of a target are printed and the others just counted,
                       which keeps a broken format from flooding the log. */
                    if (memcmp(readbacks[i].data + at, want, t->bytes) != 0 && wrong++ < 4)
                        fprintf(stderr, "vk_loader_preloads: %s, target %u, layer %u, (%u, %u): %02x%02x.. not %02x%02x..\n",
                                c->name, i, layer, x, y, readbacks[i].data[at], readbacks[i].data[at + 1], want[0],
                                want[1]);
                }
        CHECK(wrong == 0);
        for (uint32_t k = 0; k < GUARD_BYTES; ++k)
            CHECK(readbacks[i].data[sizes[i] + k] == GUARD);
    }

    /* Destruction needs the queue idle, which submit_and_wait has seen to. Objects go before what
       they refer to: framebuffer, then views, then images, then memory. */
    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    for (uint32_t i = 0; i < c->count; ++i) {
        vkDestroyImageView(device, views[i], NULL);
        vkDestroyImage(device, images[i], NULL);
        vkFreeMemory(device, memories[i], NULL);
        free_mapped(device, &uploads[i]);
        free_mapped(device, &readbacks[i]);
    }
}

/* Short names for the load ops, to keep the table rows readable. They are undefined right after it
   so that such brief macros cannot touch later code. */
#define L VK_ATTACHMENT_LOAD_OP_LOAD
#define C VK_ATTACHMENT_LOAD_OP_CLEAR
/* A row's position is the number main compares with its argument, so new rows belong at the end if
   existing numbers are to keep their meaning. In each target the byte count and texel kind have to
   match the format. */
static const struct load_case load_cases[] = {
    { "one sRGB target", 1, 1, { { VK_FORMAT_R8G8B8A8_SRGB, 4, ANY, L } } },
    { "three targets, the middle one cleared", 3, 1,
      { { VK_FORMAT_R8G8B8A8_UNORM, 4, ANY, L }, { VK_FORMAT_R32_UINT, 4, ANY, C },
        { VK_FORMAT_R16G16B16A16_SFLOAT, 8, HALF, L } } },
    { "sRGB, integer, float and 8-bit targets over two layers", 4, 2,
      { { VK_FORMAT_B8G8R8A8_SRGB, 4, ANY, L }, { VK_FORMAT_R32G32B32A32_UINT, 16, ANY, L },
        { VK_FORMAT_R32_SFLOAT, 4, FLOAT, L }, { VK_FORMAT_R8_UNORM, 1, ANY, L } } },
    { "an 11-11-10 float target beside an RGBA16F one", 2, 1,
      { { VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4, SMALL_FLOATS, L }, { VK_FORMAT_R16G16B16A16_SFLOAT, 8, HALF, L } } },
    { "a cleared first target before three loaded ones", 4, 1,
      { { VK_FORMAT_R8G8B8A8_UNORM, 4, ANY, C }, { VK_FORMAT_R8G8_UINT, 2, ANY, L },
        { VK_FORMAT_R8G8B8A8_SRGB, 4, ANY, L }, { VK_FORMAT_R16G16B16A16_SFLOAT, 8, HALF, L } } },
};
#undef L
#undef C

/* A depth/stencil attachment filled with seeded random values per aspect,
 * loaded by a pass (beside a loaded RGBA8 colour attachment when
 * `with_colour`) that clears one rectangle of it, then read back: every
 * value must be the one written or the clear, the guard bytes untouched. */
struct depth_case {
    const char *name;
    VkFormat format;
    VkImageAspectFlags aspects;
    uint32_t depth_bytes;   /* of a copied depth texel; 0 without depth */
    /* Also selects how random_depth builds a value and how the compare treats it: 32 means a
       float, 24 means that the top byte of the 4-byte texel is ignored. */
    uint32_t depth_bits;    /* compared: 16, 24 or 32 (a float in [0, 1]) */
    int with_colour;
};

static void random_depth(const struct depth_case *c, uint8_t *out)
{
    /* Called for cases with a depth aspect only; writes depth_bytes bytes to out. */
    uint32_t v = next_random();
    if (c->depth_bits == 32) {
        /* v is below 2^31, so v >> 8 is at most 8388607 and converts to float exactly. The
           quotient runs from 0 to just under 0.5, inside the range depth allows and distinct from
           the 1.0 of the rectangle clear. */
        const float f = (float)(v >> 8) / 16777215.0f;
        memcpy(out, &f, 4);
        return;
    }
    /* The depth value sits in the low 24 bits of the copied word; the top byte carries no depth. */
    if (c->depth_bits == 24)
        v &= 0xFFFFFFu;
    /* For D16 this takes the two low bytes of v, as the host is little-endian; the value is then
       any 16-bit pattern. */
    memcpy(out, &v, c->depth_bytes);
}

static void run_depth_case(const struct depth_case *c)
{
    /* An aspect that the format lacks gets no buffers, no copies and DONT_CARE ops. Several blocks
       below depend on these two flags. */
    const int has_depth = (c->aspects & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
    const int has_stencil = (c->aspects & VK_IMAGE_ASPECT_STENCIL_BIT) != 0;
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                    VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImageCreateInfo ii = loader_image_2d_info(c->format, WIDTH, HEIGHT, 1, VK_IMAGE_TILING_OPTIMAL, usage);
    VkImage image = VK_NULL_HANDLE;
    CHECK(vkCreateImage(device, &ii, NULL, &image) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image, &req);
    VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = loader_host_memory_type(physical, req.memoryTypeBits);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    CHECK(vkAllocateMemory(device, &ai, NULL, &memory) == VK_SUCCESS);
    CHECK(vkBindImageMemory(device, image, memory, 0) == VK_SUCCESS);
    VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = c->format;
    /* An attachment view of a combined format has to include both aspects, so D24S8 uses one view
       for depth and stencil together. */
    vi.subresourceRange.aspectMask = c->aspects;
    vi.subresourceRange.levelCount = 1;
    vi.subresourceRange.layerCount = 1;
    /* Indexed like the attachments of the pass: 0 is the depth/stencil image, 1 the optional
       colour image. */
    VkImageView views[2] = { VK_NULL_HANDLE, VK_NULL_HANDLE };
    CHECK(vkCreateImageView(device, &vi, NULL, &views[0]) == VK_SUCCESS);

    const struct target colour_target = { VK_FORMAT_R8G8B8A8_UNORM, 4, ANY, VK_ATTACHMENT_LOAD_OP_LOAD };
    VkImage colour = VK_NULL_HANDLE;
    VkDeviceMemory colour_memory = VK_NULL_HANDLE;
    /* Filled in only when with_colour is set, and used and freed under the same condition. */
    struct mapped colour_up, colour_back;
    const uint32_t colour_size = WIDTH * HEIGHT * 4;
    if (c->with_colour) {
        colour = make_image(colour_target.format, 1, VK_SAMPLE_COUNT_1_BIT,
                            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                            &colour_memory);
        views[1] = make_view(colour, colour_target.format, 1);
        CHECK(make_mapped(device, &memory_props, colour_size, TRANSFER, &colour_up));
        CHECK(make_mapped(device, &memory_props, colour_size + GUARD_BYTES, TRANSFER, &colour_back));
        for (uint32_t k = 0; k < colour_size; k += 4)
            random_texel(&colour_target, colour_up.data + k);
        memset(colour_back.data, GUARD, colour_size + GUARD_BYTES);
    }

    /* Buffers per aspect: 0 depth, 1 stencil. */
    const uint32_t sizes[2] = { WIDTH * HEIGHT * c->depth_bytes, WIDTH * HEIGHT };
    const VkImageAspectFlagBits aspect_bits[2] = { VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_ASPECT_STENCIL_BIT };
    const int present[2] = { has_depth, has_stencil };
    /* Entries of absent aspects stay uninitialised; each loop over a has to test present[a] before
       it touches them. */
    struct mapped up[2], back[2];
    for (int a = 0; a < 2; ++a) {
        if (!present[a])
            continue;
        CHECK(make_mapped(device, &memory_props, sizes[a], TRANSFER, &up[a]));
        CHECK(make_mapped(device, &memory_props, sizes[a] + GUARD_BYTES, TRANSFER, &back[a]));
        for (uint32_t k = 0; k < WIDTH * HEIGHT; ++k) {
            if (a == 0)
                random_depth(c, up[a].data + k * c->depth_bytes);
            else
                up[a].data[k] = (uint8_t)next_random();
        }
        memset(back[a].data, GUARD, sizes[a] + GUARD_BYTES);
    }

    VkAttachmentDescription ad[2];
    memset(ad, 0, sizeof(ad));
    ad[0].format = c->format;
    ad[0].samples = VK_SAMPLE_COUNT_1_BIT;
    /* Depth and stencil have their own load and store ops. An op is set to LOAD or STORE just for
       an aspect that exists, and D24S8 gets both, so losing either aspect would show in its own
       compare. */
    ad[0].loadOp = has_depth ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    ad[0].storeOp = has_depth ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    ad[0].stencilLoadOp = has_stencil ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    ad[0].stencilStoreOp = has_stencil ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    ad[0].initialLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    ad[0].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    /* Filled in for every case, but attachmentCount below leaves it out when there is no colour
       target. */
    ad[1].format = colour_target.format;
    ad[1].samples = VK_SAMPLE_COUNT_1_BIT;
    ad[1].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    ad[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    ad[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    ad[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    ad[1].initialLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    ad[1].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const VkAttachmentReference zs_ref = { 0, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL };
    const VkAttachmentReference colour_ref = { 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription sd = { 0 };
    sd.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sd.colorAttachmentCount = c->with_colour ? 1 : 0;
    sd.pColorAttachments = c->with_colour ? &colour_ref : NULL;
    sd.pDepthStencilAttachment = &zs_ref;
    /* Vulkan loads depth/stencil in the early fragment tests and stores it in the late ones, while
       colour does both in the attachment output stage. The first dependency therefore hands the
       uploads to the early stage, and the second waits for the late stage before the readback
       copies. */
    const VkSubpassDependency deps[2] = {
        { VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
          VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
              VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0 },
        { 0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
          VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
          VK_ACCESS_TRANSFER_READ_BIT, 0 },
    };
    VkRenderPassCreateInfo rci = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO };
    rci.attachmentCount = c->with_colour ? 2 : 1;
    rci.pAttachments = ad;
    rci.subpassCount = 1;
    rci.pSubpasses = &sd;
    rci.dependencyCount = 2;
    rci.pDependencies = deps;
    VkRenderPass pass = VK_NULL_HANDLE;
    CHECK(vkCreateRenderPass(device, &rci, NULL, &pass) == VK_SUCCESS);
    VkFramebuffer framebuffer = loader_framebuffer_of(device, pass, c->with_colour ? 2 : 1, views, WIDTH, HEIGHT, 1);
    CHECK(framebuffer != VK_NULL_HANDLE);

    VkCommandBuffer cb = begin_commands();
    VkImageMemoryBarrier b = { .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER };
    b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    /* One transition for both aspects of a combined format, as they share a layout here. */
    b.subresourceRange.aspectMask = c->aspects;
    b.subresourceRange.levelCount = 1;
    b.subresourceRange.layerCount = 1;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, NULL, 0, NULL,
                         1, &b);
    VkBufferImageCopy regions[2];
    for (int a = 0; a < 2; ++a) {
        /* The region is prepared for both aspects, since the readback below reuses it, but a copy
           is recorded just for those present. */
        regions[a] = whole_image(1);
        regions[a].imageSubresource.aspectMask = aspect_bits[a];
        if (present[a])
            vkCmdCopyBufferToImage(cb, up[a].buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &regions[a]);
    }
    const VkBufferImageCopy colour_region = whole_image(1);
    if (c->with_colour) {
        image_barrier(cb, colour, 1, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        vkCmdCopyBufferToImage(cb, colour_up.buffer, colour, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &colour_region);
    }
    /* No clear values are given: none of the attachments has a CLEAR load op. */
    VkRenderPassBeginInfo rb = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO };
    rb.renderPass = pass;
    rb.framebuffer = framebuffer;
    rb.renderArea.extent.width = WIDTH;
    rb.renderArea.extent.height = HEIGHT;
    vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    /* Clears the aspects that the format has in one call. Depth 1.0 becomes 0xFFFF in 16 bits and
       0xFFFFFF in 24, the values the compare expects. The colour attachment is not named and must
       come through unchanged. */
    VkClearAttachment clear = { c->aspects, 0, { { { 0 } } } };
    clear.clearValue.depthStencil.depth = 1.0f;
    clear.clearValue.depthStencil.stencil = 0x5A;
    const VkClearRect rect = { cleared, 0, 1 };
    vkCmdClearAttachments(cb, 1, &clear, 1, &rect);
    vkCmdEndRenderPass(cb);
    for (int a = 0; a < 2; ++a)
        if (present[a])
            vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, back[a].buffer, 1, &regions[a]);
    if (c->with_colour)
        vkCmdCopyImageToBuffer(cb, colour, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, colour_back.buffer, 1,
                               &colour_region);
    submit_and_wait(cb);

    for (int a = 0; a < 2; ++a) {
        if (!present[a])
            continue;
        const uint32_t bytes = a == 0 ? c->depth_bytes : 1;
        /* Masks out the byte next to a 24-bit depth, which the copy need not preserve. Stencil and
           the 16- and 32-bit depths are compared whole. */
        const uint32_t mask = a == 0 && c->depth_bits == 24 ? 0xFFFFFFu : 0xFFFFFFFFu;
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < HEIGHT; ++y)
            for (uint32_t x = 0; x < WIDTH; ++x) {
                const uint32_t at = (y * WIDTH + x) * bytes;
                /* Both start at 0 because the copies below may fill only one or two of the four
                   bytes; the rest must not add garbage to the compare. */
                uint32_t got = 0, want = 0;
                memcpy(&got, back[a].data + at, bytes);
                memcpy(&want, up[a].data + at, bytes);
                if (in_rect(&cleared, x, y)) {
                    const float one = 1.0f;
                    if (a == 1)
                        want = 0x5A;
                    else if (c->depth_bits == 32)
                        memcpy(&want, &one, 4);
                    else
                        want = c->depth_bits == 16 ? 0xFFFFu : 0xFFFFFFu;
                }
                if ((got & mask) != (want & mask) && wrong++ < 4)
                    fprintf(stderr, "vk_loader_preloads: %s, %s, (%u, %u): %08x not %08x\n", c->name,
                            a ? "stencil" : "depth", x, y, got & mask, want & mask);
            }
        CHECK(wrong == 0);
        for (uint32_t k = 0; k < GUARD_BYTES; ++k)
            CHECK(back[a].data[sizes[a] + k] == GUARD);
        free_mapped(device, &up[a]);
        free_mapped(device, &back[a]);
    }
    if (c->with_colour) {
        /* The whole colour image is compared at once, without an exception for the rectangle,
           since the pass cleared depth/stencil there and not colour. */
        CHECK(memcmp(colour_back.data, colour_up.data, colour_size) == 0);
        for (uint32_t k = 0; k < GUARD_BYTES; ++k)
            CHECK(colour_back.data[colour_size + k] == GUARD);
        free_mapped(device, &colour_up);
        free_mapped(device, &colour_back);
        vkDestroyImageView(device, views[1], NULL);
        vkDestroyImage(device, colour, NULL);
        vkFreeMemory(device, colour_memory, NULL);
    }
    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    vkDestroyImageView(device, views[0], NULL);
    vkDestroyImage(device, image, NULL);
    vkFreeMemory(device, memory, NULL);
}

/* depth_bytes is the size in a buffer copy, not in the image: 24-bit depth travels in 4 bytes. As
   in load_cases, the position of a row is the number given on the command line, here after a "d". */
static const struct depth_case depth_cases[] = {
    { "D16", VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT, 2, 16, 0 },
    { "X8_D24", VK_FORMAT_X8_D24_UNORM_PACK32, VK_IMAGE_ASPECT_DEPTH_BIT, 4, 24, 0 },
    { "D32", VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, 4, 32, 1 },
    { "D24S8, both aspects, beside a colour", VK_FORMAT_D24_UNORM_S8_UINT,
      VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 4, 24, 1 },
    { "S8", VK_FORMAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 0 },
};

/* Two 4-sample attachments: the first pass clears them and marks a
 * rectangle in both, the second loads them and marks another in the
 * second; resolved into single-sampled images, every pixel shows what
 * both passes wrote (all samples of a pixel are equal, so the average is
 * exact). */
static void run_multisampled(void)
{
    /* The same channels in two byte orders, so a load that mixed up the attachments or their
       swizzle would change the bytes. */
    static const VkFormat formats[2] = { VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM };
    /* The rectangles overlap in x 14 to 22 and y 9 to 14. In the second target the later mark has
       to win there, while the rest of the first mark must survive the load. */
    static const VkRect2D first = { { 2, 1 }, { 21, 14 } }, second = { { 14, 9 }, { 20, 12 } };
    /* Index 0 is the clear colour of both targets, 1 and 2 are the first mark in targets 0 and 1,
       and 3 is the second mark in target 1. */
    const float colours[4][4] = { { 0.2f, 0.4f, 0.6f, 0.8f }, { 1.0f, 0.0f, 0.5f, 1.0f },
                                  { 0.0f, 1.0f, 0.25f, 0.75f }, { 0.6f, 0.2f, 1.0f, 0.4f } };
    VkImage ms[2], resolved[2];
    VkDeviceMemory ms_memory[2], resolved_memory[2];
    VkImageView views[2];
    struct mapped readbacks[2];
    const uint32_t size = WIDTH * HEIGHT * 4;
    for (uint32_t i = 0; i < 2; ++i) {
        ms[i] = make_image(formats[i], 1, VK_SAMPLE_COUNT_4_BIT,
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &ms_memory[i]);
        resolved[i] = make_image(formats[i], 1, VK_SAMPLE_COUNT_1_BIT,
                                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                 &resolved_memory[i]);
        views[i] = make_view(ms[i], formats[i], 1);
        CHECK(make_mapped(device, &memory_props, size + GUARD_BYTES, TRANSFER, &readbacks[i]));
        memset(readbacks[i].data, GUARD, size + GUARD_BYTES);
    }
    struct target targets[2] = { { formats[0], 4, ANY, VK_ATTACHMENT_LOAD_OP_CLEAR },
                                 { formats[1], 4, ANY, VK_ATTACHMENT_LOAD_OP_CLEAR } };
    const VkRenderPass clearing = make_pass(targets, 2, VK_SAMPLE_COUNT_4_BIT, VK_IMAGE_LAYOUT_UNDEFINED);
    /* make_pass reads the load ops during the call, so changing them now affects the second pass
       and not the one already created. */
    targets[0].load = targets[1].load = VK_ATTACHMENT_LOAD_OP_LOAD;
    /* The first pass leaves the attachments in TRANSFER_SRC_OPTIMAL, so that is the layout this
       one loads from. */
    const VkRenderPass loading = make_pass(targets, 2, VK_SAMPLE_COUNT_4_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    /* One framebuffer serves both passes: they differ in load ops and initial layouts, and neither
       counts for render pass compatibility. Formats, sample counts and attachment order must stay
       equal for this to hold. */
    VkFramebuffer framebuffer = loader_framebuffer_of(device, clearing, 2, views, WIDTH, HEIGHT, 1);
    CHECK(framebuffer != VK_NULL_HANDLE);

    VkCommandBuffer cb = begin_commands();
    VkClearValue clears[2];
    memcpy(clears[0].color.float32, colours[0], sizeof(colours[0]));
    memcpy(clears[1].color.float32, colours[0], sizeof(colours[0]));
    VkRenderPassBeginInfo rb = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO };
    rb.renderPass = clearing;
    rb.framebuffer = framebuffer;
    rb.renderArea.extent.width = WIDTH;
    rb.renderArea.extent.height = HEIGHT;
    rb.clearValueCount = 2;
    rb.pClearValues = clears;
    vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    VkClearAttachment marks[2] = { { VK_IMAGE_ASPECT_COLOR_BIT, 0, { { { 0 } } } },
                                   { VK_IMAGE_ASPECT_COLOR_BIT, 1, { { { 0 } } } } };
    memcpy(marks[0].clearValue.color.float32, colours[1], sizeof(colours[1]));
    memcpy(marks[1].clearValue.color.float32, colours[2], sizeof(colours[2]));
    const VkClearRect first_rect = { first, 0, 1 };
    /* Two attachments with one rectangle: marks[0] goes to attachment 0 and marks[1] to attachment
       1, each in its own colour. */
    vkCmdClearAttachments(cb, 2, marks, 1, &first_rect);
    vkCmdEndRenderPass(cb);
    rb.renderPass = loading;
    /* Nothing in the loading pass has a CLEAR op, so it needs no clear values. */
    rb.clearValueCount = 0;
    rb.pClearValues = NULL;
    vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    /* The earlier clear took its parameters when it was recorded, so marks[1] can be reused for
       the second mark. Target 0 gets no mark in this pass and must simply be kept. */
    memcpy(marks[1].clearValue.color.float32, colours[3], sizeof(colours[3]));
    const VkClearRect second_rect = { second, 0, 1 };
    vkCmdClearAttachments(cb, 1, &marks[1], 1, &second_rect);
    vkCmdEndRenderPass(cb);
    VkImageResolve r = { 0 };
    r.srcSubresource.aspectMask = r.dstSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    r.srcSubresource.layerCount = r.dstSubresource.layerCount = 1;
    r.extent.width = WIDTH;
    r.extent.height = HEIGHT;
    r.extent.depth = 1;
    const VkBufferImageCopy region = whole_image(1);
    for (uint32_t i = 0; i < 2; ++i) {
        /* The resolve overwrites the full extent, so the old contents can be discarded. */
        image_barrier(cb, resolved[i], 1, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        vkCmdResolveImage(cb, ms[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, resolved[i],
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
        /* The resolve and the copy are both transfers, yet the copy must still wait for the
           resolve's writes, and the image has to change from destination to source layout. */
        image_barrier(cb, resolved[i], 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT);
        vkCmdCopyImageToBuffer(cb, resolved[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readbacks[i].buffer, 1, &region);
    }
    submit_and_wait(cb);

    for (uint32_t i = 0; i < 2; ++i) {
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < HEIGHT; ++y)
            for (uint32_t x = 0; x < WIDTH; ++x) {
                const float *c = colours[0];
                /* The second rectangle is tested first because it was written last. (16, 10) lies
                   in both: target 1 expects colours[3] there and target 0 colours[1]. */
                if (i == 1 && in_rect(&second, x, y))
                    c = colours[3];
                else if (in_rect(&first, x, y))
                    c = colours[1 + i];
                uint8_t want[4];
                /* Rounds to the nearest 8-bit step: 0.2 gives 51, 0.25 gives 63.75 and so 64, and
                   0.5 gives 127.5 and so 128. */
                for (uint32_t k = 0; k < 4; ++k)
                    want[k] = (uint8_t)(c[k] * 255.0f + 0.5f);
                /* In this format memory holds blue first, so red and blue trade places in the
                   expected bytes. */
                if (formats[i] == VK_FORMAT_B8G8R8A8_UNORM) {
                    const uint8_t red = want[0];
                    want[0] = want[2];
                    want[2] = red;
                }
                const uint8_t *got = readbacks[i].data + (y * WIDTH + x) * 4;
                if (memcmp(got, want, 4) != 0 && wrong++ < 4)
                    fprintf(stderr, "vk_loader_preloads: 4 samples, target %u, (%u, %u): %02x%02x%02x%02x\n", i, x,
                            y, got[0], got[1], got[2], got[3]);
            }
        CHECK(wrong == 0);
        for (uint32_t k = 0; k < GUARD_BYTES; ++k)
            CHECK(readbacks[i].data[size + k] == GUARD);
    }

    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, clearing, NULL);
    vkDestroyRenderPass(device, loading, NULL);
    for (uint32_t i = 0; i < 2; ++i) {
        vkDestroyImageView(device, views[i], NULL);
        vkDestroyImage(device, ms[i], NULL);
        vkDestroyImage(device, resolved[i], NULL);
        vkFreeMemory(device, ms_memory[i], NULL);
        vkFreeMemory(device, resolved_memory[i], NULL);
        free_mapped(device, &readbacks[i]);
    }
}

/* A 4-sample depth/stencil attachment: its samples cannot be copied to a
 * buffer or resolved, so two images of one description are compared as
 * memory. The reference is cleared, marked in two rectangles and stored
 * in one pass; the other gets the first mark in a clearing pass, then is
 * loaded by a second pass that adds the second mark. Loading must keep
 * every sample of every pixel, so both images hold the same bytes. */
struct multisampled_zs_case {
    const char *name;
    VkFormat format;
    VkImageAspectFlags aspects;
};

static const struct multisampled_zs_case multisampled_zs_cases[] = {
    { "4-sample D32", VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT },
    { "4-sample D16", VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT },
    { "4-sample S8", VK_FORMAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT },
    { "4-sample D24S8, both aspects", VK_FORMAT_D24_UNORM_S8_UINT,
      VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT },
};

/* The given load op applies to the aspects that the format has. run_multisampled_zs calls this
   with CLEAR and with LOAD; the two passes are compatible and share framebuffers. */
static VkRenderPass make_zs_pass(const struct multisampled_zs_case *c, VkAttachmentLoadOp load)
{
    const int has_depth = (c->aspects & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
    const int has_stencil = (c->aspects & VK_IMAGE_ASPECT_STENCIL_BIT) != 0;
    VkAttachmentDescription a = { 0 };
    a.format = c->format;
    a.samples = VK_SAMPLE_COUNT_4_BIT;
    a.loadOp = has_depth ? load : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.storeOp = has_depth ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.stencilLoadOp = has_stencil ? load : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = has_stencil ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    /* The image stays in the attachment layout between passes, since it is not copied. The
       clearing pass ends in the layout that the loading pass names as its initial one. */
    a.initialLayout = load == VK_ATTACHMENT_LOAD_OP_LOAD ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                                         : VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    const VkAttachmentReference ref = { 0, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL };
    VkSubpassDescription s = { 0 };
    s.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    s.pDepthStencilAttachment = &ref;
    /* Loads belong to the early tests and stores to the late ones, so naming both covers an
       attachment from its load to its store. */
    const VkPipelineStageFlags tests =
        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    /* The first dependency orders a loading pass after the writes of the pass before it. The
       second makes the stored samples available to host reads, as the test looks at the image
       memory through a mapping and not through a copy. */
    const VkSubpassDependency deps[2] = {
        { VK_SUBPASS_EXTERNAL, 0, tests, tests, VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
          VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, 0 },
        { 0, VK_SUBPASS_EXTERNAL, tests, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
          VK_ACCESS_HOST_READ_BIT, 0 },
    };
    VkRenderPassCreateInfo ci = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO };
    ci.attachmentCount = 1;
    ci.pAttachments = &a;
    ci.subpassCount = 1;
    ci.pSubpasses = &s;
    ci.dependencyCount = 2;
    ci.pDependencies = deps;
    VkRenderPass pass = VK_NULL_HANDLE;
    CHECK(vkCreateRenderPass(device, &ci, NULL, &pass) == VK_SUCCESS);
    return pass;
}

static void run_multisampled_zs(const struct multisampled_zs_case *c)
{
    /* The same overlapping rectangles as in run_multisampled, so the second mark replaces part of
       the first. */
    static const VkRect2D first = { { 2, 1 }, { 21, 14 } }, second = { { 14, 9 }, { 20, 12 } };
    VkImage images[2];
    VkDeviceMemory memories[2];
    VkImageView views[2];
    VkFramebuffer framebuffers[2];
    /* Mappings of the two image memories, held from creation until the cleanup at the end. */
    uint8_t *bytes[2];
    VkDeviceSize size = 0;
    const VkRenderPass clearing = make_zs_pass(c, VK_ATTACHMENT_LOAD_OP_CLEAR);
    const VkRenderPass loading = make_zs_pass(c, VK_ATTACHMENT_LOAD_OP_LOAD);
    for (uint32_t i = 0; i < 2; ++i) {
        VkImageCreateInfo ii = loader_image_2d_info(c->format, WIDTH, HEIGHT, 1, VK_IMAGE_TILING_OPTIMAL,
                                                    VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
        ii.samples = VK_SAMPLE_COUNT_4_BIT;
        images[i] = VK_NULL_HANDLE;
        CHECK(vkCreateImage(device, &ii, NULL, &images[i]) == VK_SUCCESS);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device, images[i], &req);
        /* Both images have the same create info and hence the same memory size, so one variable
           serves both. */
        size = req.size;
        VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = loader_host_memory_type(physical, req.memoryTypeBits);
        CHECK(vkAllocateMemory(device, &ai, NULL, &memories[i]) == VK_SUCCESS);
        CHECK(vkBindImageMemory(device, images[i], memories[i], 0) == VK_SUCCESS);
        CHECK(vkMapMemory(device, memories[i], 0, VK_WHOLE_SIZE, 0, (void **)&bytes[i]) == VK_SUCCESS);
        /* Gives both memories the same starting bytes. Padding that the passes leave alone then
           compares equal, and a stored byte can be told from an untouched one. */
        memset(bytes[i], GUARD, (size_t)size);
        VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
        vi.image = images[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = c->format;
        vi.subresourceRange.aspectMask = c->aspects;
        vi.subresourceRange.levelCount = 1;
        vi.subresourceRange.layerCount = 1;
        CHECK(vkCreateImageView(device, &vi, NULL, &views[i]) == VK_SUCCESS);
        VkFramebufferCreateInfo fi = { .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO };
        /* Made with the clearing pass but also used with the loading one, which is compatible with
           it. */
        fi.renderPass = clearing;
        fi.attachmentCount = 1;
        fi.pAttachments = &views[i];
        fi.width = WIDTH;
        fi.height = HEIGHT;
        fi.layers = 1;
        CHECK(vkCreateFramebuffer(device, &fi, NULL, &framebuffers[i]) == VK_SUCCESS);
    }

    /* Values a 16-bit unorm depth keeps exactly, and stencil values with
     * both high and low bits. */
    VkClearAttachment marks[2] = { { c->aspects, 0, { { { 0 } } } }, { c->aspects, 0, { { { 0 } } } } };
    marks[0].clearValue.depthStencil.depth = 0.75f;
    marks[0].clearValue.depthStencil.stencil = 0x81;
    marks[1].clearValue.depthStencil.depth = 0.5f;
    marks[1].clearValue.depthStencil.stencil = 0x17;
    VkClearValue clear;
    clear.depthStencil.depth = 0.25f;
    clear.depthStencil.stencil = 0x3C;
    const VkClearRect rects[2] = { { first, 0, 1 }, { second, 0, 1 } };
    VkCommandBuffer cb = begin_commands();
    VkRenderPassBeginInfo rb = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO };
    rb.renderArea.extent.width = WIDTH;
    rb.renderArea.extent.height = HEIGHT;
    rb.clearValueCount = 1;
    rb.pClearValues = &clear;
    /* Image 0 is the reference and takes both marks in a single pass. Image 1 takes just the first
       mark here; its second comes after a store and a load. */
    for (uint32_t i = 0; i < 2; ++i) {
        rb.renderPass = clearing;
        rb.framebuffer = framebuffers[i];
        vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdClearAttachments(cb, 1, &marks[0], 1, &rects[0]);
        if (i == 0)
            vkCmdClearAttachments(cb, 1, &marks[1], 1, &rects[1]);
        vkCmdEndRenderPass(cb);
    }
    /* From here on rb stays set to the loading pass and image 1, and the random-sample pass
       further down uses it unchanged. The clear value it still carries is ignored, as this pass
       clears nothing on load. */
    rb.renderPass = loading;
    rb.framebuffer = framebuffers[1];
    vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdClearAttachments(cb, 1, &marks[1], 1, &rects[1]);
    vkCmdEndRenderPass(cb);
    submit_and_wait(cb);

    size_t wrong = 0, first_wrong = 0, stored = 0;
    for (size_t k = 0; k < (size_t)size; ++k) {
        /* Counts reference bytes that no longer hold the fill value. */
        stored += bytes[0][k] != GUARD;
        /* first_wrong is set at the first difference only; wrong goes on counting. */
        if (bytes[0][k] != bytes[1][k] && wrong++ == 0)
            first_wrong = k;
    }
    CHECK(stored > 0);   /* a pass that stores nothing compares equal too */
    if (wrong)
        fprintf(stderr, "vk_loader_preloads: %s: %zu of %zu bytes differ from the reference, first at %zu: %02x not %02x\n",
                c->name, wrong, (size_t)size, first_wrong, bytes[1][first_wrong], bytes[0][first_wrong]);
    CHECK(wrong == 0);

    /* Samples of one pixel that differ: the image's memory is an array of
     * samples whatever their order, so it is filled with seeded random
     * samples (floats in [0, 1] for D32) and must read back unchanged
     * after a pass that only loads and stores. */
    uint8_t *random = malloc((size_t)size);
    CHECK(random != NULL);
    if (random) {
        /* Fills whole words and stops before one that would run past the end. */
        for (size_t k = 0; k + 4 <= (size_t)size; k += 4) {
            uint32_t v = next_random();
            /* Arbitrary bits could form a NaN or a value outside the depth range, which a load and
               store need not keep. The other formats hold unsigned integers, so random bits will
               do for them. */
            if (c->format == VK_FORMAT_D32_SFLOAT) {
                const float f = (float)(v >> 8) / 16777215.0f;
                memcpy(&v, &f, 4);
            }
            memcpy(random + k, &v, 4);
        }
        /* The earlier submission has finished, so the host can overwrite the image memory now. It
           has to happen before the next submit. */
        memcpy(bytes[1], random, (size_t)size);
        cb = begin_commands();
        /* Image 1 is still in the attachment layout from the previous pass, as this load requires.
           The pass draws nothing, so whatever changes comes from loading or storing. */
        vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdEndRenderPass(cb);
        submit_and_wait(cb);
        /* The counter is reused from the first compare and has to start again; first_wrong is
           rewritten at the first mismatch. */
        wrong = 0;
        for (size_t k = 0; k < (size_t)size; ++k)
            if (bytes[1][k] != random[k] && wrong++ == 0)
                first_wrong = k;
        if (wrong)
            fprintf(stderr, "vk_loader_preloads: %s, random samples: %zu of %zu bytes changed, first at %zu: %02x not %02x\n",
                    c->name, wrong, (size_t)size, first_wrong, bytes[1][first_wrong], random[first_wrong]);
        CHECK(wrong == 0);
        free(random);
    }

    for (uint32_t i = 0; i < 2; ++i) {
        vkUnmapMemory(device, memories[i]);
        vkDestroyFramebuffer(device, framebuffers[i], NULL);
        vkDestroyImageView(device, views[i], NULL);
        vkDestroyImage(device, images[i], NULL);
        vkFreeMemory(device, memories[i], NULL);
    }
    vkDestroyRenderPass(device, clearing, NULL);
    vkDestroyRenderPass(device, loading, NULL);
}

int main(int argc, char **argv)
{
    /* An argument runs one case alone: its index, "d" and a depth case's
     * index, "ms", or "mz" and a multisampled depth/stencil case's index. */
    const char *only = argc > 1 ? argv[1] : NULL;
    const char *seed_text = getenv("ZUNO_TEST_SEED");
    /* Base 0 accepts decimal as well as 0x-prefixed hexadecimal, so the seed printed on failure
       can be passed back as it stands. An unset or empty variable selects the built-in seed, which
       makes plain runs repeatable. */
    const uint64_t seed = seed_text && *seed_text ? strtoull(seed_text, NULL, 0) : 0x5EED2161ull;
    rng = seed;
    struct loader_device d;
    /* Nothing else has been created yet, so there is nothing to release on this path. */
    if (!loader_device_open("vk_loader_preloads", &d))
        return 1;
    physical = d.physical;
    device = d.device;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_props);
    /* Queue 0 of family 0. The command pool below leaves queueFamilyIndex at 0 and so matches it;
       the two have to change together. */
    vkGetDeviceQueue(device, 0, 0, &queue);
    VkCommandPoolCreateInfo pi = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    CHECK(vkCreateCommandPool(device, &pi, NULL, &pool) == VK_SUCCESS);
    for (uint32_t i = 0; i < sizeof(load_cases) / sizeof(load_cases[0]); ++i)
        if (!only || (uint32_t)atoi(only) == i)
            run_load_case(&load_cases[i]);
    for (uint32_t i = 0; i < sizeof(depth_cases) / sizeof(depth_cases[0]); ++i)
        if (!only || (only[0] == 'd' && (uint32_t)atoi(only + 1) == i))
            run_depth_case(&depth_cases[i]);
    if (!only || strcmp(only, "ms") == 0)
        run_multisampled();
    for (uint32_t i = 0; i < sizeof(multisampled_zs_cases) / sizeof(multisampled_zs_cases[0]); ++i)
        if (!only || (only[0] == 'm' && only[1] == 'z' && (uint32_t)atoi(only + 2) == i))
            run_multisampled_zs(&multisampled_zs_cases[i]);
    /* Each case has waited for its own work and freed its command buffers, so the pool can go, and
       it must go before the device. */
    vkDestroyCommandPool(device, pool, NULL);
    loader_device_close(&d);
    if (failures)
        fprintf(stderr, "vk_loader_preloads: %d checks failed (seed 0x%llx)\n", failures, (unsigned long long)seed);
    /* Reduced to 0 or 1, because an exit status keeps only its low bits on common systems and a
       count of 256 would look like success. */
    return failures ? 1 : 0;
}
