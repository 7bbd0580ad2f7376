/* What the command recorder, command pools and buffers, semaphores, pipeline
 * barriers and queue submission share.
 *
 * The job-building protocol every recorder operation follows:
 *   1. vkp_job_builder_init with the recorder's command memory and device;
 *   2. size the operation as a vkp_job_request (a meta state's stored
 *      request, a sizing function, or a fixed request);
 *   3. vkp_job_reserve: a non-zero status ends the operation, nothing has
 *      been written and the recorder is as it was;
 *   4. write through the builder's cursors only into what was reserved:
 *      jobs with vkp_job_builder_place_job, chains with
 *      vkp_job_builder_new_chain, links with vkp_job_chain_link;
 *   5. vkp_job_commit (also after a failed reserve), then return the status.
 * Nothing reaches the GPU before submission; vkEndCommandBuffer flushes the
 * written ranges.
 *
 * Lock order: the device's submission semaphore (whole chain submissions of
 * all queues of a device) is taken before any command-marshalling lock; the
 * shared-stack mutex of the meta state is a leaf. Pools, command buffers,
 * recorders and semaphores have no lock: Vulkan's external synchronisation
 * covers them. */
#ifndef ZUNO_VULKAN_COMMAND_H
#define ZUNO_VULKAN_COMMAND_H

#include <semaphore.h>
#include <string.h>

#include "base/zuno_base_gpu_job.h"
#include "cmar/zuno_cmar.h"
#include "vulkan/meta/vkp_meta_draw_state.h"
#include "vulkan/src/zuno_vulkan_priv.h"

/* ---- Command memory ------------------------------------------------------- */

#define VKP_COMMAND_HOST_BLOCK 1024u
#define VKP_COMMAND_GPU_BLOCK 65536u
#define VKP_COMMAND_RING 4u

/* Host records only the CPU and submission read (chains, links). */
struct vkp_command_memory_host {
    cmem_transient allocator;
    uint8_t *cursor;
    uint64_t remaining;
    uint32_t blocks;                /* started since the last reset */
    uint8_t ready;
    cmem_transient_block *region;
};

/* One of the last four GPU blocks started: what flush synchronises. */
struct vkp_command_memory_ring_entry {
    uint64_t base;
    uint64_t used;
};

/* GPU memory the CPU writes: jobs, descriptors, uniform data. */
struct vkp_command_memory_gpu {
    cmem_transient2 allocator;
    uint8_t *cursor;
    uint64_t remaining;
    vkp_command_memory_ring_entry ring[VKP_COMMAND_RING];
    uint32_t blocks;                /* started since the last flush or reset */
    uint64_t direct;                /* direct allocations, never cleared */
    uint8_t ready;
    cmem_transient_block *region;   /* synchronises address ranges */
};

/* The memory one recording writes into; pools keep a free list of them. */
struct vkp_command_memory {
    vkp_command_memory_host host;
    vkp_command_memory_gpu gpu;
    vkp_command_memory *next_free;
    cmem_hmem_heap scratch;         /* GPU-only scratch (large stacks) */
    uint8_t scratch_ready;
    cctx_context *ctx;
};

/* vkp_job_reserve_in_block of a request the caller knows to be GPU space
 * alone (`part`, of a power-of-two alignment and a size) with the stack
 * classes `heap_flags`. */
static inline bool vkp_job_reserve_gpu_in_block(vkp_job_builder *builder, const vkp_job_request_part &part,
                                                uint8_t heap_flags)
{
    if (heap_flags) {
        const vkp_meta_device_state *meta = builder->device ? builder->device->context.backend : nullptr;
        if (!meta || (heap_flags & ~__atomic_load_n(&meta->thread_storage_filled, __ATOMIC_ACQUIRE)) != 0)
            return false;
    }
    vkp_command_memory_gpu *gpu = &builder->memory->gpu;
    uint8_t *cursor = gpu->cursor;
    const uint64_t g = part.alignment < 2 ? 0 : (0 - reinterpret_cast<uintptr_t>(cursor)) & (part.alignment - 1);
    if (!cursor || g >= gpu->remaining || part.size > gpu->remaining - g)
        return false;
    gpu->cursor = cursor + g;
    gpu->remaining -= g;
    gpu->ring[(gpu->blocks - 1) % VKP_COMMAND_RING].used += g;
    builder->gpu = cursor + g;
    builder->region = reinterpret_cast<uintptr_t>(gpu->region);
    return true;
}

/* Whether a request is GPU space alone, of a size and a power-of-two
 * alignment: what vkp_job_reserve_gpu_in_block can take. */
static inline bool vkp_job_request_gpu_only(const vkp_job_request *request)
{
    const vkp_job_request_part &part = request->gpu;
    return (request->host.size | request->heap.size) == 0 && part.size != 0 &&
           (part.alignment & (part.alignment - 1)) == 0;
}

/* vkp_job_reserve's usual case, inline for the per-draw path: GPU space
 * alone at a power-of-two alignment, the stack classes it names existing
 * already (draws name theirs every time), fitting the block in use. False
 * when it is not that case: nothing was done and vkp_job_reserve decides. */
static inline bool vkp_job_reserve_in_block(vkp_job_builder *builder, const vkp_job_request *request)
{
    return vkp_job_request_gpu_only(request) &&
           vkp_job_reserve_gpu_in_block(builder, request->gpu, (uint8_t)request->heap.flags);
}

/* vkp_job_commit, inline for the per-draw path. */
static inline void vkp_job_commit_inline(vkp_job_builder *builder)
{
    vkp_command_memory *m = builder->memory;
    if (m->gpu.cursor && builder->gpu) {
        const uint64_t used = static_cast<uint64_t>(builder->gpu - m->gpu.cursor);
        m->gpu.cursor = builder->gpu;
        m->gpu.remaining -= used;
        if (m->gpu.blocks)
            m->gpu.ring[(m->gpu.blocks - 1) % VKP_COMMAND_RING].used += used;
    }
    if (m->host.cursor && builder->host) {
        const uint64_t used = static_cast<uint64_t>(builder->host - m->host.cursor);
        m->host.cursor = builder->host;
        m->host.remaining -= used;
    }
}

/* Creates the three parts on the device's context: 0, or the first failing
 * allocator's status (term still releases what exists). `memory` is zeroed. */
int vkp_command_memory_init(vkp_command_memory *memory, vkp_device *device);
void vkp_command_memory_term(vkp_command_memory *memory);
/* Ends every block and clears the cursors; the direct count stays. The
 * blocks' memory is kept idle for the next recording. */
void vkp_command_memory_reset(vkp_command_memory *memory);
/* Gives back the idle memory resets kept (a release or a pool trim). */
void vkp_command_memory_trim(vkp_command_memory *memory);
/* A direct GPU allocation (vkCmdUpdateBuffer): its address, or null. */
void *vkp_command_memory_alloc_gpu(vkp_command_memory *memory, uint64_t size, uint64_t alignment);

enum vkp_flush_kind { VKP_FLUSH_RANGES = 0, VKP_FLUSH_WHOLE = 1 };
/* Makes what was written since the last flush visible to the GPU: range by
 * range for at most four new blocks and no direct allocation, else the
 * whole allocator. Clears the cursors; says which it did. */
vkp_flush_kind vkp_command_memory_flush(vkp_command_memory *memory);

/* ---- Job building helpers --------------------------------------------------- */

/* Job header bytes the recorder handles. */
enum {
    VKP_JOB_TYPE_BYTE = 16,
    VKP_JOB_FLAGS_BYTE = 17,
    VKP_JOB_INDEX = 18,
    VKP_JOB_DEP1 = 20,
    VKP_JOB_DEP2 = 22,
    VKP_JOB_NEXT = 24,
    VKP_JOB_HEADER_BYTES = 32,
    VKP_JOB_PREFIX_BYTES = 16,
};

/* Places a zeroed job of `size` bytes at the next 64-byte boundary of the
 * builder's GPU cursor that leaves room for the 16-byte prefix {region,
 * saved type word} in front of it, and moves the cursor past the job. */
uint8_t *vkp_job_builder_place_job(vkp_job_builder *builder, uint32_t size, uint64_t saved_type);
/* A fresh chain (vkp_job_chain_init) taken 8-aligned from the host cursor. */
vkp_job_chain *vkp_job_builder_new_chain(vkp_job_builder *builder, uint8_t kind,
                                         uint32_t stream_mask);
/* Links a job after the chain's last (or makes it the first), clears its
 * next word and gives it the chain's next job index, which it returns. */
uint16_t vkp_job_chain_link(vkp_job_chain *chain, uint8_t *job);
/* The index of the last job linked into the chain, 0 when none was: what a
 * job that waits for the jobs before it names as its dependency. */
uint16_t vkp_job_chain_last_index(const vkp_job_chain *chain);
/* Makes the first `bytes` of a job visible to the GPU through the region
 * stored in its prefix. */
void vkp_job_sync(uint8_t *job, uint32_t bytes);

/* ---- Draw state ------------------------------------------------------------ */

/* A singly linked run of jobs (through their next-job words). */
struct vkp_job_list {
    uint8_t *first;
    uint8_t *last;
};

/* One value a batch hands to the pilot pass: a pointer, the 64-bit value
 * read behind a second pointer when pushed, and two words. */
struct vkp_scheduler_pending {
    uint64_t pointer;
    uint64_t value;
    uint32_t value1;
    uint32_t value2;
};
static_assert(sizeof(vkp_scheduler_pending) == 24, "pending entry of a batch");

#define VKP_SCHEDULER_RING 8u
#define VKP_SCHEDULER_PENDING 6u
#define VKP_SCHEDULER_BATCH_DRAWS 64u
#define VKP_SCHEDULER_DRAW_RECORD_BYTES 160u

/* The draw scheduler inside the draw state: groups the draws of a subpass
 * into batches of 64 draw records, each run over by one scheduler job, and
 * orders the draws' jobs until a finish moves them into the current chain. */
#define VKP_SCHEDULER_PATTERN_BYTES 1024u
#define VKP_SCAN_PATTERN_BYTES 1024u
/* The tessellation chain from its description to the allocator held as
 * one pattern: its bytes and the words a copy rewrites. */
#define VKP_TESS_PATTERN_JOBS 9u
#define VKP_TESS_PATTERN_BYTES 6144u
#define VKP_TESS_PATTERN_WORDS 160u
#define VKP_STAGE_JOB_TEMPLATE_BYTES 192u

struct vkp_draw_scheduler {
    vkp_meta_device_state *backend;
    vkp_meta_program_binding binding; /* the scheduler program, private descriptor copies */
    vkp_pilot_pass *pilot;          /* the pass below when the device can run it */
    vkp_pilot_pass pilot_pass;
    uint32_t stage9_max[2];         /* per-thread sizes of the stage-9 programs */
    uint32_t stage0_max[2];
    uint32_t stage0_reset[2];       /* the scheduler program's own sizes */
    /* Bytes of workgroup storage the largest program job of the subpass's
     * emulation chains needs; they run with layer 0's thread storage,
     * which the end of the subpass sizes for it. */
    uint32_t workgroup_storage_max;
    vkp_job_request batch_request;  /* what starting a batch needs */
    /* The open batch's pilot job is written only once the batch has
     * fragment-pilot work (a draw's stage-9 entry, or pending entries at
     * its close); most batches have none. Its space is part of the batch
     * request all the same, and the batch start sets it aside: `pilot_gpu`
     * and `pilot_host` are where its GPU and host records go (the space a
     * start that wrote them would have taken, so the same worst-case gaps
     * hold), null when there is no pilot pass or the job is written. A
     * private stack it may need is taken at the start too (the pass's
     * `held_stack`): a later record may fall in another reservation. */
    uint8_t *pilot_gpu;
    uint8_t *pilot_host;
    uint32_t pilot_gpu_bytes;       /* the pilot job's share of the batch request */
    uint32_t pilot_host_bytes;
    vkp_draw_batch *batch;          /* open batch, none between batches */
    vkp_draw_batch *last_batch;     /* last batch started since the reset */
    vkp_job_list scan_jobs;
    vkp_job_list pre_jobs;
    uint8_t *batch_job;
    vkp_job_list batch_jobs;
    vkp_job_list ordered;
    uint8_t *null_job;
    uint8_t *ring[VKP_SCHEDULER_RING];
    uint32_t ring_index;
    uint16_t job_counter;           /* 13-bit: batch job indices */
    uint16_t order_counter;         /* 14-bit: order job indices */
    uint8_t new_type;               /* 1 after a finish or reset */
    uint8_t pending_count;
    uint8_t pending_enabled;
    uint8_t view_count;
    uint32_t last_type;             /* job type of the last ordered job */
    vkp_scheduler_pending pending[VKP_SCHEDULER_PENDING];
    /* The batch job's packed dimensions for a batch of n draws of one view
     * (n up to a full batch, which every batch starts as), worked out the
     * first time (they follow from n and the scheduler program alone);
     * task_split bit 7 says they are known, bit 6 that the packing set the
     * task split (bits 0-5). */
    struct {
        uint32_t dims;
        uint32_t dims_split;
        uint8_t task_split;
    } batch_dims[VKP_SCHEDULER_BATCH_DRAWS + 1];
    /* The batch job's records (its resources, tables and job) as a batch
     * built them, held in host memory across resets: a batch starting
     * where the cursor has the pattern's place within 64 bytes copies them
     * and rewrites what is its own (the buffers it binds, its tables). */
    vkp_meta_job_template batch_pattern;
    uint32_t batch_pattern_storage;     /* the storage bindings the job has */
    uint8_t batch_pattern_bytes[VKP_SCHEDULER_PATTERN_BYTES];
};

#define VKP_MAX_VIEWS 8u
static_assert(VKP_MULTIVIEW_VIEWS == VKP_META_VIEWS && VKP_MULTIVIEW_VIEWS <= VKP_MAX_VIEWS,
              "every view of a multiview subpass has its framebuffer record");

/* What recorder operations read of a render-pass view. */
struct vkp_draw_view {
    uint64_t target_words[2];       /* the view's two render-target words */
    vkp_job_chain *chain;           /* the view's chain */
};

/* Dynamic state as the setters store it; `dirty` bit n says setter n
 * (viewport, scissor, depth bias, stencil compare, write and reference
 * masks, blend constants) stored a value the next draw has not packed. */
enum {
    VKP_DIRTY_VIEWPORT = 1u << 0,
    VKP_DIRTY_SCISSOR = 1u << 1,
    VKP_DIRTY_DEPTH_BIAS = 1u << 2,
    VKP_DIRTY_STENCIL_COMPARE = 1u << 3,
    VKP_DIRTY_STENCIL_WRITE = 1u << 4,
    VKP_DIRTY_STENCIL_REFERENCE = 1u << 5,
    VKP_DIRTY_BLEND_CONSTANTS = 1u << 6,
};
struct vkp_dynamic_state {
    float viewport[6];              /* x, y, width, height, min depth, max depth as given */
    float viewport_corrected[6];    /* a negative height flipped to a positive one */
    uint16_t scissor[4];            /* x, y, width, height, each truncated to 16 bits */
    float depth_bias[3];            /* constant factor, clamp, slope factor */
    uint8_t stencil_compare[2];     /* per face: 0 front, 1 back */
    uint8_t stencil_write[2];
    uint8_t stencil_reference[2];
    uint8_t padding[2];
    uint32_t blend_constants[4];
    uint32_t dirty;
    const void *cached_descriptor;  /* the packed descriptor the values went into */
    uint8_t *viewport_record;       /* the draws' viewport record while it holds */
};

/* Push constants: the 256-byte block draws read. A draw marks the block
 * taken; the next write then starts a new block (a copy of the old unless
 * it rewrites all of it), so the recorded draw keeps its values. */
#define VKP_PUSH_CONSTANT_BYTES 256u
struct vkp_push_constant_state {
    uint8_t *block;    /* none before the first write */
    /* The block while no draw or dispatch has read it, else null: one
     * test tells whether a write may go in place. */
    uint8_t *writable;
};

/* The bound index buffer: its 64-byte aligned base, the offset of the first
 * index within those 64 bytes, the bytes from there to the buffer's end and
 * the index size (2 or 4). */
struct vkp_index_buffer_state {
    uint64_t base;
    uint32_t offset;
    uint32_t count;
    uint8_t index_size;
    uint8_t padding[7];
};

/* One vertex-buffer slot: a 64-byte aligned address with the bytes behind
 * it, or an unaligned address with its offset kept apart. */
#define VKP_VERTEX_BUFFER_SLOTS 16u
struct vkp_vertex_buffer_slot {
    uint64_t address;
    uint64_t size;
    uint64_t offset;
};

/* A descriptor set bound at one set number of one bind point, with the
 * dynamic offsets of its uniform and storage buffers (null when its layout
 * has no dynamic buffer of that class). */
struct vkp_bound_set {
    const vkp_descriptor_set *set;
    const uint32_t *uniform_offsets;
    const uint32_t *storage_offsets;
    /* Changes with every bind that does not repeat the last one (the same
     * set at the same generation with the same dynamic offsets); 0: never
     * bound. */
    uint32_t serial;
    uint32_t generation_at_bind;    /* the set's generation when bound */
    /* The layout's maps it was bound with: a repeat with the same maps
     * leaves the stage tables as the last bind left them. */
    const vkp_stage_resource_maps *maps;
};

/* The system-value memo's sizes: room for a vkp_sysval_inputs (80 bytes,
 * 76 on i386, where its 64-bit member is 4-aligned) and the block built
 * from it (checked where both are known). */
#define VKP_SYSVAL_INPUT_BYTES 80u
#define VKP_SYSVAL_MEMO_BYTES 192u

/* What one merge of one class into one stage record read and where it
 * wrote the merged table: a later merge reading the same sets, unchanged
 * since, with the same dynamic offsets, points at that table again instead
 * of copying it anew. A recording's command memory lives until its reset,
 * which starts a new epoch: memos of an older one are never hit. */
struct vkp_merge_memo {
    uint64_t table;                 /* 0: nothing remembered */
    const vkp_stage_resource_map *map;
    const vkp_descriptor_set *sets[5]; /* the class's sets as bound */
    /* Their binds' serials, which stand for the dynamic offsets the class
     * reads; 0 for a bind without any, which reads the set's entries alone. */
    uint32_t serials[5];
    uint32_t generations[5];        /* the sets' generations (0: none) */
    uint16_t used_sets;             /* the sets the merge copied */
    uint8_t bind_point;
    uint8_t padding;
    uint32_t epoch;                 /* the draw state's epoch when written */
};
static_assert(sizeof(vkp_merge_memo) == 104 || sizeof(void *) != 8, "memo layout");

/* Merged tables remembered per stage record and class: sets bound in turn
 * (per-object sets of one layout) reuse the tables of each. */
#define VKP_MERGE_WAYS 4u

/* The bytes of a merged table kept across recordings, so that the first
 * merge of a recording reading what an earlier one read copies them instead
 * of merging again. Keyed like a memo (its table and epoch unused) and by
 * the map's generation; kept only for merges that read no dynamic offset
 * (a bind's serial stands for its offsets only within its recording). */
#define VKP_KEPT_TABLES 4u
#define VKP_KEPT_TABLE_BYTES 256u
struct vkp_kept_table {
    vkp_merge_memo key;
    uint32_t map_generation;        /* 0: nothing kept */
    uint8_t stage;
    uint8_t resource_class;
    uint16_t bytes;
    uint8_t table[VKP_KEPT_TABLE_BYTES];
};

/* What a bound pipeline gives the tables of its bind point. */
struct vkp_bound_program {
    const vkp_stage_resource_maps *maps;
    const vkp_program_record *program;
};

#define VKP_BIND_POINTS 2u
#define VKP_STAGE_TABLES 6u

/* What changed what a draw reads since the last draw, a bit per kind of
 * command: every setter sets its bit (vkp_draw_state_mark_changed), every
 * draw clears them. A draw with none set, after a draw that left its
 * images (vkp_draw_state::last), is that draw again with its own
 * parameters: it copies the last draw's drawcall and jobs and writes only
 * its own words. */
enum : uint32_t {
    VKP_DRAW_CHANGED_PIPELINE = 1u << 0,
    VKP_DRAW_CHANGED_SETS = 1u << 1,
    VKP_DRAW_CHANGED_VERTEX_BUFFERS = 1u << 2,
    VKP_DRAW_CHANGED_INDEX_BUFFER = 1u << 3,
    VKP_DRAW_CHANGED_DYNAMIC = 1u << 4,
    VKP_DRAW_CHANGED_PUSH_CONSTANTS = 1u << 5,
    VKP_DRAW_CHANGED_PASS = 1u << 6,        /* a subpass begun or ended, secondaries executed */
    VKP_DRAW_CHANGED_QUERY = 1u << 7,
    VKP_DRAW_CHANGED_PASS_WORK = 1u << 8,   /* clears, barriers, waits and timestamps in a pass */
    VKP_DRAW_CHANGED_ALL = 0x1FFu,
};

/* The last draw's drawcall and jobs in command memory, which the next
 * draw of unchanged state copies: since they were written, only the
 * scheduler's links (job index, dependencies, next job) changed in them. */
struct vkp_draw_images {
    uint8_t valid;                  /* the last draw left them, and a draw may copy them */
    uint8_t indexed;                /* of an indexed draw */
    uint8_t idvs;                   /* its tiler job is an IDVS job */
    /* Every varying layout of the drawn program plain, of one copy and at
     * most four buffer records: a copy takes only the buffer tables anew,
     * from the records below. */
    uint8_t plain_views;
    uint8_t view_count;             /* the layouts a draw of the program views */
    uint8_t buffer_bytes[4];        /* each layout's buffer table: 16 bytes a record, 0 for none */
    uint8_t padding[2];
    const void *program;            /* whose layouts the fields above and below describe */
    const void *buffer_records[4];  /* each layout's buffer records, the program's */
    const uint8_t *drawcall;
    const uint8_t *vertex;          /* null: it had no vertex job */
    const uint8_t *tiler;
};

/* A copied draw's GPU bytes (its parameter copy, varying buffer tables and
 * jobs, in the order it took them) as one block that the next draws of
 * unchanged state copy whole where the cursor has the block's place
 * within 64 bytes (every take of the block aligns to at most 64, so the
 * copy lays its pieces out as a copied draw there would). A copy then
 * writes only the words that are its own: the parameters, the job headers
 * the scheduler links by (from the templates), and the address words that
 * name the block, in it and in the drawcall. Only direct draws of a
 * program without vertex or fragment pilots and of plain layouts are kept
 * so; a full draw and the reset forget the block. */
enum { VKP_DRAW_BLOCK_LINKS = 2, VKP_DRAW_BLOCK_DRAWCALL_LINKS = 4 };
/* The drawcall record's linked words lie in the three 16-byte pieces from
 * this offset: the parameters and the vertex job, the tiler job (beside
 * the vertex inputs' table), the vertex outputs' buffer table (beside the
 * inputs' buffer table). */
enum { VKP_DRAW_BLOCK_LINKED_PIECE = 32 };
/* An address word the copy writes: (the copy's address & mask) + addend
 * at `where`, so that a word naming the block (mask all ones, the offset
 * it names) and one that does not (mask 0, its value) take one form. */
struct vkp_draw_block_word {
    uint64_t mask;
    uint64_t addend;
    uint32_t where;
    uint32_t padding;
};
struct vkp_draw_block {
    const uint8_t *source;          /* null: no block */
    /* An indexed draw's block (null: none; `source` is then null), which
     * only the copied path of indexed draws copies: it builds the draw's
     * index scan behind the copy, bound to the draw's own record. */
    const uint8_t *indexed_source;
    const void *pipeline;
    uint64_t region;                /* of the command memory block the source lies in */
    const uint8_t *drawcall;        /* the kept images' drawcall, which a copy's drawcall copies */
    const uint8_t *headers[2];      /* the vertex and tiler templates (the tiler's twice without a vertex job) */
    uint32_t bytes;
    uint32_t padding0;
    /* The draw's requirement (GPU space alone, its stack classes found
     * filled): the size and the alignment less one. */
    uint64_t reserved;
    uint64_t align_mask;
    uint16_t jobs[2];               /* the vertex and tiler jobs' offsets (the tiler's twice without a vertex job) */
    uint16_t param;                 /* the parameter copy's offset */
    uint8_t phase;                  /* the source's address modulo 64 */
    /* Bit 0: the draw has a stage-0 entry (bit 1, a stage-9 entry, always,
     * in a table the batch's start clears); bit 2: it has a vertex job. */
    uint8_t stage_entries;
    uint8_t padding[8];
    /* In the jobs (an entry left over repeats another) and in the drawcall. */
    vkp_draw_block_word links[VKP_DRAW_BLOCK_LINKS];
    vkp_draw_block_word drawcall_links[VKP_DRAW_BLOCK_DRAWCALL_LINKS];
};

/* The recorder's draw-time state: render-pass progress (what the subpass
 * begin set up), bindings, dynamic state and push constants; the draw path
 * adds its own records. */
struct vkp_draw_state {
    vkp_device_backend *backend;
    vkp_draw_scheduler scheduler;
    uint32_t fb_width;
    uint32_t fb_height;
    uint32_t fb_layers;
    uint8_t fb_extra;
    uint8_t render_pass_active;
    uint8_t view_count;
    /* A secondary continuing a pass of one view: the framebuffer's layers
     * are the executing primary's, so layered draws wait on fix-ups. */
    uint8_t layers_inherited;
    uint64_t render_pass_block;     /* the active render pass's 40-byte GPU block */
    /* The vertices or indices of the subpass's direct draws: a subpass of
     * very many takes a coarser tiler hierarchy at its end. */
    uint64_t vertex_total;
    /* The rasterisation sample count of the subpass's drawing pipelines (0
     * before the first draw): the end of the subpass gives the layers'
     * framebuffers this count, which a subpass without attachments does not
     * otherwise have. */
    uint32_t sample_count;
    vkp_job_chain *secondary_fragment_chain;
    vkp_job_chain *subpass_fragment_chain; /* view 0's fragment chain of a primary */
    vkp_draw_view views[VKP_MAX_VIEWS];
    vkp_pass_views pass;            /* what the current subpass begin set up */
    /* The active occlusion query, which draws count samples into. */
    vkp_query *active_query;        /* none when no query is active */
    uint32_t active_query_views;
    uint32_t active_query_mode;     /* 1 non-precise, 3 precise, 0 none */
    uint8_t active_query_changed;
    /* Bindings: live across render passes, cleared by the reset. */
    vkp_bound_program bound[VKP_BIND_POINTS];
    vkp_bound_set sets[VKP_BIND_POINTS][VKP_MAX_SETS];
    vkp_resource_tables tables[VKP_STAGE_TABLES]; /* one per stage index */
    uint32_t bind_serial;           /* the last serial a bind gave */
    uint32_t stage_cached[VKP_STAGE_TABLES];      /* per-stage packed words of the draw path */
    uint64_t cached_descriptor;                   /* the draw path's packed descriptor word */
    vkp_index_buffer_state index_buffer;
    vkp_vertex_buffer_slot vertex_buffers[VKP_VERTEX_BUFFER_SLOTS];
    vkp_dynamic_state dynamic;
    vkp_push_constant_state push;
    uint32_t subpass_word;          /* per-subpass word of the draw path */
    uint32_t changed;               /* VKP_DRAW_CHANGED_* since the last draw */
    uint8_t pipeline_changed;       /* a graphics pipeline was bound since the last draw */
    uint8_t renderer_state_targets; /* blend descriptors behind the renderer state */
    uint8_t padding2[2];
    uint8_t *renderer_state;        /* the last draw's renderer-state descriptor */
    const vkp_pipeline *accepted_pipeline; /* drawable since it was bound */
    /* The last draw's vertex-input records, which the next draw of the same
     * layout reads again while no pipeline or vertex buffer was bound since
     * (layouts without per-instance bindings only: the GPU writes those). */
    const void *vertex_input_layout;        /* null: nothing remembered */
    vkp_attribute_record *vertex_input_records;
    vkp_attribute_buffer_record *vertex_input_buffers;
    /* The last draw's per-draw uniform blocks, which the next draw reads
     * again while their bytes would be the same: its system values (kept
     * past the invalidation of the packed values, to compare with), its
     * driver words (not after an indirect draw or for emulated stages,
     * where the GPU writes what the host cannot know; the key is what the
     * host and the drawcalls program write into them: indexed or not, the
     * first vertex or vertex offset, the first instance), and with them
     * the stage tables' uniform table and preload values, kept while the
     * tables were not touched and the pipeline part, program, maps, push
     * block, system values and driver words are the ones they were built
     * from (null: nothing remembered). */
    uint8_t *sysval_block;
    uint8_t *non_rmu_block;
    /* The draw's per-layout view table: {output records, input records,
     * buffer table} of each output-varying layout it views (at most four).
     * Only the driver reads it, so it is host memory the next draw
     * rewrites, not command memory. */
    uint64_t view_entries[4][3];
    uint32_t non_rmu_key[3];
    uint32_t padding4;
    struct {
        const void *part;
        const vkp_program_record *program;
        const vkp_stage_resource_maps *maps;
        const uint8_t *push;
        const uint8_t *sysvals;
        const uint8_t *non_rmu;
    } uniforms;
    /* What the draws read of the bound graphics pipeline, asked of it once
     * a bind (null: not asked yet). */
    const vkp_pipeline *parts_pipeline;
    vkp_pipeline_draw_parts parts;
    /* Transform feedback and primitives-generated counting while active.
     * The device offers neither, so no entry point turns them on: outside
     * in-process tests the buffer table and the result stay 0. */
    struct {
        uint64_t xfb_buffers;       /* the GPU array of xfb_buffer records; 0: inactive */
        uint64_t xfb_bound[4][2];   /* address, bytes from the bound offset */
        uint64_t xfb_counter;       /* the active stream query's result; 0: none */
        uint8_t xfb_mode;           /* 0 points, 1 lines, 2 triangles */
        uint8_t padding[7];
        uint64_t pg_result;         /* the active primitives-generated query's result; 0: none */
    } capture;
    /* Geometry descriptions recorded while the subpass had no layer chain
     * or its layers were inherited: the first of their fix-up records (0:
     * none), completed when the recorder next begins a subpass's layers
     * or, for a secondary, each time a primary executes it. */
    uint64_t geom_fixups;
    vkp_draw_images last;
    vkp_draw_block block;
    /* Kept by the reset, which only starts a new epoch (clearing them on
     * the epoch's wrap): the memos are the bulk of the state. */
    uint32_t memo_epoch;
    uint8_t merge_victim[VKP_STAGE_TABLES][VKP_RESOURCE_CLASS_COUNT]; /* the way a miss writes next */
    vkp_merge_memo merged[VKP_STAGE_TABLES][VKP_RESOURCE_CLASS_COUNT][VKP_MERGE_WAYS];
    /* The last system-value block built and the inputs it was built from.
     * The block is a function of those inputs alone, so it holds across
     * recordings: the first draw of each recording copies it while its
     * inputs compare equal. */
    struct {
        uint8_t inputs[VKP_SYSVAL_INPUT_BYTES]; /* a vkp_sysval_inputs at its start */
        uint8_t block[VKP_SYSVAL_MEMO_BYTES];
        uint8_t valid;
        uint8_t padding[7];
    } sysval_memo;
    /* What the last draw needed before its batch and merges: the
     * pipeline's jobs, the uniform tables of its program and maps and the
     * pilot frames' stacks. A draw of the same pipeline (by serial: a
     * pipeline made where a destroyed one lay is another), kind (indexed
     * or not) and maps, with the pilot frames' thread storage unchanged,
     * needs it again, across binds and recordings (the reset keeps it: a
     * serial is never another pipeline's, and the maps are the pipeline's
     * own). */
    uint64_t request_serial;
    const vkp_stage_resource_maps *request_maps;
    const void *request_pilot;
    uint32_t request_storage[2];
    uint8_t request_indexed;
    uint8_t request_table_count;    /* entries of request_tables */
    uint8_t padding3[6];
    vkp_job_request draw_request;
    /* draw_request is GPU space alone (vkp_job_request_gpu_only): 1, or 2
     * once a draw found its stack classes filled, which they stay for the
     * device's life. */
    uint8_t request_gpu_only;
    /* The descriptor tables of the request's stages with their maps: a
     * draw looks at these for dirty classes, not at every stage. */
    struct {
        const vkp_stage_resource_map *map;
        uint32_t table;             /* index into `tables` */
        uint32_t padding;
    } request_tables[VKP_STAGE_TABLES];
    vkp_kept_table kept[VKP_KEPT_TABLES];
    uint32_t kept_victim;           /* the entry a new table takes next */
    uint32_t padding5;
    /* The last index scan built in full, held as a pattern that later
     * scans of the same program and index-buffer view copy where the
     * cursor has its place within 64 bytes, binding the copy to their own
     * parameters and drawcall record. Its records follow from those
     * inputs alone, so it holds across recordings. */
    struct {
        vkp_meta_job_template pattern;
        uint64_t view[3];           /* the index buffer's address, bytes and index size */
        uint32_t storage;           /* the storage bindings the job has */
        uint32_t padding;
        uint8_t bytes[VKP_SCAN_PATTERN_BYTES];
    } scan_memo;
    /* The tessellation chain's description, buffer table, pass jobs (pass 1
     * to pass 4's point job) and allocator as the last full build of a
     * pipeline (by serial) laid them out, held as a pattern that later
     * draws of it copy where the cursor has its place within 64 bytes: the
     * words that named the pattern's own memory move with the copy, those
     * that named the draw's other memory (its stage jobs and their output
     * records, the tiler job, the geometry chain, the pass's region and
     * thread storage) take the draw's. Everything else follows from the
     * pipeline and the device alone, so it holds across recordings. */
    struct {
        uint64_t serial;            /* the pipeline's; 0: none */
        uint64_t start;             /* where the build lay */
        uint32_t bytes;
        uint16_t jobs[VKP_TESS_PATTERN_JOBS];   /* each job's offset: the passes, the allocator */
        uint16_t description;       /* the description's offset */
        uint16_t buffers;           /* the buffer table's */
        uint16_t moved_count;       /* raw addresses of the pattern's memory */
        uint16_t shifted_count;     /* table descriptors of it */
        uint16_t bound_count;       /* words naming the draw's memory */
        uint16_t present;           /* whether the build had the pass's thread storage and region block */
        uint16_t padding;
        uint32_t storage[2];        /* the largest thread storage of the held jobs' programs */
        uint32_t local_memory;      /* and workgroup storage */
        uint16_t moved[VKP_TESS_PATTERN_WORDS];
        uint16_t shifted[VKP_TESS_PATTERN_WORDS];
        uint16_t bound[VKP_TESS_PATTERN_WORDS];
        uint8_t bound_kind[VKP_TESS_PATTERN_WORDS];    /* which, and 0x80: as a table descriptor */
        uint8_t held[VKP_TESS_PATTERN_BYTES];
    } tess_memo;
    /* The emulated stages' jobs (control, evaluation, geometry count and
     * geometry) of the last pipeline (by serial) that drew each, as far as
     * they follow from the pipeline: type, dimensions, program. */
    struct {
        uint64_t serial;            /* 0: none */
        uint32_t groups, size;
        uint8_t job[VKP_STAGE_JOB_TEMPLATE_BYTES];
    } stage_jobs[4];
};

/* A setter's mark (VKP_DRAW_CHANGED_*): the next draw finds what it reads
 * changed, and the copied draw's block is forgotten, so that the block's
 * presence alone tells the entry point a copy may serve (the full path
 * keeps it again). */
static inline void vkp_draw_state_mark_changed(vkp_draw_state *draw, uint32_t marks)
{
    draw->changed |= marks;
    draw->block.source = nullptr;
}

/* ---- Pipeline barriers ------------------------------------------------------ */

/* Packed by the recorder's barrier operation; 255 stands for all classes. */
struct vkp_barrier_args {
    uint8_t src_classes;
    uint8_t dst_classes;
    uint8_t flag1;                  /* a write made visible to shader reads */
    uint8_t flag2;                  /* a shader write made visible to shader reads */
    uint8_t view_mask;              /* the active subpass's, 0 outside a render pass */
};

#define VKP_BARRIER_TEMPLATE_BYTES 201u

struct vkp_barrier_state {
    vkp_device_backend *backend;
    vkp_job_request request;        /* the by-region barrier's */
    vkp_meta_rect_job_state rect;
    uint8_t template_block[VKP_BARRIER_TEMPLATE_BYTES];
};

void vkp_barrier_state_init(vkp_barrier_state *state, vkp_device_backend *backend);
vkp_job_request vkp_barrier_request(vkp_barrier_state *state, vkp_command_recorder *recorder,
                                    vkp_draw_state *draw, const vkp_barrier_args *args);
void vkp_barrier_emit(vkp_barrier_state *state, vkp_job_builder *builder,
                      vkp_command_recorder *recorder, vkp_draw_state *draw,
                      const vkp_barrier_args *args);

/* vkp_stage_bits sides. */
enum vkp_stage_side { VKP_STAGE_SOURCE = 0, VKP_STAGE_DESTINATION = 1 };
/* The recorder's coarse stage classes of a VkPipelineStageFlags mask:
 * bit 0 vertex, 1 fragment, 2 compute, 3 transfer work. */
uint32_t vkp_stage_bits(VkPipelineStageFlags mask, vkp_stage_side side);
#define VKP_TRANSFER_CLASS 8u

/* ---- The recorder ------------------------------------------------------------ */

enum { VKP_OPEN_JOB_KINDS = 3 };

/* What a secondary command buffer continuing a render pass begins with. */
struct vkp_continuation {
    const void *subpass;            /* the render pass's subpass record */
    vkp_job_request request;        /* what render-pass creation stored for it */
    uint32_t view_count;
    uint8_t view_mask;
};

/* The attachments of a recorder's own tile pass: a colour target and its
 * resolve target, a depth/stencil attachment (entries with valid 0 are
 * absent), numbered in that order in its framebuffer. */
struct vkp_internal_pass_desc {
    vkp_attachment_entry color;
    vkp_attachment_entry resolve;
    vkp_attachment_entry depth;
};
struct vkp_internal_pass;

struct vkp_command_recorder {
    uint8_t submitted_once;
    /* Summary words of the current render pass and the recorded work. */
    uint32_t summary_max[3];
    uint32_t summary_sum;
    uint32_t subpass_count;
    uint32_t last_nonzero;
    uint64_t render_pass_block;
    uint32_t chain_flags;
    /* The chain list. */
    vkp_job_chain *first_chain;
    vkp_job_chain *last_chain;
    vkp_job_chain *current_chain;
    uint32_t chain_count;
    vkp_draw_batch *first_batch;
    vkp_draw_batch *last_batch;
    uint8_t *open_jobs[VKP_OPEN_JOB_KINDS]; /* kinds 1, 2 and 32 */
    vkp_draw_view views[VKP_MAX_VIEWS];
    void *bounding_boxes;
    void *duplications;             /* vkp_view_duplication, in recording order */
    void *last_duplication;
    uint16_t last_job_index;
    vkp_device *device;
    vkp_host_allocator host;        /* the command buffer's callbacks */
    vkp_draw_state draw;
    const void *active_subpass;     /* none outside a render pass */
    uint8_t active_view_mask;
    vkp_command_memory *memory;
    uint8_t owns_memory;
    const void *compute_state;
    const void *graphics_state;
    /* The meta-operation states, in the order init sets them up. */
    vkp_meta_fill_buffer_state fill;
    vkp_meta_copy_buffer_state copy_buffer;
    vkp_meta_copy_query_results_state query_copy;
    vkp_meta_copy_image_state copy_image[2];
    vkp_meta_resolve_state resolve;
    /* The tile passes of resolves and image clears, released with the
     * recording. */
    vkp_internal_pass *internal_passes;
    vkp_meta_blit_state blit;
    vkp_meta_clear_attachments_state clear_attachments;
    vkp_barrier_state barrier;
    vkp_meta_occlusion_query_state occlusion;
    vkp_meta_fill_buffer_state query_reset;
    vkp_job_request timestamp[2];
    vkp_job_request write_value[2];
};

/* Zero-fills the record (allocation scope 0x7FFFFFFF until init). */
void vkp_command_recorder_construct(vkp_command_recorder *recorder);
/* Stores the device and the callbacks and sets every meta state up; 0. */
int vkp_command_recorder_init(vkp_command_recorder *recorder, vkp_device *device,
                              const vkp_host_allocator *host);
void vkp_command_recorder_reset(vkp_command_recorder *recorder);
/* Ends and frees an owned command memory; the record stays the caller's. */
void vkp_command_recorder_destroy(vkp_command_recorder *recorder);
/* Render-pass continuation of a secondary command buffer: 0 or the
 * reservation's status. `framebuffer` null: no framebuffer. */
int vkp_command_recorder_begin(vkp_command_recorder *recorder, const vkp_continuation *pass,
                               const void *framebuffer, uint32_t width, uint32_t height,
                               uint32_t layers, uint8_t extra);
int vkp_command_recorder_end(vkp_command_recorder *recorder);
void vkp_command_recorder_splice_chains(vkp_command_recorder *recorder, vkp_command_recorder *other);
void vkp_command_recorder_splice_batches(vkp_command_recorder *recorder, vkp_command_recorder *other);
void vkp_command_recorder_clear_lists(vkp_command_recorder *recorder);
/* Kind 1, 2 or 32; the job it replaces is made visible first. */
void vkp_command_recorder_set_open_job(vkp_command_recorder *recorder, uint32_t kind, uint8_t *job);
void vkp_command_recorder_flush_open_jobs(vkp_command_recorder *recorder);
/* Before every submission: the first only marks; later ones restore the job
 * headers and the draw records. */
void vkp_command_recorder_prepare_submit(vkp_command_recorder *recorder);
void vkp_draw_batch_reset_draws(vkp_draw_batch *batch);
void vkp_job_chain_prepend_query_slots(vkp_job_chain *chain, void *list);
void vkp_job_chain_set_query_slot_events(vkp_job_chain *chain, cmar_event *event);
/* The barrier operation: src and dst are vkp_stage_bits. 0 or the status. */
int vkp_command_recorder_pipeline_barrier(vkp_command_recorder *recorder, uint32_t src,
                                          uint32_t dst, uint32_t flag1, uint32_t flag2);

/* Transfers between buffers, by GPU address: 0, or the status of the first
 * failing reservation (earlier regions stay recorded). A fill writes
 * size / 4 words; an update stages its data in command memory (1 when that
 * fails, nothing recorded). */
int vkp_command_recorder_fill_buffer(vkp_command_recorder *recorder, uint64_t buffer,
                                     uint64_t offset, uint64_t size, uint32_t data);
/* Copies regions between an image's colour texels and a buffer (to the
 * buffer when `to_buffer`): one compute job per region and layer. */
int vkp_command_recorder_copy_image_buffer(vkp_command_recorder *recorder, const vkp_image *image,
                                           const vkp_buffer *buffer, uint32_t count,
                                           const VkBufferImageCopy *regions, uint32_t to_buffer);
/* Resolves regions of a multisampled colour image into a single-sampled
 * one of its format: a fragment pass per region and layer. 0, or the
 * status of a refused region or of the first failing reservation. */
int vkp_command_recorder_resolve_image(vkp_command_recorder *recorder, const vkp_image *source,
                                       const vkp_image *destination, uint32_t count, const VkImageResolve *regions);
/* The recorder's tile pass of these attachments, made on first use; null
 * when it cannot be made. */
const vkp_tile_pass *vkp_command_recorder_internal_pass(vkp_command_recorder *recorder,
                                                        const vkp_internal_pass_desc *desc);
/* Releases them (reset and destruction). */
void vkp_command_recorder_release_internal_passes(vkp_command_recorder *recorder);
/* A one-level, one-layer view of an image as a framebuffer attachment (a
 * slice of a 3D level); `surface` holds the surface list it points at. */
void vkp_image_slice_view(const vkp_image *image, uint32_t level, uint32_t layer,
                          VkImageAspectFlags aspect, const vkp_surface_record **surface,
                          vkp_image_view_part *out);
/* Clears every level and layer (or 3D slice) of the ranges to the
 * clear values (colour 0, or depth and stencil): one fragment pass per
 * slice. 0, or the status of a refused format or of the first failing
 * reservation (earlier slices stay recorded). */
int vkp_command_recorder_clear_image(vkp_command_recorder *recorder, const vkp_image *image,
                                     const vkp_clear_values *clear, uint32_t count,
                                     const VkImageSubresourceRange *ranges);
/* Clears rectangles of the active subpass's attachments (colour positions
 * and formats as the subpass lists them): 0, or the status of the program
 * choice, the draw state or the reservation. */
int vkp_command_recorder_clear_attachments(vkp_command_recorder *recorder,
                                           vkp_clear_request *request, uint32_t color_count,
                                           uint32_t samples, const vkp_format_id *color_formats,
                                           uint32_t depth_stencil_format);
/* The destination box of a blit region, inclusive on every axis, and the
 * source corners to sample across it: an axis whose destination offsets run
 * backwards is mirrored by swapping that axis's source coordinates. */
struct vkp_blit_box {
    int32_t dst_min[3];
    int32_t dst_max[3];
    VkOffset3D src[2];
};
/* 0 when the region covers nothing (a zero destination extent on any
 * axis: it is skipped, as it would otherwise widen into a two-texel range
 * that can start outside the image), else 1 with `box` filled. A zero
 * source extent still fills its box from one source point. */
int vkp_blit_region_box(const VkImageBlit *region, vkp_blit_box *box);
/* Blits regions of `source` into `destination` with `filter`: per region,
 * destination layer and 3D slice, a fragment pass over the slice drawing
 * one textured rectangle. Regions without extent record nothing. 0, or
 * the status of a refused region (depth, stencil, a destination format or
 * layout that cannot be drawn, a box outside the images) or of the first
 * failing step (earlier slices stay recorded). */
int vkp_command_recorder_blit_image(vkp_command_recorder *recorder, const vkp_image *source,
                                    const vkp_image *destination, uint32_t count, const VkImageBlit *regions,
                                    VkFilter filter);
/* Copies regions between two images' colour texels of one size, as raw
 * bits: one compute job per region and layer. */
int vkp_command_recorder_copy_image(vkp_command_recorder *recorder, const vkp_image *source,
                                    const vkp_image *destination, uint32_t count, const VkImageCopy *regions);
int vkp_command_recorder_copy_buffer(vkp_command_recorder *recorder, uint64_t source,
                                     uint64_t destination, uint32_t count,
                                     const VkBufferCopy *regions);
int vkp_command_recorder_update_buffer(vkp_command_recorder *recorder, uint64_t buffer,
                                       uint64_t offset, uint64_t size, const void *data);

/* Events and queries. Event operations record chains of their own kind
 * (submission turns them into the kernel's soft-event jobs) and clear the
 * current chain, so GPU work after them starts a new chain. `stages` are
 * vkp_stage_bits values. 0 or the reservation's status. */
int vkp_command_recorder_set_event(vkp_command_recorder *recorder, uint32_t stages,
                                   const vkp_event *event, uint32_t set);
int vkp_command_recorder_wait_events(vkp_command_recorder *recorder, uint32_t count,
                                     const VkEvent *events, uint32_t stages);
/* Address waits (acquire 1, chains of kind 5) or signals (0, kind 6) of
 * presentable images, one chain per address; the last carries `signal`. */
int vkp_command_recorder_present_transition(vkp_command_recorder *recorder, uint32_t wait,
                                            uint32_t signal, uint32_t count,
                                            const uint64_t *addresses, uint32_t acquire);
/* A write-value job clearing the surface's tile-buffer word behind the work
 * of the `wait` classes; nothing for a surface without one. */
int vkp_command_recorder_tile_buffer_write_value(vkp_command_recorder *recorder, uint32_t wait,
                                                 uint32_t signal,
                                                 const vkp_surface_record *surface);
int vkp_command_recorder_reset_query_pool(vkp_command_recorder *recorder, vkp_query_pool *pool,
                                          uint32_t first, uint32_t count);
int vkp_command_recorder_write_timestamp(vkp_command_recorder *recorder, uint32_t stages,
                                         vkp_query_pool *pool, uint32_t query);
/* An occlusion query: begin makes it the one draws count into (no memory,
 * cannot fail); end clears that (also when its reservation fails) and
 * records the processing that sums the per-core counters into the result. */
void vkp_command_recorder_begin_query(vkp_command_recorder *recorder, vkp_query_pool *pool,
                                      uint32_t query, uint32_t precise);
int vkp_command_recorder_end_query(vkp_command_recorder *recorder, vkp_query_pool *pool,
                                   uint32_t query);
int vkp_command_recorder_copy_query_pool_results(vkp_command_recorder *recorder,
                                                 vkp_query_pool *pool, uint64_t destination,
                                                 const vkp_query_copy_request *request,
                                                 uint8_t wait);
/* Views a query of the current subpass covers: its view mask's bits, or 1. */
uint32_t vkp_command_recorder_view_count(const vkp_command_recorder *recorder);

/* ---- Render passes, bindings, dynamic state, draws and dispatches ------------- */

/* One draw as its entry point describes it: a direct draw's counts, or an
 * indirect draw's buffer address, offset, draw count and stride. */
struct vkp_draw_params {
    union {
        struct {
            uint32_t count;             /* vertices or indices */
            uint32_t instance_count;
            uint32_t first;             /* first vertex or first index */
            int32_t vertex_offset;      /* vkCmdDraw: the first instance */
            uint32_t first_instance;    /* indexed draws */
            uint32_t zero;
        } direct;
        struct {
            uint64_t address;
            uint64_t offset;
            uint32_t draw_count;
            uint32_t stride;
        } indirect;
    };
    uint8_t indexed;
    uint8_t is_indirect;
    uint8_t reserved;
    uint8_t padding;
    uint32_t zero_word;
    uint64_t zero_quad;
};

/* The draw is the last one again but for its parameters: nothing draws
 * read changed since, the last draw left its images, and this one is a
 * direct draw of the same kind (indexed or not) with neither capture nor
 * counting active. Then every record the full path would find kept is the
 * last draw's, and so is its requirement. */
static inline bool vkp_draw_state_unchanged(const vkp_draw_state *draw, const vkp_draw_params *params)
{
    return !draw->changed && draw->last.valid && !params->is_indirect &&
           draw->last.indexed == (params->indexed ? 1u : 0u) && !(draw->capture.xfb_buffers | draw->capture.pg_result);
}

/* vkp_draw_requirements' known path, inline for the recorder: a draw of
 * unchanged state needs what the last draw needed, and the batch it starts
 * when there is none. False: vkp_draw_requirements decides. */
static inline bool vkp_draw_requirements_kept(const vkp_draw_state *draw, const vkp_draw_params *params,
                                              vkp_job_request *request)
{
    if (!vkp_draw_state_unchanged(draw, params))
        return false;
    *request = draw->draw_request;
    if (!draw->scheduler.batch)
        vkp_job_request_add(request, &draw->scheduler.batch_request);
    return true;
}

/* One dispatch: group counts (and three words 0), or an indirect buffer's
 * address and offset. */
struct vkp_dispatch_params {
    union {
        struct {
            uint32_t x, y, z;
            uint32_t extra[3];
        } direct;
        struct {
            uint64_t address;
            uint64_t offset;
            uint64_t zero;
        } indirect;
    };
    uint8_t is_indirect;
    uint8_t padding[7];
};

/* A render area or a rectangle: minima and inclusive maxima. */
struct vkp_rect {
    int32_t x0, y0, x1, y1;
};

/* The source and destination rectangles of an attachment resolve. */
struct vkp_resolve_rects {
    vkp_rect source;
    vkp_rect destination;
};
/* The rectangles of a one-region resolve from `region`. */
vkp_resolve_rects vkp_resolve_region_rects(const VkImageResolve *region);

/* The per-view surface records one subpass begin reads, for the
 * attachments of the tile pass in the order colours, resolves, depth,
 * stencil. Host memory of the recorder's callbacks while the begin runs. */
uint32_t vkp_subpass_surface_record_count(const vkp_tile_pass *pass, uint32_t views);

/* Subpass begin over tile pass `pass` of the framebuffer: the per-view
 * surfaces, the framebuffers and chains of every view (status 2 when the
 * per-view array cannot be had, else the reservation's). A tile pass that
 * loads an attachment from memory is refused with status 1 and a debug
 * message: its preload is not built, and no work may draw over tiles that
 * were never loaded. */
int vkp_command_recorder_begin_subpass(vkp_command_recorder *recorder, const vkp_tile_pass *pass,
                                       const vkp_framebuffer *framebuffer, uint32_t width,
                                       uint32_t height, uint32_t layers, uint8_t extra,
                                       const vkp_rect *area, const vkp_clear_values *clear);
/* Ends the active subpass (its end-of-pass work, then the resolves done in
 * passes of their own); the subpass is no longer active afterwards, also on
 * failure. `layers` lists the surfaces whose tile-buffer word the end
 * clears. 0 or the first failing status. */
int vkp_command_recorder_end_subpass(vkp_command_recorder *recorder,
                                     const vkp_framebuffer *framebuffer, const vkp_rect *area,
                                     uint32_t layer_count, const vkp_surface_record *const *layers);
/* What a transfer pass draws inside its subpass: 0 or a status. */
typedef int (*vkp_transfer_draw)(vkp_command_recorder *recorder, void *context);
/* One subpass of a recorder's own tile pass over one layer of the framebuffer, its
 * fragment work counted as transfer work, with `draw` (when given) recording
 * into it. 0 or the first failing status. */
int vkp_command_recorder_transfer_pass(vkp_command_recorder *recorder, const vkp_tile_pass *pass,
                                       const vkp_framebuffer *framebuffer, const vkp_rect *area,
                                       const vkp_clear_values *clear, vkp_transfer_draw draw = nullptr,
                                       void *context = nullptr);
/* Resolves one region of `source` into `destination`. */
int vkp_command_recorder_resolve_attachment(vkp_command_recorder *recorder,
                                            const vkp_image_view_part *destination,
                                            const vkp_image_view_part *source,
                                            const VkImageResolve *region);
int vkp_command_recorder_draw(vkp_command_recorder *recorder, const vkp_draw_params *params);
/* Draws one indirect call may record: each command is a draw of its own. */
#define VKP_MAX_INDIRECT_DRAWS 4096u
/* Whether every command of an indirect draw lies inside a buffer of `size`
 * bytes, no two overlap and there are at most VKP_MAX_INDIRECT_DRAWS. */
bool vkp_indirect_commands_fit(const vkp_draw_params *params, uint64_t size);
int vkp_command_recorder_dispatch(vkp_command_recorder *recorder,
                                  const vkp_dispatch_params *params);
/* At most VKP_VERTEX_BUFFER_SLOTS buffers from slot `first` on; slots past
 * the table are not written. */
int vkp_command_recorder_bind_vertex_buffers(vkp_command_recorder *recorder, uint32_t first,
                                             uint32_t count, const vkp_buffer *const *buffers,
                                             const VkDeviceSize *offsets);
/* One set at `set_number` of the bind point (VKP_BIND_POINT_*). `dynamic`
 * holds `dynamic_count` offsets for the set's dynamic buffers; missing ones
 * read as 0. */
int vkp_command_recorder_bind_descriptor_set(vkp_command_recorder *recorder, uint32_t bind_point,
                                             const vkp_stage_resource_maps *maps,
                                             uint32_t set_number, const vkp_descriptor_set *set,
                                             const uint32_t *dynamic, uint32_t dynamic_count);
void vkp_command_recorder_bind_index_buffer(vkp_command_recorder *recorder,
                                            const vkp_buffer *buffer, uint64_t offset,
                                            uint32_t index_size);
/* `state` is the pipeline's draw (dispatch) state; maps and program are
 * what its binds mark dirty. */
void vkp_command_recorder_bind_graphics_pipeline(vkp_command_recorder *recorder,
                                                 const vkp_pipeline *state,
                                                 const vkp_stage_resource_maps *maps,
                                                 const vkp_program_record *program);
void vkp_command_recorder_bind_compute_pipeline(vkp_command_recorder *recorder,
                                                const vkp_dispatch_template *state,
                                                const vkp_stage_resource_maps *maps,
                                                const vkp_program_record *program);
void vkp_command_recorder_set_viewport(vkp_command_recorder *recorder, float x, float y,
                                       float width, float height, float min_depth,
                                       float max_depth);
void vkp_command_recorder_set_scissor(vkp_command_recorder *recorder, uint32_t x, uint32_t y,
                                      uint32_t width, uint32_t height);
void vkp_command_recorder_set_depth_bias(vkp_command_recorder *recorder, float constant,
                                         float clamp, float slope);
void vkp_command_recorder_set_stencil_compare_mask(vkp_command_recorder *recorder,
                                                   uint32_t face, uint32_t value);
void vkp_command_recorder_set_stencil_write_mask(vkp_command_recorder *recorder, uint32_t face,
                                                 uint32_t value);
void vkp_command_recorder_set_stencil_reference(vkp_command_recorder *recorder, uint32_t face,
                                                uint32_t value);
void vkp_command_recorder_set_blend_constants(vkp_command_recorder *recorder,
                                              const float constants[4]);
/* Push constants are small: up to 64 bytes they move as two or four
 * 16-byte pieces (overlapping where the size is not a multiple of 16), all
 * read before any is written; anything else goes to memcpy. */
static inline void vkp_push_constants_copy(uint8_t *to, const void *from, uint32_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(from);
    uint8_t a[16], b[16], c[16], d[16];
    if (n > 32 && n <= 64) {
        memcpy(a, p, 16);
        memcpy(b, p + 16, 16);
        memcpy(c, p + n - 32, 16);
        memcpy(d, p + n - 16, 16);
        memcpy(to, a, 16);
        memcpy(to + 16, b, 16);
        memcpy(to + n - 32, c, 16);
        memcpy(to + n - 16, d, 16);
    } else if (n >= 16 && n <= 32) {
        memcpy(a, p, 16);
        memcpy(b, p + n - 16, 16);
        memcpy(to, a, 16);
        memcpy(to + n - 16, b, 16);
    } else {
        memcpy(to, p, n);
    }
}

/* The bytes of [offset, offset + size) that lie inside the block. */
static inline uint32_t vkp_push_constants_bytes(uint32_t offset, uint32_t size)
{
    return size < VKP_PUSH_CONSTANT_BYTES - offset ? size : VKP_PUSH_CONSTANT_BYTES - offset;
}

/* Copies the bytes of [offset, offset + size) that lie inside the block:
 * in place while no draw has read the current block, else into a fresh
 * one carrying over the bytes the write leaves alone. */
int vkp_command_recorder_push_constants(vkp_command_recorder *recorder, uint32_t offset,
                                        uint32_t size, const void *data);

/* The in-place write alone, inline so that the entry point stays a leaf:
 * false (nothing written) when the write needs a fresh block. */
static inline bool vkp_command_recorder_push_constants_in_place(vkp_command_recorder *recorder,
                                                                uint32_t offset, uint32_t size,
                                                                const void *data)
{
    vkp_draw_state_mark_changed(&recorder->draw, VKP_DRAW_CHANGED_PUSH_CONSTANTS);
    uint8_t *block = recorder->draw.push.writable;
    if (__builtin_expect(!block, 0))
        return false;
    if (offset < VKP_PUSH_CONSTANT_BYTES)
        vkp_push_constants_copy(block + offset, data, vkp_push_constants_bytes(offset, size));
    return true;
}

/* Executes secondary command buffers' recorded work: inside a subpass
 * their jobs join the primary's view and fragment chains behind one
 * execute-secondary job per view; outside one their chains are appended.
 * Every secondary is handled; 0 or the first failing status (a failed
 * secondary is not linked). */
int vkp_command_recorder_execute_commands(vkp_command_recorder *recorder, uint32_t count,
                                          vkp_command_recorder *const *secondaries);
void vkp_command_recorder_execute_outside(vkp_command_recorder *recorder,
                                          vkp_command_recorder *secondary);
vkp_job_request vkp_secondary_exec_state_request(const vkp_secondary_exec_state *state,
                                                 const vkp_draw_state *draw,
                                                 const vkp_command_recorder *secondary);
void vkp_secondary_exec_state_execute(vkp_secondary_exec_state *state, vkp_job_builder *builder,
                                      vkp_draw_state *draw, vkp_command_recorder *primary,
                                      vkp_command_recorder *secondary);

/* A draw writer's bounding-box record: bytes 24-31 the effective box, 32-39
 * the requested one (u16 x0, y0, x1, y1), 40-47 the next record. */
enum { VKP_BOX_EFFECTIVE = 24, VKP_BOX_REQUESTED = 32, VKP_BOX_NEXT = 40 };
/* A per-view duplication entry of a secondary: a job recorded for view 0
 * that the execution in a multiview subpass completes for the others.
 * Barriers and draw writers make them; one record for both. */
struct vkp_view_duplication {
    vkp_view_duplication *next;
    uint32_t kind;                  /* 0 copy per view, 1 move to its view, 2 table of copies */
    uint32_t view;
    uint8_t *job;
};

/* Appends a duplication entry: executions complete the jobs in the order
 * they were recorded, so that later work lands over earlier work. */
static inline void vkp_recorder_add_duplication(vkp_command_recorder *recorder, vkp_view_duplication *entry)
{
    entry->next = nullptr;
    if (recorder->last_duplication)
        static_cast<vkp_view_duplication *>(recorder->last_duplication)->next = entry;
    else
        recorder->duplications = entry;
    recorder->last_duplication = entry;
}

/* A per-view job's render-target words: byte 72 the view record's second
 * word, byte 240 its first. */
static inline void vkp_job_set_view_words(uint8_t *job, const vkp_draw_view &view)
{
    memcpy(job + 72, &view.target_words[1], 8);
    memcpy(job + 240, &view.target_words[0], 8);
}

/* The tables a stage of a bound container fills, the stages a bind of the
 * container touches, and the map of a stage: inline, as every draw asks
 * them for every stage. A layout's one map serves every stage of a bind
 * point: graphics stages share record 0, compute has record 5. */
static inline vkp_resource_tables *vkp_draw_state_stage_tables(vkp_draw_state *draw,
                                                               const vkp_stage_resource_maps *maps,
                                                               uint32_t stage)
{
    if (maps->kind == 1)
        return &draw->tables[stage < VKP_STAGE_TABLES ? stage : 0];
    return &draw->tables[stage == VKP_STAGE_COMPUTE ? VKP_STAGE_COMPUTE : 0];
}
static inline uint32_t vkp_stage_maps_stages(const vkp_stage_resource_maps *maps, uint32_t bind_point)
{
    if (maps->kind == 1)
        return maps->stage_mask & 0x3Fu;
    return bind_point == VKP_BIND_POINT_COMPUTE ? 1u << VKP_STAGE_COMPUTE : 1u << VKP_STAGE_VERTEX;
}
static inline const vkp_stage_resource_map *vkp_stage_maps_map(const vkp_stage_resource_maps *maps,
                                                               uint32_t stage)
{
    return &maps->maps[maps->kind == 1 && stage < 6 ? stage : 0];
}

/* ---- The draw scheduler's per-draw steps, inline for the draw driver ------ */

/* Closes the open batch: its last draw record was taken. */
void vkp_draw_scheduler_close_full_batch(vkp_draw_scheduler *scheduler, vkp_command_recorder *recorder,
                                         vkp_draw_state *draw);

static inline void vkp_job_store16(uint8_t *job, uint32_t at, uint32_t v)
{
    const uint16_t w = (uint16_t)v;
    memcpy(job + at, &w, 2);
}

static inline void vkp_job_set_next(uint8_t *job, const uint8_t *next)
{
    const uint64_t address = reinterpret_cast<uintptr_t>(next);
    memcpy(job + VKP_JOB_NEXT, &address, 8);
}

/* Appends a job to a list, clearing its next word. */
static inline void vkp_job_list_append(vkp_job_list *list, uint8_t *job)
{
    vkp_job_set_next(job, nullptr);
    if (list->last)
        vkp_job_set_next(list->last, job);
    else
        list->first = job;
    list->last = job;
}

/* vkp_draw_scheduler_draw_slot: the open batch's next record, or the
 * function's, which starts a batch. */
static inline uint8_t *vkp_draw_scheduler_next_slot(vkp_draw_scheduler *scheduler, vkp_job_builder *builder,
                                                    vkp_draw_state *draw)
{
    if (const vkp_draw_batch *batch = scheduler->batch)
        return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(batch->draw_records)) +
               batch->draw_count * VKP_SCHEDULER_DRAW_RECORD_BYTES;
    return vkp_draw_scheduler_draw_slot(scheduler, builder, draw);
}

/* A draw's order job: the next order index, its place in the ordered list,
 * and `waiter` (the job behind it) depending on it. */
static inline void vkp_draw_scheduler_link_order_job(vkp_draw_scheduler *scheduler, uint8_t *order_job,
                                                     uint8_t *waiter)
{
    scheduler->order_counter = (uint16_t)((scheduler->order_counter + 1u) & 0x3FFFu);
    const uint32_t index = 0x4000u + scheduler->order_counter;
    vkp_job_store16(order_job, VKP_JOB_INDEX, index);
    vkp_job_list_append(&scheduler->ordered, order_job);
    vkp_job_store16(waiter, VKP_JOB_DEP1, index);
}

/* vkp_draw_scheduler_add_ordered_job: job index 2, a dependency on the
 * jobs before it where its type differs from the last one's, and its place
 * in the ring of the last eight (the one it pushes out goes to the ordered
 * list). */
static inline void vkp_draw_scheduler_order(vkp_draw_scheduler *scheduler, uint8_t *job)
{
    vkp_job_store16(job, VKP_JOB_INDEX, 2);
    const uint32_t type = job[VKP_JOB_TYPE_BYTE] >> 1;
    if (type != scheduler->last_type || scheduler->new_type) {
        scheduler->last_type = type;
        scheduler->new_type = 0;
        vkp_job_store16(job, VKP_JOB_DEP2, 2);
        uint16_t dependency;
        memcpy(&dependency, job + VKP_JOB_DEP1, 2);
        if (dependency == 0)
            vkp_job_store16(job, VKP_JOB_DEP1, 1);
    }
    uint8_t **slot = &scheduler->ring[scheduler->ring_index];
    if (*slot)
        vkp_job_list_append(&scheduler->ordered, *slot);
    *slot = job;
    scheduler->ring_index = (scheduler->ring_index + 1u) % VKP_SCHEDULER_RING;
}

/* The draw's record counted in the open batch, which closes when full. */
static inline void vkp_draw_scheduler_count_draw(vkp_draw_scheduler *scheduler, vkp_command_recorder *recorder,
                                                 vkp_draw_state *draw)
{
    vkp_draw_batch *batch = scheduler->batch;
    if (batch && ++batch->draw_count == VKP_SCHEDULER_BATCH_DRAWS)
        vkp_draw_scheduler_close_full_batch(scheduler, recorder, draw);
}

/* vkp_draw_scheduler_add_draw of a draw without an index scan or chains:
 * its order job (may be null) and its main job. */
static inline void vkp_draw_scheduler_add_plain_draw(vkp_draw_scheduler *scheduler, vkp_command_recorder *recorder,
                                                     vkp_draw_state *draw, uint8_t *order_job, uint8_t *main_job)
{
    if (order_job)
        vkp_draw_scheduler_link_order_job(scheduler, order_job, main_job);
    vkp_draw_scheduler_order(scheduler, main_job);
    vkp_draw_scheduler_count_draw(scheduler, recorder, draw);
}

/* vkp_draw_scheduler_set_draw_program's usual case, inline for the draw
 * driver: the program has no pilot for the stage slot (0 or 9), so the
 * draw's entry of the batch's table names no program. False: the function
 * decides. */
static inline bool vkp_draw_scheduler_slot_without_pilot(vkp_draw_scheduler *scheduler,
                                                         const vkp_program_record *program, uint32_t stage_slot)
{
    vkp_draw_batch *batch = scheduler->batch;
    if ((stage_slot != 0 && stage_slot != 9) || !batch || (program && program->programs[stage_slot]))
        return false;
    const uint64_t table = stage_slot == 0 ? batch->stage0_table : batch->stage9_table;
    memset(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(table)) + batch->draw_count * 16 + 8, 0, 8);
    return true;
}

/* A copy of N bytes (a multiple of 16) as 16-byte moves, inline: a whole
 * copy of N bytes, where N is past what the compiler moves in pieces,
 * becomes a string move or a library call, either slower for a record of
 * a few lines. */
template <size_t N>
static inline void vkp_copy_in_pieces(void *to, const void *from)
{
    static_assert(N % 16 == 0, "whole pieces");
    auto *d = static_cast<uint8_t *>(to);
    const auto *s = static_cast<const uint8_t *>(from);
#pragma GCC unroll 16
    for (size_t i = 0; i < N; i += 16)
        memcpy(d + i, s + i, 16);
}

/* Writes each address word of `words` into `to`, for a copy at `base`. */
template <size_t N>
static inline void vkp_draw_block_write_links(uint8_t *to, uint64_t base, const vkp_draw_block_word (&words)[N])
{
#pragma GCC unroll 4
    for (const vkp_draw_block_word &w : words) {
        const uint64_t address = (base & w.mask) + w.addend;
        memcpy(to + w.where, &address, 8);
    }
}

/* Two words as one 16-byte piece, stored with one move. */
typedef uint64_t vkp_u64x2 __attribute__((vector_size(16)));
static inline void vkp_store_pair(uint8_t *to, uint64_t low, uint64_t high)
{
    const vkp_u64x2 pair = { low, high };
    memcpy(to, &pair, 16);
}

/* A copied draw's record of the batch: the kept record `from` with its
 * four address words (vkp_draw_block::drawcall_links, in the record's
 * order: the parameters, the vertex and tiler jobs, the vertex outputs'
 * buffer table) for a copy at `base`. The three 16-byte pieces that hold
 * them are each written once, with their words in place, not copied and
 * then patched: a copy is bound by its stores. */
static inline void vkp_draw_block_write_drawcall(uint8_t *to, const uint8_t *from, uint64_t base,
                                                 const vkp_draw_block_word (&links)[VKP_DRAW_BLOCK_DRAWCALL_LINKS])
{
    enum : uint32_t { LINKED = VKP_DRAW_BLOCK_LINKED_PIECE, AFTER = LINKED + 48 };
    static_assert(VKP_DRAW_BLOCK_DRAWCALL_LINKS == 4, "four linked words");
    const auto word = [base, &links](uint32_t i) { return (base & links[i].mask) + links[i].addend; };
    uint64_t kept[2];
    memcpy(&kept[0], from + LINKED + 24, 8);
    memcpy(&kept[1], from + LINKED + 32, 8);
    vkp_copy_in_pieces<LINKED>(to, from);
    vkp_store_pair(to + LINKED, word(0), word(1));
    vkp_store_pair(to + LINKED + 16, word(2), kept[0]);
    vkp_store_pair(to + LINKED + 32, kept[1], word(3));
    vkp_copy_in_pieces<VKP_SCHEDULER_DRAW_RECORD_BYTES - AFTER>(to + AFTER, from + AFTER);
}

/* Writes a copy of the kept block `source` (vkp_draw_block) at `to` with
 * its own words: the parameter copy (`params`, N words), the address words
 * that name the block, the job headers from the templates, and the draw's
 * record of the open batch `batch` from the kept images' with its links;
 * the draw's stage-0 entry names no program. `jobs` receives the copy's
 * vertex and tiler jobs (both the tiler job without a vertex job). The
 * scheduler has not taken them yet. */
template <size_t N>
static inline void vkp_draw_block_write(vkp_draw_state *draw, vkp_draw_batch *batch, const uint8_t *source,
                                        uint8_t *to, const uint32_t (&params)[N], uint8_t *jobs[2])
{
    const vkp_draw_block &b = draw->block;
    memcpy(to, source, b.bytes);
    memcpy(to + b.param, params, 4 * N);
    const uint64_t base = reinterpret_cast<uintptr_t>(to);
    vkp_draw_block_write_links(to, base, b.links);
    jobs[0] = to + b.jobs[0];
    jobs[1] = to + b.jobs[1];
    /* (Without a vertex job both entries are the tiler job's.) */
    if (b.stage_entries & 4u)
        memcpy(jobs[0] + VKP_JOB_INDEX, b.headers[0] + VKP_JOB_INDEX, VKP_JOB_HEADER_BYTES - VKP_JOB_INDEX);
    memcpy(jobs[1] + VKP_JOB_INDEX, b.headers[1] + VKP_JOB_INDEX, VKP_JOB_HEADER_BYTES - VKP_JOB_INDEX);
    uint8_t *drawcall = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(batch->draw_records)) +
                        batch->draw_count * VKP_SCHEDULER_DRAW_RECORD_BYTES;
    vkp_draw_block_write_drawcall(drawcall, b.drawcall, base, b.drawcall_links);
    /* The view entries stay the last draw's: every draw writes its own
     * before it reads them. */
    draw->push.writable = nullptr;
    /* No pilot: the draw's entry of the stage-0 table names no program (the
     * stage-9 table is cleared when the batch starts). */
    if (b.stage_entries & 1u)
        memset(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(batch->stage0_table)) + batch->draw_count * 16 + 8,
               0, 8);
}

/* vkCmdDraw of `count` vertices and `instances` instances from vertex
 * `first` and instance `first_instance` as a copy of the last copied
 * draw's block (vkp_draw_block), inline for the entry point; false:
 * nothing was done, and vkp_command_recorder_draw decides. The block
 * serves while it is: the full draws, the reset, every setter's mark
 * (vkp_draw_state_mark_changed), a failed command and a skipped render
 * pass forget it, so while it is there nothing changed since the draw that
 * kept it, the recording has not failed and records now, the pipeline is
 * the one it was made of (a bind marks), and neither capture nor counting
 * is active (the full path keeps no block then, and what turns either on
 * marks the state changed). Beside it the copy checks the same driver
 * words (a direct non-indexed draw's first vertex and first instance), an
 * open batch and the draw's GPU space in the block in use, here at the
 * block's place within 64 bytes. Where the copy fills the open batch
 * (VKP_DRAW_BLOCK_FILLED) the caller closes it, after the copy has taken
 * its GPU space, so the entry point reaches the close by a jump. */
enum vkp_draw_block_result { VKP_DRAW_BLOCK_NONE, VKP_DRAW_BLOCK_COPIED, VKP_DRAW_BLOCK_FILLED };
static inline vkp_draw_block_result vkp_command_recorder_draw_block(vkp_command_recorder *recorder, uint32_t count,
                                                                    uint32_t instances, uint32_t first,
                                                                    uint32_t first_instance)
{
    vkp_draw_state *draw = &recorder->draw;
    const vkp_draw_block &b = draw->block;
    vkp_draw_batch *batch = draw->scheduler.batch;
    if (!b.source || !batch || draw->non_rmu_key[1] != first || draw->non_rmu_key[2] != first_instance)
        return VKP_DRAW_BLOCK_NONE;
    const vkp_command_memory_gpu *gpu = &recorder->memory->gpu;
    uint8_t *cursor = gpu->cursor;
    /* (Without a cursor nothing remains; the block is never empty.) */
    const uint64_t g = (0 - reinterpret_cast<uintptr_t>(cursor)) & b.align_mask;
    if (b.reserved + g > gpu->remaining)
        return VKP_DRAW_BLOCK_NONE;
    uint8_t *to = cursor + g;
    if ((reinterpret_cast<uintptr_t>(to) & 63u) != b.phase || reinterpret_cast<uintptr_t>(gpu->region) != b.region)
        return VKP_DRAW_BLOCK_NONE;

    /* The parameter copy as the full path writes it. */
    const uint32_t words[4] = { count, instances, first, first_instance };
    uint8_t *jobs[2];
    vkp_draw_block_write(draw, batch, b.source, to, words, jobs);
    vkp_draw_scheduler *scheduler = &draw->scheduler;
    if (b.stage_entries & 4u)
        vkp_draw_scheduler_link_order_job(scheduler, jobs[0], jobs[1]);
    vkp_draw_scheduler_order(scheduler, jobs[1]);
    /* The space taken, from the memory's own words read again (fewer
     * values kept across the copy). */
    vkp_command_memory_gpu *taken = &recorder->memory->gpu;
    uint8_t *end = to + b.bytes;
    const uint64_t used = (uint64_t)(end - taken->cursor);
    taken->cursor = end;
    taken->remaining -= used;
    taken->ring[(taken->blocks - 1) % VKP_COMMAND_RING].used += used;
    return ++batch->draw_count == VKP_SCHEDULER_BATCH_DRAWS ? VKP_DRAW_BLOCK_FILLED : VKP_DRAW_BLOCK_COPIED;
}

/* Builds a stage's preload values again and marks them built. */
void vkp_resource_tables_build_preloads(vkp_resource_tables *t, vkp_job_builder *builder,
                                        const vkp_program_record *program, uint32_t stage_code);

/* vkp_resource_tables_to_draw, inline for the draw driver: the stage's
 * preload values (built again when a setter cleared them, or every time
 * when the stage has a pilot, which writes what they read) and the call
 * descriptor's table addresses. */
static inline void vkp_resource_tables_to_call(vkp_resource_tables *t, vkp_job_builder *builder,
                                               const vkp_program_record *program, uint32_t stage_code,
                                               gpu_dcd *descriptor)
{
    const uint32_t bit = 1u << (stage_code + 1);
    const bool pilot_first = (stage_code == VKP_CODE_VERTEX && program->programs[VKP_CODE_VERTEX_PILOT]) ||
                             (stage_code == VKP_CODE_FRAGMENT && program->programs[VKP_CODE_FRAGMENT_PILOT]);
    if (!(t->built_stages & bit) || pilot_first)
        vkp_resource_tables_build_preloads(t, builder, program, stage_code);
    descriptor->flags |= 2u;
    descriptor->uniform_remap_table_address = gpu_uvec2_make(t->slots[VKP_SLOT_UNIFORM_TABLE]);
    descriptor->image_desc_ptr_table_address = gpu_uvec2_make(t->textures);
    descriptor->sample_array_address = gpu_uvec2_make(t->samplers);
    descriptor->register_mapped_uniform_data_address = gpu_uvec2_make(t->slots[VKP_SLOT_PRELOADS + stage_code]);
    /* Varying tables come with the draw path; without them the fragment and
     * compute stages read the record's own attributes. */
    if (stage_code != VKP_CODE_FRAGMENT && stage_code != VKP_CODE_COMPUTE)
        return;
    const bool images = t->image_buffers != 0;
    descriptor->primary_attr_buffer_array_address = gpu_uvec2_make(images ? t->image_buffers : t->attribute_buffers);
    descriptor->primary_attr_array_address = gpu_uvec2_make(images ? t->image_attributes : t->attributes);
}

/* Binding a descriptor set: the memory its dynamic offsets take, and the
 * bind itself (records the set, copies its dynamic offsets, marks the
 * classes it has dirty in every stage of the container). */
vkp_job_request vkp_bind_set_memory_req(const vkp_descriptor_set *set, uint32_t with_dynamic);
void vkp_bind_descriptor_set(vkp_draw_state *draw, uint32_t bind_point,
                             const vkp_stage_resource_maps *maps, uint32_t set_number,
                             const vkp_descriptor_set *set, const uint32_t *dynamic,
                             uint32_t dynamic_count, vkp_job_builder *builder);

/* A query pool: one record per query and one block of result memory the
 * GPU writes and vkGetQueryPoolResults reads. */
struct vkp_query_pool {
    uint8_t kind;                   /* VKP_KIND_QUERY_POOL */
    vkp_host_allocator allocator;   /* the pool's own record and its queries */
    vkp_tracking_allocator tracking;
    uint8_t type;                   /* VKP_QUERY_* */
    uint32_t count;
    vkp_query *queries;
    uint64_t results;               /* GPU (== CPU) address, 0 when none */
    uint32_t results_size;
};

static inline vkp_query_pool *vkp_query_pool_from_handle(VkQueryPool pool)
{
    return reinterpret_cast<vkp_query_pool *>(pool);
}

/* ---- Deferred command lists --------------------------------------------------- */

/* A command buffer begun for simultaneous use records nothing into its
 * recorder: each call appends a recorded command (a copy of its arguments)
 * to the buffer's deferred list, and every submission replays the list into
 * a temporary command buffer of its own, so that each submission has GPU
 * jobs of its own. Commands and their copied arrays are cut from chunks of
 * 4,096 bytes (8-aligned, one link word each; a larger request gets a chunk
 * of its own); chunks are freed together with the list.
 *
 * Every entry point that records work has a recorded form here; an entry
 * point built later adds its own (a struct with an execute function that
 * calls the entry point on the replay target, which is in direct mode). */
#define VKP_DEFERRED_CHUNK 4096u

struct vkp_command_buffer;

struct vkp_recorded_command;
typedef void (*vkp_recorded_execute)(const vkp_recorded_command *command, VkCommandBuffer target);

/* A command's own execute function, called back through its own type. */
typedef void (*vkp_recorded_typed)();

struct vkp_recorded_command {
    vkp_recorded_execute execute;
    vkp_recorded_command *next;
    vkp_recorded_typed typed;       /* what vkp_deferred_new's execute calls */
};

struct vkp_deferred_list {
    const vkp_host_allocator *allocator;
    uint8_t *chunk;                 /* current chunk; its first word links the previous */
    uint64_t used;
    uint64_t capacity;
    vkp_recorded_command *first;
    vkp_recorded_command *last;
};

void vkp_deferred_list_init(vkp_deferred_list *list, const vkp_host_allocator *allocator);
/* n bytes, 8-aligned, from the current chunk or a new one; null when a new
 * chunk cannot be had (the list is unchanged). */
void *vkp_deferred_list_alloc(vkp_deferred_list *list, uint64_t n);
void vkp_deferred_list_append(vkp_deferred_list *list, vkp_recorded_command *command);
/* Appends the command, or with none stores VK_ERROR_OUT_OF_HOST_MEMORY as
 * the buffer's error (the first failure wins). */
void vkp_deferred_list_append_or_fail(vkp_command_buffer *cb, vkp_recorded_command *command);
/* Executes every command in order on the target; the list is only read. */
void vkp_deferred_list_replay(const vkp_deferred_list *list, VkCommandBuffer target);
void vkp_deferred_list_free_chunks(vkp_deferred_list *list);

/* A recorded command of `bytes` from the buffer's list with its execute
 * function set, or null (the buffer's error is then set). */
vkp_recorded_command *vkp_deferred_command_new(vkp_command_buffer *cb, size_t bytes,
                                               vkp_recorded_execute execute);
/* A copy of `count` elements of `size` bytes from the buffer's list: true
 * with *out set (null for count 0), false when out of memory (error set). */
bool vkp_deferred_copy(vkp_command_buffer *cb, const void *data, uint32_t count, size_t size,
                       const void **out);

/* Calls a command's typed execute function through the type it has (a
 * call through the generic type would be undefined). */
template <typename T>
static void vkp_deferred_call(const vkp_recorded_command *command, VkCommandBuffer target)
{
    reinterpret_cast<void (*)(const T *, VkCommandBuffer)>(command->typed)(
        reinterpret_cast<const T *>(command), target);
}

template <typename T>
static inline T *vkp_deferred_new(vkp_command_buffer *cb,
                                  void (*execute)(const T *command, VkCommandBuffer target))
{
    static_assert(offsetof(T, base) == 0, "a recorded command starts with its base");
    vkp_recorded_command *c = vkp_deferred_command_new(cb, sizeof(T), vkp_deferred_call<T>);
    if (c)
        c->typed = reinterpret_cast<vkp_recorded_typed>(execute);
    return reinterpret_cast<T *>(c);
}

/* Submission's replay of a deferred command buffer: a temporary command
 * buffer record with a private recorder and command memory from the
 * device's heap allocator, into which the list is replayed. The recorder
 * is then taken out and destroyed (with its memory) by
 * vkp_replayed_recorder_destroy once its work is done. */
void vkp_command_buffer_init(vkp_command_buffer *record);
VkResult vkp_command_buffer_prepare_replay(vkp_command_buffer *record, vkp_command_buffer *source);
vkp_command_recorder *vkp_command_buffer_take_recorder(vkp_command_buffer *record);
void vkp_command_buffer_term(vkp_command_buffer *record);
void vkp_replayed_recorder_destroy(vkp_command_recorder *recorder);

/* vkBeginCommandBuffer with the simultaneous-use bit: the list, and for a
 * primary its begin command (VK_ERROR_OUT_OF_HOST_MEMORY, no list, when
 * either cannot be had). vkEndCommandBuffer appends the end command of a
 * primary; free releases the chunks and the list (no list: nothing). */
VkResult vkp_deferred_begin(vkp_command_buffer *cb, const VkCommandBufferBeginInfo *info);
void vkp_deferred_end(vkp_command_buffer *cb);
void vkp_deferred_free(vkp_command_buffer *cb);

/* ---- Command pools and command buffers --------------------------------------- */

struct vkp_command_buffer;

struct vkp_command_buffer_entry {
    vkp_command_buffer_entry *next;
    vkp_command_buffer *buffer;
};

struct vkp_command_buffer_list {
    vkp_command_buffer_entry *first;
    vkp_command_buffer_entry *last;
    const vkp_host_allocator *allocator;
    uint32_t count;
};

struct vkp_command_pool {
    uint8_t kind;                   /* VKP_KIND_COMMAND_POOL */
    vkp_device *device;
    vkp_host_allocator allocator;
    vkp_command_buffer_list *buffers;
    vkp_command_memory *free_memories;
    uint8_t reset_individually;
};

struct vkp_command_buffer {
    uint8_t kind;                   /* VKP_KIND_COMMAND_BUFFER, alone in its word */
    vkp_command_recorder *recorder;
    vkp_command_memory *memory;
    uint8_t owns_memory;
    const vkp_host_allocator *allocator;
    VkResult error;                 /* the first failure of the recording */
    const void *render_pass;
    uint32_t subpass;
    const void *framebuffer;
    int32_t render_area[4];
    uint8_t primary;
    uint8_t continues_render_pass;
    uint8_t render_pass_skipped;
    uint8_t private_memory;
    const void *graphics_pipeline;
    const void *compute_pipeline;
    vkp_deferred_list *deferred_list; /* present: deferred (simultaneous-use) mode */
    vkp_command_pool *pool;
    /* The clear values of the render pass in progress, one block per tile
     * pass, taken when it begins (grown in steps of 64 blocks). */
    vkp_clear_values *clear_blocks;
    uint32_t clear_block_count;
    uint32_t clear_block_capacity;
};
static_assert(offsetof(vkp_command_buffer, recorder) == sizeof(void *),
              "the kind byte is alone in the first word");

static inline vkp_command_buffer *vkp_command_buffer_from_handle(VkCommandBuffer cb)
{
    return reinterpret_cast<vkp_command_buffer *>(cb);
}
static inline vkp_command_pool *vkp_command_pool_from_handle(VkCommandPool pool)
{
    return reinterpret_cast<vkp_command_pool *>(pool);
}

vkp_command_memory *vkp_command_pool_take_memory(vkp_command_pool *pool);
/* 1 when the memory went onto the free list, 0 when the caller keeps it. */
int vkp_command_pool_release_memory(vkp_command_pool *pool, vkp_command_memory *memory,
                                    int release);
/* The frame every vkCmd entry point shares. */
enum vkp_command_checks {
    VKP_CHECK_E = 1,                /* nothing once the recording failed */
    VKP_CHECK_S = 2,                /* nothing inside a render pass that records nothing */
};
/* Whether a call with these checks goes on. */
static inline bool vkp_command_buffer_accepts(const vkp_command_buffer *cb, uint32_t checks)
{
    return !((checks & VKP_CHECK_E) && cb->error != VK_SUCCESS) &&
           !((checks & VKP_CHECK_S) && cb->render_pass_skipped);
}
/* Frees the clear blocks of the command buffer's render passes. */
void vkp_command_buffer_free_clear_blocks(vkp_command_buffer *cb);
/* Stores a recorder status in the error field when it is still clear. */
void vkp_command_buffer_note_status(vkp_command_buffer *cb, int status);

/* Per-call lists of entries: up to VKP_SCRATCH_LOCAL live in the caller's
 * `local` storage; longer ones are allocated zero-filled through the command
 * buffer's callbacks. Null when that fails, with VK_ERROR_OUT_OF_HOST_MEMORY
 * stored in the error field; free with vkp_scratch_list_free. */
#define VKP_SCRATCH_LOCAL 16u
void *vkp_scratch_list_get(vkp_command_buffer *cb, void *local, uint32_t count, size_t entry_size,
                           size_t alignment);
void vkp_scratch_list_free(vkp_command_buffer *cb, void *list, void *local);


/* ---- Presentable and tile-buffer image transitions ----------------------------- */

/* Outside a render pass, image barriers of presentable images (the memory a
 * window system shares) and of layers whose tile buffer may still hold
 * contents become address waits/signals and tile-buffer writes instead of a
 * chain barrier. */
struct vkp_presentable_transition {
    uint64_t address;               /* the image's imported memory */
    uint8_t acquire;                /* 1: leaving the presentation layout */
    uint8_t padding[7];
};

/* The synchronisation class: what an image transition after another one of
 * the same command waits for. */
#define VKP_SYNC_CLASS 16u

/* Fill `out` (room for `count`) and return how many. */
uint32_t vkp_barrier_collect_presentable(uint32_t count, const VkImageMemoryBarrier *barriers,
                                         vkp_presentable_transition *out);
/* Level-0 layer records with a tile buffer that leave a readable layout;
 * `out` null only counts them. */
uint32_t vkp_barrier_collect_tile_buffers(uint32_t count, const VkImageMemoryBarrier *barriers,
                                          const vkp_surface_record **out);

struct vkp_image_transitions {
    vkp_presentable_transition *presentable;
    uint32_t presentable_count;
    const vkp_surface_record **tiles;
    uint32_t tile_count;
    vkp_presentable_transition local_presentable[VKP_SCRATCH_LOCAL];
    const vkp_surface_record *local_tiles[VKP_SCRATCH_LOCAL];
};

/* Both lists of a command's image barriers; false (error field set, nothing
 * to free) when a long list cannot be allocated. */
bool vkp_image_transitions_collect(vkp_command_buffer *cb, uint32_t count,
                                   const VkImageMemoryBarrier *barriers, vkp_image_transitions *t);
/* The presentable transitions, then the tile-buffer writes: the first waits
 * for `first_wait`, the later ones for the one before; the last signals
 * `signal`. 0 or the first failing status (the rest is not recorded). */
int vkp_image_transitions_record(vkp_command_recorder *recorder, const vkp_image_transitions *t,
                                 uint32_t first_wait, uint32_t signal);
void vkp_image_transitions_free(vkp_command_buffer *cb, vkp_image_transitions *t);

/* ---- Semaphores ----------------------------------------------------------------- */

struct vkp_semaphore_payload {
    vkp_device_backend *backend;
    cmar_event *event;              /* one reference, or none: nothing pending */
    base_fence_record fenceRecord;
    uint8_t hasFd;
    uint8_t syncFdMode;
};

struct vkp_semaphore {
    uint8_t kind;                   /* VKP_KIND_SEMAPHORE */
    vkp_semaphore_payload payload;
    vkp_device_backend *backend;
};

static inline vkp_semaphore *vkp_semaphore_from_handle(VkSemaphore s)
{
    return reinterpret_cast<vkp_semaphore *>(s);
}

void vkp_semaphore_payload_init(vkp_semaphore_payload *payload, vkp_device_backend *backend,
                                uint8_t sync_fd_mode);
void vkp_semaphore_payload_term(vkp_semaphore_payload *payload);
void vkp_semaphore_payload_set_event(vkp_semaphore_payload *payload, cmar_event *event);
cmar_event *vkp_semaphore_payload_take_event(vkp_semaphore_payload *payload);
void vkp_semaphore_payload_install_fd(vkp_semaphore_payload *payload, base_fence_record record);
base_fence_record vkp_semaphore_payload_take_fd(vkp_semaphore_payload *payload);
/* Leaves nothing pending, so the semaphore counts as signalled at once: a
 * later wait adds no dependency (image acquisition). */
void vkp_semaphore_signal_now(vkp_semaphore *semaphore);

/* ---- Queue submission ------------------------------------------------------------ */

/* The stage classes of a destination stage mask (all: 0xFFFFFFFF). */
uint32_t vkp_stage_classes(VkPipelineStageFlags mask);

int vkp_queue_wait_semaphore(vkp_queue_submit_state *state, vkp_semaphore_payload *payload,
                             uint32_t classes);
/* Takes over the caller's reference to `event`. */
int vkp_queue_add_stage_wait(vkp_queue_submit_state *state, cmar_event *event, uint32_t classes);
/* Submits every chain of the recorders, in order. A presentation's work
 * (`present`) and work that names `external` memory hand the kernel a
 * requirement list of those handles (marked written) and, on a queue with
 * an extra page, that page (not to chains without fragment, compute or
 * transfer work). `waits`: null, or six per-class lists that chains of
 * those classes also wait for. `out`: null, or one event for all chains
 * submitted (null when none was). 0 or the first failing status. */
int vkp_queue_submit_recorders(vkp_queue_submit_state *state, vkp_command_recorder *const *recorders,
                               uint32_t count, uint8_t present,
                               cmar_dependency_list *const *waits, const uint64_t *external,
                               uint32_t external_count, cmar_event **out);
/* The dependency list of a chain (none when it has none): 0 or 2. `waits`
 * as for vkp_queue_submit_recorders. */
int vkp_queue_chain_dependencies(vkp_queue_submit_state *state, const vkp_job_chain *chain,
                                 cmar_event *const *table, uint32_t table_size,
                                 cmar_dependency_list **out,
                                 cmar_dependency_list *const *waits = nullptr);
/* Takes over the caller's reference to `event`. */
int vkp_queue_update_stages(vkp_queue_submit_state *state, vkp_job_chain *chain,
                            cmar_event *event, cmar_event **table, uint32_t table_size);
/* Lets the queue run dry and gives back every growable-memory id a chain
 * took and no submitted chain released: 0, or 1 when the queue failed. */
int vkp_queue_release_pending_slots(vkp_queue_submit_state *state);
int vkp_queue_signal_semaphore(vkp_queue_submit_state *state, uint32_t classes,
                               vkp_semaphore_payload *payload);
/* Blocks until the back end has handed the export to the kernel. */
int vkp_queue_export_fence_fd(vkp_queue_submit_state *state, base_fence_record *record,
                              const cmar_dependency_list *dependencies);
/* A sync file that signals once the semaphores' pending signals have (their
 * payloads are consumed), for a platform's presentation: 0, 2, or 3
 * without a timeline stream. */
int vkp_queue_wait_and_export_fence(vkp_queue_submit_state *state, uint32_t count,
                                    vkp_semaphore_payload *const *payloads, int32_t *fd);
int vkp_queue_finish_submit(vkp_queue_submit_state *state, vkp_fence *fence);
VkResult vkp_queue_submit(vkp_queue *queue, const VkSubmitInfo *batches, uint32_t count,
                          vkp_fence *fence);

#endif
