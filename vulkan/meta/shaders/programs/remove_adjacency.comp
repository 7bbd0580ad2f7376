#version 310 es
#extension GL_QXR_explicit_attribute_access : require
#extension GL_QXR_explicit_memory_access : require
/* remove_adjacency: one invocation turns a draw of lines or triangles
 * with adjacency, drawn without a geometry stage, into the plain list of
 * lines or triangles its tiler job draws: each primitive's vertices
 * without the adjacent ones, in a list of 32-bit indices taken from the
 * JIT region, which the tiler job gets with its count. A tiler job that
 * drawcalls made a null job is left alone; no primitive, or no room in the
 * region (which also sets its error word), makes it a null job. The
 * orders and records are those of emulation_conventions.glsl; the
 * simulator's model does the same. */
layout(local_size_x = 1) in;

layout(location = 0) in highp uint index_buffer;

layout(std140) uniform default_uniform_buffer {
	highp uint primitive_type;
	highp uint implicit_indices;
	highp uint restart_index;
};

layout(std430, binding = 0) buffer _SHADERS_SSBO_ALLOCATOR {
	jit_memory_region jit_mem_region;
};
layout(std430, binding = 1) buffer _SHADERS_SSBO_REMOVE_ADJACENCY_COMMAND {
	draw_indexed_indirect_parameters indexed_indirect_params;
};
layout(std430, binding = 2) buffer _SHADERS_SSBO_REMOVE_ADJACENCY_TILER_JOB {
	gpu_tiler_job tiler_job;
};

const uint NULL_JOB = 3u;

bool is_zero(uvec2 a) { return a.x == 0u && a.y == 0u; }

uvec2 add(uvec2 a, uvec2 b)
{
	uint carry;
	uint lo = uaddCarry(a.x, b.x, carry);
	return uvec2(lo, a.y + b.y + carry);
}

/* What this code does not take ends the job here: a store to the top page
 * of the address space, which no allocation holds, faults it with nothing
 * it wrote kept. */
void refuse()
{
	store32QXR(uvec2(0xFFFFF000u, 0xFFFFFFFFu), 0, 1u);
}

/* The primitives of one run of n positions, by topology code. */
uint run_primitives(uint type, uint n)
{
	if (type == 7u)
		return n / 4u;
	if (type == 8u)
		return n >= 4u ? n - 3u : 0u;
	if (type == 9u)
		return n / 6u;
	return n >= 6u ? (n - 4u) / 2u : 0u;
}

/* Which of a run's positions is vertex v of the plain primitive k: the
 * adjacency primitive's vertices without the adjacent ones, the provoking
 * one first. */
uint vertex_of(uint type, uint k, uint v)
{
	if (type == 7u)
		return 4u * k + 1u + v;
	if (type == 8u)
		return k + 1u + v;
	if (type == 9u)
		return 6u * k + 2u * v;
	uint a = 2u * k;
	bool odd = (k & 1u) != 0u;
	return v == 0u ? a : (v == 1u) == odd ? a + 4u : a + 2u;
}

uint first;

uint index_at(uint i)
{
	return implicit_indices != 0u ? i : loadExplicitQXR(index_buffer, first + i);
}

/* Writes the primitives of the run of n positions at s from word q of
 * the list; returns the word past them. */
uint put_run(uint type, uint per, uint s, uint n, uvec2 list, uint q)
{
	uint m = run_primitives(type, n);
	for (uint k = 0u; k < m; ++k)
		for (uint c = 0u; c < per; ++c) {
			store32QXR(add(list, uvec2(4u * q, 0u)), 0, index_at(s + vertex_of(type, k, c)));
			++q;
		}
	return q;
}

void main()
{
	uint type = primitive_type;
	uint restart = implicit_indices != 0u ? 0u : restart_index;
	if (type < 7u || type > 10u)
		refuse();
	/* drawcalls found nothing to draw. */
	if ((tiler_job.job_desc[4] & 255u) == NULL_JOB)
		return;
	uint n = indexed_indirect_params.index_count;
	first = indexed_indirect_params.first_index;
	uint per = type <= 8u ? 2u : 3u;
	/* The runs between restarts and their primitives. */
	uint p = 0u;
	uint from = 0u;
	if (restart != 0u)
		for (uint i = 0u; i < n; ++i)
			if (index_at(i) == restart) {
				p += run_primitives(type, i - from);
				from = i + 1u;
			}
	p += run_primitives(type, n - from);

	uvec2 base = jit_mem_region.base_address;
	uint used = jit_mem_region.used_bytes;
	uint at = (used + 63u) & ~63u;
	uint hi, bytes;
	umulExtended(p, 4u * per, hi, bytes);
	uint carry;
	uint end = uaddCarry(at, (bytes + 63u) & ~63u, carry);
	bool full = p != 0u && (is_zero(base) || used > 0xFFFFFFC0u || hi != 0u || bytes > 0xFFFFFFC0u ||
	                        carry != 0u || end > jit_mem_region.size_in_bytes);
	if (full || p == 0u) {
		if (full && !is_zero(jit_mem_region.error_flag_address))
			store32QXR(jit_mem_region.error_flag_address, 0, 1u);
		/* A tiler job that draws nothing also has its space and index
		 * count 0, so that a primitives-generated query counts none. */
		tiler_job.job_desc[4] = (tiler_job.job_desc[4] & ~255u) | NULL_JOB;
		store32QXR(bufferAddressQXR(tiler_job.job_desc[0]), 32, 0u);
		tiler_job.shared_primitive_data.num_indices_minus_1 = 0u;
		return;
	}
	uvec2 list = add(base, uvec2(at, 0u));
	uint q = 0u;
	from = 0u;
	if (restart != 0u)
		for (uint i = 0u; i < n; ++i)
			if (index_at(i) == restart) {
				q = put_run(type, per, from, i - from, list, q);
				from = i + 1u;
			}
	q = put_run(type, per, from, n - from, list, q);
	tiler_job.shared_primitive_data.num_indices_minus_1 = q - 1u;
	tiler_job.shared_primitive_data.index_array_address = list;
	jit_mem_region.used_bytes = end;
}
