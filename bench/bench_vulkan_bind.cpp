/* Binding state beside memcpy. Binding two descriptor sets with two dynamic
 * offsets and merging a stage's tables for a layout of 2 sets x 8 bindings,
 * against a memcpy of the merged bytes (the same binds again, which reuse
 * the tables merged before, and binds with new offsets or of rewritten
 * sets, which do not); and 10,000 vkCmdPushConstants of 64
 * bytes into a command buffer begun each run (begin and end untimed),
 * against a memcpy of the bytes with one bump allocation each (and, to show
 * what the call boundary alone costs, that peer behind an out-of-line
 * call). */
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/bench_vulkan_device.h"
#include "vulkan/src/zuno_vulkan_command.h"

enum { PUSHES = 10000, PUSH_BYTES = 64 };

namespace {

struct bind_bench {
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorSetLayout layouts[2] = {};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet sets[2] = {};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    uint64_t merged_bytes = 0;
};

bind_bench bench;

/* Eight bindings per set: samplers, textures, storage images, uniform
 * buffers (one dynamic) and storage buffers. */
bool open_bindings(VkDevice device)
{
    bench.device = device;
    static const VkDescriptorType types[8] = {
        VK_DESCRIPTOR_TYPE_SAMPLER,        VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
        VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,  VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    };
    VkDescriptorSetLayoutBinding b[8] = {};
    for (uint32_t i = 0; i < 8; ++i)
        b[i] = { i, types[i], 1, VK_SHADER_STAGE_ALL, nullptr };
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 8;
    li.pBindings = b;
    for (VkDescriptorSetLayout &l : bench.layouts)
        if (vkCreateDescriptorSetLayout(device, &li, nullptr, &l) != VK_SUCCESS)
            return false;
    VkDescriptorPoolSize sizes[6] = { { VK_DESCRIPTOR_TYPE_SAMPLER, 2 },
                                      { VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4 },
                                      { VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2 },
                                      { VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4 },
                                      { VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2 },
                                      { VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2 } };
    if (!bench_vulkan_descriptor_sets(device, sizes, 6, bench.layouts, 2, &bench.pool, bench.sets))
        return false;
    const VkPushConstantRange range = { VK_SHADER_STAGE_ALL, 0, 128 };
    VkPipelineLayoutCreateInfo pli = {};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 2;
    pli.pSetLayouts = bench.layouts;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(device, &pli, nullptr, &bench.layout) != VK_SUCCESS)
        return false;
    const vkp_stage_resource_map &map = vkp_pipeline_layout_from_handle(bench.layout)->maps.maps[0];
    for (const vkp_class_merge &m : map.merge)
        bench.merged_bytes += m.table_size;
    return bench_vulkan_command_buffer(device, &bench.command_pool, &bench.cmd);
}

void close_bindings()
{
    vkDestroyCommandPool(bench.device, bench.command_pool, nullptr);
    vkDestroyPipelineLayout(bench.device, bench.layout, nullptr);
    vkDestroyDescriptorPool(bench.device, bench.pool, nullptr);
    for (VkDescriptorSetLayout l : bench.layouts)
        vkDestroyDescriptorSetLayout(bench.device, l, nullptr);
}

/* The recorder's own draw state stands in: binds and the merge write into
 * job memory carved from these buffers. */
alignas(64) uint8_t gpu_memory[16384];
alignas(8) uint8_t host_memory[1024];

enum bind_change { SAME_BINDS, NEW_OFFSETS, WRITTEN_SETS };

/* Binds the two sets and merges the stage's tables per iteration; with a
 * change, what the merge reads differs every time, so nothing of an
 * earlier merge is reused: new dynamic offsets (the buffer tables are
 * merged again) or sets written since the last bind (every table is). */
void bind_and_merge(benchmark::State &state, bind_change change)
{
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(bench.cmd, &begin);
    vkp_command_recorder *recorder = vkp_command_buffer_from_handle(bench.cmd)->recorder;
    vkp_draw_state *draw = &recorder->draw;
    const vkp_stage_resource_maps *maps = &vkp_pipeline_layout_from_handle(bench.layout)->maps;
    vkp_descriptor_set *sets[2] = { vkp_descriptor_set_from_handle(bench.sets[0]),
                                    vkp_descriptor_set_from_handle(bench.sets[1]) };
    uint32_t offsets[2] = { 256, 512 };
    vkp_job_builder builder = {};
    for (auto _ : state) {
        builder.host = host_memory;
        builder.gpu = gpu_memory;
        if (change == WRITTEN_SETS) {
            /* What a descriptor write does to a set besides its bytes. */
            ++sets[0]->generation;
            ++sets[1]->generation;
        } else if (change == NEW_OFFSETS) {
            offsets[0] ^= 256;
            offsets[1] ^= 256;
        }
        for (uint32_t n = 0; n < 2; ++n)
            vkp_bind_descriptor_set(draw, VKP_BIND_POINT_GRAPHICS, maps, n, sets[n], offsets + n, 1,
                                    &builder);
        vkp_resource_tables_merge(&draw->tables[0], &maps->maps[0], &builder, draw,
                                  VKP_BIND_POINT_GRAPHICS);
        benchmark::DoNotOptimize(builder.gpu);
    }
    vkEndCommandBuffer(bench.cmd);
    state.counters["merged_bytes"] = (double)bench.merged_bytes;
}

void BM_bind_and_merge(benchmark::State &state)
{
    bind_and_merge(state, SAME_BINDS);
}

/* Arg 0: new offsets; arg 1: written sets. */
void BM_bind_and_merge_changed(benchmark::State &state)
{
    bind_and_merge(state, state.range(0) == 1 ? WRITTEN_SETS : NEW_OFFSETS);
}

void BM_memcpy_merged(benchmark::State &state)
{
    std::vector<uint8_t> from(bench.merged_bytes, 1), to(bench.merged_bytes);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["merged_bytes"] = (double)bench.merged_bytes;
}

void BM_push_constants(benchmark::State &state)
{
    uint8_t data[PUSH_BYTES];
    memset(data, 7, sizeof(data));
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    for (auto _ : state) {
        /* Beginning and ending the recording is not what is measured. */
        state.PauseTiming();
        vkResetCommandBuffer(bench.cmd, 0);
        vkBeginCommandBuffer(bench.cmd, &begin);
        state.ResumeTiming();
        for (uint32_t i = 0; i < PUSHES; ++i)
            vkCmdPushConstants(bench.cmd, bench.layout, VK_SHADER_STAGE_ALL,
                               (i % 2) * PUSH_BYTES, PUSH_BYTES, data);
        state.PauseTiming();
        const VkResult r = vkEndCommandBuffer(bench.cmd);
        state.ResumeTiming();
        if (r != VK_SUCCESS) {
            state.SkipWithError("recording failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * PUSHES);
}

void BM_memcpy_bump(benchmark::State &state)
{
    uint8_t data[PUSH_BYTES];
    memset(data, 7, sizeof(data));
    std::vector<uint8_t> arena((size_t)PUSHES * PUSH_BYTES + 64);
    for (auto _ : state) {
        uint8_t *cursor = arena.data();
        for (uint32_t i = 0; i < PUSHES; ++i) {
            uint8_t *p = cursor;
            cursor += PUSH_BYTES;
            benchmark::DoNotOptimize(cursor);
            memcpy(p, data, PUSH_BYTES);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PUSHES);
}

/* The peer's work behind one call that cannot be inlined, as an entry
 * point is reached: the floor any call-based push stands on. */
__attribute__((noinline)) void copy_and_bump(uint8_t **cursor, const void *data)
{
    uint8_t *p = *cursor;
    *cursor += PUSH_BYTES;
    memcpy(p, data, PUSH_BYTES);
}
void (*volatile copy_and_bump_call)(uint8_t **, const void *) = copy_and_bump;

void BM_memcpy_bump_behind_call(benchmark::State &state)
{
    uint8_t data[PUSH_BYTES];
    memset(data, 7, sizeof(data));
    std::vector<uint8_t> arena((size_t)PUSHES * PUSH_BYTES + 64);
    void (*call)(uint8_t **, const void *) = copy_and_bump_call;
    for (auto _ : state) {
        uint8_t *cursor = arena.data();
        for (uint32_t i = 0; i < PUSHES; ++i)
            call(&cursor, data);
        benchmark::DoNotOptimize(cursor);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PUSHES);
}

std::string baseline(const std::string &name)
{
    if (name.rfind("BM_bind_and_merge", 0) == 0)
        return "BM_memcpy_merged";
    if (name == "BM_push_constants" || name == "BM_memcpy_bump_behind_call")
        return "BM_memcpy_bump";
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    bench_vulkan v;
    if (!bench_vulkan_open(&v) || !open_bindings(v.device))
        return 1;
    benchmark::RegisterBenchmark("BM_bind_and_merge", BM_bind_and_merge);
    benchmark::RegisterBenchmark("BM_bind_and_merge_changed", BM_bind_and_merge_changed)->Arg(0)->Arg(1);
    benchmark::RegisterBenchmark("BM_memcpy_merged", BM_memcpy_merged);
    benchmark::RegisterBenchmark("BM_push_constants", BM_push_constants);
    benchmark::RegisterBenchmark("BM_memcpy_bump", BM_memcpy_bump);
    benchmark::RegisterBenchmark("BM_memcpy_bump_behind_call", BM_memcpy_bump_behind_call);
    const int status = bench_vulkan_run(argc, argv, baseline, 20);
    close_bindings();
    bench_vulkan_close(&v);
    return status;
}
