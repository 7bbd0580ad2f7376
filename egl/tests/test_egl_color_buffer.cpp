/* Colour buffers on an initialised display. */
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "egl/src/zuno_egl_priv.h"
#include "egl/tests/egl_test_util.h"
#include "egl/zuno_egl_color_buffer.h"
#include "gles/dependency_tracker/zuno_cdeps.h"
#include "surface/include/zuno_cobj_surface.h"

// Takes colour buffers through creation, mapping, locking, sRGB switching, dma-buf wrapping and
// teardown on the display the base fixture sets up. The teardown tests pass count_teardown at
// creation and compare the shared counter before and after the last reference goes, which shows
// when the buffer's memory is let go. The locking and teardown tests also work on the buffer's
// dependency tracker: they add user events as pending reads or writes and complete them by hand,
// so the order of completion and release is fixed by the test and not by a GPU.
static const uint64_t abgr8888 = 0x10bb688;

class egl_color_buffer_test : public egl_display_test {
protected:
    // The private display type is needed for its cctx, in which the tests create their user
    // events.
    eglp_display *display() { return static_cast<eglp_display *>(dpy); }
};

// Keeps its value from one test to the next in the same process, so a test that passes
// count_teardown sets it to 0 before it creates the buffer.
static int teardowns;
static void count_teardown(egl_color_buffer *)
{
    ++teardowns;
}

// A side may be 65536 at most and may not be 0. The other side is 1 in the limit cases, so even
// the largest accepted buffer holds only 65536 pixels.
TEST_F(egl_color_buffer_test, size_limits)
{
    struct size_case { uint32_t w, h; bool ok; };
    static const size_case cases[] = {
        { 65536, 1, true }, { 1, 65536, true }, { 65537, 1, false }, { 1, 65537, false }, { 0, 4, false },
    };
    for (const size_case &c : cases) {
        egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, c.w, c.h, nullptr, 0, 0, 0, nullptr);
        EXPECT_EQ(b != nullptr, c.ok) << c.w << "x" << c.h;
        // The refused cases pass null here, so the release must accept a null buffer.
        egl_color_buffer_release(b);
    }
    EXPECT_EQ(egl_color_buffer_new(nullptr, abgr8888, 4, 4, nullptr, 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(egl_color_buffer_new(display(), 0x1234, 4, 4, nullptr, 0, 0, 0, nullptr), nullptr);
}

// Reads back what creation set, then writes through one mapping and reads the bytes through a
// second one.
TEST_F(egl_color_buffer_test, queries_properties_and_mapping)
{
    teardowns = 0;
    egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, 20, 10, nullptr, 1, 0, 0, count_teardown);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(egl_color_buffer_get_width(b), 20u);
    EXPECT_EQ(egl_color_buffer_get_height(b), 10u);
    EXPECT_EQ(egl_color_buffer_get_format(b), abgr8888);
    EXPECT_EQ(egl_color_buffer_get_num_planes(b), 1u);
    // 20 pixels of 4 bytes need 80 bytes; a longer row is accepted because rows may be padded.
    EXPECT_GE(egl_color_buffer_get_line_stride(b, 0), 80u);
    EXPECT_EQ(egl_color_buffer_get_y_inversion(b), 1u);
    egl_color_buffer_rect crop;
    egl_color_buffer_get_crop_rectangle(b, &crop);
    // Checks both sides in one number: 20 * 100 + 10 = 2010, the whole buffer.
    EXPECT_EQ(crop.width * 100 + crop.height, 2010);
    EXPECT_EQ(egl_color_buffer_increment_age(b), 1u);

    EXPECT_EQ(egl_color_buffer_get_fence(b), -1);
    EXPECT_EQ(egl_color_buffer_get_rotation(b), 0);
    EXPECT_TRUE(egl_color_buffer_set_rotation(b, 270));
    EXPECT_EQ(egl_color_buffer_get_rotation(b), 270);
    // Starts at 5 so that the 0 expected below must have been written by the getter.
    uintptr_t v = 5;
    egl_color_buffer_user_property_get(b, 2, &v);
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(egl_color_buffer_user_property_enabled(8));
    EXPECT_FALSE(egl_color_buffer_user_property_enabled(9));

    // There is an address only between map and unmap; it is null before the first map and again
    // after the unmap.
    EXPECT_EQ(egl_color_buffer_get_mapped_address(b, 0), nullptr);
    ASSERT_EQ(egl_color_buffer_map(b), EGL_SUCCESS);
    uint8_t *p = static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(b, 0));
    ASSERT_NE(p, nullptr);
    // Fills whole rows, padding included, so the length comes from the stride and not from the
    // width.
    memset(p, 0x5a, egl_color_buffer_get_line_stride(b, 0) * 10);
    egl_color_buffer_flush_mapping_to_gpu(b);
    egl_color_buffer_unmap(b);
    EXPECT_EQ(egl_color_buffer_get_mapped_address(b, 0), nullptr);
    ASSERT_EQ(egl_color_buffer_map(b), EGL_SUCCESS);
    // Byte 79 is the last byte of the first row's 20 pixels. Finding 0x5a there shows that the
    // contents outlast the unmap.
    EXPECT_EQ(static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(b, 0))[79], 0x5a);
    egl_color_buffer_unmap(b);
    egl_color_buffer_release(b);
    // Nothing is pending on the buffer, so the teardown has run by the time the release returns.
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
    // The refused attempt must leave nothing behind that stops a later lock.
    ASSERT_EQ(egl_color_buffer_lock(b), EGL_SUCCESS);
    egl_color_buffer_unlock(b);
    egl_color_buffer_release(b);
}

static int collect_event(cdeps_access_entry *entry, void *data)
{
    // Copies the entry, so the test can look at it after the walk has ended.
    static_cast<std::vector<cdeps_access_entry> *>(data)->push_back(*entry);
    return 0;
}

/* The lock is a pending CPU read in the buffer's tracker: GPU writes
 * recorded while it is held wait for it, and the unlock ends it. */
TEST_F(egl_color_buffer_test, the_lock_is_a_read_in_the_buffers_tracker)
{
    egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, 8, 8, nullptr, 0, 0, 0, nullptr);
    ASSERT_NE(b, nullptr);
    cdeps_tracker *t = eglp_color_buffer_get_tracker(b);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tag, 2u);
    ASSERT_EQ(egl_color_buffer_lock(b), EGL_SUCCESS);
    std::vector<cdeps_access_entry> readers;
    ASSERT_EQ(cdeps_tracker_for_each_reader(t, collect_event, &readers), 0);
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0].kind, CDEPS_KIND_OUTSIDE);
    // The test takes no reference to this event, so it looks at it only while the lock is held.
    cmar_event *read = readers[0].event;
    EXPECT_TRUE(cdeps_event_live(read));
    // Starts at the opposite of the expected answer, so a query that writes nothing fails the
    // check.
    uint32_t idle = 1;
    ASSERT_EQ(cdeps_tracker_readers_idle(t, &idle), 0);
    EXPECT_EQ(idle, 0u);

    /* A second lock records nothing more. */
    EXPECT_EQ(egl_color_buffer_lock(b), EGL_BAD_ACCESS);
    // collect_event appends; without the clear, the entry of the first walk would be counted
    // again.
    readers.clear();
    ASSERT_EQ(cdeps_tracker_for_each_reader(t, collect_event, &readers), 0);
    EXPECT_EQ(readers.size(), 1u);

    egl_color_buffer_unlock(b);
    ASSERT_EQ(cdeps_tracker_readers_idle(t, &idle), 0);
    EXPECT_EQ(idle, 1u);
    EXPECT_EQ(cdeps_tracker_wait_all(t), 0);
    egl_color_buffer_release(b);
}

/* The memory outlives the work recorded on the buffer when its last
 * reference goes. */
TEST_F(egl_color_buffer_test, teardown_waits_for_pending_work)
{
    teardowns = 0;
    egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, 8, 8, nullptr, 0, 0, 0, count_teardown);
    ASSERT_NE(b, nullptr);
    cmar_event *gpu_write = cmar_user_event_create(display()->cctx);
    ASSERT_NE(gpu_write, nullptr);
    // The tracker now lists a write that stays pending until the thread below completes it.
    ASSERT_EQ(cdeps_tracker_add_write(eglp_color_buffer_get_tracker(b), gpu_write, nullptr, CDEPS_KIND_OUTSIDE), 0);

    /* Completes the write a while after the release began; the pause only
     * gives a teardown that does not wait the time to show. */
    int torn_down_before = -1;
    // The completion needs a thread of its own: the release below is expected to block until the
    // write ends, so completing it afterwards on this thread would never be reached. The thread
    // samples the counter before it sets the status, since the teardown may run at any moment
    // after that.
    std::thread gpu([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        torn_down_before = teardowns;
        cmar_event_set_status(gpu_write, 0);
    });
    egl_color_buffer_release(b);
    // torn_down_before is written by the thread, so it is read only after the join.
    gpu.join();
    EXPECT_EQ(torn_down_before, 0) << "the buffer's memory went while a write on it was pending";
    EXPECT_EQ(teardowns, 1);
    cmar_event_release(gpu_write);
}

// Event callback whose data is the buffer; it gives up the reference that the test handed over
// with cmar_event_add_callback.
static void release_buffer(void *, int32_t, void *data)
{
    egl_color_buffer_release(static_cast<egl_color_buffer *>(data));
}

/* A completion callback on the back-end thread drops the last reference
 * while the tracker lists a failed write and a live read: the release
 * returns at once, and the memory goes when the read completes. */
TEST_F(egl_color_buffer_test, the_back_end_thread_can_drop_the_last_reference)
{
    teardowns = 0;
    egl_color_buffer *b = egl_color_buffer_new(display(), abgr8888, 8, 8, nullptr, 0, 0, 0, count_teardown);
    ASSERT_NE(b, nullptr);
    cctx_context *cctx = display()->cctx;
    // The failed write must not hold the teardown back, the read must, and the frame only serves
    // to run release_buffer on the back-end thread.
    cmar_event *failed = cmar_user_event_create(cctx);
    cmar_event *read = cmar_user_event_create(cctx);
    cmar_event *frame = cmar_user_event_create(cctx);
    ASSERT_TRUE(failed && read && frame);
    cdeps_tracker *t = eglp_color_buffer_get_tracker(b);
    ASSERT_EQ(cdeps_tracker_add_write(t, failed, nullptr, CDEPS_KIND_OUTSIDE), 0);
    ASSERT_EQ(cdeps_tracker_add_read(t, read, nullptr, CDEPS_KIND_OUTSIDE), 0);
    cmar_event_set_status(failed, -5);
    // From here the callback owns the test's only reference, so the test neither releases b nor
    // uses it again.
    ASSERT_EQ(cmar_event_add_callback(frame, release_buffer, b, 0), 0);

    /* The frame's completion runs its callbacks on the back-end thread. */
    ASSERT_EQ(cmar_user_event_set_status(frame, 0), 0);
    int32_t status = 1;
    // If the release waited for the read inside the callback, the frame would never finish,
    // because this thread completes the read only further down. The time limit turns that hang
    // into a failure.
    ASSERT_EQ(cmar_event_wait_timeout(frame, &status, 5000000000ull), 0) << "the back-end thread hangs";
    EXPECT_EQ(teardowns, 0) << "the memory went while a read was pending";
    cmar_event_set_status(read, 0);
    // The teardown must have run by the time completing the read returns; the test does not wait
    // for it.
    EXPECT_EQ(teardowns, 1);
    for (cmar_event *e : { failed, read, frame })
        cmar_event_release(e);
}

// The template holds a reference of its own to the buffer: the test's release leaves the memory in
// place, and releasing the template tears it down.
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

// The switch sets or clears bit 20 of the format word: 0x10bb688 becomes 0x11bb688 and goes back
// again.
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
    // For this format the call also answers 1 but leaves the word as it was, so the result alone
    // does not tell that the buffer is now sRGB.
    EXPECT_EQ(eglp_color_buffer_set_srgb(rgb565, 1), 1);
    EXPECT_EQ(egl_color_buffer_get_format(rgb565), 0x1040a0au);
    egl_color_buffer_release(rgb565);
}

TEST_F(egl_color_buffer_test, wrap_a_dma_buf)
{
    gbm_bo *bo = gbm_bo_create(dev.gbm, 16, 8, GBM_FORMAT_ABGR8888, 0);
    ASSERT_NE(bo, nullptr);
    int32_t fd = gbm_bo_get_fd(bo);
    // The row stride is asked of GBM because it may pad rows beyond 16 * 4 = 64 bytes.
    int32_t stride = (int32_t)gbm_bo_get_stride(bo);
    std::vector<uint8_t> pixels(stride * 8, 0x33);
    // Written through GBM before the wrap and read through the buffer's mapping below, which shows
    // that the buffer uses the dma-buf's own memory.
    ASSERT_EQ(gbm_bo_write(bo, pixels.data(), pixels.size()), 0);
    egl_color_buffer *b = egl_color_buffer_wrap_external(display(), 2, &fd, 0, stride, 16, 8, nullptr,
                                                         abgr8888, 1, 0, 1, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((int32_t)egl_color_buffer_get_line_stride(b, 0), stride);
    int32_t kind_fd = -1;
    EXPECT_EQ(eglp_color_buffer_get_memory_kind(b, &kind_fd), 2);
    // The buffer reports the very descriptor it was given, and the test still closes it after the
    // release.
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

/* A wrapped plane keeps the caller's row stride when it holds a row and
 * keeps the format's block alignment, and must lie inside the dma-buf. */
TEST_F(egl_color_buffer_test, wrapped_strides_and_offsets)
{
    const uint64_t xrgb8888 = 0x10bba0a;
    gbm_bo *bo = gbm_bo_create(dev.gbm, 1366, 8, GBM_FORMAT_XRGB8888, 0); /* rows of 5504 bytes */
    ASSERT_NE(bo, nullptr);
    int32_t fd = gbm_bo_get_fd(bo);
    const off_t size = lseek(fd, 0, SEEK_END);
    // The offsets in the table are worked out from this size, so another size ends the test here.
    ASSERT_EQ(size, 45056); /* 44032 bytes in whole pages */

    // With 4-byte pixels and 8 rows, a plane ends at offset + 7 * stride + width * 4, which may
    // reach 45056 but not pass it: 1068 + 7 * 5504 + 5464 = 45060 is refused.
    struct wrap_case { uint32_t width; int32_t stride, offset; bool ok; };
    static const wrap_case cases[] = {
        { 100, 400, 0, true },   /* exactly a row */
        { 100, 416, 0, true },   /* 16-byte rows */
        { 100, 448, 0, true },
        { 100, 404, 0, true },
        { 100, 399, 0, false },  /* shorter than a row */
        { 100, 402, 0, false },  /* not a whole number of pixels */
        { 100, 0, 0, false },
        { 100, -400, 0, false },
        { 1366, 5464, 0, true },
        { 1366, 5464, 1344, true },  /* seven rows of 5464 and a last one end at 45056 */
        { 1366, 5464, 1348, false }, /* four bytes past the dma-buf */
        { 1366, 5504, 0, true },
        { 1366, 5504, 1064, true },  /* the last row unpadded: 1064 + 7 × 5504 + 5464 */
        { 1366, 5504, 1068, false },
    };
    for (const wrap_case &c : cases) {
        egl_color_buffer *b = egl_color_buffer_wrap_external(display(), 2, &fd, c.offset, c.stride, c.width, 8,
                                                             nullptr, xrgb8888, 0, 0, 0, nullptr);
        EXPECT_EQ(b != nullptr, c.ok) << c.width << " wide, stride " << c.stride << " at " << c.offset;
        if (b) {
            // An accepted stride is kept as given, not rounded up: 404 stays 404.
            EXPECT_EQ((int32_t)egl_color_buffer_get_line_stride(b, 0), c.stride);
        }
        egl_color_buffer_release(b);
    }
    close(fd);
    gbm_bo_destroy(bo);
}
