#version 310 es
/* Third counting job: work group h (group x + 65,536 y) gives each of
 * the patches h x 64 .. h x 64 + 63 its first vertex and first index
 * (the exclusive sums of the counts before it), from its group's start
 * (slot 20, 0 for a draw of one group, which runs this job alone). The
 * last group writes the draw's vertex and index totals into words 0 and
 * 1 of slot 30.
 *
 * With "heapDomain" 1 the domain's lists are not the CPU's: the last
 * group places them here, sized for the totals, in the batch's varying
 * heap (slot 16: {address, size, used}, the used word advanced
 * atomically), one block of the points' coordinates, their patches (each
 * 4 bytes a point, rounded up to 64 bytes) and the indices (4 bytes
 * each), and writes the block's address into words 2 and 3 of slot 30
 * for the domain job's emitting run and the final job. The block then
 * holds the evaluation stage's outputs, one element a point: each entry
 * of its job's varying buffer table (slot 12; 16 bytes an entry: address
 * and type in words 0 and 1, stride in word 2, size in word 3) that
 * "outputBufferKinds" names (4 bits an entry, as the patch job's kinds;
 * entries 8 to 39 in "outputBufferKindsMore")
 * gets its memory, the positions also the evaluation job's pointer (slot
 * 10, words 20 and 21) and the tiler job's (slot 44, words 36 and 37),
 * the point sizes the tiler job's (words 16 and 17), and the tiler job's
 * vertex count (word 8) becomes the points. Lists that do not fit what
 * is left of the heap leave the used word past the size (the batch
 * completes with an error) and an index total of 0, so that nothing is
 * written to them or drawn.
 *
 * With "geometryOutput" 1 a geometry stage reads the evaluation stage's
 * outputs and draws through its own tiler job, so no tiler job is written
 * here (slot 44 is not one). The block then also holds the evaluation
 * job's window positions (16 bytes a point, after the indices; its words
 * 20 and 21), and two entries of slot 12 name lists of the block instead
 * of memory of their own: the geometry stage's input primitives (kind 5:
 * the domain's indices, 4 bytes each) and the points' patch numbers
 * (kind 6).
 *
 * With "heapRecords" 1 the records and the sums lie in the heap, where
 * the indirect draw's patch job placed them (as the first job has it). */
layout(local_size_x = 1) in;

uniform uint heapRecords;
uniform uint heapBase;

uniform uint heapDomain;
uniform uint geometryOutput;
uniform uint outputBufferCount;
uniform uint outputBufferKinds;
uniform uvec4 outputBufferKindsMore; /* entries 8 to 39, 8 a word */

layout(std430, binding = 17) readonly buffer Counts { uvec4 v; uvec4 heap; } counts;
layout(std430, binding = 28) buffer Patches { uvec4 p[]; } patches;
layout(std430, binding = 20) buffer Groups { uvec4 s[]; } groups;
layout(std430, binding = 30) buffer Draw { uint words[4]; } draw;
layout(std430, binding = 16) buffer Heap { uint address_lo; uint address_hi; uint size; uint used; } heap;
layout(std430, binding = 12) buffer Outputs { uint words[]; } outputs;
layout(std430, binding = 10) buffer EvaluationJob { uint words[]; } evaluationJob;
layout(std430, binding = 44) buffer TilerJob { uint words[]; } tilerJob;

const uint OUTPUT_NONE = 0u;
const uint OUTPUT_POSITIONS = 2u;
const uint OUTPUT_POINT_SIZES = 3u;
const uint OUTPUT_DOMAIN_INDICES = 5u;
const uint OUTPUT_PATCH_IDS = 6u;

void overflow()
{
	atomicMax(heap.used, heap.size + 1u);
	draw.words[1] = 0u;
}

/* `n` elements of `stride` bytes rounded up to 64 bytes added to *total;
 * false when it passes `size`. */
bool add_elements(uint n, uint stride, uint size, inout uint total)
{
	uint high, bytes;
	umulExtended(n, stride, high, bytes);
	if (high != 0u || size < 64u || bytes > size - 63u)
		return false;
	bytes = (bytes + 63u) & ~63u;
	if (bytes > size - total)
		return false;
	total += bytes;
	return true;
}

bool add_list(uint n, uint size, inout uint total)
{
	return add_elements(n, 4u, size, total);
}

uint output_kind(uint e)
{
	uint word = e < 8u ? outputBufferKinds : outputBufferKindsMore[(e - 8u) >> 3u];
	return (word >> (4u * (e & 7u))) & 15u;
}

/* Entry e of slot 12 at lo, hi (64-byte aligned), `bytes` bytes; the
 * type bits and top byte stay as built. */
void put_entry(uint e, uint lo, uint hi, uint bytes)
{
	outputs.words[4u * e] = (lo & ~63u) | (outputs.words[4u * e] & 63u);
	outputs.words[4u * e + 1u] = (outputs.words[4u * e + 1u] & 0xFF000000u) | (hi & 0x00FFFFFFu);
	outputs.words[4u * e + 3u] = bytes;
}

/* Whether an entry of this kind gets memory of its own in the block. */
bool placed_apart(uint kind)
{
	return kind != OUTPUT_NONE && kind != OUTPUT_DOMAIN_INDICES && kind != OUTPUT_PATCH_IDS;
}

/* The evaluation stage's outputs of `points` points from lo, hi on, the
 * block's lists of `count` indices from at, atHi. */
void place_outputs(uint points, uint count, uint lo, uint hi, uint at, uint atHi)
{
	uint carry;
	uint lists = (points * 4u + 63u) & ~63u;
	if (geometryOutput != 0u) {
		evaluationJob.words[20] = lo;
		evaluationJob.words[21] = hi;
		lo = uaddCarry(lo, (points * 16u + 63u) & ~63u, carry);
		hi += carry;
	}
	for (uint e = 0u; e < outputBufferCount; ++e) {
		uint kind = output_kind(e);
		if (kind == OUTPUT_DOMAIN_INDICES) {
			uint l = uaddCarry(at, 2u * lists, carry);
			put_entry(e, l, atHi + carry, count * 4u);
			continue;
		}
		if (kind == OUTPUT_PATCH_IDS) {
			uint l = uaddCarry(at, lists, carry);
			put_entry(e, l, atHi + carry, points * 4u);
			continue;
		}
		if (!placed_apart(kind))
			continue;
		uint bytes = points * outputs.words[4u * e + 2u];
		put_entry(e, lo, hi, bytes);
		if (kind == OUTPUT_POSITIONS) {
			evaluationJob.words[20] = lo;
			evaluationJob.words[21] = hi;
			if (geometryOutput == 0u) {
				tilerJob.words[36] = lo;
				tilerJob.words[37] = hi;
			}
		} else if (kind == OUTPUT_POINT_SIZES && geometryOutput == 0u) {
			tilerJob.words[16] = lo;
			tilerJob.words[17] = hi;
		}
		lo = uaddCarry(lo, (bytes + 63u) & ~63u, carry);
		hi += carry;
	}
	if (outputBufferCount != 0u && geometryOutput == 0u)
		tilerJob.words[8] = points - 1u;
}

/* The lists of `points` points and `count` indices from the heap. */
void place_lists(uint points, uint count)
{
	draw.words[2] = 0u;
	draw.words[3] = 0u;
	if (count == 0u)
		return;
	uint size = heap.size;
	uint total = 0u;
	bool fits = add_list(points, size, total) && add_list(points, size, total) && add_list(count, size, total);
	uint lists = total;
	if (geometryOutput != 0u)
		fits = fits && add_elements(points, 16u, size, total);
	for (uint e = 0u; e < outputBufferCount && fits; ++e)
		fits = !placed_apart(output_kind(e)) || add_elements(points, outputs.words[4u * e + 2u], size, total);
	if (!fits) {
		overflow();
		return;
	}
	uint at = 0u;
	bool placed = false;
	for (uint tries = 0u; tries < 4096u && !placed; ++tries) {
		uint used = atomicAdd(heap.used, 0u);
		if (used > size || total > size - used) {
			overflow();
			return;
		}
		placed = atomicCompSwap(heap.used, used, used + total) == used;
		at = used;
	}
	if (!placed) {
		overflow();
		return;
	}
	uint carry;
	uint lo = uaddCarry(heap.address_lo, at, carry);
	uint hi = heap.address_hi + carry;
	draw.words[2] = lo;
	draw.words[3] = hi;
	uint outputsLo = uaddCarry(lo, lists, carry);
	place_outputs(points, count, outputsLo, hi + carry, lo, hi);
}

void main()
{
	uint h = gl_WorkGroupID.x + (gl_WorkGroupID.y << 16u);
	if (h > 0u && h * 64u >= counts.v.y)
		return;
	uint records = heapRecords != 0u ? (counts.heap.x - heapBase) >> 4u : 0u;
	uint starts = heapRecords != 0u ? (counts.heap.y - heapBase) >> 4u : 0u;
	uvec2 next = counts.v.z > 1u ? groups.s[starts + h].xy : uvec2(0u);
	uint end = min(h * 64u + 64u, counts.v.y);
	for (uint i = h * 64u; i < end; ++i) {
		uvec4 p = patches.p[records + i];
		patches.p[records + i] = uvec4(p.xy, next);
		next += p.xy;
	}
	if (end == counts.v.y) {
		draw.words[0] = next.x;
		draw.words[1] = next.y;
		if (heapDomain != 0u)
			place_lists(next.x, next.y);
	}
}
