/* The copy engine's fast path beside memcpy of the same bytes: linear to
 * tiled and tiled to linear copies of square RGBA8 images, and an RGBA8 to
 * BGRA8 conversion between linear images, at 4096 x 4096 (bound by memory
 * bandwidth) and at 256 x 256 (in cache, bound by the kernels). The numbers
 * read as ratios against the memcpy row of the same size and run; the
 * program prints those ratios at the end. */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "surface/include/zuno_cobj_copy.h"

namespace {

const uint32_t kSide = 4096; /* the largest side measured */
const size_t kBytes = (size_t)kSide * kSide * 4;

struct bench_buffers {
    uint8_t *a = nullptr;
    uint8_t *b = nullptr;
};

bench_buffers &buffers()
{
    static bench_buffers bufs;
    if (!bufs.a) {
        bufs.a = static_cast<uint8_t *>(aligned_alloc(64, kBytes));
        bufs.b = static_cast<uint8_t *>(aligned_alloc(64, kBytes));
        for (size_t i = 0; i < kBytes; ++i)
            bufs.a[i] = (uint8_t)(i * 13);
        memset(bufs.b, 0, kBytes);
    }
    return bufs;
}

cobj_image_desc linear_desc(uint8_t *p, uint32_t order, uint32_t side)
{
    cobj_image_desc d{};
    d.address = (uint64_t)(uintptr_t)p;
    d.element_step_bits = 32;
    d.row_pitch_bits = (int32_t)(side * 4 * 8);
    d.format = cobj_format_make(COBJ_KIND_NATIVE, 187, order, COBJ_LAYOUT_LINEAR);
    return d;
}

cobj_image_desc tiled_desc(uint8_t *p, uint32_t side)
{
    cobj_image_desc d{};
    d.address = (uint64_t)(uintptr_t)p;
    d.element_step_bits = 256 * 32;
    d.row_pitch_bits = (int32_t)((side / 16) * 1024 * 8);
    d.format = cobj_format_make(COBJ_KIND_NATIVE, 187, 0, COBJ_LAYOUT_TILED);
    return d;
}

void run_copy(benchmark::State &state, const cobj_image_desc &dst, const cobj_image_desc &src)
{
    const uint32_t side = (uint32_t)state.range(0);
    const size_t bytes = (size_t)side * side * 4;
    const cobj_region reg = {0, 0, 0, side, side, 1};
    const cobj_origin3 org = {0, 0, 0};
    for (auto _ : state) {
        if (cobj_image_copy_fast(&dst, &org, &src, &reg) != 0) {
            state.SkipWithError("fast path refused the copy");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

void BM_memcpy(benchmark::State &state)
{
    bench_buffers &b = buffers();
    const uint32_t side = (uint32_t)state.range(0);
    const size_t bytes = (size_t)side * side * 4;
    for (auto _ : state) {
        memcpy(b.b, b.a, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

void BM_linear_to_tiled(benchmark::State &state)
{
    bench_buffers &b = buffers();
    const uint32_t side = (uint32_t)state.range(0);
    run_copy(state, tiled_desc(b.b, side), linear_desc(b.a, 0, side));
}

void BM_tiled_to_linear(benchmark::State &state)
{
    bench_buffers &b = buffers();
    const uint32_t side = (uint32_t)state.range(0);
    run_copy(state, linear_desc(b.b, 0, side), tiled_desc(b.a, side));
}

void BM_rgba_to_bgra(benchmark::State &state)
{
    bench_buffers &b = buffers();
    const uint32_t side = (uint32_t)state.range(0);
    run_copy(state, linear_desc(b.b, 4, side), linear_desc(b.a, 0, side));
}

#define BENCH_SIDES ->Arg(4096)->Arg(256)->Unit(benchmark::kMicrosecond)->MinTime(1.0)
BENCHMARK(BM_memcpy) BENCH_SIDES;
BENCHMARK(BM_linear_to_tiled) BENCH_SIDES;
BENCHMARK(BM_tiled_to_linear) BENCH_SIDES;
BENCHMARK(BM_rgba_to_bgra) BENCH_SIDES;

/* The console report, then each copy's time as a multiple of memcpy's of
 * the same size. */
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto &t : times_) {
            /* "BM_name/side/min_time:..." against "BM_memcpy/side/...". */
            const size_t slash = t.first.find('/');
            if (slash == std::string::npos || t.first.compare(0, slash, "BM_memcpy") == 0)
                continue;
            auto base = times_.find("BM_memcpy" + t.first.substr(slash));
            if (base == times_.end() || base->second <= 0)
                continue;
            fprintf(stdout, "ratio %-40s %.2f x memcpy\n", t.first.c_str(), t.second / base->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
