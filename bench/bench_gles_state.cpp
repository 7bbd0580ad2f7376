/* State calls every frame repeats: redundant glBlendFunc, glDepthFunc,
 * glViewport and glEnable with the values already set, and
 * glGetIntegerv(GL_VIEWPORT), each through its exported entry point beside
 * glGetError through its entry point, the cheapest call there is (fetch the
 * context, read and clear one word). A redundant call should stop at its
 * comparison. Two rows time the draw-time side of blending beside it:
 * fetching the descriptors of four clean render states, and finding an
 * existing blend shader in the common context's cache after a blend change
 * (hash, lock, compare), against std::unordered_map::find under a
 * pthread mutex; a third row cycles through more shaders than a state's
 * retired ring keeps, so that every switch goes to the cache. Three rows
 * time a linked program's uniform uploads (a vec4 kept by two stages, a
 * mat4) and glUseProgram of the current program beside glGetError. The
 * report ends with the ratios. */
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench_gles_context.h"
#include "bench_ratio.h"
#include "compiler/qcf2/tests/fixtures/qcf2_fixtures.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

template <typename F> void run(benchmark::State &state, F call)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    call(); /* the first call sets the value; every timed one repeats it */
    for (auto _ : state)
        call();
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("the call recorded an error");
}

void BM_glGetError(benchmark::State &state)
{
    run(state, [] { benchmark::DoNotOptimize(glGetError()); });
}
BENCHMARK(BM_glGetError);

void BM_glBlendFunc(benchmark::State &state)
{
    run(state, [] { glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA); });
}
BENCHMARK(BM_glBlendFunc);

void BM_glDepthFunc(benchmark::State &state)
{
    run(state, [] { glDepthFunc(GL_LEQUAL); });
}
BENCHMARK(BM_glDepthFunc);

void BM_glViewport(benchmark::State &state)
{
    run(state, [] { glViewport(0, 0, 1920, 1080); });
}
BENCHMARK(BM_glViewport);

void BM_glEnable(benchmark::State &state)
{
    run(state, [] { glEnable(GL_DEPTH_TEST); });
}
BENCHMARK(BM_glEnable);

void BM_glGetIntegerv_viewport(benchmark::State &state)
{
    run(state, [] {
        GLint v[4];
        glGetIntegerv(GL_VIEWPORT, v);
        benchmark::DoNotOptimize(v);
    });
}
BENCHMARK(BM_glGetIntegerv_viewport);

void BM_render_state_get_descriptor_4_clean(benchmark::State &state)
{
    bench_gles_context f;
    render_state states[4];
    render_state_descriptor out = {};
    const cobj_pixel_format word = gles_format_get_hw_format(2, 0);
    for (render_state &s : states) {
        render_state_init(&s, f.cctx);
        render_state_set_target_format(&s, &word, 0, 0);
        render_state_get_descriptor(&s, &out);
    }
    for (auto _ : state)
        for (render_state &s : states) {
            render_state_get_descriptor(&s, &out);
            benchmark::DoNotOptimize(out);
        }
    for (render_state &s : states)
        render_state_term(&s);
}
BENCHMARK(BM_render_state_get_descriptor_4_clean);

std::vector<uint8_t> blend_container;

void *bench_blend_generator(const blend_key *, uint32_t *size, uint32_t, void *(*alloc)(uint32_t), void (*)(void *))
{
    void *buffer = alloc((uint32_t)blend_container.size());
    memcpy(buffer, blend_container.data(), blend_container.size());
    *size = (uint32_t)blend_container.size();
    return buffer;
}

/* A GL_MIN blend on RGBA8 of a context whose generator hands out the
 * fixture's blend container. */
void init_min_blend_state(bench_gles_context *f, render_state *s)
{
    qcf2fx::arena a;
    blend_container = qcf2fx::write(qcf2fx::blend(a, {}));
    cblend_set_generator(f->cctx, bench_blend_generator);
    render_state_init(s, f->cctx);
    const cobj_pixel_format word = gles_format_get_hw_format(2, 0);
    render_state_set_target_format(s, &word, 0, 0);
    render_state_set_blend_enabled(s, 1);
    render_state_set_rgb_equation(s, 3);
}

/* Two GL_MIN blends told apart by their source factor, both already in the
 * cache: every iteration changes the factor and fetches again. */
void BM_blend_shader_cache_lookup(benchmark::State &state)
{
    bench_gles_context f;
    render_state s;
    init_min_blend_state(&f, &s);
    render_state_descriptor out = {};
    uint32_t factor = 1;
    for (int i = 0; i < 2; ++i) {
        render_state_set_rgb_factors(&s, 2, factor, 0, 0);
        render_state_get_descriptor(&s, &out);
        factor ^= 3;
    }
    /* The keys of the two blends are built once; the timed part is what a
     * blend change leads to: hash, current-shader check, lock, table
     * lookup, compare, and the switch of the state's shader. */
    blend_key keys[2];
    for (blend_key &key : keys) {
        render_state_set_rgb_factors(&s, 2, factor, 0, 0);
        factor ^= 3;
        render_state_build_blend_key(&s, &key);
        render_state_finish_blend_key(&s, &key);
    }
    uint32_t which = 0;
    for (auto _ : state) {
        if (render_state_get_blend_shader(&s, &keys[which], nullptr) != 0) {
            state.SkipWithError("no blend shader");
            break;
        }
        which ^= 1;
        benchmark::DoNotOptimize(s.blend_shader);
    }
    render_state_term(&s);
}
BENCHMARK(BM_blend_shader_cache_lookup);

/* The same lookup for a shader the state's retired ring no longer holds:
 * cycling through more keys than the ring keeps, every switch takes the
 * cache mutex and moves two references. */
void BM_blend_shader_cache_lookup_past_ring(benchmark::State &state)
{
    bench_gles_context f;
    render_state s;
    init_min_blend_state(&f, &s);
    /* A constant-colour factor makes the constants part of the key. */
    render_state_set_rgb_factors(&s, 2, 6, 1, 0);
    enum { KEYS = RENDER_STATE_RETIRED_SHADERS + 2 };
    blend_key keys[KEYS];
    render_state_descriptor out = {};
    for (uint32_t k = 0; k < KEYS; ++k) {
        render_state_set_blend_constant(&s, (float)k / 64.0f, 0.5f, 0.25f, 1.0f);
        render_state_get_descriptor(&s, &out);
        render_state_build_blend_key(&s, &keys[k]);
        render_state_finish_blend_key(&s, &keys[k]);
    }
    uint32_t which = 0;
    for (auto _ : state) {
        if (render_state_get_blend_shader(&s, &keys[which], nullptr) != 0) {
            state.SkipWithError("no blend shader");
            break;
        }
        which = which + 1 == KEYS ? 0 : which + 1;
        benchmark::DoNotOptimize(s.blend_shader);
    }
    render_state_term(&s);
}
BENCHMARK(BM_blend_shader_cache_lookup_past_ring);

/* The peer: a hash-map find under a mutex. */
void BM_unordered_map_find_locked(benchmark::State &state)
{
    std::unordered_map<uint64_t, void *> map;
    for (uint64_t i = 0; i < 128; ++i)
        map[i * 0x9E3779B97F4A7C15ull] = &map;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    uint64_t key = 0;
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        auto it = map.find(key * 0x9E3779B97F4A7C15ull);
        benchmark::DoNotOptimize(it);
        pthread_mutex_unlock(&mutex);
        key = (key + 1) & 127;
    }
}
BENCHMARK(BM_unordered_map_find_locked);

/* A vertex and fragment program of fixture containers, linked through the
 * linker's test seam (the stages have no code yet) and made current. */
GLuint bench_linked_program()
{
    qcf2fx::arena a;
    qcf2fx::vertex_desc v;
    v.attributes = { { "a_position", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4 } };
    v.varyings = { { "v_color", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4 } };
    v.uniforms = { { "u_color", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4 }, { "u_mvp", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4, 4 } };
    v.core = cmpbe_chunk_VEHW_core_kq4;
    qcf2fx::fragment_desc f;
    f.varyings = v.varyings;
    f.outputs = { { "o_color", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4, 0, 0, 0 } };
    f.uniforms = { { "u_color", cmpbe_chunk_TPGE_scalar_type_FLOAT, 4 } };
    f.core = cmpbe_chunk_VEHW_core_kq4;
    cmpbe_chunk_QCF2 *roots[2] = { qcf2fx::vertex(a, v), qcf2fx::fragment(a, f) };
    const GLenum types[2] = { GL_VERTEX_SHADER, GL_FRAGMENT_SHADER };
    const GLuint program = glCreateProgram();
    for (int i = 0; i < 2; ++i) {
        roots[i]->vehw.minor = 0;
        const std::vector<uint8_t> bytes = qcf2fx::write(roots[i]);
        const GLuint shader = glCreateShader(types[i]);
        glShaderBinary(1, &shader, GL_ZUNO_SHADER_BINARY_QXR, bytes.data(), (GLsizei)bytes.size());
        glAttachShader(program, shader);
    }
    glLinkProgram(program);
    glUseProgram(program);
    return program;
}

template <typename F> void run_with_program(benchmark::State &state, F call)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    const GLuint program = bench_linked_program();
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
        state.SkipWithError("the fixture program does not link");
        return;
    }
    call(program);
    for (auto _ : state)
        call(program);
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("the call recorded an error");
}

/* Uniform uploads of a frame: one vec4 in two stages, one matrix. */
void BM_glUniform4fv(benchmark::State &state)
{
    static const GLfloat color[4] = { 0.25f, 0.5f, 0.75f, 1.0f };
    GLint location = -1;
    run_with_program(state, [&](GLuint program) {
        if (location < 0)
            location = glGetUniformLocation(program, "u_color");
        glUniform4fv(location, 1, color);
    });
}
BENCHMARK(BM_glUniform4fv);

void BM_glUniformMatrix4fv(benchmark::State &state)
{
    static const GLfloat m[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
    GLint location = -1;
    run_with_program(state, [&](GLuint program) {
        if (location < 0)
            location = glGetUniformLocation(program, "u_mvp");
        glUniformMatrix4fv(location, 1, GL_FALSE, m);
    });
}
BENCHMARK(BM_glUniformMatrix4fv);

/* glUseProgram of the program already current. */
void BM_glUseProgram_current(benchmark::State &state)
{
    run_with_program(state, [](GLuint program) { glUseProgram(program); });
}
BENCHMARK(BM_glUseProgram_current);

std::string baseline_of(const std::string &name)
{
    if (name == "BM_glGetError" || name == "BM_unordered_map_find_locked")
        return std::string();
    if (name == "BM_blend_shader_cache_lookup" || name == "BM_blend_shader_cache_lookup_past_ring")
        return "BM_unordered_map_find_locked";
    return "BM_glGetError";
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "glGetError", 26, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
