#version 310 es
#extension GL_QXR_explicit_memory_access : require
/* xfb_prepare: one invocation before each captured draw's capture job.
 * With emulated stages the draw becomes their index list, as
 * pg_query_prepare describes it (binding 5 a view on it). The room left
 * is the smaller of the two max_primitives less, for each buffer, the
 * primitives its write position has used; each output record is the
 * host's unmoved copy of it moved by its buffer's position. On the fast
 * path this job also sizes the capture job, advances the positions and
 * counts; on the slow path the capture does. The rules are those of
 * emulation_conventions.glsl; the simulator's model does the same. */
layout(local_size_x = 1) in;

layout(std140) uniform constants {
	highp uint is_slow_path;
	highp uint has_tess;
	highp uint has_geom;
	highp uint max_primitives;
};

layout(std430, binding = 0) buffer xfb_desc_ {
	xfb_description xfb_desc;
};
layout(std430, binding = 1) buffer xfb_buffers_ {
	xfb_buffer xfb_buffers[];
};
layout(std430, binding = 2) buffer xfb_outputs_ {
	uvec2 xfb_outputs[];
};
layout(std430, binding = 3) buffer xfb_primitives_written_ {
	uvec2 xfb_primitives_written;
};
layout(std430, binding = 4) buffer tiler_job_ {
	gpu_tiler_job tiler_job;
};
layout(std430, binding = 5) buffer index_buffer_ {
	uvec4 index_buffer;
};
layout(std430, binding = 6) buffer geom_desc_ {
	geom_description geom_desc;
};

const uint NULL_JOB = 3u;
const uint COMPUTE_JOB = 9u;
const uint MAX_RECORDS = 64u;

/* What this code does not take ends the job here: a store to the top page
 * of the address space, which no allocation holds, faults it with nothing
 * it wrote kept. */
void refuse()
{
	store32QXR(uvec2(0xFFFFF000u, 0xFFFFFFFFu), 0, 1u);
}

uint ceil_log2(uint v)
{
	return v <= 1u ? 0u : uint(findMSB(v - 1u)) + 1u;
}

uint shifted(uint v, uint s)
{
	return s >= 32u ? 0u : v << s;
}

/* The capture job gets (x, y, 1) work groups, their size kept, a null job
 * (nothing fits) a compute job again; either count 0 makes it a null
 * job. */
void size_capture(uvec2 job, uint x, uint y)
{
	uint type = load32QXR(job, 16);
	if (x == 0u || y == 0u) {
		store32QXR(job, 16, (type & ~255u) | NULL_JOB);
		return;
	}
	uint split = load32QXR(job, 36);
	uint s3 = (split >> 10u) & 63u, s4 = s3 + ceil_log2(x), s5 = s4 + ceil_log2(y);
	if (s5 > 32u || s3 > 32u)
		refuse();
	if ((type & 255u) == NULL_JOB)
		store32QXR(job, 16, (type & ~255u) | COMPUTE_JOB);
	uint dims = load32QXR(job, 32);
	uint sizes = s3 >= 32u ? dims : dims & (shifted(1u, s3) - 1u);
	store32QXR(job, 32, sizes | shifted(x - 1u, s3) | shifted(y - 1u, s4));
	store32QXR(job, 36, (split & ~(63u << 16u | 63u << 22u)) | s4 << 16u | s5 << 22u);
}

void main()
{
	uint mode = xfb_desc.primitive_type & ZUNO_DRAW_MODE_MASK;
	uint per = mode == ZUNO_DRAW_POINTS ? 1u
	         : mode == ZUNO_DRAW_LINES || mode == ZUNO_DRAW_LINE_STRIP || mode == ZUNO_DRAW_LINE_LOOP ? 2u
	         : mode == ZUNO_DRAW_TRIANGLES || mode == ZUNO_DRAW_TRIANGLE_STRIP || mode == ZUNO_DRAW_TRIANGLE_FAN ? 3u
	         : 0u;
	uint k = min(uint(xfb_buffers.length()), 4u);
	uint records = uint(xfb_outputs.length());
	if (per == 0u || records > MAX_RECORDS) {
		refuse();
		return;
	}
	uint count = xfb_desc.count;
	uint instances = xfb_desc.instance_count;
	if (has_tess != 0u || has_geom != 0u) {
		/* The emulation's tiler job draws its list; a job that draws
		 * nothing has its dims and index count both 0. */
		uint last = tiler_job.shared_primitive_data.num_indices_minus_1;
		count = tiler_job.job_dims == 0u && last == 0u ? 0u : last + 1u;
		if (has_geom != 0u && geom_desc.shader_uses_layers != 0u)
			count = geom_desc.total_sum;
		uvec2 list = tiler_job.shared_primitive_data.index_array_address;
		uint misalignment = list.x & 63u;
		index_buffer = uvec4((list.x & ~63u) | 1u, list.y & 0x00FFFFFFu, 4u, count * 4u + misalignment);
		instances = 1u;
		xfb_desc.first_index = misalignment / 4u;
		xfb_desc.count = count;
		xfb_desc.instance_count = 1u;
		xfb_desc.first_vertex = 0u;
		xfb_desc.vertex_offset = 0u;
	}
	/* Each buffer's position uses whole primitives, a part one a whole. */
	uint room = min(max_primitives, xfb_desc.max_primitives);
	for (uint b = 0u; b < k; ++b) {
		uint position = xfb_buffers[b].position;
		uint hi, step;
		umulExtended(xfb_desc.buffer_strides[b], per, hi, step);
		uint used = hi != 0u ? (position != 0u ? 1u : 0u)
		          : step == 0u ? 0u
		          : position / step + (position % step != 0u ? 1u : 0u);
		room = used < room ? room - used : 0u;
	}
	xfb_desc.max_primitives = room;
	/* The host's unmoved records lie 512 bytes past the ones the capture
	 * reads. */
	uvec2 records_at = bufferAddressQXR(xfb_outputs[0]);
	for (uint r = 0u; r < records; ++r) {
		uvec2 record = load64QXR(records_at, int(ZUNO_XFB_UNMOVED_RECORDS + 8u * r));
		uint b = record.x & 0x1FFu;
		if (b < k)
			record.y += xfb_buffers[b].position;
		xfb_outputs[r] = record;
	}
	if (is_slow_path != 0u)
		return;
	/* The fast path: whole primitives of each instance, or whole
	 * instances of the room (a single instance its room). */
	uint each = count / per;
	uint needed_hi, needed;
	umulExtended(each, instances, needed_hi, needed);
	uint captured = each;
	if (needed_hi != 0u || needed > room) {
		if (instances == 1u)
			captured = room;
		else
			instances = each != 0u ? room / each : 0u;
	}
	uint width = captured * per, height = instances;
	if (width == 0u || height == 0u) {
		width = 0u;
		height = 0u;
	}
	xfb_desc.count = width;
	size_capture(xfb_desc.xfb_capture_job_address, width, height);
	for (uint b = 0u; b < k; ++b)
		xfb_buffers[b].position += width * height * xfb_desc.buffer_strides[b];
	/* No stream query: the counter's binding is the none address, which
	 * is never read or written. */
	if (bufferAddressQXR(xfb_primitives_written) != uvec2(0u, 0x80000000u))
		xfb_primitives_written += uvec2(height != 0u ? width / per * height : 0u, needed);
}
