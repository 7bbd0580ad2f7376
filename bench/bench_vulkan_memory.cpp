/* Vulkan's allocation ground beside its peers: vkAllocateMemory and
 * vkFreeMemory of 64 KiB against the allocate/free pair of the GPU heap
 * that backs them, and 1,000 tracking-allocator host allocations with one
 * destroy against malloc and free of the same sizes. The program ends with
 * each row's time as a multiple of its peer's. */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "bench/bench_ratio.h"
#include "bench/bench_vulkan_device.h"
#include "vulkan/src/zuno_vulkan_priv.h"

static VkDevice bench_device;
static vkp_device_context *bench_dc;

enum { BURST = 1000 };
static size_t bench_sizes[BURST];

static void BM_hmem_pair(benchmark::State &state)
{
    for (auto _ : state) {
        cmem_hmem_handle h;
        cmem_hmem_alloc(&bench_dc->gpuHeapA, &h, 65536, 12);
        benchmark::DoNotOptimize(h.gpu_va);
        cmem_hmem_free(&h);
    }
}

static void BM_vk_memory_pair(benchmark::State &state)
{
    VkMemoryAllocateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.allocationSize = 65536;
    info.memoryTypeIndex = 0;
    for (auto _ : state) {
        VkDeviceMemory m;
        vkAllocateMemory(bench_device, &info, nullptr, &m);
        benchmark::DoNotOptimize(m);
        vkFreeMemory(bench_device, m, nullptr);
    }
}

static void BM_malloc_burst(benchmark::State &state)
{
    static void *blocks[BURST];
    for (auto _ : state) {
        for (int i = 0; i < BURST; ++i)
            blocks[i] = malloc(bench_sizes[i]);
        benchmark::DoNotOptimize(blocks[BURST - 1]);
        for (int i = 0; i < BURST; ++i)
            free(blocks[i]);
    }
}

static void *VKAPI_PTR bench_alloc(void *, size_t size, size_t, VkSystemAllocationScope)
{
    return malloc(size);
}

static void VKAPI_PTR bench_free(void *, void *ptr)
{
    free(ptr);
}

static void BM_tracking_burst(benchmark::State &state)
{
    const vkp_host_allocator callbacks = { bench_alloc, bench_free, nullptr,
                                           VK_SYSTEM_ALLOCATION_SCOPE_OBJECT };
    for (auto _ : state) {
        vkp_tracking_allocator a = {};
        vkp_tracking_allocator_init_host(&a, &callbacks, nullptr);
        for (int i = 0; i < BURST; ++i)
            benchmark::DoNotOptimize(vkp_tracking_allocator_alloc_host(&a, bench_sizes[i], 8));
        vkp_tracking_allocator_term(&a);
    }
}

BENCHMARK(BM_hmem_pair);
BENCHMARK(BM_vk_memory_pair);
BENCHMARK(BM_malloc_burst);
BENCHMARK(BM_tracking_burst);

static std::string bench_baseline(const std::string &name)
{
    if (name == "BM_vk_memory_pair")
        return "BM_hmem_pair";
    if (name == "BM_tracking_burst")
        return "BM_malloc_burst";
    return "";
}

int main(int argc, char **argv)
{
    for (int i = 0; i < BURST; ++i)
        bench_sizes[i] = 16 + (size_t)(i * 37 % 497);   /* 16 to 512 bytes */

    bench_vulkan v;
    if (!bench_vulkan_open(&v))
        return 1;
    bench_device = v.device;
    bench_dc = &vkp_device_from_handle(bench_device)->context;
    /* A long-lived block, as a running application always has: without it
     * every lone pair would make and give back a whole heap segment. */
    cmem_hmem_handle resident;
    if (cmem_hmem_alloc(&bench_dc->gpuHeapA, &resident, 65536, 12) != 0)
        return 1;

    const int status = bench_vulkan_run(argc, argv, bench_baseline, 24);

    cmem_hmem_free(&resident);
    bench_vulkan_close(&v);
    return status;
}
