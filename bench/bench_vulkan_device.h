/* What the Vulkan benchmarks stand on: the simulated kernel device behind
 * the kernel interface, an instance, its one physical device and a device
 * with one queue, and the run that reports each row against its peer. */
#ifndef ZUNO_BENCH_VULKAN_DEVICE_H
#define ZUNO_BENCH_VULKAN_DEVICE_H

#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "bench/bench_ratio.h"
#include "vulkan/tests/vk_sim_device.h"

struct bench_vulkan {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
};

/* Puts the simulator in place and opens everything: false on a failure. */
static inline bool bench_vulkan_open(bench_vulkan *v)
{
    return vk_sim_device_open(&v->instance, &v->physical_device, &v->device);
}

static inline void bench_vulkan_close(bench_vulkan *v)
{
    vkDestroyDevice(v->device, nullptr);
    vkDestroyInstance(v->instance, nullptr);
}

/* A resettable command pool and one primary command buffer from it: false
 * on a failure. */
static inline bool bench_vulkan_command_buffer(VkDevice device, VkCommandPool *pool, VkCommandBuffer *cmd)
{
    VkCommandPoolCreateInfo cpi = {};
    cpi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    if (vkCreateCommandPool(device, &cpi, nullptr, pool) != VK_SUCCESS)
        return false;
    VkCommandBufferAllocateInfo cai = {};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = *pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    return vkAllocateCommandBuffers(device, &cai, cmd) == VK_SUCCESS;
}

/* Memory for `req` from its first allowed type: false on a failure. */
static inline bool bench_vulkan_allocate(VkDevice device, const VkMemoryRequirements &req, VkDeviceMemory *memory)
{
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = (uint32_t)__builtin_ctz(req.memoryTypeBits);
    return vkAllocateMemory(device, &ai, nullptr, memory) == VK_SUCCESS;
}

/* A pool of `sizes` holding one set of each of the `count` layouts, and
 * those sets: false on a failure. */
static inline bool bench_vulkan_descriptor_sets(VkDevice device, const VkDescriptorPoolSize *sizes,
                                                uint32_t size_count, const VkDescriptorSetLayout *layouts,
                                                uint32_t count, VkDescriptorPool *pool, VkDescriptorSet *sets)
{
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = count;
    pi.poolSizeCount = size_count;
    pi.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(device, &pi, nullptr, pool) != VK_SUCCESS)
        return false;
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = *pool;
    ai.descriptorSetCount = count;
    ai.pSetLayouts = layouts;
    return vkAllocateDescriptorSets(device, &ai, sets) == VK_SUCCESS;
}

/* The recording benchmarks' peer: `count` copies of `bytes` bytes, each
 * into the next piece of one arena as a bump allocation hands it out. */
static inline void bench_vulkan_memcpy_bump(benchmark::State &state, size_t bytes, uint32_t count)
{
    std::vector<uint8_t> from(bytes, 3), arena((size_t)count * bytes + 64);
    for (auto _ : state) {
        uint8_t *cursor = arena.data();
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t *p = cursor;
            cursor += bytes;
            benchmark::DoNotOptimize(cursor);
            memcpy(p, from.data(), bytes);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

/* Runs the registered benchmarks with each row's ratio to its peer: the
 * program's exit status. */
static inline int bench_vulkan_run(int argc, char **argv, bench_ratio_reporter::baseline_fn baseline,
                                   int name_width)
{
    return bench_ratio_run(argc, argv, baseline, "peer", name_width, 6);
}

#endif
