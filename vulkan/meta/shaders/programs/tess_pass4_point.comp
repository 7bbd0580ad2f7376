#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass4_point: one work group a point record (first point x, patch
 * y, z points, w the domain and ring or line): each point's coordinate
 * word (slot 13 one at a time; slot 16 two at a time for every whole
 * aligned pair of the record's points) and its patch number (slot 14;
 * slot 17 four at a time), the positions worked out in integers from
 * the patch's processed_patch_info (emulation_conventions.glsl). */
layout(local_size_x = 1) in;

layout(location = 5) in highp uvec2 processed_patch_info;
layout(location = 11) in highp uvec4 point_record;
layout(location = 13) in highp uint point_buffer_uint;
layout(location = 14) in highp uint point_to_patch_uint;
layout(location = 16) in highp uvec2 point_buffer_uvec2;
layout(location = 17) in highp uvec4 point_to_patch_uvec4;

#define ONE 0x8000u

/* round(num / den) in units of ONE for den below 2^23, by long
 * division in 32 bits (0 for den 0). */
uint coordinate_ratio(uint num, uint den)
{
	if (den == 0u)
		return 0u;
	uint q0 = num / den, r0 = num % den;
	uint q1 = (r0 << 8) / den, r1 = (r0 << 8) % den;
	uint q2 = (r1 << 7) / den, r2 = (r1 << 7) % den;
	return (q0 << 15) + (q1 << 7) + q2 + (r2 + den / 2u >= den ? 1u : 0u);
}

/* The numerator over 2q of point k of an edge of n segments and code q:
 * q - 16 n + 32 k up to the middle (0 at k = 0), past it 2q less that of
 * the point n - k, so that a neighbour running a shared edge the other
 * way gets the same points. */
uint edge_numerator(uint q, uint n, uint k)
{
	bool mirrored = 2u * k > n;
	uint at = mirrored ? n - k : k;
	uint p = at == 0u ? 0u : q - 16u * n + 32u * at;
	return mirrored ? 2u * q - p : p;
}

/* The coordinate of that point; a mirrored one as one less its mirror. */
uint edge_position(uint q, uint n, uint k)
{
	bool mirrored = 2u * k > n;
	uint p = coordinate_ratio(edge_numerator(q, n, mirrored ? n - k : k), 2u * q);
	return mirrored ? ONE - p : p;
}

/* The coordinate word (u | v << 16) of point j of a record of w `w`. */
uint point_word(uvec2 info, uint w, uint j)
{
	uint domain = w >> ZUNO_TESS_DOMAIN_SHIFT, row = w & (ZUNO_TESS_CLOSED_RING - 1u);
	uint u, v;
	if (domain == 0u) {
		uint lines = info.x & 0xFFu, segments = (info.x >> 8) & 0xFFu;
		u = edge_position(info.y, segments, j);
		v = lines == 0u ? 0u : (row * ONE + lines / 2u) / lines;
		return (u & 0xFFFFu) | v << 16;
	}
	bool quad = domain != 1u;
	uint spacing = info.x >> 30;
	uint q0 = (info.x & 0x3FFu) + 16u, q1 = ((info.x >> 10) & 0x3FFu) + 16u;
	uint n0 = zuno_tess_code_segments(q0 - 16u, spacing), n1 = zuno_tess_code_segments(q1 - 16u, spacing);
	if (row == 0u) {
		/* Ring 0 along the outer edges in ring order, each its own level. */
		uvec4 bits = uvec4(info.y & 0x3FFu, (info.y >> 10) & 0x3FFu,
		                   quad ? (info.y >> 20) & 0x3FFu : (info.x >> 20) & 0x3FFu, (info.x >> 20) & 0x3FFu);
		uint sides = quad ? 4u : 3u;
		uint s = 0u, e = zuno_tess_code_segments(bits.x, spacing);
		while (j >= e && s + 1u < sides) {
			j -= e;
			++s;
			e = zuno_tess_code_segments(s == 1u ? bits.y : s == 2u ? bits.z : bits.w, spacing);
		}
		uint t = edge_position((s == 0u ? bits.x : s == 1u ? bits.y : s == 2u ? bits.z : bits.w) + 16u, e, j);
		if (!quad) {
			u = s == 0u ? t : s == 1u ? ONE - t : 0u;
			v = s == 0u ? 0u : s == 1u ? t : ONE - t;
		} else {
			u = s == 0u ? t : s == 1u ? ONE : s == 2u ? ONE - t : 0u;
			v = s == 0u ? 0u : s == 1u ? t : s == 2u ? ONE : ONE - t;
		}
	} else if (!quad) {
		/* Ring k on the triangle inset by d = 2/3 of the inner level's
		 * point k, its sides cut as an edge of code q - 32 k, each
		 * coordinate one fraction rounded once. */
		uint m = n0 - 2u * row, qk = q0 - 32u * row, a = edge_numerator(q0, n0, row);
		uint s = m == 0u ? 0u : j / m, t = m == 0u ? 0u : edge_numerator(qk, m, j % m);
		uint over = m < 2u ? 1u : 2u * qk; /* a centre or a ring of one segment: d alone */
		uint den = 3u * q0 * over, d = a * over, along = 3u * (q0 - a) * t;
		u = coordinate_ratio(s == 0u ? d + along : s == 1u ? den - 2u * d - along : d, den);
		v = coordinate_ratio(s == 0u ? d : s == 1u ? d + along : den - 2u * d - along, den);
	} else {
		/* Ring k of a quad on the inner levels' own grid; a centre line
		 * along the longer axis from (0, 0)'s side. */
		uint a = n0 - 2u * row, b = n1 - 2u * row;
		uint x = row, y = row;
		if (a == 0u || b == 0u) {
			if (a != 0u)
				x += j;
			else
				y += j;
		} else if (j < a) {
			x += j;
		} else if (j < a + b) {
			x = n0 - row;
			y += j - a;
		} else if (j < 2u * a + b) {
			x = n0 - row - (j - a - b);
			y = n1 - row;
		} else {
			y = n1 - row - (j - 2u * a - b);
		}
		u = edge_position(q0, n0, x);
		v = edge_position(q1, n1, y);
	}
	return (u & 0xFFFFu) | v << 16;
}

void main()
{
	uvec4 record = loadExplicitQXR(point_record, gl_WorkGroupID.x);
	uvec2 info = loadExplicitQXR(processed_patch_info, record.y);
	/* A closing repeat is the ring's first point. */
	uint last = (record.w & ZUNO_TESS_CLOSED_RING) != 0u ? record.z - 1u : 0xFFFFFFFFu;
	for (uint k = 0u; k < record.z; ++k) {
		uint p = record.x + k;
		uint a = point_word(info, record.w, k == last ? 0u : k);
		if ((p & 1u) == 0u && k + 1u < record.z) {
			uint b = point_word(info, record.w, k + 1u == last ? 0u : k + 1u);
			storeExplicitQXR(point_buffer_uvec2, p >> 1, uvec2(a, b));
			++k;
		} else {
			storeExplicitQXR(point_buffer_uint, p, a);
		}
	}
	for (uint k = 0u; k < record.z; ++k) {
		uint p = record.x + k;
		if ((p & 3u) == 0u && k + 3u < record.z) {
			storeExplicitQXR(point_to_patch_uvec4, p >> 2, uvec4(record.y));
			k += 3u;
		} else {
			storeExplicitQXR(point_to_patch_uint, p, record.y);
		}
	}
}
