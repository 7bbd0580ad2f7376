/* A device with a queue, a command pool and host-visible buffers, for tests
 * that record transfers and check what the simulated GPU wrote (chain
 * checking on). */
#ifndef ZUNO_VK_TRANSFER_FIXTURE_H
#define ZUNO_VK_TRANSFER_FIXTURE_H

#include <string.h>

#include <deque>

#include "base/zuno_base.h"
#include "common_context/zuno_cctx.h"

#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/tests/vk_test_util.h"

namespace {

// Extends the counting device fixture with a queue, a command pool and mapped buffers, so that a
// test can record work, run it and compare the result through host pointers. A test takes its
// buffers, records into what begin() returns, ends that command buffer itself, and hands it to
// submit(), which waits before `data` is read. Buffers and pool belong to the fixture and go
// through the counting callbacks, so they must be gone before the base TearDown checks for live
// blocks. The readers at the end decode recorded jobs by using GPU addresses directly as host
// pointers.
constexpr uint8_t GUARD = 0xA5;

/* A host-visible buffer bound to its own memory and mapped. */
struct mapped_buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t *data = nullptr;
    // The size asked for; the memory behind it is allocated with the size the driver requires,
    // which can be larger.
    VkDeviceSize size = 0;
};

class vk_transfer_test : public vk_device_test {
protected:
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    std::deque<mapped_buffer> buffers;  /* references stay valid as it grows */

    void SetUp() override
    {
        vk_device_test::SetUp();
        // Comes after the base SetUp because that resets the simulator.
        zuno_sim_set_chain_check(1);
        vkGetDeviceQueue(device, 0, 0, &queue);
        VkCommandPoolCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Lets a test begin the same command buffer again, which resets it implicitly, without
        // resetting the whole pool.
        info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        ASSERT_EQ(vkCreateCommandPool(device, &info, &cb, &pool), VK_SUCCESS);
    }
    void TearDown() override
    {
        // Submitted work may still use the buffers, so the queue must drain before anything is
        // destroyed.
        vkDeviceWaitIdle(device);
        for (mapped_buffer &b : buffers) {
            vkDestroyBuffer(device, b.buffer, &cb);
            vkFreeMemory(device, b.memory, &cb);
        }
        // Destroying the pool also frees its command buffers, which is why begin() keeps no list
        // of them.
        vkDestroyCommandPool(device, pool, &cb);
        vk_device_test::TearDown();
    }
    int fd() { return vkp_device_from_handle(device)->context.context->base.fd; }

    mapped_buffer &make_buffer(VkDeviceSize size, uint8_t fill = GUARD)
    {
        mapped_buffer &b = make_sparse_buffer(size);
        // Writes every requested byte from the host, so with the default fill a byte that no
        // longer reads GUARD was written later.
        memset(b.data, fill, (size_t)size);
        return b;
    }
    /* New memory of the first type `image` allows, bound to it; the
     * caller frees it. */
    VkDeviceMemory bind_new_memory(VkImage image)
    {
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device, image, &req);
        VkMemoryAllocateInfo mi = {};
        mi.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        mi.allocationSize = req.size;
        // Takes the lowest set bit: memoryTypeBits of 0b0110 gives type 1. Vulkan guarantees at
        // least one bit, which matters because the builtin is undefined for zero. The type need
        // not be host-visible.
        mi.memoryTypeIndex = (uint32_t)__builtin_ctz(req.memoryTypeBits);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateMemory(device, &mi, &cb, &memory), VK_SUCCESS);
        EXPECT_EQ(vkBindImageMemory(device, image, memory, 0), VK_SUCCESS);
        return memory;
    }
    /* The first host-visible, coherent memory type of `type_bits`, or
     * UINT32_MAX where none is. */
    uint32_t host_visible_type(uint32_t type_bits)
    {
        VkPhysicalDeviceMemoryProperties props;
        vkGetPhysicalDeviceMemoryProperties(physical_device(instance), &props);
        // Both properties are required together; coherence is what lets tests use `data` without
        // flushing or invalidating mapped ranges.
        const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        for (uint32_t type = 0; type < props.memoryTypeCount; ++type)
            if ((type_bits >> type & 1) && (props.memoryTypes[type].propertyFlags & want) == want)
                return type;
        return UINT32_MAX;
    }
    /* A buffer whose pages stay untouched (and uncommitted on the
     * simulator) until something writes them. */
    mapped_buffer &make_sparse_buffer(VkDeviceSize size)
    {
        mapped_buffer b;
        b.size = size;
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        EXPECT_EQ(vkCreateBuffer(device, &bi, &cb, &b.buffer), VK_SUCCESS);
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, b.buffer, &req);
        const uint32_t type = host_visible_type(req.memoryTypeBits);
        EXPECT_NE(type, UINT32_MAX);
        VkMemoryAllocateInfo mi = {};
        mi.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        mi.allocationSize = req.size;
        mi.memoryTypeIndex = type;
        EXPECT_EQ(vkAllocateMemory(device, &mi, &cb, &b.memory), VK_SUCCESS);
        EXPECT_EQ(vkBindBufferMemory(device, b.buffer, b.memory, 0), VK_SUCCESS);
        void *p = nullptr;
        EXPECT_EQ(vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &p), VK_SUCCESS);
        b.data = static_cast<uint8_t *>(p);
        // Stored only once the handles and the mapping are filled in; from here TearDown releases
        // them, and the caller gets the stored element, not the local.
        buffers.push_back(b);
        return buffers.back();
    }
    /* A command buffer of the pool, begun with `flags` (an empty inheritance
     * for secondaries). */
    VkCommandBuffer begin(VkCommandBufferUsageFlags flags = 0,
                          VkCommandBufferLevel level = VK_COMMAND_BUFFER_LEVEL_PRIMARY)
    {
        VkCommandBufferAllocateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        info.commandPool = pool;
        info.level = level;
        info.commandBufferCount = 1;
        VkCommandBuffer b = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateCommandBuffers(device, &info, &b), VK_SUCCESS);
        VkCommandBufferInheritanceInfo inherit = {};
        inherit.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = flags;
        // Vulkan ignores this pointer for primary command buffers, so it can be set whatever the
        // level.
        bi.pInheritanceInfo = &inherit;
        EXPECT_EQ(vkBeginCommandBuffer(b, &bi), VK_SUCCESS);
        return b;
    }
    /* Submits alone, with `fence` (may be null); the submission's result. */
    VkResult submit_with(VkCommandBuffer b, VkFence fence)
    {
        VkSubmitInfo s = {};
        s.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        s.commandBufferCount = 1;
        s.pCommandBuffers = &b;
        return vkQueueSubmit(queue, 1, &s, fence);
    }
    /* Submits with a fence and waits: the wait's result. */
    VkResult submit(VkCommandBuffer b)
    {
        VkFenceCreateInfo fi = {};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VkFence f = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateFence(device, &fi, &cb, &f), VK_SUCCESS);
        VkResult r = submit_with(b, f);
        // A failed submission would leave the fence unsignalled, so its error is returned without
        // waiting. The wait is bounded to 60 seconds, given in nanoseconds, so a stuck job yields
        // VK_TIMEOUT instead of a hang.
        if (r == VK_SUCCESS)
            r = vkWaitForFences(device, 1, &f, VK_TRUE, 60000000000ull);
        vkDestroyFence(device, f, &cb);
        return r;
    }
    // Needed between two transfers of one recording when the second reads or overwrites what the
    // first wrote; it covers all memory, but no stage other than transfer.
    static void transfer_barrier(VkCommandBuffer b)
    {
        VkMemoryBarrier m = {};
        m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        m.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        m.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        vkCmdPipelineBarrier(b, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                             1, &m, 0, nullptr, 0, nullptr);
    }
    static vkp_command_recorder *recorder(VkCommandBuffer b)
    {
        return vkp_command_buffer_from_handle(b)->recorder;
    }
    static uint64_t address(const mapped_buffer &b)
    {
        return vkp_buffer_from_handle(b.buffer)->gpu_address;
    }
    zuno_sim_job_counts compute_jobs() { return zuno_sim_get_job_counts(fd(), ZUNO_SIM_JOB_COMPUTE); }
};

// Copies the bytes out, so the address need not be aligned for T; T must be trivially copyable and
// the address readable by the host.
template <typename T> T at(uint64_t address, uint64_t offset = 0)
{
    T v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address)) + offset, sizeof(v));
    return v;
}

/* The records a recorded job hands its program. */
struct recorded_job {
    // Borrowed: the job's memory must outlive this view.
    const uint8_t *bytes;
    explicit recorded_job(uint64_t job) : bytes(reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(job))) {}
    template <typename T> T field(uint32_t offset) const { return at<T>(reinterpret_cast<uintptr_t>(bytes), offset); }
    // Offsets count from byte 64 of the job, so dcd(24) reads the eight bytes at job offset 88.
    uint64_t dcd(uint32_t offset) const { return field<uint64_t>(64 + offset); }
    uint32_t uniform(uint32_t index) const
    {
        // Follows the table pointer to its entry 10, at byte 80. Dropping the entry's low 12 bits
        // and shifting back by 4 gives the address: 0x12345678 becomes 0x123450. Index 3 then
        // reads the word 12 bytes further on.
        const uint64_t entry = at<uint64_t>(dcd(24), 8 * 10);
        return at<uint32_t>((entry >> 12) << 4, 4 * index);
    }
    vkp_attribute_record attribute(uint32_t slot) const { return at<vkp_attribute_record>(dcd(72), 8 * slot); }
    vkp_attribute_buffer_record buffer(uint32_t slot) const
    {
        // `slot` names an attribute, not a buffer: the low 9 bits of its buffer_format pick the
        // 16-byte buffer record. A value of 0x603 selects record 3, at byte 48.
        return at<vkp_attribute_buffer_record>(dcd(64), 16 * (attribute(slot).buffer_format & 0x1FF));
    }
    // Read from the job's own first 64 bytes, not from the block dcd() addresses.
    uint64_t next() const { return field<uint64_t>(24); }
};

} // namespace

#endif
