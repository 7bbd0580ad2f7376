/* vkCmdClearColorImage and vkCmdClearDepthStencilImage through the Vulkan
 * loader on the simulated GPU. For each colour format of the table, an
 * optimally tiled 2D array image (3 levels, 4 layers) is cleared whole to
 * one colour, then ranges of it (levels from 1 on with
 * VK_REMAINING_MIP_LEVELS and layers 1-2, and level 0 of the last layer)
 * to another; every texel of every level and layer is read back and
 * compared with the format's encoding of the colour its range should hold,
 * computed here. A linear host-visible image is cleared and checked in
 * place: its row padding and the memory behind it must keep their guard
 * bytes. A 3D image of depth 8 is cleared slice by slice, a four-sample
 * image whole (read through its resolve). Depth and
 * stencil images are cleared whole, then one aspect of one layer, and both
 * aspects are read back; the same formats as render-pass attachments get
 * vkCmdClearAttachments of both aspects and of the stencil alone over
 * rectangles. Exits 0 when every check holds. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_image_clears"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_gpu.h"
#include "vk_loader_mapped.h"
#include "vk_loader_quad.h"

#define W 37
#define H 21
#define LEVELS 3
#define LAYERS 4
/* The readback buffer is filled with this byte before each test's copies are submitted. None of
   the encoded clear values checked here contains 0xA5, so a texel that no copy wrote shows up as a
   mismatch. */
#define GUARD 0xA5
/* Sized by its largest user, the 3D image: 8 slices of 37 x 21 texels at 4 bytes are 24864 bytes,
   exactly this product. The tiled colour test needs 16032 bytes and the depth and stencil test
   7776. Larger extents, more levels or deeper volumes must be checked against it, since read_back
   has no bounds test of its own. */
#define BACK_BYTES (4u * W * H * LAYERS * 2u)

/* ---- Encodings of the clear colours, from the formats' definitions --------- */

static uint8_t unorm8(float c)
{
    /* Clamping comes before scaling, so 1.5 gives 255 and -0.2 gives 0. In between, lrintf rounds
       to nearest, with ties to even in the default rounding mode: 0.25 gives 63.75 and so 64, 0.5
       gives 127.5 and so 128. */
    const float v = c <= 0.0f ? 0.0f : c >= 1.0f ? 255.0f : c * 255.0f;
    return (uint8_t)lrintf(v);
}

/* Encodes one linear channel with the sRGB transfer curve, then rounds as unorm8 does. For example
   0.5 becomes about 0.7354 and then 188, where the plain encoding gives 128. Alpha must not come
   through here, as sRGB formats store it linearly. */
static uint8_t srgb8(float c)
{
    if (c <= 0.0f)
        return 0;
    if (c >= 1.0f)
        return 255;
    /* The curve is linear near black and a power function above the threshold. The clamps above
       keep powf away from negative input. */
    const float e = c <= 0.0031308f ? c * 12.92f : 1.055f * powf(c, 1.0f / 2.4f) - 0.055f;
    return (uint8_t)lrintf(e * 255.0f);
}

/* Names the order of the bytes in memory, not the order of the channels in a format's name. On a
   little-endian host the packed A8B8G8R8 word has red in its lowest byte, so it shares RGBA8 with
   R8G8B8A8. */
enum encoding { RGBA8, BGRA8, SRGBA8 };

struct colour_format {
    VkFormat format;
    enum encoding encoding;
};

/* The formats whose render targets the simulated GPU writes back: 8-bit
 * normalised channels. */
static const struct colour_format colour_formats[] = {
    { VK_FORMAT_R8G8B8A8_UNORM, RGBA8 },
    { VK_FORMAT_B8G8R8A8_UNORM, BGRA8 },
    { VK_FORMAT_R8G8B8A8_SRGB, SRGBA8 },
    { VK_FORMAT_A8B8G8R8_UNORM_PACK32, RGBA8 },
};

/* Builds the four bytes a texel should hold in memory. second_colour, for instance, gives ff 00 bf
   99 as RGBA8, bf 00 ff 99 as BGRA8 and ff 00 e1 99 as SRGBA8. A new enumerator needs a case here,
   because without one `out` is left unwritten. */
static void encode(enum encoding e, const VkClearColorValue *c, uint8_t out[4])
{
    const float *f = c->float32;
    switch (e) {
    case RGBA8: out[0] = unorm8(f[0]); out[1] = unorm8(f[1]); out[2] = unorm8(f[2]); out[3] = unorm8(f[3]); break;
    case BGRA8: out[0] = unorm8(f[2]); out[1] = unorm8(f[1]); out[2] = unorm8(f[0]); out[3] = unorm8(f[3]); break;
    case SRGBA8: out[0] = srgb8(f[0]); out[1] = srgb8(f[1]); out[2] = srgb8(f[2]); out[3] = unorm8(f[3]); break;
    }
}

/* ---- Objects ------------------------------------------------------------- */

static int make_image(const struct gpu *g, VkFormat format, VkImageType type, uint32_t width,
                              uint32_t height, uint32_t depth, uint32_t levels, uint32_t layers, VkImageTiling tiling,
                              VkSampleCountFlagBits samples, struct mapped_image *out)
{
    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.imageType = type;
    ii.format = format;
    ii.extent.width = width;
    ii.extent.height = height;
    ii.extent.depth = depth;
    ii.mipLevels = levels;
    ii.arrayLayers = layers;
    ii.samples = samples;
    ii.tiling = tiling;
    /* Each image is both cleared and copied from, hence the two transfer usages. The attachment
       usage is a colour one, so a depth format must not be passed here with more than one sample. */
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               (samples > 1 ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT : 0);
    /* PREINITIALIZED lets bytes written by the host before the first barrier survive that barrier,
       which run_linear needs for its guard bytes. A transition from UNDEFINED may discard them.
       The `from` layout given to to_destination has to agree with this choice. */
    ii.initialLayout = tiling == VK_IMAGE_TILING_LINEAR ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_UNDEFINED;
    return gpu_image(g, &ii, out);
}

/* The source stage is fixed to transfer, so this suits only an image whose earlier work in the
   command buffer, if it has any, was a clear, copy or resolve. It can't be used to wait for
   rendering. */
static void barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspects, VkImageLayout from,
                    VkImageLayout to, VkAccessFlags src, VkAccessFlags dst, VkPipelineStageFlags dst_stage)
{
    loader_image_barrier(cb, image, aspects, VK_REMAINING_MIP_LEVELS, from, to, src, dst,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, dst_stage);
}

/* Into a transfer destination, from nothing or from a linear image's
 * preinitialised contents. */
static void to_destination(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspects, VkImageLayout from)
{
    barrier(cb, image, aspects, from, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
}

/* Cleared texels become copy sources. */
static void to_source(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspects)
{
    barrier(cb, image, aspects, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
}

/* Makes the transfer writes visible to reads by the CPU. It has to be recorded after the last copy
   or clear whose result is read through a mapping, as a barrier covers only the commands before
   it. */
static void host_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier b = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &b, 0, NULL, 0, NULL);
}

/* The arguments are base and count pairs, first for levels and then for layers. As all four are
   plain integers, a swapped pair compiles without complaint. */
static VkImageSubresourceRange range(VkImageAspectFlags aspects, uint32_t level, uint32_t levels, uint32_t layer,
                                     uint32_t layers)
{
    VkImageSubresourceRange r = { aspects, level, levels, layer, layers };
    return r;
}

/* A level's (or 3D slice's) texels, tightly packed, `bytes` each, at
 * `offset` of the readback buffer. */
static void read_back(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, uint32_t level, uint32_t layer,
                      uint32_t z, VkBuffer buffer, VkDeviceSize offset)
{
    VkBufferImageCopy r;
    /* Zeroing leaves bufferRowLength and bufferImageHeight at 0, which Vulkan takes as rows packed
       to the width of the copy. compare relies on that, since it steps through texels with no row
       pitch. */
    memset(&r, 0, sizeof(r));
    r.bufferOffset = offset;
    r.imageSubresource.aspectMask = aspect;
    r.imageSubresource.mipLevel = level;
    r.imageSubresource.baseArrayLayer = layer;
    r.imageSubresource.layerCount = 1;
    /* Selects the slice of a 3D image; callers with 2D images must pass 0 and choose the layer
       through baseArrayLayer instead. */
    r.imageOffset.z = (int32_t)z;
    /* Level sizes halve and round down but never fall below 1. For 37 x 21 the three levels are 37
       x 21, 18 x 10 and 9 x 5. */
    r.imageExtent.width = W >> level ? W >> level : 1;
    r.imageExtent.height = H >> level ? H >> level : 1;
    r.imageExtent.depth = 1;
    vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &r);
}

/* Compares `count` texels of `bytes` bytes at `got` with `want`; prints
 * the first few that differ. */
static uint32_t compare(const char *what, const uint8_t *got, const uint8_t *want, uint32_t bytes, uint32_t count)
{
    /* `want` is a single texel that all `count` texels are held against. The increment sits behind
       the && and so runs for each mismatch, not just the printed ones: ten bad texels print three
       lines and return 10. */
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (memcmp(got + (size_t)i * bytes, want, bytes) != 0 && wrong++ < 3) {
            fprintf(stderr, "vk_loader_image_clears: %s texel %u:", what, i);
            for (uint32_t b = 0; b < bytes; ++b)
                fprintf(stderr, " %02x/%02x", got[(size_t)i * bytes + b], want[b]);
            fprintf(stderr, " (got/want)\n");
        }
    return wrong;
}

/* ---- Colour ----------------------------------------------------------------- */

static const VkClearColorValue first_colour = { .float32 = { 0.25f, 0.5f, 1.0f, 0.0f } };
/* Two channels lie outside 0 to 1 on purpose of the check: 1.5 must be stored as full and -0.2 as
   zero. Each stored texel differs from that of first_colour in every format of the table, so a
   range left out of the second clear is noticed. */
static const VkClearColorValue second_colour = { .float32 = { 1.5f, -0.2f, 0.75f, 0.6f } };

/* Whether (level, layer) is in the second clear's ranges. */
static int second(uint32_t level, uint32_t layer)
{
    /* Mirrors the two entries of `parts` in run_tiled and must change with them. Five of the
       twelve level and layer pairs match: levels 1 and 2 of layers 1 and 2, and level 0 of layer
       3. The result is 0 or 1 and serves as an index into `want`. */
    return (level >= 1 && layer >= 1 && layer <= 2) || (level == 0 && layer == LAYERS - 1);
}

static void run_tiled(const struct gpu *g, const struct colour_format *f, struct mapped *back)
{
    struct mapped_image im;
    CHECK(make_image(g, f->format, VK_IMAGE_TYPE_2D, W, H, 1, LEVELS, LAYERS, VK_IMAGE_TILING_OPTIMAL,
                     VK_SAMPLE_COUNT_1_BIT, &im));
    VkCommandBuffer cb = begin(g);
    to_destination(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED);
    const VkImageSubresourceRange all = range(VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                              VK_REMAINING_ARRAY_LAYERS);
    vkCmdClearColorImage(cb, im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &first_colour, 1, &all);
    /* The layout stays the same; the barrier is there for order. Both clears write some of the
       same texels, and without a dependency between them the first colour could land last. */
    barrier(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    /* The first range starts at level 1, so its remaining levels are 1 and 2. The two ranges share
       no subresource, which lets one clear command take both. */
    const VkImageSubresourceRange parts[2] = {
        range(VK_IMAGE_ASPECT_COLOR_BIT, 1, VK_REMAINING_MIP_LEVELS, 1, 2),
        range(VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, LAYERS - 1, 1),
    };
    vkCmdClearColorImage(cb, im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &second_colour, 2, parts);
    to_source(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT);
    memset(back->data, GUARD, BACK_BYTES);
    /* Copies are packed one after another, level by level and layer by layer. Level 0 takes 3108
       bytes a layer, so level 1 starts at 12432 and level 2 at 15312, and the last copy ends at
       16032. The checking loop below repeats this walk and must keep the same order and the same
       steps. */
    VkDeviceSize at = 0;
    for (uint32_t level = 0; level < LEVELS; ++level)
        for (uint32_t layer = 0; layer < LAYERS; ++layer) {
            read_back(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 0, back->buffer, at);
            at += 4u * (W >> level) * (H >> level);
        }
    host_barrier(cb);
    /* The buffer is looked at only if finish succeeds. The image is released on both paths. */
    if (finish(g, cb)) {
        uint8_t want[2][4];
        encode(f->encoding, &first_colour, want[0]);
        encode(f->encoding, &second_colour, want[1]);
        uint32_t wrong = 0;
        at = 0;
        for (uint32_t level = 0; level < LEVELS; ++level)
            for (uint32_t layer = 0; layer < LAYERS; ++layer) {
                char what[64];
                snprintf(what, sizeof(what), "format %d level %u layer %u", f->format, level, layer);
                const uint32_t n = (W >> level) * (H >> level);
                wrong += compare(what, back->data + at, want[second(level, layer)], 4, n);
                at += 4u * n;
            }
        CHECK(wrong == 0);
    }
    free_mapped_image(g->device, &im);
}

/* A linear image cleared in place: texels, row padding and the memory
 * behind the image. */
static void run_linear(const struct gpu *g, const struct colour_format *f)
{
    struct mapped_image im;
    if (!make_image(g, f->format, VK_IMAGE_TYPE_2D, W, H, 1, 1, 1, VK_IMAGE_TILING_LINEAR, VK_SAMPLE_COUNT_1_BIT,
                    &im)) {
        /* A string literal is never null, so its negation is 0 and the check fails, carrying the
           text with it. The return matters because the code below writes through im.data. */
        CHECK(!"linear image");
        return;
    }
    /* Fills the whole allocation, not just the texels, and does so before the clear is submitted.
       Whatever the clear leaves alone must still be 0xA5 afterwards. */
    memset(im.data, GUARD, (size_t)im.size);
    VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    /* The driver chooses where the image starts and how far apart its rows are, so both are
       queried. The row pitch may exceed the 148 bytes that 37 texels take. */
    VkSubresourceLayout layout;
    vkGetImageSubresourceLayout(g->device, im.image, &sub, &layout);
    VkCommandBuffer cb = begin(g);
    to_destination(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_PREINITIALIZED);
    const VkImageSubresourceRange all = range(VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    vkCmdClearColorImage(cb, im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &second_colour, 1, &all);
    host_barrier(cb);
    if (finish(g, cb)) {
        uint8_t want[4];
        encode(f->encoding, &second_colour, want);
        uint32_t wrong = 0, guards = 0;
        for (VkDeviceSize i = 0; i < im.size; ++i) {
            /* For bytes ahead of the image this unsigned subtraction wraps round. That does no
               harm, as the first test on the next line already fails and the wrapped value then
               goes unused. */
            const VkDeviceSize in = i - layout.offset;
            /* A byte belongs to a texel if it lies within the H rows and in the first 148 bytes of
               its row. With a row pitch of 192, say, byte 150 is padding, while byte 200 is 8
               bytes into row 1 and therefore the first channel of texel 2. All other bytes must
               still hold the guard. */
            const int texel = i >= layout.offset && in < layout.rowPitch * H && in % layout.rowPitch < 4u * W;
            if (!texel)
                guards += im.data[i] != GUARD;
            else if (im.data[i] != want[in % layout.rowPitch % 4] && wrong++ < 3)
                fprintf(stderr, "vk_loader_image_clears: linear format %d byte %llu is %02x\n", f->format,
                        (unsigned long long)i, im.data[i]);
        }
        CHECK(wrong == 0);
        CHECK(guards == 0);
    }
    vkUnmapMemory(g->device, im.memory);
    free_mapped_image(g->device, &im);
}

/* A 3D image: every slice of its one level. */
static void run_volume(const struct gpu *g, struct mapped *back)
{
    enum { D = 8 };
    struct mapped_image im;
    CHECK(make_image(g, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_3D, W, H, D, 1, 1, VK_IMAGE_TILING_OPTIMAL,
                     VK_SAMPLE_COUNT_1_BIT, &im));
    VkCommandBuffer cb = begin(g);
    to_destination(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED);
    /* A 3D image has one array layer, and clearing that layer clears the full depth of the level.
       The slices are told apart only when they are copied out. */
    const VkImageSubresourceRange all = range(VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    vkCmdClearColorImage(cb, im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &second_colour, 1, &all);
    to_source(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT);
    memset(back->data, GUARD, BACK_BYTES);
    /* Slice z starts at 3108 * z, so the eighth ends exactly at the end of the buffer. The slices
       lie back to back and can be compared in one call; a reported texel 800 is texel 23 of slice
       1. */
    for (uint32_t z = 0; z < D; ++z)
        read_back(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, z, back->buffer, 4u * W * H * z);
    host_barrier(cb);
    if (finish(g, cb)) {
        uint8_t want[4];
        encode(RGBA8, &second_colour, want);
        CHECK(compare("3D", back->data, want, 4, W * H * D) == 0);
    }
    free_mapped_image(g->device, &im);
}

/* A four-sample image: every sample takes the colour, so its resolve
 * holds it. */
static void run_multisampled(const struct gpu *g, struct mapped *back)
{
    struct mapped_image ms, single;
    CHECK(make_image(g, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, W, H, 1, 1, 1, VK_IMAGE_TILING_OPTIMAL,
                             VK_SAMPLE_COUNT_4_BIT, &ms));
    CHECK(make_image(g, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, W, H, 1, 1, 1, VK_IMAGE_TILING_OPTIMAL,
                     VK_SAMPLE_COUNT_1_BIT, &single));
    VkCommandBuffer cb = begin(g);
    to_destination(cb, ms.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED);
    /* The single-sample image is never cleared. Its texels come from the resolve alone, which
       needs it in the transfer destination layout. */
    to_destination(cb, single.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED);
    const VkImageSubresourceRange all = range(VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1);
    vkCmdClearColorImage(cb, ms.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &second_colour, 1, &all);
    to_source(cb, ms.image, VK_IMAGE_ASPECT_COLOR_BIT);
    VkImageResolve r;
    memset(&r, 0, sizeof(r));
    r.srcSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    r.srcSubresource.layerCount = 1;
    /* Both sides name level 0 and layer 0, and the zeroed offsets make the resolve cover the image
       from its origin. */
    r.dstSubresource = r.srcSubresource;
    r.extent.width = W;
    r.extent.height = H;
    r.extent.depth = 1;
    vkCmdResolveImage(cb, ms.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, single.image,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
    /* A resolve counts as a transfer write, so the same barrier that follows a clear also orders
       the copy after it. */
    to_source(cb, single.image, VK_IMAGE_ASPECT_COLOR_BIT);
    memset(back->data, GUARD, BACK_BYTES);
    read_back(cb, single.image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 0, back->buffer, 0);
    host_barrier(cb);
    if (finish(g, cb)) {
        uint8_t want[4];
        encode(RGBA8, &second_colour, want);
        CHECK(compare("4 samples", back->data, want, 4, W * H) == 0);
    }
    free_mapped_image(g->device, &ms);
    free_mapped_image(g->device, &single);
}

/* ---- Depth and stencil -------------------------------------------------- */

/* The formats whose depth and stencil the simulated GPU writes back (not
 * D16_UNORM). */
struct depth_format {
    VkFormat format;
    uint32_t depth_bytes;   /* as the depth aspect is copied out; 0 without depth */
    /* Nonzero if the format has a stencil aspect. The tests then add that aspect to barriers and
       clears and read it back; naming it for a depth-only format would be invalid. */
    int stencil;
};

static const struct depth_format depth_formats[] = {
    { VK_FORMAT_D24_UNORM_S8_UINT, 4, 1 },
    { VK_FORMAT_D32_SFLOAT, 4, 0 },
};

static void depth_texel(const struct depth_format *f, float d, uint8_t out[4])
{
    /* D32 is compared as the raw bits of the float. For D24 the depth is scaled by 2^24 - 1 in
       double, where the product is exact, then rounded: 0.75 gives 0xBFFFFF and 0.125 gives
       0x200000. On a little-endian host the value lies in the first three bytes. */
    uint32_t v = 0;
    if (f->format == VK_FORMAT_D32_SFLOAT)
        memcpy(&v, &d, 4);
    else
        v = (uint32_t)lrint((double)d * 16777215.0);
    memcpy(out, &v, 4);
}

/* Two layers cleared whole, then the depth of layer 1 alone (its stencil
 * must stay) and the stencil of layer 0 alone (its depth must stay). */
static void run_depth_stencil(const struct gpu *g, const struct depth_format *f, struct mapped *back)
{
    const VkImageAspectFlags aspects = VK_IMAGE_ASPECT_DEPTH_BIT | (f->stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    struct mapped_image im;
    CHECK(make_image(g, f->format, VK_IMAGE_TYPE_2D, W, H, 1, 1, 2, VK_IMAGE_TILING_OPTIMAL,
                     VK_SAMPLE_COUNT_1_BIT, &im));
    VkCommandBuffer cb = begin(g);
    to_destination(cb, im.image, aspects, VK_IMAGE_LAYOUT_UNDEFINED);
    /* A clear writes only the aspects named by its range. The stencil 0x11 of depth_only and the
       depth 0.5 of stencil_only must therefore appear nowhere, and their values differ from the
       others so that a leak into the wrong aspect is seen. */
    const VkClearDepthStencilValue whole = { 0.75f, 0x5A }, depth_only = { 0.125f, 0x11 },
                                   stencil_only = { 0.5f, 0xC3 };
    const VkImageSubresourceRange all = range(aspects, 0, 1, 0, 2);
    vkCmdClearDepthStencilImage(cb, im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &whole, 1, &all);
    /* Orders the whole clear before the partial ones, which overwrite parts of it. The partial
       clears need no barrier between them, as they touch different layers and different aspects. */
    barrier(cb, im.image, aspects, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkImageSubresourceRange depth_range = range(VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 1, 1);
    vkCmdClearDepthStencilImage(cb, im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &depth_only, 1, &depth_range);
    if (f->stencil) {
        const VkImageSubresourceRange stencil_range = range(VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1);
        vkCmdClearDepthStencilImage(cb, im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &stencil_only, 1,
                                    &stencil_range);
    }
    to_source(cb, im.image, aspects);
    memset(back->data, GUARD, BACK_BYTES);
    /* Copies of depth/stencil aspects start at multiples of 4. */
    const uint32_t depth_size = f->depth_bytes * W * H, stencil_at = 2 * depth_size, stencil_size = (W * H + 3) & ~3u;
    for (uint32_t layer = 0; layer < 2; ++layer) {
        read_back(cb, im.image, VK_IMAGE_ASPECT_DEPTH_BIT, 0, layer, 0, back->buffer, depth_size * layer);
        if (f->stencil)
            read_back(cb, im.image, VK_IMAGE_ASPECT_STENCIL_BIT, 0, layer, 0, back->buffer,
                      stencil_at + stencil_size * layer);
    }
    host_barrier(cb);
    if (finish(g, cb)) {
        uint8_t want[4];
        /* Layer 0: the whole clear's depth, the stencil-only clear's
         * stencil; layer 1: the depth-only clear's depth, the whole
         * clear's stencil. D24's top byte is not compared. */
        const uint32_t compared = f->format == VK_FORMAT_D24_UNORM_S8_UINT ? 3 : f->depth_bytes;
        for (uint32_t layer = 0; layer < 2; ++layer) {
            depth_texel(f, layer ? depth_only.depth : whole.depth, want);
            uint32_t wrong = 0;
            /* Texels are compared one at a time because compare steps by the number of bytes it
               checks. For D24 that is 3, while the texels lie 4 bytes apart. */
            for (uint32_t i = 0; i < W * H; ++i)
                wrong += compare("depth", back->data + depth_size * layer + f->depth_bytes * i, want, compared, 1);
            CHECK(wrong == 0);
            if (f->stencil) {
                /* The stencil value is a 32-bit integer in the clear structure but a single byte
                   in the buffer, so it is narrowed before its address is taken. */
                const uint8_t s = (uint8_t)(layer ? whole.stencil : stencil_only.stencil);
                CHECK(compare("stencil", back->data + stencil_at + stencil_size * layer, &s, 1, W * H) == 0);
            }
        }
    }
    free_mapped_image(g->device, &im);
}

/* Inside a render pass over a depth/stencil attachment cleared by the pass:
 * vkCmdClearAttachments of depth and stencil over one rectangle and of the
 * stencil alone over another (its depth must stay). */
static void run_attachment_clears(const struct gpu *g, const struct depth_format *f, struct mapped *back)
{
    const VkImageAspectFlags aspects = VK_IMAGE_ASPECT_DEPTH_BIT | (f->stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    VkImageCreateInfo ii = loader_image_2d_info(f->format, W, H, 1, VK_IMAGE_TILING_OPTIMAL,
                                                VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                                    VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    struct mapped_image im;
    CHECK(make_mapped_image(g->physical, g->device, &ii, &im));
    VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
    vi.image = im.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = f->format;
    vi.subresourceRange = range(aspects, 0, 1, 0, 1);
    VkImageView view = VK_NULL_HANDLE;
    CHECK(vkCreateImageView(g->device, &vi, NULL, &view) == VK_SUCCESS);
    VkAttachmentDescription a = { 0 };
    a.format = f->format;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    /* The pass itself sets the starting contents, so UNDEFINED is good enough as the initial
       layout. The final layout is the one read_back names for its copy, which is why no image
       barrier follows the pass. */
    a.loadOp = a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const VkAttachmentReference ref = { 0, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL };
    VkSubpassDescription sub = { 0 };
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.pDepthStencilAttachment = &ref;
    /* The copy after the pass reads what the pass stored. */
    const VkSubpassDependency out = { 0, VK_SUBPASS_EXTERNAL,
                                      VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                      VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, 0 };
    VkRenderPassCreateInfo rp = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO };
    rp.attachmentCount = 1;
    rp.pAttachments = &a;
    rp.subpassCount = 1;
    rp.pSubpasses = &sub;
    rp.dependencyCount = 1;
    rp.pDependencies = &out;
    VkRenderPass pass = VK_NULL_HANDLE;
    CHECK(vkCreateRenderPass(g->device, &rp, NULL, &pass) == VK_SUCCESS);
    VkFramebuffer framebuffer = loader_framebuffer(g->device, pass, view, W, H, 1);
    CHECK(framebuffer != VK_NULL_HANDLE);

    const VkClearDepthStencilValue initial = { 0.75f, 0x5A }, both = { 0.125f, 0x11 }, stencil_only = { 0.5f, 0xC3 };
    /* The rectangles cover x 3 to 12 with y 2 to 6, and x 8 to 27 with y 4 to 12. They overlap on
       15 texels, where the depth must come from the first clear and the stencil from the second. */
    const VkRect2D both_rect = { { 3, 2 }, { 10, 5 } }, stencil_rect = { { 8, 4 }, { 20, 9 } };
    VkCommandBuffer cb = begin(g);
    VkClearValue clear;
    clear.depthStencil = initial;
    loader_begin_pass(cb, pass, framebuffer, W, H, 1, &clear, VK_SUBPASS_CONTENTS_INLINE);
    VkClearAttachment c = { aspects, 0, { .depthStencil = both } };
    const VkClearRect r1 = { both_rect, 0, 1 }, r2 = { stencil_rect, 0, 1 };
    vkCmdClearAttachments(cb, 1, &c, 1, &r1);
    if (f->stencil) {
        /* The structure can be reused because Vulkan reads it while the command is recorded. The
           order of the two calls decides the stencil in the overlap. */
        c.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
        c.clearValue.depthStencil = stencil_only;
        vkCmdClearAttachments(cb, 1, &c, 1, &r2);
    }
    vkCmdEndRenderPass(cb);
    memset(back->data, GUARD, BACK_BYTES);
    const uint32_t depth_size = f->depth_bytes * W * H, stencil_at = depth_size;
    read_back(cb, im.image, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 0, back->buffer, 0);
    if (f->stencil)
        read_back(cb, im.image, VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 0, back->buffer, stencil_at);
    host_barrier(cb);
    if (finish(g, cb)) {
        const uint32_t compared = f->format == VK_FORMAT_D24_UNORM_S8_UINT ? 3 : f->depth_bytes;
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                /* These bounds repeat both_rect and stencil_rect as half-open intervals and have
                   to be changed together with them. */
                const int in_both = x >= 3 && x < 13 && y >= 2 && y < 7;
                const int in_stencil = f->stencil && x >= 8 && x < 28 && y >= 4 && y < 13;
                uint8_t want[4];
                depth_texel(f, in_both ? both.depth : initial.depth, want);
                const uint32_t i = y * W + x;
                wrong += compare("attachment depth", back->data + f->depth_bytes * i, want, compared, 1);
                if (f->stencil) {
                    /* The stencil rectangle is tested first because its clear came later. Texel
                       (9, 5) expects depth 0.125 with stencil 0xC3, texel (4, 3) depth 0.125 with
                       0x11, and texel (20, 10) depth 0.75 with 0xC3. */
                    const uint8_t s = (uint8_t)(in_stencil ? stencil_only.stencil
                                                           : in_both ? both.stencil : initial.stencil);
                    wrong += compare("attachment stencil", back->data + stencil_at + i, &s, 1, 1);
                }
            }
        CHECK(wrong == 0);
    }
    /* Objects go before the ones they were made from: the framebuffer ahead of its view, and the
       view ahead of the image. */
    vkDestroyFramebuffer(g->device, framebuffer, NULL);
    vkDestroyRenderPass(g->device, pass, NULL);
    vkDestroyImageView(g->device, view, NULL);
    free_mapped_image(g->device, &im);
}

int main(void)
{
    struct loader_device d;
    if (!loader_device_open("vk_loader_image_clears", &d))
        return 1;
    struct gpu g;
    gpu_open(&d, &g);
    struct mapped back;
    /* One buffer serves all the tests that copy out. They run one after another, and each refills
       it with the guard byte, so no result carries over to the next. */
    CHECK(make_mapped(d.device, &g.memory, BACK_BYTES, TRANSFER, &back));

    for (size_t i = 0; i < sizeof(colour_formats) / sizeof(colour_formats[0]); ++i) {
        const struct colour_format *f = &colour_formats[i];
        VkFormatProperties props;
        vkGetPhysicalDeviceFormatProperties(d.physical, f->format, &props);
        /* A format the device takes as a transfer destination is cleared. */
        if (props.optimalTilingFeatures & VK_FORMAT_FEATURE_TRANSFER_DST_BIT)
            run_tiled(&g, f, &back);
        /* Linear and optimal tiling report their features separately, so a format may get one
           test, both or neither. */
        if (props.linearTilingFeatures & VK_FORMAT_FEATURE_TRANSFER_DST_BIT)
            run_linear(&g, f);
    }
    run_volume(&g, &back);
    run_multisampled(&g, &back);
    for (size_t i = 0; i < sizeof(depth_formats) / sizeof(depth_formats[0]); ++i) {
        VkFormatProperties props;
        vkGetPhysicalDeviceFormatProperties(d.physical, depth_formats[i].format, &props);
        if (props.optimalTilingFeatures & VK_FORMAT_FEATURE_TRANSFER_DST_BIT)
            run_depth_stencil(&g, &depth_formats[i], &back);
        /* Clearing by transfer and use as an attachment are separate features, hence a check for
           each test. */
        if (props.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)
            run_attachment_clears(&g, &depth_formats[i], &back);
    }

    free_mapped(d.device, &back);
    gpu_close(&g);
    loader_device_close(&d);
    if (!failures)
        printf("vk_loader_image_clears: every texel and guard byte is right\n");
    return failures ? 1 : 0;
}
