/* Uniform-buffer loads of compiled code (zuno_sim_uniform_buffers.cpp). */
#ifndef ZUNO_SIM_UNIFORM_BUFFERS_H
#define ZUNO_SIM_UNIFORM_BUFFERS_H

#include <stdint.h>

/* The GPU address of `bytes` bytes at byte `offset` of uniform buffer
 * `index` of the uniform-buffer table at GPU address `table` (the one the
 * job's descriptor names), in `address`. False, with the reason in `why`,
 * when there is no table, its entry is not GPU memory, or the bytes do
 * not all lie inside the buffer the entry describes. */
bool simp_uniform_buffer_address(uint64_t table, uint32_t index, uint32_t offset, uint32_t bytes,
                                 uint64_t *address, const char **why);

/* The GPU address of `bytes` bytes at byte `offset` of buffer `index` of
 * resource table `table`, reached through the resource-table directory at
 * GPU address `directory` (the job descriptor's word at byte 32; its low
 * six bits are ignored), in `address`. Table 62 names the bytes of
 * resource table `index` itself. False, with the reason in `why`, when
 * there is no directory, a directory or table entry is not GPU memory, or
 * (a buffer of a table) the bytes do not all lie inside the buffer. */
bool simp_resource_table_address(uint64_t directory, uint32_t table, uint32_t index, uint32_t offset,
                                 uint32_t bytes, uint64_t *address, const char **why);

#endif
