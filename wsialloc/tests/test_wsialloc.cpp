/* The DRM dumb-buffer allocator on the simulated DRM device. */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/zuno_base_platform.h"
#include "platform/sim/zuno_sim.h"
#include "wsialloc/zuno_wsialloc.h"

// Checks the allocator against a simulated DRM device, and the format and size queries without
// one. The fixture opens a device and an allocator for each test, then verifies at teardown that
// no buffer is still live, so a test must close each dma-buf fd it receives. Expected errors are
// written as plain numbers: -22 is -EINVAL and -95 is -EOPNOTSUPP.
static uint32_t fourcc(const char *s)
{
    return (uint32_t)s[0] | ((uint32_t)s[1] << 8) | ((uint32_t)s[2] << 16) | ((uint32_t)s[3] << 24);
}

class wsialloc_test : public ::testing::Test {
protected:
    // These defaults matter when SetUp stops at a failed assertion: TearDown still runs, and
    // deleting a null allocator does nothing.
    int drm = -1;
    wsialloc_allocator *allocator = nullptr;
    void SetUp() override
    {
        drm = zuno_sim_drm_open();
        ASSERT_GE(drm, 0);
        ASSERT_EQ(wsialloc_new(drm, &allocator), 0);
    }
    void TearDown() override
    {
        wsialloc_delete(allocator);
        // Deleting the allocator leaves its device fd open, so the fixture closes it here.
        base_platform_get_ops()->close(drm);
        EXPECT_EQ(zuno_sim_drm_live_buffers(), 0u);
    }
};

TEST_F(wsialloc_test, pitches_follow_the_64_byte_rule)
{
    /* The simulated kernel's pitch is the width it is given times the pixel
     * size, so the pitch shows the width the allocator asked for. */
    struct pitch_case { const char *fourcc; uint32_t pitch; };
    // At width 100, XR24 rounds 400 bytes up to 448, which is 112 pixels. RG24 has no power-of-two
    // pixel size, so its pixel count is rounded instead: 128 pixels, 384 bytes.
    static const pitch_case cases[] = {
        { "XR24", 112 * 4 }, { "RG24", 128 * 3 }, { "RG16", 128 * 2 }, { "RGB8", 128 },
    };
    for (const pitch_case &c : cases) {
        int stride = 0, fd = -1;
        // Starts nonzero so the check for 0 proves that the call wrote it.
        uint32_t offset = 99;
        ASSERT_EQ(wsialloc_alloc(allocator, fourcc(c.fourcc), 100, 10, &stride, &fd, &offset, nullptr), 0) << c.fourcc;
        EXPECT_EQ((uint32_t)stride, c.pitch) << c.fourcc;
        EXPECT_EQ(offset, 0u);
        EXPECT_GE(fd, 0);
        close(fd);
    }
    int stride, fd;
    uint32_t offset;
    // Bit 31 is the big-endian flag, which the table lookup masks off, so this must still find
    // XR24.
    ASSERT_EQ(wsialloc_alloc(allocator, fourcc("XR24") | (1u << 31), 100, 10, &stride, &fd, &offset, nullptr), 0);
    close(fd);
}

TEST_F(wsialloc_test, refusals)
{
    int stride, fd;
    uint32_t offset;
    const uint64_t linear = 0, other = 1;
    EXPECT_EQ(wsialloc_alloc(allocator, fourcc("XR30"), 8, 8, &stride, &fd, &offset, nullptr), -95);
    EXPECT_EQ(wsialloc_alloc(allocator, fourcc("NV12"), 8, 8, &stride, &fd, &offset, nullptr), -95);
    EXPECT_EQ(wsialloc_alloc(allocator, fourcc("ZZZZ"), 8, 8, &stride, &fd, &offset, nullptr), -22);
    EXPECT_EQ(wsialloc_alloc(allocator, fourcc("XR24"), 8, 8, &stride, &fd, &offset, &other), -95);
    ASSERT_EQ(wsialloc_alloc(allocator, fourcc("XR24"), 8, 8, &stride, &fd, &offset, &linear), 0);
    close(fd);
    /* Rows whose bytes do not fit the kernel's 32-bit fields (or the int
     * stride handed back) are refused, not wrapped into a small buffer. */
    struct wide_case { const char *fourcc; uint32_t width; };
    // In order: 0x40000001 * 4 would wrap to 4 in 32 bits; 0x20000000 * 4 is 0x80000000, one past
    // INT32_MAX; 0x7fffffff * 2 rounds up to 2^32; and 0xffffffc1 pixels round up to 2^32, which
    // would be 0 in 32 bits.
    static const wide_case wide[] = {
        { "XR24", 0x40000001u }, { "XR24", 0x20000000u }, { "RG16", 0x7fffffffu }, { "RG24", 0xffffffc1u },
    };
    for (const wide_case &c : wide) {
        stride = 99;
        EXPECT_EQ(wsialloc_alloc(allocator, fourcc(c.fourcc), c.width, 1, &stride, &fd, &offset, nullptr), -22)
            << c.fourcc << " " << c.width;
        EXPECT_EQ(stride, 99) << "nothing written";
    }
    EXPECT_EQ(zuno_sim_drm_live_buffers(), 0u);
    /* The kernel's own refusal comes back as -errno. */
    EXPECT_EQ(wsialloc_alloc(allocator, fourcc("XR24"), 100000, 8, &stride, &fd, &offset, nullptr), -22);
    wsialloc_allocator *none = nullptr;
    EXPECT_EQ(wsialloc_new(-1, &none), -22);
}

TEST(wsialloc, format_info_and_compressed_sizes)
{
    uint32_t planes = 0;
    uint8_t bpp[4] = {};
    EXPECT_EQ(wsiallocp_get_fmt_info(fourcc("BG24"), &planes, bpp), 0);
    EXPECT_EQ(planes, 1u);
    EXPECT_EQ(bpp[0], 24);
    EXPECT_EQ(wsiallocp_get_fmt_info(fourcc("YU12"), &planes, bpp), -95);
    EXPECT_EQ(wsiallocp_get_fmt_info(fourcc("ABCD"), &planes, bpp), -22);
    uint64_t size = 0, m0 = 0, m40 = 0x40, m1 = 1;
    EXPECT_EQ(wsiallocp_get_rgb_kleb_size(fourcc("AR24"), &m0, 100, 100, &size), 0);
    EXPECT_EQ(size, 51200u);
    EXPECT_EQ(wsiallocp_get_rgb_kleb_size(fourcc("AR24"), &m40, 100, 100, &size), 0);
    // The width rounds to 256 and the height to 128: a 2048-byte header padded to 4096, plus 256 *
    // 128 * 4 = 131072.
    EXPECT_EQ(size, 135168u);
    EXPECT_EQ(wsiallocp_get_rgb_kleb_size(fourcc("AR24"), &m1, 100, 100, &size), 0);
    // Any modifier other than 0 and 0x40 takes the 128x128 rounding; the 1024-byte header pads to
    // 4096.
    EXPECT_EQ(size, 4096u + 128u * 128u * 4u);
    EXPECT_EQ(wsiallocp_get_rgb_kleb_size(fourcc("NV12"), &m0, 100, 100, &size), -95);
    EXPECT_EQ(wsiallocp_get_rgb_kleb_size(fourcc("ABCD"), &m0, 100, 100, &size), -22);
}
