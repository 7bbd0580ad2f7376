/* Eventfd sync payloads and fences: signalling, temporary imports and
 * exports of sync files, and the host waits (all, any, time-outs). Events:
 * host set and reset through the kernel, seen by GPU work. */
#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "cmar/zuno_cmar.h"
#include "vk_test_util.h"

static bool fd_is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

/* The eventfd counter without consuming it: read and write back. */
static uint64_t counter_of(int fd)
{
    uint64_t v = 0;
    if (read(fd, &v, sizeof(v)) != (ssize_t)sizeof(v))
        return 0;
    EXPECT_EQ(write(fd, &v, sizeof(v)), (ssize_t)sizeof(v));
    return v;
}

struct payload_guard {
    vkp_sync_payload p;
    payload_guard(int signalled, int sync_fd)
    {
        vkp_sync_payload_clear(&p);
        EXPECT_EQ(vkp_sync_payload_init(&p, signalled, sync_fd), VKP_OK);
    }
    ~payload_guard() { vkp_sync_payload_close(&p); }
};

TEST(vk_sync_payload, set_and_reset_move_the_counter_once)
{
    payload_guard g(0, 0);
    EXPECT_FALSE(vkp_sync_payload_is_signalled(&g.p));
    EXPECT_EQ(vkp_sync_payload_set(&g.p, 1), VKP_OK);
    EXPECT_EQ(vkp_sync_payload_set(&g.p, 1), VKP_OK);   /* already signalled: no write */
    EXPECT_EQ(counter_of(g.p.fd), 1u);
    EXPECT_TRUE(vkp_sync_payload_is_signalled(&g.p));
    EXPECT_EQ(vkp_sync_payload_set(&g.p, 0), VKP_OK);
    EXPECT_EQ(vkp_sync_payload_set(&g.p, 0), VKP_OK);   /* already reset: no read */
    EXPECT_FALSE(vkp_sync_payload_is_signalled(&g.p));
    EXPECT_EQ(g.p.state, -1);
}

TEST(vk_sync_payload, the_last_pending_completion_signals)
{
    payload_guard g(0, 0);
    __atomic_store_n(&g.p.state, 2, __ATOMIC_RELEASE);
    EXPECT_EQ(vkp_sync_payload_complete_one(&g.p), VKP_OK);
    EXPECT_FALSE(vkp_sync_payload_is_signalled(&g.p));
    EXPECT_EQ(vkp_sync_payload_complete_one(&g.p), VKP_OK);
    EXPECT_TRUE(vkp_sync_payload_is_signalled(&g.p));
    EXPECT_EQ(g.p.state, 0);
}

TEST(vk_sync_payload, temporary_import_then_reset_restores_the_own_eventfd)
{
    payload_guard g(1, 0);
    const int own = g.p.fd;
    const int first = eventfd(0, EFD_CLOEXEC);
    const int second = eventfd(1, EFD_CLOEXEC);
    vkp_sync_payload_import_temporary(&g.p, first);
    EXPECT_EQ(g.p.fd, first);
    EXPECT_EQ(g.p.savedFd, own);
    EXPECT_FALSE(vkp_sync_payload_is_signalled(&g.p));
    vkp_sync_payload_import_temporary(&g.p, second);   /* closes the first import */
    EXPECT_FALSE(fd_is_open(first));
    EXPECT_EQ(g.p.savedFd, own);
    EXPECT_TRUE(vkp_sync_payload_is_signalled(&g.p));
    EXPECT_EQ(vkp_sync_payload_set(&g.p, 0), VKP_OK);
    EXPECT_FALSE(fd_is_open(second));
    EXPECT_EQ(g.p.fd, own);
    EXPECT_EQ(g.p.savedFd, -1);
    EXPECT_FALSE(vkp_sync_payload_is_signalled(&g.p));
}

TEST(vk_sync_payload, sync_fd_mode_lives_on_the_state_word)
{
    payload_guard g(0, 1);
    EXPECT_EQ(g.p.fd, -1);
    EXPECT_FALSE(vkp_sync_payload_is_signalled(&g.p));
    /* Nothing to sleep on: a long time-out still returns at once. */
    vkp_sync_payload *list[] = { &g.p };
    EXPECT_EQ(vkp_sync_payloads_wait_all(list, 1, UINT64_MAX), VKP_TIMEOUT);
    const int file = eventfd(1, EFD_CLOEXEC);
    vkp_sync_payload_import_temporary(&g.p, file);
    EXPECT_TRUE(vkp_sync_payload_is_signalled(&g.p));
    EXPECT_EQ(vkp_sync_payload_export(&g.p), file);
    EXPECT_EQ(g.p.fd, -1);
    EXPECT_FALSE(vkp_sync_payload_is_signalled(&g.p));
    close(file);
    EXPECT_EQ(vkp_sync_payload_set(&g.p, 1), VKP_OK);
    EXPECT_TRUE(vkp_sync_payload_is_signalled(&g.p));
}

TEST(vk_sync_payload, wait_any_answers_a_signalled_state_without_polling)
{
    payload_guard a(0, 0), b(0, 0), c(1, 1);
    vk_counting_allocator counter;
    const vkp_host_allocator alloc = { vk_counting_allocator::alloc,
                                       vk_counting_allocator::release, &counter,
                                       VK_SYSTEM_ALLOCATION_SCOPE_OBJECT };
    vkp_sync_payload *list[] = { &a.p, &b.p, &c.p };
    int32_t index = -1;
    EXPECT_EQ(vkp_sync_payloads_wait_any(&alloc, list, 3, UINT64_MAX, &index), VKP_OK);
    EXPECT_EQ(index, 2);
    ASSERT_EQ(counter.history.size(), 1u);
    EXPECT_EQ(counter.history[0].size, 3 * 8u);
    EXPECT_TRUE(counter.live.empty());
    EXPECT_EQ(vkp_sync_payloads_wait_all(list, 3, 1000000), VKP_TIMEOUT);
}

/* Wait-any returns as soon as the first payload completes on another
 * thread; wait-all only once the last one has. */
TEST(vk_sync_payload, any_wakes_on_the_first_and_all_on_the_last)
{
    payload_guard a(0, 0), b(0, 0), c(0, 0);
    for (vkp_sync_payload *p : { &a.p, &b.p, &c.p })
        __atomic_store_n(&p->state, 1, __ATOMIC_RELEASE);
    vk_counting_allocator counter;
    const vkp_host_allocator alloc = { vk_counting_allocator::alloc,
                                       vk_counting_allocator::release, &counter,
                                       VK_SYSTEM_ALLOCATION_SCOPE_OBJECT };
    vkp_sync_payload *list[] = { &a.p, &b.p, &c.p };

    std::thread first([&] { vkp_sync_payload_complete_one(&b.p); });
    int32_t index = -1;
    EXPECT_EQ(vkp_sync_payloads_wait_any(&alloc, list, 3, UINT64_MAX, &index), VKP_OK);
    EXPECT_EQ(index, 1);
    first.join();
    EXPECT_EQ(vkp_sync_payloads_wait_all(list, 3, 0), VKP_TIMEOUT);

    std::thread rest([&] {
        vkp_sync_payload_complete_one(&c.p);
        vkp_sync_payload_complete_one(&a.p);
    });
    EXPECT_EQ(vkp_sync_payloads_wait_all(list, 3, UINT64_MAX), VKP_OK);
    EXPECT_TRUE(vkp_sync_payload_is_signalled(&a.p));
    rest.join();
}

/* The wall clock as this test's thread sees it while `wall_clock_jumps` is
 * set: an hour later at every reading. Other threads and clocks read the
 * system's time. */
static thread_local bool wall_clock_jumps;
static thread_local time_t wall_clock_offset;
extern "C" int clock_gettime(clockid_t id, struct timespec *ts)
{
    int r = (int)syscall(SYS_clock_gettime, id, ts);
    if (r == 0 && id == CLOCK_REALTIME && wall_clock_jumps) {
        wall_clock_offset += 3600;
        ts->tv_sec += wall_clock_offset;
    }
    return r;
}

/* A wait measures the time it has spent on the monotonic clock: a wall
 * clock that jumps while the first payload is polled neither cuts the wait
 * for the second one short nor stretches it. */
TEST(vk_sync_payload, wait_all_is_not_fooled_by_the_wall_clock)
{
    payload_guard a(1, 0), b(0, 0);
    __atomic_store_n(&b.p.state, 1, __ATOMIC_RELEASE);
    vkp_sync_payload *list[] = { &a.p, &b.p };
    std::thread later([&] {
        /* Signals while the waiter sleeps on the second payload; if it got
         * there later, the wait returns at once instead: no false failure. */
        usleep(50000);
        vkp_sync_payload_complete_one(&b.p);
    });
    wall_clock_jumps = true;
    const int status = vkp_sync_payloads_wait_all(list, 2, 10ull * 1000000000ull);
    wall_clock_jumps = false;
    later.join();
    EXPECT_EQ(status, VKP_OK);
}

class vk_fence : public vk_device_test {
protected:
    vk_fence() { extensions = { "VK_KHR_external_fence_fd" }; }
    VkFence fence(bool signalled, bool sync_fd = false)
    {
        VkExportFenceCreateInfoKHR exp = {};
        exp.sType = VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO_KHR;
        exp.handleTypes = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
        VkFenceCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        ci.pNext = sync_fd ? &exp : nullptr;
        ci.flags = signalled ? VK_FENCE_CREATE_SIGNALED_BIT : 0;
        VkFence f = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateFence(device, &ci, nullptr, &f), VK_SUCCESS);
        return f;
    }
    /* A new event, unset; null where creation failed. */
    VkEvent new_event()
    {
        VkEventCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
        VkEvent event = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateEvent(device, &ci, nullptr, &event), VK_SUCCESS);
        return event;
    }
};

TEST_F(vk_fence, signalled_unsignalled_and_reset)
{
    VkFence on = fence(true), off = fence(false);
    EXPECT_EQ(vkGetFenceStatus(device, on), VK_SUCCESS);
    EXPECT_EQ(vkWaitForFences(device, 1, &on, VK_TRUE, 0), VK_SUCCESS);
    EXPECT_EQ(vkGetFenceStatus(device, off), VK_NOT_READY);
    EXPECT_EQ(vkWaitForFences(device, 1, &off, VK_TRUE, 0), VK_TIMEOUT);
    EXPECT_EQ(vkWaitForFences(device, 1, &off, VK_FALSE, 0), VK_TIMEOUT);
    VkFence both[] = { off, on };
    EXPECT_EQ(vkWaitForFences(device, 2, both, VK_FALSE, 0), VK_SUCCESS);
    EXPECT_EQ(vkResetFences(device, 2, both), VK_SUCCESS);
    EXPECT_EQ(vkGetFenceStatus(device, on), VK_NOT_READY);
    vkDestroyFence(device, on, nullptr);
    vkDestroyFence(device, off, nullptr);
    vkDestroyFence(device, VK_NULL_HANDLE, nullptr);
}

TEST_F(vk_fence, unsupported_export_type_fails_creation)
{
    VkExportFenceCreateInfoKHR exp = {};
    exp.sType = VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO_KHR;
    exp.handleTypes = VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT_KHR;
    VkFenceCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    ci.pNext = &exp;
    VkFence f = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateFence(device, &ci, nullptr, &f), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(f, VK_NULL_HANDLE);
}

/* Up to 32 fences are gathered on the stack; 33 take one allocation. */
TEST_F(vk_fence, wait_arrays_beyond_32_fences_are_allocated_once)
{
    VkFence fences[33];
    for (VkFence &f : fences)
        f = fence(true);
    const size_t before = counter.history.size();
    EXPECT_EQ(vkWaitForFences(device, 32, fences, VK_TRUE, 0), VK_SUCCESS);
    EXPECT_EQ(counter.history.size(), before);
    EXPECT_EQ(vkWaitForFences(device, 33, fences, VK_TRUE, 0), VK_SUCCESS);
    ASSERT_EQ(counter.history.size(), before + 1);
    EXPECT_EQ(counter.history[before].size, 264u);
    EXPECT_EQ(counter.history[before].scope, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE);
    const size_t live = counter.live.size();
    counter.fail_at = counter.allocations + 1;
    EXPECT_EQ(vkWaitForFences(device, 33, fences, VK_TRUE, 0), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(counter.live.size(), live);
    counter.fail_at = 0;
    for (VkFence f : fences)
        vkDestroyFence(device, f, nullptr);
}

TEST_F(vk_fence, sync_fd_import_and_export)
{
    auto get_fd = vkGetFenceFdKHR;
    VkFence f = fence(true, true);
    VkFenceGetFdInfoKHR get = {};
    get.sType = VK_STRUCTURE_TYPE_FENCE_GET_FD_INFO_KHR;
    get.fence = f;
    get.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT_KHR;
    int fd = 123;
    EXPECT_EQ(get_fd(device, &get, &fd), VK_ERROR_INVALID_EXTERNAL_HANDLE_KHR);
    get.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
    /* Signalled without a file: -1, and the fence is unsignalled after. */
    EXPECT_EQ(get_fd(device, &get, &fd), VK_SUCCESS);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(vkGetFenceStatus(device, f), VK_NOT_READY);
    fd = 123;
    EXPECT_EQ(get_fd(device, &get, &fd), VK_NOT_READY);
    EXPECT_EQ(fd, 123);

    VkImportFenceFdInfoKHR imp = {};
    imp.sType = VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR;
    imp.fence = f;
    imp.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT_KHR;
    imp.fd = -1;
    EXPECT_EQ(vkImportFenceFdKHR(device, &imp), VK_ERROR_INVALID_EXTERNAL_HANDLE_KHR);
    imp.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
    EXPECT_EQ(vkImportFenceFdKHR(device, &imp), VK_SUCCESS);   /* -1 signals */
    EXPECT_EQ(vkGetFenceStatus(device, f), VK_SUCCESS);

    const int file = eventfd(0, EFD_CLOEXEC);
    imp.fd = file;
    EXPECT_EQ(vkImportFenceFdKHR(device, &imp), VK_SUCCESS);
    EXPECT_EQ(vkGetFenceStatus(device, f), VK_NOT_READY);
    EXPECT_EQ(get_fd(device, &get, &fd), VK_SUCCESS);
    EXPECT_EQ(fd, file);
    close(file);
    vkDestroyFence(device, f, nullptr);
}

/* An export structure that names no handle type asks for nothing: the
 * fence is an ordinary one. */
TEST_F(vk_fence, export_info_without_handle_types_makes_an_ordinary_fence)
{
    VkExportFenceCreateInfoKHR exp = {};
    exp.sType = VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO_KHR;
    exp.handleTypes = 0;
    VkFenceCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    ci.pNext = &exp;
    ci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence f = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(device, &ci, nullptr, &f), VK_SUCCESS);
    const vkp_fence *record = reinterpret_cast<const vkp_fence *>(f);
    EXPECT_EQ(record->payload.syncFdMode, 0);
    EXPECT_GE(record->payload.fd, 0);
    EXPECT_EQ(vkGetFenceStatus(device, f), VK_SUCCESS);
    vkDestroyFence(device, f, nullptr);
}

/* A fence made without export information keeps its own eventfd: the
 * export is refused and a submission's completion still signals it. */
TEST_F(vk_fence, a_fence_made_without_export_info_is_not_exported)
{
    VkFence f = fence(false);
    VkFenceGetFdInfoKHR get = {};
    get.sType = VK_STRUCTURE_TYPE_FENCE_GET_FD_INFO_KHR;
    get.fence = f;
    get.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
    int fd = 123;
    EXPECT_EQ(vkGetFenceFdKHR(device, &get, &fd), VK_ERROR_TOO_MANY_OBJECTS);
    EXPECT_EQ(fd, 123);
    vkp_fence *record = reinterpret_cast<vkp_fence *>(f);
    ASSERT_GE(record->payload.fd, 0);
    __atomic_store_n(&record->payload.state, 1, __ATOMIC_RELEASE);   /* as a submission does */
    EXPECT_EQ(vkp_sync_payload_complete_one(&record->payload), VKP_OK);
    EXPECT_EQ(vkGetFenceStatus(device, f), VK_SUCCESS);
    EXPECT_EQ(vkWaitForFences(device, 1, &f, VK_TRUE, 0), VK_SUCCESS);
    vkDestroyFence(device, f, nullptr);
}

/* Imports take what the kernel accepts as a fence (the simulated kernel's
 * fences are pipes) and eventfds; anything else is refused and stays the
 * application's. */
TEST_F(vk_fence, imports_refuse_descriptors_that_are_not_fences)
{
    VkFence f = fence(false, true);
    VkImportFenceFdInfoKHR imp = {};
    imp.sType = VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR;
    imp.fence = f;
    imp.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
    const int plain = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 0);
    imp.fd = plain;
    EXPECT_EQ(vkImportFenceFdKHR(device, &imp), VK_ERROR_INVALID_EXTERNAL_HANDLE);
    EXPECT_TRUE(fd_is_open(plain));
    EXPECT_EQ(vkGetFenceStatus(device, f), VK_NOT_READY);
    close(plain);

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    imp.fd = ends[0];
    EXPECT_EQ(vkImportFenceFdKHR(device, &imp), VK_SUCCESS);
    EXPECT_EQ(vkGetFenceStatus(device, f), VK_NOT_READY);
    ASSERT_EQ(write(ends[1], "s", 1), 1);                            /* the fence signals */
    EXPECT_EQ(vkGetFenceStatus(device, f), VK_SUCCESS);
    close(ends[1]);
    vkDestroyFence(device, f, nullptr);
}

/* A successful wait on a fence last submitted to a faulted queue reports
 * the device lost; the status query does not consult the queue. */
TEST_F(vk_fence, wait_on_a_fence_of_a_faulted_queue_reports_device_lost)
{
    vkp_device *d = vkp_device_from_handle(device);
    uint32_t faulted = 1;
    d->queues[0]->submit.faultWord = &faulted;
    VkFence f = fence(true);
    reinterpret_cast<vkp_fence *>(f)->lastSubmitState = &d->queues[0]->submit;
    EXPECT_EQ(vkGetFenceStatus(device, f), VK_SUCCESS);
    EXPECT_EQ(vkWaitForFences(device, 1, &f, VK_TRUE, 0), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(vkWaitForFences(device, 1, &f, VK_FALSE, 0), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(d->queues[0]->lost, 0);
    EXPECT_EQ(vkResetFences(device, 1, &f), VK_SUCCESS);
    EXPECT_EQ(reinterpret_cast<vkp_fence *>(f)->lastSubmitState, nullptr);
    d->queues[0]->submit.faultWord = nullptr;
    vkDestroyFence(device, f, nullptr);
}

/* On a lost device a fence that never signals (its submission was refused)
 * cannot hold a wait: the wait reports the loss at once, whatever the
 * timeout, and a signalled fence still waits successfully. */
TEST_F(vk_fence, waits_on_a_lost_device_end_at_once)
{
    vkp_device *d = vkp_device_from_handle(device);
    d->queues[0]->lost = 1;
    VkFence fences[2] = {fence(false), fence(true)};
    EXPECT_EQ(vkWaitForFences(device, 1, &fences[0], VK_TRUE, 2000000000ull), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(vkWaitForFences(device, 2, fences, VK_TRUE, UINT64_MAX), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(vkWaitForFences(device, 2, fences, VK_FALSE, UINT64_MAX), VK_SUCCESS);
    EXPECT_EQ(vkWaitForFences(device, 1, &fences[1], VK_TRUE, UINT64_MAX), VK_SUCCESS);
    d->queues[0]->lost = 0;
    for (VkFence f : fences)
        vkDestroyFence(device, f, nullptr);
}

TEST_F(vk_fence, events_start_reset_and_follow_the_host)
{
    const VkEvent event = new_event();
    ASSERT_NE(event, VK_NULL_HANDLE);
    EXPECT_EQ(vkGetEventStatus(device, event), VK_EVENT_RESET);
    EXPECT_EQ(vkSetEvent(device, event), VK_SUCCESS);
    EXPECT_EQ(vkGetEventStatus(device, event), VK_EVENT_SET);
    EXPECT_EQ(vkResetEvent(device, event), VK_SUCCESS);
    EXPECT_EQ(vkGetEventStatus(device, event), VK_EVENT_RESET);
    vkDestroyEvent(device, event, nullptr);
    vkDestroyEvent(device, VK_NULL_HANDLE, nullptr);
}

/* A GPU soft-event wait on the event's word stays pending until the host
 * sets the event. */
TEST_F(vk_fence, host_set_event_releases_a_gpu_wait)
{
    const VkEvent event = new_event();
    ASSERT_NE(event, VK_NULL_HANDLE);
    vkp_queue *q = vkp_device_from_handle(device)->queues[0];
    const uint64_t word = reinterpret_cast<vkp_event *>(event)->event.handle.gpu_va;
    cmar_event *done = nullptr;
    ASSERT_EQ(cmar_enqueue_soft_job_05(q->submit.queue, q->submit.executor, nullptr, word, &done),
              0);
    ASSERT_EQ(cmar_queue_flush(q->submit.queue), 0);
    int32_t status = -1;
    EXPECT_EQ(cmar_event_wait_timeout(done, &status, 20000000), 3);   /* still waiting */
    EXPECT_EQ(vkSetEvent(device, event), VK_SUCCESS);
    EXPECT_EQ(cmar_event_wait(done), CMAR_EVENT_COMPLETE);
    cmar_event_release(done);
    EXPECT_EQ(vkQueueWaitIdle(reinterpret_cast<VkQueue>(q)), VK_SUCCESS);
    vkDestroyEvent(device, event, nullptr);
}

TEST_F(vk_fence, refused_kernel_event_request_fails_initialization)
{
    const VkEvent event = new_event();
    ASSERT_NE(event, VK_NULL_HANDLE);
    vkp_event *e = reinterpret_cast<vkp_event *>(event);
    const uint64_t word = e->event.handle.gpu_va;
    e->event.handle.gpu_va = 0x10;   /* no such word: the kernel refuses */
    EXPECT_EQ(vkSetEvent(device, event), VK_ERROR_INITIALIZATION_FAILED);
    e->event.handle.gpu_va = word;
    vkDestroyEvent(device, event, nullptr);
}
