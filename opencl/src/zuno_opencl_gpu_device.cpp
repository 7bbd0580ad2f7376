/* The GPU device class: the device of the common context's kernel device.
 * Its answers come from a static info table and, for what depends on the
 * GPU, from the GPU properties the kernel driver reported. */
#include <stdlib.h>
#include <string.h>

#include "base/zuno_base.h"
#include "cmpbe/zuno_cmpbe.h"
#include "common_context/zuno_cctx.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/src/zuno_opencl_priv.h"

/* ---- The common context ---- */

/* The process-wide singleton: created by the first query that needs the
 * GPU, kept until the library is unloaded. */
static const zcl_cctx_source zclp_default_cctx_source = { cctx_get_or_create, cctx_release };
static const zcl_cctx_source *zclp_cctx_source = &zclp_default_cctx_source;

void zcl_set_cctx_source(const zcl_cctx_source *source)
{
    zclp_cctx_source = source ? source : &zclp_default_cctx_source;
}

cctx_context *zclp_cctx_acquire(void)
{
    return zclp_cctx_source->acquire();
}

void zclp_cctx_release(cctx_context *ctx)
{
    zclp_cctx_source->release(ctx);
}

/* ---- GPU properties, by meaning ---- */

static const base_gpu_props *zclp_props(cctx_context *ctx)
{
    return base_get_gpu_props(&ctx->base);
}
static uint32_t zclp_props_clock_khz(const base_gpu_props *p) { return p->prop_6; }
static uint64_t zclp_props_memory_size(const base_gpu_props *p) { return p->prop_12; }
static uint32_t zclp_props_log2_cache_line(const base_gpu_props *p) { return p->prop_13; }
static uint32_t zclp_props_log2_cache_size(const base_gpu_props *p) { return p->prop_14; }
static uint32_t zclp_props_max_workgroup(const base_gpu_props *p) { return p->prop_19; }
static uint64_t zclp_props_shader_cores(const base_gpu_props *p) { return p->prop_25; }
static uint32_t zclp_props_coherency(const base_gpu_props *p) { return p->prop_60; }

/* 1 << shift, or 0 when the kernel reports a shift the answer cannot hold. */
static uint64_t zclp_pow2(uint32_t shift)
{
    return shift < 64 ? (uint64_t)1 << shift : 0;
}

uint32_t zcl_device_coherency_class(cctx_context *ctx)
{
    switch (zclp_props_coherency(zclp_props(ctx))) {
    case 1: return 2;
    case 0: return 1;
    default: return 0;
    }
}

uint32_t zcl_device_core_span(cctx_context *ctx)
{
    uint64_t mask = zclp_props_shader_cores(zclp_props(ctx));
    return mask ? 64u - (uint32_t)__builtin_clzll(mask) : 0;
}

/* ---- The info table ---- */

#define ZCL_INFO_VALUE(name, value, size) { name, ZCL_INFO_KIND_VALUE, value, size, nullptr },
#define ZCL_INFO_NONE(name) { name, ZCL_INFO_KIND_NONE, 0, 0, nullptr },
#define ZCL_INFO_COMPUTED(name, size) { name, ZCL_INFO_KIND_COMPUTED, 0, size, nullptr },
#define ZCL_INFO_STRING(name, text) { name, ZCL_INFO_KIND_STRING, 0, sizeof(text), text },
const zcl_device_info_row zcl_device_info_table[ZCL_DEVICE_INFO_ENTRIES] = {
#include "opencl/src/zuno_opencl_device_info.def"
};
#undef ZCL_INFO_VALUE
#undef ZCL_INFO_NONE
#undef ZCL_INFO_COMPUTED
#undef ZCL_INFO_STRING

/* The largest computed answer: three size_t words. */
union zclp_answer {
    uint32_t u32;
    uint64_t u64;
    size_t sizes[3];
};

static uint32_t zclp_gpu_max_work_group_size(zcl_device *device, cctx_context *ctx)
{
    ZUNO_UNUSED(device);
    return zclp_props_max_workgroup(zclp_props(ctx));
}

static uint32_t zclp_gpu_core_group(zcl_device *device)
{
    ZUNO_UNUSED(device);
    return 0;
}

/* A computed answer: its bytes in `answer` (or `text`) and their count. */
static uint32_t zclp_gpu_compute(zcl_device *device, cctx_context *ctx, uint32_t name,
                                 zclp_answer *answer, const char **text, size_t *n)
{
    const base_gpu_props *p = zclp_props(ctx);
    const zcl_device_ops *ops = zcl_device_ops_of(device);
    uint64_t memory = zclp_props_memory_size(p);
    uint64_t visible = memory < 0x100000000ull ? memory : 0x100000000ull;
    *n = 0;
    switch (name) {
    case CL_DEVICE_VENDOR_ID:
        answer->u32 = p->gpu_id;
        *n = 4;
        break;
    case CL_DEVICE_MAX_COMPUTE_UNITS: {
        uint32_t group = ops->core_group(device);
        answer->u32 = group < BASE_MAX_CORE_GROUPS ? p->core_groups[group].core_count : 0;
        *n = 4;
        break;
    }
    case CL_DEVICE_MAX_WORK_GROUP_SIZE:
        answer->sizes[0] = ops->max_work_group_size(device, ctx);
        *n = sizeof(size_t);
        break;
    case CL_DEVICE_MAX_WORK_ITEM_SIZES:
        answer->sizes[0] = answer->sizes[1] = answer->sizes[2] = ops->max_work_group_size(device, ctx);
        *n = 3 * sizeof(size_t);
        break;
    case CL_DEVICE_MAX_CLOCK_FREQUENCY:
        answer->u32 = zclp_props_clock_khz(p) / 1000;
        *n = 4;
        break;
    case CL_DEVICE_MAX_MEM_ALLOC_SIZE:
        answer->u64 = memory <= 0x20000003ull ? 0x8000000ull : visible / 4;
        *n = 8;
        break;
    case CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE:
        answer->u32 = (uint32_t)zclp_pow2(zclp_props_log2_cache_line(p));
        *n = 4;
        break;
    case CL_DEVICE_GLOBAL_MEM_CACHE_SIZE:
        answer->u64 = zclp_pow2(zclp_props_log2_cache_size(p));
        *n = 8;
        break;
    case CL_DEVICE_GLOBAL_MEM_SIZE:
        answer->u64 = visible;
        *n = 8;
        break;
    case CL_DEVICE_PROFILING_TIMER_RESOLUTION:
        answer->sizes[0] = 1000;
        *n = sizeof(size_t);
        break;
    case CL_DEVICE_NAME:
        *text = base_get_gpu_model_name(&ctx->base);
        *n = strlen(*text) + 1;
        break;
    case CL_DEVICE_SVM_CAPABILITIES:
    case ZCL_DEVICE_SVM_CAPABILITIES_QXR: {
        bool built = name == CL_DEVICE_SVM_CAPABILITIES ? zcl_svm_built : zcl_qxr_svm_built;
        if (!built)
            answer->u64 = 0;
        else
            answer->u64 = zclp_props_coherency(p) == 1
                        ? CL_DEVICE_SVM_COARSE_GRAIN_BUFFER | CL_DEVICE_SVM_FINE_GRAIN_BUFFER |
                          CL_DEVICE_SVM_ATOMICS
                        : CL_DEVICE_SVM_COARSE_GRAIN_BUFFER;
        *n = 8;
        break;
    }
    default:
        return ZCL_ERR_INVALID_VALUE;
    }
    return ZCL_OK;
}

static uint32_t zclp_gpu_get_info(zcl_device *device, uint32_t entry, size_t size, void *value,
                                  size_t *size_ret)
{
    if (entry >= ZCL_DEVICE_INFO_ENTRIES)
        return ZCL_ERR_INVALID_VALUE;
    const zcl_device_info_row &row = zcl_device_info_table[entry];
    switch (row.kind) {
    case ZCL_INFO_KIND_VALUE:
        /* Little-endian: the first `size` bytes of the stored word. */
        return zcl_info_copy(&row.value, row.size, size, value, size_ret);
    case ZCL_INFO_KIND_NONE:
        return zcl_info_copy(nullptr, 0, size, value, size_ret);
    case ZCL_INFO_KIND_STRING:
        return zcl_info_copy(row.text, row.size, size, value, size_ret);
    case ZCL_INFO_KIND_COMPUTED: {
        cctx_context *ctx = zclp_cctx_acquire();
        if (!ctx)
            return ZCL_ERR_OUT_OF_HOST_MEMORY;
        zclp_answer answer = {};
        const char *text = nullptr;
        size_t n = 0;
        uint32_t status = zclp_gpu_compute(device, ctx, row.name, &answer, &text, &n);
        if (status == ZCL_OK)
            status = zcl_info_copy(text ? static_cast<const void *>(text) : &answer, n, size, value,
                                   size_ret);
        zclp_cctx_release(ctx);
        return status;
    }
    default:
        return ZCL_ERR_INVALID_VALUE;
    }
}

static uint32_t zclp_gpu_is_available(zcl_device *device, bool *available)
{
    ZUNO_UNUSED(device);
    *available = true;
    return ZCL_OK;
}

static void zclp_gpu_name(zcl_device *device, char *buffer, size_t size)
{
    ZUNO_UNUSED(device);
    cctx_context *ctx = zclp_cctx_acquire();
    if (!ctx)
        return;
    const char *name = base_get_gpu_model_name(&ctx->base);
    size_t n = strlen(name) + 1;
    if (buffer && size >= n)
        memcpy(buffer, name, n);
    zclp_cctx_release(ctx);
}

static void zclp_gpu_delete(zcl_class_object *obj)
{
    free(zcl_device_from(obj));
}

static const zcl_device_ops zclp_gpu_device_ops = {
    { zclp_gpu_delete },
    zclp_gpu_is_available,
    zclp_gpu_get_info,
    zclp_gpu_max_work_group_size,
    zclp_gpu_name,
    zclp_gpu_core_group,
    zcl_gpu_device_supported_image_formats,
    zcl_gpu_device_create_sampler_descriptor,
    zcl_gpu_device_create_compiler_interface,
};

/* ---- Construction ---- */

static void *zclp_calloc(size_t size)
{
    return calloc(1, size);
}
void *(*zclp_device_alloc)(size_t size) = zclp_calloc;

uint32_t zcl_device_extension_mask(void)
{
    uint32_t mask = ZCL_GPU_EXTENSION_MASK;
    if (!zcl_egl_images_built)
        mask &= ~(1u << ZCL_EXT_EGL_IMAGE);
    if (!zcl_memory_import_built)
        mask &= ~(1u << ZCL_EXT_IMPORT_MEMORY | 1u << ZCL_EXT_IMPORT_MEMORY_DMA_BUF |
                  1u << ZCL_EXT_IMPORT_MEMORY_HOST | 1u << ZCL_EXT_IMPORT_MEMORY_PROTECTED);
    if (!zcl_qxr_svm_built)
        mask &= ~(1u << ZCL_EXT_SHARED_VIRTUAL_MEMORY);
    return mask;
}

uint32_t zcl_device_gpu(const cctx_context *ctx)
{
    const base_gpu_props *props = base_get_gpu_props(&ctx->base);
    return cmpbe_hw_rev_for_gpu(base_get_gpu_model_name(&ctx->base), props->major_revision, props->minor_revision);
}

uint32_t zcl_device_sub_group_size(void)
{
    cctx_context *ctx = zclp_cctx_acquire();
    if (!ctx)
        return 0;
    const uint32_t width = clcc_gpu_sub_group_size(zcl_device_gpu(ctx));
    zclp_cctx_release(ctx);
    return width;
}

uint32_t zcl_device_extensions(const zcl_device *device)
{
    uint32_t mask = device->extension_mask;
    if (zcl_device_sub_group_size())
        mask |= 1u << ZCL_EXT_SUBGROUPS;
    return mask;
}

void zcl_device_init_limits(zcl_device *device)
{
    device->address_bits = 64;
    device->feature_flags = 5;
    device->host_queue_properties =
        CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE | CL_QUEUE_PROFILING_ENABLE;
    device->mem_base_addr_align = 1024;
    device->image_max_array_size = 2048;
    device->image_max_buffer_size = 65536;
    device->image2d_max_width = 65536;
    device->image2d_max_height = 65536;
    device->image3d_max_width = 65536;
    device->image3d_max_height = 65536;
    device->image3d_max_depth = 65536;
    device->max_work_item_dimensions = 3;
    device->max_samplers = 16;
    device->max_read_image_args = 128;
    device->max_write_image_args = 64;
    device->max_read_write_image_args = 64;
    device->constant_limit = 65536;
    device->constant_argument_limit = 8;
    device->image_pitch_alignment = 64;
    device->image_base_address_alignment = 32;
    device->max_pipe_args = 16;
    device->pipe_max_active_reservations = 1;
    device->pipe_max_packet_size = 1024;
    device->device_queue_properties =
        CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE | CL_QUEUE_PROFILING_ENABLE;
    device->max_device_queues = 1;
    device->device_queue_preferred_size = 0x200000;
    device->device_queue_max_size = 0x1000000;
}

zcl_device *zcl_gpu_device_create(void)
{
    zcl_device *device = static_cast<zcl_device *>(zclp_device_alloc(sizeof(zcl_device)));
    if (!device)
        return nullptr;
    memset(device, 0, sizeof(*device));
    device->obj.ops = &zclp_gpu_device_ops.base;
    device->obj.count = 1;
    zcl_handle_init(&device->obj.handle, ZCL_TAG_DEVICE);
    device->index = 0;
    device->type = CL_DEVICE_TYPE_GPU;
    device->image_alignment = 1;
    zcl_device_init_limits(device);
    device->extension_mask = zcl_device_extension_mask();
    return device;
}
