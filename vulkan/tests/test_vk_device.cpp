/* Logical devices and queues: creation stage by stage with failures
 * unwinding, priority classes, queue lookup, waits and the device-lost
 * rules. */
#include <dirent.h>

#include "common_context/zuno_cctx.h"
#include "vk_test_util.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"

// The count includes the "." and ".." entries and the descriptor opendir itself holds. That
// surplus is the same on every call, so only the difference between two counts means anything.
static int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

// Tests edit info and queue_info first and then call create(). Both structures and the priorities
// are members, so the pointers set up here stay valid for the whole test, and googletest builds a
// new fixture for each test, so no edit carries over.
class vk_device : public vk_sim_test {
protected:
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice pd = VK_NULL_HANDLE;
    // Two entries let a test raise queueCount to 2 without supplying its own array; a larger count
    // would read past the end.
    float priorities[2] = { 1.0f, 1.0f };
    VkDeviceQueueCreateInfo queue_info = {};
    VkDeviceCreateInfo info = {};

    void SetUp() override
    {
        vk_sim_test::SetUp();
        instance = create_instance();
        pd = physical_device(instance);
        queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = priorities;
        info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &queue_info;
    }
    void TearDown() override
    {
        // The fail stage is a global that outlives the fixture. Clearing it here keeps a test that
        // stopped early from making the next test's device creation fail.
        vkp_device_fail_stage = VKP_DEVICE_STAGE_NONE;
        // Vulkan wants child objects gone before their instance, so each test destroys its own
        // devices before it returns.
        vkDestroyInstance(instance, nullptr);
        vk_sim_test::TearDown();
    }
    VkDevice create(const VkAllocationCallbacks *callbacks = nullptr)
    {
        VkDevice device = VK_NULL_HANDLE;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a handle. After a failure the caller gets the null handle.
        EXPECT_EQ(vkCreateDevice(pd, &info, callbacks, &device), VK_SUCCESS);
        return device;
    }
};

TEST_F(vk_device, one_queue_gets_class_one_and_level_zero)
{
    VkDevice device = create();
    vkp_device *d = vkp_device_from_handle(device);
    ASSERT_EQ(d->queueCount, 1u);
    EXPECT_EQ(d->contextReady, 1u);
    EXPECT_EQ(d->context.setupStage, 6);
    // Masking before comparing requires every bit of the flag to be set while leaving the other
    // context flags free.
    EXPECT_EQ(d->context.context->flags & CCTX_FLAGS_VULKAN, CCTX_FLAGS_VULKAN);
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(device, 0, 0, &queue);
    EXPECT_EQ(reinterpret_cast<vkp_queue *>(queue), d->queues[0]);
    EXPECT_EQ(d->queues[0]->device, d);
    EXPECT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);
    EXPECT_EQ(vkDeviceWaitIdle(device), VK_SUCCESS);
    vkDestroyDevice(device, nullptr);
}

// One creation request and what it must yield: p0 and p1 are the priorities of the first and
// second queue in request order, class0/class1 the classes computed for them, level0/level1 the
// levels those classes map to.
struct priority_case {
    uint32_t infos;           /* 1: one info with two queues; 2: two infos of one */
    float p0, p1;
    uint32_t class0, class1;
    uint8_t level0, level1;
};
// Classes come from comparing the queues with each other, not from absolute values: 0.25 against
// 0.25 gives the same 1 and 0 as 1.0 against 1.0. With unequal priorities the higher gets 2 and
// the lower 0. Class 0 maps to level 2, class 1 to level 0 and class 2 to level 1.
static const priority_case priority_cases[] = {
    { 1, 0.5f, 1.0f, 0, 2, 2, 1 },     /* the second queue gets the real-time back end */
    { 1, 1.0f, 0.5f, 2, 0, 1, 2 },
    { 1, 1.0f, 1.0f, 1, 0, 0, 2 },
    { 2, 0.5f, 1.0f, 0, 2, 2, 1 },
    { 2, 0.25f, 0.25f, 1, 0, 0, 2 },
};

TEST_F(vk_device, priority_classes_and_levels)
{
    for (const priority_case &c : priority_cases) {
        float first[2] = { c.p0, c.p1 };
        float second[1] = { c.p1 };
        VkDeviceQueueCreateInfo qi[2] = { queue_info, queue_info };
        qi[0].pQueuePriorities = first;
        // Both shapes describe the same two queues in the same order. With one info, both
        // priorities are read from first; with two, the first info reads only first[0] and the
        // second reads p1 from its own array.
        qi[0].queueCount = c.infos == 1 ? 2 : 1;
        qi[1].pQueuePriorities = second;
        info.pQueueCreateInfos = qi;
        info.queueCreateInfoCount = c.infos;
        uint32_t classes[2];
        // The classes are computed from the create info alone, before any device exists. The
        // function fills one entry per requested queue, and every case requests two in total.
        vkp_queue_priority_classes(&info, classes);
        EXPECT_EQ(classes[0], c.class0) << c.p0 << " " << c.p1;
        EXPECT_EQ(classes[1], c.class1) << c.p0 << " " << c.p1;
        EXPECT_EQ(vkp_queue_level_from_class(classes[0]), c.level0);
        EXPECT_EQ(vkp_queue_level_from_class(classes[1]), c.level1);

        VkDevice device = create();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(vkp_device_from_handle(device)->queueCount, 2u);
        vkDestroyDevice(device, nullptr);
    }
}

TEST_F(vk_device, queue_lookup_ignores_the_family)
{
    queue_info.queueCount = 2;
    VkDevice device = create();
    vkp_device *d = vkp_device_from_handle(device);
    VkQueue a = VK_NULL_HANDLE, b = VK_NULL_HANDLE;
    vkGetDeviceQueue(device, 0, 1, &a);
    // The create info only names family 0, yet family 7 with the same index returns the same
    // queue: the index alone selects it.
    vkGetDeviceQueue(device, 7, 1, &b);
    EXPECT_EQ(reinterpret_cast<vkp_queue *>(a), d->queues[1]);
    EXPECT_EQ(a, b);
    vkDestroyDevice(device, nullptr);
}

TEST_F(vk_device, features_and_robust_access)
{
    VkPhysicalDeviceFeatures features = {};
    features.wideLines = VK_TRUE;
    info.pEnabledFeatures = &features;
    VkDevice device = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateDevice(pd, &info, nullptr, &device), VK_ERROR_FEATURE_NOT_PRESENT);

    /* A chained structure is checked the same way, and decides robust
     * access. */
    VkPhysicalDeviceFeatures2KHR chained = {};
    chained.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2_KHR;
    chained.features.wideLines = VK_TRUE;
    chained.features.robustBufferAccess = VK_TRUE;
    // The plain pointer must be cleared before chaining, since giving both forms is an error of
    // its own and would hide the feature check.
    info.pEnabledFeatures = nullptr;
    info.pNext = &chained;
    EXPECT_EQ(vkCreateDevice(pd, &info, nullptr, &device), VK_ERROR_FEATURE_NOT_PRESENT);
    EXPECT_EQ(device, nullptr);
    // Edited in place: info.pNext still points at this structure, so the next creation sees
    // wideLines off and robustBufferAccess still on.
    chained.features.wideLines = VK_FALSE;
    device = create();
    EXPECT_EQ(vkp_device_from_handle(device)->context.robustBufferAccess, 1);
    vkDestroyDevice(device, nullptr);

    /* Both forms at once are refused, before anything is built. */
    features = {};
    // pNext still holds the chained structure, so both forms are now present. The plain one is all
    // false, which means the refusal comes from the combination and not from a feature.
    info.pEnabledFeatures = &features;
    // The variable still holds the destroyed device; without this reset the null check below could
    // not show that nothing was written.
    device = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateDevice(pd, &info, nullptr, &device), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(device, nullptr);
}

TEST_F(vk_device, unknown_extension_and_layer_are_refused)
{
    const char *bad[] = { "VK_KHR_not_an_extension" };
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = bad;
    VkDevice device = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateDevice(pd, &info, nullptr, &device), VK_ERROR_EXTENSION_NOT_PRESENT);
    // With the count back at zero the bad extension is out of play, so the next error can only
    // come from the layer.
    info.enabledExtensionCount = 0;
    const char *layer[] = { "VK_LAYER_anything" };
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = layer;
    EXPECT_EQ(vkCreateDevice(pd, &info, nullptr, &device), VK_ERROR_LAYER_NOT_PRESENT);
}

TEST_F(vk_device, extension_names_are_copied_for_proc_lookup)
{
    const char *ext[] = { "VK_KHR_maintenance1", "VK_KHR_external_fence_fd" };
    info.enabledExtensionCount = 2;
    info.ppEnabledExtensionNames = ext;
    VkDevice device = create();
    vkp_extension_names names = vkp_device_enabled_extensions(device);
    ASSERT_EQ(names.count, 2u);
    EXPECT_STREQ(names.names[0], "VK_KHR_maintenance1");
    // A different address with equal text shows the device keeps its own copy, so the caller may
    // release its strings once creation returns.
    EXPECT_NE(names.names[1], ext[1]);
    EXPECT_STREQ(names.names[1], "VK_KHR_external_fence_fd");
    EXPECT_NE(vkGetDeviceProcAddr(device, "vkGetFenceFdKHR"), nullptr);
    vkDestroyDevice(device, nullptr);
}

/* A device hands out the commands of the extensions it enabled, besides
 * the core ones, and nothing of extensions it did not enable or does not
 * offer. */
TEST_F(vk_device, proc_lookup_follows_the_enabled_extensions)
{
    // Created before info gains extensions, so it has none. Both devices are alive during the
    // lookups, which shows that the answer depends on the device passed in.
    VkDevice plain = create();
    const char *ext[] = { "VK_KHR_maintenance1", "VK_KHR_external_fence_fd" };
    info.enabledExtensionCount = 2;
    info.ppEnabledExtensionNames = ext;
    VkDevice extended = create();
    struct lookup_case { const char *name; bool plain, extended; };
    const lookup_case cases[] = {
        { "vkQueueSubmit", true, true },
        { "vkCreateFence", true, true },
        { "vkTrimCommandPoolKHR", false, true },
        { "vkGetFenceFdKHR", false, true },
        { "vkImportFenceFdKHR", false, true },
        { "vkGetSemaphoreFdKHR", false, false },
        { "vkCreateDescriptorUpdateTemplateKHR", false, false },
        { "vkBindBufferMemory2KHR", false, false },                  /* not offered */
        { "vkCmdDrawIndirectCountAMD", false, false },
        { "vkCmdDebugMarkerBeginEXT", false, false },
        { "vkCmdProcessCommandsNVX", false, false },
        { "vkGetPhysicalDeviceSurfaceCapabilities2EXT", false, false },
        { "vkQueuePresentKHR", false, false },
    };
    for (const lookup_case &c : cases) {
        EXPECT_EQ(vkGetDeviceProcAddr(plain, c.name) != nullptr, c.plain) << c.name;
        EXPECT_EQ(vkGetDeviceProcAddr(extended, c.name) != nullptr, c.extended) << c.name;
        if (c.extended) {
            // The pointer handed out is the dispatch table's own entry, not a wrapper made for the
            // device.
            EXPECT_EQ(vkGetDeviceProcAddr(extended, c.name), vkp_dispatch_lookup(c.name)) << c.name;
        }
    }
    vkDestroyDevice(extended, nullptr);
    vkDestroyDevice(plain, nullptr);
}

/* A failure at each creation stage unwinds exactly what was built: no host
 * block, GPU allocation or descriptor is left, and no handle is written. */
TEST_F(vk_device, failure_at_each_stage_leaves_nothing)
{
    const char *ext[] = { "VK_KHR_maintenance1" };
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = ext;
    queue_info.queueCount = 2;
    /* The simulator's GPU memory file opens with the first allocation of the
     * process and stays. */
    vkDestroyDevice(create(), nullptr);
    // The bound is the enum's count, so a stage added before it is covered without touching the
    // test. The counter and both baselines are taken anew in each round, so a leak is reported
    // against the stage that caused it.
    for (uint32_t stage = VKP_DEVICE_STAGE_CONTEXT; stage < VKP_DEVICE_STAGE_COUNT; ++stage) {
        vk_counting_allocator counter;
        VkAllocationCallbacks cb = counter.callbacks();
        const uint64_t gpu_before = zuno_sim_get_mem_stats().live_allocations;
        const int fds_before = open_fd_count();
        vkp_device_fail_stage = stage;
        VkDevice device = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateDevice(pd, &info, &cb, &device), VK_ERROR_OUT_OF_HOST_MEMORY) << stage;
        vkp_device_fail_stage = VKP_DEVICE_STAGE_NONE;
        EXPECT_EQ(device, nullptr) << stage;
        EXPECT_TRUE(counter.live.empty()) << stage;
        EXPECT_FALSE(counter.bad_free) << stage;
        EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, gpu_before) << stage;
        EXPECT_EQ(open_fd_count(), fds_before) << stage;
    }
}

/* Every host allocation of creation may fail; each failure unwinds, and
 * the allocations that reach the callbacks carry the device scope. The
 * library programs' own allocations are covered where they are linked. */
TEST_F(vk_device, failed_allocations_unwind_and_use_the_device_scope)
{
    vkpp_skip_registration = 1;
    const char *ext[] = { "VK_KHR_maintenance1" };
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = ext;
    queue_info.queueCount = 2;
    // Round n makes the nth allocation fail. If creation needs N allocations, rounds 1 to N fail
    // and round N+1 succeeds, which ends the loop.
    for (uint32_t fail_at = 1;; ++fail_at) {
        vk_counting_allocator counter;
        counter.fail_at = fail_at;
        VkAllocationCallbacks cb = counter.callbacks();
        VkDevice device = VK_NULL_HANDLE;
        VkResult r = vkCreateDevice(pd, &info, &cb, &device);
        if (r == VK_SUCCESS) {
            for (const auto &b : counter.history)
                EXPECT_EQ(b.scope, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE);
            vkDestroyDevice(device, &cb);
            EXPECT_TRUE(counter.live.empty());
            // Keeps the loop from passing without testing much: success no earlier than round 6
            // means at least five separate failures were unwound.
            EXPECT_GT(fail_at, 5u);
            break;
        }
        EXPECT_EQ(r, VK_ERROR_OUT_OF_HOST_MEMORY) << fail_at;
        EXPECT_TRUE(counter.live.empty()) << fail_at;
        // Bounds a loop that has no end condition of its own, should creation never succeed.
        ASSERT_LT(fail_at, 64u);
    }
    vkpp_skip_registration = 0;
}

TEST_F(vk_device, instance_callbacks_serve_a_device_created_without_any)
{
    vk_counting_allocator counter;
    VkAllocationCallbacks cb = counter.callbacks();
    VkInstanceCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    VkInstance own = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateInstance(&ci, &cb, &own), VK_SUCCESS);
    VkPhysicalDevice own_pd = physical_device(own);
    // The instance's own allocations are already in the history, so this size is the index of the
    // first entry the device adds. The ASSERT_GT below makes that index valid before it is read.
    const size_t before = counter.history.size();
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDevice(own_pd, &info, nullptr, &device), VK_SUCCESS);
    ASSERT_GT(counter.history.size(), before);
    // The first block requested is the device structure itself.
    EXPECT_EQ(counter.history[before].size, sizeof(vkp_device));
    EXPECT_EQ(counter.history[before].scope, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE);
    vkp_device *d = vkp_device_from_handle(device);
    EXPECT_EQ(d->context.objectAllocator.pUserData, &counter);
    EXPECT_EQ(d->context.objectAllocator.scope, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE);
    EXPECT_EQ(d->context.commandAllocator.scope, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    // No callbacks are passed here either, so the device has to release its blocks through the
    // instance's. The counter is checked only after the instance is gone, because it tracks the
    // blocks of both.
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(own, &cb);
    EXPECT_TRUE(counter.live.empty());
    EXPECT_FALSE(counter.bad_free);
}

TEST_F(vk_device, without_callbacks_objects_come_from_the_host_heap)
{
    VkDevice device = create();
    vkp_device *d = vkp_device_from_handle(device);
    // The default heap lives inside the device's own context, so the allocators' user data points
    // back into the device.
    EXPECT_EQ(d->context.objectAllocator.pUserData, &d->context.hostHeap);
    EXPECT_EQ(d->context.heapAllocator.pUserData, &d->context.hostHeap);
    // Vulkan's defined scopes run from 0 to 4, so this value matches none of them.
    EXPECT_EQ(d->context.heapAllocator.scope, 0x7FFFFFFF);
    vkDestroyDevice(device, nullptr);
}

/* A queue whose GPU work faulted: the wait that finds it marks the queue
 * lost for good, and the device wait still waits for every queue. */
TEST_F(vk_device, lost_queue_after_a_fault)
{
    queue_info.queueCount = 2;
    VkDevice device = create();
    vkp_device *d = vkp_device_from_handle(device);
    uint32_t faulted = 1;
    // Queue 1 now reads its fault state from a local variable, which lets the test raise and clear
    // the fault without running GPU work.
    d->queues[1]->submit.faultWord = &faulted;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vkDeviceWaitIdle(device), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(d->queues[0]->lost, 0);
    EXPECT_EQ(d->queues[1]->lost, 1);
    faulted = 0;   /* lost is never cleared */
    // The fault word reads zero again, so this result can only come from the lost flag set by the
    // earlier wait.
    EXPECT_EQ(vkQueueWaitIdle(reinterpret_cast<VkQueue>(d->queues[1])), VK_ERROR_DEVICE_LOST);
    VkSubmitInfo nothing = {};
    nothing.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    EXPECT_EQ(vkQueueSubmit(reinterpret_cast<VkQueue>(d->queues[1]), 1, &nothing, VK_NULL_HANDLE),
              VK_ERROR_DEVICE_LOST);
    /* Said once, when the queue became lost. */
    const std::string said = testing::internal::GetCapturedStderr();
    const char *message = "the render pass's JIT memory region was exhausted";
    const size_t first = said.find(message);
    EXPECT_NE(first, std::string::npos) << said;
    // Searching from one past the first match finds a second copy if there is one. Three calls
    // have met the lost queue by now, and only the first may print.
    EXPECT_EQ(said.find(message, first + 1), std::string::npos) << said;
    // The loss belongs to one queue: its neighbour on the same device still completes a wait.
    EXPECT_EQ(vkQueueWaitIdle(reinterpret_cast<VkQueue>(d->queues[0])), VK_SUCCESS);
    d->queues[1]->submit.faultWord = nullptr;
    vkDestroyDevice(device, nullptr);
}

TEST_F(vk_device, shared_memory_flags_follow_coherency)
{
    VkDevice device = create();
    vkp_device *d = vkp_device_from_handle(device);
    const uint32_t mode = base_get_gpu_props(&d->context.context->base)->prop_60;
    // The expected flags are derived from the property the device reports, so the test holds for
    // either kind: modes 0 and 1 expect 0x8400, 2 and above 0x800. The two values share no bit.
    EXPECT_EQ(vkp_device_shared_memory_flags(&d->context), mode < 2 ? 0x8400u : 0x800u);
    vkDestroyDevice(device, nullptr);
}
