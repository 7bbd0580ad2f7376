/* An ordinary Vulkan application in C, linked with the Vulkan loader: it
 * creates an instance, describes the one physical device the loader finds,
 * creates a device with external fences and uses them, allocates, maps and
 * reads back memory of every type, binds buffers, loads shader modules and
 * round-trips pipeline-cache data, records and submits command buffers with
 * semaphores and fences, fills, updates and copies buffers on the GPU, and
 * destroys everything. The test points the loader at libzuno's manifest only, so the
 * device must be the Zuno GPU; a second run puts the Khronos validation
 * layer in between, which must have nothing to say. Exits 0 when every
 * answer is as expected. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

/* Defined ahead of the vk_loader headers, because a macro is visible only to the text that follows
   it. */
#define LOADER_PROGRAM "vk_loader_app"
#include "vk_loader_check.h"
#include "vk_loader_device.h"
#include "vk_loader_mapped.h"
#include "vk_loader_shader.h" /* vk_loader_spirv: glslangValidator's words */

/* Looks for an exact, whole-string match, so a longer extension name that merely starts with
   `name` does not count. `count` must be the number of entries the enumeration actually filled in,
   and a count of 0 gives 0. */
static int has_extension(const VkExtensionProperties *props, uint32_t count, const char *name)
{
    for (uint32_t i = 0; i < count; ++i)
        if (strcmp(props[i].extensionName, name) == 0)
            return 1;
    return 0;
}

/* Every memory type: allocate; host-visible types are mapped, written,
 * flushed, invalidated and read back; the lazily allocated one reports its
 * commitment. */
static void use_memory(VkDevice device, const VkPhysicalDeviceMemoryProperties *memory)
{
    /* A type whose allocation fails is skipped after its CHECK, so one bad type does not stop the
       others from being tried. */
    for (uint32_t type = 0; type < memory->memoryTypeCount; ++type) {
        const VkMemoryPropertyFlags flags = memory->memoryTypes[type].propertyFlags;
        VkMemoryAllocateInfo info = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
        info.allocationSize = 65536;
        info.memoryTypeIndex = type;
        VkDeviceMemory m = VK_NULL_HANDLE;
        CHECK(vkAllocateMemory(device, &info, NULL, &m) == VK_SUCCESS);
        if (!m)
            continue;
        if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
            uint32_t *words = NULL;
            CHECK(vkMapMemory(device, m, 0, VK_WHOLE_SIZE, 0, (void **)&words) == VK_SUCCESS);
            if (words) {
                /* 16384 words of 4 bytes cover exactly the 65536 bytes allocated. The product
                   wraps modulo 2^32, and because the multiplier is odd, each index gives a
                   different word, so a word read from the wrong place cannot match. */
                for (uint32_t i = 0; i < 16384; ++i)
                    words[i] = i * 2654435761u;
                /* The offset stays 0 from the initializer. Together with VK_WHOLE_SIZE this covers
                   the whole mapping and avoids having to round the range to nonCoherentAtomSize. */
                VkMappedMemoryRange range = { .sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE };
                range.memory = m;
                range.size = VK_WHOLE_SIZE;
                /* Coherent memory needs neither call. For the rest, the flush has to come before
                   the invalidate: invalidating first could discard host writes that have not yet
                   reached the memory. */
                if (!(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
                    CHECK(vkFlushMappedMemoryRanges(device, 1, &range) == VK_SUCCESS);
                    CHECK(vkInvalidateMappedMemoryRanges(device, 1, &range) == VK_SUCCESS);
                }
                /* The comparisons are gathered into one flag, so a bad mapping is reported once
                   and not up to 16384 times. */
                int same = 1;
                for (uint32_t i = 0; i < 16384; ++i)
                    same &= words[i] == i * 2654435761u;
                CHECK(same);
                vkUnmapMemory(device, m);
            }
        }
        /* Vulkan allows the commitment query only on memory of a lazily allocated type, hence the
           test of the flag. */
        if (flags & VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT) {
            /* Starts at the largest value, so a call that leaves it unwritten fails the check
               below. Any commitment from 0 up to the allocation size is accepted. */
            VkDeviceSize committed = ~(VkDeviceSize)0;
            vkGetDeviceMemoryCommitment(device, m, &committed);
            CHECK(committed <= 65536);
        }
        /* Reached for mapped and unmapped types alike; the mapping, if there was one, has already
           been ended above. */
        vkFreeMemory(device, m, NULL);
    }
}

/* Two buffers bound into one allocation, the second at an offset. */
static void use_buffers(VkDevice device, const VkPhysicalDeviceMemoryProperties *memory)
{
    /* Both buffers are created from this one description, so the requirements read from the first
       also hold for the second. */
    VkBufferCreateInfo info = { .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO };
    info.size = 100;
    info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffers[2] = { VK_NULL_HANDLE, VK_NULL_HANDLE };
    for (int i = 0; i < 2; ++i)
        CHECK(vkCreateBuffer(device, &info, NULL, &buffers[i]) == VK_SUCCESS);
    if (!buffers[0] || !buffers[1])
        return;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, buffers[0], &req);
    /* The expected 112 is the next multiple of 16 above the 100 bytes asked for. Mask 3 has bits 0
       and 1 set, so these buffers may live in memory types 0 and 1 but not in type 2. */
    CHECK(req.size == 112 && req.alignment == 64 && req.memoryTypeBits == 3);

    /* The command belongs to an extension, so it is looked up at run time; main enables
       VK_KHR_get_memory_requirements2 on the device for this. The KHR and unsuffixed structure
       names are aliases of the same types, which is why they can be mixed here. */
    PFN_vkGetBufferMemoryRequirements2KHR req2 = (PFN_vkGetBufferMemoryRequirements2KHR)
        vkGetDeviceProcAddr(device, "vkGetBufferMemoryRequirements2KHR");
    CHECK(req2 != NULL);
    if (req2) {
        VkMemoryDedicatedRequirements dedicated = {
            .sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS };
        VkMemoryRequirements2 r2 = { .sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2 };
        /* The dedicated-allocation answer comes back through this chained structure. Both of its
           flags must be false, because the buffers are about to share one allocation. */
        r2.pNext = &dedicated;
        VkBufferMemoryRequirementsInfo2 query = {
            .sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2 };
        query.buffer = buffers[1];
        req2(device, &query, &r2);
        CHECK(r2.memoryRequirements.size == 112);
        CHECK(!dedicated.prefersDedicatedAllocation && !dedicated.requiresDedicatedAllocation);
    }

    /* Picks the lowest memory type the mask allows. With mask 3, bit 0 is set and the loop stops
       at once with type 0. */
    uint32_t type = 0;
    while (type < memory->memoryTypeCount && !((req.memoryTypeBits >> type) & 1))
        ++type;
    VkMemoryAllocateInfo alloc = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    alloc.allocationSize = 4096;
    alloc.memoryTypeIndex = type;
    VkDeviceMemory m = VK_NULL_HANDLE;
    CHECK(vkAllocateMemory(device, &alloc, NULL, &m) == VK_SUCCESS);
    CHECK(vkBindBufferMemory(device, buffers[0], m, 0) == VK_SUCCESS);
    /* 1024 is a multiple of the required alignment of 64 and lies beyond the first buffer's 112
       bytes. The second buffer ends at 1136, well inside the 4096 allocated, so the two never
       overlap. */
    CHECK(vkBindBufferMemory(device, buffers[1], m, 1024) == VK_SUCCESS);
    /* The buffers go before the memory they are bound to, so neither is left bound to freed
       memory. */
    for (int i = 0; i < 2; ++i)
        vkDestroyBuffer(device, buffers[i], NULL);
    vkFreeMemory(device, m, NULL);
}

/* The compiled module, and a copy of it in the other byte order. SPIRV-Tools,
 * which the validation layer runs, reads the literal strings of a module in
 * the other byte order unswapped and so refuses its "GLSL.std.450" import;
 * the shader uses no extended instruction, so the copy leaves that
 * instruction (OpExtInstImport, opcode 11) out. */
static void use_shader_modules(VkDevice device)
{
    /* An enum constant rather than a const variable, since C needs a constant expression to size
       the array below without making it variable-length. */
    enum { WORDS = sizeof(vk_loader_spirv) / 4 };
    uint32_t swapped[WORDS];
    size_t n = 0;
    for (size_t i = 0; i < WORDS;) {
        /* The first five words of a SPIR-V module are its header and are taken one at a time.
           After them, an instruction's first word holds its length in words in the high half and
           its opcode in the low half: 0x0006000B is six words of opcode 11. */
        const uint32_t length = i < 5 ? 1 : vk_loader_spirv[i] >> 16;
        /* A length of 0 would never advance `i`, and a length running past the end would read
           outside the module, so either one ends the walk. */
        if (length == 0 || i + length > WORDS)
            break;
        /* The opcode test applies only after the header, where a word's low half has no such
           meaning. A skipped instruction still advances `i` but not `n`, which keeps the copy free
           of gaps. */
        if (i < 5 || (vk_loader_spirv[i] & 0xFFFFu) != 11)
            for (uint32_t k = 0; k < length; ++k) {
                const uint32_t w = vk_loader_spirv[i + k];
                /* Reverses the four bytes of a word: the SPIR-V magic number 0x07230203 becomes
                   0x03022307, which is how a consumer recognises a module in the other byte order. */
                swapped[n++] = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
            }
        i += length;
    }
    const uint32_t *codes[2] = { vk_loader_spirv, swapped };
    /* Sizes are in bytes. The swapped copy is measured by `n`, the words really written, because
       it is shorter than the original by whatever was left out. */
    const size_t sizes[2] = { sizeof(vk_loader_spirv), n * 4 };
    for (int i = 0; i < 2; ++i) {
        VkShaderModuleCreateInfo info = { .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO };
        info.codeSize = sizes[i];
        info.pCode = codes[i];
        VkShaderModule module = VK_NULL_HANDLE;
        CHECK(vkCreateShaderModule(device, &info, NULL, &module) == VK_SUCCESS);
        /* Safe to reach after a failed creation too, since Vulkan ignores a destroy call on
           VK_NULL_HANDLE. */
        vkDestroyShaderModule(device, module, NULL);
    }
}

/* A cache's data makes a second cache, and the two merge. */
static void use_pipeline_caches(VkDevice device, const VkPhysicalDeviceProperties *props)
{
    VkPipelineCacheCreateInfo info = { .sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO };
    VkPipelineCache first = VK_NULL_HANDLE, second = VK_NULL_HANDLE;
    CHECK(vkCreatePipelineCache(device, &info, NULL, &first) == VK_SUCCESS);
    size_t size = 0;
    /* With a NULL data pointer the call only reports the size. A cache into which no pipeline was
       ever built is expected to hold just its header: four 32-bit fields and a 16-byte UUID, 32
       bytes in all. */
    CHECK(vkGetPipelineCacheData(device, first, &size, NULL) == VK_SUCCESS);
    CHECK(size == 32);
    unsigned char data[64];
    /* On input `size` is the capacity of the array and on output the number of bytes written, so
       it must be set again before this second call. */
    size = sizeof(data);
    CHECK(vkGetPipelineCacheData(device, first, &size, data) == VK_SUCCESS);
    VkPipelineCacheHeaderVersionOne header;
    /* Copied into the structure instead of casting the pointer, because a byte array need not have
       the alignment the structure requires. */
    memcpy(&header, data, sizeof(header));
    CHECK(size == 32 && header.headerSize == 32 &&
          header.headerVersion == VK_PIPELINE_CACHE_HEADER_VERSION_ONE);
    /* The vendor, the device and the UUID tie the data to one driver and device. They must match
       what the physical device reports, or an application could not tell whether saved data is
       still usable. */
    CHECK(header.vendorID == props->vendorID && header.deviceID == props->deviceID);
    CHECK(memcmp(header.pipelineCacheUUID, props->pipelineCacheUUID, VK_UUID_SIZE) == 0);
    info.initialDataSize = size;
    info.pInitialData = data;
    CHECK(vkCreatePipelineCache(device, &info, NULL, &second) == VK_SUCCESS);
    /* `first` is the destination and `second` the source. Vulkan does not let the destination
       appear among the sources, so two separate caches are needed. */
    CHECK(vkMergePipelineCaches(device, first, 1, &second) == VK_SUCCESS);
    vkDestroyPipelineCache(device, second, NULL);
    vkDestroyPipelineCache(device, first, NULL);
}

/* Command pools of both kinds with 20 command buffers recorded with a
 * barrier, two submissions ordered by a semaphore and ended by a fence, a
 * wait for the queue, a semaphore passed on as a sync file, and resets. */
static void transfer_barrier(VkCommandBuffer b)
{
    /* Makes earlier transfer writes visible to later transfer commands. Callers record it between
       filling a range and copying from that same range; without it the copy could read the old
       bytes. */
    VkMemoryBarrier mb = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
    mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(b, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
                         &mb, 0, NULL, 0, NULL);
}

/* A command buffer of `pool`, begun with `flags`. */
static VkCommandBuffer begin_buffer(VkDevice device, VkCommandPool pool, VkCommandBufferUsageFlags flags)
{
    /* The buffer belongs to `pool`. Callers do not free it one by one; destroying the pool
       releases it. */
    const VkCommandBuffer b = loader_begin_in(device, pool, flags);
    CHECK(b != VK_NULL_HANDLE);
    return b;
}

/* Submits without semaphores, so ordering against other work comes only from the queue, barriers,
   events or the fence. Callers pass VK_NULL_HANDLE when they find out about completion in another
   way. */
static void submit_one(VkQueue queue, VkCommandBuffer b, VkFence fence)
{
    VkSubmitInfo si = { .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO };
    si.commandBufferCount = 1;
    si.pCommandBuffers = &b;
    CHECK(vkQueueSubmit(queue, 1, &si, fence) == VK_SUCCESS);
}

/* Fill, update and copy between host-visible buffers, with barriers between
 * them, in one submission with a fence; every byte is checked, the bytes
 * around each written range too. */
static void use_transfers(VkDevice device, VkQueue queue,
                          const VkPhysicalDeviceMemoryProperties *memory)
{
    enum { SIZE = 65536 };
    struct mapped src, dst;
    /* The second buffer is tried only if the first was made. */
    const int ready = make_mapped(device, memory, SIZE, TRANSFER, &src) &&
                      make_mapped(device, memory, SIZE, TRANSFER, &dst);
    CHECK(ready);
    if (!ready)
        return;
    /* Static, so that these 68 KB do not sit on the stack. `want` is a host-side model of the
       destination: each command recorded below is followed by the same change to `want`. */
    static uint8_t want[SIZE], update[4096];
    /* Neighbouring bytes differ and the pattern repeats only every 256 bytes, so a copy shifted by
       less than that is noticed. Byte 0 is 1, and byte 20 is 261 cut down to 5. */
    for (uint32_t i = 0; i < SIZE; ++i)
        src.data[i] = (uint8_t)(i * 13 + 1);
    /* The same background value goes into the buffer and the model, so a command that writes
       outside its range shows up as a byte that is no longer 0xA5. */
    memset(dst.data, 0xA5, SIZE);
    memset(want, 0xA5, SIZE);
    for (uint32_t i = 0; i < sizeof(update); ++i)
        update[i] = (uint8_t)(i ^ 0x5A);

    VkCommandPool pool = VK_NULL_HANDLE;
    /* The queue family index stays 0 from the initializer. It has to match the family of the queue
       the buffers are submitted to, which main creates from family 0. */
    VkCommandPoolCreateInfo pci = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    CHECK(vkCreateCommandPool(device, &pci, NULL, &pool) == VK_SUCCESS);
    VkCommandBuffer b = begin_buffer(device, pool, 0);

    /* Fills of 7 and 8 words, one at an offset that is not 64-aligned. */
    const uint32_t word = 0x600DF00Du;
    /* Offset and size of a fill must be multiples of 4. This one covers bytes 4 to 31 and the next
       covers 1024 to 1055; the second uses a different word so that the two cannot be mistaken for
       each other. */
    vkCmdFillBuffer(b, dst.buffer, 4, 28, word);
    vkCmdFillBuffer(b, dst.buffer, 1024, 32, word + 1);
    for (uint32_t i = 0; i < 7; ++i)
        memcpy(want + 4 + 4 * i, &word, 4);
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t v = word + 1;
        memcpy(want + 1024 + 4 * i, &v, 4);
    }
    /* The data is copied into the command buffer while recording, so `update` need not stay
       unchanged until execution. Vulkan limits one such update to 65536 bytes and requires a
       multiple of 4. */
    vkCmdUpdateBuffer(b, dst.buffer, 8192, sizeof(update), update);
    memcpy(want + 8192, update, sizeof(update));
    /* The last copy reads bytes 4 to 31, which the first fill writes. Commands in one buffer may
       overlap in execution, so without this barrier that copy could pick up the 0xA5 background. */
    transfer_barrier(b);
    /* Copies of every element width, one of filled bytes. */
    const VkBufferCopy regions[] = { { 0, 16384, 4096 }, { 8, 20488, 1000 }, { 4, 24580, 333 },
                                     { 2, 28674, 77 },   { 1, 32768, 65 },   { 4, 40000, 28 } };
    /* Only the first five regions read from `src`. Their offsets share an alignment of 8, 4, 2 and
       finally 1 byte from the second region on, and sizes such as 333, 77 and 65 leave an odd byte
       at the end. */
    vkCmdCopyBuffer(b, src.buffer, dst.buffer, 5, regions);
    for (uint32_t i = 0; i < 5; ++i)
        memcpy(want + regions[i].dstOffset, src.data + regions[i].srcOffset, regions[i].size);
    /* The sixth region copies within `dst`. Its source and destination ranges do not overlap, as
       Vulkan requires, and neither meets a range written by the previous copy, so no further
       barrier is needed between the two copies. */
    vkCmdCopyBuffer(b, dst.buffer, dst.buffer, 1, &regions[5]);
    /* Taken from the model and not from `src`, so the expected bytes are the seven words of the
       first fill. */
    memcpy(want + 40000, want + 4, 28);
    CHECK(vkEndCommandBuffer(b) == VK_SUCCESS);

    VkFenceCreateInfo fci = { .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO };
    VkFence fence = VK_NULL_HANDLE;
    CHECK(vkCreateFence(device, &fci, NULL, &fence) == VK_SUCCESS);
    submit_one(queue, b, fence);
    /* The timeout is in nanoseconds, here ten seconds, so a GPU that never finishes fails the
       check instead of hanging the test. */
    CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);
    /* Mismatches are counted over the whole buffer and checked once. */
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < SIZE; ++i)
        wrong += dst.data[i] != want[i];
    CHECK(wrong == 0);
    if (wrong == 0)
        printf("filled, updated and copied buffers on the GPU: all %u bytes as expected\n", SIZE);

    vkDestroyFence(device, fence, NULL);
    /* Destroying the pool also frees `b`, which refers to both buffers, so it goes before them. */
    vkDestroyCommandPool(device, pool, NULL);
    free_mapped(device, &src);
    free_mapped(device, &dst);
}

/* Timestamps around a buffer copy, read back with the flag combinations a
 * timestamp pool allows and copied into a buffer by the GPU; an event set by one submission and waited for by
 * the next, which then fills a buffer; a simultaneous-use command buffer
 * submitted twice. */
static void use_queries_and_events(VkDevice device, VkQueue queue,
                                   const VkPhysicalDeviceMemoryProperties *memory)
{
    enum { SIZE = 4096 };
    struct mapped buf;
    const int ready = make_mapped(device, memory, SIZE, TRANSFER, &buf);
    CHECK(ready);
    if (!ready)
        return;
    memset(buf.data, 0xA5, SIZE);
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandPoolCreateInfo pci = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
    CHECK(vkCreateCommandPool(device, &pci, NULL, &pool) == VK_SUCCESS);
    VkQueryPoolCreateInfo qi = { .sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO };
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 2;
    VkQueryPool queries = VK_NULL_HANDLE;
    CHECK(vkCreateQueryPool(device, &qi, NULL, &queries) == VK_SUCCESS);
    VkEventCreateInfo ei = { .sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO };
    VkEvent event = VK_NULL_HANDLE;
    CHECK(vkCreateEvent(device, &ei, NULL, &event) == VK_SUCCESS);
    VkFenceCreateInfo fci = { .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO };
    VkFence fence = VK_NULL_HANDLE;
    CHECK(vkCreateFence(device, &fci, NULL, &fence) == VK_SUCCESS);

    VkCommandBuffer timed = begin_buffer(device, pool, 0);
    /* Queries must be reset before they are written. Resetting in the same command buffer, ahead
       of both timestamps, guarantees that order. */
    vkCmdResetQueryPool(timed, queries, 0, 2);
    vkCmdWriteTimestamp(timed, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 0);
    /* Copies the lower 2048 bytes onto the upper 2048. The ranges touch but do not overlap. The
       simultaneous-use buffer further down copies with this region again. */
    const VkBufferCopy half = { 0, SIZE / 2, SIZE / 2 };
    vkCmdCopyBuffer(timed, buf.buffer, buf.buffer, 1, &half);
    /* Written only once the commands before it have completed, whereas the first stamp may be
       taken as soon as its command is reached. That is why the second is expected not to be
       smaller. */
    vkCmdWriteTimestamp(timed, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 1);
    CHECK(vkEndCommandBuffer(timed) == VK_SUCCESS);
    /* No fence is needed here: the WAIT flag in the read below blocks until both timestamps are
       available. */
    submit_one(queue, timed, VK_NULL_HANDLE);
    uint64_t stamps[2] = { 0, 0 };
    CHECK(vkGetQueryPoolResults(device, queries, 0, 2, sizeof(stamps), stamps, 8,
                                VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS);
    CHECK(stamps[0] != 0 && stamps[1] >= stamps[0]);
    /* The partial-result flag is absent because Vulkan forbids it for timestamp queries. */
    const VkQueryResultFlags combos[] = {
        0, VK_QUERY_RESULT_64_BIT, VK_QUERY_RESULT_WITH_AVAILABILITY_BIT,
        VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT,
        VK_QUERY_RESULT_WAIT_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT,
        VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT,
    };
    for (uint32_t i = 0; i < sizeof(combos) / sizeof(combos[0]); ++i) {
        /* A stride of 16 bytes holds the widest layout, a 64-bit value and a 64-bit availability
           word, so query 0 starts at out[0] and query 1 at out[2] for each combination. */
        uint64_t out[4] = { 0, 0, 0, 0 };
        const int wide = (combos[i] & VK_QUERY_RESULT_64_BIT) != 0;
        /* VK_SUCCESS is expected even without the WAIT flag, because the earlier waiting read has
           already shown both results to be available. */
        CHECK(vkGetQueryPoolResults(device, queries, 0, 2, sizeof(out), out, 16, combos[i]) ==
              VK_SUCCESS);
        const uint64_t first = wide ? out[0] : (uint32_t)out[0];
        /* A 32-bit read is expected to saturate rather than wrap: a stamp of 0x123456789 must read
           as 0xFFFFFFFF, not as 0x23456789. */
        const uint64_t want = wide ? stamps[0] : (stamps[0] > 0xFFFFFFFFull ? 0xFFFFFFFFull : stamps[0]);
        CHECK(first == want);
        if (combos[i] & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT)
            CHECK((wide ? out[1] : out[0] >> 32) == 1);
    }

    /* The GPU copies the same results into a buffer, 64-bit and 32-bit
     * with availability. */
    VkCommandBuffer copier = begin_buffer(device, pool, 0);
    /* The 64-bit results fill bytes 0 to 15. The narrow ones start at 64, clear of them, and there
       a stride of 8 holds a 32-bit value followed by its 32-bit availability. */
    vkCmdCopyQueryPoolResults(copier, queries, 0, 2, buf.buffer, 0, 8,
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    vkCmdCopyQueryPoolResults(copier, queries, 0, 2, buf.buffer, 64, 8,
                              VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    CHECK(vkEndCommandBuffer(copier) == VK_SUCCESS);
    submit_one(queue, copier, fence);
    CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);
    uint64_t copied[2];
    uint32_t narrow[4];
    memcpy(copied, buf.data, sizeof(copied));
    /* The order is value 0, availability 0, value 1, availability 1, which is why the availability
       checks look at elements 1 and 3. */
    memcpy(narrow, buf.data + 64, sizeof(narrow));
    CHECK(copied[0] == stamps[0] && copied[1] == stamps[1]);
    CHECK(narrow[0] == (stamps[0] > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)stamps[0]));
    CHECK(narrow[1] == 1 && narrow[3] == 1);
    /* A signalled fence must be reset before it is handed to another submission; the same is done
       ahead of each reuse below. */
    CHECK(vkResetFences(device, 1, &fence) == VK_SUCCESS);

    VkCommandBuffer setter = begin_buffer(device, pool, 0);
    vkCmdSetEvent(setter, event, VK_PIPELINE_STAGE_TRANSFER_BIT);
    CHECK(vkEndCommandBuffer(setter) == VK_SUCCESS);
    VkCommandBuffer waiter = begin_buffer(device, pool, 0);
    /* The source stage must equal the stage given to vkCmdSetEvent. No memory barrier is passed,
       so the event only orders execution: the fill may not start before the event is set. */
    vkCmdWaitEvents(waiter, 1, &event, VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_PIPELINE_STAGE_TRANSFER_BIT, 0, NULL, 0, NULL, 0, NULL);
    vkCmdFillBuffer(waiter, buf.buffer, 0, SIZE, 0x5EEDu);
    CHECK(vkEndCommandBuffer(waiter) == VK_SUCCESS);
    /* The setter goes first. Submitted the other way round, the waiter would depend on an event
       set only by later work in the same queue. */
    submit_one(queue, setter, VK_NULL_HANDLE);
    submit_one(queue, waiter, fence);
    CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);
    /* Nothing resets the event, so it is still set after the wait has passed. */
    CHECK(vkGetEventStatus(device, event) == VK_EVENT_SET);
    uint32_t last;
    memcpy(&last, buf.data + SIZE - 4, 4);
    /* The last word of the buffer held other data before, so finding the fill value there shows
       that the fill ran through to the end. */
    CHECK(last == 0x5EEDu);

    /* A simultaneous-use command buffer, pending twice at once. */
    VkCommandBuffer twice = begin_buffer(device, pool, VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
    /* Fills only the lower half, and the copy after the barrier carries it to the upper half. The
       check reads the last word, so it passes only if both steps ran in order. */
    vkCmdFillBuffer(twice, buf.buffer, 0, SIZE / 2, 0x7777u);
    transfer_barrier(twice);
    vkCmdCopyBuffer(twice, buf.buffer, buf.buffer, 1, &half);
    CHECK(vkEndCommandBuffer(twice) == VK_SUCCESS);
    CHECK(vkResetFences(device, 1, &fence) == VK_SUCCESS);
    /* Nothing waits between the two submissions, so the buffer can still be pending when it is
       submitted again; the usage flag is what permits that. The fence on the second submission
       also covers the first, which precedes it on the same queue. */
    submit_one(queue, twice, VK_NULL_HANDLE);
    submit_one(queue, twice, fence);
    CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);
    memcpy(&last, buf.data + SIZE - 4, 4);
    CHECK(last == 0x7777u);
    if (stamps[1] >= stamps[0] && last == 0x7777u)
        printf("timed a copy on the GPU (%llu ns), released a fill with an event and ran a "
               "simultaneous-use command buffer twice\n",
               (unsigned long long)(stamps[1] - stamps[0]));

    vkDestroyFence(device, fence, NULL);
    vkDestroyEvent(device, event, NULL);
    vkDestroyQueryPool(device, queries, NULL);
    vkDestroyCommandPool(device, pool, NULL);
    free_mapped(device, &buf);
}

/* Records the same barriers into two pools, runs the first pool's buffers before the second's with
   a semaphore, then optionally passes a semaphore through a sync file. `semaphore_fd` is main's
   answer on whether fences can be exported; when it is 0 the sync-file part is skipped. */
static void use_commands(VkDevice device, VkQueue queue, int semaphore_fd)
{
    VkCommandPool pools[2] = { VK_NULL_HANDLE, VK_NULL_HANDLE };
    VkCommandBuffer buffers[2][10];
    for (int p = 0; p < 2; ++p) {
        VkCommandPoolCreateInfo pci = { .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO };
        /* Only the second pool lets its buffers be reset one at a time. The individual resets
           further down therefore use buffers[1], while the first pool is reset only as a whole. */
        pci.flags = p ? VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT : 0;
        CHECK(vkCreateCommandPool(device, &pci, NULL, &pools[p]) == VK_SUCCESS);
        VkCommandBufferAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO };
        ai.commandPool = pools[p];
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 10;
        CHECK(vkAllocateCommandBuffers(device, &ai, buffers[p]) == VK_SUCCESS);
        for (int i = 0; i < 10; ++i) {
            VkCommandBufferBeginInfo bi = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
            /* A one-time buffer may not be submitted again without being recorded anew, so
               buffers[1][0] is reset and re-recorded before its second use. */
            bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            CHECK(vkBeginCommandBuffer(buffers[p][i], &bi) == VK_SUCCESS);
            VkMemoryBarrier mb = { .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER };
            mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
            vkCmdPipelineBarrier(buffers[p][i], VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &mb, 0, NULL, 0, NULL);
            /* With no memory barrier of any kind this is a pure execution dependency, a form of
               the command the driver must accept as well. */
            vkCmdPipelineBarrier(buffers[p][i], VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, NULL, 0, NULL, 0, NULL);
            CHECK(vkEndCommandBuffer(buffers[p][i]) == VK_SUCCESS);
        }
    }

    VkSemaphoreCreateInfo sci = { .sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO };
    VkSemaphore between = VK_NULL_HANDLE;
    CHECK(vkCreateSemaphore(device, &sci, NULL, &between) == VK_SUCCESS);
    VkFenceCreateInfo fci = { .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO };
    VkFence fence = VK_NULL_HANDLE;
    CHECK(vkCreateFence(device, &fci, NULL, &fence) == VK_SUCCESS);

    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    VkSubmitInfo first = { .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO };
    first.commandBufferCount = 10;
    first.pCommandBuffers = buffers[0];
    first.signalSemaphoreCount = 1;
    first.pSignalSemaphores = &between;
    VkSubmitInfo second = { .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO };
    second.waitSemaphoreCount = 1;
    second.pWaitSemaphores = &between;
    second.pWaitDstStageMask = &wait_stage;
    second.commandBufferCount = 10;
    second.pCommandBuffers = buffers[1];
    /* The signalling submission comes first, because a wait on a binary semaphore needs its signal
       to have been submitted already. */
    CHECK(vkQueueSubmit(queue, 1, &first, VK_NULL_HANDLE) == VK_SUCCESS);
    CHECK(vkQueueSubmit(queue, 1, &second, fence) == VK_SUCCESS);
    CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);
    /* The fence has already shown the second batch to be finished, and that batch waited for the
       first. From here no command buffer is pending, which the resets below depend on. */
    CHECK(vkQueueWaitIdle(queue) == VK_SUCCESS);

    if (semaphore_fd) {
        /* A semaphore signalled as a sync file, exported, and imported into
         * another that a later submission waits on. */
        PFN_vkGetSemaphoreFdKHR get_fd =
            (PFN_vkGetSemaphoreFdKHR)vkGetDeviceProcAddr(device, "vkGetSemaphoreFdKHR");
        PFN_vkImportSemaphoreFdKHR import_fd =
            (PFN_vkImportSemaphoreFdKHR)vkGetDeviceProcAddr(device, "vkImportSemaphoreFdKHR");
        CHECK(get_fd != NULL && import_fd != NULL);
        /* Both new semaphores are created with this export structure chained in. `sci` is not used
           after this block, so its pointer to a block-local structure does no harm. */
        VkExportSemaphoreCreateInfoKHR export_info = {
            .sType = VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO_KHR };
        export_info.handleTypes = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
        sci.pNext = &export_info;
        VkSemaphore exported = VK_NULL_HANDLE, imported = VK_NULL_HANDLE;
        CHECK(vkCreateSemaphore(device, &sci, NULL, &exported) == VK_SUCCESS);
        CHECK(vkCreateSemaphore(device, &sci, NULL, &imported) == VK_SUCCESS);
        if (get_fd && import_fd) {
            /* Allowed because the buffer's pool was created with the reset flag and the buffer is
               no longer pending. It is recorded again with nothing in it; the submission only has
               to signal. */
            CHECK(vkResetCommandBuffer(buffers[1][0], 0) == VK_SUCCESS);
            VkCommandBufferBeginInfo bi = { .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO };
            CHECK(vkBeginCommandBuffer(buffers[1][0], &bi) == VK_SUCCESS);
            CHECK(vkEndCommandBuffer(buffers[1][0]) == VK_SUCCESS);
            VkSubmitInfo signal = { .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO };
            signal.commandBufferCount = 1;
            signal.pCommandBuffers = &buffers[1][0];
            signal.signalSemaphoreCount = 1;
            signal.pSignalSemaphores = &exported;
            /* A sync file can be exported only from a semaphore that is signalled or has a signal
               pending, so this submission must come before the export. */
            CHECK(vkQueueSubmit(queue, 1, &signal, VK_NULL_HANDLE) == VK_SUCCESS);
            VkSemaphoreGetFdInfoKHR get = { .sType = VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR };
            get.semaphore = exported;
            get.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
            /* Starts at -1, so a call that reports success without writing a descriptor fails the
               next check. */
            int fd = -1;
            CHECK(get_fd(device, &get, &fd) == VK_SUCCESS);
            CHECK(fd >= 0);
            VkImportSemaphoreFdInfoKHR imp = { .sType = VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR };
            imp.semaphore = imported;
            /* Sync files can only be imported temporarily: the payload serves one wait, after
               which the semaphore returns to its own state. */
            imp.flags = VK_SEMAPHORE_IMPORT_TEMPORARY_BIT_KHR;
            imp.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
            /* A successful import hands the descriptor over to the driver, which is why it is not
               closed here. */
            imp.fd = fd;
            CHECK(import_fd(device, &imp) == VK_SUCCESS);
            /* Carries no command buffers. Its fence can signal only after the imported semaphore
               has, so the fence wait below proves that the signal travelled through the file. */
            VkSubmitInfo wait = { .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO };
            wait.waitSemaphoreCount = 1;
            wait.pWaitSemaphores = &imported;
            wait.pWaitDstStageMask = &wait_stage;
            CHECK(vkResetFences(device, 1, &fence) == VK_SUCCESS);
            CHECK(vkQueueSubmit(queue, 1, &wait, fence) == VK_SUCCESS);
            CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);
        }
        /* Both are destroyed only after the fence wait, when no submission still refers to them. */
        vkDestroySemaphore(device, exported, NULL);
        vkDestroySemaphore(device, imported, NULL);
    }

    /* A fence submitted alone signals after the queue's earlier work. */
    CHECK(vkResetFences(device, 1, &fence) == VK_SUCCESS);
    CHECK(vkQueueSubmit(queue, 0, NULL, fence) == VK_SUCCESS);
    CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS);

    /* The three resets cover a whole pool with its resources released, a single buffer, and a
       whole pool that keeps its resources. None of the buffers may be pending at this point. */
    CHECK(vkResetCommandPool(device, pools[0], VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT) == VK_SUCCESS);
    CHECK(vkResetCommandBuffer(buffers[1][1], VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT) == VK_SUCCESS);
    CHECK(vkResetCommandPool(device, pools[1], 0) == VK_SUCCESS);
    /* The first pool's buffers are freed explicitly, while the second pool's are released when
       that pool is destroyed, so both ways are used. */
    vkFreeCommandBuffers(device, pools[0], 10, buffers[0]);
    vkDestroySemaphore(device, between, NULL);
    vkDestroyFence(device, fence, NULL);
    vkDestroyCommandPool(device, pools[0], NULL);
    vkDestroyCommandPool(device, pools[1], NULL);
}

/* Only a missing instance or physical device ends the run early, since nothing else can be tried
   without them. Other mismatches still let the later steps run, and `failures` decides the exit
   code at the end. */
int main(void)
{
    VkExtensionProperties exts[64];
    /* Capacity on input, number of entries on output. More than 64 extensions would give
       VK_INCOMPLETE, which is not VK_SUCCESS and so fails the check. */
    uint32_t ext_count = 64;
    CHECK(vkEnumerateInstanceExtensionProperties(NULL, &ext_count, exts) == VK_SUCCESS);
    CHECK(has_extension(exts, ext_count, "VK_KHR_get_physical_device_properties2"));
    CHECK(!has_extension(exts, ext_count, "VK_KHR_surface"));

    /* An application asking for a newer API than the driver's: the loader
     * hands the driver a 1.0 request. */
    const char *enabled[] = { "VK_KHR_get_physical_device_properties2",
                              "VK_KHR_external_fence_capabilities",
                              "VK_KHR_external_semaphore_capabilities" };
    VkApplicationInfo app = { .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO };
    app.pApplicationName = "vk_loader_app";
    app.apiVersion = VK_MAKE_VERSION(1, 1, 0);
    VkInstanceCreateInfo ci = { .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO };
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = 3;
    ci.ppEnabledExtensionNames = enabled;
    VkInstance instance = VK_NULL_HANDLE;
    VkResult result = vkCreateInstance(&ci, NULL, &instance);
    if (result != VK_SUCCESS) {
        fprintf(stderr, "vk_loader_app: vkCreateInstance gave %d\n", result);
        return 1;
    }

    uint32_t count = 0;
    CHECK(vkEnumeratePhysicalDevices(instance, &count, NULL) == VK_SUCCESS);
    CHECK(count == 1);
    VkPhysicalDevice pd = VK_NULL_HANDLE;
    /* Now the capacity of the single handle `pd`. If there were a second device, this call would
       return VK_INCOMPLETE. */
    count = 1;
    CHECK(vkEnumeratePhysicalDevices(instance, &count, &pd) == VK_SUCCESS);
    if (!pd) {
        fprintf(stderr, "vk_loader_app: no physical device\n");
        return 1;
    }

    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(pd, &props);
    CHECK(props.vendorID == 0x1D5A);
    /* The device stays at 1.0 although the application asked for 1.1, so the newer queries below
       are fetched by their KHR names and not called as core functions. */
    CHECK(props.apiVersion == VK_MAKE_VERSION(1, 0, 108));
    CHECK(props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    /* Compares only the five characters of the prefix, leaving the rest of the name free to differ
       between devices. */
    CHECK(strncmp(props.deviceName, "Zuno-", 5) == 0);
    printf("device \"%s\", vendor 0x%x, device 0x%x, driver 0x%x\n", props.deviceName,
           props.vendorID, props.deviceID, props.driverVersion);

    PFN_vkGetPhysicalDeviceProperties2KHR props2 = (PFN_vkGetPhysicalDeviceProperties2KHR)
        vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties2KHR");
    CHECK(props2 != NULL);
    if (props2) {
        VkPhysicalDeviceIDPropertiesKHR ids = {
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES_KHR };
        VkPhysicalDeviceProperties2KHR p2 = {
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2_KHR };
        /* The ID structure is filled in through the chain, so this one call checks both the
           ordinary properties and the extension structure. */
        p2.pNext = &ids;
        props2(pd, &p2);
        CHECK(p2.properties.vendorID == 0x1D5A);
        CHECK(ids.deviceUUID[4] == 1);
    }

    VkPhysicalDeviceFeatures features;
    vkGetPhysicalDeviceFeatures(pd, &features);
    /* Vulkan requires this feature of every implementation; it is also the one feature the device
       below is created with. */
    CHECK(features.robustBufferAccess == VK_TRUE);
    CHECK(features.shaderFloat64 == VK_FALSE);

    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(pd, &memory);
    CHECK(memory.memoryTypeCount == 3);
    CHECK(memory.memoryHeapCount == 1);
    CHECK(memory.memoryHeaps[0].size > 0);
    printf("%u memory types, heap of %llu bytes\n", memory.memoryTypeCount,
           (unsigned long long)memory.memoryHeaps[0].size);

    VkQueueFamilyProperties family;
    /* `count` still holds the number of physical devices, so it is set again as the capacity for
       one family. */
    count = 1;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &count, &family);
    /* A single family is what makes index 0 right for the queue here and for the command pools
       made later. */
    CHECK(count == 1);
    CHECK(family.queueCount == 2);
    CHECK((family.queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0);

    /* Restored to the array's capacity, because the instance query overwrote it with its own
       result. */
    ext_count = 64;
    CHECK(vkEnumerateDeviceExtensionProperties(pd, NULL, &ext_count, exts) == VK_SUCCESS);
    CHECK(has_extension(exts, ext_count, "VK_KHR_maintenance1"));
    /* The driver has no window-system platform: no swapchain is offered. */
    CHECK(!has_extension(exts, ext_count, "VK_KHR_swapchain"));

    /* Whether fences can be exported as sync files. */
    PFN_vkGetPhysicalDeviceExternalFencePropertiesKHR fence_props =
        (PFN_vkGetPhysicalDeviceExternalFencePropertiesKHR)vkGetInstanceProcAddr(
            instance, "vkGetPhysicalDeviceExternalFencePropertiesKHR");
    CHECK(fence_props != NULL);
    /* The feature flags start at zero, so if the query function is missing, fences simply count as
       not exportable. */
    VkExternalFenceProperties external = { .sType = VK_STRUCTURE_TYPE_EXTERNAL_FENCE_PROPERTIES };
    if (fence_props) {
        VkPhysicalDeviceExternalFenceInfo query = {
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_FENCE_INFO };
        query.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT;
        fence_props(pd, &query, &external);
    }
    /* Decides whether the fence descriptor test below runs, and is also passed to use_commands for
       its semaphore part. */
    const int exportable = (external.externalFenceFeatures & VK_EXTERNAL_FENCE_FEATURE_EXPORTABLE_BIT) != 0;

    /* A device with one queue, features asked for through a chained
     * structure, and fences used through the loader's device dispatch. */
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci = { .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO };
    qci.queueFamilyIndex = 0;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkPhysicalDeviceFeatures2KHR features2 = { .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2_KHR };
    features2.features.robustBufferAccess = VK_TRUE;
    const char *device_extensions[] = { "VK_KHR_external_fence", "VK_KHR_external_fence_fd",
                                        "VK_KHR_get_memory_requirements2",
                                        "VK_KHR_dedicated_allocation",
                                        "VK_KHR_external_semaphore",
                                        "VK_KHR_external_semaphore_fd" };
    VkDeviceCreateInfo dci = { .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO };
    /* When features are chained this way, pEnabledFeatures must be NULL, and the initializer
       leaves it so. */
    dci.pNext = &features2;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    /* Must agree with the list above, which also names the extensions that others in it depend on,
       such as VK_KHR_external_fence for its descriptor variant. */
    dci.enabledExtensionCount = 6;
    dci.ppEnabledExtensionNames = device_extensions;
    VkDevice device = VK_NULL_HANDLE;
    result = vkCreateDevice(pd, &dci, NULL, &device);
    CHECK(result == VK_SUCCESS);
    if (result == VK_SUCCESS) {
        VkQueue queue = VK_NULL_HANDLE;
        vkGetDeviceQueue(device, 0, 0, &queue);
        CHECK(queue != VK_NULL_HANDLE);
        /* Nothing has been submitted yet, so this checks that waiting on an empty queue returns
           successfully. */
        CHECK(vkQueueWaitIdle(queue) == VK_SUCCESS);

        VkFenceCreateInfo fci = { .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO };
        fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        VkFence fence = VK_NULL_HANDLE;
        CHECK(vkCreateFence(device, &fci, NULL, &fence) == VK_SUCCESS);
        /* The fence was created signalled, so even a timeout of 0 succeeds. After the reset no
           submission signals it, so the one-millisecond wait further down must run out and return
           VK_TIMEOUT. */
        CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 0) == VK_SUCCESS);
        CHECK(vkResetFences(device, 1, &fence) == VK_SUCCESS);
        CHECK(vkGetFenceStatus(device, fence) == VK_NOT_READY);
        CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 1000000) == VK_TIMEOUT);
        vkDestroyFence(device, fence, NULL);

        /* An export structure naming no handle type makes an ordinary fence. */
        VkExportFenceCreateInfo no_export = { .sType = VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO };
        /* `fci` still carries the signalled flag, so this fence must report VK_SUCCESS at once. */
        fci.pNext = &no_export;
        fence = VK_NULL_HANDLE;
        CHECK(vkCreateFence(device, &fci, NULL, &fence) == VK_SUCCESS);
        CHECK(vkGetFenceStatus(device, fence) == VK_SUCCESS);
        vkDestroyFence(device, fence, NULL);

        PFN_vkGetFenceFdKHR get_fd = (PFN_vkGetFenceFdKHR)vkGetDeviceProcAddr(device, "vkGetFenceFdKHR");
        PFN_vkImportFenceFdKHR import_fd =
            (PFN_vkImportFenceFdKHR)vkGetDeviceProcAddr(device, "vkImportFenceFdKHR");
        CHECK(get_fd != NULL && import_fd != NULL);
        /* Commands of an extension the driver does not offer, and of one it
         * offers that the device did not enable, are not handed out. */
        CHECK(vkGetDeviceProcAddr(device, "vkGetMemoryFdKHR") == NULL);
        /* This command belongs to VK_KHR_maintenance1, which was found in the device's list above
           but is not among the extensions enabled. */
        CHECK(vkGetDeviceProcAddr(device, "vkTrimCommandPoolKHR") == NULL);
        if (exportable && get_fd && import_fd) {
            /* A signalled exportable fence without a file exports -1 and is
             * then reset; importing -1 signals it again. */
            VkExportFenceCreateInfo sync_fd = { .sType = VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO };
            sync_fd.handleTypes = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT;
            fci.pNext = &sync_fd;
            fence = VK_NULL_HANDLE;
            CHECK(vkCreateFence(device, &fci, NULL, &fence) == VK_SUCCESS);
            VkFenceGetFdInfoKHR get = { .sType = VK_STRUCTURE_TYPE_FENCE_GET_FD_INFO_KHR };
            get.fence = fence;
            get.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT;
            /* Starts at a value that is neither -1 nor expected, so the check proves that the call
               wrote the descriptor. */
            int fd = 7;
            CHECK(get_fd(device, &get, &fd) == VK_SUCCESS);
            CHECK(fd == -1);
            /* Exporting a sync file has the same effect on the fence as a reset, so it is
               unsignalled although nobody called vkResetFences. */
            CHECK(vkGetFenceStatus(device, fence) == VK_NOT_READY);
            VkImportFenceFdInfoKHR imp = { .sType = VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR };
            imp.fence = fence;
            imp.flags = VK_FENCE_IMPORT_TEMPORARY_BIT;
            imp.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT;
            /* For sync files -1 stands for work that has already completed, so no real descriptor
               changes hands. */
            imp.fd = -1;
            CHECK(import_fd(device, &imp) == VK_SUCCESS);
            CHECK(vkGetFenceStatus(device, fence) == VK_SUCCESS);
            vkDestroyFence(device, fence, NULL);
        }
        /* Each of these makes and destroys its own objects and shares only the device, the queue
           and the properties read earlier. */
        use_memory(device, &memory);
        use_buffers(device, &memory);
        use_shader_modules(device);
        use_pipeline_caches(device, &props);
        use_commands(device, queue, exportable);
        use_transfers(device, queue, &memory);
        use_queries_and_events(device, queue, &memory);
        /* The device may be destroyed only when its queues are idle and the objects created from
           it are gone. */
        CHECK(vkDeviceWaitIdle(device) == VK_SUCCESS);
        vkDestroyDevice(device, NULL);
    }

    vkDestroyInstance(instance, NULL);
    /* The summary below is printed only when no check has failed. */
    if (failures)
        return 1;
    printf("the loader found the driver, described its physical device, created a device, "
           "used its fences, memory, buffers, shader modules, pipeline caches, command buffers, "
           "submissions, semaphores, buffer transfers, timestamp queries and events\n");
    return 0;
}
