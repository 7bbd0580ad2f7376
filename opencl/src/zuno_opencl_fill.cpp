/* Fill commands on the GPU: clEnqueueFillBuffer and clEnqueueFillImage
 * become kernel commands of the driver's fill kernels, which the context's
 * built-in program holds (made at the first fill). Each work-item of a
 * buffer fill writes one pattern, the global offset counting in patterns;
 * each work-item of an image fill writes one texel of the region. */
#include <stdio.h>
#include <string.h>

#include "opencl/compiler/zuno_clcc_shared.h"
#include "opencl/src/zuno_opencl_priv.h"

bool zcl_fill_on_host = false;

namespace {

enum : uint32_t {
    ZCLP_TYPE_FILL = 23,
    ZCLP_TYPE_FILL_IMAGE = 24,
};

/* Kernel name and dimension count by image kind (ZCL_MEM_KIND_IMAGE2D
 * first) and channel class. */
struct zclp_fill_image_kernels {
    const char *names[3]; /* signed integer, unsigned integer, other types */
    uint32_t dimensions;
};
const zclp_fill_image_kernels zclp_fill_image_table[] = {
    { { "fill_image2d_int4", "fill_image2d_uint4", "fill_image2d_float4" }, 2 },
    { { "fill_image3d_int4", "fill_image3d_uint4", "fill_image3d_float4" }, 3 },
    { { "fill_image2d_array_int4", "fill_image2d_array_uint4", "fill_image2d_array_float4" }, 3 },
    { { "fill_image1d_int4", "fill_image1d_uint4", "fill_image1d_float4" }, 1 },
    { { "fill_image1d_array_int4", "fill_image1d_array_uint4", "fill_image1d_array_float4" }, 2 },
    { { "fill_image1d_buffer_int4", "fill_image1d_buffer_uint4", "fill_image1d_buffer_float4" }, 1 },
};
static_assert(sizeof(zclp_fill_image_table) / sizeof(zclp_fill_image_table[0]) ==
                      ZCL_MEM_KIND_IMAGE1D_BUFFER - ZCL_MEM_KIND_IMAGE2D + 1,
              "one row per image kind");

uint32_t zclp_channel_class(uint32_t type)
{
    switch (type) {
    case CLCC_SIGNED_INT8:
    case CLCC_SIGNED_INT16:
    case CLCC_SIGNED_INT32: return 0;
    case CLCC_UNSIGNED_INT8:
    case CLCC_UNSIGNED_INT16:
    case CLCC_UNSIGNED_INT32: return 1;
    default: return 2;
    }
}

/* A new kernel of the context's built-in program, made once for every
 * thread: 0 with *out, or the status of the program or the kernel. */
uint32_t zclp_builtin_kernel(zcl_context *context, const char *name, zcl_kernel **out)
{
    *out = nullptr;
    zcl_program *program = __atomic_load_n(&context->builtin_program, __ATOMIC_ACQUIRE);
    if (!program) {
        uint32_t status = ZCL_OK;
        pthread_mutex_lock(&context->builtin_mutex);
        program = context->builtin_program;
        if (!program) {
            program = zcl_program_create_builtin(context, &status);
            __atomic_store_n(&context->builtin_program, program, __ATOMIC_RELEASE);
        }
        pthread_mutex_unlock(&context->builtin_mutex);
        if (!program)
            return status;
    }
    return zcl_kernel_create(program, name, out);
}

} // namespace

cl_int zcl_enqueue_fill_buffer(zcl_command_queue *queue, zcl_mem *buffer, const void *pattern, size_t pattern_size,
                               size_t offset, size_t size, uint32_t wait_count, const cl_event *wait_list,
                               cl_event *event)
{
    char name[24];
    snprintf(name, sizeof name, "fill_buffer_%u", (unsigned)pattern_size);
    zcl_kernel *kernel = nullptr;
    uint32_t status = zclp_builtin_kernel(queue->context, name, &kernel);
    if (status == ZCL_OK)
        status = zcl_kernel_set_arg(kernel, 0, sizeof(buffer), &buffer);
    if (status == ZCL_OK)
        status = zcl_kernel_set_arg(kernel, 1, pattern_size, pattern);
    cl_int error = zcl_status_to_cl_error(status);
    if (error == CL_SUCCESS) {
        const size_t global[1] = { size / pattern_size }, start[1] = { offset / pattern_size };
        error = zcl_enqueue_ndrange(queue, kernel, 1, start, global, nullptr, wait_count, wait_list, event,
                                    ZCLP_TYPE_FILL);
    }
    if (kernel)
        zcl_class_release(&kernel->obj);
    return error;
}

cl_int zcl_enqueue_fill_image(zcl_command_queue *queue, zcl_mem *image, const void *fill_color, const size_t *origin,
                              const size_t *region, uint32_t wait_count, const cl_event *wait_list, cl_event *event)
{
    const zclp_fill_image_kernels &row = zclp_fill_image_table[image->kind - ZCL_MEM_KIND_IMAGE2D];
    zcl_kernel *kernel = nullptr;
    uint32_t status = zclp_builtin_kernel(queue->context, row.names[zclp_channel_class(image->format.type)], &kernel);
    if (status != ZCL_OK)
        return zcl_status_to_cl_error(status);
    uint32_t color[4];
    memcpy(color, fill_color, sizeof color);
    zcl_mem *target = image, *view = nullptr;
    if (const zcl_fill_substitute *s = zcl_fill_substitute_of(image->format)) {
        uint32_t converted[4];
        s->convert(color, converted);
        memcpy(color, converted, sizeof color);
        view = zcl_image_create_view(image, s->substitute, &status);
        if (!view) {
            zcl_class_release(&kernel->obj);
            return CL_OUT_OF_HOST_MEMORY;
        }
        target = view;
    }
    status = zcl_kernel_set_arg_on_devices(kernel, 0, sizeof(target), &target);
    if (status == ZCL_OK)
        status = zcl_kernel_set_arg_on_devices(kernel, 1, sizeof color, color);
    cl_int error = zcl_status_to_cl_error(status);
    if (error == CL_SUCCESS)
        error = zcl_enqueue_ndrange(queue, kernel, row.dimensions, origin, region, nullptr, wait_count, wait_list,
                                    event, ZCLP_TYPE_FILL_IMAGE);
    if (view)
        zcl_mem_release(view);
    zcl_class_release(&kernel->obj);
    return error;
}
