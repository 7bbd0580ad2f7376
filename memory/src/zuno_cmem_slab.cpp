/* The slab core (objects of one size in power-of-two strides, with their
 * descriptors kept apart in host memory), the CPU object pool and the GPU
 * object pool over it. */
#include "memory/src/zuno_cmem_priv.h"

#include <string.h>


// Carves blocks from a payload source into equal strides and tracks each stride by a descriptor in
// a separate metadata block, so the free lists live outside the objects. When the front slab is
// missing or full, the slow path makes a new one and retries the allocation. A descriptor leads to
// its slab, the slab to its core and the core to the pool around it, which is how a free finds its
// pool from a handle. The core takes no lock itself: the pools hold their mutex around it.
int cmemp_slab_init(cmem_slab_core *core, cmem_source *meta, cmem_source *payload,
                    cmem_flags flags, uint64_t object_size, uint64_t offset)
{
    memset(core, 0, sizeof(*core));
    uint32_t shift = object_size <= 1 ? 0 : cmemp_ceil_log2(object_size);
    // The stride is never below the source's mapping alignment, given as a power of two like the
    // shift.
    if (shift < payload->map_align)
        shift = payload->map_align;
    if (shift > 40)
        return CMEM_STATUS_FAILURE;
    core->meta = meta;
    core->payload = payload;
    // Padding at the end of each stride: a 40-byte size gets a 64-byte stride and 24 bytes of
    // slack.
    core->slack = ((uint64_t)1 << shift) - object_size;
    core->offset = offset;
    core->flags = flags;
    core->shift = (uint8_t)shift;
    // A slab spans at least 64 strides and at least 4 KiB: shift 5 gives 11, raised to 12, while
    // shift 10 gives 16, or 64 KiB.
    core->slab_shift = (uint8_t)(shift + 6 > 12 ? shift + 6 : 12);
    return 0;
}

// The slab must already be off the core's list, since its link lies in the header freed here.
static void cmemp_slab_release(cmem_slab_core *core, cmem_slab_header *slab)
{
    cmem_block *meta = slab->meta;
    cmem_block_release(core->payload, slab->payload);
    cmem_block_release(core->meta, meta); /* holds the header: last */
}

static cmem_slab_header *cmemp_slab_make(cmem_slab_core *core)
{
    uint64_t size = (uint64_t)1 << core->slab_shift;
    uint64_t committed = size;
    cmem_block *payload = cmem_block_acquire(core->payload, &committed, size);
    if (!payload)
        return nullptr;
    uint64_t stride = (uint64_t)1 << core->shift;
    // Aligns the address `offset` bytes into each stride rather than its start. With offset 8,
    // stride 32 and a page-aligned base, the first stride starts at base + 24, so a 4 KiB block
    // holds (4096 - 24) >> 5 = 127 objects.
    uint64_t first = cmemp_align_up(payload->base + core->offset, stride) - core->offset;
    // Without this test the subtraction would wrap when alignment moves `first` past the end of
    // the block.
    uint64_t count = first - payload->base <= payload->reserve
                         ? (payload->reserve - (first - payload->base)) >> core->shift
                         : 0;
    // At least one object is required because the free list below starts at descriptor count - 1;
    // the upper limit keeps the count within its 32-bit field.
    if (count == 0 || count > 0xFFFFFFFFu) {
        cmem_block_release(core->payload, payload);
        return nullptr;
    }
    uint64_t meta_size = sizeof(cmem_slab_header) + count * sizeof(cmem_slab_desc);
    uint64_t meta_committed = meta_size;
    cmem_block *meta = cmem_block_acquire(core->meta, &meta_committed, meta_size);
    if (!meta) {
        cmem_block_release(core->payload, payload);
        return nullptr;
    }
    cmem_slab_header *slab = reinterpret_cast<cmem_slab_header *>((uintptr_t)meta->base);
    memset(slab, 0, sizeof(*slab));
    slab->base = first;
    slab->count = (uint32_t)count;
    slab->core = core;
    slab->payload = payload;
    slab->meta = meta;
    cmem_slab_desc *descs = cmemp_slab_descs(slab);
    // Each descriptor links to the one before it, so the list runs from the highest index down to
    // 0, where it ends.
    for (uint32_t i = 0; i < slab->count; ++i) {
        descs[i].next_free = i ? &descs[i - 1] : nullptr;
        descs[i].slab = slab;
    }
    slab->free = &descs[slab->count - 1];
    // Goes to the front because the slow path looks at the first slab only.
    cutils_dlist_push_front(&core->slabs, &slab->link);
    return slab;
}

// Checks just the front slab, so slabs with free objects have to stay ahead of full ones;
// otherwise a new slab would be made while free objects remain.
cmem_slab_desc *cmemp_slab_alloc_slow(cmem_slab_core *core, void **object)
{
    cmem_slab_header *slab = CMEMP_ITEM(core->slabs.first, cmem_slab_header, link);
    if (!slab || !slab->free) {
        if (!cmemp_slab_make(core))
            return nullptr;
    }
    // A slab made above is now at the front with at least one free object, so the retry finds it.
    return cmemp_slab_alloc(core, object);
}

// The slab's descriptors go with its metadata block, so no descriptor of it may be used after this
// call.
void cmemp_slab_free_last(cmem_slab_core *core, cmem_slab_header *slab)
{
    cutils_dlist_remove(&core->slabs, &slab->link);
    cmemp_slab_release(core, slab);
}

// Makes every object free at once, so descriptors handed out earlier must not be used again.
// Without the keep flag the slabs go back to their sources; with it they stay and their free lists
// are rebuilt in the order a new slab has.
void cmemp_slab_reset(cmem_slab_core *core)
{
    if (!(core->flags & CMEM_FLAG_KEEP)) {
        cmemp_slab_term(core);
        return;
    }
    for (cutils_dlist_item *it = core->slabs.first; it; it = it->next) {
        cmem_slab_header *slab = CUTILS_CONTAINER_OF(it, cmem_slab_header, link);
        cmem_slab_desc *descs = cmemp_slab_descs(slab);
        for (uint32_t i = 0; i < slab->count; ++i)
            descs[i].next_free = i ? &descs[i - 1] : nullptr;
        slab->free = &descs[slab->count - 1];
        slab->used = 0;
    }
}

void cmemp_slab_term(cmem_slab_core *core)
{
    // Takes the new first item each round, as the current one is freed with its slab. The list
    // ends empty, so the core can make slabs again after a reset.
    while (core->slabs.first) {
        cmem_slab_header *slab = CUTILS_CONTAINER_OF(core->slabs.first, cmem_slab_header, link);
        cutils_dlist_remove(&core->slabs, &slab->link);
        cmemp_slab_release(core, slab);
    }
}

cmem_slab_core *cmemp_slab_owner(const cmem_slab_desc *desc)
{
    return desc->slab->core;
}

cmem_block *cmemp_slab_payload_block(const cmem_slab_desc *desc)
{
    return desc->slab->payload;
}

/* ---- CPU object pool ------------------------------------------------------ */

static int cmemp_pool_core_init(void *obj, cmem_source *meta, cmem_source *payload,
                                cmem_flags flags, uint64_t size)
{
    cmem_pool *pool = static_cast<cmem_pool *>(obj);
    // The owner word added below would otherwise wrap the size to a tiny one.
    if (size > UINT64_MAX - 8)
        return CMEM_STATUS_FAILURE;
    // The 8 bytes hold the owner word, and offset 8 puts the caller's address, not the word, on a
    // stride boundary. A 24-byte object fills a 32-byte stride, a 32-byte one needs 64.
    return cmemp_slab_init(&pool->core, meta, payload, flags, size + 8, 8);
}

// Both sources must still be alive here, since the slabs are released into them.
static void cmemp_slab_obj_term(cmem_slab_core *core, cmem_source **meta, cmem_source **payload)
{
    *meta = core->meta;
    *payload = core->payload;
    cmemp_slab_term(core);
}

static void cmemp_pool_core_term(void *obj, cmem_source **meta, cmem_source **payload)
{
    cmemp_slab_obj_term(&static_cast<cmem_pool *>(obj)->core, meta, payload);
}

static pthread_mutex_t *cmemp_pool_mutex(void *obj)
{
    return &static_cast<cmem_pool *>(obj)->mutex;
}

// These hooks let the shared object init and term work on a pool they see only as an untyped
// pointer.
static const cmemp_object_kind cmemp_pool_kind = {
    cmemp_pool_core_init, cmemp_pool_core_term, cmemp_pool_mutex,
};

int cmem_pool_init(cmem_pool *pool, cctx_context *ctx, size_t object_size, cmem_flags flags)
{
    // Threads push their caches onto this list when they bind, so it must start empty.
    pool->caches = nullptr;
    cmemp_object_args args = {};
    args.ctx = ctx;
    args.key.kind = CMEM_KIND_HOST;
    args.flags = flags;
    args.arg = object_size;
    args.ctx_slot = &pool->ctx;
    return cmemp_object_init(&cmemp_pool_kind, pool, &args);
}

void cmem_pool_term(cmem_pool *pool)
{
    cmemp_pool_caches_detach(pool); /* the slabs go with their cached objects */
    cmemp_object_term(&cmemp_pool_kind, pool);
}

// Detaching first keeps an object from being both in a thread's cache and on a slab's free list,
// which would hand it out twice. It is done before taking the pool's mutex because a thread's exit
// takes the registry lock first and the mutex second; nesting them the other way round could
// deadlock.
void cmem_pool_reset(cmem_pool *pool)
{
    cmemp_pool_caches_detach(pool); /* cached objects become free with the rest */
    pthread_mutex_lock(&pool->mutex);
    cmemp_slab_reset(&pool->core);
    pthread_mutex_unlock(&pool->mutex);
}

/* ---- GPU object pool ------------------------------------------------------- */

static int cmemp_tagged_core_init(void *obj, cmem_source *meta, cmem_source *payload,
                                  cmem_flags flags, uint64_t size)
{
    // No owner word is needed, as the handle carries the descriptor, so objects start right on
    // stride boundaries.
    return cmemp_slab_init(&static_cast<cmem_tagged_heap *>(obj)->core, meta, payload, flags,
                           size, 0);
}

static void cmemp_tagged_core_term(void *obj, cmem_source **meta, cmem_source **payload)
{
    cmemp_slab_obj_term(&static_cast<cmem_tagged_heap *>(obj)->core, meta, payload);
}

static pthread_mutex_t *cmemp_tagged_mutex(void *obj)
{
    return &static_cast<cmem_tagged_heap *>(obj)->mutex;
}

static const cmemp_object_kind cmemp_tagged_kind = {
    cmemp_tagged_core_init, cmemp_tagged_core_term, cmemp_tagged_mutex,
};

int cmem_tagged_heap_init(cmem_tagged_heap *pool, cctx_context *ctx, size_t object_size,
                          cmem_flags flags)
{
    cmemp_object_args args = {};
    args.ctx = ctx;
    args.key.kind = CMEM_KIND_DEVICE_DIRECT;
    // Allocation stores the object's pointer directly as the GPU address, which relies on both
    // address spaces using the same value. The core gets the caller's flags without this bit.
    args.key.flags = flags | CMEM_FLAG_SAME_VA;
    args.flags = flags;
    args.arg = object_size;
    args.ctx_slot = &pool->ctx;
    return cmemp_object_init(&cmemp_tagged_kind, pool, &args);
}

void cmem_tagged_heap_term(cmem_tagged_heap *pool)
{
    cmemp_object_term(&cmemp_tagged_kind, pool);
}

int cmem_tagged_alloc(cmem_tagged_heap *pool, cmem_hmem_handle *handle)
{
    void *object;
    pthread_mutex_lock(&pool->mutex);
    cmem_slab_desc *desc = cmemp_slab_alloc(&pool->core, &object);
    pthread_mutex_unlock(&pool->mutex);
    if (!desc) {
        // A cleared record makes a later free or sync of this handle do nothing.
        handle->gpu_va = 0;
        handle->record = nullptr;
        return CMEM_STATUS_ALLOC_FAILED;
    }
    handle->gpu_va = (uint64_t)(uintptr_t)object;
    handle->record = desc;
    return 0;
}

void cmem_tagged_free(cmem_hmem_handle *handle)
{
    if (!handle || !handle->record)
        return;
    cmem_slab_desc *desc = static_cast<cmem_slab_desc *>(handle->record);
    // The handle names no pool, so the pool is found from the core embedded in it and has to
    // outlive its handles.
    cmem_tagged_heap *pool = CUTILS_CONTAINER_OF(desc->slab->core, cmem_tagged_heap, core);
    pthread_mutex_lock(&pool->mutex);
    cmemp_slab_free(&pool->core, desc);
    pthread_mutex_unlock(&pool->mutex);
    // A second free through the same handle then returns early. The descriptor itself may be gone
    // by now, along with its slab.
    handle->record = nullptr;
}

// Handles from before the reset must not be freed or synced afterwards, because their descriptors
// may have been released or be on a free list again.
void cmem_tagged_heap_reset(cmem_tagged_heap *pool)
{
    pthread_mutex_lock(&pool->mutex);
    cmemp_slab_reset(&pool->core);
    pthread_mutex_unlock(&pool->mutex);
}

// Counts objects, not bytes, by adding up the slabs' counters under the mutex; the result can be
// out of date once the mutex is dropped.
uint64_t cmem_tagged_heap_in_use(cmem_tagged_heap *pool)
{
    uint64_t used = 0;
    pthread_mutex_lock(&pool->mutex);
    for (cutils_dlist_item *it = pool->core.slabs.first; it; it = it->next)
        used += CUTILS_CONTAINER_OF(it, cmem_slab_header, link)->used;
    pthread_mutex_unlock(&pool->mutex);
    return used;
}

// Cache maintenance for a range the CPU wrote (to the GPU) or is about to read (to the CPU). The
// address is passed on as given with the slab's block handle, so the range must lie within that
// block.
static void cmemp_tagged_sync(cmem_hmem_handle *handle, void *cpu, uint64_t length, int to_gpu)
{
    if (!handle || !handle->record || !length)
        return;
    cmem_slab_desc *desc = static_cast<cmem_slab_desc *>(handle->record);
    cmem_slab_core *core = desc->slab->core;
    cmem_block *block = desc->slab->payload;
    // Memory that is not CPU-cached, or that the hardware keeps coherent, needs no maintenance, so
    // the call into the base layer is skipped.
    if (!(core->flags & CMEM_FLAG_CPU_CACHED) || (block->handle & CMEMP_HANDLE_COHERENT))
        return;
    base_context *base = cmemp_base_ctx(core->payload->ctx);
    if (to_gpu)
        base_mem_sync_to_gpu(base, block->handle, cpu, length);
    else
        base_mem_sync_to_cpu(base, block->handle, cpu, length);
}

void cmem_tagged_sync_range_to_gpu(cmem_hmem_handle *handle, void *cpu, uint64_t length)
{
    cmemp_tagged_sync(handle, cpu, length, 1);
}

void cmem_tagged_sync_range_to_cpu(cmem_hmem_handle *handle, void *cpu, uint64_t length)
{
    cmemp_tagged_sync(handle, cpu, length, 0);
}
