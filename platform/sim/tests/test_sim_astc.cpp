/* The ASTC block decoder on blocks of a reference encoder's images, each
 * against the texel its reference decompression gives, and on the forms
 * the format defines without such an image: void extents and refused
 * blocks. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <string>

#include "platform/sim/src/zuno_sim_astc.h"

namespace {

struct astc_case {
    const char *what;
    uint32_t w, h;
    bool srgb, hdr;
    const char *block; /* 32 hex digits, byte 0 first */
    uint32_t x, y;
    uint32_t want[3];  /* 8-bit values (sRGB-encoded for sRGB blocks), or half floats */
};

const astc_case cases[] = {
    { "4x4 one partition", 4, 4, false, false, "42020f830f8181410c765cdb9d199d19", 3, 2, { 243, 243, 254 } },
    { "4x4 two partitions", 4, 4, false, false, "51ea040ccb355f6b16dad00241d4cb8a", 3, 2, { 107, 93, 93 } },
    { "4x4 three partitions", 4, 4, false, false, "4252c34c3c554fa4395310fb087693c2", 3, 2, { 181, 103, 51 } },
    { "12x12 infill", 12, 12, false, false, "340393138da82da10409023058777f7f", 11, 6, { 122, 95, 76 } },
    { "5x4 two partitions", 5, 4, false, false, "d30823ec79fb734cb380304181b2e5f4", 4, 2, { 112, 93, 93 } },
    { "8x8 sRGB", 8, 8, true, false, "3403339bb94001c45860b87f7f7f7f7f", 7, 4, { 94, 81, 78 } },
    { "6x6 HDR", 6, 6, false, true, "f3e000c686cb01daeffdffffffffffff", 5, 3, { 0x3a2e, 0x3a2e, 0x3a5e } },
    { "6x6 HDR two partitions", 6, 6, false, true, "04895e3d1f2ad086490608fcfffc0113", 5, 3, { 0x3ac0, 0x3890, 0x3460 } },
    { "4x4 HDR three partitions", 4, 4, false, true, "529220661bb16328e35b04f93fffe7ff", 3, 2, { 0x3bdb, 0x3bdb, 0x3bdb } },
};

void parse(const char *hex, uint8_t out[16])
{
    for (uint32_t i = 0; i < 16; ++i)
        out[i] = (uint8_t)strtoul(std::string(hex + 2 * i, 2).c_str(), nullptr, 16);
}

float half_value(uint32_t h)
{
    const uint32_t e = (h >> 10) & 31u, m = h & 0x3FFu;
    return e ? ldexpf(float(m | 0x400u), int(e) - 25) : ldexpf(float(m), -24);
}

float srgb_linear(uint32_t c8)
{
    const float c = float(c8) / 255.0f;
    return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}

TEST(sim_astc, blocks_decode_to_their_reference_texels)
{
    for (const astc_case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t block[16];
        parse(c.block, block);
        float out[4];
        simp_astc_decode_texel(block, simp_astc_footprint{ c.w, c.h, 1 }, c.srgb, c.x, c.y, 0, out);
        for (uint32_t ch = 0; ch < 3; ++ch) {
            if (c.hdr)
                EXPECT_NEAR(out[ch], half_value(c.want[ch]), half_value(c.want[ch]) / 256.0f) << ch;
            else if (c.srgb)
                EXPECT_NEAR(out[ch], srgb_linear(c.want[ch]), 0.5f / 255.0f) << ch;
            else
                EXPECT_NEAR(out[ch], float(c.want[ch]) / 255.0f, 0.6f / 255.0f) << ch;
        }
        EXPECT_EQ(out[3], 1.0f);
    }
}

TEST(sim_astc, void_extents_and_refused_blocks)
{
    /* LDR void extent: the 16-bit colour everywhere in the block. */
    const uint8_t ldr[16] = { 0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x00, 0x80, 0xFF, 0xFF, 0x00, 0x00, 0x33, 0x33 };
    float out[4];
    simp_astc_decode_texel(ldr, simp_astc_footprint{ 6, 5, 1 }, false, 5, 4, 0, out);
    EXPECT_FLOAT_EQ(out[0], 32768.0f / 65535.0f);
    EXPECT_FLOAT_EQ(out[1], 1.0f);
    EXPECT_FLOAT_EQ(out[2], 0.0f);
    EXPECT_FLOAT_EQ(out[3], 0.2f);
    /* HDR void extent (bit 9): half floats, in a 3D footprint too. */
    const uint8_t hdr[16] = { 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x00, 0x3C, 0x00, 0x40, 0x00, 0xB8, 0x00, 0x3C };
    simp_astc_decode_texel(hdr, simp_astc_footprint{ 3, 3, 3 }, false, 2, 1, 2, out);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], 2.0f);
    EXPECT_FLOAT_EQ(out[2], -0.5f);
    EXPECT_FLOAT_EQ(out[3], 1.0f);
    /* Reserved block modes, and a weight grid larger than the footprint,
     * read as opaque magenta. */
    const uint8_t reserved[16] = { 0x00 };
    uint8_t large[16];
    parse("340393138da82da10409023058777f7f", large); /* a 12x12 block's grid */
    for (const uint8_t *b : { reserved, (const uint8_t *)large }) {
        simp_astc_decode_texel(b, simp_astc_footprint{ 4, 4, 1 }, false, 0, 0, 0, out);
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[1], 0.0f);
        EXPECT_EQ(out[2], 1.0f);
        EXPECT_EQ(out[3], 1.0f);
    }
}

TEST(sim_astc, footprint_codes)
{
    simp_astc_footprint f;
    ASSERT_TRUE(simp_astc_footprint_of(0x3F, false, f)); /* 12 x 12 */
    EXPECT_EQ(f.width, 12u);
    EXPECT_EQ(f.height, 12u);
    ASSERT_TRUE(simp_astc_footprint_of(1 | 2 << 3, false, f)); /* 5 x 6 */
    EXPECT_EQ(f.width, 5u);
    EXPECT_EQ(f.height, 6u);
    EXPECT_FALSE(simp_astc_footprint_of(3, false, f));
    ASSERT_TRUE(simp_astc_footprint_of(3 | 0 << 2 | 2 << 4, true, f)); /* 3 x 4 x 6 */
    EXPECT_EQ(f.width, 3u);
    EXPECT_EQ(f.height, 4u);
    EXPECT_EQ(f.depth, 6u);
}

} // namespace
