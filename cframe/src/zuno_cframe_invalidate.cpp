/* Invalidation and change marks. Invalidating an attachment says its
 * content will not be read again: the render pass neither loads nor stores
 * it, and a frame of which nothing is needed any more is dropped. Closing a
 * layer's open access hands the instance an earlier pass wrote back to its
 * surface, under the layer heap holder's mutex that the completion
 * callbacks take too. */
#include "cframe/src/zuno_cframe_priv.h"

namespace {

struct kind_slot {
    uint32_t slot;  /* attachment slot */
    uint32_t entry; /* per-layer entry */
    uint32_t mask;
};

/* Kind 3 (both halves) lives in the depth slot and names both entries. */
bool slot_of(uint32_t kind, uint32_t index, kind_slot *out)
{
    switch (kind) {
    case CFRAME_KIND_STENCIL: *out = { CFRAME_SLOT_STENCIL, 0, CFRAME_BITS_STENCIL }; return true;
    case CFRAME_KIND_DEPTH: *out = { CFRAME_SLOT_DEPTH, 1, CFRAME_BITS_DEPTH }; return true;
    case CFRAME_KIND_DEPTH_STENCIL: *out = { CFRAME_SLOT_DEPTH, 1, CFRAME_BITS_DEPTH_STENCIL }; return true;
    case CFRAME_KIND_COLOUR:
        if (index >= CFRAME_COLOUR_TARGETS)
            return false;
        *out = { index, 2 + index, cframe_colour_bits(index) };
        return true;
    default: return false;
    }
}

uint32_t layers_of(const cframe_manager *m, uint32_t slot)
{
    const uint32_t n = m->attachments.slots[slot].layer_count;
    return n < m->layer_entries.count ? n : m->layer_entries.count;
}

cframe_layer_entry &entry_at(cframe_manager *m, uint32_t layer, uint32_t e)
{
    return m->layer_entries.entries[(size_t)layer * CFRAME_LAYER_ENTRIES + e];
}

bool gated(const cframe_manager *m)
{
    return m->frame && m->frame->wait_event;
}

/* Closes the access unless the frame waits on a gate or the entry was
 * changed outside the frame. */
void close_entries(cframe_manager *m, uint32_t kind, uint32_t index, uint32_t layer, const kind_slot &k)
{
    if (gated(m))
        return;
    const bool both = kind == CFRAME_KIND_DEPTH_STENCIL;
    if (!entry_at(m, layer, k.entry).changed_outside)
        cframe_manager_close_layer_access(m, both ? (uint32_t)CFRAME_KIND_DEPTH : kind, index, layer);
    if (both && !entry_at(m, layer, 0).changed_outside)
        cframe_manager_close_layer_access(m, CFRAME_KIND_STENCIL, 0, layer);
}

void set_invalidated(cframe_manager *m, uint32_t kind, uint32_t layer, const kind_slot &k)
{
    entry_at(m, layer, k.entry).invalidated = 1;
    m->layer_entries.invalidated_entries |= 1u << k.entry;
    if (kind == CFRAME_KIND_DEPTH_STENCIL) {
        entry_at(m, layer, 0).invalidated = 1;
        m->layer_entries.invalidated_entries |= 1u;
    }
}

/* When nothing the frame holds is needed any more, its work goes. */
int drop_unneeded_frame(cframe_manager *m, uint32_t known)
{
    if (m->attachments.attached & ~known)
        return CFRAME_OK;
    cframep_frame_discard(m);
    /* A clear of an attachment that is still wanted outlives the dropped
     * work: the frame must still render and store it, as after a clear
     * that drops the frame's earlier work. */
    const uint32_t kept = m->cleared & ~m->invalidated & m->attachments.attached;
    if (kept) {
        m->state = CFRAME_STATE_RECORDED;
        m->attachments.written |= kept;
    }
    int status = cframep_rerecord_event_writes(m);
    if (status == CFRAME_OK && kept)
        status = cframe_manager_restamp_attachments(m, kept);
    /* The dropped batch took the clear's recorded accesses with it: the
     * pass that stores the clear must again wait for, and be waited for
     * by, the attachments' other users. */
    if (status == CFRAME_OK && kept)
        status = cframep_record_attachment_access(m, 0, 0, kept & CFRAME_BITS_ALL, 1);
    return status;
}

int invalidate_slot_mask(cframe_manager *m, uint32_t mask)
{
    cframe_attachment_table *t = &m->attachments;
    m->invalidated |= mask;
    t->defined &= ~(mask | m->invalidated | m->pending_changed);
    if (m->flag_8000000 || m->flag_10000000 || m->flag_20000000)
        return CFRAME_OK;
    return drop_unneeded_frame(m, mask | m->invalidated | m->pending_changed | m->cleared);
}

} // namespace

void cframep_clear_invalidated_bytes(cframe_manager *m, uint32_t mask)
{
    uint32_t &set = m->layer_entries.invalidated_entries;
    for (uint32_t e = 0; set && e < CFRAME_LAYER_ENTRIES; ++e) {
        if (!(set & (1u << e)) || !(mask & cframep_entry_bits(e)))
            continue;
        for (uint32_t l = 0; l < m->layer_entries.count; ++l)
            entry_at(m, l, e).invalidated = 0;
        set &= ~(1u << e);
    }
}

void cframep_clear_changed_bytes(cframe_manager *m, uint32_t mask)
{
    for (uint32_t l = 0; l < m->layer_entries.count; ++l)
        for (uint32_t e = 0; e < CFRAME_LAYER_ENTRIES; ++e)
            if (mask & cframep_entry_bits(e))
                entry_at(m, l, e).changed_outside = 0;
}

int cframep_rerecord_event_writes(cframe_manager *m)
{
    bool open = false;
    for (uint32_t i = 0; i < m->event_write_count; ++i)
        open = open || (m->event_writes[i].flags & 3u) == 1u;
    if (!open)
        return CFRAME_OK;
    m->state = CFRAME_STATE_RECORDED;
    return cframep_append_event_writes(m);
}

int cframe_manager_close_layer_access(cframe_manager *m, uint32_t kind, uint32_t index, uint32_t layer)
{
    kind_slot k;
    if (!slot_of(kind, index, &k) || layer >= m->layer_entries.count)
        return CFRAME_ERROR_INVALID;
    cframe_layer_entry &entry = entry_at(m, layer, k.entry);
    cframe_layer_heap *holder = m->layer_set.heap;
    cobj_surface_instance *taken = nullptr;
    if (holder)
        pthread_mutex_lock(&holder->mutex);
    if (cframe_layer_record *record = cframe_layer_set_get_layer(&m->layer_set, layer))
        cframe_layer_set_attachment_changed(record, kind, index);
    if (entry.instance) {
        if (cframe_layer_completion *owner = entry.owner)
            for (auto &pair : owner->pairs)
                if (pair.entry == &entry)
                    pair.entry = nullptr;
        taken = entry.instance;
        entry.instance = nullptr;
        entry.owner = nullptr;
    }
    if (holder)
        pthread_mutex_unlock(&holder->mutex);
    cobj_surface_instance_release(taken);
    return CFRAME_OK;
}

int cframe_manager_invalidate_attachment(cframe_manager *m, uint32_t kind, uint32_t index)
{
    kind_slot k;
    if (!slot_of(kind, index, &k))
        return CFRAME_ERROR_INVALID;
    for (uint32_t l = 0; l < layers_of(m, k.slot); ++l) {
        close_entries(m, kind, index, l, k);
        set_invalidated(m, kind, l, k);
    }
    return invalidate_slot_mask(m, k.mask);
}

int cframe_manager_invalidate_attachment_layer(cframe_manager *m, uint32_t kind, uint32_t index, uint32_t layer)
{
    kind_slot k;
    if (!slot_of(kind, index, &k))
        return CFRAME_ERROR_INVALID;
    const uint32_t n = layers_of(m, k.slot);
    if (layer >= n)
        return CFRAME_OK;
    close_entries(m, kind, index, layer, k);
    set_invalidated(m, kind, layer, k);
    for (uint32_t l = 0; l < n; ++l)
        if (!entry_at(m, l, k.entry).invalidated)
            return CFRAME_OK; /* only this layer goes */
    return invalidate_slot_mask(m, k.mask);
}

void cframe_manager_clear_write_mask(cframe_manager *m, uint32_t mask)
{
    cframe_attachment_table *t = &m->attachments;
    if (!(mask & CFRAME_OP_GEOMETRY) || t->raw_tile_size == 0)
        return;
    if (m->raw_tile_drawn) {
        m->raw_tile_ending = 1;
        return;
    }
    t->raw_tile_size = 0;
    cframe_attachments_update_dimensions(t);
}

int cframe_manager_invalidate_mask(cframe_manager *m, uint32_t mask)
{
    cframe_attachment_table *t = &m->attachments;
    if (mask & CFRAME_OP_GEOMETRY)
        m->drawn = 0;
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n) {
        const uint32_t bits = cframe_colour_bits(n);
        if ((mask & bits) != bits)
            continue;
        const kind_slot k = { n, 2 + n, bits };
        for (uint32_t l = 0; l < layers_of(m, n); ++l)
            close_entries(m, CFRAME_KIND_COLOUR, n, l, k);
    }
    if ((mask & CFRAME_BITS_DEPTH) && t->slots[CFRAME_SLOT_DEPTH].layer_count)
        cframe_manager_finish_slot_layers(CFRAME_SLOT_DEPTH, m);
    if ((mask & CFRAME_BITS_STENCIL) == CFRAME_BITS_STENCIL && t->slots[CFRAME_SLOT_STENCIL].layer_count)
        cframe_manager_finish_slot_layers(CFRAME_SLOT_STENCIL, m);
    const uint32_t b = mask & t->attached;
    m->invalidated |= b;
    m->pending_changed &= ~b;
    cframe_attachments_clear_written(t, b);
    t->defined &= ~(m->pending_changed | m->invalidated);
    return drop_unneeded_frame(m, m->pending_changed | m->invalidated | m->cleared);
}
