/* Executors, the utility workers and real-time scheduling of the back end. */
#include <errno.h>
#include <sched.h>
#include <string.h>

#include "cmar/src/zuno_cmar_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"

/* ---- Executors --------------------------------------------------------------- */

static int cmarp_accept_profiling(cmar_executor *, cmar_command *)
{
    // Returns 1, the same answer the GPU executor's own profiling hook gives when a command needs
    // no wrapping.
    return 1;
}

static void *cmarp_identity_payload(void *payload)
{
    return payload;
}

cmar_executor *cmar_executor_create(cctx_context *ctx, cmar_executor_init_fn init, cmar_executor_term_fn term,
                                    cmar_executor_process_fn process, cmar_executor_completion_fn completion,
                                    cmar_executor_profiling_fn prepare_profiling,
                                    cmar_payload_hook_fn payload_hook, cmar_payload_hook_fn trace_payload_hook,
                                    void *user_data)
{
    // The trailing 0 leaves the gpu mark clear, so cmar_executor_is_gpu is false for executors
    // made through this entry. The GPU job executor calls cmarp_executor_create itself and passes
    // 1.
    return cmarp_executor_create(ctx, init, term, process, completion, prepare_profiling, payload_hook,
                                 trace_payload_hook, user_data, 0);
}

cmar_executor *cmarp_executor_create(cctx_context *ctx, cmar_executor_init_fn init, cmar_executor_term_fn term,
                                     cmar_executor_process_fn process, cmar_executor_completion_fn completion,
                                     cmar_executor_profiling_fn prepare_profiling,
                                     cmar_payload_hook_fn payload_hook, cmar_payload_hook_fn trace_payload_hook,
                                     void *user_data, uint8_t gpu)
{
    cmar_context *c = cmarp_ctx(ctx);
    cmar_executor *executor = static_cast<cmar_executor *>(cmem_heap_alloc(&c->heap, sizeof(cmar_executor)));
    if (!executor)
        return nullptr;
    // Zeroing first means that an executor without an init callback hands a null private_data to
    // its term callback.
    memset(executor, 0, sizeof(*executor));
    executor->ctx = ctx;
    executor->process = process;
    executor->completion = completion;
    executor->term = term;
    executor->user_data = user_data;
    /* Set before the executor is listed: the back end reads it unlocked. */
    executor->gpu = gpu;
    // Null callbacks are replaced here because later calls, such as the one in
    // cmar_executor_payload, go through the pointers without testing them.
    executor->prepare_profiling = prepare_profiling ? prepare_profiling : cmarp_accept_profiling;
    executor->payload_hook = payload_hook ? payload_hook : cmarp_identity_payload;
    executor->trace_payload_hook = trace_payload_hook ? trace_payload_hook : cmarp_identity_payload;
    // init sees a filled-in executor that is not yet on the list. When it fails, term is not
    // called, so init has to undo its own partial work.
    if (init && init(ctx, &executor->private_data, executor) != 0) {
        cmem_heap_free(executor);
        return nullptr;
    }
    executor->ready = {};
    /* The back end walks the list under the context mutex. */
    pthread_mutex_lock(&c->mutex);
    // The context mutex is taken before the executor mutex, as in cmarp_executors_destroy. Taking
    // them in the opposite order elsewhere could deadlock.
    pthread_mutex_lock(&c->executor_mutex);
    executor->next = c->executors;
    c->executors = executor;
    pthread_mutex_unlock(&c->executor_mutex);
    pthread_mutex_unlock(&c->mutex);
    return executor;
}

// Runs term and then frees the memory, without unlinking the executor from the context's list. The
// caller must have detached it first, as cmarp_executors_destroy does.
void cmar_executor_destroy(cmar_executor *executor)
{
    if (executor->term)
        executor->term(executor->private_data, executor);
    cmem_heap_free(executor);
}

void cmarp_executors_destroy(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    /* Before the context mutex exists there is no executor. */
    if (!c->executors)
        return;
    pthread_mutex_lock(&c->mutex);
    pthread_mutex_lock(&c->executor_mutex);
    // The whole list is detached under both locks and torn down after they are dropped, so term
    // callbacks run with neither mutex held by this function.
    cmar_executor *list = c->executors;
    c->executors = nullptr;
    pthread_mutex_unlock(&c->executor_mutex);
    pthread_mutex_unlock(&c->mutex);
    while (list) {
        cmar_executor *next = list->next;
        cmar_executor_destroy(list);
        list = next;
    }
}

// Takes no lock itself and relies on the caller to keep the list stable. A nonzero result from a
// process callback asks for another pass, for example when the GPU executor has run out of atom
// numbers, but the remaining executors still get their turn.
bool cmarp_executors_process(cctx_context *ctx)
{
    bool again = false;
    for (cmar_executor *e = cmarp_ctx(ctx)->executors; e; e = e->next)
        if (e->ready.first && e->process(e, &e->ready) != 0)
            again = true;
    return again;
}

// Compares pointers without reading through the argument, so it can tell whether an executor is
// still listed even if the pointer is stale.
cmar_executor *cmarp_executor_find(cctx_context *ctx, cmar_executor *executor)
{
    for (cmar_executor *e = cmarp_ctx(ctx)->executors; e; e = e->next)
        if (e == executor)
            return e;
    return nullptr;
}

void *cmar_executor_get_user_data(const cmar_executor *executor)
{
    return executor->user_data;
}

cctx_context *cmar_executor_get_context(const cmar_executor *executor)
{
    return executor->ctx;
}

void *cmar_executor_payload(const cmar_executor *executor, const cmar_command *command)
{
    // A final payload is used as stored, and any other goes through the hook on each call.
    return command->payload_final ? command->payload : executor->payload_hook(command->payload);
}

bool cmar_executor_is_gpu(const cmar_executor *executor)
{
    return executor->gpu != 0;
}

bool cmarp_traces_hardware_job(const cmar_command *command)
{
    return command->executor && cmar_executor_is_gpu(command->executor) && !command->payload_in_slot;
}

void cmar_context_set_hook(cctx_context *ctx, uint32_t kind, uint32_t phase, cmar_hook_fn hook)
{
    if (kind >= CMAR_HOOK_KINDS || phase >= CMAR_HOOK_PHASES)
        return;
    cmar_context *c = cmarp_ctx(ctx);
    // cmarp_run_hooks_on copies the pointer under this same mutex and calls it after unlocking, so
    // a replaced hook may still be running when this function returns.
    pthread_mutex_lock(&c->executor_mutex);
    c->hooks[kind][phase] = hook;
    pthread_mutex_unlock(&c->executor_mutex);
}

/* ---- Utility workers --------------------------------------------------------- */

void *cmar_utility_worker_main(void *arg)
{
    cmar_worker_slot *slot = static_cast<cmar_worker_slot *>(arg);
    osup_thread_setname("zuno-utility-worker");
    for (;;) {
        osup_sem_wait(&slot->semaphore);
        // The acquire load pairs with the release store in cmar_worker_post and makes the argument
        // and deferrability written before it visible. A null job is the stop signal from
        // cmarp_workers_stop.
        cmar_worker_fn job = __atomic_load_n(&slot->job, __ATOMIC_ACQUIRE);
        if (!job)
            return nullptr;
        if (slot->requested_deferrability != slot->current_deferrability) {
            osup_thread_setdeferrability((int)slot->requested_deferrability);
            slot->current_deferrability = slot->requested_deferrability;
        }
        // The owner is read before the job runs because the job may release its own slot, and the
        // later comparison detects that.
        cmar_executor *owner = __atomic_load_n(&slot->owner, __ATOMIC_ACQUIRE);
        uint64_t result = job(slot->argument);
        /* A worker given back by its own job has no owner to tell. */
        if (owner && __atomic_load_n(&slot->owner, __ATOMIC_ACQUIRE) == owner) {
            const uint64_t payload[5] = { cmarp_ptr(owner), result, 0, 0, 0 };
            cmarp_post_blocking(slot->ctx, CMAR_MSG_JOB_DONE, payload, 1, nullptr);
        }
    }
}

int cmarp_workers_start(cctx_context *ctx)
{
    cmar_context *c = cmarp_ctx(ctx);
    cmar_worker_table *table = c->workers;
    // A one-shot, 1-based index of the worker whose start is to fail, with 0 for none. With 3,
    // slots 0 and 1 start, slot 2 fails and workers_started stays 2.
    int fail = cmarp_fail_worker;
    cmarp_fail_worker = 0;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. A count of 4 gives 0xf.
    table->free_mask = table->count >= 32 ? 0xffffffffu : (1u << table->count) - 1;
    c->workers_started = 0;
    for (uint32_t i = 0; i < table->count; ++i) {
        cmar_worker_slot *slot = &table->slots[i];
        memset(slot, 0, sizeof(*slot));
        slot->table = table;
        slot->index = i;
        slot->ctx = ctx;
        if ((int)i + 1 == fail || osup_sem_init(&slot->semaphore, 0) != 0)
            return 0;
        if (osup_thread_create(&slot->thread, cmar_utility_worker_main, slot) != 0) {
            // This slot is not yet counted in workers_started, so a stop based on that count would
            // miss its semaphore.
            osup_sem_term(&slot->semaphore);
            return 0;
        }
        c->workers_started = i + 1;
        if (cinstr_tl_enabled())
            cinstr_tl_new_lpu_in_ctx(slot, ctx, i + 3);
    }
    return 1;
}

void cmarp_workers_stop(cctx_context *ctx, uint32_t started)
{
    cmar_context *c = cmarp_ctx(ctx);
    while (started-- > 0) {
        cmar_worker_slot *slot = &c->workers->slots[started];
        // The null job must be stored before the post, or the woken worker could run its previous
        // job again. The join precedes osup_sem_term because the thread waits on that semaphore.
        __atomic_store_n(&slot->job, (cmar_worker_fn) nullptr, __ATOMIC_RELEASE);
        osup_sem_post(&slot->semaphore);
        pthread_join(slot->thread, nullptr);
        osup_sem_term(&slot->semaphore);
    }
    c->workers_started = 0;
}

cmar_worker_slot *cmar_worker_acquire(cmar_executor *executor)
{
    cmar_worker_table *table = cmarp_ctx(executor->ctx)->workers;
    if (!table)
        return nullptr;
    uint32_t mask = __atomic_load_n(&table->free_mask, __ATOMIC_ACQUIRE);
    if (mask == 0)
        return nullptr;
    // Picks the highest free slot: mask 0b0101 has 29 leading zeros, which gives slot 2. The zero
    // test above is required, as __builtin_clz(0) is undefined.
    uint32_t i = 31u - (uint32_t)__builtin_clz(mask);
    __atomic_and_fetch(&table->free_mask, ~(1u << i), __ATOMIC_ACQ_REL);
    __atomic_store_n(&table->slots[i].owner, executor, __ATOMIC_RELEASE);
    return &table->slots[i];
}

void cmar_worker_post(cmar_worker_slot *slot, cmar_worker_fn job, void *argument, uint32_t deferrability)
{
    slot->argument = argument;
    slot->requested_deferrability = deferrability;
    // Publishes the two fields written above, so this store has to stay after them and before the
    // post.
    __atomic_store_n(&slot->job, job, __ATOMIC_RELEASE);
    osup_sem_post(&slot->semaphore);
}

void cmar_worker_release(cmar_worker_slot *slot)
{
    __atomic_store_n(&slot->owner, (cmar_executor *)nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&slot->job, (cmar_worker_fn) nullptr, __ATOMIC_RELEASE);
    slot->argument = nullptr;
    // The free_mask bit is not set here. The slot is handed to the back end in a message instead.
    const uint64_t payload[5] = { cmarp_ptr(slot), 0, 0, 0, 0 };
    cmarp_post(slot->ctx, CMAR_MSG_WORKER_FREE, payload, 1, &slot->free_message);
}

/* ---- Real-time scheduling --------------------------------------------------- */

void cmar_queue_set_realtime(cmar_queue *queue, uint8_t enable)
{
    // Values other than 1 are stored as they are and leave thread scheduling alone.
    if (enable != 1) {
        queue->realtime = enable;
        return;
    }
    int priority = 99;
    // Room for two digits and the terminator. Longer settings keep the default of 99.
    char text[3];
    int length = cdbg_env_get_string("ZUNO_SCHED_RT_THREAD_PRIORITY", text, sizeof(text));
    if (length >= 0 && length <= 2) {
        int32_t value;
        char *end = nullptr;
        // The whole text must be a number within the SCHED_RR range, so "5x" is ignored and 99
        // stays.
        if (length > 0 && cutils_cstr_strtos32(&value, text, &end, 10) == 0 && end && *end == '\0' &&
            value >= sched_get_priority_min(SCHED_RR) && value <= sched_get_priority_max(SCHED_RR))
            priority = value;
    }
    cmar_context *c = cmarp_ctx(queue->ctx);
    int err = osup_thread_set_scheduling(c->backend, SCHED_RR, priority);
    // A platform without support for the call counts as success. Other errors leave the context
    // flag unset, yet the queue is still marked and its atoms carry that mark as their priority.
    if (err == 0 || err == EOPNOTSUPP)
        __atomic_store_n(&c->realtime, 1u, __ATOMIC_RELEASE);
    queue->realtime = 1;
}
