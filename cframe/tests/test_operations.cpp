/* Operation accounting, invalidation, damage and query writes of a frame
 * manager: the rectangle rule, the render-area record, the automatic flush
 * at the pass limit (the second waits for the first), frames dropped when
 * nothing of them is needed, open accesses kept where the entry changed
 * outside, the empty damage region, and one job per query begin or end. */
#include <pthread.h>

#include <atomic>

#include "cframe/tests/cframe_decode.h"
#include "cframe/tests/cframe_test_util.h"

namespace {

const uint64_t depth24_stencil8 = 0x2000084D000ull;
/* Linear XRGB8888: not compressible. */
const uint64_t xrgb8888 = 0x10BBA0Aull;

class cframe_operations_test : public cframe_pass_test {
public:
    /* A geometry operation over `rect` writing `flags`. */
    int operate(uint32_t flags, uint32_t x1 = 0xFFFFu, uint32_t y1 = 0xFFFFu, uint32_t read = 0)
    {
        cframe_op_summary s;
        cframe_op_summary_init(&s);
        s.flags = flags;
        s.read_mask = read;
        s.x1 = x1;
        s.y1 = y1;
        return cframe_manager_end_operation(m, &s);
    }

    void attach_depth(uint32_t width, uint32_t height)
    {
        cobj_surface_template *d = kept_template(width, height, depth24_stencil8);
        ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_DEPTH, 0, &d, nullptr, nullptr, 1, 0), 0);
    }

    /* Attachment content is not defined: nothing to preload. */
    void forget_content() { m->attachments.defined = 0; }

    uint32_t main_chain_jobs()
    {
        uint32_t n = 0;
        for (uint8_t *j = m->job_chains.chains[CFRAME_CHAIN_MAIN].head; j && n < 1000;
             j = reinterpret_cast<uint8_t *>((uintptr_t)reinterpret_cast<cframe_job_header *>(j)->next))
            ++n;
        return n;
    }
};

TEST_F(cframe_operations_test, operation_rectangles_reach_the_edge_and_no_further)
{
    attach_colour(1, 64, 32);
    forget_content();
    struct rect_case {
        uint32_t x1, y1;
        int status;
    };
    static const rect_case cases[] = {
        { 64, 32, 0 }, { 0xFFFF, 0xFFFF, 0 }, { 65, 32, 3 }, { 64, 33, 3 }, { 10, 10, 0 },
    };
    for (const rect_case &c : cases)
        EXPECT_EQ(operate(cframe_colour_bits(0) | CFRAME_OP_GEOMETRY, c.x1, c.y1), c.status) << c.x1 << "," << c.y1;
    EXPECT_EQ(m->attachments.written & 0xFu, 0xFu);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_RECORDED);
}

TEST_F(cframe_operations_test, a_full_frame_operation_keeps_the_area_partial_on_a_keep_frame_manager)
{
    attach_colour(1, 64, 32);
    forget_content();
    cframe_manager_reset_render_area(m);
    ASSERT_EQ(operate(cframe_colour_bits(0), 63, 31), 0);
    EXPECT_TRUE(m->attachments.tile_map.full_frame);
    cframe_manager_reset_render_area(m);
    cframe_manager_set_keep_frame(m, 1);
    ASSERT_EQ(operate(cframe_colour_bits(0), 63, 31), 0);
    EXPECT_FALSE(m->attachments.tile_map.full_frame);
}

/* At the pass limit the frame is flushed, after the fence of the previous
 * automatic flush. Such a flush saves the frame's samples and goes on from
 * them: the operation succeeds and the flush's fence becomes the one the
 * next automatic flush waits for. */
TEST_F(cframe_operations_test, the_pass_limit_flushes_after_the_previous_automatic_flush)
{
    /* A plain target: the split's saved set is read back by the texture
     * unit, which has no model of the compressed layout. */
    cobj_surface_template *colour = kept_template(32, 32, xrgb8888);
    ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 0, &colour, nullptr, nullptr, 1, 0), 0);
    cframe_manager_add_full_render_area(m);
    const uint64_t missed = zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled;
    forget_content();
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    ASSERT_EQ(operate(cframe_colour_bits(0)), 0);
    cmar_event *first = nullptr;
    ASSERT_EQ(cframe_manager_flush(m, &first, 1, 0), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_GT(cmar_event_get_status(first), 0); /* held */
    cmar_event_retain(first);
    m->auto_flush_event = first; /* as if an automatic flush had made it */

    forget_content();
    ASSERT_EQ(operate(cframe_colour_bits(0) | CFRAME_OP_GEOMETRY), 0);
    m->pass_count = m->pass_limit;
    /* The owner hears of the flush while the frame is still the one it
     * recorded into. */
    struct self_flushes {
        cframe_manager *manager = nullptr;
        uint32_t calls = 0;
        cframe_frame_batch *batch = nullptr;
    } heard;
    cframe_manager_set_self_flush_hook(m, [](void *data, cframe_manager *manager) {
        self_flushes *h = static_cast<self_flushes *>(data);
        ++h->calls;
        h->batch = manager->frame->batch;
        return 0;
    }, &heard);
    cframe_frame_batch *recorded = m->frame->batch;
    ASSERT_NE(recorded, nullptr);
    struct operator_thread {
        cframe_operations_test *test;
        int status = -1;
        std::atomic<bool> returned{ false };
    } t;
    t.test = this;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, [](void *p) -> void * {
        operator_thread *t = static_cast<operator_thread *>(p);
        t->status = t->test->operate(cframe_colour_bits(0));
        t->returned = true;
        return nullptr;
    }, &t), 0);
    EXPECT_FALSE(zuno_test_poll([&] { return t.returned.load(); }, 1));
    EXPECT_TRUE(zuno_test_poll([&] {
        zuno_sim_release_all(ctx->base.fd);
        return t.returned.load();
    }));
    pthread_join(thread, nullptr);
    cframe_manager_set_self_flush_hook(m, nullptr, nullptr);
    EXPECT_EQ(heard.calls, 1u);
    EXPECT_EQ(heard.batch, recorded);
    EXPECT_NE(m->frame->batch, recorded) << "the frame ended";
    EXPECT_EQ(cmar_event_get_status(first), CMAR_EVENT_COMPLETE);
    EXPECT_EQ(t.status, CFRAME_OK);
    EXPECT_NE(m->auto_flush_event, nullptr);
    EXPECT_NE(m->auto_flush_event, first);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(ctx->base.fd);
    /* The split's flush and its completion work end before the surfaces
     * that work keeps alive go with the surface module. */
    cmar_event_wait(m->auto_flush_event);
    EXPECT_EQ(cmar_event_get_status(m->auto_flush_event), CMAR_EVENT_COMPLETE);
    EXPECT_EQ(zuno_sim_get_job_counts(ctx->base.fd, ZUNO_SIM_JOB_FRAGMENT).unmodelled, missed);
    EXPECT_EQ(cmar_context_flush_caches(ctx), CMAR_OK);
    cmar_event_release(first);
}

TEST_F(cframe_operations_test, invalidating_everything_drops_the_frame_and_a_needed_attachment_keeps_it)
{
    attach_colour(1, 32, 32);
    forget_content();
    ASSERT_EQ(operate(cframe_colour_bits(0) | CFRAME_OP_GEOMETRY), 0);
    ASSERT_EQ(cframe_manager_invalidate_attachment(m, CFRAME_KIND_COLOUR, 0), 0);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_EMPTY);
    const size_t passes = fragment_atoms().size();
    cmar_event *fence = nullptr;
    ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 0), 0);
    cmar_event_wait(fence);
    cmar_event_release(fence);
    EXPECT_EQ(fragment_atoms().size(), passes);

    /* With depth still needed the frame stays; colour is no longer defined. */
    attach_depth(32, 32);
    forget_content();
    ASSERT_EQ(operate(cframe_colour_bits(0) | CFRAME_BITS_DEPTH | CFRAME_OP_GEOMETRY), 0);
    m->attachments.defined = CFRAME_BITS_ALL;
    ASSERT_EQ(cframe_manager_invalidate_attachment(m, CFRAME_KIND_COLOUR, 0), 0);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_RECORDED);
    EXPECT_EQ(m->attachments.defined & 0xFu, 0u);
    EXPECT_EQ(cframe_manager_invalidate_attachment(m, 4, 0), CFRAME_ERROR_INVALID);
}

/* Ending pixel local storage drops the raw tile target: at once in a frame
 * drawn without it, with the frame when recorded jobs were described with
 * it, never when a later job of the frame needs it again. */
TEST_F(cframe_operations_test, ending_pixel_local_storage_drops_the_raw_target_with_its_frame)
{
    attach_colour(1, 32, 32);
    forget_content();
    const auto draw = [&](uint32_t raw) {
        cstate_job_list list;
        cframep_job_list_init(&list);
        list.caller_words[0] = cframe_colour_bits(0) | CFRAME_OP_GEOMETRY;
        list.bounds[2] = list.bounds[3] = 32;
        list.tile_size = raw;
        return cframe_manager_add_job(m, &list);
    };
    const auto flush = [&] {
        cmar_event *fence = nullptr;
        ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 0), 0);
        if (fence) {
            cmar_event_wait(fence);
            cmar_event_release(fence);
        }
    };
    const auto extra_format = [&] {
        cframe_render_target_set set;
        cframe_attachments_fill_set(&set, &m->attachments, 0);
        return set.raw_tile_size ? cobj_format_id(set.extra.format.format) : 0u;
    };

    ASSERT_EQ(draw(16), 0);
    ASSERT_EQ(m->attachments.raw_tile_size, 16u);
    cframe_manager_clear_write_mask(m, cframe_colour_bits(0)); /* not the storage bit */
    cframe_manager_clear_write_mask(m, CFRAME_OP_GEOMETRY);
    EXPECT_EQ(extra_format(), 157u) << "the frame's jobs still use the raw target";
    flush();
    EXPECT_EQ(m->attachments.raw_tile_size, 0u);
    EXPECT_EQ(extra_format(), 0u);

    /* Storage ended, then a job needing it again: the target stays. */
    ASSERT_EQ(draw(4), 0);
    cframe_manager_clear_write_mask(m, CFRAME_OP_GEOMETRY);
    ASSERT_EQ(draw(4), 0);
    flush();
    EXPECT_EQ(m->attachments.raw_tile_size, 4u);
    EXPECT_EQ(extra_format(), 133u);

    /* A frame with nothing drawn since: the target goes at once. */
    cframe_manager_clear_write_mask(m, cframe_colour_bits(0));
    EXPECT_EQ(m->attachments.raw_tile_size, 4u);
    cframe_manager_clear_write_mask(m, CFRAME_OP_GEOMETRY);
    EXPECT_EQ(m->attachments.raw_tile_size, 0u);
    ASSERT_EQ(draw(0), 0);
    flush();
    EXPECT_EQ(m->attachments.raw_tile_size, 0u);
}

/* An EGL swap clears colour and then invalidates depth and stencil: the
 * dropped work must not take the clear with it. */
TEST_F(cframe_operations_test, invalidating_the_rest_keeps_a_full_clear_and_its_pass)
{
    attach_colour(1, 32, 32);
    forget_content();
    cframe_clear_values values = {};
    values.colour[0][0] = 0x3F800000u; /* 1.0f */
    ASSERT_EQ(cframe_manager_clear(m, cframe_colour_bits(0), &values, nullptr, nullptr), 0);
    ASSERT_EQ(cframe_manager_invalidate_attachment(m, CFRAME_KIND_DEPTH, 0), 0);
    ASSERT_EQ(cframe_manager_invalidate_attachment(m, CFRAME_KIND_STENCIL, 0), 0);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_RECORDED);
    const size_t passes = fragment_atoms().size();
    cmar_event *fence = nullptr;
    ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 1), 0);
    cmar_event_wait(fence);
    cmar_event_release(fence);
    EXPECT_EQ(fragment_atoms().size(), passes + 1); /* the clear's render pass */
}

/* The dropped work's batch held the clear's recorded accesses: the kept
 * pass must still wait for the attachment's other writer. */
TEST_F(cframe_operations_test, a_kept_clear_still_waits_for_the_attachments_other_users)
{
    cdeps_tracker tracker;
    ASSERT_EQ(cdeps_tracker_init(&tracker, ctx), 0);
    cdeps_tracker *trackers[1] = { &tracker };
    attach_colour(1, 32, 32, trackers);
    attach_depth(32, 32);
    cframe_clear_values values = {};
    /* A frame like an EGL swap's: colour cleared, depth and stencil
     * invalidated. */
    auto swap_frame = [&](cmar_event **fence) {
        ASSERT_EQ(cframe_manager_clear(m, cframe_colour_bits(0), &values, nullptr, nullptr), 0);
        ASSERT_EQ(cframe_manager_invalidate_attachment(m, CFRAME_KIND_DEPTH, 0), 0);
        ASSERT_EQ(cframe_manager_invalidate_attachment(m, CFRAME_KIND_STENCIL, 0), 0);
        ASSERT_EQ(cframe_manager_flush(m, fence, 1, 1), 0);
        ASSERT_NE(*fence, nullptr);
    };
    cmar_event *fence = nullptr;
    swap_frame(&fence);
    EXPECT_EQ(cmar_event_wait(fence), 0);
    cmar_event_release(fence);

    cmar_event *outside = cmar_user_event_create(ctx);
    ASSERT_NE(outside, nullptr);
    ASSERT_EQ(cdeps_tracker_add_write(&tracker, outside, nullptr, 19), 0);
    swap_frame(&fence);
    int32_t status = 0;
    EXPECT_EQ(cmar_event_wait_timeout(fence, &status, 50000000), 3); /* held by the other writer */
    ASSERT_EQ(cmar_user_event_set_status(outside, 0), 0);
    EXPECT_EQ(cmar_event_wait(fence), 0);
    cmar_event_release(fence);
    cmar_event_release(outside);
    cframe_manager_delete(m);
    m = nullptr;
    cdeps_tracker_detach(&tracker);
}

TEST_F(cframe_operations_test, layers_are_invalidated_one_by_one_and_changed_entries_keep_their_access)
{
    ASSERT_EQ(cframe_manager_set_layer_count(m, 2), 0);
    attach_colour(2, 16, 16);
    forget_content();
    ASSERT_EQ(operate(cframe_colour_bits(0)), 0);
    ASSERT_EQ(cframe_manager_invalidate_attachment_layer(m, CFRAME_KIND_COLOUR, 0, 0), 0);
    EXPECT_EQ(m->invalidated, 0u);
    ASSERT_EQ(cframe_manager_invalidate_attachment_layer(m, CFRAME_KIND_COLOUR, 0, 1), 0);
    EXPECT_EQ(m->invalidated & 0xFu, 0xFu);

    /* An open access on an entry changed outside the frame stays open. */
    cframe_layer_entry &entry = m->layer_entries.entries[2];
    cobj_surface_instance *instance = cobj_surface_template_get_instance(m->attachments.slots[0].layers[0].tmpl);
    cobj_surface_instance_retain(instance);
    entry.instance = instance;
    entry.changed_outside = 1;
    ASSERT_EQ(cframe_manager_invalidate_attachment(m, CFRAME_KIND_COLOUR, 0), 0);
    EXPECT_EQ(entry.instance, instance);
    entry.changed_outside = 0;
    ASSERT_EQ(cframe_manager_invalidate_attachment(m, CFRAME_KIND_COLOUR, 0), 0);
    EXPECT_EQ(entry.instance, nullptr);
}

TEST_F(cframe_operations_test, an_empty_damage_region_marks_nothing_written)
{
    attach_colour(1, 64, 64);
    forget_content();
    const cframe_rect one = { 4, 8, 20, 30 };
    ASSERT_EQ(cframe_manager_set_damage_region(m, 1, &one), 0);
    EXPECT_EQ(m->damage_min_x, 4u);
    EXPECT_EQ(m->damage_min_y, 8u);
    EXPECT_EQ(m->damage_max_x, 20u);
    EXPECT_EQ(m->damage_max_y, 30u);
    ASSERT_EQ(cframe_manager_set_damage_region(m, 0, nullptr), 0);
    ASSERT_EQ(operate(cframe_colour_bits(0)), 0);
    EXPECT_EQ(m->attachments.written & 0xFu, 0u);
    cframe_manager_clear_damage_region(m);
    ASSERT_EQ(operate(cframe_colour_bits(0)), 0);
    EXPECT_EQ(m->attachments.written & 0xFu, 0xFu);
}

TEST_F(cframe_operations_test, a_query_begin_or_end_recorded_twice_gives_one_job)
{
    attach_colour(1, 16, 16);
    cmem_hmem_handle result;
    ASSERT_EQ(cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &result, 32, 3), 0);
    uint32_t flags = 0;
    ASSERT_EQ(cframe_manager_record_query(m, result.gpu_va, 7, 1, &flags), 0);
    EXPECT_EQ(flags, 4u);
    ASSERT_EQ(cframe_manager_record_query(m, result.gpu_va, 7, 1, &flags), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(main_chain_jobs(), 1u);
    ASSERT_EQ(cframe_manager_record_query(m, result.gpu_va, 7, 0, &flags), 0);
    EXPECT_EQ(flags, 4u);
    ASSERT_EQ(cframe_manager_record_query(m, result.gpu_va, 7, 0, &flags), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(main_chain_jobs(), 2u);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_RECORDED);
}

} // namespace

namespace {

TEST_F(cframe_operations_test, multisample_sets_follow_their_source_and_the_layer_count)
{
    attach_colour(1, 16, 8);
    cframe_render_target_set source;
    cframe_attachments_fill_set(&source, &m->attachments, 0);
    source.sample_type = 2;
    source.storage_mode = 1;
    const uint64_t identity = 0x1234;
    cframe_ms_set *set = cframe_ms_set_new(ctx, &identity, &source);
    ASSERT_NE(set, nullptr);
    const cframe_render_target_set *t = cframe_ms_set_get_targets(set);
    EXPECT_EQ(t->storage_mode, 3u);
    ASSERT_NE(t->colour[0].tmpl, nullptr);
    EXPECT_NE(t->colour[0].tmpl, source.colour[0].tmpl);
    EXPECT_EQ(cobj_surface_template_get_depth(t->colour[0].tmpl), 4u);
    EXPECT_EQ(cobj_surface_template_get_width(t->colour[0].tmpl), 16u);
    EXPECT_EQ(t->render_area[2], 15u);
    EXPECT_EQ(t->render_area[3], 7u);

    /* Growing the layer count keeps layer 0's set; shrinking releases the
     * sets of the layers that go. */
    m->layers[0].ms_set = set;
    ASSERT_EQ(cframe_manager_set_layer_count(m, 4), 0);
    EXPECT_EQ(m->layers[0].ms_set, set);
    source.storage_mode = 0;
    for (uint32_t l = 1; l < 4; ++l) {
        m->layers[l].ms_set = cframe_ms_set_new(ctx, &identity, &source);
        ASSERT_NE(m->layers[l].ms_set, nullptr);
    }
    /* A surface of a released set has only the test's reference left. */
    cobj_surface_template *kept = cframe_ms_set_get_targets(m->layers[3].ms_set)->colour[0].tmpl;
    cobj_surface_template_retain(kept);
    ASSERT_EQ(cframe_manager_set_layer_count(m, 1), 0);
    EXPECT_EQ(m->layers[0].ms_set, set);
    EXPECT_EQ(kept->ref.count, 1u);
    cobj_surface_template_release(kept);
}

/* A set's surface takes the compressed layout when its target allows it;
 * the target's record must describe that surface, or the split's pass
 * would write it in the source's layout and the frame start read it in
 * another. */
TEST_F(cframe_operations_test, a_saved_set_target_describes_its_own_surface)
{
    struct layout_case {
        uint64_t format;
        uint32_t layout_code;
    };
    static const layout_case cases[] = {
        { cframe_test_rgba8, 13 }, /* compressed, tiled header */
        { xrgb8888, 2 },
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.format);
        cobj_surface_template *colour = kept_template(16, 16, c.format);
        ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 0, &colour, nullptr, nullptr, 1, 0), 0);
        cframe_render_target_set source;
        cframe_attachments_fill_set(&source, &m->attachments, 0);
        cframe_ms_set *set = cframe_ms_set_new(ctx, nullptr, &source);
        ASSERT_NE(set, nullptr);
        const cframe_render_target &t = cframe_ms_set_get_targets(set)->colour[0];
        EXPECT_EQ(t.format.layout_code, c.layout_code);
        EXPECT_EQ(t.format.format, cobj_surface_template_get_format(t.tmpl));
        cframe_ms_set_release(set);
    }
}

/* Each damage rectangle (inclusive pixels) becomes four vertices a 64th
 * of a pixel outside it, in rectangle lists of at most 4096 each. */
TEST_F(cframe_operations_test, damage_rectangles_reach_a_64th_past_their_pixels)
{
    attach_colour(1, 64, 32);
    cframe_render_target_set set;
    cframe_attachments_fill_set(&set, &m->attachments, 0);
    const float e = 1.0f / 64.0f;
    struct rects_case {
        uint32_t count, jobs;
        cframe_rect first;
        float corners[4][2];
    };
    const rects_case cases[] = {
        { 1, 1, { 0, 0, 0, 0 }, { { -e, -e }, { -e, 1 + e }, { 1 + e, -e }, { 1 + e, 1 + e } } },
        { 4097, 2, { 3, 5, 9, 6 }, { { 3 - e, 5 - e }, { 3 - e, 7 + e }, { 10 + e, 5 - e }, { 10 + e, 7 + e } } },
    };
    for (const rects_case &c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<cframe_rect> rects(c.count, cframe_rect{ 1, 1, 2, 2 });
        rects[0] = c.first;
        cstate_job_list list;
        cframep_job_list_init(&list);
        ASSERT_EQ(cframe_aux_draw_rects(&m->aux_draw_state, &m->frame->memory, &set, &list, 0, c.count,
                                        rects.data()),
                  0);
        ASSERT_EQ(list.job_count, c.jobs);
        cframe_dec_draw d;
        cframe_decode_draw(list.jobs[0].descriptor + 128, &d);
        const float *v = reinterpret_cast<const float *>((uintptr_t)d.position);
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(v[4 * k], c.corners[k][0]) << k;
            EXPECT_EQ(v[4 * k + 1], c.corners[k][1]) << k;
            EXPECT_EQ(v[4 * k + 2], 0.0f);
            EXPECT_EQ(v[4 * k + 3], 1.0f);
        }
    }
    /* No rectangles or no framebuffer: nothing drawn. */
    cstate_job_list list;
    cframep_job_list_init(&list);
    const cframe_rect one = { 0, 0, 3, 3 };
    EXPECT_EQ(cframe_aux_draw_rects(&m->aux_draw_state, &m->frame->memory, &set, &list, 0, 0, &one), 0);
    set.width = 0;
    EXPECT_EQ(cframe_aux_draw_rects(&m->aux_draw_state, &m->frame->memory, &set, &list, 0, 1, &one), 0);
    EXPECT_EQ(list.job_count, 0u);
}

} // namespace

TEST(cframe_tiler_hint, busier_smaller_frames_use_finer_levels)
{
    struct hint_case {
        uint32_t width, height, layers;
        uint64_t cost;
        int forced, full;
        uint32_t levels;
        uint16_t hint;
    };
    static const hint_case cases[] = {
        { 1920, 1080, 1, 6000, 0, 0, 8, 0xFF }, /* row 0 */
        { 1920, 1080, 1, 50, 0, 0, 8, 0xF8 },   /* row 3 */
        { 4096, 4096, 1, 6000, 0, 0, 8, 0xFE }, /* row 1 */
        { 4096, 4096, 2, 6000, 0, 0, 8, 0xFC }, /* row 2 */
        { 64, 64, 1, 5, 0, 0, 8, 0xF0 },        /* row 4 */
        { 64, 64, 1, 150, 0, 0, 2, 0x28 },      /* 10 << 2 */
        { 64, 64, 1, 150, 0, 1, 8, 0xFF },      /* full mask */
        { 64, 64, 1, 150, 1, 0, 8, 0x100 },     /* forced */
        { 64, 64, 1, 150, 0, 0, 4, 0 },         /* unknown level count */
    };
    for (const hint_case &c : cases)
        EXPECT_EQ(cframe_select_tiler_hint(c.width, c.height, c.layers, c.cost, c.forced, c.full, c.levels), c.hint)
            << c.width << "x" << c.height << "x" << c.layers << " cost " << c.cost;
}

TEST_F(cframe_operations_test, the_frame_stores_the_tiler_levels_of_its_size_and_work)
{
    /* The simulated GPU bins at eight levels; its property reaches the frame. */
    ASSERT_EQ(base_get_gpu_props(&ctx->base)->tiler_levels, 8u);
    ASSERT_EQ(cframe_manager_set_default_size(m, 1920, 1080, 1), 0);
    cframe_frame *frame = m->frame;
    struct stored_case {
        uint64_t busiest;
        uint8_t large_heap;
        uint16_t hint;
    };
    static const stored_case cases[] = {
        { 6000, 0, 0xFF }, /* busy: every level */
        { 50, 0, 0xF8 },   /* idle: the coarse levels */
        { 50, 1, 0xFF },   /* jobs that asked for the large heap bin everywhere */
    };
    for (const stored_case &c : cases) {
        for (uint64_t &work : frame->work_history)
            work = 0;
        frame->work_history[(frame->work_cursor + 3) % 8] = c.busiest; /* not the current batch's */
        frame->force_large_heap = c.large_heap;
        cframep_update_tiler_hint(m);
        EXPECT_EQ(m->layer_state.hierarchy_mask, c.hint) << c.busiest;
        const cframe_tiler_hint levels = { c.hint };
        EXPECT_EQ(frame->work_scale, cframe_tiler_bin_count(&levels, 1920, 1080)) << c.busiest;
    }
    frame->force_large_heap = 0;

    /* A texture-path frame draws nothing through the tiler. */
    cframe_manager *texture = cframe_manager_new(ctx, 1, 1);
    ASSERT_NE(texture, nullptr);
    ASSERT_EQ(cframe_manager_set_default_size(texture, 64, 64, 1), 0);
    cframep_update_tiler_hint(texture);
    EXPECT_EQ(texture->layer_state.hierarchy_mask, 0x100u);
    cframe_manager_delete(texture);
}

TEST_F(cframe_operations_test, a_flushed_frame_bins_with_the_chosen_levels)
{
    attach_colour(1, 32, 32);
    forget_content();
    cframe_clear_values values = {};
    ASSERT_EQ(cframe_manager_clear(m, cframe_colour_bits(0), &values, nullptr, nullptr), 0);
    EXPECT_EQ(m->layer_state.hierarchy_mask, 0u); /* chosen when the frame's layers are built */
    cmar_event *fence = nullptr;
    ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 0), 0);
    cmar_event_wait(fence);
    cmar_event_release(fence);
    /* Almost no work over a small frame: the four coarsest levels. */
    EXPECT_EQ(m->layer_state.hierarchy_mask, 0xF0u);
    EXPECT_GT(m->frame->work_scale, 0u);
}

namespace {

/* The attachment check as the pass's access recording walks the slots
 * (colour targets, stencil unless depth shares its surface, depth), kept
 * here as the model the manager's direct walk must agree with. */
bool access_recorded_model(cframe_manager *m, uint32_t read_mask, uint32_t write_mask)
{
    const cframe_attachment_table *t = &m->attachments;
    const bool shared = cframe_attachments_shares_depth_stencil(t, 0);
    std::vector<uint32_t> order;
    for (uint32_t n = 0; n < t->colour_count && n < CFRAME_COLOUR_TARGETS; ++n)
        order.push_back(n);
    if (!shared)
        order.push_back(CFRAME_SLOT_STENCIL);
    order.push_back(CFRAME_SLOT_DEPTH);
    cmar_event *fragment = cframe_frame_get_event(m->frame, 1);
    for (uint32_t s : order) {
        const cframe_attachment_slot &slot = t->slots[s];
        const uint32_t mask = shared && s == CFRAME_SLOT_DEPTH ? (uint32_t)CFRAME_BITS_DEPTH_STENCIL : slot.mask;
        const bool writes = (mask & write_mask) != 0, reads = (mask & read_mask) != 0;
        const uint32_t layers = slot.layer_count < m->layer_count ? slot.layer_count : m->layer_count;
        if (layers && slot.keep)
            return false;
        for (uint32_t l = 0; l < layers; ++l) {
            const cframe_attachment_layer &entry = slot.layers[l];
            if ((writes && entry.pending_write) || (!writes && reads && entry.pending_read))
                return false;
            if (!writes || !entry.tracker)
                continue;
            uint32_t kind = 4;
            if (slot.kind != CFRAME_KIND_COLOUR)
                kind = ((mask & write_mask & CFRAME_BITS_DEPTH) ? 1u : 0u) |
                       ((mask & write_mask & CFRAME_BITS_STENCIL) ? 2u : 0u) |
                       ((mask & write_mask & 0xFFFFu) ? 4u : 0u);
            const uint8_t index = (uint8_t)(slot.kind == CFRAME_KIND_COLOUR ? slot.index : 0);
            if (!cdeps_tracker_attachment_binding_holds(entry.tracker, fragment, m, index, kind))
                return false;
        }
    }
    return true;
}

uint32_t attachment_test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? (uint32_t)strtoul(text, nullptr, 0) : 20270102u;
}

} // namespace

/* Random attachment tables (colour targets, separate or shared depth and
 * stencil, kept slots, pending accesses, trackers bound to this pass with
 * any index and flags, to another event, or with a descendant's write):
 * the check a continued frame start relies on answers as the model does,
 * both ways, and a binding that changes between two checks is seen. */
TEST_F(cframe_operations_test, the_attachment_check_agrees_with_the_access_walk)
{
    const uint32_t seed = attachment_test_seed();
    SCOPED_TRACE(::testing::Message() << "ZUNO_TEST_SEED=" << seed);
    uint32_t state = seed ? seed : 1;
    auto next = [&](uint32_t n) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state % n;
    };
    cdeps_tracker trackers[4];
    for (cdeps_tracker &t : trackers)
        ASSERT_EQ(cdeps_tracker_init(&t, ctx), 0);
    cmar_event *fragment = cframe_frame_get_event(m->frame, 1);
    cmar_event *other = cframe_frame_get_event(m->frame, 0);
    ASSERT_TRUE(fragment && other);
    /* The table is the test's for the loop; the manager's own comes back. */
    const cframe_attachment_table saved = m->attachments;
    const uint32_t saved_layers = m->layer_count;
    cframe_attachment_layer layers[CFRAME_ATTACHMENT_SLOTS][3] = {};
    cobj_surface_template *const surfaces[2] = { reinterpret_cast<cobj_surface_template *>(0x1000),
                                                 reinterpret_cast<cobj_surface_template *>(0x2000) };
    uint32_t agreed[2] = {};
    for (uint32_t round = 0; round < 4000 && !HasFailure(); ++round) {
        for (cdeps_tracker &t : trackers) {
            const uint32_t how = next(4);
            t.descendant_write_count = how == 3 ? 1 : 0;
            cdeps_tracker_set_attachment_binding(&t, how == 2 ? other : fragment, m, (uint8_t)next(4),
                                                 1 + next(7));
        }
        cframe_attachment_table &t = m->attachments;
        t.colour_count = next(5);
        m->layer_count = 1 + next(3);
        const bool shared = next(2) != 0;
        for (uint32_t s = 0; s < CFRAME_ATTACHMENT_SLOTS; ++s) {
            cframe_attachment_slot &slot = t.slots[s];
            slot.kind = s < CFRAME_COLOUR_TARGETS ? CFRAME_KIND_COLOUR
                        : s == CFRAME_SLOT_DEPTH  ? CFRAME_KIND_DEPTH
                                                  : CFRAME_KIND_STENCIL;
            slot.index = s < CFRAME_COLOUR_TARGETS ? s : 0;
            slot.mask = s < CFRAME_COLOUR_TARGETS ? cframe_colour_bits(s)
                        : s == CFRAME_SLOT_DEPTH  ? (uint32_t)CFRAME_BITS_DEPTH
                                                  : (uint32_t)CFRAME_BITS_STENCIL;
            slot.keep = next(8) == 0;
            slot.layer_count = next(4) == 0 ? 0 : 1 + next(3);
            slot.layers = layers[s];
            for (uint32_t l = 0; l < 3; ++l) {
                cframe_attachment_layer &entry = layers[s][l];
                entry.tmpl = surfaces[s == CFRAME_SLOT_STENCIL && !shared ? 1 : 0];
                entry.level = 0;
                entry.pending_write = next(6) == 0;
                entry.pending_read = next(6) == 0;
                entry.tracker = next(5) == 0 ? nullptr : &trackers[next(4)];
            }
        }
        const uint32_t read_mask = next(2) ? 0 : CFRAME_BITS_ALL & (next(0x7FFFFFFF) * 2654435761u);
        const uint32_t write_mask = next(3) == 0 ? 0 : CFRAME_BITS_ALL & (next(0x7FFFFFFF) * 2246822519u);
        const bool expected = access_recorded_model(m, read_mask, write_mask);
        EXPECT_EQ(cframep_attachment_access_recorded(m, read_mask, write_mask), expected)
            << "round " << round << " colours " << t.colour_count << " layers " << m->layer_count << " read "
            << std::hex << read_mask << " write " << write_mask;
        agreed[expected]++;
        if (!expected)
            continue;
        /* The same table with one binding moved to another event. */
        for (const cframe_attachment_slot &slot : t.slots)
            for (uint32_t l = 0; l < slot.layer_count; ++l)
                if (slot.layers[l].tracker)
                    cdeps_tracker_set_attachment_binding(slot.layers[l].tracker, other, m, 0, 7);
        EXPECT_EQ(cframep_attachment_access_recorded(m, read_mask, write_mask),
                  access_recorded_model(m, read_mask, write_mask))
            << "round " << round << " after a binding moved";
    }
    m->attachments = saved;
    m->layer_count = saved_layers;
    for (cdeps_tracker &t : trackers) {
        t.descendant_write_count = 0;
        cdeps_tracker_detach(&t);
    }
    EXPECT_GT(agreed[0], 100u);
    EXPECT_GT(agreed[1], 100u);
}
