/* What the OpenCL runtime's files share.
 *
 * Lock order, outermost first: the common-context singleton's static mutex
 * (the OPENCL row runs under it); the runtime's process-wide mutex (static
 * mutex OSU_STATIC_MUTEX_OPENCL: device creation, platform teardown, the
 * queue-operations object's count); nothing is taken under that one.
 * Apart: the module mutex of a common context's OpenCL area (compiler
 * context and context count) and a context's per-device mutex (its default
 * device queue) are leaves; command-marshalling locks are taken inside
 * cmar_* calls only. */
#ifndef ZUNO_OPENCL_PRIV_H
#define ZUNO_OPENCL_PRIV_H

#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_0_APIS
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#define CL_USE_DEPRECATED_OPENCL_2_0_APIS
#define CL_USE_DEPRECATED_OPENCL_2_1_APIS
#define CL_USE_DEPRECATED_OPENCL_2_2_APIS
#include <CL/cl.h>
#include <CL/cl_egl.h>
#include <CL/cl_ext.h>
#include <CL/cl_gl.h>
#include <CL/cl_icd.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "cutils/cstr/zuno_cutils_cstr.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "cutils/list/zuno_cutils_list.h"
#include "cutils/zuno_cutils_defs.h"
#include "opencl/zuno_opencl.h"

/* ---- Internal statuses the runtime's files name ---- */
enum {
    ZCL_OK = 0,
    ZCL_ERR_OUT_OF_HOST_MEMORY = 2,
    ZCL_ERR_OVERFLOW = 3,
    ZCL_ERR_OUT_OF_RESOURCES = 1,
    ZCL_ERR_DEVICE_NOT_FOUND = 6,
    ZCL_ERR_MEM_ALLOCATION_FAILURE = 9,
    ZCL_ERR_PROFILING_INFO_NOT_AVAILABLE = 10,
    ZCL_ERR_EXEC_STATUS_ERROR_FOR_EVENTS = 17,
    ZCL_ERR_UNSUPPORTED = 13,
    ZCL_ERR_INVALID_VALUE = 18,
    ZCL_ERR_INVALID_CONTEXT = 22,
    ZCL_ERR_INVALID_BINARY = 31,
    ZCL_ERR_INVALID_PROGRAM = 33,
    ZCL_ERR_INVALID_PROGRAM_EXECUTABLE = 34,
    ZCL_ERR_INVALID_QUEUE_PROPERTIES = 23,
    ZCL_ERR_INVALID_COMMAND_QUEUE = 24,
    ZCL_ERR_INVALID_MEM_OBJECT = 26,
    ZCL_ERR_INVALID_EVENT = 47,
    ZCL_ERR_INVALID_OPERATION = 48,
    ZCL_ERR_INVALID_PROPERTY = 53,
    ZCL_ERR_INVALID_GL_SHAREGROUP = 54,
    ZCL_ERR_INVALID_EGL_OBJECT = 55,
    ZCL_STATUS_COUNT = 61,
};

/* ---- Handles ---- */

/* Object kinds, the tag word of every handle. */
enum zcl_tag : uint32_t {
    ZCL_TAG_PLATFORM = 11,
    ZCL_TAG_DEVICE = 22,
    ZCL_TAG_CONTEXT = 33,
    ZCL_TAG_QUEUE = 44,
    ZCL_TAG_MEM = 55,
    ZCL_TAG_PROGRAM = 66,
    ZCL_TAG_KERNEL = 77,
    ZCL_TAG_EVENT = 88,
    ZCL_TAG_SAMPLER = 99,
};

/* The part of a handle every object has: the ICD loader reads the dispatch
 * pointer at the handle's address. */
struct zcl_handle {
    const cl_icd_dispatch *dispatch;
    uint32_t tag;
};

/* The head of header-first objects (contexts, memory objects, events): the
 * handle is the record's address. */
struct zcl_object_header {
    const cl_icd_dispatch *dispatch;
    uint32_t tag;
    zcl_object_header *parent; /* the owning context (one reference); null for a context */
    cutils_refcount ref;       /* count 0 once released: the handle is dead */
};
static_assert(offsetof(zcl_object_header, dispatch) == 0, "the loader reads the dispatch first");
static_assert(offsetof(zcl_object_header, tag) == offsetof(zcl_handle, tag), "one tag place");

struct zcl_class_object;
/* Operations every class object has. */
struct zcl_class_ops {
    void (*destroy)(zcl_class_object *obj); /* deletes the instance */
};

/* The head of class objects (platform, device, queue, program, kernel,
 * sampler): operations and count lead, the handle follows, so the instance is
 * found from a handle by one fixed displacement. */
struct zcl_class_object {
    const zcl_class_ops *ops;
    uint32_t count;
    zcl_handle handle;
};
#define ZCL_CLASS_DISPLACEMENT offsetof(zcl_class_object, handle)

/* The one dispatch table every handle points at (the loader's full length). */
extern const cl_icd_dispatch zcl_dispatch;
/* Whether every entry point of images and samplers is built: the device
 * reports image support only then. */
extern const bool zcl_images_built;
/* The same for the other capabilities the device reports only once they
 * work: shared virtual memory (the core functions and the QXR extension's),
 * EGL images, memory import, and on-device queues (which need device-side
 * enqueue in the kernel compiler; nothing builds it yet). */
extern const bool zcl_svm_built;
extern const bool zcl_qxr_svm_built;
extern const bool zcl_egl_images_built;
extern const bool zcl_memory_import_built;
extern const bool zcl_device_queues_built;
#define ZCL_DISPATCH_SLOTS (sizeof(cl_icd_dispatch) / sizeof(void (*)(void)))

/* The instance behind a class-object handle of kind `tag`, or null when the
 * handle is null, stands for no instance or has another tag. */
zcl_class_object *zcl_class_from_handle(const void *handle, uint32_t tag);
/* The handle of a class object (its dispatch field's address). */
static inline void *zcl_class_handle(zcl_class_object *obj) { return &obj->handle; }
/* Valid header-first handle: non-null, live (count non-zero) and of `tag`. */
bool zcl_header_valid(const void *handle, uint32_t tag);
/* The CL error of an invalid handle of kind `tag`. */
cl_int zcl_invalid_handle_error(uint32_t tag);

/* ---- Runtime object helpers ---- */

/* Writes the dispatch-table pointer and the tag. */
void zcl_handle_init(zcl_handle *handle, uint32_t tag);
/* Initialises a header-first object's head: count 1, the destroy callback,
 * and a reference on `parent` when one is given. */
void zcl_ctx_ref_init(zcl_object_header *header, uint32_t tag,
                      void (*destroy)(cutils_refcount *ref), zcl_object_header *parent);
/* Retain and release of header-first objects: `dead_status` when the count
 * already reads 0 (the object is gone), else 0; the release that reaches 0
 * calls the destroy callback after a full barrier. */
uint32_t zcl_header_retain(zcl_object_header *header, uint32_t dead_status);
uint32_t zcl_header_release(zcl_object_header *header, uint32_t dead_status);
/* Retain and release of class objects; the release that reaches 0 destroys. */
void zcl_class_retain(zcl_class_object *obj);
void zcl_class_release(zcl_class_object *obj);
/* The same for class objects whose handles die with their count (command
 * queues): `dead_status` when the count already reads 0, else 0. */
uint32_t zcl_class_retain_live(zcl_class_object *obj, uint32_t dead_status);
uint32_t zcl_class_release_live(zcl_class_object *obj, uint32_t dead_status);
/* *out = a * b and 0, or ZCL_ERR_OVERFLOW when the product needs more than
 * 64 bits (*out untouched). */
uint32_t zcl_mul_checked(uint64_t *out, uint64_t a, uint64_t b);
/* Operation-table fillers: nothing to release (callers compare an entry with
 * it and skip the call), and an operation a class cannot do (status 13). */
void *zcl_noop_op(void *arg);
uint32_t zcl_unsupported_op(void);

/* ---- Entry-point frame ---- */

/* The function named exactly `name` among the extension functions, or null. */
void *zcl_get_extension_function(const char *name);

/* The context-notification callback and its gate; contexts embed one. */
typedef void(CL_CALLBACK *zcl_notify_fn)(const char *errinfo, const void *private_info,
                                         size_t cb, void *user_data);
enum {
    ZCL_LOG_ERROR = 0,
    ZCL_LOG_WARNING = 1,
    ZCL_LOG_PERFORMANCE = 2,
    ZCL_LOG_INFO = 3,
};
struct zcl_notifier {
    zcl_notify_fn notify; /* or null: nothing is sent */
    void *user_data;
    uint32_t level;       /* atomic; the highest level sent (1 at creation) */
};
/* Sends "<level>::<short name>:<message>" to the callback when the level is
 * admitted; a message that cannot be formatted is dropped. */
void zcl_context_log(zcl_notifier *notifier, uint32_t level, const char *short_name,
                     const char *format, ...) CUTILS_PRINTF(4, 5);
/* Sends "<level>:::<text>" (an empty short name) under the same gate. */
void zcl_context_log_text(zcl_notifier *notifier, uint32_t level, const char *text);

/* Event wait-list check: 0, CL_INVALID_EVENT_WAIT_LIST or CL_INVALID_CONTEXT.
 * `context` may be null (the first event's context is the reference). */
cl_int zcl_check_event_wait_list(cl_uint count, const cl_event *list, const void *context);
/* Enumerant checks: true when valid; the internal value is written. */
bool zcl_check_addressing_mode(cl_uint mode, uint32_t *internal);
bool zcl_check_filter_mode(cl_uint mode, uint32_t *internal);
/* Map flags: false when invalid; flags 0 become read and write. */
bool zcl_check_map_flags(cl_map_flags *flags);

/* Info queries' copy-out: status 18 when `value` is given and `size` is
 * smaller than `n` (nothing written); else the bytes are copied, and `n` is
 * reported through `size_ret` when given. */
uint32_t zcl_info_copy(const void *src, size_t n, size_t size, void *value, size_t *size_ret);

/* Conversions of internal values to CL values for the info queries. */
static inline cl_uint zcl_to_cl_arg_address_qualifier(uint32_t q)
{
    return q == 1 ? CL_KERNEL_ARG_ADDRESS_GLOBAL : q == 2 ? CL_KERNEL_ARG_ADDRESS_CONSTANT
         : q == 3 ? CL_KERNEL_ARG_ADDRESS_LOCAL : CL_KERNEL_ARG_ADDRESS_PRIVATE;
}
static inline cl_uint zcl_to_cl_arg_access_qualifier(uint32_t q) { return q + 0x11A0; }
static inline uint64_t zcl_to_cl_arg_type_qualifier(uint64_t q) { return q; }
static inline uint64_t zcl_to_cl_queue_properties(uint64_t p) { return p; }
static inline uint64_t zcl_to_cl_svm_capabilities(uint64_t c) { return c; }
static inline cl_uint zcl_to_cl_cache_type(uint32_t t) { return t; }
static inline uint64_t zcl_to_cl_mem_flags(uint64_t f) { return f & 0x13FF; }
static inline cl_uint zcl_to_cl_local_mem_type(uint32_t t) { return t + 1; }
static inline cl_uint zcl_to_cl_channel_order(uint32_t o) { return o + 0x10B0; }
static inline cl_uint zcl_to_cl_channel_type(uint32_t t) { return t + 0x10D0; }
static inline cl_image_format zcl_to_cl_image_format(uint32_t order, uint32_t type)
{
    return cl_image_format{ zcl_to_cl_channel_order(order), zcl_to_cl_channel_type(type) };
}
static inline cl_uint zcl_to_cl_mem_object_type(uint32_t t) { return t + 0x10F0; }
static inline cl_uint zcl_to_cl_addressing_mode(uint32_t m) { return m + 0x1130; }
static inline cl_uint zcl_to_cl_filter_mode(uint32_t m) { return m + 0x1140; }
static inline cl_uint zcl_to_cl_command_type(uint32_t c)
{
    return c == 30 ? CL_COMMAND_ACQUIRE_EGL_OBJECTS_KHR
         : c == 31 ? CL_COMMAND_RELEASE_EGL_OBJECTS_KHR : 0x11F0 + c;
}
static inline cl_int zcl_to_cl_build_status(int32_t s) { return -s; }
static inline cl_uint zcl_to_cl_binary_type(uint32_t t)
{
    return t == 1 ? CL_PROGRAM_BINARY_TYPE_COMPILED_OBJECT : t == 2 ? CL_PROGRAM_BINARY_TYPE_LIBRARY
         : t == 3 ? CL_PROGRAM_BINARY_TYPE_EXECUTABLE : CL_PROGRAM_BINARY_TYPE_NONE;
}

/* ---- Platform and devices ---- */

#define ZCL_VERSION_SUFFIX "v1.v13a0-01rel0.8747z14uzu16za21da2d2ov252i4vo5r"
#define ZCL_PLATFORM_VERSION "OpenCL 2.0 " ZCL_VERSION_SUFFIX
#define ZCL_OPENCL_C_VERSION "OpenCL C 2.0 " ZCL_VERSION_SUFFIX
#define ZCL_PROFILE "FULL_PROFILE"
#define ZCL_PLATFORM_NAME "QXR Platform"
#define ZCL_VENDOR "QXR"

/* The SVM-capabilities query of the shared-virtual-memory extension. */
#define ZCL_DEVICE_SVM_CAPABILITIES_QXR 0x40B6
/* Device-info entries: CL name - 0x1000 for 0x1000 .. 0x105A, and 92. */
#define ZCL_DEVICE_INFO_ENTRIES 93
#define ZCL_DEVICE_INFO_SVM_ENTRY 92

/* Extensions: bit n of a mask names row n of the extension table. */
#define ZCL_EXTENSION_COUNT 30
#define ZCL_EXTENSION_MASK_ALL 0x3FFFFFFFu
#define ZCL_GPU_EXTENSION_MASK 0x47E3FBFu
enum {
    ZCL_EXT_FP64 = 6,
    ZCL_EXT_FP16 = 9,
    ZCL_EXT_EGL_IMAGE = 11,
    ZCL_EXT_SUBGROUPS = 14,
    ZCL_EXT_IMPORT_MEMORY = 22,
    ZCL_EXT_IMPORT_MEMORY_DMA_BUF = 23,
    ZCL_EXT_IMPORT_MEMORY_HOST = 24,
    ZCL_EXT_IMPORT_MEMORY_PROTECTED = 25,
    ZCL_EXT_SHARED_VIRTUAL_MEMORY = 26,
};

struct zcl_device;

struct zcl_platform {
    zcl_class_object obj; /* tag 11 */
    const char *profile;
    const char *version;
    const char *name;
    const char *vendor;
    zcl_device *device;   /* device 0, made on first use; one reference */
};

/* Operations of a device class, after the class-object ones. */
struct zcl_device_ops {
    zcl_class_ops base;
    /* 0 with *available set, or a status. */
    uint32_t (*is_available)(zcl_device *device, bool *available);
    /* The answers that depend on the device class, by info entry. */
    uint32_t (*get_info)(zcl_device *device, uint32_t entry, size_t size, void *value,
                         size_t *size_ret);
    uint32_t (*max_work_group_size)(zcl_device *device, cctx_context *ctx);
    /* Copies the device's name and terminator when `size` holds them. */
    void (*name)(zcl_device *device, char *buffer, size_t size);
    uint32_t (*core_group)(zcl_device *device);
    /* The formats the device takes for a format-usage word and an image
     * kind, as a list from the common context's OpenCL heap (freed with
     * cmem_heap_free): 0 or 2. */
    uint32_t (*supported_image_formats)(zcl_device *device, cctx_context *ctx, uint32_t usage,
                                        uint32_t kind, struct zcl_image_format **list,
                                        uint32_t *count);
    /* The device's record of a sampler (freed with cmem_heap_free): 0 or 2. */
    uint32_t (*create_sampler_descriptor)(zcl_device *device, cctx_context *ctx,
                                          struct zcl_device_sampler **out, uint32_t normalized,
                                          uint32_t addressing, uint32_t filter);
    /* A program's build state on this device with its compiler object, or
     * null. */
    struct zcl_compiler_interface *(*create_compiler_interface)(zcl_device *device, cctx_context *ctx);
};

/* The device base: its limits are fixed at construction. */
struct zcl_device {
    zcl_class_object obj; /* tag 22 */
    uint32_t index;
    uint32_t extension_mask;
    uint64_t type;
    uint32_t address_bits;
    uint32_t feature_flags; /* bit 0: image support */
    uint64_t host_queue_properties;
    uint32_t mem_base_addr_align;
    uint64_t image_max_array_size;
    uint64_t image_max_buffer_size;
    uint64_t image2d_max_width;
    uint64_t image2d_max_height;
    uint64_t image3d_max_width;
    uint64_t image3d_max_height;
    uint64_t image3d_max_depth;
    uint32_t max_work_item_dimensions;
    uint32_t max_samplers;
    uint32_t max_read_image_args;
    uint32_t max_write_image_args;
    uint32_t max_read_write_image_args;
    uint64_t constant_limit;          /* total bytes of a kernel's __constant arguments */
    uint32_t constant_argument_limit; /* number of __constant pointer arguments */
    uint32_t image_pitch_alignment;
    uint32_t image_base_address_alignment;
    uint32_t max_pipe_args;
    uint32_t pipe_max_active_reservations;
    uint32_t pipe_max_packet_size;
    uint64_t device_queue_properties;
    uint32_t max_device_queues;
    uint32_t device_queue_preferred_size;
    uint32_t device_queue_max_size;
    uint32_t image_alignment;
};

static inline const zcl_device_ops *zcl_device_ops_of(const zcl_device *device)
{
    return reinterpret_cast<const zcl_device_ops *>(device->obj.ops);
}
static inline zcl_device *zcl_device_from(zcl_class_object *obj)
{
    return CUTILS_CONTAINER_OF(obj, zcl_device, obj);
}

/* The platform singleton (made at load; null once torn down or when it could
 * not be made), without making its device. */
zcl_platform *zcl_platform_singleton(void);
/* The singleton after making its device; null when either cannot be had. */
zcl_platform *zcl_platform_get(void);
/* Makes the platform's device once, under the runtime mutex; 0 or 2. */
uint32_t zcl_platform_create_device(zcl_platform *platform);
/* Takes a reference on the platform's device and returns it (null when the
 * platform has none). */
zcl_device *zcl_platform_retain_device(zcl_platform *platform);
void zcl_device_release(zcl_device *device);
/* The available-device mask (computed once, then cached); 0 or a status. */
uint32_t zcl_platform_available_devices(zcl_platform *platform, uint32_t *mask);
/* The devices of `available` whose type matches `type` (the default type
 * always takes the lowest available device). */
uint32_t zcl_platform_devices_of_type(zcl_platform *platform, uint32_t available, uint64_t type);
/* Platform teardown: drops the platform's reference on its device. */
void zcl_platform_destroy(zcl_platform *platform);
/* Platform and device lists of the entry points. */
uint32_t zcl_get_platform_ids(cl_uint num_entries, cl_platform_id *platforms,
                              cl_uint *num_platforms);
uint32_t zcl_get_device_ids(zcl_platform *platform, uint64_t type, cl_uint num_entries,
                            cl_device_id *devices, cl_uint *num_devices);
/* A platform query; `platform` null means the singleton. */
uint32_t zcl_platform_get_info(zcl_platform *platform, cl_platform_info name, size_t size,
                               void *value, size_t *size_ret);
/* A device query by info entry: the base class's answers, else the class's. */
uint32_t zcl_device_get_info(zcl_device *device, uint32_t entry, size_t size, void *value,
                             size_t *size_ret);

/* Extension strings: length with the terminator (1 for an empty mask), and
 * the names of the set bits, space-separated, within `size` bytes. */
size_t zcl_extension_string_length(uint32_t mask);
void zcl_extension_string_write(uint32_t mask, char *buffer, size_t size);
const char *zcl_extension_name(uint32_t bit);

/* The GPU device class. */
zcl_device *zcl_gpu_device_create(void);
uint32_t zcl_device_extension_mask(void);
/* The hardware revision the device's programs compile for: that of the
 * GPU's model (0, the compiler's default GPU, for a model it does not
 * know). */
uint32_t zcl_device_gpu(const cctx_context *ctx);
/* The sub-group size of the device's GPU (its warp width), or 0 when it
 * has no sub-groups or no GPU is reached. */
uint32_t zcl_device_sub_group_size(void);
/* The extensions the device offers: its fixed set, and cl_khr_subgroups
 * where its GPU has sub-groups. */
uint32_t zcl_device_extensions(const zcl_device *device);
void zcl_device_init_limits(zcl_device *device);
/* One device-info row: a stored value, none (answered by the base class),
 * computed from the GPU, or a string. */
enum {
    ZCL_INFO_KIND_VALUE = 0,
    ZCL_INFO_KIND_NONE = 1,
    ZCL_INFO_KIND_COMPUTED = 2,
    ZCL_INFO_KIND_STRING = 3,
};
struct zcl_device_info_row {
    uint32_t name;  /* the CL name the entry answers */
    uint32_t kind;
    uint64_t value; /* kind 0 */
    uint32_t size;  /* kinds 0 and 2 (0: sized at query time) */
    const char *text; /* kind 3 */
};
extern const zcl_device_info_row zcl_device_info_table[ZCL_DEVICE_INFO_ENTRIES];

/* The common context of the configured source, and its release. */
cctx_context *zclp_cctx_acquire(void);
void zclp_cctx_release(cctx_context *ctx);

/* GPU classes the memory Parts and queues ask about. */
uint32_t zcl_device_coherency_class(cctx_context *ctx); /* 2 full, 1 IO, 0 none */
uint32_t zcl_device_core_span(cctx_context *ctx);       /* highest core + 1 */

/* Test seam: the allocation of device instances (zeroed memory that free()
 * releases; calloc by default). */
extern void *(*zclp_device_alloc)(size_t size);

/* ---- Contexts ---- */

struct zcl_command_queue;

/* A context's GPU heaps: the normal one, and a coherent one for coherent and
 * host-cached storage when the GPU keeps caches coherent. */
struct zcl_ctx_gpu_heaps {
    cmem_hmem_heap normal;
    cmem_hmem_heap coherent;
    uint8_t has_coherent;
};

struct zcl_mem;
struct zcl_program;

/* What a context keeps per device: the default on-device queue. */
struct zcl_device_queue_state;

struct zcl_device_context_state {
    pthread_mutex_t mutex;
    zcl_command_queue *default_queue; /* no reference of its own */
    zcl_mem *printf_buffer;           /* installed once, by compare-and-swap */
    uint64_t printf_read;             /* the ring position drained up to */
    /* The on-device queue's service state while the device has one,
     * installed and removed by compare-and-swap. */
    zcl_device_queue_state *device_queue;
    /* The kernels' device events (zcl_gpu_event_header, then the events),
     * made at the first kernel that uses them, by compare-and-swap. */
    zcl_mem *event_buffer;
};

#define ZCL_CONTEXT_PROPERTY_WORDS 13 /* six pairs and the terminator */

struct zcl_context {
    zcl_object_header header; /* tag 33 */
    cctx_context *cctx;       /* one reference */
    uint32_t property_count;  /* words stored, with the 0; 0 without a list */
    cl_context_properties properties[ZCL_CONTEXT_PROPERTY_WORDS];
    zcl_platform *platform;   /* one reference */
    uint32_t device_mask;
    zcl_notifier notifier;
    zcl_device_context_state *device_states[ZCL_MAX_DEVICES];
    cmem_linear linear;       /* context-lifetime records */
    pthread_mutex_t mutex;
    uint64_t printf_buffer_size;
    void *printf_callback;
    cutils_refcount *attached; /* released first at destruction */
    pthread_mutex_t builtin_mutex;   /* guards the creation of the built-in program */
    zcl_program *builtin_program;    /* the fill kernels; made at the first fill, owned */
    uint32_t image_alignment;
    uint32_t made;            /* ZCLP_MADE_* bits: what destruction undoes */
    zcl_ctx_gpu_heaps heaps;  /* while ZCLP_MADE_HEAPS is set */
    /* Shared virtual memory: the blocks ordered by start address (they
     * never overlap), under the SVM lock. */
    pthread_mutex_t svm_lock;
    struct zcl_svm_block **svm_blocks;
    uint32_t svm_count;
    uint32_t svm_capacity;
};

static inline zcl_context *zcl_context_from(const void *handle)
{
    return reinterpret_cast<zcl_context *>(const_cast<void *>(handle));
}

/* A new context over the devices of `mask` (status 0), or null with the
 * status. */
zcl_context *zcl_context_create(const cl_context_properties *properties, uint32_t mask,
                                zcl_notify_fn notify, void *user_data, uint32_t *status);
/* The properties' value for `key` (the platform object for
 * CL_CONTEXT_PLATFORM), or 0. */
cl_context_properties zcl_context_properties_find(cl_context_properties key,
                                                  const cl_context_properties *properties);
/* Whether `key` is present; its value (converted as above) through `value`. */
bool zcl_context_properties_has(cl_context_properties key, const cl_context_properties *properties,
                                cl_context_properties *value);
uint32_t zcl_context_retain(zcl_context *context);
uint32_t zcl_context_release(zcl_context *context);
/* The common context's OpenCL area. */
zcl_module_state *zcl_module(cctx_context *ctx);
/* Test seam: the OPENCL row's step n (from 1) fails once when set to n. */
extern int zclp_cctx_fail_step;
/* Test seam: the compiler context's constructor (clcc_context_create). */
extern uint32_t (*zclp_compiler_context_create)(void *owner, clcc_context **out);

/* Makes and destroys the context's GPU heaps: 0 or the heap status. */
uint32_t zcl_ctx_gpu_heaps_create(zcl_context *context);
void zcl_ctx_gpu_heaps_destroy(zcl_context *context);

/* ---- Storage backings ---- */

/* Usage words: what the storage is used for. */
enum : uint32_t {
    ZCL_USAGE_GPU_READ = 1u << 0,
    ZCL_USAGE_GPU_WRITE = 1u << 1,
    ZCL_USAGE_CPU_READ = 1u << 2,
    ZCL_USAGE_CPU_WRITE = 1u << 3,
    ZCL_USAGE_COHERENT = 1u << 4,
    ZCL_USAGE_HOST_CACHED = 1u << 5,
};
uint32_t zcl_mem_usage_storage(uint64_t flags);
uint32_t zcl_mem_usage_import(uint64_t flags);
uint32_t zcl_mem_usage_format(uint64_t flags);

/* The 13 words of a strided copy: origins (x in bytes), the element size,
 * inner and outer counts, then the source and destination pitches. */
struct zcl_copy_region {
    uint64_t src_x, src_y, src_z;
    uint64_t dst_x, dst_y, dst_z;
    uint64_t element_size, inner, outer;
    uint64_t src_row_pitch, src_slice_pitch;
    uint64_t dst_row_pitch, dst_slice_pitch;
};

struct zcl_mem_backing;
/* The operations of a storage class; classes without image layout answer
 * the image operations with status 13, without cache maintenance with the
 * no-op (callers compare and skip). */
struct zcl_backing_ops {
    void *(*cpu_address)(zcl_mem_backing *b);
    uint64_t (*gpu_address)(zcl_mem_backing *b);
    uint64_t (*size)(zcl_mem_backing *b);
    void (*sync_to_gpu)(zcl_mem_backing *b, uint64_t offset, uint64_t length);
    void (*sync_to_cpu)(zcl_mem_backing *b, uint64_t offset, uint64_t length);
    uint32_t (*copy_image)(zcl_mem_backing *b, zcl_mem_backing *dst, const zcl_copy_region *r);
    void (*destroy)(zcl_mem_backing *b);
    uint32_t (*read_region)(zcl_mem_backing *b, void *host, const zcl_copy_region *r);
    uint32_t (*write_region)(zcl_mem_backing *b, const void *host, const zcl_copy_region *r);
    void (*pitches)(zcl_mem_backing *b, uint64_t *row, uint64_t *slice);
};

/* The head of every backing. */
struct zcl_mem_backing {
    const zcl_backing_ops *ops;
    uint32_t count;  /* 1 for GPU-heap storage, 0 for host memory */
    uint32_t image;  /* 1 when the storage holds an image */
};

/* GPU-heap storage: a block of one of the context heaps, mapped once. */
struct zcl_backing_heap {
    zcl_mem_backing head;
    cmem_hmem_handle handle;
    cmem_mapping mapping;
    uint8_t owned; /* 1: the block was allocated here */
};

/* Host memory: the application's pointer (never owned) or the runtime's. */
struct zcl_backing_host {
    zcl_mem_backing head;
    void *host;
    uint8_t owned;
};

/* The record owning a memory object's device storage. */
struct zcl_mem_allocation {
    zcl_context *context;
    uint64_t flags;
    uint64_t size;
    pthread_mutex_t lock;
    zcl_mem_backing *backing;
};

uint32_t zcl_backing_heap_create(cctx_context *ctx, zcl_mem_backing **out, uint32_t usage,
                                 uint64_t size, int32_t align_log2, zcl_ctx_gpu_heaps *heaps);
/* `cpu`, when given, is where the CPU already reaches the block (the
 * application's own pages): no mapping is made. */
uint32_t zcl_backing_heap_wrap(cctx_context *ctx, zcl_mem_backing **out,
                               const cmem_hmem_handle *handle, void *cpu = nullptr);
uint32_t zcl_backing_host_create(cctx_context *ctx, zcl_mem_backing **out, void *host);
/* Operation-table entries of classes without an address, size, cache
 * maintenance or image layout (callers compare with them and skip). */
uint64_t zcl_backing_zero(zcl_mem_backing *b);
void zcl_backing_no_sync(zcl_mem_backing *b, uint64_t offset, uint64_t length);
uint32_t zcl_backing_no_copy_image(zcl_mem_backing *b, zcl_mem_backing *dst, const zcl_copy_region *r);
uint32_t zcl_backing_no_read_region(zcl_mem_backing *b, void *host, const zcl_copy_region *r);
uint32_t zcl_backing_no_write_region(zcl_mem_backing *b, const void *host, const zcl_copy_region *r);
/* Cache maintenance over a byte range; skipped for classes without it. */
void zcl_backing_sync_to_gpu(zcl_mem_backing *b, uint64_t offset, uint64_t length);
void zcl_backing_sync_to_cpu(zcl_mem_backing *b, uint64_t offset, uint64_t length);
/* The CPU address of new storage with its record in *allocation, or null.
 * `import` (or null) wraps a block someone else allocated. */
void *zcl_ctx_mem_alloc(zcl_context *context, uint64_t flags, uint64_t size, uint64_t alignment,
                        zcl_mem_allocation **allocation, const cmem_hmem_handle *import,
                        void *import_cpu = nullptr);
/* Kernel memory flags for a usage word: the coherent base (0xB400) or the
 * normal one (0x3800) plus the word's CPU and GPU access. */
uint32_t zcl_usage_memory_flags(uint32_t usage, bool coherent);
/* Tests: when set, the allocation that brings it to 0 fails (counted down
 * atomically by every allocation). */
extern uint32_t zcl_test_failing_allocation;
void zcl_mem_allocation_destroy(zcl_mem_allocation *allocation);

/* ---- Shared virtual memory ---- */

/* An SVM block: an allocation without a memory object whose CPU address is
 * also the kernels' address, and the ranges mapped in it (pointer -> size,
 * under the allocation's lock). */
struct zcl_svm_block {
    uintptr_t start;
    uintptr_t end;
    zcl_mem_allocation *allocation;
    cutils_ptrdict maps;
};
/* The block holding `ptr` and the offset in it, or null. */
zcl_svm_block *zcl_ctx_find_svm(zcl_context *context, const void *ptr, uint64_t *offset);
/* The shared-virtual-memory extension's names of the core functions. */
extern "C" {
void *CL_API_CALL clSVMAllocQXR(cl_context context, cl_svm_mem_flags flags, size_t size, cl_uint alignment);
void CL_API_CALL clSVMFreeQXR(cl_context context, void *svm_pointer);
cl_int CL_API_CALL clEnqueueSVMFreeQXR(cl_command_queue queue, cl_uint count, void *pointers[],
                                       void(CL_CALLBACK *fn)(cl_command_queue, cl_uint, void *[], void *),
                                       void *user_data, cl_uint wait_count, const cl_event *wait_list,
                                       cl_event *event);
cl_int CL_API_CALL clEnqueueSVMMemcpyQXR(cl_command_queue queue, cl_bool blocking, void *dst, const void *src,
                                         size_t size, cl_uint wait_count, const cl_event *wait_list,
                                         cl_event *event);
cl_int CL_API_CALL clEnqueueSVMMemFillQXR(cl_command_queue queue, void *ptr, const void *pattern,
                                          size_t pattern_size, size_t size, cl_uint wait_count,
                                          const cl_event *wait_list, cl_event *event);
cl_int CL_API_CALL clEnqueueSVMMapQXR(cl_command_queue queue, cl_bool blocking, cl_map_flags flags, void *ptr,
                                      size_t size, cl_uint wait_count, const cl_event *wait_list, cl_event *event);
cl_int CL_API_CALL clEnqueueSVMUnmapQXR(cl_command_queue queue, void *ptr, cl_uint wait_count,
                                        const cl_event *wait_list, cl_event *event);
cl_int CL_API_CALL clSetKernelArgSVMPointerQXR(cl_kernel kernel, cl_uint index, const void *value);
cl_int CL_API_CALL clSetKernelExecInfoQXR(cl_kernel kernel, cl_kernel_exec_info name, size_t size,
                                          const void *value);
/* Buffers over memory from elsewhere (the memory-import extension). */
cl_mem CL_API_CALL clImportMemoryQXR(cl_context context, cl_mem_flags flags, const cl_bitfield *properties,
                                     void *memory, size_t size, cl_int *errcode_ret);
}
/* Registers a new allocation at `cpu` as an SVM block: false when out of
 * memory (nothing registered). */
bool zcl_ctx_svm_register(zcl_context *context, zcl_mem_allocation *allocation, void *cpu);
/* Frees the block starting at `ptr`; any other pointer is ignored. */
void zcl_ctx_svm_free(zcl_context *context, void *ptr);
/* Context life: the lock at creation (0 or a status), every block left at
 * destruction. */
uint32_t zcl_ctx_svm_init(zcl_context *context);
void zcl_ctx_svm_term(zcl_context *context);
/* Whether `size` bytes fit every device's largest allocation. */
bool zcl_ctx_size_allowed(zcl_context *context, uint64_t size);
void zcl_strided_copy(void *dst, const void *src, const zcl_copy_region *r);
/* Copies n bytes into storage, then makes them visible to the GPU. */
void zcl_mem_write_bytes(zcl_context *context, const void *src, void *dst,
                         zcl_mem_allocation *allocation, uint64_t n);
void zcl_mem_copy_bytes(const void *src, void *dst, uint64_t n);
void zcl_mem_fill_pattern(void *dst, const void *pattern, uint64_t total, uint64_t pattern_size);

/* ---- Memory objects ---- */

enum : uint64_t {
    ZCL_MEM_PUBLIC_FLAGS = 0x13FF,
    ZCL_MEM_ACCESS_BITS = 0x7,
    ZCL_MEM_HOST_PTR_BITS = 0x38,
    ZCL_MEM_HOST_ACCESS_BITS = 0x380,
    ZCL_MEM_IMAGE_VIEW = 1ull << 59,
    ZCL_MEM_IN_SVM = 1ull << 60,
    ZCL_MEM_INTERNAL = 1ull << 61,
    ZCL_MEM_ACQUIRED = 1ull << 63,
};

enum {
    ZCL_MEM_KIND_BUFFER = 0,
    ZCL_MEM_KIND_IMAGE2D = 1,
    ZCL_MEM_KIND_IMAGE3D = 2,
    ZCL_MEM_KIND_IMAGE2D_ARRAY = 3,
    ZCL_MEM_KIND_IMAGE1D = 4,
    ZCL_MEM_KIND_IMAGE1D_ARRAY = 5,
    ZCL_MEM_KIND_IMAGE1D_BUFFER = 6,
    ZCL_MEM_KIND_PIPE = 7,
};

static inline bool zcl_mem_kind_is_image(uint32_t kind)
{
    return kind >= ZCL_MEM_KIND_IMAGE2D && kind <= ZCL_MEM_KIND_IMAGE1D_BUFFER;
}

/* What an image record keeps of its descriptor: the final pitches, height
 * 1 for the 1D kinds, depth 1 but for 3D, array size 1 but for arrays. */
struct zcl_image_desc {
    uint32_t kind;
    uint32_t padding;
    uint64_t width;
    uint64_t height;
    uint64_t depth;
    uint64_t array_size;
    uint64_t row_pitch;
    uint64_t slice_pitch;
    uint32_t mip_levels;
    uint32_t samples;
    struct zcl_mem *associated; /* buffer or viewed image (one reference), or null */
};

/* A channel order and type as indices from 0 (CL value - 0x10B0, - 0x10D0). */
struct zcl_image_format {
    uint32_t order;
    uint32_t type;
};

#define ZCL_EXTERNAL_RESOURCES_MAGIC 0x11171923u

/* Words every GPU job using the object declares; shared by sub-buffers. */
struct zcl_external_resources {
    cctx_context *ctx;
    uint64_t count;
    uint64_t *words; /* after a 32-byte header {magic, count}; null when empty */
};

struct zcl_mem_destructor;

struct zcl_mem {
    zcl_object_header header;   /* tag 55, parent: the context (one reference) */
    uint64_t flags;
    void *host_ptr;
    pthread_mutex_t lock;       /* storage creation; a sub-buffer uses its root's */
    zcl_mem_destructor *destructors; /* most recent first, under the lock */
    uint32_t mapped_backing;    /* 0 host side, 1 device side, 2 none */
    uint32_t map_count;
    void *mapped_base;
    pthread_mutex_t map_lock;
    pthread_mutex_t range_lock;
    cutils_ptrdict maps;        /* mapped pointer -> its map record, under the map lock */
    cutils_ptrdict write_ranges;/* on a root: start -> end of write mappings, under the range lock */
    uint64_t size;
    uint32_t kind;
    uint32_t padding;
    zcl_external_resources *external;
    uint64_t import_address;
    void *storage;              /* CPU address of the device storage (the root's) */
    zcl_mem_allocation *allocation;
    /* Buffers. */
    uint64_t origin;
    zcl_mem *parent;            /* one reference; null for a plain buffer */
    zcl_mem_backing *host_backing;
    zcl_mem_backing *import_backing;
    /* Images. */
    zcl_image_desc image;
    zcl_image_format format;
    zcl_mem_backing *image_host_view;  /* over the application's memory, or null */
    zcl_mem_backing *image_device;     /* surface backing, made on demand */
    /* Pipes. */
    uint32_t packet_size;
    uint32_t max_packets;
    /* Images over EGL images: the image and its display, else null. */
    void *egl_image;
    void *egl_display;
};

static inline zcl_mem *zcl_mem_from(const void *handle)
{
    return reinterpret_cast<zcl_mem *>(const_cast<void *>(handle));
}
static inline zcl_context *zcl_mem_context(const zcl_mem *mem)
{
    return reinterpret_cast<zcl_context *>(mem->header.parent);
}

/* Non-zero when the flags are invalid; else the completed flags. */
uint32_t zcl_mem_flags_check(uint64_t flags, uint64_t *out);
zcl_mem *zcl_mem_create(zcl_context *context, uint32_t kind, uint64_t size, uint64_t flags,
                        void *host_ptr, uint32_t *status);
zcl_mem *zcl_buffer_create(zcl_context *context, uint64_t flags, uint64_t size, void *host_ptr,
                           uint32_t *status);
zcl_mem *zcl_sub_buffer_create(zcl_mem *parent, uint64_t flags, const cl_buffer_region *region,
                               uint32_t *status);
uint32_t zcl_mem_retain(zcl_mem *mem);
uint32_t zcl_mem_release(zcl_mem *mem);
uint32_t zcl_mem_add_destructor_callback(zcl_mem *mem,
                                         void(CL_CALLBACK *fn)(cl_mem, void *), void *user_data);
uint32_t zcl_mem_get_info(zcl_mem *mem, cl_mem_info name, size_t size, void *value,
                          size_t *size_ret);
/* The backing through which the object is reached: the device side for a
 * device, else host access (the host-pointer side when there is one).
 * Creates device storage on demand; null when it cannot. */
zcl_mem_backing *zcl_mem_get_backing(zcl_mem *mem, zcl_device *device, bool *is_device_side);
uint32_t zcl_mem_prepare_storage(zcl_mem *mem, const void *data, uint64_t n);
zcl_mem_backing *zcl_mem_get_transfer_backing(zcl_mem *mem, uint32_t side);
bool zcl_mem_has_parent(const zcl_mem *mem);
zcl_mem *zcl_mem_root(zcl_mem *mem);
/* External words to declare, or an image over an EGL image: host
 * transfers and maps refuse such objects. */
bool zcl_mem_has_external_resources(const zcl_mem *mem);
static inline bool zcl_mem_is_egl_image(const zcl_mem *mem)
{
    return mem->egl_image != nullptr;
}
/* Appends `count` words (GPU addresses of memory imported from outside) to
 * the object's external-resource list: 0, or 2 with the list as it was. */
uint32_t zcl_mem_external_append(zcl_mem *mem, const uint64_t *words, uint32_t count);
/* Frees the object's allocation record and clears its storage. */
void zcl_mem_free_allocation(zcl_mem *mem);

/* ---- Queue operations, event holders, commands ---- */

struct cmar_command;
struct cmar_event;
struct cmar_queue;
struct cmar_worker_slot;

/* A counted holder of one command-marshalling event, from the common
 * context's OpenCL heap; the last release drops its event reference. */
struct zcl_cmar_event_holder {
    uint32_t count;
    uint32_t reported; /* atomic: 1 once its error went to the context's callback */
    cmar_event *event; /* null until command marshalling fills it */
};

/* Host work of a command: `work` runs on a utility worker; its non-zero
 * result fails the command. */
struct zcl_mem_usage;
struct zcl_command;
#define ZCL_HOST_PAYLOAD_MAGIC 0xF0F0F0F0u
#define ZCL_HOST_ARGS_SIZE 152
struct zcl_host_payload {
    uint32_t (*work)(zcl_host_payload *payload);
    int32_t status; /* -1 when the work failed, else 0 */
    uint32_t magic;
    zcl_command *command;
    zcl_context *context;
    uint64_t args[ZCL_HOST_ARGS_SIZE / 8]; /* the caller's argument block */
    uint32_t usage_count;
    uint32_t padding;
    zcl_mem_usage *usages; /* copies of the command's, in the caller's order */
};

/* Cache directions of a usage around host work. */
enum : uint8_t {
    ZCL_SYNC_TO_CPU = 0,
    ZCL_SYNC_TO_GPU = 1,
    ZCL_SYNC_NONE = 2,
};
/* Row layouts of a usage: every row apart, rows at their pitch but slices
 * apart, or one contiguous range. */
enum : uint8_t {
    ZCL_LAYOUT_ROWS = 0,
    ZCL_LAYOUT_SLICES = 1,
    ZCL_LAYOUT_CONTIGUOUS = 2,
};

/* One memory range a command touches, or an object it keeps alive. */
struct zcl_mem_usage {
    uint64_t row_bytes;
    uint64_t rows;
    uint64_t slices;
    uint64_t row_pitch;
    uint64_t slice_pitch;
    uint64_t offset;          /* in the backing, sub-buffer origin included */
    zcl_mem *object;          /* or null */
    zcl_mem_backing *backing; /* or null: the object's device side */
    uint32_t arg_index;
    uint8_t sync_before;
    uint8_t sync_after;
    uint8_t arg_mark;
    uint8_t layout;
    cutils_refcount *reference; /* kept alive instead of a memory object, or null */
};

/* Memory objects from the front, other references from the back. */
struct zcl_mem_usage_list {
    zcl_mem_usage *entries;
    uint32_t capacity;
    uint32_t front_count;
    zcl_mem_usage *back; /* the last entry filled from the back */
    uint32_t back_count;
    uint32_t padding;
};

/* The record every enqueue builds and command marshalling carries as the
 * command's payload. */
struct zcl_event;
struct zcl_command {
    zcl_command_queue *queue;
    cmar_command *cmar;          /* set by the runner */
    cmar_worker_slot *worker;    /* the worker running the host work */
    uint64_t *timestamps;        /* queued, submit, start, end; null without profiling */
    zcl_host_payload *host;      /* host work, or null */
    zcl_context *context;
    zcl_event *event;            /* one reference, set by submission */
    void *kernel;                /* kernel commands */
    cmem_linear_chunk *chunk;    /* holds the command and all made for it */
    zcl_mem_usage_list *usages;  /* or null */
    /* Called with (marshalling event, status, command) once the command
     * completes; registered by the hand-over itself, or null for none. */
    void (*completion)(void *event, int32_t status, void *command);
    /* GPU commands: the job chain the GPU executor runs, or null. */
    struct cmar_job_payload *gpu_payload;
    /* What the command keeps besides its usages, released by `finish`
     * when the command is destroyed. */
    void *work;
    void (*finish)(zcl_command *command);
    /* Device-side enqueue, for kernel commands that may launch kernels or
     * were launched by one: the word the kernel raises to the end of the
     * requests it wrote (one reference), the launching command, and the
     * count of what keeps the command from completing (1 for its own work
     * plus one per child not yet complete, atomic). */
    zcl_mem *dq_counter;
    zcl_command *parent;
    uint32_t outstanding;
    int32_t dq_status;       /* the status the command completes with */
    uint32_t dq_held;        /* complete but for requests still waiting */
    zcl_command *dq_next;    /* the device queue's list of possible owners */
    zcl_command *dq_prev;
    /* The on-device queue the command may launch into (one reference): its
     * service state must outlive the command's completion even when the
     * application releases the queue first. */
    zcl_command_queue *dq_queue;
    /* A launched child with a device event: the event's GPU address and
     * generation (the host completes it after the child), and the host
     * clock at its launch for the event's profiling figures. */
    uint64_t dq_event;
    uint32_t dq_event_generation;
    uint32_t dq_ran; /* the command's own GPU work has finished */
    uint64_t dq_start_ns;
    uint64_t dq_exec_ns; /* its own work's time, once it has finished */
};

uint32_t zcl_command_create(zcl_context *context, void *kernel, uint32_t usages, zcl_command **out);
/* Hands the command to command marshalling with an event of its own (a
 * second reference goes to *caller_event). The hand-over is the last step
 * that can fail: on failure the command is still the caller's. */
uint32_t zcl_command_submit(zcl_command_queue *queue, zcl_command *command, uint32_t wait_count,
                            const cl_event *wait_list, zcl_event **caller_event, uint32_t type);
void zcl_command_add_usage(zcl_command *command, const zcl_mem_usage *usage);
/* 1 when every object was still alive (one reference each taken), else 0
 * with nothing held. */
uint32_t zcl_command_acquire_usages(zcl_command *command);
void zcl_command_release_usages(zcl_command *command);
/* Releases the usages, the chunk (the command with it) and the event. */
void zcl_command_destroy(zcl_command *command);
/* The completion of submitted commands: destroys the command, or hands
 * a kernel command that takes part in device-side enqueue to the service. */
void zcl_command_completed(void *event, int32_t status, void *command);

/* ---- On-device queues and device-side enqueue ---- */

/* The on-device queue's storage as the GPU lays it out. The library that
 * writes it is built for the GPU's 64-bit addresses whatever the process,
 * so the runtime reads and writes it through these fixed-width records in
 * 32-bit and 64-bit processes alike. */
struct zcl_gpu_queue_header {
    uint32_t size;   /* bytes of the entry area after the header */
    uint32_t alloc;  /* first unallocated byte of the entry area */
    uint32_t commit;
    uint32_t reserved;
    uint64_t queue;  /* the host queue it stands for */
};
struct zcl_gpu_ndrange {
    uint32_t work_dim;
    uint32_t reserved;
    uint64_t global_work_size[3];
    uint64_t local_work_size[3];
    uint64_t global_work_offset[3];
};
/* One launch a kernel requested. */
struct zcl_gpu_queue_request {
    uint32_t status;
    char name[128];          /* the kernel to launch */
    char block_context[128]; /* the block literal, its first argument */
    uint32_t reserved0;
    zcl_gpu_ndrange ndrange;
    uint64_t queue;
    uint64_t owner_payload; /* the launching command */
    uint32_t num_locals;
    uint32_t reserved1;
    uint64_t locals[3];     /* local-memory argument sizes */
    uint32_t magic;
    uint32_t reserved2;
};
static_assert(sizeof(zcl_gpu_queue_header) == 24, "queue header");
static_assert(offsetof(zcl_gpu_queue_header, alloc) == 4, "queue header alloc");
static_assert(offsetof(zcl_gpu_queue_header, commit) == 8, "queue header commit");
static_assert(offsetof(zcl_gpu_queue_header, queue) == 16, "queue header queue");
static_assert(sizeof(zcl_gpu_ndrange) == 80, "ndrange");
static_assert(offsetof(zcl_gpu_ndrange, global_work_size) == 8, "ndrange global size");
static_assert(offsetof(zcl_gpu_ndrange, local_work_size) == 32, "ndrange local size");
static_assert(offsetof(zcl_gpu_ndrange, global_work_offset) == 56, "ndrange offset");
static_assert(sizeof(zcl_gpu_queue_request) == 400, "request");
static_assert(offsetof(zcl_gpu_queue_request, name) == 4, "request name");
static_assert(offsetof(zcl_gpu_queue_request, block_context) == 132, "request block context");
static_assert(offsetof(zcl_gpu_queue_request, ndrange) == 264, "request ndrange");
static_assert(offsetof(zcl_gpu_queue_request, queue) == 344, "request queue");
static_assert(offsetof(zcl_gpu_queue_request, owner_payload) == 352, "request owner");
static_assert(offsetof(zcl_gpu_queue_request, num_locals) == 360, "request local count");
static_assert(offsetof(zcl_gpu_queue_request, locals) == 368, "request locals");
static_assert(offsetof(zcl_gpu_queue_request, magic) == 392, "request magic");

/* The device events kernels make (clk_event_t), in the event buffer of
 * each device of a context: a header of four GPU addresses (free list,
 * first event, end of the events, first never-used event), the events,
 * then the device's figures the kernel queries read. The free list's
 * word holds the event's address in its low 48 bits and a count of
 * list updates above them, so that a compare-and-swap cannot take an
 * event that left and came back. */
struct zcl_gpu_event_header {
    uint64_t free_list;
    uint64_t first_event;
    uint64_t last_event;
    uint64_t next_unused;
};
struct zcl_gpu_device_event {
    uint64_t link;        /* the next free event while on the free list */
    uint32_t refs;        /* 0: free */
    int32_t status;       /* ZCL_SUBMITTED, ZCL_COMPLETE or an error */
    uint32_t kind;        /* ZCL_GPU_EVENT_USER, _KERNEL or _MARKER */
    uint32_t generation;  /* raised at every allocation */
    uint64_t profiling;   /* where the profiling figures go, or 0 */
    uint64_t exec_time;   /* once complete: the command's time */
    uint64_t total_time;  /* and with its children */
    uint64_t reserved[2];
};
struct zcl_gpu_device_figures {
    uint32_t max_work_group_size;
    uint32_t preferred_multiple;
    uint32_t reserved[6];
};
/* The record after a request with a wait list or a returned event (its
 * magic is ZCL_GPU_REQUEST_EVENTS), in the next request's room. A marker
 * (ZCL_GPU_REQUEST_MARKER) names no kernel and completes its event once
 * the events it waits for have completed. */
struct zcl_gpu_wait_entry {
    uint64_t event;
    uint32_t generation;
    uint32_t reserved;
};
struct zcl_gpu_request_events {
    uint32_t magic;      /* ZCL_GPU_EVENTS_MAGIC */
    uint32_t wait_count; /* at most ZCL_GPU_MAX_WAIT */
    uint64_t event;      /* the event the request completes, or 0 */
    uint32_t generation;
    uint32_t reserved[3];
    zcl_gpu_wait_entry wait[23];
};
enum : uint32_t {
    ZCL_GPU_EVENT_USER = 1,
    ZCL_GPU_EVENT_KERNEL = 2,
    ZCL_GPU_EVENT_MARKER = 3,
    ZCL_GPU_REQUEST_PLAIN = 0x5A51454Eu,  /* a launch alone */
    ZCL_GPU_REQUEST_EVENTS = 0x5A514557u, /* a launch, its events record next */
    ZCL_GPU_REQUEST_MARKER = 0x5A51454Du, /* a marker, its events record next */
    ZCL_GPU_EVENTS_MAGIC = 0x5A514556u,
    ZCL_GPU_MAX_WAIT = 23,
    ZCL_GPU_EVENT_AREA = 0x200000u, /* bytes of events */
};
static_assert(sizeof(zcl_gpu_event_header) == 32, "event header");
static_assert(sizeof(zcl_gpu_device_event) == 64, "device event");
static_assert(offsetof(zcl_gpu_device_event, status) == 12, "device event status");
static_assert(offsetof(zcl_gpu_device_event, generation) == 20, "device event generation");
static_assert(offsetof(zcl_gpu_device_event, profiling) == 24, "device event profiling");
static_assert(offsetof(zcl_gpu_device_event, exec_time) == 32, "device event times");
static_assert(sizeof(zcl_gpu_device_figures) == 32, "device figures");
static_assert(offsetof(zcl_gpu_request_events, event) == 8, "request events event");
static_assert(offsetof(zcl_gpu_request_events, wait) == 32, "request events wait list");
static_assert(sizeof(zcl_gpu_wait_entry) == 16, "wait entry");
static_assert(sizeof(zcl_gpu_request_events) == 400, "request events");

/* The device's event buffer in `context`, made at the first call; null
 * when it cannot be made. */
zcl_mem *zcl_event_buffer_get(zcl_context *context, zcl_device *device);
void zcl_event_buffer_release(zcl_device_context_state *state);
/* The clock of device events' profiling figures, in nanoseconds. */
uint64_t zcl_device_event_clock(void);
/* What a kernel's get_kernel_preferred_work_group_size_multiple and
 * CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE answer. */
#define ZCL_PREFERRED_WORK_GROUP_MULTIPLE 4u

/* Makes `queue` the on-device queue of its device in its context: its
 * storage of `size` bytes (a request header, then the requests) and the
 * service state. ZCL_ERR_OUT_OF_RESOURCES when the device already has one. */
uint32_t zcl_device_queue_create(zcl_command_queue *queue, uint32_t size);
/* Undoes zcl_device_queue_create when `queue` is the device's on-device
 * queue. */
void zcl_device_queue_destroy(zcl_command_queue *queue);
/* The GPU address of the storage of the device's on-device queue when it
 * is the context's default device queue, else 0. */
uint64_t zcl_device_queue_default_address(zcl_context *context, zcl_device *device);
/* Gives a kernel command that may launch kernels its end-index word
 * (usage included) and puts it on the device queue's list of possible
 * owners; `command->parent` is set already. The word's GPU address, or 0
 * with a status in *status. */
uint64_t zcl_device_enqueue_prepare(zcl_command_queue *queue, zcl_command *command, uint32_t *status);
/* Takes a command back off the list (its submission failed). */
void zcl_device_enqueue_forget(zcl_command_queue *queue, zcl_command *command);
/* Run when a kernel command's GPU work has completed: launches the
 * requests written so far as children and completes the commands whose
 * work and children have all completed (destroying them). */
void zcl_device_enqueue_service(zcl_command *command);
void zcl_mem_usage_sync(const zcl_mem_usage *usage, uint32_t direction);
void zcl_backing_sync_range(zcl_mem_backing *backing, uint32_t direction, uint64_t offset,
                            uint64_t length);
/* Host work on the queue's utility workers over n usages, waiting for it
 * when `blocking`; the caller's event through `event_out` when given. */
uint32_t zcl_enqueue_host_command_n(zcl_command_queue *queue, bool blocking,
                                    uint32_t (*work)(zcl_host_payload *), const void *args,
                                    size_t args_size, uint32_t n, const zcl_mem_usage *usages,
                                    uint32_t wait_count, const cl_event *wait_list,
                                    cl_event *event_out, uint32_t type);
uint32_t zcl_enqueue_host_command(zcl_command_queue *queue, bool blocking,
                                  uint32_t (*work)(zcl_host_payload *), const void *args,
                                  size_t args_size, const zcl_mem_usage *usage, uint32_t wait_count,
                                  const cl_event *wait_list, cl_event *event_out, uint32_t type);
/* A copy between the objects of two usages; never blocking. */
uint32_t zcl_enqueue_host_copy(zcl_command_queue *queue, const void *args, size_t args_size,
                               const zcl_mem_usage usages[2], uint32_t wait_count,
                               const cl_event *wait_list, cl_event *event_out, uint32_t type);

/* The argument block of transfers. */
struct zcl_transfer_args {
    void *host;
    zcl_copy_region region;
    uint8_t to_host; /* 1: memory to host, 0: host to memory */
};
static_assert(sizeof(zcl_transfer_args) <= ZCL_HOST_ARGS_SIZE, "fits the payload's block");

/* Entry-point helpers of the enqueue commands: the live queue behind a
 * handle (or null: not a queue, or released), a live buffer (or null),
 * whether a sub-buffer's origin meets
 * the device's base-address alignment, and a contiguous range usage with
 * the sub-buffer origin added. */
zcl_command_queue *zcl_queue_of(cl_command_queue handle);
zcl_mem *zcl_buffer_of(cl_mem handle);
bool zcl_sub_buffer_aligned(const zcl_command_queue *queue, const zcl_mem *mem);
zcl_mem_usage zcl_mem_usage_range(zcl_mem *mem, uint64_t offset, uint64_t size, uint8_t before,
                                  uint8_t after);
/* One side of a rectangle copy: its first byte in the storage and its
 * pitches (already checked: row pitch >= region x, slice pitch >= region y
 * rows). */
struct zcl_rect_side {
    uint64_t start;
    uint64_t row_pitch;
    uint64_t slice_pitch;
};
/* Whether two rectangles of `region` in one storage share a byte. */
bool zcl_copy_rect_overlaps(const zcl_rect_side *src, const zcl_rect_side *dst, const size_t region[3]);

/* Host work functions. */
uint32_t zcl_host_transfer_run(zcl_host_payload *payload);
uint32_t zcl_host_copy_run(zcl_host_payload *payload);
uint32_t zcl_host_nop_run(zcl_host_payload *payload);
/* Copies a region between two objects' device sides at the given CPU
 * addresses (linear storage: a strided copy). */
uint32_t zcl_mem_copy_between(zcl_mem *src, void *src_cpu, zcl_mem *dst, void *dst_cpu,
                          const zcl_copy_region *region);

typedef void (*zcl_event_trampoline)(void *user_data, int32_t status, void *data);

/* The process-wide object through which the runtime reaches command
 * marshalling: 19 operations, a count and the slot that holds it. */
struct zcl_queue_ops;
struct zcl_queue_ops_vtable {
    void (*destruct)(zcl_queue_ops *ops);
    void (*delete_)(zcl_queue_ops *ops);
    void (*destroy)(zcl_queue_ops *ops);
    uint32_t (*create_executors)(zcl_queue_ops *ops, cctx_context *ctx);
    cmar_queue *(*create_queue)(zcl_queue_ops *ops, cctx_context *ctx, zcl_command_queue *queue);
    void (*release_queue)(zcl_queue_ops *ops, cmar_queue *queue);
    uint32_t (*flush)(zcl_queue_ops *ops, cmar_queue *queue);
    uint32_t (*finish)(zcl_queue_ops *ops, cmar_queue *queue);
    uint32_t (*enqueue)(zcl_queue_ops *ops, cmar_queue *queue, zcl_context *context, uint32_t type,
                        zcl_command *command, uint32_t count, zcl_cmar_event_holder *const *holders,
                        zcl_cmar_event_holder **out);
    zcl_cmar_event_holder *(*create_user_event)(zcl_queue_ops *ops, cctx_context *ctx);
    void (*release_event)(zcl_queue_ops *ops, zcl_cmar_event_holder *holder);
    int32_t (*get_status)(zcl_queue_ops *ops, zcl_cmar_event_holder *holder);
    uint32_t (*add_callback)(zcl_queue_ops *ops, zcl_cmar_event_holder *holder,
                             zcl_event_trampoline fn, void *user_data, void *data, cl_int cl_status);
    void (*set_status)(zcl_queue_ops *ops, zcl_cmar_event_holder *holder, int32_t status);
    uint32_t (*set_user_status)(zcl_queue_ops *ops, zcl_cmar_event_holder *holder, int32_t status);
    int32_t (*wait)(zcl_queue_ops *ops, cctx_context *ctx, uint32_t count,
                    zcl_cmar_event_holder *const *holders);
    uint64_t *(*profiling)(zcl_queue_ops *ops, zcl_cmar_event_holder *holder);
    cl_int (*cl_status)(zcl_queue_ops *ops, zcl_cmar_event_holder *holder, zcl_context *context);
    void *(*event_payload)(zcl_queue_ops *ops, zcl_cmar_event_holder *holder);
};

struct zcl_queue_ops {
    const zcl_queue_ops_vtable *vt;
    uint32_t count;
    zcl_queue_ops **slot; /* the process-wide slot, cleared by the destructor */
};

/* Gets or makes the process-wide object (one more reference) and registers
 * the executors of `ctx`: 0, or 2 with nothing held. */
uint32_t zcl_queue_ops_acquire(cctx_context *ctx);
/* Drops a reference on the process-wide object; destroys it at zero. */
void zcl_queue_ops_put(void);
/* One more reference on the process-wide object, which the caller knows
 * exists (it holds one through a common context, queue or event). */
zcl_queue_ops *zcl_queue_ops_get(void);
/* The process-wide object, or null when there is none (for tests). */
zcl_queue_ops *zcl_queue_ops_current(void);
/* Hands `command` to command marshalling with the wait list's events: the
 * host executor of the context's common context runs it. */
uint32_t zcl_queue_ops_enqueue_command(zcl_queue_ops *ops, cmar_queue *queue, zcl_context *context,
                                       zcl_command *command, uint32_t count,
                                       zcl_cmar_event_holder *const *holders,
                                       zcl_cmar_event_holder **out);

/* ---- Events ---- */

enum {
    ZCL_COMMAND_MARKER = 14,
    ZCL_COMMAND_USER = 20,
    ZCL_COMMAND_MIGRATE = 22,
    ZCL_COMMAND_BARRIER = 21,
};

struct zcl_event {
    zcl_object_header header;     /* tag 88, parent: the context */
    zcl_command_queue *queue;     /* one queue reference; null for user events */
    uint32_t command_type;
    uint32_t padding;
    zcl_cmar_event_holder *event;
    zcl_cmar_event_holder *linked;/* receives this event's status, usually null */
};

static inline zcl_event *zcl_event_from(const void *handle)
{
    return reinterpret_cast<zcl_event *>(const_cast<void *>(handle));
}
static inline zcl_context *zcl_event_context(const zcl_event *event)
{
    return reinterpret_cast<zcl_context *>(event->header.parent);
}

/* A new event record of `context` (queue and holder unset), or null. */
zcl_event *zcl_event_alloc(zcl_context *context, uint32_t command_type);
zcl_event *zcl_event_create_user(zcl_context *context, uint32_t *status);
uint32_t zcl_wait_for_events(uint32_t count, const cl_event *events);
/* The marker, barrier and wait-for-events commands of a queue. */
uint32_t zcl_enqueue_wait_command(zcl_command_queue *queue, uint32_t count, const cl_event *events,
                                  cl_event *event_out, uint32_t command_type);
/* The CL execution status of the event's command, and the message for
 * error statuses to the context's callback. */
cl_int zcl_event_cl_status(zcl_event *event);

/* ---- Command queues ---- */

struct zcl_command_queue {
    zcl_class_object obj;   /* tag 44 */
    zcl_context *context;   /* one reference */
    zcl_device *device;     /* one reference */
    cmar_queue *cmar;
    void *device_queue;     /* on-device queues only */
    uint64_t properties;
    uint32_t scheduling_class;
    uint32_t enqueue_count; /* atomic */
};

static inline zcl_command_queue *zcl_queue_from(zcl_class_object *obj)
{
    return CUTILS_CONTAINER_OF(obj, zcl_command_queue, obj);
}

uint32_t zcl_queue_flush(zcl_command_queue *queue);
uint32_t zcl_queue_finish(zcl_command_queue *queue);

/* ---- Images and formats ---- */

#define ZCL_IMAGE_FORMAT_COUNT 71
#define ZCL_CHANNEL_ORDER_COUNT 20
#define ZCL_CHANNEL_TYPE_COUNT 15

/* One supported format: indices, the access mask (3 bits per image kind at
 * bit 3 x kind: 1 read-only, 2 write-only, 4 read-write) and a class word. */
struct zcl_image_format_row {
    uint32_t order;
    uint32_t type;
    uint32_t access_mask;
    uint32_t class_word;
};
static_assert(sizeof(zcl_image_format_row) == 16, "format table row");
extern const zcl_image_format_row zcl_image_format_table[ZCL_IMAGE_FORMAT_COUNT];
const zcl_image_format_row *zcl_device_image_formats(uint32_t *count);

/* Whether the order and type indices form a format the API accepts. */
bool zcl_image_format_valid(zcl_image_format format);
uint32_t zcl_image_channel_count(uint32_t order);
/* Bytes of one texel of a valid format. */
uint32_t zcl_image_element_size(zcl_image_format format);
/* The conversion word the attribute unit stores a texel of `format` with
 * (the high half of an image's attribute word): the component type in
 * bits 0-3 (1 unorm8, 2 snorm8, 3 unorm16, 4 snorm16, 5 sint8, 6 sint16,
 * 7 sint32, 8 uint8, 9 uint16, 10 uint32, 11 half, 12 float; the packed
 * normalized words 13 5-6-5, 14 5-5-5 and 15 10-10-10, the first channel
 * highest), the stored channel count in bits 4-6, and from bit 8 two bits
 * per stored channel naming the value's component it holds; bit 7 when a
 * read fills red, green and blue from a one-channel format's channel, bit
 * 12 when it fills alpha too. 0 for a format stored otherwise (sRGB). */
uint32_t zcl_image_texel_conversion(zcl_image_format format);
/* The mark that an image attribute word's high half holds the texel
 * conversion itself; without it the high half is the first texel's byte
 * offset and the conversion that of the word's pixel format, which the
 * texel-class word an OpenCL image carries there is not. */
#define ZCL_IMAGE_CONVERSION_GIVEN 0x80000000u

/* The surface layer's pixel-format word of a format: the reading variant
 * (0) describes the texels for reads and copies, the storing variant (1)
 * for writing channel values. Canonical; 0 when the surface layer has no
 * form for it. */
enum : uint32_t {
    ZCL_FORMAT_WORD_READ = 0,
    ZCL_FORMAT_WORD_STORE = 1,
};
uint64_t zcl_image_format_word(zcl_image_format format, uint32_t variant);
/* The first table format whose reading word equals `word` on bits 0-20
 * (YUV words give RGBA/UNSIGNED_INT8): 0, or 13 with *out untouched. */
uint32_t zcl_image_format_from_word(uint64_t word, zcl_image_format *out);
/* The access selector of a format-usage word shifted to `kind`. */
uint32_t zcl_image_access_bits(uint32_t usage, uint32_t kind);
/* 0 when the device takes the format for the kind and usage, 13 when it
 * does not, or the device's status. */
uint32_t zcl_image_format_supported(zcl_context *context, zcl_device *device,
                                    zcl_image_format format, uint32_t kind, uint32_t usage);
/* The format check of the image commands: 0, or the CL error of
 * zcl_image_format_supported for the queue's device, the image's kind and
 * its flags. */
cl_int zcl_image_format_check(zcl_command_queue *queue, zcl_mem *image);
/* Whether the device reports image support. */
bool zcl_device_image_support(const zcl_device *device);

/* Origin and region checks of the image commands: 0, CL_INVALID_VALUE
 * (shape or bounds) or CL_INVALID_IMAGE_SIZE (the device's limits). The
 * second form tests the limits first for 3D images and 2D arrays. */
cl_int zcl_image_check_region(const zcl_device *device, const zcl_mem *image,
                              const size_t origin[3], const size_t region[3]);
cl_int zcl_image_check_region_limits_first(const zcl_device *device, const zcl_mem *image,
                                           const size_t origin[3], const size_t region[3]);

/* A live image behind a handle, or null. */
zcl_mem *zcl_image_of(cl_mem handle);
/* Creates an image from checked arguments (completed flags, final pitches):
 * the record or null with the status. */
zcl_mem *zcl_image_create(zcl_context *context, uint64_t flags, zcl_image_format format,
                          const zcl_image_desc *desc, void *host_ptr, uint32_t *status);
/* A view of `source`'s texels under another channel order: null with the
 * status on failure. */
zcl_mem *zcl_image_create_view(zcl_mem *source, uint32_t order, uint32_t *status);
/* The image's storage for a device (its surface backing), or for host
 * access (null device: the host view when there is one): made on demand,
 * null when it cannot be. */
zcl_mem_backing *zcl_image_get_backing(zcl_mem *image, zcl_device *device, bool *is_device_side);
/* The pitches the image's surface backing lays its texels out with. */
void zcl_image_device_pitches(zcl_mem *image, uint64_t *row, uint64_t *slice);

/* Storage of images. A surface backing holds the texels in a surface of
 * the surface layer; a host view describes the application's memory with
 * the image's pitches.
 *
 * Image regions (zcl_copy_region) of the backings' image operations: the
 * image side's x, y, z are texels; the linear side's x is bytes with y, z
 * at its pitches; element size is the bytes of one row of the region
 * (texels x element size), inner its rows and outer its slices. Reads and
 * image-to-image copies take the image (source) side from src_*, writes
 * take the image (destination) side from dst_*. */
struct cobj_surface_instance;
struct cobj_surface_mapping;
struct cobj_surface_template;
struct zcl_backing_surface {
    zcl_mem_backing head;
    cobj_surface_instance *instance; /* one reference */
    /* The per-level/layer template kernels sample the image through (one
     * level; each layer of an array a slot over `instance`), and its
     * instance; one reference each. */
    cobj_surface_template *levels;
    cobj_surface_instance *levels_instance;
    uint64_t read_word;
    uint64_t store_word;
    cobj_surface_mapping *mapping;   /* made once, under the lock */
    pthread_mutex_t lock;
    uint32_t element_size;
    uint32_t kind;
    cctx_context *ctx;
    /* The surface of the EGL image the backing reads (one reference), or
     * null. */
    cobj_surface_template *source;
};
struct zcl_backing_host_view {
    zcl_mem_backing head;
    uint8_t *host;
    uint64_t row_pitch;
    uint64_t slice_pitch;
};
/* A surface backing for `image` (format, descriptor, flags set): over the
 * viewed image's or the associated buffer's memory, else over new memory.
 * *memory receives the handle of the surface's memory. 0 or 2. */
uint32_t zcl_backing_image_create(cctx_context *ctx, zcl_mem *image, zcl_mem_backing **out,
                                  cmem_hmem_handle *memory);
uint32_t zcl_backing_host_view_create(cctx_context *ctx, zcl_mem_backing **out, void *host,
                                      uint64_t row_pitch, uint64_t slice_pitch);
/* A surface backing over an EGL image's surface `source` (a reference of
 * the caller's, which the backing keeps on success) for the 2D `image`;
 * the surface's external words are appended to the image's list. 0 or 2. */
uint32_t zcl_backing_egl_create(cctx_context *ctx, zcl_mem *image, cobj_surface_template *source);

/* ---- Memory from elsewhere: EGL images and imports ---- */

/* Import types of the memory-import extension. */
enum : uint32_t {
    ZCL_IMPORT_HOST = 1,
    ZCL_IMPORT_DMA_BUF = 2,
};
/* An import backing over `source` (the descriptor for dma-bufs, the host
 * pointer for host memory) of at least `size` bytes, made the object's
 * import backing; *memory receives the imported block. 0 or 2. */
uint32_t zcl_backing_import_create(cctx_context *ctx, zcl_mem *mem, const void *source, uint32_t usage,
                                   uint32_t type, uint64_t size, cmem_hmem_handle *memory);
/* The acquired state of an interop object, toggled by the acquire and
 * release commands in queue order; a repeat is reported to the context's
 * callback and is no failure. Both return 0. */
uint32_t zcl_interop_acquire(zcl_context *context, zcl_mem *mem);
uint32_t zcl_interop_release(zcl_context *context, zcl_mem *mem);
/* Whether a command may run: false, after logging to its context, when it
 * uses an image over an EGL image that is not acquired. */
bool zcl_command_interop_ready(const struct zcl_command *command);
/* The command a GPU command's job payload belongs to. */
struct zcl_command *zcl_gpu_payload_command(void *payload);
/* The acquire and release commands over `count` objects (checked). */
struct zcl_command_queue;
uint32_t zcl_enqueue_egl_acquire(zcl_command_queue *queue, cl_uint count, const cl_mem *objects,
                                 cl_uint wait_count, const cl_event *wait_list, cl_event *event);
uint32_t zcl_enqueue_egl_release(zcl_command_queue *queue, cl_uint count, const cl_mem *objects,
                                 cl_uint wait_count, const cl_event *wait_list, cl_event *event);
/* Context creation with CL_GL_CONTEXT_KHR and CL_EGL_DISPLAY_KHR: the
 * checks for `device` (0 or a status), and the GLES context's common
 * context with a reference (null without both properties). */
uint32_t zcl_ctx_check_egl_sharing(const cl_context_properties *properties, zcl_device *device);
cctx_context *zcl_ctx_egl_sharing_cctx(const cl_context_properties *properties);

/* Usages of image commands: a box of the image's texels, and a byte range
 * of its storage counted from its first texel. */
zcl_mem_usage zcl_mem_usage_from_image(zcl_mem *image, const size_t *origin, const size_t *region,
                                       uint8_t before, uint8_t after);
zcl_mem_usage zcl_mem_usage_image_bytes(zcl_mem *image, uint64_t offset, uint64_t bytes, uint8_t before,
                                        uint8_t after);
/* Fill colours: the sRGB encoding of the first three float channels, and
 * the exchange of the first and fourth. */
void zcl_fill_color_linear_to_srgb(const uint32_t in[4], uint32_t out[4]);
void zcl_fill_color_swap_ra(const uint32_t in[4], uint32_t out[4]);
/* Formats a fill writes as another order, after converting the colour. */
struct zcl_fill_substitute {
    uint32_t order;
    uint32_t substitute;
    void (*convert)(const uint32_t in[4], uint32_t out[4]);
};
/* The substitute of `format`, or null when fills write it as it is. */
const zcl_fill_substitute *zcl_fill_substitute_of(zcl_image_format format);
/* One texel of `format` holding the fill colour (four 32-bit channels of
 * the format's class): 0, or 13 when the format cannot be written. */
uint32_t zcl_fill_pack_color(zcl_image_format format, const void *color, uint8_t texel[16]);
/* The fills as kernel commands of the context's built-in fill kernels,
 * after the entry points' checks (the arguments are valid): the launch's
 * status, or the status of making the built-in program, the kernel or
 * its arguments, with nothing enqueued. */
cl_int zcl_enqueue_fill_buffer(zcl_command_queue *queue, zcl_mem *buffer, const void *pattern, size_t pattern_size,
                               size_t offset, size_t size, uint32_t wait_count, const cl_event *wait_list,
                               cl_event *event);
cl_int zcl_enqueue_fill_image(zcl_command_queue *queue, zcl_mem *image, const void *fill_color, const size_t *origin,
                              const size_t *region, uint32_t wait_count, const cl_event *wait_list, cl_event *event);
/* Test seam: fills take the host path (the kernel path's reference) while
 * set. */
extern bool zcl_fill_on_host;

/* ---- Samplers ---- */

/* The hardware sampler descriptor and the device's record around it. */
struct zcl_device_sampler {
    uint32_t flags;      /* addressing, filter and coordinate flags */
    uint8_t descriptor[32];
};
static_assert(sizeof(zcl_device_sampler) == 36, "device sampler record");

struct zcl_sampler {
    zcl_class_object obj; /* tag 99 */
    zcl_context *context; /* one reference */
    uint32_t normalized;  /* as the application gave it */
    uint32_t addressing;  /* CL value - 0x1130 */
    uint32_t filter;      /* CL value - 0x1140 */
    uint32_t padding;
    zcl_device_sampler *devices[ZCL_MAX_DEVICES];
};

/* A sampler with a record for each image device of the context: the
 * handle, or null with the status (48 when no device takes images). */
cl_sampler zcl_sampler_create(zcl_context *context, uint32_t normalized, uint32_t addressing, uint32_t filter,
                              uint32_t *status);
/* The sampler behind a handle, or null. */
zcl_sampler *zcl_sampler_of(cl_sampler handle);
/* Frees the device records and the sampler, and drops its context. */
void zcl_sampler_destroy(zcl_class_object *obj);
/* Fills the 32-byte hardware descriptor. */
void zcl_sampler_descriptor_fill(uint8_t descriptor[32], uint32_t normalized, uint32_t wrap,
                                 uint32_t filter);
/* The GPU device's sampler record: flag word and descriptor. */
uint32_t zcl_gpu_device_create_sampler_descriptor(zcl_device *device, cctx_context *ctx,
                                                  zcl_device_sampler **out, uint32_t normalized,
                                                  uint32_t addressing, uint32_t filter);
uint32_t zcl_gpu_device_supported_image_formats(zcl_device *device, cctx_context *ctx,
                                                uint32_t usage, uint32_t kind,
                                                zcl_image_format **list, uint32_t *count);

/* ---- Pipes ---- */

zcl_mem *zcl_pipe_create(zcl_context *context, uint64_t flags, uint32_t packet_size,
                         uint32_t max_packets, uint32_t *status);

/* ---- Programs and their per-device compiler interfaces ---- */

struct clcc_compiler;

/* Build statuses as kept inside (the CL value is the negation). */
enum : uint32_t {
    ZCL_BUILD_OK = 0,
    ZCL_BUILD_NONE = 1,
    ZCL_BUILD_ERR = 2,
    ZCL_BUILD_RUNNING = 3,
};

/* The options text of one build, compile or link, shared by the devices
 * that finished it (count starts at 1; one block on the OpenCL heap). */
struct zcl_build_options {
    uint32_t count; /* atomic */
    uint32_t padding;
    uint64_t length;
    char text[1];
};
zcl_build_options *zcl_build_options_create(cctx_context *ctx, const char *text);
void zcl_build_options_retain(zcl_build_options *options);
/* Null does nothing. */
void zcl_build_options_release(zcl_build_options *options);

/* The headers of a compile: sources and include names, `count` of each. */
struct zcl_header_set {
    uint32_t count;
    const char *const *sources;
    const char *const *names;
};

/* The initial image of a program's variables as a compiled kernel carries
 * it: w words, then r byte offsets of addresses relative to the buffer. */
struct zcl_psv_init {
    uint32_t word_count;
    uint32_t relocation_count;
    const uint32_t *words;
    const uint32_t *relocations;
};

/* A program's build state on one device; its fields are guarded by the
 * mutex (the program takes it around builds and queries). */
struct zcl_compiler_interface {
    uint32_t build_status;       /* ZCL_BUILD_* */
    uint32_t binary_type;        /* 0 none, 1 compiled object, 2 library, 3 executable */
    pthread_mutex_t mutex;
    zcl_build_options *options;  /* of the last build, compile or link (one reference) */
    char *build_log;             /* OpenCL heap, or null */
    clcc_compiler *compiler;
    void *device_kernels;        /* per-device kernel list head (atomic) */
    zcl_mem *psv_buffer;         /* program-scope variables, or null */
    cutils_dict symbols;         /* name -> uint64_t *: values the kernel loader resolves */
    uint64_t psv_address;        /* the value of "__bifl_psv_struct_ptr" */
    uint8_t psv_pending;         /* the buffer's contents are still to be written */
    cctx_context *cctx;
};

/* The device's factory: a new interface with its compiler object, or null. */
zcl_compiler_interface *zcl_gpu_device_create_compiler_interface(zcl_device *device, cctx_context *ctx);
void zcl_compiler_interface_destroy(zcl_compiler_interface *ci);
/* Replaces the compiler object by a new one; everything else stays. */
uint32_t zcl_compiler_interface_reset(zcl_compiler_interface *ci);
/* Bytes of the program-scope variables (0 when the query fails). */
uint64_t zcl_compiler_interface_psv_size(zcl_compiler_interface *ci);
uint32_t zcl_compiler_interface_kernel_names(zcl_compiler_interface *ci, const char *const **names,
                                             uint32_t *count);
/* Takes the compiler's log into the program's build log when the compiler
 * wrote more (kernels are compiled for the GPU when they are created). */
void zcl_compiler_interface_refresh_log(zcl_compiler_interface *ci);
/* Build, compile and link hand their build log back in *log (a copy on the
 * OpenCL heap the caller keeps or frees; null without memory) whatever the
 * status. */
uint32_t zcl_compiler_interface_build(zcl_compiler_interface *ci, const char *source, const char *options,
                                      char **log);
uint32_t zcl_compiler_interface_compile(zcl_compiler_interface *ci, const char *source, const char *options,
                                        const zcl_header_set *headers, char **log);
uint32_t zcl_compiler_interface_load_binary(zcl_compiler_interface *ci, const uint8_t *bytes, uint64_t length,
                                            uint32_t *binary_type);
/* Links the inputs' compiler objects in the given order. */
uint32_t zcl_compiler_interface_link(zcl_compiler_interface *ci, const char *options, uint32_t count,
                                     zcl_compiler_interface *const *inputs, char **log, uint32_t *binary_type);
/* The serialised program: bytes owned by the compiler object. */
uint32_t zcl_compiler_interface_get_binary(zcl_compiler_interface *ci, const uint8_t **bytes, uint64_t *size);
uint32_t zcl_compiler_interface_load_builtin_kernels(zcl_compiler_interface *ci, const char *names);
/* Makes the program-scope variable buffer in `context` once, when the
 * program has variables, and records its GPU address as
 * "__bifl_psv_struct_ptr". 0 or the buffer's status. */
uint32_t zcl_compiler_interface_setup_psv(zcl_compiler_interface *ci, zcl_context *context, zcl_device *device);
/* Writes the initial image into the buffer (once, after setup), patches its
 * relocations with the buffer's address and flushes it to the GPU. */
void zcl_compiler_interface_init_psv(zcl_compiler_interface *ci, zcl_device *device, const zcl_psv_init *init);

struct zcl_program {
    zcl_class_object obj;        /* tag 66 */
    zcl_context *context;        /* one reference, unless built-in */
    char *source;                /* NUL-terminated, or null for binaries */
    uint64_t source_length;
    uint32_t device_mask;
    uint32_t building_mask;      /* under the mutex */
    zcl_compiler_interface *devices[ZCL_MAX_DEVICES];
    pthread_mutex_t mutex;
    int32_t attached_kernels;    /* atomic; read under the mutex */
    uint8_t builtin;
};

zcl_program *zcl_program_of(const void *handle);
/* The internal program of the fill kernels (holds no context reference):
 * null with the status when it cannot be made. */
zcl_program *zcl_program_create_builtin(zcl_context *context, uint32_t *status);
/* The built-in kernel list the fill commands use, one ";"-separated text. */
extern const char zcl_builtin_kernel_names[];

/* ---- Kernels ---- */

struct gles_binary_shader;
class clcc_binary_result;

/* Argument kinds, one numbering for kernels, per-device kernels and the
 * enqueue. */
enum : uint32_t {
    ZCL_ARG_VALUE = 0,
    ZCL_ARG_LOCAL = 1,
    ZCL_ARG_GLOBAL = 2,
    ZCL_ARG_IMAGE1D = 3,
    ZCL_ARG_IMAGE1D_ARRAY = 4,
    ZCL_ARG_IMAGE1D_BUFFER = 5,
    ZCL_ARG_IMAGE2D = 6,
    ZCL_ARG_IMAGE2D_ARRAY = 7,
    ZCL_ARG_IMAGE3D = 8,
    ZCL_ARG_SAMPLER = 9,
    ZCL_ARG_CONSTANT = 10,
    ZCL_ARG_PIPE = 11,
    ZCL_ARG_DEVICE_QUEUE = 12,
};
/* Accesses of image and pipe arguments. */
enum : uint32_t {
    ZCL_ACCESS_READ = 1,
    ZCL_ACCESS_WRITE = 2,
    ZCL_ACCESS_READ_WRITE = 3,
};
static inline bool zcl_arg_kind_is_image(uint32_t kind)
{
    return kind >= ZCL_ARG_IMAGE1D && kind <= ZCL_ARG_IMAGE3D;
}

/* Kind and access of a compiled argument code (0 to 24; 25 is described by
 * its type record): false for a code outside the table. */
bool zcl_arg_code_kind(uint32_t code, uint32_t *kind, uint32_t *access);

/* What the queries know of one argument of a per-device kernel. */
struct zcl_arg_info {
    uint32_t kind;
    uint32_t access;
    uint64_t value_size;      /* kind 0 */
    uint8_t constant;         /* kind 10 */
    uint8_t constant_size_set;/* a buffer has been bound since */
    uint8_t has_info;         /* the compiler's record below is present */
    uint8_t padding;
    uint32_t address_qualifier;
    uint64_t constant_size;
    uint32_t access_qualifier;
    uint32_t padding2;
    uint64_t type_qualifier;
    const char *name;         /* the compiler object's; it cannot change while kernels exist */
    const char *type_name;
};

/* Kind byte of an argument's storage: bits 3..7 kind, 1..2 access, bit 0
 * the compiled kernel uses it. */
static inline uint8_t zcl_arg_kind_byte(uint32_t kind, uint32_t access, bool used)
{
    return (uint8_t)((kind << 3) | ((access & 3) << 1) | (used ? 1 : 0));
}

/* The storage of one argument in the form the GPU takes it. */
struct zcl_device_arg {
    uint8_t kind_byte;
    uint8_t padding[3];
    uint32_t size;            /* value bytes (kind 0), local bytes (kind 1) */
    uint64_t address;         /* buffers: GPU address + offset; local: the offset */
    uint64_t bound_size;      /* buffers: bytes from the address to the end */
    uint8_t *value;           /* kind 0: the value block */
    const zcl_device_sampler *sampler;
};

/* Flags of a per-device kernel. */
enum : uint32_t {
    ZCL_DK_PRINTF = 1u << 0,
    ZCL_DK_DEVICE_ENQUEUE = 1u << 1,
    ZCL_DK_DEVICE_EVENTS = 1u << 2, /* reads the device's event buffer */
};

struct zcl_dispatch_pool;

/* One kernel of a built program, loaded for one device. */
struct zcl_device_kernel {
    const char *name;             /* the kernel object's */
    clcc_binary_result *set;      /* the compiled kernel set (the compiler object's) */
    zcl_compiler_interface *ci;
    cctx_context *cctx;
    zcl_context *context;         /* the kernel's; no reference of its own */
    zcl_device *device;
    gles_binary_shader *compiled; /* one reference */
    uint64_t binary_size;
    const uint8_t *binary;
    uint32_t arg_count;
    uint32_t local_base;          /* where __local arguments start */
    uint32_t local_total;         /* static local memory and __local arguments */
    uint32_t own_samplers;
    uint32_t constant_args;
    uint32_t flags;               /* ZCL_DK_* */
    uint32_t max_threads;
    uint8_t uniform_work_groups;  /* local sizes must divide global sizes */
    uint8_t has_required_size;
    uint8_t padding[2];
    uint64_t required_size[3];
    uint64_t max_work_group_size;
    uint64_t preferred_multiple;  /* always 4 */
    uint64_t private_memory;
    char *attributes;             /* owned text for the queries, or null */
    zcl_arg_info *arg_info;
    zcl_device_arg *args;
    zcl_dispatch_pool *pool;      /* prepared dispatches, head = master; or null */
};

/* Loads `name` of the program on `ci`'s device for `context`: 0 with *out,
 * 34 when the compiled kernel cannot be loaded, 1 or 2. The caller holds
 * ci's mutex. */
uint32_t zcl_compiler_interface_create_device_kernel(zcl_compiler_interface *ci, zcl_context *context,
                                                     zcl_device *device, const char *name,
                                                     zcl_device_kernel **out);
/* A per-device kernel from a compiled kernel's bytes (`binary`: size and
 * address of a compiled-shader container; `set` may be null). 0 with *out,
 * or 34, 1, 2 with nothing left behind. */
struct clcc_binary_record;
uint32_t zcl_device_kernel_create(zcl_context *context, zcl_device *device, zcl_compiler_interface *ci,
                                  const char *name, clcc_binary_result *set, const clcc_binary_record *binary,
                                  zcl_device_kernel **out);
void zcl_device_kernel_destroy(zcl_device_kernel *dk);
static inline uint32_t zcl_device_arg_kind(const zcl_device_arg *arg) { return arg->kind_byte >> 3; }
static inline uint32_t zcl_device_arg_access(const zcl_device_arg *arg) { return (arg->kind_byte >> 1) & 3; }
static inline bool zcl_device_arg_used(const zcl_device_arg *arg) { return arg->kind_byte & 1; }
/* Lays the __local arguments out again from their recorded sizes: 0, 1
 * when the total passes 4 GiB, 2. */
uint32_t zcl_device_kernel_relayout(zcl_device_kernel *dk);

/* The pool of prepared dispatches of a per-device kernel: made with it
 * (0, 1 or 2) and destroyed with it. */
uint32_t zcl_dispatch_pool_create(zcl_device_kernel *dk);
void zcl_dispatch_pool_destroy(zcl_device_kernel *dk);
/* Writes an argument's bytes into the master dispatch state. */
void zcl_dispatch_write_arg(zcl_device_kernel *dk, uint32_t index, const void *bytes, uint32_t size);
/* Argument writes; each updates the storage and the master dispatch. */
void zcl_device_kernel_set_value(zcl_device_kernel *dk, uint32_t index, const void *value);
/* 0, or 1 when local memory passes 4 GiB (the previous size is kept). */
uint32_t zcl_device_kernel_set_local_size(zcl_device_kernel *dk, uint32_t index, uint64_t size);
void zcl_device_kernel_set_buffer(zcl_device_kernel *dk, uint32_t index, uint64_t gpu_address, uint64_t size);
void zcl_device_kernel_set_sampler(zcl_device_kernel *dk, uint32_t index, const zcl_device_sampler *sampler);
/* What an image argument's records are made of: its surface and format. */
struct zcl_image_binding {
    uint64_t address;      /* GPU address of the surface */
    uint64_t memory_size;  /* bytes of the surface's memory */
    uint32_t width, height, depth;
    uint32_t order, type;  /* indices of the format */
    uint32_t element_size;
    uint32_t row_pitch, slice_pitch;
    uint32_t texel_class;
    uint32_t conversion;   /* zcl_image_texel_conversion of the format */
    bool layers_in_rows;   /* a 1D array: its layers are addressed as rows */
    bool tiled;            /* texels in 16 x 16 tiles, rows of tiles at the row pitch
                            * (an EGL image of a GLES texture) */
    uint8_t texture[32];   /* the texture descriptor kernels sample it through */
};
/* Builds argument `index`'s image records (properties, attribute buffers and
 * words) and writes them into the master dispatch. */
void zcl_device_kernel_set_image(zcl_device_kernel *dk, uint32_t index, const zcl_image_binding *image);
/* The four image-usage words of argument `index`: 0, or a compiler status. */
uint32_t zcl_device_kernel_image_usage(zcl_device_kernel *dk, uint32_t index, uint32_t usage[4]);

/* A kernel object: the values of its arguments and one per-device kernel
 * per device the program was built for. */
struct zcl_kernel_arg {
    uint32_t kind;
    uint32_t access;
    uint64_t size;            /* kind 0: the value's size */
    zcl_mem *mem;             /* bound buffer, image or pipe (no reference) */
    zcl_sampler *sampler;     /* bound sampler (no reference) */
    zcl_mem_allocation *allocation;
    uint64_t offset;
    uint8_t set;              /* atomic: a value has been given */
    uint8_t padding[7];
};

struct zcl_kernel {
    zcl_class_object obj;     /* tag 77 */
    zcl_context *context;     /* one reference */
    zcl_program *program;     /* one reference; its attached-kernel count raised */
    uint32_t device_mask;
    uint32_t arg_count;
    char *name;
    zcl_kernel_arg *args;
    uint32_t *bound;          /* indices of arguments of kinds above 1 */
    uint32_t bound_count;
    uint32_t padding;
    cutils_ptrdict sampler_uses;   /* sampler -> arguments bound to it */
    cutils_ptrdict image_uses[3];  /* read-only, write-only, read-write images */
    zcl_device_kernel *devices[ZCL_MAX_DEVICES];
    /* SVM allocations the kernel reaches through pointers held in memory
     * (clSetKernelExecInfo); the array holds svm_reach_bytes. */
    zcl_mem_allocation **svm_reach;
    uint32_t svm_reach_count;
    uint32_t svm_reach_bytes;
};

zcl_kernel *zcl_kernel_of(const void *handle);
/* An argument naming an SVM allocation and no memory object. */
static inline bool zcl_kernel_arg_is_svm(const zcl_kernel_arg *arg)
{
    return arg->allocation && !arg->mem;
}
/* Binds argument `index` to an SVM pointer (null or inside a block of the
 * kernel's context): 0 or a status. */
uint32_t zcl_kernel_set_arg_svm_pointer(zcl_kernel *kernel, uint32_t index, const void *ptr);
/* clSetKernelExecInfo's settings (name and size checked by the caller for
 * the name only): 0 or a status. */
uint32_t zcl_kernel_set_exec_info(zcl_kernel *kernel, uint32_t name, const void *value, size_t size);
/* The storage an argument's address points into, or null. */
zcl_mem_backing *zcl_kernel_arg_backing(const zcl_kernel_arg *arg);
/* The launch checks of a local size against a per-device kernel: CL_SUCCESS
 * or the CL error. */
cl_int zcl_check_local_work_size(const zcl_device_kernel *dk, zcl_device *device, cctx_context *ctx, uint32_t work_dim,
                                 const uint64_t *global, const uint64_t *local);
/* The kernel command of an NDRange (checked handles and sizes): the CL
 * error; *event_out (when given) receives the event of `event_type`. */
/* `parent`: the command whose request launches the kernel (device-side
 * enqueue), or null; `child_event`: the device event such a launch
 * completes, or null. */
struct zcl_child_event {
    uint64_t event; /* GPU address */
    uint32_t generation;
};
cl_int zcl_enqueue_ndrange(zcl_command_queue *queue, zcl_kernel *kernel, uint32_t work_dim, const size_t *offset,
                           const size_t *global, const size_t *local, uint32_t wait_count, const cl_event *wait_list,
                           cl_event *event_out, uint32_t event_type, zcl_command *parent = nullptr,
                           const zcl_child_event *child_event = nullptr);
/* The printf ring: a header {u32 capacity (a power of two), u32 reserved
 * position, u32 read position, u32 committed position}, then the text
 * bytes. Positions count bytes modulo 2^32. Kernels take room behind the
 * reserved position and refuse a message that would pass the read
 * position, which is the runtime's: what it has drained. The messages kept
 * are the first ones; the committed position ends their text. */
enum : uint32_t {
    ZCL_PRINTF_CAPACITY = 0,
    ZCL_PRINTF_WRITE = 4,
    ZCL_PRINTF_READ = 8,
    ZCL_PRINTF_COMMITTED = 12,
    ZCL_PRINTF_HEADER_BYTES = 16,
};
/* Delivers what kernels printed since *read_position (up to the committed
 * position) to the context's printf callback, or to standard output when
 * it has none, in two pieces where the text wraps; then moves the read and
 * committed positions, here and in the header, up to the reserved
 * position, so that the next kernel may write over what was delivered and
 * the room of refused messages is skipped. */
void zcl_printf_drain(zcl_context *context, uint8_t *buffer, uint64_t *read_position);
/* The device's printf ring in `context`, made on first use with its header
 * {capacity, 0, 0, 0}; null when it cannot be made. The context keeps it
 * (it holds no reference on the context) until its device state goes. */
zcl_mem *zcl_printf_buffer_get(zcl_context *context, zcl_device *device);
/* Releases a device's printf ring and clears the slot. */
void zcl_printf_buffer_release(zcl_context *context, zcl_device_context_state *state);
/* The ring's GPU address on `device`, or 0. */
uint64_t zcl_printf_buffer_address(zcl_mem *buffer, zcl_device *device);
/* After a kernel command of `device` completed: hands new printf text to
 * the context's callback, or to standard output when it has none. Runs
 * on the back-end thread. */
void zcl_printf_kernel_completed(zcl_context *context, zcl_device *device);
/* A kernel of `program` named `name` with its per-device kernels: 0 with
 * *out (count 1), or a status with nothing left behind. */
uint32_t zcl_kernel_create(zcl_program *program, const char *name, zcl_kernel **out);
/* Sets argument `index` of a kernel whose argument checks passed: `value`
 * points at the bytes of a value argument, at the zcl_mem pointer of a
 * buffer or image (null binds none). The first refuses images whose
 * access flags conflict with the argument's access; the second sets the
 * argument on every device without that check (the driver's own fills
 * write read-only images). 0 or the status. */
uint32_t zcl_kernel_set_arg(zcl_kernel *kernel, uint32_t index, size_t size, const void *value);
uint32_t zcl_kernel_set_arg_on_devices(zcl_kernel *kernel, uint32_t index, size_t size, const void *value);

#endif
