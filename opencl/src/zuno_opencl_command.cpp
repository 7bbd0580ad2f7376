/* Command records: the memory ranges a command touches and the objects it
 * keeps alive, their cache maintenance around host work, submission with
 * the command's event, completion and the host-command enqueue. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

/* ---- Records ---- */

uint32_t zcl_command_create(zcl_context *context, void *kernel, uint32_t usages, zcl_command **out)
{
    cmem_linear *linear = &context->cctx->cl.linear;
    // The command, its usage list and the entries are taken from the linear allocator under this
    // chunk. None of them is freed alone; releasing the chunk ends them together.
    cmem_linear_chunk *chunk = cmem_linear_chunk_begin(linear);
    if (!chunk)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    zcl_command *command = static_cast<zcl_command *>(cmem_linear_alloc(linear, sizeof(zcl_command)));
    zcl_mem_usage_list *list = nullptr;
    if (command && usages > 0) {
        list = static_cast<zcl_mem_usage_list *>(cmem_linear_alloc(linear, sizeof(*list)));
        zcl_mem_usage *entries = list ? static_cast<zcl_mem_usage *>(
                                            cmem_linear_alloc(linear, usages * sizeof(zcl_mem_usage)))
                                      : nullptr;
        if (entries) {
            memset(list, 0, sizeof(*list));
            list->entries = entries;
            list->capacity = usages;
            // Entries fill from both ends of one array: front_count grows upwards and back moves
            // down from one past the end. One capacity thus serves any split between the two
            // groups.
            list->back = entries + usages;
        } else {
            list = nullptr;
            // Clearing command as well sends a failed list down the same exit as a failed command.
            command = nullptr;
        }
    }
    if (!command) {
        cmem_linear_chunk_release(chunk);
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    memset(command, 0, sizeof(*command));
    command->context = context;
    command->kernel = kernel;
    command->chunk = chunk;
    // Null when usages is 0, so zcl_command_add_usage must not be called on such a command.
    command->usages = list;
    *out = command;
    return ZCL_OK;
}

// Valid memory objects, and entries with neither object nor reference, go to the front; bare
// references go to the back. There is no capacity check: a caller may add at most the number given
// at creation. With capacity 3, one object and two references, the object sits at index 0 and the
// references at 2, then 1.
void zcl_command_add_usage(zcl_command *command, const zcl_mem_usage *usage)
{
    zcl_mem_usage_list *list = command->usages;
    bool front = usage->object ? zcl_header_valid(usage->object, ZCL_TAG_MEM) : !usage->reference;
    if (front) {
        list->entries[list->front_count++] = *usage;
    } else {
        *--list->back = *usage;
        list->back_count++;
    }
}

// Drops what zcl_command_acquire_usages took for one entry. An entry with an object does not touch
// its reference, in both directions.
static void zclp_usage_put(zcl_mem_usage *u)
{
    if (u->object)
        zcl_mem_release(u->object);
    else if (u->reference)
        cutils_refcount_release(u->reference);
}

// Takes a reference on everything the command touches, all or nothing: 1 means that all are held,
// 0 that none is. Adding entries must be finished by then, since a later one would be released
// without having been retained.
uint32_t zcl_command_acquire_usages(zcl_command *command)
{
    zcl_mem_usage_list *list = command->usages;
    if (!list)
        return 1;
    uint32_t total = list->front_count + list->back_count;
    for (uint32_t i = 0; i < total; ++i) {
        // One running index covers both groups. With two front entries and one back entry, i = 2
        // reads back[0].
        zcl_mem_usage *u = i < list->front_count ? &list->entries[i] : &list->back[i - list->front_count];
        bool alive = true;
        if (u->object)
            alive = zcl_mem_retain(u->object) == ZCL_OK;
        else if (u->reference)
            cutils_refcount_retain(u->reference);
        if (!alive) {
            // The post-decrement skips the entry that failed, which holds nothing. A failure at i
            // = 2 puts back 1 and then 0.
            while (i-- > 0)
                zclp_usage_put(i < list->front_count ? &list->entries[i]
                                                     : &list->back[i - list->front_count]);
            return 0;
        }
    }
    return 1;
}

void zcl_command_release_usages(zcl_command *command)
{
    zcl_mem_usage_list *list = command->usages;
    if (!list)
        return;
    for (uint32_t i = 0; i < list->front_count; ++i)
        zclp_usage_put(&list->entries[i]);
    for (uint32_t i = 0; i < list->back_count; ++i)
        zclp_usage_put(&list->back[i]);
}

/* The chunk goes last: the command lives in it. */
static void zclp_command_free(zcl_command *command)
{
    // Read before the chunk is released, because command is no longer readable afterwards.
    zcl_event *event = command->event;
    cmem_linear_chunk_release(command->chunk);
    if (event)
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
}

// The full ending of a command whose usages were acquired. The finish hook runs first, while the
// memory objects are still held and the command is intact. A command whose acquisition failed goes
// to zclp_command_free instead.
void zcl_command_destroy(zcl_command *command)
{
    if (command->finish)
        command->finish(command);
    zcl_command_release_usages(command);
    if (command->dq_counter)
        zcl_mem_release(command->dq_counter);
    zclp_command_free(command);
}

// Completion callback that zcl_command_submit registers, hence the untyped parameters. It either
// destroys the command or passes it to the device-side enqueue service; the caller may not use the
// command after this returns.
void zcl_command_completed(void *event, int32_t status, void *command)
{
    ZUNO_UNUSED(event);
    zcl_command *c = static_cast<zcl_command *>(command);
    /* What a kernel printed is out before its event reads complete. */
    if (c->kernel && c->gpu_payload && c->queue)
        zcl_printf_kernel_completed(c->context, c->queue->device);
    // Commands that can launch children, and the children themselves, are not finished yet when
    // their own work is.
    if (c->dq_counter || c->parent) {
        // Keeps the first failure: a later negative status does not replace one already recorded.
        if (status < 0 && c->dq_status >= 0)
            c->dq_status = status;
        zcl_device_enqueue_service(c);
        return;
    }
    zcl_command_destroy(c);
}

/* ---- Cache maintenance ---- */

void zcl_backing_sync_range(zcl_mem_backing *backing, uint32_t direction, uint64_t offset,
                            uint64_t length)
{
    // Any direction other than these two, including ZCL_SYNC_NONE, does nothing.
    if (direction == ZCL_SYNC_TO_CPU)
        zcl_backing_sync_to_cpu(backing, offset, length);
    else if (direction == ZCL_SYNC_TO_GPU)
        zcl_backing_sync_to_gpu(backing, offset, length);
}

// Syncs the part of a backing that a usage describes, as tightly as its layout allows. Take 2
// slices of 3 rows, 16 bytes per row, a row pitch of 64 and a slice pitch of 256: rows give six
// syncs of 16 bytes, slices give two of 64 * 2 + 16 = 144.
void zcl_mem_usage_sync(const zcl_mem_usage *u, uint32_t direction)
{
    // Zero rows or slices must stop here: the spans below use rows - 1 and slices - 1, which would
    // wrap to huge lengths.
    if (!u->backing || direction == ZCL_SYNC_NONE || u->rows == 0 || u->slices == 0)
        return;
    switch (u->layout) {
    case ZCL_LAYOUT_ROWS:
        for (uint64_t s = 0; s < u->slices; ++s)
            for (uint64_t r = 0; r < u->rows; ++r)
                zcl_backing_sync_range(u->backing, direction,
                                       u->offset + s * u->slice_pitch + r * u->row_pitch, u->row_bytes);
        break;
    case ZCL_LAYOUT_SLICES:
        for (uint64_t s = 0; s < u->slices; ++s)
            zcl_backing_sync_range(u->backing, direction, u->offset + s * u->slice_pitch,
                                   u->row_pitch * (u->rows - 1) + u->row_bytes);
        break;
    default:
        // One span from the first byte to the last, gaps included. For the sizes in the example
        // above it is 64 * 2 + 256 + 16 = 400 bytes.
        zcl_backing_sync_range(u->backing, direction, u->offset,
                               u->row_pitch * (u->rows - 1) + u->slice_pitch * (u->slices - 1) +
                                   u->row_bytes);
        break;
    }
}

/* ---- Submission ---- */

static zcl_queue_ops *zclp_ops(void)
{
    return zcl_queue_ops_current();
}

/* Hands the command to command marshalling with an event of its own; the
 * caller gets a second reference on that event. The hand-over is the last
 * step that can fail, and it registers the completion that destroys the
 * command: once queued, the command belongs to its queue. */
uint32_t zcl_command_submit(zcl_command_queue *queue, zcl_command *command, uint32_t wait_count,
                            const cl_event *wait_list, zcl_event **caller_event, uint32_t type)
{
    zcl_context *context = queue->context;
    command->queue = queue;
    zcl_event *event = zcl_event_alloc(context, type);
    if (!event)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    // The event stores the queue pointer, so the queue is retained before the pointer is set.
    zcl_class_retain(&queue->obj);
    event->queue = queue;
    command->event = event;
    /* A command that may launch kernels completes after its children: the
     * application's event is a second one, completed by the device-side
     * enqueue service. */
    zcl_queue_ops *ops = zclp_ops();
    if (command->dq_counter) {
        event->linked = ops->vt->create_user_event(ops, context->cctx);
        if (!event->linked) {
            zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
            // Cleared because the event has just been released here; the caller still destroys the
            // command, and that would release it a second time.
            command->event = nullptr;
            return ZCL_ERR_OUT_OF_HOST_MEMORY;
        }
    }

    zcl_cmar_event_holder *one = nullptr;
    // A single wait uses the slot on the stack and avoids an allocation, and no waits pass a null
    // array. The heap is needed from two waits on.
    zcl_cmar_event_holder **holders = wait_count == 1 ? &one : nullptr;
    if (wait_count > 1) {
        holders = static_cast<zcl_cmar_event_holder **>(
            cmem_heap_alloc(&context->cctx->cl.heap, wait_count * sizeof(zcl_cmar_event_holder *)));
        // The event is left on the command, and the caller's zcl_command_destroy releases it.
        if (!holders)
            return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < wait_count; ++i) {
        zcl_event *waited = zcl_event_from(wait_list[i]);
        // When the waited event has a linked one, that is the one to wait for, since it covers the
        // children too.
        holders[i] = waited->linked ? waited->linked : waited->event;
    }
    // Taken before the hand-over: the command can complete and drop its own reference before
    // enqueue returns, and the event is still read below.
    zcl_header_retain(&event->header, ZCL_ERR_INVALID_EVENT);
    command->completion = zcl_command_completed;
    uint32_t status = ops->vt->enqueue(ops, queue->cmar, context, type, command, wait_count, holders,
                                       &event->event);
    __atomic_fetch_add(&queue->enqueue_count, 1, __ATOMIC_ACQ_REL);
    if (wait_count > 1)
        cmem_heap_free(holders);
    if (status != ZCL_OK) {
        // Gives back the caller's reference only. The command keeps its own, which goes when the
        // caller destroys the command.
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
        return status;
    }
    /* In order, the queue's next command waits for the children too. */
    if (event->linked && !(queue->properties & CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE))
        ops->vt->enqueue(ops, queue->cmar, context, ZCL_COMMAND_MARKER, nullptr, 1, &event->linked, nullptr);
    *caller_event = event;
    return ZCL_OK;
}

/* ---- Host commands ---- */

uint32_t zcl_enqueue_host_command_n(zcl_command_queue *queue, bool blocking,
                                    uint32_t (*work)(zcl_host_payload *), const void *args,
                                    size_t args_size, uint32_t n, const zcl_mem_usage *usages,
                                    uint32_t wait_count, const cl_event *wait_list,
                                    cl_event *event_out, uint32_t type)
{
    zcl_context *context = queue->context;
    // The arguments are copied into a fixed array inside the payload, so larger ones are refused
    // before anything is allocated.
    if (args_size > ZCL_HOST_ARGS_SIZE)
        return ZCL_ERR_INVALID_VALUE;
    zcl_command *command = nullptr;
    uint32_t status = zcl_command_create(context, nullptr, n, &command);
    if (status != ZCL_OK)
        return status;
    for (uint32_t i = 0; i < n; ++i)
        zcl_command_add_usage(command, &usages[i]);
    if (!zcl_command_acquire_usages(command)) {
        // No usage is held after a failed acquisition. zcl_command_destroy would release
        // references that were not taken.
        zclp_command_free(command);
        return ZCL_ERR_INVALID_MEM_OBJECT;
    }
    cmem_linear *linear = &context->cctx->cl.linear;
    zcl_host_payload *payload = static_cast<zcl_host_payload *>(cmem_linear_alloc(linear, sizeof(*payload)));
    // The payload gets its own copy of the usages in the caller's order. The command's list may be
    // reordered by zcl_command_add_usage, while the work functions rely on positions, such as
    // source at 0 and destination at 1.
    zcl_mem_usage *copies = payload && n ? static_cast<zcl_mem_usage *>(
                                               cmem_linear_alloc(linear, n * sizeof(zcl_mem_usage)))
                                         : nullptr;
    status = payload && (copies || n == 0) ? ZCL_OK : ZCL_ERR_MEM_ALLOCATION_FAILURE;
    for (uint32_t i = 0; status == ZCL_OK && i < n; ++i) {
        copies[i] = usages[i];
        zcl_mem *mem = usages[i].object;
        if (!mem || zcl_mem_has_external_resources(mem))
            continue;
        // Looked up now so that a lack of storage is reported by the enqueue call and not later by
        // the work. A backing the caller already chose is kept.
        zcl_mem_backing *backing = zcl_mem_get_backing(mem, context->platform->device, nullptr);
        if (!backing)
            status = ZCL_ERR_MEM_ALLOCATION_FAILURE;
        else if (!copies[i].backing)
            copies[i].backing = backing;
    }
    if (status != ZCL_OK) {
        // The usages are held by now, so the full destroy is the right one from this point on.
        zcl_command_destroy(command);
        return status;
    }
    memset(payload, 0, sizeof(*payload));
    payload->work = work;
    payload->magic = ZCL_HOST_PAYLOAD_MAGIC;
    payload->command = command;
    payload->context = context;
    if (args_size)
        memcpy(payload->args, args, args_size);
    payload->usage_count = n;
    payload->usages = copies;
    command->host = payload;

    zcl_event *event = nullptr;
    status = zcl_command_submit(queue, command, wait_count, wait_list, &event, type);
    if (status != ZCL_OK) {
        // A failed submit leaves the command with this function. After a successful one it belongs
        // to the queue and may be gone already, so the code below works with the event alone.
        zcl_command_destroy(command);
        return status;
    }
    if (blocking) {
        zcl_queue_ops *ops = zclp_ops();
        // Flushed before waiting, so that the wait does not depend on someone else sending the
        // queued work.
        status = ops->vt->flush(ops, queue->cmar);
        if (status == ZCL_OK) {
            zcl_cmar_event_holder *holder = event->linked ? event->linked : event->event;
            if (ops->vt->wait(ops, context->cctx, 1, &holder) < 0)
                status = ZCL_ERR_EXEC_STATUS_ERROR_FOR_EVENTS;
        }
        if (status != ZCL_OK) {
            // The work may have been queued all the same; this drops just the caller's reference,
            // and event_out stays unwritten.
            zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
            return status;
        }
    }
    // The reference from the submit either passes to the application or is dropped; the command's
    // own one keeps the event alive until completion.
    if (event_out)
        *event_out = reinterpret_cast<cl_event>(event);
    else
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
    return ZCL_OK;
}

uint32_t zcl_enqueue_host_command(zcl_command_queue *queue, bool blocking,
                                  uint32_t (*work)(zcl_host_payload *), const void *args,
                                  size_t args_size, const zcl_mem_usage *usage, uint32_t wait_count,
                                  const cl_event *wait_list, cl_event *event_out, uint32_t type)
{
    return zcl_enqueue_host_command_n(queue, blocking, work, args, args_size, 1, usage, wait_count,
                                      wait_list, event_out, type);
}

// usages[0] is the source and usages[1] the destination, as zcl_host_copy_run reads them. The call
// does not wait for the copy.
uint32_t zcl_enqueue_host_copy(zcl_command_queue *queue, const void *args, size_t args_size,
                               const zcl_mem_usage usages[2], uint32_t wait_count,
                               const cl_event *wait_list, cl_event *event_out, uint32_t type)
{
    return zcl_enqueue_host_command_n(queue, false, zcl_host_copy_run, args, args_size, 2, usages,
                                      wait_count, wait_list, event_out, type);
}

/* ---- Host work functions ---- */

static const zcl_transfer_args *zclp_transfer_args(const zcl_host_payload *payload)
{
    // The payload holds raw bytes, so this view is valid only if the command was enqueued with a
    // zcl_transfer_args as its arguments.
    return reinterpret_cast<const zcl_transfer_args *>(payload->args);
}

static void *zclp_device_cpu(zcl_mem *mem)
{
    zcl_mem_backing *backing = zcl_mem_get_transfer_backing(mem, 1);
    return backing ? backing->ops->cpu_address(backing) : nullptr;
}

// Moves data between application memory and the memory object in usage 0. Images go through the
// region operations of their backing, which know the layout; everything else is a strided copy on
// the CPU address.
uint32_t zcl_host_transfer_run(zcl_host_payload *payload)
{
    const zcl_transfer_args *args = zclp_transfer_args(payload);
    if (args->region.element_size == 0 || payload->usage_count == 0)
        return ZCL_OK;
    zcl_mem *mem = payload->usages[0].object;
    if (zcl_mem_kind_is_image(mem->kind)) {
        zcl_mem_backing *b = zcl_mem_get_transfer_backing(mem, 1);
        if (!b)
            return ZCL_ERR_MEM_ALLOCATION_FAILURE;
        return args->to_host ? b->ops->read_region(b, args->host, &args->region)
                             : b->ops->write_region(b, args->host, &args->region);
    }
    void *cpu = zclp_device_cpu(mem);
    if (!cpu)
        return ZCL_ERR_MEM_ALLOCATION_FAILURE;
    // The region's src fields describe whichever side is read: the memory object when to_host is
    // set, the application's memory otherwise.
    if (args->to_host)
        zcl_strided_copy(args->host, cpu, &args->region);
    else
        zcl_strided_copy(cpu, args->host, &args->region);
    return ZCL_OK;
}

// Picks the path by which sides are images: two images use the source's copy_image, one image
// reads or writes against the CPU pointer of the other side, and none is a plain strided copy. A
// side's CPU pointer is not used when that side is an image.
uint32_t zcl_mem_copy_between(zcl_mem *src, void *src_cpu, zcl_mem *dst, void *dst_cpu,
                              const zcl_copy_region *region)
{
    zcl_mem_backing *from = zcl_mem_get_transfer_backing(src, 1);
    zcl_mem_backing *to = zcl_mem_get_transfer_backing(dst, 1);
    bool src_image = from && from->image;
    bool dst_image = to && to->image;
    if (src_image)
        return dst_image ? from->ops->copy_image(from, to, region)
                         : from->ops->read_region(from, dst_cpu, region);
    if (dst_image)
        return to->ops->write_region(to, src_cpu, region);
    zcl_strided_copy(dst_cpu, src_cpu, region);
    return ZCL_OK;
}

uint32_t zcl_host_copy_run(zcl_host_payload *payload)
{
    const zcl_transfer_args *args = zclp_transfer_args(payload);
    if (args->region.element_size == 0 || payload->usage_count < 2)
        return ZCL_OK;
    zcl_mem *src = payload->usages[0].object;
    zcl_mem *dst = payload->usages[1].object;
    // Checks the root objects, before any transfer backing is asked for, so that a copy without
    // storage on either side ends in an error.
    if (!zcl_mem_root(src)->storage || !zcl_mem_root(dst)->storage)
        return ZCL_ERR_MEM_ALLOCATION_FAILURE;
    return zcl_mem_copy_between(src, zclp_device_cpu(src), dst, zclp_device_cpu(dst), &args->region);
}

// Work function for commands that have nothing to do on the host; the enqueue around it still
// provides the waits, the held usages and the event.
uint32_t zcl_host_nop_run(zcl_host_payload *payload)
{
    ZUNO_UNUSED(payload);
    return ZCL_OK;
}
