/* 4x and 8x multisampled render passes through the Vulkan loader on the
 * simulated GPU, resolved at the end of their subpass into a host-visible
 * linear RGBA8 image. Rectangles with edges on half pixels cover some of
 * a pixel's samples at the standard sample locations (the
 * device advertises standardSampleLocations), so edge pixels resolve to
 * the average of drawn and cleared samples. The first pass clears and
 * draws three rectangles; a second one loads the multisampled attachment
 * (every sample of it) and draws a fourth over them. After each, every
 * resolved pixel is compared with that average computed on the host
 * (within one step of rounding), and the row padding and the memory
 * behind the image must keep their guard bytes. Then vkCmdResolveImage
 * resolves the multisampled image again, whole and a region of it (every
 * pixel outside the region keeps its guard bytes), and once more after
 * vkCmdCopyImage has copied it, every sample, into another multisampled
 * image. The regions resolved include ones starting inside a tile and
 * ones moved to other coordinates: the pixels of their tiles outside them
 * keep their guard bytes. Last, a pass of more colours with resolves than
 * the tile holds resolves them in passes of their own. The same runs with
 * 16-bit float images, whose samples the write-back cannot average: a
 * program averages them in the tile first. Exits 0 when every check
 * holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define LOADER_PROGRAM "vk_loader_resolve"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_passthrough.h"

#include "vk_loader_triangle_vert.h"
#include "vk_loader_triangle_frag.h"

/* The rectangles and regions below are written for this size and reach its edges: the last region
   starts at x 19 and is 21 wide, which ends exactly at 40. A smaller size would put them outside
   the image. */
#define WIDTH 40
#define HEIGHT 24
/* Fills the whole mapped memory before each submission. A byte that still holds it was not
   written, and a byte that lost it where nothing should land shows a stray write. */
#define GUARD 0xA5
#define RECTS 4         /* the last one drawn by the second pass */

/* A rectangle in pixels, [x0, x1) x [y0, y1), drawn in list order. */
struct rect {
    /* Half open, so a sample lying on the left or top edge is inside and one on the right or
       bottom edge is outside; expected() tests it the same way. */
    float x0, y0, x1, y1;
    /* Bytes as the resolved RGBA8 pixel should hold them. run() divides them by 255 for the vertex
       colours. */
    uint8_t rgba[4];
};

/* An edge at x 2.5 halves pixel 2. Of its four samples, at x 2.375, 2.875, 2.125 and 2.625, two
   are inside the first rectangle, so on row 5 red resolves to (2 * 255 + 2) / 4 = 128. The
   rectangles overlap, so the draw order shows as well. */
static const struct rect rects[RECTS] = {
    { 2.5f, 2.5f, 14.5f, 9.5f, { 0xFF, 0x00, 0x00, 0xFF } },
    { 10.0f, 5.5f, 30.5f, 18.0f, { 0x00, 0x00, 0xFF, 0xFF } },
    { 27.5f, 12.0f, 40.0f, 21.5f, { 0x20, 0xE0, 0x60, 0x80 } },
    { 6.5f, 7.0f, 33.5f, 14.5f, { 0xC0, 0x40, 0x10, 0xFF } },
};

/* The standard locations of four and of eight samples in a pixel. */
static const float sample_xy_4[4][2] = { { 0.375f, 0.125f }, { 0.875f, 0.375f }, { 0.125f, 0.625f },
                                         { 0.625f, 0.875f } };
/* Four of these eight have x at or above 0.5, so an edge on half a pixel also covers half of the
   samples here. */
static const float sample_xy_8[8][2] = { { 0.5625f, 0.3125f }, { 0.4375f, 0.6875f }, { 0.8125f, 0.5625f },
                                         { 0.3125f, 0.1875f }, { 0.1875f, 0.8125f }, { 0.0625f, 0.4375f },
                                         { 0.6875f, 0.9375f }, { 0.9375f, 0.0625f } };
/* The sample count of the run, and its locations. */
static VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_4_BIT;
/* Has to change together with `samples`: expected() reads that many entries from it, and a count
   of eight with the table of four would run past its end. */
static const float (*sample_xy)[2] = sample_xy_4;
/* The format of the run's images, and its texel's bytes. */
static VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
/* Has to change together with `format`: check_moved() steps through rows with it, while channel()
   has the texel size of each format built in. */
static uint32_t texel_bytes = 4;

/* An IEEE half's value. */
static float half_value(uint16_t h)
{
    /* Five exponent bits with bias 15 over ten mantissa bits. For 0x3C00 e is 15 and m is 0, which
       gives 1 * 32768 / 32768 = 1. Exponent 0 has no implied leading one and counts in steps of 2
       to the power -24; exponent 31 is infinity, or NaN with a mantissa. */
    const uint32_t e = (h >> 10) & 31u, m = h & 1023u;
    const float sign = (h & 0x8000u) ? -1.0f : 1.0f;
    float v;
    if (e == 0)
        v = (float)m / 16777216.0f;
    else if (e == 31)
        v = m ? 0.0f / 0.0f : 1.0f / 0.0f;
    else
        v = (1.0f + (float)m / 1024.0f) * (float)(1u << e) / 32768.0f;
    return sign * v;
}

/* The value of an unsigned float field of an 11-11-10 word: five
 * exponent bits (bias 15) over `m` mantissa bits. */
static float small_float_value(uint32_t v, uint32_t m)
{
    /* There is no sign bit, so what lies above the mantissa is the exponent. With m = 6, 0x3C0
       splits into e = 15 and f = 0, which is 1.0; with m = 5 the same value is 0x1E0. */
    const uint32_t e = v >> m, f = v & ((1u << m) - 1);
    if (e == 31)
        return f ? 0.0f / 0.0f : 1.0f / 0.0f;
    const float fraction = (float)f / (float)(1u << m);
    /* Exponent 0 means a subnormal: no leading one, and the scale of the smallest normal number, 1
       / 16384. */
    return e == 0 ? fraction / 16384.0f : (1.0f + fraction) * (float)(1u << e) / 32768.0f;
}

/* Channel k of texel x of a row, in steps of 1/255 (an 11-11-10 texel
 * has no alpha: it reads as the one wanted). */
static float channel(const uint8_t *row, uint32_t x, uint32_t k)
{
    /* An RGBA8 byte already counts steps of 1/255. The float formats are multiplied by 255 below
       so that all of them compare with the same expected bytes. */
    if (format == VK_FORMAT_R8G8B8A8_UNORM)
        return row[4 * x + k];
    if (format == VK_FORMAT_B10G11R11_UFLOAT_PACK32) {
        uint32_t w;
        /* Copied out rather than read through a cast pointer, which keeps clear of alignment and
           aliasing rules. Red is in bits 0 to 10, green in 11 to 21 and blue, one mantissa bit
           shorter, in 22 to 31. */
        memcpy(&w, row + 4 * x, 4);
        return k == 0 ? small_float_value(w & 0x7FFu, 6) * 255.0f
             : k == 1 ? small_float_value((w >> 11) & 0x7FFu, 6) * 255.0f
             : k == 2 ? small_float_value(w >> 22, 5) * 255.0f
                      : -1.0f;
    }
    if (format == VK_FORMAT_R32G32B32A32_SFLOAT) {
        float f;
        memcpy(&f, row + 16 * x + 4 * k, 4);
        return f * 255.0f;
    }
    /* Whatever is not caught above is read as four halves, eight bytes a texel. A new format
       therefore needs a branch of its own before this point. */
    uint16_t h;
    memcpy(&h, row + 8 * x + 2 * k, 2);
    return half_value(h) * 255.0f;
}

/* Must match the clear colour that run() sets, which is zero in red, green and blue and 1.0 in
   alpha. */
static const uint8_t background[4] = { 0x00, 0x00, 0x00, 0xFF };

static VkImage make_image(VkPhysicalDevice physical, VkDevice device, VkSampleCountFlagBits samples,
                          VkImageTiling tiling, VkDeviceMemory *memory, VkDeviceSize *size)
{
    /* One set of usages serves every image: the multisampled one is drawn to and then copied and
       resolved from, the copy is written and then resolved from, and the linear one is a resolve
       target. */
    const VkImageUsageFlags usage =
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImageCreateInfo ii = loader_image_2d_info(format, WIDTH, HEIGHT, 1, tiling, usage);
    /* This is the parameter, which hides the file-scope `samples`; the resolve targets need one
       sample while the run uses four or eight. */
    ii.samples = samples;
    struct mapped_image bound;
    CHECK(make_mapped_image(physical, device, &ii, &bound));
    *memory = bound.memory;
    *size = bound.size;
    /* The caller owns both the image and the memory handed back, and frees them itself. The size
       handed back is what check_moved() takes as the end of the guarded memory. */
    return bound.image;
}

static VkImageView make_view(VkDevice device, VkImage image)
{
    /* Takes the file-scope format, as make_image() does, so both must be called under the same
       setting. */
    VkImageView view = loader_image_view(device, image, format, VK_IMAGE_ASPECT_COLOR_BIT, 1);
    CHECK(view != VK_NULL_HANDLE);
    return view;
}

/* Attachment 0 the multisampled colour (cleared, or loaded; stored or
 * not), 1 its resolve target, which the host reads after the pass. */
static VkRenderPass resolving_pass(VkDevice device, VkAttachmentLoadOp load, VkAttachmentStoreOp store)
{
    VkAttachmentDescription a[2];
    memset(a, 0, sizeof(a));
    a[0].format = format;
    a[0].samples = samples;
    a[0].loadOp = load;
    a[0].storeOp = store;
    a[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    /* LOAD has to name the layout in which the earlier pass left the samples. UNDEFINED would
       allow the driver to throw them away, which is fine only when they are cleared anyway. */
    a[0].initialLayout =
        load == VK_ATTACHMENT_LOAD_OP_LOAD ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED;
    /* The same for every variant, so the loading pass and the first barrier of the
       vkCmdResolveImage rounds can rely on it. */
    a[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    /* The target starts as a copy of the colour attachment, so it shares format and stencil
       operations; every field that must differ is set again below. */
    a[1] = a[0];
    a[1].samples = VK_SAMPLE_COUNT_1_BIT;
    a[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a[1].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    /* GENERAL allows the host to read the mapped linear image, and it is also the layout under
       which the later vkCmdResolveImage calls name it. */
    a[1].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    const VkAttachmentReference colour = { 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    const VkAttachmentReference resolve = { 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL };
    VkSubpassDescription subpass;
    memset(&subpass, 0, sizeof(subpass));
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    /* Entry 0 belongs to colour reference 0. The resolve is part of ending the subpass, so no
       command has to be recorded for it. */
    subpass.pResolveAttachments = &resolve;
    VkRenderPass pass = loader_host_read_pass(device, 2, a, &subpass, NULL);
    CHECK(pass != VK_NULL_HANDLE);
    return pass;
}

/* The resolved value of pixel (x, y) after drawing the first `drawn`
 * rectangles: the mean of its samples, each the last rectangle holding it
 * or the clear colour. 1 when its samples differ. */
static int expected(uint32_t drawn, uint32_t x, uint32_t y, uint8_t out[4])
{
    /* Eight samples of 255 add up to 2040 at most, so the sums stay far from overflow. */
    uint32_t sum[4] = { 0, 0, 0, 0 };
    const uint8_t *first = NULL;
    int mixed = 0;
    /* The enum value of a Vulkan sample count is the count itself, 4 or 8, so it can serve as loop
       bound and divisor. */
    for (uint32_t s = 0; s < (uint32_t)samples; ++s) {
        const float px = (float)x + sample_xy[s][0], py = (float)y + sample_xy[s][1];
        const uint8_t *c = background;
        /* No early exit: a later rectangle replaces an earlier one, as a draw without blending
           does. This holds for the third rectangle too, whose alpha is only 0x80. */
        for (uint32_t r = 0; r < drawn; ++r)
            if (px >= rects[r].x0 && px < rects[r].x1 && py >= rects[r].y0 && py < rects[r].y1)
                c = rects[r].rgba;
        /* Each sample is compared with the one before it, as `first` moves along, and one change
           anywhere marks the pixel. The pointers are compared, so what counts is which rectangle
           was hit, not its colour. */
        mixed |= first && c != first;
        first = c;
        for (uint32_t k = 0; k < 4; ++k)
            sum[k] += c[k];
    }
    /* Adding half the count rounds to nearest. Two red samples out of four give (510 + 2) / 4 =
       128, where plain division would give 127. */
    for (uint32_t k = 0; k < 4; ++k)
        out[k] = (uint8_t)((sum[k] + (uint32_t)samples / 2) / (uint32_t)samples);
    return mixed;
}

/* Every pixel of the resolved image after `drawn` rectangles (guard
 * bytes outside `rect`, x0, y0, x1, y1 inclusive, whose pixel (x, y)
 * resolves source pixel (x + shift[0], y + shift[1])), its row padding
 * and the memory behind it. */
static void check_moved(const uint8_t *pixels, const VkSubresourceLayout *at, VkDeviceSize size, uint32_t drawn,
                        const uint32_t rect[4], const int32_t shift[2], const char *name)
{
    const VkSubresourceLayout layout = *at;
    /* `wrong` counts bad pixels and bad guard bytes together; `partial` counts pixels whose
       samples do not all come from one source. */
    uint32_t wrong = 0, partial = 0;
    for (uint32_t y = 0; y < HEIGHT; ++y) {
        /* Offset and row pitch come from the driver's layout, since a linear image may have a
           pitch wider than its texels. */
        const uint8_t *row = pixels + layout.offset + y * layout.rowPitch;
        for (uint32_t x = 0; x < WIDTH; ++x) {
            uint8_t want[4];
            /* Pixels outside the rectangle must be untouched, so they are compared byte by byte
               with no slack. The right and bottom bounds belong to the rectangle. */
            const int exact = x < rect[0] || y < rect[1] || x > rect[2] || y > rect[3];
            int off = 0;
            if (exact) {
                /* Here `want` only feeds the message; the loop below compares all bytes of the
                   texel, which may be up to 16. */
                memset(want, GUARD, sizeof(want));
                for (uint32_t b = 0; b < texel_bytes; ++b)
                    off |= row[texel_bytes * x + b] != GUARD;
            } else {
                /* The addition is done in signed numbers because a shift may be negative. The
                   region must map inside the source image, which the entries of `regions` see to. */
                partial += expected(drawn, (uint32_t)((int32_t)x + shift[0]), (uint32_t)((int32_t)y + shift[1]), want);
                for (uint32_t k = 0; k < 4; ++k) {
                    const float v = channel(row, x, k);
                    /* 11-11-10 floats hold 6 (red, green) or 5 (blue)
                     * mantissa bits: the drawn colour and the average
                     * are each rounded to them. */
                    const int small = format == VK_FORMAT_B10G11R11_UFLOAT_PACK32;
                    if (small && k == 3)
                        continue;
                    /* One step for rounding, and for the small floats a share of the value. For a
                       wanted 255 that allows about 5 steps in red and green (255 / 64 + 1) and
                       about 9 in blue (255 / 32 + 1). */
                    const float slack = 1.0f + (small ? (float)want[k] / (k == 2 ? 32.0f : 64.0f) : 0.0f);
                    /* Written as the negation of being in range so that a NaN, for which every
                       comparison is false, counts as wrong. */
                    off |= !(v <= want[k] + slack && v + slack >= want[k]);
                }
            }
            /* Prints the first four bad pixels at most. The increment runs only when a pixel is
               off, and it goes on counting after the messages stop. */
            if (off && wrong++ < 4)
                fprintf(stderr,
                        "vk_loader_resolve: %ux %s: pixel (%u, %u) is %g %g %g %g, not %02x%02x%02x%02x\n",
                        (uint32_t)samples, name, x, y, channel(row, x, 0), channel(row, x, 1), channel(row, x, 2),
                        channel(row, x, 3), want[0], want[1], want[2], want[3]);
        }
        /* Looks at the bytes between the last texel and the next row. The last row has no next
           one, so it is left out; the loop after this one begins where the reported subresource
           ends. */
        for (VkDeviceSize i = (VkDeviceSize)texel_bytes * WIDTH; i < layout.rowPitch && y + 1 < HEIGHT; ++i)
            wrong += row[i] != GUARD;
    }
    for (VkDeviceSize i = layout.offset + layout.size; i < size; ++i)
        wrong += pixels[i] != GUARD;
    /* Makes sure the comparison touched averaged pixels at all. A new region must contain at least
       one partly covered pixel, or this check fails even when every pixel is right. */
    CHECK(partial > 0);
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_resolve: %ux %s%s: all %u pixels (%u partly covered) and the guard bytes are right\n",
               (uint32_t)samples, format == VK_FORMAT_R8G8B8A8_UNORM       ? ""
               : format == VK_FORMAT_R16G16B16A16_SFLOAT ? "RGBA16F "
               : format == VK_FORMAT_R32G32B32A32_SFLOAT ? "RGBA32F "
                                                         : "B10G11R11 ", name, WIDTH * HEIGHT,
               partial);
}

static void check(const uint8_t *pixels, const VkSubresourceLayout *at, VkDeviceSize size, uint32_t drawn,
                  const char *name)
{
    /* The bounds are inclusive, so for 40 by 24 the far corner is (39, 23). */
    static const uint32_t whole[4] = { 0, 0, WIDTH - 1, HEIGHT - 1 };
    static const int32_t none[2] = { 0, 0 };
    check_moved(pixels, at, size, drawn, whole, none, name);
}

/* vkCmdResolveImage regions: source offset, destination offset, extent. */
struct region {
    /* The source lies in the multisampled image, the destination in the linear one. Both
       rectangles must fit in WIDTH by HEIGHT. */
    int32_t src[2], dst[2];
    uint32_t extent[2];
    const char *name;
};
/* The first three keep their place and the last two move. Only the first covers every pixel; for
   the others the pixels left over serve as guards. */
static const struct region regions[] = {
    { { 0, 0 }, { 0, 0 }, { WIDTH, HEIGHT }, "vkCmdResolveImage" },
    { { 16, 0 }, { 16, 0 }, { 21, 19 }, "vkCmdResolveImage of a region ending inside a tile" },
    { { 5, 3 }, { 5, 3 }, { 27, 17 }, "vkCmdResolveImage of a region starting inside a tile" },
    { { 8, 0 }, { 0, 16 }, { 24, 8 }, "vkCmdResolveImage of a region moved between tiles" },
    { { 3, 6 }, { 19, 1 }, { 21, 15 }, "vkCmdResolveImage of a region moved into a tile" },
};

static void run(VkPhysicalDevice physical, VkDevice device)
{
    VkDeviceMemory ms_memory = VK_NULL_HANDLE, memory = VK_NULL_HANDLE;
    VkDeviceSize ms_size = 0, size = 0;
    VkImage ms = make_image(physical, device, samples, VK_IMAGE_TILING_OPTIMAL, &ms_memory, &ms_size);
    /* Linear and single-sampled, so that the host can find each texel from offset and pitch. */
    VkImage resolved = make_image(physical, device, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_TILING_LINEAR, &memory, &size);
    uint8_t *pixels = NULL;
    /* Stays mapped for the whole run. Nothing below flushes or invalidates the range, so this
       relies on the memory being host-coherent. */
    CHECK(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, (void **)&pixels) == VK_SUCCESS);
    const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    VkSubresourceLayout layout;
    vkGetImageSubresourceLayout(device, resolved, &sub, &layout);
    /* The order must follow the attachment numbers of resolving_pass(): multisampled first, target
       second. */
    VkImageView views[2] = { make_view(device, ms), make_view(device, resolved) };
    /* The three passes differ only in load and store operations and in layouts. Vulkan still
       counts them as compatible, so the one framebuffer and the one pipeline, both made with
       `pass`, work with all of them. */
    VkRenderPass transient = resolving_pass(device, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_DONT_CARE);
    VkRenderPass pass = resolving_pass(device, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE);
    VkRenderPass load_pass = resolving_pass(device, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE);
    VkFramebuffer framebuffer = loader_framebuffer_of(device, pass, 2, views, WIDTH, HEIGHT, 1);
    CHECK(framebuffer != VK_NULL_HANDLE);

    VkPhysicalDeviceMemoryProperties memory_types;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_types);
    struct mapped vertices;
    /* Eight floats a vertex (position and colour), six vertices a rectangle: 4 * 8 * 6 * 4 = 768
       bytes. */
    CHECK(make_mapped(device, &memory_types, sizeof(float) * 8 * 6 * RECTS, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                      &vertices));
    /* Without both mappings there is nothing to fill with vertices or to compare, so the run ends
       here. */
    if (!pixels || !vertices.data)
        return;
    /* Two triangles a rectangle, positions in clip space, colours. */
    float *v = (float *)vertices.data;
    /* In a corner number bit 0 picks the right edge and bit 1 the bottom one. The triangles 0 1 2
       and 2 1 3 share the diagonal from corner 1 to corner 2, so together they cover the rectangle
       once. */
    static const uint32_t corners[6] = { 0, 1, 2, 2, 1, 3 };
    for (uint32_t r = 0; r < RECTS; ++r)
        for (uint32_t c = 0; c < 6; ++c) {
            /* Rectangle r starts at vertex 6 * r, which lets the draws below choose rectangles by
               their first vertex. */
            float *out = v + 8 * (6 * r + c);
            const float x = corners[c] & 1 ? rects[r].x1 : rects[r].x0;
            const float y = corners[c] & 2 ? rects[r].y1 : rects[r].y0;
            /* Maps 0..WIDTH to -1..1: x 2.5 becomes 2 * 2.5 / 40 - 1 = -0.875. The value is exact
               enough to keep edges on half pixels. Row 0 maps to -1 without a flip, as y points
               down in Vulkan. */
            out[0] = 2.0f * x / WIDTH - 1.0f;
            out[1] = 2.0f * y / HEIGHT - 1.0f;
            out[2] = 0.5f;
            out[3] = 1.0f;
            for (int k = 0; k < 4; ++k)
                out[4 + k] = rects[r].rgba[k] / 255.0f;
        }

    /* Empty: no descriptor sets and no push constants, since position and colour both come from
       the vertex buffer. */
    VkPipelineLayoutCreateInfo li = { .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO };
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineLayout(device, &li, NULL, &pipeline_layout) == VK_SUCCESS);
    VkShaderModuleCreateInfo mi = { .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO };
    VkShaderModule vs = VK_NULL_HANDLE, fs = VK_NULL_HANDLE;
    /* codeSize counts bytes, so sizeof the whole array is the right figure. */
    mi.codeSize = sizeof(vk_loader_triangle_vert);
    mi.pCode = vk_loader_triangle_vert;
    CHECK(vkCreateShaderModule(device, &mi, NULL, &vs) == VK_SUCCESS);
    mi.codeSize = sizeof(vk_loader_triangle_frag);
    mi.pCode = vk_loader_triangle_frag;
    CHECK(vkCreateShaderModule(device, &mi, NULL, &fs) == VK_SUCCESS);
    /* The pipeline's sample count must equal that of the subpass's colour attachment, so it has to
       be rebuilt whenever `samples` changes; run() does so by making everything anew. */
    VkPipeline pipeline =
        loader_passthrough_pipeline_samples(device, pass, pipeline_layout, vs, fs, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                                            VK_FALSE, WIDTH, HEIGHT, samples);
    CHECK(pipeline != VK_NULL_HANDLE);
    /* Modules are needed only while a pipeline is being created, so they can go before the first
       draw. */
    vkDestroyShaderModule(device, vs, NULL);
    vkDestroyShaderModule(device, fs, NULL);

    memset(pixels, GUARD, (size_t)size);
    VkQueue queue;
    vkGetDeviceQueue(device, 0, 0, &queue);
    /* Family 0 by zero initialisation, the same family the queue above was taken from. There is no
       flag for resetting single buffers, so each round resets the whole pool instead. */
    VkCommandPoolCreateInfo pi = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    VkCommandPool pool = VK_NULL_HANDLE;
    CHECK(vkCreateCommandPool(device, &pi, NULL, &pool) == VK_SUCCESS);
    VkCommandBufferAllocateInfo bi = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO };
    bi.commandPool = pool;
    bi.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    bi.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    CHECK(vkAllocateCommandBuffers(device, &bi, &cb) == VK_SUCCESS);
    VkCommandBufferBeginInfo begin = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
    VkClearValue clear;
    memset(&clear, 0, sizeof(clear));
    /* Opaque black, the value `background` stands for in expected(). */
    clear.color.float32[3] = 1.0f;
    VkRenderPassBeginInfo rb = { .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO };
    rb.framebuffer = framebuffer;
    rb.renderArea.extent.width = WIDTH;
    rb.renderArea.extent.height = HEIGHT;
    /* Clear values are indexed by attachment number. Only attachment 0 is cleared, so one value is
       enough. */
    rb.clearValueCount = 1;
    rb.pClearValues = &clear;
    const VkDeviceSize zero = 0;
    VkFenceCreateInfo fci = { .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO };
    VkFence fence = VK_NULL_HANDLE;
    CHECK(vkCreateFence(device, &fci, NULL, &fence) == VK_SUCCESS);
    VkSubmitInfo si = { .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO };
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    /* First with the multisampled colour not stored (a transient
     * attachment), then stored, for the pass that loads it next. */
    for (uint32_t stored = 0; stored < 2; ++stored) {
        /* Filled again before every submission, so a resolve that writes nothing cannot pass on
           the result of the round before. */
        memset(pixels, GUARD, (size_t)size);
        /* The fence was left signalled by the last wait and must be unsignalled before it is
           submitted again. */
        CHECK(vkResetFences(device, 1, &fence) == VK_SUCCESS);
        CHECK(vkResetCommandPool(device, pool, 0) == VK_SUCCESS);
        CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
        rb.renderPass = stored ? pass : transient;
        vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdBindVertexBuffers(cb, 0, 1, &vertices.buffer, &zero);
        /* The first three rectangles, 18 vertices; the fourth is kept for the loading pass. */
        vkCmdDraw(cb, 6 * (RECTS - 1), 1, 0, 0);
        vkCmdEndRenderPass(cb);
        CHECK(vkEndCommandBuffer(cb) == VK_SUCCESS);
        CHECK(vkQueueSubmit(queue, 1, &si, fence) == VK_SUCCESS);
        /* The timeout is in nanoseconds: ten seconds, after which the wait fails instead of
           hanging. */
        CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);
        check(pixels, &layout, size, RECTS - 1,
              stored ? "subpass resolve" : "subpass resolve of a colour not stored");
    }
    /* Again through a pass that loads the multisampled colour. */
    memset(pixels, GUARD, (size_t)size);
    CHECK(vkResetFences(device, 1, &fence) == VK_SUCCESS);
    CHECK(vkResetCommandPool(device, pool, 0) == VK_SUCCESS);
    CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
    /* Depends on the loop having ended with the storing variant, which left the samples of three
       rectangles in `ms`. After the transient variant their contents would be undefined. */
    rb.renderPass = load_pass;
    rb.clearValueCount = 0;
    rb.pClearValues = NULL;
    vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindVertexBuffers(cb, 0, 1, &vertices.buffer, &zero);
    /* Starts at vertex 18, so only the fourth rectangle is drawn. The other three can appear in
       the result only if their samples were loaded, not just their average. */
    vkCmdDraw(cb, 6, 1, 6 * (RECTS - 1), 0);
    vkCmdEndRenderPass(cb);
    CHECK(vkEndCommandBuffer(cb) == VK_SUCCESS);
    CHECK(vkQueueSubmit(queue, 1, &si, fence) == VK_SUCCESS);
    CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);
    check(pixels, &layout, size, RECTS, "a loaded multisampled attachment drawn over and resolved");

    /* vkCmdResolveImage of the whole image and of regions. */
    for (uint32_t n = 0; n < sizeof(regions) / sizeof(regions[0]); ++n) {
        /* Every round reads the same stored samples of four rectangles; only the region differs. */
        const struct region *g = &regions[n];
        memset(pixels, GUARD, (size_t)size);
        CHECK(vkResetFences(device, 1, &fence) == VK_SUCCESS);
        CHECK(vkResetCommandPool(device, pool, 0) == VK_SUCCESS);
        CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
        /* The fence has already ended the earlier work, but the image must still change layout
           before a transfer may read it. */
        VkImageMemoryBarrier b = { .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER };
        b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = ms;
        b.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        b.subresourceRange.levelCount = 1;
        b.subresourceRange.layerCount = 1;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                             NULL, 0, NULL, 1, &b);
        VkImageResolve r;
        /* Zeroing selects mip level 0, layer 0 and z offset 0 on both sides. */
        memset(&r, 0, sizeof(r));
        r.srcSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        r.srcSubresource.layerCount = 1;
        r.dstSubresource = r.srcSubresource;
        r.srcOffset.x = g->src[0];
        r.srcOffset.y = g->src[1];
        r.dstOffset.x = g->dst[0];
        r.dstOffset.y = g->dst[1];
        r.extent.width = g->extent[0];
        r.extent.height = g->extent[1];
        r.extent.depth = 1;
        /* The target has been in GENERAL since the render passes ended, so it needs no transition,
           and the bytes outside the region are kept. */
        vkCmdResolveImage(cb, ms, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, resolved, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        /* Waiting for the fence does not by itself make transfer writes visible to the host; this
           barrier does that for the mapped memory. */
        VkMemoryBarrier host = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
        host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, NULL, 0,
                             NULL);
        /* Back to the layout the next round's barrier starts from. */
        b.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, NULL, 0, NULL,
                             1, &b);
        CHECK(vkEndCommandBuffer(cb) == VK_SUCCESS);
        CHECK(vkQueueSubmit(queue, 1, &si, fence) == VK_SUCCESS);
        CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);
        /* Turns origin and extent into inclusive bounds. The last region, at (19, 1) and 21 by 15
           in size, gives 19, 1, 39, 15. */
        const uint32_t rect[4] = { (uint32_t)g->dst[0], (uint32_t)g->dst[1], (uint32_t)g->dst[0] + g->extent[0] - 1,
                                   (uint32_t)g->dst[1] + g->extent[1] - 1 };
        /* Source minus destination, to be added to a destination pixel. For the last region it is
           (3 - 19, 6 - 1) = (-16, 5), so pixel (19, 1) is compared with source pixel (3, 6). */
        const int32_t shift[2] = { g->src[0] - g->dst[0], g->src[1] - g->dst[1] };
        check_moved(pixels, &layout, size, RECTS, rect, shift, g->name);
    }

    /* Every sample copied into another multisampled image, resolved from
     * there. */
    VkDeviceMemory copy_memory = VK_NULL_HANDLE;
    VkDeviceSize copy_size = 0;
    /* Same format, size and sample count as `ms`; vkCmdCopyImage copies between multisampled
       images only when their counts agree. */
    VkImage copy = make_image(physical, device, samples, VK_IMAGE_TILING_OPTIMAL, &copy_memory, &copy_size);
    memset(pixels, GUARD, (size_t)size);
    CHECK(vkResetFences(device, 1, &fence) == VK_SUCCESS);
    CHECK(vkResetCommandPool(device, pool, 0) == VK_SUCCESS);
    CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
    {
        VkImageMemoryBarrier b[2];
        memset(b, 0, sizeof(b));
        for (uint32_t i = 0; i < 2; ++i) {
            b[i].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b[i].srcQueueFamilyIndex = b[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b[i].subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
            b[i].subresourceRange.levelCount = 1;
            b[i].subresourceRange.layerCount = 1;
        }
        /* The last region round put this image back into COLOR_ATTACHMENT_OPTIMAL, so that is the
           old layout here. */
        b[0].image = ms;
        b[0].srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        b[0].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        b[0].oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        b[0].newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        b[1].image = copy;
        b[1].dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        /* The copy overwrites the whole new image, so its undefined contents may be discarded. */
        b[1].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b[1].newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, NULL, 0, NULL,
                             2, b);
        VkImageCopy whole;
        memset(&whole, 0, sizeof(whole));
        whole.srcSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        whole.srcSubresource.layerCount = 1;
        whole.dstSubresource = whole.srcSubresource;
        whole.extent.width = WIDTH;
        whole.extent.height = HEIGHT;
        whole.extent.depth = 1;
        vkCmdCopyImage(cb, ms, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                       &whole);
        /* The resolve must see the finished copy: this waits for the transfer writes and moves the
           image from destination to source layout. Without it the two commands could overlap. */
        b[1].srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        b[1].oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b[1].newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, NULL, 0, NULL,
                             1, &b[1]);
        VkImageResolve r;
        memset(&r, 0, sizeof(r));
        r.srcSubresource = whole.srcSubresource;
        r.dstSubresource = whole.srcSubresource;
        /* Offsets stay zero, so the whole image is resolved in place and check() can be used
           without a shift. */
        r.extent = whole.extent;
        vkCmdResolveImage(cb, copy, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, resolved, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        VkMemoryBarrier host = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
        host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, NULL, 0,
                             NULL);
    }
    CHECK(vkEndCommandBuffer(cb) == VK_SUCCESS);
    CHECK(vkQueueSubmit(queue, 1, &si, fence) == VK_SUCCESS);
    CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);
    /* `ms` has not been drawn to since the loading pass, so the copy should show all four
       rectangles. */
    check(pixels, &layout, size, RECTS, "a multisampled copy resolved");

    /* Each submission was waited for, so none of these objects should still be in use. Views go
       before their images, and images before the memory they are bound to. */
    vkDestroyFence(device, fence, NULL);
    vkDestroyCommandPool(device, pool, NULL);
    vkDestroyPipeline(device, pipeline, NULL);
    vkDestroyPipelineLayout(device, pipeline_layout, NULL);
    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    vkDestroyRenderPass(device, load_pass, NULL);
    vkDestroyRenderPass(device, transient, NULL);
    vkDestroyImageView(device, views[0], NULL);
    vkDestroyImageView(device, views[1], NULL);
    vkUnmapMemory(device, memory);
    vkDestroyImage(device, ms, NULL);
    vkDestroyImage(device, resolved, NULL);
    vkDestroyImage(device, copy, NULL);
    vkFreeMemory(device, copy_memory, NULL);
    vkFreeMemory(device, ms_memory, NULL);
    vkFreeMemory(device, memory, NULL);
    free_mapped(device, &vertices);
}

/* A pass of more multisampled colours with resolves than the tile holds
 * (five colours and five resolves: ten targets), each colour cleared to
 * its own value and stored; the resolves are done in passes of their
 * own after the subpass, and each resolve target must hold its clear
 * colour everywhere, its row padding and the memory behind it their
 * guard bytes. */
#define MANY 5
static void run_separate_resolves(VkPhysicalDevice physical, VkDevice device)
{
    /* Slots 0 to 4 are the multisampled colours and 5 to 9 their targets: colour i resolves into
       slot MANY + i. */
    VkImage images[2 * MANY];
    VkDeviceMemory memories[2 * MANY];
    VkDeviceSize sizes[2 * MANY];
    VkImageView views[2 * MANY];
    VkAttachmentDescription a[2 * MANY];
    VkAttachmentReference colours[MANY], resolves[MANY];
    /* Sized for all attachments, though only the first five are cleared and passed on when the
       pass begins. */
    VkClearValue clear[2 * MANY];
    memset(a, 0, sizeof(a));
    memset(clear, 0, sizeof(clear));
    for (uint32_t i = 0; i < 2 * MANY; ++i) {
        const int resolve = i >= MANY;
        images[i] = make_image(physical, device, resolve ? VK_SAMPLE_COUNT_1_BIT : samples,
                               resolve ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL, &memories[i], &sizes[i]);
        views[i] = make_view(device, images[i]);
        /* Fixed to RGBA8, while make_image() and make_view() take the file-scope format. This
           function must therefore run while that format is RGBA8, and main() calls it before
           changing it. */
        a[i].format = VK_FORMAT_R8G8B8A8_UNORM;
        a[i].samples = resolve ? VK_SAMPLE_COUNT_1_BIT : samples;
        a[i].loadOp = resolve ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_CLEAR;
        a[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        a[i].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a[i].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        a[i].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        a[i].finalLayout = resolve ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        if (resolve) {
            /* References are numbered from 0 within their array, attachments from 0 across both
               halves, hence the subtraction on one side only. */
            resolves[i - MANY].attachment = i;
            resolves[i - MANY].layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        } else {
            colours[i].attachment = i;
            colours[i].layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            /* Gives each colour and channel its own byte: colour 0 is 16, 77, 138, 199 and colour
               4 is 164, 225, 30, 91, the last two having wrapped past 256. A swapped target or
               channel therefore shows up. Each value is a whole number of 1/255 steps, so it comes
               back as the same byte. */
            for (uint32_t k = 0; k < 4; ++k)
                clear[i].color.float32[k] = (float)((37 * i + 61 * k + 16) % 256) / 255.0f;
        }
    }
    uint8_t *pixels[MANY];
    for (uint32_t i = 0; i < MANY; ++i) {
        pixels[i] = NULL;
        /* Only the targets are mapped. A failed mapping leaves a null pointer, which the
           comparison below stops at. */
        CHECK(vkMapMemory(device, memories[MANY + i], 0, VK_WHOLE_SIZE, 0, (void **)&pixels[i]) == VK_SUCCESS);
        if (pixels[i])
            memset(pixels[i], GUARD, (size_t)sizes[MANY + i]);
    }
    VkSubpassDescription subpass;
    memset(&subpass, 0, sizeof(subpass));
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = MANY;
    subpass.pColorAttachments = colours;
    /* Runs parallel to `colours`, with MANY entries in both. */
    subpass.pResolveAttachments = resolves;
    VkRenderPass pass = loader_host_read_pass(device, 2 * MANY, a, &subpass, NULL);
    CHECK(pass != VK_NULL_HANDLE);
    VkFramebuffer framebuffer = loader_framebuffer_of(device, pass, 2 * MANY, views, WIDTH, HEIGHT, 1);
    CHECK(framebuffer != VK_NULL_HANDLE);

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = loader_begin_commands(device, &pool);
    CHECK(cb != VK_NULL_HANDLE);
    loader_begin_pass(cb, pass, framebuffer, WIDTH, HEIGHT, MANY, clear, VK_SUBPASS_CONTENTS_INLINE);
    /* Nothing is drawn: the load operations clear the colours, and ending the pass resolves them. */
    vkCmdEndRenderPass(cb);
    CHECK(loader_submit_and_wait(device, cb) == VK_SUCCESS);

    uint32_t wrong = 0;
    /* Ends at the first target that could not be mapped; the failed mapping has already been
       caught by its CHECK. */
    for (uint32_t i = 0; i < MANY && pixels[i]; ++i) {
        const VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
        VkSubresourceLayout layout;
        /* Asked for each image anew rather than assumed equal for all five. */
        vkGetImageSubresourceLayout(device, images[MANY + i], &sub, &layout);
        uint8_t want[4];
        /* Must stay the same formula as the one that filled `clear`. */
        for (uint32_t k = 0; k < 4; ++k)
            want[k] = (uint8_t)((37 * i + 61 * k + 16) % 256);
        for (uint32_t y = 0; y < HEIGHT; ++y) {
            const uint8_t *row = pixels[i] + layout.offset + y * layout.rowPitch;
            /* Compared exactly, without the slack of check_moved(): all samples of a pixel are
               equal, so their average needs no rounding. */
            for (uint32_t x = 0; x < WIDTH; ++x)
                if (memcmp(row + 4 * x, want, 4) != 0 && wrong++ < 4)
                    fprintf(stderr, "vk_loader_resolve: resolve %u: pixel (%u, %u) is %02x%02x%02x%02x\n", i, x, y,
                            row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]);
            /* Starts after 4 * 40 = 160 bytes of texels and skips the last row, which has no row
               after it. */
            for (VkDeviceSize b = 4 * WIDTH; b < layout.rowPitch && y + 1 < HEIGHT; ++b)
                wrong += row[b] != GUARD;
        }
        for (VkDeviceSize b = layout.offset + layout.size; b < sizes[MANY + i]; ++b)
            wrong += pixels[i][b] != GUARD;
    }
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("vk_loader_resolve: %ux: %u colours resolved in passes of their own are right\n", (uint32_t)samples,
               MANY);

    /* Destroying the pool also frees the command buffer taken from it. */
    vkDestroyCommandPool(device, pool, NULL);
    vkDestroyFramebuffer(device, framebuffer, NULL);
    vkDestroyRenderPass(device, pass, NULL);
    for (uint32_t i = 0; i < 2 * MANY; ++i) {
        /* Matches the mapping above: the multisampled half was never mapped here. */
        if (i >= MANY)
            vkUnmapMemory(device, memories[i]);
        vkDestroyImageView(device, views[i], NULL);
        vkDestroyImage(device, images[i], NULL);
        vkFreeMemory(device, memories[i], NULL);
    }
}

int main(void)
{
    struct loader_device d;
    if (!loader_device_open("vk_loader_resolve", &d))
        return 1;
    /* Uses the initial settings: four samples, RGBA8. Each run makes and destroys its own objects,
       so settings changed between runs take full effect in the next. */
    run(d.physical, d.device);
    run_separate_resolves(d.physical, d.device);
    /* The count and its table change as a pair, and the format and its texel size below likewise;
       run() must not be called between the two halves of a pair. */
    samples = VK_SAMPLE_COUNT_8_BIT;
    sample_xy = sample_xy_8;
    run(d.physical, d.device);
    /* Still with eight samples; the same format is then repeated with four. */
    format = VK_FORMAT_R16G16B16A16_SFLOAT;
    texel_bytes = 8;
    run(d.physical, d.device);
    samples = VK_SAMPLE_COUNT_4_BIT;
    sample_xy = sample_xy_4;
    run(d.physical, d.device);
    /* The two remaining formats run with four samples only, as set just before. */
    format = VK_FORMAT_R32G32B32A32_SFLOAT;
    texel_bytes = 16;
    run(d.physical, d.device);
    format = VK_FORMAT_B10G11R11_UFLOAT_PACK32;
    texel_bytes = 4;
    run(d.physical, d.device);
    loader_device_close(&d);
    /* Failed checks do not stop the runs, so one failure anywhere decides the exit code only here. */
    return failures ? 1 : 0;
}
