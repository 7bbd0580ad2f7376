/* The draw state: the GPU-side mirror of what a draw needs. Binders record
 * what became stale in the dirty word or the per-stage dirty bytes; the job
 * builder rebuilds exactly that and clears the marks it consumed. One thread
 * at a time; only program and texture counts are atomic (they are shared
 * between contexts). */
#include "cframe/src/zuno_cframe_priv.h"
#include "gles/zuno_gles_render_state.h"

#include <string.h>

/* The null attribute format, in bits 10..31 of an attribute descriptor. */
#define CSTATEP_NULL_FORMAT 0x5F0E7u

// Fills the whole array, so that each kind of resource is stale for all stages at once.
static void cstatep_all_stages_dirty(cstate_draw_state *s)
{
    memset(s->stage_dirty, CSTATE_ALL_STAGES, sizeof(s->stage_dirty));
}

/* Every setter below that changes what a draw reads counts the change: the
 * job builder copies its kept draw only while the count stands. Setters
 * count even when they store the value already held, unless they test it
 * first anyway. */
static inline void cstatep_changed(cstate_draw_state *s)
{
    ++s->changes;
}

void cstate_note_change(cstate_draw_state *s)
{
    cstatep_changed(s);
}

// Overwrites the state without releasing anything, so it must not run on one that still holds a
// program or textures. The fields set after the clearing are those whose starting value is not
// zero.
void cstate_init(cstate_draw_state *s)
{
    memset(s, 0, sizeof(*s));
    s->target_count = 1;
    s->layer_count = 1;
    s->draw_buffer_mask = 15;
    s->fragment_key = 0xffffffffu;
    render_state_init_default_words(s->render_defaults);
}

// Binding null through the usual binders gives back the references held on the program and the
// texture records.
void cstate_term(cstate_draw_state *s)
{
    cstate_bind_program(s, nullptr);
    for (uint32_t n = 0; n < CSTATE_RESOURCE_SLOTS; ++n)
        cstate_bind_texture_record(s, n, nullptr);
}

// Marks everything stale even when the same memory is set again. The stored frame identity is left
// alone; cstate_check_frame_change compares it separately.
void cstate_set_frame_memory(cstate_draw_state *s, cframe_frame_memory *memory)
{
    s->frame_memory = memory;
    cstatep_changed(s);
    s->dirty = CSTATE_DIRTY_ALL;
    cstatep_all_stages_dirty(s);
}

// Returns 1 and marks everything stale when the frame differs from the one seen at the last call.
// The identity is the first 8 bytes of the frame memory, so their place in that struct matters
// here.
int cstate_check_frame_change(cstate_draw_state *s)
{
    uint64_t identity = 0;
    if (s->frame_memory)
        memcpy(&identity, s->frame_memory, sizeof(identity)); /* sequence and frame id */
    // Zero never counts as unchanged: without frame memory, each call reports a change.
    if (identity != 0 && identity == s->frame_identity)
        return 0;
    s->frame_identity = identity;
    cstatep_changed(s);
    s->dirty = CSTATE_DIRTY_ALL;
    s->point_counter = 0;
    cstatep_all_stages_dirty(s);
    return 1;
}

void cstate_bind_program(cstate_draw_state *s, cutils_refcount *program)
{
    // Rebinding the same program costs nothing: no count moves, no mark is set and the kept draw
    // stays usable.
    if (s->program == program)
        return;
    // The new program is retained and stored before the old one is released, so the state never
    // points at a program whose reference it has given up.
    if (program)
        cutils_refcount_retain(program);
    cutils_refcount *old = s->program;
    s->program = program;
    cstatep_changed(s);
    if (old)
        cutils_refcount_release(old);
    s->dirty |= CSTATE_DIRTY_RENDER;
    cstatep_all_stages_dirty(s);
    // A new program also needs its pre-jobs considered again; the bits are added to those already
    // pending.
    s->pending_prejobs |= CSTATE_PREJOB_POINT | CSTATE_PREJOB_VERTEX | CSTATE_PREJOB_COMPUTE;
}

// The state holds a reference on the texture in the slot's second half; the first half belongs to
// the sampler. An index out of range is ignored.
void cstate_bind_texture_record(cstate_draw_state *s, uint32_t n, cstate_texture_record *record)
{
    if (n >= CSTATE_RESOURCE_SLOTS)
        return;
    cstate_texture_record *old = static_cast<cstate_texture_record *>(s->slots[n].second);
    if (old == record)
        return;
    if (record)
        cutils_refcount_retain(&record->ref);
    s->slots[n].second = record;
    cstatep_changed(s);
    if (old)
        cutils_refcount_release(&old->ref);
    s->stage_dirty[CSTATE_DIRTY_TEXTURES] = CSTATE_ALL_STAGES;
}

// Samplers are not counted. The link is the record's owner pointer, through which later edits find
// the state to mark, so the record must outlive its binding.
void cstate_bind_sampler_record(cstate_draw_state *s, uint32_t n, cstate_sampler_record *record)
{
    if (n >= CSTATE_RESOURCE_SLOTS)
        return;
    cstate_sampler_record *old = static_cast<cstate_sampler_record *>(s->slots[n].first);
    // The old owner is cleared before the new one is set. In the other order, binding the same
    // record again would leave it without an owner.
    if (old)
        old->owner = nullptr;
    if (record)
        record->owner = s;
    s->slots[n].first = record;
    cstatep_changed(s);
    s->stage_dirty[CSTATE_DIRTY_SAMPLERS] = CSTATE_ALL_STAGES;
}

// Mapping hands out the record itself, so edits land in place. The draw state learns of them at
// the unmap, which must be told whether something changed.
cstate_sampler_record *cstate_sampler_state_map(cstate_sampler_record *record)
{
    return record;
}

// An unbound record has no owner, so its edits mark nothing; binding it later marks the samplers
// anyway.
void cstate_sampler_state_unmap(cstate_sampler_record *record, int changed)
{
    if (changed && record->owner) {
        record->owner->stage_dirty[CSTATE_DIRTY_SAMPLERS] = CSTATE_ALL_STAGES;
        cstatep_changed(record->owner);
    }
}

uint32_t cstate_sampler_get_compare(const cstate_sampler_record *record)
{
    return record->compare;
}

// Returns whether the descriptor changed, which suits the changed argument of the unmap; this
// setter marks no draw state itself.
int cstate_sampler_set_compare(cstate_sampler_record *record, uint32_t value)
{
    const uint8_t old = record->descriptor[2];
    // Bit 6 of the third descriptor byte takes the low bit of the value, and the other bits stay:
    // 0x05 with value 1 becomes 0x45.
    const uint8_t now = (uint8_t)((old & ~0x40u) | ((value & 1u) << 6));
    if (now == old)
        return 0;
    record->descriptor[2] = now;
    record->compare = value;
    return 1;
}

/* Binding a block makes this draw state its owner and frees the previous
 * block from it, so that the previous block's later edits dirty nothing. */
template <typename Block>
static void cstatep_bind_block(cstate_draw_state *s, Block *&slot, Block *block, uint32_t bit)
{
    // Clearing first matters when slot and block are the same: the block then still ends up owned
    // by this state.
    if (slot)
        slot->owner = nullptr;
    if (block)
        block->owner = s;
    slot = block;
    s->dirty |= bit;
    cstatep_changed(s);
}

// The shared unmap of viewport and render blocks: a changed block marks its bit in the owner's
// dirty word, and an unowned one marks nothing.
template <typename Block> static void cstatep_unmap_block(Block *block, int changed, uint32_t bit)
{
    if (changed && block->owner) {
        block->owner->dirty |= bit;
        cstatep_changed(block->owner);
    }
}

void cstate_bind_viewport_state(cstate_draw_state *s, cstate_viewport_block *block)
{
    cstatep_bind_block(s, s->viewport, block, CSTATE_DIRTY_VIEWPORT);
}

cstate_viewport_block *cstate_viewport_state_map(cstate_viewport_block *block)
{
    return block;
}

void cstate_viewport_state_unmap(cstate_viewport_block *block, int changed)
{
    cstatep_unmap_block(block, changed, CSTATE_DIRTY_VIEWPORT);
}

void cstate_bind_render_state(cstate_draw_state *s, cstate_render_block *block)
{
    cstatep_bind_block(s, s->render, block, CSTATE_DIRTY_RENDER);
}

cstate_render_block *cstate_render_state_map(cstate_render_block *block)
{
    return block;
}

void cstate_render_state_unmap(cstate_render_block *block, int changed)
{
    cstatep_unmap_block(block, changed, CSTATE_DIRTY_RENDER);
}

// The vertex input sits in the extra slot after the texture and sampler slots, which their
// binders' range checks cannot reach. It gets no owner pointer, so edits to the record do not mark
// this state.
void cstate_bind_vertex_input(cstate_draw_state *s, cstate_vertex_input *record)
{
    s->slots[CSTATE_RESOURCE_SLOTS].first = record;
    s->dirty |= CSTATE_DIRTY_VERTEX;
    cstatep_changed(s);
}

void cstate_set_image_input(cstate_draw_state *s, cstate_vertex_input *record)
{
    /* Read afresh by every compute and fragment build: no dirty mark. */
    s->slots[CSTATE_RESOURCE_SLOTS].second = record;
    cstatep_changed(s);
}

void cstate_set_transform_feedback(cstate_draw_state *s, cstate_xfb *xfb)
{
    s->xfb = xfb;
    s->dirty |= CSTATE_DIRTY_XFB;
    cstatep_changed(s);
}

// A newly bound render state is brought up to date with the target's index, the target count and
// the stored format. Together with the two setters below, this lets targets and states be set in
// either order.
void cstate_set_blend_target(cstate_draw_state *s, uint32_t n, render_state *state)
{
    if (n >= CSTATE_TARGETS)
        return;
    s->render_states[n] = state;
    cstatep_changed(s);
    if (!state)
        return;
    const cstate_target_format &target = s->targets[n];
    render_state_set_target_index(state, n, s->target_count);
    render_state_set_target_format(state, &target.format, target.b, target.a);
}

// The format is kept by value for render states bound later and passed on to the one bound now.
// Note that the render state takes b before a.
void cstate_set_target_format(cstate_draw_state *s, uint32_t n, const cobj_pixel_format *format, uint32_t a,
                              uint32_t b)
{
    if (n >= CSTATE_TARGETS)
        return;
    cstate_target_format &target = s->targets[n];
    target.format = format ? *format : 0;
    target.b = b;
    target.a = a;
    cstatep_changed(s);
    render_state *state = static_cast<render_state *>(s->render_states[n]);
    if (state)
        render_state_set_target_format(state, format, b, a);
}

void cstate_set_target_count(cstate_draw_state *s, uint32_t count)
{
    s->target_count = count;
    cstatep_changed(s);
    // The count is stored as given, but the loop stops at the target array's end. Each bound state
    // is told again, since it was given the old count along with its index.
    for (uint32_t n = 0; n < count && n < CSTATE_TARGETS; ++n) {
        render_state *state = static_cast<render_state *>(s->render_states[n]);
        if (state)
            render_state_set_target_index(state, n, count);
    }
}

void cstate_set_draw_buffer_mask(cstate_draw_state *s, uint32_t mask)
{
    if (s->draw_buffer_mask == mask)
        return;
    s->draw_buffer_mask = mask;
    s->dirty |= CSTATE_DIRTY_RENDER;
    cstatep_changed(s);
}

void cstate_set_layer_count(cstate_draw_state *s, uint32_t count)
{
    s->layer_count = count;
    cstatep_changed(s);
}

// The 12 bytes are split 8 and 4 over two fields. Copying by bytes puts no alignment demand on the
// caller's record.
void cstate_set_raster_state(cstate_draw_state *s, const uint8_t record[12])
{
    memcpy(&s->raster_word, record, 8);
    memcpy(&s->raster_word_high, record + 8, 4);
    cstatep_changed(s);
}

void cstate_set_pipeline_state(cstate_draw_state *s, const uint8_t record[24])
{
    memcpy(s->primitive_template, record, 24);
    cstatep_changed(s);
}

void cstate_set_rasterizer_discard(cstate_draw_state *s, uint8_t on)
{
    s->rasterizer_discard = on;
    cstatep_changed(s);
}

void cstate_set_line_width(cstate_draw_state *s, float width)
{
    s->line_width = width;
    cstatep_changed(s);
}

float cstate_get_line_width(const cstate_draw_state *s)
{
    return s->line_width;
}

void cstate_set_occlusion_address(cstate_draw_state *s, uint64_t address)
{
    s->occlusion_address = address;
    cstatep_changed(s);
}

void cstate_set_xfb_flag(cstate_draw_state *s, uint8_t flag)
{
    /* Captured draws set it on every draw: an unchanged flag keeps the
     * kept draw. */
    if (s->xfb_overflow == flag)
        return;
    s->xfb_overflow = flag;
    cstatep_changed(s);
}

uint8_t cstate_get_xfb_flag(const cstate_draw_state *s)
{
    return s->xfb_overflow;
}

void cstate_bind_buffer(cstate_draw_state *s, uint32_t n, uint64_t address, uint32_t size)
{
    if (n >= CSTATE_UNIFORM_BINDINGS)
        return;
    s->uniform_buffers[n].address = address;
    s->uniform_buffers[n].size = size;
    s->stage_dirty[CSTATE_DIRTY_UNIFORM_BUFFERS] = CSTATE_ALL_STAGES;
    cstatep_changed(s);
}

// Sets no dirty mark, just the change count, unlike the uniform buffers above.
void cstate_set_atomic_counter_address(cstate_draw_state *s, uint32_t n, uint64_t address)
{
    if (n < CSTATE_ATOMIC_COUNTER_SLOTS) {
        s->atomic_counters[n] = address;
        cstatep_changed(s);
    }
}

// The right side is the number of bits in sysvals_set: an array of 16 bytes gives 64 * 16 / 8 =
// 128.
static_assert(CSTATE_SYSVAL_SLOTS <= 64 * sizeof(((cstate_draw_state *)nullptr)->sysvals_set) / 8,
              "a bit a system-value slot");

void cstate_set_sysval(cstate_draw_state *s, uint32_t n, void *pointer, uint32_t size)
{
    if (n >= CSTATE_SYSVAL_SLOTS)
        return;
    s->sysvals[n].pointer = pointer;
    s->sysvals[n].size = size;
    // Slot 70 is bit 6 of word 1. The bit says the slot was set, even if the pointer given is
    // null.
    s->sysvals_set[n / 64] |= 1ull << (n % 64);
    ++s->sysval_changes;
    cstatep_changed(s);
}

void *cstate_get_sysval(const cstate_draw_state *s, uint32_t n)
{
    return n < CSTATE_SYSVAL_SLOTS ? s->sysvals[n].pointer : nullptr;
}

void cstate_clear_sysvals(cstate_draw_state *s)
{
    memset(s->sysvals, 0, sizeof(s->sysvals));
    cstatep_changed(s);
}

void cstate_set_builtin_word(cstate_draw_state *s, uint32_t n, uint64_t value)
{
    static_assert(CSTATE_BUILTIN_WORDS <= 8, "one mask bit a word");
    if (n >= CSTATE_BUILTIN_WORDS)
        return;
    s->builtin_words[n] = value;
    // The mask tells which words are nonzero: storing 5 in word 3 sets bit 3 (0x08), and storing 0
    // there clears it again.
    s->builtin_word_mask = (uint8_t)((s->builtin_word_mask & ~(1u << n)) | (value ? 1u << n : 0u));
    cstatep_changed(s);
}

/* ---- Attribute records ---- */

void cstate_address_set(cstate_vertex_input *record, uint64_t address)
{
    record->address = address;
}

uint64_t cstate_address_get(const cstate_vertex_input *record)
{
    return record->address;
}

void cstate_vertex_input_set_count(cstate_vertex_input *record, uint32_t count)
{
    record->buffer_count = count;
}

// The count is the low 28 bits of the word; the setter stores the word whole, so its top four bits
// do not show up here.
uint32_t cstate_vertex_input_get_count(const cstate_vertex_input *record)
{
    return record->buffer_count & 0x0FFFFFFFu;
}

uint32_t *cstate_vertex_input_attribute(cstate_vertex_input *record, uint32_t n)
{
    return n < CSTATE_ATTRIBUTES ? record->attributes[n] : nullptr;
}

// The buffer descriptors lie directly behind the record, 16 bytes each, so buffer 2 starts 32
// bytes past its end. The record must be allocated with room for them, and n is not checked here.
uint8_t *cstate_vertex_input_buffer(cstate_vertex_input *record, uint32_t n)
{
    return reinterpret_cast<uint8_t *>(record + 1) + 16 * (size_t)n;
}

void cstate_vertex_input_mark_attributes(cstate_vertex_input *record, uint32_t value, uint32_t mask)
{
    ZUNO_UNUSED(value);
    record->dirty |= mask;
}

// Buffers and attributes share one dirty word, so their masks must come from one set of bits.
void cstate_vertex_input_mark_buffers(cstate_vertex_input *record, uint32_t value, uint32_t mask)
{
    cstate_vertex_input_mark_attributes(record, value, mask);
}

// The low 10 bits of the first word survive and the rest becomes the null format: 0x403 turns into
// 0x17C39C03. The other words of the attribute are untouched.
void cstate_vertex_input_init_attributes(cstate_vertex_input *record)
{
    for (uint32_t n = 0; n < CSTATE_ATTRIBUTES; ++n)
        record->attributes[n][0] = (record->attributes[n][0] & 0x3FFu) | CSTATEP_NULL_FORMAT << 10;
}

/* ---- Transform-feedback records ---- */

void cstate_xfb_clear(cstate_xfb *xfb)
{
    memset(xfb, 0, sizeof(*xfb));
}

void cstate_xfb_set_buffer(cstate_xfb *xfb, uint32_t n, uint64_t address, uint64_t size)
{
    if (n >= 4)
        return;
    xfb->buffers[n].address = address;
    // Rounded down to 64 bytes beside the exact address: 0x1234 is kept as given and also as
    // 0x1200. The size is not adjusted for the difference.
    xfb->buffers[n].aligned_address = address & ~(uint64_t)63;
    xfb->buffers[n].size = size;
}

// Rewinds the four buffers to their start while addresses and sizes stay bound; cstate_xfb_clear
// drops those too.
void cstate_xfb_reset_offsets(cstate_xfb *xfb)
{
    for (cstate_xfb_buffer &b : xfb->buffers)
        b.offset = 0;
}

void cstate_xfb_nop(cstate_xfb *xfb)
{
    ZUNO_UNUSED(xfb);
}
