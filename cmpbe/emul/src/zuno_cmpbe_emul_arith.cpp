/* Multiply, add and fused multiply-add with one rounding in the given mode,
 * and the GPU's NaN rules: a caller-given payload in the NaN an invalid
 * operation creates, signed like the product for a multiply and always
 * positive for an add. */
#include <math.h>

#include "cmpbe/emul/src/zuno_cmpbe_emul_priv.h"


/* ---- Multiply ----------------------------------------------------------- */

/* Exact product of two N-bit values in the format of twice the width
 * (always a normal number there). NaNs are widened like the exact
 * conversions do. */
template <int N, int W> static uint64_t emup_mul_wide(uint64_t a, uint64_t b, uint64_t payload)
{
    typedef emup<N> S;
    typedef emup<W> D;
    constexpr int up = D::frac_bits - S::frac_bits;
    uint64_t s = ((a ^ b) & S::sign) ? D::sign : 0;
    if (S::is_nan(a) || S::is_nan(b)) {
        uint64_t n = S::nan_result(a, b);
        return ((n & S::sign) ? D::sign : 0) | D::inf | ((n & S::frac_mask) << up);
    }
    if (S::is_inf(a) || S::is_inf(b)) {
        if (S::is_zero(a) || S::is_zero(b))
            return D::canonical_nan | payload | s;
        return s | D::inf;
    }
    if (S::is_zero(a) || S::is_zero(b))
        return s;
    int64_t ea, eb;
    uint64_t ma, mb;
    emup_unpack<N>(a, &ea, &ma);
    emup_unpack<N>(b, &eb, &mb);
    /* Significands of at most 24 bits: their product fits in 48. */
    ma >>= 62 - S::frac_bits;
    mb >>= 62 - S::frac_bits;
    uint64_t p = ma * mb; /* leading one at bit 2F or 2F+1 */
    int top = 63 - emup_clz64(p);
    int64_t be = ea + eb - 2 * S::bias + D::bias + (top - 2 * S::frac_bits);
    uint64_t frac = (p << (D::frac_bits - top)) & D::frac_mask;
    return s | ((uint64_t)be << D::frac_bits) | frac;
}

uint32_t cmpbep_emu_fmul_f16_wide(uint32_t a, uint32_t b, uint32_t payload)
{
    return (uint32_t)emup_mul_wide<16, 32>(EMUP_H16(a), EMUP_H16(b), payload);
}

uint64_t cmpbep_emu_fmul_f32_wide(uint32_t a, uint32_t b, uint64_t payload)
{
    return emup_mul_wide<32, 64>(a, b, payload);
}

uint32_t cmpbep_emu_fmul_f16(uint32_t a, uint32_t b, uint32_t mode, uint32_t payload)
{
    return cmpbep_emu_cvt_f32_to_f16(cmpbep_emu_fmul_f16_wide(a, b, (payload & 0xffff) << 13), mode);
}

uint64_t cmpbep_emu_fmul_f64(uint64_t a, uint64_t b, uint32_t mode, uint64_t payload)
{
    typedef emup<64> F;
    uint64_t s = (a ^ b) & F::sign;
    if (F::is_nan(a) || F::is_nan(b))
        return F::nan_result(a, b);
    if (F::is_inf(a) || F::is_inf(b)) {
        if (F::is_zero(a) || F::is_zero(b))
            return F::canonical_nan | payload | s;
        return s | F::inf;
    }
    if (F::is_zero(a) || F::is_zero(b))
        return s;
    int64_t ea, eb;
    uint64_t ma, mb;
    emup_unpack<64>(a, &ea, &ma);
    emup_unpack<64>(b, &eb, &mb);
    /* Leading ones at bit 62 each: the product leads at bit 124 or 125. */
    int lead;
    uint64_t sig = emup_top_of128(emup_mul64(ma, mb), &lead);
    return emup_round_pack<64>(s, ea + eb - F::bias + (lead - 124), sig, mode);
}

/* ---- Add ------------------------------------------------------------------- */

/* a + b for operands of width W rounded once to width N (N <= W). */
template <int W, int N>
static uint64_t emup_add(uint64_t a, uint64_t b, uint32_t mode, uint64_t payload)
{
    typedef emup<W> S;
    typedef emup<N> D;
    /* The larger operand by magnitude; among equal magnitudes the positive
     * one, or the negative one when rounding down, so that exact zeros get
     * the sign IEEE 754 asks for. */
    uint64_t flip = mode == CMPBEP_ROUND_DOWN ? 0 : 1;
    uint64_t ka = (S::mag(a) << 1) | (((a & S::sign) != 0) ^ flip);
    uint64_t kb = (S::mag(b) << 1) | (((b & S::sign) != 0) ^ flip);
    uint64_t big = ka >= kb ? a : b, small = ka >= kb ? b : a;
    if (S::exp_field(big) == S::exp_max) {
        uint64_t r;
        if (S::is_nan(big)) {
            r = S::nan_result(a, b);
        } else {
            if (S::is_inf(small) && ((small ^ big) & S::sign))
                return D::canonical_nan | payload;
            r = big;
        }
        if (W == N)
            return r;
        return W == 32 ? cmpbep_emu_cvt_f32_to_f16((uint32_t)r, mode)
                       : cmpbep_emu_cvt_f64_to_f32(r, mode);
    }
    uint64_t s = (big & S::sign) ? D::sign : 0;
    if (S::is_zero(big))
        return s; /* both zeros: the key order chose the sign */
    int64_t eb, es;
    uint64_t mb, ms;
    emup_unpack<W>(big, &eb, &mb);
    if (S::is_zero(small)) {
        if (W == N)
            return big;
        return emup_round_pack<N>(s, eb - S::bias + D::bias, mb, mode);
    }
    emup_unpack<W>(small, &es, &ms);
    /* Leading ones at bit 61, leaving bit 62 for the carry of the sum. */
    mb >>= 1;
    ms = emup_shr_sticky(ms, 1);
    ms = emup_shr_sticky(ms, (uint32_t)((eb - es) > 63 ? 63 : (eb - es)));
    uint64_t sum = ((a ^ b) & S::sign) ? mb - ms : mb + ms;
    if (sum == 0)
        return mode == CMPBEP_ROUND_DOWN ? D::sign : 0;
    /* The sum stays below 2^63, so its leading one is at bit 62 or lower. */
    int lz = emup_clz64(sum);
    int64_t be = eb - S::bias + D::bias + (63 - lz) - 61;
    uint64_t sig = sum << (lz - 1);
    return emup_round_pack<N>(s, be, sig, mode);
}

uint32_t cmpbep_emu_fadd_f16(uint32_t a, uint32_t b, uint32_t mode, uint32_t payload)
{
    return (uint32_t)emup_add<16, 16>(EMUP_H16(a), EMUP_H16(b), mode, payload & 0xffff);
}

/* The exact product of two binary32 values fits a binary64 one, so the
 * host's multiply (one rounding to nearest) is the model's wherever it
 * rounds to nearest keeping denormals. */
uint32_t cmpbep_emu_fmul_f32(uint32_t a, uint32_t b, uint32_t mode, uint32_t payload)
{
    if (mode == CMPBEP_ROUND_NEAREST && emup_host_exact_f32(a, b))
        return emup_host_bits(emup_host_f32(a) * emup_host_f32(b));
    return cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(a, b, (uint64_t)payload << 29), mode);
}

uint32_t cmpbep_emu_fadd_f32(uint32_t a, uint32_t b, uint32_t mode, uint32_t payload)
{
    if (mode == CMPBEP_ROUND_NEAREST && emup_host_exact_f32(a, b))
        return emup_host_bits(emup_host_f32(a) + emup_host_f32(b));
    return (uint32_t)emup_add<32, 32>(a, b, mode, payload);
}

uint64_t cmpbep_emu_fadd_f64(uint64_t a, uint64_t b, uint32_t mode, uint64_t payload)
{
    return emup_add<64, 64>(a, b, mode, payload);
}

uint32_t cmpbep_emu_fadd_f32_to_f16(uint32_t a, uint32_t b, uint32_t mode, uint32_t payload)
{
    return (uint32_t)emup_add<32, 16>(a, b, mode, payload & 0xffff);
}

uint32_t cmpbep_emu_fadd_f64_to_f32(uint64_t a, uint64_t b, uint32_t mode, uint32_t payload)
{
    return (uint32_t)emup_add<64, 32>(a, b, mode, payload);
}

/* ---- Fused multiply-add ------------------------------------------------------ */

/* The NaN result of three operands when any is a NaN: b against a, then c
 * against that winner, later operands winning ties. */
template <int W> static bool emup_nan3(uint64_t a, uint64_t b, uint64_t c, uint64_t *r)
{
    typedef emup<W> F;
    if (!F::is_nan(a) && !F::is_nan(b) && !F::is_nan(c))
        return false;
    uint64_t w = 0;
    bool have = false;
    const uint64_t ops[3] = {a, b, c};
    for (uint64_t op : ops) {
        if (!F::is_nan(op))
            continue;
        uint64_t q = F::quieted(op);
        if (!have || F::key(q) >= F::key(w))
            w = q;
        have = true;
    }
    *r = w;
    return true;
}

uint32_t cmpbep_emu_fma_f16(uint32_t a, uint32_t b, uint32_t c, uint32_t mode,
                            uint32_t mul_payload, uint32_t add_payload)
{
    uint64_t r;
    if (emup_nan3<16>(EMUP_H16(a), EMUP_H16(b), EMUP_H16(c), &r))
        return (uint32_t)r;
    uint32_t p = cmpbep_emu_fmul_f16_wide(a, b, (mul_payload & 0xffff) << 13);
    if (emup<32>::is_nan(p))
        p &= 0x7fffffff; /* the invalid product's NaN is positive here */
    return cmpbep_emu_fadd_f32_to_f16(p, cmpbep_emu_cvt_f16_to_f32(c), mode, add_payload);
}

uint32_t cmpbep_emu_fma_f32(uint32_t a, uint32_t b, uint32_t c, uint32_t mode,
                            uint32_t mul_payload, uint32_t add_payload)
{
    if (mode == CMPBEP_ROUND_NEAREST && emup_host_exact_f32(a, b, c))
        return emup_host_bits(fmaf(emup_host_f32(a), emup_host_f32(b), emup_host_f32(c)));
    uint64_t r;
    if (emup_nan3<32>(a, b, c, &r))
        return (uint32_t)r;
    uint64_t p = cmpbep_emu_fmul_f32_wide(a, b, (uint64_t)mul_payload << 29);
    if (emup<64>::is_nan(p))
        p &= ~emup<64>::sign;
    return cmpbep_emu_fadd_f64_to_f32(p, cmpbep_emu_cvt_f32_to_f64(c), mode, add_payload);
}

uint64_t cmpbep_emu_fma_f64(uint64_t a, uint64_t b, uint64_t c, uint32_t mode,
                            uint64_t mul_payload, uint64_t add_payload)
{
    typedef emup<64> F;
    uint64_t r;
    if (emup_nan3<64>(a, b, c, &r))
        return r;
    if (F::is_inf(c) && !F::is_inf(a) && !F::is_inf(b))
        return c;
    uint64_t s = (a ^ b) & F::sign;
    if (F::exp_field(a) == F::exp_max || F::exp_field(b) == F::exp_max || F::is_zero(a) ||
        F::is_zero(b) || F::is_zero(c)) {
        uint64_t p = cmpbep_emu_fmul_f64(a, b, mode, mul_payload);
        if (F::is_zero(p) && !F::is_zero(a) && !F::is_zero(b) && F::is_zero(c))
            return s; /* a product rounded to zero keeps its own sign */
        if (F::is_nan(p))
            p &= ~F::sign;
        return cmpbep_emu_fadd_f64(p, c, mode, add_payload);
    }
    /* Everything finite and non-zero: the exact 106-bit product and c,
     * aligned on the larger exponent with a sticky bit, summed in 128 bits
     * and rounded once. In 128-bit words the product's bit 0 weighs
     * 2^(ea + eb - 2 bias - 124) and c, shifted so that its leading
     * one is at bit 125, weighs 2^(ec - bias - 125). */
    int64_t ea, eb, ec;
    uint64_t ma, mb, mc;
    emup_unpack<64>(a, &ea, &ma);
    emup_unpack<64>(b, &eb, &mb);
    emup_unpack<64>(c, &ec, &mc);
    emup_u128 p = emup_mul64(ma, mb); /* leads at bit 124 or 125 */
    emup_u128 q = {mc >> 1, mc << 63}; /* leads at bit 125 */
    int64_t wp = ea + eb - 2 * F::bias - 124;
    int64_t wq = ec - F::bias - 125;
    int64_t w;
    if (wp >= wq) {
        q = emup_shr128_sticky(q, (uint64_t)(wp - wq));
        w = wp;
    } else {
        p = emup_shr128_sticky(p, (uint64_t)(wq - wp));
        w = wq;
    }
    uint64_t sc = c & F::sign;
    emup_u128 sum;
    uint64_t rs;
    if (s == sc) {
        sum = emup_add128(p, q);
        rs = s;
    } else if (emup_less128(p, q)) {
        sum = emup_sub128(q, p);
        rs = sc;
    } else {
        sum = emup_sub128(p, q);
        rs = s;
    }
    if (sum.hi == 0 && sum.lo == 0)
        return mode == CMPBEP_ROUND_DOWN ? F::sign : 0;
    int lead;
    uint64_t sig = emup_top_of128(sum, &lead);
    return emup_round_pack<64>(rs, w + lead + F::bias, sig, mode);
}

/* ---- Round to odd ------------------------------------------------------------- */

uint32_t cmpbep_emu_fma_rto_f32(uint32_t a, uint32_t b, uint32_t c, uint32_t payload)
{
    return (uint32_t)emup_odd_from<32>(cmpbep_emu_fma_f32(a, b, c, CMPBEP_ROUND_UP, payload, payload),
                                  cmpbep_emu_fma_f32(a, b, c, CMPBEP_ROUND_DOWN, payload, payload));
}

uint64_t cmpbep_emu_fma_rto_f64(uint64_t a, uint64_t b, uint64_t c, uint64_t payload)
{
    return emup_odd_from<64>(cmpbep_emu_fma_f64(a, b, c, CMPBEP_ROUND_UP, payload, payload),
                        cmpbep_emu_fma_f64(a, b, c, CMPBEP_ROUND_DOWN, payload, payload));
}

uint32_t cmpbep_emu_fadd_rto_f32(uint32_t a, uint32_t b, uint32_t payload)
{
    return (uint32_t)emup_odd_from<32>(cmpbep_emu_fadd_f32(a, b, CMPBEP_ROUND_UP, payload),
                                  cmpbep_emu_fadd_f32(a, b, CMPBEP_ROUND_DOWN, payload));
}

uint64_t cmpbep_emu_fadd_rto_f64(uint64_t a, uint64_t b, uint64_t payload)
{
    return emup_odd_from<64>(cmpbep_emu_fadd_f64(a, b, CMPBEP_ROUND_UP, payload),
                        cmpbep_emu_fadd_f64(a, b, CMPBEP_ROUND_DOWN, payload));
}
