/* The whole GLSL ES front end, source to the lowered program (context,
 * preprocessing, parsing, checking, folding, precisions, entry functions
 * and lowering), on a few typical ES 3.00 shaders and one 2 KB loop-heavy
 * fragment shader, against glslang's library parsing and checking the same
 * sources (warm: its process state set up once) in the same run. Read the
 * ratio per shader. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include "bench_essl.h"
#include "bench_ratio.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

namespace {

void BM_essl_compile(benchmark::State &state)
{
    const bench_shader &shader = bench_shaders[state.range(0)];
    state.SetLabel(shader.name);
    const int32_t length = (int32_t)strlen(shader.source);
    for (auto _ : state) {
        cmpbep_allocator allocator;
        cmpbep_allocator_init(&allocator, bench_alloc, bench_free);
        cmpbep_pool pool;
        if (!cmpbep_pool_init(&pool, 0, &allocator)) {
            state.SkipWithError("arena");
            break;
        }
        cmpbe_options options;
        cmpbe_options_init(&options);
        cmpbep_log log;
        cmpbep_shader_desc *stage = cmpbep_shader_desc_new(&pool, shader.stage, &options);
        cmpbep_essl_context *ctx =
            stage ? cmpbep_essl_context_new(&pool, stage, &log, &shader.source, &length, 1, nullptr, 0) : nullptr;
        cmpbep_essl_program *program = ctx ? cmpbep_essl_compile(ctx) : nullptr;
        if (!program) {
            state.SkipWithError("front end");
            break;
        }
        benchmark::DoNotOptimize(program->entry_functions[0]);
        cmpbep_essl_context_release(ctx);
        cmpbep_pool_free_all(&pool);
    }
    bench_release_spare();
}

void BM_glslang_compile(benchmark::State &state)
{
    const bench_shader &shader = bench_shaders[state.range(0)];
    state.SetLabel(shader.name);
    glslang::InitializeProcess();
    const EShLanguage language = shader.stage == CMPBEP_STAGE_VERTEX ? EShLangVertex : EShLangFragment;
    for (auto _ : state) {
        glslang::TShader s(language);
        s.setStrings(&shader.source, 1);
        if (!s.parse(GetDefaultResources(), 300, EEsProfile, false, false, EShMsgDefault)) {
            state.SkipWithError(s.getInfoLog());
            break;
        }
    }
    glslang::FinalizeProcess();
}

BENCHMARK(BM_essl_compile)->Apply(bench_shader_args);
BENCHMARK(BM_glslang_compile)->Apply(bench_shader_args);

std::string bench_baseline(const std::string &name)
{
    static const std::string ours = "BM_essl_compile/";
    return name.compare(0, ours.size(), ours) == 0 ? "BM_glslang_compile/" + name.substr(ours.size())
                                                   : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, bench_baseline, "glslang's compile of the same shader", 24, 5);
}
