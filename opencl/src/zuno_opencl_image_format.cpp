/* Image formats: the supported-format table, validity and texel sizes, the
 * surface layer's pixel-format words of a format and back, the device's
 * format lists and the region checks of the image commands. */
#include <string.h>

#include <initializer_list>

#include "common_context/zuno_cctx.h"
#include "opencl/compiler/zuno_clcc_shared.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "surface/include/zuno_cobj_format.h"

// One table of rows, each pairing a channel order and type with a mask of image kinds and
// accesses, answers which formats a device offers. A query turns usage and kind into one mask bit
// and copies the matching rows into a new list; the support check searches that list and frees it.
// Sizes and pixel-format words come from small arrays indexed by order or type, so both numberings
// must agree and the outer functions test the range before indexing. The reverse lookup rebuilds
// each row's read word until one matches. The region checks use only the image description and the
// device limits.
static_assert(CLCC_CHANNEL_ORDER_COUNT == ZCL_CHANNEL_ORDER_COUNT, "one order numbering");
static_assert(CLCC_CHANNEL_TYPE_COUNT == ZCL_CHANNEL_TYPE_COUNT, "one type numbering");

/* ---- The table ---- */

/* Access masks: one 3-bit field per image kind 1 to 6. */
#define ZCLP_MASK_OF(bits) ((bits) << 3 | (bits) << 6 | (bits) << 9 | (bits) << 12 | (bits) << 15 | (bits) << 18)
// In each 3-bit field, bit 0 stands for reading, bit 1 for writing and bit 2 for both together,
// matching the selector of zcl_image_access_bits. WRITE is 6 and so grants the upper two. NO_3D
// clears the field at bit 6, which belongs to kind 2.
enum : uint32_t {
    ZCLP_MASK_ALL = ZCLP_MASK_OF(7u),
    ZCLP_MASK_READ = ZCLP_MASK_OF(1u),
    ZCLP_MASK_WRITE = ZCLP_MASK_OF(6u),
    ZCLP_MASK_NO_3D = ZCLP_MASK_OF(7u) & ~(7u << 6),
};

#define ZCL_IMAGE_FORMAT(order, type, mask, klass) \
    { CLCC_##order, CLCC_##type, ZCLP_MASK_##mask, klass },
// The order of the rows matters: device lists keep it, and zcl_image_format_from_word returns the
// first row that matches.
const zcl_image_format_row zcl_image_format_table[ZCL_IMAGE_FORMAT_COUNT] = {
#include "opencl/src/zuno_opencl_image_formats.def"
};
#undef ZCL_IMAGE_FORMAT

const zcl_image_format_row *zcl_device_image_formats(uint32_t *count)
{
    *count = ZCL_IMAGE_FORMAT_COUNT;
    // The caller gets the static table itself, so it must not be freed, unlike the list made by
    // zcl_gpu_device_supported_image_formats.
    return zcl_image_format_table;
}

/* ---- Sizes and validity ---- */

static const uint8_t zclp_channels[ZCL_CHANNEL_ORDER_COUNT] = {
    1, 1, 2, 2, 3, 4, 4, 4, 1, 1, 1, 2, 3, 1, 2, 3, 4, 4, 4, 4,
};
static const uint8_t zclp_type_bytes[ZCL_CHANNEL_TYPE_COUNT] = {
    1, 2, 1, 2, 2, 2, 4, 1, 2, 4, 1, 2, 4, 2, 4,
};

uint32_t zcl_image_channel_count(uint32_t order)
{
    return order < ZCL_CHANNEL_ORDER_COUNT ? zclp_channels[order] : 0;
}

static bool zclp_packed(uint32_t type)
{
    return type == CLCC_UNORM_SHORT_565 || type == CLCC_UNORM_SHORT_555 ||
           type == CLCC_UNORM_INT_101010;
}

// Gives the bytes of one texel, or 0 when the order or type is out of range. RGBA with HALF_FLOAT
// is 2 * 4 = 8. RGB is 3 with UNORM_INT8 but 2 with UNORM_SHORT_565, because the type's size
// already covers all three channels.
uint32_t zcl_image_element_size(zcl_image_format f)
{
    if (f.order >= ZCL_CHANNEL_ORDER_COUNT || f.type >= ZCL_CHANNEL_TYPE_COUNT)
        return 0;
    /* Packed types hold every channel in one word. */
    if (f.order == CLCC_RGB || f.order == CLCC_RGBx || f.order == CLCC_sRGB)
        return f.type == CLCC_UNORM_INT8 ? zclp_channels[f.order] : zclp_type_bytes[f.type];
    return zclp_type_bytes[f.type] * zclp_channels[f.order];
}

// Packs the storage description into one word: type code in bits 0 to 3, stored channel count from
// bit 4, and two bits of component number per channel from bit 8. Type code 1 with the row { 4,
// 0xE4 } gives 0xE441. The result is 0 when the format has no such description.
uint32_t zcl_image_texel_conversion(zcl_image_format f)
{
    static const uint8_t types[ZCL_CHANNEL_TYPE_COUNT] = {
        2, 4, 1, 3, 13, 14, 15, 5, 6, 7, 8, 9, 10, 11, 12,
    };
    /* The stored channel count (0: not stored this way) and the value's
     * component of each stored channel, the first channel in the low bits. */
    static const uint8_t orders[ZCL_CHANNEL_ORDER_COUNT][2] = {
        { 1, 0x00 }, { 1, 0x03 }, { 2, 0x04 }, { 2, 0x0C }, { 3, 0x24 }, { 4, 0xE4 }, { 4, 0xC6 },
        { 4, 0x93 }, { 1, 0x00 }, { 1, 0x00 }, { 1, 0x00 }, { 2, 0x04 }, { 3, 0x24 }, { 1, 0x00 },
        { 0, 0 },    { 0, 0 },    { 0, 0 },    { 0, 0 },    { 0, 0 },    { 4, 0x1B },
    };
    if (f.order >= ZCL_CHANNEL_ORDER_COUNT || f.type >= ZCL_CHANNEL_TYPE_COUNT || !types[f.type] ||
        !orders[f.order][0])
        return 0;
    /* Reads fill the other components from the one channel of luminance
     * (red, green, blue) and intensity (alpha too). */
    const uint32_t fill = f.order == CLCC_LUMINANCE ? 0x80u : f.order == CLCC_INTENSITY ? 0x1080u : 0;
    // The fill flags use free bits. A count of at most 4 leaves bit 7 unused, and bit 12 lies in
    // the component field of a third channel, which the one-channel intensity format does not
    // have.
    return types[f.type] | uint32_t(orders[f.order][0]) << 4 | uint32_t(orders[f.order][1]) << 8 | fill;
}

static bool zclp_type_in(uint32_t type, std::initializer_list<uint32_t> types)
{
    for (uint32_t t : types)
        if (t == type)
            return true;
    return false;
}

// Judges only whether the order and type may be combined; image kind, usage and device are left to
// zcl_image_format_supported. The range test comes first so that values outside the numbering
// cannot reach the permissive default case.
bool zcl_image_format_valid(zcl_image_format f)
{
    if (f.order >= ZCL_CHANNEL_ORDER_COUNT || f.type >= ZCL_CHANNEL_TYPE_COUNT)
        return false;
    switch (f.order) {
    case CLCC_RGB:
    case CLCC_RGBx:
        return zclp_type_in(f.type, { CLCC_UNORM_INT8, CLCC_UNORM_SHORT_565, CLCC_UNORM_SHORT_555,
                                      CLCC_UNORM_INT_101010 });
    case CLCC_BGRA:
    case CLCC_ARGB:
        return zclp_type_in(f.type, { CLCC_SNORM_INT8, CLCC_UNORM_INT8, CLCC_SIGNED_INT8,
                                      CLCC_UNSIGNED_INT8 });
    case CLCC_INTENSITY:
    case CLCC_LUMINANCE:
        return zclp_type_in(f.type, { CLCC_SNORM_INT8, CLCC_SNORM_INT16, CLCC_UNORM_INT8,
                                      CLCC_UNORM_INT16, CLCC_HALF_FLOAT, CLCC_FLOAT });
    case CLCC_sRGB:
    case CLCC_sRGBA:
    case CLCC_sBGRA:
    case CLCC_ABGR:
        return f.type == CLCC_UNORM_INT8;
    default:
        return true;
    }
}

/* ---- Pixel-format words ---- */

#define ZCL_IMAGE_SWIZZLE(order, a0, a1, a2, a3, b0, b1, b2, b3) { { a0, a1, a2, a3 }, { b0, b1, b2, b3 } },
// Four component selectors for each order, in two sets: index 0 is for the store word and index 1
// for the other variants.
static const uint8_t zclp_swizzles[ZCL_CHANNEL_ORDER_COUNT][2][4] = {
#include "opencl/src/zuno_opencl_image_swizzles.def"
};
#undef ZCL_IMAGE_SWIZZLE

/* Format-id base and size code of each type (bits 12-19 of the word). */
static const uint32_t zclp_type_base[ZCL_CHANNEL_TYPE_COUNT] = {
    0x60000, 0x60000, 0xA0000, 0xA0000, 0x40000, 0x41000, 0x43000, 0xC0000,
    0xC0000, 0xC0000, 0x80000, 0x80000, 0x80000, 0xC7000, 0xA7000,
};
// The code is the base-2 logarithm of the channel width in bits: 3 for 8, 4 for 16, 5 for 32. Zero
// marks types whose base already holds the complete id.
static const uint8_t zclp_size_code[ZCL_CHANNEL_TYPE_COUNT] = {
    3, 4, 3, 4, 0, 0, 0, 3, 4, 5, 3, 4, 5, 0, 0,
};

// Builds the word before canonicalization: four 3-bit selectors in bits 0 to 11, then the format
// id, the sRGB flag and the linear layout. It indexes the tables without a range test, so
// zcl_image_format_word must check the format first.
static uint64_t zclp_raw_word(zcl_image_format f, uint32_t variant)
{
    const uint8_t *s = zclp_swizzles[f.order][variant == ZCL_FORMAT_WORD_STORE ? 0 : 1];
    uint64_t word;
    // Three-channel UNORM_INT8 texels take their first and third selectors in exchanged places.
    bool reversed = (f.order == CLCC_RGB || f.order == CLCC_sRGB) && f.type == CLCC_UNORM_INT8;
    if (reversed)
        word = (uint64_t)s[2] | (uint64_t)s[1] << 3 | (uint64_t)s[0] << 6;
    else
        word = (uint64_t)s[0] | (uint64_t)s[1] << 3 | (uint64_t)s[2] << 6;
    uint32_t s3 = s[3];
    if (variant == ZCL_FORMAT_WORD_STORE && f.order == CLCC_RGB &&
        (f.type == CLCC_UNORM_SHORT_555 || f.type == CLCC_UNORM_INT_101010))
        s3 = 3;
    word |= (uint64_t)s3 << 9;
    uint64_t id = zclp_type_base[f.type];
    if (zclp_size_code[f.type])
        id |= (uint64_t)zclp_size_code[f.type] << 12;
    // The channel count minus one goes in from bit 15. Base 0xA0000 with size code 3 and four
    // channels gives 0xA3000 | 0x18000 = 0xBB000. Packed types skip this, as their base already
    // implies the channels.
    if (!zclp_packed(f.type))
        id |= (uint64_t)(zclp_channels[f.order] - 1) << 15;
    word |= id;
    if (f.order == CLCC_sRGB || f.order == CLCC_sRGBA || f.order == CLCC_sBGRA)
        word |= COBJ_FORMAT_SRGB;
    word |= (uint64_t)COBJ_LAYOUT_LINEAR << COBJ_FORMAT_LAYOUT_SHIFT;
    return word;
}

uint64_t zcl_image_format_word(zcl_image_format f, uint32_t variant)
{
    if (f.order >= ZCL_CHANNEL_ORDER_COUNT || f.type >= ZCL_CHANNEL_TYPE_COUNT)
        return 0;
    cobj_pixel_format word = zclp_raw_word(f, variant);
    // Zero means that no word exists, and zcl_fill_pack_color relies on this to refuse a format.
    return cobj_format_canonicalize(&word) == 0 ? word : 0;
}

// Finds the format whose read word equals the given one. When nothing matches, *out is left
// unwritten, so callers must look at the status first.
uint32_t zcl_image_format_from_word(uint64_t word, zcl_image_format *out)
{
    if (cobj_format_is_yuv(word)) {
        *out = { CLCC_RGBA, CLCC_UNSIGNED_INT8 };
        return ZCL_OK;
    }
    // Only bits 0 to 20 take part, which covers the selectors and the format id; differences in
    // higher bits do not prevent a match.
    const uint64_t compared = (1ull << 21) - 1;
    for (const zcl_image_format_row &row : zcl_image_format_table) {
        zcl_image_format f = { row.order, row.type };
        if (((zcl_image_format_word(f, ZCL_FORMAT_WORD_READ) ^ word) & compared) == 0) {
            *out = f;
            return ZCL_OK;
        }
    }
    return ZCL_ERR_UNSUPPORTED;
}

/* ---- Device format lists ---- */

uint32_t zcl_image_access_bits(uint32_t usage, uint32_t kind)
{
    // Reading and writing together select 4 rather than 1 | 2, so a format must grant combined
    // access explicitly. Write-only usage on kind 2 gives 2 << 6 = 0x80, a bit that
    // ZCLP_MASK_NO_3D lacks.
    uint32_t selector = ((usage & 3) == 3 || (usage & 0x40)) ? 4 : (usage & 2) ? 2 : (usage & 1);
    return kind < 8 ? selector << (3 * kind) : 0;
}

uint32_t zcl_gpu_device_supported_image_formats(zcl_device *device, cctx_context *ctx,
                                                uint32_t usage, uint32_t kind,
                                                zcl_image_format **list, uint32_t *count)
{
    ZUNO_UNUSED(device);
    // The list has room for the whole table, so the loop below needs no bounds test. On success
    // the caller owns it and must free it with cmem_heap_free, even when the count is 0.
    zcl_image_format *out = static_cast<zcl_image_format *>(
        cmem_heap_alloc(&ctx->cl.heap, ZCL_IMAGE_FORMAT_COUNT * sizeof(zcl_image_format)));
    if (!out)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    uint32_t bits = zcl_image_access_bits(usage, kind);
    uint32_t n = 0;
    for (const zcl_image_format_row &row : zcl_image_format_table)
        if (row.access_mask & bits)
            out[n++] = { row.order, row.type };
    *list = out;
    *count = n;
    return ZCL_OK;
}

bool zcl_device_image_support(const zcl_device *device)
{
    return (device->feature_flags & 1) && zcl_images_built;
}

uint32_t zcl_image_format_supported(zcl_context *context, zcl_device *device,
                                    zcl_image_format format, uint32_t kind, uint32_t usage)
{
    zcl_image_format *list = nullptr;
    uint32_t count = 0;
    // The query goes through the device's operations rather than straight to the table, so each
    // device type can answer with its own list.
    uint32_t status = zcl_device_ops_of(device)->supported_image_formats(device, context->cctx, usage,
                                                                          kind, &list, &count);
    if (status != ZCL_OK)
        return status;
    status = ZCL_ERR_UNSUPPORTED;
    for (uint32_t i = 0; i < count; ++i)
        if (list[i].order == format.order && list[i].type == format.type)
            status = ZCL_OK;
    cmem_heap_free(list);
    return status;
}

cl_int zcl_image_format_check(zcl_command_queue *queue, zcl_mem *image)
{
    uint32_t s = zcl_image_format_supported(queue->context, queue->device, image->format, image->kind,
                                            zcl_mem_usage_format(image->flags));
    return s == ZCL_OK ? CL_SUCCESS : zcl_status_to_cl_error(s);
}

/* ---- Region checks ---- */

/* origin + region <= limit without wrapping. */
static bool zclp_within(size_t origin, size_t region, uint64_t limit)
{
    // Testing the region first keeps limit - region from wrapping. With limit 16, region 8 and
    // origin 12, the test is 12 <= 8 and fails; a huge origin fails too, where a plain sum could
    // wrap to a small number.
    return (uint64_t)region <= limit && (uint64_t)origin <= limit - region;
}

// Works out three separate verdicts and then reports them in a fixed order, because the error code
// depends on which one is tested first. An extent of zero passes here, so callers reject it
// beforehand.
static cl_int zclp_check_region(const zcl_device *device, const zcl_mem *image, const size_t *o,
                                const size_t *r, bool limits_first)
{
    const zcl_image_desc &d = image->image;
    bool shape = true, bounds = true, limits = true;
    switch (image->kind) {
    case ZCL_MEM_KIND_IMAGE2D:
        shape = o[2] == 0 && r[2] == 1;
        bounds = zclp_within(o[0], r[0], d.width) && zclp_within(o[1], r[1], d.height);
        // This compares the image's own size, not the region, with the limits of the queue's
        // device, since one context can hold devices with different limits.
        limits = d.width <= device->image2d_max_width && d.height <= device->image2d_max_height;
        break;
    case ZCL_MEM_KIND_IMAGE3D:
        bounds = zclp_within(o[0], r[0], d.width) && zclp_within(o[1], r[1], d.height) &&
                 zclp_within(o[2], r[2], d.depth);
        limits = d.width <= device->image3d_max_width && d.height <= device->image3d_max_height &&
                 d.depth <= device->image3d_max_depth;
        break;
    case ZCL_MEM_KIND_IMAGE2D_ARRAY:
        bounds = zclp_within(o[0], r[0], d.width) && zclp_within(o[1], r[1], d.height) &&
                 zclp_within(o[2], r[2], d.array_size);
        limits = d.width <= device->image2d_max_width && d.height <= device->image2d_max_height &&
                 d.array_size <= device->image_max_array_size;
        break;
    case ZCL_MEM_KIND_IMAGE1D:
    case ZCL_MEM_KIND_IMAGE1D_BUFFER:
        shape = o[1] == 0 && r[1] == 1 && o[2] == 0 && r[2] == 1;
        bounds = zclp_within(o[0], r[0], d.width);
        limits = d.width <= (image->kind == ZCL_MEM_KIND_IMAGE1D ? device->image2d_max_width
                                                                 : device->image_max_buffer_size);
        break;
    case ZCL_MEM_KIND_IMAGE1D_ARRAY:
        shape = o[2] == 0 && r[2] == 1;
        // The layer of a 1D array is the second coordinate, whereas a 2D array uses the third.
        bounds = zclp_within(o[0], r[0], d.width) && zclp_within(o[1], r[1], d.array_size);
        limits = d.width <= device->image2d_max_width && d.array_size <= device->image_max_array_size;
        break;
    default:
        return CL_SUCCESS;
    }
    if (!shape)
        return CL_INVALID_VALUE;
    // Only 3D images and 2D arrays let the size error win over the bounds error; for the other
    // kinds both entry points behave alike.
    bool first = limits_first && (image->kind == ZCL_MEM_KIND_IMAGE3D ||
                                  image->kind == ZCL_MEM_KIND_IMAGE2D_ARRAY);
    if (first && !limits)
        return CL_INVALID_IMAGE_SIZE;
    if (!bounds)
        return CL_INVALID_VALUE;
    return limits ? CL_SUCCESS : CL_INVALID_IMAGE_SIZE;
}

cl_int zcl_image_check_region(const zcl_device *device, const zcl_mem *image,
                              const size_t origin[3], const size_t region[3])
{
    return zclp_check_region(device, image, origin, region, false);
}

cl_int zcl_image_check_region_limits_first(const zcl_device *device, const zcl_mem *image,
                                           const size_t origin[3], const size_t region[3])
{
    return zclp_check_region(device, image, origin, region, true);
}
