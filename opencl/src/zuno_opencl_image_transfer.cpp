/* Image commands: reads, writes and copies between images, buffers and
 * host memory, and the host fill (the kernel fill's reference). All of
 * them are host work on the queue's utility workers; texels move through
 * the surface layer's copy engine. */
#include <math.h>
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/compiler/zuno_clcc_shared.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "surface/include/zuno_cobj_copy.h"

// Each command validates its arguments in a fixed order, which decides the error code when several
// are wrong, and then describes the work as a copy region plus one or two memory usages. The
// region treats a whole row as one element, with rows as the inner count and slices as the outer.
// The usages say which bytes are touched and how they are synchronized before and after the work.
// Reads, writes and host fills queue a host command with one usage, while copies pass two, source
// first. A fill first converts its colour into a single packed texel.
enum : uint32_t {
    ZCLP_TYPE_READ_IMAGE = 6,
    ZCLP_TYPE_WRITE_IMAGE = 7,
    ZCLP_TYPE_COPY_IMAGE = 8,
    ZCLP_TYPE_COPY_IMAGE_TO_BUFFER = 9,
    ZCLP_TYPE_COPY_BUFFER_TO_IMAGE = 10,
    ZCLP_TYPE_FILL_IMAGE = 24,
};

// Used when a read, write or copy is given a null origin. The fill command refuses a null origin
// instead.
static const size_t zclp_zero_origin[3] = { 0, 0, 0 };

/* ---- Usages ---- */

zcl_mem_usage zcl_mem_usage_image_bytes(zcl_mem *image, uint64_t offset, uint64_t bytes, uint8_t before,
                                        uint8_t after)
{
    // Starts from the plain byte range and redirects it below only when the image has an
    // allocation, a device surface and storage.
    zcl_mem_usage u = zcl_mem_usage_range(image, offset, bytes, before, after);
    /* Cache maintenance goes through the allocation over the surface's
     * memory, where the texels start past the surface's own offset. */
    zcl_mem_backing *surface = image->image_device;
    if (image->allocation && surface && image->storage) {
        uint8_t *first = static_cast<uint8_t *>(surface->ops->cpu_address(surface));
        if (first) {
            u.backing = image->allocation->backing;
            // The shift is the distance from the start of the storage to the first texel: a
            // surface mapped 64 bytes into the storage moves the range on by 64. Without it,
            // maintenance would cover the wrong bytes.
            u.offset += (uint64_t)(first - static_cast<uint8_t *>(image->storage));
        }
    }
    return u;
}

// Describes a box of texels as rows within slices, using the surface's own pitches and not those
// of the host. With 4-byte texels and a row pitch of 256, origin (2, 3, 0) starts at byte 2 * 4 +
// 3 * 256 = 776.
zcl_mem_usage zcl_mem_usage_from_image(zcl_mem *image, const size_t *origin, const size_t *region, uint8_t before,
                                       uint8_t after)
{
    uint64_t element = zcl_image_element_size(image->format);
    uint64_t row = 0, slice = 0;
    zcl_image_device_pitches(image, &row, &slice);
    zcl_mem_usage u = zcl_mem_usage_image_bytes(image, origin[0] * element + origin[1] * row + origin[2] * slice,
                                                region[0] * element, before, after);
    u.rows = region[1];
    u.slices = region[2];
    u.row_pitch = row;
    u.slice_pitch = slice;
    /* Whole rows that follow each other are one range to maintain. */
    bool rows_follow = u.rows == 1 || row == u.row_bytes;
    bool slices_follow = u.slices == 1 || slice == row * u.rows;
    // A box 64 texels wide at 4 bytes each, in 256-byte rows with 16 rows to a 4096-byte slice, is
    // contiguous. At 32 texels wide a row holds only 128 of the 256 bytes, so the layout becomes
    // rows.
    u.layout = rows_follow && slices_follow ? ZCL_LAYOUT_CONTIGUOUS : ZCL_LAYOUT_ROWS;
    return u;
}

/* ---- Common checks ---- */

static bool zclp_region_valid(const size_t *region)
{
    // Also guards the code that follows: the pitch and span calculations read region without a
    // null test and subtract one from its extents.
    return region && region[0] && region[1] && region[2];
}

/* Host pitches of a read or write: defaults, then the rules of each kind. */
static cl_int zclp_host_pitches(const zcl_mem *image, const size_t *region, size_t *row, size_t *slice)
{
    // Both pitches are in-out values, and zero asks for tight packing. For 10 texels of 4 bytes, 0
    // becomes 40, 64 is kept and 32 is refused as smaller than a row.
    uint64_t min_row = region[0] * (uint64_t)zcl_image_element_size(image->format);
    if (*row == 0)
        *row = (size_t)min_row;
    else if (*row < min_row)
        return CL_INVALID_IMAGE_SIZE;
    switch (image->kind) {
    case ZCL_MEM_KIND_IMAGE3D:
    case ZCL_MEM_KIND_IMAGE2D_ARRAY: {
        uint64_t min_slice = 0;
        // The region has not yet been compared with the image at this point, so the product may be
        // huge and has to be checked for overflow.
        if (zcl_mul_checked(&min_slice, *row, region[1]) != ZCL_OK || min_slice > SIZE_MAX)
            return CL_INVALID_IMAGE_SIZE;
        if (*slice == 0)
            *slice = (size_t)min_slice;
        else if (*slice < min_slice)
            return CL_INVALID_IMAGE_SIZE;
        return CL_SUCCESS;
    }
    case ZCL_MEM_KIND_IMAGE1D_ARRAY:
        // The layers of a 1D array are counted by region[1] and stepped by the row pitch, so a
        // separate slice pitch can only repeat that value.
        if (*slice != 0 && *slice != *row)
            return CL_INVALID_IMAGE_SIZE;
        *slice = *row;
        return CL_SUCCESS;
    default:
        // Kinds without slices accept no slice pitch from the caller; the derived value just
        // completes the copy region.
        if (*slice != 0)
            return CL_INVALID_VALUE;
        *slice = *row * region[1];
        return CL_SUCCESS;
    }
}

/* ---- Read and write ---- */

/* Whether the host bytes a transfer spans lie in the address space: pitches
 * that would run past its end can never be transferred. */
static bool zclp_host_span_fits(const void *ptr, const size_t *region, uint64_t row_bytes, uint64_t row_pitch,
                                uint64_t slice_pitch)
{
    // Needs extents of at least one, or the subtractions would wrap. The last row counts only its
    // own bytes, not its padding: three rows of 40 bytes at pitch 64 span 2 * 64 + 40 = 168.
    uint64_t rows = 0, slices = 0;
    if (zcl_mul_checked(&rows, row_pitch, region[1] - 1) != ZCL_OK ||
        zcl_mul_checked(&slices, slice_pitch, region[2] - 1) != ZCL_OK)
        return false;
    const uint64_t before_last_row = slices + rows, span = before_last_row + row_bytes;
    // The first two comparisons catch wrapping in the sums. The last uses span - 1, so a transfer
    // may end exactly on the highest address.
    return before_last_row >= slices && span >= before_last_row &&
           span - 1 <= (uint64_t)(UINTPTR_MAX - (uintptr_t)ptr);
}

// Shared body of the read and write commands; the read flag decides which side of the copy region
// is the image and which is the host.
static cl_int zclp_transfer_image(cl_command_queue command_queue, cl_mem handle, cl_bool blocking,
                                  const size_t *origin, const size_t *region, size_t row_pitch, size_t slice_pitch,
                                  void *ptr, cl_uint wait_count, const cl_event *wait_list, cl_event *event,
                                  bool read)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    zcl_mem *image = zcl_image_of(handle);
    if (!image)
        return CL_INVALID_MEM_OBJECT;
    if (zcl_mem_has_external_resources(image))
        return CL_INVALID_OPERATION;
    if (!ptr)
        return CL_INVALID_VALUE;
    if (zcl_mem_context(image) != queue->context)
        return CL_INVALID_CONTEXT;
    cl_int code = zcl_check_event_wait_list(wait_count, wait_list, queue->context);
    if (code != CL_SUCCESS)
        return code;
    if (!zcl_device_image_support(queue->device))
        return CL_INVALID_OPERATION;
    if (!zclp_region_valid(region))
        return CL_INVALID_VALUE;
    // Replaces zero pitches by their defaults, so it has to run before the span test and before
    // the pitches go into the copy region.
    if ((code = zclp_host_pitches(image, region, &row_pitch, &slice_pitch)) != CL_SUCCESS)
        return code;
    if (!zclp_host_span_fits(ptr, region, region[0] * (uint64_t)zcl_image_element_size(image->format), row_pitch,
                             slice_pitch))
        return CL_INVALID_VALUE;
    const size_t *o = origin ? origin : zclp_zero_origin;
    if ((code = zcl_image_check_region(queue->device, image, o, region)) != CL_SUCCESS ||
        (code = zcl_image_format_check(queue, image)) != CL_SUCCESS)
        return code;
    // The host access flags of the image forbid one direction each, and NO_ACCESS forbids both.
    uint64_t denied = read ? CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS
                           : CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS;
    if (image->flags & denied)
        return CL_INVALID_OPERATION;
    zcl_transfer_args args;
    memset(&args, 0, sizeof(args));
    args.host = ptr;
    zcl_copy_region &r = args.region;
    // Writes three values through a pointer to the x field, so x, y and z must remain adjacent
    // 64-bit members of zcl_copy_region. The image side is positioned in texels; the host side
    // stays at zero from the memset.
    uint64_t *at = read ? &r.src_x : &r.dst_x;
    at[0] = o[0], at[1] = o[1], at[2] = o[2];
    (read ? r.dst_row_pitch : r.src_row_pitch) = row_pitch;
    (read ? r.dst_slice_pitch : r.src_slice_pitch) = slice_pitch;
    // An element here is a whole row in bytes, not a texel: 10 texels of 4 bytes make 40.
    r.element_size = region[0] * (uint64_t)zcl_image_element_size(image->format);
    r.inner = region[1];
    r.outer = region[2];
    args.to_host = read ? 1 : 0;
    // Both directions synchronize to the CPU before the work, but only a write changes the image
    // and has to be made visible to the GPU afterwards.
    zcl_mem_usage usage = zcl_mem_usage_from_image(image, o, region, ZCL_SYNC_TO_CPU,
                                                   read ? ZCL_SYNC_NONE : ZCL_SYNC_TO_GPU);
    return zcl_status_to_cl_error(zcl_enqueue_host_command(
        queue, blocking != CL_FALSE, zcl_host_transfer_run, &args, sizeof(args), &usage, wait_count, wait_list,
        event, read ? ZCLP_TYPE_READ_IMAGE : ZCLP_TYPE_WRITE_IMAGE));
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueReadImage(cl_command_queue command_queue, cl_mem image, cl_bool blocking_read,
                                                  const size_t *origin, const size_t *region, size_t row_pitch,
                                                  size_t slice_pitch, void *ptr, cl_uint num_events_in_wait_list,
                                                  const cl_event *event_wait_list, cl_event *event)
{
    return zclp_transfer_image(command_queue, image, blocking_read, origin, region, row_pitch, slice_pitch, ptr,
                               num_events_in_wait_list, event_wait_list, event, true);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueWriteImage(cl_command_queue command_queue, cl_mem image,
                                                   cl_bool blocking_write, const size_t *origin, const size_t *region,
                                                   size_t input_row_pitch, size_t input_slice_pitch, const void *ptr,
                                                   cl_uint num_events_in_wait_list, const cl_event *event_wait_list,
                                                   cl_event *event)
{
    // The cast is needed only because the shared body takes one pointer type for both directions;
    // with read false the host memory is the source.
    return zclp_transfer_image(command_queue, image, blocking_write, origin, region, input_row_pitch,
                               input_slice_pitch, const_cast<void *>(ptr), num_events_in_wait_list,
                               event_wait_list, event, false);
}

/* ---- Copies ---- */

static bool zclp_boxes_meet(const size_t *a, const size_t *b, const size_t *region)
{
    // The boxes are half-open and meet only if they overlap on all three axes. With a width of 8,
    // x origins 0 and 8 merely touch and are allowed, while 0 and 7 overlap on that axis. The sums
    // cannot wrap because both boxes have already passed the region check.
    for (int i = 0; i < 3; ++i)
        if (a[i] + region[i] <= b[i] || b[i] + region[i] <= a[i])
            return false;
    return true;
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueCopyImage(cl_command_queue command_queue, cl_mem src_image, cl_mem dst_image,
                                                  const size_t *src_origin, const size_t *dst_origin,
                                                  const size_t *region, cl_uint num_events_in_wait_list,
                                                  const cl_event *event_wait_list, cl_event *event)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    if (!zcl_device_image_support(queue->device))
        return CL_INVALID_OPERATION;
    zcl_mem *src = zcl_image_of(src_image);
    zcl_mem *dst = zcl_image_of(dst_image);
    if (!src || !dst)
        return CL_INVALID_MEM_OBJECT;
    if (zcl_mem_has_external_resources(src) || zcl_mem_has_external_resources(dst))
        return CL_INVALID_OPERATION;
    if (zcl_mem_context(src) != queue->context || zcl_mem_context(dst) != queue->context)
        return CL_INVALID_CONTEXT;
    cl_int code = zcl_check_event_wait_list(num_events_in_wait_list, event_wait_list, queue->context);
    if (code != CL_SUCCESS)
        return code;
    // Order and type must both be equal, not just the texel size. No conversion takes place, and
    // one element size serves both images.
    if (src->format.order != dst->format.order || src->format.type != dst->format.type)
        return CL_IMAGE_FORMAT_MISMATCH;
    if (!zclp_region_valid(region))
        return CL_INVALID_VALUE;
    const size_t *so = src_origin ? src_origin : zclp_zero_origin;
    const size_t *dso = dst_origin ? dst_origin : zclp_zero_origin;
    // Copies use the variant that reports an oversized 3D image or 2D array before a region out of
    // bounds.
    if ((code = zcl_image_check_region_limits_first(queue->device, src, so, region)) != CL_SUCCESS ||
        (code = zcl_image_check_region_limits_first(queue->device, dst, dso, region)) != CL_SUCCESS)
        return code;
    // Overlap matters only within one image object, and this test must follow the region checks
    // that keep its sums in range.
    if (src == dst && zclp_boxes_meet(so, dso, region))
        return CL_MEM_COPY_OVERLAP;
    if ((code = zcl_image_format_check(queue, src)) != CL_SUCCESS ||
        (code = zcl_image_format_check(queue, dst)) != CL_SUCCESS)
        return code;
    zcl_transfer_args args;
    memset(&args, 0, sizeof(args));
    zcl_copy_region &r = args.region;
    r.src_x = so[0], r.src_y = so[1], r.src_z = so[2];
    r.dst_x = dso[0], r.dst_y = dso[1], r.dst_z = dso[2];
    r.element_size = region[0] * (uint64_t)zcl_image_element_size(src->format);
    r.inner = region[1];
    r.outer = region[2];
    // The source must come first and the destination second, as no separate marker is passed. Only
    // the destination is synchronized back to the GPU.
    zcl_mem_usage usages[2] = {
        zcl_mem_usage_from_image(src, so, region, ZCL_SYNC_TO_CPU, ZCL_SYNC_NONE),
        zcl_mem_usage_from_image(dst, dso, region, ZCL_SYNC_TO_CPU, ZCL_SYNC_TO_GPU),
    };
    return zcl_status_to_cl_error(zcl_enqueue_host_copy(queue, &args, sizeof(args), usages, num_events_in_wait_list,
                                                        event_wait_list, event, ZCLP_TYPE_COPY_IMAGE));
}

/* Copies between an image and a buffer: the checks of both directions and
 * the packed rectangle on the buffer side. */
static cl_int zclp_copy_image_buffer(cl_command_queue command_queue, cl_mem image_handle, cl_mem buffer_handle,
                                     const size_t *origin, const size_t *region, size_t offset,
                                     cl_uint wait_count, const cl_event *wait_list, cl_event *event,
                                     bool to_buffer)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    if (!zcl_device_image_support(queue->device))
        return CL_INVALID_OPERATION;
    zcl_mem *image = zcl_image_of(image_handle);
    zcl_mem *buffer = zcl_buffer_of(buffer_handle);
    if (to_buffer ? (!image || !buffer) : (!buffer || !image))
        return CL_INVALID_MEM_OBJECT;
    if (zcl_mem_has_external_resources(image) || zcl_mem_has_external_resources(buffer))
        return CL_INVALID_OPERATION;
    if (zcl_mem_context(image) != queue->context || zcl_mem_context(buffer) != queue->context)
        return CL_INVALID_CONTEXT;
    cl_int code = zcl_check_event_wait_list(wait_count, wait_list, queue->context);
    if (code != CL_SUCCESS)
        return code;
    if (!zcl_sub_buffer_aligned(queue, buffer))
        return CL_MISALIGNED_SUB_BUFFER_OFFSET;
    // Refusing an offset at or past the end keeps buffer->size - offset below from wrapping.
    if (!zclp_region_valid(region) || offset >= buffer->size)
        return CL_INVALID_VALUE;
    const size_t *o = origin ? origin : zclp_zero_origin;
    if ((code = zcl_image_check_region_limits_first(queue->device, image, o, region)) != CL_SUCCESS)
        return code;
    uint64_t element = zcl_image_element_size(image->format);
    uint64_t row = 0, slice = 0, bytes = 0;
    // The buffer side is always tightly packed. A region of 10 x 4 x 2 texels at 4 bytes gives a
    // row of 40, a slice of 160 and 320 bytes in all, so offset 64 needs a buffer of at least 384
    // bytes.
    if (zcl_mul_checked(&row, region[0], element) != ZCL_OK ||
        zcl_mul_checked(&slice, row, region[1]) != ZCL_OK || zcl_mul_checked(&bytes, slice, region[2]) != ZCL_OK ||
        bytes > buffer->size - offset)
        return CL_INVALID_VALUE;
    if ((code = zcl_image_format_check(queue, image)) != CL_SUCCESS)
        return code;
    zcl_transfer_args args;
    memset(&args, 0, sizeof(args));
    zcl_copy_region &r = args.region;
    // As in zclp_transfer_image, this fills three adjacent fields with texel positions. The
    // buffer's x is in bytes instead and includes buffer->origin, so that a sub-buffer lands at
    // its place in the parent.
    uint64_t *at = to_buffer ? &r.src_x : &r.dst_x;
    at[0] = o[0], at[1] = o[1], at[2] = o[2];
    (to_buffer ? r.dst_x : r.src_x) = offset + buffer->origin;
    (to_buffer ? r.dst_row_pitch : r.src_row_pitch) = row;
    (to_buffer ? r.dst_slice_pitch : r.src_slice_pitch) = slice;
    r.element_size = row;
    r.inner = region[1];
    r.outer = region[2];
    zcl_mem_usage image_usage = zcl_mem_usage_from_image(image, o, region, ZCL_SYNC_TO_CPU,
                                                         to_buffer ? ZCL_SYNC_NONE : ZCL_SYNC_TO_GPU);
    // This offset is relative to the buffer object itself, without the origin that was added for
    // the copy region.
    zcl_mem_usage buffer_usage = zcl_mem_usage_range(buffer, offset, bytes, ZCL_SYNC_TO_CPU,
                                                     to_buffer ? ZCL_SYNC_TO_GPU : ZCL_SYNC_NONE);
    // Keeps the source-first order in both directions.
    zcl_mem_usage usages[2] = { to_buffer ? image_usage : buffer_usage, to_buffer ? buffer_usage : image_usage };
    return zcl_status_to_cl_error(zcl_enqueue_host_copy(
        queue, &args, sizeof(args), usages, wait_count, wait_list, event,
        to_buffer ? ZCLP_TYPE_COPY_IMAGE_TO_BUFFER : ZCLP_TYPE_COPY_BUFFER_TO_IMAGE));
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueCopyImageToBuffer(cl_command_queue command_queue, cl_mem src_image,
                                                          cl_mem dst_buffer, const size_t *src_origin,
                                                          const size_t *region, size_t dst_offset,
                                                          cl_uint num_events_in_wait_list,
                                                          const cl_event *event_wait_list, cl_event *event)
{
    return zclp_copy_image_buffer(command_queue, src_image, dst_buffer, src_origin, region, dst_offset,
                                  num_events_in_wait_list, event_wait_list, event, true);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueCopyBufferToImage(cl_command_queue command_queue, cl_mem src_buffer,
                                                          cl_mem dst_image, size_t src_offset,
                                                          const size_t *dst_origin, const size_t *region,
                                                          cl_uint num_events_in_wait_list,
                                                          const cl_event *event_wait_list, cl_event *event)
{
    // The image handle goes first whatever the direction; only the final flag says that the buffer
    // is the source.
    return zclp_copy_image_buffer(command_queue, dst_image, src_buffer, dst_origin, region, src_offset,
                                  num_events_in_wait_list, event_wait_list, event, false);
}

/* ---- Fill ---- */

void zcl_fill_color_linear_to_srgb(const uint32_t in[4], uint32_t out[4])
{
    // Encodes red, green and blue with the sRGB curve and leaves alpha linear. An input of 0.001
    // takes the straight part and gives 0.01292, while 0.5 takes the power part and gives about
    // 0.735.
    for (int i = 0; i < 3; ++i) {
        float c;
        memcpy(&c, &in[i], 4);
        // NaN is tested first because every comparison with it is false, which would otherwise
        // send it to the power function.
        float e = isnan(c) ? 0.0f : c > 1.0f ? 1.0f : c < 0.0f ? 0.0f
                : c < 0.0031308f ? 12.92f * c : fmaf(powf(c, 0.41666666f), 1.055f, -0.055f);
        memcpy(&out[i], &e, 4);
    }
    out[3] = in[3];
}

void zcl_fill_color_swap_ra(const uint32_t in[4], uint32_t out[4])
{
    // The arrays must be different: done in place, out[3] would receive the red that the first
    // line had already overwritten.
    out[0] = in[3];
    out[1] = in[1];
    out[2] = in[2];
    out[3] = in[0];
}

// Formats that are filled by converting the colour first and then storing it under another order.
// An A image is written as R, with alpha moved into the red channel.
static const zcl_fill_substitute zcl_fill_format_substitutes[] = {
    { CLCC_sRGBx, CLCC_RGBx, zcl_fill_color_linear_to_srgb },
    { CLCC_sRGB, CLCC_RGB, zcl_fill_color_linear_to_srgb },
    { CLCC_sRGBA, CLCC_RGBA, zcl_fill_color_linear_to_srgb },
    { CLCC_sBGRA, CLCC_BGRA, zcl_fill_color_linear_to_srgb },
    { CLCC_A, CLCC_R, zcl_fill_color_swap_ra },
};

const zcl_fill_substitute *zcl_fill_substitute_of(zcl_image_format format)
{
    // Substitution applies to UNORM_INT8 alone; other types of the same orders keep their own
    // format and an unconverted colour.
    for (const zcl_fill_substitute &s : zcl_fill_format_substitutes)
        if (s.order == format.order && format.type == CLCC_UNORM_INT8)
            return &s;
    return nullptr;
}

// Turns a 16-byte colour into one texel of the image's format. Two formats are tracked: format
// gives the size and channel class, while target is what the surface layer is asked to store.
uint32_t zcl_fill_pack_color(zcl_image_format format, const void *color, uint8_t texel[16])
{
    uint32_t value[4];
    // The colour is copied rather than cast, since the application's pointer need not be aligned
    // for 32-bit access.
    memcpy(value, color, sizeof(value));
    zcl_image_format target = format;
    if (const zcl_fill_substitute *s = zcl_fill_substitute_of(format)) {
        uint32_t converted[4];
        s->convert(value, converted);
        memcpy(value, converted, sizeof(value));
        target.order = s->substitute;
    }
    /* Signed normalized texels hold the same bits as signed integers of
     * their width: the colour is scaled, rounded and saturated here as
     * write_imagef does (-2.0 gives the lowest integer) and stored as
     * integers. */
    if (format.type == CLCC_SNORM_INT8 || format.type == CLCC_SNORM_INT16) {
        const float scale = format.type == CLCC_SNORM_INT8 ? 127.0f : 32767.0f;
        for (uint32_t &channel : value) {
            float c;
            memcpy(&c, &channel, 4);
            // For 8 bits, 1.0 becomes 127 and 0.5 becomes 63.5, which rounds to 64 in the default
            // rounding mode. NaN becomes 0 here, before the conversion to an integer, which would
            // be undefined for it.
            c = isnan(c) ? 0.0f : rintf(c * scale);
            c = c > scale ? scale : c < -scale - 1.0f ? -scale - 1.0f : c;
            // Going through int32_t keeps the sign bits: -128 is held as 0xFFFFFF80, ready to be
            // read as a signed 32-bit channel.
            channel = (uint32_t)(int32_t)c;
        }
        // The scale was chosen from the old type, so the change comes after the loop. From here on
        // the class selection sees a signed integer format.
        format.type = format.type == CLCC_SNORM_INT8 ? CLCC_SIGNED_INT8 : CLCC_SIGNED_INT16;
        target.type = format.type;
    }
    /* The colour as one texel of four 32-bit channels of the image's
     * channel class, converted by the surface layer into the format. */
    uint32_t klass = format.type == CLCC_SIGNED_INT8 || format.type == CLCC_SIGNED_INT16 ||
                             format.type == CLCC_SIGNED_INT32 ? CLCC_SIGNED_INT32
                   : format.type == CLCC_UNSIGNED_INT8 || format.type == CLCC_UNSIGNED_INT16 ||
                             format.type == CLCC_UNSIGNED_INT32 ? CLCC_UNSIGNED_INT32
                                                                : CLCC_FLOAT;
    cobj_image_desc src, dst;
    memset(&src, 0, sizeof(src));
    memset(&dst, 0, sizeof(dst));
    src.address = (uint64_t)(uintptr_t)value;
    // Element step and row pitch are in bits but the slice pitch is in bytes, so 128, 128 and 16
    // all describe the same single texel.
    src.element_step_bits = 128;
    src.row_pitch_bits = 128;
    src.slice_pitch = 16;
    src.format = zcl_image_format_word({ CLCC_RGBA, klass }, ZCL_FORMAT_WORD_READ);
    uint32_t element = zcl_image_element_size(format);
    // Bytes beyond the texel's own size stay zero, because the copy writes just one element.
    memset(texel, 0, 16);
    dst.address = (uint64_t)(uintptr_t)texel;
    dst.element_step_bits = (int32_t)(element * 8);
    dst.row_pitch_bits = (int32_t)(element * 8);
    dst.slice_pitch = (int32_t)element;
    dst.format = zcl_image_format_word(target, ZCL_FORMAT_WORD_STORE);
    // A zero word means that the surface layer cannot express one of the formats, so no copy is
    // attempted.
    if (!src.format || !dst.format)
        return ZCL_ERR_UNSUPPORTED;
    const cobj_origin3 at = { 0, 0, 0 };
    const cobj_region one = { 0, 0, 0, 1, 1, 1 };
    return cobj_image_copy(&dst, &at, &src, &one) == COBJ_COPY_OK ? ZCL_OK : ZCL_ERR_UNSUPPORTED;
}

// Everything the worker needs for a host fill. The two sizes differ: region.element_size is the
// bytes of a whole row, while element_size is the bytes of one texel.
struct zclp_fill_image_args {
    zcl_copy_region region; /* image side at dst; the source repeats one row */
    uint8_t texel[16];
    uint32_t element_size;
};
static_assert(sizeof(zclp_fill_image_args) <= ZCL_HOST_ARGS_SIZE, "fits the payload's block");

// Runs when the queued command executes. It expands the texel into one row in temporary memory,
// then has the image's backing write that row across the region.
static uint32_t zclp_fill_image_run(zcl_host_payload *payload)
{
    const zclp_fill_image_args *args = reinterpret_cast<const zclp_fill_image_args *>(payload->args);
    zcl_mem_backing *device = zcl_mem_get_transfer_backing(payload->usages[0].object, 1);
    if (!device)
        return ZCL_ERR_MEM_ALLOCATION_FAILURE;
    cmem_heap *heap = &payload->context->cctx->cl.heap;
    uint8_t *row = static_cast<uint8_t *>(cmem_heap_alloc(heap, args->region.element_size));
    if (!row)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    // The row length is a whole number of texels, so the last copy ends exactly at the end: five
    // 3-byte texels are written at 0, 3, 6, 9 and 12 of 15 bytes. The texel size must not be zero
    // or the loop would not advance; zcl_fill_pack_color has already refused out-of-range formats.
    for (uint64_t at = 0; at < args->region.element_size; at += args->element_size)
        memcpy(row + at, args->texel, args->element_size);
    /* Every row of the region reads the same source row. */
    uint32_t status = device->ops->write_region(device, row, &args->region);
    // The temporary row is released whether or not the write succeeded, and the write's status is
    // then returned.
    cmem_heap_free(row);
    return status;
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueFillImage(cl_command_queue command_queue, cl_mem image_handle,
                                                  const void *fill_color, const size_t *origin, const size_t *region,
                                                  cl_uint num_events_in_wait_list, const cl_event *event_wait_list,
                                                  cl_event *event)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    zcl_mem *image = zcl_image_of(image_handle);
    if (!image)
        return CL_INVALID_MEM_OBJECT;
    if (zcl_mem_has_external_resources(image))
        return CL_INVALID_OPERATION;
    if (zcl_mem_context(image) != queue->context)
        return CL_INVALID_CONTEXT;
    // The format is checked before the fill arguments, so an unsupported format is reported even
    // when the origin or region is also invalid.
    cl_int code = zcl_image_format_check(queue, image);
    if (code != CL_SUCCESS)
        return code;
    if (!origin || !zclp_region_valid(region) || !fill_color)
        return CL_INVALID_VALUE;
    if ((code = zcl_image_check_region(queue->device, image, origin, region)) != CL_SUCCESS)
        return code;
    if ((code = zcl_check_event_wait_list(num_events_in_wait_list, event_wait_list, queue->context)) !=
        CL_SUCCESS)
        return code;
    // Unless host filling is selected, the checked arguments go to the kernel path, which does its
    // own colour handling and returns an OpenCL error code directly.
    if (!zcl_fill_on_host)
        return zcl_enqueue_fill_image(queue, image, fill_color, origin, region, num_events_in_wait_list,
                                      event_wait_list, event);
    zclp_fill_image_args args;
    // Clearing the block also leaves the source pitches at zero, and that is what lets a single
    // row serve the whole region.
    memset(&args, 0, sizeof(args));
    // The colour is packed while the command is being queued, so a conversion failure reaches the
    // caller directly and the worker needs only the finished texel.
    if (zcl_fill_pack_color(image->format, fill_color, args.texel) != ZCL_OK)
        return CL_IMAGE_FORMAT_NOT_SUPPORTED;
    args.element_size = zcl_image_element_size(image->format);
    zcl_copy_region &r = args.region;
    r.dst_x = origin[0], r.dst_y = origin[1], r.dst_z = origin[2];
    r.element_size = region[0] * (uint64_t)args.element_size;
    r.inner = region[1];
    r.outer = region[2];
    zcl_mem_usage usage = zcl_mem_usage_from_image(image, origin, region, ZCL_SYNC_TO_CPU, ZCL_SYNC_TO_GPU);
    return zcl_status_to_cl_error(zcl_enqueue_host_command(queue, false, zclp_fill_image_run, &args, sizeof(args),
                                                           &usage, num_events_in_wait_list, event_wait_list, event,
                                                           ZCLP_TYPE_FILL_IMAGE));
}
