/* GLSL ES source to IR: the compile entry's translation road (flags 1: the
 * front end, the translation and the IR handed back) on the shaders of the
 * front-end benchmark, against glslang's library parsing, linking and
 * generating SPIR-V from the same sources (warm: its process state set up
 * once) in the same run. Read the ratio per shader. */
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include <glslang/SPIRV/GlslangToSpv.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include "bench_essl.h"
#include "bench_ratio.h"
#include "cmpbe/zuno_cmpbe.h"

namespace {

void BM_essl_translate(benchmark::State &state)
{
    const bench_shader &shader = bench_shaders[state.range(0)];
    state.SetLabel(shader.name);
    cmpbe_compile_context ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.alloc = bench_alloc;
    ctx.free = bench_free;
    const void *source = shader.source;
    const uint64_t length = strlen(shader.source);
    const uint32_t kind = shader.stage == CMPBEP_STAGE_VERTEX ? CMPBE_API_STAGE_VERTEX : CMPBE_API_STAGE_FRAGMENT;
    cmpbe_stage_input input;
    memset(&input, 0, sizeof(input));
    for (auto _ : state) {
        cmpbe_compile_result *results = nullptr;
        const int status = cmpbe_compile_program(&ctx, 1, &source, &length, &input, &kind, 1, 0, nullptr, &results);
        const bool ok = status == 0 && results && results[0].binary;
        if (ok)
            benchmark::DoNotOptimize(results[0].binary_size);
        cmpbe_free_compile_results(results);
        if (!ok) {
            state.SkipWithError("translation");
            break;
        }
    }
    bench_release_spare();
}

void BM_glslang_spirv(benchmark::State &state)
{
    const bench_shader &shader = bench_shaders[state.range(0)];
    state.SetLabel(shader.name);
    glslang::InitializeProcess();
    const EShLanguage language = shader.stage == CMPBEP_STAGE_VERTEX ? EShLangVertex : EShLangFragment;
    std::vector<unsigned int> spirv;
    for (auto _ : state) {
        glslang::TShader s(language);
        s.setStrings(&shader.source, 1);
        if (!s.parse(GetDefaultResources(), 300, EEsProfile, false, false, EShMsgDefault)) {
            state.SkipWithError(s.getInfoLog());
            break;
        }
        glslang::TProgram program;
        program.addShader(&s);
        if (!program.link(EShMsgDefault) || !program.getIntermediate(language)) {
            state.SkipWithError(program.getInfoLog());
            break;
        }
        spirv.clear();
        glslang::GlslangToSpv(*program.getIntermediate(language), spirv);
        benchmark::DoNotOptimize(spirv.data());
    }
    glslang::FinalizeProcess();
}

BENCHMARK(BM_essl_translate)->Apply(bench_shader_args);
BENCHMARK(BM_glslang_spirv)->Apply(bench_shader_args);

std::string bench_baseline(const std::string &name)
{
    static const std::string ours = "BM_essl_translate/";
    return name.compare(0, ours.size(), ours) == 0 ? "BM_glslang_spirv/" + name.substr(ours.size()) : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    return bench_ratio_run(argc, argv, bench_baseline, "glslang's SPIR-V of the same shader", 24, 5);
}
