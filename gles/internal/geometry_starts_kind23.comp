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
 * the buffers. With "tilerLayers" L (a layered framebuffer; "numLayers"
 * is then L + 1, list L the layers out of range, never drawn), slot 44
 * holds L tiler jobs 256 bytes apart: job l draws list l alone (its index
 * address moved to the list's first index) or is a null job when the
 * list is empty.
 *
 * With "stageInvocations" set, F is taken from the driver words (slot 3)
 * the geometry jobs read: `GEOMETRY_GROUPS` x times y times the stage's
 * invocations per primitive, as the primitive job left them; at most
 * "invocationCount".
 *
 * With "captureLists" set (transform feedback of a layered draw), slot 57
 * gets one record {first index, indices, 0} per list, the lists the
 * capture job merges back into the order the primitives were emitted in,
 * and word 1 of slot 55 (the capture's vertex_data) the indices of all
 * lists: none when the outputs do not fit, as then none are written.
 * With "captureCount" set (transform feedback of one list whose place
 * only the GPU knows), word 1 of slot 55 gets the indices written alike:
 * the capture walks the list as far as the output job fills it.
 *
 * With "blockWords" set (more invocations than one block), the kind-28
 * job has summed the counts a block at a time into slot 19 ({sum, wrapped,
 * start, 0} per block, G = "invocationCount" / "blockWords" rounded up
 * blocks a segment): this job then walks the blocks instead of the
 * invocations, giving each block its start for the kind-28 job after it
 * to spread over its invocations, and takes a list's first index from its
 * first block. With "commandBlocks" (and "stageInvocations") G counts the
 * blocks of the draw's F alone, as the kind-28 job counts them.
 *
 * With "heapCounts" set (an indirect draw whose geometry memory the patch
 * job placed in the batch's varying heap), slots 28 and 20 both bind the
 * heap's region, whose address's low word is "heapBase": the counts and
 * starts lie at `GEOMETRY_COUNTERS` and `GEOMETRY_STARTS` of the driver
 * words, and "vertexCapacity" and "indexCapacity" are those of one
 * invocation (the buffers hold F times as many). */
layout(local_size_x = 1) in;

uniform uint invocationCount;
uniform uint numLayers;
uniform uint patchJobs;
uniform uint vertexCapacity;
uniform uint indexCapacity;
uniform uint stageInvocations;
uniform uint tilerLayers;
uniform uint captureLists;
uniform uint captureCount;
uniform uint blockWords;
uniform uint heapCounts;
uniform uint heapBase;
uniform uint commandBlocks;

layout(std430, binding = 28) readonly buffer Counts { uint n[]; } counts;
layout(std430, binding = 20) buffer Starts { uint s[]; } starts;
layout(std430, binding = 30) buffer Draw { uint words[4]; } draw;
/* The job headers' type byte is the low byte of word 4; the tiler's index
 * count less one is word 13. */
layout(std430, binding = 10) buffer OutputJob { uint words[8]; } outputJob;
layout(std430, binding = 44) buffer TilerJob { uint words[]; } tilerJob;
layout(std430, binding = 3) readonly buffer DriverWords { uint words[18]; } driver;
layout(std430, binding = 57) buffer CaptureLists { uint words[]; } lists;
layout(std430, binding = 55) buffer CaptureVertexData { uint words[6]; } vertexData;
layout(std430, binding = 19) buffer Blocks { uvec4 b[]; } blocks;

const uint NULL_JOB = 3u;
const uint TILER_WORDS = 64u;

/* Where the counts and the starts begin in their blocks (words). */
uint countsAt = 0u;
uint startsAt = 0u;

void make_null(uint at)
{
	tilerJob.words[at + 4u] = (tilerJob.words[at + 4u] & ~255u) | NULL_JOB;
}

/* Blocks a segment in block mode (set in main). */
uint blocksPerSegment = 0u;

/* The first index of list l (F > 0, l below "numLayers"). */
uint list_first(uint l, uint F)
{
	if (blockWords != 0u)
		return blocks.b[blocksPerSegment * (l + 1u)].z;
	return starts.s[startsAt + F * (l + 1u)];
}

/* Tiler job l draws list l: its indices from the list's first on
 * ("indices" the total, F > 0). */
void draw_layer(uint l, uint F, uint indices)
{
	uint at = l * TILER_WORDS;
	uint first = list_first(l, F);
	uint next = indices;
	if (l + 1u < numLayers)
		next = list_first(l + 1u, F);
	if (next == first) {
		make_null(at);
		return;
	}
	uint base = tilerJob.words[at + 14u];
	uint low = base + first * 4u;
	tilerJob.words[at + 14u] = low;
	if (low < base)
		tilerJob.words[at + 15u] = tilerJob.words[at + 15u] + 1u;
	tilerJob.words[at + 13u] = next - first - 1u;
}

void main()
{
	uint F = invocationCount;
	if (stageInvocations != 0u)
		F = min(F, driver.words[16] * driver.words[17] * stageInvocations);
	if (blockWords != 0u)
		blocksPerSegment = ((commandBlocks != 0u ? F : invocationCount) + blockWords - 1u) / blockWords;
	uint vertexRoom = vertexCapacity, indexRoom = indexCapacity;
	if (heapCounts != 0u) {
		countsAt = (driver.words[0] - heapBase) >> 2u;
		startsAt = (driver.words[2] - heapBase) >> 2u;
		/* The patch job checked F x the most of one invocation in 32 bits. */
		vertexRoom = F * vertexCapacity;
		indexRoom = F * indexCapacity;
	}
	bool wrapped = false;
	uint vertices = 0u;
	uint indices = 0u;
	if (blockWords != 0u) {
		uint G = blocksPerSegment;
		for (uint b = 0u; b < G; ++b) {
			blocks.b[b].z = vertices;
			uint next = vertices + blocks.b[b].x;
			wrapped = wrapped || next < vertices || blocks.b[b].y != 0u;
			vertices = next;
		}
		uint end = G * (numLayers + 1u);
		for (uint b = G; b < end; ++b) {
			blocks.b[b].z = indices;
			uint next = indices + blocks.b[b].x;
			wrapped = wrapped || next < indices || blocks.b[b].y != 0u;
			indices = next;
		}
	} else {
		for (uint i = 0u; i < F; ++i) {
			starts.s[startsAt + i] = vertices;
			uint next = vertices + counts.n[countsAt + i];
			wrapped = wrapped || next < vertices;
			vertices = next;
		}
		uint end = F * (numLayers + 1u);
		for (uint i = F; i < end; ++i) {
			starts.s[startsAt + i] = indices;
			uint next = indices + counts.n[countsAt + i];
			wrapped = wrapped || next < indices;
			indices = next;
		}
	}
	draw.words[0] = vertices;
	draw.words[1] = indices;
	if (captureLists != 0u) {
		bool whole = !wrapped && vertices <= vertexRoom && indices <= indexRoom;
		vertexData.words[1] = whole ? indices : 0u;
		for (uint l = 0u; l < captureLists; ++l) {
			uint first = 0u;
			uint next = 0u;
			if (F != 0u) {
				first = list_first(l, F);
				next = l + 1u < numLayers ? list_first(l + 1u, F) : indices;
			}
			lists.words[3u * l] = first;
			lists.words[3u * l + 1u] = whole ? next - first : 0u;
			lists.words[3u * l + 2u] = 0u;
		}
	}
	if (captureCount != 0u) {
		bool whole = !wrapped && vertices <= vertexRoom && indices <= indexRoom;
		vertexData.words[1] = whole ? indices : 0u;
	}
	if (patchJobs != 0u) {
		bool fits = !wrapped && vertices <= vertexRoom && indices <= indexRoom;
		if (!fits || indices == 0u)
			outputJob.words[4] = (outputJob.words[4] & ~255u) | NULL_JOB;
		if (tilerLayers != 0u) {
			for (uint l = 0u; l < tilerLayers; ++l) {
				if (!fits || indices == 0u)
					make_null(l * TILER_WORDS);
				else
					draw_layer(l, F, indices);
			}
		} else if (!fits || indices == 0u) {
			make_null(0u);
		} else {
			tilerJob.words[13] = indices - 1u;
		}
	}
}
