/* Services every frame of a common context shares: the tiler chunk cache,
 * the shared thread storage, frame ids, the frames-in-flight throttle, the
 * pending-frame counters and the per-batch GPU regions. */
#include "cframe/src/zuno_cframe_priv.h"

#include <errno.h>
#include <string.h>

// Hands out and takes back what frames share through the state that cframep_state finds for a
// context. Tiler chunks move between a mutex-guarded cache and a single holder, while one
// refcounted thread-storage block is kept and replaced when a larger request arrives. The counters
// and the throttle use atomics and semaphores instead of those mutexes. Regions come from a heap
// record that must be opened first, and each region's header later tells whether it overflowed.
static_assert(sizeof(cframe_chunk) <= 48, "chunk records come from the 48-byte pool");
static_assert(sizeof(cframe_thread_storage) <= 64, "thread-storage blocks come from the 64-byte pool");

/* ---- Tiler chunks ---- */

cframe_chunk *cctx_tiler_chunk_get(cctx_context *ctx, uint32_t commit_pages, uint32_t size_pages)
{
    cframe_cctx_state *st = cframep_state(ctx);
    if (commit_pages == 0)
        return &st->null_chunk;
    // Widened before the multiply, because the record keeps its size in 32 bits: with 4096-byte
    // pages, 0x100000 pages would be 2^32 bytes and is refused.
    const uint64_t size = (uint64_t)size_pages * CFRAME_PAGE_SIZE;
    if (size > UINT32_MAX)
        return nullptr;
    pthread_mutex_lock(&st->chunk_mutex);
    cframe_chunk *best = nullptr;
    uint64_t best_gap = 0;
    for (cutils_dlist_item *it = st->chunk_cache.first; it; it = it->next) {
        cframe_chunk *c = CUTILS_CONTAINER_OF(it, cframe_chunk, link);
        // Only an exact size match is reusable; the commitment may differ, so the closest one
        // wins. For a request of 200 pages, a chunk with 180 committed (gap 20) beats one with 300
        // (gap 100).
        if (c->size != size)
            continue;
        uint64_t gap = c->committed > commit_pages ? c->committed - commit_pages : commit_pages - c->committed;
        // The strict comparison keeps the first of equal gaps, which is the most recently released
        // chunk since releases push to the front.
        if (!best || gap < best_gap) {
            best = c;
            best_gap = gap;
        }
    }
    if (best) {
        // Unlinking under the mutex makes the caller the chunk's sole holder, so it can be
        // returned after the unlock.
        cutils_dlist_remove(&st->chunk_cache, &best->link);
        st->chunk_count--;
    }
    pthread_mutex_unlock(&st->chunk_mutex);
    if (best)
        return best;

    cframe_chunk *chunk = static_cast<cframe_chunk *>(cmem_pool_alloc(&st->chunk_records));
    if (!chunk)
        return nullptr;
    memset(chunk, 0, sizeof(*chunk));
    chunk->handle = base_mem_alloc(&ctx->base, size_pages, commit_pages, 128, 0xA0F);
    if (!chunk->handle) {
        cmem_pool_free(chunk);
        return nullptr;
    }
    chunk->ctx = ctx;
    chunk->size = (uint32_t)size;
    return chunk;
}

// Asks the driver for the current commitment instead of reading the record's field, which is only
// written at release. A null chunk and a failed query both give 0.
uint64_t cctx_tiler_chunk_committed(cframe_chunk *chunk)
{
    if (!chunk || !chunk->handle)
        return 0;
    uint64_t pages = 0;
    if (base_mem_query_commit(&chunk->ctx->base, chunk->handle, &pages) != 0)
        return 0;
    return pages;
}

void cctx_tiler_chunk_release(cframe_chunk *chunk)
{
    if (!chunk || !chunk->handle) /* the null chunk owns nothing */
        return;
    cctx_context *ctx = chunk->ctx;
    cframe_cctx_state *st = cframep_state(ctx);
    /* Trim the commitment so that an idle chunk holds little, but keep at
     * least 128 pages so that a reused chunk need not grow from nothing. */
    uint64_t p = cctx_tiler_chunk_committed(chunk);
    // From 2064 pages up a sixteenth is given back, below that a flat 128, and never so much that
    // fewer than 128 remain. 4096 pages shrink by 256 to 3840; 200 pages have only 72 to spare and
    // end at 128; 100 pages are left alone.
    uint64_t trim = p >= 2064 ? p / 16 : 128;
    uint64_t spare = p - (p < 128 ? p : 128);
    if (trim > spare)
        trim = spare;
    if (trim > 0) {
        base_mem_commit(&ctx->base, chunk->handle, p - trim);
        // Recorded before the chunk enters the cache, because the search in cctx_tiler_chunk_get
        // compares this value.
        chunk->committed = p - trim;
    } else {
        chunk->committed = p;
    }
    pthread_mutex_lock(&st->chunk_mutex);
    if (st->chunk_count < CFRAME_CHUNK_CACHE_MAX) {
        cutils_dlist_push_front(&st->chunk_cache, &chunk->link);
        st->chunk_count++;
        // Null now means the cache owns the chunk; a chunk still set after the unlock found the
        // cache full and is freed outside the lock.
        chunk = nullptr;
    }
    pthread_mutex_unlock(&st->chunk_mutex);
    if (chunk) {
        // The handle is freed first because it is read from the record that goes back to the pool
        // next. The shift turns the stored bytes back into pages.
        base_mem_free(&ctx->base, chunk->handle, chunk->size >> 12);
        cmem_pool_free(chunk);
    }
}

/* ---- Thread storage ---- */

static void cframep_thread_storage_destroy(cutils_refcount *ref)
{
    cframe_thread_storage *block = CUTILS_CONTAINER_OF(ref, cframe_thread_storage, ref);
    cmem_hmem_free(&block->memory);
    cmem_pool_free(block);
}

// Returns a block at least as large as both requests, with a reference the caller must release, or
// null on failure. The context holds a reference of its own to the current block.
cframe_thread_storage *cctx_thread_storage_get(cctx_context *ctx, uint32_t stack_code, uint32_t wg_size)
{
    cframe_cctx_state *st = cframep_state(ctx);
    pthread_mutex_lock(&st->storage_mutex);
    cframe_thread_storage *cur = st->thread_storage;
    if (cur && cur->stack_code >= stack_code && cur->wg_size >= wg_size) {
        // Retained while the mutex is held, so that another thread replacing the block cannot drop
        // the last reference first.
        cutils_refcount_retain(&cur->ref);
        pthread_mutex_unlock(&st->storage_mutex);
        return cur;
    }
    if (cur) { /* the new block serves every earlier request too */
        if (cur->stack_code > stack_code)
            stack_code = cur->stack_code;
        if (cur->wg_size > wg_size)
            wg_size = cur->wg_size;
    }
    cframe_thread_storage *block = nullptr;
    if (stack_code <= 16)
        block = static_cast<cframe_thread_storage *>(cmem_pool_alloc(&st->storage_records));
    if (block) {
        memset(block, 0, sizeof(*block));
        cutils_refcount_init(&block->ref, cframep_thread_storage_destroy);
        const uint64_t cores = cctx_core_count(ctx);
        const uint64_t threads = cframep_threads_per_core(ctx);
        // The work-group size is rounded up to a power of two and stored rounded, so a block made
        // for 3000 bytes holds 4096 and also serves a later request for 4000.
        const uint64_t w = wg_size ? cframep_pow2_ceil(wg_size) : 0;
        const uint64_t wg_area = cores * threads * w;
        // Each thread gets 16 << stack_code bytes, and the total is rounded up to 4096 so that the
        // work-group area starts at a page multiple behind it. Code 1 with 3 cores of 100 threads
        // needs 9600 bytes and takes 12288.
        const uint64_t stack = ((16ull << stack_code) * threads * cores + 4095) & ~4095ull;
        if (cmem_hmem_alloc(&st->gpu_heap, &block->memory, stack + wg_area, 12) != 0) {
            cmem_pool_free(block);
            block = nullptr;
        } else {
            block->stack_code = stack_code;
            if (w) {
                block->wg_address = block->memory.gpu_va + stack;
                block->wg_size = (uint32_t)w;
                // Log2 of the size plus one, which leaves 0 to mean no work-group memory: 4096
                // gives 13.
                block->wg_size_code = (uint32_t)__builtin_ctzll(w) + 1;
                block->word_b = 6;
            }
        }
    }
    st->thread_storage = block;
    if (block)
        cutils_refcount_retain(&block->ref); /* the caller's; the context keeps the first */
    pthread_mutex_unlock(&st->storage_mutex);
    /* Holders of the old block keep it until they let go. */
    if (cur)
        cutils_refcount_release(&cur->ref);
    return block;
}

// The caller must already hold a reference, since no mutex guards the block here.
void cctx_thread_storage_retain(cframe_thread_storage *block)
{
    cutils_refcount_retain(&block->ref);
}

void cctx_thread_storage_release(cframe_thread_storage *block)
{
    if (block)
        cutils_refcount_release(&block->ref);
}

/* ---- Counters, throttle ---- */

uint32_t cctx_next_frame_id(cctx_context *ctx)
{
    return __atomic_add_fetch(&cframep_state(ctx)->frame_id, 1, __ATOMIC_ACQ_REL);
}

static void cframep_sem_wait(sem_t *sem)
{
    // A signal can interrupt the wait before a token is taken, so only EINTR repeats it.
    while (osup_sem_wait(sem) != 0 && errno == EINTR) {
    }
}

// Waits on throttle_all before throttle_large in every case, so two callers cannot each hold the
// token the other needs. The matching cctx_throttle_post must pass the same value of both.
void cctx_throttle_wait(cctx_context *ctx, int both)
{
    cframe_cctx_state *st = cframep_state(ctx);
    cframep_sem_wait(&st->throttle_all);
    if (both)
        cframep_sem_wait(&st->throttle_large);
}

void cctx_throttle_post(cctx_context *ctx, int both)
{
    cframe_cctx_state *st = cframep_state(ctx);
    if (both)
        osup_sem_post(&st->throttle_large);
    osup_sem_post(&st->throttle_all);
}

uint32_t cctx_swap_count_increment(cctx_context *ctx)
{
    return __atomic_add_fetch(&cframep_state(ctx)->swap_count, 1, __ATOMIC_ACQ_REL);
}

// Zeroes the pending counts only; the outstanding counts go down through
// cctx_outstanding_count_sub. Loading first avoids writing to a counter that is already zero.
void cframe_clear_pending_counters(cctx_context *ctx)
{
    for (uint32_t &count : cframep_state(ctx)->pending_counts)
        if (__atomic_load_n(&count, __ATOMIC_ACQUIRE) != 0)
            __atomic_store_n(&count, 0, __ATOMIC_RELEASE);
}

uint32_t cctx_pending_count_add(cctx_context *ctx, uint32_t kind, uint32_t n)
{
    cframe_cctx_state *st = cframep_state(ctx);
    if (kind >= 3)
        return 0;
    if (n == 0)
        return __atomic_load_n(&st->pending_counts[kind], __ATOMIC_ACQUIRE);
    // Outstanding is raised before pending, so a thread that sees the new pending count also finds
    // the work counted as outstanding.
    __atomic_add_fetch(&st->outstanding_counts[kind], n, __ATOMIC_ACQ_REL);
    return __atomic_add_fetch(&st->pending_counts[kind], n, __ATOMIC_ACQ_REL);
}

// Returns what remains. The counter is unsigned, so n must not exceed what was added, or it wraps.
uint32_t cctx_outstanding_count_sub(cctx_context *ctx, uint32_t kind, uint32_t n)
{
    if (kind >= 3)
        return 0;
    return __atomic_sub_fetch(&cframep_state(ctx)->outstanding_counts[kind], n, __ATOMIC_ACQ_REL);
}

void cctx_event_complete_and_release(int32_t status, cmar_event *event)
{
    // The status is set first because the release may drop the last reference.
    cmar_event_set_status(event, status);
    cmar_event_release(event);
}

uint32_t cctx_core_count(cctx_context *ctx)
{
    uint64_t mask = cframep_state(ctx)->core_mask;
    // Counts up to the highest core present, gaps included: mask 0b1011 gives 4, not 3. Zero is
    // tested apart because clz is undefined for it.
    return mask ? 64u - (uint32_t)__builtin_clzll(mask) : 0u;
}

/* ---- Regions ---- */

int cframe_region_heap_open(cframe_region_heap *record, cctx_context *ctx, cframe_frame_memory *owner)
{
    record->ctx = ctx;
    record->owner = owner;
    return cmem_region_heap_init(&record->heap, ctx, 0x1000080F);
}

void cframe_region_heap_close(cframe_region_heap *record)
{
    cmem_region_heap_term(&record->heap);
}

cframe_region *cframe_region_new(cframe_region_heap *record)
{
    // The record comes from the owner's transient allocator, so the failure paths below and
    // cframe_region_free give back only the GPU region.
    cframe_region *region =
        static_cast<cframe_region *>(cmem_transient_alloc(&record->owner->host_alloc, sizeof(cframe_region)));
    if (!region)
        return nullptr;
    memset(region, 0, sizeof(*region));
    if (cmem_region_alloc(&record->heap, &region->handle, CFRAME_REGION_SIZE, CFRAME_PAGE_SIZE) != 0)
        return nullptr;
    cmem_mapping map;
    if (cmem_region_map(&region->handle, &map, 0, CFRAME_REGION_HEADER) != 0) {
        cmem_region_free(&region->handle);
        return nullptr;
    }
    uint8_t *header = static_cast<uint8_t *>(map.cpu);
    const uint64_t address = region->handle.gpu_va;
    // The second word, at byte 12, is the running use count. It starts at the header's size
    // because the header occupies the region's first bytes.
    const uint32_t words[2] = { CFRAME_REGION_SIZE, CFRAME_REGION_HEADER };
    memcpy(header, &address, 8);
    memcpy(header + 8, words, 8);
    cmem_mapping_sync_to_gpu(&map);
    cmem_mapping_unmap(&map);
    return region;
}

void cframe_region_free(cframe_region *region)
{
    if (region)
        cmem_region_free(&region->handle);
}

int cframe_region_overflowed(cframe_region *region)
{
    cmem_mapping map;
    // A header that cannot be read counts as an overflow.
    if (cmem_region_map(&region->handle, &map, 0, CFRAME_REGION_HEADER) != 0)
        return 1;
    cmem_mapping_sync_to_cpu(&map);
    uint32_t used;
    memcpy(&used, static_cast<uint8_t *>(map.cpu) + 12, 4);
    cmem_mapping_unmap(&map);
    // A count equal to the region's size means exactly full, which still fits.
    return used > CFRAME_REGION_SIZE;
}
