#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass3_index_ISOLINE: one work group a patch of the isoline
 * domain: an index record a line, a strip of its segments, from the
 * patch's index-record offset (emulation_conventions.glsl). */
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
	uint info = loadExplicitQXR(processed_patch_info, i).x;
	uvec4 offset = loadExplicitQXR(patch_offset, i);
	uint lines = info & 0xFFu, segments = (info >> 8) & 0xFFu;
	for (uint l = 0u; l < lines; ++l) {
		uint first = offset.w + (segments + 1u) * l;
		storeExplicitQXR(index_record, offset.x + l,
		                 uvec4(offset.z + (segments + 2u) * l, first, first, ZUNO_TESS_LINE_RUN | segments));
	}
}
