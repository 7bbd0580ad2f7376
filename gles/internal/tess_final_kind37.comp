#version 310 es
/* The last job of a tessellated draw: slot 30 words 0 and 1 hold the
 * domain points and indices the patches made (the counting jobs' totals).
 * The evaluation stage's vertex job (slot 10) runs over exactly those
 * points and the tiler job (slot 44) draws exactly those indices; with
 * none, or more than the buffers hold ("vertexCapacity",
 * "indexCapacity"), both become null jobs, so that nothing is drawn and
 * no write leaves the buffers. During a GL_PRIMITIVES_GENERATED query
 * ("indicesPerPrimitive" above 0) the primitives drawn are added to the
 * query's counter (slot 18).
 *
 * With "geometryInput" 1 a geometry stage follows: its primitive job
 * reads the domain's indices, as many as word 1 of slot 30 says (0 when
 * the evaluation job becomes a null job); the tiler job is the geometry
 * stage's, which the jobs after it patch, so only the evaluation job and
 * that word are written here. Words 2 and 3 are left alone: from the heap
 * they hold the lists' address. With "geometryHeap" as well (the primitive
 * job claims the geometry jobs' memory from the heap for the primitives
 * it counts, failing the batch past what the jobs are laid out for) more
 * indices than the list holds are left in word 1 for it to fail the
 * batch on, rather than dropping the draw unseen.
 *
 * With "heapDomain" 1 the lists are the ones the counting jobs placed
 * in the heap, one block from the address in words 2 and 3 of slot 30
 * (coordinates, patches, each 4 bytes a point rounded up to 64 bytes,
 * then the indices): the entries "coordsEntry" and "idsEntry" of the
 * control stage's varying buffer table (slot 48, 16 bytes an entry:
 * address and type in words 0 and 1, size in word 3), which the
 * evaluation job reads them through, and the tiler job's index address
 * (words 14 and 15, without a geometry stage) follow. */
layout(local_size_x = 1) in;
uniform uint vertexCapacity;
uniform uint indexCapacity;
uniform uint indicesPerPrimitive;
uniform uint geometryInput;
uniform uint geometryHeap;
uniform uint heapDomain;
uniform uint coordsEntry;
uniform uint idsEntry;
layout(std430, binding = 48) buffer Varyings { uint words[]; } varyings;
layout(std430, binding = 30) buffer Draw { uint words[4]; } draw;
layout(std430, binding = 18) buffer Query { uint primitives; } query;
/* Under transform feedback ("capture" 1) word 1 of the capture's
 * vertex_data record (slot 55) is the number of indices it walks: the
 * indices drawn, or none. */
uniform uint capture;
layout(std430, binding = 55) buffer CaptureVertexData { uint words[6]; } vertexData;
/* With "heapDomain" and "captureIndexEntry" 1 the capture's index input
 * (slot 51: address in words 0 and 1, the low bit marking a linear
 * buffer, stride in word 2, size in word 3) is pointed at the heap's
 * index list, the size that of the indices drawn; it stays the empty
 * one the CPU wrote when nothing is drawn. */
uniform uint captureIndexEntry;
layout(std430, binding = 51) buffer CaptureIndices { uint words[4]; } captureIndices;
layout(std430, binding = 10) buffer EvaluationJob { uint words[]; } evaluationJob;
layout(std430, binding = 44) buffer TilerJob { uint words[]; } tilerJob;
/* The job headers' type byte is the low byte of word 4; word 8 of the
 * vertex job is its point count less one, word 13 of the tiler job its
 * index count less one, words 14 and 15 its index address. */
const uint NULL_JOB = 3u;
const uint DIMENSION_WORD = 8u;
const uint COUNT_WORD = 13u;
const uint INDEX_ADDRESS_WORD = 14u;

/* Entry e of the varying table at lo, hi (64-byte aligned), `size`
 * bytes; its type bits and top byte stay as built. */
void put_entry(uint e, uint lo, uint hi, uint size)
{
	varyings.words[4u * e] = (lo & ~63u) | (varyings.words[4u * e] & 63u);
	varyings.words[4u * e + 1u] = (varyings.words[4u * e + 1u] & 0xFF000000u) | (hi & 0x00FFFFFFu);
	varyings.words[4u * e + 3u] = size;
}

void main()
{
	uint points = draw.words[0];
	uint count = draw.words[1];
	if (points == 0u || count == 0u || points > vertexCapacity || count > indexCapacity) {
		evaluationJob.words[4] = (evaluationJob.words[4] & ~255u) | NULL_JOB;
		if (geometryInput != 0u)
			draw.words[1] = geometryHeap != 0u && count > indexCapacity ? count : 0u;
		else
			tilerJob.words[4] = (tilerJob.words[4] & ~255u) | NULL_JOB;
		if (capture != 0u)
			vertexData.words[1] = 0u;
		return;
	}
	if (capture != 0u)
		vertexData.words[1] = count;
	evaluationJob.words[DIMENSION_WORD] = points - 1u;
	if (geometryInput == 0u)
		tilerJob.words[COUNT_WORD] = count - 1u;
	if (heapDomain != 0u) {
		uint bytes = (points * 4u + 63u) & ~63u;
		uint lo = draw.words[2], hi = draw.words[3], carry;
		put_entry(coordsEntry, lo, hi, points * 4u);
		lo = uaddCarry(lo, bytes, carry);
		hi += carry;
		put_entry(idsEntry, lo, hi, points * 4u);
		lo = uaddCarry(lo, bytes, carry);
		hi += carry;
		if (geometryInput == 0u) {
			tilerJob.words[INDEX_ADDRESS_WORD] = lo;
			tilerJob.words[INDEX_ADDRESS_WORD + 1u] = hi;
		}
		if (capture != 0u && captureIndexEntry != 0u) {
			captureIndices.words[0] = lo | 1u;
			captureIndices.words[1] = hi;
			captureIndices.words[2] = 4u;
			captureIndices.words[3] = count * 4u;
		}
	}
	if (indicesPerPrimitive != 0u)
		atomicAdd(query.primitives, count / indicesPerPrimitive);
}
