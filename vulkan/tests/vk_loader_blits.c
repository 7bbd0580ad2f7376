/* vkCmdBlitImage through the Vulkan loader on the simulated GPU. A linear
 * host-visible source of seeded texels is blitted into a linear
 * destination filled with guard bytes: nearest regions copied as they
 * are, scaled down and up, mirrored on either axis, and linear regions
 * scaled down and mirrored (in a primary, then again from a secondary
 * command buffer), then into layer 1 of a tiled 2D array
 * (read back through a copy), and from a 3D source into 2D and 3D
 * destinations; nearest regions again between images of R8, sRGB, RGBA16F,
 * 32-bit unsigned and 8-bit signed integer formats, and from an ASTC
 * source of one-colour blocks into RGBA8. Every texel inside a region is compared
 * with a CPU reference (nearest exactly, linear within 1 LSB) computed
 * here from the blit's definition; every byte outside the regions, the
 * row padding included, must keep its guard value. Exits 0 when every
 * check holds. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vulkan/vulkan.h>

/* Each run builds its own images, records uploads, blits and readbacks into a primary from begin,
   and reads the results only once finish has succeeded. Expected values come from the same
   VkImageBlit regions that are recorded: axis_of normalises each axis, then nearest_texel or
   reference turns a destination texel into a source position; the volume run alone works its
   mapping out inline. The runs share the failures count and one rand() stream, so the data a run
   gets depends on the runs before it, and main keeps them in a fixed order after seeding. */
#define LOADER_PROGRAM "vk_loader_blits"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_gpu.h"
#include "vk_loader_mapped.h"
#include "vk_loader_quad.h"

/* The source size is tied to the runs below: both sides must be multiples of 4 for the ASTC
   blocks, and SW * SH * 4 = 1152 bytes must cover the 1024 bytes the volume run takes from the
   same texels. */
#define SW 24
#define SH 12
/* The hard-coded regions reach x = 39 and y = 30 in the destination, so a smaller size would put
   them out of bounds. Column 39 and the gaps between regions stay unwritten and show stray writes. */
#define DW 40
#define DH 30
/* Besides filling mapped memory, this value is the stencil clear value and, divided by 255, the
   clear colour of the tiled array, so it has to fit in one byte. */
#define GUARD 0xA5
/* run_tiled_layer blits into layer 1 and checks layers 0 and 1 by name, so a larger count would
   need further checks there. */
#define LAYERS 2

/* ---- The reference ----------------------------------------------------------- */

/* One axis of a region: destination texels [d0, d1) sample the source from
 * s0 to s1, a reversed destination mirroring the source. */
struct axis {
    /* After axis_of, d0 < d1 holds for any region that isn't empty, so d0 <= p < d1 is the whole
       inside test. */
    int d0, d1;
    /* These may run backwards (s0 > s1), which is how mirroring is expressed once the destination
       is in order. */
    float s0, s1;
};

/* Swapping both ends together keeps each destination end paired with its source end, so the
   mapping is unchanged. A blit mirrored through its source offsets needs no swap: 24 to 0 onto 5
   to 37 already has s0 = 24 and s1 = 0. */
static struct axis axis_of(int d0, int d1, int s0, int s1)
{
    struct axis a = { d0, d1, (float)s0, (float)s1 };
    /* For example, source 0 to 12 onto destination 28 to 20 becomes d0 = 20, d1 = 28, s0 = 12, s1
       = 0. */
    if (d1 < d0) {
        a.d0 = d1;
        a.d1 = d0;
        a.s0 = (float)s1;
        a.s1 = (float)s0;
    }
    return a;
}

/* The source position the centre of destination texel p samples. */
static double source_at(const struct axis *a, int p)
{
    /* The half moves to the texel's centre. With d0 = 20, d1 = 28, s0 = 12, s1 = 0, texel 20 gives
       12 + 0.5 * -12 / 8 = 11.25 and texel 27 gives 0.75. An empty axis would divide by zero, so
       regions must have some extent on both axes. */
    return a->s0 + (p + 0.5 - a->d0) * (a->s1 - a->s0) / (a->d1 - a->d0);
}

/* Pulls an index into 0 to n - 1, which is the clamp to the edge that blit sampling applies to
   texels beyond the image. */
static int clamp(int i, int n)
{
    return i < 0 ? 0 : i >= n ? n - 1 : i;
}

/* The source texel (of SW x SH) nearest to where destination texel
 * (x, y) samples. */
static int nearest_texel(const struct axis *ax, const struct axis *ay, int x, int y)
{
    /* floor and not a plain cast, since a cast rounds towards zero and would turn -0.25 into 0
       before the clamp sees it. The result is a texel index, not a byte offset: position (3.5,
       2.5) gives 2 * 24 + 3 = 51. Callers scale it by their own texel size. */
    return clamp((int)floor(source_at(ay, y)), SH) * SW + clamp((int)floor(source_at(ax, x)), SW);
}

/* The reference texel of a destination texel, channel by channel. */
static void reference(const uint8_t *src, const struct axis *ax, const struct axis *ay, int nearest, int x,
                      int y, double out[4])
{
    /* u and v are in texel units with texel i covering i to i + 1, so its centre lies at i + 0.5. */
    const double u = source_at(ax, x), v = source_at(ay, y);
    if (nearest) {
        /* Nearest copies the stored bytes without arithmetic, which lets the caller demand an
           exact match. */
        const uint8_t *t = src + 4 * nearest_texel(ax, ay, x, y);
        for (int c = 0; c < 4; ++c)
            out[c] = t[c];
        return;
    }
    /* Linear filtering weighs texel centres, hence the shift by a half before splitting into index
       and fraction. In the "linear, 2/3" region destination x = 22 samples u = 0.75, so fu = 0 and
       wu = 0.25: three quarters of texel 0 and one quarter of texel 1. */
    const double fu = floor(u - 0.5), fv = floor(v - 0.5);
    const double wu = u - 0.5 - fu, wv = v - 0.5 - fv;
    /* Each neighbour is clamped on its own after the weights are fixed. At u = 0.25 fu would be
       -1, and both i0 and i1 would become 0, so the edge texel gets the full weight. */
    const int i0 = clamp((int)fu, SW), i1 = clamp((int)fu + 1, SW);
    const int j0 = clamp((int)fv, SH), j1 = clamp((int)fv + 1, SH);
    for (int c = 0; c < 4; ++c) {
        /* Blends along x in the two rows first, then along y. The result stays a fraction on the 0
           to 255 scale, and the caller rounds it. */
        const double top = src[4 * (j0 * SW + i0) + c] * (1 - wu) + src[4 * (j0 * SW + i1) + c] * wu;
        const double bottom = src[4 * (j1 * SW + i0) + c] * (1 - wu) + src[4 * (j1 * SW + i1) + c] * wu;
        out[c] = top * (1 - wv) + bottom * wv;
    }
}

/* One blit with the filter it is recorded with; the recording and the check read the same entry,
   so both sides agree on the geometry. */
struct region {
    /* Only used to name the region in failure messages. */
    const char *what;
    VkImageBlit blit;
    /* Also picks the tolerance in check_destination: exact for nearest, one step for linear. */
    VkFilter filter;
};

/* Takes two opposite corners for the source and for the destination. Giving a destination pair in
   falling order mirrors that axis. Both sides start as mip 0, layer 0, one layer; callers that
   need another layer, depth range or aspect change the result afterwards. */
static VkImageBlit blit_of(int sx0, int sy0, int sx1, int sy1, int dx0, int dy0, int dx1, int dy1)
{
    VkImageBlit b;
    memset(&b, 0, sizeof(b));
    b.srcSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    b.srcSubresource.layerCount = 1;
    b.dstSubresource = b.srcSubresource;
    b.srcOffsets[0] = (VkOffset3D){ sx0, sy0, 0 };
    /* 2D images require the z range 0 to 1, so the volume run overwrites z for its 3D side. */
    b.srcOffsets[1] = (VkOffset3D){ sx1, sy1, 1 };
    b.dstOffsets[0] = (VkOffset3D){ dx0, dy0, 0 };
    b.dstOffsets[1] = (VkOffset3D){ dx1, dy1, 1 };
    return b;
}

/* Checks the destination texels (rows of `pitch` bytes) against the
 * regions, and every byte outside them against the guard. */
static void check_destination(const uint8_t *src, const uint8_t *dst, VkDeviceSize pitch, VkDeviceSize size,
                              const struct region *regions, size_t count, const char *what)
{
    /* Counts wrong bytes, not texels: a texel wrong in all four channels adds 4. Messages stop
       after 8 but counting goes on. */
    int bad = 0;
    /* Walks bytes instead of texels so that row padding and any memory behind the last row are
       covered too. */
    for (VkDeviceSize at = 0; at < size; ++at) {
        /* Taking at % 4 as the channel relies on the pitch being a multiple of 4. In padding x
           reaches DW or more, and behind the image y reaches DH or more. */
        const int y = (int)(at / pitch), x = (int)((at % pitch) / 4), c = (int)(at % 4);
        const struct region *in = NULL;
        struct axis ax = { 0, 0, 0, 0 }, ay = ax;
        /* The tests on y and on the offset in the row leave `in` null for padding and trailing
           bytes. The search stops at the first region that holds the texel, leaving ax and ay set
           for it, so regions must not overlap. With count 0 regions is never read and may be NULL. */
        for (size_t r = 0; y < DH && (at % pitch) < 4u * DW && r < count && !in; ++r) {
            const VkImageBlit *b = &regions[r].blit;
            ax = axis_of(b->dstOffsets[0].x, b->dstOffsets[1].x, b->srcOffsets[0].x, b->srcOffsets[1].x);
            ay = axis_of(b->dstOffsets[0].y, b->dstOffsets[1].y, b->srcOffsets[0].y, b->srcOffsets[1].y);
            if (x >= ax.d0 && x < ax.d1 && y >= ay.d0 && y < ay.d1)
                in = &regions[r];
        }
        if (!in) {
            /* The increment sits behind &&, so bad grows only on a mismatch. */
            if (dst[at] != GUARD && bad++ < 8)
                fprintf(stderr, "vk_loader_blits: %s: byte %llu outside the regions is %u\n", what,
                        (unsigned long long)at, dst[at]);
            continue;
        }
        double want[4];
        const int nearest = in->filter == VK_FILTER_NEAREST;
        reference(src, &ax, &ay, nearest, x, y, want);
        /* Linear results are rounded to the nearest integer before comparing: a wanted 99.6
           becomes 100, and 99, 100 and 101 all pass. */
        const double diff = fabs(dst[at] - (nearest ? want[c] : floor(want[c] + 0.5)));
        if (diff > (nearest ? 0.0 : 1.0) && bad++ < 8)
            fprintf(stderr, "vk_loader_blits: %s: %s texel (%d, %d) channel %d is %u, not %.2f\n", what, in->what, x,
                    y, c, dst[at], want[c]);
    }
    /* One check for the whole image, so a bad run adds a single failure however many bytes differ. */
    CHECK(bad == 0);
}

/* ---- Objects ----------------------------------------------------------------- */

static int make_image(const struct gpu *g, uint32_t width, uint32_t height, uint32_t layers, VkImageTiling tiling,
                      struct mapped_image *out)
{
    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = (VkExtent3D){ width, height, 1 };
    ii.mipLevels = 1;
    ii.arrayLayers = layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = tiling;
    /* Both transfer directions, because the same helper makes blit sources and destinations, and
       the tiled destination is copied out afterwards. */
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    /* PREINITIALIZED keeps what the host writes into a linear image before its first barrier; from
       UNDEFINED the contents could be dropped. The first barrier on each image has to name this
       same layout as its old one. */
    ii.initialLayout = tiling == VK_IMAGE_TILING_LINEAR ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_UNDEFINED;
    return gpu_image(g, &ii, out);
}

/* Covers all the mip levels and takes the aspects from the caller, since a barrier on a combined
   depth/stencil image has to name both of its aspects. */
static void aspect_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspects, VkImageLayout from,
                           VkImageLayout to, VkAccessFlags src, VkAccessFlags dst, VkPipelineStageFlags src_stage,
                           VkPipelineStageFlags dst_stage)
{
    loader_image_barrier(cb, image, aspects, VK_REMAINING_MIP_LEVELS, from, to, src, dst, src_stage, dst_stage);
}

static void barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                    VkAccessFlags dst, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage)
{
    aspect_barrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, from, to, src, dst, src_stage, dst_stage);
}

/* The offset and row pitch are the driver's choice, so host access to a linear image must go
   through them. The query is valid for linear images only; tiled ones are filled and read through
   buffer copies instead. */
static VkSubresourceLayout layout_of(const struct gpu *g, VkImage image)
{
    const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    VkSubresourceLayout l;
    vkGetImageSubresourceLayout(g->device, image, &sub, &l);
    return l;
}

/* ---- The runs ---------------------------------------------------------------- */

#define LINEAR_REGIONS 5

/* Scales whose sample points stay a quarter texel away from texel edges,
 * so that nearest sampling has one right answer. */
static void regions_init(struct region *r)
{
    /* The five destination rectangles are disjoint, which check_destination relies on and which
       makes barriers between the blits unnecessary. The first three must stay the nearest ones, as
       run_format and run_compressed_source use just those. */
    r[0] = (struct region){ "nearest, as it is", blit_of(3, 2, 11, 8, 0, 0, 8, 6), VK_FILTER_NEAREST };
    /* 12 source texels over 8 give a step of 1.5, so the samples fall at 0.75, 2.25, 3.75 and so
       on, never on a texel edge. */
    r[1] = (struct region){ "nearest, 2/3 and mirrored in x", blit_of(0, 0, 12, 6, 28, 0, 20, 4), VK_FILTER_NEAREST };
    /* A step of a half samples at a quarter and three quarters of each texel. In y, destination
       row 21 reads 6 - 0.25 = 5.75, row 5, and row 28 reads 2.25, row 2. */
    r[2] = (struct region){ "nearest, twice and mirrored in y", blit_of(4, 2, 10, 6, 3, 29, 15, 21),
                            VK_FILTER_NEAREST };
    /* The source is the whole image: 24 x 12 onto 16 x 8. */
    r[3] = (struct region){ "linear, 2/3", blit_of(0, 0, 24, 12, 22, 10, 38, 18), VK_FILTER_LINEAR };
    /* 12 x 6 onto 16 x 8, with both destination pairs in falling order. It ends at the last row, y
       = 29, so a write one row too far lands behind the image. */
    r[4] = (struct region){ "linear, 4/3 and mirrored in both", blit_of(8, 4, 20, 10, 39, 30, 23, 22),
                            VK_FILTER_LINEAR };
}

static void record_blits(VkCommandBuffer cb, const struct mapped_image *src, const struct mapped_image *dst,
                         const struct region *regions)
{
    /* One call per region because the filter is an argument of the call and not of the region. The
       images must already be in the two transfer layouts, which the primary's barriers see to even
       when this is recorded in a secondary. */
    for (size_t r = 0; r < LINEAR_REGIONS; ++r)
        vkCmdBlitImage(cb, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &regions[r].blit, regions[r].filter);
}

/* Blits every region into a guarded linear destination, recorded in the
 * primary or in a secondary command buffer that the primary executes. */
static void run_linear(const struct gpu *g, const uint8_t *texels, int in_secondary)
{
    struct mapped_image src, dst;
    if (!make_image(g, SW, SH, 1, VK_IMAGE_TILING_LINEAR, &src) ||
        !make_image(g, DW, DH, 1, VK_IMAGE_TILING_LINEAR, &dst)) {
        /* A negated string literal is 0, so this check fails, and the text says which step it was. */
        CHECK(!"linear images");
        return;
    }
    const VkSubresourceLayout sl = layout_of(g, src.image), dl = layout_of(g, dst.image);
    /* Copied row by row because the image's row pitch may be larger than the 96 bytes of a packed
       row. */
    for (int y = 0; y < SH; ++y)
        memcpy(src.data + sl.offset + y * sl.rowPitch, texels + 4 * SW * y, 4 * SW);
    /* Fills the whole allocation, so padding and trailing bytes hold the guard as well as the
       texels. */
    memset(dst.data, GUARD, (size_t)dst.size);
    struct region regions[LINEAR_REGIONS];
    regions_init(regions);

    VkCommandBuffer secondary = VK_NULL_HANDLE;
    if (in_secondary) {
        VkCommandBufferAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO };
        ai.commandPool = g->pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        ai.commandBufferCount = 1;
        CHECK(vkAllocateCommandBuffers(g->device, &ai, &secondary) == VK_SUCCESS);
        /* A secondary needs inheritance info even outside a render pass. It stays empty here,
           since blits aren't allowed inside one. */
        VkCommandBufferInheritanceInfo inheritance = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO };
        VkCommandBufferBeginInfo bi = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
        bi.pInheritanceInfo = &inheritance;
        CHECK(vkBeginCommandBuffer(secondary, &bi) == VK_SUCCESS);
        /* Recording can come before the primary's barriers, as layouts count when the commands
           execute. The secondary has to be ended before the primary executes it. */
        record_blits(secondary, &src, &dst, regions);
        CHECK(vkEndCommandBuffer(secondary) == VK_SUCCESS);
    }
    VkCommandBuffer cb = begin(g);
    /* Makes the host's texels visible to the blits and moves the image to the layout record_blits
       names. */
    barrier(cb, src.image, VK_IMAGE_LAYOUT_PREINITIALIZED, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    /* Starts from PREINITIALIZED and not UNDEFINED because the guard bytes must survive the
       transition; the blits write only part of the image. */
    barrier(cb, dst.image, VK_IMAGE_LAYOUT_PREINITIALIZED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    if (in_secondary)
        vkCmdExecuteCommands(cb, 1, &secondary);
    else
        record_blits(cb, &src, &dst, regions);
    /* Without this the host read of the mapping could miss the blits' writes; GENERAL is a layout
       in which the host may access a linear image. */
    barrier(cb, dst.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_HOST_BIT);
    /* The size passed on runs to the end of the allocation, so bytes behind the last row are
       compared with the guard too. */
    if (finish(g, cb))
        check_destination(texels, dst.data + dl.offset, dl.rowPitch, dst.size - dl.offset, regions, LINEAR_REGIONS,
                          in_secondary ? "secondary" : "linear");
    /* Freed only after finish, as a secondary must not be freed while a primary that executes it
       is pending. */
    if (in_secondary)
        vkFreeCommandBuffers(g->device, g->pool, 1, &secondary);
    free_mapped_image(g->device, &src);
    free_mapped_image(g->device, &dst);
}

/* Blits into layer 1 of a tiled array cleared to the guard, and reads
 * both layers back through a buffer: layer 0 keeps the guard. */
static void run_tiled_layer(const struct gpu *g, const uint8_t *texels)
{
    struct mapped_image src, dst;
    struct mapped back;
    /* The readback buffer is packed: 40 * 30 * 4 = 4800 bytes per layer, with layer 1 starting at
       byte 4800. */
    const VkDeviceSize layer_bytes = 4u * DW * DH;
    if (!make_image(g, SW, SH, 1, VK_IMAGE_TILING_LINEAR, &src) ||
        !make_image(g, DW, DH, LAYERS, VK_IMAGE_TILING_OPTIMAL, &dst) ||
        !make_mapped(g->device, &g->memory, LAYERS * layer_bytes, TRANSFER, &back)) {
        CHECK(!"tiled images");
        return;
    }
    const VkSubresourceLayout sl = layout_of(g, src.image);
    for (int y = 0; y < SH; ++y)
        memcpy(src.data + sl.offset + y * sl.rowPitch, texels + 4 * SW * y, 4 * SW);
    /* The first region mirrors x through its source offsets, unlike those of regions_init:
       destination x = 5 samples 24 - 0.375 = 23.625, texel 23. The second covers rows 23 to 28,
       right below the first one's rows 7 to 22, so they don't overlap. */
    struct region regions[2] = {
        { "nearest into layer 1", blit_of(24, 0, 0, 12, 5, 7, 37, 23), VK_FILTER_NEAREST },
        { "linear into layer 1", blit_of(2, 1, 20, 10, 0, 29, 12, 23), VK_FILTER_LINEAR },
    };
    for (int r = 0; r < 2; ++r)
        regions[r].blit.dstSubresource.baseArrayLayer = 1;

    VkCommandBuffer cb = begin(g);
    barrier(cb, src.image, VK_IMAGE_LAYOUT_PREINITIALIZED, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    barrier(cb, dst.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    /* A tiled image can't be filled through a mapping, so the guard is written by a clear. 165 /
       255 converts back to the byte 165 in an 8-bit UNORM channel, so the untouched parts can be
       compared exactly. */
    const float g8 = GUARD / 255.0f;
    const VkClearColorValue guard = { { g8, g8, g8, g8 } };
    const VkImageSubresourceRange all = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, LAYERS };
    vkCmdClearColorImage(cb, dst.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &guard, 1, &all);
    /* The layout stays the same; the barrier only orders the clear's writes before the blits'.
       Without it the clear could land on top of the blitted texels. */
    barrier(cb, dst.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkImageBlit both[2] = { regions[0].blit, regions[1].blit };
    vkCmdBlitImage(cb, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &both[0], VK_FILTER_NEAREST);
    vkCmdBlitImage(cb, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &both[1], VK_FILTER_LINEAR);
    barrier(cb, dst.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy copy;
    memset(&copy, 0, sizeof(copy));
    /* A single copy takes both layers and places them one after the other in the buffer. The zero
       row length and image height mean packed rows of DW texels. */
    copy.imageSubresource = (VkImageSubresourceLayers){ VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, LAYERS };
    copy.imageExtent = (VkExtent3D){ DW, DH, 1 };
    vkCmdCopyImageToBuffer(cb, dst.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, back.buffer, 1, &copy);
    /* The buffer needs its own dependency for the host read, as the image barriers don't cover it. */
    VkMemoryBarrier host = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, NULL, 0,
                         NULL);
    if (finish(g, cb)) {
        /* No regions, so every byte of layer 0 must be the guard; a blit that ignored
           baseArrayLayer would show up here. */
        check_destination(texels, back.data, 4u * DW, layer_bytes, NULL, 0, "tiled layer 0");
        check_destination(texels, back.data + layer_bytes, 4u * DW, layer_bytes, regions, 2, "tiled layer 1");
    }
    free_mapped(g->device, &back);
    free_mapped_image(g->device, &src);
    free_mapped_image(g->device, &dst);
}

/* A 3D source (8 x 8 x 4, tiled, filled through a copy) blitted with its
 * depth 0..3 into a 2D destination: the one slice drawn samples z = 1.5,
 * texel slice 1, scaled up twice in x and y. Then whole into a 3D
 * destination of depth 8, mirrored in x and z: each destination slice
 * samples the source depth its centre maps to. */
static void run_volume_source(const struct gpu *g, const uint8_t *texels)
{
    /* The source volume takes 4 * 8 * 8 * 4 = 1024 bytes, the first part of the shared texels. */
    enum { VW = 8, VH = 8, VD = 4, OW = 16, OH = 16 };
    struct mapped_image src, dst, volume;
    struct mapped staging, back;
    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.imageType = VK_IMAGE_TYPE_3D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = (VkExtent3D){ VW, VH, VD };
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    int made = make_mapped_image(g->physical, g->device, &ii, &src);
    /* The same create info is reused for the second volume, which differs only in being twice as
       deep. */
    ii.extent.depth = 2 * VD;
    made = made && make_mapped_image(g->physical, g->device, &ii, &volume);
    /* The || chain stops at the first thing that can't be made, so later objects aren't created
       after a failure. */
    if (!made || !make_image(g, OW, OH, 1, VK_IMAGE_TILING_LINEAR, &dst) ||
        !make_mapped(g->device, &g->memory, 4u * VW * VH * VD, TRANSFER, &staging) ||
        !make_mapped(g->device, &g->memory, 4u * VW * VH * 2 * VD, TRANSFER, &back)) {
        CHECK(!"volume images");
        return;
    }
    memcpy(staging.data, texels, 4u * VW * VH * VD);
    memset(dst.data, GUARD, (size_t)dst.size);
    const VkSubresourceLayout dl = layout_of(g, dst.image);

    VkCommandBuffer cb = begin(g);
    barrier(cb, src.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy copy;
    memset(&copy, 0, sizeof(copy));
    copy.imageSubresource = (VkImageSubresourceLayers){ VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
    copy.imageExtent = (VkExtent3D){ VW, VH, VD };
    vkCmdCopyBufferToImage(cb, staging.buffer, src.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    barrier(cb, src.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    barrier(cb, dst.image, VK_IMAGE_LAYOUT_PREINITIALIZED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkImageBlit b = blit_of(0, 0, VW, VH, 0, 0, OW, OH);
    /* Source depth 0 to 3 over a single destination slice puts its centre at 0.5 * 3 = 1.5, well
       inside slice 1. The full range 0 to 4 would sample at 2.0, right on the edge between slices
       1 and 2. */
    b.srcOffsets[1].z = VD - 1;
    vkCmdBlitImage(cb, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_NEAREST);
    barrier(cb, dst.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_HOST_BIT);

    /* UNDEFINED is fine here because the blit below overwrites the whole volume, leaving nothing
       to preserve. */
    barrier(cb, volume.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    /* The destination x runs from 8 down to 0 for the mirroring; y keeps its direction and nothing
       is scaled in either. */
    VkImageBlit whole = blit_of(0, 0, VW, VH, VW, 0, 0, VH);
    whole.srcOffsets[1].z = VD;
    /* Falling z offsets mirror the depth, and 4 slices onto 8 show each source slice twice:
       destination slices 0 and 1 read slice 3, slices 6 and 7 read slice 0. */
    whole.dstOffsets[0].z = 2 * VD;
    whole.dstOffsets[1].z = 0;
    vkCmdBlitImage(cb, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, volume.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &whole, VK_FILTER_NEAREST);
    barrier(cb, volume.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    /* The upload's copy region is reused for the readback; only the depth differs. */
    copy.imageExtent.depth = 2 * VD;
    vkCmdCopyImageToBuffer(cb, volume.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, back.buffer, 1, &copy);
    VkMemoryBarrier host = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, NULL, 0,
                         NULL);
    if (finish(g, cb)) {
        int bad = 0;
        for (int k = 0; k < 2 * VD; ++k)
            for (int y = 0; y < VH; ++y)
                for (int x = 0; x < VW; ++x) {
                    /* Slice k's centre maps to source depth VD - (k + 0.5) / 2. */
                    const int z = (int)floor(VD - (k + 0.5) / 2);
                    /* k = 0 gives floor(3.75) = 3 and k = 7 gives floor(0.25) = 0. VW - 1 - x
                       undoes the mirroring in x, and the data is packed, so a slice is VH * VW
                       texels. */
                    const uint8_t *want = texels + 4 * ((z * VH + y) * VW + (VW - 1 - x));
                    const uint8_t *got = back.data + 4 * ((k * VH + y) * VW + x);
                    if (memcmp(want, got, 4) != 0 && bad++ < 4)
                        fprintf(stderr, "vk_loader_blits: 3D: texel (%d, %d, %d) is wrong\n", x, y, k);
                }
        for (int y = 0; y < OH; ++y)
            for (int x = 0; x < OW; ++x) {
                /* The 1 is the source slice sampled at z = 1.5. Halving x and y undoes the scale:
                   destination 0 and 1 both read texel 0. */
                const uint8_t *want = texels + 4 * ((1 * VH + y / 2) * VW + x / 2);
                /* The 2D destination is linear and mapped, so it is addressed through the driver's
                   offset and pitch, unlike the packed readback above. */
                const uint8_t *got = dst.data + dl.offset + y * dl.rowPitch + 4 * x;
                if (memcmp(want, got, 4) != 0 && bad++ < 4)
                    fprintf(stderr, "vk_loader_blits: volume: texel (%d, %d) is %02x%02x%02x%02x, not %02x%02x%02x%02x\n",
                            x, y, got[0], got[1], got[2], got[3], want[0], want[1], want[2], want[3]);
            }
        CHECK(bad == 0);
    }
    free_mapped(g->device, &staging);
    free_mapped(g->device, &back);
    free_mapped_image(g->device, &volume);
    free_mapped_image(g->device, &src);
    free_mapped_image(g->device, &dst);
}

/* ---- Depth and stencil ------------------------------------------------------- */

#define TRANSFER_STAGES (VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT)

/* Describes how a format's texels look in a buffer, which is what the staging data, the copies and
   the comparison work on. */
struct zs_format {
    VkFormat format;
    uint32_t depth_bytes; /* per texel as the depth aspect is copied; 0 without depth */
    uint32_t compared;    /* of them, the bytes holding depth */
    int stencil;
};

/* One aspect's texel copy between a buffer at `offset` and the image. */
static VkBufferImageCopy aspect_copy(VkImageAspectFlags aspect, VkDeviceSize offset, uint32_t w, uint32_t h)
{
    /* A copy region may name only one of depth and stencil, so a combined format needs two of
       these with separate places in the buffer. The zeroed row length means packed rows. */
    VkBufferImageCopy c;
    memset(&c, 0, sizeof(c));
    c.bufferOffset = offset;
    c.imageSubresource = (VkImageSubresourceLayers){ aspect, 0, 0, 1 };
    c.imageExtent = (VkExtent3D){ w, h, 1 };
    return c;
}

/* Seeded depth and stencil in a source image, blitted into a destination
 * cleared to a guard depth and stencil: one region of both aspects
 * mirrored in x, one of the depth alone scaled up (its stencil keeps the
 * guard), one of the stencil alone mirrored in y and scaled down (its
 * depth keeps the guard). Both aspects are read back and compared with
 * the nearest texels exactly. */
static void run_depth_stencil(const struct gpu *g, const struct zs_format *f)
{
    /* The aspects the format really has. Barriers, the clear and the region masks all derive from
       it, so a format with one aspect never names the other. */
    const VkImageAspectFlags all = (f->depth_bytes ? VK_IMAGE_ASPECT_DEPTH_BIT : 0) |
                                   (f->stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = f->format;
    ii.extent = (VkExtent3D){ SW, SH, 1 };
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    struct mapped_image src, dst;
    struct mapped staging, back;
    /* The stencil bytes start behind room for 4-byte depth, whatever the format. That keeps one
       layout for all of them: 1152 in the staging buffer and 4800 in the readback, both multiples
       of 4 as a buffer offset for these copies requires. */
    const uint32_t src_depth = 4u * SW * SH, dst_depth = 4u * DW * DH;
    int made = make_mapped_image(g->physical, g->device, &ii, &src);
    ii.extent = (VkExtent3D){ DW, DH, 1 };
    made = made && make_mapped_image(g->physical, g->device, &ii, &dst);
    if (!made || !make_mapped(g->device, &g->memory, src_depth + SW * SH, TRANSFER, &staging) ||
        !make_mapped(g->device, &g->memory, dst_depth + DW * DH, TRANSFER, &back)) {
        CHECK(!"depth/stencil images");
        return;
    }
    /* Depth values of every size the format keeps, stencil of every
     * byte value. */
    for (uint32_t i = 0; i < SW * SH; ++i) {
        /* rand() promises no more than 15 bits per call, so two draws are combined and cut to 24
           bits. */
        const uint32_t r = ((uint32_t)rand() << 8 ^ (uint32_t)rand()) & 0xFFFFFFu;
        uint32_t v = f->format == VK_FORMAT_D16_UNORM ? r & 0xFFFFu : r;
        /* Scales the 24-bit number to a float from 0 to 1, the range depth is held in, and stores
           its bits; 0xFFFFFF becomes exactly 1.0. */
        if (f->format == VK_FORMAT_D32_SFLOAT) {
            const float d = (float)r / 16777215.0f;
            memcpy(&v, &d, 4);
        }
        /* Two bytes taken from a 32-bit value are its low half on a little-endian host, which is
           where the 16-bit depth sits. */
        if (f->depth_bytes == 2)
            memcpy(staging.data + 2 * i, &v, 2);
        else
            memcpy(staging.data + 4 * i, &v, 4);
        staging.data[src_depth + i] = (uint8_t)rand();
    }
    enum { BOTH, DEPTH, STENCIL, REGIONS };
    /* Nearest only, as depth and stencil can't be blitted with linear filtering. The destinations
       are disjoint: columns 0 to 7 with rows 0 to 5, columns 3 to 14 with rows 9 to 16, columns 20
       to 27 with rows 25 to 28. */
    VkImageBlit regions[REGIONS] = {
        blit_of(3, 2, 11, 8, 8, 0, 0, 6),
        blit_of(4, 2, 10, 6, 3, 9, 15, 17),
        blit_of(0, 0, 12, 6, 20, 29, 28, 25),
    };
    /* Masked with what the format has. For D16 the stencil entry is 0 and the first region blits
       depth alone; for S8 the depth entry is 0. */
    const VkImageAspectFlags aspect_of[REGIONS] = { all, all & VK_IMAGE_ASPECT_DEPTH_BIT,
                                                    all & VK_IMAGE_ASPECT_STENCIL_BIT };
    const VkClearDepthStencilValue guard = { 0.5f, GUARD };

    VkCommandBuffer cb = begin(g);
    aspect_barrier(cb, src.image, all, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                   VK_ACCESS_TRANSFER_WRITE_BIT, TRANSFER_STAGES, VK_PIPELINE_STAGE_TRANSFER_BIT);
    aspect_barrier(cb, dst.image, all, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                   VK_ACCESS_TRANSFER_WRITE_BIT, TRANSFER_STAGES, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkImageSubresourceRange range = { all, 0, 1, 0, 1 };
    vkCmdClearDepthStencilImage(cb, dst.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &guard, 1, &range);
    VkBufferImageCopy up[2] = { aspect_copy(VK_IMAGE_ASPECT_DEPTH_BIT, 0, SW, SH),
                                aspect_copy(VK_IMAGE_ASPECT_STENCIL_BIT, src_depth, SW, SH) };
    if (f->depth_bytes)
        vkCmdCopyBufferToImage(cb, staging.buffer, src.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &up[0]);
    if (f->stencil)
        vkCmdCopyBufferToImage(cb, staging.buffer, src.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &up[1]);
    aspect_barrier(cb, src.image, all, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, TRANSFER_STAGES, VK_PIPELINE_STAGE_TRANSFER_BIT);
    /* Same layout on both sides: it makes the blits wait for the guard clear, which they partly
       overwrite. */
    aspect_barrier(cb, dst.image, all, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, TRANSFER_STAGES, VK_PIPELINE_STAGE_TRANSFER_BIT);
    for (int r = 0; r < REGIONS; ++r) {
        /* An empty aspect mask isn't valid in a blit, so a region with nothing to do for this
           format is left out. */
        if (!aspect_of[r])
            continue;
        /* Source and destination have to name the same aspects. With one aspect named in a
           combined format, the other must come through unchanged, which the check below tests. */
        regions[r].srcSubresource.aspectMask = regions[r].dstSubresource.aspectMask = aspect_of[r];
        vkCmdBlitImage(cb, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &regions[r], VK_FILTER_NEAREST);
    }
    aspect_barrier(cb, dst.image, all, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, TRANSFER_STAGES, VK_PIPELINE_STAGE_TRANSFER_BIT);
    /* Written by the host before finish is called, so the copies land on top; bytes that no copy
       writes keep the guard. */
    memset(back.data, GUARD, dst_depth + DW * DH);
    VkBufferImageCopy down[2] = { aspect_copy(VK_IMAGE_ASPECT_DEPTH_BIT, 0, DW, DH),
                                  aspect_copy(VK_IMAGE_ASPECT_STENCIL_BIT, dst_depth, DW, DH) };
    if (f->depth_bytes)
        vkCmdCopyImageToBuffer(cb, dst.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, back.buffer, 1, &down[0]);
    if (f->stencil)
        vkCmdCopyImageToBuffer(cb, dst.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, back.buffer, 1, &down[1]);
    VkMemoryBarrier host = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, NULL, 0,
                         NULL);
    if (finish(g, cb)) {
        /* The guard depth as the format stores it. */
        uint32_t guard_depth = f->format == VK_FORMAT_D16_UNORM ? 0x8000u : 0x800000u;
        if (f->format == VK_FORMAT_D32_SFLOAT)
            memcpy(&guard_depth, &guard.depth, 4);
        int bad = 0;
        for (int y = 0; y < DH; ++y)
            for (int x = 0; x < DW; ++x) {
                /* Depth and stencil are tracked apart because a region may write just one of them:
                   at (3, 9) depth comes from a source texel while stencil must still be the guard. */
                int from[2] = { -1, -1 }; /* the source texel of depth and of stencil, or -1 for the guard */
                for (int r = 0; r < REGIONS; ++r) {
                    const VkImageBlit *b = &regions[r];
                    const struct axis ax = axis_of(b->dstOffsets[0].x, b->dstOffsets[1].x, b->srcOffsets[0].x,
                                                   b->srcOffsets[1].x);
                    const struct axis ay = axis_of(b->dstOffsets[0].y, b->dstOffsets[1].y, b->srcOffsets[0].y,
                                                   b->srcOffsets[1].y);
                    if (x < ax.d0 || x >= ax.d1 || y < ay.d0 || y >= ay.d1)
                        continue;
                    /* a = 0 stands for depth and a = 1 for stencil, matching the indices of from.
                       A region skipped at recording has mask 0 and sets neither. */
                    for (int a = 0; a < 2; ++a)
                        if (aspect_of[r] & (a ? VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_DEPTH_BIT))
                            from[a] = nearest_texel(&ax, &ay, x, y);
                }
                const int i = y * DW + x;
                if (f->depth_bytes) {
                    const uint8_t *want = (const uint8_t *)&guard_depth;
                    if (from[0] >= 0)
                        want = staging.data + f->depth_bytes * (uint32_t)from[0];
                    /* Compares only the bytes that hold depth: for D24 the low 3 of 4, since the
                       fourth carries no depth and its value after the copy isn't defined. */
                    if (memcmp(back.data + f->depth_bytes * (uint32_t)i, want, f->compared) != 0 && bad++ < 8)
                        fprintf(stderr, "vk_loader_blits: format %d: depth (%d, %d) is wrong\n", f->format, x, y);
                }
                if (f->stencil) {
                    /* Stencil is an integer and the guard was its clear value, so both cases
                       compare exactly. */
                    const uint8_t want = from[1] >= 0 ? staging.data[src_depth + (uint32_t)from[1]] : GUARD;
                    if (back.data[dst_depth + (uint32_t)i] != want && bad++ < 8)
                        fprintf(stderr, "vk_loader_blits: format %d: stencil (%d, %d) is %u, not %u\n", f->format,
                                x, y, back.data[dst_depth + (uint32_t)i], want);
                }
            }
        CHECK(bad == 0);
    }
    free_mapped(g->device, &staging);
    free_mapped(g->device, &back);
    free_mapped_image(g->device, &src);
    free_mapped_image(g->device, &dst);
}

/* Nearest blits (the first three regions) between linear images of one
 * format other than RGBA8: every destination texel must be the bytes of
 * its nearest source texel (sRGB decoded and encoded again, floats and
 * integers as they are), every byte outside the regions the guard. */
struct colour_format {
    VkFormat format;
    /* Bytes per texel. run_format's texel array is sized for up to 16, so a larger format would
       overrun it. */
    uint32_t bytes;
    int halves; /* the texels are 16-bit floats: kept finite */
};

static void run_format(const struct gpu *g, const struct colour_format *f)
{
    enum { NEAREST_REGIONS = 3 };
    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = f->format;
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_LINEAR;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    /* Both images are filled by the host before first use, so their contents have to survive the
       first transition. */
    ii.initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
    struct mapped_image src, dst;
    ii.extent = (VkExtent3D){ SW, SH, 1 };
    const int made_src = make_mapped_image(g->physical, g->device, &ii, &src);
    ii.extent = (VkExtent3D){ DW, DH, 1 };
    const int made_dst = make_mapped_image(g->physical, g->device, &ii, &dst);
    CHECK(made_src && made_dst);
    if (!made_src || !made_dst)
        return;
    /* Maps the whole allocation of each image, as the texels and guard are written, and the result
       read, through these pointers. */
    CHECK(vkMapMemory(g->device, src.memory, 0, VK_WHOLE_SIZE, 0, (void **)&src.data) == VK_SUCCESS);
    CHECK(vkMapMemory(g->device, dst.memory, 0, VK_WHOLE_SIZE, 0, (void **)&dst.data) == VK_SUCCESS);
    const VkSubresourceLayout sl = layout_of(g, src.image), dl = layout_of(g, dst.image);
    uint8_t texels[16 * SW * SH];
    for (uint32_t i = 0; i < f->bytes * SW * SH; ++i)
        texels[i] = (uint8_t)(rand() & 0xFF);
    if (f->halves)
        for (uint32_t i = 1; i < f->bytes * SW * SH; i += 2)
            texels[i] = (uint8_t)((texels[i] & 0x83u) | (uint32_t)(1 + rand() % 30) << 2);
    for (int y = 0; y < SH; ++y)
        memcpy(src.data + sl.offset + y * sl.rowPitch, texels + f->bytes * SW * y, f->bytes * SW);
    memset(dst.data, GUARD, (size_t)dst.size);
    struct region regions[LINEAR_REGIONS];
    regions_init(regions);

    VkCommandBuffer cb = begin(g);
    barrier(cb, src.image, VK_IMAGE_LAYOUT_PREINITIALIZED, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    barrier(cb, dst.image, VK_IMAGE_LAYOUT_PREINITIALIZED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    /* The two linear regions are left out: integer formats can't be filtered linearly, and the
       check here is exact. */
    for (size_t r = 0; r < NEAREST_REGIONS; ++r)
        vkCmdBlitImage(cb, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &regions[r].blit, VK_FILTER_NEAREST);
    barrier(cb, dst.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_HOST_BIT);
    if (finish(g, cb)) {
        int bad = 0;
        const uint8_t *out = dst.data + dl.offset;
        /* Same walk as check_destination, but with the format's own texel size, so padding and
           trailing bytes are covered for each format. */
        for (VkDeviceSize at = 0; at < dst.size - dl.offset; at += 1) {
            const int y = (int)(at / dl.rowPitch), x = (int)((at % dl.rowPitch) / f->bytes);
            /* The byte within the texel, which may be part of a wider channel: the check compares
               stored bytes, not channel values. */
            const uint32_t c = (uint32_t)((at % dl.rowPitch) % f->bytes);
            int from = -1;
            /* The bounds tests come first, so from stays -1 for padding and for memory behind the
               last row; the search ends at the first match. */
            for (size_t r = 0; y < DH && (at % dl.rowPitch) < (VkDeviceSize)f->bytes * DW && r < NEAREST_REGIONS &&
                               from < 0; ++r) {
                const VkImageBlit *b = &regions[r].blit;
                const struct axis ax = axis_of(b->dstOffsets[0].x, b->dstOffsets[1].x, b->srcOffsets[0].x,
                                               b->srcOffsets[1].x);
                const struct axis ay = axis_of(b->dstOffsets[0].y, b->dstOffsets[1].y, b->srcOffsets[0].y,
                                               b->srcOffsets[1].y);
                if (x >= ax.d0 && x < ax.d1 && y >= ay.d0 && y < ay.d1)
                    from = nearest_texel(&ax, &ay, x, y);
            }
            /* The source copy in texels is packed, so the texel index times the texel size finds
               it without the image's pitch. */
            const uint8_t want = from < 0 ? GUARD : texels[f->bytes * (uint32_t)from + c];
            if (out[at] != want && bad++ < 8)
                fprintf(stderr, "vk_loader_blits: format %d: byte %llu (%d, %d) is %02x, not %02x\n", f->format,
                        (unsigned long long)at, x, y, out[at], want);
        }
        CHECK(bad == 0);
    }
    free_mapped_image(g->device, &src);
    free_mapped_image(g->device, &dst);
}

/* Nearest blits from an ASTC 4 x 4 source whose blocks each hold one
 * colour (void-extent blocks of 16-bit channels c x 257, which decode to
 * c / 255 exactly) into RGBA8: every destination texel must be the colour
 * of the block holding its nearest source texel. */
static void run_compressed_source(const struct gpu *g)
{
    /* Blocks across and down: 24 / 4 = 6 and 12 / 4 = 3, 18 blocks of 16 bytes each. */
    enum { NEAREST_REGIONS = 3, BW = SW / 4, BH = SH / 4 };
    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_ASTC_4x4_UNORM_BLOCK;
    ii.extent = (VkExtent3D){ SW, SH, 1 };
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    struct mapped_image src, dst;
    CHECK(make_mapped_image(g->physical, g->device, &ii, &src));
    CHECK(make_image(g, DW, DH, 1, VK_IMAGE_TILING_LINEAR, &dst));
    struct mapped blocks;
    CHECK(make_mapped(g->device, &g->memory, 16 * BW * BH, TRANSFER, &blocks));
    /* Keeps the plain 8-bit colours beside the encoded blocks, so the check needs no ASTC decoder. */
    uint8_t colours[BW * BH][4];
    for (int b = 0; b < BW * BH; ++b) {
        static const uint8_t head[8] = { 0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
        memcpy(blocks.data + 16 * b, head, 8);
        for (int c = 0; c < 4; ++c) {
            colours[b][c] = (uint8_t)(rand() & 0xFF);
            /* Multiplying by 257 repeats the byte in both halves: 0x12 becomes 0x1212. Since 65535
               = 255 * 257, v / 65535 equals c / 255, and the RGBA8 result is the original byte. */
            const uint16_t v = (uint16_t)(colours[b][c] * 257u);
            /* The four 16-bit channels fill the second half of the block, after the 8 bytes shared
               by all of them. */
            memcpy(blocks.data + 16 * b + 8 + 2 * c, &v, 2);
        }
    }
    memset(dst.data, GUARD, (size_t)dst.size);
    const VkSubresourceLayout dl = layout_of(g, dst.image);
    struct region regions[LINEAR_REGIONS];
    regions_init(regions);

    VkCommandBuffer cb = begin(g);
    barrier(cb, src.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy upload;
    memset(&upload, 0, sizeof(upload));
    upload.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    upload.imageSubresource.layerCount = 1;
    /* The extent is given in texels even though the buffer holds blocks; the zeroed row length
       means packed rows of 6 blocks. */
    upload.imageExtent = (VkExtent3D){ SW, SH, 1 };
    vkCmdCopyBufferToImage(cb, blocks.buffer, src.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &upload);
    barrier(cb, src.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    barrier(cb, dst.image, VK_IMAGE_LAYOUT_PREINITIALIZED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    /* Only the source is compressed: a blit decodes it, and could not write to a block-compressed
       destination. */
    for (size_t r = 0; r < NEAREST_REGIONS; ++r)
        vkCmdBlitImage(cb, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &regions[r].blit, VK_FILTER_NEAREST);
    barrier(cb, dst.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_HOST_BIT);
    if (finish(g, cb)) {
        int bad = 0;
        const uint8_t *out = dst.data + dl.offset;
        for (VkDeviceSize at = 0; at < dst.size - dl.offset; ++at) {
            const int y = (int)(at / dl.rowPitch), x = (int)((at % dl.rowPitch) / 4), c = (int)(at % 4);
            int from = -1;
            for (size_t r = 0; y < DH && (at % dl.rowPitch) < 4u * DW && r < NEAREST_REGIONS && from < 0; ++r) {
                const VkImageBlit *b = &regions[r].blit;
                const struct axis ax = axis_of(b->dstOffsets[0].x, b->dstOffsets[1].x, b->srcOffsets[0].x,
                                               b->srcOffsets[1].x);
                const struct axis ay = axis_of(b->dstOffsets[0].y, b->dstOffsets[1].y, b->srcOffsets[0].y,
                                               b->srcOffsets[1].y);
                if (x >= ax.d0 && x < ax.d1 && y >= ay.d0 && y < ay.d1)
                    from = nearest_texel(&ax, &ay, x, y);
            }
            /* Splits the texel index into row and column and divides each by 4 to find the block.
               Destination (0, 0) reads source (3, 2), index 51, block 0; destination (1, 0) reads
               index 52, column 4, block 1. */
            const uint8_t want = from < 0 ? GUARD : colours[(from / SW / 4) * BW + (from % SW) / 4][c];
            if (out[at] != want && bad++ < 8)
                fprintf(stderr, "vk_loader_blits: ASTC source: byte %llu (%d, %d) is %02x, not %02x\n",
                        (unsigned long long)at, x, y, out[at], want);
        }
        CHECK(bad == 0);
    }
    free_mapped(g->device, &blocks);
    free_mapped_image(g->device, &src);
    free_mapped_image(g->device, &dst);
}

int main(void)
{
    /* A fixed default makes ordinary runs repeatable, while the environment variable tries other
       data. Base 0 lets it be given in decimal, hex or octal. */
    unsigned seed = 186;
    if (getenv("ZUNO_TEST_SEED"))
        seed = (unsigned)strtoul(getenv("ZUNO_TEST_SEED"), NULL, 0);
    srand(seed);
    /* Filled before any run and only read by them, so the linear, tiled and volume runs all work
       from the same source image. */
    uint8_t texels[4 * SW * SH];
    for (size_t i = 0; i < sizeof(texels); ++i)
        texels[i] = (uint8_t)(rand() & 0xFF);

    struct loader_device d;
    if (!loader_device_open("vk_loader_blits", &d))
        return 1;
    struct gpu g;
    gpu_open(&d, &g);

    run_linear(&g, texels, 0);
    run_linear(&g, texels, 1);
    run_tiled_layer(&g, texels);
    run_volume_source(&g, texels);
    /* Covers float, combined, depth-only and stencil-only layouts. The combined format has 4 bytes
       per depth texel in a buffer but compares just 3; S8 has no depth bytes, which turns the
       depth steps off. */
    static const struct zs_format zs_formats[] = {
        { VK_FORMAT_D32_SFLOAT, 4, 4, 0 },
        { VK_FORMAT_D24_UNORM_S8_UINT, 4, 3, 1 },
        { VK_FORMAT_D16_UNORM, 2, 2, 0 },
        { VK_FORMAT_S8_UINT, 0, 0, 1 },
    };
    for (size_t i = 0; i < sizeof(zs_formats) / sizeof(zs_formats[0]); ++i)
        run_depth_stencil(&g, &zs_formats[i]);
    /* The third field is set only for the half-float format, whose random bytes need their
       exponents limited. */
    static const struct colour_format colour_formats[] = {
        { VK_FORMAT_R8_UNORM, 1, 0 },        { VK_FORMAT_R8G8B8A8_SRGB, 4, 0 },
        { VK_FORMAT_R16G16B16A16_SFLOAT, 8, 1 }, { VK_FORMAT_R32_UINT, 4, 0 },
        { VK_FORMAT_R8G8B8A8_SINT, 4, 0 },
    };
    for (size_t i = 0; i < sizeof(colour_formats) / sizeof(colour_formats[0]); ++i)
        run_format(&g, &colour_formats[i]);
    run_compressed_source(&g);

    /* Closed in the reverse of the opening order, as g was opened from d. */
    gpu_close(&g);
    loader_device_close(&d);
    if (failures) {
        /* Prints the seed so that a failure can be repeated with the same texels. */
        fprintf(stderr, "vk_loader_blits: %d checks failed (seed %u)\n", failures, seed);
        return 1;
    }
    printf("vk_loader_blits: all checks passed\n");
    return 0;
}
