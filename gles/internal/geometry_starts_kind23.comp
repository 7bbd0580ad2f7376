#version 310 es
/* Starts of a geometry stage's counted outputs: the count variant left
 * every invocation's numbers at slot 28, word I its vertices and word
 * F x (L + 1) + I its indices of layer L (F = "invocationCount" invocations,
 * "numLayers" layers). Slot 20 gets the same layout with each number
 * replaced by where its invocation writes: the vertices before it, and
 * the indices of every earlier layer and of the earlier invocations of its
 * own layer, so that the layers follow each other in one index list.
 * Slot 30 words 0 and 1: the draw's vertex and index totals. */
layout(local_size_x = 1) in;

uniform uint invocationCount;
uniform uint numLayers;

layout(std430, binding = 28) readonly buffer Counts { uint n[]; } counts;
layout(std430, binding = 20) writeonly buffer Starts { uint s[]; } starts;
layout(std430, binding = 30) buffer Draw { uint words[4]; } draw;

void main()
{
	uint vertices = 0u;
	for (uint i = 0u; i < invocationCount; ++i) {
		starts.s[i] = vertices;
		vertices += counts.n[i];
	}
	uint indices = 0u;
	uint end = invocationCount * (numLayers + 1u);
	for (uint i = invocationCount; i < end; ++i) {
		starts.s[i] = indices;
		indices += counts.n[i];
	}
	draw.words[0] = vertices;
	draw.words[1] = indices;
}
