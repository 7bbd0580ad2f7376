/* What the Vulkan object layer's files share.
 *
 * Lock order: the instance, the physical device, the entry-point tables, the
 * device, its queues, fences and events take no lock of their own. Fence
 * payload states are atomic; waits sleep in ppoll holding nothing. The extension records' enabled flags are only ever set to 1,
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
#include <string.h>

#include "base/zuno_base.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "cutils/list/zuno_cutils_list.h"
#include "cutils/zuno_cutils_defs.h"
#include "memory/zuno_cmem.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/zuno_vulkan.h"

struct cmar_queue;
struct cmar_executor;
struct cmar_slot_set;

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

/* The create pattern of objects without a table of operations: a zeroed
 * record of `size` bytes (alignment 8) with its kind byte first, from the
 * callbacks chosen for the device and `pAllocator` with the object scope
 * (also returned in *chosen when that is not null); null without memory. */
void *vkp_object_alloc(VkDevice device, const VkAllocationCallbacks *pAllocator, size_t size,
                       uint8_t kind, vkp_host_allocator *chosen);
/* The destroy pattern: returns a record through the callbacks chosen as at
 * creation; a null record frees nothing. */
void vkp_object_free(VkDevice device, const VkAllocationCallbacks *pAllocator, void *record);

/* The first structure of `type` in a structure chain, starting with `chain`
 * itself (which may be null); null when there is none. */
const void *vkp_chain_find(const void *chain, VkStructureType type);
/* Answers a VkMemoryDedicatedRequirements in the chain, if any: no buffer or
 * image of this driver needs or prefers memory of its own. */
void vkp_requirements_no_dedicated(VkMemoryRequirements2 *requirements);

/* The memory callbacks of the driver's dictionaries (cutils_dict,
 * cutils_ptrdict) over a vkp_host_allocator given as their user pointer,
 * which must outlive every block. */
void *vkp_dict_alloc(void *user, size_t size);
void vkp_dict_free(void *ptr);

/* ---- Instance and physical device ------------------------------------- */

struct vkp_instance;

/* One memory type: heap index, internal memory kind, property flags. */
struct vkp_memory_type {
    uint32_t heapIndex;
    uint32_t kind;
    VkMemoryPropertyFlags propertyFlags;
};

#define VKP_MEMORY_TYPE_COUNT 3u
/* Views of a multiview subpass: bits 0-5 of its view mask, one per-view
 * framebuffer record each. */
#define VKP_MULTIVIEW_VIEWS 6u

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
    uint32_t hwRevision;            /* the GPU revision programs compile for */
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

/* ---- Logical device and queues ---------------------------------------- */

/* The device's back-end record is the meta operations' device state. */
typedef vkp_meta_device_state vkp_device_backend;

/* The device's private part: its own common context, heaps and allocators.
 * `setupStage` records which heaps exist, so teardown undoes exactly those. */
struct vkp_device_context {
    cctx_context *context;
    uint8_t ownsContext;
    cmem_heap hostHeap;
    cmem_hmem_heap gpuHeapA;
    cmem_hmem_heap gpuHeapB;
    cmem_region_heap regionHeap;
    cmem_hmem_heap gpuHeapC;
    uint8_t setupStage;             /* 1 constructed, 2..6 heaps up to gpuHeapC */
    vkp_host_allocator objectAllocator;
    vkp_host_allocator commandAllocator;
    vkp_host_allocator heapAllocator;
    vkp_internal_program_cache *programCache;
    vkp_device_backend *backend;
    uint8_t reserved;
    uint8_t robustBufferAccess;
};

/* The device's options record as the meta operations take it. */
#define VKP_DEVICE_OPTIONS_INIT { { 0, 0, 0, 0, 0, 0, 1 } }

#define VKP_MAX_QUEUES 2u

struct vkp_device {
    uint8_t kind;                   /* VKP_KIND_DEVICE, alone in its word */
    vkp_physical_device *physicalDevice;
    uint32_t contextReady;
    vkp_device_context context;
    vkp_queue *queues[VKP_MAX_QUEUES];
    uint32_t queueCount;
    char **layerNames;
    uint64_t layerCount;
    char **extensionNames;
    uint64_t extensionCount;
    uint64_t pipelineSerials;       /* the last serial a pipeline of the device took */
};
static_assert(offsetof(vkp_device, physicalDevice) == sizeof(void *),
              "the kind byte is alone in the first word");

/* One stage class's events: what later work of the class waits for. */
struct vkp_stage_entry {
    cmar_event *lastEvent;
    cmar_event *waitEvent;
    uint8_t settled;
};

#define VKP_STAGE_CLASS_COUNT 6u

struct vkp_pending_slot {
    void *request;
    uint8_t slot;
    uint8_t enqueued;
};

/* A queue's submission state: its command-marshalling queue, the kernel
 * timeline stream of its sync-file exports and its fault word. */
struct vkp_queue_submit_state {
    vkp_device_backend *backend;
    uint32_t *faultWord;            /* GPU-visible; non-zero: the queue faulted */
    base_fence_record fenceRecord;
    sem_t exportSem;
    uint8_t hasStream;
    uint8_t extraPage;
    uint8_t presentPending;
    vkp_pending_slot pendingSlots[3];
    uint32_t pendingSlotCount;
    uint16_t jitSequence;           /* raised by every growable-memory request */
    cmar_executor *executor;
    cmar_queue *queue;
    void *extraContext;
    cmem_hmem_handle extraPageHandle;
    cmar_slot_set *slots;
    vkp_stage_entry stages[VKP_STAGE_CLASS_COUNT];
};

struct vkp_queue {
    uint8_t kind;                   /* VKP_KIND_QUEUE, alone in its word */
    vkp_device *device;
    vkp_queue_submit_state submit;
    uint8_t lost;                   /* only ever set: VK_ERROR_DEVICE_LOST from then on */
    uint8_t presentQueue;           /* always 0 for device queues */
};
static_assert(offsetof(vkp_queue, device) == sizeof(void *),
              "the kind byte is alone in the first word");

static inline vkp_device *vkp_device_from_handle(VkDevice device)
{
    return reinterpret_cast<vkp_device *>(device);
}
static inline vkp_queue *vkp_queue_from_handle(VkQueue queue)
{
    return reinterpret_cast<vkp_queue *>(queue);
}

/* Creates the private common context (flags 4) and sets the private part
 * up: 0 or the status of the first failing step. Whatever was built stays
 * recorded for vkp_device_context_destroy, which the caller always runs. */
int vkp_device_context_create(vkp_device_context *dc, const VkAllocationCallbacks *callbacks,
                              const vkp_meta_options *options, uint8_t robust);
/* Undoes exactly what vkp_device_context_create built. */
void vkp_device_context_destroy(vkp_device_context *dc);
/* Extra GPU-memory flags of memory the host writes and the GPU reads. */
uint32_t vkp_device_shared_memory_flags(const vkp_device_context *dc);

/* Binds a zeroed queue record to its own command-marshalling queue with the
 * level of its priority class; VK_ERROR_OUT_OF_HOST_MEMORY on any failure
 * (vkp_queue_term still releases what was built). */
VkResult vkp_queue_init(vkp_queue *queue, vkp_device *device, uint32_t priorityClass);
void vkp_queue_term(vkp_queue *queue);
/* Finishes the queue's work; VK_ERROR_DEVICE_LOST (and `lost` set) when it
 * faulted. */
VkResult vkp_queue_wait(vkp_queue *queue);

int vkp_queue_submit_state_init(vkp_queue_submit_state *state, vkp_device_backend *backend);
void vkp_queue_submit_state_term(vkp_queue_submit_state *state);
/* The state's queue has faulted; does not set the queue's `lost` byte. */
bool vkp_submit_state_lost(const vkp_queue_submit_state *state);
/* Marks the queue lost once its submissions failed or its fault word is set
 * (with a debug message the first time); true when the queue is lost. */
bool vkp_queue_check_lost(vkp_queue *queue);
/* A queue of the device was lost or has faulted. */
bool vkp_device_lost(const vkp_device *device);

/* The command-marshalling level of a queue priority class (0, 1, 2). */
uint8_t vkp_queue_level_from_class(uint32_t priorityClass);
/* The priority classes of the device's (at most two) queues. */
void vkp_queue_priority_classes(const VkDeviceCreateInfo *info, uint32_t classes[2]);

/* Test hook: the device-creation stage that fails as if out of host memory
 * (0: none). Stages are numbered as vkp_device_stage lists them. */
enum vkp_device_stage : uint32_t {
    VKP_DEVICE_STAGE_NONE = 0,
    VKP_DEVICE_STAGE_CONTEXT,
    VKP_DEVICE_STAGE_HOST_HEAP,
    VKP_DEVICE_STAGE_GPU_HEAP_A,
    VKP_DEVICE_STAGE_GPU_HEAP_B,
    VKP_DEVICE_STAGE_REGION_HEAP,
    VKP_DEVICE_STAGE_GPU_HEAP_C,
    VKP_DEVICE_STAGE_PROGRAM_CACHE,
    VKP_DEVICE_STAGE_BACKEND,
    VKP_DEVICE_STAGE_QUEUE,
    VKP_DEVICE_STAGE_NAMES,
    VKP_DEVICE_STAGE_COUNT,
};
extern uint32_t vkp_device_fail_stage;

/* ---- Eventfd sync payloads and soft events ---------------------------- */

struct vkp_sync_payload {
    int32_t fd;                     /* own eventfd, imported or produced sync fd, or -1 */
    int32_t savedFd;                /* own eventfd during a temporary import, else -1 */
    int32_t state;                  /* atomic: 0 signalled, -1 unsignalled, n > 0 pending */
    int32_t completions;            /* atomic: completion callbacks still to run */
    uint8_t syncFdMode;             /* 1: no eventfd of its own, lives on sync fds */
};

void vkp_sync_payload_clear(vkp_sync_payload *payload);
/* Returns once no completion of a submission is still to signal the
 * payload: on a lost device a fence may be destroyed while the work it
 * waits for is still running, and that completion must not outlive it. */
void vkp_sync_payload_wait_completions(const vkp_sync_payload *payload);
void vkp_sync_payload_close(vkp_sync_payload *payload);
/* 0, or 2 when no eventfd can be had. */
int vkp_sync_payload_init(vkp_sync_payload *payload, int signalled, int syncFdMode);
/* The payload owns `fd` from now on, until the next set or reset. */
void vkp_sync_payload_import_temporary(vkp_sync_payload *payload, int32_t fd);
bool vkp_sync_payload_is_signalled(const vkp_sync_payload *payload);
/* signal 1 signals, 0 resets; 0, or 3 on a short eventfd transfer. */
int vkp_sync_payload_set(vkp_sync_payload *payload, int signal);
/* One pending signal operation completed (the back-end thread calls it). */
int vkp_sync_payload_complete_one(vkp_sync_payload *payload);
/* Moves the descriptor to the caller and leaves the payload unsignalled. */
int32_t vkp_sync_payload_export(vkp_sync_payload *payload);
/* 0 when all are signalled, 62 on time-out, 3 when ppoll fails. */
int vkp_sync_payloads_wait_all(vkp_sync_payload *const *payloads, uint32_t count, uint64_t timeout);
/* 0 with the index of a signalled payload, 62 on time-out, 3 when ppoll
 * fails, 2 without memory for the poll array. */
int vkp_sync_payloads_wait_any(const vkp_host_allocator *allocator,
                               vkp_sync_payload *const *payloads, uint32_t count,
                               uint64_t timeout, int32_t *index);

/* A VkEvent's word in GPU-visible memory (CPU address == GPU address);
 * non-zero means set. The kernel writes it, so GPU work waiting on it is
 * released. */
struct vkp_soft_event {
    vkp_device_backend *owner;      /* null until the word exists */
    cmem_hmem_handle handle;
};

/* 0, or the tagged heap's status. */
int vkp_soft_event_init(vkp_soft_event *event, vkp_device_backend *backend);
void vkp_soft_event_term(vkp_soft_event *event);
bool vkp_soft_event_is_set(const vkp_soft_event *event);
/* The kernel's soft-event requests: 0, or 3 when refused. */
int vkp_soft_event_set(vkp_soft_event *event);
int vkp_soft_event_reset(vkp_soft_event *event);

struct vkp_event {
    uint8_t kind;                   /* VKP_KIND_EVENT */
    vkp_soft_event event;
};

struct vkp_fence {
    uint8_t kind;                   /* VKP_KIND_FENCE */
    vkp_sync_payload payload;
    vkp_queue_submit_state *lastSubmitState;
};

/* ---- Tracking allocator ------------------------------------------------- */

/* The alignment exponent of a byte alignment, as the GPU heaps take it: 0 for
 * 0 and 1, else the smallest n with 2^n >= alignment. */
uint32_t vkp_alignment_exponent(uint64_t alignment);

/* A growable array of tracked allocations: its storage comes from
 * `callbacks` and grows `step` entries at a time. */
struct vkp_tracked_array {
    const vkp_host_allocator *callbacks;
    void *data;
    uint64_t capacity;
    uint64_t count;
    uint64_t step;
};

/* Owns everything an object needs beyond its own record: tracked host
 * blocks, tracked GPU-heap blocks and small GPU-visible transient blocks;
 * destroying it frees all of them. A zero-filled record is the constructed
 * state, safe to destroy. One allocator belongs to one object or call at a
 * time (no lock). */
struct vkp_tracking_allocator {
    const vkp_host_allocator *host_callbacks;       /* owned by the embedding object */
    const vkp_host_allocator *untracked_callbacks;  /* may be null */
    cmem_transient2 transient;                      /* exists when transient_current is set */
    cmem_transient_block *transient_current;
    vkp_tracked_array host;                         /* void * entries */
    vkp_tracked_array gpu;                          /* cmem_hmem_handle entries */
    vkp_device_context *device_context;             /* owner of the GPU heap */
};

/* Host allocations only; GPU and transient memory must not be asked for. */
void vkp_tracking_allocator_init_host(vkp_tracking_allocator *a,
                                      const vkp_host_allocator *host_callbacks,
                                      const vkp_host_allocator *untracked_callbacks);
/* Host, GPU and transient allocations; the transient blocks are CPU-cached
 * when `cpu_cached` is set. 0, or the transient allocator's status (the
 * allocator must still be destroyed). */
int vkp_tracking_allocator_init_with_gpu_pool(vkp_tracking_allocator *a, vkp_device *device,
                                              const vkp_host_allocator *host_callbacks,
                                              const vkp_host_allocator *untracked_callbacks,
                                              int cpu_cached);
/* Frees everything handed out, the transient allocator and both arrays. */
void vkp_tracking_allocator_term(vkp_tracking_allocator *a);
/* A tracked host block, or null (nothing recorded). */
void *vkp_tracking_allocator_alloc_host(vkp_tracking_allocator *a, size_t size, size_t alignment);
/* Untracked blocks: the caller frees them with free_untracked (null ignored). */
void *vkp_tracking_allocator_alloc_untracked(vkp_tracking_allocator *a, size_t size,
                                             size_t alignment);
void vkp_tracking_allocator_free_untracked(vkp_tracking_allocator *a, void *ptr);
/* A transient block's address (CPU == GPU), or null; freed with the allocator. */
void *vkp_tracking_allocator_alloc_transient(vkp_tracking_allocator *a, uint64_t size,
                                             uint64_t alignment);
/* A tracked block of the device's GPU heap: 0, the heap's status, or 2 when
 * it cannot be tracked; the handle is empty on failure. */
int vkp_tracking_allocator_alloc_gpu(vkp_tracking_allocator *a, uint64_t size, uint64_t alignment,
                                     cmem_hmem_handle *handle);
/* The same for program code, from the device context's program heap: its
 * one reservation keeps every program of the device in one 4 GiB window,
 * which the programs that enter others by the low half of an address need.
 * A full heap refuses with its status. */
int vkp_tracking_allocator_alloc_code(vkp_tracking_allocator *a, uint64_t size, uint64_t alignment,
                                      cmem_hmem_handle *handle);
/* Maps a GPU block into `mapping`: its CPU pointer, or null. */
void *vkp_tracking_allocator_map_gpu(vkp_tracking_allocator *a, cmem_hmem_handle *handle,
                                     cmem_mapping *mapping);
/* Makes the mapping's CPU writes visible to the GPU, then unmaps it. */
void vkp_tracking_allocator_unmap_gpu(vkp_tracking_allocator *a, cmem_mapping *mapping);
/* Frees everything handed out so far; the allocator stays usable and keeps
 * its arrays' capacity. */
void vkp_tracking_allocator_free_all(vkp_tracking_allocator *a);
/* Flushes CPU writes of every transient block (CPU-cached blocks only). */
void vkp_tracking_allocator_sync_transient(vkp_tracking_allocator *a);

/* ---- Shader program descriptors --------------------------------------- */

/* Fragment properties a program carries: two varying words and a flag byte. */
struct vkp_fragment_properties {
    uint16_t first;
    uint16_t second;
    uint8_t flags;
};

/* One program of a compile result. */
struct vkp_program_part {
    const uint64_t *binary;         /* the record holding the code's GPU address */
    uint64_t code_size;
    uint32_t registers;
    uint32_t preload_count;         /* 8-byte preload values expected */
    uint32_t local_size;            /* per-thread storage bytes */
    uint32_t second_size;
    uint32_t flags;                 /* program flags */
    uint16_t preload_word;
    const vkp_fragment_properties *fragment_properties; /* or null */
};

/* Highest used indices of a stage's resources, -1 when none. */
enum {
    VKP_HIGHEST_SAMPLER,
    VKP_HIGHEST_TEXTURE,
    VKP_HIGHEST_IMAGE,
    VKP_HIGHEST_UNIFORM,
    VKP_HIGHEST_INPUT,
    VKP_HIGHEST_OUTPUT,
    VKP_HIGHEST_COUNT,
};

/* What one chosen program of one stage gives the descriptor builder. */
struct vkp_stage_compile_result {
    uint8_t stage_code;
    vkp_program_part main;
    vkp_program_part secondary;
    uint8_t has_secondary;
    uint64_t preload_entry_count;
    vkp_preload_entry *preload_entries;
    struct {
        const uint64_t *blend_binary; /* the second entry point's record, or null */
        uint8_t conversion;
        uint32_t return_offset;     /* VKP_NO_INDEX: none */
        uint8_t blend_kind;
    } targets[8];
    int32_t highest[VKP_HIGHEST_COUNT];
    uint16_t used_sets;
    uint8_t device_flag;            /* the device's no-register-uniforms byte (creation clears it) */
};

/* Fills a zeroed stage program and its 64-byte descriptor (GPU memory,
 * host memory for the fragment stage): 0, 1 when the GPU allocation fails,
 * 2 when a host allocation fails. */
int vkp_stage_program_build(vkp_stage_program *program, const vkp_stage_compile_result *result,
                            vkp_tracking_allocator *allocator);
/* Allocates the stage program's descriptor and writes it: 0, 1 or 2 as
 * vkp_stage_program_build returns them. */
int vkp_program_descriptor_alloc(vkp_stage_program *program,
                                 const vkp_stage_compile_result *result,
                                 vkp_tracking_allocator *allocator);
/* Builds the descriptor bytes of a stage program from a compile result. */
void vkp_program_descriptor_fill(uint8_t descriptor[64], vkp_stage_program *program,
                                 const vkp_stage_compile_result *result);
/* Patches one copy of the fragment descriptor for the blend descriptors that
 * follow it (16 bytes per colour attachment) and the fragment program's
 * flags; returns whether variant 1 must be patched too. */
int vkp_fragment_descriptor_patch(uint8_t descriptor[64], const uint8_t *blend,
                                  uint32_t attachment_count, uint32_t fragment_flags,
                                  uint32_t variant);
/* Flag bits 11 and 12 of the last pre-rasterisation stage among a
 * pipeline's stage programs (indexed by stage code). */
void vkp_stage_programs_flag_query(vkp_stage_program *const programs[VKP_STAGE_CODE_COUNT],
                                   uint32_t *needs_vertex_job, uint32_t *uses_idvs,
                                   uint32_t *secondary_bit);

/* ---- Pipeline shader compilation and stage linking ---------------------- */

/* One compiled stage as linking consumes it. */
enum vkp_stage_binary_format : uint8_t {
    VKP_BINARY_TREE = 3,            /* data: a container root already read */
    VKP_BINARY_CONTAINER = 4,       /* data: `size` bytes of a serialised container */
};
struct vkp_stage_binary {
    uint8_t stage;                  /* stage index 0-5 */
    uint8_t format;
    const void *data;
    uint64_t size;
};

void vkp_stage_binary_init(vkp_stage_binary *binary, uint32_t stage, const void *data,
                           uint64_t size, uint32_t format);
/* Reads container bytes (outside input: the reader checks every field) into
 * a tree whose blocks come from the allocator: 0, 2 or 3. */
int vkp_read_stage_container(const void *bytes, uint64_t size, const cmpbe_chunk_QCF2 **root,
                             vkp_tracking_allocator *allocator);
/* Compiles one internal GLSL ES stage into a container binary whose bytes
 * come from the allocator: 0 (the output untouched when nothing was
 * produced), or the compiler's status. */
int vkp_compile_internal_stage(const char *text, size_t length, uint32_t stage, uint32_t hw_rev,
                               vkp_tracking_allocator *allocator, vkp_stage_binary *out);
/* The GPU revision a device's programs compile for (0, the default, for a
 * device without a physical device). */
uint32_t vkp_device_hw_rev(const vkp_device *device);
/* Test seam: when set, vkp_compile_internal_stage hands its work to it. */
extern int (*vkp_compile_internal_stage_hook)(const char *text, size_t length, uint32_t stage,
                                              vkp_tracking_allocator *allocator,
                                              vkp_stage_binary *out);

/* One stage of a pipeline as compilation reads it: SPIR-V words, entry
 * point and the application's specialization (null without map entries). */
enum : uint8_t { VKP_SOURCE_SPIRV = 1 };
struct vkp_shader_stage_source {
    uint8_t stage;                  /* stage index 0-5 */
    uint8_t kind;                   /* VKP_SOURCE_SPIRV */
    const uint32_t *code;
    uint64_t code_size;             /* bytes */
    const char *entry_point;
    const VkSpecializationInfo *specialization;
};
void vkp_shader_stage_source_init(vkp_shader_stage_source *source, uint32_t stage,
                                  const uint32_t *code, uint64_t code_size,
                                  const char *entry_point,
                                  const VkSpecializationInfo *specialization);
/* The stage index of one VkShaderStageFlagBits value; 6 for anything else. */
uint32_t vkp_stage_index_from_flag(uint32_t flag);

/* What a pipeline asks of every stage's compile. */
enum : uint32_t {
    VKP_COMPILE_NO_REGISTER_UNIFORMS = 0x01,
    VKP_COMPILE_ROBUST_ACCESS = 0x02,
    VKP_COMPILE_WORKGROUP_OFFSET = 0x04,
    VKP_COMPILE_FORCE_ONE_VIEW = 0x20,
};

/* Compiles a pipeline's stages (six sources by stage index, null: absent)
 * into six binaries (null for absent stages) whose records and bytes come
 * from `scratch`. With a cache, a blob stored under the key of everything
 * that shapes the result is used instead of compiling, and a compile's
 * blob is stored. 0, 2 without memory, or the compiler's status (nothing
 * produced when it answers 0 without results). */
struct vkp_compile_environment;
struct vkp_program_cache_iface;
int vkp_compile_pipeline_stages(uint32_t flags, const vkp_shader_stage_source *const stages[6],
                                vkp_stage_binary *binaries[6], uint32_t mode,
                                const vkp_compile_environment *environment,
                                vkp_program_cache_iface *cache, vkp_tracking_allocator *scratch);
/* The linked program of a pipeline, or null for a null handle. */
const vkp_program_record *vkp_pipeline_program(VkPipeline pipeline);
/* A graphics pipeline's state groups, vertex-input state and attribute
 * layout (vulkan/vkp_pipeline_state.h); null for other pipelines. */
struct vkp_pipeline_fixed_state;
struct vkp_vertex_input_state;
struct vkp_vertex_input_layout;
const vkp_pipeline_fixed_state *vkp_pipeline_fixed(VkPipeline pipeline);
/* A graphics pipeline's renderer-state image, or null. */
const uint8_t *vkp_pipeline_renderer_state(VkPipeline pipeline);
/* What a graphics pipeline's draws read of its fixed state, or null. */
struct vkp_pipeline_fixed_function;
const vkp_pipeline_fixed_function *vkp_pipeline_function(VkPipeline pipeline);
const vkp_vertex_input_state *vkp_pipeline_vertex_input(VkPipeline pipeline);
const vkp_vertex_input_layout *vkp_pipeline_vertex_layout(VkPipeline pipeline);
/* What a graphics pipeline's draws read of it; all null for a compute
 * pipeline. The layout is written per draw only through its emission. */
struct vkp_pipeline_emulation;
struct vkp_pipeline_draw_parts {
    const vkp_pipeline_fixed_function *function;
    vkp_vertex_input_layout *vertex_layout;
    const vkp_program_record *program;
    const vkp_pipeline_emulation *emulation;
    uint8_t topology;               /* the hardware's topology code */
    uint8_t primitive_restart;
    uint8_t padding[2];
    float line_width;
    /* The pipeline's own among every pipeline the device made, destroyed
     * ones too (never 0): what a draw state keys on where a pipeline's
     * address could be a destroyed one's. */
    uint64_t serial;
};
vkp_pipeline_draw_parts vkp_pipeline_draw_parts_of(const vkp_pipeline *pipeline);
/* The SPIR-V of the fragment stage a pipeline without one gets. */
extern const uint32_t vkp_builtin_fragment_spirv[45];

struct cmpbe_compile_context;
struct cmpbe_stage_input;
struct cmpbe_variant_request;
struct cmpbe_compile_result;
/* Pipeline stages reach the compiler through this seam; it starts as the
 * compiler's own entry. */
typedef int (*vkp_compile_program_fn)(const cmpbe_compile_context *context, uint32_t stage_count,
                                      const void *const *sources, const uint64_t *lengths,
                                      const cmpbe_stage_input *stage_inputs,
                                      const uint32_t *stage_kinds, uint32_t flags,
                                      uint32_t variant_count,
                                      const cmpbe_variant_request *variants,
                                      cmpbe_compile_result **results_out);
extern vkp_compile_program_fn vkp_compile_program_seam;

/* Outputs of one stage that transform feedback captures. */
struct vkp_xfb_description {
    uint8_t stage;                  /* the stage whose outputs are captured */
    uint8_t separate;               /* 1: one buffer per name; 0: interleaved into buffer 0 */
    uint32_t name_count;
    const char *const *names;
};

/* What a pipeline's surroundings tell compilation and linking. */
struct vkp_compile_environment {
    const uint8_t *render_targets;  /* colour slots then input slots, or null */
    const int32_t *physical_formats; /* per tile slot (8): its render-target format id; or null */
    const vkp_stage_resource_maps *resource_maps; /* the pipeline layout's, or null */
    const vkp_xfb_description *xfb; /* programs without a layout only; or null */
    uint8_t topology;
    uint8_t alpha_to_coverage;
    uint8_t view_mask;
    uint8_t lower_left_origin;
    uint32_t hw_rev; /* the GPU revision to compile for (vkp_device_hw_rev) */
};

/* Copies of each stage's container root and common-block first word. */
struct vkp_link_capture {
    cmpbe_chunk_QCF2 roots[6];
    uint32_t common_words[6];
};

/* One link: a pipeline's (mode 0) or an internal program's (mode 1). */
struct vkp_link_request {
    vkp_device_backend *backend;
    uint8_t internal;               /* internal program, or a program without a layout */
    const vkp_stage_binary *const *binaries; /* six, by stage index; null: absent */
    const vkp_compile_environment *environment;
    vkp_link_capture *capture;      /* or null */
    uint32_t failure_kind;          /* 0; 1 a stage failed; 2 stages do not fit */
    /* For programs without a pipeline layout: the maps and the per-stage
     * layouts the program gets of its own (owned by the caller). */
    vkp_stage_resource_maps *own_maps;
    vkp_resource_layout *own_layouts; /* five: vertex to fragment; compute uses the first */
};

/* Links a pipeline's stages: 0, 1 or 2 when memory runs out, 3 when a stage
 * cannot be read or the stages do not fit (failure kind says which). */
int vkp_link_pipeline(vkp_link_request *request, vkp_tracking_allocator *pipeline_allocator,
                      vkp_tracking_allocator *scratch, vkp_program_record *program);
/* Links an internal program's one stage. */
int vkp_link_internal_program(vkp_link_request *request, vkp_tracking_allocator *allocator,
                              vkp_tracking_allocator *scratch, vkp_program_record *program);
/* One stage of a link in progress. */
struct vkp_link_state;
int vkp_link_stage(vkp_link_state *state, uint32_t stage, const vkp_stage_binary *binary,
                   uint32_t tess_present, uint32_t lower_left);
int vkp_link_stages(vkp_link_request *request, uint32_t mode,
                    vkp_tracking_allocator *pipeline_allocator, vkp_tracking_allocator *scratch,
                    vkp_program_record *program);

/* Slots a symbol's type takes, `unit` bytes per slot: arrays multiply their
 * element's, structures span their members, anything else takes one. A
 * stage interface (inputs, outputs) lays members out in locations: its
 * unit is VKP_SLOT_UNIT_LOCATIONS, and there a block spans its members as
 * a structure does; elsewhere a block is one resource. */
#define VKP_SLOT_UNIT_LOCATIONS 1u
uint32_t vkp_symbol_slot_count(const cmpbe_chunk_TYPE *type, uint32_t unit);
/* Highest location + slot count - 1 over a symbol table (uniforms only:
 * from the first application uniform buffer on), -1 when none is used. */
int32_t vkp_symbol_table_highest_index(const cmpbe_chunk_SSYM *table, uint32_t unit,
                                       uint32_t uniforms_only);

/* A stage's varyings, one record per variable, array element or member. */
struct vkp_varying_list {
    vkp_varying *items;
    uint32_t count;
    uint32_t capacity;
};
/* The processed stages of a link, in stage order, for matching. */
struct vkp_link_matcher {
    vkp_tracking_allocator *scratch;
    uint32_t stage_count;
    uint8_t stages[6];              /* stage indices in order */
    const vkp_varying_list *inputs[6];
    const vkp_varying_list *outputs[6];
    const cmpbe_chunk_QCF2 *roots[6];
    uint32_t common_words[6];
    uint32_t interface_count;
    vkp_link_interface interfaces[VKP_MAX_INTERFACES];
};
/* Matches each stage's outputs with the next stage's inputs into the
 * matcher's interfaces: 0, 2, or 3 when two stages do not fit. */
int vkp_link_match_interfaces(vkp_link_matcher *matcher);
/* Appends the varyings of a symbol table: 0, 2, or 3 when it holds more
 * than any stage can. */
int vkp_link_collect_varyings(vkp_varying_list *list, vkp_tracking_allocator *scratch,
                              const cmpbe_chunk_SSYM *table, uint32_t input_side);
/* Gives the captured outputs their buffers and offsets: 0, or 3 when a name
 * matches no output. */
int vkp_link_bind_transform_feedback(const vkp_xfb_description *xfb, vkp_varying_list *outputs);

/* ---- Internal program cache ---------------------------------------------- */

struct vkp_cached_program;

struct vkp_internal_program_cache {
    vkp_device *device;
    cutils_ptrdict programs;        /* folded key -> first record of a chain */
    pthread_mutex_t mutex;
    uint32_t dictionary_ready;
    uint8_t mutex_ready;
    vkp_tracking_allocator allocator; /* owns every program's memory */
};

/* ---- GPU allocations and CPU mappings ----------------------------------- */

/* A memory type's kind: the device heap that backs it. */
enum vkp_memory_kind : uint8_t {
    VKP_MEMORY_KIND_COHERENT = 0,   /* gpuHeapA */
    VKP_MEMORY_KIND_CACHED = 1,     /* gpuHeapB */
    VKP_MEMORY_KIND_LAZY = 2,       /* regionHeap: committed on demand, not host-visible */
};

/* A GPU block an object owns outright, embedded in the owner and
 * zero-filled with it. Exactly one of the handles is used. */
struct vkp_gpu_allocation {
    cmem_hmem_handle heap_handle;
    cmem_hmem_handle region_handle;
    uint8_t from_region;
    uint64_t size;                  /* as asked for */
};

static inline uint64_t vkp_gpu_allocation_address(const vkp_gpu_allocation *a)
{
    return a->from_region ? a->region_handle.gpu_va : a->heap_handle.gpu_va;
}

/* A block from the heap of a memory kind (only its low byte is read): 0,
 * 1 when the heap is exhausted, 3 for an unknown kind (no heap touched). */
int vkp_device_alloc_memory(vkp_device_context *dc, uint32_t kind, uint64_t size,
                            uint64_t alignment, vkp_gpu_allocation *a);
/* A block for a view's descriptor payload, from the view heap: 0 or 1. */
int vkp_device_alloc_view_memory(vkp_device_context *dc, uint64_t size, uint64_t alignment,
                                 vkp_gpu_allocation *a);
int vkp_gpu_allocation_init(vkp_gpu_allocation *a, cmem_hmem_heap *heap, uint64_t size,
                            uint64_t alignment);
int vkp_gpu_allocation_init_from_pool(vkp_gpu_allocation *a, cmem_region_heap *heap,
                                      uint64_t size);
/* Releases the block; an empty or failed allocation is left alone. */
void vkp_gpu_allocation_term(vkp_gpu_allocation *a);
/* Maps [offset, offset + size) of a heap block: 0, or 2 with the record
 * zeroed (region blocks are never mapped). */
int vkp_gpu_allocation_map_range(vkp_gpu_allocation *a, uint64_t offset, uint64_t size,
                                 cmem_mapping *mapping);
/* Unmaps a mapped record; leaves the record zeroed either way. */
void vkp_gpu_mapping_release(cmem_mapping *mapping);
/* Cache maintenance of `size` bytes from `offset` into the mapping; a size
 * of 0 and memory that is not CPU-cached need none. */
void vkp_gpu_mapping_flush_range(cmem_mapping *mapping, uint64_t offset, uint64_t size);
void vkp_gpu_mapping_invalidate_range(cmem_mapping *mapping, uint64_t offset, uint64_t size);
/* Committed bytes of a region block (0 when the query fails). */
uint64_t vkp_gpu_allocation_committed_size(vkp_gpu_allocation *a);

/* Test hook: when set and it returns non-zero for a range, mapping that
 * range fails as if the memory module had refused it. */
extern int (*vkp_gpu_map_refuse)(uint64_t offset, uint64_t size);

/* ---- Device memory and buffers ------------------------------------------ */

struct vkp_device_memory {
    uint8_t kind;                   /* VKP_KIND_DEVICE_MEMORY */
    vkp_device *device;
    vkp_gpu_allocation allocation;
    cmem_mapping mapping;           /* vkMapMemory's; zero when unmapped */
    VkMemoryPropertyFlags property_flags; /* of its type; 0 until allocated */
};

static inline vkp_device_memory *vkp_device_memory_from_handle(VkDeviceMemory memory)
{
    return reinterpret_cast<vkp_device_memory *>(memory);
}

/* Releases what the record owns (not the record): non-coherent host-visible
 * memory has its CPU caches discarded first, a mapping is unmapped. */
void vkp_device_memory_destroy(vkp_device_memory *memory);

/* A buffer owns no memory: binding stores the memory's GPU address plus the
 * offset. Commands read `gpu_address` and `size`. */
struct vkp_buffer {
    uint8_t kind;                   /* VKP_KIND_BUFFER */
    uint64_t gpu_address;           /* 0 until bound */
    uint64_t size;
    VkBufferUsageFlags usage;
    VkBufferCreateFlags flags;
};

static inline vkp_buffer *vkp_buffer_from_handle(VkBuffer buffer)
{
    return reinterpret_cast<vkp_buffer *>(buffer);
}

/* ---- Images ---------------------------------------------------------------- */

/* One plane of one surface: address (an offset into the image until it is
 * bound, then a GPU address), slice size, row stride and layer stride in
 * bytes. The descriptor emitters read it as it stands. */
struct vkp_plane_layout {
    uint64_t address;
    uint32_t slice_size;
    uint32_t row_stride;
    int32_t layer_stride;
    uint32_t reserved;
};
static_assert(sizeof(vkp_plane_layout) == 24, "plane layout");

/* Image layout codes. */
enum vkp_image_layout_code : uint8_t {
    VKP_IMAGE_LAYOUT_LINEAR = 0,
    VKP_IMAGE_LAYOUT_TILED = 1,
    VKP_IMAGE_LAYOUT_COMPRESSED = 2, /* the compressed-framebuffer layout */
    VKP_IMAGE_LAYOUT_OTHER = 3,
};

/* Compression flags of a surface in the compressed-framebuffer layout; bit 0
 * says plane 1 (the body) is in use. */
#define VKP_SURFACE_COMPRESSED 9u

/* One level of one layer of an image. */
struct vkp_surface_record {
    vkp_plane_layout planes[3];     /* beyond the format's planes: zero */
    uint64_t tile_buffer_address;   /* 0: none */
    uint32_t tile_buffer_row_stride;/* bytes per row of 16 x 16 tiles */
    uint8_t compression_flags;
    uint8_t padding[3];
    uint32_t padded_width, padded_height; /* compressed layout only */
    vkp_format_id format_id;
    uint32_t width, height, depth;  /* of this level */
};
static_assert(sizeof(vkp_surface_record) == 112, "surface record");

/* What views, framebuffers and the recorder read of an image. */
struct vkp_image_template {
    uint32_t width, height, depth;  /* 0 in the create info becomes 1 */
    uint32_t layers;
    uint8_t dimensionality;         /* 0 1D, 1 2D, 2 3D, 3 other */
    uint8_t layout_code;            /* vkp_image_layout_code */
    uint8_t padding[2];
    uint32_t samples;
    uint32_t levels;
};

struct vkp_image;
struct vkp_image_ops {
    void (*destroy)(vkp_image *image);            /* in place */
    void (*destroy_and_delete)(vkp_image *image); /* through the image's allocator */
};

/* An image, laid out completely at creation; binding adds the memory's GPU
 * address to the surface offsets once. The record of level m and layer l is
 * surfaces[l * levels + m]. */
struct vkp_image {
    const vkp_image_ops *ops;
    uint8_t kind;                   /* VKP_KIND_IMAGE */
    vkp_host_allocator allocator;   /* allocated the record and the surfaces */
    vkp_image_template tmpl;
    vkp_format_id format_id;
    vkp_surface_record *surfaces;
    uint64_t surface_count;         /* arrayLayers x mipLevels */
    vkp_device_context *context;
    uint64_t alignment;             /* memory requirements; 0 without a layout */
    uint64_t size;
    uint32_t usage;
    uint32_t flags;
    /* Page-aligned GPU address of memory the image imported itself (a
     * window system's presentable image); 0 for memory bound with
     * vkBindImageMemory, which is all an application can create. */
    uint64_t imported_address;
};

static inline vkp_image *vkp_image_from_handle(VkImage image)
{
    return reinterpret_cast<vkp_image *>(image);
}

/* Fills a zeroed image from the create info: VK_SUCCESS, or the refusal with
 * everything it allocated returned (the record itself is the caller's). */
VkResult vkp_image_init(vkp_image *image, vkp_device_context *context,
                        const VkImageCreateInfo *info, const vkp_host_allocator *allocator);
/* 1 when the image gets the compressed-framebuffer layout (mode 1 only). */
uint32_t vkp_image_choose_compressed(vkp_format_id id, uint32_t usage, uint32_t mode,
                                     uint32_t tiling, uint32_t samples, uint32_t image_type,
                                     uint32_t flags);
/* Lays one surface out in the compressed-framebuffer layout at `offset`:
 * header in plane 0, body in plane 1; writes the alignment (at least 1024).
 * Returns the bytes the surface takes (header rounded to the alignment plus
 * body), or UINT64_MAX when the layout cannot be sized. */
uint64_t vkp_image_compressed_surface_layout(vkp_surface_record *record, uint32_t width,
                                             uint32_t height, uint32_t depth, vkp_format_id id,
                                             uint64_t offset, uint32_t variant,
                                             uint64_t *alignment);
void vkp_image_template_clear(vkp_image_template *tmpl);
void vkp_surface_record_clear(vkp_surface_record *record);

/* ---- Image views ------------------------------------------------------------ */

struct vkp_ycbcr_desc;

/* The subresources a view covers, remaining counts resolved. */
struct vkp_image_range {
    uint32_t aspect;                /* low byte of the aspect mask */
    uint32_t base_level, level_count;
    uint32_t base_layer, layer_count;
};

/* What framebuffers, the recorder and barriers read of a view: the part of
 * the record after its descriptors. The first layer-count entries of the
 * surface list are the base-level records of the viewed layers. */
struct vkp_image_view_part {
    vkp_host_allocator allocator;   /* frees the record and the surface list */
    const vkp_image_template *tmpl;
    vkp_format_id format_id;        /* 0 without an internal id */
    vkp_image_range range;
    uint32_t width, height;         /* the extent the view's descriptors use */
    const vkp_surface_record **surfaces; /* level count x layer count */
    uint64_t surface_count;
    uint8_t view_type;              /* VkImageViewType, 7 above 6 */
    uint8_t padding[7];
    vkp_image *image;
    const vkp_ycbcr_desc *conversion; /* null without one */
    vkp_gpu_allocation payload;     /* the texture descriptor's surface records */
};

/* ---- View descriptors ------------------------------------------------------ */

/* A texture view's hardware words as descriptor updates copy them: each
 * piece goes to its own sub-array of a set's texture area. */
struct vkp_texture_view {
    uint8_t size_record[16];        /* width - 1, height - 1, depth or layers - 1 (u16 each) */
    uint8_t level_sample[4];        /* level count (u16), sample count (u8) */
    uint32_t descriptor[8];         /* the 32-byte texture descriptor */
};
static_assert(sizeof(vkp_texture_view) == 52, "texture view");

/* A storage image as the GPU's attribute path reads it. */
struct vkp_storage_image_view {
    uint64_t buffer;                /* bits 0-5 buffer type, bits 6-63 the base address */
    uint32_t stride;
    uint32_t size;
    uint32_t continuation;          /* bits 0-5 type 0x20, bits 16-31 width - 1 */
    uint16_t height_minus_1;
    uint16_t depth_minus_1;
    uint32_t row_stride;
    uint32_t slice_stride;
    uint32_t attribute[2];          /* bits 0-9 buffer index, 10-31 format word; byte offset */
    uint32_t size_record[4];
};
static_assert(sizeof(vkp_storage_image_view) == 56, "storage image view");
static_assert(offsetof(vkp_storage_image_view, attribute) == 32, "storage image view");

/* What image views and buffer views carry for descriptor updates, encoded
 * once when the view is created. */
struct vkp_view_descriptors {
    vkp_texture_view texture;
    uint8_t ycbcr_model;            /* VkSamplerYcbcrModelConversion */
    uint8_t ycbcr_range;            /* 0 full, 1 narrow */
    uint8_t ycbcr_present;          /* the view samples through a conversion */
    uint8_t padding;
    vkp_storage_image_view storage;
};
static_assert(offsetof(vkp_view_descriptors, ycbcr_model) == 52, "view descriptors");
static_assert(offsetof(vkp_view_descriptors, storage) == 56, "view descriptors");

/* A view as the texture and storage-image emitters read it, filled by the
 * view creators. `planes` lists `surface_groups` surface records (one per
 * level or layer unit the creator chose); `first_layer` is added to every
 * group's surface index. */
struct vkp_view_desc {
    uint8_t view_type;              /* 0 1D, 1 2D, 2 3D, 3 cube (arrays alike) */
    uint8_t aspect;                 /* VkImageAspectFlags of the view */
    uint8_t layout;                 /* vkp_image_layout_code of the image */
    uint8_t padding0;
    vkp_format_id format;           /* of the view */
    vkp_format_id image_format;     /* of the image (differs for plane views) */
    uint32_t width;
    uint16_t height, depth, layers;
    uint8_t levels, samples;
    uint16_t surface_groups;
    uint16_t padding1;
    uint32_t first_layer;
    uint8_t swizzle[4];             /* 0-3 select R-A */
    const vkp_surface_record *const *planes;
    const struct vkp_ycbcr_desc *conversion; /* or null */
};

/* Writes the view's texture words and its surface payload: GPU memory of
 * 16 bytes x surface groups x samples (32 for YCbCr formats), 16-byte
 * aligned, which the emitter zero-fills first; null writes no payload. */
void vkp_texture_emit(vkp_texture_view *view, const vkp_view_desc *desc, void *payload);
/* The same with a payload of `payload_size` bytes from the view heap into
 * `payload` (none when the size is 0): 0, 1 when the heap is exhausted, 2
 * when the payload cannot be mapped (the block stays for its owner to
 * release). */
int vkp_view_texture_emit(vkp_texture_view *view, vkp_gpu_allocation *payload,
                          vkp_device_context *context, const vkp_view_desc *desc,
                          uint64_t payload_size);
/* The selector code of a component mapping entry: identity selects the
 * component itself (`own`), R-A 0-3, zero 4, one 5, anything else 6. */
uint8_t vkp_swizzle_code(VkComponentSwizzle swizzle, uint8_t own);

/* A storage image that is not an application's view: a raw surface of the
 * meta operations. */
struct vkp_storage_surface_desc {
    uint8_t view_type;              /* as vkp_view_desc; 3 cube */
    uint8_t layout;                 /* vkp_image_layout_code */
    uint8_t padding[2];
    vkp_format_id format;
    uint64_t address;
    uint32_t size;                  /* bytes */
    uint32_t width, height;
    uint32_t depth;                 /* depth, or layers (faces for a cube) */
    uint32_t row_stride, slice_stride;
};

/* The format id of what an unused storage-image slot reads as. */
#define VKP_NULL_STORAGE_FORMAT 214u

/* What a storage-image record of a raw surface takes from its format
 * alone: its attribute format word, the first texel's byte offset within a
 * 64-byte aligned base and the bytes per texel. */
struct vkp_storage_format_words {
    uint32_t format_word, byte_offset, stride;
};
vkp_storage_format_words vkp_storage_format_words_of(vkp_format_id format);

/* The storage-image record of a raw surface (the second form with its
 * format's words worked out already). */
void vkp_storage_image_emit_surface(vkp_storage_image_view *record,
                                    const vkp_storage_surface_desc *desc);
void vkp_storage_image_emit_surface_with(vkp_storage_image_view *record, const vkp_storage_surface_desc *desc,
                                         const vkp_storage_format_words &words);
/* An empty storage-image record: no buffer, the attribute record of the
 * null storage format; the size record is left as it is. */
void vkp_storage_image_emit_null(vkp_storage_image_view *record);

/* An image view: its leading part is what descriptor updates read (as of a
 * buffer view), then what framebuffers and the recorder read. */
struct vkp_image_view {
    uint8_t kind;                   /* VKP_KIND_IMAGE_VIEW */
    uint8_t padding[7];
    vkp_view_descriptors descriptors;
    vkp_image_view_part part;
};
/* A formatted window on a buffer. The descriptors lead, at the same place
 * as an image view's, so that descriptor updates read either alike. */
struct vkp_buffer_view {
    uint8_t kind;                   /* VKP_KIND_BUFFER_VIEW */
    uint8_t padding[7];
    vkp_view_descriptors descriptors; /* zero unless the buffer's usage asks */
    uint64_t gpu_address;           /* the buffer's address + the view's offset */
    vkp_format_id format_id;
    uint32_t range;                 /* bytes, VK_WHOLE_SIZE resolved */
    vkp_gpu_allocation payload;     /* uniform texel buffers only */
    vkp_buffer *buffer;
};

static inline vkp_buffer_view *vkp_buffer_view_from_handle(VkBufferView view)
{
    return reinterpret_cast<vkp_buffer_view *>(view);
}

void vkp_buffer_view_clear(vkp_buffer_view *view);
/* Stores address, format and range and writes the texture descriptor (with
 * its payload) and the storage-image record as the flags ask: 0, 1 when the
 * view heap is exhausted, 2 when the payload cannot be mapped. */
int vkp_buffer_view_build(vkp_buffer_view *view, vkp_device_context *context,
                          vkp_format_id format, uint64_t gpu_address, uint32_t range,
                          bool uniform_texel, bool storage_texel);

static inline vkp_image_view *vkp_image_view_from_handle(VkImageView view)
{
    return reinterpret_cast<vkp_image_view *>(view);
}

void vkp_image_view_clear(vkp_image_view *view);
/* Fills a cleared view from the create info and writes its descriptors;
 * on failure what it allocated stays for vkp_image_view_release. */
VkResult vkp_image_view_init(vkp_image_view *view, vkp_device_context *context,
                             const VkImageViewCreateInfo *info,
                             const vkp_host_allocator *object_allocator,
                             const vkp_host_allocator *command_allocator);
/* Lists the records the view covers (level count x layer count, cube
 * layers by face) and writes the texture and storage-image descriptors
 * (the surface payload from the view heap): 0, 1 when the view heap is
 * exhausted, 2 when a list cannot be allocated or the payload mapped. */
int vkp_image_view_build(vkp_image_view *view, vkp_device_context *context,
                         const vkp_image_template *tmpl, vkp_format_id view_format,
                         vkp_format_id image_format, const vkp_image_range *range,
                         const uint8_t swizzle[4], const vkp_surface_record *surfaces,
                         uint8_t view_type, const vkp_host_allocator *object_allocator,
                         const vkp_host_allocator *command_allocator,
                         const vkp_ycbcr_desc *conversion);
/* Frees the surface list and the payload; the record stays the caller's. */
void vkp_image_view_release(vkp_image_view *view);

/* ---- Framebuffers ------------------------------------------------------------- */

/* The views bound to a render pass's attachment slots for an extent and a
 * layer count; nothing is checked or computed at creation and no references
 * are held. */
struct vkp_framebuffer {
    uint8_t kind;                   /* VKP_KIND_FRAMEBUFFER, alone in its word */
    vkp_host_allocator allocator;   /* scope 0x7FFFFFFF until creation fills it */
    const vkp_image_view_part **attachments;  /* null when there are none */
    uint64_t attachment_count;
    uint64_t *imported_addresses;   /* the images' own imported memory, else 0 */
    uint64_t imported_address_count;
    VkRenderPass render_pass;
    uint32_t width, height, layers;
};

static inline vkp_framebuffer *vkp_framebuffer_from_handle(VkFramebuffer framebuffer)
{
    return reinterpret_cast<vkp_framebuffer *>(framebuffer);
}

void vkp_framebuffer_init(vkp_framebuffer *framebuffer);
/* 0, or 2 when an array cannot be allocated (what was allocated stays in
 * the record for vkp_framebuffer_attachments_free). */
int vkp_framebuffer_setup(vkp_framebuffer *framebuffer, const VkFramebufferCreateInfo *info,
                          const vkp_host_allocator *allocator);
int vkp_framebuffer_attachments_init(vkp_framebuffer *framebuffer, uint64_t count,
                                     const vkp_host_allocator *allocator);
void vkp_framebuffer_set_attachment(vkp_framebuffer *framebuffer, uint64_t index,
                                    const vkp_image_view_part *view);
void vkp_framebuffer_attachments_free(vkp_framebuffer *framebuffer);

/* ---- Tile passes and render passes -------------------------------------------- */

/* A growable list of 32-bit values of a tile pass: grows `step` entries at a
 * time through the tile pass's allocator. */
struct vkp_u32_list {
    const vkp_host_allocator *allocator;
    uint32_t *data;
    uint64_t capacity;
    uint64_t count;
    uint64_t step;
};

/* What executing secondary command buffers inside a subpass of a tile pass
 * needs: per view one job of the execute-secondary program, sized once. */
struct vkp_secondary_exec_state {
    vkp_job_request request;        /* per secondary, before its own chains */
    vkp_meta_device_state *meta;
    uint32_t view_count;
    vkp_meta_program_binding binding;
};
void vkp_secondary_exec_state_init(vkp_secondary_exec_state *state, vkp_meta_device_state *meta,
                                   uint32_t view_count);

/* A tile-buffer slot: the attachment entry and the attachment's index. */
struct vkp_tile_slot {
    vkp_attachment_entry entry;
    uint32_t attachment;            /* UINT32_MAX: none */
};

#define VKP_TILE_SLOTS 8u
#define VKP_NO_ATTACHMENT UINT32_MAX

/* One pass of the GPU over the tiles: a run of consecutive subpasses that
 * share the tile buffer. Its vertex job has the job id 2 index, its fragment
 * job 2 index + 1. Read-only once finished. */
struct vkp_tile_pass {
    vkp_device *device;
    vkp_host_allocator allocator;   /* the render pass's; the lists use it */
    vkp_tracking_allocator allocator_memory; /* owns the prepared GPU work */
    uint32_t index;
    uint8_t color_count;
    uint8_t view_mask;              /* 0: single view */
    uint8_t padding[2];
    vkp_tile_slot colors[VKP_TILE_SLOTS];
    vkp_tile_slot resolves[VKP_TILE_SLOTS];
    vkp_tile_slot depth;
    vkp_u32_list vertex_waits;      /* job ids */
    vkp_u32_list first_use_other;   /* attachment indices */
    uint32_t vertex_external_waits;
    uint32_t vertex_external_signals;
    vkp_u32_list fragment_waits;    /* starts with 2 index */
    vkp_u32_list first_use_attachment;
    uint32_t fragment_external_waits;
    uint32_t fragment_external_signals;
    vkp_subpass_begin_state start_work;
    vkp_subpass_end_state end_work;
    /* Sized for the view count at finish: what a render-pass continuation of
     * a secondary command buffer reserves, and one subpass begin's views. */
    vkp_job_request continuation_request;
    vkp_job_request view_request;
    vkp_secondary_exec_state secondary;  /* executing secondaries inside it */
};

/* Kinds of a first use of an attachment. */
enum { VKP_FIRST_USE_OTHER = 1, VKP_FIRST_USE_ATTACHMENT = 2 };

void vkp_tile_pass_construct(vkp_tile_pass *pass);
/* 0, 2 when the first wait cannot be stored, or the GPU pool's status. */
int vkp_tile_pass_init(vkp_tile_pass *pass, vkp_device *device,
                       const vkp_host_allocator *allocator, uint32_t index);
/* Safe on a record that was only constructed. */
void vkp_tile_pass_destroy(vkp_tile_pass *pass);
int32_t vkp_tile_pass_find_color(const vkp_tile_pass *pass, uint32_t attachment);
void vkp_tile_pass_add_color(vkp_tile_pass *pass, const vkp_attachment_entry *entry,
                             uint32_t attachment);
void vkp_tile_pass_add_empty_color(vkp_tile_pass *pass);
void vkp_tile_pass_set_resolve(vkp_tile_pass *pass, uint32_t slot,
                               const vkp_attachment_entry *entry, uint32_t attachment);
void vkp_tile_pass_set_depth(vkp_tile_pass *pass, const vkp_attachment_entry *entry,
                             uint32_t attachment);
/* 0, 2 without memory, 3 for an unknown kind. */
int vkp_tile_pass_add_first_use(vkp_tile_pass *pass, uint32_t attachment, uint32_t kind);
/* Masks are job-kind masks (vkp_stage_bits); 0 or 2. */
int vkp_tile_pass_add_wait(vkp_tile_pass *pass, uint32_t source_pass, uint32_t source_mask,
                           uint32_t destination_mask);
void vkp_tile_pass_add_external_wait(vkp_tile_pass *pass, uint32_t source_mask,
                                     uint32_t destination_mask);
void vkp_tile_pass_add_external_signal(vkp_tile_pass *pass, uint32_t source_mask,
                                       uint32_t destination_mask);
/* The description handed to the start- and end-of-pass preparations. */
void vkp_tile_pass_describe(const vkp_tile_pass *pass, vkp_render_target_desc *desc);
/* Prepares the pass's work and sizes its requests: 0 or the first failing
 * step's status; the transient memory is synced in every case. */
int vkp_tile_pass_finish(vkp_tile_pass *pass, uint8_t depth_input);

/* Per subpass: which tile pass runs it and where its attachments live. */
struct vkp_subpass_info {
    uint32_t tile_pass;
    uint8_t has_depth;
    uint8_t depth_written;
    uint8_t color_count;
    uint8_t padding;
    uint8_t color_slot[8];          /* 255: unused */
    uint8_t input_slot[8];          /* slot, 253 from memory, 254 depth/stencil, 255 unused */
};

enum { VKP_SLOT_UNUSED = 255, VKP_SLOT_DEPTH_STENCIL = 254, VKP_SLOT_FROM_MEMORY = 253 };

struct vkp_render_pass {
    uint8_t kind;                   /* VKP_KIND_RENDER_PASS, alone in its word */
    vkp_host_allocator allocator;   /* scope 0x7FFFFFFF until creation fills it */
    vkp_subpass_info *subpasses;
    uint64_t subpass_count;
    vkp_tile_pass *tile_passes;     /* subpass_count records, all constructed */
    uint64_t tile_pass_capacity;
    uint32_t tile_pass_count;
    uint8_t *present_flags;         /* per attachment */
    uint64_t present_flag_count;
    uint8_t *end_conversion_flags;  /* per attachment */
    uint64_t end_conversion_flag_count;
};

static inline vkp_render_pass *vkp_render_pass_from_handle(VkRenderPass pass)
{
    return reinterpret_cast<vkp_render_pass *>(pass);
}

/* The analysis: VK_SUCCESS, or the failure with the record partly filled
 * (vkp_render_pass_term releases it). */
VkResult vkp_render_pass_build(vkp_render_pass *pass, vkp_device *device,
                               const VkRenderPassCreateInfo *info,
                               const vkp_host_allocator *object_allocator,
                               const vkp_host_allocator *command_allocator);
void vkp_render_pass_term(vkp_render_pass *pass);
/* 1 when no subpass from s on within s's tile pass writes depth. */
uint32_t vkp_render_pass_depth_unwritten_from(const vkp_render_pass *pass, uint32_t subpass);

/* ---- Samplers and YCbCr conversions ---------------------------------------- */

/* What samplers, image views and resource maps read of a YCbCr conversion:
 * its record from the internal-format field on. */
struct vkp_ycbcr_desc {
    vkp_format_id internal_format;  /* 232-237; 0 for other formats */
    uint8_t model;                  /* VkSamplerYcbcrModelConversion 0-4 */
    uint8_t range;                  /* 1 narrow */
    uint8_t swizzle[4];             /* 0-3 R-A, 4 zero, 5 one, 6 other */
    uint8_t chroma_offset;
    uint8_t chroma_filter_linear;
    uint8_t explicit_reconstruction;
    uint8_t bit_depth;
    uint8_t padding[2];
};
static_assert(offsetof(vkp_ycbcr_desc, model) == 4 && offsetof(vkp_ycbcr_desc, bit_depth) == 13,
              "YCbCr description bytes the resource maps read");

struct vkp_ycbcr_conversion {
    uint8_t kind;                   /* VKP_KIND_SAMPLER_YCBCR_CONVERSION */
    uint8_t padding[3];
    vkp_ycbcr_desc desc;
};

/* A sampler as the emitter reads it; codes below. */
struct vkp_sampler_desc {
    uint8_t mag_filter;             /* 0 nearest, 1 linear, 2 other */
    uint8_t min_filter;
    uint8_t mipmap;                 /* 0 nearest, 1 linear, 2 level 0 only, 3 other */
    uint8_t address[3];             /* U, V, W: 0 repeat, 1 mirrored repeat, 2 clamp to
                                       edge, 3 mirror clamp to edge, 4 border, 5 other */
    uint8_t padding0[2];
    float min_lod, max_lod, lod_bias;
    uint8_t anisotropy_enable;
    uint8_t one;                    /* always 1 */
    uint8_t unnormalized;
    uint8_t flag;                   /* copied to bit 22 of word 0 */
    float max_anisotropy;
    uint8_t compare;                /* 0 never ... 7 always, 8 other */
    uint8_t padding1[3];
    uint32_t border[4];             /* float bits or integers */
    uint32_t border_flag;
    uint32_t padding2;
    const vkp_ycbcr_desc *conversion;
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint32_t padding3;
#endif
};
static_assert(sizeof(vkp_sampler_desc) == 64, "sampler description");
static_assert(offsetof(vkp_sampler_desc, border) == 32, "sampler description");
static_assert(offsetof(vkp_sampler_desc, conversion) == 56, "sampler description");

/* The 32-byte hardware sampler descriptor and the description it came from. */
struct vkp_sampler_words {
    uint32_t descriptor[8];
    vkp_sampler_desc desc;
};
static_assert(sizeof(vkp_sampler_words) == 96, "sampler words");

struct vkp_sampler {
    uint8_t kind;                   /* VKP_KIND_SAMPLER */
    uint8_t padding[7];
    vkp_sampler_words words;
};

/* Writes the descriptor of `desc` into words (whose descriptor the caller
 * zero-filled) and copies the description after it. */
void vkp_sampler_emit(vkp_sampler_words *words, const vkp_sampler_desc *desc);
/* Fills the sampler's description from the create info and emits it: 0. */
int vkp_sampler_init(vkp_sampler *sampler, const VkSamplerCreateInfo *info);
void vkp_ycbcr_conversion_init(vkp_ycbcr_conversion *conversion,
                               const VkSamplerYcbcrConversionCreateInfo *info);

/* ---- Descriptor set layouts, pools, sets and updates ------------------- */

/* Descriptor types 0-10: the ones of Vulkan 1.0, each with a budget slot. */
#define VKP_DESCRIPTOR_TYPE_COUNT 11u

/* A binding that receives immutable samplers: its binding-list entry (the
 * companion entry of a combined image sampler) and its first sampler in the
 * layout's immutable sampler table. */
struct vkp_immutable_binding {
    uint32_t entry;
    uint32_t first;
};

/* Per binding-list entry: whether it is a dynamic buffer, and its first
 * immutable sampler (VKP_NO_INDEX: none). */
struct vkp_binding_info {
    uint32_t dynamic;
    uint32_t first_immutable;
};

/* A set layout: the binding list (entry b for binding number b, then one
 * companion sampler entry per combined image sampler), its summary and the
 * tables pools and updates read. Allocated with the device's callbacks and
 * reference-counted: every set holds a reference. Only the YCbCr pointers
 * of the list's sampler entries change after creation. */
/* Where a bind puts each of the application's dynamic offsets: entry i of
 * `entries` is the index, in the bound set's array of one offset per
 * uniform buffer and then one per storage buffer, of the i-th offset
 * (VKP_NO_INDEX16: it has no entry). Computed with the layout; a layout of
 * more dynamic offsets than `entries` holds has none (count 0xFF). */
#define VKP_DYNAMIC_PLAN_ENTRIES 12u
#define VKP_NO_INDEX16 0xFFFFu
struct vkp_dynamic_offset_plan {
    uint8_t count;
    uint8_t classes;                /* bit 0: a dynamic uniform buffer; bit 1: storage */
    uint16_t entries[VKP_DYNAMIC_PLAN_ENTRIES];
};

/* Walks a layout's dynamic offsets in the order the application passes
 * them: emit(i, index) for the i-th with its index as in the plan. Returns
 * the classes mask of the plan. */
uint32_t vkp_dynamic_offset_walk(const vkp_resource_layout *layout,
                                 void (*emit)(void *context, uint32_t i, uint32_t index),
                                 void *context);
void vkp_dynamic_offset_plan_build(vkp_dynamic_offset_plan *plan, const vkp_resource_layout *layout);

struct vkp_descriptor_set_layout {
    uint8_t kind;                   /* VKP_KIND_DESCRIPTOR_SET_LAYOUT */
    vkp_host_allocator allocator;   /* the device's own record */
    vkp_resource_layout summary;
    const vkp_sampler_words **immutable_samplers;
    uint32_t immutable_sampler_count;
    vkp_immutable_binding *immutable_bindings;
    uint32_t immutable_binding_count;
    uint32_t dynamic_count;
    vkp_dynamic_offset_plan dynamic_plan;
    vkp_binding_info *binding_info; /* one per binding-list entry */
    uint32_t binding_number_count;  /* highest binding number + 1: where companions start */
    cutils_refcount ref;
    vkp_descriptor_set_layout *self;
    uint32_t type_counts[VKP_DESCRIPTOR_TYPE_COUNT];
    uint32_t type_mask;             /* bit t: type_counts[t] is not 0 */
};

static inline vkp_descriptor_set_layout *vkp_descriptor_set_layout_from_handle(
    VkDescriptorSetLayout layout)
{
    return reinterpret_cast<vkp_descriptor_set_layout *>(layout);
}

/* The body of creation after the record exists: 0, or -1 without memory
 * (the tables made so far stay recorded for the destroy callback). */
int vkp_descriptor_set_layout_init(vkp_descriptor_set_layout *layout,
                                   const VkDescriptorSetLayoutCreateInfo *info);
/* The reference header's destroy callback: frees the tables and the record. */
void vkp_descriptor_set_layout_destroy(cutils_refcount *ref);
void vkp_descriptor_set_layout_retain(vkp_descriptor_set_layout *layout);
void vkp_descriptor_set_layout_release(vkp_descriptor_set_layout *layout);

/* A set: a record of its pool's array. The recorder reads address, summary
 * and layout in this order from the address field on. */
struct vkp_descriptor_set {
    uint8_t kind;                   /* VKP_KIND_DESCRIPTOR_SET */
    cmem_hmem_heap *heap;
    cmem_hmem_handle block;         /* empty when the set needs no memory; a free
                                     * record keeps its last block for reuse */
    uint64_t address;               /* CPU == GPU address; 0 without memory */
    const vkp_resource_layout *summary;
    vkp_descriptor_set_layout *layout; /* counted; null while the record is free */
    /* Renewed by every write into the set's memory and every allocation
     * of the record, so that a recorder can tell a merged copy of the set's
     * entries is still what the set holds. */
    uint32_t generation;
};

/* The next set generation. One counter serves every set and every stage
 * resource map of the process: a record made anew where a destroyed pool's
 * record (or a map where a destroyed layout's map) was never repeats a
 * generation a recorder remembers of the old one. Never 0. */
uint32_t vkp_descriptor_generation_next();

static inline vkp_descriptor_set *vkp_descriptor_set_from_handle(VkDescriptorSet set)
{
    return reinterpret_cast<vkp_descriptor_set *>(set);
}

/* A pool: a fixed array of set records with a stack of free indices, the
 * per-type budgets and the GPU heap every set's memory comes from. Not
 * locked: the application synchronises use of a pool. */
struct vkp_descriptor_pool {
    uint8_t kind;                   /* VKP_KIND_DESCRIPTOR_POOL */
    vkp_host_allocator allocator;   /* chosen at creation; allocates the arrays */
    vkp_device_context *context;
    uint32_t heap_ready;
    cmem_hmem_heap heap;
    uint32_t max_sets;
    vkp_descriptor_set *sets;
    uint32_t *free_stack;           /* positions >= allocated hold the free indices */
    uint32_t allocated;
    uint32_t high_water;            /* one above the highest record index handed out */
    uint64_t remaining[VKP_DESCRIPTOR_TYPE_COUNT];
    uint64_t capacity[VKP_DESCRIPTOR_TYPE_COUNT];
};

static inline vkp_descriptor_pool *vkp_descriptor_pool_from_handle(VkDescriptorPool pool)
{
    return reinterpret_cast<vkp_descriptor_pool *>(pool);
}

VkResult vkp_descriptor_pool_init(vkp_descriptor_pool *pool,
                                  const VkDescriptorPoolCreateInfo *info);
/* A set of the layout, or VK_ERROR_OUT_OF_POOL_MEMORY_KHR with the pool
 * unchanged; any other failure gives the record back whole. */
VkResult vkp_descriptor_pool_alloc_set(vkp_descriptor_pool *pool,
                                       vkp_descriptor_set_layout *layout,
                                       vkp_descriptor_set **out);
void vkp_descriptor_pool_free_set(vkp_descriptor_pool *pool, vkp_descriptor_set *set);
/* Frees every set at once; the heap is emptied in one step. */
void vkp_descriptor_pool_reset(vkp_descriptor_pool *pool);
/* Takes the layout reference and writes the default and immutable samplers:
 * 0, or 2 when the set's memory cannot be mapped to publish them. */
int vkp_descriptor_set_init(vkp_descriptor_set *set, vkp_descriptor_set_layout *layout);
/* Writes the layout's immutable samplers into the set: whether it has any. */
bool vkp_descriptor_set_write_immutable_samplers(vkp_descriptor_set_layout *layout,
                                                 vkp_descriptor_set *set);
uint32_t vkp_descriptor_set_dynamic_count(const vkp_descriptor_set *set);
uint32_t vkp_descriptor_set_binding_is_dynamic(const vkp_descriptor_set *set, uint32_t binding);
uint32_t vkp_descriptor_set_binding_has_immutable_samplers(const vkp_descriptor_set *set,
                                                           uint32_t binding);

/* The mip class byte of a sampler descriptor: 0 when its maximum LOD is at
 * most one step, 1 when word 0 bits 30-31 are clear, else 2. */
static inline uint8_t vkp_sampler_mip_class(const uint32_t descriptor[8])
{
    if (((descriptor[1] >> 16) & 0x1FFFu) <= 1)
        return 0;
    return (descriptor[0] >> 30) == 0 ? 1 : 2;
}
/* Places a sampler's descriptor and mip class at element d of a sampler
 * area's two sub-arrays. */
static inline void vkp_sampler_place(uint8_t *descriptors, uint8_t *mip_classes, uint32_t d,
                                     const vkp_sampler_words *words)
{
    memcpy(descriptors + 32 * uint64_t(d), words->descriptor, 32);
    mip_classes[d] = vkp_sampler_mip_class(words->descriptor);
}

/* The single write routine of updates and templates: the entry has the
 * layout of VkDescriptorUpdateTemplateEntry. */
void vkp_descriptor_set_write_entry(vkp_descriptor_set *set,
                                    const VkDescriptorUpdateTemplateEntry *entry,
                                    const void *data);
/* Copies one descriptor between binding-list entries of two sets. */
void vkp_descriptor_copy_one(vkp_descriptor_set *dst, uint32_t dst_entry, uint32_t dst_element,
                             const vkp_descriptor_set *src, uint32_t src_entry,
                             uint32_t src_element);
/* Makes the CPU writes to the set's memory visible to the GPU; skipped when
 * the memory cannot be mapped. */
void vkp_descriptor_set_sync(vkp_descriptor_set *set);

/* The five YCbCr-to-RGB row sets a texture's YCbCr record is copied from:
 * identity, BT.709 full and narrow, BT.601 full and narrow (binary16). */
const uint16_t (*vkp_ycbcr_matrix_rows(void))[12];

struct vkp_descriptor_update_template {
    uint8_t kind;                   /* VKP_KIND_DESCRIPTOR_UPDATE_TEMPLATE */
    vkp_host_allocator allocator;   /* chosen at creation; allocated the entries */
    VkDescriptorSetLayout set_layout; /* kept without a reference, never read */
    VkDescriptorUpdateTemplateEntry *entries;
    uint32_t entry_count;
};

void vkp_descriptor_update_template_apply(const vkp_descriptor_update_template *tmpl,
                                          vkp_descriptor_set *set, const void *data);

/* ---- Pipeline layouts ---------------------------------------------------- */

/* Where every set's descriptors land in the stage tables, built once at
 * creation from the set layouts' summaries (which it does not reference).
 * Allocated with the device's callbacks and reference-counted: every
 * pipeline made with it holds a reference. */
struct vkp_pipeline_layout {
    uint8_t kind;                   /* VKP_KIND_PIPELINE_LAYOUT */
    vkp_host_allocator allocator;   /* the device's own record */
    vkp_tracking_allocator tracking; /* owns every array of the maps */
    vkp_stage_resource_maps maps;
    cutils_refcount ref;
    vkp_pipeline_layout *self;
};

static inline vkp_pipeline_layout *vkp_pipeline_layout_from_handle(VkPipelineLayout layout)
{
    return reinterpret_cast<vkp_pipeline_layout *>(layout);
}

/* Sets a pipeline layout can stack (maxBoundDescriptorSets). */
#define VKP_MAX_BOUND_SETS 4u

VkResult vkp_pipeline_layout_init(vkp_pipeline_layout *layout, vkp_device *device,
                                  const VkPipelineLayoutCreateInfo *info);
void vkp_pipeline_layout_destroy(cutils_refcount *ref);
/* Pipelines take a reference for their lifetime. */
void vkp_pipeline_layout_retain(vkp_pipeline_layout *layout);
void vkp_pipeline_layout_release(vkp_pipeline_layout *layout);

/* ---- Shader modules ------------------------------------------------------ */

/* The application's SPIR-V words in host byte order, unchanged after
 * creation. Pipeline creation reads `code` and `code_size`. */
struct vkp_shader_module {
    uint8_t kind;                   /* VKP_KIND_SHADER_MODULE */
    vkp_host_allocator allocator;   /* allocated the module and its code; frees both */
    uint8_t keep_byte_order;        /* skip the byte-order test */
    uint32_t *code;
    uint64_t code_size;             /* bytes */
};

static inline vkp_shader_module *vkp_shader_module_from_handle(VkShaderModule module)
{
    return reinterpret_cast<vkp_shader_module *>(module);
}

void vkp_shader_module_init(vkp_shader_module *module, const vkp_host_allocator *allocator,
                            uint8_t keep_byte_order);
/* Copies the words, swapping them when they arrive in the other byte order:
 * 0, or 2 without memory. */
int vkp_shader_module_load_code(vkp_shader_module *module, const uint32_t *code,
                                uint64_t code_size);
void vkp_shader_module_term(vkp_shader_module *module);

/* ---- Pipeline cache ------------------------------------------------------ */

struct vkp_pipeline_cache;
struct vkp_program_cache_iface;

/* What pipeline compilation sees of a pipeline cache: blobs under string
 * keys (at most 1023 characters are used). `load` with size 0 answers the
 * stored size (0: none); otherwise it counts a use and copies the blob when
 * it fits, returning its size, else 0. `store` keeps a copy (nothing on
 * failure). Both lock the cache. */
struct vkp_program_cache_ops {
    void (*store)(vkp_program_cache_iface *iface, const char *key, const void *data,
                  uint64_t size);
    uint64_t (*load)(vkp_program_cache_iface *iface, const char *key, void *destination,
                     uint64_t size);
};

struct vkp_program_cache_iface {
    const vkp_program_cache_ops *ops;
    vkp_pipeline_cache *cache;
};

/* The interface of a pipeline cache handle, or null for VK_NULL_HANDLE. */
vkp_program_cache_iface *vkp_pipeline_cache_iface(VkPipelineCache cache);

/* ---- Format capabilities ------------------------------------------------ */

/* Non-zero when views of one format may use the other: equal ids, a shared
 * texel-size class, or a compressed format with its UNORM/SRGB partner. */
uint32_t vkp_format_view_compatible(vkp_format_id a, vkp_format_id b);
/* 1 when `candidate` may view the blocks of the compressed `image` format as
 * texels: an uncompressed format of the block's size. */
uint32_t vkp_format_block_texel_compatible(vkp_format_id image, vkp_format_id candidate);
/* 1 when images of the format, tiling and create flags support the usage:
 * through the format's own features, or with mutable formats and extended
 * usage through some compatible view format per usage bit. */
uint32_t vkp_image_format_supported(vkp_format_id id, VkImageTiling tiling,
                                    VkImageCreateFlags flags, VkImageUsageFlags usage);

#endif
