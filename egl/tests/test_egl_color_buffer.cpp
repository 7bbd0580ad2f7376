/* Colour buffers on an initialised display. */
#include <string.h>
#include <unistd.h>

#include "egl/src/zuno_egl_priv.h"
#include "egl/tests/egl_test_util.h"
#include "egl/zuno_egl_color_buffer.h"
#include "surface/include/zuno_cobj_surface.h"

static const uint64_t abgr8888 = 0x10bb688;

class egl_color_buffer_test : public egl_display_test {
protected:
    eglp_display *display() { return static_cast<eglp_display *>(dpy); }
};

static int teardowns;
static void count_teardown(egl_color_buffer *)
{
    ++teardowns;
}

TEST_F(egl_color_buffer_test, size_limits)
{
    struct size_case { uint32_t w, h; bool ok; };
    static const size_case cases[] = {
        { 65536, 1, true }, { 1, 65536, true }, { 65537, 1, false }, { 1, 65537, false }, { 0, 4, false },
    };
    for (const size_case &c : cases) {
        egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, c.w, c.h, nullptr, 0, 0, 0, nullptr);
        EXPECT_EQ(b != nullptr, c.ok) << c.w << "x" << c.h;
        egl_color_buffer_release(b);
    }
    EXPECT_EQ(egl_color_buffer_new(nullptr, abgr8888, 4, 4, nullptr, 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(egl_color_buffer_new(display(), 0x1234, 4, 4, nullptr, 0, 0, 0, nullptr), nullptr);
}

TEST_F(egl_color_buffer_test, queries_properties_and_mapping)
{
    teardowns = 0;
    egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, 20, 10, nullptr, 1, 0, 0, count_teardown);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(egl_color_buffer_get_width(b), 20u);
    EXPECT_EQ(egl_color_buffer_get_height(b), 10u);
    EXPECT_EQ(egl_color_buffer_get_format(b), abgr8888);
    EXPECT_EQ(egl_color_buffer_get_num_planes(b), 1u);
    EXPECT_GE(egl_color_buffer_get_line_stride(b, 0), 80u);
    EXPECT_EQ(egl_color_buffer_get_y_inversion(b), 1u);
    egl_color_buffer_rect crop;
    egl_color_buffer_get_crop_rectangle(b, &crop);
    EXPECT_EQ(crop.width * 100 + crop.height, 2010);
    EXPECT_EQ(egl_color_buffer_increment_age(b), 1u);

    EXPECT_EQ(egl_color_buffer_get_fence(b), -1);
    EXPECT_EQ(egl_color_buffer_get_rotation(b), 0);
    EXPECT_TRUE(egl_color_buffer_set_rotation(b, 270));
    EXPECT_EQ(egl_color_buffer_get_rotation(b), 270);
    uintptr_t v = 5;
    egl_color_buffer_user_property_get(b, 2, &v);
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(egl_color_buffer_user_property_enabled(8));
    EXPECT_FALSE(egl_color_buffer_user_property_enabled(9));

    EXPECT_EQ(egl_color_buffer_get_mapped_address(b, 0), nullptr);
    ASSERT_EQ(egl_color_buffer_map(b), EGL_SUCCESS);
    uint8_t *p = static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(b, 0));
    ASSERT_NE(p, nullptr);
    memset(p, 0x5a, egl_color_buffer_get_line_stride(b, 0) * 10);
    egl_color_buffer_flush_mapping_to_gpu(b);
    egl_color_buffer_unmap(b);
    EXPECT_EQ(egl_color_buffer_get_mapped_address(b, 0), nullptr);
    ASSERT_EQ(egl_color_buffer_map(b), EGL_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(b, 0))[79], 0x5a);
    egl_color_buffer_unmap(b);
    egl_color_buffer_release(b);
    EXPECT_EQ(teardowns, 1);
}

TEST_F(egl_color_buffer_test, second_lock_is_refused_and_keeps_the_first)
{
    egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, 8, 8, nullptr, 0, 0, 0, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(eglp_color_buffer_wait_unlock(b), 1); /* unlocked: at once */
    ASSERT_EQ(egl_color_buffer_lock(b), EGL_SUCCESS);
    EXPECT_EQ(egl_color_buffer_lock(b), EGL_BAD_ACCESS);
    /* The first lock is still the one held: one unlock frees the buffer. */
    egl_color_buffer_unlock(b);
    EXPECT_EQ(eglp_color_buffer_wait_unlock(b), 1);
    ASSERT_EQ(egl_color_buffer_lock(b), EGL_SUCCESS);
    egl_color_buffer_unlock(b);
    egl_color_buffer_release(b);
}

TEST_F(egl_color_buffer_test, template_keeps_the_buffer_alive)
{
    teardowns = 0;
    egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, 8, 8, nullptr, 0, 0, 0, count_teardown);
    ASSERT_NE(b, nullptr);
    cobj_surface_template *tmpl = eglp_color_buffer_get_template(b);
    ASSERT_NE(tmpl, nullptr);
    egl_color_buffer_release(b);
    EXPECT_EQ(teardowns, 0);
    cobj_surface_template_release(tmpl);
    EXPECT_EQ(teardowns, 1);
}

TEST_F(egl_color_buffer_test, srgb_switch)
{
    egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, 8, 8, nullptr, 0, 0, 0, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(eglp_color_buffer_set_srgb(b, 0), 1); /* already linear */
    EXPECT_EQ(egl_color_buffer_get_format(b), abgr8888);
    EXPECT_EQ(eglp_color_buffer_set_srgb(b, 1), 1);
    EXPECT_EQ(egl_color_buffer_get_format(b), abgr8888 | (1u << 20));
    EXPECT_EQ(eglp_color_buffer_set_srgb(b, 0), 1);
    EXPECT_EQ(egl_color_buffer_get_format(b), abgr8888);
    egl_color_buffer_release(b);

    egl_color_buffer *rgb565 = egl_color_buffer_new(display(), 0x1040a0a, 8, 8, nullptr, 0, 0, 0, nullptr);
    ASSERT_NE(rgb565, nullptr);
    EXPECT_EQ(eglp_color_buffer_set_srgb(rgb565, 1), 1);
    EXPECT_EQ(egl_color_buffer_get_format(rgb565), 0x1040a0au);
    egl_color_buffer_release(rgb565);
}

TEST_F(egl_color_buffer_test, wrap_a_dma_buf)
{
    gbm_bo *bo = gbm_bo_create(dev.gbm, 16, 8, GBM_FORMAT_ABGR8888, 0);
    ASSERT_NE(bo, nullptr);
    int32_t fd = gbm_bo_get_fd(bo);
    int32_t stride = (int32_t)gbm_bo_get_stride(bo);
    std::vector<uint8_t> pixels(stride * 8, 0x33);
    ASSERT_EQ(gbm_bo_write(bo, pixels.data(), pixels.size()), 0);
    egl_color_buffer *b = egl_color_buffer_wrap_external(display(), 2, &fd, 0, stride, 16, 8, nullptr,
                                                         abgr8888, 1, 0, 1, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((int32_t)egl_color_buffer_get_line_stride(b, 0), stride);
    int32_t kind_fd = -1;
    EXPECT_EQ(eglp_color_buffer_get_memory_kind(b, &kind_fd), 2);
    EXPECT_EQ(kind_fd, fd);
    ASSERT_EQ(egl_color_buffer_map(b), EGL_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(b, 0))[stride * 8 - 1], 0x33);
    egl_color_buffer_unmap(b);
    egl_color_buffer_release(b);
    /* A plane that would run past the dma-buf is refused. */
    EXPECT_EQ(egl_color_buffer_wrap_external(display(), 2, &fd, 4096, stride, 16, 8, nullptr, abgr8888, 1, 0,
                                             0, nullptr),
              nullptr);
    EXPECT_EQ(egl_color_buffer_wrap_external(display(), 0, &fd, 0, stride, 16, 8, nullptr, abgr8888, 1, 0,
                                             0, nullptr),
              nullptr);
    close(fd);
    gbm_bo_destroy(bo);
}
