/* EGL contexts, make-current, surfaces and swaps on the GBM back end over
 * the simulated device: the first frame reaches the GBM front buffer. */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "egl/src/zuno_egl_priv.h"
#include "common_context/zuno_cctx.h"
#include "egl/tests/egl_test_util.h"
#include "gles/zuno_gles.h"

namespace {

class egl_context_test : public egl_display_test {
protected:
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
    EGLContext context(EGLint version, EGLContext share = EGL_NO_CONTEXT)
    {
        const EGLint attributes[] = { EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE };
        return eglCreateContext(dpy, nullptr, share, attributes);
    }
    void TearDown() override
    {
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        egl_display_test::TearDown();
    }
};

/* The pixels of a locked front buffer, read through its dma-buf. */
std::vector<uint8_t> read_bo(gbm_bo *bo)
{
    std::vector<uint8_t> bytes((size_t)gbm_bo_get_stride(bo) * gbm_bo_get_height(bo));
    int fd = gbm_bo_get_fd(bo);
    EXPECT_GE(fd, 0);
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
        EXPECT_EQ(eglGetError(), c.error) << c.list[0] << " " << c.list[1];
    }
    /* A config of another display. */
    egl_gbm_device other_device;
    EGLDisplay other = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(other_device.gbm));
    ASSERT_EQ(eglInitialize(other, nullptr, nullptr), EGL_TRUE);
    EGLConfig foreign = nullptr;
    EGLint n = 0;
    ASSERT_EQ(eglGetConfigs(other, &foreign, 1, &n), EGL_TRUE);
    EXPECT_EQ(eglCreateContext(dpy, foreign, EGL_NO_CONTEXT, nullptr), EGL_NO_CONTEXT);
    EXPECT_EQ(eglGetError(), EGL_BAD_CONFIG);
    EXPECT_EQ(eglTerminate(other), EGL_TRUE);

    /* Sharing: an ES 2.0 request joins a 3.x context as 3.x; ES 1.x cannot
     * share with ES 2.0+. */
    EGLContext three = context(3);
    ASSERT_NE(three, EGL_NO_CONTEXT);
    EGLContext two = context(2, three);
    ASSERT_NE(two, EGL_NO_CONTEXT);
    EGLint value = 0;
    EXPECT_EQ(eglQueryContext(dpy, two, EGL_CONTEXT_CLIENT_VERSION, &value), EGL_TRUE);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(context(1, three), EGL_NO_CONTEXT);
    EXPECT_EQ(eglGetError(), EGL_BAD_CONTEXT);
    const EGLint robust[] = { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT, 1, EGL_NONE };
    EXPECT_EQ(eglCreateContext(dpy, nullptr, three, robust), EGL_NO_CONTEXT);
    EXPECT_EQ(eglGetError(), EGL_BAD_MATCH);

    /* Queries. */
    struct query_case {
        EGLint attribute, value;
    };
    const query_case queries[] = {
        { EGL_CONTEXT_CLIENT_TYPE, EGL_OPENGL_ES_API },
        { EGL_CONFIG_ID, 0 },
        { EGL_RENDER_BUFFER, EGL_NONE },
        { EGL_CONTEXT_PRIORITY_LEVEL_IMG, EGL_CONTEXT_PRIORITY_MEDIUM_IMG },
    };
    for (const query_case &q : queries) {
        value = -1;
        EXPECT_EQ(eglQueryContext(dpy, three, q.attribute, &value), EGL_TRUE);
        EXPECT_EQ(value, q.value) << q.attribute;
    }
    EXPECT_EQ(eglQueryContext(dpy, three, EGL_WIDTH, &value), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(eglQueryContext(dpy, three, EGL_CONFIG_ID, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);

    EXPECT_EQ(eglDestroyContext(dpy, two), EGL_TRUE);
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

    EXPECT_EQ(eglMakeCurrent(dpy, pbuffer, EGL_NO_SURFACE, ctx), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_MATCH);
    EXPECT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx), EGL_TRUE); /* surfaceless */
    EXPECT_EQ(eglGetCurrentContext(), ctx);
    EXPECT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, ctx), EGL_TRUE); /* again, with surfaces */
    EXPECT_EQ(eglGetCurrentSurface(EGL_DRAW), pbuffer);
    EGLint value = 0;
    EXPECT_EQ(eglQueryContext(dpy, ctx, EGL_RENDER_BUFFER, &value), EGL_TRUE);
    EXPECT_EQ(value, EGL_BACK_BUFFER);
    EXPECT_EQ(eglSwapInterval(dpy, 5), EGL_FALSE); /* a pbuffer has no swap interval */
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(eglSwapBuffers(dpy, pbuffer), EGL_TRUE); /* nothing to swap */

    std::thread([&] {
        EXPECT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx), EGL_FALSE);
        EXPECT_EQ(eglGetError(), EGL_BAD_ACCESS);
        EGLContext own = context(3);
        EXPECT_EQ(eglMakeCurrent(dpy, pbuffer, pbuffer, own), EGL_FALSE); /* current elsewhere */
        EXPECT_EQ(eglGetError(), EGL_BAD_ACCESS);
        eglDestroyContext(dpy, own);
        eglReleaseThread();
    }).join();

    /* Destroyed while current: it lives until the thread lets it go. */
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, pbuffer), EGL_TRUE);
    EXPECT_EQ(eglGetCurrentContext(), ctx);
    glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    EXPECT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(eglp_find_unterminated_state(dpy) & 0x30, 0); /* no context, no surface left */
}

TEST_F(egl_context_test, a_thread_without_a_context_reaches_nothing)
{
    EGLContext ctx = context(3);
    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx), EGL_TRUE);
    glClearColor(0.25f, 0.25f, 0.25f, 0.25f);
    std::thread([] {
        glClearColor(1.0f, 1.0f, 1.0f, 1.0f); /* nothing is current here: does nothing */
        glClear(GL_COLOR_BUFFER_BIT);
        eglReleaseThread();
    }).join();
    GLfloat colour[4] = {};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, colour);
    EXPECT_EQ(colour[0], 0.25f);
    EXPECT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
}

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
    EGLSurface empty = eglCreatePbufferSurface(dpy, pconfig, nullptr);
    ASSERT_NE(empty, EGL_NO_SURFACE) << std::hex << eglGetError();
    EGLint value = -1;
    EXPECT_EQ(eglQuerySurface(dpy, empty, EGL_WIDTH, &value), EGL_TRUE);
    EXPECT_EQ(value, 0); /* made 1 x 1, reported as asked */
    struct level_case {
        EGLint in, out;
    };
    for (const level_case &c : { level_case{ 20, 13 }, level_case{ -5, 0 }, level_case{ 4, 4 } }) {
        EXPECT_EQ(eglSurfaceAttrib(dpy, empty, EGL_MIPMAP_LEVEL, c.in), EGL_TRUE);
        EXPECT_EQ(eglQuerySurface(dpy, empty, EGL_MIPMAP_LEVEL, &value), EGL_TRUE);
        EXPECT_EQ(value, c.out) << c.in;
    }
    EXPECT_EQ(eglQuerySurface(dpy, empty, EGL_BUFFER_AGE_EXT, &value), EGL_FALSE); /* not current */
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(eglSurfaceAttrib(dpy, empty, EGL_SWAP_BEHAVIOR, 0x3000), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE);

    /* The reserved handle is no surface for any entry point. */
    EGLSurface dummy = reinterpret_cast<EGLSurface>((uintptr_t)0x1234);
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
    gbm_surface *native = gbm_surface_create(dev.gbm, 32, 16, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    EGLSurface window = eglCreateWindowSurface(dpy, wconfig, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    ASSERT_NE(window, EGL_NO_SURFACE);
    EXPECT_EQ(eglCreateWindowSurface(dpy, wconfig, reinterpret_cast<EGLNativeWindowType>(native), nullptr),
              EGL_NO_SURFACE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ALLOC);
    EXPECT_EQ(eglCreatePixmapSurface(dpy, wconfig, 0, nullptr), EGL_NO_SURFACE);
    EXPECT_NE(eglGetError(), EGL_SUCCESS);
    EXPECT_EQ(eglQuerySurface(dpy, window, EGL_WIDTH, &value), EGL_TRUE);
    EXPECT_EQ(value, 32);
    EXPECT_EQ(eglDestroySurface(dpy, window), EGL_TRUE);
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
    gbm_surface *native = gbm_surface_create(dev.gbm, width, height, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    ASSERT_NE(native, nullptr);
    EGLSurface window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
    ASSERT_NE(window, EGL_NO_SURFACE);
    EGLContext ctx = context(3);
    ASSERT_NE(ctx, EGL_NO_CONTEXT);
    ASSERT_EQ(eglMakeCurrent(dpy, window, window, ctx), EGL_TRUE);
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], (GLint)width);
    EXPECT_EQ(viewport[3], (GLint)height);

    struct frame {
        float rgba[4];
        uint8_t b, g, r;
    };
    const frame frames[] = {
        { { 0.25f, 0.5f, 0.75f, 1.0f }, 0xBF, 0x80, 0x40 },
        { { 1.0f, 0.0f, 0.0f, 1.0f }, 0x00, 0x00, 0xFF },
        { { 0.0f, 1.0f, 0.2f, 1.0f }, 0x33, 0xFF, 0x00 },
    };
    cctx_context *cctx = eglp_display_get_cctx(dpy);
    const uint64_t modelled = zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled;
    for (const frame &f : frames) {
        glClearColor(f.rgba[0], f.rgba[1], f.rgba[2], f.rgba[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
        ASSERT_EQ(eglSwapBuffers(dpy, window), EGL_TRUE) << std::hex << eglGetError();
        gbm_bo *bo = gbm_surface_lock_front_buffer(native);
        ASSERT_NE(bo, nullptr);
        const std::vector<uint8_t> bytes = read_bo(bo);
        const uint32_t stride = gbm_bo_get_stride(bo);
        size_t wrong = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t *px = bytes.data() + (size_t)y * stride + 4 * x;
                wrong += px[0] != f.b || px[1] != f.g || px[2] != f.r;
            }
        EXPECT_EQ(wrong, 0u) << "frame " << f.rgba[0] << " first pixel " << (int)bytes[0] << " " << (int)bytes[1]
                             << " " << (int)bytes[2];
        gbm_surface_release_buffer(native, bo);
    }
    EXPECT_GE(zuno_sim_get_job_counts(cctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled, modelled + 3);
    uint64_t unmodelled = 0;
    for (uint32_t type = 0; type < 128; ++type)
        unmodelled += zuno_sim_get_job_counts(cctx->base.fd, type).unmodelled;
    EXPECT_EQ(unmodelled, 0u);
    ASSERT_EQ(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(dpy, window), EGL_TRUE);
    EXPECT_EQ(eglDestroyContext(dpy, ctx), EGL_TRUE);
    gbm_surface_destroy(native);
}

/* ---- Fence syncs ---- */

typedef EGLSyncKHR (*create_sync_fn)(EGLDisplay, EGLenum, const EGLint *);

TEST_F(egl_context_test, fence_syncs_follow_the_contexts_work)
{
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
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    EGLSyncKHR sync = create(dpy, EGL_SYNC_FENCE_KHR, nullptr);
    ASSERT_NE(sync, EGL_NO_SYNC_KHR);
    EXPECT_EQ(client_wait(dpy, sync, 0, 0), EGL_TIMEOUT_EXPIRED_KHR);
    EGLint value = 0;
    EXPECT_EQ(attribute(dpy, sync, EGL_SYNC_STATUS_KHR, &value), EGL_TRUE);
    EXPECT_EQ(value, EGL_UNSIGNALED_KHR);
    EXPECT_EQ(server_wait(dpy, sync, 1), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(server_wait(dpy, sync, 0), EGL_TRUE);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(cctx->base.fd);
    EXPECT_EQ(client_wait(dpy, sync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, EGL_FOREVER_KHR), EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(attribute(dpy, sync, EGL_SYNC_STATUS_KHR, &value), EGL_TRUE);
    EXPECT_EQ(value, EGL_SIGNALED_KHR);
    EXPECT_EQ(attribute(dpy, sync, EGL_SYNC_TYPE_KHR, &value), EGL_TRUE);
    EXPECT_EQ(value, EGL_SYNC_FENCE_KHR);
    EXPECT_EQ(attribute(dpy, sync, EGL_SYNC_CONDITION_KHR, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    int fd = -1;
    EXPECT_EQ(egl_export_platform_fence(dpy, sync, &fd), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(eglWaitClient(), EGL_TRUE);
    EXPECT_EQ(eglWaitNative(EGL_CORE_NATIVE_ENGINE), EGL_TRUE);

    EXPECT_EQ(destroy(dpy, sync), EGL_TRUE);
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
