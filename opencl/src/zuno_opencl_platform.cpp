/* The one platform and its device list: the platform singleton made at load,
 * its GPU device made on first use, the extension strings, the base class's
 * device answers, and the platform and device entry points. */
#include <stdlib.h>
#include <string.h>

#include "osu/zuno_osu.h"
#include "opencl/src/zuno_opencl_priv.h"

/* Written at load and at unload only; read by every entry point. */
static zcl_platform *zclp_platform;
/* The available-device mask: 0 until known, then the same for the process. */
static uint32_t zclp_available_mask;

// Reached through the ops table set at load. The struct came from calloc, so free matches it, and
// the device has to be let go before the memory that points to it.
static void zclp_platform_delete(zcl_class_object *obj)
{
    zcl_platform *platform = CUTILS_CONTAINER_OF(obj, zcl_platform, obj);
    zcl_platform_destroy(platform);
    free(platform);
}

static const zcl_class_ops zclp_platform_ops = { zclp_platform_delete };

void zcl_platform_destroy(zcl_platform *platform)
{
    // The same static mutex guards device creation, so the pointer is not taken away while another
    // thread is setting it.
    pthread_mutex_t *mutex = osup_mutex_static_get(OSU_STATIC_MUTEX_OPENCL);
    osup_mutex_lock(mutex);
    zcl_device *device = platform->device;
    // The pointer is detached under the lock and released after it, so the device's teardown does
    // not run while the process-wide mutex is held. A second call finds null and does nothing.
    platform->device = nullptr;
    osup_mutex_unlock(mutex);
    if (device)
        zcl_device_release(device);
}

/* Unload: drops the reference the process held since load. */
static void zclp_platform_unload(void *user_data)
{
    ZUNO_UNUSED(user_data);
    // The exchange hands the pointer to one caller only, so the load-time reference is dropped
    // once. From here on zcl_platform_singleton returns null.
    zcl_platform *platform = __atomic_exchange_n(&zclp_platform, nullptr, __ATOMIC_ACQ_REL);
    if (platform)
        zcl_class_release(&platform->obj);
}

/* Load: the platform exists before any entry point runs (no device yet, no
 * thread, no device node opened). */
__attribute__((constructor)) static void zclp_platform_load(void)
{
    // The zeroed memory leaves the device pointer null, which is what marks the device as not yet
    // made. If the allocation fails, the singleton stays null and the entry points that need it
    // report out of host memory.
    zcl_platform *platform = static_cast<zcl_platform *>(calloc(1, sizeof(zcl_platform)));
    if (!platform)
        return;
    platform->obj.ops = &zclp_platform_ops;
    // This is the reference that zclp_platform_unload gives back.
    platform->obj.count = 1;
    zcl_handle_init(&platform->obj.handle, ZCL_TAG_PLATFORM);
    platform->profile = ZCL_PROFILE;
    platform->version = ZCL_PLATFORM_VERSION;
    platform->name = ZCL_PLATFORM_NAME;
    platform->vendor = ZCL_VENDOR;
    // Published last and with release order, so a thread that loads the pointer with acquire order
    // sees all the fields set above.
    __atomic_store_n(&zclp_platform, platform, __ATOMIC_RELEASE);
    osup_register_unload_callback(zclp_platform_unload, nullptr);
}

// Gives a borrowed pointer: no reference is taken. It is null when the load-time allocation failed
// and again after unload, so callers must check it.
zcl_platform *zcl_platform_singleton(void)
{
    return __atomic_load_n(&zclp_platform, __ATOMIC_ACQUIRE);
}

// Makes the device at most once, even when several threads make their first call together. A
// failure leaves the pointer null, so a later call tries again. Callers may read platform->device
// without the lock after this returns, because passing through the mutex makes the stored pointer
// visible to them.
uint32_t zcl_platform_create_device(zcl_platform *platform)
{
    pthread_mutex_t *mutex = osup_mutex_static_get(OSU_STATIC_MUTEX_OPENCL);
    uint32_t status = ZCL_OK;
    osup_mutex_lock(mutex);
    if (!platform->device) {
        platform->device = zcl_gpu_device_create();
        if (!platform->device)
            status = ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    osup_mutex_unlock(mutex);
    return status;
}

// Returns a platform that already has its device. Null stands for a missing platform as well as a
// failed device creation; the callers here report both as out of host memory.
zcl_platform *zcl_platform_get(void)
{
    zcl_platform *platform = zcl_platform_singleton();
    if (!platform || zcl_platform_create_device(platform) != ZCL_OK)
        return nullptr;
    return platform;
}

// Does not create the device, so the result is null before zcl_platform_create_device has
// succeeded. A non-null result carries a new reference that the caller gives back with
// zcl_device_release.
zcl_device *zcl_platform_retain_device(zcl_platform *platform)
{
    zcl_device *device = platform->device;
    if (device)
        zcl_class_retain(&device->obj);
    return device;
}

void zcl_device_release(zcl_device *device)
{
    zcl_class_release(&device->obj);
}

/* The device of an index (only index 0 exists). */
static zcl_device *zclp_platform_device(zcl_platform *platform, uint32_t index)
{
    // Callers loop over all 32 mask bits and rely on null for the indices that have no device.
    return index == 0 ? platform->device : nullptr;
}

uint32_t zcl_platform_available_devices(zcl_platform *platform, uint32_t *mask)
{
    uint32_t known = __atomic_load_n(&zclp_available_mask, __ATOMIC_ACQUIRE);
    // Zero means both "not known" and "not available", so an unavailable device is asked again on
    // each call, while a non-zero mask is kept. No lock is taken: threads that meet here at the
    // same time each ask the device and store their own answer.
    if (!known) {
        zcl_device *device = platform->device;
        if (!device)
            return ZCL_ERR_OUT_OF_HOST_MEMORY;
        bool available = false;
        uint32_t status = zcl_device_ops_of(device)->is_available(device, &available);
        // On this path and the one above, the caller's mask is not written.
        if (status != ZCL_OK)
            return status;
        // The bit position is the device's index, so index 0 gives mask 1.
        known = available ? 1u << device->index : 0;
        __atomic_store_n(&zclp_available_mask, known, __ATOMIC_RELEASE);
    }
    *mask = known;
    return ZCL_OK;
}

uint32_t zcl_platform_devices_of_type(zcl_platform *platform, uint32_t available, uint64_t type)
{
    uint32_t matches = 0;
    // Starts as true when the default was not asked for, and then only the type bits decide.
    // Otherwise the first available device matches whatever its type is, and later ones again need
    // a type bit in common.
    bool default_taken = !(type & CL_DEVICE_TYPE_DEFAULT);
    for (uint32_t index = 0; index < 32; ++index) {
        zcl_device *device = zclp_platform_device(platform, index);
        if (!(available & (1u << index)) || !device)
            continue;
        if (!default_taken || (device->type & type))
            matches |= 1u << index;
        // Set only after the availability check, so an absent device does not use up the default.
        default_taken = true;
    }
    return matches;
}

uint32_t zcl_get_platform_ids(cl_uint num_entries, cl_platform_id *platforms,
                              cl_uint *num_platforms)
{
    zcl_platform *platform = zcl_platform_singleton();
    if (!platform)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    uint32_t status = ZCL_OK;
    // A call that only asks for the number of platforms does not reach this and so does not create
    // the device.
    if (platforms && num_entries) {
        /* A platform whose device cannot be made is not handed out. */
        status = zcl_platform_create_device(platform);
        platforms[0] = status == ZCL_OK
                     ? static_cast<cl_platform_id>(zcl_class_handle(&platform->obj)) : nullptr;
    }
    // The count is 1 even if the device could not be made; that failure shows in the status and in
    // the null entry.
    if (num_platforms)
        *num_platforms = 1;
    return status;
}

uint32_t zcl_get_device_ids(zcl_platform *platform, uint64_t type, cl_uint num_entries,
                            cl_device_id *devices, cl_uint *num_devices)
{
    // A null platform selects the default one.
    if (!platform)
        platform = zcl_platform_get();
    // Calling the creation again after zcl_platform_get is harmless, as it does nothing once a
    // device exists; a platform passed in by handle may still lack one.
    if (!platform || zcl_platform_create_device(platform) != ZCL_OK)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    uint32_t available = 0;
    uint32_t status = zcl_platform_available_devices(platform, &available);
    if (status != ZCL_OK)
        return status;
    uint32_t matches = zcl_platform_devices_of_type(platform, available, type);
    cl_uint count = 0;
    for (uint32_t index = 0; index < 32; ++index) {
        if (!(matches & (1u << index)))
            continue;
        // Writes no more than num_entries handles, but count goes on past that, so num_devices
        // reports the full number of matches.
        if (devices && count < num_entries)
            devices[count] = static_cast<cl_device_id>(
                zcl_class_handle(&zclp_platform_device(platform, index)->obj));
        ++count;
    }
    if (num_devices)
        *num_devices = count;
    // When nothing matches, num_devices has already been set to 0 and the error tells the caller
    // why.
    return count ? ZCL_OK : ZCL_ERR_DEVICE_NOT_FOUND;
}

/* ---- Extension strings ---- */

#define ZCL_EXTENSION(bit, name) #name,
// The table is built from the names alone and the bit argument is dropped, so an entry's position
// in the .def file has to equal its bit number.
static const char *const zclp_extension_names[] = {
#include "opencl/src/zuno_opencl_extensions.def"
};
#undef ZCL_EXTENSION
// Catches an added or removed entry, but not two entries in the wrong order.
static_assert(ARRAY_SIZE(zclp_extension_names) == ZCL_EXTENSION_COUNT, "30 extensions");

const char *zcl_extension_name(uint32_t bit)
{
    return bit < ZCL_EXTENSION_COUNT ? zclp_extension_names[bit] : nullptr;
}

// Each name counts with one extra byte, a space after it, and the last of these spaces is where
// the terminator goes. Names of 10 and 12 characters need 11 + 13 = 24 bytes. An empty mask still
// needs 1 byte for the terminator.
size_t zcl_extension_string_length(uint32_t mask)
{
    size_t length = 0;
    for (uint32_t bit = 0; bit < ZCL_EXTENSION_COUNT; ++bit)
        if (mask & (1u << bit))
            length += strlen(zclp_extension_names[bit]) + 1;
    return length ? length : 1;
}

void zcl_extension_string_write(uint32_t mask, char *buffer, size_t size)
{
    // Without this, the terminator at the end would be written into a buffer that has no room.
    if (size == 0)
        return;
    size_t used = 0;
    for (uint32_t bit = 0; bit < ZCL_EXTENSION_COUNT; ++bit) {
        if (!(mask & (1u << bit)))
            continue;
        size_t n = strlen(zclp_extension_names[bit]);
        // Only whole names are written, each with room for the byte after it. With 20 bytes and
        // names of 10 and 12 characters, the first uses 11, the second would need 24 in all, and
        // the result is the first name alone.
        if (used + n + 1 > size)
            break;
        memcpy(buffer + used, zclp_extension_names[bit], n);
        buffer[used + n] = ' ';
        used += n + 1;
    }
    /* The last separator becomes the terminator. */
    buffer[used ? used - 1 : 0] = '\0';
}

static uint32_t zclp_extension_copy(uint32_t mask, size_t size, void *value, size_t *size_ret)
{
    size_t length = zcl_extension_string_length(mask);
    if (value) {
        // A short buffer is refused before anything is written, and size_ret is then left alone. A
        // null value skips the check, so a caller can ask for the length first.
        if (size < length)
            return ZCL_ERR_INVALID_VALUE;
        // Passes the exact length, not the caller's size; bytes of the buffer past the terminator
        // are not touched.
        zcl_extension_string_write(mask, static_cast<char *>(value), length);
    }
    if (size_ret)
        *size_ret = length;
    return ZCL_OK;
}

/* ---- Platform queries ---- */

static uint32_t zclp_string_copy(const char *text, size_t size, void *value, size_t *size_ret)
{
    // The extra byte makes the reported size include the terminator.
    return zcl_info_copy(text, strlen(text) + 1, size, value, size_ret);
}

uint32_t zcl_platform_get_info(zcl_platform *platform, cl_platform_info name, size_t size,
                               void *value, size_t *size_ret)
{
    if (!platform)
        platform = zcl_platform_get();
    // Needed for a platform given by handle too, since the extension query below reads its device.
    if (!platform || zcl_platform_create_device(platform) != ZCL_OK)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    switch (name) {
    case CL_PLATFORM_PROFILE: return zclp_string_copy(platform->profile, size, value, size_ret);
    case CL_PLATFORM_VERSION: return zclp_string_copy(platform->version, size, value, size_ret);
    case CL_PLATFORM_NAME: return zclp_string_copy(platform->name, size, value, size_ret);
    case CL_PLATFORM_VENDOR: return zclp_string_copy(platform->vendor, size, value, size_ret);
    // Both names are answered with the vendor string.
    case 0x905:
    case CL_PLATFORM_ICD_SUFFIX_KHR:
        return zclp_string_copy(platform->vendor, size, value, size_ret);
    case CL_PLATFORM_EXTENSIONS: {
        uint32_t available = 0;
        uint32_t status = zcl_platform_available_devices(platform, &available);
        if (status != ZCL_OK)
            return status;
        // The starting value stands only if no device is available; the first available one
        // replaces it.
        uint32_t mask = ZCL_EXTENSION_MASK_ALL;
        bool any = false;
        for (uint32_t index = 0; index < 32; ++index) {
            zcl_device *device = zclp_platform_device(platform, index);
            if (device && (available & (1u << index))) {
                const uint32_t offered = zcl_device_extensions(device);
                // The platform lists what all its available devices offer, so a second device
                // could only take bits away: 0b0111 and 0b0101 would give 0b0101.
                mask = any ? mask & offered : offered;
                any = true;
            }
        }
        return zclp_extension_copy(mask, size, value, size_ret);
    }
    default:
        return ZCL_ERR_INVALID_VALUE;
    }
}

/* ---- Device queries the base class answers ---- */

static uint32_t zclp_u32(uint32_t v, size_t size, void *value, size_t *size_ret)
{
    return zcl_info_copy(&v, sizeof(v), size, value, size_ret);
}
// OpenCL bit-field answers such as the device type and the queue properties are 64 bits wide, so
// they must not go through zclp_u32.
static uint32_t zclp_u64(uint64_t v, size_t size, void *value, size_t *size_ret)
{
    return zcl_info_copy(&v, sizeof(v), size, value, size_ret);
}
static uint32_t zclp_size(uint64_t v, size_t size, void *value, size_t *size_ret)
{
    // OpenCL declares these answers as size_t, so the copied size follows the width of size_t in
    // the process, not the 64 bits of the argument.
    size_t s = (size_t)v;
    return zcl_info_copy(&s, sizeof(s), size, value, size_ret);
}
/* `n` zero bytes (no parent device, no partition). */
static uint32_t zclp_zeros(size_t n, size_t size, void *value, size_t *size_ret)
{
    // Eight bytes are enough for the callers, which ask for one handle or one partition property;
    // a larger n would read past the array.
    static const uint8_t zeros[8] = {};
    return zcl_info_copy(zeros, n, size, value, size_ret);
}

/* An answer of the device class converted by `convert` (a u32 answer). */
static uint32_t zclp_converted_u32(zcl_device *device, uint32_t entry, cl_uint (*convert)(uint32_t),
                                   size_t size, void *value, size_t *size_ret)
{
    uint32_t raw = 0;
    // The raw answer goes into a local first, because the class uses its own values and they must
    // be converted before the caller sees them. The caller's size is checked only when the
    // converted value is copied out.
    uint32_t status = zcl_device_ops_of(device)->get_info(device, entry, sizeof(raw), &raw, nullptr);
    if (status != ZCL_OK)
        return status;
    return zclp_u32(convert(raw), size, value, size_ret);
}

// Answers what the base class knows and passes the rest to the device class. A case either returns
// or breaks out of the switch, and each break ends at the get_info call on the last line. The
// entry is a small offset, not a CL name, as clGetDeviceInfo passes it.
uint32_t zcl_device_get_info(zcl_device *device, uint32_t entry, size_t size, void *value,
                             size_t *size_ret)
{
    const zcl_device_ops *ops = zcl_device_ops_of(device);
    bool fp64 = device->extension_mask & (1u << ZCL_EXT_FP64);
    bool fp16 = device->extension_mask & (1u << ZCL_EXT_FP16);
    // Turns the offset back into the CL name so that the cases can use the standard constants; the
    // SVM query has an entry of its own and is mapped separately.
    uint32_t name = entry == ZCL_DEVICE_INFO_SVM_ENTRY ? ZCL_DEVICE_SVM_CAPABILITIES_QXR
                                                       : 0x1000 + entry;
    switch (name) {
    case CL_DEVICE_TYPE: return zclp_u64(device->type, size, value, size_ret);
    case CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS:
        return zclp_u32(device->max_work_item_dimensions, size, value, size_ret);
    case CL_DEVICE_PREFERRED_VECTOR_WIDTH_DOUBLE:
    case CL_DEVICE_NATIVE_VECTOR_WIDTH_DOUBLE:
        // OpenCL wants a width of 0 when doubles are not supported. With the extension present,
        // the device class gives the real width.
        if (!fp64)
            return zclp_u32(0, size, value, size_ret);
        break;
    case CL_DEVICE_ADDRESS_BITS: return zclp_u32(device->address_bits, size, value, size_ret);
    case CL_DEVICE_MAX_READ_IMAGE_ARGS:
        return zclp_u32(device->max_read_image_args, size, value, size_ret);
    case CL_DEVICE_MAX_WRITE_IMAGE_ARGS:
        return zclp_u32(device->max_write_image_args, size, value, size_ret);
    case CL_DEVICE_IMAGE2D_MAX_WIDTH: return zclp_size(device->image2d_max_width, size, value, size_ret);
    case CL_DEVICE_IMAGE2D_MAX_HEIGHT: return zclp_size(device->image2d_max_height, size, value, size_ret);
    case CL_DEVICE_IMAGE3D_MAX_WIDTH: return zclp_size(device->image3d_max_width, size, value, size_ret);
    case CL_DEVICE_IMAGE3D_MAX_HEIGHT: return zclp_size(device->image3d_max_height, size, value, size_ret);
    case CL_DEVICE_IMAGE3D_MAX_DEPTH: return zclp_size(device->image3d_max_depth, size, value, size_ret);
    case CL_DEVICE_IMAGE_SUPPORT:
        // Images are reported only when the device has the feature and the driver was built with
        // them.
        return zclp_u32((device->feature_flags & 1) && zcl_images_built, size, value, size_ret);
    case CL_DEVICE_MAX_SAMPLERS: return zclp_u32(device->max_samplers, size, value, size_ret);
    case CL_DEVICE_MEM_BASE_ADDR_ALIGN:
        return zclp_u32(device->mem_base_addr_align, size, value, size_ret);
    case CL_DEVICE_GLOBAL_MEM_CACHE_TYPE:
        return zclp_converted_u32(device, entry, zcl_to_cl_cache_type, size, value, size_ret);
    case CL_DEVICE_LOCAL_MEM_TYPE:
        return zclp_converted_u32(device, entry, zcl_to_cl_local_mem_type, size, value, size_ret);
    case CL_DEVICE_QUEUE_PROPERTIES:
        return zclp_u64(device->host_queue_properties, size, value, size_ret);
    case CL_DEVICE_EXTENSIONS: return zclp_extension_copy(zcl_device_extensions(device), size, value, size_ret);
    case CL_DEVICE_PLATFORM: {
        zcl_platform *platform = zcl_platform_singleton();
        if (!platform)
            return ZCL_ERR_OUT_OF_HOST_MEMORY;
        // The same handle that clGetPlatformIDs returns, so an application can compare the two.
        cl_platform_id handle = static_cast<cl_platform_id>(zcl_class_handle(&platform->obj));
        return zcl_info_copy(&handle, sizeof(handle), size, value, size_ret);
    }
    case CL_DEVICE_DOUBLE_FP_CONFIG:
        // A configuration of 0 is how OpenCL says that the precision is not supported.
        if (!fp64)
            return zclp_u64(0, size, value, size_ret);
        break;
    case CL_DEVICE_HALF_FP_CONFIG:
        if (!fp16)
            return zclp_u64(0, size, value, size_ret);
        break;
    case CL_DEVICE_PREFERRED_VECTOR_WIDTH_HALF:
    case CL_DEVICE_NATIVE_VECTOR_WIDTH_HALF:
        if (!fp16)
            return zclp_u32(0, size, value, size_ret);
        break;
    case CL_DEVICE_BUILT_IN_KERNELS: return zclp_string_copy("", size, value, size_ret);
    case CL_DEVICE_IMAGE_MAX_BUFFER_SIZE:
        return zclp_size(device->image_max_buffer_size, size, value, size_ret);
    case CL_DEVICE_IMAGE_MAX_ARRAY_SIZE:
        return zclp_size(device->image_max_array_size, size, value, size_ret);
    // A null parent marks a root device.
    case CL_DEVICE_PARENT_DEVICE: return zclp_zeros(sizeof(cl_device_id), size, value, size_ret);
    case CL_DEVICE_PARTITION_PROPERTIES:
    case CL_DEVICE_PARTITION_TYPE:
        // One zero property means that no way of partitioning is supported, in line with the
        // sub-device count of 0 below and with clCreateSubDevices.
        return zclp_zeros(sizeof(cl_device_partition_property), size, value, size_ret);
    case CL_DEVICE_PARTITION_MAX_SUB_DEVICES: return zclp_u32(0, size, value, size_ret);
    case CL_DEVICE_PARTITION_AFFINITY_DOMAIN: return zclp_u64(0, size, value, size_ret);
    // Root devices report a fixed 1, since the retain and release entry points do not count.
    case CL_DEVICE_REFERENCE_COUNT: return zclp_u32(1, size, value, size_ret);
    case CL_DEVICE_PREFERRED_INTEROP_USER_SYNC: return zclp_u32(0, size, value, size_ret);
    case CL_DEVICE_PRINTF_BUFFER_SIZE: return zclp_size(0x100000, size, value, size_ret);
    case CL_DEVICE_IMAGE_PITCH_ALIGNMENT:
        return zclp_u32(device->image_pitch_alignment, size, value, size_ret);
    case CL_DEVICE_IMAGE_BASE_ADDRESS_ALIGNMENT:
        return zclp_u32(device->image_base_address_alignment, size, value, size_ret);
    case CL_DEVICE_MAX_READ_WRITE_IMAGE_ARGS:
        return zclp_u32(device->max_read_write_image_args, size, value, size_ret);
    /* On-device queues are reported as absent until kernels can enqueue. */
    case CL_DEVICE_QUEUE_ON_DEVICE_PROPERTIES:
        return zclp_u64(zcl_device_queues_built ? device->device_queue_properties : 0, size, value,
                        size_ret);
    // The sizes, the queue count and the event count follow the same switch as the properties, so
    // an application does not see limits for queues it cannot create.
    case CL_DEVICE_QUEUE_ON_DEVICE_PREFERRED_SIZE:
        return zclp_u32(zcl_device_queues_built ? device->device_queue_preferred_size : 0, size,
                        value, size_ret);
    case CL_DEVICE_QUEUE_ON_DEVICE_MAX_SIZE:
        return zclp_u32(zcl_device_queues_built ? device->device_queue_max_size : 0, size, value,
                        size_ret);
    case CL_DEVICE_MAX_ON_DEVICE_QUEUES:
        return zclp_u32(zcl_device_queues_built ? device->max_device_queues : 0, size, value,
                        size_ret);
    case CL_DEVICE_MAX_ON_DEVICE_EVENTS:
        return zclp_u32(zcl_device_queues_built ? 1024 : 0, size, value, size_ret);
    case CL_DEVICE_GLOBAL_VARIABLE_PREFERRED_TOTAL_SIZE: return zclp_size(0, size, value, size_ret);
    case CL_DEVICE_MAX_PIPE_ARGS: return zclp_u32(device->max_pipe_args, size, value, size_ret);
    case CL_DEVICE_PIPE_MAX_ACTIVE_RESERVATIONS:
        return zclp_u32(device->pipe_max_active_reservations, size, value, size_ret);
    case CL_DEVICE_PIPE_MAX_PACKET_SIZE:
        return zclp_u32(device->pipe_max_packet_size, size, value, size_ret);
    case CL_DEVICE_PREFERRED_PLATFORM_ATOMIC_ALIGNMENT:
    case CL_DEVICE_PREFERRED_GLOBAL_ATOMIC_ALIGNMENT:
    case CL_DEVICE_PREFERRED_LOCAL_ATOMIC_ALIGNMENT:
        // Zero tells the application that the natural alignment of the atomic type is the
        // preferred one.
        return zclp_u32(0, size, value, size_ret);
    default:
        break;
    }
    // Also reached by the fp64 and fp16 cases when the extension is present. The class gets the
    // offset it was given, not the rebuilt name.
    return ops->get_info(device, entry, size, value, size_ret);
}

/* ---- Entry points ---- */

static cl_int zclp_get_platform_ids(cl_uint num_entries, cl_platform_id *platforms,
                                    cl_uint *num_platforms)
{
    // Refuses an array with no room as well as a call that asks for nothing; at least one output
    // must be usable.
    if ((platforms && num_entries == 0) || (!platforms && !num_platforms))
        return CL_INVALID_VALUE;
    return zcl_status_to_cl_error(zcl_get_platform_ids(num_entries, platforms, num_platforms));
}

ZUNO_EXPORT cl_int CL_API_CALL clGetPlatformIDs(cl_uint num_entries, cl_platform_id *platforms,
                                                cl_uint *num_platforms)
{
    return zclp_get_platform_ids(num_entries, platforms, num_platforms);
}

ZUNO_EXPORT cl_int CL_API_CALL clIcdGetPlatformIDsKHR(cl_uint num_entries,
                                                      cl_platform_id *platforms,
                                                      cl_uint *num_platforms)
{
    // The ICD loader finds the driver's platforms through this entry point, so it has to give the
    // same answer as clGetPlatformIDs.
    return zclp_get_platform_ids(num_entries, platforms, num_platforms);
}

/* The platform a handle names, or null for a null handle (the callee picks
 * the default); false when the handle is not a platform's. */
static bool zclp_platform_from_handle(cl_platform_id platform, zcl_platform **out)
{
    // Leaves *out untouched, so callers must set it to null beforehand, as both do here.
    if (!platform)
        return true;
    // The tag check turns away handles of other classes, such as a device handle passed as a
    // platform.
    zcl_class_object *obj = zcl_class_from_handle(platform, ZCL_TAG_PLATFORM);
    if (!obj)
        return false;
    *out = CUTILS_CONTAINER_OF(obj, zcl_platform, obj);
    return true;
}

ZUNO_EXPORT cl_int CL_API_CALL clGetPlatformInfo(cl_platform_id platform, cl_platform_info param_name,
                                                 size_t param_value_size, void *param_value,
                                                 size_t *param_value_size_ret)
{
    zcl_platform *p = nullptr;
    if (!zclp_platform_from_handle(platform, &p))
        return CL_INVALID_PLATFORM;
    return zcl_status_to_cl_error(zcl_platform_get_info(p, param_name, param_value_size,
                                                        param_value, param_value_size_ret));
}

ZUNO_EXPORT cl_int CL_API_CALL clGetDeviceIDs(cl_platform_id platform, cl_device_type device_type,
                                              cl_uint num_entries, cl_device_id *devices,
                                              cl_uint *num_devices)
{
    zcl_platform *p = nullptr;
    if (!zclp_platform_from_handle(platform, &p))
        return CL_INVALID_PLATFORM;
    // The mask covers the five defined type bits, default to custom. CL_DEVICE_TYPE_ALL has them
    // all set and passes, while 0 or a value such as 0x20 is refused. The platform handle is
    // checked first, so a bad one wins over a bad type.
    if (!(device_type & 0x1F))
        return CL_INVALID_DEVICE_TYPE;
    if ((devices && num_entries == 0) || (!devices && !num_devices))
        return CL_INVALID_VALUE;
    return zcl_status_to_cl_error(
        zcl_get_device_ids(p, device_type, num_entries, devices, num_devices));
}

ZUNO_EXPORT cl_int CL_API_CALL clGetDeviceInfo(cl_device_id device, cl_device_info param_name,
                                               size_t param_value_size, void *param_value,
                                               size_t *param_value_size_ret)
{
    zcl_class_object *obj = zcl_class_from_handle(device, ZCL_TAG_DEVICE);
    if (!obj)
        return CL_INVALID_DEVICE;
    uint32_t entry;
    // Tested before the range so that this name always maps to its own entry and is not turned
    // into an offset.
    if (param_name == ZCL_DEVICE_SVM_CAPABILITIES_QXR)
        entry = ZCL_DEVICE_INFO_SVM_ENTRY;
    else if (param_name >= CL_DEVICE_TYPE && param_name <= CL_DEVICE_PREFERRED_LOCAL_ATOMIC_ALIGNMENT)
        entry = param_name - CL_DEVICE_TYPE;
    else
        return CL_INVALID_VALUE;
    return zcl_status_to_cl_error(zcl_device_get_info(zcl_device_from(obj), entry, param_value_size,
                                                      param_value, param_value_size_ret));
}

/* The device cannot be partitioned: a valid device is an invalid value. */
ZUNO_EXPORT cl_int CL_API_CALL clCreateSubDevices(cl_device_id in_device,
                                                  const cl_device_partition_property *properties,
                                                  cl_uint num_devices, cl_device_id *out_devices,
                                                  cl_uint *num_devices_ret)
{
    ZUNO_UNUSED(properties);
    ZUNO_UNUSED(num_devices);
    ZUNO_UNUSED(out_devices);
    ZUNO_UNUSED(num_devices_ret);
    return zcl_class_from_handle(in_device, ZCL_TAG_DEVICE) ? CL_INVALID_VALUE : CL_INVALID_DEVICE;
}

/* Root devices live as long as the platform: retain and release only check. */
ZUNO_EXPORT cl_int CL_API_CALL clRetainDevice(cl_device_id device)
{
    return zcl_class_from_handle(device, ZCL_TAG_DEVICE) ? CL_SUCCESS : CL_INVALID_DEVICE;
}

ZUNO_EXPORT cl_int CL_API_CALL clReleaseDevice(cl_device_id device)
{
    // No count changes, so unbalanced retain and release calls have no effect on the device's
    // lifetime.
    return zcl_class_from_handle(device, ZCL_TAG_DEVICE) ? CL_SUCCESS : CL_INVALID_DEVICE;
}
