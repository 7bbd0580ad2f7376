/* Frame sizing and sample-layout helpers: pure functions the attachment
 * table, the descriptors and the tiler sizing share. */
#include "cframe/src/zuno_cframe_priv.h"

namespace {

/* Per sample type 0..4: block-layout width factors and the layout codes. */
const uint32_t cframep_block_width[5] = { 1, 0, 2, 4, 4 };
// Entries 0 and 1 are placeholders: cframe_format_set_sample_layout reads these two tables for
// types 2 to 4 only.
const uint32_t cframep_layout_linear[5] = { 0, 0, 2, 5, 6 };
const uint32_t cframep_layout_block[5] = { 0, 0, 1, 3, 4 };

} // namespace

// Samples across one pixel, 0 when the type has no layout. Type 3 is 8 wide in a linear format and
// 4 wide in a block one.
uint32_t cframe_sample_width_factor(uint64_t format, uint32_t sample_type)
{
    if (cframe_target_format_is_sample_linear(format))
        return sample_type < 32 ? 1u << sample_type : 0;
    return sample_type < 5 ? cframep_block_width[sample_type] : 0;
}

uint32_t cframe_sample_height_factor(uint64_t format, uint32_t sample_type)
{
    if (cframe_target_format_is_sample_linear(format))
        return 1;
    const uint32_t w = cframe_sample_width_factor(format, sample_type);
    // Width times height gives the sample count: type 3 in block layout is 4 by 2, type 4 is 4 by
    // 4. A nonzero width also implies a type below 5, which keeps the shift in range.
    return w ? (1u << sample_type) / w : 0;
}

uint64_t cframe_format_set_sample_layout(uint64_t format, uint32_t sample_type)
{
    uint64_t code = 0;
    if (sample_type >= 2 && sample_type <= 4)
        code = cframe_target_format_is_sample_linear(format) ? cframep_layout_linear[sample_type]
                                                             : cframep_layout_block[sample_type];
    // The old field is cleared first, so a format can be given a new layout repeatedly; types
    // outside 2 to 4 leave it zero.
    return (format & ~COBJ_FORMAT_MATCH_FIELD_MASK) | (code << 37);
}

uint32_t cframe_sample_type_clamp(uint32_t type)
{
    // An out-of-range type becomes 2, not the nearest valid value 4.
    return type <= 4 ? type : 2;
}

uint32_t cframe_div_round_up(uint32_t a, uint32_t b)
{
    // The sum is made in 64 bits so that a large a cannot wrap: 0xFFFFFFFF over 2 gives
    // 0x80000000. A zero divisor gives 0.
    return b ? (uint32_t)(((uint64_t)a + b - 1) / b) : 0;
}

uint64_t cframe_tiler_bin_count(const cframe_tiler_hint *hint, uint32_t width, uint32_t height)
{
    uint64_t bins = 0;
    // Bit k of the mask enables bins of 16 << k pixels a side, and partial bins at the edges count
    // whole. Mask 0b101 at 100 by 50 gives 7 * 4 bins of 16 plus 2 * 1 bins of 64, 30 in all.
    for (uint32_t k = 0; k < 16; ++k)
        if (hint->hierarchy_mask & (1u << k))
            bins += (uint64_t)cframe_div_round_up(width, 16u << k) * cframe_div_round_up(height, 16u << k);
    return bins;
}

uint64_t cframe_raw_tile_format(uint32_t bytes_per_pixel)
{
    // Needs at least one byte per pixel, since zero would wrap words - 1. Eight bytes make two
    // words, which sets bit 15 and gives 0x0088D688.
    const uint32_t words = (bytes_per_pixel + 3u) >> 2;
    return (uint64_t)((((words - 1u) << 15) & 0xF8618000u) | 0x00885688u);
}

void cobj_instance_layer_address(const cobj_surface_instance *instance, uint32_t layer, uint64_t *address,
                                 uint64_t *size, int32_t *stride)
{
    // Only plane 0 is described, and the size is the whole plane's, not one layer's. The layer
    // offset is computed signed, so a negative stride steps backwards.
    const cobj_surface_plane &p = instance->planes[0];
    *address = p.memory.gpu_va + p.offset + (uint64_t)((int64_t)layer * p.layer_stride);
    *size = p.size;
    *stride = p.layer_stride;
}

bool cobj_instance_has_level(const cobj_surface_instance *instance, uint32_t level)
{
    /* A composite instance has the levels of its texture descriptor; a
     * plain one is a single level whose slices (of a 3D image) are
     * attached by their index. */
    uint32_t levels = instance->depth > 1 ? instance->depth : 1;
    if (instance->kind == COBJ_INSTANCE_COMPOSITE)
        levels = (uint32_t)reinterpret_cast<const cobj_composite_instance *>(instance)->header.max_level + 1u;
    // Levels count from zero, so a plain instance of depth 8 accepts 0 to 7, and depth 0 counts as
    // one level.
    if (level >= levels)
        return false;
    /* Compressed texels cannot be rendered; the layout's tiling can. */
    const uint32_t planes = cobj_format_get_plane_count(instance->format);
    for (uint32_t p = 0; p < planes; ++p) {
        const cobj_extent3 block = cobj_format_get_block_size(instance->format, p);
        if (block.width != 1 || block.height != 1 || block.depth != 1)
            return false;
    }
    return true;
}

uint32_t cframe_layer_set_choose_tile_size(const cframe_target_format *const *targets, uint32_t count,
                                           uint32_t samples_log2, uint32_t extra_count, uint64_t *allocation)
{
    static const uint32_t sizes[5][3] = { { 16, 16, 8 }, { 16, 8, 7 }, { 8, 8, 6 }, { 8, 4, 5 }, { 4, 4, 4 } };
    // The extra bytes round up to a power of two (3 becomes 4); the second factor forces 0 when
    // there are none.
    uint64_t per_pixel = cframep_pow2_ceil(extra_count) * (extra_count != 0);
    for (uint32_t t = 0; t < count; ++t)
        per_pixel += cframe_target_format_bytes_per_sample(targets[t]);
    uint64_t bytes = 0;
    for (uint32_t c = 0; c < 5; ++c) {
        const uint64_t pixels = (uint64_t)sizes[c][0] * sizes[c][1] << samples_log2;
        bytes = (pixels * per_pixel + 1023u) & ~(uint64_t)1023u;
        // Sizes run from largest to smallest and the first that fits wins; 4 by 4 may use up to
        // 8192 bytes. With 16 bytes per sample and samples_log2 2, 16 by 16 needs 16384 and 16 by
        // 8 needs 8192, so 8 by 8 at 4096 is taken and 6, the log2 of its 64 pixels, is returned.
        if ((pixels <= 1024 && bytes <= 4096) || (c == 4 && bytes <= 8192)) {
            *allocation = bytes;
            return sizes[c][2];
        }
    }
    *allocation = bytes;
    return 4;
}
