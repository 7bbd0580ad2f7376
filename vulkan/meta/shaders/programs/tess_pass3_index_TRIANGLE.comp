#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass3_index_TRIANGLE (also tess_pass3_index_QUAD): one work group
 * a patch of the triangle or quad domain in point mode: index records
 * that list the patch's points in turn, up to 64 each, from its
 * index-record offset (emulation_conventions.glsl). */
layout(local_size_x = 1) in;

layout(location = 5) in highp uvec2 processed_patch_info;
layout(location = 7) in highp uvec4 patch_offset;
layout(location = 10) in highp uvec4 index_record;

layout(std140) uniform default_uniform_buffer {
	highp int output_primitive;
	highp int partitioning;
	highp ivec2 viewport_size;
	highp vec4 viewport_transform[2];
	highp float half_line_width;
};

layout(std430, binding = 0) buffer connectivity_length_table_ {
	uint connectivity_length_table[];
};

void main()
{
	uint i = gl_WorkGroupID.x;
	uvec2 info = loadExplicitQXR(processed_patch_info, i);
	uvec4 offset = loadExplicitQXR(patch_offset, i);
	uint h = output_primitive == 3 ? ZUNO_TESS_HALF : 0u;
	uint total = 0u;
	for (uint k = 0u;; ++k) {
		bool closed;
		uint points = zuno_tess_ring_points(info, k, closed);
		if (points == 0u)
			break;
		total += points;
	}
	for (uint r = 0u; ZUNO_TESS_POINT_LIST_MAX * r < total; ++r) {
		uint first = ZUNO_TESS_POINT_LIST_MAX * r;
		uint count = min(total - first, ZUNO_TESS_POINT_LIST_MAX);
		storeExplicitQXR(index_record, offset.x + r,
		                 uvec4(offset.z + first, offset.w + first, offset.w + first, h + ZUNO_TESS_POINT_LIST + count));
	}
}
