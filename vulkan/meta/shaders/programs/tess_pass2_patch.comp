#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* tess_pass2_patch: the first level of the tessellation scan, one work
 * group of 32 a block of 32 patches: each patch's start inside its block
 * (the sum of the earlier patch_sizes, four counts apart) goes to
 * patch_offset, the block's sum to block_sum (emulation_conventions.glsl). */
layout(local_size_x = 32) in;

layout(location = 6) in highp uvec4 patch_size;
layout(location = 7) in highp uvec4 patch_offset;
layout(location = 8) in highp uvec4 block_sum;

layout(std430, binding = 1) buffer desc_ {
	tess_description desc;
};

shared uvec4 partial[32];

void main()
{
	uint i = gl_GlobalInvocationID.x;
	uint lane = gl_LocalInvocationID.x;
	uint n = desc.patch_count;
	uvec4 size = i < n ? loadExplicitQXR(patch_size, i) : uvec4(0u);
	/* Inclusive sums over the block; every invocation reaches each
	 * barrier, those past the patches with counts of 0. */
	partial[lane] = size;
	barrier();
	for (uint d = 1u; d < gl_WorkGroupSize.x; d <<= 1) {
		uvec4 earlier = lane >= d ? partial[lane - d] : uvec4(0u);
		barrier();
		partial[lane] += earlier;
		barrier();
	}
	if (i < n)
		storeExplicitQXR(patch_offset, i, partial[lane] - size);
	if (lane == 0u && gl_WorkGroupID.x * gl_WorkGroupSize.x < n)
		storeExplicitQXR(block_sum, gl_WorkGroupID.x, partial[31]);
}
