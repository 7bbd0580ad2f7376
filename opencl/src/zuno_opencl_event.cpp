/* Events: user events, status and information, callbacks, profiling,
 * waiting, and the marker, barrier and wait commands of a queue. Status and
 * callbacks live in the command-marshalling event that the event's holder
 * keeps alive. */
#include <string.h>

#include "cmar/zuno_cmar.h"
#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

// Implements the OpenCL event calls and the queue calls that order or wait, mostly by handing the
// work to a shared operations table fetched through zclp_ops. An event record wraps a holder from
// that table, sometimes a second, linked one for kernels launched on the device, and the queue it
// came from if there is one. The cl entry points check handles and arguments, then call the zcl
// functions, whose internal statuses are mapped to CL codes on the way out. Allocating a record
// takes a reference on the table and destroying it gives that back, so the table outlives the
// records.
static zcl_queue_ops *zclp_ops(void)
{
    return zcl_queue_ops_current();
}

/* ---- Records ---- */

static void zclp_event_destroy(cutils_refcount *ref)
{
    zcl_event *event = CUTILS_CONTAINER_OF(ref, zcl_event, header.ref);
    // Context and table are read out first because both are still needed after the record has been
    // freed.
    zcl_context *context = zcl_event_context(event);
    zcl_queue_ops *ops = zclp_ops();
    // These three fields may be null: a user event has no queue, and a record whose setup failed
    // half way is destroyed through this same path.
    if (event->queue)
        zcl_class_release(&event->queue->obj);
    if (event->event)
        ops->vt->release_event(ops, event->event);
    if (event->linked)
        ops->vt->release_event(ops, event->linked);
    // The order matters from here on: the holders are released while the table reference is still
    // held, and the context goes last because the pool that takes the record back belongs to it.
    cmem_pool_free(event);
    zcl_queue_ops_put();
    zcl_context_release(context);
}

// Returns a record tied to the context and holding a reference on the operations table. The queue
// and both holders are left null for the caller to fill in. A null result means that the pool gave
// no memory and that no reference was taken.
zcl_event *zcl_event_alloc(zcl_context *context, uint32_t command_type)
{
    zcl_event *event = static_cast<zcl_event *>(cmem_pool_alloc(&context->cctx->cl.event_pool));
    if (!event)
        return nullptr;
    // Clearing must come before the header is initialised, or it would wipe the tag and reference
    // count.
    memset(event, 0, sizeof(*event));
    zcl_ctx_ref_init(&event->header, ZCL_TAG_EVENT, zclp_event_destroy, &context->header);
    zcl_queue_ops_get();
    event->command_type = command_type;
    return event;
}

// Builds an event that the application completes itself. *status is written on each path, and a
// null result always comes with an error in it.
zcl_event *zcl_event_create_user(zcl_context *context, uint32_t *status)
{
    zcl_event *event = zcl_event_alloc(context, ZCL_COMMAND_USER);
    if (!event) {
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    zcl_queue_ops *ops = zclp_ops();
    event->event = ops->vt->create_user_event(ops, context->cctx);
    uint32_t s = event->event ? ZCL_OK : ZCL_ERR_OUT_OF_HOST_MEMORY;
    // A new user event is moved to CL_SUBMITTED at once, the state OpenCL reports until the
    // application sets one.
    if (s == ZCL_OK)
        s = ops->vt->set_user_status(ops, event->event, CL_SUBMITTED);
    if (s != ZCL_OK) {
        // The half-built event goes through the normal release, so zclp_event_destroy also covers
        // the case where no holder was created.
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
        *status = s;
        return nullptr;
    }
    *status = ZCL_OK;
    return event;
}

// Merges the event's own holder and its linked one into the single status an application sees. If
// the own holder is CL_COMPLETE (0) and the linked one reads CL_SUBMITTED (2), the result is
// CL_RUNNING (1); if the linked one reads -5, the result is -5; if both read 0, the event is
// complete.
cl_int zcl_event_cl_status(zcl_event *event)
{
    zcl_queue_ops *ops = zclp_ops();
    cl_int status = ops->vt->cl_status(ops, event->event, zcl_event_context(event));
    /* A command that launched kernels on the device runs until its
     * children have completed: its linked event tells. */
    if (event->linked && status == CL_COMPLETE) {
        /* The status the service gave it is the command's own OpenCL
         * status, not an internal code. */
        const cl_int children = ops->vt->get_status(ops, event->linked);
        return children > CL_COMPLETE ? CL_RUNNING : children;
    }
    /* A user event's error is the application's own value: it reads back
     * as set, not as the command status it might resemble. */
    if (status < 0 && event->command_type == ZCL_COMMAND_USER)
        return ops->vt->get_status(ops, event->event);
    return status;
}

// Any refusal by the table becomes ZCL_ERR_INVALID_OPERATION, whatever the reason was. The caller
// has already checked that this is a user event and that the status is zero or negative.
static uint32_t zclp_event_set_user_status(zcl_event *event, cl_int status)
{
    zcl_queue_ops *ops = zclp_ops();
    return ops->vt->set_user_status(ops, event->event, status) == 0 ? ZCL_OK
                                                                    : ZCL_ERR_INVALID_OPERATION;
}

/* ---- Callbacks ---- */

typedef void(CL_CALLBACK *zclp_event_fn)(cl_event event, cl_int status, void *user_data);
// Carries the application's function and argument from registration to the trampoline, which frees
// it after the one call.
struct zclp_callback_record {
    zclp_event_fn fn;
    void *user_data;
};

// Runs when the holder reaches the requested status. It owns the record and the event reference
// that zclp_event_set_callback took, and gives up both.
static void zclp_callback_trampoline(void *first, int32_t status, void *data)
{
    ZUNO_UNUSED(status);
    zcl_event *event = static_cast<zcl_event *>(first);
    zclp_callback_record *record = static_cast<zclp_callback_record *>(data);
    // The status passed in belongs to a single holder, so it is ignored and worked out again,
    // which takes linked kernels and user error values into account.
    cl_int cl_status = zcl_event_cl_status(event);
    record->fn(reinterpret_cast<cl_event>(event), cl_status, record->user_data);
    // The record is freed before the event is released: it lives in a heap of the context, and
    // this reference may be the last thing keeping event and context alive.
    cmem_heap_free(record);
    zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
}

static uint32_t zclp_event_set_callback(zcl_event *event, cl_int type, zclp_event_fn fn,
                                        void *user_data)
{
    // The pending callback holds its own reference, so the application may release the event right
    // after registering and the trampoline still finds it.
    uint32_t status = zcl_header_retain(&event->header, ZCL_ERR_INVALID_EVENT);
    if (status != ZCL_OK)
        return status;
    cctx_context *ctx = zcl_event_context(event)->cctx;
    zclp_callback_record *record = static_cast<zclp_callback_record *>(
        cmem_heap_alloc(&ctx->cl.heap, sizeof(zclp_callback_record)));
    if (!record) {
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    record->fn = fn;
    record->user_data = user_data;
    zcl_queue_ops *ops = zclp_ops();
    /* Completion of a command that launched kernels comes with its last
     * child. */
    zcl_cmar_event_holder *holder = event->linked && type == CL_COMPLETE ? event->linked : event->event;
    // On success the record and the reference pass to the trampoline. On failure it will not run,
    // so both are given back below, the record first because its heap belongs to the event's
    // context.
    status = ops->vt->add_callback(ops, holder, zclp_callback_trampoline, event,
                                   record, type);
    if (status != ZCL_OK) {
        cmem_heap_free(record);
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
    }
    return status;
}

/* ---- Waiting, flush and finish ---- */

uint32_t zcl_queue_flush(zcl_command_queue *queue)
{
    zcl_queue_ops *ops = zclp_ops();
    return ops->vt->flush(ops, queue->cmar);
}

/* A queue one of whose commands failed itself (a job that faulted, work
 * the device refused) reports it from every later finish as a device
 * failure: the in-order commands after it fail with it, and only the
 * events tell which. Commands that a failed user event ended are reported
 * by their events alone. */
uint32_t zcl_queue_finish(zcl_command_queue *queue)
{
    zcl_queue_ops *ops = zclp_ops();
    // Another thread, or a callback, may enqueue while finish is waiting. The count is compared
    // before and after, and the wait repeats until a pass sees no change: if it reads 7 before and
    // 8 after, one more pass covers the newcomer.
    for (;;) {
        uint32_t before = __atomic_load_n(&queue->enqueue_count, __ATOMIC_ACQUIRE);
        uint32_t status = ops->vt->finish(ops, queue->cmar);
        if (status != ZCL_OK)
            return status;
        if (__atomic_load_n(&queue->enqueue_count, __ATOMIC_ACQUIRE) == before)
            return cmar_queue_get_fault(queue->cmar) ? ZCL_ERR_OUT_OF_RESOURCES : ZCL_OK;
    }
}

// Expects a list that has already been validated, since the handles are used without a check. It
// returns after all listed events have ended, unless a flush fails first.
uint32_t zcl_wait_for_events(uint32_t count, const cl_event *events)
{
    zcl_queue_ops *ops = zclp_ops();
    // All queues are flushed before the first wait. An event may depend on a command in a later
    // event's queue, and waiting on it with that queue unflushed might never end. User events have
    // no queue and are skipped.
    for (uint32_t i = 0; i < count; ++i) {
        zcl_event *event = zcl_event_from(events[i]);
        if (!event->queue)
            continue;
        uint32_t status = ops->vt->flush(ops, event->queue->cmar);
        if (status != ZCL_OK)
            return status;
    }
    uint32_t result = ZCL_OK;
    for (uint32_t i = 0; i < count; ++i) {
        zcl_event *event = zcl_event_from(events[i]);
        // The linked holder ends last, after the kernels the command launched, so it is the one to
        // wait on where there is one.
        zcl_cmar_event_holder *holder = event->linked ? event->linked : event->event;
        // A failed event is remembered but does not stop the loop, so the remaining events are
        // still waited for.
        if (ops->vt->wait(ops, zcl_event_context(event)->cctx, 1, &holder) < 0)
            result = ZCL_ERR_EXEC_STATUS_ERROR_FOR_EVENTS;
    }
    return result;
}

// Enqueues a command that does no work and completes after what it waits for. The caller has
// validated the list; a count of zero passes a null list. event_out may be null when no event is
// wanted.
uint32_t zcl_enqueue_wait_command(zcl_command_queue *queue, uint32_t count, const cl_event *events,
                                  cl_event *event_out, uint32_t command_type)
{
    zcl_context *context = queue->context;
    cctx_context *ctx = context->cctx;
    zcl_cmar_event_holder *one = nullptr;
    zcl_cmar_event_holder **holders = nullptr;
    // A single event, the common short case, uses a local variable as its one-entry array and so
    // needs no heap memory.
    if (count == 1) {
        one = zcl_event_from(events[0])->event;
        holders = &one;
    } else if (count > 1) {
        holders = static_cast<zcl_cmar_event_holder **>(
            cmem_heap_alloc(&ctx->cl.heap, count * sizeof(zcl_cmar_event_holder *)));
        if (!holders)
            return ZCL_ERR_OUT_OF_HOST_MEMORY;
        for (uint32_t i = 0; i < count; ++i)
            holders[i] = zcl_event_from(events[i])->event;
    }
    zcl_event *event = nullptr;
    uint32_t status = ZCL_OK;
    if (event_out) {
        event = zcl_event_alloc(context, command_type);
        if (!event)
            status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        else {
            // The event keeps its queue alive; the matching release is in zclp_event_destroy,
            // which also runs if the enqueue below fails.
            zcl_class_retain(&queue->obj);
            event->queue = queue;
        }
    }
    if (status == ZCL_OK) {
        zcl_queue_ops *ops = zclp_ops();
        status = ops->vt->enqueue(ops, queue->cmar, context, command_type, nullptr, count, holders,
                                  event ? &event->event : nullptr);
        // Raised after the enqueue, so a zcl_queue_finish that reads the new value starts its pass
        // with the command already in the queue. It also rises when the enqueue failed, which
        // costs a concurrent finish one extra pass.
        __atomic_fetch_add(&queue->enqueue_count, 1, __ATOMIC_ACQ_REL);
    }
    if (status != ZCL_OK && event) {
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
        event = nullptr;
    }
    // After a failed enqueue the caller's variable is set to null, not left pointing at the
    // released event.
    if (event_out)
        *event_out = reinterpret_cast<cl_event>(event);
    // With a count of one, holders points at a local variable and must not reach the heap.
    if (count > 1)
        cmem_heap_free(holders);
    return status;
}

/* ---- Entry points ---- */

static bool zclp_event_valid(cl_event event)
{
    return zcl_header_valid(event, ZCL_TAG_EVENT);
}

ZUNO_EXPORT cl_int CL_API_CALL clWaitForEvents(cl_uint num_events, const cl_event *event_list)
{
    if (num_events == 0 || !event_list)
        return CL_INVALID_VALUE;
    /* The events are this call's own arguments, not a wait list: a null or
     * released one is an invalid event. */
    for (cl_uint i = 0; i < num_events; ++i)
        if (!zclp_event_valid(event_list[i]))
            return CL_INVALID_EVENT;
    // With a null context the first event's context becomes the reference, so this call rejects a
    // list that mixes contexts.
    cl_int code = zcl_check_event_wait_list(num_events, event_list, nullptr);
    if (code != CL_SUCCESS)
        return code;
    return zcl_status_to_cl_error(zcl_wait_for_events(num_events, event_list));
}

ZUNO_EXPORT cl_int CL_API_CALL clGetEventInfo(cl_event event, cl_event_info param_name,
                                              size_t param_value_size, void *param_value,
                                              size_t *param_value_size_ret)
{
    if (!zclp_event_valid(event))
        return CL_INVALID_EVENT;
    zcl_event *e = zcl_event_from(event);
    uint32_t status;
    switch (param_name) {
    // A user event has no queue and reports a null handle. A queue's handle is a member inside its
    // object, hence the conversion, while an event's or context's handle is the object's own
    // address.
    case CL_EVENT_COMMAND_QUEUE: {
        cl_command_queue queue =
            e->queue ? static_cast<cl_command_queue>(zcl_class_handle(&e->queue->obj)) : nullptr;
        status = zcl_info_copy(&queue, sizeof(queue), param_value_size, param_value, param_value_size_ret);
        break;
    }
    case CL_EVENT_COMMAND_TYPE: {
        cl_command_type type = zcl_to_cl_command_type(e->command_type);
        status = zcl_info_copy(&type, sizeof(type), param_value_size, param_value, param_value_size_ret);
        break;
    }
    case CL_EVENT_REFERENCE_COUNT: {
        // A snapshot: other threads may retain or release the event before the caller reads it.
        cl_uint count = __atomic_load_n(&e->header.ref.count, __ATOMIC_ACQUIRE);
        status = zcl_info_copy(&count, sizeof(count), param_value_size, param_value, param_value_size_ret);
        break;
    }
    case CL_EVENT_COMMAND_EXECUTION_STATUS: {
        cl_int s = zcl_event_cl_status(e);
        status = zcl_info_copy(&s, sizeof(s), param_value_size, param_value, param_value_size_ret);
        break;
    }
    case CL_EVENT_CONTEXT: {
        cl_context context = reinterpret_cast<cl_context>(zcl_event_context(e));
        status = zcl_info_copy(&context, sizeof(context), param_value_size, param_value,
                               param_value_size_ret);
        break;
    }
    default:
        return CL_INVALID_VALUE;
    }
    return zcl_status_to_cl_error(status);
}

ZUNO_EXPORT cl_event CL_API_CALL clCreateUserEvent(cl_context context, cl_int *errcode_ret)
{
    // errcode_ret is optional, so the error is stored only if the caller gave a place for it.
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT)) {
        if (errcode_ret)
            *errcode_ret = CL_INVALID_CONTEXT;
        return nullptr;
    }
    uint32_t status = ZCL_OK;
    zcl_event *event = zcl_event_create_user(zcl_context_from(context), &status);
    if (errcode_ret)
        *errcode_ret = zcl_status_to_cl_error(status);
    return reinterpret_cast<cl_event>(event);
}

ZUNO_EXPORT cl_int CL_API_CALL clRetainEvent(cl_event event)
{
    if (!zclp_event_valid(event))
        return CL_INVALID_EVENT;
    return zcl_status_to_cl_error(zcl_header_retain(&zcl_event_from(event)->header, ZCL_ERR_INVALID_EVENT));
}

ZUNO_EXPORT cl_int CL_API_CALL clReleaseEvent(cl_event event)
{
    if (!zclp_event_valid(event))
        return CL_INVALID_EVENT;
    return zcl_status_to_cl_error(zcl_header_release(&zcl_event_from(event)->header, ZCL_ERR_INVALID_EVENT));
}

ZUNO_EXPORT cl_int CL_API_CALL clSetUserEventStatus(cl_event event, cl_int execution_status)
{
    // Events of ordinary commands are refused here because their status is driven by the queue.
    if (!zclp_event_valid(event) || zcl_event_from(event)->command_type != ZCL_COMMAND_USER)
        return CL_INVALID_EVENT;
    // Leaves CL_COMPLETE (0) and negative error values, the two outcomes an application may give.
    if (execution_status > 0)
        return CL_INVALID_VALUE;
    return zcl_status_to_cl_error(zclp_event_set_user_status(zcl_event_from(event), execution_status));
}

ZUNO_EXPORT cl_int CL_API_CALL clSetEventCallback(cl_event event, cl_int command_exec_callback_type,
                                                  void(CL_CALLBACK *pfn_notify)(cl_event, cl_int, void *),
                                                  void *user_data)
{
    if (!zclp_event_valid(event))
        return CL_INVALID_EVENT;
    // The unsigned cast lets one comparison bound both ends: 0, 1 and 2 pass, while -1 becomes
    // 4294967295 and is refused.
    if ((cl_uint)command_exec_callback_type > CL_SUBMITTED || !pfn_notify)
        return CL_INVALID_VALUE;
    return zcl_status_to_cl_error(
        zclp_event_set_callback(zcl_event_from(event), command_exec_callback_type, pfn_notify, user_data));
}

ZUNO_EXPORT cl_int CL_API_CALL clGetEventProfilingInfo(cl_event event, cl_profiling_info param_name,
                                                       size_t param_value_size, void *param_value,
                                                       size_t *param_value_size_ret)
{
    if (!zclp_event_valid(event))
        return CL_INVALID_EVENT;
    if (param_name < CL_PROFILING_COMMAND_QUEUED || param_name > CL_PROFILING_COMMAND_END)
        return CL_INVALID_VALUE;
    zcl_event *e = zcl_event_from(event);
    zcl_queue_ops *ops = zclp_ops();
    // Times are given for commands that completed without error on a queue created with profiling.
    // The user-event and queue tests also matter for the code itself, as e->queue is read for its
    // properties.
    if (e->command_type == ZCL_COMMAND_USER || ops->vt->get_status(ops, e->event) != 0 || !e->queue ||
        !(e->queue->properties & CL_QUEUE_PROFILING_ENABLE))
        return CL_PROFILING_INFO_NOT_AVAILABLE;
    // A null param_value skips this test, so a caller can ask for the size alone.
    if (param_value && param_value_size < sizeof(cl_ulong))
        return CL_INVALID_VALUE;
    // The four parameter names are consecutive, so the offset from the first is the index:
    // CL_PROFILING_COMMAND_START is 0x1282, minus 0x1280 gives entry 2. The range check above
    // keeps the index within 0 to 3.
    cl_ulong value = ops->vt->profiling(ops, e->event)[param_name - CL_PROFILING_COMMAND_QUEUED];
    return zcl_status_to_cl_error(
        zcl_info_copy(&value, sizeof(value), param_value_size, param_value, param_value_size_ret));
}

ZUNO_EXPORT cl_int CL_API_CALL clFlush(cl_command_queue command_queue)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    return zcl_status_to_cl_error(zcl_queue_flush(queue));
}

ZUNO_EXPORT cl_int CL_API_CALL clFinish(cl_command_queue command_queue)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    return zcl_status_to_cl_error(zcl_queue_finish(queue));
}

/* The marker and barrier commands: each completes once the listed events
 * (or, without a list, every earlier command of the queue) have. */
static cl_int zclp_enqueue_wait(cl_command_queue command_queue, cl_uint count, const cl_event *list,
                                cl_event *event, uint32_t type)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    // Passing the queue's context makes events of another context an error here, before any holder
    // is taken from the list.
    cl_int code = zcl_check_event_wait_list(count, list, queue->context);
    if (code != CL_SUCCESS)
        return code;
    return zcl_status_to_cl_error(zcl_enqueue_wait_command(queue, count, list, event, type));
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueMarkerWithWaitList(cl_command_queue command_queue,
                                                           cl_uint num_events_in_wait_list,
                                                           const cl_event *event_wait_list,
                                                           cl_event *event)
{
    return zclp_enqueue_wait(command_queue, num_events_in_wait_list, event_wait_list, event,
                             ZCL_COMMAND_MARKER);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueBarrierWithWaitList(cl_command_queue command_queue,
                                                            cl_uint num_events_in_wait_list,
                                                            const cl_event *event_wait_list,
                                                            cl_event *event)
{
    return zclp_enqueue_wait(command_queue, num_events_in_wait_list, event_wait_list, event,
                             ZCL_COMMAND_BARRIER);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueMarker(cl_command_queue command_queue, cl_event *event)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    // This older form exists to hand back an event, so unlike the wait-list form it requires one.
    if (!event)
        return CL_INVALID_VALUE;
    return zcl_status_to_cl_error(zcl_enqueue_wait_command(queue, 0, nullptr, event, ZCL_COMMAND_MARKER));
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueWaitForEvents(cl_command_queue command_queue, cl_uint num_events,
                                                      const cl_event *event_list)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    // An empty list has to be refused here: passed on with a null pointer, it would count as no
    // list and turn into a barrier on all earlier commands.
    if (num_events == 0 || !event_list)
        return CL_INVALID_VALUE;
    return zclp_enqueue_wait(command_queue, num_events, event_list, nullptr, ZCL_COMMAND_BARRIER);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueBarrier(cl_command_queue command_queue)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    return zcl_status_to_cl_error(zcl_enqueue_wait_command(queue, 0, nullptr, nullptr, ZCL_COMMAND_BARRIER));
}

/* Storage is shared by the host and the device: migration only orders. */
ZUNO_EXPORT cl_int CL_API_CALL clEnqueueMigrateMemObjects(cl_command_queue command_queue,
                                                          cl_uint num_mem_objects,
                                                          const cl_mem *mem_objects,
                                                          cl_mem_migration_flags flags,
                                                          cl_uint num_events_in_wait_list,
                                                          const cl_event *event_wait_list,
                                                          cl_event *event)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    if (num_mem_objects == 0 || !mem_objects)
        return CL_INVALID_VALUE;
    // Any bit outside the two known flags is refused; the flags have no further effect.
    if (flags & ~(cl_mem_migration_flags)(CL_MIGRATE_MEM_OBJECT_HOST |
                                          CL_MIGRATE_MEM_OBJECT_CONTENT_UNDEFINED))
        return CL_INVALID_VALUE;
    // The whole array is checked before anything is enqueued, so one bad object leaves the queue
    // untouched.
    for (cl_uint i = 0; i < num_mem_objects; ++i) {
        if (!zcl_header_valid(mem_objects[i], ZCL_TAG_MEM))
            return CL_INVALID_MEM_OBJECT;
        if (zcl_mem_context(zcl_mem_from(mem_objects[i])) != queue->context)
            return CL_INVALID_CONTEXT;
    }
    cl_int code = zcl_check_event_wait_list(num_events_in_wait_list, event_wait_list, queue->context);
    if (code != CL_SUCCESS)
        return code;
    // A host command that does nothing still takes its place in the queue, so the wait list is
    // honoured and the event completes like that of any other command.
    uint32_t status = zcl_enqueue_host_command_n(queue, false, zcl_host_nop_run, nullptr, 0, 0, nullptr,
                                                 num_events_in_wait_list, event_wait_list, event,
                                                 ZCL_COMMAND_MIGRATE);
    // Sent whether or not the enqueue succeeded; the status returned is still that of the enqueue.
    zcl_context_log_text(&queue->context->notifier, ZCL_LOG_WARNING,
                         "Calls to clEnqueueMigrateMemObjects don't do anything on this platform.");
    return zcl_status_to_cl_error(status);
}
