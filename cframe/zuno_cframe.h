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

#endif
