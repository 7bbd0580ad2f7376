#version 310 es
/* First counting job of a tessellated draw: work group g sums the vertex
 * and index counts of the patches g x 4096 .. g x 4096 + 4095 into entry g
 * of slot 19. The patch records (slot 28, one per patch and instance):
 * {vertices, indices, first vertex, first index}.
 *
 * With "heapRecords" 1 the records and both sums lie in the batch's
 * varying heap, where the indirect draw's patch job placed them for the
 * command: slots 28, 19 and 20 bind the heap's whole region (its
 * address's low word "heapBase"), and the counts record's second half
 * holds the low words of their addresses. Groups past the command's
 * records (the job built for more) do nothing. Work group (x, y) is
 * group x + 65,536 y, as in every job over the records. */
layout(local_size_x = 1) in;

uniform uint heapRecords;
uniform uint heapBase;

/* {patch vertices, patches x instances, groups of 64, groups of 4096},
 * then {records, groups of 64, groups of 4096, 0}: address low words. */
layout(std430, binding = 17) readonly buffer Counts { uvec4 v; uvec4 heap; } counts;
layout(std430, binding = 28) buffer Patches { uvec4 p[]; } patches;
layout(std430, binding = 19) writeonly buffer Blocks { uvec4 s[]; } blocks;

void main()
{
	uint g = gl_WorkGroupID.x + (gl_WorkGroupID.y << 16u);
	if (g * 4096u >= counts.v.y)
		return;
	uint records = heapRecords != 0u ? (counts.heap.x - heapBase) >> 4u : 0u;
	uint sums = heapRecords != 0u ? (counts.heap.z - heapBase) >> 4u : 0u;
	uint end = min(g * 4096u + 4096u, counts.v.y);
	uvec2 total = uvec2(0u);
	for (uint i = g * 4096u; i < end; ++i)
		total += patches.p[records + i].xy;
	blocks.s[sums + g] = uvec4(total, 0u, 0u);
}
