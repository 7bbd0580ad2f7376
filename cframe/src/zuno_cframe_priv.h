/* What the frame module's files share.
 *
 * Lock order: a tiler heap entry's mutex, then the chunk-cache mutex; the
 * thread-storage mutex alone. Allocator and command-marshalling mutexes are
 * taken inside any of them, never around them. */
#ifndef ZUNO_CFRAME_PRIV_H
#define ZUNO_CFRAME_PRIV_H

#include "cframe/zuno_cframe.h"
#include "common_context/zuno_cctx.h"
#include "gles/dependency_tracker/zuno_cdeps.h"

#include <string.h>

/* Test seam: a row number (1..16) whose init fails on the next init. */
extern int cframep_fail_cctx_step;

static inline cframe_cctx_state *cframep_state(cctx_context *ctx)
{
    return &ctx->frame;
}

/* Smallest power of two not below v (1 for v <= 1). */
static inline uint64_t cframep_pow2_ceil(uint64_t v)
{
    if (v <= 1)
        return 1;
    return (uint64_t)1 << (64 - __builtin_clzll(v - 1));
}

/* Threads each shader core runs at once (the GPU properties' thread word). */
static inline uint32_t cframep_threads_per_core(cctx_context *ctx)
{
    return ctx->base.gpu_props.prop_16;
}

/* Width in bits of the GPU's virtual addresses. */
static inline uint32_t cframep_va_bits(cctx_context *ctx)
{
    return ctx->base.gpu_props.prop_29_54[32 - 29] & 0x3Fu;
}

/* ---- GPU descriptor fields ------------------------------------------------------- */

/* Descriptors are little-endian; so is every host this builds for. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "descriptors are written in host order");

static inline uint16_t cframep_get16(const uint8_t *p, uint32_t offset)
{
    uint16_t v;
    memcpy(&v, p + offset, sizeof(v));
    return v;
}
static inline uint32_t cframep_get32(const uint8_t *p, uint32_t offset)
{
    uint32_t v;
    memcpy(&v, p + offset, sizeof(v));
    return v;
}
static inline uint64_t cframep_get64(const uint8_t *p, uint32_t offset)
{
    uint64_t v;
    memcpy(&v, p + offset, sizeof(v));
    return v;
}
static inline void cframep_put16(uint8_t *p, uint32_t offset, uint32_t value)
{
    const uint16_t v = (uint16_t)value;
    memcpy(p + offset, &v, sizeof(v));
}
static inline void cframep_put32(uint8_t *p, uint32_t offset, uint32_t value)
{
    memcpy(p + offset, &value, sizeof(value));
}
static inline void cframep_put64(uint8_t *p, uint32_t offset, uint64_t value)
{
    memcpy(p + offset, &value, sizeof(value));
}
/* Replaces bits [shift, shift + count) of the 32-bit word at `offset`. */
static inline void cframep_put_bits(uint8_t *p, uint32_t offset, uint32_t shift, uint32_t count, uint32_t value)
{
    const uint32_t mask = (count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1u) << shift;
    cframep_put32(p, offset, (cframep_get32(p, offset) & ~mask) | ((value << shift) & mask));
}
/* CPU address of GPU memory the frame module allocated (same-VA memory). */
static inline uint8_t *cframep_cpu(uint64_t gpu_va)
{
    return reinterpret_cast<uint8_t *>((uintptr_t)gpu_va);
}

/* A depth/stencil word packed into one compressed-framebuffer surface (id
 * 77), which layered depth or stencil attachments are resolved from. */
static inline bool cframep_is_packed_depth_stencil(uint64_t w)
{
    if (cobj_format_layout(w) != COBJ_LAYOUT_CFB || cobj_format_id(w) != 77)
        return false;
    if (cobj_format_kind(w) == COBJ_KIND_NATIVE)
        return (w & 0xEFu) == 0;
    return ((w >> 3) & 7u) == 1;
}

/* ---- Framebuffer descriptors ----------------------------------------------------- */

/* Layer records of slot kinds: 0 stencil, 1 depth, 2 + n colour n. */
static inline uint32_t cframep_slot_entry(uint32_t slot)
{
    return slot < CFRAME_COLOUR_TARGETS ? 2 + slot : slot == CFRAME_SLOT_DEPTH ? 1 : 0;
}

/* The attachment bits of per-layer entry e. */
static inline uint32_t cframep_entry_bits(uint32_t e)
{
    return e == 0 ? CFRAME_BITS_STENCIL : e == 1 ? CFRAME_BITS_DEPTH : cframe_colour_bits(e - 2);
}
/* The modes of frame-shader slots 0 to 2 (0 off, 1 every tile, 2 tiles
 * with geometry) and whether tiles are written whole. */
struct cframe_preload_modes {
    uint32_t pass[3];
    uint8_t colour_clean_write;
    uint8_t zs_clean_write;
};
/* The layer's frame-shader block (384 bytes of frame memory, or 0 when no
 * slot runs) and its modes: the post-frame pass of the multisampled float
 * targets. 0, 3 for targets it cannot average, or the failing step's
 * status with no block. */
int cframep_preload_setup(cframe_layer_set *set, const cframe_render_target_set *rts, cframe_manager_storage *storage,
                          cmar_event *wait, uint64_t *block, cframe_preload_modes *modes);
/* Writes the pass modes, frame-shader descriptors and clean-write bits of the
 * layer's preload and post-frame passes into its templates and the built
 * targets. */
int cframep_layer_apply_preload(cframe_layer_record *layer, cframe_layer_set *set, uint32_t index,
                                const cframe_render_target_set *rts, int full_writeback,
                                cframe_manager_storage *storage, cmar_event *wait,
                                uint8_t (*targets)[CFRAME_FBD_TARGET_SIZE], uint32_t target_count);

/* ---- Thread storage -------------------------------------------------------------- */

/* One more reference on the current block, dropped when `event` completes
 * (render-pass emission hands the block to its pass this way). */
int cframep_thread_storage_hold(cframe_manager_storage *storage, cmar_event *event);

/* ---- Event writes and chain submission ------------------------------------------ */

/* Slot 0 (vertex, tiler, compute) or 1 (fragment chains, like
 * cframep_submit_fragment_chain): timer writes, the submit callback, then the
 * frame's submission; its status. */
int cframep_submit_chain(cframe_manager *manager, uint32_t slot, cframe_chain_record *record, cmar_event **out,
                         uint32_t submit_flags);
int cframep_submit_fragment_chain(cframe_manager *manager, cframe_chain_record *record, cmar_event **out,
                                  uint32_t submit_flags);
/* Submits the job chains' pending work on slot 0 and resets the chains. */
int cframep_submit_compute_chain(cframe_manager *manager, cframe_job_chains *chains);
/* A write-value job of the time stamp at `target`: into `record` (at its
 * front or end) or, without one, into the manager's main chain. 0 or the
 * allocator's status. */
int cframep_append_event_write(cframe_manager *manager, cframe_chain_record *record, uint64_t target, uint32_t word,
                               int at_front);
int cframep_append_event_writes(cframe_manager *manager);
/* Drops one reference of `object` once the batch's fragment work is done:
 * 0, 2 without a done event (released at once after waiting for the
 * frame's last command), or the registration's status. */
int cframep_release_after_fragment_work(cframe_manager *manager, cutils_refcount *object);
void cframep_release_callback(void *event, int32_t status, void *object);


/* ---- Render-pass emission ------------------------------------------------------- */

/* Emits the fragment chain of one layer (with `set`) or of every layer
 * (layer -1, set null): 0, 1 when building failed (the pass is dropped), 2
 * without a done event, or the thread-storage hand-over's status. Submit
 * flags as cframep_submit_chain's; flag A and B go into the requirement
 * word. Every pass counts, a failed one too. */
int cframep_emit_render_pass(cframe_manager *manager, cframe_render_target_set *set, int32_t layer,
                             uint32_t submit_flags, uint8_t flag_a, uint8_t flag_b);
/* The layer's framebuffer descriptor into `link`, and unless the set says
 * no_completion, its completion record on the batch's done event. */
int cframep_emit_layer_fragment(cframe_manager *manager, cframe_render_target_set *set, uint32_t pass_kind,
                                uint32_t layer, cframe_fragment_link *link);
/* Back-end thread: gives up what a layer's completion record holds. */
void cframep_layer_completed(void *event, int32_t status, void *record);
void cframe_layer_completion_init(cframe_layer_completion *record, cframe_layer_heap *holder,
                                  cframe_fragment_link *link);
void cframe_layer_completion_attach(cframe_layer_completion *record, cframe_layer_entry *entry,
                                    cobj_surface_instance *instance, uint32_t index);
void cframe_layer_completion_release(cframe_layer_completion *record);
/* Submits the side chain's jobs on slot 1 ahead of the pass, and puts the
 * fragment job of kind-7 work in front of `*head`: 0, 1 or the submission's
 * status. */
int cframep_prepend_stage_jobs(cframe_manager *manager, uint8_t **head);
/* Tiler contexts of the layers that received tiler work; then those layers
 * are no longer fresh. */
int cframep_refresh_layers(cframe_manager *manager);
void cframep_clear_changed_layers(cframe_manager *manager);

/* ---- Frame resource tracking ---------------------------------------------------- */

/* Merges handles into the list of `slot` (list 1 for slot 1, else 0): 0 or 2
 * with the list unchanged. */
int cframep_resource_list_add(cframe_manager *manager, const uint64_t *handles, uint32_t count, uint32_t slot,
                              uint32_t write);
int cframep_resource_list_add_instance(cframe_manager *manager, cobj_surface_instance *instance, uint32_t slot,
                                       uint32_t write);
/* The external-resource array of list `slot` into the slot's slot set for
 * the chain about to be submitted: 0 or 2. */
int cframep_collect_slot_dependencies(cframe_manager *manager, uint32_t slot);

/* ---- Job lists and internal draws ------------------------------------------------ */

/* Applies the list's flags to the manager and hands its jobs to the chains. */
/* An empty list without entry storage: bounds {0, 0, 0xFFFF, 0xFFFF}, no
 * layer, its first job after the frame's last tiler job. */
#define CFRAMEP_AFTER_LAST_TILER 0xFFFFFFFEu
void cframep_job_list_init(cstate_job_list *list);
/* Room for `extra` more entries, from the frame's host memory when the
 * list has too little: 0, 2, or 3 beyond 0xFFFF entries. */
int cframep_job_list_reserve(cstate_job_list *list, uint32_t extra, cmem_transient *host);
int cframep_apply_job_list(cframe_manager *manager, cstate_job_list *list);
/* Keeps the list's references, grows the thread storage, patches the jobs. */
int cframep_attach_job_list_resources(cframe_manager *manager, cstate_job_list *list);
/* cframe_jobs_patch_storage of `count` entries with the local-storage
 * descriptor at `storage`. */
int cframep_jobs_patch_storage_at(const cstate_job_entry *entries, uint32_t count, cframe_manager *manager,
                                  uint64_t storage);
/* Records the pass's reads and writes of the attachments on their trackers. */
int cframep_record_attachment_access(cframe_manager *manager, uint32_t keep, uint32_t read_mask,
                                     uint32_t write_mask, uint32_t use_resources);
/* One internal draw of `kind` into `list` and the resources it reads; the
 * source is sampled with linear filtering when `linear` is 1, else nearest;
 * `flags` as for cframe_preload_draw. */
int cframep_internal_draw(cframe_manager *manager, const cframe_render_target_set *set, cobj_surface_view *source,
                          uint32_t slot, uint32_t layer, uint32_t kind, cdeps_tracker *tracker,
                          const cframe_draw_rect *rect, const void *data, cstate_job_list *list, uint32_t linear,
                          uint32_t flags);
int cframep_internal_draw_instance(cframe_manager *manager, const cframe_render_target_set *set,
                                   cobj_surface_instance *source, uint32_t slot, uint32_t layer, uint32_t kind,
                                   cdeps_tracker *tracker, uint32_t linear, cstate_job_list *list);
int cframep_preload_attachment_layer(cframe_manager *manager, const cframe_render_target_set *set, uint32_t kind,
                                     uint32_t attachment_slot, uint32_t slot, uint32_t layer,
                                     cstate_job_list *list);
int cframep_internal_layer_draw(cframe_manager *manager, uint32_t slot, uint32_t layer, uint32_t kind);
int cframep_resolve_depth_stencil_layers(cframe_manager *manager);
/* Kinds 4..9 draw into a colour target (class 2); others are their class. */
uint32_t cframep_internal_kind_class(uint32_t kind);

/* ---- Frame flush ----------------------------------------------------------------- */

/* One flush in three phases; the dependency tracker prepares several before
 * it executes any. */
struct cframep_flush_op {
    cframe_manager *manager;
    cmar_event **out_fence;
    cmar_event *event; /* the flush's work; one reference once executed */
    uint8_t end_frame;
    uint8_t restart;
    uint8_t discard;
    uint8_t update_state;
    uint8_t reload;
    uint8_t all_defined;
    uint8_t proceed;
    uint8_t emission_hint;
    uint8_t final_pass;
    uint8_t marker_only;
    int32_t tracked; /* the self-flush hook's status, for a tracker's flush */
};

/* From the common heap (cmem_heap_free gives it back); null without memory. */
cframep_flush_op *cframep_flush_op_alloc(cframe_manager *manager);
void cframep_flush_op_init(cframep_flush_op *op, cframe_manager *manager, cmar_event **out_fence,
                           uint32_t end_frame, uint32_t discard, uint32_t reload, uint32_t no_final_pass);
int cframep_flush_prepare(cframep_flush_op *op);
int cframep_flush_execute(cframep_flush_op *op);
/* The flush half of the dependency tracker's frame operations: a prepared
 * flush from the common heap (null when it cannot be had; the manager's
 * frame is then discarded) and its execution. */
void *cframep_tracker_flush_prepare(cframe_manager *manager, const cdeps_flush_args *args);
int cframep_tracker_flush_execute(void *op);
/* Drops the recorded work and starts recording afresh. */
void cframep_frame_discard(cframe_manager *manager);
/* What the flush needs of the layers before the pass and after the commit. */
int cframep_flush_prepare_attachments(cframe_manager *manager, uint32_t skip);
int cframep_flush_refresh_layers(cframe_manager *manager);
void cframep_flush_reset(cframe_manager *manager);
int cframep_flush_invalidate_storage(cframe_manager *manager);

/* ---- Frame start ------------------------------------------------------------------ */

/* Makes sure the frame has started before the operation in `summary` is
 * recorded (check: refresh the attachments on the frame's first one). */
int cframep_frame_start(cframe_manager *manager, const cframe_op_summary *summary, int check);
/* The frame start of an operation whose own job list, of the same flags,
 * is applied right after it (cframe_manager_add_job): true when the frame
 * is started and the start would build nothing (no saved layer to draw
 * back, no defined content to load or resolve, no clear pending) and
 * every attachment access is recorded for the pass as the start would
 * record it; the start's other effects are then made here. False: run
 * cframep_frame_start. */
bool cframep_frame_continues(cframe_manager *manager, const cframe_op_summary *summary);
/* Whether cframep_record_attachment_access (keep 0) would change nothing. */
bool cframep_attachment_access_recorded(cframe_manager *manager, uint32_t read_mask, uint32_t write_mask);
/* Per-layer entry bytes of the attachments in `mask`. */
void cframep_clear_invalidated_bytes(cframe_manager *manager, uint32_t mask);
void cframep_clear_changed_bytes(cframe_manager *manager, uint32_t mask);
/* Queues the begun, not ended query writes of a dropped frame again: 0 or
 * the allocator's status. */
int cframep_rerecord_event_writes(cframe_manager *manager);
/* Every layer starts afresh and none has tiler work yet. */
bool cframep_frame_is_fresh(const cframe_manager *manager);
bool cframep_bitset_empty(const cframe_bitset *set);
/* Records the frame start when forced, when a layer holds a multisample
 * set or when fast clears are pending: 0 or a status (slot 0 abandoned). */
int cframep_frame_start_full(cframe_manager *manager, uint32_t force);
/* The frame start for the operation in `list` (flags, read mask). */
int cframep_build_frame_start(cframe_manager *manager, cstate_job_list *list);
/* Loads of the defined attachments the operation reads: 0 or a status. */
int cframep_build_preloads(cframe_manager *manager, cstate_job_list *list, uint32_t read_mask, uint32_t write_mask,
                           int fresh);
/* Chooses the frame's tiler levels from its size, layers and busiest work
 * counter, and sizes the frame's tiler heap by the bins they hold. */
void cframep_update_tiler_hint(cframe_manager *manager);

/* Builds the operation of a write into one attachment layer (mode 4) or a
 * damage preload (mode 2, whose geometry is already in `list`) into
 * `summary`. */
int cframep_build_operation(cframe_manager *manager, cframe_op_summary *summary, const cframe_render_target_set *set,
                            uint32_t mode, cobj_surface_instance *instance, uint32_t index, uint32_t layer,
                            uint32_t kind, cdeps_tracker *tracker, uint32_t mask, uint32_t load_mask,
                            cstate_job_list *list);
/* A frame grown too large (transient memory or render passes) is flushed on
 * its own, after the previous such flush: 0 or the flush's status. */
int cframep_flush_if_full(cframe_manager *manager);
/* The transient memory the frame's four epochs (three GPU, one host) hold.
 * Every operation's end asks, so the block totals are read in place rather
 * than through the memory module's four out-of-line getters. */
static inline uint64_t cframep_frame_memory_usage(const cframe_frame *frame)
{
    uint64_t total = 0;
    for (const cmem_transient_block *block : frame->epochs)
        total += block ? block->total : 0;
    return total;
}
/* Tells the owner's hook that the manager is about to end its frame by
 * itself: 0 or the hook's status. */
int cframep_before_self_flush(cframe_manager *manager);
/* cframe_manager_end_operation for an operation whose frame start ran just
 * before its jobs were added. */
int cframep_end_started_operation(cframe_manager *manager, cframe_op_summary *summary);
/* Binds an internal program to a draw state; the job list keeps it until
 * its jobs are done. */
void cframep_bind_internal_program(cstate_draw_state *state, link_program_instance *program, cstate_job_list *list);
/* The set's reference count, for a release after the frame's work. */
cutils_refcount *cframep_ms_set_refcount(cframe_ms_set *set);
cframe_ms_set *cframep_split_layer(cframe_manager *manager, cframe_render_target_set *targets, uint32_t layer);
/* Saves every layer into a new multisample set (after the first failure
 * the rest get none: status 1), restarts the frame from zero and keeps the
 * new sets in place of the old ones. With `taken`, that attachment is left
 * out of the saved sets and `written` is their written mask. */
int cframep_save_layers_and_restart(cframe_manager *manager, const cframe_attachment_slot *taken, uint32_t written);
/* Saves every layer's samples and restarts the frame from cleared
 * attachments (the flush's reload). */
int cframep_frame_split(cframe_manager *manager);
void cframep_preload_release_masked(cframe_layer_set *set, uint32_t layer, uint32_t bits);

/* The manager's own steps. */
/* Starts a new frame: layer bits set, per-frame bytes and masks cleared,
 * the frame's batch ended. */
void cframep_frame_reset(cframe_manager *manager);
/* Scratch buffers big enough for `layers` layers (never shrunk): 0 or 2. */
int cframep_scratch_reserve(cframe_manager *manager, uint32_t layers);
uint32_t cframep_scratch_size(uint32_t layers);
/* Test seam: the nth allocation of the manager's own steps (1 = the next)
 * fails; 0 = none. */
extern uint32_t cframep_fail_alloc_at;
/* Inline: every allocation of a draw asks, and nearly always no failure
 * is set. */
static inline bool cframep_alloc_fails(void)
{
    if (__builtin_expect(cframep_fail_alloc_at == 0, 1))
        return false;
    return --cframep_fail_alloc_at == 0;
}

#endif
