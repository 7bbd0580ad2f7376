/* Entry-point lookup: the sorted table, vkGetInstanceProcAddr and
 * vkGetDeviceProcAddr with their rules, the extension-command probes, every
 * core 1.0 command of the Khronos header, and the unsupported-extension
 * entry points. */
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <vulkan/vk_icd.h>

#include "vulkan/tests/vk_test_util.h"

// Lookups return PFN_vkVoidFunction, while each entry point has its own signature, so the expected
// side has to be cast to that common type before the two can be compared. The tests use the cast
// pointer for its address and do not call through it.
#define VK_FN(name) reinterpret_cast<PFN_vkVoidFunction>(name)

TEST(vk_entry, table_is_sorted_in_byte_order_and_complete)
{
    // The exact row count is pinned, so adding or removing a command means changing this number
    // too. ASSERT ends the test here on a mismatch, before the per-row checks.
    ASSERT_EQ(vkp_dispatch_table_size, 210u);
    for (size_t i = 0; i < vkp_dispatch_table_size; ++i) {
        const vkp_dispatch_row &row = vkp_dispatch_table[i];
        // The stored length must equal strlen, that is, without the terminating zero.
        EXPECT_EQ(row.length, strlen(row.name)) << row.name;
        EXPECT_NE(row.function, nullptr) << row.name;
        // Row 0 has no predecessor. The comparison is strict, so a duplicated name fails just as a
        // misplaced one does.
        if (i > 0) {
            EXPECT_LT(strcmp(vkp_dispatch_table[i - 1].name, row.name), 0) << row.name;
        }
        /* The binary search reaches every row. */
        EXPECT_EQ(vkp_dispatch_lookup(row.name), row.function) << row.name;
    }
}

TEST(vk_entry, lookup_needs_the_exact_name)
{
    /* Longer and shorter than a row, below the first row and above the last. */
    const char *misses[] = { "vkCreateInstanceX", "vkCreateInstanc", "vkCreate", "",
                             "vkAllocate", "vkA", "vkWaitForFencesZ", "vz", "vkQueuePresentKHR",
                             "vkEnumerateInstanceVersion" };
    // The misses are of two kinds. Some are near a real name, such as "vkCreateInstanc", one
    // character short, which a prefix match would accept. Others, such as "vkQueuePresentKHR" and
    // "vkEnumerateInstanceVersion", are well-formed command names that simply have no row.
    for (const char *name : misses)
        EXPECT_EQ(vkp_dispatch_lookup(name), nullptr) << name;
}

// One row of the proc-address tests: a name and the exact pointer the lookup must give back.
struct proc_case {
    // Chooses between a non-null and a null instance in the instance test. The device test does
    // not read it and sets it to false throughout.
    bool with_instance;
    const char *name;
    // nullptr here means that the lookup must not find the name.
    PFN_vkVoidFunction expected;
};

TEST(vk_entry, instance_proc_addr_rules)
{
    // An invented non-null handle with no object behind it. It works as long as the lookup merely
    // tests the instance for null; a lookup that read through it would crash this test.
    const VkInstance any = reinterpret_cast<VkInstance>(uintptr_t(0x1000));
    // Several names appear in both halves because the answer depends on the handle: vkCreateDevice
    // gives nullptr without an instance and its entry point with one. Without an instance, just
    // the three global commands at the top resolve.
    const proc_case cases[] = {
        { false, "vkCreateInstance", VK_FN(vkCreateInstance) },
        { false, "vkEnumerateInstanceExtensionProperties",
          VK_FN(vkEnumerateInstanceExtensionProperties) },
        { false, "vkEnumerateInstanceLayerProperties", VK_FN(vkEnumerateInstanceLayerProperties) },
        { false, "vkEnumerateInstanceVersion", nullptr },   /* exported, but has no row */
        { false, "vkCreateDevice", nullptr },
        { false, "vkCreate", nullptr },                     /* a prefix passes, then misses */
        { false, "vkCreateDescriptorUpdateTemplateKHR", nullptr },
        { true, "vkCreateDevice", VK_FN(vkCreateDevice) },
        { true, "vkQueueSubmit", VK_FN(vkQueueSubmit) },
        { true, "vkGetDeviceProcAddr", VK_FN(vkGetDeviceProcAddr) },
        /* Device-extension commands are found whether enabled or not. */
        { true, "vkCreateDescriptorUpdateTemplateKHR", VK_FN(vkCreateDescriptorUpdateTemplateKHR) },
        { true, "vkGetPhysicalDeviceExternalBufferPropertiesKHR",
          VK_FN(vkGetPhysicalDeviceExternalBufferPropertiesKHR) },
        { true, "vkEnumerateInstanceVersion", nullptr },
        { true, "vkQueuePresentKHR", nullptr },
        { true, "vkCreateDeviceX", nullptr },
        { true, "vkGetPhysicalDeviceProperties2", nullptr },
    };
    // One loop serves both halves, and the failure text says which handle was passed, since the
    // name alone would be ambiguous for the repeated rows.
    for (const proc_case &c : cases)
        EXPECT_EQ(vkGetInstanceProcAddr(c.with_instance ? any : VK_NULL_HANDLE, c.name), c.expected)
            << c.name << (c.with_instance ? " with an instance" : " without an instance");
}

TEST(vk_entry, device_proc_addr_rules)
{
    // The device handle is null in every call, so these answers cannot depend on a device. The
    // lookup also hands out vkCreateInstance, although it is not a device-level command.
    const proc_case cases[] = {
        { false, "vkQueueSubmit", VK_FN(vkQueueSubmit) },
        { false, "vkCreateInstance", VK_FN(vkCreateInstance) },
        { false, "vkQueuePresentKHR", nullptr },
        { false, "vkUpdateDescriptorSetWithTemplateKHR", VK_FN(vkUpdateDescriptorSetWithTemplateKHR) },
        { false, "vkNoSuchCommand", nullptr },
    };
    for (const proc_case &c : cases)
        EXPECT_EQ(vkGetDeviceProcAddr(VK_NULL_HANDLE, c.name), c.expected) << c.name;
}

// The probes are checked in a fixed order, because enabling the instance extension changes what a
// later probe answers.
TEST(vk_entry, extension_command_probes)
{
    // Two sample commands, one belonging to an instance extension and one to a device extension,
    // so that each probe can be tried on its own kind and on the other.
    const char *buffer_caps = "vkGetPhysicalDeviceExternalBufferPropertiesKHR";
    const char *template_create = "vkCreateDescriptorUpdateTemplateKHR";

    /* Instance extension: only once enabled; never through the unchecked probe. */
    EXPECT_EQ(vkp_extension_command_lookup_instance(buffer_caps), nullptr);
    // The probes take no list of enabled extensions, so that state lives outside this test. Both
    // nullptr checks have to come before the enabling call, and the first one also needs the
    // extension not to have been enabled earlier in the same process.
    EXPECT_EQ(vkp_extension_command_lookup_unchecked(buffer_caps), nullptr);
    const char *ext = "VK_KHR_external_memory_capabilities";
    // ASSERT rather than EXPECT: if enabling fails, the positive check that follows means nothing.
    ASSERT_EQ(vkp_enable_extensions(0, nullptr, 1, &ext, 1), VK_SUCCESS);
    EXPECT_EQ(vkp_extension_command_lookup_instance(buffer_caps),
              VK_FN(vkGetPhysicalDeviceExternalBufferPropertiesKHR));

    /* Device extension: the unchecked probe always, the instance probe never. */
    EXPECT_EQ(vkp_extension_command_lookup_unchecked(template_create),
              VK_FN(vkCreateDescriptorUpdateTemplateKHR));
    // Asked while an instance extension is already enabled, so the miss shows that the probe tells
    // the two kinds of extension apart rather than answering for everything once something is
    // enabled.
    EXPECT_EQ(vkp_extension_command_lookup_instance(template_create), nullptr);

    /* The device probe follows the device's own list, compared exactly. */
    char other[] = "VK_KHR_maintenance1";
    // One character longer than the real extension name. A comparison limited to the length of the
    // real name would take it for a match.
    char longer[] = "VK_KHR_descriptor_update_template2";
    char exact[] = "VK_KHR_descriptor_update_template";
    // The arrays above are writable char arrays, not literals, because the list holds plain char
    // pointers.
    char *names[] = { other, longer };
    vkp_extension_names enabled = { names, 2 };
    EXPECT_EQ(vkp_extension_command_lookup_device(template_create, &enabled), nullptr);
    // The enabled list points at this array instead of holding a copy, so replacing the element
    // changes what the next probe sees without rebuilding the list.
    names[1] = exact;
    EXPECT_EQ(vkp_extension_command_lookup_device(template_create, &enabled),
              VK_FN(vkCreateDescriptorUpdateTemplateKHR));
    // A core command belongs to no extension, so this probe misses it whatever the list holds.
    EXPECT_EQ(vkp_extension_command_lookup_device("vkCreateDevice", &enabled), nullptr);
}

/* The codes the Vulkan registry lets `name` return (its success and error
 * codes; an alias has its target's), or none when the registry lacks it. */
static std::set<std::string> registry_codes(const std::string &xml, const std::string &name)
{
    // An alias is written with its name as an attribute of the command tag, while a full
    // definition carries it in a proto element. The alias form is tried first.
    size_t at = xml.find("<command name=\"" + name + "\"");
    if (at != std::string::npos) {
        // Cut the tag off at its closing bracket, so that an alias attribute of a later command
        // cannot be picked up.
        const std::string tag = xml.substr(at, xml.find('>', at) - at);
        size_t alias = tag.find("alias=\"");
        if (alias != std::string::npos) {
            // 7 is the length of the text alias=" and moves the position to the first character of
            // the target's name.
            alias += 7;
            // The target is looked up from scratch, so a chain of aliases is followed until a
            // command with a full definition is reached.
            return registry_codes(xml, tag.substr(alias, tag.find('"', alias) - alias));
        }
    }
    std::set<std::string> codes;
    // Including the closing proto tag limits the match to a command's own name; the name of a
    // parameter is followed by other markup.
    const std::string proto = "<name>" + name + "</name></proto>";
    // A command may be defined more than once for different API variants, so all definitions are
    // visited and their codes merged. Restarting at + 1 keeps the search from finding the same
    // place again.
    for (at = xml.find(proto); at != std::string::npos; at = xml.find(proto, at + 1)) {
        // The match lies inside the command element, so the nearest opening tag before it is the
        // one that carries the code attributes.
        const size_t open = xml.rfind("<command", at);
        const std::string tag = xml.substr(open, xml.find('>', open) - open);
        // Codes of the safety-critical variant are left out, as they would widen the set that the
        // driver's results are checked against.
        if (tag.find("api=\"vulkansc\"") != std::string::npos)
            continue;
        for (const std::string attribute : { "successcodes=\"", "errorcodes=\"" }) {
            size_t list = tag.find(attribute);
            // A definition without this attribute adds nothing for it, and the other attribute is
            // still read.
            if (list == std::string::npos)
                continue;
            list += attribute.size();
            const std::string values = tag.substr(list, tag.find('"', list) - list);
            // Splits at commas. For "VK_SUCCESS,VK_TIMEOUT", 21 characters, the first pass takes 0
            // to 10 and sets start to 11; the second finds no comma, takes the rest and sets start
            // to 22, which ends the loop. Since the test is <=, an empty list yields one empty
            // string.
            for (size_t start = 0; start <= values.size();) {
                size_t comma = values.find(',', start);
                if (comma == std::string::npos)
                    comma = values.size();
                codes.insert(values.substr(start, comma - start));
                start = comma + 1;
            }
        }
    }
    return codes;
}

// Spells a result as the registry does, so that it can be looked up in the set from
// registry_codes.
static std::string result_name(VkResult r)
{
    switch (r) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_INCOMPLETE: return "VK_INCOMPLETE";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INVALID_EXTERNAL_HANDLE: return "VK_ERROR_INVALID_EXTERNAL_HANDLE";
    case VK_ERROR_OUT_OF_DATE_KHR: return "VK_ERROR_OUT_OF_DATE_KHR";
    case VK_ERROR_INCOMPATIBLE_DISPLAY_KHR: return "VK_ERROR_INCOMPATIBLE_DISPLAY_KHR";
    // A code without a case above becomes text such as "VkResult 3", which matches no registry
    // entry. The check then fails and shows the number, so an entry point that starts to return
    // another legal code needs a case here first.
    default: return "VkResult " + std::to_string((int)r);
    }
}

/* Entry points of objects not built yet, and of extensions the driver does
 * not offer, answer what their command may legally return (the registry's
 * codes), and never succeed where success would hand out a handle or
 * promise work that never happens. */
TEST(vk_entry, placeholders_return_codes_their_commands_may_return)
{
    std::ifstream file(ZUNO_VULKAN_REGISTRY);
    // Stop if the registry cannot be opened; with empty text every command below would be reported
    // as not listed.
    ASSERT_TRUE(file.good()) << ZUNO_VULKAN_REGISTRY;
    // The extra parentheses around the first iterator matter: without them the line would declare
    // a function instead of a string.
    const std::string xml((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The handles are invented non-null values, and most pointer arguments below are null, so the
    // entry points must answer without reading through their arguments.
    const VkQueue queue = reinterpret_cast<VkQueue>(uintptr_t(0x1000));
    const VkDevice device = reinterpret_cast<VkDevice>(uintptr_t(0x1000));
    const VkPhysicalDevice pd = reinterpret_cast<VkPhysicalDevice>(uintptr_t(0x1000));
    const VkInstance instance = reinterpret_cast<VkInstance>(uintptr_t(0x1000));
    const VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    // The commands have different signatures, so each call is wrapped in a lambda without
    // parameters and one loop can run them all. The lambdas capture the local handles by reference
    // and must not outlive this test. may_succeed is true where VK_SUCCESS is an acceptable
    // answer.
    struct placeholder { const char *name; std::function<VkResult()> call; bool may_succeed; };
    const placeholder cases[] = {
        { "vkQueueBindSparse", [&] { return vkQueueBindSparse(queue, 0, nullptr, VK_NULL_HANDLE); }, false },
        { "vkCreateDisplayPlaneSurfaceKHR",
          [&] { return vkCreateDisplayPlaneSurfaceKHR(instance, nullptr, nullptr, nullptr); }, false },
        { "vkCreateDebugReportCallbackEXT",
          [&] { return vkCreateDebugReportCallbackEXT(instance, nullptr, nullptr, nullptr); }, false },
        { "vkCreateSharedSwapchainsKHR",
          [&] { return vkCreateSharedSwapchainsKHR(device, 1, nullptr, nullptr, nullptr); }, false },
        { "vkCreateValidationCacheEXT",
          [&] { return vkCreateValidationCacheEXT(device, nullptr, nullptr, nullptr); }, false },
        { "vkDebugMarkerSetObjectNameEXT", [&] { return vkDebugMarkerSetObjectNameEXT(device, nullptr); }, false },
        { "vkDebugMarkerSetObjectTagEXT", [&] { return vkDebugMarkerSetObjectTagEXT(device, nullptr); }, false },
        { "vkDisplayPowerControlEXT",
          [&] { return vkDisplayPowerControlEXT(device, VK_NULL_HANDLE, nullptr); }, false },
        { "vkGetMemoryFdKHR", [&] { return vkGetMemoryFdKHR(device, nullptr, nullptr); }, false },
        { "vkGetMemoryFdPropertiesKHR",
          [&] {
              return vkGetMemoryFdPropertiesKHR(device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, 3,
                                                nullptr);
          },
          false },
        { "vkGetMemoryHostPointerPropertiesEXT",
          [&] {
              return vkGetMemoryHostPointerPropertiesEXT(
                  device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, nullptr, nullptr);
          },
          false },
        { "vkGetPastPresentationTimingGOOGLE",
          [&] { return vkGetPastPresentationTimingGOOGLE(device, swapchain, nullptr, nullptr); }, false },
        { "vkGetRefreshCycleDurationGOOGLE",
          [&] { return vkGetRefreshCycleDurationGOOGLE(device, swapchain, nullptr); }, false },
        { "vkGetPhysicalDeviceExternalImageFormatPropertiesNV",
          [&] {
              return vkGetPhysicalDeviceExternalImageFormatPropertiesNV(
                  pd, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                  VK_IMAGE_USAGE_SAMPLED_BIT, 0, 0, nullptr);
          },
          false },
        { "vkGetPhysicalDeviceSurfaceCapabilities2EXT",
          [&] { return vkGetPhysicalDeviceSurfaceCapabilities2EXT(pd, VK_NULL_HANDLE, nullptr); }, false },
        { "vkGetPhysicalDeviceSurfaceCapabilities2KHR",
          [&] { return vkGetPhysicalDeviceSurfaceCapabilities2KHR(pd, nullptr, nullptr); }, false },
        { "vkGetPhysicalDeviceSurfaceFormats2KHR",
          [&] { return vkGetPhysicalDeviceSurfaceFormats2KHR(pd, nullptr, nullptr, nullptr); }, false },
        { "vkGetShaderInfoAMD",
          [&] {
              return vkGetShaderInfoAMD(device, VK_NULL_HANDLE, VK_SHADER_STAGE_VERTEX_BIT,
                                        VK_SHADER_INFO_TYPE_STATISTICS_AMD, nullptr, nullptr);
          },
          false },
        { "vkGetSwapchainCounterEXT",
          [&] {
              return vkGetSwapchainCounterEXT(device, swapchain, VK_SURFACE_COUNTER_VBLANK_BIT_EXT, nullptr);
          },
          false },
        { "vkGetSwapchainStatusKHR", [&] { return vkGetSwapchainStatusKHR(device, swapchain); }, false },
        { "vkGetValidationCacheDataEXT",
          [&] { return vkGetValidationCacheDataEXT(device, VK_NULL_HANDLE, nullptr, nullptr); }, false },
        { "vkMergeValidationCachesEXT",
          [&] { return vkMergeValidationCachesEXT(device, VK_NULL_HANDLE, 0, nullptr); }, false },
        { "vkRegisterDeviceEventEXT",
          [&] { return vkRegisterDeviceEventEXT(device, nullptr, nullptr, nullptr); }, false },
        { "vkRegisterDisplayEventEXT",
          [&] { return vkRegisterDisplayEventEXT(device, VK_NULL_HANDLE, nullptr, nullptr, nullptr); }, false },
        /* Its only result: no display was acquired, none is released. */
        { "vkReleaseDisplayEXT", [&] { return vkReleaseDisplayEXT(pd, VK_NULL_HANDLE); }, true },
    };
    for (const placeholder &c : cases) {
        const std::set<std::string> legal = registry_codes(xml, c.name);
        // Reported separately, so that a misspelled or unlisted name is not mistaken for a wrong
        // return code.
        EXPECT_FALSE(legal.empty()) << c.name << " is not in the registry";
        const VkResult r = c.call();
        EXPECT_TRUE(legal.count(result_name(r))) << c.name << " returned " << result_name(r);
        // The registry check alone is not enough here: VK_SUCCESS is normally among a command's
        // legal codes, so a placeholder that wrongly succeeded would pass it.
        if (!c.may_succeed) {
            EXPECT_NE(r, VK_SUCCESS) << c.name;
        }
    }
}

/* The loader asks for every core 1.0 command while it creates an instance and
 * fails when one is missing: check the whole list the Khronos header declares. */
TEST_F(vk_sim_test, every_core_1_0_command_resolves)
{
    std::ifstream header(ZUNO_VULKAN_CORE_HEADER);
    ASSERT_TRUE(header.good()) << ZUNO_VULKAN_CORE_HEADER;
    std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
    // The version macros bracket the 1.0 part of the header. Text from the 1.1 macro onwards is
    // cut away, so later core and extension commands are not demanded of the driver.
    size_t begin = text.find("#define VK_VERSION_1_0 1");
    size_t end = text.find("#define VK_VERSION_1_1 1");
    // Both positions must be valid before substr uses them; npos as the start would throw.
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string core = text.substr(begin, end - begin);

    VkInstance instance = create_instance();
    ASSERT_NE(instance, nullptr);
    unsigned found = 0;
    // Matches prototypes. The function-pointer typedefs in the header use VKAPI_PTR instead, so
    // each command is met once.
    const std::string marker = "VKAPI_CALL vk";
    for (size_t at = core.find(marker); at != std::string::npos; at = core.find(marker, at + 1)) {
        // The marker ends in the "vk" that belongs to the name, so step back over those two
        // characters. The marker is 13 long, so for "VKAPI_CALL vkCreateInstance(" the name starts
        // at at + 11 and runs up to the parenthesis.
        size_t name_start = at + marker.size() - 2;
        std::string name = core.substr(name_start, core.find('(', name_start) - name_start);
        EXPECT_NE(vkGetInstanceProcAddr(instance, name.c_str()), nullptr) << name;
        // The device lookup must resolve the same complete list, instance-level commands included,
        // even with a null device.
        EXPECT_NE(vkGetDeviceProcAddr(VK_NULL_HANDLE, name.c_str()), nullptr) << name;
        ++found;
    }
    // Guards the scan itself: if the header's layout changed and the marker stopped matching, the
    // loop would check nothing and still pass.
    EXPECT_GE(found, 137u);
    vkDestroyInstance(instance, nullptr);
}

/* The loader's driver interface, the library's only Vulkan exports. */
TEST(vk_entry, loader_interface_version_is_negotiated_down_to_4)
{
    // agreed is what the version variable must hold after the call, also on failure: the rejected
    // offers 0 and 1 are left as they were.
    struct negotiate_case {
        uint32_t offered;
        VkResult result;
        uint32_t agreed;
    };
    const negotiate_case cases[] = {
        { 0, VK_ERROR_INCOMPATIBLE_DRIVER, 0 }, /* would need vkGetInstanceProcAddr exported */
        { 1, VK_ERROR_INCOMPATIBLE_DRIVER, 1 },
        { 2, VK_SUCCESS, 2 },
        { 4, VK_SUCCESS, 4 },
        { 5, VK_SUCCESS, 4 }, /* 5 would accept API versions above 1.0 */
        { 7, VK_SUCCESS, 4 },
        { 0xFFFFFFFFu, VK_SUCCESS, 4 },
    };
    for (const negotiate_case &c : cases) {
        // The call reads the offer from this variable and writes the agreed version back, so each
        // case needs a fresh copy.
        uint32_t version = c.offered;
        EXPECT_EQ(vk_icdNegotiateLoaderICDInterfaceVersion(&version), c.result) << c.offered;
        EXPECT_EQ(version, c.agreed) << c.offered;
    }
    // With no place to read an offer from, negotiation is refused and nothing is dereferenced.
    EXPECT_EQ(vk_icdNegotiateLoaderICDInterfaceVersion(nullptr), VK_ERROR_INCOMPATIBLE_DRIVER);
}

TEST_F(vk_sim_test, loader_proc_addr_answers_as_the_driver_and_physical_device_commands_only)
{
    VkInstance instance = create_instance();
    ASSERT_NE(instance, nullptr);
    // Compared with the driver's own lookup instead of fixed pointers, so the two must agree on
    // misses such as vkNoSuchCommand as well as on hits.
    for (const char *name : { "vkCreateInstance", "vkCreateDevice", "vkQueueSubmit", "vkNoSuchCommand" })
        EXPECT_EQ(vk_icdGetInstanceProcAddr(instance, name), vkGetInstanceProcAddr(instance, name))
            << name;
    EXPECT_EQ(vk_icdGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"),
              VK_FN(vkCreateInstance));

    /* Commands taking a physical device first, and nothing else. */
    struct physical_case {
        const char *name;
        PFN_vkVoidFunction expected;
    };
    // The rule goes by the first parameter, not by the name: vkCreateDevice and
    // vkEnumerateDeviceExtensionProperties qualify, while vkGetDeviceQueue exists but takes a
    // device. The two altered spellings, one character short and one too long, require an exact
    // match.
    const physical_case cases[] = {
        { "vkGetPhysicalDeviceProperties", VK_FN(vkGetPhysicalDeviceProperties) },
        { "vkGetPhysicalDeviceMemoryProperties", VK_FN(vkGetPhysicalDeviceMemoryProperties) },
        { "vkCreateDevice", VK_FN(vkCreateDevice) },
        { "vkEnumerateDeviceExtensionProperties", VK_FN(vkEnumerateDeviceExtensionProperties) },
        { "vkCreateInstance", nullptr },
        { "vkQueueSubmit", nullptr },
        { "vkGetDeviceQueue", nullptr },
        { "vkGetPhysicalDevicePropertie", nullptr },
        { "vkGetPhysicalDevicePropertiesX", nullptr },
        { "vkNoSuchCommand", nullptr },
    };
    for (const physical_case &c : cases)
        EXPECT_EQ(vk_icdGetPhysicalDeviceProcAddr(instance, c.name), c.expected) << c.name;
    // The same name resolved with an instance in the table above, so the null instance alone
    // causes this miss. A null name is answered with nullptr as well.
    EXPECT_EQ(vk_icdGetPhysicalDeviceProcAddr(VK_NULL_HANDLE, "vkGetPhysicalDeviceProperties"),
              nullptr);
    EXPECT_EQ(vk_icdGetPhysicalDeviceProcAddr(instance, nullptr), nullptr);
    vkDestroyInstance(instance, nullptr);
}

/* Entry points of extensions the driver does not offer are never handed
 * out, by either lookup, with an instance, a device or neither. Called
 * anyway, they return at once and write nothing; those that have a result
 * fail (the registry no longer lists the NVX commands, so their codes are
 * checked here). */
TEST(vk_entry, unsupported_entry_points_are_not_handed_out_and_write_nothing)
{
    const VkInstance instance = reinterpret_cast<VkInstance>(uintptr_t(0x1000));
    const VkDevice device = reinterpret_cast<VkDevice>(uintptr_t(0x1000));
    const VkPhysicalDevice pd = reinterpret_cast<VkPhysicalDevice>(uintptr_t(0x1000));
    // A sample of instance-level and device-level names, each put through every lookup, since a
    // name hidden from one could still leak through another.
    for (const char *name : { "vkCreateDebugReportCallbackEXT", "vkDebugReportMessageEXT", "vkGetMemoryFdKHR",
                              "vkCmdDebugMarkerBeginEXT", "vkCreateObjectTableNVX", "vkReleaseDisplayEXT",
                              "vkGetPhysicalDeviceSurfaceCapabilities2KHR" }) {
        EXPECT_EQ(vkGetInstanceProcAddr(instance, name), nullptr) << name;
        EXPECT_EQ(vkGetInstanceProcAddr(VK_NULL_HANDLE, name), nullptr) << name;
        EXPECT_EQ(vkGetDeviceProcAddr(VK_NULL_HANDLE, name), nullptr) << name;
        EXPECT_EQ(vk_icdGetInstanceProcAddr(instance, name), nullptr) << name;
    }

    // A recognisable value is placed in the output before the call. Finding it unchanged
    // afterwards proves that the entry point did not store even a null handle; the descriptor and
    // the counter below are checked in the same way.
    VkDebugReportCallbackEXT callback = reinterpret_cast<VkDebugReportCallbackEXT>(uint64_t(0x55));
    EXPECT_EQ(vkCreateDebugReportCallbackEXT(VK_NULL_HANDLE, nullptr, nullptr, &callback),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(callback, reinterpret_cast<VkDebugReportCallbackEXT>(uint64_t(0x55)));
    int fd = 1234;
    EXPECT_EQ(vkGetMemoryFdKHR(device, nullptr, &fd), VK_ERROR_TOO_MANY_OBJECTS);
    EXPECT_EQ(fd, 1234);
    uint64_t counter = 99;
    EXPECT_NE(vkGetSwapchainCounterEXT(device, VK_NULL_HANDLE, VK_SURFACE_COUNTER_VBLANK_BIT_EXT, &counter),
              VK_SUCCESS);
    EXPECT_EQ(counter, 99u);
    VkMultisamplePropertiesEXT ms;
    // Fills every byte with 0xab, so an untouched 32-bit field reads back as 0xabababab. This
    // command returns void, which leaves the memory as the only evidence.
    memset(&ms, 0xab, sizeof(ms));
    vkGetPhysicalDeviceMultisamplePropertiesEXT(pd, VK_SAMPLE_COUNT_4_BIT, &ms);
    EXPECT_EQ(ms.maxSampleLocationGridSize.width, 0xababababu);

    EXPECT_EQ(vkCreateIndirectCommandsLayoutNVX(device, nullptr, nullptr, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkCreateObjectTableNVX(device, nullptr, nullptr, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkRegisterObjectsNVX(device, VK_NULL_HANDLE, 0, nullptr, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vkUnregisterObjectsNVX(device, VK_NULL_HANDLE, 0, nullptr, nullptr), VK_ERROR_OUT_OF_HOST_MEMORY);
    // These two return no result and have no output to inspect, so the check is that they come
    // back when given a null command buffer.
    vkCmdProcessCommandsNVX(VK_NULL_HANDLE, nullptr);
    vkCmdSetDeviceMaskKHX(VK_NULL_HANDLE, 1);
}

TEST(vk_object, result_from_status)
{
    struct status_case { int status; VkResult result; };
    // Statuses 1, 2 and 62 have results of their own. The values 4 and -1 stand for the rest,
    // which falls back to VK_ERROR_INITIALIZATION_FAILED whether positive or negative.
    const status_case cases[] = {
        { 0, VK_SUCCESS },
        { 1, VK_ERROR_OUT_OF_DEVICE_MEMORY },
        { 2, VK_ERROR_OUT_OF_HOST_MEMORY },
        { 3, VK_ERROR_INITIALIZATION_FAILED },
        { 62, VK_TIMEOUT },            /* positive: not an error */
        { 4, VK_ERROR_INITIALIZATION_FAILED },
        { -1, VK_ERROR_INITIALIZATION_FAILED },
    };
    for (const status_case &c : cases)
        EXPECT_EQ(vkp_result_from_status(c.status), c.result) << c.status;
}

// Two pairs of callbacks that do nothing, one for the device and one for the caller. The test
// compares their addresses to see which pair was chosen and does not call them itself.
static void *VKAPI_PTR object_alloc(void *, size_t, size_t, VkSystemAllocationScope) { return nullptr; }
static void VKAPI_PTR object_free(void *, void *) {}
static void *VKAPI_PTR call_alloc(void *, size_t, size_t, VkSystemAllocationScope) { return nullptr; }
static void VKAPI_PTR call_free(void *, void *) {}

TEST(vk_object, choose_allocator_takes_the_callers_scope)
{
    // The values are not used; the two distinct addresses show whose user data was carried over.
    int device_data = 0, call_data = 0;
    // The device's allocator has DEVICE scope, which differs from both scopes requested below, so
    // a scope copied from it by mistake would be noticed.
    const vkp_host_allocator device_objects = { object_alloc, object_free, &device_data,
                                                VK_SYSTEM_ALLOCATION_SCOPE_DEVICE };
    // Value-initialised, so the callbacks not set here, such as the reallocation one, are null.
    VkAllocationCallbacks given = {};
    given.pUserData = &call_data;
    given.pfnAllocation = call_alloc;
    given.pfnFree = call_free;

    // Without caller callbacks, the functions and user data come from the device, but the scope is
    // the requested OBJECT.
    vkp_host_allocator a = vkp_choose_allocator(&device_objects, nullptr,
                                                VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    EXPECT_EQ(a.pfnAllocation, object_alloc);
    EXPECT_EQ(a.pfnFree, object_free);
    EXPECT_EQ(a.pUserData, &device_data);
    EXPECT_EQ(a.scope, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);

    // With caller callbacks, both functions and the user data must switch together; pairing one
    // side's function with the other side's data would hand a callback the wrong pointer.
    a = vkp_choose_allocator(&device_objects, &given, VK_SYSTEM_ALLOCATION_SCOPE_CACHE);
    EXPECT_EQ(a.pfnAllocation, call_alloc);
    EXPECT_EQ(a.pfnFree, call_free);
    EXPECT_EQ(a.pUserData, &call_data);
    EXPECT_EQ(a.scope, VK_SYSTEM_ALLOCATION_SCOPE_CACHE);
}
