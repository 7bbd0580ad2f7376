/* Format queries: the 64-bit pixel-format words of internal format ids, the
 * ready-made hardware words of views, attributes and blending, the classes
 * and render-target codes of ids, the surface-layer queries behind image
 * layouts and the cached bytes per block. Pure functions of their arguments
 * except the cache; an id of 266 or more answers as id 0 does. */
#include "surface/include/zuno_cobj_layout.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/vkp_boundary.h"

namespace {

vkp_format_id vkpp_clamp_id(vkp_format_id id)
{
    return id < VKP_FORMAT_COUNT ? id : 0;
}

bool vkpp_in_ranges(vkp_format_id id, const vkp_format_id (*ranges)[2], size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (id >= ranges[i][0] && id <= ranges[i][1])
            return true;
    return false;
}

/* ASTC block codes by id pair: 166/167 ... 212/213. Two-dimensional blocks
 * hold a 3-bit width and a 3-bit height code, three-dimensional ones 2 bits
 * each for width, height and depth. */
constexpr uint8_t vkpp_astc_codes[24] = {
    0, 1, 9, 10, 18, 12, 20, 36, 14, 22, 38, 54, 55, 63, /* 2D: 4x4 ... 12x12 */
    63, 60, 48, 0, 1, 5, 21, 22, 26, 42,                 /* 3D: 3x3x3 ... 6x6x6 */
};

/* Width and height of the ASTC blocks by id pair. */
constexpr uint8_t vkpp_astc_extent[24][2] = {
    { 4, 4 },  { 5, 4 },  { 5, 5 },   { 6, 5 },   { 6, 6 },   { 8, 5 },   { 8, 6 },
    { 8, 8 },  { 10, 5 }, { 10, 6 },  { 10, 8 },  { 10, 10 }, { 12, 10 }, { 12, 12 },
    { 3, 3 },  { 4, 3 },  { 4, 4 },   { 4, 4 },   { 5, 4 },   { 5, 5 },   { 5, 5 },
    { 6, 5 },  { 6, 6 },  { 6, 6 },
};

/* The pixel-format word before an ASTC block code is inserted. */
uint64_t vkpp_pixel_format_base(vkp_format_id id, uint32_t layout_kind)
{
    uint64_t w = vkp_format_hw_words[id] & ~(0x1Full << 23);
    w |= (uint64_t)vkp_format_layout_code(layout_kind) << 23;
    if (vkp_format_is_depth_stencil(id))
        w |= COBJ_FORMAT_DEPTH_STENCIL;
    return w | (uint64_t)COBJ_KIND_NATIVE << 40;
}

uint64_t vkpp_insert_astc_code(uint64_t w, vkp_format_id id)
{
    return (w & ~(0x3Full << 28)) | (uint64_t)vkp_format_astc_block_code(id) << 28;
}

/* Surface-layout mode of the layout queries: depth/stencil attachments get
 * the compressed-framebuffer row fill as well. */
uint32_t vkpp_layout_mode(uint32_t usage)
{
    return (usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) ? 137 : 9;
}

/* Usage class of image creation: 9 read and write, 1 read only, 8 write
 * only, 0 neither. */
uint32_t vkpp_usage_class(uint32_t usage)
{
    const uint32_t read = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                          VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
    const uint32_t write = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                           VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    return ((usage & read) ? 1u : 0u) | ((usage & write) ? 8u : 0u);
}

} // namespace

uint32_t vkp_format_layout_code(uint32_t layout_kind)
{
    return layout_kind == 1 ? COBJ_LAYOUT_TILED
         : layout_kind == 2 ? COBJ_LAYOUT_CFB : COBJ_LAYOUT_LINEAR;
}

uint32_t vkp_format_is_astc(vkp_format_id id)
{
    return id >= 166 && id <= 213;
}

uint32_t vkp_format_astc_block_code(vkp_format_id id)
{
    return vkp_format_is_astc(id) ? vkpp_astc_codes[(id - 166) / 2] : 0;
}

uint64_t vkp_format_pixel_format(vkp_format_id id, uint32_t layout_kind)
{
    id = vkpp_clamp_id(id);
    const uint64_t w = vkpp_pixel_format_base(id, layout_kind);
    return vkp_format_is_astc(id) ? vkpp_insert_astc_code(w, id) : w;
}

uint64_t vkp_format_pixel_format_variant(vkp_format_id id, uint32_t layout_kind, uint32_t variant)
{
    id = vkpp_clamp_id(id);
    uint64_t w = vkpp_pixel_format_base(id, layout_kind);
    if (!vkp_format_is_astc(id))
        return w;
    /* The remaps leave sRGB words alone (status 3, word unchanged). */
    if (variant == 2)
        (void)cobj_format_remap_special_a(&w);
    else if (variant == 1)
        (void)cobj_format_remap_special_b(&w);
    return vkpp_insert_astc_code(w, id);
}

uint32_t vkp_format_hw_format(vkp_format_id id)
{
    return vkp_format_table[vkpp_clamp_id(id)].hw_format;
}

uint32_t vkp_format_class(vkp_format_id id)
{
    if (vkp_format_id_in(id, { 16, 23, 30, 37, 44, 51, 58, 67, 73, 79, 86, 93, 100, 107, 114,
                               121, 128, 131, 134, 137, 140, 152 }))
        return 2;
    if (vkp_format_id_in(id, { 17, 24, 31, 38, 45, 52, 59, 68, 74, 80, 87, 94, 101, 108, 115,
                               122, 129, 132, 135, 138, 141 }))
        return 1;
    return 0;
}

uint32_t vkp_format_is_wide_or_integer(vkp_format_id id)
{
    static const vkp_format_id ranges[][2] = {
        { 13, 13 },   { 16, 17 },   { 20, 20 },   { 23, 24 },   { 27, 27 },   { 30, 31 },
        { 34, 34 },   { 37, 38 },   { 41, 41 },   { 44, 45 },   { 48, 48 },   { 51, 52 },
        { 55, 55 },   { 58, 59 },   { 67, 68 },   { 73, 76 },   { 79, 83 },   { 86, 90 },
        { 93, 97 },   { 100, 102 }, { 107, 109 }, { 114, 116 }, { 121, 123 }, { 128, 130 },
        { 147, 148 },
    };
    return vkpp_in_ranges(id, ranges, ARRAY_SIZE(ranges));
}

uint32_t vkp_format_is_float(vkp_format_id id)
{
    return vkp_format_id_in(id, { 81, 88, 95, 102, 109, 116, 123, 130, 133, 136, 139, 142, 147,
                                  148 });
}

uint32_t vkp_format_allows_compressed_layout(vkp_format_id id)
{
    return vkp_format_id_in(id, { 12, 19, 26, 40, 46, 54, 60 });
}

uint32_t vkp_format_is_color_renderable(vkp_format_id id)
{
    return (vkp_format_table[vkpp_clamp_id(id)].optimal_tiling_features &
            VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) != 0;
}

vkp_format_id vkp_format_copy_class(vkp_format_id id)
{
    struct copy_class { vkp_format_id first, last, result; };
    static const copy_class classes[] = {
        { 1, 1, 12 },       { 12, 18, 12 },     { 152, 152, 12 },   { 2, 3, 19 },
        { 6, 10, 19 },      { 19, 25, 19 },     { 75, 81, 19 },     { 149, 149, 19 },
        { 26, 39, 26 },     { 40, 60, 40 },     { 62, 74, 40 },     { 82, 88, 40 },
        { 107, 109, 40 },   { 147, 148, 40 },   { 150, 151, 40 },   { 96, 102, 114 },
        { 114, 116, 114 },  { 131, 133, 114 },  { 128, 130, 128 },  { 134, 136, 128 },
        { 95, 95, 0 },
    };
    for (const copy_class &c : classes)
        if (id >= c.first && id <= c.last)
            return c.result;
    return id;
}

uint32_t vkp_format_uint_word(uint32_t components)
{
    static const vkp_format_id rows[4] = { 107, 114, 121, 128 };
    const uint32_t n = components & 0xFFu;
    return n >= 1 && n <= 4 ? vkp_format_table[rows[n - 1]].hw_format : 0;
}

uint32_t vkp_format_integer_attribute(uint32_t width_log2, uint32_t components,
                                      uint32_t is_unsigned)
{
    uint32_t code = (is_unsigned ? VKP_NUMBER_UINT : VKP_NUMBER_SINT) * 32 +
                    (components - 1) * 8 + width_log2;
    if (width_log2 == 2 && (components == 1 || components == 3))
        code = 0; /* no 4-bit formats of one or three components */
    return code << 12 | (components < 4 ? 16u : 0u);
}

uint32_t vkp_format_float_attribute(uint32_t kind, uint32_t components)
{
    const uint32_t order = components < 4 ? 16u : 0u;
    if (kind != 4 && kind != 5)
        return order;
    return ((kind == 4 ? 0xC7u : 0xA7u) + (components - 1) * 8) << 12 | order;
}

uint32_t vkp_format_constant_word(void)
{
    return 0x5F0E7;
}

uint32_t vkp_format_word_5e(void)
{
    return 0x5E000;
}

uint32_t vkp_format_blend_word(uint32_t word, uint32_t x)
{
    if (word == 0)
        return 0x349D000;
    uint32_t out = (word & 0xFFFFFFu) | x << 24;
    const uint32_t code = (word >> 12) & 0xFFu;
    if (code == 0xE2 || code == 0xE3)
        out = (out & ~0xFFFu) | 16u;
    return out;
}

uint32_t vkp_format_aspect_word(vkp_format_id id, uint32_t aspect, uint32_t *selector)
{
    *selector = 0;
    if (id == 154 && aspect == VK_IMAGE_ASPECT_STENCIL_BIT) {
        /* The stencil byte of a packed 24-8 texel read as R8_UINT. */
        *selector = 3;
        return vkp_format_table[16].hw_format;
    }
    return vkp_format_hw_format(id);
}

uint32_t vkp_format_view_word(vkp_format_id id, uint32_t aspect, const uint8_t swizzle[4],
                              uint32_t out_swizzle[4])
{
    id = vkpp_clamp_id(id);
    uint32_t word = vkp_format_table[id].hw_format;
    if (id == 154)
        word = vkp_format_table[aspect == VK_IMAGE_ASPECT_STENCIL_BIT ? 220 : 150].hw_format;
    for (uint32_t i = 0; i < 4; ++i)
        out_swizzle[i] = vkp_format_is_ycbcr(id) ? vkp_format_table[id].component_map[i]
                                                 : swizzle[i];
    return word;
}

void vkp_format_ycbcr_view_word(uint32_t *word, vkp_format_id conversion_format,
                                uint32_t chroma_siting)
{
    const uint32_t ycbcr = vkp_format_ycbcr_word(conversion_format);
    *word = (*word & ~0xFF00Fu) | (ycbcr & 0xFF00Fu);
    if (chroma_siting <= 3) {
        /* Bits 9-11 hold the siting code with its two bits swapped. */
        const uint32_t swapped = ((chroma_siting & 1u) << 1) | ((chroma_siting >> 1) & 1u);
        *word = (*word & ~(7u << 9)) | swapped << 9;
    }
}

uint32_t vkp_format_plane_bits(vkp_format_id id, uint32_t layout_kind, uint32_t plane)
{
    return cobj_format_get_bits_per_block(vkp_format_pixel_format(id, layout_kind), plane);
}

uint64_t vkp_format_block_size(vkp_format_id id, uint32_t layout_kind, uint32_t plane,
                               uint32_t *depth)
{
    const cobj_extent3 b =
        cobj_format_get_block_size(vkp_format_pixel_format(id, layout_kind), plane);
    *depth = b.depth;
    return (uint64_t)b.height << 32 | b.width;
}

uint32_t vkp_format_plane1_block_size(vkp_format_id id, uint32_t layout_kind, uint32_t out[3])
{
    cobj_extent3 b;
    const uint32_t result =
        cobj_format_get_plane_block_size(vkp_format_pixel_format(id, layout_kind), 1, &b);
    out[0] = b.width;
    out[1] = b.height;
    out[2] = b.depth;
    return result;
}

uint32_t vkp_format_plane_count_for(vkp_format_id id, uint32_t layout_kind)
{
    return cobj_format_get_plane_count(vkp_format_pixel_format(id, layout_kind));
}

uint32_t vkp_format_storage_class(vkp_format_id id, uint32_t layout_kind, uint32_t b)
{
    (void)b;
    return cobj_format_get_storage_class(vkp_format_pixel_format(id, layout_kind)) & 0xFFFFu;
}

uint8_t vkp_compressed_part_alignment(vkp_format_id id, uint32_t layout_kind, uint32_t usage,
                                      uint32_t part)
{
    uint8_t out[1] = {};
    cobj_format_get_plane_formats(vkp_format_pixel_format(id, layout_kind), part,
                                  vkpp_layout_mode(usage), out);
    return out[0];
}

int vkp_format_surface_size(vkp_format_id id, uint32_t layout_kind, const uint32_t extent[3],
                            uint32_t usage, uint32_t plane, uint32_t *row_stride,
                            uint32_t *slice_stride, uint64_t *size)
{
    cobj_surface_layout layout;
    cobj_surface_layout_init(&layout, vkp_format_pixel_format(id, layout_kind),
                             vkpp_layout_mode(usage), plane);
    int32_t row = (int32_t)*row_stride, slice = (int32_t)*slice_stride;
    const uint32_t result =
        cobj_surface_layout_compute_size(&layout, extent, 0, &row, &slice, size, nullptr);
    *row_stride = (uint32_t)row;
    *slice_stride = (uint32_t)slice;
    return (int)result;
}

void vkp_format_aligned_extent(vkp_format_id id, uint32_t layout_kind, const uint32_t extent[3],
                               uint32_t usage, uint32_t out_extent[3])
{
    cobj_surface_layout layout;
    cobj_surface_layout_init(&layout, vkp_format_pixel_format_variant(id, layout_kind, 2),
                             vkpp_layout_mode(usage), 0);
    const uint32_t bw = layout.element_width ? layout.element_width : 1;
    const uint32_t bh = layout.element_height ? layout.element_height : 1;
    out_extent[0] = (extent[0] + bw - 1) / bw * bw;
    out_extent[1] = (extent[1] + bh - 1) / bh * bh;
    out_extent[2] = extent[2];
}

int vkp_format_plane_layout(vkp_format_id id, uint32_t layout_kind, uint32_t usage,
                            uint32_t plane, uint32_t width, uint32_t height, uint32_t depth,
                            uint32_t samples, uint32_t *word, uint32_t *row_stride,
                            uint32_t *slice_stride, uint64_t *size, uint32_t *alignment)
{
    cobj_surface_layout layout;
    cobj_surface_layout_init(&layout, vkp_format_pixel_format_variant(id, layout_kind, 0),
                             vkpp_usage_class(usage), plane);
    /* A multisampled image keeps its samples where a 3D image keeps slices. */
    const uint32_t dims[3] = { width, height, depth == 1 && samples > 1 ? samples : depth };
    int32_t row = (int32_t)*row_stride, slice = (int32_t)*slice_stride;
    const uint32_t result =
        cobj_surface_layout_compute_size(&layout, dims, 1, &row, &slice, size, nullptr);
    *row_stride = (uint32_t)row;
    *slice_stride = (uint32_t)slice;
    *word = layout.element_bits;
    *alignment = 1u << layout.align_log2_raised[0];
    return (int)result;
}

void vkp_format_block_extent(vkp_format_id id, uint32_t *width, uint32_t *height,
                             uint32_t layout_kind, uint32_t plane)
{
    if (vkp_format_is_astc(id)) {
        *width = vkpp_astc_extent[(id - 166) / 2][0];
        *height = vkpp_astc_extent[(id - 166) / 2][1];
        return;
    }
    uint32_t depth;
    const uint64_t b = vkp_format_block_size(id, layout_kind, plane, &depth);
    *width = (uint32_t)b;
    *height = (uint32_t)(b >> 32);
}

uint32_t vkp_format_plane_block_bytes(vkp_format_id id, uint32_t plane)
{
    if (plane > 2)
        return 0;
    uint8_t *cache = &vkp_format_table[vkpp_clamp_id(id)].plane_block_bytes[plane];
    /* Every thread that finds the byte empty computes and stores the same
     * value, so the cache needs no lock. */
    uint8_t bytes = __atomic_load_n(cache, __ATOMIC_RELAXED);
    if (bytes != 0)
        return bytes;
    bytes = (uint8_t)(vkp_format_plane_bits(vkpp_clamp_id(id), 0, plane) / 8);
    __atomic_store_n(cache, bytes, __ATOMIC_RELAXED);
    return bytes;
}

uint32_t vkp_meta_format_plane_flag(vkp_format_id id, uint32_t selector)
{
    (void)id;
    /* The compressed-framebuffer layout keeps its own per-block header. */
    return vkp_format_layout_code(selector) == COBJ_LAYOUT_CFB;
}

void vkp_format_set_target_codes(uint8_t *target_descriptor, vkp_format_id id)
{
    struct target_codes { uint8_t tile, writeback; vkp_format_id first, last; };
    static const target_codes table[] = {
        { 1, 16, 12, 12 },   { 1, 16, 18, 18 },   { 1, 16, 215, 215 }, { 1, 16, 217, 217 },
        { 1, 17, 19, 19 },   { 1, 17, 25, 25 },   { 1, 17, 216, 216 }, { 1, 18, 26, 26 },
        { 1, 18, 32, 33 },   { 1, 18, 39, 39 },   { 1, 19, 40, 40 },   { 1, 19, 46, 47 },
        { 1, 19, 53, 54 },   { 1, 19, 60, 61 },   { 1, 19, 224, 231 }, { 2, 24, 62, 63 },
        { 2, 24, 69, 69 },   { 4, 20, 2, 5 },     { 5, 21, 6, 7 },     { 6, 29, 8, 9 },
        { 6, 28, 10, 11 },   { 33, 1, 20, 20 },   { 33, 1, 23, 24 },   { 33, 1, 75, 76 },
        { 33, 1, 79, 81 },   { 34, 2, 27, 27 },   { 34, 2, 30, 31 },   { 34, 2, 34, 34 },
        { 34, 2, 37, 38 },   { 34, 3, 41, 41 },   { 34, 3, 44, 45 },   { 34, 3, 48, 48 },
        { 34, 3, 51, 52 },   { 34, 3, 55, 55 },   { 34, 3, 58, 59 },   { 34, 3, 67, 68 },
        { 34, 3, 73, 74 },   { 34, 3, 82, 83 },   { 34, 3, 86, 88 },   { 34, 3, 107, 109 },
        { 34, 3, 147, 148 }, { 35, 4, 89, 90 },   { 35, 4, 93, 95 },   { 35, 5, 96, 97 },
        { 35, 5, 100, 102 }, { 35, 5, 114, 116 }, { 36, 6, 121, 123 }, { 36, 7, 128, 130 },
    };
    uint8_t tile = 32, writeback = 0;
    for (const target_codes &t : table)
        if (id >= t.first && id <= t.last) {
            tile = t.tile;
            writeback = t.writeback;
            break;
        }
    target_descriptor[3] = (uint8_t)((target_descriptor[3] & 0x03u) | tile << 2);
    target_descriptor[4] = (uint8_t)((target_descriptor[4] & 0x07u) | writeback << 3);
    const uint32_t *map = vkp_format_table[vkpp_clamp_id(id)].channel_map;
    const uint16_t old = (uint16_t)(target_descriptor[6] | target_descriptor[7] << 8);
    const uint16_t word = (uint16_t)((old & 0xF000u) | (map[0] & 7u) | (map[1] & 7u) << 3 |
                                     (map[2] & 7u) << 6 | (map[3] & 7u) << 9);
    target_descriptor[6] = (uint8_t)word;
    target_descriptor[7] = (uint8_t)(word >> 8);
}

uint32_t vkp_sample_count_code(uint32_t samples)
{
    return samples == 4 ? 2 : samples == 8 ? 3 : samples == 16 ? 4 : 0;
}

uint32_t vkp_sample_code_index(uint32_t code)
{
    return code >= 2 && code <= 4 ? code : 0;
}

uint32_t vkp_sample_code_count(uint32_t code)
{
    switch (code) {
    case 1: case 2: return 4;
    case 3: return 8;
    case 4: return 16;
    default: return 1;
    }
}
