/* What the Vulkan object layer's files share.
 *
 * Lock order: the instance, the physical device and the entry-point tables
 * take no lock. The extension records' enabled flags are only ever set to 1,
 * by relaxed atomic stores, and read the same way.
 *
 * Handles are the addresses of the driver's records. Dispatchable records
 * (instance, physical device, device, queue, command buffer) keep their kind
 * byte alone in their first pointer-sized word, because the Vulkan loader
 * overwrites that word of devices, queues and command buffers with its own
 * dispatch pointer: nothing may read a kind byte there. */
#ifndef ZUNO_VULKAN_PRIV_H
#define ZUNO_VULKAN_PRIV_H

#include <stddef.h>
#include <stdint.h>

#include "cutils/zuno_cutils_defs.h"
#include "vulkan/zuno_vulkan.h"

#define VKP_EXPORT ZUNO_EXPORT VKAPI_ATTR

/* ---- Object handles, host allocation and result codes ----------------- */

/* Stored once when a record is created; no operation dispatches on it. */
enum vkp_object_kind : uint8_t {
    VKP_KIND_INSTANCE = 0,
    VKP_KIND_PHYSICAL_DEVICE = 1,
    VKP_KIND_DEVICE = 2,
    VKP_KIND_QUEUE = 3,
    VKP_KIND_COMMAND_BUFFER = 4,
    VKP_KIND_FENCE = 5,
    VKP_KIND_DEVICE_MEMORY = 6,
    VKP_KIND_BUFFER = 7,
    VKP_KIND_IMAGE = 8,
    VKP_KIND_SEMAPHORE = 9,
    VKP_KIND_EVENT = 10,
    VKP_KIND_QUERY_POOL = 11,
    VKP_KIND_BUFFER_VIEW = 12,
    VKP_KIND_IMAGE_VIEW = 13,
    VKP_KIND_SHADER_MODULE = 14,
    VKP_KIND_PIPELINE_CACHE = 15,
    VKP_KIND_PIPELINE_LAYOUT = 16,
    VKP_KIND_RENDER_PASS = 17,
    VKP_KIND_PIPELINE = 18,
    VKP_KIND_DESCRIPTOR_SET_LAYOUT = 19,
    VKP_KIND_SAMPLER = 20,
    VKP_KIND_DESCRIPTOR_POOL = 21,
    VKP_KIND_DESCRIPTOR_SET = 22,
    VKP_KIND_FRAMEBUFFER = 23,
    VKP_KIND_COMMAND_POOL = 24,
    VKP_KIND_DESCRIPTOR_UPDATE_TEMPLATE = 25,
    VKP_KIND_SAMPLER_YCBCR_CONVERSION = 26,
};

/* Internal status codes of every operation below the entry points. */
enum {
    VKP_OK = 0,
    VKP_ERROR_GPU_MEMORY = 1,
    VKP_ERROR_HOST_MEMORY = 2,
    VKP_ERROR_FAILED = 3,
    VKP_TIMEOUT = 62,
};

/* The callbacks one create or destroy call uses, with the scope it passes. */
struct vkp_host_allocator {
    PFN_vkAllocationFunction pfnAllocation;
    PFN_vkFreeFunction pfnFree;
    void *pUserData;
    VkSystemAllocationScope scope;
};

/* The callbacks of `pAllocator`, or those of the device's object allocator
 * (the one its calls use when they pass no callbacks) when it is null, with
 * the caller's scope, never the stored one. Pure. */
vkp_host_allocator vkp_choose_allocator(const vkp_host_allocator *deviceObjectAllocator,
                                        const VkAllocationCallbacks *pAllocator,
                                        VkSystemAllocationScope scope);

/* The VkResult of an internal status; status 3 notes the failure with the
 * debug module's failure simulation first. */
VkResult vkp_result_from_status(int status);

/* ---- Instance and physical device ------------------------------------- */

struct vkp_instance;

/* One memory type: heap index, internal memory kind, property flags. */
struct vkp_memory_type {
    uint32_t heapIndex;
    uint32_t kind;
    VkMemoryPropertyFlags propertyFlags;
};

#define VKP_MEMORY_TYPE_COUNT 3u

/* The system's only physical device, embedded in its instance. */
struct vkp_physical_device {
    uint8_t kind;                   /* VKP_KIND_PHYSICAL_DEVICE, alone in its word */
    vkp_instance *instance;
    char deviceName[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE];
    uint32_t deviceID;              /* the raw GPU id */
    uint32_t maxWorkGroupSize;
    uint64_t heapSize;
    uint32_t vendorID;
    uint32_t deviceID2;             /* the deviceID the properties report */
    uint8_t pipelineCacheUUID[VK_UUID_SIZE];
    vkp_memory_type memoryTypes[VKP_MEMORY_TYPE_COUNT];
    uint32_t syncFdSupported;       /* the kernel offers sync timeline streams */
};
static_assert(offsetof(vkp_physical_device, instance) == sizeof(void *),
              "the kind byte is alone in the first word");

struct vkp_instance {
    uint8_t kind;                   /* VKP_KIND_INSTANCE */
    void *pUserData;
    PFN_vkAllocationFunction pfnAllocation; /* null: the record came from malloc */
    PFN_vkFreeFunction pfnFree;
    vkp_physical_device physicalDevice;
    /* A copy of the application info; the two names are owned copies. */
    VkApplicationInfo applicationInfo;
};

static inline vkp_instance *vkp_instance_from_handle(VkInstance instance)
{
    return reinterpret_cast<vkp_instance *>(instance);
}
static inline vkp_physical_device *vkp_physical_device_from_handle(VkPhysicalDevice pd)
{
    return reinterpret_cast<vkp_physical_device *>(pd);
}

/* Application and engine names are kept to this many characters. */
#define VKP_APP_NAME_MAX 1024u

/* ---- Extensions -------------------------------------------------------- */

enum vkp_extension_id {
#define VKP_EXTENSION(name, version, instance, enabled) VKP_EXT_##name,
#include "vulkan/src/zuno_vulkan_extensions.def"
#undef VKP_EXTENSION
    VKP_EXT_COUNT,
};

/* One extension record: its VkExtensionProperties first, then the facts the
 * driver keeps. The enabled flags are process-wide and only ever set. */
struct vkp_extension_record {
    VkExtensionProperties properties;
    uint32_t nameLength;
    const char *layerName;          /* the providing layer: always null */
    uint32_t enabled;
    uint8_t instance;               /* 1: instance extension, 0: device extension */
};

/* The records in table order, then an end record named "Invalid". */
extern vkp_extension_record vkp_extensions[VKP_EXT_COUNT + 1];

static inline int vkp_extension_enabled(const vkp_extension_record *ext)
{
    return __atomic_load_n(&ext->enabled, __ATOMIC_RELAXED) != 0;
}

/* Sets the enabled flag of every record that matches a requested name and
 * kind. VK_ERROR_LAYER_NOT_PRESENT for any layer, VK_ERROR_EXTENSION_NOT_PRESENT
 * for the first name that matches nothing (flags of earlier names stay set). */
VkResult vkp_enable_extensions(uint32_t layerCount, const char *const *ppLayerNames,
                               uint32_t extensionCount, const char *const *ppExtensionNames,
                               int instance);

/* The extension enumeration of both levels (instance: 1 or 0). */
VkResult vkp_enumerate_extensions(const char *pLayerName, uint32_t *pCount,
                                  VkExtensionProperties *pProperties, int instance);

/* ---- Entry points ------------------------------------------------------ */

/* The function of an exact name in the sorted table, or null. */
PFN_vkVoidFunction vkp_dispatch_lookup(const char *name);

/* The rows of the sorted table, for tests of its order. */
struct vkp_dispatch_row {
    const char *name;
    PFN_vkVoidFunction function;
    uint64_t length;                /* without the terminator */
};
extern const vkp_dispatch_row vkp_dispatch_table[];
extern const size_t vkp_dispatch_table_size;

/* A device's enabled extension names (owned copies), as vkGetDeviceProcAddr
 * reads them. */
struct vkp_extension_names {
    char **names;
    uint64_t count;
};
vkp_extension_names vkp_device_enabled_extensions(VkDevice device);

PFN_vkVoidFunction vkp_extension_command_lookup_instance(const char *name);
PFN_vkVoidFunction vkp_extension_command_lookup_unchecked(const char *name);
PFN_vkVoidFunction vkp_extension_command_lookup_device(const char *name,
                                                       const vkp_extension_names *enabled);

/* ---- Physical-device properties --------------------------------------- */

/* The driver's version string; its bytes with the terminator are hashed. */
extern const char vkp_driver_version_string[49];

/* Reads the GPU through a temporary kernel context and fills the record:
 * VK_SUCCESS or VK_ERROR_INITIALIZATION_FAILED. */
VkResult vkp_physical_device_probe(vkp_physical_device *pd);

/* The driver version encoded in a version string ("v1.<major><x><minor>"), or
 * the fold of the string's digest when it has none. */
uint32_t vkp_driver_version_from_string(const char *text, const uint32_t digest[5]);

/* Every feature the driver supports. */
void vkp_supported_features(VkPhysicalDeviceFeatures *features);

#endif
