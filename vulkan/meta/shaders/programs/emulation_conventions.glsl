/* The conventions of the stage-emulation programs (geometry, tessellation,
 * transform feedback, primitives-generated counting, adjacency removal):
 * how they use the records they pass each other (gpu_records.glsl) and
 * the words they agree on. The build step puts this text after the
 * #version and #extension lines of every program whose name starts
 * geom_, tess_, xfb_, pg_query or remove_adjacency, behind the records;
 * the simulator's CPU models of these programs
 * (platform/sim/src/zuno_sim_compute.cpp) follow the same rules.
 *
 * Draw modes. `primitive_type` of the transform-feedback and counting
 * descriptions is the draw mode of the draw's tiler job, bits 0-7 of its
 * primitive flags: 1 points, 2 lines, 4 line strip, 6 line loop, 8
 * triangles, 10 triangle strip, 12 triangle fan. The emulated stages'
 * tiler job draws a list of 32-bit indices that restarts at 0xFFFFFFFF:
 * the geometry stage's output points, strips of lines or of triangles (1,
 * 4, 10), or the tessellator's points, lines or triangles (1, 2, 8). The
 * counting description also has bit 8 (ZUNO_PG_RESTARTS) when the tiler
 * job restarts primitives (its restart mode, primitive-flag bits 19-20,
 * not 0): only then does pg_query walk the indices.
 *
 * Who fills the draw members. The draw scheduler's drawcalls program,
 * which alone knows an indirect draw's counts, fills a counting
 * description as it fills a capture description: `primitive_type`
 * above; `first_index` the first index of an indexed draw, the first
 * vertex otherwise; `index_count` the index or vertex count;
 * `instance_count`; `restart_index` the draw's restart index when it
 * restarts, 0xFFFFFFFF otherwise. pg_query_prepare then replaces the
 * members of a draw whose primitives the emulated stages generate (it is
 * the only one to know them): the index list of the emulation's tiler job
 * (one instance, restart index 0xFFFFFFFF), whose count is
 * num_indices_minus_1 + 1, or none when its job_dims and index count are
 * both 0 (the allocators leave a tiler job that draws nothing so; a list
 * they emit spans at least two vertex slots); with a geometry stage that
 * writes layers, whose tiler copies each draw a layer, the whole list,
 * `total_sum` indices.
 *
 * Null jobs and later submissions. A program that finds nothing for a
 * job to do (an empty draw, no primitive, a region without room) makes it
 * a null job by writing its type byte, 3, and nothing else of it. Before
 * every submission of a command buffer after its first, the host writes
 * each chained job's header again, its type byte from the copy the job's
 * prefix keeps (the byte 8 before the job), so every job a run nulled is
 * the job it was recorded as when the next run starts: the programs never
 * restore a type byte an earlier run wrote. A simultaneous-use command
 * buffer is recorded again for each submission, which gives its jobs
 * fresh headers the same way. xfb_prepare alone also writes the type of
 * the capture job it sizes, null without room and compute with, as it
 * writes that job's space whole every run.
 *
 * Primitive counts (pg_query and the capture programs), for n vertices
 * of one run (between restarts): points n; lines n / 2; line strip
 * n - 1; line loop n (a single vertex none); triangles n / 3; triangle
 * strip and fan n - 2 (none below 3). Each instance counts again.
 *
 * The slow capture's split of strips, loops and fans into the primitives
 * it writes, vertex by vertex (i counting from the run's first vertex):
 * line strip (i, i + 1); line loop the strip, then (n - 1, 0); triangle
 * strip (i, i + 1, i + 2) for even i and (i, i + 2, i + 1) for odd i, so
 * that every triangle keeps the first one's winding and starts with its
 * provoking vertex; triangle fan (i + 1, i + 2, 0). A restart index ends
 * the run, and the one after it starts a new one; a captured primitive is
 * written whole or not at all, and the primitives past max_primitives are
 * counted as needed but not written.
 *
 * Transform-feedback positions and counter. xfb_prepare writes each output
 * record (binding 2) as the host's unmoved copy of it, 512 bytes
 * (ZUNO_XFB_UNMOVED_RECORDS) further on, moved by its buffer's write
 * position: the records it wrote last time are never its input, so a
 * command buffer submitted again captures to the same place. A capture
 * job it once made a null job (no room) it makes a compute job again when
 * there is room. It stores the room left (the
 * description's max_primitives: the smaller limit, less what each
 * buffer's position has used, rounded up to whole primitives); on the
 * fast path it sizes the capture job (count rounded down to whole
 * primitives by the instances, or whole instances of the room, a single
 * instance its room), makes the description's count the captured
 * vertices of an instance, and advances the positions and the counter itself,
 * on the slow path the capture does. The counter's two words add the
 * primitives written and the primitives the draw needed; at the address
 * 0x8000000000000000 (no stream query) it is never read or written.
 *
 * xfb_prepare and xfb_capture_slow tell the none address from a counter
 * by the counter block's own address (bufferAddressQXR), and xfb_prepare
 * writes the capture job's work-group counts through the address in the
 * description (store32QXR).
 *
 * Geometry output counts. Without a count variant the pipeline's static
 * count table gives them: word A (word 0) the vertices one invocation
 * emits, n (word 1) the layers with indices, their sum (word 2), word B
 * (word 3) the primitives one invocation generates (0 for a SPIR-V
 * stage, whose compiler counts them only for GLES sources; no program
 * reads it, primitives are counted from the index list), then the n index
 * counts of layers 0 to n - 1 (each invocation's, as the compiler gives
 * them). For F invocations the drawcalls program then takes the stage's
 * outputs from the draw's region, after the pass buffers: F x A vertex
 * slots in every buffer of the last layout but images (the position
 * records share one buffer of 16-byte slots, the tiler's positions), then
 * one index list of F x sum words, layer after layer (layer l's F x
 * count(l) words after the earlier layers'; without layered output all
 * F x sum are layer 0's). Invocation I writes its vertices from slot I x A
 * and its indices of layer l from word I x count(l) of that layer's list,
 * which drawcalls names in the non-RMU buffer's index_buffer_out_ptr
 * (driver word 16, the list's start), and total_sum is F x sum. Each
 * layer's tiler job (the draw's for layer 0, tiler_job_array's for the
 * others) draws its list: F x A slots, one instance, F x count(l) 32-bit
 * indices restarting at 0xFFFFFFFF, base vertex 0, the positions; a layer
 * without indices has its tiler job made a null job. With a count variant its job writes, for F invocations
 * (`invocation_count`) and L layers (`layer_count`, 1 without layered
 * output), count_array (pass view 0, 32-bit words, as the compiler lays
 * out the counters it addresses): word I the vertices invocation I emits,
 * word F x (l + 1) + I the indices (restart words included) it writes to
 * layer l; `array_size` = F x (L + 1). The scan jobs (geom_sum_layer,
 * geom_sum_block, geom_sum_sum) give offset_array (pass view 1) the
 * starts in the same layout, as the output stage reads them: the
 * vertices' exclusive sums from 0; the indices' exclusive sums over the
 * layers in order from 0 (every earlier layer's indices first), so the
 * lists of all layers lie one after another in one index list, layer l's
 * starting at word F x (l + 1)'s start. block_sum (pass view 2, one word
 * a block of 32 count_array words, `block_count` of them) and
 * block_block_sum (pass view 3, one word a group of 32 blocks,
 * `block_block_count`) hold the scan's partial sums, as below;
 * `total_sum` is the indices of all layers (the whole list
 * pg_query_prepare and xfb_prepare describe for a layered draw). The four
 * pass views are the four 16-byte buffer records of the description's
 * `pass_abd_address` block, in that order. The draw scheduler's drawcalls
 * program, which alone knows an indirect draw's counts, is to fill
 * `input_index_count`, `invocation_count`, `array_size`, `block_count`
 * and `block_block_count`, size the count, scan and output jobs and take
 * the pass buffers from the draw's region, as it does for a tessellated
 * draw; geom_allocator then takes the output buffers for the totals.
 *
 * geom_allocator (one invocation, after geom_sum) sizes the outputs of a
 * stage with a count variant from the scan: V = `total_sum` vertex slots
 * (every vertex an invocation emits is one word of its index list, so
 * the list's length bounds the vertices) and `total_sum` index words.
 * From the JIT region's used bytes (rounded up to 64), each 64-byte
 * aligned and in this order: the positions (16 bytes a slot), the stage
 * layout's buffers of their own in record order (V x stride; the
 * position-kind records take the positions, image and index-view records
 * stay), then the index list. The layout's records (out_abd, as many as
 * out_semantic has words, by the block's size) get their addresses, kind
 * bits kept, and their sizes; the non-RMU buffer's index_buffer_out_ptr
 * the list; `used_bytes` the end. Layer l (of max(`layer_count`, 1),
 * the scan having covered F x (layers + 1) words) draws the list from
 * offset_array word F x (l + 1)'s start to layer l + 1's (the last to
 * `total_sum`): its tiler job (`first_tiler_job_address` for layer 0,
 * `tiler_job_array_address` word l - 1 for the others; 0 is no job) gets
 * V slots and one instance, base vertex 0, restart 0xFFFFFFFF, the
 * indices and the positions, as for the static table; a layer without
 * indices has its job made a null job. Nothing to draw (F or
 * `total_sum` 0) makes the output job and every layer's tiler job null
 * jobs; so does a region without room, which also sets the word at
 * `error_flag_address` to 1 and leaves the region and the records as
 * they were. Starts that are not a scan's (a layer starting past the
 * next) or an offset_array short of the last layer's first word fault
 * the job with nothing written.
 *
 * geom_reorder (one invocation, the chain's first job, after drawcalls
 * and the vertex job) turns the geometry input into plain primitives.
 * Its n = `input_index_count` positions read their indices from view 0
 * (the one-component view on the index buffer, which drawcalls starts at
 * the first index), or with `implicit_indices` are their own indices
 * (they count from the first vertex). `restart_index` 0 means none (the
 * host's value without restart); implicit indices never restart. A
 * restart index ends a run and is no position of one; each run gives
 * the primitives of its length by `primitive_type` (the pipeline's
 * geom_input_type, the counts above), a list's unfinished primitive
 * dropped. Vertex v of primitive k of a run of m positions, first
 * vertex the provoking one: points k; lines 2k + v; line strip and line
 * strip with adjacency k + v; line loop k + v, its last line (m - 1, 0);
 * triangles 3k + v; triangle strip (k, k + 1, k + 2) for even k and
 * (k, k + 2, k + 1) for odd k; triangle fan (k + 1, k + 2, 0); lines
 * with adjacency 4k + v; triangles with adjacency 6k + v; triangle strip
 * with adjacency, a = 2k, its triangle (a, a + 2, a + 4) for even k and
 * (a, a + 4, a + 2) for odd k, each vertex followed by its edge's
 * adjacent vertex: a - 2 (1 for the first triangle) beside edge (a, a +
 * 2), a + 6 (a + 5 for the last) beside edge (a + 2, a + 4), a + 3 beside
 * edge (a + 4, a). The list holds the primitives one after another, 1,
 * 2, 3, 4 or 6 32-bit words each (the stage fetches a six-vertex
 * primitive as elements 2p and 2p + 1 of its three-component view), from
 * the JIT region's used bytes rounded up to 64; `used_bytes` becomes its
 * end rounded up to 64. The stage's input view
 * (`reordered_index_buffer_abd_address`) gets its address, kind bits
 * kept, and its size; its stride is the host's. Without that record the
 * stage reads no index and no list is taken. P, the primitives drawcalls
 * sized the stage's jobs for (NumWorkGroups_g x, the count without
 * restarts), bounds the runs' primitives p, which are fewer only when
 * restarts cut runs: then the pass sizes the draw again as drawcalls
 * would for p primitives, the buffers kept where they are (count and
 * output jobs, NumWorkGroups_g x, `invocation_count`; with a count
 * variant `array_size`, `block_count`, `block_block_count` and the scan
 * jobs; without one `total_sum` and each layer's tiler job's slots,
 * index count and list start). No primitive, or a region without room
 * (which also sets the word at `error_flag_address` to 1 and leaves the
 * region and the record as they were), makes the count, scan and output
 * jobs and every layer's tiler job null jobs, the tiler jobs with space
 * and index count 0 (so pg_query_prepare finds no list). More primitives than P, an
 * unknown type, or an index past its view fault the job with nothing
 * written.
 *
 * Adjacency without a geometry stage. The draw's tiler job draws lines
 * (topology codes 7, 8) or triangles (9, 10) from a list of 32-bit
 * indices, whatever the draw's indices: drawcalls takes whether the draw
 * is indexed, and its index size, from the record's index_size (0 for a
 * draw without indices), and a tiler job of 32-bit indices for a draw of
 * none or of 8- or 16-bit ones is an adjacency draw's (a 32-bit one it
 * completes as any indexed draw). It gives such a job its space, base
 * vertex (0 - the scanned minimum when indexed, 0 without indices) and
 * restart index 0xFFFFFFFF (the list never restarts) but not its index
 * count or indices. remove_adjacency (one invocation, the chain's only
 * job, after drawcalls and the vertex job) then writes those: its n =
 * `index_count` positions (binding 1, the draw's parameters) are with
 * `implicit_indices` the vertex numbers 0 to n - 1 (the vertex job shades
 * the first vertex at slot 0), else the raw indices of view 0 (the
 * one-component view on the bound index buffer from its bound offset)
 * from element `first_index` on (the element number wrapping at 32
 * bits). `restart_index` 0 means none; implicit indices never restart. A
 * restart index ends a run and is no position of one; each run of m
 * positions gives the primitives of its code (7 m / 4; 8 m - 3; 9 m / 6;
 * 10 (m - 4) / 2, as for a geometry input), of each its vertices without
 * the adjacent ones, provoking vertex first: lines with adjacency (4k +
 * 1, 4k + 2); line strip with adjacency (k + 1, k + 2); triangles with
 * adjacency (6k, 6k + 2, 6k + 4); triangle strip with adjacency (2k, 2k +
 * 2, 2k + 4) for even k and (2k, 2k + 4, 2k + 2) for odd k. The list, 2
 * or 3 words a primitive, lies from the JIT region's used bytes rounded
 * up to 64; `used_bytes` becomes its end rounded up to 64, the tiler job's
 * index_array_address the list and num_indices_minus_1 its words less 1.
 * A tiler job drawcalls made a null job (an empty draw) is left alone.
 * No primitive, or a region without room (which also sets the word at
 * `error_flag_address` to 1 and leaves the region as it was), makes the
 * tiler job a null job with space and index count 0. A code other than
 * 7-10, or an index past its view, faults the job with nothing written.
 *
 * The geometry stage's jobs. drawcalls gives the count and output jobs
 * one work group a primitive in x and an instance in y, P x instances,
 * each of `invocations_per_primitive` invocations (the stage job's
 * work-group size, which it keeps), and writes (P, instances) to the
 * non-RMU buffer's NumWorkGroups_g x and y, so that invocation I =
 * (instance x P + primitive) x invocations + the local invocation; F =
 * `invocation_count` = P x instances x invocations; `input_index_count`
 * is the draw's vertex or index count n. P, the primitives one instance
 * of n vertices or indices gives, by `input_primitive_type` (the
 * pipeline's geom_input_type): 0 points n; 1 lines n / 2; 2 line strip
 * n - 1; 3 line loop n (none below 2); 4 triangles n / 3; 5 triangle
 * strip and 6 triangle fan n - 2 (none below 3); 7 lines with adjacency
 * n / 4; 8 line strip with adjacency n - 3 (none below 4); 9 triangles
 * with adjacency n / 6; 10 triangle strip with adjacency (n - 4) / 2
 * (none below 6). With a count variant the four pass buffers, N, N,
 * block_count and block_block_count words, are taken from the region in
 * that order after the draw's vertex buffers, each 64-byte aligned, and
 * their records get kind 1, stride 4 and their size; the first two
 * addresses also go to the non-RMU buffer's words 0 and 8, through which
 * the count and output stages address count_array and offset_array. A draw with no
 * invocation has the reorder, count, scan and output jobs made null jobs.
 * The stage finds input vertex k of its primitive at slot index(k) +
 * IndexOffset_g + instance x PaddedInstanceSize_g, both words of the
 * non-RMU buffer that drawcalls writes: IndexOffset_g is 0 for a direct
 * draw (its implicit indices count from the first vertex, which the
 * vertex job shaded at slot 0) and 0 - the scanned minimum for an indexed
 * one (the vertex job shades the index range from slot 0 on);
 * PaddedInstanceSize_g is the padded slots of one instance. An indexed
 * draw's view on the index buffer (`input_index_buffer_ad_address`, the
 * reorder job's when it runs) gets its byte offset from drawcalls: the
 * low word of the draw's index-buffer word (the bound offset's low six
 * bits) plus the first index times the index size. The stage's index
 * view in the vertex outputs (buffer kind 12) is the host's or the
 * chain's, and drawcalls leaves it alone. A tessellated draw's control
 * stage finds its input vertices the same way through IndexOffset_tc and
 * PaddedInstanceSize_tc, its indexed draw's view being the tessellation
 * description's `index_buffer_ad_address`.
 * drawcalls does not take a tessellated geometry draw (its primitives
 * are the tessellation chain's); an indexed one that restarts it sizes
 * as if nothing restarted, and the reorder pass sizes it again.
 *
 * The geometry scan. offset_array, block_sum and block_block_sum are
 * memory views like count_array, declared as inputs: the scan jobs read
 * and write them in place (storeExplicitQXR), no separate output view.
 * With N = array_size and F = min(invocation_count, N), the vertex run is
 * words 0 to F - 1 and the index run words F to N - 1; block b is words
 * 32b to 32b + 31, group g blocks 32g to 32g + 31. geom_layer, one work
 * group of 32 a block, stores in offset_array each word's sum of the
 * earlier words of its block and its run, and in block_sum[b] the block's
 * sum, of its index words only for the block that holds word F (so every
 * block before it holds only vertex sums, every block from it only index
 * sums). geom_block, one work group of 32 a group, turns each block_sum
 * into the sum of the earlier block_sums of its group and stores the
 * group's sum in block_block_sum[g]. geom_sum, one work group a word (one
 * over an empty array), adds to each word the start of its block, P(b) =
 * block_sum[b] + the block_block_sums of the earlier groups, and from an
 * index word takes away P(F / 32); its work group 0 stores total_sum, the
 * sum of all block_block_sums less P(F / 32), or 0 without index words.
 * Sums wrap at 32 bits. Each job reads its counts from the description
 * and does nothing past them; drawcalls is to give them block_count =
 * (N + 31) / 32, block_block_count = (block_count + 31) / 32 and
 * max(N, 1) work groups.
 *
 * Tessellation counts. Each patch's patch_size (slot 6, written by pass
 * 1) holds four counts, which the scan adds up component by component:
 * x its index records (slot 10, written by pass 3's index program, one
 * tess_pass4_index work group each), y its point records (slot 11, pass
 * 3's point program, one tess_pass4_point work group each), z the
 * indices those index records expand to, w the points the point records
 * expand to. The allocator takes total_sum (the totals of the four) and
 * nothing else of the scan: x and y are the pass-4 jobs' work-group
 * counts, z and w the index buffer's and the point buffers' sizes.
 *
 * The tessellation allocator (one invocation, after tess_pass2_sum) takes
 * from the JIT region, from its used bytes, each 64-byte aligned: buffer
 * 10 (16 x bytes), 11 (16 y), 12 (4 z), 13 and 14 (4 w each), then the
 * evaluation stage's outputs for w vertices (the positions 16 bytes a
 * vertex, then each buffer of its own of the evaluation records, whose
 * count is their table's size / 16; an output whose record names a buffer
 * one of the control stage's placed records names was placed with those
 * and is left alone). The chain's table gets records 10-17 (linear
 * views; 15, 16 and 17 are buffers 12, 13 and 14 again with strides 16, 8
 * and 16, the slots' wide views), the evaluation records their addresses
 * and sizes, and every record of the control layout of kind 7 or 8 (the
 * evaluation stage's coordinate and patch-number inputs, which drawcalls
 * leaves alone) buffer 13 or 14 for w points, as is every evaluation
 * record of those kinds (the next stage's view of them: a geometry
 * stage's primitive ids); tess_pass4_index gets x
 * work groups, tess_pass4_point y, the evaluation job w (its work-group
 * size kept: a vertex job, w vertices of one instance); the tiler job w vertex
 * slots of one instance, z indices from buffer 12 and the positions.
 * When the region has no room it sets the word at error_flag_address
 * (the queue's fault word: the submission reports the device lost); then,
 * or with nothing to draw (a total 0), the jobs after it (both pass-3,
 * both pass-4, the evaluation and the tiler jobs) become null jobs and
 * nothing else is written.
 *
 * The tessellation scan, in three levels of 32 as the geometry scan
 * over four components and without its two runs: tess_pass2_patch, one
 * work group of 32 a block of 32 patches (patch_count of them), stores
 * in patch_offset (slot 7) each patch's sum of the earlier patch_sizes of
 * its block and in block_sum[b] (slot 8) the block's sum;
 * tess_pass2_block, one work group of 32 a group of 32 blocks
 * (block_count of them), turns each block_sum into the sum of the
 * earlier block_sums of its group and stores the group's sum in
 * block_block_sum[g] (slot 9); tess_pass2_sum, one work group a patch,
 * adds to each patch_offset its block's start, block_sum[b] + the
 * block_block_sums of the earlier groups, and its work group 0 stores
 * total_sum, the sum of the block_block_sums of all (patch_count + 1023)
 * / 1024 groups (0 without patches). So every patch's offsets are the
 * sums of the counts of the patches before it (exclusive), the four
 * outputs laid out patch after patch; sums wrap at 32 bits. drawcalls
 * gives the three jobs their counts and work groups (fill_tess), and
 * takes from the region after the draw's own outputs, each 64-byte
 * aligned, first the control stage's outputs (each buffer of its layout
 * the draw places but kinds 7 and 8, the evaluation stage's coordinates
 * and patch numbers, which are the allocator's, in record order:
 * output_points_per_patch elements a patch, one for the per-patch kinds 9 (per-patch variables), 10 (the
 * levels, 24 bytes: outer at 0, inner at 16) and 11 (the bounding box,
 * 32 bytes); the chain's records 1 and 3 name the levels' and the box's
 * buffers), then the chain's buffers 5 (processed_patch_info, 8 bytes a
 * patch), 6 and 7 (patch_size and patch_offset, 16 a patch), 8
 * (block_sum, 16 a block) and 9 (block_block_sum, 16 a group), recorded
 * in the chain's table; all of them count in the room it checks.
 *
 * Tessellation levels. Pass 1 discards a patch (all its counts and its
 * processed_patch_info 0) when an outer level its domain uses is not
 * above 0 or not a number; with bbox_test_enabled also when its box
 * (slots 3 and 4, clip coordinates) lies wholly outside the view: for x
 * and y, lo * s > bound or hi * s < -bound with s the viewport scale's
 * |component|, bound = hi.w * (s + h), h half the line width for
 * isolines and 0 otherwise (a point within |x| <= w (1 + h / s), w at
 * most hi.w), or hi.w <= 0. An edge's segments follow the spacing
 * (partitioning): the level clamped to [1, 64] (equal; the power-of-two
 * code, which no Vulkan spacing gives, is taken as equal), [1, 63]
 * (fractional odd) or [2, 64] (fractional even), below the range or not
 * a number giving its low end, then rounded up to an integer, to an odd
 * or an even one. Isolines: lines = outer level 0 with equal spacing,
 * segments = outer level 1 with the spacing; processed_patch_info =
 * (lines | segments << 8, outer level 1's code q as triangles and quads
 * have it below, so that tess_pass4_point, which has no parameter
 * block, places the points from integers alone), and
 * one index record and one point record a line: patch_size = (lines,
 * lines, lines x (segments + 2), lines x (segments + 1)).
 *
 * Triangles and quads. Each level has its segments by the spacing and
 * a code q: 16 x the segments for equal spacing, ceil(16 f) of the
 * clamped level f for fractional spacing (so ceil(q / 16), made odd or
 * even, gives the segments back, and a fractional length is quantised to
 * sixteenths of a level). An inner level of one segment is taken as
 * 1 + 2^-23 (two segments equal, three fractional odd) unless the
 * patch is the unsubdivided one: a triangle with every outer edge one
 * segment, a quad with both inner and all four outer levels one segment.
 * processed_patch_info holds the codes less 16 in 10 bits each, in the
 * order inner 0, inner 1, outer 0 (word 0 bits 0, 10, 20), outer 1,
 * outer 2, outer 3 (word 1 bits 0, 10, 20), and the spacing in word 0
 * bits 30-31 (0 equal, 2 fractional odd, 3 fractional even), word 1
 * bit 30 set for the quad domain; a triangle has no inner 1 or outer 3
 * (0). The domain is cut into rings: ring 0
 * runs along the outer edges, ring k >= 1 has n - 2k segments a side
 * (triangles, inner segments n) or is the rectangle of n0 - 2k by n1 - 2k
 * (quads); a ring of no segments is the centre point (triangles) or the
 * centre line or point (quads). Each ring has one point record, its
 * points in order round it from its first corner and, outside point
 * mode, its first point again at the end of a closed ring, so that every
 * side is a run of points with no wrap; a centre line runs along the
 * longer axis. Outside point mode the index records are one a side of
 * every band between a ring and the next (the outer band a side of ring
 * 0: the mixed-level record of A outer and B inner segments, B = n - 2
 * (triangles; quads: n0 - 2 along outer levels 1 and 3, n1 - 2 along 0
 * and 2), 576 + 128 (a - 1) + 4 (i - 1) + 2 m with A = 2a - m, and i = B
 * / 2 + 1 for B even, the record after that of i = (B + 3) / 2 for B
 * odd; an inner band a side of M and M - 2 segments: the band with
 * corners of level M - 1, pattern 0, 192 + M - 1), then the centre: one
 * triangle (4739) for a ring of one segment; for a quad ring one segment
 * wide, the strip of its c = longer side segments, the band without
 * corners of level c + 1, pattern 0 (c + 1); the unsubdivided patch
 * one record (4738 quad, 4739 triangle) over its 3 or 4 corner points.
 * Records count in half (output_primitive - 2) of the tables (+ 4740
 * for 3). In point mode (output_primitive neither 2 nor 3) the index
 * records are point lists of up to 64 of the patch's points in turn
 * (4672 + their number). patch_size = (index records, rings, indices: 3
 * x the triangles of the records by the length table, or the points in
 * point mode, points: the distinct ones and the closing repeats).
 * Pass 3 of triangles and quads (one program for both domains, which it
 * tells by processed_patch_info), patch i with offsets (x, y, z, w): the
 * point record y + k of ring k = (w + the points of the rings before it,
 * i, its points, domain << 28 | ZUNO_TESS_CLOSED_RING for a closing
 * repeat | k); in point mode the index record x + r = (z + 64 r, w + 64
 * r, the same, 4672 + the points from the (64 r)th on, at most 64).
 * Outside point mode the index record x + j of the jth band side, in
 * order ring after ring, side after side, then the centre, is (z + 3 x
 * the triangles of the records before it, the point number of its outer
 * row's first point, that of its inner row, its record | flags). Rings
 * run counter-clockwise in (u, v): a triangle's from w = 1 along v = 0
 * (outer level 1), then w = 0 (outer 2), then u = 0 (outer 0); a quad's
 * from (0, 0) along v = 0 (outer 1), u = 1 (outer 2), v = 1 (outer 3),
 * u = 0 (outer 0); ring k >= 1 from its own first corner the same way,
 * so that a side's inner row runs as its outer row. A centre line runs
 * from (0, 0)'s side: where a side's inner row runs against it
 * (ZUNO_TESS_REVERSED_INNER, bit 30 of w) its inner vertex v is the point
 * y' - v of its inner row's number y'. A quad strip's outer row is the
 * side along the strip from the first corner (v = 0, or u = 1 for a
 * strip along v), its inner row the opposite side, reversed. The record
 * is w & ZUNO_TESS_RECORD_MASK. tess_pass4_index writes a record's
 * indices from its x: a line run's, a point list's points (a record
 * 4672-4737 of a half), or a connectivity record's strips as a triangle
 * list (strip triangle t of s: s[t], s[t + 1], s[t + 2] for t even, s[t
 * + 1], s[t], s[t + 2] for t odd), each whole group of four of the
 * record's words at a multiple of four through the four-index view, the
 * others one at a time; tess_pass4_index_GEOMETRY writes every index one
 * at a time.
 *
 * Tessellation records. An index record (slot 10, one tess_pass4_index
 * work group) is (x the first index word it writes, y the point number
 * of its first row's first point, z that of its second row, w what it
 * expands to): w with bit 31 (ZUNO_TESS_LINE_RUN) a line strip of w &
 * 0xFFFF segments, its points y + k for k up to that, then the restart
 * index 0xFFFFFFFF (ZUNO_TESS_RESTART), so that one list draws the lines
 * as strips and, in point mode, each point once. A point record (slot 11, one tess_pass4_point work group) is
 * (x the point number of its first point, y the patch number, z its
 * points, w the domain in bits 28-31 (0 isolines, 1 triangles, 2 quads)
 * and its row below): isoline row l holds the points (u_k, l / lines)
 * of line l, k from 0 to segments. Point numbers count the points of
 * the draw, where they lie in slots 13 and 14. Isolines, patch i with
 * offsets (x, y, z, w) in patch_offset: pass 3 writes for each line l
 * the index record x + l = (z + (segments + 2) x l, w + (segments + 1) x
 * l, the same, ZUNO_TESS_LINE_RUN | segments) and the point record y + l
 * = (w + (segments + 1) x l, i, segments + 1, l).
 *
 * Tessellation coordinates. The evaluation stage reads a point's
 * coordinate word through slot 13: u in bits 0-15 and v in bits 16-31, in
 * fixed point with 0x8000 as 1.0 (its third coordinate, for triangles,
 * is 1 - u - v); its patch number through slot 14. tess_pass4_point
 * writes them, one work group a point record: the coordinate words of
 * every whole aligned pair of a record's points through slot 16, the
 * patch numbers of every whole aligned group of four through slot 17,
 * the others one at a time. Point k of an edge of n segments and code q
 * lies at (q - 16 n + 32 k) / 2q (rounded to the unit) for k up to n / 2
 * and at one less the point n - k past it, so that a patch running a
 * shared edge the other way gets the same words (equal spacing: k / n).
 * Ring 0 follows each outer edge's own level along the ring's sides
 * (triangle: (t, 0), (1 - t, t), (0, 1 - t); quad: (t, 0), (1, t),
 * (1 - t, 1), (0, 1 - t)); a triangle's ring k >= 1 lies on the
 * triangle inset (barycentric) by d = 2/3 of the inner level's point k,
 * from (d, d) to (1 - 2d, d) to (d, 1 - 2d), its sides cut as an edge
 * of n - 2k segments and code q - 32k, each coordinate one fraction
 * rounded once (so within half a unit); a quad's ring k >= 1 and its
 * centre line take their points from the inner levels' edges (u from
 * inner 0, v from inner 1) at the grid points the ring passes. Isoline
 * row l: u from outer level 1's edge, v = l / lines. */

#define ZUNO_TESS_FRACTIONAL_ODD 2
#define ZUNO_TESS_FRACTIONAL_EVEN 3
#define ZUNO_TESS_LINE_RUN 0x80000000u
#define ZUNO_TESS_RESTART 0xFFFFFFFFu
#define ZUNO_TESS_DOMAIN_SHIFT 28u

/* A tessellation level clamped to [lo, hi]; below lo or not a number
 * gives lo. */
float zuno_tess_clamp_level(float level, float lo, float hi)
{
	return level >= lo ? (level > hi ? hi : level) : lo;
}

/* The segments of an edge of level `level` (above 0) under the spacing
 * code, and the clamped level in `clamped`. */
uint zuno_tess_edge_segments(float level, int partitioning, out float clamped)
{
	clamped = zuno_tess_clamp_level(level, partitioning == ZUNO_TESS_FRACTIONAL_EVEN ? 2.0 : 1.0,
	                                partitioning == ZUNO_TESS_FRACTIONAL_ODD ? 63.0 : 64.0);
	uint n = uint(ceil(clamped));
	if ((partitioning == ZUNO_TESS_FRACTIONAL_ODD && (n & 1u) == 0u) ||
	    (partitioning == ZUNO_TESS_FRACTIONAL_EVEN && (n & 1u) == 1u))
		n += 1u;
	return n;
}

#define ZUNO_TESS_ONE_PLUS uintBitsToFloat(0x3F800001u)   /* 1 + 2^-23 */
#define ZUNO_TESS_MIXED_RECORD 576u
#define ZUNO_TESS_CORNER_BAND 192u
#define ZUNO_TESS_PLAIN_BAND 0u
#define ZUNO_TESS_REVERSED_INNER (1u << 30)
#define ZUNO_TESS_RECORD_MASK 0x3FFFu
#define ZUNO_TESS_POINT_LIST 4672u
#define ZUNO_TESS_QUAD_RECORD 4738u
#define ZUNO_TESS_TRIANGLE_RECORD 4739u
#define ZUNO_TESS_HALF 4740u
#define ZUNO_TESS_TRIANGLE_COUNTS 9480u
#define ZUNO_TESS_POINT_LIST_MAX 64u

/* The code q of a level (above 0) under the spacing, and its segments. */
uint zuno_tess_level_code(float level, int partitioning, out uint segments)
{
	float f;
	segments = zuno_tess_edge_segments(level, partitioning, f);
	bool fractional = partitioning == ZUNO_TESS_FRACTIONAL_ODD || partitioning == ZUNO_TESS_FRACTIONAL_EVEN;
	return fractional ? uint(ceil(16.0 * f)) : 16u * segments;
}

/* The spacing as processed_patch_info holds it. */
uint zuno_tess_spacing(int partitioning)
{
	return partitioning == ZUNO_TESS_FRACTIONAL_ODD || partitioning == ZUNO_TESS_FRACTIONAL_EVEN ? uint(partitioning)
	                                                                                             : 0u;
}

/* Whether a triangle or quad patch's box (clip coordinates) lies wholly
 * outside the clip volume in x or y, or wholly at w <= 0. */
bool zuno_tess_box_outside(vec4 lo, vec4 hi)
{
	return lo.x > hi.w || hi.x < -hi.w || lo.y > hi.w || hi.y < -hi.w || hi.w <= 0.0;
}

#define ZUNO_TESS_CLOSED_RING (1u << 27)
#define ZUNO_TESS_QUAD_DOMAIN (1u << 30)

/* The segments of a level of processed_patch_info: its code less 16
 * (10 bits) under the spacing (word 0 bits 30-31). */
uint zuno_tess_code_segments(uint bits, uint spacing)
{
	uint n = (bits + 31u) / 16u;
	if ((spacing == 2u && (n & 1u) == 0u) || (spacing == 3u && (n & 1u) == 1u))
		n += 1u;
	return n;
}

/* The distinct points of ring k of a triangle or quad patch of
 * processed_patch_info `info`, 0 past its last ring; whether the ring is
 * closed (outside point mode its first point is repeated at its end). */
uint zuno_tess_ring_points(uvec2 info, uint k, out bool closed)
{
	uint spacing = info.x >> 30;
	uint n0 = zuno_tess_code_segments(info.x & 0x3FFu, spacing);
	bool quad = (info.y & ZUNO_TESS_QUAD_DOMAIN) != 0u;
	/* A second inner level of one segment for a triangle keeps the
	 * quad rules below to the first. */
	uint n1 = quad ? zuno_tess_code_segments((info.x >> 10) & 0x3FFu, spacing) : n0;
	closed = false;
	if (k == 0u) {
		uint e = zuno_tess_code_segments((info.x >> 20) & 0x3FFu, spacing) +
		         zuno_tess_code_segments(info.y & 0x3FFu, spacing) +
		         zuno_tess_code_segments((info.y >> 10) & 0x3FFu, spacing);
		closed = n0 != 1u;
		return quad ? e + zuno_tess_code_segments((info.y >> 20) & 0x3FFu, spacing) : e;
	}
	if (n0 == 1u || 2u * k > min(n0, n1))
		return 0u;
	uint a = n0 - 2u * k, b = n1 - 2u * k;
	closed = min(a, b) != 0u;
	if (!quad)
		return a == 0u ? 1u : 3u * a;
	return closed ? 2u * (a + b) : max(a, b) + 1u;
}

/* The mixed-level record of the outer band's side of `outer` outer and
 * `inner` inner segments (within a half). */
uint zuno_tess_mixed_record(uint outer, uint inner)
{
	uint m = outer & 1u, a = (outer + m) / 2u;
	uint r = ZUNO_TESS_MIXED_RECORD + 128u * (a - 1u) + 2u * m;
	return (inner & 1u) == 0u ? r + 2u * inner : r + 2u * (inner + 1u) + 1u;
}

#define ZUNO_DRAW_POINTS 1u
#define ZUNO_DRAW_LINES 2u
#define ZUNO_DRAW_LINE_STRIP 4u
#define ZUNO_DRAW_LINE_LOOP 6u
#define ZUNO_DRAW_TRIANGLES 8u
#define ZUNO_DRAW_TRIANGLE_STRIP 10u
#define ZUNO_DRAW_TRIANGLE_FAN 12u
#define ZUNO_DRAW_MODE_MASK 0xFFu
#define ZUNO_PG_RESTARTS 0x100u
#define ZUNO_NO_RESTART 0xFFFFFFFFu
#define ZUNO_EMULATION_RESTART 0xFFFFFFFFu
#define ZUNO_XFB_UNMOVED_RECORDS 512u

/* Vertices of one primitive of a list draw mode (1, 2 or 3; 0 for the
 * others). */
uint zuno_list_vertices(uint mode)
{
	return mode == ZUNO_DRAW_POINTS ? 1u : mode == ZUNO_DRAW_LINES ? 2u : mode == ZUNO_DRAW_TRIANGLES ? 3u : 0u;
}

/* Primitives of one run of n vertices of draw mode `mode`. */
uint zuno_run_primitives(uint mode, uint n)
{
	if (mode == ZUNO_DRAW_POINTS)
		return n;
	if (mode == ZUNO_DRAW_LINES)
		return n / 2u;
	if (mode == ZUNO_DRAW_LINE_STRIP)
		return n >= 2u ? n - 1u : 0u;
	if (mode == ZUNO_DRAW_LINE_LOOP)
		return n >= 2u ? n : 0u;
	if (mode == ZUNO_DRAW_TRIANGLES)
		return n / 3u;
	if (mode == ZUNO_DRAW_TRIANGLE_STRIP || mode == ZUNO_DRAW_TRIANGLE_FAN)
		return n >= 3u ? n - 2u : 0u;
	return 0u;
}

/* The vertex words of the geometry scan's block that starts at word
 * `first` of n: of the first min(invocations, n) words, those from
 * `first` on, at most 32. */
uint zuno_geom_vertex_words(uint invocations, uint n, uint first)
{
	uint f = min(invocations, n);
	return f <= first ? 0u : min(f - first, 32u);
}
