#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass1_TRIANGLE (also tess_pass1_GEOMETRY_TRIANGLE): one work
 * group a patch of the triangle domain. Its outer levels 0-2 and inner
 * level 0 give its rings, bands and centre, counted as
 * emulation_conventions.glsl lays them out, the triangles of each band
 * from the connectivity-length table (which is bound only outside point
 * mode, and read only there). An outer level not above 0 (or not a
 * number) discards the patch, as does, with the bounding-box test on, a
 * box wholly outside the clip volume in x or y; a patch that draws
 * nothing gets zeros. */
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

/* The triangles of record r of the tables. */
uint triangles(uint r)
{
	uint at = ZUNO_TESS_TRIANGLE_COUNTS + r;
	return (connectivity_length_table[at >> 2] >> (8u * (at & 3u))) & 0xFFu;
}

void main()
{
	uint i = gl_WorkGroupID.x;
	vec4 outer = loadExplicitQXR(tess_level_outer, i);
	bool drawn = outer.x > 0.0 && outer.y > 0.0 && outer.z > 0.0;
	if (drawn && bbox_test_enabled != 0u && zuno_tess_box_outside(loadExplicitQXR(primitive_bbox_min, i),
	                                                              loadExplicitQXR(primitive_bbox_max, i)))
		drawn = false;
	uvec2 info = uvec2(0u);
	uvec4 size = uvec4(0u);
	if (drawn) {
		uint e0, e1, e2, n;
		uint q0 = zuno_tess_level_code(outer.x, partitioning, e0);
		uint q1 = zuno_tess_level_code(outer.y, partitioning, e1);
		uint q2 = zuno_tess_level_code(outer.z, partitioning, e2);
		uint qi = zuno_tess_level_code(loadExplicitQXR(tess_level_inner, i).x, partitioning, n);
		bool whole = n == 1u && e0 == 1u && e1 == 1u && e2 == 1u;
		if (n == 1u && !whole)
			qi = zuno_tess_level_code(ZUNO_TESS_ONE_PLUS, partitioning, n);
		info = uvec2((qi - 16u) | (q0 - 16u) << 20 | zuno_tess_spacing(partitioning) << 30,
		             (q1 - 16u) | (q2 - 16u) << 10);
		bool points = output_primitive != 2 && output_primitive != 3;
		uint h = output_primitive == 3 ? ZUNO_TESS_HALF : 0u;
		uint records = 1u, rings = 1u, count = 3u, list = 0u, closed = 0u;
		if (whole) {
			if (!points)
				list = triangles(h + ZUNO_TESS_TRIANGLE_RECORD);
		} else {
			records = 3u;
			count = e0 + e1 + e2;
			closed = 1u;
			if (!points)
				list = triangles(h + zuno_tess_mixed_record(e0, n - 2u)) +
				       triangles(h + zuno_tess_mixed_record(e1, n - 2u)) +
				       triangles(h + zuno_tess_mixed_record(e2, n - 2u));
			for (uint m = n - 2u;; m -= 2u) {
				++rings;
				if (m == 0u) {
					++count;
					break;
				}
				count += 3u * m;
				++closed;
				if (m == 1u) {
					++records;
					if (!points)
						list += triangles(h + ZUNO_TESS_TRIANGLE_RECORD);
					break;
				}
				records += 3u;
				if (!points)
					list += 3u * triangles(h + ZUNO_TESS_CORNER_BAND + m - 1u);
			}
		}
		size = points ? uvec4((count + ZUNO_TESS_POINT_LIST_MAX - 1u) / ZUNO_TESS_POINT_LIST_MAX, rings, count, count)
		              : uvec4(records, rings, 3u * list, count + closed);
	}
	storeExplicitQXR(processed_patch_info, i, info);
	storeExplicitQXR(patch_size, i, size);
}
