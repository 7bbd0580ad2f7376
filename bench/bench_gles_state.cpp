/* State calls every frame repeats: redundant glBlendFunc, glDepthFunc,
 * glViewport and glEnable with the values already set, and
 * glGetIntegerv(GL_VIEWPORT), each through its exported entry point beside
 * glGetError through its entry point, the cheapest call there is (fetch the
 * context, read and clear one word). A redundant call should stop at its
 * comparison. The report ends with the ratios. */
#include <benchmark/benchmark.h>

#include <string>

#include "bench_gles_context.h"
#include "bench_ratio.h"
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

std::string baseline_of(const std::string &name)
{
    return name == "BM_glGetError" ? std::string() : std::string("BM_glGetError");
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
