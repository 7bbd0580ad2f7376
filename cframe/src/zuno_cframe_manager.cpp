/* The frame manager object: creation and deletion, the owner link that
 * dependency trackers hold, the per-layer records that follow the layer
 * count, the render area, and the small accessors. */
#include "cframe/src/zuno_cframe_priv.h"

#include <string.h>

#include "gles/dependency_tracker/zuno_cdeps.h"

uint32_t cframep_fail_alloc_at;

namespace {

cmem_heap *common_heap(cctx_context *ctx)
{
    return cmem_cctx_default_heap(ctx);
}

// Asks cframep_alloc_fails first, so a forced failure takes the same null path through the callers
// as a real one. The memory is not cleared here; callers that need zeros write them.
void *heap_alloc(cctx_context *ctx, size_t size)
{
    if (cframep_alloc_fails())
        return nullptr;
    return cmem_heap_alloc(common_heap(ctx), size);
}

/* ---- Owner links and the tracker's frame operations ---- */

void owner_link_destroy(cutils_refcount *ref)
{
    // Runs when the last reference goes, which can be after the manager is deleted if a tracker
    // still holds the link. The link was taken from the small pool in cframe_manager_new, so it
    // goes back through the pool's free.
    cmem_pool_free(CUTILS_CONTAINER_OF(ref, cframe_owner_link, ref));
}

// Filled by position, so the order of these functions must follow the member order of
// cdeps_frame_ops. cframe_manager_new installs the table before it makes an owner link.
const cdeps_frame_ops cframep_tracker_ops = {
    cframe_manager_get_owner_link,
    cframe_manager_peek_owner_link,
    cframe_owner_link_release,
    cframe_owner_link_manager,
    cframep_tracker_flush_prepare,
    cframep_tracker_flush_execute,
    cmem_heap_free,
    cframe_manager_mark_attachment_changed,
    cframe_manager_set_tracker_mark,
};

/* ---- Teardown pieces, each safe on a record that never got that far ---- */

void release_event(cmar_event **event)
{
    // Clearing the caller's pointer makes a second call on the same event do nothing.
    if (*event)
        cmar_event_release(*event);
    *event = nullptr;
}

void free_scratch(void *scratch[CFRAME_SCRATCH_BUFFERS])
{
    // Serves the manager's own buffers and also the half-filled local array of
    // cframep_scratch_reserve, whose later slots are still null.
    for (uint32_t i = 0; i < CFRAME_SCRATCH_BUFFERS; ++i) {
        cmem_heap_free(scratch[i]);
        scratch[i] = nullptr;
    }
}

void release_layers_from(cframe_manager *m, uint32_t first)
{
    // The walk ends at the current layer_count, so callers must run this before they lower the
    // count. The layers array itself stays allocated.
    for (uint32_t i = first; i < m->layer_count; ++i) {
        cframe_ms_set_release(m->layers[i].ms_set);
        m->layers[i].ms_set = nullptr;
        cframe_ms_set_release(m->layers[i].saving);
        m->layers[i].saving = nullptr;
    }
}

void drain_in_flight(cframe_manager *m)
{
    // A record is unlinked before its event and memory go, so the list does not point at a freed
    // record.
    while (m->in_flight.first) {
        cframe_in_flight *record = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(&m->in_flight), cframe_in_flight, link);
        release_event(&record->event);
        cmem_pool_free(record);
    }
    m->in_flight_count = 0;
}

} // namespace

/* ---- Owner link ---- */

cframe_owner_link *cframe_manager_get_owner_link(cframe_manager *manager)
{
    if (!manager || !manager->owner_link)
        return nullptr;
    // The caller gets a reference of its own and must give it back with cframe_owner_link_release.
    cutils_refcount_retain(&manager->owner_link->ref);
    return manager->owner_link;
}

void cframe_owner_link_release(cframe_owner_link *link)
{
    if (link)
        cutils_refcount_release(&link->ref);
}

cframe_manager *cframe_owner_link_manager(cframe_owner_link *link)
{
    // The acquire pairs with the release store in cframe_manager_delete, after which this returns
    // null. Holding a link keeps the link alive, not the manager behind it.
    return link ? __atomic_load_n(&link->manager, __ATOMIC_ACQUIRE) : nullptr;
}

/* ---- Scratch buffers ---- */

uint32_t cframep_scratch_size(uint32_t layers)
{
    // One layer needs 384 + 263 = 647 and two need 1031. Zero layers get 519 instead of the 263
    // the formula would give.
    return layers == 0 ? 519u : 384u * layers + 263u;
}

int cframep_scratch_reserve(cframe_manager *manager, uint32_t layers)
{
    const uint32_t size = cframep_scratch_size(layers);
    // Buffers only grow here: a request for fewer layers keeps the larger ones.
    if (manager->scratch_size >= size)
        return CFRAME_OK;
    // The new buffers are all obtained before an old one is freed, so running out of memory leaves
    // the manager with its previous set and size. Old contents are not carried over.
    void *fresh[CFRAME_SCRATCH_BUFFERS] = {};
    for (uint32_t i = 0; i < CFRAME_SCRATCH_BUFFERS; ++i) {
        fresh[i] = heap_alloc(manager->ctx, size);
        if (!fresh[i]) {
            free_scratch(fresh);
            return CFRAME_ERROR_OUT_OF_MEMORY;
        }
    }
    free_scratch(manager->scratch);
    memcpy(manager->scratch, fresh, sizeof(fresh));
    manager->scratch_size = size;
    return CFRAME_OK;
}

/* ---- Per-layer attachment-state records ---- */

void cframe_layer_entries_init(cframe_layer_entry *entries)
{
    // Zero stands for no owner, no instance and no outside change.
    memset(entries, 0, CFRAME_LAYER_ENTRIES * sizeof(cframe_layer_entry));
}

void cframe_layer_entries_move(cframe_layer_entry *destination, cframe_layer_entry *source)
{
    // The copy takes over the instance references, so the source entries must afterwards be
    // dropped without cframe_layer_entries_term.
    memcpy(destination, source, CFRAME_LAYER_ENTRIES * sizeof(cframe_layer_entry));
    for (uint32_t e = 0; e < CFRAME_LAYER_ENTRIES; ++e) {
        // A completion record points back at its entries by address. Pairs naming source[e] are
        // redirected to destination[e]; otherwise they would be left pointing into the array the
        // caller frees.
        cframe_layer_completion *owner = destination[e].owner;
        if (!owner)
            continue;
        for (auto &pair : owner->pairs)
            if (pair.entry == &source[e])
                pair.entry = &destination[e];
    }
}

void cframe_layer_entries_term(cframe_layer_entry *entries)
{
    for (uint32_t e = 0; e < CFRAME_LAYER_ENTRIES; ++e) {
        // The owner's pair is set to null before the entry is cleared, so a completion that comes
        // later does not reach an entry that may by then serve another layer.
        if (cframe_layer_completion *owner = entries[e].owner)
            for (auto &pair : owner->pairs)
                if (pair.entry == &entries[e])
                    pair.entry = nullptr;
        cobj_surface_instance_release(entries[e].instance);
        entries[e] = {};
    }
}

int cframe_layer_entries_resize(cmem_heap *heap, cframe_layer_heap *holder, cframe_layer_entries *records,
                                uint32_t count)
{
    // Shrinking allocates nothing and cannot fail, which the failure path of
    // cframe_manager_set_layer_count relies on. Growing either succeeds as a whole or leaves the
    // records as they were.
    if (count == records->count)
        return CFRAME_OK;
    if (count < records->count) {
        /* Without a holder no completion record can own an entry, so the
         * records are terminated without the mutex rather than leaked. */
        if (holder)
            pthread_mutex_lock(&holder->mutex);
        // Layer l owns the entries from l * CFRAME_LAYER_ENTRIES on. The array keeps its size, so
        // going down to 0 still leaves memory for cframe_manager_delete to free.
        for (uint32_t l = count; l < records->count; ++l)
            cframe_layer_entries_term(records->entries + l * CFRAME_LAYER_ENTRIES);
        records->count = count;
        if (holder)
            pthread_mutex_unlock(&holder->mutex);
        return CFRAME_OK;
    }
    // Allocated before the mutex is taken, so a failure needs no undo and the lock is not held
    // across the heap call.
    cframe_layer_entry *fresh = static_cast<cframe_layer_entry *>(
        cframep_alloc_fails() ? nullptr
                              : cmem_heap_alloc(heap, (size_t)count * CFRAME_LAYER_ENTRIES * sizeof(cframe_layer_entry)));
    if (!fresh)
        return CFRAME_ERROR_OUT_OF_MEMORY;
    if (holder)
        pthread_mutex_lock(&holder->mutex);
    // Moving the entries and swapping the array pointer are one locked step, so code that takes
    // the mutex sees either the old addresses or the new ones, not a mixture.
    for (uint32_t l = 0; l < records->count; ++l)
        cframe_layer_entries_move(fresh + l * CFRAME_LAYER_ENTRIES, records->entries + l * CFRAME_LAYER_ENTRIES);
    cframe_layer_entry *old = records->entries;
    const uint32_t old_count = records->count;
    records->entries = fresh;
    if (holder)
        pthread_mutex_unlock(&holder->mutex);
    // Freed as plain memory, since the move took over the references. The added layers can be
    // initialised outside the mutex because no completion record names them yet.
    cmem_heap_free(old);
    for (uint32_t l = old_count; l < count; ++l)
        cframe_layer_entries_init(fresh + l * CFRAME_LAYER_ENTRIES);
    records->count = count;
    return CFRAME_OK;
}

void cframe_manager_mark_attachment_changed(cframe_manager *manager, uint32_t kind, uint32_t index)
{
    /* Entries 0 stencil, 1 depth, 2 + n colour n; both halves for kind 3. */
    uint32_t entries = 0;
    // Builds one bit per entry: colour 1 gives 1 << 3 = 8, and depth-stencil gives 3, which is
    // entries 0 and 1. An unknown kind or a colour index out of range leaves 0, and nothing is
    // marked.
    if (kind == CFRAME_KIND_COLOUR && index < CFRAME_COLOUR_TARGETS)
        entries = 1u << (2 + index);
    else if (kind == CFRAME_KIND_STENCIL || kind == CFRAME_KIND_DEPTH)
        entries = 1u << kind;
    else if (kind == CFRAME_KIND_DEPTH_STENCIL)
        entries = 3u;
    for (uint32_t l = 0; l < manager->layer_entries.count; ++l)
        for (uint32_t e = 0; e < CFRAME_LAYER_ENTRIES; ++e)
            if (entries & (1u << e))
                manager->layer_entries.entries[l * CFRAME_LAYER_ENTRIES + e].changed_outside = 1;
}

/* ---- Layer count ---- */

int cframe_manager_set_layer_count(cframe_manager *m, uint32_t n)
{
    // Checked before anything changes, so an oversized request leaves the manager as it was. A
    // failure further down ends with zero layers instead.
    if (n > CFRAME_MAX_LAYERS)
        return CFRAME_ERROR_INVALID;
    cmem_heap *heap = common_heap(m->ctx);
    cframe_bitset_resize(&m->job_chains.tiler_layers, n);
    cframe_bitset_resize(&m->job_chains.kind8_layers, n);
    /* A layer that did not exist has nothing recorded: it starts fresh. */
    cframe_bitset *fresh = &m->layer_state.dirty;
    // The count is still the old one here and must be updated after both loops, of which at most
    // one runs. Growing from 30 to 34 sets bits 30 and 31 of word 0 and bits 0 and 1 of word 1.
    for (uint32_t l = fresh->count; l < n; ++l)
        fresh->words[l / 32] |= 1u << (l % 32);
    // Layers that are cut off lose their bits, so bits past the count stay zero.
    for (uint32_t l = n; l < fresh->count; ++l)
        fresh->words[l / 32] &= ~(1u << (l % 32));
    fresh->count = n;
    int status = cframe_tiler_set_capacity(&m->layer_state, heap, n);
    if (status == CFRAME_OK)
        status = cframep_scratch_reserve(m, n);
    if (status == CFRAME_OK && n < m->layer_count) {
        // The array is kept, and the sets of the dropped layers are released while layer_count
        // still has its old value.
        release_layers_from(m, n);
    } else if (status == CFRAME_OK && n > m->layer_count) {
        cframe_manager_layer *layers =
            static_cast<cframe_manager_layer *>(heap_alloc(m->ctx, n * sizeof(cframe_manager_layer)));
        if (!layers) {
            status = CFRAME_ERROR_OUT_OF_MEMORY;
        } else {
            // New layers start with null sets. The old ones are copied together with their
            // references, so the old array is freed without releasing them.
            memset(layers, 0, n * sizeof(cframe_manager_layer));
            if (m->layer_count)
                memcpy(layers, m->layers, m->layer_count * sizeof(cframe_manager_layer));
            cmem_heap_free(m->layers);
            m->layers = layers;
        }
    }
    if (status == CFRAME_OK) {
        // Set before the other records are resized, so that a failure there still lets
        // release_layers_from reach all the layers.
        m->layer_count = n;
        const uint32_t before = m->layer_set.layer_count;
        status = cframe_layer_entries_resize(heap, m->layer_set.heap, &m->layer_entries, n);
        if (status == CFRAME_OK)
            status = cframe_layer_set_resize(heap, &m->layer_set, n);
        // Thread storage is filled again only when the set gained layers, which is why the old
        // count was read ahead of the resize.
        if (status == CFRAME_OK && m->layer_set.layer_count > before)
            status = cframe_thread_storage_fill(&m->thread_storage, &m->layer_set);
    }
    // Ending with no layers keeps the manager, the entries and the layer set from disagreeing
    // about the count.
    if (status != CFRAME_OK) {
        release_layers_from(m, 0);
        m->layer_count = 0;
        cframe_layer_entries_resize(heap, m->layer_set.heap, &m->layer_entries, 0);
        cframe_layer_set_resize(heap, &m->layer_set, 0);
    }
    return status;
}

uint32_t cframe_manager_get_layer_count(const cframe_manager *manager)
{
    return manager->layer_count;
}

/* ---- Render area ---- */

namespace {

inline uint32_t min_u(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

inline uint32_t max_u(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}

} // namespace

void cframe_manager_add_render_area(cframe_manager *m, const cframe_rect *r)
{
    cframe_attachment_table *t = &m->attachments;
    uint32_t *box = t->render_area;
    // The box holds inclusive last pixels: a width of 100 gives 99.
    const uint32_t wmax = t->width - 1, hmax = t->height - 1;
    // 0xFFFFFFFF in box[0] marks an empty area, as cframe_manager_new leaves it. The first
    // rectangle then replaces the box instead of being joined with it.
    if (box[0] == 0xFFFFFFFFu) {
        box[0] = min_u(r->x0, wmax);
        box[1] = min_u(r->y0, hmax);
        box[2] = min_u(r->x1, wmax);
        box[3] = min_u(r->y1, hmax);
    } else {
        // The lower corner needs no clamp, since the stored one was clamped already and the
        // minimum cannot exceed it. With width 100, a box of 10..20 joined with 5..200 becomes
        // 5..99.
        box[0] = min_u(box[0], r->x0);
        box[1] = min_u(box[1], r->y0);
        box[2] = max_u(box[2], min_u(r->x1, wmax));
        box[3] = max_u(box[3], min_u(r->y1, hmax));
    }
    // Decided by this rectangle and not by the grown box, and ruled out by keep_frame. When it
    // holds, the rectangles listed so far are dropped, as the new one covers them.
    t->tile_map.full_frame = r->x0 == 0 && r->y0 == 0 && r->x1 >= wmax && r->y1 >= hmax && !m->keep_frame;
    if (t->tile_map.full_frame)
        t->tile_map.rect_count = 0;
    cframe_tile_map_add_rect(&t->tile_map, r, &m->frame->memory.host_alloc);
}

void cframe_manager_add_full_render_area(cframe_manager *m)
{
    cframe_attachment_table *t = &m->attachments;
    uint32_t *box = t->render_area;
    // A width of 0 wraps to 0xFFFFFFFF and ends up as 0xFFFF.
    const uint32_t wmax = min_u(0xFFFFu, t->width - 1), hmax = min_u(0xFFFFu, t->height - 1);
    // Must be read before box[0] is overwritten. A new manager's empty box has 0xFFFFFFFF in its
    // upper corner too, and that would win the max_u below.
    const bool was_empty = box[0] == 0xFFFFFFFFu;
    box[0] = box[1] = 0;
    box[2] = was_empty ? wmax : max_u(box[2], wmax);
    box[3] = was_empty ? hmax : max_u(box[3], hmax);
    // The rectangle added below ends at 0xFFFF, so it covers frames of at most 0x10000 pixels a
    // side.
    t->tile_map.full_frame = t->width <= 0x10000u && t->height <= 0x10000u && !m->keep_frame;
    if (t->tile_map.full_frame)
        t->tile_map.rect_count = 0;
    const cframe_rect whole = { 0, 0, 0xFFFFu, 0xFFFFu };
    cframe_tile_map_add_rect(&t->tile_map, &whole, &m->frame->memory.host_alloc);
}

void cframe_op_summary_init(cframe_op_summary *s)
{
    memset(s, 0, sizeof(*s));
    s->x1 = s->y1 = 0xFFFFu;
    s->layer_hint = -2;
}

/* ---- Frame start ---- */

void cframep_frame_reset(cframe_manager *m)
{
    cframe_bitset *dirty = &m->layer_state.dirty;
    memset(dirty->words, 0, sizeof(dirty->words));
    // Marks each existing layer dirty and leaves bits past the count zero: 40 layers give
    // 0xFFFFFFFF and then (1 << 8) - 1 = 0xFF. A full word is handled apart because shifting a
    // 32-bit value by 32 is undefined.
    for (uint32_t b = 0; b < dirty->count; b += 32) {
        const uint32_t n = dirty->count - b;
        dirty->words[b / 32] = n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
    }
    m->flag_8000000 = m->flag_10000000 = m->flag_20000000 = 0;
    m->pass_count = 0;
    m->ds_resolved = 0;
    m->frame_byte = 0;
    if (!m->drawn)
        m->attachments.render_area[2] = m->attachments.render_area[3] = 0;
    /* The storage descriptor lived in the previous frame's memory. */
    m->thread_storage.requirement = 0;
    m->thread_storage.rewrite = 1;
    cframe_frame_end(m->frame);
    for (uint32_t l = 0; l < m->layer_count; ++l)
        m->layers[l].colour_load = m->layers[l].ds_load = 0;
    m->attachments.written = 0;
    m->attachments.read = 0;
    m->internal_draws = 0;
    m->frame_word = 0;
    // The map's rectangles were added through the frame's host allocator, so the map is emptied
    // together with the frame that has just ended.
    memset(&m->attachments.tile_map, 0, sizeof(m->attachments.tile_map));
    m->raw_tile_drawn = 0;
    // A pending end of raw tile mode takes effect here, between two frames. The dimensions are
    // computed again once the tile size is 0.
    if (m->raw_tile_ending) {
        m->raw_tile_ending = 0;
        m->attachments.raw_tile_size = 0;
        cframe_attachments_update_dimensions(&m->attachments);
    }
}

/* ---- Creation and deletion ---- */

void cframe_manager_delete(cframe_manager *m)
{
    if (!m)
        return;
    cctx_context *ctx = m->ctx;
    // Cut first, so that a tracker asking through its link during the rest of the teardown gets
    // null. The link itself lives on until the trackers have released theirs.
    if (cframe_owner_link *link = m->owner_link) {
        __atomic_store_n(&link->manager, nullptr, __ATOMIC_RELEASE);
        m->owner_link = nullptr;
        cframe_owner_link_release(link);
    }
    if (m->frame)
        cframe_frame_delete(m->frame);
    m->frame = nullptr;
    // A set ctx shows that the cache was initialised; it is still null if cframe_manager_new
    // failed earlier. layer_set.ctx is used the same way below.
    if (m->program_cache.ctx)
        cframe_program_cache_term(&m->program_cache);
    for (cframe_resource_list &list : m->resources) {
        cmem_heap_free(list.entries);
        list = {};
    }
    if (m->flags & CFRAME_MANAGER_DRAIN_IN_FLIGHT)
        drain_in_flight(m);
    release_event(&m->last_flush_event);
    release_event(&m->auto_flush_event);
    release_event(&m->pass_event);
    cmem_heap_free(m->damage_rects);
    m->damage_rects = nullptr;
    cframe_attachments_term(&m->attachments);
    // Comes before layer_count is cleared, since that count bounds the walk.
    release_layers_from(m, 0);
    cmem_heap_free(m->layers);
    m->layers = nullptr;
    m->layer_count = 0;
    // Must precede cframe_layer_set_term, because it locks the mutex in layer_set.heap. The
    // entries array survives the shrink to 0 and is freed right after.
    if (ctx)
        cframe_layer_entries_resize(common_heap(ctx), m->layer_set.heap, &m->layer_entries, 0);
    cmem_heap_free(m->layer_entries.entries);
    m->layer_entries.entries = nullptr;
    if (m->layer_set.ctx)
        cframe_layer_set_term(&m->layer_set);
    cframe_thread_storage_term(&m->thread_storage);
    if (m->flags & CFRAME_MANAGER_DRAW_CONTEXT)
        cframe_internal_draw_term(&m->draw_context);
    // One flag covers both states: cframe_manager_new sets it when both were initialised and
    // otherwise undoes the first one itself.
    if (m->draw_states_ready) {
        cframe_clear_context_term(&m->clear_draw_state);
        cframe_aux_draw_state_term(&m->aux_draw_state);
    }
    cframe_tiler_free(&m->layer_state);
    free_scratch(m->scratch);
    cmem_heap_free(m->event_writes);
    cmem_heap_free(m);
}

cframe_manager *cframe_manager_new(cctx_context *ctx, uint32_t flags, uint32_t slot_request)
{
    cdeps_set_frame_ops(&cframep_tracker_ops);
    cframe_manager *m = static_cast<cframe_manager *>(heap_alloc(ctx, sizeof(cframe_manager)));
    if (!m)
        return nullptr;
    // cframe_manager_delete tells what was initialised by null pointers, zero flags and null
    // contexts, so the zero fill is what lets it clean up a half-built manager.
    memset(m, 0, sizeof(*m));
    m->ctx = ctx;
    bool ok = cframep_scratch_reserve(m, 1) == CFRAME_OK;

    cframe_owner_link *link = nullptr;
    if (ok && !cframep_alloc_fails())
        link = static_cast<cframe_owner_link *>(cmem_pool_alloc(cframe_cctx_get_small_pool(ctx)));
    if (link) {
        cutils_refcount_init(&link->ref, owner_link_destroy);
        // A plain store is enough, as no one else can reach the link yet. The initial reference
        // belongs to the manager.
        link->manager = m;
        m->owner_link = link;
    }
    ok = ok && link;

    m->pass_count = 0;
    m->pass_limit = 100;
    m->memory_limit = 0x7800000u;
    m->independent_passes = (flags & CFRAME_MANAGER_INDEPENDENT_PASSES) ? 1 : 0;
    m->compute_only = (flags & CFRAME_MANAGER_COMPUTE_ONLY) ? 1 : 0;
    m->in_flight_limit = (flags & (CFRAME_MANAGER_UNTHROTTLED | CFRAME_MANAGER_COMPUTE_ONLY)) ? 60 : 13;
    m->damage_max_x = m->damage_max_y = 0xFFFFu;
    m->flags |= CFRAME_MANAGER_DRAIN_IN_FLIGHT;
    m->created = 1;

    // Slot requests above 3 count as 3. The frame has to exist before the parts below, which are
    // given a pointer to its memory.
    if (ok)
        ok = !cframep_alloc_fails() &&
             cframe_frame_new(ctx, &m->frame, slot_request < 3 ? slot_request : 3, flags & CFRAME_FRAME_UNTHROTTLED) ==
                 CFRAME_OK;
    cframe_frame_memory *memory = ok ? &m->frame->memory : nullptr;
    if (ok)
        ok = cframe_thread_storage_init(&m->thread_storage, ctx, memory) == CFRAME_OK;
    if (ok) {
        cframe_attachments_init(&m->attachments);
        cframe_job_chains_init(&m->job_chains, memory);
        ok = cframe_layer_set_init(&m->layer_set, ctx, memory, 0) == CFRAME_OK;
    }
    // Stops at the first failed allocation; the lists after it keep the null entries from the zero
    // fill.
    for (cframe_resource_list &list : m->resources) {
        if (!ok)
            break;
        list.entries = static_cast<cframe_resource_entry *>(heap_alloc(ctx, 3 * sizeof(cframe_resource_entry)));
        list.capacity = 3;
        ok = list.entries != nullptr;
    }
    if (ok)
        ok = cframe_program_cache_init(ctx, &m->program_cache) == CFRAME_OK;
    if (ok && cframe_internal_draw_init(&m->draw_context, ctx, &m->program_cache) == CFRAME_OK)
        m->flags |= CFRAME_MANAGER_DRAW_CONTEXT;
    ok = ok && (m->flags & CFRAME_MANAGER_DRAW_CONTEXT);
    if (ok) {
        ok = cframe_clear_context_init(&m->clear_draw_state, memory, &m->program_cache, ctx) == CFRAME_OK;
        // The delete looks at draw_states_ready alone, so a clear context whose partner failed
        // must be terminated here.
        if (ok && cframe_aux_draw_state_init(&m->aux_draw_state, ctx, &m->program_cache) != CFRAME_OK) {
            cframe_clear_context_term(&m->clear_draw_state);
            ok = false;
        }
        m->draw_states_ready = ok;
    }
    if (!ok) {
        cframe_manager_delete(m);
        return nullptr;
    }
    // Marks the render area as empty, the state both render-area functions test for. Zeros would
    // read as a box at the origin.
    for (uint32_t &w : m->attachments.render_area)
        w = 0xFFFFFFFFu;
    return m;
}

/* ---- Accessors ---- */

void cframe_manager_set_surface_kind(cframe_manager *manager, uint32_t kind, uint32_t value)
{
    manager->surface_kind = kind;
    manager->surface_value = value;
}

uint32_t cframe_manager_get_surface_kind(const cframe_manager *manager)
{
    return manager->surface_kind;
}

uint8_t cframe_manager_is_compute_only(const cframe_manager *manager)
{
    return manager->compute_only;
}

void cframe_manager_set_keep_frame(cframe_manager *manager, uint32_t value)
{
    manager->keep_frame = value;
}

void cframe_manager_set_frame_flags(cframe_manager *manager, uint8_t a, uint8_t b)
{
    manager->attachments.frame_flags[0] = a;
    manager->attachments.frame_flags[1] = b;
}

cframe_frame_memory *cframe_manager_get_frame_memory(cframe_manager *manager)
{
    return &manager->frame->memory;
}

uint32_t cframe_manager_get_sample_type(const cframe_manager *manager)
{
    return manager->attachments.sample_type;
}

void cframe_manager_set_samples(cframe_manager *manager, uint32_t type, uint32_t storage)
{
    cframe_attachments_set_samples(&manager->attachments, type, storage);
    cframe_attachments_update_dimensions(&manager->attachments);
}

void cframe_manager_set_sample_mode(cframe_manager *manager, uint32_t value)
{
    manager->attachments.sample_mode = value;
}

void cframe_manager_set_pass_limit(cframe_manager *manager, uint32_t n)
{
    manager->pass_limit = n;
}

void cframe_manager_set_self_flush_hook(cframe_manager *manager, cframe_self_flush_hook hook, void *data)
{
    manager->self_flush_hook = hook;
    // Without a hook the data pointer is dropped too, so no stale one stays behind.
    manager->self_flush_data = hook ? data : nullptr;
}

void cframe_manager_get_clear_colour0(const cframe_manager *manager, uint32_t *r, uint32_t *g, uint32_t *b,
                                      uint32_t *a)
{
    *r = manager->colour_clear[0][0];
    *g = manager->colour_clear[0][1];
    *b = manager->colour_clear[0][2];
    *a = manager->colour_clear[0][3];
}

uint32_t cframe_manager_state_allows(const cframe_manager *manager, uint32_t value)
{
    // An empty or recorded frame allows it, a flushed one leaves the answer to the caller's value,
    // and other states refuse.
    switch (manager->state) {
    case CFRAME_STATE_EMPTY:
    case CFRAME_STATE_RECORDED:
        return 1;
    case CFRAME_STATE_FLUSHED:
        return value;
    default:
        return 0;
    }
}

cmar_event *cframe_manager_get_last_flush_event(cframe_manager *manager)
{
    // The caller receives a reference of its own, or null when there is no flush event.
    if (manager->last_flush_event)
        cmar_event_retain(manager->last_flush_event);
    return manager->last_flush_event;
}

int cframe_manager_frame_has_batch(const cframe_manager *manager)
{
    return manager->frame->batch != nullptr;
}

int cframe_manager_has_pending_work(const cframe_manager *manager)
{
    // The last test finds attachments that are neither defined nor invalidated: attached 7,
    // defined 1 and invalidated 2 compare 3 with 7, so there is work.
    const cframe_attachment_table &t = manager->attachments;
    return manager->state == CFRAME_STATE_RECORDED || manager->pending_changed != 0 ||
           (t.defined | manager->invalidated) != t.attached;
}

int cframe_manager_is_single_colour_target(const cframe_manager *manager)
{
    return (manager->attachments.written & CFRAME_BITS_DEPTH_STENCIL) == 0 && manager->attachments.colour_count == 1;
}

int cframe_manager_frame_is_undrawn(cframe_manager *manager)
{
    int undrawn = !manager->drawn;
    // The attachment query is made only in storage mode 1 and only while nothing has been drawn.
    if (manager->attachments.storage_mode == 1)
        undrawn = undrawn && cframe_attachments_query_state(&manager->attachments) != 0;
    return undrawn;
}

uint8_t cframe_manager_get_flag_10000000(const cframe_manager *manager)
{
    return manager->flag_10000000;
}

void cframe_manager_abandon_slot(cframe_manager *manager, uint32_t slot)
{
    cframe_frame_abandon_slot(manager->frame, slot, manager->pass_event);
}

int cframe_manager_abandon_slots(cframe_manager *m)
{
    // The flag limits the resolve to once per frame; cframep_frame_reset clears it.
    if (!m->ds_resolved && (m->attachments.written & CFRAME_BITS_DEPTH_STENCIL)) {
        m->ds_resolved = 1;
        cframep_resolve_depth_stencil_layers(m);
    }
    cframe_frame_batch *batch = m->frame->batch;
    // Linked before the slots are abandoned, while the batch still holds the slot 1 event.
    if (batch && batch->slot_events[1] && m->last_flush_event)
        cmar_event_set_parent(batch->slot_events[1], m->last_flush_event);
    cframe_frame_abandon_slot(m->frame, 1, m->pass_event);
    cframe_frame_abandon_slot(m->frame, 0, m->pass_event);
    m->event_write_count = 0;
    return CFRAME_OK;
}

void cframe_manager_set_layer_state_a(cframe_manager *manager, uint32_t value)
{
    manager->layer_set.selector_a = value;
}

void cframe_manager_set_layer_state_b(cframe_manager *manager, uint32_t value)
{
    manager->layer_set.selector_b = value;
}

uint8_t cframe_manager_get_frame_start_recorded(const cframe_manager *manager)
{
    return manager->flush_byte;
}

void cframe_manager_set_frame_start_recorded(cframe_manager *manager, uint8_t value)
{
    manager->flush_byte = value;
}
