/* The command-marshalling context: its 26 set-up steps, each undone in
 * reverse when a later one fails, the teardown and the early stop of the
 * back-end thread. */
#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "cmar/src/zuno_cmar_priv.h"

int cmarp_fail_step;
int cmarp_fail_worker;

uint64_t cmarp_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static int cmarp_mutex_init(pthread_mutex_t *mutex)
{
    return pthread_mutex_init(mutex, nullptr) == 0;
}

static int cmarp_eventfd_open(int *fd)
{
    *fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return *fd >= 0;
}

static void cmarp_eventfd_close(int *fd, const char *message, const char *location)
{
    if (osup_fd_close(*fd) != 0) {
        cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", CMARP_MODULE, location, "cmarp_context_term", message,
                         errno);
        cdbg_fatal_abort();
    }
    *fd = -1;
}

/* ---- Steps ---------------------------------------------------------------- */

static int cmarp_step_heap(cctx_context *ctx)
{
    return cmem_heap_init(&cmarp_ctx(ctx)->heap, ctx, 8, CMARP_CHANNEL) == 0;
}
static void cmarp_unstep_heap(cctx_context *ctx) { cmem_heap_term(&cmarp_ctx(ctx)->heap); }

static int cmarp_step_event_pool(cctx_context *ctx)
{
    return cmem_pool_init(&cmarp_ctx(ctx)->event_pool, ctx, sizeof(cmar_event), CMARP_CHANNEL) == 0;
}
static void cmarp_unstep_event_pool(cctx_context *ctx) { cmem_pool_term(&cmarp_ctx(ctx)->event_pool); }

static int cmarp_step_command_pool(cctx_context *ctx)
{
    return cmem_pool_init(&cmarp_ctx(ctx)->command_pool, ctx, sizeof(cmar_command), CMARP_CHANNEL) == 0;
}
static void cmarp_unstep_command_pool(cctx_context *ctx) { cmem_pool_term(&cmarp_ctx(ctx)->command_pool); }

static int cmarp_step_worker_table(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    c->workers = static_cast<cmar_worker_table *>(cmem_heap_alloc(&c->heap, sizeof(cmar_worker_table)));
    if (!c->workers)
        return 0;
    memset(c->workers, 0, sizeof(*c->workers));
    return 1;
}
static void cmarp_unstep_worker_table(cctx_context *ctx)
{
    cmem_heap_free(cmarp_ctx(ctx)->workers);
    cmarp_ctx(ctx)->workers = nullptr;
}

static int cmarp_step_worker_slots(cctx_context *ctx)
{
    cmar_worker_table *table = cmarp_ctx(ctx)->workers;
    unsigned cores = osup_get_number_of_cpu_cores();
    if (cores == 0)
        return 0;
    table->count = cores < CMAR_MAX_WORKERS ? cores : CMAR_MAX_WORKERS;
    table->slots = static_cast<cmar_worker_slot *>(
        cmem_heap_alloc(&cmarp_ctx(ctx)->heap, sizeof(cmar_worker_slot) * table->count));
    if (!table->slots)
        return 0;
    memset(table->slots, 0, sizeof(cmar_worker_slot) * table->count);
    return 1;
}
static void cmarp_unstep_worker_slots(cctx_context *ctx)
{
    cmar_worker_table *table = cmarp_ctx(ctx)->workers;
    cmem_heap_free(table->slots);
    table->slots = nullptr;
    table->count = 0;
}

static int cmarp_step_executor_mutex(cctx_context *ctx)
{
    return cmarp_mutex_init(&cmarp_ctx(ctx)->executor_mutex);
}
static void cmarp_unstep_executor_mutex(cctx_context *ctx) { pthread_mutex_destroy(&cmarp_ctx(ctx)->executor_mutex); }

static void cmarp_unstep_message_pool(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    while (c->message_free.first)
        cmem_heap_free(CUTILS_CONTAINER_OF(cutils_dlist_pop_front(&c->message_free), cmar_message, link));
    c->message_free_count = 0;
    c->message_total = 0;
}

static int cmarp_step_message_pool(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    c->message_free.first = c->message_free.last = nullptr;
    for (uint32_t i = 0; i < CMARP_MESSAGE_RECORDS; ++i) {
        cmar_message *m = static_cast<cmar_message *>(cmem_heap_alloc(&c->heap, sizeof(cmar_message)));
        if (!m) {
            cmarp_unstep_message_pool(ctx);
            return 0;
        }
        memset(m, 0, sizeof(*m));
        cutils_dlist_push_back(&c->message_free, &m->link);
    }
    c->message_free_count = CMARP_MESSAGE_RECORDS;
    c->message_total = CMARP_MESSAGE_RECORDS;
    return 1;
}

static int cmarp_step_message_mutex(cctx_context *ctx) { return cmarp_mutex_init(&cmarp_ctx(ctx)->message_mutex); }
static void cmarp_unstep_message_mutex(cctx_context *ctx) { pthread_mutex_destroy(&cmarp_ctx(ctx)->message_mutex); }

static int cmarp_step_semaphores(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    if (osup_sem_init(&c->record_sem, CMARP_MESSAGE_RECORDS) != 0)
        return 0;
    if (osup_sem_init(&c->throttle_sem, CMARP_THROTTLE) != 0) {
        osup_sem_term(&c->record_sem);
        return 0;
    }
    return 1;
}
static void cmarp_unstep_semaphores(cctx_context *ctx)
{
    osup_sem_term(&cmarp_ctx(ctx)->throttle_sem);
    osup_sem_term(&cmarp_ctx(ctx)->record_sem);
}

static int cmarp_step_free_list_mutex(cctx_context *ctx) { return cmarp_mutex_init(&cmarp_ctx(ctx)->free_list_mutex); }
static void cmarp_unstep_free_list_mutex(cctx_context *ctx) { pthread_mutex_destroy(&cmarp_ctx(ctx)->free_list_mutex); }

static int cmarp_step_dependency_lists(cctx_context *ctx)
{
    cmarp_ctx(ctx)->dependency_lists = nullptr;
    return cmem_pool_init(&cmarp_ctx(ctx)->dependency_list_pool, ctx, sizeof(cmar_dependency_list), CMARP_CHANNEL) == 0;
}
static void cmarp_unstep_dependency_lists(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    while (cmar_dependency_list *list = c->dependency_lists) {
        c->dependency_lists = list->next_free;
        cutils_growable_array_term(&list->entries);
        cmem_pool_free(list);
    }
    cmem_pool_term(&c->dependency_list_pool);
}

static int cmarp_step_callback_lists(cctx_context *ctx)
{
    cmarp_ctx(ctx)->callback_lists = nullptr;
    return cmem_pool_init(&cmarp_ctx(ctx)->callback_list_pool, ctx, sizeof(cmar_callback_list), CMARP_CHANNEL) == 0;
}
static void cmarp_unstep_callback_lists(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    while (cmar_callback_list *list = c->callback_lists) {
        c->callback_lists = list->next_free;
        cutils_growable_array_term(&list->entries);
        cmem_pool_free(list);
    }
    cmem_pool_term(&c->callback_list_pool);
}

static int cmarp_step_slot_sets(cctx_context *ctx)
{
    cmarp_ctx(ctx)->slot_sets = nullptr;
    return cmem_pool_init(&cmarp_ctx(ctx)->slot_set_pool, ctx, sizeof(cmar_slot_set), CMARP_CHANNEL) == 0;
}
static void cmarp_unstep_slot_sets(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    c->slot_sets = nullptr;
    cmem_pool_reset(&c->slot_set_pool);
    cmem_pool_term(&c->slot_set_pool);
}

static int cmarp_step_atom_allocator(cctx_context *ctx)
{
    cmar_atom_allocator *atoms = &cmarp_ctx(ctx)->atoms;
    if (!cmarp_mutex_init(&atoms->mutex))
        return 0;
    cmarp_atoms_init(atoms);
    return 1;
}
static void cmarp_unstep_atom_allocator(cctx_context *ctx) { pthread_mutex_destroy(&cmarp_ctx(ctx)->atoms.mutex); }

static int cmarp_step_dependency_array(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    memset(c->atoms.masks, 0, sizeof(c->atoms.masks));
    memset(c->atoms.sequence, 0, sizeof(c->atoms.sequence));
    c->atoms.next_sequence = 1;
    c->resume_index = 0;
    return cutils_growable_array_init(&c->dependency_array, cmem_cctx_default_heap(ctx), sizeof(cmar_dependency *),
                                      48) == 0;
}
static void cmarp_unstep_dependency_array(cctx_context *ctx) { cutils_growable_array_term(&cmarp_ctx(ctx)->dependency_array); }

static int cmarp_step_context_mutex(cctx_context *ctx) { return cmarp_mutex_init(&cmarp_ctx(ctx)->mutex); }
static void cmarp_unstep_context_mutex(cctx_context *ctx) { pthread_mutex_destroy(&cmarp_ctx(ctx)->mutex); }

static int cmarp_step_render_list(cctx_context *ctx)
{
    cmarp_ctx(ctx)->render_list = {};
    return cmarp_mutex_init(&cmarp_ctx(ctx)->render_mutex);
}
static void cmarp_unstep_render_list(cctx_context *ctx) { pthread_mutex_destroy(&cmarp_ctx(ctx)->render_mutex); }

static int cmarp_step_render_fd(cctx_context *ctx) { return cmarp_eventfd_open(&cmarp_ctx(ctx)->eventfd_render); }
static void cmarp_unstep_render_fd(cctx_context *ctx)
{
    cmarp_eventfd_close(&cmarp_ctx(ctx)->eventfd_render, "Failed to close render list fd for CMAR signal flag (error %d)",
                        "In file: cmar/src/zuno_cmar_context  line: 304");
}

static int cmarp_step_deferred_list(cctx_context *ctx)
{
    cmarp_ctx(ctx)->deferred_list = {};
    return cmarp_mutex_init(&cmarp_ctx(ctx)->deferred_mutex);
}
static void cmarp_unstep_deferred_list(cctx_context *ctx) { pthread_mutex_destroy(&cmarp_ctx(ctx)->deferred_mutex); }

static int cmarp_step_poll_fd(cctx_context *ctx) { return cmarp_eventfd_open(&cmarp_ctx(ctx)->eventfd_poll); }
static void cmarp_unstep_poll_fd(cctx_context *ctx)
{
    cmarp_eventfd_close(&cmarp_ctx(ctx)->eventfd_poll, "Failed to close fd to wake backend thread (error %d)",
                        "In file: cmar/src/zuno_cmar_context  line: 292");
}

static int cmarp_step_callback_fd(cctx_context *ctx) { return cmarp_eventfd_open(&cmarp_ctx(ctx)->eventfd_deferred); }
static void cmarp_unstep_callback_fd(cctx_context *ctx)
{
    cmarp_eventfd_close(&cmarp_ctx(ctx)->eventfd_deferred, "Failed to close fd to wake backend thread (error %d)",
                        "In file: cmar/src/zuno_cmar_context  line: 284");
}

static int cmarp_step_callback_mutex(cctx_context *ctx) { return cmarp_mutex_init(&cmarp_ctx(ctx)->callback_queue_mutex); }
static void cmarp_unstep_callback_mutex(cctx_context *ctx) { pthread_mutex_destroy(&cmarp_ctx(ctx)->callback_queue_mutex); }

static int cmarp_step_callback_queue(cctx_context *ctx)
{
    cmarp_ctx(ctx)->callback_queue = {};
    return 1;
}
static void cmarp_unstep_nothing(cctx_context *) {}

static int cmarp_step_drained(cctx_context *ctx)
{
    if (osup_sync_object_init(&cmarp_ctx(ctx)->drained) != 0)
        return 0;
    osup_sync_object_set_and_broadcast(&cmarp_ctx(ctx)->drained);
    return 1;
}
static void cmarp_unstep_drained(cctx_context *ctx) { osup_sync_object_term(&cmarp_ctx(ctx)->drained); }

static int cmarp_step_workers(cctx_context *ctx) { return cmarp_workers_start(ctx); }
static void cmarp_unstep_workers(cctx_context *ctx)
{
    cmarp_workers_stop(ctx, cmarp_ctx(ctx)->workers_started);
}

static int cmarp_step_backend(cctx_context *ctx)
{
    cmarp_ctx(ctx)->realtime = 0;
    return osup_thread_create(&cmarp_ctx(ctx)->backend, cmarp_backend_thread, ctx) == 0;
}
static void cmarp_unstep_backend(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    if (__atomic_load_n(&c->stopped, __ATOMIC_ACQUIRE))
        return;
    const uint64_t nothing[5] = {};
    cmarp_post_blocking(ctx, CMAR_MSG_QUIT, nothing, 1, nullptr);
    pthread_join(c->backend, nullptr);
}

struct cmarp_step {
    int (*init)(cctx_context *ctx);
    void (*term)(cctx_context *ctx);
};

static const cmarp_step cmarp_steps[] = {
    { cmarp_step_heap, cmarp_unstep_heap },                           /* 1 */
    { cmarp_step_event_pool, cmarp_unstep_event_pool },               /* 2 */
    { cmarp_step_command_pool, cmarp_unstep_command_pool },           /* 3 */
    { cmarp_step_worker_table, cmarp_unstep_worker_table },           /* 4 */
    { cmarp_step_worker_slots, cmarp_unstep_worker_slots },           /* 5 */
    { cmarp_step_executor_mutex, cmarp_unstep_executor_mutex },       /* 6 */
    { cmarp_step_message_pool, cmarp_unstep_message_pool },           /* 7 */
    { cmarp_step_message_mutex, cmarp_unstep_message_mutex },         /* 8 */
    { cmarp_step_semaphores, cmarp_unstep_semaphores },               /* 9 */
    { cmarp_step_free_list_mutex, cmarp_unstep_free_list_mutex },     /* 10 */
    { cmarp_step_dependency_lists, cmarp_unstep_dependency_lists },   /* 11 */
    { cmarp_step_callback_lists, cmarp_unstep_callback_lists },       /* 12 */
    { cmarp_step_slot_sets, cmarp_unstep_slot_sets },                 /* 13 */
    { cmarp_step_atom_allocator, cmarp_unstep_atom_allocator },       /* 14 */
    { cmarp_step_dependency_array, cmarp_unstep_dependency_array },   /* 15 */
    { cmarp_step_context_mutex, cmarp_unstep_context_mutex },         /* 16 */
    { cmarp_step_render_list, cmarp_unstep_render_list },             /* 17 */
    { cmarp_step_render_fd, cmarp_unstep_render_fd },                 /* 18 */
    { cmarp_step_deferred_list, cmarp_unstep_deferred_list },         /* 19 */
    { cmarp_step_poll_fd, cmarp_unstep_poll_fd },                     /* 20 */
    { cmarp_step_callback_fd, cmarp_unstep_callback_fd },             /* 21 */
    { cmarp_step_callback_mutex, cmarp_unstep_callback_mutex },       /* 22 */
    { cmarp_step_callback_queue, cmarp_unstep_nothing },              /* 23 */
    { cmarp_step_drained, cmarp_unstep_drained },                     /* 24 */
    { cmarp_step_workers, cmarp_unstep_workers },                     /* 25 */
    { cmarp_step_backend, cmarp_unstep_backend },                     /* 26 */
};
static_assert(ARRAY_SIZE(cmarp_steps) == 26, "set-up steps");

/* Undoes steps [0, reached) newest first, after destroying the executors. */
static void cmarp_context_term(cctx_context *ctx, size_t reached)
{
    cmarp_executors_destroy(ctx);
    while (reached-- > 0)
        cmarp_steps[reached].term(ctx);
}

int cmar_context_init(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    c->stopped = 0;
    c->in_flight = 0;
    c->batch.atom_capacity = CMAR_ATOM_BATCH;
    c->batch.payload_capacity = CMAR_ATOM_BATCH;
    c->batch.atom_count = 0;
    c->batch.payload_count = 0;
    c->job_index = 0;
    memset(c->hooks, 0, sizeof(c->hooks));
    c->executors = nullptr;
    c->workers = nullptr;
    c->workers_started = 0;
    c->ready = 0;

    int fail = cmarp_fail_step;
    cmarp_fail_step = 0;
    size_t done = 0;
    for (; done < ARRAY_SIZE(cmarp_steps); ++done)
        if ((int)done + 1 == fail || !cmarp_steps[done].init(ctx))
            break;
    if (done == ARRAY_SIZE(cmarp_steps)) {
        c->ready = 1;
        return 1;
    }
    /* A failed worker step has stopped nothing yet: its own undo stops the
     * workers it started. */
    if (done == 24)
        cmarp_steps[done].term(ctx);
    cmarp_context_term(ctx, done);
    return 0;
}

void cmar_context_term(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    if (!c->ready)
        return;
    cmarp_context_term(ctx, ARRAY_SIZE(cmarp_steps));
    c->ready = 0;
}

void cmar_context_stop_backend(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    if (!c->ready || __atomic_load_n(&c->stopped, __ATOMIC_ACQUIRE))
        return;
    /* Under the message lock: a cache flush request is queued either before
     * the quit message or not at all (cmar_context_flush_caches). */
    pthread_mutex_lock(&c->message_mutex);
    __atomic_store_n(&c->stopped, 1u, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&c->message_mutex);
    const uint64_t nothing[5] = {};
    cmarp_post_blocking(ctx, CMAR_MSG_QUIT, nothing, 1, nullptr);
    pthread_join(c->backend, nullptr);
}
