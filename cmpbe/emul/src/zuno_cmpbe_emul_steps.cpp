/* The table steps of the special-function sequences: each reads one of the
 * hardware's small tables with the top significand bits of its argument,
 * using integer operations only, and hands the estimate to the fused
 * multiply-adds that refine it. Beside them the vector-scaling steps, the
 * cube-map face selection and the 1/pi bit chunks of the same unit, and
 * the reciprocal sequence of a normal input on the host's arithmetic. */
#include <math.h>

#include "cmpbe/emul/src/zuno_cmpbe_emul_priv.h"

#define EMUP_WORDS(name, count, ...)                                                             \
    static const uint32_t emup_tab_##name[] = {__VA_ARGS__};                                      \
    static_assert(sizeof(emup_tab_##name) / sizeof(emup_tab_##name[0]) == (count), #name " size");
#define EMUP_BYTES(name, count, ...)                                                             \
    static const uint8_t emup_tab_##name[] = {__VA_ARGS__};                                       \
    static_assert(sizeof(emup_tab_##name) == (count), #name " size");
#define EMUP_POW_ROW(table, m, ...)
#include "cmpbe/emul/src/zuno_cmpbe_emul_steps.def"
#undef EMUP_WORDS
#undef EMUP_BYTES
#undef EMUP_POW_ROW

/* The pow result-code tables T0, T2 and T3 one after the other, 14 rows each. */
#define EMUP_WORDS(name, count, ...)
#define EMUP_BYTES(name, count, ...)
#define EMUP_POW_ROW(table, m, ...) {__VA_ARGS__},
static const int8_t emup_pow_codes[][11] = {
#include "cmpbe/emul/src/zuno_cmpbe_emul_steps.def"
};
#undef EMUP_WORDS
#undef EMUP_BYTES
#undef EMUP_POW_ROW
static_assert(sizeof(emup_pow_codes) / sizeof(emup_pow_codes[0]) == 3 * 14, "pow code tables");

typedef emup<32> F32;

static inline uint32_t emup_clz32(uint32_t v)
{
    return v ? (uint32_t)__builtin_clz(v) : 32;
}

/* The significand of a finite non-zero pattern with its leading one in bit
 * 23; *shift gets the alignment shift of a denormal (0 for a normal). */
static uint32_t emup_aligned_sig(uint32_t x, uint32_t *shift)
{
    uint32_t m = x & 0x7fffffff;
    if (m >> 23) {
        *shift = 0;
        return (m & 0x7fffff) | 0x800000;
    }
    uint32_t t = m << 9, s = emup_clz32(t);
    *shift = s;
    return (t << s) >> 8;
}

/* The 25-fraction-bit fixed-point value V (at most 2^26) as a pattern in [1, 2]. */
static inline uint32_t emup_fixed_pattern(uint32_t v)
{
    return ((v >> 2) & 0x7fffff) | ((v & (1u << 26)) ? 0x40000000u : 0x3f800000u);
}

/* Linear interpolation in a table of packed entries: entry k is the knot at
 * the start of sub-interval 2k; an odd sub-interval lies just before its
 * knot and is interpolated toward it from the left. */
static inline __attribute__((always_inline)) uint32_t emup_linear_segment(const uint32_t *table, uint32_t i, uint32_t m, bool cbrt)
{
    uint32_t w = table[(i + 1) >> 1];
    uint32_t base = (w >> 18) & 0x3fff;
    if (!(w >> 31))
        base |= 0x4000;
    uint32_t v;
    if (cbrt) {
        uint32_t f = (m >> 7) & 0xfff;
        uint32_t s = (i & 1) ? w & 0x1ff : (w >> 9) & 0x1ff;
        v = ((i & 1) ? (base + s) : base) * 4096 - s * f;
    } else {
        uint32_t f = (m >> 6) & 0x1fff;
        uint32_t s = (i & 1) ? w & 0x1ff : (w >> 9) & 0x1ff;
        v = ((i & 1) ? (base + 2 * s) : base) * 4096 - s * f;
    }
    return emup_fixed_pattern(v);
}

/* NaN quieted, infinity to the signed zero, zero to the signed infinity;
 * true when x was one of them. */
static bool emup_reciprocal_special(uint32_t x, uint32_t *r)
{
    uint32_t s = x & 0x80000000;
    if (F32::is_nan(x))
        *r = x | 0x400000;
    else if (F32::is_inf(x))
        *r = s;
    else if (F32::is_zero(x))
        *r = s | 0x7f800000;
    else
        return false;
    return true;
}

uint32_t cmpbep_emu_frcp_lut_f32(uint32_t x)
{
    uint32_t r, shift;
    if (emup_reciprocal_special(x, &r))
        return r;
    uint32_t m = emup_aligned_sig(x, &shift);
    return (x & 0x80000000) | emup_linear_segment(emup_tab_RCP, (m >> 18) & 0x1f, m, false);
}

/* The whole reciprocal sequence for a normal x on the host's fused
 * multiply-add. A normal x has a normal estimate, its significand in
 * [0.5, 1) and a plain exponent, so no step meets a special or a zero
 * product; each scaled FMA is the host's where its result stays clear of
 * the denormals and infinity before and after the scaling (the scaled
 * FMA's own condition), and the caller runs the general steps otherwise. */
bool cmpbep_emu_recip_normal_f32(uint32_t x, uint32_t *r)
{
#if defined(__x86_64__)
    const uint32_t field = (x >> 23) & 0xff;
    if (field - 1 >= 254 || !__builtin_expect(emup_host_rounds_to_nearest(), 1))
        return false;
    const uint32_t s = x & 0x80000000u, frac = x & 0x7fffffu, sig = frac | 0x800000u;
    const uint32_t r0 = s | emup_linear_segment(emup_tab_RCP, (sig >> 18) & 0x1f, sig, false);
    const float m = emup_host_f32(s | 126u << 23 | frac), y = emup_host_f32(r0);
    const float e = fmaf(m, -y, 1.0f);
    const uint32_t ef = (emup_host_bits(e) >> 23) & 0xff;
    if (ef < 2 || ef > 254)
        return false;
    const uint32_t q = emup_host_bits(fmaf(e, y, y));
    const int32_t qf = int32_t((q >> 23) & 0xff), scaled = qf + 126 - int32_t(field);
    if (qf < 2 || qf > 254 || scaled < 2 || scaled > 254)
        return false;
    *r = (q & 0x807fffffu) | uint32_t(scaled) << 23;
    return true;
#else
    (void)x, (void)r;
    return false;
#endif
}

uint32_t cmpbep_emu_frcp_lut2_f32(uint32_t x)
{
    uint32_t r, shift;
    if (emup_reciprocal_special(x, &r))
        return r;
    uint32_t m = emup_aligned_sig(x, &shift);
    return (x & 0x80000000) | emup_linear_segment(emup_tab_RCBRT, (m >> 18) & 0x1f, m, true);
}

uint32_t cmpbep_emu_frsq_lut_f32(uint32_t x, uint32_t selector)
{
    if (F32::is_zero(x))
        return (x & 0x80000000) | 0x7f800000;
    if (F32::is_nan(x))
        return x | 0x400000;
    if (x == 0x7f800000)
        return 0;
    if (x & 0x80000000)
        return (selector & 0xff) ? 0x7fd00000 : 0x7fcc0000;
    uint32_t shift;
    uint32_t m = emup_aligned_sig(x, &shift);
    /* The exponent's parity picks the table half: y = m for an odd field,
     * 2m for an even one (a denormal takes the parity of its aligned form). */
    uint32_t parity = (x >> 23) ? (x >> 23) & 1 : shift & 1;
    m = (m & 0x7fffff) | parity << 23;
    uint32_t i = ((m >> 18) & 0x3f) ^ 0x20;
    return emup_linear_segment(emup_tab_RSQ, i, m, false);
}

/* The binary16 estimates: the 32-bit step on the significand brought to
 * exponent field 126 (125 for an odd exponent of the square root, so that
 * the table half matches), scaled back in mode 3, narrowed in mode 4. */
static uint32_t emup_lut_f16(uint32_t h, uint32_t selector, bool rsq)
{
    uint32_t x = cmpbep_emu_cvt_f16_to_f32(h);
    int32_t e = 0;
    uint32_t xp = x;
    if (!F32::is_zero(x) && F32::exp_field(x) != 255) {
        int32_t ex = (int32_t)F32::exp_field(x);
        if (rsq) {
            e = -((ex - 125) >> 1);
            xp = (x & 0x807fffff) | (uint32_t)((ex & 1) ? 125 : 126) << 23;
        } else {
            e = 126 - ex;
            xp = (x & 0x807fffff) | 0x3f000000;
        }
    }
    uint32_t r = rsq ? cmpbep_emu_frsq_lut_f32(xp, selector) : cmpbep_emu_frcp_lut_f32(xp);
    return cmpbep_emu_cvt_f32_to_f16(cmpbep_emu_ldexp_f32(r, e, CMPBEP_ROUND_NEAREST), CMPBEP_ROUND_AWAY);
}

uint32_t cmpbep_emu_frcp_lut_f16(uint32_t h) { return emup_lut_f16(h, 0, false); }
uint32_t cmpbep_emu_frsq_lut_f16(uint32_t h, uint32_t selector) { return emup_lut_f16(h, selector, true); }
uint32_t cmpbep_emu_frcp_f16(uint32_t h) { return cmpbep_emu_frcp_lut_f16(h); }

/* The exponent field, or for a denormal the wrapped field of its aligned form. */
static uint32_t emup_step_exponent(uint32_t x, uint32_t *m)
{
    uint32_t shift;
    *m = emup_aligned_sig(x, &shift);
    uint32_t e = F32::exp_field(x);
    return e ? e : (255 - shift) & 0xff;
}

uint32_t cmpbep_emu_cbrt_scale_f32(uint32_t x)
{
    static const uint32_t scales[3] = {0x3fa14518, 0x3f7ffffc, 0x3f4b2ff5};
    if (F32::is_zero(x) || F32::exp_field(x) == 255)
        return 0x3f800000;
    uint32_t m, k = emup_step_exponent(x, &m) % 3;
    if (k == 1 && !(m & 0x400000))
        return scales[1] & 0xffffff6f;
    return scales[k];
}

int32_t cmpbep_emu_cbrt_exp_f32(uint32_t x)
{
    if (F32::is_zero(x) || F32::exp_field(x) == 255)
        return 0;
    uint32_t m, e = emup_step_exponent(x, &m);
    /* 1368/4096 stands for 1/3; the constants differ by the denormal's
     * offset of the aligned exponent. */
    int32_t bias = F32::exp_field(x) ? 172033 : 520193;
    return ~((1368 * (int32_t)e - bias) >> 12);
}

/* Class 0 to 17 of |a| / |b|: ratio r(c) for c <= 16, 0 for 17. */
static uint32_t emup_atan2_class(uint32_t a, uint32_t b)
{
    bool ia = F32::is_inf(a), ib = F32::is_inf(b);
    if (F32::is_nan(a) || F32::is_nan(b) || (ib && !ia) || F32::is_zero(a))
        return 17;
    if ((ia && !ib) || F32::is_zero(b))
        return 16;
    if (ia && ib)
        return 10;
    return cmpbep_emu_atan2_ratio_class_f32(a, b);
}

uint32_t cmpbep_emu_atan2_class_table_f32(uint32_t a, uint32_t b)
{
    return emup_tab_ATAN[emup_atan2_class(a, b)];
}

/* The class step's word for class c of the pair (a, b). */
static uint32_t emup_atan2_class_word(uint32_t c, uint32_t a, uint32_t b)
{
    uint32_t h = c <= 16 ? 0x2800 + 0x200 * c : 0; /* binary16 of r(c) */
    uint32_t ma = a & 0x7fffffff, mb = b & 0x7fffffff, g = ma > mb ? ma : mb;
    uint32_t hint;
    if (g > 0x7f800000)
        hint = 0;
    else if (g == 0x7f800000)
        hint = 0x8000;
    else if (g > 0x6fffffff)
        hint = 0xffe0;
    else if (g == 0)
        hint = 0x4000;
    else if (g > 0x0fffffff)
        hint = 0;
    else
        hint = 0x20;
    return (h << 16) + hint;
}

uint32_t cmpbep_emu_atan2_class_f32(uint32_t a, uint32_t b)
{
    return emup_atan2_class_word(emup_atan2_class(a, b), a, b);
}

uint32_t cmpbep_emu_atan2_class_both_f32(uint32_t a, uint32_t b, uint32_t *base)
{
    const uint32_t c = emup_atan2_class(a, b);
    *base = emup_tab_ATAN[c];
    return emup_atan2_class_word(c, a, b);
}

uint32_t cmpbep_emu_flog_reduce_f32(uint32_t x)
{
    if (x == 0 || x > 0x7f7fffff)
        return 0x3f800000;
    uint32_t shift, m = emup_aligned_sig(x, &shift);
    uint32_t j = (m >> 17) & 0x3f;
    if (j == 1)
        return 0x3f7c0000; /* 63/64 */
    if (j == 62)
        return 0x3f820000; /* 65/64 */
    uint32_t slot = emup_tab_SLOT[j];
    return slot >= 16 ? 0x3f000000 + ((slot & 0xf) << 19) : 0x3f800000 + (slot << 18);
}

/* The logarithm tables by slot, with the special results of each step:
 * +infinity, zero, other negative (a NaN is quieted; the correction steps
 * give 0 for every special). */
enum emup_log_part { EMUP_LOG_FULL, EMUP_LOG_HIGH, EMUP_LOG_CORR };

static uint32_t emup_log_step(uint32_t x, const uint32_t *hi, const uint32_t *lo, const uint32_t *corr,
                              emup_log_part part, uint32_t negative)
{
    if (x == 0 || x > 0x7f7fffff) {
        if (part == EMUP_LOG_CORR)
            return 0;
        if (x == 0x7f800000)
            return 0x7f800000;
        if (F32::is_zero(x))
            return 0xff800000;
        if (F32::is_nan(x))
            return x | 0x400000;
        return negative;
    }
    uint32_t shift, m = emup_aligned_sig(x, &shift);
    uint32_t slot = emup_tab_SLOT[(m >> 17) & 0x3f];
    switch (part) {
    case EMUP_LOG_FULL: return hi[slot] ^ lo[slot];
    case EMUP_LOG_HIGH: return hi[slot];
    default: return corr[slot];
    }
}

uint32_t cmpbep_emu_flog2_lut_a_f32(uint32_t x)
{
    return emup_log_step(x, emup_tab_L2HI, emup_tab_L2LO, emup_tab_L2C, EMUP_LOG_FULL, 0x7fc00000);
}
uint32_t cmpbep_emu_flog2_table_f32(uint32_t x)
{
    if ((x & 0x80000000u) && (x & 0x7fffffffu) && !F32::is_nan(x))
        return 0x7fd80000u;
    return cmpbep_emu_flog2_lut_a_f32(x);
}
uint32_t cmpbep_emu_flog2_lut_b_f32(uint32_t x)
{
    return emup_log_step(x, emup_tab_L2HI, emup_tab_L2LO, emup_tab_L2C, EMUP_LOG_HIGH, 0x7fd80000);
}
uint32_t cmpbep_emu_flog2_lut_c_f32(uint32_t x)
{
    return emup_log_step(x, emup_tab_L2HI, emup_tab_L2LO, emup_tab_L2C, EMUP_LOG_CORR, 0);
}
uint32_t cmpbep_emu_flog2_lut_d_f32(uint32_t x)
{
    return emup_log_step(x, emup_tab_LNHI, emup_tab_LNLO, emup_tab_LNC, EMUP_LOG_FULL, 0x7fd80000);
}
uint32_t cmpbep_emu_flog2_lut_e_f32(uint32_t x)
{
    return emup_log_step(x, emup_tab_LNHI, emup_tab_LNLO, emup_tab_LNC, EMUP_LOG_HIGH, 0x7fd80000);
}
uint32_t cmpbep_emu_flog2_lut_f_f32(uint32_t x)
{
    return emup_log_step(x, emup_tab_LNHI, emup_tab_LNLO, emup_tab_LNC, EMUP_LOG_CORR, 0);
}

uint32_t cmpbep_emu_exp2_frac_lut_f32(uint32_t i) { return emup_tab_EXP2[i & 0xf]; }
uint32_t cmpbep_emu_exp2_frac_lut_masked_f32(uint32_t i) { return emup_tab_EXP2[i & 0xf] & 0xdfffffff; }
uint32_t cmpbep_emu_exp2_frac_corr_lut_f32(uint32_t i) { return emup_tab_E16[i & 0xf]; }

/* ---- Sine and cosine table steps ------------------------------------------
 * The argument's integer pattern counts steps of pi/32: bit 5 is the half
 * circle (the sign), bit 4 mirrors the second and fourth quarters, and a
 * multiple of pi/4 reads the Q table. */

static bool emup_trig_special(uint32_t t, uint32_t *r)
{
    if ((t & 0x7fffffff) <= 0x7f7fffff)
        return false;
    *r = F32::is_inf(t) ? 0x7fdc0000 : t | 0x400000;
    return true;
}

static uint32_t emup_trig_lookup(uint32_t n, const uint32_t *a, const uint32_t *q)
{
    uint32_t sign = (n & 0x20) << 26;
    if (n & 7) {
        uint32_t j = (n & 0x10) ? (0u - n) & 0xf : n & 0xf;
        return sign ^ a[j];
    }
    return sign ^ q[(n >> 3) & 3];
}

uint32_t cmpbep_emu_fsincos_sin_lut_f32(uint32_t t)
{
    uint32_t r;
    if (emup_trig_special(t, &r))
        return r;
    return emup_trig_lookup(t, emup_tab_SC16, emup_tab_Q2);
}

uint32_t cmpbep_emu_fsincos_cos_lut_f32(uint32_t t)
{
    uint32_t r;
    if (emup_trig_special(t, &r))
        return r;
    return emup_trig_lookup((t & 0xffffff00) | ((t + 16) & 0xff), emup_tab_SC16, emup_tab_Q2);
}

/* Outside the binade [2^19, 2^20) the step count is not where the
 * calling sequence put it: -0. */
static inline bool emup_trig_in_binade(uint32_t t)
{
    return (t & 0xff800000) == 0x49000000;
}

uint32_t cmpbep_emu_fsin_lut_f32(uint32_t t)
{
    uint32_t r;
    if (emup_trig_special(t, &r))
        return r;
    if (!emup_trig_in_binade(t))
        return 0x80000000;
    return emup_trig_lookup(t, emup_tab_SIN, emup_tab_Q1);
}

uint32_t cmpbep_emu_fcos_lut_f32(uint32_t t)
{
    uint32_t r;
    if (emup_trig_special(t, &r))
        return r;
    if (!emup_trig_in_binade(t))
        return 0x80000000;
    return emup_trig_lookup((t & 0xffffffc0) | ((t + 16) & 0x3f), emup_tab_SIN, emup_tab_Q1);
}

static uint32_t emup_trig_corr(uint32_t t, bool scaled)
{
    uint32_t r;
    if (emup_trig_special(t, &r))
        return r;
    uint32_t q = t & 0xf, c;
    if (q & 8)
        c = emup_tab_SCC[(0u - q) & 7] ^ 0x80000000;
    else if (q)
        c = emup_tab_SCC[q & 7];
    else
        return 0x80000000;
    return scaled && c ? c + 0x0c000000 : c; /* times 2^24 */
}

uint32_t cmpbep_emu_fsincos_corr_f32(uint32_t t) { return emup_trig_corr(t, true); }
uint32_t cmpbep_emu_fsincos_corr_raw_f32(uint32_t t) { return emup_trig_corr(t, false); }

uint32_t cmpbep_emu_inv_pi_chunk_f32(uint32_t x, uint32_t k)
{
    static const uint32_t offsets[4] = {1, 24, 47, 70};
    uint32_t p = ((x >> 23) & 0x7f) + offsets[k & 3];
    uint32_t row = (p >> 3) & 0x1f, sub = p & 7;
    uint32_t w = emup_tab_INVPI[row] << 1;
    if (k & 1)
        w ^= 0xffffffff;
    uint32_t b = w & (0xfffffe00u >> sub);
    /* An all-zero window has no leading one to align: a defined 0 rather
     * than a shift by the full width. */
    if (b == 0)
        return 0;
    uint32_t d = ((b + (0x200u >> sub)) & 0xfffc) | (b & 0xffff0000);
    uint32_t g = emup_clz32(b);
    return (((d << ((g + 1) & 31)) >> 9) | (k & 1) << 31 | ((215 - 8 * row - g) & 0xff) << 23);
}

/* ---- pow special values ----------------------------------------------------- */

/* Base classes: -inf, < -1, -1, (-1, 0), -0, +0, (0, 1), +1, > 1, +inf, NaN. */
static uint32_t emup_pow_base_class(uint32_t x)
{
    uint32_t m = x & 0x7fffffff;
    bool neg = (x >> 31) != 0;
    if (m > 0x7f800000)
        return 10;
    if (m == 0x7f800000)
        return neg ? 0 : 9;
    if (m == 0)
        return neg ? 4 : 5;
    if (m == 0x3f800000)
        return neg ? 2 : 7;
    if (m > 0x3f800000)
        return neg ? 1 : 8;
    return neg ? 3 : 6;
}

/* Exponent classes 0 to 13 (see the tables' rows). */
static uint32_t emup_pow_exponent_class(uint32_t mode, uint32_t y)
{
    if (mode == 1 || mode == 3) {
        int32_t n = (int32_t)y;
        if (n == 0)
            return 6;
        bool odd = (n & 1) != 0;
        return n < 0 ? (odd ? 3 : 2) : (odd ? 9 : 10);
    }
    uint32_t m = y & 0x7fffffff;
    bool neg = (y >> 31) != 0;
    if (m == 0)
        return 6;
    if (m > 0x7f800000)
        return 13;
    if (m == 0x7f800000)
        return neg ? 0 : 12;
    if (m >= 0x50000000)
        return neg ? 1 : 11;
    if (m <= 0x2effffff)
        return neg ? 5 : 7;
    uint32_t e = m >> 23;
    bool integer = e >= 150 || (e >= 127 && !(m & (0x7fffffu >> (e - 127))));
    if (!integer)
        return neg ? 4 : 8;
    uint32_t half = m - 0x800000;
    bool even = cmpbep_emu_round_f32(half, CMPBEP_ROUND_ZERO) == half;
    return neg ? (even ? 2 : 3) : (even ? 10 : 9);
}

uint32_t cmpbep_emu_pow_special_f32(uint32_t mode, uint32_t x, uint32_t y)
{
    static const int8_t p1[8] = {11, 8, 4, 0, 0, -3, -6, -10};
    static const int8_t p2[8] = {-10, -6, -3, 0, 0, 3, 6, 10};
    if (mode > 3)
        return 0;
    uint32_t h = emup_pow_base_class(x), m = emup_pow_exponent_class(mode, y);
    uint32_t table = mode <= 1 ? 0 : mode - 1; /* T0, T2, T3 */
    int r = emup_pow_codes[table * 14 + m][h];
    int32_t o = 0;
    if (mode == 3 && (r == 2 || r == -2)) {
        uint32_t k = (x >> 28) & 7;
        switch ((int32_t)y) {
        case 3: o = p1[k]; break;
        case 6: case 7: case -13: o = p1[k] >> 1; break;
        case 13: case -6: case -7: o = p2[k] >> 1; break;
        case -3: o = p2[k]; break;
        default: break;
        }
    }
    uint32_t o16 = (uint32_t)o & 0xffff;
    switch (r) {
    case 0: return 0;
    case 1: return 0x3f800000;
    case 2: return 0x7fa00000 | o16;
    case -2: return 0xffa00000 | o16;
    case 3: return 0x7f800000;
    case -3: return 0xff800000;
    case 4: return 0x80000000;
    case 5: return 0x7fe80000;
    case -1: return 0xbf800000;
    case 6: return x | 0x400000;
    case 7: return y | 0x400000;
    default: {
        uint32_t qx = x | 0x400000, qy = y | 0x400000;
        return F32::key(qy) < F32::key(qx) ? qy : qx;
    }
    }
}

uint32_t cmpbep_emu_ulp_offset_f32(uint32_t v, uint32_t s)
{
    uint32_t m = s & 0x7fffffff;
    if (m < 0x7f800001 || m > 0x7fbfffff)
        return s;
    int32_t o = (int16_t)(s & 0xffff);
    return (s & 0x80000000) | ((v + (uint32_t)o) & 0x7fffffff);
}

/* ---- Cube maps ---------------------------------------------------------------- */

static inline bool emup_mag_less(uint32_t x, uint32_t y)
{
    return !F32::is_nan(x) && !F32::is_nan(y) && (x & 0x7fffffff) < (y & 0x7fffffff);
}

uint32_t cmpbep_emu_cube_face_f32(uint32_t a, uint32_t b, uint32_t c, uint32_t *out_magnitude)
{
    uint32_t axis, v;
    if (emup_mag_less(c, a) && emup_mag_less(b, a))
        axis = 0, v = a;
    else if (emup_mag_less(c, b))
        axis = 1, v = b;
    else
        axis = 2, v = c;
    uint32_t mag = v & 0x7fffffff;
    *out_magnitude = mag;
    uint32_t low;
    if (mag == 0 || mag >= 0x7f800000) {
        low = 0xffff;
    } else {
        int32_t l = (int32_t)(mag >> 23);
        if (l == 0)
            l = 9 - (int32_t)emup_clz32(mag);
        low = (uint32_t)(125 - l) & 0xffff;
    }
    return (2 * axis + (v >> 31)) << 29 | low;
}

uint32_t cmpbep_emu_cube_sc_select_f32(uint32_t a, uint32_t b, uint32_t face_word)
{
    switch (face_word >> 29) {
    case 0: return a ^ 0x80000000;
    case 1: return a;
    case 5: return b ^ 0x80000000;
    default: return b;
    }
}

uint32_t cmpbep_emu_cube_tc_select_f32(uint32_t a, uint32_t b, uint32_t face_word)
{
    switch (face_word >> 29) {
    case 2: case 6: return b;
    case 3: case 7: return b ^ 0x80000000;
    default: return a ^ 0x80000000;
    }
}

/* ---- Vector scaling ------------------------------------------------------------ */

/* A component of a vector with an infinite or NaN component: the NaN
 * quieted, an infinity as 1.0, anything else as zero, signs kept. */
template <int W> static uint64_t emup_scale_special(uint64_t a)
{
    typedef emup<W> F;
    if (F::is_nan(a))
        return F::quieted(a);
    return (a & F::sign) | (F::is_inf(a) ? F::one : 0);
}

static inline uint32_t emup_top_bits_f32(uint32_t v) { return (v >> 27) & 0xf; }
static inline uint32_t emup_top_bits_f64(uint64_t v) { return (uint32_t)(v >> 59) & 0xf; }
static inline uint32_t emup_top_bits_f16(uint32_t v) { return (v >> 12) & 7; }
static inline uint32_t emup_max3(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t m = a > b ? a : b;
    return m > c ? m : c;
}

uint32_t cmpbep_emu_sumsq_step_f32(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t *out_code)
{
    uint32_t special = F32::exp_field(a) == 255 || F32::exp_field(b) == 255 || F32::exp_field(d) == 255;
    uint32_t f = emup_max3(emup_top_bits_f32(b), emup_top_bits_f32(d), emup_top_bits_f32(a));
    *out_code = special * 16 + f;
    uint32_t s = special ? (uint32_t)emup_scale_special<32>(a)
                         : cmpbep_emu_ldexp_f32(a, (10 - (int32_t)f) * 16, CMPBEP_ROUND_ZERO);
    if (F32::exp_field(s) == 0) {
        if (F32::is_nan(c))
            return c | 0x400000;
        s = 0;
    }
    if (F32::is_nan(s) || F32::is_nan(c))
        return (uint32_t)F32::nan_result(s, c);
    uint64_t p = cmpbep_emu_fmul_f32_wide(s, s, 0);
    if (emup<64>::is_nan(p))
        p &= ~emup<64>::sign;
    return cmpbep_emu_fadd_f64_to_f32(p, cmpbep_emu_cvt_f32_to_f64(c), CMPBEP_ROUND_NEAREST, 0);
}

uint64_t cmpbep_emu_sumsq_step_f64(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint32_t *out_code)
{
    typedef emup<64> F;
    uint32_t special = F::exp_field(a) == 2047 || F::exp_field(b) == 2047 || F::exp_field(d) == 2047;
    uint32_t f = emup_max3(emup_top_bits_f64(b), emup_top_bits_f64(d), emup_top_bits_f64(a));
    *out_code = special * 16 + f;
    uint64_t s = special ? emup_scale_special<64>(a)
                         : cmpbep_emu_ldexp_f64(a, (10 - (int32_t)f) * 128, CMPBEP_ROUND_ZERO);
    if (F::exp_field(s) == 0)
        s = 0;
    return cmpbep_emu_fma_f64(s, s, c, CMPBEP_ROUND_NEAREST, 0, 0);
}

/* x'^2 + acc in binary16 with one rounding (see the binary32 step). */
static uint32_t emup_sumsq_f16(uint32_t s, uint32_t acc)
{
    typedef emup<16> F;
    if (F::exp_field(s) == 0) {
        if (F::is_nan(acc))
            return (uint32_t)F::quieted(acc);
        s = 0;
    }
    if (F::is_nan(s) || F::is_nan(acc))
        return (uint32_t)F::nan_result(s, acc);
    uint32_t p = cmpbep_emu_fmul_f16_wide(s, s, 0);
    if (F32::is_nan(p))
        p &= 0x7fffffff;
    return cmpbep_emu_fadd_f32_to_f16(p, cmpbep_emu_cvt_f16_to_f32(acc), CMPBEP_ROUND_NEAREST, 0);
}

uint32_t cmpbep_emu_sumsq_step_v2f16(uint32_t x0, uint32_t x1, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                     uint32_t *out0, uint32_t *out1, uint32_t *out_code)
{
    typedef emup<16> F;
    x0 &= 0xffff, x1 &= 0xffff, b &= 0xffff, c &= 0xffff, d &= 0xffff, e &= 0xffff;
    uint32_t special = F::exp_field(x0) == 31 || F::exp_field(x1) == 31 || F::exp_field(b) == 31 ||
                       F::exp_field(c) == 31;
    uint32_t f = emup_max3(emup_top_bits_f16(x0), emup_top_bits_f16(x1),
                           emup_max3(emup_top_bits_f16(b), emup_top_bits_f16(c), 0));
    *out_code = special * 16 + f;
    uint32_t s0, s1;
    if (special) {
        s0 = (uint32_t)emup_scale_special<16>(x0);
        s1 = (uint32_t)emup_scale_special<16>(x1);
    } else {
        s0 = cmpbep_emu_ldexp_f16(x0, 17 - 4 * (int32_t)f, CMPBEP_ROUND_ZERO);
        s1 = cmpbep_emu_ldexp_f16(x1, 17 - 4 * (int32_t)f, CMPBEP_ROUND_ZERO);
    }
    *out0 = emup_sumsq_f16(s0, d);
    *out1 = emup_sumsq_f16(s1, e);
    return *out1;
}

int32_t cmpbep_emu_scale_code_exp_f32(uint32_t code)
{
    return (code & 0x10) ? -16385 : (10 - (int32_t)(code & 0xf)) * 16;
}

int64_t cmpbep_emu_scale_code_exp_f64(uint32_t code)
{
    return (code & 0x10) ? -16385 : (10 - (int32_t)(code & 0xf)) * 128;
}

static int32_t emup_scale_code_exp_f16(uint32_t code)
{
    return (code & 0x10) ? -16385 : 17 - 4 * (int32_t)(code & 7);
}

uint32_t cmpbep_emu_apply_scale_f32(uint32_t a, uint32_t code)
{
    if (code & 0x10)
        return (uint32_t)emup_scale_special<32>(a);
    if (F32::is_nan(a))
        return a | 0x400000;
    if (F32::is_zero(a) || F32::is_inf(a))
        return a;
    int32_t k = cmpbep_emu_scale_code_exp_f32(code);
    if (F32::exp_field(a) == 0) {
        a = cmpbep_emu_ldexp_f32(a, 32, CMPBEP_ROUND_NEAREST); /* exact */
        k -= 32;
    }
    int32_t e = (int32_t)F32::exp_field(a) + k;
    uint32_t s = a & 0x80000000;
    if (e > 254)
        return s | 0x7f800000;
    if (e < -28)
        return s;
    if (e <= 0) {
        uint32_t pow2 = (uint32_t)(127 + e - 1) << 23;
        return cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide((a & 0x807fffff) | 0x800000, pow2, 0),
                                         CMPBEP_ROUND_NEAREST);
    }
    return (a & 0x807fffff) | (uint32_t)e << 23;
}

uint64_t cmpbep_emu_apply_scale_f64(uint64_t a, uint32_t code)
{
    if (code & 0x10)
        return emup_scale_special<64>(a);
    return cmpbep_emu_ldexp_f64(a, cmpbep_emu_scale_code_exp_f64(code), CMPBEP_ROUND_NEAREST);
}

static uint32_t emup_apply_scale_f16(uint32_t v, uint32_t code)
{
    typedef emup<16> F;
    v &= 0xffff;
    if (code & 0x10)
        return (uint32_t)emup_scale_special<16>(v);
    if (F::is_nan(v))
        return v | 0x200;
    if (F::is_zero(v) || F::is_inf(v))
        return v;
    int32_t k = emup_scale_code_exp_f16(code);
    if (F::exp_field(v) == 0) {
        v = cmpbep_emu_cvt_f32_to_f16(cmpbep_emu_cvt_f16_to_f32_scale14(v), CMPBEP_ROUND_ZERO);
        k -= 14;
    }
    int32_t e = (int32_t)F::exp_field(v) + k;
    uint32_t s = v & 0x8000;
    if (e > 30)
        return s | 0x7c00;
    if (e < -13)
        return s;
    if (e <= 0) {
        uint32_t pow2 = (uint32_t)(15 + e - 1) << 10;
        return cmpbep_emu_cvt_f32_to_f16(cmpbep_emu_fmul_f16_wide((v & 0x83ff) | 0x400, pow2, 0),
                                         CMPBEP_ROUND_NEAREST);
    }
    return (v & 0x83ff) | (uint32_t)e << 10;
}

void cmpbep_emu_apply_scale_v2f16(uint32_t a, uint32_t b, uint32_t code, uint32_t *out_a, uint32_t *out_b)
{
    *out_a = emup_apply_scale_f16(a, code);
    *out_b = emup_apply_scale_f16(b, code);
}

void cmpbep_emu_fadd_apply_scale_f16(uint32_t a, uint32_t b, uint32_t c, uint32_t code, uint32_t *out_c,
                                     uint32_t *out_sum)
{
    *out_sum = cmpbep_emu_fadd_f16(a, b, CMPBEP_ROUND_NEAREST, 0);
    *out_c = emup_apply_scale_f16(c, code);
}

void cmpbep_emu_fadd_scale_code_exp_f16(uint32_t a, uint32_t b, uint32_t code, int16_t *out_exponent,
                                        uint32_t *out_sum)
{
    *out_sum = cmpbep_emu_fadd_f16(a, b, CMPBEP_ROUND_NEAREST, 0);
    *out_exponent = (int16_t)emup_scale_code_exp_f16(code);
}
