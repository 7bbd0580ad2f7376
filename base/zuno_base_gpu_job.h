/* The compute and tiler jobs as the GPU reads them, shared by every driver
 * part that builds jobs (the GLES job builder, the Vulkan meta layer, OpenCL
 * kernel dispatches).
 *
 * Addresses are kept as pairs of 32-bit words (low word first, never as
 * uint64_t) so that the 32-bit build, where uint64_t is 4-aligned inside
 * structures, lays the records out exactly like the 64-bit one. */
#ifndef ZUNO_BASE_GPU_JOB_H
#define ZUNO_BASE_GPU_JOB_H

#include <stddef.h>
#include <stdint.h>

/* A 64-bit GPU address as the programs see it: low word first. */
struct gpu_uvec2 {
    uint32_t lo;
    uint32_t hi;
};
static_assert(sizeof(gpu_uvec2) == 8, "uvec2");

static inline uint64_t gpu_uvec2_get(gpu_uvec2 v)
{
    return (uint64_t)v.lo | ((uint64_t)v.hi << 32);
}
static inline gpu_uvec2 gpu_uvec2_make(uint64_t address)
{
    gpu_uvec2 v = { (uint32_t)address, (uint32_t)(address >> 32) };
    return v;
}

/* The call descriptor inside compute and tiler jobs. A job reserves 128
 * bytes for it; the last 8 are never read. */
struct gpu_dcd {
    uint32_t flags;
    int32_t primary_attr_offset;
    uint32_t primitive_index_base_value;
    uint32_t reserved;
    gpu_uvec2 vertex_position_array_address;
    gpu_uvec2 uniform_remap_table_address;
    gpu_uvec2 image_desc_ptr_table_address;
    gpu_uvec2 sample_array_address;
    gpu_uvec2 register_mapped_uniform_data_address;
    gpu_uvec2 rsd_address;
    gpu_uvec2 primary_attr_buffer_array_address;
    gpu_uvec2 primary_attr_array_address;
    gpu_uvec2 secondary_attr_buffer_array_address;
    gpu_uvec2 secondary_attr_array_address;
    gpu_uvec2 viewport_desc_address;
    gpu_uvec2 occlusion_query_result_address;
    gpu_uvec2 fbd_address;
};
static_assert(sizeof(gpu_dcd) == 120, "gpu_dcd");
static_assert(offsetof(gpu_dcd, vertex_position_array_address) == 16, "gpu_dcd");
static_assert(offsetof(gpu_dcd, uniform_remap_table_address) == 24, "gpu_dcd");
static_assert(offsetof(gpu_dcd, rsd_address) == 56, "gpu_dcd");
static_assert(offsetof(gpu_dcd, primary_attr_buffer_array_address) == 64, "gpu_dcd");
static_assert(offsetof(gpu_dcd, viewport_desc_address) == 96, "gpu_dcd");
static_assert(offsetof(gpu_dcd, fbd_address) == 112, "gpu_dcd");

/* A compute job as programs see it. Host code reserves 192 bytes for it (the
 * call descriptor is followed by 8 bytes no program touches); the structure
 * ends with the descriptor, at 184. */
struct gpu_compute_job {
    uint32_t job_desc[8];
    uint32_t job_dims;
    uint32_t job_dims_split;
    uint32_t job_task_split;
    uint32_t reserved2[5];
    gpu_dcd dcd;
};
static_assert(sizeof(gpu_compute_job) == 184, "gpu_compute_job");
static_assert(offsetof(gpu_compute_job, job_dims) == 32, "gpu_compute_job");
static_assert(offsetof(gpu_compute_job, job_task_split) == 40, "gpu_compute_job");
static_assert(offsetof(gpu_compute_job, dcd) == 64, "gpu_compute_job");

/* Bytes a job takes in memory (compute and vertex jobs, tiler jobs). */
enum : uint32_t {
    GPU_COMPUTE_JOB_BYTES = 192,
    GPU_TILER_JOB_BYTES = 256,
};
static_assert(sizeof(gpu_compute_job) + 8 == GPU_COMPUTE_JOB_BYTES, "gpu_compute_job");

/* The primitive part of a tiler job. `primitive_flags`: bits 0..7 draw mode,
 * 8..10 index type, 11..12 point-size format, 13..14 primitive index, 18
 * second shader, 19..20 restart mode, 26..31 task split. */
struct gpu_primitive_data {
    uint32_t primitive_flags;
    int32_t base_vertex_offset;
    uint32_t primitive_restart_index;
    uint32_t num_indices_minus_1;
    gpu_uvec2 index_array_address;
};
static_assert(sizeof(gpu_primitive_data) == 24, "gpu_primitive_data");
static_assert(offsetof(gpu_primitive_data, index_array_address) == 16, "gpu_primitive_data");

/* A tiler job as programs see it. */
struct gpu_tiler_job {
    uint32_t job_desc[8];
    uint32_t job_dims;
    uint32_t job_dims_split;
    gpu_primitive_data shared_primitive_data;
    gpu_uvec2 point_size_array_pointer;
    gpu_uvec2 tiler_descriptor_pointer;
    uint32_t reserved[12];
    gpu_dcd dcd;
    gpu_uvec2 padding;
};
static_assert(sizeof(gpu_tiler_job) == GPU_TILER_JOB_BYTES, "gpu_tiler_job");
static_assert(offsetof(gpu_tiler_job, shared_primitive_data) == 40, "gpu_tiler_job");
static_assert(offsetof(gpu_tiler_job, point_size_array_pointer) == 64, "gpu_tiler_job");
static_assert(offsetof(gpu_tiler_job, tiler_descriptor_pointer) == 72, "gpu_tiler_job");
static_assert(offsetof(gpu_tiler_job, dcd) == 128, "gpu_tiler_job");
static_assert(offsetof(gpu_tiler_job, padding) == 248, "gpu_tiler_job");

#endif
