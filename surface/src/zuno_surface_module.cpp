/* The surface module's step of the common context: the CPU heap that
 * templates, instances and views come from, the pool of mapping records,
 * and the GPU-memory heaps made per heap key on first use. */
#include <pthread.h>
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "surface/src/zuno_surface_priv.h"

namespace {

/* Mapping records: memory channel 17, backing kept for reuse (bit 22). */
const cmem_flags cobjp_pool_flags = CMEM_CHANNEL(17) | CMEM_FLAG_KEEP;
const cmem_flags cobjp_heap_flags = CMEM_CHANNEL(17);
/* GPU-memory heaps per key: memory channel 18 with the key's own bits. */
const cmem_flags cobjp_gpu_heap_channel = CMEM_CHANNEL(18);
const uint32_t cobjp_cpu_heap_exponent = 9;
const uint32_t cobjp_gpu_heap_exponent = 18;

// Adapts the heap allocator to the dictionary's callback, whose user pointer is the module's CPU
// heap. Dictionary storage therefore lives in that heap.
void *cobjp_dict_alloc(void *user, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(user), size);
}

} // namespace

cobj_module_state *cobjp_module(cctx_context *ctx)
{
    return &ctx->cobj;
}

cmem_heap *cobjp_cpu_heap(cctx_context *ctx)
{
    return &ctx->cobj.heap;
}

// A channel without a histogram is skipped. The index is not range-checked, and each charge needs
// a matching uncharge of the same channel and size for the totals to balance.
void cobjp_charge(cctx_context *ctx, uint32_t channel, uint64_t size)
{
    if (ctx->channels[channel])
        cmem_histogram_add(ctx->channels[channel], size);
}

void cobjp_uncharge(cctx_context *ctx, uint32_t channel, uint64_t size)
{
    if (ctx->channels[channel])
        cmem_histogram_sub(ctx->channels[channel], size);
}

int cobjp_gpu_mapped(const cmem_hmem_handle *memory)
{
    // Memory that is null or has no record counts as not mapped. Otherwise the kind is read
    // through the record's segment and its block.
    if (!memory || !memory->record)
        return 0;
    const cmem_heap_block *rec = static_cast<const cmem_heap_block *>(memory->record);
    return rec->segment->block->kind != CMEM_KIND_HOST;
}

int cobjp_fail_module_step;

namespace {

/* Test hook: makes step `cobjp_fail_module_step` (1-based) fail once. */
int cobjp_injected(uint32_t step)
{
    if (cobjp_fail_module_step != (int)step)
        return 0;
    // Cleared before reporting, so a second initialisation attempt gets past this step.
    cobjp_fail_module_step = 0;
    return 1;
}

int cobjp_pool_init(cctx_context *ctx)
{
    // Steps return 1 for success, the reverse of the memory module's 0. The injected failure is
    // tested first, so the real init does not run and leaves nothing to undo.
    return !cobjp_injected(1) &&
           cmem_pool_init(&ctx->cobj.mapping_pool, ctx, sizeof(cobj_surface_mapping), cobjp_pool_flags) == 0;
}

void cobjp_pool_term(cctx_context *ctx)
{
    cmem_pool_term(&ctx->cobj.mapping_pool);
}

int cobjp_heap_init(cctx_context *ctx)
{
    return !cobjp_injected(2) && cmem_heap_init(&ctx->cobj.heap, ctx, cobjp_cpu_heap_exponent, cobjp_heap_flags) == 0;
}

void cobjp_heap_term(cctx_context *ctx)
{
    cmem_heap_term(&ctx->cobj.heap);
}

int cobjp_heaps_init(cctx_context *ctx)
{
    cobj_module_state *m = &ctx->cobj;
    if (cobjp_injected(3) || pthread_mutex_init(&m->mutex, nullptr) != 0)
        return 0;
    // The dictionary allocates from m->heap, so the CPU heap step must already have succeeded.
    cutils_ptrdict_init(&m->heaps, &m->heap, cobjp_dict_alloc, cmem_heap_free);
    return 1;
}

/* Every GPU-memory heap made for a key, newest first, then the lock and
 * the dictionary. */
void cobjp_heaps_term(cctx_context *ctx)
{
    cobj_module_state *m = &ctx->cobj;
    cutils_ptrdict_iter it;
    cutils_ptrdict_iter_init_reverse(&it, &m->heaps);
    uintptr_t key;
    void *value;
    // Only the heaps are released during the walk; the dictionary's own entries stay in place
    // until the iteration is over.
    while (cutils_ptrdict_iter_prev(&it, &key, &value) == 0) {
        cmem_hmem_heap *heap = static_cast<cmem_hmem_heap *>(value);
        cmem_hmem_heap_term(heap);
        cmem_heap_free(heap);
    }
    pthread_mutex_destroy(&m->mutex);
    cutils_ptrdict_term(&m->heaps);
}

struct cobjp_step {
    int (*init)(cctx_context *);
    void (*term)(cctx_context *);
};

// Order matters: the dictionary step depends on the CPU heap, so terms run in reverse and the heap
// outlives everything allocated from it.
const cobjp_step cobjp_steps[] = {
    { cobjp_pool_init, cobjp_pool_term },
    { cobjp_heap_init, cobjp_heap_term },
    { cobjp_heaps_init, cobjp_heaps_term },
};

} // namespace

// Returns 1 on success and 0 on failure, unlike cobj_get_heap, where 0 is success.
int cobj_module_init(cctx_context *ctx)
{
    size_t done = 0;
    for (; done < ARRAY_SIZE(cobjp_steps); ++done)
        if (!cobjp_steps[done].init(ctx))
            break;
    if (done == ARRAY_SIZE(cobjp_steps))
        return 1;
    // done is the index of the failed step, which is not terminated itself. If the third step
    // fails, done is 2 and the terms of steps 1 and 0 run.
    while (done-- > 0) /* unwind what succeeded, newest first */
        cobjp_steps[done].term(ctx);
    return 0;
}

void cobj_module_term(cctx_context *ctx)
{
    for (size_t i = ARRAY_SIZE(cobjp_steps); i-- > 0;)
        cobjp_steps[i].term(ctx);
}

// Finds or creates the heap for a key. The module owns the result until cobj_module_term, so
// callers must not free it; on failure *out stays null.
int cobj_get_heap(cmem_hmem_heap **out, cctx_context *ctx, uint32_t heap_key)
{
    cobj_module_state *m = &ctx->cobj;
    *out = nullptr;
    // The lock is held from lookup to insert, so two threads asking for a new key cannot both
    // create its heap.
    pthread_mutex_lock(&m->mutex);
    void *value = nullptr;
    if (cutils_ptrdict_lookup(&m->heaps, heap_key, &value) == 0) {
        pthread_mutex_unlock(&m->mutex);
        *out = static_cast<cmem_hmem_heap *>(value);
        return 0;
    }
    cmem_hmem_heap *heap = static_cast<cmem_hmem_heap *>(cmem_heap_alloc(&m->heap, sizeof(*heap)));
    if (!heap) {
        pthread_mutex_unlock(&m->mutex);
        return CMEM_STATUS_NO_MEMORY;
    }
    memset(heap, 0, sizeof(*heap));
    // The channel bits are merged into the flags only; the dictionary is indexed by the plain key.
    int status = cmem_hmem_heap_init(heap, ctx, cobjp_gpu_heap_exponent, heap_key | cobjp_gpu_heap_channel);
    if (status != 0) {
        cmem_heap_free(heap);
        pthread_mutex_unlock(&m->mutex);
        return status;
    }
    status = cutils_ptrdict_insert(&m->heaps, heap_key, heap);
    // A heap that could not be recorded would never be found by the term step, so it is torn down
    // here.
    if (status != 0) {
        cmem_hmem_heap_term(heap);
        cmem_heap_free(heap);
        pthread_mutex_unlock(&m->mutex);
        return status;
    }
    pthread_mutex_unlock(&m->mutex);
    *out = heap;
    return 0;
}
