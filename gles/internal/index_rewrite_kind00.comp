#version 310 es
/* Rewrites a draw's indices (or, for a draw without indices, makes them)
 * into 32-bit indices of the list the tiler draws: lines for lines and
 * line strips with adjacency, triangles for triangles and triangle strips
 * with adjacency (strip winding kept), the adjacency vertices dropped.
 * Input position i owns output positions 2i and 2i + 1, so the rewritten
 * list has twice the command's count: a run between restart indices
 * writes its primitives first and restart indices for the rest of its
 * positions, and a restart index becomes two. The rewritten command
 * {2 x count, instances, 0, base vertex, 0} goes to slot 4.
 *
 * A command the GPU wrote ("commandCapacity" the indices, or without
 * indices the vertices, the output was sized for) starts at its first
 * index (or vertex) and keeps its base vertex; one past the capacity is
 * rewritten as the empty command {0, 0, 0, 0, 0}, which draws nothing.
 *
 * With "heapList" the list is not the one slot 16 was sized for (the
 * capacity's) but placed here in the batch's varying heap for the
 * command's own count (header {address, size, used} at slot 17, slot 16
 * then the heap's whole region, "heapBase" its address's low word): the
 * rewritten command's first index is the list's word offset from the
 * region, from which the draw reads it. A list that does not fit what is
 * left of the heap leaves the used word past the size (the batch fails)
 * and the empty command. */
layout(local_size_x = 1) in;

uniform uint inputPrimitiveType; /* internal primitive code */
uniform uint restartIndex;       /* 0: no restart */
uniform uint synthesizeIndexBuffer;
uniform uint inputIndexSize;     /* 1, 2 or 4 bytes */
uniform uint inputIndicesOffset; /* bytes from the start of the block */
uniform uint commandCapacity;    /* 0: the command the CPU made */
uniform uint heapList;           /* 1: the list placed in the heap */
uniform uint heapBase;

layout(std430, binding = 1) readonly buffer Indices { uint words[]; } indices;
/* {count, instances, first vertex or first index, ...}. */
layout(std430, binding = 5) readonly buffer Source { uint words[4]; } source;
layout(std430, binding = 4) buffer Rewritten { uint words[5]; } rewritten;
layout(std430, binding = 16) buffer Output { uint words[]; } result;
layout(std430, binding = 17) buffer Heap { uint address_lo; uint address_hi; uint size; uint used; } heap;

const uint RESTART = 4294967295u;

uint firstIndex; /* an indexed command's */
uint listWord;   /* the list's first word in slot 16 */

uint index_at(uint i)
{
	uint at = inputIndicesOffset + (firstIndex + i) * inputIndexSize;
	uint word = indices.words[at >> 2u];
	if (inputIndexSize == 4u)
		return word;
	uint shift = (at & 3u) * 8u;
	return inputIndexSize == 2u ? (word >> shift) & 65535u : (word >> shift) & 255u;
}

uint value_at(uint i)
{
	return synthesizeIndexBuffer != 0u ? source.words[2] + i : index_at(i);
}

/* Output positions 2 start .. 2 (start + n) - 1 from the run of n
 * input positions at start. */
void rewrite_run(uint start, uint n)
{
	uint at = listWord + 2u * start;
	if (inputPrimitiveType == 3u) {
		/* Lines with adjacency: (a, b, c, d) draws b, c. */
		for (uint g = 0u; g + 4u <= n; g += 4u) {
			result.words[at] = value_at(start + g + 1u);
			result.words[at + 1u] = value_at(start + g + 2u);
			at += 2u;
		}
	} else if (inputPrimitiveType == 9u) {
		/* Triangles with adjacency: vertices 0, 2, 4 of each six. */
		for (uint g = 0u; g + 6u <= n; g += 6u) {
			result.words[at] = value_at(start + g);
			result.words[at + 1u] = value_at(start + g + 2u);
			result.words[at + 2u] = value_at(start + g + 4u);
			at += 3u;
		}
	} else if (inputPrimitiveType == 5u) {
		/* A line strip with adjacency: segment i joins i + 1 and i + 2. */
		for (uint i = 0u; i + 3u < n; ++i) {
			result.words[at] = value_at(start + i + 1u);
			result.words[at + 1u] = value_at(start + i + 2u);
			at += 2u;
		}
	} else if (inputPrimitiveType == 11u) {
		/* A triangle strip with adjacency: triangle i takes 2i, 2i + 2,
		 * 2i + 4, its first two swapped when i is odd. */
		for (uint i = 0u; 2u * i + 6u <= n; ++i) {
			uint odd = i & 1u;
			result.words[at] = value_at(start + 2u * i + 2u * odd);
			result.words[at + 1u] = value_at(start + 2u * i + 2u - 2u * odd);
			result.words[at + 2u] = value_at(start + 2u * i + 4u);
			at += 3u;
		}
	} else {
		for (uint j = 0u; j < n; ++j) {
			result.words[at] = value_at(start + j);
			at += 1u;
		}
	}
	for (; at < listWord + 2u * (start + n); ++at)
		result.words[at] = RESTART;
}

void empty_command()
{
	for (uint w = 0u; w < 5u; ++w)
		rewritten.words[w] = 0u;
}

/* The list of the command's n indices claimed from the heap: its word
 * offset from the region into listWord. False after failing the batch
 * (it does not fit what is left). */
bool claim_list(uint n)
{
	uint high, bytes;
	umulExtended(n, 8u, high, bytes);
	uint size = heap.size;
	if (high != 0u || bytes > size) {
		atomicMax(heap.used, size + 1u);
		return false;
	}
	uint total = (bytes + 63u) & ~63u;
	for (uint tries = 0u; tries < 4096u; ++tries) {
		uint used = atomicAdd(heap.used, 0u);
		if (used > size || total > size - used)
			break;
		if (atomicCompSwap(heap.used, used, used + total) == used) {
			listWord = (heap.address_lo + used - heapBase) >> 2u;
			return true;
		}
	}
	atomicMax(heap.used, size + 1u);
	return false;
}

void main()
{
	uint n = source.words[0];
	uint first = source.words[2];
	if (commandCapacity != 0u && (n > commandCapacity || first > commandCapacity - n)) {
		empty_command();
		return;
	}
	listWord = 0u;
	/* A command that draws nothing needs no list. */
	if (heapList != 0u && (n == 0u || source.words[1] == 0u || !claim_list(n))) {
		empty_command();
		return;
	}
	firstIndex = synthesizeIndexBuffer != 0u ? 0u : first;
	uint start = 0u;
	if (synthesizeIndexBuffer == 0u && restartIndex != 0u) {
		for (uint i = 0u; i < n; ++i) {
			if (index_at(i) == restartIndex) {
				rewrite_run(start, i - start);
				result.words[listWord + 2u * i] = RESTART;
				result.words[listWord + 2u * i + 1u] = RESTART;
				start = i + 1u;
			}
		}
	}
	rewrite_run(start, n - start);
	rewritten.words[0] = 2u * n;
	rewritten.words[1] = source.words[1];
	rewritten.words[2] = listWord;
	rewritten.words[3] = synthesizeIndexBuffer != 0u ? 0u : source.words[3];
	rewritten.words[4] = 0u;
}
