/* The frame manager object: creation flags, the owner link trackers hold,
 * scratch buffers, the state predicates, the layer count, and failures at
 * every allocation of creation leaving nothing behind. */
#include "cframe/tests/cframe_test_util.h"

#include "gles/dependency_tracker/zuno_cdeps.h"

// Each row creates a manager, checks what the creation flags and slot count turned into, and
// deletes it again. The checks without a row value are defaults that must come out the same for
// every combination of flags.
TEST_F(cframe_manager_test, creation_flags)
{
    struct flags_case {
        uint32_t flags, slots;
        uint32_t in_flight_limit, heap_slots;
        uint8_t compute_only, independent;
    };
    // Bit 0 raises the in-flight limit from 13 to 60, and so does 0x10, which also makes the
    // manager compute-only. Value 4 changes none of the checked fields, and 3 gives independent
    // passes where 1 alone does not. Slot counts of 4 and 7 both end as 3 heap slots, while 0
    // still gives 1.
    static const flags_case cases[] = {
        { 0, 4, 13, 3, 0, 0 },  { 4, 4, 13, 3, 0, 0 },    { 0x10, 1, 60, 1, 1, 0 },
        { 1, 4, 60, 3, 0, 0 },  { 3, 4, 60, 3, 0, 1 },    { 0, 7, 13, 3, 0, 0 },
        { 0, 0, 13, 1, 0, 0 },
    };
    for (const flags_case &c : cases) {
        cframe_manager *m = cframe_manager_new(ctx, c.flags, c.slots);
        ASSERT_NE(m, nullptr) << c.flags;
        EXPECT_EQ(m->in_flight_limit, c.in_flight_limit) << c.flags;
        EXPECT_EQ(m->frame->heap_slot_count, c.heap_slots) << c.flags;
        EXPECT_EQ(cframe_manager_is_compute_only(m), c.compute_only) << c.flags;
        EXPECT_EQ(m->independent_passes, c.independent) << c.flags;
        // The masked value is compared with bit 0 itself, so this holds only while
        // CFRAME_FRAME_UNTHROTTLED has the value 1. The 0x10 row has the limit of 60 but must not
        // carry this frame flag.
        EXPECT_EQ(m->frame->flags & CFRAME_FRAME_UNTHROTTLED, c.flags & 1) << c.flags;
        EXPECT_EQ(m->pass_limit, 100u);
        EXPECT_EQ(m->memory_limit, 0x7800000u);
        EXPECT_EQ(m->damage_max_x, 0xFFFFu);
        EXPECT_EQ(m->attachments.render_area[0], 0xFFFFFFFFu);
        EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_EMPTY);
        EXPECT_EQ(m->resources[0].capacity, 3u);
        EXPECT_EQ(m->thread_storage.block, ctx->frame.thread_storage);
        EXPECT_EQ(cframe_manager_get_frame_memory(m), &m->frame->memory);
        cframe_manager_delete(m);
    }
}

// The link is counted separately from the manager, so it can outlive it. Deletion clears the
// link's manager pointer, and a tracker entry then reads null instead of a dangling pointer.
TEST_F(cframe_manager_test, a_tracker_holding_the_owner_link_reads_null_after_deletion)
{
    cframe_manager *m = cframe_manager_new(ctx, 0, 4);
    ASSERT_NE(m, nullptr);
    cdeps_tracker tracker;
    cdeps_tracker_init(&tracker, ctx);
    cmar_event *event = cmar_user_event_create(ctx);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(cdeps_tracker_add_read(&tracker, event, m, 16), 0);
    const cdeps_access_entry *entry = nullptr;
    // The search goes by the link rather than by a fixed position in the array. The pointer it
    // finds refers to the tracker's own storage, so it is used only before the tracker is cleared.
    for (const cdeps_access_entry &e : tracker.reads->entries)
        if (e.link)
            entry = &e;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(cdeps_entry_manager(entry), m);
    // One reference is the manager's own and one belongs to the read entry just added.
    EXPECT_EQ(m->owner_link->ref.count, 2u);
    // This takes a third reference. Deletion drops the manager's, which leaves the count of 2
    // checked below and keeps the link readable until our release.
    cframe_owner_link *link = cframe_manager_get_owner_link(m);
    cframe_manager_delete(m);
    EXPECT_EQ(cdeps_entry_manager(entry), nullptr);
    EXPECT_EQ(cframe_owner_link_manager(link), nullptr);
    EXPECT_EQ(link->ref.count, 2u); /* the tracker's and ours */
    cframe_owner_link_release(link);
    cmar_event_set_status(event, 0);
    cdeps_tracker_clear(&tracker);
    cmar_event_release(event);
    EXPECT_EQ(cframe_manager_get_owner_link(nullptr), nullptr);
}

// A reserve that needs no more than the present size must leave both the size and the buffers
// alone.
TEST_F(cframe_manager_test, scratch_buffers_grow_with_layers_and_never_shrink)
{
    cframe_manager *m = cframe_manager_new(ctx, 0, 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->scratch_size, 647u);
    // The size does not grow evenly: 519 for 0, then 647 (128 more) at creation and 1031 (384 more
    // again) with two layers.
    EXPECT_EQ(cframep_scratch_size(0), 519u);
    for (void *p : m->scratch)
        EXPECT_NE(p, nullptr);
    // A request for 0 needs only 519, which the present 647 already covers.
    ASSERT_EQ(cframep_scratch_reserve(m, 0), 0);
    EXPECT_EQ(m->scratch_size, 647u);
    ASSERT_EQ(cframe_manager_set_layer_count(m, 2), 0);
    EXPECT_EQ(m->scratch_size, 1031u);
    void *second = m->scratch[4];
    ASSERT_EQ(cframe_manager_set_layer_count(m, 1), 0);
    EXPECT_EQ(m->scratch_size, 1031u);
    // The same pointer shows that going back to one layer did not reallocate the buffer.
    EXPECT_EQ(m->scratch[4], second);
    cframe_manager_delete(m);
}

TEST_F(cframe_manager_test, state_predicates)
{
    cframe_manager *m = cframe_manager_new(ctx, 0, 4);
    ASSERT_NE(m, nullptr);
    // With all three bits asked for, states 0 and 1 grant only bit 0, state 2 grants all of them
    // and state 3 none.
    static const uint32_t allows[4] = { 1, 1, 7, 0 };
    for (uint32_t state = 0; state < 4; ++state) {
        m->state = state;
        EXPECT_EQ(cframe_manager_state_allows(m, 7), allows[state]) << state;
    }
    m->state = CFRAME_STATE_EMPTY;
    EXPECT_FALSE(cframe_manager_has_pending_work(m));
    // The pending-work causes are switched on one at a time, with the earlier one cancelled first,
    // so each true result has a single cause.
    m->attachments.attached = 0xF;
    EXPECT_TRUE(cframe_manager_has_pending_work(m)); /* neither defined nor invalidated */
    m->invalidated = 0xF;
    EXPECT_FALSE(cframe_manager_has_pending_work(m));
    m->pending_changed = 1;
    EXPECT_TRUE(cframe_manager_has_pending_work(m));
    // Cleared so that the recorded state alone must account for the next result.
    m->pending_changed = 0;
    m->state = CFRAME_STATE_RECORDED;
    EXPECT_TRUE(cframe_manager_has_pending_work(m));

    m->attachments.colour_count = 1;
    EXPECT_TRUE(cframe_manager_is_single_colour_target(m));
    // A written depth attachment is enough to end the single-colour case, even though the colour
    // count is still 1.
    m->attachments.written = CFRAME_BITS_DEPTH;
    EXPECT_FALSE(cframe_manager_is_single_colour_target(m));

    EXPECT_TRUE(cframe_manager_frame_is_undrawn(m));
    m->drawn = 1;
    EXPECT_FALSE(cframe_manager_frame_is_undrawn(m));

    EXPECT_FALSE(cframe_manager_frame_has_batch(m));
    // Asking for the done event is what gives the frame its batch, so the check for no batch has
    // to come before this call.
    EXPECT_NE(cframe_frame_get_done_event(m->frame), nullptr);
    EXPECT_TRUE(cframe_manager_frame_has_batch(m));
    EXPECT_EQ(cframe_manager_get_last_flush_event(m), nullptr);
    cframe_manager_delete(m);
}

TEST_F(cframe_manager_test, accessors_store_what_they_are_given)
{
    cframe_manager *m = cframe_manager_new(ctx, 0, 4);
    ASSERT_NE(m, nullptr);
    cframe_manager_set_surface_kind(m, 2, 9);
    EXPECT_EQ(cframe_manager_get_surface_kind(m), 2u);
    EXPECT_EQ(m->surface_value, 9u);
    cframe_manager_set_keep_frame(m, 1);
    EXPECT_EQ(m->keep_frame, 1u);
    cframe_manager_set_frame_flags(m, 1, 1);
    EXPECT_EQ(m->attachments.frame_flags[1], 1u);
    cframe_manager_set_pass_limit(m, 5);
    EXPECT_EQ(m->pass_limit, 5u);
    cframe_manager_set_layer_state_a(m, 3);
    cframe_manager_set_layer_state_b(m, 1);
    EXPECT_EQ(m->layer_set.selector_a, 3u);
    EXPECT_EQ(m->layer_set.selector_b, 1u);
    struct samples_case {
        uint32_t type, mode;
    };
    // The type is stored as given, but the mode is derived from it: type 1 becomes mode 2, and the
    // other types here keep their own number.
    static const samples_case samples[] = { { 0, 0 }, { 1, 2 }, { 2, 2 }, { 3, 3 }, { 4, 4 } };
    for (const samples_case &c : samples) {
        cframe_manager_set_samples(m, c.type, 2);
        EXPECT_EQ(cframe_manager_get_sample_type(m), c.type);
        EXPECT_EQ(m->attachments.sample_mode, c.mode);
        EXPECT_EQ(m->attachments.storage_mode, 2u);
    }
    // Setting the mode directly replaces the value derived from the last type, 4.
    cframe_manager_set_sample_mode(m, 1);
    EXPECT_EQ(m->attachments.sample_mode, 1u);
    m->colour_clear[0][2] = 0x3F800000u;
    uint32_t r, g, b, a;
    cframe_manager_get_clear_colour0(m, &r, &g, &b, &a);
    EXPECT_EQ(b, 0x3F800000u);
    cframe_manager_delete(m);
}

// Entries lie in one array, CFRAME_LAYER_ENTRIES per layer, so slot s of layer l is at l *
// CFRAME_LAYER_ENTRIES + s.
TEST_F(cframe_manager_test, layer_count_follows_its_records)
{
    cframe_manager *m = cframe_manager_new(ctx, 0, 4);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(cframe_manager_set_layer_count(m, 4), 0);
    EXPECT_EQ(cframe_manager_get_layer_count(m), 4u);
    EXPECT_EQ(m->layer_entries.count, 4u);
    EXPECT_EQ(m->layer_state.handle_capacity, 4u);
    EXPECT_EQ(m->job_chains.tiler_layers.count, 4u);
    EXPECT_EQ(m->layer_state.dirty.words[0], 0xFu); /* new layers start fresh */
    // A mark in the last layer, used below to show that growing to 8 layers carries old records
    // over.
    m->layer_entries.entries[3 * CFRAME_LAYER_ENTRIES + 2].changed_in_frame = 1;
    // A depth-stencil change reaches slots 0 and 1 of every layer and leaves slot 2 alone.
    cframe_manager_mark_attachment_changed(m, CFRAME_KIND_DEPTH_STENCIL, 0);
    for (uint32_t l = 0; l < 4; ++l) {
        const cframe_layer_entry *e = &m->layer_entries.entries[l * CFRAME_LAYER_ENTRIES];
        EXPECT_EQ(e[0].changed_outside, 1u);
        EXPECT_EQ(e[1].changed_outside, 1u);
        EXPECT_EQ(e[2].changed_outside, 0u);
    }
    ASSERT_EQ(cframe_manager_set_layer_count(m, 8), 0); /* records move */
    EXPECT_EQ(m->layer_entries.entries[3 * CFRAME_LAYER_ENTRIES + 2].changed_in_frame, 1u);
    // Layer 7 is new, so it must not inherit the mark that slot 1 of the older layers received.
    EXPECT_EQ(m->layer_entries.entries[7 * CFRAME_LAYER_ENTRIES + 1].changed_outside, 0u);
    ASSERT_EQ(cframe_manager_set_layer_count(m, 1), 0);
    EXPECT_EQ(m->layer_entries.count, 1u);
    // Shrinking also drops the dirty bits of the removed layers, leaving bit 0 only.
    EXPECT_EQ(m->layer_state.dirty.words[0], 1u);
    EXPECT_EQ(cframe_manager_set_layer_count(m, 257), CFRAME_ERROR_INVALID);
    // A refused count leaves the previous one in force.
    EXPECT_EQ(cframe_manager_get_layer_count(m), 1u);
    cframe_manager_delete(m);
}

TEST_F(cframe_manager_test, frame_reset_starts_a_new_frame)
{
    cframe_manager *m = cframe_manager_new(ctx, 0, 4);
    ASSERT_NE(m, nullptr);
    // Forty layers make the dirty set span two words: 32 bits in the first and 8 in the second,
    // hence 0xFF there and nothing in the third.
    ASSERT_EQ(cframe_manager_set_layer_count(m, 40), 0);
    cframe_bitset_resize(&m->layer_state.dirty, 40);
    m->pass_count = 3;
    m->flag_10000000 = 1;
    m->attachments.written = 0xF;
    m->attachments.render_area[2] = 50;
    // The last layer is marked to show that the reset reaches all the way to the end.
    m->layers[39].colour_load = 1;
    const uint32_t sequence = m->frame->memory.sequence;
    cframep_frame_reset(m);
    EXPECT_EQ(m->layer_state.dirty.words[0], 0xFFFFFFFFu);
    EXPECT_EQ(m->layer_state.dirty.words[1], 0xFFu);
    EXPECT_EQ(m->layer_state.dirty.words[2], 0u);
    EXPECT_EQ(m->pass_count, 0u);
    EXPECT_EQ(cframe_manager_get_flag_10000000(m), 0u);
    EXPECT_EQ(m->attachments.written, 0u);
    EXPECT_EQ(m->attachments.render_area[2], 0u); /* nothing drawn: the maximum goes */
    EXPECT_EQ(m->layers[39].colour_load, 0u);
    EXPECT_EQ(m->thread_storage.rewrite, 1u);
    EXPECT_GT(m->frame->memory.sequence, sequence);
    cframe_manager_delete(m);
}

TEST_F(cframe_manager_test, abandoning_slots_completes_their_events)
{
    cframe_manager *m = cframe_manager_new(ctx, 0, 4);
    ASSERT_NE(m, nullptr);
    cmar_event *slot0 = cframe_frame_get_event(m->frame, 0);
    cmar_event *slot1 = cframe_frame_get_event(m->frame, 1);
    ASSERT_TRUE(slot0 && slot1);
    // Our own references keep both events readable after the slots are abandoned, whatever the
    // frame does with its own.
    cmar_event_retain(slot0);
    cmar_event_retain(slot1);
    m->event_write_count = 0;
    EXPECT_EQ(cframe_manager_abandon_slots(m), 0);
    EXPECT_EQ(cmar_event_get_status(slot0), 0);
    EXPECT_EQ(cmar_event_get_status(slot1), 0);
    cmar_event_release(slot0);
    cmar_event_release(slot1);
    cframe_manager_delete(m);
}

// Creation is repeated with the first allocation failing, then the second, and so on, until one
// run gets through without meeting the failure.
TEST_F(cframe_manager_test, failure_at_each_allocation_of_creation_leaves_nothing)
{
    /* A first manager makes the pools and shared storage, which stay. */
    cframe_manager_delete(cframe_manager_new(ctx, 0, 4));
    // Taken after the first manager is gone, so the storage that stays is already counted and does
    // not look like a leak.
    const cframe_test_books before = cframe_test_books_of(ctx);
    uint32_t nth = 1;
    for (;; ++nth) {
        cframep_fail_alloc_at = nth;
        cframe_manager *m = cframe_manager_new(ctx, 0, 4);
        // The counter reads 0 once the chosen allocation has failed. Any other value means
        // creation made fewer than nth allocations.
        const bool reached = cframep_fail_alloc_at == 0;
        // Disarmed before anything else runs, so that a leftover count cannot fail a later
        // allocation.
        cframep_fail_alloc_at = 0;
        if (!reached) {
            ASSERT_NE(m, nullptr);
            cframe_manager_delete(m);
            break;
        }
        EXPECT_EQ(m, nullptr) << "allocation " << nth;
        // Normally m is null here, which deletion must accept. If creation wrongly returned a
        // manager, this frees it and the loop goes on.
        cframe_manager_delete(m);
        EXPECT_TRUE(cframe_test_books_of(ctx) == before) << "allocation " << nth;
    }
    // The loop ends one past the number of allocations, so 10 means that at least nine failure
    // points were tried.
    EXPECT_GE(nth, 10u);
    EXPECT_TRUE(cframe_test_books_of(ctx) == before);
}

