/* Image-to-image copies through the Vulkan loader on the simulated GPU.
 * Two optimally tiled RGBA8 array images (A: 3 layers, B: 2) and a
 * host-visible linear R32_UINT image L of another size and format (texels
 * move as raw bits between formats of one size) are filled with patterns,
 * then, in one command buffer:
 * - layers 1 and 2 of A at an offset go to layers 0 and 1 of B at another;
 * - a region at A's right edge goes to L (tiled to linear);
 * - a region of L goes to B's bottom-right corner (linear to tiled), after
 *   a barrier, reading texels the copy before wrote;
 * - slices 1 and 2 of a 3D image V at an offset go to slices 2 and 3 of
 *   another one, V2, at another offset;
 * - B is read back whole into a buffer with a row length, and a box of V2
 *   (slices 1 to 3, rows of its own length and count) into another.
 * Every texel of B, L and the box is compared with a model of the copies
 * on the host, and every guard byte (L's row padding and the memory
 * behind it, the readback buffers' gaps) must be untouched. Then the two
 * aspects of D24_UNORM_S8_UINT images: depth (as X8_D24, its top byte
 * ignored) and stencil (as S8) uploaded apart, the stencil of a region
 * again, the stencil alone copied into an image keeping its depth, and
 * both aspects read back and checked byte by byte; then block formats
 * (run_blocks) and the planes of multi-planar images (run_planes). With the
 * argument "refusals" (not under the validation layer: the regions are
 * invalid) copies outside an image and between texels of two sizes fail
 * the recording. Exits 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_copies"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_quad.h"

#define W 40
#define H 24
#define LW 12
#define LH 20
#define GUARD 0xA5
#define VW 20
#define VH 12
#define VD 5
#define ROW (W + 3)         /* readback row length in texels */
#define BACK_OFFSET 128     /* readback buffer: where B's texels start */

static uint32_t ref_a[3][H][W], ref_b[2][H][W], ref_l[LH][LW], ref_v[VD][VH][VW], ref_v2[VD][VH][VW];

/* A copy region and the same copy applied to the host model. */
struct copy {
    int32_t sx, sy, dx, dy;
    uint32_t w, h, src_layer, dst_layer, layers;
};

static VkImageCopy region(const struct copy *c)
{
    VkImageCopy r;
    memset(&r, 0, sizeof(r));
    r.srcSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    r.srcSubresource.baseArrayLayer = c->src_layer;
    r.srcSubresource.layerCount = c->layers;
    r.dstSubresource = r.srcSubresource;
    r.dstSubresource.baseArrayLayer = c->dst_layer;
    r.srcOffset.x = c->sx;
    r.srcOffset.y = c->sy;
    r.dstOffset.x = c->dx;
    r.dstOffset.y = c->dy;
    r.extent.width = c->w;
    r.extent.height = c->h;
    r.extent.depth = 1;
    return r;
}

/* A 2D image of `layers` layers, or with `depth` above 1 a 3D one. */
static int make_image(VkPhysicalDevice physical, VkDevice device, VkFormat format, uint32_t width,
                      uint32_t height, uint32_t layers, uint32_t depth, VkImageTiling tiling, struct mapped_image *out)
{
    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.imageType = depth > 1 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent.width = width;
    ii.extent.height = height;
    ii.extent.depth = depth;
    ii.mipLevels = 1;
    ii.arrayLayers = layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = tiling;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ii.initialLayout = tiling == VK_IMAGE_TILING_LINEAR ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_UNDEFINED;
    return make_mapped_image(physical, device, &ii, out);
}

static void transition_aspects(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspects, VkImageLayout from,
                               VkImageLayout to, VkPipelineStageFlags src_stage, VkAccessFlags src, VkAccessFlags dst)
{
    loader_image_barrier(cb, image, aspects, 1, from, to, src, dst, src_stage, VK_PIPELINE_STAGE_TRANSFER_BIT);
}

static void transition(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                       VkPipelineStageFlags src_stage, VkAccessFlags src, VkAccessFlags dst)
{
    transition_aspects(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, from, to, src_stage, src, dst);
}

static void memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags dst_stage, VkAccessFlags dst)
{
    VkMemoryBarrier b = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = dst;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, dst_stage, 0, 1, &b, 0, NULL, 0, NULL);
}

/* The model of one copy between two host arrays of rows `sw` and `dw`
 * texels long and `sh`, `dh` rows a layer (or slice). */
static void model_copy(const struct copy *c, const uint32_t *src, uint32_t sw, uint32_t sh, uint32_t *dst,
                       uint32_t dw, uint32_t dh)
{
    for (uint32_t l = 0; l < c->layers; ++l)
        for (uint32_t y = 0; y < c->h; ++y)
            for (uint32_t x = 0; x < c->w; ++x)
                dst[((c->dst_layer + l) * dh + c->dy + y) * dw + c->dx + x] =
                    src[((c->src_layer + l) * sh + c->sy + y) * sw + c->sx + x];
}

/* Depth and stencil of packed D24S8 images through buffers and between
 * images; each aspect moves without touching the other. */
static void run_depth_stencil(VkPhysicalDevice physical, VkDevice device, VkCommandPool pool,
                              VkCommandBuffer cb)
{
    enum { DW = 16, DH = 12, SX = 3, SY = 2, SW = 5, SH = 4 };
    /* The buffer: D's depth at 0, D's stencil at 1024, the region's
     * stencil at 1280, E's depth at 1536 and stencil at 2560; readbacks
     * of E's depth at 4096 and its stencil at 5120, D's stencil at 5376,
     * D's depth at 6400. */
    enum { D_DEPTH = 0, D_STENCIL = 1024, PART = 1280, E_DEPTH = 1536, E_STENCIL = 2560, BACK_E_DEPTH = 4096,
           BACK_E_STENCIL = 5120, BACK_D_STENCIL = 5376, BACK_D_DEPTH = 6400, BYTES = 8192 };
    struct mapped_image d, e;
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    struct mapped buffer;
    const int made =
        make_image(physical, device, VK_FORMAT_D24_UNORM_S8_UINT, DW, DH, 1, 1, VK_IMAGE_TILING_OPTIMAL, &d) &&
        make_image(physical, device, VK_FORMAT_D24_UNORM_S8_UINT, DW, DH, 1, 1, VK_IMAGE_TILING_OPTIMAL, &e) &&
        make_mapped(device, &memory, BYTES, TRANSFER, &buffer);
    CHECK(made);
    if (!made)
        return;
    uint8_t *b = buffer.data;
    memset(b, GUARD, BYTES);
    uint32_t d_depth[DH][DW], e_depth[DH][DW];
    uint8_t d_stencil[DH][DW], e_stencil[DH][DW];
    for (uint32_t y = 0; y < DH; ++y)
        for (uint32_t x = 0; x < DW; ++x) {
            d_depth[y][x] = 0x123456u * (y * DW + x + 1) & 0xFFFFFFu;
            e_depth[y][x] = 0xFEDCBAu ^ (y << 12 | x);
            d_stencil[y][x] = (uint8_t)(3 * (y * DW + x) + 1);
            e_stencil[y][x] = (uint8_t)(0xF0 ^ (y * DW + x));
            /* The top byte of X8_D24 is ignored on the way in. */
            const uint32_t dd = d_depth[y][x] | 0xEE000000u, ed = e_depth[y][x] | 0x77000000u;
            memcpy(b + D_DEPTH + 4 * (y * DW + x), &dd, 4);
            memcpy(b + E_DEPTH + 4 * (y * DW + x), &ed, 4);
            b[D_STENCIL + y * DW + x] = d_stencil[y][x];
            b[E_STENCIL + y * DW + x] = e_stencil[y][x];
        }
    for (uint32_t i = 0; i < SW * SH; ++i)
        b[PART + i] = (uint8_t)(0x80 + i);

    CHECK(vkResetCommandPool(device, pool, 0) == VK_SUCCESS);
    VkCommandBufferBeginInfo begin = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
    CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
    const VkImageAspectFlags both = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    const VkImageLayout dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, src = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const VkPipelineStageFlags xfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
    const VkAccessFlags rd = VK_ACCESS_TRANSFER_READ_BIT, wr = VK_ACCESS_TRANSFER_WRITE_BIT;
    transition_aspects(cb, d.image, both, VK_IMAGE_LAYOUT_UNDEFINED, dst, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, wr);
    transition_aspects(cb, e.image, both, VK_IMAGE_LAYOUT_UNDEFINED, dst, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, wr);
    VkBufferImageCopy r;
    memset(&r, 0, sizeof(r));
    r.imageSubresource.layerCount = 1;
    r.imageExtent.width = DW;
    r.imageExtent.height = DH;
    r.imageExtent.depth = 1;
    const struct {
        VkImage image;
        uint32_t aspect, offset;
    } uploads[] = {
        { d.image, VK_IMAGE_ASPECT_DEPTH_BIT, D_DEPTH },
        { d.image, VK_IMAGE_ASPECT_STENCIL_BIT, D_STENCIL },
        { e.image, VK_IMAGE_ASPECT_STENCIL_BIT, E_STENCIL },
        { e.image, VK_IMAGE_ASPECT_DEPTH_BIT, E_DEPTH },
    };
    for (uint32_t i = 0; i < 4; ++i) {
        r.bufferOffset = uploads[i].offset;
        r.imageSubresource.aspectMask = uploads[i].aspect;
        vkCmdCopyBufferToImage(cb, buffer.buffer, uploads[i].image, dst, 1, &r);
    }
    memory_barrier(cb, xfer, rd | wr);
    /* A region of D's stencil again, then all of D's stencil into E. */
    VkBufferImageCopy part = r;
    part.bufferOffset = PART;
    part.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    part.imageOffset.x = SX;
    part.imageOffset.y = SY;
    part.imageExtent.width = SW;
    part.imageExtent.height = SH;
    vkCmdCopyBufferToImage(cb, buffer.buffer, d.image, dst, 1, &part);
    for (uint32_t y = 0; y < SH; ++y)
        for (uint32_t x = 0; x < SW; ++x)
            d_stencil[SY + y][SX + x] = (uint8_t)(0x80 + y * SW + x);
    transition_aspects(cb, d.image, both, dst, src, xfer, wr, rd);
    memory_barrier(cb, xfer, rd | wr);
    VkImageCopy stencil;
    memset(&stencil, 0, sizeof(stencil));
    stencil.srcSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    stencil.srcSubresource.layerCount = 1;
    stencil.dstSubresource = stencil.srcSubresource;
    stencil.extent.width = DW;
    stencil.extent.height = DH;
    stencil.extent.depth = 1;
    vkCmdCopyImage(cb, d.image, src, e.image, dst, 1, &stencil);
    memcpy(e_stencil, d_stencil, sizeof(e_stencil));
    transition_aspects(cb, e.image, both, dst, src, xfer, wr, rd);
    const struct {
        VkImage image;
        uint32_t aspect, offset;
    } readbacks[] = {
        { e.image, VK_IMAGE_ASPECT_DEPTH_BIT, BACK_E_DEPTH },
        { e.image, VK_IMAGE_ASPECT_STENCIL_BIT, BACK_E_STENCIL },
        { d.image, VK_IMAGE_ASPECT_STENCIL_BIT, BACK_D_STENCIL },
        { d.image, VK_IMAGE_ASPECT_DEPTH_BIT, BACK_D_DEPTH },
    };
    for (uint32_t i = 0; i < 4; ++i) {
        r.bufferOffset = readbacks[i].offset;
        r.imageSubresource.aspectMask = readbacks[i].aspect;
        vkCmdCopyImageToBuffer(cb, readbacks[i].image, src, buffer.buffer, 1, &r);
    }
    memory_barrier(cb, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    CHECK(loader_submit_and_wait(device, cb) == VK_SUCCESS);

    uint32_t wrong = 0;
    for (uint32_t y = 0; y < DH; ++y)
        for (uint32_t x = 0; x < DW; ++x) {
            const uint32_t i = y * DW + x;
            uint32_t ed, dd;
            memcpy(&ed, b + BACK_E_DEPTH + 4 * i, 4);
            memcpy(&dd, b + BACK_D_DEPTH + 4 * i, 4);
            const int bad = (ed & 0xFFFFFFu) != e_depth[y][x] || (dd & 0xFFFFFFu) != d_depth[y][x] ||
                            b[BACK_E_STENCIL + i] != e_stencil[y][x] || b[BACK_D_STENCIL + i] != d_stencil[y][x];
            if (bad && wrong++ < 4)
                fprintf(stderr,
                        "vk_loader_copies: depth/stencil (%u, %u): E %06x/%02x, not %06x/%02x; D %06x/%02x, not "
                        "%06x/%02x\n",
                        x, y, ed & 0xFFFFFFu, b[BACK_E_STENCIL + i], e_depth[y][x], e_stencil[y][x], dd & 0xFFFFFFu,
                        b[BACK_D_STENCIL + i], d_depth[y][x], d_stencil[y][x]);
        }
    /* Nothing between or after the readbacks. */
    for (uint32_t i = BACK_E_STENCIL + DW * DH; i < BACK_D_STENCIL; ++i)
        wrong += b[i] != GUARD;
    for (uint32_t i = BACK_D_STENCIL + DW * DH; i < BACK_D_DEPTH; ++i)
        wrong += b[i] != GUARD;
    for (uint32_t i = BACK_D_DEPTH + 4 * DW * DH; i < BYTES; ++i)
        wrong += b[i] != GUARD;
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_copies: both aspects of the D24S8 images and every guard byte are right\n");
    free_mapped_image(device, &d);
    free_mapped_image(device, &e);
    free_mapped(device, &buffer);
}

/* Block formats, ETC2 and ASTC images (blocks of 8 or 16 bytes, 4 x 4,
 * 8 x 8 and 5 x 4 texels; sizes not a multiple of the block), and single
 * texels of 1 to 8 bytes (colour, depth and stencil aspects), filled from
 * a buffer with a row length and image height, a region reaching the right
 * edge uploaded again, a block region copied into an uncompressed image of
 * the block's size and a region of that image copied back into the
 * compressed one, then both read back into the buffer: every block against
 * a host model, every guard byte untouched. Random bytes and offsets from
 * ZUNO_TEST_SEED (printed on failure). */
struct block_case {
    const char *name;
    VkFormat format, partner;      /* the uncompressed format of the block's size */
    uint32_t bw, bh, bytes, width, height, layers;
    VkImageAspectFlags aspect;
};

static uint32_t block_random(uint32_t *state)
{
    *state = *state * 1103515245u + 12345u;
    return *state >> 8;
}

static void run_blocks(VkPhysicalDevice physical, VkDevice device, VkCommandPool pool,
                       VkCommandBuffer cb, uint32_t seed)
{
    const VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT;
    static const struct block_case cases[] = {
        { "ETC2 RGBA8", VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, VK_FORMAT_R32G32B32A32_UINT, 4, 4, 16, 37, 21, 2, C },
        { "ETC2 RGB8", VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_FORMAT_R32G32_UINT, 4, 4, 8, 70, 40, 1, C },
        { "EAC R11", VK_FORMAT_EAC_R11_UNORM_BLOCK, VK_FORMAT_R16G16B16A16_UINT, 4, 4, 8, 18, 9, 3, C },
        { "ASTC 8x8", VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_FORMAT_R32G32B32A32_UINT, 8, 8, 16, 50, 30, 1, C },
        { "ASTC 5x4", VK_FORMAT_ASTC_5x4_SRGB_BLOCK, VK_FORMAT_R32G32B32A32_UINT, 5, 4, 16, 23, 13, 2, C },
        { "R8", VK_FORMAT_R8_UNORM, VK_FORMAT_R8_UINT, 1, 1, 1, 29, 17, 2, C },
        { "RGBA16F", VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R32G32_UINT, 1, 1, 8, 31, 19, 1, C },
        { "D32", VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT, 1, 1, 4, 27, 22, 2, VK_IMAGE_ASPECT_DEPTH_BIT },
        { "S8", VK_FORMAT_S8_UINT, VK_FORMAT_S8_UINT, 1, 1, 1, 30, 18, 1, VK_IMAGE_ASPECT_STENCIL_BIT },
    };
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    for (uint32_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
        const struct block_case *k = &cases[c];
        uint32_t state = seed + c;
        const uint32_t B = k->bytes, XB = (k->width + k->bw - 1) / k->bw, YB = (k->height + k->bh - 1) / k->bh;
        const uint32_t L = k->layers;
        /* The upload: rows of XB + r blocks, YB + r2 rows a layer. */
        const uint32_t up_row = XB + block_random(&state) % 3, up_rows = YB + block_random(&state) % 2;
        const uint32_t up_at = 16 * (1 + block_random(&state) % 8);
        const uint32_t up_bytes = up_row * up_rows * L * B;
        /* The second upload: block (1, 1) of the last layer to the right
         * edge, two block rows, tight rows. */
        const uint32_t part_at = (up_at + up_bytes + 15) / 16 * 16 + 16 * (block_random(&state) % 4);
        const uint32_t part_w = XB - 1, part_h = YB > 3 ? 2 : 1;
        const uint32_t part_bytes = part_w * part_h * B;
        /* The uncompressed image (XB x YB texels), its upload, and the two
         * readbacks: rows of XB + 1 blocks. */
        const uint32_t flat_at = (part_at + part_bytes + 15) / 16 * 16 + 64;
        const uint32_t flat_bytes = XB * YB * B;
        const uint32_t back_at = (flat_at + flat_bytes + 15) / 16 * 16 + 48, back_row = XB + 1;
        const uint32_t back_bytes = back_row * YB * L * B;
        const uint32_t flat_back_at = (back_at + back_bytes + 15) / 16 * 16 + 32;
        const uint32_t total = flat_back_at + flat_bytes + 64;

        VkImageCreateInfo ii = loader_image_2d_info(k->format, k->width, k->height, L, VK_IMAGE_TILING_OPTIMAL,
                                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        struct mapped_image image, flat;
        struct mapped buffer;
        int made = make_mapped_image(physical, device, &ii, &image);
        ii.format = k->partner;
        ii.extent.width = XB;
        ii.extent.height = YB;
        ii.arrayLayers = 1;
        made = made && make_mapped_image(physical, device, &ii, &flat) &&
               make_mapped(device, &memory, total, TRANSFER, &buffer);
        CHECK(made);
        if (!made) {
            fprintf(stderr, "vk_loader_copies: %s: no images\n", k->name);
            continue;
        }
        uint8_t *b = buffer.data;
        for (uint32_t i = 0; i < total; ++i)
            b[i] = GUARD;
        for (uint32_t i = 0; i < up_bytes; ++i)
            b[up_at + i] = (uint8_t)block_random(&state);
        for (uint32_t i = 0; i < part_bytes; ++i)
            b[part_at + i] = (uint8_t)block_random(&state);
        for (uint32_t i = 0; i < flat_bytes; ++i)
            b[flat_at + i] = (uint8_t)block_random(&state);

        /* The host model: blocks of the image and texels of the flat one. */
        static uint8_t model[4][32][32][16], flat_model[32][32][16];
        for (uint32_t l = 0; l < L; ++l)
            for (uint32_t y = 0; y < YB; ++y)
                for (uint32_t x = 0; x < XB; ++x)
                    memcpy(model[l][y][x], b + up_at + ((l * up_rows + y) * up_row + x) * B, B);
        for (uint32_t y = 0; y < part_h; ++y)
            for (uint32_t x = 0; x < part_w; ++x)
                memcpy(model[L - 1][1 + y][1 + x], b + part_at + (y * part_w + x) * B, B);
        for (uint32_t y = 0; y < YB; ++y)
            for (uint32_t x = 0; x < XB; ++x)
                memcpy(flat_model[y][x], b + flat_at + (y * XB + x) * B, B);
        /* Blocks (1, 0) to (2, 1) of layer 0 into the flat image at (1, 1);
         * then its texels (0, 0) to (1, 1) into blocks (0, 0) of layer 0. */
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 2; ++x)
                memcpy(flat_model[1 + y][1 + x], model[0][y][1 + x], B);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 2; ++x)
                memcpy(model[0][y][x], flat_model[y][x], B);

        CHECK(vkResetCommandPool(device, pool, 0) == VK_SUCCESS);
        VkCommandBufferBeginInfo begin = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
        CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
        const VkImageLayout dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, src = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        const VkPipelineStageFlags xfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
        const VkAccessFlags rd = VK_ACCESS_TRANSFER_READ_BIT, wr = VK_ACCESS_TRANSFER_WRITE_BIT;
        const VkImageAspectFlags a = k->aspect;
        transition_aspects(cb, image.image, a, VK_IMAGE_LAYOUT_UNDEFINED, dst, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                           wr);
        transition_aspects(cb, flat.image, a, VK_IMAGE_LAYOUT_UNDEFINED, dst, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                           wr);
        VkBufferImageCopy r;
        memset(&r, 0, sizeof(r));
        r.bufferOffset = up_at;
        r.bufferRowLength = up_row * k->bw;
        r.bufferImageHeight = up_rows * k->bh;
        r.imageSubresource.aspectMask = a;
        r.imageSubresource.layerCount = L;
        r.imageExtent.width = k->width;
        r.imageExtent.height = k->height;
        r.imageExtent.depth = 1;
        vkCmdCopyBufferToImage(cb, buffer.buffer, image.image, dst, 1, &r);
        VkBufferImageCopy flat_region = r;
        flat_region.bufferOffset = flat_at;
        flat_region.bufferRowLength = flat_region.bufferImageHeight = 0;
        flat_region.imageSubresource.layerCount = 1;
        flat_region.imageExtent.width = XB;
        flat_region.imageExtent.height = YB;
        vkCmdCopyBufferToImage(cb, buffer.buffer, flat.image, dst, 1, &flat_region);
        memory_barrier(cb, xfer, rd | wr);
        VkBufferImageCopy part = r;
        part.bufferOffset = part_at;
        part.bufferRowLength = part.bufferImageHeight = 0;
        part.imageSubresource.baseArrayLayer = L - 1;
        part.imageSubresource.layerCount = 1;
        part.imageOffset.x = (int32_t)k->bw;
        part.imageOffset.y = (int32_t)k->bh;
        part.imageExtent.width = k->width - k->bw;     /* to the right edge */
        part.imageExtent.height = part_h * k->bh;
        vkCmdCopyBufferToImage(cb, buffer.buffer, image.image, dst, 1, &part);
        transition_aspects(cb, image.image, a, dst, src, xfer, wr, rd);
        VkImageCopy to_flat;
        memset(&to_flat, 0, sizeof(to_flat));
        to_flat.srcSubresource.aspectMask = a;
        to_flat.srcSubresource.layerCount = 1;
        to_flat.dstSubresource = to_flat.srcSubresource;
        to_flat.srcOffset.x = (int32_t)k->bw;
        to_flat.dstOffset.x = to_flat.dstOffset.y = 1;
        to_flat.extent.width = 2 * k->bw;
        to_flat.extent.height = 2 * k->bh;
        to_flat.extent.depth = 1;
        vkCmdCopyImage(cb, image.image, src, flat.image, dst, 1, &to_flat);
        transition_aspects(cb, flat.image, a, dst, src, xfer, wr, rd);
        transition_aspects(cb, image.image, a, src, dst, xfer, rd, wr);
        VkImageCopy from_flat = to_flat;
        from_flat.srcOffset.x = from_flat.srcOffset.y = 0;
        from_flat.dstOffset.x = from_flat.dstOffset.y = 0;
        from_flat.extent.width = from_flat.extent.height = 2;
        vkCmdCopyImage(cb, flat.image, src, image.image, dst, 1, &from_flat);
        transition_aspects(cb, image.image, a, dst, src, xfer, wr, rd);
        VkBufferImageCopy back = r;
        back.bufferOffset = back_at;
        back.bufferRowLength = back_row * k->bw;
        back.bufferImageHeight = 0;
        vkCmdCopyImageToBuffer(cb, image.image, src, buffer.buffer, 1, &back);
        flat_region.bufferOffset = flat_back_at;
        vkCmdCopyImageToBuffer(cb, flat.image, src, buffer.buffer, 1, &flat_region);
        memory_barrier(cb, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
        CHECK(loader_submit_and_wait(device, cb) == VK_SUCCESS);

        uint32_t wrong = 0;
        for (uint32_t l = 0; l < L; ++l)
            for (uint32_t y = 0; y < YB; ++y)
                for (uint32_t x = 0; x < back_row; ++x) {
                    const uint8_t *got = b + back_at + ((l * YB + y) * back_row + x) * B;
                    for (uint32_t i = 0; i < B; ++i) {
                        const uint8_t want = x < XB ? model[l][y][x][i] : GUARD;
                        if (got[i] != want && wrong++ < 4)
                            fprintf(stderr, "vk_loader_copies: %s layer %u block (%u, %u) byte %u is %02x, not %02x\n",
                                    k->name, l, x, y, i, got[i], want);
                    }
                }
        for (uint32_t y = 0; y < YB; ++y)
            for (uint32_t x = 0; x < XB; ++x)
                if (memcmp(b + flat_back_at + (y * XB + x) * B, flat_model[y][x], B) != 0 && wrong++ < 8)
                    fprintf(stderr, "vk_loader_copies: %s uncompressed texel (%u, %u) is wrong\n", k->name, x, y);
        /* Guard bytes: before the uploads and after each area written. */
        for (uint32_t i = 0; i < up_at; ++i)
            wrong += b[i] != GUARD;
        for (uint32_t i = flat_back_at + flat_bytes; i < total; ++i)
            wrong += b[i] != GUARD;
        for (uint32_t i = back_at + back_bytes; i < flat_back_at; ++i)
            wrong += b[i] != GUARD;
        for (uint32_t i = flat_at + flat_bytes; i < back_at; ++i)
            wrong += b[i] != GUARD;
        CHECK(wrong == 0);
        if (wrong)
            fprintf(stderr, "vk_loader_copies: %s failed with ZUNO_TEST_SEED=%u\n", k->name, seed);
        else
            printf("vk_loader_copies: %s: every block, texel and guard byte is right\n", k->name);
        free_mapped_image(device, &image);
        free_mapped_image(device, &flat);
        free_mapped(device, &buffer);
    }
}

/* Multi-planar images of linear and of optimal tiling (both laid out
 * linearly), whose chroma planes have an odd extent: each plane uploaded
 * from its own rows of the buffer (a row length of its own), the last plane
 * copied whole into another image of the format and part of that back into
 * the last plane at another place, then
 * every plane and the other image's last plane read back with tight rows:
 * every byte against the host's model, every guard byte untouched. A
 * linear image's planes are also read where vkGetImageSubresourceLayout
 * puts them. Random bytes from ZUNO_TEST_SEED. */
struct plane_case {
    const char *name;
    VkFormat format;
    uint32_t planes, bytes[3], half_height;
};

static void run_planes(VkPhysicalDevice physical, VkDevice device, VkCommandPool pool,
                       VkCommandBuffer cb, uint32_t seed)
{
    enum { PW = 22, PH = 14 };
    static const struct plane_case cases[] = {
        { "2-plane 4:2:0", VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 2, { 1, 2, 0 }, 1 },
        { "3-plane 4:2:0", VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, 3, { 1, 1, 1 }, 1 },
        { "2-plane 4:2:2", VK_FORMAT_G8_B8R8_2PLANE_422_UNORM, 2, { 1, 2, 0 }, 0 },
    };
    static const VkImageAspectFlags aspects[3] = { VK_IMAGE_ASPECT_PLANE_0_BIT, VK_IMAGE_ASPECT_PLANE_1_BIT,
                                                   VK_IMAGE_ASPECT_PLANE_2_BIT };
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    for (uint32_t c = 0; c < 2 * sizeof(cases) / sizeof(cases[0]); ++c) {
        const struct plane_case *k = &cases[c / 2];
        const int linear = c % 2 == 0;
        uint32_t state = seed + 100 + c;
        uint32_t w[3], h[3], up_row[3], up_at[3], back_at[3];
        uint32_t at = 16;
        for (uint32_t p = 0; p < k->planes; ++p) {
            w[p] = p ? (PW + 1) / 2 : PW;
            h[p] = p && k->half_height ? (PH + 1) / 2 : PH;
            up_row[p] = w[p] + block_random(&state) % 4;
            up_at[p] = at;
            at = (at + up_row[p] * h[p] * k->bytes[p] + 15) / 16 * 16 + 16;
        }
        for (uint32_t p = 0; p < k->planes; ++p) {
            back_at[p] = at;
            at = (at + w[p] * h[p] * k->bytes[p] + 15) / 16 * 16 + 16;
        }
        const uint32_t last = k->planes - 1, B = k->bytes[last];
        const uint32_t flat_at = at, total = flat_at + w[last] * h[last] * B + 64;

        VkImageCreateInfo ii = loader_image_2d_info(k->format, PW, PH, 1,
                                                    linear ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL,
                                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        struct mapped_image image, flat;
        struct mapped buffer;
        int made = make_mapped_image(physical, device, &ii, &image);
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        made = made && make_mapped_image(physical, device, &ii, &flat) &&
               make_mapped(device, &memory, total, TRANSFER, &buffer);
        CHECK(made);
        if (!made)
            continue;
        uint8_t *b = buffer.data;
        memset(b, GUARD, total);
        /* The model: each plane's texels, then the copies between planes. */
        static uint8_t model[3][PH][PW][2], flat_model[PH][PW][2];
        for (uint32_t p = 0; p < k->planes; ++p)
            for (uint32_t y = 0; y < h[p]; ++y)
                for (uint32_t x = 0; x < up_row[p]; ++x)
                    for (uint32_t i = 0; i < k->bytes[p]; ++i) {
                        const uint8_t v = (uint8_t)block_random(&state);
                        b[up_at[p] + (y * up_row[p] + x) * k->bytes[p] + i] = v;
                        if (x < w[p])
                            model[p][y][x][i] = v;
                    }
        /* The last plane whole into the other image's, its texels (1, 1)
         * to (3, 2) back into the last plane at (0, 2). */
        for (uint32_t y = 0; y < h[last]; ++y)
            for (uint32_t x = 0; x < w[last]; ++x)
                memcpy(flat_model[y][x], model[last][y][x], 2);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 3; ++x)
                memcpy(model[last][2 + y][x], flat_model[1 + y][1 + x], B);

        CHECK(vkResetCommandPool(device, pool, 0) == VK_SUCCESS);
        VkCommandBufferBeginInfo begin = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
        CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
        const VkImageLayout dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, src = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        const VkPipelineStageFlags xfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
        const VkAccessFlags rd = VK_ACCESS_TRANSFER_READ_BIT, wr = VK_ACCESS_TRANSFER_WRITE_BIT;
        const VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT;
        transition_aspects(cb, image.image, C, VK_IMAGE_LAYOUT_UNDEFINED, dst, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                           wr);
        transition_aspects(cb, flat.image, C, VK_IMAGE_LAYOUT_UNDEFINED, dst, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, wr);
        VkBufferImageCopy up[3], back[3];
        memset(up, 0, sizeof(up));
        for (uint32_t p = 0; p < k->planes; ++p) {
            up[p].bufferOffset = up_at[p];
            up[p].bufferRowLength = up_row[p];
            up[p].imageSubresource.aspectMask = aspects[p];
            up[p].imageSubresource.layerCount = 1;
            up[p].imageExtent.width = w[p];
            up[p].imageExtent.height = h[p];
            up[p].imageExtent.depth = 1;
            back[p] = up[p];
            back[p].bufferOffset = back_at[p];
            back[p].bufferRowLength = 0;
        }
        vkCmdCopyBufferToImage(cb, buffer.buffer, image.image, dst, k->planes, up);
        transition_aspects(cb, image.image, C, dst, src, xfer, wr, rd);
        VkImageCopy to_flat;
        memset(&to_flat, 0, sizeof(to_flat));
        to_flat.srcSubresource.aspectMask = aspects[last];
        to_flat.srcSubresource.layerCount = 1;
        to_flat.dstSubresource = to_flat.srcSubresource;
        to_flat.extent.width = w[last];
        to_flat.extent.height = h[last];
        to_flat.extent.depth = 1;
        vkCmdCopyImage(cb, image.image, src, flat.image, dst, 1, &to_flat);
        transition_aspects(cb, flat.image, C, dst, src, xfer, wr, rd);
        transition_aspects(cb, image.image, C, src, dst, xfer, rd, wr);
        VkImageCopy from_flat;
        memset(&from_flat, 0, sizeof(from_flat));
        from_flat.srcSubresource.aspectMask = aspects[last];
        from_flat.srcSubresource.layerCount = 1;
        from_flat.dstSubresource = from_flat.srcSubresource;
        from_flat.srcOffset.x = from_flat.srcOffset.y = 1;
        from_flat.dstOffset.y = 2;
        from_flat.extent.width = 3;
        from_flat.extent.height = 2;
        from_flat.extent.depth = 1;
        vkCmdCopyImage(cb, flat.image, src, image.image, dst, 1, &from_flat);
        transition_aspects(cb, image.image, C, dst, src, xfer, wr, rd);
        vkCmdCopyImageToBuffer(cb, image.image, src, buffer.buffer, k->planes, back);
        VkBufferImageCopy flat_back = back[last];
        flat_back.bufferOffset = flat_at;
        vkCmdCopyImageToBuffer(cb, flat.image, src, buffer.buffer, 1, &flat_back);
        memory_barrier(cb, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
        CHECK(loader_submit_and_wait(device, cb) == VK_SUCCESS);

        uint32_t wrong = 0;
        uint8_t *mapped = NULL;
        if (linear)
            CHECK(vkMapMemory(device, image.memory, 0, VK_WHOLE_SIZE, 0, (void **)&mapped) == VK_SUCCESS);
        for (uint32_t p = 0; p < k->planes; ++p) {
            VkSubresourceLayout layout = { 0 };
            const VkImageSubresource sub = { aspects[p], 0, 0 };
            if (mapped)
                vkGetImageSubresourceLayout(device, image.image, &sub, &layout);
            for (uint32_t y = 0; y < h[p]; ++y)
                for (uint32_t x = 0; x < w[p]; ++x) {
                    const uint32_t n = k->bytes[p];
                    const uint8_t *got = b + back_at[p] + (y * w[p] + x) * n;
                    const uint8_t *in = mapped ? mapped + layout.offset + y * layout.rowPitch + x * n : got;
                    if ((memcmp(got, model[p][y][x], n) != 0 || memcmp(in, model[p][y][x], n) != 0) &&
                        wrong++ < 4)
                        fprintf(stderr, "vk_loader_copies: %s %s plane %u texel (%u, %u) is %02x (in the image %02x), "
                                        "not %02x\n",
                                k->name, linear ? "linear" : "optimal", p, x, y, got[0], in[0], model[p][y][x][0]);
                }
        }
        if (mapped)
            vkUnmapMemory(device, image.memory);
        for (uint32_t y = 0; y < h[last]; ++y)
            for (uint32_t x = 0; x < w[last]; ++x)
                if (memcmp(b + flat_at + (y * w[last] + x) * B, flat_model[y][x], B) != 0 && wrong++ < 8)
                    fprintf(stderr, "vk_loader_copies: %s other image's texel (%u, %u) is wrong\n", k->name, x, y);
        /* Guard bytes: before, between and after the areas written. */
        for (uint32_t p = 0; p < k->planes; ++p) {
            const uint32_t end = back_at[p] + w[p] * h[p] * k->bytes[p];
            const uint32_t next = p + 1 < k->planes ? back_at[p + 1] : flat_at;
            for (uint32_t i = end; i < next; ++i)
                wrong += b[i] != GUARD;
        }
        for (uint32_t i = 0; i < up_at[0]; ++i)
            wrong += b[i] != GUARD;
        for (uint32_t i = flat_at + w[last] * h[last] * B; i < total; ++i)
            wrong += b[i] != GUARD;
        CHECK(wrong == 0);
        if (wrong)
            fprintf(stderr, "vk_loader_copies: %s failed with ZUNO_TEST_SEED=%u\n", k->name, seed);
        else
            printf("vk_loader_copies: %s %s: every plane's texels and guard bytes are right\n", k->name,
                   linear ? "linear" : "optimal");
        free_mapped_image(device, &image);
        free_mapped_image(device, &flat);
        free_mapped(device, &buffer);
    }
}

/* Copies the driver refuses, each in a recording of its own: the
 * recording fails with the command's error. */
static void run_refusals(VkDevice device, VkCommandPool pool, VkCommandBuffer cb, const struct mapped_image *a,
                         const struct mapped_image *b, const struct mapped_image *narrow)
{
    const struct copy outside = { 0, 0, W - 4, 0, 8, 8, 0, 0, 1 };
    const struct copy layers = { 0, 0, 0, 0, 8, 8, 1, 1, 2 };  /* B has 2 layers */
    const struct copy small = { 0, 0, 0, 0, 4, 4, 0, 0, 1 };
    const struct {
        const char *what;
        const struct copy *region;
        VkImage source, destination;
    } cases[] = {
        { "past the right edge", &outside, a->image, b->image },
        { "past the last layer", &layers, a->image, b->image },
        { "texels of two sizes", &small, narrow->image, b->image },
    };
    for (uint32_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        CHECK(vkResetCommandPool(device, pool, 0) == VK_SUCCESS);
        VkCommandBufferBeginInfo begin = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
        CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
        const VkImageCopy r = region(cases[i].region);
        vkCmdCopyImage(cb, cases[i].source, VK_IMAGE_LAYOUT_GENERAL, cases[i].destination, VK_IMAGE_LAYOUT_GENERAL,
                       1, &r);
        const VkResult result = vkEndCommandBuffer(cb);
        CHECK(result == VK_ERROR_OUT_OF_DEVICE_MEMORY);
        if (result != VK_ERROR_OUT_OF_DEVICE_MEMORY)
            fprintf(stderr, "vk_loader_copies: %s: recorded\n", cases[i].what);
    }
}

static void run(VkPhysicalDevice physical, VkDevice device, int refusals)
{
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    struct mapped_image a, b, l, v, v2, narrow;
    const int made =
        make_image(physical, device, VK_FORMAT_R8G8B8A8_UNORM, W, H, 3, 1, VK_IMAGE_TILING_OPTIMAL, &a) &&
        make_image(physical, device, VK_FORMAT_R8G8B8A8_UNORM, W, H, 2, 1, VK_IMAGE_TILING_OPTIMAL, &b) &&
        make_image(physical, device, VK_FORMAT_R32_UINT, LW, LH, 1, 1, VK_IMAGE_TILING_LINEAR, &l) &&
        make_image(physical, device, VK_FORMAT_R8G8B8A8_UNORM, VW, VH, 1, VD, VK_IMAGE_TILING_OPTIMAL, &v) &&
        make_image(physical, device, VK_FORMAT_R8G8B8A8_UNORM, VW, VH, 1, VD, VK_IMAGE_TILING_OPTIMAL, &v2) &&
        make_image(physical, device, VK_FORMAT_R8_UNORM, 8, 8, 1, 1, VK_IMAGE_TILING_OPTIMAL, &narrow);
    CHECK(made);
    const VkDeviceSize patterns_size = sizeof(ref_a) + sizeof(ref_b) + sizeof(ref_v) + sizeof(ref_v2);
    const VkDeviceSize back_size = BACK_OFFSET + 4ull * ROW * H * 2 + 64;
    /* The box of V2 read back: 8 x 6 texels of slices 1 to 3 from (4, 2),
     * rows of 9 texels, 7 rows a slice. */
    enum { BX = 4, BY = 2, BZ = 1, BW = 8, BH = 6, BD = 3, BROW = 9, BROWS = 7 };
    const VkDeviceSize box_size = 64 + 4ull * BROW * BROWS * BD + 64;
    struct mapped patterns, back, box;
    CHECK(make_mapped(device, &memory, patterns_size, TRANSFER, &patterns));
    CHECK(make_mapped(device, &memory, back_size, TRANSFER, &back));
    CHECK(make_mapped(device, &memory, box_size, TRANSFER, &box));
    uint8_t *linear = NULL;
    CHECK(made && vkMapMemory(device, l.memory, 0, VK_WHOLE_SIZE, 0, (void **)&linear) == VK_SUCCESS);
    if (!made || !linear || !patterns.data || !back.data || !box.data)
        return;
    const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    VkSubresourceLayout ll;
    vkGetImageSubresourceLayout(device, l.image, &sub, &ll);

    /* Patterns: every texel of every image differs from every other. */
    for (uint32_t z = 0; z < 3; ++z)
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                ref_a[z][y][x] = 0xA0000000u | z << 16 | y << 8 | x;
                if (z < 2)
                    ref_b[z][y][x] = 0xB0000000u | z << 16 | y << 8 | x;
            }
    for (uint32_t z = 0; z < VD; ++z)
        for (uint32_t y = 0; y < VH; ++y)
            for (uint32_t x = 0; x < VW; ++x)
                ref_v[z][y][x] = 0xC0000000u | z << 16 | y << 8 | x, ref_v2[z][y][x] = 0xD0000000u | z << 16 | y << 8 | x;
    memcpy(patterns.data, ref_a, sizeof(ref_a));
    memcpy(patterns.data + sizeof(ref_a), ref_b, sizeof(ref_b));
    memcpy(patterns.data + sizeof(ref_a) + sizeof(ref_b), ref_v, sizeof(ref_v));
    memcpy(patterns.data + sizeof(ref_a) + sizeof(ref_b) + sizeof(ref_v), ref_v2, sizeof(ref_v2));
    memset(box.data, GUARD, (size_t)box_size);
    memset(linear, GUARD, (size_t)l.size);
    for (uint32_t y = 0; y < LH; ++y)
        for (uint32_t x = 0; x < LW; ++x) {
            ref_l[y][x] = 0x10000000u | y << 8 | x;
            memcpy(linear + ll.offset + y * ll.rowPitch + 4 * x, &ref_l[y][x], 4);
        }
    memset(back.data, GUARD, (size_t)back_size);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = loader_begin_commands(device, &pool);
    CHECK(cb != VK_NULL_HANDLE);

    const VkImageLayout dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, src = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const VkPipelineStageFlags top = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, xfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
    const VkAccessFlags rd = VK_ACCESS_TRANSFER_READ_BIT, wr = VK_ACCESS_TRANSFER_WRITE_BIT;
    transition(cb, a.image, VK_IMAGE_LAYOUT_UNDEFINED, dst, top, 0, wr);
    transition(cb, b.image, VK_IMAGE_LAYOUT_UNDEFINED, dst, top, 0, wr);
    transition(cb, v.image, VK_IMAGE_LAYOUT_UNDEFINED, dst, top, 0, wr);
    transition(cb, v2.image, VK_IMAGE_LAYOUT_UNDEFINED, dst, top, 0, wr);
    VkBufferImageCopy up;
    memset(&up, 0, sizeof(up));
    up.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    up.imageSubresource.layerCount = 3;
    up.imageExtent.width = W;
    up.imageExtent.height = H;
    up.imageExtent.depth = 1;
    vkCmdCopyBufferToImage(cb, patterns.buffer, a.image, dst, 1, &up);
    up.bufferOffset = sizeof(ref_a);
    up.imageSubresource.layerCount = 2;
    vkCmdCopyBufferToImage(cb, patterns.buffer, b.image, dst, 1, &up);
    VkBufferImageCopy volume = up;
    volume.bufferOffset = sizeof(ref_a) + sizeof(ref_b);
    volume.imageSubresource.layerCount = 1;
    volume.imageExtent.width = VW;
    volume.imageExtent.height = VH;
    volume.imageExtent.depth = VD;
    vkCmdCopyBufferToImage(cb, patterns.buffer, v.image, dst, 1, &volume);
    volume.bufferOffset += sizeof(ref_v);
    vkCmdCopyBufferToImage(cb, patterns.buffer, v2.image, dst, 1, &volume);
    transition(cb, v.image, dst, src, xfer, wr, rd);
    transition(cb, v2.image, dst, dst, xfer, wr, wr);
    transition(cb, a.image, dst, src, xfer, wr, rd);
    transition(cb, b.image, dst, dst, xfer, wr, wr);
    transition(cb, l.image, VK_IMAGE_LAYOUT_PREINITIALIZED, VK_IMAGE_LAYOUT_GENERAL, top, 0, rd | wr);

    /* Two layers tiled to tiled; a region ending at A's right edge tiled
     * to linear; then a region of L, partly just written, linear to
     * tiled into B's bottom-right corner. */
    const struct copy layers = { 3, 2, 7, 5, 25, 13, 1, 0, 2 };
    const struct copy to_linear = { 30, 10, 1, 3, 10, 14, 0, 0, 1 };
    const struct copy from_linear = { 0, 0, W - 9, H - 6, 9, 6, 0, 1, 1 };
    VkImageCopy r = region(&layers);
    vkCmdCopyImage(cb, a.image, src, b.image, dst, 1, &r);
    r = region(&to_linear);
    vkCmdCopyImage(cb, a.image, src, l.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    memory_barrier(cb, xfer, rd | wr);
    r = region(&from_linear);
    vkCmdCopyImage(cb, l.image, VK_IMAGE_LAYOUT_GENERAL, b.image, dst, 1, &r);
    model_copy(&layers, &ref_a[0][0][0], W, H, &ref_b[0][0][0], W, H);
    model_copy(&to_linear, &ref_a[0][0][0], W, H, &ref_l[0][0], LW, LH);
    model_copy(&from_linear, &ref_l[0][0], LW, LH, &ref_b[0][0][0], W, H);

    /* Slices 1 and 2 of V to slices 2 and 3 of V2: the depth range in
     * the offsets and the extent, the model's layers. */
    const struct copy slices = { 3, 4, 6, 2, 12, 8, 1, 2, 2 };
    r = region(&slices);
    r.srcSubresource.baseArrayLayer = r.dstSubresource.baseArrayLayer = 0;
    r.srcSubresource.layerCount = r.dstSubresource.layerCount = 1;
    r.srcOffset.z = 1;
    r.dstOffset.z = 2;
    r.extent.depth = 2;
    vkCmdCopyImage(cb, v.image, src, v2.image, dst, 1, &r);
    model_copy(&slices, &ref_v[0][0][0], VW, VH, &ref_v2[0][0][0], VW, VH);
    transition(cb, v2.image, dst, src, xfer, wr, rd);

    VkBufferImageCopy box_copy;
    memset(&box_copy, 0, sizeof(box_copy));
    box_copy.bufferOffset = 64;
    box_copy.bufferRowLength = BROW;
    box_copy.bufferImageHeight = BROWS;
    box_copy.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    box_copy.imageSubresource.layerCount = 1;
    box_copy.imageOffset.x = BX;
    box_copy.imageOffset.y = BY;
    box_copy.imageOffset.z = BZ;
    box_copy.imageExtent.width = BW;
    box_copy.imageExtent.height = BH;
    box_copy.imageExtent.depth = BD;
    vkCmdCopyImageToBuffer(cb, v2.image, src, box.buffer, 1, &box_copy);

    transition(cb, b.image, dst, src, xfer, wr, rd);
    VkBufferImageCopy down = up;
    down.bufferOffset = BACK_OFFSET;
    down.bufferRowLength = ROW;
    vkCmdCopyImageToBuffer(cb, b.image, src, back.buffer, 1, &down);
    memory_barrier(cb, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    CHECK(loader_submit_and_wait(device, cb) == VK_SUCCESS);

    /* B through the readback buffer, guard bytes between its rows and
     * layers and around them; L in place, guard bytes in its padding. */
    uint32_t wrong = 0;
    for (VkDeviceSize i = 0; i < back_size; ++i) {
        const VkDeviceSize t = i < BACK_OFFSET ? 0 : (i - BACK_OFFSET) / 4;
        const uint32_t x = (uint32_t)(t % ROW), y = (uint32_t)(t / ROW % H), z = (uint32_t)(t / ROW / H);
        if (i < BACK_OFFSET || x >= W || z >= 2) {
            wrong += back.data[i] != GUARD;
            continue;
        }
        uint32_t got;
        memcpy(&got, back.data + i, 4);
        i += 3;
        if (got != ref_b[z][y][x] && wrong++ < 4)
            fprintf(stderr, "vk_loader_copies: B layer %u texel (%u, %u) is %08x, not %08x\n", z, x, y, got,
                    ref_b[z][y][x]);
    }
    for (VkDeviceSize i = 0; i < l.size; ++i) {
        const VkDeviceSize at = i - ll.offset;
        const uint32_t x = (uint32_t)(at % ll.rowPitch / 4), y = (uint32_t)(at / ll.rowPitch);
        if (i < ll.offset || x >= LW || y >= LH) {
            wrong += linear[i] != GUARD;
            continue;
        }
        uint32_t got;
        memcpy(&got, linear + i, 4);
        i += 3;
        if (got != ref_l[y][x] && wrong++ < 8)
            fprintf(stderr, "vk_loader_copies: L texel (%u, %u) is %08x, not %08x\n", x, y, got, ref_l[y][x]);
    }
    for (VkDeviceSize i = 0; i < box_size; ++i) {
        const VkDeviceSize t = i < 64 ? 0 : (i - 64) / 4;
        const uint32_t x = (uint32_t)(t % BROW), y = (uint32_t)(t / BROW % BROWS), z = (uint32_t)(t / BROW / BROWS);
        if (i < 64 || x >= BW || y >= BH || z >= BD) {
            wrong += box.data[i] != GUARD;
            continue;
        }
        uint32_t got;
        memcpy(&got, box.data + i, 4);
        i += 3;
        const uint32_t want = ref_v2[BZ + z][BY + y][BX + x];
        if (got != want && wrong++ < 12)
            fprintf(stderr, "vk_loader_copies: V2 texel (%u, %u, %u) is %08x, not %08x\n", BX + x, BY + y, BZ + z,
                    got, want);
    }
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_copies: every texel of B, L and the box of V2 and every guard byte is right\n");
    run_depth_stencil(physical, device, pool, cb);
    const char *seed_text = getenv("ZUNO_TEST_SEED");
    const uint32_t seed = seed_text ? (uint32_t)strtoul(seed_text, NULL, 0) : (uint32_t)time(NULL);
    run_blocks(physical, device, pool, cb, seed);
    run_planes(physical, device, pool, cb, seed);
    if (refusals)
        run_refusals(device, pool, cb, &a, &b, &narrow);

    vkDestroyCommandPool(device, pool, NULL);
    vkUnmapMemory(device, l.memory);
    free_mapped_image(device, &a);
    free_mapped_image(device, &b);
    free_mapped_image(device, &l);
    free_mapped_image(device, &v);
    free_mapped_image(device, &v2);
    free_mapped_image(device, &narrow);
    free_mapped(device, &patterns);
    free_mapped(device, &back);
    free_mapped(device, &box);
}

int main(int argc, char **argv)
{
    struct loader_device d;
    VkPhysicalDeviceFeatures features;
    memset(&features, 0, sizeof(features));
    features.textureCompressionETC2 = VK_TRUE;
    features.textureCompressionASTC_LDR = VK_TRUE;
    if (!loader_device_open_with("vk_loader_copies", &features, &d))
        return 1;
    run(d.physical, d.device, argc > 1 && strcmp(argv[1], "refusals") == 0);
    loader_device_close(&d);
    return failures ? 1 : 0;
}
