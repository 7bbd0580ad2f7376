/* The back-end thread: messages and their records, the poll loop over the
 * kernel device and three eventfds, command readiness and completion, and
 * the shutdown handshake with the kernel. */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "base/zuno_base_platform.h"
#include "cmar/src/zuno_cmar_priv.h"

/* The context whose back-end thread this is (null on every other thread). */
static __thread cctx_context *cmarp_backend_ctx;

bool cmarp_is_backend(const cctx_context *ctx)
{
    return cmarp_backend_ctx == ctx;
}

int cmarp_eventfd_signal(int fd, int attempts)
{
    const uint64_t one = 1;
    for (int i = 0; i < attempts; ++i)
        if (write(fd, &one, sizeof(one)) == (ssize_t)sizeof(one))
            return 0;
    return -1;
}

static void cmarp_eventfd_consume(int fd)
{
    uint64_t value;
    ssize_t ignored = read(fd, &value, sizeof(value));
    (void)ignored;
}

/* ---- Message records ---------------------------------------------------- */

/* A record for a post; message mutex held. Flushes and user completions
 * leave the last 12 cached records to the back end's own posts and to
 * workers, and take a new record from the heap instead. */
static cmar_message *cmarp_take_record(cmar_context *c, uint32_t type)
{
    if (type == CMAR_MSG_SUBMIT_BATCH || type == CMAR_MSG_USER_STATUS) {
        if (c->message_free_count > 12 && osup_sem_trywait(&c->record_sem) == 0) {
            c->message_free_count--;
            return CUTILS_CONTAINER_OF(cutils_dlist_pop_front(&c->message_free), cmar_message, link);
        }
        cmar_message *m = static_cast<cmar_message *>(cmem_heap_alloc(&c->heap, sizeof(cmar_message)));
        if (m)
            c->message_total++;
        return m;
    }
    if (!c->message_free.first)
        return nullptr;
    c->message_free_count--;
    return CUTILS_CONTAINER_OF(cutils_dlist_pop_front(&c->message_free), cmar_message, link);
}

/* A record back to the cache, or to the heap past the cached number;
 * message mutex held. */
static void cmarp_give_back_record(cmar_context *c, cmar_message *message)
{
    if (c->message_total > CMARP_MESSAGE_RECORDS) {
        c->message_total--;
        cmem_heap_free(message);
    } else {
        cutils_dlist_push_front(&c->message_free, &message->link);
        c->message_free_count++;
        osup_sem_post(&c->record_sem);
    }
}

void cmarp_message_free(cctx_context *ctx, cmar_message *message)
{
    if (message->type == CMAR_MSG_COMMAND_READY || message->type == CMAR_MSG_WORKER_FREE)
        return; /* embedded */
    cmar_context *c = cmarp_ctx(ctx);
    pthread_mutex_lock(&c->message_mutex);
    cmarp_give_back_record(c, message);
    pthread_mutex_unlock(&c->message_mutex);
}

/* Hands a filled record over: API threads' flushes and ready messages that
 * need not wake the back end go to the deferred list, everything else to
 * the render list. One wake-up stands for the whole list: only the message
 * that finds it empty writes the eventfd, and it writes under the list's
 * lock, so the eventfd is readable exactly while the list holds messages
 * (the back end reads it and takes the list in one step under that lock).
 * A message queued behind others costs no system call, and none is left
 * without a wake-up. When the write fails the message is taken off again:
 * refused, it must not be processed. */
static int cmarp_route(cctx_context *ctx, cmar_message *m, uint32_t wake)
{
    cmar_context *c = cmarp_ctx(ctx);
    if (wake == 0 && !cmarp_is_backend(ctx) && (m->type == CMAR_MSG_SUBMIT_BATCH || m->type == CMAR_MSG_COMMAND_READY)) {
        pthread_mutex_lock(&c->deferred_mutex);
        cutils_dlist_push_back(&c->deferred_list, &m->link);
        pthread_mutex_unlock(&c->deferred_mutex);
        return CMAR_OK;
    }
    int ret = CMAR_OK;
    pthread_mutex_lock(&c->render_mutex);
    const bool first = c->render_list.first == nullptr;
    cutils_dlist_push_back(&c->render_list, &m->link);
    if (first && cmarp_eventfd_signal(c->eventfd_render, 1) != 0) {
        cutils_dlist_remove(&c->render_list, &m->link);
        ret = CMAR_ERROR_REFUSED;
    }
    pthread_mutex_unlock(&c->render_mutex);
    return ret;
}

static void cmarp_fill(cmar_message *m, uint32_t type, const uint64_t payload[5])
{
    m->type = type;
    memcpy(m->payload, payload, sizeof(m->payload));
    /* A kernel event copied into the payload: point at the record's copy. */
    if (type == CMAR_MSG_JOB_DONE && payload[1] == cmarp_ptr(&payload[2]))
        m->payload[1] = cmarp_ptr(&m->payload[2]);
}

int cmarp_post_locked(cctx_context *ctx, uint32_t type, const uint64_t payload[5], uint32_t wake,
                      cmar_message *embedded)
{
    cmar_message *m = embedded ? embedded : cmarp_take_record(cmarp_ctx(ctx), type);
    if (!m)
        return CMAR_ERROR_OUT_OF_MEMORY;
    cmarp_fill(m, type, payload);
    const int ret = cmarp_route(ctx, m, wake);
    if (ret != CMAR_OK && !embedded)
        cmarp_give_back_record(cmarp_ctx(ctx), m); /* refused: nobody takes it */
    return ret;
}

int cmarp_post(cctx_context *ctx, uint32_t type, const uint64_t payload[5], uint32_t wake, cmar_message *embedded)
{
    if (embedded) {
        cmarp_fill(embedded, type, payload);
        return cmarp_route(ctx, embedded, wake);
    }
    cmar_context *c = cmarp_ctx(ctx);
    pthread_mutex_lock(&c->message_mutex);
    int ret = cmarp_post_locked(ctx, type, payload, wake, nullptr);
    pthread_mutex_unlock(&c->message_mutex);
    return ret;
}

int cmarp_post_blocking(cctx_context *ctx, uint32_t type, const uint64_t payload[5], uint32_t wake,
                        cmar_message *embedded)
{
    if (embedded)
        return cmarp_post(ctx, type, payload, wake, embedded);
    cmar_context *c = cmarp_ctx(ctx);
    pthread_mutex_lock(&c->message_mutex);
    while (c->message_free_count == 0) {
        pthread_mutex_unlock(&c->message_mutex);
        osup_sem_wait(&c->record_sem);
        pthread_mutex_lock(&c->message_mutex);
    }
    int ret = cmarp_post_locked(ctx, type, payload, wake, nullptr);
    pthread_mutex_unlock(&c->message_mutex);
    return ret;
}

/* ---- Completion ---------------------------------------------------------- */

void cmarp_command_complete(cmar_command *command, int32_t status)
{
    if (status == 0 && __atomic_load_n(&command->dependency_failed, __ATOMIC_RELAXED))
        status = CMAR_STATUS_DEPENDENCY_FAILED;
    cmar_event *event = command->event;
    cctx_context *ctx = event->ctx;
    cmar_queue *queue = cmarp_command_queue(command);
    if (cinstr_tl_enabled() && cmarp_traces_hardware_job(command))
        cinstr_tl_nret_closure_command(cmarp_trace_payload(command), command);
    __atomic_sub_fetch(&cmarp_ctx(ctx)->in_flight, 1, __ATOMIC_ACQ_REL);
    /* The queue's flag is set before the status, so that whoever waited for
     * the event sees it. A failed release of handles (0x20c) is not a
     * failure of the queue. */
    bool handles_released = command->slots[4] && static_cast<cmar_handle_block *>(command->slots[4])->code == 0x20c;
    if (status < 0 && !handles_released) {
        if (status != CMAR_STATUS_DEPENDENCY_FAILED)
            __atomic_store_n(&queue->faulted, 1u, __ATOMIC_RELEASE);
        __atomic_store_n(&queue->failed, 1u, __ATOMIC_RELEASE);
    }
    cmarp_event_set_status_core(event, status, true, false);
    for (uint32_t slot = 3; slot <= 6; ++slot)
        cmem_heap_free(command->slots[slot]);
    cmarp_command_free(command);
    cmarp_queue_retire(queue);
}

void cmar_command_complete(cmar_event *event, int32_t status)
{
    pthread_mutex_lock(&event->mutex);
    cmar_command *command = event->command;
    pthread_mutex_unlock(&event->mutex);
    if (command)
        cmarp_command_complete(command, status);
}

/* ---- Processing ---------------------------------------------------------- */

/* A dependency on a running command of the same GPU executor is left to the
 * kernel, which orders the two through atom dependencies. */
static void cmarp_drop_gpu_dependencies(cmar_command *command)
{
    cmar_executor *executor = command->executor;
    if (!executor || !cmar_executor_is_gpu(executor))
        return;
    for (cmar_dependency_chunk *chunk = command->chunks; chunk; chunk = chunk->next) {
        cmar_dependency *entries = cmar_dependency_chunk_entries(chunk);
        for (uint16_t i = 0; i < chunk->count; ++i) {
            cmar_dependency *d = &entries[i];
            cmar_event *event = d->event;
            pthread_mutex_lock(&event->mutex);
            bool drop = d->listed && event->status == CMAR_EVENT_RUNNING && !event->user && event->command &&
                        event->command->executor == executor;
            if (drop) {
                cutils_dlist_remove(&event->dependants, &d->link);
                d->listed = 0;
            }
            pthread_mutex_unlock(&event->mutex);
            if (drop)
                cmarp_command_dependency_resolved(command, false);
        }
    }
}

static void cmarp_process_batch(cctx_context *ctx, cmar_batch *batch)
{
    cmar_queue *queue = batch->queue;
    cutils_dlist_push_back(&queue->submitted, &batch->link);
    bool profiling = (queue->flags & CMAR_QUEUE_PROFILING) != 0;
    pthread_mutex_lock(&batch->mutex);
    cutils_dlist_item *first = batch->events.first;
    pthread_mutex_unlock(&batch->mutex);
    for (cutils_dlist_item *it = first; it; it = it->next) {
        cmar_event *event = CUTILS_CONTAINER_OF(it, cmar_event, batch_link);
        cmar_command *command = event->command;
        cmarp_event_set_status_core(event, CMAR_EVENT_SUBMITTED, true, true);
        if (profiling)
            event->profiling[1] = cmarp_now_ns();
        cmarp_drop_gpu_dependencies(command);
        cmarp_command_dependency_resolved(command, false);
    }
    (void)ctx;
    cmarp_queue_retire(queue);
}

static void cmarp_process_message(cctx_context *ctx, cmar_message *m, bool *quit)
{
    cmar_context *c = cmarp_ctx(ctx);
    switch (m->type) {
    case CMAR_MSG_SUBMIT_BATCH:
        cmarp_process_batch(ctx, cmarp_to_ptr<cmar_batch>(m->payload[0]));
        break;
    case CMAR_MSG_JOB_DONE:
        /* An executor already torn down gets nothing. */
        if (cmar_executor *executor = cmarp_executor_find(ctx, cmarp_to_ptr<cmar_executor>(m->payload[0])))
            executor->completion(executor, m->payload[1]);
        break;
    case CMAR_MSG_COMMAND_READY: {
        cmar_command *command = cmarp_to_ptr<cmar_command>(m->payload[0]);
        __atomic_add_fetch(&c->in_flight, 1, __ATOMIC_ACQ_REL);
        if (command->kind == CMAR_KIND_EXECUTOR) {
            cutils_dlist_push_back(&command->executor->ready, &command->link);
        } else {
            if (command->kind == CMAR_KIND_BARRIER && (cmarp_command_queue(command)->flags & CMAR_QUEUE_PROFILING))
                command->event->profiling[3] = cmarp_now_ns();
            cmarp_command_complete(command, 0);
        }
        return; /* embedded record */
    }
    case CMAR_MSG_WORKER_FREE: {
        cmar_worker_slot *slot = cmarp_to_ptr<cmar_worker_slot>(m->payload[0]);
        __atomic_or_fetch(&c->workers->free_mask, 1u << slot->index, __ATOMIC_ACQ_REL);
        return; /* embedded record */
    }
    case CMAR_MSG_USER_STATUS: {
        cmar_event *event = cmarp_to_ptr<cmar_event>(m->payload[1]);
        pthread_mutex_lock(&event->mutex);
        int32_t status = event->stored_status;
        pthread_mutex_unlock(&event->mutex);
        cmarp_event_set_status_core(event, status, true, true);
        cmar_event_release(event);
        if (m->payload[0])
            osup_sem_post(&c->throttle_sem);
        break;
    }
    case CMAR_MSG_QUIT:
        *quit = true;
        break;
    case CMAR_MSG_FLUSH_CACHES: {
        /* Answered once this pass's deferred callbacks have run too. */
        cmarp_cache_flush *w = cmarp_to_ptr<cmarp_cache_flush>(m->payload[0]);
        w->next = c->cache_flush_waiters;
        c->cache_flush_waiters = w;
        break;
    }
    default:
        break;
    }
    cmarp_message_free(ctx, m);
}

static void cmarp_process_list(cctx_context *ctx, cutils_dlist *list, bool *quit)
{
    while (list->first) {
        cmar_message *m = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(list), cmar_message, link);
        cmarp_process_message(ctx, m, quit);
    }
}

void cmarp_drain_deferred(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    pthread_mutex_lock(&c->deferred_mutex);
    bool empty = c->deferred_list.first == nullptr;
    pthread_mutex_unlock(&c->deferred_mutex);
    if (empty)
        return;
    pthread_mutex_lock(&c->mutex);
    for (;;) {
        pthread_mutex_lock(&c->deferred_mutex);
        cutils_dlist taken = c->deferred_list;
        c->deferred_list = {};
        pthread_mutex_unlock(&c->deferred_mutex);
        if (!taken.first)
            break;
        bool ignored = false;
        cmarp_process_list(ctx, &taken, &ignored);
        if (cmarp_executors_process(ctx))
            cmarp_eventfd_signal(c->eventfd_poll, 11);
    }
    pthread_mutex_lock(&c->callback_queue_mutex);
    bool callbacks = c->callback_queue.first != nullptr;
    pthread_mutex_unlock(&c->callback_queue_mutex);
    if (callbacks)
        cmarp_eventfd_signal(c->eventfd_deferred, 11);
    pthread_mutex_unlock(&c->mutex);
}

/* ---- The thread ------------------------------------------------------------ */

/* Reads job events while message records are free, so every job-done
 * message can be posted; message mutex held. */
static void cmarp_read_kernel_events(cctx_context *ctx, bool *terminate_seen)
{
    cmar_context *c = cmarp_ctx(ctx);
    uint32_t n = c->message_free_count < 8 ? c->message_free_count : 8;
    if (n == 0)
        return;
    base_jd_event events[8];
    uint32_t got = base_jd_event_read(&ctx->base, events, n);
    for (uint32_t i = 0; i < got; ++i) {
        const base_jd_event &ev = events[i];
        uint32_t cls = ev.event_code & BASE_JD_EVENT_CLASS_MASK;
        if (cls == BASE_JD_EVENT_CLASS_KERNEL || cls == BASE_JD_EVENT_CLASS_KERNEL_ERR) {
            if (ev.event_code & BASE_JD_EVENT_DRV_TERMINATED)
                *terminate_seen = true;
        } else if (cls == BASE_JD_EVENT_CLASS_JOB) {
            if (ev.udata[1] != 0) {
                uint64_t payload[5];
                payload[0] = ev.udata[0];
                memcpy(&payload[2], &ev, sizeof(ev));
                payload[1] = cmarp_ptr(&payload[2]);
                cmarp_post_locked(ctx, CMAR_MSG_JOB_DONE, payload, 0, nullptr);
            }
            cmarp_atom_release(&c->atoms, ev.atom_number);
        }
    }
}

static bool cmarp_render_list_empty(cmar_context *c)
{
    pthread_mutex_lock(&c->render_mutex);
    bool empty = c->render_list.first == nullptr;
    pthread_mutex_unlock(&c->render_mutex);
    return empty;
}

/* Gives the thread's caches back for every flush request taken. */
static void cmarp_answer_cache_flushes(cmar_context *c)
{
    cmarp_cache_flush *w = c->cache_flush_waiters;
    if (!w)
        return;
    c->cache_flush_waiters = nullptr;
    cmem_flush_thread_caches();
    while (w) {
        cmarp_cache_flush *next = w->next; /* the waiter's record goes with the post */
        osup_sem_post(&w->done);
        w = next;
    }
}

int cmar_context_flush_caches(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    if (cmarp_is_backend(ctx)) {
        cmem_flush_thread_caches();
        return CMAR_OK;
    }
    cmarp_cache_flush w = {};
    if (osup_sem_init(&w.done, 0) != 0)
        return CMAR_ERROR_OUT_OF_MEMORY;
    const uint64_t payload[5] = { cmarp_ptr(&w), 0, 0, 0, 0 };
    /* The stop flag is read under the message lock, which the stop takes to
     * set it: a request is either queued ahead of the quit message, so the
     * thread answers it before it ends, or not made at all (a stopped
     * thread gave its caches back when it ended). */
    pthread_mutex_lock(&c->message_mutex);
    int ret = CMAR_OK;
    bool posted = false;
    for (;;) {
        if (__atomic_load_n(&c->stopped, __ATOMIC_ACQUIRE))
            break;
        if (c->message_free_count != 0) {
            ret = cmarp_post_locked(ctx, CMAR_MSG_FLUSH_CACHES, payload, 1, nullptr);
            posted = ret == CMAR_OK;
            break;
        }
        pthread_mutex_unlock(&c->message_mutex);
        osup_sem_wait(&c->record_sem);
        pthread_mutex_lock(&c->message_mutex);
    }
    pthread_mutex_unlock(&c->message_mutex);
    if (posted)
        osup_sem_wait(&w.done);
    osup_sem_term(&w.done);
    return ret;
}

void *cmarp_backend_thread(void *arg)
{
    cctx_context *ctx = static_cast<cctx_context *>(arg);
    cmar_context *c = cmarp_ctx(ctx);
    cmarp_backend_ctx = ctx;
    osup_thread_setname("zuno-cmar-backend");
    struct pollfd fds[4] = {
        { base_jd_event_fd(&ctx->base), POLLIN, 0 },
        { c->eventfd_render, POLLIN, 0 },
        { c->eventfd_poll, POLLIN, 0 },
        { c->eventfd_deferred, POLLIN, 0 },
    };
    bool quit = false, terminate_sent = false, terminate_seen = false;
    /* This thread's own time-out: an executor of this context that asked to
     * be called again is not starved by another context's thread. */
    int timeout = -1;
    const uint32_t all_workers = c->workers->count >= 32 ? 0xffffffffu : (1u << c->workers->count) - 1;

    for (;;) {
        for (struct pollfd &p : fds)
            p.revents = 0;
        int ret = base_platform_get_ops()->poll(fds, 4, timeout);
        if (ret < 0) {
            if (errno != EINTR) {
                cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", CMARP_MODULE,
                                 "In file: cmar/src/zuno_cmar_renderer  line: 1268", "cmarp_backend_thread",
                                 "Error polling for CMAR events, error no %d", errno);
                cdbg_fatal_abort();
            }
        } else {
            bool locked = false;
            if (fds[1].revents & POLLIN) {
                pthread_mutex_lock(&c->mutex);
                locked = true;
                /* Messages are processed until the thread ends, also after
                 * the termination notice: a worker given back late must
                 * still be marked free, or the exit check never passes.
                 * Messages this pass posts to itself (commands made ready)
                 * are taken in the same pass rather than after another poll.
                 * The pass's first take reads the eventfd whatever the list
                 * holds: a poster's write can come after its message was
                 * taken with an earlier one, and a wake-up left unread with
                 * an empty list would make every poll return at once. */
                for (bool first = true;; first = false) {
                    cutils_dlist taken = {};
                    pthread_mutex_lock(&c->render_mutex);
                    uint64_t value;
                    if ((first || c->render_list.first) &&
                        read(c->eventfd_render, &value, sizeof(value)) == (ssize_t)sizeof(value)) {
                        taken = c->render_list;
                        c->render_list = {};
                    }
                    pthread_mutex_unlock(&c->render_mutex);
                    if (!taken.first)
                        break;
                    cmarp_process_list(ctx, &taken, &quit);
                }
            } else if ((fds[2].revents & POLLIN) || timeout >= 0) {
                pthread_mutex_lock(&c->mutex);
                locked = true;
            }
            if (locked) {
                if (fds[2].revents & POLLIN)
                    cmarp_eventfd_consume(c->eventfd_poll);
                timeout = cmarp_executors_process(ctx) ? CMARP_EXECUTOR_REPOLL_MS : -1;
                pthread_mutex_unlock(&c->mutex);
                cmarp_run_deferred_callbacks(ctx);
            }
            if (fds[0].revents & POLLIN) {
                pthread_mutex_lock(&c->message_mutex);
                cmarp_read_kernel_events(ctx, &terminate_seen);
                pthread_mutex_unlock(&c->message_mutex);
            }
            if (fds[3].revents & POLLIN) {
                cmarp_eventfd_consume(c->eventfd_deferred);
                cmarp_run_deferred_callbacks(ctx);
            }
            cmarp_answer_cache_flushes(c);
        }
        if (!quit)
            continue;
        pthread_mutex_lock(&c->mutex);
        if (terminate_seen) {
            uint32_t busy = all_workers & ~__atomic_load_n(&c->workers->free_mask, __ATOMIC_ACQUIRE);
            pthread_mutex_unlock(&c->mutex);
            if (busy)
                continue;
            break;
        }
        if (!terminate_sent && __atomic_load_n(&c->in_flight, __ATOMIC_ACQUIRE) == 0 && cmarp_render_list_empty(c)) {
            base_jd_event_term(&ctx->base);
            terminate_sent = true;
        }
        pthread_mutex_unlock(&c->mutex);
    }
    cmarp_run_deferred_callbacks(ctx);
    return nullptr;
}
