/* Command pools and buffers, semaphores and queue submission: how pools
 * share and keep command memory, allocation unwinding, stage-class waits,
 * fences and semaphores ordered by the simulated GPU in held mode, sync
 * files passed between submissions, and a queue lost to a failed atom. */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "cmar/zuno_cmar.h"
#include "common_context/zuno_cctx.h"
#include "vk_recorder_fixture.h"
#include "vk_test_util.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/src/zuno_vulkan_command.h"

namespace {

// Fixture for the submission tests: a device from the base class, its queue 0, and one pool made
// without flags. The make_ helpers create objects through the base's `cb`, so the matching destroy
// calls pass `&cb` too. dev(), state() and fd() lead behind the handles, because most checks read
// driver state or talk to the GPU simulator, which the public API does not show.
class vk_submit_test : public vk_device_test {
protected:
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;

    // The constructor runs before SetUp, so the extension names are in place when the base class's
    // SetUp runs; vkGetSemaphoreFdKHR and vkImportSemaphoreFdKHR below depend on them.
    vk_submit_test() { extensions = { "VK_KHR_external_semaphore", "VK_KHR_external_semaphore_fd" }; }
    void SetUp() override
    {
        // The base goes first: the queue and the pool both need `device`.
        vk_device_test::SetUp();
        vkGetDeviceQueue(device, 0, 0, &queue);
        pool = make_pool(0);
    }
    void TearDown() override
    {
        // The mode goes back before the release. In the other order an atom arriving between the
        // two calls would be held with nobody left to release it. The mode call takes no device,
        // so a test that leaves it held would pass it on to the next one.
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(fd());
        // The pool and fd() both depend on the device, so the base's TearDown has to come last.
        vkDestroyCommandPool(device, pool, &cb);
        vk_device_test::TearDown();
    }
    vkp_device *dev() { return vkp_device_from_handle(device); }
    // Points into the queue object itself, so tests can read and also change the live submission
    // state; nothing is to be freed.
    vkp_queue_submit_state *state() { return &vkp_queue_from_handle(queue)->submit; }
    // The descriptor by which the simulator calls tell devices apart. It belongs to the context
    // and must not be closed by a test.
    int fd() { return dev()->context.context->base.fd; }

    // The flags decide how memory is kept. With 0, recordings take turns in one memory; with the
    // RESET_COMMAND_BUFFER bit each buffer holds on to its own until it is released. A caller that
    // makes a pool destroys it with `&cb`.
    VkCommandPool make_pool(VkCommandPoolCreateFlags flags)
    {
        VkCommandPoolCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        info.flags = flags;
        VkCommandPool p = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateCommandPool(device, &info, &cb, &p), VK_SUCCESS);
        return p;
    }
    // Hands the result back unchecked, unlike the make_ helpers, because some tests expect the
    // allocation to fail.
    VkResult allocate(VkCommandPool p, uint32_t count, VkCommandBuffer *out)
    {
        VkCommandBufferAllocateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        info.commandPool = p;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = count;
        return vkAllocateCommandBuffers(device, &info, out);
    }
    /* A command buffer recorded with one compute barrier: one chain, which
     * is given the stream mask of the work the copy and dispatch commands
     * would put into it. */
    VkCommandBuffer recorded(VkCommandPool p, uint32_t stream_mask = 1u << 2)
    {
        VkCommandBuffer b = VK_NULL_HANDLE;
        EXPECT_EQ(allocate(p, 1, &b), VK_SUCCESS);
        // Bit n of the mask stands for stage class n: the default, bit 2, is compute, and the
        // presentation test passes bit 0 for vertex work. The tests that look at `first_chain` or
        // count lists rely on there being exactly one chain.
        EXPECT_EQ(vk_record_one_barrier(b, stream_mask)->chain_count, 1u);
        return b;
    }
    // Counts the pool's free list by following `next_free`; an empty list gives 0. Memory held by
    // a command buffer is not on this list, which is how the pool tests tell who has it.
    static uint32_t free_memories(VkCommandPool p)
    {
        uint32_t n = 0;
        for (vkp_command_memory *m = vkp_command_pool_from_handle(p)->free_memories; m; m = m->next_free)
            ++n;
        return n;
    }
    // No flags are given, so the fence starts unsignalled and a later VK_SUCCESS must come from a
    // submission.
    VkFence make_fence()
    {
        VkFenceCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VkFence f = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateFence(device, &info, &cb, &f), VK_SUCCESS);
        return f;
    }
    // With no export types the export structure stays out of the pNext chain and a plain semaphore
    // results. `e` is declared outside any inner block because the chain points at it until
    // vkCreateSemaphore returns.
    VkSemaphore make_semaphore(VkExternalSemaphoreHandleTypeFlags export_types = 0)
    {
        VkExportSemaphoreCreateInfoKHR e = {};
        e.sType = VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO_KHR;
        e.handleTypes = export_types;
        VkSemaphoreCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        info.pNext = export_types ? &e : nullptr;
        VkSemaphore s = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateSemaphore(device, &info, &cb, &s), VK_SUCCESS);
        return s;
    }
    /* Releases held atoms until the fence signals (generous bound). */
    bool release_until_signalled(VkFence f)
    {
        // One release is not enough: atoms reach the kernel some time after vkQueueSubmit, and a
        // release only helps those already there. Each round therefore checks, releases and sleeps
        // 1 ms, for 2000 rounds or about two seconds, and the status is read once more after the
        // last release.
        for (int i = 0; i < 2000; ++i) {
            if (vkGetFenceStatus(device, f) == VK_SUCCESS)
                return true;
            zuno_sim_release_all(fd());
            poll(nullptr, 0, 1);
        }
        return vkGetFenceStatus(device, f) == VK_SUCCESS;
    }
    // Keeps the pointer, not a copy, so `buffers` must outlive the returned structure. The
    // semaphore fields stay zero for the caller to fill in.
    static VkSubmitInfo batch(const VkCommandBuffer *buffers, uint32_t count)
    {
        VkSubmitInfo s = {};
        s.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        s.commandBufferCount = count;
        s.pCommandBuffers = buffers;
        return s;
    }
};

} // namespace

/* ---- Pools ----------------------------------------------------------------- */

TEST_F(vk_submit_test, a_failure_at_the_seventeenth_buffer_unwinds_them_all)
{
    // Seventeen is one more than the sixteen entries a local scratch list holds, so this call also
    // has to allocate, and on failure free, the scratch list itself.
    VkCommandBuffer out[17];
    EXPECT_EQ(allocate(pool, 0, out), VK_SUCCESS);          /* nothing to make */
    // Taken after the pool exists, so the comparison after the failure covers just what the failed
    // call allocated.
    const size_t live = counter.live.size();
    /* The scratch list, then per buffer its record, recorder and list entry. */
    counter.fail_at = counter.allocations + 1 + 16 * 3 + 1;
    // A recognisable non-null value: the nulls checked below must then have been written by the
    // failing call and cannot be left over from before it.
    for (VkCommandBuffer &b : out)
        b = reinterpret_cast<VkCommandBuffer>(uintptr_t(0x77));
    // The failing request is number 1 + 16 * 3 + 1 = 50 of this call. The scratch list and sixteen
    // whole buffers succeed, and the record of the seventeenth fails, so sixteen finished buffers
    // have to be taken back.
    EXPECT_EQ(allocate(pool, 17, out), VK_ERROR_OUT_OF_HOST_MEMORY);
    for (VkCommandBuffer b : out)
        EXPECT_EQ(b, nullptr);
    EXPECT_EQ(counter.live.size(), live);
    EXPECT_EQ(vkp_command_pool_from_handle(pool)->buffers->count, 0u);
    counter.fail_at = 0;
    // The same request on the same pool shows that the unwinding left the pool's list usable, not
    // just empty.
    EXPECT_EQ(allocate(pool, 17, out), VK_SUCCESS);
    EXPECT_EQ(vkp_command_pool_from_handle(pool)->buffers->count, 17u);
}

TEST_F(vk_submit_test, buffers_of_a_shared_pool_record_into_one_memory_in_turn)
{
    EXPECT_EQ(free_memories(pool), 1u);                     /* made ready at creation */
    // Remembered before any recording, so the pointer comparisons below can show that both buffers
    // used this very memory and no second one was made.
    vkp_command_memory *ready = vkp_command_pool_from_handle(pool)->free_memories;
    VkCommandBuffer a = recorded(pool);
    EXPECT_EQ(vkp_command_buffer_from_handle(a)->memory, nullptr);   /* given back at end */
    // The two pointers mean different things: the command buffer's says who holds the memory now,
    // the recorder's says where the recorded chains lie. Ending clears the first and leaves the
    // second, since the chains are still to be submitted.
    EXPECT_EQ(vkp_command_buffer_from_handle(a)->recorder->memory, ready);
    VkCommandBuffer b = recorded(pool);
    EXPECT_EQ(vkp_command_buffer_from_handle(b)->recorder->memory, ready);
    EXPECT_EQ(free_memories(pool), 1u);
}

TEST_F(vk_submit_test, reset_individually_buffers_keep_their_memory_until_released)
{
    VkCommandPool own = make_pool(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT);
    VkCommandBuffer a = recorded(own);
    vkp_command_buffer *rec = vkp_command_buffer_from_handle(a);
    // In a pool whose buffers reset one by one, ending a recording leaves the memory with its
    // buffer. That is why the free list is empty here, where the shared pool in the test before
    // shows one entry.
    vkp_command_memory *kept = rec->memory;
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(free_memories(own), 0u);
    EXPECT_EQ(vkResetCommandBuffer(a, 0), VK_SUCCESS);
    EXPECT_EQ(rec->memory, kept);
    // Only the release flag makes the buffer give its memory up, and it goes to the pool's free
    // list for the next recording; the plain reset above left it in place.
    EXPECT_EQ(vkResetCommandBuffer(a, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT), VK_SUCCESS);
    EXPECT_EQ(rec->memory, nullptr);
    EXPECT_EQ(free_memories(own), 1u);
    vkDestroyCommandPool(device, own, &cb);
}

TEST_F(vk_submit_test, pool_reset_with_release_keeps_one_memory)
{
    VkCommandPool own = make_pool(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT);
    // Each buffer keeps its memory after the end, so three recordings need three memories; in a
    // shared pool they would have used one in turn.
    recorded(own);
    recorded(own);
    recorded(own);
    EXPECT_EQ(vkResetCommandPool(device, own, 0), VK_SUCCESS);
    EXPECT_EQ(free_memories(own), 3u);                      /* every buffer gave its back */
    // The first reset only moves memories to the free list. With the release flag the list is cut
    // from three to one, so the pool still has one ready, as it has after creation.
    EXPECT_EQ(vkResetCommandPool(device, own, VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT),
              VK_SUCCESS);
    EXPECT_EQ(free_memories(own), 1u);
    vkDestroyCommandPool(device, own, &cb);
}

TEST_F(vk_submit_test, freeing_a_foreign_buffer_changes_nothing)
{
    VkCommandPool other = make_pool(0);
    VkCommandBuffer mine = recorded(pool);
    VkCommandBuffer theirs = recorded(other);
    // Two entries that must both be passed over: a buffer that belongs to another pool, and a null
    // handle. Neither pool's count may change, or the foreign buffer would be freed a second time
    // with its own pool.
    const VkCommandBuffer both[] = { theirs, VK_NULL_HANDLE };
    vkFreeCommandBuffers(device, pool, 2, both);
    EXPECT_EQ(vkp_command_pool_from_handle(pool)->buffers->count, 1u);
    EXPECT_EQ(vkp_command_pool_from_handle(other)->buffers->count, 1u);
    vkFreeCommandBuffers(device, pool, 1, &mine);
    EXPECT_EQ(vkp_command_pool_from_handle(pool)->buffers->count, 0u);
    vkDestroyCommandPool(device, other, &cb);               /* frees what it still has */
}

TEST_F(vk_submit_test, the_first_recording_failure_is_kept_until_a_reset)
{
    VkCommandBuffer b = recorded(pool);
    vkp_command_buffer *rec = vkp_command_buffer_from_handle(b);
    // Two different failures are noted so the result tells which one was kept: the GPU memory
    // error came first, so vkEndCommandBuffer reports out of device memory, not host memory.
    // Recording commands return void, which leaves the end call as the place to report it.
    vkp_command_buffer_note_status(rec, VKP_ERROR_GPU_MEMORY);
    vkp_command_buffer_note_status(rec, VKP_ERROR_HOST_MEMORY);
    EXPECT_EQ(vkEndCommandBuffer(b), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    const uint32_t chains = rec->recorder->chain_count;
    vkCmdPipelineBarrier(b, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 0, nullptr);
    EXPECT_EQ(rec->recorder->chain_count, chains);          /* dropped after a failure */
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Beginning again resets the buffer and with it the noted error, so the same buffer ends with
    // success afterwards.
    EXPECT_EQ(vkBeginCommandBuffer(b, &begin), VK_SUCCESS);
    EXPECT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    /* A simultaneous-use begin after a failure starts a clean list. */
    vkp_command_buffer_note_status(rec, VKP_ERROR_GPU_MEMORY);
    begin.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    EXPECT_EQ(vkBeginCommandBuffer(b, &begin), VK_SUCCESS);
    // A simultaneous-use recording goes through a deferred list; it must exist here although the
    // buffer carried a failure when it was begun.
    EXPECT_NE(rec->deferred_list, nullptr);
    EXPECT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
}

/* ---- Stage classes ------------------------------------------------------------ */

TEST_F(vk_submit_test, a_semaphore_wait_delays_only_the_classes_of_its_stage)
{
    // `classes` is a mask with one bit per stage class, the entries of the state's `stages` that
    // the wait must reach. 1u << 3 is transfer alone, 1u << 1 fragment alone, and 0x3F sets bits 0
    // to 5, since nothing may start before the top of the pipe.
    struct wait_case { VkPipelineStageFlags stage; uint32_t classes; };
    const wait_case cases[] = {
        { VK_PIPELINE_STAGE_TRANSFER_BIT, 1u << 3 },
        { VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0x3F },
        { VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 1u << 1 },
    };
    cctx_context *ctx = dev()->context.context;
    for (const wait_case &c : cases) {
        // A user event stays unfinished until its status is set, so it plays a semaphore whose
        // signal has not come yet.
        cmar_event *pending = cmar_user_event_create(ctx);
        ASSERT_NE(pending, nullptr);
        // Leaves the test a reference of its own once the stage state has been handed the event;
        // it is the one dropped after the wait below.
        cmar_event_retain(pending);
        ASSERT_EQ(vkp_queue_add_stage_wait(state(), pending, vkp_stage_classes(c.stage)), VKP_OK);
        for (uint32_t i = 0; i < VKP_STAGE_CLASS_COUNT; ++i)
            EXPECT_EQ(state()->stages[i].waitEvent == pending, (c.classes >> i & 1) != 0)
                << c.stage << " class " << i;
        /* A chain of a waiting class lists the event, one of another class not. */
        vkp_job_chain chain;
        for (uint32_t i = 0; i < 4; ++i) {
            vkp_job_chain_init(&chain, VKP_CHAIN_GPU, 1u << i);
            cmar_dependency_list *deps = nullptr;
            ASSERT_EQ(vkp_queue_chain_dependencies(state(), &chain, nullptr, 0, &deps), VKP_OK);
            // A chain with nothing to wait for gets no list at all, so a null `deps` is itself the
            // answer. For the fragment case, mask 2, only the chain with i = 1 gets a list.
            EXPECT_EQ(deps != nullptr, (c.classes >> i & 1) != 0) << c.stage << " class " << i;
            if (deps)
                cmar_dependency_list_release(deps);
        }
        // The event is completed before the references go, so nothing is left pending on it when
        // the next case starts.
        cmar_user_event_set_status(pending, 0);
        EXPECT_EQ(cmar_event_wait(pending), 0);
        cmar_event_release(pending);
        // The entries are emptied by hand because the state belongs to the queue and outlives the
        // case: a wait left here would show up in the next case's classes.
        for (vkp_stage_entry &e : state()->stages) {
            cmar_event_release(e.waitEvent);
            e.waitEvent = nullptr;
        }
    }
}

TEST_F(vk_submit_test, a_never_signalled_semaphore_adds_no_dependency)
{
    VkSemaphore s = make_semaphore();
    VkCommandBuffer b = recorded(pool);
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    VkSubmitInfo info = batch(&b, 1);
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &s;
    info.pWaitDstStageMask = &stage;
    // Asked directly first: a payload that holds neither an event nor a sync file is accepted and
    // leaves the stage entries empty. The submission below then takes the same path through the
    // public call.
    ASSERT_EQ(vkp_queue_wait_semaphore(state(), &vkp_semaphore_from_handle(s)->payload, 0x3F), VKP_OK);
    for (const vkp_stage_entry &e : state()->stages)
        EXPECT_EQ(e.waitEvent, nullptr);
    VkFence f = make_fence();
    EXPECT_EQ(vkQueueSubmit(queue, 1, &info, f), VK_SUCCESS);
    // Ten seconds, in nanoseconds. A dependency that can never be met shows up as a timeout here
    // instead of hanging the test run.
    EXPECT_EQ(vkWaitForFences(device, 1, &f, VK_TRUE, 10000000000ull), VK_SUCCESS);
    vkDestroyFence(device, f, &cb);
    vkDestroySemaphore(device, s, &cb);
}

/* ---- Fences and ordering in held mode ------------------------------------------ */

TEST_F(vk_submit_test, a_fence_signals_only_when_the_work_before_it_completes)
{
    VkCommandBuffer b = recorded(pool);
    VkFence with_work = make_fence();
    VkFence alone = make_fence();
    // Set after the recording and before the first submission, so no atom of this test can finish
    // ahead of the checks.
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    VkSubmitInfo info = batch(&b, 1);
    ASSERT_EQ(vkQueueSubmit(queue, 1, &info, with_work), VK_SUCCESS);
    // A submission of no batches still orders its fence behind everything queued earlier, which is
    // what `alone` tests.
    ASSERT_EQ(vkQueueSubmit(queue, 0, nullptr, alone), VK_SUCCESS);
    /* Once the work has reached the kernel, where it is held, neither fence
     * has signalled. */
    for (int i = 0; i < 10000 && zuno_sim_atoms_in_flight(fd()) == 0; ++i)
        poll(nullptr, 0, 1);
    // The submit call may return before the atom is in the kernel, hence the loop of up to 10000
    // sleeps of 1 ms before this check. Without it the unsignalled fences below could just mean
    // that the work had not arrived.
    EXPECT_GE(zuno_sim_atoms_in_flight(fd()), 1u);
    EXPECT_EQ(vkWaitForFences(device, 1, &alone, VK_TRUE, 20000000), VK_TIMEOUT);
    EXPECT_EQ(vkGetFenceStatus(device, with_work), VK_NOT_READY);
    // `alone` was submitted last, so once it signals the earlier fence has to follow without more
    // releases; the next line only waits and releases nothing.
    EXPECT_TRUE(release_until_signalled(alone));
    EXPECT_EQ(vkWaitForFences(device, 1, &with_work, VK_TRUE, 10000000000ull), VK_SUCCESS);

    /* Submitted again: the recorded chain runs again. */
    ASSERT_EQ(vkResetFences(device, 1, &with_work), VK_SUCCESS);
    // The same submit structure and command buffer are used again without recording anew, so the
    // chains must come through the first run in a state that can be submitted.
    ASSERT_EQ(vkQueueSubmit(queue, 1, &info, with_work), VK_SUCCESS);
    EXPECT_TRUE(release_until_signalled(with_work));
    EXPECT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);
    vkDestroyFence(device, with_work, &cb);
    vkDestroyFence(device, alone, &cb);
}

/* Once the queue is lost the waits report it at once, so a fence may be
 * destroyed while the work it waits for still runs: its memory must
 * outlive the completion that signals it. */
TEST_F(vk_submit_test, a_fence_destroyed_on_a_lost_queue_outlives_its_completion)
{
    // Both flags are atomic because the free callback may run on another thread than the test.
    // `work_released` is set by the test, `freed_early` by a free that comes before it.
    struct watch {
        std::atomic<bool> work_released{ false }, freed_early{ false };
    } w;
    // Only the fence is made with these callbacks, so a free seen by them is the fence's memory
    // and not that of some other object.
    VkAllocationCallbacks watched = {};
    watched.pUserData = &w;
    watched.pfnAllocation = [](void *, size_t size, size_t alignment, VkSystemAllocationScope) -> void * {
        // aligned_alloc wants a size that is a multiple of the alignment. Rounding up to 64 gives
        // that for power-of-two alignments up to 64 (100 bytes become 128), and alignments below a
        // pointer's size are raised to it.
        return aligned_alloc(alignment < sizeof(void *) ? sizeof(void *) : alignment, (size + 63) & ~size_t(63));
    };
    watched.pfnFree = [](void *user, void *p) {
        auto *self = static_cast<watch *>(user);
        if (p && !self->work_released)
            self->freed_early = true;
        free(p);
    };
    VkCommandBuffer b = recorded(pool);
    VkFenceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence f = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(device, &info, &watched, &f), VK_SUCCESS);
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    VkSubmitInfo one = batch(&b, 1);
    ASSERT_EQ(vkQueueSubmit(queue, 1, &one, f), VK_SUCCESS);
    for (int i = 0; i < 10000 && zuno_sim_atoms_in_flight(fd()) == 0; ++i)
        poll(nullptr, 0, 1);
    ASSERT_GE(zuno_sim_atoms_in_flight(fd()), 1u);
    // The loss is set by hand, so the atom itself is still held and healthy. The wait with an
    // endless timeout then has to return at once with the loss, and that is what lets the
    // application go on to destroy the fence.
    vkp_queue_from_handle(queue)->lost = 1;
    EXPECT_EQ(vkWaitForFences(device, 1, &f, VK_TRUE, UINT64_MAX), VK_ERROR_DEVICE_LOST);

    // Destroying may block until the completion has run, and that needs the release made further
    // down on this thread; called here directly it could wait for ever. The lambda uses locals by
    // reference, so the join must come before the test returns.
    std::thread destroy([&] { vkDestroyFence(device, f, &watched); });
    // Gives the destroy call 50 ms with the work still held, time in which a premature free would
    // happen and be noticed.
    poll(nullptr, 0, 50);
    // Set before the release. The completion may run as soon as the atom is let go, and a proper
    // free that follows it would otherwise be counted as early.
    w.work_released = true;
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(fd());
    destroy.join();
    EXPECT_FALSE(w.freed_early) << "the fence was freed before its completion ran";
}

TEST_F(vk_submit_test, a_sync_file_semaphore_orders_two_submissions)
{
    if (!state()->hasStream)
        GTEST_SKIP() << "the kernel offers no sync timeline stream";
    VkSemaphore exported = make_semaphore(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR);
    VkSemaphore imported = make_semaphore(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR);
    VkSemaphoreGetFdInfoKHR get = {};
    get.sType = VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR;
    get.semaphore = exported;
    get.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
    int file = -1;
    // There is nothing to export before a signal has been submitted, and the call says so with an
    // error. The submission of the signal is enough to change that; it need not have completed.
    EXPECT_EQ(vkGetSemaphoreFdKHR(device, &get, &file), VK_ERROR_OUT_OF_HOST_MEMORY);

    VkCommandBuffer first = recorded(pool);
    VkCommandBuffer second = recorded(pool);
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    VkSubmitInfo signal = batch(&first, 1);
    signal.signalSemaphoreCount = 1;
    signal.pSignalSemaphores = &exported;
    ASSERT_EQ(vkQueueSubmit(queue, 1, &signal, VK_NULL_HANDLE), VK_SUCCESS);
    ASSERT_EQ(vkGetSemaphoreFdKHR(device, &get, &file), VK_SUCCESS);
    ASSERT_GE(file, 0);
    // Exporting a sync file takes the signal out of the semaphore, so a second export finds it as
    // empty as at the start. `file` must still hold the first descriptor afterwards, since the
    // poll and the import below use it.
    EXPECT_EQ(vkGetSemaphoreFdKHR(device, &get, &file), VK_ERROR_OUT_OF_HOST_MEMORY);
    // A sync file becomes readable when its fence signals; a zero timeout asks for the state
    // without waiting.
    struct pollfd p = { file, POLLIN, 0 };
    EXPECT_EQ(poll(&p, 1, 0), 0);                           /* the first work is held */

    VkImportSemaphoreFdInfoKHR import = {};
    import.sType = VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR;
    import.semaphore = imported;
    import.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
    import.fd = file;
    // A successful import takes the descriptor over, so the test never closes `file` from here on.
    ASSERT_EQ(vkImportSemaphoreFdKHR(device, &import), VK_SUCCESS);
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo wait = batch(&second, 1);
    wait.waitSemaphoreCount = 1;
    wait.pWaitSemaphores = &imported;
    wait.pWaitDstStageMask = &stage;
    VkFence f = make_fence();
    ASSERT_EQ(vkQueueSubmit(queue, 1, &wait, f), VK_SUCCESS);
    // 20 ms without a signal while the atoms are held, then a release in rounds: the second
    // submission's atoms may reach the kernel only after the first work is done.
    EXPECT_EQ(vkWaitForFences(device, 1, &f, VK_TRUE, 20000000), VK_TIMEOUT);
    EXPECT_TRUE(release_until_signalled(f));
    EXPECT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);
    vkDestroyFence(device, f, &cb);
    vkDestroySemaphore(device, exported, &cb);
    vkDestroySemaphore(device, imported, &cb);
}

TEST_F(vk_submit_test, semaphore_imports_keep_refused_descriptors_and_replace_earlier_ones)
{
    VkSemaphoreCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkExportSemaphoreCreateInfoKHR opaque = {};
    opaque.sType = VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO_KHR;
    opaque.handleTypes = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT_KHR;
    info.pNext = &opaque;
    VkSemaphore refused = VK_NULL_HANDLE;
    // Only sync files can be exported here; asking for an opaque descriptor fails the creation
    // instead of being dropped silently.
    EXPECT_EQ(vkCreateSemaphore(device, &info, &cb, &refused), VK_ERROR_OUT_OF_HOST_MEMORY);

    VkSemaphore s = make_semaphore(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR);
    vkp_semaphore_payload *payload = &vkp_semaphore_from_handle(s)->payload;
    VkImportSemaphoreFdInfoKHR import = {};
    import.sType = VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR;
    import.semaphore = s;
    import.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT_KHR;
    import.fd = -1;
    EXPECT_EQ(vkImportSemaphoreFdKHR(device, &import), VK_ERROR_INVALID_EXTERNAL_HANDLE_KHR);
    import.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
    EXPECT_EQ(vkImportSemaphoreFdKHR(device, &import), VK_SUCCESS);   /* -1: nothing */
    EXPECT_EQ(payload->hasFd, 0u);

    char path[] = "/tmp/zuno-semaphore-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // The name goes at once, so nothing stays in /tmp even if an assertion ends the test; the open
    // descriptor keeps working.
    unlink(path);
    import.fd = file;
    EXPECT_EQ(vkImportSemaphoreFdKHR(device, &import), VK_ERROR_OUT_OF_HOST_MEMORY);
    // F_GETFD succeeds only on an open descriptor. A refused import must leave it open, because
    // the application still owns it, and the test closes it itself.
    EXPECT_NE(fcntl(file, F_GETFD), -1);                    /* still the application's */
    EXPECT_EQ(payload->hasFd, 0u);
    close(file);

    // The read ends of pipes are accepted where the plain file was not, so they can play sync
    // files. Two of them are needed to see the second import replace the first.
    int first[2], second[2];
    ASSERT_EQ(pipe(first), 0);
    ASSERT_EQ(pipe(second), 0);
    import.fd = first[0];
    ASSERT_EQ(vkImportSemaphoreFdKHR(device, &import), VK_SUCCESS);
    const int32_t held = payload->fenceRecord.fence_fd;
    // The number passed in is closed after the import, so the payload keeps the file under a
    // descriptor of its own, and later checks look at `held`, not at first[0].
    EXPECT_EQ(fcntl(first[0], F_GETFD), -1);                /* the import owns it now */
    import.fd = second[0];
    ASSERT_EQ(vkImportSemaphoreFdKHR(device, &import), VK_SUCCESS);
    EXPECT_NE(payload->fenceRecord.fence_fd, held);
    EXPECT_TRUE(fcntl(held, F_GETFD) == -1 || held == payload->fenceRecord.fence_fd);
    // Only the write ends are left for the test to close; the read ends went to the semaphore with
    // the imports.
    close(first[1]);
    close(second[1]);
    vkDestroySemaphore(device, s, &cb);
}

TEST_F(vk_submit_test, a_failed_atom_loses_the_queue)
{
    VkCommandBuffer b = recorded(pool);
    // The number the submission's atom will get is not known in advance, so each number from 1 to
    // 255 is set to fail.
    for (uint32_t n = 1; n < 256; ++n)
        zuno_sim_fail_atom(fd(), (uint8_t)n, 0);
    VkSubmitInfo info = batch(&b, 1);
    VkFence f = make_fence();
    ASSERT_EQ(vkQueueSubmit(queue, 1, &info, f), VK_SUCCESS);
    EXPECT_EQ(vkWaitForFences(device, 1, &f, VK_TRUE, 10000000000ull), VK_ERROR_DEVICE_LOST);
    // Counted after the loss has been reported. A submission with work and one with just a fence
    // must both be turned away before any atom reaches the kernel, so the count may not move.
    const uint64_t atoms = zuno_sim_atoms_submitted(fd());
    EXPECT_EQ(vkQueueSubmit(queue, 1, &info, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(vkQueueSubmit(queue, 0, nullptr, f), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(zuno_sim_atoms_submitted(fd()), atoms);       /* nothing more submitted */
    vkDestroyFence(device, f, &cb);
}

TEST_F(vk_submit_test, a_barrier_chain_makes_later_transfers_wait_for_earlier_compute)
{
    cctx_context *ctx = dev()->context.context;
    // Two unfinished events play the completion events of two chains, which lets the stage
    // bookkeeping be tested without submitting work. They differ so that the checks can tell which
    // chain's event was recorded.
    cmar_event *compute = cmar_user_event_create(ctx);
    cmar_event *barrier = cmar_user_event_create(ctx);
    ASSERT_TRUE(compute && barrier);
    // The extra references keep both events valid for the test's own completion and release at the
    // end, after they have been handed to the stage state.
    cmar_event_retain(compute);
    cmar_event_retain(barrier);
    cmar_event *table[2] = {};

    vkp_job_chain work;
    vkp_job_chain_init(&work, VKP_CHAIN_GPU, 1u << 2);
    // A chain with an event index also puts its event into the table at that place, where later
    // chains can name it; table[1] stays null and serves below as the empty entry.
    work.event_index = 0;
    ASSERT_EQ(vkp_queue_update_stages(state(), &work, compute, table, 2), VKP_OK);
    EXPECT_EQ(state()->stages[2].lastEvent, compute);
    EXPECT_EQ(table[0], compute);

    /* compute -> transfer, marked on a chain of its own without work. */
    vkp_job_chain marked;
    vkp_job_chain_init(&marked, VKP_CHAIN_GPU, 0);
    // The index is the class that has to wait, the bits are the classes it waits for: word 3 with
    // bit 2 means that transfer waits for compute.
    marked.dependency_words[3] = 1u << 2;
    ASSERT_EQ(vkp_queue_update_stages(state(), &marked, barrier, table, 2), VKP_OK);
    // The wait is for the last compute event, not for the event of the chain that carries the
    // mark. Compute itself gets no wait, since a dependency runs one way.
    EXPECT_EQ(state()->stages[3].waitEvent, compute);
    EXPECT_EQ(state()->stages[2].waitEvent, nullptr);

    // One later chain: its stream mask, the event indices it names, and how many distinct events
    // its list must hold. For { 0, 0, 1 } index 0 is listed once although named twice, and the
    // null table[1] adds nothing, which makes 1.
    struct later_case { uint32_t stream; std::vector<uint32_t> indices; size_t listed; };
    const later_case cases[] = {
        { 1u << 3, {}, 1 },              /* a transfer waits for the compute work */
        { 1u << 2, {}, 0 },              /* more compute does not */
        { 1u << 2, { 0, 0, 1 }, 1 },     /* a chain named by index, once; an empty entry */
        { 1u << 3, { 0 }, 1 },           /* named and waited for: listed once */
    };
    for (const later_case &c : cases) {
        vkp_job_chain later;
        vkp_job_chain_init(&later, VKP_CHAIN_GPU, c.stream);
        // The chain takes a pointer to indices that are not const, so the case's list is copied;
        // the copy has to live until the dependencies have been built.
        std::vector<uint32_t> indices = c.indices;
        later.dependency_indices = indices.data();
        later.dependency_index_count = (uint32_t)indices.size();
        cmar_dependency_list *deps = nullptr;
        ASSERT_EQ(vkp_queue_chain_dependencies(state(), &later, table, 2, &deps), VKP_OK);
        EXPECT_EQ(deps ? deps->entries.length : 0u, c.listed) << c.stream << " " << indices.size();
        if (deps)
            cmar_dependency_list_release(deps);
    }
    for (cmar_event *e : { compute, barrier }) {
        cmar_user_event_set_status(e, 0);
        cmar_event_wait(e);
        cmar_event_release(e);
    }
    // The table holds a reference of its own, apart from those of the stage entries released
    // below.
    cmar_event_release(table[0]);
    for (vkp_stage_entry &e : state()->stages) {
        cmar_event_release(e.lastEvent);
        cmar_event_release(e.waitEvent);
        // Cleared as well as released: the state lives on until the queue is torn down and must
        // not keep pointers to events that are gone.
        e = vkp_stage_entry{};
    }
}

TEST_F(vk_submit_test, scratch_lists_beyond_sixteen_entries_come_from_the_pool_callbacks)
{
    VkCommandBuffer b = recorded(pool);
    vkp_command_buffer *rec = vkp_command_buffer_from_handle(b);
    uint64_t local[VKP_SCRATCH_LOCAL];
    struct scratch_case { uint32_t count; bool allocated; };
    // The cases sit on both sides of the limit. Sixteen entries still fit the caller's array and
    // seventeen do not; a count of 0 also returns the local array, so null is left to mean
    // failure.
    const scratch_case cases[] = { { 0, false }, { 16, false }, { 17, true }, { 1000, true } };
    for (const scratch_case &c : cases) {
        const size_t live = counter.live.size();
        void *list = vkp_scratch_list_get(rec, local, c.count, 8, 8);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list != local, c.allocated) << c.count;
        EXPECT_EQ(counter.live.size(), live + (c.allocated ? 1 : 0)) << c.count;
        if (c.allocated) {
            // An allocated list comes zeroed; the last entry is the one checked, to cover the
            // whole length.
            EXPECT_EQ(static_cast<uint64_t *>(list)[c.count - 1], 0u);
        }
        // Takes both pointers, since a list that is the caller's own array must not be passed to
        // the free callback. The live count has to return to its start either way.
        vkp_scratch_list_free(rec, list, local);
        EXPECT_EQ(counter.live.size(), live) << c.count;
    }
    counter.fail_at = counter.allocations + 1;
    EXPECT_EQ(vkp_scratch_list_get(rec, local, 17, 24, 4), nullptr);
    counter.fail_at = 0;
    // The failure is stored in the command buffer besides the null result, so it still reaches the
    // application through vkEndCommandBuffer.
    EXPECT_EQ(rec->error, VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkEndCommandBuffer(b), VK_ERROR_OUT_OF_HOST_MEMORY);
    // The memory error is still noted during these three checks. VKP_CHECK_S passes in spite of it
    // and refuses only while the skipped flag is set, whereas VKP_CHECK_E refuses with the flag
    // already cleared.
    rec->render_pass_skipped = 1;
    EXPECT_FALSE(vkp_command_buffer_accepts(rec, VKP_CHECK_S));
    rec->render_pass_skipped = 0;
    EXPECT_TRUE(vkp_command_buffer_accepts(rec, VKP_CHECK_S));
    EXPECT_FALSE(vkp_command_buffer_accepts(rec, VKP_CHECK_E));
}

TEST_F(vk_submit_test, barrier_access_masks_decide_the_null_job_flags)
{
    VkMemoryBarrier transfer_to_shader = {};
    transfer_to_shader.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    transfer_to_shader.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    transfer_to_shader.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    VkBufferMemoryBarrier buffer_transfer = {};
    buffer_transfer.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    buffer_transfer.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    buffer_transfer.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    VkBufferMemoryBarrier buffer_shader = buffer_transfer;
    buffer_shader.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    // One barrier call and the flags byte expected in the job it adds. At most one of the two
    // pointers is set, so each result can be put down to a single barrier.
    struct flag_case {
        const char *what;
        const VkMemoryBarrier *memory;
        const VkBufferMemoryBarrier *buffer;
        uint8_t job_flags;               /* 1 + 2 x flag 1 */
    };
    const flag_case cases[] = {
        { "no barriers", nullptr, nullptr, 1 },
        { "transfer write to shader read", &transfer_to_shader, nullptr, 3 },
        { "a buffer's transfer write counts for nothing", nullptr, &buffer_transfer, 1 },
        { "a buffer's shader write sets only flag 2", nullptr, &buffer_shader, 1 },
    };
    VkCommandPool own = make_pool(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT);
    VkCommandBuffer b = VK_NULL_HANDLE;
    ASSERT_EQ(allocate(own, 1, &b), VK_SUCCESS);
    // The recorder is made together with its command buffer and stays the same object through
    // every begin, so it is looked up once for all the cases.
    vkp_command_recorder *r = vkp_command_buffer_from_handle(b)->recorder;
    for (const flag_case &c : cases) {
        VkCommandBufferBeginInfo begin = {};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        ASSERT_EQ(vkBeginCommandBuffer(b, &begin), VK_SUCCESS);
        /* Compute work already in the current chain. */
        vkp_job_builder builder;
        // Set up after the begin, because the begin may change what the recorder's memory holds.
        // The order is fixed from here: reserve, place and link the job, append the chain, commit.
        vkp_job_builder_init(&builder, r->memory, dev());
        vkp_job_request request = {};
        request.host = { 256, 8, 0, {} };
        request.gpu = { 128, 64, 0, {} };
        ASSERT_EQ(vkp_job_reserve(&builder, &request, r), VKP_OK);
        vkp_job_chain *chain = vkp_job_builder_new_chain(&builder, VKP_CHAIN_GPU, 1u << 2);
        uint8_t *job = vkp_job_builder_place_job(&builder, 32, 1);
        job[VKP_JOB_TYPE_BYTE] = 3;
        vkp_job_chain_link(chain, job);
        // Appending makes this the recorder's current chain, so the barrier that follows adds its
        // job here and does not start an empty chain.
        vkp_command_recorder_append_chain(r, chain);
        vkp_job_commit(&builder);

        vkCmdPipelineBarrier(b, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, c.memory ? 1 : 0, c.memory,
                             c.buffer ? 1 : 0, c.buffer, 0, nullptr);
        // Shows that the barrier put a job of its own behind the compute job. Without this check
        // the flags byte below could be read from the compute job.
        ASSERT_NE(chain->last_job, reinterpret_cast<uintptr_t>(job)) << c.what;
        EXPECT_EQ(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(chain->last_job))[VKP_JOB_FLAGS_BYTE],
                  c.job_flags) << c.what;
        EXPECT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    }
    vkDestroyCommandPool(device, own, &cb);
}

TEST_F(vk_submit_test, a_presentation_waits_for_its_semaphores_through_one_sync_file)
{
    if (!state()->hasStream)
        GTEST_SKIP() << "the kernel offers no sync timeline stream";
    // One semaphore for each state a payload can be in: signalled through an event, signalled
    // through a sync file, and never signalled. The last must neither fail the call nor hold the
    // file back.
    VkSemaphore by_event = make_semaphore();
    VkSemaphore by_file = make_semaphore(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR);
    VkSemaphore never = make_semaphore();
    VkCommandBuffer b = recorded(pool);
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    const VkSemaphore both[] = { by_event, by_file };
    VkSubmitInfo signal = batch(&b, 1);
    signal.signalSemaphoreCount = 2;
    signal.pSignalSemaphores = both;
    ASSERT_EQ(vkQueueSubmit(queue, 1, &signal, VK_NULL_HANDLE), VK_SUCCESS);
    vkp_semaphore_payload *const payloads[] = { &vkp_semaphore_from_handle(by_event)->payload,
                                                &vkp_semaphore_from_handle(by_file)->payload,
                                                &vkp_semaphore_from_handle(never)->payload };
    int32_t file = -1;
    // Merges the pending signals into one file that the caller owns and closes. It becomes
    // readable when both are done, which it cannot be while the atoms are held.
    ASSERT_EQ(vkp_queue_wait_and_export_fence(state(), 3, payloads, &file), VKP_OK);
    ASSERT_GE(file, 0);
    EXPECT_EQ(payloads[0]->event, nullptr);                 /* both signals are consumed */
    EXPECT_EQ(payloads[1]->hasFd, 0u);
    struct pollfd p = { file, POLLIN, 0 };
    EXPECT_EQ(poll(&p, 1, 0), 0);
    // Releases in rounds for the same reason as release_until_signalled, but watches the file, as
    // there is no fence here.
    for (int i = 0; i < 2000 && poll(&p, 1, 0) == 0; ++i) {
        zuno_sim_release_all(fd());
        poll(nullptr, 0, 1);
    }
    EXPECT_EQ(poll(&p, 1, 0), 1);
    close(file);
    EXPECT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);
    for (VkSemaphore s : { by_event, by_file, never })
        vkDestroySemaphore(device, s, &cb);
}

/* ---- Growable memory ----------------------------------------------------------- */

namespace {

/* A region record as a subpass begin writes it, in the buffer's memory. */
jit_memory_region *request_record(vkp_command_buffer *b, vkp_device *dev, uint32_t bytes,
                                  uint32_t commit, uint32_t growth)
{
    vkp_job_builder builder;
    // Uses the recorder's memory, since the buffer's own pointer is null once a recording in a
    // shared pool has ended. No other recording may use the pool while the record is needed.
    vkp_job_builder_init(&builder, b->recorder->memory, dev);
    vkp_job_request r = {};
    r.gpu = { 128, 64, 0, {} };
    EXPECT_EQ(vkp_job_reserve(&builder, &r, b->recorder), VKP_OK);
    // Rounds up to the next multiple of 64: an address with remainder 16 gets 48 bytes of padding,
    // and the outer modulo keeps an aligned one where it is. At worst 63 bytes of padding and the
    // 40 used below make 103, within the 128 requested.
    uint8_t *at = builder.gpu + ((64 - reinterpret_cast<uintptr_t>(builder.gpu) % 64) % 64);
    jit_memory_region region = {};
    region.size_in_bytes = bytes;
    region.pages_to_initially_commit = commit;
    region.pages_to_grow_on_page_fault = growth;
    memcpy(at, &region, sizeof(region));
    memcpy(at + sizeof(region), &builder.region, sizeof(uint64_t));
    // The builder is moved past the record before the commit; otherwise the next call would get
    // the same address and overwrite this one.
    builder.gpu = at + 40;
    vkp_job_commit(&builder);
    return reinterpret_cast<jit_memory_region *>(at);
}

// Joins the two 32-bit halves of the address, so hi 1 and lo 0x2000 give 0x100002000. The loads
// are atomic with acquire order because the test polls the record while the submission fills it in
// from elsewhere. Zero means no region yet.
uint64_t base_of(const jit_memory_region *r)
{
    return __atomic_load_n(&r->base_address.lo, __ATOMIC_ACQUIRE) |
           uint64_t(__atomic_load_n(&r->base_address.hi, __ATOMIC_ACQUIRE)) << 32;
}

} // namespace

/* Regions of growable memory are made by the kernel before the chain that
 * asks for them and given back after the chain that releases them has
 * completed; their ids rotate and a later user of an id waits for the
 * earlier one's release. A region no submitted chain releases goes back at
 * the end of the submission. */
TEST_F(vk_submit_test, growable_memory_lives_from_its_request_to_its_release)
{
    VkEventCreateInfo ei = {};
    ei.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
    VkEvent e = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateEvent(device, &ei, &cb, &e), VK_SUCCESS);
    VkCommandBuffer b = VK_NULL_HANDLE;
    ASSERT_EQ(allocate(pool, 1, &b), VK_SUCCESS);
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    ASSERT_EQ(vkBeginCommandBuffer(b, &begin), VK_SUCCESS);
    /* Compute chain A, a wait for the event, compute chain B behind it. */
    const VkPipelineStageFlags C = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    vkCmdPipelineBarrier(b, C, C, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    vkCmdWaitEvents(b, 1, &e, C, C, 0, nullptr, 0, nullptr, 0, nullptr);
    vkCmdPipelineBarrier(b, C, C, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    vkp_command_buffer *cbuf = vkp_command_buffer_from_handle(b);
    ASSERT_EQ(cbuf->recorder->chain_count, 3u);
    vkp_job_chain *a = cbuf->recorder->first_chain;
    vkp_job_chain *last = cbuf->recorder->last_chain;
    // The barrier chains carry no stream of their own. Marking the first and last as compute makes
    // them count as work, with the event wait between them, so B cannot run before the event is
    // set.
    a->stream_mask = last->stream_mask = 1u << 2;
    jit_memory_region *view = request_record(cbuf, dev(), 0x5000000, 64, 32);
    jit_memory_region *pass = request_record(cbuf, dev(), 0xB900000, 1, 4);
    // Chains refer to the records by address: A asks for both regions and B, the last chain, gives
    // them back, so they live across the wait between the two.
    a->jit_requests[0] = reinterpret_cast<uintptr_t>(view);
    a->jit_requests[1] = reinterpret_cast<uintptr_t>(pass);
    a->jit_request_count = 2;
    last->jit_releases[0] = reinterpret_cast<uintptr_t>(view);
    last->jit_releases[1] = reinterpret_cast<uintptr_t>(pass);
    last->jit_release_count = 2;
    vkp_meta_device_state *meta = dev()->context.backend;

    // The baseline for the page and allocation counts; the checks compare differences because the
    // device already has memory of its own.
    const zuno_sim_mem_stats before = zuno_sim_get_mem_stats();
    uint64_t previous_base = 0;
    for (int round = 0; round < 3; ++round) {
        VkFence f = make_fence();
        VkSubmitInfo info = batch(&b, 1);
        ASSERT_EQ(vkQueueSubmit(queue, 1, &info, f), VK_SUCCESS) << round;
        /* Both regions exist while B waits for the event. */
        for (int i = 0; i < 5000 && !(base_of(view) && base_of(pass)); ++i)
            poll(nullptr, 0, 1);
        ASSERT_NE(base_of(view), 0u) << round;
        ASSERT_NE(base_of(pass), 0u) << round;
        // The round must have made a new region; an address equal to the last round's would mean
        // that the old one was still in the record.
        EXPECT_NE(base_of(view), previous_base) << round;
        previous_base = base_of(view);
        uint64_t word = 0;
        EXPECT_EQ(zuno_sim_gpu_read(base_of(view), &word, 8), 0) << round;
        // The two records ask for 64 pages and 1 page at the start, so 65 more are committed while
        // both regions exist.
        EXPECT_EQ(zuno_sim_get_mem_stats().committed_pages, before.committed_pages + 64 + 1);
        EXPECT_EQ(view->used_bytes, 64u);
        const uint64_t fault = view->error_flag_address.lo |
                               uint64_t(view->error_flag_address.hi) << 32;
        EXPECT_EQ(fault, reinterpret_cast<uintptr_t>(state()->faultWord));
        EXPECT_EQ(state()->pendingSlotCount, 0u);            /* releases are enqueued */
        // Each round takes two ids from the group of four: 1 and 2, then 3 and 4, then 1 and 2
        // again, so the last id is 2, 4, 2.
        EXPECT_EQ(meta->last_jit_id, round == 1 ? 4u : 2u);  /* ids 1-4 in rotation */
        EXPECT_EQ(vkGetFenceStatus(device, f), VK_NOT_READY);
        ASSERT_EQ(vkSetEvent(device, e), VK_SUCCESS);
        ASSERT_EQ(vkWaitForFences(device, 1, &f, VK_TRUE, 10000000000ull), VK_SUCCESS);
        // The fence alone is not enough, because the regions are given back only after the
        // releasing chain has completed. The idle wait covers that step before the memory is
        // checked.
        ASSERT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);
        EXPECT_NE(zuno_sim_gpu_read(base_of(view), &word, 8), 0) << round;  /* given back */
        EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, before.live_allocations) << round;
        ASSERT_EQ(vkResetEvent(device, e), VK_SUCCESS);
        // Emptied for the next round, whose polling loop would otherwise take the old address for
        // a new region and go on too early.
        view->base_address = pass->base_address = {};
        vkDestroyFence(device, f, &cb);
    }
    for (const vkp_meta_jit_slot &s : meta->jit_slots)
        EXPECT_EQ(s.in_use, 0u);

    /* A chain of few jobs takes its ids from the second group, and its
     * pass region the small reservation, which the record's size then
     * bounds its users to; a later submission knows it for a pass region
     * still, and a chain of many jobs gets the full size back. */
    a->count = 10;
    // Left set from here on, so B no longer blocks and each submission below can run to its end
    // without help.
    ASSERT_EQ(vkSetEvent(device, e), VK_SUCCESS);
    VkSubmitInfo info = batch(&b, 1);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(vkQueueSubmit(queue, 1, &info, VK_NULL_HANDLE), VK_SUCCESS);
        ASSERT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);
        EXPECT_GE(meta->last_jit_id, 5u);
        // The first round shrinks the pass region's record from 0xB900000 to 0x800000. The second
        // then starts from the small size and must not mistake the region for another kind, nor
        // touch the view's 0x5000000.
        EXPECT_EQ(pass->size_in_bytes, 0x800000u) << round;
        EXPECT_EQ(view->size_in_bytes, 0x5000000u) << round;
        view->base_address = pass->base_address = {};
    }
    // Back to the count used in the first rounds, which selects the full reservation; the record
    // must grow from 0x800000 to its first size again.
    a->count = 0;
    ASSERT_EQ(vkQueueSubmit(queue, 1, &info, VK_NULL_HANDLE), VK_SUCCESS);
    ASSERT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);
    EXPECT_EQ(pass->size_in_bytes, 0xB900000u);

    /* Without its releasing chain a region goes back when the submission
     * ends. */
    last->jit_release_count = 0;
    view->base_address = {};
    ASSERT_EQ(vkQueueSubmit(queue, 1, &info, VK_NULL_HANDLE), VK_SUCCESS);
    // Read without polling: in this case the address must already be in the record when
    // vkQueueSubmit returns.
    EXPECT_NE(base_of(view), 0u);
    EXPECT_EQ(state()->pendingSlotCount, 0u);
    ASSERT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, before.live_allocations);
    for (const vkp_meta_jit_slot &s : meta->jit_slots)
        EXPECT_EQ(s.in_use, 0u);

    /* With every id of its group held the submission fails and the queue
     * is lost; nothing stays held. */
    uint32_t held[4];
    for (uint32_t &id : held) {
        cmar_event *prior = nullptr;
        // Takes the ids 1 to 4 one by one, which is the group the chain uses while its count is 0.
        // A result of 0 would mean that none was free. `prior` is the earlier release of the id;
        // the queue is idle, so it is dropped without a wait.
        id = vkp_jit_id_acquire(meta, &prior, 0);
        cmar_event_release(prior);
        ASSERT_NE(id, 0u);
    }
    EXPECT_EQ(vkQueueSubmit(queue, 1, &info, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(state()->pendingSlotCount, 0u);
    for (uint32_t id : held)
        vkp_jit_id_release(meta, id, nullptr);
    // The ids are free again, yet the submission still fails: a lost queue stays lost even when
    // the cause is gone.
    EXPECT_EQ(vkQueueSubmit(queue, 1, &info, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);
    vkDestroyEvent(device, e, &cb);
}

/* ---- Presentation submissions ---------------------------------------------- */

namespace {

/* The requirement lists the executor hands the kernel, as its hook sees
 * them before submission (the back-end thread runs it). */
std::mutex requirement_mutex;
// Guarded by requirement_mutex; the hook appends one list per call and the test takes them out.
std::vector<std::vector<uint64_t>> requirement_lists;

// The first word is the number of entries that follow, so { 2, x, y } is stored as { x, y } and a
// count of 0 as an empty list. The entries are copied, because the test reads them long after the
// hook has returned.
void record_requirements(void *object)
{
    const uint64_t *list = static_cast<const uint64_t *>(object);
    std::lock_guard<std::mutex> lock(requirement_mutex);
    requirement_lists.emplace_back(list + 1, list + 1 + list[0]);
}

std::vector<std::vector<uint64_t>> take_requirement_lists()
{
    std::lock_guard<std::mutex> lock(requirement_mutex);
    // Moving out leaves the shared vector empty, so the next call returns just what came later.
    // The lock is held until the result has been built.
    return std::move(requirement_lists);
}

} // namespace

/* A presentation's chains hand the kernel the external memory they use
 * (marked written), wait for the caller's per-class lists only in their own
 * classes, and report one event for all of them; the extra page of a queue
 * that has one reaches only fragment, compute and transfer work. */
TEST_F(vk_submit_test, a_presentation_hands_the_kernel_its_requirement_list)
{
    VkCommandBuffer compute = recorded(pool);
    VkCommandBuffer vertex = recorded(pool, 1u);
    vkp_command_recorder *c = vkp_command_buffer_from_handle(compute)->recorder;
    vkp_command_recorder *v = vkp_command_buffer_from_handle(vertex)->recorder;
    // The fault word's address serves as the external memory, as an address the device already
    // knows.
    const uint64_t memory = reinterpret_cast<uintptr_t>(state()->faultWord);
    cctx_context *ctx = dev()->context.context;
    // The result is dropped on purpose: the call empties the shared vector before the hook is
    // installed.
    take_requirement_lists();
    cmar_context_set_hook(ctx, 0, 0, record_requirements);

    /* The caller's compute wait holds back the compute chain only. */
    cmar_event *gate = cmar_user_event_create(ctx);
    ASSERT_NE(gate, nullptr);
    cmar_dependency_list *compute_wait = cmar_dependency_list_create(ctx);
    ASSERT_EQ(cmar_dependency_list_add(compute_wait, gate, CMAR_DEP_ORDER), 0);
    // One list per stage class. Index 2 is compute and the others are null; both submissions get
    // the same array, so any difference between them comes from the class of their chain.
    cmar_dependency_list *waits[VKP_STAGE_CLASS_COUNT] = { nullptr, nullptr, compute_wait };
    cmar_event *held = nullptr, *free_running = nullptr;
    ASSERT_EQ(vkp_queue_submit_recorders(state(), &c, 1, 1, waits, &memory, 1, &held), VKP_OK);
    ASSERT_EQ(vkp_queue_submit_recorders(state(), &v, 1, 1, waits, &memory, 1, &free_running),
              VKP_OK);
    // Pushes both submissions on to the kernel side; the wait for `free_running` would otherwise
    // have no flush to rely on.
    ASSERT_EQ(cmar_queue_flush(state()->queue), 0);
    EXPECT_EQ(state()->presentPending, 1u);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(free_running, nullptr);
    // The vertex work finishes with the gate still closed although it was submitted second, while
    // a status above 0 shows the compute work as not yet complete.
    EXPECT_EQ(cmar_event_wait(free_running), 0);
    EXPECT_GT(cmar_event_get_status(held), 0);
    cmar_user_event_set_status(gate, 0);
    EXPECT_EQ(cmar_event_wait(held), 0);
    for (cmar_event *e : { gate, held, free_running })
        cmar_event_release(e);
    cmar_dependency_list_release(compute_wait);
    // Bit 0 of an entry marks the memory as written. Both chains must hand over the same single
    // entry, so the order in which the hook saw them does not matter.
    const std::vector<uint64_t> written = { memory | 1 };
    EXPECT_EQ(take_requirement_lists(), (std::vector<std::vector<uint64_t>>{ written, written }));

    /* An ordinary submission clears the presentation mark and names nothing. */
    ASSERT_EQ(vkp_queue_submit_recorders(state(), &c, 1, 0, nullptr, nullptr, 0, nullptr), VKP_OK);
    EXPECT_EQ(state()->presentPending, 0u);

    /* A queue's extra page goes to the compute chain, not the vertex one. */
    state()->extraPage = 1;
    state()->extraPageHandle.gpu_va = memory;
    // Each submission is flushed and waited for, so the hook has run for both before the lists are
    // taken.
    for (vkp_command_recorder *r : { v, c }) {
        cmar_event *done = nullptr;
        ASSERT_EQ(vkp_queue_submit_recorders(state(), &r, 1, 1, nullptr, nullptr, 0, &done), VKP_OK);
        ASSERT_NE(done, nullptr);
        ASSERT_EQ(cmar_queue_flush(state()->queue), 0);
        EXPECT_EQ(cmar_event_wait(done), 0);
        cmar_event_release(done);
    }
    // Taken back before the teardown: the page was never allocated for this queue, it only
    // borrowed the fault word's address.
    state()->extraPage = 0;
    state()->extraPageHandle.gpu_va = 0;
    cmar_context_set_hook(ctx, 0, 0, nullptr);
    // Clears the low 12 bits, so 0x12345678 would become 0x12345000: the extra page is named by
    // its page address and without the written mark. The single list expected is the compute
    // chain's; neither the vertex chain nor the ordinary submission above adds one.
    const uint64_t page = memory & ~uint64_t(4095);
    EXPECT_EQ(take_requirement_lists(), (std::vector<std::vector<uint64_t>>{ { page } }));
}
