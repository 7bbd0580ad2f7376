#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass1_QUAD (also tess_pass1_GEOMETRY_QUAD): one work
 * group a patch of the quad domain. Its four outer and two inner levels
 * give its rings, bands and centre, counted as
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
	bool drawn = outer.x > 0.0 && outer.y > 0.0 && outer.z > 0.0 && outer.w > 0.0;
	if (drawn && bbox_test_enabled != 0u && zuno_tess_box_outside(loadExplicitQXR(primitive_bbox_min, i),
	                                                              loadExplicitQXR(primitive_bbox_max, i)))
		drawn = false;
	uvec2 info = uvec2(0u);
	uvec4 size = uvec4(0u);
	if (drawn) {
		uvec4 e;
		uvec2 n;
		vec2 inner = loadExplicitQXR(tess_level_inner, i);
		uint q0 = zuno_tess_level_code(outer.x, partitioning, e.x);
		uint q1 = zuno_tess_level_code(outer.y, partitioning, e.y);
		uint q2 = zuno_tess_level_code(outer.z, partitioning, e.z);
		uint q3 = zuno_tess_level_code(outer.w, partitioning, e.w);
		uint qu = zuno_tess_level_code(inner.x, partitioning, n.x);
		uint qv = zuno_tess_level_code(inner.y, partitioning, n.y);
		bool whole = n == uvec2(1u) && e == uvec4(1u);
		if (n.x == 1u && !whole)
			qu = zuno_tess_level_code(ZUNO_TESS_ONE_PLUS, partitioning, n.x);
		if (n.y == 1u && !whole)
			qv = zuno_tess_level_code(ZUNO_TESS_ONE_PLUS, partitioning, n.y);
		info = uvec2((qu - 16u) | (qv - 16u) << 10 | (q0 - 16u) << 20 | zuno_tess_spacing(partitioning) << 30,
		             (q1 - 16u) | (q2 - 16u) << 10 | (q3 - 16u) << 20 | ZUNO_TESS_QUAD_DOMAIN);
		bool points = output_primitive != 2 && output_primitive != 3;
		uint h = output_primitive == 3 ? ZUNO_TESS_HALF : 0u;
		uint records = 1u, rings = 1u, count = 4u, list = 0u, closed = 0u;
		if (whole) {
			if (!points)
				list = triangles(h + ZUNO_TESS_QUAD_RECORD);
		} else {
			/* Ring 0's sides: outer 1 (v = 0) and 3 (v = 1) against
			 * the inner u segments, outer 2 (u = 1) and 0 (u = 0)
			 * against the inner v segments. */
			records = 4u;
			count = e.x + e.y + e.z + e.w;
			closed = 1u;
			if (!points)
				list = triangles(h + zuno_tess_mixed_record(e.y, n.x - 2u)) +
				       triangles(h + zuno_tess_mixed_record(e.z, n.y - 2u)) +
				       triangles(h + zuno_tess_mixed_record(e.w, n.x - 2u)) +
				       triangles(h + zuno_tess_mixed_record(e.x, n.y - 2u));
			for (uvec2 m = n - 2u;; m -= 2u) {
				++rings;
				uint shorter = min(m.x, m.y), longer = max(m.x, m.y);
				if (shorter == 0u) {
					count += longer + 1u;
					break;
				}
				count += 2u * (m.x + m.y);
				++closed;
				if (shorter == 1u) {
					++records;
					if (!points)
						list += triangles(h + ZUNO_TESS_PLAIN_BAND + longer + 1u);
					break;
				}
				records += 4u;
				if (!points)
					list += 2u * (triangles(h + ZUNO_TESS_CORNER_BAND + m.x - 1u) +
					              triangles(h + ZUNO_TESS_CORNER_BAND + m.y - 1u));
			}
		}
		size = points ? uvec4((count + ZUNO_TESS_POINT_LIST_MAX - 1u) / ZUNO_TESS_POINT_LIST_MAX, rings, count, count)
		              : uvec4(records, rings, 3u * list, count + closed);
	}
	storeExplicitQXR(processed_patch_info, i, info);
	storeExplicitQXR(patch_size, i, size);
}
