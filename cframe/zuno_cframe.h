/* The frame module. It keeps the state every frame of a common context
 * shares (allocators, the tiler chunk cache, the shared thread storage, the
 * frames-in-flight throttle, the sample-position tables), the frame object
 * that owns a frame's transient memory, queue and per-batch bookkeeping, the
 * draw state that job building reads, and the frame manager: the render
 * target of one EGL surface, framebuffer object, mipmap job or compute path,
 * with its attachment table, render-target formats and job chains.
 *
 * Frame-manager services as the GLES state, texture and EGL code know them,
 * and the names they have here:
 *   set_size (no attachments)       -> cframe_manager_set_default_size
 *   set_rotation / set_y_inverted   -> cframe_manager_set_layer_state_a (quarter
 *                                      turns 0..3) / _set_layer_state_b (mirror)
 *   frame_needs_flush               -> cframe_manager_has_pending_work
 *   frame_flush_allowed             -> cframe_manager_state_allows
 *   frame_has_jobs                  -> cframe_manager_frame_has_batch
 *   get_attachment_state            -> cframe_manager_get_attachment_flags
 *   get_attachment_slice            -> cframe_manager_get_attachment_level
 *   abandon_chain                   -> cframe_manager_abandon_slot
 *   end_frame_unsubmitted           -> cframe_manager_abandon_slots
 *   add_read_list / add_write_list  -> cframe_manager_use_resources_read / _write
 *   add_extra_list                  -> cframe_manager_keep_list
 *   add_wait_event                  -> cframe_manager_wait_event
 *
 * Status codes: 0 success, 2 out of memory (any failed allocation or
 * creation), 3 invalid request; other values pass through from command
 * marshalling and the allocators. */
#ifndef ZUNO_CFRAME_H
#define ZUNO_CFRAME_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include "base/zuno_base_gpu_job.h"
#include "cmar/zuno_cmar.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "cutils/list/zuno_cutils_list.h"
#include "gles/zuno_gles_render_state.h"
#include "memory/zuno_cmem.h"
#include "osu/zuno_osu.h"
#include "surface/include/zuno_cobj_surface.h"

struct cctx_context;
struct cdeps_tracker;

enum {
    CFRAME_OK = 0,
    CFRAME_ERROR_OUT_OF_MEMORY = 2,
    CFRAME_ERROR_INVALID = 3,
};

/* ---- Shared frame services: records ------------------------------------ */

#define CFRAME_PAGE_SIZE 4096u
#define CFRAME_CHUNK_CACHE_MAX 30u
#define CFRAME_SAMPLE_ORIENTATIONS 8u
#define CFRAME_SAMPLE_PATTERNS 5u
#define CFRAME_SAMPLE_TABLES (CFRAME_SAMPLE_ORIENTATIONS * CFRAME_SAMPLE_PATTERNS)
#define CFRAME_SAMPLE_TABLE_WORDS 33u

/* A growable GPU allocation that tiler heaps are built from; cached by the
 * context between uses. */
struct cframe_chunk {
    cctx_context *ctx;
    uint64_t handle;    /* base_mem_handle; 0 for the null chunk */
    uint32_t size;      /* bytes */
    uint64_t committed; /* committed pages when last released */
    cutils_dlist_item link;
};

/* Per-thread stack and work-group memory shared by the shader jobs of every
 * frame of a context. Replaced, never resized. */
struct cframe_thread_storage {
    cutils_refcount ref;
    cmem_hmem_handle memory;
    uint64_t wg_address; /* 0 without a work-group area */
    uint32_t stack_code; /* 16 << stack_code bytes of stack per thread */
    uint32_t wg_size;    /* per-instance work-group area, a power of two */
    uint32_t wg_size_code;
    uint32_t word_a; /* 0 */
    uint32_t word_b; /* 6 with a work-group area */
};

/* Frames retain it; the context's term waits until the last one is gone. */
struct cframe_quiesce {
    cutils_refcount ref;
    osup_sync_object idle;
};

/* The 128 KiB GPU region every context keeps for the frame module. */
struct cframe_gpu_region {
    cctx_context *ctx;
    uint64_t handle;
    uint32_t size;
    uint32_t padding;
    uint64_t words[2];
};

/* The frame module's area of the common context. Lock order: the chunk
 * cache mutex and the thread-storage mutex are leaves (each is taken alone,
 * before any allocator's mutex). */
struct cframe_cctx_state {
    cutils_dlist chunk_cache; /* most recently released first */
    cframe_thread_storage *thread_storage;
    pthread_mutex_t chunk_mutex;   /* the chunk cache and its count */
    pthread_mutex_t storage_mutex; /* the thread-storage pointer */
    cmem_pool records24a;
    cmem_pool chunk_records;   /* 48-byte chunk records */
    cmem_pool storage_records; /* 64-byte thread-storage blocks */
    cmem_hmem_heap gpu_heap;
    cmem_heap heap;
    cmem_pool small_pool; /* 24-byte objects */
    cmem_tagged_heap tagged_heap;
    uint64_t core_mask;
    cframe_gpu_region region;
    cmem_hmem_handle zero_block;
    cmem_linear_gpu tables;
    cmem_linear_chunk *table_chunks[2];
    sem_t throttle_all;   /* 20 batches in flight */
    sem_t throttle_large; /* 4 batches with a region in flight */
    struct {
        cutils_ptrdict programs; /* key -> link_program, one reference each */
        pthread_mutex_t mutex;
        uint32_t builds; /* programs built (or tried), atomic */
    } program_cache;
    uint8_t integer_position; /* internal programs may read the integer fragment position */
    cframe_quiesce quiesce;
    uint64_t sample_tables[CFRAME_SAMPLE_TABLES]; /* GPU addresses */

    cframe_chunk null_chunk;
    uint32_t chunk_count;
    uint32_t frame_id;
    uint32_t swap_count;
    uint32_t pending_counts[3];
    uint32_t outstanding_counts[3];
    uint32_t ready; /* every row succeeded */
};

/* ---- The module's rows of the common context ------------------------------ */

/* The CFRAME row: 1 on success, 0 on failure with nothing left behind. A
 * context without the API bits (flags & 3) gets no frame state. */
int cframe_cctx_init(cctx_context *ctx);
/* Waits for the last frame, then undoes every row. */
void cframe_cctx_term(cctx_context *ctx);
/* Every frame holds one reference; any thread. */
void cframe_cctx_retain(cctx_context *ctx);
void cframe_cctx_release(cctx_context *ctx);
cmem_heap *cframe_cctx_get_heap(cctx_context *ctx);
cmem_pool *cframe_cctx_get_small_pool(cctx_context *ctx);
cmem_tagged_heap *cframe_cctx_get_tagged_heap(cctx_context *ctx);
/* GPU address of the sample-position table of an orientation (0..7: the
 * surface's rotation and mirroring) and a sample pattern (0..4). */
uint64_t cframe_cctx_sample_table(cctx_context *ctx, uint32_t orientation, uint32_t pattern);
/* The table words of one orientation and pattern (33 words; what the GPU
 * copy holds). */
void cframe_sample_table_words(uint32_t orientation, uint32_t pattern,
                               uint32_t words[CFRAME_SAMPLE_TABLE_WORDS]);

/* ---- Shared frame services ------------------------------------------------ */

/* A chunk of size_pages pages with about commit_pages committed, from the
 * cache when one of that size is there; the null chunk for 0 pages; null on
 * failure. Any thread. */
cframe_chunk *cctx_tiler_chunk_get(cctx_context *ctx, uint32_t commit_pages, uint32_t size_pages);
/* Trims the commitment and caches the chunk, or frees it when 30 are cached. */
void cctx_tiler_chunk_release(cframe_chunk *chunk);
/* Committed pages as the kernel reports them; 0 for the null chunk or a
 * failed query. */
uint64_t cctx_tiler_chunk_committed(cframe_chunk *chunk);
/* The shared block, retained, with at least that stack code (0..16) and
 * work-group size; null on failure (the context then has no block). */
cframe_thread_storage *cctx_thread_storage_get(cctx_context *ctx, uint32_t stack_code, uint32_t wg_size);
void cctx_thread_storage_retain(cframe_thread_storage *block);
void cctx_thread_storage_release(cframe_thread_storage *block);
uint32_t cctx_next_frame_id(cctx_context *ctx);
/* Frames-in-flight throttle: at most 20 ended batches, 4 of them with a
 * region (`both`). Wait blocks; post releases. */
void cctx_throttle_wait(cctx_context *ctx, int both);
void cctx_throttle_post(cctx_context *ctx, int both);
uint32_t cctx_swap_count_increment(cctx_context *ctx);
void cframe_clear_pending_counters(cctx_context *ctx);
/* Kinds 0..2. */
uint32_t cctx_pending_count_add(cctx_context *ctx, uint32_t kind, uint32_t n);
uint32_t cctx_outstanding_count_sub(cctx_context *ctx, uint32_t kind, uint32_t n);
/* Sets the event's status and drops one reference. */
void cctx_event_complete_and_release(int32_t status, cmar_event *event);
/* Bits up to the highest set bit of the shader-core mask. */
uint32_t cctx_core_count(cctx_context *ctx);

/* ---- Frame memory and regions --------------------------------------------- */

struct cframe_frame_memory {
    uint32_t sequence;
    uint32_t frame_id;
    cmem_transient2 gpu_alloc_1; /* descriptors */
    cmem_transient host_alloc;   /* host records of the frame */
    cmem_transient2 gpu_alloc_2; /* bulk per-draw data */
    cmem_transient2 gpu_alloc_3; /* further descriptors */
};

/* A source of 512 MiB GPU regions for the batches of one frame. */
struct cframe_region_heap {
    cctx_context *ctx;
    cframe_frame_memory *owner;
    cmem_region_heap heap;
};

struct cframe_region {
    cmem_hmem_handle handle;
};

#define CFRAME_REGION_SIZE 0x20000000u
#define CFRAME_REGION_HEADER 64u

/* 0 or the region heap's status. */
int cframe_region_heap_open(cframe_region_heap *record, cctx_context *ctx, cframe_frame_memory *owner);
void cframe_region_heap_close(cframe_region_heap *record);
/* A region whose header {GPU address, size, 64} is written; null on failure. */
cframe_region *cframe_region_new(cframe_region_heap *record);
void cframe_region_free(cframe_region *region);
/* 1 when the region's used-size word passed its size, or it cannot be read. */
int cframe_region_overflowed(cframe_region *region);

/* ---- The frame object ------------------------------------------------------ */

#define CFRAME_SLOTS 4u
#define CFRAME_KEEPALIVE_ENTRIES 61u
#define CFRAME_MAX_HEAP_SLOTS 3u

/* Kept objects begin with a cutils_refcount. */
struct cframe_keepalive_block {
    cutils_dlist_item link;
    uint32_t count;
    cutils_refcount *objects[CFRAME_KEEPALIVE_ENTRIES];
};

struct cframe_keepalive_list {
    cutils_dlist blocks; /* first block, current block */
};

struct cframe_heap_entry {
    pthread_mutex_t mutex;
    uint32_t uses;
    cframe_chunk *chunk;
    uint32_t committed; /* pages, recorded when a batch lets go */
};

struct cframe_tiler_heap {
    cutils_refcount ref;
    cmar_event *last_use_event;
    uint32_t entry_count; /* 1 */
    uint32_t reserved_pages_a;
    cframe_heap_entry *entry_b_ptr;
    uint32_t reserved_pages_b;
    cframe_heap_entry entry_a;
    cframe_heap_entry entry_b;
    cctx_context *ctx;
};

struct cframe_batch_completion {
    cutils_refcount ref;
    cmar_event *last_event;
};

struct cframe_frame;

struct cframe_frame_batch {
    cctx_context *ctx;
    cmem_transient_block *saved_epochs[4];
    cframe_region *region;
    cframe_keepalive_list keep_lists[CFRAME_SLOTS];
    cframe_tiler_heap *tiler_heap;
    cmar_event *slot_events[CFRAME_SLOTS]; /* slot 3: the done event */
    cmar_dependency_list *dep_lists[CFRAME_SLOTS];
    cmar_slot_set *slot_sets[CFRAME_SLOTS];
    cframe_batch_completion completion;
    cframe_frame *frame;
    uint32_t no_throttle;
    /* Never the same for two batches of the process (never 0): a batch's
     * memory comes back for another batch, its address with it. */
    uint64_t serial;
};

struct cframe_heap_range {
    uint64_t start;
    uint64_t end;
};

struct cframe_frame {
    cctx_context *ctx;
    cframe_frame_memory memory;
    cmar_queue *queue;
    cmar_executor *executor;
    cframe_frame_batch *batch;
    cmar_event *last_done;
    cmem_transient_block *epochs[4]; /* GPU 1, GPU 2, GPU 3, host */
    uint32_t work_scale;
    uint32_t heap_slot_count;
    uint32_t heap_slot_cursor;
    cframe_tiler_heap **heap_slots;
    uint32_t flags; /* bit 0: unthrottled */
    cmar_event *wait_event;
    cutils_refcount ref;
    uint64_t work_history[8];
    uint32_t work_cursor;
    cframe_region_heap region_heap;
    uint8_t force_large_heap;
    uint8_t fresh_frame;
};

enum {
    CFRAME_FRAME_UNTHROTTLED = 1u << 0,
    CFRAME_SUBMIT_KEEP_SLOT = 1u << 0, /* leave keep-alive list and user event */
};

/* Creates a frame with heap_slot_count (1..3) tiler heaps in rotation; 0 or 2. */
int cframe_frame_new(cctx_context *ctx, cframe_frame **out, uint32_t heap_slot_count, uint32_t flags);
/* Drops the wait event, ends the frame and lets go of the creation
 * reference; the frame goes once its last batch has completed. */
void cframe_frame_delete(cframe_frame *frame);
/* Hands the current batch to the GPU; its memory comes back when its done
 * event completes. May wait on the frames-in-flight throttle. */
void cframe_frame_end(cframe_frame *frame);
/* Enqueues payload on the frame's queue for slot 0..3; the out event, when
 * asked for, is retained. */
int cframe_frame_submit(cframe_frame *frame, uint32_t slot, void *payload, cmar_event **out, uint32_t flags);
/* The batch's user event of slot 0..2 (no reference), or the done event
 * for slot 3; null on failure. */
cmar_event *cframe_frame_get_event(cframe_frame *frame, uint32_t slot);
cmar_event *cframe_frame_get_done_event(cframe_frame *frame);
cmar_dependency_list *cframe_frame_get_dependency_list(cframe_frame *frame, uint32_t slot);
cmar_slot_set *cframe_frame_get_slot_set(cframe_frame *frame, uint32_t slot);
int cframe_frame_add_dependency(cframe_frame *frame, uint32_t slot, cmar_event *event);
/* Appends to a keep-alive list (blocks from the frame's host allocator);
 * the objects are retained. 0 or 2 (the list unchanged). */
int cframe_keepalive_add(cframe_frame *frame, cframe_keepalive_list *list, cutils_refcount *object);
/* At most 61 objects; a list that does not fit the current block goes
 * into a fresh one. */
int cframe_keepalive_add_list(cframe_frame *frame, cframe_keepalive_list *list,
                              cutils_refcount *const *objects, uint32_t count);
/* Releases every kept object, newest first within each block. */
void cframe_keepalive_release(cframe_keepalive_list *list);
int cframe_frame_keep(cframe_frame *frame, cutils_refcount *object, uint32_t slot);
int cframe_frame_keep_list(cframe_frame *frame, cutils_refcount *const *objects, uint32_t count, uint32_t slot);
cmar_event *cframe_frame_get_last_event(cframe_frame *frame);
int cframe_frame_flush_queue(cframe_frame *frame);
int cframe_frame_get_heap_range(cframe_frame *frame, cframe_heap_range *range, uint32_t layer, uint64_t count);
bool cframe_frame_heap_is_small(cframe_frame *frame, uint64_t count);
cframe_region *cframe_frame_get_region(cframe_frame *frame);
void cframe_frame_abandon_slot(cframe_frame *frame, uint32_t slot, cmar_event *after_event);
void cframe_frame_abandon_slot_after_two(cframe_frame *frame, cmar_event *event_a, cmar_event *event_b);
uint64_t cframe_frame_get_memory_usage(cframe_frame *frame);
/* The page reservation a new heap gets from the frame's work history. */
uint32_t cframe_frame_wanted_heap_pages(const cframe_frame *frame);
/* P(x) of the heap sizing: pages for x primitives' worth of tiler data. */
uint64_t cframe_heap_pages_for(uint64_t x);

/* ---- Draw state ------------------------------------------------------------ */

#define CSTATE_TARGETS 4u
#define CSTATE_RESOURCE_SLOTS 864u
#define CSTATE_STAGES 6u
#define CSTATE_UNIFORM_BINDINGS 73u
#define CSTATE_SYSVAL_SLOTS 70u
#define CSTATE_ATOMIC_COUNTER_SLOTS 8u
#define CSTATE_BUILTIN_WORDS 8u
#define CSTATE_ATTRIBUTES 18u
#define CSTATE_ALL_STAGES 63u

/* Dirty word bits. */
enum : uint32_t {
    CSTATE_DIRTY_RENDER = 1u << 0, /* render state, targets or program */
    CSTATE_DIRTY_VERTEX = 1u << 1, /* vertex attribute record */
    CSTATE_DIRTY_VIEWPORT = 1u << 2,
    CSTATE_DIRTY_XFB = 1u << 3,
    CSTATE_DIRTY_ALL = 15u,
};

/* Stage dirty bytes, bit s = stage s stale. */
enum { CSTATE_DIRTY_SAMPLERS = 0, CSTATE_DIRTY_TEXTURES = 1, CSTATE_DIRTY_UNIFORM_BUFFERS = 2, CSTATE_DIRTY_PUSH = 3 };

/* Pending pre-job bits. */
enum : uint32_t {
    CSTATE_PREJOB_POINT = 1u << 0,
    CSTATE_PREJOB_VERTEX = 1u << 1,
    CSTATE_PREJOB_COMPUTE = 1u << 2,
};

struct cstate_draw_state;
struct render_state;

/* Blocks bound to a draw state are edited between map and unmap only; the
 * owner pointer says which draw state an edit makes stale. */
struct cstate_viewport_block {
    uint8_t descriptor[32];
    cstate_draw_state *owner;
};

struct cstate_render_block {
    uint8_t descriptor[64];
    cstate_draw_state *owner;
};

struct cstate_sampler_record {
    uint8_t descriptor[32];
    cstate_draw_state *owner;
    uint32_t compare; /* the logical compare value */
};

/* Shared between contexts; the count is atomic. */
struct cstate_texture_record {
    cutils_refcount ref;
    uint8_t descriptor[32];
    cobj_pixel_format format; /* of the sampled surface: which channels read as 0 or 1 */
};

/* Attribute record: the header below, then `buffer count` buffer
 * descriptors of 16 bytes (the owner allocates them with the record). */
struct cstate_vertex_input {
    uint64_t address; /* the index buffer's GPU address for the vertex record */
    uint32_t dirty;
    uint32_t buffer_count; /* low 28 bits */
    uint32_t attributes[CSTATE_ATTRIBUTES][2];
};
static_assert(sizeof(cstate_vertex_input) % 16 == 0, "buffer descriptors follow the attribute record");

struct cstate_xfb_buffer {
    uint64_t address;
    uint64_t aligned_address; /* the address with its low 6 bits cleared */
    uint64_t size;
    uint64_t offset; /* write offset */
};

struct cstate_xfb {
    cstate_xfb_buffer buffers[4];
};
static_assert(sizeof(cstate_xfb_buffer) == 32, "transform-feedback buffer entry");

struct cstate_target_format {
    uint64_t format;
    uint32_t b;
    uint32_t a;
};

struct cstate_resource_slot {
    void *first;  /* sampler-state record; slot 864: vertex attribute record */
    void *second; /* texture record; slot 864: image attribute record */
};

struct cstate_uniform_binding {
    uint64_t address; /* 0 = nothing bound */
    uint32_t size;
};

struct cstate_sysval_slot {
    void *pointer;
    uint32_t size;
};

/* A compiled fragment variant as the fragment-state build reads it. Its
 * shader descriptor holds the renderer-state fields of the shader (bytes
 * 0..17 and 48..63) and the information word at 48: bit 17 keeps the
 * variant (no early-test search), byte 51 bit 0 is the shader flag every
 * target's render state is given. `flags` are the binary's shader flags
 * (depth or stencil written, side effects ...) the pixel operations read. */
struct cstate_fragment_variant {
    alignas(8) uint8_t shader[64];
    uint32_t flags;
    uint32_t sizes[2]; /* first and second size */
    uint32_t target_kind[CSTATE_TARGETS];
    uint32_t target_word[CSTATE_TARGETS];
};

/* What the fragment stage writes to a colour target, as far as the
 * linker could tell. */
enum : uint32_t {
    CSTATE_OUTPUT_ZERO = 1,
    CSTATE_OUTPUT_ONE = 2,
    CSTATE_OUTPUT_UNIFORM = 4,  /* a uniform's value */
    CSTATE_OUTPUT_TEXTURE = 8,  /* one channel of a texture fetch */
    CSTATE_OUTPUT_PRODUCT = 16, /* uniform times texture channel */
    CSTATE_OUTPUT_KIND_32 = 32,
};

struct cstate_fragment_output {
    uint32_t kind;
    const void *symbol;  /* the uniform of kinds 4 and 16 */
    uint32_t element;    /* its array element */
    uint32_t stage_mask; /* its stages; bit 5: read from the fragment stage */
    uint32_t slot;       /* the texture's resource slot, kinds 8 and 16 */
    uint32_t channel;    /* the fetched channel 0..3 */
};

/* The fragment side of the bound program for one draw: the variant the
 * draw's key selected and what the program's records say about its
 * outputs. The variant selection fills it; the callbacks reach the
 * program's variant table and uniform storage. */
struct cstate_fragment_program {
    const cstate_fragment_variant *variant; /* null: no fragment variant */
    uint32_t variant_key;
    uint32_t key_bits;      /* bit 20: the program has early-test variants */
    uint8_t has_fragment_stage;
    uint8_t write_masks[CSTATE_TARGETS]; /* 4-bit component masks */
    cstate_fragment_output outputs[CSTATE_TARGETS];
    void *user;
    /* The variant whose key matches under the mask, or null. */
    const cstate_fragment_variant *(*find_variant)(void *user, uint32_t key, uint32_t mask);
    /* Non-zero when the uniform exists; its first 32 bits, type and size. */
    int (*uniform_value)(void *user, uint32_t fragment, const void *symbol, uint32_t element, uint32_t *value,
                         uint32_t *type, uint32_t *size);
};

struct link_variant;

/* The fragment program the job builder gives the fragment-state build: the
 * selected link variants in the fragment state's own form. */
struct cstate_fragment_link {
    cstate_fragment_program program;
    cstate_fragment_variant variants[2]; /* the draw's, and an early-test one */
    const link_variant *selected[2];
};

/* The jobs of the previous draw, kept so that an equal draw over unchanged
 * state copies them instead of building them (see
 * zuno_cframe_stage_jobs.cpp for when a kept draw may be copied). The
 * snapshot holds the job block, then the varying table when that is an
 * allocation of its own; each patch names an address field in it and the
 * per-draw allocation it points into. */
enum : uint32_t {
    CSTATE_MEMO_BYTES = 1024,
    CSTATE_MEMO_PATCHES = 24,
    CSTATE_MEMO_REQUEST_BYTES = 192,
};

struct cstate_memo_patch {
    uint16_t at;     /* byte offset in the snapshot */
    uint8_t target;  /* 0 the job block, 1 the varying table, 2 the varying buffers */
    uint8_t padding;
};

struct cstate_draw_memo {
    uint8_t valid;
    uint8_t combined;    /* one combined job, else a vertex and a tiler job */
    uint8_t table_pool;  /* a table of its own: 1 from the third allocator */
    uint8_t patch_count;
    uint8_t has_index;   /* the request named index information */
    uint8_t pass_through; /* its varying table copies attribute buffers */
    uint8_t padding[2];
    uint64_t changes;    /* the draw state's change count it was built at */
    uint64_t frame_identity;
    const void *program;
    const void *vertex_record;
    const struct link_variant *variants[2]; /* the vertex and fragment variants its tables serve */
    uint64_t index_address;   /* the vertex record's index address */
    uint32_t generations[2][2]; /* vertex, fragment: texture and uniform generations */
    uint32_t stage_dirty;     /* the vertex and fragment stages' table bits */
    uint32_t range[2];
    uint32_t index[2];
    uint32_t block_bytes;     /* the job block */
    uint32_t table_bytes;     /* the varying table of its own (0: in the block) */
    uint64_t buffer_bytes;    /* the varying buffers */
    uint32_t tiler_at;        /* offset of the tiler job (separate jobs) */
    uint32_t vertex_dcd;      /* offset of the vertex side's draw descriptor */
    uint32_t table_at;        /* offset of the varying table */
    uint32_t sizes[3];        /* the first job's size maxima */
    uint32_t tiler_sizes[2];  /* the tiler job's (separate jobs) */
    uint64_t old[3];          /* where the block, the table and the buffers were */
    cstate_memo_patch patches[CSTATE_MEMO_PATCHES];
    alignas(8) uint8_t request[CSTATE_MEMO_REQUEST_BYTES]; /* the request, pointers cleared */
    alignas(8) uint8_t bytes[CSTATE_MEMO_BYTES];
};

/* The last dispatch the job builder built in full, kept so that a dispatch
 * of the same program and request in the same frame, with nothing changed
 * since but system-value slots, copies its job: as it is when none of the
 * slots its storage built-ins read was set, else with those built-ins and
 * the tables that hold them made again (the bytes a full build writes). */
enum : uint32_t { CSTATE_COMPUTE_MEMO_ENTRIES = 16 };

/* How the kept dispatch's tables follow a changed storage built-in, found
 * when it is kept: the storage entries whose built-ins read system-value
 * slots (count CSTATE_FORM_UNLISTED: more than the lists hold, every entry
 * walked), each with its readers in the push block and found from its
 * slot (the slot's first entry, then each entry's next of the same slot),
 * and whether the push block and the uniform table are then patched,
 * built again or absent. */
enum : uint8_t { CSTATE_FORM_NONE, CSTATE_FORM_PATCH, CSTATE_FORM_BUILD };
enum : uint8_t { CSTATE_FORM_UNLISTED = 0xFF, CSTATE_FORM_END = 0xFF };
struct cstate_storage_form {
    uint8_t count;
    uint8_t push;
    uint8_t uniforms;
    uint8_t padding[5];
    uint8_t entries[CSTATE_COMPUTE_MEMO_ENTRIES];
    uint8_t next[CSTATE_COMPUTE_MEMO_ENTRIES];
    uint8_t first[CSTATE_SYSVAL_SLOTS];
    uint8_t padding2[2];
    uint64_t push_entries[CSTATE_COMPUTE_MEMO_ENTRIES];
};

struct cstate_compute_memo {
    uint8_t valid;
    uint8_t padding[3];
    uint32_t stage_dirty;     /* the compute stage's table bits */
    uint64_t changes;         /* the change count it was built at, system-value sets left out */
    uint64_t frame_identity;
    const void *program;
    const struct link_variant *variant;
    uint32_t generations[2];  /* the compute stage's texture and uniform generations */
    uint64_t reads[2];        /* the system-value slots its storage built-ins read */
    cstate_storage_form form;
    alignas(8) uint8_t request[CSTATE_MEMO_REQUEST_BYTES]; /* the request, pointers cleared */
    alignas(8) uint8_t job[GPU_COMPUTE_JOB_BYTES];
};

struct cstate_draw_state {
    cstate_target_format targets[CSTATE_TARGETS];
    uint32_t target_count;
    uint32_t draw_buffer_mask;
    uint32_t layer_count;
    cframe_frame_memory *frame_memory;
    cutils_refcount *program; /* a program instance; its count leads it */
    cstate_resource_slot slots[CSTATE_RESOURCE_SLOTS + 1];
    void *render_states[CSTATE_TARGETS];
    cstate_viewport_block *viewport;
    cstate_render_block *render;
    float line_width;
    uint64_t occlusion_address;
    void *blend_descriptors[CSTATE_TARGETS];
    uint32_t dirty;
    uint32_t pending_prejobs;
    uint8_t rasterizer_discard;
    uint8_t xfb_overflow;
    cstate_xfb *xfb;
    cstate_uniform_binding uniform_buffers[CSTATE_UNIFORM_BINDINGS];
    cstate_sysval_slot sysvals[CSTATE_SYSVAL_SLOTS];
    uint64_t builtin_words[CSTATE_BUILTIN_WORDS];
    uint32_t variant_key;
    uint32_t fragment_key;
    uint8_t single_pass_multiview;
    uint8_t builtin_word_mask; /* bit n: built-in word n is non-zero */
    uint64_t primitive_template[3];
    uint64_t raster_word;
    uint32_t raster_word_high;
    uint8_t render_defaults[16]; /* blend descriptor of slots without a target */
    uint32_t point_counter;
    uint64_t frame_identity;
    const struct cstate_fragment_program *fragment_program;
    uint8_t *renderer_state; /* the cached renderer-state block (its GPU address) */
    const struct cstate_fragment_variant *fragment_variant;
    uint32_t shader_maxima[2];
    uint8_t *viewport_copy;
    void *stage_tables[4][CSTATE_STAGES];
    uint32_t stage_generations[3][CSTATE_STAGES];
    uint8_t stage_dirty[4];
    /* What a stage's tables were built from, for a build whose only change
     * is built-in words: it copies them and patches those words. The
     * variant that filled the push block (null: never patched) and its
     * entries that read built-in words; the uniform copy of the default
     * storage (0: none) and the uniform-table words that point into it. */
    const struct link_variant *push_variants[CSTATE_STAGES];
    uint64_t push_builtin_entries[CSTATE_STAGES];
    uint64_t uniform_storage[CSTATE_STAGES];
    uint64_t storage_words[CSTATE_STAGES];
    alignas(8) uint8_t prejob_template[256];
    uint8_t template_valid;
    uint64_t view_data_address;
    uint64_t atomic_counters[CSTATE_ATOMIC_COUNTER_SLOTS]; /* GPU addresses; 0: none */
    cstate_fragment_link fragment_link; /* filled by the job builder */
    /* Counts every change a setter makes (and each cstate_note_change):
     * the kept draw is copied only while it stands where it was built. */
    uint64_t changes;
    cstate_draw_memo memo;
    uint64_t copied_draws; /* draws built as a copy of the kept one */
    /* The changes cstate_set_sysval counted, and the slots it set since
     * the kept dispatch was built or copied (a bit a slot). */
    uint64_t sysval_changes;
    uint64_t sysvals_set[2];
    cstate_compute_memo compute_memo;
    uint64_t copied_dispatches; /* dispatches built as a copy of the kept one */
};

void cstate_init(cstate_draw_state *s);
/* A holder that edits a record the draw state reads (a program instance's
 * stage records, a texture record's descriptor) in place, past the
 * generations the record keeps, says so here: the kept draw is dropped. */
void cstate_note_change(cstate_draw_state *s);
/* Unbinds the program and every texture record. */
void cstate_term(cstate_draw_state *s);
/* Everything cached lived in the previous frame's memory: all stale. */
void cstate_set_frame_memory(cstate_draw_state *s, cframe_frame_memory *memory);
/* Compares the attached frame memory's first 64 bits with the identity the
 * caches were built for; on a change marks everything stale. 1 on a change. */
int cstate_check_frame_change(cstate_draw_state *s);
void cstate_bind_program(cstate_draw_state *s, cutils_refcount *program);
void cstate_bind_texture_record(cstate_draw_state *s, uint32_t n, cstate_texture_record *record);
void cstate_bind_sampler_record(cstate_draw_state *s, uint32_t n, cstate_sampler_record *record);
cstate_sampler_record *cstate_sampler_state_map(cstate_sampler_record *record);
void cstate_sampler_state_unmap(cstate_sampler_record *record, int changed);
uint32_t cstate_sampler_get_compare(const cstate_sampler_record *record);
/* 1 when the descriptor's compare bit changed. */
int cstate_sampler_set_compare(cstate_sampler_record *record, uint32_t value);
void cstate_bind_viewport_state(cstate_draw_state *s, cstate_viewport_block *block);
cstate_viewport_block *cstate_viewport_state_map(cstate_viewport_block *block);
void cstate_viewport_state_unmap(cstate_viewport_block *block, int changed);
void cstate_bind_render_state(cstate_draw_state *s, cstate_render_block *block);
cstate_render_block *cstate_render_state_map(cstate_render_block *block);
void cstate_render_state_unmap(cstate_render_block *block, int changed);
void cstate_bind_vertex_input(cstate_draw_state *s, cstate_vertex_input *record);
void cstate_set_image_input(cstate_draw_state *s, cstate_vertex_input *record);
void cstate_set_transform_feedback(cstate_draw_state *s, cstate_xfb *xfb);
/* Binds `state` as colour target n (0 to 3) and gives it the target's index
 * and format. */
void cstate_set_blend_target(cstate_draw_state *s, uint32_t n, render_state *state);
/* Target n's format word (null: no colour buffer) and its two values
 * (sample count b, format variant a), forwarded to its render state. */
void cstate_set_target_format(cstate_draw_state *s, uint32_t n, const cobj_pixel_format *format, uint32_t a,
                              uint32_t b);
/* The number of colour targets; each bound render state below it learns its
 * index among them. */
void cstate_set_target_count(cstate_draw_state *s, uint32_t count);
void cstate_set_draw_buffer_mask(cstate_draw_state *s, uint32_t mask);
void cstate_set_layer_count(cstate_draw_state *s, uint32_t count);
void cstate_set_raster_state(cstate_draw_state *s, const uint8_t record[12]);
void cstate_set_pipeline_state(cstate_draw_state *s, const uint8_t record[24]);
void cstate_set_rasterizer_discard(cstate_draw_state *s, uint8_t on);
void cstate_set_line_width(cstate_draw_state *s, float width);
float cstate_get_line_width(const cstate_draw_state *s);
void cstate_set_occlusion_address(cstate_draw_state *s, uint64_t address);
void cstate_set_xfb_flag(cstate_draw_state *s, uint8_t flag);
uint8_t cstate_get_xfb_flag(const cstate_draw_state *s);
void cstate_bind_buffer(cstate_draw_state *s, uint32_t n, uint64_t address, uint32_t size);
void cstate_set_sysval(cstate_draw_state *s, uint32_t n, void *pointer, uint32_t size);
/* Atomic-counter slot n (0 to 7) := the GPU address of its counters. */
void cstate_set_atomic_counter_address(cstate_draw_state *s, uint32_t n, uint64_t address);
void *cstate_get_sysval(const cstate_draw_state *s, uint32_t n);
void cstate_clear_sysvals(cstate_draw_state *s);
void cstate_set_builtin_word(cstate_draw_state *s, uint32_t n, uint64_t value);
void cstate_address_set(cstate_vertex_input *record, uint64_t address);
uint64_t cstate_address_get(const cstate_vertex_input *record);
void cstate_vertex_input_set_count(cstate_vertex_input *record, uint32_t count);
uint32_t cstate_vertex_input_get_count(const cstate_vertex_input *record);
uint32_t *cstate_vertex_input_attribute(cstate_vertex_input *record, uint32_t n);
uint8_t *cstate_vertex_input_buffer(cstate_vertex_input *record, uint32_t n);
void cstate_vertex_input_mark_attributes(cstate_vertex_input *record, uint32_t value, uint32_t mask);
void cstate_vertex_input_mark_buffers(cstate_vertex_input *record, uint32_t value, uint32_t mask);
void cstate_vertex_input_init_attributes(cstate_vertex_input *record);
void cstate_xfb_clear(cstate_xfb *xfb);
void cstate_xfb_set_buffer(cstate_xfb *xfb, uint32_t n, uint64_t address, uint64_t size);
void cstate_xfb_reset_offsets(cstate_xfb *xfb);
void cstate_xfb_nop(cstate_xfb *xfb);

/* ---- Fragment state ---- */

/* Offsets in a GPU draw descriptor. */
enum : uint32_t {
    CSTATE_DCD_FLAGS = 0,
    CSTATE_DCD_RENDERER_STATE = 56,
    CSTATE_DCD_VIEWPORT = 96,
    CSTATE_DCD_SIZE = 128,
};

/* The fragment program the next builds read (kept by pointer); a change
 * marks the renderer state dirty. */
void cstate_set_fragment_program(cstate_draw_state *s, const cstate_fragment_program *program);
/* Writes the draw descriptor's renderer-state and viewport pointers,
 * rebuilding the renderer-state block (renderer state plus blend
 * descriptors, from `gpu`) only when the render state, targets or program
 * changed, and the viewport copy only when the viewport changed. 0, or the
 * render state's or allocation's result with the dirty bits kept. */
int cstate_build_fragment_state(cstate_draw_state *s, cmem_transient2 *gpu, uint8_t dcd[CSTATE_DCD_SIZE]);
/* 0 not classified, 1 the output is zero, 2 one, 3 kind 32; only for
 * targets that blend. */
uint32_t cstate_classify_target(const cstate_draw_state *s, uint32_t target);
/* 0, 1 (the uniform holds 0) or 2 (it holds 1). */
uint32_t cstate_classify_uniform(const cstate_draw_state *s, const void *symbol, uint32_t element,
                                 uint32_t stage_mask);

/* ---- Fragment pixel operations ---- */

/* Pixel-kill and depth/stencil-update operations of a draw (2 bits each). */
struct cstate_pixel_update {
    uint32_t kill;   /* P */
    uint32_t update; /* Z */
};
/* Whether the fragment shader can be dropped, and the blend summary:
 * bit 0 some target reads the destination, bit 1 some target is enabled,
 * bit 2 every considered target is enabled. */
struct cstate_pixel_summary {
    uint32_t kill_shader; /* K */
    uint32_t blend;       /* X */
};
/* Decides the pixel operations from the draw's blend descriptors (`count`
 * slots of 16 bytes), its 64-byte renderer state, its draw descriptor's
 * flags word 0 and the fragment shader's flags word. Slots at or past the
 * target count count only with pixel local storage on their render state. */
void cstate_pixel_ops(const cstate_draw_state *s, const uint8_t *blend_descriptors, uint32_t count,
                      const uint8_t renderer_state[64], uint32_t draw_flags, uint32_t shader_flags,
                      cstate_pixel_update *update, cstate_pixel_summary *summary);
/* Writes the decision into the renderer state (the shader pointer is
 * cleared when the shader can be dropped); 0. */
int cstate_apply_pixel_ops(const cstate_draw_state *s, uint32_t shader_flags, const cstate_pixel_update *update,
                           const cstate_pixel_summary *summary, uint8_t renderer_state[64], uint32_t draw_flags);
/* Takes the shader's own fields of a 64-byte shader descriptor into the
 * renderer state, keeping the draw's depth, stencil and blend fields. */
void cstate_merge_shader_state(uint8_t renderer_state[64], const uint8_t shader[64]);
/* The program's variant that runs the depth and stencil tests before the
 * shader, when the draw neither kills nor updates anything late and keeps
 * its shader; null otherwise. */
const cstate_fragment_variant *cstate_find_early_variant(const cstate_draw_state *s, const uint8_t renderer_state[64],
                                                         const cstate_pixel_update *update,
                                                         const cstate_pixel_summary *summary);

/* ==== The frame manager ==================================================== */

/* Attachment bits: colour n owns 0xF << 4n, stencil one bit per stencil bit,
 * depth one bit. Operation flags above them. */
enum : uint32_t {
    CFRAME_BITS_STENCIL = 0x00FF0000u,
    CFRAME_BITS_DEPTH = 0x01000000u,
    CFRAME_BITS_DEPTH_STENCIL = 0x01FF0000u,
    CFRAME_BITS_ALL = 0x01FFFFFFu,
    CFRAME_OP_DITHER = 0x02000000u,   /* clears: dithering on */
    CFRAME_OP_GEOMETRY = 0x04000000u, /* drawn */
    CFRAME_OP_WORK_8 = 0x08000000u,
    CFRAME_OP_WORK_10 = 0x10000000u,
    CFRAME_OP_WORK_20 = 0x20000000u,
};

static inline uint32_t cframe_colour_bits(uint32_t n)
{
    return 0xFu << (4u * n);
}

/* Attachment kinds. */
enum {
    CFRAME_KIND_STENCIL = 0,
    CFRAME_KIND_DEPTH = 1,
    CFRAME_KIND_COLOUR = 2,
    CFRAME_KIND_DEPTH_STENCIL = 3, /* kept in the depth slot */
};

#define CFRAME_COLOUR_TARGETS 4u
#define CFRAME_SLOT_DEPTH 4u
#define CFRAME_SLOT_STENCIL 5u
#define CFRAME_ATTACHMENT_SLOTS 6u
#define CFRAME_MAX_LAYERS 256u

struct cframe_manager;
struct cframe_ms_set;      /* a layer's multisample surface set */
struct cframe_layer_record; /* a layer's framebuffer-descriptor templates */

/* Rectangles of the render area, damage and tile map: inclusive corners. */
struct cframe_rect {
    uint32_t x0, y0, x1, y1;
};
static_assert(sizeof(cframe_rect) == 16, "rectangle record");

/* ---- Render-target formats ------------------------------------------------ */

/* The codes the render-target descriptors need for one attachment format;
 * recomputed only when the attachment's format word changes. */
struct cframe_target_format {
    uint64_t format;         /* canonical pixel-format word */
    uint32_t yuv_a, yuv_b;
    uint32_t swizzle[4];     /* output component c <- format channel swizzle[c] */
    uint32_t bit20;
    uint32_t tile_code;      /* tile-buffer format */
    uint8_t planar;
    uint8_t compressible;
    uint8_t compressible_yuv;
    uint8_t no_conversion;
    uint32_t writeback_code;
    uint32_t layout_code;    /* 1, 2, 12 or 13 */
    uint32_t yuv_kind;
};

/* Stores `format` and recomputes the record unless the word is compatible
 * with the one it holds. 0, or 3 for a word with no native form. */
int cframe_target_format_set(uint64_t format, cframe_target_format *record);
void cframe_target_format_compute_swizzle(cframe_target_format *record);
/* Bytes of one writeback element: by record, or by writeback code (0 above 29). */
uint32_t cframe_target_format_bytes_per_pixel(const cframe_target_format *record);
uint32_t cframe_target_format_element_size(uint32_t code);
/* Tile-buffer bytes per sample. */
uint32_t cframe_target_format_bytes_per_sample(const cframe_target_format *record);
/* Channel widths of the packed tile formats; false for other tile codes. */
bool cframe_target_format_channel_bits(const cframe_target_format *record, uint32_t out[4]);
uint32_t cframe_target_format_tile_bytes(const cframe_target_format *record, uint32_t samples_log2,
                                         uint32_t storage_mode);
bool cframe_target_format_is_compressed(const cframe_target_format *record);
/* The depth writeback code of a depth target's record: the depth formats
 * (ids 75..79) carry it as their parameter A, other records as their
 * writeback code. */
uint32_t cframe_target_format_depth_code(const cframe_target_format *record);
/* Colour targets of this class need the post-frame pass in storage mode 1. */
bool cframe_target_format_post_frame_class(uint64_t format);
bool cframe_target_format_blendable_check(const cframe_target_format *record);
/* Samples of a pixel side by side in one row (storage mode 2). */
bool cframe_target_format_is_sample_linear(uint64_t format);
bool cframe_target_format_get_compressible(const cframe_target_format *record);
bool cframe_target_format_get_no_conversion(const cframe_target_format *record);
void cframe_target_format_set_no_conversion(cframe_target_format *record);
void cframe_target_format_set_compressed(cframe_target_format *record);
/* Largest plane block (1 x 1 unless planar). */
void cframe_target_format_max_block(const cframe_target_format *record, uint32_t *width, uint32_t *height);

/* ---- Sizing and sample-layout helpers ------------------------------------- */

struct cframe_tiler_hint {
    uint16_t hierarchy_mask; /* bit k: bins of 16 << k pixels */
};

uint32_t cframe_sample_width_factor(uint64_t format, uint32_t sample_type);
uint32_t cframe_sample_height_factor(uint64_t format, uint32_t sample_type);
/* The format word with the layout code of the sample type in bits 37..39. */
uint64_t cframe_format_set_sample_layout(uint64_t format, uint32_t sample_type);
uint32_t cframe_sample_type_clamp(uint32_t type);
uint64_t cframe_tiler_bin_count(const cframe_tiler_hint *hint, uint32_t width, uint32_t height);
/* (a + b - 1) / b; 0 when b is 0. */
uint32_t cframe_div_round_up(uint32_t a, uint32_t b);
/* Format word of a raw tile-buffer target of n bytes per pixel. */
uint64_t cframe_raw_tile_format(uint32_t bytes_per_pixel);
/* GPU address of one layer of the instance's first plane. */
void cobj_instance_layer_address(const cobj_surface_instance *instance, uint32_t layer, uint64_t *address,
                                 uint64_t *size, int32_t *stride);
bool cobj_instance_has_level(const cobj_surface_instance *instance, uint32_t level);
/* Tile size code (8: 16x16 ... 4: 4x4) for the targets, and the per-tile
 * colour-buffer bytes in *allocation. */
uint32_t cframe_layer_set_choose_tile_size(const cframe_target_format *const *targets, uint32_t count,
                                           uint32_t samples_log2, uint32_t extra_count, uint64_t *allocation);

/* ---- GPU job headers and chains ------------------------------------------- */

/* The 32 bytes that start every GPU job (little-endian, GPU memory). */
struct cframe_job_header {
    uint8_t status[16];  /* filled by the GPU */
    uint8_t type;        /* bit 0: 64-bit next pointer; type code in bits 1..7 */
    uint8_t flags;       /* bit 0 barrier, bit 3 wait hint, bits 6/7 same tiler family */
    uint16_t index;
    uint16_t dependency[2];
    uint64_t next;       /* GPU address; 0 ends the chain */
};
static_assert(sizeof(cframe_job_header) == 32, "job header");
static_assert(offsetof(cframe_job_header, type) == 16, "job header");
static_assert(offsetof(cframe_job_header, index) == 18, "job header");
static_assert(offsetof(cframe_job_header, next) == 24, "job header");

enum : uint8_t {
    CFRAME_JOB_NULL = 3,        /* type byte of a null job */
    CFRAME_JOB_WRITE_VALUE = 5,
    CFRAME_JOB_FRAGMENT = 19,
    CFRAME_JOB_FLAG_BARRIER = 1u << 0,
    CFRAME_JOB_FLAG_WAIT = 1u << 3,
    CFRAME_JOB_FLAG_FAMILY_1 = 1u << 6,
    CFRAME_JOB_FLAG_FAMILY_2 = 1u << 7,
};

/* A write-value job (56 bytes in a 64-byte aligned block). */
struct cframe_write_value_job {
    cframe_job_header header;
    uint64_t target;
    uint32_t value_kind; /* 2: the GPU time stamp */
    uint32_t reserved;
    uint64_t value;
};
static_assert(sizeof(cframe_write_value_job) == 56, "write-value job");

/* A chain handed to cframe_frame_submit: the job executor's payload (head
 * GPU address at 0, requirement word at 8). */
typedef cmar_job_payload cframe_chain_record;
static_assert(offsetof(cmar_job_payload, requirements) == 8, "chain record");

/* Requirement words of chains. */
enum : uint32_t {
    CFRAME_REQ_VERTEX_TILER = 0x4E,
    CFRAME_REQ_FRAGMENT = 0x1,
    CFRAME_REQ_FLAG_A = 0x40,
    CFRAME_REQ_TIMER = 0x80,
    CFRAME_REQ_COMPRESSED = 0x2000,
    CFRAME_REQ_FLAG_B = 0x8000,
};

/* One job-list entry (64 bytes). The builder fills it; the frame manager
 * moves its jobs into the chains. */
struct cstate_job_entry {
    uint32_t kind;              /* job-kind code, -1..15 */
    uint32_t view;              /* view or layer index of the first job */
    uint32_t count;             /* descriptors, 256 bytes apart */
    uint8_t *descriptor;        /* the first job (GPU memory, same address) */
    uint8_t *awaited;           /* a job whose results this entry's jobs wait for */
    uint8_t live;               /* 0 for pre-jobs */
    uint8_t pool;
    uint8_t done;
    uint8_t padding;
    int32_t dependencies[2];    /* -1 none, -2 the last tiler job, k entry k */
};

/* Bounds and caller words start every job list, and every operation
 * summary (the same record). */
struct cstate_job_list {
    uint32_t bounds[4];         /* x0, y0, x1, y1; reset {0, 0, 0xFFFF, 0xFFFF} */
    uint32_t caller_words[4];   /* flags, read mask, cost, counter */
    uint8_t extended;
    uint32_t last_job;
    void *resources[24];
    uint32_t resource_count;
    uint32_t job_count;
    uint32_t maxima[3];
    uint32_t job_capacity;
    cstate_job_entry *jobs;
    uint32_t tile_size;  /* raw tile-buffer bytes per pixel the jobs need */
    int32_t layer;       /* the layer the jobs draw, -2 for none */
    uint8_t large_heap;  /* the jobs need the large tiler heap (ORed into the frame) */
};

struct cframe_chain {
    uint8_t *head, *tail;
    uint32_t next_index;
    uint8_t *window_head, *window_tail; /* main chain: held-back tiler jobs */
    uint32_t reserved;
    uint32_t window_count;
};

/* A bit set over at most 256 layers. */
struct cframe_bitset {
    uint32_t words[8];
    uint32_t count;
};

struct cframe_scoreboard_entry {
    uint8_t *awaited;
    uint8_t live;
    uint8_t done;
    uint16_t position;
};

#define CFRAME_CHAIN_PREPASS 0u /* kind 8 */
#define CFRAME_CHAIN_SIDE 1u    /* kind 6 */
#define CFRAME_CHAIN_MAIN 2u
#define CFRAME_TILER_WINDOW 7u
#define CFRAME_HISTORY 25u
#define CFRAME_SCOREBOARD 8000u

/* The chains a frame manager's jobs are linked into until they are
 * submitted; indices count 1..0xFFFF and never take 0. */
struct cframe_job_chains {
    cframe_chain chains[3];
    uint32_t last_tiler_kind;
    uint32_t last_tiler_index;
    uint32_t last_prepass_index;
    cframe_frame_memory *memory;
    uint32_t kind7_count;
    uint32_t scoreboard_uses;
    cframe_bitset tiler_layers;
    cframe_bitset kind8_layers;
    uint8_t *history[CFRAME_HISTORY];
    uint32_t history_pos;
    uint32_t history_fill;
    uint8_t *anchor;
    uint8_t *cursor;
    uint8_t distance_check;
    uint8_t nonlive_seen;
    uint8_t reordered;
    uint8_t barrier_pending;
    cframe_scoreboard_entry scoreboard[CFRAME_SCOREBOARD];
};

void cframe_job_chains_init(cframe_job_chains *chains, cframe_frame_memory *memory);
void cframe_job_chains_reset(cframe_job_chains *chains);
void cframe_job_chains_reset_main(cframe_job_chains *chains);
void cframe_job_chains_reset_side(cframe_job_chains *chains);
uint32_t cframe_job_chains_side_last_index(const cframe_job_chains *chains);
uint8_t *cframe_job_chains_side_head(const cframe_job_chains *chains);
/* Moves the jobs of list entry `entry` into the chains. */
void cframe_job_chains_append_entry(cframe_job_chains *chains, cstate_job_list *list, uint32_t entry);
/* Moves the jobs of every entry of the list into the chains, in order. */
void cframe_job_chains_append_list(cframe_job_chains *chains, cstate_job_list *list);
void cframe_job_chains_flush_window(cframe_job_chains *chains);
void cframe_job_chains_merge_prepass(cframe_job_chains *chains);
/* Inserts null jobs so that dependent jobs are far enough apart: 0 or the
 * allocator's status (the chain stays whole up to the last inserted job). */
int cframe_job_chains_pad_distances(cframe_job_chains *chains);
/* Window, pre-pass merge and padding: what precedes a submission. */
int cframe_job_chains_finish(cframe_job_chains *chains);
/* A zeroed chain record from the host allocator with `head`; null on failure. */
cframe_chain_record *cframe_job_chains_new_record(cframe_job_chains *chains, uint8_t *head);
/* Zeroes the record and the job's header, makes it a null job and the head. */
void cframe_chain_record_init_null(cframe_chain_record *record, uint8_t *job);
/* The fragment chain record: 0 or 2. */
int cframe_chain_record_new(cframe_frame_memory *memory, uint8_t *head, uint8_t flag_a, uint8_t compressed,
                            uint8_t flag_b, cframe_chain_record **out);
/* A job that takes a main-chain index without a scoreboard entry of its
 * own clears the entry a previous frame left at that index. */
void cframe_job_chains_forget_index(cframe_job_chains *chains, uint32_t index);
/* Resizes the set to `count` bits (at most 256), all clear. */
void cframe_bitset_resize(cframe_bitset *set, uint32_t count);

/* ---- Job descriptors ---- */

struct link_variant;
struct cstate_job_list;

/* The jobs the builders write are base's gpu_compute_job (compute and vertex
 * jobs, GPU_COMPUTE_JOB_BYTES each) and gpu_tiler_job; the fragment-state
 * builder addresses their call descriptor by offset. */
static_assert(sizeof(gpu_dcd) <= CSTATE_DCD_SIZE, "draw descriptor");
static_assert(offsetof(gpu_dcd, rsd_address) == CSTATE_DCD_RENDERER_STATE, "draw descriptor");
static_assert(offsetof(gpu_dcd, viewport_desc_address) == CSTATE_DCD_VIEWPORT, "draw descriptor");
static_assert(offsetof(gpu_compute_job, dcd) + CSTATE_DCD_SIZE == GPU_COMPUTE_JOB_BYTES, "compute job");
static_assert(offsetof(gpu_tiler_job, dcd) + CSTATE_DCD_SIZE == GPU_TILER_JOB_BYTES, "tiler job");

/* Job-header type bytes the builders write. */
enum : uint8_t {
    CSTATE_JOB_COMPUTE = 9,
    CSTATE_JOB_VERTEX = 11,
    CSTATE_JOB_TILER = 15,
    CSTATE_JOB_COMBINED = 21,
};

/* Job-kind codes of list entries. */
enum : uint32_t {
    CSTATE_KIND_VERTEX = 1,
    CSTATE_KIND_TILER = 2,
    CSTATE_KIND_VERTEX_PREJOB = 4,
    CSTATE_KIND_COMPUTE_PREJOB = 5,
    CSTATE_KIND_POINT_PREJOB = 7,
    CSTATE_KIND_COMPUTE = 9,
    CSTATE_KIND_COMBINED = 10,
    CSTATE_KIND_COMBINED_TESS = 13, /* evaluation stage and tiler in one job */
};

enum : uint32_t {
    CSTATE_REQUEST_DRAW = 0,
    CSTATE_REQUEST_COMPUTE = 1,
    CSTATE_REQUEST_RECTANGLES = 2,
};

struct cstate_draw_range {
    uint32_t first, last; /* vertices, inclusive */
};

struct cstate_index_info {
    uint32_t first, count;
};

/* Job slots: the last job index appended per kind (0xFFFFFFFF none), the
 * list's job count when the build started and the build's last job. */
#define CSTATE_JOB_SLOTS 18u
#define CSTATE_SLOT_START 16u
#define CSTATE_SLOT_LAST 17u
struct cstate_job_slots {
    uint32_t slots[CSTATE_JOB_SLOTS];
};

/* What a draw with a geometry stage adds to its request: the geometry job
 * runs one work group per input primitive and instance over the vertex
 * job's outputs, reading each primitive's vertex numbers from `input`
 * (32-bit words); the tiler then draws the `index_count` 32-bit indices
 * it writes at `indices` (restart index all ones) over its `vertices`
 * output vertices. */
struct cstate_geometry_draw {
    uint64_t input;
    uint32_t input_count; /* words at `input` */
    uint32_t per_primitive; /* words of one primitive at `input` */
    uint32_t groups[2];   /* primitives, instances */
    uint32_t invocations; /* of each work group: the stage's invocation count */
    uint32_t vertices;
    uint64_t indices;
    uint32_t index_count;
    uint32_t draw_mode;   /* the tiler's mode of the output primitive */
    /* Set when only the shader's run tells its output counts: the count
     * variant's job runs first over the same inputs, and `vertices` and
     * `index_count` are the most the buffers hold. The tiler's count is
     * then written on the GPU by a job the caller puts between the two
     * geometry jobs. */
    uint8_t counted;
    /* 0, or the bits of the work-group count y (the rows) the geometry
     * jobs are built with, wider than `groups`[1] needs: a job on the GPU
     * then sets the rows up to 2^row_bits (an indirect command's
     * instances). */
    uint8_t row_bits;
    uint8_t padding[2];
    /* A layered draw framebuffer's layers: one tiler job each, copies of
     * the first 256 bytes apart in one list entry (layer l the copy l),
     * whose indices and counts the caller sets per layer. 0 or 1: one
     * tiler job. */
    uint32_t layers;
    /* Filled by the builder: the list entries of the count job (-1 when
     * not counted), the output job and the tiler job. */
    uint32_t count_job;
    uint32_t output_job;
    uint32_t tiler_job;
};

/* A draw through tessellation stages: the vertex job hands its outputs to
 * the control job, a compute job of one work group per patch and instance
 * (the stage's output vertices its invocations), which writes the
 * control outputs and levels; jobs the caller builds afterwards
 * tessellate each patch into domain points and indices; the evaluation
 * stage then runs as a vertex job over the domain points, reading each
 * point's coordinate and patch, and the tiler draws the indices (32-bit,
 * all-ones restart). The domain-point and index counts are the most the
 * buffers hold; the caller's jobs write the ones drawn into the
 * evaluation and tiler jobs on the GPU. */
struct cstate_tess_draw {
    uint64_t input;        /* vertex numbers of the patches' vertices */
    uint32_t input_count;  /* numbers at `input` */
    uint32_t input_type;   /* their size: 1, 2, 3 for 8, 16, 32 bits */
    uint32_t patches;      /* per instance */
    uint32_t instances;    /* at least 1 */
    uint32_t invocations;  /* the control stage's output vertices per patch */
    uint32_t shared_bytes; /* the control stage's work-group storage */
    uint64_t coords;       /* 4 bytes a domain point: u, v in 16-bit fixed point (0x8000 is 1.0) */
    uint64_t patch_ids;    /* 4 bytes a domain point: its patch (instance x patches + patch) */
    uint32_t vertices;     /* domain points the buffers hold */
    uint32_t index_count;  /* indices `indices` holds */
    uint64_t indices;
    uint32_t draw_mode;    /* the tiler's mode of the evaluation stage's primitive */
    /* Filled by the builder: the control stage's level buffer (4 outer
     * and 2 inner levels a patch, `level_stride` bytes apart; 0 when the
     * stage writes none) and the list entries of the control, evaluation
     * and tiler jobs. */
    uint32_t level_stride;
    uint64_t levels;
    uint32_t control_job;
    uint32_t evaluation_job;
    uint32_t tiler_job;
    /* The points the evaluation stage's outputs are laid out for (0:
     * `vertices`): fewer when the caller's jobs place them for the points
     * drawn. */
    uint32_t output_vertices;
    /* The patches (of every instance) the control stage's outputs are
     * laid out for (0: `patches` x `instances`): fewer when the caller's
     * jobs place them for the patches drawn. */
    uint32_t output_patches;
    uint32_t padding;
};

/* What one draw, dispatch or rectangle list asks of the builder. */
struct cstate_job_request {
    uint32_t kind;           /* CSTATE_REQUEST_*; others build nothing */
    uint32_t second_word;
    const cstate_draw_range *ranges;
    const cstate_index_info *index_info;
    uint32_t range_count;
    uint32_t index_range_count;
    uint32_t counts[3];      /* compute work-group counts */
    uint32_t instance_count; /* rectangle list: the rectangles */
    uint8_t padded_count;    /* bits 0..4 shift, 5..7 odd factor */
    uint32_t draw_mode;
    uint32_t index_type;
    uint32_t restart_mode;
    uint32_t flags;          /* ANDed with the program's key bits */
    uint32_t list_value;     /* rectangle list: its entry's view index */
    uint64_t positions;
    uint64_t varyings;
    uint64_t varying_buffers;
    uint8_t second_pool;
    uint8_t attribute_pool;
    uint8_t no_fragment;
    uint8_t descriptor_bit;
    uint8_t combined_allowed;
    uint8_t unchained;
    /* Compute: the caller writes the job's attribute tables after the
     * build (unless the stage has a pre-job, which copies them). */
    uint8_t caller_attributes;
    uint32_t base_index;
    uint8_t view_count;
    uint32_t tiler_kind;
    cstate_job_slots *job_slots; /* null: a local one */
    cstate_geometry_draw *geometry; /* set for a program with a geometry stage */
    cstate_tess_draw *tessellation; /* set for a program with tessellation stages */
};

/* Builds the jobs of one request into the attached frame memory and
 * appends them to `list`: 0, 3 for a request that cannot be encoded (or a
 * part of the builder that does not exist yet), or an allocation status.
 * Jobs appended before a failure stay in the list. */
int cstate_build_job(cstate_draw_state *s, const cstate_job_request *request, cstate_job_list *list);
static_assert(sizeof(cstate_job_request) <= CSTATE_MEMO_REQUEST_BYTES, "the kept draw holds its request");
/* A zero-filled block of `size` bytes aligned to 1 << align_log2. */
int cstate_alloc_descriptor(uint64_t size, uint32_t align_log2, cmem_transient2 *allocator,
                            cmem_hmem_handle *out);
/* Packs local size times counts into the job's invocation fields and
 * chooses its task split. */
void cstate_encode_workgroup(gpu_compute_job *job, const uint32_t local[3], const uint32_t counts[3],
                             int keep_whole);
/* n vertices times m instances (0: not instanced): 0, or 3 when they do not
 * fit the 32-bit invocation word. */
int cstate_invocation_encode(uint32_t *job_dims, uint32_t *job_dims_split, uint32_t vertices, uint32_t instances);
uint64_t cstate_padded_invocations(const cstate_job_request *request);
/* Appends an entry and returns its index; 0xFFFFFFFF when the list is full
 * (nothing appended). */
uint32_t cstate_job_list_append(cstate_job_list *list, uint32_t kind, uint8_t *descriptor, uint8_t pool,
                                uint32_t s1, uint32_t s2, uint32_t s3, cstate_job_slots *slots);
uint32_t cstate_job_list_append_free(cstate_job_list *list, uint32_t kind, uint8_t *descriptor, uint8_t pool,
                                     uint32_t s1, uint32_t s2, uint32_t s3);
/* Job `job` waits for `dependency` (-1: nothing to wait for): 0, or 3 when
 * the job already waits for two other jobs. */
int cstate_job_add_dependency(cstate_job_list *list, uint32_t job, int32_t dependency);
/* Moves job i to map[i] for i < count (dependencies and the last job
 * follow); `scratch` holds count entries. */
void cstate_job_list_reorder(cstate_job_list *list, const uint32_t *map, cstate_job_entry *scratch,
                             uint32_t count);
/* Appends the draw state's blend descriptors to the list's resources: 0,
 * or 3 when the resource array is full. */
int cstate_job_list_add_blends(const cstate_draw_state *s, cstate_job_list *list);
void cstate_job_list_set_bounds(const cstate_draw_state *s, cstate_job_list *list);

/* ---- Varyings and the stage jobs of a draw ---- */

#define CSTATE_MAX_VIEWS 4u
#define CSTATE_NULL_FORMAT 0x5F0E7u

/* What the stage builders share while one draw is built. */
struct cstate_draw_build {
    cstate_job_list *list;
    cstate_job_slots *slots;
    uint8_t *first_block;       /* vertex job at slot 0 */
    uint8_t *second_block;      /* tiler area */
    cmem_transient2 *tables;    /* resource tables: the frame's first allocator */
    cmem_transient2 *jobs;      /* job blocks */
    uint32_t vertex_count;      /* of range 0 */
    uint64_t invocations;       /* cstate_padded_invocations */
    gpu_compute_job *vertex_job;
    uint32_t vertex_index;      /* 0xFFFFFFFF until appended */
    uint32_t point_size_format; /* 0: constant size */
    uint64_t point_sizes[CSTATE_MAX_VIEWS]; /* slot 0 starts as the line width (f32 bits) */
    uint64_t varying_buffers;
    uint64_t producer_varyings;
    uint64_t consumer_varyings;
    uint32_t consumer_count;
    uint64_t positions[CSTATE_MAX_VIEWS];
    /* Space for the varying descriptor tables set aside in the job block
     * (null: cstate_build_varyings allocates them). */
    uint8_t *varying_table;
    uint64_t varying_table_bytes;
    /* What cstate_build_varyings allocated: its table (in the job block or
     * of its own), its size, and the buffers' block. */
    uint8_t *table;
    uint64_t table_bytes;
    uint64_t buffer_memory;
    uint64_t buffer_bytes;
    uint32_t job_sizes[3]; /* the vertex or combined job's size maxima */
    const struct link_variant *vertex_variant; /* the vertex side's */
    uint8_t padded_count;
    uint8_t fragment_input;
    uint8_t emulated;
    uint8_t pass_through; /* the vertex stage's varying table holds attribute buffers */
    /* The indices the tiler reads when a stage before it wrote them (0:
     * the vertex record's). */
    uint64_t index_address;
};

/* One hand-over of vertex outputs from a producing stage to its consumer. */
struct cstate_varying_request {
    uint32_t producer;       /* 1..4 */
    uint32_t consumer;       /* 2..5; 6: outputs only captured */
    uint32_t vertex_count;
    uint32_t pad_base;       /* 0xFFFFFFFF: none */
    uint32_t instance_count;
    uint8_t given_padded;
    uint8_t deferred;        /* buffers placed later: tokens, no memory */
    uint8_t third_pool;
    uint8_t choose_pad;
    uint32_t view_count;
    uint32_t view_index;
    uint8_t align64;
    /* Fragment varyings the vertex stage passes on unchanged read its
     * attributes (the vertex record's pass-through list): the attribute
     * descriptors and their buffers (GPU addresses of the draw
     * descriptor's tables, `attribute_count` and `attribute_buffer_count`
     * entries) and the first vertex their elements count from. */
    uint8_t layered;
    uint64_t attributes;
    uint64_t attribute_buffers;
    uint32_t attribute_count;
    uint32_t attribute_buffer_count;
    uint32_t first_vertex;
    uint32_t index_type;     /* kind 14 */
    uint32_t index_count;
    uint64_t index_address;
    /* Kind 14 read by a geometry stage: the vertex numbers of one input
     * primitive (1 to 4, or 6 read as two elements of 3). */
    uint32_t geometry_vertices;
};

/* The padded-count byte for a count: an odd factor 1..9 times a power of
 * two with the least waste (0 for 0xFFFFFFFF). */
uint8_t cstate_choose_padded_count(uint32_t pad_base);
/* Varying tables and buffers of one stage hand-over into `build`: 0, 3 for
 * an invalid buffer kind or sizes past the frame memory, or an allocation
 * status. */
int cstate_build_varyings(cstate_draw_state *s, const cstate_varying_request *request, cstate_draw_build *build);
/* Bytes of the varying descriptor tables of a hand-over from `producer` to
 * `consumer` (6: none) read by `view_count` views; 3 for an unknown stage. */
int cstate_varying_table_bytes(const cstate_draw_state *s, uint32_t producer, uint32_t consumer,
                               uint32_t view_count, uint64_t *bytes);
/* Each descriptor's offset += delta x the stride of its buffer. */
void cstate_rebase_attributes(uint32_t count, uint32_t (*descriptors)[2], const uint8_t *buffers, int64_t delta);

/* ---- Stage resources and variants ---- */

/* Builds stage `stage`'s texture, sampler, uniform-buffer and push tables
 * (reusing the cached ones while valid) and its built-ins, and points the
 * draw descriptor at them: 0, 3 (no program or no such stage), or the
 * allocator's status with the stage's dirty bits and generations kept. */
int cstate_build_stage_resources(cstate_draw_state *s, cmem_transient2 *allocator, uint32_t stage,
                                 const link_variant *variant, uint32_t instance_count,
                                 gpu_dcd *dcd);
/* The stage's attribute tables from an attribute record (nothing for a
 * stage without attributes): 0, 3 or the allocator's status. */
int cstate_build_attribute_tables(cstate_draw_state *s, cmem_transient2 *allocator, const cstate_vertex_input *record,
                                  uint32_t stage, gpu_dcd *dcd);
/* The stage's variant for the draw's key with `extra` bits; null when the
 * program has none. */
const link_variant *cstate_stage_variant(cstate_draw_state *s, uint32_t stage, uint32_t extra);
/* The same with only the variant-key bits of `keep` carried. */
const link_variant *cstate_stage_variant_for(cstate_draw_state *s, uint32_t stage, uint32_t keep, uint32_t extra);
const link_variant *cstate_compute_variant(cstate_draw_state *s);
/* The fragment variant for the draw's key and targets: the cache, then the
 * program's search order. A different key marks the render state dirty. */
const link_variant *cstate_select_fragment_variant(cstate_draw_state *s, uint32_t extra);
/* The stage's pre-job variant, or null. */
const link_variant *cstate_prejob_variant(cstate_draw_state *s, uint32_t stage);

/* ---- Pre-jobs ---- */

/* Each emits its stage's pre-job when the program asks for one and it is
 * pending: 0 (also when nothing is due), 3 without a program or the stage,
 * or an allocation status with the pending bit kept. */
int cstate_build_point_prejob(cstate_draw_state *s, uint32_t instance_count, cstate_job_list *list,
                              cstate_job_slots *slots, const gpu_dcd *fragment);
int cstate_build_vertex_prejob(cstate_draw_state *s, cstate_job_list *list, cstate_job_slots *slots,
                               const gpu_dcd *vertex);
int cstate_build_compute_prejob(cstate_draw_state *s, cstate_job_list *list, cstate_job_slots *slots,
                                const gpu_dcd *compute);

/* ---- Tile enable map ------------------------------------------------------- */

struct cframe_tile_map {
    cmem_hmem_handle bitmap; /* frame memory, null until built */
    uint16_t rows;
    uint16_t row_stride;
    uint8_t enabled;
    uint8_t dirty;
    uint8_t built;
    uint8_t full_frame; /* the area covers the whole framebuffer */
    cframe_rect *rects;
    uint32_t rect_count;
    uint32_t rect_capacity;
};

/* The map's GPU format: row r covers pixel rows 32r..32r+31; bit k of byte b
 * enables the 32-pixel tile column 8b + k. Rows are `row_stride` bytes
 * apart: the column count rounded up to 64. Fragment jobs name the map with
 * its address at 48, its row stride in bits 0..8 of the word at 56 and bit 15
 * of the word at 38. */
#define CFRAME_TILE_MAP_TILE 32u

void cframe_tile_map_reset(cframe_tile_map *map);
/* Appends a pending rectangle (room for 10 first, then doubling, from the
 * frame's host allocator; one equal to the last pending one is not added
 * again); the new count, or 0 when the first allocation failed (the list
 * is then empty). */
uint32_t cframe_tile_map_add_rect(cframe_tile_map *map, const cframe_rect *rect, cmem_transient *host);
/* Follows a framebuffer size: unless the built map already has that shape
 * (or there is no map and the size is empty), the pending list becomes the
 * one rectangle {0, 0, width, height}. 0, or 2 when it cannot be stored. */
int cframe_tile_map_set_size(cframe_tile_map *map, uint32_t width, uint32_t height, cmem_transient *host);
void cframe_tile_map_clear_rects(cframe_tile_map *map);
/* Builds the bitmap in frame memory from the pending rectangles (which it
 * consumes): 0, or the allocator's status with no bitmap. An empty size
 * builds nothing. */
int cframe_tile_map_build(uint32_t width, uint32_t height, cframe_tile_map *map, cmem_transient2 *gpu);
/* Clears every tile outside the given rectangles (pixels, inclusive); when
 * anything was cleared the map is enabled and dirty. 0, or 2. */
int cframe_tile_map_restrict(uint32_t width, uint32_t height, cframe_tile_map *map, cmem_transient2 *gpu,
                             cmem_transient *host, uint32_t count, const cframe_rect *rects);
/* Writes the map (or its absence) into a fragment job, building it first
 * when it is enabled and not built. */
void cframe_tile_map_apply(uint32_t width, uint32_t height, uint8_t *job, cframe_tile_map *map,
                           cmem_transient2 *gpu);
/* Makes a changed bitmap visible to the GPU. */
void cframe_tile_map_sync(cframe_tile_map *map, cmem_transient_block *epoch);
void cframe_tile_map_enable(cframe_tile_map *map);
void cframe_tile_map_disable(cframe_tile_map *map);

/* ---- Attachments ------------------------------------------------------------ */

struct cframe_attachment_layer {
    cobj_surface_instance *read_instance;  /* one reference */
    cobj_surface_template *tmpl;           /* one reference */
    cobj_surface_instance *write_instance; /* one reference */
    cdeps_tracker *tracker;                /* no reference */
    cobj_surface_stamp stamp;
    uint32_t level;
    uint8_t pending_write; /* with pending_read: set together when attached */
    uint8_t pending_read;
    uint8_t version_moved; /* the restamp byte */
    uint8_t target_flag;   /* copied into render-target sets */
};

struct cframe_attachment_slot {
    uint8_t preload;
    uint8_t keep;
    uint32_t kind;
    uint32_t index;
    uint32_t mask;
    cframe_target_format format;
    uint32_t layer_count;
    cframe_attachment_layer *layers;
};

enum { CFRAME_DEFAULT_COLOUR = 0, CFRAME_DEFAULT_DEPTH = 1, CFRAME_DEFAULT_STENCIL = 2 };

/* Slots 0..3 colour, 4 depth, 5 stencil. */
struct cframe_attachment_table {
    uint32_t sample_type;  /* 0..4: 1..16 samples */
    uint32_t storage_mode; /* 0 single, 1 and 3 multisampled surfaces, 2 enlarged surface */
    uint32_t sample_mode;
    uint32_t attached_count;
    uint32_t colour_count;
    uint32_t width;
    uint32_t height;
    uint32_t tiler_width;
    cframe_attachment_slot slots[CFRAME_ATTACHMENT_SLOTS];
    cframe_target_format default_formats[3];
    uint32_t raw_tile_size;
    uint32_t render_area[4]; /* x0 = 0xFFFFFFFF: empty */
    uint32_t default_layers;
    uint32_t default_width;
    uint32_t default_height;
    cframe_tile_map tile_map;
    uint32_t attached;
    uint32_t written;
    uint32_t read;
    uint32_t defined;
    uint32_t store_masks[3]; /* [1] this pass's stores, [2] the previous pass's */
    uint32_t renewed;
    uint32_t tile_size_code;
    uint64_t colour_allocation;
    uint8_t frame_flags[2]; /* [1]: window surface */
    uint8_t colours_changed;
    uint8_t read_flag;
    uint8_t first_pass;
};

/* One target of a render-target set. */
struct cframe_render_target {
    cobj_surface_template *tmpl;      /* not retained */
    cobj_surface_instance *instance;  /* the write instance, not retained */
    uint32_t level;
    uint8_t flag;                     /* the layer's fourth flag byte */
    uint8_t present;
    uint64_t offset;                  /* of the layer within the level, bytes */
    cframe_target_format format;
};

/* The targets of one layer of a render pass. */
struct cframe_render_target_set {
    cframe_render_target colour[CFRAME_COLOUR_TARGETS];
    cframe_render_target depth;
    cframe_render_target stencil;
    cframe_render_target extra; /* raw tile-buffer target */
    cframe_tile_map *tile_map;
    uint32_t colour_count;
    uint32_t sample_type;
    uint32_t storage_mode;
    uint32_t sample_mode;
    uint32_t width;
    uint32_t height;
    uint32_t tiler_width;
    uint32_t raw_tile_size;
    uint32_t render_area[4];
    uint32_t attached;
    uint32_t written;
    uint32_t crc_mask;                /* colour nibbles that may keep tile signatures */
    uint32_t tile_size_code;
    uint64_t colour_allocation;
    uint8_t frame_flags[2];
    uint8_t colours_unchanged;
    uint8_t single_target;
    uint8_t clip_to_damage;
    uint8_t no_completion;
};

void cframe_attachments_init(cframe_attachment_table *table);
void cframe_attachments_term(cframe_attachment_table *table);
void cframe_attachment_slot_release(cframe_attachment_slot *slot);
void cframe_attachments_set_samples(cframe_attachment_table *table, uint32_t sample_type, uint32_t storage_mode);
void cframe_attachments_update_dimensions(cframe_attachment_table *table);
/* Fills `set` for `layer` from the table. */
void cframe_attachments_fill_set(cframe_render_target_set *set, const cframe_attachment_table *table,
                                 uint32_t layer);
void cframe_attachments_mark_written(cframe_attachment_table *table, uint32_t bits);
void cframe_attachments_clear_written(cframe_attachment_table *table, uint32_t bits);
void cframe_attachments_mark_read(cframe_attachment_table *table, uint32_t bits);
uint32_t cframe_attachments_get_read_mask(const cframe_attachment_table *table);
void cframe_attachments_set_read_flag(cframe_attachment_table *table, uint8_t value);
void cframe_attachments_set_preload_bits(cframe_manager *manager, int on, uint32_t bits);
void cframe_attachment_slot_set_preload_flag(cframe_attachment_slot *slot, uint8_t value);
void cframe_attachments_set_layer_flags(cframe_attachment_table *table, uint8_t value);
int cframe_attachments_all_keep_flags(const cframe_attachment_table *table);
uint8_t cframe_attachments_any_layer_hint(const cframe_attachment_table *table);
bool cframe_attachments_shares_depth_stencil(const cframe_attachment_table *table, uint32_t layer);
bool cframe_attachments_is_compressed_depth_stencil(const cframe_attachment_table *table, uint32_t layer);
/* Drops the preload sources of `bits` from every layer of the layer set,
 * then their defined and store bits. */
struct cframe_layer_set;
void cframe_attachments_forget(cframe_attachment_table *table, cframe_layer_set *layers, uint32_t bits);
bool cframe_attachment_needs_post_frame_pass(uint32_t storage_mode, uint64_t format);
uint32_t cframe_attachments_query_state(const cframe_attachment_table *table);
/* The slot of (kind, index), or null for an invalid pair. */
cframe_attachment_slot *cframe_attachments_slot(cframe_attachment_table *table, uint32_t kind, uint32_t index);

/* Flags of cframe_manager_set_attachment. */
enum : uint32_t {
    CFRAME_ATTACH_UNDEFINED = 1u << 0, /* contents undefined */
    CFRAME_ATTACH_KEEP = 1u << 1,
    CFRAME_ATTACH_PRESERVE = 1u << 2,  /* keep the old contents */
    CFRAME_ATTACH_NO_CONVERSION = 1u << 3,
};

/* Attaches `count` layers (templates and trackers; levels may be null) to
 * (kind, index); count 0 detaches. 0, 2 (slot unchanged), 3 (invalid pair,
 * a missing level, an incompatible compressed colour target), or the
 * status of a flush, refresh or split that had to run first. */
int cframe_manager_set_attachment(cframe_manager *manager, uint32_t kind, uint32_t index,
                                  cobj_surface_template *const *templates, cdeps_tracker *const *trackers,
                                  const uint32_t *levels, uint32_t count, uint32_t flags);
/* Mode 0: the current instance; 1 and 2: the instance this manager writes
 * (mode 1 also grows the render area to the whole frame). The instance
 * comes with one reference. 0, 3 (no such layer) or the tracker's status. */
int cframe_manager_get_attachment(cframe_manager *manager, uint32_t kind, uint32_t index, uint32_t layer,
                                  uint32_t mode, cobj_surface_instance **out_instance, cdeps_tracker **out_tracker);
uint32_t cframe_manager_get_attachment_flags(cframe_manager *manager, uint32_t kind, uint32_t index);
uint64_t cframe_manager_get_attachment_format(cframe_manager *manager, uint32_t kind, uint32_t index);
uint32_t cframe_manager_get_attachment_level(cframe_manager *manager, uint32_t kind, uint32_t index, uint32_t layer);
uint32_t cframe_manager_get_width(const cframe_manager *manager);
uint32_t cframe_manager_get_height(const cframe_manager *manager);
uint32_t cframe_manager_get_tiler_width(const cframe_manager *manager);
int cframe_manager_set_default_size(cframe_manager *manager, uint32_t width, uint32_t height, uint32_t layers);
int cframe_manager_prepare_attachment_resize(cframe_manager *manager, uint32_t kind, uint32_t index,
                                             cobj_surface_template *first);
int cframe_manager_record_attachment_write(cframe_manager *manager, uint32_t kind, uint32_t index, uint32_t layer,
                                           cobj_surface_instance *instance, cdeps_tracker *tracker);
int cframe_manager_apply_damage_region(cframe_manager *manager, uint32_t kind, uint32_t index, uint32_t layer,
                                       cobj_surface_instance *instance, cdeps_tracker *tracker, uint32_t count,
                                       const cframe_rect *rects);
bool cframe_manager_is_attachment_tracker(const cframe_manager *manager, const cdeps_tracker *tracker);

/* Copies of a source into an attachment as one more operation of the frame.
 * `rect` is the destination (exclusive corners); `coordinates` the source's
 * four corners in its pixels, (x0, y0), (x0, y1), (x1, y0), (x1, y1). A copy
 * over the whole of a single-layer attachment loads nothing of it. Kind 0
 * stencil, 1 depth, 2 colour `index`, 3 depth and stencil; the general form
 * writes level `value` of layer `layer`, sampling the source with linear
 * filtering when `linear` is 1, else nearest. A layer beyond the
 * attachment's copies nothing (0). */
int cframe_manager_copy_into_attachment(cframe_manager *manager, cobj_surface_view *source, uint32_t kind,
                                        uint32_t value, uint32_t index, uint32_t layer, cdeps_tracker *tracker,
                                        const cframe_rect *rect, const float coordinates[8], uint32_t linear);
int cframe_manager_copy_instance_into_attachment(cframe_manager *manager, cobj_surface_instance *source,
                                                 uint32_t kind, cdeps_tracker *tracker, const cframe_rect *rect,
                                                 const float coordinates[8]);
int cframe_manager_copy_rect_into_attachment(cframe_manager *manager, cobj_surface_instance *source, uint32_t kind,
                                             cdeps_tracker *tracker, const cframe_rect *rect,
                                             const cframe_rect *source_rect);
int cframe_manager_copy_into_first_attachment(cframe_manager *manager, cobj_surface_instance *source, uint32_t kind,
                                              cdeps_tracker *tracker, const cframe_rect *rect,
                                              const float coordinates[8], uint32_t value);
/* The per-layer word (level) of an attachment layer; 0 beyond its layers. */
uint32_t cframe_manager_get_layer_word(cframe_manager *manager, uint32_t kind, uint32_t index, uint32_t layer);
/* The eight source coordinates of an integer rectangle. */
void cframe_rect_to_coordinates(float out[8], const cframe_rect *rect);
/* The current content of rectangle `rect` (exclusive corners) of one
 * attachment layer, written by an extra pass of the frame so far into a new
 * linear surface over the rectangle's 32-aligned tiles, whose texel (x, y)
 * is attachment pixel (x, y). The frame goes on. The instance has one
 * reference for the caller; `out_event` (retained) completes when it holds
 * the content. Null with no event on failure or for an empty rectangle. */
cobj_surface_instance *cframe_manager_read_back_attachment(cframe_manager *manager, const cframe_rect *rect,
                                                           uint32_t kind, uint32_t index, uint32_t layer,
                                                           int allow_compressed, int alt_usage,
                                                           cmar_event **out_event);

/* ---- Per-layer state, layer set, thread storage --------------------------------- */

/* Attachment state of one layer: entries 0 stencil, 1 depth, 2..5 colour. */
struct cframe_layer_completion;
struct cframe_layer_heap;
struct cframe_layer_entry {
    uint8_t changed_outside;
    uint8_t changed_in_frame;
    uint8_t invalidated;
    uint8_t padding;
    cobj_surface_instance *instance;  /* retained */
    cframe_layer_completion *owner;
};
#define CFRAME_LAYER_ENTRIES 6u

/* The per-layer attachment-state records of a manager. */
struct cframe_layer_entries {
    uint32_t count; /* layers */
    /* Bit e: entry e of some layer may have its invalidated byte set (the
     * clears of every draw skip the entries none has). */
    uint32_t invalidated_entries;
    cframe_layer_entry *entries; /* CFRAME_LAYER_ENTRIES per layer */
};

/* What keeps a layer's written instances and its persistent descriptor
 * alive until the layer's fragment work is done. While it is current, its
 * link's owner points back at it; every member is read and written under the
 * layer heap holder's mutex (the back-end thread completes it). */
struct cframe_fragment_link;
struct cframe_layer_completion {
    cframe_layer_heap *holder;          /* one reference */
    cmem_hmem_handle descriptor_memory; /* taken over from the link; freed at completion */
    uint64_t descriptor;                /* the link's tagged word */
    cframe_fragment_link *link;         /* null once a newer record took the link */
    struct {
        cobj_surface_instance *instance; /* one reference */
        cframe_layer_entry *entry;       /* null once a newer pass took the entry */
    } pairs[CFRAME_LAYER_ENTRIES];
};

/* Holder of a layer set's persistent descriptor memory and of the mutex that
 * guards layer records, persistent descriptors and attachment-state entries;
 * reference-counted (the set and every layer completion hold it). */
struct cframe_layer_heap {
    cutils_refcount ref;
    cctx_context *ctx; /* retained */
    pthread_mutex_t mutex;
    cmem_tagged_heap heap;
    cmem_hmem_handle anchor; /* held for the holder's life (record null: none) */
};

/* A new holder with one reference, its tagged heap of `block_size` objects
 * made with `flags`: 0, 2 (no memory for the holder), the heap's status, or
 * 3 when the mutex cannot be made. */
int cframe_layer_heap_new(cframe_layer_heap **out, cctx_context *ctx, uint64_t block_size, uint32_t flags);
/* Drops the slot's reference and clears the slot; the last one takes the
 * heap, the mutex and the context reference down. */
void cframe_layer_heap_release(cframe_layer_heap **slot);

/* ---- Internal programs ----------------------------------------------------
 * The fragment programs the frame manager draws with (preloads, resolves,
 * drawn clears, YUV conversions): GLSL ES written at run time from fixed
 * texts, compiled once per common context (its program store) and
 * instantiated once per owner (a program cache). */

struct link_program;
struct link_program_instance;
struct link_location_entry;

/* Program kinds. */
enum : uint32_t {
    CFRAME_PROGRAM_CLEAR = 0,
    CFRAME_PROGRAM_CLEAR_YUV = 1,
    CFRAME_PROGRAM_COLOUR = 2,
    CFRAME_PROGRAM_COLOUR_MS = 3,
    CFRAME_PROGRAM_DEPTH = 4,
    CFRAME_PROGRAM_DEPTH_PACKED = 5,
    CFRAME_PROGRAM_DEPTH_MS = 6,
    CFRAME_PROGRAM_DEPTH_PACKED_MS = 7,
    CFRAME_PROGRAM_STENCIL = 8,
    CFRAME_PROGRAM_STENCIL_MS = 9,
    CFRAME_PROGRAM_DEPTH_STENCIL = 10,
    CFRAME_PROGRAM_DEPTH_STENCIL_MS = 11,
    CFRAME_PROGRAM_PACKED_DEPTH_STENCIL = 12,
    CFRAME_PROGRAM_PACKED_DEPTH_STENCIL_MS = 13,
    CFRAME_PROGRAM_FETCH_COPY = 14,
    CFRAME_PROGRAM_RESOLVE = 15,
    CFRAME_PROGRAM_YUV_READ = 16,
    CFRAME_PROGRAM_YUV_WRITE = 17,
    CFRAME_PROGRAM_EMPTY = 18,
    CFRAME_PROGRAM_KINDS = 19,
};

/* What a program does for one render target. */
struct cframe_shader_target {
    uint32_t enabled;
    uint32_t tile_class;   /* resolves: 0 RGBA16, 1 RGBA32, 2 RG11B10 */
    uint32_t colour_space; /* YUV reads: 0 BT.601, 1 BT.601 full range, 2 BT.709 */
    uint32_t output_class; /* 0 float, 1 signed, 2 unsigned integer */
    uint32_t linear;       /* the samples of a pixel lie side by side in a row */
};

#define CFRAME_SHADER_SOURCE_SIZE 2048u
/* A source being written: the text never passes the buffer; a length of
 * the buffer's size or more means it did not fit. */
struct cframe_shader_source {
    uint64_t length;
    char text[CFRAME_SHADER_SOURCE_SIZE];
    uint8_t integer_position;
};

/* The instances of one owner, by key (one reference each), and the "color"
 * uniform of every clear program: by kind (0, 1), output class, target. */
/* The last colour-preload request and what it got: frames ask again and
 * again for the same targets. */
struct cframe_colour_request {
    uint64_t formats[CFRAME_COLOUR_TARGETS];
    /* The target mask (bits 0..3), sample code (8..15), storage mode
     * (16..23) and plain flag (24), bit 31 set; 0: none remembered. */
    uint32_t request;
    uint32_t unused;
    link_program_instance *instance;
};

struct cframe_program_cache {
    cctx_context *ctx;
    cutils_ptrdict instances;
    const link_location_entry *colour[2][3][CFRAME_COLOUR_TARGETS];
    cframe_colour_request last_colour;
};

/* The 32-bit key of a request: kind in bits 24..28, sample code 21..23,
 * the integer-position variant bit 20, then a 5-bit code per target
 * (target 0 highest); `targets` null for a request without records. */
uint32_t cframe_program_key(uint32_t kind, const cframe_shader_target *targets, uint32_t sample_code,
                            int integer_position);
/* Appends formatted text at the source's length, into what room is left. */
void cframe_shader_append(cframe_shader_source *source, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Writes the source of `kind` (the length reset first): false for a kind
 * out of range or a text that did not fit in 2047 characters. */
bool cframe_shader_build(cframe_shader_source *source, uint32_t kind, const cframe_shader_target targets[4],
                         uint32_t sample_code);
/* The output class of a canonical format id (bits 12..19 of its word). */
uint32_t cframe_program_output_class(uint32_t format_id);

/* The common context's program store: its set-up row, and its term, which
 * releases every stored program. */
int cframe_program_store_init(cctx_context *ctx);
void cframe_program_store_term(cctx_context *ctx);
/* One internal program of one shader of `stage` (LINK_SHADER_*) from
 * `count` GLSL ES strings (`lengths` as link_shader_set_source takes them):
 * compiled and linked alone, one reference for the caller; null when the
 * common context has no compiler or the source does not compile or link. */
link_program *cframe_program_build(cctx_context *ctx, uint32_t stage, int32_t count, const char *const *strings,
                                   const int32_t *lengths);
/* Keys of the store's other owners (the GLES internal programs) have this
 * bit; the frame manager's own keys never do. */
#define CFRAME_PROGRAM_KEY_FOREIGN 0x80000000u
/* The store's program for `key`, built from `source` when absent (no
 * reference for the caller); null when it does not compile or link. The
 * store's mutex is held over the build, so a key is built once however many
 * owners ask at once; a failure stores nothing and the next request builds
 * again. */
link_program *cframe_program_compile_cached(cctx_context *ctx, uint32_t key, uint32_t stage, const char *source);

int cframe_program_cache_init(cctx_context *ctx, cframe_program_cache *cache);
void cframe_program_cache_term(cframe_program_cache *cache);
/* The cache's instance of a program (no reference for the caller), or null
 * when its source does not fit, it does not build or memory runs out;
 * `plain` asks for the interpolated-coordinate variant. */
link_program_instance *cframe_program_get(cframe_program_cache *cache, uint32_t kind, uint32_t sample_code,
                                          int plain);
/* The cache's instance of the store's program `key` (no reference for the
 * caller), built from `source` when the store has none; null on failure. */
link_program_instance *cframe_program_cache_get(cframe_program_cache *cache, uint32_t key, uint32_t stage,
                                                const char *source);
link_program_instance *cframe_program_get_for_targets(cframe_program_cache *cache, uint32_t kind,
                                                      const cframe_shader_target targets[4], uint32_t sample_code,
                                                      int plain);
/* Requests by purpose. Formats are canonical format words; storage modes 1
 * and 3 read multisampled textures. */
link_program_instance *cframe_program_get_clear(cframe_program_cache *cache, uint64_t format, uint32_t target,
                                                const link_location_entry **colour);
link_program_instance *cframe_program_get_color_preload(cframe_program_cache *cache, const uint64_t formats[4],
                                                        uint32_t sample_code, uint32_t storage_mode,
                                                        uint32_t target_mask, int plain);
link_program_instance *cframe_program_get_depth_preload(cframe_program_cache *cache, uint32_t sample_code,
                                                        uint32_t storage_mode, int plain);
link_program_instance *cframe_program_get_stencil_preload(cframe_program_cache *cache, uint32_t sample_code,
                                                          uint32_t storage_mode, int plain);
link_program_instance *cframe_program_get_depth_stencil_preload(cframe_program_cache *cache, int depth, int stencil,
                                                                uint32_t sample_code, uint32_t storage_mode,
                                                                int plain);
link_program_instance *cframe_program_get_fetch_copy(cframe_program_cache *cache, uint32_t target);
link_program_instance *cframe_program_get_resolve(cframe_program_cache *cache, const uint64_t formats[4],
                                                  uint32_t target_mask);
link_program_instance *cframe_program_get_yuv_read(cframe_program_cache *cache, const uint32_t conversions[4],
                                                   uint32_t target_mask);
link_program_instance *cframe_program_get_yuv_write(cframe_program_cache *cache, uint64_t format, uint32_t target);
link_program_instance *cframe_program_get_empty(cframe_program_cache *cache);

/* What a fragment job needs of a layer's framebuffer descriptor: the tagged
 * descriptor word, and for a persistent descriptor its memory and the
 * completion record that currently holds that memory. */
struct cframe_fragment_link {
    cmem_hmem_handle memory;         /* tagged-heap memory; empty for frame memory */
    uint64_t descriptor;             /* tagged word (below) */
    cframe_layer_completion *owner;
};

/* Tagged descriptor word: the 64-byte aligned address, bit 0 set, bit 1 the
 * extension is present, bits 2..5 the render-target count - 1. */
enum : uint64_t {
    CFRAME_FBD_TAG_VALID = 1u << 0,
    CFRAME_FBD_TAG_EXTENSION = 1u << 1,
    CFRAME_FBD_TAG_ADDRESS_MASK = ~(uint64_t)63,
};

/* Framebuffer descriptor (GPU format): a parameter block, the depth/stencil
 * and tile-signature extension when present, then one render-target
 * descriptor per target. */
#define CFRAME_FBD_PARAMS_SIZE 128u
#define CFRAME_FBD_EXTENSION_SIZE 64u
#define CFRAME_FBD_TARGET_SIZE 64u
/* Four colour targets and the raw tile-buffer target. */
#define CFRAME_FBD_MAX_TARGETS 5u
#define CFRAME_FBD_MAX_SIZE \
    (CFRAME_FBD_PARAMS_SIZE + CFRAME_FBD_EXTENSION_SIZE + CFRAME_FBD_MAX_TARGETS * CFRAME_FBD_TARGET_SIZE)

/* Flags of cframe_layer_set_build. */
enum : uint32_t {
    CFRAME_FBD_FULL = 1u << 0,              /* targets, extension and passes */
    CFRAME_FBD_PERSISTENT = 1u << 1,        /* from the persistent heap, patched on attachment changes */
    CFRAME_FBD_CLEAR_EXTRA_DEPTH = 1u << 2, /* clear the layer's extra depth flag */
    CFRAME_FBD_NO_FORMAT_FLAG = 1u << 3,    /* leave every target's format flag (byte 5 bit 6) clear */
};

/* Clear values of the layer set: four words per colour target (floats or
 * integers as the target format wants), the depth and stencil values. */
struct cframe_clear_record {
    uint32_t colour[CFRAME_COLOUR_TARGETS][4];
    float depth;
    uint8_t stencil;
    uint8_t padding[3];
};

/* Contents a layer must draw back into the tile buffer before its pass (one
 * reference each); the attachment-preload work fills and drains it. */
struct cframe_preload_state {
    uint32_t layer;
    cobj_surface_instance *colour_sources[CFRAME_COLOUR_TARGETS];
    cobj_surface_instance *depth_source;
    cobj_surface_instance *stencil_source;
    uint32_t colour_levels[CFRAME_COLOUR_TARGETS];
    uint32_t depth_level;
    uint32_t stencil_level;
};

struct cframe_layer_set;

/* Which attachments the layer's last persistent descriptor writes, so that
 * a change of one of them outside the frame can switch it off in place. */
struct cframe_layer_hooks {
    cframe_layer_set *set;
    cframe_fragment_link link; /* the last persistent descriptor */
    uint8_t colour[CFRAME_COLOUR_TARGETS];
    uint8_t depth;
    uint8_t stencil;
    uint8_t combined; /* depth and stencil are one surface */
    uint8_t padding;
};

/* One layer of a render pass: descriptor templates filled by every build
 * and reset after it, the tiler context, the preload sources. */
struct cframe_layer_record {
    cframe_layer_hooks hooks;
    alignas(8) uint8_t params[CFRAME_FBD_PARAMS_SIZE];
    alignas(8) uint8_t targets[CFRAME_FBD_MAX_TARGETS][CFRAME_FBD_TARGET_SIZE];
    alignas(8) uint8_t extension[CFRAME_FBD_EXTENSION_SIZE];
    uint64_t tiler_context;
    cframe_preload_state preload;
    uint32_t layer_flag;
    int32_t crc_target; /* -1: none */
    uint8_t extra_depth;
};

/* Render-state blocks of the preload context, by preload family. */
enum : uint32_t {
    CFRAME_INTERNAL_BLOCK_STENCIL = 0,
    CFRAME_INTERNAL_BLOCK_DEPTH = 1,
    CFRAME_INTERNAL_BLOCK_COLOUR = 2,
    CFRAME_INTERNAL_BLOCK_DEPTH_STENCIL = 3,
    CFRAME_INTERNAL_BLOCKS = 4,
};
#define CFRAME_INTERNAL_DRAW_LIVE 0x73463298u

/* The preload context: a draw state with a render-state block per preload
 * family and a render state per colour target. */
#define CFRAME_INTERNAL_UNITS 6u

/* The surface a source unit last read through, kept for the next draw of
 * the same view: `instance` (one reference) holds the view's instance, so
 * the key's pointer names that instance for as long as it is kept. */
struct cframe_kept_source {
    cobj_surface_view view; /* the key; its instance is not retained here */
    uint32_t storage, part;
    cobj_surface_instance *instance;
};

struct cframe_internal_draw {
    cstate_draw_state state;
    cstate_render_block blocks[CFRAME_INTERNAL_BLOCKS];
    cstate_sampler_record samplers[CFRAME_INTERNAL_UNITS];
    /* The sources of one draw (units 0 and 1): bound while it is built. */
    cstate_texture_record sources[2];
    cframe_kept_source kept[2];
    render_state targets[CFRAME_COLOUR_TARGETS];
    cstate_viewport_block viewport;
    cframe_program_cache *programs;
    cctx_context *ctx;
    uint32_t flag_word; /* CFRAME_INTERNAL_DRAW_LIVE while initialised */
    uint8_t created;
};

/* A manager's per-layer framebuffer-descriptor records. The heap holder's
 * mutex guards the layer array and the persistent-descriptor hooks. */
struct cframe_layer_set {
    cctx_context *ctx;
    cframe_frame_memory *memory;
    cframe_clear_record clear;
    uint64_t block_size; /* of persistent descriptors */
    cframe_layer_heap *heap;
    uint32_t layer_flag;
    uint32_t layer_count;
    cframe_layer_record *layers;
    cframe_program_cache programs;
    /* Draws the layers' frame-shader passes (made at first use; its
     * viewport is of passes_size). */
    cframe_internal_draw passes;
    uint32_t passes_size[2];
    /* The last post-frame draw descriptor and what it was built for: the
     * layers of one frame share it while its tables are in that frame's
     * memory. */
    struct {
        alignas(8) uint8_t descriptor[120];
        uint64_t formats[CFRAME_COLOUR_TARGETS];
        uint64_t local_storage;
        const cframe_frame_memory *memory;
        uint64_t identity; /* its frame id and sequence */
        uint32_t mask, width, height, sample_type;
    } last_post_frame;
    alignas(8) uint8_t default_params[CFRAME_FBD_PARAMS_SIZE];
    alignas(8) uint8_t default_target[CFRAME_FBD_TARGET_SIZE];
    uint8_t dirty;       /* the templates changed since the last full build */
    uint32_t selector_a; /* rotation quarter 0..3 */
    uint32_t selector_b; /* mirror 0/1 */
};

/* Per-layer bits with the tiler descriptor set. */
struct cframe_layer_state {
    cframe_bitset dirty;           /* all set when a frame starts */
    uint16_t hierarchy_mask;
    uint32_t handle_capacity;
    cmem_hmem_handle *handles;     /* per-layer tiler contexts */
    cmem_hmem_handle heap_descriptor;
    cmem_hmem_handle empty_context;
};

/* The manager's view of the shared thread storage. */
struct cframe_manager_storage {
    cctx_context *ctx;
    cframe_frame_memory *memory;
    cframe_thread_storage *block; /* one reference */
    uint32_t requirement;
    uint8_t rewrite;
    cmem_hmem_handle descriptor;
};

/* ---- Framebuffer descriptors ---------------------------------------------- */

/* Zeroes the set, fills the default templates and makes its persistent
 * heap: 0, or the failing step's status with nothing left behind. */
int cframe_layer_set_init(cframe_layer_set *set, cctx_context *ctx, cframe_frame_memory *memory,
                          uint32_t layer_flag);
/* Terminates every layer (dropping preload sources and unowned persistent
 * descriptors) under the heap's mutex, then lets go of the heap. */
void cframe_layer_set_term(cframe_layer_set *set);
/* Grows or shrinks the layer array: 0, or 2 (array unchanged). */
int cframe_layer_set_resize(cmem_heap *heap, cframe_layer_set *set, uint32_t count);
uint32_t cframe_layer_set_layer_count(const cframe_layer_set *set);
/* Null at or beyond the layer count. */
cframe_layer_record *cframe_layer_set_get_layer(cframe_layer_set *set, uint32_t layer);
uint8_t *cframe_layer_set_params_template(cframe_layer_set *set, uint32_t layer);
/* The render-target count field of every layer's parameters; a change
 * makes the set dirty. */
void cframe_layer_set_set_target_count(cframe_layer_set *set, uint32_t count);
/* Assembles the layer's framebuffer descriptor from its templates and the
 * render-target set into frame memory (or, persistent, the set's heap) and
 * puts its tagged word into the link: 0, 1 or 2 from the allocators, 3 for
 * a layer beyond the count or a layer whose preload the build cannot draw
 * yet. The templates are reset for the next build either way. */
int cframe_layer_set_build(cframe_layer_set *set, uint32_t layer, uint32_t flags, const cframe_render_target_set *rts,
                           cframe_manager_storage *storage, cmar_event *wait, cframe_fragment_link *link);
/* The default parameters (and with_target the default target) for layer 0
 * in frame memory; the tagged word in the link. 0 or the allocator's status. */
int cframe_layer_set_build_simple(cframe_layer_set *set, int with_target, cframe_fragment_link *link);
/* Drops every layer's preload sources. */
void cframe_layer_set_release_preload(cframe_layer_set *set);
bool cframe_layer_set_has_preload_sources(const cframe_layer_set *set);
/* Writeback format code for sample storage mode 2: the code whose element
 * holds all samples of one (0 when there is none; 16 and above unchanged). */
uint32_t cframe_layer_set_scale_writeback_code(uint32_t code, uint32_t samples_log2);
/* An attachment (kind, index) changed outside the frame: when the layer's
 * persistent descriptor writes it, switch it off there and make the change
 * visible to the GPU. The caller holds the set's heap mutex (it marks the
 * changes of a layer's entries together). */
void cframe_layer_set_attachment_changed(cframe_layer_record *layer, uint32_t kind, uint32_t index);

/* ---- Thread storage and tiler descriptors --------------------------------- */

/* Local-storage descriptor (GPU format, 48 bytes in a 64-byte block). */
#define CFRAME_LOCAL_STORAGE_SIZE 48u
/* Tiler context and tiler heap descriptor (GPU format). */
#define CFRAME_TILER_CONTEXT_SIZE 192u
#define CFRAME_TILER_HEAP_SIZE 32u

int cframe_thread_storage_init(cframe_manager_storage *storage, cctx_context *ctx, cframe_frame_memory *memory);
void cframe_thread_storage_term(cframe_manager_storage *storage);
/* Makes the storage serve `size` + `extra` bytes of stack per thread (log2
 * classes) and `instances` of work-group storage; a replaced block is let go
 * when `event` completes. *grew: the requirement rose or the block changed.
 * 0, 2 (no block, no event) or the callback registration's status. */
int cframe_thread_storage_require(cframe_manager_storage *storage, uint32_t size, uint32_t extra,
                                  uint32_t instances, cmar_event *event, uint8_t *grew);
/* The local-storage descriptor in frame memory, written again after an
 * invalidation: 0 or the allocator's status. */
int cframe_thread_storage_get_descriptor(cframe_manager_storage *storage, uint64_t *address);
/* The descriptor lived in an earlier frame's memory or the block changed. */
void cframe_thread_storage_invalidate(cframe_manager_storage *storage);
/* Writes the descriptor again now (after the layer set grew). */
int cframe_thread_storage_fill(cframe_manager_storage *storage, cframe_layer_set *set);

/* What a layer's tiler context describes. */
struct cframe_tiler_layer_info {
    uint64_t heap_base;
    uint64_t heap_end;
    uint32_t width;
    uint32_t height;
    uint32_t sample_pattern; /* 0..4; others read as 2 */
};

/* Grows or zeroes the per-layer tiler-context handles; 0 or 2. */
int cframe_tiler_set_capacity(cframe_layer_state *tiler, cmem_heap *heap, uint32_t count);
void cframe_tiler_free(cframe_layer_state *tiler);
/* Forgets every context and the heap descriptor (they lived in the frame). */
void cframe_tiler_reset(cframe_layer_state *tiler);
void cframe_tiler_reset_heap_descriptor(cframe_layer_state *tiler);
/* The layer's context, zeroed when first made: 0, 3 beyond the capacity, or
 * the allocator's status. */
int cframe_tiler_get_context(cframe_layer_state *tiler, uint32_t layer, cmem_transient2 *gpu, uint64_t *address);
/* Points the layer's context at the tiler heap and the framebuffer size. */
int cframe_tiler_fill_context(cframe_layer_state *tiler, const cframe_tiler_layer_info *info, uint32_t layer,
                              cmem_transient2 *gpu, cmem_transient_block *epoch);
/* The context of work that belongs to no layer (127 x 127, hierarchy mask
 * 1), made and filled on first use. */
int cframe_tiler_get_empty_context(cframe_layer_state *tiler, cmem_transient2 *gpu, cmem_transient_block *epoch,
                                   uint64_t *address);
/* Fills the layer's context and stores its address in the layer record. */
int cframe_layer_build_tiler(cframe_layer_set *set, uint32_t layer, cframe_layer_state *tiler,
                             const cframe_tiler_layer_info *info, cmem_transient_block *epoch,
                             cframe_frame_memory *memory);

/* ---- Event writes, resources, in-flight records --------------------------------- */

/* A timer query's result words. */
struct cframe_event_write {
    uint32_t flags; /* bit 0 active (begun), bit 1 ended / kept off slot-0 chains */
    uint32_t key;
    uint64_t main_write;
    uint64_t compute_end;
    uint64_t fragment_start;
    uint64_t fragment_end;
};
static_assert(sizeof(cframe_event_write) == 40, "event-write record");

struct cframe_resource_entry {
    uint64_t handle;
    uint32_t write;
    uint32_t padding;
};

struct cframe_resource_list {
    cframe_resource_entry *entries;
    uint64_t capacity;
    uint64_t count;
};

struct cframe_in_flight {
    cutils_dlist_item link;
    cmar_event *event; /* one reference */
};

/* Per framebuffer layer. */
struct cframe_manager_layer {
    cframe_ms_set *ms_set;
    cframe_ms_set *saving; /* while a save is built */
    uint8_t colour_load;
    uint8_t ds_load;
};

/* The reference-counted link through which dependency trackers reach a
 * manager; its manager pointer is cleared first when the manager goes. */
struct cframe_owner_link {
    cutils_refcount ref;
    cframe_manager *manager;
};

/* The drawn clear's context: its draw state bound to the frame memory, one
 * render-state block, a render state per colour target and the viewport. */
struct cframe_clear_context {
    cstate_draw_state state;
    cframe_program_cache *programs;
    cstate_render_block render;
    render_state targets[CFRAME_COLOUR_TARGETS];
    cstate_viewport_block viewport;
    uint32_t counters[2];
};

/* Geometry the manager draws itself (damage rectangles): a draw state with
 * its own render-state and viewport blocks. */
struct cframe_aux_draw_state {
    cstate_draw_state state;
    cstate_render_block render;
    render_state targets[CFRAME_COLOUR_TARGETS];
    cstate_viewport_block viewport;
    cframe_program_cache *programs;
};

typedef void (*cframe_submit_callback)(void *data, cmar_dependency_list *dependencies, cmar_slot_set *slots,
                                       uint64_t argument);
/* Runs just before the manager ends a frame by itself (the automatic flush
 * of a frame grown too large, or a dependency tracker's flush for another
 * user of its resources), while the frame's events are still the current
 * ones: the owner tracks them as it does before its own flushes. The flush
 * goes on whatever the hook returns; a non-zero status becomes the
 * operation's once the flush succeeded. */
typedef int (*cframe_self_flush_hook)(void *data, cframe_manager *manager);

#define CFRAME_SCRATCH_BUFFERS 5u

/* Frame states. */
enum {
    CFRAME_STATE_EMPTY = 0,
    CFRAME_STATE_RECORDED = 1,
    CFRAME_STATE_FLUSHED = 2, /* flushed without ending the frame */
    CFRAME_STATE_ENDED = 3,
};

/* Creation flags. */
enum : uint32_t {
    CFRAME_MANAGER_UNTHROTTLED = 0x1,
    CFRAME_MANAGER_INDEPENDENT_PASSES = 0x2,
    CFRAME_MANAGER_COMPUTE_ONLY = 0x10,
};

/* Bits of `flags`. */
enum : uint32_t {
    CFRAME_MANAGER_DRAW_CONTEXT = 1u << 0,
    CFRAME_MANAGER_DRAIN_IN_FLIGHT = 1u << 4,
};

/* The render target of one drawable thing. Used by the thread of its API
 * context; trackers on other contexts reach it through `owner_link`. */
struct cframe_manager {
    cframe_frame *frame;
    cframe_owner_link *owner_link;
    cctx_context *ctx;
    cmar_event *pass_event;       /* last fragment chain (reference) */
    cmar_event *last_flush_event; /* reference */
    uint32_t state;
    cframe_layer_state layer_state;
    cframe_manager_storage thread_storage;
    cframe_attachment_table attachments;
    uint64_t damage_count;
    cframe_rect *damage_rects;
    uint32_t damage_min_x, damage_min_y;
    uint32_t damage_max_x, damage_max_y;
    cframe_layer_set layer_set;
    uint32_t flags;
    cframe_internal_draw draw_context;
    cframe_aux_draw_state aux_draw_state;
    uint32_t pass_count;
    uint32_t pass_limit;
    cmar_event *auto_flush_event;
    uint64_t memory_limit;
    cframe_job_chains job_chains;
    cutils_dlist in_flight; /* cframe_in_flight, newest first */
    uint32_t in_flight_limit;
    uint32_t in_flight_count;
    uint32_t invalidated;
    uint32_t frame_word;
    cframe_layer_entries layer_entries;
    cframe_clear_context clear_draw_state;
    uint32_t colour_clear[4][4];
    float depth_clear;
    uint8_t stencil_clear;
    cframe_rect clear_region;           /* the last fast clear, x1 and y1 exclusive */
    cframe_rect clear_region_inclusive; /* the same, x1 - 1 and y1 - 1 */
    uint32_t pending_changed;
    uint32_t cleared;
    uint32_t flush_words[4];
    uint8_t clear_values_dirty;
    cframe_resource_list resources[2];
    /* The last reads and writes of the frame's work, by their place in
     * their list: an internal-memory instance kept by batch `serial` for
     * `slot` (0: not kept). A read again in that batch changes nothing
     * while its tracker is idle at the tag of a read or holds the read of
     * the batch's event; a write again, while the tracker holds the write
     * as settled (nothing to flush or wait for) and binds the batch's
     * event. */
    struct cframe_kept_use {
        cobj_surface_instance *instance;
        cdeps_tracker *tracker;
        uint64_t serial;
        uint32_t slot;
    } kept_reads[4], kept_writes[4];
    /* The last list of objects kept for the whole batch, while it is short:
     * the same objects again in batch `serial` are kept already (a batch
     * keeps them until it completes, so none can be freed and another
     * take its address meanwhile). */
    struct {
        uint64_t serial;
        uint32_t count;
        cutils_refcount *objects[4];
    } kept_list;
    cframe_program_cache program_cache;
    uint32_t surface_kind;
    uint32_t surface_value;
    uint32_t internal_draws;
    cframe_submit_callback submit_callback;
    uint64_t submit_callback_arg;
    uint32_t submit_callback_slot;
    void *submit_callback_data;
    cframe_self_flush_hook self_flush_hook;
    void *self_flush_data;
    uint32_t keep_frame;
    uint32_t layer_count;
    cframe_manager_layer *layers;
    void *scratch[CFRAME_SCRATCH_BUFFERS];
    uint32_t scratch_size;
    uint8_t independent_passes;
    uint8_t fbd_mode_bit3;
    uint8_t drawn;
    uint8_t ds_resolved;
    uint8_t frame_byte;
    uint8_t flag_8000000;
    uint8_t flag_10000000;
    uint8_t flag_20000000;
    uint8_t created;
    uint8_t flush_byte; /* the frame start was recorded */
    uint8_t compute_only;
    uint8_t damage_byte;
    uint8_t tracker_mark;
    uint8_t draw_states_ready;
    uint8_t raw_tile_drawn;  /* this frame holds jobs drawn with the raw tile target */
    uint8_t raw_tile_ending; /* pixel local storage ended: the raw target goes with the frame */
    cframe_event_write *event_writes;
    uint32_t event_write_capacity;
    uint32_t event_write_count;
};

/* Creation flags 0 or 4 (surfaces, framebuffers), 1 (texture paths), 0x10
 * (compute); at most 3 tiler-heap slots. Null on failure (nothing left). */
cframe_manager *cframe_manager_new(cctx_context *ctx, uint32_t flags, uint32_t slot_request);
void cframe_manager_delete(cframe_manager *manager);
/* Owner links (any thread): a new reference, and the manager it names or
 * null once the manager was deleted. */
cframe_owner_link *cframe_manager_get_owner_link(cframe_manager *manager);
void cframe_owner_link_release(cframe_owner_link *link);
cframe_manager *cframe_owner_link_manager(cframe_owner_link *link);
void cframe_manager_set_surface_kind(cframe_manager *manager, uint32_t kind, uint32_t value);
uint32_t cframe_manager_get_surface_kind(const cframe_manager *manager);
uint8_t cframe_manager_is_compute_only(const cframe_manager *manager);
void cframe_manager_set_keep_frame(cframe_manager *manager, uint32_t value);
void cframe_manager_set_frame_flags(cframe_manager *manager, uint8_t a, uint8_t b);
cframe_frame_memory *cframe_manager_get_frame_memory(cframe_manager *manager);
uint32_t cframe_manager_get_sample_type(const cframe_manager *manager);
void cframe_manager_set_samples(cframe_manager *manager, uint32_t type, uint32_t storage);
void cframe_manager_set_sample_mode(cframe_manager *manager, uint32_t value);
void cframe_manager_set_pass_limit(cframe_manager *manager, uint32_t n);
/* The hook told of the frames the manager ends by itself (null: none). */
void cframe_manager_set_self_flush_hook(cframe_manager *manager, cframe_self_flush_hook hook, void *data);
void cframe_manager_get_clear_colour0(const cframe_manager *manager, uint32_t *r, uint32_t *g, uint32_t *b,
                                      uint32_t *a);
/* 1 in states 0 and 1, `value` in state 2, 0 otherwise. */
uint32_t cframe_manager_state_allows(const cframe_manager *manager, uint32_t value);
/* With one more reference, or null. */
cmar_event *cframe_manager_get_last_flush_event(cframe_manager *manager);
int cframe_manager_frame_has_batch(const cframe_manager *manager);
int cframe_manager_has_pending_work(const cframe_manager *manager);
int cframe_manager_is_single_colour_target(const cframe_manager *manager);
int cframe_manager_frame_is_undrawn(cframe_manager *manager);
uint8_t cframe_manager_get_flag_10000000(const cframe_manager *manager);
void cframe_manager_abandon_slot(cframe_manager *manager, uint32_t slot);
int cframe_manager_abandon_slots(cframe_manager *manager);
void cframe_manager_set_layer_state_a(cframe_manager *manager, uint32_t value);
void cframe_manager_set_layer_state_b(cframe_manager *manager, uint32_t value);
/* The frame-start byte of the current frame. */
uint8_t cframe_manager_get_frame_start_recorded(const cframe_manager *manager);
void cframe_manager_set_frame_start_recorded(cframe_manager *manager, uint8_t value);
/* The number of framebuffer layers and what depends on it: 0, 2 or a
 * step's status (everything shrunk back to 0 layers). */
int cframe_manager_set_layer_count(cframe_manager *manager, uint32_t count);
uint32_t cframe_manager_get_layer_count(const cframe_manager *manager);
/* Grows or shrinks the per-layer attachment-state records (under the
 * holder's mutex when there is one); 0 or 2 (records unchanged). */
int cframe_layer_entries_resize(cmem_heap *heap, cframe_layer_heap *holder, cframe_layer_entries *records,
                                uint32_t count);
void cframe_layer_entries_init(cframe_layer_entry *entries);
void cframe_layer_entries_move(cframe_layer_entry *destination, cframe_layer_entry *source);
void cframe_layer_entries_term(cframe_layer_entry *entries);
/* Sets the changed-outside byte of entry (kind + index) on every layer. */
void cframe_manager_mark_attachment_changed(cframe_manager *manager, uint32_t kind, uint32_t index);
/* Render-area growth: the box and the area record's rectangles. */
void cframe_manager_add_render_area(cframe_manager *manager, const cframe_rect *rect);
void cframe_manager_add_full_render_area(cframe_manager *manager);

/* ---- Clear values ---------------------------------------------------------------- */

/* A word of a gathered clear value that holds no constant. */
#define CFRAME_CLEAR_NO_VALUE 0x4754319Au

/* The four tile-buffer words that clear target `index` (values[index]: red,
 * green, blue, alpha as floats or integers) for the pixel-format word;
 * narrower patterns repeat. Rounding is to nearest-even whatever the
 * thread's rounding mode. Returns the last word. */
uint32_t cframe_pack_clear_colour(const uint32_t (*values)[4], uint32_t out[4], uint64_t format, uint32_t index);
/* round(clamp(c, 0, 1) x maxima[i]) << shifts[i], ORed into all four words. */
void cframe_pack_unorm_fields(const uint32_t (*values)[4], const uint32_t maxima[4], const uint32_t shifts[4],
                              uint32_t out[4], uint32_t index);
/* Copies the fields `mask` selects (bits 0..15 colour words, 16..23 stencil
 * bits, 24 depth); 1 when anything changed. */
int cframe_layer_set_update_clear(cframe_clear_record *record, const cframe_clear_record *source, uint32_t mask);
/* The manager's clear values as a layer-set record. */
void cframe_manager_get_clear_record(const cframe_manager *manager, cframe_clear_record *out);
/* Depth writeback codes for combined depth/stencil descriptors. */
uint32_t cframe_descriptor_code(uint32_t n);
/* The clear value one attachment layer holds in this frame (slot 0..3
 * colour, 4 depth, 5 stencil), or null when it holds none; `written_check`
 * asks the other half of a shared depth/stencil surface to be written too. */
const uint32_t *cframe_manager_gather_clear_value(cframe_manager *manager, uint32_t slot, uint32_t layer,
                                                  uint32_t out[4], int written_check);
/* 1 when the instance already carries this frame's clear value. */
int cframe_manager_layer_holds_clear(cframe_manager *manager, uint32_t slot, uint32_t layer,
                                     cobj_surface_instance *instance);
/* When every layer's instance of the slot already holds its clear value,
 * the slot needs no store: its bits leave the written mask. */
void cframe_manager_slot_holds_clear(uint32_t slot, cframe_manager *manager);
/* Stamps the layer's write instance with the frame's clear state. */
void cframe_manager_stamp_clear_state(uint32_t slot, cframe_manager *manager, uint32_t layer, int flag);

/* Writes the local-storage and tiler-context addresses into the queued
 * jobs of one job-list entry: 0 or the first allocation failure. */
int cframe_jobs_patch_storage(const cstate_job_entry *entry, cframe_manager *manager);

/* ---- Operation summaries ------------------------------------------------------ */

/* What one recorded operation touched; starts empty (0, 0, 0xFFFF, 0xFFFF,
 * masks 0, layer hint -2). x1 or y1 of 0xFFFF reach the render area's edge. */
struct cframe_op_summary {
    uint32_t x0, y0, x1, y1;
    uint32_t flags;     /* attachments written and work flags */
    uint32_t read_mask;
    uint32_t cost;
    uint32_t geometry_words[2];
    int32_t layer_hint;
    uint64_t counts[4];
};
void cframe_op_summary_init(cframe_op_summary *summary);

/* ---- Frame flush ------------------------------------------------------------------ */

/* Turns the recorded frame into GPU work. end_frame ends the frame (its work
 * rendered and committed, a new frame begins); without it only queued side
 * work is pushed. discard: the attachments' content is not needed after
 * this flush. out_fence (may be null) is cleared first and receives, on
 * success, a retained event that completes with the flush's work (or an
 * already completed one). Any failure discards the frame and abandons its
 * slots, so the manager is usable at once. 0 or a status. */
int cframe_manager_flush(cframe_manager *manager, cmar_event **out_fence, uint32_t end_frame, uint32_t discard);
/* The same; `callback` (when not null) runs with `data`, the frame's
 * dependency list and slot set just before the fragment chain is submitted. */
int cframe_manager_flush_with_callback(cframe_manager *manager, cmar_event **out_fence, uint32_t end_frame,
                                       uint32_t discard, cframe_submit_callback callback, uint64_t data);
/* The EGL swap's form: the two flags in the other order. */
int cframe_manager_flush_swap_with_callback(cframe_manager *manager, cmar_event **out_fence, uint32_t discard,
                                            uint32_t end_frame, cframe_submit_callback callback, uint64_t data);
/* A retained event that completes after everything the frame's queue holds
 * now; null on failure. */
cmar_event *cframe_manager_get_completion_event(cframe_manager *manager);
/* Later work of the frame runs after `event` (a server-side wait): 0 or the
 * enqueue's status with the frame's gate unchanged. */
int cframe_manager_wait_event(cframe_manager *manager, cmar_event *event);
void cframe_manager_set_realtime(cframe_manager *manager, uint8_t on);
/* The owner link without a reference (null for null). */
cframe_owner_link *cframe_manager_peek_owner_link(cframe_manager *manager);
void cframe_manager_reset_render_area(cframe_manager *manager);
/* Ended frames that may be queued before an end-of-frame flush waits for
 * the oldest (so at most limit - 1 stay queued). */
void cframe_manager_set_inflight_limit(cframe_manager *manager, uint32_t limit);
/* A resource of this manager was rebound while its access was queued. */
void cframe_manager_set_tracker_mark(cframe_manager *manager);

/* ---- Frame resource tracking --------------------------------------------------------- */

/* A resource a draw reads or writes: the surface or buffer instance, its
 * tracker or null, and the frame slot of the work that uses it. */
struct cframe_resource_use {
    cobj_surface_instance *instance;
    cdeps_tracker *tracker;
    uint32_t slot;
};

/* Dependency kinds of the accesses of frame slots: 16, 17, 18, 18 for slots
 * 0..3, 18 above. */
int32_t cframe_slot_tracker_kind(uint32_t slot);
/* Keeps `instance` alive with the work of `slot`, declares its external
 * memory with the slot's chain and, with `track`, records the access on
 * `tracker`: 0, 2 (no memory), 3 (no slot event) or the tracker's status. */
int cframe_manager_use_resource(cframe_manager *manager, uint32_t slot, uint32_t write,
                                cobj_surface_instance *instance, cdeps_tracker *tracker, uint32_t track);
/* Lists of a draw's resources; the first failure stops. */
int cframe_manager_use_resources_read(cframe_manager *manager, const cframe_resource_use *uses, uint32_t count);
int cframe_manager_use_resources_write(cframe_manager *manager, const cframe_resource_use *uses, uint32_t count);
/* Keeps objects alive until the batch is done: 0 or 2. */
int cframe_manager_keep(cframe_manager *manager, cutils_refcount *object);
int cframe_manager_keep_list(cframe_manager *manager, cutils_refcount *const *objects, uint32_t count);
/* Records an access of the fragment work (kind 17) with `event` on `tracker`. */
int cframe_manager_track_fragment_access(cframe_manager *manager, cdeps_tracker *tracker, cmar_event *event,
                                         uint32_t write);
/* The frame's user event of `slot` with one more reference in *out, or null:
 * 0 or 2. */
int cframe_manager_get_frame_event(cframe_manager *manager, uint32_t slot, cmar_event **out);
/* Records an access of the slot's work on a resource's tracker (slot 0 also
 * binds the tracker to the frame first): 0 or the tracker's status. */
int cframe_frame_track_access(cframe_frame *frame, cdeps_tracker *tracker, cframe_manager *manager,
                              uint32_t write, uint32_t slot, cmar_event *event, int32_t kind);

/* ---- Auxiliary draw state ------------------------------------------------------------ */


int cframe_aux_draw_state_init(cframe_aux_draw_state *aux, cctx_context *ctx, cframe_program_cache *programs);
void cframe_aux_draw_state_term(cframe_aux_draw_state *aux);
/* The damage rectangles (inclusive corners) of `view` drawn with the empty
 * program into `list` as rectangle-list jobs: 0, 2 (memory or no program)
 * or a status. */
int cframe_aux_draw_rects(cframe_aux_draw_state *aux, cframe_frame_memory *memory,
                          const cframe_render_target_set *set, cstate_job_list *list, uint32_t view, uint32_t count,
                          const cframe_rect *rects);
/* The attachment table's render area into the set. */
void cframe_copy_render_area(cframe_render_target_set *set, const cframe_attachment_table *table);
/* Clears the restamp byte of every layer of every attachment. */
void cframe_manager_clear_restamp_bytes(cframe_attachment_table *table);

/* ---- Attachment instances ------------------------------------------------------ */

/* Keeps the attachments' read and write instances current: a write
 * instance is (re)taken from the resource's tracker for the slots whose
 * bits lie wholly in refresh_mask (a fresh one when other work still reads
 * the current one), read instances are restamped for restamp_mask, and
 * content that moved since the entry's stamp joins the defined mask. 0 or
 * the tracker's status (entries done before stay done). */
int cframe_manager_refresh_attachments(cframe_manager *manager, uint32_t refresh_mask, uint32_t restamp_mask);
/* The same for one entry; `note` lets a renewed instance mark the frame. */
int cframe_manager_refresh_entry(uint32_t slot, uint32_t layer, uint32_t refresh_mask, uint32_t restamp_mask,
                                 cframe_manager *manager, uint32_t note);
/* Takes the current version of every layer of the attachments in `mask`
 * as the entry's stamp (setting the restamp byte when it moved). 0 or the
 * tracker's status. */
int cframe_manager_restamp_attachments(cframe_manager *manager, uint32_t mask);
/* Marks the slot's layers changed and gives back the instances an earlier
 * pass left with them (nothing while the frame waits on an event). */
void cframe_manager_finish_slot_layers(uint32_t slot, cframe_manager *manager);
/* After a pass the written instance is what the next frame starts from. */
void cframe_entry_promote_write(cframe_attachment_layer *entry);
/* A layer whose read and write instances differ must be rendered whole. */
void cframe_manager_extend_area_for_preserve(cframe_manager *manager, uint32_t slot, uint32_t layer);

/* A layer's samples kept apart while its targets are single-sampled: a
 * set of surfaces shaped like `source` (one per target it holds, with one
 * reference), reference-counted. Null without memory. */
cframe_ms_set *cframe_ms_set_new(cctx_context *ctx, const uint64_t *identity, const cframe_render_target_set *source);
void cframe_ms_set_retain(cframe_ms_set *set);
/* Null does nothing; the last release gives back the surfaces. */
void cframe_ms_set_release(cframe_ms_set *set);
cframe_render_target_set *cframe_ms_set_get_targets(cframe_ms_set *set);

/* The tiler hint (a mask of tiler hierarchy levels) for a frame of the
 * given size, layer count and work cost on a GPU with `tiler_levels`
 * hierarchy levels (8 or 2; others get 0): forced gives 0x100, full the
 * whole mask; busier, smaller frames use the finer levels. */
uint16_t cframe_select_tiler_hint(uint32_t width, uint32_t height, uint32_t layers, uint64_t cost, int forced,
                                  int full, uint32_t tiler_levels);

/* ---- Clears ------------------------------------------------------------------- */

/* What a clear writes: each colour's four channel words (the bit pattern its
 * format needs: float, signed or unsigned), depth and stencil. */
struct cframe_clear_values {
    uint32_t colour[CFRAME_COLOUR_TARGETS][4];
    float depth;
    uint8_t stencil;
    uint8_t padding[3];
};
static_assert(sizeof(cframe_clear_values) == 72, "clear values");

/* Clears the attachments in `mask` (attachment bits, CFRAME_OP_DITHER when
 * dithering is on) over `rect` (x1, y1 exclusive; null: the whole frame). A
 * rectangle covering the frame is a fast clear, a smaller one is drawn; an
 * empty one does nothing. *out_event (may be null) receives the fence of a
 * flush the clear had to make first. 0 or a status. */
int cframe_manager_clear(cframe_manager *manager, uint32_t mask, const cframe_clear_values *values,
                         const cframe_rect *rect, cmar_event **out_event);
/* The fast clear: the values are staged for the render pass, and when no
 * attachment keeps earlier content the frame's recorded work is dropped. */
int cframe_manager_clear_full(cframe_manager *manager, uint32_t mask, const cframe_clear_values *values,
                              const cframe_rect *region, cmar_event **out_event);
/* The drawn clear of a rectangle smaller than the frame. */
int cframe_manager_clear_region(cframe_manager *manager, uint32_t mask, const cframe_clear_values *values,
                                const cframe_rect *rect, const cframe_rect *full);
/* Fast clear of every attachment to zero; the _unwritten form then leaves
 * the written mask empty (nothing of the frame needs storing for it). */
int cframe_manager_clear_all_zero(cframe_manager *manager);
int cframe_manager_clear_all_zero_unwritten(cframe_manager *manager);

/* ---- Operations, invalidation, damage, queries --------------------------------- */

/* Ends a recorded operation: charges its cost, makes sure the frame has
 * started, marks what it wrote and read, grows the render area and flushes
 * the frame when it holds too much memory or too many passes (waiting for
 * the previous automatic flush first). 3 for a rectangle beyond the frame. */
int cframe_manager_end_operation(cframe_manager *manager, cframe_op_summary *summary);
/* Adds the jobs of a list built by the descriptor builder to the frame (the
 * frame started first), keeps the list's resources alive with it and ends
 * the operation as cframe_manager_end_operation does: 0 or a status. The
 * list's first caller word says what the jobs do: without CFRAME_OP_GEOMETRY
 * or a work bit the frame counts as undrawn and a flush may drop it. */
int cframe_manager_add_job(cframe_manager *manager, cstate_job_list *list);
/* Kinds 0 stencil, 1 depth, 2 colour `index`, 3 both halves; 3 for others.
 * A frame of which nothing is needed any more is dropped. */
int cframe_manager_invalidate_attachment(cframe_manager *manager, uint32_t kind, uint32_t index);
int cframe_manager_invalidate_attachment_layer(cframe_manager *manager, uint32_t kind, uint32_t index,
                                               uint32_t layer);
/* Every attachment whose bits lie wholly in `mask`; CFRAME_OP_GEOMETRY also
 * forgets the frame's draws. */
int cframe_manager_invalidate_mask(cframe_manager *manager, uint32_t mask);
/* With CFRAME_OP_GEOMETRY: pixel local storage ends. The raw tile target
 * it needed goes at once when the frame holds no job using it, else when
 * the frame ends (its recorded jobs still read and write it); a later job
 * needing the target brings it back. */
void cframe_manager_clear_write_mask(cframe_manager *manager, uint32_t mask);
/* Hands back the instance an earlier pass left open on the layer entry: 0,
 * or 3 without such a layer. */
int cframe_manager_close_layer_access(cframe_manager *manager, uint32_t kind, uint32_t index, uint32_t layer);
/* The partial-update region: `count` rectangles (inclusive); none makes
 * operations mark nothing. 0, or 2 with the previous region kept. */
int cframe_manager_set_damage_region(cframe_manager *manager, uint32_t count, const cframe_rect *rects);
void cframe_manager_clear_damage_region(cframe_manager *manager);
/* A query's begin (time stamp at `address`) or end (at address + 8) as a
 * write-value job of the frame; recorded once each. *out_flags: 4 when a job
 * was recorded, 0 otherwise. 0 or 2. */
int cframe_manager_record_query(cframe_manager *manager, uint64_t address, uint32_t id, int begin,
                                uint32_t *out_flags);

/* ---- Drawn clears, auxiliary draws and the frame split ---------------------------- */

/* Draws the clear of `mask` over `rect` (x1, y1 exclusive) into every one
 * of `layers` layers, one rectangle job per drawn target and layer into
 * `list` (from `memory`). Depth and stencil are written with target 0's
 * draw. An empty rectangle draws nothing. 0, 2 without a program or
 * memory, or the job builder's status. */
int cframe_clear_draw(cframe_clear_context *draw, const cframe_clear_values *values, uint32_t mask,
                      const cframe_rect *rect, const cframe_attachment_table *table, cframe_frame_memory *memory,
                      cstate_job_list *list, uint32_t layers);
int cframe_internal_draw_init(cframe_internal_draw *draw, cctx_context *ctx, cframe_program_cache *cache);
void cframe_internal_draw_term(cframe_internal_draw *draw);
int cframe_clear_context_init(cframe_clear_context *draw, cframe_frame_memory *memory, cframe_program_cache *cache,
                              cctx_context *ctx);
void cframe_clear_context_term(cframe_clear_context *draw);
/* A rectangle of an internal draw and its depth range. */
struct cframe_draw_rect {
    float x0, y0, x1, y1;
    float depth_min, depth_max;
};
/* Set-up steps of the internal draws. */
/* A preload block's defaults: all clear but the sample mask and the
 * depth-compare bits. */
void cframep_preload_render_state_reset(cstate_render_block *block);
/* The stencil preload's stencil settings on one block. */
void cframe_internal_stencil_replace(cstate_render_block *block);
/* Viewport (0, 0) to the set's size, depth 0..1, the scissor the part of
 * `rect` inside the set, bound to the draw state: false (nothing bound)
 * when that part is empty. */
bool cframe_internal_set_viewport(const cframe_render_target_set *set, cframe_internal_draw *draw,
                                  const cframe_draw_rect *rect);
/* The per-vertex data of an internal draw: `count` pairs of floats from
 * `data` into GPU memory with their attribute word and buffer record.
 * 0, or 1 when an allocation fails. */
struct cframe_quad_attributes {
    uint64_t word;   /* GPU address of the 8-byte attribute word */
    uint64_t buffer; /* GPU address of the 16-byte buffer record */
};
int cframe_internal_quad_attributes(cframe_quad_attributes *out, const float *data, cframe_frame_memory *memory,
                                    uint32_t count);
/* Bits 0 and 2 of byte 34: clear below storage mode 2 or when forced. */
void cframe_internal_set_blend_bits(cstate_render_block *block, uint32_t storage_mode, int force);
/* Dither off for the set's colour targets up to and including the first
 * whose tile-buffer format code is 3 (that one keeps dither). */
void cframe_internal_set_dither(cframe_internal_draw *draw, const cframe_render_target_set *set);
/* The sampler defaults of texture unit `unit` of the preload context. */
void cframe_internal_sampler_defaults(cframe_internal_draw *draw, uint32_t unit);
/* Nearest sampling without mipmaps on `unit`, bound to the draw state. */
void cframe_internal_bind_default_sampler(cframe_internal_draw *draw, uint32_t unit);
/* Binds a single-level texture over the view's surface to texture unit 0
 * or 1, its format reduced to its stencil (`part` 0) or depth (1 and 3)
 * or kept (others); `storage` 3 makes it an array of the view's
 * layers. The instance comes back with a reference; 1 when none. The
 * surface of the last view of each unit is kept and serves the next bind
 * of the same view. */
int cframe_internal_bind_source(cframe_internal_draw *draw, const cobj_surface_view *view, uint32_t unit,
                                uint32_t storage, uint32_t part, cobj_surface_instance **out);
/* Lets go of the kept source surfaces whose instance nothing else holds
 * any more (its texture deleted or redefined, and no frame reading it). */
void cframe_internal_drop_unused_sources(cframe_internal_draw *draw);
/* The internal program of preload type `type` for target n of the set, or
 * null; `plain` asks for the variant without integer positions. */
link_program_instance *cframe_preload_program(const cframe_render_target_set *set, uint32_t type, uint32_t target,
                                              int plain, cframe_program_cache *cache);
/* One internal draw of preload type `type` into `list`; up to two
 * instances it read come back in `read` with a reference each. The source
 * is sampled with linear filtering when `linear` is 1, else nearest. */
int cframe_preload_draw(cframe_internal_draw *draw, const cframe_render_target_set *set,
                        cframe_attachment_table *table, cobj_surface_view *source, uint32_t target, uint32_t layer,
                        uint32_t type, const cframe_draw_rect *rect, const void *data, cstate_job_list *list,
                        cframe_frame_memory *memory, uint32_t linear, uint32_t flags,
                        cobj_surface_instance *read[2]);


/* ---- Mipmap generation ----------------------------------------------------- */

/* The GPU side of mipmap generation: one self-contained fragment job per
 * destination level and layer, whose frame shader (slot 1 of the
 * framebuffer descriptor) draws the level from the level above with one of
 * the sixteen mipmap programs, and whose tile writeback stores it. */
#define CFRAME_MIPMAP_PROGRAMS 16u
#define CFRAME_MIPMAP_JOB_BYTES 1016u

/* Offsets in a level job node (64-byte aligned, GPU transient memory). */
enum : uint32_t {
    CFRAME_MIPMAP_NODE_JOB = 0,
    CFRAME_MIPMAP_NODE_PARAMS = 64,
    CFRAME_MIPMAP_NODE_TARGET = 192,
    CFRAME_MIPMAP_NODE_SHADERS = 256, /* three 128-byte frame-shader descriptors */
    CFRAME_MIPMAP_NODE_PROGRAM = 640, /* program state, its blend part at +64 */
    CFRAME_MIPMAP_NODE_VERTICES = 768,
    CFRAME_MIPMAP_NODE_LOCAL = 832,
    CFRAME_MIPMAP_NODE_VIEWPORT = 896,
    CFRAME_MIPMAP_NODE_SAMPLER = 928,
    CFRAME_MIPMAP_NODE_TEXTURE = 960,
    CFRAME_MIPMAP_NODE_ATTRIBUTE_BUFFER = 992,
    CFRAME_MIPMAP_NODE_ATTRIBUTE = 1008,
};

/* The fixed parts of every level job, and per program its patched
 * fragment-stage state and the target kind of its first output. */
struct cframe_mipmap_templates {
    uint8_t job[64];
    uint8_t draw[128];
    uint8_t params[128];
    uint8_t target[64];
    uint8_t sampler[32];
    uint8_t attribute[24];
    uint8_t viewport[32];
    uint8_t local_storage[48];
    uint8_t program_states[CFRAME_MIPMAP_PROGRAMS][64];
    uint32_t target_kinds[CFRAME_MIPMAP_PROGRAMS];
    uint32_t count;
};

/* One step: the source level's size, and the destination level's. */
struct cframe_mipmap_level {
    uint32_t source_width, source_height, source_depth;
    uint32_t width, height;
};

struct cframe_mipmap_context;

/* One batch: the level jobs of one generation, one command on the
 * context's queue. Its blocks and kept objects are released when the
 * command completes. */
struct cframe_mipmap_batch {
    cframe_mipmap_context *owner;
    cmem_transient_block *gpu_block;
    cmem_transient_block *host_block;
    cmar_dependency_list *spare;
    cmar_dependency_list *dependencies; /* what the batch's command waits for */
    cmar_event *user_event;             /* the batch as the rest of the driver waits on it */
    cframe_keepalive_list kept;
};

/* Batches submitted and not completed beyond which a submission waits for
 * the queue to drain. */
#define CFRAME_MIPMAP_IN_FLIGHT 13
/* The access kind the trackers record for mipmap jobs. */
#define CFRAME_MIPMAP_ACCESS 19

struct cframe_mipmap_context {
    uint32_t generation;
    uint32_t id;
    cmem_transient2 gpu_alloc;
    cmem_transient host_alloc;
    cmem_transient_block *gpu_block;
    cmem_transient_block *host_block;
    cctx_context *ctx;
    render_state render_states[2];
    cframe_program_cache programs;
    cframe_mipmap_templates templates;
    uint8_t *job_head, *job_tail; /* CPU views of the queued nodes */
    uint32_t job_count;
    cframe_mipmap_batch *batch; /* the open batch */
    cmar_queue *queue;
    cmar_executor *executor;
    cmar_event *last_event; /* of the last command submitted, retained */
    int32_t in_flight;      /* atomic */
    /* The target-format records of the last source and destination words
     * seen: a generation's levels share their formats. */
    cframe_target_format formats[2];
    uint64_t format_words[2];
    uint8_t formats_valid[2];
    /* The program-state block of the last variant and source word, and the
     * tile size and allocation of the last destination word: the same for
     * every level of a generation. */
    uint8_t program_block_valid, tile_valid;
    uint32_t program_block_variant;
    uint64_t program_block_word, tile_word, tile_allocation;
    uint32_t tile;
    uint8_t program_block[128];
    /* The last level job's whole node and what it was made for (variant,
     * source and destination words, clean): the next job made for the same
     * starts from a copy and writes only what is its own (addresses, sizes,
     * coordinates, the source's texture and the uniforms). */
    uint8_t level_image_valid;
    int32_t level_image_clean;
    uint32_t level_image_variant;
    uint64_t level_image_words[2];
    uint8_t level_image[CFRAME_MIPMAP_JOB_BYTES];
};

/* A context of the common context with its own command queue (realtime
 * when asked) and the job templates of `count` programs; null on failure
 * with nothing left behind. */
cframe_mipmap_context *cframe_mipmap_context_new(cctx_context *ctx, uint8_t realtime,
                                                 link_program_instance *const *programs, uint32_t count);
void cframe_mipmap_context_delete(cframe_mipmap_context *context);
/* Opens the batch the next jobs go into: 0, or 2 with no batch open. */
int cframe_mipmap_batch_begin(cframe_mipmap_context *context);
/* Keeps a reference on `object` until the open batch completes: 0, or 2
 * with the batch as it was. */
int cframe_mipmap_batch_add_dependency(cframe_mipmap_context *context, cutils_refcount *object);
/* The destination instance of a level for writing (kept by the batch; no
 * reference for the caller): the batch waits for the resource's pending
 * reads and writes and becomes its writer. */
int cframe_mipmap_generate_level(cframe_mipmap_context *context, cobj_surface_template *tmpl,
                                 cdeps_tracker *tracker, cobj_surface_instance **out);
/* The batch waits for the resource's pending writes and becomes a reader. */
int cframe_mipmap_record_read(cframe_mipmap_context *context, cdeps_tracker *tracker);
/* Submits the queued jobs as one command after the previous batch's: 0
 * with the batch's event (retained) in *out when asked. With 13 batches
 * in flight the call drains the queue first. The batch is closed either
 * way. */
int cframe_mipmap_batch_submit(cframe_mipmap_context *context, int compressed, cmar_event **out);
/* Orders every later batch after `event`. */
int cframe_mipmap_add_wait(cframe_mipmap_context *context, cmar_event *event);
/* Forgets the queued jobs and completes an unsubmitted batch (status 0). */
void cframe_mipmap_batch_reset(cframe_mipmap_context *context);
/* The completion of a submitted batch's command. */
void cframep_mipmap_frame_event_completed_callback(void *event, int32_t status, void *batch);
/* Keep-alive list blocks from any host transient allocator. */
int cframe_keepalive_add_list_from(cmem_transient *host, cframe_keepalive_list *list,
                                   cutils_refcount *const *objects, uint32_t count);
/* Fills the templates from `count` (at most 16) program instances, each
 * with a fragment stage: 0, or 3 for a table it cannot take. */
int cframe_mipmap_init_templates(cframe_mipmap_context *context, link_program_instance *const *programs,
                                 uint32_t count);
/* Builds the job of one destination level (layer `layer` of a 3D source
 * picks its two source slices) into a new node of the context's GPU
 * memory: 0 with the node's CPU view in *out, 2 without memory, 3 for a
 * request the job cannot carry (a variant past the table, a size of 0, a
 * compressed destination, a format without a native target form). The
 * job index and the next-job word are left for the queue. */
int cframe_mipmap_build_level_job(cframe_mipmap_context *context, link_program_instance *program, uint32_t variant,
                                  const cframe_mipmap_level *level, uint32_t layer,
                                  const cobj_surface_instance *source, const cobj_surface_instance *destination,
                                  int clean, uint8_t **out);
/* Builds a level job and appends it to the queued jobs (index = jobs
 * queued before it, previous job's next word = its address). */
int cframe_mipmap_queue_job(cframe_mipmap_context *context, link_program_instance *program, uint32_t variant,
                            const cframe_mipmap_level *level, uint32_t layer, const cobj_surface_instance *source,
                            const cobj_surface_instance *destination, int clean, uint8_t **out);

#endif
