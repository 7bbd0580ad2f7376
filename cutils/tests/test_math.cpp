/* Narrow float conversions, bit counting and the extent helpers. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <random>

#include <gtest/gtest.h>

#include "cutils/math/zuno_cutils_math.h"

// Compares numeric and bit helpers, and the decoding of compute job extents, with values worked
// out by hand, with compiler results or with one another. The conversion tests build floats from
// raw bit patterns, because signed zeros and NaNs cannot be told apart with an ordinary float
// comparison. Tables cover the rounding and overflow boundaries, and loops then run through whole
// narrow formats or random inputs. The extent tests pack a 48-byte descriptor with make_job,
// decode it with the helpers and hand the result to expect_extent. Random tests use seeded
// generators, so a failure can be repeated.
static float from_bits(uint32_t u)
{
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

static uint32_t to_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// One input with its expected result in four conversions. half rounds ties to even and overflows
// to infinity. half_sat rounds ties away from zero and holds finite overflow at 0x7bff. uf11 and
// uf10 have no sign bit: ties go up, finite overflow stops at the largest finite value, and
// negative numbers give 0.
struct narrow_case {
    uint32_t in; /* float bits */
    uint16_t half, half_sat, uf11, uf10;
};

/* Float bits of the inputs. */
#define F_ONE 0x3f800000u
// Lies midway between half 0x3c00 and 0x3c01, so it separates the two rounding rules: ties to even
// gives 0x3c00, ties away gives 0x3c01.
#define F_ONE_P_2M11 0x3f801000u /* 1 + 2^-11: half tie */
// Lies midway between 0x3c01 and 0x3c02. Here both rules pick 0x3c02, which a conversion that
// merely truncates would miss.
#define F_ONE_P_3M11 0x3f803000u /* 1 + 3 * 2^-11: half tie, odd below */
#define F_2M24 0x33800000u       /* smallest half subnormal */
#define F_2M25 0x33000000u       /* half of it: tie with 0 */
// uf11 has 6 mantissa bits below 2^-14, which makes its smallest step 2^-20. uf10 has 5, so its
// step is 2^-19 and this value is exactly half of it.
#define F_2M20 0x35800000u       /* smallest uf11 subnormal; uf10 tie */
#define F_2M21 0x35000000u       /* uf11 tie */
#define F_2M22 0x34800000u

// Rows sit on and beside the points where a result changes. 65520 is midway between 65504 and
// 65536, so half goes to infinity while half_sat stays at 0x7bff. A true infinity stays infinite
// in both. For NaNs, half keeps the upper payload bits, whereas half_sat reduces them to 0x7e00
// plus the sign.
static const narrow_case narrow_cases[] = {
    /*  in           half    sat     uf11   uf10 */
    {0x00000000u, 0x0000, 0x0000, 0x000, 0x000},
    {0x80000000u, 0x8000, 0x8000, 0x000, 0x000},        /* -0 */
    {F_ONE, 0x3c00, 0x3c00, 0x3c0, 0x1e0},
    {0xbf800000u, 0xbc00, 0xbc00, 0x000, 0x000},        /* -1: unsigned formats give 0 */
    {0x40000000u, 0x4000, 0x4000, 0x400, 0x200},        /* 2 */
    {F_ONE_P_2M11, 0x3c00, 0x3c01, 0x3c0, 0x1e0},
    {F_ONE_P_3M11, 0x3c02, 0x3c02, 0x3c0, 0x1e0},
    {0x3f820000u, 0x3c10, 0x3c10, 0x3c1, 0x1e1},        /* 1 + 2^-6: uf10 tie goes up */
    {0x3f810000u, 0x3c08, 0x3c08, 0x3c1, 0x1e0},        /* 1 + 2^-7: uf11 tie goes up */
    {0x477fe000u, 0x7bff, 0x7bff, 0x7bf, 0x3df},        /* 65504 */
    {0x477fefffu, 0x7bff, 0x7bff, 0x7bf, 0x3df},        /* just below 65520 */
    {0x477ff000u, 0x7c00, 0x7bff, 0x7bf, 0x3df},        /* 65520 */
    {0x477e0000u, 0x7bf0, 0x7bf0, 0x7bf, 0x3df},        /* 65024: largest uf11 */
    {0x477c0000u, 0x7be0, 0x7be0, 0x7be, 0x3df},        /* 64512: largest uf10 */
    {0x47800000u, 0x7c00, 0x7bff, 0x7bf, 0x3df},        /* 65536 */
    {0xc7800000u, 0xfc00, 0xfbff, 0x000, 0x000},        /* -65536 */
    {0x7f7fffffu, 0x7c00, 0x7bff, 0x7bf, 0x3df},        /* FLT_MAX */
    {0x7f800000u, 0x7c00, 0x7c00, 0x7c0, 0x3e0},        /* +inf */
    {0xff800000u, 0xfc00, 0xfc00, 0x000, 0x000},        /* -inf */
    {0x7fc00000u, 0x7e00, 0x7e00, 0x7e0, 0x3f0},        /* NaN */
    {0xffc00000u, 0xfe00, 0xfe00, 0x7e0, 0x3f0},        /* -NaN */
    {0x7f800001u, 0x7e00, 0x7e00, 0x7e0, 0x3f0},        /* signalling NaN */
    {0xffc02000u, 0xfe01, 0xfe00, 0x7e0, 0x3f0},        /* NaN payload bit 13 */
    {0x7fffffffu, 0x7fff, 0x7e00, 0x7e0, 0x3f0},
    {F_2M24, 0x0001, 0x0001, 0x000, 0x000},
    {0xb3800000u, 0x8001, 0x8001, 0x000, 0x000},        /* -2^-24 */
    {F_2M25, 0x0000, 0x0001, 0x000, 0x000},             /* tie: even vs away */
    {0xb3000000u, 0x8000, 0x8001, 0x000, 0x000},
    {0x33000001u, 0x0001, 0x0001, 0x000, 0x000},        /* just above the tie */
    {0x32ffffffu, 0x0000, 0x0000, 0x000, 0x000},        /* just below half */
    {0x33c00000u, 0x0002, 0x0002, 0x000, 0x000},        /* 3 * 2^-25: tie to even 2 */
    {0x387fe000u, 0x0400, 0x0400, 0x040, 0x020},        /* 2^-14 - 2^-25: carries to the smallest normal */
    {0x38800000u, 0x0400, 0x0400, 0x040, 0x020},        /* 2^-14 */
    {F_2M20, 0x0010, 0x0010, 0x001, 0x001},             /* uf10 tie goes up */
    {F_2M21, 0x0008, 0x0008, 0x001, 0x000},             /* uf11 tie goes up */
    {F_2M22, 0x0004, 0x0004, 0x000, 0x000},
    {0x34ffffffu, 0x0008, 0x0008, 0x000, 0x000},        /* below half of uf11's smallest */
    {0x00000001u, 0x0000, 0x0000, 0x000, 0x000},        /* float subnormal */
    {0x80400000u, 0x8000, 0x8000, 0x000, 0x000},
};

TEST(cutils_cmath, narrowing_table)
{
    for (const narrow_case &c : narrow_cases) {
        float f = from_bits(c.in);
        // EXPECT rather than ASSERT, so one wrong row does not hide the others. The message
        // carries the input bits in hex, which is the form to look up in the table.
        EXPECT_EQ(cmath_float_to_half(f), c.half) << std::hex << c.in;
        EXPECT_EQ(cmath_float_to_half_saturate(&f), c.half_sat) << std::hex << c.in;
        EXPECT_EQ(cmath_float_to_uf11(&f), c.uf11) << std::hex << c.in;
        EXPECT_EQ(cmath_float_to_uf10(&f), c.uf10) << std::hex << c.in;
    }
}

TEST(cutils_cmath, float_to_half_matches_the_compiler_conversion)
{
    /* The compiler's own float-to-half conversion rounds to nearest even;
     * NaNs aside, the results must agree bit for bit. */
    std::mt19937 rng(7);
    // Even rounds use raw 32-bit patterns and odd rounds are steered towards exponents that matter
    // to a half.
    for (int i = 0; i < 2000000; ++i) {
        uint32_t u = rng();
        if (i & 1) /* bias towards the half range */
            u = (u & 0x807fffffu) | ((uint32_t)(96 + (u >> 23) % 48) << 23);
        // On odd rounds the sign and mantissa are kept and the exponent field is replaced by 96 to
        // 143, that is 2^-31 to 2^16. This spans results that vanish, half subnormals, normals and
        // overflow. Raw patterns alone would land there less than a fifth of the time.
        float f = from_bits(u);
        if (isnan(f))
            continue;
        _Float16 ref = (_Float16)f;
        uint16_t ref_bits;
        memcpy(&ref_bits, &ref, 2);
        // Such an input is far below 2^-25, so only its sign can survive: 0x80400000 must give
        // 0x8000.
        if (fpclassify(f) == FP_SUBNORMAL)
            ref_bits &= 0x8000; /* float subnormals flush to zero here */
        // ASSERT stops at the first mismatch, which keeps a broken conversion from printing up to
        // two million failures.
        ASSERT_EQ(cmath_float_to_half(f), ref_bits) << std::hex << u;
    }
}

// A narrow value and the float it widens to, given as bits because the widening functions return a
// uint32_t pattern and not a float. The uf11 and uf10 values use the low 11 and 10 bits of in.
struct widen_case {
    uint16_t in;
    uint32_t out;
};

// Widening is exact for numbers, subnormals included: 0x03ff is 1023 * 2^-24, which a float holds
// as the normal value 0x387fc000. NaNs lose their payload and keep their sign, so 0x7c01 gives
// 0x7fc00000 and 0xfdff gives 0xffc00000.
static const widen_case half_widen_cases[] = {
    {0x0000, 0x00000000u}, {0x8000, 0x80000000u}, {0x3c00, 0x3f800000u}, {0xc000, 0xc0000000u},
    {0x7bff, 0x477fe000u}, {0x0001, 0x33800000u}, /* 2^-24 exactly */
    {0x8001, 0xb3800000u}, {0x03ff, 0x387fc000u}, /* largest subnormal */
    {0x0200, 0x38000000u}, {0x0400, 0x38800000u}, {0x7c00, 0x7f800000u}, {0xfc00, 0xff800000u},
    {0x7e00, 0x7fc00000u}, {0xfe00, 0xffc00000u}, {0x7c01, 0x7fc00000u}, {0xfdff, 0xffc00000u},
};

// 0x03f is the largest subnormal, 63 * 2^-20, and 0x040 the smallest normal, 2^-14. The two rows
// check that the subnormal and normal paths meet without a gap.
static const widen_case uf11_widen_cases[] = {
    {0x000, 0x00000000u}, {0x3c0, 0x3f800000u}, {0x001, 0x35800000u}, {0x03f, 0x387c0000u},
    {0x040, 0x38800000u}, {0x7bf, 0x477e0000u}, {0x7c0, 0x7f800000u}, {0x7c1, 0x7fc00000u},
    {0x7ff, 0x7fc00000u},
};

// The same boundaries with one mantissa bit less: 0x01f is 31 * 2^-19, 0x020 is 2^-14 and 0x3df is
// 64512.
static const widen_case uf10_widen_cases[] = {
    {0x000, 0x00000000u}, {0x1e0, 0x3f800000u}, {0x001, 0x36000000u}, {0x01f, 0x38780000u},
    {0x020, 0x38800000u}, {0x3df, 0x477c0000u}, {0x3e0, 0x7f800000u}, {0x3e1, 0x7fc00000u},
};

TEST(cutils_cmath, widening_tables)
{
    // Results are compared as integers, since a NaN row compared as floats would never be equal to
    // itself.
    for (const widen_case &c : half_widen_cases)
        EXPECT_EQ(cmath_half_to_float(&c.in), c.out) << std::hex << c.in;
    for (const widen_case &c : uf11_widen_cases)
        EXPECT_EQ(cmath_uf11_to_float(&c.in), c.out) << std::hex << c.in;
    for (const widen_case &c : uf10_widen_cases)
        EXPECT_EQ(cmath_uf10_to_float(&c.in), c.out) << std::hex << c.in;
}

TEST(cutils_cmath, every_narrow_value_survives_a_round_trip)
{
    // The counter is wider than the format on purpose: a uint16_t would wrap from 0xffff to 0 and
    // never reach the limit.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        uint16_t v = (uint16_t)h;
        float f = from_bits(cmath_half_to_float(&v));
        EXPECT_EQ(cmath_f16_is_nan(&v), isnan(f) ? 1 : 0) << h;
        // Widening drops a NaN's payload, so a NaN returns as 0x7e00 with its sign: 0xfdff goes to
        // 0xffc00000 and comes back as 0xfe00. Other patterns must come back unchanged.
        uint16_t expected = cmath_f16_is_nan(&v) ? (uint16_t)((h & 0x8000) | 0x7e00) : v;
        ASSERT_EQ(cmath_float_to_half(f), expected) << std::hex << h;
        // The saturating form has the same expected value, because a widened half needs neither
        // rounding nor clamping on the way back.
        uint16_t expected_sat = expected;
        ASSERT_EQ(cmath_float_to_half_saturate(&f), expected_sat) << std::hex << h;
    }
    // 0x800 covers all 11 bits. With no sign bit, there is a single NaN result, 0x7e0, whatever
    // the payload was.
    for (uint16_t v = 0; v < 0x800; ++v) {
        float f = from_bits(cmath_uf11_to_float(&v));
        EXPECT_EQ(cmath_uf11_is_nan(&v), isnan(f) ? 1 : 0) << v;
        ASSERT_EQ(cmath_float_to_uf11(&f), cmath_uf11_is_nan(&v) ? 0x7e0 : v) << std::hex << v;
    }
    for (uint16_t v = 0; v < 0x400; ++v) {
        float f = from_bits(cmath_uf10_to_float(&v));
        EXPECT_EQ(cmath_uf10_is_nan(&v), isnan(f) ? 1 : 0) << v;
        ASSERT_EQ(cmath_float_to_uf10(&f), cmath_uf10_is_nan(&v) ? 0x3f0 : v) << std::hex << v;
    }
}

TEST(cutils_cmath, f32_is_nan)
{
    const uint32_t nans[] = {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0x7fffffffu};
    // The infinities matter most here: they share the all-ones exponent with NaNs and differ only
    // in their zero mantissa. 0x7f7fffff is the largest finite float, just below them.
    const uint32_t others[] = {0x7f800000u, 0xff800000u, 0x00000000u, 0x7f7fffffu, 0x3f800000u};
    for (uint32_t u : nans) {
        float f = from_bits(u);
        EXPECT_EQ(cmath_f32_is_nan(&f), 1) << std::hex << u;
    }
    for (uint32_t u : others) {
        float f = from_bits(u);
        EXPECT_EQ(cmath_f32_is_nan(&f), 0) << std::hex << u;
    }
    (void)to_bits;
}

// Zero is checked by fixed values, because the compiler's clz and ctz builtins are undefined for
// it. Note the asymmetry callers have to know: the leading count of 0 is the full width, but the
// trailing count is 0.
TEST(cutils_bits, counting_matches_the_builtins)
{
    EXPECT_EQ(cutils_clz32(0), 32);
    EXPECT_EQ(cutils_clz64(0), 64);
    EXPECT_EQ(cutils_ctz32(0), 0);
    EXPECT_EQ(cutils_popcount32(0), 0);
    EXPECT_EQ(cutils_popcount32(0xffffffffu), 32);
    for (int b = 0; b < 32; ++b) {
        uint32_t v = 1u << b;
        EXPECT_EQ(cutils_clz32(v), 31 - b);
        EXPECT_EQ(cutils_ctz32(v), b);
        // Filling the bits below the top one must not change the leading count: for b = 5, 32 | 31
        // is 63 and the count stays 26.
        EXPECT_EQ(cutils_clz32(v | (v - 1)), 31 - b);
        // A second set bit above the lowest must not change the trailing count. For b = 31 the
        // shifted bit drops out of the unsigned word and v stands alone.
        EXPECT_EQ(cutils_ctz32(v | (v << 1)), b);
    }
    for (int b = 0; b < 64; ++b)
        EXPECT_EQ(cutils_clz64(1ull << b), 63 - b);
    std::mt19937_64 rng(3);
    for (int i = 0; i < 100000; ++i) {
        // The random shift varies the bit length. Unshifted 64-bit draws would have their top bit
        // set half the time and would rarely test long runs of leading zeros.
        uint64_t v = rng() >> (rng() % 64);
        uint32_t w = (uint32_t)v;
        if (!v || !w)
            continue;
        ASSERT_EQ(cutils_clz64(v), __builtin_clzll(v));
        ASSERT_EQ(cutils_clz32(w), __builtin_clz(w));
        ASSERT_EQ(cutils_ctz32(w), __builtin_ctz(w));
        ASSERT_EQ(cutils_popcount32(w), __builtin_popcount(w));
    }
}

/* ---- Extents ----------------------------------------------------------- */

/* A compute job descriptor as far as the extent helpers read it. */
struct job_bytes {
    uint8_t b[48];
};

// Packs six sizes, each stored minus one, into the 32-bit word at byte 32. The first field starts
// at bit 0 and split gives the start bits of the other five. Values are not masked, so the caller
// must leave each field wide enough. Local 8x1x1 with counts 4x2x1 and splits 3, 3, 3, 5, 6 gives
// 7 | 3 << 3 | 1 << 5 = 0x3f.
static job_bytes make_job(const uint32_t local[3], const uint32_t count[3], const uint32_t split[5],
                          uint32_t split6, uint32_t split4)
{
    job_bytes j;
    memset(j.b, 0xa5, sizeof(j.b)); /* bytes the helpers must ignore */
    uint32_t values[6] = {local[0] - 1, local[1] - 1, local[2] - 1, count[0] - 1, count[1] - 1, count[2] - 1};
    uint32_t lo[6] = {0, split[0], split[1], split[2], split[3], split[4]};
    uint32_t word = 0;
    // A start of 32 marks an empty field past the end of the word. It is skipped because shifting
    // a 32-bit value by 32 is undefined.
    for (int i = 0; i < 6; ++i)
        word |= lo[i] < 32 ? values[i] << lo[i] : 0;
    // The first three starts take 5 bits each. The last two take 6 bits in the next half-word, so
    // they can hold 32, and split4 fills its top 4 bits.
    uint16_t w36 = (uint16_t)(split[0] | split[1] << 5 | split[2] << 10);
    uint16_t w38 = (uint16_t)(split[3] | split[4] << 6 | split4 << 12);
    uint32_t w40;
    memcpy(&w40, j.b + 40, 4);
    // split6 occupies the top 6 bits; the 26 bits below keep the filler pattern.
    w40 = (w40 & 0x03ffffffu) | split6 << 26;
    memcpy(j.b + 32, &word, 4);
    memcpy(j.b + 36, &w36, 2);
    memcpy(j.b + 38, &w38, 2);
    memcpy(j.b + 40, &w40, 4);
    return j;
}

static void expect_extent(const cutils_extent &e, uint64_t x, uint64_t y, uint64_t z, const char *what)
{
    EXPECT_EQ(e.x, x) << what;
    EXPECT_EQ(e.y, y) << what;
    EXPECT_EQ(e.z, z) << what;
}

TEST(cutils_extent, local_8x1x1_counts_4x2x1)
{
    const uint32_t local[3] = {8, 1, 1}, count[3] = {4, 2, 1}, split[5] = {3, 3, 3, 5, 6};
    job_bytes j = make_job(local, count, split, 4, 3);
    cutils_extent e;

    // Four bits take all 3 bits of local x and the lower of the 2 bits of count x: 8 * 2 = 16.
    cutils_extent_from_bits(j.b, 4, &e);
    expect_extent(e, 16, 1, 1, "4 bits");
    cutils_extent_from_bits(j.b, 0, &e);
    expect_extent(e, 1, 1, 1, "0 bits");
    cutils_extent_from_bits(j.b, 3, &e);
    expect_extent(e, 8, 1, 1, "3 bits");
    cutils_extent_from_bits(j.b, 5, &e);
    expect_extent(e, 32, 1, 1, "5 bits");
    // The sixth bit belongs to count y, so the extent starts to grow along y once x is complete.
    cutils_extent_from_bits(j.b, 6, &e);
    expect_extent(e, 32, 2, 1, "6 bits");
    cutils_extent_total(j.b, &e);
    expect_extent(e, 32, 2, 1, "total");
    cutils_extent_from_split(j.b, &e);
    expect_extent(e, 16, 1, 1, "split 4");
    cutils_extent_from_small_split(j.b, &e);
    expect_extent(e, 8, 1, 1, "small split 3");
    // The total 32x2x1 divided by the 16x1x1 split extent gives 2x2x1.
    cutils_extent_blocks_per_axis(j.b, &e);
    expect_extent(e, 2, 2, 1, "blocks per axis");

    uint64_t blocks = 0, size = 0;
    // Blocks are the product of the axes, 2 * 2 * 1 = 4, and size is the invocations in one block,
    // 16. Together they cover all 64.
    cutils_extent_block_count(j.b, &blocks, &size);
    EXPECT_EQ(blocks, 4u);
    EXPECT_EQ(size, 16u);
}

TEST(cutils_extent, partial_field_depends_on_the_bits_above_the_cut)
{
    // All starts at bit 3 give local x three bits and leave the other fields empty, so the cut at
    // bit 2 falls inside local x.
    const uint32_t split[5] = {3, 3, 3, 3, 3};
    const uint32_t ones[3] = {1, 1, 1};
    cutils_extent e;
    /* Local x 3 (value 0b010): nothing at bit 2 or above, so the whole
     * field counts. */
    const uint32_t three[3] = {3, 1, 1};
    job_bytes j = make_job(three, ones, split, 0, 0);
    cutils_extent_from_bits(j.b, 2, &e);
    expect_extent(e, 3, 1, 1, "local 3");
    /* Local x 5 (value 0b100): bit 2 is set, so the low two bits span 4. */
    const uint32_t five[3] = {5, 1, 1};
    j = make_job(five, ones, split, 0, 0);
    cutils_extent_from_bits(j.b, 2, &e);
    expect_extent(e, 4, 1, 1, "local 5");
}

TEST(cutils_extent, full_word_does_not_overflow)
{
    /* Every bit in local x and count x: 2^32 invocations along x. */
    const uint32_t split[5] = {16, 16, 16, 32, 32};
    // Both fields hold 0xffff and fill the word. The result 2^32 no longer fits 32 bits, which is
    // why extents are compared as uint64_t.
    const uint32_t local[3] = {0x10000, 1, 1}, count[3] = {0x10000, 1, 1};
    job_bytes j = make_job(local, count, split, 32, 0);
    cutils_extent e;
    cutils_extent_total(j.b, &e);
    expect_extent(e, 1ull << 32, 1, 1, "2^32");
    uint64_t blocks, size;
    cutils_extent_block_count(j.b, &blocks, &size);
    EXPECT_EQ(blocks, 1u);
    EXPECT_EQ(size, 1ull << 32);

    /* Split positions out of order or past the word are clamped. */
    job_bytes bad;
    // All ones make the 5-bit starts 31 and the 6-bit starts 63, beyond the 32-bit word.
    memset(bad.b, 0xff, sizeof(bad.b));
    cutils_extent_total(bad.b, &e);
    cutils_extent_blocks_per_axis(bad.b, &e);
    cutils_extent_from_small_split(bad.b, &e);
}

/* Dims read once give every extent the per-call decoder gives, for any
 * descriptor bytes (field boundaries out of order or past the word
 * included) and any bit count. */
TEST(cutils_extent, dims_read_once_give_the_per_call_extents)
{
    // Base 0 accepts decimal or 0x-prefixed seeds, so the decimal seed from a failure message can
    // be passed back as it is.
    const char *env = getenv("ZUNO_TEST_SEED");
    const uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 0) : 0xe7e47u;
    std::mt19937 rng(seed);
    for (int round = 0; round < 2000; ++round) {
        uint8_t job[48];
        for (uint8_t &b : job)
            b = (uint8_t)rng();
        if (round % 2) {
            /* Well-formed boundaries, as the packer writes them. */
            const uint32_t s1 = rng() % 6, s2 = s1 + rng() % 4, s3 = s2 + rng() % 4, s4 = s3 + rng() % 8,
                           s5 = s4 + rng() % 8;
            // The starts grow to at most 5, 8, 11, 18 and 25, so each fits its 5- or 6-bit slot
            // without spilling into the next.
            const uint16_t w36 = (uint16_t)(s1 | s2 << 5 | s3 << 10), w38 = (uint16_t)(s4 | s5 << 6);
            memcpy(job + 36, &w36, 2);
            memcpy(job + 38, &w38, 2);
        }
        cutils_job_dims dims;
        cutils_job_dims_read(job, &dims);
        // Counts above 32 are included to compare both decoders when asked for more bits than the
        // word has.
        for (uint32_t bits = 0; bits <= 40; ++bits) {
            cutils_extent a, b;
            cutils_extent_from_bits(job, bits, &a);
            cutils_job_dims_extent(&dims, bits, &b);
            ASSERT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z) << "seed " << seed << ", round " << round
                                                                << ", bits " << bits;
        }
    }
}
