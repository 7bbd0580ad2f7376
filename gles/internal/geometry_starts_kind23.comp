#version 310 es
/* Starts of a geometry stage's counted outputs: the count variant left
 * every invocation's numbers at slot 28, word I its vertices and word
 * F x (L + 1) + I its indices of layer L (F = "invocationCount" invocations,
 * "numLayers" layers). Slot 20 gets the same layout with each number
 * replaced by where its invocation writes: the vertices before it, and
 * the indices of every earlier layer and of the earlier invocations of its
 * own layer, so that the layers follow each other in one index list.
 * Slot 30 words 0 and 1: the draw's vertex and index totals.
 *
 * With "patchJobs" set, the draw's jobs follow the totals: the tiler job
 * (slot 44) draws exactly the indices written, and when nothing was
 * emitted, or more than the output buffers hold ("vertexCapacity",
 * "indexCapacity"; a total that wraps never fits), the output job
 * (slot 10) and the tiler job become null jobs, so that no write leaves
 * the buffers.
 *
 * With "stageInvocations" set, F is taken from the driver words (slot 3)
 * the geometry jobs read: `GEOMETRY_GROUPS` x times y times the stage's
 * invocations per primitive, as the primitive job left them; at most
 * "invocationCount". */
layout(local_size_x = 1) in;

uniform uint invocationCount;
uniform uint numLayers;
uniform uint patchJobs;
uniform uint vertexCapacity;
uniform uint indexCapacity;
uniform uint stageInvocations;

layout(std430, binding = 28) readonly buffer Counts { uint n[]; } counts;
layout(std430, binding = 20) writeonly buffer Starts { uint s[]; } starts;
layout(std430, binding = 30) buffer Draw { uint words[4]; } draw;
/* The job headers' type byte is the low byte of word 4; the tiler's index
 * count less one is word 13. */
layout(std430, binding = 10) buffer OutputJob { uint words[8]; } outputJob;
layout(std430, binding = 44) buffer TilerJob { uint words[16]; } tilerJob;
layout(std430, binding = 3) readonly buffer DriverWords { uint words[18]; } driver;

const uint NULL_JOB = 3u;

void main()
{
	uint F = invocationCount;
	if (stageInvocations != 0u)
		F = min(F, driver.words[16] * driver.words[17] * stageInvocations);
	bool wrapped = false;
	uint vertices = 0u;
	for (uint i = 0u; i < F; ++i) {
		starts.s[i] = vertices;
		uint next = vertices + counts.n[i];
		wrapped = wrapped || next < vertices;
		vertices = next;
	}
	uint indices = 0u;
	uint end = F * (numLayers + 1u);
	for (uint i = F; i < end; ++i) {
		starts.s[i] = indices;
		uint next = indices + counts.n[i];
		wrapped = wrapped || next < indices;
		indices = next;
	}
	draw.words[0] = vertices;
	draw.words[1] = indices;
	if (patchJobs != 0u) {
		bool fits = !wrapped && vertices <= vertexCapacity && indices <= indexCapacity;
		if (!fits || indices == 0u) {
			outputJob.words[4] = (outputJob.words[4] & ~255u) | NULL_JOB;
			tilerJob.words[4] = (tilerJob.words[4] & ~255u) | NULL_JOB;
		} else {
			tilerJob.words[13] = indices - 1u;
		}
	}
}
