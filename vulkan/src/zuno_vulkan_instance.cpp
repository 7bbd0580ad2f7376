/* The instance with its embedded physical device, the process-wide extension
 * records with their enumeration and enabling rules, layer enumeration and
 * the instance version. */
#include <stdlib.h>
#include <string.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "vulkan/src/zuno_vulkan_priv.h"

// Turns a line of the extension list into a record: the name as a string with its version, its
// length without the terminating zero, a null layer name, then the two flags. The flags are
// swapped on the way, as the list gives instance before enabled and the record wants enabled
// first.
#define VKP_EXTENSION(name, version, instance, enabled) \
    { { #name, version }, sizeof(#name) - 1, nullptr, enabled, instance },
// One record per extension plus a final "Invalid" one at index VKP_EXT_COUNT. The loops in this
// file stop before that index, so it is neither enumerated nor enabled by name.
vkp_extension_record vkp_extensions[VKP_EXT_COUNT + 1] = {
#include "vulkan/src/zuno_vulkan_extensions.def"
    { { "Invalid", 0 }, sizeof("Invalid") - 1, nullptr, 0, 0 },
};
#undef VKP_EXTENSION

/* ---- Extensions and layers -------------------------------------------- */

VkResult vkp_enable_extensions(uint32_t layerCount, const char *const *ppLayerNames,
                               uint32_t extensionCount, const char *const *ppExtensionNames,
                               int instance)
{
    (void)ppLayerNames;
    // No layers are offered, so asking for even one fails before any extension is marked as
    // enabled.
    if (layerCount != 0)
        return VK_ERROR_LAYER_NOT_PRESENT;
    // Names are handled in order and marked at once. If the third of four is unknown, the call
    // fails but the first two stay marked. A null name skips the search and so counts as not
    // present.
    for (uint32_t i = 0; i < extensionCount; ++i) {
        const char *name = ppExtensionNames[i];
        bool matched = false;
        for (uint32_t e = 0; name && e < VKP_EXT_COUNT; ++e) {
            vkp_extension_record &ext = vkp_extensions[e];
            // The length includes the terminating zero, which makes this a match of the whole
            // name: for a 16-character name such as VK_KHR_swapchain 17 characters are compared,
            // so neither a shorter prefix nor a longer name passes. An instance extension
            // requested for a device, or the reverse, is not found either.
            if (ext.instance != instance ||
                cutils_cstr_strncmp(name, ext.properties.extensionName, ext.nameLength + 1) != 0)
                continue;
            /* Process-wide and never cleared: only the lookup reads it. */
            __atomic_store_n(&ext.enabled, 1u, __ATOMIC_RELAXED);
            matched = true;
        }
        if (!matched)
            return VK_ERROR_EXTENSION_NOT_PRESENT;
    }
    return VK_SUCCESS;
}

// Without a layer name the records of the requested kind count. With one, only records of that
// layer do, and a record whose layerName is null matches none.
static bool vkpp_extension_counted(const vkp_extension_record &ext, const char *pLayerName,
                                   int instance)
{
    if (!pLayerName)
        return ext.instance == instance;
    return ext.layerName && strcmp(ext.layerName, pLayerName) == 0;
}

// Follows the usual two-call pattern: a null array asks for the count, otherwise *pCount is the
// array's capacity on entry and the number written on return. With 5 matching records and room for
// 3, three are copied, *pCount becomes 3 and the result is VK_INCOMPLETE.
VkResult vkp_enumerate_extensions(const char *pLayerName, uint32_t *pCount,
                                  VkExtensionProperties *pProperties, int instance)
{
    uint32_t count = 0;
    for (uint32_t e = 0; e < VKP_EXT_COUNT; ++e)
        count += vkpp_extension_counted(vkp_extensions[e], pLayerName, instance);
    if (!pProperties) {
        *pCount = count;
        return VK_SUCCESS;
    }
    uint32_t copied = 0;
    for (uint32_t e = 0; e < VKP_EXT_COUNT && copied < *pCount; ++e)
        if (vkpp_extension_counted(vkp_extensions[e], pLayerName, instance))
            pProperties[copied++] = vkp_extensions[e].properties;
    *pCount = copied;
    return copied == count ? VK_SUCCESS : VK_INCOMPLETE;
}

VKP_EXPORT VkResult VKAPI_CALL vkEnumerateInstanceExtensionProperties(
    const char *pLayerName, uint32_t *pPropertyCount, VkExtensionProperties *pProperties)
{
    return vkp_enumerate_extensions(pLayerName, pPropertyCount, pProperties, 1);
}

VKP_EXPORT VkResult VKAPI_CALL vkEnumerateDeviceExtensionProperties(
    VkPhysicalDevice physicalDevice, const char *pLayerName, uint32_t *pPropertyCount,
    VkExtensionProperties *pProperties)
{
    (void)physicalDevice;
    return vkp_enumerate_extensions(pLayerName, pPropertyCount, pProperties, 0);
}

VKP_EXPORT VkResult VKAPI_CALL vkEnumerateInstanceLayerProperties(uint32_t *pPropertyCount,
                                                                  VkLayerProperties *pProperties)
{
    (void)pProperties;
    *pPropertyCount = 0;
    return VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkEnumerateDeviceLayerProperties(VkPhysicalDevice physicalDevice,
                                                                uint32_t *pPropertyCount,
                                                                VkLayerProperties *pProperties)
{
    (void)physicalDevice;
    (void)pProperties;
    *pPropertyCount = 0;
    return VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkEnumerateInstanceVersion(uint32_t *pApiVersion)
{
    *pApiVersion = VKP_API_VERSION;
    return VK_SUCCESS;
}

/* ---- The instance ----------------------------------------------------- */

/* Host memory the instance owns comes from its callbacks when they have an
 * allocation function and from malloc otherwise, and goes back the same way. */
static void *vkpp_instance_alloc(const vkp_instance *inst, size_t size, size_t alignment)
{
    if (inst->pfnAllocation)
        return inst->pfnAllocation(inst->pUserData, size, alignment,
                                   VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE);
    return malloc(size);
}

// Tests pfnAllocation, not pfnFree, so that a block goes back by the same route that handed it
// out.
static void vkpp_instance_free(const vkp_instance *inst, void *ptr)
{
    if (!ptr)
        return;
    if (inst->pfnAllocation)
        inst->pfnFree(inst->pUserData, ptr);
    else
        free(ptr);
}

/* An owned copy of at most VKP_APP_NAME_MAX characters; false when memory
 * runs out. A null name stays null. */
static bool vkpp_copy_name(const vkp_instance *inst, const char *name, const char **copy)
{
    *copy = nullptr;
    if (!name)
        return true;
    // A longer name is cut at the limit without an error. The extra byte allocated below holds the
    // terminator, which the copy does not bring along.
    size_t length = cutils_cstr_strnlen(name, VKP_APP_NAME_MAX);
    char *buffer = static_cast<char *>(vkpp_instance_alloc(inst, length + 1, 1));
    if (!buffer)
        return false;
    memcpy(buffer, name, length);
    buffer[length] = '\0';
    *copy = buffer;
    return true;
}

/* Releases the name copies and the record itself. */
static void vkpp_instance_release(vkp_instance *inst)
{
    vkpp_instance_free(inst, const_cast<char *>(inst->applicationInfo.pApplicationName));
    vkpp_instance_free(inst, const_cast<char *>(inst->applicationInfo.pEngineName));
    // The record goes last, because freeing the names still reads the callbacks from it.
    vkpp_instance_free(inst, inst);
}

static bool vkpp_api_version_supported(uint32_t apiVersion)
{
    /* 0 asks for nothing in particular; otherwise any 1.0 patch level. */
    return apiVersion == 0 || ((apiVersion >> 22) == 1 && ((apiVersion >> 12) & 0x3ff) == 0);
}

// Enables the extensions, copies the application info and probes the physical device, in that
// order. On failure the copies made so far stay in the record, and vkCreateInstance releases them
// together with it.
static VkResult vkpp_instance_init(vkp_instance *inst, const VkInstanceCreateInfo *pCreateInfo)
{
    VkResult result = vkp_enable_extensions(pCreateInfo->enabledLayerCount,
                                            pCreateInfo->ppEnabledLayerNames,
                                            pCreateInfo->enabledExtensionCount,
                                            pCreateInfo->ppEnabledExtensionNames, 1);
    if (result != VK_SUCCESS)
        return result;

    // Without application info the copy stays zeroed, so both name pointers are null and freeing
    // them does nothing.
    if (const VkApplicationInfo *app = pCreateInfo->pApplicationInfo) {
        VkApplicationInfo &copy = inst->applicationInfo;
        /* A failed first copy does not stop the second; either fails the call. */
        bool names_ok = vkpp_copy_name(inst, app->pApplicationName, &copy.pApplicationName);
        names_ok &= vkpp_copy_name(inst, app->pEngineName, &copy.pEngineName);
        if (!names_ok)
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        copy.sType = app->sType;
        // The chain belongs to the caller and may be gone after this call, so no pointer to it is
        // kept.
        copy.pNext = nullptr;
        copy.applicationVersion = app->applicationVersion;
        copy.engineVersion = app->engineVersion;
        copy.apiVersion = app->apiVersion;
    }
    return vkp_physical_device_probe(&inst->physicalDevice);
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateInstance(const VkInstanceCreateInfo *pCreateInfo,
                                                const VkAllocationCallbacks *pAllocator,
                                                VkInstance *pInstance)
{
    const VkApplicationInfo *app = pCreateInfo->pApplicationInfo;
    // Tested before anything is allocated, so this refusal has nothing to undo.
    if (app && !vkpp_api_version_supported(app->apiVersion))
        return VK_ERROR_INCOMPATIBLE_DRIVER;

    vkp_instance callbacks = {};
    if (pAllocator) {
        callbacks.pUserData = pAllocator->pUserData;
        callbacks.pfnAllocation = pAllocator->pfnAllocation;
        callbacks.pfnFree = pAllocator->pfnFree;
    }
    vkp_instance *inst =
        static_cast<vkp_instance *>(vkpp_instance_alloc(&callbacks, sizeof(vkp_instance), 8));
    if (!inst)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    memset(inst, 0, sizeof(*inst));
    inst->kind = VKP_KIND_INSTANCE;
    // The callbacks must be in the record before vkpp_instance_init runs, because the name copies
    // are allocated through them.
    inst->pUserData = callbacks.pUserData;
    inst->pfnAllocation = callbacks.pfnAllocation;
    inst->pfnFree = callbacks.pfnFree;
    inst->physicalDevice.kind = VKP_KIND_PHYSICAL_DEVICE;
    inst->physicalDevice.instance = inst;

    VkResult result = vkpp_instance_init(inst, pCreateInfo);
    if (result != VK_SUCCESS) {
        vkpp_instance_release(inst);
        return result;
    }
    *pInstance = reinterpret_cast<VkInstance>(inst);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroyInstance(VkInstance instance,
                                             const VkAllocationCallbacks *pAllocator)
{
    if (!instance)
        return;
    vkp_instance *inst = vkp_instance_from_handle(instance);
    // The names go back through the callbacks stored at creation. They must be freed while the
    // record still exists, since both their pointers and those callbacks are read from it.
    vkpp_instance_free(inst, const_cast<char *>(inst->applicationInfo.pApplicationName));
    vkpp_instance_free(inst, const_cast<char *>(inst->applicationInfo.pEngineName));
    /* The record goes back through the callbacks of this call. */
    if (pAllocator)
        pAllocator->pfnFree(pAllocator->pUserData, inst);
    else
        free(inst);
}

// There is exactly one physical device. A null array yields the count 1, and a capacity of 0
// yields VK_INCOMPLETE with nothing written.
VKP_EXPORT VkResult VKAPI_CALL vkEnumeratePhysicalDevices(VkInstance instance,
                                                          uint32_t *pPhysicalDeviceCount,
                                                          VkPhysicalDevice *pPhysicalDevices)
{
    if (!pPhysicalDevices) {
        *pPhysicalDeviceCount = 1;
        return VK_SUCCESS;
    }
    if (*pPhysicalDeviceCount == 0)
        return VK_INCOMPLETE;
    *pPhysicalDeviceCount = 1;
    // The handle points at the record embedded in the instance, so it needs no freeing of its own
    // and ends with the instance.
    pPhysicalDevices[0] =
        reinterpret_cast<VkPhysicalDevice>(&vkp_instance_from_handle(instance)->physicalDevice);
    return VK_SUCCESS;
}
