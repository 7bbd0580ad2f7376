/* The instance: version, layer and extension rules, the application-info
 * copy, host allocation through the application's callbacks, the probe's
 * failure, and the enumerations with their counts. */
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/zuno_base.h"
#include "vulkan/tests/vk_test_util.h"

// Drives instance creation, destruction and the enumeration calls through the Vulkan entry points
// and compares results, handles and counts with fixed expectations. The fixture's create turns
// lists of names into a VkInstanceCreateInfo; tests concerned with host memory hand it the
// callbacks of a vk_counting_allocator and then look at what is still live. Some tests go behind
// the handle to the driver's own records. Output handles and arrays often hold a marker before a
// call, so an unwanted write shows. Extension flags and the simulated device node outlast a single
// call, so the flag test runs in its own process and the probe test restores the node before
// creating again.
class vk_instance : public vk_sim_test {
protected:
    // The vectors are taken by value so a test can pass brace lists, and their storage stays valid
    // until vkCreateInstance has returned. An empty list gives a count of 0, and the fields not
    // set here stay zero.
    VkResult create(const VkApplicationInfo *app, std::vector<const char *> extensions,
                    std::vector<const char *> layers, VkInstance *instance,
                    const VkAllocationCallbacks *callbacks = nullptr)
    {
        VkInstanceCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ci.pApplicationInfo = app;
        ci.enabledExtensionCount = (uint32_t)extensions.size();
        ci.ppEnabledExtensionNames = extensions.data();
        ci.enabledLayerCount = (uint32_t)layers.size();
        ci.ppEnabledLayerNames = layers.data();
        return vkCreateInstance(&ci, callbacks, instance);
    }
};

TEST_F(vk_instance, api_versions)
{
    struct version_case { uint32_t version; VkResult result; };
    // The version packs major, minor and patch as 10, 10 and 12 bits. 1.0.4095 is 0x400FFF, the
    // highest 1.0 value, and 1.1.0 is the very next number, 0x401000, so these two rows pin the
    // upper limit. 0 counts as 1.0, while the nonzero 0.9.0 is refused for being too low.
    const version_case cases[] = {
        { 0, VK_SUCCESS },
        { VK_MAKE_VERSION(1, 0, 0), VK_SUCCESS },
        { VK_MAKE_VERSION(1, 0, 108), VK_SUCCESS },
        { VK_MAKE_VERSION(1, 0, 4095), VK_SUCCESS },
        /* Newer versions reach a 1.0 driver only through the loader, which
         * asks for 1.0 on the application's behalf. */
        { VK_MAKE_VERSION(1, 1, 0), VK_ERROR_INCOMPATIBLE_DRIVER },
        { VK_MAKE_VERSION(1, 3, 0), VK_ERROR_INCOMPATIBLE_DRIVER },
        { VK_MAKE_VERSION(2, 0, 0), VK_ERROR_INCOMPATIBLE_DRIVER },
        { VK_MAKE_VERSION(0, 9, 0), VK_ERROR_INCOMPATIBLE_DRIVER },
    };
    for (const version_case &c : cases) {
        VkApplicationInfo app = {};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = c.version;
        // A marker that no creation would return: a refused call has to leave the caller's handle
        // exactly as it was.
        VkInstance instance = reinterpret_cast<VkInstance>(uintptr_t(0x42));
        EXPECT_EQ(create(&app, {}, {}, &instance), c.result) << std::hex << c.version;
        if (c.result == VK_SUCCESS)
            vkDestroyInstance(instance, nullptr);
        else
            EXPECT_EQ(instance, reinterpret_cast<VkInstance>(uintptr_t(0x42)));
    }
}

TEST_F(vk_instance, layers_and_extensions)
{
    struct ext_case {
        std::vector<const char *> extensions;
        std::vector<const char *> layers;
        VkResult result;
    };
    // Names must match in full: one row drops the final digit of a known name and another appends
    // an x, and both are refused. A null entry in the list must give the same error instead of
    // being read as a string.
    const ext_case cases[] = {
        { {}, {}, VK_SUCCESS },
        { { "VK_KHR_get_physical_device_properties2", "VK_KHR_external_fence_capabilities",
            "VK_KHR_external_semaphore_capabilities", "VK_KHR_external_memory_capabilities" },
          {}, VK_SUCCESS },
        /* The loader passes some names twice. */
        { { "VK_KHR_get_physical_device_properties2", "VK_KHR_get_physical_device_properties2" },
          {}, VK_SUCCESS },
        { {}, { "VK_LAYER_KHRONOS_validation" }, VK_ERROR_LAYER_NOT_PRESENT },
        { { "VK_KHR_maintenance1" }, {}, VK_ERROR_EXTENSION_NOT_PRESENT },   /* a device one */
        { { "VK_KHR_surface" }, {}, VK_ERROR_EXTENSION_NOT_PRESENT },
        { { "VK_KHR_get_physical_device_properties" }, {}, VK_ERROR_EXTENSION_NOT_PRESENT },
        { { "VK_KHR_get_physical_device_properties2x" }, {}, VK_ERROR_EXTENSION_NOT_PRESENT },
        { { "Invalid" }, {}, VK_ERROR_EXTENSION_NOT_PRESENT },
        { { nullptr }, {}, VK_ERROR_EXTENSION_NOT_PRESENT },
    };
    for (const ext_case &c : cases) {
        VkInstance instance = VK_NULL_HANDLE;
        // A new counter for each row, so a block left over can be blamed on that row alone.
        vk_counting_allocator counter;
        VkAllocationCallbacks cb = counter.callbacks();
        // The message tests for an empty list before it looks at the first element, and for a null
        // name before it streams it; the table has rows of both kinds.
        EXPECT_EQ(create(nullptr, c.extensions, c.layers, &instance, &cb), c.result)
            << (c.extensions.empty() || !c.extensions[0] ? "" : c.extensions[0]);
        // The handle starts null and stays null in the refused rows, so this runs after a success.
        // The destroy call gets the same callbacks that made the instance, as Vulkan requires.
        if (instance)
            vkDestroyInstance(instance, &cb);
        // Covers both outcomes: a refused creation has given back what it took, and a successful
        // one was emptied by the destroy call.
        EXPECT_TRUE(counter.live.empty());
    }
}

/* The flags never go back, so the check runs in a process of its own,
 * whatever instances ran before it in this one. */
TEST_F(vk_instance, enabled_flags_are_process_wide_and_stay_set)
{
    // In this style the child starts the test binary afresh and runs just this test, instead of
    // continuing from a fork that would inherit flags set by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto in_a_fresh_process = [&] {
        const vkp_extension_record &caps = vkp_extensions[VKP_EXT_VK_KHR_external_fence_capabilities];
        EXPECT_FALSE(vkp_extension_enabled(&caps));
        // This record already reads as enabled although the test has not asked for it, unlike the
        // external fence one above.
        EXPECT_TRUE(vkp_extension_enabled(&vkp_extensions[VKP_EXT_VK_KHR_shader_draw_parameters]));

        /* A later unknown name fails the call, but flags set before it
         * stay set. */
        VkInstance instance = VK_NULL_HANDLE;
        // The order of the names matters: the known one comes first and has its flag set before
        // the unknown one fails the call.
        EXPECT_EQ(create(nullptr, { "VK_KHR_external_fence_capabilities", "VK_KHR_nothing" }, {},
                         &instance),
                  VK_ERROR_EXTENSION_NOT_PRESENT);
        EXPECT_TRUE(vkp_extension_enabled(&caps));
        // The table has one more record after the real ones, at index VKP_EXT_COUNT, and its name
        // is "Invalid". That is why layers_and_extensions asks for that very name and expects a
        // refusal.
        EXPECT_EQ(strcmp(vkp_extensions[VKP_EXT_COUNT].properties.extensionName, "Invalid"), 0);
        fflush(stderr);
        // Failed expectations in the child are not seen by the parent, so they are turned into the
        // exit code: 0 for none, 1 otherwise. Using _exit skips the test's teardown and the exit
        // handlers.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(in_a_fresh_process(), ::testing::ExitedWithCode(0), "");
}

TEST_F(vk_instance, application_info_copy_cuts_names_at_1024)
{
    // Index 1023 is the last character kept, so the copy has to end in 'z'; the 976 characters
    // after it are dropped.
    std::string app_name(2000, 'a');
    app_name[1023] = 'z';
    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    // Code that walked this chain would go round forever.
    app.pNext = &app;   /* not followed, not kept */
    app.pApplicationName = app_name.c_str();
    app.applicationVersion = 7;
    // A null name has to stay null and cost no allocation, which is why the history below holds
    // two blocks and not three.
    app.pEngineName = nullptr;
    app.engineVersion = 9;
    app.apiVersion = VK_MAKE_VERSION(1, 0, 3);

    vk_counting_allocator counter;
    VkAllocationCallbacks cb = counter.callbacks();
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create(&app, {}, {}, &instance, &cb), VK_SUCCESS);
    // This refers to memory inside the instance record, so it may be read only until
    // vkDestroyInstance below.
    const VkApplicationInfo &copy = vkp_instance_from_handle(instance)->applicationInfo;
    // The driver must own its copy, because the application may free its string once creation
    // returns.
    EXPECT_NE(copy.pApplicationName, app.pApplicationName);
    EXPECT_EQ(std::string(copy.pApplicationName), app_name.substr(0, 1024));
    EXPECT_EQ(copy.pEngineName, nullptr);
    EXPECT_EQ(copy.pNext, nullptr);
    EXPECT_EQ(copy.applicationVersion, 7u);
    EXPECT_EQ(copy.engineVersion, 9u);
    EXPECT_EQ(copy.apiVersion, VK_MAKE_VERSION(1, 0, 3));

    /* The record (alignment 8) and the one name (alignment 1), at instance scope. */
    ASSERT_EQ(counter.history.size(), 2u);
    EXPECT_EQ(counter.history[0].size, sizeof(vkp_instance));
    EXPECT_EQ(counter.history[0].alignment, 8u);
    // 1,024 characters and the terminating zero.
    EXPECT_EQ(counter.history[1].size, 1025u);
    EXPECT_EQ(counter.history[1].alignment, 1u);
    for (const auto &b : counter.history)
        EXPECT_EQ(b.scope, VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE);
    vkDestroyInstance(instance, &cb);
    EXPECT_TRUE(counter.live.empty());
    EXPECT_FALSE(counter.bad_free);
}

TEST_F(vk_instance, failed_allocations_leave_nothing_behind)
{
    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    // With both names set, creation makes three allocations, one for each round of the loop.
    app.pApplicationName = "app";
    app.pEngineName = "engine";
    /* The record, the application name, the engine name. */
    for (uint32_t fail_at = 1; fail_at <= 3; ++fail_at) {
        vk_counting_allocator counter;
        // Failed requests are counted too. With 1 the record is refused and nothing more is asked
        // for, so the count is 1. With 2 the engine name is still copied and then freed, and with
        // 3 the last request fails, so both end at 3.
        counter.fail_at = fail_at;
        VkAllocationCallbacks cb = counter.callbacks();
        VkInstance instance = VK_NULL_HANDLE;
        EXPECT_EQ(create(&app, {}, {}, &instance, &cb), VK_ERROR_OUT_OF_HOST_MEMORY) << fail_at;
        EXPECT_EQ(instance, nullptr);
        EXPECT_TRUE(counter.live.empty()) << fail_at;
        EXPECT_FALSE(counter.bad_free);
        /* A failed application-name copy does not stop the engine-name copy. */
        EXPECT_EQ(counter.allocations, fail_at == 1 ? 1u : 3u) << fail_at;
    }
}

TEST_F(vk_instance, probe_failure_fails_creation_and_keeps_no_device_open)
{
    // Without a device node the probe has nothing to open, and creation must fail although the
    // create info is valid.
    zuno_sim_set_node(ZUNO_SIM_NODE_MISSING);
    vk_counting_allocator counter;
    VkAllocationCallbacks cb = counter.callbacks();
    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "app";
    VkInstance instance = VK_NULL_HANDLE;
    // Keeps whatever the failing probe prints out of the test's output; the captured text is
    // fetched below and dropped.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(create(&app, {}, {}, &instance, &cb), VK_ERROR_INITIALIZATION_FAILED);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(instance, nullptr);
    EXPECT_TRUE(counter.live.empty());
    // The failed probe must not leave its device context in the base library's list.
    EXPECT_EQ(base_device_list_count(), 0u);

    // The same callbacks and counter are used again, which shows that the failure left no state
    // that blocks a later creation.
    zuno_sim_set_node(ZUNO_SIM_NODE_CHAR);
    ASSERT_EQ(create(&app, {}, {}, &instance, &cb), VK_SUCCESS);
    EXPECT_EQ(base_device_list_count(), 0u);   /* the probe's context is gone again */
    vkDestroyInstance(instance, &cb);
    EXPECT_TRUE(counter.live.empty());
}

TEST_F(vk_instance, destroying_null_touches_no_allocator)
{
    // Destroying a null handle must do nothing, with or without callbacks.
    vk_counting_allocator counter;
    VkAllocationCallbacks cb = counter.callbacks();
    vkDestroyInstance(VK_NULL_HANDLE, &cb);
    vkDestroyInstance(VK_NULL_HANDLE, nullptr);
    EXPECT_EQ(counter.frees, 0u);
}

// Copies the first n names into strings so that a test can compare a whole list at once. The
// caller passes the count the driver wrote back, so unfilled entries are not read.
static std::vector<std::string> extension_names(const VkExtensionProperties *p, uint32_t n)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < n; ++i)
        names.push_back(p[i].extensionName);
    return names;
}

TEST_F(vk_instance, extension_enumeration_counts)
{
    struct enum_case {
        int instance;
        const char *layer;
        bool with_array;
        uint32_t count_in;
        uint32_t count_out;
        VkResult result;
    };
    // Without an array the count is a size query. With one, the count is the room available: 9 is
    // lowered to 4, while 2 of 4 copies two entries and reports VK_INCOMPLETE, as does room for 0.
    // A layer name gives an empty list and success.
    const enum_case cases[] = {
        { 1, nullptr, false, 0, 4, VK_SUCCESS },
        { 0, nullptr, false, 0, 16, VK_SUCCESS },
        { 1, nullptr, true, 4, 4, VK_SUCCESS },
        { 1, nullptr, true, 9, 4, VK_SUCCESS },
        { 1, nullptr, true, 2, 2, VK_INCOMPLETE },
        { 1, nullptr, true, 0, 0, VK_INCOMPLETE },
        { 0, nullptr, true, 16, 16, VK_SUCCESS },
        { 0, nullptr, true, 15, 15, VK_INCOMPLETE },
        { 1, "VK_LAYER_any", false, 0, 0, VK_SUCCESS },
        { 0, "VK_LAYER_any", true, 3, 0, VK_SUCCESS },
    };
    for (const enum_case &c : cases) {
        // Twenty entries are more than the largest expected count, 16, so the entry just after the
        // copied ones can be inspected without leaving the array.
        VkExtensionProperties props[20];
        memset(props, 0xcd, sizeof(props));
        uint32_t count = c.count_in;
        VkResult r = c.instance
            ? vkEnumerateInstanceExtensionProperties(c.layer, &count, c.with_array ? props : nullptr)
            : vkEnumerateDeviceExtensionProperties(VK_NULL_HANDLE, c.layer, &count,
                                                   c.with_array ? props : nullptr);
        EXPECT_EQ(r, c.result) << c.instance << " " << c.count_in;
        EXPECT_EQ(count, c.count_out) << c.instance << " " << c.count_in;
        if (c.with_array) {   /* nothing past the copied entries */
            // Byte 0 belongs to extensionName, so one entry too many would put a letter over the
            // fill pattern.
            EXPECT_EQ(reinterpret_cast<uint8_t *>(&props[count])[0], 0xcd);
        }
    }

    VkExtensionProperties props[20];
    // A short array receives the first entries of the list in their fixed order, not an arbitrary
    // choice.
    uint32_t count = 2;
    EXPECT_EQ(vkEnumerateInstanceExtensionProperties(nullptr, &count, props), VK_INCOMPLETE);
    EXPECT_EQ(extension_names(props, count),
              (std::vector<std::string>{ "VK_KHR_get_physical_device_properties2",
                                         "VK_KHR_external_fence_capabilities" }));
    count = 4;
    vkEnumerateInstanceExtensionProperties(nullptr, &count, props);
    EXPECT_EQ(props[3].specVersion, 1u);
    EXPECT_EQ(std::string(props[3].extensionName), "VK_KHR_external_memory_capabilities");
    // The count is both input and output, so it is set again before each call to state the room
    // available.
    count = 16;
    vkEnumerateDeviceExtensionProperties(VK_NULL_HANDLE, nullptr, &count, props);
    EXPECT_EQ(std::string(props[0].extensionName), "VK_KHR_maintenance1");
    EXPECT_EQ(props[0].specVersion, 2u);
    EXPECT_EQ(std::string(props[6].extensionName), "VK_KHR_dedicated_allocation");
    EXPECT_EQ(props[6].specVersion, 3u);
    EXPECT_EQ(std::string(props[14].extensionName), "VK_KHR_descriptor_update_template");
    EXPECT_EQ(std::string(props[15].extensionName), "VK_KHR_multiview");
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_EQ(std::string(props[i].extensionName).find("surface"), std::string::npos);
}

TEST_F(vk_instance, layer_enumeration_and_version)
{
    VkLayerProperties layer;
    memset(&layer, 0xcd, sizeof(layer));
    // A nonzero count must be brought down to 0, and the fill pattern in the structure must
    // survive.
    uint32_t count = 5;
    EXPECT_EQ(vkEnumerateInstanceLayerProperties(&count, &layer), VK_SUCCESS);
    EXPECT_EQ(count, 0u);
    count = 5;
    EXPECT_EQ(vkEnumerateDeviceLayerProperties(VK_NULL_HANDLE, &count, &layer), VK_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&layer)[0], 0xcd);

    uint32_t version = 0;
    EXPECT_EQ(vkEnumerateInstanceVersion(&version), VK_SUCCESS);
    // 0x40006C is 1 << 22 plus 108, that is version 1.0.108, one of the versions api_versions
    // expects to be accepted.
    EXPECT_EQ(version, 0x40006Cu);
}

TEST_F(vk_instance, physical_device_enumeration)
{
    // Two instances, to show below that each has a physical device handle of its own.
    VkInstance a = create_instance();
    VkInstance b = create_instance();
    ASSERT_TRUE(a && b);
    uint32_t count = 0;
    EXPECT_EQ(vkEnumeratePhysicalDevices(a, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 1u);

    VkPhysicalDevice pd = reinterpret_cast<VkPhysicalDevice>(uintptr_t(0x42));
    // With an array present, a count of 0 means no room and is not a size query: the result is
    // VK_INCOMPLETE and the marker in pd stays.
    count = 0;
    EXPECT_EQ(vkEnumeratePhysicalDevices(a, &count, &pd), VK_INCOMPLETE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(pd, reinterpret_cast<VkPhysicalDevice>(uintptr_t(0x42)));

    // Room for three with one device: the count drops to 1 and the other slots keep their null.
    VkPhysicalDevice pds[3] = {};
    count = 3;
    EXPECT_EQ(vkEnumeratePhysicalDevices(a, &count, pds), VK_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(pds[1], nullptr);
    // Asking the same instance again gives the same handle, while the other instance gives a
    // different one.
    EXPECT_EQ(physical_device(a), pds[0]);
    EXPECT_NE(physical_device(b), pds[0]);

    // Looks behind the handles: each record carries a kind tag, and the physical device points
    // back to its instance. This has to happen before the instances are destroyed.
    const vkp_physical_device *rec = vkp_physical_device_from_handle(pds[0]);
    EXPECT_EQ(rec->kind, VKP_KIND_PHYSICAL_DEVICE);
    EXPECT_EQ(rec->instance, vkp_instance_from_handle(a));
    EXPECT_EQ(vkp_instance_from_handle(a)->kind, VKP_KIND_INSTANCE);
    vkDestroyInstance(a, nullptr);
    vkDestroyInstance(b, nullptr);
}
