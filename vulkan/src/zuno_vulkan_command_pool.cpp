/* Command pools and command buffers. A pool owns its command buffers' host
 * memory and a free list of command memories: without the reset-individually
 * flag the buffers of a pool share one memory in turn (taken at begin, given
 * back at end, released only by a pool reset); with it each buffer keeps its
 * memory until it is reset with the release flag, freed or its pool reset. */
#include <string.h>

#include "vulkan/src/zuno_vulkan_command.h"

/* Handles gathered in the call's own storage before a list is allocated. */
#define VKPP_SCRATCH 16u

// Returns a zero-filled block with 8-byte alignment, or null when the callback fails. Callers
// build on the zeros: a fresh command buffer has no memory, a fresh pool an empty free list, and
// neither is set explicitly.
static void *vkpp_alloc(const vkp_host_allocator *a, size_t size)
{
    void *p = a->pfnAllocation(a->pUserData, size, 8, a->scope);
    if (p)
        memset(p, 0, size);
    return p;
}

static void vkpp_free(const vkp_host_allocator *a, void *p)
{
    if (p)
        a->pfnFree(a->pUserData, p);
}

/* ---- Command memories of a pool --------------------------------------------- */

static vkp_command_memory *vkpp_memory_create(vkp_command_pool *pool)
{
    auto *m = static_cast<vkp_command_memory *>(vkpp_alloc(&pool->allocator, sizeof(vkp_command_memory)));
    if (!m)
        return nullptr;
    // The terminate call also runs on a memory whose init failed part way, so it has to cope with
    // fields still at their zero start.
    if (vkp_command_memory_init(m, pool->device) != VKP_OK) {
        vkp_command_memory_term(m);
        vkpp_free(&pool->allocator, m);
        return nullptr;
    }
    return m;
}

static void vkpp_memory_destroy(vkp_command_pool *pool, vkp_command_memory *m)
{
    vkp_command_memory_term(m);
    vkpp_free(&pool->allocator, m);
}

// Pops the head of the free list, so the memory released last is taken first; an empty list leads
// to a new one, or null if that fails. The memory is not reset here: in a sharing pool it may
// still hold the recordings of buffers that ended earlier.
vkp_command_memory *vkp_command_pool_take_memory(vkp_command_pool *pool)
{
    vkp_command_memory *m = pool->free_memories;
    if (!m)
        return vkpp_memory_create(pool);
    pool->free_memories = m->next_free;
    m->next_free = nullptr;
    return m;
}

// Returns 1 when the memory went onto the pool's list, after which the caller must drop its
// pointer, and 0 when the caller keeps it. Only a pool with individual reset and `release` 0 gives
// 0. In a sharing pool, buffer A's end pushes memory M and the next begin, for buffer B, pops M
// again; if B begins while A is still recording, the list may be empty and B gets a second memory.
int vkp_command_pool_release_memory(vkp_command_pool *pool, vkp_command_memory *memory, int release)
{
    if (!release && pool->reset_individually)
        return 0;
    memory->next_free = pool->free_memories;
    pool->free_memories = memory;
    return 1;
}

/* ---- Command buffers ----------------------------------------------------------- */

void vkp_command_buffer_note_status(vkp_command_buffer *cb, int status)
{
    if (status == VKP_OK)
        return;
    // The first error sticks until the next reset and is what vkEndCommandBuffer returns. Later
    // failures leave it alone but still clear the draw source below.
    VkResult result = vkp_result_from_status(status);
    if (cb->error == VK_SUCCESS)
        cb->error = result;
    /* A failed recording copies no draw. */
    if (cb->recorder)
        cb->recorder->draw.block.source = nullptr;
}

void *vkp_scratch_list_get(vkp_command_buffer *cb, void *local, uint32_t count, size_t entry_size,
                           size_t alignment)
{
    // Small lists use the caller's storage as it is, not cleared; only an allocated list is
    // zeroed. A null return has already been noted as an error on the command buffer, so the
    // caller only has to stop.
    if (count <= VKP_SCRATCH_LOCAL)
        return local;
    const vkp_host_allocator *a = cb->allocator;
    const size_t size = (size_t)count * entry_size;
    void *list = a->pfnAllocation(a->pUserData, size, alignment, a->scope);
    if (!list) {
        vkp_command_buffer_note_status(cb, VKP_ERROR_HOST_MEMORY);
        return nullptr;
    }
    memset(list, 0, size);
    return list;
}

// Takes the same `local` that was passed to vkp_scratch_list_get: the comparison is what tells an
// allocated list from the caller's own storage. Null is accepted, so a failed get needs no special
// case.
void vkp_scratch_list_free(vkp_command_buffer *cb, void *list, void *local)
{
    if (list && list != local)
        vkpp_free(cb->allocator, list);
}

// Ends everything the buffer holds but not the buffer itself, which the caller frees. It also
// serves a half-built buffer from vkpp_buffer_create, hence the checks for a missing recorder or
// memory. The recorder goes before the memory it borrows.
static void vkpp_buffer_term(vkp_command_buffer *cb)
{
    vkp_deferred_free(cb);
    vkp_command_buffer_free_clear_blocks(cb);
    if (cb->recorder) {
        vkp_command_recorder_destroy(cb->recorder);
        vkpp_free(cb->allocator, cb->recorder);
        cb->recorder = nullptr;
    }
    if (cb->memory && cb->owns_memory) {
        // A private memory never enters the pool's list and is destroyed here. Otherwise a sharing
        // pool takes the memory back, since other buffers' recordings may lie in it, while with
        // individual reset the release returns 0 and the memory is destroyed.
        if (cb->private_memory || !vkp_command_pool_release_memory(cb->pool, cb->memory, 0))
            vkpp_memory_destroy(cb->pool, cb->memory);
        cb->memory = nullptr;
    }
}

/* `release`: the memory goes back to the pool's list (where the pool shares
 * its memories); `trim`: what the memory kept from earlier recordings goes
 * back to the device. */
static VkResult vkpp_buffer_reset(vkp_command_buffer *cb, int release, int trim)
{
    cb->error = VK_SUCCESS;
    vkp_deferred_free(cb);
    if (cb->memory) {
        // Reset and trim come before the release, because once on the list the memory can be taken
        // by another command buffer.
        vkp_command_memory_reset(cb->memory);
        if (trim)
            vkp_command_memory_trim(cb->memory);
        if (!cb->private_memory && vkp_command_pool_release_memory(cb->pool, cb->memory, release)) {
            cb->memory = nullptr;
            cb->recorder->memory = nullptr;
            cb->recorder->owns_memory = 0;
        }
    } else {
        // vkEndCommandBuffer may have given the memory back while the recorder still points to it.
        // Clearing the pointer keeps this recorder away from a memory that another buffer may hold
        // by now.
        cb->recorder->memory = nullptr;
        cb->recorder->owns_memory = 0;
    }
    vkp_command_recorder_reset(cb->recorder);
    cb->render_pass = nullptr;
    cb->framebuffer = nullptr;
    cb->render_pass_skipped = 0;
    cb->graphics_pipeline = nullptr;
    cb->compute_pipeline = nullptr;
    return VK_SUCCESS;
}

// Appends the buffer to the pool's list, which decides what a pool reset or destruction reaches.
// On failure the buffer is not listed and the caller still has to dispose of it.
static VkResult vkpp_pool_add_buffer(vkp_command_pool *pool, vkp_command_buffer *cb)
{
    vkp_command_buffer_list *list = pool->buffers;
    auto *entry = static_cast<vkp_command_buffer_entry *>(
        vkpp_alloc(list->allocator, sizeof(vkp_command_buffer_entry)));
    if (!entry)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    entry->buffer = cb;
    if (list->last)
        list->last->next = entry;
    else
        list->first = entry;
    list->last = entry;
    list->count++;
    return VK_SUCCESS;
}

// Finds the buffer by a walk from the front, so the cost grows with the number of buffers in the
// pool. Only pointers are compared until a match is found.
static void vkpp_pool_free_buffer(vkp_command_pool *pool, vkp_command_buffer *cb)
{
    vkp_command_buffer_list *list = pool->buffers;
    vkp_command_buffer_entry *previous = nullptr, *entry = list->first;
    while (entry && entry->buffer != cb) {
        previous = entry;
        entry = entry->next;
    }
    if (!entry)
        return;                          /* not this pool's: nothing to free */
    if (previous)
        previous->next = entry->next;
    else
        list->first = entry->next;
    // When the last entry goes, the tail moves back to the one before it. For a list of one,
    // `previous` is null, so both ends become null and the next append starts afresh.
    if (list->last == entry)
        list->last = previous;
    list->count--;
    vkpp_free(list->allocator, entry);
    vkpp_buffer_term(cb);
    vkpp_free(&pool->allocator, cb);
}

// Buffers go first: ending one in a sharing pool can push its memory onto the free list, which the
// second loop then empties. In the reverse order those memories would be left behind. The pool
// block itself is the caller's to free.
static void vkpp_pool_term(vkp_command_pool *pool)
{
    // The list is null when vkCreateCommandPool could not allocate it and calls this to clean up.
    if (vkp_command_buffer_list *list = pool->buffers) {
        while (list->first) {
            vkp_command_buffer_entry *entry = list->first;
            list->first = entry->next;
            vkp_command_buffer *cb = entry->buffer;
            vkpp_free(list->allocator, entry);
            vkpp_buffer_term(cb);
            vkpp_free(&pool->allocator, cb);
        }
        vkpp_free(&pool->allocator, list);
        pool->buffers = nullptr;
    }
    while (vkp_command_memory *m = pool->free_memories) {
        pool->free_memories = m->next_free;
        vkpp_memory_destroy(pool, m);
    }
}

/* ---- Entry points ------------------------------------------------------------------ */

VKP_EXPORT VkResult VKAPI_CALL vkCreateCommandPool(VkDevice device,
                                                   const VkCommandPoolCreateInfo *pCreateInfo,
                                                   const VkAllocationCallbacks *pAllocator,
                                                   VkCommandPool *pCommandPool)
{
    vkp_device *d = vkp_device_from_handle(device);
    const vkp_host_allocator a = vkp_choose_allocator(&d->context.objectAllocator, pAllocator,
                                                      VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    auto *pool = static_cast<vkp_command_pool *>(vkpp_alloc(&a, sizeof(vkp_command_pool)));
    if (!pool)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    pool->kind = VKP_KIND_COMMAND_POOL;
    pool->device = d;
    // The callbacks are stored by value, so later frees do not depend on the structure the
    // application passed in.
    pool->allocator = a;
    pool->reset_individually =
        (pCreateInfo->flags & VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT) != 0;
    pool->buffers = static_cast<vkp_command_buffer_list *>(
        vkpp_alloc(&pool->allocator, sizeof(vkp_command_buffer_list)));
    if (!pool->buffers) {
        vkpp_pool_term(pool);
        vkpp_free(&a, pool);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Points into the pool, as does the allocator pointer of each command buffer, so the pool must
    // stay at its address and outlive them all.
    pool->buffers->allocator = &pool->allocator;
    /* One memory made ready in advance; without it begin makes one. */
    if (vkp_command_memory *m = vkpp_memory_create(pool))
        vkp_command_pool_release_memory(pool, m, 1);
    *pCommandPool = reinterpret_cast<VkCommandPool>(pool);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroyCommandPool(VkDevice device, VkCommandPool commandPool,
                                                const VkAllocationCallbacks *pAllocator)
{
    (void)device;
    (void)pAllocator;
    if (!commandPool)
        return;
    vkp_command_pool *pool = vkp_command_pool_from_handle(commandPool);
    // Copied out first so that the callbacks do not sit inside the block they are about to free.
    const vkp_host_allocator a = pool->allocator;
    vkpp_pool_term(pool);
    vkpp_free(&a, pool);
}

VKP_EXPORT VkResult VKAPI_CALL vkResetCommandPool(VkDevice device, VkCommandPool commandPool,
                                                  VkCommandPoolResetFlags flags)
{
    (void)device;
    vkp_command_pool *pool = vkp_command_pool_from_handle(commandPool);
    // Every listed buffer is reset with release, so all memories except private ones end up on the
    // free list before it is handled below.
    for (vkp_command_buffer_entry *e = pool->buffers->first; e; e = e->next)
        vkpp_buffer_reset(e->buffer, 1, 0);
    vkp_command_memory *first = pool->free_memories;
    if ((flags & VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT) && first) {
        // Keeps the head and destroys the rest. With A, B, C on the list, A is first linked to C
        // and B destroyed, then A is linked to null and C destroyed; A is then reset and trimmed
        // for the next begin.
        while (vkp_command_memory *m = first->next_free) {
            first->next_free = m->next_free;
            vkpp_memory_destroy(pool, m);
        }
        vkp_command_memory_reset(first);
        vkp_command_memory_trim(first);
    } else {
        // Needed besides the buffer resets above: a memory given back at end no longer belongs to
        // any buffer, so only this loop reclaims the recordings in it. An empty list passes
        // through without effect.
        for (vkp_command_memory *m = first; m; m = m->next_free)
            vkp_command_memory_reset(m);
    }
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkTrimCommandPoolKHR(VkDevice device, VkCommandPool commandPool,
                                                VkCommandPoolTrimFlagsKHR flags)
{
    (void)device;
    (void)flags;
    /* The memories no command buffer holds give back what their resets kept. */
    vkp_command_pool *pool = vkp_command_pool_from_handle(commandPool);
    // Trims without resetting or destroying, so the list keeps its length and order.
    for (vkp_command_memory *m = pool->free_memories; m; m = m->next_free)
        vkp_command_memory_trim(m);
}

/* One command buffer with its recorder, listed in the pool; null and the
 * result on failure, with nothing left behind. */
static VkResult vkpp_buffer_create(vkp_command_pool *pool, VkCommandBufferLevel level,
                                   vkp_command_buffer **out)
{
    auto *cb = static_cast<vkp_command_buffer *>(vkpp_alloc(&pool->allocator, sizeof(vkp_command_buffer)));
    if (!cb)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    cb->kind = VKP_KIND_COMMAND_BUFFER;
    // Set although no memory is attached yet; the first vkBeginCommandBuffer takes one.
    // vkpp_buffer_term checks both fields, so a buffer that was never begun releases nothing.
    cb->owns_memory = 1;
    cb->pool = pool;
    cb->allocator = &pool->allocator;
    VkResult result = VK_SUCCESS;
    // Allocated without zeroing, so the construct call below must run before anything else touches
    // the recorder.
    cb->recorder = static_cast<vkp_command_recorder *>(
        pool->allocator.pfnAllocation(pool->allocator.pUserData, sizeof(vkp_command_recorder), 8,
                                      pool->allocator.scope));
    if (!cb->recorder) {
        result = VK_ERROR_OUT_OF_HOST_MEMORY;
    } else {
        vkp_command_recorder_construct(cb->recorder);
        result = vkp_result_from_status(
            vkp_command_recorder_init(cb->recorder, pool->device, &pool->allocator));
    }
    cb->primary = level == VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    // Listing comes last, so each buffer in the pool's list has an initialised recorder, which
    // vkpp_buffer_reset uses without a check.
    if (result == VK_SUCCESS)
        result = vkpp_pool_add_buffer(pool, cb);
    if (result != VK_SUCCESS) {
        // The buffer is not in the list on any of these failures, so it is ended directly rather
        // than through vkpp_pool_free_buffer, which would not find it and would free nothing.
        vkpp_buffer_term(cb);
        vkpp_free(&pool->allocator, cb);
        return result;
    }
    *out = cb;
    return VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkAllocateCommandBuffers(VkDevice device,
                                                        const VkCommandBufferAllocateInfo *pAllocateInfo,
                                                        VkCommandBuffer *pCommandBuffers)
{
    (void)device;
    vkp_command_pool *pool = vkp_command_pool_from_handle(pAllocateInfo->commandPool);
    const uint32_t n = pAllocateInfo->commandBufferCount;
    if (n == 0)
        return VK_SUCCESS;
    vkp_command_buffer *local[VKPP_SCRATCH];
    vkp_command_buffer **made = local;
    // Up to 16 handles fit in `local`; 17 or more need an allocated array, which is freed at the
    // end whether or not the call succeeded.
    if (n > VKPP_SCRATCH) {
        made = static_cast<vkp_command_buffer **>(vkpp_alloc(&pool->allocator, (size_t)n * sizeof(void *)));
        if (!made) {
            for (uint32_t j = 0; j < n; ++j)
                pCommandBuffers[j] = VK_NULL_HANDLE;
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    }
    VkResult result = VK_SUCCESS;
    uint32_t i = 0;
    for (; i < n; ++i) {
        result = vkpp_buffer_create(pool, pAllocateInfo->level, &made[i]);
        if (result != VK_SUCCESS)
            break;
        pCommandBuffers[i] = reinterpret_cast<VkCommandBuffer>(made[i]);
    }
    if (result != VK_SUCCESS) {
        // All or nothing: `i` is the index that failed and has no buffer, so the countdown starts
        // just below it. With n = 5 and a failure at i = 3, buffers 2, 1 and 0 are freed, then all
        // five output handles are set to null.
        while (i-- > 0)
            vkpp_pool_free_buffer(pool, made[i]);
        for (uint32_t j = 0; j < n; ++j)
            pCommandBuffers[j] = VK_NULL_HANDLE;
    }
    if (made != local)
        vkpp_free(&pool->allocator, made);
    return result;
}

VKP_EXPORT void VKAPI_CALL vkFreeCommandBuffers(VkDevice device, VkCommandPool commandPool,
                                                uint32_t commandBufferCount,
                                                const VkCommandBuffer *pCommandBuffers)
{
    (void)device;
    vkp_command_pool *pool = vkp_command_pool_from_handle(commandPool);
    // Null handles are skipped, and a buffer that is not in this pool's list is ignored by
    // vkpp_pool_free_buffer.
    for (uint32_t i = 0; i < commandBufferCount; ++i)
        if (pCommandBuffers[i])
            vkpp_pool_free_buffer(pool, vkp_command_buffer_from_handle(pCommandBuffers[i]));
}

VKP_EXPORT VkResult VKAPI_CALL vkResetCommandBuffer(VkCommandBuffer commandBuffer,
                                                    VkCommandBufferResetFlags flags)
{
    // The one flag drives both release and trim. Without it, a pool with individual reset leaves
    // the memory attached to the buffer, emptied and ready for the next begin.
    const int release = (flags & VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT) != 0;
    return vkpp_buffer_reset(vkp_command_buffer_from_handle(commandBuffer), release, release);
}

VKP_EXPORT VkResult VKAPI_CALL vkBeginCommandBuffer(VkCommandBuffer commandBuffer,
                                                    const VkCommandBufferBeginInfo *pBeginInfo)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    // Beginning implies a reset, which also clears the error of the previous recording. With
    // individual reset the memory stays attached, and the take below is skipped.
    vkpp_buffer_reset(cb, 0, 0);
    if (!cb->memory) {
        cb->memory = vkp_command_pool_take_memory(cb->pool);
        if (!cb->memory)
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        cb->owns_memory = 1;
        cb->recorder->memory = cb->memory;
        // The command buffer owns the memory and the recorder only borrows it.
        cb->recorder->owns_memory = 0;
    }
    cb->continues_render_pass = 0;
    /* Simultaneous use: the calls are kept and replayed per submission, so
     * that no submission restores job headers under another's running
     * work. */
    if (pBeginInfo->flags & VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT)
        return vkp_deferred_begin(cb, pBeginInfo);
    const VkCommandBufferInheritanceInfo *inherit = pBeginInfo->pInheritanceInfo;
    // Inheritance counts only for a secondary buffer that continues a render pass; for a primary
    // one the pointer is never followed.
    if ((pBeginInfo->flags & VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT) && !cb->primary &&
        inherit) {
        const void *render_pass = reinterpret_cast<const void *>(inherit->renderPass);
        vkp_continuation pass;
        // Describes the inherited subpass so that recording can start in the middle of a render
        // pass. The matching recorder end is issued by vkEndCommandBuffer, guided by
        // `continues_render_pass`.
        int status = vkp_render_pass_continuation(static_cast<const vkp_render_pass *>(render_pass), inherit->subpass, &pass);
        if (status != VKP_OK)
            return vkp_result_from_status(status);
        cb->render_pass = render_pass;
        cb->subpass = inherit->subpass;
        cb->continues_render_pass = 1;
        /* The framebuffer's dimensions come with framebuffer objects. */
        cb->framebuffer = reinterpret_cast<const void *>(inherit->framebuffer);
        status = vkp_command_recorder_begin(cb->recorder, &pass, nullptr, 0, 0, 0, 0);
        if (status != VKP_OK)
            return vkp_result_from_status(status);
    }
    return VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkEndCommandBuffer(VkCommandBuffer commandBuffer)
{
    vkp_command_buffer *cb = vkp_command_buffer_from_handle(commandBuffer);
    // A deferred buffer returns before the flush and release below, so it holds on to its memory
    // until it is next reset or freed.
    if (cb->deferred_list) {
        vkp_deferred_end(cb);
        return cb->error;
    }
    if (!cb->primary && cb->continues_render_pass)
        (void)vkp_command_recorder_end(cb->recorder);
    // Open jobs are finished before the memory is flushed, and the flush comes before the release,
    // after which another buffer may record into the same memory.
    vkp_command_recorder_flush_open_jobs(cb->recorder);
    if (cb->memory) {
        vkp_command_memory_flush(cb->memory);
        if (!cb->private_memory && vkp_command_pool_release_memory(cb->pool, cb->memory, 0))
            cb->memory = nullptr;
    }
    // Recording commands return no result of their own in Vulkan, so a failure noted along the way
    // reaches the application here.
    return cb->error;
}
