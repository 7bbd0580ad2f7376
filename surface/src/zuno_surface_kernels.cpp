/* Conversion kernels of the copy fast path.
 *
 * Each kernel applies one per-texel operation over a fixed shape (a run, a
 * tile, a square, a piece of a tile). They check nothing: the fast path has
 * decided everything before the first call, so the loops stay branch-free
 * and the fixed shapes (16-texel groups, 2 x 2 quads of the tile order, 8 x 8
 * squares) let the compiler unroll and vectorise them. */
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
 * In the tile order every 2 x 2 square of texels at even (x, y) is stored as
 * four consecutive elements: (x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1).
 * The whole-tile kernels move such quads. */

template <class Op>
void cobjp_lt_whole(uint8_t *COBJP_RESTRICT tile, const uint8_t *COBJP_RESTRICT src, ptrdiff_t pitch)
{
    for (unsigned y = 0; y < 16; y += 2) {
        const uint8_t *r0 = src + (ptrdiff_t)y * pitch;
        const uint8_t *r1 = r0 + pitch;
        for (unsigned x = 0; x < 16; x += 2) {
            uint8_t *d = tile + cobj_tile_order[y * 16 + x] * Op::db;
            Op::apply(d, r0 + x * Op::sb);
            Op::apply(d + Op::db, r0 + (x + 1) * Op::sb);
            Op::apply(d + 2 * Op::db, r1 + (x + 1) * Op::sb);
            Op::apply(d + 3 * Op::db, r1 + x * Op::sb);
        }
    }
}

/* Tiles of 4 x 4 compression blocks. */
template <class Op>
void cobjp_lt4_whole(uint8_t *COBJP_RESTRICT tile, const uint8_t *COBJP_RESTRICT src, ptrdiff_t pitch)
{
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c)
            Op::apply(tile + cobj_tile_order[r * 16 + c] * Op::db, src + (ptrdiff_t)r * pitch + c * Op::sb);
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
void cobjp_tl_whole(uint8_t *COBJP_RESTRICT dst, const uint8_t *COBJP_RESTRICT tile, ptrdiff_t pitch)
{
    for (unsigned y = 0; y < 16; y += 2) {
        uint8_t *r0 = dst + (ptrdiff_t)y * pitch;
        uint8_t *r1 = r0 + pitch;
        for (unsigned x = 0; x < 16; x += 2) {
            const uint8_t *s = tile + cobj_tile_order[y * 16 + x] * Op::sb;
            Op::apply(r0 + x * Op::db, s);
            Op::apply(r0 + (x + 1) * Op::db, s + Op::sb);
            Op::apply(r1 + (x + 1) * Op::db, s + 2 * Op::sb);
            Op::apply(r1 + x * Op::db, s + 3 * Op::sb);
        }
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

const uint8_t cobj_kernel_src_bytes[COBJ_KERNEL_KINDS] = {4, 4, 3, 4, 1, 2, 3, 6, 8, 12, 16};
const uint8_t cobj_kernel_dst_bytes[COBJ_KERNEL_KINDS] = {4, 4, 4, 4, 1, 2, 3, 6, 8, 12, 16};

#define COBJP_TT(Op) {cobjp_ll_run<Op>, cobjp_tt_piece<Op>}
#define COBJP_TG(Op) cobjp_tg_piece<Op>
#define COBJP_LT(Op) {cobjp_lt_whole<Op>, cobjp_lt_part<Op>}
#define COBJP_TL(Op) {cobjp_tl_whole<Op>, cobjp_tl_part<Op>}
#define COBJP_LL(Op) {cobjp_ll_run<Op>, cobjp_ll_rest<Op>}
#define COBJP_ROT(Op) {cobjp_rot_square<Op>, cobjp_rot_part<Op>}
#define COBJP_MIR(Op) {cobjp_mir_run<Op>, cobjp_mir_rest<Op>}
#define COBJP_TRN(Op) {cobjp_trn_square<Op>, cobjp_trn_part<Op>}

const cobj_kernels_tt cobj_kernels_tt_table[COBJ_KERNEL_KINDS] = {COBJP_FOR_KINDS(COBJP_TT)};
const cobj_tile_general_fn cobj_kernels_tg_table[COBJ_KERNEL_KINDS] = {COBJP_FOR_KINDS(COBJP_TG)};
const cobj_kernels_to_tile cobj_kernels_lt_table[COBJ_KERNEL_KINDS] = {COBJP_FOR_KINDS(COBJP_LT)};
const cobj_kernels_from_tile cobj_kernels_tl_table[COBJ_KERNEL_KINDS] = {COBJP_FOR_KINDS(COBJP_TL)};
const cobj_kernels_run cobj_kernels_ll_table[COBJ_KERNEL_KINDS] = {COBJP_FOR_KINDS(COBJP_LL)};
const cobj_kernels_square cobj_kernels_rot_table[COBJ_KERNEL_KINDS] = {COBJP_FOR_KINDS(COBJP_ROT)};
const cobj_kernels_run cobj_kernels_mir_table[COBJ_KERNEL_KINDS] = {COBJP_FOR_KINDS(COBJP_MIR)};
const cobj_kernels_square cobj_kernels_trn_table[COBJ_KERNEL_KINDS] = {COBJP_FOR_KINDS(COBJP_TRN)};

/* Only 64- and 128-bit compression blocks use tiles of 4 x 4 blocks. */
const cobj_kernels_to_tile cobj_kernels_lt4_table[COBJ_KERNEL_KINDS] = {
    {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr},
    {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr},
    {cobjp_lt4_whole<cobjp_op_copy<8>>, cobjp_lt_part<cobjp_op_copy<8>>},
    {nullptr, nullptr},
    {cobjp_lt4_whole<cobjp_op_copy<16>>, cobjp_lt_part<cobjp_op_copy<16>>},
};
