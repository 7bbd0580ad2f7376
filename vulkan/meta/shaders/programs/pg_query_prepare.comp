#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* pg_query_prepare: makes the counting description (binding 0) describe
 * the primitives a draw with emulated stages really draws. Without them
 * the description is already the draw's (drawcalls filled it) and nothing
 * is read or written. With them the draw is the index list of the
 * emulation's tiler job (binding 1): one instance, restarting at
 * 0xFFFFFFFF, its index
 * count (none when the job's dims and index count are both 0), or with a
 * geometry stage that writes layers the whole output, total_sum indices
 * (binding 2). The view pg_query reads the list through is the buffer
 * record of binding 3 (kind 1, the list's address rounded down to 64,
 * 4-byte elements); the host's attribute record has offset 0, so the
 * rounding goes into the first index. */
layout(local_size_x = 1) in;

layout(std140) uniform constants {
	highp uint has_tess;
	highp uint has_geom;
};

layout(std430, binding = 0) buffer _SHADERS_SSBO_PG_QUERY_DESCRIPTION {
	pg_query_description desc;
};
layout(std430, binding = 1) buffer _SHADERS_SSBO_PG_QUERY_TILER_JOB {
	gpu_tiler_job tiler_job;
};
layout(std430, binding = 2) buffer _SHADERS_SSBO_PG_QUERY_GEOM_DESCRIPTION {
	geom_description geom_desc;
};
layout(std430, binding = 3) buffer _SHADERS_SSBO_PG_QUERY_INDEX_BUFFER {
	uvec4 index_buffer;
};

void main()
{
	if (has_tess == 0u && has_geom == 0u)
		return;
	uint last = tiler_job.shared_primitive_data.num_indices_minus_1;
	uint count = tiler_job.job_dims == 0u && last == 0u ? 0u : last + 1u;
	if (has_geom != 0u && geom_desc.shader_uses_layers != 0u)
		count = geom_desc.total_sum;
	uvec2 list = tiler_job.shared_primitive_data.index_array_address;
	uint misalignment = list.x & 63u;
	index_buffer = uvec4((list.x & ~63u) | 1u, list.y & 0x00FFFFFFu, 4u, count * 4u + misalignment);
	desc.first_index = misalignment / 4u;
	desc.index_count = count;
	desc.instance_count = 1u;
	desc.restart_index = ZUNO_EMULATION_RESTART;
}
