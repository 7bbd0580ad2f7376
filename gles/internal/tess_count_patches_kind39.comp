#version 310 es
/* Third counting job: work group h gives each of the patches h x 64 ..
 * h x 64 + 63 its first vertex and first index (the exclusive sums of the
 * counts before it), from its group's start (slot 20, 0 for a draw of one
 * group, which runs this job alone). The last group writes the draw's
 * vertex and index totals into words 0 and 1 of slot 30.
 *
 * With "heapDomain" 1 the domain's lists are not the CPU's: the last
 * group places them here, sized for the totals, in the batch's varying
 * heap (slot 16: {address, size, used}, the used word advanced
 * atomically), one block of the points' coordinates, their patches (each
 * 4 bytes a point, rounded up to 64 bytes) and the indices (4 bytes
 * each), and writes the block's address into words 2 and 3 of slot 30
 * for the domain job's emitting run and the final job. Lists that do not
 * fit what is left of the heap leave the used word past the size (the
 * batch completes with an error) and an index total of 0, so that
 * nothing is written to them or drawn. */
layout(local_size_x = 1) in;

uniform uint heapDomain;

layout(std430, binding = 17) readonly buffer Counts { uvec4 v; } counts;
layout(std430, binding = 28) buffer Patches { uvec4 p[]; } patches;
layout(std430, binding = 20) readonly buffer Groups { uvec4 s[]; } groups;
layout(std430, binding = 30) buffer Draw { uint words[4]; } draw;
layout(std430, binding = 16) buffer Heap { uint address_lo; uint address_hi; uint size; uint used; } heap;

void overflow()
{
	atomicMax(heap.used, heap.size + 1u);
	draw.words[1] = 0u;
}

/* `n` 4-byte words rounded up to 64 bytes added to *total; false when it
 * passes `size`. */
bool add_list(uint n, uint size, inout uint total)
{
	if (size < 64u || n > ((size - 63u) >> 2u))
		return false;
	uint bytes = (n * 4u + 63u) & ~63u;
	if (bytes > size - total)
		return false;
	total += bytes;
	return true;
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
	if (!add_list(points, size, total) || !add_list(points, size, total) || !add_list(count, size, total)) {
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
	draw.words[2] = uaddCarry(heap.address_lo, at, carry);
	draw.words[3] = heap.address_hi + carry;
}

void main()
{
	uint h = gl_WorkGroupID.x;
	uvec2 next = counts.v.z > 1u ? groups.s[h].xy : uvec2(0u);
	uint end = min(h * 64u + 64u, counts.v.y);
	for (uint i = h * 64u; i < end; ++i) {
		uvec4 p = patches.p[i];
		patches.p[i] = uvec4(p.xy, next);
		next += p.xy;
	}
	if (end == counts.v.y) {
		draw.words[0] = next.x;
		draw.words[1] = next.y;
		if (heapDomain != 0u)
			place_lists(next.x, next.y);
	}
}
