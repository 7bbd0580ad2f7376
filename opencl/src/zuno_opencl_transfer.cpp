/* Buffer read, write, copy and fill commands: argument checks in the API's
 * order, then host work on the queue's utility workers. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

enum : uint32_t {
    ZCLP_TYPE_READ = 3,
    ZCLP_TYPE_WRITE = 4,
    ZCLP_TYPE_COPY = 5,
    ZCLP_TYPE_READ_RECT = 17,
    ZCLP_TYPE_WRITE_RECT = 18,
    ZCLP_TYPE_COPY_RECT = 19,
    ZCLP_TYPE_FILL = 23,
};

enum : uint64_t {
    ZCLP_HOST_READ_DENIED = CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS,
    ZCLP_HOST_WRITE_DENIED = CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS,
};

static zcl_command_queue *zclp_queue(cl_command_queue handle)
{
    zcl_class_object *obj = zcl_class_from_handle(handle, ZCL_TAG_QUEUE);
    return obj ? zcl_queue_from(obj) : nullptr;
}

static zcl_mem *zclp_buffer(cl_mem handle)
{
    if (!zcl_header_valid(handle, ZCL_TAG_MEM))
        return nullptr;
    zcl_mem *mem = zcl_mem_from(handle);
    return mem->kind == ZCL_MEM_KIND_BUFFER ? mem : nullptr;
}

static bool zclp_aligned(const zcl_command_queue *queue, const zcl_mem *mem)
{
    uint64_t align = queue->device->mem_base_addr_align / 8;
    return !zcl_mem_has_parent(mem) || align == 0 || mem->origin % align == 0;
}

/* A contiguous range of a buffer, sub-buffer origin included. */
static zcl_mem_usage zclp_range_usage(zcl_mem *mem, uint64_t offset, uint64_t size, uint8_t before,
                                      uint8_t after)
{
    zcl_mem_usage u;
    memset(&u, 0, sizeof(u));
    u.object = mem;
    u.row_bytes = u.row_pitch = u.slice_pitch = size;
    u.rows = u.slices = 1;
    u.offset = offset + mem->origin;
    u.sync_before = before;
    u.sync_after = after;
    u.layout = ZCL_LAYOUT_CONTIGUOUS;
    return u;
}

/* ---- Plain buffer forms ---- */

static cl_int zclp_check_transfer(zcl_command_queue *queue, cl_mem buffer, uint64_t denied,
                                  const void *ptr, size_t offset, size_t size, cl_uint wait_count,
                                  const cl_event *wait_list, zcl_mem **out)
{
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    zcl_mem *mem = zclp_buffer(buffer);
    if (!mem)
        return CL_INVALID_MEM_OBJECT;
    if (mem->flags & denied)
        return CL_INVALID_OPERATION;
    if (!ptr)
        return CL_INVALID_VALUE;
    if (zcl_mem_has_external_resources(mem))
        return CL_INVALID_OPERATION;
    if (zcl_mem_context(mem) != queue->context)
        return CL_INVALID_CONTEXT;
    cl_int code = zcl_check_event_wait_list(wait_count, wait_list, queue->context);
    if (code != CL_SUCCESS)
        return code;
    if (!zclp_aligned(queue, mem))
        return CL_MISALIGNED_SUB_BUFFER_OFFSET;
    if (offset >= mem->size || mem->size - offset < size)
        return CL_INVALID_VALUE;
    *out = mem;
    return CL_SUCCESS;
}

static cl_int zclp_transfer(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking,
                            size_t offset, size_t size, void *ptr, cl_uint wait_count,
                            const cl_event *wait_list, cl_event *event, bool read)
{
    zcl_command_queue *queue = zclp_queue(command_queue);
    zcl_mem *mem = nullptr;
    cl_int code = zclp_check_transfer(queue, buffer,
                                      read ? ZCLP_HOST_READ_DENIED : ZCLP_HOST_WRITE_DENIED, ptr,
                                      offset, size, wait_count, wait_list, &mem);
    if (code != CL_SUCCESS)
        return code;
    if (size == 0)
        zcl_context_log_text(&queue->context->notifier, ZCL_LOG_INFO,
                             read ? "Reading an area of 0 bytes (NOOP)"
                                  : "Writing an area of 0 bytes (NOOP)");
    zcl_transfer_args args;
    memset(&args, 0, sizeof(args));
    args.host = ptr;
    (read ? args.region.src_x : args.region.dst_x) = offset + mem->origin;
    args.region.element_size = size;
    args.region.inner = args.region.outer = 1;
    args.to_host = read ? 1 : 0;
    zcl_mem_usage usage = zclp_range_usage(mem, offset, size, ZCL_SYNC_TO_CPU,
                                           read ? ZCL_SYNC_NONE : ZCL_SYNC_TO_GPU);
    return zcl_status_to_cl_error(zcl_enqueue_host_command(
        queue, blocking != CL_FALSE, zcl_host_transfer_run, &args, sizeof(args), &usage, wait_count,
        wait_list, event, read ? ZCLP_TYPE_READ : ZCLP_TYPE_WRITE));
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueReadBuffer(cl_command_queue command_queue, cl_mem buffer,
                                                   cl_bool blocking_read, size_t offset, size_t size,
                                                   void *ptr, cl_uint num_events_in_wait_list,
                                                   const cl_event *event_wait_list, cl_event *event)
{
    return zclp_transfer(command_queue, buffer, blocking_read, offset, size, ptr,
                         num_events_in_wait_list, event_wait_list, event, true);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueWriteBuffer(cl_command_queue command_queue, cl_mem buffer,
                                                    cl_bool blocking_write, size_t offset,
                                                    size_t size, const void *ptr,
                                                    cl_uint num_events_in_wait_list,
                                                    const cl_event *event_wait_list,
                                                    cl_event *event)
{
    return zclp_transfer(command_queue, buffer, blocking_write, offset, size,
                         const_cast<void *>(ptr), num_events_in_wait_list, event_wait_list, event,
                         false);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueCopyBuffer(cl_command_queue command_queue, cl_mem src_buffer,
                                                   cl_mem dst_buffer, size_t src_offset,
                                                   size_t dst_offset, size_t size,
                                                   cl_uint num_events_in_wait_list,
                                                   const cl_event *event_wait_list,
                                                   cl_event *event)
{
    zcl_command_queue *queue = zclp_queue(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    if (!zcl_header_valid(src_buffer, ZCL_TAG_MEM) || !zcl_header_valid(dst_buffer, ZCL_TAG_MEM))
        return CL_INVALID_MEM_OBJECT;
    zcl_mem *src = zclp_buffer(src_buffer);
    zcl_mem *dst = zclp_buffer(dst_buffer);
    if (!src || !dst)
        return CL_INVALID_MEM_OBJECT;
    if (zcl_mem_context(src) != queue->context || zcl_mem_context(dst) != queue->context)
        return CL_INVALID_CONTEXT;
    cl_int code = zcl_check_event_wait_list(num_events_in_wait_list, event_wait_list,
                                            queue->context);
    if (code != CL_SUCCESS)
        return code;
    if (zcl_mem_has_external_resources(src) || zcl_mem_has_external_resources(dst))
        return CL_INVALID_OPERATION;
    if (!zclp_aligned(queue, src) || !zclp_aligned(queue, dst))
        return CL_MISALIGNED_SUB_BUFFER_OFFSET;
    if (src_offset >= src->size || dst_offset >= dst->size || size > src->size - src_offset ||
        size > dst->size - dst_offset)
        return CL_INVALID_VALUE;
    if (size == 0) {
        zcl_context_log_text(&queue->context->notifier, ZCL_LOG_INFO,
                             "Copying an area of 0 bytes (NOOP).");
        return CL_INVALID_VALUE;
    }
    uint64_t src_start = src_offset + src->origin;
    uint64_t dst_start = dst_offset + dst->origin;
    if (zcl_mem_root(src) == zcl_mem_root(dst) && src_start < dst_start + size &&
        dst_start < src_start + size)
        return CL_MEM_COPY_OVERLAP;
    zcl_transfer_args args;
    memset(&args, 0, sizeof(args));
    args.region.src_x = src_start;
    args.region.dst_x = dst_start;
    args.region.element_size = size;
    args.region.inner = args.region.outer = 1;
    zcl_mem_usage usages[2] = {
        zclp_range_usage(src, src_offset, size, ZCL_SYNC_TO_CPU, ZCL_SYNC_NONE),
        zclp_range_usage(dst, dst_offset, size, ZCL_SYNC_TO_CPU, ZCL_SYNC_TO_GPU),
    };
    return zcl_status_to_cl_error(zcl_enqueue_host_copy(queue, &args, sizeof(args), usages,
                                                        num_events_in_wait_list, event_wait_list,
                                                        event, ZCLP_TYPE_COPY));
}

/* ---- Fill ---- */

struct zclp_fill_args {
    uint64_t offset; /* in the root's storage */
    uint64_t size;
    uint64_t pattern_size;
    uint8_t pattern[128];
};
static_assert(sizeof(zclp_fill_args) <= ZCL_HOST_ARGS_SIZE, "fits the payload's block");

static uint32_t zclp_fill_run(zcl_host_payload *payload)
{
    const zclp_fill_args *args = reinterpret_cast<const zclp_fill_args *>(payload->args);
    if (args->size == 0)
        return ZCL_OK;
    zcl_mem_backing *backing = zcl_mem_get_transfer_backing(payload->usages[0].object, 1);
    uint8_t *cpu = backing ? static_cast<uint8_t *>(backing->ops->cpu_address(backing)) : nullptr;
    if (!cpu)
        return ZCL_ERR_MEM_ALLOCATION_FAILURE;
    zcl_mem_fill_pattern(cpu + args->offset, args->pattern, args->size, args->pattern_size);
    return ZCL_OK;
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueFillBuffer(cl_command_queue command_queue, cl_mem buffer,
                                                   const void *pattern, size_t pattern_size,
                                                   size_t offset, size_t size,
                                                   cl_uint num_events_in_wait_list,
                                                   const cl_event *event_wait_list,
                                                   cl_event *event)
{
    zcl_command_queue *queue = zclp_queue(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    zcl_mem *mem = zclp_buffer(buffer);
    if (!mem)
        return CL_INVALID_MEM_OBJECT;
    if (zcl_mem_context(mem) != queue->context)
        return CL_INVALID_CONTEXT;
    if (!zclp_aligned(queue, mem))
        return CL_MISALIGNED_SUB_BUFFER_OFFSET;
    if (!pattern || pattern_size == 0 || pattern_size > 128 || (pattern_size & (pattern_size - 1)))
        return CL_INVALID_VALUE;
    if (offset >= mem->size || size > mem->size - offset ||
        (pattern_size != 1 && (offset % pattern_size || size % pattern_size)))
        return CL_INVALID_VALUE;
    cl_int code = zcl_check_event_wait_list(num_events_in_wait_list, event_wait_list,
                                            queue->context);
    if (code != CL_SUCCESS)
        return code;
    zclp_fill_args args;
    memset(&args, 0, sizeof(args));
    args.offset = offset + mem->origin;
    args.size = size;
    args.pattern_size = pattern_size;
    memcpy(args.pattern, pattern, pattern_size);
    zcl_mem_usage usage = zclp_range_usage(mem, offset, size, ZCL_SYNC_TO_CPU, ZCL_SYNC_TO_GPU);
    return zcl_status_to_cl_error(zcl_enqueue_host_command(
        queue, false, zclp_fill_run, &args, sizeof(args), &usage, num_events_in_wait_list,
        event_wait_list, event, ZCLP_TYPE_FILL));
}
