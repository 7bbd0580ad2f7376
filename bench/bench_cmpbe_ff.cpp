/* The fixed-function fragment generator taken to IR after the early
 * segment, beside the equivalent GLSL ES fragment shader through the
 * front end, the translation and the early segment (the compile entry's
 * flag word 3) in the same run, for two keys: one texture unit modulating
 * the primary colour, and that with linear fog and an alpha test. The
 * ratio lines give the generator as a multiple of the GLSL ES path.
 *
 * Both paths give every arena back to malloc at the end of an iteration.
 * With glibc's default trim threshold, whichever path happened to leave
 * the heap's top free returned it to the system on every iteration and
 * faulted it back on the next (tens of thousands of brk calls, the
 * kernel's page zeroing outweighing the compile): which row paid for it
 * depended on the heap's layout at the start, so the rows keep freed
 * blocks in the process, as a driver that has compiled before does. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "bench_cmpbe_ir.h"
#include "bench_ratio.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/zuno_cmpbe_shader.h"

namespace {

void *bench_alloc(uint32_t size) { return malloc(size ? size : 1); }
void bench_free(void *p) { free(p); }

struct ff_case {
    cmpbe_shadergen_fragment_state key;
    const char *glsl;
};

ff_case make_case(bool fog)
{
    ff_case c{};
    /* Unit 0: modulate texture 0 with the previous colour, RGB and alpha. */
    c.key.words[CMPBE_SG_F0] = 3u | CMPBE_SG_SOURCE_PRIMARY << 16 | CMPBE_SG_SOURCE_PREVIOUS << 21 | (fog ? 1u << 27 : 0u);
    c.key.words[CMPBE_SG_F1] = (fog ? 4u : 7u) << 16;
    c.key.words[CMPBE_SG_UNIT_W0(0)] = 11u | 28u << 8 | 1u << 24;
    c.key.words[CMPBE_SG_UNIT_W1(0)] = 11u | 2u << 5 | (28u | 2u << 5) << 8 | 1u << 24;
    c.glsl = fog ? "#version 100\nprecision mediump float;\n"
                   "uniform sampler2D StageSampler0;\nuniform vec3 FogColor;\nuniform float FogAdd;\n"
                   "uniform float AlphaReference;\n"
                   "varying vec4 var_TexCoord0;\nvarying vec4 var_PrimaryColor;\nvarying float var_FogDist;\n"
                   "void main() {\n"
                   "  vec4 c = clamp(texture2D(StageSampler0, var_TexCoord0.xy) * var_PrimaryColor, 0.0, 1.0);\n"
                   "  float f = clamp(var_FogDist + FogAdd, 0.0, 1.0);\n"
                   "  c.rgb = FogColor + f * (c.rgb - FogColor);\n"
                   "  if (!(clamp(c.a, 0.0, 1.0) > AlphaReference)) discard;\n"
                   "  gl_FragColor = c;\n}\n"
                 : "#version 100\nprecision mediump float;\n"
                   "uniform sampler2D StageSampler0;\n"
                   "varying vec4 var_TexCoord0;\nvarying vec4 var_PrimaryColor;\n"
                   "void main() {\n"
                   "  gl_FragColor = clamp(texture2D(StageSampler0, var_TexCoord0.xy) * var_PrimaryColor, 0.0, 1.0);\n"
                   "}\n";
    return c;
}

void generator(benchmark::State &state, bool fog)
{
    const ff_case c = make_case(fog);
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, bench_alloc, bench_free);
    for (auto _ : state) {
        cmpbep_pool pool;
        cmpbep_log log;
        if (!cmpbep_pool_init(&pool, 0, &allocator) || !cmpbep_log_init(&log, &pool, nullptr, nullptr, 0)) {
            state.SkipWithError("no arena");
            break;
        }
        cmpbep_shader *shader = cmpbep_ff_build_shader(&c.key, 0, bench_alloc, bench_free, &log);
        cmpbep_module_compile_request request{};
        request.mode = CMPBEP_COMPILE_EARLY_ONLY;
        cmpbep_module_output *out = shader ? cmpbep_compile_module(shader, &request) : nullptr;
        if (!out || out->status)
            state.SkipWithError("the generator or the early segment failed");
        cmpbep_module_output_free(out);
        cmpbep_shader_destroy(shader);
        cmpbep_pool_free_all(&pool);
    }
}

void glsl(benchmark::State &state, bool fog)
{
    const ff_case c = make_case(fog);
    const std::string text = c.glsl;
    cmpbe_compile_context ctx{};
    ctx.alloc = bench_alloc;
    ctx.free = bench_free;
    cmpbe_stage_input input{};
    for (auto _ : state) {
        cmpbe_compile_result *results = nullptr;
        if (cmpbe_compile_shader(&ctx, text.data(), text.size(), &input, CMPBE_API_STAGE_FRAGMENT, 3, 0, nullptr,
                                 &results) != 0)
            state.SkipWithError("the compile entry failed");
        cmpbe_free_compile_results(results);
    }
}

void BM_glsl_modulate(benchmark::State &state) { glsl(state, false); }
void BM_generator_modulate(benchmark::State &state) { generator(state, false); }
void BM_glsl_fog_alpha(benchmark::State &state) { glsl(state, true); }
void BM_generator_fog_alpha(benchmark::State &state) { generator(state, true); }

BENCHMARK(BM_glsl_modulate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_generator_modulate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_glsl_fog_alpha)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_generator_fog_alpha)->Unit(benchmark::kMicrosecond);

std::string baseline_of(const std::string &name)
{
    if (name.rfind("BM_generator_", 0) != 0)
        return std::string();
    return "BM_glsl_" + name.substr(13);
}

} // namespace

int main(int argc, char **argv)
{
    bench_keep_freed_arenas();
    return bench_ratio_run(argc, argv, baseline_of, "the GLSL ES front end, translation and early segment", 24, 6);
}
