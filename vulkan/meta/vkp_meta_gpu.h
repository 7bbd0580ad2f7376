/* GPU records that host code and the internal programs share.
 *
 * The internal programs bind these records as storage blocks and name their
 * structures and members exactly as below (their GLSL declarations:
 * vulkan/meta/shaders/programs/gpu_records.glsl), so host code and programs
 * must agree byte for byte. Rules of the programs' storage layout:
 * - every field is a little-endian 32-bit word or a pair of them; a 64-bit GPU
 *   address is a `uvec2` whose first word is the low half (gpu_uvec2 here);
 * - a structure's size is rounded up to its widest member (16 with a uvec3,
 *   8 with a uvec2), while the storage block that holds it ends at its last
 *   member: a program reads and writes only up to that member;
 * - a uvec3 takes 12 bytes aligned to 16, and a following 32-bit member may
 *   use the 4 bytes after it.
 * Addresses are kept as pairs of 32-bit words (never as uint64_t) so that the
 * 32-bit build, where uint64_t is 4-aligned inside structures, lays the
 * records out exactly like the 64-bit one. */
#ifndef ZUNO_VKP_META_GPU_H
#define ZUNO_VKP_META_GPU_H

#include <stddef.h>
#include <stdint.h>

#include "base/zuno_base_gpu_job.h"

/* The tiler descriptor that the subpass-begin and secondary-execution
 * programs read and write. */
struct gpu_td {
    gpu_uvec2 polygon_list;
    uint32_t level_mask_and_sample_pattern;
    uint32_t frame_buffer_width_height;
    uint32_t reserved_1[2];
    gpu_uvec2 heap_descriptor_pointer;
    uint32_t tile_weight[8];
    uint32_t reserved_2[16];
    uint32_t private_state[16];
};
static_assert(sizeof(gpu_td) == 192, "gpu_td");
static_assert(offsetof(gpu_td, heap_descriptor_pointer) == 24, "gpu_td");
static_assert(offsetof(gpu_td, tile_weight) == 32, "gpu_td");
static_assert(offsetof(gpu_td, private_state) == 128, "gpu_td");

/* The tiler heap descriptor. */
struct gpu_hd {
    uint32_t cdsbp_0;
    uint32_t heap_size;
    gpu_uvec2 heap_pointer;
    gpu_uvec2 low_pointer;
    gpu_uvec2 high_pointer;
};
static_assert(sizeof(gpu_hd) == 32, "gpu_hd");
static_assert(offsetof(gpu_hd, high_pointer) == 24, "gpu_hd");

/* A growable GPU memory region that programs allocate from. */
struct jit_memory_region {
    gpu_uvec2 base_address;
    uint32_t size_in_bytes;
    uint32_t used_bytes;
    uint32_t pages_to_initially_commit;
    uint32_t pages_to_grow_on_page_fault;
    gpu_uvec2 error_flag_address;
};
static_assert(sizeof(jit_memory_region) == 32, "jit_memory_region");
static_assert(offsetof(jit_memory_region, used_bytes) == 12, "jit_memory_region");
static_assert(offsetof(jit_memory_region, error_flag_address) == 24, "jit_memory_region");

/* A linear memory view of an internal program: the buffer record gives the
 * memory (kind 1 in bits 0-5 of the first word, the start address rounded
 * down to 64 kept in place in bits 6-55, then the element stride and the
 * size in bytes counted from the rounded start); the attribute record names
 * its buffer record (bits 0-8), the 22-bit format word (bits 10-31) and the
 * byte offset of element 0 from the rounded start. */
struct vkp_attribute_buffer_record {
    uint32_t address_kind[2];
    uint32_t stride;
    uint32_t size;
};
static_assert(sizeof(vkp_attribute_buffer_record) == 16, "attribute buffer record");

struct vkp_attribute_record {
    uint32_t buffer_format;
    uint32_t offset;
};
static_assert(sizeof(vkp_attribute_record) == 8, "attribute record");

#define VKP_ATTRIBUTE_KIND_LINEAR 1u

/* Points record `buffer_index` and its buffer record at `bytes` bytes of
 * memory at `address`, `stride` bytes per element of format `format`. */
static inline void vkp_attribute_view_set(vkp_attribute_buffer_record *buffer,
                                          vkp_attribute_record *attribute,
                                          uint32_t buffer_index, uint64_t address,
                                          uint64_t bytes, uint32_t stride, uint32_t format)
{
    const uint64_t base = address & 0x00FFFFFFFFFFFFC0ull;
    const uint32_t low = (uint32_t)(address & 63u);
    buffer->address_kind[0] = (uint32_t)base | VKP_ATTRIBUTE_KIND_LINEAR;
    buffer->address_kind[1] = (uint32_t)(base >> 32);
    buffer->stride = stride;
    buffer->size = (uint32_t)(bytes + low);
    attribute->buffer_format = (buffer_index & 0x1FFu) | format << 10;
    attribute->offset = low;
}

/* The thread-storage descriptor, seen by programs as twelve opaque words. */
struct gpu_tsd {
    uint32_t words[12];
};
static_assert(sizeof(gpu_tsd) == 48, "gpu_tsd");

/* The parameters of the dispatch and draw emulation programs. The block that
 * holds it ends at DrawID (100 bytes); the structure is padded to 112. */
struct non_rmu_buffer_t {
    gpu_uvec2 vertex_and_index_ptr;
    gpu_uvec2 next_vertex_and_index_ptr;
    gpu_uvec2 index_buffer_out_ptr;
    int32_t IndexOffset_tc;
    uint32_t PaddedInstanceSize_tc;
    uint32_t NumWorkGroups_c[3];
    int32_t IndexOffset_g;
    uint32_t NumWorkGroups_tc[3];
    uint32_t PaddedInstanceSize_g;
    uint32_t NumWorkGroups_g[3];
    uint32_t LayerMax;
    int32_t VertexInstanceIDOffset[2];
    uint32_t BaseVertexBaseInstance[2];
    uint32_t DrawID;
    uint32_t padding[3];
};
static_assert(sizeof(non_rmu_buffer_t) == 112, "non_rmu_buffer_t");
static_assert(offsetof(non_rmu_buffer_t, IndexOffset_tc) == 24, "non_rmu_buffer_t");
static_assert(offsetof(non_rmu_buffer_t, NumWorkGroups_c) == 32, "non_rmu_buffer_t");
static_assert(offsetof(non_rmu_buffer_t, IndexOffset_g) == 44, "non_rmu_buffer_t");
static_assert(offsetof(non_rmu_buffer_t, NumWorkGroups_tc) == 48, "non_rmu_buffer_t");
static_assert(offsetof(non_rmu_buffer_t, PaddedInstanceSize_g) == 60, "non_rmu_buffer_t");
static_assert(offsetof(non_rmu_buffer_t, NumWorkGroups_g) == 64, "non_rmu_buffer_t");
static_assert(offsetof(non_rmu_buffer_t, LayerMax) == 76, "non_rmu_buffer_t");
static_assert(offsetof(non_rmu_buffer_t, VertexInstanceIDOffset) == 80, "non_rmu_buffer_t");
static_assert(offsetof(non_rmu_buffer_t, BaseVertexBaseInstance) == 88, "non_rmu_buffer_t");
static_assert(offsetof(non_rmu_buffer_t, DrawID) == 96, "non_rmu_buffer_t");

/* The layout of VkDispatchIndirectCommand, padded like the programs' uvec3. */
struct dispatch_indirect_parameters {
    uint32_t workgroup_count[3];
    uint32_t padding;
};
static_assert(sizeof(dispatch_indirect_parameters) == 16, "dispatch_indirect_parameters");

/* The layout of VkDrawIndexedIndirectCommand; vertex_offset carries the
 * signed offset's bits. */
struct draw_indexed_indirect_parameters {
    uint32_t index_count;
    uint32_t instance_count;
    uint32_t first_index;
    uint32_t vertex_offset;
    uint32_t first_instance;
};
static_assert(sizeof(draw_indexed_indirect_parameters) == 20, "draw_indexed_indirect_parameters");
static_assert(offsetof(draw_indexed_indirect_parameters, first_instance) == 16,
              "draw_indexed_indirect_parameters");

/* One draw as the draw scheduler's program and the index-scan programs see
 * it: the addresses of its emulation records and jobs, and the index-scan
 * parameters. */
struct drawcall_description {
    gpu_uvec2 tess_address;
    gpu_uvec2 geom_address;
    gpu_uvec2 xfb_address;
    gpu_uvec2 pg_query_address;
    gpu_uvec2 param_buffer_address;
    gpu_uvec2 vertex_job_address;
    gpu_uvec2 tiler_job_address;
    gpu_uvec2 vertex_in_ad_address;
    gpu_uvec2 vertex_in_abd_address;
    gpu_uvec2 vertex_out_abd_address;
    gpu_uvec2 index_buffer_address;
    gpu_uvec2 non_rmu_buffer_address;
    gpu_uvec2 vertex_out_semantic_address;
    gpu_uvec2 offset_divisor_array_address;
    gpu_uvec2 vpd_address;
    uint32_t index_size;
    uint32_t index_buffer_size;
    uint32_t vertex_in_ad_count;
    uint32_t vertex_in_abd_count;
    uint32_t vertex_out_abd_count;
    uint32_t index_scan_work_groups_log2;
    uint32_t index_scan_restart_index;
    uint32_t index_scan_minimum;
    uint32_t index_scan_maximum;
    uint32_t padding;
};
static_assert(sizeof(drawcall_description) == 160, "drawcall_description");
static_assert(offsetof(drawcall_description, index_size) == 120, "drawcall_description");
static_assert(offsetof(drawcall_description, index_scan_work_groups_log2) == 140,
              "drawcall_description");

/* ---- Stage-emulation records ---------------------------------------------- */

/* The geometry emulation of one draw, as the geometry, primitives-generated
 * and transform-feedback programs see it. The storage blocks that hold it
 * end at `total_sum` (172 bytes); the structure is padded to 176.
 * `array_size`, `block_count`, `block_block_count` and `total_sum` are
 * written by the GPU passes that size the output. */
struct geom_description {
    gpu_uvec2 reorder_job_address;
    gpu_uvec2 count_job_address;
    gpu_uvec2 layer_job_address;
    gpu_uvec2 block_job_address;
    gpu_uvec2 sum_job_address;
    gpu_uvec2 output_job_address;
    gpu_uvec2 first_tiler_job_address;
    gpu_uvec2 tiler_job_array_address;
    gpu_uvec2 non_rmu_buffer_address;
    gpu_uvec2 input_index_buffer_abd_address;
    gpu_uvec2 input_index_buffer_ad_address;
    gpu_uvec2 reordered_index_buffer_abd_address;
    gpu_uvec2 static_count_address;
    gpu_uvec2 pass_abd_address;
    gpu_uvec2 out_semantic_address;
    gpu_uvec2 out_abd_address;
    uint32_t out_abd_count;
    uint32_t shader_uses_layers;
    uint32_t invocations_per_primitive;
    uint32_t input_primitive_type;
    uint32_t input_index_count;
    uint32_t layer_count;
    uint32_t invocation_count;
    uint32_t array_size;
    uint32_t block_count;
    uint32_t block_block_count;
    uint32_t total_sum;
    uint32_t padding;
};
#define GEOM_DESCRIPTION_BLOCK_BYTES 172u
static_assert(sizeof(geom_description) == 176, "geom_description");
static_assert(offsetof(geom_description, out_abd_count) == 128, "geom_description");
static_assert(offsetof(geom_description, total_sum) + 4 == GEOM_DESCRIPTION_BLOCK_BYTES,
              "geom_description");

/* One primitives-generated query's draw. The host zeroes it; the draw
 * scheduler's `drawcalls` program fills it from the draw's parameters and
 * tiler job, and `pg_query_prepare` replaces them with the emulated
 * stages' index list (the rules: vulkan/meta/shaders/programs/
 * emulation_conventions.glsl). */
struct pg_query_description {
    uint32_t primitive_type;
    uint32_t first_index;
    uint32_t index_count;
    uint32_t instance_count;
    uint32_t restart_index;
};
static_assert(sizeof(pg_query_description) == 20, "pg_query_description");

/* One tessellated draw. The storage block ends at `block_block_count` (136
 * bytes); the structure's stride is 144. The host fills the addresses, the
 * semantic table's count and the two points-per-patch counts, and leaves
 * the rest zero: `patch_count`, `block_count` and `block_block_count`, and
 * the work-group counts of the pass-1 to pass-3 jobs it points at, are
 * filled on the GPU by the draw scheduler's `drawcalls` program, which
 * reaches this record through the draw's `tess_address` (it knows the
 * draw's vertex count and so its patch count; the arithmetic is written
 * beside the record's rows in vkp_internal_shader_structs.def);
 * `total_sum` is summed by the pass-2 programs. */
struct tess_description {
    uint32_t total_sum[4];
    gpu_uvec2 geom_address;
    gpu_uvec2 ctrl_job_address;
    gpu_uvec2 pass1_job_address;
    gpu_uvec2 pass2_patch_job_address;
    gpu_uvec2 pass2_block_job_address;
    gpu_uvec2 pass2_sum_job_address;
    gpu_uvec2 pass3_index_job_address;
    gpu_uvec2 pass3_point_job_address;
    gpu_uvec2 pass_abd_address;
    gpu_uvec2 semantic_address;
    gpu_uvec2 index_buffer_ad_address;
    gpu_uvec2 ctrl_out_abd_address;
    uint32_t ctrl_out_abd_count;
    uint32_t input_points_per_patch;
    uint32_t output_points_per_patch;
    uint32_t patch_count;
    uint32_t block_count;
    uint32_t block_block_count;
    uint32_t padding[2];
};
#define TESS_DESCRIPTION_BLOCK_BYTES 136u
static_assert(sizeof(tess_description) == 144, "tess_description");
static_assert(offsetof(tess_description, geom_address) == 16, "tess_description");
static_assert(offsetof(tess_description, ctrl_out_abd_count) == 112, "tess_description");
static_assert(offsetof(tess_description, block_block_count) + 4 == TESS_DESCRIPTION_BLOCK_BYTES,
              "tess_description");

/* The tessellation parameter block (the default uniform block of the
 * pass-1 and pass-3 programs; pass 3 declares the first five members, 52
 * bytes). `output_primitive`: 0 points, 1 lines, 2 triangles of the
 * evaluation stage's vertex-order code 0, 3 triangles of the other order;
 * a band's connectivity record is in half output_primitive - 2 of the
 * tables. `partitioning`: the evaluation stage's spacing code 0, 1, 2, 3
 * (equal, fractional even, fractional odd, power of two) is written as 0,
 * 3, 2, 1. */
struct tess_parameters {
    int32_t output_primitive;
    int32_t partitioning;
    int32_t viewport_size[2];
    float viewport_transform[2][4];
    float half_line_width;
    uint32_t bbox_test_enabled;
};
#define TESS_PARAMETERS_PASS3_BYTES 52u
static_assert(sizeof(tess_parameters) == 56, "tess_parameters");
static_assert(offsetof(tess_parameters, viewport_transform) == 16, "tess_parameters");
static_assert(offsetof(tess_parameters, bbox_test_enabled) == TESS_PARAMETERS_PASS3_BYTES,
              "tess_parameters");

/* One captured draw. The host writes `xfb_capture_job_address` and
 * `buffer_strides`; the draw members from `primitive_type` to
 * `max_primitives` are filled on the GPU by the draw scheduler's
 * `drawcalls` program, which reaches this record through the draw's
 * `xfb_address`, before `xfb_prepare` runs (their values: beside the rows
 * in vkp_internal_shader_structs.def). */
struct xfb_description {
    gpu_uvec2 xfb_capture_job_address;
    uint32_t primitive_type;
    uint32_t padded_instance_size;
    uint32_t count;
    uint32_t instance_count;
    uint32_t first_vertex;
    uint32_t first_index;
    uint32_t vertex_offset;
    uint32_t max_primitives;
    uint32_t buffer_strides[4];
};
static_assert(sizeof(xfb_description) == 56, "xfb_description");
static_assert(offsetof(xfb_description, buffer_strides) == 40, "xfb_description");

/* One bound transform-feedback buffer. */
struct xfb_buffer {
    uint32_t size;
    uint32_t position;
};
static_assert(sizeof(xfb_buffer) == 8, "xfb_buffer");

/* The primitives-written counter: the active stream query's GPU result, or
 * this address when no such query is active. */
#define XFB_PRIMITIVES_WRITTEN_NONE 0x8000000000000000ull

/* xfb_prepare writes the capture's output records (its binding 2) moved to
 * the buffers' write positions; it reads them from the host's unmoved copy
 * this many bytes further on, so a command buffer submitted again (or a
 * secondary executed twice) moves them from the same place each time. */
#define XFB_UNMOVED_RECORDS_OFFSET 512u
struct xfb_primitives_written {
    gpu_uvec2 value;
};
static_assert(sizeof(xfb_primitives_written) == 8, "xfb_primitives_written");

#endif
