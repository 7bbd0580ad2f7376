/* Compute pipelines beside their peers: vkCreateComputePipelines answered by
 * the pipeline cache, against hashing the same SPIR-V and entry point with
 * SHA-1 and reading the cached container (what a hit cannot avoid); and
 * recording 10,000 vkCmdDispatch with the pipeline and a set bound, against
 * a memcpy of the bytes one dispatch writes with one bump allocation each.
 * The dispatch rows report bytes per dispatch. */
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/bench_vulkan_device.h"
#include "cutils/sha1/zuno_cutils_sha1.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vk_loader_compute_shader.h"

// The cache header is the standard Vulkan one of four 32-bit words and a 16-byte UUID, 32 bytes in
// all. The entry head is three 8-byte fields, 24 bytes. Both rows of the dispatch pair take their
// count from DISPATCHES, so their ratio stays per dispatch.
enum { DISPATCHES = 10000, CACHE_HEADER = 32, CACHE_ENTRY_HEAD = 24 };

namespace {

// Objects shared by the setup, the timed functions and the teardown. The info member is kept
// because every timed creation must repeat the request that filled the cache.
struct pipeline_bench {
    VkDevice device = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipelineCache cache = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkComputePipelineCreateInfo info = {};
    std::vector<uint8_t> cache_data;
    // Resizing or refilling cache_data leaves this pointer dangling.
    const uint8_t *container = nullptr;   /* inside cache_data */
    uint32_t container_size = 0;
    // Set once by main before any row runs. Zero means that the measurement failed.
    uint64_t dispatch_bytes = 0;
};

pipeline_bench bench;

// Copies the bytes instead of casting the pointer, because a key of arbitrary length can leave the
// word unaligned.
uint32_t read_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

/* The one stage container of the cache's one entry: header, entry head
 * {key size, data size, uses}, key, then the blob {count, stage, bytes,
 * container}. */
bool find_container()
{
    // The first call only asks for the size, the second fills the vector and may lower size to
    // what it wrote. The checks below use that final size.
    size_t size = 0;
    if (vkGetPipelineCacheData(bench.device, bench.cache, &size, nullptr) != VK_SUCCESS)
        return false;
    bench.cache_data.resize(size);
    if (vkGetPipelineCacheData(bench.device, bench.cache, &size, bench.cache_data.data()) != VK_SUCCESS)
        return false;
    const uint8_t *p = bench.cache_data.data();
    // The two 8-byte lengths read next lie within these first 56 bytes.
    if (size < CACHE_HEADER + CACHE_ENTRY_HEAD)
        return false;
    uint64_t key_size, data_size;
    memcpy(&key_size, p + CACHE_HEADER, 8);
    memcpy(&data_size, p + CACHE_HEADER + 8, 8);
    // With a 20-byte key, for example, the blob would start at 32 + 24 + 20 = 76.
    const uint64_t blob = CACHE_HEADER + CACHE_ENTRY_HEAD + key_size;
    // The order matters: blob > size is tested first so that size - blob cannot wrap. The 12-byte
    // minimum covers the three words in front of the container, and a count other than 1 is
    // refused because only one container is located.
    if (blob > size || data_size > size - blob || data_size < 12 || read_u32(p + blob) != 1)
        return false;
    bench.container_size = read_u32(p + blob + 8);
    bench.container = p + blob + 12;
    // The container must fit in what follows the three words: a data_size of 1012 allows at most
    // 1000 bytes. The pointer and size are already stored by now, so they mean something only when
    // this returns true.
    return bench.container_size <= data_size - 12;
}

// Creates everything in dependency order and stops at the first failure. The pipeline needs the
// module, the layout and the cache, and find_container needs the cache entry that creating the
// pipeline leaves behind.
bool open_objects(VkDevice device)
{
    bench.device = device;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 65536;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (vkCreateBuffer(device, &bi, nullptr, &bench.buffer) != VK_SUCCESS)
        return false;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, bench.buffer, &req);
    if (!bench_vulkan_allocate(device, req, &bench.memory) ||
        vkBindBufferMemory(device, bench.buffer, bench.memory, 0) != VK_SUCCESS)
        return false;

    /* The shader's two storage buffers, the destination dynamic. */
    VkDescriptorSetLayoutBinding bindings[2] = {};
    for (uint32_t i = 0; i < 2; ++i)
        bindings[i] = { i, i ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                        VK_SHADER_STAGE_COMPUTE_BIT, nullptr };
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 2;
    li.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(device, &li, nullptr, &bench.set_layout) != VK_SUCCESS)
        return false;
    const VkDescriptorPoolSize sizes[2] = { { VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1 },
                                            { VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1 } };
    if (!bench_vulkan_descriptor_sets(device, sizes, 2, &bench.set_layout, 1, &bench.pool, &bench.set))
        return false;
    // Both bindings share the one buffer without overlapping: bytes 0 to 32767, then 32768 to
    // 36863, within its 65536.
    const VkDescriptorBufferInfo infos[2] = { { bench.buffer, 0, 32768 }, { bench.buffer, 32768, 4096 } };
    VkWriteDescriptorSet writes[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = bench.set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        // Taken from the layout's bindings, since a write's type has to match the type its binding
        // was declared with.
        writes[i].descriptorType = bindings[i].descriptorType;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
    // Eight bytes are the two 32-bit values that begin_recording pushes at offset 0; the range and
    // that push have to change together.
    const VkPushConstantRange range = { VK_SHADER_STAGE_COMPUTE_BIT, 0, 8 };
    VkPipelineLayoutCreateInfo pli = {};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &bench.set_layout;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(device, &pli, nullptr, &bench.layout) != VK_SUCCESS)
        return false;

    VkShaderModuleCreateInfo mi = {};
    mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    mi.codeSize = sizeof(vk_loader_compute_spirv);
    mi.pCode = vk_loader_compute_spirv;
    if (vkCreateShaderModule(device, &mi, nullptr, &bench.module) != VK_SUCCESS)
        return false;
    // No initial data is given, so the cache starts empty and the entry find_container reads comes
    // from the creation below.
    VkPipelineCacheCreateInfo cci = {};
    cci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    if (vkCreatePipelineCache(device, &cci, nullptr, &bench.cache) != VK_SUCCESS)
        return false;
    // A reference, so what is filled in here stays in bench.info for the timed creations. The
    // module and layout it names must outlive them.
    VkComputePipelineCreateInfo &ci = bench.info;
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = bench.module;
    ci.stage.pName = "main";
    ci.layout = bench.layout;
    /* This creation compiles and fills the cache; the timed ones hit it. */
    if (vkCreateComputePipelines(device, bench.cache, 1, &ci, nullptr, &bench.pipeline) != VK_SUCCESS ||
        !find_container())
        return false;

    return bench_vulkan_command_buffer(device, &bench.command_pool, &bench.cmd);
}

// The descriptor set and the command buffer are freed along with their pools, so neither is
// released by itself. The buffer goes before the memory bound to it.
void close_objects()
{
    VkDevice d = bench.device;
    vkDestroyCommandPool(d, bench.command_pool, nullptr);
    vkDestroyPipeline(d, bench.pipeline, nullptr);
    vkDestroyPipelineCache(d, bench.cache, nullptr);
    vkDestroyShaderModule(d, bench.module, nullptr);
    vkDestroyPipelineLayout(d, bench.layout, nullptr);
    vkDestroyDescriptorPool(d, bench.pool, nullptr);
    vkDestroyDescriptorSetLayout(d, bench.set_layout, nullptr);
    vkDestroyBuffer(d, bench.buffer, nullptr);
    vkFreeMemory(d, bench.memory, nullptr);
}

// Times creation alone: each new pipeline is destroyed with the clock stopped, which also keeps
// pipelines from piling up over the iterations. bench.pipeline is a separate handle and stays
// alive for the dispatch rows.
void BM_pipeline_cache_hit(benchmark::State &state)
{
    for (auto _ : state) {
        VkPipeline p = VK_NULL_HANDLE;
        if (vkCreateComputePipelines(bench.device, bench.cache, 1, &bench.info, nullptr, &p) != VK_SUCCESS) {
            state.SkipWithError("creation failed");
            // SkipWithError does not leave the loop by itself, so the break is required.
            break;
        }
        state.PauseTiming();
        vkDestroyPipeline(bench.device, p, nullptr);
        state.ResumeTiming();
    }
}

void BM_sha1_and_read(benchmark::State &state)
{
    vkp_tracking_allocator scratch = {};
    vkp_tracking_allocator_init_host(&scratch, &vkp_device_from_handle(bench.device)->context.objectAllocator,
                                     nullptr);
    for (auto _ : state) {
        sha1_state sha;
        sha1_init(&sha);
        sha1_update(&sha, vk_loader_compute_spirv, (uint32_t)sizeof(vk_loader_compute_spirv));
        // Five bytes: the four letters of the entry point and the terminating zero.
        sha1_update(&sha, "main", 5);
        sha1_final(&sha);
        benchmark::DoNotOptimize(sha);
        const cmpbe_chunk_QCF2 *root = nullptr;
        if (vkp_read_stage_container(bench.container, bench.container_size, &root, &scratch) != 0) {
            state.SkipWithError("the cached container does not read");
            break;
        }
        benchmark::DoNotOptimize(root);
        // Gives back what this iteration's read allocated, so memory use does not grow with the
        // iteration count. The root pointer must not be used after this.
        vkp_tracking_allocator_free_all(&scratch);
    }
    // Also reached after the error break, so the allocator is torn down on both paths.
    vkp_tracking_allocator_term(&scratch);
    state.counters["container_bytes"] = bench.container_size;
}

// Leaves the command buffer in the recording state with the pipeline, set and push constants in
// place; the caller has to end it. The byte measurement and the timed loop both start here, so
// they record from the same state.
void begin_recording()
{
    vkResetCommandBuffer(bench.cmd, 0);
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(bench.cmd, &begin);
    vkCmdBindPipeline(bench.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bench.pipeline);
    // The set has one dynamic descriptor, so exactly one offset is passed. Zero keeps binding 1 at
    // byte 32768 of the buffer.
    const uint32_t offset = 0;
    vkCmdBindDescriptorSets(bench.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bench.layout, 0, 1, &bench.set, 1,
                            &offset);
    const uint32_t push[2] = { 3, 7 };
    vkCmdPushConstants(bench.cmd, bench.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 8, push);
}

/* What a dispatch of four workgroups writes once one has been recorded
 * (GPU and host bytes of the second of two, recorded as the entry point
 * records them). */
uint64_t bytes_per_dispatch()
{
    begin_recording();
    vkp_command_recorder *recorder = vkp_command_buffer_from_handle(bench.cmd)->recorder;
    const auto *dispatch = static_cast<const vkp_dispatch_template *>(recorder->compute_state);
    if (!dispatch)
        return 0;
    vkp_dispatch_params params = {};
    // The same 4 x 1 x 1 that BM_dispatch_bound records; a different size here could make the byte
    // count describe another dispatch.
    params.direct.x = 4;
    params.direct.y = 1;
    params.direct.z = 1;
    uint64_t written = 0;
    // The first pass may also write state that is still pending from the binds. The result is
    // assigned, not summed: passes of 900 and 300 bytes would give 300.
    for (int n = 0; n < 2; ++n) {
        const vkp_workgroup_storage storage = vkp_dispatch_workgroup_storage(dispatch, &params);
        vkp_job_builder builder;
        vkp_job_builder_init(&builder, recorder->memory, recorder->device);
        const vkp_job_request request = vkp_dispatch_requirements(dispatch, recorder, &params, storage);
        if (vkp_job_reserve(&builder, &request, recorder) != VKP_OK)
            return 0;
        // Taken after the reservation and before recording, because recording advances both
        // builder pointers and the differences are the bytes written.
        const uint8_t *gpu = builder.gpu, *host = builder.host;
        vkp_dispatch_record(dispatch, &builder, recorder, &params, storage);
        written = (uint64_t)(builder.gpu - gpu) + (uint64_t)(builder.host - host);
        vkp_job_commit(&builder);
    }
    // Ending the buffer completes this recording before the timed rows reset it, and a failure is
    // reported as zero bytes.
    return vkEndCommandBuffer(bench.cmd) == VK_SUCCESS ? written : 0;
}

void BM_dispatch_bound(benchmark::State &state)
{
    for (auto _ : state) {
        // Reset, binds and the end of the buffer are kept off the clock, leaving only the dispatch
        // calls in the time.
        state.PauseTiming();
        begin_recording();
        state.ResumeTiming();
        for (uint32_t i = 0; i < DISPATCHES; ++i)
            vkCmdDispatch(bench.cmd, 4, 1, 1);
        state.PauseTiming();
        // vkCmdDispatch returns nothing, so an error during recording can only show up here.
        const VkResult r = vkEndCommandBuffer(bench.cmd);
        state.ResumeTiming();
        if (r != VK_SUCCESS) {
            state.SkipWithError("recording failed");
            break;
        }
    }
    // Makes the reported rate dispatches per second: 3 iterations count as 30,000 items.
    state.SetItemsProcessed(state.iterations() * DISPATCHES);
    state.counters["bytes_per_dispatch"] = (double)bench.dispatch_bytes;
}

void BM_memcpy_dispatch_bytes(benchmark::State &state)
{
    bench_vulkan_memcpy_bump(state, (size_t)bench.dispatch_bytes, DISPATCHES);
    state.counters["bytes_per_dispatch"] = (double)bench.dispatch_bytes;
}

// Maps a row to the peer its time is divided by. The strings must equal the names registered in
// main; the two peers themselves fall through to the last return.
std::string baseline(const std::string &name)
{
    if (name == "BM_pipeline_cache_hit")
        return "BM_sha1_and_read";
    if (name == "BM_dispatch_bound")
        return "BM_memcpy_dispatch_bytes";
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    bench_vulkan v;
    if (!bench_vulkan_open(&v) || !open_objects(v.device))
        return 1;
    // Must come before the run, as the copy row uses this number as its block size and both
    // dispatch rows report it.
    bench.dispatch_bytes = bytes_per_dispatch();
    if (bench.dispatch_bytes == 0)
        return 1;
    benchmark::RegisterBenchmark("BM_pipeline_cache_hit", BM_pipeline_cache_hit);
    benchmark::RegisterBenchmark("BM_sha1_and_read", BM_sha1_and_read);
    benchmark::RegisterBenchmark("BM_dispatch_bound", BM_dispatch_bound);
    benchmark::RegisterBenchmark("BM_memcpy_dispatch_bytes", BM_memcpy_dispatch_bytes);
    const int status = bench_vulkan_run(argc, argv, baseline, 26);
    // The objects belong to the device, so they are destroyed before it is closed.
    close_objects();
    bench_vulkan_close(&v);
    return status;
}
