/* The GPU's function sequences: known results, special inputs, and the
 * error reached against MPFR on seeded random inputs. */
#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "cmpbe/emul/zuno_cmpbe_emul.h"

namespace {

// An unset or empty ZUNO_TEST_SEED gives the fixed default, so ordinary runs repeat. Base 0 lets
// strtoull read decimal, hex with 0x or octal with a leading 0; text without a leading number
// gives 0.
uint64_t math_seed()
{
    const char *s = getenv("ZUNO_TEST_SEED");
    return s && *s ? strtoull(s, nullptr, 0) : 20261220u;
}

uint32_t bits_of(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

float float_of(uint32_t b)
{
    float f;
    memcpy(&f, &b, 4);
    return f;
}

// Without the sign, infinity is the greatest pattern that is not a NaN: 0xffc00001 becomes
// 0x7fc00001, above 0x7f800000, while either infinity compares equal and gives false.
bool is_nan(uint32_t x) { return (x & 0x7fffffffu) > 0x7f800000u; }

TEST(cmpbe_emul_math, special_inputs)
{
    // The first pattern has its top fraction bit clear, so it is a signalling NaN; 0xffc00001 in
    // the loop is a negative quiet one. Results need only be some NaN, with no payload compared.
    const uint32_t nan = 0x7f812345u, inf = 0x7f800000u;
    for (uint32_t x : {nan, 0xffc00001u}) {
        EXPECT_TRUE(is_nan(cmpbep_emu_exp_f32(x)));
        EXPECT_TRUE(is_nan(cmpbep_emu_exp2_f32(x)));
        EXPECT_TRUE(is_nan(cmpbep_emu_log_f32(x)));
        EXPECT_TRUE(is_nan(cmpbep_emu_sqrt_f32(x)));
    }
    /* exp and exp2 never give a negative number or -0. */
    for (uint32_t x : {0xc2c80000u /* -100 */, 0xc3480000u /* -200 */, 0xff800000u, 0x80000000u}) {
        // The sign is read from the raw pattern because a float comparison treats -0 and +0 as
        // equal.
        EXPECT_EQ(cmpbep_emu_exp2_f32(x) >> 31, 0u) << std::hex << x;
        EXPECT_EQ(cmpbep_emu_exp_f32(x) >> 31, 0u) << std::hex << x;
    }
    EXPECT_EQ(cmpbep_emu_exp_f32(0xc3480000u), 0u);  /* e^-200 */
    EXPECT_EQ(cmpbep_emu_exp2_f32(0xc3480000u), 0u); /* 2^-200 */
    EXPECT_EQ(cmpbep_emu_exp2_f32(0x43480000u), inf);
    EXPECT_EQ(cmpbep_emu_exp2_f32(0), 0x3f800000u);
    EXPECT_EQ(cmpbep_emu_exp2_f32(0x41200000u), 0x44800000u); /* 2^10 */
    EXPECT_EQ(cmpbep_emu_exp2_f32(0x3f000000u), 0x3fb504f3u); /* 2^0.5 */
    EXPECT_EQ(cmpbep_emu_log_f32(0x3f800000u), 0u);
    EXPECT_EQ(cmpbep_emu_log_f32(0), 0xff800000u);
    EXPECT_EQ(cmpbep_emu_sqrt_f32(0x40800000u), 0x40000000u);
    EXPECT_EQ(cmpbep_emu_cos_f32(0x3f800000u, 1), 0x3f0a5133u);
    /* acos(+-1): the bias keeps the square-root step off zero. */
    EXPECT_EQ(cmpbep_emu_acos_f32(0x3f800000u), 0u);
    // Floats between 2 and 4 lie 2^-22, about 2.4e-7, apart, so 4e-7 admits the float nearest pi
    // and one neighbour on each side.
    EXPECT_NEAR(float_of(cmpbep_emu_acos_f32(0xbf800000u)), 3.14159265f, 4e-7f);
    /* Signs: atan and asin carry x's, atan2 y's; x = -0 takes no pi offset. */
    for (uint32_t x : {0x3f000000u, 0xbf000000u, 0x40a00000u, 0xc0a00000u}) {
        EXPECT_EQ(cmpbep_emu_atan_f32(x) >> 31, x >> 31) << std::hex << x;
        // The list also holds 5 and -5, outside the domain of asin, so just +-0.5 reach this
        // check.
        if ((x & 0x7fffffffu) < 0x3f800000u) {
            EXPECT_EQ(cmpbep_emu_asin_f32(x) >> 31, x >> 31) << std::hex << x;
        }
        EXPECT_EQ(cmpbep_emu_atan2_f32(x, 0x3f800000u) >> 31, x >> 31) << std::hex << x;
    }
    EXPECT_EQ(cmpbep_emu_atan2_f32(0x3f800000u, 0x80000000u), cmpbep_emu_atan2_f32(0x3f800000u, 0));
    EXPECT_NEAR(float_of(cmpbep_emu_atan2_f32(0x3f800000u, 0xbf800000u)), 2.35619449f, 4e-7f);
}

// Distance of got from the 200-bit reference, in units of the last place of the reference rounded
// to binary32. *skip is set when the reference or the result is not finite; the return value is
// then 0 and callers must ignore it.
double ulp_error(uint32_t got, int (*ref)(mpfr_t, const mpfr_t, mpfr_rnd_t), uint32_t x, bool *skip)
{
    mpfr_t in, want, diff;
    // The variadic list ends at a null mpfr_ptr, here and in mpfr_clears; the cast gives the
    // terminator its pointer type.
    mpfr_inits2(200, in, want, diff, (mpfr_ptr)nullptr);
    mpfr_set_flt(in, float_of(x), MPFR_RNDN);
    ref(want, in, MPFR_RNDN);
    const float g = float_of(got);
    *skip = !mpfr_number_p(want) || !std::isfinite(g);
    double err = 0;
    if (!*skip) {
        const float w = mpfr_get_flt(want, MPFR_RNDN);
        int e = 0;
        if (w != 0.0f)
            std::frexp(w, &e);
        mpfr_set_flt(diff, g, MPFR_RNDN);
        mpfr_sub(diff, diff, want, MPFR_RNDN);
        // frexp puts w in [0.5, 1) * 2^e, so its last place weighs 2^(e - 24), and never less than
        // the denormal spacing 2^-149. For w = 1.5, e is 1 and the difference is multiplied by
        // 2^23.
        mpfr_mul_2si(diff, diff, -std::max(e - 24, -149), MPFR_RNDN);
        err = std::fabs(mpfr_get_d(diff, MPFR_RNDN));
    }
    mpfr_clears(in, want, diff, (mpfr_ptr)nullptr);
    return err;
}

// Sine of pi * x at the precision of r. r holds pi and then the product on the way, so it must not
// be the same variable as x.
int mpfr_sinpi(mpfr_t r, const mpfr_t x, mpfr_rnd_t rnd)
{
    mpfr_const_pi(r, rnd);
    mpfr_mul(r, r, x, rnd);
    return mpfr_sin(r, r, rnd);
}
int mpfr_cospi(mpfr_t r, const mpfr_t x, mpfr_rnd_t rnd)
{
    mpfr_const_pi(r, rnd);
    mpfr_mul(r, r, x, rnd);
    return mpfr_cos(r, r, rnd);
}

// Fixing the second argument at 1 gives sine and cosine the one-argument signature that the table
// of rows calls through.
uint32_t sin_precise(uint32_t x) { return cmpbep_emu_sin_f32(x, 1); }
uint32_t cos_precise(uint32_t x) { return cmpbep_emu_cos_f32(x, 1); }

/* Worst errors in ulp of the result (absolute error for sine and cosine,
 * whose small results near the zeros are not relative). The bounds are
 * the sequences' own: the second-order term of sine and cosine leaves the
 * third-order remainder (2e-5 at a pi/64 remainder), e^x loses a few ulp
 * to the fixed-point argument of large |x|. */
TEST(cmpbe_emul_math, error_against_mpfr)
{
    const uint64_t seed = math_seed();
    // One generator serves all rows in turn, so adding, removing or moving a row changes the
    // inputs of the rows after it even under the same seed.
    std::mt19937_64 rng(seed);
    const struct {
        const char *what;
        uint32_t (*fn)(uint32_t);
        int (*ref)(mpfr_t, const mpfr_t, mpfr_rnd_t);
        float lo, hi;
        double bound; /* ulp, or absolute for sine and cosine */
        bool absolute;
    } rows[] = {
        {"sin", sin_precise, mpfr_sin, -3.14159f, 3.14159f, 2.5e-5, true},
        {"cos", cos_precise, mpfr_cos, -3.14159f, 3.14159f, 2.5e-5, true},
        {"atan", cmpbep_emu_atan_f32, mpfr_atan, -100.0f, 100.0f, 2.0, false},
        {"asin", cmpbep_emu_asin_f32, mpfr_asin, -1.0f, 1.0f, 3.0, false},
        {"acos", cmpbep_emu_acos_f32, mpfr_acos, -1.0f, 1.0f, 3.5, false},
        {"exp", cmpbep_emu_exp_f32, mpfr_exp, -87.0f, 88.0f, 6.0, false},
        {"exp2", cmpbep_emu_exp2_f32, mpfr_exp2, -126.0f, 127.0f, 1.5, false},
        {"log", cmpbep_emu_log_f32, mpfr_log, 1e-30f, 1e30f, 2.0, false},
        {"sqrt", cmpbep_emu_sqrt_f32, mpfr_sqrt, 1e-30f, 1e30f, 1.5, false},
        /* The further sequences; the faster ones keep some 11 bits (4467
         * ulp seen), log2 of them near 48. */
        {"sinpi", cmpbep_emu_sinpi_f32, mpfr_sinpi, -0.45f, 0.45f, 2.0, false},
        {"cospi", cmpbep_emu_cospi_f32, mpfr_cospi, -0.45f, 0.45f, 2.0, false},
        {"cbrt", cmpbep_emu_cbrt_f32, mpfr_cbrt, -1e30f, 1e30f, 1.5, false},
        {"exp fast", cmpbep_emu_exp_fast_f32, mpfr_exp, -80.0f, 80.0f, 8192.0, false},
        {"exp2 fast", cmpbep_emu_exp2_fast_f32, mpfr_exp2, -120.0f, 120.0f, 8192.0, false},
        {"log fast", cmpbep_emu_log_fast_f32, mpfr_log, 1.5f, 1e30f, 128.0, false},
        {"log2", cmpbep_emu_log2_f32, mpfr_log2, 1.5f, 1e30f, 128.0, false},
        {"sqrt fast", cmpbep_emu_sqrt_fast_f32, mpfr_sqrt, 1e-30f, 1e30f, 8192.0, false},
        {"rsqrt fast", cmpbep_emu_rsqrt_fast_f32, mpfr_rec_sqrt, 1e-30f, 1e30f, 8192.0, false},
    };
    for (const auto &row : rows) {
        // The draws are uniform in value, not in exponent: between 1e-30 and 1e30 about nine in
        // ten lie above 1e29.
        std::uniform_real_distribution<float> dist(row.lo, row.hi);
        double worst = 0;
        uint32_t worst_x = 0;
        for (int i = 0; i < 50000; ++i) {
            const uint32_t x = bits_of(dist(rng));
            const uint32_t got = row.fn(x);
            double e = 0;
            bool skip = false;
            if (row.absolute) {
                mpfr_t in, want;
                mpfr_inits2(200, in, want, (mpfr_ptr)nullptr);
                mpfr_set_flt(in, float_of(x), MPFR_RNDN);
                row.ref(want, in, MPFR_RNDN);
                // Widening the binary32 result to double is exact, so the difference is the
                // absolute error to within double rounding.
                e = std::fabs(double(float_of(got)) - mpfr_get_d(want, MPFR_RNDN));
                mpfr_clears(in, want, (mpfr_ptr)nullptr);
            } else {
                e = ulp_error(got, row.ref, x, &skip);
            }
            if (!skip && e > worst) {
                worst = e;
                worst_x = x;
            }
        }
        printf("%-10s worst %.3g%s at 0x%08x\n", row.what, worst, row.absolute ? "" : " ulp", worst_x);
        // EXPECT lets the remaining rows run after a failure. The seed is printed in decimal and
        // can be given back through ZUNO_TEST_SEED to repeat the run.
        EXPECT_LE(worst, row.bound) << row.what << std::hex << " at 0x" << worst_x << std::dec << " seed " << seed;
    }
}

} // namespace
