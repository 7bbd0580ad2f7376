/* Transient allocators: bump allocation into the buffers of the current
 * transient block; a block's buffers come back together when the work that
 * used them has finished, and idle buffers are recycled with an ageing rule.
 * Allocations and block begins come from one thread at a time; releases may
 * come from any thread. */
#include "memory/src/zuno_cmem_priv.h"

#include <string.h>

/* Buffers idle for this many block begins are given back. */
#define CMEMP_TRANSIENT_MAX_AGE 181u

// Slab records are handed out and taken back under mutex B alone, so a new record can be had
// without holding mutex A. Where both are held, A is taken first and B inside it; the reverse
// order could deadlock with a release on another thread.
static void *cmemp_tr_record(cmem_transient_core *core, cmem_slab_desc **desc)
{
    void *mem = nullptr;
    pthread_mutex_lock(&core->mutex_b);
    *desc = cmemp_slab_alloc(&core->slab, &mem);
    pthread_mutex_unlock(&core->mutex_b);
    // A null result means that no record was obtained; the memory is not cleared here, so callers
    // zero it before use.
    return *desc ? mem : nullptr;
}

// Runs inside mutex A when a block or buffer is finished, and without it when a new buffer's
// acquisition fails.
static void cmemp_tr_record_free(cmem_transient_core *core, cmem_slab_desc *desc)
{
    pthread_mutex_lock(&core->mutex_b);
    cmemp_slab_free(&core->slab, desc);
    pthread_mutex_unlock(&core->mutex_b);
}

static void cmemp_tr_buffer_drop(cmem_transient_core *core, cmem_transient_buffer *buf)
{
    // The payload block goes first: the buffer structure lives in the record that the next call
    // frees, so nothing in it may be read afterwards.
    cmem_block_release(core->payload, buf->block);
    cmemp_tr_record_free(core, buf->desc);
}

/* Under mutex A: every buffer of the block, oldest first, is kept idle
 * (bit 22) or given back. */
static void cmemp_tr_recycle(cmem_transient_core *core, cmem_transient_block *block)
{
    while (block->buffers.last) {
        cmem_transient_buffer *buf =
            CUTILS_CONTAINER_OF(block->buffers.last, cmem_transient_buffer, link);
        // The same link serves the block's list and the idle list, so the buffer has to leave one
        // before it joins the other.
        cutils_dlist_remove(&block->buffers, &buf->link);
        if (core->flags & CMEM_FLAG_KEEP) {
            // Both ways of getting a buffer, recycled or new, must yield one with nothing used, as
            // bumping continues from this offset.
            buf->used = 0;
            // Idle age counts from here, in generations, which advance on each block begin and
            // each reset.
            buf->stamp = core->generation;
            cutils_dlist_push_front(&core->idle, &buf->link);
        } else {
            cmemp_tr_buffer_drop(core, buf);
        }
    }
    // Matters for the embedded block, which outlives this call and can become current again with
    // no buffers.
    block->total = 0;
}

/* Under mutex A: recycles the block's buffers and frees its record (the
 * embedded block has none). */
static void cmemp_tr_finish_block(cmem_transient_core *core, cmem_transient_block *block)
{
    // Buffers first: their list head is inside the record that is about to be freed.
    cmemp_tr_recycle(core, block);
    if (block->desc)
        cmemp_tr_record_free(core, block->desc);
}

/* Under mutex A: finishes every retired block. */
static void cmemp_tr_finish_retired(cmem_transient_core *core)
{
    while (core->retired.first) {
        cmem_transient_block *block =
            CUTILS_CONTAINER_OF(core->retired.first, cmem_transient_block, retired_link);
        // Unlink before finishing, since the link lies in the record that finishing may free.
        cutils_dlist_remove(&core->retired, &block->retired_link);
        cmemp_tr_finish_block(core, block);
    }
}

/* Under mutex A: gives every idle buffer back. */
static void cmemp_tr_drop_idle(cmem_transient_core *core)
{
    while (core->idle.first) {
        cmem_transient_buffer *buf = CUTILS_CONTAINER_OF(core->idle.first, cmem_transient_buffer, link);
        cutils_dlist_remove(&core->idle, &buf->link);
        cmemp_tr_buffer_drop(core, buf);
    }
}

static int cmemp_tr_init(cmem_transient_core *core, cmem_source *meta, cmem_source *payload,
                         cmem_flags flags, uint64_t exponent)
{
    memset(core, 0, sizeof(*core));
    // Keeps the later shift that turns the exponent into a minimum buffer size within 64 bits.
    if (exponent > 40)
        return CMEM_STATUS_FAILURE;
    core->payload = payload;
    core->flags = flags;
    core->exponent = (uint32_t)exponent;
    core->embedded.core = core;
    // The embedded block is current from the start, so allocation works before any block begin.
    // Its descriptor stays null from the memset, which is how finishing knows not to free it.
    core->current = &core->embedded;
    // Blocks and buffers draw records from one slab, so its element size is the larger of the two.
    uint64_t size = sizeof(cmem_transient_block) > sizeof(cmem_transient_buffer)
                        ? sizeof(cmem_transient_block)
                        : sizeof(cmem_transient_buffer);
    if (cmemp_slab_init(&core->slab, meta, meta, 0, size, 0) != 0)
        return CMEM_STATUS_FAILURE;
    if (cmemp_mutex_init(&core->mutex_a) != 0)
        return CMEM_STATUS_FAILURE;
    if (cmemp_mutex_init(&core->mutex_b) != 0) {
        pthread_mutex_destroy(&core->mutex_a);
        return CMEM_STATUS_FAILURE;
    }
    return 0;
}

// Ends the core whether or not its blocks were released: retired blocks, the current block and
// idle buffers all go. Block pointers held by callers are dead afterwards.
static void cmemp_tr_term(cmem_transient_core *core)
{
    // Must come before the blocks are finished; with the flag still set, their buffers would be
    // put on the idle list instead of given back.
    core->flags &= ~CMEM_FLAG_KEEP; /* everything goes back now */
    pthread_mutex_lock(&core->mutex_a);
    cmemp_tr_finish_retired(core);
    if (core->current) {
        cmemp_tr_finish_block(core, core->current);
        core->current = nullptr;
    }
    cmemp_tr_drop_idle(core);
    pthread_mutex_unlock(&core->mutex_a);
    // The slab goes after the last record has been returned to it, and mutex B after that, because
    // returning records locks it.
    cmemp_slab_term(&core->slab);
    pthread_mutex_destroy(&core->mutex_b);
    pthread_mutex_destroy(&core->mutex_a);
}

// Finds or makes a buffer for a request the newest one cannot hold, and makes it the current
// block's newest. An idle buffer is preferred; failing that, a record and a payload block are
// acquired. Null leaves the current block unchanged.
static cmem_transient_buffer *cmemp_tr_get_buffer(cmem_transient_core *core, uint64_t n, uint64_t a)
{
    // Worst case with alignment padding: 100 bytes aligned to 8 need 107. With an exponent of 16,
    // that is then raised to 65536.
    uint64_t s = n + a - 1;
    uint64_t min = (uint64_t)1 << core->exponent;
    if (s < min)
        s = min;
    cmem_transient_buffer *best = nullptr;
    pthread_mutex_lock(&core->mutex_a);
    /* The smallest idle buffer that holds the need; the walk stops at one
     * within an eighth of it, so a recording made again after a reset finds
     * each of its buffers at once instead of after a walk over all. */
    for (cutils_dlist_item *it = core->idle.first; it; it = it->next) {
        cmem_transient_buffer *buf = CUTILS_CONTAINER_OF(it, cmem_transient_buffer, link);
        if (buf->block->reserve >= s && (!best || buf->block->reserve < best->block->reserve)) {
            best = buf;
            // For a need of 800, a buffer of up to 900 ends the walk at once.
            if (buf->block->reserve - s <= s / 8)
                break;
        }
    }
    /* A buffer more than twice the need is left for a larger request. */
    cmem_transient_buffer *taken = best && s >= best->block->reserve - best->block->reserve / 2 ? best : nullptr;
    // Taking comes before the ageing check, so the buffer given back below can never be the one
    // just taken.
    if (taken)
        cutils_dlist_remove(&core->idle, &taken->link);
    /* Buffers go idle at the front: the oldest is last, and one that has
     * been idle too long goes back. */
    cmem_transient_buffer *victim = CMEMP_ITEM(core->idle.last, cmem_transient_buffer, link);
    // A stamp of 10 survives at generation 190 (age 180) and expires at 191. At most one buffer is
    // given back per call, which spreads the cost.
    if (victim && core->generation - victim->stamp < CMEMP_TRANSIENT_MAX_AGE)
        victim = nullptr;
    if (victim) {
        cutils_dlist_remove(&core->idle, &victim->link);
        cmemp_tr_buffer_drop(core, victim);
    }
    pthread_mutex_unlock(&core->mutex_a);
    if (!taken) {
        cmem_slab_desc *desc;
        taken = static_cast<cmem_transient_buffer *>(cmemp_tr_record(core, &desc));
        if (!taken)
            return nullptr;
        uint64_t committed = s;
        cmem_block *block = cmem_block_acquire(core->payload, &committed, s);
        if (!block) {
            // The new record has not been filled in yet, so it is returned through the local
            // descriptor.
            cmemp_tr_record_free(core, desc);
            return nullptr;
        }
        memset(taken, 0, sizeof(*taken));
        taken->desc = desc;
        taken->block = block;
        taken->core = core;
    }
    // Newest at the front: allocation bumps only the first buffer, while recycling and syncing
    // start from the last. No mutex is needed, because a release leaves the current block alone.
    cutils_dlist_push_front(&core->current->buffers, &taken->link);
    // The total counts whole buffer reserves, not the bytes requested.
    core->current->total += taken->block->reserve;
    return taken;
}

// Aligns the address, not the offset. With base 0x1000, 5 bytes used, n 16 and a 8, it returns
// 0x1008 and leaves 24 used. There is no bounds check here; the caller must have made sure of n +
// a - 1 bytes.
static uint64_t cmemp_tr_bump(cmem_transient_buffer *buf, uint64_t n, uint64_t a)
{
    uint64_t base = buf->block->base;
    uint64_t p = cmemp_align_up(base + buf->used, a);
    buf->used = p - base + n;
    return p;
}

// Countdown that forces one failure: set to 3, the third request within the limits fails, after
// which it rests at 0 and has no effect. It is global, so all transient allocators count it down
// together.
int cmemp_fail_transient_alloc;

// Returns the address, or 0 on failure. There is no freeing of single allocations; memory comes
// back when its block is finished.
static uint64_t cmemp_tr_alloc(cmem_transient_core *core, uint64_t n, uint32_t k)
{
    // These limits keep the shift valid and n + a - 1 from wrapping.
    if (k > 40 || n > UINT64_MAX / 4)
        return 0;
    if (cmemp_fail_transient_alloc > 0 && --cmemp_fail_transient_alloc == 0)
        return 0;
    const uint64_t a = (uint64_t)1 << k;
    cmem_transient_buffer *buf =
        CMEMP_ITEM(core->current->buffers.first, cmem_transient_buffer, link);
    // Tests for worst-case padding, so a request that would just fit may still move on to another
    // buffer. Space left in older buffers is not tried again.
    if (buf && buf->block->reserve - buf->used >= n + a - 1) {
        if (uint64_t p = cmemp_tr_bump(buf, n, a))
            return p;
    }
    buf = cmemp_tr_get_buffer(core, n, a);
    if (!buf)
        return 0;
    return cmemp_tr_bump(buf, n, a);
}

// Retires the current block and starts an empty one, which gets its first buffer on the first
// allocation. On failure the old block stays current and nothing has changed.
static cmem_transient_block *cmemp_tr_block_begin(cmem_transient_core *core)
{
    cmem_slab_desc *desc;
    cmem_transient_block *block = static_cast<cmem_transient_block *>(cmemp_tr_record(core, &desc));
    if (!block)
        return nullptr;
    memset(block, 0, sizeof(*block));
    block->core = core;
    block->desc = desc;
    // The sync watermark points into a buffer of the old block, so it cannot carry over to the new
    // one.
    core->sync_buffer = nullptr;
    core->sync_offset = 0;
    core->generation++;
    /* The retired list and the current pointer change together under mutex
     * A: a release from another thread must never see the old block both
     * retired and still current, or it would be dropped. */
    pthread_mutex_lock(&core->mutex_a);
    if (core->current)
        cutils_dlist_push_back(&core->retired, &core->current->retired_link);
    core->current = block;
    pthread_mutex_unlock(&core->mutex_a);
    return block;
}

// The block must be retired and not yet finished. Reset and termination finish retired blocks
// themselves, so a pointer to one must not be released after either.
static void cmemp_tr_block_release(cmem_transient_block *block)
{
    cmem_transient_core *core = block->core;
    pthread_mutex_lock(&core->mutex_a);
    if (core->current == block) {
        /* Releasing the current block is not supported: leave it alone. */
        pthread_mutex_unlock(&core->mutex_a);
        return;
    }
    cutils_dlist_remove(&core->retired, &block->retired_link);
    cmemp_tr_finish_block(core, block);
    pthread_mutex_unlock(&core->mutex_a);
}

// Finishes every block, so no work may still be using their buffers. The embedded block becomes
// current again, and kept buffers wait on the idle list for the next recording.
static cmem_transient_block *cmemp_tr_reset(cmem_transient_core *core)
{
    pthread_mutex_lock(&core->mutex_a);
    cmemp_tr_finish_retired(core);
    cmemp_tr_finish_block(core, core->current);
    core->current = &core->embedded;
    core->sync_buffer = nullptr;
    core->sync_offset = 0;
    core->generation++;
    pthread_mutex_unlock(&core->mutex_a);
    return &core->embedded;
}

/* Gives every idle buffer back; the current and retired blocks keep theirs. */
static void cmemp_tr_trim(cmem_transient_core *core)
{
    pthread_mutex_lock(&core->mutex_a);
    cmemp_tr_drop_idle(core);
    pthread_mutex_unlock(&core->mutex_a);
}

static void cmemp_tr_sync_range(cmem_transient_core *core, cmem_transient_buffer *buf,
                                uint64_t start, uint64_t end)
{
    cmem_block *block = buf->block;
    // Empty ranges, host memory and handles marked coherent need no sync.
    if (end <= start || block->kind == CMEM_KIND_HOST || (block->handle & CMEMP_HANDLE_COHERENT))
        return;
    base_mem_sync_to_gpu(cmemp_base_ctx(core->payload->ctx), block->handle,
                         reinterpret_cast<void *>((uintptr_t)(block->base + start)), end - start);
}

/* ---- Objects ---- */

static int cmemp_transient_obj_init(void *obj, cmem_source *meta, cmem_source *payload,
                                    cmem_flags flags, uint64_t exponent)
{
    return cmemp_tr_init(&static_cast<cmem_transient *>(obj)->core, meta, payload, flags, exponent);
}

// The sources are read out before termination, while the core is still intact, and passed back to
// the caller.
static void cmemp_transient_obj_term(void *obj, cmem_source **meta, cmem_source **payload)
{
    cmem_transient_core *core = &static_cast<cmem_transient *>(obj)->core;
    *meta = core->slab.meta;
    *payload = core->payload;
    cmemp_tr_term(core);
}

static const cmemp_object_kind cmemp_transient_kind = {
    cmemp_transient_obj_init, cmemp_transient_obj_term, nullptr,
};

static int cmemp_transient_init(cmem_transient *transient, cctx_context *ctx, uint32_t exponent,
                                cmem_flags flags, cmem_transient_block **block, bool gpu)
{
    cmemp_object_args args = {};
    args.ctx = ctx;
    args.key.kind = gpu ? CMEM_KIND_DEVICE_DIRECT : CMEM_KIND_HOST;
    // The GPU variant adds the same-address flag to the source key, so the payload's device
    // address can also be used as a CPU pointer. The core itself keeps the caller's flags
    // unchanged.
    args.key.flags = gpu ? flags | CMEM_FLAG_SAME_VA : flags;
    args.flags = flags;
    args.arg = exponent;
    args.ctx_slot = &transient->ctx;
    int status = cmemp_object_init(&cmemp_transient_kind, transient, &args);
    if (status == 0) {
        transient->core.kind_gpu = gpu;
        // Hands out the embedded block; on failure the caller's pointer is not written.
        if (block)
            *block = transient->core.current;
    }
    return status;
}

int cmem_transient_init(cmem_transient *transient, cctx_context *ctx, uint32_t exponent,
                        cmem_flags flags, cmem_transient_block **block)
{
    return cmemp_transient_init(transient, ctx, exponent, flags, block, false);
}

int cmem_transient2_init(cmem_transient2 *transient, cctx_context *ctx, uint32_t exponent,
                         cmem_flags flags, cmem_transient_block **block)
{
    return cmemp_transient_init(transient, ctx, exponent, flags, block, true);
}

void cmem_transient_term(cmem_transient *transient)
{
    cmemp_object_term(&cmemp_transient_kind, transient);
}

void cmem_transient2_term(cmem_transient2 *transient)
{
    cmemp_object_term(&cmemp_transient_kind, transient);
}

void *cmem_transient_alloc(cmem_transient *transient, size_t size)
{
    // The exponent 3 gives 8-byte alignment.
    return reinterpret_cast<void *>((uintptr_t)cmemp_tr_alloc(&transient->core, size, 3));
}

int cmem_transient2_alloc(cmem_transient2 *transient, cmem_hmem_handle *handle, uint64_t size,
                          uint32_t align_exponent)
{
    uint64_t p = cmemp_tr_alloc(&transient->core, size, align_exponent);
    // The handle is written on failure too, with a zero address and a null record.
    handle->gpu_va = p;
    handle->record = p ? transient : nullptr;
    return p ? 0 : CMEM_STATUS_ALLOC_FAILED;
}

cmem_transient_block *cmem_transient_block_begin(cmem_transient *transient)
{
    return cmemp_tr_block_begin(&transient->core);
}

cmem_transient_block *cmem_transient2_block_begin(cmem_transient2 *transient)
{
    return cmemp_tr_block_begin(&transient->core);
}

void cmem_transient_block_release(cmem_transient_block *block)
{
    if (block)
        cmemp_tr_block_release(block);
}

void cmem_transient2_block_release(cmem_transient_block *block)
{
    cmem_transient_block_release(block);
}

uint64_t cmem_transient_block_get_size(const cmem_transient_block *block)
{
    return block ? block->total : 0;
}

uint64_t cmem_transient2_block_get_size(const cmem_transient_block *block)
{
    return cmem_transient_block_get_size(block);
}

void cmem_transient_reset(cmem_transient *transient, cmem_transient_block **block)
{
    cmem_transient_block *fresh = cmemp_tr_reset(&transient->core);
    if (block)
        *block = fresh;
}

void cmem_transient2_reset(cmem_transient2 *transient, cmem_transient_block **block)
{
    cmem_transient_reset(transient, block);
}

void cmem_transient_trim(cmem_transient *transient)
{
    cmemp_tr_trim(&transient->core);
}

void cmem_transient2_trim(cmem_transient2 *transient)
{
    cmemp_tr_trim(&transient->core);
}

// Syncs what the current block gained since the last sync; the argument serves only to reach the
// core. Calling it again with no allocation between yields an empty range.
void cmem_transient2_sync_to_gpu(cmem_transient_block *block)
{
    if (!block)
        return;
    cmem_transient_core *core = block->core;
    if (!(core->flags & CMEM_FLAG_CPU_CACHED))
        return;
    cmem_transient_block *cur = core->current;
    cmem_transient_buffer *newest = CMEMP_ITEM(cur->buffers.first, cmem_transient_buffer, link);
    if (!newest)
        return;
    cmem_transient_buffer *buf = core->sync_buffer;
    uint64_t start = core->sync_offset;
    // No sync in this block yet: start with its oldest buffer, from the beginning.
    if (!buf) {
        buf = CUTILS_CONTAINER_OF(cur->buffers.last, cmem_transient_buffer, link);
        start = 0;
    }
    /* The newest buffer's used offset moves up to the watermark, so the next
     * allocation lands above what this sync covers, never inside the rounded
     * tail where the next sync would miss it. */
    uint64_t mark = cmemp_align_up(newest->used, (uint64_t)1 << core->payload->map_align);
    // The cap keeps used within the reserve; otherwise the free-space subtraction in allocation
    // would wrap. With a map_align of 12, 5000 used becomes 8192, or the reserve if that is
    // smaller.
    if (mark > newest->block->reserve)
        mark = newest->block->reserve;
    newest->used = mark;
    for (;;) {
        cmemp_tr_sync_range(core, buf, start, buf->used);
        if (buf == newest)
            break;
        // Towards the front means newer. If the last sync stopped at 4096 in the first of three
        // buffers, this covers the first from 4096, then the second and the third from 0.
        buf = CMEMP_ITEM(buf->link.prev, cmem_transient_buffer, link);
        if (!buf)
            break;
        start = 0;
    }
    core->sync_buffer = newest;
    core->sync_offset = mark;
}

// Looks up the buffer by the start address alone, so the whole range has to lie within one buffer.
// An address outside the block's buffers is ignored. The watermark does not move, so a later full
// sync may cover these bytes again.
void cmem_transient_sync_range_to_gpu(cmem_transient_block *block, void *cpu, uint64_t length)
{
    if (!block || !length)
        return;
    cmem_transient_core *core = block->core;
    uint64_t p = (uint64_t)(uintptr_t)cpu;
    for (cutils_dlist_item *it = block->buffers.last; it; it = it->prev) {
        cmem_transient_buffer *buf = CUTILS_CONTAINER_OF(it, cmem_transient_buffer, link);
        uint64_t base = buf->block->base;
        if (p >= base && p - base < buf->block->reserve) {
            if (core->flags & CMEM_FLAG_CPU_CACHED)
                cmemp_tr_sync_range(core, buf, p - base, p - base + length);
            return;
        }
    }
}
