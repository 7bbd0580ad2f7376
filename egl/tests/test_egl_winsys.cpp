/* The GBM back end: windows, buffer hand-over with the GBM surface states,
 * dma-buf import and the small slots. */
#include <sys/mman.h>
#include <unistd.h>

#include "egl/src/zuno_egl_gbm_priv.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/tests/egl_test_util.h"
#include "egl/zuno_egl_color_buffer.h"

class egl_winsys_test : public egl_display_test {
protected:
    const egl_winsys_implementation *ws = egl_winsys_get_implementation();
    void *winsys() { return egl_get_winsys_display(dpy); }
    EGLConfig config_id(EGLint id)
    {
        EGLConfig config = nullptr;
        EGLint n = 0;
        const EGLint attributes[] = { EGL_CONFIG_ID, id, EGL_NONE };
        EXPECT_EQ(eglChooseConfig(dpy, attributes, &config, 1, &n), EGL_TRUE);
        return config;
    }
};

TEST_F(egl_winsys_test, windows_bind_once)
{
    EXPECT_EQ(ws, egl_winsys_get_implementation_gbm());
    gbm_surface *s = gbm_surface_create(dev.gbm, 32, 16, GBM_FORMAT_ARGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(s, nullptr);
    void *w = nullptr, *again = reinterpret_cast<void *>(1);
    EXPECT_EQ(ws->window_new(winsys(), s, nullptr, config_id(1), &w, 1), EGL_BAD_ALLOC);
    EXPECT_EQ(ws->window_new(winsys(), s, nullptr, config_id(5), &w, 0), EGL_BAD_MATCH); /* 565 */
    ASSERT_EQ(ws->window_new(winsys(), s, nullptr, config_id(1), &w, 0), EGL_SUCCESS);
    EXPECT_EQ(ws->window_new(winsys(), s, nullptr, config_id(1), &again, 0), EGL_BAD_NATIVE_WINDOW);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(ws->window_query(w, EGL_WIDTH), 32);
    EXPECT_EQ(ws->window_query(w, EGL_HEIGHT), 16);
    EXPECT_EQ(ws->window_query(w, EGL_HORIZONTAL_RESOLUTION), -1);
    ws->window_delete(winsys(), w);
    /* Unbound: the same surface binds again. */
    ASSERT_EQ(ws->window_new(winsys(), s, nullptr, config_id(1), &w, 0), EGL_SUCCESS);
    ws->window_delete(winsys(), w);
    gbm_surface_destroy(s);
}

TEST_F(egl_winsys_test, posts_locks_and_releases)
{
    gbm_surface *s = gbm_surface_create(dev.gbm, 32, 16, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(s, nullptr);
    void *w = nullptr;
    ASSERT_EQ(ws->window_new(winsys(), s, nullptr, config_id(9), &w, 0), EGL_SUCCESS);
    EXPECT_EQ(gbm_surface_has_free_buffers(s), 0);

    egl_color_buffer *first = nullptr, *second = nullptr;
    ASSERT_EQ(ws->window_get_buffer(winsys(), w, &first), EGL_SUCCESS);
    ASSERT_EQ(ws->window_get_buffer(winsys(), w, &second), EGL_SUCCESS);
    ASSERT_NE(first, second);
    EXPECT_EQ(egl_color_buffer_get_non_thread_safe(first), 1);
    uintptr_t bo1 = 0, bo2 = 0;
    egl_color_buffer_user_property_get(first, 4, &bo1);
    egl_color_buffer_user_property_get(second, 4, &bo2);
    EXPECT_EQ(ws->window_post_buffer(winsys(), w, first, 0, nullptr), 1);
    EXPECT_EQ(ws->window_post_buffer(winsys(), w, second, 0, nullptr), 1);
    /* The first post went back to free; the second is the front buffer. */
    EXPECT_EQ(reinterpret_cast<gbm_bo *>(bo1)->state, 0);
    EXPECT_EQ(gbm_surface_nolock_front_buffer(s), reinterpret_cast<gbm_bo *>(bo2));
    gbm_bo *front = gbm_surface_lock_front_buffer(s);
    EXPECT_EQ(front, reinterpret_cast<gbm_bo *>(bo2));
    EXPECT_EQ(gbm_surface_lock_front_buffer(s), nullptr);
    EXPECT_EQ(gbm_surface_has_free_buffers(s), 1);

    /* A buffer of another surface changes nothing. */
    gbm_surface *other = gbm_surface_create(dev.gbm, 32, 16, GBM_FORMAT_XRGB8888, 0);
    gbm_surface_release_buffer(other, front);
    EXPECT_EQ(front->state, 3);
    gbm_surface_destroy(other);

    /* The free buffer is taken again before a new one is made. */
    egl_color_buffer *third = nullptr;
    ASSERT_EQ(ws->window_get_buffer(winsys(), w, &third), EGL_SUCCESS);
    EXPECT_EQ(third, first);
    gbm_surface_release_buffer(s, front);
    EXPECT_EQ(front->state, 0);

    egl_color_buffer_release(first);
    egl_color_buffer_release(second);
    egl_color_buffer_release(third);
    ws->window_delete(winsys(), w);
    gbm_surface_destroy(s);
    EXPECT_EQ(zuno_sim_drm_live_buffers(), 0u);
}

/* Only what gbm_surface_lock_front_buffer handed out is given back, and
 * only once: the other calls are ignored, so the buffer EGL renders into
 * or has queued keeps its colour buffer's reference. */
TEST_F(egl_winsys_test, release_gives_back_only_a_locked_front_buffer_once)
{
    gbm_surface *s = gbm_surface_create(dev.gbm, 32, 16, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(s, nullptr);
    void *w = nullptr;
    ASSERT_EQ(ws->window_new(winsys(), s, nullptr, config_id(9), &w, 0), EGL_SUCCESS);
    egl_color_buffer *buffer = nullptr;
    ASSERT_EQ(ws->window_get_buffer(winsys(), w, &buffer), EGL_SUCCESS);
    uintptr_t property = 0;
    egl_color_buffer_user_property_get(buffer, 4, &property);
    gbm_bo *bo = reinterpret_cast<gbm_bo *>(property);
    ASSERT_NE(bo, nullptr);

    gbm_surface_release_buffer(s, bo); /* being rendered into */
    EXPECT_EQ(bo->state, GBMP_BO_DEQUEUED);
    EXPECT_EQ(bo->refcount, 1);
    EXPECT_EQ(ws->window_post_buffer(winsys(), w, buffer, 0, nullptr), 1);
    gbm_surface_release_buffer(s, bo); /* queued, not locked */
    EXPECT_EQ(bo->state, GBMP_BO_QUEUED);
    EXPECT_EQ(bo->refcount, 1);

    ASSERT_EQ(gbm_surface_lock_front_buffer(s), bo);
    EXPECT_EQ(bo->refcount, 2);
    gbm_surface_release_buffer(s, bo);
    EXPECT_EQ(bo->state, GBMP_BO_FREE);
    EXPECT_EQ(bo->refcount, 1);
    gbm_surface_release_buffer(s, bo); /* twice */
    EXPECT_EQ(bo->refcount, 1);

    egl_color_buffer_release(buffer);
    ws->window_delete(winsys(), w);
    gbm_surface_destroy(s);
    EXPECT_EQ(zuno_sim_drm_live_buffers(), 0u);
}

/* gbm_device_destroy drops the application's reference only: the surface
 * and the EGL display on the device still make buffers with it. */
TEST_F(egl_winsys_test, a_destroyed_device_serves_its_surfaces_and_display_until_they_go)
{
    gbm_surface *s = gbm_surface_create(dev.gbm, 32, 16, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(s, nullptr);
    void *w = nullptr;
    ASSERT_EQ(ws->window_new(winsys(), s, nullptr, config_id(9), &w, 0), EGL_SUCCESS);
    gbm_device_destroy(dev.gbm);
    dev.gbm = nullptr; /* the fixture does not destroy it again */

    egl_color_buffer *first = nullptr, *second = nullptr;
    ASSERT_EQ(ws->window_get_buffer(winsys(), w, &first), EGL_SUCCESS);
    ASSERT_EQ(ws->window_get_buffer(winsys(), w, &second), EGL_SUCCESS); /* a second buffer object */
    EXPECT_NE(first, second);
    egl_color_buffer_release(first);
    egl_color_buffer_release(second);
    ws->window_delete(winsys(), w);
    gbm_surface_destroy(s);
    EXPECT_EQ(zuno_sim_drm_live_buffers(), 0u);
    /* The display's reference goes with eglTerminate in the fixture. */
}

TEST_F(egl_winsys_test, small_slots)
{
    EXPECT_STREQ(ws->display_get_busid(winsys()), "platform:zuno-sim");
    EXPECT_EQ(ws->image_check_attribute(EGL_LINUX_DMA_BUF_EXT, EGL_WIDTH), EGL_SUCCESS);
    EXPECT_EQ(ws->image_check_attribute(0x30B0, EGL_WIDTH), EGL_BAD_MATCH);
    EXPECT_EQ(ws->image_check_attribute(EGL_LINUX_DMA_BUF_EXT, 0x3040), EGL_BAD_PARAMETER);
    egl_color_buffer *b = reinterpret_cast<egl_color_buffer *>(1);
    EXPECT_EQ(ws->buffer_from_client(winsys(), 0x30B0, nullptr, nullptr, nullptr, &b), EGL_BAD_PARAMETER);
    EXPECT_EQ(b, nullptr);
}

class egl_dma_buf_test : public egl_winsys_test {
protected:
    int fd = -1;
    void SetUp() override
    {
        egl_winsys_test::SetUp();
        bo = gbm_bo_create(dev.gbm, 1024, 64, GBM_FORMAT_ARGB8888, 0); /* 4096-byte rows */
        ASSERT_NE(bo, nullptr);
        fd = gbm_bo_get_fd(bo);
    }
    void TearDown() override
    {
        close(fd);
        gbm_bo_destroy(bo);
        egl_winsys_test::TearDown();
    }
    EGLint import(const std::vector<EGLint> &list, egl_color_buffer **out)
    {
        return ws->buffer_from_client(winsys(), EGL_LINUX_DMA_BUF_EXT, nullptr, nullptr, list.data(), out);
    }
    gbm_bo *bo = nullptr;
};

TEST_F(egl_dma_buf_test, rgb_import_ignores_yuv_hints)
{
    egl_color_buffer *b = nullptr;
    ASSERT_EQ(import({ EGL_WIDTH, 1024, EGL_HEIGHT, 64, EGL_LINUX_DRM_FOURCC_EXT, DRM_FORMAT_XRGB8888,
                       EGL_YUV_COLOR_SPACE_HINT_EXT, EGL_ITU_REC709_EXT, EGL_DMA_BUF_PLANE0_FD_EXT, fd,
                       EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0, EGL_DMA_BUF_PLANE0_PITCH_EXT, 4096, EGL_NONE },
                     &b),
              EGL_SUCCESS);
    EXPECT_EQ(egl_color_buffer_get_format(b), 0x10bba0au);
    egl_color_buffer_release(b);
    EXPECT_EQ(import({ EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_LINUX_DRM_FOURCC_EXT, DRM_FORMAT_XRGB8888,
                       EGL_SAMPLE_RANGE_HINT_EXT, 7, EGL_NONE },
                     &b),
              EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(import({ EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_LINUX_DRM_FOURCC_EXT, DRM_FORMAT_XRGB2101010, EGL_NONE }, &b),
              EGL_BAD_MATCH);
    EXPECT_EQ(import({ EGL_WIDTH, 8, EGL_LINUX_DRM_FOURCC_EXT, DRM_FORMAT_XRGB8888, EGL_NONE }, &b),
              EGL_BAD_PARAMETER);
    int client = 1;
    EXPECT_EQ(ws->buffer_from_client(winsys(), EGL_LINUX_DMA_BUF_EXT, nullptr, &client, nullptr, &b),
              EGL_BAD_PARAMETER);
}

TEST_F(egl_dma_buf_test, nv12_planes_and_bottom_up_pitches)
{
    /* 1024 × 32 NV12: luma rows of 4096 from 0, chroma from 131072. */
    std::vector<EGLint> base = { EGL_WIDTH, 1024, EGL_HEIGHT, 32, EGL_LINUX_DRM_FOURCC_EXT, DRM_FORMAT_NV12 };
    auto with = [&](std::vector<EGLint> planes) {
        std::vector<EGLint> list = base;
        list.insert(list.end(), planes.begin(), planes.end());
        list.push_back(EGL_NONE);
        return list;
    };
    egl_color_buffer *b = nullptr;
    ASSERT_EQ(import(with({ EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                            EGL_DMA_BUF_PLANE0_PITCH_EXT, 4096, EGL_DMA_BUF_PLANE1_FD_EXT, fd,
                            EGL_DMA_BUF_PLANE1_OFFSET_EXT, 131072, EGL_DMA_BUF_PLANE1_PITCH_EXT, 4096 }),
                     &b),
              EGL_SUCCESS);
    EXPECT_EQ(egl_color_buffer_get_num_planes(b), 2u);
    EXPECT_EQ(egl_color_buffer_get_y_inversion(b), 0u);
    egl_color_buffer_release(b);
    EXPECT_EQ(import(with({ EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                            EGL_DMA_BUF_PLANE0_PITCH_EXT, 4096, EGL_DMA_BUF_PLANE1_FD_EXT, fd,
                            EGL_DMA_BUF_PLANE1_OFFSET_EXT, 131072, EGL_DMA_BUF_PLANE1_PITCH_EXT, 4096,
                            EGL_DMA_BUF_PLANE2_FD_EXT, fd }),
                     &b),
              EGL_BAD_ATTRIBUTE);
    /* Mixed directions are refused. */
    EXPECT_EQ(import(with({ EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 126976,
                            EGL_DMA_BUF_PLANE0_PITCH_EXT, -4096, EGL_DMA_BUF_PLANE1_FD_EXT, fd,
                            EGL_DMA_BUF_PLANE1_OFFSET_EXT, 131072, EGL_DMA_BUF_PLANE1_PITCH_EXT, 4096 }),
                     &b),
              EGL_BAD_PARAMETER);
    /* Both bottom-up: each offset names the plane's last row and moves back
     * by its pitch times (its rows - 1): 31 luma rows, 15 chroma rows. */
    ASSERT_EQ(import(with({ EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 31 * 4096,
                            EGL_DMA_BUF_PLANE0_PITCH_EXT, -4096, EGL_DMA_BUF_PLANE1_FD_EXT, fd,
                            EGL_DMA_BUF_PLANE1_OFFSET_EXT, 131072 + 15 * 4096, EGL_DMA_BUF_PLANE1_PITCH_EXT, -4096 }),
                     &b),
              EGL_SUCCESS);
    EXPECT_EQ(egl_color_buffer_get_y_inversion(b), 1u);
    EXPECT_EQ(egl_color_buffer_get_line_stride(b, 0), 4096u);
    /* Each row of the dma-buf holds its row number: the planes start at
     * rows 0 and 32. */
    std::vector<uint8_t> rows(64 * 4096);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = (uint8_t)(i / 4096);
    ASSERT_EQ(gbm_bo_write(bo, rows.data(), rows.size()), 0);
    ASSERT_EQ(egl_color_buffer_map(b), EGL_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(b, 0))[0], 0);
    EXPECT_EQ(static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(b, 1))[0], 32);
    egl_color_buffer_unmap(b);
    egl_color_buffer_release(b);
}

/* A bottom-up plane's first row is found in 64 bits: one that lies more than
 * 2^31 bytes before the dma-buf's start is refused like any other before
 * it, not wrapped through 32 bits to an offset inside a large dma-buf. */
TEST_F(egl_dma_buf_test, a_bottom_up_start_far_before_the_dma_buf_is_refused)
{
    if (sizeof(void *) < 8)
        GTEST_SKIP() << "needs a dma-buf of more than 4 GiB";
    int big = memfd_create("zuno-test-dma-buf", MFD_CLOEXEC);
    ASSERT_GE(big, 0);
    ASSERT_EQ(ftruncate64(big, ((off64_t)1 << 32) + 65536), 0); /* sparse */
    /* 16 × 32770 pixels in rows of 65536 bytes, the last row at 0: the
     * first would be at -(2^31 + 65536), 2^31 - 65536 once wrapped. */
    egl_color_buffer *b = nullptr;
    EXPECT_EQ(import({ EGL_WIDTH, 16, EGL_HEIGHT, 32770, EGL_LINUX_DRM_FOURCC_EXT, DRM_FORMAT_XRGB8888,
                       EGL_DMA_BUF_PLANE0_FD_EXT, big, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                       EGL_DMA_BUF_PLANE0_PITCH_EXT, -65536, EGL_NONE },
                     &b),
              EGL_BAD_ALLOC);
    egl_color_buffer_release(b);
    close(big);
}
