/* The GPU's instruction sequences for the reciprocal, the reciprocal
 * square root, the base-2 logarithm and the table-2 base-2 exponential,
 * written as straight-line calls of their instructions' steps (the ones the
 * instruction evaluator runs), and the six exports built on them. Every
 * step rounds and handles its specials as its instruction; a negated
 * operand is its sign bit flipped, as the operand modifier does. */
#include "compiler/backend/cfold/zuno_cfold.h"

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "compiler/backend/cfold/src/zuno_cfold_steps.h"
#include "cutils/zuno_cutils_defs.h"

namespace {

using namespace cfoldp;

constexpr uint32_t one = 0x3f800000u;
constexpr uint32_t minus_one = 0xbf800000u;

/* (r0 + (1 - m r0) r0) 2^-e around the reciprocal approximation of the
 * significand. */
uint32_t recip_sequence(uint32_t x)
{
    uint32_t r;
    if (cmpbep_emu_recip_normal_f32(x, &r))
        return r;
    const uint32_t r0 = cfold_frcp_approx_f32(x);
    const uint32_t m = frexpm(x, CFOLD_MOD_NONE);
    const uint32_t e = fma_rscale(m, r0 ^ sign, one, 0, true);
    const uint32_t n = frexpe(x, CFOLD_MOD_NEG, CFOLD_MOD_NONE);
    return fma_rscale(e, r0, r0, int32_t(n), false);
}

/* One Newton step on the reciprocal square root approximation of the
 * square-root-form significand, scaled by the halved exponent. */
uint32_t rsqrt_sequence(uint32_t x)
{
    const uint32_t r0 = cfold_frsq_approx_f32(x, true);
    const uint32_t m = frexpm(x, CFOLD_MOD_SQRT);
    const uint32_t sq = fmul(r0, r0);
    const uint32_t e = fma_rscale(m, sq ^ sign, one, -1, true);
    const uint32_t n = frexpe(x, CFOLD_MOD_SQRT, CFOLD_MOD_NEG);
    return fma_rscale(e, r0, r0, int32_t(n), true);
}

/* e + log2(m) as the derivative step times (m - 1). */
uint32_t log2_table2(uint32_t x)
{
    const uint32_t e = frexpe(x, CFOLD_MOD_LOG, CFOLD_MOD_NONE);
    const uint32_t d = cfold_flogd_f32(x);
    const uint32_t t = fadd(minus_one, lscale_operand(x));
    const uint32_t f = s32_to_f32(e);
    return fma(d, t, f);
}

/* e - log2(r) + log2(m r) with a short polynomial in u = m r - 1. */
uint32_t log2_table1(uint32_t x)
{
    const uint32_t m = frexpm(x, CFOLD_MOD_LOG);
    const uint32_t r = cfold_flog_table_rcp_f32(x);
    const uint32_t u = fma(m, r, minus_one);
    const uint32_t l = cfold_flog_table_log_f32(x);
    const uint32_t v = fmul(u, 0x3fb8aa3bu);
    const uint32_t e = frexpe(x, CFOLD_MOD_LOG, CFOLD_MOD_NONE);
    const uint32_t p = fma(u, 0x3eab3200u, 0xbf0003f0u);
    const uint32_t ef = s32_to_f32(e);
    const uint32_t q = fma(v, p, 0x32a57060u);
    const uint32_t sum = fadd(ef, l);
    const uint32_t w = fma(u, q, v);
    return fadd(w, sum);
}

/* 2^v as the exponential step on v in 8.24 fixed point; x, the argument
 * before any scaling, gives the specials. */
uint32_t exp2_table2(uint32_t v, uint32_t x)
{
    const uint32_t t = fma_rscale(v, one, 0, 24, false);
    const uint32_t i = uint32_t(cmpbep_emu_cvt_f32_to_s32(t, ne));
    return cfold_fexp_f32(i, x);
}

} // namespace

ZUNO_EXPORT uint32_t cfold_kestrin_recip_f32(uint32_t x) { return recip_sequence(x); }

ZUNO_EXPORT uint32_t cfold_kestrin_recip_fast_f32(uint32_t x, int table2)
{
    if (!table2)
        return recip_sequence(x);
    return cfold_frcp_flushed_f32(x);
}

ZUNO_EXPORT uint32_t cfold_kestrin_rsqrt_f32(uint32_t x) { return rsqrt_sequence(x); }

ZUNO_EXPORT uint32_t cfold_kestrin_rsqrt_fast_f32(uint32_t x, int table2)
{
    if (!table2)
        return rsqrt_sequence(x);
    return cfold_frsq_flushed_f32(x);
}

ZUNO_EXPORT uint32_t cfold_kestrin_log2_fast_f32(uint32_t x, int table2) { return table2 ? log2_table2(x) : log2_table1(x); }

/* Without the table-2 instructions, the arithmetic library's exponential
 * sequence: the same steps the code generator emits. */
ZUNO_EXPORT uint32_t cfold_kestrin_exp2_fast_f32(uint32_t x, int table2)
{
    return table2 ? exp2_table2(x, x) : cmpbep_emu_exp2_f32(x);
}

/* The elementary functions are the arithmetic library's sequences: one
 * copy of each, the steps the code generator emits. The library names the
 * GPU's functions by their sequence (its e^x is the one the "fast"
 * intrinsic expands into, its faster e^x the "half" one's). */
uint32_t cfold_sqrt_f32(uint32_t x) { return cmpbep_emu_sqrt_f32(x); }
uint32_t cfold_sin_f32(uint32_t x, int accurate) { return cmpbep_emu_sin_f32(x, accurate); }
uint32_t cfold_cos_f32(uint32_t x, int accurate) { return cmpbep_emu_cos_f32(x, accurate); }
uint32_t cfold_exp2_f32(uint32_t x) { return cmpbep_emu_exp2_f32(x); }
uint32_t cfold_sincospi_f32(uint32_t x, int want_sine) { return cmpbep_emu_sincospi_f32(x, want_sine); }
uint32_t cfold_sinpi_f32(uint32_t x) { return cmpbep_emu_sinpi_f32(x); }
uint32_t cfold_cospi_f32(uint32_t x) { return cmpbep_emu_cospi_f32(x); }
uint32_t cfold_atan_core_f32(uint32_t x, int twice) { return cmpbep_emu_atan_core_f32(x, twice); }
uint32_t cfold_atan2_core_f32(uint32_t y, uint32_t x, int twice) { return cmpbep_emu_atan2_core_f32(y, x, twice); }
uint32_t cfold_atan_f32(uint32_t x) { return cmpbep_emu_atan_f32(x); }
uint32_t cfold_atan2_f32(uint32_t y, uint32_t x) { return cmpbep_emu_atan2_f32(y, x); }
uint32_t cfold_asin_f32(uint32_t x) { return cmpbep_emu_asin_f32(x); }
uint32_t cfold_acos_f32(uint32_t x) { return cmpbep_emu_acos_f32(x); }
uint32_t cfold_exp_fast_f32(uint32_t x) { return cmpbep_emu_exp_f32(x); }
uint32_t cfold_half_exp_f32(uint32_t x) { return cmpbep_emu_exp_fast_f32(x); }
uint32_t cfold_half_exp2_f32(uint32_t x) { return cmpbep_emu_exp2_fast_f32(x); }
uint32_t cfold_log_fast_f32(uint32_t x) { return cmpbep_emu_log_f32(x); }

uint32_t cfold_exp_fast_table2_f32(uint32_t x)
{
    return exp2_table2(fmul(x, 0x3fb8aa3bu), x);
}

uint32_t cfold_log_fast_table2_f32(uint32_t x)
{
    return fmul(log2_table2(x), 0x3f317218u);
}

uint32_t cfold_half_log_f32(uint32_t x) { return cmpbep_emu_log_fast_f32(x); }
uint32_t cfold_half_log2_f32(uint32_t x) { return cmpbep_emu_log2_f32(x); }
uint32_t cfold_half_sqrt_f32(uint32_t x) { return cmpbep_emu_sqrt_fast_f32(x); }
uint32_t cfold_half_rsqrt_f32(uint32_t x) { return cmpbep_emu_rsqrt_fast_f32(x); }
uint32_t cfold_cbrt_f32(uint32_t x) { return cmpbep_emu_cbrt_f32(x); }
uint32_t cfold_sqrt_f16(uint32_t h) { return cmpbep_emu_sqrt_f16(h & 0xffff); }
uint32_t cfold_pow_core_f32(uint32_t x, uint32_t y, int is_pow) { return cmpbep_emu_pow_core_f32(x, y, is_pow); }
uint32_t cfold_pow_f32(uint32_t x, uint32_t y) { return cmpbep_emu_pow_core_f32(x, y, 1); }
uint32_t cfold_powr_f32(uint32_t x, uint32_t y) { return cmpbep_emu_pow_core_f32(x, y, 0); }
uint32_t cfold_copysign_f32(uint32_t x, uint32_t y) { return cmpbep_emu_copysign_f32(x, y); }
