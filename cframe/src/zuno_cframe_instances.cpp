/* Attachment instances: each attachment layer keeps the instance its frame
 * starts from (read) and the one it renders into (write). Surfaces are
 * copy-on-write, so the write instance comes from the resource's tracker,
 * which hands out a fresh one while other work still reads the current one.
 * Also the per-layer hand-back of finished instances and write promotion. */
#include "cframe/src/zuno_cframe_priv.h"

#include "gles/dependency_tracker/zuno_cdeps.h"

namespace {

/* The instance this frame writes: the tracker's answer, or the template's
 * current one for an attachment without a tracker. */
int instance_for_frame(cframe_manager *m, cframe_attachment_layer &l, cobj_surface_instance **instance,
                       uint32_t *renewed)
{
    *renewed = 0;
    // Without a tracker no renewal can be reported: renewed stays 0, so the caller does not ask
    // for the accesses to be recorded again.
    if (!l.tracker) {
        *instance = cobj_surface_template_swap_instance(l.tmpl, *instance);
        return CFRAME_OK;
    }
    return cdeps_tracker_get_instance_for_frame(l.tracker, l.tmpl, instance, renewed, m);
}

/* The read instance becomes the template's current one; content that moved
 * since the entry's stamp is defined (it must be loaded). */
void refresh_read(cframe_attachment_table *t, cframe_attachment_layer &l, uint32_t mask)
{
    // The held instance goes into the swap and the result takes its place, so the layer still
    // holds one read instance afterwards.
    l.read_instance = cobj_surface_template_swap_instance(l.tmpl, l.read_instance);
    cobj_surface_stamp now;
    cobj_surface_instance_get_version(l.read_instance, &now);
    // The stamp is only compared here, not updated. A layer whose version moved therefore keeps
    // the old stamp until the write side is stamped or the attachments are restamped.
    if (!cobj_surface_stamp_equal(&now, &l.stamp))
        t->defined |= mask;
}

// Clearing both pointers keeps a second call from dropping the same references again, and makes
// the next refresh of the entry fetch a write instance.
void release_instances(cframe_attachment_layer &l)
{
    cobj_surface_instance_release(l.read_instance);
    cobj_surface_instance_release(l.write_instance);
    l.read_instance = l.write_instance = nullptr;
}

} // namespace

// Brings one layer up to date in one of three ways: a missing write instance or a full refresh
// match redoes both sides, a restamp match redoes the read side alone, and otherwise nothing
// changes. A layer that is out of range or has no template counts as success.
int cframe_manager_refresh_entry(uint32_t slot, uint32_t layer, uint32_t refresh, uint32_t restamp,
                                 cframe_manager *m, uint32_t note)
{
    cframe_attachment_table *t = &m->attachments;
    cframe_attachment_slot &s = t->slots[slot];
    if (layer >= s.layer_count || !s.layers[layer].tmpl)
        return CFRAME_OK;
    cframe_attachment_layer &l = s.layers[layer];
    const uint32_t mask = s.mask;
    // Renewal needs every bit of the slot's mask, while the restamp below is content with one.
    // With mask 0xF, refresh 0x3 does not renew but restamp 0x3 does restamp. A zero mask would
    // pass the equality, hence the second test.
    const bool renew = (refresh & mask) == mask && mask != 0;
    if (!l.write_instance || renew) {
        // This must come before the write side changes, because it compares against the old stamp,
        // which the new write instance may overwrite below.
        refresh_read(t, l, mask);
        cobj_surface_instance *old = l.write_instance;
        cobj_surface_instance *instance = nullptr;
        uint32_t renewed = 0;
        int status = CFRAME_OK;
        if (renew) {
            l.write_instance = nullptr; /* the tracker takes the old reference */
            instance = old;
            if (old)
                cobj_surface_instance_retain(old); /* kept to compare below */
            status = instance_for_frame(m, l, &instance, &renewed);
        } else {
            // This branch is reached only when the layer had no write instance, so old is already
            // null and the swap just fetches the template's current one.
            instance = cobj_surface_template_swap_instance(l.tmpl, old);
            old = nullptr;
        }
        if (status != CFRAME_OK) {
            // The retained old reference goes back into the layer, which thus owns one write
            // reference just as before the call.
            cobj_surface_instance_release(instance);
            l.write_instance = old; /* unchanged */
            return status;
        }
        l.write_instance = instance;
        // An unchanged instance keeps its earlier stamp, so a later read refresh can still notice
        // that its content has moved since.
        if (instance != old && instance)
            cobj_surface_instance_get_version(instance, &l.stamp);
        cobj_surface_instance_release(old);
        if (renewed) {
            /* The renewal forgot what the tracker listed: the frame's
             * accesses are recorded again on the fresh instance. */
            l.pending_write = l.pending_read = 1;
        }
        // Separate depth and stencil entries are refreshed with note 0: their renewal asks for the
        // accesses again but leaves the manager's state and the renewed bits alone.
        if (renewed && note) {
            m->state = CFRAME_STATE_RECORDED;
            t->renewed |= mask;
        }
    } else if (restamp & mask) {
        refresh_read(t, l, mask);
    }
    return CFRAME_OK;
}

int cframe_manager_refresh_attachments(cframe_manager *m, uint32_t refresh, uint32_t restamp)
{
    cframe_attachment_table *t = &m->attachments;
    for (uint32_t n = CFRAME_COLOUR_TARGETS; n-- > 0;)
        for (uint32_t l = 0; l < t->slots[n].layer_count; ++l) {
            const int status = cframe_manager_refresh_entry(n, l, refresh, restamp, m, 1);
            if (status != CFRAME_OK)
                return status;
        }
    cframe_attachment_slot &depth = t->slots[CFRAME_SLOT_DEPTH];
    cframe_attachment_slot &stencil = t->slots[CFRAME_SLOT_STENCIL];
    // The larger count is used for both slots, since refreshing an entry past its own layer count
    // does nothing.
    const uint32_t layers = depth.layer_count > stencil.layer_count ? depth.layer_count : stencil.layer_count;
    for (uint32_t l = 0; l < layers; ++l) {
        int status;
        if (cframe_attachments_shares_depth_stencil(t, l)) {
            /* The depth entry stands for both halves of the one surface. */
            uint32_t r = refresh, s = restamp;
            // The depth entry tests only its own mask, so a request naming just the stencil half
            // has to be widened or the shared surface would be passed over.
            if (r & CFRAME_BITS_STENCIL)
                r |= CFRAME_BITS_DEPTH;
            if (s & CFRAME_BITS_STENCIL)
                s |= CFRAME_BITS_DEPTH;
            const uint32_t defined = t->defined;
            status = cframe_manager_refresh_entry(CFRAME_SLOT_DEPTH, l, r, s, m, 1);
            if (t->defined != defined)
                t->defined |= stencil.mask;
            release_instances(stencil.layers[l]);
        } else {
            status = cframe_manager_refresh_entry(CFRAME_SLOT_DEPTH, l, refresh, restamp, m, 0);
            if (status == CFRAME_OK)
                status = cframe_manager_refresh_entry(CFRAME_SLOT_STENCIL, l, refresh, restamp, m, 0);
        }
        if (status != CFRAME_OK)
            return status;
    }
    return CFRAME_OK;
}

// Updates stamps without touching the layers' instances: each instance is obtained only to read
// its version and is released again. A failure returns at once, leaving the slots handled so far
// restamped.
int cframe_manager_restamp_attachments(cframe_manager *m, uint32_t mask)
{
    cframe_attachment_table *t = &m->attachments;
    for (uint32_t slot = 0; slot < CFRAME_ATTACHMENT_SLOTS; ++slot) {
        bool wanted;
        if (slot < CFRAME_COLOUR_TARGETS) {
            const uint32_t bits = cframe_colour_bits(slot);
            // A colour slot needs all of its bits in the mask and none of them invalidated; for
            // depth and stencil one matching bit is enough.
            wanted = slot < t->colour_count && (mask & bits) == bits && !(m->invalidated & bits);
        } else if (slot == CFRAME_SLOT_DEPTH) {
            wanted = (mask & CFRAME_BITS_DEPTH) != 0;
        } else if (slot == CFRAME_SLOT_STENCIL) {
            wanted = (mask & CFRAME_BITS_STENCIL) != 0;
        } else {
            wanted = false;
        }
        if (!wanted)
            continue;
        cframe_attachment_slot &s = t->slots[slot];
        for (uint32_t layer = 0; layer < s.layer_count; ++layer) {
            cframe_attachment_layer &l = s.layers[layer];
            if (!l.tmpl)
                continue;
            const cframe_attachment_slot &depth = t->slots[CFRAME_SLOT_DEPTH];
            // A stencil layer on the depth layer's template is the same surface, so it copies that
            // stamp instead of asking the tracker a second time.
            if (slot == CFRAME_SLOT_STENCIL && layer < depth.layer_count && depth.layers[layer].tmpl == l.tmpl) {
                l.stamp = depth.layers[layer].stamp;
                continue;
            }
            cobj_surface_instance *instance = nullptr;
            uint32_t renewed = 0;
            const int status = instance_for_frame(m, l, &instance, &renewed);
            if (status != CFRAME_OK)
                return status;
            cobj_surface_stamp now;
            cobj_surface_instance_get_version(instance, &now);
            // The move has to be noted before the stamp is overwritten, as the difference is lost
            // afterwards.
            if (!cobj_surface_stamp_equal(&now, &l.stamp))
                l.version_moved = 1;
            l.stamp = now;
            cobj_surface_instance_release(instance);
        }
    }
    return CFRAME_OK;
}

void cframe_manager_finish_slot_layers(uint32_t slot, cframe_manager *m)
{
    const cframe_attachment_slot &s = m->attachments.slots[slot];
    if (m->frame && m->frame->wait_event)
        return;
    const uint32_t e = cframep_slot_entry(slot);
    const uint32_t kind = slot < CFRAME_COLOUR_TARGETS ? CFRAME_KIND_COLOUR : slot == CFRAME_SLOT_DEPTH ? 1 : 0;
    const uint32_t index = slot < CFRAME_COLOUR_TARGETS ? slot : 0;
    // The entries form one flat array with CFRAME_LAYER_ENTRIES for each layer, so layer 2 starts
    // at twice that number. Layers changed in this frame stay open, and a frame with a wait event
    // closes none.
    for (uint32_t layer = 0; layer < s.layer_count && layer < m->layer_entries.count; ++layer)
        if (!m->layer_entries.entries[(size_t)layer * CFRAME_LAYER_ENTRIES + e].changed_in_frame)
            cframe_manager_close_layer_access(m, kind, index, layer);
}

void cframe_entry_promote_write(cframe_attachment_layer *l)
{
    if (!l->write_instance)
        return;
    if (cobj_surface_instance *current = cobj_surface_template_get_instance(l->tmpl))
        cobj_surface_instance_get_version(current, &l->stamp);
    // Read and write may be the same instance. The layer's separate write reference then keeps it
    // alive between this release and the retain that follows.
    cobj_surface_instance_release(l->read_instance);
    cobj_surface_instance_retain(l->write_instance);
    l->read_instance = l->write_instance;
}

void cframe_manager_extend_area_for_preserve(cframe_manager *m, uint32_t slot, uint32_t layer)
{
    const cframe_attachment_slot &s = m->attachments.slots[slot];
    // With one instance on both sides the old content is already where the frame writes, so the
    // render area need not grow.
    if (layer >= s.layer_count || s.layers[layer].read_instance == s.layers[layer].write_instance)
        return;
    cframe_manager_add_full_render_area(m);
}
