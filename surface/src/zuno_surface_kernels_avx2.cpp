/* The AVX2 kernel set: the bulk kernels of the four-byte kinds (and the
 * three-to-four-byte widening) over 32-byte registers. This file alone is
 * compiled for AVX2; the fast path calls into it only after the CPU check. */
#include "surface/src/zuno_surface_kernels_impl.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

/* Four-byte operations on eight texels at once. */
struct cobjp_w_copy {
    static inline __m256i apply(__m256i v) { return v; }
};
struct cobjp_w_swap_rb {
    static inline __m256i apply(__m256i v)
    {
        const __m256i m = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,
                                           2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
        return _mm256_shuffle_epi8(v, m);
    }
};
struct cobjp_w_rgbx {
    static inline __m256i apply(__m256i v) { return _mm256_or_si256(v, _mm256_set1_epi32((int)0xff000000u)); }
};

template <bool Stream>
inline void cobjp_store(uint8_t *p, __m256i v)
{
    if (Stream)
        _mm256_stream_si256(reinterpret_cast<__m256i *>(p), v);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

inline __m256i cobjp_load(const uint8_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

/* Eight linear texels in four-byte form: `sb` source bytes each. */
template <class V>
struct cobjp_w_texels {
    static constexpr unsigned sb = 4;
    static constexpr bool four_bytes = true;
    using op = V;
    static inline __m256i load(const uint8_t *s) { return V::apply(cobjp_load(s)); }
};

/* Eight three-byte texels (24 bytes) widened with 255 added, from two
 * 16-byte loads that end exactly at the 24th byte. */
struct cobjp_w_rgb_texels {
    static constexpr unsigned sb = 3;
    static constexpr bool four_bytes = false;
    static inline __m256i load(const uint8_t *s)
    {
        const __m128i m = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        const __m128i m_end = _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
        const __m128i lo = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s)), m);
        const __m128i hi = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 8)), m_end);
        return _mm256_or_si256(_mm256_set_m128i(hi, lo), _mm256_set1_epi32((int)0xff000000u));
    }
};

/* Two horizontally adjacent 4 x 4 blocks: each row register holds a row of
 * both. Four-byte texels: a lane permute pairs rows a and b (c and d) of one
 * block, and one cross-lane permute orders them as the tile line wants,
 * a0 a1 b1 b0 a2 a3 b3 b2 (c2 c3 d3 d2 c0 c1 d1 d0): eight shuffles per
 * pair. The widened three-byte texels keep the shuffles of the SSE2 kernel
 * per 128-bit lane, then lane permutes (ten per pair). */
template <class L, bool Stream>
inline void cobjp_lt_pair(uint8_t *t0, uint8_t *t1, const uint8_t *s, ptrdiff_t pitch)
{
    if constexpr (L::four_bytes) {
        using V = typename L::op;
        const __m256i a = cobjp_load(s), b = cobjp_load(s + pitch);
        const __m256i c = cobjp_load(s + 2 * pitch), d = cobjp_load(s + 3 * pitch);
        const __m256i i_ab = _mm256_setr_epi32(0, 1, 5, 4, 2, 3, 7, 6);
        const __m256i i_cd = _mm256_setr_epi32(2, 3, 7, 6, 0, 1, 5, 4);
        cobjp_store<Stream>(t0, _mm256_permutevar8x32_epi32(V::apply(_mm256_permute2x128_si256(a, b, 0x20)), i_ab));
        cobjp_store<Stream>(t0 + 32,
                            _mm256_permutevar8x32_epi32(V::apply(_mm256_permute2x128_si256(c, d, 0x20)), i_cd));
        cobjp_store<Stream>(t1, _mm256_permutevar8x32_epi32(V::apply(_mm256_permute2x128_si256(a, b, 0x31)), i_ab));
        cobjp_store<Stream>(t1 + 32,
                            _mm256_permutevar8x32_epi32(V::apply(_mm256_permute2x128_si256(c, d, 0x31)), i_cd));
        return;
    }
    const __m256i a = L::load(s), b = L::load(s + pitch);
    const __m256i c = L::load(s + 2 * pitch), d = L::load(s + 3 * pitch);
    const __m256i bs = _mm256_shuffle_epi32(b, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256i ds = _mm256_shuffle_epi32(d, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256i lo = _mm256_unpacklo_epi64(a, bs), hi = _mm256_unpackhi_epi64(a, bs);
    const __m256i lo2 = _mm256_unpacklo_epi64(c, ds), hi2 = _mm256_unpackhi_epi64(c, ds);
    cobjp_store<Stream>(t0, _mm256_permute2x128_si256(lo, hi, 0x20));
    cobjp_store<Stream>(t0 + 32, _mm256_permute2x128_si256(hi2, lo2, 0x20));
    cobjp_store<Stream>(t1, _mm256_permute2x128_si256(lo, hi, 0x31));
    cobjp_store<Stream>(t1 + 32, _mm256_permute2x128_si256(hi2, lo2, 0x31));
}

/* The inverse: a cross-lane permute turns each half tile line back into
 * two rows of its block (c2 c3 d3 d2 c0 c1 d1 d0 gives rows c and d), and
 * the lane permutes join the two blocks' rows. */
template <class V, bool Stream>
inline void cobjp_tl_pair(uint8_t *d, const uint8_t *t0, const uint8_t *t1, ptrdiff_t pitch)
{
    const __m256i i_ab = _mm256_setr_epi32(0, 1, 4, 5, 3, 2, 7, 6);
    const __m256i i_cd = _mm256_setr_epi32(4, 5, 0, 1, 7, 6, 3, 2);
    const __m256i ab0 = _mm256_permutevar8x32_epi32(cobjp_load(t0), i_ab);
    const __m256i ab1 = _mm256_permutevar8x32_epi32(cobjp_load(t1), i_ab);
    const __m256i cd0 = _mm256_permutevar8x32_epi32(cobjp_load(t0 + 32), i_cd);
    const __m256i cd1 = _mm256_permutevar8x32_epi32(cobjp_load(t1 + 32), i_cd);
    cobjp_store<Stream>(d, V::apply(_mm256_permute2x128_si256(ab0, ab1, 0x20)));
    cobjp_store<Stream>(d + pitch, V::apply(_mm256_permute2x128_si256(ab0, ab1, 0x31)));
    cobjp_store<Stream>(d + 2 * pitch, V::apply(_mm256_permute2x128_si256(cd0, cd1, 0x20)));
    cobjp_store<Stream>(d + 3 * pitch, V::apply(_mm256_permute2x128_si256(cd0, cd1, 0x31)));
}

template <class L>
struct cobjp_lt_band_avx2 {
    static constexpr ptrdiff_t tile_bytes = 1024, linear_bytes = 16 * L::sb;
    template <unsigned By>
    static inline void row(uint8_t *tile, const uint8_t *src, ptrdiff_t pitch, uint32_t n)
    {
        src += (ptrdiff_t)(4 * By) * pitch;
        for (uint32_t i = 0; i < n; ++i, tile += tile_bytes, src += linear_bytes) {
            cobjp_lt_pair<L, false>(tile + cobjp_quad_order[By * 4] * 64, tile + cobjp_quad_order[By * 4 + 1] * 64,
                                    src, pitch);
            cobjp_lt_pair<L, false>(tile + cobjp_quad_order[By * 4 + 2] * 64,
                                    tile + cobjp_quad_order[By * 4 + 3] * 64, src + 8 * L::sb, pitch);
        }
    }
};

template <class V>
struct cobjp_tl_band_avx2 {
    static constexpr ptrdiff_t tile_bytes = 1024, linear_bytes = 64;
    template <unsigned By>
    static inline void row(const uint8_t *tile, uint8_t *dst, ptrdiff_t pitch, uint32_t n)
    {
        dst += (ptrdiff_t)(4 * By) * pitch;
        for (uint32_t i = 0; i < n; ++i, tile += tile_bytes, dst += linear_bytes) {
            cobjp_tl_pair<V, false>(dst, tile + cobjp_quad_order[By * 4] * 64, tile + cobjp_quad_order[By * 4 + 1] * 64,
                                    pitch);
            cobjp_tl_pair<V, false>(dst + 32, tile + cobjp_quad_order[By * 4 + 2] * 64,
                                    tile + cobjp_quad_order[By * 4 + 3] * 64, pitch);
        }
    }
};

/* Half H of a tile (source rows 8H to 8H + 7, its lines 8H to 8H + 7) with
 * streaming stores, in memory order: the 8 x 8 squares of the tile order
 * come left then right in the upper half and right then left in the lower
 * one, and inside a square the two block rows give two whole lines each. */
template <class L, unsigned H>
inline void cobjp_lt_half_stream_avx2(uint8_t *tile, const uint8_t *src, ptrdiff_t pitch)
{
    /* The same rows sixteen tiles further on are requested now: eight
     * source rows at once are more streams than the hardware prefetcher
     * keeps ahead of. */
    for (unsigned r = 0; r < 8; ++r)
        _mm_prefetch(reinterpret_cast<const char *>(src + (ptrdiff_t)r * pitch + 16 * 16 * L::sb), _MM_HINT_NTA);
    for (unsigned q = 0; q < 2; ++q) {
        const unsigned bx = 2 * (q ^ H);
        for (unsigned b = 0; b < 2; ++b) {
            const unsigned by = 2 * H + b;
            cobjp_lt_pair<L, true>(tile + cobjp_quad_order[by * 4 + bx] * 64,
                                   tile + cobjp_quad_order[by * 4 + bx + 1] * 64,
                                   src + (ptrdiff_t)(4 * b) * pitch + 4 * bx * L::sb, pitch);
        }
    }
}

/* Cached stores go in bands. Streaming stores go through the run twice, the
 * upper halves of its tiles and then the lower ones, so that the stores are
 * in address order inside each half tile and every line fills in one go:
 * both matter to memory bandwidth once the destination is past the caches
 * (tile by tile, a tile's lines come out of order and sixteen source rows
 * are read at once). */
template <class L, bool Stream>
void cobjp_lt_whole_avx2(uint8_t *tile, const uint8_t *src, ptrdiff_t pitch, uint32_t tiles)
{
    if (!Stream) {
        cobjp_band_run<cobjp_lt_band_avx2<L>>(tile, src, pitch, tiles);
        return;
    }
    const ptrdiff_t lower = 8 * pitch;
    for (uint32_t i = 0; i < tiles; ++i)
        cobjp_lt_half_stream_avx2<L, 0>(tile + (ptrdiff_t)i * 1024, src + (ptrdiff_t)i * 16 * L::sb, pitch);
    for (uint32_t i = 0; i < tiles; ++i)
        cobjp_lt_half_stream_avx2<L, 1>(tile + (ptrdiff_t)i * 1024, src + lower + (ptrdiff_t)i * 16 * L::sb, pitch);
}

template <class V, bool Stream>
void cobjp_tl_whole_avx2(uint8_t *dst, const uint8_t *tile, ptrdiff_t pitch, uint32_t tiles)
{
    if (!Stream) {
        cobjp_band_run<cobjp_tl_band_avx2<V>>(tile, dst, pitch, tiles);
        return;
    }
    for (; tiles; --tiles, dst += 64, tile += 1024)
        for (unsigned by = 0; by < 4; ++by)
            for (unsigned bx = 0; bx < 4; bx += 2)
                cobjp_tl_pair<V, Stream>(dst + (ptrdiff_t)(4 * by) * pitch + 16 * bx,
                                         tile + cobjp_quad_order[by * 4 + bx] * 64,
                                         tile + cobjp_quad_order[by * 4 + bx + 1] * 64, pitch);
}

template <class V, bool Stream>
void cobjp_ll_run_avx2(uint8_t *dst, const uint8_t *src, size_t n)
{
    for (size_t g = 0; g < n / 16; ++g, dst += 64, src += 64) {
        const __m256i a = cobjp_load(src), b = cobjp_load(src + 32);
        cobjp_store<Stream>(dst, V::apply(a));
        cobjp_store<Stream>(dst + 32, V::apply(b));
    }
    for (size_t i = 0; i < n % 16; ++i, dst += 4, src += 4) {
        uint32_t v;
        memcpy(&v, src, 4);
        const __m256i r = V::apply(_mm256_castsi128_si256(_mm_cvtsi32_si128((int)v)));
        v = (uint32_t)_mm_cvtsi128_si32(_mm256_castsi256_si128(r));
        memcpy(dst, &v, 4);
    }
}

/* Three bytes widened to four with 255 added: 16 texels from four loads,
 * the last one aligned to the end of the 48 source bytes so that nothing
 * past them is read. */
template <bool Stream>
void cobjp_ll_run_rgb_avx2(uint8_t *dst, const uint8_t *src, size_t n)
{
    const __m128i m = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i m_end = _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m128i alpha = _mm_set1_epi32((int)0xff000000u);
    for (size_t g = 0; g < n / 16; ++g, dst += 64, src += 48) {
        const __m128i *s = reinterpret_cast<const __m128i *>(src);
        const __m128i v0 = _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(s), m), alpha);
        const __m128i v1 = _mm_or_si128(
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 12)), m), alpha);
        const __m128i v2 = _mm_or_si128(
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 24)), m), alpha);
        const __m128i v3 = _mm_or_si128(
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 32)), m_end), alpha);
        cobjp_store<Stream>(dst, _mm256_set_m128i(v1, v0));
        cobjp_store<Stream>(dst + 32, _mm256_set_m128i(v3, v2));
    }
    cobjp_ll_rest<cobjp_op_rgb>(dst, src, n % 16);
}

void cobjp_stream_end_avx2(void)
{
    _mm_sfence();
}

} // namespace

#define COBJP_TT(Op) {cobjp_ll_run<Op>, cobjp_tt_piece<Op>}
#define COBJP_LT(Op) {cobjp_lt_whole<Op>, cobjp_lt_part<Op>}
#define COBJP_TL(Op) {cobjp_tl_whole<Op>, cobjp_tl_part<Op>}
#define COBJP_LL(Op) {cobjp_ll_run<Op>, cobjp_ll_rest<Op>}

static const cobj_kernels_tt cobjp_avx2_tt[COBJ_KERNEL_KINDS] = {
    {cobjp_ll_run_avx2<cobjp_w_swap_rb, false>, cobjp_tt_piece<cobjp_op_swap_rb>},
    {cobjp_ll_run_avx2<cobjp_w_rgbx, false>, cobjp_tt_piece<cobjp_op_rgbx>},
    {cobjp_ll_run_rgb_avx2<false>, cobjp_tt_piece<cobjp_op_rgb>},
    COBJP_TT(cobjp_op_copy<4>), COBJP_TT(cobjp_op_copy<1>), COBJP_TT(cobjp_op_copy<2>),
    COBJP_TT(cobjp_op_copy<3>), COBJP_TT(cobjp_op_copy<6>), COBJP_TT(cobjp_op_copy<8>),
    COBJP_TT(cobjp_op_copy<12>), COBJP_TT(cobjp_op_copy<16>),
};
static const cobj_kernels_to_tile cobjp_avx2_lt[COBJ_KERNEL_KINDS] = {
    {cobjp_lt_whole_avx2<cobjp_w_texels<cobjp_w_swap_rb>, false>, cobjp_lt_part<cobjp_op_swap_rb>},
    {cobjp_lt_whole_avx2<cobjp_w_texels<cobjp_w_rgbx>, false>, cobjp_lt_part<cobjp_op_rgbx>},
    {cobjp_lt_whole_avx2<cobjp_w_rgb_texels, false>, cobjp_lt_part<cobjp_op_rgb>},
    {cobjp_lt_whole_avx2<cobjp_w_texels<cobjp_w_copy>, false>, cobjp_lt_part<cobjp_op_copy<4>>},
    COBJP_LT(cobjp_op_copy<1>), COBJP_LT(cobjp_op_copy<2>), COBJP_LT(cobjp_op_copy<3>),
    COBJP_LT(cobjp_op_copy<6>), COBJP_LT(cobjp_op_copy<8>), COBJP_LT(cobjp_op_copy<12>),
    COBJP_LT(cobjp_op_copy<16>),
};
static const cobj_kernels_from_tile cobjp_avx2_tl[COBJ_KERNEL_KINDS] = {
    {cobjp_tl_whole_avx2<cobjp_w_swap_rb, false>, cobjp_tl_part<cobjp_op_swap_rb>},
    {cobjp_tl_whole_avx2<cobjp_w_rgbx, false>, cobjp_tl_part<cobjp_op_rgbx>},
    COBJP_TL(cobjp_op_rgb),
    {cobjp_tl_whole_avx2<cobjp_w_copy, false>, cobjp_tl_part<cobjp_op_copy<4>>},
    COBJP_TL(cobjp_op_copy<1>), COBJP_TL(cobjp_op_copy<2>), COBJP_TL(cobjp_op_copy<3>),
    COBJP_TL(cobjp_op_copy<6>), COBJP_TL(cobjp_op_copy<8>), COBJP_TL(cobjp_op_copy<12>),
    COBJP_TL(cobjp_op_copy<16>),
};
static const cobj_kernels_run cobjp_avx2_ll[COBJ_KERNEL_KINDS] = {
    {cobjp_ll_run_avx2<cobjp_w_swap_rb, false>, cobjp_ll_rest<cobjp_op_swap_rb>},
    {cobjp_ll_run_avx2<cobjp_w_rgbx, false>, cobjp_ll_rest<cobjp_op_rgbx>},
    {cobjp_ll_run_rgb_avx2<false>, cobjp_ll_rest<cobjp_op_rgb>},
    COBJP_LL(cobjp_op_copy<4>), COBJP_LL(cobjp_op_copy<1>), COBJP_LL(cobjp_op_copy<2>),
    COBJP_LL(cobjp_op_copy<3>), COBJP_LL(cobjp_op_copy<6>), COBJP_LL(cobjp_op_copy<8>),
    COBJP_LL(cobjp_op_copy<12>), COBJP_LL(cobjp_op_copy<16>),
};
static const cobj_to_tile_fn cobjp_avx2_lt_stream[COBJ_KERNEL_KINDS] = {
    cobjp_lt_whole_avx2<cobjp_w_texels<cobjp_w_swap_rb>, true>, cobjp_lt_whole_avx2<cobjp_w_texels<cobjp_w_rgbx>, true>,
    cobjp_lt_whole_avx2<cobjp_w_rgb_texels, true>, cobjp_lt_whole_avx2<cobjp_w_texels<cobjp_w_copy>, true>,
};
static const cobj_from_tile_fn cobjp_avx2_tl_stream[COBJ_KERNEL_KINDS] = {
    cobjp_tl_whole_avx2<cobjp_w_swap_rb, true>, cobjp_tl_whole_avx2<cobjp_w_rgbx, true>, nullptr,
    cobjp_tl_whole_avx2<cobjp_w_copy, true>,
};
static const cobj_run_fn cobjp_avx2_ll_stream[COBJ_KERNEL_KINDS] = {
    cobjp_ll_run_avx2<cobjp_w_swap_rb, true>, cobjp_ll_run_avx2<cobjp_w_rgbx, true>,
    cobjp_ll_run_rgb_avx2<true>, cobjp_ll_run_avx2<cobjp_w_copy, true>,
};

extern const cobj_kernel_set cobjp_avx2_set;
const cobj_kernel_set cobjp_avx2_set = {
    "avx2", cobjp_avx2_tt, cobj_kernels_tg_table, cobjp_avx2_lt, cobj_kernels_lt4_table, cobjp_avx2_tl,
    cobjp_avx2_ll, cobj_kernels_rot_table, cobj_kernels_mir_table, cobj_kernels_trn_table,
    cobjp_avx2_lt_stream, cobjp_avx2_tl_stream, cobjp_avx2_ll_stream, cobjp_stream_end_avx2,
};

#endif
