/* The GBM API over the simulated DRM device. */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "egl/src/zuno_egl_gbm_priv.h"
#include "egl/tests/egl_test_util.h"

TEST(gbm_device, create_and_query)
{
    EXPECT_EQ(gbm_create_device(-1), nullptr);
    egl_gbm_device dev;
    ASSERT_NE(dev.gbm, nullptr);
    EXPECT_STREQ(gbm_device_get_backend_name(dev.gbm), "qxrsoc");
    EXPECT_EQ(gbm_device_get_backend_name(nullptr), nullptr);
    // Each call hands out a separate descriptor that the caller owns, so both have to be closed
    // here.
    int a = gbm_device_get_fd(dev.gbm), b = gbm_device_get_fd(dev.gbm);
    EXPECT_GE(a, 0);
    EXPECT_NE(a, b);
    close(a);
    close(b);
    EXPECT_EQ(gbm_device_get_fd(nullptr), -1);
    EXPECT_TRUE(gbm_device_is_format_supported(dev.gbm, GBM_FORMAT_XRGB8888, 0));
    EXPECT_FALSE(gbm_device_is_format_supported(dev.gbm, DRM_FORMAT_XRGB2101010, 0));
    EXPECT_FALSE(gbm_device_is_format_supported(nullptr, GBM_FORMAT_XRGB8888, 0));
}

// A pipe end is a valid open descriptor, so the check for -1 does not catch it. The refusal has to
// come from asking the descriptor for something only a DRM device with buffer sharing can answer.
TEST(gbm_device, refuses_descriptor_without_prime)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(gbm_create_device(pipe_fds[0]), nullptr);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(gbm_bo, create_edges_and_getters)
{
    egl_gbm_device dev;
    EXPECT_EQ(gbm_bo_create(dev.gbm, 0, 10, GBM_FORMAT_XRGB8888, 0), nullptr);
    EXPECT_EQ(gbm_bo_create(dev.gbm, 10, 10, GBM_FORMAT_XRGB8888, 16), nullptr);
    EXPECT_EQ(gbm_bo_create(dev.gbm, 10, 10, DRM_FORMAT_XRGB2101010, 0), nullptr);
    EXPECT_EQ(gbm_bo_create(nullptr, 10, 10, GBM_FORMAT_XRGB8888, 0), nullptr);
    /* A row of 0x40000001 × 4 bytes does not wrap into a 64-byte stride. */
    EXPECT_EQ(gbm_bo_create(dev.gbm, 0x40000001u, 1, GBM_FORMAT_XRGB8888, 0), nullptr);
    gbm_bo *bo = gbm_bo_create(dev.gbm, 100, 20, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(bo, nullptr);
    EXPECT_EQ(gbm_bo_get_width(bo), 100u);
    EXPECT_EQ(gbm_bo_get_height(bo), 20u);
    // The 100 pixels take 400 bytes, which is rounded up to the next multiple of 64: 7 × 64 = 448.
    EXPECT_EQ(gbm_bo_get_stride(bo), 448u);
    EXPECT_EQ(gbm_bo_get_format(bo), (uint32_t)GBM_FORMAT_XRGB8888);
    EXPECT_EQ(gbm_bo_get_device(bo), dev.gbm);
    EXPECT_NE(gbm_bo_get_handle(bo).u32, 0u);
    // On a null buffer the format getter answers 1, while the width getter answers 0.
    EXPECT_EQ(gbm_bo_get_format(nullptr), 1u);
    EXPECT_EQ(gbm_bo_get_width(nullptr), 0u);
    int a = gbm_bo_get_fd(bo), b = gbm_bo_get_fd(bo);
    EXPECT_GE(a, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(gbm_bo_get_fd(nullptr), -1);

    /* Import the same dma-buf: the caller keeps its descriptor. */
    gbm_import_fd_data data = { a, 100, 20, 448, GBM_FORMAT_XRGB8888 };
    gbm_bo *imported = gbm_bo_import(dev.gbm, GBM_BO_IMPORT_FD, &data, 0);
    ASSERT_NE(imported, nullptr);
    // F_GETFD gives 0 or 1 on an open descriptor, and masking with 1 leaves that unchanged. On a
    // closed one it gives -1, which the mask turns into 1, so the two sides differ and the check
    // fails.
    EXPECT_EQ(fcntl(a, F_GETFD), 1 & fcntl(a, F_GETFD)); /* still open */
    EXPECT_EQ(gbm_bo_import(dev.gbm, 0x5501, &data, 0), nullptr);
    // Only the stride changes from the import that succeeded, so the refusal can only come from
    // it.
    data.stride = 0;
    EXPECT_EQ(gbm_bo_import(dev.gbm, GBM_BO_IMPORT_FD, &data, 0), nullptr);
    gbm_bo_destroy(imported);
    close(a);
    close(b);
    gbm_bo_destroy(bo);
    gbm_bo_destroy(nullptr);
    // The device is still open at this point, so a count of zero shows that the destroys and
    // closes above released the buffer, not the device's teardown.
    EXPECT_EQ(zuno_sim_drm_live_buffers(), 0u);
}

/* An import describes rows the dma-buf must hold: a stride below a row's
 * bytes, or rows past the end of the buffer, are refused with EINVAL. */
TEST(gbm_bo, import_refuses_layouts_the_buffer_cannot_hold)
{
    egl_gbm_device dev;
    gbm_bo *bo = gbm_bo_create(dev.gbm, 100, 20, GBM_FORMAT_XRGB8888, 0);
    ASSERT_NE(bo, nullptr);
    int fd = gbm_bo_get_fd(bo);
    ASSERT_GE(fd, 0);
    // Seeking to the end yields the real size of the dma-buf but also moves the position. It is
    // rewound below so that the check after the loop can expect 0.
    const off_t size = lseek(fd, 0, SEEK_END);
    ASSERT_GT(size, 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    // The division rounds down, so fitting_rows is the largest height that fits at this stride,
    // and one row more runs past the end.
    const uint32_t stride = gbm_bo_get_stride(bo), fitting_rows = (uint32_t)(size / stride);

    struct import_case {
        uint32_t width, height, stride, format;
        bool accepted;
    };
    // Most limits come as a pair, the last accepted value and the first refused one: 100 pixels
    // need 400 bytes at four bytes each and 200 at two. In the 0x40000000 case the row is
    // 0x100000000 bytes, which would become 0 in 32-bit arithmetic and seem to fit.
    const import_case cases[] = {
        { 100, 20, 400, GBM_FORMAT_XRGB8888, true },          /* tight rows */
        { 100, 20, 399, GBM_FORMAT_XRGB8888, false },         /* a row does not fit its stride */
        { 100, fitting_rows, stride, GBM_FORMAT_XRGB8888, true },
        { 100, fitting_rows + 1, stride, GBM_FORMAT_XRGB8888, false }, /* last row past the end */
        { 100, 2, 0xFFFFFFFFu, GBM_FORMAT_XRGB8888, false },  /* rows far past the end */
        { 0x40000000u, 1, 0x40000000u, GBM_FORMAT_XRGB8888, false }, /* 4 bytes a pixel, not 1 */
        { 100, 20, 200, GBM_FORMAT_RGB565, true },
        { 100, 20, 199, GBM_FORMAT_RGB565, false },
        { 100, 20, 200, DRM_FORMAT_YUYV, true },              /* two pixels in four bytes */
        { 100, 20, 199, DRM_FORMAT_YUYV, false },
    };
    for (const import_case &c : cases) {
        gbm_import_fd_data data = { fd, c.width, c.height, c.stride, c.format };
        // Cleared on each pass so that an EINVAL left by an earlier case cannot satisfy the check
        // below.
        errno = 0;
        gbm_bo *imported = gbm_bo_import(dev.gbm, GBM_BO_IMPORT_FD, &data, 0);
        EXPECT_EQ(imported != nullptr, c.accepted) << c.width << "x" << c.height << " stride " << c.stride;
        if (imported) {
            // The import keeps the caller's stride, such as 400, and does not round it up to the
            // 448 that a created buffer gets.
            EXPECT_EQ(gbm_bo_get_stride(imported), c.stride);
            gbm_bo_destroy(imported);
        } else {
            EXPECT_EQ(errno, EINVAL) << c.width << "x" << c.height << " stride " << c.stride;
        }
    }
    // Duplicated descriptors share one file position, so a seek made during import, even on a
    // duplicate, would show up here.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0); /* the caller's position is where it was */
    close(fd);
    gbm_bo_destroy(bo);
    EXPECT_EQ(zuno_sim_drm_live_buffers(), 0u);
}

// Starts at zero, so reading 7 later proves that the callback ran with the right pointer.
static int destroyed_with;
static void record_destroy(gbm_bo *, void *data)
{
    destroyed_with = *static_cast<int *>(data);
}

TEST(gbm_bo, user_data_runs_at_destruction)
{
    egl_gbm_device dev;
    gbm_bo *bo = gbm_bo_create(dev.gbm, 8, 8, GBM_FORMAT_ARGB8888, 0);
    ASSERT_NE(bo, nullptr);
    // The buffer holds the address, not the number, so the value has to stay alive until the
    // destroy callback has read it.
    static int value = 7;
    gbm_bo_set_user_data(bo, &value, record_destroy);
    EXPECT_EQ(gbm_bo_get_user_data(bo), &value);
    gbm_bo_destroy(bo);
    EXPECT_EQ(destroyed_with, 7);
}

TEST(gbm_bo, write_stays_inside_the_buffer)
{
    egl_gbm_device dev;
    gbm_bo *bo = gbm_bo_create(dev.gbm, 16, 4, GBM_FORMAT_XRGB8888, GBM_BO_USE_WRITE);
    ASSERT_NE(bo, nullptr);
    uint32_t stride = gbm_bo_get_stride(bo);
    // One byte more than the four rows hold, so that the oversized write below still reads from
    // valid memory.
    std::vector<uint8_t> pixels(stride * 4 + 1);
    // Since 7 is odd, any 256 consecutive bytes all differ (1, 8, 15 and so on), so shifted or
    // swapped data would not compare equal.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = (uint8_t)(i * 7 + 1);
    EXPECT_EQ(gbm_bo_write(bo, pixels.data(), pixels.size()), -1); /* one byte too many */
    EXPECT_EQ(gbm_bo_write(bo, pixels.data(), 0), -1);
    EXPECT_EQ(gbm_bo_write(bo, nullptr, 4), -1);
    EXPECT_EQ(gbm_bo_write(nullptr, pixels.data(), 4), -1);
    // Success is reported as 0, not as the number of bytes written.
    ASSERT_EQ(gbm_bo_write(bo, pixels.data(), stride * 4), 0);
    /* The bytes landed in the dma-buf. */
    int fd = gbm_bo_get_fd(bo);
    std::vector<uint8_t> back(stride * 4);
    ASSERT_EQ(pread(fd, back.data(), back.size(), 0), (ssize_t)back.size());
    // Compares only the length of back, which leaves out the extra last byte of pixels.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), pixels.begin()));
    close(fd);
    gbm_bo_destroy(bo);
}

TEST(gbm_surface, create_edges)
{
    egl_gbm_device dev;
    EXPECT_EQ(gbm_surface_create(nullptr, 8, 8, GBM_FORMAT_XRGB8888, 0), nullptr);
    EXPECT_EQ(gbm_surface_create(dev.gbm, 0, 8, GBM_FORMAT_XRGB8888, 0), nullptr);
    EXPECT_EQ(gbm_surface_create(dev.gbm, 8, 8, 1, 0), nullptr);
    // Size and format match the call that succeeds next, so the cursor flag alone causes the
    // refusal.
    EXPECT_EQ(gbm_surface_create(dev.gbm, 8, 8, GBM_FORMAT_XRGB8888, GBM_BO_USE_CURSOR), nullptr);
    gbm_surface *s = gbm_surface_create(dev.gbm, 8, 8, GBM_FORMAT_XRGB8888,
                                        GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING);
    ASSERT_NE(s, nullptr);
    // Nothing has been rendered or swapped on this surface, so it has no free buffers to report
    // and no front buffer to lock.
    EXPECT_EQ(gbm_surface_has_free_buffers(s), 0);
    EXPECT_EQ(gbm_surface_lock_front_buffer(s), nullptr);
    EXPECT_EQ(gbm_surface_nolock_front_buffer(s), nullptr);
    gbm_surface_destroy(s);
    gbm_surface_destroy(nullptr);
}
