/* The arithmetic models' own rules, where no host or library reference
 * exists: NaN choice and payloads, the sign rules of invalid operations, the
 * dot product's accumulator, the vector scaling ops, the ldexp flavours, the
 * filters and the arctangent class. The bit-exact comparisons against
 * independent references are in test_emul_oracle.cpp. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <random>
#include <string>
#include <vector>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "cmpbe/emul/zuno_cmpbe_emul.h"

TEST(cmpbe_emul, compares_and_total_order)
{
    EXPECT_EQ(cmpbep_emu_feq_f32(0x80000000, 0), 1u);
    EXPECT_EQ(cmpbep_emu_flt_f32(0x80000000, 0), 0u);
    EXPECT_EQ(cmpbep_emu_fle_f32(0x80000000, 0), 1u);
    EXPECT_EQ(cmpbep_emu_total_order_f32(0, 0x80000000), 0u);
    EXPECT_EQ(cmpbep_emu_total_order_f32(0x80000000, 0), 1u);
    EXPECT_EQ(cmpbep_emu_feq_f32(0x7fc00000, 0x7fc00000), 0u);
    EXPECT_EQ(cmpbep_emu_fle_f64(0x7ff8000000000000ull, 0x7ff8000000000000ull), 0u);
    EXPECT_EQ(cmpbep_emu_identical_f32(0x7fc00000, 0xff800001), 1u);
    EXPECT_EQ(cmpbep_emu_identical_f32(0, 0x80000000), 0u);
    /* Denormals compare by value; the upper half of a binary16 argument is ignored. */
    EXPECT_EQ(cmpbep_emu_flt_f16(0x0001, 0x0002), 1u);
    EXPECT_EQ(cmpbep_emu_feq_f16(0xabcd3c00, 0x3c00), 1u);

    /* Every pair of binary16 classes: the compares agree with the total
     * order except at zeros and NaNs, and identity is equality or two NaNs. */
    const uint32_t v[] = {0xfe01, 0xfc01, 0xfc00, 0xfbff, 0xbc00, 0x8001, 0x8000, 0x0000,
                          0x0001, 0x03ff, 0x0400, 0x3c00, 0x7bff, 0x7c00, 0x7c01, 0x7e00, 0x7fff};
    for (uint32_t a : v)
        for (uint32_t b : v) {
            bool nan = (a & 0x7fff) > 0x7c00 || (b & 0x7fff) > 0x7c00;
            bool zeros = (a & 0x7fff) == 0 && (b & 0x7fff) == 0;
            uint32_t to = cmpbep_emu_total_order_f16(a, b), back = cmpbep_emu_total_order_f16(b, a);
            EXPECT_TRUE(to || back);
            EXPECT_EQ(cmpbep_emu_flt_f16(a, b), (nan || zeros) ? 0u : (to && !back)) << a << " " << b;
            EXPECT_EQ(cmpbep_emu_fle_f16(a, b), nan ? 0u : (zeros || to)) << a << " " << b;
            EXPECT_EQ(cmpbep_emu_feq_f16(a, b), nan ? 0u : (zeros || a == b)) << a << " " << b;
        }
}

TEST(cmpbe_emul, nan_choice_and_quieting)
{
    /* One NaN: returned quieted; two: the greater quieted key, positive
     * over negative, and b on a tie. */
    EXPECT_EQ(cmpbep_emu_fmin_nan_f32(0x7f800001, 0x3f800000), 0x7fc00001u);
    EXPECT_EQ(cmpbep_emu_fmin_f32(0x7f800001, 0x3f800000), 0x3f800000u);
    EXPECT_EQ(cmpbep_emu_fmax_f32(0x3f800000, 0xffc00000), 0x3f800000u);
    EXPECT_EQ(cmpbep_emu_fmax_f32(0x7f800002, 0x7fc00001), 0x7fc00002u);
    EXPECT_EQ(cmpbep_emu_fmin_f32(0xffc00005, 0x7fc00001), 0x7fc00001u);
    EXPECT_EQ(cmpbep_emu_fadd_f32(0x7f800001, 0x7fc00001, 3, 0), 0x7fc00001u); /* tie: b */
    EXPECT_EQ(cmpbep_emu_fadd_f32(0xffc00001, 0x7fc00001, 3, 0), 0x7fc00001u);
    EXPECT_EQ(cmpbep_emu_fadd_f32(0x7fc00001, 0xffc00001, 3, 0), 0x7fc00001u);
    EXPECT_EQ(cmpbep_emu_fadd_f64(0xfff0000000000001ull, 0x7ff0000000000001ull, 1, 0), 0x7ff8000000000001ull);
    EXPECT_EQ(cmpbep_emu_fadd_f16(0x7c01, 0xfe00, 3, 0), 0x7e01u);
    EXPECT_EQ(cmpbep_emu_fmul_f64(0x7ff4000000000000ull, 0x3ff0000000000000ull, 5, 0), 0x7ffc000000000000ull);
    EXPECT_EQ(cmpbep_emu_fmul_f16(0xfc01, 0xfc02, 3, 0), 0xfe01u);
    /* Same payload, different signs: the positive one, whatever the order. */
    EXPECT_EQ(cmpbep_emu_fma_f32(0xffc00123, 0x7fc00123, 0x3f800000, 3, 0, 0), 0x7fc00123u);
    EXPECT_EQ(cmpbep_emu_fma_f32(0x7fc00123, 0xffc00123, 0x3f800000, 3, 0, 0), 0x7fc00123u);
    EXPECT_EQ(cmpbep_emu_fma_f64(0x3ff0000000000000ull, 0xfff8000000000007ull, 0x7ff0000000000007ull, 3, 0, 0),
              0x7ff8000000000007ull);
    /* NaN pick returns the chosen operand as stored. */
    EXPECT_EQ(cmpbep_emu_nan_pick_f32(0x3f800000, 0x7f800001), 0x7f800001u);
    EXPECT_EQ(cmpbep_emu_nan_pick_f32(0x7f800001, 0x3f800000), 0x7f800001u);
    EXPECT_EQ(cmpbep_emu_nan_pick_f32(0x7f800001, 0x7f800002), 0x7f800002u);
    EXPECT_EQ(cmpbep_emu_nan_pick_f32(0x7f800003, 0x7fc00003), 0x7fc00003u);
    EXPECT_EQ(cmpbep_emu_nan_pick_f16(0x7d00, 0xfe00), 0x7d00u);
    /* Conversions truncate the payload to its top bits and quiet it. */
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_f16(0x7f800001, 0), 0x7e00u);
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_f16(0xffc00000, 3), 0xfe00u);
    EXPECT_EQ(cmpbep_emu_cvt_f64_to_f32(0x7ff0000020000000ull, 3), 0x7fc00001u);
    EXPECT_EQ(cmpbep_emu_cvt_f16_to_f32(0xfd01), 0xffe02000u);
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_f64(0x7f800001), 0x7ff8000020000000ull);
    EXPECT_EQ(cmpbep_emu_round_f32(0x7f800001, 3), 0x7fc00001u);
    EXPECT_EQ(cmpbep_emu_ldexp_f32(0xff800001, 3, 3), 0xffc00001u);
}

TEST(cmpbe_emul, invalid_operation_payloads_and_signs)
{
    /* A multiply's invalid NaN carries the product's sign, an add's is positive. */
    EXPECT_EQ(cmpbep_emu_fmul_f16(0x0000, 0xfc00, 3, 0), 0xfe00u);
    EXPECT_EQ(cmpbep_emu_fadd_f16(0x7c00, 0xfc00, 3, 0), 0x7e00u);
    EXPECT_EQ(cmpbep_emu_fadd_f32(0xff800000, 0x7f800000, 1, 0x480000), 0x7fc80000u);
    EXPECT_EQ(cmpbep_emu_fmul_f64(0x8000000000000000ull, 0x7ff0000000000000ull, 3, 5), 0xfff8000000000005ull);
    EXPECT_EQ(cmpbep_emu_fmul_f32_wide(0x7f800000, 0x80000000, 0x440000ull << 29), 0xfff8800000000000ull);
    EXPECT_EQ(cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(0, 0xff800000, 0x440000ull << 29), 3), 0xffc40000u);
    EXPECT_EQ(cmpbep_emu_fmul_f16_wide(0x7c00, 0x0000, 0x440000), 0x7fc40000u);
    /* In a fused multiply-add the invalid product is positive. */
    EXPECT_EQ(cmpbep_emu_fma_f32(0, 0x7f800000, 0x3f800000, 3, 0x440000, 0x480000), 0x7fc40000u);
    EXPECT_EQ(cmpbep_emu_fma_f32(0x80000000, 0x7f800000, 0x3f800000, 3, 0x440000, 0x480000), 0x7fc40000u);
    EXPECT_EQ(cmpbep_emu_fma_f32(0x7f800000, 0x3f800000, 0xff800000, 3, 0x440000, 0x480000), 0x7fc80000u);
    EXPECT_EQ(cmpbep_emu_fma_f16(0x8000, 0x7c00, 0xfc00, 3, 0x20, 0x40), 0x7e20u);
    EXPECT_EQ(cmpbep_emu_fma_f16(0x3c00, 0x7c00, 0xfc00, 3, 0x20, 0x40), 0x7e40u);
    EXPECT_EQ(cmpbep_emu_fma_f64(0x8000000000000000ull, 0xfff0000000000000ull, 0x3ff0000000000000ull, 3, 0x11, 0x22),
              0x7ff8000000000011ull);
    EXPECT_EQ(cmpbep_emu_fma_f64(0x3ff0000000000000ull, 0xfff0000000000000ull, 0x7ff0000000000000ull, 3, 0x11, 0x22),
              0x7ff8000000000022ull);
    /* An add of infinities in the narrowing form keeps its own payload. */
    EXPECT_EQ(cmpbep_emu_fadd_f64_to_f32(0x7ff0000000000000ull, 0xfff0000000000000ull, 0, 0x33), 0x7fc00033u);
}

TEST(cmpbe_emul, add_multiply_edges)
{
    EXPECT_EQ(cmpbep_emu_fadd_f32(0x3f800000, 0xbf800000, 3, 0), 0u);
    EXPECT_EQ(cmpbep_emu_fadd_f32(0x3f800000, 0xbf800000, 1, 0), 0x80000000u);
    EXPECT_EQ(cmpbep_emu_fadd_f32(0x7f7fffff, 0x7f7fffff, 2, 0), 0x7f7fffffu);
    EXPECT_EQ(cmpbep_emu_fadd_f32(0x7f7fffff, 0x7f7fffff, 3, 0), 0x7f800000u);
    EXPECT_EQ(cmpbep_emu_fadd_f32(0x7f7fffff, 0x7f7fffff, 5, 0), 0x7f800000u); /* mode 5 overflows to inf */
    EXPECT_EQ(cmpbep_emu_fadd_f32(0x00000001, 0x00000001, 3, 0), 0x00000002u);
    EXPECT_EQ(cmpbep_emu_fadd_f32(0x00000000, 0x80000000, 3, 0), 0u);
    EXPECT_EQ(cmpbep_emu_fadd_f32(0x00000000, 0x80000000, 1, 0), 0x80000000u);
    EXPECT_EQ(cmpbep_emu_fadd_f32(0x80000000, 0x80000000, 0, 0), 0x80000000u);
    EXPECT_EQ(cmpbep_emu_fadd_rto_f32(0x3f800000, 0x33800000, 0), 0x3f800001u);
    EXPECT_EQ(cmpbep_emu_fadd_f32(0x3f800000, 0x33800000, 5, 0), 0x3f800001u);
    uint64_t tiny = cmpbep_emu_fmul_f32_wide(1, 1, 0);
    EXPECT_EQ(tiny, (uint64_t)(1023 - 298) << 52);
    EXPECT_EQ(cmpbep_emu_cvt_f64_to_f32(tiny, 3), 0u);
    EXPECT_EQ(cmpbep_emu_cvt_f64_to_f32(tiny, 0), 1u);
    EXPECT_EQ(cmpbep_emu_cvt_f64_to_f32_rto(tiny), 1u);
    /* One rounding in the fused multiply-add. */
    EXPECT_EQ(cmpbep_emu_fma_f32(0x3f800001, 0x3f800001, 0xbf800002, 3, 0, 0), 0x28800000u);
    /* A product that rounds to zero keeps its sign against a zero addend. */
    EXPECT_EQ(cmpbep_emu_fma_f64(0x0000000000000001ull, 0x8000000000000001ull, 0, 3, 0, 0), 0x8000000000000000ull);
    EXPECT_EQ(cmpbep_emu_fma_f64(0x0000000000000001ull, 0x8000000000000001ull, 0, 1, 0, 0), 0x8000000000000001ull);
    /* Binary64 multiply in round-to-odd: inexact results get the last bit,
     * results more than 63 places below the normal range are zero. */
    EXPECT_EQ(cmpbep_emu_fmul_f64(0x3ff0000000000001ull, 0x3ff0000000000001ull, 5, 0), 0x3ff0000000000003ull);
    EXPECT_EQ(cmpbep_emu_fmul_f64(0x0010000000000000ull, 0x3c90000000000000ull, 5, 0), 1u);
    EXPECT_EQ(cmpbep_emu_fmul_f64(0x0010000000000000ull, 0x3bf0000000000000ull, 5, 0), 0u);
    EXPECT_EQ(cmpbep_emu_fmul_f64(0x8010000000000000ull, 0x3bf0000000000000ull, 1, 0), 0x8000000000000001ull);
    EXPECT_EQ(cmpbep_emu_fmul_f64(0x7fefffffffffffffull, 0x4000000000000000ull, 5, 0), 0x7ff0000000000000ull);
}

TEST(cmpbe_emul, conversion_edges)
{
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_f16(0x477ff000, 3), 0x7c00u);
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_f16(0x477ff000, 2), 0x7bffu);
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_f16(0x00000001, 0), 0x0001u);
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_f16(0x00000001, 3), 0u);
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_f16(0x80000001, 1), 0x8001u);
    EXPECT_EQ(cmpbep_emu_cvt_f64_to_f16(0xc0f0000000000000ull, 0), 0xfbffu); /* -65536 toward +inf */
    EXPECT_EQ(cmpbep_emu_round_f32(0x3f000000, 3), 0u);
    EXPECT_EQ(cmpbep_emu_round_f32(0x3f000000, 4), 0x3f800000u);
    EXPECT_EQ(cmpbep_emu_round_f32(0xbe800000, 0), 0x80000000u);
    EXPECT_EQ(cmpbep_emu_round_f32(0x3fc00000, 3), 0x40000000u);
    EXPECT_EQ(cmpbep_emu_round_f32(0x40200000, 3), 0x40000000u);
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_s32(0x7fc00000, 3), 0);
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_s32(0xcf000000, 3), INT32_MIN);
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_s32(0x4f000000, 3), INT32_MAX);
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_s32(0xbf000000, 1), -1);
    EXPECT_EQ(cmpbep_emu_cvt_f16_to_s16(0xfc00, 3), -32768);
    EXPECT_EQ(cmpbep_emu_cvt_f16_to_s16(0x7c00, 3), 32767);
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_u32(0xbf800000, 0), 0u);
    EXPECT_EQ(cmpbep_emu_cvt_f32_to_u32(0x7f800000, 0), 0xffffffffu);
    EXPECT_EQ(cmpbep_emu_cvt_f16_to_u16(0x7c00, 3), 0xffffu);
    EXPECT_EQ(cmpbep_emu_cvt_f64_to_u64(0x43f0000000000000ull, 3), ~0ull);
    EXPECT_EQ(cmpbep_emu_cvt_f64_to_u64(0x43efffffffffffffull, 3), 0xfffffffffffff800ull);
    EXPECT_EQ(cmpbep_emu_cvt_u16_to_f16(65535, 3), 0x7c00u);
    EXPECT_EQ(cmpbep_emu_cvt_u16_to_f16(65535, 2), 0x7bffu);
    EXPECT_EQ(cmpbep_emu_cvt_s16_to_f16(0x8000, 3), 0xf800u);
    EXPECT_EQ(cmpbep_emu_cvt_s32_to_f32(0, 1), 0u);
    EXPECT_EQ(cmpbep_emu_cvt_s32_to_f32_rto((1 << 24) + 1), 0x4b800001u);
    EXPECT_EQ(cmpbep_emu_cvt_s64_to_f64(INT64_MIN, 3), 0xc3e0000000000000ull);
    EXPECT_EQ(cmpbep_emu_cvt_u64_to_f64_rto(~0ull), 0x43efffffffffffffull);
    EXPECT_EQ(cmpbep_emu_cvt_f64_to_f32_rto(0x3ff0000010000000ull), 0x3f800001u);
    EXPECT_EQ(cmpbep_emu_cvt_f16_to_f32(0x0001), 0x33800000u);
    EXPECT_EQ(cmpbep_emu_cvt_f16_to_f32_scale14(0x0001), 0x3a800000u);
    EXPECT_EQ(cmpbep_emu_cvt_f16_to_f32_scale10(0x3c00), 0x44800000u);
    EXPECT_EQ(cmpbep_emu_cvt_f16_to_f32_scale10(0xfc00), 0xff800000u);
}

TEST(cmpbe_emul, atan2_ratio_class)
{
    EXPECT_EQ(cmpbep_emu_atan2_ratio_class_f32(0x3f800000, 0x3f800000), 10u);
    EXPECT_EQ(cmpbep_emu_atan2_ratio_class_f32(0x40800000, 0x3f800000), 14u);
    EXPECT_EQ(cmpbep_emu_atan2_ratio_class_f32(0x3f800000, 0x44800000), 17u);
    EXPECT_EQ(cmpbep_emu_atan2_ratio_class_f32(0xbfe00000, 0x3f800000), 12u); /* 1.75: signs ignored */
    EXPECT_EQ(cmpbep_emu_atan2_ratio_class_f32(0x3fa00000, 0x3f800000), 11u); /* 1.25 */
    EXPECT_EQ(cmpbep_emu_atan2_ratio_class_f32(0x3f800000, 0x3fa00000), 9u);  /* 1 / 1.25 */
    EXPECT_EQ(cmpbep_emu_atan2_ratio_class_f32(0x3f800000, 0x3fe00000), 8u);  /* 1 / 1.75 */
    EXPECT_EQ(cmpbep_emu_atan2_ratio_class_f32(0x7f000000, 0x3f800000), 16u);
    /* A zero lies below every denormal: 0 / smallest denormal is class 17,
     * the other way round class 16. */
    EXPECT_EQ(cmpbep_emu_atan2_ratio_class_f32(0, 1), 17u);
    EXPECT_EQ(cmpbep_emu_atan2_ratio_class_f32(1, 0), 16u);
    EXPECT_EQ(cmpbep_emu_atan2_ratio_class_f32(0x00000002, 0x00000001), 12u);
}

TEST(cmpbe_emul, min_max)
{
    EXPECT_EQ(cmpbep_emu_fmin_nan_f32(0, 0x80000000), 0x80000000u);
    EXPECT_EQ(cmpbep_emu_fmin_nan_f32(0x80000000, 0), 0x80000000u);
    EXPECT_EQ(cmpbep_emu_fmax_nan_f32(0, 0x80000000), 0u);
    EXPECT_EQ(cmpbep_emu_fmax_nan_f32(0x80000000, 0), 0u);
    EXPECT_EQ(cmpbep_emu_fmin_f16(0xfc00, 0x7c01), 0xfc00u);
    EXPECT_EQ(cmpbep_emu_fmax_f64(0x0000000000000001ull, 0x8000000000000000ull), 1u);
    EXPECT_EQ(cmpbep_emu_fmin_f64(0xbff0000000000000ull, 0x0000000000000001ull), 0xbff0000000000000ull);
}

TEST(cmpbe_emul, dot_product)
{
    const uint32_t one = 0x3f800000, inf = 0x7f800000, ninf = 0xff800000;
    struct dot_case {
        uint32_t a[4], b[4], r;
    };
    const dot_case cases[] = {
        {{0, one, one, one}, {inf, one, one, one}, 0x7fc40000},
        {{inf, one, 0, 0}, {one, one, 0, 0}, 0x7f800000},
        {{inf, ninf, 0, 0}, {one, one, 0, 0}, 0x7fc80000},
        {{inf, one, 0, 0}, {0xbf800000, one, 0, 0}, 0xff800000},
        {{one, 0x33800000, 0x21800000, 0}, {one, one, one, 0}, 0x3f800000}, /* 1 + 2^-24 + 2^-60 */
        /* 2^-50 lands under the accumulator's floor and is cut, so the tie
         * stays a tie (correctly rounded: 0x3f800001). */
        {{one, 0x33800000, 0x26800000, 0}, {one, one, one, 0}, 0x3f800000},
        {{one, 0xbf800000, 0, 0}, {one, one, 0, 0}, 0},
        {{0x80000000, 0, 0, 0}, {one, 0x80000000, 0x80000000, 0x80000000}, 0x80000000},
        {{0x80000000, 0, 0, 0}, {one, one, 0x80000000, 0x80000000}, 0},
        {{0x40000000, 0x40400000, 0, 0}, {0x40800000, 0x40a00000, 0, 0}, 0x41b80000}, /* 2*4 + 3*5 = 23 */
        {{0x7f7fffff, 0x7f7fffff, 0, 0}, {one, one, 0, 0}, 0x7f800000},
        {{1, 0, 0, 0}, {one, 0, 0, 0}, 1},                  /* denormals are kept */
        {{0x1f800000, 0, 0, 0}, {0x1f800000, 0, 0, 0}, 0x00200000}, /* 2^-64 squared */
        {{0x0d800000, 0, 0, 0}, {0x0d800000, 0, 0, 0}, 0},          /* 2^-100 squared */
        {{0x7fc00001, 0xffc00005, 0, 0}, {one, 0x7f800003, 0, 0}, 0x7fc00003},
    };
    for (const dot_case &c : cases)
        EXPECT_EQ(cmpbep_emu_dot_v4f32(c.a, c.b), c.r) << std::hex << c.a[0] << " " << c.b[0];
    /* The three-lane form ignores lane 3. */
    const uint32_t x[4] = {one, one, one, inf}, y[4] = {one, one, one, 0x7fc00000};
    EXPECT_EQ(cmpbep_emu_dot_v3f32(x, y), 0x40400000u);

    const uint16_t h1 = 0x3c00;
    const uint16_t ha[4] = {0, h1, h1, h1}, hb[4] = {0x7c00, h1, h1, h1};
    EXPECT_EQ(cmpbep_emu_dot_v4f16(ha, hb), 0x7e20u);
    const uint16_t hc[4] = {0x7c00, 0xfc00, 0, 0}, hd[4] = {h1, h1, 0, 0};
    EXPECT_EQ(cmpbep_emu_dot_v4f16(hc, hd), 0x7e40u);
    const uint16_t he[4] = {0x4000, 0x4200, h1, 0}, hf[4] = {0x4400, 0x4500, 0xbc00, 0x7c00};
    EXPECT_EQ(cmpbep_emu_dot_v3f16(he, hf), 0x4d80u); /* 8 + 15 - 1 = 22 */
    const uint16_t hcut[4] = {h1, 0x1000, 0x0002, 0}, hone[4] = {h1, h1, h1, 0};
    EXPECT_EQ(cmpbep_emu_dot_v4f16(hcut, hone), 0x3c00u); /* 1 + 2^-11 + 2^-23: the last is cut */
    const uint16_t hg[4] = {0x7bff, 0x7bff, 0, 0}, hh[4] = {h1, h1, 0, 0};
    EXPECT_EQ(cmpbep_emu_dot_v4f16(hg, hh), 0x7c00u);
}

struct vec_case {
    void (*fn)(const uint32_t *, uint32_t *);
    uint32_t in[4], want[4];
};

TEST(cmpbe_emul, reduce4_and_dot3r)
{
    const vec_case cases[] = {
        /* Largest exponent 1: everything by 2^30. */
        {cmpbep_emu_reduce4_f32, {0x40400000, 0xbf000000, 0, 0x3f800000}, {0x4f400000, 0xce000000, 0, 0x4e800000}},
        /* NaN choice in every lane; infinities to +-1, the rest to signed zeros. */
        {cmpbep_emu_reduce4_f32, {0x3f800000, 0x7f800001, 0xff800000, 0x7f800002},
         {0x7fc00002, 0x7fc00002, 0x7fc00002, 0x7fc00002}},
        {cmpbep_emu_reduce4_f32, {0x7f800000, 0xc0000000, 0xff800000, 0x80000000},
         {0x3f800000, 0x80000000, 0xbf800000, 0x80000000}},
        /* All zeros pass through with 1.0 in lane 3 (lane 3 of the input is never read). */
        {cmpbep_emu_dot3r_f32, {0, 0x80000000, 0, 0x7fc00000}, {0, 0x80000000, 0, 0x3f800000}},
        /* Two infinite lanes: lane 3 counts them. */
        {cmpbep_emu_dot3r_f32, {0x7f800000, 0x40000000, 0xff800000, 0}, {0x3f800000, 0, 0xbf800000, 0x40000000}},
        /* (3, 4, 0) scaled by 2^30: lane 3 is 25 * 2^60. */
        {cmpbep_emu_dot3r_f32, {0x40400000, 0x40800000, 0, 0x7fc00000}, {0x4f400000, 0x4f800000, 0, 0x5fc80000}},
        {cmpbep_emu_dot3r_f32, {0x3f800000, 0x7fc00001, 0xffc00001, 0x7fc00002},
         {0x7fc00001, 0x7fc00001, 0x7fc00001, 0x7fc00001}},
    };
    uint32_t out[4];
    for (const vec_case &c : cases) {
        c.fn(c.in, out);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(out[i], c.want[i]) << std::hex << c.in[0] << " lane " << i;
    }

    /* Each band puts a normal largest lane's exponent in 31..62 (binary16:
     * 3..6); lanes that would end denormal become signed zeros. */
    for (int e = -126; e <= 127; ++e) {
        uint32_t big = (uint32_t)(e + 127) << 23;
        const uint32_t in[4] = {0x80000001, big, 0, 0};
        cmpbep_emu_reduce4_core_f32(in, out);
        int got = (int)(out[1] >> 23) - 127;
        EXPECT_GE(got, 31) << e;
        EXPECT_LE(got, 62) << e;
        EXPECT_EQ(out[1] & 0x7fffff, 0u) << e;
        EXPECT_TRUE(out[0] == 0x80000000 || (out[0] & 0x7f800000) != 0) << e; /* never denormal */
    }
    uint16_t h[4];
    for (int e = -14; e <= 15; ++e) {
        uint16_t big = (uint16_t)((e + 15) << 10);
        const uint16_t in[4] = {big, 0x8001, 0, 0};
        cmpbep_emu_reduce4_core_f16(in, h);
        int got = (h[0] >> 10) - 15;
        EXPECT_GE(got, 3) << e;
        EXPECT_LE(got, 6) << e;
        EXPECT_TRUE(h[1] == 0x8000 || (h[1] & 0x7c00) != 0) << e;
    }

    /* In place, binary16: (3, 4, 0) by 2^2, lane 3 = 25 * 16 = 400. */
    uint16_t q[4] = {0x4200, 0x4400, 0, 0x7e00};
    cmpbep_emu_dot3r_f16(q, q);
    const uint16_t qw[4] = {0x4a00, 0x4c00, 0, 0x5e40};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(q[i], qw[i]) << i;
    uint16_t r[4] = {0x7c00, 0x7c00, 0xfc00, 0x3c00};
    cmpbep_emu_dot3r_f16(r, r);
    EXPECT_EQ(r[3], 0x4200u); /* three infinite lanes */
}

TEST(cmpbe_emul, ldexp_flavours)
{
    EXPECT_EQ(cmpbep_emu_ldexp_f32(0x3f800000, -149, 3), 1u);
    EXPECT_EQ(cmpbep_emu_ldexp_f32(0x3f800000, -150, 3), 0u);
    EXPECT_EQ(cmpbep_emu_ldexp_f32(0x3f800000, -150, 0), 1u);
    EXPECT_EQ(cmpbep_emu_ldexp_f32(0x3f800000, 128, 2), 0x7f7fffffu);
    EXPECT_EQ(cmpbep_emu_ldexp_f32(0x3fc00000, -150, 3), 1u);        /* 0.75 ulp rounds up */
    EXPECT_EQ(cmpbep_emu_ldexp_f32(0x00000003, 1, 3), 6u);           /* denormal in */
    EXPECT_EQ(cmpbep_emu_ldexp_f32(0x00000003, -1, 3), 2u);          /* 1.5 ties to even */
    EXPECT_EQ(cmpbep_emu_ldexp_f32(0x00000003, -1, 4), 2u);          /* 1.5 ties away */
    EXPECT_EQ(cmpbep_emu_ldexp_f32(0x00000001, 276, 3), 0x7f000000u); /* 2^-149 * 2^276 */
    EXPECT_EQ(cmpbep_emu_ldexp_f32(0x3f800000, (1ll << 32) + 1, 3), 0x40000000u); /* low 32 bits */
    EXPECT_EQ(cmpbep_emu_ldexp_f16(0x3c00, -24, 3), 1u);
    EXPECT_EQ(cmpbep_emu_ldexp_f16(0x0001, 24, 3), 0x3c00u);
    EXPECT_EQ(cmpbep_emu_ldexp_f16(0xbc00, 16, 0), 0xfbffu);
    EXPECT_EQ(cmpbep_emu_ldexp_f64(0x3ff0000000000000ull, -1074, 3), 1u);
    EXPECT_EQ(cmpbep_emu_ldexp_f64(0x0000000000000001ull, 2097, 3), 0x7fe0000000000000ull);
    EXPECT_EQ(cmpbep_emu_ldexp_f64(0xbff0000000000000ull, 1024, 1), 0xfff0000000000000ull);
    EXPECT_EQ(cmpbep_emu_ldexp_f32(0x7f800000, -1000, 3), 0x7f800000u);

    EXPECT_EQ(cmpbep_emu_ldexp_f32_wide(0, 20000, 3), 0x3f800000u);
    EXPECT_EQ(cmpbep_emu_ldexp_f32_wide(0x80000001, 16384, 3), 0xff800000u);
    EXPECT_EQ(cmpbep_emu_ldexp_f32_wide(0x7f800000, -20000, 3), 0x3f800000u);
    EXPECT_EQ(cmpbep_emu_ldexp_f32_wide(0x3f800000, -20000, 0), 0u);
    EXPECT_EQ(cmpbep_emu_ldexp_f32_wide(0x3f800000, 16383, 2), 0x7f7fffffu);
    EXPECT_EQ(cmpbep_emu_ldexp_f32_clamped(0xff800000, -16385, 3), 0xbf800000u);
    EXPECT_EQ(cmpbep_emu_ldexp_f32_clamped(0xff800000, -16384, 3), 0xff800000u);
    EXPECT_EQ(cmpbep_emu_ldexp_f32_clamped(0x3f800000, 20000, 3), 0x7f800000u);
    EXPECT_EQ(cmpbep_emu_ldexp_f16_clamped(0x7d00, INT32_MIN, 3), 0x7f00u);
    EXPECT_EQ(cmpbep_emu_ldexp_f64_wide(0x8000000000000000ull, INT32_MAX, 3), 0xbff0000000000000ull);
    EXPECT_EQ(cmpbep_emu_ldexp_f64_clamped(0xbff0000000000000ull, INT32_MIN, 0), 0x8000000000000000ull);
}

TEST(cmpbe_emul, filters)
{
    EXPECT_EQ(cmpbep_emu_fclamp_0_inf_f32(0x80000000), 0u);
    EXPECT_EQ(cmpbep_emu_fclamp_0_inf_f32(0x7f800000), 0x7f800000u);
    EXPECT_EQ(cmpbep_emu_fclamp_0_inf_f32(0x7f800001), 0u);
    EXPECT_EQ(cmpbep_emu_fclamp_0_inf_f16(0x3c00), 0x3c00u);
    EXPECT_EQ(cmpbep_emu_fclamp_m1_1_f32(0x7fc00000), 0xbf800000u);
    EXPECT_EQ(cmpbep_emu_fclamp_m1_1_f32(0xc0000000), 0xbf800000u);
    EXPECT_EQ(cmpbep_emu_fclamp_m1_1_f32(0x80000000), 0x80000000u);
    EXPECT_EQ(cmpbep_emu_fclamp_m1_1_f16(0x7c00), 0x3c00u);
    EXPECT_EQ(cmpbep_emu_fclamp_m1_1_f64(0x3fefffffffffffffull), 0x3fefffffffffffffull);
    EXPECT_EQ(cmpbep_emu_inf_to_max_f32(0xff800000), 0xff7fffffu);
    EXPECT_EQ(cmpbep_emu_inf_to_max_f16(0x7e00), 0x7e00u);
    EXPECT_EQ(cmpbep_emu_inf_to_max_f64(0x7ff0000000000000ull), 0x7fefffffffffffffull);
    EXPECT_EQ(cmpbep_emu_nan_to_zero_f64(0xfff8000000000000ull), 0u);
    EXPECT_EQ(cmpbep_emu_nan_to_zero_f32(0xff800000), 0xff800000u);
    /* Fractional test over every binary16 pattern against its own definition:
     * finite, non-zero, and changed by truncation. */
    for (uint32_t a = 0; a < 0x10000; ++a) {
        bool finite = (a & 0x7c00) != 0x7c00;
        bool frac = finite && (a & 0x7fff) && cmpbep_emu_round_f16(a, 2) != a;
        ASSERT_EQ(cmpbep_emu_is_fractional_f16(a), frac ? 1u : 0u) << a;
    }
    EXPECT_EQ(cmpbep_emu_is_fractional_f32(0x3fc00000), 1u);
    EXPECT_EQ(cmpbep_emu_is_fractional_f32(0x4b000001), 0u);
    EXPECT_EQ(cmpbep_emu_is_fractional_f64(0x4330000000000001ull), 0u);
    EXPECT_EQ(cmpbep_emu_is_fractional_f64(0x432fffffffffffffull), 1u);
}

#if defined(__x86_64__)
/* Binary32 add, multiply and fused multiply-add (all three also scaled) to nearest take the host's
 * instructions for finite operands while the host rounds to nearest and
 * keeps denormals, and the integer models otherwise. Seeded operands aimed
 * at denormal results, overflow and cancellation: the host's results in
 * the default mode equal the models' (run with the host in each other
 * rounding mode and each flush, where the models must run), and the
 * model's exact product rounded once is the host's multiply. The sequences
 * that ask the host's rounding once for all their steps (arcsine,
 * arccosine, the arctangents, the square root) give the same bits both
 * ways too. */
TEST(cmpbe_emul, host_arithmetic_is_the_models)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    const uint64_t seed = env && *env ? strtoull(env, nullptr, 0) : 20261221u;
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](int32_t e) { /* sign, biased exponent clamped to the finite range, random fraction */
        const uint32_t r = uint32_t(rng());
        const uint32_t field = e < 0 ? 0 : e > 254 ? 254 : uint32_t(e);
        return (r & 0x80000000u) | (field << 23) | (r & 0x7fffffu);
    };
    const size_t n = 1u << 16;
    std::vector<uint32_t> a(n), b(n), c(n);
    for (size_t i = 0; i < n; ++i) {
        a[i] = pick(int32_t(rng() % 255));
        b[i] = pick(int32_t(127 - int32_t(a[i] >> 23 & 0xff)) + 127 + int32_t(rng() % 300) - 150);
        const int32_t ep = int32_t(a[i] >> 23 & 0xff) + int32_t(b[i] >> 23 & 0xff) - 127;
        c[i] = i % 8 == 0 ? (a[i] ^ 0x80000000u) : pick(ep + int32_t(rng() % 60) - 30);
        if (i % 16 == 1)
            c[i] &= 0x80000000u; /* a zero addend */
    }
    const unsigned csr = _mm_getcsr();
    ASSERT_EQ(csr & 0xe040u, 0u);
    std::vector<uint32_t> fma_host(n), add_host(n), scaled_host(n), mul_host(n), scaled_add_host(n), scaled_mul_host(n);
    /* The sequences' arguments: a in [-1, 1] (with the ends, zeros and a
     * denormal) for the arcsine and arccosine; a, b and |a| as they are. */
    std::vector<uint32_t> unit(n);
    for (size_t i = 0; i < n; ++i) {
        static const uint32_t ends[] = { 0x3f800000u, 0xbf800000u, 0, 0x80000000u, 0x00000003u, 0x3f7fffffu };
        const float u = float(int64_t(rng() % 4000001u) - 2000000) / 2000000.0f;
        memcpy(&unit[i], &u, 4);
        if (i % 64 < 6)
            unit[i] = ends[i % 64];
    }
    auto sequences = [&](size_t i) {
        return std::array<uint32_t, 6>{ cmpbep_emu_asin_f32(unit[i]), cmpbep_emu_acos_f32(unit[i]),
                                        cmpbep_emu_atan_f32(a[i]), cmpbep_emu_atan2_f32(a[i], b[i]),
                                        cmpbep_emu_sqrt_f32(a[i] & 0x7fffffffu), cmpbep_emu_atan_core_f32(c[i], 1) };
    };
    std::vector<std::array<uint32_t, 6>> sequences_host(n);
    std::vector<int32_t> scale(n);
    for (size_t i = 0; i < n; ++i) {
        fma_host[i] = cmpbep_emu_fma_f32(a[i], b[i], c[i], CMPBEP_ROUND_NEAREST, 0, 0);
        scale[i] = int32_t(rng() % 601) - 300;
        scaled_host[i] = cmpbep_emu_fma_mscale_f32(a[i], b[i], c[i], scale[i], CMPBEP_ROUND_NEAREST, 0);
        add_host[i] = cmpbep_emu_fadd_f32(a[i], c[i], CMPBEP_ROUND_NEAREST, 0);
        mul_host[i] = cmpbep_emu_fmul_f32(a[i], b[i], CMPBEP_ROUND_NEAREST, 0);
        scaled_add_host[i] = cmpbep_emu_fadd_ascale_f32(a[i], c[i], scale[i], CMPBEP_ROUND_NEAREST, 0);
        scaled_mul_host[i] = cmpbep_emu_fmul_scale_f32(a[i], b[i], scale[i], CMPBEP_ROUND_NEAREST, 0);
        sequences_host[i] = sequences(i);
        float fa, fb;
        memcpy(&fa, &a[i], 4);
        memcpy(&fb, &b[i], 4);
        const float p = fa * fb;
        uint32_t pb;
        memcpy(&pb, &p, 4);
        ASSERT_EQ(pb, cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide(a[i], b[i], 0), CMPBEP_ROUND_NEAREST))
            << std::hex << a[i] << " * " << b[i];
    }
    /* Round down, upward, toward zero; flush results, treat denormal
     * operands as zero, both. */
    for (unsigned mode : {0x2000u, 0x4000u, 0x6000u, 0x8000u, 0x0040u, 0x8040u}) {
        _mm_setcsr(csr | mode);
        size_t bad = n;
        for (size_t i = 0; i < n && bad == n; ++i)
            if (cmpbep_emu_fma_f32(a[i], b[i], c[i], CMPBEP_ROUND_NEAREST, 0, 0) != fma_host[i] ||
                cmpbep_emu_fadd_f32(a[i], c[i], CMPBEP_ROUND_NEAREST, 0) != add_host[i] ||
                cmpbep_emu_fmul_f32(a[i], b[i], CMPBEP_ROUND_NEAREST, 0) != mul_host[i] ||
                cmpbep_emu_fadd_ascale_f32(a[i], c[i], scale[i], CMPBEP_ROUND_NEAREST, 0) != scaled_add_host[i] ||
                cmpbep_emu_fma_mscale_f32(a[i], b[i], c[i], scale[i], CMPBEP_ROUND_NEAREST, 0) != scaled_host[i] ||
                cmpbep_emu_fmul_scale_f32(a[i], b[i], scale[i], CMPBEP_ROUND_NEAREST, 0) != scaled_mul_host[i] ||
                sequences(i) != sequences_host[i])
                bad = i;
        _mm_setcsr(csr);
        ASSERT_EQ(bad, n) << std::hex << "mode " << mode << ": " << a[bad] << " * " << b[bad] << " + " << c[bad] << " scaled " << std::dec << scale[bad];
    }
}
#endif
