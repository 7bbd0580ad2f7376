/* Frame resource tracking: the per-chain lists of external memory (merge,
 * write flags, growth, failure), external instances declared once with
 * their chain, the slot-to-kind table, and what a draw's resource use
 * records on the trackers. */
#include "cframe/tests/cframe_test_util.h"

namespace {

/* Gives an external template's memory back when its instance dies. */
void free_external(uint32_t, const cobj_surface_plane *planes, const cobj_crc_buffer *, void *)
{
    cmem_hmem_handle h = planes[0].memory;
    cmem_hmem_free(&h);
}

class cframe_resources_test : public cframe_pass_test {
protected:
    /* An external single-plane template over memory of its own. */
    cobj_surface_template *external_template()
    {
        cmem_hmem_heap *heap = nullptr;
        if (cobj_get_heap(&heap, ctx, 0xf) != 0)
            return nullptr;
        cobj_surface_plane planes[1] = {};
        if (cmem_hmem_alloc(heap, &planes[0].memory, 4096, 12) != 0)
            return nullptr;
        planes[0].size = 4096;
        planes[0].row_stride = 64;
        cobj_surface_template *t = cobj_surface_template_create_external(ctx, 16, 16, 1, cframe_test_rgba8, 0, 0,
                                                                         planes, nullptr, free_external, nullptr);
        if (!t)
            cmem_hmem_free(&planes[0].memory);
        else
            templates.push_back(t);
        return t;
    }

    /* Ends the frame and waits for it, so that it gives back what it kept. */
    void flush_and_wait()
    {
        cmar_event *fence = nullptr;
        ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 0), 0);
        EXPECT_EQ(cmar_event_wait(fence), 0);
        cmar_event_release(fence);
    }

    std::vector<std::pair<uint64_t, uint32_t>> entries(uint32_t list) const
    {
        std::vector<std::pair<uint64_t, uint32_t>> out;
        for (uint64_t i = 0; i < m->resources[list].count; ++i)
            out.push_back({ m->resources[list].entries[i].handle, m->resources[list].entries[i].write });
        return out;
    }
};

/* One merge into a list and what the list holds afterwards. */
struct merge_step {
    uint32_t slot;
    uint32_t write;
    std::vector<uint64_t> handles;
    uint32_t list;                                     /* the list the slot uses */
    std::vector<std::pair<uint64_t, uint32_t>> after;  /* {handle, write} */
    uint64_t capacity;
};

TEST_F(cframe_resources_test, lists_merge_handles_keep_the_write_flag_and_grow)
{
    using E = std::vector<std::pair<uint64_t, uint32_t>>;
    const merge_step steps[] = {
        { 0, 0, { 0x1000 }, 0, E{ { 0x1000, 0 } }, 3 },
        { 2, 1, { 0x1000 }, 0, E{ { 0x1000, 1 } }, 3 },   /* read, then write: one entry, written */
        { 3, 0, { 0x1000 }, 0, E{ { 0x1000, 1 } }, 3 },   /* a later read keeps the flag */
        { 1, 1, { 0x2000 }, 1, E{ { 0x2000, 1 } }, 3 },   /* slot 1 has a list of its own */
        { 1, 0, { 0x3000, 0x4000 }, 1, E{ { 0x2000, 1 }, { 0x3000, 0 }, { 0x4000, 0 } }, 3 },
        { 1, 0, { 0x5000 }, 1, E{ { 0x2000, 1 }, { 0x3000, 0 }, { 0x4000, 0 }, { 0x5000, 0 } }, 6 }, /* 3 of 3 + 1 */
        { 7, 0, { 0x6000, 0x7000, 0x8000, 0x9000, 0xA000 }, 0,
          E{ { 0x1000, 1 }, { 0x6000, 0 }, { 0x7000, 0 }, { 0x8000, 0 }, { 0x9000, 0 }, { 0xA000, 0 } }, 10 },
    };
    for (const merge_step &s : steps) {
        ASSERT_EQ(cframep_resource_list_add(m, s.handles.data(), (uint32_t)s.handles.size(), s.slot, s.write), 0);
        EXPECT_EQ(entries(s.list), s.after) << s.slot;
        EXPECT_EQ(m->resources[s.list].capacity, s.capacity) << s.slot;
    }

    /* A growth that cannot get memory leaves the list as it was. */
    const E before = entries(1);
    const uint64_t more[] = { 0xB000, 0xC000, 0xD000 };
    cframep_fail_alloc_at = 1;
    EXPECT_EQ(cframep_resource_list_add(m, more, 3, 1, 1), CFRAME_ERROR_OUT_OF_MEMORY);
    cframep_fail_alloc_at = 0;
    EXPECT_EQ(entries(1), before);
    EXPECT_EQ(m->resources[1].capacity, 6u);
}

TEST_F(cframe_resources_test, external_instances_are_declared_once_with_their_chain)
{
    std::vector<uint64_t> handles;
    for (int i = 0; i < 6; ++i) {
        cobj_surface_template *t = external_template();
        ASSERT_NE(t, nullptr);
        handles.push_back(t->current->planes[0].memory.gpu_va);
    }
    cobj_surface_template *internal = kept_template(16, 16, cframe_test_rgba8);
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < 6; ++i)
            ASSERT_EQ(cframe_manager_use_resource(m, 0, i == 4, templates[templates.size() - 7 + i]->current, nullptr,
                                                  0),
                      0);
        ASSERT_EQ(cframe_manager_use_resource(m, 0, 1, internal->current, nullptr, 0), 0);
    }
    ASSERT_EQ(m->resources[0].count, 6u) << "internal memory is not declared";

    /* The chain's external-resource array: {count, handle | written}. */
    ASSERT_EQ(cframep_collect_slot_dependencies(m, 0), 0);
    cmar_slot_set *set = cframe_frame_get_slot_set(m->frame, 0);
    ASSERT_NE(set, nullptr);
    const uint64_t *words = static_cast<const uint64_t *>(set->slots[0]);
    ASSERT_NE(words, nullptr);
    ASSERT_EQ(words[0], 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(words[1 + i], handles[i] | (i == 4 ? 1u : 0u)) << i;
    EXPECT_EQ(m->resources[0].count, 6u) << "collecting leaves the list";
    EXPECT_EQ(cframep_collect_slot_dependencies(m, 1), 0) << "an empty list declares nothing";
}

TEST_F(cframe_resources_test, slots_map_to_the_tracker_kinds_of_their_work)
{
    const struct {
        uint32_t slot;
        int32_t kind;
    } cases[] = { { 0, 16 }, { 1, 17 }, { 2, 18 }, { 3, 18 }, { 7, 18 } };
    for (const auto &c : cases)
        EXPECT_EQ(cframe_slot_tracker_kind(c.slot), c.kind) << c.slot;
}

TEST_F(cframe_resources_test, fragment_reads_live_with_the_batch_and_own_attachments_record_nothing)
{
    cdeps_tracker own, other;
    ASSERT_EQ(cdeps_tracker_init(&own, ctx), 0);
    ASSERT_EQ(cdeps_tracker_init(&other, ctx), 0);
    cdeps_tracker *const trackers[] = { &own };
    attach_colour(1, 16, 16, trackers);
    cobj_surface_instance *attachment = m->attachments.slots[0].layers[0].tmpl->current;
    cobj_surface_instance *texture = kept_template(16, 16, cframe_test_rgba8)->current;

    /* Both resources are in use elsewhere, so reads are recorded, not
     * tagged. */
    cmar_event *elsewhere = cmar_user_event_create(ctx);
    ASSERT_NE(elsewhere, nullptr);
    for (cdeps_tracker *t : { &own, &other })
        ASSERT_EQ(cdeps_tracker_add_read(t, elsewhere, nullptr, CDEPS_KIND_OUTSIDE), 0);

    const uint32_t attachment_refs = attachment->ref.count, texture_refs = texture->ref.count;
    ASSERT_EQ(cframe_manager_use_resource(m, 1, 0, attachment, &own, 1), 0);
    ASSERT_EQ(cframe_manager_use_resource(m, 1, 0, texture, &other, 1), 0);
    EXPECT_EQ(own.read_count, 1) << "the pass records its own attachments itself";
    EXPECT_EQ(other.read_count, 2);
    EXPECT_EQ(other.last_read_event, m->frame->batch->slot_events[3]) << "fragment reads are the batch's";
    EXPECT_EQ(other.last_read_kind, 18);
    EXPECT_EQ(attachment->ref.count, attachment_refs + 1);
    EXPECT_EQ(texture->ref.count, texture_refs + 1);

    /* The same read again is already recorded. */
    ASSERT_EQ(cframe_manager_use_resource(m, 1, 0, texture, &other, 1), 0);
    EXPECT_EQ(other.read_count, 2);

    /* A write of slot 0 is recorded with its kind and the slot's event. */
    ASSERT_EQ(cframe_manager_use_resource(m, 0, 1, texture, &other, 1), 0);
    EXPECT_EQ(other.write_count, 1);
    EXPECT_EQ(other.tag, 2u);

    cmar_event_set_status(elsewhere, CMAR_EVENT_COMPLETE);
    cmar_event_release(elsewhere);
    flush_and_wait();
    cdeps_tracker_detach(&own);
    cdeps_tracker_detach(&other);
}

/* A read of an idle resource keeps its instance with the batch and tags
 * the tracker; the same read again in that batch adds nothing, while
 * another instance, a tracker in use elsewhere or the next batch is kept
 * and recorded again. */
TEST_F(cframe_resources_test, an_idle_read_is_kept_once_a_batch)
{
    cdeps_tracker tracker, busy;
    ASSERT_EQ(cdeps_tracker_init(&tracker, ctx), 0);
    ASSERT_EQ(cdeps_tracker_init(&busy, ctx), 0);
    cobj_surface_instance *first = kept_template(16, 16, cframe_test_rgba8)->current;
    cobj_surface_instance *second = kept_template(16, 16, cframe_test_rgba8)->current;
    const uint32_t first_refs = first->ref.count, second_refs = second->ref.count;
    const cframe_resource_use uses[2] = { { first, &tracker, 0 }, { first, &tracker, 1 } };
    for (int draw = 0; draw < 3; ++draw)
        ASSERT_EQ(cframe_manager_use_resources_read(m, uses, 2), 0);
    EXPECT_EQ(first->ref.count, first_refs + 2) << "kept once for each slot";
    EXPECT_EQ(tracker.tag, 1u);
    EXPECT_EQ(tracker.read_count, 0);

    /* Another instance in the second place. */
    const cframe_resource_use pair[2] = { uses[0], { second, &busy, 0 } };
    ASSERT_EQ(cframe_manager_use_resources_read(m, pair, 2), 0);
    ASSERT_EQ(cframe_manager_use_resources_read(m, pair, 2), 0);
    EXPECT_EQ(second->ref.count, second_refs + 1);
    EXPECT_EQ(first->ref.count, first_refs + 2);

    /* In use elsewhere: the read is recorded. */
    cmar_event *elsewhere = cmar_user_event_create(ctx);
    ASSERT_NE(elsewhere, nullptr);
    ASSERT_EQ(cdeps_tracker_add_read(&busy, elsewhere, nullptr, CDEPS_KIND_OUTSIDE), 0);
    ASSERT_EQ(cframe_manager_use_resources_read(m, pair, 2), 0);
    EXPECT_EQ(busy.read_count, 2) << "recorded beside the other use";
    cmar_event_set_status(elsewhere, CMAR_EVENT_COMPLETE);
    cmar_event_release(elsewhere);

    /* The next batch keeps it again (the batch goes to the GPU and gives
     * back what it kept when done). */
    const uint64_t serial = m->frame->batch->serial;
    ASSERT_NO_FATAL_FAILURE(end_batch());
    EXPECT_EQ(first->ref.count, first_refs);
    ASSERT_EQ(cframe_manager_keep(m, &second->ref), 0) << "the next batch starts";
    ASSERT_NE(m->frame->batch, nullptr);
    EXPECT_NE(m->frame->batch->serial, serial);
    /* As while the last batch is still in flight: the tag is the read's. */
    cdeps_tracker_set_tag(&tracker, 1);
    ASSERT_EQ(tracker.read_count + tracker.write_count, 0);
    ASSERT_EQ(cframe_manager_use_resources_read(m, uses, 1), 0);
    EXPECT_EQ(first->ref.count, first_refs + 1) << "the new batch keeps it";
    flush_and_wait();
    cdeps_tracker_detach(&tracker);
    cdeps_tracker_detach(&busy);
}

/* Equal draws hand over the same program and blend descriptors: a batch
 * keeps them once, another list or a later batch keeps what it names. */
TEST_F(cframe_resources_test, a_list_kept_again_in_one_batch_is_kept_once)
{
    cobj_surface_instance *a = kept_template(16, 16, cframe_test_rgba8)->current;
    cobj_surface_instance *b = kept_template(16, 16, cframe_test_rgba8)->current;
    const uint32_t a_refs = a->ref.count, b_refs = b->ref.count;
    cutils_refcount *const pair[2] = { &a->ref, &b->ref };
    for (int draw = 0; draw < 3; ++draw)
        ASSERT_EQ(cframe_manager_keep_list(m, pair, 2), 0);
    EXPECT_EQ(a->ref.count, a_refs + 1);
    EXPECT_EQ(b->ref.count, b_refs + 1);

    /* Another list, a shorter one, the same again in another order. */
    cutils_refcount *const swapped[2] = { &b->ref, &a->ref };
    ASSERT_EQ(cframe_manager_keep_list(m, pair, 1), 0);
    ASSERT_EQ(cframe_manager_keep_list(m, swapped, 2), 0);
    EXPECT_EQ(a->ref.count, a_refs + 3);
    EXPECT_EQ(b->ref.count, b_refs + 2);
    ASSERT_EQ(cframe_manager_keep_list(m, swapped, 2), 0);
    EXPECT_EQ(a->ref.count, a_refs + 3) << "the last list again";

    /* The next batch keeps the list again. */
    const uint64_t serial = m->frame->batch->serial;
    ASSERT_NO_FATAL_FAILURE(end_batch());
    EXPECT_EQ(a->ref.count, a_refs);
    cobj_surface_instance *c = kept_template(16, 16, cframe_test_rgba8)->current;
    ASSERT_EQ(cframe_manager_keep(m, &c->ref), 0) << "the next batch starts";
    ASSERT_NE(m->frame->batch, nullptr);
    EXPECT_NE(m->frame->batch->serial, serial);
    ASSERT_EQ(cframe_manager_keep_list(m, swapped, 2), 0);
    EXPECT_EQ(a->ref.count, a_refs + 1) << "the new batch keeps it";
    EXPECT_EQ(b->ref.count, b_refs + 1);
    flush_and_wait();
}

/* A write of the vertex work is recorded once a batch: the same write
 * again keeps nothing more and leaves the tracker's entries as they are
 * while the tracker holds it settled, and the binding's mark is set as the
 * full path sets it. A use of the resource elsewhere since, the next batch
 * and writes of the fragment work take the full path: the write waits for
 * the other use and is recorded with the new batch's event. A read of the
 * resource in that batch is also recorded once. */
TEST_F(cframe_resources_test, a_repeated_write_is_recorded_once_a_batch_until_the_resource_is_used_elsewhere)
{
    cdeps_tracker tracker, fragment;
    ASSERT_EQ(cdeps_tracker_init(&tracker, ctx), 0);
    ASSERT_EQ(cdeps_tracker_init(&fragment, ctx), 0);
    cobj_surface_instance *instance = kept_template(16, 16, cframe_test_rgba8)->current;
    cobj_surface_instance *target = kept_template(16, 16, cframe_test_rgba8)->current;
    const uint32_t refs = instance->ref.count, target_refs = target->ref.count;
    const cframe_resource_use write = { instance, &tracker, 0 }, read = { instance, &tracker, 1 };
    const auto depends_on = [&](const cmar_event *event) {
        const cutils_growable_array &a = m->frame->batch->dep_lists[0]->entries;
        const cmar_dependency_item *items = static_cast<const cmar_dependency_item *>(a.buffer);
        for (uint64_t i = 0; i < a.length; ++i)
            if (items[i].event == event)
                return true;
        return false;
    };
    const auto written_by = [](const cdeps_tracker &t, const cmar_event *event) {
        return t.settled_write && t.writes->entries[t.settled_write - 1].event == event;
    };

    /* The read's new entry makes the next write take the full path. */
    ASSERT_EQ(cframe_manager_use_resources_write(m, &write, 1), 0);
    const cmar_event *vertex = m->frame->batch->slot_events[0];
    ASSERT_NE(vertex, nullptr);
    ASSERT_EQ(cframe_manager_use_resources_read(m, &read, 1), 0);
    m->tracker_mark = 0;
    ASSERT_EQ(cframe_manager_use_resources_write(m, &write, 1), 0);
    const uint8_t full_path_mark = m->tracker_mark;
    ASSERT_NE(tracker.settled_write, 0);
    for (int draw = 0; draw < 3; ++draw) {
        m->tracker_mark = 0;
        ASSERT_EQ(cframe_manager_use_resources_write(m, &write, 1), 0);
        EXPECT_EQ(m->tracker_mark, full_path_mark) << "marked as the binding marks";
        ASSERT_EQ(cframe_manager_use_resources_read(m, &read, 1), 0);
    }
    EXPECT_EQ(instance->ref.count, refs + 3) << "kept by the full paths alone";
    EXPECT_EQ(tracker.write_count, 1);
    EXPECT_EQ(tracker.read_count, 1);
    EXPECT_TRUE(written_by(tracker, vertex)) << "a later access waits for the batch's write";
    EXPECT_EQ(tracker.frame.event, vertex);
    EXPECT_EQ(tracker.frame_write, 1);
    EXPECT_EQ(tracker.tag, 2u);

    /* Used elsewhere since: the write waits for that use. */
    cmar_event *elsewhere = cmar_user_event_create(ctx);
    ASSERT_NE(elsewhere, nullptr);
    ASSERT_EQ(cdeps_tracker_add_read(&tracker, elsewhere, nullptr, CDEPS_KIND_OUTSIDE), 0);
    ASSERT_FALSE(depends_on(elsewhere));
    ASSERT_EQ(cframe_manager_use_resources_write(m, &write, 1), 0);
    EXPECT_TRUE(depends_on(elsewhere)) << "the write after the other read waits for it";
    EXPECT_EQ(instance->ref.count, refs + 4);
    cmar_event_set_status(elsewhere, CMAR_EVENT_COMPLETE);
    cmar_event_release(elsewhere);

    /* Writes of the fragment work: the pass may own what they write. */
    const cframe_resource_use target_write = { target, &fragment, 1 };
    for (int draw = 0; draw < 2; ++draw)
        ASSERT_EQ(cframe_manager_use_resources_write(m, &target_write, 1), 0);
    EXPECT_EQ(target->ref.count, target_refs + 2);

    /* The next batch records the write with its own event. */
    const uint64_t serial = m->frame->batch->serial;
    end_batch();
    EXPECT_EQ(instance->ref.count, refs);
    ASSERT_EQ(cframe_manager_keep(m, &target->ref), 0) << "the next batch starts";
    ASSERT_NE(m->frame->batch->serial, serial);
    for (int draw = 0; draw < 2; ++draw)
        ASSERT_EQ(cframe_manager_use_resources_write(m, &write, 1), 0);
    EXPECT_EQ(instance->ref.count, refs + 1);
    EXPECT_NE(m->frame->batch->slot_events[0], vertex);
    EXPECT_TRUE(written_by(tracker, m->frame->batch->slot_events[0]));
    flush_and_wait();
    cdeps_tracker_detach(&tracker);
    cdeps_tracker_detach(&fragment);
}

} // namespace
