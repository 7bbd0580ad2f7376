/* Render-pass emission: one fragment job per framebuffer layer with the
 * layer's framebuffer descriptor, linked backwards into one chain (the last
 * layer's job is the head), made to wait for what the pass writes and for
 * the previous pass, and submitted on frame slot 1 after the frame's pending
 * tiler work. Each layer's completion record keeps the written instances and
 * the persistent descriptor alive until the batch's done event, when the
 * back-end thread gives them up under the layer heap holder's mutex. */
#include "cframe/src/zuno_cframe_priv.h"

namespace {

/* Fragment job fields past the header. */
enum : uint32_t {
    JOB_TILE_MIN_X = 32,
    JOB_TILE_MIN_Y = 34,
    JOB_TILE_MAX_X = 36,
    JOB_TILE_MAX_Y = 38, /* bits 0..14; bit 15 is the tile map's */
    JOB_DESCRIPTOR = 40,
    JOB_SIZE = 64,
    P_TILER = 56, /* tiler context of a framebuffer descriptor's parameters */
};

inline cframe_job_header *hdr(uint8_t *job)
{
    return reinterpret_cast<cframe_job_header *>(job);
}

inline uint64_t address_of(const uint8_t *job)
{
    return (uint64_t)(uintptr_t)job;
}

inline uint32_t max_u(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}

inline uint32_t min_u(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

/* A zeroed fragment job over the tiles of a render area; null without
 * memory. */
uint8_t *fragment_job_new(cframe_frame_memory *memory, const uint32_t area[4])
{
    cmem_hmem_handle h;
    if (cframep_alloc_fails() || cmem_transient2_alloc(&memory->gpu_alloc_1, &h, JOB_SIZE, 6) != 0)
        return nullptr;
    uint8_t *job = cframep_cpu(h.gpu_va);
    memset(job, 0, JOB_SIZE);
    hdr(job)->type = CFRAME_JOB_FRAGMENT;
    cframep_put16(job, JOB_TILE_MIN_X, area[0] >> 4);
    cframep_put16(job, JOB_TILE_MIN_Y, area[1] >> 4);
    cframep_put16(job, JOB_TILE_MAX_X, area[2] >> 4);
    cframep_put16(job, JOB_TILE_MAX_Y, (area[3] >> 4) & 0x7FFFu);
    return job;
}

/* Whether any target of the pass is stored in a compressed framebuffer
 * layout (the chain then asks the kernel for it). */
uint8_t pass_is_compressed(const cframe_render_target_set *set)
{
    if (cframe_target_format_is_compressed(&set->stencil.format) ||
        cframe_target_format_is_compressed(&set->depth.format))
        return 1;
    for (const cframe_render_target &t : set->colour)
        if (cobj_format_layout(t.format.format) == COBJ_LAYOUT_CFB)
            return 1;
    return 0;
}

/* The render area inside the damage box; a box wholly outside leaves an
 * area of one pixel row or column at its edge. */
void clip_to_damage(uint32_t area[4], const cframe_manager *m)
{
    area[0] = max_u(area[0], m->damage_min_x);
    area[1] = max_u(area[1], m->damage_min_y);
    area[2] = max_u(min_u(area[2], m->damage_max_x), area[0]);
    area[3] = max_u(min_u(area[3], m->damage_max_y), area[1]);
}

inline bool bit_set(const cframe_bitset &set, uint32_t bit)
{
    return bit < set.count && (set.words[bit / 32] >> (bit % 32)) & 1u;
}

/* Entry index -> attachment (kind, index): 0 stencil, 1 depth, 2 + n colour n. */
inline uint32_t entry_kind(uint32_t e)
{
    return e < 2 ? e : (uint32_t)CFRAME_KIND_COLOUR;
}
inline uint32_t entry_index(uint32_t e)
{
    return e < 2 ? 0 : e - 2;
}
inline uint32_t entry_bits(uint32_t e)
{
    return e == 0 ? (uint32_t)CFRAME_BITS_STENCIL : e == 1 ? (uint32_t)CFRAME_BITS_DEPTH : cframe_colour_bits(e - 2);
}

/* Gives the written instances of a layer to its completion record. */
void attach_written(cframe_layer_completion *record, cframe_layer_entry *entries,
                    const cframe_render_target_set *set)
{
    const uint32_t colours = set->colour_count ? min_u(set->colour_count, CFRAME_COLOUR_TARGETS) : 1;
    for (uint32_t n = 0; n < colours; ++n)
        if (set->colour[n].instance && (set->written & cframe_colour_bits(n)))
            cframe_layer_completion_attach(record, &entries[2 + n], set->colour[n].instance, 2 + n);
    if (set->depth.instance && (set->written & CFRAME_BITS_DEPTH))
        cframe_layer_completion_attach(record, &entries[1], set->depth.instance, 1);
    if (set->stencil.instance && (set->written & CFRAME_BITS_STENCIL))
        cframe_layer_completion_attach(record, &entries[0], set->stencil.instance, 0);
}

/* The external memory the pass writes, declared with its chain. */
int declare_written(cframe_manager *m)
{
    static const uint32_t order[CFRAME_ATTACHMENT_SLOTS] = { 0, 1, 2, 3, CFRAME_SLOT_DEPTH, CFRAME_SLOT_STENCIL };
    for (uint32_t s : order) {
        const cframe_attachment_slot &slot = m->attachments.slots[s];
        for (uint32_t l = 0; l < slot.layer_count; ++l) {
            if (!slot.layers[l].write_instance)
                continue;
            const int status = cframep_resource_list_add_instance(m, slot.layers[l].write_instance, 1, 1);
            if (status != CFRAME_OK)
                return status;
        }
    }
    return CFRAME_OK;
}

} // namespace

/* ---- Completion records ---- */

void cframe_layer_completion_init(cframe_layer_completion *record, cframe_layer_heap *holder,
                                  cframe_fragment_link *link)
{
    memset(record, 0, sizeof(*record));
    pthread_mutex_lock(&holder->mutex);
    if (cframe_layer_completion *previous = link->owner)
        previous->link = nullptr; /* it keeps the memory it took over */
    link->owner = record;
    record->descriptor_memory = link->memory;
    record->descriptor = link->descriptor;
    record->link = link;
    pthread_mutex_unlock(&holder->mutex);
    record->holder = holder;
    cutils_refcount_retain(&holder->ref);
}

void cframe_layer_completion_attach(cframe_layer_completion *record, cframe_layer_entry *entry,
                                    cobj_surface_instance *instance, uint32_t index)
{
    cobj_surface_instance_retain(instance);
    cobj_surface_instance_retain(instance);
    pthread_mutex_lock(&record->holder->mutex);
    if (cframe_layer_completion *owner = entry->owner)
        for (auto &pair : owner->pairs)
            if (pair.entry == entry)
                pair.entry = nullptr;
    cobj_surface_instance *old = entry->instance;
    entry->instance = instance;
    entry->owner = record;
    record->pairs[index].instance = instance;
    record->pairs[index].entry = entry;
    pthread_mutex_unlock(&record->holder->mutex);
    cobj_surface_instance_release(old);
}

void cframe_layer_completion_release(cframe_layer_completion *record)
{
    pthread_mutex_lock(&record->holder->mutex);
    for (auto &pair : record->pairs) {
        if (pair.entry && pair.entry->owner == record)
            pair.entry->owner = nullptr;
        pair.entry = nullptr;
    }
    pthread_mutex_unlock(&record->holder->mutex);
    for (auto &pair : record->pairs) {
        cobj_surface_instance_release(pair.instance);
        pair.instance = nullptr;
    }
}

/* Whatever the batch's status: a failed pass still gives everything back. */
void cframep_layer_completed(void *event, int32_t status, void *data)
{
    ZUNO_UNUSED(event);
    ZUNO_UNUSED(status);
    cframe_layer_completion *record = static_cast<cframe_layer_completion *>(data);
    cobj_surface_instance *taken[CFRAME_LAYER_ENTRIES] = {};
    pthread_mutex_lock(&record->holder->mutex);
    for (uint32_t i = 0; i < CFRAME_LAYER_ENTRIES; ++i) {
        cframe_layer_entry *entry = record->pairs[i].entry;
        if (!entry)
            continue;
        taken[i] = entry->instance;
        entry->instance = nullptr;
        entry->owner = nullptr;
        record->pairs[i].entry = nullptr;
    }
    if (cframe_fragment_link *link = record->link) {
        if (link->memory.record == record->descriptor_memory.record) {
            link->memory = {};
            link->descriptor = 0;
        }
        link->owner = nullptr;
        record->link = nullptr;
    }
    pthread_mutex_unlock(&record->holder->mutex);
    for (uint32_t i = 0; i < CFRAME_LAYER_ENTRIES; ++i) {
        cobj_surface_instance_release(taken[i]);
        cobj_surface_instance_release(record->pairs[i].instance);
        record->pairs[i].instance = nullptr;
    }
    if (record->descriptor_memory.record)
        cmem_tagged_free(&record->descriptor_memory);
    cframe_layer_heap_release(&record->holder);
}

/* ---- One layer ---- */

int cframep_emit_layer_fragment(cframe_manager *m, cframe_render_target_set *set, uint32_t pass_kind, uint32_t layer,
                                cframe_fragment_link *link)
{
    ZUNO_UNUSED(pass_kind); /* every pass builds the full descriptor */
    cframe_layer_entry *entries =
        layer < m->layer_entries.count ? m->layer_entries.entries + (size_t)layer * CFRAME_LAYER_ENTRIES : nullptr;
    const bool completion = set->no_completion != 1;
    uint32_t mode = CFRAME_FBD_FULL;
    if (completion)
        mode |= CFRAME_FBD_PERSISTENT;
    if (bit_set(m->layer_state.dirty, layer))
        mode |= CFRAME_FBD_CLEAR_EXTRA_DEPTH;
    if (m->fbd_mode_bit3)
        mode |= CFRAME_FBD_NO_FORMAT_FLAG;
    cmar_event *done = cframe_frame_get_done_event(m->frame);
    if (!done)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    int status = cframe_layer_set_build(&m->layer_set, layer, mode, set, &m->thread_storage, done, link);
    if (!completion)
        return status;

    if (status == CFRAME_OK) {
        cframe_layer_record *record = cframe_layer_set_get_layer(&m->layer_set, layer);
        cframe_fragment_link *layer_link = &record->hooks.link;
        cframe_layer_heap *holder = m->layer_set.heap;
        cframe_layer_completion *c = static_cast<cframe_layer_completion *>(
            cframep_alloc_fails() ? nullptr
                                  : cmem_transient_alloc(&m->frame->memory.host_alloc, sizeof(cframe_layer_completion)));
        if (!c) {
            status = CFRAME_ERROR_OUT_OF_MEMORY; /* the descriptor stays unowned with its layer */
        } else {
            cframe_layer_completion_init(c, holder, layer_link);
            if (entries)
                attach_written(c, entries, set);
            status = cmar_event_add_callback(done, cframep_layer_completed, c, CMAR_EVENT_COMPLETE);
            if (status == CFRAME_OK) {
                /* An attachment changed outside the frame and not written by
                 * it must not be overwritten by this pass's stale tiles. */
                if (entries) {
                    pthread_mutex_lock(&holder->mutex);
                    for (uint32_t e = 0; e < CFRAME_LAYER_ENTRIES; ++e)
                        if (entries[e].changed_outside && !(set->written & entry_bits(e)))
                            cframe_layer_set_attachment_changed(record, entry_kind(e), entry_index(e));
                    pthread_mutex_unlock(&holder->mutex);
                }
            } else {
                pthread_mutex_lock(&holder->mutex);
                if (layer_link->memory.record == c->descriptor_memory.record) {
                    layer_link->memory = {};
                    layer_link->descriptor = 0;
                }
                if (layer_link->owner == c)
                    layer_link->owner = nullptr;
                c->link = nullptr;
                pthread_mutex_unlock(&holder->mutex);
                if (c->descriptor_memory.record)
                    cmem_tagged_free(&c->descriptor_memory);
                cframe_layer_completion_release(c);
                cframe_layer_heap_release(&c->holder);
            }
        }
    }
    if (entries)
        for (uint32_t e = 0; e < CFRAME_LAYER_ENTRIES; ++e)
            entries[e].changed_in_frame = 0;
    return status;
}

/* ---- Work that goes ahead of the pass ---- */

int cframep_prepend_stage_jobs(cframe_manager *m, uint8_t **head)
{
    cframe_job_chains *chains = &m->job_chains;
    int status = CFRAME_OK;
    if (cframe_job_chains_side_last_index(chains)) {
        cframe_chain_record *record = cframep_alloc_fails()
                                          ? nullptr
                                          : cframe_job_chains_new_record(chains, cframe_job_chains_side_head(chains));
        if (!record)
            return 1;
        record->requirements = CFRAME_REQ_VERTEX_TILER;
        /* The fragment chain that follows keeps slot 1's event and list. */
        status = cframe_frame_submit(m->frame, 1, record, nullptr, CFRAME_SUBMIT_KEEP_SLOT);
        cframe_job_chains_reset_side(chains);
        if (status != CFRAME_OK)
            return status;
    }
    if (chains->kind7_count) {
        /* Work that belongs to no layer was tiled into the shared 128 x 128
         * context: one fragment job over its 8 x 8 tiles consumes it. */
        cframe_frame_memory *memory = &m->frame->memory;
        const uint32_t area[4] = { 0, 0, 127, 127 };
        uint8_t *job = fragment_job_new(memory, area);
        cframe_fragment_link link = {};
        uint64_t context = 0;
        if (!job || cframe_layer_set_build_simple(&m->layer_set, 1, &link) != CFRAME_OK ||
            cframe_tiler_get_empty_context(&m->layer_state, &memory->gpu_alloc_1, m->frame->epochs[0], &context) !=
                CFRAME_OK) {
            chains->kind7_count = 0;
            return 1;
        }
        cframep_put64(cframep_cpu(link.descriptor & CFRAME_FBD_TAG_ADDRESS_MASK), P_TILER, context);
        hdr(job)->index = 1;
        cframep_put64(job, JOB_DESCRIPTOR, link.descriptor);
        hdr(job)->next = address_of(*head);
        if (*head)
            hdr(*head)->dependency[0] = 1;
        *head = job;
    }
    chains->kind7_count = 0;
    return status;
}

/* ---- The pass ---- */

int cframep_emit_render_pass(cframe_manager *m, cframe_render_target_set *given, int32_t layer, uint32_t submit_flags,
                             uint8_t flag_a, uint8_t flag_b)
{
    if (m->layer_count == 0)
        return CFRAME_OK;
    const bool all = layer < 0;
    if (!all && (!given || (uint32_t)layer >= m->layer_count))
        return CFRAME_ERROR_INVALID;
    if (m->independent_passes)
        submit_flags |= 2u;
    cframe_render_target_set local;
    cframe_render_target_set *set = all ? &local : given;
    const uint32_t first = all ? 0 : (uint32_t)layer;
    const uint32_t end = all ? m->layer_count : (uint32_t)layer + 1;
    if (all)
        cframe_attachments_fill_set(set, &m->attachments, 0);
    const uint8_t compressed = pass_is_compressed(set);
    const bool single_colour = !(set->written & CFRAME_BITS_DEPTH_STENCIL) && set->colour_count == 1;
    const uint32_t prepass = m->job_chains.kind7_count != 0;
    cframe_frame_memory *memory = &m->frame->memory;

    int status = CFRAME_OK;
    uint8_t *head = nullptr;
    for (uint32_t l = first; l < end && status == CFRAME_OK; ++l) {
        if (all && l != first)
            cframe_attachments_fill_set(set, &m->attachments, l);
        set->single_target &= single_colour ? 1 : 0;
        if (set->clip_to_damage)
            clip_to_damage(set->render_area, m);
        uint8_t *job = fragment_job_new(memory, set->render_area);
        if (!job) {
            status = 1;
            break;
        }
        if (cframe_tile_map *map = set->tile_map) {
            status = cframe_tile_map_restrict(set->tiler_width, set->height, map, &memory->gpu_alloc_1,
                                              &memory->host_alloc, (uint32_t)m->damage_count, m->damage_rects);
            if (status != CFRAME_OK)
                break;
            cframe_tile_map_apply(set->tiler_width, set->height, job, map, &memory->gpu_alloc_1);
            cframe_tile_map_sync(map, m->frame->epochs[0]);
        }
        hdr(job)->index = (uint16_t)(4u * l + 1u + prepass);
        cframe_fragment_link link = {};
        status = cframep_emit_layer_fragment(m, set, 0, l, &link);
        if (status != CFRAME_OK)
            break;
        cframep_put64(job, JOB_DESCRIPTOR, link.descriptor);
        hdr(job)->next = address_of(head);
        head = job;
    }
    if (status == CFRAME_OK)
        status = declare_written(m);
    if (status == CFRAME_OK && m->pass_event) {
        /* Passes of one manager run in order unless it asked otherwise; on a
         * failure the event stays for the next pass to wait for. */
        if (!m->independent_passes)
            status = cframe_frame_add_dependency(m->frame, 1, m->pass_event);
        if (status == CFRAME_OK) {
            cmar_event_release(m->pass_event);
            m->pass_event = nullptr;
        }
    }
    if (status == CFRAME_OK)
        status = cframep_prepend_stage_jobs(m, &head);
    if (status == CFRAME_OK)
        status = cframep_collect_slot_dependencies(m, 1);
    cframe_chain_record *record = nullptr;
    if (status == CFRAME_OK)
        status = cframep_alloc_fails() ? CFRAME_ERROR_OUT_OF_MEMORY
                                       : cframe_chain_record_new(memory, head, flag_a, compressed, flag_b, &record);
    if (status == CFRAME_OK)
        status = cframep_submit_fragment_chain(m, record, &m->pass_event, submit_flags);
    if (!(submit_flags & 1u))
        m->clear_values_dirty = 0;
    m->pass_count++;
    if (status != CFRAME_OK)
        return 1;
    /* The shader jobs of the pass use the thread storage until it is done. */
    cmar_event *done = cframe_frame_get_done_event(m->frame);
    if (!done)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    return cframep_thread_storage_hold(&m->thread_storage, done);
}

/* ---- Tiler contexts of the frame's layers ---- */

int cframep_refresh_layers(cframe_manager *m)
{
    cframe_layer_state *tiler = &m->layer_state;
    cframe_job_chains *chains = &m->job_chains;
    bool fresh = false;
    for (uint32_t w = 0; w < 8; ++w)
        fresh = fresh || tiler->dirty.words[w];
    if (fresh)
        cframep_update_tiler_hint(m);
    cframe_job_chains_flush_window(chains);
    cframe_job_chains_merge_prepass(chains);
    for (uint32_t l = 0; l < m->layer_count; ++l) {
        if (!bit_set(tiler->dirty, l) || !bit_set(chains->tiler_layers, l))
            continue;
        cframe_heap_range range;
        int status = cframe_frame_get_heap_range(m->frame, &range, l, chains->kind7_count);
        if (status != CFRAME_OK)
            return status;
        const cframe_tiler_layer_info info = { range.start, range.end, m->attachments.tiler_width,
                                               m->attachments.height, m->attachments.sample_mode };
        status = cframe_layer_build_tiler(&m->layer_set, l, tiler, &info, m->frame->epochs[0], &m->frame->memory);
        if (status != CFRAME_OK)
            return status;
    }
    return CFRAME_OK;
}

void cframep_clear_changed_layers(cframe_manager *m)
{
    for (uint32_t w = 0; w < 8; ++w)
        m->layer_state.dirty.words[w] &= ~m->job_chains.tiler_layers.words[w];
}
