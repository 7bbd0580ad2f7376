/* Mapping buffers: the application gets a pointer into the buffer's own
 * storage, or into its own memory for CL_MEM_USE_HOST_PTR buffers (filled
 * by the map, written back by the unmap of a write mapping). The map
 * records, write ranges and map count change when the command is enqueued. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

enum : uint32_t {
    ZCLP_TYPE_MAP_BUFFER = 11,
    ZCLP_TYPE_MAP_IMAGE = 12,
    ZCLP_TYPE_UNMAP = 13,
};

/* One distinct mapped pointer. */
struct zcl_map_record {
    uint8_t written;
    uint8_t padding[3];
    uint32_t count;
    uint64_t offset;
    uint64_t bytes;
    zcl_copy_region copy; /* from the mapping back to the storage */
};

static bool zclp_copies_on_map(const zcl_mem *mem)
{
    return (zcl_mem_root(const_cast<zcl_mem *>(mem))->flags & CL_MEM_USE_HOST_PTR) &&
           !(mem->flags & ZCL_MEM_IN_SVM);
}

static void zclp_drop_mapping_base(zcl_mem *mem)
{
    if (mem->map_count == 0) {
        mem->mapped_base = nullptr;
        mem->mapped_backing = 2;
    }
}

/* Another write mapping of the root already covers a byte of the range. */
static bool zclp_write_range_taken(zcl_mem *root, uintptr_t start, uintptr_t end)
{
    if (cutils_ptrdict_contains(&root->write_ranges, start))
        return true;
    cutils_ptrdict_iter it;
    cutils_ptrdict_iter_init(&it, &root->write_ranges);
    uintptr_t key;
    void *value;
    while (cutils_ptrdict_iter_next(&it, &key, &value) == 0) {
        uintptr_t other_end = reinterpret_cast<uintptr_t>(value);
        if (key < end && start < other_end)
            return true;
    }
    return false;
}

/* What one map asks for: where the mapped pointer lies past the mapped
 * base and how many bytes it spans, whether write mappings of the root are
 * tracked, the copies a host-pointer object makes on map and on unmap, the
 * command's usage and type. */
struct zclp_map_request {
    uint64_t position;
    uint64_t bytes;
    bool track_writes;
    zcl_copy_region copy_out;  /* storage -> mapping, host side at 0 */
    zcl_copy_region copy_back; /* mapping -> storage */
    zcl_mem_usage usage;
    uint32_t type;
};

static void *zclp_enqueue_map(zcl_command_queue *queue, zcl_mem *mem, bool blocking, cl_map_flags flags,
                              const zclp_map_request *req, cl_uint wait_count, const cl_event *wait_list,
                              cl_event *event, cl_int *code)
{
    uint64_t position = req->position;
    uint64_t size = req->bytes;
    bool write = (flags & (CL_MAP_WRITE | CL_MAP_WRITE_INVALIDATE_REGION)) != 0;
    bool track = write && req->track_writes;
    zcl_mem *root = zcl_mem_root(mem);
    pthread_mutex_lock(&mem->map_lock);
    if (mem->map_count == 0 && !mem->mapped_base) {
        bool device_side = false;
        zcl_mem_backing *backing = zcl_mem_get_backing(mem, nullptr, &device_side);
        void *base = backing ? backing->ops->cpu_address(backing) : nullptr;
        if (!base) {
            pthread_mutex_unlock(&mem->map_lock);
            *code = backing ? CL_MAP_FAILURE : CL_MEM_OBJECT_ALLOCATION_FAILURE;
            return nullptr;
        }
        mem->mapped_backing = device_side ? 1 : 0;
        mem->mapped_base = base;
    }
    uint8_t *ptr = static_cast<uint8_t *>(mem->mapped_base) + position;
    uintptr_t key = reinterpret_cast<uintptr_t>(ptr);
    if (track) {
        pthread_mutex_lock(&root->range_lock);
        int failed = zclp_write_range_taken(root, key, key + size) ? -1
                   : cutils_ptrdict_insert(&root->write_ranges, key, reinterpret_cast<void *>(key + size));
        if (failed) {
            pthread_mutex_unlock(&root->range_lock);
            zclp_drop_mapping_base(mem);
            pthread_mutex_unlock(&mem->map_lock);
            *code = failed < 0 ? CL_INVALID_OPERATION : CL_OUT_OF_HOST_MEMORY;
            return nullptr;
        }
    }
    void *found = nullptr;
    cutils_ptrdict_lookup(&mem->maps, key, &found);
    zcl_map_record *record = static_cast<zcl_map_record *>(found);
    if (!record) {
        cctx_context *ctx = zcl_mem_context(mem)->cctx;
        record = static_cast<zcl_map_record *>(cmem_heap_alloc(&ctx->cl.heap, sizeof(*record)));
        if (record)
            memset(record, 0, sizeof(*record));
        if (!record || cutils_ptrdict_insert(&mem->maps, key, record) != 0) {
            cmem_heap_free(record);
            if (track) {
                cutils_ptrdict_remove(&root->write_ranges, key, nullptr);
                pthread_mutex_unlock(&root->range_lock);
            }
            zclp_drop_mapping_base(mem);
            pthread_mutex_unlock(&mem->map_lock);
            *code = CL_OUT_OF_RESOURCES;
            return nullptr;
        }
    }
    zcl_map_record saved = *record;
    record->count++;
    record->written |= write ? 1 : 0;
    zcl_mem_retain(mem);
    mem->map_count++;
    record->offset = position;
    record->bytes = size;
    record->copy = req->copy_back;
    if (track)
        pthread_mutex_unlock(&root->range_lock);
    pthread_mutex_unlock(&mem->map_lock);

    zcl_transfer_args args;
    memset(&args, 0, sizeof(args));
    bool copies = zclp_copies_on_map(mem);
    if (copies) {
        args.host = ptr;
        args.region = req->copy_out;
        args.to_host = 1;
    }
    uint32_t status = zcl_enqueue_host_command(queue, blocking,
                                               copies ? zcl_host_transfer_run : zcl_host_nop_run,
                                               &args, sizeof(args), &req->usage, wait_count, wait_list,
                                               event, req->type);
    if (status == ZCL_OK) {
        *code = CL_SUCCESS;
        return ptr;
    }
    /* Undo the bookkeeping: the application never saw the pointer. */
    pthread_mutex_lock(&mem->map_lock);
    if (track)
        pthread_mutex_lock(&root->range_lock);
    *record = saved;
    if (record->count == 0) {
        cutils_ptrdict_remove(&mem->maps, key, nullptr);
        cmem_heap_free(record);
    }
    if (track) /* this map inserted the range: any earlier one would have refused it */
        cutils_ptrdict_remove(&root->write_ranges, key, nullptr);
    if (track)
        pthread_mutex_unlock(&root->range_lock);
    mem->map_count--;
    zclp_drop_mapping_base(mem);
    pthread_mutex_unlock(&mem->map_lock);
    zcl_mem_release(mem);
    *code = zcl_status_to_cl_error(status);
    return nullptr;
}

static void *zclp_enqueue_map_buffer(zcl_command_queue *queue, zcl_mem *mem, bool blocking,
                                     cl_map_flags flags, size_t offset, size_t size,
                                     cl_uint wait_count, const cl_event *wait_list, cl_event *event,
                                     cl_int *code)
{
    if ((uint64_t)offset + size > mem->size) {
        *code = CL_INVALID_VALUE;
        return nullptr;
    }
    zclp_map_request req;
    memset(&req, 0, sizeof(req));
    req.position = offset + mem->origin;
    req.bytes = size;
    req.track_writes = true;
    req.copy_out.src_x = req.position;
    req.copy_out.element_size = size;
    req.copy_out.inner = req.copy_out.outer = 1;
    req.copy_back.dst_x = req.position;
    req.copy_back.element_size = size;
    req.copy_back.inner = req.copy_back.outer = 1;
    req.usage = zcl_mem_usage_range(mem, offset, size, ZCL_SYNC_TO_CPU, ZCL_SYNC_NONE);
    req.type = ZCLP_TYPE_MAP_BUFFER;
    return zclp_enqueue_map(queue, mem, blocking, flags, &req, wait_count, wait_list, event, code);
}

ZUNO_EXPORT void *CL_API_CALL clEnqueueMapBuffer(cl_command_queue command_queue, cl_mem buffer,
                                                 cl_bool blocking_map, cl_map_flags map_flags,
                                                 size_t offset, size_t size,
                                                 cl_uint num_events_in_wait_list,
                                                 const cl_event *event_wait_list, cl_event *event,
                                                 cl_int *errcode_ret)
{
    cl_int code = CL_SUCCESS;
    void *ptr = nullptr;
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    zcl_mem *mem = zcl_buffer_of(buffer);
    if (!queue)
        code = CL_INVALID_COMMAND_QUEUE;
    else if (!mem)
        code = CL_INVALID_MEM_OBJECT;
    else if (!zcl_check_map_flags(&map_flags))
        code = CL_INVALID_VALUE;
    else if (((map_flags & CL_MAP_READ) && (mem->flags & (CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS))) ||
             ((map_flags & (CL_MAP_WRITE | CL_MAP_WRITE_INVALIDATE_REGION)) &&
              (mem->flags & (CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS))))
        code = CL_INVALID_OPERATION;
    else if (zcl_mem_context(mem) != queue->context)
        code = CL_INVALID_CONTEXT;
    else if (zcl_mem_has_external_resources(mem))
        code = CL_INVALID_OPERATION;
    else if ((code = zcl_check_event_wait_list(num_events_in_wait_list, event_wait_list,
                                               queue->context)) != CL_SUCCESS)
        ;
    else if (!zcl_sub_buffer_aligned(queue, mem))
        code = CL_MISALIGNED_SUB_BUFFER_OFFSET;
    /* An empty mapping has no pointer to give back and no unmap to end it. */
    else if (offset >= mem->size || size > mem->size - offset || size == 0)
        code = CL_INVALID_VALUE;
    else {
        ptr = zclp_enqueue_map_buffer(queue, mem, blocking_map != CL_FALSE, map_flags, offset, size,
                                      num_events_in_wait_list, event_wait_list, event, &code);
    }
    if (errcode_ret)
        *errcode_ret = code;
    return ptr;
}

static cl_int zclp_check_map_image(zcl_command_queue *queue, cl_mem handle, cl_map_flags *flags,
                                   const size_t *origin, const size_t *region, size_t *row_pitch,
                                   size_t *slice_pitch, cl_uint wait_count, const cl_event *wait_list,
                                   zcl_mem **out)
{
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    if (!zcl_device_image_support(queue->device))
        return CL_INVALID_OPERATION;
    zcl_mem *image = zcl_image_of(handle);
    if (!image)
        return CL_INVALID_MEM_OBJECT;
    if (zcl_mem_has_external_resources(image))
        return CL_INVALID_OPERATION;
    if (!zcl_check_map_flags(flags))
        return CL_INVALID_VALUE;
    if (((*flags & CL_MAP_READ) && (image->flags & (CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS))) ||
        ((*flags & (CL_MAP_WRITE | CL_MAP_WRITE_INVALIDATE_REGION)) &&
         (image->flags & (CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS))))
        return CL_INVALID_OPERATION;
    bool layered = image->kind == ZCL_MEM_KIND_IMAGE3D || image->kind == ZCL_MEM_KIND_IMAGE2D_ARRAY ||
                   image->kind == ZCL_MEM_KIND_IMAGE1D_ARRAY;
    if (!row_pitch || (layered && !slice_pitch))
        return CL_INVALID_VALUE;
    if (zcl_mem_context(image) != queue->context)
        return CL_INVALID_CONTEXT;
    cl_int code = zcl_check_event_wait_list(wait_count, wait_list, queue->context);
    if (code != CL_SUCCESS)
        return code;
    if (!region || !region[0] || !region[1] || !region[2])
        return CL_INVALID_VALUE;
    if ((code = zcl_image_format_check(queue, image)) != CL_SUCCESS)
        return code;
    static const size_t zero[3] = { 0, 0, 0 };
    code = zcl_image_check_region(queue->device, image, origin ? origin : zero, region);
    if (code != CL_SUCCESS)
        return code;
    *out = image;
    return CL_SUCCESS;
}

static void *zclp_enqueue_map_image(zcl_command_queue *queue, zcl_mem *image, bool blocking, cl_map_flags flags,
                                    const size_t *origin, const size_t *region, size_t *row_pitch,
                                    size_t *slice_pitch, cl_uint wait_count, const cl_event *wait_list,
                                    cl_event *event, cl_int *code)
{
    static const size_t zero[3] = { 0, 0, 0 };
    const size_t *o = origin ? origin : zero;
    uint64_t element = zcl_image_element_size(image->format);
    uint64_t row = 0, slice = 0;
    /* The pitches of the memory the pointer goes into. */
    if (image->image_host_view)
        image->image_host_view->ops->pitches(image->image_host_view, &row, &slice);
    else
        zcl_image_device_pitches(image, &row, &slice);
    *row_pitch = (size_t)row;
    if (slice_pitch)
        *slice_pitch = image->kind == ZCL_MEM_KIND_IMAGE3D || image->kind == ZCL_MEM_KIND_IMAGE2D_ARRAY
                         ? (size_t)slice
                     : image->kind == ZCL_MEM_KIND_IMAGE1D_ARRAY ? (size_t)row : 0;
    zclp_map_request req;
    memset(&req, 0, sizeof(req));
    req.position = o[0] * element + o[1] * row + o[2] * slice;
    req.bytes = region[0] * element + (region[1] - 1) * row + (region[2] - 1) * slice;
    req.track_writes = image->kind == ZCL_MEM_KIND_IMAGE1D_BUFFER;
    zcl_copy_region &out = req.copy_out;
    out.src_x = o[0], out.src_y = o[1], out.src_z = o[2];
    out.element_size = region[0] * element;
    out.inner = region[1];
    out.outer = region[2];
    out.dst_row_pitch = row;
    out.dst_slice_pitch = slice;
    zcl_copy_region &back = req.copy_back;
    back.dst_x = o[0], back.dst_y = o[1], back.dst_z = o[2];
    back.element_size = out.element_size;
    back.inner = out.inner;
    back.outer = out.outer;
    back.src_row_pitch = row;
    back.src_slice_pitch = slice;
    req.usage = zcl_mem_usage_from_image(image, o, region, ZCL_SYNC_TO_CPU, ZCL_SYNC_NONE);
    req.type = ZCLP_TYPE_MAP_IMAGE;
    return zclp_enqueue_map(queue, image, blocking, flags, &req, wait_count, wait_list, event, code);
}

ZUNO_EXPORT void *CL_API_CALL clEnqueueMapImage(cl_command_queue command_queue, cl_mem image, cl_bool blocking_map,
                                                cl_map_flags map_flags, const size_t *origin, const size_t *region,
                                                size_t *image_row_pitch, size_t *image_slice_pitch,
                                                cl_uint num_events_in_wait_list, const cl_event *event_wait_list,
                                                cl_event *event, cl_int *errcode_ret)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    zcl_mem *mem = nullptr;
    void *ptr = nullptr;
    cl_int code = zclp_check_map_image(queue, image, &map_flags, origin, region, image_row_pitch,
                                       image_slice_pitch, num_events_in_wait_list, event_wait_list, &mem);
    if (code == CL_SUCCESS)
        ptr = zclp_enqueue_map_image(queue, mem, blocking_map != CL_FALSE, map_flags, origin, region,
                                     image_row_pitch, image_slice_pitch, num_events_in_wait_list,
                                     event_wait_list, event, &code);
    if (errcode_ret)
        *errcode_ret = code;
    return ptr;
}

static cl_int zclp_enqueue_unmap(zcl_command_queue *queue, zcl_mem *mem, void *mapped_ptr,
                                 cl_uint wait_count, const cl_event *wait_list, cl_event *event)
{
    uintptr_t key = reinterpret_cast<uintptr_t>(mapped_ptr);
    zcl_mem *root = zcl_mem_root(mem);
    pthread_mutex_lock(&mem->map_lock);
    void *found = nullptr;
    if (!mem->mapped_base || cutils_ptrdict_lookup(&mem->maps, key, &found) != 0) {
        pthread_mutex_unlock(&mem->map_lock);
        return CL_INVALID_VALUE;
    }
    zcl_map_record *record = static_cast<zcl_map_record *>(found);
    uint64_t offset = record->offset, bytes = record->bytes;
    bool written = record->written != 0;
    zcl_copy_region copy = record->copy;
    bool last = --record->count == 0;
    if (written)
        pthread_mutex_lock(&root->range_lock);
    if (last) {
        cutils_ptrdict_remove(&mem->maps, key, nullptr);
        cmem_heap_free(record);
        if (written)
            cutils_ptrdict_remove(&root->write_ranges, key, nullptr);
    }
    if (written)
        pthread_mutex_unlock(&root->range_lock);
    mem->map_count--;
    zclp_drop_mapping_base(mem);
    pthread_mutex_unlock(&mem->map_lock);

    uint8_t after = written ? ZCL_SYNC_TO_GPU : ZCL_SYNC_NONE;
    zcl_mem_usage usage;
    if (zcl_mem_kind_is_image(mem->kind)) {
        usage = zcl_mem_usage_image_bytes(mem, offset, bytes, ZCL_SYNC_NONE, after);
    } else {
        usage = zcl_mem_usage_range(mem, 0, bytes, ZCL_SYNC_NONE, after);
        usage.offset = offset;
    }
    zcl_transfer_args args;
    memset(&args, 0, sizeof(args));
    bool copies = written && zclp_copies_on_map(mem);
    if (copies) {
        args.host = mapped_ptr;
        args.region = copy;
        args.to_host = 0;
    }
    uint32_t status = zcl_enqueue_host_command(queue, false,
                                               copies ? zcl_host_transfer_run : zcl_host_nop_run,
                                               &args, sizeof(args), &usage, wait_count, wait_list,
                                               event, ZCLP_TYPE_UNMAP);
    if (status != ZCL_OK)
        return zcl_status_to_cl_error(status);
    return zcl_status_to_cl_error(zcl_mem_release(mem));
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueUnmapMemObject(cl_command_queue command_queue, cl_mem memobj,
                                                       void *mapped_ptr,
                                                       cl_uint num_events_in_wait_list,
                                                       const cl_event *event_wait_list,
                                                       cl_event *event)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    if (!zcl_header_valid(memobj, ZCL_TAG_MEM) || zcl_mem_from(memobj)->kind == ZCL_MEM_KIND_PIPE)
        return CL_INVALID_MEM_OBJECT;
    zcl_mem *mem = zcl_mem_from(memobj);
    if (zcl_mem_context(mem) != queue->context)
        return CL_INVALID_CONTEXT;
    cl_int code = zcl_check_event_wait_list(num_events_in_wait_list, event_wait_list,
                                            queue->context);
    if (code != CL_SUCCESS)
        return code;
    if (!mapped_ptr)
        return CL_INVALID_VALUE;
    if (zcl_mem_has_external_resources(mem))
        return CL_INVALID_OPERATION;
    return zclp_enqueue_unmap(queue, mem, mapped_ptr, num_events_in_wait_list, event_wait_list,
                              event);
}
