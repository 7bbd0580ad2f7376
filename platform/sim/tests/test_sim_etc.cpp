/* The ETC2 and EAC block decoder on blocks made by hand for each mode,
 * each texel against the value worked out from the block's fields (the
 * comments give the working), and every bit pattern decoding in range. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/sim/src/zuno_sim_etc.h"

namespace {

void parse(const char *hex, uint8_t *out)
{
    for (size_t i = 0; 2 * i < strlen(hex); ++i)
        out[i] = (uint8_t)strtoul(std::string(hex + 2 * i, 2).c_str(), nullptr, 16);
}

float srgb_linear(uint32_t c8)
{
    const float c = float(c8) / 255.0f;
    return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}

struct texel {
    uint32_t x, y;
    uint32_t rgba[4]; /* 8-bit values, sRGB-encoded for sRGB reads */
};

struct colour_case {
    const char *what;
    simp_etc_format format;
    bool srgb;
    const char *block; /* hex, byte 0 first */
    texel texels[4];
};

/* The blocks, with the pixel-index word (bytes 4-7: bit 16 + 4x + y the
 * index's high bit, bit 4x + y its low bit) set for the four texels:
 *
 * individual: bases 0x11 0x22 0x33 | 0xEE 0xDD 0xCC, tables 0 (2, 8) and
 *   7 (47, 183); texel (0,0) index 3 (-8), (3,1) index 1 (+large),
 *   (2,0) index 2 (-small), (1,3) index 0 (+small). Side by side, (3,1)
 *   and (2,0) take the right base and table 7; flipped, they take the top
 *   one and table 0 while (1,3) takes the bottom one.
 * differential: 5-bit 10 20 31 with differences +3 -4 0: bases 82 165
 *   255 | 107 132 255, tables 3 (13, 42) and 5 (24, 80).
 * T: red 00001 + (-2) overflows; bases 0x66 0x99 0x33 | 0xAA 0x55 0x77,
 *   distance index 5 (32): paints base 1, base 2 + 32, base 2, base 2 - 32.
 * H: green 30 + 3 overflows; bases 0x33 0x55 0x66 | 0xCC 0x99 0x44,
 *   base 1 below base 2 so the distance index is 4 (23); paints base 1
 *   +- d, base 2 +- d. The second block swaps the reds: base 1 above, so
 *   index 5 (32).
 * planar: blue 2 + (-4) overflows; origin 130 129 65, across 166 201 0,
 *   down 40 255 0; texel = (x (H - O) + y (V - O) + 4 O + 2) >> 2. */
const colour_case colour_cases[] = {
    { "individual", SIMP_ETC_RGB8, false, "1e2d3c1c01012001",
      { { 0, 0, { 9, 26, 43, 255 } }, { 3, 1, { 255, 255, 255, 255 } },
        { 2, 0, { 191, 174, 157, 255 } }, { 1, 3, { 19, 36, 53, 255 } } } },
    { "individual, flipped", SIMP_ETC_RGB8, false, "1e2d3c1d01012001",
      { { 0, 0, { 9, 26, 43, 255 } }, { 3, 1, { 25, 42, 59, 255 } },
        { 2, 0, { 15, 32, 49, 255 } }, { 1, 3, { 255, 255, 251, 255 } } } },
    { "differential", SIMP_ETC_RGB8, false, "53a4f87610400840",
      { { 0, 0, { 95, 178, 255, 255 } }, { 1, 2, { 40, 123, 213, 255 } },
        { 2, 3, { 187, 212, 255, 255 } }, { 3, 0, { 83, 108, 231, 255 } } } },
    { "T", SIMP_ETC_RGB8, false, "0e93a57b84008020",
      { { 0, 0, { 102, 153, 51, 255 } }, { 1, 1, { 202, 117, 151, 255 } },
        { 2, 2, { 170, 85, 119, 255 } }, { 3, 3, { 138, 53, 87, 255 } } } },
    { "H, base 1 below base 2", SIMP_ETC_RGB8, false, "1af364a684008020",
      { { 0, 0, { 74, 108, 125, 255 } }, { 1, 1, { 28, 62, 79, 255 } },
        { 2, 2, { 227, 176, 91, 255 } }, { 3, 3, { 181, 130, 45, 255 } } } },
    { "H, base 1 above base 2", SIMP_ETC_RGB8, false, "62f31ca684008020",
      { { 0, 0, { 236, 117, 134, 255 } }, { 1, 1, { 172, 53, 70, 255 } },
        { 2, 2, { 83, 185, 100, 255 } }, { 3, 3, { 19, 121, 36, 255 } } } },
    { "planar", SIMP_ETC_RGB8, false, "41001453c8015fc0",
      { { 0, 0, { 130, 129, 65, 255 } }, { 3, 0, { 157, 183, 16, 255 } },
        { 0, 3, { 63, 224, 16, 255 } }, { 3, 3, { 90, 255, 0, 255 } } } },
    { "sRGB differential", SIMP_ETC_RGB8, true, "53a4f87610400840",
      { { 0, 0, { 95, 178, 255, 255 } }, { 1, 2, { 40, 123, 213, 255 } },
        { 2, 3, { 187, 212, 255, 255 } }, { 3, 0, { 83, 108, 231, 255 } } } },
    /* Punch-through: opaque blocks as above; without the opaque bit index
     * 2 is transparent black, differential index 0 adds nothing, and
     * planar blocks stay opaque. */
    { "punch-through opaque", SIMP_ETC_RGB8A1, false, "53a4f87610400840",
      { { 0, 0, { 95, 178, 255, 255 } }, { 1, 2, { 40, 123, 213, 255 } },
        { 2, 3, { 187, 212, 255, 255 } }, { 3, 0, { 83, 108, 231, 255 } } } },
    { "punch-through differential", SIMP_ETC_RGB8A1, false, "53a4f87410400840",
      { { 0, 0, { 82, 165, 255, 255 } }, { 1, 2, { 40, 123, 213, 255 } },
        { 2, 3, { 187, 212, 255, 255 } }, { 3, 0, { 0, 0, 0, 0 } } } },
    { "punch-through T", SIMP_ETC_RGB8A1, false, "0e93a57984008020",
      { { 0, 0, { 102, 153, 51, 255 } }, { 1, 1, { 202, 117, 151, 255 } },
        { 2, 2, { 0, 0, 0, 0 } }, { 3, 3, { 138, 53, 87, 255 } } } },
    { "punch-through H", SIMP_ETC_RGB8A1, false, "1af364a484008020",
      { { 0, 0, { 74, 108, 125, 255 } }, { 1, 1, { 28, 62, 79, 255 } },
        { 2, 2, { 0, 0, 0, 0 } }, { 3, 3, { 181, 130, 45, 255 } } } },
    { "punch-through planar", SIMP_ETC_RGB8A1, false, "41001451c8015fc0",
      { { 0, 0, { 130, 129, 65, 255 } }, { 3, 0, { 157, 183, 16, 255 } },
        { 0, 3, { 63, 224, 16, 255 } }, { 3, 3, { 90, 255, 0, 255 } } } },
    /* RGBA: the alpha block (base 100, multiplier 3, table 13: -1 -2 -3
     * -10 0 1 2 9; indices (0,0) 3, (1,0) 7, (0,1) 4, (3,3) 0) before the
     * individual block above, whose (1,0) and (0,1) take index 0 too. */
    { "RGBA", SIMP_ETC_RGBA8, false, "643d700e000000001e2d3c1c01012001",
      { { 0, 0, { 9, 26, 43, 70 } }, { 1, 0, { 19, 36, 53, 127 } },
        { 0, 1, { 19, 36, 53, 100 } }, { 3, 3, { 255, 255, 251, 97 } } } },
    { "sRGB RGBA", SIMP_ETC_RGBA8, true, "643d700e000000001e2d3c1c01012001",
      { { 0, 0, { 9, 26, 43, 70 } }, { 1, 0, { 19, 36, 53, 127 } },
        { 0, 1, { 19, 36, 53, 100 } }, { 3, 3, { 255, 255, 251, 97 } } } },
};

TEST(sim_etc, colour_blocks_decode_by_their_modes)
{
    for (const colour_case &c : colour_cases) {
        SCOPED_TRACE(c.what);
        uint8_t block[16];
        parse(c.block, block);
        for (const texel &t : c.texels) {
            SCOPED_TRACE(testing::Message() << "texel " << t.x << "," << t.y);
            float out[4];
            simp_etc_decode_texel(block, c.format, c.srgb, t.x, t.y, out);
            for (uint32_t ch = 0; ch < 4; ++ch) {
                const float want = c.srgb && ch < 3 ? srgb_linear(t.rgba[ch]) : float(t.rgba[ch]) / 255.0f;
                EXPECT_NEAR(out[ch], want, 1e-5f) << ch;
            }
        }
    }
}

/* EAC blocks: base, multiplier and table in bytes 0-1, then 3-bit
 * indices from bit 47 down, texel 4x + y at bits 47 - 3i..45 - 3i; all
 * of them index (0,0) 3, (1,0) 7, (0,1) 4, (3,3) 0. Table 0 is -3 -6 -9
 * -15 2 5 8 14, table 3 -2 -4 -6 -13 1 3 5 12, table 13 as above. */
struct eac_case {
    const char *what;
    simp_etc_format format;
    const char *block;
    int32_t want[4]; /* at (0,0), (1,0), (0,1), (3,3): 8-bit, 11-bit unsigned or signed */
};

const eac_case eac_cases[] = {
    /* Alpha: clamp(base + modifier x multiplier) to 0-255. */
    { "alpha", SIMP_ETC_RGBA8, "643d700e00000000", { 70, 127, 100, 97 } },
    { "alpha clamped above", SIMP_ETC_RGBA8, "faf0700e00000000", { 25, 255, 255, 205 } },
    { "alpha clamped below", SIMP_ETC_RGBA8, "05f0700e00000000", { 0, 215, 35, 0 } },
    /* Unsigned 11-bit: base x 8 + 4 + modifier x multiplier x 8, a zero
     * multiplier stepping by the modifier alone; clamped to 0-2047. */
    { "unsigned", SIMP_ETC_R11, "8023700e00000000", { 820, 1220, 1044, 996 } },
    { "unsigned, multiplier 0", SIMP_ETC_R11, "8003700e00000000", { 1015, 1040, 1029, 1026 } },
    { "unsigned clamped above", SIMP_ETC_R11, "fff3700e00000000", { 484, 2047, 2047, 1804 } },
    { "unsigned clamped below", SIMP_ETC_R11, "00f3700e00000000", { 0, 1444, 124, 0 } },
    /* Signed: a signed base (-128 read as -127) x 8 without the half step,
     * clamped to -1023-1023. */
    { "signed, base -128", SIMP_ETC_R11_SIGNED, "8013700e00000000", { -1023, -920, -1008, -1023 } },
    { "signed, multiplier 0", SIMP_ETC_R11_SIGNED, "7f03700e00000000", { 1003, 1023, 1017, 1014 } },
    { "signed, negative base", SIMP_ETC_R11_SIGNED, "f023700e00000000", { -336, 64, -112, -160 } },
};

float eac_value(simp_etc_format f, int32_t v)
{
    return f == SIMP_ETC_RGBA8 ? float(v) / 255.0f : f == SIMP_ETC_R11 ? float(v) / 2047.0f : float(v) / 1023.0f;
}

TEST(sim_etc, eac_values_follow_base_multiplier_and_table)
{
    static const uint32_t at[4][2] = { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 3, 3 } };
    for (const eac_case &c : eac_cases) {
        SCOPED_TRACE(c.what);
        uint8_t block[16];
        parse(c.block, block);
        /* Alpha is read beside a colour block; the 11-bit blocks ignore it. */
        parse("0000000200000000", block + 8);
        for (uint32_t k = 0; k < 4; ++k) {
            float out[4];
            simp_etc_decode_texel(block, c.format, false, at[k][0], at[k][1], out);
            const uint32_t ch = c.format == SIMP_ETC_RGBA8 ? 3 : 0;
            EXPECT_NEAR(out[ch], eac_value(c.format, c.want[k]), 1e-6f) << k;
            if (c.format != SIMP_ETC_RGBA8) {
                EXPECT_EQ(out[1], 0.0f);
                EXPECT_EQ(out[2], 0.0f);
                EXPECT_EQ(out[3], 1.0f);
            }
        }
    }
}

TEST(sim_etc, two_channel_blocks_read_red_then_green)
{
    uint8_t block[16];
    float out[4];
    parse("8023700e0000000000f3700e00000000", block);
    simp_etc_decode_texel(block, SIMP_ETC_RG11, false, 1, 0, out);
    EXPECT_NEAR(out[0], 1220.0f / 2047.0f, 1e-6f);
    EXPECT_NEAR(out[1], 1444.0f / 2047.0f, 1e-6f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 1.0f);
    parse("8013700e00000000f023700e00000000", block);
    simp_etc_decode_texel(block, SIMP_ETC_RG11_SIGNED, false, 0, 0, out);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_NEAR(out[1], -336.0f / 1023.0f, 1e-6f);
}

TEST(sim_etc, format_ids_and_block_sizes)
{
    struct row { uint32_t id; simp_etc_format format; uint32_t bytes; };
    static const row rows[] = {
        { 1, SIMP_ETC_RGB8, 8 },         { 2, SIMP_ETC_R11, 8 },          { 3, SIMP_ETC_RGBA8, 16 },
        { 4, SIMP_ETC_RG11, 16 },        { 17, SIMP_ETC_R11_SIGNED, 8 },  { 18, SIMP_ETC_RG11_SIGNED, 16 },
        { 19, SIMP_ETC_RGB8A1, 8 },
    };
    for (const row &r : rows) {
        simp_etc_format f;
        ASSERT_TRUE(simp_etc_format_of(r.id, f)) << r.id;
        EXPECT_EQ(f, r.format) << r.id;
        EXPECT_EQ(simp_etc_block_bytes(f), r.bytes) << r.id;
    }
    simp_etc_format f;
    for (uint32_t id : { 0u, 5u, 16u, 20u, 0x17u })
        EXPECT_FALSE(simp_etc_format_of(id, f)) << id;
}

/* Random blocks of every format: each texel in its format's range, punch-
 * through alpha 0 or 1 with transparent texels black. */
TEST(sim_etc, random_blocks_decode_in_range)
{
    const char *text = getenv("ZUNO_TEST_SEED");
    uint64_t state = text ? strtoull(text, nullptr, 0) : 20261221u;
    SCOPED_TRACE(testing::Message() << "ZUNO_TEST_SEED=" << state);
    auto next = [&] {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    const simp_etc_format formats[] = { SIMP_ETC_RGB8,        SIMP_ETC_RGB8A1, SIMP_ETC_RGBA8,      SIMP_ETC_R11,
                                        SIMP_ETC_R11_SIGNED, SIMP_ETC_RG11,   SIMP_ETC_RG11_SIGNED };
    for (uint32_t round = 0; round < 2000; ++round) {
        uint8_t block[16];
        const uint64_t a = next(), b = next();
        memcpy(block, &a, 8);
        memcpy(block + 8, &b, 8);
        for (simp_etc_format f : formats)
            for (uint32_t i = 0; i < 16; ++i) {
                float out[4];
                simp_etc_decode_texel(block, f, round & 1, i / 4, i % 4, out);
                const float lo = f == SIMP_ETC_R11_SIGNED || f == SIMP_ETC_RG11_SIGNED ? -1.0f : 0.0f;
                for (uint32_t ch = 0; ch < 4; ++ch)
                    ASSERT_TRUE(out[ch] >= lo && out[ch] <= 1.0f) << f << " " << i << " " << ch << " " << out[ch];
                if (f == SIMP_ETC_RGB8A1) {
                    ASSERT_TRUE(out[3] == 0.0f || out[3] == 1.0f);
                    if (out[3] == 0.0f) {
                        ASSERT_TRUE(out[0] == 0.0f && out[1] == 0.0f && out[2] == 0.0f);
                    }
                }
            }
    }
}

} // namespace
