#version 310 es
/* First counting job of a tessellated draw: work group g sums the vertex
 * and index counts of the patches g x 4096 .. g x 4096 + 4095 into entry g
 * of slot 19. The patch records (slot 28, one per patch and instance):
 * {vertices, indices, first vertex, first index}. */
layout(local_size_x = 1) in;

/* {patch vertices, patches x instances, groups of 64, groups of 4096}. */
layout(std430, binding = 17) readonly buffer Counts { uvec4 v; } counts;
layout(std430, binding = 28) readonly buffer Patches { uvec4 p[]; } patches;
layout(std430, binding = 19) writeonly buffer Blocks { uvec4 s[]; } blocks;

void main()
{
	uint g = gl_WorkGroupID.x;
	uint end = min(g * 4096u + 4096u, counts.v.y);
	uvec2 total = uvec2(0u);
	for (uint i = g * 4096u; i < end; ++i)
		total += patches.p[i].xy;
	blocks.s[g] = uvec4(total, 0u, 0u);
}
