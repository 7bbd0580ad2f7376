/* Kernel enqueue: clEnqueueNDRangeKernel, clEnqueueTask and
 * clEnqueueNativeKernel. A kernel command checks the launch against the
 * kernel's compiled requirements and the device's limits, keeps every
 * memory object the arguments reach alive, binds the argument storage and
 * the built-in values, takes a prepared dispatch for the NDRange and hands
 * its job chain to the context's GPU executor. */
#include <string.h>

#include "cinstr/zuno_cinstr.h"
#include "cmar/zuno_cmar.h"
#include "common_context/zuno_cctx.h"
#include "gles/zuno_gles_binary.h"
#include "surface/include/zuno_cobj_surface.h"
#include "opencl/src/zuno_opencl_dispatch_priv.h"

namespace {

/* Core requirements of a compute job chain. */
const uint32_t zclp_compute_requirements = 78;
/* Global sizes whose bit lengths add up to more than this take long. */
const uint32_t zclp_large_range_bits = 37;

enum : uint32_t {
    ZCLP_COMMAND_NDRANGE = 0,
    ZCLP_COMMAND_TASK = 1,
};

/* What a kernel command keeps besides its usages. */
struct zclp_kernel_work {
    zcl_kernel *kernel;           /* one reference */
    zcl_dispatch_state *dispatch; /* taken from the per-device kernel's pool */
    uint32_t sampler_count;
    uint32_t padding;
    zcl_sampler **samplers;       /* one reference each */
    zcl_command *command;         /* the command the payload runs */
    cmar_job_payload payload;
};

void zclp_kernel_work_finish(zcl_command *command)
{
    zclp_kernel_work *work = static_cast<zclp_kernel_work *>(command->work);
    if (!work)
        return;
    if (work->dispatch)
        zcl_dispatch_state_release(work->dispatch);
    for (uint32_t i = 0; i < work->sampler_count; ++i)
        zcl_class_release(&work->samplers[i]->obj);
    if (work->kernel)
        zcl_class_release(&work->kernel->obj);
    command->work = nullptr;
}

uint64_t zclp_bits_of(uint64_t v)
{
    return v ? 64u - (uint64_t)__builtin_clzll(v) : 0;
}

} // namespace

zcl_command *zcl_gpu_payload_command(void *payload)
{
    return CUTILS_CONTAINER_OF(static_cast<cmar_job_payload *>(payload), zclp_kernel_work, payload)->command;
}

cl_int zcl_check_local_work_size(const zcl_device_kernel *dk, zcl_device *device, cctx_context *ctx, uint32_t work_dim,
                                 const uint64_t *global, const uint64_t *local)
{
    if (dk->has_required_size) {
        for (uint32_t d = 0; d < 3; ++d) {
            if (d >= work_dim) {
                if (dk->required_size[d] != 1)
                    return CL_INVALID_WORK_GROUP_SIZE;
                continue;
            }
            if (dk->uniform_work_groups && global[d] % local[d] != 0)
                return CL_INVALID_WORK_GROUP_SIZE;
            if (local[d] != dk->required_size[d])
                return CL_INVALID_WORK_GROUP_SIZE;
        }
    } else if (dk->uniform_work_groups) {
        for (uint32_t d = 0; d < work_dim; ++d)
            if (global[d] % local[d] != 0)
                return CL_INVALID_WORK_GROUP_SIZE;
    }
    uint64_t product = 1;
    for (uint32_t d = 0; d < work_dim; ++d)
        if (zcl_mul_checked(&product, product, local[d]) != ZCL_OK)
            return CL_INVALID_WORK_GROUP_SIZE;
    if (product <= dk->max_work_group_size)
        return CL_SUCCESS;
    const uint64_t device_max = zcl_device_ops_of(device)->max_work_group_size(device, ctx);
    return product > device_max ? CL_INVALID_WORK_GROUP_SIZE : CL_OUT_OF_RESOURCES;
}

/* Usages of a kernel command: every argument must be set; sub-buffers must
 * be aligned, images within the device's limits. */
/* The whole of an SVM allocation as a usage with no object. */
static zcl_mem_usage zclp_allocation_usage(zcl_mem_allocation *allocation)
{
    zcl_mem_usage u;
    memset(&u, 0, sizeof(u));
    u.backing = allocation->backing;
    u.row_bytes = u.row_pitch = u.slice_pitch = allocation->size;
    u.rows = u.slices = 1;
    u.sync_before = u.sync_after = ZCL_SYNC_NONE;
    u.layout = ZCL_LAYOUT_CONTIGUOUS;
    return u;
}

static cl_int zclp_collect_usages(zcl_command_queue *queue, zcl_kernel *kernel, zcl_command *command)
{
    zcl_device *device = queue->device;
    const zcl_device_kernel *dk = kernel->devices[device->index];
    if (dk->flags & ZCL_DK_PRINTF) {
        zcl_mem *ring = zcl_printf_buffer_get(queue->context, device);
        if (!ring)
            return CL_OUT_OF_HOST_MEMORY;
        const zcl_mem_usage usage = zcl_mem_usage_range(ring, 0, ring->size, ZCL_SYNC_NONE, ZCL_SYNC_NONE);
        zcl_command_add_usage(command, &usage);
    }
    for (uint32_t i = 0; i < kernel->arg_count; ++i) {
        const zcl_kernel_arg &arg = kernel->args[i];
        if (!__atomic_load_n(&arg.set, __ATOMIC_ACQUIRE))
            return CL_INVALID_KERNEL_ARGS;
        zcl_mem *mem = arg.mem;
        if ((arg.kind == ZCL_ARG_GLOBAL || arg.kind == ZCL_ARG_CONSTANT) && mem && !zcl_sub_buffer_aligned(queue, mem))
            return CL_MISALIGNED_SUB_BUFFER_OFFSET;
        if (!zcl_arg_kind_is_image(arg.kind))
            continue;
        const zcl_image_desc &d = mem->image;
        bool too_big = false;
        switch (arg.kind) {
        case ZCL_ARG_IMAGE1D: too_big = d.width > device->image2d_max_width; break;
        case ZCL_ARG_IMAGE1D_ARRAY:
            too_big = d.width > device->image2d_max_width || d.array_size > device->image_max_array_size;
            break;
        case ZCL_ARG_IMAGE1D_BUFFER: too_big = d.width > device->image_max_buffer_size; break;
        case ZCL_ARG_IMAGE2D:
            too_big = d.width > device->image2d_max_width || d.height > device->image2d_max_height;
            break;
        case ZCL_ARG_IMAGE2D_ARRAY:
            too_big = d.width > device->image2d_max_width || d.height > device->image2d_max_height ||
                      d.array_size > device->image_max_array_size;
            break;
        default:
            too_big = d.width > device->image3d_max_width || d.height > device->image3d_max_height ||
                      d.depth > device->image3d_max_depth;
            break;
        }
        if (too_big)
            return CL_INVALID_IMAGE_SIZE;
        const cl_int format = zcl_image_format_check(queue, mem);
        if (format != CL_SUCCESS)
            return format;
    }
    for (uint32_t b = 0; b < kernel->bound_count; ++b) {
        const uint32_t i = kernel->bound[b];
        const zcl_kernel_arg &arg = kernel->args[i];
        if (zcl_kernel_arg_is_svm(&arg)) {
            zcl_mem_usage usage = zclp_allocation_usage(arg.allocation);
            usage.arg_index = i;
            usage.arg_mark = 1;
            zcl_command_add_usage(command, &usage);
        }
        if (!arg.mem || arg.kind == ZCL_ARG_SAMPLER)
            continue;
        zcl_mem_usage usage = zcl_mem_usage_range(arg.mem, 0, arg.mem->size, ZCL_SYNC_NONE, ZCL_SYNC_NONE);
        usage.arg_index = i;
        usage.arg_mark = 1;
        zcl_command_add_usage(command, &usage);
    }
    /* The SVM blocks the kernel reaches through pointers in memory. */
    for (uint32_t r = 0; r < kernel->svm_reach_count; ++r) {
        const zcl_mem_usage usage = zclp_allocation_usage(kernel->svm_reach[r]);
        zcl_command_add_usage(command, &usage);
    }
    return CL_SUCCESS;
}

/* An image's surface and format as its argument records need them;
 * false when the image has no device storage. */
static bool zclp_image_binding(zcl_device *device, zcl_mem *mem, zcl_image_binding *out)
{
    bool device_side = false;
    zcl_mem_backing *backing = zcl_image_get_backing(mem, device, &device_side);
    if (!backing || !device_side || !backing->image)
        return false;
    zcl_backing_surface *surface = reinterpret_cast<zcl_backing_surface *>(backing);
    uint64_t address = 0;
    if (cobj_surface_instance_write_addresses(surface->instance, &address, 1) == 0 || !address)
        return false;
    uint64_t row = 0, slice = 0;
    zcl_image_device_pitches(mem, &row, &slice);
    const zcl_image_desc &d = mem->image;
    out->address = address;
    out->width = (uint32_t)d.width;
    out->height = (uint32_t)d.height;
    out->depth = (uint32_t)(d.kind == ZCL_MEM_KIND_IMAGE3D ? d.depth : d.array_size);
    out->order = mem->format.order;
    out->type = mem->format.type;
    out->element_size = zcl_image_element_size(mem->format);
    out->conversion = zcl_image_texel_conversion(mem->format);
    out->layers_in_rows = d.kind == ZCL_MEM_KIND_IMAGE1D_ARRAY;
    out->tiled = cobj_format_layout(surface->instance->format) == COBJ_LAYOUT_TILED;
    /* The surface layer's descriptor of the per-level template: what a
     * sampled read finds at the image's read-only slot. */
    if (!surface->levels_instance)
        return false;
    static_assert(sizeof(out->texture) == sizeof(cobj_texture_header), "texture descriptor words");
    memcpy(out->texture, &reinterpret_cast<const cobj_composite_instance *>(surface->levels_instance)->header,
           sizeof(out->texture));
    out->row_pitch = (uint32_t)row;
    out->slice_pitch = (uint32_t)slice;
    /* Tiles pad the last row and column: the plane holds them all. */
    out->memory_size = out->tiled ? surface->instance->planes[0].size : slice * out->depth;
    uint32_t count = 0;
    const zcl_image_format_row *rows = zcl_device_image_formats(&count);
    for (uint32_t i = 0; i < count; ++i)
        if (rows[i].order == mem->format.order && rows[i].type == mem->format.type)
            out->texel_class = rows[i].class_word;
    return true;
}

/* Writes the arguments' GPU addresses and the built-in values into the
 * per-device kernel's master dispatch. */
static cl_int zclp_bind_arguments(zcl_command_queue *queue, zcl_kernel *kernel, zcl_device_kernel *dk,
                                  zcl_command *command)
{
    for (uint32_t i = 0; i < kernel->arg_count; ++i) {
        const zcl_kernel_arg &arg = kernel->args[i];
        switch (arg.kind) {
        case ZCL_ARG_GLOBAL:
        case ZCL_ARG_CONSTANT:
        case ZCL_ARG_PIPE: {
            if (zcl_kernel_arg_is_svm(&arg)) {
                zcl_mem_backing *backing = zcl_kernel_arg_backing(&arg);
                const uint64_t base = backing ? backing->ops->gpu_address(backing) : 0;
                if (!base)
                    return CL_MEM_OBJECT_ALLOCATION_FAILURE;
                zcl_device_kernel_set_buffer(dk, i, base + arg.offset, arg.allocation->size - arg.offset);
                break;
            }
            if (!arg.mem) {
                zcl_device_kernel_set_buffer(dk, i, 0, 0);
                break;
            }
            zcl_mem_backing *backing = zcl_mem_get_backing(arg.mem, queue->device, nullptr);
            const uint64_t base = backing ? backing->ops->gpu_address(backing) : 0;
            if (!base)
                return CL_MEM_OBJECT_ALLOCATION_FAILURE;
            const uint64_t offset = arg.kind == ZCL_ARG_PIPE ? 0 : arg.mem->origin;
            zcl_device_kernel_set_buffer(dk, i, base + offset, arg.mem->size);
            break;
        }
        default:
            if (zcl_arg_kind_is_image(arg.kind)) {
                zcl_image_binding image = {};
                if (!zclp_image_binding(queue->device, arg.mem, &image))
                    return CL_MEM_OBJECT_ALLOCATION_FAILURE;
                zcl_device_kernel_set_image(dk, i, &image);
            }
            break;
        }
    }
    if (dk->flags & ZCL_DK_PRINTF) {
        zcl_mem *ring = zcl_printf_buffer_get(queue->context, queue->device);
        const uint64_t address = ring ? zcl_printf_buffer_address(ring, queue->device) : 0;
        if (!address)
            return CL_MEM_OBJECT_ALLOCATION_FAILURE;
        zcl_dispatch_write_builtin(dk, ZCL_BUILTIN_PRINTF_BUFFER, &address, 8);
    }
    zcl_compiler_interface *ci = dk->ci;
    if (ci->psv_buffer)
        zcl_dispatch_write_builtin(dk, ZCL_BUILTIN_PSV_STRUCT_PTR, &ci->psv_address, 8);
    const uint64_t owner = (uint64_t)(uintptr_t)command;
    zcl_dispatch_write_builtin(dk, ZCL_BUILTIN_OWNER_PAYLOAD, &owner, 8);
    return CL_SUCCESS;
}

cl_int zcl_enqueue_ndrange(zcl_command_queue *queue, zcl_kernel *kernel, uint32_t work_dim, const size_t *offset,
                           const size_t *global, const size_t *local, uint32_t wait_count, const cl_event *wait_list,
                           cl_event *event_out, uint32_t event_type, zcl_command *parent,
                           const zcl_child_event *child_event)
{
    zcl_device *device = queue->device;
    zcl_context *context = queue->context;
    cctx_context *ctx = context->cctx;
    zcl_device_kernel *dk = kernel->devices[device->index];
    if (!dk)
        return CL_INVALID_PROGRAM_EXECUTABLE;
    if (dk->constant_args > device->constant_argument_limit)
        return CL_OUT_OF_RESOURCES;
    uint64_t constant_total = 0;
    for (uint32_t i = 0; i < dk->arg_count; ++i) {
        const zcl_arg_info &info = dk->arg_info[i];
        if (info.kind != ZCL_ARG_CONSTANT)
            continue;
        if (!info.constant_size_set && kernel->args[i].mem)
            return CL_OUT_OF_RESOURCES;
        constant_total += info.constant_size;
    }
    if (constant_total > device->constant_limit)
        return CL_OUT_OF_RESOURCES;
    uint32_t status = ZCL_OK;

    zcl_ndrange range = {};
    range.work_dim = work_dim;
    for (uint32_t d = 0; d < 3; ++d) {
        range.global[d] = d < work_dim ? global[d] : 1;
        range.local[d] = local ? (d < work_dim ? local[d] : 1) : 0;
        range.offset[d] = offset && d < work_dim ? offset[d] : 0;
    }
    for (uint32_t d = 0; d < work_dim; ++d) {
        if (device->address_bits == 32) {
            if (range.global[d] > 0xFFFFFFFFull)
                return CL_INVALID_GLOBAL_WORK_SIZE;
            if (offset && 0xFFFFFFFFull - range.global[d] < range.offset[d])
                return CL_INVALID_GLOBAL_OFFSET;
        } else if (offset && range.global[d] + range.offset[d] < range.global[d]) {
            return CL_INVALID_GLOBAL_OFFSET;
        }
    }
    if (local) {
        const cl_int error = zcl_check_local_work_size(dk, device, ctx, work_dim, range.global, range.local);
        if (error != CL_SUCCESS)
            return error;
    } else if (dk->has_required_size) {
        return CL_INVALID_WORK_GROUP_SIZE;
    }
    if (context->notifier.notify) {
        uint64_t bits = 0;
        for (uint32_t d = 0; d < work_dim; ++d)
            bits += zclp_bits_of(range.global[d]);
        if (bits > zclp_large_range_bits)
            zcl_context_log_text(&context->notifier, ZCL_LOG_WARNING,
                                 "A very large global_work_size was requested, this will a very long time to "
                                 "execute or result in an error due to lack of resources");
    }
    /* The work-items must be countable (their linear ids are 64-bit), and
     * the jobs that issue them few enough, before anything is allocated. */
    uint64_t items = 1;
    for (uint32_t d = 0; d < work_dim; ++d) {
        if (range.global[d] > UINT64_MAX / items)
            return CL_INVALID_GLOBAL_WORK_SIZE;
        items *= range.global[d];
    }
    zcl_ndrange completed;
    zcl_ndrange_complete(&range, &completed);
    if (zcl_ndrange_job_count(&completed) > ZCL_NDRANGE_MAX_JOBS)
        return CL_OUT_OF_RESOURCES;
    /* The kernel's static __local memory and its __local arguments share
     * the work-group's local memory. */
    cl_ulong local_limit = 0;
    status = zcl_device_get_info(device, CL_DEVICE_LOCAL_MEM_SIZE - 0x1000, sizeof(local_limit), &local_limit,
                                 nullptr);
    if (status != ZCL_OK)
        return zcl_status_to_cl_error(status);
    if (dk->local_total > local_limit)
        return CL_OUT_OF_RESOURCES;
    if (kernel->sampler_uses.live + dk->own_samplers > device->max_samplers ||
        kernel->image_uses[0].live > device->max_read_image_args ||
        kernel->image_uses[1].live > device->max_write_image_args ||
        kernel->image_uses[2].live > device->max_read_write_image_args)
        return CL_OUT_OF_RESOURCES;

    const bool launches = (dk->flags & ZCL_DK_DEVICE_ENQUEUE) != 0;
    zcl_command *command = nullptr;
    status = zcl_command_create(context, kernel, kernel->bound_count + 1 + ((dk->flags & ZCL_DK_PRINTF) ? 1 : 0) +
                                                    (launches ? 1 : 0) + ((dk->flags & ZCL_DK_DEVICE_EVENTS) ? 1 : 0) +
                                                    kernel->svm_reach_count,
                                &command);
    if (status != ZCL_OK)
        return zcl_status_to_cl_error(status);
    zclp_kernel_work *work =
        static_cast<zclp_kernel_work *>(cmem_linear_alloc(&ctx->cl.linear, sizeof(zclp_kernel_work)));
    zcl_sampler **samplers = kernel->arg_count ? static_cast<zcl_sampler **>(cmem_linear_alloc(
                                                     &ctx->cl.linear, sizeof(zcl_sampler *) * kernel->arg_count))
                                               : nullptr;
    if (!work || (kernel->arg_count && !samplers)) {
        zcl_command_destroy(command);
        return CL_OUT_OF_HOST_MEMORY;
    }
    memset(work, 0, sizeof(*work));
    work->samplers = samplers;
    command->work = work;
    command->finish = zclp_kernel_work_finish;
    zcl_class_retain(&kernel->obj);
    work->kernel = kernel;
    command->parent = parent;
    command->outstanding = 1;
    if (child_event) {
        command->dq_event = child_event->event;
        command->dq_event_generation = child_event->generation;
        command->dq_start_ns = zcl_device_event_clock();
    }
    uint64_t end_word = 0;
    if (launches) {
        end_word = zcl_device_enqueue_prepare(queue, command, &status);
        if (status != ZCL_OK) {
            zcl_command_destroy(command);
            return zcl_status_to_cl_error(status);
        }
    }

    /* Device events live in the device's event buffer, which every
     * kernel that uses them reaches. */
    uint64_t event_buffer = 0;
    if (dk->flags & ZCL_DK_DEVICE_EVENTS) {
        zcl_mem *events = zcl_event_buffer_get(context, device);
        zcl_mem_backing *backing = events ? zcl_mem_get_backing(events, device, nullptr) : nullptr;
        event_buffer = backing ? backing->ops->gpu_address(backing) : 0;
        if (!event_buffer) {
            /* No usage has been acquired yet: none is released. */
            command->usages->front_count = command->usages->back_count = 0;
            zcl_device_enqueue_forget(queue, command);
            zcl_command_destroy(command);
            return CL_OUT_OF_RESOURCES;
        }
        const zcl_mem_usage usage = zcl_mem_usage_range(events, 0, events->size, ZCL_SYNC_NONE, ZCL_SYNC_NONE);
        zcl_command_add_usage(command, &usage);
    }

    cl_int error = zclp_collect_usages(queue, kernel, command);
    if (error == CL_SUCCESS && !zcl_command_acquire_usages(command))
        error = CL_INVALID_KERNEL_ARGS;
    if (error != CL_SUCCESS) {
        /* Nothing is held when the usages were not acquired (the printf
         * ring, the event buffer and the end-index word among them):
         * the command must not let go of them. */
        command->usages->front_count = command->usages->back_count = 0;
    }
    for (uint32_t i = 0; error == CL_SUCCESS && i < kernel->arg_count; ++i)
        if (kernel->args[i].kind == ZCL_ARG_SAMPLER && kernel->args[i].sampler) {
            zcl_class_retain(&kernel->args[i].sampler->obj);
            work->samplers[work->sampler_count++] = kernel->args[i].sampler;
        }
    if (error == CL_SUCCESS)
        error = zclp_bind_arguments(queue, kernel, dk, command);
    if (error == CL_SUCCESS && launches) {
        const uint64_t default_queue = zcl_device_queue_default_address(context, device);
        zcl_dispatch_write_builtin(dk, ZCL_BUILTIN_DEFAULT_QUEUE, &default_queue, 8);
        zcl_dispatch_write_builtin(dk, ZCL_BUILTIN_DSE_COMMIT_PTR, &end_word, 8);
    }
    if (error == CL_SUCCESS && event_buffer)
        zcl_dispatch_write_builtin(dk, ZCL_BUILTIN_EVENT_BUFFER, &event_buffer, 8);
    if (error == CL_SUCCESS) {
        status = zcl_gpu_device_get_kernel_instance(device, &work->dispatch, dk, &range);
        if (status != ZCL_OK)
            error = zcl_status_to_cl_error(status);
    }
    if (error != CL_SUCCESS) {
        zcl_device_enqueue_forget(queue, command);
        zcl_command_destroy(command);
        return error;
    }
    work->payload.job_chain = work->dispatch->first.block.gpu;
    work->payload.requirements = zclp_compute_requirements;
    work->command = command;
    command->gpu_payload = &work->payload;

    zcl_event *event = nullptr;
    status = zcl_command_submit(queue, command, wait_count, wait_list, &event, event_type);
    if (status != ZCL_OK) {
        /* Not handed over: the command is still ours to release. */
        zcl_device_enqueue_forget(queue, command);
        zcl_command_destroy(command);
        return zcl_status_to_cl_error(status);
    }
    if (cinstr_tl_enabled())
        cinstr_tl_kernel_command_event(command, kernel, &work->payload, 0, event->event, context);
    if (event_out)
        *event_out = reinterpret_cast<cl_event>(event);
    else
        zcl_header_release(&event->header, ZCL_ERR_INVALID_EVENT);
    return CL_SUCCESS;
}

/* ---- Entry points ---- */

static cl_int zclp_common_checks(cl_command_queue command_queue, cl_kernel kernel, zcl_command_queue **queue,
                                 zcl_kernel **k)
{
    *queue = zcl_queue_of(command_queue);
    if (!*queue)
        return CL_INVALID_COMMAND_QUEUE;
    *k = zcl_kernel_of(kernel);
    if (!*k)
        return CL_INVALID_KERNEL;
    return CL_SUCCESS;
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue command_queue, cl_kernel kernel,
                                                      cl_uint work_dim, const size_t *global_work_offset,
                                                      const size_t *global_work_size, const size_t *local_work_size,
                                                      cl_uint num_events_in_wait_list,
                                                      const cl_event *event_wait_list, cl_event *event)
{
    zcl_command_queue *queue = nullptr;
    zcl_kernel *k = nullptr;
    cl_int error = zclp_common_checks(command_queue, kernel, &queue, &k);
    if (error != CL_SUCCESS)
        return error;
    if (work_dim < 1 || work_dim > 3)
        return CL_INVALID_WORK_DIMENSION;
    if (!global_work_size)
        return CL_INVALID_GLOBAL_WORK_SIZE;
    if (k->context != queue->context)
        return CL_INVALID_CONTEXT;
    error = zcl_check_event_wait_list(num_events_in_wait_list, event_wait_list, queue->context);
    if (error != CL_SUCCESS)
        return error;
    for (cl_uint d = 0; d < work_dim; ++d) {
        if (global_work_size[d] == 0)
            return CL_INVALID_GLOBAL_WORK_SIZE;
        if (local_work_size && (local_work_size[d] == 0 || local_work_size[d] > global_work_size[d]))
            return CL_INVALID_WORK_GROUP_SIZE;
    }
    return zcl_enqueue_ndrange(queue, k, work_dim, global_work_offset, global_work_size, local_work_size,
                               num_events_in_wait_list, event_wait_list, event, ZCLP_COMMAND_NDRANGE);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueTask(cl_command_queue command_queue, cl_kernel kernel,
                                             cl_uint num_events_in_wait_list, const cl_event *event_wait_list,
                                             cl_event *event)
{
    zcl_command_queue *queue = nullptr;
    zcl_kernel *k = nullptr;
    cl_int error = zclp_common_checks(command_queue, kernel, &queue, &k);
    if (error != CL_SUCCESS)
        return error;
    if (k->context != queue->context)
        return CL_INVALID_CONTEXT;
    error = zcl_check_event_wait_list(num_events_in_wait_list, event_wait_list, queue->context);
    if (error != CL_SUCCESS)
        return error;
    static const size_t one[3] = { 1, 1, 1 };
    return zcl_enqueue_ndrange(queue, k, 1, nullptr, one, one, num_events_in_wait_list, event_wait_list, event,
                               ZCLP_COMMAND_TASK);
}

ZUNO_EXPORT cl_int CL_API_CALL clEnqueueNativeKernel(cl_command_queue command_queue, void(CL_CALLBACK *user_func)(void *),
                                                     void *args, size_t cb_args, cl_uint num_mem_objects,
                                                     const cl_mem *mem_list, const void **args_mem_loc,
                                                     cl_uint num_events_in_wait_list, const cl_event *event_wait_list,
                                                     cl_event *event)
{
    ZUNO_UNUSED(event);
    zcl_command_queue *queue = zcl_queue_of(command_queue);
    if (!queue)
        return CL_INVALID_COMMAND_QUEUE;
    if (!user_func || (!args && cb_args) || (args && !cb_args) ||
        (num_mem_objects && (!mem_list || !args_mem_loc || !args)) || (!num_mem_objects && (mem_list || args_mem_loc)))
        return CL_INVALID_VALUE;
    cl_int error = zcl_check_event_wait_list(num_events_in_wait_list, event_wait_list, queue->context);
    if (error != CL_SUCCESS)
        return error;
    for (cl_uint i = 0; i < num_mem_objects; ++i)
        if (!zcl_buffer_of(mem_list[i]))
            return CL_INVALID_MEM_OBJECT;
    cl_device_exec_capabilities capabilities = 0;
    error = zcl_status_to_cl_error(zcl_device_get_info(queue->device, CL_DEVICE_EXECUTION_CAPABILITIES - 0x1000,
                                                       sizeof(capabilities), &capabilities, nullptr));
    if (error != CL_SUCCESS)
        return error;
    if (!(capabilities & CL_EXEC_NATIVE_KERNEL))
        return CL_INVALID_OPERATION;
    return CL_SUCCESS;
}
