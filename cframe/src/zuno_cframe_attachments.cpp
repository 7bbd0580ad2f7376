/* The attachment table of a frame manager: four colour targets, depth and
 * stencil with their per-layer surfaces and trackers, the framebuffer size
 * derived from them, the sample configuration, the render area and the
 * masks through which the manager tracks what each attachment holds. */
#include "cframe/src/zuno_cframe_priv.h"

#include <string.h>

#include "gles/dependency_tracker/zuno_cdeps.h"

namespace {

// Format words indexed by the CFRAME_DEFAULT values. cframe_attachments_init expands them into
// default_formats, which supply the format of an empty slot.
const uint64_t cframep_default_words[3] = { 0x200010A3000ull, 0x2000084D000ull, 0x2000084E000ull };

// Whatever is neither colour nor stencil falls through to depth, so a slot holding combined depth
// and stencil goes back to the depth default when it is emptied.
inline uint32_t slot_default(const cframe_attachment_slot &slot)
{
    return slot.kind == CFRAME_KIND_COLOUR    ? CFRAME_DEFAULT_COLOUR
           : slot.kind == CFRAME_KIND_STENCIL ? CFRAME_DEFAULT_STENCIL
                                              : CFRAME_DEFAULT_DEPTH;
}

/* Slots in the order the table walks them: colours below the colour
 * count, then depth, then stencil. */
template <typename F> void for_each_used_slot(const cframe_attachment_table *t, F f)
{
    // A colour slot below the count can still be empty, and depth and stencil are visited whether
    // occupied or not, so callbacks have to allow for a layer count of 0.
    for (uint32_t n = 0; n < t->colour_count && n < CFRAME_COLOUR_TARGETS; ++n)
        f(t->slots[n]);
    f(t->slots[CFRAME_SLOT_DEPTH]);
    f(t->slots[CFRAME_SLOT_STENCIL]);
}

// Gives a template's size in framebuffer units. In storage mode 2 the stored size is divided by
// the sample factors, so a stored width of 256 with a factor of 2 counts as 128. A null template
// or a zero factor gives 0, which update_dimensions ignores.
void template_size(const cframe_attachment_table *t, cobj_surface_template *tmpl, uint32_t *w, uint32_t *h)
{
    *w = *h = 0;
    if (!tmpl)
        return;
    *w = cobj_surface_template_get_width(tmpl);
    *h = cobj_surface_template_get_height(tmpl);
    if (t->storage_mode == 2) {
        const uint64_t format = cobj_surface_template_get_format(tmpl);
        const uint32_t fw = cframe_sample_width_factor(format, t->sample_type);
        const uint32_t fh = cframe_sample_height_factor(format, t->sample_type);
        *w = fw ? *w / fw : 0;
        *h = fh ? *h / fh : 0;
    }
}

// Drops the layer's template and instance references. The tracker is left alone because
// set_attachment stores it without taking a reference.
void release_layer(cframe_attachment_layer &l)
{
    if (l.tmpl)
        cobj_surface_template_release(l.tmpl);
    cobj_surface_instance_release(l.write_instance);
    cobj_surface_instance_release(l.read_instance);
    l.tmpl = nullptr;
    l.write_instance = l.read_instance = nullptr;
}

void release_all_slots(cframe_attachment_table *t)
{
    for (cframe_attachment_slot &slot : t->slots)
        cframe_attachment_slot_release(&slot);
    t->attached = 0;
}

/* Layer count of the frame: the smallest non-zero count of the six
 * attachments, the default layers when all are empty. */
uint32_t frame_layer_count(const cframe_attachment_table *t)
{
    uint32_t n = 0;
    // Zero also means that nothing has been found yet, so the first occupied slot always sets n.
    // Counts of 6, 0 and 4 give 4.
    for (const cframe_attachment_slot &slot : t->slots)
        if (slot.layer_count && (!n || slot.layer_count < n))
            n = slot.layer_count;
    return n ? n : t->default_layers;
}

// Passes the frame's layer count to the manager. If that fails, the table has been emptied by the
// time this returns, so a caller must not touch the slot's layers afterwards or release their
// templates again.
int apply_layer_count(cframe_manager *m)
{
    const int status = cframe_manager_set_layer_count(m, frame_layer_count(&m->attachments));
    if (status != CFRAME_OK) {
        /* The table goes back to holding nothing, sizes included. */
        release_all_slots(&m->attachments);
        m->attachments.colour_count = 0;
        cframe_layer_set_set_target_count(&m->layer_set, 0);
        // Has to follow the clearing above, because it counts occupied slots; with none left it
        // falls back to the default size.
        cframe_attachments_update_dimensions(&m->attachments);
    }
    return status;
}

// Gives back the references set_attachment took on the incoming templates. It is only right while
// they have not been stored in a slot; after that the slot owns them.
void drop_templates(cobj_surface_template *const *templates, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        cobj_surface_template_release(templates[i]);
}

// Returns the highest occupied colour index plus one, not the number of occupied targets: with
// targets 0 and 2 in use the answer is 3.
uint32_t colour_count_of(const cframe_attachment_table *t)
{
    for (uint32_t n = CFRAME_COLOUR_TARGETS; n > 0; --n)
        if (t->slots[n - 1].layer_count)
            return n;
    return 0;
}

} // namespace

/* ---- Table life ---- */

void cframe_attachments_init(cframe_attachment_table *t)
{
    memset(t, 0, sizeof(*t));
    // The defaults must be expanded before the slots below copy them.
    for (uint32_t d = 0; d < 3; ++d)
        cframe_target_format_set(cframep_default_words[d], &t->default_formats[d]);
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n) {
        cframe_attachment_slot &slot = t->slots[n];
        slot.kind = CFRAME_KIND_COLOUR;
        slot.index = n;
        slot.mask = cframe_colour_bits(n);
        slot.format = t->default_formats[CFRAME_DEFAULT_COLOUR];
    }
    t->slots[CFRAME_SLOT_DEPTH].kind = CFRAME_KIND_DEPTH;
    t->slots[CFRAME_SLOT_DEPTH].mask = CFRAME_BITS_DEPTH;
    t->slots[CFRAME_SLOT_DEPTH].format = t->default_formats[CFRAME_DEFAULT_DEPTH];
    t->slots[CFRAME_SLOT_STENCIL].kind = CFRAME_KIND_STENCIL;
    t->slots[CFRAME_SLOT_STENCIL].mask = CFRAME_BITS_STENCIL;
    t->slots[CFRAME_SLOT_STENCIL].format = t->default_formats[CFRAME_DEFAULT_STENCIL];
    t->tile_size_code = 8;
}

// Frees the layers and their array but leaves the slot's kind, mask and format, and the table's
// attached bits, for the caller to settle.
void cframe_attachment_slot_release(cframe_attachment_slot *slot)
{
    for (uint32_t i = 0; i < slot->layer_count; ++i)
        release_layer(slot->layers[i]);
    cmem_heap_free(slot->layers);
    slot->layers = nullptr;
    slot->layer_count = 0;
}

void cframe_attachments_term(cframe_attachment_table *t)
{
    static const uint32_t order[CFRAME_ATTACHMENT_SLOTS] = { 3, 2, 1, 0, CFRAME_SLOT_DEPTH, CFRAME_SLOT_STENCIL };
    for (uint32_t s : order)
        cframe_attachment_slot_release(&t->slots[s]);
}

// Finds the slot for a kind. The index matters only for colours, and combined depth and stencil
// lives in the depth slot under a wider mask. An unknown kind or a colour index of 4 or more gives
// null, which callers turn into an error or an empty answer.
cframe_attachment_slot *cframe_attachments_slot(cframe_attachment_table *t, uint32_t kind, uint32_t index)
{
    switch (kind) {
    case CFRAME_KIND_STENCIL:
        return &t->slots[CFRAME_SLOT_STENCIL];
    case CFRAME_KIND_DEPTH:
    case CFRAME_KIND_DEPTH_STENCIL:
        return &t->slots[CFRAME_SLOT_DEPTH];
    case CFRAME_KIND_COLOUR:
        return index < CFRAME_COLOUR_TARGETS ? &t->slots[index] : nullptr;
    default:
        return nullptr;
    }
}

/* ---- Samples and dimensions ---- */

void cframe_attachments_set_samples(cframe_attachment_table *t, uint32_t sample_type, uint32_t storage_mode)
{
    // Does not recompute the framebuffer size, although in storage mode 2 the size depends on both
    // values; that takes a call to cframe_attachments_update_dimensions.
    t->sample_type = sample_type;
    t->storage_mode = storage_mode;
    // Types 0, 3 and 4 are their own mode and the rest become 2, so type 1 gives mode 2.
    t->sample_mode = sample_type == 0 || sample_type == 3 || sample_type == 4 ? sample_type : 2;
}

// Derives the framebuffer size from the smallest width and the smallest height over the layers of
// the slots, each taken on its own: 128x64 together with 64x128 gives 64x64. The colour count must
// be current before the call, since both the attachment count and the tile size depend on it.
void cframe_attachments_update_dimensions(cframe_attachment_table *t)
{
    uint32_t attached = 0;
    for_each_used_slot(t, [&](const cframe_attachment_slot &slot) { attached += slot.layer_count != 0; });
    t->attached_count = attached;
    if (!attached) {
        t->width = t->default_width;
        // A default width of 0 zeroes the height too, so an unset default gives an empty
        // framebuffer.
        t->height = t->default_width ? t->default_height : 0;
    } else {
        uint32_t width = 0, height = 0;
        for (const cframe_attachment_slot &slot : t->slots) {
            for (uint32_t i = 0; i < slot.layer_count; ++i) {
                uint32_t w, h;
                template_size(t, slot.layers[i].tmpl, &w, &h);
                if (w && (!width || w < width))
                    width = w;
                if (h && (!height || h < height))
                    height = h;
            }
        }
        t->width = width;
        t->height = height;
    }
    t->tiler_width = t->width;
    const cframe_target_format *targets[CFRAME_COLOUR_TARGETS];
    for (uint32_t n = 0; n < CFRAME_COLOUR_TARGETS; ++n)
        targets[n] = &t->slots[n].format;
    // The tile size depends on the colour formats, their count and the sample type, so it is
    // chosen again with each update. The same call fills in colour_allocation.
    t->tile_size_code = cframe_layer_set_choose_tile_size(targets, t->colour_count, t->sample_type,
                                                          t->raw_tile_size, &t->colour_allocation);
}

/* ---- Render-target sets ---- */

void cframe_attachments_fill_set(cframe_render_target_set *set, const cframe_attachment_table *t, uint32_t layer)
{
    // Everything starts at zero, so an attachment without this layer keeps a null template and
    // present at 0. The set takes no references: its templates and instances stay valid only as
    // long as the slots hold them.
    memset(set, 0, sizeof(*set));
    cframe_render_target *targets[CFRAME_ATTACHMENT_SLOTS] = { &set->colour[0], &set->colour[1], &set->colour[2],
                                                               &set->colour[3], &set->depth, &set->stencil };
    for (uint32_t s = 0; s < CFRAME_ATTACHMENT_SLOTS; ++s) {
        const cframe_attachment_slot &slot = t->slots[s];
        cframe_render_target *target = targets[s];
        // The format is copied before the layer check, so even an empty target carries one.
        target->format = slot.format;
        if (layer >= slot.layer_count)
            continue;
        const cframe_attachment_layer &l = slot.layers[layer];
        target->tmpl = l.tmpl;
        target->instance = l.write_instance;
        target->level = l.level;
        target->flag = l.target_flag;
        target->present = 1;
    }
    // The set points at the table's own tile map, so a change made through the set changes the
    // table.
    set->tile_map = const_cast<cframe_tile_map *>(&t->tile_map);
    set->colour_count = t->colour_count;
    set->sample_type = t->sample_type;
    set->storage_mode = t->storage_mode;
    set->sample_mode = t->sample_mode;
    set->width = t->width;
    set->height = t->height;
    set->tiler_width = t->tiler_width;
    set->raw_tile_size = t->raw_tile_size;
    set->attached = t->attached;
    set->written = t->written;
    set->tile_size_code = t->tile_size_code;
    set->colour_allocation = t->colour_allocation;
    set->frame_flags[0] = t->frame_flags[0];
    set->frame_flags[1] = t->frame_flags[1];
    set->colours_unchanged = !t->colours_changed;
    set->single_target = 1;
    set->clip_to_damage = 1;
    const uint32_t *a = t->render_area;
    // The render area is two corners, the second inclusive, and is clipped to the framebuffer: 0,0
    // to 4095,4095 at 640x480 becomes 0,0 to 639,479. A start outside the framebuffer leaves the
    // zeros from the memset. The test also keeps width - 1 and height - 1 from wrapping at size 0.
    if (t->width > a[0] && t->height > a[1] && t->width && t->height) {
        set->render_area[0] = a[0];
        set->render_area[1] = a[1];
        set->render_area[2] = a[2] < t->width - 1 ? a[2] : t->width - 1;
        set->render_area[3] = a[3] < t->height - 1 ? a[3] : t->height - 1;
    }
    if (t->raw_tile_size)
        cframe_target_format_set(cframe_raw_tile_format(t->raw_tile_size), &set->extra.format);
}

/* ---- Masks and flags ---- */

void cframe_attachments_mark_written(cframe_attachment_table *t, uint32_t bits)
{
    // Limited to attached bits, so an attachment that is not there cannot become written.
    t->written |= bits & t->attached;
}

void cframe_attachments_clear_written(cframe_attachment_table *t, uint32_t bits)
{
    // Bits outside the attached mask are left as they are, even when the caller names them.
    t->written &= ~(bits & t->attached);
}

void cframe_attachments_mark_read(cframe_attachment_table *t, uint32_t bits)
{
    t->read |= bits & t->attached;
}

uint32_t cframe_attachments_get_read_mask(const cframe_attachment_table *t)
{
    return t->read;
}

void cframe_attachments_set_read_flag(cframe_attachment_table *t, uint8_t value)
{
    t->read_flag = value;
}

// Rewrites the flag of each slot, not just the named ones: a slot outside bits, or an empty one,
// ends up with 0, and on == 0 clears them all.
void cframe_attachments_set_preload_bits(cframe_manager *manager, int on, uint32_t bits)
{
    for (cframe_attachment_slot &slot : manager->attachments.slots)
        slot.preload = on && slot.layer_count && (bits & slot.mask) != 0;
}

void cframe_attachment_slot_set_preload_flag(cframe_attachment_slot *slot, uint8_t value)
{
    slot->preload = value;
}

void cframe_attachments_set_layer_flags(cframe_attachment_table *t, uint8_t value)
{
    for_each_used_slot(t, [&](const cframe_attachment_slot &slot) {
        for (uint32_t i = 0; i < slot.layer_count; ++i)
            slot.layers[i].pending_write = slot.layers[i].pending_read = value;
    });
}

// Empty slots do not count against the answer, so a table with nothing attached gives 1.
int cframe_attachments_all_keep_flags(const cframe_attachment_table *t)
{
    int all = 1;
    for_each_used_slot(t, [&](const cframe_attachment_slot &slot) {
        if (slot.layer_count)
            all = all && slot.keep;
    });
    return all;
}

uint8_t cframe_attachments_any_layer_hint(const cframe_attachment_table *t)
{
    uint8_t hint = 0;
    for_each_used_slot(t, [&](const cframe_attachment_slot &slot) {
        // Once a hint is found, the loop condition skips the remaining layers and later slots, so
        // the first nonzero value is returned.
        for (uint32_t i = 0; i < slot.layer_count && !hint; ++i)
            hint = slot.layers[i].version_moved;
    });
    return hint;
}

// True when depth and stencil are the same template at the same level, compared by pointer and not
// by format. Both slots must have the layer, which also keeps the array accesses in range.
bool cframe_attachments_shares_depth_stencil(const cframe_attachment_table *t, uint32_t layer)
{
    const cframe_attachment_slot &d = t->slots[CFRAME_SLOT_DEPTH];
    const cframe_attachment_slot &s = t->slots[CFRAME_SLOT_STENCIL];
    return layer < d.layer_count && layer < s.layer_count && d.layers[layer].tmpl == s.layers[layer].tmpl &&
           d.layers[layer].level == s.layers[layer].level;
}

// Asks the depth slot's write instance for its format and falls back to the stencil slot's. With
// neither instance there is no format to judge, and the answer is false.
bool cframe_attachments_is_compressed_depth_stencil(const cframe_attachment_table *t, uint32_t layer)
{
    if (!cframe_attachments_shares_depth_stencil(t, layer))
        return false;
    const cobj_surface_instance *i = t->slots[CFRAME_SLOT_DEPTH].layers[layer].write_instance;
    if (!i)
        i = t->slots[CFRAME_SLOT_STENCIL].layers[layer].write_instance;
    if (!i)
        return false;
    return cframep_is_packed_depth_stencil(i->format);
}

bool cframe_manager_is_attachment_tracker(const cframe_manager *manager, const cdeps_tracker *tracker)
{
    // Layers may hold a null tracker, so without this test a null argument would match one of
    // them.
    if (!tracker)
        return false;
    for (const cframe_attachment_slot &slot : manager->attachments.slots)
        for (uint32_t i = 0; i < slot.layer_count; ++i)
            if (slot.layers[i].tracker == tracker)
                return true;
    return false;
}

// Drops the preloads of the named attachments on each layer and forgets that their contents are
// defined. A null layer set is allowed and skips the preload part. The attached and written masks
// are not touched.
void cframe_attachments_forget(cframe_attachment_table *t, cframe_layer_set *layers, uint32_t bits)
{
    for (uint32_t l = 0; layers && l < layers->layer_count; ++l)
        cframep_preload_release_masked(layers, l, bits);
    t->defined &= ~bits;
    t->store_masks[1] &= ~bits;
    t->store_masks[2] &= ~bits;
}

bool cframe_attachment_needs_post_frame_pass(uint32_t storage_mode, uint64_t format)
{
    return storage_mode == 1 && cframe_target_format_post_frame_class(format);
}

uint32_t cframe_attachments_query_state(const cframe_attachment_table *)
{
    return 0;
}

/* ---- Getters ---- */

int cframe_manager_get_attachment(cframe_manager *m, uint32_t kind, uint32_t index, uint32_t layer, uint32_t mode,
                                  cobj_surface_instance **out_instance, cdeps_tracker **out_tracker)
{
    // Cleared ahead of the checks so that a refused call leaves null in both outputs.
    if (out_instance)
        *out_instance = nullptr;
    if (out_tracker)
        *out_tracker = nullptr;
    cframe_attachment_slot *slot = cframe_attachments_slot(&m->attachments, kind, index);
    if (!slot || mode > 2)
        return CFRAME_ERROR_INVALID;
    int status = CFRAME_OK;
    // A missing layer sets the status but does not return, so mode 1 still widens the render area
    // below.
    if (layer >= slot->layer_count) {
        status = CFRAME_ERROR_INVALID;
    } else {
        cframe_attachment_layer &l = slot->layers[layer];
        if (out_instance) {
            // Mode 0, or a layer without a tracker, gets the template's current instance, which
            // comes with a reference to release, as set_attachment does. Otherwise the tracker
            // picks the instance for this frame.
            if (mode == 0 || !l.tracker) {
                *out_instance = cobj_surface_template_get_instance(l.tmpl);
            } else {
                status = cdeps_tracker_get_instance_for_frame(l.tracker, l.tmpl, out_instance, nullptr, m);
            }
        }
        if (out_tracker)
            *out_tracker = l.tracker;
    }
    if (mode == 1)
        cframe_manager_add_full_render_area(m);
    return status;
}

uint32_t cframe_manager_get_attachment_flags(cframe_manager *m, uint32_t kind, uint32_t index)
{
    const cframe_attachment_slot *slot = cframe_attachments_slot(&m->attachments, kind, index);
    return slot && slot->keep == 1 ? (uint32_t)CFRAME_ATTACH_KEEP : 0u;
}

// The format of layer 0 stands for the whole attachment, and 0 means there is none.
uint64_t cframe_manager_get_attachment_format(cframe_manager *m, uint32_t kind, uint32_t index)
{
    const cframe_attachment_slot *slot = cframe_attachments_slot(&m->attachments, kind, index);
    if (!slot || !slot->layer_count || !slot->layers[0].tmpl)
        return 0;
    return cobj_surface_template_get_format(slot->layers[0].tmpl);
}

uint32_t cframe_manager_get_attachment_level(cframe_manager *m, uint32_t kind, uint32_t index, uint32_t layer)
{
    const cframe_attachment_slot *slot = cframe_attachments_slot(&m->attachments, kind, index);
    // A missing layer gives 0, the same as a layer attached at level 0.
    return slot && layer < slot->layer_count ? slot->layers[layer].level : 0;
}

uint32_t cframe_manager_get_width(const cframe_manager *manager)
{
    return manager->attachments.width;
}

uint32_t cframe_manager_get_height(const cframe_manager *manager)
{
    return manager->attachments.height;
}

uint32_t cframe_manager_get_tiler_width(const cframe_manager *manager)
{
    return manager->attachments.tiler_width;
}

// Sets the size and layer count used while nothing is attached; occupied slots still decide both.
// The sample type is reset first because the size and tile choice read it, and the result is that
// of applying the layer count.
int cframe_manager_set_default_size(cframe_manager *m, uint32_t width, uint32_t height, uint32_t layers)
{
    cframe_attachment_table *t = &m->attachments;
    t->default_width = width;
    t->default_height = height;
    t->default_layers = layers;
    t->sample_type = 0;
    cframe_attachments_update_dimensions(t);
    return apply_layer_count(m);
}

/* ---- Size changes ---- */

int cframe_manager_prepare_attachment_resize(cframe_manager *m, uint32_t kind, uint32_t index,
                                             cobj_surface_template *first)
{
    // Called before the slot is changed, so that the old and new sizes can be compared. If the new
    // template would alter the framebuffer size after work was recorded, that work is saved and
    // recording restarts. A null first stands for removing the attachment, and only the first
    // layer's template is considered.
    cframe_attachment_table *t = &m->attachments;
    cframe_attachment_slot *slot = cframe_attachments_slot(t, kind, index);
    if (!slot)
        return CFRAME_ERROR_INVALID;
    uint32_t old_w, old_h, new_w, new_h;
    template_size(t, slot->layer_count ? slot->layers[0].tmpl : nullptr, &old_w, &old_h);
    template_size(t, first, &new_w, &new_h);
    if ((old_w == new_w && old_h == new_h) || (!slot->layer_count && !first))
        return CFRAME_OK;
    if ((old_w != t->width || old_h != t->height) && (!first || (new_w >= t->width && new_h >= t->height)))
        return CFRAME_OK;

    /* The framebuffer with the new template in this attachment's place. */
    cframe_render_target_set set;
    // The trial is made on a scratch set, so the table itself stays unchanged.
    cframe_attachments_fill_set(&set, t, 0);
    cframe_render_target *targets[CFRAME_ATTACHMENT_SLOTS] = { &set.colour[0], &set.colour[1], &set.colour[2],
                                                               &set.colour[3], &set.depth, &set.stencil };
    // The pointer difference is the slot number, so targets must list the set's members in the
    // same order as the slots.
    cframe_render_target *mine = targets[slot - t->slots];
    mine->tmpl = first;
    // Without this the loop below would skip a new colour past the current count: with a count of
    // 1 and index 2 it becomes 3.
    if (kind == CFRAME_KIND_COLOUR && index >= set.colour_count)
        set.colour_count = index + 1;
    uint32_t min_w = 0, min_h = 0, attachments = 0;
    for (uint32_t s = 0; s < CFRAME_ATTACHMENT_SLOTS; ++s) {
        if ((s < CFRAME_COLOUR_TARGETS && s >= set.colour_count) || !targets[s]->tmpl)
            continue;
        uint32_t w, h;
        template_size(t, targets[s]->tmpl, &w, &h);
        // The first attachment found seeds the minimum. Unlike in update_dimensions a zero size
        // takes part here, and the check for empty minimums below then ends the call.
        min_w = attachments == 0 || w < min_w ? w : min_w;
        min_h = attachments == 0 || h < min_h ? h : min_h;
        attachments++;
    }
    if (first && attachments == 1)
        return CFRAME_OK;
    // The last attachment is going away, so there is no new size to restart at; a recorded frame
    // is ended.
    if (!first && attachments == 0) {
        if (m->state == CFRAME_STATE_RECORDED)
            cframe_frame_end(m->frame);
        return CFRAME_OK;
    }
    if (!min_w || !min_h || (min_w == t->width && min_h == t->height))
        return CFRAME_OK;
    bool all_dirty = true;
    // One dirty bit per layer, 32 to a word: layer 37 is bit 5 of word 1. The loop stops at the
    // first layer that is not dirty.
    for (uint32_t l = 0; l < m->layer_count && all_dirty; ++l)
        all_dirty = (m->layer_state.dirty.words[l / 32] >> (l % 32)) & 1u;
    bool changed = false;
    // Eight words cover 256 layers. A bit in either set means that jobs exist which were built for
    // the old size.
    for (uint32_t w = 0; w < 8; ++w)
        changed = changed || m->job_chains.tiler_layers.words[w] || m->job_chains.kind8_layers.words[w];
    // With every layer dirty and no such jobs, nothing depends on the old size.
    if (all_dirty && !changed)
        return CFRAME_OK;

    /* Work was recorded at the old size: save it per layer and restart. */
    cframep_update_tiler_hint(m);
    // Removes the changing attachment's own bits from the attached mask: stencil loses bits 16 to
    // 23, depth loses bit 24 and the combined kind loses both.
    const uint32_t keep = kind == CFRAME_KIND_STENCIL         ? 0xFF00FFFFu
                          : kind == CFRAME_KIND_DEPTH         ? 0xFEFFFFFFu
                          : kind == CFRAME_KIND_DEPTH_STENCIL ? 0xFE00FFFFu
                                                              : ~cframe_colour_bits(index);
    return cframep_save_layers_and_restart(m, slot, t->attached & keep);
}

/* ---- Setting an attachment ---- */

namespace {

// Replaces what a slot holds. It takes a reference on each template, settles the old contents,
// allocates and handles the size change, and only then swaps the layers, so a failure before the
// swap leaves the old layers in place. Exits before the swap give the new references back; after
// it the slot owns them. Trackers are stored without a reference, so they must outlive their stay
// in the slot.
int set_attachment(cframe_manager *m, cframe_attachment_slot *slot, uint32_t kind, uint32_t index,
                   cobj_surface_template *const *templates, cdeps_tracker *const *trackers, const uint32_t *levels,
                   uint32_t n, uint32_t flags)
{
    cframe_attachment_table *t = &m->attachments;
    slot->kind = kind;
    // Needed at the end to clear the old bits from the attached mask: going from depth and stencil
    // to depth alone would otherwise leave the stencil bits set.
    const uint32_t old_mask = slot->mask;
    if (kind == CFRAME_KIND_DEPTH || kind == CFRAME_KIND_DEPTH_STENCIL)
        slot->mask = kind == CFRAME_KIND_DEPTH ? CFRAME_BITS_DEPTH : CFRAME_BITS_DEPTH_STENCIL;
    /* Depth given again as depth and stencil (or back) is a change. */
    if (n == slot->layer_count && (slot->mask == old_mask || n == 0)) {
        // A missing tracker array compares as null and a missing level array as 0, the same values
        // the store below uses. A match returns before any reference is taken.
        bool same = true;
        for (uint32_t i = 0; i < n && same; ++i) {
            const cframe_attachment_layer &l = slot->layers[i];
            same = l.tmpl == templates[i] && l.tracker == (trackers ? trackers[i] : nullptr) &&
                   l.level == (levels ? levels[i] : 0);
        }
        if (same)
            return CFRAME_OK;
    }

    // Must come before the old layers are released, since a template can be in both lists and the
    // slot might hold its last reference.
    for (uint32_t i = 0; i < n; ++i)
        cobj_surface_template_retain(templates[i]);
    int status = CFRAME_OK;
    if (slot->layer_count) {
        if (!(flags & CFRAME_ATTACH_PRESERVE)) {
            if (!(t->defined & slot->mask) && slot->preload)
                status = cframe_manager_flush(m, nullptr, 1, 0);
        } else {
            // The far corner is inclusive, so 639 + 1 matches a width of 640.
            const bool covers = t->render_area[2] + 1 == t->width && t->render_area[3] + 1 == t->height;
            if ((t->defined & slot->mask) || !covers || t->tile_map.enabled) {
                status = cframe_manager_refresh_attachments(m, slot->mask, 0);
                if (status == CFRAME_OK) {
                    cframe_manager_add_full_render_area(m);
                    status = cframep_frame_start_full(m, 1);
                }
            }
            // The attached mask still describes the old surfaces here, so this marks the outgoing
            // contents as written.
            if (status == CFRAME_OK)
                t->written |= slot->mask & t->attached;
        }
        // Seen later through colours_unchanged, which cframe_attachments_fill_set derives from
        // this flag.
        if (kind == CFRAME_KIND_COLOUR)
            t->colours_changed = 1;
    }
    if (status != CFRAME_OK) {
        drop_templates(templates, n);
        return status;
    }

    // A new array is needed only when the layer count grows; otherwise the existing one is reused.
    // Allocating before the old layers go means that running out of memory costs the slot nothing.
    cframe_attachment_layer *fresh = nullptr;
    if (n > slot->layer_count) {
        fresh = static_cast<cframe_attachment_layer *>(
            cframep_alloc_fails() ? nullptr
                                  : cmem_heap_alloc(cmem_cctx_default_heap(m->ctx), n * sizeof(cframe_attachment_layer)));
        if (!fresh) {
            drop_templates(templates, n);
            return CFRAME_ERROR_OUT_OF_MEMORY;
        }
    }
    status = cframe_manager_prepare_attachment_resize(m, kind, index, n ? templates[0] : nullptr);
    // Levels are checked while the old layers are still in place. When levels are given, a
    // template without a current instance is refused too, as there is nothing to check against.
    for (uint32_t i = 0; status == CFRAME_OK && levels && i < n; ++i) {
        cobj_surface_instance *current = cobj_surface_template_get_instance(templates[i]);
        if (!current || !cobj_instance_has_level(current, levels[i]))
            status = CFRAME_ERROR_INVALID;
        cobj_surface_instance_release(current);
    }
    if (status != CFRAME_OK) {
        drop_templates(templates, n);
        cmem_heap_free(fresh);
        return status;
    }

    // From here the old layers cannot be restored. The loop needs the old layer count, which is
    // why it is updated only afterwards.
    for (uint32_t i = 0; i < slot->layer_count; ++i)
        release_layer(slot->layers[i]);
    if (fresh) {
        cmem_heap_free(slot->layers);
        slot->layers = fresh;
    }
    if (n == 0) {
        cmem_heap_free(slot->layers);
        slot->layers = nullptr;
        slot->format = t->default_formats[slot_default(*slot)];
    }
    slot->layer_count = n;
    for (uint32_t i = 0; i < n; ++i) {
        cframe_attachment_layer &l = slot->layers[i];
        // New memory is uninitialised and a reused entry still holds stale values. The instances
        // must start as null, or release_layer would later release garbage or release something
        // twice.
        l = {};
        l.tmpl = templates[i];
        l.tracker = trackers ? trackers[i] : nullptr;
        l.level = levels ? levels[i] : 0;
        l.pending_write = l.pending_read = 1;
    }
    slot->preload = 0;
    slot->keep = (flags & CFRAME_ATTACH_KEEP) ? 1 : 0;
    // Clears the old and the new bits before setting the new ones, so a changed depth mask leaves
    // nothing behind.
    t->attached &= ~(old_mask | slot->mask);
    if (n)
        t->attached |= slot->mask;

    if (n) {
        // The first layer's format is used for the whole slot.
        const uint64_t word = cobj_surface_template_get_format(templates[0]);
        cframe_target_format_set(word, &slot->format);
        if (flags & CFRAME_ATTACH_NO_CONVERSION) {
            cframe_target_format_set_no_conversion(&slot->format);
            // Computed again because the no-conversion change has just altered the format it is
            // derived from.
            cframe_target_format_compute_swizzle(&slot->format);
        }
        // A wide-block CFB format is refused when another occupied colour slot also has the
        // wide-block bit. The slot being set is skipped so that it does not conflict with itself.
        if (cobj_format_layout(word) == COBJ_LAYOUT_CFB && (word & COBJ_FORMAT_CFB_WIDE_BLOCK)) {
            for (uint32_t c = 0; c < CFRAME_COLOUR_TARGETS; ++c) {
                const cframe_attachment_slot &other = t->slots[c];
                if (&other == slot || !other.layer_count)
                    continue;
                const uint64_t w = other.layers[0].tmpl ? cobj_surface_template_get_format(other.layers[0].tmpl) : 0;
                if (cobj_format_layout(w) != 0 && (w & COBJ_FORMAT_CFB_WIDE_BLOCK))
                    return CFRAME_ERROR_INVALID;
            }
        }
    }

    // Order matters: the count comes from the slots just filled, and both the layer set and the
    // size calculation use it.
    t->colour_count = colour_count_of(t);
    cframe_layer_set_set_target_count(&m->layer_set, t->colour_count);
    cframe_attachments_update_dimensions(t);
    for (uint32_t i = 0; i < n; ++i) {
        cobj_surface_instance *current = cobj_surface_template_get_instance(templates[i]);
        // Notes the surface version at the time of attaching. A template without a current
        // instance keeps the zeroed stamp.
        if (current)
            cobj_surface_instance_get_version(current, &slot->layers[i].stamp);
        cobj_surface_instance_release(current);
    }
    status = apply_layer_count(m);
    // No templates are dropped here: the slots owned them, and apply_layer_count has already
    // released the slots.
    if (status != CFRAME_OK)
        return status;

    // Without the undefined flag the contents count as defined and are no longer invalidated. With
    // it they are not defined, and they are also marked invalidated unless the caller asked to
    // preserve. In both cases an emptied slot loses its written bits.
    if (!(flags & CFRAME_ATTACH_UNDEFINED)) {
        t->defined |= slot->mask;
        cframe_manager_mark_attachment_changed(m, kind, index);
        if (n == 0)
            t->written &= ~slot->mask;
        m->invalidated &= ~slot->mask;
    } else {
        t->defined &= ~slot->mask;
        if (n == 0)
            t->written &= ~slot->mask;
        cframe_manager_mark_attachment_changed(m, kind, index);
        if (flags & CFRAME_ATTACH_PRESERVE)
            m->invalidated &= ~slot->mask;
        else
            m->invalidated |= slot->mask;
    }
    return CFRAME_OK;
}

} // namespace

int cframe_manager_set_attachment(cframe_manager *m, uint32_t kind, uint32_t index,
                                  cobj_surface_template *const *templates, cdeps_tracker *const *trackers,
                                  const uint32_t *levels, uint32_t count, uint32_t flags)
{
    // The arguments are checked before anything changes. A count of 0 needs no template array and
    // detaches whatever the slot holds.
    cframe_attachment_slot *slot = cframe_attachments_slot(&m->attachments, kind, index);
    if (!slot || count > CFRAME_MAX_LAYERS || (count && !templates))
        return CFRAME_ERROR_INVALID;
    for (uint32_t i = 0; i < count; ++i)
        if (!templates[i])
            return CFRAME_ERROR_INVALID;
    const int status = set_attachment(m, slot, kind, index, templates, trackers, levels, count, flags);
    /* Whatever happened, the tile map follows the framebuffer's size and
     * the next operation records the frame start again. */
    cframe_tile_map_set_size(&m->attachments.tile_map, m->attachments.tiler_width, m->attachments.height,
                             &m->frame->memory.host_alloc);
    cframe_manager_set_frame_start_recorded(m, 0);
    return status;
}

/* ---- Writes recorded outside the frame's draws ---- */

int cframe_manager_record_attachment_write(cframe_manager *m, uint32_t kind, uint32_t index, uint32_t layer,
                                           cobj_surface_instance *instance, cdeps_tracker *tracker)
{
    cframe_attachment_slot *slot = cframe_attachments_slot(&m->attachments, kind, index);
    if (!slot || !instance)
        return CFRAME_ERROR_INVALID;
    cframe_render_target_set set;
    cframe_attachments_fill_set(&set, &m->attachments, layer);
    // Holds only for a single-layer attachment whose instance is exactly the framebuffer's size.
    // The operation then gets 0 as its second mask, where a partial or layered write passes the
    // slot's mask.
    const bool covers = slot->layer_count == 1 && instance->width == m->attachments.width &&
                        instance->height == m->attachments.height;
    const uint32_t mask = slot->mask;
    cframe_op_summary summary;
    cframe_op_summary_init(&summary);
    int status = cframep_build_operation(m, &summary, &set, 4, instance, index, layer, kind, tracker, mask,
                                         covers ? 0 : mask, nullptr);
    // Each step runs only if the one before succeeded, and the resource use is recorded only when
    // there is a tracker to record it with.
    if (status == CFRAME_OK)
        status = cframe_manager_end_operation(m, &summary);
    if (status == CFRAME_OK && tracker)
        status = cframe_manager_use_resource(m, 1, 1, instance, tracker, 1);
    return status;
}

int cframe_manager_apply_damage_region(cframe_manager *m, uint32_t kind, uint32_t index, uint32_t layer,
                                       cobj_surface_instance *instance, cdeps_tracker *tracker, uint32_t count,
                                       const cframe_rect *rects)
{
    cframe_attachment_slot *slot = cframe_attachments_slot(&m->attachments, kind, index);
    if (!slot)
        return CFRAME_ERROR_INVALID;
    m->damage_byte = 0;
    cframe_render_target_set set;
    cframe_attachments_fill_set(&set, &m->attachments, layer);
    cframe_op_summary summary;
    cframe_op_summary_init(&summary);
    cstate_job_list list;
    cframep_job_list_init(&list);
    // Draws the rectangles into the job list first, because the operation built next takes that
    // list. A failure here means that no operation is built or ended.
    int status = cframe_aux_draw_rects(&m->aux_draw_state, &m->frame->memory, &set, &list, layer, count, rects);
    if (status == CFRAME_OK)
        status = cframep_build_operation(m, &summary, &set, 2, instance, index, layer, kind, tracker, slot->mask,
                                         slot->mask, &list);
    if (status == CFRAME_OK)
        status = cframe_manager_end_operation(m, &summary);
    return status;
}
