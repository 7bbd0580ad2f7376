/* Small draws: glDrawArrays of one triangle (3 vertices from a buffer)
 * with unchanged state into a 64 x 64 RGBA8 window on the simulated
 * device, CPU time per draw; the frame is flushed (and the next one
 * cleared) every 256 draws outside the timing. The ES 1.1 row draws through the fixed-function program
 * caches (every lookup a hit), the ES 2+ row through a GLSL ES program in
 * an ES 3.2 context, in the same run. The capture row times what a draw
 * with transform feedback pays when its shape differs from the one its
 * object's capture program was selected for: the capture shader's source
 * for a triangle strip of a vec4 and a vec2 and its SHA-1 key, before the
 * dictionary lookup.
 *   ratio BM_gles1_draw_arrays_3  (ES 1.1 draw over the ES 2+ draw)
 *   ratio BM_gles_xfb_capture_source_strip  (over the ES 2+ draw) */
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "bench/bench_ratio.h"
#include "base/zuno_base_platform.h"
#include "cframe/src/zuno_cframe_priv.h"
#include "cmar/src/zuno_cmar_priv.h"
#include "common_context/zuno_cctx.h"
#include "egl/src/zuno_egl_priv.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_priv.h"
#include "gles/src/zuno_gles_xfb_capture.h"
#include "platform/sim/zuno_sim.h"

namespace {

constexpr uint32_t FLUSH_EVERY = 256;

cctx_context *device;

/* A context of one API version current on the benchmark thread, with a
 * window bound as its default framebuffers. */
struct drawing_context {
    gles_context *ctx = nullptr;
    cframe_manager *manager = nullptr;
    cobj_surface_template *colour = nullptr;

    bool make(uint32_t major, uint32_t minor)
    {
        ctx = gles_context_new(device, nullptr, major, minor, 0, 0, 0, 0);
        if (!ctx)
            return false;
        gles_test_set_current_context(ctx);
        manager = cframe_manager_new(device, 0, 1);
        colour = cobj_surface_template_create(device, 0xf, 64, 64, 1, 0x200010BB000ull, 0);
        if (!manager || !colour ||
            cframe_manager_set_attachment(manager, CFRAME_KIND_COLOUR, 0, &colour, nullptr, nullptr, 1, 0) != 0)
            return false;
        eglp_config config;
        memset(&config, 0, sizeof(config));
        for (EGLint attribute : { EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE, EGL_ALPHA_SIZE })
            eglp_config_set_attribute(&config, attribute, 8);
        cobj_pixel_format word;
        const uint32_t row = gles_format_from_channel_sizes(8, 8, 8, 8, 0, &word);
        gles_fb_bind_default_surfaces(ctx, manager, &config, row, manager, &config, row, 1);
        glViewport(0, 0, 64, 64);
        glClear(GL_COLOR_BUFFER_BIT);
        return true;
    }
    /* Ends the frame, waits until it is done and clears the next one (it
     * preloads nothing). */
    bool flush()
    {
        cmar_event *done = cframe_frame_get_done_event(manager->frame);
        cmar_event_retain(done);
        const bool ok = gles_fb_flush(ctx->fb.default_draw, 1, 0) == 0 && cmar_event_wait(done) == 0;
        cmar_event_release(done);
        glClear(GL_COLOR_BUFFER_BIT);
        return ok;
    }
    ~drawing_context()
    {
        if (ctx) {
            gles_fb_bind_default_surfaces(ctx, nullptr, nullptr, 0, nullptr, nullptr, 0, 1);
            gles_test_set_current_context(nullptr);
            gles_context_delete(ctx);
        }
        cframe_manager_delete(manager);
        cobj_surface_template_release(colour);
    }
};

/* A third of a pixel across: the simulator's raster work stays small, the
 * driver's is that of any draw. */
const float TRIANGLE[] = { -1, -1, 0, -0.99f, -1, 0, -1, -0.99f, 0 };

/* Draws until the state says stop, flushing outside the timing. */
void draw_loop(benchmark::State &state, drawing_context &c)
{
    uint32_t drawn = 0;
    for (auto _ : state) {
        glDrawArrays(GL_TRIANGLES, 0, 3);
        if (++drawn % FLUSH_EVERY == 0) {
            state.PauseTiming();
            if (!c.flush())
                state.SkipWithError("flush failed");
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (!c.flush() || glGetError() != GL_NO_ERROR)
        state.SkipWithError("GL error");
}

void BM_gles2_draw_arrays_3(benchmark::State &state)
{
    drawing_context c;
    if (!c.make(3, 2)) {
        state.SkipWithError("no context");
        return;
    }
    const char *vertex = "#version 100\nattribute vec4 p;\nvoid main() { gl_Position = p; }\n";
    const char *fragment = "#version 100\nvoid main() { gl_FragColor = vec4(1.0, 0.5, 0.0, 1.0); }\n";
    const GLuint program = glCreateProgram();
    for (const auto &s : { std::make_pair(GL_VERTEX_SHADER, vertex), std::make_pair(GL_FRAGMENT_SHADER, fragment) }) {
        const GLuint shader = glCreateShader(s.first);
        glShaderSource(shader, 1, &s.second, nullptr);
        glCompileShader(shader);
        glAttachShader(program, shader);
        glDeleteShader(shader);
    }
    glBindAttribLocation(program, 0, "p");
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
        state.SkipWithError("program not linked");
        return;
    }
    glUseProgram(program);
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(TRIANGLE), TRIANGLE, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    draw_loop(state, c);
}
BENCHMARK(BM_gles2_draw_arrays_3);

void BM_gles1_draw_arrays_3(benchmark::State &state)
{
    drawing_context c;
    if (!c.make(1, 1)) {
        state.SkipWithError("no context");
        return;
    }
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(TRIANGLE), TRIANGLE, GL_STATIC_DRAW);
    glVertexPointer(3, GL_FLOAT, 0, nullptr);
    glEnableClientState(GL_VERTEX_ARRAY);
    glColor4f(1.0f, 0.5f, 0.0f, 1.0f);
    draw_loop(state, c);
}
BENCHMARK(BM_gles1_draw_arrays_3);

void BM_gles_xfb_capture_source_strip(benchmark::State &state)
{
    drawing_context c;
    if (!c.make(3, 2)) {
        state.SkipWithError("no context");
        return;
    }
    const gles_xfb_varying varyings[] = { { 0, GL_FLOAT_VEC4, 1 }, { 1, GL_FLOAT_VEC2, 1 } };
    gles_xfb_shape shape = {};
    shape.mode = GL_TRIANGLE_STRIP;
    shape.vertices = 3;
    shape.count = 2;
    shape.varyings = varyings;
    char key[41];
    for (auto _ : state) {
        char *source = nullptr;
        if (gles_xfb_capture_source(c.ctx, shape, &source) != 0) {
            state.SkipWithError("no source");
            break;
        }
        gles_xfb_capture_digest(source, key);
        benchmark::DoNotOptimize(key);
        cmem_heap_free(source);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_gles_xfb_capture_source_strip);

std::string baseline_of(const std::string &name)
{
    if (name.compare(0, 32, "BM_gles_xfb_capture_source_strip") == 0)
        return "BM_gles2_draw_arrays_3" + name.substr(32);
    if (name.compare(0, 22, "BM_gles1_draw_arrays_3") == 0)
        return "BM_gles2_draw_arrays_3" + name.substr(22);
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    base_platform_set_ops(zuno_sim_ops());
    device = cctx_create_default();
    if (!device)
        return 1;
    const int status = bench_ratio_run(argc, argv, baseline_of, "the ES 2+ draw", 24, 6);
    cctx_release(device);
    base_platform_set_ops(nullptr);
    return status;
}
