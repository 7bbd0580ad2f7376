/* The physical device: the probe that reads the GPU through a temporary
 * kernel context, and the queries that answer from its record and from
 * constants (properties, limits, memory, queue family, features, external
 * handle capabilities). */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "base/zuno_base.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "cutils/sha1/zuno_cutils_sha1.h"
#include "osu/zuno_osu.h"
#include "vulkan/src/zuno_vulkan_priv.h"

// Fills a physical device record once by probing the GPU, then answers Vulkan capability queries
// from that record, fixed tables and two included .def lists. The probe opens a temporary context,
// copies what it needs into the record and closes the context, so later queries need only the
// record. Properties are rebuilt by one shared helper for the plain query, the KHR query and the
// probe itself, which keeps their driver version, cache UUID and limits in step. Fence and
// semaphore answers hang on a flag that the probe sets, and the memory answer on the memory types
// it stored.
const char vkp_driver_version_string[49] = "v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r";
// 48 characters plus the terminating zero. The zero is hashed too, so a different length or a
// single changed character alters the version digest and every UUID derived from it.
static_assert(sizeof(vkp_driver_version_string) == 49, "the hashed version bytes");

#define VKPP_VENDOR_ID 0x1D5Au
/* The loaded object defining this symbol dates the pipeline-cache UUID: a
 * newer shader compiler invalidates cached pipelines. */
#define VKPP_COMPILER_SYMBOL "cmpbe_v2_init_options"

/* Memory types in index order: internal kind and property flags; type 1 is
 * also host-coherent when the GPU snoops the CPU caches. */
static const vkp_memory_type vkpp_memory_types[VKP_MEMORY_TYPE_COUNT] = {
    { 0, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT },
    { 0, 1, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                VK_MEMORY_PROPERTY_HOST_CACHED_BIT },
    { 0, 2, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT },
};
#define VKPP_COHERENCY_MODE_SNOOPING 1u

/* ---- Version numbers and UUIDs ---------------------------------------- */

/* SHA-1 of `size` bytes; the digest as the state words lie in memory. */
static void vkpp_sha1(const void *a, uint32_t a_size, const void *b, uint32_t b_size,
                      uint32_t digest[5])
{
    // Hashes a followed directly by b, as if they were one buffer. Passing b as null with b_size 0
    // is allowed, because the second update is then skipped.
    sha1_state state;
    sha1_init(&state);
    sha1_update(&state, a, a_size);
    if (b_size)
        sha1_update(&state, b, b_size);
    sha1_final(&state);
    // The words are copied out unchanged, and the UUIDs are raw bytes of this array, so reordering
    // or swapping them would change the reported UUIDs.
    digest[0] = state.h0;
    digest[1] = state.h1;
    digest[2] = state.h2;
    digest[3] = state.h3;
    digest[4] = state.h4;
}

static void vkpp_version_digest(uint32_t digest[5])
{
    // sizeof rather than strlen, so all 49 bytes of the array go into the hash.
    vkpp_sha1(vkp_driver_version_string, sizeof(vkp_driver_version_string), nullptr, 0, digest);
}

// Packs a version in Vulkan's layout, major from bit 22 and minor from bit 12, with the patch bits
// left 0. The current string gives major 13 and minor 0, so the result is 13 << 22 = 54525952.
uint32_t vkp_driver_version_from_string(const char *text, const uint32_t digest[5])
{
    if (strstr(text, "v1.")) {
        // Cannot be null here, since the match above contains a dot. For the current string the
        // dot is at index 2, followed by one letter and then the digits "13".
        const char *dot = strchr(text, '.');
        // Testing dot[1] for the terminator first keeps the read of dot[2] inside the string; the
        // test of end[0] below does the same for end[1].
        if (dot[1] != '\0' && isdigit((unsigned char)dot[2])) {
            char *end = nullptr;
            uint32_t major = (uint32_t)strtol(dot + 2, &end, 10);
            // strtol stops at the first character that is not a digit, here the "a" of "13a0".
            // That one separator is stepped over, and a digit must follow it or the text counts as
            // unparsed.
            if (end[0] != '\0' && isdigit((unsigned char)end[1])) {
                uint32_t minor = (uint32_t)strtol(end + 1, nullptr, 10);
                return (major << 22) | (minor << 12);
            }
        }
    }
    // Text that does not parse still gets a repeatable number: the five digest words folded
    // together by XOR. It carries no readable major or minor.
    return digest[0] ^ digest[1] ^ digest[2] ^ digest[3] ^ digest[4];
}

static void vkpp_pipeline_cache_uuid(const uint32_t version_digest[5], uint8_t uuid[VK_UUID_SIZE])
{
    // The UUID mixes the driver version with the file time of the shader compiler, so a change in
    // either gives a new UUID and makes applications drop stale pipeline caches.
    uint64_t mtime = osup_get_symbol_file_mtime(VKPP_COMPILER_SYMBOL);
    uint8_t stamp[8];
    // The time is laid out lowest byte first by shifting, so these eight bytes do not depend on
    // the byte order of the host.
    for (unsigned i = 0; i < 8; ++i)
        stamp[i] = (uint8_t)(mtime >> (8 * i));
    uint32_t digest[5];
    // 20 is the byte size of the five digest words; with the stamp, 28 bytes are hashed.
    vkpp_sha1(version_digest, 20, stamp, sizeof(stamp), digest);
    // A UUID is 16 bytes and the digest 20, so the last digest word is dropped.
    memcpy(uuid, digest, VK_UUID_SIZE);
}

/* ---- Properties ------------------------------------------------------- */

static void vkpp_limits(const vkp_physical_device *pd, VkPhysicalDeviceLimits *limits)
{
    // The .def list is expanded inside this function, so its entries can use pd and wg by name.
    // Renaming either one means checking the list as well.
    const uint32_t wg = pd->maxWorkGroupSize;
    (void)wg;
// Each macro expands to plain assignments into limits. A limit that the list does not name keeps
// the zero it was given in vkpp_properties.
#define VKP_LIMIT(name, value) limits->name = value;
#define VKP_LIMIT2(name, a, b) limits->name[0] = a; limits->name[1] = b;
#define VKP_LIMIT3(name, a, b, c) limits->name[0] = a; limits->name[1] = b; limits->name[2] = c;
#include "vulkan/src/zuno_vulkan_limits.def"
#undef VKP_LIMIT
#undef VKP_LIMIT2
#undef VKP_LIMIT3
}

/* Computes every property afresh; `digest` receives the version digest. */
static void vkpp_properties(const vkp_physical_device *pd, VkPhysicalDeviceProperties *props,
                            uint32_t digest[5])
{
    // The digest comes first because both the driver version fallback and the pipeline cache UUID
    // take it as input.
    vkpp_version_digest(digest);
    // Built in a zeroed local and copied out at the end, so a field not set below reads as 0 or
    // VK_FALSE instead of whatever the caller's memory held.
    VkPhysicalDeviceProperties p = {};
    p.apiVersion = VKP_API_VERSION;
    p.driverVersion = vkp_driver_version_from_string(vkp_driver_version_string, digest);
    p.vendorID = VKPP_VENDOR_ID;
    p.deviceID = pd->deviceID;
    p.deviceType = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    // Copies the full Vulkan name array, not just up to the terminator, so the record's deviceName
    // must be at least that large.
    memcpy(p.deviceName, pd->deviceName, sizeof(p.deviceName));
    vkpp_pipeline_cache_uuid(digest, p.pipelineCacheUUID);
    vkpp_limits(pd, &p.limits);
    /* sparseProperties: all VK_FALSE. */
    *props = p;
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceProperties(VkPhysicalDevice physicalDevice,
                                                         VkPhysicalDeviceProperties *pProperties)
{
    uint32_t digest[5];
    vkpp_properties(vkp_physical_device_from_handle(physicalDevice), pProperties, digest);
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceProperties2KHR(
    VkPhysicalDevice physicalDevice, VkPhysicalDeviceProperties2KHR *pProperties)
{
    uint32_t digest[5];
    // Must run before the chain is walked: the ID structure below uses the deviceID and the digest
    // produced here. Only the inner properties member is written, so the caller's sType and pNext
    // survive.
    vkpp_properties(vkp_physical_device_from_handle(physicalDevice), &pProperties->properties,
                    digest);
    bool id_done = false, clipping_done = false, multiview_done = false;
    /* Only the first structure of each kind is filled; unknown ones are skipped. */
    for (VkBaseOutStructure *s = static_cast<VkBaseOutStructure *>(pProperties->pNext); s;
         s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES_KHR && !id_done) {
            auto *id = reinterpret_cast<VkPhysicalDeviceIDPropertiesKHR *>(s);
            uint32_t device_id = pProperties->properties.deviceID;
            memset(id->deviceUUID, 0, sizeof(id->deviceUUID));
            // Bytes 0 to 3 hold the device ID, lowest byte first, byte 4 is 1 and the rest stay 0.
            // A device ID of 0x12345678 would give 78 56 34 12 01 00 and so on.
            for (unsigned i = 0; i < 4; ++i)
                id->deviceUUID[i] = (uint8_t)(device_id >> (8 * i));
            id->deviceUUID[4] = 1;
            // Takes the first 16 bytes of the version digest without the compiler's file time, so
            // a new shader compiler alone changes the pipeline cache UUID but not this one.
            memcpy(id->driverUUID, digest, VK_UUID_SIZE);
            // With this false, Vulkan leaves the LUID and node mask undefined, so neither is
            // written.
            id->deviceLUIDValid = VK_FALSE;
            id_done = true;
        } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_POINT_CLIPPING_PROPERTIES_KHR &&
                   !clipping_done) {
            reinterpret_cast<VkPhysicalDevicePointClippingPropertiesKHR *>(s)
                ->pointClippingBehavior = VK_POINT_CLIPPING_BEHAVIOR_ALL_CLIP_PLANES_KHR;
            clipping_done = true;
        } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_PROPERTIES_KHR && !multiview_done) {
            auto *m = reinterpret_cast<VkPhysicalDeviceMultiviewPropertiesKHR *>(s);
            m->maxMultiviewViewCount = VKP_MULTIVIEW_VIEWS;
            // 2^27 - 1 = 134217727, the smallest maximum that Vulkan lets a multiview
            // implementation report.
            m->maxMultiviewInstanceIndex = (1u << 27) - 1;
            multiview_done = true;
        }
    }
}

/* ---- Memory, queue family, features ----------------------------------- */

static void vkpp_memory_properties(const vkp_physical_device *pd,
                                   VkPhysicalDeviceMemoryProperties *props)
{
    VkPhysicalDeviceMemoryProperties p = {};
    p.memoryTypeCount = VKP_MEMORY_TYPE_COUNT;
    for (uint32_t i = 0; i < VKP_MEMORY_TYPE_COUNT; ++i) {
        // Read from the record and not from the constant table, because the probe may have added
        // the coherent flag to type 1.
        p.memoryTypes[i].propertyFlags = pd->memoryTypes[i].propertyFlags;
        p.memoryTypes[i].heapIndex = pd->memoryTypes[i].heapIndex;
    }
    // With a single heap reported, heapIndex has to be 0 for each memory type; a second heap needs
    // its own entry here.
    p.memoryHeapCount = 1;
    p.memoryHeaps[0].size = pd->heapSize;
    p.memoryHeaps[0].flags = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
    *props = p;
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceMemoryProperties(
    VkPhysicalDevice physicalDevice, VkPhysicalDeviceMemoryProperties *pMemoryProperties)
{
    vkpp_memory_properties(vkp_physical_device_from_handle(physicalDevice), pMemoryProperties);
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceMemoryProperties2KHR(
    VkPhysicalDevice physicalDevice, VkPhysicalDeviceMemoryProperties2KHR *pMemoryProperties)
{
    vkpp_memory_properties(vkp_physical_device_from_handle(physicalDevice),
                           &pMemoryProperties->memoryProperties);
}

/* The queues write 64-bit GPU time stamps (vkCmdWriteTimestamp), which an
 * application may only record on a family that reports valid bits. */
static const VkQueueFamilyProperties vkpp_queue_family = {
    VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 2, 64, { 1, 1, 1 },
};

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceQueueFamilyProperties(
    VkPhysicalDevice physicalDevice, uint32_t *pQueueFamilyPropertyCount,
    VkQueueFamilyProperties *pQueueFamilyProperties)
{
    (void)physicalDevice;
    // Vulkan's two-call pattern: a null array asks for the count. Otherwise the count is the
    // array's capacity on entry and the number written on return, so a capacity of 4 comes back as
    // 1 and a capacity of 0 returns with nothing written.
    if (!pQueueFamilyProperties) {
        *pQueueFamilyPropertyCount = 1;
        return;
    }
    if (*pQueueFamilyPropertyCount == 0)
        return;
    *pQueueFamilyPropertyCount = 1;
    pQueueFamilyProperties[0] = vkpp_queue_family;
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceQueueFamilyProperties2KHR(
    VkPhysicalDevice physicalDevice, uint32_t *pQueueFamilyPropertyCount,
    VkQueueFamilyProperties2KHR *pQueueFamilyProperties)
{
    (void)physicalDevice;
    if (!pQueueFamilyProperties) {
        *pQueueFamilyPropertyCount = 1;
        return;
    }
    if (*pQueueFamilyPropertyCount == 0)
        return;
    *pQueueFamilyPropertyCount = 1;
    // Only the inner structure is assigned, so the sType and pNext that the caller put in the
    // element are kept.
    pQueueFamilyProperties[0].queueFamilyProperties = vkpp_queue_family;
}

void vkp_supported_features(VkPhysicalDeviceFeatures *features)
{
    // Everything starts as VK_FALSE and the list turns on the features it names, so a feature is
    // offered by adding its name there.
    VkPhysicalDeviceFeatures f = {};
#define VKP_FEATURE(name) f.name = VK_TRUE;
#include "vulkan/src/zuno_vulkan_features.def"
#undef VKP_FEATURE
    *features = f;
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceFeatures(VkPhysicalDevice physicalDevice,
                                                       VkPhysicalDeviceFeatures *pFeatures)
{
    (void)physicalDevice;
    vkp_supported_features(pFeatures);
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceFeatures2KHR(VkPhysicalDevice physicalDevice,
                                                           VkPhysicalDeviceFeatures2KHR *pFeatures)
{
    (void)physicalDevice;
    bool pointers_done = false, storage_done = false, multiview_done = false;
    // Fills the structures the caller chained, the first of each known kind; a repeated or unknown
    // one is passed over with its contents untouched.
    for (VkBaseOutStructure *s = static_cast<VkBaseOutStructure *>(pFeatures->pNext); s;
         s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VARIABLE_POINTER_FEATURES_KHR &&
            !pointers_done) {
            auto *f = reinterpret_cast<VkPhysicalDeviceVariablePointerFeaturesKHR *>(s);
            // Variable pointers are offered for storage buffers only; the wider feature, which
            // also covers workgroup memory, is refused.
            f->variablePointersStorageBuffer = VK_TRUE;
            f->variablePointers = VK_FALSE;
            pointers_done = true;
        } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES_KHR &&
                   !storage_done) {
            auto *f = reinterpret_cast<VkPhysicalDevice16BitStorageFeaturesKHR *>(s);
            f->storageBuffer16BitAccess = VK_TRUE;
            f->uniformAndStorageBuffer16BitAccess = VK_TRUE;
            f->storagePushConstant16 = VK_TRUE;
            f->storageInputOutput16 = VK_TRUE;
            storage_done = true;
        } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES_KHR && !multiview_done) {
            /* Views replicate the vertex and fragment work of a draw; the
             * emulated stages have no per-view form. */
            auto *f = reinterpret_cast<VkPhysicalDeviceMultiviewFeaturesKHR *>(s);
            f->multiview = VK_TRUE;
            f->multiviewGeometryShader = VK_FALSE;
            f->multiviewTessellationShader = VK_FALSE;
            multiview_done = true;
        }
    }
    vkp_supported_features(&pFeatures->features);
}

/* ---- Sparse images and external handles ------------------------------- */

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceSparseImageFormatProperties(
    VkPhysicalDevice physicalDevice, VkFormat format, VkImageType type,
    VkSampleCountFlagBits samples, VkImageUsageFlags usage, VkImageTiling tiling,
    uint32_t *pPropertyCount, VkSparseImageFormatProperties *pProperties)
{
    (void)physicalDevice, (void)format, (void)type, (void)samples, (void)usage, (void)tiling,
        (void)pProperties;
    *pPropertyCount = 0;
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceSparseImageFormatProperties2KHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceSparseImageFormatInfo2KHR *pFormatInfo,
    uint32_t *pPropertyCount, VkSparseImageFormatProperties2KHR *pProperties)
{
    (void)physicalDevice, (void)pFormatInfo, (void)pProperties;
    *pPropertyCount = 0;
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceExternalBufferPropertiesKHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceExternalBufferInfoKHR *pExternalBufferInfo,
    VkExternalBufferPropertiesKHR *pExternalBufferProperties)
{
    (void)physicalDevice, (void)pExternalBufferInfo;
    // All three masks are zero whatever handle type or usage is asked about, which tells the
    // application that buffer memory can be neither exported nor imported.
    VkExternalMemoryPropertiesKHR &p = pExternalBufferProperties->externalMemoryProperties;
    p.externalMemoryFeatures = 0;
    p.exportFromImportedHandleTypes = 0;
    p.compatibleHandleTypes = 0;
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceExternalFencePropertiesKHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceExternalFenceInfoKHR *pExternalFenceInfo,
    VkExternalFencePropertiesKHR *pExternalFenceProperties)
{
    const vkp_physical_device *pd = vkp_physical_device_from_handle(physicalDevice);
    VkExternalFencePropertiesKHR *p = pExternalFenceProperties;
    // Cleared first, so any handle type other than sync fd, or a device whose probe could not
    // create a stream, reports no support.
    p->exportFromImportedHandleTypes = 0;
    p->compatibleHandleTypes = 0;
    p->externalFenceFeatures = 0;
    if (pExternalFenceInfo->handleType == VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR &&
        pd->syncFdSupported) {
        p->exportFromImportedHandleTypes = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
        p->compatibleHandleTypes = VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
        p->externalFenceFeatures = VK_EXTERNAL_FENCE_FEATURE_EXPORTABLE_BIT_KHR |
                                   VK_EXTERNAL_FENCE_FEATURE_IMPORTABLE_BIT_KHR;
    }
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceExternalSemaphorePropertiesKHR(
    VkPhysicalDevice physicalDevice,
    const VkPhysicalDeviceExternalSemaphoreInfoKHR *pExternalSemaphoreInfo,
    VkExternalSemaphorePropertiesKHR *pExternalSemaphoreProperties)
{
    const vkp_physical_device *pd = vkp_physical_device_from_handle(physicalDevice);
    VkExternalSemaphorePropertiesKHR *p = pExternalSemaphoreProperties;
    p->exportFromImportedHandleTypes = 0;
    p->compatibleHandleTypes = 0;
    p->externalSemaphoreFeatures = 0;
    // Same rule as for fences, and the same probe flag, so sync fd support is reported for both or
    // for neither.
    if (pExternalSemaphoreInfo->handleType == VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR &&
        pd->syncFdSupported) {
        p->exportFromImportedHandleTypes = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
        p->compatibleHandleTypes = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT_KHR;
        p->externalSemaphoreFeatures = VK_EXTERNAL_SEMAPHORE_FEATURE_EXPORTABLE_BIT_KHR |
                                       VK_EXTERNAL_SEMAPHORE_FEATURE_IMPORTABLE_BIT_KHR;
    }
}

/* ---- The probe -------------------------------------------------------- */

VkResult vkp_physical_device_probe(vkp_physical_device *pd)
{
    base_context ctx = {};
    // On failure there is no context to close and the record has not been touched yet.
    if (!base_context_create(&ctx, 1))
        return VK_ERROR_INITIALIZATION_FAILED;

    // The properties are obtained from the context, so each read of gp belongs before
    // base_context_term.
    const base_gpu_props *gp = base_get_gpu_props(&ctx);
    // The array begins at key 29, so key 32 is element 3. The mask keeps the value within 0 to 63,
    // which keeps the 64-bit shift below defined.
    uint32_t va_bits = gp->prop_29_54[32 - 29] & 63;   /* key 32: MMU features */
    uint64_t va_size = 1ull << va_bits;
    // The heap is the smaller of prop_12 and the address range. With 33 address bits the range is
    // 8 GiB, so a prop_12 of 12 GiB would be cut to 8 GiB and one of 4 GiB kept.
    pd->heapSize = gp->prop_12 < va_size ? gp->prop_12 : va_size;
    pd->deviceID = gp->prop_55;
    pd->maxWorkGroupSize = gp->prop_19;
    // The count is one less than the buffer size, which leaves a byte for the terminator.
    cutils_cstr_strncpy(pd->deviceName, sizeof(pd->deviceName), base_get_gpu_model_name(&ctx),
                        sizeof(pd->deviceName) - 1);
    pd->hwRevision = cmpbe_hw_rev_for_gpu(base_get_gpu_model_name(&ctx), gp->major_revision, gp->minor_revision);

    VkPhysicalDeviceProperties props;
    uint32_t digest[5];
    // Works from the partly filled record, so the device ID, name and work group size have to be
    // stored before this call. A limit that reads another field of the record needs that field set
    // earlier too.
    vkpp_properties(pd, &props, digest);
    pd->vendorID = props.vendorID;
    pd->deviceID2 = props.deviceID;
    memcpy(pd->pipelineCacheUUID, props.pipelineCacheUUID, VK_UUID_SIZE);

    // Each device gets its own copy, so the flag below can be added without touching the shared
    // constant table; the copy has to come first or it would overwrite the flag.
    for (uint32_t i = 0; i < VKP_MEMORY_TYPE_COUNT; ++i)
        pd->memoryTypes[i] = vkpp_memory_types[i];
    if (gp->prop_60 == VKPP_COHERENCY_MODE_SNOOPING)
        pd->memoryTypes[1].propertyFlags |= VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

    /* Sync files are offered only where the kernel makes timeline streams. */
    int32_t stream = BASE_FD_NONE;
    // Creating a stream serves purely as a test, and it is closed again at once. Failure does not
    // fail the probe, but the flag is then left as it was, so the caller has to pass in a record
    // where it is already 0.
    if (base_stream_create(&ctx, &stream, pd) == BASE_OK) {
        pd->syncFdSupported = 1;
        base_stream_close(&stream);
    }
    // Comes after the stream test, which still needs the context; from here on just the values
    // copied into the record remain.
    base_context_term(&ctx);
    return VK_SUCCESS;
}
