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
 * CL_OUT_OF_RESOURCES; the service goes on with the next.
 *
 * Device events (clk_event_t) live in the device's event buffer. Kernels
 * make, retain, release and set them; the runtime only completes the
 * events of the launches and markers it runs, writing their status and
 * profiling figures, and reads the status of the events a request waits
 * for. A request with a wait list or an event of its own is followed by
 * an events record; one whose events have not completed waits on the
 * host, and runs once they have. The runtime never frees an event: the
 * library frees one released while complete, so an event the runtime
 * still has to complete cannot be taken for another. A wait whose event
 * was freed and made again (its generation differs) has completed. */
#include <string.h>
#include <time.h>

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

/* A request whose wait list has not completed, copied out of the queue;
 * it holds one count of its owner. */
struct zclp_deferred {
    zcl_gpu_queue_request request;
    zcl_gpu_request_events events;
    zcl_command *owner;
    zclp_deferred *next;
};

/* A wait list's state; BAD: an entry names no event (the request was not
 * written by the library). */
enum zclp_wait { ZCLP_WAIT_DONE, ZCLP_WAIT_PENDING, ZCLP_WAIT_FAILED, ZCLP_WAIT_BAD };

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
    zclp_deferred *deferred;  /* requests waiting for their events, oldest first */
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

/* The device event at GPU address `address` of the device's event
 * buffer, read back from the GPU: its CPU view, its backing and its
 * offset; null when the address is not an event's (it came from GPU
 * memory). */
zcl_gpu_device_event *zclp_event_at(zcl_device_queue_state *s, uint64_t address, zcl_mem_backing **backing_out,
                                    uint64_t *offset_out)
{
    zcl_device *device = s->queue->device;
    zcl_device_context_state *state = s->queue->context->device_states[device->index];
    zcl_mem *buffer = state ? __atomic_load_n(&state->event_buffer, __ATOMIC_ACQUIRE) : nullptr;
    zcl_mem_backing *backing = buffer ? zclp_backing(buffer, device) : nullptr;
    uint8_t *cpu = backing ? static_cast<uint8_t *>(backing->ops->cpu_address(backing)) : nullptr;
    if (!cpu)
        return nullptr;
    const uint64_t first = backing->ops->gpu_address(backing) + sizeof(zcl_gpu_event_header);
    if (address < first || address - first >= ZCL_GPU_EVENT_AREA || (address - first) % sizeof(zcl_gpu_device_event))
        return nullptr;
    const uint64_t offset = address - first + sizeof(zcl_gpu_event_header);
    zcl_backing_sync_to_cpu(backing, offset, sizeof(zcl_gpu_device_event));
    *backing_out = backing;
    *offset_out = offset;
    return reinterpret_cast<zcl_gpu_device_event *>(cpu + offset);
}

/* Whether the events a request waits for have all completed, one has
 * failed (or is no event), or one is still to complete. */
zclp_wait zclp_wait_state(zcl_device_queue_state *s, const zcl_gpu_request_events &events)
{
    zclp_wait result = ZCLP_WAIT_DONE;
    for (uint32_t i = 0; i < events.wait_count; ++i) {
        zcl_mem_backing *backing = nullptr;
        uint64_t offset = 0;
        const zcl_gpu_device_event *e = zclp_event_at(s, events.wait[i].event, &backing, &offset);
        if (!e)
            return ZCLP_WAIT_BAD;
        if (__atomic_load_n(&e->generation, __ATOMIC_ACQUIRE) != events.wait[i].generation)
            continue; /* completed, freed and made again */
        const int32_t status = __atomic_load_n(&e->status, __ATOMIC_ACQUIRE);
        if (status < 0)
            result = ZCLP_WAIT_FAILED;
        else if (status > 0 && result == ZCLP_WAIT_DONE)
            result = ZCLP_WAIT_PENDING;
    }
    return result;
}

/* Writes the two profiling figures to `destination`, a GPU address inside
 * one of the buffers `c` or one of its ancestors uses (kernels name their
 * destination by a pointer into their own arguments' memory); false when
 * none holds all 16 bytes. */
bool zclp_write_profiling(zcl_device *device, zcl_command *c, uint64_t destination, const uint64_t figures[2])
{
    for (; c; c = c->parent) {
        zcl_mem_usage_list *list = c->usages;
        const uint32_t count = list ? list->front_count + list->back_count : 0;
        for (uint32_t i = 0; i < count; ++i) {
            const zcl_mem_usage &u = i < list->front_count ? list->entries[i] : list->back[i - list->front_count];
            zcl_mem_backing *backing = u.backing ? u.backing : u.object ? zclp_backing(u.object, device) : nullptr;
            if (!backing || u.rows != 1 || u.slices != 1)
                continue;
            const uint64_t base = backing->ops->gpu_address(backing) + u.offset;
            uint8_t *cpu = static_cast<uint8_t *>(backing->ops->cpu_address(backing));
            if (!cpu || destination < base || destination - base > u.row_bytes ||
                u.row_bytes - (destination - base) < 2 * sizeof(uint64_t))
                continue;
            const uint64_t at = u.offset + (destination - base);
            memcpy(cpu + at, figures, 2 * sizeof(uint64_t));
            zcl_backing_sync_to_gpu(backing, at, 2 * sizeof(uint64_t));
            return true;
        }
    }
    return false;
}

/* Completes the device event of a launch or marker with `status` and its
 * figures; `reach` is the command whose memory a profiling destination
 * may lie in. An event that is no longer the one named is left alone. */
void zclp_complete_event(zcl_device_queue_state *s, uint64_t address, uint32_t generation, int32_t status,
                         uint64_t exec_ns, uint64_t total_ns, zcl_command *reach)
{
    zcl_mem_backing *backing = nullptr;
    uint64_t offset = 0;
    zcl_gpu_device_event *e = address ? zclp_event_at(s, address, &backing, &offset) : nullptr;
    if (!e || __atomic_load_n(&e->generation, __ATOMIC_ACQUIRE) != generation || e->kind == ZCL_GPU_EVENT_USER)
        return;
    e->exec_time = exec_ns;
    e->total_time = total_ns;
    __atomic_store_n(&e->status, status, __ATOMIC_RELEASE);
    zcl_backing_sync_to_gpu(backing, offset, sizeof(*e));
    /* A kernel that asked for the figures before the completion named
     * where they go; one asking later reads them from the event. */
    const uint64_t destination = __atomic_load_n(&e->profiling, __ATOMIC_ACQUIRE);
    const uint64_t figures[2] = { exec_ns, total_ns };
    if (destination && status == CL_COMPLETE && !zclp_write_profiling(s->queue->device, reach, destination, figures))
        zcl_context_log(&s->queue->context->notifier, ZCL_LOG_ERROR, "kernel",
                        "The profiling information of a device event could not be written: its destination "
                        "lies in no buffer of the kernels that launched it");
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
uint32_t zclp_launch(zcl_device_queue_state *s, zcl_command *owner, const zcl_gpu_queue_request &r,
                     const zcl_child_event *child_event)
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
                                                 has_local ? local : nullptr, 0, nullptr, nullptr, 0, owner,
                                                 child_event);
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
bool zclp_followed_by_events(uint32_t magic)
{
    return magic == ZCL_GPU_REQUEST_EVENTS || magic == ZCL_GPU_REQUEST_MARKER;
}

bool zclp_owns_waiting_request(zcl_device_queue_state *s, const uint8_t *storage, zcl_command *command)
{
    for (uint32_t at = s->read; at < s->end; at += zclp_request_bytes) {
        const uint8_t *record = storage + zclp_header_bytes + at;
        uint64_t owner = 0;
        uint32_t magic = 0;
        memcpy(&owner, record + offsetof(zcl_gpu_queue_request, owner_payload), sizeof(owner));
        memcpy(&magic, record + offsetof(zcl_gpu_queue_request, magic), sizeof(magic));
        if (owner == (uint64_t)(uintptr_t)command)
            return true;
        if (zclp_followed_by_events(magic))
            at += zclp_request_bytes; /* its events record */
    }
    return false;
}

/* Runs one request whose events record (when it has one) is `events`:
 * launches it, or completes a marker, when its wait list has completed;
 * copies it aside, holding one count of its owner, while the list has
 * not. Under the state's lock. */
void zclp_dispatch(zcl_device_queue_state *s, zcl_command *owner, const zcl_gpu_queue_request &r,
                   const zcl_gpu_request_events *events)
{
    if (!events) {
        const uint32_t status =
            zclp_request_valid(r) ? zclp_launch(s, owner, r, nullptr) : (uint32_t)ZCL_ERR_OUT_OF_RESOURCES;
        if (status != ZCL_OK)
            owner->dq_status = CL_OUT_OF_RESOURCES;
        return;
    }
    const zclp_wait wait = zclp_wait_state(s, *events);
    if (wait == ZCLP_WAIT_PENDING) {
        zclp_deferred *d = static_cast<zclp_deferred *>(
            cmem_heap_alloc(&s->queue->context->cctx->cl.heap, sizeof(zclp_deferred)));
        if (d) {
            d->request = r;
            d->events = *events;
            d->owner = owner;
            d->next = nullptr;
            zclp_deferred **tail = &s->deferred;
            while (*tail)
                tail = &(*tail)->next;
            *tail = d;
            __atomic_fetch_add(&owner->outstanding, 1, __ATOMIC_ACQ_REL);
            return;
        }
    }
    int32_t event_status = CL_COMPLETE;
    if (wait == ZCLP_WAIT_BAD) {
        event_status = CL_OUT_OF_RESOURCES;
        owner->dq_status = CL_OUT_OF_RESOURCES;
    } else if (wait == ZCLP_WAIT_FAILED) {
        event_status = CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST;
    } else if (wait == ZCLP_WAIT_PENDING) {
        event_status = CL_OUT_OF_HOST_MEMORY;
        owner->dq_status = CL_OUT_OF_RESOURCES;
    } else if (r.magic != ZCL_GPU_REQUEST_MARKER) {
        const zcl_child_event child = { events->event, events->generation };
        const uint32_t status = zclp_request_valid(r)
                                    ? zclp_launch(s, owner, r, events->event ? &child : nullptr)
                                    : (uint32_t)ZCL_ERR_OUT_OF_RESOURCES;
        if (status == ZCL_OK)
            return; /* the child completes the event */
        owner->dq_status = CL_OUT_OF_RESOURCES;
        event_status = CL_OUT_OF_RESOURCES;
    }
    zclp_complete_event(s, events->event, events->generation, event_status, 0, 0, owner);
}

/* Whether nothing that runs on the device for this queue can still end a
 * wait: no child pending, no request unread and every owner's own work
 * finished. */
bool zclp_quiescent(zcl_device_queue_state *s)
{
    if (__atomic_load_n(&s->pending, __ATOMIC_ACQUIRE) != 0 || s->read != s->end)
        return false;
    for (zcl_command *c = s->owners; c; c = c->dq_next)
        if (!c->dq_ran)
            return false;
    return true;
}

/* Runs the set-aside requests whose waits have ended (a wait nothing can
 * end any more fails); fills `owners` with the owners whose counts they
 * held, for the caller to release outside the lock. Under the lock. */
uint32_t zclp_retry_deferred(zcl_device_queue_state *s, zcl_command **owners, uint32_t room)
{
    uint32_t n = 0;
    zclp_deferred **link = &s->deferred;
    while (*link && n < room && __atomic_load_n(&s->pending, __ATOMIC_ACQUIRE) < zclp_max_pending) {
        zclp_deferred *d = *link;
        if (zclp_wait_state(s, d->events) == ZCLP_WAIT_PENDING) {
            link = &d->next;
            continue;
        }
        *link = d->next;
        zclp_dispatch(s, d->owner, d->request, &d->events);
        owners[n++] = d->owner;
        cmem_heap_free(d);
    }
    if (n != 0 || !zclp_quiescent(s))
        return n;
    /* Nothing left on the device can complete what the rest wait for:
     * they fail, and so do their owners, rather than never completing. */
    while (s->deferred && n < room) {
        zclp_deferred *d = s->deferred;
        s->deferred = d->next;
        d->owner->dq_status = CL_OUT_OF_RESOURCES;
        zclp_complete_event(s, d->events.event, d->events.generation, CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST,
                            0, 0, d->owner);
        owners[n++] = d->owner;
        cmem_heap_free(d);
    }
    return n;
}

/* Consumes the requests from the read index while fewer than the limit of
 * children are pending; under the state's lock. */
void zclp_consume(zcl_device_queue_state *s, uint8_t *storage)
{
    while (s->read != s->end && __atomic_load_n(&s->pending, __ATOMIC_ACQUIRE) < zclp_max_pending) {
        zcl_gpu_queue_request r;
        memcpy(&r, storage + zclp_header_bytes + s->read, sizeof(r));
        s->read += zclp_request_bytes;
        /* The events record comes in the same raise of the end index; one
         * that is not there, or not one, fails the owner. */
        zcl_gpu_request_events events;
        bool events_valid = true;
        const bool with_events = zclp_followed_by_events(r.magic);
        if (with_events) {
            events_valid = s->end - s->read >= zclp_request_bytes;
            if (events_valid) {
                memcpy(&events, storage + zclp_header_bytes + s->read, sizeof(events));
                s->read += zclp_request_bytes;
                events_valid = events.magic == ZCL_GPU_EVENTS_MAGIC && events.wait_count <= ZCL_GPU_MAX_WAIT;
            }
        }
        zcl_command *owner = zclp_find_owner(s, r.owner_payload);
        if (!owner)
            continue; /* no live command wrote it: nothing to fail */
        if (!events_valid)
            owner->dq_status = CL_OUT_OF_RESOURCES;
        else
            zclp_dispatch(s, owner, r, with_events ? &events : nullptr);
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
    while (s->deferred) {
        zclp_deferred *d = s->deferred;
        s->deferred = d->next;
        cmem_heap_free(d);
    }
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

/* Once nothing can write into the queue or still has to be read from it
 * (no command that may launch is live, nothing waits, no child is
 * pending) its room is used again from the start: a queue serves any
 * number of launches over its life, not only what its size holds once.
 * The kernel cache is emptied then too, into `dropped` (for the caller
 * to release outside the lock): a cached kernel holds its program, which
 * would otherwise live as long as the queue, however long ago the
 * application let go of it.
 * Done under the lock as the last command that may launch goes, before
 * its completion is seen. */
static void zclp_rewind(zcl_device_queue_state *s, zcl_kernel **dropped)
{
    if (s->owners || s->deferred || __atomic_load_n(&s->pending, __ATOMIC_ACQUIRE) != 0 || s->read != s->end ||
        s->end == 0)
        return;
    zcl_mem_backing *backing = zclp_backing(s->buffer, s->queue->device);
    uint8_t *cpu = backing ? static_cast<uint8_t *>(backing->ops->cpu_address(backing)) : nullptr;
    if (!cpu)
        return;
    const uint32_t zero = 0;
    memcpy(cpu + offsetof(zcl_gpu_queue_header, alloc), &zero, sizeof(zero));
    memcpy(cpu + offsetof(zcl_gpu_queue_header, commit), &zero, sizeof(zero));
    zcl_backing_sync_to_gpu(backing, 0, zclp_header_bytes);
    s->read = s->end = 0;
    for (uint32_t i = 0; i < zclp_cache_entries; ++i) {
        dropped[i] = s->cache[i].kernel;
        s->cache[i].kernel = nullptr;
        s->cache[i].program = nullptr;
    }
}

/* Drops one count of `c`; at zero it completes unless one of its requests
 * still waits in the buffer (it is then held until a later completion has
 * launched them), and its parent loses a count in turn. */
static void zclp_release(zcl_device_queue_state *s, zcl_command *c)
{
    while (__atomic_sub_fetch(&c->outstanding, 1, __ATOMIC_ACQ_REL) == 0) {
        if (s) {
            zcl_kernel *dropped[zclp_cache_entries] = {};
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
                zclp_rewind(s, dropped);
            }
            pthread_mutex_unlock(&s->lock);
            for (zcl_kernel *kernel : dropped)
                if (kernel)
                    zcl_class_release(&kernel->obj);
            if (waits)
                return;
        }
        zcl_command *parent = c->parent;
        if (parent && c->dq_status < 0 && parent->dq_status >= 0)
            parent->dq_status = c->dq_status;
        if (s && c->dq_event)
            zclp_complete_event(s, c->dq_event, c->dq_event_generation, c->dq_status < 0 ? c->dq_status : CL_COMPLETE,
                                c->dq_exec_ns, zcl_device_event_clock() - c->dq_start_ns, c);
        zclp_finish_command(c);
        if (!parent)
            return;
        c = parent;
    }
}

/* Runs the set-aside requests whose waits have ended, releasing their
 * owners' counts, until none is left to run. */
static void zclp_settle(zcl_device_queue_state *s)
{
    for (;;) {
        zcl_command *owners[16];
        pthread_mutex_lock(&s->lock);
        const uint32_t n = s->deferred ? zclp_retry_deferred(s, owners, 16) : 0;
        pthread_mutex_unlock(&s->lock);
        if (n == 0)
            return;
        zcl_queue_ops *ops = zcl_queue_ops_current();
        ops->vt->flush(ops, s->queue->cmar);
        for (uint32_t i = 0; i < n; ++i)
            zclp_release(s, owners[i]);
    }
}

void zcl_device_enqueue_service(zcl_command *k)
{
    zcl_device_queue_state *s = zclp_state_of(k->context, k->queue->device);
    zcl_command *held[16];
    uint32_t released = 0;
    k->dq_ran = 1;
    if (k->dq_event)
        k->dq_exec_ns = zcl_device_event_clock() - k->dq_start_ns;
    /* The queue outlives this completion, whatever it completes. */
    zcl_command_queue *device_queue = s ? s->queue : nullptr;
    if (device_queue)
        zcl_class_retain(&device_queue->obj);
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
    if (device_queue) {
        zclp_settle(s);
        zcl_class_release(&device_queue->obj);
    }
}

uint64_t zcl_device_event_clock(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

/* Made at the first kernel that uses device events, not with the context:
 * most contexts never need its 2 MiB. */
zcl_mem *zcl_event_buffer_get(zcl_context *context, zcl_device *device)
{
    zcl_device_context_state *state = context->device_states[device->index];
    if (!state)
        return nullptr;
    zcl_mem *installed = __atomic_load_n(&state->event_buffer, __ATOMIC_ACQUIRE);
    if (installed)
        return installed;
    /* The header, the events, then the device's figures. */
    const uint64_t size = sizeof(zcl_gpu_event_header) + ZCL_GPU_EVENT_AREA + sizeof(zcl_gpu_device_figures);
    zcl_mem *buffer = zclp_internal_buffer(context, device, CL_MEM_READ_WRITE, nullptr, size, 0);
    zcl_mem_backing *backing = buffer ? zclp_backing(buffer, device) : nullptr;
    uint8_t *cpu = backing ? static_cast<uint8_t *>(backing->ops->cpu_address(backing)) : nullptr;
    if (!cpu) {
        if (buffer)
            zcl_mem_release(buffer);
        return nullptr;
    }
    const uint64_t a = backing->ops->gpu_address(backing);
    zcl_gpu_event_header header;
    header.free_list = 0;
    header.first_event = a + sizeof(header);
    header.last_event = header.first_event + ZCL_GPU_EVENT_AREA;
    header.next_unused = header.first_event;
    memcpy(cpu, &header, sizeof(header));
    zcl_gpu_device_figures figures;
    memset(&figures, 0, sizeof(figures));
    figures.max_work_group_size = zcl_device_ops_of(device)->max_work_group_size(device, context->cctx);
    figures.preferred_multiple = ZCL_PREFERRED_WORK_GROUP_MULTIPLE;
    memcpy(cpu + sizeof(header) + ZCL_GPU_EVENT_AREA, &figures, sizeof(figures));
    zcl_backing_sync_to_gpu(backing, 0, sizeof(header));
    zcl_backing_sync_to_gpu(backing, sizeof(header) + ZCL_GPU_EVENT_AREA, sizeof(figures));
    zcl_mem *expected = nullptr;
    if (__atomic_compare_exchange_n(&state->event_buffer, &expected, buffer, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return buffer;
    zcl_mem_release(buffer);
    return expected;
}

void zcl_event_buffer_release(zcl_device_context_state *state)
{
    zcl_mem *buffer = __atomic_exchange_n(&state->event_buffer, nullptr, __ATOMIC_ACQ_REL);
    if (buffer)
        zcl_mem_release(buffer);
}
