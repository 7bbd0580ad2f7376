/* Buffer uploads and binds, the per-frame work of every application.
 * glBufferSubData of 64 KiB into a 128 KiB buffer that is idle, and into
 * one the GPU still reads (fresh memory, the other half copied into it on
 * the calling thread), and of the whole of a 64 KiB buffer the GPU still reads
 * (fresh memory, nothing to carry across), each beside memcpy of the same
 * 64 KiB; glBindBuffer of cached
 * names beside std::unordered_map lookups of the same names that take and
 * drop a reference as a binding does. The report ends with the ratios. */
#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_gles_context.h"
#include "bench_ratio.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

constexpr size_t BUFFER_BYTES = 128 * 1024;
constexpr size_t UPLOAD_BYTES = 64 * 1024;
constexpr uint32_t NAME_COUNT = 512;

/* Timed the way the uploads are, one call at a time. */
void BM_memcpy(benchmark::State &state)
{
    std::vector<uint8_t> from(UPLOAD_BYTES, 1), to(UPLOAD_BYTES);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        memcpy(to.data(), from.data(), UPLOAD_BYTES);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * UPLOAD_BYTES));
}
BENCHMARK(BM_memcpy)->UseManualTime();

/* Arg 0: an idle buffer. Arg 1: a GPU read is pending on it before every
 * upload, so every upload takes fresh memory and carries the other half
 * across. Arg 2: the same on a buffer the upload fills whole. */
void BM_gles_buffer_sub_data(benchmark::State &state)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    const bool busy = state.range(0) != 0;
    const size_t buffer_bytes = state.range(0) == 2 ? UPLOAD_BYTES : BUFFER_BYTES;
    std::vector<uint8_t> data(UPLOAD_BYTES, 2);
    GLuint name = 0;
    glGenBuffers(1, &name);
    glBindBuffer(GL_ARRAY_BUFFER, name);
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)buffer_bytes, nullptr, GL_DYNAMIC_DRAW);
    gles_buffer_instance *instance = gles_buffer_get_bound(f.ctx, GL_ARRAY_BUFFER);
    cmar_event *reader = cmar_user_event_create(f.cctx);
    for (auto _ : state) {
        /* Untimed: a new reader of the buffer (any GPU write done). */
        if (busy) {
            gles_tracker_wait_writes(f.ctx, &instance->tracker);
            cdeps_tracker_add_read(&instance->tracker, reader, nullptr, CDEPS_KIND_OUTSIDE);
        }
        const auto start = std::chrono::steady_clock::now();
        glBufferSubData(GL_ARRAY_BUFFER, 0, UPLOAD_BYTES, data.data());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("glBufferSubData failed");
    state.SetBytesProcessed((int64_t)(state.iterations() * UPLOAD_BYTES));
    cmar_user_event_set_status(reader, 0);
    cmar_event_release(reader);
    glDeleteBuffers(1, &name);
}
BENCHMARK(BM_gles_buffer_sub_data)->Arg(0)->Arg(1)->Arg(2)->UseManualTime();

std::vector<uint32_t> shuffled_names()
{
    std::vector<uint32_t> names(NAME_COUNT);
    for (uint32_t i = 0; i < NAME_COUNT; ++i)
        names[i] = i + 1;
    std::shuffle(names.begin(), names.end(), std::mt19937(9));
    return names;
}

/* Binds of names the context's cache holds (each bound before). */
void BM_gles_bind_buffer(benchmark::State &state)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    const std::vector<uint32_t> names = shuffled_names();
    for (int pass = 0; pass < 2; ++pass) /* the second pass runs out the cache's bypass */
        for (uint32_t name : names)
            glBindBuffer(GL_ARRAY_BUFFER, name);
    size_t i = 0;
    for (auto _ : state) {
        glBindBuffer(GL_ARRAY_BUFFER, names[i]);
        if (++i == names.size())
            i = 0;
    }
}
BENCHMARK(BM_gles_bind_buffer);

void BM_unordered_map_bind(benchmark::State &state)
{
    const std::vector<uint32_t> names = shuffled_names();
    std::vector<cutils_refcount> objects(names.size(), cutils_refcount{ nullptr, 1 });
    std::unordered_map<uint32_t, void *> map;
    for (size_t k = 0; k < names.size(); ++k)
        map[names[k]] = &objects[k];
    cutils_refcount *bound = &objects[0];
    cutils_refcount_retain(bound);
    size_t i = 0;
    for (auto _ : state) {
        cutils_refcount *found = static_cast<cutils_refcount *>(map.find(names[i])->second);
        cutils_refcount_retain(found);
        cutils_refcount_release(bound);
        bound = found;
        benchmark::DoNotOptimize(bound);
        if (++i == names.size())
            i = 0;
    }
}
BENCHMARK(BM_unordered_map_bind);

std::string baseline_of(const std::string &name)
{
    if (name.rfind("BM_gles_buffer_sub_data/", 0) == 0)
        return "BM_memcpy/manual_time";
    if (name == "BM_gles_bind_buffer")
        return "BM_unordered_map_bind";
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "its peer", 26, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
