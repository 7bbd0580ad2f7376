/* libFuzzer target for pipeline-cache initial data, which applications hand
 * back from storage. Any input must make a cache (a bad entry only ends the
 * parse) without reading out of range (the sanitizers watch). What the
 * cache writes back must be no larger than what it read, must read back to
 * the same bytes, must survive a merge with its own copy unchanged, and a
 * short buffer must get whole entries and VK_INCOMPLETE.
 *
 * Pipelines of three shapes are then compiled through a cache made from the
 * input, so that any entry under one of their keys reaches the blob unpack:
 * a blob is either taken whole (every requested stage gets a binary inside
 * it, the compiler is not called) or compiled over exactly as on a miss,
 * after which the same pipeline hits the cache. The seeds hold entries
 * under these keys: the blobs the driver wrote, and broken copies. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cmpbe/zuno_cmpbe.h"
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

/* The stand-in compiler: stage s of a pipeline gets 5 + s bytes of s. */
int compiler_calls;

int fuzz_compile(const cmpbe_compile_context *context, uint32_t stage_count, const void *const *,
                 const uint64_t *, const cmpbe_stage_input *, const uint32_t *kinds, uint32_t,
                 uint32_t, const cmpbe_variant_request *, cmpbe_compile_result **results_out)
{
    ++compiler_calls;
    auto *r = static_cast<cmpbe_compile_result *>(
        context->alloc(static_cast<uint32_t>(sizeof(cmpbe_compile_result) * stage_count)));
    memset(r, 0, sizeof(cmpbe_compile_result) * stage_count);
    for (uint32_t i = 0; i < stage_count; ++i) {
        const uint32_t stage = kinds[i] - 1;
        r[i].free = context->free;
        r[i].info_log = static_cast<char *>(context->alloc(1));
        r[i].info_log[0] = '\0';
        r[i].binary = context->alloc(5 + stage);
        memset(r[i].binary, (int)stage, 5 + stage);
        r[i].binary_size = 5 + stage;
    }
    r[0].count = stage_count;
    *results_out = r;
    return 0;
}

const VkSystemAllocationScope scratch_scope = VK_SYSTEM_ALLOCATION_SCOPE_COMMAND;
const vkp_host_allocator scratch_host = { fuzz_alloc, fuzz_free, nullptr, scratch_scope };
const uint32_t spirv_words[5] = { 0x07230203u, 0x00010000u, 0, 8, 0 };

/* Compute; vertex and fragment; vertex, geometry and fragment. */
const uint8_t shapes[3] = { 1u << 5, 1u << 0 | 1u << 4, 1u << 0 | 1u << 3 | 1u << 4 };

/* Compiles one shape through the cache: a hit gives every requested stage
 * a binary (its bytes are read, so the sanitizers see any overrun) and calls
 * no compiler; a miss gives the compiler's binaries. */
void compile_shape(vkp_program_cache_iface *cache, uint8_t shape, bool must_hit)
{
    vkp_shader_stage_source sources[6];
    const vkp_shader_stage_source *table[6] = {};
    for (uint32_t s = 0; s < 6; ++s)
        if (shape & (1u << s)) {
            vkp_shader_stage_source_init(&sources[s], s, spirv_words, sizeof(spirv_words),
                                         "main", nullptr);
            table[s] = &sources[s];
        }
    vkp_tracking_allocator scratch = {};
    vkp_tracking_allocator_init_host(&scratch, &scratch_host, nullptr);
    const vkp_compile_environment environment = {};
    vkp_stage_binary *binaries[6] = {};
    const int before = compiler_calls;
    if (vkp_compile_pipeline_stages(0, table, binaries, 0, &environment, cache, &scratch) != 0)
        abort();
    const bool hit = compiler_calls == before;
    if (must_hit && !hit)
        abort();
    volatile uint8_t sum = 0;
    for (uint32_t s = 0; s < 6; ++s) {
        if (!(shape & (1u << s))) {
            if (binaries[s])
                abort();
            continue;
        }
        const vkp_stage_binary *b = binaries[s];
        if (!b || b->stage != s || b->format != VKP_BINARY_CONTAINER || !b->size || !b->data)
            abort();
        const uint8_t *bytes = static_cast<const uint8_t *>(b->data);
        for (uint64_t i = 0; i < b->size; ++i)
            sum = (uint8_t)(sum + bytes[i]);
        if (!hit && (b->size != 5 + s || bytes[0] != s || bytes[b->size - 1] != s))
            abort();
    }
    vkp_tracking_allocator_term(&scratch);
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

    /* Each shape compiled over its entry (or its absence) is stored, so the
     * second compile of it hits. */
    vkp_compile_program_seam = fuzz_compile;
    VkPipelineCache pipelines = create(device, data, size);
    for (uint8_t shape : shapes)
        compile_shape(vkp_pipeline_cache_iface(pipelines), shape, false);
    for (uint8_t shape : shapes)
        compile_shape(vkp_pipeline_cache_iface(pipelines), shape, true);
    vkDestroyPipelineCache(device, pipelines, nullptr);
    return 0;
}
