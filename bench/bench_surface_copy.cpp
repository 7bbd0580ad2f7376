/* The copy engine's fast path beside memcpy of the same bytes: linear to
 * tiled and tiled to linear copies of a 4096 x 4096 RGBA8 image, and an
 * RGBA8 to BGRA8 conversion between linear images. The copies are bound by
 * memory bandwidth, so the numbers read as ratios against the memcpy row of
 * the same run; the program prints those ratios at the end. */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "surface/include/zuno_cobj_copy.h"

namespace {

const uint32_t kSide = 4096;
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

cobj_image_desc linear_desc(uint8_t *p, uint32_t order)
{
    cobj_image_desc d{};
    d.address = (uint64_t)(uintptr_t)p;
    d.element_step_bits = 32;
    d.row_pitch_bits = (int32_t)(kSide * 4 * 8);
    d.format = cobj_format_make(COBJ_KIND_NATIVE, 187, order, COBJ_LAYOUT_LINEAR);
    return d;
}

cobj_image_desc tiled_desc(uint8_t *p)
{
    cobj_image_desc d{};
    d.address = (uint64_t)(uintptr_t)p;
    d.element_step_bits = 256 * 32;
    d.row_pitch_bits = (int32_t)((kSide / 16) * 1024 * 8);
    d.format = cobj_format_make(COBJ_KIND_NATIVE, 187, 0, COBJ_LAYOUT_TILED);
    return d;
}

void run_copy(benchmark::State &state, const cobj_image_desc &dst, const cobj_image_desc &src)
{
    const cobj_region reg = {0, 0, 0, kSide, kSide, 1};
    const cobj_origin3 org = {0, 0, 0};
    for (auto _ : state) {
        if (cobj_image_copy_fast(&dst, &org, &src, &reg) != 0) {
            state.SkipWithError("fast path refused the copy");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

void BM_memcpy(benchmark::State &state)
{
    bench_buffers &b = buffers();
    for (auto _ : state) {
        memcpy(b.b, b.a, kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

void BM_linear_to_tiled(benchmark::State &state)
{
    bench_buffers &b = buffers();
    run_copy(state, tiled_desc(b.b), linear_desc(b.a, 0));
}

void BM_tiled_to_linear(benchmark::State &state)
{
    bench_buffers &b = buffers();
    run_copy(state, linear_desc(b.b, 0), tiled_desc(b.a));
}

void BM_rgba_to_bgra(benchmark::State &state)
{
    bench_buffers &b = buffers();
    run_copy(state, linear_desc(b.b, 4), linear_desc(b.a, 0));
}

BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_linear_to_tiled)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_tiled_to_linear)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_rgba_to_bgra)->Unit(benchmark::kMillisecond)->MinTime(1.0);

/* The console report, then each copy's time as a multiple of memcpy's. */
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
        auto base = times_.find("BM_memcpy/min_time:1.000");
        if (base == times_.end() || base->second <= 0)
            return;
        for (const auto &t : times_)
            fprintf(stdout, "ratio %-32s %.2f x memcpy\n", t.first.c_str(), t.second / base->second);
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
