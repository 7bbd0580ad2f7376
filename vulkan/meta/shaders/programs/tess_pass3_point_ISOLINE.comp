#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass3_point_ISOLINE: one work group a patch of the isoline
 * domain: a point record a line, its segments + 1 points, from the
 * patch's point-record offset (emulation_conventions.glsl). */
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
	uint info = loadExplicitQXR(processed_patch_info, i).x;
	uvec4 offset = loadExplicitQXR(patch_offset, i);
	uint lines = info & 0xFFu, segments = (info >> 8) & 0xFFu;
	for (uint l = 0u; l < lines; ++l)
		storeExplicitQXR(point_record, offset.y + l, uvec4(offset.w + (segments + 1u) * l, i, segments + 1u, l));
}
