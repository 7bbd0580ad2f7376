/* The memory, job and geometry-sizing helpers of the programs that take
 * emulated stages' outputs from the JIT region and size their jobs
 * (drawcalls and the tessellation allocators): 64-bit values as uvec2
 * (low, high), loads and stores at 64-bit addresses, job headers and
 * work-group counts, and the sizing of a geometry stage without a count
 * variant, which drawcalls does for a geometry draw and the geometry
 * tessellation allocator for the stage after the chain. The build puts
 * this text after gpu_records.glsl. */

const uint NULL_JOB = 3u;
const uint KIND_POSITION = 1u;
const uint KIND_SPECIAL = 12u;
const uint KIND_IMAGE = 13u;
const uint VIEW_KIND_LINEAR = 1u;

/* An output buffer the draw places: not an image's, not the next stage's
 * index view (the host's or a chain's). */
bool draw_places(uint kind)
{
	return kind != KIND_IMAGE && kind != KIND_SPECIAL;
}

/* ---- 64-bit values as uvec2 (low, high) ---- */

bool is_zero(uvec2 a) { return a.x == 0u && a.y == 0u; }

uvec2 add(uvec2 a, uint b)
{
	uint carry;
	uint lo = uaddCarry(a.x, b, carry);
	return uvec2(lo, a.y + carry);
}

uvec2 add2(uvec2 a, uvec2 b)
{
	uint carry;
	uint lo = uaddCarry(a.x, b.x, carry);
	return uvec2(lo, a.y + b.y + carry);
}

uvec2 mul(uint a, uint b)
{
	uint hi, lo;
	umulExtended(a, b, hi, lo);
	return uvec2(lo, hi);
}

uvec2 align64(uvec2 v)
{
	uvec2 r = add(v, 63u);
	return uvec2(r.x & ~63u, r.y);
}

uint shifted(uint v, uint s) { return s >= 32u ? 0u : v << s; }

uint ceil_log2(uint v) { return v <= 1u ? 0u : uint(findMSB(v - 1u)) + 1u; }

/* ---- memory at 64-bit addresses ---- */

uint word(uvec2 at, uint offset) { return load32QXR(at, int(offset)); }
uvec2 pair(uvec2 at, uint offset) { return load64QXR(at, int(offset)); }
void put(uvec2 at, uint offset, uint v) { store32QXR(at, int(offset), v); }
void put_pair(uvec2 at, uint offset, uvec2 v) { store64QXR(at, int(offset), v); }

/* Byte `offset` of the word-aligned record at `at`. */
uint byte_at(uvec2 at, uint offset)
{
	return (word(at, offset & ~3u) >> (8u * (offset & 3u))) & 255u;
}

void put_byte(uvec2 at, uint offset, uint v)
{
	uint shift = 8u * (offset & 3u);
	uint w = word(at, offset & ~3u);
	put(at, offset & ~3u, (w & ~(255u << shift)) | (v & 255u) << shift);
}

/* What this code does not do ends the job here: a store to the top page
 * of the address space, which no allocation holds, faults it with nothing
 * it wrote kept. */
void refuse()
{
	put(uvec2(0xFFFFF000u, 0xFFFFFFFFu), 0u, 1u);
}

void make_null(uvec2 job)
{
	if (!is_zero(job))
		put_byte(job, 16u, NULL_JOB);
}

/* The vertex count in the work-group size fields, the instances in the z
 * count: the space a vertex or tiler job reads. */
void write_space(uvec2 job, uint count, uint instances)
{
	uint split = word(job, 36u);
	uint s = ceil_log2(count);
	put(job, 32u, (count - 1u) | shifted(instances - 1u, s));
	put(job, 36u, (split & ~0x0FFFFFFFu) | s | s << 5u | s << 10u | s << 16u | s << 22u);
}

/* Work-group counts (x, 1, 1) of compute job `job`, its work-group size
 * kept; false when they do not fit the word. */
bool set_groups(uvec2 job, uint x)
{
	uint split = word(job, 36u);
	uint s3 = (split >> 10u) & 63u, s4 = s3 + ceil_log2(x);
	if (s4 > 32u)
		return false;
	uint dims = word(job, 32u);
	uint sizes = s3 >= 32u ? dims : dims & (shifted(1u, s3) - 1u);
	put(job, 32u, sizes | shifted(x - 1u, s3));
	put(job, 36u, (split & ~(63u << 16u | 63u << 22u)) | s4 << 16u | s4 << 22u);
	return true;
}

/* Work-group counts (x, y, 1) of compute job `job`, its work-group size
 * kept; false when they do not fit the word. */
bool set_groups2(uvec2 job, uint x, uint y)
{
	uint split = word(job, 36u);
	uint s3 = (split >> 10u) & 63u, s4 = s3 + ceil_log2(x), s5 = s4 + ceil_log2(y);
	if (s5 > 32u)
		return false;
	uint dims = word(job, 32u);
	uint sizes = s3 >= 32u ? dims : dims & (shifted(1u, s3) - 1u);
	put(job, 32u, sizes | shifted(x - 1u, s3) | shifted(y - 1u, s4));
	put(job, 36u, (split & ~(63u << 16u | 63u << 22u)) | s4 << 16u | s5 << 22u);
	return true;
}

/* The primitives n vertices (or indices) of one instance give the
 * geometry stage, by its input type; NO_GEOMETRY_INPUT for a type it
 * does not take. */
const uint NO_GEOMETRY_INPUT = 0xFFFFFFFFu;
uint geom_primitives(uint type, uint n)
{
	if (type == 0u)
		return n;
	if (type == 1u)
		return n / 2u;
	if (type == 2u)
		return n >= 2u ? n - 1u : 0u;
	if (type == 3u)
		return n >= 2u ? n : 0u;
	if (type == 4u)
		return n / 3u;
	if (type == 5u || type == 6u)
		return n >= 3u ? n - 2u : 0u;
	if (type == 7u)
		return n / 4u;
	if (type == 8u)
		return n >= 4u ? n - 3u : 0u;
	if (type == 9u)
		return n / 6u;
	if (type == 10u)
		return n >= 6u ? (n - 4u) / 2u : 0u;
	return NO_GEOMETRY_INPUT;
}

/* The geometry scan's sizes: the invocations F, the count words N, the
 * blocks and the groups of blocks (all 0 without a count variant). */
struct geom_sizes {
	uint primitives;
	uint invocations;
	uint words;
	uint blocks;
	uint groups;
};

const uint GEOM_MAX_WORDS = 0x1000000u;

/* The sizes of a geometry draw of `count` vertices or indices and
 * `instances`, for a draw that is not empty; refuses what does not fit. */
geom_sizes size_geom(uvec2 geom, uint count, uint instances, bool empty)
{
	geom_sizes g = geom_sizes(0u, 0u, 0u, 0u, 0u);
	g.primitives = geom_primitives(word(geom, 140u), count);
	if (g.primitives == NO_GEOMETRY_INPUT)
		refuse();
	uvec2 per = mul(g.primitives, instances);
	uvec2 f = mul(per.x, word(geom, 136u));
	if (empty || is_zero(f))
		return g;
	if (per.y != 0u || f.y != 0u)
		refuse();
	g.invocations = f.x;
	if (!is_zero(pair(geom, 104u))) {
		uint layers = word(geom, 132u) != 0u ? max(word(geom, 148u), 1u) : 1u;
		uvec2 n = mul(f.x, layers + 1u);
		if (n.y != 0u || n.x > GEOM_MAX_WORDS)
			refuse();
		g.words = n.x;
		g.blocks = (n.x + 31u) / 32u;
		g.groups = (g.blocks + 31u) / 32u;
	}
	return g;
}

/* The region bytes of the four pass buffers. */
uint geom_pass_bytes(geom_sizes g)
{
	return 2u * ((4u * g.words + 63u) & ~63u) + ((4u * g.blocks + 63u) & ~63u) + ((4u * g.groups + 63u) & ~63u);
}

/* An empty geometry draw: its passes' jobs and the further layers' tiler
 * jobs (of at most 256 layers) become null jobs, as nothing fills those
 * copies, and its invocation count 0, so that a counted stage's
 * allocator, which this program does not size, draws nothing either. */
void null_geom(uvec2 geom)
{
	/* reorder, count, layer, block, sum, output */
	for (uint k = 0u; k < 6u; ++k)
		make_null(pair(geom, 8u * k));
	put(geom, 152u, 0u);
	uvec2 array = pair(geom, 56u);
	uint layers = min(max(word(geom, 148u), 1u), 256u);
	for (uint l = 1u; !is_zero(array) && l < layers; ++l)
		make_null(pair(array, 8u * (l - 1u)));
}

/* How an emulated stage reading the vertex job's outputs (tessellation
 * control, geometry) finds its input vertices. It reads an index (from
 * the implicit view of a direct draw, which counts from the first vertex,
 * or from the index buffer) and adds index_offset (0, or 0 - the lowest
 * index of an indexed draw, which the vertex job shaded at slot 0) and the
 * instance times padded: the non-RMU words IndexOffset_tc and
 * PaddedInstanceSize_tc, or IndexOffset_g and PaddedInstanceSize_g. An
 * indexed draw's view on the index buffer (the record its description
 * names) starts at view_offset: the bound offset's low bits, which the
 * host leaves in the index-buffer word, plus the first index's bytes. */
struct stage_input {
	bool indexed;
	uint index_offset, padded, view_offset;
};

void write_stage_input(stage_input stage_in, uvec2 non_rmu, uint offset_word, uint padded_word, uvec2 view)
{
	if (!is_zero(non_rmu)) {
		put(non_rmu, offset_word, stage_in.index_offset);
		put(non_rmu, padded_word, stage_in.padded);
	}
	if (stage_in.indexed && !is_zero(view))
		put(view, 4u, stage_in.view_offset);
}

/* The geometry description's draw members, its jobs' work groups (count
 * and output jobs one a primitive in x, an instance in y; the scan jobs
 * as the scan wants them), the pass buffers from `cursor` and their
 * records, the stage's NumWorkGroups_g and input words (`in`), and the
 * start of an indexed draw's index view; returns the cursor past the
 * buffers. */
uvec2 fill_geom(uvec2 geom, geom_sizes g, uint count, uint instances, stage_input stage_in, uvec2 non_rmu, uvec2 cursor)
{
	put(geom, 144u, count);
	put(geom, 152u, g.invocations);
	put(geom, 156u, g.words);
	put(geom, 160u, g.blocks);
	put(geom, 164u, g.groups);
	uvec2 count_job = pair(geom, 8u), output_job = pair(geom, 40u);
	if (!is_zero(count_job) && !set_groups2(count_job, g.primitives, instances))
		refuse();
	if (!is_zero(output_job) && !set_groups2(output_job, g.primitives, instances))
		refuse();
	uvec2 passes = pair(geom, 104u);
	if (!is_zero(passes)) {
		/* layer, block, sum */
		uint groups[3] = uint[3](g.blocks, g.groups, max(g.words, 1u));
		for (uint k = 0u; k < 3u; ++k) {
			uvec2 job = pair(geom, 16u + 8u * k);
			if (!is_zero(job) && !set_groups(job, groups[k]))
				refuse();
		}
		/* count_array, offset_array, block_sum, block_block_sum; the
		 * stage addresses the first two through the non-RMU buffer's
		 * first two words. */
		uint sizes[4] = uint[4](g.words, g.words, g.blocks, g.groups);
		if (!is_zero(non_rmu)) {
			put_pair(non_rmu, 0u, cursor);
			put_pair(non_rmu, 8u, add(cursor, (4u * g.words + 63u) & ~63u));
		}
		for (uint k = 0u; k < 4u; ++k) {
			uint bytes = 4u * sizes[k];
			put_pair(passes, 16u * k, uvec2(cursor.x | VIEW_KIND_LINEAR, cursor.y));
			put(passes, 16u * k + 8u, 4u);
			put(passes, 16u * k + 12u, bytes);
			cursor = add(cursor, (bytes + 63u) & ~63u);
		}
	}
	if (!is_zero(non_rmu)) {
		put(non_rmu, 64u, g.primitives);
		put(non_rmu, 68u, instances);
	}
	write_stage_input(stage_in, non_rmu, 44u, 60u, pair(geom, 80u));
	return cursor;
}

/* The outputs of a geometry stage without a count variant, which this
 * code takes for it, sized by the pipeline's static count table: F x A
 * vertex slots (A the vertices an invocation emits) in every buffer of
 * the stage's output layout but images, the positions' buffer 16 bytes a
 * slot (the tiler's positions), and an index list of F x sum words (sum
 * the indices an invocation writes to all layers), layer after layer:
 * layer l's F x count(l) words start at F x the earlier layers' counts. */
struct geom_outputs {
	bool any;
	uint slots;
	uint indices;
};

const uint GEOM_MAX_LAYERS = 256u;

geom_outputs size_geom_outputs(uvec2 geom, geom_sizes g)
{
	geom_outputs o = geom_outputs(false, 0u, 0u);
	uvec2 table = pair(geom, 96u), records = pair(geom, 120u);
	if (!is_zero(pair(geom, 104u)) || is_zero(table) || is_zero(records) || g.invocations == 0u)
		return o;
	if (word(geom, 128u) > 32u)
		refuse();
	uvec2 slots = mul(g.invocations, word(table, 0u));
	uvec2 indices = mul(g.invocations, word(table, 8u));
	if (slots.y != 0u || indices.y != 0u)
		refuse();
	o.any = true;
	o.slots = slots.x;
	o.indices = indices.x;
	return o;
}

uvec2 geom_output_bytes(uvec2 geom, geom_outputs o)
{
	if (!o.any)
		return uvec2(0u);
	uvec2 need = add2(align64(mul(o.slots, 16u)), align64(mul(o.indices, 4u)));
	uvec2 records = pair(geom, 120u), kinds = pair(geom, 112u);
	uint n = word(geom, 128u);
	for (uint k = 0u; k < n; ++k) {
		uint kind = word(kinds, 4u * k);
		if (kind != KIND_POSITION && draw_places(kind))
			need = add2(need, align64(mul(o.slots, word(records, 16u * k + 8u))));
	}
	return need;
}

/* Takes the outputs from `cursor`: the buffer records get their
 * addresses (kind bits kept) and sizes, the non-RMU buffer the index list
 * (index_buffer_out_ptr), the description total_sum, and each layer's
 * tiler job (the draw's for layer 0, the description's array for the
 * others) its list of 32-bit indices restarting at 0xFFFFFFFF over the F x
 * A slots; a layer without indices has its tiler job made a null job.
 * Returns the cursor past them. */
uvec2 place_geom_outputs(uvec2 geom, geom_sizes g, geom_outputs o, uvec2 tiler_job, uvec2 non_rmu, uvec2 cursor)
{
	if (!o.any)
		return cursor;
	uvec2 position = cursor;
	cursor = add2(cursor, align64(mul(o.slots, 16u)));
	uvec2 records = pair(geom, 120u), kinds = pair(geom, 112u);
	uint n = word(geom, 128u);
	for (uint k = 0u; k < n; ++k) {
		uint kind = word(kinds, 4u * k);
		if (!draw_places(kind))
			continue;
		bool owned = kind != KIND_POSITION;
		uint stride = owned ? word(records, 16u * k + 8u) : 16u;
		uint kind_bits = word(records, 16u * k) & 63u;
		uvec2 address = owned ? cursor : position;
		uint bytes = o.slots * stride;
		put_pair(records, 16u * k, uvec2(address.x | kind_bits, address.y));
		put(records, 16u * k + 12u, bytes);
		if (owned)
			cursor = add2(cursor, align64(uvec2(bytes, 0u)));
	}
	uvec2 list = cursor;
	cursor = add2(cursor, align64(mul(o.indices, 4u)));
	if (!is_zero(non_rmu))
		put_pair(non_rmu, 16u, list);
	put(geom, 168u, o.indices);
	uvec2 table = pair(geom, 96u);
	bool layered = word(geom, 132u) != 0u;
	uint layers = max(word(geom, 148u), 1u);
	if (layers > GEOM_MAX_LAYERS)
		refuse();
	uvec2 start = list;
	for (uint l = 0u; l < layers; ++l) {
		uvec2 job = l == 0u ? tiler_job : pair(pair(geom, 56u), 8u * (l - 1u));
		uint per = 0u;
		if (layered && l < word(table, 4u))
			per = word(table, 16u + 4u * l);
		else if (!layered && l == 0u)
			per = word(table, 8u);
		uvec2 words = mul(g.invocations, per);
		if (words.y != 0u)
			refuse();
		if (is_zero(job))
			continue;
		if (words.x == 0u || o.slots == 0u) {
			make_null(job);
			continue;
		}
		write_space(job, o.slots, 1u);
		put(job, 44u, 0u);
		put(job, 48u, 0xFFFFFFFFu);
		put(job, 52u, words.x - 1u);
		put_pair(job, 56u, start);
		put_pair(job, 144u, position);
		start = add2(start, mul(words.x, 4u));
	}
	return cursor;
}
