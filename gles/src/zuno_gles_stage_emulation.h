/* Draw-time stage emulation: the internal compute jobs a draw runs ahead of
 * its own jobs when the GPU cannot do the work itself (indirect commands
 * read on the GPU, index buffers rewritten or scanned, primitives counted,
 * vertices captured). The draw path fills one record per draw and calls the
 * entry points; each builds a fixed sequence of jobs into the draw's job
 * list, every job's output being an entry of the record's buffer table that
 * later jobs and the draw itself read. Everything runs on the context's
 * thread and lives for one draw. */
#ifndef ZUNO_GLES_STAGE_EMULATION_H
#define ZUNO_GLES_STAGE_EMULATION_H

#include <stdint.h>

#include "gles/src/zuno_gles_priv.h"

struct gles_stage_record;
struct link_program_instance;
struct link_stage_record;
struct gpu_tiler_job;

/* Driver-constant slots of the emulation and capture jobs. */
enum gles_emu_slot : uint32_t {
#define GLES_EMU_SLOT(slot, name, bytes, per) GLES_EMU_SLOT_##name = slot,
#include "gles/src/zuno_gles_stage_slots.def"
#undef GLES_EMU_SLOT
};

/* What a slot's size is counted by (the last column of the slot rows). */
enum gles_emu_slot_unit : uint32_t {
    GLES_EMU_PER_ONCE,
    GLES_EMU_PER_COMMAND,
    GLES_EMU_PER_WHOLE,
    GLES_EMU_PER_VARYING,
    GLES_EMU_PER_VIEW,
    GLES_EMU_PER_GROUP,
    GLES_EMU_PER_PATCH,
    GLES_EMU_PER_ENTRY,
    GLES_EMU_PER_LOCATION,
    GLES_EMU_PER_ATTRIBUTE,
    GLES_EMU_PER_LAYER,
};

/* A slot's row: its unit size and what the unit is counted by; false for
 * a number no row names. */
struct gles_emu_slot_row {
    uint32_t slot;
    uint32_t bytes;
    gles_emu_slot_unit per;
};
bool gles_emu_slot_find(uint32_t slot, gles_emu_slot_row *row);

/* Internal primitive codes of the draw path. */
enum : uint32_t {
    GLES_PRIM_POINTS = 1,
    GLES_PRIM_LINES = 2,
    GLES_PRIM_LINES_ADJACENCY = 3,
    GLES_PRIM_LINE_STRIP = 4,
    GLES_PRIM_LINE_STRIP_ADJACENCY = 5,
    GLES_PRIM_LINE_LOOP = 6,
    GLES_PRIM_TRIANGLES = 8,
    GLES_PRIM_TRIANGLES_ADJACENCY = 9,
    GLES_PRIM_TRIANGLE_STRIP = 10,
    GLES_PRIM_TRIANGLE_STRIP_ADJACENCY = 11,
    GLES_PRIM_TRIANGLE_FAN = 12,
};

/* Index-type codes: 0 not indexed, 1 to 3 for 8-, 16- and 32-bit indices,
 * + 8 with fixed-index primitive restart. */
enum : uint32_t {
    GLES_EMU_INDEX_NONE = 0,
    GLES_EMU_INDEX_32 = 3,
    GLES_EMU_INDEX_RESTART = 8,
};

/* The buffer-table entries of the record, 1 to 32 (stored at [n - 1]). */
enum gles_emu_entry : uint32_t {
    GLES_EMU_ENTRY_RESTART_OUTPUT = 2,
    GLES_EMU_ENTRY_REWRITE_OUTPUT = 3,
    GLES_EMU_ENTRY_COUNT_OUTPUT = 4,
    GLES_EMU_ENTRY_VERTEX_JOB_OUTPUT = 5,
    GLES_EMU_ENTRY_FIRST_INPUT = 6, /* inputs of the draw path from here on */
    GLES_EMU_ENTRY_VERTEX_DESCRIPTOR = 8,
    GLES_EMU_ENTRY_CONTROL_OUTPUT = 9,
    GLES_EMU_ENTRY_PATCH_OUTPUT = 10,
    GLES_EMU_ENTRY_COUNTING_3 = 11,
    GLES_EMU_ENTRY_COUNTING_1 = 12,
    GLES_EMU_ENTRY_COUNTING_2 = 13,
    GLES_EMU_ENTRY_TESS_OUTPUT = 14,
    GLES_EMU_ENTRY_JOB_B_OUTPUT = 15,
    GLES_EMU_ENTRY_JOB_A_OUTPUT = 16,
    GLES_EMU_ENTRY_KIND_54_OUTPUT = 17,
    GLES_EMU_ENTRY_KIND_51_OUTPUT = 18,
    GLES_EMU_ENTRY_VERTEX_OUTPUT = 19,
    GLES_EMU_ENTRY_PRIMITIVE_OUTPUT = 20,
    GLES_EMU_ENTRY_GEOMETRY_INPUT = 21,
    GLES_EMU_ENTRY_GEOMETRY_PRE_1 = 22,
    GLES_EMU_ENTRY_GEOMETRY_PRE_2 = 23,
    GLES_EMU_ENTRY_GEOMETRY_PRE_3 = 24,
    GLES_EMU_ENTRY_GEOMETRY_CONSTANTS = 25,
    GLES_EMU_ENTRY_GEOMETRY_PROGRAM = 26,
    GLES_EMU_ENTRY_VERTEX_DATA = 27,
    GLES_EMU_ENTRY_PER_VIEW_VERTEX_DATA = 28,
    GLES_EMU_ENTRY_PER_VIEW_DRAW = 31,
    GLES_EMU_ENTRIES = 32,
};

constexpr uint32_t GLES_EMU_NO_ENTRY = 0xFFFFFFFFu;
constexpr uint32_t GLES_EMU_STAGE_DESCRIPTOR_BYTES = 192;
constexpr uint32_t GLES_EMU_DRAW_DESCRIPTOR_BYTES = 256;
constexpr uint32_t GLES_EMU_VERTEX_DATA_BYTES = 384;

/* One entry of a draw's buffer table: a GPU-visible descriptor, the link
 * word a job's output is linked through and the pending byte a built job
 * clears. Bit 3 of the descriptor's flag byte marks a descriptor a compute
 * job writes. */
struct gles_emu_buffer {
    uint8_t *descriptor;
    uint32_t size;    /* 192, 256 or 384 bytes (per view where it says so) */
    uint8_t pending;
    uint8_t padding[3];
    uint64_t link;    /* the descriptor address of the output linked here */
};

constexpr uint32_t GLES_EMU_BUFFER_TABLE = 32;
constexpr uint8_t GLES_EMU_DESCRIPTOR_MARK = 1u << 3;

struct gles_emu_buffer_table {
    gles_emu_buffer entries[GLES_EMU_BUFFER_TABLE];
    uint32_t count;
    uint32_t vertex_count; /* read by the geometry primitive job */
};

/* The kinds (GLES_EMU_HEAP_*, 4 bits an entry) of the entries of a
 * stage's varying buffer table that a job placing its outputs in the
 * batch's varying heap places, 8 a word: word 0 the programs' "...Kinds"
 * uniform, words 1 to 4 (entries 8 to 39) their "...KindsMore" uvec4. */
constexpr uint32_t GLES_EMU_HEAP_KIND_WORDS = 5;
struct gles_emu_heap_kind_words {
    uint32_t words[GLES_EMU_HEAP_KIND_WORDS];
};
/* The most varying buffers of a stage whose outputs the heap places. A
 * linked program has at most 17 in its vertex stage (four views'
 * positions, point sizes and view-dependent varyings, the shared
 * varyings and four separately captured ones) and fewer in the others;
 * only a shader binary declaring far more built-ins passes this, and its
 * indirect draws are read on the CPU. */
constexpr uint32_t GLES_EMU_HEAP_BUFFERS = 8 * GLES_EMU_HEAP_KIND_WORDS;

/* The per-draw record. Zeroed by gles_stage_emulation_init, with every
 * buffer-table index -1. */
struct gles_stage_emulation {
    gles_context *ctx;
    /* The draw record: internal primitive code, resource lists, buffer
     * table, frame manager, view count. */
    uint32_t primitive;
    gles_draw_request *request;
    gles_emu_buffer_table *table;
    cframe_manager *manager;
    uint32_t view_count;
    cstate_job_list *list; /* where the jobs go, ahead of the draw's */
    cstate_draw_state *state;
    const gles_stage_record *stages;
    link_program_instance *program; /* whose interface tables the jobs use */
    uint32_t entries[GLES_EMU_ENTRIES]; /* buffer-table indices of entries 1..32 */
    uint8_t *per_view_descriptors;      /* 256 bytes per view, made on first need */
    uint32_t instance_count;
    uint8_t count_primitives; /* count into the active GL_PRIMITIVES_GENERATED query */
    uint8_t xfb;              /* the capture job runs */
    uint8_t indirect;
    uint8_t tessellation;
    uint8_t geometry;
    uint8_t synthesized;  /* the command is made here (only with command_kind) */
    uint8_t command_kind; /* the kind-0 job rewrites the command */
    uint8_t layered;
    uint64_t indirect_offset;
    /* An indirect tessellated draw read on the GPU: {patches, instances}
     * its patch job writes for the domain jobs (GPU address). */
    uint64_t indirect_patches;
    /* Its jobs built for one patch (arrays whose vertices nothing
     * bounds): the patch job lays out a record for every patch of the
     * command's and none other, so that the domain jobs draw every record
     * and the control stage numbers its patches by the command's count. */
    uint8_t indirect_own_patches;
    /* Without a geometry stage after it, the domain's lists of such a
     * draw (points, their patches, indices) are placed by the counting
     * jobs for the totals the patches make, in the batch's varying heap
     * (its region's GPU address here; 0: the lists built for the most
     * serve), and the final job points the control stage's varying
     * table entries of the points and patches at them. */
    uint64_t tess_heap;
    uint32_t tess_coords_entry, tess_ids_entry;
    /* The evaluation stage's outputs, which the counting jobs then place
     * in the same block for the points drawn: its job's output varying
     * table (GPU address), its entries and their GLES_EMU_HEAP_* kinds (0
     * entries: the outputs are built for the most points), and the
     * evaluation and tiler jobs (GPU addresses) whose pointers follow (a
     * combined job's vertex side where a vertex job's descriptor lies). */
    uint64_t tess_output_table;
    uint32_t tess_output_count;
    gles_emu_heap_kind_words tess_output_kinds;
    uint64_t tess_evaluation_job, tess_tiler_job;
    /* With the control stage's outputs from the heap, the patch records
     * and the counting sums lie there too, placed by the indirect draw's
     * patch job, which also writes the counts record (`tess_counts`, GPU
     * address: {patch vertices, records, groups of 64, groups of 4096},
     * then the low words of the records' and sums' addresses) and the
     * work-group counts of the domain and counting jobs (their
     * descriptors: the counting run, the sums of 4096, of 64, the
     * records' starts, the emitting run). */
    uint8_t tess_heap_records;
    uint64_t tess_counts;
    uint64_t tess_count_jobs[5];
    uint32_t first_vertex;
    uint32_t count; /* vertices or indices */
    uint32_t index_type;
    uint32_t geometry_input; /* internal primitive code */
    uint32_t patch_count;
    uint64_t geometry_constants; /* GPU address, 0 none */
    uint32_t geometry_constants_size;
    /* The draw's index data (GPU address; 0 for a draw without indices)
     * and the 32-bit indices the kind-0 job rewrites it into, with their
     * count. */
    uint64_t index_address;
    uint64_t rewritten_indices;
    uint32_t rewritten_count;
    /* A command the GPU wrote (GPU address; 0: the CPU makes it), which
     * the kind-0 job reads with `count` as its capacity, and the command
     * that job writes (GPU address). */
    uint64_t indirect_command;
    uint64_t rewritten_command;
    /* For such a command, the batch's varying heap (its region's GPU
     * address; 0: the list is sized for `count`): the kind-0 job places
     * the list there for the command's own count, the rewritten
     * command's first index its word offset from the region, and the
     * rewritten indices are then the whole region's. */
    uint64_t rewrite_heap;
    /* The zeroed 16 bytes slot 30 binds, made once per draw (0 until
     * then): the primitive job's {primitives, first vertex, count,
     * vertices per primitive}, the counting jobs' {vertices, indices}. */
    uint64_t scratch_constants;
    /* The vertex numbers of every input primitive of the geometry stage,
     * from the primitive job (after tessellation the domain's list). */
    uint64_t geometry_primitives;
    uint32_t geometry_primitives_bytes;
    /* One record per patch and instance (slot 28): {vertices, indices,
     * first vertex, first index}, the last two filled by the counting
     * jobs; made on first need. */
    uint64_t patch_records;
    /* The geometry stage: the draw's driver words it writes its own into,
     * the vertex number the vertex job's first output slot holds (its
     * first vertex less the base vertex) and its slots per instance; what
     * the job builder is handed. */
    uint8_t *driver_words;
    uint32_t vertex_first;
    uint32_t vertex_stride;
    cstate_geometry_draw geometry_draw;
    /* A geometry stage whose output counts its run tells: what the count
     * job counts, the starts made of it (a vertex and an index word per
     * invocation each) and the invocations. */
    uint64_t geometry_counters;
    uint64_t geometry_starts;
    uint32_t geometry_invocations;
    /* Where the draw's jobs start in the list (the primitive job is moved
     * there), the stage's invocations per primitive and, when the
     * compiler fixed them, the indices of one invocation (else 0). */
    uint32_t geometry_first_job;
    uint32_t geometry_stage_invocations;
    uint32_t geometry_indices_per_invocation;
    /* An indirect draw read on the GPU whose instances nothing bounds, or
     * whose bound's outputs are too large to size here: the patch job
     * places the geometry jobs' memory for the command in the batch's
     * varying heap (its region's GPU address here; 0: the buffers built
     * serve), the buffers built then serve none; after tessellation (read
     * on the GPU or a direct call without capture) the primitive job
     * places it for the primitives the domain made. The most vertices and
     * indices one invocation writes. */
    uint64_t geometry_heap;
    uint32_t geometry_vertices_most;
    uint32_t geometry_indices_most;
    /* From the heap, counted: the words of counts (and of starts) an
     * invocation (a vertex word and an index word a list), and the job
     * zeroing the counters of a stage that writes gl_Layer (whose count
     * variant adds to them; its descriptor, 0: none), which the patch job
     * (after tessellation the primitive job) sizes for the command. */
    uint32_t geometry_count_words;
    uint64_t geometry_fill_job;
    /* From the heap, past one block of invocations: the two runs of the
     * block starts job, dispatched for the most invocations, whose work
     * groups the patch job sets for the command (0: none). */
    uint64_t geometry_block_jobs[2];
    /* From the heap: the most invocations the command may make (which the
     * starts jobs are laid out for), and, for arrays whose vertices
     * nothing bounds, whether the jobs are built for one primitive while
     * the patch job places the command's own primitive list in the heap
     * and the primitive job lays the geometry jobs' work groups out
     * again for them. */
    uint32_t geometry_most;
    uint8_t geometry_own_primitives;
    /* During a GL_PRIMITIVES_GENERATED query (count_primitives): its
     * counter, and the output primitives that each input primitive adds
     * to it when the compiler fixed the counts (else 0). */
    uint64_t query_counter;
    uint32_t geometry_generated_per_primitive;
    /* The draw framebuffer's layers (gles_get_draw_layers; set by the
     * draw) and, for a geometry stage that writes gl_Layer into a layered
     * framebuffer, the layers drawn: one tiler job each (else 0). */
    uint32_t draw_layers;
    uint32_t geometry_layers;
    /* Capture of a layered draw (xfb and geometry_layers set): the
     * capture's vertex_data record, set by the draw before the geometry
     * jobs are built, and the list records made for it (one per list:
     * the layers and the one out of range). */
    uint64_t xfb_vertex_data;
    uint64_t xfb_lists;
    uint32_t xfb_list_count;
    /* Captured tessellation whose domain lists come from the heap: the
     * capture's index input record (16 bytes, GPU address; 0: none),
     * which the final job points at the list the counting jobs placed. */
    uint64_t xfb_index_entry;
    /* Fixed counts of a shader that writes gl_Layer: the layers the
     * compiler gave index counts (more than 1, else 0) and its stream
     * table (GPU address; {vertices, layers, indices, primitives} and
     * then the indices of each layer). Each layer's indices of every
     * invocation follow those of the layers before it. */
    uint32_t geometry_fixed_layers;
    uint64_t geometry_stream_table;
    /* A tessellated draw: what the job builder is handed, the
     * evaluation stage's domain (0 isolines, 1 triangles, 2 quads),
     * spacing (0 equal, 2 fractional odd, 3 fractional even) and output
     * (0 points, 1 lines, 2 counter-clockwise triangles, 3 clockwise),
     * and the most points and indices one patch makes. */
    cstate_tess_draw tess_draw;
    uint32_t tess_domain;
    uint32_t tess_partitioning;
    uint32_t tess_output;
    uint32_t tess_patch_points;
    uint32_t tess_patch_indices;
};

/* Slots of an index job's own index data, beside the rows above: the
 * indices it reads and the 32-bit indices it writes. */
enum : uint32_t {
    GLES_EMU_SLOT_INDEX_INPUT = 1,
    GLES_EMU_SLOT_INDEX_OUTPUT = 16,
};

/* Zeroes the record and sets every buffer-table index to none. */
void gles_stage_emulation_init(gles_stage_emulation *e);

/* The restart value of an index-type code: all ones of the index width
 * with fixed-index restart, else 0. */
uint32_t gles_emu_restart_value(uint32_t index_type);

/* The jobs of a draw whose command the draw path synthesizes: the kind-0
 * job rewrites the command and its indices into twice as many 32-bit
 * indices of the list primitive the tiler draws (lines or triangles),
 * which the draw then reads (the record's index type becomes 3 with
 * restart). Indirect commands are read on the CPU before
 * any job is built, since the draw's vertex memory is sized from them.
 * 1, or 0 after recording the error. */
int gles_emu_vertex_stage(gles_stage_emulation *e);
/* The kind-0 job; `command_size` 16 or 20. */
int glesp_emu_index_rewrite_job(gles_stage_emulation *e, uint32_t command_size);

/* The geometry stage of a draw whose program has one: the primitive job
 * writes every input primitive's vertex numbers, the driver words get the
 * geometry job's work groups {primitives, instances}, its vertex base and
 * per-instance stride in the vertex job's output, the index list it
 * writes and the layer count, and e->geometry_draw what the job builder
 * needs. When only the shader's run tells its output counts, the buffers
 * hold the most its declared vertices allow, the driver words also name
 * the counters and starts. After the draw's jobs are built,
 * gles_emu_geometry_draw_jobs adds the primitive job and the starts job.
 * With e->xfb the index list is first filled with restart indices (the
 * capture walks all of it) and, for a layered draw, the capture's list
 * records are made (the starts job fills them). Fixed output counts in
 * several layers give each layer's tiler job its own run of the indices.
 * 1, or 0 after recording the error. */
int gles_emu_geometry_stage(gles_stage_emulation *e);
/* The output counts the compiler fixed for every invocation of a
 * program's geometry stage: {vertices, layers, indices, primitives
 * generated}; null when only the shader's run tells them. */
const uint32_t *gles_emu_geometry_static_counts(const link_program *program);
/* The jobs of a geometry draw that read the descriptors of the jobs the
 * builder made (e->geometry_draw names them): the primitive job, moved in
 * front of the draw's jobs, which with restarted indices also sets the
 * geometry jobs' work groups (and, for fixed counts, the tiler job's index
 * count) to the primitives it writes, making them null jobs for none; and
 * for a counted draw the starts job between the count job and the output
 * job, which gives the output job its starts and the tiler job its index
 * count, or makes both null jobs when nothing was emitted or more than the
 * buffers hold. 1, or 0 after recording the error. */
int gles_emu_geometry_draw_jobs(gles_stage_emulation *e);
/* After tessellation, a captured geometry stage whose one list the
 * primitive job places in the heap: a job ahead of the capture job (the
 * list's last), which waits for it, writing the list's offset into the
 * capture's index input offset word (`offset_word`, GPU address) once job
 * `after` ran. 1, or 0 after recording the error. */
int gles_emu_geometry_capture_list_job(gles_stage_emulation *e, uint64_t offset_word, uint32_t after);

/* The tessellation stages of a draw whose program has them (mode
 * GL_PATCHES, e->count vertices of GL_PATCH_VERTICES each): e->tess_draw
 * gets the patches' vertex numbers, the domain-point and index buffers
 * sized for the most the largest levels make, and the driver words the
 * control job's patch numbering (patches per instance, the index bias
 * `index_bias`, the vertex job's slots per instance). A draw of no whole
 * patch leaves e->tess_draw.patches 0 (nothing is drawn). 1, or 0 after
 * recording the error. */
int gles_emu_tessellation_stage(gles_stage_emulation *e, int32_t index_bias);
/* The jobs of a tessellated draw that read what the builder made
 * (e->tess_draw names the jobs): each patch's points and indices counted
 * from its levels, the counting jobs, the points and indices written,
 * and the job that gives the evaluation and tiler jobs the totals; all
 * of them moved between the control job and the evaluation job. 1, or 0
 * after recording the error. */
int gles_emu_tessellation_draw_jobs(gles_stage_emulation *e);
/* What a job placing a stage's outputs in the batch's varying heap places
 * of each entry of its varying buffer table (4 bits an entry, as the
 * internal programs read them). */
enum : uint32_t {
    GLES_EMU_HEAP_NONE = 0,
    GLES_EMU_HEAP_PER_SLOT = 1,
    GLES_EMU_HEAP_POSITIONS = 2,
    GLES_EMU_HEAP_POINT_SIZES = 3,
    GLES_EMU_HEAP_PER_INSTANCE = 4,
    /* After tessellation with a geometry stage: the entry names one of
     * the domain's lists (the input primitives, the points' patches). */
    GLES_EMU_HEAP_DOMAIN_INDICES = 5,
    GLES_EMU_HEAP_PATCH_IDS = 6,
};
/* Those kinds of the `count` varying buffers at `table` (GPU address)
 * that `stage` lays out (up to GLES_EMU_HEAP_BUFFERS): the ones the build
 * gave memory (a size), by what their elements count; point sizes as such
 * when `tiler` reads them. */
gles_emu_heap_kind_words gles_emu_heap_kinds(uint64_t table, const link_stage_record *stage, uint32_t count,
                                             const gpu_tiler_job *tiler);
/* The "...KindsMore" uvec4 `name` of `kinds`: entries 8 to 39. */
struct gles_emu_vector;
gles_emu_vector gles_emu_heap_kinds_more(const char *name, const gles_emu_heap_kind_words &kinds);
/* The most domain points and indices a patch of `domain` with `output`
 * primitives makes at any levels. */
void gles_emu_tess_patch_bounds(uint32_t domain, uint32_t output, uint32_t *points, uint32_t *indices);

/* Fills `words` 32-bit words at `address` (the draw's frame memory) with
 * `value` + `step` x i: on the CPU up to GLES_EMU_CPU_FILL_WORDS words,
 * where writing them costs less than building a job, else by a kind-27
 * job added to the list here, ahead of the jobs built after it. 1, or 0
 * after recording the error. */
constexpr uint32_t GLES_EMU_CPU_FILL_WORDS = 2048;
int glesp_emu_fill(gles_stage_emulation *e, uint64_t address, uint64_t words, uint32_t value, uint32_t step);
/* The kind-27 job alone, whatever the size. */
int glesp_emu_fill_job(gles_stage_emulation *e, uint64_t address, uint64_t words, uint32_t value, uint32_t step);

/* The zeroed once-per-draw block of slot 30 and the patch records, made
 * on first use: their GPU address, or 0 after recording the error. The
 * block's first 16 bytes are the draw record the jobs share; word 4 the
 * word offset in the heap's region of a command's own primitive list. */
constexpr uint32_t GLES_EMU_SCRATCH_BYTES = 32;
uint64_t glesp_emu_scratch_constants(gles_stage_emulation *e);
uint64_t glesp_emu_patch_records(gles_stage_emulation *e);
/* The counting jobs' counts record (32 bytes, slot 17), made zeroed on
 * first use: its GPU address, or 0 after recording the error. */
uint64_t glesp_emu_tess_counts(gles_stage_emulation *e);

/* The counting jobs of a tessellated draw: every patch record gets the
 * first vertex and index of its patch, slot 30 the draw's totals. A draw
 * of at most 64 patches and instances runs the third job alone (an
 * indirect draw read on the GPU: of the patches it was built for). With
 * `heap` (the batch's varying heap header, GPU address) the third job
 * also places the domain's points, their patches and indices there for the
 * totals, and the evaluation stage's outputs the record names
 * (`tess_output_count` entries). 1, or 0 after recording the error. */
int glesp_emu_tess_scan_jobs(gles_stage_emulation *e, uint64_t heap = 0);

/* The starts job of a geometry stage whose output counts are counted
 * (kind 23): `counters` holds what the count variant counted for each of
 * `invocations` invocations, word I its vertices and word F x (L + 1) + I
 * its indices of layer L (F = invocations, `layers` layers); `starts` (as
 * many words) gets where each invocation writes them, slot 30's block
 * words 0 and 1 the draw's vertex and index totals. With `jobs`, the
 * job also sets the tiler job's index count to the total, or makes the
 * output and tiler jobs null jobs when the totals are 0 or exceed the
 * capacities. Past GLES_EMU_GEOMETRY_BLOCK_WORDS invocations three jobs
 * do it (kind 28 sums each block of invocations, kind 23 gives the blocks
 * their starts, kind 28 the invocations theirs), in that order at the end
 * of the list. 1, or 0 after recording the error. */
struct gles_emu_geometry_jobs {
    uint64_t output_job; /* GPU addresses of the job descriptors */
    uint64_t tiler_job;
    uint64_t count_job;  /* 0: none */
    /* The draw's driver words (0: the starts job takes F as given). */
    uint64_t driver_words;
    uint32_t vertex_capacity;
    uint32_t index_capacity;
    uint32_t stage_invocations;      /* per primitive */
    uint32_t indices_per_invocation; /* fixed counts; 0 when counted */
    uint32_t tiler_layers; /* tiler jobs, one per layer, 256 bytes apart; 0: one for every list */
    /* One list under transform feedback whose memory the patch job places
     * in the heap: the primitive job (fixed counts) or the starts job
     * (counted) writes the indices written into the capture's vertex_data
     * record (capture_vertex_data). */
    uint32_t capture_count;
    /* A layered draw under transform feedback: the capture's list records
     * (one per list, 12 bytes each) and its vertex_data record, which the
     * starts job fills from the totals (0: no capture). */
    uint64_t capture_lists;
    uint64_t capture_vertex_data;
    /* Fixed counts in several layers (restarted input): the stream
     * table, from which the primitive job splits the tiler jobs and
     * fills the capture's list records; 0 otherwise. */
    uint64_t fixed_layer_table;
    uint32_t fixed_layers;
    uint32_t padding2;
};
constexpr uint32_t GLES_EMU_GEOMETRY_BLOCK_WORDS = 4096;
/* The most bits of the geometry jobs' work-group count y (the rows, an
 * indirect command's instances) when the patch job sets them. */
constexpr uint32_t GLES_EMU_GEOMETRY_ROW_BITS = 16;
/* 2^this: more geometry invocations than the batch's varying heap
 * (512 MiB) could take at 20 bytes each. */
constexpr uint32_t GLES_EMU_GEOMETRY_HEAP_BITS = 25;
int glesp_emu_geometry_starts_job(gles_stage_emulation *e, uint64_t counters, uint64_t starts, uint32_t invocations,
                                  uint32_t layers, const gles_emu_geometry_jobs *jobs);

/* The geometry stage's primitive job (kind 24): the input primitives of
 * the draw's primitive `input` (internal code), `layers` the draw
 * framebuffer's layer count. The job writes, for every primitive, the
 * vertex numbers its geometry invocation reads (the draw's vertices or
 * indices in gl_in order, N per primitive) to e->geometry_primitives and
 * {primitives, first vertex, count, N} to slot 30's block; after
 * tessellation that output is the domain's list, which the job only
 * counts. 1, or 0 after recording the error. */
int glesp_emu_primitive_job(gles_stage_emulation *e, uint32_t input, uint32_t layers,
                            const gles_emu_geometry_jobs *jobs = nullptr);
/* The primitive job's output, sized by gles_emu_geometry_primitive_bound
 * and made on first use: its GPU address, or 0 after recording the error. */
uint64_t glesp_emu_primitive_output(gles_stage_emulation *e, uint32_t input);
/* The most primitives `count` vertices of `input` make, and N. */
uint32_t gles_emu_geometry_primitive_bound(uint32_t input, uint32_t count, uint32_t *per_primitive);

/* One internal compute job: its program kind, work-group counts (0 is
 * taken as 1), its 32-bit uniforms and vectors by name (a name the program
 * does not keep is skipped) and its driver-constant slots, built into `memory`'s
 * frame. */
struct gles_emu_uniform {
    const char *name;
    uint32_t value;
};
/* A uniform of `count` 32-bit components (a vector, 1 to 4). */
struct gles_emu_vector {
    const char *name;
    uint32_t count;
    uint32_t values[4];
};
struct gles_emu_binding {
    uint32_t slot;
    uint64_t address; /* GPU address */
    uint32_t size;
};
struct gles_emu_job {
    uint32_t kind;
    link_program_instance *program; /* in place of the kind's program when set */
    /* The attribute record the job's attribute tables are built from
     * (installed for this job only); null: none. */
    cstate_vertex_input *attributes;
    /* The caller writes the job's attribute tables itself once it is
     * built (none are built from a record). */
    uint8_t caller_attributes;
    uint32_t counts[3];
    const gles_emu_uniform *uniforms;
    uint32_t uniform_count;
    const gles_emu_vector *vectors;
    uint32_t vector_count;
    const gles_emu_binding *slots;
    uint32_t slot_count;
    cframe_frame_memory *memory;
};

/* The common job procedure: the program of the job (or of its kind) bound into the
 * context's internal draw state and kept by `list`, its uniforms and
 * slots set, the job built into `list` (*index: its entry). 1, or 0 after
 * recording the error. */
int gles_emu_run_job(gles_context *ctx, const gles_emu_job &job, cstate_job_list *list, uint32_t *index);

/* Helpers the emulation files share: a block of the draw's frame memory
 * (0 after recording the error); one job of the draw's frame over
 * `groups` work groups; the jobs built last, from `from` on, moved in
 * front of job `at` (false when the list cannot be reordered). */
uint64_t glesp_emu_alloc(gles_stage_emulation *e, uint64_t bytes);
int glesp_emu_run(gles_stage_emulation *e, uint32_t kind, const gles_emu_uniform *uniforms, uint32_t uniform_count,
                  const gles_emu_binding *slots, uint32_t slot_count, uint32_t groups);
bool glesp_emu_move_jobs(cstate_job_list *list, uint32_t from, uint32_t at);
/* The draw's program of stage record `record` (a GLES_RECORD_*), and that
 * program's record of link slot `slot`; null when the draw has none. */
const link_program *glesp_emu_stage_program(const gles_stage_emulation *e, uint32_t record);
const link_stage_record *glesp_emu_stage_record(const gles_stage_emulation *e, uint32_t record, uint32_t slot);

/* The bits a work-group count field of v takes (0 for one). */
static inline uint32_t glesp_emu_bits(uint32_t v)
{
    return v <= 1 ? 0u : 32u - (uint32_t)__builtin_clz(v - 1);
}

#endif
