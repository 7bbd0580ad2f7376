/* Entry-point lookup: vkGetInstanceProcAddr and vkGetDeviceProcAddr over the
 * sorted table of every command the driver hands out, the table of commands
 * that belong to an extension, and the Vulkan loader's driver interface,
 * which is all the library exports of Vulkan: an application linked with
 * the loader must reach the loader's vk* commands, never the driver's. */
#include <string.h>
#include <vulkan/vk_icd.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "vulkan/src/zuno_vulkan_priv.h"

#define VKP_ENTRY(name) \
    { #name, reinterpret_cast<PFN_vkVoidFunction>(name), sizeof(#name) - 1 },
const vkp_dispatch_row vkp_dispatch_table[] = {
#include "vulkan/src/zuno_vulkan_entries.def"
};
#undef VKP_ENTRY
const size_t vkp_dispatch_table_size = ARRAY_SIZE(vkp_dispatch_table);
static_assert(ARRAY_SIZE(vkp_dispatch_table) == 210, "the sorted entry-point table");

/* Commands an extension provides; each also has a row in the sorted table. */
struct vkpp_extension_command {
    const char *name;
    PFN_vkVoidFunction function;
    uint32_t length;
    const char *extension;
};

#define VKP_EXTENSION_COMMAND(name, ext) \
    { #name, reinterpret_cast<PFN_vkVoidFunction>(name), sizeof(#name) - 1, #ext },
static const vkpp_extension_command vkpp_extension_commands[] = {
#include "vulkan/src/zuno_vulkan_extension_commands.def"
};
#undef VKP_EXTENSION_COMMAND

/* The commands an application may look up without an instance. */
static const char *const vkpp_global_commands[] = {
    "vkEnumerateInstanceExtensionProperties",
    "vkEnumerateInstanceLayerProperties",
    "vkCreateInstance",
    "vkEnumerateInstanceVersion",
};

PFN_vkVoidFunction vkp_dispatch_lookup(const char *name)
{
    /* Signed bounds: the upper one goes below zero when the name sorts first. */
    ptrdiff_t lower = 0;
    ptrdiff_t upper = (ptrdiff_t)vkp_dispatch_table_size - 1;
    while (upper >= lower) {
        ptrdiff_t middle = lower + ((upper - lower) >> 1);
        const vkp_dispatch_row &row = vkp_dispatch_table[middle];
        /* The terminator takes part, so only an exact match is equal. */
        int order = cutils_cstr_strncmp(name, row.name, (size_t)row.length + 1);
        if (order == 0)
            return row.function;
        if (order > 0)
            lower = middle + 1;
        else
            upper = middle - 1;
    }
    return nullptr;
}

static const vkpp_extension_command *vkpp_extension_command_find(const char *name)
{
    for (const vkpp_extension_command &row : vkpp_extension_commands)
        if (cutils_cstr_strncmp(name, row.name, (size_t)row.length + 1) == 0)
            return &row;
    return nullptr;
}

/* The record of the extension that provides `row`, or null when the driver
 * does not offer that extension. */
static const vkp_extension_record *vkpp_extension_of(const vkpp_extension_command *row)
{
    for (uint32_t i = 0; i < VKP_EXT_COUNT; ++i)
        if (strcmp(vkp_extensions[i].properties.extensionName, row->extension) == 0)
            return &vkp_extensions[i];
    return nullptr;
}

/* A command of the sorted table, unless it belongs to an extension the
 * driver does not offer: those are never handed out, so no application
 * calls an entry point that cannot do its work. */
static PFN_vkVoidFunction vkpp_lookup_offered(const char *name)
{
    const vkpp_extension_command *row = vkpp_extension_command_find(name);
    return row && !vkpp_extension_of(row) ? nullptr : vkp_dispatch_lookup(name);
}

PFN_vkVoidFunction vkp_extension_command_lookup_instance(const char *name)
{
    const vkpp_extension_command *row = vkpp_extension_command_find(name);
    const vkp_extension_record *ext = row ? vkpp_extension_of(row) : nullptr;
    return ext && ext->instance && vkp_extension_enabled(ext) ? row->function : nullptr;
}

PFN_vkVoidFunction vkp_extension_command_lookup_unchecked(const char *name)
{
    const vkpp_extension_command *row = vkpp_extension_command_find(name);
    const vkp_extension_record *ext = row ? vkpp_extension_of(row) : nullptr;
    return ext && !ext->instance ? row->function : nullptr;
}

PFN_vkVoidFunction vkp_extension_command_lookup_device(const char *name,
                                                       const vkp_extension_names *enabled)
{
    const vkpp_extension_command *row = vkpp_extension_command_find(name);
    const vkp_extension_record *ext = row ? vkpp_extension_of(row) : nullptr;
    if (!ext || ext->instance)
        return nullptr;
    const char *ext_name = ext->properties.extensionName;
    for (uint64_t i = 0; i < enabled->count; ++i) {
        const char *candidate = enabled->names[i];
        size_t length = cutils_cstr_strnlen(candidate, VK_MAX_EXTENSION_NAME_SIZE);
        if (cutils_cstr_strncmp(candidate, ext_name, length + 1) == 0)
            return row->function;
    }
    return nullptr;
}

VKP_EXPORT PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance,
                                                               const char *pName)
{
    /* A prefix comparison: the terminator of the asked name does not take part. */
    size_t length = strlen(pName);
    bool global = false;
    for (const char *command : vkpp_global_commands)
        if (cutils_cstr_strncmp(pName, command, length) == 0) {
            global = true;
            break;
        }
    if (!global && !instance)
        return nullptr;
    if (PFN_vkVoidFunction f = vkp_extension_command_lookup_instance(pName))
        return f;
    if (PFN_vkVoidFunction f = vkp_extension_command_lookup_unchecked(pName))
        return f;
    return vkpp_lookup_offered(pName);
}

/* The newest loader-driver interface the driver speaks: 4 has the loader
 * ask vk_icdGetInstanceProcAddr for every command (2), leaves surfaces to
 * the driver (3) and resolves physical-device commands it does not know
 * through vk_icdGetPhysicalDeviceProcAddr (4). 5 would require accepting
 * instances of API versions above the driver's own. */
#define VKPP_LOADER_INTERFACE_VERSION 4u

static const char *const vkpp_physical_device_commands[] = {
#define VKP_PHYSICAL_DEVICE_COMMAND(name) #name,
#include "vulkan/src/zuno_vulkan_physical_device_commands.def"
#undef VKP_PHYSICAL_DEVICE_COMMAND
};

VKP_EXPORT VkResult VKAPI_CALL vk_icdNegotiateLoaderICDInterfaceVersion(uint32_t *pSupportedVersion)
{
    /* A loader that negotiates at all speaks 2 or later; 1 and 0 would
     * need vkGetInstanceProcAddr exported. */
    if (!pSupportedVersion || *pSupportedVersion < 2)
        return VK_ERROR_INCOMPATIBLE_DRIVER;
    if (*pSupportedVersion > VKPP_LOADER_INTERFACE_VERSION)
        *pSupportedVersion = VKPP_LOADER_INTERFACE_VERSION;
    return VK_SUCCESS;
}

VKP_EXPORT PFN_vkVoidFunction VKAPI_CALL vk_icdGetInstanceProcAddr(VkInstance instance,
                                                                   const char *pName)
{
    return vkGetInstanceProcAddr(instance, pName);
}

/* Only commands that take a physical device first: the loader routes what
 * this returns through its physical-device trampolines. */
VKP_EXPORT PFN_vkVoidFunction VKAPI_CALL vk_icdGetPhysicalDeviceProcAddr(VkInstance instance,
                                                                         const char *pName)
{
    if (!instance || !pName)
        return nullptr;
    for (const char *command : vkpp_physical_device_commands)
        if (strcmp(pName, command) == 0)
            return vkGetInstanceProcAddr(instance, pName);
    return nullptr;
}

/* A device hands out an extension's commands only when that extension is
 * enabled: on the device for device extensions, on the instance for
 * instance ones. The loader and the layers fill their tables from here, and
 * a command they get is one the application may call. */
VKP_EXPORT PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char *pName)
{
    if (device) {
        vkp_extension_names enabled = vkp_device_enabled_extensions(device);
        if (PFN_vkVoidFunction f = vkp_extension_command_lookup_device(pName, &enabled))
            return f;
        if (vkpp_extension_command_find(pName))
            return vkp_extension_command_lookup_instance(pName);
    }
    if (PFN_vkVoidFunction f = vkp_extension_command_lookup_instance(pName))
        return f;
    return vkpp_lookup_offered(pName);
}
