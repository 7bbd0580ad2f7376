/* An ordinary Vulkan application in C, linked with the Vulkan loader: it
 * creates an instance, describes the one physical device the loader finds,
 * creates a device with external fences and uses them, and destroys
 * everything. The test points the loader at libzuno's manifest only, so the
 * device must be the Zuno GPU; a second run puts the Khronos validation
 * layer in between, which must have nothing to say. Exits 0 when every
 * answer is as expected. */
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

static int failures;

#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "vk_loader_app: check failed: %s\n", #cond);     \
            ++failures;                                                       \
        }                                                                     \
    } while (0)

static int has_extension(const VkExtensionProperties *props, uint32_t count, const char *name)
{
    for (uint32_t i = 0; i < count; ++i)
        if (strcmp(props[i].extensionName, name) == 0)
            return 1;
    return 0;
}

int main(void)
{
    VkExtensionProperties exts[64];
    uint32_t ext_count = 64;
    CHECK(vkEnumerateInstanceExtensionProperties(NULL, &ext_count, exts) == VK_SUCCESS);
    CHECK(has_extension(exts, ext_count, "VK_KHR_get_physical_device_properties2"));

    /* An application asking for a newer API than the driver's: the loader
     * hands the driver a 1.0 request. */
    const char *enabled[] = { "VK_KHR_get_physical_device_properties2",
                              "VK_KHR_external_fence_capabilities" };
    VkApplicationInfo app = { .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO };
    app.pApplicationName = "vk_loader_app";
    app.apiVersion = VK_MAKE_VERSION(1, 1, 0);
    VkInstanceCreateInfo ci = { .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO };
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = 2;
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
    count = 1;
    CHECK(vkEnumeratePhysicalDevices(instance, &count, &pd) == VK_SUCCESS);
    if (!pd) {
        fprintf(stderr, "vk_loader_app: no physical device\n");
        return 1;
    }

    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(pd, &props);
    CHECK(props.vendorID == 0x1D5A);
    CHECK(props.apiVersion == VK_MAKE_VERSION(1, 0, 108));
    CHECK(props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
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
        p2.pNext = &ids;
        props2(pd, &p2);
        CHECK(p2.properties.vendorID == 0x1D5A);
        CHECK(ids.deviceUUID[4] == 1);
    }

    VkPhysicalDeviceFeatures features;
    vkGetPhysicalDeviceFeatures(pd, &features);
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
    count = 1;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &count, &family);
    CHECK(count == 1);
    CHECK(family.queueCount == 2);
    CHECK((family.queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0);

    ext_count = 64;
    CHECK(vkEnumerateDeviceExtensionProperties(pd, NULL, &ext_count, exts) == VK_SUCCESS);
    CHECK(has_extension(exts, ext_count, "VK_KHR_maintenance1"));

    /* Whether fences can be exported as sync files. */
    PFN_vkGetPhysicalDeviceExternalFencePropertiesKHR fence_props =
        (PFN_vkGetPhysicalDeviceExternalFencePropertiesKHR)vkGetInstanceProcAddr(
            instance, "vkGetPhysicalDeviceExternalFencePropertiesKHR");
    CHECK(fence_props != NULL);
    VkExternalFenceProperties external = { .sType = VK_STRUCTURE_TYPE_EXTERNAL_FENCE_PROPERTIES };
    if (fence_props) {
        VkPhysicalDeviceExternalFenceInfo query = {
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_FENCE_INFO };
        query.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT;
        fence_props(pd, &query, &external);
    }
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
    const char *device_extensions[] = { "VK_KHR_external_fence", "VK_KHR_external_fence_fd" };
    VkDeviceCreateInfo dci = { .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO };
    dci.pNext = &features2;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = 2;
    dci.ppEnabledExtensionNames = device_extensions;
    VkDevice device = VK_NULL_HANDLE;
    result = vkCreateDevice(pd, &dci, NULL, &device);
    CHECK(result == VK_SUCCESS);
    if (result == VK_SUCCESS) {
        VkQueue queue = VK_NULL_HANDLE;
        vkGetDeviceQueue(device, 0, 0, &queue);
        CHECK(queue != VK_NULL_HANDLE);
        CHECK(vkQueueWaitIdle(queue) == VK_SUCCESS);

        VkFenceCreateInfo fci = { .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO };
        fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        VkFence fence = VK_NULL_HANDLE;
        CHECK(vkCreateFence(device, &fci, NULL, &fence) == VK_SUCCESS);
        CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 0) == VK_SUCCESS);
        CHECK(vkResetFences(device, 1, &fence) == VK_SUCCESS);
        CHECK(vkGetFenceStatus(device, fence) == VK_NOT_READY);
        CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 1000000) == VK_TIMEOUT);
        vkDestroyFence(device, fence, NULL);

        /* An export structure naming no handle type makes an ordinary fence. */
        VkExportFenceCreateInfo no_export = { .sType = VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO };
        fci.pNext = &no_export;
        fence = VK_NULL_HANDLE;
        CHECK(vkCreateFence(device, &fci, NULL, &fence) == VK_SUCCESS);
        CHECK(vkGetFenceStatus(device, fence) == VK_SUCCESS);
        vkDestroyFence(device, fence, NULL);

        PFN_vkGetFenceFdKHR get_fd = (PFN_vkGetFenceFdKHR)vkGetDeviceProcAddr(device, "vkGetFenceFdKHR");
        PFN_vkImportFenceFdKHR import_fd =
            (PFN_vkImportFenceFdKHR)vkGetDeviceProcAddr(device, "vkImportFenceFdKHR");
        CHECK(get_fd != NULL && import_fd != NULL);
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
            int fd = 7;
            CHECK(get_fd(device, &get, &fd) == VK_SUCCESS);
            CHECK(fd == -1);
            CHECK(vkGetFenceStatus(device, fence) == VK_NOT_READY);
            VkImportFenceFdInfoKHR imp = { .sType = VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR };
            imp.fence = fence;
            imp.flags = VK_FENCE_IMPORT_TEMPORARY_BIT;
            imp.handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT;
            imp.fd = -1;
            CHECK(import_fd(device, &imp) == VK_SUCCESS);
            CHECK(vkGetFenceStatus(device, fence) == VK_SUCCESS);
            vkDestroyFence(device, fence, NULL);
        }
        CHECK(vkDeviceWaitIdle(device) == VK_SUCCESS);
        vkDestroyDevice(device, NULL);
    }

    vkDestroyInstance(instance, NULL);
    if (failures)
        return 1;
    printf("the loader found the driver, described its physical device, created a device "
           "and used its fences\n");
    return 0;
}
