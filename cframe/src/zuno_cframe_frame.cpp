/* The frame object: the submission side of a frame manager. It owns the
 * frame's transient memory (in epochs that a batch's done event gives back),
 * its command queue, the per-batch events, dependency lists, slot sets and
 * keep-alive lists, the tiler heaps in rotation, and takes part in the
 * frames-in-flight throttle. Used by one thread; completion callbacks run on
 * whichever thread completes the events. */
#include "cframe/src/zuno_cframe_priv.h"

#include <string.h>

#include <atomic>

#include "gles/dependency_tracker/zuno_cdeps.h"

// Indexes of the open epochs in frame->epochs and of the closed ones in a batch's saved_epochs;
// both arrays must use the same order.
enum { CFRAMEP_GPU1 = 0, CFRAMEP_GPU2 = 1, CFRAMEP_GPU3 = 2, CFRAMEP_HOST = 3 };

// What one submission holds until its command completes: the keep-alive list and event taken from
// the slot, plus a reference on the batch's completion and one on the frame. It is allocated from
// the batch's host epoch and is not freed separately.
struct cframep_submit_record {
    cframe_keepalive_list keep;
    cmar_event *event;
    cframe_batch_completion *completion;
    cframe_frame *frame;
};

static cmem_heap *cframep_common_heap(cctx_context *ctx)
{
    return cmem_cctx_default_heap(ctx);
}

static void cframep_frame_release(cframe_frame *frame)
{
    cutils_refcount_release(&frame->ref);
}

/* ---- Keep-alive lists ---- */

static cframe_keepalive_block *cframep_keep_block_new(cmem_transient *host, cframe_keepalive_list *list)
{
    cframe_keepalive_block *block = static_cast<cframe_keepalive_block *>(
        cframep_alloc_fails() ? nullptr : cmem_transient_alloc(host, sizeof(cframe_keepalive_block)));
    if (!block)
        return nullptr;
    block->count = 0;
    cutils_dlist_push_back(&list->blocks, &block->link);
    return block;
}

int cframe_keepalive_add(cframe_frame *frame, cframe_keepalive_list *list, cutils_refcount *object)
{
    return cframe_keepalive_add_list(frame, list, &object, 1);
}

// The blocks come from the frame's open host epoch, so the list has to be released before that
// epoch is given back.
int cframe_keepalive_add_list(cframe_frame *frame, cframe_keepalive_list *list, cutils_refcount *const *objects,
                              uint32_t count)
{
    return cframe_keepalive_add_list_from(&frame->memory.host_alloc, list, objects, count);
}

// Adds the objects as a unit: they land in one block, and on failure none has been retained. That
// is why a count above CFRAME_KEEPALIVE_ENTRIES is refused instead of being split.
int cframe_keepalive_add_list_from(cmem_transient *host, cframe_keepalive_list *list,
                                   cutils_refcount *const *objects, uint32_t count)
{
    if (count == 0)
        return CFRAME_OK;
    if (count > CFRAME_KEEPALIVE_ENTRIES)
        return CFRAME_ERROR_INVALID;
    cframe_keepalive_block *block = CUTILS_CONTAINER_OF(list->blocks.last, cframe_keepalive_block, link);
    // An empty list has no last block, and the pointer computed above is meaningless then, so this
    // test must come first. If one entry is free and two objects arrive, a new block is opened and
    // the free entry stays unused.
    if (!list->blocks.last || block->count + count > CFRAME_KEEPALIVE_ENTRIES) {
        block = cframep_keep_block_new(host, list);
        if (!block)
            return CFRAME_ERROR_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        cutils_refcount_retain(objects[i]);
        block->objects[block->count++] = objects[i];
    }
    return CFRAME_OK;
}

// Drops the references block by block, the newest entry of a block first, and leaves the list
// empty, so releasing it again does nothing. Frame end and batch completion depend on that, as
// both release lists 0 and 1.
void cframe_keepalive_release(cframe_keepalive_list *list)
{
    for (cutils_dlist_item *it = list->blocks.first; it; it = it->next) {
        cframe_keepalive_block *block = CUTILS_CONTAINER_OF(it, cframe_keepalive_block, link);
        while (block->count > 0)
            cutils_refcount_release(block->objects[--block->count]);
    }
    /* The blocks themselves go with their host epoch. */
    list->blocks.first = list->blocks.last = nullptr;
}

/* ---- Tiler heaps ---- */

uint64_t cframe_heap_pages_for(uint64_t x)
{
    // Rounds up twice: to groups of 18 at 512 bytes a group, then to 4096-byte pages. For 10000
    // that is 556 groups, 284672 bytes and 70 pages; 0 gives 0.
    return ((x + 17) / 18 * 512 + 4095) / 4096;
}

// The last user gives the chunk back, but the committed figure stays in the entry, where it sizes
// the commitment of the next chunk.
static void cframep_entry_drop_use(cframe_heap_entry *entry)
{
    pthread_mutex_lock(&entry->mutex);
    if (entry->uses > 0 && --entry->uses == 0 && entry->chunk) {
        cctx_tiler_chunk_release(entry->chunk);
        entry->chunk = nullptr;
    }
    pthread_mutex_unlock(&entry->mutex);
}

// Runs when the frame's slot, the batches and the keep-alive lists have let go. A heap that a
// batch replaced midway still has its use counts and chunks, so the chunks are released here
// regardless of uses.
static void cframep_tiler_heap_destroy_callback(cutils_refcount *ref)
{
    cframe_tiler_heap *heap = CUTILS_CONTAINER_OF(ref, cframe_tiler_heap, ref);
    cmar_event_release(heap->last_use_event);
    cframe_heap_entry *entries[2] = { &heap->entry_a, &heap->entry_b };
    for (cframe_heap_entry *entry : entries) {
        if (entry->chunk)
            cctx_tiler_chunk_release(entry->chunk);
        pthread_mutex_destroy(&entry->mutex);
    }
    cmem_heap_free(heap);
}

// The reference from the refcount's initialisation belongs to the caller, which puts the heap in a
// frame slot. Both reserved sizes start at 0 and no chunk is attached; cframep_entry_add_use
// fetches chunks on first use.
static cframe_tiler_heap *cframep_tiler_heap_new(cctx_context *ctx)
{
    cframe_tiler_heap *heap = static_cast<cframe_tiler_heap *>(cmem_heap_alloc(cframep_common_heap(ctx), sizeof(*heap)));
    if (!heap)
        return nullptr;
    memset(heap, 0, sizeof(*heap));
    if (pthread_mutex_init(&heap->entry_a.mutex, nullptr) != 0) {
        cmem_heap_free(heap);
        return nullptr;
    }
    if (pthread_mutex_init(&heap->entry_b.mutex, nullptr) != 0) {
        pthread_mutex_destroy(&heap->entry_a.mutex);
        cmem_heap_free(heap);
        return nullptr;
    }
    cutils_refcount_init(&heap->ref, cframep_tiler_heap_destroy_callback);
    heap->entry_count = 1;
    heap->entry_b_ptr = &heap->entry_b;
    heap->ctx = ctx;
    return heap;
}

/* Adds one use to the entry, giving it a chunk when it has none. */
static int cframep_entry_add_use(cctx_context *ctx, cframe_heap_entry *entry, uint32_t commit, uint32_t size)
{
    pthread_mutex_lock(&entry->mutex);
    // Commit and size matter only when a chunk has to be fetched; a further user shares the
    // present chunk as it is. On failure the use count is untouched, so the caller must not drop a
    // use.
    if (!entry->chunk) {
        entry->chunk = cctx_tiler_chunk_get(ctx, commit, size);
        if (!entry->chunk) {
            pthread_mutex_unlock(&entry->mutex);
            return 0;
        }
    }
    entry->uses++;
    pthread_mutex_unlock(&entry->mutex);
    return 1;
}

static uint32_t cframep_entry_committed(cframe_heap_entry *entry)
{
    pthread_mutex_lock(&entry->mutex);
    uint32_t committed = entry->committed;
    pthread_mutex_unlock(&entry->mutex);
    return committed;
}

// Picks one of five fixed sizes from the work recorded under the cursor, with 32 pages added
// before rounding. A rounded value of 512, for instance, exceeds 229 but not 1842 and gives 2048
// pages. The early exit takes the largest size without consulting the history.
uint32_t cframe_frame_wanted_heap_pages(const cframe_frame *frame)
{
    if (frame->force_large_heap || frame->fresh_frame || cframep_va_bits(frame->ctx) > 35)
        return 32768;
    uint64_t w = cframe_heap_pages_for((uint64_t)frame->work_scale * frame->work_history[frame->work_cursor]) + 32;
    uint64_t g = cframep_pow2_ceil(w);
    if (g <= 229)
        return 256;
    if (g <= 1842)
        return 2048;
    if (g <= 7371)
        return 8192;
    if (g <= 14744)
        return 16384;
    return 32768;
}

static cframe_frame_batch *cframep_batch(cframe_frame *frame);

/* Makes sure the batch has a heap big enough for `count`; 0 or 2. */
static int cframep_batch_heap(cframe_frame *frame, cframe_frame_batch *batch, uint64_t count)
{
    const uint32_t r = cframe_frame_wanted_heap_pages(frame);
    // The count is raised to at least 10000, so the figure before rounding is at least 70 + 32 =
    // 102 pages.
    const uint64_t d64 = cframep_pow2_ceil(cframe_heap_pages_for(count > 10000 ? count : 10000) + 32);
    // Keeps the size in bytes within 32 bits and makes the narrowing on the next lines lossless.
    if (d64 > UINT32_MAX / CFRAME_PAGE_SIZE)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    const uint32_t d = (uint32_t)d64;
    if (batch->tiler_heap) {
        if (batch->tiler_heap->reserved_pages_a >= r)
            return CFRAME_OK;
        /* Work of this batch may already use the old heap: the batch keeps
         * it, with its chunks, until it completes; the heap gives them back
         * when it leaves its slot. */
        cframe_tiler_heap *old = batch->tiler_heap;
        // The keep-alive reference is taken before the batch's own is dropped, so the heap cannot
        // be destroyed in between. List 3 is released when the whole batch completes.
        if (cframe_keepalive_add(frame, &batch->keep_lists[3], &old->ref) != CFRAME_OK)
            return CFRAME_ERROR_OUT_OF_MEMORY;
        batch->tiler_heap = nullptr;
        cutils_refcount_release(&old->ref);
    }
    cframe_tiler_heap *heap = frame->heap_slots[frame->heap_slot_cursor];
    if (!heap || heap->reserved_pages_b < d || heap->reserved_pages_a < r) {
        cframe_tiler_heap *fresh = cframep_tiler_heap_new(frame->ctx);
        if (!fresh)
            return CFRAME_ERROR_OUT_OF_MEMORY;
        // This drops the slot's reference alone; batches still running on the old heap hold their
        // own. The slot then takes over the creation reference of the new heap.
        if (heap)
            cutils_refcount_release(&heap->ref);
        frame->heap_slots[frame->heap_slot_cursor] = fresh;
        heap = fresh;
    }
    // Successive batches move through the slots, so with more than one slot a batch need not wait
    // for the heap of the batch just before it. cframe_frame_new keeps the count at 1 or more,
    // which the modulo needs.
    frame->heap_slot_cursor = (frame->heap_slot_cursor + 1) % frame->heap_slot_count;

    /* Completions of earlier batches record the commitments concurrently. */
    const bool unthrottled = frame->flags & CFRAME_FRAME_UNTHROTTLED;
    uint32_t committed_a = cframep_entry_committed(&heap->entry_a);
    uint32_t committed_b = cframep_entry_committed(&heap->entry_b);
    // The commitment starts from what the last completed batch recorded, or from 1 without a
    // record or in an unthrottled frame, and is capped at r. A record of 40 with r = 256 commits
    // 40.
    uint32_t commit_a = unthrottled || !committed_a ? 1 : committed_a;
    if (commit_a > r)
        commit_a = r;
    uint32_t commit_b = committed_b ? committed_b : 1;
    // The batch's reference and the two uses are taken in this order and undone in reverse on
    // failure, so a failed call leaves the batch without a heap and the counts balanced.
    cutils_refcount_retain(&heap->ref);
    if (!cframep_entry_add_use(frame->ctx, &heap->entry_a, commit_a, r)) {
        cutils_refcount_release(&heap->ref);
        return CFRAME_ERROR_OUT_OF_MEMORY;
    }
    if (!cframep_entry_add_use(frame->ctx, &heap->entry_b, commit_b, d)) {
        cframep_entry_drop_use(&heap->entry_a);
        cutils_refcount_release(&heap->ref);
        return CFRAME_ERROR_OUT_OF_MEMORY;
    }
    heap->reserved_pages_a = r;
    heap->reserved_pages_b = d;
    batch->tiler_heap = heap;
    return CFRAME_OK;
}

// Begins a batch and gives it a heap if needed, then reports the address range of entry_a's chunk,
// with the end exclusive. A later call can move the batch to a larger heap, so the range should be
// fetched again and not kept.
int cframe_frame_get_heap_range(cframe_frame *frame, cframe_heap_range *range, uint32_t layer, uint64_t count)
{
    ZUNO_UNUSED(layer);
    cframe_frame_batch *batch = cframep_batch(frame);
    if (!batch)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    int status = cframep_batch_heap(frame, batch, count);
    if (status != CFRAME_OK)
        return status;
    const cframe_chunk *chunk = batch->tiler_heap->entry_a.chunk;
    range->start = BASE_MEM_HANDLE_ADDRESS(chunk->handle);
    range->end = range->start + chunk->size;
    return CFRAME_OK;
}

// Looks at entry_b, whereas cframe_frame_get_heap_range reports entry_a. It starts no batch and
// answers false when there is no heap to judge; the count is not raised to 10000 here.
bool cframe_frame_heap_is_small(cframe_frame *frame, uint64_t count)
{
    const cframe_frame_batch *batch = frame->batch;
    if (!batch || !batch->tiler_heap || !batch->tiler_heap->entry_b.chunk)
        return false;
    const uint64_t wanted = cframep_pow2_ceil(cframe_heap_pages_for(count) + 32) * CFRAME_PAGE_SIZE;
    return batch->tiler_heap->entry_b.chunk->size < wanted;
}

/* ---- Batches ---- */

static void cframep_batch_destroy_callback(cutils_refcount *ref)
{
    // Reached when the batch's own reference and those of its submissions are gone. Only then can
    // the epochs go back, since submission records and the batch itself live in the host epoch;
    // that epoch is released last.
    cframe_frame_batch *batch = CUTILS_CONTAINER_OF(ref, cframe_frame_batch, completion.ref);
    cmar_event_release(batch->completion.last_event);
    cframe_region_free(batch->region);
    /* The batch record lies in its own host epoch: copy before releasing. */
    cmem_transient_block *epochs[4];
    memcpy(epochs, batch->saved_epochs, sizeof(epochs));
    cmem_transient2_block_release(epochs[CFRAMEP_GPU1]);
    cmem_transient2_block_release(epochs[CFRAMEP_GPU2]);
    cmem_transient2_block_release(epochs[CFRAMEP_GPU3]);
    cmem_transient_block_release(epochs[CFRAMEP_HOST]);
}

static cframe_frame_batch *cframep_batch(cframe_frame *frame)
{
    if (frame->batch)
        return frame->batch;
    // A batch begins with the first request that needs one. Its record comes from the host epoch
    // that cframe_frame_end later hands to it, so it must not be touched after the last completion
    // reference is dropped.
    cframe_frame_batch *batch = static_cast<cframe_frame_batch *>(
        cmem_transient_alloc(&frame->memory.host_alloc, sizeof(cframe_frame_batch)));
    if (!batch)
        return nullptr;
    memset(batch, 0, sizeof(*batch));
    batch->ctx = frame->ctx;
    // The done event is made up front because cframe_frame_end and the batch completion use it
    // without a check.
    batch->slot_events[3] = cmar_user_event_create(frame->ctx);
    if (!batch->slot_events[3])
        return nullptr; /* the record goes with the host epoch */
    cutils_refcount_init(&batch->completion.ref, cframep_batch_destroy_callback);
    batch->frame = frame;
    static std::atomic<uint64_t> batches{ 0 };
    // Serials start at 1 and are shared by the frames of the process. Relaxed order is enough, as
    // the increment itself makes them unique and no other data hangs on it.
    batch->serial = batches.fetch_add(1, std::memory_order_relaxed) + 1;
    // This reference keeps the frame alive while the batch is in flight;
    // cframep_batch_completed_callback returns it.
    cutils_refcount_retain(&frame->ref);
    // The history is a ring of eight: after entry 7 the cursor goes back to 0. Each batch starts
    // its entry at zero.
    frame->work_cursor = (frame->work_cursor + 1) % 8;
    frame->work_history[frame->work_cursor] = 0;
    frame->batch = batch;
    return batch;
}

// The event stays owned by the batch, so a caller that wants to hold it beyond the slot's
// submission needs its own reference. A submission or an abandoned slot takes the event out, and
// the next call creates a new one.
cmar_event *cframe_frame_get_event(cframe_frame *frame, uint32_t slot)
{
    if (slot >= CFRAME_SLOTS)
        return nullptr;
    cframe_frame_batch *batch = cframep_batch(frame);
    if (!batch)
        return nullptr;
    if (!batch->slot_events[slot])
        batch->slot_events[slot] = cmar_user_event_create(frame->ctx);
    return batch->slot_events[slot];
}

cmar_event *cframe_frame_get_done_event(cframe_frame *frame)
{
    return cframe_frame_get_event(frame, 3);
}

// The list gathers dependencies for the slot's next submission, which consumes it; asking again
// afterwards starts an empty one.
cmar_dependency_list *cframe_frame_get_dependency_list(cframe_frame *frame, uint32_t slot)
{
    if (slot >= CFRAME_SLOTS)
        return nullptr;
    cframe_frame_batch *batch = cframep_batch(frame);
    if (!batch)
        return nullptr;
    if (!batch->dep_lists[slot])
        batch->dep_lists[slot] = cmar_dependency_list_create(frame->ctx);
    return batch->dep_lists[slot];
}

cmar_slot_set *cframe_frame_get_slot_set(cframe_frame *frame, uint32_t slot)
{
    if (slot >= CFRAME_SLOTS)
        return nullptr;
    cframe_frame_batch *batch = cframep_batch(frame);
    if (!batch)
        return nullptr;
    if (!batch->slot_sets[slot])
        batch->slot_sets[slot] = cmar_slot_set_create(frame->ctx);
    return batch->slot_sets[slot];
}

int cframe_frame_add_dependency(cframe_frame *frame, uint32_t slot, cmar_event *event)
{
    cmar_dependency_list *list = cframe_frame_get_dependency_list(frame, slot);
    if (!list)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    return cmar_dependency_list_add(list, event, CMAR_DEP_ORDER);
}

int cframe_frame_keep(cframe_frame *frame, cutils_refcount *object, uint32_t slot)
{
    return cframe_frame_keep_list(frame, &object, 1, slot);
}

// How long the objects live depends on the slot: a submission takes the list along until its
// command completes, unsubmitted lists 0 and 1 are dropped at frame end, and lists 2 and 3 last
// until the batch completes.
int cframe_frame_keep_list(cframe_frame *frame, cutils_refcount *const *objects, uint32_t count, uint32_t slot)
{
    if (slot >= CFRAME_SLOTS)
        return CFRAME_ERROR_INVALID;
    cframe_frame_batch *batch = cframep_batch(frame);
    if (!batch)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    return cframe_keepalive_add_list(frame, &batch->keep_lists[slot], objects, count);
}

// Collects into the slot's dependency list what the event must wait for, and records the event
// with the tracker. Slot 0 also registers the frame binding first, with the access reduced to 0 or
// 1.
int cframe_frame_track_access(cframe_frame *frame, cdeps_tracker *tracker, cframe_manager *manager, uint32_t write,
                              uint32_t slot, cmar_event *event, int32_t kind)
{
    cmar_dependency_list *deps = cframe_frame_get_dependency_list(frame, slot);
    if (!deps)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    if (slot == 0)
        cdeps_tracker_set_frame_binding(tracker, manager, event, write ? 1 : 0);
    return write ? cdeps_tracker_record_write(tracker, deps, event, manager, kind)
                 : cdeps_tracker_record_access(tracker, deps, event, manager, kind);
}

// Returns a borrowed pointer, null when no batch is open or nothing has been submitted in it; the
// next submission releases the event it names.
cmar_event *cframe_frame_get_last_event(cframe_frame *frame)
{
    return frame->batch ? frame->batch->completion.last_event : nullptr;
}

int cframe_frame_flush_queue(cframe_frame *frame)
{
    return cmar_queue_flush(frame->queue);
}

// An unthrottled frame has no region. In the other frames a region also changes the argument of
// the throttle wait and post from false to true. If creation fails, null is returned and the next
// call tries again.
cframe_region *cframe_frame_get_region(cframe_frame *frame)
{
    if (frame->flags & CFRAME_FRAME_UNTHROTTLED)
        return nullptr;
    cframe_frame_batch *batch = cframep_batch(frame);
    if (!batch)
        return nullptr;
    /* Published atomically: completions of this batch's earlier commands
     * read it on the back-end thread. */
    if (!batch->region)
        __atomic_store_n(&batch->region, cframe_region_new(&frame->region_heap), __ATOMIC_RELEASE);
    return batch->region;
}

uint64_t cframe_frame_get_memory_usage(cframe_frame *frame)
{
    return cframep_frame_memory_usage(frame);
}

/* Registers fn on the event; when that fails, flushes the queue, waits for
 * the event and calls fn inline. */
static void cframep_on_completion(cframe_frame *frame, cmar_event *event, cmar_callback_fn fn, void *data)
{
    // The callback may run on another thread before this returns, so callers must not touch data
    // that the callback frees.
    if (cmar_event_add_callback(event, fn, data, CMAR_EVENT_COMPLETE) == 0)
        return;
    if (cmar_queue_flush(frame->queue) != 0)
        return;
    int32_t status = cmar_event_wait(event);
    fn(event, status, data);
}

/* ---- Submission ---- */

static void cframep_submit_completed_callback(void *event, int32_t status, void *data)
{
    ZUNO_UNUSED(event);
    cframep_submit_record *record = static_cast<cframep_submit_record *>(data);
    cframe_keepalive_release(&record->keep);
    cframe_frame_batch *batch = CUTILS_CONTAINER_OF(record->completion, cframe_frame_batch, completion);
    // The acquire pairs with the release store in cframe_frame_get_region, so a region seen here
    // is fully set up. An overflowed region turns an otherwise successful command into status -1,
    // which the slot's event then reports.
    cframe_region *region = __atomic_load_n(&batch->region, __ATOMIC_ACQUIRE);
    if (status == 0 && region && cframe_region_overflowed(region))
        status = -1;
    if (record->event) {
        cmar_event_set_status(record->event, status);
        cmar_event_release(record->event);
    }
    // The frame pointer is read first because the next release can free the record. The frame's
    // own reference goes last, since the batch's memory comes from the frame's allocators.
    cframe_frame *frame = record->frame;
    /* The record lies in the batch's host epoch, which the last completion
     * reference gives back. */
    cutils_refcount_release(&record->completion->ref);
    cframep_frame_release(frame);
}

// Moves the slot's event and keep-alive list into a record, completes the dependency list,
// enqueues the payload and arranges for the record to be settled on completion. Once the record
// exists, each failure goes through the completion callback with -1, so waiters on the slot's
// event see an error and the references are returned.
int cframe_frame_submit(cframe_frame *frame, uint32_t slot, void *payload, cmar_event **out, uint32_t flags)
{
    if (out)
        *out = nullptr;
    if (slot >= 3) /* slot 3's event is the done event: it only collects */
        return CFRAME_ERROR_INVALID;
    cframe_frame_batch *batch = cframep_batch(frame);
    if (!batch)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    cframep_submit_record *record = static_cast<cframep_submit_record *>(
        cmem_transient_alloc(&frame->memory.host_alloc, sizeof(cframep_submit_record)));
    if (!record)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    memset(record, 0, sizeof(*record));
    // With CFRAME_SUBMIT_KEEP_SLOT the event and list stay in the batch for a later submission of
    // the slot, and the record carries neither.
    if (!(flags & CFRAME_SUBMIT_KEEP_SLOT)) {
        record->event = batch->slot_events[slot];
        batch->slot_events[slot] = nullptr;
        if (record->event)
            cmar_event_set_status(record->event, CMAR_EVENT_SUBMITTED);
        // The list is moved by copying its head; the batch's head must be cleared, or the objects
        // would be released twice.
        record->keep = batch->keep_lists[slot];
        batch->keep_lists[slot] = {};
    }
    cutils_refcount_retain(&batch->completion.ref);
    record->completion = &batch->completion;
    cutils_refcount_retain(&frame->ref);
    record->frame = frame;

    // CPU writes to these epochs have to be synchronised before the enqueue makes the command
    // runnable.
    cmem_transient2_sync_to_gpu(frame->epochs[CFRAMEP_GPU1]);
    cmem_transient2_sync_to_gpu(frame->epochs[CFRAMEP_GPU3]);

    cmar_dependency_list *deps = cframe_frame_get_dependency_list(frame, slot);
    cmar_slot_set *set = cframe_frame_get_slot_set(frame, slot);
    int status = deps && set ? CFRAME_OK : CFRAME_ERROR_OUT_OF_MEMORY;
    // The queue is out of order, so this link is what keeps the submissions of a batch in
    // sequence, and it passes a failure on. The tiler heap's last use below is added for order
    // alone, since it belongs to another batch whose failure should not spread.
    if (status == CFRAME_OK && batch->completion.last_event)
        status = cmar_dependency_list_add(deps, batch->completion.last_event, CMAR_DEP_PROPAGATE);
    if (status == CFRAME_OK && frame->wait_event)
        status = cmar_dependency_list_add(deps, frame->wait_event, CMAR_DEP_PROPAGATE);
    if (status == CFRAME_OK && batch->tiler_heap && batch->tiler_heap->last_use_event)
        status = cmar_dependency_list_add(deps, batch->tiler_heap->last_use_event, CMAR_DEP_ORDER);
    if (status != CFRAME_OK) {
        cframep_submit_completed_callback(nullptr, -1, record);
        return status;
    }

    cmar_event *command = nullptr;
    status = cmar_enqueue_command(frame->queue, frame->executor, payload, deps, nullptr, set, &command);
    // The dependency list is given up whether or not the enqueue worked, while the slot set is
    // emptied and stays with the batch for reuse.
    cmar_dependency_list_release(deps);
    batch->dep_lists[slot] = nullptr;
    cmar_slot_set_clear(set);
    if (status != CMAR_OK) {
        cframep_submit_completed_callback(nullptr, -1, record);
        return status;
    }
    // The parent must be set before the callback is registered, because the callback releases the
    // event and may free the record. Nothing below this point may use the record.
    if (record->event && command)
        cmar_event_set_parent(record->event, command);
    if (command)
        cframep_on_completion(frame, command, cframep_submit_completed_callback, record);
    else
        cframep_submit_completed_callback(nullptr, 0, record);
    if (out && command) {
        cmar_event_retain(command);
        *out = command;
    }
    cmar_event *old = batch->completion.last_event;
    // Touching the batch is still valid here even if the command has already completed, because
    // the batch's own completion reference lasts until after frame end.
    batch->completion.last_event = command; /* the enqueue's reference */
    cmar_event_release(old);
    return CFRAME_OK;
}

/* ---- Abandoned slots ---- */

static void cframep_complete_user_event(void *, int32_t status, void *data)
{
    cctx_event_complete_and_release(status, static_cast<cmar_event *>(data));
}

// Drops what the slot collected without submitting it. An event already handed out still has to
// complete or its waiters would hang: at once without after_event, otherwise with that event's
// status. No batch is begun for this.
void cframe_frame_abandon_slot(cframe_frame *frame, uint32_t slot, cmar_event *after_event)
{
    cframe_frame_batch *batch = frame->batch;
    if (!batch || slot >= 3)
        return;
    cframe_keepalive_release(&batch->keep_lists[slot]);
    cmar_slot_set_release(batch->slot_sets[slot]);
    batch->slot_sets[slot] = nullptr;
    cmar_dependency_list_release(batch->dep_lists[slot]);
    batch->dep_lists[slot] = nullptr;
    cmar_event *event = batch->slot_events[slot];
    batch->slot_events[slot] = nullptr;
    if (!event)
        return;
    cmar_event_set_status(event, CMAR_EVENT_SUBMITTED);
    if (!after_event)
        cctx_event_complete_and_release(0, event);
    else
        cframep_on_completion(frame, after_event, cframep_complete_user_event, event);
}

// Shared by two completions, which may run on different threads. It comes from the common heap and
// is freed by whichever completion brings the count to 0.
struct cframep_two_events {
    uint32_t count;
    cmar_event *event;
};

static void cframep_two_events_done(void *, int32_t, void *data)
{
    cframep_two_events *record = static_cast<cframep_two_events *>(data);
    if (__atomic_sub_fetch(&record->count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    // The slot's event completes with 0 whatever the two events reported.
    cctx_event_complete_and_release(0, record->event);
    cmem_heap_free(record);
}

void cframe_frame_abandon_slot_after_two(cframe_frame *frame, cmar_event *event_a, cmar_event *event_b)
{
    cframe_frame_batch *batch = frame->batch;
    if (!batch)
        return;
    cmar_event *event = batch->slot_events[1];
    if (!event || (!event_a && !event_b)) {
        cframe_frame_abandon_slot(frame, 1, nullptr);
        return;
    }
    cframep_two_events *record =
        static_cast<cframep_two_events *>(cmem_heap_alloc(cframep_common_heap(frame->ctx), sizeof(*record)));
    if (!record) { /* wait here instead */
        // Without a record the two events cannot be counted, so the wait happens on the calling
        // thread; the flush comes first so that queued work behind the events can finish.
        cframe_frame_flush_queue(frame);
        cmar_event *const events[2] = { event_a, event_b };
        for (cmar_event *e : events)
            if (e)
                cmar_event_wait(e);
        cframe_frame_abandon_slot(frame, 1, nullptr);
        return;
    }
    cframe_keepalive_release(&batch->keep_lists[1]);
    cmar_slot_set_release(batch->slot_sets[1]);
    batch->slot_sets[1] = nullptr;
    cmar_dependency_list_release(batch->dep_lists[1]);
    batch->dep_lists[1] = nullptr;
    batch->slot_events[1] = nullptr;
    cmar_event_set_status(event, CMAR_EVENT_SUBMITTED);
    record->event = event;
    // The count is set to 2 before either callback is registered. A null event is counted down on
    // the spot: with event_a null the count drops to 1, and event_b's completion takes it to 0.
    record->count = 2;
    cmar_event *const events[2] = { event_a, event_b };
    for (cmar_event *e : events) {
        if (e)
            cframep_on_completion(frame, e, cframep_two_events_done, record);
        else
            cframep_two_events_done(nullptr, 0, record);
    }
}

/* ---- Frame end ---- */

static void cframep_batch_completed_callback(void *event, int32_t status, void *data)
{
    ZUNO_UNUSED(event);
    cframe_frame_batch *batch = static_cast<cframe_frame_batch *>(data);
    cframe_frame *frame = batch->frame;
    for (cframe_keepalive_list &list : batch->keep_lists)
        cframe_keepalive_release(&list);
    if (cframe_tiler_heap *heap = batch->tiler_heap) {
        cframe_heap_entry *entries[2] = { &heap->entry_a, &heap->entry_b };
        for (cframe_heap_entry *entry : entries) {
            // The commitment must be read before cframep_entry_drop_use, which may give the chunk
            // back and clear it. cframep_batch_heap reads the figure under the same mutex from the
            // frame's thread.
            pthread_mutex_lock(&entry->mutex);
            if (entry->chunk)
                entry->committed = (uint32_t)cctx_tiler_chunk_committed(entry->chunk);
            pthread_mutex_unlock(&entry->mutex);
        }
        cframep_entry_drop_use(&heap->entry_a);
        cframep_entry_drop_use(&heap->entry_b);
        batch->tiler_heap = nullptr;
        cutils_refcount_release(&heap->ref);
    }
    // Kept in a local because the batch record may be gone by the time the event is released
    // below.
    cmar_event *done = batch->slot_events[3];
    cmar_event_set_status(done, status);
    // Uses the same condition and region argument as the wait in cframe_frame_end, so that waits
    // and posts stay paired.
    if (!(frame->flags & CFRAME_FRAME_UNTHROTTLED) && !batch->no_throttle)
        cctx_throttle_post(frame->ctx, batch->region != nullptr);
    cutils_refcount_release(&batch->completion.ref); /* may give back the batch's memory */
    cmar_event_release(done);
    cframep_frame_release(frame);
}

/* Memory taken from one of the open epochs since they began. */
static bool cframep_epochs_used(const cframe_frame *frame)
{
    for (const cmem_transient_block *epoch : frame->epochs)
        if (epoch && epoch->total)
            return true;
    return false;
}

void cframe_frame_end(cframe_frame *frame)
{
    /* A frame that began no batch and took no memory since its last end
     * hands nothing over: an empty batch would only make a done event that
     * completes at once, four empty epochs and a turn of the throttle. A
     * frame manager ends such frames at every discard and invalidation. */
    cframe_frame_batch *batch = frame->batch || cframep_epochs_used(frame) ? cframep_batch(frame) : nullptr;
    // Work queued earlier is flushed even when there is no batch to hand over.
    if (!batch)
        cmar_queue_flush(frame->queue);
    if (batch) {
        cmar_event *last = batch->completion.last_event;
        // The next batch that gets this heap orders its submissions after this event, which keeps
        // two batches from using the heap at the same time.
        if (batch->tiler_heap && last) {
            cmar_event_retain(last);
            cmar_event_release(batch->tiler_heap->last_use_event);
            batch->tiler_heap->last_use_event = last;
        }
        cmar_queue_flush(frame->queue);

        /* Close the memory epochs of this frame: they go with the batch. */
        static const int order[4] = { CFRAMEP_HOST, CFRAMEP_GPU1, CFRAMEP_GPU2, CFRAMEP_GPU3 };
        // An epoch moves to the batch only after its replacement exists. If the new GPU2 epoch
        // cannot be begun, the host and GPU1 epochs have moved while GPU2 and GPU3 stay open in
        // the frame.
        for (int i : order) {
            cmem_transient_block *fresh = i == CFRAMEP_HOST
                                              ? cmem_transient_block_begin(&frame->memory.host_alloc)
                                              : cmem_transient2_block_begin(i == CFRAMEP_GPU1   ? &frame->memory.gpu_alloc_1
                                                                            : i == CFRAMEP_GPU2 ? &frame->memory.gpu_alloc_2
                                                                                                : &frame->memory.gpu_alloc_3);
            if (!fresh)
                break;
            batch->saved_epochs[i] = frame->epochs[i];
            frame->epochs[i] = fresh;
        }
        frame->memory.sequence++;

        for (uint32_t s = 0; s < CFRAME_SLOTS; ++s) {
            cmar_slot_set_release(batch->slot_sets[s]);
            batch->slot_sets[s] = nullptr;
            cmar_dependency_list_release(batch->dep_lists[s]);
            batch->dep_lists[s] = nullptr;
        }
        // Events that were handed out but never submitted complete here with 0, so waiters do not
        // hang. Slot 3 is left out because its event stands for the whole batch.
        for (uint32_t s = 0; s < 3; ++s) {
            if (batch->slot_events[s])
                cctx_event_complete_and_release(0, batch->slot_events[s]);
            batch->slot_events[s] = nullptr;
        }
        cmar_event *done = batch->slot_events[3];
        cmar_event_set_status(done, CMAR_EVENT_SUBMITTED);
        cframe_keepalive_release(&batch->keep_lists[0]);
        cframe_keepalive_release(&batch->keep_lists[1]);

        cmar_event_retain(done);
        cmar_event_release(frame->last_done);
        frame->last_done = done;
        if (last)
            cmar_event_set_parent(done, last);

        // The wait comes before the completion is registered, as that may run the post inline and
        // may free the batch, whose fields are read here.
        if (!(frame->flags & CFRAME_FRAME_UNTHROTTLED) && !batch->no_throttle)
            cctx_throttle_wait(frame->ctx, batch->region != nullptr);
        // Cleared before the completion is registered, so the frame does not point at a batch that
        // may already be freed.
        frame->batch = nullptr;
        if (last)
            cframep_on_completion(frame, last, cframep_batch_completed_callback, batch);
        else
            cframep_batch_completed_callback(nullptr, 0, batch);
    }
    frame->batch = nullptr;
    frame->force_large_heap = 0;
    frame->fresh_frame = 1;
    frame->memory.sequence++;
}

/* ---- Creation and destruction ---- */

static int cframep_memory_init(cframe_frame *frame)
{
    cctx_context *ctx = frame->ctx;
    cframe_frame_memory *m = &frame->memory;
    m->sequence = 1;
    m->frame_id = cctx_next_frame_id(ctx);
    // Each init also opens the allocator's first epoch. On failure the allocators set up so far
    // are torn down in reverse, so the caller need not call cframep_memory_term.
    int status = cmem_transient2_init(&m->gpu_alloc_1, ctx, 15, 0x200100f, &frame->epochs[CFRAMEP_GPU1]);
    if (status != 0)
        return status;
    status = cmem_transient2_init(&m->gpu_alloc_2, ctx, 17, 0x200180f, &frame->epochs[CFRAMEP_GPU2]);
    if (status != 0) {
        cmem_transient2_term(&m->gpu_alloc_1);
        return status;
    }
    status = cmem_transient2_init(&m->gpu_alloc_3, ctx, 15, 0x200180f, &frame->epochs[CFRAMEP_GPU3]);
    if (status != 0) {
        cmem_transient2_term(&m->gpu_alloc_2);
        cmem_transient2_term(&m->gpu_alloc_1);
        return status;
    }
    status = cmem_transient_init(&m->host_alloc, ctx, 15, 0xe000000, &frame->epochs[CFRAMEP_HOST]);
    if (status != 0) {
        cmem_transient2_term(&m->gpu_alloc_3);
        cmem_transient2_term(&m->gpu_alloc_2);
        cmem_transient2_term(&m->gpu_alloc_1);
    }
    return status;
}

/* Every epoch still open goes with its allocator. */
static void cframep_memory_term(cframe_frame *frame)
{
    cframe_frame_memory *m = &frame->memory;
    cmem_transient_term(&m->host_alloc);
    cmem_transient2_term(&m->gpu_alloc_3);
    cmem_transient2_term(&m->gpu_alloc_2);
    cmem_transient2_term(&m->gpu_alloc_1);
    memset(frame->epochs, 0, sizeof(frame->epochs));
}

// Runs after cframe_frame_delete and after the last batch and submission have returned their
// references. Heaps and the region heap go before the memory, and the context, copied out first,
// is released after the frame is freed.
static void cframep_frame_destroy_callback(cutils_refcount *ref)
{
    cframe_frame *frame = CUTILS_CONTAINER_OF(ref, cframe_frame, ref);
    cctx_context *ctx = frame->ctx;
    cmar_event_release(frame->last_done);
    for (uint32_t i = 0; i < frame->heap_slot_count; ++i)
        if (frame->heap_slots[i])
            cutils_refcount_release(&frame->heap_slots[i]->ref);
    cmem_heap_free(frame->heap_slots);
    cframe_region_heap_close(&frame->region_heap);
    cframep_memory_term(frame);
    cmar_queue_release(frame->queue);
    cmem_heap_free(frame);
    cframe_cctx_release(ctx);
}

int cframe_frame_new(cctx_context *ctx, cframe_frame **out, uint32_t heap_slot_count, uint32_t flags)
{
    *out = nullptr;
    if (heap_slot_count < 1)
        heap_slot_count = 1;
    if (heap_slot_count > CFRAME_MAX_HEAP_SLOTS)
        heap_slot_count = CFRAME_MAX_HEAP_SLOTS;
    cframe_frame *frame = static_cast<cframe_frame *>(cmem_heap_alloc(cframep_common_heap(ctx), sizeof(cframe_frame)));
    if (!frame)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    memset(frame, 0, sizeof(*frame));
    frame->ctx = ctx;
    frame->heap_slot_count = heap_slot_count;
    int status = cframep_memory_init(frame);
    if (status != 0) {
        cmem_heap_free(frame);
        return status;
    }
    bool region_open = cframe_region_heap_open(&frame->region_heap, ctx, &frame->memory) == 0;
    cutils_refcount_init(&frame->ref, cframep_frame_destroy_callback);
    frame->heap_slots = static_cast<cframe_tiler_heap **>(
        cmem_heap_alloc(cframep_common_heap(ctx), heap_slot_count * sizeof(cframe_tiler_heap *)));
    if (frame->heap_slots)
        memset(frame->heap_slots, 0, heap_slot_count * sizeof(cframe_tiler_heap *));
    frame->executor = cctx_get_executor(ctx);
    if (region_open && frame->heap_slots && frame->executor)
        frame->queue = cmar_queue_create(ctx, CMAR_QUEUE_OUT_OF_ORDER, ctx);
    // The queue is created only when the region heap, the slot array and the executor are present,
    // so this one test covers all their failures. The cleanup is done by hand: the destroy
    // callback would also release a context reference that has not been taken yet.
    if (!frame->queue) {
        if (region_open)
            cframe_region_heap_close(&frame->region_heap);
        cframep_memory_term(frame);
        cmem_heap_free(frame->heap_slots);
        cmem_heap_free(frame);
        return CFRAME_ERROR_OUT_OF_MEMORY;
    }
    frame->work_history[1] = 2000;
    // Other bits passed in flags are dropped.
    frame->flags = flags & CFRAME_FRAME_UNTHROTTLED;
    cframe_cctx_retain(ctx);
    frame->force_large_heap = 0;
    frame->fresh_frame = 1;
    *out = frame;
    return CFRAME_OK;
}

// Ends the open batch and drops the creator's reference; batches in flight keep the frame alive
// until they complete. The wait event is dropped first, and a null frame is accepted.
void cframe_frame_delete(cframe_frame *frame)
{
    if (!frame)
        return;
    cmar_event_release(frame->wait_event);
    frame->wait_event = nullptr;
    cframe_frame_end(frame);
    cframep_frame_release(frame);
}
