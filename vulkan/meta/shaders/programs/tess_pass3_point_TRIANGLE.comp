#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass3_point_TRIANGLE (also tess_pass3_point_QUAD): one work group
 * a patch of the triangle or quad domain, which processed_patch_info
 * tells: a point record a ring, from the patch's point-record offset, its
 * points after those of the rings before it (emulation_conventions.glsl);
 * outside point mode a closed ring repeats its first point. */
layout(local_size_x = 1) in;

layout(location = 5) in highp uvec2 processed_patch_info;
layout(location = 7) in highp uvec4 patch_offset;
layout(location = 11) in highp uvec4 point_record;

layout(std140) uniform default_uniform_buffer {
	highp int output_primitive;
	highp int partitioning;
	highp ivec2 viewport_size;
	highp vec4 viewport_transform[2];
	highp float half_line_width;
};

void main()
{
	uint i = gl_WorkGroupID.x;
	uvec2 info = loadExplicitQXR(processed_patch_info, i);
	uvec4 offset = loadExplicitQXR(patch_offset, i);
	bool repeat = output_primitive == 2 || output_primitive == 3;
	uint domain = (info.y & ZUNO_TESS_QUAD_DOMAIN) != 0u ? 2u : 1u;
	uint first = offset.w;
	for (uint k = 0u;; ++k) {
		bool closed;
		uint points = zuno_tess_ring_points(info, k, closed);
		if (points == 0u)
			break;
		uint flag = 0u;
		if (closed && repeat) {
			++points;
			flag = ZUNO_TESS_CLOSED_RING;
		}
		storeExplicitQXR(point_record, offset.y + k, uvec4(first, i, points, domain << ZUNO_TESS_DOMAIN_SHIFT | flag | k));
		first += points;
	}
}
