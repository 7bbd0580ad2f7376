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
 * nothing is read or written outside their memory.
 *
 * With "varyingHeap" the jobs' varyings are placed here, sized for the
 * command, in the batch's varying heap (slot 16: {address, size, used},
 * the used word advanced atomically): each entry of the vertex job's
 * varying buffer table (slot 48) whose kind "varyingBufferKinds" names
 * (4 bits an entry; entries 8 to 39 in "varyingBufferKindsMore", as the
 * other tables' "...KindsMore") gets its memory, positions and point
 * sizes also their jobs' pointers. "varyingHeap" 1 keeps the padded
 * count the jobs were built for ("paddedCount"); 2 pads the command's vertices to a
 * power of two, at least 2 (the jobs' padded-count bytes and instance
 * shifts follow, the shifts of the divisor entries of attributes
 * stepping per instance, built for 2, and the padding code of the modulus
 * entries of those stepping per vertex: a vertex buffer the jobs were not
 * laid out for, still bounding the command). A command whose varyings do not
 * fit what is left of the heap, or whose instances the invocation word
 * cannot hold, draws nothing and leaves the used word past the size, so
 * that the batch completes with an error.
 *
 * A fragment stage run per instance ("instanceTilers" > 0) draws each
 * instance with its own tiler job, built unlike the others for no
 * instances: the first instance's of each view at slot 43 (one a view),
 * those of instances 1 to "instanceTilers" 256 bytes apart at slot 61,
 * view after view, each built to read its instance's varyings the padded
 * count of slots after the one before (its dimension word and base
 * vertex that far on; from the heap, the padded count chosen here). The
 * copies of instances the command draws take their view's first job's
 * counts, index address and (from the heap) position and point-size
 * pointers at their own offsets; the others become null jobs. With
 * "instanceRepeat" the command's instances past those built are made
 * here: copies of each view's last built job, 256 bytes each in the heap
 * (its whole region at slot 39), stepped on as the built ones are and
 * chained after it, the last leading on to the job it led to. What does
 * not fit what is left of the heap draws nothing.
 *
 * A tessellated draw ("tessPatchVertices" the vertices of a patch; no
 * tiler job here: the tessellation jobs give the tiler its count) was
 * built for "tessPatchCapacity" patches an instance (0: arrays whose
 * varyings "varyingHeap" 2 pads, built for one; below): the control job
 * (slot 23) gets the command's patches and instances as its work-group
 * counts, and slot 11 gets {patches, instances} for the domain jobs,
 * which make no points for the records past them ({0, 0} and a null
 * control job for a command that draws nothing). An indexed one's control
 * job reads the element buffer through the vertex job's varying table
 * (slot 48): entry "tessIndexEntry" and the offset word
 * "tessIndexConsumer" of its consumer varying move to the command's first
 * index, and the draw's driver words (slot 59) get the index bias, the
 * base vertex less the first vertex the vertex job shades.
 *
 * With "tessHeap" as well, the control stage's outputs are placed here in
 * the batch's varying heap for the command's instances (the jobs lay them
 * out for one patch): each entry of the control job's output table (slot
 * 12) that "tessBufferKinds" names gets "tessPatchCapacity" x the
 * instances elements (the control job numbers its patches so), those of
 * one element a vertex ("tessInvocations" a patch) that many times over;
 * the levels' entry ("tessLevelsEntry") also goes into words 2 and 3 of
 * slot 11, where the domain jobs read them. After them come the patch
 * records (16 bytes each, one per patch built an instance and instance
 * drawn) and the counting jobs' sums (16 bytes a group of 64 records and
 * of 4096): the counts record (slot 17) gets {patch vertices, records,
 * groups of 64, groups of 4096} and the low words of the three
 * addresses, and the domain and counting jobs (slots 31 to 35: the
 * counting run, the sums of 4096, of 64, the records' starts, the
 * emitting run) their work-group counts, their fields' shifts rewritten
 * as the dispatch patch does. What does not fit what is left of the heap
 * draws nothing, as does a command that draws nothing (no records).
 *
 * With "tessPatchCapacity" 0 every count above is the command's own
 * patches: the records, the control stage's outputs and the control
 * job's work groups (its y and z fields moved up past the patches), and
 * the driver words' `PRIMITIVE_COUNT`, by which the control stage
 * numbers its patches. The control stage's vertex numbers 0, 1, 2 ...
 * (the command's whole patches' vertices, from the vertex job's first
 * slot, which shades the command's first vertex) are written into the
 * heap (slot 39 binds its whole region) and entry "tessIndexEntry" of
 * the vertex job's varying table pointed at them.
 *
 * A draw through a geometry stage ("geometryInput" 1; no tiler job here
 * either: the geometry jobs give the tiler its count) hands the command
 * to the primitive job, which runs next: its draw record (slot 30) gets
 * the first vertex (the first index for indices) in word 1 and the count
 * in word 2, and the driver words (slot 59) `GEOMETRY_VERTEX_BASE`, the
 * vertex numbers' step back to the vertex job's slots, and the instances
 * in `GEOMETRY_GROUPS`.y. A command that draws nothing leaves a count of
 * 0, from which the primitive job makes the geometry and tiler jobs null
 * jobs.
 *
 * With "geometryHeap" as well (the vertex job's varyings from the heap:
 * nothing bounds the instances; or the stage's outputs for what the
 * buffers bound pass 2^16 invocations or 2^20 vertices), the geometry
 * jobs' memory is placed here for the command too, after the vertex
 * job's if any: for F = the
 * command's primitives (as if without restart) x its instances x
 * "geometryInvocations", each entry of the output job's varying buffer
 * table (slot 12) whose kind "geometryBufferKinds" names gets F x
 * "geometryVertices" elements, the positions and point sizes also the
 * tiler job's pointers (slot 43, whose vertex count follows), the index
 * list F x "geometryIndices" words (`INDEX_BUFFER_ADDRESS` and the tiler
 * job's index address) and, with "geometryCounted", the counters and
 * starts "geometryCountWords" words an invocation each (a vertex word and
 * an index word a list; `GEOMETRY_COUNTERS`, `GEOMETRY_STARTS`). The
 * tiler job's "geometryTilers" copies (one a layer, 256 bytes apart) all
 * get the pointers, count and index address; the starts or primitive job
 * then moves each copy's index address to its layer's list. With
 * "geometryFill" the job zeroing the counters of a stage that writes
 * gl_Layer (slot 10) gets work groups of 256 of those words, rows of
 * 65,536 in y. With "geometryBlockWords" the two runs of a counted
 * stage's block starts job (slots 36, 37), dispatched for the most
 * invocations, get the work groups of F's blocks in each of the
 * "geometryCountWords" segments (F / "geometryBlockWords" rounded up
 * each), or become null jobs with the draw. More instances than the jobs' row field holds
 * ("geometryRows") overflow as a heap that is full does. With
 * "varyingHeap" 2 (indices, no vertex bound) `GEOMETRY_GROUP_STRIDE`
 * follows the padded count chosen here. A vertex job handing its outputs
 * to the geometry stage writes its window positions apart from its
 * varyings: with "windowPositions" 16 bytes a slot are placed after them
 * (the vertex job's words 20, 21).
 *
 * With "geometryOwnPrimitives" N as well (arrays whose varyings
 * "varyingHeap" 2 pads: the geometry jobs were built for one primitive of
 * N vertex numbers), the claim first takes the primitive job's list for the
 * command's primitives (N words each): its word offset from the heap's
 * region ("heapBase") goes into word 4 of slot 30, where the primitive
 * job writes it, and entry "geometryListEntry" of the vertex job's
 * varying table, through which the geometry jobs read it, and the offset
 * word "geometryListConsumer" of their consumer varying point at it. F
 * is then bounded by "geometryMost" rather than the rows (the primitive
 * job lays the geometry jobs' work groups out again for the command),
 * which keeps every work-group field within 32 bits. The lists of a
 * stage writing gl_Layer, or fixed counts in several layers, follow the
 * command's list as above ("geometryTilers" copies, "geometryFill"). A
 * command of no whole primitive draws nothing, as its direct call does.
 *
 * With "captureRecord" 1 (while transform feedback captures, no
 * tessellation or geometry stage) the capture job that runs after the
 * vertex job walks the command: its vertex_data record (slot 55) gets the
 * command's instances and count ({0, 0} for a command that draws
 * nothing), the padded count the varyings were placed for, and for
 * indices the base vertex naming the vertex job's slots (base - lo);
 * with "captureIndexWord" 1 its index input's offset word (slot 54)
 * moves on by the command's first index. With "captureListWord" 1 (a
 * geometry stage's one list placed here under capture) that word, whose
 * index input spans the heap's whole region, becomes the index list's
 * byte offset from the 64-byte boundary at or below the region
 * ("heapBase"): the capture walks the list
 * where the claim put it. The capture job itself keeps
 * the running write positions, the room left and the written-primitives
 * count on the GPU. */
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
uniform uint instanceTilers; /* 0, or the tiler jobs of instances 1.. of a view (slot 61) */
uniform uint instanceRepeat; /* 1: the command's instances past those copied in the heap */
uniform uint varyingHeap;        /* 0: the jobs' own varyings; 1, 2: from the heap */
uniform uint varyingBufferCount; /* entries of the varying buffer table */
uniform uint varyingBufferKinds; /* 4 bits an entry: VARYING_* */
uniform uvec4 varyingBufferKindsMore; /* entries 8 to 39, 8 a word */
uniform uint paddedCount;        /* with "varyingHeap" 1 */
uniform uint tessPatchVertices;  /* 0: not tessellated */
uniform uint tessPatchCapacity; /* 0: the command's own patches */
uniform uint tessIndexEntry;
uniform uint tessIndexConsumer;
uniform uint tessHeap;           /* 1: the control stage's outputs placed in the heap */
uniform uint tessInvocations;    /* the control stage's output vertices */
uniform uint tessBufferCount;
uniform uint tessBufferKinds;
uniform uvec4 tessBufferKindsMore;
uniform uint tessLevelsEntry;
uniform uint heapBase;           /* with "tessPatchCapacity" 0 */
uniform uint geometryInput;      /* 1: a geometry stage reads the command's primitives */
uniform uint windowPositions;    /* 1: the vertex job's window positions apart (16 bytes a slot) */
uniform uint geometryHeap;       /* 1: its outputs placed in the heap */
uniform uint geometryInvocations;
uniform uint geometryVertices;   /* output vertices of one invocation */
uniform uint geometryIndices;    /* output indices of one invocation */
uniform uint geometryCounted;
uniform uint geometryRows;
uniform uint geometryBufferCount;
uniform uint geometryBufferKinds;
uniform uvec4 geometryBufferKindsMore;
uniform uint geometryCountWords; /* counts (and starts) an invocation, with "geometryCounted" */
uniform uint geometryTilers;     /* the tiler job's copies, with "geometryHeap" */
uniform uint geometryFill;       /* 1: slot 10's job zeroes the counters */
uniform uint geometryBlockWords; /* 0, or a block's invocations: slots 36, 37 the block starts job's runs */
uniform uint geometryOwnPrimitives; /* 0, or the vertex numbers of a primitive */
uniform uint geometryMost;
uniform uint geometryListEntry;
uniform uint geometryListConsumer;
uniform uint captureRecord;      /* 1: slot 55 is the capture job's vertex_data record */
uniform uint captureIndexWord;   /* 1: slot 54 is its index input's offset word */
uniform uint captureListWord;    /* 1: slot 54 that word, moved to the geometry index list */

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
layout(std430, binding = 61) buffer InstanceTilerJobs { uint words[]; } instanceTilerJobs;
layout(std430, binding = 18) buffer Query { uint primitives; } query;
/* The vertex job's buffer table (16 bytes an entry: type in the low 6
 * bits, stride in word 2) and attribute table (8 bytes: buffer entry in
 * the low 9 bits, offset in word 1). */
layout(std430, binding = 46) buffer InputBuffers { uint words[]; } inputBuffers;
layout(std430, binding = 47) buffer InputAttributes { uint words[]; } inputAttributes;
/* The vertex job's varying buffer table (16 bytes an entry: address and
 * type in words 0 and 1, stride in word 2, size in word 3). */
layout(std430, binding = 48) buffer Varyings { uint words[]; } varyings;
layout(std430, binding = 16) buffer Heap { uint address_lo; uint address_hi; uint size; uint used; } heap;
/* The heap's whole region (its address's low word "heapBase"), with the
 * command's own patches. */
layout(std430, binding = 39) writeonly buffer HeapRegion { uint words[]; } heapRegion;
/* The tessellation control job (dimensions in word 8, their split in
 * word 9) and what the domain jobs draw. */
layout(std430, binding = 23) buffer ControlJob { uint words[]; } controlJob;
layout(std430, binding = 11) buffer Drawn { uint patches; uint instances; uint levels_lo; uint levels_hi; } drawn;
/* INDEX_BIAS at word 6, INSTANCE_VERTEX_STRIDE at word 7,
 * GEOMETRY_VERTEX_BASE at word 11, PRIMITIVE_COUNT at word 12,
 * GEOMETRY_GROUP_STRIDE at word 15, GEOMETRY_GROUPS at words 16 and 17. */
layout(std430, binding = 59) buffer DriverWords { uint words[]; } driverWords;
const uint INDEX_BIAS_WORD = 6u;
const uint INSTANCE_VERTEX_STRIDE_WORD = 7u;
const uint GEOMETRY_VERTEX_BASE_WORD = 11u;
const uint PRIMITIVE_COUNT_WORD = 12u;
const uint GEOMETRY_ROWS_WORD = 17u;
const uint GEOMETRY_GROUP_STRIDE_WORD = 15u;
/* The geometry primitive job's draw record: {primitives, first, count,
 * vertices per primitive}, then the word offset of a command's own
 * primitive list in the heap's region. */
layout(std430, binding = 30) buffer GeometryDraw { uint words[8]; } geometryDraw;
/* The geometry output job's varying buffer table (as slot 48's); a
 * tessellated draw's control job's. */
layout(std430, binding = 12) buffer GeometryVaryings { uint words[]; } geometryVaryings;
/* The job zeroing a layered geometry stage's counters (dimensions in word
 * 8, their split in word 9). */
layout(std430, binding = 10) buffer FillJob { uint words[]; } fillJob;
/* The two runs of a counted stage's block starts job (dimensions in word
 * 8, their split in word 9), dispatched for the most invocations. */
layout(std430, binding = 36) buffer BlockSumJob { uint words[]; } blockSumJob;
layout(std430, binding = 37) buffer BlockEmitJob { uint words[]; } blockEmitJob;
/* A tessellated draw's counts record and its domain and counting jobs
 * (dimensions in word 8, their split in word 9). */
layout(std430, binding = 17) buffer TessCounts { uvec4 v; uvec4 heap; } tessCounts;
layout(std430, binding = 31) buffer CountRun { uint words[]; } countRun;
layout(std430, binding = 32) buffer BlockSums { uint words[]; } blockSums;
layout(std430, binding = 33) buffer GroupSums { uint words[]; } groupSums;
layout(std430, binding = 34) buffer RecordStarts { uint words[]; } recordStarts;
layout(std430, binding = 35) buffer EmitRun { uint words[]; } emitRun;
/* The capture job's vertex_data record: {instances, vertices, padded
 * count, base vertex, restart index, base index}. */
layout(std430, binding = 55) buffer CaptureVertexData { uint words[6]; } captureData;
layout(std430, binding = 54) buffer CaptureIndexOffset { uint bytes; } captureIndex;
const uint GEOMETRY_COUNTERS_WORD = 0u;
const uint GEOMETRY_STARTS_WORD = 2u;
const uint INDEX_BUFFER_ADDRESS_WORD = 4u;

const uint VARYING_NONE = 0u;      /* placed by no count, or not at all */
const uint VARYING_PER_SLOT = 1u;  /* one element a vertex slot */
const uint VARYING_POSITIONS = 2u; /* per slot; the jobs' position pointers */
const uint VARYING_POINTS = 3u;    /* per slot; the tiler's point-size pointer */
const uint VARYING_PER_INSTANCE = 4u;
const uint VARYING_ONCE = 5u;

const uint BUFFER_POT_DIVISOR = 2u;
const uint BUFFER_MODULUS = 3u;
const uint BUFFER_NPOT_DIVISOR = 4u;

const uint NULL_JOB = 3u;

/* The most entries of a varying buffer table placed here: 8 in the kinds
 * word, 32 in its "...KindsMore" uvec4. */
const uint HEAP_BUFFERS = 40u;

/* Entry e's kind, of a table's kinds word and its entries past 8. */
uint kind_of(uint kinds, uvec4 more, uint e)
{
	uint word = e < 8u ? kinds : more[(e - 8u) >> 3u];
	return (word >> (4u * (e & 7u))) & 15u;
}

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
	/* The input primitives of a geometry stage taking adjacency. */
	case 3u: return n / 4u;
	case 5u: return n < 4u ? 0u : n - 3u;
	case 9u: return n / 6u;
	case 11u: return n < 6u ? 0u : (n - 4u) / 2u;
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

/* The padded count the varyings are laid out for, once placed (0: as
 * built). */
uint placedPadding = 0u;

/* What the capture job walks: `instances` of `vertices` vertex slots,
 * each instance's a padded count after the one before. */
void capture(uint vertices, uint instances)
{
	if (captureRecord == 0u)
		return;
	captureData.words[0] = instances;
	captureData.words[1] = vertices;
	if (placedPadding != 0u)
		captureData.words[2] = placedPadding;
}

void drop()
{
	vertexJob.words[4] = (vertexJob.words[4] & ~255u) | NULL_JOB;
	for (uint t = 0u; t < tilerCount; ++t)
		tilerJob.words[64u * t + 4u] = (tilerJob.words[64u * t + 4u] & ~255u) | NULL_JOB;
	for (uint i = 0u; i < instanceTilers * tilerCount; ++i)
		instanceTilerJobs.words[64u * i + 4u] = (instanceTilerJobs.words[64u * i + 4u] & ~255u) | NULL_JOB;
	if (tessPatchVertices != 0u) {
		controlJob.words[4] = (controlJob.words[4] & ~255u) | NULL_JOB;
		drawn.patches = 0u;
		drawn.instances = 0u;
		/* No records: every group of the domain and counting jobs does
		 * nothing. */
		if (tessHeap != 0u)
			tessCounts.v = uvec4(tessPatchVertices, 0u, 0u, 0u);
	}
	if (geometryInput != 0u)
		geometryDraw.words[2] = 0u;
	if (geometryFill != 0u)
		fillJob.words[4] = (fillJob.words[4] & ~255u) | NULL_JOB;
	capture(0u, 0u);
	if (geometryBlockWords != 0u) {
		blockSumJob.words[4] = (blockSumJob.words[4] & ~255u) | NULL_JOB;
		blockEmitJob.words[4] = (blockEmitJob.words[4] & ~255u) | NULL_JOB;
	}
}

/* The primitive job's first and count, and the geometry stage's vertex
 * base and instances. */
void patch_geometry(uint first, uint count, uint base, uint instances)
{
	geometryDraw.words[1] = first;
	geometryDraw.words[2] = count;
	driverWords.words[GEOMETRY_VERTEX_BASE_WORD] = base;
	driverWords.words[GEOMETRY_ROWS_WORD] = instances;
}

/* Bits a count of n needs below the instance field (as the jobs are
 * built: 0 for one). */
uint bits_of(uint n)
{
	return n <= 1u ? 0u : uint(findMSB(n - 1u)) + 1u;
}

/* The shift of the control job's y field (the instances) for `patches`:
 * as built (bits 16-21 of its split word), or past the command's own
 * patches when the jobs were built for one. */
uint control_y_shift(uint patches)
{
	uint split = controlJob.words[9];
	return tessPatchCapacity != 0u ? (split >> 16u) & 63u : ((split >> 10u) & 31u) + bits_of(patches);
}

/* The shift of the control job's z field for `patches` and `instances`. */
uint control_z_shift(uint patches, uint instances)
{
	return control_y_shift(patches) + bits_of(instances);
}

/* The command's patches as the control job's work groups {patches,
 * instances}, at the count fields' shifts (x at bits 10-14 of its split
 * word as built, y at 16-21 after the patches); the z field (a count of
 * one) moves up past the instances, which from the heap may be more than
 * it was built for. */
void patch_control(uint patches, uint instances)
{
	uint split = controlJob.words[9];
	uint x = (split >> 10u) & 31u;
	uint y = control_y_shift(patches);
	uint local = x == 0u ? 0u : controlJob.words[8] & ((1u << x) - 1u);
	controlJob.words[8] = local | ((patches - 1u) << x) | ((instances - 1u) << y);
	controlJob.words[9] = (split & ~(63u << 16u | 63u << 22u)) | y << 16u | control_z_shift(patches, instances) << 22u;
	drawn.patches = patches;
	drawn.instances = instances;
}

/* a + b into *sum; false when it passes 2^32. */
bool add_checked(uint a, uint b, out uint sum)
{
	uint carry;
	sum = uaddCarry(a, b, carry);
	return carry == 0u;
}

/* Makes the heap's used word pass its size (an overflowed heap fails the
 * batch) and the jobs null jobs. */
void overflow()
{
	atomicMax(heap.used, heap.size + 1u);
	drop();
}

/* Claims `total` bytes of the heap: their address in lo, hi. False
 * after dropping the draw (they do not fit what is left). */
bool claim(uint total, out uint lo, out uint hi)
{
	lo = 0u;
	hi = 0u;
	uint size = heap.size;
	if (total > size) {
		overflow();
		return false;
	}
	uint at = 0u;
	uint placed = 0u;
	for (uint tries = 0u; tries < 4096u && placed == 0u; ++tries) {
		uint used = atomicAdd(heap.used, 0u);
		if (used > size || total > size - used) {
			overflow();
			return false;
		}
		if (atomicCompSwap(heap.used, used, used + total) == used)
			placed = 1u;
		at = used;
	}
	if (placed == 0u) {
		overflow();
		return false;
	}
	uint carry;
	lo = uaddCarry(heap.address_lo, at, carry);
	hi = heap.address_hi + carry;
	return true;
}

/* a x b into *product; false when it passes 2^32. */
bool mul_checked(uint a, uint b, out uint product)
{
	uint high;
	umulExtended(a, b, high, product);
	return high == 0u;
}

/* `bytes` rounded up to 64 added to *total; false when it passes 2^32. */
bool add_block(uint bytes, inout uint total)
{
	uint rounded;
	return add_checked(bytes, 63u, rounded) && add_checked(total, rounded & ~63u, total);
}

/* The work groups a row of a job over records holds: a job over more
 * records takes rows of this many (the work-group count of a dimension
 * stays within what the API allows), and its group (x, y) stands for
 * record x + y x 65,536. */
const uint RECORD_ROW = 65536u;

/* Word 8 of a job over `n` records (n > 0), a work group of one
 * invocation each, and its split word 9: x the records of a row, y the
 * rows, the z field (a count of one) where y ends. */
uvec2 groups_of(uvec2 words, uint n)
{
	uint x = (words.y >> 10u) & 63u;
	uint wide = min(n, RECORD_ROW), rows = (n - 1u) / RECORD_ROW + 1u;
	uint y = x + bits_of(wide), z = y + bits_of(rows);
	uint sizes = x == 0u ? 0u : words.x & ((1u << x) - 1u);
	uint tall = rows == 1u ? 0u : (rows - 1u) << y;
	return uvec2(sizes | ((wide - 1u) << x) | tall, (words.y & ~(63u << 16u | 63u << 22u)) | y << 16u | z << 22u);
}

/* The dimension word `dims` with its work-group count x set to `groups`
 * (at most the count it was built for, so the field boundaries stay). */
uint with_groups(uint dims, uint split, uint groups)
{
	uint s3 = (split >> 10u) & 63u, s4 = (split >> 16u) & 63u;
	if (s4 <= s3 || s3 >= 32u)
		return dims;
	uint width = s4 - s3;
	uint mask = (width >= 32u ? ~0u : (1u << width) - 1u) << s3;
	return (dims & ~mask) | (((groups - 1u) << s3) & mask);
}

/* The geometry jobs' memory for the command's `primitives` and
 * `instances` (see the head). False after dropping the draw. */
bool place_geometry(uint primitives, uint instances)
{
	uint F, vertices, indices;
	if (primitives == 0u) {
		drop();
		return false;
	}
	bool own = geometryOwnPrimitives != 0u;
	if ((!own && instances > geometryRows) || !mul_checked(primitives, instances, F) ||
	    !mul_checked(F, geometryInvocations, F) || (own && F > geometryMost) ||
	    !mul_checked(F, geometryVertices, vertices) || !mul_checked(F, geometryIndices, indices) || F == 0u ||
	    vertices == 0u) {
		overflow();
		return false;
	}
	uint sizes[HEAP_BUFFERS];
	uint total = 0u, indexBytes, countBytes = 0u, listBytes = 0u;
	bool fits = (!own || (mul_checked(primitives, 4u * geometryOwnPrimitives, listBytes) &&
	                      add_block(listBytes, total))) &&
	            mul_checked(indices, 4u, indexBytes) && add_block(indexBytes, total) &&
	            (geometryCounted == 0u ||
	             (mul_checked(F, geometryCountWords, countBytes) && mul_checked(countBytes, 4u, countBytes) &&
	              add_block(countBytes, total) && add_block(countBytes, total)));
	for (uint e = 0u; e < geometryBufferCount && fits; ++e) {
		uint kind = kind_of(geometryBufferKinds, geometryBufferKindsMore, e);
		sizes[e] = 0u;
		if (kind == VARYING_NONE)
			continue;
		fits = mul_checked(geometryVaryings.words[4u * e + 2u], vertices, sizes[e]) && add_block(sizes[e], total);
		sizes[e] = (sizes[e] + 63u) & ~63u;
	}
	uint lo, hi;
	if (!fits) {
		overflow();
		return false;
	}
	if (!claim(total, lo, hi))
		return false;
	uint carry;
	/* The primitive list, the index list, then the counters and starts,
	 * then the varyings. */
	if (own) {
		geometryDraw.words[4] = (lo - heapBase) >> 2u;
		uint e = 4u * geometryListEntry;
		varyings.words[e] = (lo & ~63u) | (varyings.words[e] & 63u);
		varyings.words[e + 1u] = (varyings.words[e + 1u] & 0xFF000000u) | (hi & 0x00FFFFFFu);
		varyings.words[e + 3u] = listBytes;
		varyings.words[geometryListConsumer] = 0u;
		lo = uaddCarry(lo, (listBytes + 63u) & ~63u, carry);
		hi += carry;
	}
	driverWords.words[INDEX_BUFFER_ADDRESS_WORD] = lo;
	driverWords.words[INDEX_BUFFER_ADDRESS_WORD + 1u] = hi;
	/* The entry starts at the 64-byte boundary below the region. */
	if (captureListWord != 0u)
		captureIndex.bytes = lo - (heapBase & ~63u);
	for (uint t = 0u; t < geometryTilers; ++t) {
		tilerJob.words[64u * t + 14u] = lo;
		tilerJob.words[64u * t + 15u] = hi;
	}
	lo = uaddCarry(lo, (indexBytes + 63u) & ~63u, carry);
	hi += carry;
	if (geometryCounted != 0u) {
		driverWords.words[GEOMETRY_COUNTERS_WORD] = lo;
		driverWords.words[GEOMETRY_COUNTERS_WORD + 1u] = hi;
		lo = uaddCarry(lo, (countBytes + 63u) & ~63u, carry);
		hi += carry;
		driverWords.words[GEOMETRY_STARTS_WORD] = lo;
		driverWords.words[GEOMETRY_STARTS_WORD + 1u] = hi;
		lo = uaddCarry(lo, (countBytes + 63u) & ~63u, carry);
		hi += carry;
	}
	for (uint e = 0u; e < geometryBufferCount; ++e) {
		uint kind = kind_of(geometryBufferKinds, geometryBufferKindsMore, e);
		if (kind == VARYING_NONE)
			continue;
		geometryVaryings.words[4u * e] = (lo & ~63u) | 1u;
		geometryVaryings.words[4u * e + 1u] =
			(geometryVaryings.words[4u * e + 1u] & 0xFF000000u) | (hi & 0x00FFFFFFu);
		geometryVaryings.words[4u * e + 3u] = sizes[e];
		for (uint t = 0u; t < geometryTilers; ++t) {
			if (kind == VARYING_POSITIONS) {
				tilerJob.words[64u * t + 36u] = lo;
				tilerJob.words[64u * t + 37u] = hi;
			} else if (kind == VARYING_POINTS) {
				tilerJob.words[64u * t + 16u] = lo;
				tilerJob.words[64u * t + 17u] = hi;
			}
		}
		lo = uaddCarry(lo, sizes[e], carry);
		hi += carry;
	}
	/* The tiler draws indices of every vertex written. */
	for (uint t = 0u; t < geometryTilers; ++t)
		tilerJob.words[64u * t + 8u] = vertices - 1u;
	if (geometryFill != 0u) {
		/* countBytes / 4 words, 256 a work group. */
		uint groups = (countBytes >> 2u) / 256u + ((countBytes & 1023u) != 0u ? 1u : 0u);
		uvec2 fill = groups_of(uvec2(fillJob.words[8], fillJob.words[9]), groups);
		fillJob.words[8] = fill.x;
		fillJob.words[9] = fill.y;
	}
	if (geometryBlockWords != 0u) {
		/* The blocks of F in each of the count words' segments: no more
		 * than the jobs were dispatched for (the most F), and the blocks
		 * of the primitives the command makes, which restart indices
		 * only lessen. */
		uint groups = ((F - 1u) / geometryBlockWords + 1u) * geometryCountWords;
		blockSumJob.words[8] = with_groups(blockSumJob.words[8], blockSumJob.words[9], groups);
		blockEmitJob.words[8] = with_groups(blockEmitJob.words[8], blockEmitJob.words[9], groups);
	}
	return true;
}

/* The control stage's outputs for the command's `instances` (see the
 * head), the patch records and the counting sums. False after dropping
 * the draw. */
bool place_control(uint capacity, uint instances)
{
	uint patches, slots;
	if (control_z_shift(capacity, instances) > 32u || !mul_checked(capacity, instances, patches) ||
	    !mul_checked(patches, tessInvocations, slots)) {
		overflow();
		return false;
	}
	uint g64 = (patches - 1u) / 64u + 1u, g4096 = (patches - 1u) / 4096u + 1u;
	uint sizes[HEAP_BUFFERS];
	uint total = 0u;
	bool fits = patches <= 268435455u && add_block(patches * 16u, total) && add_block(g64 * 16u, total) &&
	            add_block(g4096 * 16u, total);
	for (uint e = 0u; e < tessBufferCount && fits; ++e) {
		uint kind = kind_of(tessBufferKinds, tessBufferKindsMore, e);
		sizes[e] = 0u;
		if (kind == VARYING_NONE)
			continue;
		uint elements = kind == VARYING_PER_INSTANCE ? patches : slots;
		fits = mul_checked(geometryVaryings.words[4u * e + 2u], elements, sizes[e]) && add_block(sizes[e], total);
	}
	uint lo, hi;
	if (!fits) {
		overflow();
		return false;
	}
	if (!claim(total, lo, hi))
		return false;
	/* The records and the sums first (their offsets from the region are
	 * what the counting jobs read), then the outputs. */
	uint carry;
	tessCounts.v = uvec4(tessPatchVertices, patches, g64, g4096);
	tessCounts.heap.x = lo;
	tessCounts.heap.y = lo + ((patches * 16u + 63u) & ~63u);
	tessCounts.heap.z = tessCounts.heap.y + ((g64 * 16u + 63u) & ~63u);
	tessCounts.heap.w = 0u;
	uint records = ((patches * 16u + 63u) & ~63u) + ((g64 * 16u + 63u) & ~63u) + ((g4096 * 16u + 63u) & ~63u);
	lo = uaddCarry(lo, records, carry);
	hi += carry;
	uvec2 w = groups_of(uvec2(countRun.words[8], countRun.words[9]), patches);
	countRun.words[8] = w.x;
	countRun.words[9] = w.y;
	w = groups_of(uvec2(blockSums.words[8], blockSums.words[9]), g4096);
	blockSums.words[8] = w.x;
	blockSums.words[9] = w.y;
	w = groups_of(uvec2(groupSums.words[8], groupSums.words[9]), patches);
	groupSums.words[8] = w.x;
	groupSums.words[9] = w.y;
	w = groups_of(uvec2(recordStarts.words[8], recordStarts.words[9]), g64);
	recordStarts.words[8] = w.x;
	recordStarts.words[9] = w.y;
	w = groups_of(uvec2(emitRun.words[8], emitRun.words[9]), patches);
	emitRun.words[8] = w.x;
	emitRun.words[9] = w.y;
	for (uint e = 0u; e < tessBufferCount; ++e) {
		uint kind = kind_of(tessBufferKinds, tessBufferKindsMore, e);
		if (kind == VARYING_NONE)
			continue;
		/* The type bits and the top byte stay as built. */
		geometryVaryings.words[4u * e] = (lo & ~63u) | (geometryVaryings.words[4u * e] & 63u);
		geometryVaryings.words[4u * e + 1u] =
			(geometryVaryings.words[4u * e + 1u] & 0xFF000000u) | (hi & 0x00FFFFFFu);
		geometryVaryings.words[4u * e + 3u] = sizes[e];
		if (e == tessLevelsEntry) {
			drawn.levels_lo = lo;
			drawn.levels_hi = hi;
		}
		lo = uaddCarry(lo, (sizes[e] + 63u) & ~63u, carry);
		hi += carry;
	}
	return true;
}

/* Places the varyings of `vertices` slots a instance and `instances`
 * instances, and gives the instance field's shift. False after dropping
 * the draw (nothing fits). */
bool place(uint vertices, uint instances, out uint shift)
{
	shift = instanceShift;
	if (varyingHeap == 0u)
		return true;
	uint padded = paddedCount;
	if (varyingHeap == 2u) {
		/* At least 2: the attributes stepping per instance were laid out
		 * for a padded count of 2, their divisor entries' shifts growing
		 * with the padded count's (their magic words stay). */
		shift = max(bits_of(vertices), 1u);
		padded = shift < 32u ? 1u << shift : 0u;
		uint grow = shift - uint(findMSB(paddedCount));
		uint entries = attributeCount != 0u ? bufferCount : 0u; /* bound with attributes only */
		for (uint b = 0u; b < entries; ++b) {
			uint type = inputBuffers.words[4u * b] & 63u;
			if ((type == BUFFER_POT_DIVISOR || type == BUFFER_NPOT_DIVISOR) &&
			    ((inputBuffers.words[4u * b + 1u] >> 24u) & 31u) + grow > 31u) {
				overflow();
				return false;
			}
		}
		placedPadding = padded;
	}
	/* The invocation word holds the instances above the shift. */
	if (instances > 1u && (shift >= 32u || ((instances - 1u) >> (32u - shift)) != 0u)) {
		overflow();
		return false;
	}
	uint slots = vertices, high = 0u;
	if (instances > 1u || varyingHeap == 1u)
		umulExtended(padded, instances, high, slots);
	if (high != 0u) {
		overflow();
		return false;
	}
	uint sizes[HEAP_BUFFERS];
	uint total = 0u;
	/* Positions and point sizes of several views: tiler job t reads
	 * entry t of their kind, or the first when there are fewer. */
	uint positionEntries = 0u, pointEntries = 0u;
	for (uint e = 0u; e < varyingBufferCount; ++e) {
		uint kind = kind_of(varyingBufferKinds, varyingBufferKindsMore, e);
		sizes[e] = 0u;
		if (kind == VARYING_NONE)
			continue;
		positionEntries += kind == VARYING_POSITIONS ? 1u : 0u;
		pointEntries += kind == VARYING_POINTS ? 1u : 0u;
		uint elements = kind == VARYING_PER_INSTANCE ? instances : kind == VARYING_ONCE ? 1u : slots;
		uint size;
		umulExtended(varyings.words[4u * e + 2u], elements, high, size);
		uint rounded;
		if (high != 0u || !add_checked(size, 63u, rounded) || !add_checked(total, rounded & ~63u, total)) {
			overflow();
			return false;
		}
		sizes[e] = kind == VARYING_POSITIONS || kind == VARYING_POINTS ? rounded & ~63u : size;
	}
	/* A vertex job handing its outputs to a geometry stage writes its
	 * window positions apart from them, after them here. */
	uint apart = 0u;
	if (windowPositions != 0u && (!mul_checked(slots, 16u, apart) || !add_block(apart, total))) {
		overflow();
		return false;
	}
	uint lo, hi;
	if (!claim(total, lo, hi))
		return false;
	uint carry;
	if (windowPositions != 0u) {
		uint end = uaddCarry(lo, total - ((apart + 63u) & ~63u), carry);
		vertexJob.words[20] = end;
		vertexJob.words[21] = hi + carry;
	}
	uint position = 0u, pointSize = 0u;
	for (uint e = 0u; e < varyingBufferCount; ++e) {
		uint kind = kind_of(varyingBufferKinds, varyingBufferKindsMore, e);
		if (kind == VARYING_NONE)
			continue;
		/* Type 1 in the low bits; the top byte stays as built. */
		varyings.words[4u * e] = (lo & ~63u) | 1u;
		varyings.words[4u * e + 1u] = (varyings.words[4u * e + 1u] & 0xFF000000u) | (hi & 0x00FFFFFFu);
		varyings.words[4u * e + 3u] = sizes[e];
		if (kind == VARYING_POSITIONS) {
			if (position == 0u) {
				vertexJob.words[20] = lo;
				vertexJob.words[21] = hi;
			}
			for (uint t = 0u; t < tilerCount; ++t) {
				if ((t < positionEntries ? t : 0u) != position)
					continue;
				tilerJob.words[64u * t + 36u] = lo;
				tilerJob.words[64u * t + 37u] = hi;
			}
			++position;
		} else if (kind == VARYING_POINTS) {
			for (uint t = 0u; t < tilerCount; ++t) {
				if ((t < pointEntries ? t : 0u) != pointSize)
					continue;
				tilerJob.words[64u * t + 16u] = lo;
				tilerJob.words[64u * t + 17u] = hi;
			}
			++pointSize;
		}
		lo = uaddCarry(lo, (sizes[e] + 63u) & ~63u, carry);
		hi += carry;
	}
	if (varyingHeap == 2u) {
		uint grow = shift - uint(findMSB(paddedCount));
		uint entries = attributeCount != 0u ? bufferCount : 0u;
		for (uint b = 0u; b < entries; ++b) {
			uint type = inputBuffers.words[4u * b] & 63u;
			if (type == BUFFER_POT_DIVISOR || type == BUFFER_NPOT_DIVISOR)
				inputBuffers.words[4u * b + 1u] += grow << 24u;
			else if (type == BUFFER_MODULUS) /* per vertex: the slot modulo the padded count */
				inputBuffers.words[4u * b + 1u] = (inputBuffers.words[4u * b + 1u] & 0x00FFFFFFu) | (shift << 24u);
		}
		/* Padded count (2 x 0 + 1) << shift in byte 2 of both jobs'
		 * descriptor flags (byte 3 of the tiler's when its fragment stage
		 * reads it), the instance field's shift in their split words. */
		uint code = shift & 31u;
		vertexJob.words[16] = (vertexJob.words[16] & ~0xFF0000u) | (code << 16u);
		vertexJob.words[9] = (vertexJob.words[9] & ~(63u << 22u)) | (shift << 22u);
		for (uint t = 0u; t < tilerCount && instanceTilers == 0u; ++t) {
			/* (Per instance the tiler jobs draw no instances.) */
			uint at_job = 64u * t;
			uint flags = tilerJob.words[at_job + 32u];
			flags = (flags & ~0xFF0000u) | (code << 16u);
			if (((tilerJob.words[at_job + 10u] >> 13u) & 3u) == 3u)
				flags = (flags & ~0xFF000000u) | (code << 24u);
			tilerJob.words[at_job + 32u] = flags;
			tilerJob.words[at_job + 9u] = (tilerJob.words[at_job + 9u] & ~(63u << 22u)) | (shift << 22u);
		}
		/* A geometry stage steps through the instances' slots, a
		 * tessellation control stage reads its vertex's slot at the
		 * instance times the padded count on. */
		if (geometryInput != 0u)
			driverWords.words[GEOMETRY_GROUP_STRIDE_WORD] = padded;
		else if (tessPatchVertices != 0u)
			driverWords.words[INSTANCE_VERTEX_STRIDE_WORD] = padded;
	}
	return true;
}

/* The vertex numbers 0 to n - 1 the control stage reads its patches'
 * vertices by, for the command's own patches (their jobs built for one):
 * placed in the heap, the control job's index entry and its consumer's
 * offset pointed at them, and the control stage's patch count (which it
 * numbers its patches by) set. False after dropping the draw. */
bool place_vertex_numbers(uint n)
{
	uint bytes, total = 0u;
	if (!mul_checked(n, 4u, bytes) || !add_block(bytes, total)) {
		overflow();
		return false;
	}
	uint lo, hi;
	if (!claim(total, lo, hi))
		return false;
	uint e = 4u * tessIndexEntry;
	varyings.words[e] = (lo & ~63u) | (varyings.words[e] & 63u);
	varyings.words[e + 1u] = (varyings.words[e + 1u] & 0xFF000000u) | (hi & 0x00FFFFFFu);
	varyings.words[e + 3u] = bytes;
	varyings.words[tessIndexConsumer] = 0u;
	driverWords.words[PRIMITIVE_COUNT_WORD] = n / tessPatchVertices;
	for (uint i = 0u; i < n; ++i)
		heapRegion.words[((lo - heapBase) >> 2u) + i] = i;
	return true;
}

/* The dimension word of `vertices` and `instances`. */
uint dims_of(uint vertices, uint instances, uint shift)
{
	return instances > 1u ? (vertices - 1u) | ((instances - 1u) << shift) : vertices - 1u;
}

/* Instance i's dimension word and base vertex in view t: the view's first
 * job's, i x `padded` slots on. */
uvec2 instance_words(uint t, uint i, uint vertices, uint padded)
{
	uint step = i * padded;
	return uvec2(vertices - 1u + step, tilerJob.words[64u * t + 11u] + step);
}

/* The tiler jobs of a fragment stage run per instance (see the head):
 * the first of each view draws `vertices` slots without instances, copy
 * i - 1 of the view instance i's. False after dropping the draw. */
bool patch_instance_tilers(uint vertices, uint instances, uint shift)
{
	uint padded = varyingHeap == 2u ? 1u << (shift & 31u) : paddedCount;
	for (uint t = 0u; t < tilerCount; ++t) {
		uint first = 64u * t;
		tilerJob.words[first + 8u] = vertices - 1u;
		for (uint i = 1u; i <= instanceTilers; ++i) {
			uint at = 64u * (t * instanceTilers + i - 1u);
			if (i >= instances) {
				instanceTilerJobs.words[at + 4u] = (instanceTilerJobs.words[at + 4u] & ~255u) | NULL_JOB;
				continue;
			}
			uvec2 w = instance_words(t, i, vertices, padded);
			instanceTilerJobs.words[at + 8u] = w.x;
			instanceTilerJobs.words[at + 11u] = w.y;
			instanceTilerJobs.words[at + 13u] = tilerJob.words[first + 13u];
			instanceTilerJobs.words[at + 14u] = tilerJob.words[first + 14u];
			instanceTilerJobs.words[at + 15u] = tilerJob.words[first + 15u];
			instanceTilerJobs.words[at + 33u] = tilerJob.words[first + 33u];
			if (varyingHeap != 0u) {
				instanceTilerJobs.words[at + 16u] = tilerJob.words[first + 16u];
				instanceTilerJobs.words[at + 17u] = tilerJob.words[first + 17u];
				instanceTilerJobs.words[at + 36u] = tilerJob.words[first + 36u];
				instanceTilerJobs.words[at + 37u] = tilerJob.words[first + 37u];
			}
		}
	}
	if (instanceRepeat == 0u || instances <= instanceTilers + 1u)
		return true;
	/* The copies of each view, one run after another. */
	uint extra = instances - 1u - instanceTilers;
	uint bytes, total = 0u;
	if (!mul_checked(extra, 256u, bytes) || !mul_checked(bytes, tilerCount, bytes) || !add_block(bytes, total)) {
		overflow();
		return false;
	}
	uint lo, hi;
	if (!claim(total, lo, hi))
		return false;
	for (uint t = 0u; t < tilerCount; ++t) {
		uint last = 64u * (t * instanceTilers + instanceTilers - 1u);
		/* Bit 0 of the type byte: a 64-bit next pointer. */
		uint type = instanceTilerJobs.words[last + 4u];
		uint next_lo = instanceTilerJobs.words[last + 6u];
		uint next_hi = (type & 1u) != 0u ? instanceTilerJobs.words[last + 7u] : 0u;
		uint carry;
		uint run_lo = uaddCarry(lo, 256u * extra * t, carry);
		uint run_hi = hi + carry;
		uint word = (run_lo - heapBase) >> 2u;
		for (uint k = 0u; k < extra; ++k) {
			uint at = word + 64u * k;
			for (uint w = 0u; w < 64u; ++w)
				heapRegion.words[at + w] = instanceTilerJobs.words[last + w];
			uvec2 words = instance_words(t, instanceTilers + 1u + k, vertices, padded);
			heapRegion.words[at + 4u] = type | 1u;
			heapRegion.words[at + 8u] = words.x;
			heapRegion.words[at + 11u] = words.y;
			if (k + 1u < extra) {
				uint following = uaddCarry(run_lo, 256u * (k + 1u), carry);
				heapRegion.words[at + 6u] = following;
				heapRegion.words[at + 7u] = run_hi + carry;
			} else {
				heapRegion.words[at + 6u] = next_lo;
				heapRegion.words[at + 7u] = next_hi;
			}
		}
		instanceTilerJobs.words[last + 4u] = type | 1u;
		instanceTilerJobs.words[last + 6u] = run_lo;
		instanceTilerJobs.words[last + 7u] = run_hi;
	}
	return true;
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
		uint patches = tessPatchVertices != 0u ? count / tessPatchVertices : 0u;
		uint capacity = tessPatchCapacity != 0u ? tessPatchCapacity : patches;
		if (tessPatchVertices != 0u && (patches == 0u || patches > capacity)) {
			drop();
			return;
		}
		uint shift;
		if (!place(count, instances, shift))
			return;
		uint dims = dims_of(count, instances, shift);
		vertexJob.words[8] = dims;
		vertexJob.words[17] = first;
		for (uint t = 0u; t < tilerCount; ++t) {
			tilerJob.words[64u * t + 8u] = dims;
			tilerJob.words[64u * t + 13u] = count - 1u;
			tilerJob.words[64u * t + 33u] = first;
		}
		step_back_instanced(first);
		if (instanceTilers != 0u && !patch_instance_tilers(count, instances, shift))
			return;
		if (tessPatchVertices != 0u) {
			if (tessHeap != 0u && !place_control(capacity, instances))
				return;
			if (tessPatchCapacity == 0u && !place_vertex_numbers(patches * tessPatchVertices))
				return;
			patch_control(patches, instances);
		} else if (geometryInput != 0u) {
			if (geometryHeap != 0u && !place_geometry(run_primitives(count), instances))
				return;
			patch_geometry(first, count, 0u - first, instances);
		} else {
			count_primitives(instances, run_primitives(count));
			capture(count, instances);
		}
		return;
	}
	if (count > indexCapacity || first > indexCapacity - count) {
		drop();
		return;
	}
	uint patches = tessPatchVertices != 0u ? count / tessPatchVertices : 0u;
	if (tessPatchVertices != 0u && (patches == 0u || patches > tessPatchCapacity)) {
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
	uint shift;
	if (!place(hi - lo + 1u, instances, shift))
		return;
	uint dims = dims_of(hi - lo + 1u, instances, shift);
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
	if (instanceTilers != 0u && !patch_instance_tilers(hi - lo + 1u, instances, shift))
		return;
	if (geometryInput != 0u) {
		if (geometryHeap != 0u && !place_geometry(run_primitives(count), instances))
			return;
		/* Index i names the vertex job's slot i + base - lo. */
		patch_geometry(first, count, uint(base) - lo, instances);
		return;
	}
	if (tessPatchVertices == 0u) {
		count_primitives(instances, primitives + run_primitives(run));
		/* The capture walks the command's indices, from its first, each
		 * naming the vertex job's slot index + base - lo. */
		capture(count, instances);
		if (captureRecord != 0u)
			captureData.words[3] = uint(base) - lo;
		if (captureIndexWord != 0u)
			captureIndex.bytes += first * inputIndexSize;
		return;
	}
	if (tessHeap != 0u && !place_control(tessPatchCapacity, instances))
		return;
	patch_control(patches, instances);
	/* The control job's indices from the command's first: the 64-byte
	 * part into the entry's address (its size shrinking alike), the rest
	 * into its consumer's offset. */
	uint e = 4u * tessIndexEntry;
	uint total = varyings.words[tessIndexConsumer] + first * inputIndexSize;
	uint delta = total & ~63u;
	uint carry;
	uint address = uaddCarry(varyings.words[e] & ~63u, delta, carry);
	varyings.words[e] = address | (varyings.words[e] & 63u);
	varyings.words[e + 1u] = (varyings.words[e + 1u] & 0xFF000000u) | ((varyings.words[e + 1u] + carry) & 0x00FFFFFFu);
	varyings.words[e + 3u] -= delta;
	varyings.words[tessIndexConsumer] = total & 63u;
	driverWords.words[INDEX_BIAS_WORD] = uint(base) - lo;
}
