/* The frame module's area of the common context: its sixteen set-up rows,
 * the sample-position tables, and the quiesce count with which the
 * context's teardown waits for its last frame. */
#include "cframe/src/zuno_cframe_priv.h"

#include <string.h>

// Builds the frame state inside a common context by running a table of paired init and term rows,
// and marks it ready once the whole table has succeeded. One row fills GPU-visible tables of
// sample positions, which are later looked up by orientation and pattern. Retain and release count
// the users of the context; the quiesce row's teardown drops the starting reference and blocks
// until the count is zero. The getters hand out allocators that the rows made. The variable here
// holds the number of a row to fail on purpose, with zero for none.
int cframep_fail_cctx_step;

/* How long term waits for the last frame before it waits without limit. */
#define CFRAMEP_QUIESCE_TIMEOUT_NS 300000000000ull

/* Zero block unit: the zero block holds two of them and is aligned to one. */
#define CFRAMEP_ZERO_BLOCK_UNIT 4096u

// Returns 1 when the given row is the one chosen to fail. Rows count from 1, so the zero default
// matches no row.
static int cframep_inject(int row)
{
    if (cframep_fail_cctx_step != row)
        return 0;
    // Clearing the request makes it one-shot: the next init of a context runs normally without a
    // reset by the caller.
    cframep_fail_cctx_step = 0;
    return 1;
}

/* ---- Sample positions ---- */

struct cframep_sample {
    uint16_t x, y; /* 1/256 pixel */
};

// Number of samples in the matching row of cframep_patterns. Unused entries there are zero-filled,
// and (0, 0) would pass for a real position, so the two tables must change together.
static const uint8_t cframep_pattern_counts[CFRAME_SAMPLE_PATTERNS] = { 1, 4, 4, 8, 16 };
// Positions count from the pixel's corner: 64 is a quarter of a pixel and 128 its middle.
static const cframep_sample cframep_patterns[CFRAME_SAMPLE_PATTERNS][16] = {
    { { 128, 128 } },
    { { 64, 64 }, { 192, 64 }, { 64, 192 }, { 192, 192 } },
    { { 96, 32 }, { 224, 96 }, { 32, 160 }, { 160, 224 } },
    { { 144, 80 }, { 112, 176 }, { 208, 144 }, { 80, 48 }, { 48, 208 }, { 16, 112 }, { 176, 240 }, { 240, 16 } },
    { { 144, 144 }, { 112, 80 }, { 80, 160 }, { 192, 112 }, { 48, 96 }, { 160, 208 }, { 208, 176 }, { 176, 48 },
      { 96, 224 }, { 128, 16 }, { 64, 32 }, { 32, 192 }, { 0, 128 }, { 240, 64 }, { 224, 240 }, { 16, 0 } },
};

// Writes one packed word per sample, x in the low half and y in the high half, and leaves the
// words after the last sample zero. For orientation 5, pattern 1, the first sample (64, 64) is
// mirrored to (64, 192), then turned to (192, 192), which packs as 0x00C000C0.
void cframe_sample_table_words(uint32_t orientation, uint32_t pattern, uint32_t words[CFRAME_SAMPLE_TABLE_WORDS])
{
    // Clearing comes before the range check, so a bad orientation or pattern yields an all-zero
    // table, without even the centre word.
    memset(words, 0, CFRAME_SAMPLE_TABLE_WORDS * sizeof(uint32_t));
    if (orientation >= CFRAME_SAMPLE_ORIENTATIONS || pattern >= CFRAME_SAMPLE_PATTERNS)
        return;
    for (uint32_t k = 0; k < cframep_pattern_counts[pattern]; ++k) {
        uint32_t x = cframep_patterns[pattern][k].x;
        uint32_t y = cframep_patterns[pattern][k].y;
        if (orientation >= 4) /* mirrored */
            y = 256 - y;
        uint32_t ox, oy;
        // The low two bits pick the quarter turn, applied after the mirroring. A coordinate of 0
        // can become 256, as when (0, 128) turns into (256, 128) in case 2, so a result needs more
        // than eight bits.
        switch (orientation & 3) {
        case 0: ox = x; oy = y; break;
        case 1: ox = y; oy = 256 - x; break;
        case 2: ox = 256 - x; oy = 256 - y; break;
        default: ox = 256 - y; oy = x; break;
        }
        words[k] = ox | oy << 16;
    }
    words[32] = 128u | 128u << 16; /* the pixel centre */
}

// Gives the GPU address of a table built at init, or 0 for an orientation or pattern out of range.
// The index must match the one used when the tables were stored.
uint64_t cframe_cctx_sample_table(cctx_context *ctx, uint32_t orientation, uint32_t pattern)
{
    if (orientation >= CFRAME_SAMPLE_ORIENTATIONS || pattern >= CFRAME_SAMPLE_PATTERNS)
        return 0;
    return cframep_state(ctx)->sample_tables[orientation * CFRAME_SAMPLE_PATTERNS + pattern];
}

/* ---- Rows ---- */

static int cframep_heap_init(cctx_context *ctx)
{
    // The forced failure is tested first, so it leaves nothing half made. The comparison turns the
    // allocator's zero for success into the row's 1; the rows below follow the same form.
    return !cframep_inject(1) && cmem_heap_init(&ctx->frame.heap, ctx, 10, 0xE000000) == 0;
}
static void cframep_heap_term(cctx_context *ctx) { cmem_heap_term(&ctx->frame.heap); }

static int cframep_pool64_init(cctx_context *ctx)
{
    return !cframep_inject(2) && cmem_pool_init(&ctx->frame.storage_records, ctx, 64, 0xE000000) == 0;
}
static void cframep_pool64_term(cctx_context *ctx) { cmem_pool_term(&ctx->frame.storage_records); }

static int cframep_gpu_heap_init(cctx_context *ctx)
{
    return !cframep_inject(3) && cmem_hmem_heap_init(&ctx->frame.gpu_heap, ctx, 15, 0x300000C) == 0;
}
static void cframep_gpu_heap_term(cctx_context *ctx) { cmem_hmem_heap_term(&ctx->frame.gpu_heap); }

static int cframep_pool24b_init(cctx_context *ctx)
{
    // Asks for the same size as row 7 but makes a separate pool, the one
    // cframe_cctx_get_small_pool returns.
    return !cframep_inject(4) && cmem_pool_init(&ctx->frame.small_pool, ctx, 24, 0xE000000) == 0;
}
static void cframep_pool24b_term(cctx_context *ctx) { cmem_pool_term(&ctx->frame.small_pool); }

static int cframep_tagged_init(cctx_context *ctx)
{
    return !cframep_inject(5) && cmem_tagged_heap_init(&ctx->frame.tagged_heap, ctx, 32, 0xF00000F) == 0;
}
static void cframep_tagged_term(cctx_context *ctx) { cmem_tagged_heap_term(&ctx->frame.tagged_heap); }

static int cframep_pool48_init(cctx_context *ctx)
{
    return !cframep_inject(6) && cmem_pool_init(&ctx->frame.chunk_records, ctx, 48, 0xE000000) == 0;
}
static void cframep_pool48_term(cctx_context *ctx) { cmem_pool_term(&ctx->frame.chunk_records); }

static int cframep_pool24a_init(cctx_context *ctx)
{
    return !cframep_inject(7) && cmem_pool_init(&ctx->frame.records24a, ctx, 24, 0xE000000) == 0;
}
static void cframep_pool24a_term(cctx_context *ctx) { cmem_pool_term(&ctx->frame.records24a); }

static int cframep_storage_mutex_init(cctx_context *ctx)
{
    return !cframep_inject(8) && pthread_mutex_init(&ctx->frame.storage_mutex, nullptr) == 0;
}
static void cframep_storage_mutex_term(cctx_context *ctx) { pthread_mutex_destroy(&ctx->frame.storage_mutex); }

static int cframep_throttle_all_init(cctx_context *ctx)
{
    return !cframep_inject(9) && osup_sem_init(&ctx->frame.throttle_all, 20) == 0;
}
static void cframep_throttle_all_term(cctx_context *ctx) { osup_sem_term(&ctx->frame.throttle_all); }

static int cframep_throttle_large_init(cctx_context *ctx)
{
    return !cframep_inject(10) && osup_sem_init(&ctx->frame.throttle_large, 4) == 0;
}
static void cframep_throttle_large_term(cctx_context *ctx) { osup_sem_term(&ctx->frame.throttle_large); }

static int cframep_chunk_mutex_init(cctx_context *ctx)
{
    return !cframep_inject(11) && pthread_mutex_init(&ctx->frame.chunk_mutex, nullptr) == 0;
}
static void cframep_chunk_mutex_term(cctx_context *ctx) { pthread_mutex_destroy(&ctx->frame.chunk_mutex); }

// Joins the core masks of the groups into one: groups with 0x3 and 0x30 give 0x33. The clamp
// bounds the loop whatever group count the properties report.
static int cframep_core_mask_init(cctx_context *ctx)
{
    if (cframep_inject(12))
        return 0;
    const base_gpu_props *props = base_get_gpu_props(&ctx->base);
    uint32_t groups = props->core_group_count < BASE_MAX_CORE_GROUPS ? props->core_group_count : BASE_MAX_CORE_GROUPS;
    uint64_t mask = 0;
    for (uint32_t i = 0; i < groups; ++i)
        mask |= props->core_groups[i].core_mask;
    ctx->frame.core_mask = mask;
    return 1;
}
// The mask is a plain value with nothing to give back; the empty function keeps the row paired.
static void cframep_core_mask_term(cctx_context *) {}

static int cframep_region_init(cctx_context *ctx)
{
    if (cframep_inject(13))
        return 0;
    cframe_gpu_region *region = &ctx->frame.region;
    region->ctx = ctx;
    // Bytes for the 32 pages allocated below: 32 * 4096 = 0x20000. This size, the allocation and
    // the count passed to base_mem_free in the term row must agree.
    region->size = 0x20000;
    region->handle = base_mem_alloc(&ctx->base, 32, 32, 0, 7);
    return region->handle != 0;
}

/* Also gives back what the shared services accumulated: the thread
 * storage and every cached chunk. */
static void cframep_region_term(cctx_context *ctx)
{
    cframe_cctx_state *st = &ctx->frame;
    base_mem_free(&ctx->base, st->region.handle, 32);
    st->region.handle = 0;
    cframe_thread_storage *storage = st->thread_storage;
    st->thread_storage = nullptr;
    if (storage)
        cctx_thread_storage_release(storage);
    // The chunk leaves the list before its record is freed, as the link lies inside the record.
    // Its memory goes back first for the same reason: handle, size and context are read from the
    // record. A zero handle means there is no memory to free. The shift turns bytes into 4 KiB
    // pages.
    while (st->chunk_cache.first) {
        cframe_chunk *chunk = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(&st->chunk_cache), cframe_chunk, link);
        if (chunk->handle)
            base_mem_free(&chunk->ctx->base, chunk->handle, chunk->size >> 12);
        cmem_pool_free(chunk);
    }
    st->chunk_cache.first = st->chunk_cache.last = nullptr;
    st->chunk_count = 0;
}

// Allocates the zero block and the tables between two chunk marks, then syncs that span to the
// GPU. Once ok turns false the remaining steps are skipped and control falls to the cleanup at the
// end.
static int cframep_sample_positions_init(cctx_context *ctx)
{
    if (cframep_inject(14))
        return 0;
    cframe_cctx_state *st = &ctx->frame;
    if (cmem_linear_gpu_init(&st->tables, ctx, 12, 0xF00000F) != 0)
        return 0;
    st->table_chunks[0] = cmem_linear_gpu_chunk_begin(&st->tables);
    bool ok = st->table_chunks[0] != nullptr;
    const uint32_t n = CFRAMEP_ZERO_BLOCK_UNIT;
    if (ok && n) { /* without a unit there is no zero block */
        // The last argument is the alignment as a power of two: 4096 gives 12, for a block of 8192
        // bytes. The tables below pass 6, for 64 bytes.
        ok = cmem_linear_gpu_alloc(&st->tables, &st->zero_block, 2ull * n, (uint32_t)__builtin_ctz(n)) == 0;
        if (ok)
            memset(reinterpret_cast<void *>((uintptr_t)st->zero_block.gpu_va), 0, 2ull * n);
    }
    for (uint32_t o = 0; ok && o < CFRAME_SAMPLE_ORIENTATIONS; ++o) {
        for (uint32_t p = 0; ok && p < CFRAME_SAMPLE_PATTERNS; ++p) {
            cmem_hmem_handle table;
            ok = cmem_linear_gpu_alloc(&st->tables, &table, CFRAME_SAMPLE_TABLE_WORDS * 4, 6) == 0;
            if (!ok)
                break;
            /* GPU linear memory is mapped at its GPU address. */
            cframe_sample_table_words(o, p, reinterpret_cast<uint32_t *>((uintptr_t)table.gpu_va));
            st->sample_tables[o * CFRAME_SAMPLE_PATTERNS + p] = table.gpu_va;
        }
    }
    if (ok) {
        // Taken after the last write, so that the sync from the first chunk to this one covers the
        // zero block and every table.
        st->table_chunks[1] = cmem_linear_gpu_chunk_begin(&st->tables);
        ok = st->table_chunks[1] != nullptr;
    }
    if (ok) {
        cmem_linear_chunk_sync_to_gpu(st->table_chunks[0], st->table_chunks[1]);
        return 1;
    }
    cmem_linear_gpu_term(&st->tables); /* takes the chunks with it */
    // Clearing the fields leaves no stale chunk pointer or GPU address to the memory just
    // released.
    memset(st->table_chunks, 0, sizeof(st->table_chunks));
    memset(st->sample_tables, 0, sizeof(st->sample_tables));
    memset(&st->zero_block, 0, sizeof(st->zero_block));
    return 0;
}

static void cframep_sample_positions_term(cctx_context *ctx)
{
    cframe_cctx_state *st = &ctx->frame;
    cmem_linear_gpu_chunk_release(st->table_chunks[0]);
    cmem_linear_gpu_chunk_release(st->table_chunks[1]);
    cmem_linear_gpu_term(&st->tables);
    memset(st->table_chunks, 0, sizeof(st->table_chunks));
    memset(st->sample_tables, 0, sizeof(st->sample_tables));
}

static int cframep_program_cache_init(cctx_context *ctx)
{
    if (cframep_inject(15)) {
        ctx->frame.integer_position = 1; /* set whether or not the row succeeds */
        return 0;
    }
    return cframe_program_store_init(ctx);
}

static void cframep_program_cache_term(cctx_context *ctx)
{
    cframe_program_store_term(ctx);
}

// Runs when the last reference goes. It frees nothing, since the count is embedded in the context,
// and just wakes the waiter in cframep_quiesce_term.
static void cframep_quiesce_destroy(cutils_refcount *ref)
{
    osup_sync_object_set_and_broadcast(&CUTILS_CONTAINER_OF(ref, cframe_quiesce, ref)->idle);
}

static int cframep_quiesce_init(cctx_context *ctx)
{
    if (cframep_inject(16))
        return 0;
    cutils_refcount_init(&ctx->frame.quiesce.ref, cframep_quiesce_destroy);
    return osup_sync_object_init(&ctx->frame.quiesce.idle) == 0;
}

// Drops the reference held since init, then waits for the others. With two frames still retained,
// the second of their releases sets idle; with none, the release here sets it and the wait ends at
// once.
static void cframep_quiesce_term(cctx_context *ctx)
{
    cframe_quiesce *q = &ctx->frame.quiesce;
    cutils_refcount_release(&q->ref);
    // The timeout is 300 seconds. Running out does not abandon the wait, so a retain without its
    // release blocks teardown for good.
    if (osup_sync_object_timedwait(&q->idle, CFRAMEP_QUIESCE_TIMEOUT_NS) != 0)
        osup_sync_object_wait(&q->idle);
    osup_sync_object_term(&q->idle);
}

// The numbers given to cframep_inject are positions in this table counted from 1, so moving or
// inserting a row means renumbering. Quiesce stands last so that a teardown in reverse order waits
// for frames before it frees what they use.
static const cctx_step cframep_steps[] = {
    { cframep_heap_init, cframep_heap_term },
    { cframep_pool64_init, cframep_pool64_term },
    { cframep_gpu_heap_init, cframep_gpu_heap_term },
    { cframep_pool24b_init, cframep_pool24b_term },
    { cframep_tagged_init, cframep_tagged_term },
    { cframep_pool48_init, cframep_pool48_term },
    { cframep_pool24a_init, cframep_pool24a_term },
    { cframep_storage_mutex_init, cframep_storage_mutex_term },
    { cframep_throttle_all_init, cframep_throttle_all_term },
    { cframep_throttle_large_init, cframep_throttle_large_term },
    { cframep_chunk_mutex_init, cframep_chunk_mutex_term },
    { cframep_core_mask_init, cframep_core_mask_term },
    { cframep_region_init, cframep_region_term },
    { cframep_sample_positions_init, cframep_sample_positions_term },
    { cframep_program_cache_init, cframep_program_cache_term },
    { cframep_quiesce_init, cframep_quiesce_term },
};
static_assert(ARRAY_SIZE(cframep_steps) == 16, "the frame module has sixteen rows");

int cframe_cctx_init(cctx_context *ctx)
{
    // Zeroing first leaves ready at 0 on the early return and on a failed row, which makes a later
    // cframe_cctx_term do nothing.
    memset(&ctx->frame, 0, sizeof(ctx->frame));
    if (!(ctx->flags & 3)) /* a Vulkan-only context has no frame state */
        return 1;
    if (!cctx_run_init_steps(ctx, cframep_steps, ARRAY_SIZE(cframep_steps)))
        return 0;
    ctx->frame.null_chunk.ctx = ctx;
    ctx->frame.ready = 1;
    return 1;
}

// Safe to call when init failed or set up no frame state, and a second call returns at once
// because ready is cleared at the end.
void cframe_cctx_term(cctx_context *ctx)
{
    if (!ctx->frame.ready)
        return;
    cctx_run_term_steps(ctx, cframep_steps, ARRAY_SIZE(cframep_steps));
    ctx->frame.ready = 0;
}

// Keeps teardown waiting until a matching cframe_cctx_release. It needs a context whose rows have
// run, as the count is otherwise just zeroed memory.
void cframe_cctx_retain(cctx_context *ctx)
{
    cutils_refcount_retain(&ctx->frame.quiesce.ref);
}

void cframe_cctx_release(cctx_context *ctx)
{
    cutils_refcount_release(&ctx->frame.quiesce.ref);
}

// This and the two getters below return addresses inside the context, so the result is not null
// even when no rows ran and the allocator is not set up.
cmem_heap *cframe_cctx_get_heap(cctx_context *ctx)
{
    return &ctx->frame.heap;
}

cmem_pool *cframe_cctx_get_small_pool(cctx_context *ctx)
{
    return &ctx->frame.small_pool;
}

cmem_tagged_heap *cframe_cctx_get_tagged_heap(cctx_context *ctx)
{
    return &ctx->frame.tagged_heap;
}
