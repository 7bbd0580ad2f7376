/* The simulated kernel device: a software stand-in for the kernel GPU driver
 * and its device node "/dev/zuno0", and for a DRM device's dumb buffers, so
 * that the driver builds, runs and is tested on machines without a GPU. It is
 * not part of the driver: it serves the kernel's side of the requests through
 * the kernel interface's operations table (base/zuno_base_platform.h).
 *
 * Conventions (where a real kernel's behaviour is its own):
 * - The device descriptor is the read end of a non-blocking pipe; job events
 *   are 24-byte records written into it, and reads return whole records.
 *   fstat reports a character device.
 * - GPU memory lives in one shared memory file; every CPU mapping of an
 *   allocation maps that file, so all mappings alias. GPU addresses are handed
 *   out upwards from the VA base (default 4 GiB), page aligned, never reused,
 *   clear of same-VA memory and its window, and held in the process's address
 *   space (an inaccessible mapping) wherever the process can map them.
 * - Result flags are the request's flags (kernel mask 0x1fffff); an
 *   allocation or import that asks for bit 13 gets same-VA memory (bit 13 in
 *   the result, a mapping cookie instead of an address; its GPU address
 *   becomes the CPU address of the creation mapping, and unmapping that
 *   mapping frees it); an import that asks for bit 14 gets bit 14 (mapped at
 *   its GPU address); an alias that asks for bit 13 or 14 gets bit 14 and the
 *   cookie path. Host-memory imports cannot be CPU-mapped.
 * - Committed pages of allocations count against the budget (by default the
 *   memory size the device reports, property 12); beyond it allocate and
 *   commit fail with ENOMEM.
 * - Atoms: stride 48, numbers 1..255 not in flight, dependency types 0..2 and
 *   no dependency on the atom itself, else the submission fails with EINVAL
 *   and no atom of it is accepted. A dependency on a number not in flight is
 *   met. Atoms complete in dependency order, oldest submission first; each
 *   yields exactly one job event. Success is code 1; a failed dependency of
 *   type 1 fails the dependant with the dependency's code; an injected failure
 *   or a malformed job chain gives ZUNO_SIM_CODE_JOB_FAULT unless a code is
 *   given. Events of requirement bit 5 are not held back. While the event stream is
 *   full, atoms wait in flight; reading makes room, so no event is dropped.
 * - Kernel jobs (requirement bit 9; bit 5 does not change the job, so 0x201
 *   and 0x221 are the same job): 0x221 writes the 64-byte time-stamp record (GPU time stamp in
 *   nanoseconds of the raw monotonic clock, so the GPU frequency is 1 GHz);
 *   0x222 makes (record's fence -1) or takes a fence on the record's stream
 *   during the submission and signals it on completion; 0x223 waits until the
 *   record's fence is signalled; 0x225 waits until the byte at the atom's
 *   address is non-zero, 0x226 writes 1 there, 0x227 writes 0; 0x229 (after request 14)
 *   reserves a GPU-only region for the growable-memory record's id (fails
 *   for a live id, id 0, or no pages) and writes its address to the
 *   record's region word (a region word outside GPU memory fails it with
 *   nothing kept); 0x22a frees the region of the id in its argument byte
 *   (nothing for an id without one); other kernel jobs complete at once. GPU job chains are walked and their jobs run by
 *   the job models below; with chain checking on, every atom's chain is
 *   checked before it runs and faults the atom (ZUNO_SIM_CODE_JOB_FAULT)
 *   when a job address is not 64-byte aligned, a 32-byte job header is not
 *   inside one GPU allocation, a job comes round again (a cycle), the chain
 *   is longer than 65536 jobs. Without checking, the walk stops at a header
 *   outside GPU memory, and runs at most 65536 jobs: the jobs after them
 *   are not run, each counts as unmodelled under its type
 *   (ZUNO_SIM_REASON_CHAIN_LENGTH; the jobs of a cycle once each) and the
 *   atom faults (ZUNO_SIM_CODE_JOB_FAULT). Job indices (u16 at 18) and dependency
 *   indices (u16 at 20 and 22) are the job manager's scoreboard slots and
 *   are not checked: an index may repeat, and a dependency waits only
 *   while an earlier job with its index runs (one naming a later job or
 *   the job's own index waits for nothing); jobs here run in chain order,
 *   so every dependency is met.
 * - Job models. A job runs when its atom runs (before its event is posted,
 *   in immediate and in held mode). The simulator runs a CPU model of a few
 *   job kinds only, reading nothing but the job and the descriptors in GPU
 *   memory; every job walked is counted per type code (bits 1..7 of the
 *   header's type byte) as modelled or unmodelled (zuno_sim_get_job_counts),
 *   so a test can tell that the work it checks was really done.
 *   . Null jobs (type 1): nothing to do; modelled.
 *   . Write-value jobs (type 2) of value kind 2 write the GPU time stamp at
 *     the target, of value kind 3 a 64-bit zero; modelled. Other value
 *     kinds: unmodelled.
 *   . Vertex jobs (type 5; header byte 16 = 11): the vertex shader runs
 *     through the clause interpreter (as compute jobs of clauses below,
 *     with the same refusals and faults) once per vertex and instance of
 *     the invocation space (the vertex count in the fields below the
 *     work-group z boundary, the instance count above it). Preloads:
 *     0x1000 the vertex index (first vertex, draw descriptor u32 at 4,
 *     plus the invocation) in R61, 0x2000 the instance index in R62;
 *     others refuse the job. A vertex's slot in the varying and position
 *     buffers is (vertex - first vertex) + instance x the padded count
 *     (descriptor byte 2, (2o + 1) << s, of an instanced job; the vertex
 *     count otherwise). The attribute unit's messages: an attribute load
 *     (sources vertex, instance, attribute index, table -1) reads
 *     attribute descriptor n (descriptor +72, 8 bytes: buffer index bits
 *     0-8, format bits 10-31; byte offset) and its buffer descriptor
 *     (+64, 16 bytes: type bits 0-5, address bits 6-55, instancing bits
 *     56-63; stride; size): type 1 element = vertex index; with L =
 *     vertex index - the job's first vertex + instance x padded count, the
 *     first vertex added back to each: type 2 L >> shift, type 3 L
 *     mod the padded count coded in the top byte, type 4 (L + round bit
 *     61) x (magic + 2^31) >> (32 + shift), the magic the second word of
 *     the type 0x20 entry after it; the byte offset is signed; type 7,
 *     the implicit index view, reads no memory: component c of element
 *     e is e x stride + c (32-bit integer formats at offset 0 only).
 *     Formats: native pixel-format fields,
 *     component order in bits 0-7 and the ids that describe themselves
 *     (96-223: 8-, 16-, 32-bit snorm, uint, unorm, sint, 16- and 32-bit
 *     float) and 95 (null: reads give the order's constants, stores are
 *     dropped); missing components read as (0, 0, 0, 1); loads convert to
 *     the row's f32, s32 or u32 register format (integers to float by
 *     value, floats to integers truncated and saturated). A varying store
 *     handle (LEA_ATTR) takes varying descriptor n (+88) and its linear
 *     buffer (+80) at the vertex's slot, written at once to its three
 *     result registers; the converting store through it rounds to
 *     nearest even (normalized values and halves) and saturates
 *     integers, writing the components it holds. The viewport transform
 *     message takes the position (x, y, z, w; the _W1 and _Z0W1 forms w
 *     = 1, z = 0) and the eight transform words of push words 0-3 (x, y
 *     and depth scale, x from y; x, y and depth centre, y from x) and
 *     stores window x, y, depth and 1 / w as four f32 (IEEE single,
 *     round to nearest) at the position buffer (descriptor +16) + 16 x
 *     the slot. Every element must lie inside its buffer's size and one
 *     GPU allocation, else the atom faults with nothing written; a
 *     format or buffer type the unit does not convert leaves the job
 *     unmodelled. Jobs of more than 2^22 threads are unmodelled.
 *   . Tiler jobs (type 7): the primitive record at 40 (draw mode 1
 *     points, 2 lines, 4 line strip, 6 line loop, 8 triangles, 10
 *     triangle strip, 12 triangle fan; index type at 41 bits 0-2, none or
 *     8-, 16-, 32-bit indices at the address at 56; restart mode at 42
 *     bits 3-4, any non-zero mode restarting at the restart index at 48;
 *     base-vertex offset at 44 added to each index; index count - 1 at
 *     52) over the instances of its invocation space (instance n adds n x
 *     the padded count of the draw descriptor at 128) assembles points,
 *     lines and triangles as GL does (strip triangles of odd position
 *     swap their first two vertices; restart ends a strip, fan or loop).
 *     Positions are read from the descriptor's position buffer (+16, 16
 *     bytes a slot), so the vertex job before must have written them. A
 *     triangle of zero area covers nothing; it faces front when its
 *     window winding is counter-clockwise, unless descriptor byte 0 bit 5
 *     (front faces clockwise) says otherwise; bits 6 and 7 cull front and
 *     back faces. Primitives wholly outside the viewport copy's depth
 *     range (descriptor +96: float box, then depth min and max) are
 *     dropped; a point takes its size from the f32 at 64 or, with
 *     point-size format 1 (byte 41 bits 3-4), from the 16-bit float of its
 *     slot in the array at the address at 64; a line its width from the
 *     f32 at 64; one of size 0 or NaN covers nothing. A primitive across
 *     that range or with w <= 0, lines with a point-size format, other
 *     formats, and other draw modes leave the job unmodelled, nothing
 *     binned. The rest
 *     are appended, in order, to the list of the tiler context the job
 *     names (offset 72), readable through zuno_sim_get_tiler_primitives
 *     (up to 2^20 primitives in all and 256 contexts with primitives; a
 *     job past them is unmodelled).
 *     An unmodelled tiler job marks its context as holding geometry.
 *   . Combined vertex-and-tiler jobs (type 10; header byte 16 = 21, 384
 *     bytes): the vertex side runs as a vertex job of the invocation space
 *     and the draw descriptor at 256 (positions to the fragment side's
 *     position buffer when its own names none), then the first 256 bytes
 *     run as a tiler job. Varyings the vertex side wrote stay written when
 *     the tiler side is then refused.
 *   . Fragment jobs (type 9): for
 *     every 16 x 16 tile in the job's inclusive tile bounds (skipping tiles
 *     the tile enable map disables when bit 15 of the word at 38 is set; one
 *     map bit covers 2 x 2 of these tiles) and every enabled render target,
 *     the target's clear word (offset 48) is written over the tile, clipped
 *     to the framebuffer's width and height (parameter words 32, 34 + 1),
 *     through the target's swizzle (3 bits per output byte: 0..3 pick a byte
 *     of the clear word, 5 writes 0xFF, others 0), in the linear (writeback
 *     layout 2: rows `row stride` apart), the 16 x 16 tiled layout (1:
 *     tile rows `row stride` apart, elements in the tiled texel order) or
 *     the compressed framebuffer layout (12; 13 with tiled headers: the
 *     first block header at +16, the header row stride in bits 0..12 of
 *     +24 counting eighths of a header, of a group of headers when they
 *     are tiled, wide blocks in bit 19 of +28, the first body at +32; one
 *     sample only). The model's encoding of that layout, which only the
 *     GPU reads (superblocks, solid and stored blocks, the headers'
 *     body offsets, the planes' sizes), is in src/zuno_sim_cfb.h; the tile
 *     unit checks that every header and body of the job's area lies in one
 *     allocation for each plane, the planes apart and the header rows not
 *     overlapping, else the job faults with nothing written. The
 *     model writes targets of tile-buffer format 1 (four 8-bit unsigned
 *     fractions) with writeback formats 16 to 19 (1 to 4 bytes a pixel
 *     through the swizzle); formats 4 (4-4-4-4), 5 (5-6-5) and 6 (5-5-5-1),
 *     held as one byte a channel with the channel's bits at its top, and 2
 *     (10-10-10-2: the top eight bits of R, G, B in bytes 0..2, their low
 *     two bits and A in byte 3, bits 24..25 R, 26..27 G, 28..29 B, 30..31
 *     A), written back packed: writeback codes 20 (4-4-4-4), 21 (5-6-5), 24
 *     (10-10-10-2), 25 (2-10-10-10), 28 (5-5-5-1) and 29 (1-5-5-5), bit
 *     widths from bit 0 up, give a 16- or 32-bit element whose fields take
 *     the channels the swizzle's selectors name in turn (25 and 29, the
 *     reversed ones, from the last selector); and the raw formats 32..36 (2, 2, 4, 8 and 16
 *     bytes a tile pixel: the pixel's bits in the target's layout) written
 *     back as their first 1, 2, 3, 4, 6, 8, 12 or 16 bytes (codes 0..7).
 *     The clear words (offset 48, 16 bytes) are the tile pixel's bytes,
 *     but for formats 2, 5 and 6, whose first word holds 10-bit R, G and
 *     B fields (bits 0, 10, 20) and a 2-bit A (30), each a fraction of
 *     the maximum of the format's bits at the field's top (rounded to
 *     those bits, to nearest).
 *     Dithering: the blend descriptors' round-to-target bit (word 0 bit
 *     11) and the dither codes (0xE2, 0xE0, 0xE8, 0xF1 beside 0xE3, 0xE1,
 *     0xE9, 0xF2) are read, but no dither pattern is defined for them:
 *     both round every channel to nearest (an identity dither, which GL
 *     allows). Every byte it would write
 *     must lie inside one GPU allocation, and every descriptor it reads must
 *     be GPU memory; otherwise the atom faults (ZUNO_SIM_CODE_JOB_FAULT)
 *     with nothing written, as it does for a descriptor word without bit 0.
 *     The job takes its tiler context's (parameter word 56) primitive
 *     list and draws it per tile in list order (zuno_sim_raster.cpp):
 *     window x and y are rounded to 16.8 fixed point (nearest, ties away
 *     from zero; beyond 2^22 pixels or NaN the triangle is dropped) and
 *     integer edge functions decide coverage at pixel centres (x + 0.5,
 *     y + 0.5), one sample; a centre exactly on an edge is covered only on
 *     a top edge (horizontal, the interior below it in y-up window space)
 *     or a left edge (the interior to its right), so a mesh covers each
 *     centre once. A point is drawn as the two triangles of the square of
 *     its size about its position, a line as those of the parallelogram
 *     its segment sweeps when moved half its width either way along its
 *     minor axis (y when it runs at most 45 degrees from the x axis, else
 *     x), its ends parallel to that axis; its varyings are interpolated
 *     along it. Depth is interpolated in single precision as z0 +
 *     (z1 - z0) w1 + (z2 - z0) w2 with the weights the edge functions over
 *     twice the area (exact for flat triangles). Per fragment, in GL's
 *     order: the stencil test when renderer state (draw descriptor +56)
 *     byte 38 bit 0 is set, with the face's stencil word (front u32 at 40,
 *     back at 44: reference bits 0..7, value mask 8..15, compare 16..18,
 *     operations on a stencil fail 19..21, a depth fail 22..24, a depth
 *     pass 25..27: keep, replace, zero, invert, increment and decrement
 *     wrapping, increment and decrement clamping) and write mask (bytes 36
 *     and 37) against the tile's stencil buffer, which starts at the
 *     stencil clear (parameter byte 48); then the depth test against the
 *     tile's depth buffer, which starts at the clear value (parameter f32
 *     at 52), by the compare code (byte 35 bits 0..2, GL's order from
 *     never to always), written when bit 3 is set. A draw without a
 *     fragment shader (renderer state word 0 is 0) only tests and updates
 *     depth and stencil.
 *     A draw with one runs it through the clause interpreter (code and
 *     preload word as for compute, from the renderer state) once per
 *     covered pixel, in 2 x 2 quads at even coordinates whose uncovered
 *     members run as helper lanes (no coverage, nothing written); code
 *     that cannot show a helper's work (no branches, memory, texture,
 *     tile-buffer or cross-lane messages, no blend shader) runs the
 *     covered members alone, each helper's steps counted. Preloads:
 *     bit 0x80 or 0x1000 the cumulative coverage in R60, 0x2000 the
 *     rasterizer's coverage in R61 (bit 0 for a covered pixel), 0x800 the
 *     pixel position x | y << 16 in R59, 0x400 the facing in R58 (bit 0 set
 *     for a back face), 0x200 the primitive id in R57 (the primitive's number
 *     among its tiler job's, from 0, culled ones counted); other bits leave
 *     the job unmodelled. The fragment messages
 *     (zuno_sim_fragment_messages.cpp): a varying load reads varying `word`
 *     (source 0) of the draw descriptor's varyings (+88, buffers +80, linear)
 *     for the primitive's three vertex slots and interpolates it
 *     perspective-correctly at the pixel centre (window-space weights times
 *     each vertex's 1 / w, normalised, in double precision; every sample mode
 *     reads the centre); a flat varying load (mode "provoking") reads the
 *     words the primitive's last vertex stored, unconverted (the descriptors
 *     carry no provoking-vertex choice: the last vertex is GL's, and a
 *     strip's or fan's triangles keep their last vertex last); its "and" and
 *     "or" modes leave the job unmodelled; discard marks the fragment, which
 *     runs on; the alpha test clears the coverage of a discarded fragment
 *     and, with alpha to coverage (renderer state byte 38 bit 1), keeps
 *     the first round(alpha x samples) samples of the framebuffer's
 *     (alpha clamped to [0, 1], NaN as 0; the tested value an f32, or a
 *     half in its low 16 bits when the high 16 are clear): a fragment
 *     whose pass's sample it leaves out writes no colour, depth or
 *     stencil in that pass, and is not counted; a
 *     blend reads the descriptor its special FAU value names (8 + n: the n-th
 *     16 bytes after the 64-byte renderer state; past GPU memory it faults)
 *     and, under coverage bit 0, writes its target (word 2 bits 16..19): off
 *     (mode 3 or word 0 bit 9 clear) nothing, opaque (1) the colour, fixed
 *     function (2) the two 12-bit blend functions of word 1 over the tile's
 *     colour with the constant (word 0 bits 16..31) as 8-bit targets pack it,
 *     channels masked by word 1 bits 28..31, each clamped to [0, 1] and
 *     rounded to nearest 8-bit (targets of other tile-buffer formats
 *     through the conversion word, word 3, read as a tile-buffer access's
 *     format code, sRGB flag and register type: fractions clamped, floats
 *     not, integers stored unblended); depth output replaces the fragment's depth
 *     (clamped to [0, 1]). A blend through a blend-shader descriptor
 *     (mode 0 with the enable bit; word 3 the shader's code address, word
 *     2 the address to return to, low three bits not part of it; each the
 *     low word of an address in the 4 GiB window of the blending clause)
 *     runs the blend shader in the thread once the blend's clause ends:
 *     the blended colour in its first registers (R0-R3, or R0-R1 for half
 *     colours), the return address the blend's result (the register the
 *     shader returns through), every other register as the fragment
 *     shader left it; helper lanes and discarded fragments run it too.
 *     Its tile-buffer loads and stores (source words: bits 0..7 the
 *     sample and 8..15 the render target of word 0, the coverage word,
 *     the format descriptor) read and write the lane's pixel of the
 *     target, as the fragment's earlier blends and stores left it (another
 *     sample's as its tile holds it); a store writes under the coverage
 *     word's bit of its sample, never for a helper lane. Format codes
 *     converted, to and from half or single floats (register types 0, 1;
 *     fractions to nearest, clamped; halves to nearest even) or 32-bit
 *     signed, 32-bit or 16-bit unsigned integers (types 2, 3, 5): 0xED
 *     (8-8-8-8 fractions; bit 20 sRGB), 0xE2/0xE3 (5-6-5), 0xE0/0xE1
 *     (5-5-5-1), 0xE8/0xE9 (4-4-4-4), 0xF1/0xF2 (8-8-8-2) and 0xEE
 *     (10-10-10-2), each in the tile's layout above, 0x59 (11-11-10
 *     unsigned floats: one word, R in bits 0..10, G 11..21, B 22..31, each
 *     five exponent bits of bias 15 over six, six and five mantissa bits;
 *     stored to nearest, ties to even, negative values and -0 as 0, NaN as
 *     a NaN, values past the largest finite one as it, infinity as
 *     infinity; alpha reads 1), 0x47 (10-10-10-2 unsigned integers:
 *     one word, R in bits 0..9, G 10..19, B 20..29, A 30..31, as the
 *     texture format of id 0x47 holds them; a stored integer keeps its low
 *     bits, as the layout codes' integer fields do), and layout codes
 *     (size bits 0..2: 3, 4, 5 for 8-, 16-, 32-bit fields, 7 float;
 *     channels - 1 bits 3..4; kind bits 5..7: 3 signed fractions, 4
 *     unsigned integers, 5 unsigned fractions or 32-bit floats, 6 signed
 *     integers or halves) as fields from the pixel's first byte; integer
 *     codes move to and from integer registers only. The channel selection
 *     (bits 0..11, 0 and 0x10 read as the format's channels in order, a
 *     missing colour 0 and a missing alpha 1) picks a load's lanes, a
 *     store takes the identity only. Other descriptors, accesses wider
 *     than the target's tile pixel, stores to the depth and stencil
 *     planes (targets 255, 254) or loads of another sample of them, and
 *     stores to samples other than the pass's (whose
 *     coverage holds the pass's sample alone) leave the job unmodelled; a
 *     target the job does not write, or a sample past the framebuffer's,
 *     faults it. A load of the depth plane (target 255; sample 255 or the
 *     pass's) gives the depth the pixel's buffer holds before the
 *     fragment's tests as a single float (a half for register type 0), of
 *     the stencil plane (254) a word whose low byte is its stencil.
 *     A fragment that was not discarded and
 *     passes the depth test with that depth updates the depth buffer and
 *     writes its blended colours. All tiles are shaded before any is written (at most
 *     16384 tiles times targets), so a job stopped part-way writes nothing.
 *     While bits 3..4 of the draw descriptor's first byte are not 0 and its
 *     occlusion counter (+104) is not 0, each sample that passes the depth
 *     test adds 1 to the counter's 64-bit word (unit 0's: the model is one
 *     shader core), written after the tiles; a job with such a draw and no
 *     enabled colour target is unmodelled.
 *     A blend descriptor with the sRGB bit (word 0 bit 10) decodes the
 *     target's colour channels to linear before blending and encodes the
 *     result (GL's sRGB curves, single precision; alpha stays linear).
 *     A depth-and-stencil output that writes the stencil gives the
 *     stencil reference (the low byte of the face's stencil word) the
 *     fragment's tests and operations use.
 *     Memory writes or barriers
 *     in fragment shaders, special FAU values but the blend
 *     descriptors, the alpha-test datum and "sample" (index 6, read by a
 *     64-bit clause: the address of the framebuffer descriptor's sample
 *     position table, through which a per-sample gl_FragCoord loads its
 *     sample's offset), and derivatives leave the job
 *     unmodelled, as does the point
 *     coordinate of a line or triangle (a
 *     system varying load of kind 2 gives a point's (s, t) at the pixel
 *     centre, (0, 0) at its left and top edge);
 *     a renderer state or draw descriptor outside GPU memory faults it.
 *     A fragment job is unmodelled (nothing written) when its tiler context
 *     received tiler work the tiler model refused since its last fragment
 *     job, a pass mode (parameter bits 0..8) other than the colour preload
 *     below is not 0, it has more than 16 samples, or an enabled target is
 *     of another kind (other formats, planar or YUV, a layout other than
 *     1, 2, 12 and 13, or a compressed one of several samples).
 *     Multisampled
 *     jobs (parameter word 44 bits 0..2: samples
 *     log2) draw each sample as a pass of its own over the tile with its
 *     own depth and stencil buffers, the primitives one at a time over
 *     every sample (so a sample another sample's fragment reads holds what
 *     the earlier primitives left). A draw whose renderer state has byte
 *     34 bit 0 (multisampled rasterisation) decides coverage and depth at
 *     the sample's position (the parameters' u64 at 16 names a u32 per
 *     sample, x | y << 16 in 1/256 pixel from the pixel's corner), else at
 *     the pixel centre for every sample; the sample mask (u16 at 32)
 *     leaves out the samples whose bit is clear. The shader runs in each
 *     pass with its coverage registers holding the pass's sample bit (so
 *     a shader's sample-mask output keeps or drops that sample) and its
 *     varyings at the pixel centre; with byte 34 bit 2 (per-sample
 *     shading) the rasterizer coverage word also carries the sample's
 *     number in bits 16..20 (gl_SampleID). Shaders with side effects
 *     therefore run once a covered sample, not once a pixel. A target goes out
 *     as bits 4..5 of its layout byte say: 0 sample 0, 1 the samples'
 *     average (each channel's sum over the count, rounded to nearest,
 *     halves up, of the channel's own bits: a 4-bit channel averages
 *     4-bit values; tile-buffer formats 1, 2, 4, 5 and 6 only, a raw
 *     format's pixel says nothing of its channels and leaves the job
 *     unmodelled), 3 every sample, sample s at the target's address plus s
 *     times the u32 at 44. Targets whose tile-buffer offsets (bits 4..15
 *     of their u16 at 0) are equal share one tile: the later ones write
 *     the first one's pixels back to their own surfaces. A multisampled
 *     job writes depth and stencil back as their sample modes say (byte
 *     13 bits 0..1 for depth, byte 15 for stencil): 0 sample 0, 3 every
 *     sample, sample s at the surface's address plus s times the u32 after
 *     its row stride (+28, +44); other modes leave the job unmodelled.
 *     Depth is written back
 *     when bit 2 of the 16-bit flags at 50 is set, into the extension's
 *     (64 bytes after the parameters; tagged word bit 1) depth surface
 *     (address +16, row stride +24, layout in bits 4..7 of byte 12: 1
 *     tiled, 2 linear) in the element the flags' bits 0..1 (the depth
 *     format kind) and the writeback code in bits 0..3 of byte 12 name:
 *     kind 0 code 1 a 16-bit unsigned fraction; kind 1 a 24-bit unsigned
 *     fraction (values rounded to nearest) in a 4-byte word whose top
 *     byte code 5 fills with the stencil value and code 4 keeps; kind 2
 *     codes 14 and 15 a 32-bit float; other pairs leave the job
 *     unmodelled. In a compressed layout (byte 13 bit 6; layout 12, or 13
 *     with tiled headers) the description is the first block header at
 *     +16, the header row stride in bits 0..12 of +24 (as a target's) and
 *     the first body at +32, 16 x 16 superblocks of the depth element,
 *     one sample; a separate stencil surface beside it (no room for its
 *     address) leaves the job unmodelled. Stencil is written
 *     back on its own when parameter byte 49 bit 0 is set: with depth,
 *     one byte a pixel into the extension's stencil surface (+32, +40,
 *     layout in byte 14); without it into the first description, one byte
 *     a pixel for codes 0 and 1, the top byte of the packed words for
 *     kind 1 code 5 (other codes unmodelled). Depth and stencil the job
 *     does not write back start from their clear values. Tile signatures
 *     are not written back.
 *     Frame-shader slots: pass mode 1 in bits 0..2 (slot 0), 3..5
 *     (slot 1) or 6..8 (slot 2) draws that slot's 128-byte draw
 *     descriptor (the parameters' u64 at 24, slot by slot), slot 0 then
 *     slot 1 before the primitives and slot 2 after them. Its program
 *     (draw descriptor +56) must be compiled code: a model clause leaves
 *     the job unmodelled (but for the pilot frame below). Each is drawn as a rectangle over the
 *     framebuffer: two triangles whose vertices are slots 0 to 3 of the
 *     descriptor's varying buffers (+88, +80) at the corners (0, 0),
 *     (w, 0), (0, h), (w, h), shaded through its renderer state (+56) as a
 *     draw's fragment shader is, with no depth or stencil test (slot 0
 *     keeps its depth and stencil writes); in a multisampled job only a
 *     program shaded at every sample is modelled. A fragment program's
 *     stores to memory are committed once the whole job has run (a helper
 *     lane's outside its thread storage are dropped), and a memory-view
 *     load naming the secondary table reads the draw's attribute table
 *     (+72, +64; a fragment's own table is its varyings): the compiled
 *     fragment_pilots reads its entries so and enters each pilot by a jump
 *     in its pixel's thread, whose stores then land. The pilot frame: pass
 *     modes 1 (slot 0 alone) with slot 0's program the model clause of
 *     library program 23 ("fragment_pilots"), or its compiled code when
 *     switched to models, runs, for each pixel (x, y) in the job's tiles
 *     that its tile enable map (as for any fragment job) enables, entry
 *     x + y * width of the slot's memory view 0 (attribute array +72,
 *     buffer array +64;
 *     entries as drawcalls reads them, the call descriptor a draw's
 *     fragment call) as a pilot, entered as drawcalls' are (below) in
 *     the slot's context, and writes no pixel; entries past the
 *     64th leave the job unmodelled, a view shorter than the frame faults
 *     it.
 *   . Compute jobs (type 4; header byte 16 = 9): the call descriptor at job
 *     offset 64 names the program descriptor (`rsd_address`, offset 56),
 *     whose first word is the program's code address. When the code starts
 *     with a model clause (below) of revision 1 for library program 0
 *     ("begin_subpass"), 1 ("compute_pilots"), 2 ("copy_buffer"), 3-11
 *     ("copy_image" and its block-size variants), 12-16 ("copy_image_uncompressed" and its depth
 *     and stencil variants),
 *     17 ("copy_query_pool_results"), 19 ("dispatch_indirect"), 20
 *     ("drawcalls"), 21 ("execute_secondary"), 22 ("fill_buffer"), 25,
 *     26, 28 ("geom_block", "geom_layer", "geom_sum"), 29-33
 *     (the five "index_scan" programs), 35 ("pg_query"), 36
 *     ("pg_query_prepare"), 37 ("process_occlusion_query"), 39-43
 *     (the five tessellation pass-1 programs), 47-49
 *     ("tess_pass2_block", "tess_pass2_patch", "tess_pass2_sum"), 50-59
 *     (the ten tessellation pass-3 programs), 60, 61 ("tess_pass4_index",
 *     "tess_pass4_index_GEOMETRY") or 63-65
 *     ("xfb_capture_fast", "xfb_capture_slow", "xfb_prepare"),
 *     the job runs that program's model; a model clause of another program
 *     is unmodelled (no model: the atom faults, ZUNO_SIM_CODE_JOB_FAULT);
 *     any other compute job runs its code as compiled clauses (below),
 *     or, switched to models, the model of the compiled library program
 *     its code digest names (see "Internal programs" below).
 *     The models read the invocation space (work-group size and counts
 *     unpacked from `job_dims` with the field boundaries of
 *     `job_dims_split`), entry 10 of the uniform-buffer table (offset 24;
 *     the default uniform block, bounded by its table descriptor) and the
 *     memory views of attribute slots 0-3 (attribute records at offset 72,
 *     attribute buffer records at 64: kind 1, rounded address, stride,
 *     size, offset of element 0, the element size from the format word).
 *     copy_buffer: each invocation copies elements 2i and 2i + 1 (below
 *     `vec_ops_count`) of `stride` bytes from view 0 to view 1; invocation
 *     0 also copies the `vec_ops_remainder` bytes after the last element
 *     through the byte views 2 and 3. fill_buffer: invocation i writes the
 *     first e words of the 16-byte value to element i of view 0 (e the
 *     format's 32-bit components). copy_query_pool_results (uniform
 *     params {n, flags}: bit 0 32-bit, bit 1 no availability, bit 2
 *     partial, bit 3 occlusion): for query i < n, the 64-bit value is
 *     element i of view 0, available when element i of view 1 is not 0
 *     (occlusion) or the value is not 0; available or partial values go
 *     to element i of view 2 (32-bit, saturated) or 4 (64-bit), the
 *     availability (0 or 1) with bit 1 clear to element i of view 3 or 5.
 *     copy_image_uncompressed (uniforms bounds, srcOffset, dstOffset as
 *     three uvec4) moves the bounds' texels as raw bits from image unit
 *     0 to unit 1 (attribute records 0 and 1, each naming a 32-byte image
 *     record: kind 5 linear or 6 in 16 x 16 tiles with the row pitch
 *     between tile rows, texel bytes at 8, memory bytes at 12, extent at
 *     18, row pitch at 24; the attribute's second word the first texel's
 *     byte offset); texels of two sizes are not modelled. Its variants
 *     move parts of texels, keeping the destination's other bytes:
 *     V8DEPTH (13) bytes 0-2 of 4-byte texels (24 depth bits), V8STENCIL
 *     (14) byte 3 of 4-byte texels (the stencil), V8STENCILFROMU8 (15) a
 *     1-byte texel into byte 3 of a 4-byte one, V8STENCILTOU8 (16) byte 3
 *     of a 4-byte texel into a 1-byte one; other texel sizes are not
 *     modelled. copy_image (3-11; uniforms uni0 = (W, H, source pitch,
 *     destination pitch), src and dst = (x0, y0, tiled, 0), blockSize =
 *     log2 of the source's and the destination's block width and height)
 *     moves W x H whole blocks as raw bits from view 0 to view 1, one
 *     element each, positions and pitches in blocks; a side is linear
 *     (element y * pitch + x) or tiled (tiles of 4 x 4 blocks of a block
 *     format, 16 x 16 texels otherwise, the pitch counting one row of
 *     tiles); a variant runs only with the block sizes its name fixes
 *     (1 x 1 or 4 x 4), and views of two element sizes are not modelled.
 *     process_occlusion_query (uniform num_cores): the sum of the
 *     num_cores 64-bit elements of view 0 goes to element 0 of view 1 and
 *     1 to its element 1. dispatch_indirect
 *     reads three storage-block addresses from entry 0 of the
 *     uniform-buffer table (bounded by its descriptor): block 0 the
 *     indirect command (three u32 workgroup counts), block 1 a compute
 *     job, block 2 its system values; the counts replace the job's count
 *     fields (`job_dims` above the workgroup-size fields, boundaries 4 and
 *     5 of `job_dims_split`; the task split stays) and go to the u32s at
 *     byte 32 of block 2; a zero count, or counts that do not fit the
 *     32-bit word, turn the job into a null job (type byte 3) and write
 *     zero counts. drawcalls (storage block 0 the render pass's growable
 *     region, block 1 the 160-byte draw records; one work group per
 *     record, one view) completes draws without emulated stages, direct
 *     or indirect: the parameters {count, instances, first vertex} give
 *     both jobs' invocation spaces (the count in the work-group size
 *     fields, the instances in the z count), the tiler job's index count,
 *     the vertex call's first vertex and both calls' padded count (byte
 *     2); an indexed draw ({count, instances, first index, vertex
 *     offset}) shades the index range of the record (minimum at 148,
 *     maximum at 152) from minimum + vertex offset and writes the tiler
 *     job's base-vertex offset (0 - minimum, at 44), restart index (the
 *     record's, at 48) and index address (index buffer + first index x
 *     index size, at 56); the position buffer (16 bytes a slot) and every
 *     output buffer record but images are bumped from the region (the
 *     kind-1 record is the position buffer), their addresses written to
 *     the records and the position to both calls (offset 16). A zero
 *     count, an empty index range, indices past the record's bound index
 *     count (124), an empty viewport rectangle or a full region (which
 *     also sets the region's error word) turns both jobs into null jobs.
 *     A draw naming a transform-feedback description (record offset 16)
 *     gets its draw members filled (the tiler's draw mode, the padded
 *     slots of an instance, count, instances, first vertex or first index
 *     and vertex offset, max_primitives 0xFFFFFFFF); one naming a
 *     tessellation description (offset 0) gets its patch_count (whole
 *     patches x instances), block_count and block_block_count and the
 *     work-group counts (x) of the pass-1 to pass-3 jobs it names, its
 *     tiler job left to the chain's allocator; without a whole patch those
 *     jobs and the control job become null jobs. The record's draw
 *     parameter block (offset 88) gets {0, first instance} at 80 (what the
 *     shaders add to the running indices), {first vertex or vertex offset,
 *     first instance} at 88 and draw 0 at 96. Buffer records of type 4
 *     among the record's vertex-input buffers (offset 64, count at 132)
 *     become dividers of the slot by the padded count times the divisor at
 *     word 8k + 4 of the offset-divisor array (offset 104): type 2 for a
 *     power of two, else type 4 with its continuation's multiplier; the
 *     attribute records naming them (offset 56, count at 128) get the
 *     array's offset (word 8j) plus (first instance / divisor - first
 *     vertex) x stride. A draw naming a counting description (offset
 *     24) gets it filled: the tiler's draw mode with bit 8 when the tiler
 *     restarts (restart mode, bits 3-4 of the u16 at 42), the first index
 *     (first vertex of a direct draw), count, instances and the restart
 *     index (0xFFFFFFFF without restart). Geometry emulation (offset 8),
 *     and a tessellated or captured draw in a pass of more than one view,
 *     are unmodelled: any of them in the batch leaves the job unmodelled
 *     before any draw or pilot writes.
 *     Before its draw, each work group runs the draw's vertex pilot: entry
 *     x of memory view 0 (`pilot_pc`, 16-byte entries {the vertex call
 *     descriptor, the pilot's program descriptor}; a zero program runs
 *     nothing) is run by the clause
 *     interpreter as the job's code enters it with a jump: the code at
 *     the low word of the program descriptor's code address (the upper
 *     half the job's code's), one thread with the call descriptor's
 *     address in R0 and R1, in the job's own context (its push words,
 *     tables and thread storage); a view too short, or none, faults the job.
 *     pg_query (storage block 0 the counting description {primitive
 *     type, first index, count, instances, restart index}, block 4 the
 *     result's low word) adds count primitives of the draw mode (bits
 *     0-7) per instance; with bit 8 the indices of the one-component view
 *     of slot 0 from the first index are cut into runs at the restart
 *     index, each counted alone. pg_query_prepare (uniforms has_tess,
 *     has_geom; blocks 0 the description, 1 the emulation's tiler job, 2
 *     the geometry description, 3 a buffer record) does nothing without
 *     emulated stages; with them it describes the tiler job's index list
 *     (its index count, none when its dims and count are 0, or a layered
 *     geometry stage's total_sum), one instance, restart 0xFFFFFFFF, and
 *     writes block 3 a view on it (64-aligned, the rounding in the first
 *     index). xfb_capture_fast (storage block 0 the capture
 *     description: padded size at 12, count at 16; uniform num_attributes)
 *     copies, for invocation (x, y), slot y x padded + x of input views 0
 *     to n - 1 (the primary tables) to element y x count + x of the same
 *     output views (the secondary tables, DCD offsets 88 and 80), a uvec4
 *     each (missing components (0, 0, 0, 1)), for plain 32-bit integer
 *     formats. xfb_prepare (blocks 0 the description, 1 the buffers'
 *     {size, position}, 2 the output records, 3 the counter, 4-6 the
 *     emulation's tiler job, index view and geometry description; sizes
 *     from entry 1 of the uniform-buffer table) stores the room left past
 *     the write positions as max_primitives, writes the output records as
 *     their unmoved copy 512 bytes on moved to the positions (so a run
 *     again moves them from the same place) and, on the fast path, sizes the capture job, sets the
 *     description's count to the vertices captured of an instance,
 *     advances the positions and counts. xfb_capture_slow (blocks 0, 1, 3;
 *     uniforms num_attributes, restart index, has_index_buffer) walks the
 *     draw's vertices (through output view 0 when indexed), splits its
 *     topology into primitives, writes those within the room to output
 *     views 1 on, then advances the positions and counts. The counter's
 *     words add {written, needed}; at 0x8000000000000000 it is never
 *     touched. The geometry scan (storage block 1 the geometry
 *     description; one-component 32-bit views 0-3 count_array,
 *     offset_array, block_sum, block_block_sum): geom_layer (work groups
 *     of 32) stores each count's start inside its block of 32 and its run
 *     (the vertex counts before word invocation_count, the index counts
 *     from it) and each block's sum; geom_block (work groups of 32) turns
 *     block_count block sums into starts inside their group of 32, in
 *     place, and stores each group's sum; geom_sum (one work group a
 *     word) adds the block's start, an index word less the start of the
 *     block of word invocation_count, and its work group 0 stores
 *     total_sum. The tessellation scan (storage block 1 the
 *     tessellation description; four-component 32-bit views of slots 6-9
 *     patch_size, patch_offset, block_sum, block_block_sum) works the same
 *     way over four counts a patch, without the two runs: tess_pass2_patch
 *     over patch_count patches, tess_pass2_block over block_count blocks,
 *     tess_pass2_sum (one work group a patch) adding each block's start
 *     and storing the four totals in total_sum from its work group 0.
 *     tess_pass1_ISOLINE (one work group a patch; float views of slots
 *     1, 3, 4, integer views of slots 5, 6) turns each patch's outer
 *     levels and, with the box test on, its box into its four counts and
 *     its processed_patch_info; tess_pass1_TRIANGLE, tess_pass1_QUAD
 *     and their GEOMETRY twins (43, 42, 40, 39; slot 2 too, and outside
 *     point mode the connectivity-length table at storage block 0) count
 *     each patch's rings, bands and points; tess_pass3_index_ISOLINE and
 *     tess_pass3_point_ISOLINE (52, 57; one work group a patch, slots 5
 *     and 7 in, 10 or 11 out) write an index record and a point record a
 *     line from the patch's offsets; tess_pass3_point_TRIANGLE and
 *     _QUAD (59, 58) a point record a ring, tess_pass3_index_TRIANGLE
 *     and _QUAD (55, 53; point mode) the point lists of up to 64 points,
 *     the four _TRIANGLEOUT programs (56, 54, 51, 50; the length table at
 *     storage block 0) an index record a band side and the centre;
 *     tess_pass4_index and _GEOMETRY (60, 61; one work group an index
 *     record, the connectivity table at storage block 0) expand each
 *     record into the index buffer (slot 12, and for 60 slot 15 for
 *     whole aligned groups of four).
 *     The rules: vulkan/meta/shaders/programs/
 *     emulation_conventions.glsl.
 *     index_scan (storage block 0 the draw's parameters, block 1 its
 *     record; the indices the one-component view of attribute slot 1)
 *     folds indices first .. first + count - 1 into the record's minimum
 *     and maximum, the restart variants (30-32) skipping the record's
 *     restart index (144).
 *     begin_subpass (storage blocks 0 the view's growable region, 1 its
 *     32-byte heap descriptor, 2 its 192-byte tiler descriptor) makes the
 *     region the view's tiler heap: heap size = the region's size (u32 at
 *     8), heap pointer and bottom = its base (u64 at 0), top = base +
 *     size (heap descriptor bytes 4, 8, 16, 24), and the tiler
 *     descriptor's polygon list (u64 at 0) 0; a region of base 0, or one
 *     whose end wraps, gives an empty heap (size and pointers 0).
 *     compute_pilots (1) runs a pilot per work group: group (x, y, z)
 *     takes entry x of memory view 0 (entries as drawcalls reads them;
 *     the groups are laid out in x, a further row in y or z serves the
 *     same entries again) and runs it as a vertex pilot above, in group
 *     order; a view without every group's entry faults the job before any
 *     pilot runs, and the first pilot that faults or cannot run ends the
 *     job with that outcome.
 *     execute_secondary (blocks 0, 2, 4 the primary's growable region,
 *     tiler and thread-storage descriptors; 1, 3, 5 the secondary's)
 *     copies each primary record over the secondary's (32, 192 and 48
 *     bytes).
 *     Every access is checked before the
 *     first write: a descriptor that is not GPU memory, a view that is not
 *     linear, or an element outside its view or outside one GPU allocation
 *     faults the atom (ZUNO_SIM_CODE_JOB_FAULT) with nothing written.
 *   . Compute jobs of compiled clauses. The job reads: the shader state
 *     (call descriptor offset 56; its word 0 the code address, the u32 at
 *     48 the preload word in bits 0-14 and the push-word count in bits
 *     15-21), the push area (call descriptor offset 48), the invocation
 *     space and the local-storage descriptor (call descriptor offset 112;
 *     none when 0: u32 at 0 bits 0-4 the thread-storage size code s, u32
 *     at 4 bits 0-4 the work-group-storage instance exponent e (31: none),
 *     bits 5-6 its size mantissa b, bits 8-12 its size exponent c; 8 the
 *     thread-storage address, 16 the work-group-storage address). Every
 *     clause statically reachable from the code address (fall-through,
 *     and branch targets: the branch's PC-relative constant added to the
 *     branching clause's address) is decoded before anything runs. The job is unmodelled, nothing written, when the code's first
 *     quadword is zero, the word at +48 is 0 (neither preloads nor push
 *     words: no word written) or its preloads name a value not listed
 *     below, a work-group has more than 1024 invocations, a clause does not
 *     decode, a word matches no instruction, an instruction's semantics
 *     class is not modelled, its word carries a modifier field the
 *     interpreter does not read (it reads segments, "preserve_null",
 *     atomic operations, conditions, "m1", mux modes, the clz mask,
 *     source lanes, and the half pick and rounding the half-to-integer
 *     conversions carry; not a result lane), or a conditional branch's
 *     target is not a clause constant; each such instruction is counted
 *     by opcode (zuno_sim_get_unmodelled_opcodes).
 *     Execution model: one thread per invocation, with 64 32-bit registers
 *     (a 64-bit clause names them in pairs) zero except for the preloaded
 *     ones: preload bit 0x1000, 0x2000, 0x4000 global id x, y, z in R60,
 *     R61, R62; 0x200, 0x400, 0x800 work-group id x, y, z in R57, R58,
 *     R59; 0x80 local id x | y << 16 in R55; 0x100 local id z in R56.
 *     FAU RAM: 64 slots of 64 bits, slot n (FAU index 0x80 + n) from push
 *     word n below the push-word count, else 0; FAU index 0 reads 0, 1
 *     "lane_id" (the invocation's index in the work-group modulo 16), 2
 *     "warp_id" (that index divided by 16), 3 "core_id" (0), and 0x20-0x7F
 *     the clause constants (a PC-relative one, as its marking nibbles say,
 *     reads as the clause's address plus its offset). A tuple reads its register slots, FAU entry,
 *     constants and temporaries (the previous tuple's FMA and ADD
 *     results, and for the ADD unit the same tuple's FMA result), runs the
 *     FMA then the ADD instruction through the semantics library (in a
 *     clause whose header asks for the flush-to-zero mode "ftz_hsa",
 *     header bits 5-6 = 2, binary32 sources and arithmetic results that
 *     are denormal become zeros of their sign, as zuno_sim_semantics.h
 *     lists; the other modes, and binary64 in that mode, are not
 *     modelled),
 *     and its
 *     register writes land after the next tuple's reads (the last tuple's
 *     at the clause end), as the register block encodes them. A taken
 *     branch continues at its target, else at the next clause; "eos"
 *     (flow value 0 in header bits 11-13) ends the thread. Calls and
 *     returns through the link register go
 *     to a code address: a 32-bit address word replaces the low half of
 *     the calling clause's address (the two-word forms give the high
 *     word in source 1, the low word in source 2); a call writes the
 *     next clause's address (its low word) to its destination, a return
 *     writes its source 0 there; a jump whose target is not a clause
 *     constant (a register, as in the indirect return) goes to the code
 *     address it reads; so does a call without a stack (ADD_CALL_NOSTACK,
 *     the code of jumpQXR: its 32-bit address word in its one register),
 *     the code it enters then ending the thread (the return address the
 *     hardware keeps is not modelled; a constant target is unmodelled).
 *     A call's constant target is decoded before the
 *     job runs; code first reached through a computed address is decoded
 *     when reached, by the same rules (the job unmodelled, nothing
 *     written, when it holds what the interpreter does not model; a
 *     fault when the address holds no code). A clause that always
 *     leaves (a jump or return) has no fall-through. Threads of a
 *     work-group run in turn, each until it ends or passes a clause
 *     with ADD_BARRIER; the work-group goes on
 *     when every thread waits there, and faults (deadlock) when some have
 *     ended instead. Messages: loads and stores (address low, high; the
 *     stack forms add their 32-bit offset, sign-extended; a store's data
 *     from source 0 and the registers after it) in the segment their word
 *     names: global memory at the GPU address; "wgl" (work-group local)
 *     at an offset in the work-group's instance of (2b + 1) x 2^(c - 1)
 *     bytes, instance (linear work-group index mod 2^e) of the
 *     work-group storage; "tl" (private) at an offset in the thread's
 *     2^s bytes, slice n (its index in the work-group) of the thread
 *     storage; "pka" (preloads) at an offset in the push words, read
 *     only. The segment-address instructions add a segment's base (the
 *     GPU address of that window; 0 for global memory) to an address or
 *     take it off ("preserve_null": an address 0 stays 0). Atomics
 *     (one tuple: the operation part on the FMA unit, the message that
 *     sends it on the ADD unit; either alone is unmodelled) on the
 *     aligned 32-bit word or 64-bit pair at the part's address (sources
 *     0 low, 1 high; global, "tl" or "wgl" as for a store), the operand
 *     its source 2 (the constant 1 in the forms without one): add, and,
 *     or, xor, signed and unsigned min and max, exchange (source 2 the new
 *     value) and compare-exchange (sent by its own message: the clause's
 *     data register holds the compared value, the next register(s) the
 *     new value, stored when the memory equals the compared value); the
 *     operation runs when the message's effect becomes visible, as a
 *     store's would, and a returning form's old value then lands in the
 *     register its result names. A 64-bit part's operand and old value are
 *     register pairs: the register its slot or result names holds the low
 *     word, the next one the high word (an operand that is no register is
 *     unmodelled). Work-group threads run in
 *     invocation order, so
 *     atomics of a job apply in that order. Attribute loads and
 *     varying store handles (table -1) of a compute thread read as a
 *     vertex thread's do, at the vertex and instance of their sources,
 *     through the job's attribute tables (+72, +64) and varying tables
 *     (+88, +80), a varying's slot being the vertex itself; a store
 *     handle naming the attribute table (60: a memory view the internal
 *     programs write) addresses the attribute records as a varying
 *     handle does its own, an element past its record faulting; other
 *     tables leave the job unmodelled. Image stores: the texel
 *     handle (ADD_LEA_*ATTR_TEX_*: sources x | y << 16, z | w << 16,
 *     attribute index) reads the image's 64-bit attribute word at the
 *     job's attribute array (call descriptor +72) + 8 x index: bits 0-8
 *     a buffer index, bits 10-31 the pixel format word, the high half
 *     the first texel's byte offset from the record's base; the 32-byte
 *     record at the attribute-buffer array (+64) + 16 x buffer index
 *     holds the surface address (low six bits 5 linear, 6 in 16 x 16
 *     tiles), the step between texels (+8), the memory's bytes (+12),
 *     width, height and depth less one (u16 at +18, +20, +22), row
 *     (of tiles) and slice pitch (+24, +28). The texel conversion is the
 *     format's: 8-, 16- and 32-bit integers of one to four components and
 *     the texture unit's formats (simp_image_format_conversion). A host
 *     may give the conversion instead: a high half with bit 31 set
 *     (explicit form) holds it in its low 16 bits, the first texel is at
 *     the base and a tiled record's +8 is a whole tile's bytes. The
 *     handle (address low, high, conversion) lands in the data register
 *     as a load's words do; coordinates past the extent (the layer in z
 *     or w) fault. A converting store (ADD_ST_CVT_CO_*) stores its data
 *     register through the handle in the registers of its source 1,
 *     converted as the conversion word says (the runtime's
 *     zcl_image_texel_conversion: normalized types, packed 5-6-5, 5-5-5
 *     and 10-10-10 words included, rounded to nearest even and
 *     saturated, integers saturated, halves rounded to nearest even); a
 *     handle of no conversion faults. Texture reads (TEXC, TEXS, of any
 *     stage) take the 32-byte texture descriptor and sampler descriptor
 *     their indices name in the stage's tables: 1D, 2D (arrays, and
 *     multisampled 2D images whose samples are consecutive layers), 3D
 *     and cube images (cube map arrays too: layer l's face f is the
 *     descriptor's layer 6 l + f) in the linear or 16 x 16 tiled layout, and
 *     single-sample 2D images (arrays and cubes too) of uncompressed
 *     formats in the compressed framebuffer layout (code 12: each entry's
 *     address the first block header, its low bits format bits 29..32, so
 *     bit 2 wide blocks and bit 3 tiled headers, bit 5 the body in the
 *     headers' allocation, which then bounds every body read; the entry's
 *     row stride the header row stride; a block's header or body outside
 *     memory, or a header of no kind, faults); samples at a
 *     zero, explicit, biased or computed level (computed ones from the 2 x
 *     2 quad's derivatives, fragment threads only) and single-texel
 *     fetches (with texel offsets and a sample index); gradient
 *     descriptors of 1D, 2D and 3D images (the level of detail of the
 *     quad's or explicit derivatives before any clamp, signed 8.8 fixed
 *     point in the first word's low 16 bits, the rest 0) and of cube maps
 *     (the quad's derivatives of the face coordinates, which computed
 *     cube levels use too); samples through a gradient descriptor (level
 *     mode 3, its two words after z: its level read as an explicit one,
 *     the sampler's clamps applied); nearest and linear
 *     filters, mipmap modes none, nearest and linear within the
 *     descriptor's levels and the sampler's level clamps; wrap codes 8
 *     (repeat), 9 (clamp to edge), 11 (clamp to border, which reads 0) and
 *     12 (mirrored repeat); the component mapping's codes 0..5; results as
 *     halves, floats, 16- or 32-bit integers. Formats: the rows of
 *     src/zuno_sim_texture_formats.def (8-, 16- and 32-bit fractions,
 *     integers and floats of one to four channels, sRGB 8-bit, depth 16,
 *     24+8 and 32F, stencil, 11-11-10 floats), 8-bit padded and luminance
 *     orders, the packed words 5-6-5 (id 0x40), 5-5-5-1 (0x41), 1-5-5-5
 *     (0x42), 10-10-10-2 fractions (0x43) and integers (0x47) and
 *     4-4-4-4 (0xBA) under every component-order code (0, 2, 4, 8, 10,
 *     12 and their alpha-one twins 16..28), ASTC (2D, 3D, LDR and sRGB)
 *     and ETC2/EAC blocks, and 8-bit YUV 2D images in rows (ids 34: one
 *     interleaved 4:2:2 plane Y0 C0 Y1 C1; 36 and 37: 4:2:2 in two or
 *     three planes; 38 and 39: 4:2:0 in two or three planes, from the
 *     32-byte YUV slot entries), which give luma and the chroma pair
 *     unconverted (the program converts), permuted by the order code
 *     (0..5), alpha 1; each plane is filtered on its own grid, chroma
 *     sample i at luma position 2 i + 1/2 or, midway, 2 i + 1 as the
 *     sampling code says (4:2:0: 0 even along both axes, 1 midway along y,
 *     2 along x, 3 along both; 4:2:2: 0 even, 1 midway); other YUV ids,
 *     sampling codes, conversion codes above 6, flag bit 3 and YUV in
 *     other layouts are unmodelled; the storage-less format (id 95, no
 *     texels read) gives each channel its order code's constant (one
 *     where the selector is one, else zero). Filtering runs in single precision: linear
 *     weights are the coordinate's fraction at texel centres, sRGB
 *     channels decoded before filtering. A descriptor, slot entry or texel
 *     outside GPU memory faults. A sample's texel offsets (word bit 15:
 *     one operand after the layer, a signed byte an axis) move the texel
 *     indices at every level before the wrap; a shadow compare (bit 16:
 *     the reference an operand after the level words, before the layer)
 *     compares each texel's first channel with the reference (clamped to
 *     [0, 1] for a fixed-point depth) by the sampler's compare code (the
 *     top three bits of its 16-bit minimum level: bit 2 passes where the
 *     reference is below the texel, bit 1 where equal, bit 0 where above),
 *     each texel then 1 or 0 before filtering; a gradient descriptor
 *     ignores the compare bit. Clamps, shadow compares of fetches and of
 *     integer textures, gradient descriptors of a cube map's explicit
 *     derivatives, anisotropic reads, linear filtering
 *     of integers, other layouts, formats and wrap codes are unmodelled.
 *     With
 *     strict timing (the default) a message's register result and memory
 *     effect become visible only after a clause of the thread whose
 *     header's wait bitmap (bits 24-31) holds the message clause's
 *     dependency slot (bits 32-34): the wait holds back the clause that
 *     follows it (the message clause itself may carry it); also at a
 *     barrier or at the thread's end; reads before that see the old
 *     values (in either mode, never before the message clause's end).
 *     A message reads its data register (bits 18-23) once the tuple
 *     before its own has written it, not its own tuple's results. Every access must lie in one
 *     GPU allocation; all writes go to an overlay committed only when the
 *     job ends without fault. Faults (ZUNO_SIM_CODE_JOB_FAULT, nothing
 *     written, the reason in zuno_sim_last_clause_message and on standard
 *     error): an access outside GPU memory or outside its segment's
 *     window (or a store to the preloads), a misaligned atomic, a
 *     register index past 63, a tuple that writes the data register
 *     (or an atomic's result register) of its clause's message after the
 *     message, a barrier deadlock, a job past its step
 *     budget (each clause counts 1, each tuple 2).
 *   . Every other job: unmodelled.
 *   An unmodelled job is not run, so its atom does not complete as done
 *   (a compute job of an internal program's placeholder code without a
 *   model, below, counts no model as its reason): it ends the chain with
 *   ZUNO_SIM_CODE_INVALID_ENC (code the interpreter does not run) or ZUNO_SIM_CODE_JOB_FAULT (anything else), as a real
 *   GPU faults a job it cannot execute; the faults above carry the GPU's
 *   code for each (see the codes below).
 *   Each unmodelled job counts one reason (zuno_sim_get_unmodelled_reasons):
 *   no model for its kind; multisampling; wide lines or points; a format
 *   or a memory layout the model does not convert; code the interpreter
 *   does not run; another feature it does not cover.
 * - Fences are pipes: the fence descriptor is the read end, readable once the
 *   fence is signalled. Sync timeline streams and the kernel timeline are
 *   pipes too; request 25 accepts pipe descriptors only.
 * - The termination notice yields one 0x7000 status event once no atom is in
 *   flight.
 * - A forked child forgets the devices it inherited without releasing their
 *   memory or atoms, which stay the parent's.
 * - DRM dumb buffers are shared memory files; the pitch is width × bytes per
 *   pixel, unpadded; PRIME descriptors share the buffer's file. Descriptors
 *   opened on the file that the environment variable ZUNO_SIM_DRM_NODE
 *   names count as DRM descriptors too (for programs that open a node by
 *   path).
 * - The hardware-counter reader serves requested samples; periodic ones
 *   come only from zuno_sim_hwc_sample (the interval is stored). Every
 *   sample holds counter `index` of block `block` (blocks counted in buffer
 *   order) as block × 1000 + index unless zuno_sim_hwc_set_counter set it.
 * - The kernel timeline is a pipe; tests write into it and end it.
 *
 * Test controls act on the device descriptor given, or on the most recently
 * opened device when it is -1. They are thread-safe. */
#ifndef ZUNO_SIM_H
#define ZUNO_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "base/zuno_base_kernel.h"
#include "base/zuno_base_platform.h"

/* The simulator's operations table (descriptors it does not own go to the
 * real system). */
const base_platform_ops *zuno_sim_ops(void);

/* Job event codes the simulator produces besides BASE_JD_EVENT_DONE, with
 * the GPU's fault codes a real device would give for the same job:
 * - JOB_FAULT (the job configuration fault): a malformed chain or
 *   descriptor, an injected failure, and a job the simulator does not
 *   model (other than code it cannot run): it is not run, so it must not
 *   complete as done;
 * - INVALID_PC: a call, return or jump to an address that holds no code;
 * - INVALID_ENC: code the clause interpreter does not run (refused, its
 *   opcodes counted);
 * - BARRIER_FAULT: a barrier some threads of the work-group never reach;
 * - ALIGN_FAULT: a misaligned atomic;
 * - TRANSLATION_FAULT (level 1): a load, store or atomic outside GPU
 *   memory or outside its segment's window;
 * - TIMED_OUT: a job past its step budget, stopped as a hung job is. */
#define ZUNO_SIM_CODE_JOB_FAULT 0x40u
#define ZUNO_SIM_CODE_INVALID_PC 0x50u
#define ZUNO_SIM_CODE_INVALID_ENC 0x51u
#define ZUNO_SIM_CODE_BARRIER_FAULT 0x55u
#define ZUNO_SIM_CODE_ALIGN_FAULT 0x56u
#define ZUNO_SIM_CODE_TRANSLATION_FAULT 0xC1u
#define ZUNO_SIM_CODE_TIMED_OUT 0x4001u

/* Restores the default configuration, clears counters and injections. Open
 * devices stay open. */
void zuno_sim_reset(void);

/* Device node. */
enum {
    ZUNO_SIM_NODE_CHAR = 0,     /* a character device (default) */
    ZUNO_SIM_NODE_REGULAR = 1,  /* a regular file */
    ZUNO_SIM_NODE_MISSING = 2,  /* open fails with ENOENT */
};
void zuno_sim_set_node(int kind);
/* The interface version the kernel reports (default 11.7). */
void zuno_sim_set_version(uint16_t major, uint16_t minor);

/* GPU properties: replace one property's value (its width stays; an id the
 * simulator does not list is added with 4 bytes), or replace the whole list by
 * raw bytes (null restores the default list). Default GPU: id 0x7003 r0p0
 * status 0 (raw id, property 55: 0x70030000), one core group of 4 cores, one
 * L2 slice, 4 GiB of memory (12), work groups of up to 384 invocations (19),
 * 48-bit GPU virtual addresses (32: MMU features 0x2830), no coherency with
 * the CPU caches (60), a tiler with 8 hierarchy levels (85). ZUNO_SIM_GPU_ID
 * (read once, e.g. 0x7002) replaces the default GPU's id and raw id. The
 * product id (1) also chooses the warp the clause interpreter runs and the
 * preload-word layout of vertex programs (kq1 and kq2, 0x6000 and 0x6001,
 * have no message preload descriptors). */
void zuno_sim_set_property(uint32_t id, uint64_t value);
void zuno_sim_set_property_list(const uint8_t *list, size_t size);

/* Memory. */
/* Pages allocations may commit in all (UINT64_MAX: unlimited), until
 * zuno_sim_default_memory_budget or zuno_sim_reset return to the default:
 * the memory size the device reports. */
void zuno_sim_set_memory_budget(uint64_t pages);
void zuno_sim_default_memory_budget(void);
void zuno_sim_set_va_base(uint64_t va);            /* for allocations made after */
struct zuno_sim_mem_stats {
    uint64_t live_allocations;      /* allocations, imports and aliases */
    uint64_t committed_pages;
    uint64_t cpu_mappings;          /* live mappings of device memory */
    uint64_t syncs_to_gpu;
    uint64_t syncs_to_cpu;
};
zuno_sim_mem_stats zuno_sim_get_mem_stats(void);
/* Reads or writes GPU memory by GPU address: 0, or -1 when it is not mapped. */
int zuno_sim_gpu_read(uint64_t gpu_addr, void *buffer, size_t size);
int zuno_sim_gpu_write(uint64_t gpu_addr, const void *buffer, size_t size);

/* Requests: how many of request number `nr` (0..255) reached the simulator,
 * failed ones included. */
uint64_t zuno_sim_request_count(unsigned nr);
/* Makes `count` requests of number `nr` fail with `err`, starting with the
 * `nth` (1 = the next one) from now. */
void zuno_sim_fail_request(unsigned nr, uint32_t nth, uint32_t count, int err);

/* Jobs. */
enum {
    ZUNO_SIM_MODE_IMMEDIATE = 0,    /* atoms complete as soon as they can */
    ZUNO_SIM_MODE_HELD = 1,         /* each atom waits for zuno_sim_release_atom */
};
void zuno_sim_set_mode(int mode);
/* On: a malformed job chain faults its atom (see above); off (default): the
 * walk just stops there, but for a chain past 65536 jobs. */
void zuno_sim_set_chain_check(int on);
/* The next atom with this number completes with `code` (0: the job-fault
 * code) instead of running. */
void zuno_sim_fail_atom(int fd, uint8_t atom_number, uint32_t code);
/* Held mode: lets the atom complete (once its dependencies have); 0, or -1
 * when no such atom is in flight. */
int zuno_sim_release_atom(int fd, uint8_t atom_number);
/* Releases every atom in flight; returns how many. */
uint32_t zuno_sim_release_all(int fd);
/* Held mode: every atom in flight and not yet released completes with
 * `code` (0: the job-fault code) instead of running once it is released;
 * returns how many. */
uint32_t zuno_sim_fail_held(int fd, uint32_t code);
uint32_t zuno_sim_atoms_in_flight(int fd);
/* Writes a raw event record into the device's event stream. */
int zuno_sim_post_event(int fd, const base_jd_event *event);
/* Jobs of one type code (0..127) the device's atoms walked since it was
 * opened or the last zuno_sim_reset: run by a model, or passed over. */
struct zuno_sim_job_counts {
    uint64_t modelled;
    uint64_t unmodelled;
};
#define ZUNO_SIM_JOB_COMPUTE 4u
#define ZUNO_SIM_JOB_VERTEX 5u
#define ZUNO_SIM_JOB_TILER 7u
#define ZUNO_SIM_JOB_FRAGMENT 9u
#define ZUNO_SIM_JOB_VERTEX_TILER 10u
zuno_sim_job_counts zuno_sim_get_job_counts(int fd, uint32_t type);
/* Why jobs were left unmodelled (each unmodelled job counts one reason):
 * fills counts[r] for r below max and ZUNO_SIM_REASON_COUNT; returns
 * ZUNO_SIM_REASON_COUNT. */
enum {
    ZUNO_SIM_REASON_NO_MODEL = 0,        /* a job kind the simulator has no model of */
    ZUNO_SIM_REASON_MULTISAMPLE = 1,
    ZUNO_SIM_REASON_WIDE_PRIMITIVE = 2,  /* wide lines or points */
    ZUNO_SIM_REASON_FORMAT = 3,          /* a format the model does not convert */
    ZUNO_SIM_REASON_LAYOUT = 4,          /* a compressed or other unmodelled memory layout */
    ZUNO_SIM_REASON_INSTRUCTION = 5,     /* code the clause interpreter does not run */
    ZUNO_SIM_REASON_FEATURE = 6,         /* another job feature the model does not cover */
    ZUNO_SIM_REASON_CHAIN_LENGTH = 7,    /* after the 65536 jobs a chain runs */
    ZUNO_SIM_REASON_COUNT = 8,
};
size_t zuno_sim_get_unmodelled_reasons(int fd, uint64_t *counts, size_t max);
/* The primitives tiler jobs appended to the tiler context at `context`
 * since its last fragment job, in order: copies up to `max`; returns how
 * many there are. Kinds: 1 point, 2 line, 3 triangle. */
struct zuno_sim_primitive {
    uint32_t kind;
    uint32_t slot[3];        /* vertex slots in the varying buffers */
    float position[3][4];    /* window x, y, depth and 1 / w */
    uint32_t front;          /* 1: front facing (points and lines: 1) */
    uint32_t index;          /* its number among the job's primitives, culled ones included */
    float size;              /* points: the point size; lines: the line width; triangles: 0 */
};
size_t zuno_sim_get_tiler_primitives(int fd, uint64_t context, zuno_sim_primitive *out, size_t max);
/* Compute jobs of compiled clauses: the instructions one job may run
 * (each clause 1, each tuple 2; 0 restores the default 10^9; a tiler
 * job's indices over its instances count against it too); strict
 * message timing on (default) or off (results visible at once). */
#define ZUNO_SIM_DEFAULT_STEP_BUDGET 1000000000ull
void zuno_sim_set_step_budget(uint64_t instructions);
void zuno_sim_set_strict_timing(int on);
/* Instructions the clause interpreter found in jobs it could not run, by
 * opcode (kestrin_isa_opcode_count() for words of no instruction) since the
 * last zuno_sim_reset: fills up to `max` pairs; returns how many opcodes. */
size_t zuno_sim_get_unmodelled_opcodes(uint32_t *opcodes, uint64_t *counts, size_t max);
/* The simulator's copy of the preload facts: the register a preload-word
 * bit fills (-1 for a bit it does not model) and what it holds (0-2
 * global id x-z, 3-5 work-group id x-z, 6 local id x | y << 16, 7 local
 * id z). */
int zuno_sim_preload_register(uint32_t bit, uint32_t *value);
/* The same for vertex jobs (0 vertex index, 1 instance index), in the
 * layout of the product the device names now. */
int zuno_sim_vertex_preload_register(uint32_t bit, uint32_t *value);
/* The same for fragment threads (0 cumulative coverage, 1 rasterizer
 * coverage, 2 pixel position x | y << 16, 3 facing: bit 0 set for a back
 * face). */
int zuno_sim_fragment_preload_register(uint32_t bit, uint32_t *value);
/* Why the last compute job of clauses was refused or faulted (copied into
 * buffer, NUL-terminated); its length, 0 when it ran. */
int zuno_sim_last_clause_message(char *buffer, size_t size);
/* Loads, stores and atomics that jobs of clauses sent to the null window
 * (the page at 0x8000000000000000, where code with robust buffer access
 * sends an access that leaves its buffer: loads read zeros, writes are
 * dropped) since the last zuno_sim_reset; a job's count is added when its
 * writes are committed. */
uint64_t zuno_sim_null_accesses(void);

/* Atoms accepted so far and job events delivered so far on the device. */
uint64_t zuno_sim_atoms_submitted(int fd);
uint64_t zuno_sim_events_delivered(int fd);
/* Atoms of any device whose own run ended in a fault (a job the GPU could
 * not execute, a soft job on a bad address; not an injected failure nor a
 * dependant failed by its dependency) since the process started, and the
 * last one's code (into last_code when not null). zuno_sim_reset keeps it:
 * the test programs check at exit that no run faulted unseen. */
uint64_t zuno_sim_run_faults(uint32_t *last_code);

/* Internal programs without compiled code: each one's code is a
 * placeholder of its real size whose first 16 bytes are a model clause:
 * the 8 bytes ZUNO_SIM_MODEL_MAGIC, the program's 32-bit library id and
 * the 32-bit interface revision of its inputs (little-endian), then zeros.
 * A job whose program starts with the clause is meant to run the
 * simulator's CPU model of that program and revision, reading only the
 * bytes the driver wrote; jobs of programs without a model are counted as
 * unmodelled.
 *
 * Internal programs with compiled code (the library's programs built from
 * vulkan/meta/shaders/programs): the library build emits a table of their
 * code digests (zuno_sim_code_digest of the code bytes), which the
 * simulator holds. A switch selects what a compute job of such code runs:
 * its code on the clause interpreter (ZUNO_SIM_PROGRAMS_CODE, the
 * default), or the program's CPU model, recognised by the digest of the
 * code at the program's code address (ZUNO_SIM_PROGRAMS_MODELS), so that a
 * run can be repeated with the models as the code's oracle. The
 * environment variable ZUNO_SIM_PROGRAMS ("models" or "code") sets it for
 * a process at its first compute job; zuno_sim_set_program_mode sets it
 * at once (and wins over the variable). Placeholder code runs its model
 * in either mode. The compiled fragment programs "crc_flags_pilot" (18)
 * and "modify_depth" (34) are switched the same way where a draw's
 * renderer state names their code: crc_flags_pilot's model writes
 * nothing; modify_depth's gives every covered sample the depth 1.0 and
 * writes nothing else. */
enum {
    ZUNO_SIM_PROGRAMS_CODE = 0,
    ZUNO_SIM_PROGRAMS_MODELS = 1,
};
void zuno_sim_set_program_mode(int mode);
int zuno_sim_program_mode(void);
/* One compiled program: its library id, its code's bytes and digest. The
 * table ends with a row of id ZUNO_SIM_NO_PROGRAM. */
#define ZUNO_SIM_NO_PROGRAM 0xFFFFFFFFu
struct zuno_sim_program_digest {
    uint32_t id;
    uint32_t code_bytes;
    uint64_t digest;
};
extern const zuno_sim_program_digest zuno_sim_program_digests[];
/* FNV-1a over the code bytes. */
static inline uint64_t zuno_sim_code_digest(const uint8_t *bytes, size_t size)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h;
}
/* The library id of the compiled program whose code starts at `code`, as
 * the table knows it (of programs compiled to the same bytes, the first:
 * their models agree); -1 for other code. */
int zuno_sim_program_of_code(uint64_t code);
/* The built-in fragment programs of internal draws (attachment preloads,
 * resolves, drawn copies) are not library programs: a placeholder of one
 * would carry id 0x100 plus the program's type. No model runs them: a
 * frame slot naming one leaves its job unmodelled. */
#define ZUNO_SIM_MODEL_BUILTIN(type) (0x100u + (type))
#define ZUNO_SIM_MODEL_MAGIC "ZSIMPROG"
#define ZUNO_SIM_MODEL_MAGIC_BYTES 8u
#define ZUNO_SIM_MODEL_CLAUSE_BYTES 16u

/* Small requests. */
void zuno_sim_set_driver_version_text(const char *text);   /* default "zuno-sim 1.0" */
void zuno_sim_set_disjoint_counter(uint32_t value);
void zuno_sim_set_timeline_busy(int busy);   /* acquire fails with EBUSY */
/* The last memory profile text received (copied into buffer, NUL-terminated);
 * its length, or -1 when none arrived. */
int zuno_sim_last_mem_profile(int fd, char *buffer, size_t size);

/* Hardware counters: set one counter's value in every later sample; make every
 * open reader produce a sample with `event` now (how many did); the record
 * and interval of the last reader set-up; the number of open readers. */
void zuno_sim_hwc_set_counter(uint32_t block, uint32_t index, uint32_t value);
int zuno_sim_hwc_sample(uint32_t event);
base_kernel_hwcnt_reader_setup zuno_sim_hwc_last_setup(void);
uint32_t zuno_sim_hwc_last_interval(void);
uint32_t zuno_sim_hwc_open_readers(void);

/* Kernel timeline: writes bytes the holder will read (0, or -1 when no
 * process holds it or the pipe is full), or ends the stream (the holder reads
 * end of file). */
int zuno_sim_timeline_write(const void *data, size_t size);
/* Bytes written and not yet read by the holder, or -1 when nobody holds it. */
int zuno_sim_timeline_pending(void);
void zuno_sim_timeline_end(void);

/* DRM: a descriptor of the simulated DRM device (also what opening a path
 * under "/dev/dri/" gives); close it with the operations table's close.
 * zuno_sim_drm_live_buffers: GEM handles open on all DRM descriptors (a
 * buffer exported as a dma-buf lives on without one). */
int zuno_sim_drm_open(void);
uint32_t zuno_sim_drm_live_buffers(void);

#endif
