/* What the arithmetic models share: format constants, the total-order key,
 * NaN quieting and choice, and the single rounding step every model ends
 * in. Everything works on patterns held in 64-bit words so one template
 * serves the three formats; the models keep no state, so there is no lock. */
#ifndef ZUNO_CMPBE_EMUL_PRIV_H
#define ZUNO_CMPBE_EMUL_PRIV_H

#include <stdint.h>
#include <string.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"

/* The binary16 pattern in the low half of a 32-bit argument. */
#define EMUP_H16(x) ((uint64_t)((x) & 0xffff))

/* Format constants by width. */
template <int W> struct emup_fmt;
template <> struct emup_fmt<16> {
    static constexpr int width = 16, frac_bits = 10, bias = 15;
};
template <> struct emup_fmt<32> {
    static constexpr int width = 32, frac_bits = 23, bias = 127;
};
template <> struct emup_fmt<64> {
    static constexpr int width = 64, frac_bits = 52, bias = 1023;
};

template <int W> struct emup {
    static constexpr int frac_bits = emup_fmt<W>::frac_bits;
    static constexpr int bias = emup_fmt<W>::bias;
    static constexpr int exp_max = (1 << (W - 1 - frac_bits)) - 1; /* all-ones field */
    static constexpr uint64_t all = W == 64 ? ~0ull : (1ull << W) - 1;
    static constexpr uint64_t sign = 1ull << (W - 1);
    static constexpr uint64_t mag_mask = sign - 1;
    static constexpr uint64_t frac_mask = (1ull << frac_bits) - 1;
    static constexpr uint64_t implicit = 1ull << frac_bits;
    static constexpr uint64_t inf = (uint64_t)exp_max << frac_bits;
    static constexpr uint64_t quiet = 1ull << (frac_bits - 1);
    static constexpr uint64_t max_finite = inf - 1;
    static constexpr uint64_t one = (uint64_t)bias << frac_bits;
    static constexpr uint64_t canonical_nan = inf | quiet;

    static uint64_t mag(uint64_t a) { return a & mag_mask; }
    static bool is_nan(uint64_t a) { return mag(a) > inf; }
    static bool is_inf(uint64_t a) { return mag(a) == inf; }
    static bool is_zero(uint64_t a) { return mag(a) == 0; }
    static uint64_t quieted(uint64_t a) { return a | quiet; }
    static uint32_t exp_field(uint64_t a) { return (uint32_t)(mag(a) >> frac_bits); }

    /* Total-order key as a signed integer: negative patterns have their low
     * W-1 bits inverted so that signed comparison orders like totalOrder. */
    static int64_t key(uint64_t a)
    {
        uint64_t k = (a & sign) ? a ^ mag_mask : a;
        /* Sign-extend the W-bit key to 64 bits. */
        return (int64_t)(k << (64 - W)) >> (64 - W);
    }

    /* Two NaNs: each quieted, the greater key wins, b on a tie. */
    static uint64_t nan_choice(uint64_t a, uint64_t b)
    {
        uint64_t qa = quieted(a), qb = quieted(b);
        return key(qa) > key(qb) ? qa : qb;
    }

    /* The NaN result of a two-operand model with at least one NaN operand. */
    static uint64_t nan_result(uint64_t a, uint64_t b)
    {
        if (is_nan(a))
            return is_nan(b) ? nan_choice(a, b) : quieted(a);
        return quieted(b);
    }

    /* Result of an overflow, by mode and sign: mode 0 rounds positive
     * overflow to +inf and negative to -max, mode 1 the other way, mode 2
     * keeps the largest finite value, the nearest modes and mode 5 give
     * infinity. */
    static uint64_t overflow(uint32_t mode, uint64_t s)
    {
        bool to_inf;
        switch (mode) {
        case CMPBEP_ROUND_UP: to_inf = !s; break;
        case CMPBEP_ROUND_DOWN: to_inf = s != 0; break;
        case CMPBEP_ROUND_ZERO: to_inf = false; break;
        default: to_inf = true; break;
        }
        return s | (to_inf ? inf : max_finite);
    }

    /* Result far below the smallest denormal: the smallest denormal when
     * rounding away from zero in that direction, else the signed zero. */
    static uint64_t tiny(uint32_t mode, uint64_t s)
    {
        if ((mode == CMPBEP_ROUND_UP && !s) || (mode == CMPBEP_ROUND_DOWN && s))
            return s | 1;
        return s;
    }
};

static inline int emup_clz64(uint64_t v) /* v != 0 */
{
    return __builtin_clzll(v);
}

/* Right shift that ORs every bit shifted out into bit 0 (shifts of 64 and
 * more leave only the sticky bit). */
static inline uint64_t emup_shr_sticky(uint64_t v, uint32_t n)
{
    if (n == 0)
        return v;
    if (n >= 64)
        return v != 0;
    return (v >> n) | ((v & ((1ull << n) - 1)) != 0);
}

/* Whether rounding a value of this sign rounds its magnitude up in this
 * directed mode. */
static inline bool emup_rounds_up(uint32_t mode, bool negative)
{
    return (mode == CMPBEP_ROUND_UP && !negative) || (mode == CMPBEP_ROUND_DOWN && negative);
}

/* The increment added below the `drop` lowest bits of a magnitude before
 * they are cut, for modes 0 to 4 (mode 5 and the truncating cases add
 * nothing). `lsb` is the lowest kept bit. 0 < drop < 64. */
static inline uint64_t emup_round_increment(uint32_t mode, bool negative, uint32_t drop,
                                            uint64_t lsb)
{
    uint64_t half = 1ull << (drop - 1);
    if (emup_rounds_up(mode, negative))
        return (1ull << drop) - 1;
    if (mode == CMPBEP_ROUND_NEAREST)
        return half - 1 + lsb;
    if (mode == CMPBEP_ROUND_AWAY)
        return half;
    return 0;
}

#if defined(__x86_64__)
/* Whether the host rounds binary32 to nearest and keeps denormals, asked
 * of the arithmetic itself: reading the control register (stmxcsr) stalls
 * for longer than the operation it would guard. 1 + 3/4 ulp rounds up
 * only to nearest or upward, 1 + 1/4 ulp stays 1 only to nearest, down or
 * toward zero, and the sum of two smallest denormals is a denormal only
 * with neither flush. */
static inline bool emup_host_rounds_to_nearest(void)
{
    /* Read through volatile so that the compiler computes with them at run
     * time: 1, three quarters and one quarter of the unit in the last
     * place of 1, the smallest denormal. */
    static volatile const float emup_mode_probe[4] = {1.0f, 0x1.8p-24f, 0x1p-25f, 0x1p-149f};
    const float one = emup_mode_probe[0];
    const float up = one + emup_mode_probe[1], stays = one + emup_mode_probe[2];
    const float tiny = emup_mode_probe[3] + emup_mode_probe[3];
    return up == 0x1.000002p0f && stays == 1.0f && tiny != 0.0f;
}
#endif

/* Whether the host's binary32 add, multiply and fused multiply-add give the
 * models' bits: for finite operands rounded to nearest they are the same
 * IEEE 754 operations, provided the host rounds to nearest and keeps
 * denormals (no flush-to-zero, no denormals-are-zero). The application may
 * have changed that (a -ffast-math program sets both flushes at start-up),
 * so it is asked on every call; elsewhere than x86-64 the models run. */
static inline bool emup_host_finite_f32(uint32_t a, uint32_t b, uint32_t c = 0)
{
#if defined(__x86_64__)
    const uint32_t e = 0x7f800000u;
    return (a & e) != e && (b & e) != e && (c & e) != e;
#else
    (void)a, (void)b, (void)c;
    return false;
#endif
}

static inline bool emup_host_exact_f32(uint32_t a, uint32_t b, uint32_t c = 0)
{
#if defined(__x86_64__)
    return emup_host_finite_f32(a, b, c) && __builtin_expect(emup_host_rounds_to_nearest(), 1);
#else
    (void)a, (void)b, (void)c;
    return false;
#endif
}

/* A binary32 result r rounded to nearest, times 2^n: rounding is the same
 * at every scale of the normal range, so where r and its scaled value both
 * stay clear of the denormals and infinity, the scaled r is the scaled
 * operation's result rounded once (false otherwise). */
static inline bool emup_host_scaled_f32(uint32_t r, int64_t n, uint32_t *out)
{
    const int64_t e = (r >> 23) & 0xff, scaled = e + n;
    if (e < 2 || e > 254 || scaled < 2 || scaled > 254)
        return false;
    *out = (r & 0x807fffffu) | uint32_t(scaled) << 23;
    return true;
}

static inline float emup_host_f32(uint32_t a)
{
    float f;
    memcpy(&f, &a, 4);
    return f;
}

static inline uint32_t emup_host_bits(float f)
{
    uint32_t a;
    memcpy(&a, &f, 4);
    return a;
}

/* The single rounding step. The value is sig * 2^(be - bias - 62), that is
 * `sig` holds the significand with its leading one at bit 62 (bit 63 clear)
 * and every lower bit that matters folded into its low bits as a sticky bit,
 * and `be` is the biased exponent the result would have as a normal number.
 * Overflow, the denormal range (shifted right with a sticky bit) and values
 * so far below it that the shift would exceed 63 places (the mode's tiny
 * result; in modes 0 to 4 that is also the correctly rounded one, in mode 5
 * it is a signed zero) are handled here. */
template <int W>
static inline uint64_t emup_round_pack(uint64_t s, int64_t be, uint64_t sig, uint32_t mode)
{
    typedef emup<W> F;
    constexpr uint32_t drop = 62 - F::frac_bits;
    if (be >= F::exp_max)
        return F::overflow(mode, s);
    if (be <= 0) {
        int64_t shift = 1 - be;
        if (shift > 63)
            return F::tiny(mode, s);
        sig = emup_shr_sticky(sig, (uint32_t)shift);
        be = 1;
    }
    constexpr uint64_t dropped_mask = (1ull << drop) - 1;
    if (mode == CMPBEP_ROUND_ODD) {
        if (sig & dropped_mask)
            sig |= 1ull << drop;
    } else {
        sig += emup_round_increment(mode, s != 0, drop, (sig >> drop) & 1);
    }
    /* The implicit bit adds one to the exponent field, so a carry out of the
     * significand (including one into the all-ones exponent, which gives
     * infinity) lands in the right place. */
    return s | (((uint64_t)(be - 1) << F::frac_bits) + (sig >> drop));
}

/* Splits a finite non-zero pattern into the normalised form of
 * emup_round_pack: significand with its leading one at bit 62 and biased
 * exponent (below 1 for a denormal). */
template <int W> static inline void emup_unpack(uint64_t a, int64_t *be, uint64_t *sig)
{
    typedef emup<W> F;
    uint32_t e = F::exp_field(a);
    uint64_t m = a & F::frac_mask;
    if (e == 0) {
        int lz = emup_clz64(m) - 1; /* leading one to bit 62 */
        *sig = m << lz;
        *be = 1 - (lz - (62 - F::frac_bits));
    } else {
        *sig = (m | F::implicit) << (62 - F::frac_bits);
        *be = e;
    }
}

/* Round to odd from the two directed results: an exact (or infinite, or
 * NaN) result stands, otherwise the one nearer zero with its last bit set. */
template <int W> static inline uint64_t emup_odd_from(uint64_t up, uint64_t down)
{
    typedef emup<W> F;
    if (up == down)
        return up;
    if (down == F::sign && up == 0)
        return 0;
    return ((down & F::sign) ? up : down) | 1;
}

/* ---- 128-bit words, for the binary64 multiply and fused multiply-add ---- */
struct emup_u128 {
    uint64_t hi, lo;
};

static inline emup_u128 emup_mul64(uint64_t a, uint64_t b)
{
#if defined(__SIZEOF_INT128__)
    unsigned __int128 p = (unsigned __int128)a * b;
    return {(uint64_t)(p >> 64), (uint64_t)p};
#else
    uint64_t a0 = (uint32_t)a, a1 = a >> 32, b0 = (uint32_t)b, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t mid = (p00 >> 32) + (uint32_t)p01 + (uint32_t)p10;
    uint64_t lo = (mid << 32) | (uint32_t)p00;
    uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    return {hi, lo};
#endif
}

static inline int emup_clz128(emup_u128 v) /* v != 0 */
{
    return v.hi ? emup_clz64(v.hi) : 64 + emup_clz64(v.lo);
}

static inline emup_u128 emup_shl128(emup_u128 v, uint32_t n) /* n < 128 */
{
    if (n == 0)
        return v;
    if (n >= 64)
        return {v.lo << (n - 64), 0};
    return {(v.hi << n) | (v.lo >> (64 - n)), v.lo << n};
}

static inline emup_u128 emup_shr128_sticky(emup_u128 v, uint64_t n)
{
    if (n == 0)
        return v;
    if (n >= 128)
        return {0, (v.hi | v.lo) != 0};
    if (n >= 64) {
        uint64_t lost = v.lo | (n > 64 ? v.hi << (128 - n) : 0);
        return {0, (n == 64 ? v.hi : v.hi >> (n - 64)) | (lost != 0)};
    }
    uint64_t lost = v.lo << (64 - n);
    return {v.hi >> n, ((v.lo >> n) | (v.hi << (64 - n))) | (lost != 0)};
}

static inline emup_u128 emup_add128(emup_u128 a, emup_u128 b)
{
    uint64_t lo = a.lo + b.lo;
    return {a.hi + b.hi + (lo < a.lo), lo};
}

static inline emup_u128 emup_sub128(emup_u128 a, emup_u128 b) /* a >= b */
{
    return {a.hi - b.hi - (a.lo < b.lo), a.lo - b.lo};
}

static inline bool emup_less128(emup_u128 a, emup_u128 b)
{
    return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
}

/* The top 63 bits of a non-zero 128-bit value as a sig for emup_round_pack
 * (leading one at bit 62, the rest folded into a sticky bit); *lead gets
 * the bit position of the leading one. */
static inline uint64_t emup_top_of128(emup_u128 v, int *lead)
{
    int lz = emup_clz128(v);
    *lead = 127 - lz;
    emup_u128 n = emup_shl128(v, (uint32_t)lz); /* leading one at bit 127 */
    return (n.hi >> 1) | ((n.hi & 1) | (n.lo != 0));
}

#endif
