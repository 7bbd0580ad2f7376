/* Surface layout: per-plane description and size computation. */
#include "surface/include/zuno_cobj_layout.h"
#include "surface/src/zuno_surface_priv.h"

namespace {

/* a when a is a multiple of b, b when b is a multiple of a, else a * b. */
uint32_t cobjp_combine(uint32_t a, uint32_t b)
{
    // Zero on either side means no constraint, so the other value wins. With 4 and 16 the second
    // test returns 16; with 4 and 6 neither divides the other and the result is 24.
    if (b == 0 || a % b == 0)
        return a;
    if (a == 0 || b % a == 0)
        return b;
    return a * b;
}

/* The size arithmetic saturates at UINT64_MAX: a plane too large for 64 bits
 * then asks for a size no allocation can satisfy instead of wrapping to a
 * small one. */
uint64_t cobjp_add_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t cobjp_mul_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t cobjp_round_up(uint64_t v, uint64_t a)
{
    uint64_t t;
    if (!a)
        return v;
    // The mask form needs a to be a power of two: v = 100 with a = 64 gives 163 & ~63 = 128. A v
    // that has already saturated stays at UINT64_MAX.
    return __builtin_add_overflow(v, a - 1, &t) ? UINT64_MAX : t & ~(a - 1);
}

/* A stride the caller receives must fit its 32-bit field. */
bool cobjp_fits_i32(int64_t v)
{
    return v >= INT32_MIN && v <= INT32_MAX;
}

uint64_t cobjp_div_up(uint64_t v, uint64_t d)
{
    // A zero divisor yields zero elements instead of a division fault. The sum itself does not
    // saturate; the values passed in here start from 32-bit dimensions.
    return d ? (v + d - 1) / d : 0;
}

} // namespace

void cobj_surface_layout_init(cobj_surface_layout *l, cobj_pixel_format format, uint32_t flags,
                              uint32_t plane)
{
    cobj_format_get_alignment_log2(format, plane, flags, l->align_log2, l->align_log2_raised);
    cobj_extent3 e;
    l->element_bits = cobj_format_get_plane_block_size(format, plane, &e);
    l->element_width = e.width;
    l->element_height = e.height;
    l->element_depth = e.depth;
    // An alignment of 1 rounds nothing. The usage flags and the layout kind below can only tighten
    // these four values.
    l->stride_align_width = 1;
    l->stride_align_height = 1;
    l->size_align_width = 1;
    l->size_align_height = 1;
    // Block and footprint are asked of the format as a whole, without the plane index, so the
    // planes of one format share these alignments.
    if (flags & COBJ_USAGE_BLOCK_ALIGN) {
        cobj_extent3 b = cobj_format_get_block(format);
        l->stride_align_width = cobjp_combine(1, b.width);
        l->stride_align_height = cobjp_combine(1, b.height);
    }
    if (flags & COBJ_USAGE_FOOTPRINT) {
        cobj_extent3 f = cobj_format_get_footprint(format);
        l->size_align_width = cobjp_combine(1, f.width);
        l->size_align_height = cobjp_combine(1, f.height);
    }
    l->tail_padding = (flags & COBJ_USAGE_FOOTPRINT) ? cobj_format_get_tail_padding(format) : 0;
    // Other layouts are complete at this point; what follows only widens the stride alignments.
    if (cobj_format_layout(format) != COBJ_LAYOUT_CFB)
        return;

    // Widens the row alignment, in texels, until a row of plane 0 fills whole alignment units.
    // With 4-byte elements one texel wide and a 64-byte row alignment, that is 64 / 4 * 1 = 16
    // texels.
    if (flags & COBJ_USAGE_CFB_ROWS) {
        uint32_t bits = l->element_bits, width = l->element_width, row_log2 = l->align_log2[1];
        // Other planes use plane 0's element and row alignment too, so that all planes are rounded
        // to the same width in texels.
        if (plane != 0) {
            cobj_extent3 e0;
            uint8_t a[2], b[2];
            bits = cobj_format_get_plane_block_size(format, 0, &e0);
            cobj_format_get_alignment_log2(format, 0, flags, a, b);
            width = e0.width;
            row_log2 = a[1];
        }
        uint32_t bytes = bits / 8;
        uint32_t r = 1u << row_log2;
        // Elements under 8 bits give bytes = 0 and are skipped, which also keeps the division
        // valid. An element as large as the alignment unit needs no widening.
        if (bytes != 0 && bytes < r)
            l->stride_align_width = cobjp_combine(l->stride_align_width, (r / bytes) * width);
    }
    l->stride_align_height = cobjp_combine(l->stride_align_height, 16);
}

// The single byte written is the log2 of the raised plane alignment, the same value compute_size
// uses for a_plane when use_raised is set.
void cobj_format_get_plane_formats(cobj_pixel_format format, uint32_t plane, uint32_t flags,
                                   uint8_t out[1])
{
    cobj_surface_layout l;
    cobj_surface_layout_init(&l, format, flags, plane);
    out[0] = l.align_log2_raised[0];
}

// Strides and size are in-out: a value that is large enough and aligned is kept, otherwise it is
// raised and its bit is set in the result. For 100 x 50 x 1 texels of 32 bits, 64-byte rows, no
// padding and zero strides, a row holds 400 bytes, the row stride becomes 448, and the size is 49
// * 448 + 400 = 22352.
uint32_t cobj_surface_layout_compute_size(const cobj_surface_layout *l, const uint32_t dims[3],
                                          int use_raised, int32_t *row_stride, int32_t *slice_stride,
                                          uint64_t *size, uint64_t *first_offset)
{
    const uint8_t *p = use_raised ? l->align_log2_raised : l->align_log2;
    const uint64_t a_row = 1ull << p[1], a_plane = 1ull << p[0];
    const int64_t r = row_stride ? *row_stride : 0;
    const int64_t s = slice_stride ? *slice_stride : 0;
    uint32_t changed = 0;

    const uint64_t W = cobjp_round_up(dims[0], l->stride_align_width);
    const uint64_t H = cobjp_round_up(dims[1], l->stride_align_height);
    const uint64_t D = dims[2];
    const uint64_t bw = cobjp_div_up(W, l->element_width);
    const uint64_t bh = cobjp_div_up(H, l->element_height);
    const uint64_t bd = cobjp_div_up(D, l->element_depth);
    const uint64_t row_bytes = cobjp_add_sat(cobjp_mul_sat(l->element_bits, bw), 7) / 8;

    /* Strides are kept in 64 bits here; one that does not fit the caller's
     * 32-bit field makes the plane unrepresentable (see below). */
    int64_t row = 0;
    uint64_t slice_base = 0;
    // A single row with no given stride keeps stride 0, since nothing is ever stepped over.
    if (r != 0 || bh > 1) {
        uint64_t m = (uint64_t)(r < 0 ? -r : r);
        uint64_t need = cobjp_round_up(m > row_bytes ? m : row_bytes, a_row);
        row = r;
        // m is below need when the given stride is too short or unaligned. The sign survives the
        // correction, so -400 becomes -448 and the plane stays bottom-up.
        if (m < need)
            row = need > (uint64_t)INT64_MAX ? INT64_MAX : r < 0 ? -(int64_t)need : (int64_t)need;
        if (row != r)
            changed |= COBJ_LAYOUT_ROW_STRIDE_CHANGED;
        slice_base = cobjp_mul_sat((uint64_t)(row < 0 ? -row : row), bh ? bh - 1 : 0);
    }
    int64_t slice = 0;
    if (s != 0 || bd > 1) {
        uint64_t m = (uint64_t)(s < 0 ? -s : s);
        // The last row counts only its own bytes, not a full stride: 21952 + 400 = 22352 in the
        // example above, which a 4096-byte plane alignment turns into a slice stride of 24576.
        uint64_t want = cobjp_add_sat(slice_base, row_bytes);
        uint64_t need = cobjp_round_up(m > want ? m : want, a_plane);
        slice = s;
        if (m < need)
            slice = need > (uint64_t)INT64_MAX ? INT64_MAX : s < 0 ? -(int64_t)need : (int64_t)need;
        if (slice != s)
            changed |= COBJ_LAYOUT_SLICE_STRIDE_CHANGED;
    }

    // Footprint rounding enlarges only the memory asked for; the strides above were settled
    // without it.
    const uint64_t W2 = cobjp_round_up(W, l->size_align_width);
    const uint64_t H2 = cobjp_round_up(H, l->size_align_height);
    const uint64_t sw = cobjp_div_up(W2, l->element_width);
    const uint64_t sh = cobjp_div_up(H2, l->element_height);
    const uint64_t sd = cobjp_div_up(D, l->element_depth);
    // The zero checks keep an empty dimension from wrapping to a huge count.
    const uint64_t rows_below = sh ? sh - 1 : 0, slices_below = sd ? sd - 1 : 0;
    const uint64_t row_span = cobjp_mul_sat(rows_below, (uint64_t)(row < 0 ? -row : row));
    const uint64_t slice_span = cobjp_mul_sat(slices_below, (uint64_t)(slice < 0 ? -slice : slice));

    // A negative stride places later rows or slices before the first element, so its span goes to
    // below; a positive one extends the space after it.
    uint64_t below = 0, extent = cobjp_add_sat(cobjp_mul_sat(l->element_bits, sw), 7) / 8;
    if (row < 0)
        below = cobjp_add_sat(below, row_span);
    else
        extent = cobjp_add_sat(extent, row_span);
    if (slice < 0)
        below = cobjp_add_sat(below, slice_span);
    else
        extent = cobjp_add_sat(extent, slice_span);
    // Rounding keeps the first element on a plane boundary while leaving room for everything below
    // it. With a row stride of -448 and 50 rows, below is 21952 and the offset becomes 24576 for
    // 4096-byte planes.
    uint64_t offset = cobjp_round_up(below, a_plane);
    uint64_t total = cobjp_add_sat(cobjp_add_sat(offset, l->tail_padding), extent);

    /* A stride beyond 32 bits cannot be handed back: the given stride is
     * left as it was with its change bit set, and the size saturates so that
     * no allocation is made for a layout the caller could not address. */
    const bool row_lost = row_stride && !cobjp_fits_i32(row);
    const bool slice_lost = slice_stride && !cobjp_fits_i32(slice);
    if (row_lost || slice_lost) {
        if (row_lost) {
            row = r;
            changed |= COBJ_LAYOUT_ROW_STRIDE_CHANGED;
        }
        if (slice_lost) {
            slice = s;
            changed |= COBJ_LAYOUT_SLICE_STRIDE_CHANGED;
        }
        offset = UINT64_MAX;
        total = UINT64_MAX;
    }

    if (size && *size < total) {
        *size = total;
        changed |= COBJ_LAYOUT_SIZE_RAISED;
    }
    // The casts lose nothing, because a stride that did not fit was put back to the caller's value
    // above.
    if (row_stride)
        *row_stride = (int32_t)row;
    if (slice_stride)
        *slice_stride = (int32_t)slice;
    if (first_offset)
        *first_offset = offset;
    return changed;
}
