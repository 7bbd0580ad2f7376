/* Per-device kernels: one kernel of a built program loaded for one device.
 * The compiled kernel gives the argument table, from which each argument
 * gets its kind, access and storage; the compiler object gives the
 * argument information the queries read; the device gives the work-group
 * figures. Argument writes land in the storage and in the master dispatch
 * state, so that an enqueue finds them ready. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "gles/zuno_gles_binary.h"
#include "opencl/compiler/zuno_clcc.h"
#include "opencl/src/zuno_opencl_dispatch_priv.h"

#define ZCLP_PSV_CONST_INIT "__bifl_psv_const_init"
#define ZCLP_DEFAULT_QUEUE "__bifl_default_cmd_queue"
#define ZCLP_END_INDEX "__bifl_dse_commit_ptr"
#define ZCLP_EVENT_BUFFER "__bifl_event_buffer"

namespace {

/* Local memory is handed out in steps of this many bytes. */
const uint32_t zclp_local_step = 128;

struct zclp_arg_code {
    uint32_t code;
    uint32_t kind;
    uint32_t access;
};
const zclp_arg_code zclp_arg_codes[] = {
#define ZCL_ARG_CODE(code, kind, access) { code, kind, access },
#include "opencl/src/zuno_opencl_arg_codes.def"
#undef ZCL_ARG_CODE
};

uint64_t zclp_round_up(uint64_t value, uint64_t step)
{
    return (value + step - 1) / step * step;
}

/* Kind and access of a code-25 argument from its type record: false for a
 * type no kernel argument can have. */
bool zclp_typed_kind(const gles_binary_arg &arg, uint32_t *kind, uint32_t *access)
{
    const cmpbe_chunk_TYPE *type = arg.type;
    if (!type)
        return false;
    if (type->tpge || type->tpst || type->tpar || type->tpma) {
        *kind = ZCL_ARG_VALUE;
        *access = ZCL_ACCESS_READ;
        return true;
    }
    if (type->tppo) {
        switch (type->tppo->address_space) {
        case 1: *kind = ZCL_ARG_GLOBAL; *access = ZCL_ACCESS_READ_WRITE; return true;
        /* Only a launched block's kernel takes a generic pointer: its
         * literal, which the device-side enqueue service passes in a
         * buffer. */
        case 4: *kind = ZCL_ARG_GLOBAL; *access = ZCL_ACCESS_READ; return true;
        case 2: *kind = ZCL_ARG_LOCAL; *access = ZCL_ACCESS_READ_WRITE; return true;
        case 3: *kind = ZCL_ARG_CONSTANT; *access = ZCL_ACCESS_READ; return true;
        default: return false;
        }
    }
    if (type->tppr || type->tppw) {
        *kind = ZCL_ARG_PIPE;
        *access = type->tppr ? ZCL_ACCESS_READ : ZCL_ACCESS_WRITE;
        return true;
    }
    if (type->tpqu) {
        *kind = ZCL_ARG_DEVICE_QUEUE;
        *access = ZCL_ACCESS_READ_WRITE;
        return true;
    }
    return false;
}

/* The initial image of the program's variables as the compiled kernel
 * carries it: {w, w words, r, r offsets}. False when there is none or it
 * does not hold together. */
bool zclp_psv_init_of(const gles_binary_shader *compiled, zcl_psv_init *out)
{
    const gles_binary_symbol *symbol = gles_binary_shader_find_symbol(&compiled->symbols, ZCLP_PSV_CONST_INIT, nullptr);
    if (!symbol || !symbol->init_words || symbol->init_word_count == 0)
        return false;
    const uint32_t *v = symbol->init_words;
    const uint64_t n = symbol->init_word_count;
    const uint64_t w = v[0];
    if (1 + w > n)
        return false;
    const uint64_t r = 1 + w < n ? v[1 + w] : 0;
    if (r && 2 + w + r > n)
        return false;
    out->word_count = (uint32_t)w;
    out->words = v + 1;
    out->relocation_count = (uint32_t)r;
    out->relocations = r ? v + 2 + w : nullptr;
    return true;
}

/* Argument storage from the compiled argument table. */
uint32_t zclp_build_storage(zcl_device_kernel *dk)
{
    const gles_binary_shader *compiled = dk->compiled;
    dk->arg_count = compiled->arg_count;
    const size_t n = dk->arg_count ? dk->arg_count : 1;
    dk->args = static_cast<zcl_device_arg *>(cmem_heap_alloc(&dk->cctx->cl.heap, sizeof(zcl_device_arg) * n));
    if (!dk->args)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    memset(dk->args, 0, sizeof(zcl_device_arg) * n);
    for (uint32_t i = 0; i < dk->arg_count; ++i) {
        const gles_binary_arg &row = compiled->args[i];
        uint32_t kind = 0, access = 0;
        bool known = row.code == GLES_BINARY_ARG_TYPED ? zclp_typed_kind(row, &kind, &access)
                                                       : zcl_arg_code_kind(row.code, &kind, &access);
        if (!known)
            return ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
        zcl_device_arg &arg = dk->args[i];
        arg.kind_byte = zcl_arg_kind_byte(kind, access, row.used != 0);
        if (kind == ZCL_ARG_VALUE) {
            arg.size = row.size;
            arg.value = static_cast<uint8_t *>(cmem_heap_alloc(&dk->cctx->cl.heap, row.size ? row.size : 1));
            if (!arg.value)
                return ZCL_ERR_OUT_OF_HOST_MEMORY;
            memset(arg.value, 0, row.size ? row.size : 1);
        }
        if (kind == ZCL_ARG_DEVICE_QUEUE)
            dk->flags |= ZCL_DK_DEVICE_ENQUEUE;
        if (kind == ZCL_ARG_CONSTANT)
            ++dk->constant_args;
    }
    return ZCL_OK;
}

/* The argument-information records: kinds from the storage, the rest from
 * the compiler object's kernel metadata. */
uint32_t zclp_load_arg_info(zcl_device_kernel *dk)
{
    const size_t n = dk->arg_count ? dk->arg_count : 1;
    dk->arg_info = static_cast<zcl_arg_info *>(cmem_heap_alloc(&dk->cctx->cl.heap, sizeof(zcl_arg_info) * n));
    if (!dk->arg_info)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    memset(dk->arg_info, 0, sizeof(zcl_arg_info) * n);
    for (uint32_t i = 0; i < dk->arg_count; ++i) {
        zcl_arg_info &info = dk->arg_info[i];
        info.kind = zcl_device_arg_kind(&dk->args[i]);
        info.access = zcl_device_arg_access(&dk->args[i]);
        info.value_size = info.kind == ZCL_ARG_VALUE ? dk->args[i].size : 0;
        info.constant = info.kind == ZCL_ARG_CONSTANT;
        clcc_kernel_arg_info from = {};
        clcc_get_kernel_arg_info(dk->ci->compiler, dk->name, i, &from);
        if (from.valid) {
            info.has_info = 1;
            info.name = from.name;
            info.type_name = from.type_name;
            info.address_qualifier = from.address_space;
            info.access_qualifier = from.access_qualifier;
            info.type_qualifier = from.type_qualifiers;
        }
    }
    /* A kernel that reads the default queue or launches kernels on any
     * queue may enqueue on the device. */
    if (gles_binary_shader_find_symbol(&dk->compiled->symbols, ZCLP_DEFAULT_QUEUE, nullptr) ||
        gles_binary_shader_find_symbol(&dk->compiled->symbols, ZCLP_END_INDEX, nullptr))
        dk->flags |= ZCL_DK_DEVICE_ENQUEUE;
    if (gles_binary_shader_find_symbol(&dk->compiled->symbols, ZCLP_EVENT_BUFFER, nullptr))
        dk->flags |= ZCL_DK_DEVICE_EVENTS;
    return ZCL_OK;
}

/* Lays out the __local arguments from the base in index order: 0, or 1
 * when the total passes 4 GiB (nothing changed). */
uint32_t zclp_layout_local(zcl_device_kernel *dk, const uint64_t *sizes)
{
    uint64_t offset = dk->local_base;
    for (uint32_t i = 0; i < dk->arg_count; ++i) {
        if (zcl_device_arg_kind(&dk->args[i]) != ZCL_ARG_LOCAL)
            continue;
        offset += zclp_round_up(sizes[i], zclp_local_step);
        if (offset > 0xFFFFFFFFull)
            return ZCL_ERR_OUT_OF_RESOURCES;
    }
    offset = dk->local_base;
    for (uint32_t i = 0; i < dk->arg_count; ++i) {
        zcl_device_arg &arg = dk->args[i];
        if (zcl_device_arg_kind(&arg) != ZCL_ARG_LOCAL)
            continue;
        arg.size = (uint32_t)sizes[i];
        arg.address = offset;
        zcl_dispatch_write_arg(dk, i, &offset, 8);
        offset += zclp_round_up(sizes[i], zclp_local_step);
    }
    dk->local_total = (uint32_t)offset;
    return ZCL_OK;
}

/* The kernel's attribute text as applications compare it: the front end
 * prints "reqd_work_group_size(1, 1, 1)", the queries answer
 * "reqd_work_group_size(1,1,1)" (no blank after a comma inside the
 * attribute's parentheses). */
char *zclp_attribute_text(cctx_context *ctx, const char *text)
{
    if (!text)
        text = "";
    char *out = static_cast<char *>(cmem_heap_alloc(&ctx->cl.heap, strlen(text) + 1));
    if (!out)
        return nullptr;
    char *at = out;
    uint32_t depth = 0;
    for (const char *in = text; *in; ++in) {
        if (*in == '(')
            ++depth;
        else if (*in == ')' && depth)
            --depth;
        else if (*in == ' ' && depth && in > text && in[-1] == ',')
            continue;
        *at++ = *in;
    }
    *at = '\0';
    return out;
}

} // namespace

bool zcl_arg_code_kind(uint32_t code, uint32_t *kind, uint32_t *access)
{
    for (const zclp_arg_code &row : zclp_arg_codes)
        if (row.code == code) {
            *kind = row.kind;
            *access = row.access;
            return true;
        }
    return false;
}

uint32_t zcl_compiler_interface_create_device_kernel(zcl_compiler_interface *ci, zcl_context *context,
                                                     zcl_device *device, const char *name,
                                                     zcl_device_kernel **out)
{
    *out = nullptr;
    clcc_binary_result *set = nullptr;
    uint32_t status = clcc_get_kernel(ci->compiler, name, &set);
    /* What the GPU compile said (a refusal above all) reaches the
     * application through the build log. */
    zcl_compiler_interface_refresh_log(ci);
    if (status != ZCL_OK)
        return status;
    clcc_binary_record binary = {};
    status = clcc_get_kernel_descriptor(set, &binary);
    if (status != ZCL_OK)
        return status;
    status = zcl_device_kernel_create(context, device, ci, name, set, &binary, out);
    if (status != ZCL_OK)
        return status;
    char *attributes = zclp_attribute_text(context->cctx, clcc_kernel_set_attributes(set));
    if (!attributes) {
        zcl_device_kernel_destroy(*out);
        *out = nullptr;
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    (*out)->attributes = attributes;
    return ZCL_OK;
}

uint32_t zcl_device_kernel_create(zcl_context *context, zcl_device *device, zcl_compiler_interface *ci,
                                  const char *name, clcc_binary_result *set, const clcc_binary_record *binary_record,
                                  zcl_device_kernel **out)
{
    *out = nullptr;
    const clcc_binary_record &binary = *binary_record;
    uint32_t status = ZCL_OK;
    cctx_context *ctx = context->cctx;
    zcl_device_kernel *dk = static_cast<zcl_device_kernel *>(cmem_heap_alloc(&ctx->cl.heap, sizeof(*dk)));
    if (!dk)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    memset(dk, 0, sizeof(*dk));
    dk->name = name;
    dk->set = set;
    dk->ci = ci;
    dk->cctx = ctx;
    dk->context = context;
    dk->device = device;
    dk->binary_size = binary.size;
    dk->binary = reinterpret_cast<const uint8_t *>((uintptr_t)binary.data);
    dk->preferred_multiple = ZCL_PREFERRED_WORK_GROUP_MULTIPLE;

    status = zcl_compiler_interface_setup_psv(ci, context, device);
    if (status == ZCL_OK) {
        const char *reason = nullptr;
        status = gles_binary_shader_load(ctx, &dk->compiled, dk->binary, &ci->symbols, dk->binary_size, &reason);
        if (status == GLES_BINARY_NO_KERNEL) {
            /* The application learns why its kernel cannot run. */
            if (reason)
                zcl_context_log(&context->notifier, ZCL_LOG_ERROR, "kernel",
                                "The binary of the kernel '%s' cannot be loaded: %s", name, reason);
            status = ZCL_ERR_INVALID_PROGRAM_EXECUTABLE;
        }
    }
    if (status == ZCL_OK) {
        zcl_psv_init init;
        zcl_compiler_interface_init_psv(ci, device, zclp_psv_init_of(dk->compiled, &init) ? &init : nullptr);
        const gles_binary_shader *compiled = dk->compiled;
        dk->private_memory = compiled->private_memory;
        if (compiled->flags & GLES_BINARY_FLAG_PRINTF)
            dk->flags |= ZCL_DK_PRINTF;
        status = zclp_build_storage(dk);
    }
    if (status == ZCL_OK) {
        const uint32_t static_local = dk->compiled->static_local_size;
        bool has_local_arg = false;
        for (uint32_t i = 0; i < dk->arg_count; ++i)
            has_local_arg |= zcl_device_arg_kind(&dk->args[i]) == ZCL_ARG_LOCAL;
        if (static_local >= 0xFFFFFF81u)
            status = ZCL_ERR_OUT_OF_RESOURCES;
        else if (static_local)
            dk->local_base = (uint32_t)zclp_round_up(static_local, zclp_local_step);
        else
            dk->local_base = has_local_arg ? zclp_local_step : 0;
        dk->local_total = dk->local_base;
    }
    if (status == ZCL_OK)
        status = zclp_load_arg_info(dk);
    if (status == ZCL_OK)
        status = zcl_dispatch_pool_create(dk);
    if (status == ZCL_OK && dk->arg_count)
        status = zcl_device_kernel_relayout(dk);
    if (status != ZCL_OK) {
        zcl_device_kernel_destroy(dk);
        return status;
    }

    /* Figures the work-group queries and the enqueue read. */
    dk->own_samplers = dk->compiled->constant_sampler_count;
    dk->max_threads = zcl_device_ops_of(device)->max_work_group_size(device, ctx);
    dk->max_work_group_size = dk->max_threads;
    dk->has_required_size = dk->compiled->has_required_size;
    for (int d = 0; d < 3; ++d)
        dk->required_size[d] = dk->has_required_size ? dk->compiled->required_size[d] : 0;
    dk->uniform_work_groups = clcc_requires_uniform_work_groups(ci->compiler) ? 1 : 0;
    *out = dk;
    return ZCL_OK;
}

void zcl_device_kernel_destroy(zcl_device_kernel *dk)
{
    if (!dk)
        return;
    zcl_dispatch_pool_destroy(dk);
    if (dk->args)
        for (uint32_t i = 0; i < dk->arg_count; ++i)
            cmem_heap_free(dk->args[i].value);
    cmem_heap_free(dk->args);
    cmem_heap_free(dk->arg_info);
    cmem_heap_free(dk->attributes);
    gles_binary_shader_release(dk->compiled);
    cmem_heap_free(dk);
}

uint32_t zcl_device_kernel_relayout(zcl_device_kernel *dk)
{
    uint64_t sizes_small[16];
    uint64_t *sizes = sizes_small;
    if (dk->arg_count > 16) {
        sizes = static_cast<uint64_t *>(cmem_heap_alloc(&dk->cctx->cl.heap, sizeof(uint64_t) * dk->arg_count));
        if (!sizes)
            return ZCL_ERR_OUT_OF_HOST_MEMORY;
    }
    for (uint32_t i = 0; i < dk->arg_count; ++i)
        sizes[i] = dk->args[i].size;
    uint32_t status = zclp_layout_local(dk, sizes);
    if (sizes != sizes_small)
        cmem_heap_free(sizes);
    return status;
}

void zcl_device_kernel_set_value(zcl_device_kernel *dk, uint32_t index, const void *value)
{
    zcl_device_arg &arg = dk->args[index];
    memcpy(arg.value, value, arg.size);
    zcl_dispatch_write_arg(dk, index, arg.value, arg.size);
}

uint32_t zcl_device_kernel_set_local_size(zcl_device_kernel *dk, uint32_t index, uint64_t size)
{
    const uint32_t old = dk->args[index].size;
    if (size > 0xFFFFFFFFull)
        return ZCL_ERR_OUT_OF_RESOURCES;
    dk->args[index].size = (uint32_t)size;
    uint32_t status = zcl_device_kernel_relayout(dk);
    if (status != ZCL_OK)
        dk->args[index].size = old;
    return status;
}

void zcl_device_kernel_set_buffer(zcl_device_kernel *dk, uint32_t index, uint64_t gpu_address, uint64_t size)
{
    zcl_device_arg &arg = dk->args[index];
    arg.address = gpu_address;
    arg.bound_size = size;
    zcl_dispatch_write_arg(dk, index, &arg.address, 8);
}

void zcl_device_kernel_set_sampler(zcl_device_kernel *dk, uint32_t index, const zcl_device_sampler *sampler)
{
    dk->args[index].sampler = sampler;
    zcl_dispatch_write_arg(dk, index, sampler->descriptor, sizeof(sampler->descriptor));
}

void zcl_device_kernel_set_image(zcl_device_kernel *dk, uint32_t index, const zcl_image_binding *image)
{
    /* A 1D array's surface holds its layers as rows, and its texel
     * coordinates carry the layer second: its records (the properties the
     * library's queries read, and the attribute-buffer records) say so. */
    const bool rows = image->layers_in_rows;
    const uint32_t height = rows ? image->depth : image->height, depth = rows ? 1 : image->depth;
    uint8_t properties[28] = {};
    zcl_put32(properties + 0, image->width);
    zcl_put32(properties + 4, height);
    zcl_put32(properties + 8, depth);
    zcl_put16(properties + 12, (uint16_t)zcl_to_cl_channel_order(image->order));
    zcl_put16(properties + 14, (uint16_t)zcl_to_cl_channel_type(image->type));
    zcl_put32(properties + 16, image->element_size);
    zcl_put32(properties + 20, image->row_pitch);
    zcl_put32(properties + 24, image->slice_pitch);
    /* Attribute-buffer records of the surface, one per attribute slot, and
     * their attribute words (buffer index 2 x the slot, + 2 for the second
     * slot; the format's texel class above it, the texel conversion in the
     * high half, marked as given). */
    uint8_t records[2][32] = {};
    uint64_t words[2] = {};
    const uint32_t descriptor = zcl_image_attribute_slot(dk->compiled, index);
    for (uint32_t s = 0; s < 2; ++s) {
        uint8_t *r = records[s];
        /* A tiled image's element is a whole tile. */
        zcl_put64(r, (image->address & 0x00FFFFFFFFFFFFC0ull) | (image->tiled ? 6u : 5u));
        zcl_put32(r + 8, image->tiled ? image->element_size * 256 : image->element_size);
        zcl_put32(r + 12, (uint32_t)image->memory_size);
        zcl_put32(r + 16, 0x20);
        zcl_put16(r + 18, (uint16_t)(image->width - 1));
        zcl_put16(r + 20, (uint16_t)(height - 1));
        zcl_put16(r + 22, (uint16_t)(depth - 1));
        zcl_put32(r + 24, image->row_pitch);
        zcl_put32(r + 28, image->slice_pitch);
        words[s] = ((2 * descriptor + 2 * s) & 0x1FFu) | (uint64_t)image->texel_class << 10 |
                   (uint64_t)(image->conversion | ZCL_IMAGE_CONVERSION_GIVEN) << 32;
    }
    zcl_dispatch_write_image(dk, index, properties, image->texture, records, words);
}

uint32_t zcl_device_kernel_image_usage(zcl_device_kernel *dk, uint32_t index, uint32_t usage[4])
{
    return clcc_get_image_arg_usage(dk->ci->compiler, dk->name, index, usage);
}
