/* Indexed and indirect draws through the Vulkan loader on the simulated GPU:
 * quads whose edges lie on pixel boundaries, so every pixel of the linear
 * host-visible RGBA8 image has one right value. Each case clears, draws and
 * compares every pixel, the row padding and the memory behind the image:
 * - a 16-bit indexed quad with a first index and a vertex offset, and an
 *   empty indexed draw;
 * - two 32-bit indexed quads in one triangle strip split by primitive
 *   restart, with a negative vertex offset and indices that do not start
 *   at 0;
 * - indirect draws: two halves of a quad from two commands of one buffer;
 * - indexed indirect draws: the same from indexed commands, and a command
 *   with no instance that draws nothing.
 * Then the same through an optimally tiled image: a drawn image copied to a
 * buffer with a row length and offset behind a barrier in the command
 * buffer that draws it, and an upload of the whole image and
 * of a region at an offset, read back whole, with guard bytes checked.
 * Then a render pass that loads the attachment and draws over what an
 * earlier pass drew, into the linear image and through the tiled one, and
 * the same with a depth attachment of each depth format, whose loaded
 * depth keeps the second pass's full-image quad off the first pass's
 * quads.
 * With the argument "multi" the indirect cases use one call with a draw
 * count of 2 and a stride; the device does not advertise multiDrawIndirect,
 * so the run under the Khronos validation layer (which must have nothing
 * to say) makes one call per command. Exits 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_draws"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"
#include "vk_loader_quad.h"

#include "vk_loader_triangle_vert.h"
#include "vk_loader_triangle_frag.h"

#define WIDTH 40
#define HEIGHT 24
#define GUARD 0xA5
#define QUADS 7

/* A quad in pixels: [x0, x1) x [y0, y1), and its colour. */
struct quad {
    uint32_t x0, y0, x1, y1;
    uint8_t rgba[4];
};

/* Quad q's four vertices are 4q + 2 .. 4q + 5 (top-left, top-right,
 * bottom-left, bottom-right); vertices 0 and 1 are never drawn. */
static const struct quad quads[QUADS] = {
    { 2, 2, 14, 9, { 0xFF, 0x00, 0x00, 0xFF } },
    { 20, 1, 31, 6, { 0x00, 0x00, 0xFF, 0xFF } },
    { 30, 12, 39, 23, { 0xFF, 0xFF, 0x00, 0xFF } },
    { 5, 13, 17, 21, { 0x00, 0xFF, 0xFF, 0xFF } },
    { 22, 9, 27, 22, { 0xFF, 0x00, 0xFF, 0xFF } },
    { 0, 0, 40, 24, { 0x80, 0x80, 0x80, 0xFF } },
    { 10, 4, 34, 16, { 0x40, 0xC0, 0x20, 0xFF } },
};
#define VERTICES (2 + 4 * QUADS)
#define FIRST(q) (2 + 4 * (q))

/* The index buffer: 16-bit indices from byte 0, 32-bit ones from byte 64. */
static const uint16_t indices16[] = { 9, 9, 0, 1, 2, 2, 1, 3 };
static const uint32_t indices32[] = { 8, 9, 10, 11, 0xFFFFFFFFu, 12, 13, 14, 15 };
#define INDEX32_OFFSET 64

/* Indirect commands: at 0, two draw commands 32 bytes apart; at 64, three
 * indexed commands 24 bytes apart. */
#define DRAW_STRIDE 32
#define INDEXED_OFFSET 64
#define INDEXED_STRIDE 24

struct target {
    VkImage image;
    VkDeviceMemory memory;
    uint8_t *pixels;
    VkDeviceSize size;
    VkSubresourceLayout layout;
};

static VkDeviceMemory bound_memory(VkPhysicalDevice physical, VkDevice device, VkMemoryRequirements req)
{
    VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = loader_host_memory_type(physical, req.memoryTypeBits);
    CHECK(ai.memoryTypeIndex != UINT32_MAX);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    CHECK(vkAllocateMemory(device, &ai, NULL, &memory) == VK_SUCCESS);
    return memory;
}

static VkShaderModule module(VkDevice device, const uint32_t *code, size_t bytes)
{
    const VkShaderModule m = loader_shader_module(device, code, bytes);
    CHECK(m != VK_NULL_HANDLE);
    return m;
}

static void write_vertices(float *v)
{
    memset(v, 0, sizeof(float) * 8 * VERTICES);
    for (uint32_t q = 0; q < QUADS; ++q) {
        const struct quad *k = &quads[q];
        for (uint32_t c = 0; c < 4; ++c) {
            float *out = v + 8 * (FIRST(q) + c);
            const uint32_t x = c & 1 ? k->x1 : k->x0, y = c & 2 ? k->y1 : k->y0;
            out[0] = 2.0f * (float)x / WIDTH - 1.0f;
            out[1] = 2.0f * (float)y / HEIGHT - 1.0f;
            /* Quads 1 and 2 in front of the others (the depth cases). */
            out[2] = q == 1 || q == 2 ? 0.25f : 0.5f;
            out[3] = 1.0f;
            for (int i = 0; i < 4; ++i)
                out[4 + i] = k->rgba[i] / 255.0f;
        }
    }
}

/* Every pixel: the last listed quad that covers it, else the clear colour. */
static void check_pixels(const char *name, const struct target *t, const uint32_t *drawn, uint32_t count)
{
    static const uint8_t background[4] = { 0x00, 0x00, 0x00, 0xFF };
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < HEIGHT; ++y) {
        const uint8_t *row = t->pixels + t->layout.offset + y * t->layout.rowPitch;
        for (uint32_t x = 0; x < WIDTH; ++x) {
            const uint8_t *want = background;
            for (uint32_t i = 0; i < count; ++i) {
                const struct quad *k = &quads[drawn[i]];
                if (x >= k->x0 && x < k->x1 && y >= k->y0 && y < k->y1)
                    want = k->rgba;
            }
            if (memcmp(row + 4 * x, want, 4) != 0 && wrong++ < 4)
                fprintf(stderr, "vk_loader_draws: %s: pixel (%u, %u) is %02x%02x%02x%02x\n", name, x, y,
                        row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]);
        }
        for (VkDeviceSize i = 4 * WIDTH; i < t->layout.rowPitch && y + 1 < HEIGHT; ++i)
            wrong += row[i] != GUARD;
    }
    for (VkDeviceSize i = t->layout.offset + t->layout.size; i < t->size; ++i)
        wrong += t->pixels[i] != GUARD;
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_draws: %s: all %u pixels are right\n", name, WIDTH * HEIGHT);
    else
        fprintf(stderr, "vk_loader_draws: %s: %u wrong bytes\n", name, wrong);
}

enum draw_case { INDEXED16, RESTART32, INDIRECT, INDEXED_INDIRECT, CASES };

struct scene {
    VkDevice device;
    VkCommandPool pool;
    VkRenderPass pass;
    VkRenderPass load_pass;         /* the same, keeping the attachment's contents */
    VkFramebuffer framebuffer;
    VkImage tiled;                  /* optimal tiling, read back by a copy */
    VkFramebuffer tiled_framebuffer;
    VkPipeline list, strip;
    struct mapped vertices, indices, commands;
    int multi;
};

static void record(const struct scene *s, VkCommandBuffer cb, enum draw_case c)
{
    const VkDeviceSize zero = 0;
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, c == RESTART32 ? s->strip : s->list);
    vkCmdBindVertexBuffers(cb, 0, 1, &s->vertices.buffer, &zero);
    switch (c) {
    case INDEXED16:
        vkCmdBindIndexBuffer(cb, s->indices.buffer, 0, VK_INDEX_TYPE_UINT16);
        vkCmdDrawIndexed(cb, 0, 1, 0, 0, 0);
        vkCmdDrawIndexed(cb, 6, 1, 2, FIRST(0), 0);
        break;
    case RESTART32:
        /* Indices 8-15 with a vertex offset of -2 are vertices 6-13:
         * quads 1 and 2. */
        vkCmdBindIndexBuffer(cb, s->indices.buffer, INDEX32_OFFSET, VK_INDEX_TYPE_UINT32);
        vkCmdDrawIndexed(cb, 9, 1, 0, FIRST(1) - 8, 0);
        break;
    case INDIRECT:
        if (s->multi) {
            vkCmdDrawIndirect(cb, s->commands.buffer, 0, 2, DRAW_STRIDE);
        } else {
            vkCmdDrawIndirect(cb, s->commands.buffer, 0, 1, 0);
            vkCmdDrawIndirect(cb, s->commands.buffer, DRAW_STRIDE, 1, 0);
        }
        break;
    case INDEXED_INDIRECT:
        vkCmdBindIndexBuffer(cb, s->indices.buffer, 0, VK_INDEX_TYPE_UINT16);
        if (s->multi) {
            vkCmdDrawIndexedIndirect(cb, s->commands.buffer, INDEXED_OFFSET, 3, INDEXED_STRIDE);
        } else {
            for (uint32_t i = 0; i < 3; ++i)
                vkCmdDrawIndexedIndirect(cb, s->commands.buffer, INDEXED_OFFSET + i * INDEXED_STRIDE, 1, 0);
        }
        break;
    default:
        break;
    }
}

/* Makes the transfer writes of a copy visible to the next copy or the host. */
static void copy_barrier(VkCommandBuffer cb, VkPipelineStageFlags src_stage, VkAccessFlags src,
                         VkPipelineStageFlags dst_stage, VkAccessFlags dst)
{
    VkMemoryBarrier b = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 1, &b, 0, NULL, 0, NULL);
}

/* The same for the tiled image, moving it from one layout to another. */
static void image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                          VkPipelineStageFlags src_stage, VkAccessFlags src, VkAccessFlags dst)
{
    VkImageMemoryBarrier b = { .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER };
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    b.subresourceRange.levelCount = 1;
    b.subresourceRange.layerCount = 1;
    vkCmdPipelineBarrier(cb, src_stage, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, NULL, 0, NULL, 1, &b);
}

static VkCommandBuffer begin_commands(const struct scene *s)
{
    CHECK(vkResetCommandPool(s->device, s->pool, 0) == VK_SUCCESS);
    const VkCommandBuffer cb = loader_begin_in(s->device, s->pool, 0);
    CHECK(cb != VK_NULL_HANDLE);
    return cb;
}

static void submit_and_wait(const struct scene *s, VkCommandBuffer cb)
{
    CHECK(loader_submit_and_wait(s->device, cb) == VK_SUCCESS);
    vkFreeCommandBuffers(s->device, s->pool, 1, &cb);
}

/* A region of the whole tiled image against `row_texels` texels a buffer
 * row from `offset`. */
static VkBufferImageCopy whole_image(VkDeviceSize offset, uint32_t row_texels)
{
    VkBufferImageCopy r;
    memset(&r, 0, sizeof(r));
    r.bufferOffset = offset;
    r.bufferRowLength = row_texels;
    r.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    r.imageSubresource.layerCount = 1;
    r.imageExtent.width = WIDTH;
    r.imageExtent.height = HEIGHT;
    r.imageExtent.depth = 1;
    return r;
}

/* With `readback`, the case draws into the tiled image and copies it into
 * the readback buffer the target then describes. */
static void run_case(const struct scene *s, const struct target *t, enum draw_case c, const char *name,
                     const uint32_t *drawn, uint32_t count, const struct mapped *readback)
{
    memset(t->pixels, GUARD, (size_t)t->size);
    VkCommandBuffer cb = begin_commands(s);
    VkClearValue clear;
    memset(&clear, 0, sizeof(clear));
    clear.color.float32[3] = 1.0f;
    loader_begin_pass(cb, s->pass, readback ? s->tiled_framebuffer : s->framebuffer, WIDTH, HEIGHT, 1, &clear,
                      VK_SUBPASS_CONTENTS_INLINE);
    record(s, cb, c);
    vkCmdEndRenderPass(cb);
    if (readback) {
        /* In the same command buffer: only the barrier orders the copy
         * behind the pass's fragment jobs. */
        image_barrier(cb, s->tiled, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                      VK_ACCESS_TRANSFER_READ_BIT);
        const VkBufferImageCopy r = whole_image(t->layout.offset, (uint32_t)(t->layout.rowPitch / 4));
        vkCmdCopyImageToBuffer(cb, s->tiled, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->buffer, 1, &r);
        copy_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                     VK_ACCESS_HOST_READ_BIT);
    }
    submit_and_wait(s, cb);
    check_pixels(name, t, drawn, count);
}

/* Two render passes over one attachment: the first clears it and draws
 * quads 1 and 2, the second loads it and draws quad 6 over parts of both
 * and of the background; every pixel the second pass does not draw keeps
 * what the first one left. With `readback` through the tiled image. */
static void run_load(const struct scene *s, const struct target *t, const struct mapped *readback)
{
    memset(t->pixels, GUARD, (size_t)t->size);
    VkCommandBuffer cb = begin_commands(s);
    VkClearValue clear;
    memset(&clear, 0, sizeof(clear));
    clear.color.float32[3] = 1.0f;
    VkRenderPassBeginInfo rb = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO };
    rb.renderPass = s->pass;
    rb.framebuffer = readback ? s->tiled_framebuffer : s->framebuffer;
    rb.renderArea.extent.width = WIDTH;
    rb.renderArea.extent.height = HEIGHT;
    rb.clearValueCount = 1;
    rb.pClearValues = &clear;
    vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    record(s, cb, RESTART32);
    vkCmdEndRenderPass(cb);
    VkMemoryBarrier b = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
    b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 1, &b, 0, NULL, 0, NULL);
    rb.renderPass = s->load_pass;
    rb.clearValueCount = 0;
    rb.pClearValues = NULL;
    vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    const VkDeviceSize zero = 0;
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s->list);
    vkCmdBindVertexBuffers(cb, 0, 1, &s->vertices.buffer, &zero);
    vkCmdBindIndexBuffer(cb, s->indices.buffer, 0, VK_INDEX_TYPE_UINT16);
    vkCmdDrawIndexed(cb, 6, 1, 2, FIRST(6), 0);
    vkCmdEndRenderPass(cb);
    if (readback) {
        image_barrier(cb, s->tiled, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                      VK_ACCESS_TRANSFER_READ_BIT);
        const VkBufferImageCopy r = whole_image(t->layout.offset, (uint32_t)(t->layout.rowPitch / 4));
        vkCmdCopyImageToBuffer(cb, s->tiled, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->buffer, 1, &r);
        copy_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                     VK_ACCESS_HOST_READ_BIT);
    }
    submit_and_wait(s, cb);
    static const uint32_t drawn[] = { 1, 2, 6 };
    check_pixels(readback ? "a tiled attachment loaded by a second pass" : "an attachment loaded by a second pass",
                 t, drawn, 3);
}

/* A colour and a depth attachment of `depth_format`, cleared (depth 1) or
 * loaded, both stored; with `stencil` its stencil cleared (0) or loaded
 * and stored too. */
static VkRenderPass depth_stencil_pass(VkDevice device, VkFormat format, VkFormat depth_format,
                                       VkAttachmentLoadOp load, int stencil);
static VkRenderPass depth_pass(VkDevice device, VkFormat format, VkFormat depth_format, VkAttachmentLoadOp load)
{
    return depth_stencil_pass(device, format, depth_format, load, 0);
}
static VkRenderPass stencil_pass(VkDevice device, VkFormat format, VkFormat depth_format, VkAttachmentLoadOp load)
{
    return depth_stencil_pass(device, format, depth_format, load, 1);
}
static VkRenderPass depth_stencil_pass(VkDevice device, VkFormat format, VkFormat depth_format,
                                       VkAttachmentLoadOp load, int stencil)
{
    VkAttachmentDescription a[2];
    memset(a, 0, sizeof(a));
    for (uint32_t i = 0; i < 2; ++i) {
        a[i].format = i ? depth_format : format;
        a[i].samples = VK_SAMPLE_COUNT_1_BIT;
        a[i].loadOp = load;
        a[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        a[i].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a[i].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    }
    if (stencil) {
        a[1].stencilLoadOp = load;
        a[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    a[0].initialLayout = load == VK_ATTACHMENT_LOAD_OP_LOAD ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED;
    a[0].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    a[1].initialLayout = load == VK_ATTACHMENT_LOAD_OP_LOAD ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                                            : VK_IMAGE_LAYOUT_UNDEFINED;
    a[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    const VkAttachmentReference colour = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    const VkAttachmentReference depth = { 1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL };
    VkSubpassDescription subpass;
    memset(&subpass, 0, sizeof(subpass));
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    subpass.pDepthStencilAttachment = &depth;
    VkRenderPass pass = loader_host_read_pass(device, 2, a, &subpass, NULL);
    CHECK(pass != VK_NULL_HANDLE);
    return pass;
}

/* Quads 1 and 2 at depth 0.25 over a depth cleared to 1 (through `first`),
 * then, in a pass that loads colour and depth, the full-image quad 5 at
 * depth 0.5 (through `second`, with the depth test "less" or a stencil
 * test): it lands everywhere but on quads 1 and 2. */
static void run_depth_load(const struct scene *s, const struct target *t, VkFramebuffer framebuffer,
                           VkRenderPass clear_pass, VkRenderPass load_pass, VkPipeline first, VkPipeline second,
                           const char *name)
{
    memset(t->pixels, GUARD, (size_t)t->size);
    VkCommandBuffer cb = begin_commands(s);
    VkClearValue clear[2];
    memset(clear, 0, sizeof(clear));
    clear[0].color.float32[3] = 1.0f;
    clear[1].depthStencil.depth = 1.0f;
    VkRenderPassBeginInfo rb = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO };
    rb.renderPass = clear_pass;
    rb.framebuffer = framebuffer;
    rb.renderArea.extent.width = WIDTH;
    rb.renderArea.extent.height = HEIGHT;
    rb.clearValueCount = 2;
    rb.pClearValues = clear;
    const VkDeviceSize zero = 0;
    vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, first);
    vkCmdBindVertexBuffers(cb, 0, 1, &s->vertices.buffer, &zero);
    vkCmdBindIndexBuffer(cb, s->indices.buffer, 0, VK_INDEX_TYPE_UINT16);
    vkCmdDrawIndexed(cb, 6, 1, 2, FIRST(1), 0);
    vkCmdDrawIndexed(cb, 6, 1, 2, FIRST(2), 0);
    vkCmdEndRenderPass(cb);
    VkMemoryBarrier b = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
    b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, 0,
                         1, &b, 0, NULL, 0, NULL);
    rb.renderPass = load_pass;
    rb.clearValueCount = 0;
    rb.pClearValues = NULL;
    vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, second);
    vkCmdBindVertexBuffers(cb, 0, 1, &s->vertices.buffer, &zero);
    vkCmdBindIndexBuffer(cb, s->indices.buffer, 0, VK_INDEX_TYPE_UINT16);
    vkCmdDrawIndexed(cb, 6, 1, 2, FIRST(5), 0);
    vkCmdEndRenderPass(cb);
    submit_and_wait(s, cb);
    static const uint32_t drawn[] = { 5, 1, 2 };
    check_pixels(name, t, drawn, 3);
}

/* Up to the tiled image and back: the whole image from one pattern, a
 * region at an offset from another with a longer buffer row, then the
 * whole image into a buffer; every texel and the guard bytes around the
 * rows read back as they should. */
static void run_upload(const struct scene *s, const struct mapped *patterns, const struct mapped *readback,
                       VkDeviceSize readback_size)
{
    enum { RX = 5, RY = 3, RW = 20, RH = 10, RROW = 23, SECOND = 4096 };
    uint32_t *a = (uint32_t *)patterns->data, *b = (uint32_t *)(patterns->data + SECOND);
    for (uint32_t i = 0; i < WIDTH * HEIGHT; ++i)
        a[i] = 0x01000000u * (i & 0xFF) + i;
    for (uint32_t i = 0; i < RROW * RH; ++i)
        b[i] = 0xC0000000u | i;
    memset(readback->data, GUARD, (size_t)readback_size);
    VkCommandBuffer cb = begin_commands(s);
    const VkBufferImageCopy whole = whole_image(0, 0);
    image_barrier(cb, s->tiled, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
    vkCmdCopyBufferToImage(cb, patterns->buffer, s->tiled, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &whole);
    image_barrier(cb, s->tiled, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    VkBufferImageCopy part = whole_image(SECOND, RROW);
    part.imageOffset.x = RX;
    part.imageOffset.y = RY;
    part.imageExtent.width = RW;
    part.imageExtent.height = RH;
    vkCmdCopyBufferToImage(cb, patterns->buffer, s->tiled, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &part);
    image_barrier(cb, s->tiled, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    const VkBufferImageCopy back = whole_image(64, WIDTH + 1);
    vkCmdCopyImageToBuffer(cb, s->tiled, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->buffer, 1, &back);
    copy_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                 VK_ACCESS_HOST_READ_BIT);
    submit_and_wait(s, cb);
    uint32_t wrong = 0;
    const uint8_t *out = readback->data;
    for (VkDeviceSize i = 0; i < readback_size; ++i) {
        const VkDeviceSize at = i < 64 ? 0 : (i - 64) / 4;
        const uint32_t x = (uint32_t)(at % (WIDTH + 1)), y = (uint32_t)(at / (WIDTH + 1));
        if (i < 64 || x == WIDTH || y >= HEIGHT) {
            wrong += out[i] != GUARD;
            continue;
        }
        uint32_t want = a[y * WIDTH + x];
        if (x >= RX && x < RX + RW && y >= RY && y < RY + RH)
            want = b[(y - RY) * RROW + (x - RX)];
        uint32_t got;
        memcpy(&got, out + i, 4);
        i += 3;
        if (got != want && wrong++ < 4)
            fprintf(stderr, "vk_loader_draws: upload: texel (%u, %u) is %08x, not %08x\n", x, y, got, want);
    }
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_draws: upload: all %u texels and the guard bytes are right\n", WIDTH * HEIGHT);
}

static void run(VkPhysicalDevice physical, VkDevice device, int multi)
{
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    struct target t;
    memset(&t, 0, sizeof(t));
    VkImageCreateInfo ii =
        loader_image_2d_info(format, WIDTH, HEIGHT, 1, VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    CHECK(vkCreateImage(device, &ii, NULL, &t.image) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, t.image, &req);
    t.size = req.size;
    t.memory = bound_memory(physical, device, req);
    CHECK(vkBindImageMemory(device, t.image, t.memory, 0) == VK_SUCCESS);
    CHECK(vkMapMemory(device, t.memory, 0, VK_WHOLE_SIZE, 0, (void **)&t.pixels) == VK_SUCCESS);
    if (!t.pixels)
        return;
    const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    vkGetImageSubresourceLayout(device, t.image, &sub, &t.layout);

    struct scene s;
    memset(&s, 0, sizeof(s));
    s.device = device;
    s.multi = multi;
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    const int mapped = make_mapped(device, &memory, 32 * VERTICES, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &s.vertices) &&
                       make_mapped(device, &memory, INDEX32_OFFSET + sizeof(indices32),
                                   VK_BUFFER_USAGE_INDEX_BUFFER_BIT, &s.indices) &&
                       make_mapped(device, &memory, 256, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, &s.commands);
    CHECK(mapped);
    if (!mapped)
        return;
    memset(s.commands.data, 0, 256);
    write_vertices((float *)s.vertices.data);
    memcpy(s.indices.data, indices16, sizeof(indices16));
    memcpy((uint8_t *)s.indices.data + INDEX32_OFFSET, indices32, sizeof(indices32));
    /* Quad 3 as its two triangles (top-left, top-right, bottom-left) and
     * (top-right, bottom-left, bottom-right); quad 4 from the 16-bit
     * indices 0, 1, 2 and 2, 1, 3; a third command without instances of
     * the full-image quad 5 draws nothing. */
    const VkDrawIndirectCommand draws[2] = { { 3, 1, FIRST(3), 0 }, { 3, 1, FIRST(3) + 1, 0 } };
    const VkDrawIndexedIndirectCommand indexed[3] = {
        { 3, 1, 2, FIRST(4), 0 }, { 3, 1, 5, FIRST(4), 0 }, { 6, 0, 2, FIRST(5), 0 } };
    for (uint32_t i = 0; i < 2; ++i)
        memcpy((uint8_t *)s.commands.data + i * DRAW_STRIDE, &draws[i], sizeof(draws[i]));
    for (uint32_t i = 0; i < 3; ++i)
        memcpy((uint8_t *)s.commands.data + INDEXED_OFFSET + i * INDEXED_STRIDE, &indexed[i], sizeof(indexed[i]));

    VkImageView view = loader_image_view(device, t.image, format, VK_IMAGE_ASPECT_COLOR_BIT, 1);
    CHECK(view != VK_NULL_HANDLE);
    s.pass = loader_colour_pass(device, format);
    s.load_pass = loader_colour_pass_loading(device, format);
    CHECK(s.pass != VK_NULL_HANDLE && s.load_pass != VK_NULL_HANDLE);
    VkFramebufferCreateInfo fi = { .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO };
    fi.renderPass = s.pass;
    fi.attachmentCount = 1;
    fi.pAttachments = &view;
    fi.width = WIDTH;
    fi.height = HEIGHT;
    fi.layers = 1;
    CHECK(vkCreateFramebuffer(device, &fi, NULL, &s.framebuffer) == VK_SUCCESS);

    /* The tiled image, drawn and uploaded to, read back by copies. */
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
               VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    CHECK(vkCreateImage(device, &ii, NULL, &s.tiled) == VK_SUCCESS);
    vkGetImageMemoryRequirements(device, s.tiled, &req);
    VkDeviceMemory tiled_memory = bound_memory(physical, device, req);
    CHECK(vkBindImageMemory(device, s.tiled, tiled_memory, 0) == VK_SUCCESS);
    VkImageView tiled_view = loader_image_view(device, s.tiled, format, VK_IMAGE_ASPECT_COLOR_BIT, 1);
    CHECK(tiled_view != VK_NULL_HANDLE);
    fi.pAttachments = &tiled_view;
    CHECK(vkCreateFramebuffer(device, &fi, NULL, &s.tiled_framebuffer) == VK_SUCCESS);
    /* Read back from byte 256 with rows of WIDTH + 3 texels. */
    struct target back;
    memset(&back, 0, sizeof(back));
    back.layout.offset = 256;
    back.layout.rowPitch = 4 * (WIDTH + 3);
    back.layout.size = back.layout.rowPitch * (HEIGHT - 1) + 4 * WIDTH;
    back.size = back.layout.offset + back.layout.rowPitch * HEIGHT + 64;
    struct mapped readback, patterns;
    CHECK(make_mapped(device, &memory, back.size, TRANSFER, &readback));
    CHECK(make_mapped(device, &memory, 8192, TRANSFER, &patterns));
    back.pixels = readback.data;

    VkPipelineLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    VkPipelineLayout layout = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineLayout(device, &li, NULL, &layout) == VK_SUCCESS);
    VkShaderModule vs = module(device, vk_loader_triangle_vert, sizeof(vk_loader_triangle_vert));
    VkShaderModule fs = module(device, vk_loader_triangle_frag, sizeof(vk_loader_triangle_frag));
    s.list = loader_passthrough_pipeline(device, s.pass, layout, vs, fs, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                                         VK_FALSE, WIDTH, HEIGHT);
    s.strip = loader_passthrough_pipeline(device, s.pass, layout, vs, fs, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
                                          VK_TRUE, WIDTH, HEIGHT);
    CHECK(s.list != VK_NULL_HANDLE && s.strip != VK_NULL_HANDLE);
    vkDestroyShaderModule(device, vs, NULL);
    vkDestroyShaderModule(device, fs, NULL);
    VkCommandPoolCreateInfo pi = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    CHECK(vkCreateCommandPool(device, &pi, NULL, &s.pool) == VK_SUCCESS);

    static const uint32_t quad0[] = { 0 }, quads12[] = { 1, 2 }, quad3[] = { 3 }, quad4[] = { 4 };
    run_case(&s, &t, INDEXED16, "16-bit indexed quad", quad0, 1, NULL);
    run_case(&s, &t, RESTART32, "32-bit strip with restart", quads12, 2, NULL);
    run_case(&s, &t, INDIRECT, "indirect draws", quad3, 1, NULL);
    run_case(&s, &t, INDEXED_INDIRECT, "indexed indirect draws", quad4, 1, NULL);
    if (back.pixels && patterns.data) {
        run_case(&s, &back, RESTART32, "tiled image copied to a buffer", quads12, 2, &readback);
        run_upload(&s, &patterns, &readback, back.size);
    }
    run_load(&s, &t, NULL);
    if (back.pixels)
        run_load(&s, &back, &readback);

    /* A depth attachment of each depth format beside the linear colour
     * image. */
    static const struct {
        VkFormat format;
        VkImageAspectFlags aspects;
        const char *name;
    } depth_formats[] = {
        { VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT, "a D16 depth attachment loaded by a second pass" },
        { VK_FORMAT_X8_D24_UNORM_PACK32, VK_IMAGE_ASPECT_DEPTH_BIT,
          "an X8_D24 depth attachment loaded by a second pass" },
        { VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, "a D32 depth attachment loaded by a second pass" },
        { VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT,
          "a D24S8 depth attachment loaded by a second pass" },
    };
    for (uint32_t f = 0; f < sizeof(depth_formats) / sizeof(depth_formats[0]); ++f) {
        ii.format = depth_formats[f].format;
        ii.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
        VkImage depth = VK_NULL_HANDLE;
        CHECK(vkCreateImage(device, &ii, NULL, &depth) == VK_SUCCESS);
        vkGetImageMemoryRequirements(device, depth, &req);
        VkDeviceMemory depth_memory = bound_memory(physical, device, req);
        CHECK(vkBindImageMemory(device, depth, depth_memory, 0) == VK_SUCCESS);
        VkImageView depth_view =
            loader_image_view(device, depth, depth_formats[f].format, depth_formats[f].aspects, 1);
        CHECK(depth_view != VK_NULL_HANDLE);
        const VkFormat z = depth_formats[f].format;
        const VkRenderPass depth_clear = depth_pass(device, format, z, VK_ATTACHMENT_LOAD_OP_CLEAR);
        const VkRenderPass depth_load = depth_pass(device, format, z, VK_ATTACHMENT_LOAD_OP_LOAD);
        const VkImageView depth_views[2] = { view, depth_view };
        fi.renderPass = depth_clear;
        fi.attachmentCount = 2;
        fi.pAttachments = depth_views;
        VkFramebuffer depth_framebuffer = VK_NULL_HANDLE;
        CHECK(vkCreateFramebuffer(device, &fi, NULL, &depth_framebuffer) == VK_SUCCESS);
        VkPipelineDepthStencilStateCreateInfo ds = {
            .sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO };
        ds.depthTestEnable = VK_TRUE;
        ds.depthWriteEnable = VK_TRUE;
        ds.depthCompareOp = VK_COMPARE_OP_LESS;
        vs = module(device, vk_loader_triangle_vert, sizeof(vk_loader_triangle_vert));
        fs = module(device, vk_loader_triangle_frag, sizeof(vk_loader_triangle_frag));
        const VkPipeline depth_pipeline =
            loader_passthrough_pipeline_depth(device, depth_clear, layout, vs, fs, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                                              VK_FALSE, WIDTH, HEIGHT, VK_SAMPLE_COUNT_1_BIT, &ds);
        CHECK(depth_pipeline != VK_NULL_HANDLE);
        vkDestroyShaderModule(device, vs, NULL);
        vkDestroyShaderModule(device, fs, NULL);
        run_depth_load(&s, &t, depth_framebuffer, depth_clear, depth_load, depth_pipeline, depth_pipeline,
                       depth_formats[f].name);
        vkDestroyPipeline(device, depth_pipeline, NULL);
        if (depth_formats[f].aspects & VK_IMAGE_ASPECT_STENCIL_BIT) {
            /* Its stencil loaded too. */
            VkPipelineDepthStencilStateCreateInfo st = {
                .sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO };
            st.stencilTestEnable = VK_TRUE;
            st.front.failOp = st.front.depthFailOp = VK_STENCIL_OP_KEEP;
            st.front.passOp = VK_STENCIL_OP_REPLACE;
            st.front.compareOp = VK_COMPARE_OP_ALWAYS;
            st.front.compareMask = st.front.writeMask = 0xFF;
            st.front.reference = 1;
            st.back = st.front;
            vs = module(device, vk_loader_triangle_vert, sizeof(vk_loader_triangle_vert));
            fs = module(device, vk_loader_triangle_frag, sizeof(vk_loader_triangle_frag));
            const VkPipeline mark = loader_passthrough_pipeline_depth(
                device, depth_clear, layout, vs, fs, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_FALSE, WIDTH, HEIGHT,
                VK_SAMPLE_COUNT_1_BIT, &st);
            st.front.passOp = VK_STENCIL_OP_KEEP;
            st.front.compareOp = VK_COMPARE_OP_NOT_EQUAL;
            st.back = st.front;
            const VkPipeline outside = loader_passthrough_pipeline_depth(
                device, depth_clear, layout, vs, fs, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_FALSE, WIDTH, HEIGHT,
                VK_SAMPLE_COUNT_1_BIT, &st);
            CHECK(mark != VK_NULL_HANDLE && outside != VK_NULL_HANDLE);
            vkDestroyShaderModule(device, vs, NULL);
            vkDestroyShaderModule(device, fs, NULL);
            const VkRenderPass stencil_clear = stencil_pass(device, format, z, VK_ATTACHMENT_LOAD_OP_CLEAR);
            const VkRenderPass stencil_load = stencil_pass(device, format, z, VK_ATTACHMENT_LOAD_OP_LOAD);
            /* The first pass marks where quads 1 and 2 are drawn (stencil
             * 1, no depth test); the second, loading the stencil, draws
             * quad 5 only where it is not 1: as if it lay behind them. A
             * stencil not loaded (0 everywhere) would let it cover them. */
            run_depth_load(&s, &t, depth_framebuffer, stencil_clear, stencil_load, mark, outside,
                           "a D24S8 stencil loaded by a second pass");
            vkDestroyRenderPass(device, stencil_clear, NULL);
            vkDestroyRenderPass(device, stencil_load, NULL);
            vkDestroyPipeline(device, mark, NULL);
            vkDestroyPipeline(device, outside, NULL);
        }
        vkDestroyFramebuffer(device, depth_framebuffer, NULL);
        vkDestroyRenderPass(device, depth_clear, NULL);
        vkDestroyRenderPass(device, depth_load, NULL);
        vkDestroyImageView(device, depth_view, NULL);
        vkDestroyImage(device, depth, NULL);
        vkFreeMemory(device, depth_memory, NULL);
    }

    vkDestroyCommandPool(device, s.pool, NULL);
    vkDestroyPipeline(device, s.list, NULL);
    vkDestroyPipeline(device, s.strip, NULL);
    vkDestroyPipelineLayout(device, layout, NULL);
    vkDestroyFramebuffer(device, s.framebuffer, NULL);
    vkDestroyRenderPass(device, s.pass, NULL);
    vkDestroyRenderPass(device, s.load_pass, NULL);
    vkDestroyImageView(device, view, NULL);
    vkDestroyFramebuffer(device, s.tiled_framebuffer, NULL);
    vkDestroyImageView(device, tiled_view, NULL);
    vkDestroyImage(device, s.tiled, NULL);
    vkFreeMemory(device, tiled_memory, NULL);
    free_mapped(device, &readback);
    free_mapped(device, &patterns);
    free_mapped(device, &s.vertices);
    free_mapped(device, &s.indices);
    free_mapped(device, &s.commands);
    vkUnmapMemory(device, t.memory);
    vkDestroyImage(device, t.image, NULL);
    vkFreeMemory(device, t.memory, NULL);
}

int main(int argc, char **argv)
{
    struct loader_device d;
    if (!loader_device_open("vk_loader_draws", &d))
        return 1;
    run(d.physical, d.device, argc > 1 && strcmp(argv[1], "multi") == 0);
    loader_device_close(&d);
    return failures ? 1 : 0;
}
