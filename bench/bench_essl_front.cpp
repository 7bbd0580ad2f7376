/* The fixed cost every glCompileShader pays in the GLSL ES front end
 * before the parser reads the shader: the context of a 300 es fragment
 * shader (arena, lexer, preprocessor, parser and checker states, type
 * cache), preprocessing, and the built-in variables and constants, against
 * glslang compiling void main(){} (warm: its process state set up once) in
 * the same run. Read the ratio. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include "bench_ratio.h"
#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"

static const char bench_source[] = "#version 300 es\nvoid main(){}\n";

static void *bench_alloc(uint32_t size)
{
    return malloc(size);
}

static void BM_essl_context_and_builtins(benchmark::State &state)
{
    for (auto _ : state) {
        cmpbep_allocator allocator;
        cmpbep_allocator_init(&allocator, bench_alloc, free);
        cmpbep_pool pool;
        if (!cmpbep_pool_init(&pool, 0, &allocator)) {
            state.SkipWithError("arena");
            break;
        }
        cmpbe_options options;
        cmpbe_options_init(&options);
        cmpbep_log log;
        const char *text = bench_source;
        const int32_t length = (int32_t)sizeof(bench_source) - 1;
        cmpbep_shader_desc *stage = cmpbep_shader_desc_new(&pool, CMPBEP_STAGE_FRAGMENT, &options);
        cmpbep_essl_context *ctx = cmpbep_essl_context_new(&pool, stage, &log, &text, &length, 1, nullptr, 0);
        if (!ctx || !cmpbep_essl_pp_run(&ctx->pp) ||
            !cmpbep_essl_declare_builtins(ctx->lang, ctx->layout.block_members)) {
            state.SkipWithError("front end");
            break;
        }
        benchmark::DoNotOptimize(ctx->lang->global_scope);
        cmpbep_essl_context_release(ctx);
        cmpbep_pool_free_all(&pool);
    }
}
BENCHMARK(BM_essl_context_and_builtins);

static void BM_glslang_compile(benchmark::State &state)
{
    glslang::InitializeProcess();
    const char *text = bench_source;
    for (auto _ : state) {
        glslang::TShader shader(EShLangFragment);
        shader.setStrings(&text, 1);
        if (!shader.parse(GetDefaultResources(), 300, ENoProfile, false, false, EShMsgDefault)) {
            state.SkipWithError(shader.getInfoLog());
            break;
        }
    }
    glslang::FinalizeProcess();
}
BENCHMARK(BM_glslang_compile);

static std::string bench_baseline(const std::string &name)
{
    return name == "BM_essl_context_and_builtins" ? "BM_glslang_compile" : std::string();
}

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(bench_baseline, "glslang's compile", 30, 5);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
