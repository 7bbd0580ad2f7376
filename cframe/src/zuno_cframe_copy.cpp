/* Copies into an attachment without ending the frame: the source surface is
 * drawn as a textured rectangle into the attachment, as one more operation
 * of the frame (texture uploads into an attached texture, copies and blits
 * into it). */
#include "cframe/src/zuno_cframe_priv.h"

namespace {

// Draws a source surface into an attachment as a job of the current frame, and reads an attachment
// rectangle back into a new linear surface. The copy entry points narrow down to
// cframe_manager_copy_into_attachment, which builds the draw, adds the job and then records the
// use of the source. Read-back first brings the frame's work up to date, then emits an extra pass
// whose single written target is the new surface. Both borrow shared state for a moment, such as a
// layer's level or the manager's frame_word and the table's written mask, and put it back, so the
// order of those steps matters.
constexpr uint32_t PRELOAD_PLAIN = 4u; /* a program reading through its coordinates */

/* The attachment bits a copy of `kind` into list `index` writes. */
uint32_t kind_mask(uint32_t kind, uint32_t index)
{
    switch (kind) {
    case CFRAME_KIND_STENCIL: return CFRAME_BITS_STENCIL;
    case CFRAME_KIND_DEPTH: return CFRAME_BITS_DEPTH;
    // The index matters for colour alone; the other kinds have a single slot each.
    case CFRAME_KIND_COLOUR: return cframe_colour_bits(index);
    case CFRAME_KIND_DEPTH_STENCIL: return CFRAME_BITS_DEPTH_STENCIL;
    default: return 0;
    }
}

} // namespace

void cframe_rect_to_coordinates(float out[8], const cframe_rect *r)
{
    const float x0 = (float)r->x0, y0 = (float)r->y0, x1 = (float)r->x1, y1 = (float)r->y1;
    // The order is top-left, bottom-left, top-right, bottom-right. Example: 0, 0, 64, 32 gives
    // (0,0), (0,32), (64,0), (64,32). The copy below compares this array byte by byte, so callers
    // must build theirs in the same order.
    const float corners[8] = { x0, y0, x0, y1, x1, y0, x1, y1 };
    memcpy(out, corners, sizeof(corners));
}

// Returns the level set for a layer. A missing slot or layer also gives 0, which cannot be told
// apart from a real level 0.
uint32_t cframe_manager_get_layer_word(cframe_manager *m, uint32_t kind, uint32_t index, uint32_t layer)
{
    const cframe_attachment_slot *slot = cframe_attachments_slot(&m->attachments, kind, index);
    return slot && layer < slot->layer_count ? slot->layers[layer].level : 0;
}

// Draws `source` into one layer of an attachment. A missing slot, source or source instance is an
// error, while a layer beyond the slot's count succeeds without drawing. `coordinates` holds four
// corner pairs in the order of cframe_rect_to_coordinates.
int cframe_manager_copy_into_attachment(cframe_manager *m, cobj_surface_view *source, uint32_t kind, uint32_t value,
                                        uint32_t index, uint32_t layer, cdeps_tracker *tracker,
                                        const cframe_rect *rect, const float coordinates[8], uint32_t linear)
{
    cframe_attachment_slot *slot = cframe_attachments_slot(&m->attachments, kind, index);
    if (!slot || !source || !source->instance)
        return CFRAME_ERROR_INVALID;
    if (layer >= slot->layer_count)
        return CFRAME_OK;
    const uint32_t mask = kind_mask(kind, index);
    // Only a copy that covers the full size of a single-layer attachment may skip reading the old
    // content. With several layers, or a smaller rectangle, the rest has to be kept, so the mask
    // is also declared as read.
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
    // The level is swapped in before the target set is filled and restored right after the draw is
    // built, ahead of the status check, so a failed draw does not leave the attachment pointing at
    // the wrong level.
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
    // Example: drawing 0..64 from source texels 0..64 is not moved, but the same rectangle read
    // from 16..80 is, and so is any scaled copy.
    const bool moved = memcmp(here, coordinates, sizeof(here)) != 0;
    int status = cframep_internal_draw(m, &set, source, index, layer, kind, tracker, &area, coordinates, &list,
                                       linear, moved ? PRELOAD_PLAIN : 0u);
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
    // The use is recorded once the job is part of the frame. If this step fails the error is
    // returned, but the job has already been added.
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
    // A source rectangle of another size or position gives corners unlike the destination's, which
    // selects the programs that read through coordinates.
    cframe_rect_to_coordinates(coordinates, source_rect);
    return cframe_manager_copy_instance_into_attachment(m, source, kind, tracker, rect, coordinates);
}

// Wraps the instance in a temporary view and copies into index 0, layer 0. The view lives on the
// stack and is ended on both success and failure of the copy.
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

/* ---- Read-back ---- */

namespace {

/* YUV attachments are read back as this RGB word. */
constexpr uint64_t YUV_READ_FORMAT = 0x10bb688ull;
constexpr uint32_t READ_HEAP = 0xF, READ_HEAP_ALT = 0x1000C, READ_USAGE = 0x1D;

// Runs as an event callback and drops the reference that read-back took for the GPU's use of the
// surface.
void release_read_instance(void *, int32_t, void *data)
{
    cobj_surface_instance_release(static_cast<cobj_surface_instance *>(data));
}

/* A linear surface over the 32-aligned tiles of `r`, placed so that its
 * texel (x, y) is attachment pixel (x, y): null on failure. */
cobj_surface_instance *read_surface(cframe_manager *m, const cframe_rect *r, uint64_t format, bool alt_usage)
{
    // The compressed layout's own bits are removed while the layout is still known; once the
    // linear layout is written below, this test could no longer recognise them.
    if (cobj_format_layout(format) == COBJ_LAYOUT_CFB)
        format &= ~(COBJ_FORMAT_CFB_TILED_HEADER | 3ull << COBJ_FORMAT_MODIFIERS_SHIFT);
    format = (format & ~COBJ_FORMAT_LAYOUT_MASK) | (uint64_t)COBJ_LAYOUT_LINEAR << COBJ_FORMAT_LAYOUT_SHIFT;
    const uint32_t x0 = r->x0 & ~31u, y0 = r->y0 & ~31u;
    // Example: x0 = 40 and x1 = 70 start at 32, and the last pixel 69 lies in the tile at 64, so
    // the width is 64 + 32 - 32 = 64. The rectangle must not be empty, or the subtraction of 1
    // could wrap.
    const uint32_t width = ((r->x1 - 1) & ~31u) + 32 - x0, height = ((r->y1 - 1) & ~31u) + 32 - y0;
    cobj_surface_template *tmpl =
        cframep_alloc_fails() ? nullptr
                              : cobj_surface_template_create(m->ctx, alt_usage ? READ_HEAP_ALT : READ_HEAP, width,
                                                             height, 1, format, READ_USAGE);
    if (!tmpl)
        return nullptr;
    cobj_surface_instance *instance = cobj_surface_template_get_instance(tmpl);
    // The template is needed just to obtain the instance, so its reference is dropped at once,
    // also when no instance came back.
    cobj_surface_template_release(tmpl);
    if (!instance)
        return nullptr;
    cobj_surface_plane &plane = instance->planes[0];
    const cobj_extent3 block = cobj_format_get_block_size(format, 0);
    const uint64_t bits = cobj_format_get_bits_per_block(format, 0);
    // Distance in bytes from attachment pixel (0, 0) to the first stored tile. Example: with
    // 32-bit single-pixel blocks, a stride of 256 and a start at (32, 32), it is 32 * 256 + 32 * 4
    // = 8320.
    const uint64_t before = (uint64_t)(y0 / block.height) * (uint64_t)plane.row_stride +
                            (uint64_t)(x0 / block.width) * bits / 8;
    plane.offset -= before; /* the tiles before the first one are never written */
    return instance;
}

} // namespace

// Reads a rectangle of one attachment into a new linear surface. On success the caller gets a
// reference to the surface and one to the event in `out_event`, and must wait on the event before
// reading. On failure it returns null and the event stays null.
cobj_surface_instance *cframe_manager_read_back_attachment(cframe_manager *m, const cframe_rect *r, uint32_t kind,
                                                           uint32_t index, uint32_t layer, int allow_compressed,
                                                           int alt_usage, cmar_event **out_event)
{
    ZUNO_UNUSED(allow_compressed); /* the read surface is for the CPU: always linear */
    *out_event = nullptr;
    cframe_attachment_table *t = &m->attachments;
    cframe_attachment_slot *slot = cframe_attachments_slot(t, kind, index);
    /* An empty rectangle's size would wrap: nothing to read. */
    if (!slot || r->x0 >= r->x1 || r->y0 >= r->y1 || cframep_flush_if_full(m) != CFRAME_OK)
        return nullptr;
    const uint32_t mask = kind_mask(kind, index);
    cframe_attachments_update_dimensions(t);
    m->state = CFRAME_STATE_RECORDED;
    uint64_t format = slot->format.format;
    const bool yuv = cobj_format_is_yuv(format) != 0;
    if (yuv)
        format = YUV_READ_FORMAT;

    /* Only the read attachment is loaded into an unwritten frame. */
    const uint32_t defined = t->defined, frame_word = m->frame_word;
    if (!(t->written & CFRAME_BITS_ALL))
        m->frame_word = ~mask & CFRAME_BITS_ALL;
    // Stencil on a shared surface lives in the depth slot's instance, so that one is refreshed and
    // tracked, while the pass still writes through the stencil target.
    cframe_attachment_slot *from =
        kind == CFRAME_KIND_STENCIL && cframe_attachments_shares_depth_stencil(t, layer) ? &t->slots[CFRAME_SLOT_DEPTH]
                                                                                         : slot;
    int status = CFRAME_OK;
    // Each step from here to the surface's creation runs only if the one before it succeeded, so
    // the first failure is the status that decides.
    if (layer < from->layer_count && !from->layers[layer].write_instance)
        status = cframe_manager_refresh_attachments(m, 0, 0);
    if (status == CFRAME_OK)
        status = cframep_frame_start_full(m, 1);
    if (status == CFRAME_OK)
        status = cframe_manager_flush_with_callback(m, nullptr, yuv ? 1u : 0u, 0, nullptr, 0);
    if (status == CFRAME_OK)
        status = cframep_flush_prepare_attachments(m, 0);
    m->frame_word = frame_word;
    t->defined = defined;
    cobj_surface_instance *instance = status == CFRAME_OK ? read_surface(m, r, format, alt_usage != 0) : nullptr;
    if (!instance) {
        m->frame_word = 0;
        return nullptr;
    }

    /* A pass of the frame so far that writes only the read attachment, into
     * the new surface. */
    cframe_render_target_set set;
    cframe_attachments_fill_set(&set, t, layer);
    // Storage modes 2 and 3 belong to the attachment and are not carried over to the linear
    // surface.
    if (set.storage_mode == 2 || set.storage_mode == 3)
        set.storage_mode = 1;
    // The array must follow the order of the table's slots, colours first, then depth and stencil,
    // because the target is found by the slot's position.
    cframe_render_target *targets[CFRAME_ATTACHMENT_SLOTS] = { &set.colour[0], &set.colour[1], &set.colour[2],
                                                               &set.colour[3], &set.depth,     &set.stencil };
    cframe_render_target *out = targets[slot - t->slots];
    out->tmpl = nullptr;
    out->instance = instance;
    out->level = 0;
    out->offset = 0;
    /* The target is described by the surface's own word: a tiled or
     * compressed source is read back into the linear layout. */
    status = cframe_target_format_set(instance->format, &out->format);
    set.written = mask;
    set.tile_map = nullptr;
    set.clip_to_damage = 0;
    set.no_completion = 1;
    // The render area is inclusive, so a rectangle of 16 to 48 is passed as 16 to 47.
    set.render_area[0] = r->x0;
    set.render_area[1] = r->y0;
    set.render_area[2] = r->x1 - 1;
    set.render_area[3] = r->y1 - 1;
    const uint32_t written = t->written;
    // The attachment's own instance is declared as used before the pass that reads its content is
    // emitted.
    if (status == CFRAME_OK && layer < from->layer_count && from->layers[layer].write_instance)
        status = cframe_manager_use_resource(m, 1, 0, from->layers[layer].write_instance,
                                             from->layers[layer].tracker, 1);
    if (status == CFRAME_OK) {
        // The written mask is narrowed to the read attachment while the pass is emitted and
        // restored whatever the result, so the frame keeps its record of what it wrote.
        t->written = mask;
        status = cframep_emit_render_pass(m, &set, (int32_t)layer, 3, 0, 0);
        t->written = written;
    }
    if (status == CFRAME_OK)
        status = cframe_frame_flush_queue(m->frame);
    cmar_event *done = status == CFRAME_OK ? cframe_frame_get_last_event(m->frame) : nullptr;
    if (done) {
        cmar_event_retain(done);
        // A second reference keeps the surface alive until the event fires, even if the caller
        // releases its own earlier.
        cobj_surface_instance_retain(instance);
        if (cmar_event_add_callback(done, release_read_instance, instance, 0) != 0) {
            // Without a callback nothing would drop the extra reference, so it is released here,
            // and the wait makes sure the surface is no longer being written when the caller gets
            // it.
            cobj_surface_instance_release(instance);
            cmar_event_wait(done);
        }
    }
    if (!done) {
        m->frame_word = 0;
        cobj_surface_instance_release(instance);
        return nullptr;
    }
    cframe_manager_mark_attachment_changed(m, kind, index);
    *out_event = done;
    return instance;
}
