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
 * reads the domain's indices, as many as word 2 of slot 30 says; the
 * tiler job is the geometry stage's, which the jobs after it patch, so
 * only the evaluation job and that word are written here.
 *
 * With "heapIndices" 1 the index list is the one the counting jobs placed
 * in the heap (its address in words 2 and 3 of slot 30): the tiler job's
 * index address (words 14 and 15) follows. */
layout(local_size_x = 1) in;
uniform uint vertexCapacity;
uniform uint indexCapacity;
uniform uint indicesPerPrimitive;
uniform uint geometryInput;
uniform uint heapIndices;
layout(std430, binding = 30) buffer Draw { uint words[4]; } draw;
layout(std430, binding = 18) buffer Query { uint primitives; } query;
/* Under transform feedback ("capture" 1) word 1 of the capture's
 * vertex_data record (slot 55) is the number of indices it walks: the
 * indices drawn, or none. */
uniform uint capture;
layout(std430, binding = 55) buffer CaptureVertexData { uint words[6]; } vertexData;
layout(std430, binding = 10) buffer EvaluationJob { uint words[]; } evaluationJob;
layout(std430, binding = 44) buffer TilerJob { uint words[]; } tilerJob;
/* The job headers' type byte is the low byte of word 4; word 8 of the
 * vertex job is its point count less one, word 13 of the tiler job its
 * index count less one, words 14 and 15 its index address. */
const uint NULL_JOB = 3u;
const uint DIMENSION_WORD = 8u;
const uint COUNT_WORD = 13u;
const uint INDEX_ADDRESS_WORD = 14u;

void main()
{
	uint points = draw.words[0];
	uint count = draw.words[1];
	if (points == 0u || count == 0u || points > vertexCapacity || count > indexCapacity) {
		evaluationJob.words[4] = (evaluationJob.words[4] & ~255u) | NULL_JOB;
		if (geometryInput != 0u)
			draw.words[2] = 0u;
		else
			tilerJob.words[4] = (tilerJob.words[4] & ~255u) | NULL_JOB;
		if (capture != 0u)
			vertexData.words[1] = 0u;
		return;
	}
	if (capture != 0u)
		vertexData.words[1] = count;
	evaluationJob.words[DIMENSION_WORD] = points - 1u;
	if (geometryInput != 0u)
		draw.words[2] = count;
	else
		tilerJob.words[COUNT_WORD] = count - 1u;
	if (heapIndices != 0u && geometryInput == 0u) {
		tilerJob.words[INDEX_ADDRESS_WORD] = draw.words[2];
		tilerJob.words[INDEX_ADDRESS_WORD + 1u] = draw.words[3];
	}
	if (indicesPerPrimitive != 0u)
		atomicAdd(query.primitives, count / indicesPerPrimitive);
}
