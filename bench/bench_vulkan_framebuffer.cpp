/* The framebuffer descriptor write that every subpass begin runs for every
 * view: a 4-target framebuffer with a depth/stencil attachment and its tiler
 * records, written from the prepared state (with the clear colours packed
 * once per begin, and packing them itself), beside a memcpy of the same
 * number of bytes. The program ends with each write's time as a multiple of
 * the copy's. */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

vkp_meta_device_state bench_meta;
vkp_meta_framebuffer_state bench_state;
vkp_meta_framebuffer_desc bench_desc;
vkp_meta_surface_layer bench_layers[5];
uint8_t *bench_memory;
size_t bench_written;
const size_t BENCH_MEMORY = 16384;

uint8_t *aligned_block()
{
    return static_cast<uint8_t *>(aligned_alloc(4096, BENCH_MEMORY));
}

void bench_setup()
{
    vkp_meta_attachment_desc colors[4] = {};
    for (vkp_meta_attachment_desc &c : colors) {
        c.format = vkp_format_from_vk(VK_FORMAT_R8G8B8A8_UNORM);
        c.present = 1;
        c.stencil_store = 1;
        c.load = 1;
        c.resolve_target = c.tile_alias = VKP_META_NO_TARGET;
    }
    vkp_meta_attachment_desc ds = {};
    ds.format = vkp_format_from_vk(VK_FORMAT_D24_UNORM_S8_UINT);
    ds.present = 1;
    ds.load = ds.stencil_load = 1;
    ds.resolve_target = ds.tile_alias = VKP_META_NO_TARGET;
    vkp_meta_framebuffer_build(&bench_state, &bench_meta, 4, colors, &ds, 4, 0);
    bench_state.variant = VKP_FB_VARIANT_JIT;
    for (uint32_t i = 0; i < 5; ++i)
        bench_layers[i] = { 0x100000ull * (i + 1), 1024, 1 << 20, 0, 0, 0 };
    bench_desc.width = 1920;
    bench_desc.height = 1080;
    const uint32_t bounds[4] = { 0, 0, 1919, 1079 };
    memcpy(bench_desc.bounds, bounds, sizeof(bounds));
    for (uint32_t i = 0; i < 4; ++i) {
        bench_desc.colors[i].layers = &bench_layers[i];
        bench_desc.colors[i].layout_kind = 1;
        bench_desc.clear.color[i][0] = 0x3F800000u;
    }
    bench_desc.depth.layers = bench_desc.stencil.layers = &bench_layers[4];
    bench_desc.clear.depth = 1.0f;
    bench_memory = aligned_block();
    vkp_job_builder builder = {};
    builder.gpu = bench_memory;
    vkp_meta_framebuffer_out out;
    vkp_meta_framebuffer_write(&bench_state, &bench_meta, &bench_desc, &builder, &out, 0, 0, 0);
    bench_written = (size_t)(builder.gpu - bench_memory);
}

void BM_memcpy_written_bytes(benchmark::State &state)
{
    std::vector<uint8_t> source(bench_written, 0x5A);
    for (auto _ : state) {
        memcpy(bench_memory, source.data(), bench_written);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bench_written);
}

void write_loop(benchmark::State &state, const vkp_meta_framebuffer_desc *desc)
{
    vkp_meta_framebuffer_out out;
    for (auto _ : state) {
        vkp_job_builder builder = {};
        builder.gpu = bench_memory;
        vkp_meta_framebuffer_write(&bench_state, &bench_meta, desc, &builder, &out, 0, 0, 0);
        benchmark::DoNotOptimize(out.tagged_fbd);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bench_written);
}

/* Each view of a begin: the clear colours were packed once for the begin. */
void BM_framebuffer_write(benchmark::State &state)
{
    vkp_meta_framebuffer_desc packed = bench_desc;
    vkp_meta_framebuffer_pack_clears(&bench_state, &packed);
    write_loop(state, &packed);
}

/* A write that packs the four clear colours itself. */
void BM_framebuffer_write_packing(benchmark::State &state)
{
    write_loop(state, &bench_desc);
}

BENCHMARK(BM_memcpy_written_bytes);
BENCHMARK(BM_framebuffer_write);
BENCHMARK(BM_framebuffer_write_packing);

std::string bench_baseline(const std::string &name)
{
    return name.compare(0, 20, "BM_framebuffer_write") == 0 ? "BM_memcpy_written_bytes" : "";
}

} // namespace

int main(int argc, char **argv)
{
    bench_setup();
    const int status = bench_ratio_run(argc, argv, bench_baseline, "memcpy", 24, 6);
    free(bench_memory);
    return status;
}
