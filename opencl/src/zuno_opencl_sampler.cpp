/* Samplers with their per-device hardware descriptors, and pipes: memory
 * objects holding the control block the kernels' pipe functions use. */
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "opencl/compiler/zuno_clcc_shared.h"
#include "opencl/src/zuno_opencl_priv.h"

// Turns API sampler settings into a 32-byte descriptor for the device, and builds pipe memory
// whose header kernels read. Both sampler creation calls reduce the API modes to small table
// indexes and pass them to one shared constructor, which fills the device's record through the
// device's operations table. A sampler holds a reference on its context and drops it when its last
// release runs the destroy hook. A pipe is a memory object instead: the CPU writes its header once
// at creation and syncs the storage to the GPU before the handle is returned.
static_assert(sizeof(clcc_pipe) == 44, "the pipe header kernels read");

/* ---- Hardware descriptors ---- */

enum : uint32_t {
    // Equals the CLAMP_TO_EDGE entry of zclp_wrap_codes. The two must change together, because the
    // fill compares wrap codes, not addressing indexes.
    ZCLP_WRAP_CLAMP_TO_EDGE = 9,
};

// Expects hardware codes rather than table indexes: wrap from zclp_wrap_codes, filter from
// zclp_filter_codes. normalized must be exactly 0 or 1, since it is multiplied into byte 3. Bytes
// 4 to 31 stay zero.
void zcl_sampler_descriptor_fill(uint8_t descriptor[32], uint32_t normalized, uint32_t wrap, uint32_t filter)
{
    memset(descriptor, 0, 32);
    descriptor[0] = 1;
    // One wrap code fills both nibbles here and the low nibble of the next byte: code 8 gives
    // 0x88, then 0x08.
    descriptor[1] = (uint8_t)((wrap & 0xF) | (wrap & 0xF) << 4);
    descriptor[2] = (uint8_t)(wrap & 0xF);
    // Linear, normalized, REPEAT: 2 + 3 * 64 = 194, stored as 0xC2. Nearest, normalized,
    // CLAMP_TO_EDGE: 2, then 0x18 and 1 are merged in, giving 0x1B.
    uint32_t b3 = normalized * 2 + filter * 64;
    if (filter == 0)
        b3 |= 0x18;
    if (wrap == ZCLP_WRAP_CLAMP_TO_EDGE)
        b3 |= 1;
    descriptor[3] = (uint8_t)b3;
}

/* By addressing index (NONE, CLAMP_TO_EDGE, CLAMP, REPEAT,
 * MIRRORED_REPEAT) and filter index (NEAREST, LINEAR). */
static const uint32_t zclp_addressing_flags[5] = { 4, 16, 8, 32, 64 };
// NONE and CLAMP share code 11, so their descriptors are equal; only the record's flags (4 against
// 8) tell them apart.
static const uint32_t zclp_wrap_codes[5] = { 11, 9, 11, 8, 12 };
static const uint32_t zclp_filter_flags[2] = { 0x80, 0x100 };
static const uint32_t zclp_filter_codes[2] = { 0, 3 };

// Indexes the tables without a range check, so the caller must pass addressing 0 to 4 and filter 0
// or 1. The output is written only on success; the record then belongs to the sampler and is freed
// in zcl_sampler_destroy.
uint32_t zcl_gpu_device_create_sampler_descriptor(zcl_device *device, cctx_context *ctx,
                                                  zcl_device_sampler **out, uint32_t normalized,
                                                  uint32_t addressing, uint32_t filter)
{
    ZUNO_UNUSED(device);
    zcl_device_sampler *record = static_cast<zcl_device_sampler *>(cmem_heap_alloc(&ctx->cl.heap, sizeof(*record)));
    if (!record)
        return ZCL_ERR_OUT_OF_HOST_MEMORY;
    // For example REPEAT (3), LINEAR (1) and normalized give 32 | 0x100 | 1 = 0x121.
    record->flags = zclp_addressing_flags[addressing] | zclp_filter_flags[filter] | (normalized ? 1u : 2u);
    zcl_sampler_descriptor_fill(record->descriptor, normalized ? 1 : 0, zclp_wrap_codes[addressing],
                                zclp_filter_codes[filter]);
    *out = record;
    return ZCL_OK;
}

/* ---- Samplers ---- */

void zcl_sampler_destroy(zcl_class_object *obj)
{
    zcl_sampler *sampler = CUTILS_CONTAINER_OF(obj, zcl_sampler, obj);
    // Read before the sampler is freed and released last: the heap behind these blocks is reached
    // through the context, and this may be its final reference.
    zcl_context *context = sampler->context;
    for (zcl_device_sampler *record : sampler->devices)
        cmem_heap_free(record);
    cmem_heap_free(sampler);
    zcl_context_release(context);
}

static const zcl_class_ops zclp_sampler_ops = { zcl_sampler_destroy };

cl_sampler zcl_sampler_create(zcl_context *context, uint32_t normalized, uint32_t addressing,
                                      uint32_t filter, uint32_t *status)
{
    zcl_sampler *sampler = static_cast<zcl_sampler *>(cmem_heap_alloc(&context->cctx->cl.heap, sizeof(*sampler)));
    if (!sampler) {
        *status = ZCL_ERR_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
    // Leaves each device slot null, so the destroy hook can walk the whole array even when no
    // descriptor was made.
    memset(sampler, 0, sizeof(*sampler));
    sampler->obj.ops = &zclp_sampler_ops;
    sampler->obj.count = 1;
    zcl_handle_init(&sampler->obj.handle, ZCL_TAG_SAMPLER);
    // Has to come before the failure path below, because the destroy hook drops this reference in
    // every case.
    zcl_context_retain(context);
    sampler->context = context;
    sampler->normalized = normalized;
    sampler->addressing = addressing;
    sampler->filter = filter;
    *status = ZCL_ERR_INVALID_OPERATION;
    zcl_device *device = context->platform->device;
    // The preset INVALID_OPERATION remains the result when the context does not include the
    // platform's device or that device reports no image support.
    if (device && (context->device_mask & (1u << device->index)) && zcl_device_image_support(device))
        *status = zcl_device_ops_of(device)->create_sampler_descriptor(
            device, context->cctx, &sampler->devices[device->index], normalized ? 1 : 0, addressing, filter);
    if (*status != ZCL_OK) {
        // Gives up the initial reference, so the destroy hook undoes the partly built sampler,
        // including the context reference.
        zcl_class_release(&sampler->obj);
        return nullptr;
    }
    return reinterpret_cast<cl_sampler>(zcl_class_handle(&sampler->obj));
}

// The handle decides the outcome: status is translated only when the sampler is null.
static cl_sampler zclp_sampler_made(cl_sampler sampler, uint32_t status, cl_int *errcode_ret)
{
    if (errcode_ret)
        *errcode_ret = sampler ? CL_SUCCESS : zcl_status_to_cl_error(status);
    return sampler;
}

static cl_sampler zclp_sampler_refused(cl_int code, cl_int *errcode_ret)
{
    if (errcode_ret)
        *errcode_ret = code;
    return nullptr;
}

ZUNO_EXPORT cl_sampler CL_API_CALL clCreateSampler(cl_context context, cl_bool normalized_coords,
                                                   cl_addressing_mode addressing_mode, cl_filter_mode filter_mode,
                                                   cl_int *errcode_ret)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return zclp_sampler_refused(CL_INVALID_CONTEXT, errcode_ret);
    uint32_t addressing = 0, filter = 0;
    // Translates the API modes into the table indexes that zcl_sampler_create expects.
    if (!zcl_check_addressing_mode(addressing_mode, &addressing) || !zcl_check_filter_mode(filter_mode, &filter))
        return zclp_sampler_refused(CL_INVALID_VALUE, errcode_ret);
    // The repeating modes are accepted only with normalized coordinates; both creation calls apply
    // this rule.
    if (!normalized_coords &&
        (addressing_mode == CL_ADDRESS_REPEAT || addressing_mode == CL_ADDRESS_MIRRORED_REPEAT))
        return zclp_sampler_refused(CL_INVALID_VALUE, errcode_ret);
    uint32_t status = ZCL_OK;
    cl_sampler s = zcl_sampler_create(zcl_context_from(context), normalized_coords, addressing, filter, &status);
    return zclp_sampler_made(s, status, errcode_ret);
}

ZUNO_EXPORT cl_sampler CL_API_CALL clCreateSamplerWithProperties(cl_context context,
                                                                 const cl_sampler_properties *properties,
                                                                 cl_int *errcode_ret)
{
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        return zclp_sampler_refused(CL_INVALID_CONTEXT, errcode_ret);
    uint64_t normalized = 1, addressing_mode = CL_ADDRESS_CLAMP, filter_mode = CL_FILTER_NEAREST;
    bool seen[3] = { false, false, false };
    // Keys and values alternate up to a zero key. A null or empty list leaves the defaults:
    // normalized, CLAMP, NEAREST.
    for (const cl_sampler_properties *p = properties; p && p[0] != 0; p += 2) {
        uint64_t key = p[0], value = p[1];
        int index = key == CL_SAMPLER_NORMALIZED_COORDS ? 0 : key == CL_SAMPLER_ADDRESSING_MODE ? 1
                  : key == CL_SAMPLER_FILTER_MODE ? 2 : -1;
        // The index is tested first so that an unknown key (-1) never reaches seen[]. A repeated
        // key is refused, even with the same value.
        if (index < 0 || seen[index])
            return zclp_sampler_refused(CL_INVALID_VALUE, errcode_ret);
        seen[index] = true;
        // The range tests work because the API numbers its addressing modes, and its filter modes,
        // consecutively.
        bool valid = index == 0 ? value <= 1
                   : index == 1 ? value >= CL_ADDRESS_NONE && value <= CL_ADDRESS_MIRRORED_REPEAT
                                : value >= CL_FILTER_NEAREST && value <= CL_FILTER_LINEAR;
        if (!valid)
            return zclp_sampler_refused(CL_INVALID_VALUE, errcode_ret);
        (index == 0 ? normalized : index == 1 ? addressing_mode : filter_mode) = value;
    }
    if (normalized == 0 && seen[1] &&
        (addressing_mode == CL_ADDRESS_REPEAT || addressing_mode == CL_ADDRESS_MIRRORED_REPEAT))
        return zclp_sampler_refused(CL_INVALID_VALUE, errcode_ret);
    uint32_t status = ZCL_OK;
    // Subtracting the first constant yields the table index: CL_ADDRESS_CLAMP becomes 2 and
    // CL_FILTER_LINEAR becomes 1.
    cl_sampler s = zcl_sampler_create(zcl_context_from(context), (uint32_t)normalized,
                                       (uint32_t)(addressing_mode - CL_ADDRESS_NONE),
                                       (uint32_t)(filter_mode - CL_FILTER_NEAREST), &status);
    return zclp_sampler_made(s, status, errcode_ret);
}

zcl_sampler *zcl_sampler_of(cl_sampler handle)
{
    zcl_class_object *obj = zcl_class_from_handle(handle, ZCL_TAG_SAMPLER);
    return obj ? CUTILS_CONTAINER_OF(obj, zcl_sampler, obj) : nullptr;
}

ZUNO_EXPORT cl_int CL_API_CALL clRetainSampler(cl_sampler sampler)
{
    zcl_sampler *s = zcl_sampler_of(sampler);
    if (!s)
        return CL_INVALID_SAMPLER;
    zcl_class_retain(&s->obj);
    return CL_SUCCESS;
}

ZUNO_EXPORT cl_int CL_API_CALL clReleaseSampler(cl_sampler sampler)
{
    zcl_sampler *s = zcl_sampler_of(sampler);
    if (!s)
        return CL_INVALID_SAMPLER;
    zcl_class_release(&s->obj);
    return CL_SUCCESS;
}

ZUNO_EXPORT cl_int CL_API_CALL clGetSamplerInfo(cl_sampler sampler, cl_sampler_info param_name,
                                                size_t param_value_size, void *param_value,
                                                size_t *param_value_size_ret)
{
    zcl_sampler *s = zcl_sampler_of(sampler);
    if (!s)
        return CL_INVALID_SAMPLER;
    // Both members start at the same address, so the copy below takes the first n bytes whichever
    // one was set.
    union {
        cl_uint u32;
        void *ptr;
    } v;
    size_t n = sizeof(cl_uint);
    switch (param_name) {
    case CL_SAMPLER_REFERENCE_COUNT: v.u32 = __atomic_load_n(&s->obj.count, __ATOMIC_ACQUIRE); break;
    case CL_SAMPLER_CONTEXT:
        v.ptr = s->context;
        n = sizeof(void *);
        break;
    case CL_SAMPLER_NORMALIZED_COORDS: v.u32 = s->normalized; break;
    // The sampler stores table indexes, so they are mapped back to API constants here.
    case CL_SAMPLER_ADDRESSING_MODE: v.u32 = zcl_to_cl_addressing_mode(s->addressing); break;
    case CL_SAMPLER_FILTER_MODE: v.u32 = zcl_to_cl_filter_mode(s->filter); break;
    default: return CL_INVALID_VALUE;
    }
    return zcl_status_to_cl_error(zcl_info_copy(&v, n, param_value_size, param_value, param_value_size_ret));
}

/* ---- Pipes ---- */

zcl_mem *zcl_pipe_create(zcl_context *context, uint64_t flags, uint32_t packet_size, uint32_t max_packets,
                         uint32_t *status)
{
    // Header, packet data, then 12 bytes per packet: 4 packets of 16 bytes need 44 + 64 + 48 =
    // 156. The cast widens before multiplying; in 32 bits, 65536 packets of 65536 bytes would wrap
    // to 0.
    uint64_t size = sizeof(clcc_pipe) + (uint64_t)max_packets * packet_size + 12ull * max_packets;
    zcl_mem *pipe = zcl_mem_create(context, ZCL_MEM_KIND_PIPE, size, flags, nullptr, status);
    if (!pipe)
        return nullptr;
    pipe->packet_size = packet_size;
    pipe->max_packets = max_packets;
    zcl_mem_backing *backing = zcl_mem_get_backing(pipe, context->platform->device, nullptr);
    uint8_t *cpu = backing ? static_cast<uint8_t *>(backing->ops->cpu_address(backing)) : nullptr;
    if (!cpu) {
        // The release comes first and the status is set after it, so the caller gets this error
        // whatever the cleanup does.
        zcl_mem_release(pipe);
        *status = ZCL_ERR_MEM_ALLOCATION_FAILURE;
        return nullptr;
    }
    clcc_pipe header;
    memset(&header, 0, sizeof(header));
    header.max_num_packets = max_packets;
    header.packet_size = packet_size;
    // Zeroing must precede the header copy, or it would wipe the two sizes. The sync then covers
    // the whole pipe, so kernels do not see old storage contents.
    memset(cpu, 0, size);
    memcpy(cpu, &header, sizeof(header));
    zcl_backing_sync_to_gpu(backing, 0, size);
    *status = ZCL_OK;
    return pipe;
}

ZUNO_EXPORT cl_mem CL_API_CALL clCreatePipe(cl_context context, cl_mem_flags flags, cl_uint pipe_packet_size,
                                            cl_uint pipe_max_packets, const cl_pipe_properties *properties,
                                            cl_int *errcode_ret)
{
    cl_int code = CL_SUCCESS;
    uint64_t completed = 0;
    const uint64_t pipe_flags = CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY | CL_MEM_READ_ONLY | CL_MEM_HOST_NO_ACCESS;
    zcl_device *first = nullptr;
    if (!zcl_header_valid(context, ZCL_TAG_CONTEXT))
        code = CL_INVALID_CONTEXT;
    else if ((flags != 0 && !(flags & pipe_flags)) || zcl_mem_flags_check(flags, &completed) != 0 || properties)
        code = CL_INVALID_VALUE;
    if (code == CL_SUCCESS) {
        zcl_context *ctx = zcl_context_from(context);
        first = ctx->platform->device;
        cl_uint max_packet = 0;
        // The device is tested before its index is used. The query takes the API name less 0x1000,
        // and a failed query also ends as CL_INVALID_PIPE_SIZE.
        if (pipe_packet_size == 0 || !first || !(ctx->device_mask & (1u << first->index)) ||
            zcl_device_get_info(first, CL_DEVICE_PIPE_MAX_PACKET_SIZE - 0x1000, sizeof(max_packet), &max_packet,
                                nullptr) != ZCL_OK ||
            pipe_packet_size > max_packet || pipe_max_packets == 0)
            code = CL_INVALID_PIPE_SIZE;
    }
    if (code != CL_SUCCESS) {
        if (errcode_ret)
            *errcode_ret = code;
        return nullptr;
    }
    uint32_t status = ZCL_OK;
    zcl_mem *pipe = zcl_pipe_create(zcl_context_from(context), completed, pipe_packet_size, pipe_max_packets,
                                    &status);
    if (errcode_ret)
        *errcode_ret = zcl_status_to_cl_error(status);
    return reinterpret_cast<cl_mem>(pipe);
}

ZUNO_EXPORT cl_int CL_API_CALL clGetPipeInfo(cl_mem pipe, cl_pipe_info param_name, size_t param_value_size,
                                             void *param_value, size_t *param_value_size_ret)
{
    // The header check must pass before the kind is read, since an arbitrary handle may not point
    // to a memory object.
    if (!zcl_header_valid(pipe, ZCL_TAG_MEM) || zcl_mem_from(pipe)->kind != ZCL_MEM_KIND_PIPE)
        return CL_INVALID_MEM_OBJECT;
    zcl_mem *mem = zcl_mem_from(pipe);
    cl_uint v;
    if (param_name == CL_PIPE_PACKET_SIZE)
        v = mem->packet_size;
    else if (param_name == CL_PIPE_MAX_PACKETS)
        v = mem->max_packets;
    else
        return CL_INVALID_VALUE;
    return zcl_status_to_cl_error(zcl_info_copy(&v, sizeof(v), param_value_size, param_value, param_value_size_ret));
}
