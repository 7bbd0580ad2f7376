/* Linear allocators: bump allocation through blocks of backing memory,
 * given back a chunk at a time in the order the chunks were begun. */
#include "memory/src/zuno_cmem_priv.h"

#include <string.h>

// Hands out memory by advancing an offset through the front block of a list, with a new or spare
// block pushed in front when a request does not fit. Chunks are marks into that stream: each
// records the block and offset where it began, and releasing the oldest one retires the blocks
// before the next mark. Blocks and chunks are both listed newest first, and release and sync
// depend on that order. The public calls that allocate, begin, release or reset hold the object's
// mutex around the unlocked core functions.
static int cmemp_bump_init(cmem_bump_core *core, cmem_source *meta, cmem_source *payload,
                           cmem_flags flags, uint64_t exponent)
{
    memset(core, 0, sizeof(*core));
    // Caps the starting block size at 2^40 bytes; a large request can still raise the exponent
    // later.
    if (exponent > 40)
        return CMEM_STATUS_FAILURE;
    core->flags = flags;
    core->exponent = (uint8_t)exponent;
    core->payload = payload;
    // Both slabs draw their records from the metadata source, so block and chunk records never
    // take up payload memory, which may be device memory.
    if (cmemp_slab_init(&core->chunk_slab, meta, meta, 0, sizeof(cmem_linear_chunk), 0) != 0 ||
        cmemp_slab_init(&core->block_slab, meta, meta, 0, sizeof(cmem_linear_block), 0) != 0)
        return CMEM_STATUS_FAILURE;
    return 0;
}

// The block must already be off its list. The record lives in the slab, so its fields are read
// before the descriptor is freed.
static void cmemp_bump_block_drop(cmem_bump_core *core, cmem_linear_block *lb)
{
    cmem_block_release(core->payload, lb->block);
    cmemp_slab_free(&core->block_slab, lb->desc);
}

/* A block leaving the list in use: given back, or kept as a spare. */
static void cmemp_bump_block_retire(cmem_bump_core *core, cmem_linear_block *lb)
{
    cutils_dlist_remove(&core->blocks, &lb->link);
    if (core->flags & CMEM_FLAG_KEEP) {
        // A spare starts again from offset 0, so whatever was placed in it before is overwritten
        // by later allocations.
        lb->used = 0;
        cutils_dlist_push_front(&core->spares, &lb->link);
    } else {
        cmemp_bump_block_drop(core, lb);
    }
}

static cmem_linear_block *cmemp_bump_block_new(cmem_bump_core *core)
{
    void *mem;
    cmem_slab_desc *desc = cmemp_slab_alloc(&core->block_slab, &mem);
    if (!desc)
        return nullptr;
    uint64_t size = (uint64_t)1 << core->exponent;
    // The same size is passed as committed and as reserve, because cmemp_bump_try checks the
    // reserve alone and commits nothing as it advances.
    uint64_t committed = size;
    cmem_block *block = cmem_block_acquire(core->payload, &committed, size);
    if (!block) {
        cmemp_slab_free(&core->block_slab, desc);
        return nullptr;
    }
    cmem_linear_block *lb = static_cast<cmem_linear_block *>(mem);
    memset(lb, 0, sizeof(*lb));
    lb->desc = desc;
    lb->core = core;
    lb->block = block;
    // The front block is the one allocations are tried in first, so the new block becomes the
    // current one at once.
    cutils_dlist_push_front(&core->blocks, &lb->link);
    return lb;
}

// Places n bytes at alignment a in this block and returns the address, or 0 if they do not fit.
// The block and the core change only on success, so a caller can go on to the next block after a
// failure.
static uint64_t cmemp_bump_try(cmem_bump_core *core, cmem_linear_block *lb, uint64_t n, uint64_t a)
{
    uint64_t offset = lb->used;
    // The first allocation of a chunk starts on a mapping boundary, so that it shares no mapping
    // unit with the previous chunk and can be synchronised separately.
    if (core->chunk_start)
        offset = cmemp_align_up(offset, (uint64_t)1 << core->payload->map_align);
    uint64_t reserve = lb->block->reserve;
    if (offset >= reserve)
        return 0;
    uint64_t base = lb->block->base;
    // The address is aligned, not the offset, so the result holds for any base. With base 0x1000,
    // used 10, a 8 and n 20, p is 0x1010 and used becomes 36.
    uint64_t p = cmemp_align_up(base + offset, a);
    // A zero p means the rounding overflowed. Testing p - base against the reserve first keeps the
    // last subtraction from wrapping, and comparing the remainder with n avoids an overflowing
    // sum.
    if (!p || p < base || p - base > reserve || reserve - (p - base) < n)
        return 0;
    lb->used = p - base + n;
    // Cleared only after a successful placement, so the boundary rule carries over to whichever
    // block finally takes the allocation.
    core->chunk_start = 0;
    return p;
}

static uint64_t cmemp_bump_alloc(cmem_bump_core *core, uint64_t n, uint32_t k)
{
    // With these bounds n + a - 1 further down stays below 2^63 and cannot overflow.
    if (k > 40 || n > UINT64_MAX / 4)
        return 0;
    const uint64_t a = (uint64_t)1 << k;
    cmem_linear_block *cur = CMEMP_ITEM(core->blocks.first, cmem_linear_block, link);
    if (cur) {
        if (uint64_t p = cmemp_bump_try(core, cur, n, a))
            return p;
    }
    // Spares can differ in size once the exponent has grown, so each is tried until one fits.
    // Moving the item inside the loop is fine because the function returns at once.
    for (cutils_dlist_item *it = core->spares.first; it; it = it->next) {
        cmem_linear_block *lb = CUTILS_CONTAINER_OF(it, cmem_linear_block, link);
        if (uint64_t p = cmemp_bump_try(core, lb, n, a)) {
            cutils_dlist_remove(&core->spares, &lb->link);
            cutils_dlist_push_front(&core->blocks, &lb->link);
            return p;
        }
    }
    // n + a - 1 bytes hold an aligned run of n whatever the base is. With exponent 16, n 70000 and
    // a 4096 the need is 74095 bytes, so the exponent rises to 17 and later blocks are 131072
    // bytes too.
    if (n + a - 1 > ((uint64_t)1 << core->exponent)) {
        uint32_t e = cmemp_ceil_log2(n + a - 1);
        if (e > 62)
            return 0;
        core->exponent = (uint8_t)e; /* for good */
    }
    cmem_linear_block *lb = cmemp_bump_block_new(core);
    if (!lb)
        return 0;
    uint64_t p = cmemp_bump_try(core, lb, n, a);
    // The block goes straight back, even when the core keeps spares, so the failed request leaves
    // the list of blocks in use as it was.
    if (!p) {
        cutils_dlist_remove(&core->blocks, &lb->link);
        cmemp_bump_block_drop(core, lb);
    }
    return p;
}

// Marks the current position as the start of a chunk. It needs a block to point at, so with none
// in use it takes a spare or makes one, and returns null when neither works.
static cmem_linear_chunk *cmemp_bump_chunk_begin(cmem_bump_core *core)
{
    void *mem;
    cmem_slab_desc *desc = cmemp_slab_alloc(&core->chunk_slab, &mem);
    if (!desc)
        return nullptr;
    cmem_linear_block *lb = CMEMP_ITEM(core->blocks.first, cmem_linear_block, link);
    // Any spare will do here, as no size is known yet; an allocation that does not fit moves on to
    // another block.
    if (!lb && core->spares.first) {
        lb = CUTILS_CONTAINER_OF(core->spares.first, cmem_linear_block, link);
        cutils_dlist_remove(&core->spares, &lb->link);
        cutils_dlist_push_front(&core->blocks, &lb->link);
    }
    if (!lb)
        lb = cmemp_bump_block_new(core);
    if (!lb) {
        cmemp_slab_free(&core->chunk_slab, desc);
        return nullptr;
    }
    cmem_linear_chunk *chunk = static_cast<cmem_linear_chunk *>(mem);
    memset(chunk, 0, sizeof(*chunk));
    chunk->desc = desc;
    chunk->block = lb;
    // The offset is stored before rounding, so it is also the exact end of the previous chunk;
    // cmemp_bump_sync rounds it up when it is used as a start.
    chunk->offset = lb->used;
    core->chunk_start = 1;
    cutils_dlist_push_front(&core->chunks, &chunk->link);
    return chunk;
}

static void cmemp_bump_chunk_release(cmem_bump_core *core, cmem_linear_chunk *chunk)
{
    // Chunks are pushed at the front, so no next item means the oldest. Releasing a younger chunk
    // frees just its record, and its blocks wait until the oldest chunk goes.
    if (!chunk->link.next) {
        /* The oldest chunk: everything up to where the next one began. */
        cmem_linear_chunk *newer = CMEMP_ITEM(chunk->link.prev, cmem_linear_chunk, link);
        // The block where the next chunk began holds that chunk's data and must stay. If A began
        // in block 1 and B in block 3, releasing A retires blocks 1 and 2; with no newer chunk,
        // every block is retired.
        cmem_linear_block *stop = newer ? newer->block : nullptr;
        while (core->blocks.last) {
            cmem_linear_block *lb = CUTILS_CONTAINER_OF(core->blocks.last, cmem_linear_block, link);
            if (lb == stop)
                break;
            cmemp_bump_block_retire(core, lb);
        }
    }
    cutils_dlist_remove(&core->chunks, &chunk->link);
    cmemp_slab_free(&core->chunk_slab, chunk->desc);
}

// Retires all blocks and frees all chunk records, so earlier allocations and chunk pointers are
// invalid afterwards.
static void cmemp_bump_reset(cmem_bump_core *core)
{
    while (core->blocks.first)
        cmemp_bump_block_retire(core, CUTILS_CONTAINER_OF(core->blocks.first, cmem_linear_block, link));
    while (core->chunks.first) {
        cmem_linear_chunk *chunk = CUTILS_CONTAINER_OF(core->chunks.first, cmem_linear_chunk, link);
        cutils_dlist_remove(&core->chunks, &chunk->link);
        cmemp_slab_free(&core->chunk_slab, chunk->desc);
    }
}

// Blocks are dropped directly, since retiring them could move them to the spares. The slabs go
// last because the list records live in them; chunk records still linked go with their slab.
static void cmemp_bump_term(cmem_bump_core *core)
{
    while (core->blocks.first) {
        cmem_linear_block *lb = CUTILS_CONTAINER_OF(core->blocks.first, cmem_linear_block, link);
        cutils_dlist_remove(&core->blocks, &lb->link);
        cmemp_bump_block_drop(core, lb);
    }
    while (core->spares.first) {
        cmem_linear_block *lb = CUTILS_CONTAINER_OF(core->spares.first, cmem_linear_block, link);
        cutils_dlist_remove(&core->spares, &lb->link);
        cmemp_bump_block_drop(core, lb);
    }
    cmemp_slab_term(&core->chunk_slab);
    cmemp_slab_term(&core->block_slab);
}

/* Synchronises [start, end) of every block between two chunks. */
static void cmemp_bump_sync(cmem_linear_chunk *from, cmem_linear_chunk *to, int to_gpu)
{
    if (!from || !to)
        return;
    cmem_bump_core *core = from->block->core;
    if (!(core->flags & CMEM_FLAG_CPU_CACHED))
        return;
    // The walk heads towards newer blocks, so from must be the chunk begun first.
    cmem_linear_block *lb = from->block;
    // Repeats the rounding of cmemp_bump_try, which gives the place where the chunk's first
    // allocation lies in this block.
    uint64_t start = cmemp_align_up(from->offset, (uint64_t)1 << core->payload->map_align);
    base_context *base = cmemp_base_ctx(core->payload->ctx);
    while (lb) {
        bool last = lb == to->block;
        uint64_t end = last ? to->offset : lb->used;
        cmem_block *block = lb->block;
        // An empty range is skipped, for instance when nothing was allocated between the two
        // chunks. Host blocks and coherent handles are left out as well.
        if (end > start && block->kind != CMEM_KIND_HOST && !(block->handle & CMEMP_HANDLE_COHERENT)) {
            void *cpu = reinterpret_cast<void *>((uintptr_t)(block->base + start));
            if (to_gpu)
                base_mem_sync_to_gpu(base, block->handle, cpu, end - start);
            else
                base_mem_sync_to_cpu(base, block->handle, cpu, end - start);
        }
        if (last)
            break;
        // The previous item is the next newer block, and the range covers it from its beginning.
        lb = CMEMP_ITEM(lb->link.prev, cmem_linear_block, link);
        start = 0;
    }
}

/* ---- Objects ---- */

static int cmemp_linear_obj_init(void *obj, cmem_source *meta, cmem_source *payload,
                                 cmem_flags flags, uint64_t exponent)
{
    return cmemp_bump_init(&static_cast<cmem_linear *>(obj)->core, meta, payload, flags, exponent);
}

// Hands the sources back before the core is torn down, as the caller destroys them afterwards; the
// core still releases its blocks into the payload source here.
static void cmemp_linear_obj_term(void *obj, cmem_source **meta, cmem_source **payload)
{
    cmem_bump_core *core = &static_cast<cmem_linear *>(obj)->core;
    *meta = core->chunk_slab.meta;
    *payload = core->payload;
    cmemp_bump_term(core);
}

static pthread_mutex_t *cmemp_linear_obj_mutex(void *obj)
{
    return &static_cast<cmem_linear *>(obj)->mutex;
}

static const cmemp_object_kind cmemp_linear_kind = {
    cmemp_linear_obj_init, cmemp_linear_obj_term, cmemp_linear_obj_mutex,
};

static int cmemp_linear_init(cmem_linear *linear, cctx_context *ctx, uint32_t exponent,
                             cmem_flags flags, bool gpu)
{
    cmemp_object_args args = {};
    args.ctx = ctx;
    args.key.kind = gpu ? CMEM_KIND_DEVICE_DIRECT : CMEM_KIND_HOST;
    // The extra flag goes into the provider key alone; the core gets the caller's flags unchanged.
    // Sync relies on block addresses being usable as CPU pointers.
    args.key.flags = gpu ? flags | CMEM_FLAG_SAME_VA : flags;
    args.flags = flags;
    args.arg = exponent;
    args.ctx_slot = &linear->ctx;
    return cmemp_object_init(&cmemp_linear_kind, linear, &args);
}

int cmem_linear_init(cmem_linear *linear, cctx_context *ctx, uint32_t exponent, cmem_flags flags)
{
    return cmemp_linear_init(linear, ctx, exponent, flags, false);
}

int cmem_linear_gpu_init(cmem_linear_gpu *linear, cctx_context *ctx, uint32_t exponent,
                         cmem_flags flags)
{
    return cmemp_linear_init(linear, ctx, exponent, flags, true);
}

void cmem_linear_term(cmem_linear *linear)
{
    cmemp_object_term(&cmemp_linear_kind, linear);
}

void cmem_linear_gpu_term(cmem_linear_gpu *linear)
{
    cmemp_object_term(&cmemp_linear_kind, linear);
}

void *cmem_linear_alloc(cmem_linear *linear, size_t size)
{
    pthread_mutex_lock(&linear->mutex);
    // Exponent 3 gives 8-byte alignment. A failure comes back as 0 and so becomes a null pointer.
    uint64_t p = cmemp_bump_alloc(&linear->core, size, 3);
    pthread_mutex_unlock(&linear->mutex);
    return reinterpret_cast<void *>((uintptr_t)p);
}

int cmem_linear_gpu_alloc(cmem_linear_gpu *linear, cmem_hmem_handle *handle, uint64_t size,
                          uint32_t align_exponent)
{
    pthread_mutex_lock(&linear->mutex);
    uint64_t p = cmemp_bump_alloc(&linear->core, size, align_exponent);
    pthread_mutex_unlock(&linear->mutex);
    // The handle is written on failure too, with a zero address and a null record, so it holds no
    // stale values.
    handle->gpu_va = p;
    handle->record = p ? linear : nullptr;
    return p ? 0 : CMEM_STATUS_ALLOC_FAILED;
}

cmem_linear_chunk *cmem_linear_chunk_begin(cmem_linear *linear)
{
    pthread_mutex_lock(&linear->mutex);
    cmem_linear_chunk *chunk = cmemp_bump_chunk_begin(&linear->core);
    pthread_mutex_unlock(&linear->mutex);
    return chunk;
}

cmem_linear_chunk *cmem_linear_gpu_chunk_begin(cmem_linear_gpu *linear)
{
    return cmem_linear_chunk_begin(linear);
}

void cmem_linear_chunk_release(cmem_linear_chunk *chunk)
{
    if (!chunk)
        return;
    // Finds the object from the chunk alone: descriptor to slab core, to the bump core embedding
    // it, to the object embedding that. This has to come first because the mutex is in the object.
    cmem_bump_core *core = CUTILS_CONTAINER_OF(cmemp_slab_owner(chunk->desc), cmem_bump_core, chunk_slab);
    cmem_linear *linear = CUTILS_CONTAINER_OF(core, cmem_linear, core);
    pthread_mutex_lock(&linear->mutex);
    cmemp_bump_chunk_release(core, chunk);
    pthread_mutex_unlock(&linear->mutex);
}

void cmem_linear_gpu_chunk_release(cmem_linear_chunk *chunk)
{
    cmem_linear_chunk_release(chunk);
}

void cmem_linear_reset(cmem_linear *linear)
{
    pthread_mutex_lock(&linear->mutex);
    cmemp_bump_reset(&linear->core);
    pthread_mutex_unlock(&linear->mutex);
}

void cmem_linear_gpu_reset(cmem_linear_gpu *linear)
{
    cmem_linear_reset(linear);
}

// Runs without the mutex, so both chunks must stay unreleased while their records and the blocks
// between them are read.
void cmem_linear_chunk_sync_to_gpu(cmem_linear_chunk *from, cmem_linear_chunk *to)
{
    cmemp_bump_sync(from, to, 1);
}

void cmem_linear_chunk_sync_to_cpu(cmem_linear_chunk *from, cmem_linear_chunk *to)
{
    cmemp_bump_sync(from, to, 0);
}
