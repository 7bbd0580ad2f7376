/* Uniform-buffer loads of compiled code: the load message reads the
 * job's uniform-buffer table, as the driver wrote it, for the buffer's
 * address and size. An entry is 64 bits: the size in 16-byte units minus
 * one in bits 0-11, the address divided by 16 in bits 12-63.
 *
 * On GPUs with resource tables the load goes through the directory
 * instead: 16-byte entries whose first word holds, in its low 56 bits,
 * the address of a resource table of 32-byte entries; a buffer's entry
 * holds its size in bytes at byte 4 and its address at byte 8. */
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

namespace {

enum : uint32_t {
    SRT_DIRECTORY_ENTRY = 16,
    SRT_ENTRY = 32,
    SRT_BUFFER_SIZE = 4,
    SRT_BUFFER_ADDRESS = 8,
    SRT_TABLE_BYTES = 62, /* the table that names a resource table's own bytes */
};
constexpr uint64_t srt_address_bits = (1ull << 56) - 1;
constexpr uint64_t srt_directory_alignment = 64;

} // namespace

bool simp_resource_table_address(uint64_t directory, uint32_t table, uint32_t index, uint32_t offset,
                                 uint32_t bytes, uint64_t *address, const char **why)
{
    directory &= ~(srt_directory_alignment - 1);
    if (!directory) {
        *why = "a resource-table load without a resource-table directory";
        return false;
    }
    const uint32_t entry = table == SRT_TABLE_BYTES ? index : table;
    uint64_t word = 0;
    if (simp_gpu_access(directory + uint64_t(SRT_DIRECTORY_ENTRY) * entry, &word, sizeof(word), false) != 0) {
        *why = "a resource-table directory entry outside GPU memory";
        return false;
    }
    const uint64_t base = word & srt_address_bits;
    if (table == SRT_TABLE_BYTES) {
        *address = base + offset;
        return true;
    }
    const uint64_t at = base + uint64_t(SRT_ENTRY) * index;
    uint32_t size = 0;
    uint64_t buffer = 0;
    if (simp_gpu_access(at + SRT_BUFFER_SIZE, &size, sizeof(size), false) != 0 ||
        simp_gpu_access(at + SRT_BUFFER_ADDRESS, &buffer, sizeof(buffer), false) != 0) {
        *why = "a resource-table entry outside GPU memory";
        return false;
    }
    if (offset >= size || bytes > size - offset) {
        *why = "a resource-table load outside its buffer";
        return false;
    }
    *address = buffer + offset;
    return true;
}
