/* Program objects: the source or binaries an application gives, the state
 * of the last build, compile or link on each device (kept by the device's
 * compiler interface), the program entry points and their queries. Builds
 * run on the calling thread and call the application's callback before the
 * entry point returns. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

#define ZCLP_LOG_NAME "program"

enum : uint32_t {
    ZCLP_KIND_BUILD = 0,
    ZCLP_KIND_COMPILE = 1,
    ZCLP_KIND_LINK = 2,
};

const char zcl_builtin_kernel_names[] =
    "fill_buffer_1;fill_buffer_2;fill_buffer_4;fill_buffer_8;fill_buffer_16;fill_buffer_32;fill_buffer_64;"
    "fill_buffer_128;fill_image1d_int4;fill_image1d_uint4;fill_image1d_float4;fill_image1d_buffer_int4;"
    "fill_image1d_buffer_uint4;fill_image1d_buffer_float4;fill_image1d_array_int4;fill_image1d_array_uint4;"
    "fill_image1d_array_float4;fill_image2d_int4;fill_image2d_uint4;fill_image2d_float4;"
    "fill_image2d_array_int4;fill_image2d_array_uint4;fill_image2d_array_float4;fill_image3d_int4;"
    "fill_image3d_uint4;fill_image3d_float4";

/* ---- Build options ---- */

zcl_build_options *zcl_build_options_create(cctx_context *ctx, const char *text)
{
    if (!text)
        text = "";
    size_t n = strlen(text);
    zcl_build_options *options =
        static_cast<zcl_build_options *>(cmem_heap_alloc(&ctx->cl.heap, offsetof(zcl_build_options, text) + n + 1));
    if (!options)
        return nullptr;
    options->count = 1;
    options->padding = 0;
    options->length = n;
    memcpy(options->text, text, n + 1);
    return options;
}

void zcl_build_options_retain(zcl_build_options *options)
{
    __atomic_add_fetch(&options->count, 1, __ATOMIC_RELAXED);
}

void zcl_build_options_release(zcl_build_options *options)
{
    if (options && __atomic_sub_fetch(&options->count, 1, __ATOMIC_ACQ_REL) == 0)
        cmem_heap_free(options);
}

/* ---- The program object ---- */

zcl_program *zcl_program_of(const void *handle)
{
    zcl_class_object *obj = zcl_class_from_handle(handle, ZCL_TAG_PROGRAM);
    return obj ? CUTILS_CONTAINER_OF(obj, zcl_program, obj) : nullptr;
}

static cl_program zclp_handle(zcl_program *program)
{
    return reinterpret_cast<cl_program>(zcl_class_handle(&program->obj));
}

static void zclp_program_destroy(zcl_class_object *obj)
{
    zcl_program *program = CUTILS_CONTAINER_OF(obj, zcl_program, obj);
    cmem_heap_free(program->source);
    pthread_mutex_destroy(&program->mutex);
    for (zcl_compiler_interface *ci : program->devices)
        if (ci)
            zcl_compiler_interface_destroy(ci);
    zcl_context *context = program->builtin ? nullptr : program->context;
    cmem_heap_free(program);
    if (context)
        zcl_context_release(context);
}

static const zcl_class_ops zclp_program_ops = { zclp_program_destroy };

static zcl_program *zclp_program_create(zcl_context *context, uint32_t *status)
{
    cctx_context *ctx = context->cctx;
    zcl_program *program = static_cast<zcl_program *>(cmem_heap_alloc(&ctx->cl.heap, sizeof(*program)));
    if (!program) {
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    memset(program, 0, sizeof(*program));
    if (pthread_mutex_init(&program->mutex, nullptr) != 0) {
        cmem_heap_free(program);
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    program->obj.ops = &zclp_program_ops;
    program->obj.count = 1;
    zcl_handle_init(&program->obj.handle, ZCL_TAG_PROGRAM);
    zcl_context_retain(context);
    program->context = context;
    zcl_device *device = context->platform->device;
    program->devices[0] = device ? zcl_device_ops_of(device)->create_compiler_interface(device, ctx) : nullptr;
    if (!program->devices[0]) {
        zcl_class_release(&program->obj);
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    *status = ZCL_OK;
    return program;
}

static zcl_program *zclp_program_create_with_source(zcl_context *context, cl_uint count, const char **strings,
                                                    const size_t *lengths, uint32_t *status)
{
    zcl_program *program = zclp_program_create(context, status);
    if (!program)
        return nullptr;
    program->device_mask = context->device_mask;
    uint64_t total = 0;
    for (cl_uint i = 0; i < count; ++i)
        total += lengths && lengths[i] ? lengths[i] : strlen(strings[i]);
    char *text = total + 1 > SIZE_MAX ? nullptr
               : static_cast<char *>(cmem_heap_alloc(&context->cctx->cl.heap, (size_t)total + 1));
    if (!text) {
        zcl_class_release(&program->obj);
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    char *at = text;
    for (cl_uint i = 0; i < count; ++i) {
        size_t n = lengths && lengths[i] ? lengths[i] : strlen(strings[i]);
        memcpy(at, strings[i], n);
        at += n;
    }
    *at = '\0';
    program->source = text;
    program->source_length = total;
    return program;
}

/* The device of index `i` when the context's platform has it. */
static zcl_device *zclp_device(zcl_context *context, uint32_t index)
{
    zcl_device *device = context->platform->device;
    return device && device->index == index ? device : nullptr;
}

/* The mask of a device list: 0 with *mask, or the CL error. */
static cl_int zclp_device_list_mask(cl_uint count, const cl_device_id *list, uint32_t allowed, uint32_t *mask)
{
    uint32_t m = 0;
    for (cl_uint i = 0; i < count; ++i) {
        zcl_class_object *obj = zcl_class_from_handle(list[i], ZCL_TAG_DEVICE);
        if (!obj)
            return CL_INVALID_DEVICE;
        m |= 1u << zcl_device_from(obj)->index;
    }
    if ((m & ~allowed) != 0)
        return CL_INVALID_DEVICE;
    *mask = m;
    return CL_SUCCESS;
}

/* The devices of a build, compile or link: the list's, else `all`. */
static cl_int zclp_build_devices(cl_uint count, const cl_device_id *list, uint32_t all, uint32_t *mask)
{
    if ((list == nullptr) != (count == 0))
        return CL_INVALID_VALUE;
    if (!list) {
        *mask = all;
        return CL_SUCCESS;
    }
    return zclp_device_list_mask(count, list, all, mask);
}

/* ---- Building ---- */

static uint32_t zclp_begin_build(zcl_program *program, uint32_t mask)
{
    uint32_t status = ZCL_OK;
    pthread_mutex_lock(&program->mutex);
    if (__atomic_load_n(&program->attached_kernels, __ATOMIC_ACQUIRE) != 0) {
        zcl_context_log(&program->context->notifier, ZCL_LOG_ERROR, ZCLP_LOG_NAME, "%s",
                        "Trying to build a program which has kernels attached");
        status = ZCL_ERR_INVALID_OPERATION;
    } else if (program->building_mask & mask) {
        status = ZCL_ERR_INVALID_OPERATION;
    } else {
        program->building_mask |= mask;
    }
    pthread_mutex_unlock(&program->mutex);
    return status;
}

static void zclp_end_build(zcl_program *program, uint32_t mask)
{
    pthread_mutex_lock(&program->mutex);
    program->building_mask &= ~mask;
    pthread_mutex_unlock(&program->mutex);
}

/* Records the outcome of one device's build, compile or link. */
static void zclp_record(zcl_compiler_interface *ci, uint32_t status, uint32_t binary_type,
                        zcl_build_options *options, char *log)
{
    pthread_mutex_lock(&ci->mutex);
    zcl_build_options_release(ci->options);
    ci->options = nullptr;
    cmem_heap_free(ci->build_log);
    ci->build_log = nullptr;
    ci->build_status = status == ZCL_OK ? ZCL_BUILD_OK : ZCL_BUILD_ERR;
    ci->binary_type = status == ZCL_OK ? binary_type : 0;
    if (status != ZCL_ERR_OUT_OF_HOST_MEMORY && options) {
        zcl_build_options_retain(options);
        ci->options = options;
        ci->build_log = log;
        log = nullptr;
    }
    pthread_mutex_unlock(&ci->mutex);
    cmem_heap_free(log);
}

struct zclp_build_inputs {
    const zcl_header_set *headers;          /* compile */
    uint32_t count;                         /* link */
    zcl_program *const *programs;
    zcl_compiler_interface **objects;       /* room for count */
};

static uint32_t zclp_run_build(zcl_program *program, uint32_t mask, zcl_build_options *options, uint32_t kind,
                               const zclp_build_inputs *inputs)
{
    const char *text = options ? options->text : "";
    if (!program->source && kind == ZCLP_KIND_BUILD) {
        if (text[0] != '\0')
            zcl_context_log(&program->context->notifier, ZCL_LOG_WARNING, ZCLP_LOG_NAME, "%s",
                            "Passing options to a program created with binary will have no effect");
        for (uint32_t d = ZCL_MAX_DEVICES; d-- > 0;)
            if (mask & (1u << d)) {
                zcl_compiler_interface *ci = program->devices[d];
                pthread_mutex_lock(&ci->mutex);
                ci->build_status = ZCL_BUILD_OK;
                pthread_mutex_unlock(&ci->mutex);
            }
        return ZCL_OK;
    }
    uint32_t result = ZCL_OK;
    for (uint32_t d = ZCL_MAX_DEVICES; d-- > 0;) {
        if (!(mask & (1u << d)))
            continue;
        zcl_compiler_interface *ci = program->devices[d];
        uint32_t status = zcl_compiler_interface_reset(ci);
        pthread_mutex_lock(&ci->mutex);
        ci->build_status = ZCL_BUILD_RUNNING;
        pthread_mutex_unlock(&ci->mutex);
        char *log = nullptr;
        uint32_t binary_type = 0;
        if (status != ZCL_OK || !options) {
            status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        } else if (kind == ZCLP_KIND_BUILD) {
            status = zcl_compiler_interface_build(ci, program->source, text, &log);
            binary_type = 3;
        } else if (kind == ZCLP_KIND_COMPILE) {
            status = zcl_compiler_interface_compile(ci, program->source, text, inputs->headers, &log);
            binary_type = 1;
        } else {
            for (uint32_t i = 0; i < inputs->count; ++i)
                inputs->objects[i] = inputs->programs[i]->devices[d];
            status = zcl_compiler_interface_link(ci, text, inputs->count, inputs->objects, &log, &binary_type);
        }
        zclp_record(ci, status, binary_type, options, log);
        if (status != ZCL_OK && result != ZCL_ERR_OUT_OF_HOST_MEMORY)
            result = status;
    }
    return result;
}

typedef void(CL_CALLBACK *zclp_notify_fn)(cl_program program, void *user_data);

static uint32_t zclp_program_build(zcl_program *program, uint32_t mask, const char *text, uint32_t kind,
                                   const zclp_build_inputs *inputs, zclp_notify_fn notify, void *user_data)
{
    zcl_build_options *options = zcl_build_options_create(program->context->cctx, text);
    uint32_t status = zclp_begin_build(program, mask);
    if (status == ZCL_OK) {
        status = zclp_run_build(program, mask, options, kind, inputs);
        zclp_end_build(program, mask);
        if (notify)
            notify(zclp_handle(program), user_data);
    }
    zcl_build_options_release(options);
    return status;
}

/* ---- Entry points ---- */

static cl_program zclp_made(zcl_program *program, uint32_t status, cl_int *errcode_ret)
{
    if (errcode_ret)
        *errcode_ret = zcl_status_to_cl_error(status);
    return program ? zclp_handle(program) : nullptr;
}

static cl_program zclp_refused(cl_int code, cl_int *errcode_ret)
{
    if (errcode_ret)
        *errcode_ret = code;
    return nullptr;
}

ZUNO_EXPORT cl_program CL_API_CALL clCreateProgramWithSource(cl_context context, cl_uint count, const char **strings,
                                                             const size_t *lengths, cl_int *errcode_ret)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return zclp_refused(CL_INVALID_CONTEXT, errcode_ret);
    if (count == 0 || !strings)
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    for (cl_uint i = 0; i < count; ++i)
        if (!strings[i])
            return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    uint32_t status = ZCL_OK;
    zcl_program *program = zclp_program_create_with_source(zcl_context_from(context), count, strings, lengths,
                                                            &status);
    return zclp_made(program, status, errcode_ret);
}

static zcl_program *zclp_program_create_with_binary(zcl_context *context, cl_uint count, const cl_device_id *list,
                                                    const size_t *lengths, const unsigned char **binaries,
                                                    cl_int *binary_status, uint32_t *status)
{
    zcl_program *program = zclp_program_create(context, status);
    if (!program)
        return nullptr;
    if (binary_status)
        memset(binary_status, 0, sizeof(*binary_status) * count);
    uint32_t overall = ZCL_OK, seen = 0;
    for (cl_uint i = 0; i < count; ++i) {
        zcl_device *device = zcl_device_from(zcl_class_from_handle(list[i], ZCL_TAG_DEVICE));
        uint32_t bit = 1u << device->index;
        uint32_t result = ZCL_OK;
        if (lengths[i] == 0 || !binaries[i]) {
            overall = result = ZCL_ERR_INVALID_VALUE;
        } else if (seen & bit) {
            zcl_context_log(&context->notifier, ZCL_LOG_WARNING, ZCLP_LOG_NAME, "%s",
                            "Duplicate entries in device list");
            result = ZCL_ERR_INVALID_VALUE;
        } else {
            seen |= bit;
            zcl_compiler_interface *ci = program->devices[device->index];
            result = zcl_compiler_interface_load_binary(ci, binaries[i], lengths[i], &ci->binary_type);
            if (result != ZCL_OK && result != ZCL_ERR_INVALID_BINARY) {
                overall = result;
                if (binary_status)
                    for (cl_uint j = i; j < count; ++j)
                        binary_status[j] = CL_INVALID_VALUE;
                break;
            }
            if (result != ZCL_OK)
                overall = result;
        }
        if (binary_status)
            binary_status[i] = zcl_status_to_cl_error(result);
    }
    program->device_mask = seen;
    *status = overall;
    if (overall != ZCL_OK) {
        zcl_class_release(&program->obj);
        return nullptr;
    }
    return program;
}

ZUNO_EXPORT cl_program CL_API_CALL clCreateProgramWithBinary(cl_context context, cl_uint num_devices,
                                                             const cl_device_id *device_list, const size_t *lengths,
                                                             const unsigned char **binaries, cl_int *binary_status,
                                                             cl_int *errcode_ret)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return zclp_refused(CL_INVALID_CONTEXT, errcode_ret);
    if (num_devices == 0 || !device_list)
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    zcl_context *ctx = zcl_context_from(context);
    uint32_t mask = 0;
    cl_int code = zclp_device_list_mask(num_devices, device_list, ctx->device_mask, &mask);
    if (code != CL_SUCCESS)
        return zclp_refused(code, errcode_ret);
    if (!lengths || !binaries)
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    uint32_t status = ZCL_OK;
    zcl_program *program =
        zclp_program_create_with_binary(ctx, num_devices, device_list, lengths, binaries, binary_status, &status);
    return zclp_made(program, status, errcode_ret);
}

ZUNO_EXPORT cl_program CL_API_CALL clCreateProgramWithBuiltInKernels(cl_context context, cl_uint num_devices,
                                                                     const cl_device_id *device_list,
                                                                     const char *kernel_names, cl_int *errcode_ret)
{
    ZUNO_UNUSED(kernel_names);
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return zclp_refused(CL_INVALID_CONTEXT, errcode_ret);
    if (!device_list || num_devices == 0)
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    uint32_t mask = 0;
    cl_int code = zclp_device_list_mask(num_devices, device_list, zcl_context_from(context)->device_mask, &mask);
    /* The driver's built-in kernels are its own (fills); none is offered. */
    return zclp_refused(code != CL_SUCCESS ? code : CL_INVALID_VALUE, errcode_ret);
}

zcl_program *zcl_program_create_builtin(zcl_context *context, uint32_t *status)
{
    zcl_program *program = zclp_program_create(context, status);
    if (!program)
        return nullptr;
    program->builtin = 1;
    /* The context owns this program; a reference back would keep both. */
    zcl_context_release(context);
    for (uint32_t d = ZCL_MAX_DEVICES; d-- > 0;) {
        if (!(context->device_mask & (1u << d)))
            continue;
        zcl_compiler_interface *ci = program->devices[d];
        *status = zcl_compiler_interface_load_builtin_kernels(ci, zcl_builtin_kernel_names);
        if (*status != ZCL_OK) {
            zcl_class_release(&program->obj);
            return nullptr;
        }
        ci->build_status = ZCL_BUILD_OK;
        program->device_mask |= 1u << d;
    }
    *status = ZCL_OK;
    return program;
}

ZUNO_EXPORT cl_int CL_API_CALL clRetainProgram(cl_program program)
{
    zcl_program *p = zcl_program_of(program);
    if (!p)
        return CL_INVALID_PROGRAM;
    zcl_class_retain(&p->obj);
    return CL_SUCCESS;
}

ZUNO_EXPORT cl_int CL_API_CALL clReleaseProgram(cl_program program)
{
    zcl_program *p = zcl_program_of(program);
    if (!p)
        return CL_INVALID_PROGRAM;
    zcl_class_release(&p->obj);
    return CL_SUCCESS;
}

ZUNO_EXPORT cl_int CL_API_CALL clBuildProgram(cl_program program, cl_uint num_devices, const cl_device_id *device_list,
                                              const char *options, zclp_notify_fn pfn_notify, void *user_data)
{
    zcl_program *p = zcl_program_of(program);
    if (!p)
        return CL_INVALID_PROGRAM;
    uint32_t mask = 0;
    cl_int code = zclp_build_devices(num_devices, device_list, p->device_mask, &mask);
    if (code != CL_SUCCESS)
        return code;
    if (!pfn_notify && user_data)
        return CL_INVALID_VALUE;
    return zcl_status_to_cl_error(zclp_program_build(p, mask, options, ZCLP_KIND_BUILD, nullptr, pfn_notify,
                                                     user_data));
}

ZUNO_EXPORT cl_int CL_API_CALL clCompileProgram(cl_program program, cl_uint num_devices,
                                                const cl_device_id *device_list, const char *options,
                                                cl_uint num_input_headers, const cl_program *input_headers,
                                                const char **header_include_names, zclp_notify_fn pfn_notify,
                                                void *user_data)
{
    zcl_program *p = zcl_program_of(program);
    if (!p)
        return CL_INVALID_PROGRAM;
    uint32_t mask = 0;
    cl_int code = zclp_build_devices(num_devices, device_list, p->device_mask, &mask);
    if (code != CL_SUCCESS)
        return code;
    if (num_input_headers != 0) {
        if (!header_include_names || !input_headers)
            return CL_INVALID_VALUE;
        for (cl_uint i = 0; i < num_input_headers; ++i) {
            zcl_program *header = zcl_program_of(input_headers[i]);
            if (!header)
                return CL_INVALID_PROGRAM;
            if (header->context != p->context)
                return CL_INVALID_CONTEXT;
            if (!header->source)
                return CL_INVALID_OPERATION;
        }
    } else if (header_include_names || input_headers) {
        return CL_INVALID_VALUE;
    }
    if (!pfn_notify && user_data)
        return CL_INVALID_VALUE;
    if (!p->source)
        return CL_INVALID_OPERATION;
    const char **sources = nullptr;
    if (num_input_headers) {
        sources = static_cast<const char **>(
            cmem_heap_alloc(&p->context->cctx->cl.heap, sizeof(*sources) * num_input_headers));
        if (!sources)
            return CL_OUT_OF_HOST_MEMORY;
        for (cl_uint i = 0; i < num_input_headers; ++i)
            sources[i] = zcl_program_of(input_headers[i])->source;
    }
    zcl_header_set headers = { num_input_headers, sources, header_include_names };
    zclp_build_inputs inputs = { &headers, 0, nullptr, nullptr };
    uint32_t status = zclp_program_build(p, mask, options, ZCLP_KIND_COMPILE, &inputs, pfn_notify, user_data);
    cmem_heap_free(sources);
    return zcl_status_to_cl_error(status);
}

static zcl_program *zclp_program_link(zcl_context *context, uint32_t mask, const char *text, cl_uint count,
                                      const cl_program *list, zclp_notify_fn notify, void *user_data,
                                      uint32_t *status)
{
    cmem_heap *heap = &context->cctx->cl.heap;
    zcl_build_options *options = zcl_build_options_create(context->cctx, text);
    zcl_program **inputs = static_cast<zcl_program **>(cmem_heap_alloc(heap, sizeof(*inputs) * count));
    zcl_compiler_interface **objects =
        static_cast<zcl_compiler_interface **>(cmem_heap_alloc(heap, sizeof(*objects) * count));
    zcl_program *linked = nullptr;
    uint32_t n = 0, marked = 0;
    *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
    if (!options || !inputs || !objects)
        goto done;
    /* Repeats are linked once, where they first appear. */
    for (cl_uint i = 0; i < count; ++i) {
        zcl_program *p = zcl_program_of(list[i]);
        bool repeat = false;
        for (uint32_t j = 0; j < n; ++j)
            repeat = repeat || inputs[j] == p;
        if (!repeat)
            inputs[n++] = p;
    }
    for (; marked < n; ++marked) {
        *status = zclp_begin_build(inputs[marked], mask);
        if (*status != ZCL_OK)
            goto done;
    }
    {
        uint32_t link_mask = 0;
        bool mixed = false;
        for (uint32_t d = 0; d < ZCL_MAX_DEVICES; ++d) {
            if (!(mask & (1u << d)))
                continue;
            uint32_t linkable = 0;
            for (uint32_t i = 0; i < n; ++i) {
                zcl_compiler_interface *ci = inputs[i]->devices[d];
                pthread_mutex_lock(&ci->mutex);
                uint32_t type = ci->binary_type;
                pthread_mutex_unlock(&ci->mutex);
                linkable += type == 1 || type == 2;
            }
            if (linkable == n)
                link_mask |= 1u << d;
            else if (linkable != 0)
                mixed = true;
        }
        if (mixed || link_mask == 0) {
            *status = ZCL_ERR_INVALID_OPERATION;
            goto done;
        }
        linked = zclp_program_create(context, status);
        if (!linked)
            goto done;
        linked->device_mask = link_mask;
        zclp_build_inputs build_inputs = { nullptr, n, inputs, objects };
        *status = zclp_run_build(linked, link_mask, options, ZCLP_KIND_LINK, &build_inputs);
        /* Only a link that ran and failed leaves a program (its log tells
         * why); refused options and every other error leave none. */
        const cl_int code = zcl_status_to_cl_error(*status);
        if (code != CL_SUCCESS && code != CL_LINK_PROGRAM_FAILURE) {
            zcl_class_release(&linked->obj);
            linked = nullptr;
        }
    }
done:
    while (marked-- > 0)
        zclp_end_build(inputs[marked], mask);
    if (linked && notify)
        notify(zclp_handle(linked), user_data);
    cmem_heap_free(objects);
    cmem_heap_free(inputs);
    zcl_build_options_release(options);
    return linked;
}

ZUNO_EXPORT cl_program CL_API_CALL clLinkProgram(cl_context context, cl_uint num_devices,
                                                 const cl_device_id *device_list, const char *options,
                                                 cl_uint num_input_programs, const cl_program *input_programs,
                                                 zclp_notify_fn pfn_notify, void *user_data, cl_int *errcode_ret)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return zclp_refused(CL_INVALID_CONTEXT, errcode_ret);
    zcl_context *ctx = zcl_context_from(context);
    uint32_t mask = 0;
    cl_int code = zclp_build_devices(num_devices, device_list, ctx->device_mask, &mask);
    if (code != CL_SUCCESS)
        return zclp_refused(code, errcode_ret);
    if (num_input_programs == 0 || !input_programs)
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    for (cl_uint i = 0; i < num_input_programs; ++i) {
        zcl_program *input = zcl_program_of(input_programs[i]);
        if (!input)
            return zclp_refused(CL_INVALID_PROGRAM, errcode_ret);
        if (input->context != ctx)
            return zclp_refused(CL_INVALID_CONTEXT, errcode_ret);
    }
    if (!pfn_notify && user_data)
        return zclp_refused(CL_INVALID_VALUE, errcode_ret);
    uint32_t status = ZCL_OK;
    zcl_program *linked = zclp_program_link(ctx, mask, options, num_input_programs, input_programs, pfn_notify,
                                            user_data, &status);
    return zclp_made(linked, status, errcode_ret);
}

ZUNO_EXPORT cl_int CL_API_CALL clUnloadPlatformCompiler(cl_platform_id platform)
{
    return zcl_class_from_handle(platform, ZCL_TAG_PLATFORM) ? CL_SUCCESS : CL_INVALID_PLATFORM;
}

ZUNO_EXPORT cl_int CL_API_CALL clUnloadCompiler(void)
{
    return CL_SUCCESS;
}

/* ---- Queries ---- */

static uint32_t zclp_popcount(uint32_t mask)
{
    return (uint32_t)__builtin_popcount(mask);
}

/* The built device the kernel queries answer for: the first of the mask,
 * from the highest index down, whose build succeeded; or null. */
static zcl_compiler_interface *zclp_built_device(zcl_program *program)
{
    for (uint32_t d = ZCL_MAX_DEVICES; d-- > 0;) {
        if (!(program->device_mask & (1u << d)))
            continue;
        zcl_compiler_interface *ci = program->devices[d];
        pthread_mutex_lock(&ci->mutex);
        bool built = ci->build_status == ZCL_BUILD_OK;
        pthread_mutex_unlock(&ci->mutex);
        if (built)
            return ci;
    }
    return nullptr;
}

static uint32_t zclp_kernel_names(zcl_program *program, size_t size, void *value, size_t *size_ret)
{
    zcl_compiler_interface *ci = zclp_built_device(program);
    if (!ci)
        return ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
    const char *const *names = nullptr;
    uint32_t count = 0;
    uint32_t status = zcl_compiler_interface_kernel_names(ci, &names, &count);
    if (status != ZCL_OK)
        return status;
    size_t n = 1;
    for (uint32_t i = 0; i < count; ++i)
        n += strlen(names[i]) + (i ? 1 : 0);
    char *joined = static_cast<char *>(cmem_heap_alloc(&program->context->cctx->cl.heap, n));
    if (!joined)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    char *at = joined;
    for (uint32_t i = 0; i < count; ++i) {
        if (i)
            *at++ = ';';
        size_t len = strlen(names[i]);
        memcpy(at, names[i], len);
        at += len;
    }
    *at = '\0';
    status = zcl_info_copy(joined, n, size, value, size_ret);
    cmem_heap_free(joined);
    return status;
}

static uint32_t zclp_binaries(zcl_program *program, size_t size, void *value, size_t *size_ret)
{
    size_t n = sizeof(void *) * zclp_popcount(program->device_mask);
    if (value && size < n) {
        zcl_context_log(&program->context->notifier, ZCL_LOG_ERROR, ZCLP_LOG_NAME, "%s",
                        "Too few pointers to return all CL_PROGRAM_BINARIES");
        return ZCL_ERR_INVALID_VALUE;
    }
    uint32_t status = ZCL_OK;
    if (value) {
        unsigned char **out = static_cast<unsigned char **>(value);
        uint32_t i = 0;
        for (uint32_t d = 0; d < ZCL_MAX_DEVICES; ++d) {
            if (!(program->device_mask & (1u << d)))
                continue;
            zcl_compiler_interface *ci = program->devices[d];
            pthread_mutex_lock(&ci->mutex);
            if (ci->build_status == ZCL_BUILD_OK) {
                const uint8_t *bytes = nullptr;
                uint64_t length = 0;
                status = zcl_compiler_interface_get_binary(ci, &bytes, &length);
                if (status == ZCL_OK && out[i] && length)
                    memcpy(out[i], bytes, (size_t)length);
            }
            pthread_mutex_unlock(&ci->mutex);
            ++i;
        }
    }
    if (size_ret)
        *size_ret = n;
    return status;
}

static uint32_t zclp_binary_sizes(zcl_program *program, size_t size, void *value, size_t *size_ret)
{
    size_t sizes[ZCL_MAX_DEVICES] = {};
    uint32_t n = 0, status = ZCL_OK;
    for (uint32_t d = 0; d < ZCL_MAX_DEVICES; ++d) {
        if (!(program->device_mask & (1u << d)))
            continue;
        zcl_compiler_interface *ci = program->devices[d];
        pthread_mutex_lock(&ci->mutex);
        if (ci->build_status == ZCL_BUILD_OK) {
            const uint8_t *bytes = nullptr;
            uint64_t length = 0;
            status = zcl_compiler_interface_get_binary(ci, &bytes, &length);
            sizes[n] = status == ZCL_OK ? (size_t)length : 0;
        }
        pthread_mutex_unlock(&ci->mutex);
        ++n;
    }
    uint32_t copied = zcl_info_copy(sizes, sizeof(size_t) * n, size, value, size_ret);
    return copied != ZCL_OK ? copied : status;
}

ZUNO_EXPORT cl_int CL_API_CALL clGetProgramInfo(cl_program program, cl_program_info param_name,
                                                size_t param_value_size, void *param_value,
                                                size_t *param_value_size_ret)
{
    zcl_program *p = zcl_program_of(program);
    if (!p)
        return CL_INVALID_PROGRAM;
    if (param_name < CL_PROGRAM_REFERENCE_COUNT || param_name > CL_PROGRAM_KERNEL_NAMES)
        return CL_INVALID_VALUE;
    union {
        cl_uint u32;
        size_t count;
        void *ptr;
    } v;
    const void *src = &v;
    size_t n = sizeof(cl_uint);
    uint32_t status = ZCL_OK;
    switch (param_name) {
    case CL_PROGRAM_REFERENCE_COUNT: v.u32 = __atomic_load_n(&p->obj.count, __ATOMIC_ACQUIRE); break;
    case CL_PROGRAM_CONTEXT:
        v.ptr = p->context;
        n = sizeof(void *);
        break;
    case CL_PROGRAM_NUM_DEVICES: v.u32 = zclp_popcount(p->device_mask); break;
    case CL_PROGRAM_DEVICES: {
        zcl_device *device = p->device_mask ? zclp_device(p->context, (uint32_t)__builtin_ctz(p->device_mask))
                                            : nullptr;
        v.ptr = device ? zcl_class_handle(&device->obj) : nullptr;
        n = device ? sizeof(void *) : 0;
        break;
    }
    case CL_PROGRAM_SOURCE:
        src = p->source ? p->source : "";
        n = p->source ? (size_t)p->source_length + 1 : 1;
        break;
    case CL_PROGRAM_BINARY_SIZES:
        return zcl_status_to_cl_error(zclp_binary_sizes(p, param_value_size, param_value, param_value_size_ret));
    case CL_PROGRAM_BINARIES:
        return zcl_status_to_cl_error(zclp_binaries(p, param_value_size, param_value, param_value_size_ret));
    case CL_PROGRAM_NUM_KERNELS: {
        zcl_compiler_interface *ci = zclp_built_device(p);
        if (!ci)
            return zcl_status_to_cl_error(ZCL_ERR_INVALID_PROGRAM_EXECUTABLE);
        const char *const *names = nullptr;
        uint32_t count = 0;
        status = zcl_compiler_interface_kernel_names(ci, &names, &count);
        if (status != ZCL_OK)
            return zcl_status_to_cl_error(status);
        v.count = count;
        n = sizeof(size_t);
        break;
    }
    default:
        return zcl_status_to_cl_error(zclp_kernel_names(p, param_value_size, param_value, param_value_size_ret));
    }
    return zcl_status_to_cl_error(zcl_info_copy(src, n, param_value_size, param_value, param_value_size_ret));
}

ZUNO_EXPORT cl_int CL_API_CALL clGetProgramBuildInfo(cl_program program, cl_device_id device,
                                                     cl_program_build_info param_name, size_t param_value_size,
                                                     void *param_value, size_t *param_value_size_ret)
{
    zcl_program *p = zcl_program_of(program);
    if (!p)
        return CL_INVALID_PROGRAM;
    zcl_class_object *obj = zcl_class_from_handle(device, ZCL_TAG_DEVICE);
    if (!obj || !(p->device_mask & (1u << zcl_device_from(obj)->index)))
        return CL_INVALID_DEVICE;
    if (param_name < CL_PROGRAM_BUILD_STATUS || param_name > CL_PROGRAM_BUILD_GLOBAL_VARIABLE_TOTAL_SIZE)
        return CL_INVALID_VALUE;
    zcl_compiler_interface *ci = p->devices[zcl_device_from(obj)->index];
    uint32_t status = ZCL_OK;
    pthread_mutex_lock(&ci->mutex);
    switch (param_name) {
    case CL_PROGRAM_BUILD_STATUS: {
        cl_build_status s = zcl_to_cl_build_status((int32_t)ci->build_status);
        status = zcl_info_copy(&s, sizeof(s), param_value_size, param_value, param_value_size_ret);
        break;
    }
    case CL_PROGRAM_BUILD_OPTIONS:
        status = ci->options ? zcl_info_copy(ci->options->text, ci->options->length + 1, param_value_size,
                                             param_value, param_value_size_ret)
                             : zcl_info_copy("", 1, param_value_size, param_value, param_value_size_ret);
        break;
    case CL_PROGRAM_BUILD_LOG: {
        const char *log = ci->build_log ? ci->build_log : "";
        status = zcl_info_copy(log, strlen(log) + 1, param_value_size, param_value, param_value_size_ret);
        break;
    }
    case CL_PROGRAM_BINARY_TYPE: {
        cl_program_binary_type t = zcl_to_cl_binary_type(ci->binary_type);
        status = zcl_info_copy(&t, sizeof(t), param_value_size, param_value, param_value_size_ret);
        break;
    }
    default: {
        if (ci->build_status != ZCL_BUILD_OK) {
            status = ZCL_ERR_INVALID_PROGRAM;
            break;
        }
        size_t total = (size_t)zcl_compiler_interface_psv_size(ci);
        status = zcl_info_copy(&total, sizeof(total), param_value_size, param_value, param_value_size_ret);
        break;
    }
    }
    pthread_mutex_unlock(&ci->mutex);
    return zcl_status_to_cl_error(status);
}
