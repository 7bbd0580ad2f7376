/* Event writes and chain submission on the simulated device, with its
 * chain checking on: write-value jobs in the manager's chains and in chain
 * records, timer writes, requirement words, the submit callback and
 * objects kept until the batch's fragment work is done. */
#include "cframe/tests/cframe_test_util.h"

#include <vector>

namespace {

cframe_job_header *hdr(uint8_t *job)
{
    return reinterpret_cast<cframe_job_header *>(job);
}

uint8_t *job_at(uint64_t address)
{
    return reinterpret_cast<uint8_t *>((uintptr_t)address);
}

std::vector<uint8_t *> walk(uint64_t head)
{
    std::vector<uint8_t *> jobs;
    for (uint8_t *j = job_at(head); j && jobs.size() < 1000; j = job_at(hdr(j)->next))
        jobs.push_back(j);
    return jobs;
}

struct callback_log {
    int calls = 0;
    uint64_t argument = 0;
    bool had_lists = false;
};

void record_callback(void *data, cmar_dependency_list *deps, cmar_slot_set *slots, uint64_t argument)
{
    callback_log *log = static_cast<callback_log *>(data);
    log->calls++;
    log->argument = argument;
    log->had_lists = deps && slots;
}

} // namespace

class cframe_submit_test : public cframe_manager_test {
public:
    cframe_manager *m = nullptr;
    cmem_hmem_handle results = {}; /* query result words in GPU memory */

    void SetUp() override
    {
        cframe_manager_test::SetUp();
        m = cframe_manager_new(ctx, 0, 1);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(cmem_hmem_alloc(&ctx->mem.gpu_heaps[0], &results, 4096, 6), 0);
        zero_results();
    }
    void TearDown() override
    {
        zuno_sim_release_all(ctx->base.fd);
        cframe_manager_delete(m);
        if (results.record)
            cmem_hmem_free(&results);
        cframe_manager_test::TearDown();
    }
    uint64_t result(uint32_t n)
    {
        uint64_t v = 0;
        EXPECT_EQ(zuno_sim_gpu_read(results.gpu_va + 8u * n, &v, 8), 0);
        return v;
    }
    void zero_results()
    {
        static const uint8_t zeros[4096] = {};
        ASSERT_EQ(zuno_sim_gpu_write(results.gpu_va, zeros, sizeof(zeros)), 0);
    }
    /* Event-write records as a timer query leaves them. */
    void set_event_writes(std::initializer_list<uint32_t> flags)
    {
        cmem_heap_free(m->event_writes);
        m->event_writes = static_cast<cframe_event_write *>(
            cmem_heap_alloc(cmem_cctx_default_heap(ctx), 16 * sizeof(cframe_event_write)));
        m->event_write_capacity = 16;
        m->event_write_count = 0;
        for (uint32_t f : flags) {
            cframe_event_write &w = m->event_writes[m->event_write_count];
            const uint64_t a = results.gpu_va + 32u * m->event_write_count;
            w = { f, m->event_write_count, a, a + 8, a + 16, a + 24 };
            m->event_write_count++;
        }
    }
    /* A chain record whose head is one null job in frame memory. */
    cframe_chain_record *null_chain()
    {
        cmem_hmem_handle h;
        EXPECT_EQ(cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &h, 64, 6), 0);
        cframe_chain_record *record = cframe_job_chains_new_record(&m->job_chains, nullptr);
        EXPECT_NE(record, nullptr);
        cframe_chain_record_init_null(record, job_at(h.gpu_va));
        return record;
    }
};

TEST_F(cframe_submit_test, write_value_job_at_0xffff_wraps_the_running_index)
{
    m->job_chains.chains[CFRAME_CHAIN_MAIN].next_index = 0xFFFE;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(cframep_append_event_write(m, nullptr, results.gpu_va + 8u * i, 0, 0), 0);
    const std::vector<uint8_t *> jobs = walk((uint64_t)(uintptr_t)m->job_chains.chains[CFRAME_CHAIN_MAIN].head);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(hdr(jobs[1])->index, 0xFFFFu);
    EXPECT_EQ(hdr(jobs[1])->flags & CFRAME_JOB_FLAG_BARRIER, CFRAME_JOB_FLAG_BARRIER);
    EXPECT_EQ(hdr(jobs[1])->dependency[0], 0xFFFEu);
    EXPECT_EQ(hdr(jobs[2])->index, 1u);
    EXPECT_EQ(hdr(jobs[2])->dependency[0], 0u);
    EXPECT_EQ(hdr(jobs[0])->type, CFRAME_JOB_WRITE_VALUE);
    EXPECT_EQ(reinterpret_cast<cframe_write_value_job *>(jobs[0])->value_kind, 2u);
    EXPECT_EQ(m->job_chains.chains[CFRAME_CHAIN_PREPASS].next_index, 2u);
    EXPECT_EQ(m->state, (uint32_t)CFRAME_STATE_RECORDED);
}

TEST_F(cframe_submit_test, an_end_write_lands_in_the_window_or_else_in_the_main_chain)
{
    cstate_job_entry entries[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        cmem_hmem_handle h;
        ASSERT_EQ(cmem_transient2_alloc(&m->frame->memory.gpu_alloc_1, &h, 256, 6), 0);
        memset(job_at(h.gpu_va), 0, 256);
        job_at(h.gpu_va)[16] = 15;
        entries[i].kind = i == 0 ? 2 : 8;
        entries[i].count = 1;
        entries[i].descriptor = job_at(h.gpu_va);
        entries[i].live = 1;
        entries[i].dependencies[0] = entries[i].dependencies[1] = -1;
    }
    cstate_job_list list = {};
    list.jobs = entries;
    list.job_count = 2;
    cframe_chain &main = m->job_chains.chains[CFRAME_CHAIN_MAIN];

    /* The last job to take an index is a held-back tiler job. */
    cframe_job_chains_append_entry(&m->job_chains, &list, 0);
    ASSERT_EQ(cframep_append_event_write(m, nullptr, results.gpu_va, 0, 0), 0);
    EXPECT_EQ(main.window_count, 2u);
    EXPECT_EQ(hdr(main.window_tail)->dependency[0], 1u);
    EXPECT_EQ(main.head, nullptr);

    /* A pre-pass job took the previous index: the write still goes where
     * the GPU runs it. */
    cframe_job_chains_append_entry(&m->job_chains, &list, 1);
    ASSERT_EQ(cframep_append_event_write(m, nullptr, results.gpu_va + 8, 0, 0), 0);
    ASSERT_NE(main.tail, nullptr);
    EXPECT_EQ(hdr(main.tail)->index, 4u);
    EXPECT_EQ(hdr(main.tail)->dependency[0], 3u);
}

TEST_F(cframe_submit_test, chain_of_writes_runs_and_the_done_event_waits_for_release)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    const int64_t base = cmem_test_channel_bytes(ctx, 2);
    cmem_hmem_handle bulk;
    ASSERT_EQ(cmem_transient2_alloc(&m->frame->memory.gpu_alloc_2, &bulk, 3u << 20, 6), 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(cframep_append_event_write(m, nullptr, results.gpu_va + 8u * i, 0, i == 0), 0);
    ASSERT_EQ(cframep_submit_compute_chain(m, &m->job_chains), 0);
    EXPECT_EQ(m->job_chains.chains[CFRAME_CHAIN_MAIN].head, nullptr);
    EXPECT_EQ(m->job_chains.chains[CFRAME_CHAIN_MAIN].next_index, 1u);
    cmar_event *done = cframe_frame_get_done_event(m->frame);
    ASSERT_NE(done, nullptr);
    cmar_event_retain(done);
    cframe_frame_end(m->frame);
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(ctx->base.fd) == 1; }));
    EXPECT_EQ(cmar_event_get_status(done), CMAR_EVENT_SUBMITTED);
    EXPECT_EQ(result(0), 0u);
    EXPECT_GE(cmem_test_channel_bytes(ctx, 2) - base, 3 << 20);

    zuno_sim_release_all(ctx->base.fd);
    EXPECT_EQ(cmar_event_wait(done), 0);
    uint64_t previous = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_NE(result(i), 0u) << i;
        EXPECT_GE(result(i), previous) << i; /* in chain order */
        previous = result(i);
    }
    ASSERT_TRUE(zuno_test_poll([&] { return cmem_test_channel_bytes(ctx, 2) - base < (1 << 20); }));
    cmar_event_release(done);
}

TEST_F(cframe_submit_test, fragment_chain_takes_timer_writes_at_both_ends)
{
    set_event_writes({ 1, 3 });
    cframe_chain_record *record = null_chain();
    uint8_t *null_job = job_at(record->job_chain);
    record->requirements = CFRAME_REQ_FRAGMENT;
    cmar_event *event = nullptr;
    ASSERT_EQ(cframep_submit_fragment_chain(m, record, &event, 0), 0);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(record->requirements, CFRAME_REQ_FRAGMENT | CFRAME_REQ_TIMER);
    EXPECT_EQ(m->event_write_count, 0u);
    const std::vector<uint8_t *> jobs = walk(record->job_chain);
    ASSERT_EQ(jobs.size(), 5u);
    EXPECT_EQ(jobs[2], null_job);
    for (size_t i = 0; i < jobs.size(); ++i)
        EXPECT_EQ(hdr(jobs[i])->type, i == 2 ? CFRAME_JOB_NULL : CFRAME_JOB_WRITE_VALUE) << i;
    ASSERT_EQ(cframe_frame_flush_queue(m->frame), 0);
    EXPECT_EQ(cmar_event_wait(event), 0); /* the chain check accepted it */
    cmar_event_release(event);
    /* Records are walked from the last, so record 0's writes wrap record
     * 1's: start 0, start 1, the work, end 1, end 0. */
    const uint64_t order[4] = { result(2), result(4 + 2), result(4 + 3), result(3) };
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_NE(order[i], 0u) << i;
        if (i) {
            EXPECT_LE(order[i - 1], order[i]) << i;
        }
    }
    EXPECT_EQ(result(0), 0u); /* main and compute-end words untouched */
    EXPECT_EQ(result(1), 0u);
}

TEST_F(cframe_submit_test, slot0_chain_skips_ended_records_but_still_asks_for_the_timer)
{
    struct slot0_case {
        uint32_t flags;
        uint32_t writes;
        uint32_t requirement;
    };
    static const slot0_case cases[] = {
        { 1, 1, CFRAME_REQ_VERTEX_TILER | CFRAME_REQ_TIMER },
        { 3, 0, CFRAME_REQ_VERTEX_TILER | CFRAME_REQ_TIMER },
        { 2, 0, CFRAME_REQ_VERTEX_TILER },
    };
    for (const slot0_case &c : cases) {
        set_event_writes({ c.flags });
        cframe_chain_record *record = null_chain();
        record->requirements = CFRAME_REQ_VERTEX_TILER;
        cmar_event *event = nullptr;
        ASSERT_EQ(cframep_submit_chain(m, 0, record, &event, 0), 0) << c.flags;
        EXPECT_EQ(record->requirements, c.requirement) << c.flags;
        EXPECT_EQ(walk(record->job_chain).size(), 1u + c.writes) << c.flags;
        EXPECT_EQ(m->event_write_count, 1u) << c.flags; /* slot-0 chains leave the records */
        ASSERT_EQ(cframe_frame_flush_queue(m->frame), 0);
        EXPECT_EQ(cmar_event_wait(event), 0);
        cmar_event_release(event);
        EXPECT_EQ(result(1) != 0, c.writes == 1) << c.flags;
        zero_results();
    }
}

TEST_F(cframe_submit_test, requirement_words_of_fragment_chains)
{
    struct req_case {
        uint8_t a, compressed, b;
        uint32_t word;
    };
    static const req_case cases[] = {
        { 0, 0, 0, 0x1 }, { 0, 1, 0, 0x2001 }, { 1, 0, 0, 0x41 }, { 0, 0, 1, 0x8001 }, { 1, 1, 1, 0xA041 },
    };
    for (const req_case &c : cases) {
        cframe_chain_record *record = nullptr;
        ASSERT_EQ(cframe_chain_record_new(&m->frame->memory, nullptr, c.a, c.compressed, c.b, &record), 0);
        EXPECT_EQ(record->requirements, c.word);
    }
    set_event_writes({ 1 });
    cframe_chain_record *record = nullptr;
    ASSERT_EQ(cframe_chain_record_new(&m->frame->memory, nullptr, 1, 1, 1, &record), 0);
    cframe_chain_record *chain = null_chain();
    record->job_chain = chain->job_chain;
    cmar_event *event = nullptr;
    ASSERT_EQ(cframep_submit_fragment_chain(m, record, &event, 0), 0);
    EXPECT_EQ(record->requirements, 0xA0C1u);
    ASSERT_EQ(cframe_frame_flush_queue(m->frame), 0);
    EXPECT_EQ(cmar_event_wait(event), 0);
    cmar_event_release(event);
}

TEST_F(cframe_submit_test, submit_callback_runs_for_its_slot_unless_flag_0)
{
    callback_log log;
    m->submit_callback = record_callback;
    m->submit_callback_data = &log;
    m->submit_callback_arg = 77;
    m->submit_callback_slot = 1;
    cmar_event *event = nullptr;
    ASSERT_EQ(cframep_submit_chain(m, 0, null_chain(), &event, 0), 0);
    cmar_event_release(event);
    EXPECT_EQ(log.calls, 0); /* another slot */
    ASSERT_EQ(cframep_submit_fragment_chain(m, null_chain(), &event, CFRAME_SUBMIT_KEEP_SLOT), 0);
    cmar_event_release(event);
    EXPECT_EQ(log.calls, 0); /* submit flag bit 0 */
    ASSERT_EQ(cframep_submit_fragment_chain(m, null_chain(), &event, 0), 0);
    cmar_event_release(event);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.argument, 77u);
    EXPECT_TRUE(log.had_lists);
}

TEST_F(cframe_submit_test, failed_timer_write_skips_the_submission)
{
    set_event_writes({ 1 });
    cframe_chain_record empty = {}; /* no head: nothing to put a write into */
    const uint64_t atoms = zuno_sim_atoms_submitted(ctx->base.fd);
    EXPECT_EQ(cframep_submit_fragment_chain(m, &empty, nullptr, 0), CFRAME_ERROR_INVALID);
    EXPECT_EQ(m->event_write_count, 0u); /* slot-1 records are dropped all the same */
    cframe_frame_end(m->frame);
    EXPECT_EQ(zuno_sim_atoms_submitted(ctx->base.fd), atoms);
}

TEST_F(cframe_submit_test, objects_live_until_the_fragment_work_is_done)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    int destroyed = 0;
    cframe_test_object object;
    cframe_test_object_init(&object, &destroyed);
    ASSERT_EQ(cframep_release_after_fragment_work(m, &object.ref), 0);
    cmar_event *event = nullptr;
    ASSERT_EQ(cframep_submit_fragment_chain(m, null_chain(), &event, 0), 0);
    cframe_frame_end(m->frame);
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(ctx->base.fd) == 1; }));
    EXPECT_EQ(destroyed, 0);
    zuno_sim_release_all(ctx->base.fd);
    EXPECT_EQ(cmar_event_wait(event), 0);
    ASSERT_TRUE(zuno_test_poll([&] { return destroyed == 1; }));
    cmar_event_release(event);
}
