/* Queues, commands, the enqueue variants, flush, finish, command memory and
 * queue retirement. */
#include <stddef.h>
#include <string.h>

#include "cmar/src/zuno_cmar_priv.h"

/* ---- Commands ------------------------------------------------------------ */

static cmar_command *cmarp_command_make(cctx_context *ctx, uint8_t kind)
{
    // The command comes from the context's pool with whatever its last use left in it, so the two
    // clears below are what gives the flags, counts and slots their starting values. Returns null
    // when the pool has nothing to give.
    cmar_command *command = static_cast<cmar_command *>(cmem_pool_alloc(&cmarp_ctx(ctx)->command_pool));
    if (!command)
        return nullptr;
    /* Everything but the inline dependency entries starts zeroed: an entry
     * is written whole when it is counted and read only below the count,
     * and leaving the ~2 KiB of them alone spares every enqueue writing
     * most of a command that last lived in another thread's cache. */
    static_assert(offsetof(cmar_command, inline_deps) + sizeof(cmar_inline_dependencies) <=
                      offsetof(cmar_command, slots),
                  "the inline entries lie between the header fields and the slots");
    // Two clears leave a gap over the entries. If inline_deps lay at byte 100 with its entries 24
    // bytes in and 2000 bytes in total, bytes 0 to 123 and 2100 to the end would be zeroed. The
    // chunk header falls in the first clear, so the inline chunk starts with count 0 and heap 0,
    // and cmarp_command_drop_chunks relies on the latter.
    const size_t entries = offsetof(cmar_command, inline_deps) + offsetof(cmar_inline_dependencies, entries);
    const size_t rest = offsetof(cmar_command, inline_deps) + sizeof(cmar_inline_dependencies);
    memset(command, 0, entries);
    memset(reinterpret_cast<uint8_t *>(command) + rest, 0, sizeof(*command) - rest);
    command->kind = kind;
    command->inline_deps.header.capacity = CMAR_INLINE_DEPENDENCIES;
    // The extra 1 holds the command back during set-up: dependencies that resolve meanwhile cannot
    // bring the count to 0. With two unfinished events it reaches 3, and both completions leave it
    // at 1, so one more call of cmarp_command_dependency_resolved is needed before the command is
    // posted.
    __atomic_store_n(&command->pending, 1, __ATOMIC_RELEASE);
    if (cinstr_tl_enabled())
        cinstr_tl_new_command(command);
    return command;
}

void cmarp_command_free(cmar_command *command)
{
    if (cinstr_tl_enabled())
        cinstr_tl_del_command(command);
    cmem_pool_free(command);
}

// Needs command->batch, which is set only when an enqueue succeeds, and the batch must not have
// been freed by cmarp_queue_retire yet.
cmar_queue *cmarp_command_queue(const cmar_command *command)
{
    return command->batch->queue;
}

/* Room for `n` new entries: the inline chunk while it holds all of them,
 * else a heap chunk of exactly `n`. Null without memory. */
static cmar_dependency_chunk *cmarp_dependency_room(cctx_context *ctx, cmar_command *command, uint32_t n)
{
    // Entries from one call are kept in one chunk. When the inline chunk has 3 places left and 5
    // are asked for, all 5 go to the heap and the 3 places stay free for a later, smaller request.
    cmar_dependency_chunk *inl = &command->inline_deps.header;
    if (inl->count + n <= inl->capacity) {
        // The inline chunk joins the list on first use only; linking it again with entries in it
        // would make the list loop. The caller passes n above 0, so the count does not stay 0
        // after this.
        if (inl->count == 0) {
            inl->next = command->chunks;
            command->chunks = inl;
        }
        return inl;
    }
    // Rounds the header size up to the alignment of an entry, as the entries follow it in the same
    // block. With an alignment of 8, a 20-byte header would become (20 + 7) & ~7 = 24.
    size_t header = (sizeof(cmar_dependency_chunk) + alignof(cmar_dependency) - 1) & ~(alignof(cmar_dependency) - 1);
    cmar_dependency_chunk *chunk = static_cast<cmar_dependency_chunk *>(
        cmem_heap_alloc(&cmarp_ctx(ctx)->heap, header + sizeof(cmar_dependency) * n));
    if (!chunk)
        return nullptr;
    chunk->heap = 1;
    chunk->count = 0;
    chunk->capacity = (uint16_t)n;
    chunk->next = command->chunks;
    command->chunks = chunk;
    return chunk;
}

static void cmarp_dependency_fill(cmar_command *command, cmar_dependency_chunk *chunk, cmar_event *event, uint8_t flag,
                                  uint32_t queue_order)
{
    // An event with a parent is replaced by that parent before anything is recorded, so the
    // reference, the list link and the status test all concern the parent.
    if (event->parent)
        event = event->parent;
    if (cinstr_tl_enabled())
        cinstr_tl_dep_event_command(event, command, queue_order);
    cmar_dependency *d = &cmar_dependency_chunk_entries(chunk)[chunk->count++];
    // The reference is taken whether or not the event is still running, because both clean-up
    // paths release the event of each counted entry without looking at its state.
    cmar_event_retain(event);
    d->chunk = chunk;
    d->command = command;
    d->event = event;
    d->flag = flag;
    d->listed = 0;
    // The status test, the listing and the increment of pending share one hold of the event mutex.
    // A completion that takes this mutex therefore finds the entry listed and counted, or has
    // already stored a status that is seen here. Splitting them could leave the command waiting
    // for an event that has finished.
    pthread_mutex_lock(&event->mutex);
    int32_t status = event->status;
    if (status > 0) {
        cutils_dlist_push_back(&event->dependants, &d->link);
        d->listed = 1;
        // An unfinished event adds one to pending. A finished one adds nothing: its entry stays
        // unlisted and serves only to hold the reference.
        __atomic_add_fetch(&command->pending, 1, __ATOMIC_ACQ_REL);
    } else if (flag == CMAR_DEP_PROPAGATE && status != 0) {
        // A negative status is a failure, and it is noted only for entries with the propagate
        // flag. Status 0 is success and leaves no mark.
        __atomic_store_n(&command->dependency_failed, 1, __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&event->mutex);
}

/* Adds `count` dependencies at once with one flag; null events are skipped.
 * queue_order: 1 for the dependency on the queue's previous command. */
static int cmarp_command_add_events(cctx_context *ctx, cmar_command *command, uint32_t count,
                                    cmar_event *const *events, uint8_t flag, uint32_t queue_order = 0)
{
    // Null events are counted out first so that the room asked for matches the entries written. If
    // nothing remains, no chunk is touched and the call succeeds.
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i)
        n += events[i] != nullptr;
    if (n == 0)
        return CMAR_OK;
    // Room for the whole group is found before any event is retained or listed, so an allocation
    // failure leaves nothing of this group to undo.
    cmar_dependency_chunk *chunk = cmarp_dependency_room(ctx, command, n);
    if (!chunk)
        return CMAR_ERROR_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < count; ++i)
        if (events[i])
            cmarp_dependency_fill(command, chunk, events[i], flag, queue_order);
    return CMAR_OK;
}

void cmarp_command_drop_chunks(cmar_command *command)
{
    cmar_dependency_chunk *chunk = command->chunks;
    while (chunk) {
        // The next pointer lies inside the chunk, so it is read before the chunk is freed. The
        // inline chunk is part of the command and is skipped.
        cmar_dependency_chunk *next = chunk->next;
        if (chunk->heap)
            cmem_heap_free(chunk);
        chunk = next;
    }
    command->chunks = nullptr;
    // With a count of 0 the inline chunk can be linked afresh by cmarp_dependency_room.
    command->inline_deps.header.count = 0;
}

// Unlike cmarp_command_destroy, this leaves pending alone and keeps the command itself. The chunks
// are dropped only after the whole walk, because the entries being read live in them.
void cmarp_command_release_dependencies(cmar_command *command)
{
    for (cmar_dependency_chunk *chunk = command->chunks; chunk; chunk = chunk->next) {
        cmar_dependency *entries = cmar_dependency_chunk_entries(chunk);
        for (uint16_t i = 0; i < chunk->count; ++i) {
            cmar_dependency *d = &entries[i];
            pthread_mutex_lock(&d->event->mutex);
            if (d->listed) {
                cutils_dlist_remove(&d->event->dependants, &d->link);
                d->listed = 0;
            }
            pthread_mutex_unlock(&d->event->mutex);
            cmar_event_release(d->event);
        }
    }
    cmarp_command_drop_chunks(command);
}

/* A command that was never enqueued: its dependencies are taken back. */
static void cmarp_command_destroy(cmar_command *command)
{
    // The entries are taken off the dependants lists before the command returns to the pool;
    // otherwise a later completion would follow a link into reused memory. Blocks in the command's
    // slots are not freed here and remain with whoever supplied them.
    for (cmar_dependency_chunk *chunk = command->chunks; chunk; chunk = chunk->next) {
        cmar_dependency *entries = cmar_dependency_chunk_entries(chunk);
        for (uint16_t i = 0; i < chunk->count; ++i) {
            cmar_dependency *d = &entries[i];
            pthread_mutex_lock(&d->event->mutex);
            if (d->event->status > 0 && d->listed) {
                cutils_dlist_remove(&d->event->dependants, &d->link);
                d->listed = 0;
                // Takes back the count that cmarp_dependency_fill added together with the listing,
                // under the same event mutex.
                __atomic_sub_fetch(&command->pending, 1, __ATOMIC_ACQ_REL);
            }
            pthread_mutex_unlock(&d->event->mutex);
            cmar_event_release(d->event);
        }
    }
    cmarp_command_drop_chunks(command);
    cmarp_command_free(command);
}

// Only one caller can see the count fall to 0, so a command is posted from here at most once.
// Markers and barriers without a wait list have higher kinds and return early even at 0:
// cmarp_queue_retire posts them when they reach the head of the queue.
void cmarp_command_dependency_resolved(cmar_command *command, bool notify)
{
    if (__atomic_sub_fetch(&command->pending, 1, __ATOMIC_ACQ_REL) != 0 || command->kind > CMAR_KIND_WAIT_MARKER)
        return;
    const uint64_t payload[5] = { cmarp_ptr(command), 0, 0, 0, 0 };
    // The record is the one embedded in the command, so the command has to stay alive, and the
    // record must not be posted a second time, while this message is in use.
    cmarp_post(command->event->ctx, CMAR_MSG_COMMAND_READY, payload, notify ? 1 : 0, &command->ready_message);
}

/* ---- Queues ---------------------------------------------------------------- */

static void cmarp_queue_destroy(cutils_refcount *ref)
{
    cmar_queue *queue = CUTILS_CONTAINER_OF(ref, cmar_queue, inner_ref);
    if (cinstr_tl_enabled())
        cinstr_tl_del_queue(queue);
    pthread_mutex_destroy(&queue->mutex);
    // Gives back the reference that the queue kept on the last event it ordered by.
    cmar_event_release(queue->last_event);
    cmem_linear_reset(&queue->memory);
    cmem_linear_term(&queue->memory);
    cmem_heap_free(queue);
}

void cmarp_queue_inner_release(cmar_queue *queue)
{
    cutils_refcount_release(&queue->inner_ref);
}

// Hands the open batch to the back end; the queue mutex must be held. No batch, or a batch left
// empty by a failed enqueue, counts as success with nothing posted, and an open chunk then stays
// for later commands.
static int cmarp_queue_flush_locked(cmar_queue *queue, uint32_t wake)
{
    cmar_batch *batch = queue->open_batch;
    if (!batch || !batch->events.first)
        return CMAR_OK;
    cmem_linear_chunk *chunk = queue->open_chunk;
    // The chunk is attached before posting, since the back end may handle the batch as soon as the
    // message is out. The chunk belongs to the queue's linear memory, so it takes its own inner
    // reference, which cmarp_queue_retire returns when it releases the chunk.
    batch->chunk = chunk;
    if (chunk)
        cutils_refcount_retain(&queue->inner_ref);
    const uint64_t payload[5] = { cmarp_ptr(batch), 0, 0, 0, 0 };
    int ret = cmarp_post(queue->ctx, CMAR_MSG_SUBMIT_BATCH, payload, wake, nullptr);
    if (ret == CMAR_OK) {
        // Ownership has passed on: the next command opens a new batch and the next memory request
        // a new chunk.
        queue->open_batch = nullptr;
        queue->open_chunk = nullptr;
    } else if (chunk) {
        // On failure the batch and chunk stay open in the queue, so a later flush can post them
        // again. Only the attachment and its reference are undone.
        batch->chunk = nullptr;
        cmarp_queue_inner_release(queue);
    }
    return ret;
}

/* The owner's last release flushes what is still open. */
static void cmarp_queue_user_zero(cutils_refcount *ref)
{
    cmar_queue *queue = CUTILS_CONTAINER_OF(ref, cmar_queue, user_ref);
    // The queue mutex is released before the inner reference, because that release may be the last
    // one and destroy the mutex. Otherwise batches with inner references of their own keep the
    // queue's memory alive until they retire.
    pthread_mutex_lock(&queue->mutex);
    cmarp_queue_flush_locked(queue, 1);
    pthread_mutex_unlock(&queue->mutex);
    cmarp_queue_inner_release(queue);
}

cmar_queue *cmar_queue_create(cctx_context *ctx, uint32_t flags, void *user_data)
{
    cmar_queue *queue = static_cast<cmar_queue *>(cmem_heap_alloc(&cmarp_ctx(ctx)->heap, sizeof(cmar_queue)));
    if (!queue)
        return nullptr;
    memset(queue, 0, sizeof(*queue));
    if (pthread_mutex_init(&queue->mutex, nullptr) != 0) {
        cmem_heap_free(queue);
        return nullptr;
    }
    if (cmem_linear_init(&queue->memory, ctx, 12, CMARP_CHANNEL) != 0) {
        pthread_mutex_destroy(&queue->mutex);
        cmem_heap_free(queue);
        return nullptr;
    }
    // Two counts split the lifetime. user_ref covers callers and temporary enqueue references, and
    // its end triggers the closing flush. inner_ref covers the queue's storage and is shared by
    // the user side, the batches and their attached chunks.
    cutils_refcount_init(&queue->user_ref, cmarp_queue_user_zero);
    cutils_refcount_init(&queue->inner_ref, cmarp_queue_destroy);
    queue->ctx = ctx;
    queue->flags = flags;
    queue->user_data = user_data;
    if (cinstr_tl_enabled())
        cinstr_tl_new_queue(queue);
    return queue;
}

void cmar_queue_retain(cmar_queue *queue)
{
    if (queue)
        cutils_refcount_retain(&queue->user_ref);
}

void cmar_queue_release(cmar_queue *queue)
{
    if (queue)
        cutils_refcount_release(&queue->user_ref);
}

// An atomic read without the queue mutex, so it does not wait for an enqueue in progress.
uint32_t cmar_queue_get_error(cmar_queue *queue)
{
    return __atomic_load_n(&queue->failed, __ATOMIC_ACQUIRE);
}

uint32_t cmar_queue_get_fault(cmar_queue *queue)
{
    return __atomic_load_n(&queue->faulted, __ATOMIC_ACQUIRE);
}

/* A temporary user reference that never revives a released queue. */
static bool cmarp_queue_try_retain(cmar_queue *queue)
{
    // The count is raised only from a non-zero value. A failed exchange reloads it: if 1 is read
    // but the last release makes it 0 first, the exchange fails, the loop sees 0 and false is
    // returned. A plain increment would turn 0 into 1 and let the release handler run twice.
    uint32_t count = __atomic_load_n(&queue->user_ref.count, __ATOMIC_ACQUIRE);
    while (count != 0)
        if (__atomic_compare_exchange_n(&queue->user_ref.count, &count, count + 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return true;
    return false;
}

/* ---- Enqueue --------------------------------------------------------------- */

static void *cmarp_slot_scratch(uint32_t slot, void *block)
{
    // The slot number alone tells the type of the block, so a block put under the wrong number
    // would be read with the wrong layout. The caller passes 2 to 6 only, which makes the default
    // case slot 6.
    switch (slot) {
    case 2: return static_cast<cmar_fence_block *>(block)->scratch;
    case 3: return static_cast<cmar_soft_event_block *>(block)->scratch;
    case 4: return static_cast<cmar_handle_block *>(block)->scratch;
    case 5: return static_cast<cmar_record_block *>(block)->scratch;
    default: return static_cast<cmar_byte_block *>(block)->scratch;
    }
}

static int cmarp_common_enqueue(cmar_queue *queue, cmar_command *command, cmar_executor *executor, void *payload,
                                const cmar_callback_list *callbacks, cmar_event **out)
{
    // Takes over the command: on each failure path it is destroyed here and callers must not touch
    // it again. Blocks in its slots are left to the caller.
    cctx_context *ctx = queue->ctx;
    cmar_event *event = cmar_event_new(ctx, command);
    if (!event) {
        cmarp_command_destroy(command);
        return CMAR_ERROR_OUT_OF_MEMORY;
    }
    int ret = CMAR_OK;
    bool locked = false;
    // Callbacks are attached before the event enters a batch, so they are in place when the work
    // can start. The first one that fails ends the loop and the enqueue.
    if (callbacks) {
        const cmar_callback_item *items = static_cast<const cmar_callback_item *>(callbacks->entries.buffer);
        for (uint64_t i = 0; i < callbacks->entries.length && ret == CMAR_OK; ++i) {
            // Kinds 0, 1 and 2 become levels 2, 1 and 0; a kind above 2 also gives level 0.
            int32_t level = items[i].kind == 0 ? 2 : items[i].kind == 1 ? 1 : 0;
            ret = cmar_event_add_callback(event, items[i].function, items[i].data, level);
        }
    }
    if (ret == CMAR_OK) {
        command->executor = executor;
        command->payload = payload;
        command->event = event;
        // A block in slots 2 to 6 overrides the payload argument with its own zeroed 64-byte
        // scratch area. If several are set, the highest slot wins, though the scratch of each is
        // cleared.
        for (uint32_t slot = 2; slot <= 6; ++slot) {
            if (!command->slots[slot])
                continue;
            void *scratch = cmarp_slot_scratch(slot, command->slots[slot]);
            memset(scratch, 0, 64);
            command->payload = scratch;
            command->payload_in_slot = 1;
        }
        // Held from here until the event is in the batch and last_event is updated, so that
        // concurrent enqueues get one order, the same in the batch list and in the dependency
        // chain.
        pthread_mutex_lock(&queue->mutex);
        locked = true;
        // The first command after a flush opens a batch, which holds an inner reference until it
        // retires. If a later step fails, the batch stays open, perhaps empty, and the next
        // command uses it.
        if (!queue->open_batch) {
            cmar_batch *batch = static_cast<cmar_batch *>(cmem_heap_alloc(&cmarp_ctx(ctx)->heap, sizeof(cmar_batch)));
            if (!batch || pthread_mutex_init(&batch->mutex, nullptr) != 0) {
                cmem_heap_free(batch);
                ret = CMAR_ERROR_OUT_OF_MEMORY;
            } else {
                batch->link = {};
                batch->events = {};
                batch->queue = queue;
                batch->chunk = nullptr;
                queue->open_batch = batch;
                cutils_refcount_retain(&queue->inner_ref);
            }
        }
    }
    // On an in-order queue the command depends on its predecessor, so A, B, C form a chain. On an
    // out-of-order queue last_event is the latest marker of either kind: after A, marker M, B, C,
    // both B and C wait for M but not for each other. A marker or barrier without a wait list
    // skips the dependency there, as retirement orders it.
    if (ret == CMAR_OK && queue->last_event &&
        (!(queue->flags & CMAR_QUEUE_OUT_OF_ORDER) || command->kind <= CMAR_KIND_WAIT_MARKER)) {
        cmar_event *last = queue->last_event;
        ret = cmarp_command_add_events(ctx, command, 1, &last, CMAR_DEP_PROPAGATE, 1);
    }
    // The time is taken under the queue mutex, so times on one queue follow the enqueue order. A
    // false result from the executor's hook refuses the command; commands without an executor have
    // no hook to ask.
    if (ret == CMAR_OK && (queue->flags & CMAR_QUEUE_PROFILING)) {
        event->profiling[0] = cmarp_now_ns();
        if (executor && !executor->prepare_profiling(executor, command))
            ret = CMAR_ERROR_REFUSED;
    }
    if (ret != CMAR_OK) {
        if (locked)
            pthread_mutex_unlock(&queue->mutex);
        // The event and the command are disposed of separately, so their pointers to each other
        // are cut first. Destroying the command also takes back the dependency on last_event if it
        // was added.
        command->event = nullptr;
        event->command = nullptr;
        cmar_event_release(event);
        cmarp_command_destroy(command);
        return ret;
    }
    cmar_batch *batch = queue->open_batch;
    command->batch = batch;
    pthread_mutex_lock(&batch->mutex);
    // Every holder gets its own reference: the batch list here, last_event and the caller's out
    // pointer below. The batch's reference is dropped by cmarp_queue_retire.
    cmar_event_retain(event);
    cutils_dlist_push_back(&batch->events, &event->batch_link);
    pthread_mutex_unlock(&batch->mutex);
    if (!(queue->flags & CMAR_QUEUE_OUT_OF_ORDER) || command->kind == CMAR_KIND_WAIT_MARKER ||
        command->kind == CMAR_KIND_MARKER) {
        // On an out-of-order queue only the two marker kinds get here, which is what lets ordinary
        // commands between markers run in any order.
        cmar_event_retain(event);
        cmar_event_release(queue->last_event);
        queue->last_event = event;
    }
    if (out) {
        cmar_event_retain(event);
        *out = event;
    }
    // Tracing happens before the unlock because the batch cannot be flushed while the mutex is
    // held. Afterwards another thread could submit it and the command could complete while it is
    // being described.
    if (cinstr_tl_enabled()) {
        cinstr_tl_command_queue_event(command, queue, event);
        if (cmarp_traces_hardware_job(command))
            cinstr_tl_new_closure_for_command(cmarp_trace_payload(command), command);
    }
    pthread_mutex_unlock(&queue->mutex);
    return CMAR_OK;
}

/* Step 4 of every enqueue but finish: under a temporary queue reference. */
static int cmarp_enqueue_referenced(cmar_queue *queue, cmar_command *command, cmar_executor *executor,
                                    void *payload, const cmar_callback_list *callbacks, cmar_event **out)
{
    // The temporary reference keeps the owner's last release from closing the queue in the middle
    // of an enqueue. If the owner lets go meanwhile, the release below is the last one and flushes
    // the new command. That flush locks the queue mutex, so the enqueue must have unlocked it by
    // then.
    if (!cmarp_queue_try_retain(queue)) {
        cmarp_command_destroy(command);
        return CMAR_ERROR_REFUSED;
    }
    int ret = cmarp_common_enqueue(queue, command, executor, payload, callbacks, out);
    cmar_queue_release(queue);
    return ret;
}

int cmar_enqueue_command(cmar_queue *queue, cmar_executor *executor, void *payload,
                         const cmar_dependency_list *dependencies, const cmar_callback_list *callbacks,
                         const cmar_slot_set *slots, cmar_event **out)
{
    cctx_context *ctx = queue->ctx;
    // Without an executor the command does no work of its own and only carries dependencies,
    // callbacks and an event.
    cmar_command *command = cmarp_command_make(ctx, executor ? CMAR_KIND_EXECUTOR : CMAR_KIND_NOP);
    if (!command)
        return CMAR_ERROR_OUT_OF_MEMORY;
    if (dependencies) {
        const cmar_dependency_item *items = static_cast<const cmar_dependency_item *>(dependencies->entries.buffer);
        for (uint64_t i = 0; i < dependencies->entries.length; ++i) {
            cmar_event *event = items[i].event;
            // Items carry their own flags, so they are added one at a time. Once the inline chunk
            // is full, each further event costs a heap chunk of one entry.
            int ret = cmarp_command_add_events(ctx, command, 1, &event, items[i].flag);
            if (ret != CMAR_OK) {
                cmarp_command_destroy(command);
                return ret;
            }
        }
    }
    if (slots) {
        // Only the pointers are copied. If the call fails, the blocks still belong to the caller,
        // as cmarp_enqueue_soft expects.
        for (uint32_t i = 0; i < 8; ++i)
            if (slots->slots[i])
                command->slots[i] = slots->slots[i];
        // A block in slot 3 marks the payload as final, so cmarp_trace_payload uses it as it is
        // and does not apply the executor's hook.
        if (slots->slots[3])
            command->payload_final = 1;
    }
    return cmarp_enqueue_referenced(queue, command, executor, payload, callbacks, out);
}

int cmar_enqueue_command_with_wait_list(cmar_queue *queue, cmar_executor *executor, uint32_t count,
                                        cmar_event *const *events, const cmar_callback_list *callbacks,
                                        cmar_event **out, uint8_t flag)
{
    cctx_context *ctx = queue->ctx;
    // Only a GPU executor is kept. With any other, the command becomes a NOP with no executor and
    // no payload, and just waits for the events.
    bool gpu = executor && cmar_executor_is_gpu(executor);
    cmar_command *command = cmarp_command_make(ctx, gpu ? CMAR_KIND_EXECUTOR : CMAR_KIND_NOP);
    if (!command)
        return CMAR_ERROR_OUT_OF_MEMORY;
    void *payload = nullptr;
    if (gpu) {
        // The payload is storage inside the command, so it needs no allocation and must not be
        // used once the command is freed.
        payload = command->inline_payload;
        command->payload_final = 1;
    }
    int ret = cmarp_command_add_events(ctx, command, count, events, flag);
    if (ret != CMAR_OK) {
        cmarp_command_destroy(command);
        return ret;
    }
    return cmarp_enqueue_referenced(queue, command, gpu ? executor : nullptr, payload, callbacks, out);
}

static int cmarp_enqueue_ordering(cmar_queue *queue, uint32_t count, cmar_event *const *events,
                                  const cmar_callback_list *callbacks, cmar_event **out, bool marker)
{
    cctx_context *ctx = queue->ctx;
    // The wait list decides how the command becomes ready. With one, the kind is posted when its
    // dependencies resolve; without one, it waits in cmarp_queue_retire until all earlier events
    // of the queue are done. The choice goes by count alone, so a list holding only null events
    // still gives the waiting kind.
    uint8_t kind = count == 0 ? (marker ? CMAR_KIND_MARKER : CMAR_KIND_BARRIER)
                              : (marker ? CMAR_KIND_WAIT_MARKER : CMAR_KIND_NOP);
    cmar_command *command = cmarp_command_make(ctx, kind);
    if (!command)
        return CMAR_ERROR_OUT_OF_MEMORY;
    if (cinstr_tl_enabled() && kind != CMAR_KIND_NOP)
        cinstr_tl_attrib_command_api_name(command, kind == CMAR_KIND_MARKER        ? 27u
                                                   : kind == CMAR_KIND_WAIT_MARKER ? 29u
                                                                                   : 26u);
    int ret = cmarp_command_add_events(ctx, command, count, events, CMAR_DEP_PROPAGATE);
    if (ret != CMAR_OK) {
        cmarp_command_destroy(command);
        return ret;
    }
    return cmarp_enqueue_referenced(queue, command, nullptr, nullptr, callbacks, out);
}

int cmar_enqueue_marker(cmar_queue *queue, uint32_t count, cmar_event *const *events,
                        const cmar_callback_list *callbacks, cmar_event **out)
{
    return cmarp_enqueue_ordering(queue, count, events, callbacks, out, true);
}

int cmar_enqueue_barrier(cmar_queue *queue, uint32_t count, cmar_event *const *events,
                         const cmar_callback_list *callbacks, cmar_event **out)
{
    return cmarp_enqueue_ordering(queue, count, events, callbacks, out, false);
}

/* ---- Soft jobs -------------------------------------------------------------- */

static int cmarp_enqueue_soft(cmar_queue *queue, cmar_executor *executor, const cmar_dependency_list *dependencies,
                              uint32_t slot, void *block, cmar_event **out)
{
    // Owns the block from the moment of the call: it is freed here on each failure, so callers
    // just pass the result on. After success it belongs to the command.
    cmar_slot_set *set = cmar_slot_set_create(queue->ctx);
    if (!set) {
        cmem_heap_free(block);
        return CMAR_ERROR_OUT_OF_MEMORY;
    }
    cmar_slot_set_put(set, slot, block);
    // The payload is null because the enqueue points it at the scratch area of the block in the
    // slot.
    int ret = cmar_enqueue_command(queue, executor, nullptr, dependencies, nullptr, set, out);
    // The set was only needed to carry the pointer into the command. Releasing it leaves the block
    // alone, which is why the failure path below frees the block itself.
    cmar_slot_set_release(set);
    if (ret != CMAR_OK)
        cmem_heap_free(block);
    return ret;
}

static int cmarp_soft_event_job(cmar_queue *queue, cmar_executor *executor, const cmar_dependency_list *dependencies,
                                uint64_t address, uint16_t code, cmar_event **out)
{
    cmar_soft_event_block *block = static_cast<cmar_soft_event_block *>(
        cmem_heap_alloc(&cmarp_ctx(queue->ctx)->heap, sizeof(cmar_soft_event_block)));
    if (!block)
        return CMAR_ERROR_OUT_OF_MEMORY;
    // Clears the fields that are not set below, as heap memory arrives with unknown contents.
    memset(block, 0, sizeof(*block));
    block->address = address;
    block->code = code;
    return cmarp_enqueue_soft(queue, executor, dependencies, 3, block, out);
}

int cmar_enqueue_soft_job_05(cmar_queue *queue, cmar_executor *executor, const cmar_dependency_list *dependencies,
                             uint64_t address, cmar_event **out)
{
    return cmarp_soft_event_job(queue, executor, dependencies, address, 0x205, out);
}

int cmar_enqueue_soft_job_06(cmar_queue *queue, cmar_executor *executor, const cmar_dependency_list *dependencies,
                             uint64_t address, cmar_event **out)
{
    return cmarp_soft_event_job(queue, executor, dependencies, address, 0x206, out);
}

int cmar_enqueue_soft_job_07(cmar_queue *queue, cmar_executor *executor, const cmar_dependency_list *dependencies,
                             uint64_t address, cmar_event **out)
{
    return cmarp_soft_event_job(queue, executor, dependencies, address, 0x207, out);
}

static int cmarp_handle_job(cmar_queue *queue, cmar_executor *executor, const cmar_dependency_list *dependencies,
                            const cmar_handle_list *list, uint16_t code, cmar_event **out)
{
    // Refuses a null list and counts outside 1 to 10 before anything is allocated; 0 and 11 are
    // both turned away.
    if (!list || list->count < 1 || list->count > 10)
        return CMAR_ERROR_REFUSED;
    cmar_handle_block *block = static_cast<cmar_handle_block *>(
        cmem_heap_alloc(&cmarp_ctx(queue->ctx)->heap, sizeof(cmar_handle_block)));
    if (!block)
        return CMAR_ERROR_OUT_OF_MEMORY;
    memset(block, 0, sizeof(*block));
    block->code = code;
    block->count = list->count;
    // Copies only the handles in use: a count of 3 copies 24 bytes and the other places stay zero.
    memcpy(block->handles, list->handles, sizeof(uint64_t) * list->count);
    return cmarp_enqueue_soft(queue, executor, dependencies, 4, block, out);
}

int cmar_enqueue_soft_job_0b(cmar_queue *queue, cmar_executor *executor, const cmar_dependency_list *dependencies,
                             const cmar_handle_list *list, cmar_event **out)
{
    return cmarp_handle_job(queue, executor, dependencies, list, 0x20b, out);
}

int cmar_enqueue_soft_job_0c(cmar_queue *queue, cmar_executor *executor, const cmar_dependency_list *dependencies,
                             const cmar_handle_list *list, cmar_event **out)
{
    return cmarp_handle_job(queue, executor, dependencies, list, 0x20c, out);
}

int cmar_enqueue_soft_job_09(cmar_queue *queue, cmar_executor *executor, const cmar_dependency_list *dependencies,
                             const uint8_t record[40], cmar_event **out)
{
    cmar_record_block *block = static_cast<cmar_record_block *>(
        cmem_heap_alloc(&cmarp_ctx(queue->ctx)->heap, sizeof(cmar_record_block)));
    if (!block)
        return CMAR_ERROR_OUT_OF_MEMORY;
    memset(block, 0, sizeof(*block));
    // The size comes from the block's field because an array parameter is really a pointer, and
    // sizeof(record) would give the size of that pointer. The caller must supply all 40 bytes.
    memcpy(block->record, record, sizeof(block->record));
    return cmarp_enqueue_soft(queue, executor, dependencies, 5, block, out);
}

int cmar_enqueue_soft_job_0a(cmar_queue *queue, cmar_executor *executor, const cmar_dependency_list *dependencies,
                             uint8_t value, cmar_event **out)
{
    cmar_byte_block *block = static_cast<cmar_byte_block *>(
        cmem_heap_alloc(&cmarp_ctx(queue->ctx)->heap, sizeof(cmar_byte_block)));
    if (!block)
        return CMAR_ERROR_OUT_OF_MEMORY;
    memset(block, 0, sizeof(*block));
    block->value = value;
    return cmarp_enqueue_soft(queue, executor, dependencies, 6, block, out);
}

/* ---- Command memory, flush, finish ------------------------------------------- */

void *cmar_queue_alloc_command_memory(cmar_queue *queue, size_t size)
{
    // Memory comes from the chunk that goes with the open batch at its flush, and it is given back
    // when all events of that batch have retired. A command must therefore be in the batch that
    // takes the chunk, with no flush of other commands between this call and its enqueue.
    pthread_mutex_lock(&queue->mutex);
    bool begun = false;
    if (!queue->open_chunk) {
        queue->open_chunk = cmem_linear_chunk_begin(&queue->memory);
        begun = queue->open_chunk != nullptr;
    }
    void *p = queue->open_chunk ? cmem_linear_alloc(&queue->memory, size) : nullptr;
    // A chunk begun by this very call is released if it could not serve the request. One that was
    // already open stays, because earlier commands may be using its memory.
    if (!p && begun) {
        cmem_linear_chunk_release(queue->open_chunk);
        queue->open_chunk = nullptr;
    }
    pthread_mutex_unlock(&queue->mutex);
    return p;
}

int cmar_queue_flush_ex(cmar_queue *queue, uint32_t wake)
{
    pthread_mutex_lock(&queue->mutex);
    int ret = cmarp_queue_flush_locked(queue, wake);
    pthread_mutex_unlock(&queue->mutex);
    // With wake 0 the calling thread processes the deferred list itself, even if nothing was
    // flushed. This comes after the unlock because the drain takes the context mutex, which ranks
    // before the queue mutex. The back-end thread skips it.
    if (wake == 0 && !cmarp_is_backend(queue->ctx))
        cmarp_drain_deferred(queue->ctx);
    return ret;
}

int cmar_queue_flush(cmar_queue *queue)
{
    // In realtime mode the flush passes wake 0, so the caller does the draining; otherwise the
    // back-end thread is woken.
    uint32_t wake = __atomic_load_n(&cmarp_ctx(queue->ctx)->realtime, __ATOMIC_ACQUIRE) ? 0 : 1;
    return cmar_queue_flush_ex(queue, wake);
}

int cmar_queue_finish(cmar_queue *queue)
{
    // A marker without a wait list becomes ready only when all earlier events of the queue are
    // done, so waiting for it covers out-of-order queues as well.
    cmar_command *command = cmarp_command_make(queue->ctx, CMAR_KIND_MARKER);
    if (!command)
        return CMAR_ERROR_OUT_OF_MEMORY;
    cmar_event *event = nullptr;
    // No temporary reference is taken here, so the caller's own reference has to last for the
    // whole call.
    int ret = cmarp_common_enqueue(queue, command, nullptr, nullptr, nullptr, &event);
    if (ret != CMAR_OK)
        return ret;
    ret = cmar_queue_flush(queue);
    // After a failed flush the marker has not been submitted and waiting could last forever, so
    // the error is returned at once. The event reference is dropped either way.
    if (ret == CMAR_OK)
        cmar_event_wait(event);
    cmar_event_release(event);
    return ret;
}

/* ---- Retirement -------------------------------------------------------------- */

static bool cmarp_event_done(cmar_event *event)
{
    // Zero and negative values both mean finished, with success or with an error. Either field is
    // enough, and both are read without the event mutex.
    return __atomic_load_n(&event->stored_status, __ATOMIC_ACQUIRE) <= 0 ||
           __atomic_load_n(&event->status, __ATOMIC_ACQUIRE) <= 0;
}

void cmarp_queue_retire(cmar_queue *queue)
{
    // Counts the retired batches so that their inner references can be dropped at the very end.
    // Dropping one inside the loop could destroy the queue while its list is still being read.
    uint32_t freed = 0;
    while (queue->submitted.first) {
        cmar_batch *batch = CUTILS_CONTAINER_OF(queue->submitted.first, cmar_batch, link);
        for (;;) {
            pthread_mutex_lock(&batch->mutex);
            // Only the head is examined, so events leave in enqueue order. With done, done,
            // running, done, the first two are removed and the fourth stays until the third has
            // finished.
            cutils_dlist_item *first = batch->events.first;
            cmar_event *event = first ? CUTILS_CONTAINER_OF(first, cmar_event, batch_link) : nullptr;
            bool removed = event && cmarp_event_done(event);
            if (removed)
                cutils_dlist_remove(&batch->events, first);
            pthread_mutex_unlock(&batch->mutex);
            if (!event)
                break;
            if (removed) {
                // The batch's reference is dropped after the batch mutex is released, so whatever
                // the release sets off does not run under that lock.
                cmar_event_release(event);
                continue;
            }
            pthread_mutex_lock(&event->mutex);
            cmar_command *command = event->command;
            pthread_mutex_unlock(&event->mutex);
            // A marker or barrier at the head has nothing unfinished before it in the queue, which
            // is its condition for becoming ready.
            if (command && (command->kind == CMAR_KIND_MARKER || command->kind == CMAR_KIND_BARRIER) &&
                command->payload != CMAR_PAYLOAD_POSTED) {
                if (command->kind == CMAR_KIND_BARRIER && (queue->flags & CMAR_QUEUE_PROFILING))
                    event->profiling[2] = cmarp_now_ns();
                // The sentinel stops a second post when retirement runs again while this event is
                // still at the head; the embedded record can be in only one message at a time. The
                // payload field is free for this because these kinds are enqueued with a null
                // payload.
                command->payload = CMAR_PAYLOAD_POSTED;
                const uint64_t payload[5] = { cmarp_ptr(command), 0, 0, 0, 0 };
                cmarp_post(queue->ctx, CMAR_MSG_COMMAND_READY, payload, 0, &command->ready_message);
            }
            // The head is unfinished, so neither the rest of this batch nor later batches can
            // retire yet. References counted so far are still dropped at the label.
            goto done;
        }
        cutils_dlist_remove(&queue->submitted, &batch->link);
        // Gives back the command memory and the reference taken for it at flush. This cannot be
        // the queue's last reference, since the batch's own is still held until the end.
        if (batch->chunk) {
            cmem_linear_chunk_release(batch->chunk);
            cmarp_queue_inner_release(queue);
        }
        pthread_mutex_destroy(&batch->mutex);
        cmem_heap_free(batch);
        ++freed;
    }
done:
    // With two batches retired this releases twice. The last release may free the queue, so
    // neither this function nor its caller may rely on the queue afterwards without a reference of
    // their own.
    while (freed-- > 0)
        cmarp_queue_inner_release(queue);
}
