/* The internal programs' cost beside its peers: vkCreateDevice and
 * vkDestroyDevice with the 66 library programs linked against the same pair
 * with their registration skipped, and a lookup in a device's internal
 * program cache against a std::unordered_map under a mutex. The program
 * ends with each row's time as a multiple of its peer's. */
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <string>
#include <unordered_map>

#include "bench/bench_ratio.h"
#include "bench/bench_vulkan_device.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/src/zuno_vulkan_priv.h"

// Times two pairs of rows: creating and destroying a device with and without registration of the
// internal programs, and finding a program in a live device's cache and in a locked map. main
// opens a shared device first and keeps its handles in two statics, which the rows read only once
// bench_vulkan_run starts them. The first pair makes its own devices from the physical device;
// both lookup rows read the shared device's cache, so that device is closed after the run.
static VkPhysicalDevice bench_pd;
static VkDevice bench_device;

static void device_pair(benchmark::State &state, uint8_t skip)
{
    const VkDeviceCreateInfo dci = vk_sim_device_info();
    // The flag is a global, so it is put back to 0 after the loop. A failed create leaves by
    // break, not return, so that the reset still runs.
    vkpp_skip_registration = skip;
    for (auto _ : state) {
        VkDevice device;
        if (vkCreateDevice(bench_pd, &dci, nullptr, &device) != VK_SUCCESS) {
            state.SkipWithError("vkCreateDevice failed");
            break;
        }
        vkDestroyDevice(device, nullptr);
    }
    vkpp_skip_registration = 0;
}

static void BM_device_without_programs(benchmark::State &state) { device_pair(state, 1); }
static void BM_device_with_programs(benchmark::State &state) { device_pair(state, 0); }

static void BM_map_lookup(benchmark::State &state)
{
    std::unordered_map<uint64_t, void *> map;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    vkp_internal_program_cache *cache = vkp_device_from_handle(bench_device)->context.programCache;
    // Filled before timing with the pointers the cache itself returns, so both lookup rows find
    // the same values for the same keys.
    for (uint64_t id = 0; id < VKP_INTERNAL_SHADER_COUNT; ++id)
        map[id] = vkp_internal_program_cache_lookup(cache, id);
    uint64_t key = 0;
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        auto it = map.find(key);
        void *found = it == map.end() ? nullptr : it->second;
        pthread_mutex_unlock(&mutex);
        benchmark::DoNotOptimize(found);
        // Wraps by a compare, which keeps a division out of the timed loop: with a count of 3 the
        // keys run 0, 1, 2, 0.
        key = key + 1 == VKP_INTERNAL_SHADER_COUNT ? 0 : key + 1;
    }
}

static void BM_cache_lookup(benchmark::State &state)
{
    vkp_internal_program_cache *cache = vkp_device_from_handle(bench_device)->context.programCache;
    uint64_t key = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vkp_internal_program_cache_lookup(cache, key));
        key = key + 1 == VKP_INTERNAL_SHADER_COUNT ? 0 : key + 1;
    }
}

BENCHMARK(BM_device_without_programs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_device_with_programs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_map_lookup);
BENCHMARK(BM_cache_lookup);

static std::string bench_baseline(const std::string &name)
{
    if (name == "BM_device_with_programs")
        return "BM_device_without_programs";
    if (name == "BM_cache_lookup")
        return "BM_map_lookup";
    return "";
}

int main(int argc, char **argv)
{
    bench_vulkan v;
    if (!bench_vulkan_open(&v))
        return 1;
    bench_pd = v.physical_device;
    bench_device = v.device;

    const int status = bench_vulkan_run(argc, argv, bench_baseline, 28);

    bench_vulkan_close(&v);
    return status;
}
