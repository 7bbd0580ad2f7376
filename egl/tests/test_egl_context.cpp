/* EGL contexts, make-current, surfaces and swaps on the GBM back end over
 * the simulated device: the first frame reaches the GBM front buffer. */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/zuno_base.h"
#include "cframe/zuno_cframe.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "common_context/zuno_cctx.h"
#include "egl/tests/egl_test_util.h"
#include "gles/src/zuno_gles_priv.h"
#include "gles/zuno_gles.h"
#include "tests/zuno_test_wait.h"

// The EGL headers declare this extension function only when prototypes are asked for, so it is
// declared here. The C linkage makes the name match the library's symbol, which the damage test
// calls directly.
extern "C" EGLBoolean eglSwapBuffersWithDamageKHR(EGLDisplay, EGLSurface, const EGLint *, EGLint);

namespace {

// Adds helpers for configs, contexts and teardown to the display fixture. The tests drive the
// public EGL and GL calls, then check the outcome from below: in the bytes of the GBM buffer, in
// the library's internal objects or in the simulator's job counters.
class egl_context_test : public egl_display_test {
protected:
    // The extra pairs are appended to a request for 8 bits each of red, green and blue, and the
    // best-ranked match is returned. Without EGL_SURFACE_TYPE the default asks for windows, so
    // pbuffer tests have to name it.
    EGLConfig config_with(std::initializer_list<EGLint> extra)
    {
        std::vector<EGLint> list = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8 };
        list.insert(list.end(), extra.begin(), extra.end());
        list.push_back(EGL_NONE);
        EGLConfig config = nullptr;
        EGLint n = 0;
        EXPECT_EQ(eglChooseConfig(dpy, list.data(), &config, 1, &n), EGL_TRUE);
        EXPECT_EQ(n, 1);
        return config;
    }
    // Failure is not checked here: the caller gets EGL_NO_CONTEXT, which some tests expect, for
    // example when ES 1 asks to share with ES 3.
    EGLContext context(EGLint version, EGLContext share = EGL_NO_CONTEXT)
    {
        const EGLint attributes[] = { EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE };
        // The null config makes a context tied to no config, so the same helper serves window and
        // pbuffer tests alike.
        return eglCreateContext(dpy, nullptr, share, attributes);
    }
    void TearDown() override
    {
        // A context left current by a test that stopped early would make the display's termination
        // wait, so it is released before the base fixture tears down.
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        egl_display_test::TearDown();
    }
    /* Jobs of every type the simulator did not run so far. */
    uint64_t unmodelled_jobs()
    {
        // The counters are kept per device descriptor, which the display's common context holds.
        cctx_context *cctx = eglp_display_get_cctx(dpy);
        uint64_t n = 0;
        // Adding up types 0 to 127 gives one number that a test can compare before and after its
        // frames, whichever kind of job was missed.
        for (uint32_t type = 0; type < 128; ++type)
            n += zuno_sim_get_job_counts(cctx->base.fd, type).unmodelled;
        return n;
    }
    /* Releases the current window and destroys it, its context and its
     * GBM surface. */
    void end_window(EGLSurface window, EGLContext ctx, gbm_surface *native)
    {
        // Releasing comes first because objects that are still current outlive their destroy
        // calls. The native surface goes last, since the EGL window surface draws into its
        // buffers. A failed assertion here leaves just this helper, not the test.
        ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
        EXPECT_EQ(eglDestroySurface(dpy, window), EGL_TRUE);
        EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
        gbm_surface_destroy(native);
    }
};

/* The pixels of a locked front buffer, read through its dma-buf. */
std::vector<uint8_t> read_bo(gbm_bo *bo)
{
    // The copy keeps the padding at the end of each row, so callers address a pixel as y * stride
    // + 4 * x.
    std::vector<uint8_t> bytes((size_t)gbm_bo_get_stride(bo) * gbm_bo_get_height(bo));
    // The descriptor is the caller's own and is closed below; the buffer object stays locked and
    // usable.
    int fd = gbm_bo_get_fd(bo);
    EXPECT_GE(fd, 0);
    // A short read fails the test, but the vector still has its full size with zeros in the part
    // not read, so callers can index it.
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    close(fd);
    return bytes;
}

} // namespace

TEST_F(egl_context_test, creation_checks_attributes_versions_and_sharing)
{
    struct attribute_case {
        std::vector<EGLint> list;
        EGLint error;
    };
    // Versions that do not exist (4, 3.3 and 256) are a mismatch, while unknown attributes and bad
    // flag or priority values are attribute errors. The low byte of 256 is 0, so that row also
    // covers a version narrowed to eight bits.
    const attribute_case cases[] = {
        { { EGL_CONTEXT_CLIENT_VERSION, 4, EGL_NONE }, EGL_BAD_MATCH },
        { { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_MINOR_VERSION_KHR, 3, EGL_NONE }, EGL_BAD_MATCH },
        { { EGL_CONTEXT_FLAGS_KHR, 2, EGL_NONE }, EGL_BAD_ATTRIBUTE },
        { { EGL_CONTEXT_PRIORITY_LEVEL_IMG, 0x3104, EGL_NONE }, EGL_BAD_ATTRIBUTE },
        { { EGL_CONTEXT_CLIENT_VERSION, 256, EGL_NONE }, EGL_BAD_MATCH },
        { { EGL_WIDTH, 1, EGL_NONE }, EGL_BAD_ATTRIBUTE },
    };
    for (const attribute_case &c : cases) {
        EXPECT_EQ(eglCreateContext(dpy, nullptr, EGL_NO_CONTEXT, c.list.data()), EGL_NO_CONTEXT);
        // eglGetError returns the thread's last error and clears it, so it is read straight after
        // each failing call, and one row cannot pass on the error of the row before.
        EXPECT_EQ(eglGetError(), c.error) << c.list[0] << " " << c.list[1];
    }
    /* A config of another display. */
    egl_gbm_device other_device;
    // The GBM device is the native display, so a second device yields a second display with
    // configs of its own.
    EGLDisplay other = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(other_device.gbm));
    ASSERT_EQ(eglInitialize(other, nullptr, nullptr), EGL_TRUE);
    EGLConfig foreign = nullptr;
    EGLint n = 0;
    ASSERT_EQ(eglGetConfigs(other, &foreign, 1, &n), EGL_TRUE);
    // The foreign config is a live handle of an initialised display; the one reason to refuse it
    // is that dpy does not own it.
    EXPECT_EQ(eglCreateContext(dpy, foreign, EGL_NO_CONTEXT, nullptr), EGL_NO_CONTEXT);
    EXPECT_EQ(eglGetError(), EGL_BAD_CONFIG);
    // Terminated here because other_device destroys its GBM device at the end of the test, and the
    // display must be done with it by then.
    EXPECT_EQ(eglTerminate(other), EGL_TRUE);

    /* Sharing: an ES 2.0 request joins a 3.x context as 3.x; ES 1.x cannot
     * share with ES 2.0+. */
    EGLContext three = context(3);
    ASSERT_NE(three, EGL_NO_CONTEXT);
    // The request for version 2 succeeds, but the query below reports 3, the version of the share
    // group.
    EGLContext two = context(2, three);
    ASSERT_NE(two, EGL_NO_CONTEXT);
    EGLint value = 0;
    EXPECT_EQ(eglQueryContext(dpy, two, EGL_CONTEXT_CLIENT_VERSION, &value), EGL_TRUE);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(context(1, three), EGL_NO_CONTEXT);
    EXPECT_EQ(eglGetError(), EGL_BAD_CONTEXT);
    // Robust access has to be the same throughout a share group. The context three was made
    // without it, so the attributes are valid on their own and the combination is the mismatch.
    const EGLint robust[] = { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT, 1, EGL_NONE };
    EXPECT_EQ(eglCreateContext(dpy, nullptr, three, robust), EGL_NO_CONTEXT);
    EXPECT_EQ(eglGetError(), EGL_BAD_MATCH);

    /* Queries. */
    struct query_case {
        EGLint attribute, value;
    };
    // These are the values of a context that has no config and is not current: config id 0, no
    // render buffer, and medium priority because none was asked for.
    const query_case queries[] = {
        { EGL_CONTEXT_CLIENT_TYPE, EGL_OPENGL_ES_API },
        { EGL_CONFIG_ID, 0 },
        { EGL_RENDER_BUFFER, EGL_NONE },
        { EGL_CONTEXT_PRIORITY_LEVEL_IMG, EGL_CONTEXT_PRIORITY_MEDIUM_IMG },
    };
    for (const query_case &q : queries) {
        // Reset for each row so that a query which succeeds without writing cannot pass on the
        // value of the row before.
        value = -1;
        EXPECT_EQ(eglQueryContext(dpy, three, q.attribute, &value), EGL_TRUE);
        EXPECT_EQ(value, q.value) << q.attribute;
    }
    EXPECT_EQ(eglQueryContext(dpy, three, EGL_WIDTH, &value), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(eglQueryContext(dpy, three, EGL_CONFIG_ID, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);

    EXPECT_EQ(eglDestroyContext(dpy, two), EGL_TRUE);
    // The context was not current, so the first destroy ended it at once. From then on the handle
    // must be found invalid by lookup, for the second destroy as well as for the query.
    EXPECT_EQ(eglDestroyContext(dpy, two), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_CONTEXT);
    EXPECT_EQ(eglQueryContext(dpy, two, EGL_CONFIG_ID, &value), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_CONTEXT);
    EXPECT_EQ(eglDestroyContext(dpy, three), EGL_TRUE);
}

TEST_F(egl_context_test, make_current_binds_one_thread_and_destroy_waits_for_release)
{
    EGLContext ctx = context(3);
    ASSERT_NE(ctx, EGL_NO_CONTEXT);
    const EGLint pbuffer_size[] = { EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE };
    EGLSurface pbuffer = eglCreatePbufferSurface(dpy, config_with({ EGL_SURFACE_TYPE, EGL_PBUFFER_BIT }), pbuffer_size);
    ASSERT_NE(pbuffer, EGL_NO_SURFACE) << std::hex << eglGetError();

    // The draw and read surfaces are given together or not at all; one alone is refused before
    // anything is bound.
    EXPECT_EQ(eglMakeCurrent(dpy, pbuffer, EGL_NO_SURFACE, ctx), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_MATCH);
    EXPECT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx), EGL_TRUE); /* surfaceless */
    EXPECT_EQ(eglGetCurrentContext(), ctx);
    // The context is already current on this thread, so it may be bound again with other surfaces
    // without a release in between.
    EXPECT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, ctx), EGL_TRUE); /* again, with surfaces */
    EXPECT_EQ(eglGetCurrentSurface(EGL_DRAW), pbuffer);
    EGLint value = 0;
    // The same query answers EGL_NONE for a context that is not current, as the creation test
    // checks; with a pbuffer bound it names the back buffer.
    EXPECT_EQ(eglQueryContext(dpy, ctx, EGL_RENDER_BUFFER, &value), EGL_TRUE);
    EXPECT_EQ(value, EGL_BACK_BUFFER);
    EXPECT_EQ(eglSwapInterval(dpy, 5), EGL_FALSE); /* a pbuffer has no swap interval */
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(eglSwapBuffers(dpy, pbuffer), EGL_TRUE); /* nothing to swap */

    // Being current belongs to a thread. The second thread fails with the context taken here, and
    // also fails with a context of its own because the pbuffer is still taken. The join keeps the
    // checks of the two threads from overlapping.
    std::thread([&] {
        EXPECT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx), EGL_FALSE);
        EXPECT_EQ(eglGetError(), EGL_BAD_ACCESS);
        EGLContext own = context(3);
        EXPECT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, own), EGL_FALSE); /* current elsewhere */
        EXPECT_EQ(eglGetError(), EGL_BAD_ACCESS);
        eglDestroyContext(dpy, own);
        // Gives up the thread's own EGL state, such as its last error, before the thread ends.
        eglReleaseThread();
    }).join();

    /* Destroyed while current: it lives until the thread lets it go. */
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
    // The pbuffer is in the same position as the context: its handle is given up, yet it remains
    // the draw surface, so the clear below still has a target and raises no GL error.
    EXPECT_EQ(eglDestroySurface(dpy, pbuffer), EGL_TRUE);
    EXPECT_EQ(eglGetCurrentContext(), ctx);
    glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    // This release drops the last hold on both objects, and so is the moment they are really
    // destroyed.
    EXPECT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(eglp_find_unterminated_state(dpy) & 0x30, 0); /* no context, no surface left */
}

TEST_F(egl_context_test, a_thread_without_a_context_reaches_nothing)
{
    EGLContext ctx = context(3);
    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx), EGL_TRUE);
    glClearColor(0.25f, 0.25f, 0.25f, 0.25f);
    // A new thread starts without a current context, so its GL calls have nothing to act on. If
    // they reached the main thread's context, the clear colour read below would be 1.0 instead of
    // 0.25.
    std::thread([] {
        glClearColor(1.0f, 1.0f, 1.0f, 1.0f); /* nothing is current here: does nothing */
        glClear(GL_COLOR_BUFFER_BIT);
        eglReleaseThread();
    }).join();
    GLfloat colour[4] = {};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, colour);
    // 0.25 is exact in binary floating point, so an exact comparison holds.
    EXPECT_EQ(colour[0], 0.25f);
    EXPECT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
}

// Walks one display through a deferred termination. The terminate call succeeds while a context is
// current, the release then completes it, and a second release on the display that is now
// terminated must still succeed.
TEST_F(egl_context_test, the_release_call_works_on_a_terminated_display)
{
    EGLContext ctx = context(2);
    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx), EGL_TRUE);
    EXPECT_EQ(eglTerminate(dpy), EGL_TRUE); /* deferred: something is current */
    EXPECT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    EXPECT_EQ(eglp_has_display_terminated(dpy), EGL_TRUE);
    EXPECT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglInitialize(dpy, nullptr, nullptr), EGL_TRUE); /* for the fixture's terminate */
}

TEST_F(egl_context_test, surfaces_clamp_and_refuse_what_they_cannot_be)
{
    EGLConfig pconfig = config_with({ EGL_SURFACE_TYPE, EGL_PBUFFER_BIT });
    // Without a list the size defaults to 0 x 0, which is a valid request and no error.
    EGLSurface empty = eglCreatePbufferSurface(dpy, pconfig, nullptr);
    ASSERT_NE(empty, EGL_NO_SURFACE) << std::hex << eglGetError();
    EGLint value = -1;
    EXPECT_EQ(eglQuerySurface(dpy, empty, EGL_WIDTH, &value), EGL_TRUE);
    EXPECT_EQ(value, 0); /* made 1 x 1, reported as asked */
    struct level_case {
        EGLint in, out;
    };
    // A mipmap level out of range is clamped rather than refused: 20 becomes 13, -5 becomes 0, and
    // 4 is kept. Level 13 is the last one of an image 8192 texels wide.
    for (const level_case &c : { level_case{ 20, 13 }, level_case{ -5, 0 }, level_case{ 4, 4 } }) {
        EXPECT_EQ(eglSurfaceAttrib(dpy, empty, EGL_MIPMAP_LEVEL, c.in), EGL_TRUE);
        EXPECT_EQ(eglQuerySurface(dpy, empty, EGL_MIPMAP_LEVEL, &value), EGL_TRUE);
        EXPECT_EQ(value, c.out) << c.in;
    }
    // The buffer age is defined for a surface that is current on the calling thread, so the query
    // fails although the surface itself is valid.
    EXPECT_EQ(eglQuerySurface(dpy, empty, EGL_BUFFER_AGE_EXT, &value), EGL_FALSE); /* not current */
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(eglSurfaceAttrib(dpy, empty, EGL_SWAP_BEHAVIOR, 0x3000), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE);

    /* The reserved handle is no surface for any entry point. */
    EGLSurface dummy = reinterpret_cast<EGLSurface>((uintptr_t)0x1234);
    // Each entry point has to recognise the value 0x1234 before reading through it, since no
    // object lies at that address. The service functions for back ends treat the same handle
    // differently, as a later test shows.
    EXPECT_EQ(eglQuerySurface(dpy, dummy, EGL_WIDTH, &value), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(eglSurfaceAttrib(dpy, dummy, EGL_MIPMAP_LEVEL, 1), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(eglDestroySurface(dpy, dummy), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(eglBindTexImage(dpy, dummy, EGL_BACK_BUFFER), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EGLContext ctx = context(3);
    EXPECT_EQ(eglMakeCurrent(dpy, dummy, dummy, ctx), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);

    /* One window surface per native window. */
    EGLConfig wconfig = config_with({ EGL_SURFACE_TYPE, EGL_WINDOW_BIT });
    // The native surface is made with the client's GBM device, the one that dpy was opened on.
    gbm_surface *native = gbm_surface_create(dev.gbm, 32, 16, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    EGLSurface window = eglCreateWindowSurface(dpy, wconfig, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    ASSERT_NE(window, EGL_NO_SURFACE);
    // The first window surface still holds the native window, so a second one is refused with
    // EGL_BAD_ALLOC. The refusal must leave the first usable, which the width query below relies
    // on.
    EXPECT_EQ(eglCreateWindowSurface(dpy, wconfig, reinterpret_cast<EGLNativeWindowType>(native), nullptr),
              EGL_NO_SURFACE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ALLOC);
    // Pixmap surfaces have to fail here; the check leaves open which error is given.
    EXPECT_EQ(eglCreatePixmapSurface(dpy, wconfig, 0, nullptr), EGL_NO_SURFACE);
    EXPECT_NE(eglGetError(), EGL_SUCCESS);
    EXPECT_EQ(eglQuerySurface(dpy, window, EGL_WIDTH, &value), EGL_TRUE);
    EXPECT_EQ(value, 32);
    EXPECT_EQ(eglDestroySurface(dpy, window), EGL_TRUE);
    // Destroyed after the EGL surface, which uses it for its buffers.
    gbm_surface_destroy(native);
    EXPECT_EQ(eglDestroySurface(dpy, empty), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, empty), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
}

/* The first frames on GBM: a window surface over a gbm_surface, cleared
 * and swapped; the locked front buffer holds the clear colour, written by
 * the simulator's fragment model. */
TEST_F(egl_context_test, cleared_frames_reach_the_gbm_front_buffer)
{
    const uint32_t width = 40, height = 24;
    EGLConfig config = config_with({ EGL_SURFACE_TYPE, EGL_WINDOW_BIT });
    // XRGB8888 names the bits of a little-endian word from the top down, so a pixel lies in memory
    // as blue, green, red and an unused byte. That is why px[0] is compared with blue.
    gbm_surface *native = gbm_surface_create(dev.gbm, width, height, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(native, nullptr);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    ASSERT_NE(window, EGL_NO_SURFACE);
    EGLContext ctx = context(3);
    ASSERT_NE(ctx, EGL_NO_CONTEXT);
    ASSERT_EQ(eglMakeCurrent(dpy, window, window, ctx), EGL_TRUE);
    GLint viewport[4] = {};
    // The first time a context is made current, its viewport takes the size of the draw surface.
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], (GLint)width);
    EXPECT_EQ(viewport[3], (GLint)height);

    struct frame {
        float rgba[4];
        uint8_t b, g, r;
    };
    // The expected bytes are the colour times 255, rounded: 0.25 gives 63.75 and so 0x40, 0.5
    // gives 127.5 and so 0x80, 0.75 gives 191.25 and so 0xBF, and 0.2 gives 51, which is 0x33.
    const frame frames[] = {
        { { 0.25f, 0.5f, 0.75f, 1.0f }, 0xBF, 0x80, 0x40 },
        { { 1.0f, 0.0f, 0.0f, 1.0f }, 0x00, 0x00, 0xFF },
        { { 0.0f, 1.0f, 0.2f, 1.0f }, 0x33, 0xFF, 0x00 },
    };
    cctx_context *cctx = eglp_display_get_cctx(dpy);
    // A baseline, because the counter may already hold jobs from setting up. Three frames must add
    // at least three fragment jobs.
    const uint64_t modelled = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled;
    for (const frame &f : frames) {
        glClearColor(f.rgba[0], f.rgba[1], f.rgba[2], f.rgba[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        ASSERT_EQ(eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << eglGetError();
        // The front buffer exists once a swap has posted it, so the lock has to follow the swap.
        // It then belongs to the client until the release below.
        gbm_bo *bo = gbm_surface_lock_front_buffer(native);
        ASSERT_NE(bo, nullptr);
        const std::vector<uint8_t> bytes = read_bo(bo);
        const uint32_t stride = gbm_bo_get_stride(bo);
        // Mismatches are counted and checked once per frame; a check for each of the 960 pixels
        // would bury the log when a frame is wrong.
        size_t wrong = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t *px = bytes.data() + (size_t)y * stride + 4 * x;
                wrong += px[0] != f.b || px[1] != f.g || px[2] != f.r;
            }
        EXPECT_EQ(wrong, 0u) << "frame " << f.rgba[0] << " first pixel " << (int)bytes[0] << " " << (int)bytes[1]
                             << " " << (int)bytes[2];
        // The buffer goes back so that later frames have one to draw into; the pixels were copied
        // out before.
        gbm_surface_release_buffer(native, bo);
    }
    EXPECT_GE(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled, modelled + 3);
    // Matching pixels alone would not prove the run: this also requires that the simulator did not
    // pass over a single job.
    EXPECT_EQ(unmodelled_jobs(), 0u);
    end_window(window, ctx, native);
}

/* A client that destroys its gbm_surface with the front buffer still
 * locked: every buffer of the surface goes with it, each user-data callback
 * runs once, and the stale pointers handed back later are refused. */
static std::atomic<int> user_data_calls[2];
// The callback of a destroyed buffer. Its data points to 0 or 1, the counter to raise, which tells
// the locked buffer from the queued one. The counters are atomic because the test polls them while
// a callback may run on another thread.
static void count_user_data(gbm_bo *, void *data)
{
    ++user_data_calls[*static_cast<int *>(data)];
}

TEST_F(egl_context_test, surface_destroy_frees_a_locked_front_buffer)
{
    // Static, so that the pointers given to GBM stay valid even if a callback comes after the test
    // body has returned.
    static int which[2] = { 0, 1 };
    user_data_calls[0] = user_data_calls[1] = 0;
    // Counted before the window exists, so that the comparison at the end covers every buffer the
    // surface made.
    const uint32_t handles_before = zuno_sim_drm_live_buffers();
    EGLConfig config = config_with({ EGL_SURFACE_TYPE, EGL_WINDOW_BIT });
    gbm_surface *native = gbm_surface_create(dev.gbm, 16, 16, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(native, nullptr);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    ASSERT_NE(window, EGL_NO_SURFACE);
    EGLContext ctx = context(3);
    ASSERT_EQ(eglMakeCurrent(dpy, window, window, ctx), EGL_TRUE);

    /* The first frame is locked and kept; the second stays queued. */
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_EQ(eglSwapBuffers(dpy, window), EGL_TRUE);
    gbm_bo *locked = gbm_surface_lock_front_buffer(native);
    ASSERT_NE(locked, nullptr);
    // Attached to the buffer object itself, so the callback runs when that buffer is destroyed,
    // whoever holds it then.
    gbm_bo_set_user_data(locked, &which[0], count_user_data);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_EQ(eglSwapBuffers(dpy, window), EGL_TRUE);
    // Looks at the queued second frame without taking it. When the surface is destroyed, one
    // buffer is therefore held by the client and the other by the queue, the two cases being
    // tested.
    gbm_bo *queued = gbm_surface_nolock_front_buffer(native);
    ASSERT_NE(queued, nullptr);
    ASSERT_NE(queued, locked);
    gbm_bo_set_user_data(queued, &which[1], count_user_data);

    // EGL lets go of the window first, so what remains alive afterwards is held by the native
    // surface alone.
    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, window), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
    gbm_surface_destroy(native);
    // Polled rather than checked at once, since the buffers may go some time after the destroy
    // call has returned. The live handles are polled for the same reason and must come back to the
    // earlier count.
    EXPECT_TRUE(zuno_test_poll([&] { return user_data_calls[0] > 0 && user_data_calls[1] > 0; }, 5));
    EXPECT_TRUE(zuno_test_poll([&] { return zuno_sim_drm_live_buffers() == handles_before; }, 5))
        << zuno_sim_drm_live_buffers() << " GEM handles, " << handles_before << " before";

    /* The pointers are stale now: refused without being looked at. */
    gbm_surface_release_buffer(native, locked);
    // Each call on the stale surface answers with its own failure value: null here, 0 free buffers
    // next, and EGL_BAD_NATIVE_WINDOW when a window surface is asked for.
    EXPECT_EQ(gbm_surface_lock_front_buffer(native), nullptr);
    EXPECT_EQ(gbm_surface_has_free_buffers(native), 0);
    gbm_surface_destroy(native);
    EXPECT_EQ(eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr),
              EGL_NO_SURFACE);
    EXPECT_EQ(eglGetError(), EGL_BAD_NATIVE_WINDOW);
    // Checked last, so that a stale release or the second destroy running a callback again would
    // show as 2.
    EXPECT_EQ(user_data_calls[0], 1);
    EXPECT_EQ(user_data_calls[1], 1);
}

/* ---- Fence syncs ---- */

typedef EGLSyncKHR (*create_sync_fn)(EGLDisplay, EGLenum, const EGLint *);

TEST_F(egl_context_test, fence_syncs_follow_the_contexts_work)
{
    // The sync functions are extensions and are fetched by name, each cast to its own signature.
    // They are all checked for null together below, before the first call through any of them.
    auto create = reinterpret_cast<create_sync_fn>(eglGetProcAddress("eglCreateSyncKHR"));
    auto destroy = reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLSyncKHR)>(eglGetProcAddress("eglDestroySyncKHR"));
    auto client_wait = reinterpret_cast<EGLint (*)(EGLDisplay, EGLSyncKHR, EGLint, EGLTimeKHR)>(
        eglGetProcAddress("eglClientWaitSyncKHR"));
    auto server_wait =
        reinterpret_cast<EGLint (*)(EGLDisplay, EGLSyncKHR, EGLint)>(eglGetProcAddress("eglWaitSyncKHR"));
    auto attribute = reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLSyncKHR, EGLint, EGLint *)>(
        eglGetProcAddress("eglGetSyncAttribKHR"));
    ASSERT_TRUE(create && destroy && client_wait && server_wait && attribute);

    EXPECT_EQ(create(dpy, EGL_SYNC_FENCE_KHR, nullptr), EGL_NO_SYNC_KHR); /* nothing current */
    EXPECT_EQ(eglGetError(), EGL_BAD_MATCH);

    EGLConfig config = config_with({ EGL_SURFACE_TYPE, EGL_WINDOW_BIT });
    gbm_surface *native = gbm_surface_create(dev.gbm, 16, 16, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    EGLContext ctx = context(3);
    ASSERT_EQ(eglMakeCurrent(dpy, window, window, ctx), EGL_TRUE);
    struct bad_case {
        EGLenum type;
        std::vector<EGLint> list;
    };
    // The status can be queried but not given at creation, the second list has a condition that
    // does not exist, and the third asks for a type this back end cannot make. All three must end
    // in the same error.
    const bad_case bad[] = {
        { EGL_SYNC_FENCE_KHR, { EGL_SYNC_STATUS_KHR, EGL_SIGNALED_KHR, EGL_NONE } },
        { EGL_SYNC_FENCE_KHR, { EGL_SYNC_CONDITION_KHR, 0x3000, EGL_NONE } },
        { EGL_SYNC_REUSABLE_KHR, { EGL_NONE } }, /* the GBM back end makes no native syncs */
    };
    for (const bad_case &c : bad) {
        EXPECT_EQ(create(dpy, c.type, c.list.data()), EGL_NO_SYNC_KHR);
        EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE) << std::hex << c.type << " " << c.list[0];
    }

    /* The frame's GPU work is held: the fence waits for it. */
    cctx_context *cctx = eglp_display_get_cctx(dpy);
    glClear(GL_COLOR_BUFFER_BIT);
    // The hold has to be in place before the sync is created. Once the frame is submitted in
    // immediate mode the fence could already be signalled, and the time-out below would not occur.
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    EGLSyncKHR sync = create(dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(sync, EGL_NO_SYNC_KHR);
    // A time-out of zero asks for the state without blocking, so an unsignalled fence reports that
    // the time has expired.
    EXPECT_EQ(client_wait(dpy, sync, 0, 0), EGL_TIMEOUT_EXPIRED_KHR);
    EGLint value = 0;
    EXPECT_EQ(attribute(dpy, sync, EGL_SYNC_STATUS_KHR, &value), EGL_TRUE);
    EXPECT_EQ(value, EGL_UNSIGNALED_KHR);
    // The flags of a server wait must be 0. With 0 the next call returns at once although the
    // fence is unsignalled, because it is the context's later GPU work that waits, not the caller.
    EXPECT_EQ(server_wait(dpy, sync, 1), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(server_wait(dpy, sync, 0), EGL_TRUE);
    // The mode changes first so that work submitted from now on is not held; the release then lets
    // go of what was held before. In the other order a job arriving in between would stay stuck.
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(cctx->base.fd);
    // This wait has no limit, so it must come after the release.
    EXPECT_EQ(client_wait(dpy, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, EGL_FOREVER_KHR), EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(attribute(dpy, sync, EGL_SYNC_STATUS_KHR, &value), EGL_TRUE);
    EXPECT_EQ(value, EGL_SIGNALED_KHR);
    EXPECT_EQ(attribute(dpy, sync, EGL_SYNC_TYPE_KHR, &value), EGL_TRUE);
    EXPECT_EQ(value, EGL_SYNC_FENCE_KHR);
    EXPECT_EQ(attribute(dpy, sync, EGL_SYNC_CONDITION_KHR, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    int fd = -1;
    // A plain fence sync has no kernel fence to hand out; the export serves the native type, which
    // a later test covers.
    EXPECT_EQ(egl_export_platform_fence(dpy, sync, &fd), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(eglWaitClient(), EGL_TRUE);
    EXPECT_EQ(eglWaitNative(EGL_CORE_NATIVE_ENGINE), EGL_TRUE);

    EXPECT_EQ(destroy(dpy, sync), EGL_TRUE);
    // A destroyed sync is refused by lookup, by the second destroy as well as by the wait. The
    // wait reports this as EGL_FALSE, which is distinct from an expired time-out.
    EXPECT_EQ(destroy(dpy, sync), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(client_wait(dpy, sync, 0, 0), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    /* A sync left behind goes with the display. */
    EXPECT_NE(create(dpy, EGL_SYNC_FENCE_KHR, nullptr), EGL_NO_SYNC_KHR);
    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, window), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
    gbm_surface_destroy(native);
}

/* ---- Surface details ---- */

TEST_F(egl_context_test, largest_pbuffers_keep_the_aspect_of_texture_pbuffers)
{
    // The limits are read from the config, so the sizes below follow the implementation instead of
    // repeating its numbers.
    EGLConfig plain = config_with({ EGL_SURFACE_TYPE, EGL_PBUFFER_BIT });
    EGLint mw = 0, mh = 0;
    ASSERT_EQ(eglGetConfigAttrib(dpy, plain, EGL_MAX_PBUFFER_WIDTH, &mw), EGL_TRUE);
    ASSERT_EQ(eglGetConfigAttrib(dpy, plain, EGL_MAX_PBUFFER_HEIGHT, &mh), EGL_TRUE);
    struct size_case {
        bool texture;
        EGLint w, h, out_w, out_h;
    };
    // With EGL_LARGEST_PBUFFER a plain pbuffer clamps each side by itself, while a texture pbuffer
    // shrinks both by the same factor. For a limit of 8192, a request for 16384 x 4096 gives 8192
    // x 4096 plain and 8192 x 2048 as a texture.
    const size_case cases[] = {
        { false, 2 * mw, mh / 2, mw, mh / 2 },
        { true, 2 * mw, mh / 2, mw, mh / 4 },
        { false, mw / 2, 2 * mh, mw / 2, mh },
    };
    for (const size_case &c : cases) {
        EGLConfig config = plain;
        // The terminator is left off until the texture pairs have been added, if the row has any.
        std::vector<EGLint> list = { EGL_WIDTH, c.w, EGL_HEIGHT, c.h, EGL_LARGEST_PBUFFER, EGL_TRUE };
        if (c.texture) {
            EGLint n = 0;
            const EGLint want[] = { EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_BIND_TO_TEXTURE_RGBA, EGL_TRUE, EGL_NONE };
            // The row is skipped when no such config exists, since nothing could be tested with
            // it.
            if (!eglChooseConfig(dpy, want, &config, 1, &n) || n != 1)
                continue; /* no config binds to RGBA textures */
            list.insert(list.end(), { EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA, EGL_TEXTURE_TARGET, EGL_TEXTURE_2D });
        }
        list.push_back(EGL_NONE);
        EGLSurface s = eglCreatePbufferSurface(dpy, config, list.data());
        ASSERT_NE(s, EGL_NO_SURFACE) << std::hex << eglGetError();
        EGLint w = 0, h = 0;
        eglQuerySurface(dpy, s, EGL_WIDTH, &w);
        eglQuerySurface(dpy, s, EGL_HEIGHT, &h);
        EXPECT_EQ(w, c.out_w) << c.texture << " " << c.w << " x " << c.h;
        EXPECT_EQ(h, c.out_h) << c.texture << " " << c.w << " x " << c.h;
        EXPECT_EQ(eglDestroySurface(dpy, s), EGL_TRUE);
    }
    // Without EGL_LARGEST_PBUFFER a size one pixel over the limit is an error and is not clamped.
    const EGLint too_wide[] = { EGL_WIDTH, mw + 1, EGL_HEIGHT, 1, EGL_NONE };
    EXPECT_EQ(eglCreatePbufferSurface(dpy, plain, too_wide), EGL_NO_SURFACE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE);
}

// Follows the state behind eglSetDamageRegionKHR through one frame: refused before the age query,
// allowed once after it, and refused again until the next frame.
TEST_F(egl_context_test, damage_regions_need_an_age_query_once_per_frame)
{
    auto set_damage = reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLSurface, EGLint *, EGLint)>(
        eglGetProcAddress("eglSetDamageRegionKHR"));
    ASSERT_NE(set_damage, nullptr);
    EGLConfig config = config_with({ EGL_SURFACE_TYPE, EGL_WINDOW_BIT });
    gbm_surface *native = gbm_surface_create(dev.gbm, 32, 32, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    EGLContext ctx = context(3);
    ASSERT_EQ(eglMakeCurrent(dpy, window, window, ctx), EGL_TRUE);
    EXPECT_EQ(eglSwapInterval(dpy, 5), EGL_TRUE);
    // The interval 5 was accepted and then clamped. The handle is cast to the library's surface to
    // read back the value it stored.
    EXPECT_EQ(static_cast<eglp_surface *>(window)->swap_interval, 1); /* the config's maximum */

    EGLint rect[4] = { 2, 2, 8, 8 };
    EXPECT_EQ(set_damage(dpy, window, rect, 1), EGL_FALSE); /* no age query yet */
    EXPECT_EQ(eglGetError(), EGL_BAD_ACCESS);
    EGLint age = -1;
    // The query does two things here: it reports 0, meaning that the contents are undefined, and
    // it opens the one damage call of this frame.
    ASSERT_EQ(eglQuerySurface(dpy, window, EGL_BUFFER_AGE_EXT, &age), EGL_TRUE);
    EXPECT_EQ(age, 0); /* a new buffer */
    // A refused count must not use up the frame's one call, as the valid call that follows still
    // succeeds.
    EXPECT_EQ(set_damage(dpy, window, rect, -1), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    /* A rectangle over the whole client area is no partial update. */
    EGLint whole[8] = { -4, -4, 40, 40, 2, 2, 8, 8 };
    // The first rectangle runs from -4 to 36 both ways and so covers the whole 32 x 32 surface,
    // whatever the second one adds.
    EXPECT_EQ(set_damage(dpy, window, whole, 2), EGL_TRUE);
    EXPECT_EQ(set_damage(dpy, window, whole, 2), EGL_FALSE); /* once per frame */
    EXPECT_EQ(eglGetError(), EGL_BAD_ACCESS);
    glClear(GL_COLOR_BUFFER_BIT);
    /* Damage outside the buffer is dropped; the swap still posts. */
    EGLint outside[8] = { 100, 100, 4, 4, -20, 0, 10, 10 };
    // On a surface 32 pixels wide the first rectangle starts at 100, and the second ends at x =
    // -10, so neither touches the buffer.
    EXPECT_EQ(eglSwapBuffersWithDamageKHR(dpy, window, outside, 2), EGL_TRUE);
    // One rectangle is announced but no array is given, so the count cannot be honoured and the
    // call fails.
    EXPECT_EQ(eglSwapBuffersWithDamageKHR(dpy, window, nullptr, 1), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    // The swap with damage outside the buffer must still have queued a frame for the client to
    // lock.
    gbm_bo *bo = gbm_surface_lock_front_buffer(native);
    EXPECT_NE(bo, nullptr);
    gbm_surface_release_buffer(native, bo);
    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, window), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
    gbm_surface_destroy(native);
}

/* A partial update: the frame renders only the 32x32 tiles the damage
 * region reaches; every other pixel stays as the buffer held it, even under
 * a clear of the whole surface. */
TEST_F(egl_context_test, a_damage_region_keeps_the_undamaged_pixels_of_the_buffer)
{
    auto set_damage = reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLSurface, EGLint *, EGLint)>(
        eglGetProcAddress("eglSetDamageRegionKHR"));
    ASSERT_NE(set_damage, nullptr);
    // Neither side is a multiple of 32: 136 is 4 tiles and 8 pixels, 72 is 2 tiles and 8 pixels.
    // Tiles cut off by the edge are thus part of the test.
    const uint32_t width = 136, height = 72;
    EGLConfig config = config_with({ EGL_SURFACE_TYPE, EGL_WINDOW_BIT });
    gbm_surface *native = gbm_surface_create(dev.gbm, width, height, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    EGLContext ctx = context(3);
    ASSERT_EQ(eglMakeCurrent(dpy, window, window, ctx), EGL_TRUE);
    const uint64_t missed = unmodelled_jobs();

    /* What each buffer object holds, as the client's frames left it. */
    std::vector<std::pair<gbm_bo *, std::vector<uint8_t>>> held;
    std::vector<uint8_t> shown;
    uint32_t stride = 0;
    /* As a display does, the shown buffer stays locked until the next one
     * replaces it: the frames go round two buffers or more. */
    gbm_bo *on_screen = nullptr;
    // Swaps, copies the new front buffer into shown, and returns what that same buffer held when
    // it was last shown. An empty result means that the buffer has not been seen before.
    auto post = [&]() -> std::vector<uint8_t> {
        EXPECT_EQ(eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << eglGetError();
        gbm_bo *bo = gbm_surface_lock_front_buffer(native);
        EXPECT_NE(bo, nullptr);
        if (!bo)
            return {};
        std::vector<uint8_t> bytes = read_bo(bo);
        shown = bytes;
        stride = gbm_bo_get_stride(bo);
        // The old buffer is given back after the new one is locked. The buffer on screen is
        // therefore not free at the next swap, and the surface has to use another.
        if (on_screen)
            gbm_surface_release_buffer(native, on_screen);
        on_screen = bo;
        // The buffer object's address identifies the buffer, so finding it again means that the
        // same memory came back.
        for (auto &h : held)
            if (h.first == bo) {
                std::vector<uint8_t> before = h.second;
                h.second = bytes;
                return before;
            }
        held.emplace_back(bo, bytes);
        return {};
    };
    /* Frames of distinct colours until a buffer comes back with content:
     * its age says how many frames ago it was shown. */
    std::vector<std::vector<uint8_t>> shown_frames;
    EGLint age = 0;
    // The age is asked before anything is drawn. As soon as it is not 0 the loop ends with this
    // frame still empty, leaving it for the partial update. The limit of 8 stops the loop if no
    // buffer returns.
    for (uint32_t frame = 0; frame < 8 && age == 0; ++frame) {
        ASSERT_EQ(eglQuerySurface(dpy, window, EGL_BUFFER_AGE_EXT, &age), EGL_TRUE);
        if (age)
            break;
        // Red rises and blue falls by 0.1 per frame, so no two frames look alike and the age can
        // be tied to one of them.
        glClearColor(0.1f * (float)(frame + 1), 0.5f, 1.0f - 0.1f * (float)frame, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        post();
        shown_frames.push_back(shown);
    }
    // An age of 1 would be the frame just shown, whose buffer is still locked, so a returning
    // buffer must be older.
    ASSERT_GT(age, 1) << "a buffer comes back after another was shown";
    ASSERT_LE((size_t)age, shown_frames.size());
    // An age of n means the n-th last frame: with three frames shown and an age of 2 this is
    // shown_frames[1].
    const std::vector<uint8_t> aged = shown_frames[shown_frames.size() - (size_t)age];

    /* Damage across tile edges (GL's origin is the bottom left). */
    struct rect {
        int32_t x, y, w, h;
    };
    // Counted from the top, the first rectangle spans columns 5 to 34 and rows 60 to 68, so it
    // crosses the tile edges at column 32 and row 64. The second is narrow and tall, columns 40 to
    // 42 and rows 35 to 51.
    const rect damage[] = { { 5, 3, 30, 9 }, { 40, 20, 3, 17 } };
    EGLint rects[8];
    for (uint32_t i = 0; i < 2; ++i) {
        rects[4 * i] = damage[i].x, rects[4 * i + 1] = damage[i].y;
        rects[4 * i + 2] = damage[i].w, rects[4 * i + 3] = damage[i].h;
    }
    // Allowed because the loop above asked for the age in this same frame, and it must come before
    // the frame's drawing.
    ASSERT_EQ(set_damage(dpy, window, rects, 2), EGL_TRUE) << std::hex << eglGetError();
    // The clear covers the whole surface on purpose: what keeps the other pixels is the damage
    // region alone, with no scissor involved.
    glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    const std::vector<uint8_t> before = post();
    // An empty result would mean a buffer not seen before, in which case there would be no earlier
    // contents to compare with.
    ASSERT_EQ(before.size(), (size_t)stride * height) << "the buffer came back";
    // Ties the age to the pixels: the buffer must hold exactly the frame that its age names.
    EXPECT_TRUE(before == aged) << "age " << age;
    /* Per pixel of memory (row 0 at the top): 1 damaged, 2 in a damaged
     * tile, 0 elsewhere. */
    std::vector<uint8_t> where((size_t)width * height, 0);
    for (const rect &r : damage)
        for (int32_t y = r.y; y < r.y + r.h; ++y)
            for (int32_t x = r.x; x < r.x + r.w; ++x) {
                // GL counts rows from the bottom and memory from the top, so y = 3 is row 72 - 1 -
                // 3 = 68.
                const uint32_t row = height - 1 - (uint32_t)y;
                where[(size_t)row * width + x] = 1;
                // Walks the whole tile around the pixel: row 68 lies in rows 64 to 95, cut off at
                // the height of 72. Pixels already marked 1 stay so, and a 2 set earlier is
                // replaced when the pixel itself turns out to be damaged.
                for (uint32_t ty = row & ~31u; ty < (row | 31u) + 1 && ty < height; ++ty)
                    for (uint32_t tx = x & ~31u; tx < ((uint32_t)x | 31u) + 1 && tx < width; ++tx)
                        if (!where[(size_t)ty * width + tx])
                            where[(size_t)ty * width + tx] = 2;
            }
    // The expected image is the buffer's old contents with pure green in the damaged pixels.
    std::vector<uint8_t> model = before;
    for (size_t p = 0; p < where.size(); ++p)
        if (where[p] == 1)
            memcpy(&model[(p / width) * stride + 4 * (p % width)], "\x00\xFF\x00", 3);
    size_t wrong = 0;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const size_t at = (size_t)y * stride + 4 * x;
            // Pixels that share a tile with the damage may hold either the old or the new colour,
            // so they are not compared.
            if (where[(size_t)y * width + x] == 2)
                continue; /* the client redraws the damage only */
            // Three bytes are compared because the fourth is unused in this format. The
            // post-increment makes the message appear for the first wrong pixel while the count
            // goes on.
            if (memcmp(&shown[at], &model[at], 3) != 0 && !wrong++)
                ADD_FAILURE() << "first wrong pixel (" << x << ", " << y << "): " << std::hex << (int)shown[at] << " "
                              << (int)shown[at + 1] << " " << (int)shown[at + 2];
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(unmodelled_jobs(), missed);
    // The last frame shown is still locked and has to be given back before the surface is
    // destroyed.
    if (on_screen)
        gbm_surface_release_buffer(native, on_screen);
    end_window(window, ctx, native);
}

/* EGL_BUFFER_PRESERVED: each frame starts from the last one's content,
 * drawn into the next buffer, and the next buffer's age is 1. */
TEST_F(egl_context_test, a_preserved_swap_starts_the_next_frame_from_the_last)
{
    const uint32_t width = 48, height = 40;
    // Preserving swaps must be part of the config's surface type, or the request for
    // EGL_BUFFER_PRESERVED below would be refused.
    EGLConfig config = config_with({ EGL_SURFACE_TYPE, EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT });
    gbm_surface *native = gbm_surface_create(dev.gbm, width, height, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    ASSERT_NE(window, EGL_NO_SURFACE);
    EGLContext ctx = context(3);
    ASSERT_EQ(eglMakeCurrent(dpy, window, window, ctx), EGL_TRUE);
    ASSERT_EQ(eglSurfaceAttrib(dpy, window, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED), EGL_TRUE);
    const uint64_t missed = unmodelled_jobs();

    /* Each frame clears one rectangle (GL's origin bottom left); the first
     * the whole surface. The model is in memory rows, row 0 at the top. */
    struct frame {
        int32_t x, y, w, h;
        uint8_t b, g, r;
        float rgba[4];
    };
    // The later rectangles overlap earlier ones: the second and third share columns 17 to 22, the
    // third and fourth columns 40 and 41. A frame that lost the previous contents, or applied them
    // on top of its own clear, therefore shows up.
    const frame frames[] = {
        { 0, 0, (int32_t)width, (int32_t)height, 0x00, 0x00, 0xFF, { 1.0f, 0.0f, 0.0f, 1.0f } },
        { 3, 5, 20, 11, 0x00, 0xFF, 0x00, { 0.0f, 1.0f, 0.0f, 1.0f } },
        { 17, 9, 25, 30, 0xFF, 0x00, 0x00, { 0.0f, 0.0f, 1.0f, 1.0f } },
        { 40, 0, 8, 40, 0x33, 0x80, 0x00, { 0.0f, 0.5f, 0.2f, 1.0f } },
    };
    // Three bytes per pixel without row padding, unlike the buffer, which has four bytes per pixel
    // and rows a stride apart.
    std::vector<uint8_t> model((size_t)width * height * 3);
    // A clear obeys the scissor, so each frame changes its own rectangle and has to get the rest
    // from the frame before.
    glEnable(GL_SCISSOR_TEST);
    for (const frame &f : frames) {
        SCOPED_TRACE(testing::Message() << f.x << "," << f.y);
        glScissor(f.x, f.y, f.w, f.h);
        glClearColor(f.rgba[0], f.rgba[1], f.rgba[2], f.rgba[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        // The model gets the same rectangle, with the rows turned over, and is carried from frame
        // to frame without being reset.
        for (int32_t y = f.y; y < f.y + f.h; ++y)
            for (int32_t x = f.x; x < f.x + f.w; ++x) {
                uint8_t *px = &model[((size_t)(height - 1 - y) * width + x) * 3];
                px[0] = f.b, px[1] = f.g, px[2] = f.r;
            }
        ASSERT_EQ(eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << eglGetError();
        EGLint age = 0;
        // Asked after the swap, so the answer is about the next back buffer. Its contents count as
        // one frame old even though the memory may be a different buffer.
        ASSERT_EQ(eglQuerySurface(dpy, window, EGL_BUFFER_AGE_EXT, &age), EGL_TRUE);
        EXPECT_EQ(age, 1);
        gbm_bo *bo = gbm_surface_lock_front_buffer(native);
        ASSERT_NE(bo, nullptr);
        const std::vector<uint8_t> bytes = read_bo(bo);
        const uint32_t stride = gbm_bo_get_stride(bo);
        // The comparison below works on the copy, so the buffer can go back at once.
        gbm_surface_release_buffer(native, bo);
        size_t wrong = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t *px = bytes.data() + (size_t)y * stride + 4 * x;
                if (memcmp(px, &model[((size_t)y * width + x) * 3], 3) != 0 && !wrong++)
                    ADD_FAILURE() << "first wrong pixel (" << x << ", " << y << "): " << std::hex << (int)px[0]
                                  << " " << (int)px[1] << " " << (int)px[2];
            }
        EXPECT_EQ(wrong, 0u);
    }
    EXPECT_EQ(unmodelled_jobs(), missed);
    end_window(window, ctx, native);
}

/* ---- Native syncs ---- */

namespace {

/* A back end that makes native syncs: the GBM back end's slots with a
 * native-sync slot that hands out `fd` (-1: EGL makes the fence) and an
 * attribute slot that knows EGL_SYNC_CONDITION_KHR. */
struct native_backend {
    // Static because the slots below are lambdas without captures, turned into plain function
    // pointers; they have no other way to reach the test's data.
    static int fd;
    // The attributes of the latest creation, without the EGL_NONE at the end. It is cleared on
    // each call, so an empty vector means that an empty or null list arrived.
    static std::vector<int64_t> attributes;
    // The display points at this member while the object lives, so the object must outlast every
    // EGL call that goes through the table.
    egl_winsys_implementation table;
    eglp_display *display;
    const egl_winsys_implementation *saved;

    // Members are initialised in the order of their declaration, and display comes before saved,
    // so reading the old table through it is sound.
    explicit native_backend(EGLDisplay dpy) : display(static_cast<eglp_display *>(dpy)), saved(display->winsys)
    {
        // All slots are copied and two are then replaced, so everything else still behaves as the
        // GBM back end.
        table = *saved;
        // The slot answers with an EGL error code and, on success, a descriptor. With -1 in out,
        // EGL has to make the fence itself from the context's work.
        table.native_sync_new = [](void *, EGLenum type, const int64_t *list, int *out) -> EGLint {
            attributes.clear();
            // The list may be null, which counts as empty; otherwise it ends at EGL_NONE.
            for (const int64_t *p = list; p && *p != EGL_NONE; ++p)
                attributes.push_back(*p);
            if (type == EGL_SYNC_REUSABLE_KHR)
                return EGL_BAD_PARAMETER; /* the back end's own refusal */
            *out = fd;
            // Each descriptor is handed out once. Without this a second creation would receive a
            // descriptor that EGL already owns and may have closed.
            fd = -1; /* handed over */
            return EGL_SUCCESS;
        };
        // Answers for the condition and refuses the rest, so a test can tell from the result
        // whether a query reached the back end.
        table.native_sync_attribute = [](void *, int, EGLint attribute, EGLint *value) -> EGLint {
            if (attribute != EGL_SYNC_CONDITION_KHR)
                return EGL_BAD_ATTRIBUTE;
            *value = EGL_SYNC_NATIVE_FENCE_SIGNALED_ANDROID;
            return EGL_SUCCESS;
        };
        display->winsys = &table;
    }
    // The object is local to a test, so this runs before the fixture's TearDown, and the display
    // is terminated with its own table.
    ~native_backend() { display->winsys = saved; }
};
int native_backend::fd = -1;
std::vector<int64_t> native_backend::attributes;

// A time-out of zero makes this a look, not a wait. It serves kernel fences, which become readable
// when they signal, and also pipes, which become readable once a byte has been written.
bool fence_signalled(int fd)
{
    pollfd p = { fd, POLLIN, 0 };
    return poll(&p, 1, 0) == 1;
}

// Prepares what the native sync tests share: the extension functions and a small pbuffer with a
// current context to make GL work on. Each test adds its own native_backend, since the fixture
// leaves the GBM table in place.
class egl_native_sync_test : public egl_context_test {
protected:
    create_sync_fn create = nullptr;
    EGLBoolean (*destroy)(EGLDisplay, EGLSyncKHR) = nullptr;
    EGLint (*client_wait)(EGLDisplay, EGLSyncKHR, EGLint, EGLTimeKHR) = nullptr;
    EGLint (*server_wait)(EGLDisplay, EGLSyncKHR, EGLint) = nullptr;
    EGLBoolean (*attribute)(EGLDisplay, EGLSyncKHR, EGLint, EGLint *) = nullptr;
    EGLSurface pbuffer = EGL_NO_SURFACE;
    EGLContext ctx = EGL_NO_CONTEXT;
    cctx_context *cctx = nullptr;

    void SetUp() override
    {
        egl_context_test::SetUp();
        create = reinterpret_cast<create_sync_fn>(eglGetProcAddress("eglCreateSyncKHR"));
        destroy = reinterpret_cast<decltype(destroy)>(eglGetProcAddress("eglDestroySyncKHR"));
        client_wait = reinterpret_cast<decltype(client_wait)>(eglGetProcAddress("eglClientWaitSyncKHR"));
        server_wait = reinterpret_cast<decltype(server_wait)>(eglGetProcAddress("eglWaitSyncKHR"));
        attribute = reinterpret_cast<decltype(attribute)>(eglGetProcAddress("eglGetSyncAttribKHR"));
        // A failure here skips the test body but still runs TearDown, at which point cctx is null
        // and the surface and context are still empty handles.
        ASSERT_TRUE(create && destroy && client_wait && server_wait && attribute);
        const EGLint size[] = { EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE };
        pbuffer = eglCreatePbufferSurface(dpy, config_with({ EGL_SURFACE_TYPE, EGL_PBUFFER_BIT }), size);
        ctx = context(3);
        ASSERT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, ctx), EGL_TRUE);
        cctx = eglp_display_get_cctx(dpy);
    }
    void TearDown() override
    {
        // Work that a test left held is let go first, so that releasing and destroying the context
        // cannot get stuck waiting for it.
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        if (cctx)
            zuno_sim_release_all(cctx->base.fd);
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        // Destroyed after the release above, so both end here and not at some later moment.
        eglDestroySurface(dpy, pbuffer);
        eglDestroyContext(dpy, ctx);
        egl_context_test::TearDown();
    }
};

} // namespace

TEST_F(egl_native_sync_test, a_fence_egl_makes_signals_after_the_contexts_work)
{
    native_backend backend(dpy);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // Set before the sync exists, so the command that carries the fence is held along with the
    // clear it follows.
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    const EGLint list[] = { EGL_SYNC_CONDITION_KHR, EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR, EGL_NONE };
    EGLSyncKHR sync = create(dpy, EGL_SYNC_NATIVE_FENCE_ANDROID, list);
    ASSERT_NE(sync, EGL_NO_SYNC_KHR) << std::hex << eglGetError();
    /* The back end reads the list as 64-bit entries. */
    EXPECT_EQ(native_backend::attributes,
              (std::vector<int64_t>{ EGL_SYNC_CONDITION_KHR, EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR }));

    // The zero wait looks at the state and the next one really waits, for 1000000 ns or 1 ms. Both
    // must expire while the work is held.
    EXPECT_EQ(client_wait(dpy, sync, 0, 0), EGL_TIMEOUT_EXPIRED_KHR);
    EXPECT_EQ(client_wait(dpy, sync, 0, 1000000), EGL_TIMEOUT_EXPIRED_KHR);
    struct attribute_case {
        EGLint attribute;
        EGLBoolean result;
        EGLint value_or_error;
    };
    // EGL answers the type and the status by itself. The condition and the descriptor go to the
    // back end's slot, which knows the first and refuses the second.
    const attribute_case attributes[] = {
        { EGL_SYNC_TYPE_KHR, EGL_TRUE, EGL_SYNC_NATIVE_FENCE_ANDROID },
        { EGL_SYNC_STATUS_KHR, EGL_TRUE, EGL_UNSIGNALED_KHR },
        { EGL_SYNC_CONDITION_KHR, EGL_TRUE, EGL_SYNC_NATIVE_FENCE_SIGNALED_ANDROID }, /* the back end's */
        { EGL_SYNC_NATIVE_FENCE_FD_ANDROID, EGL_FALSE, EGL_BAD_ATTRIBUTE },           /* unknown to it */
    };
    for (const attribute_case &c : attributes) {
        EGLint value = 0;
        EXPECT_EQ(attribute(dpy, sync, c.attribute, &value), c.result) << std::hex << c.attribute;
        // One column serves both outcomes: the value of a successful query, or the error recorded
        // by one that failed.
        EXPECT_EQ(c.result ? value : eglGetError(), c.value_or_error) << std::hex << c.attribute;
    }
    /* The context's later work waits for the fence. */
    EXPECT_EQ(server_wait(dpy, sync, 0), EGL_TRUE);

    /* The kernel fence exists once the command is submitted; it signals
     * with the work. */
    int fd = -1;
    // The caller gets a descriptor of its own, which has to be closed; the sync keeps working
    // without it, as the waits below show.
    EXPECT_EQ(egl_export_platform_fence(dpy, sync, &fd), EGL_TRUE);
    ASSERT_GE(fd, 0);
    // Close-on-exec keeps the descriptor from leaking into a program started later.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(fence_signalled(fd));
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(cctx->base.fd);
    EXPECT_EQ(client_wait(dpy, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, EGL_FOREVER_KHR), EGL_CONDITION_SATISFIED_KHR);
    // The state is lasting: once signalled, a second look without any waiting time is satisfied as
    // well.
    EXPECT_EQ(client_wait(dpy, sync, 0, 0), EGL_CONDITION_SATISFIED_KHR);
    EGLint status = 0;
    EXPECT_EQ(attribute(dpy, sync, EGL_SYNC_STATUS_KHR, &status), EGL_TRUE);
    EXPECT_EQ(status, EGL_SIGNALED_KHR);
    // Checked by itself, because a satisfied client wait does not prove that the exported
    // descriptor has become readable yet.
    EXPECT_TRUE(zuno_test_poll([&] { return fence_signalled(fd); }));
    base_fence_close(&fd);

    EXPECT_EQ(destroy(dpy, sync), EGL_TRUE);
    EXPECT_EQ(destroy(dpy, sync), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
}

TEST_F(egl_native_sync_test, a_fence_from_the_back_end_holds_the_work_that_waits_for_it)
{
    native_backend backend(dpy);
    /* Another process's fence: signalled when the test writes to it. */
    int outside[2];
    // The read end of a pipe behaves like an unsignalled fence until a byte is written to the
    // other end, so the test decides when it signals.
    ASSERT_EQ(pipe2(outside, O_CLOEXEC), 0);
    native_backend::fd = outside[0];
    EGLSyncKHR taken = create(dpy, EGL_SYNC_NATIVE_FENCE_ANDROID, nullptr);
    ASSERT_NE(taken, EGL_NO_SYNC_KHR) << std::hex << eglGetError();
    // The slot sets its copy to -1 on handing the descriptor over, so this shows that the creation
    // really went through it. From here the read end is no longer the test's to close.
    EXPECT_EQ(native_backend::fd, -1); /* EGL owns it now */
    EXPECT_EQ(client_wait(dpy, taken, 0, 0), EGL_TIMEOUT_EXPIRED_KHR);
    // 20 ms, long enough to block for real on the outside fence.
    EXPECT_EQ(client_wait(dpy, taken, 0, 20000000), EGL_TIMEOUT_EXPIRED_KHR);
    /* An imported fence needs no wait for the kernel: the copy is at hand. */
    int copy = -1;
    EXPECT_EQ(egl_export_platform_fence(dpy, taken, &copy), EGL_TRUE);
    EXPECT_GE(copy, 0);
    base_fence_close(&copy);
    // One byte makes the read end readable, which EGL sees as the fence signalling.
    ASSERT_EQ(write(outside[1], "s", 1), 1);
    EXPECT_EQ(client_wait(dpy, taken, 0, EGL_FOREVER_KHR), EGL_CONDITION_SATISFIED_KHR);
    // The write end is still the test's own; the read end goes with the sync.
    close(outside[1]);
    EXPECT_EQ(destroy(dpy, taken), EGL_TRUE);

    /* A fence EGL made for held work, handed back as the back end's. */
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // Held before the fence is made, so that both syncs below start out unsignalled.
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    EGLSyncKHR made = create(dpy, EGL_SYNC_NATIVE_FENCE_ANDROID, nullptr);
    ASSERT_NE(made, EGL_NO_SYNC_KHR);
    // The null list has to arrive as an empty one. The entries of an earlier call would still be
    // there if the slot had not run.
    EXPECT_TRUE(native_backend::attributes.empty());
    // The export writes straight into the descriptor that the slot hands out next. The following
    // creation therefore imports the fence of made, and both syncs depend on the same held work.
    ASSERT_EQ(egl_export_platform_fence(dpy, made, &native_backend::fd), EGL_TRUE);
    taken = create(dpy, EGL_SYNC_NATIVE_FENCE_ANDROID, nullptr);
    ASSERT_NE(taken, EGL_NO_SYNC_KHR);
    EXPECT_EQ(client_wait(dpy, taken, 0, 0), EGL_TIMEOUT_EXPIRED_KHR);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(cctx->base.fd);
    EXPECT_EQ(client_wait(dpy, taken, 0, EGL_FOREVER_KHR), EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(client_wait(dpy, made, 0, EGL_FOREVER_KHR), EGL_CONDITION_SATISFIED_KHR);
    /* Both go with the display. */
}

TEST_F(egl_native_sync_test, refusals_leave_nothing_behind)
{
    {
        // The inner block ends the back end's life before the last check, which needs the
        // display's own table again.
        native_backend backend(dpy);
        struct refusal_case {
            EGLenum type;
            std::vector<EGLint> list;
            EGLint error;
        };
        // The first row is EGL's refusal of an attribute; the second passes on the error chosen by
        // the slot, which differs from the EGL_BAD_ATTRIBUTE that the GBM back end gives for the
        // same type.
        const refusal_case cases[] = {
            { EGL_SYNC_NATIVE_FENCE_ANDROID, { EGL_SYNC_NATIVE_FENCE_FD_ANDROID, 3, EGL_NONE }, EGL_BAD_ATTRIBUTE },
            { EGL_SYNC_REUSABLE_KHR, { EGL_NONE }, EGL_BAD_PARAMETER }, /* the back end's error */
        };
        for (const refusal_case &c : cases) {
            EXPECT_EQ(create(dpy, c.type, c.list.data()), EGL_NO_SYNC_KHR);
            EXPECT_EQ(eglGetError(), c.error) << std::hex << c.type;
        }
        /* EGL makes the fence after the current context's work: none here. */
        ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
        // The slot has no descriptor to give and returns -1, so EGL would have to make a fence
        // from a current context, and there is none.
        EXPECT_EQ(create(dpy, EGL_SYNC_NATIVE_FENCE_ANDROID, nullptr), EGL_NO_SYNC_KHR);
        EXPECT_EQ(eglGetError(), EGL_BAD_MATCH);
        /* A descriptor the kernel does not take as a fence is refused and
         * closed with the record. */
        const int not_a_fence = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // A real descriptor that is open but is no fence, so the import fails on its kind and not
        // on its number.
        ASSERT_GE(not_a_fence, 0);
        native_backend::fd = not_a_fence;
        EXPECT_EQ(create(dpy, EGL_SYNC_NATIVE_FENCE_ANDROID, nullptr), EGL_NO_SYNC_KHR);
        EXPECT_EQ(eglGetError(), EGL_BAD_ALLOC);
        // The failure shows that the descriptor is closed. It must be asked straight away, because
        // the number could be reused by the next file opened.
        EXPECT_EQ(fcntl(not_a_fence, F_GETFD), -1);
    }
    /* Without the back end's slot no native sync exists. */
    ASSERT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, ctx), EGL_TRUE);
    // The same call succeeded with the slot in place, so the table makes the difference and not
    // the context.
    EXPECT_EQ(create(dpy, EGL_SYNC_NATIVE_FENCE_ANDROID, nullptr), EGL_NO_SYNC_KHR);
    EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE);
}

/* A native sync whose fenced work failed satisfies no condition, whatever
 * the time-out. */
TEST_F(egl_native_sync_test, a_failed_fence_command_reports_an_error)
{
    native_backend backend(dpy);
    // Earlier work is finished first, so that the armed failures and the count below concern
    // nothing but the fence command.
    glFinish();
    const uint64_t atoms = zuno_sim_atoms_submitted(cctx->base.fd);
    // The test does not know which number the next atom will get, so it arms all the numbers from
    // 1 to 255.
    for (uint32_t n = 1; n < 256; ++n)
        zuno_sim_fail_atom(cctx->base.fd, (uint8_t)n, 0);
    EGLSyncKHR sync = create(dpy, EGL_SYNC_NATIVE_FENCE_ANDROID, nullptr);
    ASSERT_NE(sync, EGL_NO_SYNC_KHR);
    // No limit, no wait and one second (1000000000 ns): a failed fence must end each of them with
    // an error instead of blocking or timing out.
    const EGLTimeKHR timeouts[] = { EGL_FOREVER_KHR, 0, 1000000000 };
    for (EGLTimeKHR timeout : timeouts) {
        EXPECT_EQ(client_wait(dpy, sync, 0, timeout), EGL_FALSE) << timeout;
        EXPECT_EQ(eglGetError(), EGL_BAD_ALLOC) << timeout;
    }
    EGLint status = 0;
    // The status cannot be given either: a failed fence reads as neither signalled nor
    // unsignalled.
    EXPECT_EQ(attribute(dpy, sync, EGL_SYNC_STATUS_KHR, &status), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ALLOC);
    EXPECT_EQ(zuno_sim_atoms_submitted(cctx->base.fd), atoms + 1); /* only the fence command's */
    EXPECT_EQ(destroy(dpy, sync), EGL_TRUE);
    zuno_sim_reset(); /* the failures no atom took would fail later tests' work */
}

/* A fence sync after work that failed is signalled when the work ends:
 * EGL's waits are satisfied and record nothing, and the failure is the GL
 * context's, reported once at glFinish (a context lost on a reset is lost
 * there, and its fence still reads as signalled). */
TEST_F(egl_native_sync_test, a_fence_sync_after_failed_work_is_signalled)
{
    // Runs the same steps on an ordinary context and on one that asked to be lost on a reset. What
    // differs is the GL error that the final glFinish reports.
    for (const bool lost_on_reset : { false, true }) {
        SCOPED_TRACE(lost_on_reset ? "context lost on a reset" : "ordinary context");
        EGLContext lost = EGL_NO_CONTEXT;
        if (lost_on_reset) {
            const EGLint attributes[] = { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT,
                                          EGL_LOSE_CONTEXT_ON_RESET_EXT, EGL_NONE };
            lost = eglCreateContext(dpy, nullptr, EGL_NO_CONTEXT, attributes);
            ASSERT_NE(lost, EGL_NO_CONTEXT);
            ASSERT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, lost), EGL_TRUE);
        }
        // One good frame first, so that the errors checked later can come from the failed frame
        // alone.
        glClear(GL_COLOR_BUFFER_BIT);
        glFinish();
        ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);

        zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
        glClear(GL_COLOR_BUFFER_BIT);
        EGLSyncKHR sync = create(dpy, EGL_SYNC_FENCE_KHR, nullptr);
        ASSERT_NE(sync, EGL_NO_SYNC_KHR);
        // The flush flag submits the frame while it is held, so there is work in the simulator to
        // fail. With no waiting time the call then returns at once.
        EXPECT_EQ(client_wait(dpy, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, 0), EGL_TIMEOUT_EXPIRED_KHR);
        EXPECT_EQ(server_wait(dpy, sync, 0), EGL_TRUE);
        std::atomic<EGLint> waited{ 0 };
        std::atomic<bool> waiting{ false };
        // The wait has no limit and would block this thread, which still has to cause the failure.
        // The flag is raised just before the wait begins, so seeing it does not prove that the
        // thread is already inside.
        std::thread waiter([&] {
            waiting = true;
            waited = client_wait(dpy, sync, 0, EGL_FOREVER_KHR);
        });
        zuno_test_poll([&] { return waiting.load(); });
        // Gives the count of atoms in flight time to stop changing, so that the failure does not
        // miss parts of the frame still on their way.
        zuno_test_poll_settled([&] { return zuno_sim_atoms_in_flight(cctx->base.fd); });
        // At least one held atom must have been failed; with none, the rest would pass without
        // testing anything.
        EXPECT_GT(zuno_sim_fail_held(cctx->base.fd, 0), 0u);
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(cctx->base.fd);
        // Joined before the result is read, so waited holds the answer and not its initial 0.
        waiter.join();
        EXPECT_EQ(waited.load(), EGL_CONDITION_SATISFIED_KHR) << "the wait across the failure";
        EXPECT_EQ(client_wait(dpy, sync, 0, 1000000), EGL_CONDITION_SATISFIED_KHR);
        EXPECT_EQ(eglGetError(), EGL_SUCCESS) << "the waits record nothing";
        // Checked before glFinish, as reading a GL error clears it; the failure must not have been
        // recorded this early.
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << "nor does GL before glFinish";

        glFinish();
        EXPECT_EQ(glGetError(), lost_on_reset ? (GLenum)GL_CONTEXT_LOST : (GLenum)GL_OUT_OF_MEMORY) << "glFinish";
        // The first read took the error, and a second must find nothing, so the failure is not
        // reported twice.
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << "reported once";
        EXPECT_EQ(client_wait(dpy, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, EGL_FOREVER_KHR), EGL_CONDITION_SATISFIED_KHR);
        EGLint status = 0;
        EXPECT_EQ(attribute(dpy, sync, EGL_SYNC_STATUS_KHR, &status), EGL_TRUE);
        EXPECT_EQ(status, EGL_SIGNALED_KHR);
        EXPECT_EQ(eglGetError(), EGL_SUCCESS);
        EXPECT_EQ(destroy(dpy, sync), EGL_TRUE);
        if (lost_on_reset) {
            // The shared context is made current again before the lost one is destroyed, so the
            // latter ends at once and TearDown finds its usual state.
            ASSERT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, ctx), EGL_TRUE);
            EXPECT_EQ(eglDestroyContext(dpy, lost), EGL_TRUE);
        }
    }
}

/* Early display: a buffer whose sync method is 1 is posted at the swap,
 * before the GPU has run the frame, with the frame's kernel fence in its
 * fence property; when the buffer comes back, the fence is taken over and
 * later work on the buffer waits for it. */
TEST_F(egl_context_test, an_early_displayed_buffer_carries_the_frames_fence)
{
    EGLConfig config = config_with({ EGL_SURFACE_TYPE, EGL_WINDOW_BIT });
    gbm_surface *native = gbm_surface_create(dev.gbm, 16, 8, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    EGLContext ctx = context(3);
    ASSERT_EQ(eglMakeCurrent(dpy, window, window, ctx), EGL_TRUE);
    eglp_surface *s = static_cast<eglp_surface *>(window);
    cctx_context *cctx = eglp_display_get_cctx(dpy);
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_NE(s->current_buffer, nullptr); /* the clear acquired it */
    // The swap gives the buffer away and the surface moves on to another. The test's own reference
    // keeps this one valid through the frames below, until the release near the end.
    egl_color_buffer *buffer = egl_color_buffer_retain(s->current_buffer);
    // Set before the swap, which is where the method decides how the buffer is posted.
    egl_color_buffer_set_early_display(buffer, 1);

    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    // With the GPU held, the return of this call already shows that the swap did not wait for the
    // frame to be drawn.
    ASSERT_EQ(eglSwapBuffers(dpy, window), EGL_TRUE);
    gbm_bo *bo = gbm_surface_lock_front_buffer(native); /* queued before the frame ran */
    ASSERT_NE(bo, nullptr);
    int32_t fence = egl_color_buffer_get_fence(buffer);
    ASSERT_GE(fence, 0);
    // The posted buffer carries a fence that is still open: a reader has to wait for it, as this
    // test does before it looks at the pixels.
    EXPECT_FALSE(fence_signalled(fence));
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(cctx->base.fd);
    EXPECT_TRUE(zuno_test_poll([&] { return fence_signalled(fence); }));
    // Read after the fence has signalled, because the buffer was handed over before its pixels
    // were written.
    const std::vector<uint8_t> bytes = read_bo(bo);
    EXPECT_EQ(bytes[0], 0xBF);
    EXPECT_EQ(bytes[1], 0x80);
    EXPECT_EQ(bytes[2], 0x40);
    gbm_surface_release_buffer(native, bo);

    /* A reader of the buffer hands it back with its own fence; when the
     * buffer is acquired again, EGL takes the fence over. */
    int reader[2];
    ASSERT_EQ(pipe2(reader, O_CLOEXEC), 0);
    // Passes the read end of the pipe to the buffer as the reader's fence, while the write end
    // stays with the test. The frame's old fence is a descriptor of the test's own and is closed
    // separately.
    egl_color_buffer_set_fence(buffer, reader[0]);
    base_fence_close(&fence);
    // Frames go on until the same buffer is acquired again. The clear is what acquires it, so the
    // check follows the clear and the loop ends with a frame pending in that buffer. Four tries
    // must be enough.
    for (int frame = 0; frame < 4; ++frame) {
        glClear(GL_COLOR_BUFFER_BIT);
        if (s->current_buffer == buffer)
            break;
        ASSERT_EQ(eglSwapBuffers(dpy, window), EGL_TRUE);
        gbm_surface_release_buffer(native, gbm_surface_lock_front_buffer(native));
    }
    ASSERT_EQ(s->current_buffer, buffer);
    // Acquiring the buffer took the fence out of it, so the property is empty until the next swap
    // puts the new frame's fence there.
    EXPECT_EQ(egl_color_buffer_get_fence(buffer), -1);
    /* The frame drawn into it waits for the reader. */
    ASSERT_EQ(eglSwapBuffers(dpy, window), EGL_TRUE);
    // The GPU is no longer held, so what keeps this fence open is the reader's pipe: it must stay
    // unsignalled until the byte is written.
    int32_t next = egl_color_buffer_get_fence(buffer);
    ASSERT_GE(next, 0);
    EXPECT_FALSE(zuno_test_poll([&] { return fence_signalled(next); }, 1));
    ASSERT_EQ(write(reader[1], "r", 1), 1);
    EXPECT_TRUE(zuno_test_poll([&] { return fence_signalled(next); }));
    close(reader[1]);
    base_fence_close(&next);
    // The buffer gets back its empty fence and the ordinary sync method, so that nothing of this
    // test affects how it is released.
    egl_color_buffer_set_fence(buffer, -1);
    gbm_surface_release_buffer(native, gbm_surface_lock_front_buffer(native));
    egl_color_buffer_set_early_display(buffer, 0);
    egl_color_buffer_release(buffer);
    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, window), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
    gbm_surface_destroy(native);
}

TEST_F(egl_context_test, an_unknown_sync_method_ends_the_process)
{
    // The process has threads, for which a bare fork is unsuitable; this style starts the test
    // program afresh for the part that dies.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EGLConfig config = config_with({ EGL_SURFACE_TYPE, EGL_WINDOW_BIT });
    gbm_surface *native = gbm_surface_create(dev.gbm, 8, 8, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    EGLContext ctx = context(3);
    // The block runs in the child process. In the parent the context was not made current, so the
    // destroy calls below need no release before them.
    EXPECT_DEATH(
        {
            eglMakeCurrent(dpy, window, window, ctx);
            glClear(GL_COLOR_BUFFER_BIT);
            egl_color_buffer_set_early_display(static_cast<eglp_surface *>(window)->current_buffer, 2);
            eglSwapBuffers(dpy, window);
        },
        "Got unsupported EGL color buffer sync method 2");
    EXPECT_EQ(eglDestroySurface(dpy, window), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
    gbm_surface_destroy(native);
}

/* A pbuffer bound with eglBindTexImage is level 0 of the bound 2D texture:
 * the very surface EGL and GLES cleared, until eglReleaseTexImage or a
 * redefinition of the texture ends the binding. */
TEST_F(egl_context_test, a_bound_pbuffer_is_the_textures_level)
{
    // Binding to RGBA textures is a property of the config, so it is part of the request.
    EGLConfig config = config_with({ EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_BIND_TO_TEXTURE_RGBA, EGL_TRUE });
    const EGLint texture_size[] = { EGL_WIDTH, 16, EGL_HEIGHT, 8, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                                    EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_NONE };
    const EGLint plain_size[] = { EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE };
    EGLSurface texture = eglCreatePbufferSurface(dpy, config, texture_size);
    EGLSurface plain = eglCreatePbufferSurface(dpy, config, plain_size);
    EGLContext ctx = context(3);
    ASSERT_TRUE(texture != EGL_NO_SURFACE && plain != EGL_NO_SURFACE && ctx != EGL_NO_CONTEXT) << eglGetError();
    /* Filled through EGL's mapping: frames on pbuffers need the frame
     * manager's preload draws, which are not there yet. */
    eglp_surface *surface = static_cast<eglp_surface *>(texture);
    // The CPU writes follow a fixed order: map, write, flush to the GPU, unmap. Without the flush
    // the GPU might not see the new bytes.
    ASSERT_EQ(egl_color_buffer_map(surface->current_buffer), EGL_SUCCESS);
    uint8_t *bytes = static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(surface->current_buffer, 0));
    const uint32_t stride = egl_color_buffer_get_line_stride(surface->current_buffer, 0);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            memcpy(bytes + y * stride + 4 * x, "\x40\x80\xBF\xFF", 4);
    egl_color_buffer_flush_mapping_to_gpu(surface->current_buffer);
    egl_color_buffer_unmap(surface->current_buffer);
    // The context draws to the other pbuffer, which leaves the texture pbuffer free to be bound.
    ASSERT_EQ(eglMakeCurrent(dpy, plain, plain, ctx), EGL_TRUE);

    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    ASSERT_EQ(eglBindTexImage(dpy, texture, EGL_BACK_BUFFER), EGL_TRUE) << std::hex << eglGetError();
    EXPECT_EQ(eglBindTexImage(dpy, texture, EGL_BACK_BUFFER), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ACCESS) << "bound already";
    gles_context *gles = eglp_get_current_gles_context();
    // The bound texture's internal state. It is kept in instance and looked at again after the
    // release and the redefinition, to see what each did to level 0.
    gles_texture_instance *instance = gles_texture_bound(gles, GLES_TEXTURE_2D);
    // The call returns a reference that has to be released. Comparing the pointers shows that the
    // texture uses the pbuffer's surface itself and not a copy of it.
    cobj_surface_template *tmpl = eglp_color_buffer_get_template(surface->current_buffer);
    ASSERT_NE(instance->images[0], nullptr);
    EXPECT_EQ(instance->images[0]->fb.tmpl, tmpl) << "level 0 is the pbuffer's surface";
    EXPECT_EQ(instance->images[0]->fb.width, 16u);
    EXPECT_EQ(gles_texture_check_completeness(instance), (uint32_t)GLES_COMPLETE_BASE);
    cobj_surface_template_release(tmpl);
    /* The bind kept what EGL wrote. */
    ASSERT_EQ(egl_color_buffer_map(surface->current_buffer), EGL_SUCCESS);
    // The reverse of the flush after writing: it makes the GPU's view visible to the CPU before
    // the bytes are read.
    egl_color_buffer_flush_mapping_to_cpu(surface->current_buffer);
    const uint8_t *pixel = static_cast<const uint8_t *>(egl_color_buffer_get_mapped_address(surface->current_buffer, 0));
    EXPECT_EQ(std::vector<uint8_t>(pixel, pixel + 4), (std::vector<uint8_t>{ 0x40, 0x80, 0xBF, 0xFF }));
    egl_color_buffer_unmap(surface->current_buffer);

    ASSERT_EQ(eglReleaseTexImage(dpy, texture, EGL_BACK_BUFFER), EGL_TRUE);
    EXPECT_EQ(instance->images[0]->fb.tmpl, nullptr) << "the texture lost the surface";
    // The flags are cleared as well as the surface, so the texture no longer counts as supplied by
    // EGL.
    EXPECT_EQ(gles_texture_of(instance)->base.flags & (GLES_TEXTURE_EGL_SURFACE | GLES_TEXTURE_EGL_SUPPLIED), 0u);
    EXPECT_EQ(gles_egl_release_tex_image(gles, name, 0), 3) << "nothing left to release";

    /* Redefining the texture ends the binding on EGL's side too. */
    ASSERT_EQ(eglBindTexImage(dpy, texture, EGL_BACK_BUFFER), EGL_TRUE);
    // EGL's side of the binding, which the GL call below has to clear without any EGL call being
    // made.
    EXPECT_EQ(surface->bound, 1u);
    const uint8_t texel[4] = {};
    // Gives level 0 storage of its own, 1 x 1, and so must release the pbuffer from the texture.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    EXPECT_EQ(surface->bound, 0u);
    EXPECT_NE(instance->images[0]->fb.tmpl, nullptr);
    EXPECT_EQ(instance->images[0]->fb.width, 1u) << "storage of the texture's own";
    EXPECT_EQ(eglBindTexImage(dpy, texture, EGL_BACK_BUFFER), EGL_TRUE) << "free to bind again";

    /* A surface too large for the level it would become. */
    const EGLint wide_size[] = { EGL_WIDTH, 4097, EGL_HEIGHT, 1, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                                 EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_MIPMAP_TEXTURE, EGL_TRUE, EGL_NONE };
    EGLSurface wide = eglCreatePbufferSurface(dpy, config, wide_size);
    ASSERT_NE(wide, EGL_NO_SURFACE) << std::hex << eglGetError();
    // Level 1 may be at most half of the 8192 texels of level 0, which is 4096, so a width of 4097
    // is one too many. At level 0 the same surface fits.
    ASSERT_EQ(eglSurfaceAttrib(dpy, wide, EGL_MIPMAP_LEVEL, 1), EGL_TRUE);
    EXPECT_EQ(eglBindTexImage(dpy, wide, EGL_BACK_BUFFER), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_MATCH);
    ASSERT_EQ(eglSurfaceAttrib(dpy, wide, EGL_MIPMAP_LEVEL, 0), EGL_TRUE);
    EXPECT_EQ(eglBindTexImage(dpy, wide, EGL_BACK_BUFFER), EGL_TRUE) << "level 0 takes 8192 texels";

    // Both pbuffers are destroyed without eglReleaseTexImage after their last bind, which has to
    // work too.
    EXPECT_EQ(eglDestroySurface(dpy, wide), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, texture), EGL_TRUE);
    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, plain), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
}

TEST_F(egl_context_test, a_mipmapped_pbuffer_bound_under_generate_mipmap_gets_its_levels)
{
    EGLConfig config =
        config_with({ EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_BIND_TO_TEXTURE_RGBA, EGL_TRUE, EGL_ALPHA_SIZE, 8 });
    const EGLint size[] = { EGL_WIDTH, 8, EGL_HEIGHT, 4, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                            EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_MIPMAP_TEXTURE, EGL_TRUE, EGL_NONE };
    const EGLint plain_size[] = { EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE };
    EGLSurface texture = eglCreatePbufferSurface(dpy, config, size);
    EGLSurface plain = eglCreatePbufferSurface(dpy, config, plain_size);
    EGLContext ctx = context(3);
    ASSERT_TRUE(texture != EGL_NO_SURFACE && plain != EGL_NO_SURFACE && ctx != EGL_NO_CONTEXT) << eglGetError();
    /* Texel bytes in memory order (the buffer is tiled): what the GPU sees
     * is read back below and is the reference of the levels. */
    eglp_surface *surface = static_cast<eglp_surface *>(texture);
    ASSERT_EQ(egl_color_buffer_map(surface->current_buffer), EGL_SUCCESS);
    uint8_t *bytes = static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(surface->current_buffer, 0));
    // 32 texels for the 8 x 4 surface. As 37 is odd, k * 37 modulo 256 differs for each k, so no
    // two texels are alike; k = 7 gives 259 and so 3. Alpha stays at 255.
    for (uint32_t k = 0; k < 8 * 4; ++k) {
        const uint8_t v = (uint8_t)(k * 37u);
        const uint8_t texel[4] = { v, (uint8_t)(255 - v), (uint8_t)(v ^ 0x5a), 255 };
        memcpy(bytes + 4 * k, texel, 4);
    }
    egl_color_buffer_flush_mapping_to_gpu(surface->current_buffer);
    egl_color_buffer_unmap(surface->current_buffer);
    ASSERT_EQ(eglMakeCurrent(dpy, plain, plain, ctx), EGL_TRUE);

    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    gles_context *gles = eglp_get_current_gles_context();
    gles_texture_instance *instance = gles_texture_bound(gles, GLES_TEXTURE_2D);
    // Set before the bind, because the bind is what makes the lower levels.
    gles_texture_set_generate_mipmap(gles, instance, 1); /* ES 1.1's GL_GENERATE_MIPMAP */
    cctx_context *cctx = eglp_display_get_cctx(dpy);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT);
    ASSERT_EQ(eglBindTexImage(dpy, texture, EGL_BACK_BUFFER), EGL_TRUE) << std::hex << eglGetError();
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    // Waits for the level jobs, which would otherwise be missing from the second count.
    glFinish();
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT);
    // An 8 x 4 image has the levels 4 x 2, 2 x 1 and 1 x 1 below it, so three jobs.
    EXPECT_EQ(after.modelled - before.modelled, 3u) << "one level job per level";
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    cobj_surface_template *tmpl = eglp_color_buffer_get_template(surface->current_buffer);
    EXPECT_EQ(instance->images[0]->fb.tmpl, tmpl) << "level 0 stays the pbuffer's surface";
    cobj_surface_template_release(tmpl);
    EXPECT_EQ(surface->bound, 1u);
    EXPECT_EQ(gles_texture_check_completeness(instance), (uint32_t)GLES_COMPLETE_MIPMAP);

    /* Every level is the 2 x 2 average of the one above, as read back. */
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    // Attaches one level to the framebuffer and reads it as RGBA bytes without gaps. Level 0 goes
    // the same way, so both sides of the comparison are in the same order although the buffer is
    // tiled.
    auto read = [&](GLint level, uint32_t w, uint32_t h) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, level);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        std::vector<uint8_t> got((size_t)w * h * 4);
        glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        return got;
    };
    std::vector<uint8_t> above = read(0, 8, 4);
    uint32_t w = 8, h = 4;
    for (GLint level = 1; level <= 3; ++level) {
        SCOPED_TRACE(level);
        // Each side is halved but does not go below 1, so 2 x 1 is followed by 1 x 1.
        const uint32_t dw = w > 1 ? w / 2 : 1, dh = h > 1 ? h / 2 : 1;
        const std::vector<uint8_t> got = read(level, dw, dh);
        for (uint32_t y = 0; y < dh; ++y)
            for (uint32_t x = 0; x < dw; ++x)
                for (uint32_t c = 0; c < 4; ++c) {
                    double sum = 0;
                    uint32_t n = 0;
                    // The source texels that fall under the target texel: four of them normally,
                    // but two for the step from 2 x 1 to 1 x 1, where there is a single row.
                    // Counting n keeps the average right in both cases.
                    for (uint32_t sy = y * h / dh; sy < (y + 1) * h / dh; ++sy)
                        for (uint32_t sx = x * w / dw; sx < (x + 1) * w / dw; ++sx, ++n)
                            sum += above[((size_t)sy * w + sx) * 4 + c];
                    // One step of tolerance, since the average is exact here and the level holds
                    // it rounded to a byte.
                    EXPECT_NEAR(got[((size_t)y * dw + x) * 4 + c], sum / n, 1.0) << x << "," << y << " " << c;
                }
        // The next level is compared with this one as read back, so rounding does not add up from
        // level to level.
        above = got;
        w = dw;
        h = dh;
    }
    glDeleteFramebuffers(1, &fbo);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    ASSERT_EQ(eglReleaseTexImage(dpy, texture, EGL_BACK_BUFFER), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, texture), EGL_TRUE);
    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, plain), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
}

TEST(egl_gles_glue, surface_frame_managers_and_rotations)
{
    // This test has no display fixture, so it installs the simulator itself and takes it out again
    // at the end, after everything that uses it is gone.
    base_platform_set_ops(zuno_sim_ops());
    cctx_context *cctx = cctx_create_default();
    ASSERT_NE(cctx, nullptr);
    struct sample_case {
        uint32_t samples, code;
    };
    // The expected code is 0 for one and two samples alike; from four samples on it is the base-2
    // logarithm: 4 gives 2, 8 gives 3 and 16 gives 4.
    for (const sample_case &c : { sample_case{ 1, 0 }, sample_case{ 2, 0 }, sample_case{ 4, 2 },
                                  sample_case{ 8, 3 }, sample_case{ 16, 4 } }) {
        gles_egl_surface_desc desc = {};
        desc.samples = c.samples;
        desc.multisample = 1;
        desc.kind = 1;
        // The result is a cell that holds the manager's pointer. The getters take the manager,
        // while the deletion takes the cell and the same common context.
        cframe_manager **cell = gles_egl_surface_frame_manager_new(cctx, &desc);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cframe_manager_get_sample_type(*cell), c.code) << c.samples;
        EXPECT_EQ(cframe_manager_get_surface_kind(*cell), 1u);
        gles_egl_surface_frame_manager_delete(cctx, cell);
    }
    gles_context *ctx = gles_context_new(cctx, nullptr, 3, 0, 0, 0, 0, 0);
    ASSERT_NE(ctx, nullptr);
    // 45 degrees is refused with 3, and the quarter turn of 270 is accepted with 0.
    EXPECT_EQ(gles_egl_set_default_framebuffer_rotation(ctx, 0, 45, 0), 3);
    EXPECT_EQ(gles_egl_set_default_framebuffer_rotation(ctx, 1, 270, 1), 0);
    // The GL context goes before the common context on which it was made.
    gles_context_delete(ctx);
    cctx_release(cctx);
    base_platform_set_ops(nullptr);
}

/* ---- Services for back ends, other APIs and tests ---- */

TEST_F(egl_context_test, surface_services_for_back_ends)
{
    EGLConfig config = config_with({ EGL_SURFACE_TYPE, EGL_WINDOW_BIT });
    gbm_surface *native = gbm_surface_create(dev.gbm, 8, 8, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    ASSERT_NE(window, EGL_NO_SURFACE);
    EGLSurface dummy = reinterpret_cast<EGLSurface>((uintptr_t)0x1234);
    int mine = -1;
    // The result says whether the surface is current on any thread, and mine whether that is the
    // calling one. The second thread below sees 1 and 0 for a surface that is current here.
    EXPECT_EQ(egl_check_surface_current(dpy, window, &mine), 0);
    EXPECT_EQ(mine, 0);
    // The reserved handle counts as current on the calling thread, and retaining and releasing it
    // succeeds, yet it has no back-end surface behind it.
    EXPECT_EQ(egl_check_surface_current(dpy, dummy, &mine), 1);
    EXPECT_EQ(mine, 1);
    EXPECT_EQ(egl_check_surface_valid_and_retain(dpy, dummy), EGL_SUCCESS);
    egl_surface_release(dummy);
    EXPECT_EQ(egl_get_winsys_surface(dpy, dummy), nullptr);
    // A successful check takes a reference, which the release below gives back; without that the
    // surface would outlive its destruction.
    ASSERT_EQ(egl_check_surface_valid_and_retain(dpy, window), EGL_SUCCESS);
    EXPECT_NE(egl_get_winsys_surface(dpy, window), nullptr);
    egl_surface_release(window);

    EGLContext ctx = context(3);
    ASSERT_EQ(eglMakeCurrent(dpy, window, window, ctx), EGL_TRUE);
    EXPECT_EQ(egl_check_surface_current(dpy, window, &mine), 1);
    EXPECT_EQ(mine, 1);
    std::thread([&] {
        int theirs = -1;
        EXPECT_EQ(egl_check_surface_current(dpy, window, &theirs), 1); /* current, but not here */
        EXPECT_EQ(theirs, 0);
        eglReleaseThread();
    }).join();
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_EQ(eglSwapBuffers(dpy, window), EGL_TRUE);
    EXPECT_EQ(eglp_wait_buffer_displayed(dpy, window), 1);
    gbm_surface_release_buffer(native, gbm_surface_lock_front_buffer(native));

    /* The blob-cache callbacks are taken once. */
    auto set = reinterpret_cast<void *>(+[](const void *, EGLsizeiANDROID, const void *, EGLsizeiANDROID) {});
    auto get = reinterpret_cast<void *>(
        +[](const void *, EGLsizeiANDROID, void *, EGLsizeiANDROID) -> EGLsizeiANDROID { return 0; });
    // Both callbacks are needed. The refused half does not count as a registration, as the full
    // pair is still accepted afterwards.
    egl_register_gles_blob_cache_callbacks(dpy, set, nullptr);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    egl_register_gles_blob_cache_callbacks(dpy, set, get);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    // Both pointers are given, so what makes this fail is the pair already registered.
    egl_register_gles_blob_cache_callbacks(dpy, get, set);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);

    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, window), EGL_TRUE);
    // After the destruction the check must refuse the handle, and it then takes no reference that
    // would need a release.
    EXPECT_EQ(egl_check_surface_valid_and_retain(dpy, window), EGL_BAD_SURFACE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
    gbm_surface_destroy(native);
}

TEST_F(egl_context_test, read_write_buffer_xors_and_fills)
{
    const uint64_t format = eglp_string_to_color_buffer_format("EGL_COLOR_BUFFER_FORMAT_ABGR8888");
    ASSERT_NE(format, 0u);
    egl_color_buffer *buffer =
        egl_color_buffer_new(static_cast<eglp_display *>(dpy), format, 2, 2, nullptr, 0, 0, 0, nullptr);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(egl_color_buffer_map(buffer), EGL_SUCCESS);
    uint8_t *base = static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(buffer, 0));
    const uint32_t stride = egl_color_buffer_get_line_stride(buffer, 0);
    // Each pixel has a bit of its own, so the exclusive-or of all four is 15, and a pixel left out
    // shows as its missing bit: without the 4 the result would be 11.
    const uint32_t words[4] = { 1, 2, 4, 8 };
    // Pixel i lies in row i / 2 and column i % 2, so the last one is at one stride plus 4 bytes.
    for (uint32_t i = 0; i < 4; ++i)
        memcpy(base + (i / 2) * stride + (i % 2) * 4, &words[i], 4);
    egl_color_buffer_flush_mapping_to_gpu(buffer);
    egl_color_buffer_unmap(buffer);
    // One call does both halves: it returns the combined words as they were and leaves the buffer
    // filled with 0xFF, which is checked below.
    EXPECT_EQ(eglp_read_write_buffer(buffer), 15u);
    ASSERT_EQ(egl_color_buffer_map(buffer), EGL_SUCCESS);
    egl_color_buffer_flush_mapping_to_cpu(buffer);
    // The address is fetched again, as the one from the first mapping ended with the unmap.
    base = static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(buffer, 0));
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t b = 0; b < 8; ++b)
            EXPECT_EQ(base[y * stride + b], 0xFF) << y << " " << b;
    egl_color_buffer_unmap(buffer);
    egl_color_buffer_release(buffer);
}

TEST_F(egl_context_test, termination_takes_what_the_client_left_behind)
{
    // One config for both surface types, so the display holds a window and a pbuffer at its end.
    EGLConfig config = config_with({ EGL_SURFACE_TYPE, EGL_WINDOW_BIT | EGL_PBUFFER_BIT });
    gbm_surface *native = gbm_surface_create(dev.gbm, 8, 8, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    const EGLint size[] = { EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE };
    EGLSurface pbuffer = eglCreatePbufferSurface(dpy, config, size);
    EGLContext ctx = context(3);
    ASSERT_TRUE(window != EGL_NO_SURFACE && pbuffer != EGL_NO_SURFACE && ctx != EGL_NO_CONTEXT);
    ASSERT_EQ(eglMakeCurrent(dpy, window, window, ctx), EGL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT); /* a buffer acquired and a frame pending */
    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    // Nothing is current, so the termination is not deferred. It has to end both surfaces, the
    // context and the pending frame by itself.
    EXPECT_EQ(eglTerminate(dpy), EGL_TRUE);
    EXPECT_EQ(eglp_has_display_terminated(dpy), EGL_TRUE);
    // The native surface belongs to the client and outlives the display; destroying it afterwards
    // must still work.
    gbm_surface_destroy(native);
    EXPECT_EQ(eglInitialize(dpy, nullptr, nullptr), EGL_TRUE); /* for the fixture's terminate */
}

/* At most two swaps are between their flush and their completion: with the
 * GPU held, the third swap waits for the first frame's callback. (GBM
 * buffers make every swap wait until its buffer is queued; these do not.) */
TEST_F(egl_context_test, a_third_swap_waits_for_the_first_completion)
{
    EGLConfig config = config_with({ EGL_SURFACE_TYPE, EGL_WINDOW_BIT });
    gbm_surface *native = gbm_surface_create(dev.gbm, 8, 8, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    EGLContext ctx = context(3);
    ASSERT_TRUE(window != EGL_NO_SURFACE && ctx != EGL_NO_CONTEXT);
    cctx_context *cctx = eglp_display_get_cctx(dpy);
    std::atomic<int> swapped{ 0 };
    // Set before the client thread starts, so that its very first frame is already held.
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    // The swaps run on a thread of their own because the third one blocks, and this thread has to
    // let the GPU go on.
    std::thread client([&] {
        ASSERT_EQ(eglMakeCurrent(dpy, window, window, ctx), EGL_TRUE);
        for (int i = 0; i < 3; ++i) {
            glClear(GL_COLOR_BUFFER_BIT);
            // Comes after the clear, which acquires the buffer, and is repeated for each frame
            // because the buffer may be another one.
            egl_color_buffer_set_non_thread_safe(static_cast<eglp_surface *>(window)->current_buffer, 0);
            EXPECT_EQ(eglSwapBuffers(dpy, window), EGL_TRUE);
            ++swapped;
        }
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglReleaseThread();
    });
    EXPECT_TRUE(zuno_test_poll([&] { return swapped.load() == 2; }));
    EXPECT_FALSE(zuno_test_poll([&] { return swapped.load() == 3; }, 1)); /* the GPU holds frame 1 */
    // The release is repeated inside the poll, because the third frame can submit its work after
    // an earlier release and would be held again.
    EXPECT_TRUE(zuno_test_poll([&] {
        zuno_sim_release_all(cctx->base.fd);
        return swapped.load() == 3;
    }));
    // The last held work must go before the join, since the client thread still has to release its
    // context and end.
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(cctx->base.fd);
    client.join();
    EXPECT_EQ(eglDestroySurface(dpy, window), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
    gbm_surface_destroy(native);
}

/* The default framebuffer of a pbuffer, end to end: a cleared frame reads
 * back the clear colour into client memory and into a pixel-pack buffer.
 * A frame that clears depth invalidates it, so that it writes colour back
 * only (the simulated GPU does not write depth back). */
TEST_F(egl_context_test, a_pbuffer_reads_back_its_cleared_frame)
{
    EGLContext ctx = context(3);
    ASSERT_NE(ctx, EGL_NO_CONTEXT);
    const EGLint width = 13, height = 6;
    const EGLint size[] = { EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE };
    EGLConfig config = config_with({ EGL_ALPHA_SIZE, 8, EGL_DEPTH_SIZE, 16, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT });
    EGLSurface pbuffer = eglCreatePbufferSurface(dpy, config, size);
    ASSERT_NE(pbuffer, EGL_NO_SURFACE) << std::hex << eglGetError();
    ASSERT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, ctx), EGL_TRUE);
    cctx_context *cctx = eglp_display_get_cctx(dpy);
    const uint64_t modelled = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled;
    const size_t bytes = (size_t)width * height * 4;
    // The rows are 13 * 4 = 52 bytes, a multiple of the default pack alignment of 4, so pixels
    // follow each other without padding and can be counted in one run.
    auto count_wrong = [&](const uint8_t *p, const uint8_t rgba[4]) {
        size_t wrong = 0;
        for (size_t i = 0; i < (size_t)width * height; ++i)
            wrong += memcmp(p + 4 * i, rgba, 4) != 0;
        return wrong;
    };
    struct frame_case {
        float colour[4];
        uint8_t rgba[4];
        GLbitfield clear;
    };
    // The second colour has an alpha of 0, which shows that alpha is stored as given and not
    // forced to opaque.
    const frame_case frames[] = {
        { { 0.25f, 0.5f, 0.75f, 1.0f }, { 0x40, 0x80, 0xBF, 0xFF }, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT },
        { { 1.0f, 0.0f, 0.0f, 0.0f }, { 0xFF, 0x00, 0x00, 0x00 }, GL_COLOR_BUFFER_BIT },
        { { 0.0f, 1.0f, 0.0f, 1.0f }, { 0x00, 0xFF, 0x00, 0xFF }, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT },
    };
    GLuint pbo = 0;
    glGenBuffers(1, &pbo);
    for (const frame_case &f : frames) {
        glClearColor(f.colour[0], f.colour[1], f.colour[2], f.colour[3]);
        glClear(f.clear);
        if (f.clear & GL_DEPTH_BUFFER_BIT) {
            // For the default framebuffer the name is GL_DEPTH, not the attachment name used with
            // framebuffer objects.
            const GLenum depth = GL_DEPTH;
            glInvalidateFramebuffer(GL_FRAMEBUFFER, 1, &depth);
        }
        // Four bytes more on either side, filled with 0xEE. They must be unchanged after the read,
        // which proves that it wrote neither before nor past its 312 bytes.
        std::vector<uint8_t> pixels(bytes + 8, 0xEE);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data() + 4);
        EXPECT_EQ(count_wrong(pixels.data() + 4, f.rgba), 0u) << (int)f.rgba[0];
        const uint8_t guard[4] = { 0xEE, 0xEE, 0xEE, 0xEE };
        EXPECT_EQ(memcmp(pixels.data(), guard, 4), 0);
        EXPECT_EQ(memcmp(pixels.data() + 4 + bytes, guard, 4), 0);

        glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
        glBufferData(GL_PIXEL_PACK_BUFFER, (GLsizeiptr)bytes, nullptr, GL_STREAM_READ);
        // With a pack buffer bound, the pointer is an offset into it, so null means its start.
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        // Mapping for reading has to wait until the copy into the buffer is complete, so no
        // glFinish is needed before the comparison.
        const uint8_t *mapped =
            static_cast<const uint8_t *>(glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, (GLsizeiptr)bytes, GL_MAP_READ_BIT));
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(count_wrong(mapped, f.rgba), 0u);
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        // Unbound again, or the next frame's first read would take its client pointer as an
        // offset.
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }
    EXPECT_GE(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled, modelled + 3);
    glDeleteBuffers(1, &pbo);
    EXPECT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, pbuffer), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
}

/* A pbuffer with depth keeps its depth between frames: the first frame
 * clears colour and depth and draws a quad at depth 0.5; the second, after
 * the first was flushed, clears the colour of the left half only and
 * draws a quad at depth 0.75 that passes only where the depth is farther.
 * The depth the first frame left is drawn back, so the second quad shows
 * nowhere: every pixel against the model (left half the second clear
 * colour, right half the first quad), every job run. */
TEST_F(egl_context_test, a_pbuffer_keeps_its_depth_across_frames)
{
    EGLContext ctx = context(3);
    ASSERT_NE(ctx, EGL_NO_CONTEXT);
    const EGLint width = 40, height = 20;
    const EGLint size[] = { EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE };
    EGLConfig config = config_with({ EGL_ALPHA_SIZE, 8, EGL_DEPTH_SIZE, 16, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT });
    EGLSurface pbuffer = eglCreatePbufferSurface(dpy, config, size);
    ASSERT_NE(pbuffer, EGL_NO_SURFACE) << std::hex << eglGetError();
    ASSERT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, ctx), EGL_TRUE);
    cctx_context *cctx = eglp_display_get_cctx(dpy);
    const zuno_sim_job_counts before = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT);

    const char *const sources[2] = {
        "#version 300 es\nlayout(location = 0) in vec4 p;\nuniform float z;\n"
        "void main() { gl_Position = vec4(p.xy, z, 1.0); }\n",
        "#version 300 es\nprecision mediump float;\nuniform vec4 c;\nout vec4 o;\nvoid main() { o = c; }\n",
    };
    const GLuint program = glCreateProgram();
    for (uint32_t i = 0; i < 2; ++i) {
        const GLuint shader = glCreateShader(i ? GL_FRAGMENT_SHADER : GL_VERTEX_SHADER);
        glShaderSource(shader, 1, &sources[i], nullptr);
        glCompileShader(shader);
        glAttachShader(program, shader);
        // The shader is attached, so this merely marks it; it goes away with the program.
        glDeleteShader(shader);
    }
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    // A shader that failed to compile also makes the link fail, so this one check covers both.
    ASSERT_EQ(linked, 1);
    glUseProgram(program);
    // Corners of the whole clip space in strip order, so that four vertices make two triangles
    // over the full surface.
    const float quad[4][2] = { { -1, -1 }, { 1, -1 }, { -1, 1 }, { 1, 1 } };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    // The uniforms are set for each draw, so one program serves both quads. The depth z is in clip
    // space with w = 1, and the window depth is (z + 1) / 2.
    const auto draw = [&](float z, const float rgba[4]) {
        glUniform1f(glGetUniformLocation(program, "z"), z);
        glUniform4fv(glGetUniformLocation(program, "c"), 1, rgba);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    };
    const float red[4] = { 1, 0, 0, 1 }, green[4] = { 0, 1, 0, 1 };
    glClearColor(0, 0, 1, 1);
    glClearDepthf(1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    draw(0.0f, red); /* window depth 0.5 */
    // Ends the first frame, so the depth for the second draw has to come from memory and not from
    // work still being collected.
    glFinish();
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, width / 2, height);
    glClearColor(1, 1, 0, 1);
    // Clears colour in columns 0 to 19 and leaves depth alone. If the stored depth were lost and
    // read as 1.0, the quad at 0.75 would pass and turn the pixels green.
    glClear(GL_COLOR_BUFFER_BIT);
    // Switched off so that the second quad is drawn over the whole surface and the depth test
    // alone decides.
    glDisable(GL_SCISSOR_TEST);
    draw(0.5f, green); /* window depth 0.75: behind the first quad */
    std::vector<uint8_t> pixels((size_t)width * height * 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    size_t wrong = 0;
    for (EGLint y = 0; y < height; ++y)
        for (EGLint x = 0; x < width; ++x) {
            // Yellow on the left from the second clear and red on the right from the first quad;
            // no green anywhere.
            const uint8_t want[4] = { 0xFF, (uint8_t)(x < width / 2 ? 0xFF : 0x00), 0x00, 0xFF };
            const uint8_t *got = &pixels[((size_t)y * width + x) * 4];
            // The first four wrong pixels are reported one by one, and the rest are counted.
            if (memcmp(got, want, 4) != 0 && wrong++ < 4)
                ADD_FAILURE() << "(" << x << "," << y << "): " << (int)got[0] << " " << (int)got[1] << " "
                              << (int)got[2] << " " << (int)got[3];
        }
    EXPECT_EQ(wrong, 0u);
    const zuno_sim_job_counts after = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT);
    EXPECT_EQ(after.unmodelled, before.unmodelled);
    // At least one fragment job for each of the two frames.
    EXPECT_GE(after.modelled, before.modelled + 2);
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
    EXPECT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, pbuffer), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
}
