/* The per-draw vertex work: scanning 65536 GL_UNSIGNED_SHORT indices
 * beside a plain min/max loop over the same array; preparing a draw whose
 * vertex-input record is still valid (four buffer attributes) beside four
 * std::unordered_map finds; a cached index-range hit beside one find. The
 * report ends with the ratios. */
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_gles_context.h"
#include "bench_ratio.h"
#include "gles/src/zuno_gles_index_range.h"

namespace {

// Both scan rows walk this many 16-bit indices, 128 KiB in all, so their times per iteration
// compare directly.
constexpr uint32_t INDEX_COUNT = 65536;

// The seed is fixed, so each caller gets the same sequence and the two scan rows read equal data.
// The modulo keeps the values in 0 to 59999, so 65535, the primitive restart index of
// GL_UNSIGNED_SHORT, never occurs.
std::vector<uint16_t> random_indices()
{
    std::mt19937 rng(7);
    std::vector<uint16_t> v(INDEX_COUNT);
    for (uint16_t &i : v)
        i = (uint16_t)(rng() % 60000);
    return v;
}

void BM_plain_min_max(benchmark::State &state)
{
    const std::vector<uint16_t> indices = random_indices();
    for (auto _ : state) {
        const uint16_t *p = indices.data();
        // Makes the pointer opaque to the compiler, so the scan can't be computed once and moved
        // out of the timed loop.
        benchmark::DoNotOptimize(p);
        // The start values are the reverse extremes: the first index replaces both, whatever it
        // is.
        uint32_t lo = UINT32_MAX, hi = 0;
        for (uint32_t i = 0; i < INDEX_COUNT; ++i) {
            lo = p[i] < lo ? p[i] : lo;
            hi = p[i] > hi ? p[i] : hi;
        }
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
    }
}
BENCHMARK(BM_plain_min_max);

// The data come from the same generator as in the plain loop, and the vector is filled before the
// timing starts. The result and both bounds are kept alive so that the call's work can't be
// dropped.
void BM_gles_index_scan(benchmark::State &state)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    const std::vector<uint16_t> indices = random_indices();
    for (auto _ : state) {
        uint32_t lo, hi;
        benchmark::DoNotOptimize(glesp_index_scan(f.ctx, indices.data(), INDEX_COUNT, 2, 0, &lo, &hi));
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
    }
}
BENCHMARK(BM_gles_index_scan);

// Holds 64 keys, the multiples of 977 from 977 to 62528. The find rows look up only keys from this
// set, because they read through the iterator without comparing it with end().
std::unordered_map<uint32_t, void *> lookup_table()
{
    std::unordered_map<uint32_t, void *> map;
    for (uint32_t i = 1; i <= 64; ++i)
        map[i * 977u] = reinterpret_cast<void *>((uintptr_t)i);
    return map;
}

void BM_unordered_map_find4(benchmark::State &state)
{
    const std::unordered_map<uint32_t, void *> map = lookup_table();
    uint32_t key = 977;
    for (auto _ : state) {
        benchmark::DoNotOptimize(key);
        // Looks up 977, 1954, 2931 and 3908, one find for each of the four vertex attributes of
        // the row this is the peer of. A larger count stays valid only up to 64.
        for (uint32_t i = 0; i < 4; ++i)
            benchmark::DoNotOptimize(map.find(key * (i + 1))->second);
    }
}
BENCHMARK(BM_unordered_map_find4);

void BM_unordered_map_find(benchmark::State &state)
{
    const std::unordered_map<uint32_t, void *> map = lookup_table();
    uint32_t key = 977;
    for (auto _ : state) {
        benchmark::DoNotOptimize(key);
        benchmark::DoNotOptimize(map.find(key)->second);
    }
}
BENCHMARK(BM_unordered_map_find);

void BM_gles_prepare_draw_cached(benchmark::State &state)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    std::vector<uint8_t> bytes(4096, 1);
    GLuint names[4];
    glGenBuffers(4, names);
    for (uint32_t n = 0; n < 4; ++n) {
        // glVertexAttribPointer records the buffer bound to GL_ARRAY_BUFFER at that moment, so
        // each buffer has to be bound before its attribute is specified. Stride 0 means tightly
        // packed vec4 floats of 16 bytes: 4096 bytes hold 256 vertices, enough for the 64 drawn.
        glBindBuffer(GL_ARRAY_BUFFER, names[n]);
        glBufferData(GL_ARRAY_BUFFER, 4096, bytes.data(), GL_STATIC_DRAW);
        glEnableVertexAttribArray(n);
        glVertexAttribPointer(n, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    // Bits 0 to 3 match the four attributes enabled above; change the two together.
    const uint32_t words[4] = { 0xF, 0, 0, 0 };
    gles_vertex_state_set_program_attributes(f.ctx, words);
    gles_draw_request *request = &f.ctx->draw_request;
    uint32_t code = 0;
    // The first preparation runs untimed and sets up what the later ones reuse. No GL state
    // changes after it, which is what keeps the record valid in the loop.
    if (!gles_vertex_array_prepare_draw_arrays(f.ctx, request, 0, 64, 1, &code, 0)) {
        state.SkipWithError("no draw");
        return;
    }
    for (auto _ : state) {
        // The reset is inside the timed loop, so its cost is part of this row.
        gles_draw_request_reset(request);
        benchmark::DoNotOptimize(gles_vertex_array_prepare_draw_arrays(f.ctx, request, 0, 64, 1, &code, 0));
    }
}
BENCHMARK(BM_gles_prepare_draw_cached);

void BM_gles_index_range_hit(benchmark::State &state)
{
    bench_gles_context f;
    if (!f.ctx) {
        state.SkipWithError("no context");
        return;
    }
    const std::vector<uint16_t> indices = random_indices();
    GLuint name = 0;
    glGenBuffers(1, &name);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, name);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, INDEX_COUNT * 2, indices.data(), GL_STATIC_DRAW);
    gles_buffer_instance *instance = gles_buffer_get_bound(f.ctx, GL_ELEMENT_ARRAY_BUFFER);
    // This first lookup stays outside the timing, so that working out the range isn't measured.
    // The loop repeats exactly the same arguments and the buffer isn't written in between;
    // otherwise the row would no longer time a hit.
    if (!instance || !glesp_index_buffer_find_range(f.ctx, instance, 0, INDEX_COUNT, 2, 0)) {
        state.SkipWithError("no range");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(glesp_index_buffer_find_range(f.ctx, instance, 0, INDEX_COUNT, 2, 0));
}
BENCHMARK(BM_gles_index_range_hit);

// Names are compared whole, so renaming a benchmark means changing it here too. The peers
// themselves get an empty string.
std::string baseline_of(const std::string &name)
{
    if (name == "BM_gles_index_scan")
        return "BM_plain_min_max";
    if (name == "BM_gles_prepare_draw_cached")
        return "BM_unordered_map_find4";
    if (name == "BM_gles_index_range_hit")
        return "BM_unordered_map_find";
    return std::string();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(baseline_of, "its peer", 28, 6);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
