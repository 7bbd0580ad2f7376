/* Copies into an attachment without ending the frame: the source surface is
 * drawn as a textured rectangle into the attachment, as one more operation
 * of the frame (texture uploads into an attached texture, copies and blits
 * into it). */
#include "cframe/src/zuno_cframe_priv.h"

namespace {

constexpr uint32_t PRELOAD_PLAIN = 4u; /* a program reading through its coordinates */

/* The attachment bits a copy of `kind` into list `index` writes. */
uint32_t kind_mask(uint32_t kind, uint32_t index)
{
    switch (kind) {
    case CFRAME_KIND_STENCIL: return CFRAME_BITS_STENCIL;
    case CFRAME_KIND_DEPTH: return CFRAME_BITS_DEPTH;
    case CFRAME_KIND_COLOUR: return cframe_colour_bits(index);
    case CFRAME_KIND_DEPTH_STENCIL: return CFRAME_BITS_DEPTH_STENCIL;
    default: return 0;
    }
}

} // namespace

void cframe_rect_to_coordinates(float out[8], const cframe_rect *r)
{
    const float x0 = (float)r->x0, y0 = (float)r->y0, x1 = (float)r->x1, y1 = (float)r->y1;
    const float corners[8] = { x0, y0, x0, y1, x1, y0, x1, y1 };
    memcpy(out, corners, sizeof(corners));
}

uint32_t cframe_manager_get_layer_word(cframe_manager *m, uint32_t kind, uint32_t index, uint32_t layer)
{
    const cframe_attachment_slot *slot = cframe_attachments_slot(&m->attachments, kind, index);
    return slot && layer < slot->layer_count ? slot->layers[layer].level : 0;
}

int cframe_manager_copy_into_attachment(cframe_manager *m, cobj_surface_view *source, uint32_t kind, uint32_t value,
                                        uint32_t index, uint32_t layer, cdeps_tracker *tracker,
                                        const cframe_rect *rect, const float coordinates[8], uint32_t full_write)
{
    cframe_attachment_slot *slot = cframe_attachments_slot(&m->attachments, kind, index);
    if (!slot || !source || !source->instance)
        return CFRAME_ERROR_INVALID;
    if (layer >= slot->layer_count)
        return CFRAME_OK;
    const uint32_t mask = kind_mask(kind, index);
    const bool whole = rect->x0 == 0 && rect->y0 == 0 && rect->x1 == m->attachments.width &&
                       rect->y1 == m->attachments.height && slot->layer_count == 1;
    cframe_op_summary summary;
    cframe_op_summary_init(&summary);
    summary.flags = mask;
    summary.read_mask = whole ? 0 : mask;
    summary.x0 = rect->x0;
    summary.y0 = rect->y0;
    summary.x1 = rect->x1;
    summary.y1 = rect->y1;

    /* The copy writes the level (or slice) `value` names. */
    cframe_attachment_layer &entry = slot->layers[layer];
    const uint32_t saved = entry.level;
    entry.level = value;
    cframe_render_target_set set;
    cframe_attachments_fill_set(&set, &m->attachments, layer);
    cstate_job_list list;
    cframep_job_list_init(&list);
    const cframe_draw_rect area = { (float)rect->x0, (float)rect->y0, (float)rect->x1, (float)rect->y1, 0.0f, 1.0f };
    /* A source read where it is drawn takes the programs that fetch at the
     * fragment's position; any other placement the plain programs, which
     * read through the coordinates. */
    float here[8];
    cframe_rect_to_coordinates(here, rect);
    const bool moved = memcmp(here, coordinates, sizeof(here)) != 0;
    int status = cframep_internal_draw(m, &set, source, index, layer, kind, tracker, &area, coordinates, &list,
                                       full_write, moved ? PRELOAD_PLAIN : 0u);
    entry.level = saved;
    if (status != CFRAME_OK)
        return status;
    list.caller_words[0] = summary.flags;
    list.caller_words[1] = summary.read_mask;
    list.bounds[0] = rect->x0;
    list.bounds[1] = rect->y0;
    list.bounds[2] = rect->x1;
    list.bounds[3] = rect->y1;
    list.layer = (int32_t)layer;
    status = cframe_manager_add_job(m, &list);
    if (status == CFRAME_OK && tracker)
        status = cframe_manager_use_resource(m, 1, 0, source->instance, tracker, 1);
    return status;
}

int cframe_manager_copy_instance_into_attachment(cframe_manager *m, cobj_surface_instance *source, uint32_t kind,
                                                 cdeps_tracker *tracker, const cframe_rect *rect,
                                                 const float coordinates[8])
{
    return cframe_manager_copy_into_first_attachment(m, source, kind, tracker, rect, coordinates, 0);
}

int cframe_manager_copy_rect_into_attachment(cframe_manager *m, cobj_surface_instance *source, uint32_t kind,
                                             cdeps_tracker *tracker, const cframe_rect *rect,
                                             const cframe_rect *source_rect)
{
    float coordinates[8];
    cframe_rect_to_coordinates(coordinates, source_rect);
    return cframe_manager_copy_instance_into_attachment(m, source, kind, tracker, rect, coordinates);
}

int cframe_manager_copy_into_first_attachment(cframe_manager *m, cobj_surface_instance *source, uint32_t kind,
                                              cdeps_tracker *tracker, const cframe_rect *rect,
                                              const float coordinates[8], uint32_t value)
{
    if (!source)
        return CFRAME_ERROR_INVALID;
    cobj_surface_view view;
    cobj_surface_view_init(&view, source);
    const int status = cframe_manager_copy_into_attachment(m, &view, kind, value, 0, 0, tracker, rect, coordinates, 0);
    cobj_surface_view_term(&view);
    return status;
}
