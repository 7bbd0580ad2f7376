/* What the linker's files share: the symbol trees a link builds from the
 * stages' containers, the two-pass arena they live in, the symbol lists,
 * the link state the import fills, and the binary-cache streams.
 *
 * No lock of its own: a link runs on the calling thread, and the CPOM
 * allocators lock inside. */
#ifndef ZUNO_LINK_PRIV_H
#define ZUNO_LINK_PRIV_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common_context/zuno_cctx.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cutils/sha1/zuno_cutils_sha1.h"
#include "gles/linker/zuno_link.h"

/* Test hook: when non-zero, counts the linker's heap and linear allocations
 * down and fails the one that reaches 0. */
extern int linkp_fail_alloc;
/* Test hook: cpom_init fails at its n-th allocator (from 1) once. */
extern int cpomp_fail_step;

/* The compiler entries the linker calls: the compiler driver's, or a
 * test's table that records the requests. */
struct link_compiler_ops {
    int (*compile_shader)(const cmpbe_compile_context *context, const void *source, uint64_t length,
                          const cmpbe_stage_input *stage_input, uint32_t stage_kind, uint32_t flags,
                          uint32_t variant_count, const cmpbe_variant_request *variants,
                          cmpbe_compile_result **results_out);
    int (*compile_program)(const cmpbe_compile_context *context, uint32_t stage_count, const void *const *sources,
                           const uint64_t *lengths, const cmpbe_stage_input *stage_inputs,
                           const uint32_t *stage_kinds, uint32_t flags, uint32_t variant_count,
                           const cmpbe_variant_request *variants, cmpbe_compile_result **results_out);
    void (*free_results)(cmpbe_compile_result *results);
};
/* The table in use; never null. */
const link_compiler_ops *link_compiler_get_ops(void);
/* Replaces the table (null restores the compiler driver's) and returns the
 * previous one. For tests: not synchronised with compiles in flight. */
const link_compiler_ops *link_compiler_set_ops(const link_compiler_ops *ops);

/* The variant requests of a single-shader compile (the kind's list, or
 * with `full` 0 its first entry) and of a whole-program compile; they
 * return the count. */
#define LINK_SHADER_MAX_VARIANTS 4u
#define LINK_PROGRAM_MAX_VARIANTS 9u
uint32_t link_shader_variant_requests(const link_shader *shader, const cutils_dict *bindings, int full,
                                      cmpbe_variant_request *requests);
uint32_t link_program_variant_requests(const link_program_input *input, cmpbe_variant_request *requests);

/* Allocations of the linker, through the failure hook. */
void *linkp_heap_alloc(cmem_heap *heap, size_t size);
void *linkp_linear_alloc(cctx_context *ctx, size_t size);
/* A link's scratch allocations, taken from the context's linear allocator
 * a window at a time: the allocator locks on every call, and a link reading
 * its containers makes hundreds of small allocations. While a window is
 * open on a thread, linkp_linear_alloc for its context bumps through it
 * (8-byte aligned, as the allocator aligns); requests above a quarter of a
 * window, other contexts and other threads go to the allocator. Open it
 * after beginning the linear chunk the link's memory lives in and close it
 * before releasing the chunk: the windows belong to that chunk. Windows
 * nest (a link inside a link takes its own). */
#define LINKP_SCRATCH_WINDOW 16376u /* with the allocator's alignment slack: one 16 KiB block */
struct linkp_scratch {
    cctx_context *ctx;
    uintptr_t next;
    uintptr_t end;
    linkp_scratch *outer;
};
void linkp_scratch_open(cctx_context *ctx, linkp_scratch *scratch);
void linkp_scratch_close(linkp_scratch *scratch);
/* GPU memory for shader code, through the same failure hook: 0 or 1. */
int linkp_hmem_alloc(cmem_hmem_heap *heap, cmem_hmem_handle *handle, uint64_t size, uint32_t align_exponent);
/* A tagged block (program descriptors), through the same hook: 0 or 1. */
int linkp_tagged_alloc(cmem_tagged_heap *heap, cmem_hmem_handle *handle);

/* Names are compared byte-wise over at most this many characters. */
#define LINK_NAME_COMPARE_MAX 1024u
/* 1 when `name` begins with "gl_zuno" (a driver-internal symbol). */
int link_name_is_internal(const char *name);
/* 1 when the two names match over LINK_NAME_COMPARE_MAX characters. Every
 * link step looks names up in lists, mostly among names that differ early:
 * the first byte settles most pairs without a call. */
inline int link_names_equal(const char *a, const char *b)
{
    return a == b || (a[0] == b[0] && strncmp(a, b, LINK_NAME_COMPARE_MAX) == 0);
}

/* ---- Symbols ----------------------------------------------------------- */

enum link_type_kind : uint32_t {
    LINK_TYPE_FLOAT = 1,
    LINK_TYPE_INT = 2,
    LINK_TYPE_BOOL = 3,
    LINK_TYPE_UINT = 4,
    LINK_TYPE_SAMPLER = 5, /* samplers and images */
    LINK_TYPE_STRUCT = 6,
    LINK_TYPE_MATRIX = 7,
    LINK_TYPE_ARRAY = 8,
    LINK_TYPE_ATOMIC_COUNTER = 9,
    LINK_TYPE_BLOCK = 10,
};

/* Semantics codes the linker treats specially: the container's below 200,
 * the linker's own from 201. */
enum : uint32_t {
    LINK_SEM_NONE = 0,
    LINK_SEM_ZUNO_VIEW_ID = 22,
    LINK_SEM_VERTEX_INDEX = 30,
    LINK_SEM_INSTANCE_INDEX = 31,
    LINK_SEM_VERTEX_ID = 32,
    LINK_SEM_PRIMITIVE_ID = 33,
    LINK_SEM_INSTANCE_ID = 34,
    LINK_SEM_IS_FRONT_FACING = 39,
    LINK_SEM_POINT_COORD = 41,
    LINK_SEM_FRAG_COORD = 42,
    LINK_SEM_NUM_WORK_GROUPS = 46,
    LINK_SEM_GLOBAL_INVOCATION_ID = 50,
    LINK_SEM_HELPER_INVOCATION = 52,
    LINK_SEM_INVOCATION_ID = 53,
    LINK_SEM_TESS_COORD = 55,
    LINK_SEM_LAYER = 58,
    LINK_SEM_PRIMITIVE_ID_OUT = 59,
    LINK_SEM_TESS_LEVEL_OUTER = 60,
    LINK_SEM_TESS_LEVEL_INNER = 61,
    LINK_SEM_INDEX_BUFFER = 62,
    LINK_SEM_BOUNDING_BOX = 63,
    LINK_SEM_CLIP_POSITION = 64,
    LINK_SEM_CLAMPED_POINTSIZE = 65,
    LINK_SEM_FRAG_DEPTH = 68,
    LINK_SEM_POSITION = 70,
    LINK_SEM_POINTSIZE = 71,
    LINK_SEM_PER_VERTEX = 74,
    LINK_SEM_PER_PATCH = 201,      /* per-patch ordinary variable */
    LINK_SEM_UNALLOCATED = 202,    /* declared, given storage by no stage yet */
    LINK_SEM_VIEW_DEPENDENT = 203, /* one copy per view */
};

struct link_symbol;

/* A forwarding link between a varying and a vertex input it forwards. */
struct link_symbol_link {
    link_symbol *symbol;
    uint32_t value;
};

/* The kind-dependent words of a node, one overlay. */
struct link_symbol_basic { /* kinds 1-4 */
    uint32_t scalar_size;  /* 0, 1, 2: 8-, 16-, 32-bit components */
    uint32_t vector_size;  /* 1-4 */
    uint32_t is_unsigned;  /* unsigned integer or boolean */
    uint8_t aux_qualifier; /* low three bits compared */
};
struct link_symbol_matrix { /* kind 7 */
    uint32_t column_kind;
    uint32_t columns;
    uint32_t rows;
    uint32_t major_stride; /* bytes between columns, or rows when row-major */
    uint32_t scalar_size;
    uint32_t is_unsigned;
    uint32_t is_row_major;
    uint32_t aux_qualifier;
};
struct link_symbol_array { /* kind 8 */
    link_symbol *element;
    uint32_t length;
    uint32_t length_copy; /* both copies are compared */
    uint32_t element_stride;
};
struct link_symbol_struct { /* kind 6 */
    uint32_t member_count;
    link_symbol **members;
};
struct link_symbol_block { /* kind 10 */
    uint32_t member_count;
    link_symbol **members;
    uint32_t active_variables; /* the block's active entries, set when blocks are numbered */
    uint32_t block_stride; /* the block's byte size from the container */
    uint32_t has_instance_name;
    uint32_t layout; /* memory layout bits 0-1, matrix layout 4 / 8 */
};
struct link_symbol_atomic { /* kind 9 */
    uint32_t offset;
};

/* One node per variable, per structure or block member and per array
 * element type. Nodes and names live in the link's arena block and are
 * never freed one by one. */
struct link_symbol {
    int32_t stage_location[LINK_SLOT_COUNT]; /* -1 where the stage has no slot */
    union {
        link_symbol_basic basic;
        link_symbol_matrix matrix;
        link_symbol_array array;
        link_symbol_struct structure;
        link_symbol_block block;
        link_symbol_atomic atomic;
    };
    uint32_t address; /* container index, or a member's offset in its parent */
    uint32_t kind;    /* link_type_kind */
    uint32_t sampler_type; /* kind 5: the container's sampler kind (bit 30 a flag) */
    uint32_t semantics;
    char *type_name; /* kind 6 */
    char *name;
    uint32_t is_invariant;
    int32_t explicit_location; /* -1: none */
    uint32_t link_count;
    link_symbol_link *links;
    uint32_t precision;
    uint32_t location_count;
    int32_t assigned_location; /* -1 until location assignment */
    int32_t block_index;       /* -1 until the blocks are numbered */
    uint32_t byte_size;
    uint8_t active_stages;
    uint8_t allocated_stages;
    uint8_t used_stages;
    uint8_t declared_stages;
    int32_t binding; /* -1: none */
    uint32_t table_index;
    uint8_t is_user_varying;
    uint8_t is_view_dependent;
    uint8_t needs_uniform_buffer_memory;
    uint8_t only_in_texelfetch;
};

/* The word messages use for the symbol's kind ("floating-point", ...). */
const char *link_type_kind_name(const link_symbol *symbol);
/* The stage's name in messages; "" for a number outside 0-5. */
const char *link_stage_name(uint32_t stage);
/* The lowest stage of the mask, 6 for an empty mask. */
uint32_t link_mask_first_stage(uint32_t mask);
/* 1 when a sampler kind (bit 30 ignored) denotes an image. */
int link_sampler_type_is_image(uint32_t sampler_type);
/* The members of a structure or block (count in *count), else null / 0. */
link_symbol **link_symbol_members(const link_symbol *symbol, uint32_t *count);
/* The first member of a block with `semantics`, or null. */
link_symbol *link_symbol_member_by_semantics(const link_symbol *symbol, uint32_t semantics);
/* A block's first member of semantics 64, else 70; null when none or not
 * a block. */
link_symbol *link_symbol_position_member(const link_symbol *symbol);

void link_symbol_set_stage_locations(link_symbol *symbol, uint32_t stage);
void link_symbol_merge_stage_locations(link_symbol *dst, const link_symbol *src);
void link_symbol_set_block_index(link_symbol *symbol, int32_t index);
/* Copies the layout values of an active declaration over an inactive one
 * of the same shape. */
void link_symbol_copy_layout(link_symbol *dst, const link_symbol *src);
/* Lowers `dst` to the lower precision of the two declarations. */
void link_symbol_merge_precision(link_symbol *dst, const link_symbol *src);

/* 1 when the two declarations have the same type and layout. */
int link_symbol_types_match(const link_symbol *a, const link_symbol *b);
void link_symbol_propagate_stage_masks(link_symbol *symbol);
void link_symbol_propagate_semantics(link_symbol *symbol);
/* Copies table_index and needs_uniform_buffer_memory down the tree. */
void link_symbol_propagate_table_index(link_symbol *symbol);
/* A fresh built-in fragment input of `semantics` (39, 41, 42, 52 or 68). */
void link_builtin_symbol_init(uint32_t semantics, link_symbol *symbol);
void link_symbol_matrix_size(const link_symbol *symbol, uint32_t *columns, uint32_t *rows);
uint32_t link_symbol_semantics(const link_symbol *symbol);
/* The element stride of a block's last member when it is an array of
 * length 0, else 0. */
uint32_t link_block_unsized_array_stride(const link_symbol *block);
/* The stages of a mask (0-63), lowest first, three bits each, then 6. */
uint32_t link_stage_sequence(uint32_t mask);

/* ---- Symbol lists ------------------------------------------------------ */

/* A name pair of a vertex output: the name of what it forwards (pointing
 * into the container) and the offset. */
struct link_name_pair {
    const char *name;
    uint32_t offset;
};

/* A list entry: the node and three words its users keep. The import keeps
 * a name-pair array and its count in words 0 and 1, and a fragment output's
 * location and locations used as two 16-bit values in word 2. */
struct link_symbol_ref {
    link_symbol *symbol;
    uint64_t words[3];
};

struct link_symbol_list {
    link_symbol_ref *entries; /* from the link's linear chunk */
    uint64_t capacity;
    uint64_t count;
    uint32_t max_a, max_b; /* name-pair maxima */
};

link_name_pair *link_symbol_ref_pairs(const link_symbol_ref *ref, uint32_t *count);
uint32_t link_symbol_ref_output_location(const link_symbol_ref *ref);
uint32_t link_symbol_ref_output_locations_used(const link_symbol_ref *ref);

/* ---- Link state -------------------------------------------------------- */

/* At most this many pairs of consecutive stages in a program. */
#define LINK_PAIR_MAX 4u

/* A stage's block of its container; each begins with its common part. */
union link_stage_block {
    const void *any;
    const cmpbe_chunk_CCOM *ccom;
    const cmpbe_chunk_CVER *cver;
    const cmpbe_chunk_CTSC *ctsc;
    const cmpbe_chunk_CTSE *ctse;
    const cmpbe_chunk_CGEO *cgeo;
    const cmpbe_chunk_CFRA *cfra;
};

/* A stage's symbol lists, filled from its container's tables. */
struct link_stage_lists {
    link_symbol_list uniforms;
    link_symbol_list images;
    link_symbol_list samplers;
    link_symbol_list storage_blocks;
    link_symbol_list inputs;
    link_symbol_list outputs;
};

/* The working record of one link (the parts the container check and the
 * symbol import fill; the link driver adds the program-level lists). */
struct link_state {
    const cmpbe_chunk_QCF2 *stage_containers[LINK_SLOT_COUNT];
    link_stage_block stage_blocks[LINK_SLOT_COUNT];
    link_stage_lists stage_lists[LINK_SLOT_COUNT];
    uint8_t stage_mask;
    uint32_t language; /* the stages' shading language, 0 before the first */
    uint32_t hw_core;  /* the containers' hardware target */
    int32_t hw_major;
    int32_t hw_minor;
    void *symbol_memory; /* the import arena's block */
    /* The program-level lists the merge builds, by resource kind. */
    link_symbol_list uniforms;
    link_symbol_list uniform_blocks;
    link_symbol_list atomic_counters;
    link_symbol_list images;
    link_symbol_list samplers;
    link_symbol_list storage_blocks;
    link_symbol_list varyings[LINK_PAIR_MAX]; /* one per consecutive stage pair */
    link_symbol_list program_inputs;
    link_symbol_list program_outputs;
    uint32_t pair_count;
    uint32_t pair_producer[LINK_PAIR_MAX];
    uint32_t pair_consumer[LINK_PAIR_MAX];
    /* Per slot, the stage's code records in the link's chunk (the driver's
     * copies; null when the link core runs without code). */
    const struct link_stage_code_list *stage_codes;
};

/* The common part of the stage's block, or null when the stage has none. */
const cmpbe_chunk_CMMN *link_stage_common(const link_state *state, uint32_t stage);

/* ---- Binary symbol import ---------------------------------------------- */

enum link_arena_mode : uint32_t {
    LINK_ARENA_COUNT = 0,
    LINK_ARENA_FILL = 1,
};

/* Import flags of one table. */
enum : uint8_t {
    LINK_IMPORT_MATRIX_LOCATIONS = 0x01, /* a location per column (row when row-major) */
    LINK_IMPORT_USER_VARYINGS = 0x02,    /* ordinary variables are user varyings */
    LINK_IMPORT_INTERNAL = 0x08,         /* set while a gl_zuno symbol converts */
    LINK_IMPORT_BLOCK_LOCATIONS = 0x10,  /* a block counts its members' locations */
    LINK_IMPORT_LAYOUT_ACTIVE = 0x20,    /* shared, std140, std430 blocks are active */
};

/* Allocations are rounded to this, in both passes. */
#define LINK_ARENA_ALIGN 8u

/* Two passes over the same tables: the first counts bytes, one block of
 * that size is allocated, the second fills it. */
struct link_arena {
    uint32_t mode; /* link_arena_mode */
    uint8_t *block;
    uint8_t *cursor;
    uint8_t *end;
    uint64_t size;  /* bytes counted */
    uint32_t stage; /* the stage being imported */
    uint8_t flags;  /* import flags */
    cctx_context *ctx; /* scratch of the count pass comes from its chunk */
};

void link_arena_reset(link_arena *arena, cctx_context *ctx);
void link_arena_count(link_arena *arena, uint64_t n);
/* `n` bytes rounded, or null when the block is exhausted. */
void *link_arena_alloc(link_arena *arena, uint64_t n);
/* Allocates the counted size from the linker heap (nothing for 0) and
 * enters the fill pass: 0, or 2. The block goes to *block. */
int link_arena_commit(cctx_context *ctx, link_arena *arena, void **block);

/* Parses the container of every stage of the mask into roots[stage] (from
 * the linear allocator): 0, or the reader's status (3 also for a container
 * without the block of its slot's stage) with "L0001" "Invalid shader type
 * loaded"; on failure no root is left. */
int link_stage_containers_read(cctx_context *ctx, uint32_t stage_mask, const void *const containers[LINK_SLOT_COUNT],
                               const uint64_t sizes[LINK_SLOT_COUNT], cmpbe_chunk_QCF2 *roots[LINK_SLOT_COUNT],
                               link_log *log);
/* The same without the stages' input, output, image, sampler and
 * storage-block tables (left empty), and without the uniform table unless
 * `with_uniforms`: for a link that takes its symbols from a stored record
 * and the addresses its relocations name from there too. */
int link_stage_containers_read_code(cctx_context *ctx, uint32_t stage_mask,
                                    const void *const containers[LINK_SLOT_COUNT],
                                    const uint64_t sizes[LINK_SLOT_COUNT], cmpbe_chunk_QCF2 *roots[LINK_SLOT_COUNT],
                                    link_log *log, int with_uniforms);
/* Adopts the stage blocks of the state's mask and checks one language and
 * one hardware target: 0 or 3 with the "L0001" lines. */
int link_stage_containers_check(cmpbe_chunk_QCF2 *const roots[LINK_SLOT_COUNT], link_state *state, link_log *log);

/* One table into a list, in the arena's current pass: 0, 2 or 3. */
int link_import_symbol_table(cctx_context *ctx, link_arena *arena, const cmpbe_chunk_SSYM *table,
                             link_symbol_list *list, link_log *log);
/* The fragment outputs into the outputs list, with `extra` more entries
 * for the driver's depth output: 0, 2 or 3. */
int link_import_fragment_outputs(cctx_context *ctx, link_arena *arena, const cmpbe_chunk_FOTV *outputs,
                                 link_symbol_list *list, link_log *log, uint32_t extra);
/* One type as a node in *slot: 0, 2 (arena exhausted) or 3 (a type the
 * linker cannot represent). */
int link_import_type(link_arena *arena, link_symbol **slot, const cmpbe_chunk_TYPE *type, int allocated, int active,
                     int used, int view_dependent, link_log *log);
/* The vertex binary's name pairs onto the vertex outputs and fragment
 * inputs they name: 0 or 2. */
int link_import_name_pairs(uint32_t count, const cmpbe_chunk_EPTA *pairs, link_symbol_list *vertex_outputs,
                           link_symbol_list *fragment_inputs, link_log *log, link_arena *arena);

/* The container reader's callbacks: memory from the linear allocator
 * (user data: the common context); free and error do nothing. */
void *link_container_alloc(void *user, size_t size);
void link_container_free(void *user, void *ptr);
void link_container_error(cmpbe_chunk_stream *stream, int code, const char *message);

/* ---- Binary-cache streams ---------------------------------------------- */

struct link_blob_reader {
    const uint8_t *cursor;
    const uint8_t *end;
};

/* Followed in the same allocation by its data area. */
struct link_blob_writer {
    uint8_t *cursor;
    uint8_t *end;
};

/* A record field written as it lies in memory. */
struct link_blob_field {
    uint64_t offset;
    uint64_t size;
};

/* A pointer field and the 64-bit length field that goes with it. */
struct link_blob_var_field {
    uint64_t pointer_offset;
    uint64_t length_offset;
};

link_blob_reader *link_blob_reader_create(cmem_heap *heap, const void *data, size_t size);
/* Copies min(n, bytes left) and returns that count. */
size_t link_blob_read(link_blob_reader *reader, void *destination, size_t n);
size_t link_blob_reader_remaining(const link_blob_reader *reader);
void link_blob_reader_destroy(link_blob_reader *reader);
link_blob_writer *link_blob_writer_create(cmem_heap *heap, size_t capacity);
/* Copies min(n, room left) and returns that count. */
size_t link_blob_write(link_blob_writer *writer, const void *source, size_t n);
const void *link_blob_writer_data(const link_blob_writer *writer, size_t *size);
void link_blob_writer_destroy(link_blob_writer *writer);
/* 1 when every byte of the fields was transferred, else 0. Reading checks
 * the bytes left first, so a short blob leaves the record as it was. */
int link_blob_write_fields(link_blob_writer *writer, const void *record, const link_blob_field *fields, uint32_t count);
int link_blob_read_fields(link_blob_reader *reader, void *record, const link_blob_field *fields, uint32_t count);
/* Writes each pointer field's bytes; 1 when all were written. */
int link_blob_write_var_fields(link_blob_writer *writer, const void *record, const link_blob_var_field *fields,
                               uint32_t count);
/* Reads each pointer field's bytes (their lengths already in the record)
 * into fresh heap buffers; on success the old buffers are freed and
 * replaced (null for length 0) and the result is 1. A length beyond the
 * bytes left or a failed allocation gives 0 with the record untouched. */
int link_blob_read_var_fields(link_blob_reader *reader, cmem_heap *heap, void *record,
                              const link_blob_var_field *fields, uint32_t count);

/* The log as "count (u64, little-endian), text with its NUL". */
size_t link_log_serialized_size(const link_log *log);
int link_log_write(const link_log *log, link_blob_writer *writer);
/* 1 on success; 0 with the log unchanged for a short, forged or
 * unallocatable blob. */
int link_log_read(link_log *log, link_blob_reader *reader);

/* The blob the cache holds under `key`, in a linker heap buffer of *size
 * bytes, or null when there is none, it cannot be allocated or the cache
 * gives back another size. */
void *link_cache_fetch(cctx_context *ctx, const link_cache_callbacks *cache, const uint8_t key[LINK_CACHE_KEY_SIZE],
                       size_t *size);

/* The 32-character identifier of this build of the compiler and container
 * format, and its contribution to a cache key. */
extern const char link_build_id[33];
void link_cache_key_add_build_id(sha1_state *state);
/* Ends the digest and writes its 20 bytes as a cache key. */
void link_cache_key_finish(sha1_state *state, uint8_t key[LINK_CACHE_KEY_SIZE]);
/* A 64-bit digest of cached bytes that any change within one 8-byte word
 * always changes; it guards against a damaged cache, not a hostile one. */
uint64_t link_cache_digest(const void *data, uint64_t size);

/* The text a link compiles and keys a shader by: the one its usable code
 * came from, else its source. */
struct link_shader_text {
    const char *text; /* null without source */
    uint64_t size;    /* length + 1 */
    const uint32_t *lengths;
    uint32_t count;
};
link_shader_text link_shader_compile_text(const link_shader *shader);
/* Forgets the kept text of an earlier compile (a compile of the source
 * replaces it). */
void link_shader_drop_compiled_source(link_shader *shader);

#endif
