#version 310 es
/* The starts of a geometry stage's counted outputs when its invocations
 * pass one block ("blockWords" words): each of the "numLayers" + 1
 * segments of the counts at slot 28 (F words each: the vertices, then the
 * indices of every list) is cut into blocks of that many invocations, G
 * blocks a segment for the most invocations ("invocationCount"), and work
 * group s x G + b takes block b of segment s. It runs twice around the
 * starts job (kind 23): with "emit" 0 it sums the block's counts into
 * entry s x G + b of slot 19 ({sum, 1 when the sum wrapped, start, 0});
 * the starts job then gives every entry its start (the vertices or
 * indices of every block before it, the index segments one after
 * another), and with "emit" 1 it writes each invocation's start into slot
 * 20 in the counts' layout, so that every block is walked by one work
 * group in parallel with the others.
 *
 * With "stageInvocations" set, F is taken from the driver words (slot 3)
 * as the starts job takes it: blocks past it sum to 0 and write nothing.
 * With "commandBlocks" as well, G counts the blocks of that F alone (the
 * starts job walks as many), and the work groups past G x ("numLayers" +
 * 1) do nothing: a draw laid out for far more invocations than its
 * command makes walks only its own.
 * With "heapCounts" the counts and starts lie in the heap as the starts
 * job finds them (slots 28 and 20 bind the region, "heapBase" its
 * address's low word, the driver words give where). */
layout(local_size_x = 1) in;

uniform uint invocationCount;
uniform uint numLayers;
uniform uint stageInvocations;
uniform uint blockWords;
uniform uint emit;
uniform uint heapCounts;
uniform uint heapBase;
uniform uint commandBlocks;

layout(std430, binding = 28) readonly buffer Counts { uint n[]; } counts;
layout(std430, binding = 20) writeonly buffer Starts { uint s[]; } starts;
layout(std430, binding = 19) buffer Blocks { uvec4 b[]; } blocks;
layout(std430, binding = 3) readonly buffer DriverWords { uint words[18]; } driver;

void main()
{
	uint F = invocationCount;
	if (stageInvocations != 0u)
		F = min(F, driver.words[16] * driver.words[17] * stageInvocations);
	uint G = (invocationCount + blockWords - 1u) / blockWords;
	uint id = gl_WorkGroupID.x;
	if (commandBlocks != 0u) {
		G = (F + blockWords - 1u) / blockWords;
		if (G == 0u || id >= G * (numLayers + 1u))
			return;
	}
	uint segment = id / G;
	uint first = (id - segment * G) * blockWords;
	uint end = min(first + blockWords, F);
	uint at = F * segment;
	uint countsAt = at, startsAt = at;
	if (heapCounts != 0u) {
		countsAt += (driver.words[0] - heapBase) >> 2u;
		startsAt += (driver.words[2] - heapBase) >> 2u;
	}
	if (emit == 0u) {
		uint sum = 0u;
		uint wrapped = 0u;
		for (uint i = first; i < end; ++i) {
			uint next = sum + counts.n[countsAt + i];
			if (next < sum)
				wrapped = 1u;
			sum = next;
		}
		blocks.b[id] = uvec4(sum, wrapped, 0u, 0u);
	} else {
		uint start = blocks.b[id].z;
		for (uint i = first; i < end; ++i) {
			starts.s[startsAt + i] = start;
			start += counts.n[countsAt + i];
		}
	}
}
