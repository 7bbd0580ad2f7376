/* The GPU math constant folder: known results of the instruction models,
 * the evaluator and the six exports, the named differences from the
 * arithmetic library's models, and error bounds against MPFR. */
#include "compiler/backend/cfold/zuno_cfold.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "cmpbe/emul/zuno_cmpbe_emul.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

// Base 0 lets the variable hold a decimal or a 0x-prefixed hexadecimal number; unset or empty
// selects the fixed default. The randomized tests print the seed with a failure, so setting it
// here repeats the same inputs.
uint64_t test_seed()
{
    const char *s = getenv("ZUNO_TEST_SEED");
    return s && *s ? strtoull(s, nullptr, 0) : 20261220u;
}

// One row of the known-result table. All functions share the signature with the table2 flag so
// that they fit one pointer type; x and want are binary32 bit patterns.
struct export_case {
    const char *what;
    uint32_t (*fn)(uint32_t, int);
    uint32_t x;
    int table2;
    uint32_t want;
};

// These adapters give functions without a table2 flag the two-argument signature of the tables.
// The flag is ignored, so its value in their rows has no effect.
uint32_t recip(uint32_t x, int) { return cfold_kestrin_recip_f32(x); }
uint32_t rsqrt(uint32_t x, int) { return cfold_kestrin_rsqrt_f32(x); }
uint32_t sqrt_seq(uint32_t x, int) { return cfold_sqrt_f32(x); }

TEST(cfold_exports, known_results)
{
    // The rows fix special cases as well as ordinary values. The reciprocal of the largest finite
    // number is about 2^-128, the denormal 0x00200000, in the sequence, but 0 from the flushing
    // instruction. A signalling NaN comes back with its quiet bit set and the rest of its payload
    // kept: 0x7f812345 gives 0x7fc12345. The logarithm takes a denormal as zero and returns -inf.
    const export_case cases[] = {
        {"recip 3", recip, 0x40400000u, 0, 0x3eaaaaabu},
        {"recip largest: a denormal, unflushed", recip, 0x7f7fffffu, 0, 0x00200000u},
        {"recip tiny denormal", recip, 0x00000100u, 0, 0x7f800000u},
        {"recip -0", recip, 0x80000000u, 0, 0xff800000u},
        {"recip -inf", recip, 0xff800000u, 0, 0x80000000u},
        {"recip NaN quieted", recip, 0x7f812345u, 0, 0x7fc12345u},
        {"recip negative NaN keeps its sign", recip, 0xff812345u, 0, 0xffc12345u},
        {"recip fast largest flushes", cfold_kestrin_recip_fast_f32, 0x7f7fffffu, 1, 0},
        {"recip fast 2^-126", cfold_kestrin_recip_fast_f32, 0x00800000u, 1, 0x7e800000u},
        {"recip fast without table2 is the sequence", cfold_kestrin_recip_fast_f32, 0x40400000u, 0, 0x3eaaaaabu},
        {"rsqrt 3", rsqrt, 0x40400000u, 0, 0x3f13cd3au},
        {"rsqrt 0.5", rsqrt, 0x3f000000u, 0, 0x3fb504f3u},
        {"rsqrt -1", rsqrt, 0xbf800000u, 0, 0x7fd00000u},
        {"rsqrt denormal", rsqrt, 0x00000100u, 0, 0x62b504f3u},
        {"rsqrt +inf", rsqrt, 0x7f800000u, 0, 0},
        {"rsqrt fast flushes its input", cfold_kestrin_rsqrt_fast_f32, 0x00000100u, 1, 0x7f800000u},
        {"log2 3", cfold_kestrin_log2_fast_f32, 0x40400000u, 1, 0x3fcae00du},
        {"log2 10", cfold_kestrin_log2_fast_f32, 0x41200000u, 1, 0x40549a78u},
        {"log2 1", cfold_kestrin_log2_fast_f32, 0x3f800000u, 1, 0},
        {"log2 2^-126", cfold_kestrin_log2_fast_f32, 0x00800000u, 1, 0xc2fc0000u},
        {"log2 +0", cfold_kestrin_log2_fast_f32, 0, 1, 0xff800000u},
        {"log2 -0", cfold_kestrin_log2_fast_f32, 0x80000000u, 1, 0xff800000u},
        {"log2 -1", cfold_kestrin_log2_fast_f32, 0xbf800000u, 1, 0x7fd80000u},
        {"log2 +inf", cfold_kestrin_log2_fast_f32, 0x7f800000u, 1, 0x7f800000u},
        {"log2 denormal", cfold_kestrin_log2_fast_f32, 0x00000123u, 1, 0xff800000u},
        {"exp2 0.5", cfold_kestrin_exp2_fast_f32, 0x3f000000u, 1, 0x3fb504f3u},
        {"exp2 0.5 table1", cfold_kestrin_exp2_fast_f32, 0x3f000000u, 0, 0x3fb504f3u},
        {"exp2 10", cfold_kestrin_exp2_fast_f32, 0x41200000u, 1, 0x44800000u},
        {"exp2 10 table1", cfold_kestrin_exp2_fast_f32, 0x41200000u, 0, 0x44800000u},
        {"exp2 +0", cfold_kestrin_exp2_fast_f32, 0, 1, 0x3f800000u},
        {"exp2 -0 table1", cfold_kestrin_exp2_fast_f32, 0x80000000u, 0, 0x3f800000u},
        {"exp2 -200", cfold_kestrin_exp2_fast_f32, 0xc3480000u, 1, 0},
        {"exp2 -200 table1", cfold_kestrin_exp2_fast_f32, 0xc3480000u, 0, 0},
        {"exp2 200", cfold_kestrin_exp2_fast_f32, 0x43480000u, 1, 0x7f800000u},
        {"exp2 200 table1", cfold_kestrin_exp2_fast_f32, 0x43480000u, 0, 0x7f800000u},
        {"sqrt 4", sqrt_seq, 0x40800000u, 0, 0x40000000u},
        {"sqrt 2", sqrt_seq, 0x40000000u, 0, 0x3fb504f3u},
        {"sqrt +0", sqrt_seq, 0, 0, 0},
        {"sqrt -0", sqrt_seq, 0x80000000u, 0, 0x80000000u},
        {"sqrt +inf", sqrt_seq, 0x7f800000u, 0, 0x7f800000u},
        {"sqrt smallest denormal", sqrt_seq, 1, 0, 0x1a3504f3u},
        /* The approximation instruction's NaN for a negative argument. */
        {"sqrt -1", sqrt_seq, 0xbf800000u, 0, 0x7fd00000u},
        {"exp2 NaN", cfold_kestrin_exp2_fast_f32, 0x7f812345u, 1, 0x7fc12345u},
        {"exp2 NaN table1", cfold_kestrin_exp2_fast_f32, 0x7f812345u, 0, 0x7fc12345u},
        /* Below about -786432 the first step's sum is negative: +0. */
        {"exp2 -1.5 * 2^20 table1", cfold_kestrin_exp2_fast_f32, 0xc9c00000u, 0, 0},
        {"exp2 -2^20 table1", cfold_kestrin_exp2_fast_f32, 0xc9800000u, 0, 0},
        {"exp2 -786433 table1", cfold_kestrin_exp2_fast_f32, 0xc9400008u, 0, 0},
        {"exp2 -2^21 + 1 table1", cfold_kestrin_exp2_fast_f32, 0xc9ffffffu, 0, 0},
        {"exp2 -2^40 table1", cfold_kestrin_exp2_fast_f32, 0xd3800000u, 0, 0},
    };
    // Results are compared as words, so the sign of a zero and the payload of a NaN count. EXPECT
    // lets the remaining rows run after a mismatch.
    for (const export_case &c : cases)
        EXPECT_EQ(c.fn(c.x, c.table2), c.want) << c.what << std::hex << ": got 0x" << c.fn(c.x, c.table2);
}

/* The elementary-function evaluators' worked values. */
TEST(cfold_evaluators, known_results)
{
    // The got column is computed while the array is being initialised, which lets functions with
    // different parameter lists share one table. The two cosines of 1 show why the accurate flag
    // needs rows of its own: 0x3f0a5133 and 0x3f0a4ce1 are 1106 units of the last place apart.
    const struct {
        const char *what;
        uint32_t got, want;
    } cases[] = {
        {"cos 1 accurate", cfold_cos_f32(0x3f800000u, 1), 0x3f0a5133u},
        {"cos 1 fast", cfold_cos_f32(0x3f800000u, 0), 0x3f0a4ce1u},
        {"sin +inf", cfold_sin_f32(0x7f800000u, 1), 0x7fdc0000u},
        {"sin -inf fast", cfold_sin_f32(0xff800000u, 0), 0x7fdc0000u},
        {"cos +inf", cfold_cos_f32(0x7f800000u, 1), 0x7fdc0000u},
        /* The correction is clamped for the cosine too: past the
         * reduction's range it is -1, and a NaN's sign is the table's. */
        {"cos max", cfold_cos_f32(0x7f7fffffu, 1), 0xbf800000u},
        {"cos -NaN fast", cfold_cos_f32(0xffc00000u, 0), 0xffc00000u},
        {"exp2 NaN quieted", cfold_exp2_f32(0x7f812345u), 0x7fc12345u},
        {"exp2 0.5", cfold_exp2_f32(0x3f000000u), 0x3fb504f3u},
        {"sinpi -1.5", cfold_sinpi_f32(0xbfc00000u), 0x3f800000u},
        {"cospi 1", cfold_cospi_f32(0x3f800000u), 0xbf800000u},
        /* The arc tangent's reduction word scales an infinite pair by
         * -32768 (the low half, signed): y' = 1 and x' = +0. */
        {"atan +inf", cfold_atan_f32(0x7f800000u), 0x3fc90fdbu},
        {"atan 1e30", cfold_atan_f32(0x7149f2cau), 0x3fc90fdbu},
        {"atan -inf", cfold_atan_f32(0xff800000u), 0xbfc90fdbu},
        {"atan2 (2, +inf)", cfold_atan2_f32(0x40000000u, 0x7f800000u), 0x00000000u},
        {"atan2 (-2, +inf)", cfold_atan2_f32(0xc0000000u, 0x7f800000u), 0x80000000u},
        {"atan2 (+inf, +inf)", cfold_atan2_f32(0x7f800000u, 0x7f800000u), 0x3f490fdbu},
        {"atan2 (0, -1)", cfold_atan2_f32(0u, 0xbf800000u), 0x40490fdbu},
        {"pow (-8, 3)", cfold_pow_f32(0xc1000000u, 0x40400000u), 0xc4000000u},
        {"pow (-8, 0.5)", cfold_pow_f32(0xc1000000u, 0x3f000000u), 0x7fe80000u},
        {"pow (NaN, +0)", cfold_pow_f32(0x7fc00001u, 0u), 0x3f800000u},
        {"pow (3, -0)", cfold_pow_f32(0x40400000u, 0x80000000u), 0x3f800000u},
        {"pow (1, NaN)", cfold_pow_f32(0x3f800000u, 0x7fc00000u), 0x3f800000u},
        {"pow (1, +inf)", cfold_pow_f32(0x3f800000u, 0x7f800000u), 0x3f800000u},
        {"pow (+0, -3)", cfold_pow_f32(0u, 0xc0400000u), 0x7f800000u},
        {"pow (-0, -3)", cfold_pow_f32(0x80000000u, 0xc0400000u), 0xff800000u},
        {"pow (-0, 3)", cfold_pow_f32(0x80000000u, 0x40400000u), 0x80000000u},
        {"powr (-1, 2)", cfold_powr_f32(0xbf800000u, 0x40000000u), 0x7fe80000u},
        {"powr (1, +inf)", cfold_powr_f32(0x3f800000u, 0x7f800000u), 0x7fe80000u},
        {"sqrt_f16 +inf", cfold_sqrt_f16(0x7c00u), 0x7c00u},
        {"sqrt_f16 -0", cfold_sqrt_f16(0x8000u), 0x8000u},
        {"sqrt_f16 +0", cfold_sqrt_f16(0x0000u), 0x0000u},
        {"sqrt_f16 -1", cfold_sqrt_f16(0xbc00u), 0x7e60u},
        {"sqrt_f16 -inf", cfold_sqrt_f16(0xfc00u), 0x7e60u},
        {"sqrt_f16 NaN", cfold_sqrt_f16(0x7e01u), 0x7e01u},
        {"sqrt_f16 65504", cfold_sqrt_f16(0x7bffu), 0x5bffu},
        {"sqrt_f16 2^-24", cfold_sqrt_f16(0x0001u), 0x0c00u},
        /* One ulp above the rounded root 0x1fff: the estimate's root
         * has no refinement step. */
        {"sqrt_f16 largest denormal", cfold_sqrt_f16(0x03ffu), 0x2000u},
        {"half_sqrt +inf", cfold_half_sqrt_f32(0x7f800000u), 0x7f800000u},
        {"half_sqrt -0", cfold_half_sqrt_f32(0x80000000u), 0x80000000u},
        {"cbrt 8", cfold_cbrt_f32(0x41000000u), 0x40000000u},
        {"cbrt -27", cfold_cbrt_f32(0xc1d80000u), 0xc0400000u},
        {"copysign", cfold_copysign_f32(0x3f800000u, 0x80000000u), 0xbf800000u},
        {"exp_fast NaN", cfold_exp_fast_f32(0xff812345u), 0xffc12345u},
        {"half_exp NaN", cfold_half_exp_f32(0x7f800001u), 0x7fc00001u},
        {"half_exp2 NaN", cfold_half_exp2_f32(0x7f800001u), 0x7fc00001u},
        {"half_exp2 3", cfold_half_exp2_f32(0x40400000u), 0x41000000u},
        {"log_fast 1", cfold_log_fast_f32(0x3f800000u), 0u},
        {"half_log2 8", cfold_half_log2_f32(0x41000000u), 0x40400000u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what << std::hex << ": got 0x" << c.got;
}

TEST(cfold_models, known_results)
{
    // The first argument is in 8.24 fixed point. The largest word, just under 128, gives infinity
    // rather than a finite power, which is how an argument such as 200 overflows. The smallest
    // word is -128, whose power would be a denormal, and it gives +0.
    EXPECT_EQ(cfold_fexp_f32(0x7fffffffu, 0x3f800000u), 0x7f800000u);
    EXPECT_EQ(cfold_fexp_f32(0x80000000u, 0x3f800000u), 0u);
    // The two table outputs for one argument belong together: the reciprocal here is 1.3125 and
    // the logarithm below is -log2(1.3125), about -0.3923. The sequence multiplies by the first
    // and makes up for it by adding the second.
    EXPECT_EQ(cfold_flog_table_rcp_f32(0x40400000u), 0x3fa80000u);
    EXPECT_EQ(cfold_flog_table_log_f32(0x40400000u), 0xbec8ddd4u);
    EXPECT_EQ(cfold_flog_table_log_f32(0xbf800000u), 0x7fd80000u);
    // The estimate is for the significand alone: 1 is 0.5 * 2^1, and the reciprocal of 0.5 is 2.
    // The sequence applies the exponent in its last step.
    EXPECT_EQ(cfold_frcp_approx_f32(0x3f800000u), 0x40000000u);
    // The flag changes which NaN a negative argument gives. The evaluator and the sequence both
    // pass true, hence the 0x7fd00000 in the results for rsqrt of -1.
    EXPECT_EQ(cfold_frsq_approx_f32(0xc0800000u, false), 0x7fcc0000u);
    EXPECT_EQ(cfold_frsq_approx_f32(0xc0800000u, true), 0x7fd00000u);
    for (uint32_t j = 0; j < 16; ++j) /* 2^(j/16) correctly rounded */
        EXPECT_EQ(cfold_fexp_table_f32(j | 0x50u), cmpbep_emu_cvt_f64_to_f32(
                                                        [&] {
                                                            double v = std::exp2(j / 16.0);
                                                            uint64_t b;
                                                            memcpy(&b, &v, 8);
                                                            return b;
                                                        }(),
                                                        CMPBEP_ROUND_NEAREST))
            << j;
}

// Builds, fills and executes one record. The result word starts as 0xdeadbeef, so a refused record
// is seen to have stored nothing. The known pointer is optional and receives the return value of
// cfold_execute.
uint32_t eval(uint32_t opcode, std::initializer_list<uint32_t> ops, uint32_t m1 = 0, uint32_t m2 = 0,
              bool *known = nullptr)
{
    cfold_instruction insn;
    uint32_t r = 0xdeadbeefu;
    cfold_begin(&insn, opcode, &r);
    for (uint32_t v : ops)
        cfold_push_operand(&insn, v);
    const bool k = cfold_execute(&insn, m1, m2);
    // The opcode must be cleared after a refusal as well as after a success, which is why this
    // check does not depend on k.
    EXPECT_EQ(insn.opcode, uint32_t(CFOLD_OP_NONE));
    if (known)
        *known = k;
    return r;
}

TEST(cfold_evaluator, payloads_modifiers_and_unknown_opcodes)
{
    /* The fused multiply-add passes its payloads the other way round. */
    EXPECT_EQ(eval(CFOLD_FMA_FMA_F32, {0, 0x7f800000u, 0x3f800000u}), 0x7fc80000u);
    // Zero times infinity carries payload 0x440000 in the plain product and in the scaled form
    // below, but 0x480000 in the unscaled fused form above. The payload tells which instruction
    // made the NaN.
    EXPECT_EQ(eval(CFOLD_FMA_FMUL_F32, {0, 0x7f800000u}), 0x7fc40000u);
    EXPECT_EQ(eval(CFOLD_FMA_FMA_RSCALE_F32, {0, 0x7f800000u, 0x3f800000u, 3}), 0x7fc40000u);
    // CFOLD_MOD_N makes a product with a zero factor zero, even when the other factor is infinite,
    // so this is (0 + 1) * 2^3 = 8 instead of a NaN.
    EXPECT_EQ(eval(CFOLD_FMA_FMA_RSCALE_F32, {0, 0x7f800000u, 0x3f800000u, 3}, CFOLD_MOD_N), 0x41000000u);
    EXPECT_EQ(eval(CFOLD_ADD_FADD_F32, {0x7f800000u, 0xff800000u}), 0x7fc80000u);
    /* Operand modifiers. */
    EXPECT_EQ(cfold_operand(0x3c00u, CFOLD_MOD_H0), 0x3f800000u);
    EXPECT_EQ(cfold_operand(0x3f800000u, CFOLD_MOD_NEG), 0xbf800000u);
    // A modifier that does not apply to operands leaves the word alone instead of being refused.
    EXPECT_EQ(cfold_operand(0x1234u, CFOLD_MOD_SQRT), 0x1234u);
    /* Exponent forms by the modifier set, order irrelevant. */
    const uint32_t eight = 0x41000000u; /* 0.5 * 2^4 = 0.5 * 4^2 = 1.0 * 2^3 */
    // Without a modifier the significand lies in [0.5, 1), so 8 has exponent 4.
    EXPECT_EQ(eval(CFOLD_FMA_FREXPE_F32, {eight}), 4u);
    EXPECT_EQ(eval(CFOLD_FMA_FREXPE_F32, {eight}, CFOLD_MOD_NEG), uint32_t(-4));
    EXPECT_EQ(eval(CFOLD_FMA_FREXPE_F32, {eight}, CFOLD_MOD_NEG, CFOLD_MOD_SQRT),
              eval(CFOLD_FMA_FREXPE_F32, {eight}, CFOLD_MOD_SQRT, CFOLD_MOD_NEG));
    EXPECT_EQ(eval(CFOLD_FMA_FREXPE_F32, {eight}, CFOLD_MOD_LOG), 3u);
    // The logarithm form takes precedence: with CFOLD_MOD_LOG in either place the negation is
    // ignored, and the exponent stays 3 rather than -3.
    EXPECT_EQ(eval(CFOLD_FMA_FREXPE_F32, {eight}, CFOLD_MOD_LOG, CFOLD_MOD_NEG), 3u);
    /* Output clamps apply after the instruction evaluated with m2. */
    EXPECT_EQ(eval(CFOLD_FMA_FADD_F32, {0x40000000u, 0x40000000u}, CFOLD_MOD_CLAMP_M1_1), 0x3f800000u);
    EXPECT_EQ(eval(CFOLD_FMA_FADD_F32, {0xc0000000u, 0}, CFOLD_MOD_CLAMP_0_INF), 0u);
    // Pairs of input and clamped result. Each input is added to -0, which leaves a number
    // unchanged, -0 included; adding +0 would turn -0 into +0 before the clamp saw it. Both NaNs
    // end as +0, whatever their sign.
    const uint32_t clamp_0_1[][2] = {
        {0x40000000u, 0x3f800000u}, {0x3f000000u, 0x3f000000u}, {0xbf000000u, 0},
        {0x80000000u, 0},           {0x7fc00001u, 0},           {0xffc00000u, 0},
    };
    for (const auto &c : clamp_0_1)
        EXPECT_EQ(eval(CFOLD_FMA_FADD_F32, {c[0], 0x80000000u}, CFOLD_MOD_CLAMP_0_1), c[1]) << std::hex << c[0];
    /* The zero-product form passes the first of two NaN factors. */
    EXPECT_EQ(eval(CFOLD_FMA_FMA_RSCALE_F32, {0xffc12345u, 0x7fc00001u, 0x3f800000u, 0}, CFOLD_MOD_N), 0xffc12345u);
    // The clamp takes up m1, so the NaN modifier travels in m2 and is moved up before evaluation.
    // The maximum then passes the NaN, and the clamp turns it into -1.
    EXPECT_EQ(eval(CFOLD_FMA_FMAX_F32, {0x7fc00001u, 0x3f800000u}, CFOLD_MOD_CLAMP_M1_1, CFOLD_MOD_NAN_PROPAGATE),
              0xbf800000u);
    // The count 33 is taken modulo 32, so the word moves by one place and the sign bit is copied
    // in.
    EXPECT_EQ(eval(CFOLD_FMA_ARSHIFT_I32, {0x80000000u, 33}), 0xc0000000u);
    EXPECT_EQ(eval(CFOLD_FMA_ISUB_I32, {0, 1}), 0xffffffffu);
    /* The lscale operand: 3.0 -> 0.75, -1 + 0.75. */
    EXPECT_EQ(eval(CFOLD_FMA_FADD_LSCALE_F32, {0xbf800000u, 0x40400000u}), 0xbe800000u);
    /* No value for what is not modelled: nothing is stored. */
    bool known = true;
    // The four ways to be refused: no opcode, the count used as an opcode, a number beyond the
    // table, and a known opcode with two of its three operands.
    const struct {
        uint32_t opcode;
        std::initializer_list<uint32_t> ops;
        uint32_t m1;
    } refused[] = {
        {CFOLD_OP_NONE, {1}, 0},
        {CFOLD_OP_COUNT, {1}, 0},
        {777, {0x40400000u}, 0},
        {CFOLD_FMA_FMA_F32, {1, 2}, 0},
    };
    for (const auto &c : refused) {
        // The untouched marker shows that nothing was stored; the flag alone would not catch a
        // write made before the refusal.
        EXPECT_EQ(eval(c.opcode, c.ops, c.m1, 0, &known), 0xdeadbeefu) << c.opcode;
        EXPECT_FALSE(known) << c.opcode;
    }
    /* A fifth operand is dropped. */
    EXPECT_EQ(eval(CFOLD_FMA_FMA_RSCALE_F32, {0x3f800000u, 0x3f800000u, 0, 1, 9}), 0x40000000u);
}

/* The sequences as the code generator emits them, one instruction record
 * at a time through the evaluator: the exports' straight-line form must
 * give the same bits for every input. A negated operand goes through the
 * operand modifier. */
uint32_t neg(uint32_t v) { return cfold_operand(v, CFOLD_MOD_NEG); }

// The general steps for every input. The export first tries cmpbep_emu_recip_normal_f32 and
// returns its result when it has one, so comparing the two also checks that shortcut. For x = 3
// the significand is 0.75, r0 is near 4/3 and n is -2, giving 4/3 * 2^-2 = 1/3.
uint32_t recip_by_records(uint32_t x)
{
    const uint32_t r0 = eval(CFOLD_ADD_FRCP_APPROX_F32, {x});
    const uint32_t m = eval(CFOLD_FMA_FREXPM_F32, {x});
    // The residual 1 - m r0. The zero-product form matters for zero and infinite arguments: an
    // infinite estimate times a zero significand would otherwise be a NaN, while here e becomes 1
    // and the last step returns the infinity.
    const uint32_t e = eval(CFOLD_FMA_FMA_RSCALE_F32, {m, neg(r0), 0x3f800000u, 0}, CFOLD_MOD_N);
    const uint32_t n = eval(CFOLD_FMA_FREXPE_F32, {x}, CFOLD_MOD_NEG);
    return eval(CFOLD_FMA_FMA_RSCALE_F32, {e, r0, r0, n});
}

uint32_t rsqrt_by_records(uint32_t x)
{
    const uint32_t r0 = eval(CFOLD_ADD_FRSQ_APPROX_F32, {x});
    const uint32_t m = eval(CFOLD_FMA_FREXPM_F32, {x}, CFOLD_MOD_SQRT);
    const uint32_t sq = eval(CFOLD_FMA_FMUL_F32, {r0, r0});
    // The scale of -1 supplies the factor one half of the Newton step within the same rounding, so
    // no separate multiplication is needed.
    const uint32_t e = eval(CFOLD_FMA_FMA_RSCALE_F32, {m, neg(sq), 0x3f800000u, uint32_t(-1)}, CFOLD_MOD_N);
    const uint32_t n = eval(CFOLD_FMA_FREXPE_F32, {x}, CFOLD_MOD_SQRT, CFOLD_MOD_NEG);
    return eval(CFOLD_FMA_FMA_RSCALE_F32, {e, r0, r0, n}, CFOLD_MOD_N);
}

// For x = 3 the lscale operand is 0.75 and the exponent is 2. The derivative step gives about
// 1.66, so 2 + 1.66 * (0.75 - 1) is 1.585. The exponent must belong to the same significand as the
// lscale operand, hence the logarithm form.
uint32_t log2_table2_by_records(uint32_t x)
{
    const uint32_t e = eval(CFOLD_FMA_FREXPE_F32, {x}, CFOLD_MOD_LOG);
    const uint32_t d = eval(CFOLD_ADD_FLOGD_F32, {x});
    const uint32_t t = eval(CFOLD_FMA_FADD_LSCALE_F32, {0xbf800000u, x});
    return eval(CFOLD_FMA_FMA_F32, {d, t, eval(CFOLD_FMA_S32_TO_F32, {e})});
}

// The constants and the grouping of the additions have to match log2_table1 exactly, since the
// comparison is bit for bit: the exponent and the table logarithm are added first and the
// polynomial last. Another order would be equal in exact arithmetic but could round differently.
uint32_t log2_table1_by_records(uint32_t x)
{
    const uint32_t m = eval(CFOLD_FMA_FREXPM_F32, {x}, CFOLD_MOD_LOG);
    // The evaluator tests only for CFOLD_MOD_BASE2, so this modifier selects the reciprocal
    // output.
    const uint32_t r = eval(CFOLD_ADD_FLOG_TABLE_F32, {x}, CFOLD_MOD_RED);
    const uint32_t u = eval(CFOLD_FMA_FMA_F32, {m, r, 0xbf800000u});
    const uint32_t l = eval(CFOLD_ADD_FLOG_TABLE_F32, {x}, CFOLD_MOD_BASE2);
    const uint32_t v = eval(CFOLD_FMA_FMUL_F32, {u, 0x3fb8aa3bu});
    const uint32_t e = eval(CFOLD_FMA_FREXPE_F32, {x}, CFOLD_MOD_LOG);
    const uint32_t p = eval(CFOLD_FMA_FMA_F32, {u, 0x3eab3200u, 0xbf0003f0u});
    const uint32_t q = eval(CFOLD_FMA_FMA_F32, {v, p, 0x32a57060u});
    const uint32_t sum = eval(CFOLD_FMA_FADD_F32, {eval(CFOLD_FMA_S32_TO_F32, {e}), l});
    return eval(CFOLD_FMA_FADD_F32, {eval(CFOLD_FMA_FMA_F32, {u, q, v}), sum});
}

// Scaling by 2^24 before the conversion gives the 8.24 fixed point that the exponential step
// reads: 0.5 becomes 0x00800000. The unscaled x goes along as second operand because a NaN or an
// infinity cannot be recovered from the converted integer.
uint32_t exp2_table2_by_records(uint32_t x)
{
    const uint32_t t = eval(CFOLD_FMA_FMA_RSCALE_F32, {x, 0x3f800000u, 0, 24});
    return eval(CFOLD_ADD_FEXP_F32, {eval(CFOLD_ADD_F32_TO_S32, {t}), x});
}

/* Every binary16 value widened (all the specials, denormal results of the
 * reciprocal, both signs) and seeded binary32 patterns. */
TEST(cfold_exports, straight_line_sequences_are_their_instruction_records)
{
    // Each lambda captures nothing and so converts to a plain function pointer, with the table2
    // flag fixed inside it. The exponential without table2 has no row because it is a single
    // library call rather than a sequence of these steps.
    const struct {
        const char *what;
        uint32_t (*got)(uint32_t);
        uint32_t (*want)(uint32_t);
    } rows[] = {
        {"recip", [](uint32_t x) { return cfold_kestrin_recip_f32(x); }, recip_by_records},
        {"rsqrt", [](uint32_t x) { return cfold_kestrin_rsqrt_f32(x); }, rsqrt_by_records},
        {"log2 table2", [](uint32_t x) { return cfold_kestrin_log2_fast_f32(x, 1); }, log2_table2_by_records},
        {"log2 table1", [](uint32_t x) { return cfold_kestrin_log2_fast_f32(x, 0); }, log2_table1_by_records},
        {"exp2 table2", [](uint32_t x) { return cfold_kestrin_exp2_fast_f32(x, 1); }, exp2_table2_by_records},
        {"recip fast", [](uint32_t x) { return cfold_kestrin_recip_fast_f32(x, 1); },
         [](uint32_t x) { return eval(CFOLD_ADD_FRCP_F32, {x}); }},
        {"rsqrt fast", [](uint32_t x) { return cfold_kestrin_rsqrt_fast_f32(x, 1); },
         [](uint32_t x) { return eval(CFOLD_ADD_FRSQ_F32, {x}); }},
    };
    const uint64_t seed = test_seed();
    std::vector<uint32_t> inputs;
    for (uint32_t h = 0; h < 0x10000u; ++h)
        inputs.push_back(cmpbep_emu_cvt_f16_to_f32(h));
    // Patterns that widening a binary16 value cannot give. Binary16 denormals become normal
    // binary32 numbers, so the binary32 denormals have to be listed; so do the largest finite
    // number and the NaNs with only the lowest payload bit set. Each is added with its sign
    // flipped as well.
    const uint32_t edges[] = {0x00000001u, 0x007fffffu, 0x00800000u, 0x7f7fffffu, 0x7f800001u, 0xff800001u};
    for (uint32_t x : edges)
        inputs.push_back(x), inputs.push_back(x ^ 0x80000000u);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 200000; ++i)
        inputs.push_back(uint32_t(rng()));
    for (const auto &row : rows)
        for (uint32_t x : inputs)
            if (row.got(x) != row.want(x)) {
                ADD_FAILURE() << row.what << std::hex << " of 0x" << x << ": 0x" << row.got(x) << ", the records 0x"
                              << row.want(x) << std::dec << " (seed " << seed << ")";
                // Leaves only the loop over the inputs, so a faulty sequence reports its first
                // disagreement and the next row still runs.
                break;
            }
#if defined(__x86_64__)
    /* The host's arithmetic is taken only while it rounds to nearest and
     * keeps denormals: in every other rounding mode and flush (round down,
     * upward, toward zero; flush results, denormal operands as zero, both)
     * a fold gives the same bits. Every seventh input, so the general
     * steps' run stays short. */
    const unsigned csr = _mm_getcsr();
    // The mask covers the two rounding bits and both flush bits. They must be clear at the start,
    // because the reference results are computed in this mode and the other modes are made by
    // setting bits on top of it.
    ASSERT_EQ(csr & 0xe040u, 0u);
    for (unsigned mode : {0x2000u, 0x4000u, 0x6000u, 0x8000u, 0x0040u, 0x8040u})
        for (const auto &row : rows)
            for (size_t i = 0; i < inputs.size(); i += 7) {
                // Taken in the normal mode on every pass, immediately before the mode changes, so
                // the two results differ in nothing but the host's control word.
                const uint32_t want = row.got(inputs[i]);
                _mm_setcsr(csr | mode);
                const uint32_t got = row.got(inputs[i]);
                // Restored before the comparison and any failure message, so that only the fold
                // itself runs in the changed mode.
                _mm_setcsr(csr);
                if (got != want) {
                    ADD_FAILURE() << row.what << std::hex << " of 0x" << inputs[i] << " with the host's mode 0x"
                                  << mode << ": 0x" << got << ", to nearest 0x" << want << std::dec << " (seed "
                                  << seed << ")";
                    break;
                }
            }
#endif
}

/* One input through the folder's single-instruction models and the
 * library's: equal, or the named difference. False (with a failure
 * recorded) at the first disagreement. */
bool models_agree(uint32_t x, uint64_t seed)
{
    // A denormal has a zero exponent field and a non-zero fraction; the second test keeps zeros
    // out, as they need no flushing.
    const bool denormal_in = !(x & 0x7f800000u) && (x & 0x7fffffffu);
    const uint32_t r = cmpbep_emu_vlut_rcp_f32(x);
    // Normal arguments above 2^126 have denormal reciprocals, so the result needs its own test
    // besides the one on the input.
    const bool denormal_out = !(r & 0x7f800000u) && (r & 0x7fffffffu);
    /* Flushing: the single instructions see a denormal as its signed zero
     * and flush a denormal result. */
    const uint32_t want_rcp = !denormal_in && !denormal_out ? r : 0u;
    const uint32_t got_rcp = cfold_frcp_flushed_f32(x);
    // Without flushing the words must be equal. With it only the magnitude is checked: a denormal
    // argument acts as zero and gives infinity, and a denormal result becomes zero.
    if (!denormal_in && !denormal_out ? got_rcp != want_rcp
                                      : (got_rcp & 0x7fffffffu) != (denormal_in ? 0x7f800000u : 0u)) {
        ADD_FAILURE() << "frcp of " << std::hex << x << ": " << got_rcp << " seed " << std::dec << seed;
        return false;
    }
    const uint32_t q = cmpbep_emu_vlut_rsq_f32(x);
    // Denormal arguments are skipped, since the instruction flushes them and the library does not.
    // No flush of the result has to be allowed for: the root of the largest finite number is just
    // under 2^64, so the smallest non-zero result is about 2^-64, far above the denormals.
    if (!denormal_in && cfold_frsq_flushed_f32(x) != q) {
        ADD_FAILURE() << "frsq of " << std::hex << x << ": " << cfold_frsq_flushed_f32(x) << ", the library "
                      << q << " seed " << std::dec << seed;
        return false;
    }
    /* The exponential step gives no denormal results. */
    const int32_t n = int32_t(x) >> 24;
    // Splits the 8.24 word into its floor and a fraction at the top of a 32-bit word. For
    // 0x01800000, which is 1.5, n is 1 and the fraction word 0x80000000; for 0xff800000, which is
    // -0.5, n is -1 with the same fraction.
    const uint32_t e = cmpbep_emu_exp2_split_f32((x & 0xffffffu) << 8, n, 0);
    // Below -126 the library's value is replaced by +0, as the power would be under the smallest
    // normal number.
    if (cfold_fexp_f32(x, 0) != (n < -126 ? 0u : e)) {
        ADD_FAILURE() << "fexp of " << std::hex << x << ": " << cfold_fexp_f32(x, 0) << " seed " << std::dec << seed;
        return false;
    }
    /* The full logarithm output takes the high output's NaN for negatives. */
    const bool negative = (x >> 31) && (x & 0x7fffffffu) && (x & 0x7fffffffu) <= 0x7f800000u;
    // Negative here covers -inf and the negative denormals but neither -0 nor a NaN with its sign
    // set; those two must match the library's table output.
    if (cfold_flog_table_log_f32(x) != (negative ? 0x7fd80000u : cmpbep_emu_flog2_lut_a_f32(x))) {
        ADD_FAILURE() << "flog of " << std::hex << x << ": " << cfold_flog_table_log_f32(x) << " seed " << std::dec
                      << seed;
        return false;
    }
    return true;
}

/* The folder's models against the library's over every binary16 value
 * and seeded binary32 inputs. */
TEST(cfold_models, named_differences_from_the_library)
{
    const uint64_t seed = test_seed();
    std::mt19937_64 rng(seed);
    // ASSERT stops the test at the first disagreement, which models_agree has already reported
    // with its input and the seed.
    for (uint32_t h = 0; h < 0x10000u; ++h)
        ASSERT_TRUE(models_agree(cmpbep_emu_cvt_f16_to_f32(h), seed));
    for (int i = 0; i < 1000000; ++i)
        ASSERT_TRUE(models_agree(uint32_t(rng()), seed));
}

/* The same over all 2^32 inputs, split across the processors: registered
 * only for `ctest -L sweep` (ZUNO_CFOLD_SWEEP set; minutes of work). */
TEST(cfold_models, every_binary32_input_agrees_with_the_library)
{
    // Skipped unless the variable exists; its value does not matter, and even an empty one starts
    // the sweep.
    if (!getenv("ZUNO_CFOLD_SWEEP"))
        GTEST_SKIP() << "set ZUNO_CFOLD_SWEEP to sweep every input";
    // The library may report 0 when the number of processors is unknown, and the division below
    // needs at least one slice.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<uint64_t> failures{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([t, threads, &failures] {
            const uint64_t span = (uint64_t(1) << 32) / threads;
            // The last slice ends at 2^32 itself, so it picks up the remainder of the division:
            // with 3 threads the span is 1431655765 and one input is left over. The bounds and the
            // loop variable need 64 bits, since a 32-bit counter would wrap before reaching 2^32.
            const uint64_t first = span * t, last = t + 1 == threads ? uint64_t(1) << 32 : first + span;
            /* Each slice stops at its first disagreement (recorded by
             * models_agree: gtest's failures are thread-safe). */
            for (uint64_t x = first; x < last; ++x)
                if (!models_agree(uint32_t(x), 0)) {
                    failures.fetch_add(1);
                    break;
                }
        });
    for (std::thread &w : workers)
        w.join();
    // Read after all the joins, so the count is final. It is at most one for each slice, not the
    // number of wrong inputs.
    EXPECT_EQ(failures.load(), 0u);
}

/* The binary16 forms are the estimate on the widened significand, scaled
 * back by the exponent and narrowed with ties away from zero: every
 * binary16 pattern. */
TEST(cfold_models, binary16_forms_are_the_scaled_estimates)
{
    for (uint32_t h = 0; h < 0x10000u; ++h) {
        const uint32_t b = cmpbep_emu_cvt_f16_to_f32(h);
        // For 3, which is 0.75 * 2^2, the estimate is near 4/3 and scaling by 2^-2 gives about 1/3
        // before the narrowing. The scaling is done in binary32, where a small binary16 result is
        // still a normal number, so the only rounding to binary16 is the last step.
        const uint32_t r = cmpbep_emu_cvt_f32_to_f16(
            cmpbep_emu_ldexp_f32(cfold_frcp_approx_f32(cmpbep_emu_frexp_mant_f32(b)),
                                 -int64_t(cmpbep_emu_frexp_exp_plain_f32(b)), CMPBEP_ROUND_NEAREST),
            CMPBEP_ROUND_AWAY);
        ASSERT_EQ(cfold_recip_f16(h), r) << std::hex << h;
        // The root is checked for positive values, zeros of both signs and all NaNs. Negative
        // numbers are left out, -inf among them, because its magnitude 0x7c00 is not above 0x7c00.
        if (!(h & 0x8000u) || !(h & 0x7fffu) || (h & 0x7fffu) > 0x7c00u) {
            const uint32_t q = cmpbep_emu_cvt_f32_to_f16(
                cmpbep_emu_ldexp_f32(cfold_frsq_approx_f32(cmpbep_emu_frexp_mant_sqrt_f32(b), false),
                                     -int64_t(cmpbep_emu_exp_half_f32(b)), CMPBEP_ROUND_NEAREST),
                CMPBEP_ROUND_AWAY);
            ASSERT_EQ(cfold_rsqrt_f16(h), q) << std::hex << h;
        }
    }
}

/* Worst error in units of the last place against MPFR over the edge
 * lattice and seeded random inputs. */
double ulp_error(uint32_t got, int (*ref)(mpfr_t, const mpfr_t, mpfr_rnd_t), uint32_t x, bool *special)
{
    float xf, gf;
    memcpy(&xf, &x, 4);
    memcpy(&gf, &got, 4);
    mpfr_t in, want, diff;
    // With 200 bits the rounding of the reference is negligible beside the 24 bits of a binary32
    // significand.
    mpfr_inits2(200, in, want, diff, (mpfr_ptr)nullptr);
    mpfr_set_flt(in, xf, MPFR_RNDN);
    ref(want, in, MPFR_RNDN);
    *special = !mpfr_number_p(want) || !std::isfinite(gf);
    double err = 0;
    // When the reference or the result is not a finite number no distance exists. The function
    // returns 0 and sets the flag, which the callers test before using the value.
    if (!*special) {
        /* The unit of the last place of the exact value's binary32 binade. */
        const float w = mpfr_get_flt(want, MPFR_RNDN);
        int e = 0;
        if (w != 0.0f)
            std::frexp(w, &e);
        // frexp returns a fraction in [0.5, 1), so the unit is 2^(e - 24): for 1.0 e is 1 and the
        // unit 2^-23. The floor of -149 is the spacing of the denormals, where the unit stops
        // shrinking.
        const int ulp_exp = std::max(e - 24, -149);
        mpfr_set_flt(diff, gf, MPFR_RNDN);
        mpfr_sub(diff, diff, want, MPFR_RNDN);
        // Dividing by the unit turns the difference into units of the last place; as a power of
        // two it changes only the exponent.
        mpfr_mul_2si(diff, diff, -ulp_exp, MPFR_RNDN);
        err = std::fabs(mpfr_get_d(diff, MPFR_RNDN));
    }
    mpfr_clears(in, want, diff, (mpfr_ptr)nullptr);
    return err;
}

// Gives the reciprocal the three-argument form of the MPFR functions so that it fits the same
// table column.
int mpfr_recip(mpfr_t r, const mpfr_t x, mpfr_rnd_t rnd) { return mpfr_ui_div(r, 1, x, rnd); }
uint32_t exp_fast(uint32_t x, int table2) { return table2 ? cfold_exp_fast_table2_f32(x) : cfold_exp_fast_f32(x); }
uint32_t log_fast(uint32_t x, int table2) { return table2 ? cfold_log_fast_table2_f32(x) : cfold_log_fast_f32(x); }

TEST(cfold_exports, error_bounds_against_mpfr)
{
    const uint64_t seed = test_seed();
    std::mt19937_64 rng(seed);
    const struct {
        const char *what;
        uint32_t (*fn)(uint32_t, int);
        int table2;
        int (*ref)(mpfr_t, const mpfr_t, mpfr_rnd_t);
        // Positive floats sort in the same order as their bit patterns, so a range of words is a
        // range of values. A random word from it spreads the samples evenly over the binades
        // rather than over the number line.
        uint32_t lo, hi; /* input range (bit patterns of positive floats) */
        double bound;
    } rows[] = {
        {"recip", recip, 0, mpfr_recip, 0x00800000u, 0x7e800000u, 1.0},
        {"recip table2", cfold_kestrin_recip_fast_f32, 1, mpfr_recip, 0x00800000u, 0x7e800000u, 1.0},
        {"rsqrt", rsqrt, 0, mpfr_rec_sqrt, 0x00000001u, 0x7f7fffffu, 1.0},
        {"rsqrt table2", cfold_kestrin_rsqrt_fast_f32, 1, mpfr_rec_sqrt, 0x00800000u, 0x7f7fffffu, 1.0},
        {"sqrt", sqrt_seq, 0, mpfr_sqrt, 0x00000001u, 0x7f7fffffu, 1.0},
        /* The short polynomial of the table-1 logarithm loses a few ulp of
         * the small results near 1 (5.5 seen). */
        {"log2", cfold_kestrin_log2_fast_f32, 0, mpfr_log2, 0x00800000u, 0x7f7fffffu, 8.0},
        {"log2 table2", cfold_kestrin_log2_fast_f32, 1, mpfr_log2, 0x00800000u, 0x7f7fffffu, 2.5},
        /* e^x and ln x of the fast intrinsics: the table-2 e^x loses the
         * rounding of x log2 e to binary32 (60 ulp seen near 80). */
        {"exp", exp_fast, 0, mpfr_exp, 0x00000001u, 0x42a00000u, 8.0},
        {"exp table2", exp_fast, 1, mpfr_exp, 0x00000001u, 0x42a00000u, 128.0},
        {"ln", log_fast, 0, mpfr_log, 0x3fc00000u, 0x7f7fffffu, 2.0},
        {"ln table2", log_fast, 1, mpfr_log, 0x3fc00000u, 0x7f7fffffu, 2.0},
    };
    for (const auto &row : rows) {
        double worst = 0;
        uint32_t worst_x = 0;
        for (int i = 0; i < 100000; ++i) {
            uint32_t x = row.lo + uint32_t(rng() % (row.hi - row.lo));
            // The exponent fields 1, 9, up to 249 are visited twice, first as exact powers of two
            // and then one step above. Powers outside the row's range are pulled to its nearer
            // end.
            if (i < 64) /* the edge lattice: powers of two and their neighbours */
                x = std::min(std::max((uint32_t(i % 32) * 8u + 1u) << 23, row.lo), row.hi) + uint32_t(i / 32);
            bool special = false;
            const double e = ulp_error(row.fn(x, row.table2), row.ref, x, &special);
            // Starting from 0 with a strict comparison, worst_x stays 0 when every sample was
            // exact or special.
            if (!special && e > worst) {
                worst = e;
                worst_x = x;
            }
        }
        printf("%-14s worst %.3f ulp at 0x%08x\n", row.what, worst, worst_x);
        EXPECT_LE(worst, row.bound) << row.what << std::hex << " at 0x" << worst_x << std::dec << " seed " << seed;
    }
    /* exp2 on [-126, 128) */
    for (int table2 = 0; table2 < 2; ++table2) {
        double worst = 0;
        for (int i = 0; i < 100000; ++i) {
            // The remainder is made signed before the subtraction, which would otherwise wrap for
            // the lower half. Arguments run from -126 in millionths; the topmost can round to 128
            // as a float, and its infinite result is skipped as special.
            const float xf = float(int64_t(rng() % 254000000u) - 126000000) / 1e6f;
            uint32_t x;
            memcpy(&x, &xf, 4);
            bool special = false;
            const double e = ulp_error(cfold_kestrin_exp2_fast_f32(x, table2), mpfr_exp2, x, &special);
            if (!special)
                worst = std::max(worst, e);
        }
        printf("exp2%s worst %.3f ulp\n", table2 ? " table2" : "", worst);
        EXPECT_LE(worst, 1.0) << "seed " << seed;
    }
}

} // namespace

namespace {

/* The exports' results hashed over a fixed set of arguments: the same
 * bits on every host and build (the 32-bit build included). */
TEST(cfold_exports, results_are_the_same_on_every_build)
{
    // The flag is stored in each row, so both forms of the logarithm and the exponential have a
    // hash of their own.
    const struct {
        const char *what;
        uint32_t (*fn)(uint32_t, int);
        int table2;
        uint64_t want;
    } rows[] = {
        {"recip", recip, 0, 0xede93ceafe615a0cull},
        {"recip_fast", cfold_kestrin_recip_fast_f32, 1, 0x26dd9c36c9594656ull},
        {"rsqrt", rsqrt, 0, 0x3878b931e75ee10full},
        {"rsqrt_fast", cfold_kestrin_rsqrt_fast_f32, 1, 0x307254e6933bb8cdull},
        {"log2 table1", cfold_kestrin_log2_fast_f32, 0, 0x4f289305ee929a97ull},
        {"log2 table2", cfold_kestrin_log2_fast_f32, 1, 0x8a64bbae093a3fccull},
        {"exp2 table1", cfold_kestrin_exp2_fast_f32, 0, 0x6c040713bf0106b6ull},
        {"exp2 table2", cfold_kestrin_exp2_fast_f32, 1, 0x9ebccfab7bd097b4ull},
    };
    for (const auto &row : rows) {
        // The hash is 64-bit FNV-1a. The arguments come from a linear congruential generator
        // written out here, whose arithmetic wraps modulo 2^64 and so is the same on a 32-bit
        // host.
        uint64_t h = 0xcbf29ce484222325ull, s = 1;
        for (int i = 0; i < 1000000; ++i) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            // The upper half of the state is used because the low bits of such a generator repeat
            // after short periods.
            const uint32_t r = row.fn(uint32_t(s >> 32), row.table2);
            // The bytes are taken by shifts, lowest first, so the byte order of the host does not
            // enter the hash.
            for (int k = 0; k < 4; ++k)
                h = (h ^ ((r >> (8 * k)) & 0xff)) * 0x100000001b3ull;
        }
        // A mismatch shows that at least one of the million results changed, or their order, but
        // not which. The bitwise comparison with the instruction records is the test that names an
        // input.
        EXPECT_EQ(h, row.want) << row.what;
    }
}

} // namespace
