#version 310 es
/* Second counting job: one work group per patch; the first patch of every
 * group of 64 writes where that group's vertices and indices start (entry
 * h of slot 20): the totals of the blocks of 4096 before it (slot 19, from
 * the first job) and of its block's patches before it. */
layout(local_size_x = 1) in;

layout(std430, binding = 17) readonly buffer Counts { uvec4 v; } counts;
layout(std430, binding = 28) readonly buffer Patches { uvec4 p[]; } patches;
layout(std430, binding = 19) readonly buffer Blocks { uvec4 s[]; } blocks;
layout(std430, binding = 20) writeonly buffer Groups { uvec4 s[]; } groups;

void main()
{
	uint first = gl_WorkGroupID.x;
	if ((first & 63u) != 0u)
		return;
	uint block = first >> 12u;
	uvec2 base = uvec2(0u);
	for (uint g = 0u; g < block; ++g)
		base += blocks.s[g].xy;
	for (uint i = block << 12u; i < first; ++i)
		base += patches.p[i].xy;
	groups.s[first >> 6u] = uvec4(base, 0u, 0u);
}
