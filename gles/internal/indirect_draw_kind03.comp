#version 310 es
/* Writes an indirect draw's command into its vertex and tiler jobs, which
 * the CPU built for the most the draw may ask ("vertexCapacity" vertices
 * that every attribute's buffer holds, "instanceCapacity" instances of
 * the varyings' padded layout, "indexCapacity" indices the element buffer
 * holds): the counts of both jobs' dimension words (the instance field
 * starts at bit "instanceShift", as built), the vertex job's first vertex,
 * the tiler job's count, and for indices the tiler job's index address and
 * base (every view's tiler job alike). During a GL_PRIMITIVES_GENERATED query ("countPrimitives" 1) the
 * primitives the command draws are added to the query's counter (slot 18):
 * every run between restart indices counted as the mode
 * ("inputPrimitiveType", the internal primitive code) makes them. The
 * vertex job's attributes that step per instance (their buffers are of a
 * divisor type) step back by the first vertex, as the CPU sets them for a
 * direct draw: the attribute unit adds the first vertex to every
 * element. The vertex job of an indexed command shades the vertices its
 * indices name after the base vertex, lowest to highest.
 *
 * A command of no vertex or instance, or past what the jobs were built for
 * (vertices the buffers do not hold, indices past the element buffer or
 * naming such vertices), makes both null jobs: nothing is drawn and
 * nothing is read or written outside their memory. */
layout(local_size_x = 1) in;

uniform uint indexTypeCode; /* 0: arrays; 1, 2, 3 (+8 with restart): index sizes 1, 2, 4 */
uniform uint vertexCapacity;
uniform uint instanceCapacity;
uniform uint instanceShift;
uniform uint indexCapacity;
uniform uint restartIndex;       /* 0: no restart */
uniform uint inputIndexSize;     /* 1, 2 or 4 bytes */
uniform uint inputIndicesOffset; /* bytes from the start of the block */
uniform uint countPrimitives;
uniform uint inputPrimitiveType;
uniform uint attributeCount; /* of the vertex job's attribute table */
uniform uint bufferCount;    /* of its buffer table */
uniform uint tilerCount;     /* tiler jobs, 256 bytes apart: one a view */

/* {count, instances, first vertex, reserved} or {count, instances, first
 * index, base vertex, reserved}. */
layout(std430, binding = 4) readonly buffer Command { uint words[]; } command;
/* The element buffer. */
layout(std430, binding = 1) readonly buffer Indices { uint words[]; } indices;
/* The jobs: header type byte in word 4, dimensions in word 8; the vertex
 * job's first vertex in word 17; the tiler job's base vertex in word 11,
 * count less one in word 13, index address in words 14 and 15, first
 * vertex in word 33. */
layout(std430, binding = 44) buffer VertexJob { uint words[]; } vertexJob;
layout(std430, binding = 43) buffer TilerJob { uint words[]; } tilerJob;
layout(std430, binding = 18) buffer Query { uint primitives; } query;
/* The vertex job's buffer table (16 bytes an entry: type in the low 6
 * bits, stride in word 2) and attribute table (8 bytes: buffer entry in
 * the low 9 bits, offset in word 1). */
layout(std430, binding = 46) readonly buffer InputBuffers { uint words[]; } inputBuffers;
layout(std430, binding = 47) buffer InputAttributes { uint words[]; } inputAttributes;

const uint BUFFER_POT_DIVISOR = 2u;
const uint BUFFER_NPOT_DIVISOR = 4u;

const uint NULL_JOB = 3u;

uint index_at(uint i)
{
	uint at = inputIndicesOffset + i * inputIndexSize;
	uint word = indices.words[at >> 2u];
	if (inputIndexSize == 4u)
		return word;
	uint shift = (at & 3u) * 8u;
	return inputIndexSize == 2u ? (word >> shift) & 65535u : (word >> shift) & 255u;
}

/* The primitives of a run of n vertices (or indices). */
uint run_primitives(uint n)
{
	switch (inputPrimitiveType) {
	case 1u: return n;
	case 2u: return n / 2u;
	case 4u: return n < 2u ? 0u : n - 1u;
	case 6u: return n < 2u ? 0u : n;
	case 8u: return n / 3u;
	default: return n < 3u ? 0u : n - 2u; /* strips and fans */
	}
}

void count_primitives(uint instances, uint primitives)
{
	if (countPrimitives != 0u)
		atomicAdd(query.primitives, instances * primitives);
}

void step_back_instanced(uint first)
{
	for (uint n = 0u; n < attributeCount; ++n) {
		uint b = inputAttributes.words[2u * n] & 511u;
		if (b >= bufferCount)
			continue;
		uint type = inputBuffers.words[4u * b] & 63u;
		if (type == BUFFER_POT_DIVISOR || type == BUFFER_NPOT_DIVISOR)
			inputAttributes.words[2u * n + 1u] -= inputBuffers.words[4u * b + 2u] * first;
	}
}

void drop()
{
	vertexJob.words[4] = (vertexJob.words[4] & ~255u) | NULL_JOB;
	for (uint t = 0u; t < tilerCount; ++t)
		tilerJob.words[64u * t + 4u] = (tilerJob.words[64u * t + 4u] & ~255u) | NULL_JOB;
}

void main()
{
	uint count = command.words[0];
	uint instances = command.words[1];
	uint first = command.words[2];
	if (count == 0u || instances == 0u || instances > instanceCapacity) {
		drop();
		return;
	}
	if (indexTypeCode == 0u) {
		if (count > vertexCapacity || first > vertexCapacity - count) {
			drop();
			return;
		}
		uint dims = (count - 1u) | ((instances - 1u) << instanceShift);
		vertexJob.words[8] = dims;
		vertexJob.words[17] = first;
		for (uint t = 0u; t < tilerCount; ++t) {
			tilerJob.words[64u * t + 8u] = dims;
			tilerJob.words[64u * t + 13u] = count - 1u;
			tilerJob.words[64u * t + 33u] = first;
		}
		step_back_instanced(first);
		count_primitives(instances, run_primitives(count));
		return;
	}
	if (count > indexCapacity || first > indexCapacity - count) {
		drop();
		return;
	}
	/* The vertices the indices name: each must lie in the buffers. */
	int base = int(command.words[3]);
	uint lo = 4294967295u, hi = 0u, run = 0u, primitives = 0u;
	for (uint i = 0u; i < count; ++i) {
		uint index = index_at(first + i);
		if (restartIndex != 0u && index == restartIndex) {
			primitives += run_primitives(run);
			run = 0u;
			continue;
		}
		++run;
		uint vertex;
		if (base >= 0) {
			if (uint(base) > 4294967295u - index) {
				drop();
				return;
			}
			vertex = index + uint(base);
		} else {
			uint back = uint(-(base + 1)) + 1u;
			if (index < back) {
				drop();
				return;
			}
			vertex = index - back;
		}
		if (vertex >= vertexCapacity) {
			drop();
			return;
		}
		lo = min(lo, vertex);
		hi = max(hi, vertex);
	}
	if (hi < lo) {
		drop(); /* restart indices only */
		return;
	}
	uint dims = (hi - lo) | ((instances - 1u) << instanceShift);
	vertexJob.words[8] = dims;
	vertexJob.words[17] = lo;
	for (uint t = 0u; t < tilerCount; ++t) {
		uint at = 64u * t;
		tilerJob.words[at + 8u] = dims;
		/* Index i draws the vertex job's slot i + base - lo. */
		tilerJob.words[at + 11u] = uint(base) - lo;
		tilerJob.words[at + 13u] = count - 1u;
		uint carry;
		tilerJob.words[at + 14u] = uaddCarry(tilerJob.words[at + 14u], first * inputIndexSize, carry);
		tilerJob.words[at + 15u] += carry;
		tilerJob.words[at + 33u] = lo;
	}
	step_back_instanced(lo);
	count_primitives(instances, primitives + run_primitives(run));
}
