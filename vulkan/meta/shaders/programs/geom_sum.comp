#version 310 es
#extension GL_QXR_explicit_attribute_access : require
/* geom_sum: the last level of the geometry scan (the "geom_sum_sum"
 * job), one work group an offset_array word: its start inside its block
 * plus the start of its block (the block's start inside its group and
 * the sums of the earlier groups), less, for an index word, the start of
 * the block that holds word F, where the indices start from 0. Work group
 * 0 also stores total_sum, the indices of all layers; a job of one work
 * group over an empty array stores 0 (emulation_conventions.glsl). */
layout(local_size_x = 1) in;

layout(location = 1) in highp uint offset_array;
layout(location = 2) in highp uint block_sum;
layout(location = 3) in highp uint block_block_sum;

layout(std430, binding = 1) buffer desc_ {
	geom_description desc;
};

/* The start of block b over the whole array. */
uint block_start(uint b)
{
	uint start = loadExplicitQXR(block_sum, b);
	for (uint g = 0u; g < b / 32u; ++g)
		start += loadExplicitQXR(block_block_sum, g);
	return start;
}

void main()
{
	uint i = gl_WorkGroupID.x;
	uint n = desc.array_size;
	uint f = min(desc.invocation_count, n);
	/* The block of word F, whose start the index words subtract. */
	uint index_start = f < n ? block_start(f / 32u) : 0u;
	if (i == 0u) {
		uint total = 0u;
		if (f < n) {
			uint groups = (n + 1023u) / 1024u;
			for (uint g = 0u; g < groups; ++g)
				total += loadExplicitQXR(block_block_sum, g);
			total -= index_start;
		}
		desc.total_sum = total;
	}
	if (i >= n)
		return;
	uint start = loadExplicitQXR(offset_array, i) + block_start(i / 32u);
	if (i >= f)
		start -= index_start;
	storeExplicitQXR(offset_array, i, start);
}
