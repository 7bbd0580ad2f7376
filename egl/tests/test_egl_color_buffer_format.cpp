/* The colour-buffer format table and the format queries. */
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "egl/zuno_egl_color_buffer.h"

// Checks the colour-buffer format table and the queries that look formats up by name or by word.
// Each row is held against the rules that tie its name, its format word and its flags together,
// and its name is looked up again to get the same word. The later tests pin single formats and the
// answers for names and words that are not listed. Rows 5 and 131 to 133 are addressed by index,
// so the order of the table matters here.
TEST(egl_color_buffer_format, table_invariants)
{
    const eglp_color_buffer_format_row *rows = nullptr;
    uint32_t count = 0;
    eglp_get_color_buffer_format_table(&rows, &count);
    ASSERT_EQ(count, 142u);
    std::set<std::string> names;
    std::set<uint64_t> words;
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(strncmp(rows[i].name, "EGL_COLOR_BUFFER_FORMAT_", 24), 0) << i;
        names.insert(rows[i].name);
        words.insert(rows[i].format);
        /* KLEB names carry the compressed layout code (the unsupported
         * ABGR2888 rows excepted: their words keep the linear code). */
        if (i < 131 || i > 133) {
            EXPECT_EQ(strstr(rows[i].name, "KLEB") != nullptr, ((rows[i].format >> 23) & 0xf) == 0xc) << rows[i].name;
        }
        EXPECT_EQ(egl_color_buffer_format_needs_y_inversion(rows[i].format), ((rows[i].format >> 23) & 0xf) == 0xc);
        EXPECT_EQ(eglp_string_to_color_buffer_format(rows[i].name), rows[i].format);
        if (rows[i].renderable) {
            EXPECT_TRUE(rows[i].supported) << rows[i].name;
        }
    }
    EXPECT_EQ(names.size(), 142u);
    EXPECT_EQ(words.size(), 142u);
    for (uint32_t i = 131; i <= 133; ++i)
        EXPECT_EQ(rows[i].supported, 0) << rows[i].name;
    EXPECT_EQ(rows[5].supported, 1);
    EXPECT_EQ(rows[5].renderable, 1);
}

// ABGR8888 is the beginning of ABGR8888_KLEB, and ABGR888 the beginning of both, so a lookup that
// compared only prefixes would return a wrong word. An unknown name and a null one both give 0,
// the word whose name is INVALID.
TEST(egl_color_buffer_format, names_match_exactly)
{
    uint64_t plain = eglp_string_to_color_buffer_format("EGL_COLOR_BUFFER_FORMAT_ABGR8888");
    uint64_t kleb = eglp_string_to_color_buffer_format("EGL_COLOR_BUFFER_FORMAT_ABGR8888_KLEB");
    EXPECT_EQ(plain, 0x10bb688u);
    EXPECT_EQ(kleb, 0x360bb688u);
    EXPECT_STREQ(eglp_color_buffer_format_to_string(0x360bb688), "EGL_COLOR_BUFFER_FORMAT_ABGR8888_KLEB");
    EXPECT_STREQ(eglp_color_buffer_format_to_string(0), "EGL_COLOR_BUFFER_FORMAT_INVALID");
    EXPECT_EQ(eglp_string_to_color_buffer_format("EGL_COLOR_BUFFER_FORMAT_ABGR888"), 0u);
    EXPECT_EQ(eglp_string_to_color_buffer_format(nullptr), 0u);
    // The -1 shows below that an unknown name leaves the outputs untouched.
    int32_t supported = -1, renderable = -1;
    EXPECT_NE(eglp_get_color_buffer_format_supported("EGL_COLOR_BUFFER_FORMAT_NOPE", &supported, &renderable), 0);
    EXPECT_EQ(supported, -1);
    // A caller that wants only one of the two flags passes null for the other.
    EXPECT_EQ(eglp_get_color_buffer_format_supported("EGL_COLOR_BUFFER_FORMAT_RGB565", &supported, nullptr), 0);
    EXPECT_EQ(supported, 1);
}

// The sizes are bits per component in the order Y, U, V, A. The result is 8, 10 or 16 for the YUV
// formats listed, and 0 with four zero sizes for L8, which has no YUV components.
TEST(egl_color_buffer_format, component_sizes)
{
    struct yuva_case { const char *name; uint32_t y, u, v, a; int32_t result; };
    static const yuva_case cases[] = {
        { "EGL_COLOR_BUFFER_FORMAT_NV12_BT601_NARROW", 8, 8, 8, 0, 8 },
        { "EGL_COLOR_BUFFER_FORMAT_YUV422_8BIT_BT709_WIDE_KLEB_WIDEBLK_TILED", 8, 8, 8, 0, 8 },
        { "EGL_COLOR_BUFFER_FORMAT_Y410", 10, 10, 10, 2, 10 },
        { "EGL_COLOR_BUFFER_FORMAT_Y0L2", 10, 10, 10, 1, 10 },
        { "EGL_COLOR_BUFFER_FORMAT_YUV420_10BIT_KLEB_WIDEBLK_TILED", 10, 10, 10, 1, 10 },
        { "EGL_COLOR_BUFFER_FORMAT_P010", 10, 10, 10, 0, 10 },
        { "EGL_COLOR_BUFFER_FORMAT_Y16_U16V16_420", 16, 16, 16, 0, 16 },
        { "EGL_COLOR_BUFFER_FORMAT_L8", 0, 0, 0, 0, 0 },
    };
    for (const yuva_case &c : cases) {
        // Filled with 99 so that an expected 0 must have been written by the call.
        uint32_t s[4] = { 99, 99, 99, 99 };
        EXPECT_EQ(egl_color_buffer_get_yuva_comp_sizes(eglp_string_to_color_buffer_format(c.name), s), c.result) << c.name;
        EXPECT_EQ(s[0], c.y);
        EXPECT_EQ(s[1], c.u);
        EXPECT_EQ(s[2], c.v);
        EXPECT_EQ(s[3], c.a) << c.name;
    }
    /* An unlisted word is reported, not fatal. */
    uint32_t s[4] = { 99, 99, 99, 99 };
    EXPECT_EQ(egl_color_buffer_get_yuva_comp_sizes(0x1234, s), -1);
    EXPECT_EQ(s[0] + s[1] + s[2] + s[3], 0u);

    // Counted in bytes per pixel: 4 for ABGR8888, with the same answer for its KLEB word, and 2
    // for RGB565.
    EXPECT_EQ(egl_color_buffer_rgb_format_get_bpp(0x10bb688), 4u);
    EXPECT_EQ(egl_color_buffer_rgb_format_get_bpp(0x360bb688), 4u);
    EXPECT_EQ(egl_color_buffer_rgb_format_get_bpp(0x1040a0a), 2u);
    EXPECT_EQ(egl_color_buffer_rgb_format_get_bpp(0x1026a88), 0u); /* YUV */
    EXPECT_EQ(egl_color_buffer_format_get_planes(0x1026a88), 2u);
    EXPECT_EQ(egl_color_buffer_format_get_planes(0x1027a88), 3u);
}
