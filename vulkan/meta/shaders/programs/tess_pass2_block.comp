#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass2_block: the second level of the tessellation scan, one work
 * group of 32 a group of 32 blocks: each block_sum becomes the block's
 * start inside its group, the group's sum goes to block_block_sum
 * (emulation_conventions.glsl). */
layout(local_size_x = 32) in;

layout(location = 8) in highp uvec4 block_sum;
layout(location = 9) in highp uvec4 block_block_sum;

layout(std430, binding = 1) buffer desc_ {
	tess_description desc;
};

shared uvec4 partial[32];

void main()
{
	uint b = gl_GlobalInvocationID.x;
	uint lane = gl_LocalInvocationID.x;
	uint n = desc.block_count;
	uvec4 sum = b < n ? loadExplicitQXR(block_sum, b) : uvec4(0u);
	partial[lane] = sum;
	barrier();
	for (uint d = 1u; d < gl_WorkGroupSize.x; d <<= 1) {
		uvec4 earlier = lane >= d ? partial[lane - d] : uvec4(0u);
		barrier();
		partial[lane] += earlier;
		barrier();
	}
	if (b < n)
		storeExplicitQXR(block_sum, b, partial[lane] - sum);
	if (lane == 0u && gl_WorkGroupID.x * gl_WorkGroupSize.x < n)
		storeExplicitQXR(block_block_sum, gl_WorkGroupID.x, partial[31]);
}
