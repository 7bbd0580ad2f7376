#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass1_ISOLINE: one work group a patch of the isoline domain. Its
 * lines are outer level 0 with equal spacing, the segments of each line
 * outer level 1 with the draw's spacing; a level not above 0 (or not a
 * number) discards the patch, as does, with the bounding-box test on, a
 * box wholly outside the viewport widened by half the line width. The
 * patch's counts and processed_patch_info follow
 * emulation_conventions.glsl; a patch that draws nothing gets zeros. */
layout(local_size_x = 1) in;

layout(location = 1) in highp vec4 tess_level_outer;
layout(location = 2) in highp vec2 tess_level_inner;
layout(location = 3) in highp vec4 primitive_bbox_min;
layout(location = 4) in highp vec4 primitive_bbox_max;
layout(location = 5) in highp uvec2 processed_patch_info;
layout(location = 6) in highp uvec4 patch_size;

layout(std140) uniform default_uniform_buffer {
	highp int output_primitive;
	highp int partitioning;
	highp ivec2 viewport_size;
	highp vec4 viewport_transform[2];
	highp float half_line_width;
	highp uint bbox_test_enabled;
};

layout(std430, binding = 0) buffer connectivity_length_table_ {
	uint connectivity_length_table[];
};

/* Whether the patch's box lies wholly outside the widened viewport: a
 * point of it within |x| <= w (1 + h / |sx|), w at most the box's
 * largest, compared multiplied out by |sx|. */
bool outside(uint i)
{
	vec4 lo = loadExplicitQXR(primitive_bbox_min, i);
	vec4 hi = loadExplicitQXR(primitive_bbox_max, i);
	bool out_of_view = false;
	for (int k = 0; k < 2; ++k) {
		float s = abs(viewport_transform[0][k]);
		float bound = hi.w * (s + half_line_width);
		if (lo[k] * s > bound || hi[k] * s < -bound)
			out_of_view = true;
	}
	return out_of_view || hi.w <= 0.0;
}

void main()
{
	uint i = gl_WorkGroupID.x;
	vec4 outer = loadExplicitQXR(tess_level_outer, i);
	bool drawn = outer.x > 0.0 && outer.y > 0.0;
	if (drawn && bbox_test_enabled != 0u && outside(i))
		drawn = false;
	uvec2 info = uvec2(0u);
	uvec4 size = uvec4(0u);
	if (drawn) {
		uint lines = uint(ceil(zuno_tess_clamp_level(outer.x, 1.0, 64.0)));
		uint segments;
		uint q = zuno_tess_level_code(outer.y, partitioning, segments);
		info = uvec2(lines | segments << 8, q);
		size = uvec4(lines, lines, lines * (segments + 2u), lines * (segments + 1u));
	}
	storeExplicitQXR(processed_patch_info, i, info);
	storeExplicitQXR(patch_size, i, size);
}
