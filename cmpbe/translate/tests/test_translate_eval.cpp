/* The compile-time evaluator of the float built-ins: on seeded inputs
 * every row the GPU computes with its single-precision sequences stays
 * within its bound of MPFR's correctly rounded value, on a revision with
 * the second-generation table instructions and on one without, and all
 * the results hash to the same value in every build (a 32-bit host must
 * fold the constants a 64-bit one folds). */
#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "cmpbe/emul/zuno_cmpbe_emul.h"
#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_check.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cmpbe/translate/tests/build_test_util.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

float float_of(uint32_t b)
{
    float f;
    memcpy(&f, &b, 4);
    return f;
}

uint32_t bits_of(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

/* The error of a single-precision result in ulp of the correctly rounded
 * value (absolute when `absolute`); -1 where the reference or the result
 * is not a finite number. */
double error_of(uint32_t got, mpfr_t want, bool absolute)
{
    const float g = float_of(got);
    if (!mpfr_number_p(want) || !std::isfinite(g))
        return -1;
    if (absolute)
        return std::fabs((double)g - mpfr_get_d(want, MPFR_RNDN));
    const float w = mpfr_get_flt(want, MPFR_RNDN);
    int e = 0;
    if (w != 0.0f)
        std::frexp(w, &e);
    mpfr_t diff;
    mpfr_init2(diff, 200);
    mpfr_set_flt(diff, g, MPFR_RNDN);
    mpfr_sub(diff, diff, want, MPFR_RNDN);
    mpfr_mul_2si(diff, diff, -std::max(e - 24, -149), MPFR_RNDN);
    const double err = std::fabs(mpfr_get_d(diff, MPFR_RNDN));
    mpfr_clear(diff);
    return err;
}

int mpfr_divide(mpfr_t r, const mpfr_t a, const mpfr_t b, mpfr_rnd_t rnd) { return mpfr_div(r, a, b, rnd); }
int mpfr_arc_tangent2(mpfr_t r, const mpfr_t y, const mpfr_t x, mpfr_rnd_t rnd) { return mpfr_atan2(r, y, x, rnd); }

struct eval_row {
    const char *what;
    uint32_t op;
    int (*ref1)(mpfr_t, const mpfr_t, mpfr_rnd_t);
    int (*ref2)(mpfr_t, const mpfr_t, const mpfr_t, mpfr_rnd_t);
    float lo, hi;     /* the inputs (both operands of two-operand rows) */
    double bound;     /* ulp, or absolute for sine and cosine */
    bool absolute;
};

uint64_t fnv(uint64_t h, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 0xff;
        h *= 0x100000001b3ull;
    }
    return h;
}

/* Bounds are the composed sequences': sine and cosine keep their
 * absolute error, so tan (sine times the reciprocal of cosine) is far
 * from its value near 0; e^x on table-2 revisions loses some 6 bits to
 * the scaled argument. */
TEST(translate_eval, transcendental_rows_meet_their_bounds_and_fold_alike_everywhere)
{
    const eval_row rows[] = {
        {"division", CMPBEP_ESSL_OP_DIV, nullptr, mpfr_divide, 0.001f, 1000.0f, 2.5, false},
        {"sin", CMPBEP_ESSL_BI_SIN, mpfr_sin, nullptr, -3.14159f, 3.14159f, 2.5e-5, true},
        {"cos", CMPBEP_ESSL_BI_COS, mpfr_cos, nullptr, -3.14159f, 3.14159f, 2.5e-5, true},
        {"tan", CMPBEP_ESSL_BI_TAN, mpfr_tan, nullptr, -1.2f, 1.2f, 8192.0, false},
        {"asin", CMPBEP_ESSL_BI_ASIN, mpfr_asin, nullptr, -1.0f, 1.0f, 3.0, false},
        {"acos", CMPBEP_ESSL_BI_ACOS, mpfr_acos, nullptr, -1.0f, 1.0f, 3.5, false},
        {"atan", CMPBEP_ESSL_BI_ATAN, mpfr_atan, nullptr, -100.0f, 100.0f, 2.0, false},
        {"atan2", CMPBEP_ESSL_BI_ATAN2, nullptr, mpfr_arc_tangent2, -100.0f, 100.0f, 2.5, false},
        {"exp", CMPBEP_ESSL_BI_EXP, mpfr_exp, nullptr, -80.0f, 80.0f, 96.0, false},
        {"log", CMPBEP_ESSL_BI_LOG, mpfr_log, nullptr, 1.5f, 1e30f, 1.5, false},
        {"exp2", CMPBEP_ESSL_BI_EXP2, mpfr_exp2, nullptr, -120.0f, 120.0f, 1.5, false},
        {"log2", CMPBEP_ESSL_BI_LOG2, mpfr_log2, nullptr, 1.5f, 1e30f, 1.5, false},
        {"sqrt", CMPBEP_ESSL_BI_SQRT, mpfr_sqrt, nullptr, 1e-30f, 1e30f, 1.5, false},
        {"inversesqrt", CMPBEP_ESSL_BI_INVERSESQRT, mpfr_rec_sqrt, nullptr, 1e-30f, 1e30f, 1.5, false},
    };
    cmpbep_essl_type highp{};
    highp.kind = CMPBEP_ESSL_KIND_FLOAT;
    highp.vector_size = 1;
    highp.precision = CMPBEP_ESSL_PRECISION_HIGHP;
    const uint64_t seed = build_test_seed(20261221u);
    /* 100,000 inputs in all: 3,572 per row and revision. */
    const int per_row = 100000 / (2 * (int)(sizeof(rows) / sizeof(rows[0]))) + 1;
    uint64_t hash = 0xcbf29ce484222325ull;
    mpfr_t a, b, want;
    mpfr_inits2(200, a, b, want, (mpfr_ptr)nullptr);
    for (uint32_t rev : {0x130000u, 0xc0000u}) {
        std::mt19937_64 rng(seed);
        for (const eval_row &row : rows) {
            std::uniform_real_distribution<float> dist(row.lo, row.hi);
            double worst = 0;
            uint32_t worst_x = 0;
            for (int i = 0; i < per_row; ++i) {
                const uint32_t x = bits_of(dist(rng)), y = bits_of(dist(rng));
                const uint64_t r = cmpbep_essl2ir_eval_builtin_scalar(
                    &highp, row.op, cmpbep_emu_cvt_f32_to_f64(x), cmpbep_emu_cvt_f32_to_f64(y), 0, &highp, &highp, rev);
                hash = fnv(hash, r);
                /* The front end rounds a folded highp value to single
                 * precision (a quotient is the exact double product of
                 * the dividend and the GPU's reciprocal). */
                const uint32_t got = cmpbep_emu_cvt_f64_to_f32(r, CMPBEP_ROUND_NEAREST);
                mpfr_set_flt(a, float_of(x), MPFR_RNDN);
                mpfr_set_flt(b, float_of(y), MPFR_RNDN);
                if (row.ref2)
                    row.ref2(want, a, b, MPFR_RNDN);
                else
                    row.ref1(want, a, MPFR_RNDN);
                const double e = error_of(got, want, row.absolute);
                if (e > worst) {
                    worst = e;
                    worst_x = x;
                }
            }
            printf("%-12s rev 0x%06x worst %.3g%s at 0x%08x\n", row.what, rev, worst, row.absolute ? "" : " ulp",
                   worst_x);
            EXPECT_LE(worst, row.bound) << row.what << " rev 0x" << std::hex << rev << " at 0x" << worst_x << std::dec
                                        << " seed " << seed;
        }
    }
    mpfr_clears(a, b, want, (mpfr_ptr)nullptr);
    /* The same constants on every host: only the default seed has a
     * recorded hash. */
    if (seed == 20261221u) {
        EXPECT_EQ(hash, 0x5923a9ac0999a10ull) << std::hex << hash;
    }
}

/* mod at the operands' precision: mediump rounds 1 / b and the quotient
 * to half precision before the floor (3332 where single precision floors
 * 3333), highp to single precision. */
TEST(translate_eval, mod_rounds_its_steps_to_the_operands_precision)
{
    cmpbep_essl_type type{};
    type.kind = CMPBEP_ESSL_KIND_FLOAT;
    type.vector_size = 1;
    const double a = 1000.0, b_half = 0.300048828125; /* 0.3 as a half */
    const float b_single = 0.3f;
    type.precision = CMPBEP_ESSL_PRECISION_MEDIUMP;
    EXPECT_EQ(cmpbep_essl2ir_eval_builtin_scalar(&type, CMPBEP_ESSL_BI_MOD, cmpbep_double_bits(a),
                                                 cmpbep_double_bits(b_half), 0, &type, &type, 0x130000),
              cmpbep_double_bits(0.2373046875));
    type.precision = CMPBEP_ESSL_PRECISION_HIGHP;
    const uint64_t r = cmpbep_essl2ir_eval_builtin_scalar(&type, CMPBEP_ESSL_BI_MOD, cmpbep_double_bits(a),
                                                          cmpbep_emu_cvt_f32_to_f64(bits_of(b_single)), 0, &type,
                                                          &type, 0x130000);
    EXPECT_EQ(r, cmpbep_double_bits(1000.0 - 3333.0 * (double)b_single));
}

} // namespace
