/* Uniform-buffer loads of compiled code: the load message reads the
 * job's uniform-buffer table, as the driver wrote it, for the buffer's
 * address and size. An entry is 64 bits: the size in 16-byte units minus
 * one in bits 0-11, the address divided by 16 in bits 12-63. */
#include "platform/sim/src/zuno_sim_uniform_buffers.h"

#include "platform/sim/src/zuno_sim_priv.h"

bool simp_uniform_buffer_address(uint64_t table, uint32_t index, uint32_t offset, uint32_t bytes,
                                 uint64_t *address, const char **why)
{
    uint64_t entry = 0;
    if (!table) {
        *why = "a uniform-buffer load without a uniform-buffer table";
        return false;
    }
    if (simp_gpu_access(table + 8ull * index, &entry, sizeof(entry), false) != 0) {
        *why = "a uniform-buffer table entry outside GPU memory";
        return false;
    }
    const uint64_t size = ((entry & 0xFFFu) + 1) * 16;
    if (offset >= size || bytes > size - offset) {
        *why = "a uniform-buffer load outside its buffer";
        return false;
    }
    *address = (entry >> 12) * 16 + offset;
    return true;
}
