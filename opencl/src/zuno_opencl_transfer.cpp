/* Buffer read, write, copy and fill commands: argument checks in the API's
 * order, then host work on the queue's utility workers (fills are kernel
 * commands, zuno_opencl_fill.cpp, but for empty ones and the host
 * reference). */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

enum : uint32_t {
    // These values go out as the last argument of the host enqueue calls below, naming the command
    // type. Reads and writes share one body, which picks the plain or rectangular value of its
    // pair.
    ZCLP_TYPE_READ = 3,
    ZCLP_TYPE_WRITE = 4,
    ZCLP_TYPE_COPY = 5,
    ZCLP_TYPE_READ_RECT = 17,
    ZCLP_TYPE_WRITE_RECT = 18,
    ZCLP_TYPE_COPY_RECT = 19,
    ZCLP_TYPE_FILL = 23,
};

// Masks tested against a buffer's flags: a host read is refused if the buffer was created
// host-write-only or without host access, and a host write in the mirrored case. Only the read and
// write commands use them; copies and fills do not touch the application's memory through the
// buffer and skip the test.
enum : uint64_t {
    ZCLP_HOST_READ_DENIED = CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS,
    ZCLP_HOST_WRITE_DENIED = CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS,
};

// Yields null both for a handle that fails the tag check and for a memory object that is not a
// buffer, so callers report CL_INVALID_MEM_OBJECT for either. The tag is checked before the handle
// is converted and its kind read.
zcl_mem *zcl_buffer_of(cl_mem handle)
{
    if (!zcl_header_valid(handle, ZCL_TAG_MEM))
        return nullptr;
    zcl_mem *mem = zcl_mem_from(handle);
    return mem->kind == ZCL_MEM_KIND_BUFFER ? mem : nullptr;
}

bool zcl_sub_buffer_aligned(const zcl_command_queue *queue, const zcl_mem *mem)
{
    // The device states its base alignment in bits, hence the division. With 1024 bits the unit is
    // 128 bytes: a sub-buffer at origin 256 passes and one at 192 does not. A buffer without a
    // parent passes whatever its origin, and an alignment of 0 turns the test off.
    uint64_t align = queue->device->mem_base_addr_align / 8;
    return !zcl_mem_has_parent(mem) || align == 0 || mem->origin % align == 0;
}

/* A contiguous range of a buffer, sub-buffer origin included. */
zcl_mem_usage zcl_mem_usage_range(zcl_mem *mem, uint64_t offset, uint64_t size, uint8_t before,
                                  uint8_t after)
{
    zcl_mem_usage u;
    memset(&u, 0, sizeof(u));
    // The offset argument is relative to `mem`, while the stored one is in the root's bytes:
    // offset 16 in a sub-buffer with origin 256 becomes 272. Callers must therefore pass it
    // without the origin, or it would be counted twice.
    u.object = mem;
    // A contiguous range is described as one row in one slice, so both pitches simply equal the
    // size. zclp_rect_usage starts from this and overwrites the shape.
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
    // When several arguments are bad, the order of these tests decides which error the application
    // sees, so moving one changes visible behaviour. The queue also has to come first because its
    // context is read further down. `*out` is written only on success.
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    zcl_mem *mem = zcl_buffer_of(buffer);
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
    if (!zcl_sub_buffer_aligned(queue, mem))
        return CL_MISALIGNED_SUB_BUFFER_OFFSET;
    // The offset is tested first so that the subtraction cannot wrap, and offset + size is never
    // formed, as that sum could overflow. In a buffer of 100 bytes, offset 60 with size 40 passes
    // and size 41 fails. Offset 100 is refused even with size 0.
    if (offset >= mem->size || mem->size - offset < size)
        return CL_INVALID_VALUE;
    *out = mem;
    return CL_SUCCESS;
}

// Common body of the plain read and write. `read` selects the access mask, which side of the
// region is the buffer, the direction flag, the synchronisation afterwards and the command type;
// these must stay in agreement.
static cl_int zclp_transfer(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking,
                            size_t offset, size_t size, void *ptr, cl_uint wait_count,
                            const cl_event *wait_list, cl_event *event, bool read)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    zcl_mem *mem = nullptr;
    cl_int code = zclp_check_transfer(queue, buffer,
                                      read ? ZCLP_HOST_READ_DENIED : ZCLP_HOST_WRITE_DENIED, ptr,
                                      offset, size, wait_count, wait_list, &mem);
    if (code != CL_SUCCESS)
        return code;
    // An empty transfer is only logged, not cut short: it still goes to the queue, so its wait
    // list and event are handled as for any other command.
    if (size == 0)
        zcl_context_log_text(&queue->context->notifier, ZCL_LOG_INFO,
                             read ? "Reading an area of 0 bytes (NOOP)"
                                  : "Writing an area of 0 bytes (NOOP)");
    zcl_transfer_args args;
    memset(&args, 0, sizeof(args));
    args.host = ptr;
    (read ? args.region.src_x : args.region.dst_x) = offset + mem->origin;
    // The whole range is a single element of `size` bytes, one per row and one row per slice, so
    // the pitches can stay at the zero left by memset.
    args.region.element_size = size;
    args.region.inner = args.region.outer = 1;
    args.to_host = read ? 1 : 0;
    // Takes the bare offset, since the helper adds the origin itself; the region above had to add
    // it by hand. Only a write changes the buffer, so only a write asks for a sync back to the GPU
    // afterwards.
    zcl_mem_usage usage = zcl_mem_usage_range(mem, offset, size, ZCL_SYNC_TO_CPU,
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
    // The cast only lets the shared body take one pointer type. With `read` false the direction
    // flag is 0 and the application's memory is the source.
    return zclp_transfer(command_queue, buffer, blocking_write, offset, size,
                         const_cast<void *>(ptr), num_events_in_wait_list, event_wait_list, event,
                         false);
}

/* The checks both buffer copies make first, in their order: queue, both
 * buffers, one context, the wait list, no external resources, aligned
 * sub-buffers. */
static cl_int zclp_copy_operands(cl_command_queue command_queue, cl_mem src_buffer,
                                 cl_mem dst_buffer, cl_uint num_events_in_wait_list,
                                 const cl_event *event_wait_list, zcl_command_queue **queue_out,
                                 zcl_mem **src_out, zcl_mem **dst_out)
{
    // The three out parameters are set together after the last test, so callers may leave their
    // variables uninitialised but must not read them unless the result is CL_SUCCESS.
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    zcl_mem *src = zcl_buffer_of(src_buffer);
    zcl_mem *dst = zcl_buffer_of(dst_buffer);
    if (!src || !dst)
        return CL_INVALID_MEM_OBJECT;
    // Each buffer is compared with the queue's context, which also proves that the two share one
    // context.
    if (zcl_mem_context(src) != queue->context || zcl_mem_context(dst) != queue->context)
        return CL_INVALID_CONTEXT;
    cl_int code = zcl_check_event_wait_list(num_events_in_wait_list, event_wait_list,
                                            queue->context);
    if (code != CL_SUCCESS)
        return code;
    if (zcl_mem_has_external_resources(src) || zcl_mem_has_external_resources(dst))
        return CL_INVALID_OPERATION;
    if (!zcl_sub_buffer_aligned(queue, src) || !zcl_sub_buffer_aligned(queue, dst))
        return CL_MISALIGNED_SUB_BUFFER_OFFSET;
    *queue_out = queue;
    *src_out = src;
    *dst_out = dst;
    return CL_SUCCESS;
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueCopyBuffer(cl_command_queue command_queue, cl_mem src_buffer,
                                                   cl_mem dst_buffer, size_t src_offset,
                                                   size_t dst_offset, size_t size,
                                                   cl_uint num_events_in_wait_list,
                                                   const cl_event *event_wait_list,
                                                   cl_event *event)
{
    zcl_command_queue *queue;
    zcl_mem *src, *dst;
    cl_int code = zclp_copy_operands(command_queue, src_buffer, dst_buffer, num_events_in_wait_list,
                                     event_wait_list, &queue, &src, &dst);
    if (code != CL_SUCCESS)
        return code;
    // Both offsets are proved to lie inside their buffers before either subtraction is evaluated,
    // so neither can wrap around to a huge remaining length.
    if (src_offset >= src->size || dst_offset >= dst->size || size > src->size - src_offset ||
        size > dst->size - dst_offset)
        return CL_INVALID_VALUE;
    // A zero size ends here with an error, so no command is queued and no event is produced. From
    // here on `size` is at least 1.
    if (size == 0) {
        zcl_context_log_text(&queue->context->notifier, ZCL_LOG_INFO,
                             "Copying an area of 0 bytes (NOOP).");
        return CL_INVALID_VALUE;
    }
    // Two different sub-buffers can cover the same bytes of one parent, so the ranges are compared
    // in the root's bytes rather than by handle or by offsets local to each buffer.
    uint64_t src_start = src_offset + src->origin;
    uint64_t dst_start = dst_offset + dst->origin;
    // Half-open ranges overlap when each starts before the other ends. For starts 0 and 64, size
    // 64 only makes them touch (64 < 64 is false) and is accepted, while size 65 is refused.
    if (zcl_mem_root(src) == zcl_mem_root(dst) && src_start < dst_start + size &&
        dst_start < src_start + size)
        return CL_MEM_COPY_OVERLAP;
    zcl_transfer_args args;
    memset(&args, 0, sizeof(args));
    args.region.src_x = src_start;
    args.region.dst_x = dst_start;
    args.region.element_size = size;
    args.region.inner = args.region.outer = 1;
    // Source first, destination second. The source is only read and needs no sync afterwards; the
    // destination has new bytes that must go back to the GPU.
    zcl_mem_usage usages[2] = {
        zcl_mem_usage_range(src, src_offset, size, ZCL_SYNC_TO_CPU, ZCL_SYNC_NONE),
        zcl_mem_usage_range(dst, dst_offset, size, ZCL_SYNC_TO_CPU, ZCL_SYNC_TO_GPU),
    };
    return zcl_status_to_cl_error(zcl_enqueue_host_copy(queue, &args, sizeof(args), usages,
                                                        num_events_in_wait_list, event_wait_list,
                                                        event, ZCLP_TYPE_COPY));
}

/* ---- Rectangular forms ---- */

/* Pitches of one side: 0 means tight. A row pitch below the row is
 * refused, and so is a slice pitch below the slice (its slices would share
 * bytes) or not a multiple of the row pitch. */
static cl_int zclp_rect_pitches(const size_t *region, size_t *row, size_t *slice)
{
    // The pitches are changed in place, so after success the caller holds the real values and no
    // longer a 0. Region entries must already be nonzero: that makes the row pitch nonzero and the
    // remainder below well defined.
    if (*row == 0)
        *row = region[0];
    else if (*row < region[0])
        return CL_INVALID_VALUE;
    // The product is formed in 64 bits and then compared with SIZE_MAX, so that the narrowing
    // below loses nothing where size_t is 32 bits wide.
    uint64_t tight = 0;
    if (zcl_mul_checked(&tight, region[1], *row) != ZCL_OK || tight > SIZE_MAX)
        return CL_INVALID_VALUE;
    // For region {8, 3, 2} with both pitches 0, the row pitch becomes 8 and the slice pitch 24.
    // With row pitch 16 the tight slice is 48: 64 is accepted, but 56 is refused because it is no
    // multiple of 16.
    if (*slice == 0)
        *slice = (size_t)tight;
    else if (*slice < tight || *slice % *row != 0)
        return CL_INVALID_VALUE;
    return CL_SUCCESS;
}

/* The byte just past the rectangle, or false when it overflows. */
static bool zclp_rect_end(const size_t *origin, const size_t *region, uint64_t row, uint64_t slice,
                          uint64_t *end)
{
    uint64_t a, b, c, d, e, sum = origin[0] + (uint64_t)region[0];
    // The end is that of the last row in the last slice. For origin {4, 1, 0}, region {8, 3, 2}
    // and pitches 16 and 64, it is 12 + 16 + 0 + 32 + 64 = 124. The region must have no zero
    // entry, or the subtractions of 1 would wrap.
    if (sum < origin[0] || zcl_mul_checked(&a, origin[1], row) || zcl_mul_checked(&b, origin[2], slice) ||
        zcl_mul_checked(&c, row, region[1] - 1) || zcl_mul_checked(&d, slice, region[2] - 1))
        return false;
    const uint64_t terms[4] = { a, b, c, d };
    for (uint64_t t : terms) {
        // Unsigned addition wraps silently, and a sum smaller than what it started from is the
        // sign of it. Each term is checked, since a wrapped end could look small enough to fit.
        e = sum + t;
        if (e < sum)
            return false;
        sum = e;
    }
    *end = sum;
    return true;
}

// Works in the buffer's own bytes: `mem->size` is the limit and the sub-buffer origin is left out.
// As the end belongs to the farthest row, one comparison covers the whole rectangle, and an end
// equal to the size is still inside.
static bool zclp_rect_inside(const zcl_mem *mem, const size_t *origin, const size_t *region,
                             uint64_t row, uint64_t slice)
{
    uint64_t end = 0;
    return zclp_rect_end(origin, region, row, slice, &end) && end <= mem->size;
}

// Has to pass before the pitch and end helpers run, because they divide by values derived from the
// region and subtract 1 from its entries.
static bool zclp_region_valid(const size_t *region)
{
    return region && region[0] && region[1] && region[2];
}

// Stands in for a null origin pointer, so that the code after it can index the origin without
// testing again.
static const size_t zclp_zero_origin[3] = { 0, 0, 0 };

/* A buffer rectangle: rows of region x bytes at the given pitches. */
static zcl_mem_usage zclp_rect_usage(zcl_mem *mem, const size_t *origin, const size_t *region,
                                     uint64_t row, uint64_t slice, uint8_t before, uint8_t after)
{
    // Computes the first byte from the unadjusted origin and lets the helper add the sub-buffer's.
    // These products do not overflow for a rectangle that zclp_rect_inside has accepted, so call
    // this after that check.
    zcl_mem_usage u = zcl_mem_usage_range(mem, (uint64_t)origin[0] + origin[1] * row + origin[2] * slice,
                                       region[0], before, after);
    u.rows = region[1];
    u.slices = region[2];
    u.row_pitch = row;
    u.slice_pitch = slice;
    u.layout = ZCL_LAYOUT_ROWS;
    return u;
}

/* The first byte of the last row of `side` that starts at or before `at`,
 * or false when none does. The rows of an accepted rectangle lie apart and
 * in order (row pitch >= row, slice pitch >= rows x row pitch), so that row
 * is the only one that can reach `at`. */
static bool zclp_last_row_start(const zcl_rect_side *side, const size_t *region, uint64_t at,
                                uint64_t *start)
{
    // Nothing starts at or before `at`, and the unsigned subtraction below would wrap.
    if (at < side->start)
        return false;
    uint64_t k = at - side->start;
    // The quotient can point past the last slice when `at` lies beyond the rectangle, so it is
    // clamped to the last one that exists. The row index gets the same treatment, which also
    // covers the gap between the rows of one slice and the next slice.
    uint64_t z = k / side->slice_pitch;
    if (z > region[2] - 1)
        z = region[2] - 1;
    // With start 100, pitches 16 and 64 and region {8, 3, 2}, `at` 150 gives k = 50, slice 0 and
    // row 3, clamped to 2. The row found starts at 132 and ends before 140.
    uint64_t y = (k - z * side->slice_pitch) / side->row_pitch;
    if (y > region[1] - 1)
        y = region[1] - 1;
    *start = side->start + z * side->slice_pitch + y * side->row_pitch;
    return true;
}

// Both starts must be counted in the same storage, and the region and pitches must be nonzero and
// already accepted by the pitch rules, as zclp_last_row_start depends on ordered, separate rows.
// The cost is one constant-time lookup per source row, whatever the row length.
bool zcl_copy_rect_overlaps(const zcl_rect_side *src, const zcl_rect_side *dst, const size_t region[3])
{
    /* Walk the source's rows; each is checked against the one destination
     * row that could reach it. Exact for any pitches the API accepts. */
    for (uint64_t z = 0; z < region[2]; ++z) {
        for (uint64_t y = 0; y < region[1]; ++y) {
            uint64_t row = src->start + z * src->slice_pitch + y * src->row_pitch;
            uint64_t other;
            // The lookup uses the last byte of the source row, so the row it returns starts no
            // later than that byte. The two then share bytes exactly when that destination row
            // ends after the source row starts.
            if (zclp_last_row_start(dst, region, row + region[0] - 1, &other) &&
                other + region[0] > row)
                return true;
        }
    }
    return false;
}

static cl_int zclp_transfer_rect(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking,
                                 const size_t *buffer_origin, const size_t *host_origin,
                                 const size_t *region, size_t buffer_row, size_t buffer_slice,
                                 size_t host_row, size_t host_slice, void *ptr, cl_uint wait_count,
                                 const cl_event *wait_list, cl_event *event, bool read)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    zcl_mem *mem = zcl_buffer_of(buffer);
    if (!mem)
        return CL_INVALID_MEM_OBJECT;
    // External resources are tested together with the access flags here, ahead of the null
    // pointer; the plain form tests the pointer between the two.
    if (zcl_mem_has_external_resources(mem) ||
        (mem->flags & (read ? ZCLP_HOST_READ_DENIED : ZCLP_HOST_WRITE_DENIED)))
        return CL_INVALID_OPERATION;
    if (!ptr)
        return CL_INVALID_VALUE;
    if (zcl_mem_context(mem) != queue->context)
        return CL_INVALID_CONTEXT;
    cl_int code = zcl_check_event_wait_list(wait_count, wait_list, queue->context);
    if (code != CL_SUCCESS)
        return code;
    if (!zcl_sub_buffer_aligned(queue, mem))
        return CL_MISALIGNED_SUB_BUFFER_OFFSET;
    if (!zclp_region_valid(region))
        return CL_INVALID_VALUE;
    // Each side is resolved on its own, so the buffer may be tightly packed while the host image
    // has padded rows, or the reverse.
    if ((code = zclp_rect_pitches(region, &buffer_row, &buffer_slice)) != CL_SUCCESS ||
        (code = zclp_rect_pitches(region, &host_row, &host_slice)) != CL_SUCCESS)
        return code;
    const size_t *bo = buffer_origin ? buffer_origin : zclp_zero_origin;
    const size_t *ho = host_origin ? host_origin : zclp_zero_origin;
    // Only the buffer has a known size to test against. The extent of the host memory is up to the
    // application, which must provide room for its origin and pitches.
    if (!zclp_rect_inside(mem, bo, region, buffer_row, buffer_slice))
        return CL_INVALID_VALUE;
    zcl_transfer_args args;
    memset(&args, 0, sizeof(args));
    args.host = ptr;
    zcl_copy_region *r = &args.region;
    // From here `buf` and `host` name the two sides whichever way the data flows. Indexing them by
    // 0, 1 and 2 relies on the region keeping its x, y and z fields next to each other in that
    // order.
    uint64_t *buf = read ? &r->src_x : &r->dst_x;
    uint64_t *host = read ? &r->dst_x : &r->src_x;
    // The sub-buffer origin is a byte count, so it belongs in x alone; y and z count rows and
    // slices and are scaled by the pitches.
    buf[0] = bo[0] + mem->origin, buf[1] = bo[1], buf[2] = bo[2];
    host[0] = ho[0], host[1] = ho[1], host[2] = ho[2];
    // A row is moved as one element of region[0] bytes, with region[1] rows in each slice and
    // region[2] slices.
    r->element_size = region[0];
    r->inner = region[1];
    r->outer = region[2];
    (read ? r->src_row_pitch : r->dst_row_pitch) = buffer_row;
    (read ? r->src_slice_pitch : r->dst_slice_pitch) = buffer_slice;
    (read ? r->dst_row_pitch : r->src_row_pitch) = host_row;
    (read ? r->dst_slice_pitch : r->src_slice_pitch) = host_slice;
    args.to_host = read ? 1 : 0;
    // The usage is given the caller's origin, not `buf`, which already includes the sub-buffer's.
    zcl_mem_usage usage = zclp_rect_usage(mem, bo, region, buffer_row, buffer_slice, ZCL_SYNC_TO_CPU,
                                          read ? ZCL_SYNC_NONE : ZCL_SYNC_TO_GPU);
    return zcl_status_to_cl_error(zcl_enqueue_host_command(
        queue, blocking != CL_FALSE, zcl_host_transfer_run, &args, sizeof(args), &usage, wait_count,
        wait_list, event, read ? ZCLP_TYPE_READ_RECT : ZCLP_TYPE_WRITE_RECT));
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueReadBufferRect(
    cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_read, const size_t *buffer_origin,
    const size_t *host_origin, const size_t *region, size_t buffer_row_pitch,
    size_t buffer_slice_pitch, size_t host_row_pitch, size_t host_slice_pitch, void *ptr,
    cl_uint num_events_in_wait_list, const cl_event *event_wait_list, cl_event *event)
{
    return zclp_transfer_rect(command_queue, buffer, blocking_read, buffer_origin, host_origin, region,
                              buffer_row_pitch, buffer_slice_pitch, host_row_pitch, host_slice_pitch,
                              ptr, num_events_in_wait_list, event_wait_list, event, true);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueWriteBufferRect(
    cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_write, const size_t *buffer_origin,
    const size_t *host_origin, const size_t *region, size_t buffer_row_pitch,
    size_t buffer_slice_pitch, size_t host_row_pitch, size_t host_slice_pitch, const void *ptr,
    cl_uint num_events_in_wait_list, const cl_event *event_wait_list, cl_event *event)
{
    return zclp_transfer_rect(command_queue, buffer, blocking_write, buffer_origin, host_origin, region,
                              buffer_row_pitch, buffer_slice_pitch, host_row_pitch, host_slice_pitch,
                              const_cast<void *>(ptr), num_events_in_wait_list, event_wait_list, event,
                              false);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueCopyBufferRect(
    cl_command_queue command_queue, cl_mem src_buffer, cl_mem dst_buffer, const size_t *src_origin,
    const size_t *dst_origin, const size_t *region, size_t src_row_pitch, size_t src_slice_pitch,
    size_t dst_row_pitch, size_t dst_slice_pitch, cl_uint num_events_in_wait_list,
    const cl_event *event_wait_list, cl_event *event)
{
    zcl_command_queue *queue;
    zcl_mem *src, *dst;
    cl_int code = zclp_copy_operands(command_queue, src_buffer, dst_buffer, num_events_in_wait_list,
                                     event_wait_list, &queue, &src, &dst);
    if (code != CL_SUCCESS)
        return code;
    if (!zclp_region_valid(region))
        return CL_INVALID_VALUE;
    if ((code = zclp_rect_pitches(region, &src_row_pitch, &src_slice_pitch)) != CL_SUCCESS ||
        (code = zclp_rect_pitches(region, &dst_row_pitch, &dst_slice_pitch)) != CL_SUCCESS)
        return code;
    // Within one buffer object both sides must have the same layout. The comparison follows the
    // filling in of defaults, so for rows of 8 bytes a pitch of 0 on one side matches an explicit
    // 8 on the other.
    if (src == dst && (src_row_pitch != dst_row_pitch || src_slice_pitch != dst_slice_pitch))
        return CL_INVALID_VALUE;
    const size_t *so = src_origin ? src_origin : zclp_zero_origin;
    const size_t *dso = dst_origin ? dst_origin : zclp_zero_origin;
    if (!zclp_rect_inside(src, so, region, src_row_pitch, src_slice_pitch) ||
        !zclp_rect_inside(dst, dso, region, dst_row_pitch, dst_slice_pitch))
        return CL_INVALID_VALUE;
    /* Both sides in the root's bytes (64-bit: the sums were bounded above). */
    const uint64_t src_x = so[0] + src->origin, dst_x = dso[0] + dst->origin;
    // Compares roots, not handles, so two sub-buffers of one parent are tested too. Buffers with
    // different roots skip the row walk.
    if (zcl_mem_root(src) == zcl_mem_root(dst)) {
        // Flattens the origin into the byte where the first row starts. For a sub-buffer at 256,
        // origin {4, 1, 0} and row pitch 16, that is 260 + 16 = 276.
        const zcl_rect_side from = { src_x + (uint64_t)so[1] * src_row_pitch + (uint64_t)so[2] * src_slice_pitch,
                                     src_row_pitch, src_slice_pitch };
        const zcl_rect_side to = { dst_x + (uint64_t)dso[1] * dst_row_pitch + (uint64_t)dso[2] * dst_slice_pitch,
                                   dst_row_pitch, dst_slice_pitch };
        if (zcl_copy_rect_overlaps(&from, &to, region))
            return CL_MEM_COPY_OVERLAP;
    }
    zcl_transfer_args args;
    memset(&args, 0, sizeof(args));
    zcl_copy_region *r = &args.region;
    // x already includes the sub-buffer origin, while y and z stay in rows and slices because the
    // pitches travel beside them. The flattened starts used for the overlap test must not be put
    // here.
    r->src_x = src_x, r->src_y = so[1], r->src_z = so[2];
    r->dst_x = dst_x, r->dst_y = dso[1], r->dst_z = dso[2];
    r->element_size = region[0];
    r->inner = region[1];
    r->outer = region[2];
    r->src_row_pitch = src_row_pitch, r->src_slice_pitch = src_slice_pitch;
    r->dst_row_pitch = dst_row_pitch, r->dst_slice_pitch = dst_slice_pitch;
    // The usages span each buffer from its first byte to its last instead of describing the rows,
    // which covers every rectangle that passed the bounds test.
    zcl_mem_usage usages[2] = {
        zcl_mem_usage_range(src, 0, src->size, ZCL_SYNC_TO_CPU, ZCL_SYNC_TO_GPU),
        zcl_mem_usage_range(dst, 0, dst->size, ZCL_SYNC_TO_CPU, ZCL_SYNC_TO_GPU),
    };
    return zcl_status_to_cl_error(zcl_enqueue_host_copy(queue, &args, sizeof(args), usages,
                                                        num_events_in_wait_list, event_wait_list,
                                                        event, ZCLP_TYPE_COPY_RECT));
}

/* ---- Fill ---- */

struct zclp_fill_args {
    uint64_t offset; /* in the root's storage */
    uint64_t size;
    uint64_t pattern_size;
    // Holds the pattern by value, so the application's pointer is not needed when the command
    // runs. Its length matches the largest pattern size clEnqueueFillBuffer accepts; the two must
    // change together.
    uint8_t pattern[128];
};
static_assert(sizeof(zclp_fill_args) <= ZCL_HOST_ARGS_SIZE, "fits the payload's block");

// Runs as the host command queued by clEnqueueFillBuffer and finds the buffer through the first
// usage. An empty fill succeeds before any storage is looked up; missing storage or a null CPU
// address is reported as an allocation failure.
static uint32_t zclp_fill_run(zcl_host_payload *payload)
{
    const zclp_fill_args *args = reinterpret_cast<const zclp_fill_args *>(payload->args);
    if (args->size == 0)
        return ZCL_OK;
    zcl_mem_backing *backing = zcl_mem_get_transfer_backing(payload->usages[0].object, 1);
    uint8_t *cpu = backing ? static_cast<uint8_t *>(backing->ops->cpu_address(backing)) : nullptr;
    if (!cpu)
        return ZCL_ERR_MEM_ALLOCATION_FAILURE;
    // `args->offset` already contains the sub-buffer origin, so it is applied directly to the
    // storage's base address.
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
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    zcl_mem *mem = zcl_buffer_of(buffer);
    if (!mem)
        return CL_INVALID_MEM_OBJECT;
    if (zcl_mem_has_external_resources(mem))
        return CL_INVALID_OPERATION;
    if (zcl_mem_context(mem) != queue->context)
        return CL_INVALID_CONTEXT;
    if (!zcl_sub_buffer_aligned(queue, mem))
        return CL_MISALIGNED_SUB_BUFFER_OFFSET;
    // The last test lets through powers of two only: 16 & 15 is 0, but 24 & 23 is 16. Together
    // with the limits this leaves 1, 2, 4 and so on up to 128.
    if (!pattern || pattern_size == 0 || pattern_size > 128 || (pattern_size & (pattern_size - 1)))
        return CL_INVALID_VALUE;
    // Offset and size must be whole multiples of the pattern. With 16 bytes, offset 32 and size 48
    // pass, while size 40 is refused. The offset is judged relative to this buffer, before any
    // sub-buffer origin is added.
    if (offset >= mem->size || size > mem->size - offset ||
        (pattern_size != 1 && (offset % pattern_size || size % pattern_size)))
        return CL_INVALID_VALUE;
    // The wait list is checked after the pattern and range, unlike in the reads, writes and
    // copies, so a call with both a bad range and a bad list reports the range.
    cl_int code = zcl_check_event_wait_list(num_events_in_wait_list, event_wait_list,
                                            queue->context);
    if (code != CL_SUCCESS)
        return code;
    /* An empty fill has nothing for a kernel to do. */
    if (!zcl_fill_on_host && size != 0)
        return zcl_enqueue_fill_buffer(queue, mem, pattern, pattern_size, offset, size, num_events_in_wait_list,
                                       event_wait_list, event);
    // Reached when host fills are switched on or the size is 0. An empty fill is still queued, so
    // its wait list and event work as for any other.
    zclp_fill_args args;
    memset(&args, 0, sizeof(args));
    // The host path needs the origin added here, while the kernel path above was handed the plain
    // offset along with the buffer.
    args.offset = offset + mem->origin;
    args.size = size;
    args.pattern_size = pattern_size;
    memcpy(args.pattern, pattern, pattern_size);
    zcl_mem_usage usage = zcl_mem_usage_range(mem, offset, size, ZCL_SYNC_TO_CPU, ZCL_SYNC_TO_GPU);
    // The API has no blocking form of fill, so the flag is a constant false.
    return zcl_status_to_cl_error(zcl_enqueue_host_command(
        queue, false, zclp_fill_run, &args, sizeof(args), &usage, num_events_in_wait_list,
        event_wait_list, event, ZCLP_TYPE_FILL));
}
