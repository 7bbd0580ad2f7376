/* Copy fast path: one-slice copies between the linear and tiled layouts, and
 * into mirrored, rotated or transposed linear destinations, through the
 * fixed kernels. Every refusal happens before the first kernel call. */
#include "surface/include/zuno_cobj_copy.h"

namespace {

// The source layout comes first: LT copies linear to tiled, TL tiled to linear.
enum cobjp_pair { LL, TT, LT, TL };
enum cobjp_orientation { NORMAL, ROTATED, MIRRORED, TRANSPOSED };

inline uint8_t *cobjp_ptr(uint64_t a)
{
    return reinterpret_cast<uint8_t *>((uintptr_t)a);
}

/* `count` 8-bit elements with red, green and blue whole bytes in the
 * elements `el`. */
bool cobjp_rgb_bytes(const cobj_component_info &ci, uint32_t count, const uint32_t el[3])
{
    if (ci.element_count != count || ci.element_log2 != 3)
        return false;
    for (int c = 0; c < 3; ++c)
        if (ci.channel[c].element != el[c] || ci.channel[c].bits != 8 || ci.channel[c].offset != 0)
            return false;
    return true;
}

// A channel of zero bits takes no storage. This is what tells a four-byte format with an unused
// byte from one with real alpha.
bool cobjp_alpha_is_constant(const cobj_channel_info &a)
{
    return a.element == 0 && a.offset == 0 && a.bits == 0;
}

bool cobjp_alpha_in_3(const cobj_channel_info &a)
{
    return a.element == 3 && a.bits == 8 && a.offset == 0;
}

/* Kernel kind for two formats, or -1. */
int cobjp_select_kind(const cobj_image_desc *dst, const cobj_image_desc *src)
{
    // Formats that are copy compatible need no channel work, so the block size alone picks the
    // kernel. A size without a kernel falls through to the channel tests.
    if (cobj_format_is_copy_compatible(dst->format, src->format, nullptr)) {
        switch (cobj_format_get_bits_per_block(dst->format, 0)) {
        case 8: return COBJ_KIND_COPY8;
        case 16: return COBJ_KIND_COPY16;
        case 24: return COBJ_KIND_COPY24;
        case 32: return COBJ_KIND_COPY32;
        case 48: return COBJ_KIND_COPY48;
        case 64: return COBJ_KIND_COPY64;
        case 96: return COBJ_KIND_COPY96;
        case 128: return COBJ_KIND_COPY128;
        default: break;
        }
    }
    // Indexed by channel, giving the element that holds it: in bgr, red sits in element 2 and blue
    // in element 0.
    static const uint32_t rgb[3] = {0, 1, 2}, bgr[3] = {2, 1, 0};
    cobj_component_info d, s;
    cobj_format_get_component_info(dst->format, &d);
    cobj_format_get_component_info(src->format, &s);
    if (cobjp_rgb_bytes(d, 4, rgb) && cobjp_alpha_in_3(d.channel[3])) {
        if (cobjp_rgb_bytes(s, 3, rgb) && cobjp_alpha_is_constant(s.channel[3]))
            return COBJ_KIND_RGB_RGBA;
        if (cobjp_rgb_bytes(s, 4, bgr) && cobjp_alpha_in_3(s.channel[3]))
            return COBJ_KIND_SWAP_RB;
        if (cobjp_rgb_bytes(s, 4, rgb) && cobjp_alpha_is_constant(s.channel[3]))
            return COBJ_KIND_RGBX_RGBA;
        return -1;
    }
    // A destination with blue first is served only from a red-first source with real alpha; a
    // source without alpha gets no kernel here.
    if (cobjp_rgb_bytes(d, 4, bgr) && cobjp_alpha_in_3(d.channel[3]) && cobjp_rgb_bytes(s, 4, rgb) &&
        cobjp_alpha_in_3(s.channel[3]))
        return COBJ_KIND_SWAP_RB;
    return -1;
}

// The bulk kernel is given multiples of 16 elements only and the rest kernel 1 to 15: n = 37 makes
// a run of 32 and a rest of 5. The two element sizes differ for kinds that expand, so each pointer
// advances by its own.
void cobjp_run(const cobj_kernels_run &k, uint8_t *d, const uint8_t *s, size_t n, uint32_t sb, uint32_t db)
{
    size_t bulk = n & ~(size_t)15;
    if (bulk)
        k.run(d, s, bulk);
    if (n & 15)
        k.rest(d + bulk * db, s + bulk * sb, n & 15);
}

// d is the destination of the first source element and later ones lie at lower addresses, so the
// rest starts bulk * db bytes below d while the source moves forward.
void cobjp_mirror_run(const cobj_kernels_run &k, uint8_t *d, const uint8_t *s, size_t n, uint32_t sb,
                      uint32_t db)
{
    size_t bulk = n & ~(size_t)15;
    if (bulk)
        k.run(d, s, bulk);
    if (n & 15)
        k.rest(d - (ptrdiff_t)(bulk * db), s + bulk * sb, n & 15);
}

/* Rotated and transposed destinations: 8 x 8 squares in row-major order. */
void cobjp_squares(const cobj_kernels_square &k, uint8_t *d, ptrdiff_t step, ptrdiff_t band_advance,
                   ptrdiff_t kernel_step, const uint8_t *s, ptrdiff_t sp, uint32_t sb, uint32_t w, uint32_t h)
{
    // A region of 20 x 10 gives one band of two whole squares and a part 4 wide, then a last band
    // 2 high.
    uint32_t bands = h / 8, whole = w / 8, wrest = w % 8, hrest = h % 8;
    for (uint32_t b = 0; b < bands; ++b) {
        uint8_t *dd = d;
        const uint8_t *ss = s;
        for (uint32_t q = 0; q < whole; ++q) {
            k.square(dd, kernel_step, ss, sp);
            // step is the destination distance between neighbouring source columns, and
            // band_advance the distance for eight source rows. Both may be negative.
            dd += 8 * step;
            ss += 8 * sb;
        }
        if (wrest)
            k.part(dd, kernel_step, ss, sp, wrest, 8);
        d += band_advance;
        s += 8 * sp;
    }
    if (hrest) {
        uint8_t *dd = d;
        const uint8_t *ss = s;
        for (uint32_t q = 0; q < whole; ++q) {
            k.part(dd, kernel_step, ss, sp, 8, hrest);
            dd += 8 * step;
            ss += 8 * sb;
        }
        if (wrest)
            k.part(dd, kernel_step, ss, sp, wrest, hrest);
    }
}

bool cobjp_aligned(const cobj_image_desc *d)
{
    return d->address % 4 == 0 && d->row_pitch_bits % 32 == 0;
}

} // namespace

// Cuts a run into the part before the first tile edge, whole tiles, and the part after the last
// edge, which always add up to length. Offset 5, length 40 and side 16 give head 11, whole 1, tail
// 13. An offset on a tile edge gives head 0.
cobj_span cobj_span_split(uint32_t offset, uint32_t length, uint32_t log2_side)
{
    const uint32_t t = 1u << log2_side;
    cobj_span s;
    s.head = (t - offset) & (t - 1);
    if (s.head < length) {
        s.tail = (offset + length) & (t - 1);
        s.whole = (length - s.head - s.tail) >> log2_side;
    } else {
        // The run ends at or before the first tile edge, so all of it is head: offset 3 and length
        // 5 in a tile of 16 give head 5. A length of 0 also ends here, with all parts zero.
        s.head = length;
        s.whole = 0;
        s.tail = 0;
    }
    return s;
}

// Copies a piece that lies in one source tile but may cross the edges of destination tiles,
// touching up to four of them. w and h must not exceed 16, or the second part would run past the
// neighbouring tile.
void cobj_tile_piece_split(uint8_t *dst_tile, const uint8_t *src_tile, uint32_t dx, uint32_t dy, uint32_t sx,
                           uint32_t sy, uint32_t w, uint32_t h, const cobj_tile_piece_ctx *ctx)
{
    // With dx = 10 and w = 12, six columns go into this tile and six start at column 0 of the tile
    // to the right.
    const uint32_t w1 = w < 16 - dx ? w : 16 - dx, w2 = w - w1;
    const uint32_t h1 = h < 16 - dy ? h : 16 - dy, h2 = h - h1;
    uint8_t *below = dst_tile + ctx->dst_row_pitch;
    // Neighbouring tiles lie one after the other, 16 * 16 elements apart, while the row pitch
    // leads to the tile below.
    uint8_t *right = dst_tile + 256 * (ptrdiff_t)ctx->dst_bytes;
    ctx->kernel(dst_tile, src_tile, dx, dy, sx, sy, w1, h1);
    if (h2)
        ctx->kernel(below, src_tile, dx, 0, sx, sy + h1, w1, h2);
    if (w2) {
        ctx->kernel(right, src_tile, 0, dy, sx + w1, sy, w2, h1);
        if (h2)
            ctx->kernel(right + ctx->dst_row_pitch, src_tile, 0, 0, sx + w1, sy + h1, w2, h2);
    }
}

// Returns 0 when the copy is done and 3 when it refuses, after which the caller tries a slower
// path. Keep new refusals ahead of the first write. The origin and region count blocks, not
// pixels.
int cobj_image_copy_fast(const cobj_image_desc *dst, const cobj_origin3 *dorg, const cobj_image_desc *src,
                         const cobj_region *reg)
{
    /* 1. What the fast path never handles. */
    if (cobj_format_is_special_95(src->format) || cobj_format_is_yuv(src->format) ||
        cobj_format_is_yuv(dst->format) || dorg->z != 0 || reg->z != 0 || reg->depth != 1)
        return 3;

    /* 2. Kernel kind. */
    const int kind = cobjp_select_kind(dst, src);
    if (kind < 0)
        return 3;

    /* 3. Layout pair. */
    const uint32_t sl = cobj_format_layout(src->format), dl = cobj_format_layout(dst->format);
    cobjp_pair pair;
    if (sl == COBJ_LAYOUT_LINEAR && dl == COBJ_LAYOUT_LINEAR)
        pair = LL;
    else if (sl == COBJ_LAYOUT_TILED && dl == COBJ_LAYOUT_TILED)
        pair = TT;
    else if (sl == COBJ_LAYOUT_LINEAR && dl == COBJ_LAYOUT_TILED)
        pair = LT;
    else if (sl == COBJ_LAYOUT_TILED && dl == COBJ_LAYOUT_LINEAR)
        pair = TL;
    else
        return 3;

    /* 4. The source must be walked element by element. */
    if ((int64_t)src->element_step_bits != (int64_t)cobj_format_get_plane_block_size(src->format, 0, nullptr))
        return 3;

    /* 5. Orientation and square tiles. */
    const int64_t b = cobj_format_get_plane_block_size(dst->format, 0, nullptr);
    // Found from which destination step equals one element, plus or minus. For 32-bit elements, an
    // element step of 32 is NORMAL and -32 MIRRORED; a row pitch of -32 is ROTATED and 32
    // TRANSPOSED. The element step is tested first, so an image whose rows are one element apart
    // is still NORMAL if its element step matches.
    cobjp_orientation orient;
    if (dst->element_step_bits == b)
        orient = NORMAL;
    else if (dst->row_pitch_bits == -b)
        orient = ROTATED;
    else if (dst->element_step_bits == -b)
        orient = MIRRORED;
    else if (dst->row_pitch_bits == b)
        orient = TRANSPOSED;
    else
        return 3;
    if (orient != NORMAL && pair != LL)
        return 3;
    cobj_extent3 lb;
    uint32_t shifts[2] = {0, 0};
    // Fills the log2 tile sides from the source when that is tiled, otherwise from the
    // destination. The values mean nothing for LL, which is why the test below leaves it out.
    cobj_format_get_plane_block_info((pair == TT || pair == TL) ? src->format : dst->format, 0, &lb, shifts);
    if (pair != LL && shifts[0] != shifts[1])
        return 3;

    /* 6. Compressed sources go only linear to linear or linear to tiled. */
    if (cobj_format_is_compressed(src->format) && pair != LL && pair != LT)
        return 3;

    /* 7. Aligned 32-bit access on the tiled side. */
    const bool word_kind = kind <= COBJ_KIND_COPY16 || kind == COBJ_KIND_COPY64;
    if (pair == LT && (word_kind || kind == COBJ_KIND_COPY128) && !cobjp_aligned(dst))
        return 3;
    if (pair == TL && (word_kind || kind == COBJ_KIND_COPY128) && !cobjp_aligned(src))
        return 3;
    // Unlike the other kinds tested here, the 128-bit copy needs the linear side aligned as well.
    if ((pair == LT || pair == TL) && kind == COBJ_KIND_COPY128 && !(cobjp_aligned(dst) && cobjp_aligned(src)))
        return 3;

    /* 8. Traversal. */
    const uint32_t sb = cobj_kernel_src_bytes[kind], db = cobj_kernel_dst_bytes[kind];
    const ptrdiff_t sp = src->row_pitch_bits / 8, dp = dst->row_pitch_bits / 8;
    const uint32_t w = reg->width, h = reg->height;
    // An empty region succeeds before any kernel is looked up, but only after the format, layout
    // and alignment checks, which may still refuse it.
    if (w == 0 || h == 0)
        return 0;
    uint64_t stream_threshold;
    const cobj_kernel_set *ks = cobj_kernels_active(&stream_threshold);
    /* Destinations larger than the last-level cache are written past it when
     * the set has a streaming form of the bulk kernel. */
    const bool big = (uint64_t)w * h * db > stream_threshold;

    if (pair == LL) {
        // The products are made in ptrdiff_t so that a negative row pitch gives a proper backward
        // offset.
        const uint8_t *s = cobjp_ptr(src->address) + (ptrdiff_t)reg->y * sp + (ptrdiff_t)reg->x * sb;
        const ptrdiff_t step = dst->element_step_bits / 8;
        switch (orient) {
        case NORMAL: {
            const cobj_kernels_run &k = ks->ll[kind];
            // A kernel set may leave a kind empty, so each path tests its entries before it
            // writes.
            if (!k.run || !k.rest)
                return 3;
            uint8_t *d = cobjp_ptr(dst->address) + (ptrdiff_t)dorg->y * dp + (ptrdiff_t)dorg->x * db;
            // When neither side has padding, the image is one long run. At 10 x 8 that is five
            // bulk groups of 16, where row by row each 10 would go to the rest kernel.
            if (sp == (ptrdiff_t)w * (ptrdiff_t)sb && dp == (ptrdiff_t)w * (ptrdiff_t)db) {
                const size_t n = (size_t)w * h;
                // Streaming is used only for a destination that starts on a 64-byte boundary, and
                // only if there is at least one bulk group for it to write.
                cobj_run_fn stream = big && (uintptr_t)d % 64 == 0 ? ks->ll_stream[kind] : nullptr;
                if (stream && n >= 16) {
                    cobj_kernels_run ks_run = {stream, k.rest};
                    cobjp_run(ks_run, d, s, n, sb, db);
                    // Ends the streamed writes, and so must follow the last kernel call and come
                    // before the return.
                    ks->stream_end();
                } else {
                    cobjp_run(k, d, s, n, sb, db);
                }
            } else {
                // Rows are run one at a time so that the padding between them is not written.
                for (uint32_t r = 0; r < h; ++r)
                    cobjp_run(k, d + (ptrdiff_t)r * dp, s + (ptrdiff_t)r * sp, w, sb, db);
            }
            return 0;
        }
        case MIRRORED: {
            const cobj_kernels_run &k = ks->mir[kind];
            if (!k.run || !k.rest)
                return 3;
            // The destination's x grows towards lower addresses, so the origin is subtracted.
            uint8_t *d = cobjp_ptr(dst->address) + (ptrdiff_t)dorg->y * dp - (ptrdiff_t)dorg->x * db;
            for (uint32_t r = 0; r < h; ++r)
                cobjp_mirror_run(k, d + (ptrdiff_t)r * dp, s + (ptrdiff_t)r * sp, w, sb, db);
            return 0;
        }
        case ROTATED: {
            const cobj_kernels_square &k = ks->rot[kind];
            if (!k.square || !k.part)
                return 3;
            // Here x moves by the long step and y goes back by one element, as the row pitch is
            // minus one element. Eight source rows therefore move the destination by -8 * db.
            uint8_t *d = cobjp_ptr(dst->address) + (ptrdiff_t)dorg->x * step - (ptrdiff_t)dorg->y * db;
            cobjp_squares(k, d, step, -8 * (ptrdiff_t)db, step, s, sp, sb, w, h);
            return 0;
        }
        case TRANSPOSED: {
            const cobj_kernels_square &k = ks->trn[kind];
            if (!k.square || !k.part)
                return 3;
            uint8_t *d = cobjp_ptr(dst->address) + (ptrdiff_t)dorg->x * step + (ptrdiff_t)dorg->y * db;
            // As for the rotated case, but y moves forward by one element. The kernels are handed
            // the negated step, while cobjp_squares still advances from square to square by the
            // positive one.
            cobjp_squares(k, d, step, 8 * (ptrdiff_t)db, -step, s, sp, sb, w, h);
            return 0;
        }
        }
        return 3;
    }

    if (pair == LT || pair == TL) {
        // v is the log2 of the tile side and T the side in elements. From here both directions
        // share one walk, with t names for the tiled side and l names for the linear side.
        const uint32_t v = shifts[0], T = 1u << v, mask = T - 1;
        const bool to_tile = pair == LT;
        /* The tiled side and the linear side of the copy. */
        const cobj_image_desc *tdesc = to_tile ? dst : src;
        const uint32_t tx = to_tile ? dorg->x : reg->x, ty = to_tile ? dorg->y : reg->y;
        const uint32_t lx = to_tile ? reg->x : dorg->x, ly = to_tile ? reg->y : dorg->y;
        const uint32_t tb = to_tile ? db : sb, lbytes = to_tile ? sb : db;
        const ptrdiff_t tp = to_tile ? dp : sp, lp = to_tile ? sp : dp;
        // A tile is stored in one piece: 16 x 16 elements of 4 bytes take 1024 bytes.
        const ptrdiff_t tile_bytes = (ptrdiff_t)tb * T * T;
        const uint64_t lbase = to_tile ? src->address : dst->address;
        // The high bits of a coordinate pick the tile and the low bits the place inside it: tx =
        // 37 with T = 16 is column 5 of tile 2. trow points to the start of the tile, not to the
        // element, and tp spans a whole row of tiles.
        uint8_t *trow = cobjp_ptr(tdesc->address) + (ptrdiff_t)(ty >> v) * tp + (ptrdiff_t)(tx >> v) * tile_bytes;
        uint8_t *lrow = cobjp_ptr(lbase) + (ptrdiff_t)ly * lp + (ptrdiff_t)lx * lbytes;
        const uint32_t ox = tx & mask, oy = ty & mask;
        const cobj_span xs = cobj_span_split(ox, w, v), ys = cobj_span_split(oy, h, v);

        cobj_kernels_to_tile kt{};
        cobj_kernels_from_tile kf{};
        if (to_tile) {
            // Linear to tiled has kernels for tiles of 4 x 4 and 16 x 16, the other direction only
            // for 16 x 16.
            kt = v == 2 ? ks->lt4[kind] : ks->lt[kind];
            if (!kt.whole || !kt.part || (v != 2 && v != 4))
                return 3;
        } else {
            kf = ks->tl[kind];
            if (!kf.whole || !kf.part || v != 4)
                return 3;
        }
        /* Whole tiles streamed: every destination line they write starts on
         * a 64-byte boundary. */
        bool stream = false;
        if (big && to_tile && ks->lt_stream[kind] && v == 4) {
            // The destination is made of tiles here, so the first tile, the tile size and the
            // pitch must all be multiples of 64 bytes for each later tile to start on a boundary.
            stream = (uintptr_t)trow % 64 == 0 && tp % 64 == 0 && tile_bytes % 64 == 0;
            if (stream)
                kt.whole = ks->lt_stream[kind];
        } else if (big && !to_tile && ks->tl_stream[kind]) {
            // Whole tiles start after the head, so it is that address which must be aligned: a
            // head of 11 elements of 4 bytes moves it by 44 bytes. The pitch test keeps this true
            // for the rows that follow.
            stream = (uintptr_t)(lrow + (ptrdiff_t)xs.head * lbytes) % 64 == 0 && lp % 64 == 0;
            if (stream)
                kf.whole = ks->tl_stream[kind];
        }
        // Kernels take the destination first, so the two pointers change places with the
        // direction.
        auto piece = [&](uint8_t *t, uint8_t *l, uint32_t x0, uint32_t y0, uint32_t pw, uint32_t ph) {
            if (to_tile)
                kt.part(t, l, lp, x0, y0, pw, ph);
            else
                kf.part(l, t, lp, x0, y0, pw, ph);
        };
        // Copies one row of tiles, rows high and starting at in-tile row y0, then moves both row
        // pointers on. The calls must therefore run from top to bottom.
        auto tile_row = [&](uint32_t y0, uint32_t rows) {
            uint8_t *t = trow, *l = lrow;
            if (xs.head) {
                piece(t, l, ox, y0, xs.head, rows);
                t += tile_bytes;
                l += (ptrdiff_t)xs.head * lbytes;
            }
            // The whole-tile kernel always covers T rows, so a partial row of tiles has to go
            // through the piece kernel even where its width is complete.
            if (rows == T && xs.whole) {
                if (to_tile)
                    kt.whole(t, l, lp, xs.whole);
                else
                    kf.whole(l, t, lp, xs.whole);
                t += (ptrdiff_t)xs.whole * tile_bytes;
                l += (ptrdiff_t)xs.whole * T * lbytes;
            } else {
                for (uint32_t i = 0; i < xs.whole; ++i) {
                    piece(t, l, 0, y0, T, rows);
                    t += tile_bytes;
                    l += (ptrdiff_t)T * lbytes;
                }
            }
            if (xs.tail)
                piece(t, l, 0, y0, xs.tail, rows);
            // The tiled side moves by a full row of tiles even after a partial one, since trow
            // stays on tile starts; the linear side moves only by the rows copied.
            trow += tp;
            lrow += (ptrdiff_t)rows * lp;
        };
        // Only the first row of tiles can start inside a tile. With ty = 5, h = 40 and T = 16 the
        // calls copy 11, 16 and 13 rows.
        if (ys.head)
            tile_row(oy, ys.head);
        for (uint32_t i = 0; i < ys.whole; ++i)
            tile_row(0, T);
        if (ys.tail)
            tile_row(0, ys.tail);
        if (stream)
            ks->stream_end();
        return 0;
    }

    /* Tiled to tiled. */
    if (shifts[0] != 4)
        return 3;
    const ptrdiff_t stile = (ptrdiff_t)sb * 256, dtile = (ptrdiff_t)db * 256;
    const uint32_t sox = reg->x & 15, soy = reg->y & 15, dox = dorg->x & 15, doy = dorg->y & 15;
    const uint8_t *sfirst = cobjp_ptr(src->address) + (ptrdiff_t)(reg->y >> 4) * sp + (ptrdiff_t)(reg->x >> 4) * stile;
    uint8_t *dfirst = cobjp_ptr(dst->address) + (ptrdiff_t)(dorg->y >> 4) * dp + (ptrdiff_t)(dorg->x >> 4) * dtile;
    // Cut along the source's tile edges. When the in-tile offsets are equal, the same cuts fit the
    // destination as well.
    const cobj_span xs = cobj_span_split(sox, w, 4), ys = cobj_span_split(soy, h, 4);

    // With equal offsets each source tile lands in exactly one destination tile, so whole tiles
    // can be copied as plain runs of elements without regard to the order inside them.
    if (sox == dox && soy == doy) {
        const cobj_kernels_tt &k = ks->tt[kind];
        if (!k.run || !k.piece)
            return 3;
        const uint8_t *srow = sfirst;
        uint8_t *drow = dfirst;
        auto piece_row = [&](uint32_t y0, uint32_t rows) {
            const uint8_t *s = srow;
            uint8_t *d = drow;
            if (xs.head) {
                k.piece(d, s, sox, y0, xs.head, rows);
                s += stile;
                d += dtile;
            }
            for (uint32_t i = 0; i < xs.whole; ++i, s += stile, d += dtile)
                k.piece(d, s, 0, y0, 16, rows);
            if (xs.tail)
                k.piece(d, s, 0, y0, xs.tail, rows);
            srow += sp;
            drow += dp;
        };
        if (ys.head)
            piece_row(soy, ys.head);
        if (ys.whole) {
            // If both pitches span just the copied tiles, the rows of tiles follow each other
            // without a gap and one call copies them all: 3 rows of 8 tiles are 3 * 8 * 256 = 6144
            // elements.
            if (sp > 0 && dp > 0 && !xs.head && !xs.tail && sp == (ptrdiff_t)xs.whole * stile &&
                dp == (ptrdiff_t)xs.whole * dtile) {
                k.run(drow, srow, (size_t)ys.whole * xs.whole * 256);
                // Moves past the rows just copied, because the tail below starts from srow and
                // drow.
                srow += (ptrdiff_t)ys.whole * sp;
                drow += (ptrdiff_t)ys.whole * dp;
            } else {
                for (uint32_t i = 0; i < ys.whole; ++i) {
                    const uint8_t *s = srow;
                    uint8_t *d = drow;
                    if (xs.head) {
                        k.piece(d, s, sox, 0, xs.head, 16);
                        s += stile;
                        d += dtile;
                    }
                    if (xs.whole) {
                        k.run(d, s, (size_t)xs.whole * 256);
                        s += (ptrdiff_t)xs.whole * stile;
                        d += (ptrdiff_t)xs.whole * dtile;
                    }
                    if (xs.tail)
                        k.piece(d, s, 0, 0, xs.tail, 16);
                    srow += sp;
                    drow += dp;
                }
            }
        }
        if (ys.tail)
            piece_row(0, ys.tail);
        return 0;
    }

    /* Different in-tile offsets: walk the source tiles, each piece cut at the
     * destination tile edges. */
    const cobj_tile_general_fn kg = ks->tg[kind];
    if (!kg)
        return 3;
    // The context carries the destination pitch and element size, which cobj_tile_piece_split
    // needs to reach the neighbouring tiles.
    const cobj_tile_piece_ctx ctx = {dp, db, kg};
    const uint32_t rows_n = (ys.head ? 1 : 0) + ys.whole + (ys.tail ? 1 : 0);
    const uint32_t cols_n = (xs.head ? 1 : 0) + xs.whole + (xs.tail ? 1 : 0);
    // by and bx add up the rows and columns already copied, and so give each piece's place in the
    // destination although the loops count source tiles.
    uint32_t by = 0;
    for (uint32_t ri = 0; ri < rows_n; ++ri) {
        const bool first_row = ri == 0 && ys.head;
        const uint32_t psy = first_row ? soy : 0;
        // A piece is 16 high unless it is the head or the tail; only a head starts at a nonzero
        // in-tile row. Widths follow the same rule below.
        const uint32_t ph = first_row ? ys.head : (ri == rows_n - 1 && ys.tail) ? ys.tail : 16;
        const uint8_t *s = sfirst + (ptrdiff_t)ri * sp;
        uint32_t bx = 0;
        for (uint32_t ci = 0; ci < cols_n; ++ci, s += stile) {
            const bool first_col = ci == 0 && xs.head;
            const uint32_t psx = first_col ? sox : 0;
            const uint32_t pw = first_col ? xs.head : (ci == cols_n - 1 && xs.tail) ? xs.tail : 16;
            const uint32_t ax = dox + bx, ay = doy + by; /* relative to the first destination tile */
            // With sox = 5, dox = 10 and w = 40, the head is 11 wide and the split cuts it into 6
            // and 5. The next piece has ax = 10 + 11 = 21, which is column 5 of destination tile
            // 1, right after those 5.
            uint8_t *d = dfirst + (ptrdiff_t)(ay >> 4) * dp + (ptrdiff_t)(ax >> 4) * dtile;
            cobj_tile_piece_split(d, s, ax & 15, ay & 15, psx, psy, pw, ph, &ctx);
            bx += pw;
        }
        by += ph;
    }
    return 0;
}
