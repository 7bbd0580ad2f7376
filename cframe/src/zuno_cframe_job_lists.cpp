/* Job lists in the frame: what a draw's job list brings into the frame
 * manager (its references kept alive, the thread storage it needs, its
 * jobs handed to the job chains, its flags applied), the attachment
 * accesses of a render pass recorded on the trackers, and the internal
 * draws the frame records for itself (preloads, resolves). */
#include "cframe/src/zuno_cframe_priv.h"

namespace {

inline uint32_t max_u(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}

/* Attachment flags of a tracker binding: 1 depth, 2 stencil, 4 colour. */
uint32_t binding_flags(uint32_t mask)
{
    uint32_t flags = 0;
    if (mask & CFRAME_BITS_DEPTH)
        flags |= 1;
    if (mask & CFRAME_BITS_STENCIL)
        flags |= 2;
    if (mask & 0xFFFFu)
        flags |= 4;
    return flags;
}

/* The slots a pass's attachment accesses visit, in order (colour targets,
 * stencil, depth); depth and stencil in one surface are one attachment
 * here (`shared`): a bit of either counts for both. */
uint32_t access_order(const cframe_attachment_table *t, uint32_t order[CFRAME_ATTACHMENT_SLOTS], bool *shared)
{
    *shared = cframe_attachments_shares_depth_stencil(t, 0);
    uint32_t count = 0;
    for (uint32_t n = 0; n < t->colour_count && n < CFRAME_COLOUR_TARGETS; ++n)
        order[count++] = n;
    if (!*shared)
        order[count++] = CFRAME_SLOT_STENCIL;
    order[count++] = CFRAME_SLOT_DEPTH;
    return count;
}

/* The tracker binding of a written slot: its colour index and flags. */
uint8_t binding_index(const cframe_attachment_slot &slot)
{
    return (uint8_t)(slot.kind == CFRAME_KIND_COLOUR ? slot.index : 0);
}

uint32_t binding_kind(const cframe_attachment_slot &slot, uint32_t written)
{
    return slot.kind == CFRAME_KIND_COLOUR ? 4u : binding_flags(written);
}

/* The resolve builds its job list in a scratch buffer. */
static_assert(sizeof(cstate_job_list) + 7 <= 519, "a job list fits the smallest scratch buffer");

} // namespace

/* ---- A draw's job list ---- */

void cframep_job_list_init(cstate_job_list *list)
{
    memset(list, 0, sizeof(*list));
    list->bounds[2] = list->bounds[3] = 0xFFFFu;
    list->layer = -2;
    list->last_job = CFRAMEP_AFTER_LAST_TILER;
}

int cframep_job_list_reserve(cstate_job_list *list, uint32_t extra, cmem_transient *host)
{
    if (extra <= list->job_capacity - list->job_count)
        return CFRAME_OK;
    const uint64_t capacity = (uint64_t)list->job_count + extra;
    if (capacity > 0xFFFFu) /* beyond what job indices can number */
        return CFRAME_ERROR_INVALID;
    /* Frame host memory: the entries go with the batch. */
    cstate_job_entry *entries =
        static_cast<cstate_job_entry *>(cmem_transient_alloc(host, (size_t)capacity * sizeof(cstate_job_entry)));
    if (!entries)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    if (list->job_count)
        memcpy(entries, list->jobs, (size_t)list->job_count * sizeof(cstate_job_entry));
    list->jobs = entries;
    list->job_capacity = (uint32_t)capacity;
    return CFRAME_OK;
}

int cframep_apply_job_list(cframe_manager *m, cstate_job_list *list)
{
    m->frame->force_large_heap |= list->large_heap;
    const uint32_t flags = list->caller_words[0];
    m->cleared &= ~flags;
    m->invalidated &= ~flags;
    if (flags & CFRAME_OP_WORK_10)
        m->flag_10000000 = 1;
    if (flags & CFRAME_OP_WORK_20)
        m->flag_20000000 = 1;
    if (flags & CFRAME_OP_WORK_8)
        m->flag_8000000 = 1;
    if (flags & CFRAME_OP_GEOMETRY) {
        m->drawn = 1;
        if (list->tile_size)
            m->raw_tile_ending = 0;
        cframe_attachment_table *t = &m->attachments;
        uint32_t size = max_u(t->raw_tile_size, list->tile_size);
        if (t->slots[1].layer_count)
            size = max_u(size, cframe_target_format_bytes_per_sample(&t->slots[1].format));
        if (size != t->raw_tile_size) {
            t->raw_tile_size = size;
            cframe_attachments_update_dimensions(t);
        }
        /* The frame's passes are described with the raw target from now on. */
        m->raw_tile_drawn |= size != 0;
    }
    cframe_job_chains_append_list(&m->job_chains, list);
    return CFRAME_OK;
}

/* ---- Jobs built outside the frame manager ---- */

int cframe_manager_add_job(cframe_manager *m, cstate_job_list *list)
{
    cframe_op_summary summary;
    cframe_op_summary_init(&summary);
    summary.x0 = list->bounds[0];
    summary.y0 = list->bounds[1];
    summary.x1 = list->bounds[2];
    summary.y1 = list->bounds[3];
    summary.flags = list->caller_words[0];
    summary.read_mask = list->caller_words[1];
    summary.cost = list->caller_words[2];
    /* The frame starts (with its own first jobs) before these join it; the
     * operation is charged once they are in, so a flush it triggers takes
     * them along. A started frame the start would add nothing to goes on
     * (its empty list's flags are the ones this list applies). */
    int status = cframep_frame_continues(m, &summary) ? CFRAME_OK : cframep_frame_start(m, &summary, 1);
    if (status == CFRAME_OK)
        status = cframep_attach_job_list_resources(m, list);
    if (status == CFRAME_OK)
        status = cframep_apply_job_list(m, list);
    if (status != CFRAME_OK)
        return status;
    m->state = CFRAME_STATE_RECORDED;
    return cframep_end_started_operation(m, &summary);
}

int cframep_attach_job_list_resources(cframe_manager *m, cstate_job_list *list)
{
    int status = cframe_manager_keep_list(m, reinterpret_cast<cutils_refcount *const *>(list->resources),
                                          list->resource_count);
    if (status != CFRAME_OK)
        return status;
    if (list->maxima[0] || list->maxima[1] || list->maxima[2]) {
        /* A replaced block stays alive until the batch is done with it. */
        cmar_event *done = cframe_frame_get_done_event(m->frame);
        if (!done)
            return CFRAME_ERROR_OUT_OF_MEMORY;
        uint8_t grew = 0;
        status = cframe_thread_storage_require(&m->thread_storage, list->maxima[0], list->maxima[1],
                                               list->maxima[2], done, &grew);
        if (status == CFRAME_OK && grew)
            status = cframe_thread_storage_fill(&m->thread_storage, &m->layer_set);
        if (status != CFRAME_OK)
            return status;
    }
    if (list->job_count == 0)
        return status;
    /* One descriptor for every job of the list. */
    uint64_t storage;
    status = cframe_thread_storage_get_descriptor(&m->thread_storage, &storage);
    return status == CFRAME_OK ? cframep_jobs_patch_storage_at(list->jobs, list->job_count, m, storage) : status;
}

/* ---- The pass's attachment accesses ---- */

int cframep_record_attachment_access(cframe_manager *m, uint32_t keep, uint32_t read_mask, uint32_t write_mask,
                                     uint32_t use_resources)
{
    cmar_event *fragment = cframe_frame_get_event(m->frame, 1);
    if (!fragment)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    cframe_attachment_table *t = &m->attachments;
    bool shared;
    uint32_t order[CFRAME_ATTACHMENT_SLOTS];
    const uint32_t count = access_order(t, order, &shared);
    for (uint32_t i = 0; i < count; ++i) {
        cframe_attachment_slot &slot = t->slots[order[i]];
        const bool depth_stencil = shared && order[i] == CFRAME_SLOT_DEPTH;
        const uint32_t mask = depth_stencil ? (uint32_t)CFRAME_BITS_DEPTH_STENCIL : slot.mask;
        const bool writes = (mask & write_mask) != 0;
        const bool reads = (mask & read_mask) != 0;
        const uint32_t layers = slot.layer_count < m->layer_count ? slot.layer_count : m->layer_count;
        for (uint32_t l = 0; l < layers; ++l) {
            cframe_attachment_layer &entry = slot.layers[l];
            int status = CFRAME_OK;
            if (writes && entry.pending_write) {
                if (entry.tracker)
                    status = cframe_manager_track_fragment_access(m, entry.tracker, fragment, 1);
                if (status == CFRAME_OK && use_resources && entry.write_instance)
                    status = cframe_manager_use_resource(m, 1, 1, entry.write_instance, entry.tracker, 1);
                entry.pending_write = entry.pending_read = 0;
            } else if (!writes && reads && entry.pending_read) {
                if (entry.tracker)
                    status = cframe_manager_track_fragment_access(m, entry.tracker, fragment, 0);
                if (status == CFRAME_OK && use_resources && entry.write_instance)
                    status = cframe_manager_use_resource(m, 1, 0, entry.write_instance, entry.tracker, 1);
                entry.pending_read = 0;
            }
            if (status != CFRAME_OK)
                return status;
            if (writes && entry.tracker)
                cdeps_tracker_set_attachment_binding(entry.tracker, fragment, m, binding_index(slot),
                                                     binding_kind(slot, mask & write_mask));
            if (l == 0)
                slot.keep = writes && keep ? 1 : 0;
        }
    }
    return CFRAME_OK;
}

bool cframep_attachment_access_recorded(cframe_manager *m, uint32_t read_mask, uint32_t write_mask)
{
    /* The slots the pass's accesses visit, walked straight (a check
     * changes nothing, so no order list is built): a slot without layers
     * in the frame costs one comparison. */
    const cframe_attachment_table *t = &m->attachments;
    const cmar_event *fragment = nullptr;
    auto recorded = [&](const cframe_attachment_slot &slot, uint32_t mask) {
        const uint32_t layers = slot.layer_count < m->layer_count ? slot.layer_count : m->layer_count;
        if (layers == 0)
            return true;
        if (slot.keep)
            return false;
        const bool writes = (mask & write_mask) != 0;
        const bool reads = !writes && (mask & read_mask) != 0;
        for (uint32_t l = 0; l < layers; ++l) {
            const cframe_attachment_layer &entry = slot.layers[l];
            if (writes ? entry.pending_write : reads && entry.pending_read)
                return false;
            if (!writes || !entry.tracker)
                continue;
            if (!fragment && !(fragment = cframe_frame_get_event(m->frame, 1)))
                return false;
            if (!cdeps_tracker_attachment_binding_holds(entry.tracker, fragment, m, binding_index(slot),
                                                        binding_kind(slot, mask & write_mask)))
                return false;
        }
        return true;
    };
    const uint32_t colours = t->colour_count < CFRAME_COLOUR_TARGETS ? t->colour_count : CFRAME_COLOUR_TARGETS;
    for (uint32_t n = 0; n < colours; ++n)
        if (!recorded(t->slots[n], t->slots[n].mask))
            return false;
    const cframe_attachment_slot &depth = t->slots[CFRAME_SLOT_DEPTH];
    const cframe_attachment_slot &stencil = t->slots[CFRAME_SLOT_STENCIL];
    if (depth.layer_count == 0 && stencil.layer_count == 0)
        return true;
    /* Depth and stencil in one surface are one attachment of both bits. */
    if (cframe_attachments_shares_depth_stencil(t, 0))
        return recorded(depth, CFRAME_BITS_DEPTH_STENCIL);
    return recorded(stencil, stencil.mask) && recorded(depth, depth.mask);
}

/* ---- Internal draws ---- */

uint32_t cframep_internal_kind_class(uint32_t kind)
{
    return kind >= 4 && kind <= 9 ? 2 : kind;
}

int cframep_internal_draw(cframe_manager *m, const cframe_render_target_set *set, cobj_surface_view *source,
                          uint32_t slot, uint32_t layer, uint32_t kind, cdeps_tracker *tracker,
                          const cframe_draw_rect *rect, const void *data, cstate_job_list *list, uint32_t linear,
                          uint32_t flags)
{
    cobj_surface_instance *read[2] = {};
    int status = cframe_preload_draw(&m->draw_context, set, &m->attachments, source, slot, layer, kind, rect, data,
                                     list, &m->frame->memory, linear, flags, read);
    for (cobj_surface_instance *object : read) {
        if (!object)
            continue;
        if (status == CFRAME_OK)
            status = cframe_manager_use_resource(m, 1, 0, object, nullptr, 0);
        cobj_surface_instance_release(object);
    }
    if (status == CFRAME_OK && source && source->instance)
        status = cframe_manager_use_resource(m, 1, 0, source->instance, tracker, 1);
    return status;
}

int cframep_internal_draw_instance(cframe_manager *m, const cframe_render_target_set *set,
                                   cobj_surface_instance *source, uint32_t slot, uint32_t layer, uint32_t kind,
                                   cdeps_tracker *tracker, uint32_t linear, cstate_job_list *list)
{
    const cframe_draw_rect rect = { 0.0f, 0.0f, (float)set->width, (float)set->height, 0.0f, 1.0f };
    cobj_surface_view view;
    cobj_surface_view_init(&view, source);
    const int status =
        cframep_internal_draw(m, set, &view, slot, layer, kind, tracker, &rect, nullptr, list, linear, 0);
    cobj_surface_view_term(&view);
    return status;
}

int cframep_preload_attachment_layer(cframe_manager *m, const cframe_render_target_set *set, uint32_t kind,
                                     uint32_t attachment_slot, uint32_t slot, uint32_t layer, cstate_job_list *list)
{
    if (attachment_slot >= CFRAME_ATTACHMENT_SLOTS || layer >= m->attachments.slots[attachment_slot].layer_count)
        return CFRAME_ERROR_INVALID;
    cframe_attachment_layer &entry = m->attachments.slots[attachment_slot].layers[layer];
    const bool fetch = m->drawn || (m->attachments.storage_mode == 1 &&
                                    !(cframe_attachments_query_state(&m->attachments) & 1u));
    if (fetch) {
        /* The content must be read as the other users left it. */
        if (entry.tracker) {
            int status = cdeps_tracker_prepare_cpu_access(entry.tracker, m);
            if (status == CFRAME_OK)
                status = cdeps_tracker_wait_writers(entry.tracker, m);
            if (status != CFRAME_OK)
                return status;
        }
        cobj_surface_instance *current = cobj_surface_template_get_instance(entry.tmpl);
        if (!current)
            return 1;
        cobj_surface_instance_release(entry.read_instance);
        entry.read_instance = current;
    }
    m->internal_draws++;
    return cframep_internal_draw_instance(m, set, entry.read_instance, slot, layer, kind, entry.tracker, 0, list);
}

int cframep_internal_layer_draw(cframe_manager *m, uint32_t slot, uint32_t layer, uint32_t kind)
{
    cframe_render_target_set set;
    cframe_attachments_fill_set(&set, &m->attachments, layer);
    cstate_job_list list;
    cframep_job_list_init(&list);
    cobj_surface_view view = {};
    cobj_surface_view *source = nullptr;
    cdeps_tracker *tracker = nullptr;
    if (kind == 8 && slot < CFRAME_COLOUR_TARGETS && layer < m->attachments.slots[slot].layer_count) {
        const cframe_attachment_layer &entry = m->attachments.slots[slot].layers[layer];
        cobj_surface_view_init(&view, entry.read_instance);
        source = &view;
        tracker = entry.tracker;
    }
    const cframe_draw_rect rect = { 0.0f, 0.0f, (float)set.width, (float)set.height, 0.0f, 1.0f };
    int status = cframep_internal_draw(m, &set, source, slot, layer, kind, tracker, &rect, nullptr, &list, 0, 0);
    if (source)
        cobj_surface_view_term(&view);
    if (status == CFRAME_OK)
        status = cframep_attach_job_list_resources(m, &list);
    list.layer = (int32_t)layer;
    if (status == CFRAME_OK && list.job_count)
        cframe_job_chains_append_entry(&m->job_chains, &list, 0);
    return status;
}

namespace {

/* Mode 2: the damage rectangles already drawn into `list` make the frame
 * load the attachment wherever they reach, so that the pixels of a damaged
 * tile that the client does not redraw keep the buffer's content; the
 * operation covers the damage box. */
int build_damage_operation(cframe_manager *m, cstate_job_list *list, uint32_t layer, uint32_t mask,
                           uint32_t load_mask)
{
    const uint32_t fw = m->attachments.width, fh = m->attachments.height;
    const uint32_t x1 = m->damage_max_x < fw ? m->damage_max_x + 1 : fw;
    const uint32_t y1 = m->damage_max_y < fh ? m->damage_max_y + 1 : fh;
    if (!list->job_count || m->damage_min_x >= x1 || m->damage_min_y >= y1)
        return CFRAME_OK;
    list->caller_words[0] = mask;
    list->caller_words[1] = load_mask;
    list->bounds[0] = m->damage_min_x;
    list->bounds[1] = m->damage_min_y;
    list->bounds[2] = x1;
    list->bounds[3] = y1;
    list->layer = (int32_t)layer;
    return cframe_manager_add_job(m, list);
}

} // namespace

/* An instance's content drawn into attachment layer `layer` as one more
 * operation of the frame (mode 4: a write made outside the frame's draws):
 * over the whole framebuffer when the load mask is 0 (the instance covers
 * it), else over the instance's own size after the frame start has loaded
 * the rest. The operation goes in through its own job list (mode 2 through
 * the caller's); the summary keeps nothing more to record. Other modes are
 * refused (3). */
int cframep_build_operation(cframe_manager *m, cframe_op_summary *summary, const cframe_render_target_set *set,
                            uint32_t mode, cobj_surface_instance *instance, uint32_t index, uint32_t layer,
                            uint32_t kind, cdeps_tracker *tracker, uint32_t mask, uint32_t load_mask,
                            cstate_job_list *damage)
{
    if (mode == 2 && damage) {
        const int status = build_damage_operation(m, damage, layer, mask, load_mask);
        summary->flags = summary->read_mask = 0;
        return status;
    }
    if (mode != 4 || !instance)
        return CFRAME_ERROR_INVALID;
    /* A larger instance is cut at the framebuffer's edges. */
    const bool whole = load_mask == 0;
    const uint32_t fw = m->attachments.width, fh = m->attachments.height;
    const uint32_t width = whole || instance->width > fw ? fw : instance->width;
    const uint32_t height = whole || instance->height > fh ? fh : instance->height;
    if (width == 0 || height == 0)
        return CFRAME_OK;
    cstate_job_list list;
    cframep_job_list_init(&list);
    list.caller_words[0] = mask;
    list.caller_words[1] = load_mask;
    list.bounds[0] = list.bounds[1] = 0;
    list.bounds[2] = width;
    list.bounds[3] = height;
    const cframe_draw_rect rect = { 0.0f, 0.0f, (float)width, (float)height, 0.0f, 1.0f };
    cobj_surface_view view;
    cobj_surface_view_init(&view, instance);
    int status = cframep_internal_draw(m, set, &view, index, layer, kind, tracker, &rect, nullptr, &list, 0, 0);
    cobj_surface_view_term(&view);
    list.layer = (int32_t)layer;
    if (status == CFRAME_OK)
        status = cframe_manager_add_job(m, &list);
    summary->flags = summary->read_mask = 0;
    return status;
}

/* ---- Depth and stencil of layered packed surfaces ---- */

int cframep_resolve_depth_stencil_layers(cframe_manager *m)
{
    cframe_attachment_table *t = &m->attachments;
    cframe_attachment_slot &depth = t->slots[CFRAME_SLOT_DEPTH];
    cframe_attachment_slot &stencil = t->slots[CFRAME_SLOT_STENCIL];
    if ((depth.layer_count != 0) == (stencil.layer_count != 0))
        return CFRAME_OK;
    /* The half without layers is drawn from the one with them. */
    const bool from_depth = depth.layer_count != 0;
    cframe_attachment_slot &source = from_depth ? depth : stencil;
    cframe_attachment_slot &partner = from_depth ? stencil : depth;
    const uint32_t kind = from_depth ? 0 : 1;
    uint32_t layers = source.layer_count;
    if (layers > cframe_layer_set_layer_count(&m->layer_set))
        layers = cframe_layer_set_layer_count(&m->layer_set);
    cstate_job_list *list =
        reinterpret_cast<cstate_job_list *>(((uintptr_t)m->scratch[CFRAME_SCRATCH_BUFFERS - 1] + 7u) & ~(uintptr_t)7u);
    cframep_job_list_init(list);
    for (uint32_t l = 0; l < layers; ++l) {
        cobj_surface_instance *instance = cobj_surface_template_get_instance(source.layers[l].tmpl);
        if (!instance || !cframep_is_packed_depth_stencil(instance->format)) {
            cobj_surface_instance_release(instance);
            return CFRAME_OK;
        }
        cframe_render_target_set set;
        cframe_attachments_fill_set(&set, t, l);
        const uint8_t keep = partner.keep;
        partner.keep = 1;
        const int status =
            cframep_internal_draw_instance(m, &set, instance, 0, l, kind, source.layers[l].tracker, 0, list);
        cobj_surface_instance_release(instance);
        partner.keep = keep;
        if (status != CFRAME_OK)
            return status;
    }
    static const uint32_t entry_masks[CFRAME_LAYER_ENTRIES] = { CFRAME_BITS_STENCIL, CFRAME_BITS_DEPTH, 0xFu,
                                                               0xF0u,               0xF00u,            0xF000u };
    for (uint32_t e = 0; e < CFRAME_LAYER_ENTRIES; ++e) {
        if (!(list->caller_words[0] & entry_masks[e]))
            continue;
        for (uint32_t l = 0; l < m->layer_entries.count; ++l)
            m->layer_entries.entries[(size_t)l * CFRAME_LAYER_ENTRIES + e].changed_outside = 0;
    }
    int status = cframep_attach_job_list_resources(m, list);
    if (status == CFRAME_OK)
        status = cframep_apply_job_list(m, list);
    return status;
}

void cframe_manager_clear_restamp_bytes(cframe_attachment_table *table)
{
    for (cframe_attachment_slot &slot : table->slots)
        for (uint32_t l = 0; l < slot.layer_count; ++l)
            slot.layers[l].version_moved = 0;
}
