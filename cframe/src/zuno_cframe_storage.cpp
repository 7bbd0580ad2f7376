/* Thread storage and tiler descriptors: the manager's share of the context's
 * scratch memory, sized from what its jobs report, the local-storage
 * descriptor that points at it, the per-layer tiler contexts with their heap
 * descriptor, and the patching of queued jobs with both addresses. */
#include "cframe/src/zuno_cframe_priv.h"

namespace {

/* Local-storage descriptor fields. */
enum : uint32_t {
    LS_SIZE_CLASS = 0,
    LS_WORKGROUP = 4, /* instances log2 0..4, size base 5..6, size scale 8..12 */
    LS_TLS = 8,
    LS_WLS = 16,
};

/* Tiler context and heap descriptor fields. */
enum : uint32_t {
    TC_POLYGON_LIST = 0,
    TC_HIERARCHY = 8, /* u16: mask 0..12, sample pattern 13..15 */
    TC_WIDTH = 12,
    TC_HEIGHT = 14,
    TC_HEAP = 24,
    TH_SIZE = 4,
    TH_BASE = 8,
    TH_BOTTOM = 16,
    TH_TOP = 24,
};

/* Job descriptor offsets the storage patch writes. */
enum : uint32_t {
    JOB_STORAGE_COMPUTE = 176,
    JOB_STORAGE_TILER = 240,
    JOB_STORAGE_SECOND = 368,
    JOB_TILER_CONTEXT = 72,
    // A job entry with several copies keeps them 256 bytes apart, so copy 2 starts 512 bytes after
    // the entry's descriptor.
    JOB_COPY_STRIDE = 256,
};

/* Zeroed GPU memory of frame allocator `gpu`, 64-byte aligned. */
int zeroed(cmem_transient2 *gpu, cmem_hmem_handle *handle, uint32_t size)
{
    const int status = cmem_transient2_alloc(gpu, handle, size, 6);
    if (status == 0)
        memset(cframep_cpu(handle->gpu_va), 0, size);
    return status;
}

// One heap descriptor serves the contexts of all layers and the empty context, so it is allocated
// on first demand and then reused until a reset clears the handle. It is only zeroed here;
// cframe_tiler_fill_context writes its fields.
int heap_descriptor(cframe_layer_state *tiler, cmem_transient2 *gpu)
{
    return tiler->heap_descriptor.gpu_va ? 0 : zeroed(gpu, &tiler->heap_descriptor, CFRAME_TILER_HEAP_SIZE);
}

// The size fields store the value less one. Zero stays zero, because wrapping would put 0xFFFF
// into a 16-bit field.
inline uint32_t minus_one(uint32_t v)
{
    return v ? v - 1 : 0;
}

void write_context(uint8_t *c, uint64_t heap, uint32_t mask, uint32_t pattern, uint32_t width, uint32_t height)
{
    cframep_put64(c, TC_HEAP, heap);
    const uint32_t word = (cframep_get16(c, TC_HIERARCHY) & 0xE000u) | (mask & 0x1FFFu);
    // A pattern above 4 is replaced by 2 before it goes into the top three bits. Mask 0x1FFF with
    // pattern 1 gives 0x3FFF.
    cframep_put16(c, TC_HIERARCHY, (word & 0x1FFFu) | (pattern <= 4 ? pattern : 2u) << 13);
    cframep_put16(c, TC_WIDTH, minus_one(width));
    cframep_put16(c, TC_HEIGHT, minus_one(height));
}

/* Writes the storage and tiler-context addresses into one job descriptor by
 * its job kind; a tiler context of 0 is not written. */
void patch_job(uint8_t *job, int32_t kind, uint64_t storage, uint64_t tiler)
{
    // The kind decides where the storage address belongs: one compute field, one tiler field, or
    // two fields in jobs of kinds 10 and 13. Writing at the wrong offset would overwrite other
    // descriptor data.
    switch (kind) {
    case 1: case 4: case 5: case 6: case 9: case 11: case 12: case 14: case 15:
        cframep_put64(job, JOB_STORAGE_COMPUTE, storage);
        break;
    case 2: case 3: case 7: case 8:
        cframep_put64(job, JOB_STORAGE_TILER, storage);
        if (tiler)
            cframep_put64(job, JOB_TILER_CONTEXT, tiler);
        break;
    case 10: case 13:
        cframep_put64(job, JOB_STORAGE_TILER, storage);
        cframep_put64(job, JOB_STORAGE_SECOND, storage);
        if (tiler)
            cframep_put64(job, JOB_TILER_CONTEXT, tiler);
        break;
    default: /* -1, 0: nothing to patch */
        break;
    }
}

} // namespace

/* ---- Thread storage ---- */

int cframe_thread_storage_init(cframe_manager_storage *storage, cctx_context *ctx, cframe_frame_memory *memory)
{
    memset(storage, 0, sizeof(*storage));
    storage->ctx = ctx;
    storage->memory = memory;
    // Starts with a block for stack code 0 and no instances; cframe_thread_storage_require swaps
    // it for a larger one once jobs report their needs. On failure the block is null, which
    // cframe_thread_storage_term accepts.
    storage->block = cframep_alloc_fails() ? nullptr : cctx_thread_storage_get(ctx, 0, 0);
    return storage->block ? CFRAME_OK : CFRAME_ERROR_OUT_OF_MEMORY;
}

void cframe_thread_storage_term(cframe_manager_storage *storage)
{
    if (storage->block)
        cctx_thread_storage_release(storage->block);
    storage->block = nullptr;
}

// Makes the block cover the largest size seen so far plus this call's extra. Only the size is
// remembered in the requirement; extra and instances count for this call alone. On failure the old
// block and requirement stay, though grew may already be set.
int cframe_thread_storage_require(cframe_manager_storage *storage, uint32_t size, uint32_t extra,
                                  uint32_t instances, cmar_event *event, uint8_t *grew)
{
    *grew = storage->requirement < size;
    const uint32_t m = storage->requirement > size ? storage->requirement : size;
    const uint64_t b = (uint64_t)extra + m;
    const cframe_thread_storage *current = storage->block;
    uint32_t needed = 0;
    // The block size is a power of two held as its exponent. Size 3000 with extra 100 gives 3100,
    // and 3099 has 52 leading zeros, so the code is 12, meaning 4096 bytes. An exact 4096 also
    // gives 12, while 4097 gives 13. Totals of 0 and 1 keep code 0, since counting the leading
    // zeros of 0 is undefined.
    if (b >= 2)
        needed = 64u - (uint32_t)__builtin_clzll(b - 1); /* ceil(log2(b)) */
    // Both the stack size and the instance count must fit; a block that is large enough in only
    // one of them is replaced.
    if (current && current->stack_code >= needed && current->wg_size >= instances) {
        storage->requirement = m;
        return CFRAME_OK;
    }
    // Replacing a block needs an event to delay the release of the old one, so the call stops here
    // before it takes a new block.
    if (!event)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    cframe_thread_storage *block = cctx_thread_storage_get(storage->ctx, needed, instances);
    if (!block)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    if (cframe_thread_storage *old = storage->block) {
        /* Jobs already recorded use the old block until the event says they
         * are done with it. */
        const int status = cmar_event_add_callback(event, cframep_release_callback, &old->ref, CMAR_EVENT_COMPLETE);
        // The callback was not registered, so the new block is given back and the manager goes on
        // owning the old one.
        if (status != 0) {
            cctx_thread_storage_release(block);
            return status;
        }
    }
    storage->block = block;
    // The current descriptor still describes the old block; this makes the next
    // cframe_thread_storage_get_descriptor build another.
    storage->rewrite = 1;
    storage->requirement = m;
    *grew = 1;
    return CFRAME_OK;
}

// Keeps the current block alive until the event completes, even if the manager replaces or drops
// it before then. Without a block there is nothing to hold and the call succeeds without an event.
int cframep_thread_storage_hold(cframe_manager_storage *storage, cmar_event *event)
{
    if (!storage->block)
        return CFRAME_OK;
    if (!event)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    // The reference is taken before the callback that will release it is registered, so the
    // callback cannot release one that was never taken. If registration fails, it is returned
    // below.
    cctx_thread_storage_retain(storage->block);
    const int status = cmar_event_add_callback(event, cframep_release_callback, &storage->block->ref,
                                               CMAR_EVENT_COMPLETE);
    if (status != 0)
        cctx_thread_storage_release(storage->block);
    return status;
}

int cframe_thread_storage_get_descriptor(cframe_manager_storage *storage, uint64_t *address)
{
    // The descriptor is built on first use and again after a change of block or an invalidation;
    // otherwise the same address is returned. A rebuild takes new memory instead of overwriting,
    // so jobs patched earlier keep a descriptor that matches their block.
    if (!storage->descriptor.gpu_va || storage->rewrite) {
        cmem_hmem_handle h;
        const int status = zeroed(&storage->memory->gpu_alloc_1, &h, CFRAME_LOCAL_STORAGE_SIZE);
        if (status != 0)
            return status;
        uint8_t *d = cframep_cpu(h.gpu_va);
        // With no block the descriptor stays all zero but still has a valid address.
        if (const cframe_thread_storage *block = storage->block) {
            cframep_put32(d, LS_SIZE_CLASS, block->stack_code);
            // Three codes share one word. Values word_b 3, word_a 1 and wg_size_code 4 give 3 + 32
            // + 1024, or 0x423. The masks keep a large value out of its neighbour's bits.
            cframep_put32(d, LS_WORKGROUP,
                          (block->word_b & 0x1Fu) | (block->word_a & 3u) << 5 | (block->wg_size_code & 0x1Fu) << 8);
            cframep_put64(d, LS_TLS, block->memory.gpu_va);
            cframep_put64(d, LS_WLS, block->wg_address);
        }
        // Stored only once the descriptor is complete; a failed allocation leaves the old handle
        // and the rewrite flag as they were.
        storage->descriptor = h;
        storage->rewrite = 0;
    }
    *address = storage->descriptor.gpu_va;
    return CFRAME_OK;
}

void cframe_thread_storage_invalidate(cframe_manager_storage *storage)
{
    storage->rewrite = 1;
}

int cframe_thread_storage_fill(cframe_manager_storage *storage, cframe_layer_set *set)
{
    ZUNO_UNUSED(set); /* the layers take the descriptor when their passes are built */
    cframe_thread_storage_invalidate(storage);
    // The address is not needed here. The call builds the descriptor now and returns any
    // allocation failure to the caller.
    uint64_t address;
    return cframe_thread_storage_get_descriptor(storage, &address);
}

/* ---- Tiler contexts ---- */

int cframe_tiler_set_capacity(cframe_layer_state *tiler, cmem_heap *heap, uint32_t count)
{
    // The array only grows. Existing handles are copied, so context addresses already written into
    // jobs stay in use, and the zeroed new entries count as not yet allocated.
    if (count > tiler->handle_capacity) {
        cmem_hmem_handle *handles = static_cast<cmem_hmem_handle *>(
            cframep_alloc_fails() ? nullptr : cmem_heap_alloc(heap, count * sizeof(cmem_hmem_handle)));
        if (!handles)
            return CFRAME_ERROR_OUT_OF_MEMORY;
        memset(handles, 0, count * sizeof(cmem_hmem_handle));
        if (tiler->handle_capacity)
            memcpy(handles, tiler->handles, tiler->handle_capacity * sizeof(cmem_hmem_handle));
        cmem_heap_free(tiler->handles);
        tiler->handles = handles;
        tiler->handle_capacity = count;
    } else if (tiler->handles) {
        // A smaller count keeps the array and its capacity but forgets the handles past it.
        // Capacity 8 with count 3 clears handles 3 to 7, and those layers get new contexts when
        // next asked for.
        memset(tiler->handles + count, 0, (tiler->handle_capacity - count) * sizeof(cmem_hmem_handle));
    }
    return CFRAME_OK;
}

void cframe_tiler_free(cframe_layer_state *tiler)
{
    cmem_heap_free(tiler->handles);
    tiler->handles = nullptr;
    tiler->handle_capacity = 0;
}

// Forgets every GPU address but keeps the handle array and its capacity, so the next frame can
// index the same layers without calling cframe_tiler_set_capacity again. The GPU memory itself is
// not freed here.
void cframe_tiler_reset(cframe_layer_state *tiler)
{
    if (tiler->handles)
        memset(tiler->handles, 0, tiler->handle_capacity * sizeof(cmem_hmem_handle));
    tiler->heap_descriptor = {};
    tiler->empty_context = {};
}

void cframe_tiler_reset_heap_descriptor(cframe_layer_state *tiler)
{
    // Layer contexts already written keep the former heap address until cframe_tiler_fill_context
    // runs for them again.
    tiler->heap_descriptor = {};
}

int cframe_tiler_get_context(cframe_layer_state *tiler, uint32_t layer, cmem_transient2 *gpu, uint64_t *address)
{
    // Valid layers run from 0 to the capacity less one, so cframe_tiler_set_capacity must come
    // first.
    if (layer >= tiler->handle_capacity)
        return CFRAME_ERROR_INVALID;
    cmem_hmem_handle &h = tiler->handles[layer];
    // A context is allocated when its address is first wanted, whether by a job being patched or
    // by the layer being filled. Jobs can therefore hold the address before the layer's size is
    // known, and the later fill writes to that same memory.
    if (!h.gpu_va) {
        const int status = zeroed(gpu, &h, CFRAME_TILER_CONTEXT_SIZE);
        if (status != 0)
            return status;
    }
    *address = h.gpu_va;
    return CFRAME_OK;
}

int cframe_tiler_fill_context(cframe_layer_state *tiler, const cframe_tiler_layer_info *info, uint32_t layer,
                              cmem_transient2 *gpu, cmem_transient_block *epoch)
{
    uint64_t address;
    int status = cframe_tiler_get_context(tiler, layer, gpu, &address);
    if (status == 0)
        status = heap_descriptor(tiler, gpu);
    if (status != 0)
        return status;
    uint8_t *c = cframep_cpu(address), *h = cframep_cpu(tiler->heap_descriptor.gpu_va);
    write_context(c, tiler->heap_descriptor.gpu_va, tiler->hierarchy_mask, info->sample_pattern, info->width,
                  info->height);
    // Each fill rewrites the shared heap descriptor, so the range of the layer filled last holds
    // for all of them. The size field has 32 bits, so the range must be shorter than 4 GiB.
    cframep_put32(h, TH_SIZE, (uint32_t)(info->heap_end - info->heap_base));
    cframep_put64(h, TH_BASE, info->heap_base);
    // Bottom starts at the base and top at the end, which presents the whole range as unused.
    cframep_put64(h, TH_BOTTOM, info->heap_base);
    cframep_put64(h, TH_TOP, info->heap_end);
    // The sync follows the last CPU write to both descriptors, so that the GPU reads the finished
    // values.
    cmem_transient_sync_range_to_gpu(epoch, c, CFRAME_TILER_CONTEXT_SIZE);
    cmem_transient_sync_range_to_gpu(epoch, h, CFRAME_TILER_HEAP_SIZE);
    return CFRAME_OK;
}

int cframe_tiler_get_empty_context(cframe_layer_state *tiler, cmem_transient2 *gpu, cmem_transient_block *epoch,
                                   uint64_t *address)
{
    if (!tiler->empty_context.gpu_va) {
        cmem_hmem_handle h;
        int status = heap_descriptor(tiler, gpu);
        if (status == 0)
            status = zeroed(gpu, &h, CFRAME_TILER_CONTEXT_SIZE);
        if (status != 0)
            return status;
        uint8_t *c = cframep_cpu(h.gpu_va);
        // Mask 1 with pattern 0 stores 1 in the hierarchy word, and 127 by 127 is stored as 126 by
        // 126. This context depends on no layer, so one copy serves every job that wants it.
        write_context(c, tiler->heap_descriptor.gpu_va, 1, 0, 127, 127);
        cmem_transient_sync_range_to_gpu(epoch, c, CFRAME_TILER_CONTEXT_SIZE);
        // Kept only after it is written and synced, so a failed attempt is retried on the next
        // call.
        tiler->empty_context = h;
    }
    *address = tiler->empty_context.gpu_va;
    return CFRAME_OK;
}

int cframe_layer_build_tiler(cframe_layer_set *set, uint32_t layer, cframe_layer_state *tiler,
                             const cframe_tiler_layer_info *info, cmem_transient_block *epoch,
                             cframe_frame_memory *memory)
{
    const int status = cframe_tiler_fill_context(tiler, info, layer, &memory->gpu_alloc_1, epoch);
    if (status != CFRAME_OK)
        return status;
    // A layer without a record is skipped and still counts as success. The handle index is valid
    // because the fill above already checked the layer against the capacity.
    if (cframe_layer_record *record = cframe_layer_set_get_layer(set, layer))
        record->tiler_context = tiler->handles[layer].gpu_va;
    return CFRAME_OK;
}

/* ---- Queued jobs ---- */

int cframe_jobs_patch_storage(const cstate_job_entry *entry, cframe_manager *manager)
{
    uint64_t storage;
    const int status = cframe_thread_storage_get_descriptor(&manager->thread_storage, &storage);
    return status == CFRAME_OK ? cframep_jobs_patch_storage_at(entry, 1, manager, storage) : status;
}

// Patches entries in order and stops at the first failure, leaving earlier entries and copies
// patched. Entries without a descriptor are passed over.
int cframep_jobs_patch_storage_at(const cstate_job_entry *entries, uint32_t count, cframe_manager *manager,
                                  uint64_t storage)
{
    cframe_layer_state *tiler = &manager->layer_state;
    cmem_transient2 *gpu = &manager->frame->memory.gpu_alloc_1;
    for (uint32_t e = 0; e < count; ++e) {
        const cstate_job_entry *entry = &entries[e];
        if (!entry->descriptor)
            continue;
        const int32_t kind = (int32_t)entry->kind;
        // The job type sits above the lowest bit of byte 16: 0x0E gives type 7, and both 0x14 and
        // 0x15 give type 10.
        const uint32_t type = entry->descriptor[16] >> 1;
        int status = CFRAME_OK;
        if ((type == 7 || entry->count > 1) && kind != 7) {
            /* A tiler job per layer: each copy gets its layer's context (an
             * entry of copies whatever the first one's type: the CPU may
             * have made an empty layer's copy a null job). */
            for (uint32_t i = 0; i < entry->count; ++i) {
                uint64_t context;
                // The view is the first layer of the entry. View 2 with count 3 patches the copies
                // at offsets 0, 256 and 512 with the contexts of layers 2, 3 and 4.
                status = cframe_tiler_get_context(tiler, entry->view + i, gpu, &context);
                if (status != CFRAME_OK)
                    return status;
                patch_job(entry->descriptor + (size_t)JOB_COPY_STRIDE * i, kind, storage, context);
            }
            continue;
        }
        // Zero stays in place for jobs that need no context, and patch_job then writes only the
        // storage address. Type 10 takes layer 0's context, and the remaining jobs of kind 7 take
        // the empty one.
        uint64_t context = 0;
        if (type == 10)
            status = cframe_tiler_get_context(tiler, 0, gpu, &context);
        else if (kind == 7) /* the epoch of allocator 1 */
            status = cframe_tiler_get_empty_context(tiler, gpu, manager->frame->epochs[0], &context);
        if (status != CFRAME_OK)
            return status;
        patch_job(entry->descriptor, kind, storage, context);
    }
    return CFRAME_OK;
}
