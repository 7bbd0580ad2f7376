/* Reading a frame back: glReadPixels of a cleared 1024 x 1024 RGBA8
 * renderbuffer into client memory with the GPU idle, beside memcpy of the
 * same 4 MiB:
 *   ratio BM_gles_read_pixels  (read-back over memcpy)
 *
 * A blit: glBlitFramebuffer of one 1024 x 1024 RGBA8 renderbuffer into
 * another of the same size (nearest), the calling thread's CPU time to
 * record it (the frame that runs the copy ends outside the timing), against
 * the end of a frame of the frame benchmarks (one hand-built job list
 * flushed and completed on the back-end thread), in the same run:
 *   ratio BM_gles_blit_framebuffer  (blit recording over the frame flush)
 * The report ends with the ratios. */
#include <benchmark/benchmark.h>

#include <string.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_cframe_flush.h"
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

void BM_gles_blit_framebuffer(benchmark::State &state)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    GLuint rb[2] = {}, fbo[2] = {};
    glGenRenderbuffers(2, rb);
    glGenFramebuffers(2, fbo);
    for (uint32_t i = 0; i < 2; ++i) {
        glBindRenderbuffer(GL_RENDERBUFFER, rb[i]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, SIDE, SIDE);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo[i]);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb[i]);
        glClearColor(0.25f * (float)(i + 1), 0.5f, 0.75f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
    /* The first blit builds the copy program: not timed. */
    glBlitFramebuffer(0, 0, SIDE, SIDE, 0, 0, SIDE, SIDE, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glFinish();
    for (auto _ : state) {
        timespec start, end;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        glBlitFramebuffer(0, 0, SIDE, SIDE, 0, 0, SIDE, SIDE, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        state.SetIterationTime((double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) * 1e-9);
        glFinish(); /* the copy's frame runs untimed */
    }
    uint8_t pixel[4] = {};
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[1]);
    glReadPixels(SIDE - 1, SIDE - 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    if (glGetError() != GL_NO_ERROR || pixel[0] != 0x40)
        state.SkipWithError("the blit did not copy");
    state.SetItemsProcessed(state.iterations());
    glDeleteFramebuffers(2, fbo);
    glDeleteRenderbuffers(2, rb);
}
BENCHMARK(BM_gles_blit_framebuffer)->UseManualTime()->Iterations(16);

void BM_frame_flush(benchmark::State &state)
{
    bench_gles_context f;
    bench_frame_flush(state, f.cctx);
}
BENCHMARK(BM_frame_flush)->UseRealTime();

std::string baseline_of(const std::string &name)
{
    if (name == "BM_gles_read_pixels/manual_time")
        return "BM_memcpy/manual_time";
    if (name == "BM_gles_blit_framebuffer/iterations:16/manual_time")
        return "BM_frame_flush/real_time";
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "its peer", 32, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
