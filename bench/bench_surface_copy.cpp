/* The copy engine's fast path beside memcpy of the same bytes: linear to
 * tiled and tiled to linear copies of square RGBA8 images, and an RGBA8 to
 * BGRA8 conversion between linear images, at 4096 x 4096 (bound by memory
 * bandwidth), at 1024 x 1024 (in the last-level cache, with a power-of-two
 * pitch: the rows of a tile compete for one first-level cache set) and at
 * 256 x 256 (in cache, bound by the kernels); and the view
 * copy entry point between surfaces beside the kernel on the same memory.
 * The numbers read as ratios against the memcpy row of the same size and
 * run; the program prints those ratios at the end. */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench/bench_ratio.h"
#include "surface/include/zuno_cobj_copy.h"
#include "base/zuno_base_platform.h"
#include "common_context/zuno_cctx.h"
#include "platform/sim/zuno_sim.h"
#include "surface/include/zuno_cobj_surface.h"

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

#define BENCH_SIDES ->Arg(4096)->Arg(1024)->Arg(256)->Unit(benchmark::kMicrosecond)->MinTime(1.0)
BENCHMARK(BM_memcpy) BENCH_SIDES;
BENCHMARK(BM_linear_to_tiled) BENCH_SIDES;
BENCHMARK(BM_tiled_to_linear) BENCH_SIDES;
BENCHMARK(BM_rgba_to_bgra) BENCH_SIDES;

/* cobj_surface_view_copy between a linear and a tiled surface of the same
 * size on the simulated device, beside the fast-path kernel run on the same
 * mapped memory: the difference is the entry point's own cost (bounds,
 * mapping, cache maintenance, stamping). */
struct view_bench {
    cctx_context *ctx = nullptr;
    cobj_surface_template *linear = nullptr;
    cobj_surface_template *tiled = nullptr;
};

view_bench *view_bench_get()
{
    static view_bench *vb = nullptr;
    if (vb)
        return vb->linear && vb->tiled ? vb : nullptr;
    vb = new view_bench;
    base_platform_set_ops(zuno_sim_ops());
    cctx_context *ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
    if (!ctx || !base_context_create(&ctx->base, 1))
        return nullptr;
    cmem_cctx_channels_init(ctx);
    if (!cmem_cctx_init(ctx) || !cobj_module_init(ctx))
        return nullptr;
    vb->ctx = ctx;
    vb->linear = cobj_surface_template_create(ctx, 0xf, kSide, kSide, 1,
                                              cobj_format_make(COBJ_KIND_NATIVE, 187, 0, COBJ_LAYOUT_LINEAR), 0);
    vb->tiled = cobj_surface_template_create(ctx, 0xf, kSide, kSide, 1,
                                             cobj_format_make(COBJ_KIND_NATIVE, 187, 0, COBJ_LAYOUT_TILED), 0);
    return vb->linear && vb->tiled ? vb : nullptr;
}

void BM_view_copy_linear_to_tiled(benchmark::State &state)
{
    view_bench *vb = view_bench_get();
    if (!vb) {
        state.SkipWithError("no surfaces");
        return;
    }
    cobj_surface_view src, dst;
    cobj_surface_view_init(&src, vb->linear->current);
    cobj_surface_view_init(&dst, vb->tiled->current);
    for (auto _ : state) {
        if (cobj_surface_view_copy(&dst, &src) != 0) {
            state.SkipWithError("view copy failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    cobj_surface_view_term(&src);
    cobj_surface_view_term(&dst);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

void BM_view_kernel_linear_to_tiled(benchmark::State &state)
{
    view_bench *vb = view_bench_get();
    cobj_image_desc sd, dd;
    cobj_surface_mapping *ms = nullptr, *md = nullptr;
    if (!vb || cobj_surface_instance_map_whole_plane(vb->linear->current, 0, &sd, &ms) != 0 ||
        cobj_surface_instance_map_whole_plane(vb->tiled->current, 0, &dd, &md) != 0) {
        cobj_surface_unmap(ms);
        state.SkipWithError("no surfaces");
        return;
    }
    run_copy(state, dd, sd);
    cobj_surface_unmap(md);
    cobj_surface_unmap(ms);
}

/* Arg 4096 names the side, so the report pairs them with memcpy of 4096. */
BENCHMARK(BM_view_copy_linear_to_tiled)->Arg(4096)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_view_kernel_linear_to_tiled)->Arg(4096)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

/* Each copy's time as a multiple of memcpy's of the same size:
 * "BM_name/side/min_time:..." against "BM_memcpy/side/...". */
std::string bench_memcpy_baseline(const std::string &name)
{
    const size_t slash = name.find('/');
    if (slash == std::string::npos || name.compare(0, slash, "BM_memcpy") == 0)
        return std::string();
    return "BM_memcpy" + name.substr(slash);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio_reporter reporter(bench_memcpy_baseline, "memcpy", 40, 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
