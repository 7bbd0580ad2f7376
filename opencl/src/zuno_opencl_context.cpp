/* Contexts: the property checks, creation on the common context (with its
 * compiler context made by the first OpenCL context and destroyed with the
 * last), destruction, and the context entry points. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/src/zuno_opencl_priv.h"

// zclp_context_count calls through this variable, which has external linkage, so other code can
// point it at another maker. Destruction calls clcc_context_destroy directly, so whatever a
// replacement returns has to suit that function.
uint32_t (*zclp_compiler_context_create)(void *owner, clcc_context **out) = clcc_context_create;

/* What destruction undoes, as creation made it. */
enum {
    // Each bit is set in context->made only once its step has succeeded, so the destroy callback
    // can also take apart a context whose creation stopped half way.
    ZCLP_MADE_COUNTED = 1u << 0, /* counted on the common context */
    ZCLP_MADE_BUILTIN_MUTEX = 1u << 1,
    ZCLP_MADE_HEAPS = 1u << 2,
    ZCLP_MADE_SVM = 1u << 3,
};

#define ZCLP_PRINTF_CALLBACK 0x40B0
#define ZCLP_PRINTF_BUFFER_SIZE 0x40B1
// The size used when the list does not name one, 1 MiB; the minimum below it is what smaller
// requests are raised to.
#define ZCLP_PRINTF_DEFAULT_SIZE 0x100000u
#define ZCLP_PRINTF_MIN_SIZE 256u

/* ---- Properties ---- */

static zcl_platform *zclp_platform_of(cl_context_properties value)
{
    zcl_class_object *obj = zcl_class_from_handle(reinterpret_cast<void *>(value), ZCL_TAG_PLATFORM);
    return obj ? CUTILS_CONTAINER_OF(obj, zcl_platform, obj) : nullptr;
}

// Walks the key/value pairs up to the zero key, and the first match wins. It returns true even
// when the stored value is 0, and *value is written only on a match, so callers set their own
// default first.
bool zcl_context_properties_has(cl_context_properties key, const cl_context_properties *properties,
                                cl_context_properties *value)
{
    for (const cl_context_properties *p = properties; p && p[0] != 0; p += 2) {
        if (p[0] != key)
            continue;
        cl_context_properties v = p[1];
        // The platform comes back as the internal zcl_platform pointer, not the application's
        // handle, which is why callers cast it directly. A handle that does not resolve turns into
        // 0 but still counts as found.
        if (key == CL_CONTEXT_PLATFORM && v)
            v = reinterpret_cast<cl_context_properties>(zclp_platform_of(v));
        if (value)
            *value = v;
        return true;
    }
    return false;
}

// An absent key and a key with value 0 both give 0 here; where the difference matters, as for the
// printf buffer size, zcl_context_properties_has is used instead.
cl_context_properties zcl_context_properties_find(cl_context_properties key,
                                                  const cl_context_properties *properties)
{
    cl_context_properties value = 0;
    return zcl_context_properties_has(key, properties, &value) ? value : 0;
}

/* The checks both creators make on the list, as a CL code. */
static cl_int zclp_check_properties(const cl_context_properties *properties)
{
    // One flag per key that may appear only once; a second appearance is refused. The GL and EGL
    // flags also feed the pairing check after the loop.
    bool platform = false, gl = false, egl = false, printf_fn = false, printf_size = false;
    cl_context_properties platform_value = 0;
    for (const cl_context_properties *p = properties; p && p[0] != 0; p += 2) {
        cl_context_properties value = p[1];
        switch (p[0]) {
        case CL_CONTEXT_PLATFORM:
            if (!value || platform)
                return CL_INVALID_PROPERTY;
            platform = true;
            // The handle is only remembered here and resolved after the loop, so a bad pair later
            // in the list is reported first: a wrong platform followed by an unknown key gives
            // CL_INVALID_PROPERTY, not CL_INVALID_PLATFORM.
            platform_value = value;
            break;
        case CL_CONTEXT_INTEROP_USER_SYNC:
            // The unsigned cast turns a negative value into a huge one, so only 0 and 1 pass.
            // Repeating this key is accepted.
            if ((cl_ulong)value > 1)
                return CL_INVALID_PROPERTY;
            break;
        case CL_GL_CONTEXT_KHR:
        case CL_EGL_DISPLAY_KHR: {
            // Both keys share this body; the reference picks the flag of the key at hand, so one
            // GL context and one EGL display can stand in the same list.
            bool &seen = p[0] == CL_GL_CONTEXT_KHR ? gl : egl;
            if (!value)
                return CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR;
            if (seen)
                return CL_INVALID_PROPERTY;
            seen = true;
            break;
        }
        // Sharing through these other window systems is a known key but an unsupported operation,
        // hence a different code from the one for unknown keys.
        case CL_GLX_DISPLAY_KHR:
        case CL_WGL_HDC_KHR:
        case CL_CGL_SHAREGROUP_KHR:
            return CL_INVALID_OPERATION;
        case ZCLP_PRINTF_CALLBACK:
        case ZCLP_PRINTF_BUFFER_SIZE: {
            bool &seen = p[0] == ZCLP_PRINTF_CALLBACK ? printf_fn : printf_size;
            if (!value || seen)
                return CL_INVALID_PROPERTY;
            seen = true;
            break;
        }
        default:
            return CL_INVALID_PROPERTY;
        }
    }
    if (platform && !zclp_platform_of(platform_value))
        return CL_INVALID_PLATFORM;
    // A GL context and its EGL display are only meaningful together; a list with just one of them
    // is refused.
    if (gl != egl)
        return CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR;
    return CL_SUCCESS;
}

/* ---- Per-device state ---- */

static zcl_device_context_state *zclp_device_state_create(cctx_context *ctx)
{
    zcl_device_context_state *state = static_cast<zcl_device_context_state *>(
        cmem_heap_alloc(&ctx->cl.heap, sizeof(zcl_device_context_state)));
    if (!state)
        return nullptr;
    if (pthread_mutex_init(&state->mutex, nullptr) != 0) {
        cmem_heap_free(state);
        return nullptr;
    }
    // The heap block is not cleared in this function, so a field added to the state needs its
    // starting value set here as well.
    state->default_queue = nullptr;
    state->printf_buffer = nullptr;
    state->printf_read = 0;
    state->device_queue = nullptr;
    state->event_buffer = nullptr;
    return state;
}

// Frees only the mutex and the state itself. The printf and event buffers must already have been
// released, as zclp_context_destroy does in its earlier loop.
static void zclp_device_state_destroy(zcl_device_context_state *state)
{
    pthread_mutex_destroy(&state->mutex);
    cmem_heap_free(state);
}

/* ---- Creation and destruction ---- */

static void zclp_context_destroy(cutils_refcount *ref)
{
    zcl_context *context = CUTILS_CONTAINER_OF(ref, zcl_context, header.ref);
    // Kept in a local because the context's memory is returned to the pool before the common
    // context is last used.
    cctx_context *ctx = context->cctx;
    /* The built-in program holds no reference on its context. */
    if (context->builtin_program)
        zcl_class_release(&context->builtin_program->obj);
    /* The printf rings live in the context's GPU heaps. */
    for (uint32_t i = ZCL_MAX_DEVICES; i-- > 0;)
        if (context->device_states[i]) {
            // Only the buffers go in this loop; the states that hold them are freed further down,
            // once the heaps are gone.
            zcl_printf_buffer_release(context, context->device_states[i]);
            zcl_event_buffer_release(context->device_states[i]);
        }
    /* Blocks the application did not free go with their heaps. */
    if (context->made & ZCLP_MADE_SVM)
        zcl_ctx_svm_term(context);
    // SVM was set up after the heaps, so it is taken down before them.
    if (context->made & ZCLP_MADE_HEAPS)
        zcl_ctx_gpu_heaps_destroy(context);
    if (context->made & ZCLP_MADE_BUILTIN_MUTEX)
        pthread_mutex_destroy(&context->builtin_mutex);
    if (context->attached)
        cutils_refcount_release(context->attached);
    for (uint32_t i = ZCL_MAX_DEVICES; i-- > 0;)
        if (context->device_states[i])
            zclp_device_state_destroy(context->device_states[i]);
    zcl_class_release(&context->platform->obj);
    pthread_mutex_destroy(&context->mutex);
    cmem_linear_term(&context->linear);
    // Read before the pool takes the context back, since made lies in that memory.
    bool counted = (context->made & ZCLP_MADE_COUNTED) != 0;
    cmem_pool_free(context);
    if (counted) {
        // The last context takes the compiler pointer out under the mutex, so a context being
        // created at the same time sees either a live compiler or a count of 0 and makes its own.
        // With two contexts the first release goes from 2 to 1 and leaves the compiler alone, and
        // the second reaches 0. The destroy call runs outside the lock, with null when other
        // contexts remain.
        pthread_mutex_lock(&ctx->cl.mutex);
        clcc_context *compiler = nullptr;
        if (--ctx->cl.context_count == 0) {
            compiler = ctx->cl.compiler;
            ctx->cl.compiler = nullptr;
        }
        pthread_mutex_unlock(&ctx->cl.mutex);
        clcc_context_destroy(compiler);
    }
    // This comes last: the context pool and the mutex used above are part of the common context.
    zclp_cctx_release(ctx);
}

/* Counts the context on its common context, making the compiler context
 * for the first. A compiler context that cannot be made leaves the count as
 * it was, so the next context tries again. */
static uint32_t zclp_context_count(zcl_context *context)
{
    zcl_module_state *cl = &context->cctx->cl;
    uint32_t status = ZCL_OK;
    // The mutex is held while the compiler context is being made, so two first contexts cannot
    // both make one.
    pthread_mutex_lock(&cl->mutex);
    if (cl->context_count == 0)
        status = zclp_compiler_context_create(cl, &cl->compiler) == 0 ? ZCL_OK
                                                                      : ZCL_ERR_OUT_OF_HOST_MEMORY;
    if (status == ZCL_OK) {
        cl->context_count++;
        // Set together with the count, so that destruction lowers the count exactly for those
        // contexts that raised it.
        context->made |= ZCLP_MADE_COUNTED;
    }
    pthread_mutex_unlock(&cl->mutex);
    return status;
}

// The smallest power of two not below v: 300 gives 512, and 256 stays 256. Above 2^63 the shift
// runs out to 0, which ends the loop, and v is returned unchanged.
static uint64_t zclp_next_pow2(uint64_t v)
{
    uint64_t p = 1;
    while (p < v && p != 0)
        p <<= 1;
    return p ? p : v;
}

// Expects a list that zclp_check_properties has accepted and a status pointer that is not null;
// *status is written on every path. The mask holds one bit per device index.
zcl_context *zcl_context_create(const cl_context_properties *properties, uint32_t mask,
                                zcl_notify_fn notify, void *user_data, uint32_t *status)
{
    // The lookup has already turned the handle into the internal pointer, so a cast is enough.
    // Without a named platform the default one is used.
    cl_context_properties named = zcl_context_properties_find(CL_CONTEXT_PLATFORM, properties);
    zcl_platform *platform = named ? reinterpret_cast<zcl_platform *>(named) : zcl_platform_get();
    if (!platform) {
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    for (uint32_t i = ZCL_MAX_DEVICES; i-- > 0;) {
        if (!(mask & (1u << i)))
            continue;
        // The platform holds one device, so a mask bit that does not match its index passes a null
        // device to the sharing check. This check runs before anything is acquired, so a refusal
        // has nothing to undo.
        zcl_device *device = platform->device && platform->device->index == i ? platform->device : nullptr;
        uint32_t s = zcl_ctx_check_egl_sharing(properties, device);
        if (s != ZCL_OK) {
            *status = s;
            return nullptr;
        }
    }
    /* A context sharing with GLES lives on the GLES context's common
     * context, so that its EGL images are the context's own memory; the
     * reference taken goes back as the source's would. */
    cctx_context *ctx = zcl_ctx_egl_sharing_cctx(properties);
    if (!ctx)
        ctx = zclp_cctx_acquire();
    if (!ctx) {
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    zcl_context *context = static_cast<zcl_context *>(cmem_pool_alloc(&ctx->cl.context_pool));
    if (!context) {
        zclp_cctx_release(ctx);
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    // The zeroes matter to destruction: an empty made, null device states and a null built-in
    // program mean there is nothing to undo for them.
    memset(context, 0, sizeof(*context));
    zcl_class_retain(&platform->obj);
    context->platform = platform;
    if (properties) {
        // Keeps the application's own values for clGetContextInfo, with the platform as the handle
        // it passed. For {CL_CONTEXT_PLATFORM, p, 0} the loop ends with n = 2 and property_count
        // becomes 3, the closing zero included. A null list leaves the count at 0.
        uint32_t n = 0;
        for (; n < ZCL_CONTEXT_PROPERTY_WORDS - 1 && properties[n] != 0; n += 2) {
            context->properties[n] = properties[n];
            context->properties[n + 1] = properties[n + 1];
        }
        context->properties[n] = 0;
        context->property_count = n + 1;
    }
    // Until the reference header is set up, each failure undoes the earlier steps by hand; a step
    // added in this stretch must be added to the failure paths after it.
    if (pthread_mutex_init(&context->mutex, nullptr) != 0) {
        zcl_class_release(&platform->obj);
        cmem_pool_free(context);
        zclp_cctx_release(ctx);
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    context->cctx = ctx;
    context->device_mask = mask;
    context->notifier.notify = notify;
    context->notifier.user_data = user_data;
    context->notifier.level = ZCL_LOG_WARNING;
    // The starting value for a maximum; the device loop below raises it to the device's alignment
    // where that is larger.
    context->image_alignment = 1;

    cl_context_properties value = 0;
    context->printf_callback = reinterpret_cast<void *>(
        zcl_context_properties_find(ZCLP_PRINTF_CALLBACK, properties));
    if (!zcl_context_properties_has(ZCLP_PRINTF_BUFFER_SIZE, properties, &value)) {
        context->printf_buffer_size = ZCLP_PRINTF_DEFAULT_SIZE;
    } else {
        // A requested 100 becomes 256, 1000 becomes 1024, and 4096 is kept. Both adjustments are
        // reported as warnings through the application's callback, so the notifier has to be
        // filled in before this point.
        uint64_t requested = (uint64_t)(size_t)value;
        uint64_t size = requested;
        if (requested < ZCLP_PRINTF_MIN_SIZE) {
            size = ZCLP_PRINTF_MIN_SIZE;
            zcl_context_log(&context->notifier, ZCL_LOG_WARNING, "printf-buffer-small-size",
                            "Requested printf buffer of %zu is too small, using %zu",
                            (size_t)requested, (size_t)size);
        } else if (requested & (requested - 1)) {
            size = zclp_next_pow2(requested);
            zcl_context_log(&context->notifier, ZCL_LOG_WARNING, "printf-buffer-size-not-power-2",
                            "Requested printf buffer of %zu is not a power of 2, using %zu",
                            (size_t)requested, (size_t)size);
        }
        context->printf_buffer_size = size;
    }
    if (cmem_linear_init(&context->linear, ctx, 8, 0) != 0) {
        pthread_mutex_destroy(&context->mutex);
        zcl_class_release(&platform->obj);
        cmem_pool_free(context);
        zclp_cctx_release(ctx);
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    /* From here on the destroy callback undoes whatever was made. */
    zcl_ctx_ref_init(&context->header, ZCL_TAG_CONTEXT, zclp_context_destroy, nullptr);

    // From here s carries the first failure: each later step runs only while it is ZCL_OK, so an
    // error skips straight to the release below.
    uint32_t s = zclp_context_count(context);
    for (uint32_t i = ZCL_MAX_DEVICES; s == ZCL_OK && i-- > 0;) {
        if (!(mask & (1u << i)))
            continue;
        context->device_states[i] = zclp_device_state_create(ctx);
        if (!context->device_states[i])
            s = ZCL_ERR_OUT_OF_RESOURCES;
        else if (platform->device && platform->device->image_alignment > context->image_alignment)
            context->image_alignment = platform->device->image_alignment;
    }
    if (s == ZCL_OK) {
        if (pthread_mutex_init(&context->builtin_mutex, nullptr) == 0)
            context->made |= ZCLP_MADE_BUILTIN_MUTEX;
        else
            s = ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    if (s == ZCL_OK) {
        // The made bit follows the successful call, so a failed heap or SVM step is not torn down
        // by the destroy callback.
        s = zcl_ctx_gpu_heaps_create(context);
        if (s == ZCL_OK)
            context->made |= ZCLP_MADE_HEAPS;
    }
    if (s == ZCL_OK) {
        s = zcl_ctx_svm_init(context);
        if (s == ZCL_OK)
            context->made |= ZCLP_MADE_SVM;
    }
    if (s != ZCL_OK) {
        // Dropping the creation reference runs zclp_context_destroy, which also gives back the
        // platform and common context references and the context's memory; the pointer must not be
        // used afterwards.
        zcl_header_release(&context->header, ZCL_ERR_INVALID_CONTEXT);
        *status = s;
        return nullptr;
    }
    *status = ZCL_OK;
    return context;
}

uint32_t zcl_context_retain(zcl_context *context)
{
    return zcl_header_retain(&context->header, ZCL_ERR_INVALID_CONTEXT);
}

uint32_t zcl_context_release(zcl_context *context)
{
    return zcl_header_release(&context->header, ZCL_ERR_INVALID_CONTEXT);
}

/* ---- Entry points ---- */

static cl_context zclp_created(zcl_context *context, uint32_t status, cl_int *errcode_ret)
{
    // Takes an internal status and translates it, for success as well as failure; on failure the
    // context passed in is null. zclp_refused is the counterpart for codes that are already CL
    // errors.
    if (errcode_ret)
        *errcode_ret = zcl_status_to_cl_error(status);
    return reinterpret_cast<cl_context>(context);
}

static cl_context zclp_refused(cl_int code, cl_int *errcode_ret)
{
    if (errcode_ret)
        *errcode_ret = code;
    return nullptr;
}

ZUNO_EXPORT cl_context CL_API_CALL clCreateContext(const cl_context_properties *properties,
                                                   cl_uint num_devices, const cl_device_id *devices,
                                                   void(CL_CALLBACK *pfn_notify)(const char *,
                                                                                 const void *,
                                                                                 size_t, void *),
                                                   void *user_data, cl_int *errcode_ret)
{
    cl_int code = zclp_check_properties(properties);
    if (code != CL_SUCCESS)
        return zclp_refused(code, errcode_ret);
    if (num_devices == 0 || !devices)
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    uint32_t mask = 0;
    // Naming a device twice sets the same bit again, so two equal handles for index 0 give mask 1
    // and a context with one device.
    for (cl_uint i = 0; i < num_devices; ++i) {
        zcl_class_object *obj = zcl_class_from_handle(devices[i], ZCL_TAG_DEVICE);
        if (!obj)
            return zclp_refused(CL_INVALID_DEVICE, errcode_ret);
        mask |= 1u << zcl_device_from(obj)->index;
    }
    // User data is only of use to the callback, so giving it without one is refused.
    if (user_data && !pfn_notify)
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    uint32_t status = ZCL_OK;
    zcl_context *context = zcl_context_create(properties, mask, pfn_notify, user_data, &status);
    return zclp_created(context, status, errcode_ret);
}

ZUNO_EXPORT cl_context CL_API_CALL clCreateContextFromType(
    const cl_context_properties *properties, cl_device_type device_type,
    void(CL_CALLBACK *pfn_notify)(const char *, const void *, size_t, void *), void *user_data,
    cl_int *errcode_ret)
{
    cl_int code = zclp_check_properties(properties);
    if (code != CL_SUCCESS)
        return zclp_refused(code, errcode_ret);
    // The low five bits are the OpenCL device types from DEFAULT to CUSTOM. CL_DEVICE_TYPE_ALL has
    // them set and passes; a value with none of them is refused before the platform is looked up.
    if (!(device_type & 0x1F))
        return zclp_refused(CL_INVALID_DEVICE_TYPE, errcode_ret);
    if (user_data && !pfn_notify)
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    cl_context_properties named = zcl_context_properties_find(CL_CONTEXT_PLATFORM, properties);
    zcl_platform *platform = named ? reinterpret_cast<zcl_platform *>(named) : zcl_platform_get();
    if (!platform)
        return zclp_refused(CL_OUT_OF_HOST_MEMORY, errcode_ret);
    uint32_t available = 0;
    uint32_t status = zcl_platform_available_devices(platform, &available);
    if (status != ZCL_OK)
        return zclp_created(nullptr, status, errcode_ret);
    uint32_t mask = zcl_platform_devices_of_type(platform, available, device_type);
    // A valid type that no available device matches is a different error from the malformed type
    // refused above.
    if (!mask)
        return zclp_created(nullptr, ZCL_ERR_DEVICE_NOT_FOUND, errcode_ret);
    zcl_context *context = zcl_context_create(properties, mask, pfn_notify, user_data, &status);
    return zclp_created(context, status, errcode_ret);
}

ZUNO_EXPORT cl_int CL_API_CALL clRetainContext(cl_context context)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return CL_INVALID_CONTEXT;
    return zcl_status_to_cl_error(zcl_context_retain(zcl_context_from(context)));
}

ZUNO_EXPORT cl_int CL_API_CALL clReleaseContext(cl_context context)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return CL_INVALID_CONTEXT;
    return zcl_status_to_cl_error(zcl_context_release(zcl_context_from(context)));
}

ZUNO_EXPORT cl_int CL_API_CALL clGetContextInfo(cl_context context, cl_context_info param_name,
                                                size_t param_value_size, void *param_value,
                                                size_t *param_value_size_ret)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return CL_INVALID_CONTEXT;
    zcl_context *c = zcl_context_from(context);
    uint32_t status;
    switch (param_name) {
    case CL_CONTEXT_REFERENCE_COUNT: {
        // The count is only a snapshot: another thread may retain or release the context before
        // the caller reads it.
        cl_uint count = __atomic_load_n(&c->header.ref.count, __ATOMIC_ACQUIRE);
        status = zcl_info_copy(&count, sizeof(count), param_value_size, param_value, param_value_size_ret);
        break;
    }
    case CL_CONTEXT_DEVICES: {
        // At most one handle is returned, since the platform holds a single device; with no device
        // the answer has size 0.
        cl_device_id device = nullptr;
        size_t n = 0;
        if (c->device_mask && c->platform->device) {
            device = static_cast<cl_device_id>(zcl_class_handle(&c->platform->device->obj));
            n = sizeof(device);
        }
        status = zcl_info_copy(&device, n, param_value_size, param_value, param_value_size_ret);
        break;
    }
    case CL_CONTEXT_PROPERTIES:
        // Includes the closing zero when the context was created with a list, and is empty when it
        // was created with a null one.
        status = zcl_info_copy(c->properties, c->property_count * sizeof(cl_context_properties),
                               param_value_size, param_value, param_value_size_ret);
        break;
    case CL_CONTEXT_NUM_DEVICES: {
        // One bit per distinct device, so duplicates passed at creation are not counted.
        cl_uint n = (cl_uint)__builtin_popcount(c->device_mask);
        status = zcl_info_copy(&n, sizeof(n), param_value_size, param_value, param_value_size_ret);
        break;
    }
    default:
        // Returns directly because status has no value on this path.
        return CL_INVALID_VALUE;
    }
    return zcl_status_to_cl_error(status);
}
