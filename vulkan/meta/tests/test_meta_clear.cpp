/* Clear-value packing: the tile-buffer words of each format family, the
 * clamps and rounding at their edges, the lane reorders, the shared-exponent
 * format, and packing that neither reads other entries nor changes the
 * caller's block or rounding mode. */
#include <fenv.h>
#include <gtest/gtest.h>
#include <string.h>

#include "vulkan/meta/vkp_meta_iface.h"

namespace {

uint32_t bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

struct float_case {
    vkp_format_id id;
    float lanes[4];
    uint32_t words[4];
};

const float_case float_cases[] = {
    /* 8-bit UNORM: clamps, ties to even (127.5 -> 128). */
    { 40, { 1.5f, -0.2f, 0.5f, 1.0f }, { 0xFF8000FF, 0xFF8000FF, 0xFF8000FF, 0xFF8000FF } },
    { 12, { 0.5f, 9.0f, 9.0f, 9.0f }, { 0x80, 0x80, 0x80, 0x80 } },
    /* SNORM: -1 and below pack -127, never -128; -63.5 goes to -64. */
    { 41, { -1.0f, -3.0f, 0.5f, 1.0f }, { 0x7F408181, 0x7F408181, 0x7F408181, 0x7F408181 } },
    { 13, { -0.5f, 0, 0, 0 }, { 0xC0, 0xC0, 0xC0, 0xC0 } },
    /* sRGB colour channels, linear alpha. */
    { 46, { 0.002f, 1.0f, 0.0f, 0.5f }, { 0x8000FF07, 0x8000FF07, 0x8000FF07, 0x8000FF07 } },
    { 18, { 1.0f, 0, 0, 0 }, { 0xFF, 0xFF, 0xFF, 0xFF } },
    { 53, { 2.0f, -1.0f, 0.5f, 0.0f }, { 0x00BC00FF, 0x00BC00FF, 0x00BC00FF, 0x00BC00FF } },
    /* The X8 sRGB rows pack without encoding. */
    { 228, { 0.002f, 0, 0, 0 }, { 0x1, 0x1, 0x1, 0x1 } },
    /* UNORM B8G8R8(A8) keep R in byte 0. */
    { 33, { 1.0f, 0, 0, 0 }, { 0xFF, 0xFF, 0xFF, 0xFF } },
    { 47, { 1.0f, 0, 0, 0 }, { 0xFF, 0xFF, 0xFF, 0xFF } },
    { 215, { 1.0f, 0, 0, 0 }, { 0xFF, 0xFF, 0xFF, 0xFF } },
    /* 4-, 5- and 10-bit channels keep the tile buffer's extra precision. */
    { 1, { 0.5f, 1.0f, 1.0f, 1.0f }, { 0xF078, 0xF078, 0xF078, 0xF078 } },
    { 6, { 0.0f, 1.0f, 0.0f, 1.0f }, { 0xFC000, 0xFC000, 0xFC000, 0xFC000 } },
    { 8, { 1.0f, 0.0f, 0.0f, 1.0f }, { 0x800003E0, 0x800003E0, 0x800003E0, 0x800003E0 } },
    { 62, { 1.0f, 0.0f, 0.5f, 1.0f }, { 0xE00003FF, 0xE00003FF, 0xE00003FF, 0xE00003FF } },
    /* 16-bit channels. */
    { 75, { 1.0f, 0, 0, 0 }, { 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF } },
    { 76, { -1.0f, 0, 0, 0 }, { 0x80018001, 0x80018001, 0x80018001, 0x80018001 } },
    { 81, { 1.0f, 0, 0, 0 }, { 0x3C003C00, 0x3C003C00, 0x3C003C00, 0x3C003C00 } },
    { 88, { 1.0f, -2.0f, 0, 0 }, { 0xC0003C00, 0xC0003C00, 0xC0003C00, 0xC0003C00 } },
    { 89, { 0.0f, 1.0f, 1.0f, 0 }, { 0xFFFF0000, 0xFFFF, 0xFFFF0000, 0xFFFF } },
    { 95, { 1.0f, 0.5f, 2.0f, 0 }, { 0x38003C00, 0x40004000, 0x38003C00, 0x40004000 } },
    { 96, { 0.0f, 1.0f, 0.5f, 1.0f }, { 0xFFFF0000, 0xFFFF8000, 0xFFFF0000, 0xFFFF8000 } },
    { 102, { 1.0f, 0.5f, 2.0f, -1.0f }, { 0x38003C00, 0xBC004000, 0x38003C00, 0xBC004000 } },
    /* 32-bit channels pass unchanged. */
    { 109, { 1.5f, 2, 3, 4 }, { 0x3FC00000, 0x3FC00000, 0x3FC00000, 0x3FC00000 } },
    { 116, { 1.0f, 2.0f, 3, 4 }, { 0x3F800000, 0x40000000, 0x3F800000, 0x40000000 } },
    { 123, { 1.0f, 2.0f, 3.0f, 4 }, { 0x3F800000, 0x40000000, 0x40400000, 0x40400000 } },
    { 130, { 1.0f, 2.0f, 3.0f, 4.0f }, { 0x3F800000, 0x40000000, 0x40400000, 0x40800000 } },
    /* Packed floats. */
    { 147, { 1.0f, 2.0f, 0.5f, 0 }, { 0x702003C0, 0x702003C0, 0x702003C0, 0x702003C0 } },
    { 148, { 0.0f, 0.0f, 0.0f, 0 }, { 0, 0, 0, 0 } },
    { 148, { -5.0f, 0.0f, 0.0f, 0 }, { 0, 0, 0, 0 } },
    { 148, { 70000.0f, 1e30f, 65409.0f, 0 }, { 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF } },
    { 148, { 511.75f, 0.0f, 0.0f, 0 }, { 0xC8000100, 0xC8000100, 0xC8000100, 0xC8000100 } },
    { 148, { 1.0f, 0.5f, 0.25f, 0 }, { 0x81010100, 0x81010100, 0x81010100, 0x81010100 } },
    /* Formats without a colour packing. */
    { 14, { 1.0f, 1.0f, 1.0f, 1.0f }, { 0, 0, 0, 0 } },
    { 149, { 1.0f, 1.0f, 1.0f, 1.0f }, { 0, 0, 0, 0 } },
    { 156, { 1.0f, 1.0f, 1.0f, 1.0f }, { 0, 0, 0, 0 } },
    { 0, { 1.0f, 1.0f, 1.0f, 1.0f }, { 0, 0, 0, 0 } },
    { 266, { 1.0f, 1.0f, 1.0f, 1.0f }, { 0, 0, 0, 0 } },
};

struct int_case {
    vkp_format_id id;
    int32_t lanes[4];
    uint32_t words[4];
};

const int_case int_cases[] = {
    /* B8G8R8A8 integers swap R and B; the A B G R rows reverse all four. */
    { 51, { 1, 2, 3, 4 }, { 0x04010203, 0x04010203, 0x04010203, 0x04010203 } },
    { 37, { 1, 2, 3, 0 }, { 0x010203, 0x010203, 0x010203, 0x010203 } },
    { 58, { 1, 2, 3, 4 }, { 0x01020304, 0x01020304, 0x01020304, 0x01020304 } },
    { 16, { 300, 0, 0, 0 }, { 0xFF, 0xFF, 0xFF, 0xFF } },
    { 16, { -1, 0, 0, 0 }, { 0xFF, 0xFF, 0xFF, 0xFF } }, /* unsigned: 0xFFFFFFFF */
    { 17, { -200, 0, 0, 0 }, { 0x80, 0x80, 0x80, 0x80 } },
    { 17, { -127, 0, 0, 0 }, { 0x81, 0x81, 0x81, 0x81 } },
    { 45, { -1, 5, -128, 127 }, { 0x7F8005FF, 0x7F8005FF, 0x7F8005FF, 0x7F8005FF } },
    /* 10-10-10-2: -600 clips to -511 (0x201), alpha to its sign. */
    { 74, { -600, 511, 0, 5 }, { 0x4007FE01, 0x4007FE01, 0x4007FE01, 0x4007FE01 } },
    { 74, { 0, 0, 0, -7 }, { 0xC0000000, 0xC0000000, 0xC0000000, 0xC0000000 } },
    { 68, { 0, 0, -600, 0 }, { 0x201, 0x201, 0x201, 0x201 } },
    { 73, { 2000, 5, 0, 9 }, { 0xC00017FF, 0xC00017FF, 0xC00017FF, 0xC00017FF } },
    /* 16-bit integers: R16 SINT stays sign-extended, pairs are masked. */
    { 80, { -40000, 0, 0, 0 }, { 0xFFFF8000, 0xFFFF8000, 0xFFFF8000, 0xFFFF8000 } },
    { 80, { 100, 0, 0, 0 }, { 100, 100, 100, 100 } },
    { 79, { 70000, 0, 0, 0 }, { 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF } },
    { 87, { -40000, 40000, 0, 0 }, { 0x7FFF8000, 0x7FFF8000, 0x7FFF8000, 0x7FFF8000 } },
    { 94, { -1, 1, -2, 0 }, { 0x0001FFFF, 0xFFFE, 0x0001FFFF, 0xFFFE } },
    { 101, { 1, 2, 3, -4 }, { 0x00020001, 0xFFFC0003, 0x00020001, 0xFFFC0003 } },
    { 107, { (int32_t)0xDEADBEEF, 0, 0, 0 }, { 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF } },
};

/* Packs `lanes` as entry `index` of a block whose other entries are noise. */
void pack(vkp_format_id id, const uint32_t lanes[4], uint32_t index, uint32_t out[4])
{
    vkp_clear_values values;
    memset(&values, 0xA5, sizeof(values));
    memcpy(values.color[index], lanes, 16);
    vkp_clear_values before = values;
    memset(out, 0xCC, 16);
    vkp_format_pack_clear_color(id, &values, index, out);
    EXPECT_EQ(memcmp(&before, &values, sizeof(values)), 0) << "the block was changed";
}

void check_all_cases()
{
    uint32_t index = 0;
    for (const float_case &c : float_cases) {
        const uint32_t lanes[4] = { bits(c.lanes[0]), bits(c.lanes[1]), bits(c.lanes[2]),
                                    bits(c.lanes[3]) };
        uint32_t out[4];
        pack(c.id, lanes, index++ % 8, out);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(out[i], c.words[i]) << "id " << c.id << " word " << i << " lanes "
                                          << c.lanes[0] << " " << c.lanes[1] << " "
                                          << c.lanes[2] << " " << c.lanes[3];
    }
    for (const int_case &c : int_cases) {
        uint32_t lanes[4];
        memcpy(lanes, c.lanes, sizeof(lanes));
        uint32_t out[4];
        pack(c.id, lanes, index++ % 8, out);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(out[i], c.words[i]) << "id " << c.id << " word " << i << " lanes "
                                          << c.lanes[0] << " " << c.lanes[1] << " "
                                          << c.lanes[2] << " " << c.lanes[3];
    }
}

} // namespace

TEST(vk_clear_packing, families_and_edges)
{
    check_all_cases();
}

/* The packing rounds to nearest even whatever the thread's mode, and leaves
 * that mode in force. */
TEST(vk_clear_packing, rounding_mode_of_the_caller_is_kept)
{
    for (int mode : { FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD }) {
        ASSERT_EQ(fesetround(mode), 0);
        check_all_cases();
        EXPECT_EQ(fegetround(), mode);
        fesetround(FE_TONEAREST);
    }
}

TEST(vk_clear_packing, index_outside_the_block_packs_zeros)
{
    vkp_clear_values values;
    memset(&values, 0x3F, sizeof(values));
    uint32_t out[4] = { 1, 2, 3, 4 };
    vkp_format_pack_clear_color(40, &values, 8, out);
    for (uint32_t w : out)
        EXPECT_EQ(w, 0u);
}
