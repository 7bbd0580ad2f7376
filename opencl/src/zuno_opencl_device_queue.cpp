/* On-device queues and the device-side enqueue service.
 *
 * A device of a context has at most one on-device queue. Its storage is a
 * GPU buffer: a zcl_device_command_queue header (the entry area's size,
 * the allocation position, the commit position and the host queue), then
 * the entry area, into which the library's enqueue_kernel writes one
 * zcl_device_queue_content request per launch and raises the launching
 * command's end-index word to the request's end.
 *
 * When a kernel command that may launch kernels (or was launched by one)
 * has finished its own GPU work, the service reads the requests written
 * up to the highest end index seen, creates the kernels they name from the
 * owning command's program and launches each, with a copy of its block
 * literal as argument 0 and its local sizes after it, on the on-device
 * queue as a child of the owner. A command completes, and its event with
 * it, only once its own work and all its children have completed;
 * completing the last child completes its ancestors in turn.
 *
 * Requests come from GPU memory that kernels write, so nothing in them is
 * trusted: the end index must lie inside the entry area on a request
 * boundary, the owner must be one of the device's live commands, the
 * dimensions 1 to 3, the local sizes at most 3 and the name terminated
 * within its 128 bytes. A bad request, or one whose kernel cannot be
 * created or launched, is consumed and completes its owner with
 * CL_OUT_OF_RESOURCES; the service goes on with the next. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/compiler/zuno_clcc_shared.h"
#include "opencl/src/zuno_opencl_priv.h"

namespace {

/* Launched children not yet complete, per device queue, above which
 * further requests wait in the buffer for a later completion. */
const uint32_t zclp_max_pending = 128;
/* Kernels kept per device queue, so that repeated requests for a name do
 * not create the kernel each time. */
const uint32_t zclp_cache_entries = 16;
const uint32_t zclp_header_bytes = (uint32_t)sizeof(zcl_gpu_queue_header);
const uint32_t zclp_request_bytes = (uint32_t)sizeof(zcl_gpu_queue_request);
const uint32_t zclp_name_bytes = (uint32_t)sizeof(((zcl_gpu_queue_request *)nullptr)->name);
const uint32_t zclp_context_bytes = (uint32_t)sizeof(((zcl_gpu_queue_request *)nullptr)->block_context);
/* A 64-bit process shares the library's own records. */
static_assert(sizeof(void *) != 8 || (sizeof(zcl_device_queue_content) == sizeof(zcl_gpu_queue_request) &&
                                      offsetof(zcl_device_command_queue, buffer) == sizeof(zcl_gpu_queue_header)),
              "the GPU's queue records");

struct zclp_cache_entry {
    zcl_program *program; /* no reference: the kernel holds one */
    zcl_kernel *kernel;   /* one reference; null: the entry is free */
    char name[128];
};

} // namespace

struct zcl_device_queue_state {
    pthread_mutex_t lock;
    zcl_command_queue *queue; /* the on-device queue, no reference */
    zcl_mem *buffer;          /* its storage */
    uint32_t entry_bytes;     /* size of the entry area */
    uint32_t read;            /* entry-area index up to which requests are consumed */
    uint32_t end;             /* the highest request end seen */
    uint32_t pending;         /* launched children not yet complete */
    zcl_command *owners;      /* live commands that may own requests */
    zclp_cache_entry cache[zclp_cache_entries];
};

namespace {

zcl_device_queue_state *zclp_state_of(zcl_context *context, zcl_device *device)
{
    zcl_device_context_state *state = context->device_states[device->index];
    return state ? __atomic_load_n(&state->device_queue, __ATOMIC_ACQUIRE) : nullptr;
}

zcl_mem_backing *zclp_backing(zcl_mem *mem, zcl_device *device)
{
    bool device_side = false;
    return zcl_mem_get_backing(mem, device, &device_side);
}

/* An internal buffer of the context holding `bytes`: it keeps no context
 * reference, so that the context's own objects do not keep it alive. */
zcl_mem *zclp_internal_buffer(zcl_context *context, zcl_device *device, uint64_t flags, const void *bytes,
                              uint64_t size, uint64_t copied)
{
    uint32_t status = ZCL_OK;
    zcl_mem *buffer = zcl_buffer_create(context, flags, size, nullptr, &status);
    if (!buffer)
        return nullptr;
    buffer->flags |= ZCL_MEM_INTERNAL;
    zcl_context_release(context);
    if (zcl_mem_prepare_storage(buffer, bytes, copied) != ZCL_OK) {
        zcl_mem_release(buffer);
        return nullptr;
    }
    zcl_mem_backing *backing = zclp_backing(buffer, device);
    if (!backing) {
        zcl_mem_release(buffer);
        return nullptr;
    }
    zcl_backing_sync_to_gpu(backing, 0, copied);
    return buffer;
}

void zclp_owner_link(zcl_device_queue_state *s, zcl_command *command)
{
    command->dq_prev = nullptr;
    command->dq_next = s->owners;
    if (s->owners)
        s->owners->dq_prev = command;
    s->owners = command;
}

void zclp_owner_unlink(zcl_device_queue_state *s, zcl_command *command)
{
    if (command->dq_prev)
        command->dq_prev->dq_next = command->dq_next;
    else if (s->owners == command)
        s->owners = command->dq_next;
    if (command->dq_next)
        command->dq_next->dq_prev = command->dq_prev;
    command->dq_next = command->dq_prev = nullptr;
}

zcl_command *zclp_find_owner(zcl_device_queue_state *s, uint64_t payload)
{
    for (zcl_command *c = s->owners; c; c = c->dq_next)
        if ((uint64_t)(uintptr_t)c == payload)
            return c;
    return nullptr;
}

/* The kernel a request names, from its owner's program, with one reference
 * for the caller; null when the program has none of that name. */
zcl_kernel *zclp_cached_kernel(zcl_device_queue_state *s, zcl_program *program, const char *name)
{
    for (zclp_cache_entry &e : s->cache)
        if (e.kernel && e.program == program && strncmp(e.name, name, zclp_name_bytes) == 0) {
            zcl_class_retain(&e.kernel->obj);
            return e.kernel;
        }
    zcl_kernel *kernel = nullptr;
    if (zcl_kernel_create(program, name, &kernel) != ZCL_OK)
        return nullptr;
    for (zclp_cache_entry &e : s->cache)
        if (!e.kernel) {
            zcl_class_retain(&kernel->obj);
            e.kernel = kernel;
            e.program = program;
            strncpy(e.name, name, sizeof(e.name));
            break;
        }
    return kernel;
}

/* A request's fields, checked: false for a request the service must not
 * launch. */
bool zclp_request_valid(const zcl_gpu_queue_request &r)
{
    if (r.ndrange.work_dim < 1 || r.ndrange.work_dim > 3 || r.num_locals > ZCL_MAX_LOCALS)
        return false;
    if (memchr(r.name, 0, zclp_name_bytes) == nullptr || r.name[0] == 0)
        return false;
    /* Sizes and offsets are the GPU's 64-bit words; a 32-bit process
     * launches only what its size_t holds. */
    for (uint32_t d = 0; d < r.ndrange.work_dim; ++d) {
        const uint64_t global = r.ndrange.global_work_size[d];
        const uint64_t local = r.ndrange.local_work_size[d];
        if (global == 0 || global > SIZE_MAX || r.ndrange.global_work_offset[d] > SIZE_MAX || local > global)
            return false;
    }
    for (uint32_t i = 0; i < r.num_locals; ++i)
        if (r.locals[i] == 0 || r.locals[i] > SIZE_MAX)
            return false;
    return true;
}

/* Launches one request of `owner` as its child: 0, or the status that
 * fails the owner. */
uint32_t zclp_launch(zcl_device_queue_state *s, zcl_command *owner, const zcl_gpu_queue_request &r)
{
    zcl_kernel *parent_kernel = static_cast<zcl_kernel *>(owner->kernel);
    zcl_context *context = owner->context;
    zcl_device *device = s->queue->device;
    zcl_kernel *kernel = zclp_cached_kernel(s, parent_kernel->program, r.name);
    if (!kernel)
        return ZCL_ERR_OUT_OF_RESOURCES;
    uint32_t status = ZCL_OK;
    zcl_mem *block = zclp_internal_buffer(context, device, CL_MEM_READ_ONLY, r.block_context, zclp_context_bytes,
                                          zclp_context_bytes);
    if (!block)
        status = ZCL_ERR_OUT_OF_RESOURCES;
    if (status == ZCL_OK && kernel->arg_count != 1 + r.num_locals)
        status = ZCL_ERR_OUT_OF_RESOURCES;
    if (status == ZCL_OK)
        status = zcl_kernel_set_arg(kernel, 0, sizeof(zcl_mem *), &block);
    for (uint32_t i = 0; status == ZCL_OK && i < r.num_locals; ++i)
        status = zcl_kernel_set_arg(kernel, 1 + i, (size_t)r.locals[i], nullptr);
    if (status == ZCL_OK) {
        size_t offset[3], global[3], local[3];
        bool has_local = r.ndrange.local_work_size[0] != 0;
        for (uint32_t d = 0; d < 3; ++d) {
            offset[d] = (size_t)r.ndrange.global_work_offset[d];
            global[d] = (size_t)r.ndrange.global_work_size[d];
            local[d] = (size_t)r.ndrange.local_work_size[d];
        }
        __atomic_fetch_add(&owner->outstanding, 1, __ATOMIC_ACQ_REL);
        const cl_int error = zcl_enqueue_ndrange(s->queue, kernel, r.ndrange.work_dim, offset, global,
                                                 has_local ? local : nullptr, 0, nullptr, nullptr, 0, owner);
        if (error == CL_SUCCESS) {
            __atomic_fetch_add(&s->pending, 1, __ATOMIC_ACQ_REL);
        } else {
            __atomic_fetch_sub(&owner->outstanding, 1, __ATOMIC_ACQ_REL);
            status = ZCL_ERR_OUT_OF_RESOURCES;
        }
    }
    if (block)
        zcl_mem_release(block);
    zcl_class_release(&kernel->obj);
    return status;
}

/* Whether an unconsumed request names `command` as its owner. */
bool zclp_owns_waiting_request(zcl_device_queue_state *s, const uint8_t *storage, zcl_command *command)
{
    for (uint32_t at = s->read; at < s->end; at += zclp_request_bytes) {
        uint64_t owner = 0;
        memcpy(&owner, storage + zclp_header_bytes + at + offsetof(zcl_gpu_queue_request, owner_payload),
               sizeof(owner));
        if (owner == (uint64_t)(uintptr_t)command)
            return true;
    }
    return false;
}

/* Consumes the requests from the read index while fewer than the limit of
 * children are pending; under the state's lock. */
void zclp_consume(zcl_device_queue_state *s, uint8_t *storage)
{
    while (s->read != s->end && __atomic_load_n(&s->pending, __ATOMIC_ACQUIRE) < zclp_max_pending) {
        zcl_gpu_queue_request r;
        memcpy(&r, storage + zclp_header_bytes + s->read, sizeof(r));
        s->read += zclp_request_bytes;
        zcl_command *owner = zclp_find_owner(s, r.owner_payload);
        if (!owner)
            continue; /* no live command wrote it: nothing to fail */
        const uint32_t status = zclp_request_valid(r) ? zclp_launch(s, owner, r) : (uint32_t)ZCL_ERR_OUT_OF_RESOURCES;
        if (status != ZCL_OK)
            owner->dq_status = CL_OUT_OF_RESOURCES;
    }
}

/* The command's own event receives its final status (kernel commands that
 * may launch kernels hand the application a linked event), then the
 * command goes. */
void zclp_finish_command(zcl_command *command)
{
    /* The on-device queue is let go of before the application can see the
     * completion: a queue it has released goes with its last kernel, and a
     * kernel enqueued after the wait no longer finds it. Whatever still
     * reads the service state (the parent, held owners) holds a reference
     * of its own. */
    zcl_command_queue *device_queue = command->dq_queue;
    command->dq_queue = nullptr;
    if (device_queue)
        zcl_class_release(&device_queue->obj);
    zcl_event *event = command->event;
    if (event && event->linked) {
        zcl_queue_ops *ops = zcl_queue_ops_current();
        ops->vt->set_user_status(ops, event->linked, command->dq_status < 0 ? command->dq_status : CL_COMPLETE);
    }
    zcl_command_destroy(command);
}

} // namespace

/* The state is made whole first and then installed by compare-and-swap:
 * the default-queue path calls this under the per-device mutex. */
uint32_t zcl_device_queue_create(zcl_command_queue *queue, uint32_t size)
{
    zcl_context *context = queue->context;
    zcl_device *device = queue->device;
    zcl_device_context_state *state = context->device_states[device->index];
    if (!state || size < zclp_header_bytes + zclp_request_bytes ||
        __atomic_load_n(&state->device_queue, __ATOMIC_ACQUIRE))
        return ZCL_ERR_OUT_OF_RESOURCES;
    zcl_device_queue_state *s = static_cast<zcl_device_queue_state *>(
        cmem_heap_alloc(&context->cctx->cl.heap, sizeof(zcl_device_queue_state)));
    if (!s)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    memset(s, 0, sizeof(*s));
    /* Recursive: a child that may launch kernels is listed as an owner
     * while the service that launches it holds the lock. */
    pthread_mutexattr_t recursive;
    pthread_mutexattr_init(&recursive);
    pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
    const int made = pthread_mutex_init(&s->lock, &recursive);
    pthread_mutexattr_destroy(&recursive);
    if (made != 0) {
        cmem_heap_free(s);
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    zcl_gpu_queue_header header;
    memset(&header, 0, sizeof(header));
    header.size = size - zclp_header_bytes;
    header.queue = (uint64_t)(uintptr_t)queue;
    s->buffer = zclp_internal_buffer(context, device, CL_MEM_READ_WRITE, &header, size, zclp_header_bytes);
    s->queue = queue;
    s->entry_bytes = size - zclp_header_bytes;
    zcl_device_queue_state *expected = nullptr;
    if (!s->buffer || !__atomic_compare_exchange_n(&state->device_queue, &expected, s, false, __ATOMIC_ACQ_REL,
                                                   __ATOMIC_ACQUIRE)) {
        if (s->buffer)
            zcl_mem_release(s->buffer);
        pthread_mutex_destroy(&s->lock);
        cmem_heap_free(s);
        return ZCL_ERR_OUT_OF_RESOURCES;
    }
    queue->device_queue = s->buffer;
    return ZCL_OK;
}

void zcl_device_queue_destroy(zcl_command_queue *queue)
{
    zcl_device_context_state *state = queue->context->device_states[queue->device->index];
    if (!state || !queue->device_queue)
        return;
    zcl_device_queue_state *s = __atomic_load_n(&state->device_queue, __ATOMIC_ACQUIRE);
    if (!s || s->queue != queue ||
        !__atomic_compare_exchange_n(&state->device_queue, &s, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        s = nullptr;
    queue->device_queue = nullptr;
    if (!s)
        return;
    /* Commands hold queue references: none of this queue's children is
     * left, and no owner is either. */
    for (zclp_cache_entry &e : s->cache)
        if (e.kernel)
            zcl_class_release(&e.kernel->obj);
    zcl_mem_release(s->buffer);
    pthread_mutex_destroy(&s->lock);
    cmem_heap_free(s);
}

uint64_t zcl_device_queue_default_address(zcl_context *context, zcl_device *device)
{
    zcl_device_context_state *state = context->device_states[device->index];
    if (!state)
        return 0;
    pthread_mutex_lock(&state->mutex);
    zcl_device_queue_state *s = state->device_queue;
    uint64_t address = 0;
    if (s && state->default_queue == s->queue) {
        zcl_mem_backing *backing = zclp_backing(s->buffer, device);
        address = backing ? backing->ops->gpu_address(backing) : 0;
    }
    pthread_mutex_unlock(&state->mutex);
    return address;
}

uint64_t zcl_device_enqueue_prepare(zcl_command_queue *queue, zcl_command *command, uint32_t *status)
{
    zcl_device_queue_state *s = zclp_state_of(queue->context, queue->device);
    const uint32_t zero = 0;
    zcl_mem *counter = zclp_internal_buffer(queue->context, queue->device, CL_MEM_READ_WRITE, &zero, sizeof(zero),
                                            sizeof(zero));
    zcl_mem_backing *backing = counter ? zclp_backing(counter, queue->device) : nullptr;
    const uint64_t address = backing ? backing->ops->gpu_address(backing) : 0;
    if (!address) {
        if (counter)
            zcl_mem_release(counter);
        *status = ZCL_ERR_OUT_OF_RESOURCES;
        return 0;
    }
    command->dq_counter = counter;
    const zcl_mem_usage usage = zcl_mem_usage_range(counter, 0, sizeof(zero), ZCL_SYNC_NONE, ZCL_SYNC_NONE);
    zcl_command_add_usage(command, &usage);
    /* Listed before the GPU can run it: a request names only a listed
     * command. */
    if (s) {
        zcl_class_retain(&s->queue->obj);
        command->dq_queue = s->queue;
        pthread_mutex_lock(&s->lock);
        zclp_owner_link(s, command);
        pthread_mutex_unlock(&s->lock);
    }
    *status = ZCL_OK;
    return address;
}

void zcl_device_enqueue_forget(zcl_command_queue *queue, zcl_command *command)
{
    zcl_device_queue_state *s = zclp_state_of(queue->context, queue->device);
    if (!s)
        return;
    pthread_mutex_lock(&s->lock);
    zclp_owner_unlink(s, command);
    pthread_mutex_unlock(&s->lock);
}

/* Drops one count of `c`; at zero it completes unless one of its requests
 * still waits in the buffer (it is then held until a later completion has
 * launched them), and its parent loses a count in turn. */
static void zclp_release(zcl_device_queue_state *s, zcl_command *c)
{
    while (__atomic_sub_fetch(&c->outstanding, 1, __ATOMIC_ACQ_REL) == 0) {
        if (s) {
            pthread_mutex_lock(&s->lock);
            zcl_mem_backing *backing = zclp_backing(s->buffer, s->queue->device);
            const uint8_t *storage =
                backing ? static_cast<const uint8_t *>(backing->ops->cpu_address(backing)) : nullptr;
            const bool waits = storage && zclp_owns_waiting_request(s, storage, c);
            if (waits) {
                c->dq_held = 1;
                __atomic_fetch_add(&c->outstanding, 1, __ATOMIC_ACQ_REL);
            } else {
                zclp_owner_unlink(s, c);
            }
            pthread_mutex_unlock(&s->lock);
            if (waits)
                return;
        }
        zcl_command *parent = c->parent;
        if (parent && c->dq_status < 0 && parent->dq_status >= 0)
            parent->dq_status = c->dq_status;
        zclp_finish_command(c);
        if (!parent)
            return;
        c = parent;
    }
}

void zcl_device_enqueue_service(zcl_command *k)
{
    zcl_device_queue_state *s = zclp_state_of(k->context, k->queue->device);
    zcl_command *held[16];
    uint32_t released = 0;
    if (s) {
        if (k->parent)
            __atomic_fetch_sub(&s->pending, 1, __ATOMIC_ACQ_REL);
        pthread_mutex_lock(&s->lock);
        zcl_mem_backing *backing = zclp_backing(s->buffer, s->queue->device);
        uint8_t *storage = backing ? static_cast<uint8_t *>(backing->ops->cpu_address(backing)) : nullptr;
        if (k->dq_counter) {
            zcl_mem_backing *word = zclp_backing(k->dq_counter, s->queue->device);
            const uint32_t *cpu = word ? static_cast<const uint32_t *>(word->ops->cpu_address(word)) : nullptr;
            uint32_t end = 0;
            if (cpu) {
                zcl_backing_sync_to_cpu(word, 0, sizeof(end));
                end = __atomic_load_n(cpu, __ATOMIC_ACQUIRE);
            }
            /* An end outside the entry area or off a request boundary
             * was not written by the library: the command fails, and
             * nothing is read from it. */
            if (end > s->entry_bytes || end % zclp_request_bytes != 0 || !storage)
                k->dq_status = CL_OUT_OF_RESOURCES;
            else if (end > s->end)
                s->end = end;
        }
        if (storage && s->end > s->read) {
            zcl_backing_sync_to_cpu(backing, zclp_header_bytes + s->read, s->end - s->read);
            zclp_consume(s, storage);
        }
        /* Held owners whose last waiting request is now launched (or
         * refused) are released below, a few per completion. */
        for (zcl_command *c = s->owners; c && released < 16; c = c->dq_next)
            if (c->dq_held && !(storage && zclp_owns_waiting_request(s, storage, c))) {
                c->dq_held = 0;
                held[released++] = c;
            }
        pthread_mutex_unlock(&s->lock);
        zcl_queue_ops *ops = zcl_queue_ops_current();
        ops->vt->flush(ops, s->queue->cmar);
    }
    zclp_release(s, k);
    for (uint32_t i = 0; i < released; ++i)
        zclp_release(s, held[i]);
}
