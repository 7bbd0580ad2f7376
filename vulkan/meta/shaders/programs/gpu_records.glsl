/* The GPU records the internal programs bind, as GLSL structures (std430),
 * declared once: the build step puts this text after the #version and
 * #extension lines of every program that binds one (ahead of the
 * stage-emulation conventions for the programs that follow those), and
 * the interface fixtures of the shader-library tests include it. The
 * programs' symbol tables carry them as vkp_internal_shader_structs.def
 * lists them. */
struct gpu_td {
	uvec2 polygon_list;
	uint level_mask_and_sample_pattern;
	uint frame_buffer_width_height;
	uint reserved_1[2];
	uvec2 heap_descriptor_pointer;
	uint tile_weight[8];
	uint reserved_2[16];
	uint private_state[16];
};
struct gpu_hd {
	uint cdsbp_0;
	uint heap_size;
	uvec2 heap_pointer;
	uvec2 low_pointer;
	uvec2 high_pointer;
};
struct jit_memory_region {
	uvec2 base_address;
	uint size_in_bytes;
	uint used_bytes;
	uint pages_to_initially_commit;
	uint pages_to_grow_on_page_fault;
	uvec2 error_flag_address;
};
struct gpu_tsd {
	uint words[12];
};
struct gpu_dcd {
	uint flags;
	int primary_attr_offset;
	uint primitive_index_base_value;
	uint reserved;
	uvec2 vertex_position_array_address;
	uvec2 uniform_remap_table_address;
	uvec2 image_desc_ptr_table_address;
	uvec2 sample_array_address;
	uvec2 register_mapped_uniform_data_address;
	uvec2 rsd_address;
	uvec2 primary_attr_buffer_array_address;
	uvec2 primary_attr_array_address;
	uvec2 secondary_attr_buffer_array_address;
	uvec2 secondary_attr_array_address;
	uvec2 viewport_desc_address;
	uvec2 occlusion_query_result_address;
	uvec2 fbd_address;
};
struct gpu_compute_job {
	uint job_desc[8];
	uint job_dims;
	uint job_dims_split;
	uint job_task_split;
	uint reserved2[5];
	gpu_dcd dcd;
};
struct non_rmu_buffer_t {
	uvec2 vertex_and_index_ptr;
	uvec2 next_vertex_and_index_ptr;
	uvec2 index_buffer_out_ptr;
	int IndexOffset_tc;
	uint PaddedInstanceSize_tc;
	uvec3 NumWorkGroups_c;
	int IndexOffset_g;
	uvec3 NumWorkGroups_tc;
	uint PaddedInstanceSize_g;
	uvec3 NumWorkGroups_g;
	uint LayerMax;
	ivec2 VertexInstanceIDOffset;
	uvec2 BaseVertexBaseInstance;
	uint DrawID;
};
struct dispatch_indirect_parameters {
	uvec3 workgroup_count;
};
struct draw_indexed_indirect_parameters {
	uint index_count;
	uint instance_count;
	uint first_index;
	uint vertex_offset;
	uint first_instance;
};
struct drawcall_description {
	uvec2 tess_address;
	uvec2 geom_address;
	uvec2 xfb_address;
	uvec2 pg_query_address;
	uvec2 param_buffer_address;
	uvec2 vertex_job_address;
	uvec2 tiler_job_address;
	uvec2 vertex_in_ad_address;
	uvec2 vertex_in_abd_address;
	uvec2 vertex_out_abd_address;
	uvec2 index_buffer_address;
	uvec2 non_rmu_buffer_address;
	uvec2 vertex_out_semantic_address;
	uvec2 offset_divisor_array_address;
	uvec2 vpd_address;
	uint index_size;
	uint index_buffer_size;
	uint vertex_in_ad_count;
	uint vertex_in_abd_count;
	uint vertex_out_abd_count;
	uint index_scan_work_groups_log2;
	uint index_scan_restart_index;
	uint index_scan_minimum;
	uint index_scan_maximum;
	uint padding;
};
struct gpu_primitive_data {
	uint primitive_flags;
	int base_vertex_offset;
	uint primitive_restart_index;
	uint num_indices_minus_1;
	uvec2 index_array_address;
};
struct gpu_tiler_job {
	uint job_desc[8];
	uint job_dims;
	uint job_dims_split;
	gpu_primitive_data shared_primitive_data;
	uvec2 point_size_array_pointer;
	uvec2 tiler_descriptor_pointer;
	uint reserved[12];
	gpu_dcd dcd;
	uvec2 padding;
};
struct geom_description {
	uvec2 reorder_job_address;
	uvec2 count_job_address;
	uvec2 layer_job_address;
	uvec2 block_job_address;
	uvec2 sum_job_address;
	uvec2 output_job_address;
	uvec2 first_tiler_job_address;
	uvec2 tiler_job_array_address;
	uvec2 non_rmu_buffer_address;
	uvec2 input_index_buffer_abd_address;
	uvec2 input_index_buffer_ad_address;
	uvec2 reordered_index_buffer_abd_address;
	uvec2 static_count_address;
	uvec2 pass_abd_address;
	uvec2 out_semantic_address;
	uvec2 out_abd_address;
	uint out_abd_count;
	uint shader_uses_layers;
	uint invocations_per_primitive;
	uint input_primitive_type;
	uint input_index_count;
	uint layer_count;
	uint invocation_count;
	uint array_size;
	uint block_count;
	uint block_block_count;
	uint total_sum;
};
struct pg_query_description {
	uint primitive_type;
	uint first_index;
	uint index_count;
	uint instance_count;
	uint restart_index;
};
struct tess_description {
	uvec4 total_sum;
	uvec2 geom_address;
	uvec2 ctrl_job_address;
	uvec2 pass1_job_address;
	uvec2 pass2_patch_job_address;
	uvec2 pass2_block_job_address;
	uvec2 pass2_sum_job_address;
	uvec2 pass3_index_job_address;
	uvec2 pass3_point_job_address;
	uvec2 pass_abd_address;
	uvec2 semantic_address;
	uvec2 index_buffer_ad_address;
	uvec2 ctrl_out_abd_address;
	uint ctrl_out_abd_count;
	uint input_points_per_patch;
	uint output_points_per_patch;
	uint patch_count;
	uint block_count;
	uint block_block_count;
};
struct xfb_description {
	uvec2 xfb_capture_job_address;
	uint primitive_type;
	uint padded_instance_size;
	uint count;
	uint instance_count;
	uint first_vertex;
	uint first_index;
	uint vertex_offset;
	uint max_primitives;
	uint buffer_strides[4];
};
struct xfb_buffer {
	uint size;
	uint position;
};
