#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass3_index_TRIANGLE_TRIANGLEOUT (also the QUAD and the two
 * GEOMETRY programs): one work group a patch of the triangle or quad
 * domain, which processed_patch_info tells, outside point mode: an index
 * record a side of every band, ring after ring, then the centre, each
 * after the index words of the records before it, whose triangles the
 * connectivity-length table gives (emulation_conventions.glsl). */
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

/* Writes index record `record_at`, of connectivity record r (with
 * flags), and moves on to the next, past its triangles' index words. */
void emit(inout uint record_at, inout uint word_at, uint outer_row, uint inner_row, uint r, uint flags)
{
	storeExplicitQXR(index_record, record_at, uvec4(word_at, outer_row, inner_row, r | flags));
	uint at = ZUNO_TESS_TRIANGLE_COUNTS + r;
	word_at += 3u * ((connectivity_length_table[at >> 2] >> (8u * (at & 3u))) & 0xFFu);
	++record_at;
}

void main()
{
	uint i = gl_WorkGroupID.x;
	uvec2 info = loadExplicitQXR(processed_patch_info, i);
	uvec4 offset = loadExplicitQXR(patch_offset, i);
	uint h = output_primitive == 3 ? ZUNO_TESS_HALF : 0u;
	bool quad = (info.y & ZUNO_TESS_QUAD_DOMAIN) != 0u;
	uint spacing = info.x >> 30;
	uint n0 = zuno_tess_code_segments(info.x & 0x3FFu, spacing);
	uint n1 = quad ? zuno_tess_code_segments((info.x >> 10) & 0x3FFu, spacing) : n0;
	/* Ring 0's sides in ring order: outer levels 1, 2, (3,) 0. */
	uvec4 edge = uvec4(zuno_tess_code_segments(info.y & 0x3FFu, spacing),
	                   zuno_tess_code_segments((info.y >> 10) & 0x3FFu, spacing),
	                   zuno_tess_code_segments((info.y >> 20) & 0x3FFu, spacing),
	                   zuno_tess_code_segments((info.x >> 20) & 0x3FFu, spacing));
	if (!quad)
		edge.z = edge.w;
	uint sides = quad ? 4u : 3u;
	uint record_at = offset.x, word_at = offset.z;
	uint start = offset.w;
	if (n0 == 1u) {
		emit(record_at, word_at, start, start, h + (quad ? ZUNO_TESS_QUAD_RECORD : ZUNO_TESS_TRIANGLE_RECORD), 0u);
		return;
	}
	bool closed;
	uint next = start + zuno_tess_ring_points(info, 0u, closed) + 1u;
	uint a, b;
	for (uint k = 0u;; ++k) {
		/* Ring k (closed) at `start` against ring k + 1 at `next`, of
		 * a by b inner segments (a a side for a triangle). */
		a = n0 - 2u * k - 2u;
		b = n1 - 2u * k - 2u;
		bool inner_closed = min(a, b) != 0u;
		uint outer_at = start, inner_at = next;
		for (uint s = 0u; s < sides; ++s) {
			bool across = quad && (s & 1u) == 1u;
			uint length = across ? b : a;
			uint side = s == 0u ? edge.x : s == 1u ? edge.y : s == 2u ? edge.z : edge.w;
			uint outer = k == 0u ? side : length + 2u;
			uint inner = inner_at, flags = 0u;
			if (inner_closed || !quad) {
				inner_at += length;
			} else {
				/* A centre line (or point) from (0, 0)'s side. */
				bool along_u = a != 0u;
				uint far = along_u ? a : b;
				inner = next + (s == 1u && along_u || s == 2u || s == 3u && !along_u ? far : 0u);
				if (s == 2u && along_u || s == 3u && !along_u)
					flags = ZUNO_TESS_REVERSED_INNER;
			}
			uint r = k == 0u ? zuno_tess_mixed_record(outer, length) : ZUNO_TESS_CORNER_BAND + outer - 1u;
			emit(record_at, word_at, outer_at, inner, h + r, flags);
			outer_at += outer;
		}
		if (!inner_closed)
			return;
		start = next;
		next = start + zuno_tess_ring_points(info, k + 1u, closed) + 1u;
		if (min(a, b) == 1u)
			break;
	}
	/* The centre, the ring at `start` of a by b segments: a triangle,
	 * or a strip with its inner row reversed. */
	if (!quad)
		emit(record_at, word_at, start, start, h + ZUNO_TESS_TRIANGLE_RECORD, 0u);
	else if (a >= b)
		emit(record_at, word_at, start, start + 2u * a + 1u, h + ZUNO_TESS_PLAIN_BAND + a + 1u, ZUNO_TESS_REVERSED_INNER);
	else
		emit(record_at, word_at, start + a, start + 2u * (a + b), h + ZUNO_TESS_PLAIN_BAND + b + 1u, ZUNO_TESS_REVERSED_INNER);
}
