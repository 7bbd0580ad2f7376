/* Render-pass emission on the simulated device with chain checking: the
 * fragment jobs of a pass read back through the decoder, their order and
 * indices, tile bounds and damage clipping, the wait for the previous pass,
 * requirement words, the layer completion records, and allocation failures
 * at every step. */
#include <algorithm>

#include "cframe/tests/cframe_decode.h"
#include "cframe/tests/cframe_test_util.h"

namespace {

class cframe_emit_test : public cframe_pass_test {
protected:
    // A running total for the device, not a count per pass, so callers read it before a pass and
    // compare the difference afterwards.
    uint64_t fragments_modelled() { return zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).modelled; }
};

TEST_F(cframe_emit_test, layers_chain_backwards_from_the_last_and_a_prepass_job_goes_first)
{
    attach_colour(3, 64, 64);
    struct prepass_case {
        uint32_t kind7_jobs; /* pending work that belongs to no layer */
        uint16_t indices[3]; /* layers 2, 1, 0: the chain's order */
    };
    // The job indices of neighbouring layers lie 4 apart, with layer 0 at 1. A prepass job takes
    // index 1 for itself and pushes each layer up by one, so 9, 5, 1 becomes 10, 6, 2.
    static const prepass_case cases[] = { { 0, { 9, 5, 1 } }, { 1, { 10, 6, 2 } } };
    for (const prepass_case &c : cases) {
        // Written directly in place of recording real work. The pass has to take the count back to
        // 0, or the next pass would emit a prepass job again.
        m->job_chains.kind7_count = c.kind7_jobs;
        const uint64_t before = fragments_modelled();
        const uint32_t passes = m->pass_count;
        // With no set given and layer -1, the pass uses the manager's own attachments and covers
        // all three layers.
        ASSERT_EQ(cframep_emit_render_pass(m, nullptr, -1, 0, 0, 0), 0);
        wait_pass();
        EXPECT_EQ(m->pass_count, passes + 1);
        EXPECT_EQ(m->job_chains.kind7_count, 0u);
        const std::vector<base_jd_atom> atoms = fragment_atoms();
        ASSERT_FALSE(atoms.empty());
        EXPECT_EQ(atoms.back().core_req & 0xFFFFu, CFRAME_REQ_FRAGMENT);
        // The newest fragment atom is the last in the list, and its jc is the head of the chain
        // that jobs_of walks.
        std::vector<uint8_t *> jobs = jobs_of(atoms.back().jc);
        ASSERT_EQ(jobs.size(), 3u + c.kind7_jobs);
        if (c.kind7_jobs) {
            cframe_dec_fragment_job first;
            cframe_decode_fragment_job(jobs[0], &first);
            EXPECT_EQ(first.index, 1u);
            // Tile bounds are inclusive and count 16-pixel tiles, so 0 to 7 spans 128 pixels. The
            // prepass job has this size of its own, whatever the 64-pixel attachments say.
            EXPECT_EQ(first.tile_max_x, 7u);
            EXPECT_EQ(first.tile_max_y, 7u);
            cframe_dec_fbd fbd;
            ASSERT_TRUE(cframe_decode_fbd(first.descriptor, &fbd));
            EXPECT_EQ(fbd.params.tiler_context, m->layer_state.empty_context.gpu_va);
            // With the prepass job out of the way, position i in the list matches c.indices[i] in
            // both cases.
            jobs.erase(jobs.begin());
        }
        for (uint32_t i = 0; i < 3; ++i) {
            cframe_dec_fragment_job job;
            cframe_decode_fragment_job(jobs[i], &job);
            EXPECT_FALSE(job.unlisted);
            EXPECT_EQ(job.type, CFRAME_JOB_FRAGMENT);
            EXPECT_EQ(job.index, c.indices[i]) << i;
            // The head alone depends on job index 1. The later jobs of the chain carry no
            // dependency, with or without a prepass job.
            EXPECT_EQ(job.dependency[0], i == 0 && c.kind7_jobs ? 1u : 0u) << "the head waits for the prepass job";
            EXPECT_EQ(job.tile_max_x, 3u);
            EXPECT_EQ(job.tile_max_y, 3u);
            cframe_dec_fbd fbd;
            ASSERT_TRUE(cframe_decode_fbd(job.descriptor, &fbd));
            EXPECT_TRUE(fbd.unlisted.empty()) << fbd.unlisted;
            EXPECT_EQ(fbd.params.width_m1, 63u);
        }
        EXPECT_EQ(fragments_modelled(), before + 3 + c.kind7_jobs);
    }
}

TEST_F(cframe_emit_test, render_areas_give_the_tile_bounds_clipped_to_damage)
{
    attach_colour(1, 64, 64);
    struct area_case {
        const char *what;
        cframe_rect area, damage, clipped;
        uint32_t tiles[4];
    };
    // Pixels become tiles by dividing by 16: 1919 / 16 = 119 and 1079 / 16 = 67. In the last case
    // damage ends at x = 100, left of the area, so the clip collapses to the single column x = 200
    // instead of an inverted range: tile 200 / 16 = 12, and rows 0 to 50 / 16 = 3.
    static const area_case cases[] = {
        { "whole 1920 x 1080", { 0, 0, 1919, 1079 }, { 0, 0, 0xFFFF, 0xFFFF }, { 0, 0, 1919, 1079 }, { 0, 0, 119, 67 } },
        { "damage box", { 0, 0, 1919, 1079 }, { 64, 64, 127, 127 }, { 64, 64, 127, 127 }, { 4, 4, 7, 7 } },
        { "damage left of the area", { 200, 0, 300, 50 }, { 0, 0, 100, 100 }, { 200, 0, 200, 50 }, { 12, 0, 12, 3 } },
    };
    for (const area_case &c : cases) {
        cframe_render_target_set set;
        cframe_attachments_fill_set(&set, &m->attachments, 0);
        // The emission clips this rectangle in place, which is why each case fills a fresh set and
        // reads the clipped area back from it.
        memcpy(set.render_area, &c.area, sizeof(set.render_area));
        m->damage_min_x = c.damage.x0;
        m->damage_min_y = c.damage.y0;
        m->damage_max_x = c.damage.x1;
        m->damage_max_y = c.damage.y1;
        ASSERT_EQ(cframep_emit_render_pass(m, &set, 0, 0, 0, 0), 0) << c.what;
        wait_pass();
        EXPECT_EQ(memcmp(set.render_area, &c.clipped, sizeof(set.render_area)), 0) << c.what;
        cframe_dec_fragment_job job;
        cframe_decode_fragment_job(jobs_of(fragment_atoms().back().jc)[0], &job);
        const uint32_t tiles[4] = { job.tile_min_x, job.tile_min_y, job.tile_max_x, job.tile_max_y };
        EXPECT_EQ(memcmp(tiles, c.tiles, sizeof(tiles)), 0)
            << c.what << ": " << tiles[0] << ", " << tiles[1] << " - " << tiles[2] << ", " << tiles[3];
    }
}

/* The slot-1 dependencies a fragment chain is submitted with. */
std::vector<cmar_event *> captured;
// Copies the event pointers out of the list during the call and takes no references. It clears the
// old ones first, so captured describes the latest chain. The list's length counts items, not
// bytes.
void capture_dependencies(void *, cmar_dependency_list *deps, cmar_slot_set *, uint64_t)
{
    captured.clear();
    const cmar_dependency_item *items = static_cast<const cmar_dependency_item *>(deps->entries.buffer);
    for (uint64_t i = 0; i < deps->entries.length; ++i)
        captured.push_back(items[i].event);
}

TEST_F(cframe_emit_test, a_pass_waits_for_the_previous_one_unless_passes_are_independent)
{
    // The fixture's helpers work on m, so each round puts its own manager there. The original goes
    // back at the end, for the fixture to take down.
    cframe_manager *fixture = m;
    for (uint32_t flags : { 0u, (uint32_t)CFRAME_MANAGER_INDEPENDENT_PASSES }) {
        m = cframe_manager_new(ctx, flags, 1);
        ASSERT_NE(m, nullptr);
        attach_colour(1, 32, 32);
        ASSERT_EQ(cframep_emit_render_pass(m, nullptr, -1, 0, 0, 0), 0);
        cmar_event *previous = m->pass_event;
        // The next pass makes the manager let go of this event. Without a reference of its own the
        // test could compare against freed memory, or against a new event at the same address.
        cmar_event_retain(previous);
        // Installed after the first pass, so the list captured is that of the second pass, the one
        // that may have to wait.
        m->submit_callback = capture_dependencies;
        m->submit_callback_slot = 1;
        ASSERT_EQ(cframep_emit_render_pass(m, nullptr, -1, 0, 0, 0), 0);
        const bool waits = std::find(captured.begin(), captured.end(), previous) != captured.end();
        EXPECT_EQ(waits, flags == 0) << flags;
        EXPECT_NE(m->pass_event, previous) << "the previous pass's event is let go either way";
        m->submit_callback = nullptr;
        wait_pass();
        cmar_event_release(previous);
        cframe_manager_delete(m);
    }
    m = fixture;
}

TEST_F(cframe_emit_test, requirement_words_follow_compressed_targets_and_the_flags)
{
    attach_colour(1, 32, 32);
    struct requirement_case {
        const char *what;
        bool compressed_colour, compressed_stencil;
        uint8_t flag_a, flag_b;
        uint32_t requirements;
    };
    // The words are sums of bits: 0x1 for a fragment job, 0x2000 for a compressed target, 0x8040
    // for the two flags together. The last case has all of them: 0x1 + 0x2000 + 0x8040 = 0xA041.
    static const requirement_case cases[] = {
        { "plain", false, false, 0, 0, 0x1 },
        { "compressed colour", true, false, 0, 0, 0x2001 },
        { "compressed stencil", false, true, 0, 0, 0x2001 },
        { "both flags", false, false, 1, 1, 0x8041 },
        { "everything", true, false, 1, 1, 0xA041 },
    };
    for (const requirement_case &c : cases) {
        cframe_render_target_set set;
        cframe_attachments_fill_set(&set, &m->attachments, 0);
        // Replaces the four layout bits at bit 23 and keeps the rest of the format. The change is
        // made in the local set, so the next case starts again from the plain attachments.
        if (c.compressed_colour)
            set.colour[0].format.format =
                (set.colour[0].format.format & ~(0xFull << 23)) | ((uint64_t)COBJ_LAYOUT_CFB << 23);
        // The layout code alone is enough to raise the requirement; this test attaches no stencil
        // surface.
        if (c.compressed_stencil)
            set.stencil.format.layout_code = 12;
        ASSERT_EQ(cframep_emit_render_pass(m, &set, 0, 0, c.flag_a, c.flag_b), 0) << c.what;
        wait_pass();
        EXPECT_EQ(fragment_atoms().back().core_req & 0xFFFFu, c.requirements) << c.what;
    }
}

TEST_F(cframe_emit_test, a_manager_without_layers_emits_nothing)
{
    ASSERT_EQ(m->layer_count, 0u);
    // Having no layers is a success, not an error, and unlike a failed pass it does not count:
    // pass_count stays 0 and no event is made.
    EXPECT_EQ(cframep_emit_render_pass(m, nullptr, -1, 0, 0, 0), 0);
    EXPECT_EQ(m->pass_count, 0u);
    EXPECT_EQ(m->pass_event, nullptr);
    EXPECT_TRUE(fragment_atoms().empty());
}

TEST_F(cframe_emit_test, completion_records_keep_what_a_pass_writes_until_the_batch_is_done)
{
    attach_colour(1, 32, 32);
    write_colour();
    cobj_surface_instance *written = m->attachments.slots[0].layers[0].write_instance;
    cframe_layer_heap *holder = m->layer_set.heap;
    // Counts from before the first pass; the ones below are measured against them, and the end of
    // the batch must return to them.
    const uint32_t instance_refs = written->ref.count, holder_refs = holder->ref.count;
    // Entry 2 is where the instance written for colour target 0 is recorded, and pairs[2] of a
    // completion record is its counterpart.
    cframe_layer_entry &entry = m->layer_entries.entries[2];
    cframe_fragment_link &link = m->layer_set.layers[0].hooks.link;

    ASSERT_EQ(cframep_emit_render_pass(m, nullptr, -1, 0, 0, 0), 0);
    cframe_layer_completion *first = entry.owner;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(entry.instance, written);
    EXPECT_EQ(first->pairs[2].instance, written);
    // Entry and record point at each other. The next pass follows the entry to its old record to
    // unhook it.
    EXPECT_EQ(first->pairs[2].entry, &entry);
    EXPECT_EQ(link.owner, first);
    EXPECT_EQ(first->descriptor_memory.record, link.memory.record);
    EXPECT_EQ(holder->ref.count, holder_refs + 1);

    /* A second pass takes the entry and the link over. */
    ASSERT_EQ(cframep_emit_render_pass(m, nullptr, -1, 0, 0, 0), 0);
    cframe_layer_completion *second = entry.owner;
    ASSERT_NE(second, first);
    // The first record loses its way back to the entry and the link, so finishing it cannot clear
    // what now belongs to the second. It still keeps its references.
    EXPECT_EQ(first->pairs[2].entry, nullptr);
    EXPECT_EQ(first->link, nullptr);
    EXPECT_EQ(link.owner, second);
    EXPECT_EQ(holder->ref.count, holder_refs + 2);
    // Worked out: one for the entry, one for the first record and one for the second, 3 in all.
    // The takeover must neither drop the first record's reference nor add another for the entry.
    EXPECT_EQ(written->ref.count, instance_refs + 3) << "the entry's and each record's reference";
    wait_pass();

    // Ending the batch is what completes both records. Until then the instance, the layer heap and
    // the descriptors stay alive, even though wait_pass has returned.
    end_batch();
    EXPECT_EQ(entry.owner, nullptr);
    EXPECT_EQ(entry.instance, nullptr);
    EXPECT_EQ(link.owner, nullptr);
    EXPECT_EQ(link.memory.record, nullptr) << "the last descriptor went with its record";
    EXPECT_EQ(holder->ref.count, holder_refs);
    EXPECT_EQ(written->ref.count, instance_refs);
}

TEST_F(cframe_emit_test, failed_allocations_drop_the_pass_and_leave_nothing_behind)
{
    attach_colour(2, 32, 32);
    write_colour();
    const cobj_surface_instance *written = m->attachments.slots[0].layers[0].write_instance;
    const uint32_t instance_refs = written->ref.count;
    /* A pass whose n-th allocation fails, then a whole one, in one batch;
     * 1 when the n-th allocation was not reached. */
    auto round = [&](uint32_t n) -> bool {
        const uint32_t passes = m->pass_count;
        const size_t atoms = fragment_atoms().size();
        cframep_fail_alloc_at = n;
        const int status = cframep_emit_render_pass(m, nullptr, -1, 0, 0, 0);
        // The counter falls to 0 when the chosen allocation is reached and made to fail. A value
        // left above 0 means the pass made fewer than n allocations; setting it to 0 then turns
        // the failure off.
        const bool failed = cframep_fail_alloc_at == 0;
        cframep_fail_alloc_at = 0;
        if (failed) {
            EXPECT_EQ(status, 1) << n;
            EXPECT_EQ(m->pass_count, passes + 1) << "a failed pass counts";
            EXPECT_EQ(fragment_atoms().size(), atoms) << n;
            // A whole pass right after the failed one, in the same batch, shows that the failure
            // left the manager usable.
            EXPECT_EQ(cframep_emit_render_pass(m, nullptr, -1, 0, 0, 0), 0) << n;
        } else {
            EXPECT_EQ(status, 0);
        }
        wait_pass();
        end_batch();
        return failed;
    };
    uint32_t failures = 0;
    // The loop ends at the first n that a pass does not reach; 50 is just a ceiling in case that
    // never happens.
    for (uint32_t n = 1; n < 50; ++n) {
        /* The same round twice leaves the books as the first left them. */
        if (!round(n))
            break;
        const cframe_test_books books = cframe_test_books_of(ctx);
        // The books are compared after a repeat because the first round may leave lasting
        // allocations that later passes reuse. A leak would show as growth in the second round
        // too.
        round(n);
        EXPECT_TRUE(cframe_test_books_of(ctx) == books) << n;
        EXPECT_EQ(written->ref.count, instance_refs) << n;
        ++failures;
    }
    // The lower bound is three allocations for each of two layers plus one for the chain: 2 x 3 +
    // 1 = 7. Fewer would mean some allocation was not put to the test.
    EXPECT_GE(failures, 7u) << "jobs, descriptors and records of two layers, the chain record";
}

} // namespace
