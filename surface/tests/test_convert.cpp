/* Generic per-texel conversion: rescales, rounding, clamps, float paths,
 * constants and refusals. */
#include <gtest/gtest.h>

#include <math.h>

#include "surface/tests/surface_test_util.h"

using namespace surface_test;

namespace {

/* Encoded-range ids (kind 2 rows equal their decoding): type base 96 snorm,
 * 128 uint, 160 unorm, 192 sint; + (components - 1) * 8 + size code. */
const uint32_t SNORM8 = 99, SNORM16 = 100, UINT8 = 131, UINT16 = 132, UNORM8 = 163, UNORM16 = 164,
               SINT8 = 195, SINT16 = 196, FLOAT32 = 167, FLOAT32X2 = 175, HALF = 199;

/* Converts one texel of `sbytes` bytes and returns the destination texel. */
uint64_t convert_one(cobj_pixel_format sf, uint64_t texel, uint32_t sbytes, cobj_pixel_format df, uint32_t dbytes,
                     int *result = nullptr)
{
    test_image src = make_image(sf, 1, 1, sbytes);
    test_image dst = make_image(df, 1, 1, dbytes);
    memcpy(src.texel(0, 0), &texel, sbytes);
    const cobj_region reg = {0, 0, 0, 1, 1, 1};
    const cobj_origin3 org = {0, 0, 0};
    int r = cobj_image_convert(&dst.desc, &org, &src.desc, &reg);
    if (result)
        *result = r;
    EXPECT_TRUE(dst.guards_intact());
    uint64_t out = 0;
    memcpy(&out, dst.texel(0, 0), dbytes);
    return out;
}

uint32_t fbits(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

struct conv_case {
    const char *what;
    uint32_t src_id, src_bytes, dst_id, dst_bytes;
    uint64_t in, out;
};

const conv_case conv_cases[] = {
    {"unorm8->16 max", UNORM8, 1, UNORM16, 2, 0xff, 0xffff},
    {"unorm8->16 mid", UNORM8, 1, UNORM16, 2, 0x80, 0x8080},
    {"unorm16->8 max", UNORM16, 2, UNORM8, 1, 0xffff, 0xff},
    {"unorm16->8 mid", UNORM16, 2, UNORM8, 1, 0x8080, 0x80},
    {"unorm16->8 truncates", UNORM16, 2, UNORM8, 1, 0x0100, 0},
    {"unorm8->snorm8", UNORM8, 1, SNORM8, 1, 0xff, 127},
    {"snorm8->16 most negative", SNORM8, 1, SNORM16, 2, 0x80, 0x8001},
    {"snorm8->16 -127", SNORM8, 1, SNORM16, 2, 0x81, 0x8001},
    {"snorm8->16 max", SNORM8, 1, SNORM16, 2, 0x7f, 0x7fff},
    {"snorm8->16 zero", SNORM8, 1, SNORM16, 2, 0, 0},
    {"sint16->8 clamps up", SINT16, 2, SINT8, 1, 300, 127},
    {"sint16->8 clamps down", SINT16, 2, SINT8, 1, 0x10000 - 300, 0x80},
    {"sint8->16 sign extends", SINT8, 1, SINT16, 2, 0xfe, 0xfffe},
    {"uint16->8 clamps", UINT16, 2, UINT8, 1, 300, 255},
    {"float->unorm8 half", FLOAT32, 4, UNORM8, 1, fbits(0.5f), 128},
    {"float->unorm8 negative", FLOAT32, 4, UNORM8, 1, fbits(-1.0f), 0},
    {"float->unorm8 above one", FLOAT32, 4, UNORM8, 1, fbits(2.0f), 255},
    {"float->unorm8 nan", FLOAT32, 4, UNORM8, 1, 0x7fc00000u, 0},
    {"half->unorm8 one", HALF, 2, UNORM8, 1, 0x3c00, 255},
    {"unorm8->float one", UNORM8, 1, FLOAT32, 4, 0xff, 0x3f800000u},
    {"unorm8->half one", UNORM8, 1, HALF, 2, 0xff, 0x3c00},
    {"float->half", FLOAT32, 4, HALF, 2, fbits(1.5f), 0x3e00},
    {"half->float", HALF, 2, FLOAT32, 4, 0xc000, fbits(-2.0f)},
};

} // namespace

TEST(cobj_convert, channel_cases)
{
    for (const conv_case &c : conv_cases) {
        int r = -1;
        uint64_t got = convert_one(native(c.src_id, 0, COBJ_LAYOUT_LINEAR), c.in, c.src_bytes,
                                   native(c.dst_id, 0, COBJ_LAYOUT_LINEAR), c.dst_bytes, &r);
        EXPECT_EQ(r, 0) << c.what;
        EXPECT_EQ(got, c.out) << c.what;
    }
}

TEST(cobj_convert, rescale_parameters)
{
    cobj_channel_info s = {COBJ_TYPE_UNORM, 0, 0, 16, 0}, d = {COBJ_TYPE_UNORM, 0, 0, 8, 0};
    cobj_channel_conversion c;
    ASSERT_EQ(cobj_channel_conversion_init(&c, 0, &s, &d, 0), 0);
    EXPECT_EQ(c.shift, 24u);
    EXPECT_EQ(c.multiplier, 65281u);
    EXPECT_FALSE(c.use_double);
    ASSERT_EQ(cobj_channel_conversion_init(&c, 0, &d, &s, 0), 0);
    EXPECT_EQ(c.multiplier, 257u);
    EXPECT_EQ(c.shift, 0u);
    /* 32 to 31 significant bits needs more than 64 bits: the double path. */
    cobj_channel_info s32 = {COBJ_TYPE_UNORM, 0, 0, 32, 0}, d31 = {COBJ_TYPE_UNORM, 0, 0, 31, 0};
    ASSERT_EQ(cobj_channel_conversion_init(&c, 0, &s32, &d31, 0), 0);
    EXPECT_TRUE(c.use_double);
    EXPECT_EQ(cobj_channel_convert(&c, 0xffffffffu), 0x7fffffffu);
    EXPECT_EQ(cobj_channel_convert(&c, 0), 0u);
}

/* Float to float into a depth/stencil destination clamps channel 0 only. */
TEST(cobj_convert, depth_destination_clamps_first_channel)
{
    const uint64_t in = (uint64_t)fbits(1.5f) | ((uint64_t)fbits(1.5f) << 32);
    cobj_pixel_format ds = native(FLOAT32X2, 0, COBJ_LAYOUT_LINEAR) | COBJ_FORMAT_DEPTH_STENCIL;
    uint64_t out = convert_one(native(FLOAT32X2, 0, COBJ_LAYOUT_LINEAR), in, 8, ds, 8);
    EXPECT_EQ((uint32_t)out, fbits(1.0f));
    EXPECT_EQ((uint32_t)(out >> 32), fbits(1.5f));
    /* Without the mark nothing is clamped. */
    out = convert_one(native(FLOAT32X2, 0, COBJ_LAYOUT_LINEAR), in, 8, native(FLOAT32X2, 0, COBJ_LAYOUT_LINEAR), 8);
    EXPECT_EQ(out, in);
}

/* A storage-less source gives the constants of its selectors; RGB8 with a
 * constant-one alpha fills alpha with 255. */
TEST(cobj_convert, constant_channels)
{
    EXPECT_EQ(convert_one(native(95, 16, COBJ_LAYOUT_LINEAR), 0, 4, native(187, 0, COBJ_LAYOUT_LINEAR), 4),
              0xff000000u);
    EXPECT_EQ(convert_one(native(95, 230, COBJ_LAYOUT_LINEAR), 0, 4, native(HALF + 24, 0, COBJ_LAYOUT_LINEAR), 8),
              0x3c00ull << 48);
    EXPECT_EQ(convert_one(native(179, 16, COBJ_LAYOUT_LINEAR), 0x030201, 3, native(187, 0, COBJ_LAYOUT_LINEAR), 4),
              0xff030201u);
    /* RGBX destination: the padding byte no channel covers is written 0. */
    EXPECT_EQ(convert_one(native(187, 0, COBJ_LAYOUT_LINEAR), 0x44332211, 4, native(187, 16, COBJ_LAYOUT_LINEAR), 4),
              0x00332211u);
}

/* Widened channels (value in the high bits) rescale with clamping. */
TEST(cobj_convert, widened_to_unorm)
{
    /* id 224: three 5+5 channels and a 1+1 channel, in 32 bits. */
    const uint32_t texel = 992u | (32u << 10) | (0u << 20) | (2u << 30);
    uint64_t out = convert_one(native(224, 0, COBJ_LAYOUT_LINEAR), texel, 4, native(187, 0, COBJ_LAYOUT_LINEAR), 4);
    EXPECT_EQ(out & 0xff, 255u);
    EXPECT_EQ((out >> 8) & 0xff, 8u);
    EXPECT_EQ((out >> 24) & 0xff, 255u);
}

TEST(cobj_convert, refusals)
{
    cobj_channel_info s1 = {COBJ_TYPE_SNORM, 0, 0, 1, 0}, d8 = {COBJ_TYPE_SNORM, 0, 0, 8, 0};
    cobj_channel_conversion c;
    EXPECT_EQ(cobj_channel_conversion_init(&c, 0, &s1, &d8, 0), 8);
    EXPECT_EQ(cobj_channel_conversion_init(&c, 0, &d8, &s1, 0), 8);

    struct refuse { const char *what; cobj_pixel_format src, dst; int result; };
    const refuse cases[] = {
        {"fixed point source", native(81, 0, COBJ_LAYOUT_LINEAR), native(187, 0, COBJ_LAYOUT_LINEAR), 3},
        {"uint to unorm", native(UINT8 + 24, 0, COBJ_LAYOUT_LINEAR), native(187, 0, COBJ_LAYOUT_LINEAR), 3},
        {"compressed source", native(3, 0, COBJ_LAYOUT_LINEAR), native(187, 0, COBJ_LAYOUT_LINEAR), 7},
        {"yuv source", native(40, 0, COBJ_LAYOUT_LINEAR), native(187, 0, COBJ_LAYOUT_LINEAR), 3},
        {"shared exponent", native(91, 0, COBJ_LAYOUT_LINEAR), native(191, 0, COBJ_LAYOUT_LINEAR), 3},
        {"unsupported word", native(96, 0, COBJ_LAYOUT_LINEAR), native(187, 0, COBJ_LAYOUT_LINEAR), 3},
        {"cfb destination", native(187, 0, COBJ_LAYOUT_LINEAR), native(187, 0, COBJ_LAYOUT_CFB), 7},
    };
    for (const refuse &k : cases) {
        test_image src = make_image(k.src, 4, 4, 16);
        test_image dst = make_image(k.dst, 4, 4, 16);
        const std::vector<uint8_t> before = dst.storage;
        const cobj_region reg = {0, 0, 0, 4, 4, 1};
        const cobj_origin3 org = {0, 0, 0};
        EXPECT_EQ(cobj_image_convert(&dst.desc, &org, &src.desc, &reg), k.result) << k.what;
        EXPECT_TRUE(dst.storage == before) << k.what;
    }
}

TEST(cobj_convert, helpers)
{
    int neg;
    EXPECT_EQ(cobj_snorm_magnitude(0x80, 8, &neg), 127u);
    EXPECT_EQ(neg, 1);
    EXPECT_EQ(cobj_snorm_magnitude(0xff, 8, &neg), 1u);
    EXPECT_EQ(neg, 1);
    EXPECT_EQ(cobj_snorm_magnitude(0x7f, 8, &neg), 127u);
    EXPECT_EQ(neg, 0);
    EXPECT_EQ(cobj_sint_clamp(0xffffffffu, 32, 8), 0xffu);
    EXPECT_EQ(cobj_sint_clamp(5, 8, 32), 5u);
    EXPECT_EQ(cobj_sint_clamp(0xfb, 8, 32), 0xfffffffbu);
    EXPECT_EQ(cobj_type_one_value(COBJ_TYPE_SNORM, 8, 0), 127u);
    EXPECT_EQ(cobj_type_one_value(COBJ_TYPE_UNORM, 32, 0), 0xffffffffu);
    EXPECT_EQ(cobj_type_one_value(COBJ_TYPE_FLOAT, 11, 0), 0x3c0u);
    EXPECT_EQ(cobj_type_one_value(COBJ_TYPE_FLOAT, 10, 0), 0x1e0u);
    EXPECT_EQ(cobj_type_one_value(COBJ_TYPE_WIDE_A, 10, 5), 992u);
    EXPECT_EQ(cobj_type_one_value(COBJ_TYPE_WIDE_A, 32, 2), 0xfffffffcu);
    /* Clamping keeps NaN and maps magnitudes of one or more to one. */
    EXPECT_EQ(cobj_float_width_convert(0x7fc00000u, 32, 32, 1), 0x7fc00000u);
    EXPECT_EQ(cobj_float_width_convert(0x7f800000u, 32, 32, 1), 0x3f800000u);
    EXPECT_EQ(cobj_float_width_convert(0x80000001u, 32, 32, 1), 0u);
    EXPECT_EQ(cobj_float_width_convert(0x3c0, 11, 16, 0), 0x3c00u);
    /* Widths the conversion does not know leave the value unchanged. */
    EXPECT_EQ(cobj_float_width_convert(0x1234, 32, 8, 0), 0x1234u);
}

/* sRGB words convert their stored values as plain unorm: no transfer
 * function is applied in either direction. */
TEST(cobj_convert, srgb_values_are_plain_unorm)
{
    const cobj_pixel_format s8 = native(187, 0, COBJ_LAYOUT_LINEAR) | COBJ_FORMAT_SRGB;
    const cobj_pixel_format s16 = native(188, 0, COBJ_LAYOUT_LINEAR) | COBJ_FORMAT_SRGB;
    EXPECT_EQ(convert_one(s8, 0xff804000u, 4, s16, 8), 0xffff808040400000ull);
    EXPECT_EQ(convert_one(s16, 0xffff808040400000ull, 8, s8, 4), 0xff804000u);
}

/* A widened source channel whose extra bits leave no significant bits has
 * no ratio to rescale by: refused, not divided by zero. */
TEST(cobj_convert, rescale_without_significant_bits_refused)
{
    const cobj_channel_info s = {COBJ_TYPE_WIDE_A, 0, 0, 2, 2}, d = {COBJ_TYPE_UNORM, 0, 0, 8, 0};
    cobj_channel_conversion c;
    EXPECT_EQ(cobj_channel_conversion_init(&c, 0, &s, &d, 0), 3);
}

/* A source description whose walk ends before the destination's (a zero
 * element step ends each row at its first element) stops the conversion
 * there instead of reading through a null address. */
TEST(cobj_convert, shorter_source_walk_stops_the_loop)
{
    test_image src = make_image(native(187, 0, COBJ_LAYOUT_LINEAR), 4, 1, 4);
    test_image dst = make_image(native(188, 0, COBJ_LAYOUT_LINEAR), 4, 1, 8);
    memcpy(src.texel(0, 0), "\x11\x22\x33\x44", 4);
    src.desc.element_step_bits = 0;
    const std::vector<uint8_t> untouched(dst.texel(1, 0), dst.texel(4, 0));
    const cobj_region reg = {0, 0, 0, 4, 1, 1};
    const cobj_origin3 org = {0, 0, 0};
    EXPECT_EQ(cobj_image_convert(&dst.desc, &org, &src.desc, &reg), 0);
    uint64_t first;
    memcpy(&first, dst.texel(0, 0), 8);
    EXPECT_EQ(first, 0x4444333322221111ull);
    EXPECT_TRUE(std::vector<uint8_t>(dst.texel(1, 0), dst.texel(4, 0)) == untouched);
    EXPECT_TRUE(dst.guards_intact());
}
