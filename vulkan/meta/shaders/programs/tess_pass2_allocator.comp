#version 310 es
#extension GL_QXR_explicit_attribute_access : require
#extension GL_QXR_explicit_memory_access : require
/* tess_pass2_allocator, built with IDVS tess_pass2_allocator_IDVS
 * (whose evaluation stage runs in the draw's IDVS job, without a job of
 * its own) and with GEOMETRY tess_pass2_allocator_GEOMETRY (a geometry
 * stage continues the draw: no tiler job; the stage is sized after the
 * evaluation outputs as drawcalls sizes a geometry draw, for the index
 * words and one instance, its input view the index words): after the tessellation scan, one invocation takes the outputs
 * of the rest of the chain from the JIT region for the totals in
 * total_sum, records them in the chain's table, the evaluation stage's
 * output records and the control layout's coordinate and patch-number
 * records, and gives the pass-4 jobs, the evaluation job
 * and the tiler job their counts; when the region has no room it sets
 * its error word, and then, or with nothing to draw, makes every job
 * after it a null job. The sizes, the order and the records are those of
 * emulation_conventions.glsl; the simulator's model does the same. */
layout(local_size_x = 1) in;

layout(std430, binding = 0) buffer _SHADERS_SSBO_ALLOCATOR {
	jit_memory_region jit_mem_region;
};
layout(std430, binding = 1) buffer desc_ {
	tess_description desc;
};
layout(std430, binding = 2) buffer tess_pass_abd_ {
	uvec4 tess_pass_abd[];
};
layout(std430, binding = 3) buffer pass3_index_job_ {
	gpu_compute_job pass3_index_job;
};
layout(std430, binding = 4) buffer pass3_point_job_ {
	gpu_compute_job pass3_point_job;
};
layout(std430, binding = 5) buffer pass4_index_job_ {
	gpu_compute_job pass4_index_job;
};
layout(std430, binding = 6) buffer pass4_point_job_ {
	gpu_compute_job pass4_point_job;
};
#ifndef IDVS
layout(std430, binding = 7) buffer eval_job_ {
	gpu_compute_job eval_job;
};
#endif
#ifndef GEOMETRY
layout(std430, binding = 8) buffer tiler_job_ {
	gpu_tiler_job tiler_job;
};
#endif
layout(std430, binding = 9) buffer ctrl_out_abd_ {
	uvec4 ctrl_out_abd[];
};
layout(std430, binding = 10) buffer eval_out_abd_ {
	uvec4 eval_out_abd[];
};
layout(std430, binding = 11) buffer ctrl_out_semantic_ {
	uint ctrl_out_semantic[];
};
layout(std430, binding = 12) buffer eval_out_semantic_ {
	uint eval_out_semantic[];
};

const uint KIND_TESS_COORD = 7u;
const uint KIND_PATCH_NUMBER = 8u;
const uint MAX_OUT_BUFFERS = 32u;
const uint POSITION_BYTES = 16u;

uint round_up(uint v) { return (v + 63u) & ~63u; }

uint null_header(uint w) { return (w & ~255u) | NULL_JOB; }

/* An output buffer of its own (not the positions'). */
bool own(uint kind) { return kind != KIND_POSITION && draw_places(kind); }

/* A record of the generated points' coordinates or patch numbers. */
bool of_points(uint kind) { return kind == KIND_TESS_COORD || kind == KIND_PATCH_NUMBER; }

/* An evaluation output held by a buffer of the control stage's outputs
 * (a record's address that one of the control records the draw places
 * also names) was placed with those and is not this program's to place. */
bool placed_before(uvec4 record, uint controls)
{
	uint x = record.x & ~63u;
	if (x == 0u && record.y == 0u)
		return false;
	for (uint c = 0u; c < controls; ++c)
		if (draw_places(ctrl_out_semantic[c]) && (ctrl_out_abd[c].x & ~63u) == x && ctrl_out_abd[c].y == record.y)
			return true;
	return false;
}

/* n x stride rounded up to 64, added to `need`; false past 32 bits. */
bool add_room(inout uint need, uint n, uint stride)
{
	uint hi, lo;
	umulExtended(n, stride, hi, lo);
	if (hi != 0u || lo > 0xFFFFFFC0u)
		return false;
	uint carry;
	need = uaddCarry(need, round_up(lo), carry);
	return carry == 0u;
}

/* Whether x work groups fit the dimension word of a job whose
 * work-group size takes the bits below s3 = bits 10-15 of its split
 * word; and the two words with the counts (x, 1, 1), the size kept. */
bool groups_fit(uint split, uint x) { return ((split >> 10u) & 63u) + ceil_log2(x) <= 32u; }
uvec2 groups(uint dims, uint split, uint x)
{
	uint s3 = (split >> 10u) & 63u, s4 = s3 + ceil_log2(x);
	uint word = s3 >= 32u ? dims : (dims & ((1u << s3) - 1u)) | (x - 1u) << s3;
	return uvec2(word, (split & ~(63u << 16u | 63u << 22u)) | s4 << 16u | s4 << 22u);
}

void main()
{
	uvec4 total = desc.total_sum;
	bool fits = groups_fit(pass4_index_job.job_dims_split, total.x) &&
	            groups_fit(pass4_point_job.job_dims_split, total.y);
#ifndef IDVS
	fits = fits && groups_fit(eval_job.job_dims_split, total.w);
#endif
	uint n = uint(eval_out_abd.length()), controls = uint(ctrl_out_abd.length());
	if (!fits || n > MAX_OUT_BUFFERS || controls > MAX_OUT_BUFFERS)
		refuse();
	bool any = total.x != 0u && total.y != 0u && total.z != 0u && total.w != 0u;
#ifdef GEOMETRY
	/* The geometry stage reads the z index words (its primitives by its
	 * input type), one instance. */
	uvec2 geom = desc.geom_address, geom_non_rmu = uvec2(0u);
	geom_sizes gs = geom_sizes(0u, 0u, 0u, 0u, 0u);
	geom_outputs go = geom_outputs(false, 0u, 0u);
	if (!is_zero(geom)) {
		geom_non_rmu = pair(geom, 64u);
		gs = size_geom(geom, total.z, 1u, !any);
		any = any && gs.invocations != 0u;
		if (any)
			go = size_geom_outputs(geom, gs);
	}
#endif
	uvec2 base = jit_mem_region.base_address;
	uint used = jit_mem_region.used_bytes;
	bool full = false;
	if (any) {
		uint need = 0u;
		full = is_zero(base) || used > 0xFFFFFFC0u || !add_room(need, total.w, POSITION_BYTES) ||
		       !add_room(need, total.x, 16u) || !add_room(need, total.y, 16u) || !add_room(need, total.z, 4u) ||
		       !add_room(need, total.w, 4u) || !add_room(need, total.w, 4u);
		for (uint k = 0u; k < n && !full; ++k)
			if (own(eval_out_semantic[k]) && !of_points(eval_out_semantic[k]) &&
			    !placed_before(eval_out_abd[k], controls))
				full = !add_room(need, total.w, eval_out_abd[k].z);
#ifdef GEOMETRY
		uvec2 geom_bytes = add(geom_output_bytes(geom, go), geom_pass_bytes(gs));
		uint geom_carry;
		need = uaddCarry(need, geom_bytes.x, geom_carry);
		full = full || geom_bytes.y != 0u || geom_carry != 0u;
#endif
		uint carry;
		uint end = uaddCarry(round_up(used), need, carry);
		full = full || carry != 0u || end > jit_mem_region.size_in_bytes;
	}
	if (full || !any) {
		if (full && !is_zero(jit_mem_region.error_flag_address))
			store32QXR(jit_mem_region.error_flag_address, 0, 1u);
		pass3_index_job.job_desc[4] = null_header(pass3_index_job.job_desc[4]);
		pass3_point_job.job_desc[4] = null_header(pass3_point_job.job_desc[4]);
		pass4_index_job.job_desc[4] = null_header(pass4_index_job.job_desc[4]);
		pass4_point_job.job_desc[4] = null_header(pass4_point_job.job_desc[4]);
#ifndef IDVS
		eval_job.job_desc[4] = null_header(eval_job.job_desc[4]);
#endif
#ifdef GEOMETRY
		if (!is_zero(geom)) {
			null_geom(geom);
			make_null(pair(geom, 48u));
		}
#else
		tiler_job.job_desc[4] = null_header(tiler_job.job_desc[4]);
#endif
		return;
	}
	/* Buffers 10-14 in turn; 15-17 are 12-14 seen four, two and four
	 * elements at a time. */
	uint at = round_up(used);
	uvec2 buffers[5];
	uint bytes[5] = uint[5](16u * total.x, 16u * total.y, 4u * total.z, 4u * total.w, 4u * total.w);
	const uint strides[8] = uint[8](16u, 16u, 4u, 4u, 4u, 16u, 8u, 16u);
	for (uint k = 0u; k < 5u; ++k) {
		buffers[k] = add(base, at);
		at += round_up(bytes[k]);
	}
	for (uint k = 0u; k < 8u; ++k) {
		uint b = k < 5u ? k : k - 3u;
		tess_pass_abd[10u + k] = uvec4(buffers[b].x | VIEW_KIND_LINEAR, buffers[b].y, strides[k], bytes[b]);
	}
	/* The evaluation stage reads its coordinates and patch numbers
	 * through the control layout's records of those kinds: buffers 13
	 * and 14. */
	for (uint c = 0u; c < controls; ++c) {
		uint kind = ctrl_out_semantic[c];
		if (kind == KIND_TESS_COORD || kind == KIND_PATCH_NUMBER) {
			uvec2 address = kind == KIND_TESS_COORD ? buffers[3] : buffers[4];
			uvec4 record = ctrl_out_abd[c];
			ctrl_out_abd[c] = uvec4(address.x | (record.x & 63u), address.y, record.z, 4u * total.w);
		}
	}
	/* The evaluation outputs for w vertices: the positions, then each
	 * buffer of its own that the control stage's do not hold. */
	uint slots = total.w;
	uvec2 position = add(base, at);
	at += round_up(slots * POSITION_BYTES);
	for (uint k = 0u; k < n; ++k) {
		uint kind = eval_out_semantic[k];
		uvec4 record = eval_out_abd[k];
		/* A record of the points' coordinates or patch numbers (the next
		 * stage's view of them, as a geometry stage reads its primitive
		 * ids) is buffer 13 or 14. */
		if (of_points(kind)) {
			uvec2 address = kind == KIND_TESS_COORD ? buffers[3] : buffers[4];
			eval_out_abd[k] = uvec4(address.x | (record.x & 63u), address.y, record.z, 4u * total.w);
			continue;
		}
		if (!draw_places(kind) || placed_before(record, controls))
			continue;
		uint stride = own(kind) ? record.z : POSITION_BYTES;
		uvec2 address = own(kind) ? add(base, at) : position;
		eval_out_abd[k] = uvec4(address.x | (record.x & 63u), address.y, record.z, slots * stride);
		if (own(kind))
			at += round_up(slots * stride);
	}
#ifdef GEOMETRY
	if (!is_zero(geom)) {
		/* The stage's input view, the index words from their start: its
		 * address (kind bits kept) and size; its stride is the host's
		 * (the indices one primitive takes). The record is one of the
		 * evaluation output records, so it is written after them. */
		uvec2 view = pair(geom, 72u);
		if (!is_zero(view)) {
			put_pair(view, 0u, uvec2(buffers[2].x | (word(view, 0u) & 63u), buffers[2].y));
			put(view, 12u, bytes[2]);
		}
		uvec2 cursor = add(base, at);
		cursor = fill_geom(geom, gs, total.z, 1u, stage_input(true, 0u, total.w, 0u), geom_non_rmu, cursor);
		cursor = place_geom_outputs(geom, gs, go, pair(geom, 48u), geom_non_rmu, cursor);
		at = cursor.x - base.x;
	}
#endif
	jit_mem_region.used_bytes = at;
	uvec2 g = groups(pass4_index_job.job_dims, pass4_index_job.job_dims_split, total.x);
	pass4_index_job.job_dims = g.x;
	pass4_index_job.job_dims_split = g.y;
	g = groups(pass4_point_job.job_dims, pass4_point_job.job_dims_split, total.y);
	pass4_point_job.job_dims = g.x;
	pass4_point_job.job_dims_split = g.y;
#ifndef IDVS
	g = groups(eval_job.job_dims, eval_job.job_dims_split, slots);
	eval_job.job_dims = g.x;
	eval_job.job_dims_split = g.y;
#endif
#ifndef GEOMETRY
	/* The tiler job: w vertex slots, one instance, the z index words. */
	uint s = ceil_log2(slots);
	tiler_job.job_dims = slots - 1u;
	tiler_job.job_dims_split = (tiler_job.job_dims_split & ~0x0FFFFFFFu) | s | s << 5u | s << 10u | s << 16u | s << 22u;
	tiler_job.shared_primitive_data.num_indices_minus_1 = total.z - 1u;
	tiler_job.shared_primitive_data.index_array_address = buffers[2];
	tiler_job.dcd.vertex_position_array_address = position;
#endif
}
