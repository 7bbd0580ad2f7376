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
 * (the capture's vertex_data) the indices of all layers. With
 * "captureCount" (one list under transform feedback, its place only the
 * GPU's) word 1 of slot 55 gets the indices the tiler job draws, every
 * invocation's "indicesPerInvocation" (0 for no primitive).
 *
 * With "generatedPerPrimitive" (a geometry stage whose output counts the
 * compiler fixed, during a GL_PRIMITIVES_GENERATED query), the query's
 * counter (slot 18) gets the primitives written times that many.
 *
 * With "ownPrimitives" (arrays whose varyings the patch job pads for the
 * command: the jobs were built for one primitive) slot 16 binds the
 * heap's region, in which the patch job placed the command's list at
 * word 4 of slot 30 (a word offset), and the geometry jobs' work groups
 * are laid out again for the primitives written and the command's
 * instances: the x field as wide as they need, the y and z fields moved
 * up past it. `GEOMETRY_GROUPS` then gives the fill, starts and split of
 * a layered stage their F as for any command read on the GPU.
 *
 * With "inPlace" (after tessellation: the domain's 32-bit list, without
 * restart indices, already holds N vertex numbers a primitive in gl_in
 * order) the stage reads that list as it stands: nothing is copied, the
 * primitives are the count / N, the count the domain's index total in
 * word 1 (the final tessellation job's, 0 when it drew nothing).
 *
 * With "geometryHeap" as well (an indirect draw read on the GPU: only the
 * domain's totals bound the primitives), the geometry jobs' memory is
 * placed in the heap (slot 17) here, once the primitives are known: for F
 * = primitives x instances x "stageInvocations", each entry of the output
 * job's varying buffer table (slot 12) whose kind "geometryBufferKinds"
 * names (entries 8 to 39: "geometryBufferKindsMore") gets F x
 * "geometryVertices" elements, the positions and point sizes also the
 * tiler job's pointers (whose vertex count follows), the
 * index list F x "geometryIndices" words (`INDEX_BUFFER_ADDRESS` and the
 * tiler job's index address) and, with "geometryCounted", the counters
 * and starts "geometryCountWords" words an invocation each
 * (`GEOMETRY_COUNTERS`, `GEOMETRY_STARTS`). What does not fit overflows
 * the heap (which fails the batch) and draws nothing. A stage writing
 * gl_Layer (or fixed counts in several layers) draws through
 * "geometryTilers" copies of the tiler job, 256 bytes apart: each gets
 * the pointers, the vertex count and the index list's address, which the
 * starts job (counted) or the split below (fixed counts) then moves to
 * its layer's list. With "geometryFill" the job zeroing such a counted
 * stage's counters (slot 31, run after this one) gets work groups of 256
 * of their words, rows of 65,536 in y. More primitives than the jobs are
 * laid out for ("geometryPrimitives") overflow the heap as well. */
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
uniform uint captureCount;
uniform uint indirectCommand;
uniform uint inPlace;
uniform uint ownPrimitives;
uniform uint geometryHeap;
uniform uint geometryVertices;    /* output vertices of one invocation */
uniform uint geometryIndices;     /* output indices of one invocation */
uniform uint geometryCounted;
uniform uint geometryBufferCount;
uniform uint geometryBufferKinds; /* 4 bits an entry: VARYING_* */
uniform uvec4 geometryBufferKindsMore; /* entries 8 to 39, 8 a word */
uniform uint geometryCountWords;  /* counts (and starts) an invocation, with "geometryCounted" */
uniform uint geometryTilers;      /* the tiler job's copies, with "geometryHeap" */
uniform uint geometryFill;        /* 1: slot 31's job zeroes the counters */
uniform uint geometryPrimitives;  /* the most primitives the geometry jobs are laid out for */

layout(std430, binding = 1) readonly buffer Indices { uint words[]; } indices;
layout(std430, binding = 16) writeonly buffer Primitives { uint words[]; } primitives;
/* {primitives, first vertex, count, vertices per primitive}, then with
 * "ownPrimitives" the list's word offset in slot 16. */
layout(std430, binding = 30) buffer Draw { uint words[8]; } draw;
/* Job headers: the type byte is the low byte of word 4, the dimensions
 * are words 8 (fields) and 9 (their boundaries); the tiler's index count
 * less one is word 13. */
layout(std430, binding = 10) buffer OutputJob { uint words[10]; } outputJob;
layout(std430, binding = 23) buffer CountJob { uint words[10]; } countJob;
layout(std430, binding = 44) buffer TilerJob { uint words[]; } tilerJob;
layout(std430, binding = 59) readonly buffer StreamTable { uint words[]; } table;
layout(std430, binding = 57) buffer CaptureLists { uint words[]; } lists;
layout(std430, binding = 55) buffer CaptureVertexData { uint words[6]; } vertexData;
/* `GEOMETRY_COUNTERS` at words 0 and 1, `GEOMETRY_STARTS` at 2 and 3,
 * `INDEX_BUFFER_ADDRESS` at 4 and 5, `GEOMETRY_GROUPS` at words 16
 * (primitives) and 17 (instances). */
layout(std430, binding = 3) buffer DriverWords { uint words[18]; } driver;
/* The output job's varying buffer table (16 bytes an entry: address and
 * type in words 0 and 1, stride in word 2, size in word 3) and the heap's
 * header. */
layout(std430, binding = 12) buffer GeometryVaryings { uint words[]; } geometryVaryings;
layout(std430, binding = 17) buffer Heap { uint address_lo; uint address_hi; uint size; uint used; } heap;
layout(std430, binding = 18) buffer Query { uint primitives; } query;
/* The job zeroing a layered stage's counters in the heap (dimensions in
 * word 8, their split in word 9). */
layout(std430, binding = 31) buffer FillJob { uint words[10]; } fillJob;

const uint NULL_JOB = 3u;
const uint TILER_WORDS = 64u;

const uint VARYING_NONE = 0u;
const uint VARYING_POSITIONS = 2u;
const uint VARYING_POINTS = 3u;

/* The most entries of the output job's table placed in the heap. */
const uint HEAP_BUFFERS = 40u;

/* Entry e's kind: 8 in "geometryBufferKinds", the rest 8 a word on. */
uint geometry_kind(uint e)
{
	uint word = e < 8u ? geometryBufferKinds : geometryBufferKindsMore[(e - 8u) >> 3u];
	return (word >> (4u * (e & 7u))) & 15u;
}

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
uint listAt;

void put(uint n, uint a, uint b, uint c, uint d, uint e, uint f)
{
	uint at = listAt + written * n;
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

/* Bits a count of n needs (0 for one). */
uint bits_of(uint n)
{
	return n <= 1u ? 0u : uint(findMSB(n - 1u)) + 1u;
}

/* Word 8 of a geometry job laid out for `groups` x `rows` work groups of
 * its invocations, and its split word 9: the x field where it was built
 * (past the invocations), y and z after it. The patch job bounds the
 * command's invocations so that every field fits in 32 bits. */
uvec2 laid_out(uvec2 words, uint groups, uint rows)
{
	uint x = (words.y >> 10u) & 63u;
	uint y = x + bits_of(groups), z = y + bits_of(rows);
	uint local = x == 0u ? 0u : words.x & ((1u << x) - 1u);
	uint tall = rows <= 1u ? 0u : (rows - 1u) << y;
	return uvec2(local | ((groups - 1u) << x) | tall, (words.y & ~(63u << 16u | 63u << 22u)) | y << 16u | z << 22u);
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

/* a x b into *product; false when it passes 2^32. */
bool mul_checked(uint a, uint b, out uint product)
{
	uint high;
	umulExtended(a, b, high, product);
	return high == 0u;
}

/* `bytes` rounded up to 64 added to *total; false when it passes 2^32. */
bool add_block(uint bytes, inout uint total)
{
	uint carry, rounded = uaddCarry(bytes, 63u, carry);
	if (carry != 0u)
		return false;
	total = uaddCarry(total, rounded & ~63u, carry);
	return carry == 0u;
}

/* Claims `total` bytes of the heap: their address in lo, hi. False when
 * they do not fit what is left, after making the heap's used word pass
 * its size (an overflowed heap fails the batch). */
bool claim(uint total, out uint lo, out uint hi)
{
	lo = 0u;
	hi = 0u;
	uint size = heap.size;
	for (uint tries = 0u; tries < 4096u && total <= size; ++tries) {
		uint used = atomicAdd(heap.used, 0u);
		if (used > size || total > size - used)
			break;
		if (atomicCompSwap(heap.used, used, used + total) == used) {
			uint carry;
			lo = uaddCarry(heap.address_lo, used, carry);
			hi = heap.address_hi + carry;
			return true;
		}
	}
	atomicMax(heap.used, size + 1u);
	return false;
}

/* The address lo, hi advanced by `bytes` rounded up to 64. */
void advance(inout uint lo, inout uint hi, uint bytes)
{
	uint carry;
	lo = uaddCarry(lo, (bytes + 63u) & ~63u, carry);
	hi += carry;
}

/* The work groups a row of a job over records holds: a job over more
 * records takes rows of this many (the work-group count of a dimension
 * stays within what the API allows), and its group (x, y) stands for
 * record x + y x 65,536. */
const uint RECORD_ROW = 65536u;

/* Word 8 of a job over `n` records (n > 0), a work group of one
 * invocation each, and its split word 9: x the records of a row, y the
 * rows, the z field (a count of one) where y ends. */
uvec2 groups_of(uvec2 words, uint n)
{
	uint x = (words.y >> 10u) & 63u;
	uint wide = min(n, RECORD_ROW), rows = (n - 1u) / RECORD_ROW + 1u;
	uint y = x + bits_of(wide), z = y + bits_of(rows);
	uint sizes = x == 0u ? 0u : words.x & ((1u << x) - 1u);
	uint tall = rows == 1u ? 0u : (rows - 1u) << y;
	return uvec2(sizes | ((wide - 1u) << x) | tall, (words.y & ~(63u << 16u | 63u << 22u)) | y << 16u | z << 22u);
}

/* The geometry jobs' memory for the invocations of `primitives` (see the
 * head). False when the heap cannot hold it. */
bool place_geometry(uint primitives)
{
	uint F, vertices, indices, indexBytes, countBytes = 0u, total = 0u;
	bool fits = primitives <= geometryPrimitives && mul_checked(primitives, driver.words[17], F) && mul_checked(F, stageInvocations, F) &&
	            F != 0u && mul_checked(F, geometryVertices, vertices) && vertices != 0u &&
	            mul_checked(F, geometryIndices, indices) && mul_checked(indices, 4u, indexBytes) &&
	            add_block(indexBytes, total) &&
	            (geometryCounted == 0u ||
	             (mul_checked(F, geometryCountWords, countBytes) && mul_checked(countBytes, 4u, countBytes) &&
	              add_block(countBytes, total) && add_block(countBytes, total)));
	uint sizes[HEAP_BUFFERS];
	for (uint e = 0u; e < HEAP_BUFFERS; ++e)
		sizes[e] = 0u;
	for (uint e = 0u; e < geometryBufferCount && fits; ++e) {
		if (geometry_kind(e) == VARYING_NONE)
			continue;
		fits = mul_checked(geometryVaryings.words[4u * e + 2u], vertices, sizes[e]) && add_block(sizes[e], total);
		sizes[e] = (sizes[e] + 63u) & ~63u;
	}
	uint lo, hi;
	if (!fits) {
		atomicMax(heap.used, heap.size + 1u);
		return false;
	}
	if (!claim(total, lo, hi))
		return false;
	/* The index list, then the counters and starts, then the varyings. */
	driver.words[4] = lo;
	driver.words[5] = hi;
	for (uint t = 0u; t < geometryTilers; ++t) {
		tilerJob.words[TILER_WORDS * t + 14u] = lo;
		tilerJob.words[TILER_WORDS * t + 15u] = hi;
	}
	advance(lo, hi, indexBytes);
	if (geometryCounted != 0u) {
		driver.words[0] = lo;
		driver.words[1] = hi;
		advance(lo, hi, countBytes);
		driver.words[2] = lo;
		driver.words[3] = hi;
		advance(lo, hi, countBytes);
	}
	for (uint e = 0u; e < geometryBufferCount; ++e) {
		uint kind = geometry_kind(e);
		if (kind == VARYING_NONE)
			continue;
		geometryVaryings.words[4u * e] = (lo & ~63u) | 1u;
		geometryVaryings.words[4u * e + 1u] =
			(geometryVaryings.words[4u * e + 1u] & 0xFF000000u) | (hi & 0x00FFFFFFu);
		geometryVaryings.words[4u * e + 3u] = sizes[e];
		for (uint t = 0u; t < geometryTilers; ++t) {
			if (kind == VARYING_POSITIONS) {
				tilerJob.words[TILER_WORDS * t + 36u] = lo;
				tilerJob.words[TILER_WORDS * t + 37u] = hi;
			} else if (kind == VARYING_POINTS) {
				tilerJob.words[TILER_WORDS * t + 16u] = lo;
				tilerJob.words[TILER_WORDS * t + 17u] = hi;
			}
		}
		advance(lo, hi, sizes[e]);
	}
	/* The tiler draws indices of every vertex written. */
	for (uint t = 0u; t < geometryTilers; ++t)
		tilerJob.words[TILER_WORDS * t + 8u] = vertices - 1u;
	if (geometryFill != 0u) {
		/* countBytes / 4 words, 256 a work group. */
		uint groups = (countBytes >> 2u) / 256u + ((countBytes & 1023u) != 0u ? 1u : 0u);
		uvec2 fill = groups_of(uvec2(fillJob.words[8], fillJob.words[9]), groups);
		fillJob.words[8] = fill.x;
		fillJob.words[9] = fill.y;
	}
	return true;
}

void patch_jobs()
{
	if (fixedLayers != 0u)
		split_layers(written * driver.words[17] * stageInvocations);
	/* None too: the starts job then walks no invocation. */
	driver.words[16] = written;
	if (captureCount != 0u)
		vertexData.words[1] = written * driver.words[17] * stageInvocations * indicesPerInvocation;
	if (written == 0u) {
		outputJob.words[4] = (outputJob.words[4] & ~255u) | NULL_JOB;
		if (tilerLayers == 0u)
			make_null(0u);
		if (hasCountJob != 0u)
			countJob.words[4] = (countJob.words[4] & ~255u) | NULL_JOB;
		if (geometryFill != 0u)
			fillJob.words[4] = (fillJob.words[4] & ~255u) | NULL_JOB;
		return;
	}
	if (ownPrimitives != 0u) {
		uint rows = driver.words[17];
		uvec2 w = laid_out(uvec2(outputJob.words[8], outputJob.words[9]), written, rows);
		outputJob.words[8] = w.x;
		outputJob.words[9] = w.y;
		if (hasCountJob != 0u) {
			w = laid_out(uvec2(countJob.words[8], countJob.words[9]), written, rows);
			countJob.words[8] = w.x;
			countJob.words[9] = w.y;
		}
	} else {
		outputJob.words[8] = with_groups(outputJob.words[8], outputJob.words[9], written);
		if (hasCountJob != 0u)
			countJob.words[8] = with_groups(countJob.words[8], countJob.words[9], written);
	}
	if (indirectCommand != 0u && ownPrimitives == 0u) {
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
	listAt = ownPrimitives != 0u ? draw.words[4] : 0u;
	if (inPlace != 0u) {
		written = n / N;
		/* Nothing drawn when the heap cannot hold the jobs' memory. */
		if (geometryHeap != 0u && written != 0u && !place_geometry(written))
			written = 0u;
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
