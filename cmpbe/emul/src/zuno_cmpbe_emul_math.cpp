/* The GPU's sequences for the transcendental built-ins, written over the
 * step models of this library: the bits the GPU computes for sine, cosine,
 * their pi-scaled forms, the arctangents, arcsine, arccosine, the
 * exponentials, logarithms, roots and powers. Every operation is a step
 * model, rounded to nearest even (the host's arithmetic only where the
 * models say it gives the same bits). */
#include "cmpbe/emul/src/zuno_cmpbe_emul_priv.h"

namespace {

constexpr uint32_t ne = CMPBEP_ROUND_NEAREST;
constexpr uint32_t mul_invalid = 0x440000; /* 0 x infinity */
constexpr uint32_t add_invalid = 0x480000; /* infinity - infinity */
constexpr uint32_t one = 0x3f800000u;

uint32_t fma(uint32_t a, uint32_t b, uint32_t c) { return cmpbep_emu_fma_f32(a, b, c, ne, mul_invalid, add_invalid); }
uint32_t add(uint32_t a, uint32_t b) { return cmpbep_emu_fadd_f32(a, b, ne, add_invalid); }
uint32_t mul(uint32_t a, uint32_t b) { return cmpbep_emu_fmul_f32(a, b, ne, mul_invalid); }
uint32_t fma_s(uint32_t a, uint32_t b, uint32_t c, int32_t n)
{
    return cmpbep_emu_fma_mscale_f32(a, b, c, n, ne, mul_invalid);
}
uint32_t fma_sl(uint32_t a, uint32_t b, uint32_t c, int32_t n)
{
    return cmpbep_emu_fma_mscale_legacy_f32(a, b, c, n, ne, mul_invalid);
}
uint32_t mul_s(uint32_t a, uint32_t b, int32_t n) { return cmpbep_emu_fmul_scale_f32(a, b, n, ne, mul_invalid); }
uint32_t mul_m(uint32_t a, uint32_t b, int32_t n) { return cmpbep_emu_fmul_mscale_f32(a, b, n, ne, mul_invalid); }
uint32_t add_s(uint32_t a, uint32_t b, int32_t n) { return cmpbep_emu_fadd_ascale_f32(a, b, n, ne, add_invalid); }
uint32_t neg(uint32_t a) { return a ^ 0x80000000u; }
uint32_t fabs(uint32_t a) { return a & 0x7fffffffu; }
int32_t bits(uint32_t a) { return int32_t(a); }

/* The rounded steps of the sequences that ask the host's rounding once for
 * the whole sequence. With Host (the host rounds to nearest keeping
 * denormals), a step on finite operands is the host's operation, as each
 * model's own fast path would find, without asking again; every other case
 * is the model's step. */
template <bool Host> struct steps {
    /* The host's fused multiply-add, named as a builtin: <math.h> here
     * would bring its generic fma, which calls of the model's own fma with
     * a literal operand would pick. */
    static float host_fma(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
    static uint32_t fma(uint32_t a, uint32_t b, uint32_t c)
    {
        if (Host && emup_host_finite_f32(a, b, c))
            return emup_host_bits(host_fma(emup_host_f32(a), emup_host_f32(b), emup_host_f32(c)));
        return cmpbep_emu_fma_f32(a, b, c, ne, mul_invalid, add_invalid);
    }
    static uint32_t add(uint32_t a, uint32_t b)
    {
        if (Host && emup_host_finite_f32(a, b))
            return emup_host_bits(emup_host_f32(a) + emup_host_f32(b));
        return cmpbep_emu_fadd_f32(a, b, ne, add_invalid);
    }
    static uint32_t mul(uint32_t a, uint32_t b)
    {
        if (Host && emup_host_finite_f32(a, b))
            return emup_host_bits(emup_host_f32(a) * emup_host_f32(b));
        return cmpbep_emu_fmul_f32(a, b, ne, mul_invalid);
    }
    /* The scaled forms: the host's result scaled where it and its scaled
     * value stay clear of the denormals and infinity. */
    static bool host_fma_s(uint32_t a, uint32_t b, uint32_t c, int32_t n, uint32_t *r)
    {
        return Host && emup_host_finite_f32(a, b, c) &&
               emup_host_scaled_f32(emup_host_bits(host_fma(emup_host_f32(a), emup_host_f32(b), emup_host_f32(c))),
                                    n, r);
    }
    static bool host_mul_s(uint32_t a, uint32_t b, int32_t n, uint32_t *r)
    {
        return Host && emup_host_finite_f32(a, b) &&
               emup_host_scaled_f32(emup_host_bits(emup_host_f32(a) * emup_host_f32(b)), n, r);
    }
    static uint32_t fma_s(uint32_t a, uint32_t b, uint32_t c, int32_t n)
    {
        uint32_t r;
        return host_fma_s(a, b, c, n, &r) ? r : cmpbep_emu_fma_mscale_f32(a, b, c, n, ne, mul_invalid);
    }
    /* The legacy rules differ from the plain ones only where a zero factor
     * meets an infinity or a NaN: never for finite operands. */
    static uint32_t fma_sl(uint32_t a, uint32_t b, uint32_t c, int32_t n)
    {
        uint32_t r;
        return host_fma_s(a, b, c, n, &r) ? r : cmpbep_emu_fma_mscale_legacy_f32(a, b, c, n, ne, mul_invalid);
    }
    static uint32_t mul_s(uint32_t a, uint32_t b, int32_t n)
    {
        uint32_t r;
        return host_mul_s(a, b, n, &r) ? r : cmpbep_emu_fmul_scale_f32(a, b, n, ne, mul_invalid);
    }
    /* A zero times an infinity is the only case apart from the plain
     * scaled multiply, and finite factors never meet it. */
    static uint32_t mul_m(uint32_t a, uint32_t b, int32_t n)
    {
        uint32_t r;
        return host_mul_s(a, b, n, &r) ? r : cmpbep_emu_fmul_mscale_f32(a, b, n, ne, mul_invalid);
    }
};

/* Whether the host rounds to nearest keeping denormals (never elsewhere
 * than x86-64, where the models always run). */
bool host_steps()
{
#if defined(__x86_64__)
    return __builtin_expect(emup_host_rounds_to_nearest(), 1);
#else
    return false;
#endif
}

/* sin or cos of x: x 2/pi rounded to sixteenths picks the table values at
 * the multiple of pi/32, a second-order term corrects for the remainder.
 * Both forms clamp the correction to [-1, 1] (NaN giving -1), as the code
 * the compiler emits does: a folded cosine of a NaN or of an argument past
 * the reduction's range is then the bits the shader computes. */
uint32_t sincos(uint32_t x, int precise, bool sine)
{
    const uint32_t a = fma(x, 0x3f22f983u, 0x49400000u);
    const uint32_t q = add(a, 0xc9400000u);
    const uint32_t r = fma(q, 0xbfc90fdbu, x);
    const uint32_t s = cmpbep_emu_fsin_lut_f32(a), c = cmpbep_emu_fcos_lut_f32(a);
    const uint32_t t = sine ? s : c;
    const uint32_t u = precise ? mul(mul_s(r, r, -1), neg(t)) : mul_s(r | 0x80000000u, t, -6);
    if (sine)
        return add(neg(cmpbep_emu_fclamp_m1_1_f32(fma(r, neg(c), neg(u)))), s);
    return add(cmpbep_emu_fclamp_m1_1_f32(fma(r, neg(s), u)), c);
}

/* atan(x) (atan2 == false) or atan2(y, x), doubled when twice != 0: the
 * class step scales the arguments and gives the table's base angle. */
template <bool Host> uint32_t atan_core(uint32_t y, uint32_t x, bool atan2, int twice)
{
    typedef steps<Host> S;
    const uint32_t num = atan2 ? y : x, den = atan2 ? x : one;
    uint32_t base;
    const uint32_t k = cmpbep_emu_atan2_class_both_f32(num, den, &base);
    /* The scale is the low half, signed: -32768 stands for an infinite
     * pair (the scaling steps then give 1 or 0), 16384 for a zero one. */
    const int32_t e = int16_t(uint16_t(k & 0xffff));
    const uint32_t g = cmpbep_emu_cvt_f16_to_f32(k >> 16);
    const uint32_t a = fabs(cmpbep_emu_ldexp_f32_clamped(num, e, ne));
    const uint32_t b = fabs(cmpbep_emu_ldexp_f32_wide(den, e, ne));
    const uint32_t d = S::fma(a, g, b), n = S::fma(g, neg(b), a);
    const uint32_t md = cmpbep_emu_frexp_mant_f32(d), r0 = cmpbep_emu_frcp_lut_f32(d);
    const uint32_t e1 = S::fma_sl(md, neg(r0), one, 0);
    const uint32_t r1 = S::fma(e1, r0, r0);
    const uint32_t z = S::mul_s(n, r1, cmpbep_emu_exp_neg_f32(d));
    if (atan2)
        base = S::add(base, cmpbep_emu_flt_f32(x, 0x80000000u) ? 0xc0490fdbu : 0u);
    const uint32_t z2 = S::mul(z, z);
    const uint32_t p = S::fma(z2, 0x3e4b2a00u, 0xbeaaaaabu);
    const uint32_t q = S::fma(z2, p, one);
    const uint32_t w = S::fma_s(q, z, base, twice ? 1 : 0);
    return fabs(w) | (num & 0x80000000u);
}

/* The reciprocal square root approximation step as the GPU's instruction
 * runs it: a negative argument gives 0x7fd00000. */
uint32_t frsq_approx(uint32_t a) { return cmpbep_emu_frsq_lut_f32(a, 1); }

/* sqrt(a) as one refinement of the table reciprocal square root. */
template <bool Host> uint32_t sqrt_step(uint32_t a)
{
    typedef steps<Host> S;
    const uint32_t y = frsq_approx(a), m = cmpbep_emu_frexp_mant_sqrt_f32(a);
    const uint32_t p = S::mul_m(m, y, 0);
    const uint32_t d = S::fma_s(p, p, neg(m), -1);
    return S::fma_sl(fabs(y), neg(d), p, cmpbep_emu_exp_half_f32(a));
}

} // namespace

uint32_t cmpbep_emu_sin_f32(uint32_t x, int precise) { return sincos(x, precise, true); }
uint32_t cmpbep_emu_cos_f32(uint32_t x, int precise) { return sincos(x, precise, false); }
namespace {

template <bool Host> uint32_t asin_seq(uint32_t x)
{
    /* asin x = 2 atan(x / (1 + sqrt(1 - x^2))) */
    typedef steps<Host> S;
    const uint32_t c = S::add(sqrt_step<Host>(S::fma(x, neg(x), one)), one);
    return atan_core<Host>(x, c, true, 1);
}

template <bool Host> uint32_t acos_seq(uint32_t x)
{
    /* acos x = 2 atan((1 - x) / sqrt(1 - x^2)); the 2^-63 bias keeps the
     * reciprocal square root away from a zero argument at x = +-1. */
    typedef steps<Host> S;
    const uint32_t b = S::add(S::fma(x, neg(x), one), 0x20000000u);
    const uint32_t y = frsq_approx(b), m = cmpbep_emu_frexp_mant_sqrt_f32(b);
    const uint32_t e = S::fma_sl(m, neg(S::mul(y, y)), one, -1);
    const uint32_t z = S::fma_sl(e, y, y, cmpbep_emu_exp_neg_half_f32(b));
    return atan_core<Host>(0, S::fma(neg(z), x, z), false, 1);
}

} // namespace

uint32_t cmpbep_emu_atan_core_f32(uint32_t x, int twice)
{
    return host_steps() ? atan_core<true>(0, x, false, twice) : atan_core<false>(0, x, false, twice);
}
uint32_t cmpbep_emu_atan2_core_f32(uint32_t y, uint32_t x, int twice)
{
    return host_steps() ? atan_core<true>(y, x, true, twice) : atan_core<false>(y, x, true, twice);
}
uint32_t cmpbep_emu_atan_f32(uint32_t x) { return cmpbep_emu_atan_core_f32(x, 0); }
uint32_t cmpbep_emu_atan2_f32(uint32_t y, uint32_t x) { return cmpbep_emu_atan2_core_f32(y, x, 0); }
uint32_t cmpbep_emu_asin_f32(uint32_t x) { return host_steps() ? asin_seq<true>(x) : asin_seq<false>(x); }
uint32_t cmpbep_emu_acos_f32(uint32_t x) { return host_steps() ? acos_seq<true>(x) : acos_seq<false>(x); }

uint32_t cmpbep_emu_exp_f32(uint32_t x)
{
    const uint32_t a = fma(x, 0x31b8aa3bu, 0x3b400000u);
    const uint32_t c = cmpbep_emu_fclamp_0_inf_f32(cmpbep_emu_fclamp_m1_1_f32(a));
    const uint32_t q = add(c, 0xbb400000u);
    const uint32_t r = cmpbep_emu_fclamp_m1_1_f32(fma_s(q, 0xcd317218u, x, 0));
    const uint32_t p = fma(r, 0x3e2aaacdu, 0x3f00010eu);
    const uint32_t u = mul(r, p);
    const uint32_t v = fma(r, u, r);
    const uint32_t t = cmpbep_emu_exp2_frac_lut_f32(c);
    const int32_t n = (bits(c) - 0x3b400000) >> 4;
    const uint32_t w = cmpbep_emu_fclamp_0_inf_f32(fma_s(v, t, t, n));
    return cmpbep_emu_fmax_nan_f32(x, w);
}

uint32_t cmpbep_emu_exp2_f32(uint32_t x)
{
    const uint32_t a = add_s(x, 0x49400000u, -64);
    const uint32_t c = cmpbep_emu_fclamp_0_inf_f32(cmpbep_emu_fclamp_m1_1_f32(a));
    const uint32_t d = add_s(c, 0xa9400000u, 64);
    const uint32_t f = cmpbep_emu_fclamp_m1_1_f32(add(x, neg(d)));
    uint32_t p = fma(f, 0x3d635635u, 0x3e75fffau);
    p = fma(p, f, 0x3f317218u);
    const uint32_t u = mul(f, p);
    const uint32_t t = cmpbep_emu_exp2_frac_lut_f32(c);
    const int32_t n = (bits(c) - 0x29400000) >> 4;
    const uint32_t w = cmpbep_emu_fclamp_0_inf_f32(fma_s(u, t, t, n));
    return cmpbep_emu_fmax_nan_f32(x, w);
}

uint32_t cmpbep_emu_log_f32(uint32_t x)
{
    const uint32_t m = cmpbep_emu_mant_1_2_f32(x), r = cmpbep_emu_flog_reduce_f32(x);
    const uint32_t t = fma(m, r, 0xbf800000u);
    const uint32_t l = cmpbep_emu_flog2_lut_d_f32(x);
    const uint32_t p = fma(t, 0x3eab3200u, 0xbf0003f0u);
    const uint32_t q = fma(t, p, one);
    const uint32_t ef = cmpbep_emu_cvt_s32_to_f32(cmpbep_emu_frexp_exp_f32(x), ne);
    const uint32_t h = fma(ef, 0x3f317218u, l);
    return fma(t, q, h);
}

uint32_t cmpbep_emu_sqrt_f32(uint32_t x) { return host_steps() ? sqrt_step<true>(x) : sqrt_step<false>(x); }

uint32_t cmpbep_emu_sincospi_f32(uint32_t x, int sine)
{
    /* |x| modulo 2, rounded to 32nds in the low bits of a: the tables give
     * sin and cos of the multiple of pi/32, a short polynomial the rest. */
    const uint32_t ax = fabs(x);
    const uint32_t k = cmpbep_emu_round_f32(cmpbep_emu_ldexp_f32(ax, -1, ne), CMPBEP_ROUND_ZERO);
    const uint32_t r = fma(k, 0xc0000000u, ax);
    const uint32_t a = add(r, 0x48c00000u);
    const uint32_t cr = cmpbep_emu_fsincos_corr_f32(a);
    const uint32_t q = add(a, 0xc8c00000u);
    const uint32_t d = add(r, neg(q));
    const uint32_t e = cmpbep_emu_fadd_ascale_f32(neg(d), cr, -24, ne, mul_invalid);
    const uint32_t t = fma(d, 0x40490fdbu, e);
    const uint32_t t2 = mul(t, t);
    const uint32_t c6 = mul(t2, 0x3daaa720u);
    const uint32_t g = fma_s(t2, c6, neg(t2), -1);
    const uint32_t s = cmpbep_emu_fsincos_sin_lut_f32(a);
    const uint32_t v = add(t, neg(fma_s(t, c6, 0, 1)));
    const uint32_t c = cmpbep_emu_fsincos_cos_lut_f32(a);
    if (sine)
        return add(fma(c, v, fma(s, g, 0)), s) ^ (x & 0x80000000u);
    return add(fma(s, neg(v), fma(c, g, 0)), c);
}

uint32_t cmpbep_emu_sinpi_f32(uint32_t x) { return cmpbep_emu_sincospi_f32(x, 1); }
uint32_t cmpbep_emu_cospi_f32(uint32_t x) { return cmpbep_emu_sincospi_f32(x, 0); }

uint32_t cmpbep_emu_exp_fast_f32(uint32_t x)
{
    const uint32_t a = fma(x, 0x31b8aa3bu, 0x3b400000u);
    const uint32_t c = cmpbep_emu_fmin_f32(cmpbep_emu_fmax_f32(a, 0), one);
    const uint32_t r = cmpbep_emu_fclamp_m1_1_f32(fma(add(c, 0xbb400000u), 0xcd317210u, x));
    const uint32_t t = cmpbep_emu_exp2_frac_lut_f32(c);
    const uint32_t w = cmpbep_emu_fclamp_0_inf_f32(fma_s(r, t, t, (bits(c) - 0x3b400000) >> 4));
    return cmpbep_emu_fmax_nan_f32(x, w);
}

uint32_t cmpbep_emu_exp2_fast_f32(uint32_t x)
{
    /* d's pattern is 16 (x + 160): its low bits pick the table entry, the
     * rest scales. */
    const uint32_t c = cmpbep_emu_fmin_f32(cmpbep_emu_fmax_f32(add_s(x, 0x43200000u, -96), 0), one);
    const uint32_t d = cmpbep_emu_ldexp_f32(c, -49, ne);
    const uint32_t e = fma(0x58000000u, neg(d), c);
    const uint32_t t = cmpbep_emu_exp2_frac_lut_masked_f32(d);
    const uint32_t f = fma(e, 0x3f316afeu, 0x0f800000u);
    const uint32_t w = cmpbep_emu_fclamp_0_inf_f32(mul_s(t, f, bits(d) >> 4));
    return cmpbep_emu_fmax_nan_f32(x, w);
}

uint32_t cmpbep_emu_log_fast_f32(uint32_t x)
{
    const uint32_t t = fma(cmpbep_emu_mant_1_2_f32(x), cmpbep_emu_flog_reduce_f32(x), 0xbf800000u);
    const uint32_t l = cmpbep_emu_flog2_lut_d_f32(x);
    const uint32_t g = mul(cmpbep_emu_cvt_s32_to_f32(cmpbep_emu_frexp_exp_f32(x), ne), 0x3fb17218u);
    /* The GPU's last scaled step is the plain one: -t^2/2 + g. */
    return add(add(t, l), fma_s(t, neg(t), g, -1));
}

uint32_t cmpbep_emu_log2_f32(uint32_t x)
{
    const int32_t e = cmpbep_emu_frexp_exp_f32(x);
    const uint32_t t = fma_sl(cmpbep_emu_mant_1_2_f32(x), cmpbep_emu_flog_reduce_f32(x), 0xbf800000u, -1);
    const uint32_t u = fma(t, neg(t), t);
    const uint32_t v = fma(u, 0x4038aa3bu, cmpbep_emu_flog2_table_f32(x));
    return add(v, cmpbep_emu_cvt_s32_to_f32(e, ne));
}

uint32_t cmpbep_emu_rsqrt_fast_f32(uint32_t x)
{
    return cmpbep_emu_ldexp_f32(frsq_approx(x), cmpbep_emu_exp_neg_half_f32(x), ne);
}

uint32_t cmpbep_emu_sqrt_fast_f32(uint32_t x) { return mul_m(x, frsq_approx(x), cmpbep_emu_exp_neg_half_f32(x)); }

uint32_t cmpbep_emu_rsqrt_f16(uint32_t h) { return cmpbep_emu_frsq_lut_f16(h, 0); }

/* h times its reciprocal root estimate; a zero, whose estimate is
 * infinite, and +infinity, whose estimate is zero, are their own roots (as
 * the GPU's scaled product gives them: zero times infinity keeps its first
 * factor), not the invalid product's NaN. */
uint32_t cmpbep_emu_sqrt_f16(uint32_t h)
{
    if (cmpbep_emu_feq_f16(h, cmpbep_emu_cvt_f32_to_f16(0, ne)) || (h & 0xffff) == 0x7c00u)
        return h & 0xffff;
    return cmpbep_emu_fmul_f16(h, cmpbep_emu_frsq_lut_f16(h, 0), ne, 0x220);
}

uint32_t cmpbep_emu_cbrt_f32(uint32_t x)
{
    /* The table estimate of 2/cbrt(m) and the exponent residue factor, one
     * Newton step around x 2^(2e) with the scales folded into the steps. */
    const uint32_t y = mul(cmpbep_emu_frcp_lut2_f32(x), cmpbep_emu_cbrt_scale_f32(x));
    const int32_t e = cmpbep_emu_cbrt_exp_f32(x);
    const uint32_t p = mul_m(x, mul(y, y), 2 * e);
    const uint32_t y1 = cmpbep_emu_ldexp_f32(y, e, ne);
    const uint32_t t = mul_s(mul(y1, y1), 0x3eaaaaabu, -2 * e);
    const uint32_t k = fma_s(p, neg(p), 0, 2 * e);
    const uint32_t m = fma(p, k, cmpbep_emu_ldexp_f32(x, 2 * e, ne));
    return cmpbep_emu_fma_legacy_f32(t, m, p, ne, mul_invalid);
}

uint32_t cmpbep_emu_copysign_f32(uint32_t a, uint32_t b) { return (a & 0x7fffffffu) | (b & 0x80000000u); }

uint32_t cmpbep_emu_pow_core_f32(uint32_t x, uint32_t y, int pow_rules)
{
    /* log2 |x| in a high and a low part, times y with the integer part
     * split off, then the base-2 exponential; the special step settles the
     * signs, zeros, infinities and NaNs. */
    const uint32_t a = fabs(x);
    const uint32_t t = fma(cmpbep_emu_mant_1_2_f32(a), cmpbep_emu_flog_reduce_f32(a), 0xbf800000u);
    const uint32_t b = cmpbep_emu_flog2_lut_b_f32(a);
    const uint32_t p1 = fma(t, 0x3e4ccccdu, 0xbe800000u);
    const uint32_t p2 = fma(t, p1, 0x3eaaaaabu);
    const uint32_t p3 = fma(t, p2, 0xbf000000u);
    const uint32_t s = add(cmpbep_emu_cvt_s32_to_f32(cmpbep_emu_frexp_exp_f32(a), ne), b);
    const uint32_t h = fma(t, 0x3fb8aa3bu, s);
    const uint32_t d = add(h, neg(s));
    const uint32_t lo = fma(d, p3, 0x32a57060u);
    const uint32_t l = fma(t, lo, add(fma(t, 0x3fb8aa3bu, neg(d)), cmpbep_emu_flog2_lut_c_f32(a)));
    const uint32_t n = add(fma(h, y, 0x4b400000u), 0xcb400000u);
    const uint32_t f = fma(h, y, neg(n));
    const int32_t k = cmpbep_emu_cvt_f32_to_s32(n, ne);
    const uint32_t z = fma(l, y, f);
    const uint32_t sp = cmpbep_emu_pow_special_f32(pow_rules ? 0 : 2, x, y);
    const uint32_t c = cmpbep_emu_fclamp_0_inf_f32(add_s(z, 0x49400000u, 0));
    /* The remainder is clamped as the GPU's sum clamps it: for a huge y
     * the split leaves z far outside [-1, 1] and the unclamped polynomial
     * would turn an overflow into +0. */
    const uint32_t f2 = cmpbep_emu_fclamp_m1_1_f32(add(z, neg(add_s(c, 0xc9400000u, 0))));
    const uint32_t p = fma(f2, 0x3d635635u, 0x3e75fffau);
    const uint32_t u = mul(f2, fma(f2, p, 0x3f317218u));
    const uint32_t tt = cmpbep_emu_exp2_frac_lut_f32(c);
    const int32_t m = cmpbep_emu_iadd_sat_s32((bits(c) - 0x49400000) >> 4, k);
    const uint32_t w = cmpbep_emu_fclamp_0_inf_f32(fma_s(u, tt, tt, m));
    return cmpbep_emu_ulp_offset_f32(w, sp);
}

uint32_t cmpbep_emu_pow_special0_f32(uint32_t x, uint32_t y) { return cmpbep_emu_pow_core_f32(x, y, 1); }
uint32_t cmpbep_emu_pow_special2_f32(uint32_t x, uint32_t y) { return cmpbep_emu_pow_core_f32(x, y, 0); }
