/* Conversion kernels of the copy fast path: the portable tables, the SSE2
 * set and the choice of the set the fast path uses.
 *
 * Each kernel applies one per-texel operation over a fixed shape (a run, a
 * tile, a square, a piece of a tile). They check nothing: the fast path has
 * decided everything before the first call. The SSE2 set replaces the bulk
 * kernels of the four-byte kinds with explicit shuffles over 4 x 4 blocks;
 * wider sets live in their own files, compiled for their instruction set and
 * chosen at run time. */
#include "surface/src/zuno_surface_kernels_impl.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define COBJP_X86 1
#endif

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

static const cobj_to_tile_fn cobjp_no_lt_stream[COBJ_KERNEL_KINDS] = {};
static const cobj_from_tile_fn cobjp_no_tl_stream[COBJ_KERNEL_KINDS] = {};
static const cobj_run_fn cobjp_no_ll_stream[COBJ_KERNEL_KINDS] = {};

static void cobjp_no_stream_end(void) {}

static const cobj_kernel_set cobjp_portable_set = {
    "portable", cobj_kernels_tt_table, cobj_kernels_tg_table, cobj_kernels_lt_table, cobj_kernels_lt4_table,
    cobj_kernels_tl_table, cobj_kernels_ll_table, cobj_kernels_rot_table, cobj_kernels_mir_table,
    cobj_kernels_trn_table, cobjp_no_lt_stream, cobjp_no_tl_stream, cobjp_no_ll_stream, cobjp_no_stream_end,
};

#ifdef COBJP_X86

/* ---- SSE2 ---- */

namespace {

/* Four-byte operations on four texels at once. */
struct cobjp_v_copy {
    static inline __m128i apply(__m128i v) { return v; }
};
struct cobjp_v_swap_rb {
    static inline __m128i apply(__m128i v)
    {
        const __m128i keep = _mm_set1_epi32((int)0xff00ff00u), low = _mm_set1_epi32(0xff);
        __m128i r = _mm_and_si128(_mm_srli_epi32(v, 16), low);
        __m128i b = _mm_slli_epi32(_mm_and_si128(v, low), 16);
        return _mm_or_si128(_mm_and_si128(v, keep), _mm_or_si128(r, b));
    }
};
struct cobjp_v_rgbx {
    static inline __m128i apply(__m128i v) { return _mm_or_si128(v, _mm_set1_epi32((int)0xff000000u)); }
};

template <bool Stream>
inline void cobjp_store(uint8_t *p, __m128i v)
{
    if (Stream)
        _mm_stream_si128(reinterpret_cast<__m128i *>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

inline __m128i cobjp_load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

/* Rows a, b, c, d of a 4 x 4 block of four-byte texels become the 64 bytes
 * of its tile line: a0 a1 b1 b0 | a2 a3 b3 b2 | c2 c3 d3 d2 | c0 c1 d1 d0. */
template <class V, bool Stream>
inline void cobjp_lt_block_sse2(uint8_t *t, const uint8_t *s, ptrdiff_t pitch)
{
    const __m128i a = V::apply(cobjp_load(s)), b = V::apply(cobjp_load(s + pitch));
    const __m128i c = V::apply(cobjp_load(s + 2 * pitch)), d = V::apply(cobjp_load(s + 3 * pitch));
    const __m128i bs = _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128i ds = _mm_shuffle_epi32(d, _MM_SHUFFLE(2, 3, 0, 1));
    cobjp_store<Stream>(t, _mm_unpacklo_epi64(a, bs));
    cobjp_store<Stream>(t + 16, _mm_unpackhi_epi64(a, bs));
    cobjp_store<Stream>(t + 32, _mm_unpackhi_epi64(c, ds));
    cobjp_store<Stream>(t + 48, _mm_unpacklo_epi64(c, ds));
}

/* The inverse: one tile line back to four rows. */
template <class V, bool Stream>
inline void cobjp_tl_block_sse2(uint8_t *d, const uint8_t *t, ptrdiff_t pitch)
{
    const __m128i o0 = cobjp_load(t), o1 = cobjp_load(t + 16), o2 = cobjp_load(t + 32), o3 = cobjp_load(t + 48);
    const __m128i a = _mm_unpacklo_epi64(o0, o1);
    const __m128i b = _mm_shuffle_epi32(_mm_unpackhi_epi64(o0, o1), _MM_SHUFFLE(2, 3, 0, 1));
    const __m128i c = _mm_unpacklo_epi64(o3, o2);
    const __m128i e = _mm_shuffle_epi32(_mm_unpackhi_epi64(o3, o2), _MM_SHUFFLE(2, 3, 0, 1));
    cobjp_store<Stream>(d, V::apply(a));
    cobjp_store<Stream>(d + pitch, V::apply(b));
    cobjp_store<Stream>(d + 2 * pitch, V::apply(c));
    cobjp_store<Stream>(d + 3 * pitch, V::apply(e));
}

template <class V>
struct cobjp_lt_band_sse2 {
    static constexpr ptrdiff_t tile_bytes = 1024, linear_bytes = 64;
    template <unsigned By>
    static inline void row(uint8_t *tile, const uint8_t *src, ptrdiff_t pitch, uint32_t n)
    {
        src += (ptrdiff_t)(4 * By) * pitch;
        for (uint32_t i = 0; i < n; ++i, tile += tile_bytes, src += linear_bytes)
            for (unsigned bx = 0; bx < 4; ++bx)
                cobjp_lt_block_sse2<V, false>(tile + cobjp_quad_order[By * 4 + bx] * 64, src + 16 * bx, pitch);
    }
};

template <class V>
struct cobjp_tl_band_sse2 {
    static constexpr ptrdiff_t tile_bytes = 1024, linear_bytes = 64;
    template <unsigned By>
    static inline void row(const uint8_t *tile, uint8_t *dst, ptrdiff_t pitch, uint32_t n)
    {
        dst += (ptrdiff_t)(4 * By) * pitch;
        for (uint32_t i = 0; i < n; ++i, tile += tile_bytes, dst += linear_bytes)
            for (unsigned bx = 0; bx < 4; ++bx)
                cobjp_tl_block_sse2<V, false>(dst + 16 * bx, tile + cobjp_quad_order[By * 4 + bx] * 64, pitch);
    }
};

/* Half H of a tile (source rows 8H to 8H + 7, its lines 8H to 8H + 7) with
 * streaming stores, in memory order: the 8 x 8 squares of the tile order
 * come left then right in the upper half and right then left in the lower
 * one, and each block is one whole line. */
template <class V, unsigned H>
inline void cobjp_lt_half_stream_sse2(uint8_t *tile, const uint8_t *src, ptrdiff_t pitch)
{
    /* The same rows sixteen tiles further on are requested now: eight
     * source rows at once are more streams than the hardware prefetcher
     * keeps ahead of. */
    for (unsigned r = 0; r < 8; ++r)
        _mm_prefetch(reinterpret_cast<const char *>(src + (ptrdiff_t)r * pitch + 16 * 64), _MM_HINT_NTA);
    for (unsigned q = 0; q < 2; ++q)
        for (unsigned b = 0; b < 2; ++b)
            for (unsigned c = 0; c < 2; ++c) {
                const unsigned bx = 2 * (q ^ H) + (c ^ b), by = 2 * H + b;
                cobjp_lt_block_sse2<V, true>(tile + cobjp_quad_order[by * 4 + bx] * 64,
                                             src + (ptrdiff_t)(4 * b) * pitch + 16 * bx, pitch);
            }
}

/* Cached stores go in bands. Streaming stores go through the run twice, the
 * upper halves of its tiles and then the lower ones, so that the stores are
 * in address order inside each half tile and every line fills in one go:
 * both matter to memory bandwidth once the destination is past the caches
 * (tile by tile, a tile's lines come out of order and sixteen source rows
 * are read at once). */
template <class V, bool Stream>
void cobjp_lt_whole_sse2(uint8_t *tile, const uint8_t *src, ptrdiff_t pitch, uint32_t tiles)
{
    if (!Stream) {
        cobjp_band_run<cobjp_lt_band_sse2<V>>(tile, src, pitch, tiles);
        return;
    }
    const ptrdiff_t lower = 8 * pitch;
    for (uint32_t i = 0; i < tiles; ++i)
        cobjp_lt_half_stream_sse2<V, 0>(tile + (ptrdiff_t)i * 1024, src + (ptrdiff_t)i * 64, pitch);
    for (uint32_t i = 0; i < tiles; ++i)
        cobjp_lt_half_stream_sse2<V, 1>(tile + (ptrdiff_t)i * 1024, src + lower + (ptrdiff_t)i * 64, pitch);
}

template <class V, bool Stream>
void cobjp_tl_whole_sse2(uint8_t *dst, const uint8_t *tile, ptrdiff_t pitch, uint32_t tiles)
{
    if (!Stream) {
        cobjp_band_run<cobjp_tl_band_sse2<V>>(tile, dst, pitch, tiles);
        return;
    }
    /* A block row at a time, so that each destination line fills before the
     * next band starts (streaming stores combine whole lines). */
    for (; tiles; --tiles, dst += 64, tile += 1024)
        for (unsigned by = 0; by < 4; ++by)
            for (unsigned bx = 0; bx < 4; ++bx)
                cobjp_tl_block_sse2<V, Stream>(dst + (ptrdiff_t)(4 * by) * pitch + 16 * bx,
                                               tile + cobjp_quad_order[by * 4 + bx] * 64, pitch);
}

template <class V, bool Stream>
void cobjp_ll_run_sse2(uint8_t *dst, const uint8_t *src, size_t n)
{
    for (size_t g = 0; g < n / 16; ++g, dst += 64, src += 64) {
        const __m128i a = cobjp_load(src), b = cobjp_load(src + 16);
        const __m128i c = cobjp_load(src + 32), d = cobjp_load(src + 48);
        cobjp_store<Stream>(dst, V::apply(a));
        cobjp_store<Stream>(dst + 16, V::apply(b));
        cobjp_store<Stream>(dst + 32, V::apply(c));
        cobjp_store<Stream>(dst + 48, V::apply(d));
    }
    for (size_t i = 0; i < n % 16; ++i, dst += 4, src += 4) {
        uint32_t v;
        memcpy(&v, src, 4);
        const __m128i r = V::apply(_mm_cvtsi32_si128((int)v));
        v = (uint32_t)_mm_cvtsi128_si32(r);
        memcpy(dst, &v, 4);
    }
}

void cobjp_stream_end_sse2(void)
{
    _mm_sfence();
}

} // namespace

#define COBJP_SSE2_TT(Op) {cobjp_ll_run<Op>, cobjp_tt_piece<Op>}
static const cobj_kernels_tt cobjp_sse2_tt[COBJ_KERNEL_KINDS] = {
    {cobjp_ll_run_sse2<cobjp_v_swap_rb, false>, cobjp_tt_piece<cobjp_op_swap_rb>},
    {cobjp_ll_run_sse2<cobjp_v_rgbx, false>, cobjp_tt_piece<cobjp_op_rgbx>},
    {cobjp_ll_run<cobjp_op_rgb>, cobjp_tt_piece<cobjp_op_rgb>},
    {cobjp_ll_run<cobjp_op_copy<4>>, cobjp_tt_piece<cobjp_op_copy<4>>},
    COBJP_SSE2_TT(cobjp_op_copy<1>), COBJP_SSE2_TT(cobjp_op_copy<2>), COBJP_SSE2_TT(cobjp_op_copy<3>),
    COBJP_SSE2_TT(cobjp_op_copy<6>), COBJP_SSE2_TT(cobjp_op_copy<8>), COBJP_SSE2_TT(cobjp_op_copy<12>),
    COBJP_SSE2_TT(cobjp_op_copy<16>),
};
static const cobj_kernels_to_tile cobjp_sse2_lt[COBJ_KERNEL_KINDS] = {
    {cobjp_lt_whole_sse2<cobjp_v_swap_rb, false>, cobjp_lt_part<cobjp_op_swap_rb>},
    {cobjp_lt_whole_sse2<cobjp_v_rgbx, false>, cobjp_lt_part<cobjp_op_rgbx>},
    COBJP_LT(cobjp_op_rgb),
    {cobjp_lt_whole_sse2<cobjp_v_copy, false>, cobjp_lt_part<cobjp_op_copy<4>>},
    COBJP_LT(cobjp_op_copy<1>), COBJP_LT(cobjp_op_copy<2>), COBJP_LT(cobjp_op_copy<3>),
    COBJP_LT(cobjp_op_copy<6>), COBJP_LT(cobjp_op_copy<8>), COBJP_LT(cobjp_op_copy<12>),
    COBJP_LT(cobjp_op_copy<16>),
};
static const cobj_kernels_from_tile cobjp_sse2_tl[COBJ_KERNEL_KINDS] = {
    {cobjp_tl_whole_sse2<cobjp_v_swap_rb, false>, cobjp_tl_part<cobjp_op_swap_rb>},
    {cobjp_tl_whole_sse2<cobjp_v_rgbx, false>, cobjp_tl_part<cobjp_op_rgbx>},
    COBJP_TL(cobjp_op_rgb),
    {cobjp_tl_whole_sse2<cobjp_v_copy, false>, cobjp_tl_part<cobjp_op_copy<4>>},
    COBJP_TL(cobjp_op_copy<1>), COBJP_TL(cobjp_op_copy<2>), COBJP_TL(cobjp_op_copy<3>),
    COBJP_TL(cobjp_op_copy<6>), COBJP_TL(cobjp_op_copy<8>), COBJP_TL(cobjp_op_copy<12>),
    COBJP_TL(cobjp_op_copy<16>),
};
static const cobj_kernels_run cobjp_sse2_ll[COBJ_KERNEL_KINDS] = {
    {cobjp_ll_run_sse2<cobjp_v_swap_rb, false>, cobjp_ll_rest<cobjp_op_swap_rb>},
    {cobjp_ll_run_sse2<cobjp_v_rgbx, false>, cobjp_ll_rest<cobjp_op_rgbx>},
    COBJP_LL(cobjp_op_rgb), COBJP_LL(cobjp_op_copy<4>), COBJP_LL(cobjp_op_copy<1>),
    COBJP_LL(cobjp_op_copy<2>), COBJP_LL(cobjp_op_copy<3>), COBJP_LL(cobjp_op_copy<6>),
    COBJP_LL(cobjp_op_copy<8>), COBJP_LL(cobjp_op_copy<12>), COBJP_LL(cobjp_op_copy<16>),
};
static const cobj_to_tile_fn cobjp_sse2_lt_stream[COBJ_KERNEL_KINDS] = {
    cobjp_lt_whole_sse2<cobjp_v_swap_rb, true>, cobjp_lt_whole_sse2<cobjp_v_rgbx, true>, nullptr,
    cobjp_lt_whole_sse2<cobjp_v_copy, true>,
};
static const cobj_from_tile_fn cobjp_sse2_tl_stream[COBJ_KERNEL_KINDS] = {
    cobjp_tl_whole_sse2<cobjp_v_swap_rb, true>, cobjp_tl_whole_sse2<cobjp_v_rgbx, true>, nullptr,
    cobjp_tl_whole_sse2<cobjp_v_copy, true>,
};
static const cobj_run_fn cobjp_sse2_ll_stream[COBJ_KERNEL_KINDS] = {
    cobjp_ll_run_sse2<cobjp_v_swap_rb, true>, cobjp_ll_run_sse2<cobjp_v_rgbx, true>, nullptr,
    cobjp_ll_run_sse2<cobjp_v_copy, true>,
};

static const cobj_kernel_set cobjp_sse2_set = {
    "sse2", cobjp_sse2_tt, cobj_kernels_tg_table, cobjp_sse2_lt, cobj_kernels_lt4_table, cobjp_sse2_tl,
    cobjp_sse2_ll, cobj_kernels_rot_table, cobj_kernels_mir_table, cobj_kernels_trn_table,
    cobjp_sse2_lt_stream, cobjp_sse2_tl_stream, cobjp_sse2_ll_stream, cobjp_stream_end_sse2,
};

/* Defined in the AVX2 file; only called after the CPU check. */
extern const cobj_kernel_set cobjp_avx2_set;

#endif /* COBJP_X86 */

/* ---- Choice of the set ---- */

namespace {

/* One short sysfs file of CPU 0's cache list into `buf`; false when absent. */
bool cobjp_read_cache_file(int index, const char *name, char *buf, size_t size)
{
    char path[96];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/%s", index, name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    return true;
}

/* "32768K", "1M" or a plain byte count; 0 when the text is none of these. */
uint64_t cobjp_parse_cache_size(const char *s)
{
    uint64_t v = 0;
    const char *p = s;
    for (; *p >= '0' && *p <= '9' && v < ((uint64_t)1 << 40); ++p)
        v = v * 10 + (uint64_t)(*p - '0');
    if (p == s)
        return 0;
    switch (*p) {
    case 'K': return v << 10;
    case 'M': return v << 20;
    case 'G': return v << 30;
    default: return v;
    }
}

/* The size of the outermost data or unified cache of CPU 0 as the kernel
 * lists it, or 0. The C library's last-level figure can be the whole
 * package's cache on a virtual machine (384 MiB where a core shares 32 MiB),
 * and a copy larger than the cache a core can fill but smaller than that
 * figure would then write through the caches, with half again the memory
 * traffic of streaming stores (each destination line is read for ownership
 * before it is written back). */
uint64_t cobjp_listed_cache_bytes()
{
    uint64_t bytes = 0;
    long level = 0;
    for (int i = 0; i < 16; ++i) {
        char type[32], lv[16], size[32];
        if (!cobjp_read_cache_file(i, "type", type, sizeof type))
            break;
        if (strncmp(type, "Instruction", 11) == 0 || !cobjp_read_cache_file(i, "level", lv, sizeof lv) ||
            !cobjp_read_cache_file(i, "size", size, sizeof size))
            continue;
        const long l = strtol(lv, nullptr, 10);
        const uint64_t b = cobjp_parse_cache_size(size);
        if (b && l >= level) {
            level = l;
            bytes = b;
        }
    }
    return bytes;
}

struct cobjp_choice {
    const cobj_kernel_set *sets[3];
    uint32_t count;
    uint64_t stream_threshold; /* the last-level cache size */
};

cobjp_choice cobjp_make_choice()
{
    cobjp_choice c = {};
    c.sets[c.count++] = &cobjp_portable_set;
#ifdef COBJP_X86
    __builtin_cpu_init();
    c.sets[c.count++] = &cobjp_sse2_set;
    if (__builtin_cpu_supports("avx2"))
        c.sets[c.count++] = &cobjp_avx2_set;
#endif
    uint64_t llc = cobjp_listed_cache_bytes();
    if (!llc) {
        long n = sysconf(_SC_LEVEL3_CACHE_SIZE);
        if (n <= 0)
            n = sysconf(_SC_LEVEL2_CACHE_SIZE);
        llc = n > 0 ? (uint64_t)n : 0;
    }
    c.stream_threshold = llc ? llc : (uint64_t)8 << 20;
    return c;
}

const cobjp_choice &cobjp_choice_get()
{
    static const cobjp_choice choice = cobjp_make_choice(); /* trivially destructible */
    return choice;
}

std::atomic<const cobj_kernel_set *> cobjp_forced_set{nullptr};
std::atomic<uint64_t> cobjp_forced_threshold{0};

} // namespace

const cobj_kernel_set *const *cobj_kernel_sets(uint32_t *count)
{
    const cobjp_choice &c = cobjp_choice_get();
    *count = c.count;
    return c.sets;
}

const cobj_kernel_set *cobj_kernels_active(uint64_t *stream_threshold)
{
    if (const cobj_kernel_set *forced = cobjp_forced_set.load(std::memory_order_acquire)) {
        *stream_threshold = cobjp_forced_threshold.load(std::memory_order_relaxed);
        return forced;
    }
    const cobjp_choice &c = cobjp_choice_get();
    *stream_threshold = c.stream_threshold;
    return c.sets[c.count - 1];
}

void cobj_kernels_force(const cobj_kernel_set *set, uint64_t stream_threshold)
{
    cobjp_forced_threshold.store(stream_threshold, std::memory_order_relaxed);
    cobjp_forced_set.store(set, std::memory_order_release);
}
