/* Reading query results and replaying deferred command lists, each beside
 * its peer in the same run:
 * - vkGetQueryPoolResults of 1,024 GPU-written timestamp queries (64-bit,
 *   with availability) against a plain loop copying the same words;
 * - replaying a simultaneous-use command buffer's list of 1,000
 *   vkCmdCopyBuffer commands (with its begin and end) into a command
 *   buffer against recording the same 1,000 calls directly.
 * The program ends with each row's time as a multiple of its peer's. */
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_vulkan_device.h"
#include "vulkan/src/zuno_vulkan_command.h"

// Measures reading timestamp results and replaying a deferred command list, each against a
// hand-made equivalent. open_queries does the untimed work: it creates the objects in the shared
// bench struct, has the GPU write every query and waits for it, then records the deferred command
// buffer once. The result rows afterwards only read the pool, while the two copy rows take turns
// resetting and refilling the direct command buffer, which is not submitted again. main must
// therefore open the device, then the queries, then run, and close in the reverse order.
enum { QUERIES = 1024, COPIES = 1000 };

namespace {

struct query_bench {
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkQueryPool queries = VK_NULL_HANDLE;
    VkBuffer src = VK_NULL_HANDLE, dst = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    // The direct buffer first carries the timestamp writes and is then the target of both copy
    // rows. The deferred one is recorded once and must stay as it is, since the replay row reads
    // its list.
    VkCommandBuffer direct = VK_NULL_HANDLE, deferred = VK_NULL_HANDLE;
    std::vector<VkBufferCopy> regions;
};

query_bench bench;

// Folds any failure into a null handle, which open_queries tests for. The pool must exist already.
VkCommandBuffer allocate()
{
    VkCommandBufferAllocateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    info.commandPool = bench.pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer b = VK_NULL_HANDLE;
    return vkAllocateCommandBuffers(bench.device, &info, &b) == VK_SUCCESS ? b : VK_NULL_HANDLE;
}

bool begin(VkCommandBuffer b, VkCommandBufferUsageFlags flags)
{
    VkCommandBufferBeginInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    info.flags = flags;
    return vkBeginCommandBuffer(b, &info) == VK_SUCCESS;
}

// One call per region, not one call with all regions, so that direct recording issues as many
// commands as the replayed list holds.
void record_copies(VkCommandBuffer b)
{
    for (uint32_t i = 0; i < COPIES; ++i)
        vkCmdCopyBuffer(b, bench.src, bench.dst, 1, &bench.regions[i]);
}

/* The pool's queries written by the GPU, the buffers, and both command
 * buffers (the deferred one recorded once). */
bool open_queries(VkDevice device)
{
    bench.device = device;
    vkGetDeviceQueue(device, 0, 0, &bench.queue);
    VkQueryPoolCreateInfo qi = {};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = QUERIES;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 65536;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // One allocation serves both buffers: the source takes bytes 0 to 65535 and the destination
    // the half from 65536.
    ai.allocationSize = 2 * 65536;
    VkCommandPoolCreateInfo pci = {};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Without this flag Vulkan does not allow the copy rows to reset the direct buffer on its own.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    if (vkCreateQueryPool(device, &qi, nullptr, &bench.queries) != VK_SUCCESS ||
        vkCreateBuffer(device, &bi, nullptr, &bench.src) != VK_SUCCESS ||
        vkCreateBuffer(device, &bi, nullptr, &bench.dst) != VK_SUCCESS ||
        vkAllocateMemory(device, &ai, nullptr, &bench.memory) != VK_SUCCESS ||
        vkBindBufferMemory(device, bench.src, bench.memory, 0) != VK_SUCCESS ||
        vkBindBufferMemory(device, bench.dst, bench.memory, 65536) != VK_SUCCESS ||
        vkCreateCommandPool(device, &pci, nullptr, &bench.pool) != VK_SUCCESS)
        return false;
    bench.direct = allocate();
    bench.deferred = allocate();
    if (!bench.direct || !bench.deferred)
        return false;
    // The source offset drifts against the destination by i % 16 bytes: region 17 copies 48 bytes
    // from 273 to 272. The last one, 999, reads from 15991 up to 16039, well inside the 64 KiB
    // buffer.
    for (uint32_t i = 0; i < COPIES; ++i)
        bench.regions.push_back({ 16ull * i + i % 16, 16ull * i, 48 });

    /* Every query written by the GPU. */
    if (!begin(bench.direct, 0))
        return false;
    // Vulkan requires a query to be reset before it is written, and the reset must come first in
    // the same recording.
    vkCmdResetQueryPool(bench.direct, bench.queries, 0, QUERIES);
    for (uint32_t q = 0; q < QUERIES; ++q)
        vkCmdWriteTimestamp(bench.direct, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, bench.queries, q);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &bench.direct;
    // The wait for the idle queue makes every result available before timing starts; the result
    // row does not ask to wait and would otherwise get VK_NOT_READY.
    if (vkEndCommandBuffer(bench.direct) != VK_SUCCESS ||
        vkQueueSubmit(bench.queue, 1, &si, VK_NULL_HANDLE) != VK_SUCCESS ||
        vkQueueWaitIdle(bench.queue) != VK_SUCCESS)
        return false;

    // Simultaneous use is what this row depends on: BM_replay_copies takes the deferred list from
    // a buffer begun with this flag.
    if (!begin(bench.deferred, VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT))
        return false;
    record_copies(bench.deferred);
    return vkEndCommandBuffer(bench.deferred) == VK_SUCCESS;
}

void close_queries()
{
    // Destroying the pool also frees both command buffers, so they go before the buffers and
    // queries their commands refer to. The one submission was already waited for in open_queries.
    vkDestroyCommandPool(bench.device, bench.pool, nullptr);
    vkDestroyBuffer(bench.device, bench.src, nullptr);
    vkDestroyBuffer(bench.device, bench.dst, nullptr);
    vkFreeMemory(bench.device, bench.memory, nullptr);
    vkDestroyQueryPool(bench.device, bench.queries, nullptr);
}

void BM_get_query_results(benchmark::State &state)
{
    // Two 64-bit words per query, the value and then its availability. That is the 16-byte stride
    // passed below and 16,384 bytes in all.
    std::vector<uint64_t> out(2 * QUERIES);
    const VkQueryResultFlags flags = VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT;
    for (auto _ : state) {
        if (vkGetQueryPoolResults(bench.device, bench.queries, 0, QUERIES, out.size() * 8,
                                  out.data(), 16, flags) != VK_SUCCESS) {
            state.SkipWithError("results not available");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * QUERIES);
}

/* The peer: the same words moved by a plain loop from the result memory. */
void BM_copy_result_words(benchmark::State &state)
{
    // Reads the pool's result memory through its address, one 64-bit word per query. The values
    // are there because open_queries has already waited for the GPU.
    const uint64_t *slots = reinterpret_cast<const uint64_t *>(
        static_cast<uintptr_t>(vkp_query_pool_from_handle(bench.queries)->results));
    std::vector<uint64_t> out(2 * QUERIES);
    for (auto _ : state) {
        for (uint32_t q = 0; q < QUERIES; ++q) {
            out[2 * q] = slots[q];
            // Availability is derived from the value, zero counting as not written: a slot 5
            // holding 900 gives out[10] = 900 and out[11] = 1.
            out[2 * q + 1] = slots[q] != 0;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * QUERIES);
}

void BM_replay_copies(benchmark::State &state)
{
    // The list belongs to the deferred command buffer and is fetched once, outside the timed loop;
    // resetting or recording that buffer again during the run would break this pointer's use.
    const vkp_deferred_list *list = vkp_command_buffer_from_handle(bench.deferred)->deferred_list;
    for (auto _ : state) {
        vkResetCommandBuffer(bench.direct, 0);
        vkp_deferred_list_replay(list, bench.direct);     /* begin, 1,000 copies, end */
        // The outcome is taken from the target command buffer, whose error field holds a failure
        // met while the commands were replayed.
        if (vkp_command_buffer_from_handle(bench.direct)->error != VK_SUCCESS) {
            state.SkipWithError("replay failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * COPIES);
}

void BM_record_copies(benchmark::State &state)
{
    for (auto _ : state) {
        // The reset is timed here as it is in the replay row, so it weighs on both sides alike.
        vkResetCommandBuffer(bench.direct, 0);
        begin(bench.direct, VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
        record_copies(bench.direct);
        if (vkEndCommandBuffer(bench.direct) != VK_SUCCESS) {
            state.SkipWithError("recording failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * COPIES);
}

std::string baseline(const std::string &name)
{
    if (name == "BM_get_query_results")
        return "BM_copy_result_words";
    if (name == "BM_replay_copies")
        return "BM_record_copies";
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    bench_vulkan v;
    if (!bench_vulkan_open(&v) || !open_queries(v.device))
        return 1;
    benchmark::RegisterBenchmark("BM_get_query_results", BM_get_query_results);
    benchmark::RegisterBenchmark("BM_copy_result_words", BM_copy_result_words);
    benchmark::RegisterBenchmark("BM_replay_copies", BM_replay_copies);
    benchmark::RegisterBenchmark("BM_record_copies", BM_record_copies);

    const int status = bench_vulkan_run(argc, argv, baseline, 22);

    // The pool, buffers and queries are children of the device and must be gone before it is
    // closed.
    close_queries();
    bench_vulkan_close(&v);
    return status;
}
