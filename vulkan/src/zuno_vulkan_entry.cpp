/* Entry-point lookup: vkGetInstanceProcAddr and vkGetDeviceProcAddr over the
 * sorted table of every command the driver hands out, and the table of
 * commands that belong to an extension. */
#include <string.h>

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
    vkp_extension_id extension;
};

#define VKPP_EXT_COMMAND(name, ext) \
    { #name, reinterpret_cast<PFN_vkVoidFunction>(name), sizeof(#name) - 1, VKP_EXT_##ext }
static const vkpp_extension_command vkpp_extension_commands[] = {
    VKPP_EXT_COMMAND(vkGetPhysicalDeviceExternalBufferPropertiesKHR,
                     VK_KHR_external_memory_capabilities),
    VKPP_EXT_COMMAND(vkCreateDescriptorUpdateTemplateKHR, VK_KHR_descriptor_update_template),
    VKPP_EXT_COMMAND(vkDestroyDescriptorUpdateTemplateKHR, VK_KHR_descriptor_update_template),
    VKPP_EXT_COMMAND(vkUpdateDescriptorSetWithTemplateKHR, VK_KHR_descriptor_update_template),
    VKPP_EXT_COMMAND(vkCmdPushDescriptorSetWithTemplateKHR, VK_KHR_descriptor_update_template),
};
#undef VKPP_EXT_COMMAND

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

PFN_vkVoidFunction vkp_extension_command_lookup_instance(const char *name)
{
    const vkpp_extension_command *row = vkpp_extension_command_find(name);
    if (!row)
        return nullptr;
    const vkp_extension_record &ext = vkp_extensions[row->extension];
    return ext.instance && vkp_extension_enabled(&ext) ? row->function : nullptr;
}

PFN_vkVoidFunction vkp_extension_command_lookup_unchecked(const char *name)
{
    const vkpp_extension_command *row = vkpp_extension_command_find(name);
    if (!row)
        return nullptr;
    return vkp_extensions[row->extension].instance ? nullptr : row->function;
}

PFN_vkVoidFunction vkp_extension_command_lookup_device(const char *name,
                                                       const vkp_extension_names *enabled)
{
    const vkpp_extension_command *row = vkpp_extension_command_find(name);
    if (!row)
        return nullptr;
    const char *ext_name = vkp_extensions[row->extension].properties.extensionName;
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
    return vkp_dispatch_lookup(pName);
}

VKP_EXPORT PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char *pName)
{
    if (device) {
        vkp_extension_names enabled = vkp_device_enabled_extensions(device);
        if (PFN_vkVoidFunction f = vkp_extension_command_lookup_device(pName, &enabled))
            return f;
    }
    if (PFN_vkVoidFunction f = vkp_extension_command_lookup_instance(pName))
        return f;
    return vkp_dispatch_lookup(pName);
}
