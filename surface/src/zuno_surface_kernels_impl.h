/* The copy kernels' per-texel operations and their portable loops, shared
 * by the translation units that build the kernel sets (the baseline one and
 * those compiled for wider vector units).
 *
 * Everything here has internal linkage on purpose: each kernel-set file is
 * compiled for its own instruction set, and a template instance shared
 * across them could let the linker keep the wider-ISA copy for every set. */
#ifndef ZUNO_SURFACE_KERNELS_IMPL_H
#define ZUNO_SURFACE_KERNELS_IMPL_H

#include "surface/include/zuno_cobj_copy.h"

#include <string.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "texel byte order");

#define COBJP_RESTRICT __restrict__

namespace {

template <unsigned B>
struct cobjp_op_copy {
    static constexpr unsigned sb = B, db = B;
    static inline void apply(uint8_t *COBJP_RESTRICT d, const uint8_t *COBJP_RESTRICT s)
    {
        memcpy(d, s, B);
    }
};

/* Kind 0: the first and third bytes change places. */
struct cobjp_op_swap_rb {
    static constexpr unsigned sb = 4, db = 4;
    static inline void apply(uint8_t *COBJP_RESTRICT d, const uint8_t *COBJP_RESTRICT s)
    {
        uint32_t v;
        memcpy(&v, s, 4);
        v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
        memcpy(d, &v, 4);
    }
};

/* Kind 1: the fourth byte becomes 255. */
struct cobjp_op_rgbx {
    static constexpr unsigned sb = 4, db = 4;
    static inline void apply(uint8_t *COBJP_RESTRICT d, const uint8_t *COBJP_RESTRICT s)
    {
        uint32_t v;
        memcpy(&v, s, 4);
        v |= 0xff000000u;
        memcpy(d, &v, 4);
    }
};

/* Kind 2: three bytes in, a fourth of 255 added. */
struct cobjp_op_rgb {
    static constexpr unsigned sb = 3, db = 4;
    static inline void apply(uint8_t *COBJP_RESTRICT d, const uint8_t *COBJP_RESTRICT s)
    {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
    }
};

template <class Op>
struct cobjp_is_plain_copy {
    static constexpr bool value = false;
};
template <unsigned B>
struct cobjp_is_plain_copy<cobjp_op_copy<B>> {
    static constexpr bool value = true;
};

/* --- linear runs --- */

template <class Op>
void cobjp_ll_run(uint8_t *COBJP_RESTRICT dst, const uint8_t *COBJP_RESTRICT src, size_t n)
{
    if (cobjp_is_plain_copy<Op>::value) {
        memcpy(dst, src, n * Op::db);
        return;
    }
    size_t groups = n / 16;
    for (size_t g = 0; g < groups; ++g) {
        for (unsigned i = 0; i < 16; ++i)
            Op::apply(dst + i * Op::db, src + i * Op::sb);
        dst += 16 * Op::db;
        src += 16 * Op::sb;
    }
    for (size_t i = 0; i < n % 16; ++i)
        Op::apply(dst + i * Op::db, src + i * Op::sb);
}

template <class Op>
void cobjp_ll_rest(uint8_t *COBJP_RESTRICT dst, const uint8_t *COBJP_RESTRICT src, size_t n)
{
    if (cobjp_is_plain_copy<Op>::value) {
        memcpy(dst, src, n * Op::db);
        return;
    }
    for (size_t i = 0; i < n; ++i)
        Op::apply(dst + i * Op::db, src + i * Op::sb);
}

/* Mirrored: texel i lands i texels to the left of dst. */
template <class Op>
void cobjp_mir_run(uint8_t *COBJP_RESTRICT dst, const uint8_t *COBJP_RESTRICT src, size_t n)
{
    size_t groups = n / 16;
    for (size_t g = 0; g < groups; ++g) {
        for (unsigned i = 0; i < 16; ++i)
            Op::apply(dst - (ptrdiff_t)(i * Op::db), src + i * Op::sb);
        dst -= 16 * Op::db;
        src += 16 * Op::sb;
    }
    for (size_t i = 0; i < n % 16; ++i)
        Op::apply(dst - (ptrdiff_t)(i * Op::db), src + i * Op::sb);
}

template <class Op>
void cobjp_mir_rest(uint8_t *COBJP_RESTRICT dst, const uint8_t *COBJP_RESTRICT src, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        Op::apply(dst - (ptrdiff_t)(i * Op::db), src + i * Op::sb);
}

/* --- rotated and transposed squares --- */

/* Source row r, column c goes to dst + c * step + r * row_dir. */
template <class Op, int RowDir>
inline void cobjp_square(uint8_t *dst, ptrdiff_t step, const uint8_t *src, ptrdiff_t pitch, uint32_t w,
                         uint32_t h)
{
    for (uint32_t r = 0; r < h; ++r) {
        const uint8_t *s = src + (ptrdiff_t)r * pitch;
        uint8_t *d = dst + RowDir * (ptrdiff_t)r * (ptrdiff_t)Op::db;
        for (uint32_t c = 0; c < w; ++c)
            Op::apply(d + (ptrdiff_t)c * step, s + c * Op::sb);
    }
}

template <class Op>
void cobjp_rot_square(uint8_t *dst, ptrdiff_t step, const uint8_t *src, ptrdiff_t pitch)
{
    cobjp_square<Op, -1>(dst, step, src, pitch, 8, 8);
}

template <class Op>
void cobjp_rot_part(uint8_t *dst, ptrdiff_t step, const uint8_t *src, ptrdiff_t pitch, uint32_t w, uint32_t h)
{
    cobjp_square<Op, -1>(dst, step, src, pitch, w, h);
}

/* The transposed kernels receive the negated destination step. */
template <class Op>
void cobjp_trn_square(uint8_t *dst, ptrdiff_t neg_step, const uint8_t *src, ptrdiff_t pitch)
{
    cobjp_square<Op, 1>(dst, -neg_step, src, pitch, 8, 8);
}

template <class Op>
void cobjp_trn_part(uint8_t *dst, ptrdiff_t neg_step, const uint8_t *src, ptrdiff_t pitch, uint32_t w,
                    uint32_t h)
{
    cobjp_square<Op, 1>(dst, -neg_step, src, pitch, w, h);
}

/* --- tiles ---
 * The tile order stores every 4 x 4 square of texels at a multiple of 4 as
 * 16 consecutive elements, and the 16 squares of a tile follow the same
 * pattern one level up. The whole-tile kernels therefore move 4 x 4 blocks
 * whose element offsets are compile-time constants. */

/* N(x, y) of the tile order for x, y < 4, indexed y * 4 + x; it is also the
 * number of the 4 x 4 block at block column x, block row y of a tile. */
constexpr uint8_t cobjp_quad_order[16] = {0, 1, 4, 5, 3, 2, 7, 6, 12, 13, 8, 9, 15, 14, 11, 10};

template <class Op>
inline void cobjp_lt_block(uint8_t *COBJP_RESTRICT t, const uint8_t *COBJP_RESTRICT s, ptrdiff_t pitch)
{
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c)
            Op::apply(t + cobjp_quad_order[r * 4 + c] * Op::db, s + (ptrdiff_t)r * pitch + c * Op::sb);
}

template <class Op>
inline void cobjp_tl_block(uint8_t *COBJP_RESTRICT d, const uint8_t *COBJP_RESTRICT t, ptrdiff_t pitch)
{
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c)
            Op::apply(d + (ptrdiff_t)r * pitch + c * Op::db, t + cobjp_quad_order[r * 4 + c] * Op::sb);
}

template <class Op>
void cobjp_lt_whole(uint8_t *COBJP_RESTRICT tile, const uint8_t *COBJP_RESTRICT src, ptrdiff_t pitch,
                    uint32_t tiles)
{
    for (; tiles; --tiles, tile += 256 * Op::db, src += 16 * Op::sb)
        for (unsigned by = 0; by < 4; ++by)
            for (unsigned bx = 0; bx < 4; ++bx)
                cobjp_lt_block<Op>(tile + cobjp_quad_order[by * 4 + bx] * 16 * Op::db,
                                   src + (ptrdiff_t)(4 * by) * pitch + 4 * bx * Op::sb, pitch);
}

/* Tiles of 4 x 4 compression blocks: one block of the tile order. */
template <class Op>
void cobjp_lt4_whole(uint8_t *COBJP_RESTRICT tile, const uint8_t *COBJP_RESTRICT src, ptrdiff_t pitch,
                     uint32_t tiles)
{
    for (; tiles; --tiles, tile += 16 * Op::db, src += 4 * Op::sb)
        cobjp_lt_block<Op>(tile, src, pitch);
}

template <class Op>
void cobjp_lt_part(uint8_t *COBJP_RESTRICT tile, const uint8_t *COBJP_RESTRICT src, ptrdiff_t pitch,
                   uint32_t x0, uint32_t y0, uint32_t w, uint32_t h)
{
    const uint8_t *order = cobj_tile_order + y0 * 16 + x0;
    for (uint32_t r = 0; r < h; ++r, order += 16, src += pitch)
        for (uint32_t c = 0; c < w; ++c)
            Op::apply(tile + order[c] * Op::db, src + c * Op::sb);
}

template <class Op>
void cobjp_tl_whole(uint8_t *COBJP_RESTRICT dst, const uint8_t *COBJP_RESTRICT tile, ptrdiff_t pitch,
                    uint32_t tiles)
{
    for (; tiles; --tiles, dst += 16 * Op::db, tile += 256 * Op::sb)
        for (unsigned by = 0; by < 4; ++by)
            for (unsigned bx = 0; bx < 4; ++bx)
                cobjp_tl_block<Op>(dst + (ptrdiff_t)(4 * by) * pitch + 4 * bx * Op::db,
                                   tile + cobjp_quad_order[by * 4 + bx] * 16 * Op::sb, pitch);
}

/* Runs of whole tiles for the vector sets, in bands: a block row (four
 * linear rows) across up to cobjp_band_tiles tiles before the next block
 * row. Tile by tile, the sixteen rows of a tile are live at once, and with a
 * power-of-two pitch they all fall into one set of the first-level cache
 * (sixteen lines for eight ways); a band keeps four rows live and runs along
 * them. Band is a struct with `template <unsigned By> static void row(tiled,
 * linear, pitch, n)` handling block row By of n tiles, and the steps
 * `tile_bytes` and `linear_bytes` from one tile to the next. */
constexpr uint32_t cobjp_band_tiles = 16;

template <class Band, class T, class L>
inline void cobjp_band_run(T *tiled, L *linear, ptrdiff_t pitch, uint32_t tiles)
{
    while (tiles) {
        const uint32_t n = tiles < cobjp_band_tiles ? tiles : cobjp_band_tiles;
        Band::template row<0>(tiled, linear, pitch, n);
        Band::template row<1>(tiled, linear, pitch, n);
        Band::template row<2>(tiled, linear, pitch, n);
        Band::template row<3>(tiled, linear, pitch, n);
        tiled += n * Band::tile_bytes;
        linear += n * Band::linear_bytes;
        tiles -= n;
    }
}

template <class Op>
void cobjp_tl_part(uint8_t *COBJP_RESTRICT dst, const uint8_t *COBJP_RESTRICT tile, ptrdiff_t pitch,
                   uint32_t x0, uint32_t y0, uint32_t w, uint32_t h)
{
    const uint8_t *order = cobj_tile_order + y0 * 16 + x0;
    for (uint32_t r = 0; r < h; ++r, order += 16, dst += pitch)
        for (uint32_t c = 0; c < w; ++c)
            Op::apply(dst + c * Op::db, tile + order[c] * Op::sb);
}

template <class Op>
void cobjp_tt_piece(uint8_t *COBJP_RESTRICT dst_tile, const uint8_t *COBJP_RESTRICT src_tile, uint32_t x0,
                    uint32_t y0, uint32_t w, uint32_t h)
{
    const uint8_t *order = cobj_tile_order + y0 * 16 + x0;
    for (uint32_t r = 0; r < h; ++r, order += 16)
        for (uint32_t c = 0; c < w; ++c)
            Op::apply(dst_tile + order[c] * Op::db, src_tile + order[c] * Op::sb);
}

template <class Op>
void cobjp_tg_piece(uint8_t *COBJP_RESTRICT dst_tile, const uint8_t *COBJP_RESTRICT src_tile, uint32_t dx,
                    uint32_t dy, uint32_t sx, uint32_t sy, uint32_t w, uint32_t h)
{
    const uint8_t *dorder = cobj_tile_order + dy * 16 + dx;
    const uint8_t *sorder = cobj_tile_order + sy * 16 + sx;
    for (uint32_t r = 0; r < h; ++r, dorder += 16, sorder += 16)
        for (uint32_t c = 0; c < w; ++c)
            Op::apply(dst_tile + dorder[c] * Op::db, src_tile + sorder[c] * Op::sb);
}

} // namespace

#define COBJP_FOR_KINDS(X)                                                                          \
    X(cobjp_op_swap_rb), X(cobjp_op_rgbx), X(cobjp_op_rgb), X(cobjp_op_copy<4>), X(cobjp_op_copy<1>), \
        X(cobjp_op_copy<2>), X(cobjp_op_copy<3>), X(cobjp_op_copy<6>), X(cobjp_op_copy<8>),          \
        X(cobjp_op_copy<12>), X(cobjp_op_copy<16>)

#endif
