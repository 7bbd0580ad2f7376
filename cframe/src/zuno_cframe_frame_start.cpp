/* The frame start: before a frame's first operation, what its render pass
 * starts from is decided. Attachments whose earlier content is still needed
 * are loaded into the tiles (preloads), pending fast clears that no render
 * target clear value carries are drawn, and content that already holds the
 * frame's clear value needs neither. */
#include "cframe/src/zuno_cframe_priv.h"

#include "gles/dependency_tracker/zuno_cdeps.h"

namespace {

bool bitset_full(const cframe_bitset &set)
{
    for (uint32_t i = 0; i < set.count; ++i)
        if (!(set.words[i / 32] & (1u << (i % 32))))
            return false;
    return true;
}

bool any_ms_set(const cframe_manager *m)
{
    for (uint32_t l = 0; l < m->layer_count; ++l)
        if (m->layers[l].ms_set)
            return true;
    return false;
}

void empty_list(cstate_job_list *list, uint32_t flags, uint32_t read_mask)
{
    memset(list, 0, sizeof(*list));
    list->bounds[2] = list->bounds[3] = 0xFFFFu;
    list->layer = -2;
    list->last_job = CFRAMEP_AFTER_LAST_TILER;
    list->caller_words[0] = flags;
    list->caller_words[1] = read_mask;
}

/* A layer whose instance already carries the frame's clear value is
 * promoted instead of loaded. */
bool holds_clear(cframe_manager *m, uint32_t slot, uint32_t layer)
{
    cframe_attachment_layer &l = m->attachments.slots[slot].layers[layer];
    if (!l.write_instance || !cframe_manager_layer_holds_clear(m, slot, layer, l.write_instance))
        return false;
    cframe_entry_promote_write(&l);
    return true;
}

/* Loads one attachment layer (kind 0 stencil, 1 depth, 2 colour, 3 both
 * halves from the depth slot); *handled gains its bits when done. */
int preload_attachment(cframe_manager *m, const cframe_render_target_set *set, uint32_t kind, uint32_t index,
                       uint32_t layer, cstate_job_list *list, uint32_t *handled)
{
    cframe_attachment_table *t = &m->attachments;
    const uint32_t slot = kind == CFRAME_KIND_COLOUR ? index : kind == CFRAME_KIND_STENCIL ? CFRAME_SLOT_STENCIL
                                                                                           : CFRAME_SLOT_DEPTH;
    const uint32_t bits = kind == CFRAME_KIND_DEPTH_STENCIL ? CFRAME_BITS_DEPTH_STENCIL : t->slots[slot].mask;
    if (layer >= t->slots[slot].layer_count || !(t->defined & bits) || !(t->attached & bits) ||
        holds_clear(m, slot, layer)) {
        *handled |= bits;
        return CFRAME_OK;
    }
    cframe_manager_mark_attachment_changed(m, kind, index);
    cframe_manager_extend_area_for_preserve(m, slot, layer);
    if (kind == CFRAME_KIND_COLOUR)
        m->layers[layer].colour_load = 1;
    else
        m->layers[layer].ds_load = 1;
    const int status = cframep_preload_attachment_layer(m, set, kind, slot, index, layer, list);
    if (status != CFRAME_OK)
        return status;
    cframe_entry_promote_write(&t->slots[slot].layers[layer]);
    *handled |= bits;
    return CFRAME_OK;
}

/* Draws one target of a layer's saved set back into the attachment of
 * `slot`; a target the set does not hold loads nothing. */
int load_saved_target(cframe_manager *m, const cframe_render_target_set *set, const cframe_render_target &saved,
                      uint32_t kind, uint32_t slot, uint32_t index, uint32_t layer, cstate_job_list *list)
{
    if (!saved.instance)
        return CFRAME_OK;
    cframe_attachment_table *t = &m->attachments;
    if (kind == CFRAME_KIND_COLOUR)
        m->layers[layer].colour_load = 1;
    else
        m->layers[layer].ds_load = 1;
    if (layer < t->slots[slot].layer_count)
        cframe_manager_extend_area_for_preserve(m, slot, layer);
    m->internal_draws++;
    const int status = cframep_internal_draw_instance(m, set, saved.instance, index, layer, kind, nullptr, 0, list);
    if (status == CFRAME_OK && layer < t->slots[slot].layer_count)
        cframe_entry_promote_write(&t->slots[slot].layers[layer]);
    return status;
}

/* The layers a frame split saved are drawn back from their sets; each set
 * goes once the frame's fragment work is done. *loaded gains the bits of
 * the attachments drawn. */
int load_saved_layers(cframe_manager *m, cstate_job_list *list, uint32_t *loaded)
{
    cframe_attachment_table *t = &m->attachments;
    int status = CFRAME_OK;
    for (uint32_t l = 0; l < m->layer_count && status == CFRAME_OK; ++l) {
        cframe_ms_set *saved = m->layers[l].ms_set;
        if (!saved)
            continue;
        m->layers[l].ms_set = nullptr;
        /* The set lives on with the frame: the layer's reference goes to
         * the frame's end (released at once when that cannot be arranged,
         * after waiting for the frame's work). */
        cframe_ms_set_retain(saved);
        status = cframep_release_after_fragment_work(m, cframep_ms_set_refcount(saved));
        const cframe_render_target_set *targets = cframe_ms_set_get_targets(saved);
        cframe_render_target_set set;
        cframe_attachments_fill_set(&set, t, l);
        cframe_attachments_set_layer_flags(t, 0);
        for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS && status == CFRAME_OK; ++n) {
            const uint32_t bits = cframe_colour_bits(n);
            if (!(t->attached & bits) || !targets->colour[n].instance)
                continue;
            cframe_manager_mark_attachment_changed(m, CFRAME_KIND_COLOUR, n);
            status = load_saved_target(m, &set, targets->colour[n], CFRAME_KIND_COLOUR, n, n, l, list);
            *loaded |= bits;
        }
        const bool combined = targets->depth.instance && targets->depth.instance == targets->stencil.instance;
        if (status == CFRAME_OK && combined && (t->attached & CFRAME_BITS_DEPTH_STENCIL)) {
            status = load_saved_target(m, &set, targets->depth, CFRAME_KIND_DEPTH_STENCIL, CFRAME_SLOT_DEPTH, 0, l,
                                       list);
            *loaded |= t->attached & CFRAME_BITS_DEPTH_STENCIL;
        } else {
            if (status == CFRAME_OK && (t->attached & CFRAME_BITS_DEPTH) && targets->depth.instance) {
                status = load_saved_target(m, &set, targets->depth, CFRAME_KIND_DEPTH, CFRAME_SLOT_DEPTH, 0, l, list);
                *loaded |= CFRAME_BITS_DEPTH;
            }
            if (status == CFRAME_OK && (t->attached & CFRAME_BITS_STENCIL) && targets->stencil.instance) {
                status = load_saved_target(m, &set, targets->stencil, CFRAME_KIND_STENCIL, CFRAME_SLOT_STENCIL, 0, l,
                                           list);
                *loaded |= CFRAME_BITS_STENCIL;
            }
        }
        cframe_attachments_set_layer_flags(t, 1);
        cframe_ms_set_release(saved);
    }
    return status;
}

} // namespace

bool cframep_bitset_empty(const cframe_bitset *set)
{
    for (uint32_t word : set->words)
        if (word)
            return false;
    return true;
}

bool cframep_frame_is_fresh(const cframe_manager *m)
{
    return bitset_full(m->layer_state.dirty) && cframep_bitset_empty(&m->job_chains.tiler_layers);
}

int cframep_build_preloads(cframe_manager *m, cstate_job_list *list, uint32_t read_mask, uint32_t write_mask,
                           int fresh)
{
    cframe_attachment_table *t = &m->attachments;
    m->frame_word = fresh ? ~read_mask & CFRAME_BITS_ALL : m->frame_word & ~read_mask;
    const uint32_t e0 = read_mask & t->defined;
    uint32_t handled = 0;
    int status = CFRAME_OK;
    for (uint32_t layer = 0; layer < m->layer_count && status == CFRAME_OK; ++layer) {
        uint32_t e = e0;
        const bool depth_written = (write_mask & CFRAME_BITS_DEPTH) != 0;
        const bool stencil_written = (write_mask & CFRAME_BITS_STENCIL) != 0;
        if (depth_written != stencil_written && !m->frame_byte &&
            cframe_attachments_is_compressed_depth_stencil(t, layer)) {
            /* One surface holds both halves: the half not written is loaded. */
            e |= CFRAME_BITS_DEPTH_STENCIL & ~m->cleared & t->defined;
            m->frame_byte = 1;
        }
        cframe_render_target_set set;
        cframe_attachments_fill_set(&set, t, layer);
        for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS && status == CFRAME_OK; ++n)
            if (e & cframe_colour_bits(n))
                status = preload_attachment(m, &set, CFRAME_KIND_COLOUR, n, layer, list, &handled);
        const bool depth = (e & CFRAME_BITS_DEPTH) != 0, stencil = (e & CFRAME_BITS_STENCIL) != 0;
        const bool shared = cframe_attachments_shares_depth_stencil(t, layer);
        if (status == CFRAME_OK && depth)
            status = preload_attachment(m, &set, shared && stencil ? CFRAME_KIND_DEPTH_STENCIL : CFRAME_KIND_DEPTH, 0,
                                        layer, list, &handled);
        if (status == CFRAME_OK && stencil && !(shared && depth))
            status = preload_attachment(m, &set, CFRAME_KIND_STENCIL, 0, layer, list, &handled);
    }
    if (!m->frame_byte)
        t->defined &= ~handled;
    return status;
}

int cframep_build_frame_start(cframe_manager *m, cstate_job_list *list)
{
    cframe_attachment_table *t = &m->attachments;
    const uint32_t flags = list->caller_words[0], read_mask = list->caller_words[1];
    const bool fresh = cframep_frame_is_fresh(m);
    /* Content a frame split saved is drawn back first. */
    uint32_t loaded = 0;
    int status = any_ms_set(m) ? load_saved_layers(m, list, &loaded) : CFRAME_OK;
    /* What was drawn back is no longer the restart's clear value: no
     * instance may be stamped as holding it. */
    if (status == CFRAME_OK) {
        t->written |= loaded & t->attached;
        m->cleared &= ~loaded;
    }
    if (status == CFRAME_OK && !m->ds_resolved && (t->defined & CFRAME_BITS_DEPTH_STENCIL)) {
        m->ds_resolved = 1;
        status = cframep_resolve_depth_stencil_layers(m);
    }
    if (status == CFRAME_OK && t->defined)
        status = cframep_build_preloads(m, list, read_mask, flags, fresh);
    const uint32_t pending = m->pending_changed;
    if (status == CFRAME_OK && pending) {
        cframe_clear_values values;
        memset(&values, 0, sizeof(values));
        memcpy(values.colour, m->colour_clear, sizeof(values.colour));
        values.depth = m->depth_clear;
        values.stencil = m->stencil_clear;
        const cframe_rect full = { 0, 0, t->width, t->height };
        status = cframe_clear_draw(&m->clear_draw_state, &values, pending, &full, t, &m->frame->memory, list,
                                   m->layer_count ? m->layer_count : 1u);
        if (status == CFRAME_OK)
            cframe_manager_add_full_render_area(m);
    }
    if (status == CFRAME_OK && ((read_mask | flags) & CFRAME_BITS_ALL))
        status = cframep_record_attachment_access(m, 0, read_mask & CFRAME_BITS_ALL,
                                                  (pending | flags) & CFRAME_BITS_ALL, 1);
    if (status == CFRAME_OK)
        status = cframep_attach_job_list_resources(m, list);
    if (status == CFRAME_OK && pending) {
        m->cleared |= pending;
        t->written |= pending & t->attached;
    }
    return status;
}

namespace {

/* Builds and applies the frame start of `list`; on failure slot 0 of the
 * frame is abandoned after the last pass. */
int start_with(cframe_manager *m, cstate_job_list *list)
{
    int status = cframep_build_frame_start(m, list);
    if (status == CFRAME_OK)
        status = cframep_apply_job_list(m, list);
    if (status == CFRAME_OK) {
        m->state = CFRAME_STATE_RECORDED;
        return CFRAME_OK;
    }
    cframe_frame_abandon_slot(m->frame, 0, m->pass_event);
    return status;
}

} // namespace

int cframep_frame_start(cframe_manager *m, const cframe_op_summary *s, int check)
{
    cframe_attachment_table *t = &m->attachments;
    cframep_clear_invalidated_bytes(m, s->flags & CFRAME_BITS_ALL);
    int status = CFRAME_OK;
    if (t->width == 0 && t->height == 0) {
        if (!check)
            return CFRAME_ERROR_INVALID;
        status = CFRAME_ERROR_INVALID;
    }
    if (check) {
        const bool new_read = (s->read_mask & ~cframe_attachments_get_read_mask(t)) != 0;
        if (m->flush_byte) {
            if (new_read)
                cframe_attachments_set_read_flag(t, 1);
        } else {
            const bool fresh = cframep_frame_is_fresh(m);
            m->flush_byte = 1;
            /* Other managers' pending writes of these surfaces go first. */
            for (uint32_t slot = 0; slot < CFRAME_ATTACHMENT_SLOTS && status == CFRAME_OK; ++slot)
                for (uint32_t l = 0; l < t->slots[slot].layer_count && status == CFRAME_OK; ++l)
                    if (cdeps_tracker *tracker = t->slots[slot].layers[l].tracker)
                        status = cdeps_tracker_flush_for_frame_manager(tracker, m);
            if (status == CFRAME_OK)
                status = cframe_manager_refresh_attachments(m, s->flags, s->read_mask);
            if (!fresh && new_read)
                cframe_attachments_set_read_flag(t, 1);
        }
        if (status != CFRAME_OK)
            return status;
    }
    cstate_job_list list;
    empty_list(&list, s->flags, s->read_mask);
    return start_with(m, &list);
}

bool cframep_frame_continues(cframe_manager *m, const cframe_op_summary *s)
{
    cframe_attachment_table *t = &m->attachments;
    if (!m->flush_byte || (t->width == 0 && t->height == 0) || m->pending_changed || t->defined || any_ms_set(m) ||
        !cframep_attachment_access_recorded(m, s->read_mask & CFRAME_BITS_ALL, s->flags & CFRAME_BITS_ALL))
        return false;
    cframep_clear_invalidated_bytes(m, s->flags & CFRAME_BITS_ALL);
    if (s->read_mask & ~t->read)
        t->read_flag = 1;
    return true;
}

int cframep_frame_start_full(cframe_manager *m, uint32_t force)
{
    if (!force && !any_ms_set(m) && m->pending_changed == 0)
        return CFRAME_OK;
    if (m->attachments.width == 0 && m->attachments.height == 0)
        return CFRAME_ERROR_INVALID;
    cstate_job_list list;
    empty_list(&list, 0, ~m->frame_word & CFRAME_BITS_ALL);
    return start_with(m, &list);
}

void cframep_update_tiler_hint(cframe_manager *m)
{
    const uint32_t w = cframe_manager_get_tiler_width(m), h = m->attachments.height;
    const uint32_t layers = cframe_layer_set_layer_count(&m->layer_set);
    cframe_frame *frame = m->frame;
    uint64_t cost = 0;
    for (uint64_t work : frame->work_history)
        cost = work > cost ? work : cost;
    /* Texture-path frames draw nothing through the tiler; frames whose jobs
     * asked for the large heap bin at every level. */
    const int forced = (frame->flags & CFRAME_FRAME_UNTHROTTLED) != 0;
    const int full = frame->force_large_heap != 0;
    const uint16_t hint = cframe_select_tiler_hint(w, h, layers, (uint32_t)cost, forced, full,
                                                   base_get_gpu_props(&m->ctx->base)->tiler_levels);
    m->layer_state.hierarchy_mask = hint;
    /* The heap is sized by how many bins the chosen levels hold. */
    const cframe_tiler_hint levels = { hint };
    const uint64_t bins = cframe_tiler_bin_count(&levels, w, h) * (layers ? layers : 1);
    frame->work_scale = bins > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)bins;
}

uint16_t cframe_select_tiler_hint(uint32_t width, uint32_t height, uint32_t layers, uint64_t cost, int forced,
                                  int full, uint32_t tiler_levels)
{
    if (forced)
        return 0x100;
    uint32_t shift = 0;
    if (!full) {
        static const uint32_t shifts[5] = { 0, 1, 2, 3, 4 };
        const uint32_t area = width * height * layers; /* 32 bits, as the GPU counts it */
        const uint32_t c = (uint32_t)cost;
        uint32_t row;
        if (area == 0xFFFFFFFFu)
            return 0;
        if (c >= 5000)
            row = area <= 0x3FFFFFu ? 0 : area <= 0x1000000u ? 1 : 2;
        else if (c >= 400)
            row = area <= 0x1000000u ? 1 : 2;
        else if (c >= 100)
            row = 2;
        else if (c >= 10)
            row = 3;
        else
            row = 4;
        shift = shifts[row];
    }
    if (tiler_levels == 8)
        return (uint16_t)((0xFFu << shift) & 0xFFu);
    if (tiler_levels == 2)
        return (uint16_t)((10u << shift) & 0xFFu);
    return 0;
}

/* ---- Frame split ---- */

cframe_ms_set *cframep_split_layer(cframe_manager *m, cframe_render_target_set *targets, uint32_t layer)
{
    cframe_ms_set *set = cframe_ms_set_new(m->ctx, nullptr, targets);
    if (!set)
        return nullptr;
    /* The frame so far is rendered into the set's surfaces. The pass's
     * descriptor is its own: a persistent one would be tied to the
     * attachments, whose change marks below would switch its write-back
     * off before it ran. */
    cframe_render_target_set *saved = cframe_ms_set_get_targets(set);
    saved->no_completion = 1;
    int status = cframep_emit_render_pass(m, saved, (int32_t)layer, 0,
                                          cframe_attachments_any_layer_hint(&m->attachments), 1);
    if (status == CFRAME_OK) {
        cframe_ms_set_retain(set);
        status = cframep_release_after_fragment_work(m, cframep_ms_set_refcount(set));
    }
    if (status != CFRAME_OK) {
        cframe_ms_set_release(set);
        return nullptr;
    }
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n)
        cframe_manager_mark_attachment_changed(m, CFRAME_KIND_COLOUR, n);
    cframe_manager_mark_attachment_changed(m, CFRAME_KIND_DEPTH, 0);
    cframe_manager_mark_attachment_changed(m, CFRAME_KIND_STENCIL, 0);
    return set;
}

int cframep_save_layers_and_restart(cframe_manager *m, const cframe_attachment_slot *taken, uint32_t written)
{
    cframe_attachment_table *t = &m->attachments;
    int status = CFRAME_OK;
    for (uint32_t l = 0; l < m->layer_count; ++l) {
        m->layers[l].saving = nullptr;
        if (status != CFRAME_OK)
            continue;
        cframe_render_target_set set;
        cframe_attachments_fill_set(&set, t, l);
        if (taken) {
            cframe_render_target *targets[CFRAME_ATTACHMENT_SLOTS] = { &set.colour[0], &set.colour[1],
                                                                       &set.colour[2], &set.colour[3],
                                                                       &set.depth,     &set.stencil };
            cframe_render_target *out = targets[taken - t->slots];
            *out = {};
            out->format = taken->format;
            set.written = written;
        }
        m->layers[l].saving = cframep_split_layer(m, &set, l);
        if (!m->layers[l].saving)
            status = 1;
    }
    /* The restarted frame starts from zero; the next frame start draws the
     * saved layers back. */
    if (status == CFRAME_OK)
        status = cframe_manager_clear_all_zero_unwritten(m);
    for (uint32_t l = 0; l < m->layer_count; ++l) {
        if (!m->layers[l].saving)
            continue;
        cframe_ms_set_release(m->layers[l].ms_set);
        m->layers[l].ms_set = m->layers[l].saving;
        m->layers[l].saving = nullptr;
    }
    return status;
}

int cframep_frame_split(cframe_manager *m)
{
    m->flag_8000000 = m->flag_10000000 = m->flag_20000000 = 0;
    return cframep_save_layers_and_restart(m, nullptr, 0);
}
