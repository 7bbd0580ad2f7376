/* Command queues: creation with a property list, the default on-device
 * queue of a context's device, release (which flushes first), information
 * and the change of properties, each over one command-marshalling queue of
 * the context's common context. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

#define ZCLP_QUEUE_ON_DEVICE CL_QUEUE_ON_DEVICE
#define ZCLP_QUEUE_ON_DEVICE_DEFAULT CL_QUEUE_ON_DEVICE_DEFAULT

/* The record goes back to its pool untouched but for its count, which
 * reads 0: the handle stays recognisably dead until a new queue reuses it. */
static void zclp_queue_destroy(zcl_class_object *obj)
{
    // Undoes zclp_queue_create, which took three references: one on the context, one on the
    // queue-operations object and one on the device. Context and operations object are read into
    // locals because both are still needed when the record has gone back to its pool.
    zcl_command_queue *queue = zcl_queue_from(obj);
    zcl_context *context = queue->context;
    zcl_queue_ops *ops = zcl_queue_ops_current();
    // The marshalling queue was created with this record as its argument, so it is released while
    // the record, its device and its storage still stand.
    ops->vt->release_queue(ops, queue->cmar);
    zcl_device_context_state *state = context->device_states[queue->device->index];
    if (state) {
        // The mutex is the one under which zclp_create_command_queue looks up and replaces the
        // default queue. The comparison matters: while this destroy waited for the lock, a creator
        // may have found the count at 0 and stored a newer queue, and that one must keep its
        // place.
        pthread_mutex_lock(&state->mutex);
        if (state->default_queue == queue)
            state->default_queue = nullptr;
        pthread_mutex_unlock(&state->mutex);
    }
    zcl_device_queue_destroy(queue);
    zcl_device_release(queue->device);
    // The pool belongs to the context's common context and the operations object was in use above,
    // so both references are dropped after the record is freed, the context's last.
    cmem_pool_free(queue);
    zcl_queue_ops_put();
    zcl_context_release(context);
}

// Stored in each new queue's object header, which is how the shared class code gets to the queue's
// own destroy.
static const zcl_class_ops zclp_queue_ops_table = { zclp_queue_destroy };

/* A new queue (status 0) or null with the status. An on-device queue
 * gets the device's queue storage of `size` bytes; a device has one at
 * most. */
static zcl_command_queue *zclp_queue_create(zcl_context *context, zcl_device *device,
                                            uint64_t properties, uint32_t size, uint32_t *status)
{
    cctx_context *ctx = context->cctx;
    zcl_command_queue *queue = static_cast<zcl_command_queue *>(cmem_pool_alloc(&ctx->cl.queue_pool));
    if (!queue) {
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    // Pool records are reused, so the old contents are cleared first. The fields set next must be
    // in place before create_queue runs, since that operation reads the properties and the
    // scheduling class from the record. Class 1 gives a realtime setting of 0.
    memset(queue, 0, sizeof(*queue));
    queue->obj.ops = &zclp_queue_ops_table;
    queue->obj.count = 1;
    zcl_handle_init(&queue->obj.handle, ZCL_TAG_QUEUE);
    queue->device = device;
    queue->properties = properties;
    queue->scheduling_class = 1;
    zcl_queue_ops *ops = zcl_queue_ops_current();
    queue->cmar = ops->vt->create_queue(ops, ctx, queue);
    if (!queue->cmar) {
        cmem_pool_free(queue);
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    // The pointer is stored here, but the reference behind it is taken further down, once nothing
    // can fail any more.
    queue->context = context;
    if (properties & ZCLP_QUEUE_ON_DEVICE) {
        *status = zcl_device_queue_create(queue, size);
        if (*status != ZCL_OK) {
            // At this point the queue owns its marshalling queue and its pool record and no
            // reference yet, so these two are all there is to give back.
            ops->vt->release_queue(ops, queue->cmar);
            cmem_pool_free(queue);
            return nullptr;
        }
    }
    // These three references keep the context, the operations object and the device alive as long
    // as the queue. zclp_queue_destroy drops each of them once; a fourth one added here needs its
    // counterpart there.
    zcl_context_retain(context);
    zcl_queue_ops_get();
    zcl_class_retain(&device->obj);
    *status = ZCL_OK;
    return queue;
}

// Stores the error if the caller asked for one and returns the null queue, so that each check
// below can refuse in a single return.
static cl_command_queue zclp_refused(cl_int code, cl_int *errcode_ret)
{
    if (errcode_ret)
        *errcode_ret = code;
    return nullptr;
}

// Both creation entry points end here. The arguments are checked in the order context, device,
// property list, support by the device, membership in the context, and the first failure decides
// the error code. Nothing is allocated or retained before all checks have passed, so a refusal has
// nothing to undo.
static cl_command_queue zclp_create_command_queue(cl_context context, cl_device_id device,
                                                  const cl_queue_properties *properties,
                                                  cl_int *errcode_ret)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return zclp_refused(CL_INVALID_CONTEXT, errcode_ret);
    zcl_class_object *device_obj = zcl_class_from_handle(device, ZCL_TAG_DEVICE);
    if (!device_obj)
        return zclp_refused(CL_INVALID_DEVICE, errcode_ret);
    zcl_device *d = zcl_device_from(device_obj);
    zcl_context *c = zcl_context_from(context);
    uint64_t props = 0;
    bool have_props = false, have_size = false;
    uint32_t size = 0;
    // The list is made of key and value pairs and ends at a key of 0. A null list skips the loop
    // and leaves props at 0, which asks for an in-order host queue without profiling.
    for (const cl_queue_properties *p = properties; p && p[0] != 0; p += 2) {
        if (p[0] == CL_QUEUE_PROPERTIES) {
            // A key given twice is refused even if both values agree; the same holds for the size
            // below.
            if (have_props)
                return zclp_refused(CL_INVALID_PROPERTY, errcode_ret);
            have_props = true;
            props = p[1];
            // Four flags are known, in bits 0 to 3, so 0x10 is refused here. The two checks that
            // follow tie them together: on-device needs out-of-order, and default needs on-device.
            // 0x4 alone and 0x9 are refused, while 0x5 and 0xD pass.
            if (props & ~0xFull)
                return zclp_refused(CL_INVALID_VALUE, errcode_ret);
            if ((props & ZCLP_QUEUE_ON_DEVICE) && !(props & CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE))
                return zclp_refused(CL_INVALID_VALUE, errcode_ret);
            if ((props & ZCLP_QUEUE_ON_DEVICE_DEFAULT) && !(props & ZCLP_QUEUE_ON_DEVICE))
                return zclp_refused(CL_INVALID_VALUE, errcode_ret);
        } else if (p[0] == CL_QUEUE_SIZE) {
            if (have_size)
                return zclp_refused(CL_INVALID_PROPERTY, errcode_ret);
            have_size = true;
            size = (uint32_t)p[1];
        } else {
            return zclp_refused(CL_INVALID_QUEUE_PROPERTIES, errcode_ret);
        }
    }
    // The device's host capabilities are compared for host queues alone. For example, props 0x3 on
    // a device whose host_queue_properties is 0x2 leaves bit 0 over and is refused, while 0x5
    // skips this test because it asks for an on-device queue.
    uint64_t host_bits = props & (CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE | CL_QUEUE_PROFILING_ENABLE);
    if (!(props & ZCLP_QUEUE_ON_DEVICE) && (host_bits & ~d->host_queue_properties))
        return zclp_refused(CL_INVALID_QUEUE_PROPERTIES, errcode_ret);
    // The size is judged after the loop because its pair may stand before the flags in the list.
    if (have_size && !(props & ZCLP_QUEUE_ON_DEVICE))
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    if (props & ZCLP_QUEUE_ON_DEVICE) {
        // A size above the device's maximum is refused, not reduced. Without a size the device's
        // preferred one is used.
        if (have_size && size > d->device_queue_max_size)
            return zclp_refused(CL_INVALID_VALUE, errcode_ret);
        if (!have_size)
            size = d->device_queue_preferred_size;
    }
    // The context keeps one bit per device index: a device with index 2 belongs to it if bit 0x4
    // is set in device_mask.
    if (!(c->device_mask & (1u << d->index)))
        return zclp_refused(CL_INVALID_DEVICE, errcode_ret);

    uint32_t status = ZCL_OK;
    zcl_command_queue *queue;
    if (props & ZCLP_QUEUE_ON_DEVICE_DEFAULT) {
        zcl_device_context_state *state = c->device_states[d->index];
        // The lock is held from the lookup to the store of the new queue, so two threads asking
        // for the default queue at once cannot both create one: the second finds the first one's
        // queue.
        pthread_mutex_lock(&state->mutex);
        queue = state->default_queue;
        /* A default queue whose last reference is gone is being destroyed
         * (its destroy waits for this mutex to unlink it): it is no longer
         * the default, and a new one takes its place. */
        if (queue && zcl_class_retain_live(&queue->obj, ZCL_ERR_INVALID_COMMAND_QUEUE) != ZCL_OK)
            queue = nullptr;
        // The existing queue is returned with one more reference. The flags and size of this
        // request have been checked but are not applied to it.
        if (queue) {
            pthread_mutex_unlock(&state->mutex);
            if (errcode_ret)
                *errcode_ret = CL_SUCCESS;
            return static_cast<cl_command_queue>(zcl_class_handle(&queue->obj));
        }
        queue = zclp_queue_create(c, d, props, size, &status);
        // The state holds a plain pointer without a reference; the single reference of the new
        // queue goes to the caller. That is why the destroy has to unlink it.
        if (queue)
            state->default_queue = queue;
        pthread_mutex_unlock(&state->mutex);
    } else {
        queue = zclp_queue_create(c, d, props, size, &status);
    }
    if (errcode_ret)
        *errcode_ret = zcl_status_to_cl_error(status);
    return queue ? static_cast<cl_command_queue>(zcl_class_handle(&queue->obj)) : nullptr;
}

// Turns an application handle into its queue, or null if the handle is not a queue's or the
// queue's count has dropped to 0. No reference is taken, so the result is good just as long as the
// caller's own reference lasts.
zcl_command_queue *zcl_queue_of(cl_command_queue handle)
{
    zcl_class_object *obj = zcl_class_from_handle(handle, ZCL_TAG_QUEUE);
    if (!obj || __atomic_load_n(&obj->count, __ATOMIC_ACQUIRE) == 0)
        return nullptr;
    return zcl_queue_from(obj);
}

ZUNO_EXPORT cl_command_queue CL_API_CALL clCreateCommandQueueWithProperties(
    cl_context context, cl_device_id device, const cl_queue_properties *properties,
    cl_int *errcode_ret)
{
    return zclp_create_command_queue(context, device, properties, errcode_ret);
}

ZUNO_EXPORT cl_command_queue CL_API_CALL clCreateCommandQueue(cl_context context,
                                                              cl_device_id device,
                                                              cl_command_queue_properties properties,
                                                              cl_int *errcode_ret)
{
    // The flags become a one-pair list, so they pass the same checks. With properties 0 the list
    // is key, 0, 0: the loop takes the first pair with value 0 and then stops at the closing key.
    const cl_queue_properties list[] = { CL_QUEUE_PROPERTIES, properties, 0 };
    return zclp_create_command_queue(context, device, list, errcode_ret);
}

ZUNO_EXPORT cl_int CL_API_CALL clRetainCommandQueue(cl_command_queue command_queue)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    // The count was seen above 0 a moment ago but may have dropped since, so the retain tests it
    // again and fails instead of reviving a dying queue.
    return zcl_status_to_cl_error(zcl_class_retain_live(&queue->obj, ZCL_ERR_INVALID_COMMAND_QUEUE));
}

/* The queue's commands are flushed first; a flush that fails keeps the
 * queue and its reference. */
ZUNO_EXPORT cl_int CL_API_CALL clReleaseCommandQueue(cl_command_queue command_queue)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    uint32_t status = zcl_queue_flush(queue);
    // The release is skipped when the flush failed, and the flush's status is what the application
    // gets.
    if (status == ZCL_OK)
        status = zcl_class_release_live(&queue->obj, ZCL_ERR_INVALID_COMMAND_QUEUE);
    return zcl_status_to_cl_error(status);
}

ZUNO_EXPORT cl_int CL_API_CALL clGetCommandQueueInfo(cl_command_queue command_queue,
                                                     cl_command_queue_info param_name,
                                                     size_t param_value_size, void *param_value,
                                                     size_t *param_value_size_ret)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    uint32_t status;
    switch (param_name) {
    case CL_QUEUE_CONTEXT: {
        // A context's handle is the address of the context itself, whereas devices and queues get
        // theirs from zcl_class_handle.
        cl_context context = reinterpret_cast<cl_context>(queue->context);
        status = zcl_info_copy(&context, sizeof(context), param_value_size, param_value,
                               param_value_size_ret);
        break;
    }
    case CL_QUEUE_DEVICE: {
        cl_device_id device = static_cast<cl_device_id>(zcl_class_handle(&queue->device->obj));
        status = zcl_info_copy(&device, sizeof(device), param_value_size, param_value,
                               param_value_size_ret);
        break;
    }
    case CL_QUEUE_REFERENCE_COUNT: {
        // A snapshot: other threads may retain or release the queue before the caller reads it.
        cl_uint count = __atomic_load_n(&queue->obj.count, __ATOMIC_ACQUIRE);
        status = zcl_info_copy(&count, sizeof(count), param_value_size, param_value,
                               param_value_size_ret);
        break;
    }
    case CL_QUEUE_PROPERTIES: {
        cl_command_queue_properties properties = zcl_to_cl_queue_properties(queue->properties & 0xF);
        status = zcl_info_copy(&properties, sizeof(properties), param_value_size, param_value,
                               param_value_size_ret);
        break;
    }
    case CL_QUEUE_SIZE: {
        /* Only on-device queues have a size. */
        zcl_mem *storage = static_cast<zcl_mem *>(queue->device_queue);
        if (!storage) {
            status = ZCL_ERR_INVALID_VALUE;
            break;
        }
        cl_uint size = (cl_uint)storage->size;
        status = zcl_info_copy(&size, sizeof(size), param_value_size, param_value, param_value_size_ret);
        break;
    }
    default:
        // This is already an OpenCL code and leaves directly. The cases above produce internal
        // status codes, which the last line translates.
        return CL_INVALID_VALUE;
    }
    return zcl_status_to_cl_error(status);
}

/* A new command-marshalling queue with the new properties replaces the old
 * one once the old one has finished; any failure puts everything back. */
static uint32_t zclp_queue_set_property(zcl_command_queue *queue, uint64_t properties, bool enable,
                                        cl_command_queue_properties *old_properties)
{
    // Written before anything changes, so the caller gets the old flags even if the call then does
    // nothing or fails.
    if (old_properties)
        *old_properties = zcl_to_cl_queue_properties(queue->properties);
    if (properties == 0)
        return ZCL_OK;
    uint64_t old = queue->properties;
    // The call does nothing when the flags already stand as asked. Enabling 0x3 on 0x1 goes on, as
    // one bit is missing, and gives 0x3; disabling 0x3 on 0x1 also goes on and gives 0x0;
    // disabling 0x2 on 0x1 returns at once.
    if (enable) {
        if ((old & properties) == properties)
            return ZCL_OK;
        queue->properties = old | properties;
    } else {
        if ((old & properties) == 0)
            return ZCL_OK;
        queue->properties = old & ~properties;
    }
    zcl_queue_ops *ops = zcl_queue_ops_current();
    // The new flags must be in the record by now, because create_queue takes them from there and
    // not from an argument.
    cmar_queue *fresh = ops->vt->create_queue(ops, queue->context->cctx, queue);
    if (!fresh) {
        queue->properties = old;
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    // The fresh queue is put in place before the wait, and the old one is released only after it
    // has finished without error. Until then both exist, so a failed wait can put the old queue
    // and the old flags back and drop the fresh one.
    cmar_queue *previous = queue->cmar;
    queue->cmar = fresh;
    uint32_t status = ops->vt->finish(ops, previous);
    if (status == ZCL_OK) {
        ops->vt->release_queue(ops, previous);
        return ZCL_OK;
    }
    queue->cmar = previous;
    queue->properties = old;
    ops->vt->release_queue(ops, fresh);
    return status;
}

ZUNO_EXPORT cl_int CL_API_CALL clSetCommandQueueProperty(cl_command_queue command_queue,
                                                         cl_command_queue_properties properties,
                                                         cl_bool enable,
                                                         cl_command_queue_properties *old_properties)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    // Bits outside the four known flags are an invalid value; known flags the device does not
    // offer for host queues are invalid queue properties. Both tests apply to disabling as well as
    // enabling.
    if (properties & ~0xFull)
        return CL_INVALID_VALUE;
    if (properties & ~queue->device->host_queue_properties)
        return CL_INVALID_QUEUE_PROPERTIES;
    return zcl_status_to_cl_error(zclp_queue_set_property(queue, properties, enable != 0, old_properties));
}
