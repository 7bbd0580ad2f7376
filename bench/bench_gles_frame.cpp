/* A GLES frame: an ES 3.2 context whose default draw framebuffer is bound
 * to a frame manager with a 64 x 64 linear RGBA8 colour buffer clears it
 * with glClear and ends the frame with the default framebuffer's flush,
 * waiting until the frame's batch is done (simulated device in immediate
 * mode). The peer is the bare GPU command round trip of command
 * marshalling (one command enqueued, flushed, completed and called back),
 * in the same run:
 *   ratio BM_gles_clear_frame  (glClear and frame flush over the round trip)
 *
 * A fence on finished work: glFenceSync, glClientWaitSync on the signalled
 * fence and glDeleteSync, against creating a command-marshalling user
 * event, completing it, waiting on it and releasing it:
 *   ratio BM_gles_fence_signalled  (fence over the completed user event)
 *
 * The same frame measured by a GL_TIME_ELAPSED query begun and ended around
 * glClear, its availability polled after the frame, against the frame
 * without the query:
 *   ratio BM_gles_timer_query_frame  (frame with the query over the frame)
 *
 * One frame of an EGL client on GBM: glClear, eglSwapBuffers, locking and
 * releasing the GBM front buffer, against the same GPU round trip:
 *   ratio BM_egl_gbm_frame  (EGL frame over the round trip) */
#include <EGL/egl.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench/bench_gles_context.h"
#include "bench/bench_gpu_round_trip.h"
#include "bench/bench_ratio.h"
#include "cframe/src/zuno_cframe_priv.h"
#include "cmar/src/zuno_cmar_priv.h"
#include "egl/gbm.h"
#include "egl/src/zuno_egl_priv.h"
#include "gles/src/zuno_gles_format.h"

namespace {

bench_gles_context *bench;

/* The colour buffer and its frame manager, bound as the default draw and
 * read framebuffers. */
struct window {
    cframe_manager *manager = nullptr;
    cobj_surface_template *colour = nullptr;

    bool make()
    {
        manager = cframe_manager_new(bench->cctx, 0, 1);
        colour = cobj_surface_template_create(bench->cctx, 0xf, 64, 64, 1, 0x200010BB000ull, 0);
        if (!manager || !colour ||
            cframe_manager_set_attachment(manager, CFRAME_KIND_COLOUR, 0, &colour, nullptr, nullptr, 1, 0) != 0)
            return false;
        eglp_config config;
        memset(&config, 0, sizeof(config));
        for (EGLint attribute : { EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE, EGL_ALPHA_SIZE })
            eglp_config_set_attribute(&config, attribute, 8);
        cobj_pixel_format word;
        const uint32_t row = gles_format_from_channel_sizes(8, 8, 8, 8, 0, &word);
        gles_fb_bind_default_surfaces(bench->ctx, manager, &config, row, manager, &config, row, 1);
        return true;
    }
    ~window()
    {
        if (bench->ctx)
            gles_fb_bind_default_surfaces(bench->ctx, nullptr, nullptr, 0, nullptr, nullptr, 0, 1);
        cframe_manager_delete(manager);
        cobj_surface_template_release(colour);
    }
};

void BM_gles_clear_frame(benchmark::State &state)
{
    window w;
    if (!w.make()) {
        state.SkipWithError("no window");
        return;
    }
    gles_context *ctx = bench->ctx;
    uint32_t frame = 0;
    for (auto _ : state) {
        const float grey = (float)(++frame & 0xFF) / 255.0f; /* a new colour every frame */
        glClearColor(grey, grey, grey, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        cmar_event *done = cframe_frame_get_done_event(w.manager->frame);
        cmar_event_retain(done);
        if (gles_fb_flush(ctx->fb.default_draw, 1, 0) != 0 || cmar_event_wait(done) != 0)
            state.SkipWithError("flush failed");
        cmar_event_release(done);
    }
    state.SetItemsProcessed(state.iterations());
    glFinish();
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("GL error");
}
BENCHMARK(BM_gles_clear_frame);

/* The clear frame with an elapsed-time query around its work, polled the
 * way applications poll every frame. */
void BM_gles_timer_query_frame(benchmark::State &state)
{
    window w;
    if (!w.make()) {
        state.SkipWithError("no window");
        return;
    }
    gles_context *ctx = bench->ctx;
    GLuint ids[2] = {};
    glGenQueries(2, ids);
    uint32_t frame = 0;
    for (auto _ : state) {
        const GLuint id = ids[++frame & 1];
        const float grey = (float)(frame & 0xFF) / 255.0f;
        glBeginQuery(GL_TIME_ELAPSED_EXT, id);
        glClearColor(grey, grey, grey, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glEndQuery(GL_TIME_ELAPSED_EXT);
        cmar_event *done = cframe_frame_get_done_event(w.manager->frame);
        cmar_event_retain(done);
        if (gles_fb_flush(ctx->fb.default_draw, 1, 0) != 0 || cmar_event_wait(done) != 0)
            state.SkipWithError("flush failed");
        cmar_event_release(done);
        GLuint available = 0;
        glGetQueryObjectuiv(id, GL_QUERY_RESULT_AVAILABLE, &available);
        benchmark::DoNotOptimize(available);
    }
    state.SetItemsProcessed(state.iterations());
    glFinish();
    glDeleteQueries(2, ids);
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("GL error");
}
BENCHMARK(BM_gles_timer_query_frame);

/* The peer: one GPU command round trip. */
void BM_cmar_gpu_round_trip(benchmark::State &state)
{
    bench_gpu_round_trip(state, bench->cctx);
}
BENCHMARK(BM_cmar_gpu_round_trip);

void BM_gles_fence_signalled(benchmark::State &state)
{
    for (auto _ : state) {
        GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        if (glClientWaitSync(sync, 0, 1000000000ull) != GL_ALREADY_SIGNALED)
            state.SkipWithError("not signalled");
        glDeleteSync(sync);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_gles_fence_signalled);

/* The peer: a completed user event made, waited on and released. */
void BM_cmar_user_event_completed(benchmark::State &state)
{
    for (auto _ : state) {
        cmar_event *event = cmar_user_event_create(bench->cctx);
        cmar_event_set_status(event, 0);
        int32_t status = -1;
        if (cmar_event_wait_timeout(event, &status, 1000000000ull) != 0 || status != 0)
            state.SkipWithError("not complete");
        cmar_event_release(event);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_cmar_user_event_completed);

/* An EGL client's frame on a window surface over a gbm_surface. */
void BM_egl_gbm_frame(benchmark::State &state)
{
    const int fd = zuno_sim_drm_open();
    gbm_device *gbm = gbm_create_device(fd);
    EGLDisplay dpy = gbm ? eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(gbm)) : EGL_NO_DISPLAY;
    static const EGLint attributes[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                         EGL_NATIVE_VISUAL_ID, GBM_FORMAT_XRGB8888, EGL_SURFACE_TYPE, EGL_WINDOW_BIT,
                                         EGL_NONE };
    static const EGLint version[] = { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE };
    EGLConfig config = nullptr;
    EGLint count = 0;
    gbm_surface *native = gbm ? gbm_surface_create(gbm, 64, 64, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING) : nullptr;
    EGLSurface window = EGL_NO_SURFACE;
    EGLContext ctx = EGL_NO_CONTEXT;
    if (dpy != EGL_NO_DISPLAY && eglInitialize(dpy, nullptr, nullptr) &&
        eglChooseConfig(dpy, attributes, &config, 1, &count) && count == 1 && native) {
        window = eglCreateWindowSurface(dpy, config, reinterpret_cast<EGLNativeWindowType>(native), nullptr);
        ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, version);
    }
    if (window == EGL_NO_SURFACE || ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, window, window, ctx)) {
        state.SkipWithError("no EGL window");
    } else {
        uint32_t frame = 0;
        for (auto _ : state) {
            const float grey = (float)(++frame & 0xFF) / 255.0f;
            glClearColor(grey, grey, grey, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            gbm_bo *bo = eglSwapBuffers(dpy, window) ? gbm_surface_lock_front_buffer(native) : nullptr;
            if (!bo) {
                state.SkipWithError("swap failed");
                break;
            }
            gbm_surface_release_buffer(native, bo);
        }
        state.SetItemsProcessed(state.iterations());
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (window != EGL_NO_SURFACE)
        eglDestroySurface(dpy, window);
    if (ctx != EGL_NO_CONTEXT)
        eglDestroyContext(dpy, ctx);
    if (dpy != EGL_NO_DISPLAY)
        eglTerminate(dpy);
    if (native)
        gbm_surface_destroy(native);
    if (gbm)
        gbm_device_destroy(gbm);
    if (fd >= 0)
        base_platform_get_ops()->close(fd);
    gles_test_set_current_context(bench->ctx); /* the other rows' context */
}
BENCHMARK(BM_egl_gbm_frame);

std::string baseline_of(const std::string &name)
{
    if (name.compare(0, 19, "BM_gles_clear_frame") == 0)
        return "BM_cmar_gpu_round_trip" + name.substr(19);
    if (name.compare(0, 25, "BM_gles_timer_query_frame") == 0)
        return "BM_gles_clear_frame" + name.substr(25);
    if (name.compare(0, 16, "BM_egl_gbm_frame") == 0)
        return "BM_cmar_gpu_round_trip" + name.substr(16);
    if (name.compare(0, 23, "BM_gles_fence_signalled") == 0)
        return "BM_cmar_user_event_completed" + name.substr(23);
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    bench_gles_context context;
    if (!context.ctx)
        return 1;
    bench = &context;
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "its peer", 28, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
