/* The queue-operations object: the one road from the runtime to command
 * marshalling (queues, enqueues, events), the event holders, and the two
 * executors every common context registers: the host executor, whose
 * commands run on the utility workers, and the GPU executor, whose commands
 * become kernel atoms. Each common context keeps its own executors, so a
 * command never reaches the executor of another (perhaps destroyed) one. */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cmar/zuno_cmar.h"
#include "common_context/zuno_cctx.h"
#include "osu/zuno_osu.h"
#include "opencl/src/zuno_opencl_priv.h"

/* The process-wide object; its count changes under the runtime mutex. */
static zcl_queue_ops *zclp_queue_ops;

/* The callback-list kind of a command's completion (level 0: complete). */
#define ZCLP_CALLBACK_ON_COMPLETE 2u

/* ---- Event holders ---- */

static zcl_cmar_event_holder *zclp_holder_new(cctx_context *ctx)
{
    // The new holder has one reference, which belongs to the caller, and a null event. The enqueue
    // or the user-event creation fills the event in later; a holder released before that still has
    // the null.
    zcl_cmar_event_holder *holder = static_cast<zcl_cmar_event_holder *>(
        cmem_heap_alloc(&ctx->cl.heap, sizeof(zcl_cmar_event_holder)));
    if (!holder)
        return nullptr;
    holder->count = 1;
    holder->reported = 0;
    holder->event = nullptr;
    return holder;
}

// Drops one reference and ignores a null holder. The thread that brings the count to 0 releases
// the event and frees the memory; the acquire-release order makes the other threads' earlier
// writes visible to it.
static void zclp_holder_release(zcl_cmar_event_holder *holder)
{
    if (!holder || __atomic_sub_fetch(&holder->count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    cmar_event_release(holder->event);
    cmem_heap_free(holder);
}

/* ---- Executors ---- */

static uint64_t zclp_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    // The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* On a utility worker: the host work between its timestamps. The result
 * word hands the command back to the back-end thread. */
static uint64_t zclp_command_worker_main(void *argument)
{
    zcl_command *command = static_cast<zcl_command *>(argument);
    // The timestamps pointer is null unless zclp_runner_prepare set it for a profiling queue. Slot
    // 2 is the start and slot 3 the end. The memory synchronisation before and after the work lies
    // between the two, so it counts towards the measured time.
    if (command->timestamps)
        command->timestamps[2] = zclp_now_ns();
    zcl_host_payload *payload = command->host;
    for (uint32_t i = 0; i < payload->usage_count; ++i)
        zcl_mem_usage_sync(&payload->usages[i], payload->usages[i].sync_before);
    uint32_t result = payload->work(payload);
    // Runs whatever the work returned, so the memory usages are synchronised after a failure too.
    for (uint32_t i = 0; i < payload->usage_count; ++i)
        zcl_mem_usage_sync(&payload->usages[i], payload->usages[i].sync_after);
    if (command->timestamps)
        command->timestamps[3] = zclp_now_ns();
    // Any nonzero result becomes -1. The status waits in the payload until
    // zclp_command_worker_done passes it on.
    command->host->status = result != 0 ? -1 : 0;
    return reinterpret_cast<uintptr_t>(command);
}

/* On the back-end thread: the worker goes back and the command completes
 * with the work's status. */
static void zclp_command_worker_done(cmar_executor *executor, uint64_t word)
{
    ZUNO_UNUSED(executor);
    zcl_command *command = reinterpret_cast<zcl_command *>(static_cast<uintptr_t>(word));
    // The worker is given back and its field cleared before the completion. A command's completion
    // callback receives the command itself, so the command should not be touched once
    // cmar_command_complete has been called.
    cmar_worker_release(command->worker);
    command->worker = nullptr;
    cmar_command_complete(command->cmar->event, command->host->status);
}

/* The part of the runner both executors share: the command's timestamps
 * when its queue profiles. */
static void zclp_runner_prepare(cmar_command *cmar)
{
    // Has to run before the command is posted: the worker reads the timestamps, and
    // zclp_command_worker_done reaches the event through command->cmar. The queue may be null, and
    // then nothing is profiled.
    zcl_command *command = static_cast<zcl_command *>(cmar->payload);
    command->cmar = cmar;
    if (command->queue && (command->queue->properties & CL_QUEUE_PROFILING_ENABLE))
        command->timestamps = cmar_event_get_profiling(cmar->event);
}

/* A command using an image over an EGL image that is not acquired ends
 * without running: the application sees CL_EGL_RESOURCE_NOT_ACQUIRED_KHR. */
static void zclp_refuse_not_acquired(cmar_command *cmar)
{
    // The command is marked running first and then completed, the same order of states as for one
    // that did run. zclp_ops_cl_status turns the -5 into the OpenCL error.
    cmar_command_set_running(cmar);
    cmar_command_complete(cmar->event, -5);
}

// Starts ready commands until the list is empty, returning 0, or until no worker is free,
// returning 1 with the remaining commands still in the list. Refused commands are completed on the
// way and need no worker.
static uint8_t zclp_host_run(cmar_executor *executor, cutils_dlist *ready)
{
    while (ready->first) {
        cutils_dlist_item *item = cutils_dlist_pop_front(ready);
        // The list links are embedded in the marshalling commands, so the command is found from
        // its link. For this executor the payload is the zcl_command itself, as
        // zcl_queue_ops_enqueue_command handed it over.
        cmar_command *cmar = CUTILS_CONTAINER_OF(item, cmar_command, link);
        if (!zcl_command_interop_ready(static_cast<zcl_command *>(cmar->payload))) {
            zclp_refuse_not_acquired(cmar);
            continue;
        }
        cmar_worker_slot *worker = cmar_worker_acquire(executor);
        if (!worker) {
            /* Retried when a worker comes back. */
            cutils_dlist_push_front(ready, item);
            return 1;
        }
        // Everything the worker and the done handler read is set before the post, since the worker
        // may start at once. From the post on, the command is in the worker's hands.
        zclp_runner_prepare(cmar);
        zcl_command *command = static_cast<zcl_command *>(cmar->payload);
        command->worker = worker;
        cmar_command_set_running(cmar);
        cmar_worker_post(worker, zclp_command_worker_main, command, 0);
    }
    return 0;
}

/* The GPU executor's own entry: it hands each command to the GPU job
 * executor, one at a time. */
static uint8_t zclp_gpu_run(cmar_executor *executor, cutils_dlist *ready)
{
    while (ready->first) {
        cutils_dlist_item *item = cutils_dlist_pop_front(ready);
        cmar_command *cmar = CUTILS_CONTAINER_OF(item, cmar_command, link);
        // Here the payload is the GPU payload and not the zcl_command, which has to be looked up
        // from it.
        if (!zcl_command_interop_ready(zcl_gpu_payload_command(cmar->payload))) {
            zclp_refuse_not_acquired(cmar);
            continue;
        }
        /* The GPU job executor profiles its commands itself. */
        cutils_dlist one = {};
        // A list of one item, so that the interop check above is made for each command directly
        // before it is handed on, and a refused one does not hold up those behind it.
        cutils_dlist_push_back(&one, item);
        if (cmar_gl_executor(executor, &one) != 0) {
            // If the job executor left the item in the list, it goes back to the front of the
            // ready list, ahead of the commands that came after it. If the item was taken, there
            // is nothing to put back. Either way the return value 1 ends this round.
            if (one.first)
                cutils_dlist_push_front(ready, cutils_dlist_pop_front(&one));
            return 1;
        }
    }
    return 0;
}

static uint32_t zclp_ops_create_executors(zcl_queue_ops *ops, cctx_context *ctx)
{
    ZUNO_UNUSED(ops);
    // The two functions belong together: zclp_host_run posts the work to a worker, and
    // zclp_command_worker_done receives the word the worker returned.
    cmar_executor *host = cmar_executor_create(ctx, nullptr, nullptr, zclp_host_run,
                                               zclp_command_worker_done, nullptr, nullptr, nullptr,
                                               nullptr);
    if (!host)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    zcl_platform *platform = zcl_platform_singleton();
    // The GPU executor is created even without a platform object; its device argument is then
    // null.
    cmar_executor *gpu = cmar_gl_executor_create(ctx, zclp_gpu_run, platform ? platform->device : nullptr);
    if (!gpu)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    // Both fields are set together, after both creations have succeeded, so the context does not
    // end up with one executor of the two. The enqueue path picks between these fields.
    ctx->cl.host_executor = host;
    ctx->cl.gpu_executors[0] = gpu;
    return ZCL_OK;
}

/* ---- Queues ---- */

static cmar_queue *zclp_ops_create_queue(zcl_queue_ops *ops, cctx_context *ctx,
                                         zcl_command_queue *queue)
{
    ZUNO_UNUSED(ops);
    // Out-of-order and profiling, the two low flags, are all that is passed on; the on-device
    // flags stay in the record. Properties of 0x7 give 0x3. The record goes along as the queue's
    // argument.
    cmar_queue *q = cmar_queue_create(ctx, (uint32_t)(queue->properties & 3), queue);
    if (!q)
        return nullptr;
    // Scheduling class 0 becomes 2, class 2 becomes 1 and the others 0. New queues have class 1
    // and so get 0.
    uint8_t realtime = queue->scheduling_class == 0 ? 2 : queue->scheduling_class == 2 ? 1 : 0;
    cmar_queue_set_realtime(q, realtime);
    return q;
}

static void zclp_ops_release_queue(zcl_queue_ops *ops, cmar_queue *queue)
{
    ZUNO_UNUSED(ops);
    cmar_queue_release(queue);
}

static uint32_t zclp_ops_flush(zcl_queue_ops *ops, cmar_queue *queue)
{
    ZUNO_UNUSED(ops);
    return (uint32_t)cmar_queue_flush(queue);
}

static uint32_t zclp_ops_finish(zcl_queue_ops *ops, cmar_queue *queue)
{
    ZUNO_UNUSED(ops);
    // zclp_queue_set_property relies on this wait: it releases the old queue only after ZCL_OK
    // came back.
    return (uint32_t)cmar_queue_finish(queue);
}

/* ---- Enqueue ---- */

uint32_t zcl_queue_ops_enqueue_command(zcl_queue_ops *ops, cmar_queue *queue, zcl_context *context,
                                       zcl_command *command, uint32_t count,
                                       zcl_cmar_event_holder *const *holders,
                                       zcl_cmar_event_holder **out)
{
    ZUNO_UNUSED(ops);
    cctx_context *ctx = context->cctx;
    // The lists are created before the queue sees the command. If one of them is missing, the
    // status is set and the steps below are skipped down to the releases, so there is a single way
    // out.
    cmar_dependency_list *dependencies = cmar_dependency_list_create(ctx);
    cmar_slot_set *slots = cmar_slot_set_create(ctx);
    /* The command's completion rides with the hand-over, so nothing can
     * fail once the queue holds the command. */
    cmar_callback_list *callbacks = command->completion ? cmar_callback_list_create(ctx) : nullptr;
    uint32_t status = ZCL_OK;
    if (!dependencies || !slots || (command->completion && !callbacks))
        status = ZCL_ERR_OUT_OF_HOST_MEMORY;
    // Stops at the first event that cannot be added; the command is then not enqueued with an
    // incomplete wait list.
    for (uint32_t i = 0; status == ZCL_OK && i < count; ++i)
        status = (uint32_t)cmar_dependency_list_add(dependencies, holders[i]->event, CMAR_DEP_PROPAGATE);
    // The callback gets the command as its argument. It is registered through the list and not
    // after the enqueue, when the command might already have completed.
    if (status == ZCL_OK && callbacks)
        status = (uint32_t)cmar_callback_list_add(callbacks, ZCLP_CALLBACK_ON_COMPLETE,
                                                  command->completion, command);
    // The executor and the payload must match, because each run function casts the payload to its
    // own type: the GPU payload for the GPU executor, the zcl_command for the host executor. With
    // an out holder, the queue stores the new event straight into its event field; without one it
    // gets a null slot.
    if (status == ZCL_OK)
        /* GPU commands go to the GPU executor as their job chain. */
        status = command->gpu_payload
                     ? (uint32_t)cmar_enqueue_command(queue, ctx->cl.gpu_executors[0], command->gpu_payload,
                                                      dependencies, callbacks, slots,
                                                      out ? &(*out)->event : nullptr)
                     : (uint32_t)cmar_enqueue_command(queue, ctx->cl.host_executor, command, dependencies,
                                                      callbacks, slots, out ? &(*out)->event : nullptr);
    // Reached on success and failure alike: these are this function's own references.
    if (dependencies)
        cmar_dependency_list_release(dependencies);
    if (slots)
        cmar_slot_set_release(slots);
    cmar_callback_list_release(callbacks);
    return status;
}

static uint32_t zclp_ops_enqueue(zcl_queue_ops *ops, cmar_queue *queue, zcl_context *context,
                                 uint32_t type, zcl_command *command, uint32_t count,
                                 zcl_cmar_event_holder *const *holders, zcl_cmar_event_holder **out)
{
    cctx_context *ctx = context->cctx;
    // The holder is allocated first, because a command that is already in the queue could not be
    // taken back if the allocation failed afterwards. Callers that want no event pass a null out.
    if (out) {
        *out = zclp_holder_new(ctx);
        if (!*out)
            return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    uint32_t status;
    // Markers and barriers have no work to run, so they use neither an executor nor the command
    // argument. Other types take the path through zcl_queue_ops_enqueue_command.
    if (type == ZCL_COMMAND_MARKER || type == ZCL_COMMAND_BARRIER) {
        cmar_event **events = nullptr;
        status = ZCL_OK;
        if (count) {
            // Marshalling wants an array of events, while the caller has an array of holders, so a
            // temporary one is built. With a count of 0 there is no allocation and the array stays
            // null. It is freed after the enqueue, whether that worked or not.
            events = static_cast<cmar_event **>(cmem_heap_alloc(&ctx->cl.heap, count * sizeof(cmar_event *)));
            if (!events)
                status = ZCL_ERR_OUT_OF_HOST_MEMORY;
            for (uint32_t i = 0; events && i < count; ++i)
                events[i] = holders[i]->event;
        }
        cmar_event **slot = out ? &(*out)->event : nullptr;
        if (status == ZCL_OK)
            status = (uint32_t)(type == ZCL_COMMAND_MARKER
                                    ? cmar_enqueue_barrier(queue, count, events, nullptr, slot)
                                    : cmar_enqueue_marker(queue, count, events, nullptr, slot));
        cmem_heap_free(events);
    } else {
        status = zcl_queue_ops_enqueue_command(ops, queue, context, command, count, holders, out);
    }
    // On failure the holder's single reference is dropped and the caller sees null, so it has
    // nothing to release.
    if (status != ZCL_OK && out) {
        zclp_holder_release(*out);
        *out = nullptr;
    }
    return status;
}

/* ---- Events ---- */

static zcl_cmar_event_holder *zclp_ops_create_user_event(zcl_queue_ops *ops, cctx_context *ctx)
{
    ZUNO_UNUSED(ops);
    zcl_cmar_event_holder *holder = zclp_holder_new(ctx);
    if (!holder)
        return nullptr;
    holder->event = cmar_user_event_create(ctx);
    // The holder exists without an event here; releasing its one reference frees it again.
    if (!holder->event) {
        zclp_holder_release(holder);
        return nullptr;
    }
    return holder;
}

static void zclp_ops_release_event(zcl_queue_ops *ops, zcl_cmar_event_holder *holder)
{
    ZUNO_UNUSED(ops);
    zclp_holder_release(holder);
}

static int32_t zclp_ops_get_status(zcl_queue_ops *ops, zcl_cmar_event_holder *holder)
{
    ZUNO_UNUSED(ops);
    const cmar_event *event = holder->event;
    // A stored status of 0 or below is final, so it is returned without asking further: 0 is
    // complete, -5 a refused command. A positive value means the event has not ended, and its
    // present state is then queried.
    int32_t final_status = __atomic_load_n(&event->stored_status, __ATOMIC_ACQUIRE);
    return final_status <= 0 ? final_status : cmar_event_get_status(event);
}

static uint32_t zclp_ops_add_callback(zcl_queue_ops *ops, zcl_cmar_event_holder *holder,
                                      zcl_event_trampoline fn, void *user_data, void *data,
                                      cl_int cl_status)
{
    ZUNO_UNUSED(ops);
    // CL_RUNNING is level 1, CL_SUBMITTED level 2 and everything else level 0, which is
    // completion.
    int32_t level = cl_status == CL_RUNNING ? 1 : cl_status == CL_SUBMITTED ? 2 : 0;
    return (uint32_t)cmar_event_add_callback_ex(holder->event, fn, user_data, data, level);
}

static void zclp_ops_set_status(zcl_queue_ops *ops, zcl_cmar_event_holder *holder, int32_t status)
{
    ZUNO_UNUSED(ops);
    cmar_event_set_status(holder->event, status);
}

static uint32_t zclp_ops_set_user_status(zcl_queue_ops *ops, zcl_cmar_event_holder *holder,
                                         int32_t status)
{
    ZUNO_UNUSED(ops);
    return (uint32_t)cmar_user_event_set_status(holder->event, status);
}

static int32_t zclp_ops_wait(zcl_queue_ops *ops, cctx_context *ctx, uint32_t count,
                             zcl_cmar_event_holder *const *holders)
{
    ZUNO_UNUSED(ops);
    ZUNO_UNUSED(ctx);
    // The events are waited for one after another, and a failed one does not cut the loop short,
    // so all have been waited for on return. The result is the lowest status, or 0 if none is
    // negative: 0, -5, -1 gives -5. A count of 0 returns 0 at once.
    int32_t lowest = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t status = cmar_events_wait(1, &holders[i]->event);
        if (status < lowest)
            lowest = status;
    }
    return lowest;
}

static uint64_t *zclp_ops_profiling(zcl_queue_ops *ops, zcl_cmar_event_holder *holder)
{
    ZUNO_UNUSED(ops);
    return cmar_event_get_profiling(holder->event);
}

// The included list has one ZCL_EVENT_ERROR line per error, and this definition turns each into a
// table row.
#define ZCL_EVENT_ERROR(status, name) { status, name },
static const struct {
    uint32_t status;
    const char *name;
} zclp_event_errors[] = {
#include "opencl/src/zuno_opencl_event_errors.def"
};
#undef ZCL_EVENT_ERROR
// Adding or removing a line in the list stops the build until this number is changed with it.
static_assert(ARRAY_SIZE(zclp_event_errors) == 41, "one name per known terminating status");

static cl_int zclp_ops_cl_status(zcl_queue_ops *ops, zcl_cmar_event_holder *holder,
                                 zcl_context *context)
{
    int32_t s = zclp_ops_get_status(ops, holder);
    // Zero and positive states pass as they are, except that a running event is shown to the
    // application as CL_SUBMITTED.
    if (s >= 0)
        return s == CMAR_EVENT_RUNNING ? CL_SUBMITTED : s;
    /* The error is named once per event, however often it is asked. */
    if (context->notifier.notify && __atomic_exchange_n(&holder->reported, 1u, __ATOMIC_ACQ_REL) == 0) {
        // The exchange on the reported flag lets one thread through, even if several ask at once.
        // The notifier is tested before it, so a context without one leaves the flag at 0.
        const char *name = "Unspecified internal error";
        // The table holds unsigned codes, so the negative status is compared by its bit pattern. A
        // code that is not in the table keeps the general text.
        for (const auto &row : zclp_event_errors)
            if (row.status == (uint32_t)s)
                name = row.name;
        zcl_context_log(&context->notifier, ZCL_LOG_ERROR, "",
                        "Event terminated with internal error code %d ('%s')", s, name);
    }
    // As a signed number this code is -2147467260, which is why it arrives here among the negative
    // ones. Errors other than this and -5 reach the application unchanged.
    if ((uint32_t)s == 0x80004004u)
        return CL_DEVICE_NOT_AVAILABLE;
    if (s == -5)
        return CL_EGL_RESOURCE_NOT_ACQUIRED_KHR;
    return s;
}

static void *zclp_ops_event_payload(zcl_queue_ops *ops, zcl_cmar_event_holder *holder)
{
    ZUNO_UNUSED(ops);
    cmar_event *event = holder->event;
    // The test and the read of event->command are made under the event's mutex, so a thread
    // holding it cannot detach the command between them. The result is null when no command is
    // attached. Its type depends on the executor: the GPU payload for GPU commands, the
    // zcl_command for host ones.
    pthread_mutex_lock(&event->mutex);
    void *payload = event->command ? event->command->payload : nullptr;
    pthread_mutex_unlock(&event->mutex);
    return payload;
}

/* ---- The object ---- */

static void zclp_ops_destruct(zcl_queue_ops *ops)
{
    // The slot is the address of the process-wide pointer. Clearing it before the memory is freed
    // makes zcl_queue_ops_current return null instead of a dead object, and lets the next
    // zcl_queue_ops_acquire create a new one.
    if (ops->slot)
        __atomic_store_n(ops->slot, nullptr, __ATOMIC_RELEASE);
}

static void zclp_ops_delete(zcl_queue_ops *ops)
{
    ops->vt->destruct(ops);
    free(ops);
}

static void zclp_ops_destroy(zcl_queue_ops *ops)
{
    // The last zcl_queue_ops_put starts a chain here: destroy calls delete_, which calls destruct
    // and then frees the object.
    ops->vt->delete_(ops);
}

// The entries are matched to the table's members by position, so their order must follow the
// declaration. The size check below catches a wrong number of members, but not two entries of the
// same type that changed places.
static const zcl_queue_ops_vtable zclp_queue_ops_vtable = {
    zclp_ops_destruct,      zclp_ops_delete,         zclp_ops_destroy,
    zclp_ops_create_executors, zclp_ops_create_queue, zclp_ops_release_queue,
    zclp_ops_flush,         zclp_ops_finish,         zclp_ops_enqueue,
    zclp_ops_create_user_event, zclp_ops_release_event, zclp_ops_get_status,
    zclp_ops_add_callback,  zclp_ops_set_status,     zclp_ops_set_user_status,
    zclp_ops_wait,          zclp_ops_profiling,      zclp_ops_cl_status,
    zclp_ops_event_payload,
};
static_assert(sizeof(zcl_queue_ops_vtable) == 19 * sizeof(void (*)(void)), "19 operations");

// Called for a common context: takes a reference on the process-wide object, creating it for the
// first caller, and then gives the context its own executors. On failure the reference is dropped
// again and the context's pointer is null.
uint32_t zcl_queue_ops_acquire(cctx_context *ctx)
{
    pthread_mutex_t *mutex = osup_mutex_static_get(OSU_STATIC_MUTEX_OPENCL);
    osup_mutex_lock(mutex);
    zcl_queue_ops *ops = zclp_queue_ops;
    if (ops) {
        ops->count++;
    } else {
        ops = static_cast<zcl_queue_ops *>(calloc(1, sizeof(zcl_queue_ops)));
        if (ops) {
            ops->vt = &zclp_queue_ops_vtable;
            ops->count = 1;
            ops->slot = &zclp_queue_ops;
            // Stored with release order after the fields are set, because zcl_queue_ops_current
            // reads the pointer without the mutex and must not find a half-filled object.
            __atomic_store_n(&zclp_queue_ops, ops, __ATOMIC_RELEASE);
        }
    }
    osup_mutex_unlock(mutex);
    if (!ops)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    // The executors are created outside the mutex; the reference taken above keeps the object
    // alive meanwhile. The failure path depends on that too, as zcl_queue_ops_put locks the same
    // mutex itself.
    ctx->cl.queue_ops = ops;
    if (ops->vt->create_executors(ops, ctx) != ZCL_OK) {
        ctx->cl.queue_ops = nullptr;
        zcl_queue_ops_put();
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    return ZCL_OK;
}

void zcl_queue_ops_put(void)
{
    pthread_mutex_t *mutex = osup_mutex_static_get(OSU_STATIC_MUTEX_OPENCL);
    osup_mutex_lock(mutex);
    zcl_queue_ops *ops = zclp_queue_ops;
    // The destroy runs with the mutex held, so an acquire on another thread finds either a live
    // object or none. Code added to the destroy chain must therefore not take this mutex. A
    // missing object is ignored.
    if (ops && --ops->count == 0)
        ops->vt->destroy(ops);
    osup_mutex_unlock(mutex);
}

// Adds a reference to an object that must already exist. zclp_queue_create can rely on this,
// having just used the object to create its marshalling queue.
zcl_queue_ops *zcl_queue_ops_get(void)
{
    pthread_mutex_t *mutex = osup_mutex_static_get(OSU_STATIC_MUTEX_OPENCL);
    osup_mutex_lock(mutex);
    zcl_queue_ops *ops = zclp_queue_ops;
    ops->count++;
    osup_mutex_unlock(mutex);
    return ops;
}

// Takes neither the mutex nor a reference. The caller needs something that holds one while it uses
// the result, such as a live queue, which keeps its reference until the end of its destroy.
zcl_queue_ops *zcl_queue_ops_current(void)
{
    return __atomic_load_n(&zclp_queue_ops, __ATOMIC_ACQUIRE);
}
