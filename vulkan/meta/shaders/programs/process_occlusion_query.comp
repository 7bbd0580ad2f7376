#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* The end of an occlusion query: the sum of the `num_cores` per-core
 * 64-bit counters of view 0 becomes the query's value, element 0 of view
 * 1, and element 1, its availability, 1. */
layout(local_size_x = 1) in;

layout(location = 0) in highp uvec2 srcMemory;
layout(location = 1) in highp uvec2 dstMemory;

layout(std140) uniform default_uniform_buffer {
	highp uint num_cores;
};

void main()
{
	uvec2 sum = uvec2(0u);
	for (uint c = 0u; c < num_cores; ++c) {
		uvec2 counter = loadExplicitQXR(srcMemory, c);
		uint carry;
		sum.x = uaddCarry(sum.x, counter.x, carry);
		sum.y = sum.y + counter.y + carry;
	}
	storeExplicitQXR(dstMemory, 0u, sum);
	storeExplicitQXR(dstMemory, 1u, uvec2(1u, 0u));
}
