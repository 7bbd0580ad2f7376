/* Device printf: each device of a context gets one printf ring, made the
 * first time a kernel that prints is enqueued and bound to every dispatch
 * of such a kernel. The library's printf formats the text on the device and
 * appends it to the ring; after each kernel command completes, the runtime
 * hands what was appended since its last read position to the context's
 * printf callback, or writes it to the process's standard output when the
 * context has none. */
#include <stdio.h>
#include <string.h>

#include "opencl/src/zuno_opencl_dispatch_priv.h"

namespace {

typedef void(CL_CALLBACK *zclp_printf_fn)(const char *text, size_t length, size_t final, void *user_data);

/* One piece of text to where it goes. */
void zclp_printf_deliver(zcl_context *context, const char *text, uint32_t length, uint32_t final)
{
    zclp_printf_fn callback = reinterpret_cast<zclp_printf_fn>(context->printf_callback);
    if (callback) {
        callback(text, length, final, context->notifier.user_data);
        return;
    }
    /* The kernels' own output, not a diagnostic: it goes where a host
     * program's printf would, flushed so that it is out when the event is
     * complete. */
    fwrite(text, 1, length, stdout);
    if (final)
        fflush(stdout);
}

zcl_mem_backing *zclp_printf_backing(zcl_mem *buffer, zcl_device *device)
{
    bool device_side = false;
    return zcl_mem_get_backing(buffer, device, &device_side);
}

} // namespace

void zcl_printf_drain(zcl_context *context, uint8_t *buffer, uint64_t *read_position)
{
    if (!buffer)
        return;
    const uint32_t S = zcl_get32(buffer + ZCL_PRINTF_CAPACITY), W = zcl_get32(buffer + ZCL_PRINTF_WRITE);
    const uint32_t C = zcl_get32(buffer + ZCL_PRINTF_COMMITTED);
    if (S == 0 || (S & (S - 1)) != 0)
        return;
    const char *ring = reinterpret_cast<const char *>(buffer + ZCL_PRINTF_HEADER_BYTES);
    uint32_t R = (uint32_t)*read_position;
    /* Kernels never pass the read position; should the ring hold more
     * than a lap all the same, only its last lap is still there. */
    if (C - R > S)
        R = C - S;
    const uint32_t pending = C - R, from = R & (S - 1);
    const uint32_t first = pending < S - from ? pending : S - from;
    if (pending) {
        zclp_printf_deliver(context, ring + from, first, first == pending);
        if (first < pending)
            zclp_printf_deliver(context, ring, pending - first, 1);
    }
    *read_position = W;
    zcl_put32(buffer + ZCL_PRINTF_READ, W);
    zcl_put32(buffer + ZCL_PRINTF_COMMITTED, W);
}

zcl_mem *zcl_printf_buffer_get(zcl_context *context, zcl_device *device)
{
    zcl_device_context_state *state = context->device_states[device->index];
    if (!state)
        return nullptr;
    zcl_mem *installed = __atomic_load_n(&state->printf_buffer, __ATOMIC_ACQUIRE);
    if (installed)
        return installed;
    const uint64_t capacity = context->printf_buffer_size;
    if (capacity == 0 || capacity > 0x80000000ull || (capacity & (capacity - 1)) != 0)
        return nullptr;
    uint32_t status = ZCL_OK;
    zcl_mem *buffer = zcl_buffer_create(context, CL_MEM_READ_WRITE, capacity + ZCL_PRINTF_HEADER_BYTES, nullptr,
                                        &status);
    if (!buffer)
        return nullptr;
    /* The context's own object: it must not keep the context alive. */
    buffer->flags |= ZCL_MEM_INTERNAL;
    zcl_context_release(context);
    uint8_t header[ZCL_PRINTF_HEADER_BYTES] = {};
    zcl_put32(header + ZCL_PRINTF_CAPACITY, (uint32_t)capacity);
    if (zcl_mem_prepare_storage(buffer, header, sizeof(header)) != ZCL_OK) {
        zcl_mem_release(buffer);
        return nullptr;
    }
    zcl_mem_backing *backing = zclp_printf_backing(buffer, device);
    if (backing)
        zcl_backing_sync_to_gpu(backing, 0, sizeof(header));
    state->printf_read = 0;
    zcl_mem *expected = nullptr;
    if (__atomic_compare_exchange_n(&state->printf_buffer, &expected, buffer, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return buffer;
    /* Another enqueue installed one first. */
    zcl_mem_release(buffer);
    return expected;
}

void zcl_printf_buffer_release(zcl_context *context, zcl_device_context_state *state)
{
    ZUNO_UNUSED(context);
    zcl_mem *buffer = __atomic_exchange_n(&state->printf_buffer, nullptr, __ATOMIC_ACQ_REL);
    if (buffer)
        zcl_mem_release(buffer);
}

uint64_t zcl_printf_buffer_address(zcl_mem *buffer, zcl_device *device)
{
    zcl_mem_backing *backing = zclp_printf_backing(buffer, device);
    return backing ? backing->ops->gpu_address(backing) : 0;
}

void zcl_printf_kernel_completed(zcl_context *context, zcl_device *device)
{
    zcl_device_context_state *state = context->device_states[device->index];
    zcl_mem *buffer = state ? __atomic_load_n(&state->printf_buffer, __ATOMIC_ACQUIRE) : nullptr;
    if (!buffer)
        return;
    zcl_mem_backing *backing = zclp_printf_backing(buffer, device);
    uint8_t *cpu = backing ? static_cast<uint8_t *>(backing->ops->cpu_address(backing)) : nullptr;
    if (!cpu)
        return;
    /* Completions of one context run on the back-end thread one at a time:
     * the read position needs no lock. The header first, then only the
     * text that is new. */
    zcl_backing_sync_to_cpu(backing, 0, ZCL_PRINTF_HEADER_BYTES);
    const uint32_t capacity = zcl_get32(cpu + ZCL_PRINTF_CAPACITY);
    if ((uint64_t)capacity + ZCL_PRINTF_HEADER_BYTES > buffer->size)
        return;
    const uint32_t reserved = zcl_get32(cpu + ZCL_PRINTF_WRITE), read = (uint32_t)state->printf_read;
    if (reserved == read)
        return;
    zcl_backing_sync_to_cpu(backing, ZCL_PRINTF_HEADER_BYTES, capacity);
    zcl_printf_drain(context, cpu, &state->printf_read);
    zcl_backing_sync_to_gpu(backing, ZCL_PRINTF_READ, 8);
}
