#version 310 es
/* Third counting job: work group h gives each of the patches h x 64 ..
 * h x 64 + 63 its first vertex and first index (the exclusive sums of the
 * counts before it), from its group's start (slot 20, 0 for a draw of one
 * group, which runs this job alone). The last group writes the draw's
 * vertex and index totals into words 0 and 1 of slot 30. */
layout(local_size_x = 1) in;

layout(std430, binding = 17) readonly buffer Counts { uvec4 v; } counts;
layout(std430, binding = 28) buffer Patches { uvec4 p[]; } patches;
layout(std430, binding = 20) readonly buffer Groups { uvec4 s[]; } groups;
layout(std430, binding = 30) buffer Draw { uint words[4]; } draw;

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
	}
}
