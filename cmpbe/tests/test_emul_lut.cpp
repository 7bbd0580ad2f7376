/* The table-function unit and its lane-wise evaluator: the known values of
 * each function (which the fitted segment tables must reproduce), the
 * special-value paths, the iteration records, the evaluator's codes and its
 * refusal of unknown codes, and the tables' own invariants. The error
 * bounds per segment against MPFR are in test_emul_oracle.cpp. */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "cmpbe/emul/zuno_cmpbe_emul.h"

namespace {

// Binary32 operands and results travel as raw bit patterns, so EXPECT_EQ tells +0 from -0 and
// compares NaN payloads bit for bit, which a float comparison could not do.
typedef uint32_t (*unary_fn)(uint32_t);

// One input and expected output, both binary32 encodings. The name only labels a failure message,
// since several rows share the same function pointer.
struct unary_case {
    const char *name;
    unary_fn fn;
    uint32_t x, want;
};

// Functions of one operand go through the table. Those with another signature (the split 2^x, the
// saturating add, the clamped reciprocal) are called directly below it.
TEST(cmpbe_emul_lut, one_step_functions)
{
    // Besides ordinary values, the rows fix the range edges and the NaN encodings. 0x00200000 is
    // 2^-128, whose reciprocal 2^128 overflows to infinity, while 0x00400000 is 2^-127 and still
    // gives the finite 2^127. A signalling NaN comes back quieted with its payload kept
    // (0x7f800001 to 0x7fc00001). Invalid operands give a different NaN per function, for example
    // 0x7fcc0000 from sqrt and 0x7fd00000 from rsq, so merging the error paths would fail here.
    const unary_case cases[] = {
        {"rcp", cmpbep_emu_vlut_rcp_f32, 0x3f800000, 0x3f800000},
        {"rcp", cmpbep_emu_vlut_rcp_f32, 0x40000000, 0x3f000000},
        {"rcp", cmpbep_emu_vlut_rcp_f32, 0x40400000, 0x3eaaaaab},
        {"rcp", cmpbep_emu_vlut_rcp_f32, 0xc0800000, 0xbe800000},
        {"rcp", cmpbep_emu_vlut_rcp_f32, 0x000116c2, 0x7f800000}, /* 1e-40 */
        {"rcp", cmpbep_emu_vlut_rcp_f32, 0x00200000, 0x7f800000},
        {"rcp", cmpbep_emu_vlut_rcp_f32, 0x7f61b1e6, 0x00244bfa}, /* 3e38 */
        {"rcp", cmpbep_emu_vlut_rcp_f32, 0x80000000, 0xff800000},
        {"rcp", cmpbep_emu_vlut_rcp_f32, 0xff800000, 0x80000000},
        {"rcp", cmpbep_emu_vlut_rcp_f32, 0x7f800001, 0x7fc00001},
        {"rcp", cmpbep_emu_vlut_rcp_f32, 0x00400000, 0x7f000000}, /* 2^-127 */
        {"rcp", cmpbep_emu_vlut_rcp_f32, 0x7f000000, 0x00400000}, /* 2^127 */
        {"exp2", cmpbep_emu_vlut_exp2_f32, 0x00000000, 0x3f800000},
        {"exp2", cmpbep_emu_vlut_exp2_f32, 0x80000001, 0x3f800000},
        {"exp2", cmpbep_emu_vlut_exp2_f32, 0x3f800000, 0x40000000},
        {"exp2", cmpbep_emu_vlut_exp2_f32, 0x3f000000, 0x3fb504f3},
        {"exp2", cmpbep_emu_vlut_exp2_f32, 0xbf800000, 0x3f000000},
        {"exp2", cmpbep_emu_vlut_exp2_f32, 0x42ffcccd, 0x7f6edb51}, /* 127.9 */
        {"exp2", cmpbep_emu_vlut_exp2_f32, 0xc2fd0000, 0x005a8279}, /* -126.5 */
        {"exp2", cmpbep_emu_vlut_exp2_f32, 0xc3150000, 0x00000001}, /* -149 */
        {"exp2", cmpbep_emu_vlut_exp2_f32, 0xc3158000, 0x00000000}, /* -149.5 */
        {"exp2", cmpbep_emu_vlut_exp2_f32, 0x43000000, 0x7f800000}, /* 128 */
        {"exp2", cmpbep_emu_vlut_exp2_f32, 0xff800000, 0x00000000},
        {"exp2", cmpbep_emu_vlut_exp2_f32, 0xffc00001, 0xffc00001},
        {"log2", cmpbep_emu_vlut_log2_f32, 0x3f800000, 0x00000000},
        {"log2", cmpbep_emu_vlut_log2_f32, 0x40000000, 0x3f800000},
        {"log2", cmpbep_emu_vlut_log2_f32, 0x41000000, 0x40400000},
        {"log2", cmpbep_emu_vlut_log2_f32, 0x3f000000, 0xbf800000},
        {"log2", cmpbep_emu_vlut_log2_f32, 0x40400000, 0x3fcae00d},
        {"log2", cmpbep_emu_vlut_log2_f32, 0x41200000, 0x40549a78},
        {"log2", cmpbep_emu_vlut_log2_f32, 0x00000001, 0xc3150000},
        {"log2", cmpbep_emu_vlut_log2_f32, 0x80000000, 0xff800000},
        {"log2", cmpbep_emu_vlut_log2_f32, 0xbf800000, 0x7fd80000},
        {"log2", cmpbep_emu_vlut_log2_f32, 0x7f800000, 0x7f800000},
        {"sqrt", cmpbep_emu_vlut_sqrt_f32, 0x40800000, 0x40000000},
        {"sqrt", cmpbep_emu_vlut_sqrt_f32, 0x41100000, 0x40400000},
        {"sqrt", cmpbep_emu_vlut_sqrt_f32, 0x40000000, 0x3fb504f3},
        {"sqrt", cmpbep_emu_vlut_sqrt_f32, 0x3e800000, 0x3f000000},
        {"sqrt", cmpbep_emu_vlut_sqrt_f32, 0x00000001, 0x1a3504f3},
        {"sqrt", cmpbep_emu_vlut_sqrt_f32, 0x80000000, 0x80000000},
        {"sqrt", cmpbep_emu_vlut_sqrt_f32, 0xbf800000, 0x7fcc0000},
        {"rsq", cmpbep_emu_vlut_rsq_f32, 0x3f800000, 0x3f800000},
        {"rsq", cmpbep_emu_vlut_rsq_f32, 0x40800000, 0x3f000000},
        {"rsq", cmpbep_emu_vlut_rsq_f32, 0x40000000, 0x3f3504f3},
        {"rsq", cmpbep_emu_vlut_rsq_f32, 0x00000001, 0x64b504f3},
        {"rsq", cmpbep_emu_vlut_rsq_f32, 0xbf800000, 0x7fd00000},
        {"rsq", cmpbep_emu_vlut_rsq_f32, 0x80000000, 0xff800000},
        {"rsq", cmpbep_emu_vlut_rsq_f32, 0x7f800000, 0x00000000},
        {"cbrt", cmpbep_emu_vlut_cbrt_f32, 0x3f800000, 0x3f800000},
        {"cbrt", cmpbep_emu_vlut_cbrt_f32, 0x41000000, 0x40000000},
        {"cbrt", cmpbep_emu_vlut_cbrt_f32, 0xc1d80000, 0xc0400000}, /* -27 */
        {"cbrt", cmpbep_emu_vlut_cbrt_f32, 0x40000000, 0x3fa14518},
        {"cbrt", cmpbep_emu_vlut_cbrt_f32, 0x80000000, 0x80000000},
        {"cbrt", cmpbep_emu_vlut_cbrt_f32, 0xff800000, 0xff800000},
        {"sinpi", cmpbep_emu_vlut_sinpi_f32, 0x3f000000, 0x3f800000},
        {"sinpi", cmpbep_emu_vlut_sinpi_f32, 0xbf000000, 0xbf800000},
        {"sinpi", cmpbep_emu_vlut_sinpi_f32, 0x3e800000, 0x3f3504f3},
        {"sinpi", cmpbep_emu_vlut_sinpi_f32, 0xbe800000, 0xbf3504f3},
        {"sinpi", cmpbep_emu_vlut_sinpi_f32, 0x3f800000, 0x00000000},
        {"sinpi", cmpbep_emu_vlut_sinpi_f32, 0xbf800000, 0x80000000},
        {"sinpi", cmpbep_emu_vlut_sinpi_f32, 0x3fc00000, 0xbf800000},
        {"sinpi", cmpbep_emu_vlut_sinpi_f32, 0x38000000, 0x38c90fdb},
        {"sinpi", cmpbep_emu_vlut_sinpi_f32, 0x7f800000, 0x7fdc0000},
        {"sinpi", cmpbep_emu_vlut_sinpi_f32, 0xcb000001, 0x80000000},
        {"cospi", cmpbep_emu_vlut_cospi_f32, 0x3f000000, 0x00000000},
        {"cospi", cmpbep_emu_vlut_cospi_f32, 0xbf000000, 0x00000000},
        {"cospi", cmpbep_emu_vlut_cospi_f32, 0x3e800000, 0x3f3504f3},
        {"cospi", cmpbep_emu_vlut_cospi_f32, 0xbe800000, 0x3f3504f3},
        {"cospi", cmpbep_emu_vlut_cospi_f32, 0x3f800000, 0xbf800000},
        {"cospi", cmpbep_emu_vlut_cospi_f32, 0xbf800000, 0xbf800000},
        {"cospi", cmpbep_emu_vlut_cospi_f32, 0xc0400000, 0xbf800000},
        {"cospi", cmpbep_emu_vlut_cospi_f32, 0x38000000, 0x3f800000},
        {"cospi", cmpbep_emu_vlut_cospi_f32, 0x4b800000, 0x3f800000},
        {"cospi", cmpbep_emu_vlut_cospi_f32, 0xff800000, 0x7fe00000},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The input is printed
    // in hex to match the table's spelling.
    for (const unary_case &c : cases)
        EXPECT_EQ(c.fn(c.x), c.want) << c.name << " " << std::hex << c.x;

    // The first argument is a fraction in units of 2^-32, the second the integer exponent, and the
    // third the original operand, which decides special values. With fraction 0 and exponent 1 the
    // result is 2.
    EXPECT_EQ(cmpbep_emu_exp2_split_f32(0, 1, 0x3f800000), 0x40000000u);
    // Exponents far outside the binary32 range must saturate to infinity or zero and not wrap into
    // the exponent field.
    EXPECT_EQ(cmpbep_emu_exp2_split_f32(0, 200, 0x3f800000), 0x7f800000u);
    EXPECT_EQ(cmpbep_emu_exp2_split_f32(0, -200, 0x3f800000), 0u);
    // 0x80000000 / 2^32 is 0.5, so the result is the square root of 2. The third argument is 0
    // here, which shows that a finite operand does not enter the value.
    EXPECT_EQ(cmpbep_emu_exp2_split_f32(0x80000000, 0, 0), 0x3fb504f3u);
    // An infinite operand overrides the fraction and exponent, whatever they hold: +infinity gives
    // +infinity and -infinity gives 0.
    EXPECT_EQ(cmpbep_emu_exp2_split_f32(0x12345678, -3, 0x7f800000), 0x7f800000u);
    EXPECT_EQ(cmpbep_emu_exp2_split_f32(0x12345678, 3, 0xff800000), 0u);
    // Both ends of the signed range hold instead of wrapping, and a sum within range is the
    // ordinary one.
    EXPECT_EQ(cmpbep_emu_iadd_sat_s32(0x7fffffff, 1), 0x7fffffff);
    EXPECT_EQ(cmpbep_emu_iadd_sat_s32(INT32_MIN, -1), INT32_MIN);
    EXPECT_EQ(cmpbep_emu_iadd_sat_s32(-5, 3), -2);
    /* Clamped reciprocal: 4 clamped to 2; a NaN bound leaves it. */
    EXPECT_EQ(cmpbep_emu_vlut_rcp_clamp_f32(0x3e800000, 0xc0000000), 0x40000000u);
    // The reciprocal of 0.25 is 4, and a NaN bound imposes no limit, so 4 is returned unchanged.
    EXPECT_EQ(cmpbep_emu_vlut_rcp_clamp_f32(0x3e800000, 0x7fc00000), 0x40800000u);
    // Only the magnitude of the bound counts, and the sign comes from the reciprocal: -4 limited
    // by 2 gives -2, just as 4 limited by -2 gave +2 above.
    EXPECT_EQ(cmpbep_emu_vlut_rcp_clamp_f32(0xbe800000, 0x40000000), 0xc0000000u);
    // A NaN operand with a numeric bound does not propagate; the result is the negated bound
    // magnitude, -2. Only when both are NaN does a NaN come out, and then it is the second one's.
    EXPECT_EQ(cmpbep_emu_vlut_rcp_clamp_f32(0x7fc00000, 0x40000000), 0xc0000000u);
    EXPECT_EQ(cmpbep_emu_vlut_rcp_clamp_f32(0x7f800001, 0x7fc00002), 0x7fc00002u);
}

// Power takes two steps. The first writes a four-lane record; the second turns its code, operand
// and the product of its last two lanes into the result.
TEST(cmpbe_emul_lut, pow_iterations)
{
    // Lane 0 is the code for the second step, where 0 means finished. Lane 1 is the final result
    // when finished and otherwise carries the base for the shortcut codes. Lanes 2 and 3 are
    // factors to multiply.
    uint32_t r[4];
    // (-2)^3 = -8. The _mul form multiplies lanes 2 and 3 itself, so the record can be passed on
    // as it is.
    cmpbep_emu_vlut_pow_it1_f32(0xc0000000, 0x40400000, r);
    EXPECT_EQ(r[0], 34u);
    EXPECT_EQ(cmpbep_emu_vlut_pow_it2_mul_f32(r[0], r[1], r[2], r[3]), 0xc1000000u);
    // Rows with code 0 check that special cases are settled in the first step, such as 1^NaN = 1
    // and (-0)^-1 = -infinity. Exponents 2, 0.5, -1 and -0.5 get codes 43, 44, 45 and 46 with the
    // base in lane 1. Extreme exponents also finish early: 2^(2^33) is infinity and 2^(2^-35)
    // rounds to 1.
    const struct {
        uint32_t x, y, r0, r1;
    } records[] = {
        {0xc0000000, 0x3f000000, 0, 0x7fe80000}, {0x40800000, 0x3f000000, 44, 0x40800000},
        {0x3f800000, 0x7fc00000, 0, 0x3f800000}, {0x7fc00000, 0, 0, 0x3f800000},
        {0x7f800001, 0x3f800000, 0, 0x7fc00001}, {0x80000000, 0xbf800000, 0, 0xff800000},
        {0x80000000, 0x40400000, 0, 0x80000000}, {0xff800000, 0x40400000, 0, 0xff800000},
        {0xff800000, 0xc0000000, 0, 0x00000000}, {0x40000000, 0x50000000, 0, 0x7f800000},
        {0x3f000000, 0x50000000, 0, 0x00000000}, {0xbf800000, 0x40400000, 0, 0xbf800000},
        {0x40000000, 0x2e000000, 0, 0x3f800000}, {0x40400000, 0x40000000, 43, 0x40400000},
        {0x40400000, 0xbf000000, 46, 0x40400000}, {0x40400000, 0xbf800000, 45, 0x40400000},
    };
    for (const auto &c : records) {
        // Only lanes 0 and 1 are compared, because the factors in lanes 2 and 3 have no fixed
        // expectation in these rows.
        cmpbep_emu_vlut_pow_it1_f32(c.x, c.y, r);
        EXPECT_EQ(r[0], c.r0) << std::hex << c.x << " " << c.y;
        EXPECT_EQ(r[1], c.r1) << std::hex << c.x << " " << c.y;
    }
    /* Through the evaluator as the folder uses it: code 23, then code 32
     * with the product of the record's last lanes. */
    const struct {
        // The rows cover both ways through the second step: 4^0.5 takes the shortcut code 44, and
        // 2^10 = 1024 the general one. 2^256 and 2^-256 check overflow and underflow, and (-2)^-3
        // = -1/8 checks that the sign survives a negative exponent.
        uint32_t x, y, want;
    } pows[] = {{0xc0000000, 0x40400000, 0xc1000000}, {0x40800000, 0x3f000000, 0x40000000},
                {0x40000000, 0x41200000, 0x44800000}, {0x40000000, 0xc0000000, 0x3e800000},
                {0x3f000000, 0x41000000, 0x3b800000}, {0x40000000, 0x43800000, 0x7f800000},
                {0x40000000, 0xc3800000, 0x00000000}, {0xc0000000, 0xc0400000, 0xbe000000}};
    for (const auto &c : pows) {
        uint32_t a[4] = {c.x, 0, 0, 0}, b[4] = {c.y, 0, 0, 0}, rec[4], out[4];
        // A failure has to stop the test here, because rec would otherwise be read uninitialised
        // below.
        ASSERT_EQ(cmpbep_emu_lut_eval(23, a, b, rec, 3), 0);
        // The cast comes before the multiplication so that all 64 bits are kept; a 32-bit product
        // would lose the high half, which holds the integer part of the exponent.
        uint64_t prod = (uint64_t)rec[2] * rec[3];
        // The evaluator expects the code and operand in the first two lanes of a, and the product
        // in b with its low word first.
        uint32_t a2[4] = {rec[0], rec[1], 0, 0}, b2[4] = {(uint32_t)prod, (uint32_t)(prod >> 32), 0, 0};
        ASSERT_EQ(cmpbep_emu_lut_eval(32, a2, b2, out, 3), 0);
        EXPECT_EQ(out[0], c.want) << std::hex << c.x << " ^ " << c.y;
    }
    // Called directly, the second step gives 0 for code 36 whatever the product. The evaluator
    // refuses the same code, as the test of unknown codes checks.
    EXPECT_EQ(cmpbep_emu_vlut_pow_it2_f32(36, 0x3f800000, 0x12345, 0x6789), 0u);
    /* A product whose integer part exceeds 149: 2^-v underflows, signed for 35. */
    EXPECT_EQ(cmpbep_emu_vlut_pow_it2_f32(33, 0, 0, 151u << 23), 0u);
    // The integer part starts at bit 23 of the high word, so 151u << 23 means 151. Code 35 is the
    // signed counterpart of 33 and underflows to -0.
    EXPECT_EQ(cmpbep_emu_vlut_pow_it2_f32(35, 0, 0, 151u << 23), 0x80000000u);
    // Code 34 raises instead of lowering: 2^200 is out of range, and the sign makes it -infinity.
    EXPECT_EQ(cmpbep_emu_vlut_pow_it2_f32(34, 0, 0, 200u << 23), 0xff800000u);

    // The integer exponent is the first argument and the base the second, the reverse of pow. 3
    // and -2 give the same code 34 and the same -8 as above.
    cmpbep_emu_vlut_pown_it1_f32(3, 0xc0000000, r);
    EXPECT_EQ(r[0], 34u);
    EXPECT_EQ(cmpbep_emu_vlut_pow_it2_mul_f32(r[0], r[1], r[2], r[3]), 0xc1000000u);
    cmpbep_emu_vlut_pown_it1_f32(-2, 0x40000000, r);
    EXPECT_EQ(cmpbep_emu_vlut_pow_it2_mul_f32(r[0], r[1], r[2], r[3]), 0x3e800000u);
    // A zero exponent gives 1 even for a NaN base.
    cmpbep_emu_vlut_pown_it1_f32(0, 0x7fc00000, r);
    EXPECT_EQ(r[1], 0x3f800000u);
    // An odd negative exponent of -0 gives -infinity, so the parity has to come from the integer
    // itself.
    cmpbep_emu_vlut_pown_it1_f32(-3, 0x80000000, r);
    EXPECT_EQ(r[1], 0xff800000u);
    // 8^1000 is 2^3000, far out of range, so the record is already finished with infinity and
    // needs no second step.
    cmpbep_emu_vlut_pown_it1_f32(1000, 0x41000000, r);
    EXPECT_EQ(r[0], 0u);
    EXPECT_EQ(r[1], 0x7f800000u);
    // This variant is stricter than pow: a negative base, 0^0 and 1^infinity are all the invalid
    // NaN, even where the exponent is an even integer, as in (-2)^2.
    cmpbep_emu_vlut_powr_it1_f32(0xc0000000, 0x40000000, r);
    EXPECT_EQ(r[1], 0x7fe80000u);
    cmpbep_emu_vlut_powr_it1_f32(0, 0, r);
    EXPECT_EQ(r[1], 0x7fe80000u);
    cmpbep_emu_vlut_powr_it1_f32(0x3f800000, 0x7f800000, r);
    EXPECT_EQ(r[1], 0x7fe80000u);
    // 8 to the binary32 value nearest 1/3 rounds to exactly 2.
    cmpbep_emu_vlut_powr_it1_f32(0x41000000, 0x3eaaaaab, r);
    EXPECT_EQ(cmpbep_emu_vlut_pow_it2_mul_f32(r[0], r[1], r[2], r[3]), 0x40000000u);
}

// Division and square root share a pattern: the first step scales or settles the special cases and
// supplies an estimate, and the second corrects that estimate by the rounding mode.
TEST(cmpbe_emul_lut, division_and_square_root_iterations)
{
    uint32_t r[4];
    // Both operands must be scaled by the same power of two, or the quotient would change. The
    // smallest subnormal 2^-149 over 1 becomes 2^-109 over 2^40, a common factor of 2^40. 2^127
    // over 1 becomes 2^96 over 2^-31. The last two rows need no scaling and pass through
    // unchanged.
    const struct {
        uint32_t a, b, as, bs;
    } scales[] = {{0x00000001, 0x3f800000, 0x09000000, 0x53800000},
                  {0x7f000000, 0x3f800000, 0x6f800000, 0x30000000},
                  {0x00400000, 0x00200000, 0x09800000, 0x09000000},
                  {0x00800000, 0x7f000000, 0x00800000, 0x7f000000},
                  {0x40400000, 0x3f800000, 0x40400000, 0x3f800000}};
    for (const auto &c : scales) {
        cmpbep_emu_vlut_div_it1_f32(c.a, c.b, r);
        EXPECT_EQ(r[0], 1u);
        EXPECT_EQ(r[1], c.as) << std::hex << c.a << " / " << c.b;
        EXPECT_EQ(r[2], c.bs) << std::hex << c.a << " / " << c.b;
        // The estimate must be the reciprocal of the scaled divisor, not of the original one,
        // since it is later multiplied by the scaled dividend.
        EXPECT_EQ(r[3], cmpbep_emu_vlut_rcp_f32(c.bs));
    }
    // Infinity over infinity and zero over zero produce different NaNs. Signed zeros and
    // infinities follow the operand signs, and with two NaN operands the second one's payload is
    // returned.
    const struct {
        uint32_t a, b, want;
    } specials[] = {{0x7f800000, 0xff800000, 0x7fe40000}, {0, 0x80000000, 0x7fd40000},
                    {0xff800000, 0x3f800000, 0xff800000}, {0x3f800000, 0x80000000, 0xff800000},
                    {0x3f800000, 0x7f800000, 0},           {0x80000000, 0x3f800000, 0x80000000},
                    {0x7f800001, 0x7fc00002, 0x7fc00002}};
    for (const auto &c : specials) {
        // Code 0 marks the quotient in lane 1 as final, so no correction is to follow.
        cmpbep_emu_vlut_div_it1_f32(c.a, c.b, r);
        EXPECT_EQ(r[0], 0u);
        EXPECT_EQ(r[1], c.want) << std::hex << c.a << " / " << c.b;
    }
    // Each row hands over an approximate quotient q and expects the rounded one. For 1/3 the
    // nearest value 0x3eaaaaab lies above the true quotient, so mode 3 keeps it, modes 1 and 2
    // step down to 0x3eaaaaaa, and mode 0 steps up from there. The overflowing 2^127 / 0.25 gives
    // the largest finite number in mode 1 but infinity in mode 3.
    const struct {
        uint32_t mode, q, a, b, want;
    } corrections[] = {
        {3, 0x3eaaaaab, 0x3f800000, 0x40400000, 0x3eaaaaab}, {1, 0x3eaaaaab, 0x3f800000, 0x40400000, 0x3eaaaaaa},
        {2, 0x3eaaaaab, 0x3f800000, 0x40400000, 0x3eaaaaaa}, {3, 0x3eaaaaac, 0x3f800000, 0x40400000, 0x3eaaaaab},
        {0, 0x3eaaaaaa, 0x3f800000, 0x40400000, 0x3eaaaaab}, {1, 0x7f000000, 0x7f000000, 0x3e800000, 0x7f7fffff},
        {3, 0x7f000000, 0x7f000000, 0x3e800000, 0x7f800000}, {3, 0x3f800000, 0x40400000, 0x40400000, 0x3f800000},
    };
    for (const auto &c : corrections)
        EXPECT_EQ(cmpbep_emu_vlut_div_it2_f32(c.mode, c.q, c.a, c.b), c.want)
            << c.mode << " " << std::hex << c.q << " " << c.a << " / " << c.b;

    /* Whole divisions through the evaluator's two iterations: correctly rounded. */
    const uint32_t quotients[][3] = {{0x3f800000, 0x40400000, 0x3eaaaaab}, {0x41200000, 0x40e00000, 0x3fb6db6e},
                                     {0x00000001, 0x3f800000, 0x00000001}, {0x7f7fffff, 0x3f000000, 0x7f800000},
                                     {0xc0a00000, 0x40000000, 0xc0200000}};
    // The smallest subnormal over 1 shows the scaling undone without loss: 2^-109 / 2^40 is 2^-149
    // again.
    for (const auto &q : quotients) {
        uint32_t a[4] = {q[0], 0, 0, 0}, b[4] = {q[1], 0, 0, 0}, rec[4], out[4];
        ASSERT_EQ(cmpbep_emu_lut_eval(20, a, b, rec, 3), 0);
        // The whole record goes in as the first operand, so its code, scaled operands and
        // reciprocal must stay in the lanes where code 20 put them.
        ASSERT_EQ(cmpbep_emu_lut_eval(-10, rec, b, out, 3), 0);
        EXPECT_EQ(out[0], q[2]) << std::hex << q[0] << " / " << q[1];
    }

    // Code 2 asks for the correction step. Lane 1 is then used as the operand and lane 2 is the
    // uncorrected root.
    cmpbep_emu_vlut_sqrt_it1_f32(0x40000000, r);
    EXPECT_EQ(r[0], 2u);
    EXPECT_EQ(r[2], cmpbep_emu_vlut_sqrt_f32(0x40000000));
    EXPECT_EQ(cmpbep_emu_vlut_sqrt_it2_f32(3, r[1], r[2]), 0x3fb504f3u);
    // An estimate one unit too high or too low must be brought to the same nearest value, so the
    // result does not depend on the table's last bit.
    EXPECT_EQ(cmpbep_emu_vlut_sqrt_it2_f32(3, 0x40000000, 0x3fb504f4), 0x3fb504f3u);
    EXPECT_EQ(cmpbep_emu_vlut_sqrt_it2_f32(3, 0x40000000, 0x3fb504f2), 0x3fb504f3u);
    // 0x3fb504f3 lies just below the square root of 2, so mode 0, which rounds up, moves to the
    // next value.
    EXPECT_EQ(cmpbep_emu_vlut_sqrt_it2_f32(0, 0x40000000, 0x3fb504f3), 0x3fb504f4u);
    // An exact root must stay put: the remainder is zero and no correction applies.
    EXPECT_EQ(cmpbep_emu_vlut_sqrt_it2_f32(3, 0x40800000, 0x40000000), 0x40000000u);
    // A negative operand is settled at once with code 0 and the same NaN as the one-step square
    // root. -0 keeps its sign.
    cmpbep_emu_vlut_sqrt_it1_f32(0xbf800000, r);
    EXPECT_EQ(r[0], 0u);
    EXPECT_EQ(r[1], 0x7fcc0000u);
    cmpbep_emu_vlut_sqrt_it1_f32(0x80000000, r);
    EXPECT_EQ(r[1], 0x80000000u);
}

// The first step reduces the arguments to a ratio of at most 1 and a code for the octant; the
// second evaluates the arc tangent and applies that code.
TEST(cmpbe_emul_lut, atan2_iterations)
{
    // With t the arc tangent of the ratio, code 8 gives t, 10 gives pi - t, 12 gives pi/2 - t and
    // 14 gives pi/2 + t; adding 1 negates. Codes from 16 do the same in half turns, so 18 at ratio
    // 1 is 1 - 0.25 = 0.75. A ratio above 1 is held at 1: code 8 with 2 gives pi/4. Code 9 leaves
    // the sign of a NaN alone.
    const struct {
        uint32_t code, x, want;
    } cases[] = {
        {8, 0x40000000, 0x3f490fdb},  {9, 0x40000000, 0xbf490fdb},  {16, 0x3f800000, 0x3e800000},
        {10, 0x3f800000, 0x4016cbe4}, {14, 0x3f800000, 0x4016cbe4}, {12, 0x3f800000, 0x3f490fdb},
        {8, 0x3f000000, 0x3eed6338},  {10, 0x3f000000, 0x402b6374}, {12, 0x3f000000, 0x3f8db70d},
        {14, 0x3f000000, 0x40023454}, {16, 0x3f000000, 0x3e172029}, {8, 0x39000000, 0x39000000},
        {16, 0x39000000, 0x3822f983}, {9, 0x7f800001, 0x7fc00001},  {8, 0, 0},
        {12, 0, 0x3fc90fdb},          {18, 0x3f800000, 0x3f400000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cmpbep_emu_vlut_atan2_it2_f32(c.code, c.x), c.want) << c.code << " " << std::hex << c.x;

    uint32_t r[4];
    cmpbep_emu_vlut_atan2_it1_f32(0x3f800000, 0x40000000, r); /* atan2(1, 2): ratio 1/2 */
    EXPECT_EQ(r[0], 8u);
    EXPECT_EQ(cmpbep_emu_vlut_atan2_it2_mul_f32(r[0], r[2], r[3]), 0x3eed6338u);
    // |y| exceeds |x|, so the ratio is again 1/2. Code 13 is 12 for the swap plus 1 for the sign:
    // -(pi/2 - 0.4636) = -1.1071.
    cmpbep_emu_vlut_atan2_it1_f32(0xc0000000, 0x3f800000, r); /* atan2(-2, 1): swapped */
    EXPECT_EQ(r[0], 13u);
    EXPECT_EQ(cmpbep_emu_vlut_atan2_it2_mul_f32(r[0], r[2], r[3]), 0xbf8db70du);
    // Two zeros would make the ratio 0/0. The factors 0 and 1 are supplied instead, so the product
    // is a plain 0.
    cmpbep_emu_vlut_atan2_it1_f32(0, 0, r);
    EXPECT_EQ(r[2], 0u);
    EXPECT_EQ(r[3], 0x3f800000u);
    // Two infinities count as equal, so the ratio starts from 1 and not from a NaN.
    cmpbep_emu_vlut_atan2_it1_f32(0x7f800000, 0x7f800000, r);
    EXPECT_EQ(r[2], 0x3f800000u);
    // A NaN travels as a factor: 1 in lane 2 leaves the payload in lane 3 to pass through the
    // multiplication.
    cmpbep_emu_vlut_atan2_it1_f32(0x7fc00000, 0x3f800000, r);
    EXPECT_EQ(r[2], 0x3f800000u);
    EXPECT_EQ(r[3], 0x7fc00000u);
    cmpbep_emu_vlut_atan2pi_it1_f32(0x7f000000, 0x7f000000, r); /* scaled down, equal */
    EXPECT_EQ(r[0], 16u);
    EXPECT_EQ(r[2], 0x3f800000u);
}

// The evaluator takes a code, two four-lane operands, the output and a modifier, and returns 0 on
// success. Out is filled with distinct values first, so code 0 can be seen to leave it alone and
// code 2 to clear every lane.
TEST(cmpbe_emul_lut, evaluator_codes)
{
    uint32_t out[4] = {1, 2, 3, 4};
    const uint32_t z[4] = {0, 0, 0, 0};
    ASSERT_EQ(cmpbep_emu_lut_eval(0, z, z, out, 3), 0);
    EXPECT_EQ(out[3], 4u);
    ASSERT_EQ(cmpbep_emu_lut_eval(2, z, z, out, 3), 0);
    EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0u);

    // Code 6 multiplies lane by lane, but a zero factor yields +0: 2 * 4 = 8 and 3 * 2 = 6, while
    // -0 * 1 gives +0 where an ordinary product would give -0.
    const uint32_t a6[4] = {0, 0x40000000, 0x80000000, 0x40400000}, b6[4] = {0x40a00000, 0x40800000, 0x3f800000,
                                                                               0x40000000};
    ASSERT_EQ(cmpbep_emu_lut_eval(6, a6, b6, out, 3), 0);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0x41000000u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(out[3], 0x40c00000u);
    // The exact product (1 + 2^-23)(1 - 2^-24) is a little under 1 + 2^-24, between two
    // neighbouring values. Modifier 0 therefore rounds up to 0x3f800001 and modifier 1 down to
    // 0x3f800000, which proves that the modifier reaches the arithmetic.
    const uint32_t a3[4] = {0x3f800001, 0x3f800001, 0x3f800001, 0x3f800001}, b3[4] = {0x3f7fffff, 0x3f7fffff,
                                                                                       0x3f7fffff, 0x3f7fffff};
    ASSERT_EQ(cmpbep_emu_lut_eval(3, a3, b3, out, 0), 0);
    EXPECT_EQ(out[0], 0x3f800001u);
    ASSERT_EQ(cmpbep_emu_lut_eval(3, a3, b3, out, 1), 0);
    EXPECT_EQ(out[0], 0x3f800000u);

    /* One-lane codes write all four lanes. */
    const struct {
        // Most rows need only a0. Code 22 uses all three inputs as 2 * 3 + 1 = 7, and code 14
        // takes the fraction, the integer exponent and the original operand of the split 2^x.
        int32_t code;
        uint32_t a0, a1, b0, want;
    } lanes[] = {
        {16, 0x41200000, 0, 0, 0x40549a78},         {21, 0x3f000000, 0, 0, 0x3fb504f3},
        {30, 0x40800000, 0, 0, 0x40000000},         {24, 0x40400000, 0, 0, 0x3eaaaaab},
        {25, 0x40800000, 0, 0, 0x3f000000},         {35, 0x41000000, 0, 0, 0x40000000},
        {26, 0x3e800000, 0, 0xc0000000, 0x40000000}, {26, 0x3e800000, 0, 0x7fc00000, 0x40800000},
        {22, 0x40000000, 0x40400000, 0x3f800000, 0x40e00000}, {14, 0, 1, 0x3f800000, 0x40000000},
        {27, 0x3f000000, 0, 0, 0x3f800000},         {17, 0x3f800000, 0, 0, 0xbf800000},
        {-2, 0, 0, 0, 0x3f800000},                  {-2, 0x3f800000, 0, 0, 0x402df854},
        {-3, 0x40000000, 0, 0, 0x42c80000},         {-5, 0x3e800000, 0, 0, 0x3f800000},
        {-5, 0x7f800000, 0, 0, 0x7fdc0000},         {-8, 0x3f800000, 0, 0, 0x3fc90fdb},
        {-9, 0x3f800000, 0, 0, 0},                  {-4, 0, 0, 0, 0},
    };
    for (const auto &c : lanes) {
        uint32_t a[4] = {c.a0, c.a1, 0, 0}, b[4] = {c.b0, 0, 0, 0};
        ASSERT_EQ(cmpbep_emu_lut_eval(c.code, a, b, out, 3), 0) << c.code;
        EXPECT_EQ(out[0], c.want) << c.code << " " << std::hex << c.a0;
        // Out is not cleared between rows, so a lane that was not written would normally still
        // show the previous row's value.
        EXPECT_TRUE(out[1] == out[0] && out[2] == out[0] && out[3] == out[0]) << c.code;
    }

    /* asin and acos of 0.5 in half turns: 1/6 and 1/3 within a unit (the
     * sequence rounds 1 - x^2, its square root and the ratio). */
    const uint32_t half[4] = {0x3f000000, 0, 0, 0};
    ASSERT_EQ(cmpbep_emu_lut_eval(-6, half, z, out, 3), 0);
    // The subtraction is unsigned, so only 0x3e2aaaaa and 0x3e2aaaab pass; any smaller value wraps
    // to a huge difference and fails.
    EXPECT_LE(out[0] - 0x3e2aaaaau, 1u);
    ASSERT_EQ(cmpbep_emu_lut_eval(-7, half, z, out, 3), 0);
    EXPECT_LE(out[0] - 0x3eaaaaaau, 1u);

    /* Second iterations: a finished record, +0 from -10 with code 0. */
    const uint32_t done[4] = {0, 0x12345678, 0, 0};
    // On a finished record, code 32 copies lane 1 to the result, whereas -10 below ignores lane 1
    // and returns +0.
    ASSERT_EQ(cmpbep_emu_lut_eval(32, done, z, out, 3), 0);
    EXPECT_EQ(out[2], 0x12345678u);
    ASSERT_EQ(cmpbep_emu_lut_eval(-10, done, z, out, 3), 0);
    EXPECT_EQ(out[0], 0u);
    /* sin and cos of any argument through codes 18, 29 and 19. */
    const uint32_t x1[4] = {0x3f800000, 0, 0, 0};
    uint32_t t[4];
    // The reduced argument fills only lanes 0 and 1. One record serves both sine and cosine, so
    // the reduction is done once.
    ASSERT_EQ(cmpbep_emu_lut_eval(18, x1, z, t, 3), 0);
    EXPECT_EQ(t[2] | t[3], 0u);
    ASSERT_EQ(cmpbep_emu_lut_eval(29, t, z, out, 3), 0);
    EXPECT_EQ(out[0], 0x3f576aa4u); /* sin(1) */
    ASSERT_EQ(cmpbep_emu_lut_eval(19, t, z, out, 3), 0);
    EXPECT_EQ(out[0], 0x3f0a5140u); /* cos(1) */
}

TEST(cmpbe_emul_lut, evaluator_refuses_unknown_codes)
{
    /* An unknown code, modifier or second-iteration code is a returned
     * failure: out keeps its contents and nothing is printed. */
    const uint32_t a[4] = {0x3f800000, 0, 0, 0}, b[4] = {0, 0, 0, 0};
    // The list mixes gaps between valid codes, values just past either end, and the most negative
    // integer, where negating the code would overflow.
    const int32_t bad_codes[] = {7, 8, 13, -1, -11, 37, 100, INT32_MIN};
    uint32_t out[4] = {9, 9, 9, 9};
    // Capture must be ended by GetCapturedStdout, so the checks in between are EXPECT: an ASSERT
    // would leave the test early with stdout still redirected.
    testing::internal::CaptureStdout();
    for (int32_t code : bad_codes)
        EXPECT_EQ(cmpbep_emu_lut_eval(code, a, b, out, 3), CMPBEP_EMU_LUT_INVALID) << code;
    // Code 16 is accepted with modifier 3, so only the modifier can cause this refusal.
    EXPECT_EQ(cmpbep_emu_lut_eval(16, a, b, out, 4), CMPBEP_EMU_LUT_INVALID);
    EXPECT_EQ(cmpbep_emu_lut_eval(9, a, b, out, 4), CMPBEP_EMU_LUT_INVALID);
    // Here the evaluator's code is valid but the code inside the record is not. 42 and 47 lie
    // directly outside the shortcut range 43 to 46, and 0xffffffff would be -1 if it were read as
    // signed.
    for (uint32_t k : {3u, 24u, 31u, 36u, 42u, 47u, 0xffffffffu}) {
        const uint32_t rec[4] = {k, 0x3f800000, 0x3f800000, 0x3f800000};
        EXPECT_EQ(cmpbep_emu_lut_eval(32, rec, b, out, 3), CMPBEP_EMU_LUT_INVALID) << k;
        EXPECT_EQ(cmpbep_emu_lut_eval(-10, rec, b, out, 3), CMPBEP_EMU_LUT_INVALID) << k;
    }
    // Code 2 is a proper square root record, but -10 finishes divisions only and must not accept
    // it.
    const uint32_t sqrt_rec[4] = {2, 0x40000000, 0x3fb504f3, 0};
    EXPECT_EQ(cmpbep_emu_lut_eval(-10, sqrt_rec, b, out, 3), CMPBEP_EMU_LUT_INVALID);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Checked after all the refused calls, so a write by any one of them that was not undone would
    // show.
    for (uint32_t v : out)
        EXPECT_EQ(v, 9u);
}

// Results carry only binary32 precision: 1/3 is 0x3fd5555560000000, the widened 0x3eaaaaab.
// Subnormals count as zeros of the same sign on input, so the smallest one gives infinity, and on
// output, so 1 / 2^1023 gives 0. The invalid NaN of the reciprocal square root is 0x7fd00000
// widened.
TEST(cmpbe_emul_lut, binary64_references)
{
    const struct {
        uint64_t (*fn)(uint64_t);
        uint64_t x, want;
    } cases[] = {
        {cmpbep_emu_frcp_f64, 0x3ff0000000000000ull, 0x3ff0000000000000ull},
        {cmpbep_emu_frcp_f64, 0x4008000000000000ull, 0x3fd5555560000000ull},
        {cmpbep_emu_frcp_f64, 0x7fe0000000000000ull, 0ull},
        {cmpbep_emu_frcp_f64, 0x0000000000000001ull, 0x7ff0000000000000ull},
        {cmpbep_emu_frcp_f64, 0x8000000000000000ull, 0xfff0000000000000ull},
        {cmpbep_emu_frcp_f64, 0xfff0000000000000ull, 0x8000000000000000ull},
        {cmpbep_emu_frcp_f64, 0x7ff0000000000001ull, 0x7ff8000000000001ull},
        {cmpbep_emu_frcp_f64, 0xc000000000000000ull, 0xbfe0000000000000ull},
        {cmpbep_emu_frsq_f64, 0x4010000000000000ull, 0x3fe0000000000000ull},
        {cmpbep_emu_frsq_f64, 0x4000000000000000ull, 0x3fe6a09e60000000ull},
        {cmpbep_emu_frsq_f64, 0xbff0000000000000ull, 0x7ffa000000000000ull},
        {cmpbep_emu_frsq_f64, 0x7ff0000000000000ull, 0ull},
        {cmpbep_emu_frsq_f64, 0x8000000000000001ull, 0xfff0000000000000ull},
        {cmpbep_emu_frsq_f64, 0x0000000000000000ull, 0x7ff0000000000000ull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.x), c.want) << std::hex << c.x;
}

/* The two data files (the hardware's coefficient rows, then the fitted
 * rest): rows in order, the known rows where they belong. */
struct seg_row {
    // The row's stated position in its table, kept so it can be compared with the position where
    // it actually lands.
    int entry;
    // 64 bits are needed, since some constant terms, such as 2402999530522043, are far beyond 32.
    int64_t c0, c1, c2, c3;
};

TEST(cmpbe_emul_lut, fitted_tables_are_in_order_with_the_known_rows)
{
    /* The model reads the five tables as one array, in this order. */
    std::vector<seg_row> coef, log, rad, turn, sine, flogd;
    // Each row of the five tables appends its table's number here, so the sequence shows how the
    // rows of both files follow one another.
    std::vector<int> order;
// These rows are collected but add nothing to the order, as they are not part of the combined
// array.
#define EMUP_FLOGD(e, a, b, c, d) flogd.push_back({e, a, b, c, d});
// The comma joins both calls into one statement, so each row adds exactly one coefficient entry
// and one order entry.
#define EMUP_COEF(e, a, b, c, d) coef.push_back({e, a, b, c, d}), order.push_back(0);
#define EMUP_LOG(e, a, b, c, d) log.push_back({e, a, b, c, d}), order.push_back(1);
#define EMUP_ATAN_RAD(e, a, b, c, d) rad.push_back({e, a, b, c, d}), order.push_back(2);
#define EMUP_ATAN_TURN(e, a, b, c, d) turn.push_back({e, a, b, c, d}), order.push_back(3);
#define EMUP_SIN(e, a, b, c, d) sine.push_back({e, a, b, c, d}), order.push_back(4);
#include "cmpbe/emul/src/zuno_cmpbe_emul_lut_rows.def"
#include "cmpbe/emul/src/zuno_cmpbe_emul_lut_fitted.def"
#undef EMUP_FLOGD
#undef EMUP_COEF
#undef EMUP_LOG
#undef EMUP_ATAN_RAD
#undef EMUP_ATAN_TURN
#undef EMUP_SIN
    // Equal neighbours are allowed, so this holds exactly when the rows of each table are
    // contiguous and the tables come in the order 0 to 4.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    const struct {
        std::vector<seg_row> *rows;
        size_t size;
    } tables[] = {{&coef, 304}, {&log, 127}, {&rad, 38}, {&turn, 38}, {&sine, 64}, {&flogd, 16}};
    for (const auto &t : tables) {
        // A wrong size ends the test here, which also keeps the indexing below within bounds.
        ASSERT_EQ(t.rows->size(), t.size);
        for (size_t i = 0; i < t.size; ++i)
            EXPECT_EQ((*t.rows)[i].entry, (int)i);
    }
    // The entry number in want doubles as the index to look up. Rows next to a boundary, such as
    // 63 and 64, catch a table that has shifted by one.
    const struct {
        std::vector<seg_row> *rows;
        seg_row want;
    } known[] = {
        {&coef, {0, 4, 1024, 262144, 268435489}},       {&coef, {63, 63, 7815, 1016563, 528611439}},
        {&coef, {64, -54, 4342, -370727, 189812541}},   {&coef, {128, 1, 986, 363408, 268435472}},
        {&coef, {191, 6, 1940, 718993, 531087761}},     {&coef, {192, 12, -1451, 370730, 189812538}},
        {&coef, {255, 2, -372, 186830, 188323789}},     {&coef, {256, 92, -5768, 554831, 213057373}},
        {&coef, {288, 58, -3634, 349522, 134217738}},   {&coef, {303, 11, -1210, 224898, 167323575}},
        {&log, {0, 1967, 6051098, 1549082005, 0}},      {&log, {4, 1970, -6051102, 1549082005, 0}},
        {&log, {5, 30969, 24016191, 1543054443, 50661435307353}},
        {&log, {56, 0, -189097, 1549082005, 0}},
        {&log, {57, 283988, 66878880, 1287548526, 2402999530522043}},
        {&log, {126, 247, 1515734, 775298129, 8994502974593611}},
        {&log, {103, 0, 0, 0, 0}},                      {&log, {123, 0, 0, 0, 0}},
        {&rad, {0, 0, 0, 262144, 4194304}},             {&rad, {7, -344888, -1048222, 33521706, 536696252}},
        {&rad, {8, -336867, -2083741, 33423887, 1072346990}},
        {&rad, {37, 87308, -8650591, 17309692, 13220364267}},
        {&turn, {0, 0, -1, 333772, 5340354}},           {&turn, {7, -439124, -1334637, 42681161, 683342891}},
        {&turn, {8, -428912, -2653102, 42556614, 1365354594}},
        {&turn, {37, 111164, -11014274, 22039385, 16832690581}},
    };
    for (const auto &k : known) {
        const seg_row &r = (*k.rows)[k.want.entry];
        EXPECT_TRUE(r.c0 == k.want.c0 && r.c1 == k.want.c1 && r.c2 == k.want.c2 && r.c3 == k.want.c3)
            << k.want.entry;
    }
    /* Reciprocal, reciprocal square root and 2^x run on the hardware's rows;
     * the others still on fitted ones. */
    EXPECT_EQ(CMPBEP_EMU_LUT_RCP_PROVISIONAL | CMPBEP_EMU_LUT_RSQ_PROVISIONAL | CMPBEP_EMU_LUT_EXP2_PROVISIONAL, 0u);
    // An AND of 1 needs bit 0 set in every one of these flags, just as the OR of 0 above needs
    // every flag to be clear.
    EXPECT_EQ(CMPBEP_EMU_LUT_SQRT_PROVISIONAL & CMPBEP_EMU_LUT_CBRT_PROVISIONAL & CMPBEP_EMU_LUT_LOG2_PROVISIONAL &
                  CMPBEP_EMU_LUT_ATAN2_PROVISIONAL & CMPBEP_EMU_LUT_SIN_PROVISIONAL,
              1u);
}

} // namespace

namespace {

/* FNV-1a over 32-bit words. */
struct word_hash {
    // The starting value must stay as it is, because the expected hashes in both tests below
    // depend on it.
    uint64_t h = 0xcbf29ce484222325ull;
    // Every call folds in eight bytes, lowest first, so a 32-bit value also contributes four zero
    // bytes. Taking the bytes by shifting makes the hash independent of the host's byte order.
    void add(uint64_t v)
    {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 0x100000001b3ull;
        }
    }
};

TEST(cmpbe_emul_lut, binary16_cores_exhaustive)
{
    /* Every binary16 pattern: the reciprocal and reciprocal square root
     * estimates are within the tables' precision of the exact values, keep
     * the special-value rules, and hash to the same value on every build. */
    word_hash h;
    // The counter is 32 bits wide because a 16-bit one could never reach 0x10000 and the loop
    // would not end.
    for (uint32_t v = 0; v < 0x10000; ++v) {
        uint32_t r = cmpbep_emu_frcp_lut_f16(v), s0 = cmpbep_emu_frsq_lut_f16(v, 0), s1 = cmpbep_emu_frsq_lut_f16(v, 1);
        // Hashing comes before any of the continues, so special values are covered too. The order
        // of the three calls is part of the expected hash.
        h.add(r);
        h.add(s0);
        h.add(s1 << 16);
        ASSERT_LE(r, 0xffffu);
        uint32_t mag = v & 0x7fff, sign = v & 0x8000;
        // A NaN is quieted by setting bit 9 and keeps its sign and payload, for example 0x7c01
        // becomes 0x7e01.
        if (mag > 0x7c00) {
            EXPECT_EQ(r, v | 0x200) << std::hex << v;
            continue;
        }
        if (mag == 0x7c00) {
            EXPECT_EQ(r, sign) << std::hex << v;
            continue;
        }
        // Zero gives an infinity of the same sign from both functions; the reciprocal square root
        // of -0 is therefore -infinity, not a NaN.
        if (mag == 0) {
            EXPECT_EQ(r, sign | 0x7c00) << std::hex << v;
            EXPECT_EQ(s0, sign | 0x7c00) << std::hex << v;
            continue;
        }
        // Every binary16 value fits binary32 and double exactly, so the reference below has no
        // conversion error.
        uint32_t x32 = cmpbep_emu_cvt_f16_to_f32(v);
        float xf;
        memcpy(&xf, &x32, 4);
        double x = xf;
        double want = 1.0 / x;
        uint32_t r32 = cmpbep_emu_cvt_f16_to_f32(r);
        float rf;
        memcpy(&rf, &r32, 4);
        // Results outside the normal range are only hashed: there the format cannot hold a
        // relative error of 1/512. For instance 2^-16 has the reciprocal 65536, above the largest
        // finite 65504.
        if (fabs(want) < 65504 && fabs(want) >= 0x1p-14) { /* normal binary16 results */
            EXPECT_NEAR(rf / want, 1.0, 1.0 / 512) << std::hex << v;
        }
        if (sign) {
            // The selector picks the NaN for negative input. 0x7fcc0000 from the square root
            // narrows to 0x7e60, and 0x7fd00000 from the reciprocal square root narrows to 0x7e80.
            EXPECT_EQ(s0, 0x7e60u) << std::hex << v; /* the selector's NaN narrowed */
            EXPECT_EQ(s1, 0x7e80u) << std::hex << v;
        } else {
            uint32_t q32 = cmpbep_emu_cvt_f16_to_f32(s0);
            float qf;
            memcpy(&qf, &q32, 4);
            // No range check is needed: positive inputs run from 2^-24 to 65504, so the results
            // stay between about 2^-8 and 2^12, all normal.
            EXPECT_NEAR(qf * sqrt(x), 1.0, 1.0 / 512) << std::hex << v;
            EXPECT_EQ(s0, s1);
        }
    }
    EXPECT_EQ(h.h, 0xb2a3acc2901e959dull) << std::hex << h.h;
}

TEST(cmpbe_emul_lut, same_bits_on_every_build)
{
    /* Every one-step function, the iterations and the binary64 references on
     * a seeded set of patterns hash to one value: the 64-bit and the i386
     * builds compute the same bits (no host floating point anywhere). */
    word_hash h;
    uint64_t s = 0x5eed;
    for (int i = 0; i < 20000; ++i) {
        // The recurrence wraps modulo 2^64 by unsigned arithmetic, so the sequence of patterns is
        // the same on every platform.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        uint32_t x = (uint32_t)(s >> 32), y = (uint32_t)s;
        uint32_t rec[4];
        h.add(cmpbep_emu_vlut_rcp_f32(x));
        h.add(cmpbep_emu_vlut_rsq_f32(x));
        h.add(cmpbep_emu_vlut_sqrt_f32(x));
        h.add(cmpbep_emu_vlut_cbrt_f32(x));
        h.add(cmpbep_emu_vlut_exp2_f32(x));
        h.add(cmpbep_emu_vlut_log2_f32(x));
        h.add(cmpbep_emu_vlut_sinpi_f32(x));
        h.add(cmpbep_emu_vlut_cospi_f32(x));
        // The top byte of x gives exponents from -128 to 127, and x also serves as the operand
        // that decides special values.
        h.add(cmpbep_emu_exp2_split_f32(y, (int32_t)(x >> 24) - 128, x));
        // The packed result of the reduction is hashed and then used by both second steps, so a
        // change in the reduction shows up in three values.
        uint64_t t = cmpbep_emu_vlut_sincos_it1_f32(x);
        h.add(t);
        h.add(cmpbep_emu_vlut_sin_it2_f32(t));
        h.add(cmpbep_emu_vlut_cos_it2_f32(t));
        cmpbep_emu_vlut_pow_it1_f32(x, y, rec);
        h.add(cmpbep_emu_vlut_pow_it2_mul_f32(rec[0], rec[1], rec[2], rec[3]));
        cmpbep_emu_vlut_div_it1_f32(x, y, rec);
        // The mode is fixed at 3 and the record's code is not consulted, so finished records also
        // pass through this step; only the repeatability of the bits matters here.
        h.add(cmpbep_emu_vlut_div_it2_mul_f32(3, rec[1], rec[2], rec[3]));
        cmpbep_emu_vlut_atan2_it1_f32(x, y, rec);
        h.add(cmpbep_emu_vlut_atan2_it2_mul_f32(rec[0], rec[2], rec[3]));
        // The cast precedes the shift because x is only 32 bits wide, and the shift binds more
        // tightly than the OR, so x becomes the high word.
        h.add(cmpbep_emu_frcp_f64((uint64_t)x << 32 | y));
        h.add(cmpbep_emu_frsq_f64((uint64_t)x << 32 | y));
        // The scale runs from -2000 to 1999; the cast to int32_t before subtracting keeps it from
        // wrapping as unsigned. x % 5 gives values from 0 to 4.
        h.add(cmpbep_emu_fma_mscale_f64((uint64_t)x << 32 | y, (uint64_t)y << 32 | x, s, (int32_t)(y % 4000) - 2000,
                                        x % 5, 0));
    }
    /* (Changes when the fitted tables are regenerated.) */
    EXPECT_EQ(h.h, 0xd451cf7985e54df0ull) << std::hex << h.h;
}

} // namespace
