/* The command recorder: the memory a recording writes into, the job-building
 * protocol (reserve, write, commit), the chain list that submission walks,
 * and the restoring of job headers before a recorded command buffer is
 * submitted again. */
#include <string.h>

#include "base/zuno_base.h"
#include "common_context/zuno_cctx.h"
#include "vulkan/src/zuno_vulkan_command.h"

/* ---- Command memory ------------------------------------------------------- */

int vkp_command_memory_init(vkp_command_memory *memory, vkp_device *device)
{
    // The context is kept in the struct because vkp_command_memory_reset needs it again to build a
    // fresh scratch heap.
    vkp_device_context *dc = &device->context;
    memory->ctx = dc->context;
    /* Blocks are kept across resets: a command buffer recorded again each
     * frame writes into the memory of its last recording instead of mapping
     * new blocks. vkp_command_memory_trim gives them back. */
    const cmem_flags gpu_flags = vkp_device_shared_memory_flags(dc) | 0x100Fu | CMEM_FLAG_KEEP;
    // Each ready flag is set right after its own init succeeds. If a later step fails, the
    // function returns at once and the flags name exactly the parts that vkp_command_memory_term
    // has to end.
    int status = cmem_transient2_init(&memory->gpu.allocator, dc->context, 16, gpu_flags,
                                      &memory->gpu.region);
    if (status != 0)
        return status;
    memory->gpu.ready = 1;
    status = cmem_transient_init(&memory->host.allocator, dc->context, 16, 0xE000000u | CMEM_FLAG_KEEP,
                                 &memory->host.region);
    if (status != 0)
        return status;
    memory->host.ready = 1;
    status = cmem_hmem_heap_init(&memory->scratch, dc->context, 12, 12);
    if (status == 0)
        memory->scratch_ready = 1;
    return status;
}

// Ends only the parts whose ready flag is set and clears the flag afterwards, so it suits a memory
// whose init stopped halfway, and a second call does nothing.
void vkp_command_memory_term(vkp_command_memory *memory)
{
    if (memory->scratch_ready) {
        cmem_hmem_heap_term(&memory->scratch);
        memory->scratch_ready = 0;
    }
    if (memory->gpu.ready) {
        cmem_transient2_term(&memory->gpu.allocator);
        memory->gpu.ready = 0;
    }
    if (memory->host.ready) {
        cmem_transient_term(&memory->host.allocator);
        memory->host.ready = 0;
    }
}

// Forgets the blocks in use without freeing them. With remaining at 0, vkpp_fits refuses the old
// position, so the next reservation that goes through it takes a new block, and blocks at 0 makes
// the ring fill from its first entry again.
static void vkpp_clear_cursors(vkp_command_memory *memory)
{
    memory->host.cursor = nullptr;
    memory->host.remaining = 0;
    memory->host.blocks = 0;
    memory->gpu.cursor = nullptr;
    memory->gpu.remaining = 0;
    memory->gpu.blocks = 0;
}

// Makes the memory ready for a new recording. The cursors have to be cleared along with the
// allocators, since they point into blocks that the allocators are now free to hand out again.
void vkp_command_memory_reset(vkp_command_memory *memory)
{
    if (memory->gpu.ready)
        cmem_transient2_reset(&memory->gpu.allocator, &memory->gpu.region);
    if (memory->host.ready)
        cmem_transient_reset(&memory->host.allocator, &memory->host.region);
    /* The heap keeps no per-block list to trim: ending it discards every
     * block at once, and a fresh one takes its place. */
    if (memory->scratch_ready) {
        cmem_hmem_heap_term(&memory->scratch);
        // The outcome of the new init becomes the ready flag, as this function returns nothing. A
        // failure shows up later, when vkp_job_reserve is asked for heap space and returns
        // VKP_ERROR_GPU_MEMORY.
        memory->scratch_ready = cmem_hmem_heap_init(&memory->scratch, memory->ctx, 12, 12) == 0;
    }
    vkpp_clear_cursors(memory);
}

void vkp_command_memory_trim(vkp_command_memory *memory)
{
    if (memory->gpu.ready)
        cmem_transient2_trim(&memory->gpu.allocator);
    if (memory->host.ready)
        cmem_transient_trim(&memory->host.allocator);
}

// Allocates GPU memory outside the block that jobs are written into; alignment is in bytes and is
// turned into an exponent for the allocator. Returns null when the allocator fails.
void *vkp_command_memory_alloc_gpu(vkp_command_memory *memory, uint64_t size, uint64_t alignment)
{
    cmem_hmem_handle handle;
    if (cmem_transient2_alloc(&memory->gpu.allocator, &handle, size,
                              vkp_alignment_exponent(alignment)) != 0)
        return nullptr;
    // This allocation has no ring entry, so the count tells vkp_command_memory_flush that syncing
    // the ring's ranges would miss it.
    memory->gpu.direct++;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(handle.gpu_va));
}

// Makes the recorded bytes visible to the GPU and reports which way it did so. The ranges in the
// ring are enough only while each block still has its own entry and nothing was allocated
// directly; otherwise the whole region is synced.
vkp_flush_kind vkp_command_memory_flush(vkp_command_memory *memory)
{
    vkp_command_memory_gpu *gpu = &memory->gpu;
    vkp_flush_kind kind = VKP_FLUSH_RANGES;
    if (gpu->direct != 0 || gpu->blocks > VKP_COMMAND_RING) {
        cmem_transient2_sync_to_gpu(gpu->region);
        kind = VKP_FLUSH_WHOLE;
    } else {
        for (uint32_t i = 0; i < gpu->blocks; ++i)
            cmem_transient_sync_range_to_gpu(
                gpu->region, reinterpret_cast<void *>(static_cast<uintptr_t>(gpu->ring[i].base)),
                gpu->ring[i].used);
    }
    // Dropping the cursors sends the next reservation to a new block, so nothing more is reserved
    // in a block whose range was just synced.
    vkpp_clear_cursors(memory);
    return kind;
}

/* ---- Job building ---------------------------------------------------------- */

static uint64_t vkpp_align_gap(const uint8_t *cursor, uint32_t alignment)
{
    // An alignment of 0 or 1 asks for nothing. The early return also keeps 0 away from the
    // power-of-two test below, which it would pass, giving a mask of all ones.
    if (alignment < 2)
        return 0;
    const uint64_t p = reinterpret_cast<uintptr_t>(cursor);
    // For p = 4105 and alignment 8, the negated address masked with 7 gives 7, and 4105 + 7 = 4112
    // is a multiple of 8.
    if ((alignment & (alignment - 1)) == 0)
        return (0 - p) & (alignment - 1);     /* the usual power of two: no division */
    // For p = 100 and alignment 24, 100 % 24 is 4, so the gap is 20 and the cursor moves to 120.
    // The outer remainder turns 24 into 0 when p is already aligned, as with p = 96.
    return (alignment - p % alignment) % alignment;
}

/* Aligns a cursor inside its block, or says a new block is needed. */
static bool vkpp_fits(uint8_t **cursor, uint64_t *remaining, const vkp_job_request_part *part,
                      uint64_t *gap_out)
{
    // A null cursor means that no block has been taken yet, so there is no address to align.
    const uint64_t gap = *cursor ? vkpp_align_gap(*cursor, part->alignment) : 0;
    // Zeroing remaining when the gap alone uses up the block keeps the subtraction below from
    // wrapping around. With 100 bytes left and a gap of 4, a part of 96 bytes still fits and one
    // of 97 does not.
    if (gap >= *remaining)
        *remaining = 0;
    if (*remaining != 0 && part->size <= *remaining - gap) {
        *cursor += gap;
        *remaining -= gap;
        *gap_out = gap;
        // Only the gap is taken from the block here. The cursor stays at the start of the reserved
        // part, and its size is not yet subtracted.
        return true;
    }
    return false;
}

// Makes room for the host, GPU and heap parts of a request and points the builder at them. A part
// of size 0 leaves its builder field untouched. Blocks taken before a later part fails stay
// recorded in the cursors, so a following reservation can still use them.
int vkp_job_reserve(vkp_job_builder *builder, const vkp_job_request *request,
                    vkp_command_recorder *recorder)
{
    (void)recorder;
    vkp_command_memory *m = builder->memory;
    /* Most operations ask for GPU space alone, and it fits the block in
     * use: align, check and hand out the cursor. */
    if (vkp_job_reserve_in_block(builder, request))
        return VKP_OK;
    /* Stack classes that exist already need nothing (draws name theirs
     * every time). */
    const vkp_meta_device_state *meta = builder->device ? builder->device->context.backend : nullptr;
    // Keeps the bits of stack classes that are wanted but not yet filled: with 0x0C requested and
    // 0x04 filled, 0x08 is left to prepare. The acquire load keeps later reads of the class
    // storage from being ordered before this check. Without a backend, every requested bit stays.
    const uint8_t classes =
        meta ? (uint8_t)(request->heap.flags & ~__atomic_load_n(&meta->thread_storage_filled, __ATOMIC_ACQUIRE))
             : request->heap.flags;
    uint64_t gap = 0;
    if (request->host.size != 0 &&
        !vkpp_fits(&m->host.cursor, &m->host.remaining, &request->host, &gap)) {
        // A request larger than the usual block gets a block of exactly its own size; smaller ones
        // share a standard block with the requests that follow.
        const uint64_t size = request->host.size > VKP_COMMAND_HOST_BLOCK ? request->host.size
                                                                         : VKP_COMMAND_HOST_BLOCK;
        void *block = cmem_transient_alloc(&m->host.allocator, size);
        if (!block)
            return VKP_ERROR_HOST_MEMORY;
        m->host.cursor = static_cast<uint8_t *>(block);
        m->host.remaining = size;
        m->host.blocks++;
    }
    if (request->host.size != 0)
        builder->host = m->host.cursor;

    if (request->gpu.size != 0) {
        vkp_command_memory_gpu *gpu = &m->gpu;
        if (vkpp_fits(&gpu->cursor, &gpu->remaining, &request->gpu, &gap)) {
            // The flush syncs each block from its base for the number of used bytes, so skipped
            // alignment bytes must be counted too. Otherwise the range would end short of the last
            // bytes written. A fit implies a block in use, so blocks is at least 1 here.
            if (gap)
                gpu->ring[(gpu->blocks - 1) % VKP_COMMAND_RING].used += gap;
        } else {
            const uint64_t size = request->gpu.size > VKP_COMMAND_GPU_BLOCK ? request->gpu.size
                                                                            : VKP_COMMAND_GPU_BLOCK;
            cmem_hmem_handle handle;
            // The last argument is an alignment exponent, so blocks start on 4096-byte boundaries.
            // That is why no gap is worked out for the first part placed in a new block.
            int status = cmem_transient2_alloc(&gpu->allocator, &handle, size, 12);
            if (status != 0)
                return status;
            gpu->cursor = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(handle.gpu_va));
            gpu->remaining = size;
            // The new block starts with no used bytes. Once blocks exceeds VKP_COMMAND_RING, this
            // overwrites the oldest entry, and the flush notices that from the count and syncs the
            // whole region.
            gpu->ring[gpu->blocks % VKP_COMMAND_RING] = { handle.gpu_va, 0 };
            gpu->blocks++;
        }
        builder->gpu = gpu->cursor;
        // The region travels with the builder so that vkp_job_builder_place_job can store it in
        // front of each job for later syncs.
        builder->region = reinterpret_cast<uintptr_t>(gpu->region);
    }

    if (classes != 0) {
        int status = vkp_meta_stack_classes_prepare(builder->device->context.backend, classes);
        if (status != 0)
            return status;
    }
    if (request->heap.size != 0) {
        if (!m->scratch_ready)
            return VKP_ERROR_GPU_MEMORY;
        cmem_hmem_handle handle;
        int status = cmem_hmem_alloc(&m->scratch, &handle, request->heap.size,
                                     vkp_alignment_exponent(request->heap.alignment));
        if (status != 0)
            return status;
        builder->heap = handle.gpu_va;
    }
    return VKP_OK;
}

/* ---- Per-thread stacks --------------------------------------------------------- */

/* The smallest power of two >= s (s >= 2). */
static uint32_t vkpp_stack_round(uint32_t s)
{
    uint32_t d = 1;
    while (d < s)
        d <<= 1;
    return d;
}

/* Bytes of a private stack area of d units per thread for every thread of
 * every core. */
static uint64_t vkpp_private_stack_bytes(uint32_t d, const vkp_meta_device_state *meta)
{
    const uint64_t threads = base_get_gpu_props(&meta->ctx->base)->prop_16;
    return threads * 16ull * d * meta->core_range;
}

// Adds one stack need to a heap request. Sizes up to 128 only name a shared class by its bit: s =
// 5 rounds to 8 and sets bit 3. Larger ones ask for private heap space, so s = 200 is sized as 256
// units.
void vkp_job_request_add_stack(vkp_job_request_part *heap, uint32_t s,
                               const vkp_meta_device_state *meta)
{
    if (s < 2) {
        heap->flags |= 1u;
    } else if (s <= 128) {
        heap->flags |= (uint8_t)vkpp_stack_round(s);
    } else {
        // The extra 4096 bytes pay for the rounding in vkp_stack_address, which can skip up to
        // 4095 bytes before each private area.
        heap->size += (uint32_t)(vkpp_private_stack_bytes(vkpp_stack_round(s), meta) + 4096);
        if (heap->alignment < 4096)
            heap->alignment = 4096;
    }
}

// The counterpart of vkp_job_request_add_stack: both must see the same s, or the address will not
// match what was reserved. Shared classes leave the heap cursor alone; private areas move it past
// themselves.
uint64_t vkp_stack_address(uint64_t *heap_cursor, uint32_t s, const vkp_meta_device_state *meta)
{
    if (s <= 128) {
        // The index is the position of the bit set in the request flags: s below 2 gives 0, s = 5
        // rounds to 8 and gives 3, and s = 128 gives 7.
        const uint32_t k = s < 2 ? 0u : (uint32_t)__builtin_ctz(vkpp_stack_round(s));
        return meta->thread_storage[k].gpu_va;
    }
    // Rounds up to a 4096-byte boundary: 4097 becomes 8192, while 8192 stays as it is.
    const uint64_t at = (*heap_cursor + 4095) / 4096 * 4096;
    *heap_cursor = at + vkpp_private_stack_bytes(vkpp_stack_round(s), meta);
    return at;
}

void vkp_job_commit(vkp_job_builder *builder)
{
    vkp_job_commit_inline(builder);
}

// Places a zeroed job on a 64-byte boundary with room for a prefix before it, and leaves the
// builder just past the job. Up to 63 + VKP_JOB_PREFIX_BYTES bytes can go by ahead of the job, and
// the reservation has to cover them besides size.
uint8_t *vkp_job_builder_place_job(vkp_job_builder *builder, uint32_t size, uint64_t saved_type)
{
    uint8_t *job = builder->gpu + vkpp_align_gap(builder->gpu, 64);
    // When the gap is too small for the prefix, the job moves on by another 64 bytes, which keeps
    // the alignment. A builder at 0x1000 has a gap of 0, so the job goes to 0x1040.
    if (job - builder->gpu < VKP_JOB_PREFIX_BYTES)
        job += 64;
    // vkp_job_sync reads the region back from job - 16, and vkp_command_recorder_prepare_submit
    // reads the type byte from job - 8. The two offsets must change together with those readers.
    memcpy(job - 16, &builder->region, 8);
    memcpy(job - 8, &saved_type, 8);
    memset(job, 0, size);
    builder->gpu = job + size;
    return job;
}

// Carves a chain out of the reserved host space. Nothing is checked against the space left, so the
// request must have counted the chain and up to 7 bytes of alignment. The chain lives no longer
// than the recording's host memory.
vkp_job_chain *vkp_job_builder_new_chain(vkp_job_builder *builder, uint8_t kind,
                                         uint32_t stream_mask)
{
    builder->host += vkpp_align_gap(builder->host, 8);
    vkp_job_chain *chain = reinterpret_cast<vkp_job_chain *>(builder->host);
    builder->host += sizeof(vkp_job_chain);
    vkp_job_chain_init(chain, kind, stream_mask);
    return chain;
}

// Appends a job to the chain through the address stored in the previous job, and returns the index
// given to it. The new job's own next word is zeroed first, so the list ends properly at every
// moment.
uint16_t vkp_job_chain_link(vkp_job_chain *chain, uint8_t *job)
{
    const uint64_t address = reinterpret_cast<uintptr_t>(job);
    const uint64_t zero = 0;
    memcpy(job + VKP_JOB_NEXT, &zero, 8);
    if (chain->last_job)
        memcpy(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(chain->last_job)) + VKP_JOB_NEXT,
               &address, 8);
    else
        chain->first_job = address;
    chain->last_job = address;
    // The counter is raised before it is used, so in a chain whose counter starts at 1 the first
    // job gets index 2.
    const uint16_t index = ++chain->next_job_index;
    memcpy(job + VKP_JOB_INDEX, &index, 2);
    return index;
}

uint16_t vkp_job_chain_last_index(const vkp_job_chain *chain)
{
    /* The counter starts at 1 and every linked job takes its next value. */
    return chain->last_job && chain->next_job_index > 1 ? chain->next_job_index : 0;
}

// Works only on jobs placed by vkp_job_builder_place_job, because the region comes from the prefix
// 16 bytes before the job.
void vkp_job_sync(uint8_t *job, uint32_t bytes)
{
    uint64_t region;
    memcpy(&region, job - 16, 8);
    cmem_transient_sync_range_to_gpu(
        reinterpret_cast<cmem_transient_block *>(static_cast<uintptr_t>(region)), job, bytes);
}

/* ---- Chain and batch lists ----------------------------------------------------- */

void vkp_command_recorder_append_chain(vkp_command_recorder *recorder, vkp_job_chain *chain)
{
    if (!recorder->first_chain)
        recorder->first_chain = chain;
    else
        recorder->last_chain->next = chain;
    // Must run before last_chain is moved on. For the first chain last_chain is still null, which
    // gives it a null previous.
    chain->previous = recorder->last_chain;
    chain->next = nullptr;
    recorder->last_chain = recorder->current_chain = chain;
    recorder->chain_count++;
}

void vkp_command_recorder_append_batch(vkp_command_recorder *recorder, vkp_draw_batch *batch)
{
    batch->next = 0;
    if (recorder->last_batch)
        recorder->last_batch->next = reinterpret_cast<uintptr_t>(batch);
    else
        recorder->first_batch = batch;
    recorder->last_batch = batch;
}

// Joins the other recorder's chains onto this list by relinking them, without copying. They stay
// in the memory they were recorded into, so that memory must outlive this recorder's use of them.
void vkp_command_recorder_splice_chains(vkp_command_recorder *recorder, vkp_command_recorder *other)
{
    if (other->first_chain) {
        if (recorder->last_chain) {
            recorder->last_chain->next = other->first_chain;
            other->first_chain->previous = recorder->last_chain;
            // The tail may still point onward from an earlier splice into another list, and the
            // walk would otherwise run on into that list's chains.
            other->last_chain->next = nullptr;
            recorder->last_chain = other->last_chain;
            recorder->chain_count += other->chain_count;
        } else {
            recorder->first_chain = other->first_chain;
            recorder->last_chain = other->last_chain;
            recorder->chain_count = other->chain_count;
        }
    }
    // No chain is current after a splice, even when the other recorder was empty, so later work
    // cannot go on adding jobs to a chain from before it.
    recorder->current_chain = nullptr;
}

void vkp_command_recorder_splice_batches(vkp_command_recorder *recorder, vkp_command_recorder *other)
{
    // Returning early keeps last_batch from being overwritten with the null of an empty recorder.
    if (!other->first_batch)
        return;
    if (recorder->last_batch)
        recorder->last_batch->next = reinterpret_cast<uintptr_t>(other->first_batch);
    else
        recorder->first_batch = other->first_batch;
    recorder->last_batch = other->last_batch;
}

// Only forgets the lists; the memory behind them is left to vkp_command_memory_reset. Clearing
// submitted_once makes the next submission count as the first one, whose job headers need no
// restoring.
void vkp_command_recorder_clear_lists(vkp_command_recorder *recorder)
{
    recorder->submitted_once = 0;
    recorder->first_chain = recorder->last_chain = recorder->current_chain = nullptr;
    recorder->chain_count = 0;
    recorder->first_batch = recorder->last_batch = nullptr;
    memset(recorder->open_jobs, 0, sizeof(recorder->open_jobs));
    memset(recorder->views, 0, sizeof(recorder->views));
    recorder->bounding_boxes = nullptr;
    recorder->duplications = nullptr;
    recorder->last_duplication = nullptr;
    recorder->last_job_index = 0;
    memset(recorder->summary_max, 0, sizeof(recorder->summary_max));
    recorder->summary_sum = 0;
    recorder->subpass_count = 0;
    recorder->last_nonzero = 0;
    recorder->render_pass_block = 0;
    recorder->chain_flags = 0;
}

static int vkpp_open_job_slot(uint32_t kind)
{
    switch (kind) {
    case 1: return 0;
    case 2: return 1;
    case 32: return 2;
    default: return -1;
    }
}

/* The first 40 bytes: the header and the word the GPU reads after it. */
#define VKPP_OPEN_JOB_SYNC 40u

// Remembers the latest job of a kind that has a slot and ignores other kinds. The replaced job is
// synced first, since the recorder has no other pointer to it as an open job afterwards.
void vkp_command_recorder_set_open_job(vkp_command_recorder *recorder, uint32_t kind, uint8_t *job)
{
    const int slot = vkpp_open_job_slot(kind);
    if (slot < 0)
        return;
    if (recorder->open_jobs[slot])
        vkp_job_sync(recorder->open_jobs[slot], VKPP_OPEN_JOB_SYNC);
    recorder->open_jobs[slot] = job;
}

void vkp_command_recorder_flush_open_jobs(vkp_command_recorder *recorder)
{
    // The loop variable is a reference to the pointer in the array, so setting it to null below
    // empties the slot itself.
    for (uint8_t *&job : recorder->open_jobs) {
        if (job)
            vkp_job_sync(job, VKPP_OPEN_JOB_SYNC);
        job = nullptr;
    }
}

/* A query-slot list entry in the host part: only submission reads it. */
struct vkpp_query_entry {
    vkpp_query_entry *next;
    vkp_query *query;
};

// Pushes a query onto the front of the chain's list, so the newest comes first. The entry is cut
// from the builder's host space, which the reservation must have allowed for.
void vkp_job_chain_add_query_slot(vkp_job_chain *chain, vkp_job_builder *builder,
                                  vkp_query *query)
{
    builder->host += vkpp_align_gap(builder->host, 8);
    auto *entry = reinterpret_cast<vkpp_query_entry *>(builder->host);
    builder->host += sizeof(vkpp_query_entry);
    entry->next = static_cast<vkpp_query_entry *>(chain->query_slots);
    entry->query = query;
    chain->query_slots = entry;
}

// Puts a whole list ahead of the chain's own by walking to its last entry: A, B put before C gives
// A, B, C. The entries are linked in, not copied.
void vkp_job_chain_prepend_query_slots(vkp_job_chain *chain, void *list)
{
    if (!list)
        return;
    auto *last = static_cast<vkpp_query_entry *>(list);
    while (last->next)
        last = last->next;
    last->next = static_cast<vkpp_query_entry *>(chain->query_slots);
    chain->query_slots = list;
}

void vkp_job_chain_set_query_slot_events(vkp_job_chain *chain, cmar_event *event)
{
    for (auto *e = static_cast<vkpp_query_entry *>(chain->query_slots); e; e = e->next)
        vkp_query_set_pending(e->query, event);
}

/* ---- Re-submission ------------------------------------------------------------- */

/* Draw-record words the GPU changes while it runs a batch. */
#define VKPP_DRAW_RECORD_BYTES 160u
#define VKPP_DRAW_RECORD_WORDS 148u

// Restores two words in each record to the values a fresh run expects. For record 2 they start at
// 2 * 160 + 148 = 468. Only those 8 bytes are synced, not the rest of the record.
void vkp_draw_batch_reset_draws(vkp_draw_batch *batch)
{
    auto *region = reinterpret_cast<cmem_transient_block *>(static_cast<uintptr_t>(batch->region));
    uint8_t *records = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(batch->draw_records));
    for (uint32_t i = 0; i < batch->draw_count; ++i) {
        uint8_t *words = records + (size_t)i * VKPP_DRAW_RECORD_BYTES + VKPP_DRAW_RECORD_WORDS;
        const uint32_t values[2] = { 0xFFFFFFFFu, 0 };
        memcpy(words, values, 8);
        cmem_transient_sync_range_to_gpu(region, words, 8);
    }
}

// The first call only marks the recorder, as the headers are still as recorded. Later calls
// rewrite jobs and draw records in place, so the GPU must be done with the previous run by then.
void vkp_command_recorder_prepare_submit(vkp_command_recorder *recorder)
{
    if (!recorder->submitted_once) {
        recorder->submitted_once = 1;
        return;
    }
    for (vkp_job_chain *chain = recorder->first_chain; chain; chain = chain->next) {
        if (chain->kind > VKP_CHAIN_FRAGMENT)
            continue;                   /* event chains hold no jobs */
        for (uint64_t address = chain->first_job; address;) {
            uint8_t *job = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
            memset(job, 0, 16);
            // Bit 0 is kept as it stands after the clear, and the type saved in the job's prefix
            // goes into the bits above it. A saved type of 4 with bit 0 set gives 9.
            job[VKP_JOB_TYPE_BYTE] = (uint8_t)((job[VKP_JOB_TYPE_BYTE] & 1) | (job[-8] << 1));
            vkp_job_sync(job, VKP_JOB_HEADER_BYTES);
            // The walk stops at last_job whatever its next word holds, so it never leaves the
            // chain.
            if (address == chain->last_job)
                break;
            memcpy(&address, job + VKP_JOB_NEXT, 8);
        }
    }
    for (vkp_draw_batch *batch = recorder->first_batch; batch;
         batch = reinterpret_cast<vkp_draw_batch *>(static_cast<uintptr_t>(batch->next)))
        vkp_draw_batch_reset_draws(batch);
}

/* ---- Life cycle ------------------------------------------------------------------ */

void vkp_command_recorder_construct(vkp_command_recorder *recorder)
{
    // Gives null lists and zero flags, the state that the append functions and
    // vkp_command_recorder_destroy test for.
    memset(recorder, 0, sizeof(*recorder));
    recorder->host.scope = static_cast<VkSystemAllocationScope>(0x7FFFFFFF);
}

// Binds the recorder to a device and sets up its operation states. It does not set
// recorder->memory, which must be in place before vkp_command_recorder_begin or
// vkp_command_recorder_end reserves from it.
int vkp_command_recorder_init(vkp_command_recorder *recorder, vkp_device *device,
                              const vkp_host_allocator *host)
{
    recorder->device = device;
    recorder->host = *host;
    vkp_device_backend *meta = device->context.backend;
    vkp_draw_state_init(&recorder->draw, meta);
    recorder->draw.backend = meta;
    vkp_meta_fill_buffer_init(&recorder->fill, meta);
    vkp_meta_copy_buffer_init(&recorder->copy_buffer, meta);
    vkp_meta_copy_query_results_init(&recorder->query_copy, meta);
    vkp_meta_copy_image_init(&recorder->copy_image[0], meta, 0);
    vkp_meta_copy_image_init(&recorder->copy_image[1], meta, 1);
    vkp_meta_resolve_init(&recorder->resolve, meta);
    vkp_meta_clear_attachments_init(&recorder->clear_attachments, meta);
    vkp_meta_blit_init(&recorder->blit, meta);
    vkp_barrier_state_init(&recorder->barrier, meta);
    vkp_meta_occlusion_query_init(&recorder->occlusion, meta);
    vkp_meta_fill_buffer_init(&recorder->query_reset, meta);
    vkp_meta_timestamp_request_init(recorder->timestamp);
    vkp_sync_job_requirements(recorder->write_value);
    return VKP_OK;
}

// Returns the recorder to an empty recording but does not touch the command memory, which has a
// reset of its own.
void vkp_command_recorder_reset(vkp_command_recorder *recorder)
{
    vkp_draw_state_reset(&recorder->draw);
    vkp_command_recorder_clear_lists(recorder);
    vkp_meta_blit_term(&recorder->blit);
    vkp_meta_resolve_term(&recorder->resolve);
    vkp_command_recorder_release_internal_passes(recorder);
    recorder->active_subpass = nullptr;
    recorder->active_view_mask = 0;
}

void vkp_command_recorder_destroy(vkp_command_recorder *recorder)
{
    vkp_meta_clear_attachments_term(&recorder->clear_attachments);
    vkp_meta_blit_term(&recorder->blit);
    vkp_meta_resolve_term(&recorder->resolve);
    vkp_command_recorder_release_internal_passes(recorder);
    // Borrowed memory is left alone. Owned memory is ended before the struct holding its
    // allocators is freed, and clearing both fields keeps a second call from freeing it again.
    if (recorder->owns_memory && recorder->memory) {
        vkp_command_memory_term(recorder->memory);
        recorder->host.pfnFree(recorder->host.pUserData, recorder->memory);
        recorder->memory = nullptr;
        recorder->owns_memory = 0;
    }
    /* The render-state caches of the meta states belong to the render-pass
     * work that fills them; none is filled yet. */
}

// Starts a recording that continues a render pass. One reservation covers the 40-byte block, the
// chains and the view records, so pass->request must be large enough for all of them. The commit
// runs even when the reservation failed, and the caller gets the status.
int vkp_command_recorder_begin(vkp_command_recorder *recorder, const vkp_continuation *pass,
                               const void *framebuffer, uint32_t width, uint32_t height,
                               uint32_t layers, uint8_t extra)
{
    recorder->active_subpass = pass->subpass;
    recorder->active_view_mask = pass->view_mask;
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    int status = vkp_job_reserve(&builder, &pass->request, recorder);
    if (status == VKP_OK) {
        vkp_draw_state *draw = &recorder->draw;
        if (!framebuffer)
            width = height = layers = extra = 0;
        draw->fb_width = width;
        draw->fb_height = height;
        draw->fb_layers = layers;
        draw->fb_extra = extra;
        draw->render_pass_active = 1;
        draw->layers_inherited = pass->view_mask == 0;
        // The count is clamped because it bounds the loops that index the view arrays.
        const uint32_t views = pass->view_count > VKP_MAX_VIEWS ? VKP_MAX_VIEWS : pass->view_count;
        for (uint32_t v = 0; v < views; ++v) {
            draw->views[v] = vkp_draw_view{};
            recorder->views[v] = draw->views[v];
        }
        builder.gpu += vkpp_align_gap(builder.gpu, 64);
        draw->render_pass_block = reinterpret_cast<uintptr_t>(builder.gpu);
        recorder->render_pass_block = draw->render_pass_block;
        // Blocks are reused from earlier recordings, so the bytes may hold old contents and have
        // to be cleared.
        memset(builder.gpu, 0, 40);
        builder.gpu += 40;
        // View 0 gets its chain even when the pass counts no views. Three views give four chains
        // in submission order: one for each view, then the shared fragment chain.
        vkp_job_chain *first = vkp_job_builder_new_chain(&builder, VKP_CHAIN_GPU, 1);
        vkp_command_recorder_append_chain(recorder, first);
        draw->views[0].chain = first;
        for (uint32_t v = 1; v < views; ++v) {
            vkp_job_chain *chain = vkp_job_builder_new_chain(&builder, VKP_CHAIN_GPU, 1);
            chain->layer = v;
            vkp_command_recorder_append_chain(recorder, chain);
            draw->views[v].chain = chain;
        }
        vkp_job_chain *fragment = vkp_job_builder_new_chain(&builder, VKP_CHAIN_FRAGMENT, 2);
        vkp_command_recorder_append_chain(recorder, fragment);
        draw->secondary_fragment_chain = fragment;
        /* Each view's work continues in a tiler descriptor of its own,
         * which executing the secondary hands over to the primary. */
        for (uint32_t v = 0; v < views && v < VKP_META_VIEWS; ++v) {
            vkp_view_record_reset(&builder, &draw->pass.views[v]);
            draw->pass.views[v].vertex = draw->views[v].chain;
            draw->pass.views[v].fragment = fragment;
            // The two addresses are copied only after the view record was reset, since they are
            // read from that record.
            draw->views[v].target_words[0] = draw->pass.views[v].fb.thread_storage;
            draw->views[v].target_words[1] = draw->pass.views[v].fb.tiler_descriptor;
        }
        // Appending made the fragment chain current, so the choice is put back to view 0's chain.
        recorder->current_chain = first;
        draw->subpass_fragment_chain = nullptr;
        draw->view_count = (uint8_t)pass->view_count;
        draw->pass.view_records = views < VKP_META_VIEWS ? views : VKP_META_VIEWS;
        draw->scheduler.view_count = draw->view_count;
    }
    vkp_job_commit(&builder);
    return status;
}

int vkp_command_recorder_end(vkp_command_recorder *recorder)
{
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    // An empty request asks for no space and no stack classes; it just takes the builder through
    // the usual reserve and commit steps.
    const vkp_job_request none = {};
    int status = vkp_job_reserve(&builder, &none, recorder);
    if (status == VKP_OK) {
        vkp_draw_state_finish(&recorder->draw, recorder);
        // Keeps the low 13 bits of the counter, so values run from 0 to 8191 and a counter of 8193
        // is stored as 1.
        recorder->last_job_index = (uint16_t)(recorder->draw.scheduler.job_counter & 0x1FFF);
    }
    vkp_job_commit(&builder);
    return status;
}
