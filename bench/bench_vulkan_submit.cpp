/* Vulkan submission and recording beside their peers: one empty command
 * buffer submitted with a fence and waited for, against the bare GPU
 * command round trip of command marshalling on the same device context;
 * and a reservation and commit of a 272-byte GPU request in command memory
 * against a bare bump-pointer pair, 200 a run over one 64 KiB block whose
 * cursor both rewind to its start (a new block comes once per 240 requests
 * and is the allocator's cost, not the pair's). The program ends with each row's time as a
 * multiple of its peer's. */
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "bench/bench_gpu_round_trip.h"
#include "bench/bench_ratio.h"
#include "bench/bench_vulkan_device.h"
#include "vulkan/src/zuno_vulkan_command.h"

static VkDevice bench_device;

enum { PAIRS = 200, REQUEST = 272 };

static void BM_cmar_gpu_round_trip(benchmark::State &state)
{
    bench_gpu_round_trip(state, vkp_device_from_handle(bench_device)->context.context);
}

static void BM_vk_empty_submit(benchmark::State &state)
{
    VkQueue queue;
    vkGetDeviceQueue(bench_device, 0, 0, &queue);
    VkCommandPoolCreateInfo pci = {};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    VkCommandPool pool;
    vkCreateCommandPool(bench_device, &pci, nullptr, &pool);
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb;
    vkAllocateCommandBuffers(bench_device, &ai, &cb);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cb, &bi);
    vkEndCommandBuffer(cb);
    VkFenceCreateInfo fci = {};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence;
    vkCreateFence(bench_device, &fci, nullptr, &fence);
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    for (auto _ : state) {
        if (vkQueueSubmit(queue, 1, &submit, fence) != VK_SUCCESS ||
            vkWaitForFences(bench_device, 1, &fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS) {
            state.SkipWithError("submission failed");
            break;
        }
        vkResetFences(bench_device, 1, &fence);
    }
    state.SetItemsProcessed(state.iterations());
    vkDestroyFence(bench_device, fence, nullptr);
    vkDestroyCommandPool(bench_device, pool, nullptr);
}

/* The peer pair: a reserve that aligns a cursor and checks what remains,
 * and a commit that moves it, as calls of their own. */
struct bench_bump {
    uint8_t *cursor;
    uint64_t remaining;
};

__attribute__((noinline)) static uint8_t *bench_bump_reserve(bench_bump *b, uint32_t size,
                                                             uint32_t alignment)
{
    const uint64_t gap = (0 - reinterpret_cast<uintptr_t>(b->cursor)) & (alignment - 1);
    if (gap + size > b->remaining)
        abort();
    b->cursor += gap;
    b->remaining -= gap;
    return b->cursor;
}

__attribute__((noinline)) static void bench_bump_commit(bench_bump *b, uint8_t *write)
{
    b->remaining -= static_cast<uint64_t>(write - b->cursor);
    b->cursor = write;
}

static void BM_bump_pair(benchmark::State &state)
{
    alignas(64) static uint8_t block[VKP_COMMAND_GPU_BLOCK];
    for (auto _ : state) {
        bench_bump b = { block, sizeof(block) };
        for (int i = 0; i < PAIRS; ++i) {
            uint8_t *write = bench_bump_reserve(&b, REQUEST, 64);
            benchmark::DoNotOptimize(write);
            bench_bump_commit(&b, write + REQUEST);
        }
    }
    state.SetItemsProcessed(state.iterations() * PAIRS);
}

static void BM_job_reserve_commit(benchmark::State &state)
{
    vkp_device *device = vkp_device_from_handle(bench_device);
    vkp_command_memory memory = {};
    if (vkp_command_memory_init(&memory, device) != VKP_OK) {
        state.SkipWithError("no command memory");
        return;
    }
    vkp_job_request request = {};
    request.gpu = { REQUEST, 64, 0, {} };
    vkp_job_builder first;
    vkp_job_builder_init(&first, &memory, device);
    if (vkp_job_reserve(&first, &request, nullptr) != VKP_OK)
        abort();
    const vkp_command_memory_gpu start = memory.gpu;
    for (auto _ : state) {
        for (int i = 0; i < PAIRS; ++i) {
            vkp_job_builder builder;
            vkp_job_builder_init(&builder, &memory, device);
            if (vkp_job_reserve(&builder, &request, nullptr) != VKP_OK)
                abort();
            benchmark::DoNotOptimize(builder.gpu);
            builder.gpu += REQUEST;
            vkp_job_commit(&builder);
        }
        memory.gpu.cursor = start.cursor;
        memory.gpu.remaining = start.remaining;
        memory.gpu.ring[0] = start.ring[0];
    }
    state.SetItemsProcessed(state.iterations() * PAIRS);
    vkp_command_memory_term(&memory);
}

BENCHMARK(BM_cmar_gpu_round_trip);
BENCHMARK(BM_vk_empty_submit);
BENCHMARK(BM_bump_pair);
BENCHMARK(BM_job_reserve_commit);

static std::string bench_baseline(const std::string &name)
{
    if (name == "BM_vk_empty_submit")
        return "BM_cmar_gpu_round_trip";
    if (name == "BM_job_reserve_commit")
        return "BM_bump_pair";
    return "";
}

int main(int argc, char **argv)
{
    bench_vulkan v;
    if (!bench_vulkan_open(&v))
        return 1;
    bench_device = v.device;

    const int status = bench_vulkan_run(argc, argv, bench_baseline, 24);

    bench_vulkan_close(&v);
    return status;
}
