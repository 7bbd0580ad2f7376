/* Memory the runtime did not allocate: 2D images over EGL images with the
 * commands that acquire and release them, buffers over imported host
 * memory or dma-bufs, and the checks of contexts that share with a GLES
 * context of an EGL display. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "egl/zuno_egl.h"
#include "gles/zuno_gles.h"
#include "opencl/src/zuno_opencl_priv.h"
#include "surface/include/zuno_cobj_format.h"
#include "surface/include/zuno_cobj_surface.h"

// Key of the property pair that clImportMemoryQXR reads, followed by the two values it accepts for
// that key. They are translated to ZCL_IMPORT_* before they go further in.
#define ZCLP_IMPORT_TYPE_KEY 0x40B2
#define ZCLP_IMPORT_TYPE_HOST 0x40B3
#define ZCLP_IMPORT_TYPE_DMA_BUF 0x40B4
#define ZCLP_COMPRESSED_LAYOUT 0xCu

// Common tail of the creating entry points: turns the internal status into a CL code, if the
// caller asked for one, and hands out the object as a handle. A failed creation comes here with a
// null mem and its status, so the caller sees null plus the error.
static cl_mem zclp_result(zcl_mem *mem, uint32_t status, cl_int *errcode_ret)
{
    if (errcode_ret)
        *errcode_ret = zcl_status_to_cl_error(status);
    return reinterpret_cast<cl_mem>(mem);
}

// Counterpart of zclp_result for arguments refused before any object exists. The code is already a
// CL code and must not go through zcl_status_to_cl_error.
static cl_mem zclp_refused(cl_int code, cl_int *errcode_ret)
{
    if (errcode_ret)
        *errcode_ret = code;
    return nullptr;
}

// CL_MEM_READ_ONLY alone gives false, and so does 0. The answer therefore depends on getting the
// flags as completed by zcl_mem_flags_check, which is what clCreateFromEGLImageKHR passes down.
static bool zclp_kernel_writes(uint64_t flags)
{
    return (flags & (CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY)) != 0;
}

/* ---- Images over EGL images ---- */

/* An image the kernels may write must be memory from outside that the
 * GPU writes as it is: no YUV and no compressed framebuffer layout. */
static uint32_t zcl_egl_image_check(zcl_context *context, void *image, EGLDisplay display, uint64_t flags)
{
    cctx_context *cctx = eglp_display_get_cctx(display);
    if (!cctx)
        return ZCL_ERR_INVALID_VALUE;
    // Both sides must sit on the very same cctx, compared by pointer. A valid display that belongs
    // to another cctx is a context error, while a display without one is a bad value.
    if (cctx != context->cctx)
        return ZCL_ERR_INVALID_CONTEXT;
    // Read-only images skip the surface checks below. An image that has no surface is then caught
    // by zcl_egl_image_create, which retains the surface itself.
    if (!zclp_kernel_writes(flags))
        return ZCL_OK;
    cobj_surface_template *surface = eglp_image_retain_surface(display, image);
    if (!surface)
        return ZCL_ERR_INVALID_EGL_OBJECT;
    cobj_surface_instance *instance = cobj_surface_template_get_instance(surface);
    uint32_t status = ZCL_ERR_INVALID_VALUE;
    // With no array to fill, the handle query only serves to tell whether there are any external
    // handles. The status starts as invalid and turns to ZCL_OK only if every condition holds, so
    // a missing instance is refused as well.
    if (instance && cobj_surface_instance_get_external_handles(instance, nullptr, 0) != 0 &&
        !cobj_format_is_yuv(instance->format) && cobj_format_layout(instance->format) != ZCLP_COMPRESSED_LAYOUT)
        status = ZCL_OK;
    cobj_surface_instance_release(instance);
    // Drops only the reference taken by this check. The creation path takes its own one
    // afterwards.
    cobj_surface_template_release(surface);
    return status;
}

// Plain values copied out of a surface instance, so that the instance can be released before the
// memory object is built. Widths and heights are in pixels, row_pitch and size in bytes.
struct zclp_egl_description {
    uint64_t width;
    uint64_t height;
    uint64_t row_pitch;
    uint64_t size;
    zcl_image_format format;
};

// Fills out only on ZCL_OK. Surfaces with an empty side or a depth other than 1 are refused, as is
// a format word that has no CL image format; the latter keeps the status of the conversion.
static uint32_t zcl_egl_image_describe(cobj_surface_template *surface, zclp_egl_description *out)
{
    cobj_surface_instance *instance = cobj_surface_template_get_instance(surface);
    if (!instance)
        return ZCL_ERR_INVALID_EGL_OBJECT;
    uint32_t status = ZCL_OK;
    if (instance->width == 0 || instance->height == 0 || instance->depth != 1)
        status = ZCL_ERR_INVALID_EGL_OBJECT;
    else
        status = zcl_image_format_from_word(instance->format, &out->format);
    if (status == ZCL_OK) {
        const uint64_t element = zcl_image_element_size(out->format);
        out->width = instance->width;
        out->height = instance->height;
        // A single row has no distance to a next one, so its pitch is just its length: 100 pixels
        // of 4 bytes give 400. Taller images use the stride of the first plane, which may be
        // larger than the pixels of a row need.
        out->row_pitch = instance->height == 1 ? element * instance->width
                                               : (uint64_t)(int64_t)instance->planes[0].row_stride;
        // Counts pixels only, without row padding: 640 x 480 at 4 bytes gives 1228800, whatever
        // row_pitch says.
        out->size = element * out->width * out->height;
    }
    cobj_surface_instance_release(instance);
    return status;
}

static zcl_mem *zcl_egl_image_create(zcl_context *context, uint64_t flags, void *image, EGLDisplay display,
                                     uint32_t *status)
{
    *status = zcl_egl_image_check(context, image, display, flags);
    if (*status != ZCL_OK)
        return nullptr;
    // This reference belongs to the function until zcl_backing_egl_create succeeds. Each failure
    // up to and including that call has to release it here; later ones must not.
    cobj_surface_template *surface = eglp_image_retain_surface(display, image);
    if (!surface) {
        *status = ZCL_ERR_INVALID_EGL_OBJECT;
        return nullptr;
    }
    zclp_egl_description d = {};
    *status = zcl_egl_image_describe(surface, &d);
    // Status has two sources at this point: the description's error is kept when no object is
    // attempted, otherwise zcl_mem_create reports its own. Either way a null mem means the surface
    // reference must be given back.
    zcl_mem *mem = *status == ZCL_OK ? zcl_mem_create(context, ZCL_MEM_KIND_IMAGE2D, d.size, flags, nullptr, status)
                                     : nullptr;
    if (!mem) {
        cobj_surface_template_release(surface);
        return nullptr;
    }
    mem->image.kind = ZCL_MEM_KIND_IMAGE2D;
    mem->image.width = d.width;
    mem->image.height = d.height;
    mem->image.depth = 1;
    mem->image.array_size = 1;
    mem->image.row_pitch = d.row_pitch;
    mem->format = d.format;
    // The image and display are stored as plain handles, with no reference taken on them here. The
    // surface is what carries the reference.
    mem->egl_image = image;
    mem->egl_display = display;
    /* From here the object's release undoes whatever was made. */
    *status = zcl_backing_egl_create(context->cctx, mem, surface);
    // The backing did not take over the surface, so both the surface reference and the half-built
    // object are dropped.
    if (*status != ZCL_OK) {
        cobj_surface_template_release(surface);
        zcl_mem_release(mem);
        return nullptr;
    }
    // image_device points at the head member inside a zcl_backing_surface, so the enclosing
    // structure is recovered from it to reach the instance. This works only after
    // zcl_backing_egl_create has succeeded.
    const cobj_surface_instance *instance =
        CUTILS_CONTAINER_OF(mem->image_device, zcl_backing_surface, head)->instance;
    // The storage is made over the memory of the instance's first plane, passed as the last
    // argument, so kernels reach the pixels of the EGL image itself.
    mem->storage = zcl_ctx_mem_alloc(context, flags, d.size, 0, &mem->allocation, &instance->planes[0].memory);
    // The surface now belongs to the object's backing, so releasing the object is enough.
    // Releasing the surface here too would drop one reference too many.
    if (!mem->storage) {
        zcl_mem_release(mem);
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    mem->allocation->backing->image = 1;
    return mem;
}

ZUNO_EXPORT cl_mem CL_API_CALL clCreateFromEGLImageKHR(cl_context context, CLeglDisplayKHR egldisplay,
                                                       CLeglImageKHR eglimage, cl_mem_flags flags,
                                                       const cl_egl_image_properties_khr *properties,
                                                       cl_int *errcode_ret)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return zclp_refused(CL_INVALID_CONTEXT, errcode_ret);
    uint64_t completed = 0;
    // An EGL image brings its own memory, so the host pointer flags make no sense and are refused.
    // The property list may be null or empty, but its first entry must be the terminating 0.
    if ((flags & ZCL_MEM_HOST_PTR_BITS) || zcl_mem_flags_check(flags, &completed) != 0 ||
        (properties && properties[0] != 0))
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    uint32_t status = ZCL_OK;
    zcl_mem *mem = zcl_egl_image_create(zcl_context_from(context), completed, eglimage, egldisplay, &status);
    return zclp_result(mem, status, errcode_ret);
}

/* ---- Acquire and release ---- */

uint32_t zcl_interop_acquire(zcl_context *context, zcl_mem *mem)
{
    // Reading the old state and setting the flag happen under one lock, so of two concurrent
    // acquires exactly one sees the object as not yet acquired. The message is logged after
    // unlocking, which keeps the lock short.
    pthread_mutex_lock(&mem->lock);
    const bool again = (mem->flags & ZCL_MEM_ACQUIRED) != 0;
    mem->flags |= ZCL_MEM_ACQUIRED;
    pthread_mutex_unlock(&mem->lock);
    if (again)
        zcl_context_log_text(&context->notifier, ZCL_LOG_INFO,
                             "The interop memory object has been acquired more than once");
    // Acquiring again is reported but is not an error. The state is a flag and not a count: after
    // two acquires, a single release leaves the object unacquired.
    return ZCL_OK;
}

uint32_t zcl_interop_release(zcl_context *context, zcl_mem *mem)
{
    // Mirror of zcl_interop_acquire, with the old state again taken under the same lock as the
    // change. Releasing an object that is not held changes nothing, logs a message and still
    // succeeds.
    pthread_mutex_lock(&mem->lock);
    const bool held = (mem->flags & ZCL_MEM_ACQUIRED) != 0;
    mem->flags &= ~ZCL_MEM_ACQUIRED;
    pthread_mutex_unlock(&mem->lock);
    if (!held)
        zcl_context_log_text(&context->notifier, ZCL_LOG_INFO,
                             "The interop memory object is no longer acquired or has never been acquired");
    return ZCL_OK;
}

static bool zclp_acquired(zcl_mem *mem)
{
    pthread_mutex_lock(&mem->lock);
    const bool acquired = (mem->flags & ZCL_MEM_ACQUIRED) != 0;
    pthread_mutex_unlock(&mem->lock);
    return acquired;
}

// Tells whether each EGL image among the first front_count usages of the command is currently
// acquired. It stops and logs at the first one that is not; entries without an object and other
// kinds of memory are passed over.
bool zcl_command_interop_ready(const zcl_command *command)
{
    const zcl_mem_usage_list *list = command->usages;
    if (!list)
        return true;
    // Counts down with an unsigned index: the test comes before the decrement takes effect in the
    // body, so a front_count of 3 visits 2, 1, 0 and a front_count of 0 visits nothing.
    for (uint32_t i = list->front_count; i-- > 0;) {
        zcl_mem *mem = list->entries[i].object;
        if (mem && zcl_mem_is_egl_image(mem) && !zclp_acquired(mem)) {
            zcl_context_log_text(&zcl_mem_context(mem)->notifier, ZCL_LOG_INFO,
                                 "The interop memory object is no longer acquired or has never been acquired");
            return false;
        }
    }
    return true;
}

/* The command's own list of the objects, one reference on each. */
struct zclp_interop_args {
    zcl_mem **objects; /* from the context heap; freed by the work */
    uint64_t count;
};

// Last step of both run functions: gives back the references zcl_interop_snapshot took and frees
// the list, then passes the result through. It may drop the last reference to an object, so the
// list and its objects must not be touched afterwards.
static uint32_t zclp_interop_finish(zcl_host_payload *payload, uint32_t result)
{
    const zclp_interop_args *a = reinterpret_cast<const zclp_interop_args *>(payload->args);
    for (uint64_t i = 0; i < a->count; ++i)
        zcl_mem_release(a->objects[i]);
    cmem_heap_free(a->objects);
    return result;
}

// Acquires all objects or none. If the object at index 2 failed, those at 0 and 1 would be
// released again before the error is returned. The list is freed on both outcomes.
static uint32_t zclp_egl_acquire_run(zcl_host_payload *payload)
{
    const zclp_interop_args *a = reinterpret_cast<const zclp_interop_args *>(payload->args);
    uint32_t result = ZCL_OK;
    for (uint64_t i = 0; i < a->count && result == ZCL_OK; ++i) {
        result = zcl_interop_acquire(payload->context, a->objects[i]);
        if (result != ZCL_OK)
            for (uint64_t j = 0; j < i; ++j)
                zcl_interop_release(payload->context, a->objects[j]);
    }
    return zclp_interop_finish(payload, result);
}

// Unlike the acquire, this goes on after an error so that no later object stays acquired because
// of an earlier one. The first error is the one returned.
static uint32_t zclp_egl_release_run(zcl_host_payload *payload)
{
    const zclp_interop_args *a = reinterpret_cast<const zclp_interop_args *>(payload->args);
    uint32_t result = ZCL_OK;
    for (uint64_t i = 0; i < a->count; ++i) {
        uint32_t s = zcl_interop_release(payload->context, a->objects[i]);
        if (result == ZCL_OK)
            result = s;
    }
    return zclp_interop_finish(payload, result);
}

/* References on every object into the command's list: a dead object drops
 * the references taken and fails. */
static uint32_t zcl_interop_snapshot(zcl_command_queue *queue, cl_uint count, const cl_mem *objects,
                                     zclp_interop_args *args)
{
    args->objects = nullptr;
    args->count = 0;
    if (count == 0)
        return ZCL_OK;
    // The command may run after the enqueue call has returned, when the application may already
    // have reused its array or released its handles. Hence a list of its own, with a reference on
    // each object.
    args->objects = static_cast<zcl_mem **>(
        cmem_heap_alloc(&queue->context->cctx->cl.heap, (size_t)count * sizeof(zcl_mem *)));
    if (!args->objects)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    for (cl_uint i = 0; i < count; ++i) {
        zcl_mem *mem = zcl_mem_from(objects[i]);
        if (zcl_mem_retain(mem) != ZCL_OK) {
            for (uint64_t j = 0; j < args->count; ++j)
                zcl_mem_release(args->objects[j]);
            cmem_heap_free(args->objects);
            args->objects = nullptr;
            args->count = 0;
            return ZCL_ERR_OUT_OF_HOST_MEMORY;
        }
        // The count rises only after a successful retain, so it equals the number of references
        // held at every moment. That is what lets the failure path above, and later
        // zclp_interop_finish, release exactly what was taken. An object named twice is retained
        // twice and released twice.
        args->objects[args->count++] = mem;
    }
    return ZCL_OK;
}

// Shared by acquire and release, which differ only in the work function and the command number.
// Once the enqueue succeeds, the list and its references belong to the work function, which ends
// them in zclp_interop_finish.
static uint32_t zclp_enqueue_interop(zcl_command_queue *queue, cl_uint count, const cl_mem *objects,
                                     cl_uint wait_count, const cl_event *wait_list, cl_event *event, bool acquire)
{
    zclp_interop_args args;
    uint32_t status = zcl_interop_snapshot(queue, count, objects, &args);
    if (status != ZCL_OK)
        return status;
    status = zcl_enqueue_host_command_n(queue, false, acquire ? zclp_egl_acquire_run : zclp_egl_release_run, &args,
                                        sizeof(args), 0, nullptr, wait_count, wait_list, event, acquire ? 30 : 31);
    // No command will run to clean up, so the snapshot is undone here.
    if (status != ZCL_OK) {
        for (uint64_t i = 0; i < args.count; ++i)
            zcl_mem_release(args.objects[i]);
        cmem_heap_free(args.objects);
    }
    return status;
}

uint32_t zcl_enqueue_egl_acquire(zcl_command_queue *queue, cl_uint count, const cl_mem *objects,
                                 cl_uint wait_count, const cl_event *wait_list, cl_event *event)
{
    return zclp_enqueue_interop(queue, count, objects, wait_count, wait_list, event, true);
}

uint32_t zcl_enqueue_egl_release(zcl_command_queue *queue, cl_uint count, const cl_mem *objects,
                                 cl_uint wait_count, const cl_event *wait_list, cl_event *event)
{
    return zclp_enqueue_interop(queue, count, objects, wait_count, wait_list, event, false);
}

/* The checks both entry points make, as a CL code. */
static cl_int zclp_check_egl_objects(zcl_command_queue *queue, cl_uint count, const cl_mem *objects,
                                     cl_uint wait_count, const cl_event *wait_list)
{
    // The device is tested before any argument, so a device without this feature bit gives
    // CL_INVALID_OPERATION even for a bad list.
    if (!(queue->device->feature_flags & 4u)) {
        zcl_context_log_text(&queue->context->notifier, ZCL_LOG_ERROR,
                             "CL memory objects created using the CL/EGL image sharing extension cannot be used "
                             "with a CL device that does not support the extension");
        return CL_INVALID_OPERATION;
    }
    // Count and list must agree: 0 with null passes, while 2 with null or 0 with a list is
    // refused. After this the loop can index the list.
    if ((count == 0) != (objects == nullptr))
        return CL_INVALID_VALUE;
    for (cl_uint i = 0; i < count; ++i) {
        zcl_mem *mem = zcl_mem_from(objects[i]);
        // The header is validated before the object's context is read, and the short circuit keeps
        // that order for handles that are not memory objects.
        if (!zcl_header_valid(mem, ZCL_TAG_MEM) || zcl_mem_context(mem) != queue->context)
            return CL_INVALID_MEM_OBJECT;
        if (!zcl_mem_has_external_resources(mem))
            return CL_INVALID_EGL_OBJECT_KHR;
    }
    return zcl_check_event_wait_list(wait_count, wait_list, queue->context);
}

static cl_int zclp_egl_objects_entry(cl_command_queue command_queue, cl_uint count, const cl_mem *objects,
                                     cl_uint wait_count, const cl_event *wait_list, cl_event *event, bool acquire)
{
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    // The checks yield CL codes, returned as they are, whereas the enqueue yields an internal
    // status that still needs converting. Nothing is retained or queued until all checks have
    // passed.
    cl_int code = zclp_check_egl_objects(queue, count, objects, wait_count, wait_list);
    if (code != CL_SUCCESS)
        return code;
    uint32_t status = acquire ? zcl_enqueue_egl_acquire(queue, count, objects, wait_count, wait_list, event)
                              : zcl_enqueue_egl_release(queue, count, objects, wait_count, wait_list, event);
    return zcl_status_to_cl_error(status);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueAcquireEGLObjectsKHR(cl_command_queue command_queue, cl_uint num_objects,
                                                             const cl_mem *mem_objects,
                                                             cl_uint num_events_in_wait_list,
                                                             const cl_event *event_wait_list, cl_event *event)
{
    return zclp_egl_objects_entry(command_queue, num_objects, mem_objects, num_events_in_wait_list,
                                  event_wait_list, event, true);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueReleaseEGLObjectsKHR(cl_command_queue command_queue, cl_uint num_objects,
                                                             const cl_mem *mem_objects,
                                                             cl_uint num_events_in_wait_list,
                                                             const cl_event *event_wait_list, cl_event *event)
{
    return zclp_egl_objects_entry(command_queue, num_objects, mem_objects, num_events_in_wait_list,
                                  event_wait_list, event, false);
}

/* ---- Imported memory ---- */

static zcl_mem *zcl_import_memory(zcl_context *context, uint64_t flags, uint32_t type, uint64_t size, void *memory,
                                  uint32_t *status)
{
    // Builds the buffer in three steps: the object, the import backing that yields a handle, and
    // the storage over that handle. Each needs the one before it.
    zcl_mem *mem = zcl_mem_create(context, ZCL_MEM_KIND_BUFFER, size, flags, memory, status);
    if (!mem)
        return nullptr;
    cmem_hmem_handle handle;
    *status = zcl_backing_import_create(context->cctx, mem, memory, zcl_mem_usage_import(flags), type, size,
                                        &handle);
    if (*status == ZCL_OK) {
        /* The application's pages are its own mapping of them. */
        mem->storage = zcl_ctx_mem_alloc(context, flags, size, 0, &mem->allocation, &handle,
                                         type == ZCL_IMPORT_HOST ? memory : nullptr);
        /* An object without storage would fail every command that uses it:
         * the import fails instead. */
        if (!mem->storage)
            *status = ZCL_ERR_OUT_OF_RESOURCES;
    }
    if (*status != ZCL_OK) {
        // Covers a failed backing as well as failed storage: the object's release is the one place
        // that undoes whatever was made.
        zcl_mem_release(mem);
        return nullptr;
    }
    return mem;
}

ZUNO_EXPORT cl_mem CL_API_CALL clImportMemoryQXR(cl_context context, cl_mem_flags flags, const cl_bitfield *properties,
                                     void *memory, size_t size, cl_int *errcode_ret)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return zclp_refused(CL_INVALID_CONTEXT, errcode_ret);
    uint64_t completed = 0;
    // The memory is already supplied by the caller, so asking the runtime to allocate host memory
    // or to copy from it is refused.
    if ((flags & (CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR)) || zcl_mem_flags_check(flags, &completed) != 0)
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    uint32_t type = ZCL_IMPORT_HOST;
    // The list is made of key and value pairs ended by a 0 key, hence the step of 2. Without a
    // list, or with an empty one, the type stays host memory. If the key appears twice, the last
    // value wins, but each pair must be valid.
    for (const cl_bitfield *p = properties; p && p[0] != 0; p += 2) {
        if (p[0] != ZCLP_IMPORT_TYPE_KEY || (p[1] != ZCLP_IMPORT_TYPE_HOST && p[1] != ZCLP_IMPORT_TYPE_DMA_BUF))
            return zclp_refused(CL_INVALID_PROPERTY, errcode_ret);
        type = p[1] == ZCLP_IMPORT_TYPE_HOST ? ZCL_IMPORT_HOST : ZCL_IMPORT_DMA_BUF;
    }
    if (size == 0)
        return zclp_refused(CL_INVALID_BUFFER_SIZE, errcode_ret);
    if (!memory)
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    uint32_t status = ZCL_OK;
    zcl_mem *mem = zcl_import_memory(zcl_context_from(context), completed, type, size, memory, &status);
    return zclp_result(mem, status, errcode_ret);
}

/* ---- Contexts that share with GLES ---- */

static bool zclp_sharing_named(const cl_context_properties *properties, EGLDisplay *display, EGLContext *context)
{
    cl_context_properties gl = 0, egl = 0;
    // Sharing counts as requested only if both the GL context and the EGL display are named. The
    // outputs are written only when the result is true, so callers must not read them otherwise.
    if (!zcl_context_properties_has(CL_GL_CONTEXT_KHR, properties, &gl) ||
        !zcl_context_properties_has(CL_EGL_DISPLAY_KHR, properties, &egl))
        return false;
    *display = reinterpret_cast<EGLDisplay>(egl);
    *context = reinterpret_cast<EGLContext>(gl);
    return true;
}

uint32_t zcl_ctx_check_egl_sharing(const cl_context_properties *properties, zcl_device *device)
{
    EGLDisplay display;
    EGLContext gles;
    // Properties that do not ask for sharing pass without further checks, even with a null device.
    if (!zclp_sharing_named(properties, &display, &gles))
        return ZCL_OK;
    if (!eglp_context_get_client_context(display, gles))
        return ZCL_ERR_INVALID_GL_SHAREGROUP;
    // A null device is treated like one that lacks the EGL image extension.
    if (!device || !(device->extension_mask & (1u << ZCL_EXT_EGL_IMAGE)))
        return ZCL_ERR_INVALID_OPERATION;
    // The mere presence of this property is refused along with EGL sharing; its value is not
    // fetched, so CL_FALSE is refused too.
    if (zcl_context_properties_has(CL_CONTEXT_INTEROP_USER_SYNC, properties, nullptr))
        return ZCL_ERR_INVALID_PROPERTY;
    return ZCL_OK;
}

// Finds the cctx behind the named GLES context and returns it with a reference added, which the
// caller has to release. Null means that no sharing was asked for or that no client context or
// cctx was found, so it does not tell an error apart; zcl_ctx_check_egl_sharing reports an unknown
// client context.
cctx_context *zcl_ctx_egl_sharing_cctx(const cl_context_properties *properties)
{
    EGLDisplay display;
    EGLContext gles;
    if (!zclp_sharing_named(properties, &display, &gles))
        return nullptr;
    gles_context *client = eglp_context_get_client_context(display, gles);
    cctx_context *cctx = client ? gles_context_get_cctx(client) : nullptr;
    if (cctx)
        cctx_retain(cctx);
    return cctx;
}
