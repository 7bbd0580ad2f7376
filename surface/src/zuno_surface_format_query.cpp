/* Structure queries over the pixel-format word: components, channels,
 * planes, blocks and alignment exponents. */
#include "surface/src/zuno_surface_priv.h"

namespace {

// Zero has no logarithm and __builtin_clz(0) is undefined, so it gives 255, which callers can tell
// from a real exponent.
uint32_t cobjp_floor_log2(uint32_t v)
{
    return v ? 31u - (uint32_t)__builtin_clz(v) : 255u;
}

uint32_t cobjp_row_flags(cobj_pixel_format w)
{
    const cobj_format_info *row = cobj_format_get_info(w);
    return row ? row->flags : 0;
}

const cobj_plane_info *cobjp_plane_entry(cobj_pixel_format w, uint32_t plane)
{
    uint32_t id = cobj_format_id(w);
    // Plane 0 is described by the format row itself, so the tables start at plane 1 and cover ids
    // 32-55. Plane 2 of native id 40 reads table 2, row 8, entry 1.
    if (plane == 0 || plane > 3 || id < 32 || id > 55)
        return nullptr;
    uint32_t kind = cobj_format_kind(w);
    uint32_t t = kind == COBJ_KIND_BASE ? 0 : kind == COBJ_KIND_NATIVE ? 2 : 1;
    return &cobj_plane_tables[t][id - 32][plane - 1];
}

uint32_t cobjp_raise(uint32_t v, uint32_t to)
{
    return v < to ? to : v;
}

} // namespace

int cobj_format_is_yuv(cobj_pixel_format w)
{
    return (cobjp_row_flags(w) & COBJ_FORMAT_FLAG_YUV) != 0;
}

int cobj_format_is_yuv_alt(cobj_pixel_format w)
{
    return cobj_format_is_yuv(w);
}

int cobj_format_is_compressed(cobj_pixel_format w)
{
    // The layout decides before the format does: any format stored this way counts as compressed.
    if (cobj_format_layout(w) == COBJ_LAYOUT_CFB)
        return 1;
    return (cobjp_row_flags(w) & COBJ_FORMAT_FLAG_COMPRESSED) != 0;
}

int cobj_format_is_astc(cobj_pixel_format w)
{
    return (cobjp_row_flags(w) & (COBJ_FORMAT_FLAG_BLOCK_2D | COBJ_FORMAT_FLAG_BLOCK_3D)) != 0;
}

int cobj_format_is_shared_exponent(cobj_pixel_format w)
{
    return (cobjp_row_flags(w) & COBJ_FORMAT_FLAG_SHARED_EXP) != 0;
}

int cobj_format_is_srgb(cobj_pixel_format w)
{
    uint32_t id = cobj_format_id(w);
    // On native ids 62 and 63 the srgb bit distinguishes two formats and says nothing about colour
    // space.
    if (cobj_format_kind(w) == COBJ_KIND_NATIVE && (id == 62 || id == 63))
        return 0;
    return cobj_format_srgb_bit(w);
}

int cobj_format_is_special_95(cobj_pixel_format w)
{
    return cobj_format_id(w) == 95;
}

uint32_t cobj_format_get_component_count(cobj_pixel_format w)
{
    const cobj_format_info *row = cobj_format_get_info(w);
    if (!row)
        return cobjp_decode_encoded(cobj_format_id(w)).count;
    return row->component_count;
}

uint32_t cobj_format_get_plane_count(cobj_pixel_format w)
{
    // The layout replaces the format's own planes with two: headers in plane 0 and block data in
    // plane 1.
    if (cobj_format_layout(w) == COBJ_LAYOUT_CFB)
        return 2;
    const cobj_format_info *row = cobj_format_get_info(w);
    return row ? row->plane_count : 1;
}

cobj_extent3 cobj_format_get_block(cobj_pixel_format w)
{
    const cobj_format_info *row = cobj_format_get_info(w);
    if (!row)
        return cobj_extent3{1, 1, 1};
    return cobj_extent3{row->block_width, row->block_height, 1};
}

cobj_extent3 cobj_format_get_footprint(cobj_pixel_format w)
{
    const cobj_format_info *row = cobj_format_get_info(w);
    if (!row)
        return cobjp_encoded_footprint(cobjp_decode_encoded(cobj_format_id(w)));
    return cobj_extent3{row->footprint_width, row->footprint_height, 1};
}

uint32_t cobj_format_get_tail_padding(cobj_pixel_format w)
{
    // The kind is tested first because the same id number can mean another format in another kind.
    if (cobj_format_kind(w) != COBJ_KIND_NATIVE || cobj_format_layout(w) == COBJ_LAYOUT_CFB)
        return 0;
    switch (cobj_format_id(w)) {
    case 44: return 8;
    case 45: return 8;
    case 46: return 6;
    case 47: return 12;
    default: return 0;
    }
}

// `row` must be the info row of `w`, or null for an encoded id. Component 0 takes the row's type;
// the switch lists ids whose later components differ. COBJ_TYPE_NONE marks a component that is
// absent or is padding.
uint32_t cobj_format_get_component_type(cobj_pixel_format w, const cobj_format_info *row, uint32_t n)
{
    if (!row) {
        cobjp_encoded e = cobjp_decode_encoded(cobj_format_id(w));
        return n >= e.count ? (uint32_t)COBJ_TYPE_NONE : e.type;
    }
    if (n >= row->component_count)
        return COBJ_TYPE_NONE;
    uint32_t t = row->data_type;
    if (n == 0)
        return t;
    int native = cobj_format_kind(w) == COBJ_KIND_NATIVE;
    switch (cobj_format_id(w)) {
    case 77: return n == 1 ? (uint32_t)COBJ_TYPE_UINT : t;
    case 78: return n == 1 ? (uint32_t)COBJ_TYPE_UNORM : t;
    case 79: return n == 1 ? (uint32_t)COBJ_TYPE_UINT : n == 2 ? (uint32_t)COBJ_TYPE_NONE : t;
    // Id 80 mixes types: component 1 is an integer, component 2 is float, and the others keep the
    // row's type.
    case 80: return n == 1 ? (uint32_t)COBJ_TYPE_UINT : n == 2 ? (uint32_t)COBJ_TYPE_FLOAT : t;
    case 226:
    case 227: return n == 3 ? (uint32_t)COBJ_TYPE_NONE : t;
    case 241:
    case 242: return n == 3 ? (uint32_t)COBJ_TYPE_UNORM : t;
    case 5:
    case 6:
    // Cases that test `native` are ids whose number stands for something else in the other kinds,
    // where the row's type applies.
    case 24:
    case 25: return native && (n == 1 || n == 2) ? (uint32_t)COBJ_TYPE_NONE : t;
    case 26: return native && n == 3 ? (uint32_t)COBJ_TYPE_UNORM : t;
    case 85:
    case 93: return native && n == 1 ? (uint32_t)COBJ_TYPE_UINT : t;
    case 86:
    case 87: return native && n == 1 ? (uint32_t)COBJ_TYPE_NONE : t;
    case 88: return native && n == 1 ? (uint32_t)COBJ_TYPE_FLOAT : t;
    default: return t;
    }
}

// Works in three steps: lay out the stored components, choose the element size, then resolve each
// output channel through its selector. The element size must be known before the channels, since
// it splits a bit offset into element and remainder.
void cobj_format_get_component_info(cobj_pixel_format w, cobj_component_info *out)
{
    const cobj_format_info *row = cobj_format_get_info(w);
    uint32_t offset[4] = {0, 0, 0, 0}, bits[4] = {0, 0, 0, 0}, extra[4] = {0, 0, 0, 0};
    uint32_t type[4];
    uint32_t count;
    int reversed = 0;

    if (row) {
        count = row->component_count;
        reversed = (row->flags & COBJ_FORMAT_FLAG_REVERSED) != 0;
        uint32_t at = 0;
        // Components are packed upwards from bit 0 in row order, so each offset is the sum of the
        // widths before it. The width includes the extra bits, which are also reported on their
        // own.
        for (uint32_t k = 0; k < 4; ++k) {
            bits[k] = (uint32_t)row->components[k].bits + row->components[k].extra_bits;
            extra[k] = row->components[k].extra_bits;
            offset[k] = at;
            at += bits[k];
            type[k] = cobj_format_get_component_type(w, row, k);
        }
    } else {
        cobjp_encoded e = cobjp_decode_encoded(cobj_format_id(w));
        count = e.count;
        for (uint32_t k = 0; k < 4; ++k) {
            bits[k] = k < count ? e.bits : 0;
            offset[k] = k * e.bits;
            type[k] = k < count ? e.type : (uint32_t)COBJ_TYPE_NONE;
        }
    }

    /* The element description. */
    int no_elements = cobj_format_layout(w) == COBJ_LAYOUT_CFB;
    if (row && (row->flags & (COBJ_FORMAT_FLAG_COMPRESSED | COBJ_FORMAT_FLAG_STORAGELESS |
                              COBJ_FORMAT_FLAG_SHARED_EXP)))
        no_elements = 1;
    // Such formats have no addressable elements. Their channels still report type and width, with
    // element and offset left at 0.
    if (no_elements) {
        out->element_count = 0;
        out->element_log2 = 0;
    } else if (row && (row->flags & COBJ_FORMAT_FLAG_EQUAL_BYTES)) {
        out->element_count = row->component_count;
        out->element_log2 = cobjp_floor_log2(bits[0]);
    } else if (row) {
        // Components of mixed or odd width are described through 32-bit units: a 64-bit block
        // gives two elements of log2 5. A 16-bit block is one element of log2 4.
        uint32_t b = row->plane0_bits_per_block;
        if (b >= 32) {
            out->element_count = b / 32;
            out->element_log2 = 5;
        } else {
            out->element_count = 1;
            out->element_log2 = cobjp_floor_log2(b);
        }
    } else {
        cobjp_encoded e = cobjp_decode_encoded(cobj_format_id(w));
        // Components of a byte or more are elements of their own. Smaller ones are packed into a
        // single element, so four 4-bit components make one of log2 4. Three components stay
        // separate, as their sum is no power of two.
        if (e.bits >= 8 || e.count == 3) {
            out->element_count = e.count;
            out->element_log2 = e.log2_bits;
        } else {
            out->element_count = 1;
            out->element_log2 = cobjp_floor_log2(e.bits * e.count);
        }
    }

    /* The channel selectors. */
    uint8_t sel[4];
    // A native word stores an order code that has to be expanded; the other kinds carry the
    // selectors directly.
    if (cobj_format_kind(w) == COBJ_KIND_NATIVE) {
        cobj_format_order_selectors((uint32_t)w & 0xffu, sel);
    } else {
        for (uint32_t c = 0; c < 4; ++c)
            sel[c] = (uint8_t)((w >> (3 * c)) & 7u);
    }
    for (uint32_t c = 0; c < 4; ++c) {
        cobj_channel_info &ch = out->channel[c];
        ch.element = 0;
        ch.offset = 0;
        ch.bits = 0;
        ch.extra_bits = 0;
        uint32_t s = sel[c];
        if (s == COBJ_SEL_ONE) {
            ch.type = COBJ_TYPE_ONE;
            continue;
        }
        // Zero is the default for a zero selector, for a channel beyond the component count and
        // for a padding component.
        ch.type = COBJ_TYPE_ZERO;
        if (s > 3 || s >= count)
            continue;
        // For reversed formats the stored order runs backwards: with four components, selector 0
        // reads component 3.
        uint32_t k = reversed ? count - 1 - s : s;
        if (type[k] == COBJ_TYPE_NONE)
            continue;
        ch.type = type[k];
        ch.bits = bits[k];
        ch.extra_bits = extra[k];
        // A component width of zero makes the logarithm 255, and shifting by that would be
        // undefined. Otherwise bit offset 40 with log2 5 becomes element 1, offset 8.
        if (!no_elements && out->element_log2 < 32) {
            ch.element = offset[k] >> out->element_log2;
            ch.offset = offset[k] & ((1u << out->element_log2) - 1);
        }
    }
}

cobj_extent3 cobj_format_get_block_size(cobj_pixel_format w, uint32_t plane)
{
    if (cobj_format_layout(w) == COBJ_LAYOUT_CFB) {
        // Plane 0 reports the area one header covers, 256 texels in either shape. The data plane
        // is counted in 4x4 blocks.
        if (plane == 0)
            return (w & COBJ_FORMAT_CFB_WIDE_BLOCK) ? cobj_extent3{32, 8, 1} : cobj_extent3{16, 16, 1};
        return cobj_extent3{4, 4, 1};
    }
    return cobjp_table_block_size(w, plane);
}

cobj_extent3 cobjp_table_block_size(cobj_pixel_format w, uint32_t plane)
{
    const cobj_format_info *row = cobj_format_get_info(w);
    if (!row)
        return cobj_extent3{1, 1, 1};
    // ASTC sizes are codes in the word, not row values: three 2-bit fields from bit 28 for 3D
    // blocks, two 3-bit fields from bit 28 for 2D blocks.
    if (row->flags & COBJ_FORMAT_FLAG_BLOCK_3D)
        return cobj_extent3{cobj_astc_3d_codes[(w >> 28) & 3u], cobj_astc_3d_codes[(w >> 30) & 3u],
                            cobj_astc_3d_codes[(w >> 32) & 3u]};
    if (row->flags & COBJ_FORMAT_FLAG_BLOCK_2D)
        return cobj_extent3{cobj_astc_2d_codes[(w >> 28) & 7u], cobj_astc_2d_codes[(w >> 31) & 7u], 1};
    if (plane == 0)
        return cobj_extent3{row->plane0_block_width, row->plane0_block_height, 1};
    const cobj_plane_info *p = cobjp_plane_entry(w, plane);
    // A zero width and height tell the caller that this plane does not exist.
    if (!p)
        return cobj_extent3{0, 0, 1};
    return cobj_extent3{p->block_width, p->block_height, 1};
}

// Packs floor-log2 of the width into the low byte and of the height into the next. A 32x8 block
// gives 5 and 3, so 0x305.
uint32_t cobj_format_get_storage_class(cobj_pixel_format w)
{
    const cobj_extent3 b = cobj_format_get_block_size(w, 0);
    const uint32_t wl = b.width ? 31u - (uint32_t)__builtin_clz(b.width) : 0;
    const uint32_t hl = b.height ? 31u - (uint32_t)__builtin_clz(b.height) : 0;
    return wl | hl << 8;
}

uint32_t cobj_format_get_bits_per_block(cobj_pixel_format w, uint32_t plane)
{
    const cobj_format_info *row = cobj_format_get_info(w);
    if (cobj_format_layout(w) == COBJ_LAYOUT_CFB) {
        if (plane == 0)
            return 128;
        if (plane != 1)
            return 0;
        // A data block has 4x4 texels, hence the 16: four 8-bit components take 512 bits.
        if (!row) {
            cobjp_encoded e = cobjp_decode_encoded(cobj_format_id(w));
            return e.bits * e.count * 16;
        }
        return row->cfb_block_bits;
    }
    if (!row) {
        // The shift by log2_bits needs a power-of-two component size. An encoded format has a
        // single plane, so the plane number is not looked at.
        cobjp_encoded e = cobjp_decode_encoded(cobj_format_id(w));
        return e.count << e.log2_bits;
    }
    if (plane == 0)
        return row->plane0_bits_per_block;
    const cobj_plane_info *p = cobjp_plane_entry(w, plane);
    return p ? p->bits_per_block : 0;
}

// Yields the log2 number of blocks across and down in one unit of the layout. An unknown layout or
// plane leaves both at 0, meaning one block.
void cobjp_layout_shifts(cobj_pixel_format w, uint32_t plane, uint32_t *ws, uint32_t *hs)
{
    uint32_t layout = cobj_format_layout(w);
    *ws = 0;
    *hs = 0;
    if (layout == COBJ_LAYOUT_CFB) {
        if (plane > 1)
            return; /* the layout has two planes */
        // Both shapes hold sixteen 4x4 blocks: 8 by 2 for the 32x8 superblock, 4 by 4 for the
        // 16x16 one.
        if (plane != 0) {
            int wide = (w & COBJ_FORMAT_CFB_WIDE_BLOCK) != 0;
            *ws = wide ? 3 : 2;
            *hs = wide ? 1 : 2;
        }
        // Tiled headers group superblocks, 8x8 of them for YUV and for formats up to 32 bits, 4x4
        // for larger ones. Both planes grow by the same amount, so they keep covering the same
        // area.
        if (w & COBJ_FORMAT_CFB_TILED_HEADER) {
            uint32_t extra;
            if (cobj_format_is_yuv(w)) {
                extra = 3;
            } else {
                // The layout is switched to linear first because the size query would otherwise
                // answer with the 128 bits of the header.
                cobj_pixel_format lin = cobjp_set_bits(w, COBJ_FORMAT_LAYOUT_SHIFT, 4, COBJ_LAYOUT_LINEAR);
                extra = cobj_format_get_bits_per_block(lin, 0) <= 32 ? 3 : 2;
            }
            *ws += extra;
            *hs += extra;
        }
        return;
    }
    if (layout > 12 || plane > 3)
        return;
    uint32_t a = cobj_layout_shift_table[layout][plane][0];
    uint32_t b = cobj_layout_shift_table[layout][plane][1];
    if (a == 255 || b == 255)
        return;
    // Compressed formats use shifts smaller by 2, clamped at 0, in the non-linear layouts: 4 and 3
    // become 2 and 1.
    if (layout != COBJ_LAYOUT_LINEAR && (cobjp_row_flags(w) & COBJ_FORMAT_FLAG_COMPRESSED)) {
        a = a >= 2 ? a - 2 : 0;
        b = b >= 2 ? b - 2 : 0;
    }
    *ws = a;
    *hs = b;
}

uint32_t cobj_format_get_layout_shifts(cobj_pixel_format w, uint32_t plane)
{
    uint32_t ws, hs;
    cobjp_layout_shifts(w, plane, &ws, &hs);
    return hs * 256 + ws;
}

// Scales the block by the layout shifts. A wide data plane gives 4 << 3 by 4 << 1, so 32x8, the
// same area its header covers.
void cobj_format_get_plane_block_info(cobj_pixel_format w, uint32_t plane, cobj_extent3 *block,
                                      uint32_t shifts[2])
{
    uint32_t ws, hs;
    cobjp_layout_shifts(w, plane, &ws, &hs);
    cobj_extent3 b = cobj_format_get_block_size(w, plane);
    block->width = b.width << ws;
    block->height = b.height << hs;
    block->depth = b.depth;
    if (shifts) {
        shifts[0] = ws;
        shifts[1] = hs;
    }
}

uint32_t cobj_format_get_plane_block_size(cobj_pixel_format w, uint32_t plane, cobj_extent3 *block)
{
    uint32_t shifts[2];
    cobj_extent3 tmp;
    // The extent is computed in any case, so a caller who doesn't want it gets a scratch variable.
    if (!block)
        block = &tmp;
    cobj_format_get_plane_block_info(w, plane, block, shifts);
    uint32_t total = shifts[0] + shifts[1];
    if (cobj_format_layout(w) == COBJ_LAYOUT_CFB) {
        /* One 128-bit header per superblock of the layout block. */
        if (plane == 0)
            return 128u << total;
        if (plane != 1)
            return 0;
        // Data is rounded up to 1024 bits per superblock. With 96 bits per block, 96 << 4 = 1536
        // becomes 2048. With tiled headers the unit grows with the group, which equals rounding
        // each superblock by itself.
        uint32_t bits = cobj_format_get_bits_per_block(w, 1) << total;
        uint32_t unit = 1024;
        if ((w & COBJ_FORMAT_CFB_TILED_HEADER) && total >= 4)
            unit = 1024u << (total - 4);
        return (bits + unit - 1) / unit * unit;
    }
    return cobj_format_get_bits_per_block(w, plane) << total;
}

void cobj_round_to_byte_multiple(uint32_t *bits, cobj_extent3 *extent)
{
    uint32_t b = *bits;
    if (b == 0)
        return;
    uint32_t sum = b, factor = 1;
    // Whole units are added until the total fills bytes, and the width grows by the same factor:
    // 12 bits for width 1 become 24 bits for width 2. Eight units are enough for any size.
    while (sum % 8 != 0) {
        sum += b;
        ++factor;
    }
    *bits = sum;
    if (extent)
        extent->width *= factor;
}

// The returned bytes belong to the extent after rounding, which may be wider than the layout
// block, so use the two together.
uint32_t cobj_format_get_plane_block_bytes(cobj_pixel_format w, uint32_t plane, cobj_extent3 *block)
{
    cobj_extent3 tmp;
    if (!block)
        block = &tmp;
    uint32_t bits = cobj_format_get_plane_block_size(w, plane, block);
    cobj_round_to_byte_multiple(&bits, block);
    return bits / 8;
}

// Results are log2 of bytes. In both pairs index 0 is `e` and index 1 is `d`, and `e` is not below
// `d`. They start from the base value `c`, and each step can raise but not lower them.
void cobj_format_get_alignment_log2(cobj_pixel_format w, uint32_t plane, uint32_t flags,
                                    uint8_t out_a[2], uint8_t out_b[2])
{
    const uint32_t layout = cobj_format_layout(w);
    const int cfb = layout == COBJ_LAYOUT_CFB;
    const cobj_format_info *row = cobj_format_get_info(w);
    int mode = -1;
    // When several usages are set the first match picks the base rule. The flags are tested again
    // further down, so the others can still raise the result.
    if (flags & COBJ_USAGE_FOOTPRINT)
        mode = 0;
    else if (flags & (COBJ_USAGE_BLOCK_ALIGN | COBJ_USAGE_ROW64))
        mode = 1;
    else if (flags & COBJ_USAGE_MODE2)
        mode = 2;

    // Turns log2 of bits into log2 of bytes: 64 bits is 6 and gives 3. Sizes below a byte give 0.
    auto from_v = [](uint32_t v) -> uint32_t { return v > 3 ? v - 3 : 0; };
    uint32_t c = 0;
    if (mode >= 0) {
        if (cfb) {
            // 4 stands for 16 bytes, the size of one 128-bit header.
            c = plane == 0 ? 4 : 0;
        } else if (!row) {
            cobjp_encoded e = cobjp_decode_encoded(cobj_format_id(w));
            uint32_t s = e.log2_bits, n = e.count;
            // Log2 of the whole pixel for one, two or four components. Three have no power-of-two
            // total, so the size of a single component is used.
            uint32_t packed = n == 2 ? s + 1 : n == 4 ? s + 2 : s;
            if (mode == 0)
                c = 6;
            else if (mode == 1)
                c = from_v(packed);
            else if (e.bits >= 8)
                c = from_v(s);
            else
                c = (n == 1 || n == 3) ? 0 : from_v(packed);
        } else {
            uint32_t bpb = cobj_format_get_bits_per_block(w, plane);
            // The two rules rank differently by mode: mode 1 prefers the whole block, mode 2 the
            // single component. Four 8-bit components give 2 in mode 1 and 0 in mode 2. A 96-bit
            // block of 32-bit components fails the block rule and gives 2 in both.
            int block_rule = bpb != 0 && (bpb & (bpb - 1)) == 0;
            uint32_t comp0 = (uint32_t)row->components[0].bits + row->components[0].extra_bits;
            int comp_rule = (row->flags & COBJ_FORMAT_FLAG_EQUAL_BYTES) && comp0 >= 8;
            if (mode == 0) {
                c = bpb % 8 != 0 ? 0 : row->plane_count == 1 ? 6 : 4;
            } else if (mode == 1) {
                c = block_rule ? from_v(cobjp_floor_log2(bpb))
                    : comp_rule ? from_v(cobjp_floor_log2(comp0)) : 0;
            } else {
                c = comp_rule ? from_v(cobjp_floor_log2(comp0))
                    : block_rule ? from_v(cobjp_floor_log2(bpb)) : 0;
            }
        }
    }

    uint32_t d = c;
    // Row usages need 64 bytes. In the compressed-framebuffer layout this concerns the header
    // plane and has its own flag.
    if ((cfb && (flags & COBJ_USAGE_CFB_ROWS) && plane == 0) || (!cfb && (flags & COBJ_USAGE_ROW64)))
        d = cobjp_raise(d, 6);

    const uint32_t any = COBJ_USAGE_FOOTPRINT | COBJ_USAGE_MODE2 | COBJ_USAGE_BLOCK_ALIGN |
                         COBJ_USAGE_ROW64 | COBJ_USAGE_CFB_ROWS;
    uint32_t e = d;
    if (flags & any) {
        uint32_t x = 0;
        // Header data needs 16 bytes. Block data needs 64, or 4096 when the headers are tiled.
        if (cfb)
            x = plane == 0 ? 4 : (w & COBJ_FORMAT_CFB_TILED_HEADER) ? 12 : 6;
        if (x >= d)
            e = x;
    }
    if (flags & COBJ_USAGE_FOOTPRINT) {
        if ((row && (row->flags & (COBJ_FORMAT_FLAG_BLOCK_2D | COBJ_FORMAT_FLAG_BLOCK_3D))) ||
            (cfb && plane == 0))
            e = cobjp_raise(e, 6);
    }
    if (flags & COBJ_USAGE_MODE2)
        e = cobjp_raise(e, 6);

    out_a[0] = (uint8_t)e;
    out_a[1] = (uint8_t)d;
    // The second pair is the first raised to at least 64 bytes when a usage is given. In the
    // compressed-framebuffer layout `d` is left as it is.
    if (flags & any) {
        out_b[0] = (uint8_t)cobjp_raise(e, 6);
        out_b[1] = (uint8_t)(cfb ? d : cobjp_raise(d, 6));
    } else {
        out_b[0] = (uint8_t)e;
        out_b[1] = (uint8_t)d;
    }
}
