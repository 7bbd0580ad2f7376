/* The frame flush on the simulated device with chain checking: frames with
 * a hand-built job list flush, complete and give back what they held; empty
 * and repeated flushes hand back the last fence; discard flushes; the
 * in-flight limit; failures at every allocation; server-side waits; and a
 * tracker that flushes another manager before the CPU waits. */
#include <pthread.h>

#include <deque>

#include "cframe/tests/cframe_test_util.h"

namespace {

/* Type codes of the jobs the frame submits (bits 1..7 of the type byte). */
constexpr uint32_t JOB_WRITE_VALUE = CFRAME_JOB_WRITE_VALUE >> 1;

class cframe_flush_test : public cframe_pass_test {
protected:
    cstate_job_list list = {};
    cstate_job_entry entry = {};
    std::deque<cframe_test_object> kept; /* one per draw: frames may still hold older ones */
    int kept_destroyed = 0;

    /* A draw as the draw path records it: a job list of one write-value job
     * (the GPU time stamp into frame memory), flagged as geometry, with one
     * reference to keep; the frame counts as recorded. */
    void record_draw()
    {
        cmem_hmem_handle job, target;
        ASSERT_EQ(cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &job, 64, 6), 0);
        ASSERT_EQ(cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &target, 8, 3), 0);
        cframe_write_value_job *w = reinterpret_cast<cframe_write_value_job *>((uintptr_t)job.gpu_va);
        memset(w, 0, 64);
        w->header.type = CFRAME_JOB_WRITE_VALUE;
        w->target = target.gpu_va;
        w->value_kind = 2;
        entry = {};
        entry.kind = 0;
        entry.count = 1;
        entry.descriptor = reinterpret_cast<uint8_t *>(w);
        entry.live = 1;
        entry.dependencies[0] = entry.dependencies[1] = -1;
        list = {};
        list.bounds[2] = list.bounds[3] = 0xFFFF;
        list.caller_words[0] = CFRAME_OP_GEOMETRY;
        list.layer = -2;
        list.jobs = &entry;
        list.job_count = 1;
        list.job_capacity = 1;
        kept.emplace_back();
        cframe_test_object_init(&kept.back(), &kept_destroyed);
        list.resources[0] = &kept.back().ref;
        list.resource_count = 1;
        ASSERT_EQ(cframep_attach_job_list_resources(m, &list), 0);
        ASSERT_EQ(cframep_apply_job_list(m, &list), 0);
        cutils_refcount_release(&kept.back().ref); /* the frame's reference remains */
        m->state = CFRAME_STATE_RECORDED;
    }

    uint64_t modelled(uint32_t type) { return zuno_sim_get_job_counts(ctx->base.fd, type).modelled; }
    uint64_t unmodelled(uint32_t type) { return zuno_sim_get_job_counts(ctx->base.fd, type).unmodelled; }

    /* A flush that must work, its fence waited for and dropped. */
    void flush_frame(uint32_t end_frame = 1, uint32_t discard = 0)
    {
        cmar_event *fence = nullptr;
        ASSERT_EQ(cframe_manager_flush(m, &fence, end_frame, discard), 0);
        ASSERT_NE(fence, nullptr);
        EXPECT_EQ(cmar_event_wait(fence), 0);
        cmar_event_release(fence);
    }
};

TEST_F(cframe_flush_test, a_manager_without_size_hands_back_the_last_flush_event_or_a_completed_one)
{
    cmar_event *fence = nullptr;
    ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 0), 0);
    ASSERT_NE(fence, nullptr);
    EXPECT_EQ(cmar_event_get_status(fence), CMAR_EVENT_COMPLETE);
    cmar_event_release(fence);

    cmar_event *last = cmar_user_event_create(ctx);
    ASSERT_NE(last, nullptr);
    m->last_flush_event = last;
    for (uint32_t end_frame : { 1u, 0u }) {
        ASSERT_EQ(cframe_manager_flush(m, &fence, end_frame, 0), 0);
        EXPECT_EQ(fence, last);
        cmar_event_release(fence);
    }
    EXPECT_EQ(cframe_manager_flush(m, nullptr, 1, 0), 0);
    EXPECT_TRUE(fragment_atoms().empty());
    EXPECT_EQ(m->in_flight_count, 0u);
    cmar_event_set_status(last, CMAR_EVENT_COMPLETE);
}

TEST_F(cframe_flush_test, an_ended_frame_renders_completes_and_gives_back_what_it_held)
{
    attach_colour(1, 64, 48);
    cobj_surface_template *read_tmpl = kept_template(16, 16, cframe_test_rgba8);
    cobj_surface_instance *read = read_tmpl->current;
    const uint32_t read_refs = read->ref.count;
    cframe_layer_heap *holder = m->layer_set.heap;
    const uint32_t holder_refs = holder->ref.count;
    cframe_test_books steady = {};
    cmar_event *first_fence = nullptr;
    for (uint32_t frame = 0; frame < 3; ++frame) {
        kept_destroyed = 0;
        record_draw();
        ASSERT_EQ(cframe_manager_use_resource(m, 0, 0, read, nullptr, 0), 0);
        cmar_event *done = cframe_frame_get_done_event(m->frame);
        ASSERT_NE(done, nullptr);
        cmar_event_retain(done);
        const uint64_t writes = modelled(JOB_WRITE_VALUE), fragments = modelled(ZUNO_SIM_JOB_FRAGMENT);

        cmar_event *fence = nullptr;
        ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 0), 0);
        ASSERT_NE(fence, nullptr);
        EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_ENDED);
        EXPECT_EQ(m->in_flight_count, frame + 1);
        EXPECT_EQ(m->last_flush_event, fence);
        EXPECT_EQ(m->drawn, 0);
        EXPECT_EQ(cmar_event_wait(fence), 0);
        EXPECT_EQ(modelled(JOB_WRITE_VALUE), writes + 1);
        EXPECT_EQ(modelled(ZUNO_SIM_JOB_FRAGMENT), fragments + 1);
        EXPECT_EQ(unmodelled(JOB_WRITE_VALUE) + unmodelled(ZUNO_SIM_JOB_FRAGMENT), 0u);

        /* The batch's done event gives everything back. */
        EXPECT_EQ(cmar_event_wait(done), 0);
        cmar_event_release(done);
        EXPECT_EQ(kept_destroyed, 1);
        EXPECT_EQ(read->ref.count, read_refs);
        EXPECT_EQ(holder->ref.count, holder_refs);
        EXPECT_EQ(m->layer_set.layers[0].hooks.link.memory.record, nullptr);
        /* The descriptor went back, its slab stays for the next frame. */
        EXPECT_NE(holder->heap.core.slabs.first, nullptr);
        EXPECT_EQ(holder->heap.core.slabs.first, holder->heap.core.slabs.last);

        /* Nothing new: the same fence again. */
        cmar_event *again = nullptr;
        ASSERT_EQ(cframe_manager_flush(m, &again, 1, 0), 0);
        EXPECT_EQ(again, fence);
        cmar_event_release(again);
        if (frame == 0) {
            first_fence = fence;
        } else {
            cmar_event_release(fence);
            EXPECT_NE(fence, first_fence);
        }
        /* Frames leave the books as the previous ones did. */
        if (frame == 1)
            steady = cframe_test_books_of(ctx);
        if (frame == 2) {
            EXPECT_TRUE(cframe_test_books_of(ctx) == steady);
        }
    }
    cmar_event_release(first_fence);
    EXPECT_EQ(fragment_atoms().size(), 3u);
}

TEST_F(cframe_flush_test, a_flush_without_end_frame_pushes_queued_work_and_keeps_the_frame)
{
    attach_colour(1, 32, 32);
    record_draw();
    const uint64_t writes = modelled(JOB_WRITE_VALUE);
    flush_frame(0);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_FLUSHED);
    EXPECT_EQ(m->in_flight_count, 0u);
    EXPECT_EQ(modelled(JOB_WRITE_VALUE), writes + 1);
    EXPECT_TRUE(fragment_atoms().empty());
    flush_frame(1);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_ENDED);
    EXPECT_EQ(fragment_atoms().size(), 1u) << "the pushed draws still get their pass";
    /* A later flush without end_frame keeps the ended state. */
    EXPECT_EQ(cframe_manager_flush(m, nullptr, 0, 0), 0);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_ENDED);
}

TEST_F(cframe_flush_test, a_discard_flush_renders_recorded_draws_and_drops_an_idle_frame)
{
    attach_colour(1, 32, 32);
    record_draw();
    flush_frame(1, 1);
    EXPECT_EQ(fragment_atoms().size(), 1u);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_EMPTY);
    EXPECT_EQ(m->invalidated, m->attachments.attached);
    EXPECT_EQ(m->attachments.defined, 0u);

    /* Recorded work of a frame with nothing to keep is only dropped. */
    m->attachments.defined = m->attachments.attached;
    record_draw();
    m->state = CFRAME_STATE_EMPTY;
    flush_frame(1, 1);
    EXPECT_EQ(fragment_atoms().size(), 1u);
    EXPECT_EQ(m->job_chains.chains[CFRAME_CHAIN_MAIN].head, nullptr);
    EXPECT_EQ(m->drawn, 0);
}

TEST_F(cframe_flush_test, at_the_in_flight_limit_a_flush_waits_for_the_oldest_frame)
{
    attach_colour(1, 32, 32);
    cframe_manager_set_inflight_limit(m, 2);
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    record_draw();
    cmar_event *first = nullptr;
    ASSERT_EQ(cframe_manager_flush(m, &first, 1, 0), 0);
    EXPECT_EQ(m->in_flight_count, 1u);
    const uint64_t submitted = zuno_sim_atoms_submitted(ctx->base.fd);

    record_draw();
    struct flusher {
        cframe_manager *m;
        cmar_event *first;
        cmar_event *fence = nullptr;
        int status = -1;
        int32_t first_status_at_return = 1;
        std::atomic<bool> returned{ false };
    } f;
    f.m = m;
    f.first = first;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, [](void *p) -> void * {
        flusher *f = static_cast<flusher *>(p);
        f->status = cframe_manager_flush(f->m, &f->fence, 1, 0);
        f->first_status_at_return = cmar_event_get_status(f->first);
        f->returned = true;
        return nullptr;
    }, &f), 0);
    /* The second frame is submitted, then its flush waits for the first. */
    EXPECT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_submitted(ctx->base.fd) > submitted; }));
    EXPECT_FALSE(f.returned);
    EXPECT_GT(cmar_event_get_status(first), 0);
    EXPECT_TRUE(zuno_test_poll([&] {
        zuno_sim_release_all(ctx->base.fd);
        return f.returned.load();
    }));
    pthread_join(thread, nullptr);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.first_status_at_return, CMAR_EVENT_COMPLETE);
    EXPECT_EQ(m->in_flight_count, 1u);
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    zuno_sim_release_all(ctx->base.fd);
    EXPECT_EQ(cmar_event_wait(f.fence), 0);
    cmar_event_release(f.fence);
    cmar_event_release(first);
}

TEST_F(cframe_flush_test, failed_allocations_discard_the_frame_and_the_next_one_flushes)
{
    attach_colour(2, 32, 32);
    /* An ended frame whose flush fails at its n-th allocation, then a whole
     * one; false when the flush did not get that far. */
    auto round = [&](uint32_t n) -> bool {
        record_draw();
        const uint32_t in_flight = m->in_flight_count;
        const size_t atoms = fragment_atoms().size();
        cmar_event *fence = reinterpret_cast<cmar_event *>(1);
        cframep_fail_alloc_at = n;
        const int status = cframe_manager_flush(m, &fence, 1, 0);
        const bool failed = cframep_fail_alloc_at == 0;
        cframep_fail_alloc_at = 0;
        if (!failed) {
            EXPECT_EQ(status, 0);
            cmar_event_wait(fence);
            cmar_event_release(fence);
            return false;
        }
        EXPECT_NE(status, 0) << n;
        EXPECT_EQ(fence, nullptr) << n;
        EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_EMPTY) << n;
        EXPECT_EQ(m->attachments.written, 0u) << n;
        EXPECT_EQ(m->in_flight_count, in_flight) << n;
        record_draw();
        flush_frame();
        /* The queue runs in order: the next frame's pass, and a pass that
         * was enqueued before the failure (it cannot be taken back), at
         * most. */
        EXPECT_GE(fragment_atoms().size(), atoms + 1) << n;
        EXPECT_LE(fragment_atoms().size(), atoms + 2) << n;
        return true;
    };
    uint32_t failures = 0;
    for (uint32_t n = 1; n < 60; ++n) {
        if (!round(n))
            break;
        const cframe_test_books books = cframe_test_books_of(ctx);
        round(n);
        EXPECT_TRUE(cframe_test_books_of(ctx) == books) << n;
        ++failures;
    }
    EXPECT_GE(failures, 8u) << "the pass's allocations and the in-flight record";

    /* Without a last flush event the fence is made: its failure too. */
    cframe_manager *empty = cframe_manager_new(ctx, 0, 1);
    ASSERT_NE(empty, nullptr);
    cmar_event *fence = nullptr;
    cframep_fail_alloc_at = 1;
    EXPECT_EQ(cframe_manager_flush(empty, &fence, 1, 0), CFRAME_ERROR_OUT_OF_MEMORY);
    cframep_fail_alloc_at = 0;
    EXPECT_EQ(fence, nullptr);
    cframe_manager_delete(empty);
}

TEST_F(cframe_flush_test, a_layered_packed_depth_surface_has_its_stencil_half_drawn_back)
{
    /* Layered depth in a packed depth/stencil surface (id 77, compressed
     * layout) without stencil layers: the end of the frame draws the
     * stencil half back first, through the stencil preload. */
    attach_colour(1, 32, 32);
    const uint64_t packed = (2ull << 40) | ((uint64_t)COBJ_LAYOUT_CFB << 23) | (77u << 12);
    cobj_surface_template *depth = kept_template(32, 32, packed);
    ASSERT_NE(depth, nullptr);
    ASSERT_EQ(cframe_manager_set_attachment(m, CFRAME_KIND_DEPTH, 0, &depth, nullptr, nullptr, 1, 0), 0);
    record_draw();
    cframe_attachments_mark_written(&m->attachments, CFRAME_BITS_DEPTH);
    cmar_event *fence = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cframe_manager_flush(m, &fence, 1, 0), CFRAME_OK);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.find("is not available"), std::string::npos) << said;
    ASSERT_NE(fence, nullptr);
    EXPECT_EQ(cmar_event_wait(fence), 0);
    cmar_event_release(fence);
    EXPECT_EQ(fragment_atoms().size(), 1u);
}

/* An internal draw whose program cannot be built says which it misses and
 * fails (2); one without the source it reads is refused (3). */
TEST_F(cframe_flush_test, internal_draws_name_the_program_they_miss)
{
    attach_colour(1, 32, 32);
    const struct {
        uint32_t kind;
        const char *program; /* null: nothing said */
        int status;
    } cases[] = { { 9, "RGB to YUV", CFRAME_ERROR_OUT_OF_MEMORY },
                  { 8, nullptr, CFRAME_ERROR_INVALID },
                  { 2, nullptr, CFRAME_ERROR_INVALID } };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(cframep_internal_layer_draw(m, 0, 0, c.kind), c.status) << c.kind;
        const std::string said = testing::internal::GetCapturedStdout();
        if (c.program)
            EXPECT_NE(said.find(std::string("\"") + c.program + "\" is not available"), std::string::npos) << said;
        else
            EXPECT_EQ(said.find("is not available"), std::string::npos) << said;
    }
    EXPECT_EQ(m->job_chains.chains[CFRAME_CHAIN_MAIN].head, nullptr) << "nothing was recorded";
}

TEST_F(cframe_flush_test, a_server_side_wait_gates_the_frames_later_work)
{
    attach_colour(1, 32, 32);
    cmar_event *signal = cmar_user_event_create(ctx);
    ASSERT_NE(signal, nullptr);
    ASSERT_EQ(cframe_manager_wait_event(m, signal), 0);
    cmar_event *gate = m->frame->wait_event;
    ASSERT_NE(gate, nullptr);
    ASSERT_EQ(cframe_manager_wait_event(m, signal), 0);
    EXPECT_NE(m->frame->wait_event, gate) << "a new gate waits for the old one too";

    record_draw();
    cmar_event *fence = nullptr;
    ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 0), 0);
    cmar_event *barrier = cframe_manager_get_completion_event(m);
    ASSERT_NE(barrier, nullptr);
    EXPECT_GT(cmar_event_get_status(fence), 0);
    EXPECT_TRUE(fragment_atoms().empty()) << "nothing runs before the wait is met";
    cmar_event_set_status(signal, CMAR_EVENT_COMPLETE);
    EXPECT_EQ(cmar_event_wait(fence), 0);
    EXPECT_EQ(cmar_event_wait(barrier), 0);
    EXPECT_EQ(fragment_atoms().size(), 1u);
    cmar_event_release(barrier);
    cmar_event_release(fence);
    cmar_event_release(signal);
}

TEST_F(cframe_flush_test, a_tracker_flushes_the_manager_that_writes_before_the_cpu_waits)
{
    attach_colour(1, 32, 32);
    cdeps_tracker tracker;
    ASSERT_EQ(cdeps_tracker_init(&tracker, ctx), 0);
    cobj_surface_template *tmpl = kept_template(16, 16, cframe_test_rgba8);
    record_draw();
    ASSERT_EQ(cframe_manager_use_resource(m, 1, 1, tmpl->current, &tracker, 1), 0);
    EXPECT_EQ(tracker.write_count, 1);

    /* Without memory for the flush operation the tracker flushes nothing
     * and says so; the frame stays as it was. */
    cframep_fail_alloc_at = 1;
    EXPECT_EQ(cdeps_tracker_prepare_cpu_access(&tracker, nullptr), 3);
    cframep_fail_alloc_at = 0;
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_RECORDED);
    EXPECT_EQ(m->in_flight_count, 0u);

    /* The CPU needs the resource: the manager's frame is ended first, and
     * its owner hears of it while the frame is still the recorded one; a
     * status the owner returns is the tracker's once the frame ended. */
    struct self_flushes {
        cframe_frame_batch *batch = nullptr;
        uint32_t calls = 0;
        int status = 0;
    } heard;
    cframe_manager_set_self_flush_hook(m, [](void *data, cframe_manager *manager) {
        self_flushes *h = static_cast<self_flushes *>(data);
        ++h->calls;
        h->batch = manager->frame->batch;
        return h->status;
    }, &heard);
    cframe_frame_batch *recorded = m->frame->batch;
    ASSERT_EQ(cdeps_tracker_prepare_cpu_access(&tracker, nullptr), 0);
    EXPECT_EQ(heard.calls, 1u);
    EXPECT_EQ(heard.batch, recorded);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_ENDED);
    EXPECT_EQ(m->in_flight_count, 1u);
    EXPECT_EQ(cdeps_tracker_wait_all(&tracker), 0);
    EXPECT_EQ(fragment_atoms().size(), 1u);

    record_draw();
    ASSERT_EQ(cframe_manager_use_resource(m, 1, 1, tmpl->current, &tracker, 1), 0);
    heard.status = CFRAME_ERROR_OUT_OF_MEMORY;
    EXPECT_EQ(cdeps_tracker_prepare_cpu_access(&tracker, nullptr), CFRAME_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(heard.calls, 2u);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_ENDED) << "the frame ended all the same";
    EXPECT_EQ(cdeps_tracker_wait_all(&tracker), 0);
    EXPECT_EQ(fragment_atoms().size(), 2u);
    cframe_manager_set_self_flush_hook(m, nullptr, nullptr);
    cdeps_tracker_detach(&tracker);
}

} // namespace

/* A frame whose attachment is renewed when it ends (another user tagged the
 * resource) renders into fresh memory: the renewal resets the tracker, and
 * the frame's write must be listed on it again for readers to wait for. */
TEST_F(cframe_flush_test, a_write_instance_renewed_at_the_flush_keeps_the_frames_write_listed)
{
    cdeps_tracker tracker;
    ASSERT_EQ(cdeps_tracker_init(&tracker, ctx), 0);
    cdeps_tracker *const trackers[] = { &tracker };
    attach_colour(1, 32, 32, trackers);
    cobj_surface_template *tmpl = m->attachments.slots[0].layers[0].tmpl;
    cframe_op_summary s;
    cframe_op_summary_init(&s);
    s.x1 = s.y1 = 32;
    s.flags = cframe_colour_bits(0);
    ASSERT_EQ(cframe_manager_end_operation(m, &s), 0);
    EXPECT_EQ(tracker.write_count, 1);
    cobj_surface_instance *before = tmpl->current;

    cdeps_tracker_set_tag(&tracker, 1);
    cmar_event *fence = nullptr;
    ASSERT_EQ(cframe_manager_flush(m, &fence, 1, 0), 0);
    EXPECT_NE(tmpl->current, before) << "the write instance was not renewed";
    EXPECT_EQ(tracker.write_count, 1) << "the frame's write is not listed after the renewal";
    EXPECT_EQ(cmar_event_wait(fence), 0);
    cmar_event_release(fence);
    cdeps_tracker_detach(&tracker);
}
