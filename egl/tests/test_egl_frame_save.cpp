/* Frame saving: the switch and the schedule of the settings, the TGA of an
 * RGB buffer against an independent conversion, and the header of a
 * compressed-layout dump. */
#include <GLES2/gl2.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cdbg/zuno_cdbg.h"
#include "common_context/zuno_cctx.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/tests/egl_test_util.h"
#include "egl/zuno_egl_color_buffer.h"
#include "tests/zuno_test_wait.h"

namespace {

// The tests write this format as four bytes per pixel, in memory order red, green, blue, alpha.
const uint64_t abgr8888 = 0x10bb688;

// Runs each test inside a temporary directory of its own. Frames are saved under relative names,
// so the working directory decides where they land, and a test finds just its own files.
class frame_save_test : public egl_display_test {
protected:
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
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
        // Leaves the directory before it is removed, so that the process is not left with a
        // deleted working directory.
        EXPECT_EQ(chdir(previous.c_str()), 0);
        const std::string cleanup = std::string("rm -rf ") + dir;
        EXPECT_EQ(system(cleanup.c_str()), 0);
        egl_display_test::TearDown();
    }
    eglp_display *display() { return static_cast<eglp_display *>(dpy); }
    // A file that cannot be opened gives an empty vector, which the callers' size or content
    // checks then report as a failure.
    static std::vector<uint8_t> file(const char *name)
    {
        std::vector<uint8_t> out;
        FILE *f = fopen(name, "rb");
        if (!f)
            return out;
        // An int, not a byte: a 0xFF in the file must stay distinct from EOF, or reading would
        // stop early at the first such pixel.
        int c;
        while ((c = fgetc(f)) != EOF)
            out.push_back((uint8_t)c);
        fclose(f);
        return out;
    }
};

TEST_F(frame_save_test, the_switch_and_the_schedule)
{
    // "10" must be off although it starts with the "1" that means on, so the value is compared as
    // a whole. The null entry removes the variable.
    struct switch_case {
        const char *value;
        int on;
    } cases[] = { { "0", 0 }, { "10", 0 }, { "1", 1 }, { nullptr, 0 } };
    for (const switch_case &c : cases) {
        if (c.value)
            ASSERT_EQ(cdbg_env_set_string("ZUNO_SAVE_FRAMES_TO_FILE", c.value), 0);
        else
            cdbg_env_set_string("ZUNO_SAVE_FRAMES_TO_FILE", nullptr);
        // Without the reset the answer could still be that of the previous value.
        eglp_frame_save_reset();
        EXPECT_EQ(eglp_frame_save_enabled(), c.on) << (c.value ? c.value : "unset");
    }
    /* The schedule is read once, at the first frame of the process: the
     * check runs in a process of its own, so that neither what ran before
     * it nor the tests after it in this one see its schedule. */
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto in_a_fresh_process = [] {
        // Of frames 0 to 9 the range admits 5, 6 and 7, and the frequency keeps 6 alone. It is
        // thus counted from frame 0: counted from the start of the range it would pick 5 and 7.
        cdbg_env_set_string("ZUNO_SAVE_FRAMES_TO_FILE_RANGE", "5,7");
        cdbg_env_set_string("ZUNO_SAVE_FRAMES_TO_FILE_FREQUENCY", "2");
        std::vector<uint32_t> chosen;
        for (uint32_t i = 0; i < 10; ++i) {
            int save = 0;
            const uint32_t n = eglp_frame_save_next(&save);
            EXPECT_EQ(n, i) << "every frame counts";
            if (save)
                chosen.push_back(n);
        }
        EXPECT_EQ(chosen, std::vector<uint32_t>{ 6 });
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(in_a_fresh_process(), ::testing::ExitedWithCode(0), "");
}

TEST_F(frame_save_test, an_rgb_frame_is_a_tga)
{
    // The first pass writes frame_3.tga in buffer order, the second frame_4.tga with the rows
    // reversed.
    for (uint32_t inverted = 0; inverted < 2; ++inverted) {
        egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, 100, 50, nullptr, inverted, 0, 0, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(egl_color_buffer_map(b), EGL_SUCCESS);
        uint8_t *base = static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(b, 0));
        const uint32_t stride = egl_color_buffer_get_line_stride(b, 0);
        for (uint32_t y = 0; y < 50; ++y)
            for (uint32_t x = 0; x < 100; ++x) {
                // Rows are addressed by the buffer's stride, which may exceed the 400 bytes of
                // pixels in a row.
                uint8_t *p = base + (size_t)y * stride + x * 4;
                // The channels differ, so a swap shows: pixel x 5, y 3 is stored as 5, 3, 6, 0xC0
                // and must appear in the file as 6, 3, 5, 0xC0.
                p[0] = (uint8_t)x, p[1] = (uint8_t)y, p[2] = (uint8_t)(x ^ y), p[3] = 0xC0;
            }
        egl_color_buffer_flush_mapping_to_gpu(b);
        egl_color_buffer_unmap(b);
        // The file is read right after this call, so it must be complete when the call returns.
        eglp_frame_save_write(b, display()->cctx, 3 + inverted);
        egl_color_buffer_release(b);

        const std::vector<uint8_t> tga = file(inverted ? "frame_4.tga" : "frame_3.tga");
        // An 18-byte header plus 100 * 50 * 4 = 20000 bytes of pixels, with no stride padding.
        ASSERT_EQ(tga.size(), 20018u);
        // Type 2 is uncompressed true colour; width 100 and height 50 are little-endian 16-bit
        // values at bytes 12 and 14, followed by 32 bits per pixel.
        const uint8_t header[18] = { 0, 0, 2, 0, 0, 0, 0, 32, 0, 0, 0, 0, 100, 0, 50, 0, 32, 0 };
        EXPECT_EQ(memcmp(tga.data(), header, 18), 0);
        /* Red, green, blue, alpha in the buffer; blue, green, red, alpha in
         * the file, rows in buffer order or reversed for y-inversion. */
        bool same = true;
        for (uint32_t row = 0; row < 50 && same; ++row)
            for (uint32_t x = 0; x < 100 && same; ++x) {
                // With inversion, file row 0 comes from buffer row 49 and file row 49 from buffer
                // row 0.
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
                // Luma bytes run from 0 to 127 and chroma bytes from 128 to 191, so all 192 differ
                // and any misplaced row or plane shows.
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

TEST_F(frame_save_test, while_saving_buffers_start_cleared_and_a_swap_returns_with_its_file)
{
    ASSERT_EQ(cdbg_env_set_string("ZUNO_SAVE_FRAMES_TO_FILE", "1"), 0);
    eglp_frame_save_reset();
    /* A buffer made over memory an earlier one dirtied starts as zeros. */
    for (int pass = 0; pass < 2; ++pass) {
        egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, 64, 32, nullptr, 0, 0, 1, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(egl_color_buffer_map(b), EGL_SUCCESS);
        uint8_t *base = static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(b, 0));
        // Covers whole strides, so padding at the end of a row has to be cleared too.
        const size_t bytes = (size_t)egl_color_buffer_get_line_stride(b, 0) * 32;
        egl_color_buffer_flush_mapping_to_cpu(b);
        size_t nonzero = 0;
        for (size_t i = 0; i < bytes; ++i)
            nonzero += base[i] != 0;
        EXPECT_EQ(nonzero, 0u) << "pass " << pass;
        // Dirties the memory so that the second pass fails if it is handed the same pages without
        // a clear.
        memset(base, 0xAB, bytes);
        egl_color_buffer_flush_mapping_to_gpu(b);
        egl_color_buffer_unmap(b);
        egl_color_buffer_release(b);
    }

    /* The swap comes back once its frame is on disk. */
    const EGLint attributes[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                  EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_NONE };
    EGLConfig config = nullptr;
    EGLint n = 0;
    ASSERT_EQ(eglChooseConfig(dpy, attributes, &config, 1, &n), EGL_TRUE);
    gbm_surface *native = gbm_surface_create(dev.gbm, 16, 8, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(native, nullptr);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    const EGLint version[] = { EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE };
    // No config is given, which EGL_KHR_no_config_context allows; the version attribute asks for
    // OpenGL ES 2.
    EGLContext ctx = eglCreateContext(dpy, nullptr, EGL_NO_CONTEXT, version);
    ASSERT_TRUE(window != EGL_NO_SURFACE && ctx != EGL_NO_CONTEXT);
    /* The GPU holds the frame: the swap may not come back before its file
     * is written, which needs the frame done. */
    const int fd = display()->cctx->base.fd;
    std::atomic<int> swapped{ 0 };
    // Set before the client thread starts, so its frame cannot complete until the loop below
    // releases it.
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    // The swap blocks, so it needs a thread of its own while this one releases the work. A context
    // is current per thread, which is why eglMakeCurrent is called in here.
    std::thread client([&] {
        ASSERT_EQ(eglMakeCurrent(dpy, window, window, ctx), EGL_TRUE);
        glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        /* Nor does the back end wait for the post otherwise. */
        egl_color_buffer_set_non_thread_safe(static_cast<eglp_surface *>(window)->current_buffer, 0);
        EXPECT_EQ(eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << eglGetError();
        swapped = 1;
        // Unbinds the context and surface so that the main thread can destroy them after the join.
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglReleaseThread();
    });
    EXPECT_FALSE(zuno_test_poll([&] { return swapped.load() == 1; }, 1)) << "returned before its frame was done";
    // Releases on each poll, because work may be submitted after an earlier release.
    EXPECT_TRUE(zuno_test_poll([&] {
        zuno_sim_release_all(fd);
        return swapped.load() == 1;
    }));
    // Back to immediate mode before the join, and what is still held is let go, so that the client
    // can finish even if the poll above gave up.
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(fd);
    client.join();
    // The frame's number depends on how many frames the process has counted so far, so the file is
    // found by its prefix.
    std::vector<std::string> frames;
    if (DIR *d = opendir(".")) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, "frame_", 6) == 0)
                frames.push_back(e->d_name);
        closedir(d);
    }
    ASSERT_EQ(frames.size(), 1u);
    const std::vector<uint8_t> tga = file(frames[0].c_str());
    ASSERT_EQ(tga.size(), 18u + 16 * 8 * 4) << frames[0];
    // Pixels start at byte 18 as blue, green, red, alpha, so the red of the first pixel is byte
    // 20.
    EXPECT_EQ(tga[18 + 2], 0xFF) << "red, written before the swap returned";
    EXPECT_EQ(eglDestroySurface(dpy, window), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
    gbm_surface_destroy(native);
    // Switched off and reset, so that later tests in this process do not save frames.
    cdbg_env_set_string("ZUNO_SAVE_FRAMES_TO_FILE", nullptr);
    eglp_frame_save_reset();
}

TEST(frame_save_header, a_compressed_layout_dump_describes_its_blocks)
{
    // Replaces the four-bit field at bits 23 to 26 with 0xc and leaves the rest of the format as
    // it was.
    const uint64_t compressed = (abgr8888 & ~(0xfull << 23)) | (0xcull << 23);
    // Block counts round up. For 100 x 50, 16 x 16 blocks give 7 across (6.25) and 4 down (3.125);
    // 32 x 8 blocks give 4 (3.125) and 7 (6.25).
    struct header_case {
        uint64_t format;
        uint8_t layout, width_blocks, height_blocks;
    } cases[] = {
        { compressed, 0, 7, 4 },
        { compressed | (1ull << 31), 3, 4, 7 }, /* wide 32 x 8 blocks, 32 bits per pixel */
    };
    for (const header_case &c : cases) {
        // Left uninitialised, and all 32 bytes are compared, so the function has to write the zero
        // bytes as well.
        uint8_t h[32];
        ASSERT_EQ(eglp_frame_save_header(c.format, 100, 50, 0x12345, h), 0);
        // Multi-byte values are little-endian: 0x12345 is stored as 0x45, 0x23, 0x01, 0.
        const uint8_t expected[32] = { 'K', 'L', 'E', 'B', 32, 0, 5, 0, 0x45, 0x23, 0x01, 0, 4, c.layout, 0, 0,
                                       8, 8, 8, 8, c.width_blocks, 0, c.height_blocks, 0, 100, 0, 50, 0, 0, 0,
                                       0, 0 };
        EXPECT_EQ(memcmp(h, expected, 32), 0) << std::hex << c.format;
    }
}

} // namespace
