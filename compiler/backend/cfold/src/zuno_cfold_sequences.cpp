/* The GPU's instruction sequences for the reciprocal, the reciprocal
 * square root, the base-2 logarithm and the table-2 base-2 exponential, run
 * step by step through the instruction evaluator, and the six exports built
 * on them. Every step rounds and handles its specials as its instruction. */
#include "compiler/backend/cfold/zuno_cfold.h"

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cutils/zuno_cutils_defs.h"

namespace {

/* One instruction record reused for every step of a sequence. */
struct sequence {
    cfold_instruction insn;

    uint32_t run(uint32_t opcode, uint32_t m1, uint32_t m2, uint32_t a, uint32_t b = 0, uint32_t c = 0,
                 uint32_t d = 0, uint32_t count = 1, uint32_t neg_mask = 0)
    {
        uint32_t r = 0;
        cfold_begin(&insn, opcode, &r);
        const uint32_t ops[4] = {a, b, c, d};
        for (uint32_t i = 0; i < count; ++i)
            cfold_push_operand(&insn, cfold_operand(ops[i], (neg_mask >> i) & 1 ? CFOLD_MOD_NEG : CFOLD_MOD_NONE));
        cfold_execute(&insn, m1, m2);
        return r;
    }
    uint32_t op1(uint32_t opcode, uint32_t a, uint32_t m1 = 0, uint32_t m2 = 0) { return run(opcode, m1, m2, a); }
    uint32_t op2(uint32_t opcode, uint32_t a, uint32_t b, uint32_t m1 = 0, uint32_t neg = 0)
    {
        return run(opcode, m1, 0, a, b, 0, 0, 2, neg);
    }
    uint32_t op3(uint32_t opcode, uint32_t a, uint32_t b, uint32_t c, uint32_t m1 = 0)
    {
        return run(opcode, m1, 0, a, b, c, 0, 3);
    }
    uint32_t op4(uint32_t opcode, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t m1 = 0, uint32_t neg = 0)
    {
        return run(opcode, m1, 0, a, b, c, d, 4, neg);
    }
};

constexpr uint32_t one = 0x3f800000u;
constexpr uint32_t minus_one = 0xbf800000u;

/* (r0 + (1 - m r0) r0) 2^-e around the reciprocal approximation of the
 * significand. */
uint32_t recip_sequence(uint32_t x)
{
    sequence s;
    const uint32_t r0 = s.op1(CFOLD_ADD_FRCP_APPROX_F32, x);
    const uint32_t m = s.op1(CFOLD_FMA_FREXPM_F32, x);
    const uint32_t e = s.op4(CFOLD_FMA_FMA_RSCALE_F32, m, r0, one, 0, CFOLD_MOD_N, 0x2);
    const uint32_t n = s.op1(CFOLD_FMA_FREXPE_F32, x, CFOLD_MOD_NEG);
    return s.op4(CFOLD_FMA_FMA_RSCALE_F32, e, r0, r0, n);
}

/* One Newton step on the reciprocal square root approximation of the
 * square-root-form significand, scaled by the halved exponent. */
uint32_t rsqrt_sequence(uint32_t x)
{
    sequence s;
    const uint32_t r0 = s.op1(CFOLD_ADD_FRSQ_APPROX_F32, x);
    const uint32_t m = s.op1(CFOLD_FMA_FREXPM_F32, x, CFOLD_MOD_SQRT);
    const uint32_t sq = s.op2(CFOLD_FMA_FMUL_F32, r0, r0);
    const uint32_t e = s.op4(CFOLD_FMA_FMA_RSCALE_F32, m, sq, one, uint32_t(-1), CFOLD_MOD_N, 0x2);
    const uint32_t n = s.run(CFOLD_FMA_FREXPE_F32, CFOLD_MOD_SQRT, CFOLD_MOD_NEG, x);
    return s.op4(CFOLD_FMA_FMA_RSCALE_F32, e, r0, r0, n, CFOLD_MOD_N);
}

/* e + log2(m) as the derivative step times (m - 1). */
uint32_t log2_table2(uint32_t x)
{
    sequence s;
    const uint32_t e = s.op1(CFOLD_FMA_FREXPE_F32, x, CFOLD_MOD_LOG);
    const uint32_t d = s.op1(CFOLD_ADD_FLOGD_F32, x);
    const uint32_t t = s.op2(CFOLD_FMA_FADD_LSCALE_F32, minus_one, x);
    const uint32_t f = s.op1(CFOLD_FMA_S32_TO_F32, e);
    return s.op3(CFOLD_FMA_FMA_F32, d, t, f);
}

/* e - log2(r) + log2(m r) with a short polynomial in u = m r - 1. */
uint32_t log2_table1(uint32_t x)
{
    sequence s;
    const uint32_t m = s.op1(CFOLD_FMA_FREXPM_F32, x, CFOLD_MOD_LOG);
    const uint32_t r = s.op1(CFOLD_ADD_FLOG_TABLE_F32, x, CFOLD_MOD_RED);
    const uint32_t u = s.op3(CFOLD_FMA_FMA_F32, m, r, minus_one);
    const uint32_t l = s.op1(CFOLD_ADD_FLOG_TABLE_F32, x, CFOLD_MOD_BASE2);
    const uint32_t v = s.op2(CFOLD_FMA_FMUL_F32, u, 0x3fb8aa3bu);
    const uint32_t e = s.op1(CFOLD_FMA_FREXPE_F32, x, CFOLD_MOD_LOG);
    const uint32_t p = s.op3(CFOLD_FMA_FMA_F32, u, 0x3eab3200u, 0xbf0003f0u);
    const uint32_t ef = s.op1(CFOLD_FMA_S32_TO_F32, e);
    const uint32_t q = s.op3(CFOLD_FMA_FMA_F32, v, p, 0x32a57060u);
    const uint32_t sum = s.op2(CFOLD_FMA_FADD_F32, ef, l);
    const uint32_t w = s.op3(CFOLD_FMA_FMA_F32, u, q, v);
    return s.op2(CFOLD_FMA_FADD_F32, w, sum);
}

/* 2^v as the exponential step on v in 8.24 fixed point; x, the argument
 * before any scaling, gives the specials. */
uint32_t exp2_table2(uint32_t v, uint32_t x)
{
    sequence s;
    const uint32_t t = s.op4(CFOLD_FMA_FMA_RSCALE_F32, v, one, 0, 24);
    const uint32_t i = s.op1(CFOLD_ADD_F32_TO_S32, t);
    return s.op2(CFOLD_ADD_FEXP_F32, i, x);
}

} // namespace

ZUNO_EXPORT uint32_t cfold_kestrin_recip_f32(uint32_t x) { return recip_sequence(x); }

ZUNO_EXPORT uint32_t cfold_kestrin_recip_fast_f32(uint32_t x, int table2)
{
    if (!table2)
        return recip_sequence(x);
    sequence s;
    return s.op1(CFOLD_ADD_FRCP_F32, x);
}

ZUNO_EXPORT uint32_t cfold_kestrin_rsqrt_f32(uint32_t x) { return rsqrt_sequence(x); }

ZUNO_EXPORT uint32_t cfold_kestrin_rsqrt_fast_f32(uint32_t x, int table2)
{
    if (!table2)
        return rsqrt_sequence(x);
    sequence s;
    return s.op1(CFOLD_ADD_FRSQ_F32, x);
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
    sequence s;
    return exp2_table2(s.op2(CFOLD_FMA_FMUL_F32, x, 0x3fb8aa3bu), x);
}

uint32_t cfold_log_fast_table2_f32(uint32_t x)
{
    sequence s;
    return s.op2(CFOLD_FMA_FMUL_F32, log2_table2(x), 0x3f317218u);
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
