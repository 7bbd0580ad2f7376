/* Reading a frame back: glReadPixels of a cleared 1024 x 1024 RGBA8
 * renderbuffer into client memory with the GPU idle, beside memcpy of the
 * same 4 MiB. The report ends with the ratio. */
#include <benchmark/benchmark.h>

#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_gles_context.h"
#include "bench_ratio.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

constexpr GLsizei SIDE = 1024;
constexpr size_t BYTES = (size_t)SIDE * SIDE * 4;

void BM_memcpy(benchmark::State &state)
{
    std::vector<uint8_t> from(BYTES, 1), to(BYTES);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        memcpy(to.data(), from.data(), BYTES);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * BYTES));
}
BENCHMARK(BM_memcpy)->UseManualTime();

void BM_gles_read_pixels(benchmark::State &state)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    GLuint rb = 0, fbo = 0;
    glGenRenderbuffers(1, &rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, SIDE, SIDE);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish(); /* the GPU is idle from here on */
    std::vector<uint8_t> pixels(BYTES);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        glReadPixels(0, 0, SIDE, SIDE, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        benchmark::DoNotOptimize(pixels.data());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (glGetError() != GL_NO_ERROR || pixels[0] != 0x40 || pixels[BYTES - 1] != 0xFF)
        state.SkipWithError("glReadPixels failed");
    state.SetBytesProcessed((int64_t)(state.iterations() * BYTES));
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &rb);
}
BENCHMARK(BM_gles_read_pixels)->UseManualTime();

std::string baseline_of(const std::string &name)
{
    if (name == "BM_gles_read_pixels/manual_time")
        return "BM_memcpy/manual_time";
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "memcpy", 32, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
