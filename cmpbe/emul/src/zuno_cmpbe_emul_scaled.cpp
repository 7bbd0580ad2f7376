/* Operations with a power-of-two result scale and one rounding, the legacy
 * multiply and fused multiply-add in which a zero factor wins over an
 * infinity or a NaN, and the range-reduction steps that split a value into
 * a mantissa and an exponent.
 *
 * binary16 and binary32 apply the scale exactly in the next wider format
 * (hence the clamps: any clamped scale of any product stays normal there)
 * and round once. binary64 has no wider format: it scales a rounded result
 * and repairs the cases where that rounding twice differs from rounding once. */
#include <math.h>

#include "cmpbe/emul/src/zuno_cmpbe_emul_priv.h"

typedef emup<16> F16;
typedef emup<32> F32;
typedef emup<64> F64;

static inline int32_t emup_clamp(int32_t n, int32_t limit)
{
    return n < -limit ? -limit : n > limit ? limit : n;
}

/* The NaN choice over three operands, of which at least one is a NaN. */
template <int W> static uint64_t emup_nan_of3(uint64_t a, uint64_t b, uint64_t c)
{
    typedef emup<W> F;
    const uint64_t ops[3] = {a, b, c};
    bool found = false;
    uint64_t best = 0;
    for (uint64_t v : ops) {
        if (!F::is_nan(v))
            continue;
        uint64_t q = F::quieted(v);
        if (!found || F::key(q) >= F::key(best))
            best = q;
        found = true;
    }
    return best;
}

/* Directed mode that rounds a value of this sign away from zero. */
static inline uint32_t emup_away_mode(uint64_t v)
{
    return (v & F64::sign) ? CMPBEP_ROUND_DOWN : CMPBEP_ROUND_UP;
}

/* ---- binary16 and binary32 ---------------------------------------------- */

/* The general form, out of line so that the host's fast path below needs
 * no stack frame: the product widened, both terms scaled exactly, one
 * rounding of the sum. */
static __attribute__((noinline)) uint32_t emup_fma_mscale_wide_f32(uint32_t a, uint32_t b, uint32_t c, int32_t n,
                                                                   uint32_t mode, uint32_t payload)
{
    n = emup_clamp(n, 512);
    uint64_t p = cmpbep_emu_fmul_f32_wide(a, b, (uint64_t)payload << 29);
    uint64_t pc = cmpbep_emu_ldexp_f64(p, n, mode);
    uint64_t cc = cmpbep_emu_ldexp_f64(cmpbep_emu_cvt_f32_to_f64(c), n, mode);
    uint32_t r = cmpbep_emu_fadd_f64_to_f32(pc, cc, mode, payload);
    if (F32::is_nan(r) && (F32::is_nan(a) || F32::is_nan(b) || F32::is_nan(c)))
        return (uint32_t)emup_nan_of3<32>(a, b, c);
    return r;
}

uint32_t cmpbep_emu_fma_mscale_f32(uint32_t a, uint32_t b, uint32_t c, int32_t n, uint32_t mode, uint32_t payload)
{
    /* Rounding is the same at every scale of the normal range: a rounded
     * fused multiply-add that stays clear of the denormals and infinity
     * before and after the scaling is the scaled result. */
    if (mode == CMPBEP_ROUND_NEAREST && emup_host_exact_f32(a, b, c)) {
        uint32_t r;
        if (emup_host_scaled_f32(emup_host_bits(fmaf(emup_host_f32(a), emup_host_f32(b), emup_host_f32(c))), n, &r))
            return r;
    }
    return emup_fma_mscale_wide_f32(a, b, c, n, mode, payload);
}

uint32_t cmpbep_emu_fma_mscale_f16(uint32_t a, uint32_t b, uint32_t c, int32_t n, uint32_t mode, uint32_t payload)
{
    a &= 0xffff, b &= 0xffff, c &= 0xffff;
    n = emup_clamp(n, 72);
    uint32_t p = cmpbep_emu_fmul_f16_wide(a, b, payload << 13);
    uint32_t pc = cmpbep_emu_ldexp_f32(p, n, mode);
    uint32_t cc = cmpbep_emu_ldexp_f32(cmpbep_emu_cvt_f16_to_f32(c), n, mode);
    uint32_t r = cmpbep_emu_fadd_f32_to_f16(pc, cc, mode, payload);
    if (F16::is_nan(r) && (F16::is_nan(a) || F16::is_nan(b) || F16::is_nan(c)))
        return (uint32_t)emup_nan_of3<16>(a, b, c);
    return r;
}

uint32_t cmpbep_emu_fmul_scale_f32(uint32_t a, uint32_t b, int32_t n, uint32_t mode, uint32_t payload)
{
    /* As for the scaled fused multiply-add: a rounded product clear of the
     * denormals and infinity before and after the scaling is the scaled
     * result. */
    if (mode == CMPBEP_ROUND_NEAREST && emup_host_exact_f32(a, b)) {
        uint32_t r;
        if (emup_host_scaled_f32(emup_host_bits(emup_host_f32(a) * emup_host_f32(b)), n, &r))
            return r;
    }
    uint64_t p = cmpbep_emu_fmul_f32_wide(a, b, (uint64_t)payload << 29);
    if (!F64::is_zero(p) && F64::exp_field(p) != 2047)
        p = cmpbep_emu_ldexp_f64(p, emup_clamp(n, 512), mode); /* exact */
    return cmpbep_emu_cvt_f64_to_f32(p, mode);
}

uint32_t cmpbep_emu_fmul_scale_f16(uint32_t a, uint32_t b, int32_t n, uint32_t mode, uint32_t payload)
{
    uint32_t p = cmpbep_emu_fmul_f16_wide(a, b, payload << 13);
    if (!F32::is_zero(p) && F32::exp_field(p) != 255)
        p = cmpbep_emu_ldexp_f32(p, emup_clamp(n, 72), mode); /* exact */
    return cmpbep_emu_cvt_f32_to_f16(p, mode);
}

uint32_t cmpbep_emu_fadd_ascale_f32(uint32_t a, uint32_t b, int32_t n, uint32_t mode, uint32_t payload)
{
    /* As for the scaled fused multiply-add: a rounded sum clear of the
     * denormals and infinity before and after the scaling is the scaled
     * result. */
    if (mode == CMPBEP_ROUND_NEAREST && emup_host_exact_f32(a, b)) {
        uint32_t r;
        if (emup_host_scaled_f32(emup_host_bits(emup_host_f32(a) + emup_host_f32(b)), n, &r))
            return r;
    }
    n = emup_clamp(n, 512);
    uint64_t wa = cmpbep_emu_ldexp_f64(cmpbep_emu_cvt_f32_to_f64(a), n, CMPBEP_ROUND_ZERO);
    uint64_t wb = cmpbep_emu_ldexp_f64(cmpbep_emu_cvt_f32_to_f64(b), n, CMPBEP_ROUND_ZERO);
    return cmpbep_emu_fadd_f64_to_f32(wa, wb, mode, payload);
}

uint32_t cmpbep_emu_fadd_ascale_f16(uint32_t a, uint32_t b, int32_t n, uint32_t mode, uint32_t payload)
{
    n = emup_clamp(n, 72);
    uint32_t wa = cmpbep_emu_ldexp_f32(cmpbep_emu_cvt_f16_to_f32(a), n, CMPBEP_ROUND_ZERO);
    uint32_t wb = cmpbep_emu_ldexp_f32(cmpbep_emu_cvt_f16_to_f32(b), n, CMPBEP_ROUND_ZERO);
    return cmpbep_emu_fadd_f32_to_f16(wa, wb, mode, payload);
}

uint32_t cmpbep_emu_fadd_ascale_legacy_f32(uint32_t a, uint32_t b, int32_t n, uint32_t mode, uint32_t payload)
{
    if (F32::is_zero(b) || F32::exp_field(b) == 255)
        return cmpbep_emu_ldexp_f32(a, n, mode);
    return cmpbep_emu_fadd_ascale_f32(a, b, n, mode, payload);
}

/* ---- binary64: scale after the rounding, repair the double rounding ---------- */

/* The operation being scaled: an add of a and b, or a fused multiply-add
 * a * b + c, rounded in a mode. */
struct emup_op64 {
    bool fma;
    uint64_t a, b, c, payload;
    uint64_t eval(uint32_t mode) const
    {
        return fma ? cmpbep_emu_fma_f64(a, b, c, mode, payload, payload) : cmpbep_emu_fadd_f64(a, b, mode, payload);
    }
    /* The operands that carry a scale: both addends, or one factor (the
     * larger or the smaller in magnitude, b on equal magnitudes) and c. */
    void scale(int32_t k, bool larger_factor, bool away, uint32_t mode)
    {
        uint64_t *first = &a, *second = fma ? &c : &b;
        if (fma && larger_factor)
            first = F64::mag(a) > F64::mag(b) ? &a : &b;
        else if (fma)
            first = F64::mag(a) < F64::mag(b) ? &a : &b;
        *first = cmpbep_emu_ldexp_f64(*first, k, away ? emup_away_mode(*first) : mode);
        *second = cmpbep_emu_ldexp_f64(*second, k, away ? emup_away_mode(*second) : mode);
    }
};

static uint64_t emup_scaled64(emup_op64 op, int32_t n, uint32_t mode)
{
    uint64_t r = op.eval(mode);
    if (n == 0 || F64::is_nan(r) || (!op.fma && F64::is_zero(r)))
        return r;
    int64_t nn = n;
    uint64_t s = cmpbep_emu_ldexp_f64(r, nn, mode);
    /* The unscaled result overflowed but the scaled one may not: scale the
     * operands down first (away from zero, so nothing is lost that decides
     * the rounding). */
    if (F64::mag(r) >= 0x7fefffffffffffffull && nn < 0) {
        int32_t k = (int32_t)(nn < -1400 ? -1400 : nn);
        op.scale(k, true, true, mode);
        r = op.eval(mode);
        nn -= k;
        s = cmpbep_emu_ldexp_f64(r, nn, mode);
    }
    /* A normal r scales exactly to a normal result: one rounding. An r of
     * the smallest normal magnitude may have been rounded up from the
     * denormals, at their coarser precision; only a result at or below the
     * smallest normal can have been rounded twice (r = 2^k scaled to
     * exactly the smallest normal was not). */
    const uint64_t min_normal = 0x0010000000000000ull;
    if (F64::mag(r) > min_normal &&
        (F64::mag(s) > min_normal || (F64::mag(s) == min_normal && !(r & F64::frac_mask))))
        return s;
    if (nn > 0) {
        if (op.fma && F64::is_zero(r)) {
            uint64_t z = op.eval((r & F64::sign) ? CMPBEP_ROUND_DOWN : CMPBEP_ROUND_UP);
            if (F64::is_zero(z))
                return r;
        }
        int32_t m = (int32_t)(nn < 1400 ? nn : 1400);
        op.scale(m, false, false, mode);
        r = op.eval(mode);
        return nn > m ? cmpbep_emu_ldexp_f64(r, nn - m, mode) : r;
    }
    /* A denormal scaled result: round the truncated value once; in mode 3
     * a tie that the truncation made look like one is only real when the
     * operation was exact. */
    if (F64::is_zero(r) || mode <= CMPBEP_ROUND_ZERO)
        return s;
    uint64_t h = op.eval(CMPBEP_ROUND_ZERO);
    s = cmpbep_emu_ldexp_f64(h, nn, CMPBEP_ROUND_AWAY);
    if (mode == CMPBEP_ROUND_NEAREST && (s & 1)) {
        uint64_t t = cmpbep_emu_ldexp_f64(h, nn, CMPBEP_ROUND_NEAREST);
        if (t != s)
            return h == op.eval(emup_away_mode(h)) ? t : s;
    }
    return s;
}

uint64_t cmpbep_emu_fadd_ascale_f64(uint64_t a, uint64_t b, int32_t n, uint32_t mode, uint64_t payload)
{
    return emup_scaled64({false, a, b, 0, payload}, n, mode);
}

uint64_t cmpbep_emu_fma_mscale_f64(uint64_t a, uint64_t b, uint64_t c, int32_t n, uint32_t mode, uint64_t payload)
{
    return emup_scaled64({true, a, b, c, payload}, n, mode);
}

uint64_t cmpbep_emu_fadd_ascale_legacy_f64(uint64_t a, uint64_t b, int32_t n, uint32_t mode, uint64_t payload)
{
    if (F64::is_zero(b) || F64::exp_field(b) == 2047)
        return cmpbep_emu_ldexp_f64(a, n, mode);
    return cmpbep_emu_fadd_ascale_f64(a, b, n, mode, payload);
}

uint64_t cmpbep_emu_fmul_scale_f64(uint64_t a, uint64_t b, int32_t n, uint32_t mode, uint64_t payload)
{
    if (F64::is_zero(a) || F64::is_zero(b) || F64::exp_field(a) == 2047 || F64::exp_field(b) == 2047)
        return cmpbep_emu_fmul_f64(a, b, mode, payload);
    int64_t nn = n;
    const uint64_t two64 = 0x43f0000000000000ull;
    if (F64::exp_field(a) == 0)
        a = cmpbep_emu_fmul_f64(a, two64, CMPBEP_ROUND_ZERO, 0), nn -= 64;
    if (F64::exp_field(b) == 0)
        b = cmpbep_emu_fmul_f64(b, two64, CMPBEP_ROUND_ZERO, 0), nn -= 64;
    uint64_t s = (a ^ b) & F64::sign;
    int64_t h = (int64_t)F64::exp_field(a) + F64::exp_field(b) + nn - 2046;
    if (h < -1088)
        return F64::tiny(mode, s);
    if (h > 1028)
        return F64::overflow(mode, s);
    /* Split the scaled exponent over the two factors so the one multiply
     * rounds the scaled product. */
    int64_t half = h >= 0 ? h / 2 : -((-h + 1) / 2);
    uint64_t ea = (uint64_t)(1023 + half), eb = (uint64_t)(1023 + h - half);
    a = (a & ~(F64::mag_mask ^ F64::frac_mask)) | ea << 52;
    b = (b & ~(F64::mag_mask ^ F64::frac_mask)) | eb << 52;
    return cmpbep_emu_fmul_f64(a, b, mode, payload);
}

/* ---- Legacy zero rules --------------------------------------------------------- */

template <int W> static bool emup_zero_times_inf(uint64_t a, uint64_t b)
{
    typedef emup<W> F;
    return (F::is_zero(a) && F::is_inf(b)) || (F::is_inf(a) && F::is_zero(b));
}

uint32_t cmpbep_emu_fmul_legacy_f32(uint32_t a, uint32_t b, uint32_t mode, uint32_t payload)
{
    if (emup_zero_times_inf<32>(a, b))
        return a;
    return cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(a, b, (uint64_t)payload << 29), mode);
}

uint64_t cmpbep_emu_fmul_legacy_f64(uint64_t a, uint64_t b, uint32_t mode, uint64_t payload)
{
    if (emup_zero_times_inf<64>(a, b))
        return a;
    return cmpbep_emu_fmul_f64(a, b, mode, payload);
}

uint32_t cmpbep_emu_fmul_mscale_f32(uint32_t a, uint32_t b, int32_t n, uint32_t mode, uint32_t payload)
{
    if (emup_zero_times_inf<32>(a, b))
        return a;
    return cmpbep_emu_fmul_scale_f32(a, b, n, mode, payload);
}

uint64_t cmpbep_emu_fmul_mscale_f64(uint64_t a, uint64_t b, int32_t n, uint32_t mode, uint64_t payload)
{
    if (emup_zero_times_inf<64>(a, b))
        return a;
    return cmpbep_emu_fmul_scale_f64(a, b, n, mode, payload);
}

uint32_t cmpbep_emu_fma_legacy_f32(uint32_t a, uint32_t b, uint32_t c, uint32_t mode, uint32_t payload)
{
    if (F32::is_zero(a) || F32::is_zero(b))
        return cmpbep_emu_fadd_f32((a ^ b) & 0x80000000, c, mode, payload);
    if (F32::is_nan(a) && F32::is_nan(b))
        return cmpbep_emu_fadd_f32(a, c, mode, payload);
    if (!F32::is_nan(a) && !F32::is_nan(b) && !F32::is_nan(c))
        return cmpbep_emu_fadd_f64_to_f32(cmpbep_emu_fmul_f32_wide(a, b, (uint64_t)payload << 29),
                                          cmpbep_emu_cvt_f32_to_f64(c), mode, payload);
    return (uint32_t)emup_nan_of3<32>(a, b, c);
}

uint64_t cmpbep_emu_fma_legacy_f64(uint64_t a, uint64_t b, uint64_t c, uint32_t mode, uint64_t payload)
{
    if (F64::is_zero(a) || F64::is_zero(b))
        return cmpbep_emu_fadd_f64((a ^ b) & F64::sign, c, mode, payload);
    if (F64::is_nan(a) && F64::is_nan(b))
        return cmpbep_emu_fadd_f64(a, c, mode, payload);
    if (!F64::is_nan(a) && !F64::is_nan(b) && !F64::is_nan(c))
        return cmpbep_emu_fma_f64(a, b, c, mode, payload, payload);
    return emup_nan_of3<64>(a, b, c);
}

uint32_t cmpbep_emu_fma_mscale_legacy_f32(uint32_t a, uint32_t b, uint32_t c, int32_t n, uint32_t mode,
                                          uint32_t payload)
{
    if (F32::is_zero(a) || F32::is_zero(b))
        return cmpbep_emu_fadd_ascale_f32((a ^ b) & 0x80000000, c, n, mode, payload);
    if (F32::is_nan(a) && F32::is_nan(b))
        return cmpbep_emu_fadd_ascale_f32(a, c, n, mode, payload);
    return cmpbep_emu_fma_mscale_f32(a, b, c, n, mode, payload);
}

uint64_t cmpbep_emu_fma_mscale_legacy_f64(uint64_t a, uint64_t b, uint64_t c, int32_t n, uint32_t mode,
                                          uint64_t payload)
{
    if (F64::is_zero(a) || F64::is_zero(b))
        return cmpbep_emu_fadd_ascale_f64((a ^ b) & F64::sign, c, n, mode, payload);
    if (F64::is_nan(a) && F64::is_nan(b))
        return cmpbep_emu_fadd_ascale_f64(a, c, n, mode, payload);
    return cmpbep_emu_fma_mscale_f64(a, b, c, n, mode, payload);
}

/* ---- Mantissa and exponent steps ---------------------------------------------------- */

/* A finite non-zero pattern normalised: the sign, the fraction below the
 * leading one (the implicit bit removed) and the equivalent biased
 * exponent (1 minus the alignment shift for a denormal). */
template <int W> static void emup_split(uint64_t a, uint64_t *frac, int32_t *e)
{
    typedef emup<W> F;
    uint32_t field = F::exp_field(a);
    uint64_t m = a & F::frac_mask;
    if (field) {
        *frac = m;
        *e = (int32_t)field;
        return;
    }
    int shift = emup_clz64(m) - (63 - F::frac_bits); /* places to the implicit bit */
    *frac = (m << shift) & F::frac_mask;
    *e = 1 - shift;
}

enum emup_mant_kind { EMUP_MANT_HALF, EMUP_MANT_SQRT, EMUP_MANT_1_2 };

template <int W> static uint64_t emup_mantissa(uint64_t a, emup_mant_kind kind)
{
    typedef emup<W> F;
    if (F::is_nan(a))
        return F::quieted(a);
    if (F::is_zero(a))
        return a;
    if (F::is_inf(a))
        return kind == EMUP_MANT_1_2 ? (a & F::sign) | F::one : a;
    uint64_t frac;
    int32_t e;
    emup_split<W>(a, &frac, &e);
    uint64_t field = F::bias - 1; /* [0.5, 1) */
    if (kind == EMUP_MANT_SQRT && (e & 1))
        field = F::bias - 2; /* [0.25, 0.5): an even power of two left over */
    if (kind == EMUP_MANT_1_2 && !(frac >> (F::frac_bits - 1)))
        field = F::bias; /* [1, 1.5) */
    return (a & F::sign) | field << F::frac_bits | frac;
}

enum emup_exp_kind { EMUP_EXP_PLAIN, EMUP_EXP_1_2, EMUP_EXP_HALF, EMUP_EXP_NEG, EMUP_EXP_NEG_HALF };

template <int W> static int32_t emup_exponent(uint64_t a, emup_exp_kind kind)
{
    typedef emup<W> F;
    if (F::is_zero(a) || F::exp_field(a) == (uint32_t)F::exp_max)
        return 0;
    uint64_t frac;
    int32_t e;
    emup_split<W>(a, &frac, &e);
    const int32_t half_bias = F::bias - 2; /* 125, 1021 */
    switch (kind) {
    case EMUP_EXP_PLAIN: return e - (F::bias - 1);
    case EMUP_EXP_1_2: return e - F::bias + (int32_t)(frac >> (F::frac_bits - 1));
    case EMUP_EXP_HALF: return (e - half_bias) >> 1;
    case EMUP_EXP_NEG: return (F::bias - 1) - e;
    default: return -((e - half_bias) >> 1);
    }
}

/* binary16: the binary32 step on the exact widening, narrowed exactly. */
static uint32_t emup_mantissa_f16(uint32_t a, emup_mant_kind kind)
{
    uint32_t m = (uint32_t)emup_mantissa<32>(cmpbep_emu_cvt_f16_to_f32(a), kind);
    return cmpbep_emu_cvt_f32_to_f16(m, CMPBEP_ROUND_ZERO);
}

static int32_t emup_exponent_f16(uint32_t a, emup_exp_kind kind)
{
    return (int16_t)emup_exponent<32>(cmpbep_emu_cvt_f16_to_f32(a), kind);
}

uint32_t cmpbep_emu_frexp_mant_f16(uint32_t a) { return emup_mantissa_f16(a, EMUP_MANT_HALF); }
uint32_t cmpbep_emu_frexp_mant_f32(uint32_t a) { return (uint32_t)emup_mantissa<32>(a, EMUP_MANT_HALF); }
uint64_t cmpbep_emu_frexp_mant_f64(uint64_t a) { return emup_mantissa<64>(a, EMUP_MANT_HALF); }
uint32_t cmpbep_emu_frexp_mant_sqrt_f16(uint32_t a) { return emup_mantissa_f16(a, EMUP_MANT_SQRT); }
uint32_t cmpbep_emu_frexp_mant_sqrt_f32(uint32_t a) { return (uint32_t)emup_mantissa<32>(a, EMUP_MANT_SQRT); }
uint64_t cmpbep_emu_frexp_mant_sqrt_f64(uint64_t a) { return emup_mantissa<64>(a, EMUP_MANT_SQRT); }
uint32_t cmpbep_emu_mant_1_2_f16(uint32_t a) { return emup_mantissa_f16(a, EMUP_MANT_1_2); }
uint32_t cmpbep_emu_mant_1_2_f32(uint32_t a) { return (uint32_t)emup_mantissa<32>(a, EMUP_MANT_1_2); }
uint64_t cmpbep_emu_mant_1_2_f64(uint64_t a) { return emup_mantissa<64>(a, EMUP_MANT_1_2); }

int32_t cmpbep_emu_frexp_exp_plain_f16(uint32_t a) { return emup_exponent_f16(a, EMUP_EXP_PLAIN); }
int32_t cmpbep_emu_frexp_exp_plain_f32(uint32_t a) { return emup_exponent<32>(a, EMUP_EXP_PLAIN); }
int32_t cmpbep_emu_frexp_exp_plain_f64(uint64_t a) { return emup_exponent<64>(a, EMUP_EXP_PLAIN); }
int32_t cmpbep_emu_frexp_exp_f16(uint32_t a) { return emup_exponent_f16(a, EMUP_EXP_1_2); }
int32_t cmpbep_emu_frexp_exp_f32(uint32_t a) { return emup_exponent<32>(a, EMUP_EXP_1_2); }
int32_t cmpbep_emu_frexp_exp_f64(uint64_t a) { return emup_exponent<64>(a, EMUP_EXP_1_2); }
int32_t cmpbep_emu_exp_half_f16(uint32_t a) { return emup_exponent_f16(a, EMUP_EXP_HALF); }
int32_t cmpbep_emu_exp_half_f32(uint32_t a) { return emup_exponent<32>(a, EMUP_EXP_HALF); }
int32_t cmpbep_emu_exp_half_f64(uint64_t a) { return emup_exponent<64>(a, EMUP_EXP_HALF); }
int32_t cmpbep_emu_exp_neg_f16(uint32_t a) { return emup_exponent_f16(a, EMUP_EXP_NEG); }
int32_t cmpbep_emu_exp_neg_f32(uint32_t a) { return emup_exponent<32>(a, EMUP_EXP_NEG); }
int32_t cmpbep_emu_exp_neg_f64(uint64_t a) { return emup_exponent<64>(a, EMUP_EXP_NEG); }
int32_t cmpbep_emu_exp_neg_half_f16(uint32_t a) { return emup_exponent_f16(a, EMUP_EXP_NEG_HALF); }
int32_t cmpbep_emu_exp_neg_half_f32(uint32_t a) { return emup_exponent<32>(a, EMUP_EXP_NEG_HALF); }
int32_t cmpbep_emu_exp_neg_half_f64(uint64_t a) { return emup_exponent<64>(a, EMUP_EXP_NEG_HALF); }

template <int W> static uint64_t emup_round_bits(uint64_t a, uint32_t k)
{
    typedef emup<W> F;
    k %= W;
    if (F::exp_field(a) == (uint32_t)F::exp_max || k == 0)
        return a;
    return ((a + (1ull << (k - 1))) & ~((1ull << k) - 1)) & F::all;
}

uint32_t cmpbep_emu_round_bits_f32(uint32_t a, uint32_t k) { return (uint32_t)emup_round_bits<32>(a, k); }
uint64_t cmpbep_emu_round_bits_f64(uint64_t a, uint32_t k) { return emup_round_bits<64>(a, k); }
