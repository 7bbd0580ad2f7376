/* Logical devices and their queues. Each device stands on a private common
 * context whose back-end thread runs all of the device's GPU work; each
 * queue owns a command-marshalling queue on that context. Creation records
 * how far it got, so a failure at any stage tears down exactly what exists. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "cmar/zuno_cmar.h"
#include "common_context/zuno_cctx.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "osu/zuno_osu.h"
#include "vulkan/src/zuno_vulkan_priv.h"

// Creates, waits on and destroys logical devices, taking each from a zeroed record through
// extension checks, a private context with its heaps, program cache and back-end record, then
// queues and copied extension names. The build stores what it makes in the device record as it
// goes, so failed creation, vkDestroyDevice and library unload can share one teardown. That
// teardown runs the other way round: names and queues go first, since their memory may come from
// the context's own host heap. Waits finish a queue's work and only then look for a fault, which
// is latched in the queue's `lost` flag and reported from then on.
uint32_t vkp_device_fail_stage = VKP_DEVICE_STAGE_NONE;

#define VKPP_COHERENCY_MODE_SNOOPING 1u
#define VKPP_NAME_MAX 256u

// Creation asks this before each step that can be made to fail. The match is exact, so one value
// of vkp_device_fail_stage makes one stage fail, and the error then takes the same path as a real
// failure there.
static bool vkpp_injected(uint32_t stage)
{
    return vkp_device_fail_stage == stage;
}

/* ---- The heap allocator ------------------------------------------------ */

static void *VKAPI_PTR vkpp_heap_alloc(void *user, size_t size, size_t, VkSystemAllocationScope)
{
    // The requested alignment and scope are dropped here, so a block has whatever alignment
    // cmem_heap_alloc gives it. Callers in this file ask for 8 at most.
    return cmem_heap_alloc(static_cast<cmem_heap *>(user), size);
}

static void VKAPI_PTR vkpp_heap_free(void *, void *ptr)
{
    cmem_heap_free(ptr);
}

static void *vkpp_alloc(const vkp_host_allocator *a, size_t size, size_t alignment)
{
    return a->pfnAllocation(a->pUserData, size, alignment, a->scope);
}

// Null must be caught before the call, not just for the allocator's sake: if creation fails before
// the object allocator is filled in, pfnFree itself is still null, and teardown still passes its
// null name arrays through here.
static void vkpp_free(const vkp_host_allocator *a, void *ptr)
{
    if (ptr)
        a->pfnFree(a->pUserData, ptr);
}

/* ---- The private part -------------------------------------------------- */

static uint32_t vkpp_coherency_mode(cctx_context *ctx)
{
    return base_get_gpu_props(&ctx->base)->prop_60;
}

// Modes 0 and 1 give 0x8400, modes 2 and up give 0x800. This is a different split from the one
// gpuHeapB's flags use, which singles out mode 1 alone, so the two tests can't be merged.
uint32_t vkp_device_shared_memory_flags(const vkp_device_context *dc)
{
    return vkpp_coherency_mode(dc->context) < 2 ? 0x8400u : 0x800u;
}

static void vkpp_device_context_construct(vkp_device_context *dc)
{
    memset(dc, 0, sizeof(*dc));
    // Stage 1 means that no heap exists yet. vkp_device_context_destroy compares against this
    // count, so the record has to pass through here before a create or a destroy.
    dc->setupStage = 1;
    // 0x7FFFFFFF is the enum's MAX_ENUM filler, not a real allocation scope. The heap-backed
    // allocator ignores its scope argument, so the value only matters once application callbacks
    // replace it.
    dc->objectAllocator.scope = static_cast<VkSystemAllocationScope>(0x7FFFFFFF);
    dc->commandAllocator.scope = static_cast<VkSystemAllocationScope>(0x7FFFFFFF);
    dc->heapAllocator.scope = static_cast<VkSystemAllocationScope>(0x7FFFFFFF);
}

// Returns at the first failure without undoing anything; the caller must then run
// vkp_device_context_destroy, which reads setupStage and the stored pointers to see what exists.
// `dc` must have been through vkpp_device_context_construct and must be the `context` member of a
// vkp_device, because the enclosing device is computed from its address.
int vkp_device_context_create(vkp_device_context *dc, const VkAllocationCallbacks *callbacks,
                              const vkp_meta_options *options, uint8_t robust)
{
    dc->robustBufferAccess = robust;
    dc->context = vkpp_injected(VKP_DEVICE_STAGE_CONTEXT) ? nullptr
                                                          : cctx_create(CCTX_FLAGS_VULKAN);
    if (!dc->context)
        return VKP_ERROR_HOST_MEMORY;
    // Set only once the context exists, so destroy releases a context that was made here.
    dc->ownsContext = 1;

    if (vkpp_injected(VKP_DEVICE_STAGE_HOST_HEAP))
        return VKP_ERROR_HOST_MEMORY;
    int status = cmem_heap_init(&dc->hostHeap, dc->context, 10, 0);
    if (status != VKP_OK)
        return status;
    dc->setupStage = 2;
    dc->heapAllocator = { vkpp_heap_alloc, vkpp_heap_free, &dc->hostHeap,
                          static_cast<VkSystemAllocationScope>(0x7FFFFFFF) };
    // The callbacks are copied by value, so the caller's structure need not outlive this call.
    // Without callbacks, both allocators draw on hostHeap, which is why that heap has to be
    // initialised first and terminated after everything allocated from it.
    if (callbacks) {
        dc->objectAllocator = { callbacks->pfnAllocation, callbacks->pfnFree,
                                callbacks->pUserData, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE };
        dc->commandAllocator = dc->objectAllocator;
        dc->commandAllocator.scope = VK_SYSTEM_ALLOCATION_SCOPE_COMMAND;
    } else {
        dc->objectAllocator = dc->heapAllocator;
        dc->commandAllocator = dc->heapAllocator;
    }

    // Only mode 1 selects 0x940F; mode 0 and modes from 2 up get 0x180F.
    const uint32_t flagsB =
        vkpp_coherency_mode(dc->context) == VKPP_COHERENCY_MODE_SNOOPING ? 0x940Fu : 0x180Fu;
    struct gpu_heap { cmem_hmem_heap *heap; cmem_flags flags; uint32_t stage; };
    // The order of this table is tied to the thresholds in vkp_device_context_destroy. Starting
    // from stage 2, success moves setupStage to 3 after gpuHeapA, 4 after gpuHeapB, 5 after the
    // region heap and 6 after gpuHeapC. Moving or adding a row means changing those comparisons
    // too. The row with a null heap stands for the region heap, which has its own init function.
    const gpu_heap heaps[] = {
        { &dc->gpuHeapA, 0x80F, VKP_DEVICE_STAGE_GPU_HEAP_A },
        { &dc->gpuHeapB, flagsB, VKP_DEVICE_STAGE_GPU_HEAP_B },
        { nullptr, 0x80C, VKP_DEVICE_STAGE_REGION_HEAP },
        { &dc->gpuHeapC, 0x300F, VKP_DEVICE_STAGE_GPU_HEAP_C },
    };
    for (const gpu_heap &h : heaps) {
        if (vkpp_injected(h.stage))
            return VKP_ERROR_HOST_MEMORY;
        status = h.heap ? cmem_hmem_heap_init(h.heap, dc->context, 12, h.flags)
                        : cmem_region_heap_init(&dc->regionHeap, dc->context, h.flags);
        if (status != VKP_OK)
            return status;
        // Counted only after success, so a heap whose init failed is not terminated: if gpuHeapB
        // fails, the stage stays at 3 and destroy ends gpuHeapA and hostHeap alone.
        ++dc->setupStage;
    }

    /* The cache and the back-end record live as long as the device, in the
     * memory of its object allocator. */
    dc->programCache = vkpp_injected(VKP_DEVICE_STAGE_PROGRAM_CACHE)
        ? nullptr
        : static_cast<vkp_internal_program_cache *>(
              vkpp_alloc(&dc->objectAllocator, sizeof(vkp_internal_program_cache), 8));
    if (!dc->programCache)
        return VKP_ERROR_HOST_MEMORY;
    // The pointer is already stored, so destroy will run the cache's term function even if the
    // init below fails. Clearing the record first keeps that from reading uninitialised bytes.
    memset(dc->programCache, 0, sizeof(*dc->programCache));
    // Steps back from the embedded context to the vkp_device around it, as the cache's init takes
    // the device.
    vkp_device *device = reinterpret_cast<vkp_device *>(reinterpret_cast<char *>(dc) -
                                                        offsetof(vkp_device, context));
    status = vkp_internal_program_cache_init(dc->programCache, device);
    if (status != VKP_OK)
        return status;

    dc->backend = vkpp_injected(VKP_DEVICE_STAGE_BACKEND)
        ? nullptr
        : static_cast<vkp_device_backend *>(
              vkpp_alloc(&dc->objectAllocator, sizeof(vkp_device_backend), 8));
    if (!dc->backend)
        return VKP_ERROR_HOST_MEMORY;
    // Cleared for the same reason as the cache: once stored, the record is passed to
    // vkp_meta_device_state_term on any later failure.
    memset(dc->backend, 0, sizeof(*dc->backend));
    vkp_tess_tables_init(&dc->backend->tess_tables);
    return vkp_meta_device_state_init(dc->backend, dc->programCache, dc->context, options);
}

// Accepts a context at any point of its creation. Pointers are nulled, setupStage returns to 1 and
// the context is cleared, so a second call finds nothing left to do.
void vkp_device_context_destroy(vkp_device_context *dc)
{
    // The cache and the back-end record must go before the heaps, since without application
    // callbacks their memory lies in hostHeap.
    if (dc->programCache) {
        vkp_internal_program_cache_term(dc->programCache);
        vkpp_free(&dc->objectAllocator, dc->programCache);
        dc->programCache = nullptr;
    }
    if (dc->backend) {
        vkp_meta_device_state_term(dc->backend);
        vkpp_free(&dc->objectAllocator, dc->backend);
        dc->backend = nullptr;
    }
    // Each heap is ended only if the stage went past the value it had before that heap's init. A
    // stage of 4, for example, passes the tests for gpuHeapA and gpuHeapB and fails those for the
    // region heap and gpuHeapC.
    if (dc->setupStage > 2)
        cmem_hmem_heap_term(&dc->gpuHeapA);
    if (dc->setupStage > 3)
        cmem_hmem_heap_term(&dc->gpuHeapB);
    if (dc->setupStage > 4)
        cmem_region_heap_term(&dc->regionHeap);
    if (dc->setupStage > 5)
        cmem_hmem_heap_term(&dc->gpuHeapC);
    // Tested last although it was made first: it is the backing store of the default allocators,
    // and it was initialised on the context released below.
    if (dc->setupStage > 1)
        cmem_heap_term(&dc->hostHeap);
    dc->setupStage = 1;
    if (dc->context && dc->ownsContext)
        cctx_release(dc->context);
    dc->context = nullptr;
}

/* ---- Queues ------------------------------------------------------------ */

uint8_t vkp_queue_level_from_class(uint32_t priorityClass)
{
    // The mapping is not monotonic: class 1 gives level 0, class 0 gives level 2, and class 2,
    // like any other value, gives level 1.
    switch (priorityClass) {
    case 1: return 0;
    case 0: return 2;
    default: return 1;
    }
}

// Looks at the first two queues only, counted across all create infos, and compares their
// priorities. Priorities 0.2 and 0.8 give classes 0 and 2, which become levels 2 and 1; 0.8 and
// 0.2 give classes 2 and 0, so levels 1 and 2.
void vkp_queue_priority_classes(const VkDeviceCreateInfo *info, uint32_t classes[2])
{
    float priorities[2];
    uint32_t collected = 0;
    for (uint32_t i = 0; i < info->queueCreateInfoCount && collected < 2; ++i) {
        const VkDeviceQueueCreateInfo &q = info->pQueueCreateInfos[i];
        if (q.queueCount >= 1)
            priorities[collected++] = q.pQueuePriorities[0];
        if (q.queueCount > 1 && collected < 2)
            priorities[collected++] = q.pQueuePriorities[1];
    }
    // The default pair stays for equal priorities and when fewer than two were collected, so a
    // lone queue gets class 1 and thus level 0.
    classes[0] = 1;
    classes[1] = 0;
    if (collected == 2 && priorities[0] < priorities[1]) {
        classes[0] = 0;
        classes[1] = 2;
    } else if (collected == 2 && priorities[0] > priorities[1]) {
        classes[0] = 2;
        classes[1] = 0;
    }
}

int vkp_queue_submit_state_init(vkp_queue_submit_state *state, vkp_device_backend *backend)
{
    state->backend = backend;
    // Zero is a valid file descriptor, so the cleared record alone would not say that there is
    // none.
    state->fenceRecord.fence_fd = BASE_FD_NONE;
    state->fenceRecord.stream_fd = BASE_FD_NONE;
    /* A kernel without sync timeline streams leaves the queue without
     * sync-file exports, not without a queue. */
    if (base_stream_create(&backend->ctx->base, &state->fenceRecord.stream_fd, state) == BASE_OK) {
        // hasStream is not set yet, so the term function would skip this stream; it has to be
        // closed on the spot.
        if (sem_init(&state->exportSem, 0, 0) != 0) {
            base_stream_close(&state->fenceRecord.stream_fd);
            return VKP_ERROR_HOST_MEMORY;
        }
        state->hasStream = 1;
    } else {
        state->hasStream = 0;
    }
    state->faultWord = vkp_meta_alloc_queue_word(backend);
    if (!state->faultWord)
        return VKP_ERROR_GPU_MEMORY;
    // The word must read zero before any work runs, because vkp_submit_state_lost takes any other
    // value as a fault. The release store pairs with the acquire loads there and in
    // vkp_queue_check_lost.
    __atomic_store_n(state->faultWord, 0u, __ATOMIC_RELEASE);
    return VKP_OK;
}

void vkp_queue_submit_state_term(vkp_queue_submit_state *state)
{
    // Resetting each entry after dropping its events makes a repeated call harmless.
    // vkp_queue_term calls this only after finishing the queue.
    for (vkp_stage_entry &e : state->stages) {
        if (e.lastEvent)
            cmar_event_release(e.lastEvent);
        if (e.waitEvent)
            cmar_event_release(e.waitEvent);
        e = vkp_stage_entry{};
    }
    if (state->hasStream) {
        base_stream_close(&state->fenceRecord.stream_fd);
        sem_destroy(&state->exportSem);
        state->hasStream = 0;
    }
}

bool vkp_submit_state_lost(const vkp_queue_submit_state *state)
{
    // Either source is enough: an error recorded by the marshalling queue, or a nonzero fault
    // word. Both pointers may still be null on a partly built queue, hence the tests.
    if (state->queue && cmar_queue_get_error(state->queue) != 0)
        return true;
    return state->faultWord && __atomic_load_n(state->faultWord, __ATOMIC_ACQUIRE) != 0;
}

// Only looks: a fault found here does not set the queue's `lost` flag and prints nothing.
// vkp_queue_check_lost does that.
bool vkp_device_lost(const vkp_device *device)
{
    for (uint32_t i = 0; i < device->queueCount; ++i) {
        const vkp_queue *q = device->queues[i];
        if (q && (q->lost || vkp_submit_state_lost(&q->submit)))
            return true;
    }
    return false;
}

// Expects a zeroed queue. A failure returns at once and leaves the finished pieces in place for
// vkp_queue_term, which tests each one.
VkResult vkp_queue_init(vkp_queue *queue, vkp_device *device, uint32_t priorityClass)
{
    queue->device = device;
    queue->presentQueue = 0;
    vkp_queue_submit_state *s = &queue->submit;
    if (vkpp_injected(VKP_DEVICE_STAGE_QUEUE) ||
        vkp_queue_submit_state_init(s, device->context.backend) != VKP_OK)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    cctx_context *ctx = device->context.context;
    s->executor = cctx_get_executor(ctx);
    s->queue = cmar_queue_create(ctx, 1, nullptr);
    if (!s->queue)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    cmar_queue_set_realtime(s->queue, vkp_queue_level_from_class(priorityClass));
    s->slots = cmar_slot_set_create(ctx);
    if (!s->slots)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    return VK_SUCCESS;
}

void vkp_queue_term(vkp_queue *queue)
{
    vkp_queue_submit_state *s = &queue->submit;
    // Work is finished before the queue is released, and both come before the slots and stage
    // events go, so nothing is still running when those are dropped.
    if (s->queue) {
        (void)cmar_queue_finish(s->queue);
        cmar_queue_release(s->queue);
        s->queue = nullptr;
    }
    if (s->slots) {
        cmar_slot_set_release(s->slots);
        s->slots = nullptr;
    }
    vkp_queue_submit_state_term(s);
}

bool vkp_queue_check_lost(vkp_queue *queue)
{
    // Testing the flag first makes loss permanent and the message one-time: once `lost` is set,
    // later calls skip the block and just return true.
    if (!queue->lost && vkp_submit_state_lost(&queue->submit)) {
        queue->lost = 1;
        /* The fault word is the JIT regions' error word: the programs that
         * take a draw's vertex, geometry and tessellation outputs from the
         * render pass's region set it when the region has no room, and the
         * work they would have fed does nothing, so the queue is lost
         * rather than partial work reported done. Said once, naming the
         * region when it is the cause. */
        const uint32_t *word = queue->submit.faultWord;
        const bool exhausted = word && __atomic_load_n(word, __ATOMIC_ACQUIRE) != 0;
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", "In file: vulkan/src/zuno_vulkan_device", __func__,
                         exhausted ? "the render pass's JIT memory region was exhausted (the draws' vertex, "
                                     "geometry and tessellation outputs did not fit): the queue is lost\n"
                                   : "the queue's work faulted: the queue is lost\n");
    }
    return queue->lost != 0;
}

VkResult vkp_queue_wait(vkp_queue *queue)
{
    // The fault check has to follow the finish, since running work may still set the fault word. A
    // loss overrides whatever status the finish gave.
    VkResult result = vkp_result_from_status(cmar_queue_finish(queue->submit.queue));
    if (vkp_queue_check_lost(queue))
        return VK_ERROR_DEVICE_LOST;
    return result;
}

VKP_EXPORT VkResult VKAPI_CALL vkQueueWaitIdle(VkQueue queue)
{
    vkp_queue *q = vkp_queue_from_handle(queue);
    // A queue already known to be lost is reported without waiting on it again.
    if (q->lost)
        return VK_ERROR_DEVICE_LOST;
    return vkp_queue_wait(q);
}

VKP_EXPORT VkResult VKAPI_CALL vkDeviceWaitIdle(VkDevice device)
{
    vkp_device *d = vkp_device_from_handle(device);
    VkResult first = VK_SUCCESS;
    // Every queue is waited on even after one fails, and the first failure is what is returned. If
    // queue 0 is lost and queue 1 finishes normally, the result is still VK_ERROR_DEVICE_LOST.
    for (uint32_t i = 0; i < d->queueCount; ++i) {
        VkResult r = vkp_queue_wait(d->queues[i]);
        if (first == VK_SUCCESS)
            first = r;
    }
    return first;
}

VKP_EXPORT void VKAPI_CALL vkGetDeviceQueue(VkDevice device, uint32_t queueFamilyIndex,
                                            uint32_t queueIndex, VkQueue *pQueue)
{
    (void)queueFamilyIndex;
    // Queues are numbered in creation order across all create infos; the family index plays no
    // part in the lookup.
    vkp_device *d = vkp_device_from_handle(device);
    /* The loader reads this handle's first word, so an index past the
     * queues created gives a null handle rather than a stale slot. */
    *pQueue = queueIndex < d->queueCount ? reinterpret_cast<VkQueue>(d->queues[queueIndex])
                                         : VK_NULL_HANDLE;
}

/* ---- Devices ----------------------------------------------------------- */

vkp_extension_names vkp_device_enabled_extensions(VkDevice device)
{
    const vkp_device *d = vkp_device_from_handle(device);
    // Hands out the device's own array, not a copy, so the names are valid only until the device
    // is torn down.
    return vkp_extension_names{ d->extensionNames, d->extensionCount };
}

// Works on a device that stopped at any point of vkpp_device_build, provided its record was zeroed
// and constructed. It does not free the record itself, which came from a different allocator
// choice than the one held in the context.
static void vkpp_device_teardown(vkp_device *d)
{
    const vkp_host_allocator *a = &d->context.objectAllocator;
    for (uint64_t i = 0; d->layerNames && i < d->layerCount; ++i)
        vkpp_free(a, d->layerNames[i]);
    for (uint64_t i = 0; d->extensionNames && i < d->extensionCount; ++i)
        vkpp_free(a, d->extensionNames[i]);
    vkpp_free(a, d->layerNames);
    vkpp_free(a, d->extensionNames);
    d->layerNames = d->extensionNames = nullptr;
    d->layerCount = d->extensionCount = 0;
    for (uint32_t i = 0; i < d->queueCount; ++i) {
        // vkp_queue_term also handles the last queue of a failed build, whose init may have
        // stopped halfway.
        vkp_queue_term(d->queues[i]);
        vkpp_free(a, d->queues[i]);
        d->queues[i] = nullptr;
    }
    d->queueCount = 0;
    // Must come last: it may end the heap that held the names and queues freed above, and the
    // queues run on its context.
    vkp_device_context_destroy(&d->context);
}

/* A device still alive when the library is unloaded (an application that
 * leaked it and destroyed its instance, after which the loader unloads the
 * driver) would leave its context's threads running unmapped code: the
 * device is torn down then. Its record stays, as the application's memory. */
static void vkpp_device_unload(void *user_data)
{
    vkpp_device_teardown(static_cast<vkp_device *>(user_data));
}

/* 1 when every requested member of `requested` is supported. */
static bool vkpp_features_supported(const VkPhysicalDeviceFeatures *requested)
{
    static_assert(sizeof(VkPhysicalDeviceFeatures) == 55 * sizeof(VkBool32), "55 features");
    VkPhysicalDeviceFeatures supported;
    vkp_supported_features(&supported);
    // Both structures are read as flat arrays of 55 flags. The assertion above guards this: a
    // member added or padding introduced would change the size and stop the build.
    const VkBool32 *want = reinterpret_cast<const VkBool32 *>(requested);
    const VkBool32 *have = reinterpret_cast<const VkBool32 *>(&supported);
    for (uint32_t i = 0; i < 55; ++i)
        if (want[i] && !have[i])
            return false;
    return true;
}

/* The first features structure chained to the create info, or null. */
static const VkPhysicalDeviceFeatures2KHR *vkpp_chained_features(const VkDeviceCreateInfo *info)
{
    for (auto *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext)
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2_KHR)
            return reinterpret_cast<const VkPhysicalDeviceFeatures2KHR *>(s);
    return nullptr;
}

static VkResult vkpp_copy_extension_names(vkp_device *d, const VkDeviceCreateInfo *info)
{
    const uint32_t count = info->enabledExtensionCount;
    if (count == 0)
        return VK_SUCCESS;
    const vkp_host_allocator *a = &d->context.objectAllocator;
    if (vkpp_injected(VKP_DEVICE_STAGE_NAMES))
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    d->extensionNames = static_cast<char **>(vkpp_alloc(a, count * sizeof(char *), 8));
    if (!d->extensionNames)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // The array is cleared before the count is set, so teardown can walk it after a partial copy.
    // If the third of five names fails to allocate, entries 2 to 4 are null and vkpp_free ignores
    // them.
    memset(d->extensionNames, 0, count * sizeof(char *));
    d->extensionCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        const char *name = info->ppEnabledExtensionNames[i];
        size_t length = cutils_cstr_strnlen(name, VKPP_NAME_MAX);
        // One byte more than the length, because the copy below leaves out the terminator and it
        // is written separately.
        char *copy = static_cast<char *>(vkpp_alloc(a, length + 1, 1));
        if (!copy)
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        memcpy(copy, name, length);
        copy[length] = '\0';
        d->extensionNames[i] = copy;
    }
    return VK_SUCCESS;
}

/* Everything of creation after the record exists; a failure leaves the
 * record for the caller's teardown. */
static VkResult vkpp_device_build(vkp_device *d, const VkDeviceCreateInfo *info,
                                  const VkAllocationCallbacks *callbacks)
{
    // Checked before anything is allocated, so a refused layer or extension costs no context.
    VkResult result = vkp_enable_extensions(info->enabledLayerCount, info->ppEnabledLayerNames,
                                            info->enabledExtensionCount,
                                            info->ppEnabledExtensionNames, 0);
    if (result != VK_SUCCESS)
        return result;

    /* A chained features structure decides robust access alone; asking in
     * both places is refused. */
    uint8_t robust = 0;
    const VkPhysicalDeviceFeatures2KHR *features2 = vkpp_chained_features(info);
    if (features2) {
        if (info->pEnabledFeatures)
            return VK_ERROR_INITIALIZATION_FAILED;
        robust = static_cast<uint8_t>(features2->features.robustBufferAccess);
    } else if (info->pEnabledFeatures) {
        robust = static_cast<uint8_t>(info->pEnabledFeatures->robustBufferAccess);
    }

    const vkp_meta_options options = VKP_DEVICE_OPTIONS_INIT;
    result = vkp_result_from_status(
        vkp_device_context_create(&d->context, callbacks, &options, robust));
    if (result != VK_SUCCESS)
        return result;
    d->contextReady = 1;

    uint32_t classes[2];
    // Worked out once for the whole device, because the classes depend on comparing queues that
    // may come from different create infos.
    vkp_queue_priority_classes(info, classes);
    const vkp_host_allocator *a = &d->context.objectAllocator;
    for (uint32_t i = 0; i < info->queueCreateInfoCount; ++i) {
        for (uint32_t j = 0; j < info->pQueueCreateInfos[i].queueCount; ++j) {
            if (d->queueCount == VKP_MAX_QUEUES)
                return VK_ERROR_INITIALIZATION_FAILED;
            auto *q = static_cast<vkp_queue *>(vkpp_alloc(a, sizeof(vkp_queue), 8));
            if (!q)
                return VK_ERROR_OUT_OF_HOST_MEMORY;
            memset(q, 0, sizeof(*q));
            q->kind = VKP_KIND_QUEUE;
            // The queue is stored and counted before its init, so that a failing init still leaves
            // it where teardown will find it.
            d->queues[d->queueCount] = q;
            const uint32_t index = d->queueCount++;
            // `index` runs over all queues of the device while `classes` has two entries, so this
            // relies on VKP_MAX_QUEUES being no more than 2.
            if (vkp_queue_init(q, d, classes[index]) != VK_SUCCESS)
                return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    }
    return vkpp_copy_extension_names(d, info);
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateDevice(VkPhysicalDevice physicalDevice,
                                              const VkDeviceCreateInfo *pCreateInfo,
                                              const VkAllocationCallbacks *pAllocator,
                                              VkDevice *pDevice)
{
    /* Features are requested in either place; both are held to what the
     * device supports. */
    const VkPhysicalDeviceFeatures2KHR *chained = vkpp_chained_features(pCreateInfo);
    if ((pCreateInfo->pEnabledFeatures && !vkpp_features_supported(pCreateInfo->pEnabledFeatures)) ||
        (chained && !vkpp_features_supported(&chained->features)))
        return VK_ERROR_FEATURE_NOT_PRESENT;
    /* Multiview passes replicate vertex and fragment work only. */
    if (const auto *multiview = static_cast<const VkPhysicalDeviceMultiviewFeaturesKHR *>(
            vkp_chain_find(pCreateInfo->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES_KHR)))
        if (multiview->multiviewGeometryShader || multiview->multiviewTessellationShader)
            return VK_ERROR_FEATURE_NOT_PRESENT;

    vkp_physical_device *pd = vkp_physical_device_from_handle(physicalDevice);
    const vkp_instance *inst = pd->instance;
    VkAllocationCallbacks callbacks = {};
    if (pAllocator) {
        callbacks = *pAllocator;
    } else {
        callbacks.pfnAllocation = inst->pfnAllocation;
        callbacks.pfnFree = inst->pfnFree;
        callbacks.pUserData = inst->pUserData;
    }
    // True when either the application or its instance supplied an allocator. Otherwise the record
    // comes from malloc, as the context's heap cannot hold the record that contains it.
    const bool own = callbacks.pfnAllocation != nullptr;
    auto *d = static_cast<vkp_device *>(
        own ? callbacks.pfnAllocation(callbacks.pUserData, sizeof(vkp_device), 8,
                                      VK_SYSTEM_ALLOCATION_SCOPE_DEVICE)
            : malloc(sizeof(vkp_device)));
    if (!d)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // Teardown depends on this: null pointers and zero counts are how it recognises what was never
    // made.
    memset(d, 0, sizeof(*d));
    d->kind = VKP_KIND_DEVICE;
    d->physicalDevice = pd;
    vkpp_device_context_construct(&d->context);

    // Passing null when there are no callbacks makes the context allocate from its own heap.
    // Passing the address of a local is fine, since its members are copied.
    VkResult result = vkpp_device_build(d, pCreateInfo, own ? &callbacks : nullptr);
    // Registered last, once the device is complete. If registration fails there is no callback to
    // remove, and the ordinary failure path below applies.
    if (result == VK_SUCCESS && osup_register_unload_callback(vkpp_device_unload, d) != 0)
        result = VK_ERROR_OUT_OF_HOST_MEMORY;
    if (result != VK_SUCCESS) {
        vkpp_device_teardown(d);
        if (own)
            callbacks.pfnFree(callbacks.pUserData, d);
        else
            free(d);
        return result;
    }
    *pDevice = reinterpret_cast<VkDevice>(d);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroyDevice(VkDevice device, const VkAllocationCallbacks *pAllocator)
{
    if (!device)
        return;
    vkp_device *d = vkp_device_from_handle(device);
    const vkp_instance *inst = d->physicalDevice->instance;
    // Mirrors the choice made at creation: an instance without an allocation function means the
    // record came from malloc, unless pAllocator was given.
    PFN_vkFreeFunction pfnFree = inst->pfnAllocation ? inst->pfnFree : nullptr;
    void *user = inst->pUserData;
    // Deregistered before teardown, so an unload cannot reach a device that is being taken apart
    // or already freed.
    osup_deregister_unload_callback(vkpp_device_unload, d);
    vkpp_device_teardown(d);
    // pAllocator frees only the device record; everything inside it went back through the
    // allocator stored in the context at creation.
    if (pAllocator) {
        pAllocator->pfnFree(pAllocator->pUserData, d);
    } else if (pfnFree) {
        pfnFree(user, d);
    } else {
        free(d);
    }
}
