/* libFuzzer target for pipeline-cache initial data, which applications hand
 * back from storage. Any input must make a cache (a bad entry only ends the
 * parse) without reading out of range (the sanitizers watch). What the
 * cache writes back must be no larger than what it read, must read back to
 * the same bytes, must survive a merge with its own copy unchanged, and a
 * short buffer must get whole entries and VK_INCOMPLETE. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

void *VKAPI_PTR fuzz_alloc(void *, size_t size, size_t alignment, VkSystemAllocationScope)
{
    return aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void VKAPI_PTR fuzz_free(void *, void *ptr)
{
    free(ptr);
}

/* Just what the pipeline-cache entry points read of a device: its object
 * allocator and the physical device's cache header fields. The seeds carry
 * this header. */
vkp_device *fuzz_device()
{
    static vkp_physical_device pd;
    static vkp_device device;
    if (!device.physicalDevice) {
        pd.vendorID = 0x1D5A;
        pd.deviceID2 = 0x70030000;
        for (uint32_t i = 0; i < VK_UUID_SIZE; ++i)
            pd.pipelineCacheUUID[i] = (uint8_t)(0xC0 + i);
        device.context.objectAllocator = { fuzz_alloc, fuzz_free, nullptr,
                                           VK_SYSTEM_ALLOCATION_SCOPE_DEVICE };
        device.physicalDevice = &pd;
    }
    return &device;
}

VkPipelineCache create(VkDevice device, const void *data, size_t size)
{
    VkPipelineCacheCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = size;
    info.pInitialData = data;
    VkPipelineCache cache = VK_NULL_HANDLE;
    if (vkCreatePipelineCache(device, &info, nullptr, &cache) != VK_SUCCESS)
        abort();
    return cache;
}

std::vector<uint8_t> read_all(VkDevice device, VkPipelineCache cache)
{
    size_t size = 0;
    if (vkGetPipelineCacheData(device, cache, &size, nullptr) != VK_SUCCESS || size < 32)
        abort();
    std::vector<uint8_t> data(size);
    if (vkGetPipelineCacheData(device, cache, &size, data.data()) != VK_SUCCESS ||
        size != data.size())
        abort();
    return data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VkDevice device = reinterpret_cast<VkDevice>(fuzz_device());
    VkPipelineCache first = create(device, data, size);
    const std::vector<uint8_t> saved = read_all(device, first);
    if (saved.size() > (size < 32 ? 32 : size))
        abort();

    VkPipelineCache second = create(device, saved.data(), saved.size());
    if (read_all(device, second) != saved)
        abort();
    if (vkMergePipelineCaches(device, first, 1, &second) != VK_SUCCESS ||
        read_all(device, first) != saved)
        abort();

    /* A buffer of a size the input chooses gets a prefix of whole entries. */
    size_t offered = size ? data[size - 1] * saved.size() / 255 : 0;
    std::vector<uint8_t> part(offered + 1, 0xA5);
    const VkResult r = vkGetPipelineCacheData(device, first, &offered, part.data());
    const size_t want = part.size() - 1;
    if (want < 32) {
        if (r != VK_INCOMPLETE || offered != 0)
            abort();
    } else {
        /* All use counts are 0, so the order is the saved one. */
        if (offered > want || part[offered] != 0xA5 ||
            memcmp(part.data(), saved.data(), offered) != 0)
            abort();
        if ((r == VK_SUCCESS) != (offered == saved.size()) ||
            (r != VK_SUCCESS && r != VK_INCOMPLETE))
            abort();
    }
    vkDestroyPipelineCache(device, second, nullptr);
    vkDestroyPipelineCache(device, first, nullptr);
    return 0;
}
