#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* index_scan: the index range of one indexed draw, run before the batch
 * job. Reads the draw's parameters (binding 0: the application's command
 * for an indirect draw) and folds indices first_index .. first_index +
 * index_count - 1 of the bound index buffer (the one-component view of
 * location 1; the four-component view of location 0 is the same memory)
 * into the description's index_scan_minimum and index_scan_maximum
 * (binding 1) with atomic minimum and maximum, which the host starts at
 * 0xFFFFFFFF and 0: an empty or all-restart draw leaves minimum > maximum,
 * which drawcalls draws as nothing. The vertex offset is not applied
 * (drawcalls adds it). 2^index_scan_work_groups_log2 work groups of 32
 * share the range, each invocation taking every (32 x 2^log2)-th index
 * from its own. */
layout(local_size_x = 32) in;

layout(location = 0) in highp uvec4 index_buffer;
layout(location = 1) in highp uint index_buffer_scalar;

layout(std430, binding = 0) buffer _SHADERS_SSBO_INDEX_SCAN_COMMAND {
	draw_indexed_indirect_parameters indexed_indirect_params;
};
layout(std430, binding = 1) buffer _SHADERS_SSBO_INDEX_SCAN_DRAWCALL {
	drawcall_description dc;
};

void main()
{
	uint first = indexed_indirect_params.first_index;
	/* Only indices inside the bound buffer are read: a draw reaching past
	 * it is folded over the ones inside (drawcalls then draws nothing). */
	uint bound = dc.index_buffer_size;
	uint room = first < bound ? bound - first : 0u;
	uint count = min(indexed_indirect_params.index_count, room);
	uint stride = gl_WorkGroupSize.x << dc.index_scan_work_groups_log2;
	uint restart_index = dc.index_scan_restart_index;
	uint lo = 0xFFFFFFFFu, hi = 0u;
	for (uint i = gl_WorkGroupID.x * gl_WorkGroupSize.x + gl_LocalInvocationIndex; i < count;) {
		uint v = loadExplicitQXR(index_buffer_scalar, first + i);
#ifdef RESTART
		if (v != restart_index) {
			lo = min(lo, v);
			hi = max(hi, v);
		}
#else
		lo = min(lo, v);
		hi = max(hi, v);
#endif
		/* The last stride may pass 2^32. */
		if (count - i <= stride)
			break;
		i += stride;
	}
	if (lo <= hi) {
		atomicMin(dc.index_scan_minimum, lo);
		atomicMax(dc.index_scan_maximum, hi);
	}
}
