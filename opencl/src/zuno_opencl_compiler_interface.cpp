/* The per-device compiler interface of a program: it keeps that device's
 * build state and owns the compiler object, and turns the program
 * operations into compiler calls, handing statuses, logs and binaries back.
 * It also owns the program-scope variable buffer of the program on its
 * device. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/src/zuno_opencl_priv.h"

enum : uint32_t {
    ZCLP_TARGET_GPU = 2,
    ZCLP_TARGET_ADDRESS_BITS = 64,
};

#define ZCLP_PSV_STRUCT_PTR "__bifl_psv_struct_ptr"

static void *zclp_dict_alloc(void *user, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(user), size);
}


/* Programs compile for the device's GPU, as shaders do. */
static uint32_t zclp_compiler_create(zcl_compiler_interface *ci)
{
    return clcc_compiler_create(ZCLP_TARGET_GPU, ZCLP_TARGET_ADDRESS_BITS, zcl_device_gpu(ci->cctx),
                                zcl_module(ci->cctx)->compiler, &ci->compiler);
}

zcl_compiler_interface *zcl_gpu_device_create_compiler_interface(zcl_device *device, cctx_context *ctx)
{
    ZUNO_UNUSED(device);
    zcl_compiler_interface *ci =
        static_cast<zcl_compiler_interface *>(cmem_heap_alloc(&ctx->cl.heap, sizeof(*ci)));
    if (!ci)
        return nullptr;
    memset(ci, 0, sizeof(*ci));
    ci->cctx = ctx;
    ci->build_status = ZCL_BUILD_NONE;
    if (pthread_mutex_init(&ci->mutex, nullptr) != 0) {
        cmem_heap_free(ci);
        return nullptr;
    }
    cutils_dict_init(&ci->symbols, &ctx->cl.heap, zclp_dict_alloc, cmem_heap_free);
    if (zclp_compiler_create(ci) != ZCL_OK) {
        zcl_compiler_interface_destroy(ci);
        return nullptr;
    }
    return ci;
}

void zcl_compiler_interface_destroy(zcl_compiler_interface *ci)
{
    if (ci->psv_buffer)
        zcl_mem_release(ci->psv_buffer);
    if (ci->compiler)
        clcc_compiler_destroy(ci->compiler);
    cutils_dict_term(&ci->symbols);
    pthread_mutex_destroy(&ci->mutex);
    zcl_build_options_release(ci->options);
    cmem_heap_free(ci->build_log);
    cmem_heap_free(ci);
}

uint32_t zcl_compiler_interface_reset(zcl_compiler_interface *ci)
{
    if (ci->compiler) {
        clcc_compiler_destroy(ci->compiler);
        ci->compiler = nullptr;
    }
    return zclp_compiler_create(ci);
}

uint64_t zcl_compiler_interface_psv_size(zcl_compiler_interface *ci)
{
    uint64_t size = 0;
    return clcc_get_global_init_size(ci->compiler, &size) == ZCL_OK ? size : 0;
}

uint32_t zcl_compiler_interface_kernel_names(zcl_compiler_interface *ci, const char *const **names,
                                             uint32_t *count)
{
    return clcc_get_kernel_names(ci->compiler, count, names);
}

/* A copy of the compiler's log on the OpenCL heap for the program to keep
 * (null when it cannot be made: the program then shows an empty log). */
static char *zclp_take_log(zcl_compiler_interface *ci)
{
    const char *log = clcc_get_build_log(ci->compiler);
    size_t n = log ? strlen(log) : 0;
    char *copy = static_cast<char *>(cmem_heap_alloc(&ci->cctx->cl.heap, n + 1));
    if (copy) {
        if (n)
            memcpy(copy, log, n);
        copy[n] = '\0';
    }
    return copy;
}

void zcl_compiler_interface_refresh_log(zcl_compiler_interface *ci)
{
    const char *log = clcc_get_build_log(ci->compiler);
    const size_t n = log ? strlen(log) : 0;
    if (ci->build_log && strlen(ci->build_log) == n)
        return;
    /* Without room for the copy the program keeps the log it has. */
    char *copy = zclp_take_log(ci);
    if (!copy)
        return;
    cmem_heap_free(ci->build_log);
    ci->build_log = copy;
}

uint32_t zcl_compiler_interface_build(zcl_compiler_interface *ci, const char *source, const char *options,
                                      char **log)
{
    uint32_t status = clcc_build(ci->compiler, source, options);
    *log = zclp_take_log(ci);
    return status;
}

uint32_t zcl_compiler_interface_compile(zcl_compiler_interface *ci, const char *source, const char *options,
                                        const zcl_header_set *headers, char **log)
{
    uint32_t status = clcc_compile(ci->compiler, source, options, headers ? headers->count : 0,
                                   headers ? headers->sources : nullptr, headers ? headers->names : nullptr);
    *log = zclp_take_log(ci);
    return status;
}

uint32_t zcl_compiler_interface_load_binary(zcl_compiler_interface *ci, const uint8_t *bytes, uint64_t length,
                                            uint32_t *binary_type)
{
    return clcc_load_binary(ci->compiler, bytes, length, binary_type);
}

uint32_t zcl_compiler_interface_link(zcl_compiler_interface *ci, const char *options, uint32_t count,
                                     zcl_compiler_interface *const *inputs, char **log, uint32_t *binary_type)
{
    clcc_compiler **compilers =
        static_cast<clcc_compiler **>(cmem_heap_alloc(&ci->cctx->cl.heap, sizeof(*compilers) * (count ? count : 1)));
    if (!compilers)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    for (uint32_t i = 0; i < count; ++i)
        compilers[i] = inputs[i]->compiler;
    uint32_t status = clcc_link(ci->compiler, options, count, compilers, binary_type);
    *log = zclp_take_log(ci);
    cmem_heap_free(compilers);
    return status;
}

uint32_t zcl_compiler_interface_get_binary(zcl_compiler_interface *ci, const uint8_t **bytes, uint64_t *size)
{
    return clcc_get_binary(ci->compiler, size, bytes);
}

uint32_t zcl_compiler_interface_load_builtin_kernels(zcl_compiler_interface *ci, const char *names)
{
    return clcc_load_builtin_kernels(ci->compiler, names);
}

/* ---- Program-scope variables ---- */

static uint64_t zclp_psv_gpu_address(zcl_compiler_interface *ci, zcl_device *device)
{
    bool device_side = false;
    zcl_mem_backing *backing = zcl_mem_get_backing(ci->psv_buffer, device, &device_side);
    return backing ? backing->ops->gpu_address(backing) : 0;
}

uint32_t zcl_compiler_interface_setup_psv(zcl_compiler_interface *ci, zcl_context *context, zcl_device *device)
{
    uint64_t size = zcl_compiler_interface_psv_size(ci);
    if (size == 0 || ci->psv_buffer)
        return ZCL_OK;
    uint32_t status = ZCL_OK;
    zcl_mem *buffer = zcl_buffer_create(context, CL_MEM_READ_WRITE, size, nullptr, &status);
    if (!buffer)
        return status;
    /* The buffer is the program's, not the application's: it must not keep
     * the context alive, or the context could never be destroyed while the
     * program lives. */
    buffer->flags |= ZCL_MEM_INTERNAL;
    zcl_context_release(context);
    ci->psv_buffer = buffer;
    uint64_t address = zclp_psv_gpu_address(ci, device);
    ci->psv_address = address;
    ci->psv_pending = 1;
    /* An older value of the name is replaced. */
    return cutils_dict_insert(&ci->symbols, ZCLP_PSV_STRUCT_PTR, &ci->psv_address, 1) == 0
               ? ZCL_OK : ZCL_ERR_OUT_OF_HOST_MEMORY;
}

void zcl_compiler_interface_init_psv(zcl_compiler_interface *ci, zcl_device *device, const zcl_psv_init *init)
{
    if (!ci->psv_pending)
        return;
    ci->psv_pending = 0;
    if (!init || !ci->psv_buffer)
        return;
    bool device_side = false;
    zcl_mem_backing *backing = zcl_mem_get_backing(ci->psv_buffer, device, &device_side);
    if (!backing)
        return;
    uint8_t *cpu = static_cast<uint8_t *>(backing->ops->cpu_address(backing));
    uint64_t size = ci->psv_buffer->size;
    uint64_t bytes = (uint64_t)init->word_count * 4;
    if (!cpu || bytes > size)
        return;
    memcpy(cpu, init->words, bytes);
    if (init->relocation_count) {
        uint64_t address = backing->ops->gpu_address(backing);
        for (uint32_t i = 0; i < init->relocation_count; ++i) {
            uint32_t offset = init->relocations[i];
            /* An offset that would patch past the initialised words is a
             * broken kernel; it is skipped rather than written outside. */
            if ((uint64_t)offset + 8 > bytes)
                continue;
            uint64_t value;
            memcpy(&value, cpu + offset, 8);
            value += address;
            memcpy(cpu + offset, &value, 8);
        }
    }
    zcl_backing_sync_to_gpu(backing, 0, bytes);
}
