/* Simultaneous-use command buffers: the chunks of their deferred lists, the
 * recorded commands, and replays per submission that run on the simulated
 * GPU. */
#include <string.h>

#include <vector>

#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/tests/vk_test_util.h"
#include "vulkan/tests/vk_transfer_fixture.h"

namespace {

/* The chunk rule: requests share a chunk of 4,096 bytes (+ 8 for its link)
 * until one no longer fits; a request above the capacity gets a chunk of
 * its own and the next request starts another; sizes round up to 8. */
TEST(vk_deferred_list, chunks_follow_the_capacity_rule)
{
    vk_counting_allocator counter;
    const VkAllocationCallbacks cb = counter.callbacks();
    const vkp_host_allocator a = { cb.pfnAllocation, cb.pfnFree, cb.pUserData,
                                   VK_SYSTEM_ALLOCATION_SCOPE_OBJECT };
    vkp_deferred_list list;
    vkp_deferred_list_init(&list, &a);
    struct step { uint64_t request; uint32_t chunks; uint64_t chunk_size, used; };
    const step steps[] = {
        { 4000, 1, 4104, 4000 },            /* one chunk of 4,104 bytes */
        { 90, 1, 4104, 4096 },              /* still fits: 96 more */
        { 8, 2, 4104, 8 },                  /* the first chunk's tail is left */
        { 204, 2, 4104, 216 },              /* 3 x 68 bytes advance by 208 */
        { 5000, 3, 5008, 5000 },            /* a chunk of its own */
        { 8, 4, 4104, 8 },                  /* and the next starts another */
    };
    uint8_t *previous = nullptr;
    for (const step &s : steps) {
        void *p = vkp_deferred_list_alloc(&list, s.request);
        ASSERT_NE(p, nullptr) << s.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(counter.live.size(), s.chunks) << s.request;
        EXPECT_EQ(counter.history.back().size, s.chunk_size) << s.request;
        EXPECT_EQ(list.used, s.used) << s.request;
        if (list.chunk != previous) {
            uint8_t *link;
            memcpy(&link, list.chunk, sizeof(link));
            EXPECT_EQ(link, previous);      /* each chunk links the one before */
            previous = list.chunk;
        }
        memset(p, 0x5A, (size_t)s.request);
    }
    /* A chunk that cannot be had leaves the list as it was. */
    counter.fail_at = counter.allocations + 1;
    const uint64_t used = list.used;
    EXPECT_EQ(vkp_deferred_list_alloc(&list, 8000), nullptr);
    EXPECT_EQ(list.used, used);
    EXPECT_EQ(list.chunk, previous);
    vkp_deferred_list_free_chunks(&list);
    EXPECT_TRUE(counter.live.empty());
    EXPECT_FALSE(counter.bad_free);
}

class vk_deferred_test : public vk_transfer_test {
protected:
    static vkp_deferred_list *list(VkCommandBuffer b)
    {
        return vkp_command_buffer_from_handle(b)->deferred_list;
    }
    static std::vector<const vkp_recorded_command *> commands(VkCommandBuffer b)
    {
        std::vector<const vkp_recorded_command *> out;
        for (const vkp_recorded_command *c = list(b)->first; c; c = c->next)
            out.push_back(c);
        return out;
    }
};

/* A primary's list is framed by begin and end; a secondary's is not; a
 * copy of no regions stores no array; nothing reaches the recorder; a
 * reset frees the list. */
TEST_F(vk_deferred_test, lists_hold_the_commands_and_nothing_is_recorded)
{
    mapped_buffer &dst = make_buffer(256);
    VkCommandBuffer primary = begin(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
    ASSERT_NE(list(primary), nullptr);
    EXPECT_EQ(commands(primary).size(), 1u);                 /* begin */
    vkCmdFillBuffer(primary, dst.buffer, 0, VK_WHOLE_SIZE, 1);
    vkCmdCopyBuffer(primary, dst.buffer, dst.buffer, 0, nullptr);
    ASSERT_EQ(vkEndCommandBuffer(primary), VK_SUCCESS);
    EXPECT_EQ(commands(primary).size(), 4u);                 /* begin, fill, copy, end */
    struct copy_form { vkp_recorded_command base; uint32_t count; const VkBufferCopy *regions; };
    EXPECT_EQ(reinterpret_cast<const copy_form *>(commands(primary)[2])->regions, nullptr);
    EXPECT_EQ(recorder(primary)->chain_count, 0u);

    VkCommandBuffer secondary = begin(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT,
                                           VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    vkCmdFillBuffer(secondary, dst.buffer, 0, 4, 1);
    ASSERT_EQ(vkEndCommandBuffer(secondary), VK_SUCCESS);
    EXPECT_EQ(commands(secondary).size(), 1u);

    ASSERT_EQ(vkResetCommandBuffer(primary, 0), VK_SUCCESS);
    EXPECT_EQ(list(primary), nullptr);
}

/* A list that cannot grow drops the command and reports host memory
 * exhausted at the end; earlier commands stay. */
TEST_F(vk_deferred_test, a_command_without_memory_is_dropped_and_reported)
{
    mapped_buffer &dst = make_buffer(8192);
    VkCommandBuffer b = begin(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
    vkCmdFillBuffer(b, dst.buffer, 0, 64, 1);
    std::vector<uint8_t> data(5000, 7);
    counter.fail_at = counter.allocations + 1;               /* the update's own chunk */
    vkCmdUpdateBuffer(b, dst.buffer, 0, data.size(), data.data());
    counter.fail_at = 0;
    vkCmdFillBuffer(b, dst.buffer, 64, 64, 2);               /* dropped after the error */
    EXPECT_EQ(vkEndCommandBuffer(b), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(commands(b).size(), 3u);                       /* begin, fill, end */
}

/* One simultaneous-use command buffer submitted twice: two replays into
 * recorders of their own, each run by the GPU, the list unchanged. */
TEST_F(vk_deferred_test, a_buffer_submitted_twice_is_replayed_twice)
{
    mapped_buffer &src = make_buffer(4096, 0x11), &dst = make_buffer(4096);
    VkQueryPoolCreateInfo qi = {};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 1;
    VkQueryPool queries = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateQueryPool(device, &qi, &cb, &queries), VK_SUCCESS);

    VkCommandBuffer b = begin(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
    const uint32_t word = 0xABCD0123u;
    vkCmdUpdateBuffer(b, dst.buffer, 0, 4, &word);
    vkCmdFillBuffer(b, dst.buffer, 64, 64, 0x22222222u);
    transfer_barrier(b);
    const VkBufferCopy region = { 0, 1024, 512 };
    vkCmdCopyBuffer(b, src.buffer, dst.buffer, 1, &region);
    vkCmdResetQueryPool(b, queries, 0, 1);
    vkCmdWriteTimestamp(b, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 0);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    const std::vector<const vkp_recorded_command *> before = commands(b);

    /* Both submissions are in flight together: held until released. */
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    ASSERT_EQ(submit_with(b, VK_NULL_HANDLE), VK_SUCCESS);
    ASSERT_EQ(submit_with(b, VK_NULL_HANDLE), VK_SUCCESS);
    EXPECT_EQ(recorder(b)->chain_count, 0u);                 /* its own recorder is unused */
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(fd());                              /* and whatever comes later runs */
    ASSERT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);
    EXPECT_EQ(commands(b), before);

    EXPECT_EQ(at<uint32_t>(address(dst)), word);
    EXPECT_EQ(at<uint32_t>(address(dst), 124), 0x22222222u);
    EXPECT_EQ(memcmp(dst.data + 1024, src.data, 512), 0);
    EXPECT_EQ(dst.data[1024 + 512], GUARD);
    /* Two fills, a copy and the update's copy, and a reset fill, per replay. */
    EXPECT_EQ(compute_jobs().modelled, 2u * 4u);
    EXPECT_EQ(zuno_sim_get_job_counts(fd(), 2).modelled, 2u);
    uint64_t stamp = 0;
    EXPECT_EQ(vkGetQueryPoolResults(device, queries, 0, 1, 8, &stamp, 8, VK_QUERY_RESULT_64_BIT),
              VK_SUCCESS);
    EXPECT_NE(stamp, 0u);
    vkDestroyQueryPool(device, queries, &cb);
}

} // namespace
