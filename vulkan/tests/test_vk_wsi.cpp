/* Surfaces and swapchains: the entry points without a platform, and the
 * swapchain core driven through the tests' own platform: present modes,
 * images, acquire time-outs, the shown image kept out of circulation,
 * present order, replacement through oldSwapchain, a broken fence wait,
 * the present results of several swapchains, failure at every creation
 * step, and a four-thread stress run against a display of random speed. */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common_context/zuno_cctx.h"
#include "vk_recorder_fixture.h"
#include "vk_test_util.h"
#include "vk_wsi_test_platform.h"
#include "vulkan/src/zuno_vulkan_command.h"

namespace {

// A made-up handle, as no surface object is ever created. The tests' platform answers for it,
// while handle 40 is reported as lost.
const VkSurfaceKHR kSurface = reinterpret_cast<VkSurfaceKHR>(uint64_t(3));

// Nanoseconds on a clock that setting the wall time does not move, so the difference of two
// readings is elapsed time. 2 s and 5 ns give 2000000005.
uint64_t monotonic_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

/* Whether a thread of this process has the name. */
bool has_thread(const char *name)
{
    // Linux gives each thread of the process a directory here, named by its thread id, whose comm
    // file holds the thread's name.
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(dir)) {
        // Skips "." and "..", which are not threads.
        if (e->d_name[0] == '.')
            continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        FILE *f = fopen(path.c_str(), "r");
        // Zeroed, so a thread that ended between readdir and fopen compares as an empty name and
        // does not match.
        char comm[32] = {};
        if (f) {
            // The kernel ends the name with a newline, which has to go before the strcmp. Without
            // one, strcspn gives the length and the write only repeats the terminator.
            if (fgets(comm, sizeof(comm), f))
                comm[strcspn(comm, "\n")] = '\0';
            fclose(f);
        }
        found = found || strcmp(comm, name) == 0;
    }
    closedir(dir);
    return found;
}

// Checks done about once a millisecond and gives up after 5000 rounds, roughly five seconds or
// more. The predicate can run thousands of times, so it must bear being repeated.
template <typename F> bool eventually(F done)
{
    for (int i = 0; i < 5000; ++i) {
        if (done())
            return true;
        // With no descriptors to watch, poll is a plain sleep of one millisecond.
        poll(nullptr, 0, 1);
    }
    // One last look, since the condition may have come true during the final sleep.
    return done();
}

// Puts the tests' display behind the driver's platform hooks for one test at a time. The hooks
// find the display through a pointer shared by the whole process, so two of these fixtures cannot
// be live together.
class vk_wsi_test : public vk_device_test {
protected:
    VkQueue queue = VK_NULL_HANDLE;
    vk_test_display display;

    void SetUp() override
    {
        // The base class comes first, because the queue is fetched from the device it sets up.
        vk_device_test::SetUp();
        vkGetDeviceQueue(device, 0, 0, &queue);
        // The display is in place before the hooks are installed, so no hook can run without one.
        // TearDown undoes the two in reverse order.
        vk_test_platform::display = &display;
        vkp_wsi_set_ops(&vk_test_platform::ops);
    }
    void TearDown() override
    {
        // The fail step and the simulator mode outlive a test, and a failing ASSERT leaves the
        // test body early. Resetting them here keeps one test's settings out of the next.
        vkp_swapchain_fail_step = VKP_SWAPCHAIN_STEP_NONE;
        // Immediate mode is set before the release, so nothing submitted in between is held again.
        // Held work has to finish before the base class takes the device down.
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        zuno_sim_release_all(fd());
        vkp_wsi_set_ops(nullptr);
        vk_test_platform::display = nullptr;
        vk_device_test::TearDown();
    }
    // The device's file descriptor, by which the simulator calls pick the device they act on.
    int fd() { return vkp_device_from_handle(device)->context.context->base.fd; }

    // One complete creation request for a 64 by 32 image. Tests vary only the image count, the
    // present mode and the swapchain to replace, so a different result comes from one of those
    // three.
    static VkSwapchainCreateInfoKHR info(uint32_t images,
                                         VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR,
                                         VkSwapchainKHR old = VK_NULL_HANDLE)
    {
        VkSwapchainCreateInfoKHR i = {};
        i.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
        i.surface = kSurface;
        i.minImageCount = images;
        i.imageFormat = VK_FORMAT_R8G8B8A8_UNORM;
        i.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        i.imageExtent = { 64, 32 };
        i.imageArrayLayers = 1;
        i.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        i.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        i.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        i.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        i.presentMode = mode;
        i.clipped = VK_TRUE;
        i.oldSwapchain = old;
        return i;
    }
    // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile here.
    // After a failure the caller goes on with a null handle.
    VkSwapchainKHR create(uint32_t images, VkSwapchainKHR old = VK_NULL_HANDLE)
    {
        const VkSwapchainCreateInfoKHR ci = info(images, VK_PRESENT_MODE_FIFO_KHR, old);
        VkSwapchainKHR sc = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateSwapchainKHR(device, &ci, &cb, &sc), VK_SUCCESS);
        return sc;
    }
    // Passes the callbacks that create() used, as Vulkan requires matching allocators. A null
    // handle is fine.
    void destroy(VkSwapchainKHR sc) { vkDestroySwapchainKHR(device, sc, &cb); }
    // Only a cast, with no access to the object. Tests therefore still use the result after
    // destruction, as the key under which the display keeps its records.
    static vkp_swapchain *core(VkSwapchainKHR sc) { return reinterpret_cast<vkp_swapchain *>(sc); }

    // The default timeout of 0 does not wait, so a test using it also states that an image is free
    // at that moment.
    uint32_t acquire(VkSwapchainKHR sc, uint64_t timeout = 0)
    {
        // Starts out of range, so an index that was never written cannot pass for image 0.
        uint32_t index = 0xFFFFFFFFu;
        EXPECT_EQ(vkAcquireNextImageKHR(device, sc, timeout, VK_NULL_HANDLE, VK_NULL_HANDLE, &index),
                  VK_SUCCESS);
        return index;
    }
    // Presents one image with no semaphores to wait for and no results array, so the outcome is
    // the return value alone. Callers on several threads must serialise it, since it uses the one
    // shared queue.
    VkResult present(VkSwapchainKHR sc, uint32_t index)
    {
        VkPresentInfoKHR p = {};
        p.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        p.swapchainCount = 1;
        p.pSwapchains = &sc;
        p.pImageIndices = &index;
        return vkQueuePresentKHR(queue, &p);
    }
    // n counts all images of the swapchain shown so far, not those on the display now. After
    // presenting 1, 2 and 0 a test waits for 3.
    bool shown(VkSwapchainKHR sc, size_t n)
    {
        return eventually([&] { return display.shown_by(core(sc)).size() >= n; });
    }
    /* A command buffer with one barrier: one chain, one atom when submitted. */
    VkCommandBuffer recorded(VkCommandPool *pool)
    {
        // The pool goes to the caller, who destroys it. That frees the command buffer too, so the
        // buffer is not freed on its own.
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        EXPECT_EQ(vkCreateCommandPool(device, &pi, &cb, pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = *pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkCommandBuffer b = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateCommandBuffers(device, &ai, &b), VK_SUCCESS);
        vk_record_one_barrier(b, 1u << 2);
        return b;
    }
};

} // namespace

/* ---- Without a platform ------------------------------------------------------ */

TEST_F(vk_wsi_test, without_a_platform_surfaces_are_lost_and_no_swapchain_is_made)
{
    // Takes away the platform that SetUp installed.
    vkp_wsi_set_ops(nullptr);
    VkPhysicalDevice pd = physical_device(instance);
    for (uint64_t s : { 0ull, 3ull, 0xdeadull }) {
        const VkSurfaceKHR surface = reinterpret_cast<VkSurfaceKHR>(s);
        // Support is the one query that still succeeds: it answers true for a null surface, an
        // unknown one and even for family 7.
        for (uint32_t family : { 0u, 7u }) {
            VkBool32 supported = VK_FALSE;
            EXPECT_EQ(vkGetPhysicalDeviceSurfaceSupportKHR(pd, family, surface, &supported),
                      VK_SUCCESS);
            EXPECT_EQ(supported, VK_TRUE);
        }
        VkSurfaceCapabilitiesKHR caps;
        // The fill pattern shows that a failing query leaves the structure untouched.
        memset(&caps, 0x5a, sizeof(caps));
        EXPECT_EQ(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(pd, surface, &caps),
                  VK_ERROR_SURFACE_LOST_KHR);
        EXPECT_EQ(caps.minImageCount, 0x5a5a5a5au);
        VkSurfaceFormatKHR formats[2];
        memset(formats, 0x5a, sizeof(formats));
        uint32_t count = 2;
        EXPECT_EQ(vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surface, &count, formats),
                  VK_ERROR_SURFACE_LOST_KHR);
        // The list queries do write on failure: the count drops from 2 to 0, while the array keeps
        // its pattern.
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(uint32_t(formats[0].format), 0x5a5a5a5au);
        VkPresentModeKHR modes[2] = { VkPresentModeKHR(77), VkPresentModeKHR(77) };
        count = 2;
        EXPECT_EQ(vkGetPhysicalDeviceSurfacePresentModesKHR(pd, surface, &count, modes),
                  VK_ERROR_SURFACE_LOST_KHR);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(modes[0], VkPresentModeKHR(77));

        const VkSwapchainCreateInfoKHR ci = info(3);
        // The allocation count must not move, so the creation is refused before it asks for
        // memory.
        const uint32_t before = counter.allocations;
        // A recognisable value instead of null proves that this refusal does not write the handle
        // at all.
        VkSwapchainKHR sc = reinterpret_cast<VkSwapchainKHR>(uint64_t(0x99));
        EXPECT_EQ(vkCreateSwapchainKHR(device, &ci, &cb, &sc), VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(vkCreateSwapchainKHR(device, &ci, nullptr, &sc), VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(counter.allocations, before);
        EXPECT_EQ(sc, reinterpret_cast<VkSwapchainKHR>(uint64_t(0x99)));
    }
    /* Nothing to present touches no queue; a null swapchain destroys nothing. */
    VkPresentInfoKHR p = {};
    p.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    // 0x10 is no queue, and reading through it would crash. The call can succeed only if an empty
    // present returns before it looks at the queue.
    EXPECT_EQ(vkQueuePresentKHR(reinterpret_cast<VkQueue>(uintptr_t(0x10)), &p), VK_SUCCESS);
    vkDestroySwapchainKHR(device, VK_NULL_HANDLE, &cb);
}

TEST_F(vk_wsi_test, surface_queries_answer_what_the_platform_answers)
{
    VkPhysicalDevice pd = physical_device(instance);
    VkSurfaceCapabilitiesKHR caps = {};
    EXPECT_EQ(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(pd, kSurface, &caps), VK_SUCCESS);
    EXPECT_EQ(caps.maxImageCount, 8u);
    uint32_t count = 0;
    // A null array asks only for the number of modes.
    EXPECT_EQ(vkGetPhysicalDeviceSurfacePresentModesKHR(pd, kSurface, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 2u);
    VkPresentModeKHR mode;
    // Room for one of the two modes: the first is written and VK_INCOMPLETE tells that more exist.
    count = 1;
    EXPECT_EQ(vkGetPhysicalDeviceSurfacePresentModesKHR(pd, kSurface, &count, &mode), VK_INCOMPLETE);
    EXPECT_EQ(mode, VK_PRESENT_MODE_FIFO_KHR);
    VkSurfaceFormatKHR format;
    // Room for one again, but here VK_SUCCESS shows that the platform has no second format.
    count = 1;
    EXPECT_EQ(vkGetPhysicalDeviceSurfaceFormatsKHR(pd, kSurface, &count, &format), VK_SUCCESS);
    EXPECT_EQ(format.format, VK_FORMAT_R8G8B8A8_UNORM);
    /* A surface the platform does not know is lost. */
    EXPECT_EQ(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(
                  pd, reinterpret_cast<VkSurfaceKHR>(uint64_t(40)), &caps),
              VK_ERROR_SURFACE_LOST_KHR);
}

/* ---- Creation ----------------------------------------------------------------- */

TEST_F(vk_wsi_test, only_the_fifo_modes_are_accepted)
{
    struct mode_case { VkPresentModeKHR mode; VkResult result; };
    const mode_case cases[] = {
        { VK_PRESENT_MODE_FIFO_KHR, VK_SUCCESS },
        { VK_PRESENT_MODE_FIFO_RELAXED_KHR, VK_SUCCESS },
        { VK_PRESENT_MODE_MAILBOX_KHR, VK_ERROR_INITIALIZATION_FAILED },
        { VK_PRESENT_MODE_IMMEDIATE_KHR, VK_ERROR_INITIALIZATION_FAILED },
    };
    for (const mode_case &c : cases) {
        const VkSwapchainCreateInfoKHR ci = info(3, c.mode);
        VkSwapchainKHR sc = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateSwapchainKHR(device, &ci, &cb, &sc), c.result) << c.mode;
        // The handle is set exactly when the creation succeeds. The destroy below runs for refused
        // modes as well and then gets null.
        EXPECT_EQ(sc != VK_NULL_HANDLE, c.result == VK_SUCCESS) << c.mode;
        destroy(sc);
    }
    /* Without callbacks the storage comes from malloc and goes back to free. */
    const VkSwapchainCreateInfoKHR ci = info(2);
    VkSwapchainKHR sc = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateSwapchainKHR(device, &ci, nullptr, &sc), VK_SUCCESS);
    vkDestroySwapchainKHR(device, sc, nullptr);
}

TEST_F(vk_wsi_test, the_present_thread_is_named_and_ends_with_its_swapchain)
{
    // The name has 15 characters, the most Linux keeps for a thread. A longer one could not be
    // found under its full text.
    EXPECT_FALSE(has_thread("zuno-vk-present"));
    VkSwapchainKHR sc = create(2);
    // Polled, so the name may appear a little after the creation has returned.
    EXPECT_TRUE(eventually([] { return has_thread("zuno-vk-present"); }));
    destroy(sc);
    // Not polled: destruction must not return while the thread still runs.
    EXPECT_FALSE(has_thread("zuno-vk-present"));
}

/* Every allocation, the counter, both semaphores, the thread and an image
 * fail in turn: the creation fails with its result and leaves nothing. */
TEST_F(vk_wsi_test, a_failure_at_every_creation_step_unwinds)
{
    const VkSwapchainCreateInfoKHR ci = info(3);
    bool made = false;
    // Fails the first allocation, then the second, and so on until a creation succeeds because it
    // needs fewer than n. With five allocations, n from 1 to 5 would fail and 6 would succeed. The
    // bound of 200 ends the loop if none does.
    for (uint32_t n = 1; !made && n < 200; ++n) {
        // fail_at is an absolute count, so the n-th allocation from here is the running total plus
        // n.
        counter.fail_at = counter.allocations + n;
        VkSwapchainKHR sc = VK_NULL_HANDLE;
        const VkResult r = vkCreateSwapchainKHR(device, &ci, &cb, &sc);
        // Disarmed at once, because after a success the failure point still lies ahead and would
        // hit some later allocation.
        counter.fail_at = 0;
        if (r == VK_SUCCESS) {
            made = true;
            destroy(sc);
        } else {
            EXPECT_EQ(r, VK_ERROR_OUT_OF_HOST_MEMORY) << "allocation " << n;
            EXPECT_EQ(sc, VK_NULL_HANDLE);
        }
    }
    EXPECT_TRUE(made);
    // These steps are not allocations, so the counter cannot reach them; a global names the step
    // that is to fail.
    for (uint32_t step = VKP_SWAPCHAIN_STEP_COUNTER; step < VKP_SWAPCHAIN_STEP_COUNT; ++step) {
        vkp_swapchain_fail_step = step;
        VkSwapchainKHR sc = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateSwapchainKHR(device, &ci, &cb, &sc), VK_ERROR_OUT_OF_HOST_MEMORY) << step;
        EXPECT_EQ(sc, VK_NULL_HANDLE);
    }
    vkp_swapchain_fail_step = VKP_SWAPCHAIN_STEP_NONE;
    // Creations that failed at any of these steps must not leave a present thread behind.
    EXPECT_FALSE(has_thread("zuno-vk-present"));
    /* The platform's own failure comes back unchanged. */
    for (uint32_t n = 1; n <= 3; ++n) {
        // The platform counts the images it makes, so the count restarts before each try. n then
        // means the first, second or last of the three.
        display.images_made = 0;
        display.fail_image_at = n;
        VkSwapchainKHR sc = VK_NULL_HANDLE;
        // Device memory, not host memory: the different code shows that the platform's result was
        // passed on rather than replaced.
        EXPECT_EQ(vkCreateSwapchainKHR(device, &ci, &cb, &sc), VK_ERROR_OUT_OF_DEVICE_MEMORY) << n;
    }
    display.fail_image_at = 0;
    /* No images at all cannot be shown. */
    const VkSwapchainCreateInfoKHR none = info(0);
    VkSwapchainKHR sc = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateSwapchainKHR(device, &none, &cb, &sc), VK_ERROR_INITIALIZATION_FAILED);
}

/* ---- Images and acquire -------------------------------------------------------- */

TEST_F(vk_wsi_test, images_are_listed_in_index_order)
{
    VkSwapchainKHR sc = create(3);
    uint32_t count = 0;
    EXPECT_EQ(vkGetSwapchainImagesKHR(device, sc, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 3u);
    struct list_case { uint32_t room; VkResult result; uint32_t written; };
    // Zero room with an array is not the same as a null array: it gives VK_INCOMPLETE instead of
    // the count. With room for five, the count is lowered to the three written.
    const list_case cases[] = {
        { 0, VK_INCOMPLETE, 0 }, { 2, VK_INCOMPLETE, 2 }, { 3, VK_SUCCESS, 3 }, { 5, VK_SUCCESS, 3 },
    };
    for (const list_case &c : cases) {
        // All null at first, so the loop below also proves that nothing is written past the
        // reported count.
        VkImage images[5] = {};
        uint32_t n = c.room;
        EXPECT_EQ(vkGetSwapchainImagesKHR(device, sc, &n, images), c.result) << c.room;
        EXPECT_EQ(n, c.written) << c.room;
        for (uint32_t i = 0; i < 5; ++i)
            EXPECT_EQ(images[i], i < c.written ? core(sc)->images[i].image : VK_NULL_HANDLE);
    }
    destroy(sc);
}

TEST_F(vk_wsi_test, acquire_waits_as_long_as_its_timeout_and_signals_at_once)
{
    VkSwapchainKHR sc = create(3);
    VkFenceCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(device, &fi, &cb, &fence), VK_SUCCESS);
    VkSemaphoreCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateSemaphore(device, &si, &cb, &semaphore), VK_SUCCESS);

    /* All three at once, lowest index first, before any present. */
    uint32_t index = 9;
    // The fence was created unsignalled, so its signalled state below can only come from this
    // acquire.
    EXPECT_EQ(vkAcquireNextImageKHR(device, sc, 0, semaphore, fence, &index), VK_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(vkGetFenceStatus(device, fence), VK_SUCCESS);
    EXPECT_EQ(vkp_semaphore_from_handle(semaphore)->payload.event, nullptr);
    EXPECT_EQ(acquire(sc), 1u);
    EXPECT_EQ(acquire(sc), 2u);

    // All images are held. A timeout of 0 gives VK_NOT_READY, while a real timeout that runs out
    // gives VK_TIMEOUT.
    EXPECT_EQ(vkAcquireNextImageKHR(device, sc, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, &index),
              VK_NOT_READY);
    const uint64_t start = monotonic_ns();
    EXPECT_EQ(vkAcquireNextImageKHR(device, sc, 1000000, VK_NULL_HANDLE, VK_NULL_HANDLE, &index),
              VK_TIMEOUT);
    // Only the lower bound of 1 ms is checked, since the upper one depends on how busy the machine
    // is.
    EXPECT_GE(monotonic_ns() - start, 1000000u);

    /* The first shown image stays on the display: two may be held. */
    ASSERT_EQ(present(sc, 1), VK_SUCCESS);
    ASSERT_TRUE(shown(sc, 1));
    // Images 0 and 2 are held and 1 is on the display, so none of the three is free.
    EXPECT_EQ(vkAcquireNextImageKHR(device, sc, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, &index),
              VK_NOT_READY);
    /* An infinite wait ends when the next present takes image 1 off the display. */
    std::thread waiter([&] { EXPECT_EQ(acquire(sc, UINT64_MAX), 1u); });
    ASSERT_EQ(present(sc, 2), VK_SUCCESS);
    // Joined before the history is read. Showing image 2 freed image 1, which the waiter now
    // holds.
    waiter.join();
    EXPECT_EQ(display.shown_by(core(sc)), (std::vector<uint32_t>{ 1, 2 }));

    /* A fence that cannot be signalled gives the image back. */
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    vkp_fence *f = reinterpret_cast<vkp_fence *>(fence);
    // The first acquire signalled the fence. It is reset while it still has its own descriptor,
    // before the swap.
    ASSERT_EQ(vkResetFences(device, 1, &fence), VK_SUCCESS);
    const int32_t own = f->payload.fd;
    // Signalling fails on the read end of a pipe. The fence's own descriptor is kept, to be put
    // back before the fence is used again or destroyed.
    f->payload.fd = pipe_fds[0];
    // Image 0 pushes image 2 off the display, which makes 2 the only free image for the acquire
    // that is about to fail.
    ASSERT_EQ(present(sc, 0), VK_SUCCESS);
    ASSERT_TRUE(shown(sc, 3));
    EXPECT_EQ(vkAcquireNextImageKHR(device, sc, UINT64_MAX, VK_NULL_HANDLE, fence, &index),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    f->payload.fd = own;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    // The same image 2 comes back without waiting. Had the failed acquire kept it, this would be
    // VK_NOT_READY.
    EXPECT_EQ(vkAcquireNextImageKHR(device, sc, 0, VK_NULL_HANDLE, fence, &index), VK_SUCCESS);
    EXPECT_EQ(index, 2u);
    destroy(sc);
    vkDestroyFence(device, fence, &cb);
    vkDestroySemaphore(device, semaphore, &cb);
}

/* ---- Present ------------------------------------------------------------------- */

TEST_F(vk_wsi_test, images_are_shown_in_the_order_they_were_queued)
{
    display.max_display_us = 300;
    VkSwapchainKHR sc = create(4);
    std::vector<uint32_t> queued;
    // A braced list is evaluated from left to right, so held[0] is the image acquired first.
    uint32_t held[2] = { acquire(sc), acquire(sc) };
    for (int frame = 0; frame < 40; ++frame) {
        // Acquires a third image before giving one up, so with four images this waits whenever the
        // display is behind. Frame 0 presents held[0], frame 1 held[1], and each slot takes the
        // newly acquired image.
        const uint32_t next = acquire(sc, UINT64_MAX);
        ASSERT_EQ(present(sc, held[frame % 2]), VK_SUCCESS);
        queued.push_back(held[frame % 2]);
        held[frame % 2] = next;
    }
    /* Destruction waits for every queued present. */
    destroy(sc);
    // Read after the destruction, when the list of shown images is complete.
    EXPECT_EQ(display.shown_by(core(sc)), queued);
    EXPECT_EQ(display.queued.load(), 40u);
    // Four images and four releases, however often each was shown.
    EXPECT_EQ(display.released_by(core(sc)), 4u);
}

TEST_F(vk_wsi_test, a_replaced_swapchain_presents_until_its_successor_shows_an_image)
{
    VkSwapchainKHR old_sc = create(4);
    // Three of the four images are held, so exactly one is free when the replacement comes.
    const uint32_t a = acquire(old_sc), b = acquire(old_sc), c = acquire(old_sc);
    ASSERT_EQ(present(old_sc, a), VK_SUCCESS);
    ASSERT_TRUE(shown(old_sc, 1));

    /* Replacement releases the old one's free image (the fourth). */
    VkSwapchainKHR new_sc = create(3, old_sc);
    EXPECT_EQ(display.released_by(core(old_sc)), 1u);
    EXPECT_EQ(core(old_sc)->descendant, core(new_sc));
    EXPECT_EQ(core(new_sc)->ancestor, core(old_sc));

    /* Nothing of the new one is queued yet: the old one still presents, and
     * its image takes a while on the display... */
    display.fixed_display_us = 100000;
    ASSERT_EQ(present(old_sc, b), VK_SUCCESS);
    /* ...which the new one's first image waits for. */
    const uint32_t n = acquire(new_sc);
    ASSERT_EQ(present(new_sc, n), VK_SUCCESS);
    ASSERT_TRUE(shown(new_sc, 1));
    display.fixed_display_us = 0;
    {
        // The display's records are written while presents are processed on another thread, so
        // reading them directly needs its lock.
        std::lock_guard<std::mutex> hold(display.mutex);
        ASSERT_EQ(display.shown.size(), 3u);
        // b comes before n in the history, so the successor did not overtake the last image of the
        // old swapchain.
        EXPECT_EQ(display.shown[1], std::make_pair((const vkp_swapchain *)core(old_sc), b));
        EXPECT_EQ(display.shown[2], std::make_pair((const vkp_swapchain *)core(new_sc), n));
    }
    /* Image a left the display while replaced: released. From now on the
     * old one is out of date; its image is released once its fence has
     * signalled. */
    EXPECT_EQ(display.released_by(core(old_sc)), 2u);
    // The refused present still gives up image c: it becomes the third release, yet the shown
    // count below stays at two.
    EXPECT_EQ(present(old_sc, c), VK_ERROR_OUT_OF_DATE_KHR);
    EXPECT_TRUE(eventually([&] { return display.released_by(core(old_sc)) == 3u; }));
    EXPECT_EQ(display.shown_by(core(old_sc)).size(), 2u);
    destroy(old_sc);
    // The successor must forget the destroyed swapchain, or its ancestor pointer would lead to
    // freed memory.
    EXPECT_EQ(core(new_sc)->ancestor, nullptr);
    EXPECT_EQ(display.released_by(core(old_sc)), 4u);  /* each image once */
    destroy(new_sc);
}

TEST_F(vk_wsi_test, destroying_the_replaced_swapchain_first_unlinks_it)
{
    VkSwapchainKHR old_sc = create(2);
    const uint32_t a = acquire(old_sc);
    ASSERT_EQ(present(old_sc, a), VK_SUCCESS);
    // Unlike in the previous test, the successor has not presented anything when the old swapchain
    // is destroyed.
    VkSwapchainKHR new_sc = create(2, old_sc);
    destroy(old_sc);
    EXPECT_EQ(core(new_sc)->ancestor, nullptr);
    /* The successor's first present waits for no one. */
    ASSERT_EQ(present(new_sc, acquire(new_sc)), VK_SUCCESS);
    EXPECT_TRUE(shown(new_sc, 1));
    destroy(new_sc);
}

/* The present thread's wait for a fence fails (the queue faults while the
 * fence is pending): the swapchain breaks, and acquires fail at once. */
TEST_F(vk_wsi_test, a_failed_fence_wait_breaks_the_swapchain)
{
    VkSwapchainKHR sc = create(3);
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer b = recorded(&pool);
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    VkSubmitInfo work = {};
    work.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    work.commandBufferCount = 1;
    work.pCommandBuffers = &b;
    ASSERT_EQ(vkQueueSubmit(queue, 1, &work, VK_NULL_HANDLE), VK_SUCCESS);
    // The held work must have reached the simulator first, so that the present's fence really has
    // something unfinished before it.
    ASSERT_TRUE(eventually([&] { return zuno_sim_atoms_in_flight(fd()) >= 1; }));
    ASSERT_EQ(present(sc, acquire(sc)), VK_SUCCESS);
    /* The fence waits behind the held work; the queue faults meanwhile. */
    uint32_t *fault = vkp_queue_from_handle(queue)->submit.faultWord;
    ASSERT_NE(fault, nullptr);
    // The fault is set while the work is still held. If the work were released first, the fence
    // could signal normally and the image would be shown.
    __atomic_store_n(fault, 1u, __ATOMIC_RELEASE);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(fd());
    // The flag is cleared on another thread, hence the atomic load and the polling.
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&core(sc)->valid, __ATOMIC_ACQUIRE) == 0; }));
    uint32_t index;
    // With an infinite timeout, an acquire that waited for an image would hang the test instead of
    // failing it.
    for (int i = 0; i < 5; ++i)  /* fails at once, never blocks */
        EXPECT_EQ(vkAcquireNextImageKHR(device, sc, UINT64_MAX, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                        &index), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_TRUE(display.shown_by(core(sc)).empty());
    destroy(sc);
    vkDestroyCommandPool(device, pool, &cb);
}

/* ---- Present results ----------------------------------------------------------------- */

namespace {
// The callback below captures nothing and reads its target here. Null means that no queue is to be
// lost.
VkQueue lose_queue_at_next = VK_NULL_HANDLE;
}

TEST_F(vk_wsi_test, present_reports_the_most_severe_result_and_every_one_in_results)
{
    /* a: out of date (replaced by r, which has shown an image); x: fine,
     * and the queue is lost once x is queued; c: then loses the device. */
    VkSwapchainKHR a = create(2);
    // Acquired while a is still current, so that a has an image to present after its replacement.
    const uint32_t held = acquire(a);
    VkSwapchainKHR r = create(2, a);
    ASSERT_EQ(present(r, acquire(r)), VK_SUCCESS);
    // Being replaced is not enough: a goes out of date only once r has shown an image.
    ASSERT_TRUE(shown(r, 1));
    VkSwapchainKHR x = create(2);
    VkSwapchainKHR c = create(2);
    // The order matters. The swapchains are handled one after the other, so the queue lost at x
    // affects c but not a.
    const VkSwapchainKHR chains[] = { a, x, c };
    const uint32_t indices[] = { held, acquire(x), acquire(c) };
    display.on_queued = [](VkQueue q) {
        if (q == lose_queue_at_next)
            vkp_queue_from_handle(q)->lost = 1;
    };
    VkPresentInfoKHR p = {};
    p.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    p.swapchainCount = 3;
    p.pSwapchains = chains;
    p.pImageIndices = indices;
    VkResult results[3] = { VK_SUCCESS, VK_SUCCESS, VK_SUCCESS };
    p.pResults = results;
    lose_queue_at_next = queue;
    const uint32_t queued = display.queued.load();
    // A lost device outranks an out-of-date swapchain, although the latter came first.
    EXPECT_EQ(vkQueuePresentKHR(queue, &p), VK_ERROR_DEVICE_LOST);
    lose_queue_at_next = VK_NULL_HANDLE;
    display.on_queued = nullptr;
    EXPECT_EQ(results[0], VK_ERROR_OUT_OF_DATE_KHR);
    EXPECT_EQ(results[1], VK_SUCCESS);
    EXPECT_EQ(results[2], VK_ERROR_DEVICE_LOST);
    // Only x reached the queue; a and c were turned away before that.
    EXPECT_EQ(display.queued.load(), queued + 1);
    for (VkSwapchainKHR s : { a, r, x, c })
        destroy(s);
}

/* A failure that is none of the three ranked ones is not reported as
 * success, with or without a results array. */
TEST_F(vk_wsi_test, present_reports_other_failures_without_results)
{
    VkSwapchainKHR sc = create(3);
    // Enough semaphores that the present has to allocate its list of wait stages, which gives the
    // test an allocation to fail.
    std::vector<VkSemaphore> semaphores(17);
    VkSemaphoreCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    for (VkSemaphore &s : semaphores)
        ASSERT_EQ(vkCreateSemaphore(device, &si, &cb, &s), VK_SUCCESS);
    uint32_t index = acquire(sc);
    VkPresentInfoKHR p = {};
    p.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    p.waitSemaphoreCount = (uint32_t)semaphores.size();
    p.pWaitSemaphores = semaphores.data();
    p.swapchainCount = 1;
    p.pSwapchains = &sc;
    p.pImageIndices = &index;
    for (bool with_results : { false, true }) {
        VkResult result = VK_SUCCESS;
        p.pResults = with_results ? &result : nullptr;
        counter.fail_at = counter.allocations + 1;   /* the wait-stage list */
        EXPECT_EQ(vkQueuePresentKHR(queue, &p), VK_ERROR_OUT_OF_HOST_MEMORY) << with_results;
        counter.fail_at = 0;
        if (with_results) {
            EXPECT_EQ(result, VK_ERROR_OUT_OF_HOST_MEMORY);
        }
    }
    /* The image is still the application's and can be presented. */
    p.pResults = nullptr;
    // The same index and semaphores again, now with memory available. The semaphores were never
    // signalled, and the present still gets through.
    EXPECT_EQ(vkQueuePresentKHR(queue, &p), VK_SUCCESS);
    EXPECT_TRUE(shown(sc, 1));
    destroy(sc);
    for (VkSemaphore s : semaphores)
        vkDestroySemaphore(device, s, &cb);
}

TEST_F(vk_wsi_test, a_platform_exports_one_fence_for_a_presents_waits)
{
    if (!vkp_queue_from_handle(queue)->submit.hasStream)
        GTEST_SKIP() << "the kernel offers no sync timeline stream";
    std::vector<VkSemaphore> semaphores(17);
    VkSemaphoreCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    for (VkSemaphore &s : semaphores)
        ASSERT_EQ(vkCreateSemaphore(device, &si, &cb, &s), VK_SUCCESS);
    // No semaphores, a short list, and one more than the 16 that fit without an allocation.
    for (uint32_t count : { 0u, 2u, 17u }) {
        int32_t file = -1;
        ASSERT_EQ(vkp_queue_export_wait_fence(queue, count, semaphores.data(), &file), VK_SUCCESS)
            << count;
        // Even with nothing to wait for there is a real descriptor, not -1.
        ASSERT_GE(file, 0);
        struct pollfd pfd = { file, POLLIN, 0 };
        // The descriptor turns readable once the fence has signalled. poll with a timeout of 0
        // only looks, and eventually() does the waiting.
        EXPECT_TRUE(eventually([&] { return poll(&pfd, 1, 0) == 1; })) << count;
        // The exported descriptor belongs to the caller, who has to close it.
        close(file);
    }
    counter.fail_at = counter.allocations + 1;       /* the payload list beyond 16 */
    int32_t file = -1;
    EXPECT_EQ(vkp_queue_export_wait_fence(queue, 17, semaphores.data(), &file),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    counter.fail_at = 0;
    // A failed export leaves the caller's value alone, so there is nothing to close.
    EXPECT_EQ(file, -1);
    for (VkSemaphore s : semaphores)
        vkDestroySemaphore(device, s, &cb);
}

/* ---- Stress ------------------------------------------------------------------------ */

/* Four threads acquire and present 10,000 frames while the display takes
 * random short times and the simulated GPU holds work until a releaser
 * lets it go: no image is ever held by two threads, and every queued
 * present is shown in queue order. */
TEST_F(vk_wsi_test, four_threads_never_share_an_image)
{
    // A run can be repeated by setting the variable to the seed that a failure prints. Base 0
    // takes decimal and hexadecimal, so 0x10 is 16.
    const char *env = getenv("ZUNO_TEST_SEED");
    const uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 0) : (uint32_t)time(nullptr);
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    display.random.seed(seed);
    display.max_display_us = 40;
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    const uint32_t image_count = 4;
    VkSwapchainKHR sc = create(image_count);
    std::atomic<bool> running{ true };
    // Lets held work go and then sleeps 20000 ns, so fences signal in bursts, at moments unrelated
    // to what the workers do.
    std::thread releaser([&] {
        while (running) {
            zuno_sim_release_all(fd());
            const struct timespec t = { 0, 20000 };
            nanosleep(&t, nullptr);
        }
    });
    // Who holds each image: 0 for nobody, otherwise the worker's number, which is why workers
    // count from 1.
    std::atomic<uint32_t> owner[image_count];
    for (auto &o : owner)
        o = 0;
    std::atomic<uint32_t> frames{ 0 }, shared{ 0 }, failures{ 0 };
    std::mutex queue_mutex;
    std::vector<uint32_t> queued;
    std::vector<std::thread> workers;
    for (uint32_t t = 1; t <= 4; ++t)
        workers.emplace_back([&, t] {
            // fetch_add returns the old value, so 0 to 9999 pass and the four threads together
            // make exactly 10,000 frames. Each thread's last, refused step still counts.
            while (frames.fetch_add(1) < 10000) {
                uint32_t index = 0;
                // The range check also protects the owner array, which is indexed next.
                if (vkAcquireNextImageKHR(device, sc, UINT64_MAX, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                          &index) != VK_SUCCESS || index >= image_count) {
                    ++failures;
                    return;
                }
                // exchange returns the previous holder, so anything but 0 means that two threads
                // had the image at once.
                if (owner[index].exchange(t) != 0)
                    ++shared;
                // Cleared before the present. Afterwards another thread may acquire the image at
                // once and would find a stale holder.
                owner[index] = 0;
                std::lock_guard<std::mutex> hold(queue_mutex);  /* a queue is externally synchronised */
                if (present(sc, index) != VK_SUCCESS)
                    ++failures;
                // Recorded under the same lock as the present, so the list has the order of the
                // queue itself.
                queued.push_back(index);
            }
        });
    for (std::thread &w : workers)
        w.join();
    // Destroyed while the releaser still runs: destruction waits for the queued presents, and
    // those wait for held work that only the releaser lets go.
    destroy(sc);
    running = false;
    releaser.join();
    EXPECT_EQ(shared.load(), 0u);
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(queued.size(), 10000u);
    // Complete by now, because the destruction has waited for every present.
    EXPECT_TRUE(display.shown_by(core(sc)) == queued);
}
