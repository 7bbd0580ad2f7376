#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* geom_layer: the first level of the geometry scan (the "geom_sum_layer"
 * job), one work group of 32 a block of 32 count_array words: each word's
 * start inside its block goes to offset_array, the block's sum to
 * block_sum. The array is two runs scanned apart, the vertices (words 0
 * to F - 1, F = invocation_count) and the indices of every layer (words F
 * up): a word's start sums only the earlier words of its own run, and the
 * block that holds word F sums only its index words, so that geom_sum can
 * tell the runs apart by block (emulation_conventions.glsl). */
layout(local_size_x = 32) in;

layout(location = 0) in highp uint count_array;
layout(location = 1) in highp uint offset_array;
layout(location = 2) in highp uint block_sum;

layout(std430, binding = 1) buffer desc_ {
	geom_description desc;
};

shared uint partial[32];

void main()
{
	uint i = gl_GlobalInvocationID.x;
	uint lane = gl_LocalInvocationID.x;
	uint n = desc.array_size;
	uint count = i < n ? loadExplicitQXR(count_array, i) : 0u;
	/* Inclusive sums over the block; every invocation reaches each
	 * barrier, those past the array with a count of 0. */
	partial[lane] = count;
	barrier();
	for (uint d = 1u; d < gl_WorkGroupSize.x; d <<= 1) {
		uint earlier = lane >= d ? partial[lane - d] : 0u;
		barrier();
		partial[lane] += earlier;
		barrier();
	}
	uint first = gl_WorkGroupID.x * gl_WorkGroupSize.x;
	uint vertices = zuno_geom_vertex_words(desc.invocation_count, n, first);
	uint vertex_part = vertices == 0u ? 0u : partial[vertices - 1u];
	uint start = partial[lane] - count;
	if (lane >= vertices)
		start -= vertex_part;
	if (i < n)
		storeExplicitQXR(offset_array, i, start);
	if (lane == 0u && first < n)
		storeExplicitQXR(block_sum, gl_WorkGroupID.x, vertices == 32u ? partial[31] : partial[31] - vertex_part);
}
