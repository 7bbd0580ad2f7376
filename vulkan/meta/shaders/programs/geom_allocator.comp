#version 310 es
#extension GL_QXR_explicit_attribute_access : require
#extension GL_QXR_explicit_memory_access : require
/* geom_allocator: after the scan of a geometry stage with a count
 * variant, one invocation takes the stage's outputs from the JIT region
 * for the totals the scan left and hands each layer's tiler job its part
 * of the one index list, or, when the region has no room, sets its error
 * word and makes the jobs the outputs would feed null jobs. The sizes,
 * the order and the records are those of emulation_conventions.glsl; the
 * simulator's model does the same. */
layout(local_size_x = 1) in;

layout(location = 1) in highp uint offset_array;

layout(std430, binding = 0) buffer _SHADERS_SSBO_ALLOCATOR {
	jit_memory_region jit_mem_region;
};
layout(std430, binding = 1) buffer desc_ {
	geom_description desc;
};
layout(std430, binding = 2) buffer non_rmu_buffer_ {
	non_rmu_buffer_t non_rmu_buffer;
};
layout(std430, binding = 3) buffer out_abd_ {
	uvec4 out_abd[];
};
layout(std430, binding = 4) buffer output_job_ {
	gpu_compute_job output_job;
};
layout(std430, binding = 5) buffer out_semantic_ {
	uint out_semantic[];
};

const uint NULL_JOB = 3u;
const uint KIND_POSITION = 1u;
const uint KIND_SPECIAL = 12u;
const uint KIND_IMAGE = 13u;
const uint MAX_OUT_BUFFERS = 32u;
const uint MAX_LAYERS = 256u;
const uint POSITION_BYTES = 16u;

bool is_zero(uvec2 a) { return a.x == 0u && a.y == 0u; }

uvec2 add(uvec2 a, uint b)
{
	uint carry;
	uint lo = uaddCarry(a.x, b, carry);
	return uvec2(lo, a.y + carry);
}

uint ceil_log2(uint v)
{
	return v <= 1u ? 0u : uint(findMSB(v - 1u)) + 1u;
}

/* What this code does not take ends the job here: a store to the top page
 * of the address space, which no allocation holds, faults it with nothing
 * it wrote kept. */
void refuse()
{
	store32QXR(uvec2(0xFFFFF000u, 0xFFFFFFFFu), 0, 1u);
}

void make_null(uvec2 job)
{
	if (!is_zero(job)) {
		uint w = load32QXR(job, 16);
		store32QXR(job, 16, (w & ~255u) | NULL_JOB);
	}
}

/* An output buffer the draw places, and one of its own (not the
 * positions'). */
bool draw_places(uint kind) { return kind != KIND_IMAGE && kind != KIND_SPECIAL; }
bool own(uint kind) { return kind != KIND_POSITION && draw_places(kind); }

/* n x stride rounded up to 64, added to `need`; false past 32 bits. */
bool add_room(inout uint need, uint n, uint stride)
{
	uint hi, lo;
	umulExtended(n, stride, hi, lo);
	if (hi != 0u || lo > 0xFFFFFFC0u)
		return false;
	uint carry;
	need = uaddCarry(need, (lo + 63u) & ~63u, carry);
	return carry == 0u;
}

/* The tiler job of layer l: the draw's for layer 0, the array's after. */
uvec2 layer_job(uint l)
{
	return l == 0u ? desc.first_tiler_job_address : load64QXR(desc.tiler_job_array_address, int(8u * (l - 1u)));
}

/* Where layer l's indices start in the list: offset_array word F x (l +
 * 1), the total past the last layer; with nothing to draw all are the
 * total and offset_array is not read. */
uint layer_start(uint f, uint total, uint l)
{
	return l < max(desc.layer_count, 1u) && f != 0u && total != 0u ? loadExplicitQXR(offset_array, f * (l + 1u))
	                                                              : total;
}

/* Tiler job `job` draws `words` indices from `start` over `slots` slots;
 * no index makes it a null job. */
void draw_layer(uvec2 job, uint slots, uint words, uvec2 start, uvec2 position)
{
	if (is_zero(job))
		return;
	if (words == 0u || slots == 0u) {
		make_null(job);
		return;
	}
	uint split = load32QXR(job, 36);
	uint s = ceil_log2(slots);
	store32QXR(job, 32, slots - 1u);
	store32QXR(job, 36, (split & ~0x0FFFFFFFu) | s | s << 5u | s << 10u | s << 16u | s << 22u);
	store32QXR(job, 44, 0u);
	store32QXR(job, 48, ZUNO_EMULATION_RESTART);
	store32QXR(job, 52, words - 1u);
	store64QXR(job, 56, start);
	store64QXR(job, 144, position);
}

void main()
{
	uint f = desc.invocation_count;
	uint layers = max(desc.layer_count, 1u);
	uint total = desc.total_sum;
	uint n = uint(out_semantic.length());
	if (layers > MAX_LAYERS || n > MAX_OUT_BUFFERS || uint(out_abd.length()) < n)
		refuse();
	/* Each layer's list runs from its start to the next one's. */
	for (uint l = 0u; l < layers; ++l)
		if (layer_start(f, total, l) > layer_start(f, total, l + 1u))
			refuse();
	uint slots = f != 0u ? total : 0u;
	uvec2 base = jit_mem_region.base_address;
	uint used = jit_mem_region.used_bytes;
	bool full = false;
	uint need = 0u;
	if (slots != 0u) {
		full = is_zero(base) || used > 0xFFFFFFC0u || !add_room(need, slots, POSITION_BYTES) ||
		       !add_room(need, slots, 4u);
		for (uint k = 0u; k < n && !full; ++k)
			if (own(out_semantic[k]))
				full = !add_room(need, slots, out_abd[k].z);
		uint carry;
		uint end = uaddCarry((used + 63u) & ~63u, need, carry);
		full = full || carry != 0u || end > jit_mem_region.size_in_bytes;
	}
	if (full || slots == 0u) {
		if (full && !is_zero(jit_mem_region.error_flag_address))
			store32QXR(jit_mem_region.error_flag_address, 0, 1u);
		output_job.job_desc[4] = (output_job.job_desc[4] & ~255u) | NULL_JOB;
		for (uint l = 0u; l < layers; ++l)
			make_null(layer_job(l));
		return;
	}
	uint at = (used + 63u) & ~63u;
	uvec2 position = add(base, at);
	at += (slots * POSITION_BYTES + 63u) & ~63u;
	for (uint k = 0u; k < n; ++k) {
		uint kind = out_semantic[k];
		if (!draw_places(kind))
			continue;
		uvec4 record = out_abd[k];
		uint stride = own(kind) ? record.z : POSITION_BYTES;
		uvec2 address = own(kind) ? add(base, at) : position;
		out_abd[k] = uvec4(address.x | (record.x & 63u), address.y, record.z, slots * stride);
		if (own(kind))
			at += (slots * stride + 63u) & ~63u;
	}
	uvec2 list = add(base, at);
	at += (slots * 4u + 63u) & ~63u;
	non_rmu_buffer.index_buffer_out_ptr = list;
	jit_mem_region.used_bytes = at;
	for (uint l = 0u; l < layers; ++l)
	{
		uint start = layer_start(f, total, l);
		draw_layer(layer_job(l), slots, layer_start(f, total, l + 1u) - start, add(list, 4u * start), position);
	}
}
