/* The scaled operations, the range-reduction steps and the table steps of
 * the special-function sequences: their worked values, the tables checked
 * against the rules that explain them (with the entries that deviate on
 * purpose), and the special-value paths. The exact-value comparison of the
 * scaled operations is in test_emul_oracle.cpp. */
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "cmpbe/emul/zuno_cmpbe_emul.h"

namespace {

struct case32 {
    uint32_t x, want;
};

/* ---- Scaled operations and legacy zero rules ------------------------------------ */

TEST(cmpbe_emul_scaled, worked_values)
{
    /* The scale is clamped to 512 for binary32: 2 x 2^512 overflows, 2 x 2^-512 vanishes. */
    EXPECT_EQ(cmpbep_emu_fma_mscale_f32(0x3f800000, 0x3f800000, 0x3f800000, 600, 3, 0), 0x7f800000u);
    EXPECT_EQ(cmpbep_emu_fma_mscale_f32(0x3f800000, 0x3f800000, 0x3f800000, -600, 3, 0), 0u);
    /* The denormal product scaled back exactly. */
    EXPECT_EQ(cmpbep_emu_fmul_scale_f32(0x3f800000, 0x00000001, 149, 3, 0), 0x3f800000u);
    /* The product's invalid NaN keeps the product's sign, unlike the plain fma. */
    EXPECT_EQ(cmpbep_emu_fma_mscale_f32(0, 0xff800000, 0x3f800000, 0, 3, 0), 0xffc00000u);
    EXPECT_EQ(cmpbep_emu_fma_f32(0, 0xff800000, 0x3f800000, 3, 0, 0), 0x7fc00000u);
    EXPECT_EQ(cmpbep_emu_fmul_legacy_f32(0x80000000, 0x7f800000, 3, 0), 0x80000000u);
    EXPECT_EQ(cmpbep_emu_fmul_legacy_f32(0x7f800000, 0x80000000, 3, 0), 0x7f800000u);
    EXPECT_EQ(cmpbep_emu_fma_legacy_f32(0, 0x7fc00000, 0x3f800000, 3, 0), 0x3f800000u);
    EXPECT_EQ(cmpbep_emu_fadd_ascale_legacy_f32(0x3f800000, 0x7f800000, 1, 3, 0), 0x40000000u);
    /* The plain add overflows; the repair scales the operands first. */
    EXPECT_EQ(cmpbep_emu_fadd_ascale_f64(0x7fe8000000000000ull, 0x7fe8000000000000ull, -2, 3, 0),
              0x7fd8000000000000ull);
    EXPECT_EQ(cmpbep_emu_fma_mscale_f64(0x7fe8000000000000ull, 0x4000000000000000ull, 0x7fe8000000000000ull, -2, 3, 0),
              0x7fe2000000000000ull);
    /* Scales beyond one step of 1400 are split. */
    EXPECT_EQ(cmpbep_emu_fadd_ascale_f64(0x0000000000000001ull, 0, 2000, 3, 0), 0x79d0000000000000ull);
    EXPECT_EQ(cmpbep_emu_fadd_ascale_f64(0x0000000000000001ull, 0x0000000000000001ull, 1074 + 1022, 3, 0),
              0x7fe0000000000000ull);
    /* binary16: the clamp is 72. */
    EXPECT_EQ(cmpbep_emu_fmul_scale_f16(0x3c00, 0x0001, 24, 3, 0), 0x3c00u);
    EXPECT_EQ(cmpbep_emu_fadd_ascale_f16(0x3c00, 0x3c00, 100, 3, 0), 0x7c00u);
    EXPECT_EQ(cmpbep_emu_fadd_ascale_f16(0x3c00, 0x3c00, 100, 2, 0), 0x7bffu);
    EXPECT_EQ(cmpbep_emu_fma_mscale_f16(0x3c00, 0x3c00, 0x3c00, -1, 3, 0), 0x3c00u);
    EXPECT_EQ(cmpbep_emu_fmul_scale_f16(0x7c00, 0, 5, 3, 3), 0x7e03u);
    /* binary64 multiply: a denormal operand and a scale that spans the range. */
    EXPECT_EQ(cmpbep_emu_fmul_scale_f64(0x0000000000000001ull, 0x3ff0000000000000ull, 1074, 3, 0),
              0x3ff0000000000000ull);
    EXPECT_EQ(cmpbep_emu_fmul_scale_f64(0x3ff0000000000000ull, 0x3ff0000000000000ull, -1075, 3, 0), 0ull);
    EXPECT_EQ(cmpbep_emu_fmul_scale_f64(0x3ff0000000000000ull, 0x3ff0000000000000ull, -1075, 0, 0), 1ull);
    EXPECT_EQ(cmpbep_emu_fmul_scale_f64(0x3ff0000000000000ull, 0xbff0000000000000ull, 5000, 2, 0),
              0xffefffffffffffffull);
    EXPECT_EQ(cmpbep_emu_fmul_mscale_f64(0, 0xfff0000000000000ull, 3, 3, 0), 0ull);
    EXPECT_EQ(cmpbep_emu_fma_legacy_f64(0x8000000000000000ull, 0x7ff0000000000000ull, 0x3ff0000000000000ull, 3, 0),
              0x3ff0000000000000ull);
    /* Two NaN factors: b does not take part. */
    EXPECT_EQ(cmpbep_emu_fma_legacy_f32(0x7f800001, 0x7fc00005, 0x3f800000, 3, 0), 0x7fc00001u);
    EXPECT_EQ(cmpbep_emu_fma_mscale_legacy_f32(0x7f800001, 0x7fc00005, 0x3f800000, 4, 3, 0), 0x7fc00001u);
    EXPECT_EQ(cmpbep_emu_fma_mscale_legacy_f32(0x80000000, 0x7f800000, 0x3f800000, 4, 3, 0), 0x41800000u);
}

TEST(cmpbe_emul_scaled, mantissa_and_exponent_steps)
{
    EXPECT_EQ(cmpbep_emu_mant_1_2_f32(0x40400000), 0x3f400000u);
    EXPECT_EQ(cmpbep_emu_frexp_exp_f32(0x40400000), 2);
    EXPECT_EQ(cmpbep_emu_mant_1_2_f32(0x40000000), 0x3f800000u);
    EXPECT_EQ(cmpbep_emu_frexp_exp_f32(0x40000000), 1);
    EXPECT_EQ(cmpbep_emu_frexp_mant_sqrt_f32(0x40800000), 0x3e800000u);
    EXPECT_EQ(cmpbep_emu_exp_half_f32(0x40800000), 2);
    EXPECT_EQ(cmpbep_emu_frexp_mant_sqrt_f32(0x40000000), 0x3f000000u);
    EXPECT_EQ(cmpbep_emu_exp_half_f32(0x40000000), 1);
    /* Specials: zeros and infinities pass the [0.5, 1) steps, the [0.75, 1.5)
     * step gives 1.0 for an infinity; exponents of specials are 0. */
    EXPECT_EQ(cmpbep_emu_frexp_mant_f32(0xff800000), 0xff800000u);
    EXPECT_EQ(cmpbep_emu_mant_1_2_f32(0xff800000), 0xbf800000u);
    EXPECT_EQ(cmpbep_emu_mant_1_2_f32(0x80000000), 0x80000000u);
    EXPECT_EQ(cmpbep_emu_frexp_mant_f64(0x7ff0000000000001ull), 0x7ff8000000000001ull);
    EXPECT_EQ(cmpbep_emu_exp_neg_f32(0x7fc00000), 0);
    EXPECT_EQ(cmpbep_emu_frexp_exp_plain_f16(0xfc00), 0);

    /* Every finite non-zero value of every format is mantissa x 2^exponent
     * for each pairing, and the mantissa lies in its range; checked on the
     * host's doubles, exact for these values. */
    struct pairing {
        uint32_t (*mant)(uint32_t);
        int32_t (*exp)(uint32_t);
        int scale; /* exponent multiplier */
        double lo, hi;
    };
    const pairing f32_pairs[] = {
        {cmpbep_emu_frexp_mant_f32, cmpbep_emu_frexp_exp_plain_f32, 1, 0.5, 1.0},
        {cmpbep_emu_frexp_mant_f32, [](uint32_t a) { return -cmpbep_emu_exp_neg_f32(a); }, 1, 0.5, 1.0},
        {cmpbep_emu_mant_1_2_f32, cmpbep_emu_frexp_exp_f32, 1, 0.75, 1.5},
        {cmpbep_emu_frexp_mant_sqrt_f32, cmpbep_emu_exp_half_f32, 2, 0.25, 1.0},
        {cmpbep_emu_frexp_mant_sqrt_f32, [](uint32_t a) { return -cmpbep_emu_exp_neg_half_f32(a); }, 2, 0.25, 1.0},
    };
    const uint32_t f32_values[] = {0x00000001, 0x00000003, 0x00400000, 0x007fffff, 0x00800000, 0x3f800000,
                                   0x3fbfffff, 0x3fc00000, 0x40400000, 0x7f7fffff, 0xc0a00000, 0x80012345};
    for (const pairing &p : f32_pairs)
        for (uint32_t v : f32_values) {
            float fv, fm;
            uint32_t m = p.mant(v);
            memcpy(&fv, &v, 4);
            memcpy(&fm, &m, 4);
            EXPECT_GE(fabs(fm), p.lo) << std::hex << v;
            EXPECT_LT(fabs(fm), p.hi) << std::hex << v;
            EXPECT_EQ(ldexp((double)fm, p.scale * p.exp(v)), (double)fv) << std::hex << v;
        }
    /* binary16 goes through binary32 and back; binary64 has its own widths. */
    for (uint32_t h = 1; h < 0x7c00; h += 37) {
        uint32_t m = cmpbep_emu_mant_1_2_f16(h);
        EXPECT_EQ(cmpbep_emu_ldexp_f16(m, cmpbep_emu_frexp_exp_f16(h), 3), h);
        EXPECT_EQ(cmpbep_emu_ldexp_f16(cmpbep_emu_frexp_mant_f16(h), cmpbep_emu_frexp_exp_plain_f16(h), 3), h);
        EXPECT_EQ(cmpbep_emu_ldexp_f16(cmpbep_emu_frexp_mant_sqrt_f16(h), 2 * cmpbep_emu_exp_half_f16(h), 3), h);
        EXPECT_EQ(cmpbep_emu_exp_neg_half_f16(h), -cmpbep_emu_exp_half_f16(h));
    }
    const uint64_t f64_values[] = {1, 0x000fffffffffffffull, 0x3ff0000000000000ull, 0x3ff8000000000000ull,
                                   0x7fefffffffffffffull, 0xc008000000000000ull};
    for (uint64_t v : f64_values) {
        EXPECT_EQ(cmpbep_emu_ldexp_f64(cmpbep_emu_mant_1_2_f64(v), cmpbep_emu_frexp_exp_f64(v), 3), v);
        EXPECT_EQ(cmpbep_emu_ldexp_f64(cmpbep_emu_frexp_mant_f64(v), -cmpbep_emu_exp_neg_f64(v), 3), v);
        EXPECT_EQ(cmpbep_emu_ldexp_f64(cmpbep_emu_frexp_mant_sqrt_f64(v), -2 * cmpbep_emu_exp_neg_half_f64(v), 3),
                  v);
        EXPECT_EQ(cmpbep_emu_frexp_exp_plain_f64(v), -cmpbep_emu_exp_neg_f64(v));
    }
}

TEST(cmpbe_emul_scaled, pattern_rounding)
{
    EXPECT_EQ(cmpbep_emu_round_bits_f32(0x3f800fff, 12), 0x3f801000u);
    EXPECT_EQ(cmpbep_emu_round_bits_f32(0x3f8007ff, 12), 0x3f800000u);
    EXPECT_EQ(cmpbep_emu_round_bits_f32(0xbf800800, 12), 0xbf801000u); /* half away in magnitude */
    EXPECT_EQ(cmpbep_emu_round_bits_f32(0x7f7fffff, 4), 0x7f800000u);  /* carries into infinity */
    EXPECT_EQ(cmpbep_emu_round_bits_f32(0x7fc00001, 4), 0x7fc00001u);
    EXPECT_EQ(cmpbep_emu_round_bits_f32(0x3f800001, 32), 0x3f800001u); /* k modulo 32 */
    EXPECT_EQ(cmpbep_emu_round_bits_f64(0x3ff0000000000001ull, 65), 0x3ff0000000000002ull);
    EXPECT_EQ(cmpbep_emu_round_bits_f64(0xfff0000000000000ull, 3), 0xfff0000000000000ull);
}

/* ---- The tables, by their rules -------------------------------------------------------- */

static float f32(uint32_t v)
{
    float f;
    memcpy(&f, &v, 4);
    return f;
}

static uint32_t bits(float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

TEST(cmpbe_emul_steps, estimates_follow_their_functions)
{
    /* At each knot the estimate is the function's value to the packed
     * base's precision (2^-13); between knots the interpolation stays close. */
    for (uint32_t f = 0; f < 0x800000; f += 0x1001) {
        uint32_t x = 0x3f800000 | f;
        double m = f32(x);
        EXPECT_NEAR(f32(cmpbep_emu_frcp_lut_f32(x)), 2.0 / m, 2.0 / 1024) << std::hex << x;
        EXPECT_NEAR(f32(cmpbep_emu_frcp_lut2_f32(x)), 2.0 * pow(m, -1.0 / 3), 2.0 / 1024) << std::hex << x;
        /* Odd exponent field: y = m; even: y = 2m. */
        EXPECT_NEAR(f32(cmpbep_emu_frsq_lut_f32(x, 0)), 2.0 / sqrt(m), 2.0 / 1024) << std::hex << x;
        EXPECT_NEAR(f32(cmpbep_emu_frsq_lut_f32(x + 0x800000, 0)), 2.0 / sqrt(2 * m), 2.0 / 1024) << std::hex << x;
    }
    /* At the knots themselves, the packed base: tuned values within a few
     * units of 2^-13 of the function. */
    for (uint32_t k = 0; k < 16; ++k) {
        double m = 1.0 + k / 16.0;
        EXPECT_NEAR(f32(cmpbep_emu_frcp_lut_f32(0x3f800000 + (k << 19))), 2.0 / m, 1.0 / 2048) << k;
        EXPECT_NEAR(f32(cmpbep_emu_frcp_lut2_f32(0x3f800000 + (k << 19))), 2.0 * pow(m, -1.0 / 3), 1.0 / 2048) << k;
    }
}

TEST(cmpbe_emul_steps, given_tables_match_their_rules)
{
    /* ATAN: atan of the class ratios, correctly rounded except entry 16,
     * which is one unit above; entry 17 is 0. */
    const double ratio[17] = {1.0 / 32, 3.0 / 64, 1.0 / 16, 3.0 / 32, 1.0 / 8, 3.0 / 16, 1.0 / 4, 3.0 / 8, 1.0 / 2,
                              3.0 / 4,  1.0,      3.0 / 2,  2.0,      3.0,      4.0,      6.0,      8.0};
    const uint32_t ratio_pairs[17][2] = {{0x3d000000, 0x3f800000}, {0x3d400000, 0x3f800000}, {0x3d800000, 0x3f800000},
                                         {0x3dc00000, 0x3f800000}, {0x3e000000, 0x3f800000}, {0x3e400000, 0x3f800000},
                                         {0x3e800000, 0x3f800000}, {0x3ec00000, 0x3f800000}, {0x3f000000, 0x3f800000},
                                         {0x3f400000, 0x3f800000}, {0x3f800000, 0x3f800000}, {0x3fc00000, 0x3f800000},
                                         {0x40000000, 0x3f800000}, {0x40400000, 0x3f800000}, {0x40800000, 0x3f800000},
                                         {0x40c00000, 0x3f800000}, {0x41000000, 0x3f800000}};
    for (int c = 0; c < 17; ++c) {
        uint32_t want = bits((float)atan(ratio[c])) + (c == 16 ? 1 : 0);
        EXPECT_EQ(cmpbep_emu_atan2_class_table_f32(ratio_pairs[c][0], ratio_pairs[c][1]), want) << c;
        /* The class word carries the ratio as binary16 in its top half. */
        EXPECT_EQ(cmpbep_emu_atan2_class_f32(ratio_pairs[c][0], ratio_pairs[c][1]) >> 16, 0x2800u + 0x200 * c) << c;
    }

    /* EXP2 is 2^(k/16) correctly rounded; E16 is the remainder to a few
     * bits; the masked step is the same value times 2^-64. */
    for (uint32_t k = 0; k < 16; ++k) {
        double v = exp2(k / 16.0);
        uint32_t e = cmpbep_emu_exp2_frac_lut_f32(k + 32);
        EXPECT_EQ(e, bits((float)v)) << k;
        EXPECT_LT(fabs(f32(cmpbep_emu_exp2_frac_corr_lut_f32(k))), 0x1p-9) << k;
        EXPECT_EQ((double)f32(cmpbep_emu_exp2_frac_lut_masked_f32(k)), ldexp((double)f32(e), -64)) << k;
    }

    /* SIN through the sine step: sin(j pi/32) correctly rounded, Q1 at the
     * multiples of pi/4 (including -0 at step 0 and +0 at step 32). The
     * split SC16 and Q2 plus the corrections give sin to well below a unit
     * of the split value. */
    for (uint32_t n = 0; n < 64; ++n) {
        double s = sin(n * M_PI / 32), c = cos(n * M_PI / 32);
        uint32_t t = 0x49000000 | n;
        if (n == 0) {
            EXPECT_EQ(cmpbep_emu_fsin_lut_f32(t), 0x80000000u);
        } else if (n == 32) {
            EXPECT_EQ(cmpbep_emu_fsin_lut_f32(t), 0u);
        } else {
            EXPECT_EQ(cmpbep_emu_fsin_lut_f32(t), bits((float)s)) << n;
        }
        if (n % 16 != 0) {
            EXPECT_EQ(cmpbep_emu_fcos_lut_f32(t), bits((float)c)) << n;
        }
        EXPECT_NEAR(f32(cmpbep_emu_fsincos_sin_lut_f32(n)), s, 0x1p-12) << n; /* split values */
        EXPECT_NEAR(f32(cmpbep_emu_fsincos_cos_lut_f32(n)), c, 0x1p-12) << n;
    }

    /* Logarithm tables: L2HI ^ L2LO is -log2 r(slot) correctly rounded and
     * L2HI its top part; the natural-log tables the same for -ln r. */
    for (uint32_t j = 0; j < 64; ++j) {
        uint32_t x = 0x3f800000 | j << 17;
        double r = f32(cmpbep_emu_flog_reduce_f32(x));
        if (j == 1 || j == 62) {
            EXPECT_EQ(r, j == 1 ? 63.0 / 64 : 65.0 / 64);
        }
        double m = f32(x);
        EXPECT_TRUE(fabs(m * r - 1) < 1.0 / 16 || fabs(m * r - 2) < 1.0 / 16) << j;
        uint32_t full = cmpbep_emu_flog2_lut_a_f32(x), high = cmpbep_emu_flog2_lut_b_f32(x);
        EXPECT_NEAR(f32(full), -log2(r), fabs(log2(r)) * 0x1p-23 + 1e-30) << j;
        EXPECT_EQ(full & ~0xffffu, high & ~0xffffu) << j;
        EXPECT_NEAR((double)f32(high) + f32(cmpbep_emu_flog2_lut_c_f32(x)), -log2(r), 1e-9) << j;
        uint32_t lfull = cmpbep_emu_flog2_lut_d_f32(x);
        EXPECT_NEAR(f32(lfull), -log(r), fabs(log(r)) * 0x1p-23 + 1e-30) << j;
        EXPECT_NEAR((double)f32(cmpbep_emu_flog2_lut_e_f32(x)) + f32(cmpbep_emu_flog2_lut_f_f32(x)), -log(r), 1e-9) << j;
    }
}

TEST(cmpbe_emul_steps, table_step_worked_values)
{
    const struct {
        uint32_t (*fn)(uint32_t);
        uint32_t x, want;
    } unary[] = {
        {cmpbep_emu_frcp_lut_f32, 0x3f800000, 0x40000000},
        {cmpbep_emu_frcp_lut_f32, 0x80000000, 0xff800000},
        {cmpbep_emu_frcp_lut_f32, 0xff800000, 0x80000000},
        {cmpbep_emu_frcp_lut_f32, 0x7f800001, 0x7fc00001},
        {cmpbep_emu_frcp_lut_f32, 0x00400000, 0x40000000},
        {cmpbep_emu_cbrt_scale_f32, 0x3f800000, 0x3f7fff6c},
        {cmpbep_emu_cbrt_scale_f32, 0x3fc00000, 0x3f7ffffc},
        {cmpbep_emu_cbrt_scale_f32, 0x40000000, 0x3f4b2ff5},
        {cmpbep_emu_cbrt_scale_f32, 0x40800000, 0x3fa14518},
        {cmpbep_emu_cbrt_scale_f32, 0xff800000, 0x3f800000},
        {cmpbep_emu_flog_reduce_f32, 0x3f820000, 0x3f7c0000},
        {cmpbep_emu_flog_reduce_f32, 0xbf800000, 0x3f800000},
        {cmpbep_emu_flog2_lut_a_f32, 0x80000000, 0xff800000},
        {cmpbep_emu_flog2_lut_a_f32, 0xbf800000, 0x7fc00000},
        {cmpbep_emu_flog2_lut_b_f32, 0xbf800000, 0x7fd80000},
        {cmpbep_emu_flog2_lut_a_f32, 0x7f800000, 0x7f800000},
        {cmpbep_emu_flog2_lut_d_f32, 0x7f800001, 0x7fc00001},
        {cmpbep_emu_flog2_lut_c_f32, 0x7f800000, 0},
        {cmpbep_emu_flog2_lut_f_f32, 0x80000000, 0},
        {cmpbep_emu_exp2_frac_lut_f32, 8, 0x3fb504f3},
        {cmpbep_emu_exp2_frac_lut_masked_f32, 0, 0x1f800000},
        {cmpbep_emu_fsin_lut_f32, 0x49000000, 0x80000000},
        {cmpbep_emu_fsin_lut_f32, 0x49000010, 0x3f800000},
        {cmpbep_emu_fsin_lut_f32, 0x49000020, 0x00000000},
        {cmpbep_emu_fsin_lut_f32, 0x48ffffff, 0x80000000},
        {cmpbep_emu_fsin_lut_f32, 0xc9000010, 0x80000000},
        {cmpbep_emu_fcos_lut_f32, 0x49000000, 0x3f800000},
        {cmpbep_emu_fcos_lut_f32, 0x7f800000, 0x7fdc0000},
        {cmpbep_emu_fsincos_sin_lut_f32, 0xff800001, 0xffc00001},
        {cmpbep_emu_fsincos_corr_f32, 0x49000000, 0x80000000},
        {cmpbep_emu_fsincos_corr_f32, 0x49000001, 0xb5372000 + 0x0c000000},
        {cmpbep_emu_fsincos_corr_raw_f32, 0x49000001, 0xb5372000},
        {cmpbep_emu_fsincos_corr_raw_f32, 0x4900000f, 0x35372000},
        {cmpbep_emu_fsincos_corr_raw_f32, 0x49000008, 0x39434000},
        {cmpbep_emu_frcp_f16, 0x3c00, 0x3c00},
        {cmpbep_emu_frcp_f16, 0x4000, 0x3800},
        {cmpbep_emu_frcp_f16, 0x8000, 0xfc00},
        {cmpbep_emu_frcp_f16, 0x7c00, 0x0000},
        {cmpbep_emu_frcp_f16, 0x7d00, 0x7f00},
    };
    for (const auto &c : unary)
        EXPECT_EQ(c.fn(c.x), c.want) << std::hex << c.x;

    EXPECT_EQ(cmpbep_emu_frsq_lut_f32(0x3f800000, 0), 0x40000000u);
    EXPECT_EQ(cmpbep_emu_frsq_lut_f32(0x40800000, 0), 0x40000000u);
    EXPECT_EQ(cmpbep_emu_frsq_lut_f32(0x40000000, 0), 0x3fb50800u);
    EXPECT_EQ(cmpbep_emu_frsq_lut_f32(0xbf800000, 1), 0x7fd00000u);
    EXPECT_EQ(cmpbep_emu_frsq_lut_f32(0xbf800000, 0x100), 0x7fcc0000u); /* only the low byte counts */
    EXPECT_EQ(cmpbep_emu_frsq_lut_f32(0xbf800000, 0), 0x7fcc0000u);
    EXPECT_EQ(cmpbep_emu_frsq_lut_f32(0x7f800000, 7), 0u);
    EXPECT_EQ(cmpbep_emu_frsq_lut_f32(0x80000000, 0), 0xff800000u);
    EXPECT_EQ(cmpbep_emu_frsq_lut_f16(0x3c00, 0), 0x3c00u);
    EXPECT_EQ(cmpbep_emu_frsq_lut_f16(0x4400, 0), 0x3800u);
    EXPECT_EQ(cmpbep_emu_frsq_lut_f16(0xbc00, 1), 0x7e80u);

    const struct {
        uint32_t x;
        int32_t want;
    } cbrt_exp[] = {{0x3f800000, -1}, {0x41000000, -2}, {0x3e000000, 0}, {0x00000001, 49},
                    {0, 0},           {0x7f800000, 0},  {0xc1000000, -2}};
    for (const auto &c : cbrt_exp)
        EXPECT_EQ(cmpbep_emu_cbrt_exp_f32(c.x), c.want) << std::hex << c.x;
    /* The estimate 2 m^(-1/3) times 2^exponent gives x^(-1/3) for every binade. */
    for (uint32_t e = 1; e < 255; ++e) {
        uint32_t x = e << 23 | 0x123456;
        double est = ldexp(f32(cmpbep_emu_frcp_lut2_f32(x)), cmpbep_emu_cbrt_exp_f32(x));
        double scale = f32(cmpbep_emu_cbrt_scale_f32(x));
        EXPECT_NEAR(est * scale / pow(f32(x), -1.0 / 3), 1.0, 1.0 / 256) << e;
    }

    EXPECT_EQ(cmpbep_emu_atan2_class_table_f32(0x3f800000, 0x3f800000), 0x3f490fdbu);
    EXPECT_EQ(cmpbep_emu_atan2_class_table_f32(0, 0x3f800000), 0u);
    EXPECT_EQ(cmpbep_emu_atan2_class_table_f32(0x3f800000, 0), 0x3fb924feu);
    EXPECT_EQ(cmpbep_emu_atan2_class_table_f32(0x7fc00000, 0x3f800000), 0u);
    EXPECT_EQ(cmpbep_emu_atan2_class_table_f32(0x7f800000, 0xff800000), 0x3f490fdbu);
    /* Scale hints by the larger magnitude. */
    EXPECT_EQ(cmpbep_emu_atan2_class_f32(0, 0), 0x4000u);
    EXPECT_EQ(cmpbep_emu_atan2_class_f32(0x7f800000, 0), 0x48008000u);
    EXPECT_EQ(cmpbep_emu_atan2_class_f32(0x7f000000, 0x7f000000), 0x3c00ffe0u);
    EXPECT_EQ(cmpbep_emu_atan2_class_f32(0x3f800000, 0x3f800000), 0x3c000000u);
    EXPECT_EQ(cmpbep_emu_atan2_class_f32(0x00800000, 0x00800000), 0x3c000020u);
    EXPECT_EQ(cmpbep_emu_atan2_class_f32(0x7fc00000, 0), 0u);
    /* The one-call form gives both steps' answers, specials included. */
    const uint32_t pairs[][2] = { { 0x3f800000, 0x3f800000 }, { 0, 0x3f800000 }, { 0x3f800000, 0 },
                                  { 0x7fc00000, 0x3f800000 }, { 0x7f800000, 0xff800000 }, { 0, 0 },
                                  { 0x7f000000, 0x7f000000 }, { 0x00800000, 0x80800000 }, { 0xbe99999a, 0x3fb504f3 },
                                  { 0x40490fdb, 0xc0000000 }, { 0x00000001, 0x7f7fffff } };
    for (const auto &p : pairs) {
        uint32_t base = 0;
        EXPECT_EQ(cmpbep_emu_atan2_class_both_f32(p[0], p[1], &base), cmpbep_emu_atan2_class_f32(p[0], p[1]))
            << std::hex << p[0] << " " << p[1];
        EXPECT_EQ(base, cmpbep_emu_atan2_class_table_f32(p[0], p[1])) << std::hex << p[0] << " " << p[1];
    }
}

TEST(cmpbe_emul_steps, inv_pi_chunks)
{
    /* An all-zero window has nothing to align: 0 (the two low exponents
     * read entry 0). */
    EXPECT_EQ(cmpbep_emu_inv_pi_chunk_f32(0, 0), 0u);
    EXPECT_EQ(cmpbep_emu_inv_pi_chunk_f32(0x00800000, 0), 0u);
    /* Exponent bits 7: p = 8, word 1 (0x145f) doubled, the window's low
     * bit rounded in: 0x2a00 aligned under exponent 215 - 8 - 18. */
    EXPECT_EQ(cmpbep_emu_inv_pi_chunk_f32(7u << 23, 0), 0x5ea80000u);
    /* Odd chunks are complemented and carry the sign. */
    for (uint32_t e = 8; e < 100; ++e)
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_EQ(cmpbep_emu_inv_pi_chunk_f32(e << 23, k) >> 31, k & 1) << e << " " << k;
}

TEST(cmpbe_emul_steps, pow_special_values_and_markers)
{
    const struct {
        uint32_t mode, x, y, want;
    } cases[] = {
        {0, 0x7fc00000, 0, 0x3f800000},          {0, 0x3f800000, 0x7fc00000, 0x3f800000},
        {2, 0x3f800000, 0x7fc00000, 0x7fc00000}, {2, 0x3f800000, 0x7f800001, 0x7fc00001},
        {0, 0xc0000000, 0x3fc00000, 0x7fe80000}, {0, 0xc0000000, 0x40400000, 0xffa00000},
        {0, 0xc0000000, 0x40000000, 0x7fa00000}, {0, 0x80000000, 0xbf800000, 0xff800000},
        {0, 0x80000000, 0xc0000000, 0x7f800000}, {1, 0x40000000, 0, 0x3f800000},
        {1, 0xc0000000, 3, 0xffa00000},          {1, 0xc0000000, (uint32_t)-2, 0x7fa00000},
        {3, 0x40000000, 0, 0x7fe80000},          {3, 0xff800000, 0, 0x7fe80000},
        {3, 0x7fc00000, 0, 0x7fc00000},          {0, 0x7fc00001, 0x7fc00002, 0x7fc00001},
        {0, 0xffc00001, 0x7fc00002, 0xffc00001}, {0, 0x7fc00002, 0xffc00001, 0xffc00001},
        {4, 0x40000000, 0x40000000, 0},          {0, 0x3f000000, 0xff800000, 0x7f800000},
        {0, 0x40000000, 0x50000000, 0x7f800000}, {0, 0x40000000, 0x2e000000, 0x3f800000},
        {0, 0xbf800000, 0x7f800000, 0x3f800000}, {0, 0x4b000001, 0x4b000001, 0x7fa00000},
        /* An even y that only its top bits decide: 2^24 + 2. */
        {0, 0xc0000000, 0x4b800001, 0x7fa00000},
        /* rootn: offsets by the top bits of x and the integer n. */
        {3, 0x40000000, 3, 0x7fa00000},          {3, 0x5f000000, 3, 0x7fa0fffd},
        {3, 0x40000000, (uint32_t)-3, 0x7fa00000}, {3, 0x5f000000, (uint32_t)-3, 0x7fa00003},
        {3, 0x5f000000, 6, 0x7fa0fffe},          {3, 0x5f000000, (uint32_t)-6, 0x7fa00001},
        {3, 0x2f000000, 7, 0x7fa00002},          {3, 0x5f000000, 5, 0x7fa00000},
        {3, 0xc0000000, 3, 0xffa00000},          {3, 0x3f800000, 3, 0x3f800000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cmpbep_emu_pow_special_f32(c.mode, c.x, c.y), c.want)
            << c.mode << " " << std::hex << c.x << " " << c.y;

    EXPECT_EQ(cmpbep_emu_ulp_offset_f32(0x40000000, 0xffa00001), 0xc0000001u);
    EXPECT_EQ(cmpbep_emu_ulp_offset_f32(0x40000000, 0x7fa0ffff), 0x3fffffffu);
    EXPECT_EQ(cmpbep_emu_ulp_offset_f32(0x40000000, 0x7fc00000), 0x7fc00000u);
    EXPECT_EQ(cmpbep_emu_ulp_offset_f32(0x40000000, 0x7f800000), 0x7f800000u);
    EXPECT_EQ(cmpbep_emu_ulp_offset_f32(0x40000000, 0x3f800000), 0x3f800000u);
}

TEST(cmpbe_emul_steps, cube_faces)
{
    uint32_t mag;
    EXPECT_EQ(cmpbep_emu_cube_face_f32(0x3f800000, 0x3f800000, 0x3f800000, &mag) >> 29, 4u);
    EXPECT_EQ(cmpbep_emu_cube_face_f32(0xc0000000, 0x3f800000, 0x3f800000, &mag), 1u << 29 | 0xfffd);
    EXPECT_EQ(mag, 0x40000000u);
    EXPECT_EQ(cmpbep_emu_cube_face_f32(0x3f800000, 0xc0400000, 0x40000000, &mag) >> 29, 3u);
    EXPECT_EQ(cmpbep_emu_cube_face_f32(0x7fc00000, 0x3f800000, 0, &mag), 2u << 29 | 0xfffe); /* NaN loses */
    EXPECT_EQ(cmpbep_emu_cube_face_f32(0, 0, 0x80000000, &mag), 5u << 29 | 0xffff);
    EXPECT_EQ(cmpbep_emu_cube_face_f32(0, 0, 0x00000001, &mag), 4u << 29 | ((125 - (9 - 31)) & 0xffff));
    /* Coordinate selection for every face. */
    const uint32_t a = 0x3f800000, b = 0x40000000, na = 0xbf800000, nb = 0xc0000000;
    const uint32_t sc[8] = {na, a, b, b, b, nb, b, b}, tc[8] = {na, na, b, nb, na, na, b, nb};
    for (uint32_t f = 0; f < 8; ++f) {
        EXPECT_EQ(cmpbep_emu_cube_sc_select_f32(a, b, f << 29 | 0x1234), sc[f]) << f;
        EXPECT_EQ(cmpbep_emu_cube_tc_select_f32(a, b, f << 29), tc[f]) << f;
    }
}

TEST(cmpbe_emul_steps, vector_scaling_steps)
{
    uint32_t code;
    /* 3 and 4 in a vector: the code names the top exponent bits of 4
     * (field 129 >> 4 = 8), the prescale is 2^32, and 3'^2 + c is rounded once. */
    uint32_t r = cmpbep_emu_sumsq_step_f32(0x40400000, 0x40800000, 0, 0, &code);
    EXPECT_EQ(code, 8u);
    EXPECT_EQ(r, bits(9.0f * 0x1p64f));
    EXPECT_EQ(cmpbep_emu_scale_code_exp_f32(code), 32);
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0x40800000, code), bits(4.0f * 0x1p32f));
    EXPECT_EQ(cmpbep_emu_sumsq_step_f32(0x40400000, 0x7f800000, 0x3f800000, 0, &code), 0x3f800000u);
    EXPECT_EQ(code, 16u + 15u);
    EXPECT_EQ(cmpbep_emu_sumsq_step_f32(0x7f800000, 0, 0x3f800000, 0, &code), 0x40000000u);
    EXPECT_EQ(cmpbep_emu_sumsq_step_f32(0x7f800001, 0, 0x7fc00002, 0, &code), 0x7fc00002u);
    EXPECT_EQ(cmpbep_emu_sumsq_step_f32(0x00000001, 0, 0xffc00002, 0, &code), 0xffc00002u);
    EXPECT_EQ(cmpbep_emu_scale_code_exp_f32(0x10), -16385);
    EXPECT_EQ(cmpbep_emu_scale_code_exp_f64(0x1f), -16385);
    EXPECT_EQ(cmpbep_emu_scale_code_exp_f64(0x3), 7 * 128);

    /* Application: specials by code bit 4, the denormal range rounded to
     * nearest even, overflow and underflow by the final exponent. */
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0xff800000, 0x10), 0xbf800000u);
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0x12345678, 0x10), 0u);
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0x7f800001, 0x10), 0x7fc00001u);
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0x7f800000, 0), 0x7f800000u);
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0x3f800000, 0), 0x7f800000u); /* 2^160 */
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0x3f800000, 15), bits(0x1p-80f));
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0x00000001, 10), 0x00000001u);
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0x00000003, 11), 0u); /* 3 x 2^-165: under the range */
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0x00c00000, 11), 0x000000c0u);
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0x00000003, 9), 0x00030000u);
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0x00000003, 12), 0x00000000u);
    EXPECT_EQ(cmpbep_emu_apply_scale_f32(0x00c00001, 11), 0x000000c0u); /* to nearest even */
    EXPECT_EQ(cmpbep_emu_apply_scale_f64(0x3ff0000000000000ull, 9), 0x47f0000000000000ull);
    EXPECT_EQ(cmpbep_emu_apply_scale_f64(0xfff0000000000000ull, 0x10), 0xbff0000000000000ull);
    uint64_t r64 = cmpbep_emu_sumsq_step_f64(0x4008000000000000ull, 0x4010000000000000ull, 0, 0, &code);
    EXPECT_EQ(code, 8u);
    EXPECT_EQ(r64, 0x4022000000000000ull + ((uint64_t)(2 * 256) << 52));

    /* binary16 pair: scale 17 - 4f, squares accumulated with one rounding. */
    uint32_t o0, o1;
    EXPECT_EQ(cmpbep_emu_sumsq_step_v2f16(0x4200, 0x4400, 0, 0, 0x3c00, 0, &o0, &o1, &code), o1);
    EXPECT_EQ(code, 4u);
    EXPECT_EQ(o0, cmpbep_emu_fadd_f16(cmpbep_emu_ldexp_f16(0x4880, 2, 3), 0x3c00, 3, 0)); /* 9*4 + 1 */
    EXPECT_EQ(o1, cmpbep_emu_ldexp_f16(0x4c00, 2, 3));                                  /* 16*4 */
    cmpbep_emu_sumsq_step_v2f16(0x7c00, 0xfe01, 0, 0, 0, 0x7e00, &o0, &o1, &code);
    EXPECT_EQ(code, 16u + 7u);
    EXPECT_EQ(o0, 0x3c00u);
    EXPECT_EQ(o1, 0x7e00u); /* the greater key of the two NaNs */
    uint32_t oa, ob;
    cmpbep_emu_apply_scale_v2f16(0x3c00, 0x0001, 4, &oa, &ob);
    EXPECT_EQ(oa, 0x4000u);
    EXPECT_EQ(ob, 0x0002u);
    cmpbep_emu_apply_scale_v2f16(0x3c00, 0x0001, 0, &oa, &ob);
    EXPECT_EQ(oa, 0x7c00u);
    EXPECT_EQ(ob, 0x2000u);
    cmpbep_emu_apply_scale_v2f16(0x3c00, 0x0003, 7, &oa, &ob);
    EXPECT_EQ(oa, 0x1000u);
    EXPECT_EQ(ob, 0u);
    cmpbep_emu_apply_scale_v2f16(0xfc00, 0x7c01, 0x10, &oa, &ob);
    EXPECT_EQ(oa, 0xbc00u);
    EXPECT_EQ(ob, 0x7e01u);
    uint32_t oc, sum;
    cmpbep_emu_fadd_apply_scale_f16(0x7c00, 0xfc00, 0x3c00, 4, &oc, &sum);
    EXPECT_EQ(sum, 0x7e00u);
    EXPECT_EQ(oc, 0x4000u);
    int16_t ex;
    cmpbep_emu_fadd_scale_code_exp_f16(0x3c00, 0xbc00, 0x17, &ex, &sum);
    EXPECT_EQ(ex, (int16_t)-16385);
    EXPECT_EQ(sum, 0u);
    cmpbep_emu_fadd_scale_code_exp_f16(0x3c00, 0x3c00, 2, &ex, &sum);
    EXPECT_EQ(ex, 9);
    EXPECT_EQ(sum, 0x4000u);
}

} // namespace
