#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* pg_query: adds the primitives one draw generates to its
 * primitives-generated query's result (binding 4, the result's low word):
 * index_count vertices from first_index, cut into runs at the restart
 * index when the description says the draw restarts (only then are the
 * indices read, through the one-component view `index_buffer`), each
 * run's primitives counted by its draw mode, and the sum counted once an
 * instance (emulation_conventions.glsl). */
layout(local_size_x = 1) in;

layout(location = 0) in highp uint index_buffer;

layout(std430, binding = 0) buffer _SHADERS_SSBO_PG_QUERY_DESCRIPTION {
	pg_query_description desc;
};
layout(std430, binding = 4) buffer _SHADERS_SSBO_PG_QUERY_RESULT {
	uint total_primitive_count;
};

void main()
{
	uint mode = desc.primitive_type & ZUNO_DRAW_MODE_MASK;
	uint first = desc.first_index;
	uint count = desc.index_count;
	uint primitives = 0u;
	if ((desc.primitive_type & ZUNO_PG_RESTARTS) != 0u) {
		uint restart_index = desc.restart_index;
		uint run = 0u;
		for (uint i = 0u; i < count; ++i) {
			if (loadExplicitQXR(index_buffer, first + i) == restart_index) {
				primitives += zuno_run_primitives(mode, run);
				run = 0u;
			} else {
				++run;
			}
		}
		primitives += zuno_run_primitives(mode, run);
	} else {
		primitives = zuno_run_primitives(mode, count);
	}
	atomicAdd(total_primitive_count, primitives * desc.instance_count);
}
