#version 310 es
/* Counts the primitives a draw over restarted indices generates and adds
 * them, times the instances, to the active GL_PRIMITIVES_GENERATED query's
 * counter. A restart index ends the strip, fan, loop or list it is in;
 * each run counts as a draw of its own length. */
layout(local_size_x = 1) in;

uniform uint inputIndicesCount;
uniform uint instancesCount;
uniform uint inputPrimitiveType; /* internal primitive code */
uniform uint restartIndex;       /* 0: no restart */
uniform uint inputIndexSize;     /* 1, 2 or 4 bytes */
uniform uint inputIndicesOffset; /* bytes from the start of the block */

layout(std430, binding = 1) readonly buffer Indices { uint words[]; } indices;
layout(std430, binding = 18) buffer Query { uint primitives; } query;

uint index_at(uint i)
{
	uint at = inputIndicesOffset + i * inputIndexSize;
	uint word = indices.words[at >> 2u];
	if (inputIndexSize == 4u)
		return word;
	uint shift = (at & 3u) * 8u;
	return inputIndexSize == 2u ? (word >> shift) & 65535u : (word >> shift) & 255u;
}

uint primitives_of(uint n)
{
	switch (inputPrimitiveType) {
	case 1u: return n;                       /* points */
	case 2u: return n / 2u;                  /* lines */
	case 4u: return n >= 2u ? n - 1u : 0u;   /* line strip */
	case 6u: return n >= 2u ? n : 0u;        /* line loop */
	case 8u: return n / 3u;                  /* triangles */
	case 3u: return n / 4u;                  /* lines with adjacency */
	case 5u: return n >= 4u ? n - 3u : 0u;   /* line strip with adjacency */
	case 9u: return n / 6u;                  /* triangles with adjacency */
	case 11u: return n >= 6u ? (n - 4u) / 2u : 0u; /* triangle strip with adjacency */
	default: return n >= 3u ? n - 2u : 0u;   /* triangle strip and fan */
	}
}

void main()
{
	uint total = 0u;
	uint run = 0u;
	for (uint i = 0u; i < inputIndicesCount; ++i) {
		if (restartIndex != 0u && index_at(i) == restartIndex) {
			total += primitives_of(run);
			run = 0u;
		} else {
			run += 1u;
		}
	}
	total += primitives_of(run);
	atomicAdd(query.primitives, total * instancesCount);
}
