#version 310 es
#extension GL_QXR_explicit_attribute_access : require
#extension GL_QXR_explicit_memory_access : require
/* geom_reorder: one invocation turns a geometry draw's strips, loops,
 * fans and restarted runs into the list of input primitives the geometry
 * stage reads, each primitive's vertices one after another, in a list
 * taken from the JIT region; the stage's input view gets it. When
 * restarts leave fewer primitives than drawcalls sized the stage's jobs
 * for, the jobs and the outputs' tiler jobs are sized again for those;
 * none, or no room in the region (which also sets its error word), makes
 * the chain's jobs and every layer's tiler job null jobs. The orders,
 * counts and records are those of emulation_conventions.glsl; the
 * simulator's model does the same. */
layout(local_size_x = 1) in;

layout(location = 0) in highp uint index_buffer;

layout(std140) uniform default_uniform_buffer {
	highp uvec2 geom_desc_address;
	highp uint primitive_type;
	highp uint implicit_indices;
	highp uint restart_index;
};

layout(std430, binding = 0) buffer _SHADERS_SSBO_ALLOCATOR {
	jit_memory_region jit_mem_region;
};

const uint NULL_JOB = 3u;
const uint MAX_LAYERS = 256u;
const uint MAX_WORDS = 0x1000000u;

bool is_zero(uvec2 a) { return a.x == 0u && a.y == 0u; }

uvec2 add(uvec2 a, uvec2 b)
{
	uint carry;
	uint lo = uaddCarry(a.x, b.x, carry);
	return uvec2(lo, a.y + b.y + carry);
}

uint ceil_log2(uint v)
{
	return v <= 1u ? 0u : uint(findMSB(v - 1u)) + 1u;
}

uint shifted(uint v, uint s)
{
	return s >= 32u ? 0u : v << s;
}

/* What this code does not take ends the job here: a store to the top page
 * of the address space, which no allocation holds, faults it with nothing
 * it wrote kept. */
void refuse()
{
	store32QXR(uvec2(0xFFFFF000u, 0xFFFFFFFFu), 0, 1u);
}

/* The geometry description's members, by byte offset. */
uint word(uint offset) { return load32QXR(geom_desc_address, int(offset)); }
uvec2 pair(uint offset) { return load64QXR(geom_desc_address, int(offset)); }

void make_null(uvec2 job)
{
	if (!is_zero(job)) {
		uint w = load32QXR(job, 16);
		store32QXR(job, 16, (w & ~255u) | NULL_JOB);
	}
}

/* The tiler job of layer l: the draw's for layer 0, the array's after. */
uvec2 layer_job(uint l)
{
	return l == 0u ? pair(48u) : load64QXR(pair(56u), int(8u * (l - 1u)));
}

/* Work-group counts (x, y, 1) of compute job `job`, its work-group size
 * kept; false when they do not fit the word. */
bool set_groups(uvec2 job, uint x, uint y)
{
	if (is_zero(job))
		return true;
	uint split = load32QXR(job, 36);
	uint s3 = (split >> 10u) & 63u, s4 = s3 + ceil_log2(x), s5 = s4 + ceil_log2(y);
	if (s5 > 32u)
		return false;
	uint dims = load32QXR(job, 32);
	uint sizes = s3 >= 32u ? dims : dims & (shifted(1u, s3) - 1u);
	store32QXR(job, 32, sizes | shifted(x - 1u, s3) | shifted(y - 1u, s4));
	store32QXR(job, 36, (split & ~(63u << 16u | 63u << 22u)) | s4 << 16u | s5 << 22u);
	return true;
}

/* Vertices of one input primitive, by input type. */
uint vertices(uint type)
{
	return type == 0u ? 1u : type <= 3u ? 2u : type <= 6u ? 3u : type <= 8u ? 4u : 6u;
}

/* The primitives of one run of n positions, by input type. */
uint run_primitives(uint type, uint n)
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
	return n >= 6u ? (n - 4u) / 2u : 0u;
}

/* Which of a run's n positions is vertex v of its primitive k. */
uint vertex_of(uint type, uint n, uint k, uint v)
{
	if (type == 0u)
		return k;
	if (type == 1u)
		return 2u * k + v;
	if (type == 3u)
		return k + 1u == n && v == 1u ? 0u : k + v;
	if (type == 4u)
		return 3u * k + v;
	if (type == 5u)
		return k + ((k & 1u) != 0u && v != 0u ? 3u - v : v);
	if (type == 6u)
		return v == 2u ? 0u : k + 1u + v;
	if (type == 7u)
		return 4u * k + v;
	if (type == 9u)
		return 6u * k + v;
	if (type == 10u) {
		uint a = 2u * k;
		bool odd = (k & 1u) != 0u;
		uint before = k == 0u ? 1u : a - 2u;
		uint after = k + 1u == (n - 4u) / 2u ? a + 5u : a + 6u;
		uint across = a + 3u;
		if (v == 0u)
			return a;
		if (v == 1u)
			return odd ? across : before;
		if (v == 2u)
			return odd ? a + 4u : a + 2u;
		if (v == 3u)
			return after;
		if (v == 4u)
			return odd ? a + 2u : a + 4u;
		return odd ? before : across;
	}
	return k + v;
}

uint index_at(uint i)
{
	return implicit_indices != 0u ? i : loadExplicitQXR(index_buffer, i);
}

/* Writes the primitives of the run of n positions at s from word q of
 * the list; returns the word past them. */
uint put_run(uint type, uint per, uint s, uint n, uvec2 list, uint q)
{
	uint m = run_primitives(type, n);
	for (uint k = 0u; k < m; ++k)
		for (uint c = 0u; c < per; ++c) {
			store32QXR(add(list, uvec2(4u * q, 0u)), 0, index_at(s + vertex_of(type, n, k, c)));
			++q;
		}
	return q;
}

/* The count and output jobs, the scan or the static outputs of a draw of
 * p primitives (of the `instances` drawcalls sized it for), as drawcalls
 * sizes them, the buffers kept where they are. */
void resize(uint p, uint instances, uint layers, uvec2 non_rmu)
{
	uint hi, per_instance, f;
	umulExtended(p, instances, hi, per_instance);
	uint hi2;
	umulExtended(per_instance, word(136u), hi2, f);
	if (hi != 0u || hi2 != 0u || !set_groups(pair(8u), p, instances) || !set_groups(pair(40u), p, instances))
		refuse();
	store32QXR(non_rmu, 64, p);
	store32QXR(geom_desc_address, 152, f);
	if (!is_zero(pair(104u))) {
		uint scanned = word(132u) != 0u ? layers : 1u;
		uint words;
		umulExtended(f, scanned + 1u, hi, words);
		if (hi != 0u || words > MAX_WORDS)
			refuse();
		uint blocks = (words + 31u) / 32u, groups = (blocks + 31u) / 32u;
		store32QXR(geom_desc_address, 156, words);
		store32QXR(geom_desc_address, 160, blocks);
		store32QXR(geom_desc_address, 164, groups);
		if (!set_groups(pair(16u), blocks, 1u) || !set_groups(pair(24u), groups, 1u) ||
		    !set_groups(pair(32u), max(words, 1u), 1u))
			refuse();
		return;
	}
	uvec2 table = pair(96u);
	if (is_zero(table) || is_zero(pair(120u)))
		return;
	uint listed = load32QXR(table, 4);
	uint sum = load32QXR(table, 8);
	uvec2 start = load64QXR(non_rmu, 16);
	uint slots, total;
	umulExtended(f, load32QXR(table, 0), hi, slots);
	umulExtended(f, sum, hi2, total);
	if (hi != 0u || hi2 != 0u)
		refuse();
	store32QXR(geom_desc_address, 168, total);
	bool layered = word(132u) != 0u;
	for (uint l = 0u; l < layers; ++l) {
		uint count = 0u;
		if (layered && l < listed)
			count = load32QXR(table, int(16u + 4u * l));
		else if (!layered && l == 0u)
			count = sum;
		uvec2 job = layer_job(l);
		if (is_zero(job))
			continue;
		uint words;
		umulExtended(f, count, hi, words);
		if ((hi == 0u && words == 0u) || slots == 0u) {
			make_null(job);
			continue;
		}
		if (hi != 0u)
			refuse();
		uint split = load32QXR(job, 36);
		uint s = ceil_log2(slots);
		store32QXR(job, 32, slots - 1u);
		store32QXR(job, 36, (split & ~0x0FFFFFFFu) | s | s << 5u | s << 10u | s << 16u | s << 22u);
		store32QXR(job, 52, words - 1u);
		store64QXR(job, 56, start);
		start = add(start, uvec2(words << 2u, words >> 30u));
	}
}

void main()
{
	uint type = primitive_type;
	uint restart = implicit_indices != 0u ? 0u : restart_index;
	if (type > 10u)
		refuse();
	uint per = vertices(type);
	uint n = word(144u);
	uvec2 non_rmu = pair(64u);
	uint sized = load32QXR(non_rmu, 64);
	uint instances = load32QXR(non_rmu, 68);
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
	if (p > sized)
		refuse();
	uint layers = max(word(148u), 1u);
	if (layers > MAX_LAYERS)
		refuse();

	uvec2 record = pair(88u);
	bool take = !is_zero(record) && p != 0u;
	uvec2 base = jit_mem_region.base_address;
	uint used = jit_mem_region.used_bytes;
	uint at = (used + 63u) & ~63u;
	uint hi, bytes;
	umulExtended(p, 4u * per, hi, bytes);
	uint end = 0u;
	bool full = false;
	if (take) {
		uint carry;
		end = uaddCarry(at, (bytes + 63u) & ~63u, carry);
		full = is_zero(base) || used > 0xFFFFFFC0u || hi != 0u || bytes > 0xFFFFFFC0u || carry != 0u ||
		       end > jit_mem_region.size_in_bytes;
	}
	if (full || p == 0u) {
		if (full && !is_zero(jit_mem_region.error_flag_address))
			store32QXR(jit_mem_region.error_flag_address, 0, 1u);
		/* count, layer, block, sum, output */
		for (uint k = 8u; k <= 40u; k += 8u)
			make_null(pair(k));
		/* A tiler job that draws nothing also has its space and index
		 * count 0, so that a primitives-generated query counts none. */
		for (uint l = 0u; l < layers; ++l) {
			uvec2 job = layer_job(l);
			make_null(job);
			if (!is_zero(job)) {
				store32QXR(job, 32, 0u);
				store32QXR(job, 52, 0u);
			}
		}
		return;
	}
	if (take) {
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
		uint kind = load32QXR(record, 0);
		store32QXR(record, 0, list.x | (kind & 63u));
		store32QXR(record, 4, list.y);
		store32QXR(record, 12, bytes);
		jit_mem_region.used_bytes = end;
	}
	if (p < sized)
		resize(p, instances, layers, non_rmu);
}
