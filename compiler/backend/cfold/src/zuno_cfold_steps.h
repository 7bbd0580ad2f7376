/* The instructions the folder evaluates, one function each, shared by the
 * instruction evaluator and the straight-line sequences: a sequence calls
 * its steps directly, so folding a reciprocal does not decode five
 * instruction records, and both forms run the same code for every step. */
#ifndef ZUNO_CFOLD_STEPS_H
#define ZUNO_CFOLD_STEPS_H

#include <stdint.h>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "compiler/backend/cfold/zuno_cfold.h"

namespace cfoldp {

/* Payloads of the invalid-operation NaNs: a product of zero and infinity,
 * a sum of opposite infinities. */
constexpr uint32_t mul_invalid = 0x440000;
constexpr uint32_t add_invalid = 0x480000;
constexpr uint32_t ne = CMPBEP_ROUND_NEAREST;
constexpr uint32_t sign = 0x80000000u;

inline bool is_nan(uint32_t x) { return (x & 0x7fffffffu) > 0x7f800000u; }
inline bool is_special(uint32_t x) { return (x & 0x7f800000u) == 0x7f800000u; }

/* (a * b + c) * 2^n rounded once: an invalid operation gives the NaN of
 * the unscaled fused multiply-add with its two payloads. */
inline uint32_t fma_rscale(uint32_t a, uint32_t b, uint32_t c, int32_t n, bool zero_product)
{
    if (zero_product && (!(a & 0x7fffffffu) || !(b & 0x7fffffffu))) {
        a = (a ^ b) & sign;
        b = 0x3f800000u;
    }
    /* Two NaN factors: the zero-product form passes the first one, sign
     * and all, on to the sum. */
    if (zero_product && is_nan(a) && is_nan(b))
        return cmpbep_emu_fadd_ascale_f32(a, c, n, ne, add_invalid);
    /* Only an infinite or NaN operand gives a NaN: the exact product of
     * finite factors is finite (one that overflows is only rounded to
     * infinity), so finite operands need no unscaled sum. */
    if (is_special(a) || is_special(b) || is_special(c)) {
        const uint32_t plain = cmpbep_emu_fma_f32(a, b, c, ne, mul_invalid, add_invalid);
        if (is_nan(plain))
            return plain;
    }
    return cmpbep_emu_fma_mscale_f32(a, b, c, n, ne, add_invalid);
}

/* The fused multiply-add passes its payloads the other way round. */
inline uint32_t fma(uint32_t a, uint32_t b, uint32_t c) { return cmpbep_emu_fma_f32(a, b, c, ne, add_invalid, mul_invalid); }
inline uint32_t fmul(uint32_t a, uint32_t b) { return cmpbep_emu_fmul_f32(a, b, ne, mul_invalid); }
inline uint32_t fadd(uint32_t a, uint32_t b) { return cmpbep_emu_fadd_f32(a, b, ne, add_invalid); }
inline uint32_t s32_to_f32(uint32_t a) { return cmpbep_emu_cvt_s32_to_f32(int32_t(a), ne); }

/* The "lscale" operand: a non-zero finite normal b brought to [0.75, 1.5)
 * by its top fraction bit. */
inline uint32_t lscale_operand(uint32_t b)
{
    const uint32_t e = (b >> 23) & 0xff;
    if (e == 0 || e == 0xff)
        return b;
    return (b & 0x807fffffu) | ((b & 0x400000u) ? 126u << 23 : 127u << 23);
}

inline uint32_t frexpm(uint32_t a, uint32_t m1)
{
    return m1 == CFOLD_MOD_LOG    ? cmpbep_emu_mant_1_2_f32(a)
           : m1 == CFOLD_MOD_SQRT ? cmpbep_emu_frexp_mant_sqrt_f32(a)
                                  : cmpbep_emu_frexp_mant_f32(a);
}

inline uint32_t frexpe(uint32_t a, uint32_t m1, uint32_t m2)
{
    const bool neg = m1 == CFOLD_MOD_NEG || m2 == CFOLD_MOD_NEG;
    const bool sqrt = m1 == CFOLD_MOD_SQRT || m2 == CFOLD_MOD_SQRT;
    const bool other = (m1 && m1 != CFOLD_MOD_NEG && m1 != CFOLD_MOD_SQRT) ||
                       (m2 && m2 != CFOLD_MOD_NEG && m2 != CFOLD_MOD_SQRT);
    if (other)
        return uint32_t(cmpbep_emu_frexp_exp_f32(a)); /* the logarithm form */
    const int32_t e = sqrt ? cmpbep_emu_exp_half_f32(a) : cmpbep_emu_frexp_exp_plain_f32(a);
    return uint32_t(neg ? -e : e);
}

} // namespace cfoldp

#endif
