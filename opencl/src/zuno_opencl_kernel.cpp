/* Kernel objects: one kernel function of a built program with the values of
 * its arguments. Values are checked here, kept in the argument table and
 * pushed into every per-device kernel at once. The kernel entry points and
 * their queries. */
#include <string.h>

#include "cinstr/zuno_cinstr.h"
#include "common_context/zuno_cctx.h"
#include "opencl/src/zuno_opencl_priv.h"

#define ZCLP_LOG_NAME "kernel"

// Status values in the same uint32_t space as ZCL_OK and the ZCL_ERR_ codes. They are not OpenCL
// error codes: the entry points pass them through zcl_status_to_cl_error before the application
// sees them.
enum : uint32_t {
    ZCLP_ERR_INVALID_KERNEL_NAME = 35,
    ZCLP_ERR_INVALID_KERNEL_DEFINITION = 36,
    ZCLP_ERR_INVALID_ARG_VALUE = 39,
    ZCLP_ERR_ARG_INFO_NOT_AVAILABLE = 56,
    ZCLP_ERR_INVALID_ARG_INDEX = 38,
};

/* ---- The kernel object ---- */

zcl_kernel *zcl_kernel_of(const void *handle)
{
    // The tag lookup yields the class object embedded in the kernel, and the container macro steps
    // back from that member to the kernel. Null has to be tested first, because stepping back from
    // a null member may give a pointer that is neither null nor valid. Entry points rely on the
    // null result to report CL_INVALID_KERNEL.
    zcl_class_object *obj = zcl_class_from_handle(handle, ZCL_TAG_KERNEL);
    return obj ? CUTILS_CONTAINER_OF(obj, zcl_kernel, obj) : nullptr;
}

static cl_kernel zclp_handle(zcl_kernel *kernel)
{
    return reinterpret_cast<cl_kernel>(zcl_class_handle(&kernel->obj));
}

// Adapter that gives the pointer dictionaries their allocator: the user pointer is the context's
// heap, as handed to cutils_ptrdict_init in zcl_kernel_create.
static void *zclp_dict_alloc(void *user, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(user), size);
}

// Runs through zclp_kernel_ops when the reference count runs out, and also serves as the cleanup
// of a kernel whose creation failed halfway. It must therefore cope with a kernel that has no
// name, no device kernels or no argument table yet.
static void zclp_kernel_destroy(zcl_class_object *obj)
{
    zcl_kernel *kernel = CUTILS_CONTAINER_OF(obj, zcl_kernel, obj);
    for (zcl_device_kernel *&dk : kernel->devices) {
        zcl_device_kernel_destroy(dk);
        dk = nullptr;
    }
    // A non-null name doubles as the mark that the dictionaries were initialised, since
    // zcl_kernel_create sets them up directly after the name is allocated. Terminating them
    // without that mark would work on dictionaries that hold nothing but zeros.
    if (kernel->name) {
        cmem_heap_free(kernel->name);
        cmem_heap_free(kernel->args);
        cmem_heap_free(kernel->bound);
        cmem_heap_free(kernel->svm_reach);
        cutils_ptrdict_term(&kernel->sampler_uses);
        for (cutils_ptrdict &uses : kernel->image_uses)
            cutils_ptrdict_term(&uses);
    }
    // Both pointers are copied out because the kernel's own memory is freed before the context is
    // released.
    zcl_program *program = kernel->program;
    zcl_context *context = kernel->context;
    // Balances the increment in zcl_kernel_create. It comes before the program's release, since
    // the counter lives in the program and that release may drop the last reference to it.
    if (program)
        __atomic_sub_fetch(&program->attached_kernels, 1, __ATOMIC_ACQ_REL);
    if (cinstr_tl_enabled() && kernel->name)
        cinstr_tl_del_kernel(kernel);
    if (program)
        zcl_class_release(&program->obj);
    // The kernel's memory belongs to the heap inside the context, so it goes back while the
    // context reference is still held. Releasing the context first could take the heap away under
    // this call.
    cmem_heap_free(kernel);
    zcl_context_release(context);
}

static const zcl_class_ops zclp_kernel_ops = { zclp_kernel_destroy };

/* Whether two per-device kernels describe the same arguments. */
static bool zclp_devices_agree(const zcl_device_kernel *a, const zcl_device_kernel *b)
{
    // The counts are compared first so that the loop can index both tables with the same bound.
    if (a->arg_count != b->arg_count)
        return false;
    for (uint32_t i = 0; i < a->arg_count; ++i) {
        const zcl_arg_info &x = a->arg_info[i], &y = b->arg_info[i];
        // The value size matters only for arguments passed by value; for other kinds a difference
        // in value_size does not count as a disagreement.
        if (x.kind != y.kind || x.access != y.access || (x.kind == ZCL_ARG_VALUE && x.value_size != y.value_size))
            return false;
        // Names and qualifiers are compared only when both sides carry them, so a device kernel
        // without argument info can still agree with one that has it. A missing string counts as
        // an empty one, which keeps strcmp away from null pointers.
        if (x.has_info && y.has_info &&
            (x.address_qualifier != y.address_qualifier || x.access_qualifier != y.access_qualifier ||
             x.type_qualifier != y.type_qualifier || strcmp(x.name ? x.name : "", y.name ? y.name : "") != 0 ||
             strcmp(x.type_name ? x.type_name : "", y.type_name ? y.type_name : "") != 0))
            return false;
    }
    return true;
}

/* The per-device kernels of every device of the kernel's mask, highest
 * index first. */
static uint32_t zclp_create_device_kernels(zcl_kernel *kernel)
{
    zcl_program *program = kernel->program;
    // Stays true while every device kernel made so far needs more constant arguments than its
    // device allows. One that fits is enough for success: with a limit of 8, needs of 9 and then 8
    // turn the flag false and the result is ZCL_OK, while a single kernel needing 9 ends in
    // ZCL_ERR_OUT_OF_RESOURCES.
    bool all_over_limit = true;
    bool first = true;
    for (int32_t d = ZCL_MAX_DEVICES - 1; d >= 0; --d) {
        if (!(kernel->device_mask & (1u << d)))
            continue;
        zcl_compiler_interface *ci = program->devices[d];
        zcl_device *device = kernel->context->platform->device;
        // The interface's mutex is held for the whole creation; it is the same lock under which
        // build_status is read elsewhere here.
        pthread_mutex_lock(&ci->mutex);
        zcl_device_kernel *dk = nullptr;
        uint32_t status =
            zcl_compiler_interface_create_device_kernel(ci, kernel->context, device, kernel->name, &dk);
        pthread_mutex_unlock(&ci->mutex);
        // A failure on a later device is reported as out of resources if the earlier ones were all
        // over the constant limit. If it is the first device, or an earlier one fitted, its own
        // status is passed on.
        if (status != ZCL_OK)
            return first || !all_over_limit ? status : (uint32_t)ZCL_ERR_OUT_OF_RESOURCES;
        // Stored at once, so that if a later device fails, zclp_kernel_destroy finds and destroys
        // the ones already made.
        kernel->devices[d] = dk;
        all_over_limit = all_over_limit && dk->constant_args > device->constant_argument_limit;
        first = false;
    }
    return all_over_limit ? ZCL_ERR_OUT_OF_RESOURCES : ZCL_OK;
}

// Builds the argument table from the first device kernel found, after checking the others against
// it. At least one must exist or the reference stays null; zcl_kernel_create ensures this by
// calling it only after zclp_create_device_kernels has succeeded on a non-empty mask.
static uint32_t zclp_kernel_setup_args(zcl_kernel *kernel)
{
    const zcl_device_kernel *reference = nullptr;
    for (zcl_device_kernel *dk : kernel->devices) {
        if (!dk)
            continue;
        // This status has a special meaning to zclp_program_create_kernels, which skips such a
        // kernel and goes on with the next name.
        if (reference && !zclp_devices_agree(reference, dk))
            return ZCLP_ERR_INVALID_KERNEL_DEFINITION;
        if (!reference)
            reference = dk;
    }
    const uint32_t n = reference->arg_count;
    cmem_heap *heap = &kernel->context->cctx->cl.heap;
    // A kernel without arguments still gets room for one entry, so a null result can only mean
    // that memory ran out, and args is non-null for every kernel that was created successfully.
    kernel->args = static_cast<zcl_kernel_arg *>(cmem_heap_alloc(heap, sizeof(zcl_kernel_arg) * (n ? n : 1)));
    kernel->bound = static_cast<uint32_t *>(cmem_heap_alloc(heap, sizeof(uint32_t) * (n ? n : 1)));
    if (!kernel->args || !kernel->bound)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    // Zeroing leaves each argument unset and bound to no object. zclp_move_use depends on this:
    // the first binding sees a null previous object and has no old use to take away.
    memset(kernel->args, 0, sizeof(zcl_kernel_arg) * (n ? n : 1));
    kernel->arg_count = n;
    for (uint32_t i = 0; i < n; ++i) {
        zcl_kernel_arg &arg = kernel->args[i];
        arg.kind = reference->arg_info[i].kind;
        arg.access = reference->arg_info[i].access;
        arg.size = reference->arg_info[i].value_size;
        // Collects, in ascending order, the indices of arguments whose kind is numbered above
        // ZCL_ARG_LOCAL. The array has room for n indices, so it cannot overflow even if every
        // argument qualifies. The test depends on the order of the kind values.
        if (arg.kind > ZCL_ARG_LOCAL)
            kernel->bound[kernel->bound_count++] = i;
    }
    return ZCL_OK;
}

uint32_t zcl_kernel_create(zcl_program *program, const char *name, zcl_kernel **out)
{
    *out = nullptr;
    // Takes its references first, then picks the usable devices, makes a kernel on each and
    // finally builds the argument table. The steps share one status, and any failure after the
    // allocation ends in a single release that undoes what was done. The caller gets a kernel with
    // a count of 1, or null in *out with an error status.
    zcl_context *context = program->context;
    cmem_heap *heap = &context->cctx->cl.heap;
    zcl_kernel *kernel = static_cast<zcl_kernel *>(cmem_heap_alloc(heap, sizeof(*kernel)));
    if (!kernel)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    // The zeros are what lets zclp_kernel_destroy tell which parts exist, so this has to precede
    // any step that can fail.
    memset(kernel, 0, sizeof(*kernel));
    kernel->obj.ops = &zclp_kernel_ops;
    kernel->obj.count = 1;
    zcl_handle_init(&kernel->obj.handle, ZCL_TAG_KERNEL);
    // Context and program are retained as they are stored, because the destroy function releases
    // both however far the creation got.
    zcl_context_retain(context);
    kernel->context = context;
    zcl_class_retain(&program->obj);
    kernel->program = program;

    // The program's mutex covers the reading of both device masks and of the build results, so the
    // devices are chosen from one consistent state. The interface mutexes are taken inside it, and
    // other code taking both must keep that order.
    pthread_mutex_lock(&program->mutex);
    __atomic_add_fetch(&program->attached_kernels, 1, __ATOMIC_ACQ_REL);
    if (program->building_mask)
        zcl_context_log(&context->notifier, ZCL_LOG_WARNING, "program", "%s",
                        "Kernel being created while some devices are still building");
    // Devices still building are left out instead of being waited for. With a device_mask of 0b11
    // and a building_mask of 0b10, only device 0 remains a candidate, and the loop below drops it
    // too if its build did not succeed.
    uint32_t mask = program->device_mask & ~program->building_mask;
    for (uint32_t d = 0; d < ZCL_MAX_DEVICES; ++d) {
        if (!(mask & (1u << d)))
            continue;
        zcl_compiler_interface *ci = program->devices[d];
        pthread_mutex_lock(&ci->mutex);
        if (ci->build_status != ZCL_BUILD_OK)
            mask &= ~(1u << d);
        pthread_mutex_unlock(&ci->mutex);
    }
    pthread_mutex_unlock(&program->mutex);
    kernel->device_mask = mask;
    // The kernel keeps this mask for life: a device whose build finishes later is not added to it.
    // An empty mask means there is nothing to run on.
    uint32_t status = mask ? ZCL_OK : ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;

    if (status == ZCL_OK) {
        size_t n = strlen(name) + 1;
        kernel->name = static_cast<char *>(cmem_heap_alloc(heap, n));
        if (kernel->name) {
            memcpy(kernel->name, name, n);
            // The dictionaries are initialised in the same branch as the name, with no failing
            // step in between, because the destroy function takes the name as proof that they are
            // ready.
            cutils_ptrdict_init(&kernel->sampler_uses, heap, zclp_dict_alloc, cmem_heap_free);
            for (cutils_ptrdict &uses : kernel->image_uses)
                cutils_ptrdict_init(&uses, heap, zclp_dict_alloc, cmem_heap_free);
        } else {
            status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        }
    }
    if (status == ZCL_OK)
        status = zclp_create_device_kernels(kernel);
    if (status == ZCL_OK)
        status = zclp_kernel_setup_args(kernel);
    if (status != ZCL_OK) {
        // The count is still 1, so this release runs zclp_kernel_destroy, which also gives back
        // the references and the attached_kernels count taken above.
        zcl_class_release(&kernel->obj);
        return status;
    }
    if (cinstr_tl_enabled())
        cinstr_tl_new_named_kernel(kernel, kernel->name);
    *out = kernel;
    return ZCL_OK;
}

/* ---- Argument setting ---- */

/* The image dictionary of an access, and one use moved from the previous
 * object to the new one. */
static void zclp_move_use(cutils_ptrdict *uses, void *previous, void *next)
{
    // Binding the same object again must not change its count. This also makes the call harmless
    // when zcl_kernel_set_arg_on_devices repeats it for a second device, since by then the table
    // already holds the new object.
    if (previous == next)
        return;
    if (previous) {
        // The dictionary's value pointer is itself the use count, not an address. An image bound
        // to two arguments has the count 2; rebinding one of them lowers it to 1, and rebinding
        // the other removes the entry.
        void *count = nullptr;
        if (cutils_ptrdict_lookup(uses, (uintptr_t)previous, &count) == 0) {
            if ((uintptr_t)count <= 1)
                cutils_ptrdict_remove(uses, (uintptr_t)previous, nullptr);
            else
                cutils_ptrdict_insert(uses, (uintptr_t)previous, (void *)((uintptr_t)count - 1));
        }
    }
    if (next) {
        // Starts at null, so an object not yet in the dictionary enters with a count of 1.
        void *count = nullptr;
        cutils_ptrdict_lookup(uses, (uintptr_t)next, &count);
        cutils_ptrdict_insert(uses, (uintptr_t)next, (void *)((uintptr_t)count + 1));
    }
}

/* Whether an image's channel type (index from CL_SNORM_INT8) suits a use. */
static bool zclp_image_type_fits(const uint32_t usage[4], uint32_t type)
{
    // Counted from CL_SNORM_INT8, types 0 to 3 are the 8 and 16 bit normalized formats, 7 to 9 the
    // signed integers, 10 to 12 the unsigned ones, 13 half float and 14 float. Each usage entry
    // that is not zero narrows the choice: CL_FLOAT, 14, passes the first test but fails the
    // second. The packed formats 4 to 6 pass only when no usage is set.
    const bool normalized_or_float = type <= 3 || type == 13 || type == 14;
    if (usage[0] && !normalized_or_float)
        return false;
    if (usage[1] && !(type <= 3 || type == 13))
        return false;
    if (usage[2] && !(type >= 7 && type <= 9))
        return false;
    if (usage[3] && !(type >= 10 && type <= 12))
        return false;
    return true;
}

static uint32_t zclp_bind_buffer(zcl_kernel *kernel, uint32_t index, zcl_mem *mem)
{
    // Binds a buffer, or nothing if mem is null, to a global or constant argument. The table keeps
    // a plain pointer and takes no reference on the object.
    zcl_kernel_arg &arg = kernel->args[index];
    for (int32_t d = ZCL_MAX_DEVICES - 1; d >= 0; --d) {
        zcl_device_kernel *dk = kernel->devices[d];
        if (!dk)
            continue;
        if (arg.kind != ZCL_ARG_GLOBAL && arg.kind != ZCL_ARG_CONSTANT)
            return ZCLP_ERR_INVALID_ARG_VALUE;
        zcl_arg_info &info = dk->arg_info[index];
        // Constant arguments also record their size in each device kernel. An empty binding resets
        // the size to 0 and clears constant_size_set, so nothing remains from an earlier buffer.
        if (arg.kind == ZCL_ARG_CONSTANT) {
            info.constant_size = mem ? mem->size : 0;
            info.constant_size_set = mem ? 1 : 0;
            if (mem && mem->size > dk->device->constant_limit)
                return ZCL_ERR_OUT_OF_RESOURCES;
        }
    }
    // The origin becomes the argument's offset within the allocation, so the argument is described
    // by allocation plus offset just as in the SVM case.
    arg.offset = mem ? mem->origin : 0;
    arg.allocation = mem ? mem->allocation : nullptr;
    arg.mem = mem;
    return ZCL_OK;
}

uint32_t zcl_kernel_set_arg_svm_pointer(zcl_kernel *kernel, uint32_t index, const void *ptr)
{
    // Expects a valid index, as it indexes the table directly. The pointer may lie inside a block;
    // the lookup delivers the block and the distance from its start.
    zcl_kernel_arg &arg = kernel->args[index];
    if (arg.kind != ZCL_ARG_GLOBAL && arg.kind != ZCL_ARG_CONSTANT)
        return ZCLP_ERR_INVALID_ARG_VALUE;
    uint64_t offset = 0;
    zcl_svm_block *block = zcl_ctx_find_svm(kernel->context, ptr, &offset);
    /* The GPU reaches no other host memory. */
    if (ptr && !block)
        return ZCLP_ERR_INVALID_ARG_VALUE;
    // Only the part from the pointer to the end of the allocation counts: a pointer 1024 bytes
    // into an allocation of 4096 gives 3072, and that is held against the constant limit.
    const uint64_t size = block ? block->allocation->size - offset : 0;
    for (int32_t d = ZCL_MAX_DEVICES - 1; d >= 0; --d) {
        zcl_device_kernel *dk = kernel->devices[d];
        if (!dk || arg.kind != ZCL_ARG_CONSTANT)
            continue;
        if (size > dk->device->constant_limit)
            return ZCL_ERR_OUT_OF_RESOURCES;
        dk->arg_info[index].constant_size = size;
        dk->arg_info[index].constant_size_set = block ? 1 : 0;
    }
    // An SVM argument has an allocation but no memory object, so a buffer bound earlier must be
    // cleared from the table.
    arg.mem = nullptr;
    arg.allocation = block ? block->allocation : nullptr;
    arg.offset = offset;
    // Stored last and with release order, so a thread that reads the flag as 1 with acquire order
    // also sees the allocation and offset written above. A null pointer marks the argument as set
    // too.
    __atomic_store_n(&arg.set, 1, __ATOMIC_RELEASE);
    return ZCL_OK;
}

uint32_t zcl_kernel_set_arg_on_devices(zcl_kernel *kernel, uint32_t index, size_t size, const void *value)
{
    // Checks neither the index nor the value. For samplers, pipes and images the value is
    // dereferenced at once, so it must point to a valid handle, which clSetKernelArg has verified
    // by then. Writes to the argument table are repeated per device with the same result, while
    // values, local sizes and samplers go into each device kernel.
    zcl_kernel_arg &arg = kernel->args[index];
    for (int32_t d = ZCL_MAX_DEVICES - 1; d >= 0; --d) {
        zcl_device_kernel *dk = kernel->devices[d];
        if (!dk)
            continue;
        arg.offset = 0;
        uint32_t status = ZCL_OK;
        switch (arg.kind) {
        case ZCL_ARG_VALUE: zcl_device_kernel_set_value(dk, index, value); break;
        case ZCL_ARG_LOCAL: status = zcl_device_kernel_set_local_size(dk, index, size); break;
        case ZCL_ARG_GLOBAL:
        case ZCL_ARG_CONSTANT: {
            // Buffers are the one kind here for which a null value is allowed; it unbinds the
            // argument.
            zcl_mem *mem = value ? *static_cast<zcl_mem *const *>(value) : nullptr;
            status = zclp_bind_buffer(kernel, index, mem);
            break;
        }
        case ZCL_ARG_SAMPLER: {
            zcl_sampler *sampler = zcl_sampler_of(*static_cast<const cl_sampler *>(value));
            // On the second and later devices the table already holds this sampler, so the use is
            // counted once per argument and not once per device.
            if (sampler != arg.sampler)
                zclp_move_use(&kernel->sampler_uses, arg.sampler, sampler);
            arg.sampler = sampler;
            // A sampler may have no object for this device; the device kernel is then left as it
            // is, though the table still names the sampler.
            if (sampler->devices[d])
                zcl_device_kernel_set_sampler(dk, index, sampler->devices[d]);
            break;
        }
        case ZCL_ARG_PIPE: arg.mem = *static_cast<zcl_mem *const *>(value); break;
        default: {
            zcl_mem *image = *static_cast<zcl_mem *const *>(value);
            // There is one dictionary per kind of access, indexed by the access value minus one,
            // so an image argument must have an access value of at least 1. The previous image is
            // still in arg.mem here, which is why the move comes before the assignment.
            zclp_move_use(&kernel->image_uses[arg.access - 1], arg.mem, image);
            arg.mem = image;
            arg.allocation = image->allocation;
            break;
        }
        }
        if (status != ZCL_OK)
            return status;
    }
    // Reached only if no device refused the argument; an argument that was never set stays unset
    // after a failure.
    __atomic_store_n(&arg.set, 1, __ATOMIC_RELEASE);
    return ZCL_OK;
}

/* Takes the size as 64 bits so that one comparison serves both builds (on
 * 32-bit hosts a size_t can never exceed it, which the compiler warns about). */
static bool zclp_fits_32_bits(uint64_t size)
{
    return size <= 0xFFFFFFFFull;
}

uint32_t zcl_kernel_set_arg(zcl_kernel *kernel, uint32_t index, size_t size, const void *value)
{
    // Adds the checks that depend on the argument's declaration, then hands over to
    // zcl_kernel_set_arg_on_devices. Index, size and handle must already have been validated,
    // since the image branch reads through the value without testing it.
    zcl_kernel_arg &arg = kernel->args[index];
    if (arg.kind == ZCL_ARG_LOCAL && !zclp_fits_32_bits(size))
        return ZCL_ERR_OUT_OF_RESOURCES;
    if (zcl_arg_kind_is_image(arg.kind)) {
        zcl_mem *image = *static_cast<zcl_mem *const *>(value);
        const uint64_t flags = image->flags;
        // The image's creation flags must permit the declared access: an image made with
        // CL_MEM_WRITE_ONLY cannot go to a reading argument, and a read-write argument refuses
        // images restricted in either direction.
        const bool refused = (arg.access == ZCL_ACCESS_READ && (flags & CL_MEM_WRITE_ONLY)) ||
                             (arg.access == ZCL_ACCESS_WRITE && (flags & CL_MEM_READ_ONLY)) ||
                             (arg.access == ZCL_ACCESS_READ_WRITE && (flags & (CL_MEM_READ_ONLY | CL_MEM_WRITE_ONLY)));
        if (refused)
            return ZCLP_ERR_INVALID_ARG_VALUE;
        for (int32_t d = ZCL_MAX_DEVICES - 1; d >= 0; --d) {
            zcl_device_kernel *dk = kernel->devices[d];
            if (!dk)
                continue;
            uint32_t usage[4] = {};
            // A format mismatch is only logged and the image is bound anyway. The loop stops at
            // the first device that complains, so one call logs at most one warning. A failed
            // usage query leads to the same message.
            if (zcl_device_kernel_image_usage(dk, index, usage) != ZCL_OK ||
                !zclp_image_type_fits(usage, image->format.type)) {
                zcl_context_log(&kernel->context->notifier, ZCL_LOG_WARNING, ZCLP_LOG_NAME,
                                "The image used as argument number %u for the kernel '%s' has a format that "
                                "does not match its usage",
                                index, kernel->name);
                break;
            }
        }
    }
    return zcl_kernel_set_arg_on_devices(kernel, index, size, value);
}

/* The memory object behind a pointer-to-handle argument, checked in the
 * order of the entry point; *mem null for an allowed NULL. */
static cl_int zclp_check_mem_arg(const zcl_kernel *kernel, uint32_t kind, size_t size, const void *value,
                                 zcl_mem **mem)
{
    *mem = nullptr;
    // Buffer arguments may be empty, either through a null pointer or through a pointer to a null
    // handle. For images and pipes the two cases differ: the first gives CL_INVALID_ARG_VALUE and
    // the second CL_INVALID_MEM_OBJECT.
    const bool nullable = kind == ZCL_ARG_GLOBAL || kind == ZCL_ARG_CONSTANT;
    if (size != sizeof(cl_mem))
        return CL_INVALID_ARG_SIZE;
    if (!value)
        return nullable ? CL_SUCCESS : CL_INVALID_ARG_VALUE;
    cl_mem handle = *static_cast<const cl_mem *>(value);
    if (!handle)
        return nullable ? CL_SUCCESS : CL_INVALID_MEM_OBJECT;
    // The header is checked before the handle is converted and its context and kind are read.
    if (!zcl_header_valid(handle, ZCL_TAG_MEM))
        return CL_INVALID_MEM_OBJECT;
    zcl_mem *m = zcl_mem_from(handle);
    if (zcl_mem_context(m) != kernel->context)
        return CL_INVALID_CONTEXT;
    // Indexed by the distance from ZCL_ARG_GLOBAL, so the image argument kinds must follow that
    // value in exactly this order: three above it stands for a 1D image buffer. Inserting a kind
    // in that range means changing this table as well. Pipes, global and constant arguments are
    // resolved before the lookup.
    static const uint32_t wanted[] = {
        ZCL_MEM_KIND_BUFFER, ZCL_MEM_KIND_IMAGE1D, ZCL_MEM_KIND_IMAGE1D_ARRAY, ZCL_MEM_KIND_IMAGE1D_BUFFER,
        ZCL_MEM_KIND_IMAGE2D, ZCL_MEM_KIND_IMAGE2D_ARRAY, ZCL_MEM_KIND_IMAGE3D,
    };
    uint32_t expected = kind == ZCL_ARG_PIPE ? (uint32_t)ZCL_MEM_KIND_PIPE
                      : nullable        ? (uint32_t)ZCL_MEM_KIND_BUFFER
                                        : wanted[kind - ZCL_ARG_GLOBAL];
    if (m->kind != expected)
        return CL_INVALID_ARG_VALUE;
    *mem = m;
    return CL_SUCCESS;
}

ZUNO_EXPORT cl_int CL_API_CALL clSetKernelArg(cl_kernel kernel, cl_uint arg_index, size_t arg_size,
                                              const void *arg_value)
{
    zcl_kernel *k = zcl_kernel_of(kernel);
    if (!k)
        return CL_INVALID_KERNEL;
    if (arg_index >= k->arg_count)
        return CL_INVALID_ARG_INDEX;
    // The argument's kind decides which size and value are acceptable, and the checks below settle
    // this before anything is changed. Later functions dereference the value without looking
    // again.
    const uint32_t kind = k->args[arg_index].kind;
    if (kind > ZCL_ARG_PIPE)
        return CL_INVALID_ARG_VALUE;
    if (kind == ZCL_ARG_VALUE) {
        if (!arg_value)
            return CL_INVALID_ARG_VALUE;
        if (arg_size != k->args[arg_index].size)
            return CL_INVALID_ARG_SIZE;
    } else if (kind == ZCL_ARG_LOCAL) {
        // A local argument has a size but no contents: the value must be null and the size must
        // not be 0. The upper bound on the size is left to zcl_kernel_set_arg.
        if (arg_value)
            return CL_INVALID_ARG_VALUE;
        if (arg_size == 0)
            return CL_INVALID_ARG_SIZE;
    } else if (kind == ZCL_ARG_SAMPLER) {
        if (!arg_value)
            return CL_INVALID_ARG_VALUE;
        if (arg_size != sizeof(cl_sampler))
            return CL_INVALID_ARG_SIZE;
        zcl_sampler *sampler = zcl_sampler_of(*static_cast<const cl_sampler *>(arg_value));
        if (!sampler)
            return CL_INVALID_SAMPLER;
        if (sampler->context != k->context)
            return CL_INVALID_CONTEXT;
    } else {
        zcl_mem *mem = nullptr;
        cl_int error = zclp_check_mem_arg(k, kind, arg_size, arg_value, &mem);
        if (error != CL_SUCCESS)
            return error;
        // A pointer to a null handle is turned into a plain null, so later code has a single form
        // of empty binding to deal with. Only global and constant arguments get here without an
        // object.
        if (!mem)
            arg_value = nullptr; /* binds nothing */
    }
    return zcl_status_to_cl_error(zcl_kernel_set_arg(k, arg_index, arg_size, arg_value));
}

/* ---- Creation entry points ---- */

static cl_kernel zclp_made(zcl_kernel *kernel, uint32_t status, cl_int *errcode_ret)
{
    // Common end of a creation: a failed zcl_kernel_create leaves the kernel null, so the handle
    // returned and the error code agree.
    if (errcode_ret)
        *errcode_ret = zcl_status_to_cl_error(status);
    return kernel ? zclp_handle(kernel) : nullptr;
}

ZUNO_EXPORT cl_kernel CL_API_CALL clCreateKernel(cl_program program, const char *kernel_name, cl_int *errcode_ret)
{
    zcl_program *p = zcl_program_of(program);
    if (!p) {
        if (errcode_ret)
            *errcode_ret = CL_INVALID_PROGRAM;
        return nullptr;
    }
    // Has to be refused here, because zcl_kernel_create takes the length of the name without a
    // test.
    if (!kernel_name) {
        if (errcode_ret)
            *errcode_ret = CL_INVALID_VALUE;
        return nullptr;
    }
    zcl_kernel *kernel = nullptr;
    uint32_t status = zcl_kernel_create(p, kernel_name, &kernel);
    return zclp_made(kernel, status, errcode_ret);
}

static uint32_t zclp_program_create_kernels(zcl_program *program, cl_uint num_kernels, cl_kernel *kernels,
                                            cl_uint *num_kernels_ret)
{
    // Makes a kernel for each function name of the program, or only reports their number if no
    // array is given. The names come from a single device, the highest-numbered one that built
    // successfully, while each kernel is then made for all usable devices.
    if (!program->device_mask)
        return ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
    zcl_compiler_interface *ci = nullptr;
    for (int32_t d = ZCL_MAX_DEVICES - 1; d >= 0 && !ci; --d) {
        if (!(program->device_mask & (1u << d)))
            continue;
        pthread_mutex_lock(&program->devices[d]->mutex);
        if (program->devices[d]->build_status == ZCL_BUILD_OK)
            ci = program->devices[d];
        pthread_mutex_unlock(&program->devices[d]->mutex);
    }
    if (!ci)
        return ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
    const char *const *names = nullptr;
    uint32_t count = 0;
    uint32_t status = zcl_compiler_interface_kernel_names(ci, &names, &count);
    if (status != ZCL_OK)
        return status;
    // A program without kernels succeeds here with a count of 0, even if an array was passed.
    if (!kernels || count == 0) {
        if (num_kernels_ret)
            *num_kernels_ret = count;
        return ZCL_OK;
    }
    if (num_kernels == 0) {
        if (num_kernels_ret)
            *num_kernels_ret = 0;
        return ZCL_ERR_INVALID_VALUE;
    }
    /* Kernels are made into an array of our own and handed out only when
     * all are made: a refusal writes nothing into the application's array. */
    cl_kernel *made = static_cast<cl_kernel *>(
        cmem_heap_alloc(&program->context->cctx->cl.heap, sizeof(cl_kernel) * count));
    if (!made)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    cl_uint stored = 0;
    for (uint32_t i = 0; i < count && status == ZCL_OK; ++i) {
        zcl_kernel *kernel = nullptr;
        uint32_t result = zcl_kernel_create(program, names[i], &kernel);
        // A function whose arguments differ between devices is left out without an error, so fewer
        // kernels may be stored than there are names.
        if (result == ZCLP_ERR_INVALID_KERNEL_DEFINITION)
            continue;
        if (result != ZCL_OK) {
            status = result;
            break;
        }
        made[stored++] = zclp_handle(kernel);
        // The array is full although names remain. With three names and room for two, the check
        // fires after the second kernel and both are released; with two names and room for two,
        // the last name has been reached and the call succeeds. This also keeps stored from
        // exceeding num_kernels, on which the copy below relies.
        if (i + 1 < count && stored == num_kernels)
            status = ZCL_ERR_INVALID_VALUE;
    }
    if (status != ZCL_OK) {
        // These handles have not reached the application, so dropping the creation reference is
        // enough to get rid of the kernels.
        for (cl_uint i = 0; i < stored; ++i)
            zcl_class_release(&zcl_kernel_of(made[i])->obj);
    } else {
        memcpy(kernels, made, sizeof(cl_kernel) * stored);
    }
    cmem_heap_free(made);
    if (num_kernels_ret)
        *num_kernels_ret = stored;
    return status;
}

ZUNO_EXPORT cl_int CL_API_CALL clCreateKernelsInProgram(cl_program program, cl_uint num_kernels, cl_kernel *kernels,
                                                        cl_uint *num_kernels_ret)
{
    zcl_program *p = zcl_program_of(program);
    if (!p)
        return CL_INVALID_PROGRAM;
    return zcl_status_to_cl_error(zclp_program_create_kernels(p, num_kernels, kernels, num_kernels_ret));
}

ZUNO_EXPORT cl_int CL_API_CALL clRetainKernel(cl_kernel kernel)
{
    zcl_kernel *k = zcl_kernel_of(kernel);
    if (!k)
        return CL_INVALID_KERNEL;
    zcl_class_retain(&k->obj);
    return CL_SUCCESS;
}

ZUNO_EXPORT cl_int CL_API_CALL clReleaseKernel(cl_kernel kernel)
{
    zcl_kernel *k = zcl_kernel_of(kernel);
    if (!k)
        return CL_INVALID_KERNEL;
    // This may be the last reference, in which case zclp_kernel_destroy frees the kernel, so k
    // must not be used afterwards.
    zcl_class_release(&k->obj);
    return CL_SUCCESS;
}

/* ---- Queries ---- */

ZUNO_EXPORT cl_int CL_API_CALL clGetKernelInfo(cl_kernel kernel, cl_kernel_info param_name, size_t param_value_size,
                                               void *param_value, size_t *param_value_size_ret)
{
    zcl_kernel *k = zcl_kernel_of(kernel);
    if (!k)
        return CL_INVALID_KERNEL;
    // The query constants are consecutive, so this range check leaves CL_KERNEL_ATTRIBUTES as the
    // one value that reaches the default case below.
    if (param_name < CL_KERNEL_FUNCTION_NAME || param_name > CL_KERNEL_ATTRIBUTES)
        return CL_INVALID_VALUE;
    union {
        cl_uint u32;
        void *ptr;
    } v;
    // Points at the union for numbers and handles and is redirected for strings, whose size n
    // includes the terminating zero. zcl_info_copy then deals with both in the same way.
    const void *src = &v;
    size_t n = sizeof(cl_uint);
    switch (param_name) {
    case CL_KERNEL_FUNCTION_NAME:
        src = k->name;
        n = strlen(k->name) + 1;
        break;
    case CL_KERNEL_NUM_ARGS: v.u32 = k->arg_count; break;
    // A snapshot: other threads may retain or release the kernel before the caller looks at the
    // number.
    case CL_KERNEL_REFERENCE_COUNT: v.u32 = __atomic_load_n(&k->obj.count, __ATOMIC_ACQUIRE); break;
    case CL_KERNEL_CONTEXT:
        v.ptr = k->context;
        n = sizeof(void *);
        break;
    case CL_KERNEL_PROGRAM:
        v.ptr = zcl_class_handle(&k->program->obj);
        n = sizeof(void *);
        break;
    default: {
        // The highest-numbered device kernel that has attributes supplies them; if none has, the
        // answer is an empty string of size 1.
        const char *attributes = "";
        for (int32_t d = ZCL_MAX_DEVICES - 1; d >= 0; --d)
            if (k->devices[d] && k->devices[d]->attributes) {
                attributes = k->devices[d]->attributes;
                break;
            }
        src = attributes;
        n = strlen(attributes) + 1;
        break;
    }
    }
    return zcl_status_to_cl_error(zcl_info_copy(src, n, param_value_size, param_value, param_value_size_ret));
}

ZUNO_EXPORT cl_int CL_API_CALL clGetKernelArgInfo(cl_kernel kernel, cl_uint arg_index, cl_kernel_arg_info param_name,
                                                  size_t param_value_size, void *param_value,
                                                  size_t *param_value_size_ret)
{
    zcl_kernel *k = zcl_kernel_of(kernel);
    if (!k)
        return CL_INVALID_KERNEL;
    if (param_name < CL_KERNEL_ARG_ADDRESS_QUALIFIER || param_name > CL_KERNEL_ARG_NAME)
        return CL_INVALID_VALUE;
    if (!k->device_mask)
        return zcl_status_to_cl_error(ZCLP_ERR_ARG_INFO_NOT_AVAILABLE);
    const zcl_arg_info *info = nullptr;
    for (int32_t d = ZCL_MAX_DEVICES - 1; d >= 0 && !info; --d) {
        const zcl_device_kernel *dk = k->devices[d];
        if (!dk)
            continue;
        // The index is checked against each device kernel before its table is read, so an index
        // out of range is reported even if no argument info exists.
        if (dk->arg_count <= arg_index)
            return zcl_status_to_cl_error(ZCLP_ERR_INVALID_ARG_INDEX);
        if (dk->arg_info[arg_index].has_info)
            info = &dk->arg_info[arg_index];
    }
    if (!info)
        return zcl_status_to_cl_error(ZCLP_ERR_ARG_INFO_NOT_AVAILABLE);
    union {
        cl_uint u32;
        cl_kernel_arg_type_qualifier bits;
    } v;
    const void *src = &v;
    size_t n = sizeof(cl_uint);
    switch (param_name) {
    case CL_KERNEL_ARG_ADDRESS_QUALIFIER: v.u32 = zcl_to_cl_arg_address_qualifier(info->address_qualifier); break;
    case CL_KERNEL_ARG_ACCESS_QUALIFIER: v.u32 = zcl_to_cl_arg_access_qualifier(info->access_qualifier); break;
    case CL_KERNEL_ARG_TYPE_QUALIFIER:
        // The type qualifier is a cl_bitfield of 64 bits, unlike the cl_uint results above, so the
        // size has to change with it.
        v.bits = zcl_to_cl_arg_type_qualifier(info->type_qualifier);
        n = sizeof(v.bits);
        break;
    // The range check leaves two queries for this case, the argument's name and its type name.
    // Either string can be missing even though has_info is set.
    default: {
        const char *text = param_name == CL_KERNEL_ARG_NAME ? info->name : info->type_name;
        if (!text)
            return zcl_status_to_cl_error(ZCLP_ERR_ARG_INFO_NOT_AVAILABLE);
        src = text;
        n = strlen(text) + 1;
        break;
    }
    }
    return zcl_status_to_cl_error(zcl_info_copy(src, n, param_value_size, param_value, param_value_size_ret));
}

/* The kernel of a query and its device: the one named, which the program
 * must be built for, or with none the program's only device. */
static cl_int zclp_kernel_query(cl_kernel kernel, cl_device_id device, zcl_kernel **out, uint32_t *index)
{
    zcl_kernel *k = zcl_kernel_of(kernel);
    if (!k)
        return CL_INVALID_KERNEL;
    *out = k;
    // The program's mask decides whether the device is acceptable, not the kernel's. A device can
    // pass here and still have no device kernel, for example if it was building when the kernel
    // was created, so callers must test devices[index] for null.
    const uint32_t program_mask = k->program->device_mask;
    if (device) {
        zcl_class_object *obj = zcl_class_from_handle(device, ZCL_TAG_DEVICE);
        if (!obj || !(program_mask & (1u << zcl_device_from(obj)->index)))
            return CL_INVALID_DEVICE;
        *index = zcl_device_from(obj)->index;
        return CL_SUCCESS;
    }
    // Clearing the lowest set bit leaves something only if more than one device is present: 0b0110
    // & 0b0101 is 0b0100, so the choice is ambiguous, while 0b0100 & 0b0011 is 0.
    if (program_mask & (program_mask - 1))
        return CL_INVALID_DEVICE;
    // An empty mask must be caught first, because __builtin_ctz is undefined for 0. With a mask of
    // 0b0100 the index becomes 2.
    if (!k->device_mask)
        return CL_INVALID_DEVICE;
    *index = (uint32_t)__builtin_ctz(k->device_mask);
    return CL_SUCCESS;
}

ZUNO_EXPORT cl_int CL_API_CALL clGetKernelWorkGroupInfo(cl_kernel kernel, cl_device_id device,
                                                        cl_kernel_work_group_info param_name, size_t param_value_size,
                                                        void *param_value, size_t *param_value_size_ret)
{
    zcl_kernel *k = nullptr;
    uint32_t index;
    if (const cl_int err = zclp_kernel_query(kernel, device, &k, &index))
        return err;
    if (param_name < CL_KERNEL_WORK_GROUP_SIZE || param_name > CL_KERNEL_PRIVATE_MEM_SIZE)
        return CL_INVALID_VALUE;
    const zcl_device_kernel *dk = k->devices[index];
    if (!dk)
        return CL_INVALID_DEVICE;
    // The member written must match n: size_t for the work-group figures, three of them for the
    // required size, and cl_ulong for the memory sizes. On a 32-bit host these widths differ.
    union {
        size_t one;
        size_t three[3];
        cl_ulong u64;
    } v;
    size_t n = sizeof(size_t);
    switch (param_name) {
    case CL_KERNEL_WORK_GROUP_SIZE: v.one = (size_t)dk->max_work_group_size; break;
    case CL_KERNEL_COMPILE_WORK_GROUP_SIZE:
        for (int d = 0; d < 3; ++d)
            v.three[d] = (size_t)dk->required_size[d];
        n = sizeof(v.three);
        break;
    case CL_KERNEL_LOCAL_MEM_SIZE:
        v.u64 = dk->local_total;
        n = sizeof(cl_ulong);
        break;
    case CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE: v.one = (size_t)dk->preferred_multiple; break;
    // Private memory size, the one query left by the range check above.
    default:
        v.u64 = dk->private_memory;
        n = sizeof(cl_ulong);
        break;
    }
    return zcl_status_to_cl_error(zcl_info_copy(&v, n, param_value_size, param_value, param_value_size_ret));
}

/* A kernel's sub-groups for a work-group size: sub-groups are the GPU's
 * warps, the work-group's items in linear order, the last one partial. */
ZUNO_EXPORT cl_int CL_API_CALL clGetKernelSubGroupInfoKHR(cl_kernel kernel, cl_device_id device,
                                                          cl_kernel_sub_group_info param_name, size_t input_value_size,
                                                          const void *input_value, size_t param_value_size,
                                                          void *param_value, size_t *param_value_size_ret)
{
    zcl_kernel *k = nullptr;
    uint32_t index;
    if (const cl_int err = zclp_kernel_query(kernel, device, &k, &index))
        return err;
    if (!k->devices[index])
        return CL_INVALID_DEVICE;
    // A width of 0 means there are no sub-groups to report on, and it would also be a division by
    // zero further down.
    const size_t width = zcl_device_sub_group_size();
    if (!width)
        return CL_INVALID_OPERATION;
    if (param_name != CL_KERNEL_MAX_SUB_GROUP_SIZE_FOR_NDRANGE_KHR &&
        param_name != CL_KERNEL_SUB_GROUP_COUNT_FOR_NDRANGE_KHR)
        return CL_INVALID_VALUE;
    /* One to three local sizes, none 0. */
    if (!input_value || input_value_size == 0 || input_value_size % sizeof(size_t) != 0 ||
        input_value_size > 3 * sizeof(size_t))
        return CL_INVALID_VALUE;
    // Only the sizes that were passed in are copied and read; with fewer than three the rest stay
    // uninitialised, so the loop takes its bound from the input size.
    size_t sizes[3];
    memcpy(sizes, input_value, input_value_size);
    size_t items = 1;
    for (size_t d = 0; d < input_value_size / sizeof(size_t); ++d)
        if (sizes[d] == 0 || __builtin_mul_overflow(items, sizes[d], &items))
            return CL_INVALID_VALUE;
    // With a width of 32 and local sizes of 10 by 10 there are 100 items: the largest sub-group
    // has 32, and the count is 3 full ones plus a partial one, 4. With 20 items the largest has 20
    // and the count is 1.
    const size_t answer = param_name == CL_KERNEL_MAX_SUB_GROUP_SIZE_FOR_NDRANGE_KHR
                              ? (items < width ? items : width)
                              : items / width + (items % width != 0);
    return zcl_status_to_cl_error(
        zcl_info_copy(&answer, sizeof(answer), param_value_size, param_value, param_value_size_ret));
}
