/* Operation accounting: every draw, clear or copy a frame manager records
 * ends here. The operation is charged to the frame, the frame start is
 * made sure of, the written and read attachments and the render area grow,
 * and a frame grown too large (transient memory or render passes) is
 * flushed on its own, with at most one such flush outstanding. */
#include "cframe/src/zuno_cframe_priv.h"

namespace {

/* A damage region that was set and holds nothing: the operation reaches
 * no pixel that will be shown. */
bool damage_is_empty(const cframe_manager *m)
{
    return m->damage_count == 0 && m->damage_max_x == 0 && m->damage_max_y == 0;
}

/* `started`: the operation's own frame start already ran, and nothing but
 * its jobs joined the frame since; a second start would find nothing to
 * do. */
int end_operation(cframe_manager *m, cframe_op_summary *s, bool started)
{
    cframe_attachment_table *t = &m->attachments;
    cframe_frame *frame = m->frame;
    frame->work_history[frame->work_cursor] += s->cost;
    if ((s->x1 > t->width && s->x1 != 0xFFFFu) || (s->y1 > t->height && s->y1 != 0xFFFFu))
        return CFRAME_ERROR_INVALID;
    const int status = started ? CFRAME_OK : cframep_frame_start(m, s, 1);
    const bool counted = !damage_is_empty(m);
    const uint32_t written = counted ? s->flags & CFRAME_BITS_ALL : 0;
    /* Every operation ends here: the table's marks are set in place. */
    t->written |= written & t->attached;
    t->read |= (counted ? s->read_mask : 0) & t->attached;
    if (status == CFRAME_OK) {
        const cframe_rect area = { s->x0, s->y0, s->x1, s->y1 };
        cframe_manager_add_render_area(m, &area);
    }
    cframep_clear_invalidated_bytes(m, written);
    if (status != CFRAME_OK)
        return status;
    return cframep_flush_if_full(m);
}

} // namespace

int cframe_manager_end_operation(cframe_manager *m, cframe_op_summary *s)
{
    return end_operation(m, s, false);
}

int cframep_end_started_operation(cframe_manager *m, cframe_op_summary *s)
{
    return end_operation(m, s, true);
}

int cframep_flush_if_full(cframe_manager *m)
{
    cframe_attachment_table *t = &m->attachments;
    if (cframep_frame_memory_usage(m->frame) >= m->memory_limit) {
        const uint32_t known = m->pending_changed | m->cleared | m->invalidated;
        if ((t->attached & ~known) || m->compute_only || m->flag_8000000) {
            m->pass_count = m->pass_limit;
        } else {
            /* Everything the frame would render is superseded. */
            cframep_frame_discard(m);
            return cframep_append_event_writes(m);
        }
    }
    if (m->pass_count < m->pass_limit)
        return CFRAME_OK;
    if (m->auto_flush_event) {
        cmar_events_wait(1, &m->auto_flush_event);
        cmar_event_release(m->auto_flush_event);
        m->auto_flush_event = nullptr;
    }
    const int tracked = m->compute_only ? CFRAME_OK : cframep_before_self_flush(m);
    const int status = cframe_manager_flush_with_callback(m, &m->auto_flush_event, !m->compute_only, 0, nullptr, 0);
    return status != CFRAME_OK ? status : tracked;
}

int cframep_before_self_flush(cframe_manager *m)
{
    return m->self_flush_hook ? m->self_flush_hook(m->self_flush_data, m) : CFRAME_OK;
}
