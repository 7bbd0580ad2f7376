/* The frame flush: a manager's recorded frame becomes GPU work. A flush runs
 * in three phases: init fixes the flags, prepare decides what the flush must
 * do (submitting only the queued vertex and tiler work), execute emits the
 * render pass, commits the frame as one unit later flushes can wait for and
 * hands back a fence. The dependency tracker prepares the flushes of several
 * managers before it executes any. Also the frame discard, the in-flight
 * limit, server-side waits and the tracker's frame operations. */
#include "cframe/src/zuno_cframe_priv.h"

#include "gles/dependency_tracker/zuno_cdeps.h"

namespace {

inline bool side_work(const cframe_manager *m)
{
    return m->flag_8000000 || m->flag_10000000 || m->flag_20000000;
}

/* Something of the frame needs a render pass. */
inline bool has_work(const cframe_manager *m)
{
    return m->drawn || (m->attachments.written & CFRAME_BITS_ALL) || side_work(m);
}

inline bool no_size(const cframe_manager *m)
{
    return m->attachments.width == 0 && m->attachments.height == 0;
}

inline bool main_chain_has_jobs(const cframe_manager *m)
{
    return m->job_chains.chains[CFRAME_CHAIN_MAIN].head != nullptr;
}

/* The content of every attached attachment is known without loading. */
inline bool nothing_to_load(const cframe_manager *m)
{
    return m->pending_changed == 0 && (m->invalidated | m->attachments.defined) == m->attachments.attached;
}

bool frame_is_idle(const cframe_manager *m, bool end_frame)
{
    switch (m->state) {
    case CFRAME_STATE_EMPTY:
        return nothing_to_load(m);
    case CFRAME_STATE_RECORDED:
        return false;
    case CFRAME_STATE_FLUSHED:
        /* Draws pushed by a flush that kept the frame still need their
         * render pass when the frame ends. */
        return !end_frame || (nothing_to_load(m) && !has_work(m));
    default:
        return true;
    }
}

void release_event(cmar_event **slot)
{
    if (*slot)
        cmar_event_release(*slot);
    *slot = nullptr;
}

/* The clear values of the manager become those of the descriptors. */
void copy_clear_values(cframe_manager *m)
{
    cframe_clear_record record;
    cframe_manager_get_clear_record(m, &record);
    if (cframe_layer_set_update_clear(&m->layer_set.clear, &record, CFRAME_BITS_ALL))
        m->clear_values_dirty = 1;
}

/* Records the pass's writes of the attachments on their trackers. */
int record_pass_writes(cframe_manager *m)
{
    return cframep_record_attachment_access(m, 1, 0, m->attachments.written & CFRAME_BITS_ALL, 1);
}

int prepare_compute_only(cframep_flush_op *op)
{
    cframe_manager *m = op->manager;
    op->final_pass = 0;
    if (no_size(m)) {
        op->proceed = 0;
        return CFRAME_OK;
    }
    const bool idle = frame_is_idle(m, op->end_frame);
    op->proceed = !idle;
    if (idle && op->discard)
        cframep_frame_discard(m);
    if (!nothing_to_load(m) && op->reload) {
        const int status = cframep_frame_split(m);
        if (status != CFRAME_OK || !op->proceed)
            return status;
    }
    if (!op->proceed)
        return CFRAME_OK;
    m->frame->fresh_frame = !op->restart;
    return main_chain_has_jobs(m) ? cframep_submit_compute_chain(m, &m->job_chains) : CFRAME_OK;
}

/* Ends the frame's open queries with the frame that carries them: a frame
 * with only inactive event writes has nothing to render. */
bool has_active_event_writes(const cframe_manager *m)
{
    for (uint32_t i = 0; i < m->event_write_count; ++i)
        if (m->event_writes[i].flags)
            return true;
    return false;
}

/* Colour attachments whose memory already holds exactly this frame's clear
 * values need no store; neither do depth and stencil. */
void drop_stores_of_held_clears(cframe_manager *m)
{
    cframe_attachment_table *t = &m->attachments;
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n) {
        const uint32_t bits = cframe_colour_bits(n);
        if (!t->slots[n].layer_count || (t->written & bits) != bits)
            continue;
        bool held = true;
        for (uint32_t l = 0; l < t->slots[n].layer_count && held; ++l)
            held = cframe_manager_layer_holds_clear(m, n, l, t->slots[n].layers[l].write_instance) != 0;
        if (held)
            cframe_attachments_clear_written(t, bits);
    }
    cframe_manager_slot_holds_clear(CFRAME_SLOT_DEPTH, m);
    cframe_manager_slot_holds_clear(CFRAME_SLOT_STENCIL, m);
}

/* The reload of a flush that must end the frame before it goes on, or of a
 * manager that reached its pass limit. */
int prepare_reload(cframep_flush_op *op, int refresh)
{
    cframe_manager *m = op->manager;
    const uint32_t written = m->attachments.written & CFRAME_BITS_ALL;
    if (refresh != CFRAME_OK && (!written || op->end_frame))
        return refresh;
    if (!op->end_frame)
        return refresh;
    if (op->discard)
        return written ? record_pass_writes(m) : CFRAME_OK;
    int status = main_chain_has_jobs(m) ? cframep_submit_compute_chain(m, &m->job_chains) : CFRAME_OK;
    if (status == CFRAME_OK)
        status = cframep_frame_split(m);
    if (status == CFRAME_OK)
        status = cframep_frame_start_full(m, 1);
    if (status == CFRAME_OK)
        status = cframep_flush_refresh_layers(m);
    if (status == CFRAME_OK && (m->attachments.written & CFRAME_BITS_ALL))
        status = record_pass_writes(m);
    return status;
}

/* What a failed flush leaves: no recorded work, abandoned slots. */
void flush_failed(cframe_manager *m, bool end_frame)
{
    if (end_frame)
        cframe_frame_abandon_slot(m->frame, 1, m->pass_event);
    cframe_frame_abandon_slot(m->frame, 0, m->pass_event);
    cframep_frame_discard(m);
}

/* Takes back the newest in-flight record of a commit that failed. */
void in_flight_undo(cframe_manager *m)
{
    cframe_in_flight *record = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(&m->in_flight), cframe_in_flight, link);
    release_event(&record->event);
    cmem_pool_free(record);
    m->in_flight_count--;
}

/* Waits for the oldest ended frame once `in_flight_limit` are queued. */
void in_flight_throttle(cframe_manager *m)
{
    if (m->in_flight_count < m->in_flight_limit || !m->in_flight.last)
        return;
    cframe_in_flight *oldest = CUTILS_CONTAINER_OF(m->in_flight.last, cframe_in_flight, link);
    cutils_dlist_remove(&m->in_flight, &oldest->link);
    if (oldest->event)
        cmar_events_wait(1, &oldest->event);
    release_event(&oldest->event);
    cmem_pool_free(oldest);
    m->in_flight_count--;
}

/* Attachment accesses of the written colour attachments, stamped with the
 * clear values they will hold; depth and stencil likewise. */
void stamp_written_layers(cframe_manager *m)
{
    cframe_attachment_table *t = &m->attachments;
    cframe_attachment_slot &depth = t->slots[CFRAME_SLOT_DEPTH];
    cframe_attachment_slot &stencil = t->slots[CFRAME_SLOT_STENCIL];
    for (uint32_t l = 0; l < m->layer_count; ++l) {
        const cframe_layer_record *record = cframe_layer_set_get_layer(&m->layer_set, l);
        const int32_t crc_target = record ? record->crc_target : -1;
        const cframe_layer_entry *entries = l < m->layer_entries.count
                                                ? m->layer_entries.entries + (size_t)l * CFRAME_LAYER_ENTRIES
                                                : nullptr;
        for (uint32_t n = 0; n < t->colour_count && n < CFRAME_COLOUR_TARGETS; ++n) {
            const cframe_attachment_slot &slot = t->slots[n];
            if (l >= slot.layer_count || !(t->written & slot.mask) || (entries && entries[2 + n].invalidated))
                continue;
            cframe_manager_stamp_clear_state(n, m, l, (int32_t)n == crc_target);
        }
        const int flag = (int32_t)t->colour_count == crc_target;
        const bool paired = cframe_attachments_shares_depth_stencil(t, l);
        /* One surface for both with only stencil written: the stencil entry
         * stands in with the depth entry's instance for this step. */
        const bool borrowed = paired && (t->written & CFRAME_BITS_DEPTH_STENCIL) == CFRAME_BITS_STENCIL &&
                              !stencil.layers[l].write_instance;
        if (borrowed)
            stencil.layers[l].write_instance = depth.layers[l].write_instance;
        cframe_manager_stamp_clear_state(CFRAME_SLOT_DEPTH, m, l, flag);
        cframe_manager_stamp_clear_state(CFRAME_SLOT_STENCIL, m, l, flag);
        if (borrowed) {
            depth.layers[l].stamp = stencil.layers[l].stamp;
            stencil.layers[l].write_instance = nullptr;
        } else if (paired) {
            stencil.layers[l].stamp = depth.layers[l].stamp;
        }
    }
}

/* A window surface whose colour memory is not there yet must be written
 * whole. */
void widen_for_missing_memory(cframe_manager *m)
{
    cframe_attachment_table *t = &m->attachments;
    if (!t->frame_flags[1] || !t->colour_count)
        return;
    for (uint32_t n = 0; n < t->colour_count && n < CFRAME_COLOUR_TARGETS; ++n)
        for (uint32_t l = 0; l < t->slots[n].layer_count; ++l) {
            const cobj_surface_instance *i = t->slots[n].layers[l].write_instance;
            if (!i || !i->planes[0].memory.gpu_va) {
                cframe_manager_add_full_render_area(m);
                return;
            }
        }
}

/* A chain of one null job on slot 1: the frame's end, or the point where
 * the submit callback runs, without a render pass. */
int submit_marker_chain(cframe_manager *m)
{
    cmem_hmem_handle h;
    int status = cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &h, 32, 6);
    if (status != 0)
        return status;
    if (m->pass_event) {
        if (!m->independent_passes) {
            status = cframe_frame_add_dependency(m->frame, 1, m->pass_event);
            if (status != CFRAME_OK)
                return status;
        }
        release_event(&m->pass_event);
    }
    cframe_chain_record *record = static_cast<cframe_chain_record *>(
        cframep_alloc_fails() ? nullptr : cmem_transient_alloc(&m->frame->memory.host_alloc, 64));
    if (!record)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    cframe_chain_record_init_null(record, cframep_cpu(h.gpu_va));
    return cframep_submit_fragment_chain(m, record, &m->pass_event, 0);
}

int fence_hand_back(cframep_flush_op *op)
{
    cframe_manager *m = op->manager;
    if (op->out_fence) {
        cmar_event *fence = op->event ? op->event : m->last_flush_event;
        if (fence) {
            cmar_event_retain(fence);
        } else {
            fence = cframep_alloc_fails() ? nullptr : cmar_user_event_create(m->ctx);
            if (!fence)
                return CFRAME_ERROR_OUT_OF_MEMORY;
            cmar_event_set_status(fence, CMAR_EVENT_COMPLETE);
        }
        *op->out_fence = fence;
    }
    if (op->event) {
        release_event(&m->last_flush_event);
        m->last_flush_event = op->event; /* the operation's reference */
        op->event = nullptr;
    }
    return CFRAME_OK;
}

/* An ended frame's in-flight record, had before any of the frame's work is
 * handed on: once its pass is queued nothing can keep the frame from
 * running, so a failure then would report work that is done as not done.
 * Null (nothing to give back) for a flush that does not end the frame. */
int take_in_flight_record(const cframep_flush_op *op, cframe_in_flight **record)
{
    if (!op->end_frame)
        return CFRAME_OK;
    *record = static_cast<cframe_in_flight *>(
        cframep_alloc_fails() ? nullptr : cmem_pool_alloc(cframe_cctx_get_small_pool(op->manager->ctx)));
    return *record ? CFRAME_OK : CFRAME_ERROR_OUT_OF_MEMORY;
}

void give_back_in_flight_record(cframe_in_flight *record)
{
    if (record)
        cmem_pool_free(record);
}

/* The frame as one unit that later flushes wait for: the in-flight record
 * (`record`, which this takes), the per-frame state of the next frame, the
 * frame state. */
int commit(cframep_flush_op *op, int status, cframe_in_flight *record)
{
    cframe_manager *m = op->manager;
    cframe_attachment_table *t = &m->attachments;
    cmar_event *completion = cframe_frame_get_last_event(m->frame);
    if (completion)
        cmar_event_retain(completion); /* the batch may end below */
    bool in_flight = false;
    /* What the frame rendered is the targets' content from now on: a later
     * frame that does not cover it all loads it first. */
    const uint32_t rendered = op->end_frame ? t->written & t->attached : 0u;
    if (op->end_frame) {
        memset(record, 0, sizeof(*record));
        record->event = completion;
        if (completion)
            cmar_event_retain(completion);
        cutils_dlist_push_front(&m->in_flight, &record->link);
        m->in_flight_count++;
        in_flight = true;
        cframe_attachments_clear_written(t, CFRAME_BITS_ALL);
        /* Every ended frame hands its batch to the GPU, so that the batch's
         * done event gives back the frame's memory and what it kept. */
        cframep_flush_reset(m);
        if (op->restart) {
            copy_clear_values(m);
            m->pending_changed = 0;
        } else {
            cframe_tile_map_clear_rects(&t->tile_map);
        }
        m->drawn = 0;
    }
    if (m->compute_only && op->restart && status == CFRAME_OK)
        cframep_flush_reset(m);
    if (completion) {
        const int flushed = cframe_frame_flush_queue(m->frame);
        if (status == CFRAME_OK) {
            status = flushed;
            if (status == CFRAME_OK) {
                op->event = completion;
                completion = nullptr;
            }
        }
        if (status != CFRAME_OK && in_flight)
            in_flight_undo(m);
    }
    release_event(&completion);
    if (status != CFRAME_OK)
        return status;
    if (op->end_frame) {
        in_flight_throttle(m);
        cframe_manager_reset_render_area(m);
    }
    if (op->discard) {
        cframe_attachments_forget(t, &m->layer_set, CFRAME_BITS_ALL);
        m->invalidated = t->attached;
        m->state = CFRAME_STATE_EMPTY;
    } else {
        if (op->all_defined) {
            t->defined = CFRAME_BITS_ALL;
            cframe_attachments_forget(t, &m->layer_set, m->invalidated | m->cleared);
        } else {
            t->defined |= rendered & ~m->invalidated;
        }
        if (op->update_state)
            m->state = op->end_frame ? CFRAME_STATE_ENDED
                                     : m->state == CFRAME_STATE_ENDED ? CFRAME_STATE_ENDED : CFRAME_STATE_FLUSHED;
    }
    if (op->end_frame) {
        /* The frame's chains are submitted. */
        m->resources[0].count = m->resources[1].count = 0;
        cframe_attachments_set_layer_flags(t, 1);
    } else if (op->restart) {
        m->resources[1].count = 0;
    }
    return CFRAME_OK;
}

int execute_render(cframep_flush_op *op)
{
    cframe_manager *m = op->manager;
    cframe_attachment_table *t = &m->attachments;
    int status = cframep_flush_prepare_attachments(m, 0);
    if (status != CFRAME_OK)
        return status;
    widen_for_missing_memory(m);
    status = cframep_emit_render_pass(m, nullptr, -1, 0, op->emission_hint, op->final_pass);
    if (status != CFRAME_OK)
        return status;
    t->store_masks[2] = t->store_masks[1];
    t->store_masks[1] = 0;
    if (m->layer_count)
        t->first_pass = 0;
    stamp_written_layers(m);
    return CFRAME_OK;
}

} // namespace

/* ---- The phases ---- */

cframep_flush_op *cframep_flush_op_alloc(cframe_manager *manager)
{
    if (cframep_alloc_fails())
        return nullptr;
    return static_cast<cframep_flush_op *>(cmem_heap_alloc(cmem_cctx_default_heap(manager->ctx),
                                                           sizeof(cframep_flush_op)));
}

void cframep_flush_op_init(cframep_flush_op *op, cframe_manager *m, cmar_event **out_fence, uint32_t end_frame,
                           uint32_t discard, uint32_t reload, uint32_t no_final_pass)
{
    memset(op, 0, sizeof(*op));
    op->manager = m;
    op->out_fence = out_fence;
    op->end_frame = end_frame ? 1 : 0;
    op->restart = op->discard = discard ? 1 : 0;
    op->update_state = 1;
    op->proceed = 1;
    op->emission_hint = cframe_attachments_any_layer_hint(&m->attachments);
    op->reload = reload ? 1 : 0;
    if (m->compute_only || (end_frame && m->flag_10000000))
        op->restart = 1;
    if (end_frame && cframe_manager_frame_is_undrawn(m)) {
        op->reload = 0;
        op->all_defined = 1;
        op->restart = 1;
    }
    if (cframe_frame_heap_is_small(m->frame, m->job_chains.kind7_count)) {
        op->reload = op->all_defined = op->restart = op->end_frame = 1;
    }
    op->final_pass = op->proceed && !no_final_pass && op->end_frame;
}

int cframep_flush_prepare(cframep_flush_op *op)
{
    cframe_manager *m = op->manager;
    if (m->compute_only)
        return prepare_compute_only(op);
    cframe_attachment_table *t = &m->attachments;
    if (no_size(m)) {
        op->proceed = 0;
        return CFRAME_OK;
    }
    int status = CFRAME_OK;
    bool checked = false;
    if ((t->written & CFRAME_BITS_ALL) && op->end_frame) {
        status = cframe_manager_refresh_attachments(m, t->written, t->read_flag ? t->read : 0);
        m->flush_byte = 0;
        checked = status == CFRAME_OK;
    } else if (!op->end_frame) {
        m->flush_byte = 0;
    }
    if (checked || (op->end_frame && !(t->written & CFRAME_BITS_ALL)))
        cframe_attachments_set_preload_bits(m, 0, 0);

    if (status == CFRAME_OK) {
        const bool idle = frame_is_idle(m, op->end_frame);
        const bool loads = !nothing_to_load(m);
        op->proceed = !idle;
        if (idle) {
            if (op->discard)
                cframep_frame_discard(m);
            if (loads && op->reload)
                status = cframep_frame_split(m);
        }
        if (status == CFRAME_OK && checked && op->proceed)
            status = cframep_frame_start_full(m, t->defined != 0);
        if (status == CFRAME_OK && op->proceed && op->end_frame)
            drop_stores_of_held_clears(m);
    }
    if (op->proceed && op->end_frame && t->written == 0 && !m->drawn && !side_work(m) &&
        !has_active_event_writes(m)) {
        op->proceed = 0;
        op->final_pass = 0;
        cframe_job_chains_reset(&m->job_chains);
        op->marker_only = 1;
    }
    if (!has_work(m) || no_size(m))
        op->final_pass = 0;
    if (status != CFRAME_OK || !op->proceed)
        return status;

    m->frame->fresh_frame = !op->restart;
    const int refresh = cframep_flush_refresh_layers(m);
    if (!op->reload && m->pass_count < m->pass_limit) {
        if ((t->written & CFRAME_BITS_ALL) && op->end_frame)
            status = refresh != CFRAME_OK ? refresh : record_pass_writes(m);
        else
            status = refresh;
    } else {
        status = prepare_reload(op, refresh);
    }
    if (status == CFRAME_OK && main_chain_has_jobs(m)) {
        const cframe_bitset tiler_layers = m->job_chains.tiler_layers;
        status = cframep_submit_compute_chain(m, &m->job_chains);
        if (status != CFRAME_OK) /* those layers must be flushed again */
            for (uint32_t w = 0; w < 8; ++w)
                m->layer_state.dirty.words[w] |= tiler_layers.words[w];
        return status;
    }
    op->final_pass = 0;
    return status;
}

int cframep_flush_execute(cframep_flush_op *op)
{
    cframe_manager *m = op->manager;
    /* Only a flush that hands work on commits the frame. */
    cframe_in_flight *record = nullptr;
    int status = op->proceed || m->submit_callback || op->marker_only ? take_in_flight_record(op, &record) : CFRAME_OK;
    if (status != CFRAME_OK)
        return status;
    if (op->proceed && op->end_frame && has_work(m) && !no_size(m)) {
        status = execute_render(op);
        if (status != CFRAME_OK) {
            give_back_in_flight_record(record);
            return status;
        }
        const int committed = commit(op, status, record);
        return committed != CFRAME_OK ? committed : fence_hand_back(op);
    }
    bool submitted = false;
    if (m->submit_callback || (op->marker_only && !op->proceed)) {
        status = submit_marker_chain(m);
        submitted = status == CFRAME_OK;
    } else if (!op->proceed) {
        if (op->end_frame) {
            cframe_frame_batch *batch = m->frame->batch;
            if (batch && batch->slot_events[1] && m->last_flush_event)
                cmar_event_set_parent(batch->slot_events[1], m->last_flush_event);
            cframe_frame_abandon_slot(m->frame, 1, m->pass_event);
        }
        cframe_frame_abandon_slot(m->frame, 0, m->pass_event);
    } else if (op->end_frame) {
        cmar_event *last = cframe_frame_get_last_event(m->frame);
        cmar_event *fragment = cframe_frame_get_event(m->frame, 1);
        if (fragment)
            cmar_event_retain(fragment);
        if (m->independent_passes)
            cframe_frame_abandon_slot(m->frame, 1, last);
        else
            cframe_frame_abandon_slot_after_two(m->frame, last, m->pass_event);
        release_event(&m->pass_event);
        m->pass_event = fragment;
    }
    m->event_write_count = 0;
    if (status != CFRAME_OK || (!op->proceed && !submitted)) {
        give_back_in_flight_record(record);
        return status != CFRAME_OK ? status : fence_hand_back(op);
    }
    status = commit(op, CFRAME_OK, record);
    return status != CFRAME_OK ? status : fence_hand_back(op);
}

/* ---- Discard ---- */

void cframep_frame_discard(cframe_manager *m)
{
    cframe_attachment_table *t = &m->attachments;
    cframe_job_chains_init(&m->job_chains, &m->frame->memory);
    cframe_bitset_resize(&m->job_chains.tiler_layers, m->layer_count);
    cframe_bitset_resize(&m->job_chains.kind8_layers, m->layer_count);
    cframep_flush_reset(m);
    cframe_attachments_set_preload_bits(m, 0, 0);
    t->defined = 0;
    for (cframe_attachment_slot &slot : t->slots)
        for (uint32_t l = 0; l < slot.layer_count; ++l)
            slot.layers[l].pending_write = 0;
    for (uint32_t l = 0; l < m->layer_count; ++l) {
        cframe_ms_set_release(m->layers[l].ms_set);
        m->layers[l].ms_set = nullptr;
    }
    copy_clear_values(m);
    m->cleared |= m->pending_changed;
    m->pending_changed = 0;
    m->flag_8000000 = m->flag_10000000 = m->flag_20000000 = 0;
    m->drawn = 0;
    if (m->cleared & ~m->invalidated)
        cframe_manager_add_full_render_area(m);
    else
        cframe_manager_reset_render_area(m);
    m->pass_count = 0;
    cframe_attachments_set_layer_flags(t, 1);
    m->resources[0].count = m->resources[1].count = 0;
    m->state = CFRAME_STATE_EMPTY;
}

/* ---- Entry points ---- */

namespace {

int flush_common(cframe_manager *m, cmar_event **out_fence, uint32_t end_frame, uint32_t discard,
                 cframe_submit_callback callback, uint64_t data)
{
    if (out_fence)
        *out_fence = nullptr;
    /* The blits' sources kept from earlier frames go once their textures
     * have. */
    cframe_internal_drop_unused_sources(&m->draw_context);
    int status = CFRAME_OK;
    if (end_frame && !m->ds_resolved && (m->attachments.written & CFRAME_BITS_DEPTH_STENCIL)) {
        m->ds_resolved = 1;
        /* Without its resolve the half of a packed surface the frame does
         * not hold would be written back stale: the flush fails instead. */
        status = cframep_resolve_depth_stencil_layers(m);
    }
    const uint32_t no_final_pass = has_work(m) ? no_size(m) : 1;
    cframep_flush_op op;
    cframep_flush_op_init(&op, m, out_fence, end_frame, discard, 0, no_final_pass);
    if (status == CFRAME_OK)
        status = cframep_flush_prepare(&op);
    if (status == CFRAME_OK) {
        if (callback) {
            m->submit_callback = callback;
            m->submit_callback_arg = data;
            m->submit_callback_slot = 1;
            m->submit_callback_data = m->frame->queue;
        }
        status = cframep_flush_execute(&op);
    }
    m->submit_callback = nullptr;
    m->submit_callback_arg = 0;
    m->submit_callback_data = nullptr;
    if (status != CFRAME_OK) {
        release_event(&op.event);
        if (out_fence)
            release_event(out_fence);
        flush_failed(m, op.end_frame);
    }
    return status;
}

} // namespace

int cframe_manager_flush(cframe_manager *manager, cmar_event **out_fence, uint32_t end_frame, uint32_t discard)
{
    return flush_common(manager, out_fence, end_frame, discard, nullptr, 0);
}

int cframe_manager_flush_with_callback(cframe_manager *manager, cmar_event **out_fence, uint32_t end_frame,
                                       uint32_t discard, cframe_submit_callback callback, uint64_t data)
{
    return flush_common(manager, out_fence, end_frame, discard, callback, data);
}

int cframe_manager_flush_swap_with_callback(cframe_manager *manager, cmar_event **out_fence, uint32_t discard,
                                            uint32_t end_frame, cframe_submit_callback callback, uint64_t data)
{
    return flush_common(manager, out_fence, end_frame, discard, callback, data);
}

/* ---- The dependency tracker's flushes of other managers ---- */

void *cframep_tracker_flush_prepare(cframe_manager *m, const cdeps_flush_args *args)
{
    cframep_flush_op *op = cframep_flush_op_alloc(m);
    if (!op)
        return nullptr;
    cframep_flush_op_init(op, m, nullptr, args->end_frame, args->discard, args->reload, args->no_final_pass);
    if (op->end_frame && !m->compute_only)
        op->tracked = cframep_before_self_flush(m);
    if (cframep_flush_prepare(op) != CFRAME_OK) {
        /* Prepare may have submitted part of the frame: leave none of it. */
        flush_failed(m, op->end_frame);
        cmem_heap_free(op);
        return nullptr;
    }
    return op;
}

int cframep_tracker_flush_execute(void *data)
{
    cframep_flush_op *op = static_cast<cframep_flush_op *>(data);
    const int status = cframep_flush_execute(op);
    if (status != CFRAME_OK) {
        release_event(&op->event);
        flush_failed(op->manager, op->end_frame);
    }
    return status != CFRAME_OK ? status : op->tracked;
}

/* ---- Waits, events and small state ---- */

cmar_event *cframe_manager_get_completion_event(cframe_manager *m)
{
    cmar_event *barrier = nullptr;
    if (cmar_enqueue_barrier(m->frame->queue, 0, nullptr, nullptr, &barrier) != CMAR_OK)
        return nullptr;
    if (cmar_queue_flush(m->frame->queue) != CMAR_OK)
        release_event(&barrier);
    return barrier;
}

int cframe_manager_wait_event(cframe_manager *m, cmar_event *event)
{
    cframe_frame *frame = m->frame;
    if (!frame)
        return CFRAME_OK;
    cmar_event *const waits[2] = { event, frame->wait_event };
    cmar_event *gate = nullptr;
    const int status = cmar_enqueue_command_with_wait_list(frame->queue, frame->executor, frame->wait_event ? 2 : 1,
                                                           waits, nullptr, &gate, CMAR_DEP_ORDER);
    if (status != CMAR_OK)
        return status;
    release_event(&frame->wait_event);
    frame->wait_event = gate;
    cmar_queue_flush(frame->queue);
    return CFRAME_OK;
}

void cframe_manager_set_realtime(cframe_manager *m, uint8_t on)
{
    if (m->frame)
        cmar_queue_set_realtime(m->frame->queue, on);
}

cframe_owner_link *cframe_manager_peek_owner_link(cframe_manager *manager)
{
    return manager ? manager->owner_link : nullptr;
}

void cframe_manager_reset_render_area(cframe_manager *m)
{
    for (uint32_t &w : m->attachments.render_area)
        w = 0xFFFFFFFFu;
    cframe_tile_map_clear_rects(&m->attachments.tile_map);
}

void cframe_manager_set_inflight_limit(cframe_manager *m, uint32_t limit)
{
    m->in_flight_limit = limit;
}

void cframe_manager_set_tracker_mark(cframe_manager *m)
{
    m->tracker_mark = 1;
}
