/* Per-frame bookkeeping that other paths read: the damage region of a
 * partial update (an empty one stops operations from marking attachments)
 * and the write-value jobs of query begins and ends, which run in the
 * frame's main chain with its other jobs. */
#include "cframe/src/zuno_cframe_priv.h"

// The manager keeps its own heap copy of the list plus one bounding box around it, which render
// passes that clip to damage use. A count of 0 stores no list and collapses the box to 0, so a
// render area of 0, 0, 127, 127 clips to 0, 0, 0, 0.
int cframe_manager_set_damage_region(cframe_manager *m, uint32_t count, const cframe_rect *rects)
{
    cframe_rect *copy = nullptr;
    if (count) {
        copy = static_cast<cframe_rect *>(cframep_alloc_fails() ? nullptr
                                          : cmem_heap_alloc(cmem_cctx_default_heap(m->ctx),
                                                            (size_t)count * sizeof(cframe_rect)));
        if (!copy)
            return CFRAME_ERROR_OUT_OF_MEMORY; /* the previous region stays */
        memcpy(copy, rects, (size_t)count * sizeof(cframe_rect));
    }
    // The old list is given up once the new copy exists, so running out of memory leaves list,
    // count and box as they were.
    cmem_heap_free(m->damage_rects);
    m->damage_rects = copy;
    m->damage_count = count;
    if (!count) {
        m->damage_min_x = m->damage_min_y = m->damage_max_x = m->damage_max_y = 0;
        return CFRAME_OK;
    }
    // The box starts from the first rectangle and grows over the rest: 0, 0, 10, 10 and 20, 5, 30,
    // 8 give 0, 0, 30, 10, with the gap between them included.
    m->damage_min_x = rects[0].x0;
    m->damage_min_y = rects[0].y0;
    m->damage_max_x = rects[0].x1;
    m->damage_max_y = rects[0].y1;
    for (uint32_t i = 1; i < count; ++i) {
        m->damage_min_x = rects[i].x0 < m->damage_min_x ? rects[i].x0 : m->damage_min_x;
        m->damage_min_y = rects[i].y0 < m->damage_min_y ? rects[i].y0 : m->damage_min_y;
        m->damage_max_x = rects[i].x1 > m->damage_max_x ? rects[i].x1 : m->damage_max_x;
        m->damage_max_y = rects[i].y1 > m->damage_max_y ? rects[i].y1 : m->damage_max_y;
    }
    return CFRAME_OK;
}

// Unlike setting a region of count 0, this opens the box to 0..0xFFFF, so clipping to it leaves
// ordinary render areas whole. The list is null and the count 0 in both cases, and the box tells
// them apart.
void cframe_manager_clear_damage_region(cframe_manager *m)
{
    cmem_heap_free(m->damage_rects);
    m->damage_rects = nullptr;
    m->damage_count = 0;
    m->damage_min_x = m->damage_min_y = 0;
    m->damage_max_x = m->damage_max_y = 0xFFFFu;
}

// Begin and end of one query share an entry found by id. The address counts at begin, and the end
// job writes to the address kept from then, 8 bytes further on.
int cframe_manager_record_query(cframe_manager *m, uint64_t address, uint32_t id, int begin, uint32_t *out_flags)
{
    if (out_flags)
        *out_flags = 0;
    cframe_event_write *w = nullptr;
    for (uint32_t i = 0; i < m->event_write_count && !w; ++i)
        if (m->event_writes[i].key == id)
            w = &m->event_writes[i];
    if (!w) {
        if (m->event_write_count == m->event_write_capacity) {
            const uint32_t capacity = m->event_write_capacity + 16;
            cframe_event_write *grown = static_cast<cframe_event_write *>(
                cframep_alloc_fails() ? nullptr
                                      : cmem_heap_alloc(cmem_cctx_default_heap(m->ctx),
                                                        capacity * sizeof(cframe_event_write)));
            if (!grown)
                return CFRAME_ERROR_OUT_OF_MEMORY;
            // The spare entries start as zeros; the copy is skipped for the first allocation, when
            // there is no old array to read.
            memset(grown, 0, capacity * sizeof(cframe_event_write));
            if (m->event_write_count)
                memcpy(grown, m->event_writes, m->event_write_count * sizeof(cframe_event_write));
            cmem_heap_free(m->event_writes);
            m->event_writes = grown;
            m->event_write_capacity = capacity;
        }
        w = &m->event_writes[m->event_write_count++];
        memset(w, 0, sizeof(*w));
        w->key = id;
    }
    const uint32_t bit = begin ? 1u : 2u;
    if (w->flags & bit)
        return CFRAME_OK; /* already recorded: one job */
    if (begin) {
        w->main_write = address;
        w->compute_end = address + 8;
        w->fragment_start = address + 16;
        w->fragment_end = address + 24;
    }
    const int status = cframep_append_event_write(m, nullptr, begin ? w->main_write : w->compute_end, 0, 0);
    if (status != CFRAME_OK)
        return status;
    // The bit is set after the job was appended, so a failed append can be tried again. Flag 4
    // goes out for a job added by this call, not for a repeat.
    w->flags |= bit;
    if (out_flags)
        *out_flags = 4;
    return CFRAME_OK;
}
