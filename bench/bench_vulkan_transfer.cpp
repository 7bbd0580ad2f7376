/* Recording buffer transfers beside a memcpy: 1,000 vkCmdCopyBuffer regions
 * (one call), 1,000 vkCmdFillBuffer calls and 256 vkCmdCopyBufferToImage
 * regions (one call, 16 x 16 texel tiles of a 256 x 256 RGBA8 image) into
 * a command buffer that is reset, begun and ended each run, against a memcpy of as many bytes as the
 * recording writes into command memory. Each row reports the command-memory
 * bytes per recorded unit; the program ends with each recording's time as a
 * multiple of its memcpy's. This is the per-command cost the draw path
 * builds on. Last, a whole 2048 x 2048 RGBA8 texture uploaded from a buffer
 * on the simulated GPU (a recorded copy submitted and waited for each run)
 * against a host memcpy of its 16 MiB: what the copy program's model costs. */
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_vulkan_device.h"
#include "vulkan/src/zuno_vulkan_command.h"

// Measures what recording transfers costs, and what running a large upload costs, against memcpy
// of matching sizes. open_transfers builds the small buffers, the image, the region lists and the
// command pool; open_upload then adds the staging buffer, the texture and a copy recorded once,
// using the device and pool the first one stored. Before any row is registered, bytes_per_unit
// records each workload once and walks its jobs to find the command memory per unit, which sets
// the size of the memcpy peers. The recording rows share one command buffer and do not submit it;
// only the upload row uses the queue.
enum { UNITS = 1000, IMAGE_REGIONS = 256, UPLOAD_SIDE = 2048 };

namespace {

// State shared by the recording rows and bytes_per_unit. The device and pool also serve the
// upload, so this must be filled first and released last.
struct transfer_bench {
    VkDevice device = VK_NULL_HANDLE;
    VkBuffer src = VK_NULL_HANDLE, dst = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory image_memory = VK_NULL_HANDLE;
    std::vector<VkBufferImageCopy> image_regions;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    std::vector<VkBufferCopy> regions;
};

transfer_bench bench;

// Objects of the upload row alone. Its command buffer comes from the shared pool and is freed with
// that pool, not by close_upload.
struct upload_bench {
    VkBuffer staging = VK_NULL_HANDLE;
    VkImage texture = VK_NULL_HANDLE;
    VkDeviceMemory staging_memory = VK_NULL_HANDLE, texture_memory = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
};

upload_bench upload;

/* Memory of a type `req` allows that the host can map: false on a failure. */
bool allocate_mappable(VkPhysicalDevice physical, const VkMemoryRequirements &req, VkDeviceMemory *memory)
{
    VkPhysicalDeviceMemoryProperties types;
    vkGetPhysicalDeviceMemoryProperties(physical, &types);
    // Takes the first type that has its bit set in the mask and is host visible: with a mask of 6,
    // type 0 is passed over and types 1 and 2 are looked at in turn. A failed allocation ends the
    // search; later types are not tried.
    for (uint32_t i = 0; i < types.memoryTypeCount; ++i)
        if ((req.memoryTypeBits >> i & 1u) &&
            (types.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
            VkMemoryAllocateInfo ai = {};
            ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            ai.allocationSize = req.size;
            ai.memoryTypeIndex = i;
            return vkAllocateMemory(bench.device, &ai, nullptr, memory) == VK_SUCCESS;
        }
    return false;
}

/* The staging buffer filled with texels, the optimally tiled texture and
 * the recorded copy of the one into the other: false on a failure. */
bool open_upload(VkPhysicalDevice physical)
{
    // 4 bytes a texel give 16,777,216 bytes. The ull suffix makes the whole product 64 bits wide.
    const VkDeviceSize bytes = 4ull * UPLOAD_SIDE * UPLOAD_SIDE;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkMemoryRequirements req;
    if (vkCreateBuffer(bench.device, &bi, nullptr, &upload.staging) != VK_SUCCESS)
        return false;
    // The size to allocate comes from the requirements, which may exceed the size asked for. The
    // same struct is filled again for the texture further down.
    vkGetBufferMemoryRequirements(bench.device, upload.staging, &req);
    void *texels = nullptr;
    if (!allocate_mappable(physical, req, &upload.staging_memory) ||
        vkBindBufferMemory(bench.device, upload.staging, upload.staging_memory, 0) != VK_SUCCESS ||
        vkMapMemory(bench.device, upload.staging_memory, 0, VK_WHOLE_SIZE, 0, &texels) != VK_SUCCESS)
        return false;
    // A row of texels is 8192 bytes, so i >> 13 is the row number. Without it all rows would be
    // equal, since 37 * 8192 is a multiple of 256 and the byte pattern would start afresh at each
    // row.
    for (VkDeviceSize i = 0; i < bytes; ++i)
        static_cast<uint8_t *>(texels)[i] = (uint8_t)(i * 37 + (i >> 13));
    vkUnmapMemory(bench.device, upload.staging_memory);

    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = { UPLOAD_SIDE, UPLOAD_SIDE, 1 };
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (vkCreateImage(bench.device, &ii, nullptr, &upload.texture) != VK_SUCCESS)
        return false;
    vkGetImageMemoryRequirements(bench.device, upload.texture, &req);
    // The texture is written by the recorded copy alone, so unlike the staging memory it need not
    // be mappable.
    if (!bench_vulkan_allocate(bench.device, req, &upload.texture_memory) ||
        vkBindImageMemory(bench.device, upload.texture, upload.texture_memory, 0) != VK_SUCCESS)
        return false;

    VkCommandBufferAllocateInfo cai = {};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = bench.pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkFenceCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkAllocateCommandBuffers(bench.device, &cai, &upload.cmd) != VK_SUCCESS ||
        vkCreateFence(bench.device, &fi, nullptr, &upload.fence) != VK_SUCCESS)
        return false;
    vkGetDeviceQueue(bench.device, 0, 0, &upload.queue);
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // The row length and image height stay 0, which tells Vulkan that the texels are tightly
    // packed: 2048 rows of 8192 bytes, exactly the staging buffer's contents.
    VkBufferImageCopy region = {};
    region.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
    region.imageExtent = { UPLOAD_SIDE, UPLOAD_SIDE, 1 };
    // Begun without the one-time flag, because every iteration submits this same recording again.
    vkBeginCommandBuffer(upload.cmd, &begin);
    vkCmdCopyBufferToImage(upload.cmd, upload.staging, upload.texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    return vkEndCommandBuffer(upload.cmd) == VK_SUCCESS;
}

void close_upload()
{
    // The image and buffer are destroyed before the memory bound to them is freed. The upload row
    // waits on its fence in each iteration, so no upload should still be running here.
    vkDestroyFence(bench.device, upload.fence, nullptr);
    vkDestroyImage(bench.device, upload.texture, nullptr);
    vkFreeMemory(bench.device, upload.texture_memory, nullptr);
    vkDestroyBuffer(bench.device, upload.staging, nullptr);
    vkFreeMemory(bench.device, upload.staging_memory, nullptr);
}

/* One upload: submitted, and waited for until the simulated GPU ran it. */
void BM_upload_2048_rgba8(benchmark::State &state)
{
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &upload.cmd;
    for (auto _ : state) {
        // The order matters: the command buffer may not be submitted again while pending, and the
        // fence must be unsignaled for the next submit. Waiting settles the first and resetting
        // the second.
        if (vkQueueSubmit(upload.queue, 1, &si, upload.fence) != VK_SUCCESS ||
            vkWaitForFences(bench.device, 1, &upload.fence, VK_TRUE, UINT64_MAX) != VK_SUCCESS ||
            vkResetFences(bench.device, 1, &upload.fence) != VK_SUCCESS) {
            state.SkipWithError("the upload failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * 4ll * UPLOAD_SIDE * UPLOAD_SIDE);
}

void BM_memcpy_2048_rgba8(benchmark::State &state)
{
    const size_t bytes = 4ull * UPLOAD_SIDE * UPLOAD_SIDE;
    // Both vectors are written when constructed, so their pages are touched before the loop and
    // the first copy does not pay for them.
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)bytes);
}

// Creates objects in the order they depend on each other and stops at the first failure. The
// device is stored first because the other helpers read it from the shared struct.
bool open_transfers(VkDevice device)
{
    bench.device = device;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 65536;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (vkCreateBuffer(device, &bi, nullptr, &bench.src) != VK_SUCCESS ||
        vkCreateBuffer(device, &bi, nullptr, &bench.dst) != VK_SUCCESS)
        return false;
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // Room for both 64 KiB buffers, the destination bound at the second half.
    ai.allocationSize = 2 * 65536;
    if (vkAllocateMemory(device, &ai, nullptr, &bench.memory) != VK_SUCCESS ||
        vkBindBufferMemory(device, bench.src, bench.memory, 0) != VK_SUCCESS ||
        vkBindBufferMemory(device, bench.dst, bench.memory, 65536) != VK_SUCCESS)
        return false;
    VkCommandPoolCreateInfo pci = {};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets the shared command buffer be reset by itself, which every recording iteration does. The
    // upload's command buffer lives in the same pool and must survive those resets.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    VkCommandBufferAllocateInfo cai = {};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    if (vkCreateCommandPool(device, &pci, nullptr, &bench.pool) != VK_SUCCESS)
        return false;
    cai.commandPool = bench.pool;
    if (vkAllocateCommandBuffers(device, &cai, &bench.cmd) != VK_SUCCESS)
        return false;
    /* Mixed alignments, so that every element width is recorded. */
    for (uint32_t i = 0; i < UNITS; ++i)
        bench.regions.push_back({ 16ull * i + i % 16, 16ull * i, 48 });

    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = { 256, 256, 1 };
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (vkCreateImage(device, &ii, nullptr, &bench.image) != VK_SUCCESS)
        return false;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, bench.image, &req);
    // The earlier allocate info is used again with only its size changed.
    ai.allocationSize = req.size;
    if (vkAllocateMemory(device, &ai, nullptr, &bench.image_memory) != VK_SUCCESS ||
        vkBindImageMemory(device, bench.image, bench.image_memory, 0) != VK_SUCCESS)
        return false;
    /* Tile t of the image from 1 KiB at 252 t of the source buffer: the
     * regions overlap in the buffer, which a recording does not mind. */
    for (uint32_t t = 0; t < IMAGE_REGIONS; ++t) {
        VkBufferImageCopy r = {};
        // 252 is a multiple of the 4-byte texel, as a copy to a color image requires. It also
        // keeps the last tile inside the buffer: tile 255 starts at 64260 and its 1024 bytes end
        // at 65284, below 65536.
        r.bufferOffset = 252ull * t;
        r.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
        // Tiles run row by row, 16 to a row: tile 17 lands at x = 16, y = 16, and tile 255 at x =
        // 240, y = 240, which completes the 256 x 256 image without overlap.
        r.imageOffset = { (int32_t)(16 * (t % 16)), (int32_t)(16 * (t / 16)), 0 };
        r.imageExtent = { 16, 16, 1 };
        bench.image_regions.push_back(r);
    }
    return true;
}

void close_transfers()
{
    // Frees both command buffers, the upload's included, before the buffers and image that the
    // recordings refer to.
    vkDestroyCommandPool(bench.device, bench.pool, nullptr);
    vkDestroyBuffer(bench.device, bench.src, nullptr);
    vkDestroyBuffer(bench.device, bench.dst, nullptr);
    vkFreeMemory(bench.device, bench.memory, nullptr);
    vkDestroyImage(bench.device, bench.image, nullptr);
    vkFreeMemory(bench.device, bench.image_memory, nullptr);
}

void record_copies(VkCommandBuffer cmd)
{
    // All regions go in a single call, so the row shows the cost per region with the call's fixed
    // cost spread over 1,000 of them.
    vkCmdCopyBuffer(cmd, bench.src, bench.dst, UNITS, bench.regions.data());
}

void record_image_regions(VkCommandBuffer cmd)
{
    vkCmdCopyBufferToImage(cmd, bench.src, bench.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, IMAGE_REGIONS,
                           bench.image_regions.data());
}

void record_fills(VkCommandBuffer cmd)
{
    // Each fill covers its own 64 bytes with its index as the value. The modulo keeps offsets
    // within 64 KiB if UNITS grows past 1024; with 1,000 units the last fill ends at byte 64000.
    for (uint32_t i = 0; i < UNITS; ++i)
        vkCmdFillBuffer(cmd, bench.dst, 64ull * (i % 1024), 64, i);
}

/* Records once and measures the GPU command memory one unit takes: the
 * typical distance between consecutive jobs (they are carved one after the
 * other; a new block breaks the run once). */
uint64_t bytes_per_unit(void (*record)(VkCommandBuffer))
{
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Uses the same command buffer as the timed rows, so this must run outside them. The recording
    // is ended but left in place, as the walk below reads its jobs.
    vkResetCommandBuffer(bench.cmd, 0);
    vkBeginCommandBuffer(bench.cmd, &begin);
    record(bench.cmd);
    vkEndCommandBuffer(bench.cmd);
    std::vector<uint64_t> jobs;
    const vkp_command_recorder *r = vkp_command_buffer_from_handle(bench.cmd)->recorder;
    // Chains are followed through next, and the jobs in each through a 64-bit link stored 24 bytes
    // into the job; a zero link ends the chain. The addresses are read directly by the host, and
    // memcpy avoids a typed access to raw job memory.
    for (const vkp_job_chain *c = r->first_chain; c; c = c->next)
        for (uint64_t j = c->first_job; j;) {
            jobs.push_back(j);
            memcpy(&j, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(j)) + 24, 8);
        }
    std::vector<uint64_t> gaps;
    // Only rising addresses count. A job placed below its predecessor would wrap the unsigned
    // difference into a huge gap.
    for (size_t i = 1; i < jobs.size(); ++i)
        if (jobs[i] > jobs[i - 1])
            gaps.push_back(jobs[i] - jobs[i - 1]);
    // Fewer than two jobs in rising order leave nothing to measure, and taking the middle element
    // of an empty vector would be invalid.
    if (gaps.empty())
        return 0;
    // The median, not the mean, so that a jump to a new block does not count: gaps of 320, 320 and
    // 70000 give 320. nth_element places just the middle element, without a full sort.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return gaps[gaps.size() / 2];
}

// One body for the three workloads, chosen by the function pointer. unit_bytes is only reported;
// units is the number of commands or regions one call of record produces, so items per second
// compare across rows.
void BM_record(benchmark::State &state, void (*record)(VkCommandBuffer), uint64_t unit_bytes, uint32_t units)
{
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    for (auto _ : state) {
        // Reset, begin and end are all inside the timing, so their fixed cost is part of each row.
        vkResetCommandBuffer(bench.cmd, 0);
        vkBeginCommandBuffer(bench.cmd, &begin);
        record(bench.cmd);
        if (vkEndCommandBuffer(bench.cmd) != VK_SUCCESS) {
            state.SkipWithError("recording failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * units);
    state.counters["cmd_bytes_per_unit"] = (double)unit_bytes;
}

// The peer of a recording row. bytes is the total for all units, and units must match the
// recording's for the item rates to be comparable.
void BM_memcpy(benchmark::State &state, uint64_t bytes, uint32_t units)
{
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * units);
    // The total was formed as unit bytes times units, so the division is exact: 320,000 bytes over
    // 1,000 units reports 320, the same figure as the recording row.
    state.counters["cmd_bytes_per_unit"] = (double)(bytes / units);
}

// Pairs each recording with the memcpy sized from its own measurement; crossing two pairs would
// compare against the wrong number of bytes.
std::string baseline(const std::string &name)
{
    if (name == "BM_record_copy_regions")
        return "BM_memcpy_copy_bytes";
    if (name == "BM_record_fills")
        return "BM_memcpy_fill_bytes";
    if (name == "BM_record_image_regions")
        return "BM_memcpy_image_region_bytes";
    if (name == "BM_upload_2048_rgba8")
        return "BM_memcpy_2048_rgba8";
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    bench_vulkan v;
    // The short-circuit keeps the order: open_upload relies on the device and pool that
    // open_transfers stored.
    if (!bench_vulkan_open(&v) || !open_transfers(v.device) || !open_upload(v.physical_device))
        return 1;
    // Measured before registration because the memcpy rows receive their sizes as arguments when
    // they are registered.
    const uint64_t copy_bytes = bytes_per_unit(record_copies);
    const uint64_t fill_bytes = bytes_per_unit(record_fills);
    const uint64_t image_bytes = bytes_per_unit(record_image_regions);
    benchmark::RegisterBenchmark("BM_record_copy_regions", BM_record, record_copies, copy_bytes, UNITS);
    benchmark::RegisterBenchmark("BM_memcpy_copy_bytes", BM_memcpy, copy_bytes * UNITS, UNITS);
    benchmark::RegisterBenchmark("BM_record_fills", BM_record, record_fills, fill_bytes, UNITS);
    benchmark::RegisterBenchmark("BM_memcpy_fill_bytes", BM_memcpy, fill_bytes * UNITS, UNITS);
    benchmark::RegisterBenchmark("BM_record_image_regions", BM_record, record_image_regions, image_bytes,
                                 IMAGE_REGIONS);
    benchmark::RegisterBenchmark("BM_memcpy_image_region_bytes", BM_memcpy, image_bytes * IMAGE_REGIONS,
                                 IMAGE_REGIONS);
    // Wall-clock time, since a thread blocked on the fence uses little CPU time of its own while
    // the upload runs. The memcpy row uses the same clock, so the two can be divided.
    benchmark::RegisterBenchmark("BM_upload_2048_rgba8", BM_upload_2048_rgba8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_memcpy_2048_rgba8", BM_memcpy_2048_rgba8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    const int status = bench_vulkan_run(argc, argv, baseline, 24);

    // The upload goes first, while the device and pool it borrowed still exist; the device itself
    // is closed last.
    close_upload();
    close_transfers();
    bench_vulkan_close(&v);
    return status;
}
