/* Frame saving: the switch and the schedule of the settings, the TGA of an
 * RGB buffer against an independent conversion, and the header of a
 * compressed-layout dump. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cdbg/zuno_cdbg.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/tests/egl_test_util.h"
#include "egl/zuno_egl_color_buffer.h"

namespace {

const uint64_t abgr8888 = 0x10bb688;

class frame_save_test : public egl_display_test {
protected:
    char dir[64] = "/tmp/zuno_frames_XXXXXX";
    std::string previous;

    void SetUp() override
    {
        egl_display_test::SetUp();
        ASSERT_NE(mkdtemp(dir), nullptr);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        previous = cwd;
        ASSERT_EQ(chdir(dir), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(previous.c_str()), 0);
        const std::string cleanup = std::string("rm -rf ") + dir;
        EXPECT_EQ(system(cleanup.c_str()), 0);
        egl_display_test::TearDown();
    }
    eglp_display *display() { return static_cast<eglp_display *>(dpy); }
    static std::vector<uint8_t> file(const char *name)
    {
        std::vector<uint8_t> out;
        FILE *f = fopen(name, "rb");
        if (!f)
            return out;
        int c;
        while ((c = fgetc(f)) != EOF)
            out.push_back((uint8_t)c);
        fclose(f);
        return out;
    }
};

TEST_F(frame_save_test, the_switch_and_the_schedule)
{
    struct switch_case {
        const char *value;
        int on;
    } cases[] = { { "0", 0 }, { "10", 0 }, { "1", 1 }, { nullptr, 0 } };
    for (const switch_case &c : cases) {
        if (c.value)
            ASSERT_EQ(cdbg_env_set_string("ZUNO_SAVE_FRAMES_TO_FILE", c.value), 0);
        else
            cdbg_env_set_string("ZUNO_SAVE_FRAMES_TO_FILE", nullptr);
        eglp_frame_save_reset();
        EXPECT_EQ(eglp_frame_save_enabled(), c.on) << (c.value ? c.value : "unset");
    }
    /* The schedule is read once, at the first frame of the process. */
    ASSERT_EQ(cdbg_env_set_string("ZUNO_SAVE_FRAMES_TO_FILE_RANGE", "5,7"), 0);
    ASSERT_EQ(cdbg_env_set_string("ZUNO_SAVE_FRAMES_TO_FILE_FREQUENCY", "2"), 0);
    std::vector<uint32_t> chosen;
    for (uint32_t i = 0; i < 10; ++i) {
        int save = 0;
        const uint32_t n = eglp_frame_save_next(&save);
        EXPECT_EQ(n, i) << "every frame counts";
        if (save)
            chosen.push_back(n);
    }
    EXPECT_EQ(chosen, std::vector<uint32_t>{ 6 });
    cdbg_env_set_string("ZUNO_SAVE_FRAMES_TO_FILE_RANGE", nullptr);
    cdbg_env_set_string("ZUNO_SAVE_FRAMES_TO_FILE_FREQUENCY", nullptr);
}

TEST_F(frame_save_test, an_rgb_frame_is_a_tga)
{
    for (uint32_t inverted = 0; inverted < 2; ++inverted) {
        egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, 100, 50, nullptr, inverted, 0, 0, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(egl_color_buffer_map(b), EGL_SUCCESS);
        uint8_t *base = static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(b, 0));
        const uint32_t stride = egl_color_buffer_get_line_stride(b, 0);
        for (uint32_t y = 0; y < 50; ++y)
            for (uint32_t x = 0; x < 100; ++x) {
                uint8_t *p = base + (size_t)y * stride + x * 4;
                p[0] = (uint8_t)x, p[1] = (uint8_t)y, p[2] = (uint8_t)(x ^ y), p[3] = 0xC0;
            }
        egl_color_buffer_flush_mapping_to_gpu(b);
        egl_color_buffer_unmap(b);
        eglp_frame_save_write(b, display()->cctx, 3 + inverted);
        egl_color_buffer_release(b);

        const std::vector<uint8_t> tga = file(inverted ? "frame_4.tga" : "frame_3.tga");
        ASSERT_EQ(tga.size(), 20018u);
        const uint8_t header[18] = { 0, 0, 2, 0, 0, 0, 0, 32, 0, 0, 0, 0, 100, 0, 50, 0, 32, 0 };
        EXPECT_EQ(memcmp(tga.data(), header, 18), 0);
        /* Red, green, blue, alpha in the buffer; blue, green, red, alpha in
         * the file, rows in buffer order or reversed for y-inversion. */
        bool same = true;
        for (uint32_t row = 0; row < 50 && same; ++row)
            for (uint32_t x = 0; x < 100 && same; ++x) {
                const uint32_t y = inverted ? 49 - row : row;
                const uint8_t *p = &tga[18 + ((size_t)row * 100 + x) * 4];
                same = p[0] == (uint8_t)(x ^ y) && p[1] == (uint8_t)y && p[2] == (uint8_t)x && p[3] == 0xC0;
                EXPECT_TRUE(same) << "row " << row << " x " << x << " inverted " << inverted;
            }
    }
}

TEST_F(frame_save_test, a_yuv_frame_is_its_planes_rows)
{
    const uint64_t nv12 = 0x1026a88ull;
    egl_color_buffer *b = egl_color_buffer_new(display(), nv12, 16, 8, nullptr, 0, 0, 0, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(egl_color_buffer_map(b), EGL_SUCCESS);
    std::vector<uint8_t> expected;
    for (uint32_t plane = 0; plane < 2; ++plane) {
        uint8_t *base = static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(b, plane));
        ASSERT_NE(base, nullptr);
        const uint32_t stride = egl_color_buffer_get_line_stride(b, plane);
        for (uint32_t y = 0; y < (plane ? 4u : 8u); ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                base[(size_t)y * stride + x] = (uint8_t)(plane * 128 + y * 16 + x);
                expected.push_back((uint8_t)(plane * 128 + y * 16 + x));
            }
    }
    egl_color_buffer_flush_mapping_to_gpu(b);
    egl_color_buffer_unmap(b);
    eglp_frame_save_write(b, display()->cctx, 9);
    egl_color_buffer_release(b);
    EXPECT_EQ(file("frame_9.yuv"), expected) << "16 x 8 luma rows, then 8 x 4 pairs of chroma";
}

TEST(frame_save_header, a_compressed_layout_dump_describes_its_blocks)
{
    const uint64_t compressed = (abgr8888 & ~(0xfull << 23)) | (0xcull << 23);
    struct header_case {
        uint64_t format;
        uint8_t layout, width_blocks, height_blocks;
    } cases[] = {
        { compressed, 0, 7, 4 },
        { compressed | (1ull << 31), 3, 4, 7 }, /* wide 32 x 8 blocks, 32 bits per pixel */
    };
    for (const header_case &c : cases) {
        uint8_t h[32];
        ASSERT_EQ(eglp_frame_save_header(c.format, 100, 50, 0x12345, h), 0);
        const uint8_t expected[32] = { 'K', 'L', 'E', 'B', 32, 0, 5, 0, 0x45, 0x23, 0x01, 0, 4, c.layout, 0, 0,
                                       8, 8, 8, 8, c.width_blocks, 0, c.height_blocks, 0, 100, 0, 50, 0, 0, 0,
                                       0, 0 };
        EXPECT_EQ(memcmp(h, expected, 32), 0) << std::hex << c.format;
    }
}

} // namespace
