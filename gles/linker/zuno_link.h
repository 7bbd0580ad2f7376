/* The GLSL program linker: the client-side shader objects and program link
 * inputs that GLES shader and program objects hold, the program memory the
 * common context creates for the linker (its CPOM row), and the link log
 * that becomes a program's info log.
 *
 * Status codes: 0 success, 1 GPU memory exhausted, 2 host memory exhausted,
 * 3 a failure explained in a log (or unreadable data); other small codes of
 * the allocators pass through.
 *
 * Nothing here locks: reference counts are atomic, and the caller works on
 * one shader or link input from one thread at a time. */
#ifndef ZUNO_LINK_H
#define ZUNO_LINK_H

#include <stddef.h>
#include <stdint.h>

#include "cutils/list/zuno_cutils_list.h"
#include "memory/zuno_cmem.h"

struct cctx_context;
struct cutils_dict;
struct link_program;

/* ---- Program memory (the common context's CPOM row) ------------------- */

/* The linker's allocators, in the order cpom_init creates them. */
struct cpom_state {
    cmem_linear linear;                  /* link-time scratch, one chunk per link */
    cmem_tagged_heap descriptors;        /* 64-byte program descriptors */
    cmem_tagged_heap fragment_descriptors; /* 128-byte fragment program descriptors */
    cmem_heap heap;                      /* every linker object and array */
    cmem_hmem_heap code_heap;            /* shader code and geometry stream tables */
};

/* Creates the five allocators in the context: 1, or 0 with the ones already
 * made terminated again. */
int cpom_init(cctx_context *ctx);
/* Terminates the five allocators; a null context does nothing. Every linker
 * object of the context must be gone. */
void cpom_term(cctx_context *ctx);

/* ---- Vocabulary -------------------------------------------------------- */

/* Per-stage arrays are indexed by slot; a stage mask has bit n for slot n. */
enum link_stage_slot : uint32_t {
    LINK_SLOT_COMPUTE = 0,
    LINK_SLOT_VERTEX = 1,
    LINK_SLOT_TESS_CONTROL = 2,
    LINK_SLOT_TESS_EVALUATION = 3,
    LINK_SLOT_GEOMETRY = 4,
    LINK_SLOT_FRAGMENT = 5,
    LINK_SLOT_NONE = 6,
};
#define LINK_SLOT_COUNT 6u
/* The primitive record's point-size format of sizes stored one 16-bit
 * float a vertex. */
#define LINK_POINT_SIZE_F16 1u

/* Shader kinds as the GLES layer numbers its shader objects. */
enum link_shader_kind : uint32_t {
    LINK_SHADER_VERTEX = 0,
    LINK_SHADER_FRAGMENT = 1,
    LINK_SHADER_COMPUTE = 2,
    LINK_SHADER_TESS_CONTROL = 3,
    LINK_SHADER_TESS_EVALUATION = 4,
    LINK_SHADER_GEOMETRY = 5,
};

/* The slot and the compiler's stage code of a shader kind; kinds out of
 * range give slot 0 and stage code 0. */
uint32_t link_shader_kind_slot(uint32_t kind);
uint32_t link_shader_kind_stage_code(uint32_t kind);

/* The caller's binary cache. Keys are 20-byte SHA-1 digests. `get` with a
 * null buffer and size 0 returns the stored blob's size (0 or less: none),
 * with a buffer the number of bytes it copied. */
struct link_cache_callbacks {
    void (*set)(const void *key, int32_t key_size, const void *data, int32_t data_size, void *user);
    int32_t (*get)(const void *key, int32_t key_size, void *buffer, int32_t buffer_size, void *user);
    void *user;
};

/* ---- Link log ---------------------------------------------------------- */

/* One line per error ("L0001 Shader languages do not match.\n"). While `text`
 * is set, length < capacity and text[length] is NUL; `text` and
 * `fixed_text` are never both set. */
struct link_log {
    char *text;             /* own text, from the linker heap */
    const char *fixed_text; /* only ever the out-of-memory text */
    cctx_context *context;
    size_t capacity; /* bytes of `text`, terminator included */
    size_t length;   /* characters of `text` */
};

/* The log's text once growing it failed; appends are then ignored until the
 * log is cleared. */
#define LINK_LOG_OUT_OF_MEMORY_TEXT "F0001 Out of memory while setting error log\n"

/* An empty log on the context's linker heap. */
void link_log_init(link_log *log, cctx_context *ctx);
/* Frees the text and leaves the out-of-memory state: the log is empty. */
void link_log_clear(link_log *log);
/* Clears the log and makes the out-of-memory text its text. */
void link_log_set_out_of_memory(link_log *log);
/* Room for `n` more bytes and a terminator: 0 (also for n = 0), or 2 in the
 * out-of-memory state or when growing failed (the log then enters it). */
int link_log_reserve(link_log *log, size_t n);
/* Appends `n` bytes when they fit in the reserved room, else nothing. */
void link_log_append_raw(link_log *log, const char *bytes, size_t n);
/* Appends the bytes and a newline. */
void link_log_append_line(link_log *log, const char *bytes, size_t n);
/* Appends "<code> <message>\n"; a formatted message is cut at 1535
 * characters. Nothing happens in the out-of-memory state. */
void link_log_add(link_log *log, const char *code, const char *message);
void link_log_addf(link_log *log, const char *code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Length of the visible text (own text, else the out-of-memory text). */
size_t link_log_get_length(const link_log *log);
/* The visible text, or null when empty. */
const char *link_log_get_text(const link_log *log);
/* Copies the visible text as an info-log query does: at most size - 1
 * characters and a NUL; the copied count goes to *length. With size 0 or
 * no buffer nothing is written and the count is 0. */
void link_log_copy_text(const link_log *log, size_t size, size_t *length, char *buffer);

/* ---- Shader objects ---------------------------------------------------- */

#define LINK_CACHE_KEY_SIZE 20u

/* A shader's last cache key and what it was made from. */
struct link_shader_key_memo {
    uint32_t text_serial; /* 0: no key kept */
    uint32_t kind;
    uint32_t hw_rev;
    uint8_t options[5];
    uint8_t key[LINK_CACHE_KEY_SIZE];
};

/* One stage's source, options, compile result and info log. Reference
 * counted: the creator holds the first reference. */
struct link_shader {
    uint32_t kind; /* link_shader_kind */
    cutils_refcount ref;
    char *source;         /* the strings joined, NUL-terminated, or null */
    uint64_t source_size; /* text length + 1; 0 without source */
    uint32_t *lengths;    /* one per source string */
    uint32_t string_count;
    /* The text the usable code was compiled from, kept once a new source
     * replaces it and until that source is compiled: a link compiles and
     * keys the code the shader was compiled from, never a text that was
     * never compiled. Null while the source is that text. */
    char *compiled_source;
    uint64_t compiled_source_size;
    uint32_t *compiled_lengths;
    uint32_t compiled_string_count;
    uint32_t compile_status; /* 1: a container or deferred IR is usable */
    char *info_log;          /* counted, not terminated */
    uint64_t info_log_length;
    void *binary; /* the compiled container */
    uint64_t binary_size;
    uint32_t binary_from_cache;
    void *ir; /* serialised IR of a deferred compile */
    uint64_t ir_size;
    uint8_t robust_access;
    uint8_t force_one_view;
    uint8_t owns_binary;
    uint8_t deferred;    /* code generation waits for the link */
    uint8_t variant_bit; /* variant requests carry 0x80 */
    uint8_t internal;
    uint32_t hw_rev; /* the GPU revision its code is compiled for (the device's) */
    /* Moved by every change of the text a link compiles and keys (never
     * 0 once the shader has had a source); the cache key is kept for the
     * serial and settings it was made from, so that links of an unchanged
     * shader do not hash its whole source again. */
    uint32_t text_serial;
    mutable link_shader_key_memo key_memo;
};

/* The GPU revision programs are compiled for on the context's device
 * (cmpbe_hw_rev_for_gpu of its model and revision; 0, the default, for a
 * GPU the compiler does not know). */
uint32_t link_device_hw_rev(const cctx_context *ctx);

/* A new shader of `kind` with no source and status 0, compiled for the
 * context's device, or null when the heap is exhausted. GLES shaders use
 * deferred = 1, variant_bit = 1. */
link_shader *link_shader_create(cctx_context *ctx, uint32_t kind, uint8_t deferred, uint8_t variant_bit);
void link_shader_retain(link_shader *shader);
/* The last release frees the source, the IR, an owned container, the info
 * log and the shader. Null does nothing. Any thread. */
void link_shader_release(link_shader *shader);
/* Replaces the source with `count` strings joined: a null string counts as
 * empty; with `lengths`, entry i when it is 0 or more, else up to the NUL.
 * Count < 1 removes the source. 0, or 2 when the heap is exhausted (the
 * shader then has no source). The compile status stays, and so does the
 * text a usable compile came from, for links until the next compile. */
int link_shader_set_source(link_shader *shader, cctx_context *ctx, int32_t count, const char *const *strings,
                           const int32_t *lengths);
/* Installs a compiled container (an owned one must come from a cmem heap);
 * a container the shader owns is freed first. A null container only drops
 * an owned one. */
void link_shader_set_binary(link_shader *shader, void *container, uint64_t size, uint8_t owns, uint32_t from_cache);
/* Takes a heap buffer of serialised IR, freeing the previous one. */
void link_shader_set_ir(link_shader *shader, void *buffer, uint64_t size);
uint32_t link_shader_get_compile_status(const link_shader *shader);
const char *link_shader_get_info_log(const link_shader *shader, uint64_t *length);
const char *link_shader_get_source(const link_shader *shader, uint64_t *size);
const void *link_shader_get_binary(const link_shader *shader, uint64_t *size);
const void *link_shader_get_ir(const link_shader *shader, uint64_t *size);
/* Option bytes; none changes the compile status. set_option sets
 * `internal`. */
void link_shader_set_robust_access(link_shader *shader, uint8_t value);
void link_shader_set_force_one_view(link_shader *shader, uint8_t value);
void link_shader_set_deferred(link_shader *shader, uint8_t value);
void link_shader_set_variant_bit(link_shader *shader, uint8_t value);
void link_shader_set_option(link_shader *shader, uint8_t value);

/* Compiles the shader's source for its stage, consulting the caller's
 * binary cache first (a damaged entry counts as a miss): 0 whether or not
 * the source compiled (the status and the info log say), 2 without memory
 * (also inside the compiler), 3 for a request that could not be made. A deferred shader keeps the IR text
 * of its optimised stage and no container; any other gets a container
 * with every variant of its kind. */
int link_shader_compile(cctx_context *ctx, link_shader *shader, const link_cache_callbacks *cache);
/* One compile request without the cache lookup: `full` gives a container
 * with all the kind's variants (each carrying `bindings`), else the IR text
 * of the first. 0 whether or not the source compiled, 2 without memory, 3
 * when an option cannot be set. A successful compile is stored in `cache`
 * when one is given. */
int link_shader_compile_request(cctx_context *ctx, link_shader *shader, const cutils_dict *bindings,
                                const link_cache_callbacks *cache, int full);
/* The 20-byte key of a shader's cache entry: SHA-1 of the build, the source
 * with its terminator, the kind, the string count, the lengths and every
 * option byte that changes the compile (robust access, one view, deferred,
 * variant bit, internal). */
void link_shader_cache_key(const link_shader *shader, uint8_t key[LINK_CACHE_KEY_SIZE]);
/* The process allocator, as the compiler is handed it. */
void *link_malloc_callback(uint32_t size);
void link_free_callback(void *pointer);

/* ---- Linked programs ------------------------------------------------- */

/* A linked program is reference counted; the last release frees all it
 * owns. Release of null does nothing. Any thread. */
void link_program_retain(link_program *program);
void link_program_release(link_program *program);

/* ---- Program link inputs ----------------------------------------------- */

/* The resource limits a GLES link is checked against: one word per limit in
 * the linker's order (stage-indexed groups compute, vertex, tessellation
 * control, tessellation evaluation, geometry, fragment); all bits set means
 * no limit. */
#define LINK_LIMIT_COUNT 89u
struct link_limits {
    uint32_t words[LINK_LIMIT_COUNT];
};

/* The transform-feedback varyings a program asks for (borrowed). */
struct link_xfb_request {
    uint32_t count;
    const char *const *names; /* entries may be null */
    uint32_t buffer_mode;
};

/* Everything one glLinkProgram links: the attached shaders and the
 * link-time settings; receives the status and the log. Not reference
 * counted: its creator destroys it. */
struct link_program_input {
    link_shader *slots[LINK_SLOT_COUNT]; /* one reference each */
    const cutils_dict *attrib_bindings;  /* borrowed */
    const link_xfb_request *xfb_varyings; /* borrowed */
    const link_limits *limits;           /* borrowed */
    link_log log;
    uint8_t stage_mask;
    const void *kept_binaries[LINK_SLOT_COUNT]; /* into the shaders' containers */
    uint64_t kept_binary_sizes[LINK_SLOT_COUNT];
    uint8_t link_status;
    uint8_t cache_hit;
    uint8_t separable;
    uint8_t internal;
    uint8_t keep_binaries; /* record the containers of a successful link */
};

/* A new empty input with its log on the context, or null. */
link_program_input *link_program_input_create(cctx_context *ctx);
/* Releases the attached shaders, clears the log and frees the input (kept
 * binaries are only forgotten). Null does nothing. */
void link_program_input_destroy(link_program_input *input);
/* Puts the shader in its kind's slot with a reference, releasing one that
 * was there; clears the link status. */
void link_program_input_attach_shader(link_program_input *input, link_shader *shader);
/* Store the borrowed pointer and clear the link status. */
void link_program_input_set_attrib_bindings(link_program_input *input, const cutils_dict *bindings);
void link_program_input_set_xfb_varyings(link_program_input *input, const link_xfb_request *varyings);
void link_program_input_set_limits(link_program_input *input, const link_limits *limits);
/* Store `separable` and `internal`; the link status stays. */
void link_program_input_set_separable(link_program_input *input, uint8_t value);
void link_program_input_set_option(link_program_input *input, uint8_t value);
uint8_t link_program_input_get_status(const link_program_input *input);
/* The log's visible text (null when empty) and its length. */
const char *link_program_input_get_log(const link_program_input *input, size_t *length);
/* The container kept for `slot` (null for an empty or invalid slot). */
const void *link_program_input_get_stage_binary(const link_program_input *input, uint32_t slot, uint64_t *size);
/* Forgets the kept containers (frees nothing). */
void link_program_input_clear_stage_binaries(link_program_input *input);
/* Generates the code of every attached stage together from their deferred
 * IR (compiling a stage without IR first) and installs each container in
 * its shader; the shaders keep their IR. 0; 3 with the first stage message
 * as the whole link log; 2 without memory. */
int link_program_compile_whole(cctx_context *ctx, link_program_input *input);

/* Links an input with compiled shaders attached: compiles what still needs
 * code (the whole program at once for the contiguous graphics sets), runs
 * the link driver and, on success, hands out a new program with one
 * reference in `*program` and sets the input's link status. 0 with a null
 * program when no stage is attached or a shader is not compiled (the log
 * unchanged); otherwise 0, 2 without memory or 3 with the input's log
 * saying why. With `cache`, a program compiled as a whole takes its stages'
 * containers from the cache when its key is there (`cache_hit` 1) and
 * stores them after a link that compiled them; a damaged or missing entry
 * is compiled around. */
int link_program_link(cctx_context *ctx, link_program_input *input, link_program **program,
                      const link_cache_callbacks *cache);
/* The 20-byte key of a program's cache entry: SHA-1 of the build, each
 * graphics stage's shader key, the captured varyings, the attribute
 * bindings (each name with its length and its location) and the
 * `separable` and `internal` bytes. The compute slot takes no part. */
void link_program_cache_key(const link_program_input *input, uint8_t key[LINK_CACHE_KEY_SIZE]);

/* ---- Program instances as draws read them ------------------------------- */

/* A program instance is the per-use form of a linked program that draw
 * states bind: its stages' resource layouts, their compiled variants and
 * what the job builder reads of the program's records. The linker fills
 * it; the frame module only reads it (and writes the variant caches). Every
 * table is owned by the instance. */

/* One compiled variant of a stage. `shader` is the variant's shader
 * descriptor in GPU memory (CPU address = GPU address); a pre-job variant's
 * descriptor carries its 32-byte viewport record at byte 96. */
struct link_push_entry {
    uint32_t source;        /* uniform buffer; 0xFFFFFFFE and up: the value is inline */
    uint32_t source_offset;
    uint32_t destination;
    uint32_t reserved;
    uint64_t length;        /* inline values start at `source_offset` */
};
static_assert(sizeof(link_push_entry) == 24, "push layout entry");

struct link_variant {
    uint32_t key;
    uint32_t flags;
    const uint8_t *shader;  /* 64-byte (pre-job: 128-byte) shader descriptor */
    uint32_t sizes[3];      /* first, end, third; the second size is end - first */
    uint32_t push_size;
    uint32_t push_count;
    const link_push_entry *push_layout;
    uint32_t target_kind[4];
    uint32_t target_word[4];
};

struct link_variant_table {
    uint32_t count;
    const link_variant *variants;
};

/* The first variant whose key equals `key` under `mask`, or null. */
const link_variant *link_variant_table_find(const link_variant_table *table, uint32_t key, uint32_t mask);

struct link_uniform_buffer_entry {
    uint32_t table_index;
    uint32_t size_units;    /* 16-byte units */
    uint32_t offset;        /* in the default uniform storage */
};

struct link_binding_entry {
    int32_t table_index;    /* -1: not in the table */
    uint32_t binding;       /* uniform-buffer binding point */
};

struct link_storage_binding_entry {
    uint32_t slot;          /* storage-binding slot of the draw state */
    int32_t builtin_index;  /* -1: none */
    uint32_t base;          /* base offset in bytes */
    uint32_t stride;        /* element stride in bytes */
};

/* What one stage uses of a draw state's resources. Generations change
 * whenever the layout's tables would come out different. */
struct link_resource_layout {
    uint32_t slot_count;
    const uint16_t *slots;  /* resource slots 0..863, in table order */
    uint32_t generation;    /* textures and samplers */
    uint32_t uniform_buffer_count;
    uint32_t uniform_generation; /* uniform buffers and the push block */
    const uint8_t *default_storage;
    uint32_t default_size;
    uint32_t uniform_entry_count;
    const link_uniform_buffer_entry *uniform_entries;
    uint32_t binding_count;
    const link_binding_entry *bindings;
    uint8_t push_in_default; /* the push block lives in the default uniform buffer */
    int32_t builtin_base;    /* first of the eight built-in words; -1 none */
    uint32_t storage_count;
    const link_storage_binding_entry *storage;
    int32_t storage_builtin_base;
    /* Atomic counter buffers: the bytes the stage reaches in each binding
     * (0: a binding it does not use) and the first of the eight words that
     * hold the bound buffers' addresses, by binding (-1: none). */
    uint16_t counter_sizes[8];
    int32_t counter_builtin_base;
    uint32_t attribute_count;
    uint32_t flags;          /* bit 24: force the texture swizzle */
    /* Built-in uniforms: 8-byte words the shader reads, by built-in index
     * (the linker points them into the default storage). A storage binding's
     * built-in k takes the two words from storage_builtin_base + 2k:
     * {address, count}. */
    uint64_t *builtins;
    uint32_t builtin_count;
};

/* A stage's first flag word: pre-job bits 0..2 and the push-block bits
 * 3..5 of the same stages (the pre-job shader fills the push block). */
enum : uint32_t {
    LINK_STAGE_POINT_PREJOB = 1u << 0,
    LINK_STAGE_VERTEX_PREJOB = 1u << 1,
    LINK_STAGE_COMPUTE_PREJOB = 1u << 2,
    LINK_STAGE_POINT_PUSH = 1u << 3,
    LINK_STAGE_VERTEX_PUSH = 1u << 4,
    LINK_STAGE_COMPUTE_PUSH = 1u << 5,
};
/* Its second flag word. */
enum : uint32_t {
    /* Per-instance point pre-jobs: a point an instance, each filling its
     * instance's 512-byte push block, and a tiler job an instance reading
     * it. No stage the compiler makes asks for them (its pilots fill one
     * block for every instance), so the linker never sets it; the job
     * builder serves records that carry it. */
    LINK_STAGE_PER_INSTANCE = 1u << 4,
    /* The fragment pre-job runs its shader once over the draw's fragment
     * descriptor, ahead of the draw's jobs, instead of as a point: a
     * pilot, which fills the push block its pilotee reads. */
    LINK_STAGE_SHADER_PREJOB = 1u << 5,
};

/* One output buffer of a producing stage; kinds 0..17 (5 and 6 are never
 * valid between stages). */
struct link_output_buffer {
    uint32_t kind;
    uint32_t stride;
    uint8_t per_slot;
    uint8_t padding[3];
};

/* A fragment varying that reads a vertex input as the vertex stage loads
 * it: its index among the fragment stage's consumer descriptors and the
 * input's among the vertex stage's attribute descriptors. */
struct link_pass_through {
    uint32_t varying;
    uint32_t attribute;
};

struct link_stage_record {
    link_resource_layout layout;
    /* Producer side (stages 1..4): output buffers and the varying
     * descriptors (8 bytes each) that write them; consumer side (stages
     * 2..5): the varying descriptors that read them. */
    uint32_t output_buffer_count;
    const link_output_buffer *output_buffers;
    uint32_t producer_varying_count;
    const uint32_t (*producer_varyings)[2];
    uint32_t consumer_varying_count;
    const uint32_t (*consumer_varyings)[2];
    uint32_t flags;          /* pre-job bits 0..2, push bits 3..5 */
    uint32_t flags2;         /* bit 4 per-instance */
    uint32_t cached_key;     /* the variant cache */
    const link_variant *cached_variant;
    link_variant_table variants;
    const link_variant *prejob;
    /* The host-block word (8 bytes, an index into the layout's built-ins)
     * that tells the pre-job shader the address of the push block it
     * fills; -1 when the stage has none. */
    int32_t prejob_block_word;
    /* By texture-table entry: the type word of the sampler symbol's first
     * active stage (non-zero: the sampler never compares); null: none. */
    const uint32_t *sampler_words;
    uint32_t sampler_word_count;
    /* The views the consumer descriptors cover (0 or 1: one list for
     * every view): view v's list is the v-th of consumer_varying_count /
     * consumer_views descriptors, which a program looping over its views
     * itself writes apart. */
    uint32_t consumer_views;
    /* The vertex stage of a program of a vertex and a fragment stage: the
     * fragment varyings its varying half without pass-through outputs
     * leaves to the attributes (variant-key bit 5). */
    uint32_t pass_through_count;
    const link_pass_through *pass_through;
    /* Under key bit 5 the general varying buffer holds only the parts the
     * varying half writes: its stride then, and per producer and consumer
     * location what its offset moves by (modulo 2^32). No lists: the
     * buffer keeps its layout. */
    uint32_t layered_stride;
    uint32_t layered_producer_count;
    const uint32_t *layered_producer_offsets;
    uint32_t layered_consumer_count;
    const uint32_t *layered_consumer_offsets;
};

/* The key bit of draws whose fragment varyings read the vertex inputs the
 * vertex stage passes on straight from the attributes. */
#define LINK_KEY_PASS_THROUGH 0x20u

/* Program flags word. */
enum : uint32_t {
    LINK_PROGRAM_RASTERISES = 1u << 1,
    LINK_PROGRAM_COMBINED = 1u << 2,      /* the combined path is allowed */
    LINK_PROGRAM_COMBINED_ALT = 1u << 3,  /* ... for requests of flag bit 5 */
    LINK_PROGRAM_COMBINED_TESS = 1u << 4, /* evaluation runs in the combined job */
};

struct link_stage_storage;
struct link_location_entry;

#define LINK_INSTANCE_BUILTINS 5u

/* The stages of `aux_bits` whose binaries hold a pilot shader. */
enum link_aux_bit : uint32_t {
    LINK_AUX_FRAGMENT = 1u,
    LINK_AUX_VERTEX = 2u,
    LINK_AUX_COMPUTE = 4u,
};

/* What the fragment stage needs of the stage before it; a position
 * location of -1 means no layout. */
struct link_fragment_varying_layout {
    int32_t point_size_location;
    int32_t point_size_flag; /* 2: the producer passes a point size */
    int32_t position_location;
};

/* An instance's `features`: what its stages offer the draw path. */
enum : uint32_t {
    LINK_FEATURE_FRAGMENT_LAYOUT = 2u,  /* a fragment layout with a position */
    /* With a fragment layout: a vertex stage, with neither tessellation nor
     * geometry behind it, has a variant for required bits 0x100 (the
     * position program), or 0x60; an evaluation stage without geometry has
     * one for 0x400. */
    LINK_FEATURE_VERTEX_POSITION = 4u,
    LINK_FEATURE_VERTEX_VARYINGS = 8u,
    LINK_FEATURE_EVALUATION_POSITION = 0x10u,
};

/* One record serves both sides of an instance: the uniform storage the GL
 * calls write (created by link_program_instance_create) and the stage
 * records draws read. */
struct link_program_instance {
    cutils_refcount ref;     /* leads the record: draw states hold it by its count */
    link_program *program;   /* one reference */
    link_stage_storage *stage_storage[LINK_SLOT_COUNT];
    /* Moves on with every value, sampler unit and block binding stored
     * in any stage (whatever moves a stage's serials). */
    uint32_t storage_changes;
    uint32_t aux_bits;
    uint32_t aux_texture_bits;
    /* The driver's own uniforms the draw path fills, or null. */
    const link_location_entry *builtin_uniforms[LINK_INSTANCE_BUILTINS];
    link_stage_record *stages[LINK_SLOT_COUNT]; /* null for an absent stage */
    uint8_t stage_mask;      /* bit s = stage s */
    uint32_t key_bits;
    uint32_t flags;
    /* The producer varying of the last stage before rasterisation that
     * stores gl_PointSize (UINT32_MAX: none), and the primitive record's
     * format of those sizes (0: the draw's constant size). */
    uint32_t point_size_varying;
    uint32_t point_size_format;
    uint32_t tess_point_mode, tess_primitive, tess_vertices;
    uint32_t geometry_primitive, geometry_invocations, geometry_skip;
    uint8_t local_size_declared;
    uint32_t local_size[3];
    uint8_t write_masks[4];  /* per colour target: the components the fragment stage writes */
    /* The stages' variant flags ORed, the fragment layout of the stages
     * before the fragment stage (or of the last stage of one that does not
     * rasterise), and the feature bits above. */
    uint32_t variant_flags_union;
    uint32_t features;
    uint8_t has_fragment_layout;
    link_fragment_varying_layout fragment_layout; /* { -1, 0, -1 } without one */
};

/* Brings the stage records' generations and uniform-block bindings up to
 * the values stored through the instance; call before building a job that
 * reads them. The texture-slot list of each record (one entry per sampler
 * slot, 0 at creation) is the caller's to fill. */
void link_program_instance_refresh_stages(link_program_instance *instance);

#endif
