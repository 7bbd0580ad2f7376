/* The memory base allocator: providers that obtain backing memory from malloc
 * or the kernel, backing blocks handed to the allocator cores through their
 * sources, idle blocks kept in bins for reuse, committed memory given back
 * lazily, shared CPU mappings kept while idle, and aliases. One mutex guards
 * everything of one context; every operation that takes it ends with the
 * wake rule of the purge thread.
 *
 * Giving memory back takes blocks and mappings out of the books under the
 * mutex and makes the system calls (unmap, decommit, free) after releasing
 * it, so an acquire never waits for another block's give-back. A block
 * being decommitted stays with its owner, whose operations on it wait for
 * that one call; an idle block being freed is out of every list. */
#include "memory/src/zuno_cmem_priv.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "osu/zuno_osu.h"

/* ---- Provider operations per kind ---------------------------------------- */

struct cmemp_provider_ops {
    // Takes the wanted reserve from block->reserve and the wanted commit from *committed. On
    // success it fills in handle, base and the sizes really obtained, which may be larger than
    // asked; on failure the block is left as it was.
    int (*allocate)(cctx_context *ctx, cmem_block *block, uint64_t *committed, uint32_t flags);
    // Works in both directions: *size is the total to keep committed, not an increment, and comes
    // back as what the provider really holds. It leaves block->committed alone, so the caller
    // books the result with cmembp_set_committed.
    int (*commit)(cctx_context *ctx, cmem_block *block, uint64_t *size);
    void (*query_committed)(cctx_context *ctx, cmem_block *block, uint64_t *size);
    // Runs from cmembp_settle with the mutex released, and just for the counted kinds; an imported
    // block loses its record but never reaches this call.
    void (*free)(cctx_context *ctx, cmem_block *block);
    // map->offset and map->size carry the wanted range in and the range really mapped out. The
    // result may be wider than asked but must still contain the request.
    int (*map)(cctx_context *ctx, cmem_block *block, cmem_block_map *map);
    // Called with the mutex released, while the in_flight count or the retired state of the block
    // keeps its handle valid.
    void (*unmap)(cctx_context *ctx, cmem_block_map *map);
    void (*sync)(cctx_context *ctx, cmem_block_map *map, void *cpu, uint64_t length, int to_gpu);
    // cmem_source_create hands this to a source whose provider has CMEM_FLAG_ALIGNED; other
    // sources get 0.
    uint8_t map_align;
};

// Rounds bytes up to whole 4096-byte pages: 0 gives 0, 1 gives 1, 4096 gives 1 and 4097 gives 2.
// The providers pass page counts to the kernel, so sizes in the books are these counts times 4096.
static uint64_t cmemp_pages(uint64_t bytes)
{
    /* Sizes within a page of 2^64 overflow to 2^52 pages. */
    if (bytes > UINT64_MAX - 4095)
        return (uint64_t)1 << 52;
    return (bytes + 4095) / 4096;
}

/* Host memory: one malloc per block, mapped as it is. */
static int cmemp_host_allocate(cctx_context *, cmem_block *block, uint64_t *committed, uint32_t)
{
    // A reserve that does not fit size_t counts as out of memory; without the comparison a 32-bit
    // build would cut the size short and return a block smaller than its record says.
    void *p = (size_t)block->reserve == block->reserve ? malloc((size_t)block->reserve) : nullptr;
    if (!p)
        return CMEM_STATUS_NO_MEMORY;
    block->base = (uint64_t)(uintptr_t)p;
    block->handle = block->base;
    // malloc memory has no partly committed form, so the whole reserve counts as committed
    // whatever the caller asked for.
    block->committed = block->reserve;
    *committed = block->reserve;
    return 0;
}

// Nothing can be committed or decommitted piecewise here, so the answer is the full reserve for a
// grow and for a trim alike. A trim of a host block therefore leaves its committed size unchanged.
static int cmemp_host_commit(cctx_context *, cmem_block *block, uint64_t *size)
{
    *size = block->reserve;
    return 0;
}

static void cmemp_host_query(cctx_context *, cmem_block *block, uint64_t *size)
{
    *size = block->reserve;
}

static void cmemp_host_free(cctx_context *, cmem_block *block)
{
    free((void *)(uintptr_t)block->base);
}

// Replaces the requested range with the whole block, so one mapping serves each later request on
// that block. The direct GPU kind shares this function because its base address is used by the CPU
// as it stands.
static int cmemp_host_map(cctx_context *, cmem_block *block, cmem_block_map *map)
{
    map->cpu = (uint8_t *)(uintptr_t)block->base;
    map->offset = 0;
    map->size = block->reserve;
    return 0;
}

static void cmemp_nop_unmap(cctx_context *, cmem_block_map *) {}
static void cmemp_nop_sync(cctx_context *, cmem_block_map *, void *, uint64_t, int) {}

/* GPU memory through the kernel. */
static int cmemp_gpu_allocate(cctx_context *ctx, cmem_block *block, uint64_t *committed,
                              uint32_t flags)
{
    uint64_t pages = cmemp_pages(block->reserve);
    uint64_t commit_pages = cmemp_pages(*committed);
    // Growth step for commit-on-demand memory, in pages: a 256th of the reserve but at least 32. A
    // 64 MiB reserve is 16384 pages and gives 64; a 16 MiB reserve gives 16, raised to 32. Other
    // memory passes 0.
    uint64_t extent = 0;
    if (flags & CMEM_FLAG_COMMIT_ON_DEMAND)
        extent = pages / 256 > 32 ? pages / 256 : 32;
    /* Bit 16 means "map on demand" to the memory module but asks the kernel
     * for an external-descriptor allocation, which this system cannot make:
     * it stays in the provider key and is not sent. */
    base_mem_handle handle = base_mem_alloc(cmemp_base_ctx(ctx), pages, commit_pages, extent,
                                            flags & CMEM_FLAGS_KERNEL_MASK & ~CMEM_FLAG_NO_SAME_VA);
    if (!handle)
        return CMEM_STATUS_ALLOC_FAILED;
    block->handle = handle;
    // The low 12 bits of a handle are not address bits (CMEMP_HANDLE_COHERENT is tested on the
    // handle itself), so the address is the handle with them cleared. Kernel calls need the full
    // handle, which is why both are kept.
    block->base = handle & ~(uint64_t)0xFFF;
    // The rounded size replaces the requested one. Binning, reuse and the page count given back in
    // cmemp_gpu_free all rest on this value.
    block->reserve = pages * 4096;
    block->committed = commit_pages * 4096;
    *committed = block->committed;
    return 0;
}

static int cmemp_gpu_commit(cctx_context *ctx, cmem_block *block, uint64_t *size)
{
    uint64_t pages = cmemp_pages(*size);
    int r = base_mem_commit(cmemp_base_ctx(ctx), block->handle, pages);
    // The kernel layer's -2 is reported as an allocation failure, other non-zero results as a
    // general one. *size is rewritten on success alone: a request for 5000 bytes comes back as
    // 8192.
    if (r == -2)
        return CMEM_STATUS_ALLOC_FAILED;
    if (r != 0)
        return CMEM_STATUS_FAILURE;
    *size = pages * 4096;
    return 0;
}

static void cmemp_gpu_query(cctx_context *ctx, cmem_block *block, uint64_t *size)
{
    uint64_t pages = 0;
    // A failed query reads as nothing committed. For a commit-on-demand block being released, that
    // means it is destroyed instead of going back to a bin.
    if (base_mem_query_commit(cmemp_base_ctx(ctx), block->handle, &pages) != 0)
        pages = 0;
    *size = pages * 4096;
}

static void cmemp_gpu_free(cctx_context *ctx, cmem_block *block)
{
    base_mem_free(cmemp_base_ctx(ctx), block->handle, cmemp_pages(block->reserve));
}

static int cmemp_mapped_map(cctx_context *ctx, cmem_block *block, cmem_block_map *map)
{
    // Widens the range to page borders. Offset 5000 with size 32768 starts at page 1, has 904
    // bytes before it in that page and needs 9 pages, so the mapping covers 4096 to 40960 and
    // still holds the requested end at 37768.
    uint64_t first = map->offset / 4096;
    uint64_t pages = cmemp_pages(map->size + map->offset % 4096);
    void *cpu = base_mem_map_cpu(cmemp_base_ctx(ctx), block->handle, first, pages);
    if (!cpu)
        return CMEM_STATUS_NO_MEMORY;
    map->cpu = (uint8_t *)cpu;
    map->offset = first * 4096;
    map->size = pages * 4096;
    return 0;
}

static void cmemp_mapped_unmap(cctx_context *ctx, cmem_block_map *map)
{
    // map->size is already whole pages after cmemp_mapped_map, so this is the page count that was
    // mapped. The handle is read through map->block, so the block record must outlive its
    // mappings.
    base_mem_unmap_cpu(cmemp_base_ctx(ctx), map->block->handle, map->cpu, cmemp_pages(map->size));
}

static void cmemp_gpu_sync(cctx_context *ctx, cmem_block_map *map, void *cpu, uint64_t length,
                           int to_gpu)
{
    // Coherent memory needs no cache maintenance, so both directions end here.
    if (map->block->handle & CMEMP_HANDLE_COHERENT)
        return;
    if (to_gpu)
        base_mem_sync_to_gpu(cmemp_base_ctx(ctx), map->block->handle, cpu, length);
    else
        base_mem_sync_to_cpu(cmemp_base_ctx(ctx), map->block->handle, cpu, length);
}

static const cmemp_provider_ops cmemp_ops_host = {
    cmemp_host_allocate, cmemp_host_commit, cmemp_host_query, cmemp_host_free,
    cmemp_host_map,      cmemp_nop_unmap,   cmemp_nop_sync,   0,
};
// GPU memory the CPU reaches at its base address: mapping costs no kernel call and there is
// nothing to unmap, but the caches still need syncing.
static const cmemp_provider_ops cmemp_ops_direct = {
    cmemp_gpu_allocate, cmemp_gpu_commit, cmemp_gpu_query, cmemp_gpu_free,
    cmemp_host_map,     cmemp_nop_unmap,  cmemp_gpu_sync,  6,
};
// GPU memory with a separate kernel mapping for each CPU range, so these mappings are worth
// keeping while idle. Imported memory uses this table too.
static const cmemp_provider_ops cmemp_ops_mapped = {
    cmemp_gpu_allocate, cmemp_gpu_commit,   cmemp_gpu_query, cmemp_gpu_free,
    cmemp_mapped_map,   cmemp_mapped_unmap, cmemp_gpu_sync,  6,
};

static const cmemp_provider_ops *cmemp_ops(uint32_t kind)
{
    switch (kind) {
    case CMEM_KIND_HOST:
        return &cmemp_ops_host;
    case CMEM_KIND_DEVICE_DIRECT:
        return &cmemp_ops_direct;
    case CMEM_KIND_DEVICE_MAPPED:
    case CMEM_KIND_IMPORT:
        return &cmemp_ops_mapped;
    default:
        /* An unknown kind is a programming error. */
        abort();
    }
}

uint8_t cmemp_kind_map_align(uint32_t kind)
{
    return cmemp_ops(kind)->map_align;
}

base_context *cmemp_base_ctx(cctx_context *ctx)
{
    return &ctx->base;
}

// Without a context there is no channel; the callers test for null and skip the accounting.
cmem_histogram *cmemp_ctx_channel(cctx_context *ctx, cmem_flags flags)
{
    return ctx ? ctx->channels[cmem_flags_channel(flags)] : nullptr;
}

// Tells the memory this allocator obtained itself from imported memory. Imported blocks stay out
// of committed_bytes and the channels, are not given back by the purge passes, and are never
// handed to a provider's free.
static bool cmemp_kind_counted(uint32_t kind)
{
    return kind <= CMEM_KIND_DEVICE_MAPPED;
}

// When set, called with the mutex released, right before a decommit and right before an idle block
// is unmapped and freed.
void (*cmemp_give_back_hook)(const cmem_block *block);

/* ---- Bookkeeping records: malloc, a size word, charged to channel 0 ---- */

static void *cmembp_record_alloc(cmem_base_allocator *ba, size_t size)
{
    uint64_t *p = (uint64_t *)malloc(size + sizeof(uint64_t));
    if (!p)
        return nullptr;
    // The size word in front lets cmembp_record_free subtract exactly what was added here. A
    // 24-byte record takes 32 bytes from malloc but charges the channel 24.
    p[0] = size;
    // New records rely on starting at zero: no owner, no references, no aliases, nothing
    // reclaimable and unlinked list items.
    memset(p + 1, 0, size);
    if (cmem_histogram *ch = cmemp_ctx_channel(ba->ctx, CMEM_CHANNEL(0)))
        cmem_histogram_add(ch, size);
    return p + 1;
}

static void cmembp_record_free(cmem_base_allocator *ba, void *record)
{
    if (!record)
        return;
    uint64_t *p = (uint64_t *)record - 1;
    if (cmem_histogram *ch = cmemp_ctx_channel(ba->ctx, CMEM_CHANNEL(0)))
        cmem_histogram_sub(ch, p[0]);
    free(p);
}

/* ---- Books ---------------------------------------------------------------- */

static void cmembp_lock(cmem_base_allocator *ba)
{
    pthread_mutex_lock(&ba->mutex);
}

/* The wake rule, then unlock. */
static void cmembp_wake(cmem_base_allocator *ba)
{
    // wake_posted allows one outstanding post at a time, so a thousand releases before the next
    // pass still raise the semaphore once. The purge thread clears it at the start of its pass.
    if ((ba->reclaimable_bytes || ba->idle_mapped_bytes) && ba->running && !ba->wake_posted) {
        ba->wake_posted = 1;
        osup_sem_post(&ba->sem);
    }
}

static void cmembp_settle(cmem_base_allocator *ba);

/* Runs the give-back work queued under the mutex, the wake rule, then
 * unlocks. */
static void cmembp_unlock(cmem_base_allocator *ba)
{
    // Comes before the wake rule because settling can make bytes reclaimable again through a
    // recount. It may also drop the mutex for a while, so state read earlier under this lock may
    // have changed once it returns.
    cmembp_settle(ba);
    cmembp_wake(ba);
    pthread_mutex_unlock(&ba->mutex);
}

/* Waits out a decommit of `block` that runs outside the mutex. Work still
 * queued is the caller's own (queued under this hold of the mutex): run it. */
static void cmembp_wait_trim(cmem_base_allocator *ba, cmem_block *block)
{
    // Both branches release the mutex, hence the loop tests the flag again. Callers must read the
    // block's sizes after this returns, since the trim may have lowered committed.
    while (block->trimming) {
        if (ba->trims.first)
            cmembp_settle(ba);
        else
            pthread_cond_wait(&ba->settled, &ba->mutex);
    }
}

// A block is on the reclaimable list exactly while its amount is not zero. Changing from 8192 to
// 4096 lowers the total but keeps the block's place in the list; going from 0 to an amount puts it
// at the back, so the front is the oldest.
static void cmembp_set_reclaimable(cmem_base_allocator *ba, cmem_block *block, uint64_t amount)
{
    if (amount == block->reclaimable)
        return;
    ba->reclaimable_bytes -= block->reclaimable;
    ba->reclaimable_bytes += amount;
    if (!block->reclaimable)
        cutils_dlist_push_back(&ba->reclaimable, &block->reclaim_link);
    else if (!amount)
        cutils_dlist_remove(&ba->reclaimable, &block->reclaim_link);
    block->reclaimable = amount;
}

/* committed - in-use for an owned block without aliases whose owner does
 * not commit on demand; the whole committed size for an idle block. */
static void cmembp_update_reclaimable(cmem_base_allocator *ba, cmem_block *block)
{
    uint64_t amount = 0;
    if (block->trimming) {
        /* Being decommitted: the settling thread counts it again once the
         * decommit is done, as if this change came after it. */
        block->recount = 1;
        return;
    }
    if (block->owner) {
        // Example: 64 KiB committed and 20 KiB in use make 44 KiB reclaimable. With an alias the
        // amount is 0, because the alias still refers to the block's pages and a decommit could
        // take them away beneath it.
        if (block->kind <= 3 && !block->alias_count &&
            !(block->owner->flags & CMEM_FLAG_COMMIT_ON_DEMAND) && block->committed > block->in_use)
            amount = block->committed - block->in_use;
    } else if (cmemp_kind_counted(block->kind)) {
        // An idle imported block keeps an amount of 0, so no give-back pass picks it up and it
        // stays in its provider's bin.
        amount = block->committed;
    }
    cmembp_set_reclaimable(ba, block, amount);
}

/* Committed size changes: the books and the owner's channel follow. */
static void cmembp_set_committed(cmem_base_allocator *ba, cmem_block *block, uint64_t committed)
{
    // Every later change of a counted block's committed size has to pass here, or committed_bytes
    // and the channel drift from the block. The channel sees a removal of the old size and an
    // addition of the new one; an idle block has no owner and touches just the total.
    if (committed == block->committed)
        return;
    if (cmemp_kind_counted(block->kind)) {
        ba->committed_bytes -= block->committed;
        ba->committed_bytes += committed;
        if (block->owner && block->owner->channel) {
            cmem_histogram_sub(block->owner->channel, block->committed);
            cmem_histogram_add(block->owner->channel, committed);
        }
    }
    block->committed = committed;
}

// Order 12 and below use bin 0, order 13 bin 1, order 15 bin 3, and orders beyond the table share
// the last bin. A block's order must not change while it is binned, because removal computes the
// bin from it again.
static uint32_t cmembp_bin(uint8_t order)
{
    uint32_t b = order > 12 ? order - 12u : 0u;
    return b < CMEM_PROVIDER_BINS ? b : CMEM_PROVIDER_BINS - 1;
}

static void cmembp_bin_insert(cmem_provider *provider, cmem_block *block)
{
    cutils_dlist *bin = &provider->bins[cmembp_bin(block->order)];
    // Keeps the bin in ascending reserve order, which lets cmem_block_acquire stop at the first
    // block that is too large. A block goes in front of others of equal size, so the one released
    // last is reused first.
    for (cutils_dlist_item *it = bin->first; it; it = it->next) {
        cmem_block *other = CUTILS_CONTAINER_OF(it, cmem_block, bin_link);
        if (other->reserve >= block->reserve) {
            cutils_dlist_insert_before(bin, &block->bin_link, it);
            return;
        }
    }
    cutils_dlist_push_back(bin, &block->bin_link);
}

static void cmembp_bin_remove(cmem_block *block)
{
    cutils_dlist_remove(&block->provider->bins[cmembp_bin(block->order)], &block->bin_link);
}

/* ---- Block mappings ------------------------------------------------------- */

/* Takes a mapping out of its block and the books; it is unmapped once the
 * mutex is released. */
static void cmembp_map_retire(cmem_base_allocator *ba, cmem_block_map *map)
{
    // Does not touch the idle list: a mapping on it must first go through cmembp_map_unbook_idle.
    // The same link then serves the gone_maps queue, so it has to leave the block's list before
    // being queued.
    cutils_dlist_remove(&map->block->maps, &map->link);
    ba->mapped_bytes -= map->size;
    cutils_dlist_push_back(&ba->gone_maps, &map->link);
}

static void cmembp_map_unbook_idle(cmem_base_allocator *ba, cmem_block_map *map)
{
    // A mapping without references is on the idle list and counted in idle_mapped_bytes; one with
    // references is neither.
    if (!map->refs) {
        cutils_dlist_remove(&ba->idle_maps, &map->idle_link);
        ba->idle_mapped_bytes -= map->size;
    }
}

static void cmembp_map_destroy(cmem_base_allocator *ba, cmem_block_map *map)
{
    cmembp_map_unbook_idle(ba, map);
    cmembp_map_retire(ba, map);
}

// Clears any remaining references, which cmembp_release uses when a block loses its owner with
// mappings still held. Adding at the back makes cmembp_drop_idle_maps take the longest idle ones
// first.
static void cmembp_map_make_idle(cmem_base_allocator *ba, cmem_block_map *map)
{
    map->refs = 0;
    cutils_dlist_push_back(&ba->idle_maps, &map->idle_link);
    ba->idle_mapped_bytes += map->size;
}

static void cmembp_drop_idle_maps(cmem_base_allocator *ba, uint64_t budget)
{
    uint64_t sum = 0;
    // Mappings are dropped whole, so the budget can be overshot: with idle mappings of 32 KiB and
    // 64 KiB and a budget of 40 KiB, both go. UINT64_MAX empties the list.
    while (sum < budget && ba->idle_maps.first) {
        cmem_block_map *map = CUTILS_CONTAINER_OF(ba->idle_maps.first, cmem_block_map, idle_link);
        sum += map->size;
        cmembp_map_destroy(ba, map);
    }
}

/* ---- Blocks ----------------------------------------------------------------- */

static void cmembp_alias_destroy(cmem_base_allocator *ba, cmem_alias *alias);

/* Destroys an idle block, its mappings and the aliases that use it: out of
 * the books now, unmapped and freed once the mutex is released. */
static void cmembp_block_destroy(cmem_base_allocator *ba, cmem_block *block)
{
    // Taken off the reclaimable list before the wait below, which releases the mutex; otherwise
    // another give-back pass could pick the same block meanwhile.
    cmembp_set_reclaimable(ba, block, 0);
    /* Another thread's unmaps of its mappings end before it is freed. */
    while (block->in_flight)
        pthread_cond_wait(&ba->settled, &ba->mutex);
    // The mappings leave the totals but stay on the block's own list, because cmembp_settle walks
    // that list to unmap them just before it frees the block.
    for (cutils_dlist_item *it = block->maps.first; it; it = it->next) {
        cmem_block_map *map = CUTILS_CONTAINER_OF(it, cmem_block_map, link);
        cmembp_map_unbook_idle(ba, map);
        ba->mapped_bytes -= map->size;
    }
    // An alias may name the block more than once, so the inner loop stops after the first match:
    // by then the alias and its items are freed. The next link is read beforehand for the same
    // reason.
    for (cutils_dlist_item *it = ba->aliases.first; it;) {
        cmem_alias *alias = CUTILS_CONTAINER_OF(it, cmem_alias, link);
        it = it->next;
        for (uint32_t i = 0; i < alias->count; ++i) {
            if (alias->items[i].block == block) {
                cmembp_alias_destroy(ba, alias);
                break;
            }
        }
    }
    // Needed a second time: destroying an alias recounts its blocks, and this one, now without an
    // owner, would be put back on the reclaimable list.
    cmembp_set_reclaimable(ba, block, 0);
    if (cmemp_kind_counted(block->kind))
        ba->committed_bytes -= block->committed;
    cutils_dlist_remove(&ba->blocks, &block->all_link);
    cutils_dlist_push_back(&ba->gone_blocks, &block->all_link);
}

/* Queues up to `budget` reclaimable bytes, oldest first: idle blocks to
 * free, owned blocks to decommit down to their use. */
static void cmembp_give_back(cmem_base_allocator *ba, uint64_t budget)
{
    uint64_t sum = 0;
    for (cutils_dlist_item *it = ba->reclaimable.first; it && sum < budget;) {
        cmem_block *block = CUTILS_CONTAINER_OF(it, cmem_block, reclaim_link);
        // The next item is read first because both an idle and an owned block leave this list
        // below.
        it = it->next;
        if (block->in_flight)
            continue; /* its unmaps still run elsewhere: a later pass takes it */
        // The whole amount of a block is taken, so the last one can exceed the budget.
        sum += block->reclaimable;
        if (!block->owner) {
            cmembp_bin_remove(block);
            cmembp_block_destroy(ba, block);
            continue;
        }
        // Must come before the block is queued: reclaim_link is shared by the reclaimable list and
        // the trims queue, and this call unlinks it from the first. Setting trimming afterwards
        // makes the owner's later operations wait and turns recounts into a note for the settling
        // thread.
        cmembp_set_reclaimable(ba, block, 0);
        block->trimming = 1;
        cutils_dlist_push_back(&ba->trims, &block->reclaim_link);
    }
}

static void cmembp_take(cutils_dlist *from, cutils_dlist *to)
{
    *to = *from;
    // The items keep their links and just the heads move. Work queued by others while the mutex is
    // released then starts a fresh list, which the loop in cmembp_settle picks up on its next
    // round.
    from->first = from->last = nullptr;
}

/* Runs the queued give-back work with the mutex released: unmaps and
 * decommits first (their blocks stay alive until the mutex is retaken),
 * then frees the idle blocks, which no list reaches any more. */
static void cmembp_settle(cmem_base_allocator *ba)
{
    while (ba->gone_maps.first || ba->trims.first || ba->gone_blocks.first) {
        cutils_dlist maps, trims, blocks;
        cmembp_take(&ba->gone_maps, &maps);
        cmembp_take(&ba->trims, &trims);
        cmembp_take(&ba->gone_blocks, &blocks);
        // The count keeps these blocks alive while the mutex is released: cmembp_block_destroy
        // waits for it to reach 0 and cmembp_give_back skips such blocks.
        for (cutils_dlist_item *it = maps.first; it; it = it->next)
            CUTILS_CONTAINER_OF(it, cmem_block_map, link)->block->in_flight++;
        for (cutils_dlist_item *it = trims.first; it; it = it->next)
            CUTILS_CONTAINER_OF(it, cmem_block, reclaim_link)->in_flight++;
        pthread_mutex_unlock(&ba->mutex);

        for (cutils_dlist_item *it = maps.first; it; it = it->next) {
            cmem_block_map *map = CUTILS_CONTAINER_OF(it, cmem_block_map, link);
            cmemp_ops(map->block->kind)->unmap(ba->ctx, map);
        }
        for (cutils_dlist_item *it = trims.first; it; it = it->next) {
            cmem_block *block = CUTILS_CONTAINER_OF(it, cmem_block, reclaim_link);
            if (cmemp_give_back_hook)
                cmemp_give_back_hook(block);
            /* The owner waits for this call, so in_use holds still. */
            uint64_t size = block->in_use;
            // UINT64_MAX marks a failed decommit, after which the recorded committed size stays.
            // The result waits in the block because the books may change only under the mutex.
            block->trimmed_to =
                cmemp_ops(block->kind)->commit(ba->ctx, block, &size) == 0 ? size : UINT64_MAX;
        }

        pthread_mutex_lock(&ba->mutex);
        for (cutils_dlist_item *it = maps.first; it;) {
            cmem_block_map *map = CUTILS_CONTAINER_OF(it, cmem_block_map, link);
            it = it->next;
            map->block->in_flight--;
            cmembp_record_free(ba, map);
        }
        for (cutils_dlist_item *it = trims.first; it;) {
            cmem_block *block = CUTILS_CONTAINER_OF(it, cmem_block, reclaim_link);
            it = it->next;
            // The link is free again once the trims list has been walked past it, and a recount
            // below may put it back on the reclaimable list.
            block->reclaim_link.next = block->reclaim_link.prev = nullptr;
            if (block->trimmed_to != UINT64_MAX)
                cmembp_set_committed(ba, block, block->trimmed_to);
            // Cleared before the recount, since cmembp_update_reclaimable would otherwise just set
            // recount again and return.
            block->trimming = 0;
            block->in_flight--;
            /* A trim takes its amount off the books for good, whatever the
             * provider kept committed (host memory keeps it all): counting
             * it again from the committed size would hand the same tail to
             * every later pass. Only a change made during the trim counts
             * the block again. */
            if (block->recount) {
                block->recount = 0;
                cmembp_update_reclaimable(ba, block);
            }
        }
        // Blocks wait for this second unlocked stretch because mappings from the same batch may
        // belong to them: their unmaps read the block's handle and their in_flight is lowered
        // above.
        if (blocks.first) {
            pthread_mutex_unlock(&ba->mutex);
            for (cutils_dlist_item *it = blocks.first; it;) {
                cmem_block *block = CUTILS_CONTAINER_OF(it, cmem_block, all_link);
                it = it->next;
                if (cmemp_give_back_hook)
                    cmemp_give_back_hook(block);
                const cmemp_provider_ops *ops = cmemp_ops(block->kind);
                for (cutils_dlist_item *m = block->maps.first; m;) {
                    cmem_block_map *map = CUTILS_CONTAINER_OF(m, cmem_block_map, link);
                    m = m->next;
                    ops->unmap(ba->ctx, map);
                    cmembp_record_free(ba, map);
                }
                if (cmemp_kind_counted(block->kind))
                    ops->free(ba->ctx, block);
                cmembp_record_free(ba, block);
            }
            pthread_mutex_lock(&ba->mutex);
        }
        // Serves both kinds of waiter, those waiting for trimming to end and those waiting for
        // in_flight to reach 0. Each tests its own condition again.
        pthread_cond_broadcast(&ba->settled);
    }
}

// Creates a block and enters it in the books, or returns null. The caller holds the mutex, but a
// retry settles and so may release it in between; the caller sets the owner afterwards.
static cmem_block *cmembp_block_new(cmem_provider *provider, uint64_t committed,
                                    uint64_t reserve)
{
    cmem_base_allocator *ba = provider->ba;
    cmem_block *block = (cmem_block *)cmembp_record_alloc(ba, sizeof(cmem_block));
    if (!block)
        return nullptr;
    const cmemp_provider_ops *ops = cmemp_ops(provider->kind);
    block->kind = provider->kind;
    block->provider = provider;
    int r = 1;
    for (int attempt = 0; attempt < 2 && r; ++attempt) {
        if (attempt) {
            /* Refused: give every cached byte back, then try once more. */
            cmembp_drop_idle_maps(ba, UINT64_MAX);
            cmembp_give_back(ba, UINT64_MAX);
            cmembp_settle(ba);
        }
        // Set again for each attempt, as the provider reads the wanted reserve from the block and
        // replaces it with the rounded one.
        block->reserve = reserve;
        block->committed = committed;
        uint64_t c = committed;
        r = ops->allocate(ba->ctx, block, &c, provider->flags);
    }
    if (r) {
        cmembp_record_free(ba, block);
        return nullptr;
    }
    if (cmemp_kind_counted(block->kind)) {
        ba->committed_bytes += block->committed;
        // Trims a little while memory grows. With 128 MiB committed and 48 MiB reclaimable, the
        // limit is 16 + 16 = 32 MiB, so (48 - 16) / 16 = 2 MiB is queued. The system calls follow
        // when the caller unlocks.
        if (ba->reclaimable_bytes >= ba->committed_bytes / 8 + 16 * CMEMP_MIB)
            cmembp_give_back(ba, (ba->reclaimable_bytes - ba->committed_bytes / 8) / 16);
    }
    // Starts with all committed bytes in use, so nothing is reclaimable until the owner resizes
    // the block down.
    block->in_use = block->committed;
    block->order = (uint8_t)cmemp_ceil_log2(block->reserve);
    cutils_dlist_push_back(&ba->blocks, &block->all_link);
    return block;
}

// Returns an idle block of the source's provider that is large enough, or a new one, and null when
// neither can be had. *committed is raised to what the block really has and is left alone on
// failure.
cmem_block *cmem_block_acquire(cmem_source *source, uint64_t *committed, uint64_t reserve)
{
    cmem_provider *provider = source->provider;
    cmem_base_allocator *ba = provider->ba;
    uint64_t c = *committed;
    cmembp_lock(ba);
    // Fresh demand puts the purge thread back to its cautious passes, so memory that may soon be
    // wanted again is not trimmed quickly.
    ba->pass = 0;
    // Also keeps the subtraction of 12 below from wrapping, as the order is then at least 12.
    if (reserve < 4096)
        reserve = 4096;
    cmem_block *found = nullptr;
    uint32_t b = cmemp_ceil_log2(reserve) - 12;
    if (b > CMEM_PROVIDER_BINS - 1)
        b = CMEM_PROVIDER_BINS - 1;
    // Ordinary kinds look in their own bin and the next larger one. For 20000 bytes the order is
    // 15, so bins 3 and 4 are searched. An imported provider has one block of any size, so all
    // bins from its own upward are tried.
    uint32_t last = provider->kind <= 3 ? b + 1 : CMEM_PROVIDER_BINS - 1;
    if (last > CMEM_PROVIDER_BINS - 1)
        last = CMEM_PROVIDER_BINS - 1;
    for (uint32_t bin = b; bin <= last && !found; ++bin) {
        for (cutils_dlist_item *it = provider->bins[bin].first; it; it = it->next) {
            cmem_block *block = CUTILS_CONTAINER_OF(it, cmem_block, bin_link);
            // A block of more than twice the wanted reserve is refused: for 64 KiB, 128 KiB still
            // fits but anything larger does not. As the bins ascend, what follows is larger still
            // and the search can end.
            if (provider->kind <= 3 && block->reserve > reserve &&
                block->reserve - reserve > reserve) {
                bin = last; /* ends the whole search */
                break;
            }
            // A block with too little committed is passed over, not grown, so reuse needs no
            // kernel call.
            if (block->reserve < reserve || block->committed < c)
                continue;
            found = block;
            break;
        }
    }
    if (found) {
        cmembp_bin_remove(found);
        found->owner = source;
        // The new owner gets the whole committed size as in use, leaving nothing to reclaim from
        // it until it resizes.
        found->in_use = found->committed;
        cmembp_set_reclaimable(ba, found, 0);
    } else if (cmemp_kind_counted(provider->kind)) {
        // An imported provider cannot make a block: when its single one is taken, the result is
        // null.
        found = cmembp_block_new(provider, c, reserve);
        if (found)
            found->owner = source;
    }
    if (found) {
        *committed = found->committed;
        if (cmemp_kind_counted(found->kind) && source->channel)
            cmem_histogram_add(source->channel, found->committed);
    }
    cmembp_unlock(ba);
    return found;
}

/* Resize under the mutex. */
static int cmembp_resize(cmem_base_allocator *ba, cmem_block *block, uint64_t *size)
{
    // Has to come first, because a running decommit is about to change committed, which decides
    // below whether the kernel is asked for more.
    cmembp_wait_trim(ba, block);
    uint64_t s = *size;
    if (s > block->committed) {
        // Neither failure changes the block; *size then tells the caller how much it can still
        // use.
        if (s > block->reserve) {
            *size = block->in_use;
            return CMEM_STATUS_FAILURE;
        }
        uint64_t c = s;
        int r = cmemp_ops(block->kind)->commit(ba->ctx, block, &c);
        if (r) {
            *size = block->in_use;
            return r;
        }
        // The provider may round up, and the block then uses the whole rounded size: asking for
        // 5000 bytes on GPU memory ends with 8192 in use.
        if (c != block->committed) {
            cmembp_set_committed(ba, block, c);
            s = c;
        }
    }
    // Shrinking makes no kernel call. From 64 KiB committed, a resize to 20 KiB just lowers in_use
    // and makes 44 KiB reclaimable; until a pass trims that tail, growing back costs nothing.
    if (s != block->in_use) {
        block->in_use = s;
        cmembp_update_reclaimable(ba, block);
    }
    *size = s;
    return 0;
}

int cmem_block_resize(cmem_source *source, cmem_block *block, uint64_t *size)
{
    cmem_base_allocator *ba = source->provider->ba;
    cmembp_lock(ba);
    int r = cmembp_resize(ba, block, size);
    cmembp_unlock(ba);
    return r;
}

// Replaces the recorded committed size with the provider's own answer, and leaves in_use and the
// reclaimable amount to the caller.
static void cmembp_refresh(cmem_base_allocator *ba, cmem_block *block, uint64_t *committed)
{
    cmembp_wait_trim(ba, block);
    uint64_t c = 0;
    cmemp_ops(block->kind)->query_committed(ba->ctx, block, &c);
    cmembp_set_committed(ba, block, c);
    *committed = c;
}

int cmem_block_refresh(cmem_source *source, cmem_block *block, uint64_t *committed)
{
    cmem_base_allocator *ba = source->provider->ba;
    cmembp_lock(ba);
    cmembp_refresh(ba, block, committed);
    cmembp_update_reclaimable(ba, block);
    cmembp_unlock(ba);
    return 0;
}

static void cmembp_release(cmem_base_allocator *ba, cmem_source *source, cmem_block *block)
{
    cmembp_wait_trim(ba, block);
    bool counted = cmemp_kind_counted(block->kind);
    // The committed size of commit-on-demand memory can move without passing through this
    // allocator, so it is read again. This happens while the owner is still set, so the channel is
    // corrected first and the subtraction below removes exactly what it holds.
    if (counted && (source->flags & CMEM_FLAG_COMMIT_ON_DEMAND)) {
        uint64_t c;
        cmembp_refresh(ba, block, &c);
        block->in_use = c;
    }
    if (counted && source->channel)
        cmem_histogram_sub(source->channel, block->committed);
    block->owner = nullptr;
    // With nothing committed there is nothing to reuse, so the block is destroyed instead of
    // binned.
    if (!block->committed) {
        cmembp_block_destroy(ba, block);
        return;
    }
    for (cutils_dlist_item *it = block->maps.first; it;) {
        cmem_block_map *map = CUTILS_CONTAINER_OF(it, cmem_block_map, link);
        it = it->next;
        // Imported mappings are not kept for reuse. Others stay with the block as idle ones, so
        // the next owner can map the same range without a kernel call.
        if (block->kind == CMEM_KIND_IMPORT)
            cmembp_map_destroy(ba, map);
        else if (map->refs)
            cmembp_map_make_idle(ba, map);
    }
    if (counted)
        block->in_use = 0;
    // Comes after the owner is cleared, so that the full committed size becomes reclaimable
    // instead of just the unused tail.
    cmembp_update_reclaimable(ba, block);
    cmembp_bin_insert(block->provider, block);
}

void cmem_block_release(cmem_source *source, cmem_block *block)
{
    cmem_base_allocator *ba = source->provider->ba;
    cmembp_lock(ba);
    cmembp_release(ba, source, block);
    cmembp_unlock(ba);
}

cmem_block_map *cmem_block_map_range(cmem_source *source, cmem_block *block, uint64_t offset,
                                     uint64_t length)
{
    cmem_base_allocator *ba = source->provider->ba;
    cmem_block_map *result = nullptr;
    uint64_t end = offset + length;
    cmembp_lock(ba);
    // A range whose end wraps past 2^64 is refused with null, before the sum is used.
    if (end < offset)
        goto out;
    // Mapping beyond the used part grows the block first, so the CPU never gets a view of memory
    // that is not committed. If that fails, no mapping is made.
    if (end > block->in_use) {
        uint64_t s = end;
        if (cmembp_resize(ba, block, &s) != 0)
            goto out;
    }
    for (cutils_dlist_item *it = block->maps.first; it; it = it->next) {
        cmem_block_map *map = CUTILS_CONTAINER_OF(it, cmem_block_map, link);
        // The list runs from the highest end to the lowest, so the first mapping that ends before
        // the request proves that no later one can contain it.
        if (map->offset + map->size < end)
            break;
        if (map->offset <= offset) {
            // A count rising from 0 means the mapping was idle, so it leaves the idle list before
            // being shared again.
            if (!map->refs++) {
                cutils_dlist_remove(&ba->idle_maps, &map->idle_link);
                ba->idle_mapped_bytes -= map->size;
            }
            result = map;
            goto out;
        }
    }
    {
        cmem_block_map *map = (cmem_block_map *)cmembp_record_alloc(ba, sizeof(cmem_block_map));
        if (!map)
            goto out;
        // Small requests get a 32 KiB window so that neighbours can share it, capped at the used
        // size. With 40 KiB in use, 4 KiB at offset 20 KiB would reach 52 KiB, so the window
        // slides back to start at 8 KiB and still holds the request.
        uint64_t size = length > 32 * CMEMP_KIB ? length : 32 * CMEMP_KIB;
        if (size > block->in_use)
            size = block->in_use;
        map->block = block;
        map->offset = offset;
        map->size = size;
        if (offset + size > block->in_use)
            map->offset = block->in_use - size;
        if (cmemp_ops(block->kind)->map(ba->ctx, block, map) != 0) {
            cmembp_record_free(ba, map);
            goto out;
        }
        // The place is looked up after the map call, because the provider may have widened the
        // range and the order depends on the final end.
        cutils_dlist_item *anchor = block->maps.first;
        for (; anchor; anchor = anchor->next) {
            cmem_block_map *other = CUTILS_CONTAINER_OF(anchor, cmem_block_map, link);
            if (other->offset + other->size <= map->offset + map->size)
                break;
        }
        if (anchor)
            cutils_dlist_insert_before(&block->maps, &map->link, anchor);
        else
            cutils_dlist_push_back(&block->maps, &map->link);
        // Counts the size as mapped, after page rounding, which is also the figure subtracted when
        // the mapping goes.
        ba->mapped_bytes += map->size;
        map->refs = 1;
        result = map;
    }
out:
    cmembp_unlock(ba);
    return result;
}

void cmem_block_unmap(cmem_block_map *map)
{
    if (!map)
        return;
    cmem_base_allocator *ba = map->block->provider->ba;
    cmembp_lock(ba);
    if (map->refs && !--map->refs) {
        // The count has just reached 0 but the mapping is not on the idle list yet, so it is
        // retired directly; cmembp_map_destroy would try to unlink it from that list.
        if (map->block->kind == CMEM_KIND_IMPORT)
            cmembp_map_retire(ba, map);
        else
            cmembp_map_make_idle(ba, map);
    }
    cmembp_unlock(ba);
}

static void cmembp_sync(cmem_source *source, cmem_block_map *map, void *cpu, uint64_t length,
                        int to_gpu)
{
    // Memory not cached by the CPU needs no maintenance, so such calls return without taking the
    // mutex.
    if (!map || !(source->provider->flags & CMEM_FLAG_CPU_CACHED))
        return;
    cmem_base_allocator *ba = source->provider->ba;
    cmembp_lock(ba);
    cmemp_ops(map->block->kind)->sync(ba->ctx, map, cpu, length, to_gpu);
    cmembp_unlock(ba);
}

void cmem_block_sync_to_gpu(cmem_source *source, cmem_block_map *map, void *cpu, uint64_t length)
{
    cmembp_sync(source, map, cpu, length, 1);
}

void cmem_block_sync_to_cpu(cmem_source *source, cmem_block_map *map, void *cpu, uint64_t length)
{
    cmembp_sync(source, map, cpu, length, 0);
}

void cmem_base_give_back(cmem_base_allocator *ba, uint64_t budget)
{
    cmembp_lock(ba);
    // This just queues the work. The decommits and frees run inside cmembp_unlock, so they are
    // done, or in another thread's hands, when the call returns.
    cmembp_give_back(ba, budget);
    cmembp_unlock(ba);
}

void cmem_base_drop_idle_maps(cmem_base_allocator *ba, uint64_t budget)
{
    cmembp_lock(ba);
    cmembp_drop_idle_maps(ba, budget);
    cmembp_unlock(ba);
}

/* ---- Providers and sources --------------------------------------------------- */

cmem_provider *cmem_base_default_provider(cmem_base_allocator *ba)
{
    return &ba->default_provider;
}

static uint32_t cmembp_bucket(uint32_t flags)
{
    // The kind is not part of the hash, so two providers with equal flags but different kinds
    // share a bucket and the lookup has to compare both.
    return (uint32_t)((flags & CMEM_FLAGS_PROVIDER_MASK) * 0x9E406CB5u) % 32u;
}

static void cmembp_source_free(cmem_base_allocator *ba, cmem_source *source);

/* Frees the provider's sources and idle blocks; the default provider is only
 * emptied. */
static void cmembp_provider_destroy(cmem_base_allocator *ba, cmem_provider *provider)
{
    // Sources go first: freeing them releases the blocks they own into the bins, which the loop
    // below then empties.
    while (provider->sources.first)
        cmembp_source_free(ba, CUTILS_CONTAINER_OF(provider->sources.first, cmem_source, link));
    for (uint32_t i = 0; i < CMEM_PROVIDER_BINS; ++i) {
        while (provider->bins[i].first) {
            cmem_block *block = CUTILS_CONTAINER_OF(provider->bins[i].first, cmem_block, bin_link);
            cmembp_bin_remove(block);
            cmembp_block_destroy(ba, block);
        }
    }
    // The default provider is a member of the allocator, not a separate record, so it must be
    // neither unlinked nor freed.
    if (provider == &ba->default_provider)
        return;
    cutils_dlist_remove(&ba->providers, &provider->link);
    // Imported providers were never entered in the hash table, so there is no chain to repair for
    // them.
    if (provider->kind <= CMEM_KIND_DEVICE_MAPPED) {
        cmem_provider **pp = &ba->buckets[cmembp_bucket(provider->flags)];
        while (*pp && *pp != provider)
            pp = &(*pp)->hash_next;
        if (*pp)
            *pp = provider->hash_next;
    }
    cmembp_record_free(ba, provider);
}

cmem_provider *cmem_base_provider_get(cmem_base_allocator *ba, const cmem_provider_key *key)
{
    // Host memory has a single provider, whatever flags the key carries.
    if (key->kind == CMEM_KIND_HOST)
        return &ba->default_provider;
    if (key->kind == 3 || key->kind > CMEM_KIND_IMPORT)
        return nullptr;
    uint32_t flags = key->flags & CMEM_FLAGS_PROVIDER_MASK;
    cmem_provider *provider = nullptr;
    cmembp_lock(ba);
    if (key->kind <= CMEM_KIND_DEVICE_MAPPED) {
        // Search and insertion happen under one hold of the mutex, so two threads asking for the
        // same kind and flags end up with one provider.
        for (provider = ba->buckets[cmembp_bucket(flags)]; provider; provider = provider->hash_next)
            if (provider->kind == key->kind && provider->flags == flags)
                goto out;
    }
    provider = (cmem_provider *)cmembp_record_alloc(ba, sizeof(cmem_provider));
    if (!provider)
        goto out;
    provider->ba = ba;
    provider->kind = key->kind;
    provider->flags = flags;
    cutils_dlist_push_back(&ba->providers, &provider->link);
    if (key->kind <= CMEM_KIND_DEVICE_MAPPED) {
        uint32_t bucket = cmembp_bucket(flags);
        provider->hash_next = ba->buckets[bucket];
        ba->buckets[bucket] = provider;
    } else {
        /* Imported memory: a provider of its own over its single block. */
        cmem_block *block = (cmem_block *)cmembp_record_alloc(ba, sizeof(cmem_block));
        if (!block) {
            cmembp_provider_destroy(ba, provider);
            provider = nullptr;
            goto out;
        }
        // The block starts idle in a bin, so the first acquire through a source finds it by the
        // ordinary search. Its memory already exists, hence no allocate call and committed equal
        // to the full size.
        block->kind = key->kind;
        block->provider = provider;
        block->reserve = key->size;
        block->committed = key->size;
        block->handle = key->handle;
        block->base = key->handle & ~(uint64_t)0xFFF;
        block->order = (uint8_t)cmemp_ceil_log2(key->size);
        cutils_dlist_push_back(&ba->blocks, &block->all_link);
        cmembp_bin_insert(provider, block);
    }
out:
    cmembp_unlock(ba);
    return provider;
}

cmem_source *cmem_source_create(cmem_provider *provider, cmem_histogram *channel)
{
    cmem_base_allocator *ba = provider->ba;
    cmembp_lock(ba);
    cmem_source *source = (cmem_source *)cmembp_record_alloc(ba, sizeof(cmem_source));
    if (source) {
        source->kind = provider->kind;
        source->flags = provider->flags;
        source->map_align = (provider->flags & CMEM_FLAG_ALIGNED) ? cmemp_kind_map_align(provider->kind) : 0;
        source->channel = channel;
        source->provider = provider;
        source->ctx = ba->ctx;
        cutils_dlist_push_back(&provider->sources, &source->link);
        // The count decides when an imported provider goes away: cmem_source_destroy removes it
        // with its last source.
        provider->source_count++;
    }
    cmembp_unlock(ba);
    return source;
}

static void cmembp_source_free(cmem_base_allocator *ba, cmem_source *source)
{
    cmem_provider *provider = source->provider;
    /* Blocks still owned by the source are released first so that nothing
     * points at a freed source. A release may wait for a decommit, during
     * which the list can change: the walk starts over after each. */
    for (cutils_dlist_item *it = ba->blocks.first; it;) {
        cmem_block *block = CUTILS_CONTAINER_OF(it, cmem_block, all_link);
        it = it->next;
        if (block->owner == source) {
            cmembp_release(ba, source, block);
            it = ba->blocks.first;
        }
    }
    cutils_dlist_remove(&provider->sources, &source->link);
    provider->source_count--;
    cmembp_record_free(ba, source);
}

// Releases no blocks, unlike cmembp_source_free: the owner must have given them back with
// cmem_block_release before, as the source record is freed here.
void cmem_source_destroy(cmem_source *source)
{
    if (!source)
        return;
    cmem_provider *provider = source->provider;
    cmem_base_allocator *ba = provider->ba;
    cmembp_lock(ba);
    cutils_dlist_remove(&provider->sources, &source->link);
    provider->source_count--;
    cmembp_record_free(ba, source);
    // Providers of other kinds stay in the hash table without sources, so that their idle blocks
    // can serve a later source.
    if (provider->kind == CMEM_KIND_IMPORT && provider->source_count == 0)
        cmembp_provider_destroy(ba, provider);
    cmembp_unlock(ba);
}

// Drops an imported provider for which no source exists. It does nothing for other kinds or while
// a source remains.
void cmemp_provider_put(cmem_provider *provider)
{
    cmem_base_allocator *ba = provider->ba;
    cmembp_lock(ba);
    if (provider->kind == CMEM_KIND_IMPORT && provider->source_count == 0)
        cmembp_provider_destroy(ba, provider);
    cmembp_unlock(ba);
}

/* ---- Aliases --------------------------------------------------------------- */


static void cmembp_alias_destroy(cmem_base_allocator *ba, cmem_alias *alias)
{
    cutils_dlist_remove(&ba->aliases, &alias->link);
    for (uint32_t i = 0; i < alias->count; ++i) {
        cmem_block *block = alias->items[i].block;
        if (!block)
            continue;
        // Counted per item, as in cmem_base_alias_create: a block named by two items is lowered
        // twice. When the last alias goes, the block's unused tail becomes reclaimable again.
        block->alias_count--;
        cmembp_update_reclaimable(ba, block);
    }
    base_mem_free(cmemp_base_ctx(ba->ctx), alias->handle, alias->pages);
    cmembp_record_free(ba, alias->items);
    cmembp_record_free(ba, alias);
}

int cmem_base_alias_create(cmem_base_allocator *ba, cmem_flags flags, uint64_t size,
                           const cmem_alias_item *items, uint32_t count, uint64_t *gpu_va,
                           cmem_alias **out)
{
    *out = nullptr;
    // The upper bound keeps the entry array's byte size from overflowing size_t.
    if (!count || count > SIZE_MAX / sizeof(base_kernel_alias_entry))
        return CMEM_STATUS_FAILURE;
    cmembp_lock(ba);
    // UINT32_MAX means no item with a block has been seen. Items may lack one, but an alias made
    // entirely of such items is refused below, as is one over host memory.
    uint32_t kind = UINT32_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        if (!items[i].block)
            continue;
        if (kind == UINT32_MAX) {
            kind = items[i].block->kind;
        } else if (items[i].block->kind != kind) {
            /* One alias cannot span memory of different kinds. */
            cmembp_unlock(ba);
            return CMEM_STATUS_FAILURE;
        }
    }
    cmem_alias *alias = (cmem_alias *)cmembp_record_alloc(ba, sizeof(cmem_alias));
    cmem_alias_item *copy =
        alias ? (cmem_alias_item *)cmembp_record_alloc(ba, sizeof(cmem_alias_item) * count) : nullptr;
    // The mutex is not held during the kernel request, so other threads can go on allocating while
    // it runs.
    cmembp_unlock(ba);
    if (kind == UINT32_MAX || kind == CMEM_KIND_HOST || !alias || !copy) {
        cmembp_lock(ba);
        cmembp_record_free(ba, copy);
        cmembp_record_free(ba, alias);
        cmembp_unlock(ba);
        return kind == UINT32_MAX || kind == CMEM_KIND_HOST ? CMEM_STATUS_FAILURE
                                                            : CMEM_STATUS_NO_MEMORY;
    }
    memcpy(copy, items, sizeof(cmem_alias_item) * count);
    alias->ba = ba;
    alias->items = copy;
    alias->count = count;

    /* The kernel's entries live only for the request. */
    uint64_t pages = cmemp_pages(size);
    base_kernel_alias_entry *entries = (base_kernel_alias_entry *)cmem_heap_alloc(
        cmem_cctx_default_heap(ba->ctx), sizeof(base_kernel_alias_entry) * count);
    int status = CMEM_STATUS_NO_MEMORY;
    if (entries) {
        for (uint32_t i = 0; i < count; ++i) {
            // An item without a block becomes a range with no memory behind it. Each entry covers
            // the same number of pages: with a size of 8192 and three items, that is three ranges
            // of 2 pages.
            entries[i].handle = copy[i].block ? copy[i].block->handle : BASE_MEM_ALIAS_NO_BACKING;
            entries[i].offset = copy[i].offset / 4096;
            entries[i].length = pages;
        }
        uint64_t va_pages = 0;
        base_mem_handle handle =
            base_mem_alias(cmemp_base_ctx(ba->ctx), (flags & CMEM_FLAGS_KERNEL_MASK) | CMEM_FLAG_SAME_VA,
                           pages, count, entries, &va_pages);
        cmem_heap_free(entries);
        if (handle) {
            alias->handle = handle;
            // The page count reported by the kernel is kept, because freeing the alias has to name
            // the same number.
            alias->pages = va_pages;
            status = 0;
        } else {
            status = CMEM_STATUS_ALLOC_FAILED;
        }
    }
    cmembp_lock(ba);
    if (status) {
        cmembp_record_free(ba, copy);
        cmembp_record_free(ba, alias);
    } else {
        // Blocks are counted once the alias exists, so a failure has nothing to undo. The recount
        // takes the unused tail of an owned block off the reclaimable list for as long as the
        // alias lives.
        for (uint32_t i = 0; i < count; ++i) {
            if (cmem_block *block = copy[i].block) {
                block->alias_count++;
                cmembp_update_reclaimable(ba, block);
            }
        }
        cutils_dlist_push_back(&ba->aliases, &alias->link);
        *gpu_va = alias->handle & ~(uint64_t)0xFFF;
        *out = alias;
    }
    cmembp_unlock(ba);
    return status;
}

void cmem_base_alias_release(cmem_alias *alias)
{
    if (!alias)
        return;
    cmem_base_allocator *ba = alias->ba;
    cmembp_lock(ba);
    cmembp_alias_destroy(ba, alias);
    cmembp_unlock(ba);
}

/* ---- Init and term ------------------------------------------------------------ */

int cmem_base_init(cctx_context *ctx, cmem_base_allocator *ba)
{
    // Leaves running at 0, so nothing is posted to the semaphore until cmem_purge_start succeeds.
    memset(ba, 0, sizeof(*ba));
    if (cmemp_mutex_init(&ba->mutex) != 0)
        return 0;
    ba->ctx = ctx;
    ba->default_provider.ba = ba;
    ba->default_provider.kind = CMEM_KIND_HOST;
    cutils_dlist_push_back(&ba->providers, &ba->default_provider.link);
    if (pthread_cond_init(&ba->settled, nullptr) != 0) {
        pthread_mutex_destroy(&ba->mutex);
        return 0;
    }
    if (osup_sem_init(&ba->sem, 0) != 0) {
        pthread_cond_destroy(&ba->settled);
        pthread_mutex_destroy(&ba->mutex);
        return 0;
    }
    return 1;
}

void cmem_base_term(cctx_context *ctx, cmem_base_allocator *ba)
{
    (void)ctx;
    // The purge thread must have been stopped by now: it waits on this semaphore, and with running
    // at 0 the wake rule no longer posts to it.
    osup_sem_term(&ba->sem);
    cmembp_lock(ba);
    // Aliases go before the blocks they refer to, so the blocks destroyed further down have none
    // left to search for.
    while (ba->aliases.first)
        cmembp_alias_destroy(ba, CUTILS_CONTAINER_OF(ba->aliases.first, cmem_alias, link));
    /* Sources whose owners never terminated: release their blocks and
     * detach them, so every block becomes idle and can be destroyed. */
    for (cutils_dlist_item *it = ba->providers.first; it; it = it->next) {
        cmem_provider *provider = CUTILS_CONTAINER_OF(it, cmem_provider, link);
        while (provider->sources.first)
            cmembp_source_free(ba, CUTILS_CONTAINER_OF(provider->sources.first, cmem_source, link));
    }
    cmembp_drop_idle_maps(ba, UINT64_MAX);
    cmembp_give_back(ba, UINT64_MAX);
    cmembp_provider_destroy(ba, &ba->default_provider);
    // Ends when the default provider is both first and last, which means it is alone on the list.
    // It is stepped over because destroying it does not unlink it.
    while (ba->providers.first != &ba->default_provider.link || ba->providers.last != &ba->default_provider.link) {
        cutils_dlist_item *it = ba->providers.first;
        if (it == &ba->default_provider.link)
            it = it->next;
        cmembp_provider_destroy(ba, CUTILS_CONTAINER_OF(it, cmem_provider, link));
    }
    cmembp_drop_idle_maps(ba, UINT64_MAX);
    cmembp_give_back(ba, UINT64_MAX);
    // Called directly because the plain unlock below does not run queued work, and the condition
    // variable it signals is destroyed right after.
    cmembp_settle(ba);
    pthread_mutex_unlock(&ba->mutex);
    pthread_cond_destroy(&ba->settled);
    pthread_mutex_destroy(&ba->mutex);
}

/* ---- The purge thread -------------------------------------------------------- */

static void *cmembp_purge_main(void *arg)
{
    cmem_base_allocator *ba = (cmem_base_allocator *)arg;
    osup_thread_setname("zuno-mem-purge");
    for (;;) {
        while (osup_sem_wait(&ba->sem) != 0) {
            /* interrupted: wait again */
        }
        // Tested before the pass, so the post made by cmem_purge_stop ends the thread without
        // another trim.
        if (__atomic_load_n(&ba->stop, __ATOMIC_ACQUIRE))
            return nullptr;
        /* Let a burst of frees settle before trimming. */
        struct timespec delay = { 0, 100 * 1000 * 1000 };
        // An interrupted sleep writes the time left back into delay, so the loop sleeps for the
        // remainder and not for the full time again.
        while (nanosleep(&delay, &delay) != 0) {
        }
        cmembp_lock(ba);
        // Cleared under the mutex before the work, so that changes made from here on can post the
        // next wake.
        ba->wake_posted = 0;
        // The three passes after the latest acquire trim just what exceeds the limit also used in
        // cmembp_block_new. Later passes give back a quarter each time, so idle memory fades away
        // step by step.
        if (ba->pass <= 2) {
            ba->pass++;
            if (ba->reclaimable_bytes >= ba->committed_bytes / 8 + 16 * CMEMP_MIB)
                cmembp_give_back(ba, (ba->reclaimable_bytes - ba->committed_bytes / 8) / 16);
        } else {
            uint64_t r = ba->reclaimable_bytes / 4;
            // The floor of 4096 keeps the passes moving: a quarter of a few bytes would be a
            // budget of 0, which takes nothing. With 1 MiB reclaimable the budget is 256 KiB.
            cmembp_give_back(ba, r > 4096 ? r : 4096);
            uint64_t m = ba->idle_mapped_bytes / 4;
            cmembp_drop_idle_maps(ba, m > 4096 ? m : 4096);
        }
        // Posts again while anything is left, so the thread keeps making passes without new
        // activity and goes quiet once nothing is reclaimable or idle.
        cmembp_wake(ba);
        cmemp_heap_cache_purge_pass();
        cctx_request_memory_dump(ba->ctx);
        cmembp_unlock(ba);
    }
}

// Returns 1 when this call started the thread, and 0 both when one is already running and when it
// could not be created.
int cmem_purge_start(cmem_base_allocator *ba)
{
    cmembp_lock(ba);
    if (ba->running) {
        cmembp_unlock(ba);
        return 0;
    }
    __atomic_store_n(&ba->stop, 0, __ATOMIC_RELEASE);
    ba->wake_posted = 0;
    if (osup_thread_create(&ba->thread, cmembp_purge_main, ba) != 0) {
        ba->running = 0;
        cmembp_unlock(ba);
        return 0;
    }
    ba->running = 1;
    // The first wake is posted by hand with the flag set to match, so one pass runs even if
    // nothing is reclaimable yet.
    ba->wake_posted = 1;
    osup_sem_post(&ba->sem);
    cmembp_unlock(ba);
    return 1;
}

void cmem_purge_stop(cmem_base_allocator *ba)
{
    cmembp_lock(ba);
    if (!ba->running) {
        cmembp_unlock(ba);
        return;
    }
    __atomic_store_n(&ba->stop, 1, __ATOMIC_RELEASE);
    // The post gets the thread out of its wait; a pass already under way is finished first.
    osup_sem_post(&ba->sem);
    cmembp_unlock(ba);
    // The mutex has to be free here, because the thread may still need it to complete its pass;
    // joining while holding it would deadlock.
    pthread_join(ba->thread, nullptr);
    cmembp_lock(ba);
    // Cleared after the join, so a concurrent cmem_purge_start sees the old thread as running and
    // cannot start a second one beside it.
    ba->running = 0;
    pthread_mutex_unlock(&ba->mutex);
}
