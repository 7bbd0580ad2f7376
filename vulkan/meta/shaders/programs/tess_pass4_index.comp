#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass4_index (also tess_pass4_index_GEOMETRY, built with
 * SINGLE_INDICES for the geometry stage that follows, which reads the
 * index buffer through slot 12 only): one work group an index record: its
 * indices into the index buffer from the record's first index word (slot
 * 12 one at a time; slot 15 four at a time for every whole aligned group
 * of four of them): a line run's points and a restart, a point list's points or a
 * connectivity record's strips as a triangle list
 * (emulation_conventions.glsl). */
layout(local_size_x = 1) in;

layout(location = 10) in highp uvec4 index_record;
layout(location = 12) in highp uint index_buffer_uint;
layout(location = 15) in highp uvec4 index_buffer_uvec4;

layout(std430, binding = 0) buffer _connectivity_table {
	uint connectivity_table[];
};

#ifndef SINGLE_INDICES
#define SINGLE_INDICES 0
#endif

uvec4 group;

/* Index word p of the record's words from `first`. */
void put(uint first, uint p, uint v)
{
	uint lane = p & 3u;
	if (SINGLE_INDICES != 0 || p < ((first + 3u) & ~3u)) {
		storeExplicitQXR(index_buffer_uint, p, v);
		return;
	}
	group = lane == 0u ? uvec4(v, group.yzw) : lane == 1u ? uvec4(group.x, v, group.zw)
	        : lane == 2u ? uvec4(group.xy, v, group.w) : uvec4(group.xyz, v);
	if (lane == 3u)
		storeExplicitQXR(index_buffer_uvec4, p >> 2, group);
}

/* Writes the words of the last group not yet whole, from `first`, up to
 * `end`. */
void finish(uint first, uint end)
{
	if (SINGLE_INDICES != 0)
		return;
	for (uint p = max((first + 3u) & ~3u, end & ~3u); p < end; ++p)
		storeExplicitQXR(index_buffer_uint, p,
		                 (p & 3u) == 0u ? group.x : (p & 3u) == 1u ? group.y : (p & 3u) == 2u ? group.z : group.w);
}

void main()
{
	uvec4 record = loadExplicitQXR(index_record, gl_WorkGroupID.x);
	uint first = record.x, p = record.x;
	group = uvec4(0u);
	if ((record.w & ZUNO_TESS_LINE_RUN) != 0u) {
		for (uint k = 0u; k <= (record.w & 0xFFFFu); ++k)
			put(first, p++, record.y + k);
		put(first, p++, ZUNO_TESS_RESTART);
		finish(first, p);
		return;
	}
	uint r = record.w & ZUNO_TESS_RECORD_MASK;
	bool reversed = (record.w & ZUNO_TESS_REVERSED_INNER) != 0u;
	uint within = r >= ZUNO_TESS_HALF ? r - ZUNO_TESS_HALF : r;
	bool points = within >= ZUNO_TESS_POINT_LIST && within < ZUNO_TESS_QUAD_RECORD;
	uint bytes = connectivity_table[64u * r] + 1u;
	uint a = 0u, b = 0u, in_strip = 0u;
	for (uint k = 0u; k < bytes; ++k) {
		uint v = (connectivity_table[64u * r + 1u + (k >> 2)] >> (8u * (k & 3u))) & 0xFFu;
		if (v == 255u) {
			in_strip = 0u;
			continue;
		}
		uint point = v >= 128u ? record.y + v - 128u : (reversed ? record.z - v : record.z + v);
		if (points) {
			put(first, p++, point);
			continue;
		}
		/* The strip's triangle n (from 0), ending at this vertex: (a,
		 * b, v) for n even, (b, a, v) for n odd. */
		if (in_strip >= 2u) {
			bool odd = (in_strip & 1u) == 1u;
			put(first, p++, odd ? b : a);
			put(first, p++, odd ? a : b);
			put(first, p++, point);
		}
		a = b;
		b = point;
		++in_strip;
	}
	finish(first, p);
}
