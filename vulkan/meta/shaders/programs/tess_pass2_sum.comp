#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass2_sum: the last level of the tessellation scan, one work group
 * a patch: its start inside its block plus the start of its block (the
 * block's start inside its group and the sums of the earlier groups).
 * Work group 0 also stores total_sum, the four totals; a job of one work
 * group over no patches stores 0 (emulation_conventions.glsl). */
layout(local_size_x = 1) in;

layout(location = 7) in highp uvec4 patch_offset;
layout(location = 8) in highp uvec4 block_sum;
layout(location = 9) in highp uvec4 block_block_sum;

layout(std430, binding = 1) buffer desc_ {
	tess_description desc;
};

void main()
{
	uint i = gl_WorkGroupID.x;
	uint n = desc.patch_count;
	if (i == 0u) {
		uvec4 total = uvec4(0u);
		uint groups = (n + 1023u) / 1024u;
		for (uint g = 0u; g < groups; ++g)
			total += loadExplicitQXR(block_block_sum, g);
		desc.total_sum = total;
	}
	if (i >= n)
		return;
	uvec4 start = loadExplicitQXR(patch_offset, i) + loadExplicitQXR(block_sum, i / 32u);
	for (uint g = 0u; g < i / 1024u; ++g)
		start += loadExplicitQXR(block_block_sum, g);
	storeExplicitQXR(patch_offset, i, start);
}
