#version 310 es
/* Tessellation of one patch per work group (patch x instance = group
 * x + 65,536 y: more records than a row of groups take several rows):
 * its levels (slot 26, "levelWords" words a patch: outer 0-3, inner 0-1)
 * give the domain points and the primitives joining them. With "emit" 0
 * the job only counts: slot 28 record p gets {points, indices, 0, 0}.
 * With "emit" 1 (after the counting jobs gave each record its first point
 * and first index in words 2 and 3) it writes the points' coordinates
 * (slot 38: u and v as 16-bit fixed point, 0x8000 is 1.0, u in the low
 * half), their patch (slot 40)
 * and the indices (slot 39: 32-bit, triangles, lines or points). Both runs
 * walk the same code, so that what is written is what was counted.
 *
 * "domain": 0 isolines, 1 triangles, 2 quads. "partitioning": 0 equal,
 * 2 fractional odd, 3 fractional even spacing. "outputPrimitive": 0
 * points, 1 lines, 2 counter-clockwise triangles, 3 clockwise ones (in
 * u, v space).
 *
 * An edge of level f is cut into n segments (n the level rounded up, to
 * an odd or even number for the fractional spacings): n - 2 of length
 * 1 / f and two shorter equal ones at its ends, each cut placed
 * symmetrically so that neighbouring patches sharing an edge make the
 * same points. The inner rings of a triangle (inner level n: rings of
 * n - 2, n - 4 ... segments, then a centre point or a last triangle) and
 * the inner grid of a quad lie on the inner level's cuts; each outer edge
 * is joined to the inner row beside it by walking both rows in step.
 *
 * An indirect draw read on the GPU is built for the most patches its
 * buffers allow: with "patchStride" (the patches an instance holds as
 * built) only the records of the patches and instances the command draws
 * (slot 11: {patches, instances}, written by its patch job) make points;
 * the others make none, so that the counts, and all after them, are the
 * command's.
 *
 * With "heapDomain" 1 the counting jobs placed the lists in the batch's
 * varying heap, one block from the address in words 2 and 3 of slot 30:
 * the coordinates, the patches (each 4 bytes a point of the point total
 * in word 0, rounded up to 64 bytes) and the indices. Slots 38, 40 and 39
 * bind the heap's whole region, whose address's low word is "heapBase".
 * An index total of 0 there (nothing drawn, or lists the heap could not
 * hold) writes nothing.
 *
 * With "heapLevels" 1 the patch job placed the control stage's outputs
 * in the heap as well: slot 26 binds the heap's whole region and the
 * levels start at the address in words 2 and 3 of slot 11. Only the
 * records the command draws read them. With "heapRecords" 1 the patch
 * records lie there too: slot 28 binds the region, and the counts record
 * (slot 17: {patch vertices, records, ...}, then the records' address's
 * low word) places them; groups past the records do nothing. */
layout(local_size_x = 1) in;
uniform uint domain;
uniform uint partitioning;
uniform uint outputPrimitive;
uniform uint levelWords;
uniform uint emit;
uniform uint patchStride; /* 0: every record is drawn */
uniform uint heapDomain;
uniform uint heapBase;
uniform uint heapLevels;
uniform uint heapRecords;
layout(std430, binding = 17) readonly buffer Counts { uvec4 v; uvec4 heap; } counts;
layout(std430, binding = 30) readonly buffer Draw { uint words[4]; } draw;
layout(std430, binding = 11) readonly buffer Drawn { uint patches; uint instances; uint levels_lo; uint levels_hi; } drawn;
layout(std430, binding = 26) buffer Levels { float w[]; } levels;
layout(std430, binding = 28) buffer Patches { uvec4 p[]; } patches;
layout(std430, binding = 38) buffer Coords { uint c[]; } coords;
layout(std430, binding = 40) writeonly buffer Ids { uint id[]; } ids;
layout(std430, binding = 39) writeonly buffer Indices { uint i[]; } indices;

const float MAX_LEVEL = 64.0;

uint patchIndex;
uint points;      /* made so far */
uint written;     /* indices so far */
uint firstPoint;  /* the patch's first point and index in the draw's lists */
uint firstIndex;
/* Where the lists start in the buffers bound (words; 0 but from the heap). */
uint coordsAt;
uint idsAt;
uint indicesAt;

/* A level and its segment count under the spacing; `odd`/`even` as the
 * spacing asks (isoline counts always take equal spacing). */
vec2 level(float f, uint spacing)
{
	if (spacing == 2u) {
		f = clamp(f, 1.0, MAX_LEVEL - 1.0);
		return vec2(f, 1.0 + 2.0 * ceil((f - 1.0) * 0.5));
	}
	if (spacing == 3u) {
		f = clamp(f, 2.0, MAX_LEVEL);
		return vec2(f, 2.0 * ceil(f * 0.5));
	}
	f = ceil(clamp(f, 1.0, MAX_LEVEL));
	return vec2(f, f);
}

/* Cut i of an edge of n segments at level f, from 0 to 1; symmetric. */
float cut(uint i, uint n, float f)
{
	if (i == 0u)
		return 0.0;
	if (i >= n)
		return 1.0;
	bool mirrored = 2u * i > n;
	uint k = mirrored ? n - i : i;
	float t = ((f - float(n - 2u)) * 0.5 + float(k - 1u)) / f;
	return mirrored ? 1.0 - t : t;
}

uint fixedPoint(float t)
{
	return uint(clamp(t, 0.0, 1.0) * 32768.0 + 0.5);
}

uint point(vec2 uv)
{
	if (emit != 0u) {
		uint u = fixedPoint(uv.x);
		uint v = fixedPoint(uv.y);
		if (domain == 1u)
			v = min(v, 32768u - u);
		coords.c[coordsAt + firstPoint + points] = u | v << 16;
		ids.id[idsAt + firstPoint + points] = patchIndex;
	}
	return points++;
}

void index(uint v)
{
	if (emit != 0u)
		indices.i[indicesAt + firstIndex + written] = firstPoint + v;
	written++;
}

vec2 unpacked(uint c)
{
	return vec2(float(c & 65535u), float(c >> 16));
}

/* A triangle in the winding asked for (points mode draws no triangles). */
void triangle(uint a, uint b, uint c)
{
	if (outputPrimitive < 2u)
		return;
	if (emit != 0u) {
		vec2 pa = unpacked(coords.c[coordsAt + firstPoint + a]);
		vec2 pb = unpacked(coords.c[coordsAt + firstPoint + b]);
		vec2 pc = unpacked(coords.c[coordsAt + firstPoint + c]);
		vec2 e1 = pb - pa;
		vec2 e2 = pc - pa;
		float area = e1.x * e2.y - e1.y * e2.x;
		if ((outputPrimitive == 2u && area < 0.0) || (outputPrimitive == 3u && area > 0.0)) {
			uint t = b;
			b = c;
			c = t;
		}
	}
	index(a);
	index(b);
	index(c);
}

/* A row of points: point j (0 to n) is base + j x stride, or `last` for
 * j = n when `wrap` is set; it lies at cut skip + j of an edge of nn
 * segments at level f. */
struct Row {
	int base;
	int stride;
	uint n;
	uint last;
	bool wrap;
	uint skip;
	uint nn;
	float f;
};

uint at(Row r, uint j)
{
	if (r.wrap && j == r.n)
		return r.last;
	return uint(r.base + int(j) * r.stride);
}

float place(Row r, uint j)
{
	return cut(r.skip + j, r.nn, r.f);
}

/* Joins two facing rows in step, the nearer next point first (the outer
 * one when they are as near, within rounding). */
void stitch(Row o, Row i)
{
	uint a = 0u;
	uint b = 0u;
	while (a < o.n || b < i.n) {
		if (a < o.n && (b == i.n || place(o, a + 1u) <= place(i, b + 1u) + 1e-5)) {
			triangle(at(o, a), at(o, a + 1u), at(i, b));
			a++;
		} else {
			triangle(at(o, a), at(i, b + 1u), at(i, b));
			b++;
		}
	}
}

Row outerRow(uint first, uint n, uint next, vec2 f)
{
	return Row(int(first), 1, n, next, true, 0u, n, f.x);
}

void triangles(float o0, float o1, float o2, float i0)
{
	/* Edges U -> V (w = 0, outer 2), V -> W (u = 0, outer 0), W -> U
	 * (v = 0, outer 1); U = (1, 0), V = (0, 1), W = (0, 0). */
	vec2 corner[3] = vec2[3](vec2(1.0, 0.0), vec2(0.0, 1.0), vec2(0.0, 0.0));
	vec2 f[3] = vec2[3](level(o2, partitioning), level(o0, partitioning), level(o1, partitioning));
	vec2 inner = level(i0, partitioning);
	bool ones = f[0].y == 1.0 && f[1].y == 1.0 && f[2].y == 1.0;
	if (inner.y == 1.0 && !ones)
		inner = level(1.0 + 1.0 / 1024.0, partitioning);
	uint n = uint(inner.y);
	if (n == 1u) {
		/* Not subdivided: one triangle. */
		uint a = point(corner[0]);
		uint b = point(corner[1]);
		uint c = point(corner[2]);
		triangle(a, b, c);
		return;
	}
	uint first[3];
	uint segments[3];
	for (uint e = 0u; e < 3u; ++e) {
		segments[e] = uint(f[e].y);
		first[e] = points;
		for (uint j = 0u; j < segments[e]; ++j)
			point(mix(corner[e], corner[(e + 1u) % 3u], cut(j, segments[e], f[e].x)));
	}
	/* Ring k: corners d = cut k of the inner level in from each corner
	 * (on the perpendiculars through the first inner cuts), m = n - 2k
	 * equal segments a side, the last ring a centre point (m = 0) or a
	 * triangle (m = 1). */
	Row outer[3];
	for (uint e = 0u; e < 3u; ++e)
		outer[e] = outerRow(first[e], segments[e], first[(e + 1u) % 3u], f[e]);
	for (uint k = 1u; 2u * k <= n; ++k) {
		uint m = n - 2u * k;
		float d = cut(k, n, inner.x);
		vec2 ring[3] = vec2[3](vec2(1.0 - 4.0 * d / 3.0, 2.0 * d / 3.0), vec2(2.0 * d / 3.0, 1.0 - 4.0 * d / 3.0),
		                       vec2(2.0 * d / 3.0, 2.0 * d / 3.0));
		uint base = points;
		if (m == 0u) {
			point(vec2(1.0 / 3.0, 1.0 / 3.0));
		} else {
			for (uint e = 0u; e < 3u; ++e)
				for (uint j = 0u; j < m; ++j)
					point(mix(ring[e], ring[(e + 1u) % 3u], float(j) / float(m)));
		}
		Row rows[3];
		for (uint e = 0u; e < 3u; ++e) {
			rows[e] = Row(int(base + e * m), 1, m, base + ((e + 1u) % 3u) * m, true, k, n, inner.x);
			stitch(outer[e], rows[e]);
			outer[e] = rows[e];
		}
		if (m == 1u)
			triangle(base, base + 1u, base + 2u);
	}
}

void quads(float o0, float o1, float o2, float o3, float i0, float i1)
{
	/* Edges (0,0) -> (1,0) (v = 0, outer 1), (1,0) -> (1,1) (u = 1,
	 * outer 2), (1,1) -> (0,1) (v = 1, outer 3), (0,1) -> (0,0) (u = 0,
	 * outer 0). */
	vec2 corner[4] = vec2[4](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(1.0, 1.0), vec2(0.0, 1.0));
	vec2 f[4] = vec2[4](level(o1, partitioning), level(o2, partitioning), level(o3, partitioning),
	                    level(o0, partitioning));
	vec2 iu = level(i0, partitioning);
	vec2 iv = level(i1, partitioning);
	bool ones = f[0].y == 1.0 && f[1].y == 1.0 && f[2].y == 1.0 && f[3].y == 1.0;
	if (ones && iu.y == 1.0 && iv.y == 1.0) {
		uint a = point(corner[0]);
		uint b = point(corner[1]);
		uint c = point(corner[2]);
		uint d = point(corner[3]);
		triangle(a, b, c);
		triangle(a, c, d);
		return;
	}
	if (iu.y == 1.0)
		iu = level(1.0 + 1.0 / 1024.0, partitioning);
	if (iv.y == 1.0)
		iv = level(1.0 + 1.0 / 1024.0, partitioning);
	uint nu = uint(iu.y);
	uint nv = uint(iv.y);
	uint first[4];
	uint segments[4];
	for (uint e = 0u; e < 4u; ++e) {
		segments[e] = uint(f[e].y);
		first[e] = points;
		for (uint j = 0u; j < segments[e]; ++j)
			point(mix(corner[e], corner[(e + 1u) % 4u], cut(j, segments[e], f[e].x)));
	}
	/* The inner grid: (nu - 1) x (nv - 1) points, row by row. */
	uint grid = points;
	for (uint j = 1u; j < nv; ++j)
		for (uint i = 1u; i < nu; ++i)
			point(vec2(cut(i, nu, iu.x), cut(j, nv, iv.x)));
	int w = int(nu) - 1;
	for (uint j = 1u; j + 1u < nv; ++j)
		for (uint i = 1u; i + 1u < nu; ++i) {
			uint a = grid + (i - 1u) + (j - 1u) * uint(w);
			triangle(a, a + 1u, a + 1u + uint(w));
			triangle(a, a + 1u + uint(w), a + uint(w));
		}
	/* Its border, facing each outer edge in the edge's direction. */
	int last = int(grid) + w * (int(nv) - 2);
	Row rows[4] = Row[4](Row(int(grid), 1, nu - 2u, 0u, false, 1u, nu, iu.x),
	                     Row(int(grid) + w - 1, w, nv - 2u, 0u, false, 1u, nv, iv.x),
	                     Row(last + w - 1, -1, nu - 2u, 0u, false, 1u, nu, iu.x),
	                     Row(last, -w, nv - 2u, 0u, false, 1u, nv, iv.x));
	for (uint e = 0u; e < 4u; ++e)
		stitch(outerRow(first[e], segments[e], first[(e + 1u) % 4u], f[e]), rows[e]);
}

void isolines(float o0, float o1)
{
	/* outer 0 lines at v = j / lines (equal spacing), each of outer 1
	 * segments along u. */
	uint lines = uint(level(o0, 0u).y);
	vec2 f = level(o1, partitioning);
	uint n = uint(f.y);
	for (uint j = 0u; j < lines; ++j) {
		uint base = points;
		for (uint i = 0u; i <= n; ++i)
			point(vec2(cut(i, n, f.x), float(j) / float(lines)));
		if (outputPrimitive == 1u)
			for (uint i = 0u; i < n; ++i) {
				index(base + i);
				index(base + i + 1u);
			}
	}
}

bool discarded(float f)
{
	return !(f > 0.0);
}

void main()
{
	patchIndex = gl_WorkGroupID.x + (gl_WorkGroupID.y << 16u);
	points = 0u;
	written = 0u;
	uint recordAt = patchIndex;
	if (heapRecords != 0u) {
		if (patchIndex >= counts.v.y)
			return;
		recordAt += (counts.heap.x - heapBase) >> 4u;
	}
	uvec4 record = patches.p[recordAt];
	firstPoint = record.z;
	firstIndex = record.w;
	coordsAt = 0u;
	idsAt = 0u;
	indicesAt = 0u;
	if (emit != 0u && heapDomain != 0u) {
		if (draw.words[1] == 0u)
			return;
		uint list = ((draw.words[0] * 4u + 63u) & ~63u) >> 2u;
		coordsAt = (draw.words[2] - heapBase) >> 2u;
		idsAt = coordsAt + list;
		indicesAt = idsAt + list;
	}
	bool made = patchStride == 0u ||
	            (patchIndex % patchStride < drawn.patches && patchIndex / patchStride < drawn.instances);
	uint word = patchIndex * levelWords + (heapLevels != 0u ? (drawn.levels_lo - heapBase) >> 2u : 0u);
	float o0 = 0.0, o1 = 0.0, o2 = 0.0, o3 = 0.0, i0 = 0.0, i1 = 0.0;
	if (made) {
		o0 = levels.w[word];
		o1 = levels.w[word + 1u];
		o2 = levels.w[word + 2u];
		o3 = levels.w[word + 3u];
		i0 = levels.w[word + 4u];
		i1 = levels.w[word + 5u];
	}
	if (!made) {
	} else if (domain == 0u) {
		if (!discarded(o0) && !discarded(o1))
			isolines(o0, o1);
	} else if (domain == 1u) {
		if (!discarded(o0) && !discarded(o1) && !discarded(o2))
			triangles(o0, o1, o2, i0);
	} else if (domain == 2u) {
		if (!discarded(o0) && !discarded(o1) && !discarded(o2) && !discarded(o3))
			quads(o0, o1, o2, o3, i0, i1);
	}
	/* Points mode: every point once. */
	if (outputPrimitive == 0u)
		for (uint v = 0u; v < points; ++v)
			index(v);
	if (emit == 0u)
		patches.p[recordAt] = uvec4(points, written, 0u, 0u);
}
