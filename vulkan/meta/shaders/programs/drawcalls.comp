#version 310 es
#extension GL_QXR_explicit_attribute_access : require
#extension GL_QXR_explicit_memory_access : require
#extension GL_QXR_jump : require
/* The draw scheduler's batch job: work group (x, y) completes draw record x
 * (binding 1) for view y, allocating the draw's vertex buffers from the
 * render pass's growable region (binding 0). The duties, which this code
 * and the simulator's model share:
 * - the record names view 0's jobs; view y's copies lie y strides after
 *   them (vertex job 256 bytes, tiler job 320, IDVS job 448) and its
 *   vertex-output buffer records are records y x vertex_out_abd_count on
 *   of the same table; the vertex-input records and draw parameters are
 *   view 0's to write;
 * - the parameters {count, instances, first vertex, first instance}, or
 *   for an indexed draw {count, instances, first index, vertex offset,
 *   first instance}: an indexed draw shades the index range the scan left
 *   in the record (index_scan_minimum .. maximum, plus the vertex offset)
 *   and hands the tiler the indices, the restart index and the
 *   base-vertex offset (0 - minimum) that maps an index to its slot;
 * - the vertex range and the instances go into both jobs' invocation
 *   spaces, the first vertex into the vertex call, for more than one
 *   instance the padded count code ((2o + 1) << s) into both calls;
 * - the position buffer (16 bytes a slot) and every vertex-output buffer
 *   but the position record (kind 1), the next stage's index view (kind
 *   12, which the host or a chain sets) and images (kind 13) are bumped
 *   from the region, 64-byte aligned; their addresses go into the records
 *   (the kind bits kept), the position buffer into both calls;
 * - no vertex or instance, no index in the range or indices past the
 *   bound index buffer, an empty viewport rectangle or a full region (which
 *   also sets the region's error word) make both jobs null jobs;
 * - per-instance vertex inputs (buffer records of type 4) become dividers
 *   of the slot by the padded count times their divisor, their attributes
 *   moved to the first instance's element less the first vertex;
 * - a transform-feedback description gets the draw's members, a
 *   tessellation description its patch and block counts and its jobs'
 *   work-group counts (no whole patch: those jobs and the control job
 *   become null jobs), the control stage's outputs and the chain's
 *   per-patch and scan buffers from the region after the draw's
 *   (place_tess_control_outputs, place_tess_passes), and its control
 *   stage the input words
 *   (IndexOffset_tc, PaddedInstanceSize_tc) and the start of an indexed
 *   draw's index view as a geometry stage gets them (stage_input), and
 *   its job a work group a patch in x and an instance in y, the two
 *   counts also in NumWorkGroups_tc (the stage numbers its patch
 *   y x NumWorkGroups_tc.x + x); a
 *   geometry description its draw members (the
 *   count, the invocations, the scan's words, blocks and groups), its
 *   count and output jobs one work group a primitive in x and an instance
 *   in y (NumWorkGroups_g of the non-RMU buffer the same), its scan jobs
 *   their work groups and its pass buffers from the region, after the
 *   vertex buffers (no invocation: its passes' jobs become null jobs),
 *   the stage's input words (IndexOffset_g, PaddedInstanceSize_g) and
 *   the start of an indexed draw's index view (stage_input);
 *   without a count variant also the stage's outputs, sized by the static
 *   count table, and its layers' tiler jobs (place_geom_outputs);
 * - the record's index size says whether the draw is indexed; a tiler
 *   job of 32-bit indices for a draw of none or of narrower ones is an
 *   adjacency draw's, whose space, base vertex (0 without indices) and
 *   restart index (0xFFFFFFFF) are written here and whose indices and
 *   their count the adjacency removal writes after;
 * - the draw parameters: {0, first instance}, {first vertex or vertex
 *   offset, first instance}, draw 0.
 * - the draw's vertex pilot (entry x of pilot_pc, {call descriptor, pilot
 *   program descriptor}; none when the second is 0) runs once, for view
 *   0, after the draw's records are written: jumpQXR enters the code at
 *   the low word of the descriptor's code address with the call
 *   descriptor's address as its argument (R0, R1). The jump moves only the
 *   program counter: the pilot runs in this thread, with this job's push
 *   words, tables and thread storage (which the scheduler sizes for the
 *   batch's pilots), and finds its draw's uniforms and the area it fills
 *   through its argument alone; the rest of its code address is this
 *   code's (the recorder refuses a pilot in other 4 GiB of code). It ends
 *   the thread.
 * Not done by this code, which faults the job instead: an emulated or
 * counted draw in a view other than 0, a geometry input type above 10
 * or more than 2^24 scan words, a space that does not fit the packed word, more
 * than 64 vertex inputs or 32 outputs. */
layout(local_size_x = 1) in;

layout(location = 0) in highp uvec4 pilot_pc;

layout(std430, binding = 0) buffer _SHADERS_SSBO_ALLOCATOR {
	jit_memory_region jit_mem_region;
};
layout(std430, binding = 1) buffer drawcalls_ {
	drawcall_description drawcalls[];
};

const uint TYPE_IDVS = 21u;
/* a > b */
bool greater(uvec2 a, uvec2 b) { return a.y > b.y || (a.y == b.y && a.x > b.x); }

uint floor_log2(uint v) { return uint(findMSB(v)); }

/* The quotient and remainder of the 64-bit n by the 32-bit d (d > 0). */
uvec2 divide(uvec2 n, uint d, out uint remainder)
{
	uvec2 q = uvec2(0u);
	uint r = 0u;
	for (int i = 63; i >= 0; --i) {
		uint bit = i >= 32 ? (n.y >> uint(i - 32)) & 1u : (n.x >> uint(i)) & 1u;
		/* r < d before the shift, so 2r + bit < 2d fits 33 bits */
		bool top = (r & 0x80000000u) != 0u;
		r = (r << 1u) | bit;
		if (top || r >= d) {
			r -= d;
			if (i >= 32)
				q.y |= 1u << uint(i - 32);
			else
				q.x |= 1u << uint(i);
		}
	}
	remainder = r;
	return q;
}

/* The smallest padded count (2o + 1) << s (o < 8) of at least n, and its
 * code o << 5 | s. */
uint padded_code(uint n, out uint padded)
{
	for (uint s = 0u; s < 32u; ++s)
		for (uint o = 0u; o < 8u; ++o)
			if (uint(2u * o + 1u) << s >= n && (s == 0u || (2u * o + 1u) <= (0xFFFFFFFFu >> s))) {
				padded = (2u * o + 1u) << s;
				return o << 5u | s;
			}
	padded = 0u;
	return 0u;
}

/* The tessellation description at `tess`: patches and blocks, the
 * work-group counts of its jobs; no whole patch makes them null jobs. */
void fill_tess(uvec2 tess, uint count, uint instances, inout bool empty)
{
	uint points = word(tess, 116u);
	uvec2 patches = points != 0u ? mul(count / points, instances) : uvec2(0u);
	if (empty || is_zero(patches)) {
		empty = true;
		make_null(pair(tess, 24u));
		for (uint k = 0u; k < 6u; ++k)
			make_null(pair(tess, 32u + 8u * k));
		return;
	}
	if (patches.y != 0u)
		refuse();
	uint n = patches.x;
	uint blocks = n / 32u + (n % 32u != 0u ? 1u : 0u);
	uint groups = n / 1024u + (n % 1024u != 0u ? 1u : 0u);
	/* pass 1, pass2 patch, block, sum, pass3 index, point */
	for (uint k = 0u; k < 6u; ++k) {
		uvec2 job = pair(tess, 32u + 8u * k);
		uint x = k == 1u ? blocks : k == 2u ? groups : n;
		if (!is_zero(job) && !set_groups(job, x))
			refuse();
	}
	put(tess, 124u, n);
	put(tess, 128u, blocks);
	put(tess, 132u, groups);
}

/* The tessellation chain's own buffers, taken after the draw's outputs
 * and the control stage's, each 64-byte aligned, and recorded in the
 * chain's table (records 5-9): processed_patch_info (8 bytes a patch),
 * patch_size and patch_offset (16 a patch), block_sum (16 a block) and
 * block_block_sum (16 a group); none past 32 bits of patches (fill_tess
 * refuses those). */
uint tess_pass_count(uint k, uint patches)
{
	return k < 3u ? patches : k == 3u ? patches / 32u + (patches % 32u != 0u ? 1u : 0u)
	                                  : patches / 1024u + (patches % 1024u != 0u ? 1u : 0u);
}
/* The control stage's outputs, taken before the chain's own buffers:
 * each buffer of the stage's output layout the draw places but the
 * evaluation stage's coordinates and patch numbers (the allocator's),
 * 64-byte
 * aligned in record order, of P x output_points_per_patch elements of its
 * stride, or P for the per-patch kinds (per-patch variables, the levels,
 * the bounding box); the chain's table records 1 and 3 name the levels'
 * and the box's buffers, which pass 1 reads through slots 1-4. More
 * records than a layout has, or control points past 32 bits, are
 * refused. */
bool per_patch(uint kind) { return kind == 9u || kind == 10u || kind == 11u; }
/* The evaluation stage's coordinates and patch numbers (kinds 7 and 8)
 * are the allocator's. */
bool control_placed(uint kind) { return draw_places(kind) && kind != 7u && kind != 8u; }
uint control_elements(uvec2 tess, uint kind, uint patches)
{
	return per_patch(kind) ? patches : patches * word(tess, 120u);
}
uvec2 tess_chain_bytes(uvec2 tess, uint count, uint instances)
{
	uint points = word(tess, 116u);
	uvec2 patches = points != 0u ? mul(count / points, instances) : uvec2(0u);
	uint p = patches.y == 0u ? patches.x : 0u;
	uint n = word(tess, 112u);
	if (n > 32u || mul(p, word(tess, 120u)).y != 0u)
		refuse();
	uvec2 records = pair(tess, 104u), kinds = pair(tess, 88u);
	uvec2 bytes = uvec2(0u);
	for (uint k = 0u; k < n; ++k) {
		uint kind = word(kinds, 4u * k);
		if (control_placed(kind))
			bytes = add2(bytes, align64(mul(control_elements(tess, kind, p), word(records, 16u * k + 8u))));
	}
	for (uint k = 0u; k < 5u; ++k)
		bytes = add2(bytes, align64(mul(tess_pass_count(k, p), k == 0u ? 8u : 16u)));
	return bytes;
}
uvec2 place_tess_control_outputs(uvec2 tess, uvec2 cursor)
{
	uvec2 table = pair(tess, 80u);
	uint patches = word(tess, 124u);
	uint n = word(tess, 112u);
	uvec2 records = pair(tess, 104u), kinds = pair(tess, 88u);
	for (uint k = 0u; k < n; ++k) {
		uint kind = word(kinds, 4u * k);
		if (!control_placed(kind))
			continue;
		uint stride = word(records, 16u * k + 8u);
		uint bytes = control_elements(tess, kind, patches) * stride;
		uint kind_bits = word(records, 16u * k) & 63u;
		put_pair(records, 16u * k, uvec2(cursor.x | kind_bits, cursor.y));
		put(records, 16u * k + 12u, bytes);
		if (!is_zero(table) && (kind == 10u || kind == 11u)) {
			uint r = kind == 10u ? 1u : 3u;
			put_pair(table, 16u * r, uvec2(cursor.x | 1u, cursor.y));
			put(table, 16u * r + 8u, stride);
			put(table, 16u * r + 12u, bytes);
		}
		cursor = add2(cursor, align64(uvec2(bytes, 0u)));
	}
	return cursor;
}
uvec2 place_tess_passes(uvec2 tess, uvec2 cursor)
{
	uvec2 table = pair(tess, 80u);
	uint patches = word(tess, 124u);
	for (uint k = 0u; k < 5u; ++k) {
		uint stride = k == 0u ? 8u : 16u;
		uint bytes = tess_pass_count(k, patches) * stride;
		if (!is_zero(table)) {
			put_pair(table, 16u * (5u + k), uvec2(cursor.x | 1u, cursor.y));
			put(table, 16u * (5u + k) + 8u, stride);
			put(table, 16u * (5u + k) + 12u, bytes);
		}
		cursor = add2(cursor, align64(uvec2(bytes, 0u)));
	}
	return cursor;
}

/* The control job of a tessellation description: a work group a patch
 * of an instance in x, an instance in y, the counts in NumWorkGroups_tc
 * for the stage (which numbers its patch y x the x count + x). */
void size_tess_control(uvec2 tess, uvec2 non_rmu, uint count, uint instances)
{
	uint points = word(tess, 116u);
	uint per_instance = points != 0u ? count / points : 0u;
	uvec2 control = pair(tess, 24u);
	if (!is_zero(control) && !set_groups2(control, per_instance, instances))
		refuse();
	if (!is_zero(non_rmu)) {
		put(non_rmu, 48u, per_instance);
		put(non_rmu, 52u, instances);
	}
}

/* The per-instance vertex inputs of the draw (view 0 only). */
void instanced_inputs(uint d, uint padded, uint first_vertex, uint first_instance)
{
	uvec2 divisors = drawcalls[d].offset_divisor_array_address;
	if (is_zero(divisors))
		return;
	uvec2 buffers = drawcalls[d].vertex_in_abd_address;
	uvec2 attributes = drawcalls[d].vertex_in_ad_address;
	uint buffer_count = drawcalls[d].vertex_in_abd_count;
	uint attribute_count = drawcalls[d].vertex_in_ad_count;
	if (buffer_count > 64u || attribute_count > 64u)
		refuse();
	for (uint k = 0u; k < buffer_count; ++k) {
		uvec2 b = add(buffers, 16u * k);
		uvec2 first = pair(b, 0u);
		if ((first.x & 63u) != 4u)
			continue;
		if (k + 1u >= buffer_count || (word(buffers, 16u * (k + 1u)) & 63u) != 0x20u)
			refuse();
		uint divisor = word(divisors, 8u * k + 4u);
		divisor = divisor != 0u ? divisor : 1u;
		uvec2 p = mul(padded, divisor);
		if (is_zero(p) || p.y != 0u)
			refuse();
		uint shift = floor_log2(p.x);
		uvec2 address = uvec2(first.x & ~63u, first.y & 0x00FFFFFFu);
		if ((p.x & (p.x - 1u)) == 0u) {
			put_pair(b, 0u, uvec2(address.x | 2u, address.y | shift << 24u));
		} else {
			/* big = 2^(32 + shift) + p / 2: magic = big / p - 2^31, rounding
			 * when the remainder passes p / 2 */
			uvec2 big = add(uvec2(0u, 1u << shift), p.x / 2u);
			uint rest;
			uvec2 q = divide(big, p.x, rest);
			uint magic = q.x - 0x80000000u;
			uint round_bit = rest > p.x / 2u ? 1u : 0u;
			put_pair(b, 0u, uvec2(address.x | 4u, address.y | shift << 24u | round_bit << 29u));
			put_pair(b, 16u, uvec2(0x20u, magic));
			put(b, 28u, divisor);
		}
		uint stride = word(b, 8u);
		for (uint j = 0u; j < attribute_count; ++j)
			if ((word(attributes, 8u * j) & 0x1FFu) == k)
				put(attributes, 8u * j + 4u,
				    word(divisors, 8u * j) + (first_instance / divisor - first_vertex) * stride);
	}
}

void complete(uint d, uint view)
{
	uvec2 tess = drawcalls[d].tess_address, xfb = drawcalls[d].xfb_address;
	uvec2 pg = drawcalls[d].pg_query_address, geom = drawcalls[d].geom_address;
	bool emulated = !is_zero(tess) || !is_zero(xfb) || !is_zero(pg) || !is_zero(geom);
	if (view != 0u && emulated)
		refuse();
	uvec2 vertex_job = drawcalls[d].vertex_job_address;
	uvec2 tiler_job = drawcalls[d].tiler_job_address;
	if (is_zero(tiler_job))
		refuse();
	uint type = byte_at(tiler_job, 16u);
	bool idvs = type == TYPE_IDVS;
	if (view != 0u) {
		if (!is_zero(vertex_job))
			vertex_job = add(vertex_job, view * 256u);
		tiler_job = add(tiler_job, view * (idvs ? 448u : 320u));
		type = byte_at(tiler_job, 16u);
		idvs = type == TYPE_IDVS;
	}
	/* The record's index size says whether the draw is indexed. An
	 * emulated stage's tiler job draws 32-bit indices whatever the draw,
	 * and so does an adjacency draw's, which draws the list the adjacency
	 * removal writes: a tiler job of 32-bit indices for a draw of none or
	 * of narrower ones is an adjacency draw's. Any other disagreement
	 * between the record and the job is refused. */
	uint index_bytes = drawcalls[d].index_size;
	uint index_type = index_bytes == 1u ? 1u : index_bytes == 2u ? 2u : index_bytes == 4u ? 3u : 0u;
	uint job_index_type = byte_at(tiler_job, 41u) & 7u;
	bool chained = !is_zero(tess) || !is_zero(geom);
	bool adjacency = !chained && job_index_type == 3u && index_type != 3u;
	if (!chained && ((index_bytes != 0u && index_type == 0u) || (job_index_type != index_type && !adjacency)))
		refuse();
	uvec2 params_at = drawcalls[d].param_buffer_address;
	uvec4 params = load128QXR(params_at);
	uint fifth = index_type != 0u ? word(params_at, 16u) : 0u;
	if (is_zero(vertex_job) && (!idvs || !is_zero(tess) || !is_zero(geom)))
		refuse();
	/* A geometry draw's primitives are sized as if nothing restarted:
	 * the reorder pass, which alone sees where restarts cut them, sizes
	 * the draw again for fewer. */
	bool restarts = ((byte_at(tiler_job, 42u) >> 3u) & 3u) != 0u;

	uint count = params.x, instances = params.y;
	uint first = params.z;
	bool empty = count == 0u || instances == 0u;
	/* The slots of one instance: the vertices or the index range; `wide`
	 * when the range has 2^32 slots or more. */
	uint span = count;
	bool wide = false;
	uint base_vertex = 0u, restart = 0u, lowest = 0u;
	uvec2 indices = uvec2(0u);
	if (index_type != 0u) {
		uint size = drawcalls[d].index_size;
		uint lo = drawcalls[d].index_scan_minimum, hi = drawcalls[d].index_scan_maximum;
		uint carry;
		uint last = uaddCarry(params.z, count, carry);
		empty = empty || lo > hi || carry != 0u || last > drawcalls[d].index_buffer_size;
		span = hi - lo + 1u;
		wide = lo > hi || (lo == 0u && hi == 0xFFFFFFFFu);
		first = lo + params.w;
		base_vertex = 0u - lo;
		lowest = lo;
		restart = drawcalls[d].index_scan_restart_index;
		indices = add2(drawcalls[d].index_buffer_address, mul(params.z, size));
	}
	if (!empty && !wide && ceil_log2(span) + ceil_log2(instances) > 32u)
		refuse();
	uvec2 vpd = drawcalls[d].vpd_address;
	if (!is_zero(vpd)) {
		uvec2 rect = pair(vpd, 24u);
		uint x0 = rect.x & 0xFFFFu, y0 = rect.x >> 16u, x1 = rect.y & 0xFFFFu, y1 = rect.y >> 16u;
		empty = empty || !(x0 <= x1 && y0 <= y1);
	}
	uint padded = span;
	uint code = 0u;
	if (instances > 1u && !empty && !wide)
		code = padded_code(span, padded);

	/* The buffers: positions, then one per vertex-output record. */
	uint outputs = drawcalls[d].vertex_out_abd_count;
	if (outputs > 32u)
		refuse();
	uvec2 out_table = add2(drawcalls[d].vertex_out_abd_address, mul(16u * outputs, view));
	uvec2 kinds = drawcalls[d].vertex_out_semantic_address;
	/* A tessellated draw's primitives come from its chain: the geometry
	 * stage after it is sized by the chain's allocator, not here. */
	uvec2 sized_geom = is_zero(tess) ? geom : uvec2(0u);
	geom_sizes g = geom_sizes(0u, 0u, 0u, 0u, 0u);
	if (!is_zero(sized_geom)) {
		g = size_geom(geom, count, instances, empty);
		empty = empty || g.invocations == 0u;
	}
	geom_outputs geom_out = geom_outputs(false, 0u, 0u);
	if (!is_zero(sized_geom) && !empty)
		geom_out = size_geom_outputs(geom, g);
	uvec2 slots = mul(padded, instances);
	uvec2 need = align64(mul(slots.x, 16u));
	need.y += slots.y * 16u;
	need = add(need, geom_pass_bytes(g));
	if (!is_zero(tess))
		need = add2(need, tess_chain_bytes(tess, count, instances));
	need = add2(need, geom_output_bytes(geom, geom_out));
	for (uint k = 0u; k < outputs; ++k) {
		uint kind = word(kinds, 4u * k);
		uint stride = word(out_table, 16u * k + 8u);
		if (kind != KIND_POSITION && draw_places(kind))
			need = add2(need, align64(mul(slots.x, stride)));
	}
	uvec2 base = jit_mem_region.base_address;
	uint size = jit_mem_region.size_in_bytes;
	uvec2 used = align64(uvec2(jit_mem_region.used_bytes, 0u));
	if (!empty && (is_zero(base) || wide || slots.y != 0u || greater(add2(used, need), uvec2(size, 0u)))) {
		uvec2 error = jit_mem_region.error_flag_address;
		if (!is_zero(error))
			put(error, 0u, 1u);
		empty = true;
	}
	if (!is_zero(xfb)) {
		bool indexed = index_type != 0u;
		put(xfb, 8u, byte_at(tiler_job, 40u));
		put(xfb, 12u, padded);
		put(xfb, 16u, params.x);
		put(xfb, 20u, params.y);
		/* An indexed draw's first vertex is the index of slot 0, so a
		 * capture finds index i at slot i - lowest. */
		put(xfb, 24u, indexed ? lowest : params.z);
		put(xfb, 28u, indexed ? params.z : 0u);
		put(xfb, 32u, indexed ? params.w : 0u);
		put(xfb, 36u, 0xFFFFFFFFu);
	}
	/* The counting description: the draw mode, bit 8 when the tiler
	 * restarts (restart mode, bits 3-4 at byte 42), first index or
	 * vertex, count, instances and the restart index. */
	if (!is_zero(pg)) {
		put(pg, 0u, byte_at(tiler_job, 40u) | (restarts ? 0x100u : 0u));
		put(pg, 4u, params.z);
		put(pg, 8u, params.x);
		put(pg, 12u, params.y);
		put(pg, 16u, restarts ? restart : 0xFFFFFFFFu);
	}
	if (!is_zero(tess))
		fill_tess(tess, count, instances, empty);
	if (empty) {
		if (!is_zero(geom))
			null_geom(geom);
		make_null(vertex_job);
		make_null(tiler_job);
		return;
	}
	uint first_instance = index_type != 0u ? fifth : params.w;
	if (view == 0u)
		instanced_inputs(d, padded, first, first_instance);

	uvec2 cursor = add2(base, used);
	uvec2 position = cursor;
	cursor = add2(cursor, align64(mul(slots.x, 16u)));
	for (uint k = 0u; k < outputs; ++k) {
		uint kind = word(kinds, 4u * k);
		if (!draw_places(kind))
			continue;
		bool own = kind != KIND_POSITION;
		uint stride = own ? word(out_table, 16u * k + 8u) : 16u;
		uint kind_bits = word(out_table, 16u * k) & 63u;
		uvec2 address = own ? cursor : position;
		uint bytes = slots.x * stride;
		put_pair(out_table, 16u * k, uvec2(address.x | kind_bits, address.y));
		put(out_table, 16u * k + 12u, bytes);
		if (own)
			cursor = add2(cursor, align64(uvec2(bytes, 0u)));
	}
	uvec2 non_rmu = view == 0u ? drawcalls[d].non_rmu_buffer_address : uvec2(0u);
	stage_input stage_in = stage_input(index_type != 0u, base_vertex, padded,
	                                   drawcalls[d].index_buffer_address.x + params.z * drawcalls[d].index_size);
	if (!is_zero(sized_geom)) {
		cursor = fill_geom(geom, g, count, instances, stage_in, non_rmu, cursor);
		cursor = place_geom_outputs(geom, g, geom_out, tiler_job, non_rmu, cursor);
	}
	if (!is_zero(tess)) {
		write_stage_input(stage_in, non_rmu, 24u, 28u, pair(tess, 96u));
		size_tess_control(tess, non_rmu, count, instances);
		cursor = place_tess_control_outputs(tess, cursor);
		cursor = place_tess_passes(tess, cursor);
	}
	uvec2 call = !is_zero(vertex_job) ? add(vertex_job, 64u) : add(tiler_job, 256u);
	/* The tiler job of a tessellated or geometry draw draws what the chain
	 * generates: its allocator sets the job's space, indices and
	 * positions. An adjacency draw's gets its indices and their count
	 * from the adjacency removal; its list never restarts. */
	if (is_zero(tess) && is_zero(geom)) {
		write_space(tiler_job, span, instances);
		if (!adjacency)
			put(tiler_job, 52u, count - 1u);
		if (job_index_type != 0u) {
			put(tiler_job, 44u, base_vertex);
			put(tiler_job, 48u, adjacency ? 0xFFFFFFFFu : restart);
			if (!adjacency)
				put_pair(tiler_job, 56u, indices);
		}
		if (instances > 1u)
			put_byte(tiler_job, 130u, code);
		put_pair(tiler_job, 144u, position);
	}
	jit_mem_region.used_bytes = cursor.x - base.x;
	if (!is_zero(vertex_job))
		write_space(vertex_job, span, instances);
	put(call, 4u, first);
	if (instances > 1u)
		put_byte(call, 2u, code);
	put_pair(call, 16u, position);
	if (!is_zero(non_rmu)) {
		put(non_rmu, 80u, 0u);
		put(non_rmu, 84u, first_instance);
		put(non_rmu, 88u, index_type != 0u ? params.w : params.z);
		put(non_rmu, 92u, first_instance);
		put(non_rmu, 96u, 0u);
	}
}

void main()
{
	uint d = gl_WorkGroupID.x;
	uint view = gl_WorkGroupID.y;
	/* The draw's vertex pilot: entry d of pilot_pc, {call descriptor,
	 * pilot program descriptor}, read first (a table without the draw's
	 * entry faults the job before anything is written). */
	uvec4 entry = loadExplicitQXR(pilot_pc, d);
	complete(d, view);
	/* Then view 0's work group enters the pilot's code (the first word of
	 * its program descriptor) with the call descriptor as its argument;
	 * the pilot ends the thread. */
	if (view == 0u && (entry.z != 0u || entry.w != 0u)) {
		uvec2 code = load64QXR(entry.zw);
		jumpQXR(uvec4(entry.xy, code.x, 0u));
	}
}
