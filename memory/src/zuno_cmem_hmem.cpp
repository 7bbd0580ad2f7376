/* GPU-memory heaps (the size-class heap core over GPU memory, handing out
 * handles), CPU mappings of GPU memory with their cache maintenance, region
 * heaps (one backing block per allocation) and aliases. */
#include "memory/src/zuno_cmem_priv.h"

#include <string.h>

static const cmem_hmem_handle cmemp_empty_handle = { 0, nullptr };

/* ---- GPU-memory heap ------------------------------------------------------- */

static int cmemp_hmem_obj_init(void *obj, cmem_source *meta, cmem_source *payload,
                               cmem_flags flags, uint64_t exponent)
{
    return cmemp_heap_core_init(&static_cast<cmem_hmem_heap *>(obj)->core, meta, payload, flags,
                                (uint32_t)exponent);
}

static void cmemp_hmem_obj_term(void *obj, cmem_source **meta, cmem_source **payload)
{
    cmem_hmem_heap *heap = static_cast<cmem_hmem_heap *>(obj);
    cmemp_heap_core_take_sources(&heap->core, meta, payload);
    cmemp_heap_core_term(&heap->core);
}

static pthread_mutex_t *cmemp_hmem_obj_mutex(void *obj)
{
    return &static_cast<cmem_hmem_heap *>(obj)->mutex;
}

static const cmemp_object_kind cmemp_hmem_kind = {
    cmemp_hmem_obj_init, cmemp_hmem_obj_term, cmemp_hmem_obj_mutex,
};

/* The core's lookups and the mutex sit where the CPU heap has them, so both
 * heaps share the core's code paths. */
static_assert(offsetof(cmem_hmem_heap, mutex) == offsetof(cmem_heap, mutex), "heap layout");
static_assert(offsetof(cmem_hmem_heap, core) == offsetof(cmem_heap, core), "heap layout");

int cmem_hmem_heap_init(cmem_hmem_heap *heap, cctx_context *ctx, uint32_t exponent,
                        cmem_flags flags)
{
    cmemp_object_args args = {};
    args.ctx = ctx;
    if (!(flags & (CMEM_FLAG_GPU_READ | CMEM_FLAG_GPU_WRITE))) {
        flags &= ~(CMEM_FLAG_CPU_READ | CMEM_FLAG_CPU_WRITE);
        args.key.kind = CMEM_KIND_HOST;
    } else {
        if (!(flags & CMEM_FLAG_NO_SAME_VA))
            flags |= CMEM_FLAG_SAME_VA;
        args.key.kind = (flags & CMEM_FLAG_SAME_VA) ? CMEM_KIND_DEVICE_DIRECT : CMEM_KIND_DEVICE_MAPPED;
    }
    args.key.flags = flags;
    if (flags & CMEM_FLAG_NO_SAME_VA)
        args.key.flags |= CMEM_FLAG_PROVIDER_KEY;
    args.flags = flags;
    args.arg = exponent;
    args.ctx_slot = &heap->ctx;
    args.payload_slot = &heap->payload;
    return cmemp_object_init(&cmemp_hmem_kind, heap, &args);
}

int cmem_hmem_heap_init_import(cmem_hmem_heap *heap, cctx_context *ctx, uint64_t kernel_handle,
                               uint64_t pages)
{
    uint32_t flags = 0;
    if (!kernel_handle || !pages || pages > (UINT64_MAX >> 12) ||
        base_mem_query_flags(cmemp_base_ctx(ctx), kernel_handle, &flags) != 0)
        return CMEM_STATUS_FAILURE;
    cmemp_object_args args = {};
    args.ctx = ctx;
    args.key.kind = CMEM_KIND_IMPORT;
    args.key.flags = flags | CMEM_FLAG_PROVIDER_KEY;
    args.key.size = pages * 4096;
    args.key.handle = kernel_handle;
    args.flags = flags;
    args.arg = 0;
    args.ctx_slot = &heap->ctx;
    args.payload_slot = &heap->payload;
    return cmemp_object_init(&cmemp_hmem_kind, heap, &args);
}

void cmem_hmem_heap_term(cmem_hmem_heap *heap)
{
    cmemp_object_term(&cmemp_hmem_kind, heap);
    heap->payload = nullptr;
}

static cmem_hmem_heap *cmemp_hmem_of(const cmem_heap_block *rec)
{
    return CUTILS_CONTAINER_OF(rec->segment->core, cmem_hmem_heap, core);
}

int cmem_hmem_alloc(cmem_hmem_heap *heap, cmem_hmem_handle *handle, uint64_t size,
                    uint32_t align_exponent)
{
    uint64_t p = 0;
    pthread_mutex_lock(&heap->mutex);
    cmem_heap_block *rec = cmemp_heap_core_alloc(&heap->core, size, align_exponent, 0, &p);
    pthread_mutex_unlock(&heap->mutex);
    if (!rec) {
        *handle = cmemp_empty_handle;
        return CMEM_STATUS_ALLOC_FAILED;
    }
    handle->gpu_va = p;
    handle->record = rec;
    return 0;
}

int cmem_hmem_alloc_at(cmem_hmem_heap *heap, cmem_hmem_handle *handle, uint64_t offset,
                       uint64_t size)
{
    uint64_t p = 0;
    cmem_heap_block *rec = nullptr;
    pthread_mutex_lock(&heap->mutex);
    int status = cmemp_heap_core_alloc_at(&heap->core, offset, size, &rec, &p);
    pthread_mutex_unlock(&heap->mutex);
    if (status) {
        *handle = cmemp_empty_handle;
        return CMEM_STATUS_ALLOC_FAILED;
    }
    handle->gpu_va = p;
    handle->record = rec;
    return 0;
}

static uint64_t cmemp_usable(const cmem_heap_block *rec)
{
    return rec->size - rec->front_pad - rec->tail_slack;
}

uint64_t cmem_hmem_get_size(const cmem_hmem_handle *handle)
{
    if (!handle || !handle->record)
        return 0;
    return cmemp_usable(static_cast<const cmem_heap_block *>(handle->record));
}

void cmem_hmem_free(cmem_hmem_handle *handle)
{
    if (!handle || !handle->record)
        return;
    cmem_heap_block *rec = static_cast<cmem_heap_block *>(handle->record);
    cmem_hmem_heap *heap = cmemp_hmem_of(rec);
    pthread_mutex_lock(&heap->mutex);
    cmemp_heap_core_free(&heap->core, rec);
    pthread_mutex_unlock(&heap->mutex);
    handle->record = nullptr;
}

void cmem_hmem_heap_reset(cmem_hmem_heap *heap)
{
    pthread_mutex_lock(&heap->mutex);
    cmemp_heap_core_reset(&heap->core);
    pthread_mutex_unlock(&heap->mutex);
}

int cmem_hmem_map_range(cmem_hmem_handle *handle, cmem_mapping *mapping, uint64_t offset,
                        uint64_t length)
{
    memset(mapping, 0, sizeof(*mapping));
    if (!handle || !handle->record)
        return CMEM_STATUS_NO_MEMORY;
    cmem_heap_block *rec = static_cast<cmem_heap_block *>(handle->record);
    cmem_hmem_heap *heap = cmemp_hmem_of(rec);
    pthread_mutex_lock(&heap->mutex);
    cmem_block *block = rec->segment->block;
    uint64_t address = rec->start + rec->front_pad;
    uint64_t usable = cmemp_usable(rec);
    if (length == UINT64_MAX)
        length = offset <= usable ? usable - offset : 0;
    /* A range outside the allocation is refused rather than mapping a
     * neighbour's memory. */
    cmem_block_map *map = nullptr;
    uint64_t o = address - block->base + offset;
    if (offset <= usable && length <= usable - offset)
        map = cmem_block_map_range(heap->payload, block, o, length);
    pthread_mutex_unlock(&heap->mutex);
    if (!map)
        return CMEM_STATUS_NO_MEMORY;
    mapping->cpu = map->cpu + (o - map->offset);
    mapping->length = length;
    mapping->gpu_va = handle->gpu_va + offset;
    mapping->map = map;
    return 0;
}

int cmem_hmem_map(cmem_hmem_handle *handle, cmem_mapping *mapping)
{
    return cmem_hmem_map_range(handle, mapping, 0, UINT64_MAX);
}

bool cmem_hmem_get_import_info(const cmem_hmem_handle *handle, uint64_t *address)
{
    if (!handle || !handle->record)
        return false;
    const cmem_block *block = static_cast<const cmem_heap_block *>(handle->record)->segment->block;
    if (block->kind == CMEM_KIND_HOST || !(block->handle & CMEMP_HANDLE_IMPORTED))
        return false;
    if (address)
        *address = block->handle & ~(uint64_t)0xFFF;
    return true;
}

int cmem_hmem_set_region_flags(cmem_hmem_handle *handle, uint32_t flags)
{
    if (!handle || !handle->record)
        return CMEM_STATUS_FAILURE;
    cmem_heap_block *rec = static_cast<cmem_heap_block *>(handle->record);
    const cmem_block *block = rec->segment->block;
    if (block->kind != CMEM_KIND_IMPORT)
        return CMEM_STATUS_FAILURE;
    return base_mem_flags_change(cmemp_base_ctx(cmemp_hmem_of(rec)->ctx), block->handle, flags,
                                 0xC00) == 0
               ? 0
               : CMEM_STATUS_FAILURE;
}

int cmem_hmem_alias(cmem_hmem_alias_out *out, const cmem_hmem_handle *handles, uint32_t count)
{
    memset(out, 0, sizeof(*out));
    const cmem_heap_block *first = nullptr;
    for (uint32_t i = 0; i < count && !first; ++i)
        first = static_cast<const cmem_heap_block *>(handles[i].record);
    if (!first || count > SIZE_MAX / sizeof(base_kernel_alias_entry))
        return CMEM_STATUS_FAILURE;
    cctx_context *ctx = cmemp_hmem_of(first)->ctx;
    cmem_alias_item *items = static_cast<cmem_alias_item *>(
        cmem_heap_alloc(cmem_cctx_default_heap(ctx), sizeof(cmem_alias_item) * count));
    if (!items)
        return CMEM_STATUS_NO_MEMORY;
    memset(items, 0, sizeof(cmem_alias_item) * count);
    cmem_flags flags = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const cmem_heap_block *rec = static_cast<const cmem_heap_block *>(handles[i].record);
        if (!rec)
            continue;
        items[i].block = rec->segment->block;
        items[i].offset = rec->start + rec->front_pad - rec->segment->block->base;
        flags |= rec->segment->core->flags;
    }
    uint64_t size = cmemp_usable(first);
    uint64_t gpu_va = 0;
    cmem_alias *alias = nullptr;
    int status = cmem_base_alias_create(cmemp_ctx_base(ctx), flags, size, items, count, &gpu_va, &alias);
    cmem_heap_free(items);
    if (status)
        return status;
    out->gpu_va = gpu_va;
    out->size = cmemp_align_up(size, 4096);
    out->alias = alias;
    return 0;
}

void cmem_hmem_alias_release(cmem_hmem_alias_out *out)
{
    if (!out || !out->alias)
        return;
    cmem_base_alias_release(out->alias);
    memset(out, 0, sizeof(*out));
}

/* ---- CPU mappings ------------------------------------------------------------ */

void cmem_mapping_unmap(cmem_mapping *mapping)
{
    if (!mapping || !mapping->cpu)
        return;
    cmem_block_unmap(mapping->map);
    memset(mapping, 0, sizeof(*mapping));
}

static void cmemp_mapping_sync(cmem_mapping *mapping, void *cpu, uint64_t length, int to_gpu)
{
    if (!mapping || !mapping->cpu || !mapping->map || !length)
        return;
    cmem_source *owner = mapping->map->block->owner;
    if (!owner)
        return;
    if (to_gpu)
        cmem_block_sync_to_gpu(owner, mapping->map, cpu, length);
    else
        cmem_block_sync_to_cpu(owner, mapping->map, cpu, length);
}

void cmem_mapping_sync_to_gpu(cmem_mapping *mapping)
{
    if (mapping)
        cmemp_mapping_sync(mapping, mapping->cpu, mapping->length, 1);
}

void cmem_mapping_sync_to_cpu(cmem_mapping *mapping)
{
    if (mapping)
        cmemp_mapping_sync(mapping, mapping->cpu, mapping->length, 0);
}

void cmem_mapping_sync_range_to_gpu(cmem_mapping *mapping, void *cpu, uint64_t length)
{
    cmemp_mapping_sync(mapping, cpu, length, 1);
}

void cmem_mapping_sync_range_to_cpu(cmem_mapping *mapping, void *cpu, uint64_t length)
{
    cmemp_mapping_sync(mapping, cpu, length, 0);
}

/* ---- Region heaps --------------------------------------------------------------- */

static int cmemp_region_obj_init(void *obj, cmem_source *meta, cmem_source *payload,
                                 cmem_flags flags, uint64_t)
{
    cmem_region_core *core = &static_cast<cmem_region_heap *>(obj)->core;
    memset(core, 0, sizeof(*core));
    core->flags = flags;
    core->payload = payload;
    return cmemp_slab_init(&core->slab, meta, meta, 0, sizeof(cmem_region), 0);
}

static void cmemp_region_release_all(cmem_region_core *core)
{
    while (core->regions.first) {
        cmem_region *region = CUTILS_CONTAINER_OF(core->regions.first, cmem_region, link);
        cutils_dlist_remove(&core->regions, &region->link);
        cmem_block_release(core->payload, region->block);
        cmemp_slab_free(&core->slab, region->desc);
    }
}

static void cmemp_region_obj_term(void *obj, cmem_source **meta, cmem_source **payload)
{
    cmem_region_core *core = &static_cast<cmem_region_heap *>(obj)->core;
    *meta = core->slab.meta;
    *payload = core->payload;
    cmemp_region_release_all(core);
    cmemp_slab_term(&core->slab);
}

static pthread_mutex_t *cmemp_region_obj_mutex(void *obj)
{
    return &static_cast<cmem_region_heap *>(obj)->mutex;
}

static const cmemp_object_kind cmemp_region_kind = {
    cmemp_region_obj_init, cmemp_region_obj_term, cmemp_region_obj_mutex,
};

int cmem_region_heap_init(cmem_region_heap *heap, cctx_context *ctx, cmem_flags flags)
{
    cmemp_object_args args = {};
    args.ctx = ctx;
    args.key.kind = CMEM_KIND_DEVICE_DIRECT;
    args.key.flags = flags | 0x2201u;
    args.flags = flags | 0x2201u;
    args.ctx_slot = &heap->ctx;
    return cmemp_object_init(&cmemp_region_kind, heap, &args);
}

void cmem_region_heap_term(cmem_region_heap *heap)
{
    cmemp_object_term(&cmemp_region_kind, heap);
}

static cmem_region_heap *cmemp_region_heap_of(const cmem_region *region)
{
    return CUTILS_CONTAINER_OF(region->core, cmem_region_heap, core);
}

int cmem_region_alloc(cmem_region_heap *heap, cmem_hmem_handle *handle, uint64_t reserve,
                      uint64_t committed)
{
    cmem_region_core *core = &heap->core;
    pthread_mutex_lock(&heap->mutex);
    void *mem;
    cmem_slab_desc *desc = cmemp_slab_alloc(&core->slab, &mem);
    cmem_region *region = static_cast<cmem_region *>(mem);
    cmem_block *block = nullptr;
    if (desc) {
        uint64_t c = committed;
        block = cmem_block_acquire(core->payload, &c, reserve);
        if (!block)
            cmemp_slab_free(&core->slab, desc);
    }
    if (!block) {
        pthread_mutex_unlock(&heap->mutex);
        *handle = cmemp_empty_handle;
        return CMEM_STATUS_ALLOC_FAILED;
    }
    memset(region, 0, sizeof(*region));
    region->core = core;
    region->block = block;
    region->desc = desc;
    region->slack = block->reserve - reserve;
    cutils_dlist_push_front(&core->regions, &region->link);
    pthread_mutex_unlock(&heap->mutex);
    handle->gpu_va = block->base;
    handle->record = region;
    return 0;
}

void cmem_region_free(cmem_hmem_handle *handle)
{
    if (!handle || !handle->record)
        return;
    cmem_region *region = static_cast<cmem_region *>(handle->record);
    cmem_region_heap *heap = cmemp_region_heap_of(region);
    pthread_mutex_lock(&heap->mutex);
    cutils_dlist_remove(&heap->core.regions, &region->link);
    cmem_block_release(heap->core.payload, region->block);
    cmemp_slab_free(&heap->core.slab, region->desc);
    pthread_mutex_unlock(&heap->mutex);
    handle->record = nullptr;
}

void cmem_region_heap_reset(cmem_region_heap *heap)
{
    pthread_mutex_lock(&heap->mutex);
    cmemp_region_release_all(&heap->core);
    pthread_mutex_unlock(&heap->mutex);
}

int cmem_region_get_committed(cmem_hmem_handle *handle, uint64_t *size)
{
    *size = 0;
    if (!handle || !handle->record)
        return CMEM_STATUS_FAILURE;
    cmem_region *region = static_cast<cmem_region *>(handle->record);
    cmem_region_heap *heap = cmemp_region_heap_of(region);
    uint64_t committed = 0;
    pthread_mutex_lock(&heap->mutex);
    int status = cmem_block_refresh(heap->core.payload, region->block, &committed);
    uint64_t asked = region->block->reserve - region->slack;
    pthread_mutex_unlock(&heap->mutex);
    if (status)
        return status;
    *size = committed < asked ? committed : asked;
    return 0;
}

int cmem_region_map(cmem_hmem_handle *handle, cmem_mapping *mapping, uint64_t offset,
                    uint64_t length)
{
    memset(mapping, 0, sizeof(*mapping));
    if (!handle || !handle->record)
        return CMEM_STATUS_NO_MEMORY;
    cmem_region *region = static_cast<cmem_region *>(handle->record);
    cmem_region_heap *heap = cmemp_region_heap_of(region);
    cmem_block *block = region->block;
    cmem_block_map *map = nullptr;
    pthread_mutex_lock(&heap->mutex);
    if (offset <= block->reserve && length <= block->reserve - offset)
        map = cmem_block_map_range(heap->core.payload, block, offset, length);
    pthread_mutex_unlock(&heap->mutex);
    if (!map)
        return CMEM_STATUS_NO_MEMORY;
    mapping->cpu = map->cpu + (offset - map->offset);
    mapping->length = length;
    mapping->gpu_va = block->base + offset;
    mapping->map = map;
    return 0;
}
