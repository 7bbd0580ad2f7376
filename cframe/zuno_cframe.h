/* The frame module: the frame manager's ground. It keeps the state every
 * frame of a common context shares (allocators, the tiler chunk cache, the
 * shared thread storage, the frames-in-flight throttle, the sample-position
 * tables), the frame object that owns a frame's transient memory, queue and
 * per-batch bookkeeping, and the draw state that job building reads.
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

#include "cmar/zuno_cmar.h"
#include "cutils/dict/zuno_cutils_dict.h"
#include "cutils/list/zuno_cutils_list.h"
#include "memory/zuno_cmem.h"
#include "osu/zuno_osu.h"

struct cctx_context;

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
        cutils_ptrdict programs;
        pthread_mutex_t mutex;
    } program_cache;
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
    uint8_t reserved;
    uint64_t primitive_template[3];
    uint64_t raster_word;
    uint32_t raster_word_high;
    uint32_t render_defaults[2];
    uint32_t point_counter;
    uint64_t frame_identity;
    void *renderer_state;
    void *fragment_variant;
    uint32_t shader_maxima[2];
    void *viewport_copy;
    void *stage_tables[4][CSTATE_STAGES];
    uint32_t stage_generations[3][CSTATE_STAGES];
    uint8_t stage_dirty[4];
    alignas(8) uint8_t prejob_template[256];
    uint8_t template_valid;
    uint64_t view_data_address;
};

void cstate_init(cstate_draw_state *s);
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

#endif
