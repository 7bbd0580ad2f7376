/* Constants, swizzle selectors and lane values. */
#include <math.h>
#include <string.h>

#include <random>

#include "ir_test_util.h"

#include "cmpbe/emul/zuno_cmpbe_emul.h"

using ir_const_test = ir_test;

struct round_case {
    double in;
    uint16_t half;
    uint32_t single;
};
/* Ties go to the even neighbour; overflow past the largest finite value's
 * half ulp goes to infinity. */
static const round_case round_cases[] = {
    {1.0, 0x3c00, 0x3f800000},
    {0.1, 0x2e66, 0x3dcccccd},
    {-0.0, 0x8000, 0x80000000},
    {65504.0, 0x7bff, 0x477fe000},
    {65519.99, 0x7bff, 0x477feffd},
    {65520.0, 0x7c00, 0x477ff000},          /* half: tie to even is infinity */
    {2049.0, 0x6800, 0x45001000},           /* half: tie down to 2048 */
    {2051.0, 0x6802, 0x45003000},           /* half: tie up to 2052 */
    {5.960464477539063e-08, 0x0001, 0x33800000}, /* 2^-24: the least binary16 */
    {2.9802322387695312e-08, 0x0000, 0x33000000}, /* 2^-25: tie to zero */
    {4.470348358154297e-08, 0x0001, 0x33400000},  /* 3 * 2^-26 */
    {16777217.0, 0x7c00, 0x4b800000},       /* 2^24 + 1: single tie to even */
    {16777219.0, 0x7c00, 0x4b800002},       /* 2^24 + 3: single tie up */
    {3.4028235677973366e38, 0x7c00, 0x7f800000}, /* FLT_MAX + half ulp */
    {1e-45, 0x0000, 0x00000001},
    {-1e300, 0xfc00, 0xff800000},
};

TEST_F(ir_const_test, doubles_round_to_nearest_even_in_every_lane_width)
{
    cmpbep_block *b = block();
    for (const round_case &c : round_cases) {
        EXPECT_EQ(cmpbep_double_to_fp16_bits(c.in), c.half) << c.in;
        EXPECT_EQ(cmpbep_fp32_round(c.in), c.single) << c.in;
        cmpbep_node *h = cmpbep_node_new_const_float(&shader, b, 3, CMPBEP_SIZE_CODE_16, c.in);
        cmpbep_node *s = cmpbep_node_new_const_float(&shader, b, 2, CMPBEP_SIZE_CODE_32, c.in);
        cmpbep_node *d = cmpbep_node_new_const_float(&shader, b, 1, CMPBEP_SIZE_CODE_64, c.in);
        ASSERT_TRUE(h && s && d);
        EXPECT_EQ(h->type, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 3));
        for (uint32_t lane = 0; lane < 3; ++lane)
            EXPECT_EQ(cmpbep_node_const_lane_bits(h, lane), c.half) << c.in;
        EXPECT_EQ(cmpbep_node_const_lane_bits(s, 1), c.single) << c.in;
        EXPECT_EQ(cmpbep_node_const_lane_bits(d, 0), cmpbep_double_bits(c.in));
    }
    /* Directed modes, and modes outside 0..3 truncate. */
    EXPECT_EQ(cmpbep_double_to_fp16_bits_mode(0.1, CMPBEP_ROUND_DOWN), 0x2e66);
    EXPECT_EQ(cmpbep_double_to_fp16_bits_mode(0.1, CMPBEP_ROUND_UP), 0x2e67);
    EXPECT_EQ(cmpbep_double_to_fp32_bits_mode(0.1, CMPBEP_ROUND_ZERO), 0x3dcccccc);
    EXPECT_EQ(cmpbep_double_to_fp32_bits_mode(0.1, 7), 0x3dcccccc);
    EXPECT_EQ(cmpbep_rounding_mode_clamp(3), 3u);
    EXPECT_EQ(cmpbep_rounding_mode_clamp(4), 2u);
    /* Widening back is exact; NaNs come back quiet. */
    EXPECT_EQ(cmpbep_fp16_bits_to_double(0x2e66), 0.0999755859375);
    EXPECT_EQ(cmpbep_fp32_bits_to_double(0x3dcccccd), (double)0.1f);
    EXPECT_EQ(cmpbep_double_bits(cmpbep_fp16_bits_to_double(0x7c01)) & (1ull << 51), 1ull << 51);
    /* No float lane narrower than 16 bits, nor wider than 64. */
    EXPECT_EQ(cmpbep_node_new_const_float(&shader, b, 1, CMPBEP_SIZE_CODE_8, 1.0), nullptr);
    EXPECT_EQ(cmpbep_node_new_const_float(&shader, b, 1, 4, 1.0), nullptr);
    EXPECT_EQ(cmpbep_node_new_const_infinity(&shader, b, 1, CMPBEP_SIZE_CODE_8), nullptr);
}

TEST_F(ir_const_test, single_rounding_agrees_with_the_host_on_random_doubles)
{
    std::mt19937_64 rng(57);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = rng();
        /* Keep most exponents near the single range. */
        bits = (bits & 0x800fffffffffffffull) | (uint64_t)(896 + rng() % 260) << 52;
        const double d = cmpbep_bits_to_double(bits);
        const float f = (float)d;
        uint32_t host;
        memcpy(&host, &f, sizeof(host));
        ASSERT_EQ(cmpbep_fp32_round(d), host) << d;
    }
}

TEST_F(ir_const_test, creators_and_lane_accessors)
{
    cmpbep_block *b = block();
    const uint32_t truth[] = {1, 0, 7};
    cmpbep_node *bools = cmpbep_node_new_const_bool(&shader, b, truth, 3, CMPBEP_SIZE_CODE_32);
    ASSERT_TRUE(bools);
    EXPECT_EQ(cmpbep_type_kind(bools->type), (uint32_t)CMPBEP_TYPE_KIND_BOOL);
    EXPECT_EQ(cmpbep_node_const_lane_bits(bools, 0), 0xffffffffu);
    EXPECT_EQ(cmpbep_node_const_lane_bits(bools, 1), 0u);
    EXPECT_EQ(cmpbep_node_const_lane_bits(bools, 2), 0xffffffffu);
    cmpbep_node *t = cmpbep_node_new_const_bool_splat(&shader, b, 3, 2, CMPBEP_SIZE_CODE_16);
    EXPECT_TRUE(cmpbep_node_is_const_bool(t, 1));
    EXPECT_FALSE(cmpbep_node_is_const_bool(t, 0));
    EXPECT_TRUE(cmpbep_node_is_const_bool(cmpbep_node_new_const_bool_splat(&shader, b, 0, 4, 0), 0));

    cmpbep_node *inf = cmpbep_node_new_const_infinity(&shader, b, 2, CMPBEP_SIZE_CODE_64);
    EXPECT_EQ(cmpbep_node_const_lane_bits(inf, 1), 0x7ff0000000000000ull);
    EXPECT_TRUE(cmpbep_node_is_const_float(inf, INFINITY));
    EXPECT_EQ(cmpbep_node_const_lane_bits(cmpbep_node_new_const_infinity(&shader, b, 1, 1), 0), 0x7c00u);

    /* Integers are truncated to the lane and read back sign-extended. */
    cmpbep_node *m1 = cmpbep_node_new_const_int(&shader, b, -1, 4, CMPBEP_SIZE_CODE_8);
    EXPECT_EQ(cmpbep_node_const_lane_bits(m1, 3), 0xffu);
    EXPECT_EQ(cmpbep_node_const_lane_int(m1, 3), -1);
    EXPECT_TRUE(cmpbep_node_is_const_bits(m1, -1));
    int64_t v = 0;
    EXPECT_TRUE(cmpbep_node_const_int_splat(m1, &v));
    EXPECT_EQ(v, -1);
    const uint16_t lanes16[] = {1, 0x8000, 3};
    cmpbep_node *mixed = cmpbep_node_new_const_u16(
        &shader, b, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 3), 3, lanes16);
    EXPECT_EQ(cmpbep_node_const_lane_int(mixed, 1), -32768);
    EXPECT_FALSE(cmpbep_node_const_int_splat(mixed, &v));
    /* A lane past the stored data reads 0 rather than past the array. */
    EXPECT_EQ(cmpbep_node_const_lane_bits(mixed, 9), 0u);
    const uint8_t byte = 0x7f;
    cmpbep_node *short_data = cmpbep_node_new_const_u8(&shader, b, i32, 1, &byte);
    EXPECT_EQ(cmpbep_node_const_lane_bits(short_data, 0), 0u); /* 1 byte cannot hold a 32-bit lane */

    const uint64_t wide[] = {0x123456789abcdef0ull, 5};
    cmpbep_node *w = cmpbep_node_new_const_u64(
        &shader, b, cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_64, 2), 2, wide);
    const uint32_t lanes32[] = {0x12345678, 7};
    cmpbep_node *w32 = cmpbep_node_new_const_u32(&shader, b, i32, 1, lanes32);
    EXPECT_EQ(cmpbep_node_const_lane_bits(w, 0), wide[0]);
    EXPECT_EQ(cmpbep_node_const_lane_bits(w32, 0), 0x12345678u);
    const cmpbe_type tagged = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_8, 3) | 5u << 24;
    cmpbep_node *raw = cmpbep_node_new_const_splat_raw(&shader, b, tagged, 0x1ff, 3, CMPBEP_SIZE_CODE_8);
    EXPECT_EQ(raw->type, tagged); /* the word is kept as given */
    EXPECT_EQ(cmpbep_node_const_lane_bits(raw, 2), 0xffu);
    cmpbep_node *typed = cmpbep_node_new_const_splat_typed(&shader, b, f32, 0x40490fdb);
    double pi = 0;
    EXPECT_TRUE(cmpbep_node_const_float_splat(typed, CMPBEP_SPLAT_BITWISE, &pi));
    EXPECT_EQ(pi, (double)3.14159274101257324f);
    EXPECT_EQ(cmpbep_node_const_lane_double(typed, 0), pi);
    EXPECT_EQ(cmpbep_node_const_lane_double(m1, 0), 0.0); /* 8-bit floats read 0 */

    /* Zeros keep their type's shape; a pointer zero keeps the pointer type. */
    const cmpbe_type ptr = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    cmpbep_node *pz = cmpbep_node_new_zero(&shader, b, ptr);
    EXPECT_EQ(pz->type, ptr);
    EXPECT_TRUE(cmpbep_node_is_constant_zero(pz));
    cmpbep_node *fz = cmpbep_node_new_zero_like(&shader, b, typed);
    EXPECT_EQ(fz->type, f32);
    EXPECT_TRUE(cmpbep_node_is_const_float(fz, 0.0));
    EXPECT_EQ(cmpbep_node_new_zero(&shader, b, b32)->type, b32);
    EXPECT_TRUE(cmpbep_node_const_equal(cmpbep_node_new_zero(&shader, b, i32), w32) == 0);
    EXPECT_TRUE(cmpbep_node_const_equal(m1, cmpbep_node_new_const_int(&shader, b, 255, 4, 0)));
    /* The tests answer no for other nodes. */
    cmpbep_node *add = node(b, CMPBE_OP_ADD);
    EXPECT_FALSE(cmpbep_node_is_constant_zero(add));
    EXPECT_FALSE(cmpbep_node_is_const_zero_value(add));
    EXPECT_FALSE(cmpbep_node_is_const_bits(add, 0));
    EXPECT_FALSE(cmpbep_node_const_float_splat(add, CMPBEP_SPLAT_BY_VALUE, &pi));
}

struct zero_case {
    uint64_t bits;
    uint32_t size_code;
    bool zero_without_signed_zeros;
    bool zero_with_signed_zeros;
};
static const zero_case zero_cases[] = {
    {0x0000, CMPBEP_SIZE_CODE_16, true, true},
    {0x8000, CMPBEP_SIZE_CODE_16, true, false},
    {0x00000000, CMPBEP_SIZE_CODE_32, true, true},
    {0x80000000, CMPBEP_SIZE_CODE_32, true, false},
    {0x8000000000000000ull, CMPBEP_SIZE_CODE_64, true, false},
    {0x00000001, CMPBEP_SIZE_CODE_32, false, false},
    {0x7fc00000, CMPBEP_SIZE_CODE_32, false, false}, /* a NaN equals nothing */
};

TEST_F(ir_const_test, zero_values_and_signed_zeros)
{
    cmpbep_block *b = block();
    for (const zero_case &c : zero_cases) {
        const cmpbe_type t = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, c.size_code, 2);
        cmpbep_node *k = cmpbep_node_new_const_splat_typed(&shader, b, t, c.bits);
        options.signed_zeros = 0;
        EXPECT_EQ(cmpbep_node_is_const_zero_value(k), c.zero_without_signed_zeros) << std::hex << c.bits;
        options.signed_zeros = 1;
        EXPECT_EQ(cmpbep_node_is_const_zero_value(k), c.zero_with_signed_zeros) << std::hex << c.bits;
        EXPECT_EQ(cmpbep_node_is_constant_zero(k), c.bits == 0);
    }
    /* Integer and bool zeros by value; a NaN is no splat by value. */
    EXPECT_TRUE(cmpbep_node_is_const_zero_value(cmpbep_node_new_const_int(&shader, b, 0, 4, 2)));
    EXPECT_FALSE(cmpbep_node_is_const_zero_value(cmpbep_node_new_const_int(&shader, b, 1, 4, 2)));
    EXPECT_TRUE(cmpbep_node_is_const_zero_value(cmpbep_node_new_const_bool_splat(&shader, b, 0, 2, 2)));
    EXPECT_FALSE(cmpbep_node_is_const_zero_value(cmpbep_node_new_zero(&shader, b, cmpbep_type_make_pointer(3, 7))));
    cmpbep_node *nan = cmpbep_node_new_const_splat_typed(&shader, b, f32, 0x7fc00000);
    double out = 0;
    EXPECT_TRUE(cmpbep_node_const_float_splat(nan, CMPBEP_SPLAT_BITWISE, &out));
    EXPECT_FALSE(cmpbep_node_const_float_splat(nan, CMPBEP_SPLAT_BY_VALUE, &out));
    /* -0.0 and +0.0 are one value, two bit patterns. */
    const uint32_t zeros[] = {0x80000000, 0};
    cmpbep_node *pm = cmpbep_node_new_const_u32(&shader, b, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, 2, 2), 2, zeros);
    EXPECT_TRUE(cmpbep_node_const_float_splat(pm, CMPBEP_SPLAT_BY_VALUE, &out));
    EXPECT_FALSE(cmpbep_node_const_float_splat(pm, CMPBEP_SPLAT_BITWISE, &out));
    EXPECT_TRUE(cmpbep_node_is_const_float(pm, 0.0));
}

/* Every pair of 32-bit lane patterns against every value: the lanes equal
 * the value when each widens to it exactly (zeros of either sign alike, a
 * NaN equal to nothing), whether the value has a normal binary32 image, a
 * subnormal one, none, or is a zero, an infinity or a NaN. */
TEST_F(ir_const_test, binary32_lanes_equal_a_value_when_they_widen_to_it)
{
    cmpbep_block *b = block();
    const double values[] = {1.0,     -1.0,          0.5,      0.0,    -0.0,          0.1,
                             INFINITY, -INFINITY,   NAN,      0x1p127, 0x1p-126,     0x1p-127,
                             0x1p-149, 0x1.fffffep127, 0x1p128, 16777217.0, -3.0, 0x1.000002p0};
    const uint32_t lanes[] = {0x3f800000, 0xbf800000, 0x3f000000, 0x00000000, 0x80000000, 0x3dcccccd, 0x7f800000,
                              0xff800000, 0x7fc00000, 0x7f000000, 0x00800000, 0x00400000, 0x00000001, 0x7f7fffff,
                              0x3f800001, 0xc0400000, 0x4b800000, 0xffc00001};
    auto widens_to = [](uint32_t bits, double v) {
        float f;
        memcpy(&f, &bits, sizeof(f));
        return (double)f == v;
    };
    const cmpbe_type f32x2 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 2);
    for (double v : values)
        for (uint32_t p : lanes)
            for (uint32_t q : lanes) {
                const uint32_t pair[2] = {p, q};
                cmpbep_node *k = cmpbep_node_new_const_u32(&shader, b, f32x2, 2, pair);
                ASSERT_NE(k, nullptr);
                EXPECT_EQ(cmpbep_node_is_const_float(k, v) != 0, widens_to(p, v) && widens_to(q, v))
                    << v << " " << std::hex << p << " " << q;
            }
}

/* ---- Swizzle selectors ------------------------------------------------------------------------------------ */

static cmpbe_swizzle sw(std::initializer_list<int> lanes)
{
    cmpbe_swizzle s = cmpbep_swizzle_init();
    int i = 0;
    for (int l : lanes)
        s.lanes[i++] = (uint8_t)l;
    return s;
}
static const int X = 0xff; /* an unused lane */

TEST(ir_swizzle, builders_and_queries)
{
    EXPECT_TRUE(cmpbep_swizzle_is_empty(cmpbep_swizzle_init()));
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_init_undef(), cmpbep_swizzle_init()));
    cmpbe_swizzle cleared = sw({1, 2});
    cmpbep_swizzle_clear(&cleared);
    EXPECT_TRUE(cmpbep_swizzle_is_empty(cleared));
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_init_scalar(3), sw({3})));
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_identity(3), sw({0, 1, 2})));
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_identity_padded(2, 4), sw({0, 1, 0, 0})));
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_range(4, 2), sw({4, 5})));
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_from_mask(0x5), sw({0, X, 2})));
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_identity_of_used(sw({7, X, 1})), sw({0, X, 2})));
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_lanes_reading(sw({1, 0, 1}), 1), sw({0, X, 2})));
    const cmpbe_swizzle halves = cmpbep_swizzle_from_halves(0x0706050403020100ull, 0xffffffffffffff08ull);
    EXPECT_EQ(halves.lanes[7], 7);
    EXPECT_EQ(halves.lanes[8], 8);
    EXPECT_EQ(halves.lanes[9], 0xff);
    EXPECT_EQ(cmpbep_swizzle_low(halves), 0x0706050403020100ull);
    EXPECT_EQ(cmpbep_swizzle_high(halves), 0xffffffffffffff08ull);

    /* S = (2, -, 0) after T = (5, 6, -): lane 0 reads T[2], unused. */
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_chain(sw({2, X, 0}), sw({5, 6, X})), sw({X, X, 5})));
    cmpbe_swizzle inv = sw({1, 1});
    cmpbep_swizzle_invert(&inv); /* the later lane wins */
    EXPECT_TRUE(cmpbep_swizzle_equal(inv, sw({X, 1})));

    const cmpbe_swizzle s = sw({3, X, 1, 3});
    EXPECT_EQ(cmpbep_swizzle_used_mask(s), 0xdu);
    EXPECT_EQ(cmpbep_swizzle_read_mask(s), 0xau);
    EXPECT_EQ(cmpbep_swizzle_used_count(s), 3u);
    EXPECT_EQ(cmpbep_swizzle_next_used(s, 1, 3), 1);
    EXPECT_EQ(cmpbep_swizzle_next_used(s, 1, 2), -1);
    EXPECT_EQ(cmpbep_swizzle_last_used(s), 3);
    EXPECT_EQ(cmpbep_swizzle_last_used(cmpbep_swizzle_init()), -1);
    EXPECT_EQ(cmpbep_swizzle_max_source(s), 3);
    EXPECT_EQ(cmpbep_swizzle_max_source(cmpbep_swizzle_init()), -1);
    EXPECT_TRUE(cmpbep_swizzle_is_identity(sw({0, X, 2})));
    EXPECT_FALSE(cmpbep_swizzle_is_identity(sw({0, 2})));
    EXPECT_TRUE(cmpbep_swizzle_is_identity_prefix(sw({0, X, 5}), 2));
    EXPECT_FALSE(cmpbep_swizzle_is_exact_prefix(sw({0, X, 2}), 3));
    EXPECT_TRUE(cmpbep_swizzle_is_exact_prefix(sw({0, 1, 2, 9}), 3));
    cmpbe_swizzle merged;
    EXPECT_EQ(cmpbep_swizzle_merge(sw({1, X}), sw({X, 2}), &merged), 1);
    EXPECT_TRUE(cmpbep_swizzle_equal(merged, sw({1, 2})));
    EXPECT_EQ(cmpbep_swizzle_merge(sw({1, X}), sw({4, 2}), &merged), 0);
}

TEST(ir_swizzle, element_sizes_and_byte_masks)
{
    /* Toward a smaller element a lane splits in two, toward a larger one
     * a pair takes its first used lane's source halved. */
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_change_size(sw({1, X}), 2, 1), sw({2, 3, X, X})));
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_change_size(sw({X, 5, 2, 3}), 1, 2), sw({2, 1})));
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_to_bytes(sw({1}), 2), sw({4, 5, 6, 7})));
    EXPECT_TRUE(cmpbep_swizzle_equal(cmpbep_swizzle_from_bytes(sw({4, 5, 6, 7}), 2), sw({1})));
    cmpbe_swizzle nine = cmpbep_swizzle_identity(9);
    EXPECT_EQ(cmpbep_swizzle_last_used(cmpbep_swizzle_change_size(nine, 1, 0)), 15); /* lanes past 16 drop */
    cmpbe_swizzle upper = cmpbep_swizzle_init();
    upper.lanes[8] = 3;
    cmpbep_swizzle_widen_step(&upper); /* lanes 0-7 unused: lanes 8-15 widen */
    EXPECT_TRUE(cmpbep_swizzle_equal(upper, sw({6, 7})));
    cmpbe_swizzle narrow = sw({6, 7, X, X, 1, 0});
    cmpbep_swizzle_narrow_step(&narrow);
    EXPECT_TRUE(cmpbep_swizzle_equal(narrow, sw({3, X, 0})));

    EXPECT_TRUE(cmpbep_swizzle_groups_aligned(sw({2, 3, X, X, 0, 1}), 1));
    EXPECT_FALSE(cmpbep_swizzle_groups_aligned(sw({1, 2}), 1));
    EXPECT_FALSE(cmpbep_swizzle_groups_aligned(sw({2, X}), 1));
    EXPECT_TRUE(cmpbep_swizzle_groups_aligned(sw({4, 5, 6, 7}), 2));

    EXPECT_EQ(cmpbep_swizzle_byte_read_mask(sw({1, X, 0}), CMPBEP_SIZE_CODE_32, 0), 0x00ffu);
    EXPECT_EQ(cmpbep_swizzle_byte_write_mask(sw({1, X, 0}), CMPBEP_SIZE_CODE_32), 0x0f0fu);
    cmpbe_swizzle far = cmpbep_swizzle_init();
    far.lanes[5] = 0; /* past the four 32-bit lanes of a register */
    EXPECT_EQ(cmpbep_swizzle_byte_read_mask(far, CMPBEP_SIZE_CODE_32, 0), 0u);
    EXPECT_EQ(cmpbep_swizzle_byte_read_mask(far, CMPBEP_SIZE_CODE_32, 1), 0x000fu);
    EXPECT_EQ(cmpbep_swizzle_byte_write_mask(sw({X, 0, X, X, 3}), CMPBEP_SIZE_CODE_8), 0x0012u);
    EXPECT_EQ(cmpbep_swizzle_byte_write_mask16(sw({X, 0, X, X, 3}), CMPBEP_SIZE_CODE_8), 0x0033u);
    EXPECT_EQ(cmpbep_swizzle_byte_write_mask16(sw({1}), CMPBEP_SIZE_CODE_16), 0x0003u);

    EXPECT_EQ(cmpbep_lane_mask_rescale(0x6, 0, 1), 0x3u); /* pairs OR into one bit */
    EXPECT_EQ(cmpbep_lane_mask_rescale(0x5, 2, 1), 0x33u);
    EXPECT_EQ(cmpbep_lane_mask_rescale(0x1, 3, 0), 0xffu);
}

/* ---- Lane values ------------------------------------------------------------------------------------------- */

TEST_F(ir_const_test, lanes_seen_through_swizzles_and_combines)
{
    cmpbep_block *b = block();
    const cmpbe_type v4 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 4);
    const uint32_t data[] = {10, 20, 30, 20};
    cmpbep_node *k = cmpbep_node_new_const_u32(&shader, b, v4, 4, data);
    cmpbep_node *x = node(b, CMPBE_OP_UNDEF, v4);
    cmpbep_node *add = op(b, CMPBE_OP_ADD, {k, k});
    add->type = v4;
    /* Lane 0 of a swizzle selecting lane 2 of ADD(k, k) is lane 2 of that ADD. */
    cmpbep_node *s = cmpbep_node_new_swizzle(&shader, b, v4, 0xffffff02u | 0xffffffff00000000ull, ~0ull, add);
    ASSERT_TRUE(s);
    EXPECT_TRUE(cmpbep_lane_equal(s, 0, add, 2, 8));
    EXPECT_EQ(cmpbep_lane_hash(s, 0, 8), cmpbep_lane_hash(add, 2, 8));
    EXPECT_FALSE(cmpbep_lane_equal(s, 0, add, 1, 8));
    /* Lanes 1 and 3 of the constant hold the same value. */
    EXPECT_TRUE(cmpbep_lane_equal(k, 1, k, 3, 8));
    EXPECT_EQ(cmpbep_lane_hash(k, 1, 8), cmpbep_lane_hash(k, 3, 8));
    cmpbep_node *add2 = op(b, CMPBE_OP_ADD, {k, k});
    add2->type = v4;
    EXPECT_TRUE(cmpbep_lane_equal(add, 1, add2, 3, 8));
    EXPECT_EQ(cmpbep_lane_hash(add, 1, 8), cmpbep_lane_hash(add2, 3, 8));
    EXPECT_FALSE(cmpbep_lane_equal(add, 1, add2, 3, 0)); /* past the depth limit */
    /* A combine takes each lane from the operand its pattern names. */
    cmpbep_node *const parts[] = {x, add};
    cmpbep_node *vc = cmpbep_node_new_vector_combine(&shader, b, v4, 0x01000100ull, 0, 2, parts);
    ASSERT_TRUE(vc);
    EXPECT_TRUE(cmpbep_lane_equal(vc, 1, add2, 1, 8));
    EXPECT_TRUE(cmpbep_lane_equal(vc, 0, x, 0, 8)); /* the very same lane */
    /* An undefined lane equals only another untraceable one. */
    cmpbep_node *u = cmpbep_node_new_swizzle(&shader, b, v4, ~0ull, ~0ull, add);
    EXPECT_EQ(cmpbep_lane_hash(u, 0, 8), 789u);
    EXPECT_TRUE(cmpbep_lane_equal(u, 0, u, 1, 8));
    EXPECT_FALSE(cmpbep_lane_equal(u, 0, add, 0, 8));
    /* Atomics are equal to nothing and hash to 0. */
    const cmpbe_type gp = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_64, CMPBEP_AS_GLOBAL);
    cmpbep_node *p = node(b, CMPBE_OP_UNDEF, gp);
    cmpbep_node *a1 = op(b, CMPBE_OP_ATOMIC_ADD, {p, k}), *a2 = op(b, CMPBE_OP_ATOMIC_ADD, {p, k});
    a1->type = a2->type = v4;
    EXPECT_EQ(cmpbep_lane_hash(a1, 0, 8), 0u);
    EXPECT_FALSE(cmpbep_lane_equal(a1, 0, a2, 0, 8));
    EXPECT_EQ(cmpbep_lane_hash(op(b, CMPBE_OP_NEG, {a1}), 0, 8), 0u); /* and so does what uses them */
    uint32_t all[16];
    cmpbep_lane_hash_all(k, all, 8);
    EXPECT_EQ(all[1], all[3]);
    EXPECT_NE(all[0], all[1]);
    /* Symbol references compare by symbol, hash by name. */
    cmpbep_symbol *s1 = cmpbep_symbol_create(&shader, "u", CMPBEP_AS_UNIFORM, 4, 4);
    cmpbep_symbol *s2 = cmpbep_symbol_create(&shader, "u", CMPBEP_AS_UNIFORM, 4, 4);
    const cmpbe_type up = cmpbep_type_make_pointer(CMPBEP_SIZE_CODE_32, CMPBEP_AS_UNIFORM);
    cmpbep_node *r1 = cmpbep_node_new_addr_of(&shader, b, up, s1), *r1b = cmpbep_node_new_addr_of(&shader, b, up, s1);
    cmpbep_node *r2 = cmpbep_node_new_addr_of(&shader, b, up, s2);
    EXPECT_TRUE(cmpbep_lane_equal(r1, 0, r1b, 0, 8));
    EXPECT_FALSE(cmpbep_lane_equal(r1, 0, r2, 0, 8));
    EXPECT_EQ(cmpbep_lane_hash(r1, 0, 8), cmpbep_lane_hash(r2, 0, 8));
    EXPECT_EQ(cmpbep_node_leaf_hash(r1), cmpbep_str_hash("u"));
    EXPECT_EQ(cmpbep_str_hash(""), 1u);
    EXPECT_EQ(cmpbep_str_hash("ab"), 1u + 'a' + 'b');
}
