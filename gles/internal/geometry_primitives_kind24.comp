#version 310 es
/* Assembles the input primitives of a geometry stage: for every primitive
 * the draw's vertices (or indices) make, the vertex numbers the geometry
 * invocation of that primitive reads, in the order of its gl_in array.
 * Primitive q owns the words q x N .. q x N + N - 1 of the output, N the
 * vertices of one input primitive (1 points; 2 lines, strips and loops; 3
 * triangles, strips and fans; 4 lines with adjacency; 6 triangles with
 * adjacency). A restart index ends a strip, loop or fan and drops the
 * unfinished primitive of a list. The primitive count and N go to words 0
 * and 3 of slot 30; words 1 and 2 hold the first vertex and the count
 * (with "indirectCommand" word 1 is the first index with indices).
 *
 * With "patchJobs" set (restart indices make fewer primitives than the
 * CPU sized the draw for), the draw's geometry jobs follow the primitives
 * written: their work-group counts x (the output job at slot 10, the
 * count job at slot 23 with "hasCountJob") and the `GEOMETRY_GROUPS` width
 * in the driver words (slot 3) become the primitives, so that no
 * invocation reads a primitive that was not written; with
 * "indicesPerInvocation" the tiler job (slot 44) draws the indices of
 * those invocations alone. No primitive makes all of them null jobs.
 * With "indirectCommand" (an indirect draw read on the GPU, whose patch
 * job wrote the command's first and count here and its instances into
 * `GEOMETRY_GROUPS`.y) the jobs' work-group counts y become those
 * instances too, and the generated primitives count every instance.
 *
 * With "fixedLayers" (fixed counts in that many layers, each layer's
 * indices of every invocation after those of the layers before it; slot
 * 59 the stream table, word 4 + l the indices of one invocation in layer
 * l), F = primitives x instances x "stageInvocations": with "tilerLayers"
 * L, slot 44 holds L tiler jobs 256 bytes apart and job l draws layer l's
 * run (a null job when it is empty); with "captureLists", slot 57 gets
 * one record {first index, indices, 0} per layer and word 1 of slot 55
 * (the capture's vertex_data) the indices of all layers.
 *
 * With "generatedPerPrimitive" (a geometry stage whose output counts the
 * compiler fixed, during a GL_PRIMITIVES_GENERATED query), the query's
 * counter (slot 18) gets the primitives written times that many.
 *
 * With "inPlace" (after tessellation: the domain's 32-bit list, without
 * restart indices, already holds N vertex numbers a primitive in gl_in
 * order) the stage reads that list as it stands: nothing is copied, the
 * primitives are the count / N, the count the domain's index total in
 * word 1 (the final tessellation job's, 0 when it drew nothing). */
layout(local_size_x = 1) in;

uniform uint inputPrimitiveType; /* internal primitive code of the draw */
uniform uint restartIndex;       /* 0: no restart */
uniform uint ignoreAdjVertices;  /* adjacency modes give their plain primitives */
uniform uint synthesize_index_buffer;
uniform uint inputIndexSize;     /* 1, 2 or 4 bytes */
uniform uint inputIndicesOffset; /* bytes from the start of the block */
uniform uint patchJobs;
uniform uint hasCountJob;
uniform uint stageInvocations;     /* the geometry stage's invocations per primitive */
uniform uint indicesPerInvocation; /* 0: the starts job sets the tiler's count */
uniform uint generatedPerPrimitive; /* output primitives of one input primitive's invocations */
uniform uint fixedLayers;
uniform uint tilerLayers;
uniform uint captureLists;
uniform uint indirectCommand;
uniform uint inPlace;

layout(std430, binding = 1) readonly buffer Indices { uint words[]; } indices;
layout(std430, binding = 16) writeonly buffer Primitives { uint words[]; } primitives;
/* {primitives, first vertex, count, vertices per primitive}. */
layout(std430, binding = 30) buffer Draw { uint words[4]; } draw;
/* Job headers: the type byte is the low byte of word 4, the dimensions
 * are words 8 (fields) and 9 (their boundaries); the tiler's index count
 * less one is word 13. */
layout(std430, binding = 10) buffer OutputJob { uint words[10]; } outputJob;
layout(std430, binding = 23) buffer CountJob { uint words[10]; } countJob;
layout(std430, binding = 44) buffer TilerJob { uint words[]; } tilerJob;
layout(std430, binding = 59) readonly buffer StreamTable { uint words[]; } table;
layout(std430, binding = 57) buffer CaptureLists { uint words[]; } lists;
layout(std430, binding = 55) buffer CaptureVertexData { uint words[6]; } vertexData;
/* `GEOMETRY_GROUPS`: words 16 (primitives) and 17 (instances). */
layout(std430, binding = 3) buffer DriverWords { uint words[18]; } driver;
layout(std430, binding = 18) buffer Query { uint primitives; } query;

const uint NULL_JOB = 3u;
const uint TILER_WORDS = 64u;

uint index_at(uint i)
{
	uint at = inputIndicesOffset + i * inputIndexSize;
	uint word = indices.words[at >> 2u];
	if (inputIndexSize == 4u)
		return word;
	uint shift = (at & 3u) * 8u;
	return inputIndexSize == 2u ? (word >> shift) & 65535u : (word >> shift) & 255u;
}

/* The first index an indirect command names (word 1 holds the index
 * total of the counting jobs after tessellation). */
uint first_index()
{
	return indirectCommand != 0u ? draw.words[1] : 0u;
}

uint value_at(uint i)
{
	return synthesize_index_buffer != 0u ? draw.words[1] + i : index_at(first_index() + i);
}

uint per_primitive(uint mode)
{
	if (mode == 1u)
		return 1u;
	if (mode == 3u || mode == 5u)
		return ignoreAdjVertices != 0u ? 2u : 4u;
	if (mode == 9u || mode == 11u)
		return ignoreAdjVertices != 0u ? 3u : 6u;
	if (mode >= 8u)
		return 3u;
	return 2u;
}

uint written;

void put(uint n, uint a, uint b, uint c, uint d, uint e, uint f)
{
	uint at = written * n;
	primitives.words[at] = value_at(a);
	if (n > 1u)
		primitives.words[at + 1u] = value_at(b);
	if (n > 2u)
		primitives.words[at + 2u] = value_at(c);
	if (n > 3u)
		primitives.words[at + 3u] = value_at(d);
	if (n > 4u) {
		primitives.words[at + 4u] = value_at(e);
		primitives.words[at + 5u] = value_at(f);
	}
	written += 1u;
}

/* The primitives of the run of n input positions at s. */
void assemble_run(uint mode, uint N, uint s, uint n)
{
	if (mode == 1u) {
		for (uint i = 0u; i < n; ++i)
			put(1u, s + i, 0u, 0u, 0u, 0u, 0u);
	} else if (mode == 2u) {
		for (uint i = 0u; i + 2u <= n; i += 2u)
			put(2u, s + i, s + i + 1u, 0u, 0u, 0u, 0u);
	} else if (mode == 4u || mode == 6u) {
		for (uint i = 0u; i + 1u < n; ++i)
			put(2u, s + i, s + i + 1u, 0u, 0u, 0u, 0u);
		if (mode == 6u && n > 1u)
			put(2u, s + n - 1u, s, 0u, 0u, 0u, 0u);
	} else if (mode == 3u) {
		for (uint i = 0u; i + 4u <= n; i += 4u) {
			if (N == 2u)
				put(2u, s + i + 1u, s + i + 2u, 0u, 0u, 0u, 0u);
			else
				put(4u, s + i, s + i + 1u, s + i + 2u, s + i + 3u, 0u, 0u);
		}
	} else if (mode == 5u) {
		for (uint i = 0u; i + 3u < n; ++i) {
			if (N == 2u)
				put(2u, s + i + 1u, s + i + 2u, 0u, 0u, 0u, 0u);
			else
				put(4u, s + i, s + i + 1u, s + i + 2u, s + i + 3u, 0u, 0u);
		}
	} else if (mode == 8u) {
		for (uint i = 0u; i + 3u <= n; i += 3u)
			put(3u, s + i, s + i + 1u, s + i + 2u, 0u, 0u, 0u);
	} else if (mode == 10u) {
		/* Odd triangles swap their first two vertices to keep the
		 * strip's winding. */
		for (uint i = 0u; i + 2u < n; ++i) {
			uint odd = i & 1u;
			put(3u, s + i + odd, s + i + 1u - odd, s + i + 2u, 0u, 0u, 0u);
		}
	} else if (mode == 12u) {
		for (uint i = 1u; i + 1u < n; ++i)
			put(3u, s, s + i, s + i + 1u, 0u, 0u, 0u);
	} else if (mode == 9u) {
		for (uint i = 0u; i + 6u <= n; i += 6u) {
			if (N == 3u)
				put(3u, s + i, s + i + 2u, s + i + 4u, 0u, 0u, 0u);
			else
				put(6u, s + i, s + i + 1u, s + i + 2u, s + i + 3u, s + i + 4u, s + i + 5u);
		}
	} else if (mode == 11u && n >= 6u) {
		/* Triangle i of t: vertices 2i, 2i + 2, 2i + 4 (the first two
		 * swapped when i is odd), each edge's adjacent vertex beside it;
		 * the first and the last triangle take theirs from the strip's
		 * ends. Vertex numbers below are relative to s. */
		uint t = (n - 4u) / 2u;
		for (uint i = 0u; i < t; ++i) {
			uint odd = i & 1u;
			uint v0 = 2u * i + 2u * odd, v1 = 2u * i + 2u - 2u * odd, v2 = 2u * i + 4u;
			uint a01 = i == 0u ? 1u : 2u * i - 2u;
			uint a12, a20;
			if (i + 1u == t) {
				a12 = odd != 0u ? 2u * i + 3u : 2u * i + 5u;
				a20 = odd != 0u ? 2u * i + 5u : 2u * i + 3u;
			} else {
				a12 = odd != 0u ? 2u * i + 3u : 2u * i + 6u;
				a20 = odd != 0u ? 2u * i + 6u : 2u * i + 3u;
			}
			if (i == 0u) {
				a12 = t == 1u ? 5u : 6u;
				a20 = 3u;
			}
			if (N == 3u)
				put(3u, s + v0, s + v1, s + v2, 0u, 0u, 0u);
			else
				put(6u, s + v0, s + a01, s + v1, s + a12, s + v2, s + a20);
		}
	}
}

/* The dimension word `dims` with its work-group count x set to `groups`
 * (at most the count it was built for, so the field boundaries stay). */
uint with_groups(uint dims, uint split, uint groups)
{
	uint s3 = (split >> 10u) & 63u, s4 = (split >> 16u) & 63u;
	if (s4 <= s3 || s3 >= 32u)
		return dims;
	uint width = s4 - s3;
	uint mask = (width >= 32u ? ~0u : (1u << width) - 1u) << s3;
	return (dims & ~mask) | (((groups - 1u) << s3) & mask);
}

/* The dimension word `dims` with its work-group count y set to `rows`
 * (at most the count it was built for). */
uint with_rows(uint dims, uint split, uint rows)
{
	uint s4 = (split >> 16u) & 63u, s5 = (split >> 22u) & 63u;
	if (s5 <= s4 || s4 >= 32u)
		return dims;
	uint width = s5 - s4;
	uint mask = (width >= 32u ? ~0u : (1u << width) - 1u) << s4;
	return (dims & ~mask) | (((rows - 1u) << s4) & mask);
}

void make_null(uint at)
{
	tilerJob.words[at + 4u] = (tilerJob.words[at + 4u] & ~255u) | NULL_JOB;
}

/* Fixed counts in layers: tiler job l draws layer l's run, the capture's
 * records name every run. */
void split_layers(uint F)
{
	uint before = 0u;
	for (uint l = 0u; l < tilerLayers; ++l) {
		uint at = l * TILER_WORDS;
		uint here = l < fixedLayers ? table.words[4u + l] : 0u;
		if (F == 0u || here == 0u) {
			make_null(at);
		} else {
			uint base = tilerJob.words[at + 14u];
			uint low = base + 4u * F * before;
			tilerJob.words[at + 14u] = low;
			if (low < base)
				tilerJob.words[at + 15u] = tilerJob.words[at + 15u] + 1u;
			tilerJob.words[at + 13u] = F * here - 1u;
		}
		before += here;
	}
	before = 0u;
	for (uint l = 0u; l < captureLists; ++l) {
		uint here = table.words[4u + l];
		lists.words[3u * l] = F * before;
		lists.words[3u * l + 1u] = F * here;
		lists.words[3u * l + 2u] = 0u;
		before += here;
	}
	if (captureLists != 0u)
		vertexData.words[1] = F * before;
}

void patch_jobs()
{
	if (fixedLayers != 0u)
		split_layers(written * driver.words[17] * stageInvocations);
	/* None too: the starts job then walks no invocation. */
	driver.words[16] = written;
	if (written == 0u) {
		outputJob.words[4] = (outputJob.words[4] & ~255u) | NULL_JOB;
		if (tilerLayers == 0u)
			make_null(0u);
		if (hasCountJob != 0u)
			countJob.words[4] = (countJob.words[4] & ~255u) | NULL_JOB;
		return;
	}
	outputJob.words[8] = with_groups(outputJob.words[8], outputJob.words[9], written);
	if (hasCountJob != 0u)
		countJob.words[8] = with_groups(countJob.words[8], countJob.words[9], written);
	if (indirectCommand != 0u) {
		uint rows = driver.words[17];
		outputJob.words[8] = with_rows(outputJob.words[8], outputJob.words[9], rows);
		if (hasCountJob != 0u)
			countJob.words[8] = with_rows(countJob.words[8], countJob.words[9], rows);
	}
	if (indicesPerInvocation != 0u && tilerLayers == 0u)
		tilerJob.words[13] = written * driver.words[17] * stageInvocations * indicesPerInvocation - 1u;
}

void main()
{
	uint mode = inputPrimitiveType;
	uint N = per_primitive(mode);
	uint n = inPlace != 0u ? draw.words[1] : draw.words[2];
	uint start = 0u;
	written = 0u;
	if (inPlace != 0u) {
		written = n / N;
	} else {
		if (synthesize_index_buffer == 0u && restartIndex != 0u) {
			for (uint i = 0u; i < n; ++i) {
				if (index_at(first_index() + i) == restartIndex) {
					assemble_run(mode, N, start, i - start);
					start = i + 1u;
				}
			}
		}
		assemble_run(mode, N, start, n - start);
	}
	draw.words[0] = written;
	draw.words[3] = N;
	if (patchJobs != 0u)
		patch_jobs();
	if (generatedPerPrimitive != 0u)
		atomicAdd(query.primitives, written * generatedPerPrimitive * (indirectCommand != 0u ? driver.words[17] : 1u));
}
