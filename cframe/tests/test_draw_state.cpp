/* The draw state: binders, dirty marks, map/unmap through the owner
 * pointer. A plain record: no context needed. */
#include "cframe/tests/cframe_test_util.h"

#include <memory>

namespace {

// The record has to stay the first member: texture_destroy casts a record pointer straight to this
// struct. The counter lies outside the record, so clearing the record in texture_init leaves it
// alone.
struct counted_texture {
    cstate_texture_record record;
    int destroyed = 0;
};

// Runs when the last reference to a texture goes. It walks from the embedded count back to the
// record and from there to the counter; it frees nothing, because the textures live on the test's
// stack.
void texture_destroy(cutils_refcount *ref)
{
    cstate_texture_record *record = CUTILS_CONTAINER_OF(ref, cstate_texture_record, ref);
    ++reinterpret_cast<counted_texture *>(record)->destroyed;
}

void texture_init(counted_texture *t)
{
    // The record is cleared before the count is set up; the other way round the memset would wipe
    // the count and the destroy callback.
    memset(&t->record, 0, sizeof(t->record));
    cutils_refcount_init(&t->record.ref, texture_destroy);
}

/* The state with every mark cleared, as after a job build consumed them. */
void consume(cstate_draw_state *s)
{
    // Marks live in three places: the dirty word, one byte per stage group, and the pending
    // prejobs. All three go to zero, so that a later expectation sees just the marks of the calls
    // after this one.
    s->dirty = 0;
    memset(s->stage_dirty, 0, sizeof(s->stage_dirty));
    s->pending_prejobs = 0;
}

} // namespace

class cstate_test : public ::testing::Test {
public:
    std::unique_ptr<cstate_draw_state> s{ new cstate_draw_state };
    std::unique_ptr<cstate_draw_state> other{ new cstate_draw_state };
    void SetUp() override
    {
        cstate_init(s.get());
        cstate_init(other.get());
    }
    void TearDown() override
    {
        // Some tests have already called cstate_term by the time this runs, so a terminated state
        // must stand a second call without giving any reference back twice.
        cstate_term(s.get());
        cstate_term(other.get());
    }
};

TEST_F(cstate_test, defaults)
{
    EXPECT_EQ(s->target_count, 1u);
    EXPECT_EQ(s->layer_count, 1u);
    // All four low bits set; setters_and_their_marks starts from this value when it sets 15 again
    // and expects no mark.
    EXPECT_EQ(s->draw_buffer_mask, 15u);
    EXPECT_EQ(s->fragment_key, 0xffffffffu);
    EXPECT_EQ(s->dirty, 0u);
    cstate_term(s.get()); /* only null slots: nothing to release */
    EXPECT_EQ(s->program, nullptr);
}

TEST_F(cstate_test, program_binds_mark_everything)
{
    int destroyed = 0;
    cframe_test_object a, b;
    cframe_test_object_init(&a, &destroyed);
    cframe_test_object_init(&b, &destroyed);
    cstate_bind_program(s.get(), &a.ref);
    // One reference is the test's own from the init, the second is the one the state took.
    EXPECT_EQ(a.ref.count, 2u);
    EXPECT_EQ(s->dirty, CSTATE_DIRTY_RENDER);
    EXPECT_EQ(s->pending_prejobs, 7u);
    for (uint8_t byte : s->stage_dirty)
        EXPECT_EQ(byte, CSTATE_ALL_STAGES);
    consume(s.get());
    cstate_bind_program(s.get(), &a.ref); /* the same: nothing at all */
    EXPECT_EQ(s->dirty, 0u);
    EXPECT_EQ(s->pending_prejobs, 0u);
    EXPECT_EQ(s->stage_dirty[0], 0);
    EXPECT_EQ(a.ref.count, 2u);
    cstate_bind_program(s.get(), &b.ref);
    // Replacing a program gives back the state's reference: a goes from 2 to 1 and b takes its
    // place in the slot. The test's release below is then the last one, and destroyed becomes 1.
    EXPECT_EQ(a.ref.count, 1u);
    EXPECT_EQ(s->dirty, CSTATE_DIRTY_RENDER);
    cutils_refcount_release(&a.ref);
    EXPECT_EQ(destroyed, 1);
    cstate_term(s.get());
    // cstate_term gives back the state's reference but not the test's, so b survives until the
    // release that follows.
    EXPECT_EQ(b.ref.count, 1u);
    cutils_refcount_release(&b.ref);
    EXPECT_EQ(destroyed, 2);
}

TEST_F(cstate_test, texture_binds_hold_references)
{
    counted_texture t1, t2;
    texture_init(&t1);
    texture_init(&t2);
    // 863 is the last slot that takes a texture; 864 is refused further down.
    cstate_bind_texture_record(s.get(), 863, &t1.record);
    EXPECT_EQ(t1.record.ref.count, 2u);
    EXPECT_EQ(s->stage_dirty[CSTATE_DIRTY_TEXTURES], CSTATE_ALL_STAGES);
    consume(s.get());
    cstate_bind_texture_record(s.get(), 863, &t1.record);
    EXPECT_EQ(s->stage_dirty[CSTATE_DIRTY_TEXTURES], 0);
    EXPECT_EQ(t1.record.ref.count, 2u);
    // A different record in a used slot swaps references: t1 falls from 2 to 1, and t2 rises to 2
    // until cstate_term takes it back to 1.
    cstate_bind_texture_record(s.get(), 863, &t2.record);
    EXPECT_EQ(t1.record.ref.count, 1u);
    cstate_bind_texture_record(s.get(), 864, &t1.record); /* out of range: ignored */
    EXPECT_EQ(t1.record.ref.count, 1u);
    cstate_term(s.get());
    EXPECT_EQ(t2.record.ref.count, 1u);
    // Each texture still holds the reference from its init, so neither destroy callback may have
    // run.
    EXPECT_EQ(t1.destroyed + t2.destroyed, 0);
}

TEST_F(cstate_test, blocks_dirty_their_owner_only)
{
    cstate_viewport_block v1 = {}, v2 = {};
    cstate_render_block r1 = {};
    cstate_sampler_record sm = {};
    cstate_bind_viewport_state(s.get(), &v1);
    cstate_bind_render_state(s.get(), &r1);
    cstate_bind_sampler_record(s.get(), 5, &sm);
    // The unmap calls take no draw state. The owner pointer that binding stores in the block is
    // how they find the state to mark.
    EXPECT_EQ(v1.owner, s.get());
    EXPECT_EQ(r1.owner, s.get());
    EXPECT_EQ(sm.owner, s.get());
    // Sampler changes are recorded in their stage byte, not in the dirty word, so the word holds
    // two bits after three binds.
    EXPECT_EQ(s->dirty, CSTATE_DIRTY_VIEWPORT | CSTATE_DIRTY_RENDER);
    EXPECT_EQ(s->stage_dirty[CSTATE_DIRTY_SAMPLERS], CSTATE_ALL_STAGES);
    consume(s.get());

    /* Unmapping without a change marks nothing. */
    cstate_viewport_state_unmap(cstate_viewport_state_map(&v1), 0);
    cstate_render_state_unmap(cstate_render_state_map(&r1), 0);
    cstate_sampler_state_unmap(cstate_sampler_state_map(&sm), 0);
    EXPECT_EQ(s->dirty, 0u);
    EXPECT_EQ(s->stage_dirty[CSTATE_DIRTY_SAMPLERS], 0);

    cstate_viewport_state_map(&v1)->descriptor[0] = 1;
    // The second argument tells the unmap that the contents changed. With 0, as above, the owner
    // gets no mark.
    cstate_viewport_state_unmap(&v1, 1);
    EXPECT_EQ(s->dirty, CSTATE_DIRTY_VIEWPORT);
    cstate_render_state_map(&r1)->descriptor[0] = 1;
    cstate_render_state_unmap(&r1, 1);
    // Nothing consumed the viewport mark set just before, so the render mark joins it: marks add
    // up until they are consumed.
    EXPECT_EQ(s->dirty, CSTATE_DIRTY_VIEWPORT | CSTATE_DIRTY_RENDER);
    // The sampler's bytes are not edited here, yet the mark appears: it follows the argument, not
    // a comparison of contents.
    cstate_sampler_state_unmap(cstate_sampler_state_map(&sm), 1);
    EXPECT_EQ(s->stage_dirty[CSTATE_DIRTY_SAMPLERS], CSTATE_ALL_STAGES);
    consume(s.get());

    /* Rebinding clears the old block's owner: its edits go nowhere. */
    cstate_bind_viewport_state(s.get(), &v2);
    EXPECT_EQ(v1.owner, nullptr);
    EXPECT_EQ(v2.owner, s.get());
    // Binding null empties the slot and clears the owner of the sampler that was in it.
    cstate_bind_sampler_record(s.get(), 5, nullptr);
    EXPECT_EQ(sm.owner, nullptr);
    consume(s.get());
    // With a null owner there is no state to mark, and the unmap must cope with that even when
    // told of a change.
    cstate_viewport_state_unmap(&v1, 1);
    cstate_sampler_state_unmap(&sm, 1);
    EXPECT_EQ(s->dirty, 0u);
    EXPECT_EQ(s->stage_dirty[CSTATE_DIRTY_SAMPLERS], 0);

    /* A block moved to another draw state dirties that one. */
    cstate_bind_render_state(other.get(), &r1);
    EXPECT_EQ(r1.owner, other.get());
    consume(other.get());
    // r1 was never unbound from s. Binding it to the other state moved the owner pointer, so the
    // edit marks that state and leaves s as it was.
    cstate_render_state_unmap(&r1, 1);
    EXPECT_EQ(other->dirty, CSTATE_DIRTY_RENDER);
    EXPECT_EQ(s->dirty, 0u);
}

TEST_F(cstate_test, setters_and_their_marks)
{
    cstate_set_draw_buffer_mask(s.get(), 15); /* the current mask */
    EXPECT_EQ(s->dirty, 0u);
    cstate_set_draw_buffer_mask(s.get(), 3);
    EXPECT_EQ(s->dirty, CSTATE_DIRTY_RENDER);
    consume(s.get());
    cstate_vertex_input vi = {};
    cstate_bind_vertex_input(s.get(), &vi);
    EXPECT_EQ(s->dirty, CSTATE_DIRTY_VERTEX);
    consume(s.get());
    // The same record set as the image input leaves the dirty word at zero, unlike the vertex bind
    // above.
    cstate_set_image_input(s.get(), &vi);
    EXPECT_EQ(s->dirty, 0u);
    cstate_xfb xfb = {};
    cstate_set_transform_feedback(s.get(), &xfb);
    EXPECT_EQ(s->dirty, CSTATE_DIRTY_XFB);
    cstate_bind_buffer(s.get(), 72, 0x1000, 256);
    EXPECT_EQ(s->uniform_buffers[72].address, 0x1000u);
    EXPECT_EQ(s->stage_dirty[CSTATE_DIRTY_UNIFORM_BUFFERS], CSTATE_ALL_STAGES);
    int value;
    // The state keeps the pointer, not the bytes: the getter returns the very address given here.
    // The value behind it is not read by this test, so it needs no initial value.
    cstate_set_sysval(s.get(), 69, &value, 4);
    EXPECT_EQ(cstate_get_sysval(s.get(), 69), &value);
    cstate_clear_sysvals(s.get());
    EXPECT_EQ(cstate_get_sysval(s.get(), 69), nullptr);
    cstate_set_line_width(s.get(), 2.5f);
    EXPECT_EQ(cstate_get_line_width(s.get()), 2.5f);
    const uint8_t raster[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    // The twelve bytes are read as little-endian words: bytes 1 to 8 give the 64-bit word with 01
    // lowest, and bytes 9 to 12 give the high word 0x0C0B0A09.
    cstate_set_raster_state(s.get(), raster);
    EXPECT_EQ(s->raster_word, 0x0807060504030201ull);
    EXPECT_EQ(s->raster_word_high, 0x0C0B0A09u);
}

TEST_F(cstate_test, sampler_compare_bit)
{
    cstate_sampler_record sm = {};
    sm.descriptor[2] = 0x81;
    // The compare bit is 0x40 of descriptor byte 2: 0x81 | 0x40 = 0xC1. The return value 1 reports
    // that the byte changed, 0 that it already matched.
    EXPECT_EQ(cstate_sampler_set_compare(&sm, 1), 1);
    EXPECT_EQ(sm.descriptor[2], 0xC1);
    EXPECT_EQ(cstate_sampler_get_compare(&sm), 1u);
    sm.compare = 7; /* the bit already matches: the stored value stays */
    EXPECT_EQ(cstate_sampler_set_compare(&sm, 1), 0);
    EXPECT_EQ(cstate_sampler_get_compare(&sm), 7u);
    // Clearing takes away that one bit, 0xC1 back to 0x81, and keeps its neighbours.
    EXPECT_EQ(cstate_sampler_set_compare(&sm, 0), 1);
    EXPECT_EQ(sm.descriptor[2], 0x81);
}

TEST_F(cstate_test, frame_change_invalidates_the_caches)
{
    cframe_frame_memory memory = {};
    memory.sequence = 1;
    memory.frame_id = 9;
    cstate_set_frame_memory(s.get(), &memory);
    EXPECT_EQ(s->dirty, CSTATE_DIRTY_ALL);
    // Setting the memory marks everything but does not count as having seen the frame: the first
    // check still reports a change, and the second, with the same sequence, reports none.
    EXPECT_EQ(cstate_check_frame_change(s.get()), 1);
    consume(s.get());
    // A value that must survive a check without a change and go back to 0 once the sequence moves
    // from 1 to 3.
    s->point_counter = 3;
    EXPECT_EQ(cstate_check_frame_change(s.get()), 0);
    EXPECT_EQ(s->dirty, 0u);
    memory.sequence += 2; /* the frame ended */
    EXPECT_EQ(cstate_check_frame_change(s.get()), 1);
    EXPECT_EQ(s->dirty, CSTATE_DIRTY_ALL);
    EXPECT_EQ(s->point_counter, 0u);
    EXPECT_EQ(s->stage_dirty[CSTATE_DIRTY_PUSH], CSTATE_ALL_STAGES);
}

TEST_F(cstate_test, attribute_and_feedback_records)
{
    // The buffer records follow the header directly in memory, 16 bytes each.
    // cstate_vertex_input_buffer reckons their addresses from the header, so index 1 must land on
    // buffers[1].
    struct {
        cstate_vertex_input header;
        uint8_t buffers[2][16];
    } vi = {};
    // All ones show which bits the init keeps: the low ten stay and the rest is replaced,
    // 0x17C39C00 | 0x3FF = 0x17C39FFF.
    vi.header.attributes[3][0] = 0xFFFFFFFFu;
    cstate_vertex_input_init_attributes(&vi.header);
    EXPECT_EQ(vi.header.attributes[0][0], 0x17C39C00u);
    EXPECT_EQ(vi.header.attributes[3][0], 0x17C39FFFu);
    EXPECT_EQ(cstate_vertex_input_buffer(&vi.header, 1), vi.buffers[1]);
    EXPECT_EQ(cstate_vertex_input_attribute(&vi.header, 17), vi.header.attributes[17]);
    // The top four bits do not fit the count field and are dropped, leaving 2.
    cstate_vertex_input_set_count(&vi.header, 0xF0000002u);
    EXPECT_EQ(cstate_vertex_input_get_count(&vi.header), 2u);
    cstate_vertex_input_mark_attributes(&vi.header, 0, 1);
    cstate_vertex_input_mark_buffers(&vi.header, 0, 4);
    // Both calls add to one mask, 1 | 4 = 5; the buffer mark does not overwrite the attribute
    // mark.
    EXPECT_EQ(vi.header.dirty, 5u);

    cstate_xfb xfb;
    cstate_xfb_clear(&xfb);
    xfb.buffers[2].offset = 40;
    cstate_xfb_set_buffer(&xfb, 2, 0x10047, 100);
    EXPECT_EQ(xfb.buffers[2].address, 0x10047u);
    // The aligned address is rounded down, 0x10047 to 0x10040, while the exact address is kept
    // beside it and the size stays the 100 bytes given.
    EXPECT_EQ(xfb.buffers[2].aligned_address, 0x10040u);
    EXPECT_EQ(xfb.buffers[2].size, 100u);
    EXPECT_EQ(xfb.buffers[2].offset, 40u); /* untouched */
    cstate_xfb_reset_offsets(&xfb);
    EXPECT_EQ(xfb.buffers[2].offset, 0u);
}
