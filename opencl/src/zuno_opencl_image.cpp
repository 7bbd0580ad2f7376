/* Images: creation with every check of the API, images on buffers and
 * format views of other images, the storage behind them, and the format
 * and image queries. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/compiler/zuno_clcc_shared.h"
#include "opencl/src/zuno_opencl_priv.h"

/* Bytes an image on a buffer needs its buffer to be a multiple of: one
 * 512-bit block of an 8-bit format. */
#define ZCLP_IMAGE_BUFFER_GRANULE 64

zcl_mem *zcl_image_of(cl_mem handle)
{
    if (!zcl_header_valid(handle, ZCL_TAG_MEM))
        return nullptr;
    zcl_mem *mem = zcl_mem_from(handle);
    return zcl_mem_kind_is_image(mem->kind) ? mem : nullptr;
}

/* The context's devices that report image support, highest index first:
 * the one device of the platform when the context has it. */
static zcl_device *zclp_image_device(zcl_context *context)
{
    zcl_device *device = context->platform->device;
    if (!device || !(context->device_mask & (1u << device->index)) || !zcl_device_image_support(device))
        return nullptr;
    return device;
}

/* ---- Storage ---- */

static void zclp_upload_whole(zcl_mem *image, zcl_mem_backing *device, const void *host, uint32_t *status)
{
    const zcl_image_desc &d = image->image;
    zcl_copy_region r;
    memset(&r, 0, sizeof(r));
    r.element_size = d.width * zcl_image_element_size(image->format);
    r.inner = d.kind == ZCL_MEM_KIND_IMAGE1D_ARRAY ? d.array_size : d.height;
    r.outer = d.kind == ZCL_MEM_KIND_IMAGE2D_ARRAY ? d.array_size : d.depth;
    r.src_row_pitch = d.row_pitch;
    r.src_slice_pitch = d.slice_pitch;
    *status = device->ops->write_region(device, host, &r);
}

/* Makes the surface backing and the allocation record over its memory;
 * called under the storage lock. */
static uint32_t zclp_make_device_backing(zcl_mem *image)
{
    zcl_context *context = zcl_mem_context(image);
    zcl_mem_backing *backing = nullptr;
    cmem_hmem_handle memory;
    uint32_t status = zcl_backing_image_create(context->cctx, image, &backing, &memory);
    if (status != ZCL_OK)
        return status;
    zcl_mem_allocation *allocation = nullptr;
    void *cpu = zcl_ctx_mem_alloc(context, image->flags, image->size, 0, &allocation, &memory);
    if (!cpu) {
        backing->ops->destroy(backing);
        return ZCL_ERR_MEM_ALLOCATION_FAILURE;
    }
    allocation->backing->image = 1;
    image->allocation = allocation;
    image->storage = cpu;
    image->image_device = backing;
    return ZCL_OK;
}

static bool zclp_on_buffer(const zcl_mem *image)
{
    return image->image.associated && !zcl_mem_kind_is_image(image->image.associated->kind);
}

zcl_mem_backing *zcl_image_get_backing(zcl_mem *image, zcl_device *device, bool *is_device_side)
{
    zcl_mem *lock_owner = image;
    if (zclp_on_buffer(image)) {
        /* The buffer's storage first: its lock is the one taken below. */
        zcl_mem *buffer = image->image.associated;
        if (!zcl_mem_get_backing(buffer, zcl_mem_context(image)->platform->device, nullptr))
            return nullptr;
        lock_owner = zcl_mem_root(buffer);
    }
    pthread_mutex_lock(&lock_owner->lock);
    zcl_mem_backing *backing = nullptr;
    bool device_side = true;
    if (!device && image->image_host_view) {
        backing = image->image_host_view;
        device_side = false;
    } else {
        if (!image->image_device)
            zclp_make_device_backing(image);
        backing = image->image_device;
    }
    pthread_mutex_unlock(&lock_owner->lock);
    if (backing && is_device_side)
        *is_device_side = device_side;
    return backing;
}

void zcl_image_device_pitches(zcl_mem *image, uint64_t *row, uint64_t *slice)
{
    zcl_mem_backing *b = image->image_device;
    *row = image->image.row_pitch;
    *slice = image->image.slice_pitch;
    if (b)
        b->ops->pitches(b, row, slice);
}

/* USE_HOST_PTR: the application's memory (or the buffer's) is the host
 * view; the device copy is made and filled now. */
static uint32_t zclp_attach_host_ptr(zcl_mem *image)
{
    zcl_context *context = zcl_mem_context(image);
    uint8_t *host = static_cast<uint8_t *>(image->host_ptr);
    if (zclp_on_buffer(image)) {
        zcl_mem *buffer = image->image.associated;
        zcl_mem *root = zcl_mem_root(buffer);
        host = static_cast<uint8_t *>(root->host_ptr) + (buffer->origin - root->origin);
    }
    uint32_t status = zcl_backing_host_view_create(context->cctx, &image->image_host_view, host,
                                                   image->image.row_pitch, image->image.slice_pitch);
    if (status != ZCL_OK || (image->flags & ZCL_MEM_IN_SVM))
        return status;
    pthread_mutex_lock(&image->lock);
    status = zclp_make_device_backing(image);
    pthread_mutex_unlock(&image->lock);
    if (status == ZCL_OK)
        zclp_upload_whole(image, image->image_device, host, &status);
    return status;
}

/* ---- Creation ---- */

static uint32_t zclp_image_size(const zcl_image_desc &d, uint64_t *size)
{
    switch (d.kind) {
    case ZCL_MEM_KIND_IMAGE2D: return zcl_mul_checked(size, d.row_pitch, d.height);
    case ZCL_MEM_KIND_IMAGE3D: return zcl_mul_checked(size, d.slice_pitch, d.depth);
    case ZCL_MEM_KIND_IMAGE2D_ARRAY: return zcl_mul_checked(size, d.slice_pitch, d.array_size);
    case ZCL_MEM_KIND_IMAGE1D_ARRAY: return zcl_mul_checked(size, d.row_pitch, d.array_size);
    default: *size = d.row_pitch; return ZCL_OK;
    }
}

/* Checks the buffer an image is laid on. */
static uint32_t zclp_check_buffer(zcl_context *context, const zcl_image_desc &d, zcl_image_format format,
                                  uint64_t size)
{
    zcl_mem *buffer = d.associated;
    uint64_t element = zcl_image_element_size(format);
    if (buffer->size % ZCLP_IMAGE_BUFFER_GRANULE != 0 ||
        (d.kind == ZCL_MEM_KIND_IMAGE2D && buffer->size % element != 0))
        return 28;
    /* The texels start at the sub-buffer's origin, which the device must
     * be able to address as an image's base. */
    zcl_device *device = zclp_image_device(context);
    uint64_t base_align = device ? device->image_base_address_alignment * element : 0;
    if (base_align && buffer->origin % base_align != 0)
        return 28;
    return buffer->size < size ? ZCL_ERR_INVALID_MEM_OBJECT : ZCL_OK;
}

zcl_mem *zcl_image_create(zcl_context *context, uint64_t flags, zcl_image_format format,
                          const zcl_image_desc *desc, void *host_ptr, uint32_t *status)
{
    if (format.order == CLCC_A && format.type == CLCC_UNORM_INT8) {
        /* Alpha-only texels are the red channel of an R image seen as A. */
        zcl_image_format red = { CLCC_R, CLCC_UNORM_INT8 };
        zcl_mem *r = zcl_image_create(context, flags, red, desc, host_ptr, status);
        if (!r) {
            *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
            return nullptr;
        }
        zcl_mem *view = zcl_image_create_view(r, CLCC_A, status);
        zcl_mem_release(r);
        return view;
    }
    uint64_t size = 0;
    if (zclp_image_size(*desc, &size) != ZCL_OK) {
        *status = 29;
        return nullptr;
    }
    zcl_mem *assoc = desc->associated;
    if (assoc) {
        uint32_t s = zcl_mem_kind_is_image(assoc->kind) ? (assoc->size < size ? ZCL_ERR_INVALID_MEM_OBJECT : 0)
                                                        : zclp_check_buffer(context, *desc, format, size);
        if (s != ZCL_OK) {
            *status = s;
            return nullptr;
        }
    }
    zcl_mem *image = zcl_mem_create(context, desc->kind, size, flags,
                                    (flags & CL_MEM_USE_HOST_PTR) ? host_ptr : nullptr, status);
    if (!image)
        return nullptr;
    image->image = *desc;
    image->format = format;
    if (assoc) {
        image->flags |= assoc->flags & ZCL_MEM_IN_SVM;
        cmem_heap_free(image->external);
        image->external = assoc->external;
        zcl_mem_retain(assoc);
    }
    uint32_t s = ZCL_OK;
    if (flags & CL_MEM_USE_HOST_PTR) {
        s = zclp_attach_host_ptr(image);
    } else {
        zcl_mem_backing *device = zcl_image_get_backing(image, zclp_image_device(context), nullptr);
        if (!device)
            s = ZCL_ERR_MEM_ALLOCATION_FAILURE;
        else if ((flags & CL_MEM_COPY_HOST_PTR) && !assoc)
            zclp_upload_whole(image, device, host_ptr, &s);
    }
    if (s != ZCL_OK) {
        zcl_mem_release(image);
        *status = s;
        return nullptr;
    }
    *status = ZCL_OK;
    return image;
}

zcl_mem *zcl_image_create_view(zcl_mem *source, uint32_t order, uint32_t *status)
{
    zcl_context *context = zcl_mem_context(source);
    zcl_mem *view = zcl_mem_create(context, source->kind, source->size, source->flags, source->host_ptr,
                                   status);
    if (!view)
        return nullptr;
    view->image = source->image;
    view->format = source->format;
    view->format.order = order;
    zcl_mem *assoc = source->image.associated;
    if (!assoc) {
        assoc = source;
        view->flags |= ZCL_MEM_IMAGE_VIEW;
    }
    view->image.associated = assoc;
    cmem_heap_free(view->external);
    view->external = source->external;
    zcl_mem_retain(assoc);
    uint32_t s = ZCL_OK;
    if (source->image_host_view) {
        zcl_backing_host_view *h = CUTILS_CONTAINER_OF(source->image_host_view, zcl_backing_host_view, head);
        s = zcl_backing_host_view_create(context->cctx, &view->image_host_view, h->host, h->row_pitch,
                                         h->slice_pitch);
    }
    if (s == ZCL_OK && !zcl_image_get_backing(view, zclp_image_device(context), nullptr))
        s = ZCL_ERR_OUT_OF_HOST_MEMORY;
    if (s != ZCL_OK) {
        zcl_mem_release(view);
        *status = s;
        return nullptr;
    }
    return view;
}

/* ---- clCreateImage ---- */

static cl_mem zclp_refused(cl_int code, cl_int *errcode_ret)
{
    if (errcode_ret)
        *errcode_ret = code;
    return nullptr;
}

static bool zclp_view_pair(uint32_t a, uint32_t b)
{
    static const uint32_t pairs[][2] = { { CLCC_RGB, CLCC_sRGB }, { CLCC_RGBA, CLCC_sRGBA },
                                         { CLCC_BGRA, CLCC_sBGRA } };
    for (const auto &p : pairs)
        if ((a == p[0] && b == p[1]) || (a == p[1] && b == p[0]))
            return true;
    return false;
}

/* The flags check of images laid on another object: access and host
 * access must agree with the object's, host-pointer bits come from it. */
static bool zclp_flags_on(const zcl_mem *a, uint64_t flags, uint64_t *out)
{
    uint64_t af = a->flags;
    if (zcl_mem_flags_check(flags, out) != 0)
        return false;
    if (((af & CL_MEM_WRITE_ONLY) && (flags & (CL_MEM_READ_WRITE | CL_MEM_READ_ONLY))) ||
        ((af & CL_MEM_READ_ONLY) && (flags & (CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY))) ||
        (flags & ZCL_MEM_HOST_PTR_BITS) ||
        ((af & CL_MEM_HOST_WRITE_ONLY) && (flags & CL_MEM_HOST_READ_ONLY)) ||
        ((af & CL_MEM_HOST_READ_ONLY) && (flags & CL_MEM_HOST_WRITE_ONLY)) ||
        ((af & CL_MEM_HOST_NO_ACCESS) && (flags & (CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_READ_ONLY))))
        return false;
    uint64_t f = flags | (af & ZCL_MEM_HOST_PTR_BITS);
    if (!(flags & ZCL_MEM_ACCESS_BITS))
        f |= af & (ZCL_MEM_ACCESS_BITS | CL_MEM_KERNEL_READ_AND_WRITE);
    if (!(flags & ZCL_MEM_HOST_ACCESS_BITS))
        f |= af & ZCL_MEM_HOST_ACCESS_BITS;
    *out = f;
    return true;
}

/* The device pass: format support and size limits on the context's image
 * devices. */
static cl_int zclp_device_pass(zcl_context *context, zcl_image_format format, const zcl_image_desc &d,
                               uint64_t flags)
{
    zcl_device *device = zclp_image_device(context);
    if (!device)
        return CL_INVALID_OPERATION;
    uint32_t s = zcl_image_format_supported(context, device, format, d.kind, zcl_mem_usage_format(flags));
    if (s != ZCL_OK)
        return s == ZCL_ERR_UNSUPPORTED ? CL_IMAGE_FORMAT_NOT_SUPPORTED : CL_OUT_OF_HOST_MEMORY;
    bool fits;
    switch (d.kind) {
    case ZCL_MEM_KIND_IMAGE2D:
        fits = d.width <= device->image2d_max_width && d.height <= device->image2d_max_height;
        break;
    case ZCL_MEM_KIND_IMAGE3D:
        fits = d.width <= device->image3d_max_width && d.height <= device->image3d_max_height &&
               d.depth <= device->image3d_max_depth;
        break;
    case ZCL_MEM_KIND_IMAGE2D_ARRAY:
        fits = d.width <= device->image2d_max_width && d.height <= device->image2d_max_height &&
               d.array_size <= device->image_max_array_size;
        break;
    case ZCL_MEM_KIND_IMAGE1D: fits = d.width <= device->image2d_max_width; break;
    case ZCL_MEM_KIND_IMAGE1D_ARRAY:
        fits = d.width <= device->image2d_max_width && d.array_size <= device->image_max_array_size;
        break;
    case ZCL_MEM_KIND_IMAGE1D_BUFFER: fits = d.width <= device->image_max_buffer_size; break;
    default: fits = false; break;
    }
    return fits ? CL_SUCCESS : CL_INVALID_IMAGE_SIZE;
}

/* Every check of image creation in order; fills the record's descriptor
 * and the completed flags. */
static cl_int zclp_check_create(zcl_context *context, cl_mem_flags flags, const cl_image_format *image_format,
                                const cl_image_desc *image_desc, void *host_ptr, zcl_image_format *format,
                                zcl_image_desc *d, uint64_t *completed)
{
    if (!image_format || image_format->image_channel_order < 0x10B0 ||
        image_format->image_channel_order > 0x10C3 || image_format->image_channel_data_type < 0x10D0 ||
        image_format->image_channel_data_type > 0x10DE)
        return CL_INVALID_IMAGE_FORMAT_DESCRIPTOR;
    *format = { image_format->image_channel_order - 0x10B0u, image_format->image_channel_data_type - 0x10D0u };
    if (!zcl_image_format_valid(*format))
        return CL_INVALID_IMAGE_FORMAT_DESCRIPTOR;
    if (!image_desc || image_desc->image_type < 0x10F0 || image_desc->image_type - 0x10F0 > 7)
        return CL_INVALID_IMAGE_DESCRIPTOR;
    const uint32_t kind = image_desc->image_type - 0x10F0;
    const cl_image_desc &in = *image_desc;
    bool two_d_like = kind == ZCL_MEM_KIND_IMAGE2D || kind == ZCL_MEM_KIND_IMAGE3D ||
                      kind == ZCL_MEM_KIND_IMAGE2D_ARRAY;
    bool array = kind == ZCL_MEM_KIND_IMAGE2D_ARRAY || kind == ZCL_MEM_KIND_IMAGE1D_ARRAY;
    if (in.image_width == 0 || (two_d_like && in.image_height == 0) ||
        (kind == ZCL_MEM_KIND_IMAGE3D && in.image_depth == 0) || (array && in.image_array_size == 0))
        return CL_INVALID_IMAGE_SIZE;
    if (in.num_mip_levels != 0 || in.num_samples != 0)
        return CL_INVALID_IMAGE_DESCRIPTOR;
    memset(d, 0, sizeof(*d));
    d->kind = kind;
    d->width = in.image_width;
    d->height = two_d_like ? in.image_height : 1;
    d->depth = kind == ZCL_MEM_KIND_IMAGE3D ? in.image_depth : 1;
    d->array_size = array ? in.image_array_size : 1;
    cl_mem object = in.buffer;
    if (kind == ZCL_MEM_KIND_IMAGE1D_BUFFER) {
        if (!zcl_buffer_of(object))
            return CL_INVALID_IMAGE_DESCRIPTOR;
        d->associated = zcl_mem_from(object);
    } else if (kind == ZCL_MEM_KIND_IMAGE2D && object) {
        if (zcl_image_of(object)) {
            zcl_mem *source = zcl_mem_from(object);
            if (source->format.type != format->type ||
                (source->format.order != format->order && !zclp_view_pair(source->format.order, format->order)) ||
                source->kind != ZCL_MEM_KIND_IMAGE2D || source->image.width != d->width ||
                source->image.height != d->height || source->image.depth != d->depth ||
                source->image.array_size != d->array_size)
                return CL_INVALID_IMAGE_FORMAT_DESCRIPTOR;
            /* A view of a view reads the first image's texels. */
            zcl_mem *viewed = source->image.associated;
            d->associated = viewed && zcl_mem_kind_is_image(viewed->kind) ? viewed : source;
        } else if (zcl_buffer_of(object)) {
            d->associated = zcl_mem_from(object);
        } else {
            return CL_INVALID_IMAGE_DESCRIPTOR;
        }
    }
    bool flags_ok = d->associated ? zclp_flags_on(d->associated, flags, completed)
                                  : zcl_mem_flags_check(flags, completed) == 0;
    if (!flags_ok)
        return CL_INVALID_VALUE;
    bool wants_ptr = (flags & (CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR)) != 0;
    if (wants_ptr != (host_ptr != nullptr))
        return CL_INVALID_HOST_PTR;
    if (host_ptr && d->associated)
        return CL_INVALID_VALUE;
    const uint64_t element = zcl_image_element_size(*format);
    bool on_buffer = kind == ZCL_MEM_KIND_IMAGE2D && d->associated &&
                     !zcl_mem_kind_is_image(d->associated->kind);
    zcl_device *first = context->platform->device;
    uint64_t pitch_align = first ? first->image_pitch_alignment : 1;
    uint64_t width = d->width;
    if (on_buffer && pitch_align > 1)
        width = (width + pitch_align - 1) / pitch_align * pitch_align;
    uint64_t min_row = 0;
    if (width < d->width || zcl_mul_checked(&min_row, width, element) != ZCL_OK)
        return CL_INVALID_IMAGE_SIZE;
    uint64_t row = in.image_row_pitch;
    if (row != 0 && ((!host_ptr && !d->associated) || row < d->width * element || row % element != 0))
        return CL_INVALID_IMAGE_SIZE;
    d->row_pitch = row ? row : min_row;
    if (kind == ZCL_MEM_KIND_IMAGE3D || array) {
        uint64_t min_slice = d->row_pitch;
        if (kind != ZCL_MEM_KIND_IMAGE1D_ARRAY && zcl_mul_checked(&min_slice, d->row_pitch, d->height) != ZCL_OK)
            return CL_INVALID_IMAGE_SIZE;
        uint64_t slice = in.image_slice_pitch;
        if (slice != 0 && ((!host_ptr && !d->associated) || slice < min_slice || slice % d->row_pitch != 0))
            return CL_INVALID_IMAGE_SIZE;
        d->slice_pitch = slice ? slice : min_slice;
    } else if (zcl_mul_checked(&d->slice_pitch, d->row_pitch, d->height) != ZCL_OK) {
        return CL_INVALID_IMAGE_SIZE;
    }
    if (on_buffer && d->row_pitch % (element * pitch_align) != 0)
        return CL_INVALID_IMAGE_FORMAT_DESCRIPTOR;
    return zclp_device_pass(context, *format, *d, *completed);
}

ZUNO_EXPORT cl_mem CL_API_CALL clCreateImage(cl_context context, cl_mem_flags flags,
                                             const cl_image_format *image_format,
                                             const cl_image_desc *image_desc, void *host_ptr,
                                             cl_int *errcode_ret)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return zclp_refused(CL_INVALID_CONTEXT, errcode_ret);
    zcl_context *ctx = zcl_context_from(context);
    zcl_image_format format;
    zcl_image_desc desc;
    uint64_t completed = 0;
    cl_int code = zclp_check_create(ctx, flags, image_format, image_desc, host_ptr, &format, &desc, &completed);
    if (code != CL_SUCCESS)
        return zclp_refused(code, errcode_ret);
    uint32_t status = ZCL_OK;
    zcl_mem *image = zcl_image_create(ctx, completed, format, &desc, host_ptr, &status);
    if (errcode_ret)
        *errcode_ret = zcl_status_to_cl_error(status);
    return reinterpret_cast<cl_mem>(image);
}

ZUNO_EXPORT cl_mem CL_API_CALL clCreateImage2D(cl_context context, cl_mem_flags flags,
                                               const cl_image_format *image_format, size_t image_width,
                                               size_t image_height, size_t image_row_pitch, void *host_ptr,
                                               cl_int *errcode_ret)
{
    cl_image_desc desc;
    memset(&desc, 0, sizeof(desc));
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = image_width;
    desc.image_height = image_height;
    desc.image_depth = 1;
    desc.image_array_size = 1;
    desc.image_row_pitch = image_row_pitch;
    return clCreateImage(context, flags, image_format, &desc, host_ptr, errcode_ret);
}

ZUNO_EXPORT cl_mem CL_API_CALL clCreateImage3D(cl_context context, cl_mem_flags flags,
                                               const cl_image_format *image_format, size_t image_width,
                                               size_t image_height, size_t image_depth, size_t image_row_pitch,
                                               size_t image_slice_pitch, void *host_ptr, cl_int *errcode_ret)
{
    cl_image_desc desc;
    memset(&desc, 0, sizeof(desc));
    desc.image_type = CL_MEM_OBJECT_IMAGE3D;
    desc.image_width = image_width;
    desc.image_height = image_height;
    desc.image_depth = image_depth;
    desc.image_array_size = 1;
    desc.image_row_pitch = image_row_pitch;
    desc.image_slice_pitch = image_slice_pitch;
    return clCreateImage(context, flags, image_format, &desc, host_ptr, errcode_ret);
}

/* ---- Queries ---- */

ZUNO_EXPORT cl_int CL_API_CALL clGetSupportedImageFormats(cl_context context, cl_mem_flags flags,
                                                          cl_mem_object_type image_type, cl_uint num_entries,
                                                          cl_image_format *image_formats,
                                                          cl_uint *num_image_formats)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return CL_INVALID_CONTEXT;
    uint64_t completed = 0;
    if (zcl_mem_flags_check(flags, &completed) != 0 || image_type < 0x10F0 || image_type - 0x10F0 > 7 ||
        (image_formats && num_entries == 0))
        return CL_INVALID_VALUE;
    zcl_context *ctx = zcl_context_from(context);
    zcl_device *device = zclp_image_device(ctx);
    zcl_image_format *list = nullptr;
    uint32_t count = 0;
    if (device) {
        uint32_t s = zcl_device_ops_of(device)->supported_image_formats(
            device, ctx->cctx, zcl_mem_usage_format(completed), image_type - 0x10F0, &list, &count);
        if (s != ZCL_OK)
            return zcl_status_to_cl_error(s);
    }
    /* One device: its list has no repeated pair to merge. */
    for (uint32_t i = 0; image_formats && i < count && i < num_entries; ++i)
        image_formats[i] = zcl_to_cl_image_format(list[i].order, list[i].type);
    if (num_image_formats)
        *num_image_formats = count;
    cmem_heap_free(list);
    return CL_SUCCESS;
}

static uint32_t zclp_image_info(zcl_mem *image, cl_image_info name, size_t size, void *value, size_t *size_ret)
{
    const zcl_image_desc &d = image->image;
    bool one_d = image->kind == ZCL_MEM_KIND_IMAGE1D || image->kind == ZCL_MEM_KIND_IMAGE1D_ARRAY ||
                 image->kind == ZCL_MEM_KIND_IMAGE1D_BUFFER;
    bool flat = image->kind == ZCL_MEM_KIND_IMAGE2D || image->kind == ZCL_MEM_KIND_IMAGE1D ||
                image->kind == ZCL_MEM_KIND_IMAGE1D_BUFFER;
    bool array = image->kind == ZCL_MEM_KIND_IMAGE2D_ARRAY || image->kind == ZCL_MEM_KIND_IMAGE1D_ARRAY;
    union {
        cl_image_format format;
        uint64_t u64;
        cl_uint u32;
        void *ptr;
    } v;
    size_t n = sizeof(size_t);
    switch (name) {
    case CL_IMAGE_FORMAT:
        v.format = zcl_to_cl_image_format(image->format.order, image->format.type);
        n = sizeof(cl_image_format);
        break;
    case CL_IMAGE_ELEMENT_SIZE: v.u64 = zcl_image_element_size(image->format); break;
    case CL_IMAGE_ROW_PITCH: v.u64 = d.row_pitch; break;
    case CL_IMAGE_SLICE_PITCH: v.u64 = flat ? 0 : d.slice_pitch; break;
    case CL_IMAGE_WIDTH: v.u64 = d.width; break;
    case CL_IMAGE_HEIGHT: v.u64 = one_d ? 0 : d.height; break;
    case CL_IMAGE_DEPTH: v.u64 = image->kind == ZCL_MEM_KIND_IMAGE3D ? d.depth : 0; break;
    case CL_IMAGE_ARRAY_SIZE: v.u64 = array ? d.array_size : 0; break;
    case CL_IMAGE_BUFFER:
        v.ptr = (image->flags & ZCL_MEM_IMAGE_VIEW) ? nullptr : d.associated;
        n = sizeof(void *);
        break;
    case CL_IMAGE_NUM_MIP_LEVELS:
    case CL_IMAGE_NUM_SAMPLES:
        v.u32 = 0;
        n = sizeof(cl_uint);
        break;
    default:
        return ZCL_ERR_INVALID_VALUE;
    }
    if (n == sizeof(size_t) && sizeof(size_t) == 4) {
        uint32_t narrow = (uint32_t)v.u64;
        return zcl_info_copy(&narrow, n, size, value, size_ret);
    }
    return zcl_info_copy(&v, n, size, value, size_ret);
}

ZUNO_EXPORT cl_int CL_API_CALL clGetImageInfo(cl_mem image, cl_image_info param_name, size_t param_value_size,
                                              void *param_value, size_t *param_value_size_ret)
{
    zcl_mem *mem = zcl_image_of(image);
    if (!mem)
        return CL_INVALID_MEM_OBJECT;
    return zcl_status_to_cl_error(zclp_image_info(mem, param_name, param_value_size, param_value,
                                                  param_value_size_ret));
}
