#version 310 es
/* Second counting job: one work group per patch (group x + 65,536 y);
 * the first patch of every group of 64 writes where that group's vertices
 * and indices start (entry h of slot 20): the totals of the blocks of
 * 4096 before it (slot 19, from the first job) and of its block's patches
 * before it. With "heapRecords" 1 all three lie in the heap (as the first
 * job has it). */
layout(local_size_x = 1) in;

uniform uint heapRecords;
uniform uint heapBase;

layout(std430, binding = 17) readonly buffer Counts { uvec4 v; uvec4 heap; } counts;
layout(std430, binding = 28) buffer Patches { uvec4 p[]; } patches;
layout(std430, binding = 19) buffer Blocks { uvec4 s[]; } blocks;
layout(std430, binding = 20) writeonly buffer Groups { uvec4 s[]; } groups;

void main()
{
	uint first = gl_WorkGroupID.x + (gl_WorkGroupID.y << 16u);
	if ((first & 63u) != 0u || first >= counts.v.y)
		return;
	uint records = heapRecords != 0u ? (counts.heap.x - heapBase) >> 4u : 0u;
	uint starts = heapRecords != 0u ? (counts.heap.y - heapBase) >> 4u : 0u;
	uint sums = heapRecords != 0u ? (counts.heap.z - heapBase) >> 4u : 0u;
	uint block = first >> 12u;
	uvec2 base = uvec2(0u);
	for (uint g = 0u; g < block; ++g)
		base += blocks.s[sums + g].xy;
	for (uint i = block << 12u; i < first; ++i)
		base += patches.p[records + i].xy;
	groups.s[starts + (first >> 6u)] = uvec4(base, 0u, 0u);
}
