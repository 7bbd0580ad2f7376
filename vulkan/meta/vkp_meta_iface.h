/* What the meta operations and stage emulation provide to the Vulkan object
 * and recording layers: the device's meta state, internal programs and meta
 * jobs, barrier and timestamp jobs, query records, the meta operations of
 * the recorder, render-pass and pipeline preparation, the draw path, and the
 * format table with its queries. vulkan/vkp_boundary.h lists the names each
 * side used before and the rules both follow.
 *
 * The meta operations follow one protocol with the recorder: a *_requirements
 * (or *_request) function returns the vkp_job_request of a unit before
 * anything is written; a *_prepare function returns a status (0, or 1 / 2 on
 * exhausted memory) that ends the command when it is not 0; the recording
 * function writes only into the space a vkp_job_reserve granted, links its
 * jobs into the recorder's chains and cannot fail. A state's init binds its
 * programs and accumulates its stored request; it has no status. Every
 * meta function that needs "the device" takes the device's meta state. */
#ifndef ZUNO_VKP_META_IFACE_H
#define ZUNO_VKP_META_IFACE_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include "memory/zuno_cmem.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/vkp_boundary.h"

/* ---- Internal shader library ------------------------------------------- */

/* Identifier 0-65 of a library program: the position of its name in the
 * byte-wise sorted list of the 66 names. */
typedef uint32_t vkp_internal_shader_id;
#define VKP_INTERNAL_SHADER_COUNT 66u

/* Stage numbers of the program loader (per-stage arrays use the same order). */
enum {
    VKP_STAGE_VERTEX = 0,
    VKP_STAGE_TESS_CONTROL = 1,
    VKP_STAGE_TESS_EVALUATION = 2,
    VKP_STAGE_GEOMETRY = 3,
    VKP_STAGE_FRAGMENT = 4,
    VKP_STAGE_COMPUTE = 5,
};

/* One constant library entry. */
struct vkp_internal_shader_entry {
    int32_t id;
    const cmpbe_chunk_QCF2 *tree;
    uint8_t stage;               /* VKP_STAGE_COMPUTE or VKP_STAGE_FRAGMENT */
    const char *name;
};

/* The library: one constant row per program, compute programs first and the
 * three fragment programs last; the trees are constant data shared by every
 * device. */
extern const vkp_internal_shader_entry vkp_internal_shader_library[VKP_INTERNAL_SHADER_COUNT];
/* Whether library program `id` has GPU code (compiled from its source)
 * rather than the placeholder that only a model of the simulated GPU can
 * run. The draw path asks it through the seam, which tests may replace. */
bool vkp_internal_program_has_code(uint32_t id);
extern bool (*vkp_internal_program_code_seam)(uint32_t id);

/* The interface revision that the placeholder code of every library program
 * names after its id (see platform/sim/zuno_sim.h). */
#define VKP_INTERNAL_SHADER_REVISION 1u

/* Until the built-in fragment programs of internal draws are compiled,
 * their code is a placeholder of the same kind: the 8 bytes
 * VKP_PLACEHOLDER_MAGIC, the id VKP_BUILTIN_PLACEHOLDER_ID(type) and the
 * revision, as 32-bit words. */
#define VKP_PLACEHOLDER_MAGIC "ZSIMPROG"
#define VKP_PLACEHOLDER_MAGIC_BYTES 8u
#define VKP_BUILTIN_PLACEHOLDER_ID(type) (0x100u + (type))
#define VKP_BUILTIN_COPY_TARGETS 7u     /* colour targets from images, single-sampled */
#define VKP_BUILTIN_COPY_TARGETS_PER_SAMPLE 8u /* each sample from its own */
#define VKP_BUILTIN_COPY_DEPTH 9u       /* the tile's depth from an image */
#define VKP_BUILTIN_COPY_STENCIL 15u    /* its stencil */
#define VKP_BUILTIN_COPY_DEPTH_STENCIL 17u /* both from one packed image */

/* ---- Built-in GLSL ES programs ------------------------------------------- */

/* Colour target i of a built-in program: the tile-buffer reader of the tile
 * resolve (0 16-bit channels, 1 32-bit channels, 2 packed 11/11/10 float),
 * the format class (1 signed, 2 unsigned integer, 0 other) and whether the
 * target takes part. */
struct vkp_meta_target_entry {
    uint8_t fetch_kind;
    uint8_t format_class;
    uint8_t enabled;
};
struct vkp_meta_target_desc {
    vkp_meta_target_entry entries[8];
};
static_assert(sizeof(vkp_meta_target_desc) == 24, "target description");

#define VKP_META_SHADER_TEXT_BYTES 2048u
/* A generated text: `length` counts every character formatted, also those
 * that did not fit; the text is usable only while it is below the array's
 * size. Start with length 0 and an empty string. */
struct vkp_meta_shader_text {
    uint64_t length;
    char text[VKP_META_SHADER_TEXT_BYTES];
};

/* Appends printf-style text within the array's free room; a refused
 * format makes the length the array's size. Returns the new length. */
uint64_t vkp_meta_glsl_append(vkp_meta_shader_text *text, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* The generators append the whole fragment shader of a program type; they
 * never fail (an over-long text shows only in the length). */
typedef void (*vkp_meta_glsl_generator)(uint32_t type, const vkp_meta_target_desc *targets,
                                        uint32_t sample_code, vkp_meta_shader_text *text);
void vkp_meta_glsl_clear(uint32_t type, const vkp_meta_target_desc *targets, uint32_t sample_code,
                         vkp_meta_shader_text *text);
void vkp_meta_glsl_blit(uint32_t type, const vkp_meta_target_desc *targets, uint32_t sample_code,
                        vkp_meta_shader_text *text);
void vkp_meta_glsl_copy_targets(uint32_t type, const vkp_meta_target_desc *targets,
                                uint32_t sample_code, vkp_meta_shader_text *text);
void vkp_meta_glsl_fixed(uint32_t type, const vkp_meta_target_desc *targets, uint32_t sample_code,
                         vkp_meta_shader_text *text);
void vkp_meta_glsl_copy(uint32_t type, const vkp_meta_target_desc *targets, uint32_t sample_code,
                        vkp_meta_shader_text *text);
void vkp_meta_glsl_tile_resolve(uint32_t type, const vkp_meta_target_desc *targets,
                                uint32_t sample_code, vkp_meta_shader_text *text);
/* The generator of program types 0-23 (10 and 12 have none), else null. */
vkp_meta_glsl_generator vkp_meta_glsl_generator_for(uint32_t type);

/* The 64-bit cache key of a program type, key parameter and (optional)
 * target description. */
uint64_t vkp_meta_program_key(uint32_t type, const vkp_meta_target_desc *targets, uint32_t param);
/* The device's compiled program of a type, compiled on first request and
 * cached under its key for the device's lifetime; null when it cannot be
 * built (over-long text, compile or link failure, no memory), reported
 * once per key and device and never cached, so a later request tries
 * again. Any thread. */
vkp_program_record *vkp_meta_program_get(vkp_meta_device_state *meta, uint32_t type, uint32_t param);
vkp_program_record *vkp_meta_program_get_for_targets(vkp_meta_device_state *meta, uint32_t type,
                                                     const vkp_meta_target_desc *targets,
                                                     uint32_t param);
/* The tile-buffer reader kind of a format (see vkp_meta_target_entry). */
uint32_t vkp_meta_tile_fetch_kind(vkp_format_id format);

/* Selectors: map an operation's terms onto a program type and key and get
 * the program (null as above). Formats are read where their mask bit is
 * set. */
vkp_program_record *vkp_meta_program_clear(vkp_meta_device_state *meta, const vkp_format_id *formats,
                                           uint32_t mask);
vkp_program_record *vkp_meta_program_blit(vkp_meta_device_state *meta, vkp_format_id destination,
                                          vkp_format_id source, uint32_t is_3d);
vkp_program_record *vkp_meta_program_copy_targets(vkp_meta_device_state *meta,
                                                  const vkp_format_id *formats,
                                                  uint32_t sample_code, uint32_t mask,
                                                  uint32_t single_sample);
vkp_program_record *vkp_meta_program_depth_copy(vkp_meta_device_state *meta, uint32_t sample_code,
                                                uint32_t single_sample);
vkp_program_record *vkp_meta_program_stencil_copy(vkp_meta_device_state *meta, uint32_t sample_code,
                                                  uint32_t single_sample);
vkp_program_record *vkp_meta_program_depth_stencil_copy(vkp_meta_device_state *meta,
                                                        vkp_format_id format, uint32_t sample_code,
                                                        uint32_t single_sample);
vkp_program_record *vkp_meta_program_copy(vkp_meta_device_state *meta, vkp_format_id format,
                                          uint32_t image_load);
vkp_program_record *vkp_meta_program_tile_resolve(vkp_meta_device_state *meta,
                                                  const vkp_format_id *formats, uint32_t mask,
                                                  uint32_t sample_code);

/* Builds the 66 library programs through the cache, in identifier order,
 * into slots[id] (key = id). Stops at the first failure and returns it. */
int vkp_register_internal_programs(vkp_program_record **slots, vkp_internal_program_cache *cache);

/* ---- Tessellation tables ------------------------------------------------ */

/* The connectivity tables every device builds once, on the first pipeline
 * with tessellation, under `mutex`: `connectivity` holds 9,480 records of
 * 256 bytes (a u32 "strip bytes minus 1", then triangle strips of vertex
 * numbers with 255 ending each strip), `lengths` the 9,480 byte counts
 * minus 1 and then the 9,480 triangle counts. `descriptors` exposes the
 * connectivity table to the tessellation passes: a buffer record, 18
 * attribute records and 4 extra attribute records (addresses below), with
 * `misalignment` = table address minus the address rounded down to 64.
 * `ready` is read and written only under the mutex. */
struct vkp_tess_tables {
    cmem_hmem_handle connectivity;
    cmem_hmem_handle lengths;
    cmem_hmem_handle descriptors;
    uint64_t buffer_record;
    uint64_t attribute_records;
    uint64_t extra_attribute_records;
    uint32_t misalignment;
    pthread_mutex_t mutex;
    uint8_t ready;
    uint8_t mutex_ready;
};

#define VKP_TESS_RECORD_BYTES 256u
#define VKP_TESS_HALF_RECORDS 4740u
#define VKP_TESS_RECORDS (2u * VKP_TESS_HALF_RECORDS)
#define VKP_TESS_CONNECTIVITY_BYTES (VKP_TESS_RECORDS * VKP_TESS_RECORD_BYTES)
#define VKP_TESS_LENGTH_BYTES (2u * VKP_TESS_RECORDS)
#define VKP_TESS_DESCRIPTOR_BYTES 272u
/* Bounds every written record keeps: strip bytes and triangles. */
#define VKP_TESS_MAX_STRIP_BYTES 250u
#define VKP_TESS_MAX_TRIANGLES 126u

/* Record numbers inside a half (add VKP_TESS_HALF_RECORDS for half 1, which
 * holds the lists as generated; half 0 swaps every triangle's second and
 * third vertex). Bands: level 1-63, pattern 0-2; mixed forms: a, i 1-32. */
#define VKP_TESS_BAND(p, j) (64u * (p) + (j))
#define VKP_TESS_BAND_CORNERS(p, j) (192u + 64u * (p) + (j))
#define VKP_TESS_BAND_RENUMBERED(p, j) (384u + 64u * (p) + (j))
#define VKP_TESS_MIXED_EVEN(a, i, m) (576u + 128u * ((a) - 1u) + 4u * ((i) - 1u) + 2u * (m))
#define VKP_TESS_MIXED_ODD(a, i, m) (VKP_TESS_MIXED_EVEN(a, i, m) + 1u)
#define VKP_TESS_POINTS(n) (4672u + (n))
#define VKP_TESS_QUAD 4738u
#define VKP_TESS_TRIANGLE 4739u

void vkp_tess_tables_init(vkp_tess_tables *tables);
void vkp_tess_tables_term(vkp_tess_tables *tables);
/* Fills the tables once; later calls return 0 at once. 0, or the heap's or
 * mapping's status (a non-zero status fails pipeline creation); after a
 * failure `ready` stays clear and the next call tries again. */
int vkp_tess_tables_prepare(vkp_tess_tables *tables, cmem_hmem_heap *gpu_heap,
                            cmem_hmem_heap *meta_heap);
/* Writes the whole content of both tables into CPU memory of
 * VKP_TESS_CONNECTIVITY_BYTES and VKP_TESS_LENGTH_BYTES (records without
 * triangles or points are left as they are). 0, or VKP_ERROR_FAILED when a
 * list would break a record's bounds (nothing is written past a record). */
int vkp_tess_tables_generate(uint8_t *connectivity, uint8_t *lengths);
/* Encodes `count` triangles as strips into `out` (at most `capacity`
 * bytes); returns the byte count, or 0 when the strips do not fit. */
uint32_t vkp_tess_strip_encode(const uint8_t (*triangles)[3], uint32_t count, uint8_t *out,
                               uint32_t capacity);

/* ---- Device meta state -------------------------------------------------- */

/* The device's meta options, 7 bytes: {u32 0, u16 0, u8 1} from the device.
 * Byte 0 is copied into every recorder, byte 5 goes into render-target
 * descriptors, byte 6 pushes nearly equal viewport depths apart. */
struct vkp_meta_options {
    uint8_t bytes[7];
};

/* One growable-memory (JIT) id: the last submission that used it. */
struct vkp_meta_jit_slot {
    cmar_event *previous;        /* one reference, or null */
    uint8_t in_use;
};

#define VKP_META_JIT_IDS 8u
#define VKP_META_STACK_CLASSES 8u
#define VKP_META_SAMPLE_PATTERNS 5u

#define VKP_META_FAILED_KEYS 32u

/* Per-device state of the meta operations and stage emulation: allocated and
 * zeroed by the device, set up by vkp_meta_device_state_init. The submission
 * semaphore comes first. */
struct vkp_meta_device_state {
    /* Count 1: serialises the chain submission of all queues of the device.
     * Queue submission waits on it (retrying on EINTR) for a whole
     * submission and posts it at the end, on every path. */
    sem_t submission;
    cctx_context *ctx;
    vkp_internal_program_cache *program_cache;  /* the device's */
    vkp_program_record *programs[VKP_INTERNAL_SHADER_COUNT];
    cmem_hmem_heap general_heap;    /* granularity 2^12, flags 0xF */
    cmem_hmem_heap descriptor_heap; /* flags 0x2007: GPU address == CPU address */
    cmem_hmem_heap queue_word_heap; /* flags 0x280F */
    cmem_tagged_heap event_heap;    /* VkEvent words */
    uint8_t general_heap_ready;
    uint8_t descriptor_heap_ready;
    uint8_t queue_word_heap_ready;
    uint8_t event_heap_ready;
    uint8_t semaphore_ready;
    uint8_t thread_storage_mutex_ready;
    uint8_t slot_table_ready;
    /* Guards the filling of `thread_storage`; a filled entry never changes
     * and is read without the lock. */
    pthread_mutex_t thread_storage_mutex;
    /* Shared per-thread stacks: entry k holds 16 x 2^k bytes per thread for
     * every thread of every core, allocated on first need. */
    cmem_hmem_handle thread_storage[VKP_META_STACK_CLASSES];
    uint8_t thread_storage_filled;   /* bit k: entry k published (atomic) */
    cmem_hmem_handle shared_memory;  /* workgroup memory of small dispatches */
    uint32_t shared_size_m;          /* encoded size of shared_memory */
    uint32_t shared_size_s;
    uint16_t core_range;             /* bit length of the GPU's core mask */
    vkp_meta_options options;
    cmem_hmem_handle sample_positions[VKP_META_SAMPLE_PATTERNS];
    cmem_hmem_handle default_samplers; /* 32 descriptors in four groups */
    vkp_tess_tables tess_tables;
    pthread_mutex_t slot_mutex;        /* guards the JIT ids below */
    vkp_meta_jit_slot jit_slots[VKP_META_JIT_IDS];
    uint8_t last_jit_id;
    uint8_t jit_rotation[2];           /* ids 1-4, ids 5-8 */
    /* Keys of built-in programs whose failure was reported, so that each is
     * reported once per device (0: a free slot; keys are never 0). */
    uint64_t failed_program_keys[VKP_META_FAILED_KEYS];
};

/* Sets the state up: 0, 2 for a failed mutex or semaphore, or the status of
 * the failing heap, allocation, mapping or program registration. On failure
 * the device still calls vkp_meta_device_state_term, which undoes exactly
 * what the ready flags record. */
int vkp_meta_device_state_init(vkp_meta_device_state *meta, vkp_internal_program_cache *cache,
                               cctx_context *ctx, const vkp_meta_options *options);
void vkp_meta_device_state_term(vkp_meta_device_state *meta);
int vkp_meta_sample_positions_init(vkp_meta_device_state *meta);
/* Takes a free JIT id of group 0 (ids 1-4) or group 1 (ids 5-8) in rotation
 * and hands over the previous user's event (the caller owns that reference;
 * null when none). Bounded: returns 0, with *previous null, when every id of
 * the group is held; queue submission then fails with status 2. */
uint32_t vkp_jit_id_acquire(vkp_meta_device_state *meta, cmar_event **previous, uint32_t group);
/* Frees the id and stores the event (the caller took its reference). An id
 * outside 1-8 or not held is ignored with a debug message, and the event's
 * reference is dropped. */
void vkp_jit_id_release(vkp_meta_device_state *meta, uint32_t id, cmar_event *event);
/* A new zeroed-by-caller 4-byte GPU word (CPU address == GPU address), or
 * null; a queue keeps its fault word there. */
uint32_t *vkp_meta_alloc_queue_word(vkp_meta_device_state *meta);
/* The command-marshalling hook that posts the semaphore of argument slot 1
 * once a command's jobs have reached the kernel. */
void vkp_meta_post_semaphore(void *semaphore);
/* Makes the shared stack classes named by `mask` (bit k: entry k of
 * thread_storage) exist, allocating the missing ones under the
 * thread-storage mutex: 0, or the allocation's status. Called by the job
 * reservation; a filled entry never changes. */
int vkp_meta_stack_classes_prepare(vkp_meta_device_state *meta, uint8_t mask);
/* Rounds `size` up to (2m + 1) x 2^(s - 1); 0 on success, 1 when it cannot
 * be encoded (outputs untouched). */
int vkp_encode_shared_size(uint32_t size, uint32_t *rounded, uint32_t *m, uint32_t *s);
/* Writes the 32-byte default sampler descriptor of meta operations. */
void vkp_default_sampler_descriptor_init(uint8_t descriptor[32]);

/* ---- Meta compute jobs --------------------------------------------------- */

/* The internal program a meta operation or pass runs. */
struct vkp_meta_program_binding {
    const vkp_program_record *program;
    uint8_t needs_thread_storage;    /* each job gets a gpu_tsd and thread storage */
    uint8_t private_descriptor_copy; /* each job copies the 64-byte program descriptor */
    uint8_t padding[2];
};

/* Workgroup counts in x, y and z. */
struct vkp_workgroup_count {
    uint32_t x, y, z;
};

/* A compute job kept as the pattern of the jobs after it in one command:
 * its records from the first (`start`) to the end of the last, copied
 * whole for each further job, with the places that point into the
 * records themselves: plain addresses (`plain`) and table descriptors
 * (`shifted`), as offsets from `start`. Its preload values are written
 * again entry by entry: from the copy's own records where the entry reads
 * them (`own`), else from the pattern's values. A pattern held in host
 * memory (`source`) outlives its records: `start` then only says where
 * they were written. */
constexpr uint32_t VKP_META_TEMPLATE_RELOCATIONS = 40;
constexpr uint32_t VKP_META_TEMPLATE_PRELOADS = 16;
struct vkp_meta_template_preload {
    uint16_t to, from, size;
    uint8_t own;
};
struct vkp_meta_job_template {
    const uint8_t *start;           /* null: no pattern */
    const uint8_t *source;          /* the bytes copied: null for the records at `start` */
    const vkp_program_record *program;
    uint32_t bytes;
    uint32_t job;                   /* the job's offset */
    uint32_t plain_count, shifted_count, preload_count;
    uint16_t plain[VKP_META_TEMPLATE_RELOCATIONS];
    uint16_t shifted[VKP_META_TEMPLATE_RELOCATIONS];
    vkp_meta_template_preload preloads[VKP_META_TEMPLATE_PRELOADS];
    vkp_workgroup_count groups;     /* the dimension words were packed for */
    vkp_resource_tables tables;     /* the host tables the job was built with */
    /* Jobs of the command built in full: the pattern is the second, whose
     * records were placed after another job's as the copies are. */
    uint32_t built;
};

/* Job header bits the appenders set (byte 17). */
enum { VKP_JOB_FLAG_BARRIER = 0x1, VKP_JOB_FLAG_3 = 0x8 };

/* A compute job: 192 bytes reserved, header byte 16 = 9 (64-bit descriptor,
 * type 4), saved type word 4 in its prefix. */
enum {
    VKP_META_COMPUTE_JOB_BYTES = 192,
    VKP_META_JOB_TYPE_COMPUTE = 9,
    VKP_META_PREFIX_COMPUTE = 4,
};

/* The meta operations' "job batches" are the recorder's chains, one name
 * for one thing:
 * - a compute batch is a chain of kind VKP_CHAIN_GPU;
 * - the batch's flags word is the chain's stream mask: bit 3 the transfer
 *   class (copies and fills), bit 5 the extended class (query-pool resets);
 * - its "second flags word" is the chain's flags[1];
 * - a batch "has started" when its chain has a first job;
 * - its next-id counter is the chain's next job index, 1 in a fresh chain,
 *   so the first job appended gets index 2. */
enum { VKP_META_STREAM_TRANSFER = 0x8, VKP_META_STREAM_EXTENDED = 0x20 };
static inline bool vkp_meta_chain_started(const vkp_job_chain *chain)
{
    return chain->first_job != 0;
}
/* The recorder's current chain when it is a compute chain of the stream
 * class (taking an unstarted compute chain that no barrier has marked into
 * the class), else a new compute chain of the class from the builder's host
 * part, appended to the recorder and made current. */
vkp_job_chain *vkp_meta_chain_for_stream(vkp_job_builder *builder,
                                         vkp_command_recorder *recorder, uint32_t stream);

void vkp_meta_program_binding_init(vkp_meta_program_binding *binding,
                                   const vkp_program_record *program,
                                   uint8_t needs_thread_storage);
/* What one job of the binding needs (resources, uniform slots, thread
 * storage, the 192-byte job with its prefix and alignment). */
vkp_job_request vkp_meta_job_requirements(const vkp_meta_program_binding *binding,
                                          const vkp_meta_device_state *meta);
/* Adds the same to *request; returns the request's new GPU alignment (>= 64). */
uint32_t vkp_meta_job_add_requirements(const vkp_meta_program_binding *binding,
                                       vkp_job_request *request,
                                       const vkp_meta_device_state *meta);
/* Writes one compute job of the bound program from the builder's reserved
 * space and returns it unlinked. `label` names the job for the caller only;
 * `resources` may be null for a job that binds nothing. */
gpu_compute_job *vkp_meta_build_compute_job(const vkp_meta_program_binding *binding,
                                            const vkp_meta_device_state *meta,
                                            vkp_job_builder *builder,
                                            const vkp_workgroup_count *count,
                                            vkp_resource_tables *resources, const char *label);
/* The same job with its work-group fields left as placed (zero), for a
 * caller that packs them itself (vkp_job_pack_dims, or packed fields it
 * kept for the same counts). */
gpu_compute_job *vkp_meta_build_compute_job_unpacked(const vkp_meta_program_binding *binding,
                                                     const vkp_meta_device_state *meta,
                                                     vkp_job_builder *builder,
                                                     vkp_resource_tables *resources, const char *label);
/* Forgets the pattern: a new command starts. */
static inline void vkp_meta_job_template_reset(vkp_meta_job_template *pattern)
{
    pattern->start = nullptr;
    pattern->source = nullptr;
    pattern->built = 0;
}
/* Keeps the job just built from `start` to `end` (with `tables`, for
 * `count` work groups) as a pattern; false (and no pattern) when the job
 * cannot be copied: it takes a stack of its own, it holds more self
 * addresses than a pattern keeps, or a copy would not fit in `reserved`
 * bytes, one job's reservation. */
bool vkp_meta_job_template_keep(vkp_meta_job_template *pattern, const vkp_meta_program_binding *binding,
                                const uint8_t *start, const uint8_t *end, const gpu_compute_job *job,
                                const vkp_resource_tables *tables, const vkp_workgroup_count *count,
                                uint32_t reserved);
/* Copies a kept pattern's records into `copy` (`room` bytes of host
 * memory), from which later copies are made, so that the pattern serves
 * after its records are gone; false (and no pattern) when they do not fit. */
bool vkp_meta_job_template_hold(vkp_meta_job_template *pattern, uint8_t *copy, uint32_t room);
/* Copies the pattern's records into the builder's reserved space and moves
 * its self addresses; *delta is how far the copy lies from the pattern
 * (an address of the pattern's tables plus *delta names the copy's). The
 * caller rewrites what varies and then calls vkp_meta_job_template_finish. */
gpu_compute_job *vkp_meta_job_template_copy(const vkp_meta_job_template *pattern, vkp_job_builder *builder,
                                            uint64_t *delta);
/* Writes again the preload values (from the rewritten records) and packs
 * the dimensions when `count` is not the pattern's. */
void vkp_meta_job_template_rewrite(const vkp_meta_job_template *pattern, gpu_compute_job *job,
                                   const vkp_workgroup_count *count);
/* The same, and appends the job to the chain. */
void vkp_meta_job_template_finish(const vkp_meta_job_template *pattern, gpu_compute_job *job,
                                  const vkp_workgroup_count *count, vkp_job_chain *chain);
/* Builds a job, sets its barrier bit and bit 3, and appends it to the chain
 * (dependency 1 = the previous job's index when depends_on_previous). */
gpu_compute_job *vkp_meta_append_compute_job(const vkp_meta_program_binding *binding,
                                             vkp_job_chain *chain, uint8_t barrier,
                                             uint8_t flag3, uint8_t depends_on_previous,
                                             const vkp_meta_device_state *meta,
                                             vkp_job_builder *builder,
                                             const vkp_workgroup_count *count,
                                             vkp_resource_tables *resources, const char *label);
/* Builds a job and hands it to the draw scheduler's pre-job list. */
gpu_compute_job *vkp_meta_add_preload_job(const vkp_meta_program_binding *binding,
                                          vkp_draw_state *draw, uint8_t barrier, uint8_t flag3,
                                          const vkp_meta_device_state *meta,
                                          vkp_job_builder *builder,
                                          const vkp_workgroup_count *count,
                                          vkp_resource_tables *resources, const char *label);
/* Packs workgroup size and counts into job_dims, job_dims_split and
 * job_task_split. */
void vkp_job_pack_dims(gpu_compute_job *job, const uint32_t workgroup_size[3],
                       const vkp_workgroup_count *count, uint32_t split_flag);
/* The split search alone, on a job whose two dimension words are written. */
void vkp_job_choose_task_split(gpu_compute_job *job);
/* 1 when the six fields cannot share one 32-bit word. */
uint32_t vkp_job_dims_too_wide(const uint32_t workgroup_size[3], const vkp_workgroup_count *count);
/* The size class of a per-thread stack of s 16-byte units: 0 below 2, else
 * ceil(log2 s); classes up to 7 are the device's shared stacks. */
uint32_t vkp_meta_stack_class(uint32_t s);

/* ---- Barrier and timestamp jobs ----------------------------------------- */

/* Fills a pair of stored requests: [0] one write-value job without a chain
 * (GPU 136 at 64), [1] a barrier (host 256 at 8 for a new chain, GPU 136 at
 * 64 for the 56-byte job, its prefix and alignment). Barriers reserve [1]. */
void vkp_sync_job_requirements(vkp_job_request pair[2]);
/* Host 256 unless no_new_chain; GPU 136 x n. */
void vkp_barrier_jobs_require(vkp_job_request *request, uint8_t no_new_chain, uint32_t n);
/* Appends a barrier job that writes a 64-bit zero to *target's address
 * (nothing when that is 0) and merges the stage masks into the chain (the
 * given one, or one chosen from the recorder). */
void vkp_record_barrier(vkp_job_builder *builder, vkp_command_recorder *recorder,
                        uint32_t source_stages, uint32_t destination_stages,
                        const uint64_t *target, vkp_job_chain *chain);
/* Appends a 56-byte write-value job with the barrier bit to the chain:
 * write type 3 writes a 64-bit zero at `target`, 2 the GPU time stamp. */
void vkp_write_value_job_append(vkp_job_builder *builder, vkp_job_chain *chain, uint64_t target,
                                uint32_t write_type);
/* Fills the pair of stored timestamp requests: [0] host 280 at 8 (a new
 * chain and one query link), [1] GPU 136 at 64 per view. */
void vkp_meta_timestamp_request_init(vkp_job_request pair[2]);
/* [0] + view_count x [1]. */
vkp_job_request vkp_meta_timestamp_request(const vkp_job_request pair[2], uint32_t view_count);
/* One timestamp job per view into consecutive queries from `first`. */
void vkp_record_timestamp(vkp_job_builder *builder, vkp_draw_state *draw,
                          vkp_command_recorder *recorder, uint32_t stages, vkp_query *first,
                          uint32_t view_count);

/* ---- Query records ------------------------------------------------------- */

/* Query types of the records. */
enum {
    VKP_QUERY_OCCLUSION = 0,
    VKP_QUERY_PIPELINE_STATISTICS = 1,
    VKP_QUERY_TIMESTAMP = 2,
    VKP_QUERY_OTHER = 5,
};

/* One query of a pool: its result slot, per-core counters for occlusion,
 * and the completion event of the last submission that wrote it. */
struct vkp_query {
    pthread_mutex_t mutex;
    uint64_t result;             /* GPU address of the result slot; 0: no mutex */
    cmem_hmem_handle counters;   /* occlusion: core range x 8 bytes */
    uint32_t counters_size;
    uint8_t type;
    cmar_event *pending;         /* one reference, or null */
};

/* 0; 2 when the mutex fails; 1 when the counter block cannot be allocated. */
int vkp_query_init(vkp_query *query, uint64_t result, uint8_t type, uint16_t core_range,
                   vkp_tracking_allocator *pool);
void vkp_query_term(vkp_query *query);
void vkp_query_reset_counters(vkp_query *query);
/* Swaps in the event (taking a reference first; null clears) and drops the
 * replaced one after unlocking. */
void vkp_query_set_pending(vkp_query *query, cmar_event *event);
/* The pending event with a reference for the caller, or null. */
cmar_event *vkp_query_get_pending(vkp_query *query);

/* ---- The recorder's draw state, view records and pilot pass ------------- */

/* A render-pass view's record of the draw state (defined with the subpass
 * begin below). */
struct vkp_view_record;
/* The draw scheduler's pilot pass: the fragment work that runs the batch's
 * draw records ahead of the draws. */
struct vkp_pilot_pass;

void vkp_draw_state_init(vkp_draw_state *draw, vkp_meta_device_state *meta);
void vkp_draw_state_reset(vkp_draw_state *draw);
/* Finishes the draw scheduler and stores its 13-bit job counter as the
 * recorder's last job index (at vkEndCommandBuffer). */
void vkp_draw_state_finish(vkp_draw_state *draw, vkp_command_recorder *recorder);
/* Keeps the program and its stage-map container as the bind point's and
 * marks dirty, per stage of the container, the classes of the bound sets
 * the stage reads; the packed words of the draw path are dropped. */
void vkp_draw_state_bind_pipeline(vkp_draw_state *draw, const vkp_stage_resource_maps *maps,
                                  const vkp_program_record *program, uint32_t bind_point);
void vkp_draw_state_set_index_buffer(vkp_draw_state *draw, uint64_t address, uint64_t size,
                                     uint64_t offset, uint32_t index_size);
/* Clears the record and takes its zeroed 192-byte tiler and 48-byte
 * thread-storage descriptors from the builder (64-aligned). */
void vkp_view_record_reset(vkp_job_builder *builder, vkp_view_record *view);
/* Binds the execute-secondary program's buffers and lets the primary's view
 * record continue after the secondary's work. */
void vkp_execute_secondary_bind(vkp_view_record *primary, vkp_view_record *secondary,
                                vkp_resource_tables *resources);

void vkp_pilot_pass_init(vkp_pilot_pass *pass, vkp_meta_device_state *meta, uint32_t batch_size);
void vkp_pilot_pass_requirements(const vkp_pilot_pass *pass, vkp_job_request *request);
/* Writes the pilot job of a batch; `words` receives the batch's two pilot
 * words. Returns the job. */
uint8_t *vkp_pilot_pass_record_job(vkp_pilot_pass *pass, vkp_job_builder *builder,
                                   vkp_draw_batch *batch, uint64_t words[2]);
/* Gives every pilot framebuffer written since the reset the pass's current
 * thread storage (a new stack of that size); nothing when none was written. */
void vkp_pilot_pass_patch_thread_storage(vkp_pilot_pass *pass, vkp_job_builder *builder);
/* At a batch start: when no framebuffer since the reset has a stack to
 * share and the pass's storage needs a private one, takes it now from the
 * batch's reservation, for a pilot job the batch writes later. */
void vkp_pilot_pass_hold_stack(vkp_pilot_pass *pass, vkp_job_builder *builder);
uint32_t vkp_pilot_register_limit(const vkp_pilot_pass *pass);
void vkp_pilot_raise_register_mode(vkp_pilot_pass *pass, uint32_t needed);
/* The code address of the pilot program's fragment stage (its second code
 * pointer when the first is null); 0 without the program. */
uint64_t vkp_pilot_program_code(const vkp_pilot_pass *pass);

/* ---- Meta operation states of the recorder ------------------------------ */

/* Each state is embedded in the recorder and set up by its init with the
 * device's meta state; `request` is what one recorded unit reserves. */
struct vkp_meta_fill_buffer_state {
    vkp_meta_device_state *meta;
    vkp_meta_program_binding binding;
    vkp_job_request request;
};
struct vkp_meta_copy_buffer_state {
    vkp_meta_device_state *meta;
    vkp_meta_program_binding binding;
    vkp_job_request request;
};
struct vkp_meta_copy_image_state {
    vkp_meta_device_state *meta;
    uint32_t variant;            /* 1 buffer-to-image, 0 the other copies */
    vkp_job_request request;     /* of the prepared request */
    /* The copy programs 3-16 ("copy_image", its block-size variants,
     * copy_image_uncompressed and its depth and stencil variants), each
     * with the request of one of its jobs. */
    vkp_meta_program_binding bindings[14];
    vkp_job_request requests[14];
    /* The current command's first texel-copy job, copied for the others;
     * `full_builds` builds every job in full (to compare the two). */
    vkp_meta_job_template pattern;
    uint8_t full_builds;
};
struct vkp_meta_copy_query_results_state {
    vkp_meta_device_state *meta;
    vkp_meta_program_binding binding;
    vkp_job_request request;
};
struct vkp_meta_resolve_state;           /* vkp_meta_draw_state.h */
struct vkp_meta_clear_attachments_state; /* vkp_meta_draw_state.h */
struct vkp_meta_blit_state;              /* vkp_meta_draw_state.h */
struct vkp_meta_occlusion_query_state {
    vkp_meta_device_state *meta;
    vkp_meta_program_binding binding;
    vkp_job_request per_call;
    vkp_job_request per_query;
};

/* Command descriptions the recorder fills (owned by their operations). */
struct vkp_image_copy_request;
struct vkp_blit_request;
struct vkp_clear_request;
struct vkp_meta_resolve_request;
/* What vkCmdCopyQueryPoolResults asks for (VK_QUERY_RESULT_WAIT_BIT travels
 * apart, as the wait byte). */
struct vkp_query_copy_request {
    uint32_t first;
    uint32_t count;
    uint64_t stride;
    uint64_t offset;             /* into the destination buffer */
    uint8_t results_32bit;       /* VK_QUERY_RESULT_64_BIT clear */
    uint8_t no_availability;     /* VK_QUERY_RESULT_WITH_AVAILABILITY_BIT clear */
    uint8_t partial;             /* VK_QUERY_RESULT_PARTIAL_BIT */
    uint8_t padding[5];
};

/* Fill: vkCmdFillBuffer (meta chain 1) and the query-pool reset (0). A fill
 * of no words records nothing. */
void vkp_meta_fill_buffer_init(vkp_meta_fill_buffer_state *op, vkp_meta_device_state *meta);
void vkp_meta_fill_buffer(vkp_meta_fill_buffer_state *op, vkp_job_builder *builder,
                          vkp_draw_state *draw, vkp_command_recorder *recorder, uint64_t address,
                          uint32_t word_count, uint32_t value, uint32_t meta_chain);
void vkp_meta_reset_query_pool(vkp_meta_fill_buffer_state *op, vkp_job_builder *builder,
                               vkp_draw_state *draw, vkp_command_recorder *recorder,
                               vkp_query *first, uint32_t count);

/* The element a copy between two addresses moves: the widest of 16, 8, 4,
 * 2 and 1 bytes that both addresses are aligned to, and its format word. */
struct vkp_meta_copy_element {
    uint32_t bytes;
    uint32_t format;
};
vkp_meta_copy_element vkp_meta_copy_element_for(uint64_t source, uint64_t destination);
/* Words per element of a fill of `word_count` words: 4, else 1 when odd,
 * else 2. */
uint32_t vkp_meta_fill_element_words(uint32_t word_count);

void vkp_meta_copy_buffer_init(vkp_meta_copy_buffer_state *op, vkp_meta_device_state *meta);
/* One "copy_buffer" job; returns it. */
gpu_compute_job *vkp_meta_copy_buffer(vkp_meta_copy_buffer_state *op, vkp_job_builder *builder,
                                      vkp_draw_state *draw, vkp_command_recorder *recorder,
                                      uint64_t source, uint64_t destination, uint64_t size);

void vkp_meta_copy_image_init(vkp_meta_copy_image_state *op, vkp_meta_device_state *meta,
                              uint32_t variant);
int vkp_meta_copy_image_prepare(vkp_meta_copy_image_state *op, vkp_image_copy_request *request,
                                vkp_command_recorder *recorder);
vkp_job_request vkp_meta_copy_image_requirements(vkp_meta_copy_image_state *op,
                                                 vkp_command_recorder *recorder);
void vkp_meta_copy_image(vkp_meta_copy_image_state *op, vkp_job_builder *builder,
                         vkp_command_recorder *recorder, const vkp_image_copy_request *request);

void vkp_meta_copy_query_results_init(vkp_meta_copy_query_results_state *op,
                                      vkp_meta_device_state *meta);
void vkp_meta_copy_query_results(vkp_meta_copy_query_results_state *op,
                                 vkp_job_builder *builder, vkp_draw_state *draw,
                                 vkp_command_recorder *recorder, uint8_t pool_type,
                                 uint64_t results, uint64_t destination,
                                 const vkp_query_copy_request *request, uint8_t wait);

/* The resolve, blit and clear-attachments operations: vkp_meta_draw_state.h. */

void vkp_meta_occlusion_query_init(vkp_meta_occlusion_query_state *op,
                                   vkp_meta_device_state *meta);
/* per_call + count x per_query. */
vkp_job_request vkp_meta_occlusion_query_requirements(const vkp_meta_occlusion_query_state *op,
                                                      uint32_t count);
void vkp_meta_process_occlusion_queries(vkp_meta_occlusion_query_state *op,
                                        vkp_job_builder *builder, vkp_draw_state *draw,
                                        vkp_command_recorder *recorder, vkp_query *queries,
                                        uint32_t count);

/* ---- Dispatch ----------------------------------------------------------- */

struct vkp_dispatch_params;

/* What a compute pipeline settles once for all its dispatches: the program
 * and the layout map its resources come through, the job binding, the
 * worst-case memory of one dispatch beside its descriptor tables, and the
 * workgroup-storage sizing. Written at pipeline creation, then only read. */
struct vkp_dispatch_template {
    vkp_meta_device_state *meta;
    const vkp_program_record *program;
    const vkp_stage_resource_map *map;  /* null: the layout maps nothing */
    vkp_meta_program_binding binding;   /* the program, with thread storage */
    vkp_job_request request;            /* per dispatch */
    /* The patch job of indirect dispatches: none without the device's
     * internal program. */
    vkp_meta_program_binding indirect;
    vkp_job_request indirect_request;
    uint32_t wls_size;                  /* bytes per workgroup after rounding; 0: none */
    uint8_t wls_base_code;              /* 2 bits */
    uint8_t wls_scale_code;             /* 5 bits */
    uint8_t wls_small;                  /* 1-64 bytes: the device's shared buffer */
    uint8_t padding;
};

/* Workgroup storage of one dispatch: bytes and log2 of the instance count;
 * both 0 without workgroup storage or with the small shared buffer. */
struct vkp_workgroup_storage {
    uint32_t bytes;
    uint32_t log2_instances;
};

/* 0, or VKP_ERROR_FAILED for shared memory too large to encode. */
int vkp_dispatch_template_init(vkp_dispatch_template *dispatch, const vkp_program_record *program,
                               vkp_meta_device_state *meta, const vkp_stage_resource_map *map);
vkp_workgroup_storage vkp_dispatch_workgroup_storage(const vkp_dispatch_template *dispatch,
                                                     const vkp_dispatch_params *params);
vkp_job_request vkp_dispatch_requirements(const vkp_dispatch_template *dispatch,
                                          vkp_command_recorder *recorder,
                                          const vkp_dispatch_params *params,
                                          vkp_workgroup_storage storage);
void vkp_dispatch_record(const vkp_dispatch_template *dispatch, vkp_job_builder *builder,
                         vkp_command_recorder *recorder, const vkp_dispatch_params *params,
                         vkp_workgroup_storage storage);

/* ---- Internal framebuffer descriptors ---------------------------------- */

/* The clear values of a render pass as the framebuffer writer keeps them:
 * eight colour entries, each the four 32-bit lanes of a VkClearColorValue as
 * the application gave them, then depth and stencil. */
struct vkp_clear_values {
    uint32_t color[8][4];
    float depth;
    uint32_t stencil;
};
static_assert(sizeof(vkp_clear_values) == 136, "clear values");

/* One attachment as an internal framebuffer describes it (12 bytes). */
struct vkp_meta_attachment_desc {
    vkp_format_id format;        /* 0: none */
    uint8_t present;             /* colour only */
    uint8_t store;               /* 0: written back (depth aspect for depth/stencil) */
    uint8_t stencil_store;
    uint8_t load;                /* 2 load, 1 clear, 0 don't care, 3 other */
    uint8_t stencil_load;
    uint8_t resolve;             /* written as a resolve of multisampled data */
    uint8_t resolve_target;      /* resolve surface index; 255: its own surface */
    uint8_t tile_alias;          /* target whose tile storage it shares; 255: own */
};
static_assert(sizeof(vkp_meta_attachment_desc) == 12, "attachment description");

enum { VKP_META_NO_TARGET = 255 };

/* Tiler variants of an internal framebuffer. */
enum {
    VKP_FB_VARIANT_SLOTS = 0,    /* frame-shader slots only */
    VKP_FB_VARIANT_HEAP = 1,     /* plus tiler and heap descriptors and a heap */
    VKP_FB_VARIANT_JIT = 2,      /* the heap is a growable region made at submission */
    VKP_FB_VARIANT_NONE = 4,
};

/* GPU sizes of the framebuffer records. */
enum {
    VKP_FBD_HEADER_BYTES = 128,
    VKP_FBD_EXTENSION_BYTES = 64,
    VKP_FBD_TARGET_BYTES = 64,
    VKP_FBD_BLOCK_BYTES = 704,   /* header, extension and eight targets */
    VKP_FB_SLOT_BYTES = 384,     /* three 128-byte frame-shader call descriptors */
    VKP_FB_HEAP_BYTES = 0x2A000,
    VKP_JIT_REQUEST_BYTES = 40,  /* a jit_memory_region and the chunk word */
};

/* Built once per configuration; written any number of times. */
struct vkp_meta_framebuffer_state {
    uint8_t variant;             /* set by the owner before the first write */
    uint8_t no_resolve;
    uint8_t keep_zs;
    uint8_t crc;
    uint8_t stencil_discard;
    uint8_t padding[3];
    uint8_t header[VKP_FBD_HEADER_BYTES];
    uint8_t extension[VKP_FBD_EXTENSION_BYTES];
    uint8_t targets[8][VKP_FBD_TARGET_BYTES];
    uint8_t thread_storage[48];
    uint64_t target_count;
    vkp_format_id target_format[8];
    uint8_t target_resolve[8];
    uint8_t target_alias[8];
};

/* One layer of a surface as a framebuffer write reads it. */
struct vkp_meta_surface_layer {
    uint64_t address;            /* compressed layout: the header address */
    uint32_t row_stride;
    uint32_t layer_stride;
    uint64_t second_address;     /* compressed layout: the body */
    uint32_t payload_size;
    uint32_t padding;
};

/* A CRC buffer entry of one layer; address 0: none. */
struct vkp_meta_crc_entry {
    uint64_t address;
    uint32_t row_stride;
    uint32_t padding;
};

enum { VKP_META_CRC_LAYERS = 6 };

struct vkp_meta_surface_desc {
    const vkp_meta_surface_layer *layers;   /* indexed by layer; null: no surface */
    vkp_meta_crc_entry crc[VKP_META_CRC_LAYERS];
    uint32_t width, height;      /* of the surface's base level */
    uint8_t layout_kind;         /* 1, 2 (compressed) or another value */
    uint8_t layout_flags;        /* bits 1 and 4 for the compressed layout */
    uint8_t padding[6];
};

/* The concrete surfaces and values of one write. */
struct vkp_meta_framebuffer_desc {
    uint32_t width, height;
    uint32_t bounds[4];          /* min x, min y, max x, max y, in pixels */
    vkp_meta_surface_desc colors[8];
    vkp_meta_surface_desc resolves[8];
    vkp_meta_surface_desc depth;
    vkp_meta_surface_desc stencil;
    vkp_clear_values clear;      /* colour lanes as given, depth, stencil */
    /* The targets' clear colours packed for their formats, when
     * vkp_meta_framebuffer_pack_clears filled them: every view of a begin
     * writes the same words. */
    uint32_t packed_clear[8][4];
    uint8_t clears_packed;
    uint8_t padding[7];
};

/* What a write leaves for the caller and the tiler variant. */
struct vkp_meta_framebuffer_out {
    uint8_t *jit_request;        /* variant 2 */
    uint64_t fbd;
    uint64_t thread_storage;
    uint64_t tagged_fbd;         /* for the fragment job */
    uint64_t tiler_descriptor;
    uint64_t heap_descriptor;
    uint64_t slots;              /* frame-shader call descriptors */
    uint32_t bounds[4];
    const vkp_meta_crc_entry *crc_entry;
};

/* Fills the state from the descriptions: trailing absent colour targets are
 * dropped; the tile size and colour allocation come from the tile budget
 * (left 0 when nothing fits); the CRC request survives only 256-pixel
 * tiles. */
void vkp_meta_framebuffer_build(vkp_meta_framebuffer_state *state,
                                const vkp_meta_device_state *meta, uint32_t count,
                                const vkp_meta_attachment_desc *colors,
                                const vkp_meta_attachment_desc *depth_stencil,
                                uint32_t samples, uint8_t crc_request);
/* Writes the records of one layer at the builder's GPU cursor (reserved
 * beforehand with vkp_meta_framebuffer_reserve) and fills *out. A CRC write
 * needs a state whose CRC flag is set and a layer of at most 5 whose entry
 * of the target's surface has an address. */
void vkp_meta_framebuffer_write(const vkp_meta_framebuffer_state *state,
                                const vkp_meta_device_state *meta,
                                const vkp_meta_framebuffer_desc *desc, vkp_job_builder *builder,
                                vkp_meta_framebuffer_out *out, uint32_t layer,
                                uint8_t crc_write, uint32_t crc_target);
/* The same write of layer 0 with no description: no surface, every clear
 * 0 and no CRC, for the size and bounds given. A state with colour targets
 * takes an empty description, so the bytes are those of the write above
 * with a zeroed description. */
void vkp_meta_framebuffer_write_bare(const vkp_meta_framebuffer_state *state,
                                     const vkp_meta_device_state *meta, uint32_t width,
                                     uint32_t height, const uint32_t bounds[4],
                                     vkp_job_builder *builder, vkp_meta_framebuffer_out *out);
/* Packs each target's clear colour (an aliasing target takes the one of the
 * target it aliases) once, for all the writes of a description. */
void vkp_meta_framebuffer_pack_clears(const vkp_meta_framebuffer_state *state,
                                      vkp_meta_framebuffer_desc *desc);
/* Adds the worst case of one write of the variant. */
void vkp_meta_framebuffer_reserve(const vkp_meta_device_state *meta, uint32_t variant,
                                  vkp_job_request *request);
/* The variant's own share of that. */
void vkp_meta_framebuffer_variant_requirements(const vkp_meta_device_state *meta,
                                               uint32_t variant, vkp_job_request *request);
/* The surface render target i is written to: its colour surface, or the
 * resolve surface its resolve target names. */
const vkp_meta_surface_desc *vkp_meta_framebuffer_surface(const vkp_meta_framebuffer_state *state,
                                                          const vkp_meta_framebuffer_desc *desc,
                                                          uint32_t target);
/* Chooses the tile size and colour allocation for the targets' tile format
 * codes (byte 3 of each descriptor image); writes the tile-buffer offsets
 * into the images and, when `header` is given, the code and allocation into
 * it. 1 when a size fits, 0 when none does (nothing changed). */
uint32_t vkp_meta_tile_budget(uint8_t (*targets)[VKP_FBD_TARGET_BYTES], uint32_t count,
                              uint32_t samples, uint8_t *header);
/* Gives a written framebuffer descriptor (`fbd`, its host image) the sample
 * count `samples` of the pipelines that drew into it: the sample-position
 * table, the sample code and its pattern. The tile size only shrinks to the
 * one that count allows, never grows past what the tile budget chose for the
 * targets: a wider tile would overflow their tile-buffer allocation. */
void vkp_meta_framebuffer_set_samples(uint8_t *fbd, const vkp_meta_device_state *meta,
                                      uint32_t samples);

/* The tiler variants, the last step of a write. */
void vkp_meta_framebuffer_variant_slots(const vkp_meta_framebuffer_state *state,
                                        const vkp_meta_device_state *meta,
                                        vkp_job_builder *builder, vkp_meta_framebuffer_out *out);
void vkp_meta_framebuffer_variant_heap(const vkp_meta_framebuffer_state *state,
                                       const vkp_meta_device_state *meta,
                                       vkp_job_builder *builder, vkp_meta_framebuffer_out *out);
void vkp_meta_framebuffer_variant_jit(const vkp_meta_framebuffer_state *state,
                                      const vkp_meta_device_state *meta,
                                      vkp_job_builder *builder, vkp_meta_framebuffer_out *out);
void vkp_meta_framebuffer_variant_none(const vkp_meta_framebuffer_state *state,
                                       const vkp_meta_device_state *meta,
                                       vkp_job_builder *builder, vkp_meta_framebuffer_out *out);

/* ---- The draw scheduler's pilot pass ------------------------------------ */

/* A pilot framebuffer's thread-storage descriptor (GPU), in the host part
 * of the command memory: the storage is raised for every framebuffer of
 * the subpass when a later draw's pilots need more. */
struct vkp_pilot_pending {
    uint64_t thread_storage;
    vkp_pilot_pending *next;
};

struct vkp_pilot_pass {
    vkp_meta_device_state *meta;
    const vkp_program_record *program;      /* fragment_pilots, or none */
    const vkp_program_record *crc_program;  /* crc_flags_pilot, or none */
    vkp_meta_framebuffer_state framebuffer; /* variant 0, no attachments, 1 sample */
    vkp_meta_framebuffer_out out;           /* of the last pilot framebuffer */
    uint8_t fragment_job_template[64];
    uint32_t base_storage[2];               /* per-thread storage of the programs */
    uint32_t storage[2];
    uint32_t bounds[4];                     /* min x, min y, max x, max y */
    uint8_t *copied_state;                  /* the last batch's program descriptor copy */
    vkp_pilot_pending *pending;             /* framebuffers written since the reset */
    /* A private stack taken at a batch start for a pilot framebuffer the
     * batch may write later (0: none), and its size in 16-byte units. */
    uint64_t held_stack;
    uint32_t held_units;
    uint16_t slots;                         /* S: batch draws and pending entries */
};

/* Whether the device has the pilot program: without it no batch can run
 * fragment pilots. */
bool vkp_pilot_pass_ready(const vkp_pilot_pass *pass);
/* Writes one pilot framebuffer over `bounds` with the pass's thread
 * storage: the stack the framebuffers written since the reset share, else
 * the one held at the batch start, else a new one from the builder's heap
 * part. */
void vkp_pilot_pass_write_framebuffer(vkp_pilot_pass *pass, vkp_job_builder *builder,
                                      const uint32_t bounds[4], vkp_meta_framebuffer_out *out);

/* ---- Render passes ------------------------------------------------------ */

/* An internal draw state: eight render states and what packs them. */
struct vkp_meta_draw_state;

/* The attachment preload of a subpass: which attachments start from their
 * contents, and the colour formats the preload reads them as. */
struct vkp_meta_preload {
    vkp_meta_draw_state *draw_state;    /* null: nothing to release */
    /* The compiled colour-target copy and the sampler table of both
     * copies; null when no colour attachment is loaded. */
    const vkp_program_record *program;
    uint64_t samplers;
    uint8_t modes[2];
    uint8_t padding[6];
    uint32_t colour_mask;               /* bit i: colour attachment i is loaded */
    uint32_t depth_stencil;             /* bit 1: depth loaded, bit 2: stencil loaded */
    vkp_format_id formats[8];
    uint32_t samples;                   /* of the subpass: above 1 each sample loads its own */
    vkp_format_id depth_format;         /* of the depth/stencil attachment, 0 without one */
    /* The compiled depth/stencil copy and its draw state (no colour
     * target); null when neither aspect is loaded. */
    const vkp_program_record *zs_program;
    vkp_meta_draw_state *zs_draw_state; /* null: nothing to release */
};

/* The rectangle job of a meta pass: a 256-byte template whose position block
 * holds the corners of the bounds. */
struct vkp_meta_rect_job_state {
    vkp_meta_device_state *meta;
    uint8_t template_job[256];
};

/* The end-of-subpass work of a tile pass. Until that work exists nothing is
 * prepared and the record stays empty. */
struct vkp_subpass_end_state {
    vkp_meta_draw_state *draw_state;    /* null: nothing to release */
    const vkp_meta_device_state *meta;
    uint8_t color_count;
    uint8_t view_mask;
    uint8_t padding[6];
    vkp_job_request per_layer;          /* one layer's end work */
    uint8_t fragment_job_template[64];
    /* The modify_depth draw over the render area before each layer's
     * fragment job (a depth/stencil input neither aspect stores), or null. */
    const vkp_program_record *modify_depth;
    vkp_meta_rect_job_state modify_depth_job;
};

/* What one subpass begin records with (filled by the recorder). */
struct vkp_subpass_begin_desc {
    vkp_meta_framebuffer_desc framebuffer;
    uint32_t layers;             /* of the framebuffer */
    uint8_t flags;               /* bit 2: flipped */
    uint8_t padding[3];
    /* Per attachment index: the wait object a first use of that attachment
     * waits for in this begin, 0 for none. */
    const uint64_t *wait_slots;
    uint32_t wait_slot_count;
};

/* A render-pass view's record in the draw state: its framebuffer (the
 * write's out record), the tiler descriptor its work continues in, and its
 * vertex and fragment chains. Reset at every vkBeginCommandBuffer. */
struct vkp_view_record {
    vkp_meta_framebuffer_out fb;
    uint64_t current_tiler;
    vkp_job_chain *vertex;
    vkp_job_chain *fragment;
};

/* A CRC update of one view's framebuffer, for the end of the pass. */
struct vkp_crc_update {
    uint64_t fbd;
    const vkp_meta_crc_entry *entry;
    uint8_t whole;               /* the area covers the surface and the target is cleared */
    uint8_t single_target;
    uint8_t padding[6];
};

/* A CRC buffer whose contents the pass makes stale. */
struct vkp_crc_invalidate {
    uint64_t address;
    uint64_t second;
};

#define VKP_META_VIEWS 6u
#define VKP_META_CRC_INVALIDATES (8u * VKP_META_VIEWS)

/* The subpass begin's part of the recorder's draw state. */
struct vkp_pass_views {
    vkp_view_record views[VKP_META_VIEWS];
    uint32_t view_records;       /* views the current subpass uses */
    uint8_t fb_changed;
    uint8_t crc;
    uint8_t padding[2];
    uint64_t pass_jit_region;
    vkp_crc_update crc_updates[VKP_META_VIEWS];
    uint32_t crc_update_count;
    uint32_t crc_invalidate_count;
    vkp_crc_invalidate crc_invalidates[VKP_META_CRC_INVALIDATES];
};

/* Prepared once per tile pass at render-pass creation; only read while
 * recording, so several command buffers may record the pass at once. */
struct vkp_subpass_begin_state {
    uint32_t extra_targets;      /* resolves done in the tile */
    uint8_t crc;
    uint8_t crc_mask;            /* bit n: target n keeps a CRC buffer */
    uint8_t single_target;       /* one target and no depth/stencil */
    uint8_t view_mask;
    vkp_job_request per_view;
    uint32_t batch_ids[2];       /* vertex, fragment */
    /* Per side (0 vertex, 1 fragment): wait entries, wait objects, masks. */
    const uint32_t *waits[2];
    uint32_t wait_counts[2];
    const uint32_t *wait_objects[2];
    uint32_t wait_object_counts[2];
    uint32_t source_masks[2];
    uint32_t destination_masks[2];
    vkp_meta_framebuffer_state framebuffer;
    vkp_meta_program_binding begin_binding;
    vkp_meta_preload preload;
    uint32_t separate_resolve_mask;
    uint32_t samples;
};

int vkp_subpass_begin_prepare(vkp_subpass_begin_state *state, const vkp_render_target_desc *desc,
                              vkp_meta_device_state *meta, vkp_tracking_allocator *allocator);
vkp_job_request vkp_subpass_begin_requirements(const vkp_subpass_begin_state *state,
                                               const vkp_subpass_begin_desc *begin);
/* Resets the draw scheduler, stores the framebuffer in the draw state, opens
 * the subpass's chains; returns the pass's CRC flag. */
uint32_t vkp_subpass_begin(vkp_subpass_begin_state *state, const vkp_subpass_begin_desc *begin,
                           vkp_job_builder *builder, vkp_draw_state *draw,
                           vkp_command_recorder *recorder);
/* The render target whose CRC buffer the begin keeps up to date, or -1. */
int32_t vkp_subpass_crc_target(const vkp_subpass_begin_state *state,
                               const vkp_subpass_begin_desc *begin);
/* The views a begin records: those of the view mask, or the layers. */
uint32_t vkp_subpass_begin_views(const vkp_subpass_begin_state *state,
                                 const vkp_subpass_begin_desc *begin);
/* At the end of a subpass: the view's current tiler descriptor goes back to
 * the hierarchy levels a pass starts with. */
void vkp_view_tiler_reset_levels(vkp_view_record *view);
int vkp_subpass_end_prepare(vkp_subpass_end_state *state, const vkp_render_target_desc *desc,
                            vkp_meta_device_state *meta, uint8_t with_modify_depth);
vkp_job_request vkp_subpass_end_requirements(const vkp_subpass_end_state *state,
                                             vkp_draw_state *draw,
                                             vkp_command_recorder *recorder,
                                             uint32_t pending_count);
/* `area` is {x0, y0, x1, y1}. */
void vkp_subpass_end_record(vkp_subpass_end_state *state, const uint32_t area[4],
                            vkp_job_builder *builder, vkp_draw_state *draw,
                            vkp_command_recorder *recorder, uint32_t pending_count,
                            void *pending_records);
/* Finds the subpass's loaded attachments and adds one layer's preload
 * records to `request`. 0. */
int vkp_meta_preload_prepare(vkp_meta_preload *preload, vkp_meta_device_state *meta,
                             const vkp_render_target_desc *desc, vkp_job_request *request,
                             uint32_t sample_code, uint32_t samples,
                             vkp_tracking_allocator *allocator);
/* Writes one layer's preloads into its framebuffer (`out`, whose
 * frame-shader slots exist): frame-shader slot 1 copies every loaded
 * colour attachment's texels of that layer into the tile before the
 * subpass draws, and the depth/stencil preload follows. Nothing for a
 * subpass that loads nothing. */
void vkp_meta_preload_colour_emit(const vkp_meta_preload *preload, const vkp_meta_framebuffer_desc *fb,
                                  vkp_job_builder *builder, const vkp_meta_framebuffer_out *out,
                                  uint32_t layer);
/* Frame-shader slot 0: the loaded aspects of the depth/stencil
 * attachment's layer into the tile's depth and stencil buffers. */
void vkp_meta_preload_depth_stencil_emit(const vkp_meta_preload *preload, const vkp_meta_framebuffer_desc *fb,
                                         vkp_job_builder *builder, const vkp_meta_framebuffer_out *out,
                                         uint32_t layer);
/* Releases the render states of every initialised target, whatever the
 * count; nothing for an empty one. */
void vkp_meta_draw_state_term(vkp_meta_draw_state *state);

/* 1 when the colour formats fit the tile buffer at some tile size. */
uint32_t vkp_meta_tile_budget_check(const vkp_format_id *formats, uint32_t count,
                                    uint32_t samples);

/* One rectangle job's arguments. */
struct vkp_meta_rect_job_args {
    vkp_meta_device_state *meta;
    uint64_t block;
    uint32_t x0, y0, x1, y1;
    void *bounding_box;          /* out */
};
/* The 256-byte tiler job of an internal draw: one strip of four vertices. */
void vkp_meta_tiler_job_template_init(uint8_t job[256]);
/* The 64-byte fragment job every internal pass copies: a job of type 9
 * with 64-bit descriptors, its bounds and framebuffer still 0. */
void vkp_meta_fragment_job_template_init(uint8_t job[64]);
/* An internal draw's viewport record (the 48 bytes of a draw's viewport
 * record, all written): unbounded in x and y, depth 0 to 1, scissored to
 * the inclusive rectangle {x0, y0, x1, y1} (the low 16 bits of each). */
void vkp_meta_viewport_init(uint8_t record[48], const uint32_t rect[4]);
/* Sets the state up and adds what one rectangle job writes to the GPU part
 * of `request`. */
void vkp_meta_rect_job_init(vkp_meta_rect_job_state *state, vkp_job_request *request,
                            uint32_t mode);
/* Writes a tiler job drawing the inclusive rectangle with the renderer
 * state at `block`; its viewport record is the bounding box handed back. */
uint8_t *vkp_meta_rect_job_emit(vkp_meta_rect_job_state *state, vkp_meta_rect_job_args *args,
                                vkp_job_builder *builder);

/* ---- Pipelines and draws ------------------------------------------------ */

/* The fixed-function and blend part of a graphics pipeline, and what
 * pipeline creation hands to the emulation set-up. */
struct vkp_pipeline_fixed_state;
struct vkp_pipeline_creation_context;
struct vkp_link_summary;

/* Builds the blend record of every target of the pipeline's blend state
 * (state->blend) from its colour-blend group: 0, or VKP_ERROR_FAILED when
 * a target's descriptor cannot be built (a blend shader without a
 * generator); the records written before stay. */
int vkp_pipeline_build_render_states(vkp_pipeline_fixed_state *state,
                                     vkp_meta_device_state *meta);
/* What a draw knows of one colour target (words 0, 2 and 3 are read). */
struct vkp_draw_target_record {
    uint32_t words[6];
};
/* Copies the blend records behind the 64-byte head of a draw's renderer-
 * state descriptor, patching a pipeline's own records with `targets` (one
 * per record), and sets the head's output summary bits. */
void vkp_pipeline_write_blend_records(const vkp_pipeline_fixed_state *state,
                                      const vkp_draw_target_record *targets,
                                      uint8_t *renderer_state);
/* Settles at creation what a graphics pipeline's draws need that does not
 * depend on the draw: its fixed-function part, its internal-program
 * bindings, its thread storage and the worst command memory of one draw
 * (the context names the records it writes for the pipeline). 0, or the
 * fixed-function part's failure. */
int vkp_pipeline_prepare_emulation(vkp_pipeline *pipeline,
                                   const vkp_pipeline_creation_context *context);
/* Why a draw with the pipeline cannot be recorded (the recorder refuses it
 * before anything is written), or null when it can. */
const char *vkp_draw_unsupported_reason(const vkp_pipeline *pipeline, const vkp_draw_params *params);
/* What a draw reserves before vkp_emulation_record_draw; it also lists the
 * descriptor tables of the draw's stages, which the recording merges. */
vkp_job_request vkp_draw_requirements(const vkp_pipeline *pipeline, vkp_draw_state *draw,
                                      const vkp_draw_params *params,
                                      vkp_command_recorder *recorder);
/* Writes a draw's jobs and the emulation passes around it and hands them to
 * the draw scheduler, into what vkp_draw_requirements sized for the same
 * state just before. */
void vkp_emulation_record_draw(const vkp_pipeline *pipeline, vkp_job_builder *builder,
                               vkp_draw_state *draw, vkp_command_recorder *recorder,
                               const vkp_draw_params *params);
/* vkp_emulation_record_draw of a draw whose state is unchanged since the
 * last draw (vkp_draw_state_unchanged): the recorder's fast path, which
 * has made that test already. */
void vkp_emulation_record_copied_draw(const vkp_pipeline *pipeline, vkp_job_builder *builder,
                                      vkp_draw_state *draw, vkp_command_recorder *recorder,
                                      const vkp_draw_params *params);
/* Fills a linked program record from the link summary, allocating from the
 * pipeline's tracking allocator; 0, or 2 when memory is exhausted. */
int vkp_program_record_build(vkp_program_record *record, const vkp_link_summary *summary,
                             vkp_tracking_allocator *allocator);
/* The record holding a program's GPU address; none (out null) with the
 * allocator of the internal programs. 0, or 2. */
int vkp_program_binary_record_create(uint64_t **out, uint64_t address, const void *code,
                                     vkp_tracking_allocator *allocator);
/* Builds the interface tables of a program linked from GLSL ES text. */
int vkp_program_interface_build(vkp_program_record *record, vkp_tracking_allocator *allocator);
/* Zeroes a 32-byte texture descriptor of the given dimension with the
 * identity swizzle. */
void vkp_texture_descriptor_init(uint8_t descriptor[32], uint32_t dimension);

/* ---- Format table -------------------------------------------------------- */

#define VKP_FORMAT_COUNT 266u

/* Component values of the maps beyond the channels 0-3. */
enum { VKP_COMPONENT_ZERO = 4, VKP_COMPONENT_ONE = 5 };

/* One row per internal format id. */
struct vkp_format_row {
    uint32_t hw_format;                /* 22-bit hardware format word */
    uint32_t linear_tiling_features;
    uint32_t optimal_tiling_features;
    uint32_t buffer_features;
    uint8_t sample_counts;
    uint8_t plane_block_bytes[3];      /* 0: not computed yet */
    uint32_t component_map[4];         /* R, G, B, A -> channel or ZERO/ONE */
    uint32_t channel_map[4];           /* channel -> component or ZERO/ONE */
};
static_assert(sizeof(vkp_format_row) == 52, "format row");
static_assert(offsetof(vkp_format_row, sample_counts) == 16, "format row");
static_assert(offsetof(vkp_format_row, component_map) == 20, "format row");

/* The process-wide table, filled once at library load and read-only after
 * it, except plane_block_bytes: each byte goes once from 0 to its value,
 * written without a lock (every writer stores the same value). */
extern vkp_format_row vkp_format_table[VKP_FORMAT_COUNT];
/* hw_format of every row again, densely. */
extern uint32_t vkp_format_hw_words[VKP_FORMAT_COUNT];

/* The internal id of a VkFormat; 0 for formats without one. All 34 YCbCr
 * formats 1000156000-1000156033 map to ids 232-265. */
vkp_format_id vkp_format_from_vk(VkFormat format);
/* Copies the constant rows into `table` and derives the words (at load). */
void vkp_format_table_init(vkp_format_row *table);
void vkp_format_table_derive(vkp_format_row *table);

/* ---- Format queries -------------------------------------------------------- */

/* Image layout kinds; 2 is the compressed-framebuffer layout. */
uint32_t vkp_format_layout_code(uint32_t layout_kind);
uint64_t vkp_format_pixel_format(vkp_format_id id, uint32_t layout_kind);
uint64_t vkp_format_pixel_format_variant(vkp_format_id id, uint32_t layout_kind,
                                         uint32_t variant);
uint32_t vkp_format_hw_format(vkp_format_id id);
uint32_t vkp_format_astc_block_code(vkp_format_id id);
uint32_t vkp_format_is_astc(vkp_format_id id);
uint32_t vkp_format_class(vkp_format_id id);
uint32_t vkp_format_is_wide_or_integer(vkp_format_id id);
uint32_t vkp_format_is_float(vkp_format_id id);
uint32_t vkp_format_allows_compressed_layout(vkp_format_id id);
uint32_t vkp_format_is_color_renderable(vkp_format_id id);
vkp_format_id vkp_format_copy_class(vkp_format_id id);
uint32_t vkp_format_uint_word(uint32_t components);
uint32_t vkp_format_integer_attribute(uint32_t width_log2, uint32_t components,
                                      uint32_t is_unsigned);
uint32_t vkp_format_float_attribute(uint32_t kind, uint32_t components);
uint32_t vkp_format_constant_word(void);
uint32_t vkp_format_word_5e(void);
uint32_t vkp_format_blend_word(uint32_t word, uint32_t x);
uint32_t vkp_format_aspect_word(vkp_format_id id, uint32_t aspect, uint32_t *selector);
uint32_t vkp_format_view_word(vkp_format_id id, uint32_t aspect, const uint8_t swizzle[4],
                              uint32_t out_swizzle[4]);
/* Replaces the format and YCbCr bits of a colour view's word by those of its
 * YCbCr conversion: the conversion's internal format and its chroma-siting
 * code 0-3 (a code above 3 leaves the siting bits as they are). */
void vkp_format_ycbcr_view_word(uint32_t *word, vkp_format_id conversion_format,
                                uint32_t chroma_siting);
uint32_t vkp_format_plane_bits(vkp_format_id id, uint32_t layout_kind, uint32_t plane);
/* Block width and height (packed low, high) and depth of a plane. */
uint64_t vkp_format_block_size(vkp_format_id id, uint32_t layout_kind, uint32_t plane,
                               uint32_t *depth);
uint32_t vkp_format_plane_count_for(vkp_format_id id, uint32_t layout_kind);
/* The layout block of plane 1 (width, height, depth into `out`); returns its
 * bits. */
uint32_t vkp_format_plane1_block_size(vkp_format_id id, uint32_t layout_kind, uint32_t out[3]);
uint32_t vkp_format_storage_class(vkp_format_id id, uint32_t layout_kind, uint32_t b);
/* The alignment exponent of a compressed layout's header (part 0) or body
 * (part 1) for the usage. */
uint8_t vkp_compressed_part_alignment(vkp_format_id id, uint32_t layout_kind, uint32_t usage,
                                      uint32_t part);
int vkp_format_surface_size(vkp_format_id id, uint32_t layout_kind, const uint32_t extent[3],
                            uint32_t usage, uint32_t plane, uint32_t *row_stride,
                            uint32_t *slice_stride, uint64_t *size);
void vkp_format_aligned_extent(vkp_format_id id, uint32_t layout_kind, const uint32_t extent[3],
                               uint32_t usage, uint32_t out_extent[3]);
/* Lays out one plane of one image level. The third extent is `samples` when
 * depth is 1 and samples > 1, else `depth`; the caller handles array layers,
 * so a multisampled image is sized for every sample. Writes the layout's
 * first word, strides, size and alignment (2^exponent); returns the size
 * computation's status. */
int vkp_format_plane_layout(vkp_format_id id, uint32_t layout_kind, uint32_t usage,
                            uint32_t plane, uint32_t width, uint32_t height, uint32_t depth,
                            uint32_t samples, uint32_t *word, uint32_t *row_stride,
                            uint32_t *slice_stride, uint64_t *size, uint32_t *alignment);
void vkp_format_block_extent(vkp_format_id id, uint32_t *width, uint32_t *height,
                             uint32_t layout_kind, uint32_t plane);
/* Bytes per block of a plane, cached in the row. */
uint32_t vkp_format_plane_block_bytes(vkp_format_id id, uint32_t plane);
/* The plane flag of a selector that the 16 x 16 block test reads. */
uint32_t vkp_meta_format_plane_flag(vkp_format_id id, uint32_t selector);
void vkp_format_set_target_codes(uint8_t *target_descriptor, vkp_format_id id);
uint32_t vkp_sample_count_code(uint32_t samples);
uint32_t vkp_sample_code_index(uint32_t code);
uint32_t vkp_sample_code_count(uint32_t code);

/* ---- Clear-value packing ------------------------------------------------ */

/* The four tile-buffer words of colour entry `index` (0-7) for a target of
 * the format; ids without a colour packing give zeros. Reads only that
 * entry and never changes the block; leaves the thread's floating-point
 * rounding mode as it found it. */
void vkp_format_pack_clear_color(vkp_format_id id, const vkp_clear_values *values,
                                 uint32_t index, uint32_t out[4]);

#endif
