/* Format classes: predicates and small queries over internal format ids that
 * the objects, the recorder and the descriptor emitters share. Pure functions;
 * an id of 266 or more answers as id 0 does. */
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

// Both bounds are inclusive: 265 - 232 + 1 = 34, the length of the depth table. Bounds and table
// must change together, since the lookup subtracts the first id to get its index.
constexpr vkp_format_id vkpp_ycbcr_first = 232;
constexpr vkp_format_id vkpp_ycbcr_last = 265;

/* Bit depth of the 34 YCbCr ids, from 232. */
constexpr uint8_t vkpp_ycbcr_depth[34] = {
    8,  8,  8,  8,  8,  8,  8,                          /* 232-238 */
    10, 10, 10, 10, 10, 10, 10, 10, 10, 10,             /* 239-248 */
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12,             /* 249-258 */
    16, 16, 16, 16, 16, 16, 16,                         /* 259-265 */
};

/* Depth/stencil class of ids 149-223: VKPP_DEPTH | VKPP_STENCIL. */
enum { VKPP_DEPTH = 2, VKPP_STENCIL = 4 };
constexpr vkp_format_id vkpp_ds_first = 149;
constexpr vkp_format_id vkpp_ds_last = 223;

// The result is a mask, so a combined format answers both the depth and the stencil test. Ids 156
// to 217 lie between the bounds above yet give 0, so the callers' range check is only a first
// filter.
uint32_t vkpp_ds_class(vkp_format_id id)
{
    switch (id) {
    case 149: case 150: case 151: case 218: case 219: case 222:
        return VKPP_DEPTH;
    case 152: case 223:
        return VKPP_STENCIL;
    case 153: case 154: case 155: case 220: case 221:
        return VKPP_DEPTH | VKPP_STENCIL;
    default:
        return 0;
    }
}

} // namespace

uint32_t vkp_format_is_ycbcr(vkp_format_id id)
{
    return id >= vkpp_ycbcr_first && id <= vkpp_ycbcr_last;
}

uint32_t vkp_format_ycbcr_bit_depth(vkp_format_id id)
{
    // The range test guards the index. Id 249 reads entry 17, the first 12-bit one.
    return vkp_format_is_ycbcr(id) ? vkpp_ycbcr_depth[id - vkpp_ycbcr_first] : 0;
}

uint32_t vkp_format_plane_count(vkp_format_id id)
{
    if (id < 234 || id > 265)
        return 1;                   /* every multi-planar format lies in 234-265 */
    // Ids in neither list, such as 239 to 243, are YCbCr but single-plane and reach the last
    // return.
    if (vkp_format_id_in(id, { 234, 236, 238, 244, 246, 248, 254, 256, 258, 261, 263, 265 }))
        return 3;
    if (vkp_format_id_in(id, { 235, 237, 245, 247, 255, 257, 262, 264 }))
        return 2;
    return 1;
}

uint32_t vkp_format_is_supported_ycbcr(vkp_format_id id)
{
    return id >= 232 && id <= 237;
}

uint32_t vkp_format_is_ycbcr_packed_422(vkp_format_id id)
{
    return id == 232 || id == 233;
}

uint32_t vkp_format_is_ycbcr_420(vkp_format_id id)
{
    return id == 234 || id == 235;
}

vkp_format_id vkp_format_plane_format(vkp_format_id id, uint32_t plane)
{
    if (id >= VKP_FORMAT_COUNT)
        return 0;
    if (id == 234 || id == 236 || id == 238)
        return 12; /* R8_UNORM on every plane */
    // A two-plane format has no third plane, so plane 2 gives 0. For the three-plane ids above and
    // the ids returned unchanged below, the plane argument is ignored.
    if (id == 235 || id == 237)
        return plane == 0 ? 12 : plane == 1 ? 19 : 0; /* R8, then R8G8 */
    return id;
}

uint32_t vkp_format_is_integer(vkp_format_id id)
{
    return vkp_format_id_in(id, { 16,  17,  23,  24,  30,  31,  37,  38,  44,  45,  51,
                                  52,  58,  59,  67,  68,  73,  74,  79,  80,  86,  87,
                                  93,  94,  100, 101, 107, 108, 114, 115, 121, 122, 128,
                                  129, 131, 132, 134, 135, 137, 138, 140, 141, 152 });
}

uint32_t vkp_format_is_srgb(vkp_format_id id)
{
    // From 167 on the odd id of each pair is the sRGB one. Ids 163 and 165 are odd as well but do
    // not count as sRGB, so the earlier ids are listed singly.
    return vkp_format_id_in(id, { 18, 25, 32, 39, 46, 53, 60, 157, 159, 161 }) ||
           (id >= 167 && id <= 193 && (id & 1));
}

uint32_t vkp_format_is_compressed(vkp_format_id id)
{
    return id >= 156 && id <= 213;
}

uint32_t vkp_format_is_depth_stencil(vkp_format_id id)
{
    return id >= vkpp_ds_first && id <= vkpp_ds_last && vkpp_ds_class(id) != 0;
}

uint32_t vkp_format_has_depth(vkp_format_id id)
{
    // The && turns the mask into 0 or 1, so callers do not see the VKPP_DEPTH value itself.
    return id >= vkpp_ds_first && id <= vkpp_ds_last && (vkpp_ds_class(id) & VKPP_DEPTH);
}

uint32_t vkp_format_has_stencil(vkp_format_id id)
{
    return id >= vkpp_ds_first && id <= vkpp_ds_last && (vkpp_ds_class(id) & VKPP_STENCIL);
}

uint32_t vkp_aspect_plane_index(uint32_t aspect_mask)
{
    // The low byte must be exactly one plane bit: PLANE_0 and PLANE_1 together give 0, just as
    // PLANE_0 alone does.
    switch (aspect_mask & 0xFFu) {
    case VK_IMAGE_ASPECT_PLANE_1_BIT: return 1;
    case VK_IMAGE_ASPECT_PLANE_2_BIT: return 2;
    default: return 0;
    }
}

// Adds up the bytes a 16 by 16 area takes over the planes and accepts at most 1151. With selector
// 0 and one plane of 1x1 blocks, 4 bytes give 64 per row and 1024 in all, which fits; 8 bytes give
// 2048, which does not.
uint32_t vkp_format_block16_fits(vkp_format_id id, uint32_t selector, uint32_t usage,
                                 uint32_t levels, uint32_t samples, uint32_t depth)
{
    const uint32_t low = usage & 0xFFu;
    if (levels != 1 || samples != 1 || depth != 1)
        return 0;
    if (!(low & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) ||
        (low & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT))
        return 0;
    if (vkp_format_is_compressed(id))
        return 0;
    if (vkp_format_allows_compressed_layout(id) && vkp_meta_format_plane_flag(id, selector))
        return 0;
    const uint32_t planes = vkp_format_plane_count_for(id, selector);
    uint64_t sum = 0;
    for (uint32_t p = 0; p < planes; ++p) {
        const uint64_t bytes = vkp_format_plane_bits(id, selector, p) / 8;
        uint32_t block_depth;
        const uint64_t block = vkp_format_block_size(id, selector, p, &block_depth);
        // Width is packed in the low half and height in the high half. The zero test has to come
        // before the divisions that follow.
        const uint32_t w = (uint32_t)block, h = (uint32_t)(block >> 32);
        if (w == 0 || h == 0)
            continue; /* a plane without blocks holds nothing */
        // Rounds up, as a partly covered block counts whole: a width of 12 gives 27 / 12 = 2
        // columns. Selector 0 then pads each block row to 8 bytes, selectors 1 and 2 only the
        // plane total; 1-byte 12x12 blocks take 16 bytes one way and 8 the other.
        const uint64_t cw = (w + 15) / w, ch = (h + 15) / h;
        if (selector == 0)
            sum += ((bytes * cw + 7) & ~7ull) * ch;
        else if (selector <= 2)
            sum += (bytes * cw * ch + 7) & ~7ull;
    }
    return sum <= 1151;
}
