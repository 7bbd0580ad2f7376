/* Small draws: glDrawArrays of one triangle (3 vertices from a buffer)
 * with unchanged state into a 64 x 64 RGBA8 window on the simulated
 * device, CPU time per draw; the frame is flushed (and the next one
 * cleared) every 256 draws outside the timing. The ES 2+ rows draw through
 * a GLSL ES program in an ES 3.2 context and are read against the
 * descriptor builder's own unchanged draw in the same run (the GL layer
 * may at most double its cost, an indexed draw with its cached index
 * range cost 2.5 times it). The ES 1.1 row draws through the
 * fixed-function program caches (every lookup a hit). The capture rows
 * time what transform feedback adds: a one-triangle strip whose capture
 * compute job runs with the object's capture program selected (one draw
 * ahead of the timing builds it), and the
 * capture shader's source for a triangle strip of a vec4 and a vec2 with
 * its SHA-1 key, which a draw pays when its shape differs from the one the
 * object's program was selected for.
 *   ratio BM_gles2_draw_arrays_3  (over the builder's draw, at most 2)
 *   ratio BM_gles2_draw_elements_3  (over the builder's draw, at most 2.5)
 *   ratio BM_gles1_draw_arrays_3  (ES 1.1 draw over the ES 2+ draw)
 *   ratio BM_gles2_draw_capture_strip_3  (over the ES 2+ draw, at most 2.5)
 *   ratio BM_gles_xfb_capture_source_strip  (over the ES 2+ draw)
 * The tessellated row draws 64 triangle patches through control and
 * evaluation stages (their programs and the internal programs cached: one
 * draw ahead of the timing compiles them): the draw's vertex, control,
 * evaluation and tiler jobs and its four emulation jobs; it flushes every
 * 8 draws, as each sizes its buffers for the largest levels.
 *   ratio BM_gles2_draw_tessellated_64  (over the ES 2+ draw, at most 6) */
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "bench/bench_cframe_draw.h"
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

/* Draws until the state says stop, flushing outside the timing (and,
 * with `capture`, restarting transform feedback there, so that its
 * buffer never fills). */
template <typename Draw>
void draw_loop(benchmark::State &state, drawing_context &c, Draw draw, GLenum capture = 0)
{
    uint32_t drawn = 0;
    for (auto _ : state) {
        draw();
        if (++drawn % FLUSH_EVERY == 0) {
            state.PauseTiming();
            if (capture)
                glEndTransformFeedback();
            if (!c.flush())
                state.SkipWithError("flush failed");
            if (capture)
                glBeginTransformFeedback(capture);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (capture)
        glEndTransformFeedback();
    if (!c.flush() || glGetError() != GL_NO_ERROR)
        state.SkipWithError("GL error");
}

void draw_triangle()
{
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

/* The ES 2+ program of the rows below (capturing "v" when `captured`) in
 * use, the triangle's buffer as attribute 0; false after skipping the
 * row. */
bool use_es2_triangle(benchmark::State &state, bool captured)
{
    const char *vertex = captured ? "#version 300 es\nin vec4 p;\nout vec4 v;\n"
                                    "void main() { v = p; gl_Position = p; }\n"
                                  : "#version 100\nattribute vec4 p;\nvoid main() { gl_Position = p; }\n";
    const char *fragment = captured ? "#version 300 es\nprecision mediump float;\nout vec4 o;\n"
                                      "void main() { o = vec4(1.0, 0.5, 0.0, 1.0); }\n"
                                    : "#version 100\nvoid main() { gl_FragColor = vec4(1.0, 0.5, 0.0, 1.0); }\n";
    const GLuint program = glCreateProgram();
    for (const auto &s : { std::make_pair(GL_VERTEX_SHADER, vertex), std::make_pair(GL_FRAGMENT_SHADER, fragment) }) {
        const GLuint shader = glCreateShader(s.first);
        glShaderSource(shader, 1, &s.second, nullptr);
        glCompileShader(shader);
        glAttachShader(program, shader);
        glDeleteShader(shader);
    }
    glBindAttribLocation(program, 0, "p");
    if (captured) {
        const char *names[] = { "v" };
        glTransformFeedbackVaryings(program, 1, names, GL_INTERLEAVED_ATTRIBS);
    }
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
        state.SkipWithError("program not linked");
        return false;
    }
    glUseProgram(program);
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(TRIANGLE), TRIANGLE, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    return true;
}

void BM_cframe_build_draw_unchanged(benchmark::State &state)
{
    bench_build_draw_unchanged(state, device);
}
BENCHMARK(BM_cframe_build_draw_unchanged);

void BM_gles2_draw_arrays_3(benchmark::State &state)
{
    drawing_context c;
    if (!c.make(3, 2)) {
        state.SkipWithError("no context");
        return;
    }
    if (use_es2_triangle(state, false))
        draw_loop(state, c, draw_triangle);
}
BENCHMARK(BM_gles2_draw_arrays_3);

/* Three indices from an element buffer: every draw after the first finds
 * their range in the buffer's cache. */
void BM_gles2_draw_elements_3(benchmark::State &state)
{
    drawing_context c;
    if (!c.make(3, 2)) {
        state.SkipWithError("no context");
        return;
    }
    if (!use_es2_triangle(state, false))
        return;
    const uint16_t indices[3] = { 0, 1, 2 };
    GLuint elements = 0;
    glGenBuffers(1, &elements);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(indices), indices, GL_STATIC_DRAW);
    draw_loop(state, c, [] { glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, nullptr); });
}
BENCHMARK(BM_gles2_draw_elements_3);

/* A strip of one triangle while transform feedback captures "v": the
 * capture program of the shape stays selected in the object, so each draw
 * adds the capture compute job and its records. */
void BM_gles2_draw_capture_strip_3(benchmark::State &state)
{
    drawing_context c;
    if (!c.make(3, 2)) {
        state.SkipWithError("no context");
        return;
    }
    if (!use_es2_triangle(state, true))
        return;
    /* Room for the FLUSH_EVERY draws between two restarts. */
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, FLUSH_EVERY * 3 * 16, nullptr, GL_STREAM_READ);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
    /* The first draw builds the capture program; the row times the draws
     * that find it selected. */
    glBeginTransformFeedback(GL_TRIANGLES);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 3);
    glEndTransformFeedback();
    if (!c.flush()) {
        state.SkipWithError("flush failed");
        return;
    }
    glBeginTransformFeedback(GL_TRIANGLES);
    draw_loop(state, c, [] { glDrawArrays(GL_TRIANGLE_STRIP, 0, 3); }, GL_TRIANGLES);
}
BENCHMARK(BM_gles2_draw_capture_strip_3);

void BM_gles2_draw_tessellated_64(benchmark::State &state)
{
    drawing_context c;
    if (!c.make(3, 2)) {
        state.SkipWithError("no context");
        return;
    }
    const char *sources[4] = {
        "#version 320 es\nin vec4 p;\nvoid main() { gl_Position = p; }\n",
        "#version 320 es\nlayout(vertices = 3) out;\nvoid main() {\n"
        "gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
        "gl_TessLevelOuter[0] = 2.0; gl_TessLevelOuter[1] = 2.0; gl_TessLevelOuter[2] = 2.0;\n"
        "gl_TessLevelInner[0] = 2.0; }\n",
        "#version 320 es\nlayout(triangles) in;\nvoid main() { gl_Position = gl_TessCoord.x * gl_in[0].gl_Position"
        " + gl_TessCoord.y * gl_in[1].gl_Position + gl_TessCoord.z * gl_in[2].gl_Position; }\n",
        "#version 320 es\nprecision mediump float;\nout vec4 o;\nvoid main() { o = vec4(1.0, 0.5, 0.0, 1.0); }\n",
    };
    const GLenum types[4] = { GL_VERTEX_SHADER, GL_TESS_CONTROL_SHADER, GL_TESS_EVALUATION_SHADER,
                              GL_FRAGMENT_SHADER };
    const GLuint program = glCreateProgram();
    for (uint32_t i = 0; i < 4; ++i) {
        const GLuint shader = glCreateShader(types[i]);
        glShaderSource(shader, 1, &sources[i], nullptr);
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
    float patches[64][9];
    for (uint32_t i = 0; i < 64; ++i)
        memcpy(patches[i], TRIANGLE, sizeof(TRIANGLE));
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(patches), patches, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glPatchParameteri(GL_PATCH_VERTICES, 3);
    /* The first draw compiles the internal programs; the row times the
     * draws that find them cached. */
    glDrawArrays(GL_PATCHES, 0, 3 * 64);
    if (!c.flush()) {
        state.SkipWithError("flush failed");
        return;
    }
    uint32_t drawn = 0;
    for (auto _ : state) {
        glDrawArrays(GL_PATCHES, 0, 3 * 64);
        if (++drawn % 8 == 0) {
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
/* Few iterations: every flush runs 512 patches on the simulator. */
BENCHMARK(BM_gles2_draw_tessellated_64)->Iterations(128);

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
    draw_loop(state, c, draw_triangle);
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
    static const struct {
        const char *row, *baseline;
    } rows[] = {
        { "BM_gles2_draw_arrays_3", "BM_cframe_build_draw_unchanged" },
        { "BM_gles2_draw_elements_3", "BM_cframe_build_draw_unchanged" },
        { "BM_gles1_draw_arrays_3", "BM_gles2_draw_arrays_3" },
        { "BM_gles_xfb_capture_source_strip", "BM_gles2_draw_arrays_3" },
        { "BM_gles2_draw_capture_strip_3", "BM_gles2_draw_arrays_3" },
        { "BM_gles2_draw_tessellated_64", "BM_gles2_draw_arrays_3" },
    };
    /* A row of a fixed iteration count is named "<row>/iterations:<n>". */
    const std::string row = name.substr(0, name.find('/'));
    for (const auto &r : rows)
        if (row == r.row)
            return r.baseline;
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    base_platform_set_ops(zuno_sim_ops());
    device = cctx_create_default();
    if (!device)
        return 1;
    const int status = bench_ratio_run(argc, argv, baseline_of, "its baseline row", 32, 6);
    cctx_release(device);
    base_platform_set_ops(nullptr);
    return status;
}
