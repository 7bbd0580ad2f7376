/* Job chains: chain selection, indices and their wrap, dependencies, the
 * tiler window, pre-jobs moved ahead, the pre-pass merge and null-job
 * padding. Jobs are plain headers in the frame's GPU memory. */
#include "cframe/tests/cframe_test_util.h"

#include <vector>

namespace {

/* Job-type bytes the builders write, by kind. */
uint8_t type_byte(int32_t kind)
{
    switch (kind) {
    case 1: case 4: return 11;  /* vertex */
    case 5: case 9: return 9;   /* compute */
    case 2: case 7: case 8: return 15; /* tiler */
    case 10: case 13: return 21;
    default: return 11;
    }
}

cframe_job_header *hdr(uint8_t *job)
{
    return reinterpret_cast<cframe_job_header *>(job);
}

} // namespace

class cframe_chains_test : public cframe_test {
public:
    cframe_frame *frame = nullptr;
    cframe_job_chains *chains = nullptr;
    std::vector<cstate_job_entry> entries;
    cstate_job_list list = {};
    uint8_t next_flags = 0; /* flag byte the builder gives the next job */

    void SetUp() override
    {
        cframe_test::SetUp();
        ASSERT_EQ(cframe_frame_new(ctx, &frame, 1, 0), 0);
        chains = static_cast<cframe_job_chains *>(calloc(1, sizeof(cframe_job_chains)));
        cframe_job_chains_init(chains, &frame->memory);
        cframe_bitset_resize(&chains->tiler_layers, 8);
        cframe_bitset_resize(&chains->kind8_layers, 8);
        entries.reserve(64);
    }
    void TearDown() override
    {
        free(chains);
        if (frame)
            cframe_frame_delete(frame);
        cframe_test::TearDown();
    }
    /* Adds an entry of `count` jobs to the list; returns its first job. */
    uint8_t *add(int32_t kind, int32_t dep1 = -1, int32_t dep2 = -1, uint8_t live = 1, uint32_t count = 1,
                 uint8_t *awaited = nullptr, uint32_t view = 0)
    {
        cmem_hmem_handle h;
        EXPECT_EQ(cmem_transient2_alloc(&frame->memory.gpu_alloc_1, &h, 256u * count, 6), 0);
        uint8_t *job = reinterpret_cast<uint8_t *>((uintptr_t)h.gpu_va);
        memset(job, 0, 256u * count);
        for (uint32_t j = 0; j < count; ++j) {
            job[256 * j + 16] = type_byte(kind);
            job[256 * j + 17] = next_flags;
        }
        next_flags = 0;
        cstate_job_entry e = {};
        e.kind = (uint32_t)kind;
        e.view = view;
        e.count = count;
        e.descriptor = job;
        e.awaited = awaited;
        e.live = live;
        e.dependencies[0] = dep1;
        e.dependencies[1] = dep2;
        entries.push_back(e);
        list.jobs = entries.data();
        list.job_count = (uint32_t)entries.size();
        cframe_job_chains_append_entry(chains, &list, list.job_count - 1);
        return job;
    }
    /* The jobs of a chain in order. */
    static std::vector<uint8_t *> walk(uint8_t *head)
    {
        std::vector<uint8_t *> jobs;
        for (uint8_t *j = head; j && jobs.size() < 100000; j = reinterpret_cast<uint8_t *>((uintptr_t)hdr(j)->next))
            jobs.push_back(j);
        return jobs;
    }
    std::vector<uint8_t *> main_chain() { return walk(chains->chains[CFRAME_CHAIN_MAIN].head); }
};

TEST_F(cframe_chains_test, kinds_go_to_their_chains_with_their_indices)
{
    uint8_t *vertex = add(1);
    uint8_t *prepass = add(8);
    uint8_t *side = add(6);
    uint8_t *compute = add(9);
    EXPECT_EQ(main_chain(), (std::vector<uint8_t *>{ vertex, compute }));
    EXPECT_EQ(walk(chains->chains[CFRAME_CHAIN_PREPASS].head), std::vector<uint8_t *>{ prepass });
    EXPECT_EQ(walk(chains->chains[CFRAME_CHAIN_SIDE].head), std::vector<uint8_t *>{ side });
    /* Main and pre-pass share one running index; the side chain counts alone. */
    EXPECT_EQ(hdr(vertex)->index, 1u);
    EXPECT_EQ(hdr(prepass)->index, 2u);
    EXPECT_EQ(hdr(compute)->index, 3u);
    EXPECT_EQ(hdr(side)->index, 1u);
    EXPECT_EQ(cframe_job_chains_side_last_index(chains), 1u);
    EXPECT_EQ(cframe_job_chains_side_head(chains), side);
    cframe_job_chains_reset_side(chains);
    EXPECT_EQ(cframe_job_chains_side_last_index(chains), 0u);
}

TEST_F(cframe_chains_test, index_0xffff_wraps_to_1_with_the_barrier_flag)
{
    chains->chains[CFRAME_CHAIN_MAIN].next_index = 0xFFFF;
    uint8_t *last = add(1);
    uint8_t *first = add(1, 0);
    EXPECT_EQ(hdr(last)->index, 0xFFFFu);
    EXPECT_TRUE(hdr(last)->flags & CFRAME_JOB_FLAG_BARRIER);
    EXPECT_EQ(hdr(first)->index, 1u);
    EXPECT_FALSE(hdr(first)->flags & CFRAME_JOB_FLAG_BARRIER);
    EXPECT_EQ(hdr(first)->dependency[0], 0xFFFFu);
    EXPECT_EQ(chains->chains[CFRAME_CHAIN_PREPASS].next_index, 2u);
}

TEST_F(cframe_chains_test, dependencies_within_a_chain_and_across_chains)
{
    uint8_t *prepass = add(8);        /* entry 0, pre-pass chain */
    uint8_t *vertex = add(1);         /* entry 1 */
    uint8_t *tiler = add(2, 1, 0);    /* depends on entry 1, and on entry 0 in another chain */
    uint8_t *tiler2 = add(7, -2);     /* the last tiler job */
    uint8_t *more = add(8, -2);       /* pre-pass job on the last pre-pass job */
    EXPECT_EQ(hdr(tiler)->dependency[0], hdr(vertex)->index);
    EXPECT_EQ(hdr(tiler)->dependency[1], 0u);
    EXPECT_FALSE(hdr(tiler)->flags & CFRAME_JOB_FLAG_FAMILY_1); /* vertex is not a tiler family */
    EXPECT_EQ(hdr(tiler2)->dependency[0], hdr(tiler)->index);
    EXPECT_TRUE(hdr(tiler2)->flags & CFRAME_JOB_FLAG_FAMILY_1); /* kinds 7 and 2 */
    EXPECT_EQ(hdr(more)->dependency[0], hdr(prepass)->index);
    /* Layer bits: tiler kinds and kind 8. */
    EXPECT_EQ(chains->tiler_layers.words[0], 1u);
    EXPECT_EQ(chains->kind8_layers.words[0], 1u);
    EXPECT_EQ(chains->kind7_count, 1u);
}

TEST_F(cframe_chains_test, the_eighth_tiler_job_pushes_the_first_into_the_main_chain)
{
    std::vector<uint8_t *> tilers;
    for (int i = 0; i < 8; ++i)
        tilers.push_back(add(2, i ? (int32_t)entries.size() - 1 : -1, -1, 1, 1, nullptr, (uint32_t)i));
    EXPECT_EQ(main_chain(), std::vector<uint8_t *>{ tilers[0] });
    EXPECT_EQ(chains->chains[CFRAME_CHAIN_MAIN].window_count, 7u);
    EXPECT_EQ(chains->tiler_layers.words[0], 0xFFu); /* one bit per view */
    cframe_job_chains_flush_window(chains);
    EXPECT_EQ(main_chain(), tilers);
    EXPECT_EQ(chains->chains[CFRAME_CHAIN_MAIN].window_count, 0u);
    for (size_t i = 0; i < tilers.size(); ++i)
        EXPECT_EQ(hdr(tilers[i])->index, i + 1) << i;
}

/* A combined job after held tiler jobs goes behind them into the main
 * chain, ahead of the work appended after it: its vertex side reads what
 * later jobs may write. */
TEST_F(cframe_chains_test, a_combined_job_takes_the_held_tiler_jobs_ahead_of_it)
{
    uint8_t *tiler = add(2);
    EXPECT_EQ(chains->chains[CFRAME_CHAIN_MAIN].window_count, 1u);
    uint8_t *combined = add(10, -2);
    uint8_t *compute = add(9);
    EXPECT_EQ(chains->chains[CFRAME_CHAIN_MAIN].window_count, 0u);
    EXPECT_EQ(main_chain(), (std::vector<uint8_t *>{ tiler, combined, compute }));
    EXPECT_EQ(hdr(combined)->dependency[0], hdr(tiler)->index);
    /* With nothing held it goes straight on. */
    uint8_t *alone = add(10);
    EXPECT_EQ(main_chain().back(), alone);
}

TEST_F(cframe_chains_test, a_pre_job_moves_ahead_of_the_work_it_prepares)
{
    uint8_t *a0 = add(1);
    uint8_t *a1 = add(1);
    uint8_t *a2 = add(1);
    /* A new list whose first entry is a pre-job (not live). */
    entries.clear();
    uint8_t *pre = add(4, -1, -1, 0);
    EXPECT_EQ(main_chain(), (std::vector<uint8_t *>{ a0, pre, a1, a2 }));
    EXPECT_EQ(chains->reordered, 1u);
    EXPECT_EQ(hdr(pre)->index, 4u);
}

TEST_F(cframe_chains_test, merge_puts_the_prepass_chain_in_front)
{
    uint8_t *vertex = add(1);
    uint8_t *p1 = add(8);
    uint8_t *p2 = add(8, 1);
    cframe_job_chains_merge_prepass(chains);
    EXPECT_EQ(main_chain(), (std::vector<uint8_t *>{ p1, p2, vertex }));
    EXPECT_EQ(hdr(vertex)->dependency[0], hdr(p2)->index);
    EXPECT_EQ(chains->chains[CFRAME_CHAIN_PREPASS].head, nullptr);
    EXPECT_EQ(chains->kind8_layers.words[0], 0u);
    EXPECT_EQ(chains->tiler_layers.words[0], 1u);
    EXPECT_EQ(chains->chains[CFRAME_CHAIN_PREPASS].next_index, chains->chains[CFRAME_CHAIN_MAIN].next_index);
}

TEST_F(cframe_chains_test, null_jobs_keep_dependent_jobs_nine_apart)
{
    struct pad_case {
        uint32_t gap; /* positions between the awaited job and its waiter */
        uint32_t nulls;
    };
    static const pad_case cases[] = { { 1, 0 }, { 2, 7 }, { 4, 5 }, { 8, 1 }, { 9, 0 }, { 12, 0 } };
    for (const pad_case &c : cases) {
        cframe_job_chains_reset(chains);
        entries.clear();
        next_flags = CFRAME_JOB_FLAG_WAIT;
        uint8_t *awaited = add(1);
        for (uint32_t i = 1; i < c.gap; ++i)
            add(1);
        uint8_t *waiter = add(1, -1, -1, 1, 1, awaited);
        chains->reordered = 1; /* what a moved pre-job leaves */
        ASSERT_EQ(cframe_job_chains_pad_distances(chains), 0);
        const std::vector<uint8_t *> jobs = main_chain();
        ASSERT_EQ(jobs.size(), c.gap + 1 + c.nulls) << c.gap;
        for (uint32_t n = 0; n < c.nulls; ++n)
            EXPECT_EQ(hdr(jobs[c.gap + n])->type, CFRAME_JOB_NULL) << c.gap;
        EXPECT_EQ(jobs.back(), waiter);
        /* The wait hint goes once the distance is assured (or never needed). */
        EXPECT_EQ((hdr(awaited)->flags & CFRAME_JOB_FLAG_WAIT) != 0, c.gap < 2) << c.gap;
    }
}

TEST_F(cframe_chains_test, padding_needs_both_a_wait_hint_and_a_reorder)
{
    next_flags = CFRAME_JOB_FLAG_WAIT;
    uint8_t *awaited = add(1);
    add(1, -1, -1, 1, 1, awaited);
    ASSERT_EQ(cframe_job_chains_pad_distances(chains), 0); /* no reorder happened */
    EXPECT_EQ(main_chain().size(), 2u);
}

TEST_F(cframe_chains_test, null_records_and_reset_main)
{
    uint8_t *job = add(1);
    cframe_chain_record record;
    memset(&record, 0x5A, sizeof(record));
    cframe_chain_record_init_null(&record, job);
    EXPECT_EQ(record.job_chain, (uint64_t)(uintptr_t)job);
    EXPECT_EQ(record.requirements, 0u);
    EXPECT_EQ(hdr(job)->type, CFRAME_JOB_NULL);
    EXPECT_EQ(hdr(job)->index, 0u);

    add(2);
    cframe_job_chains_reset_main(chains);
    EXPECT_EQ(chains->chains[CFRAME_CHAIN_MAIN].head, nullptr);
    EXPECT_EQ(chains->chains[CFRAME_CHAIN_MAIN].window_count, 0u);
    EXPECT_EQ(chains->chains[CFRAME_CHAIN_MAIN].next_index, 1u);
    EXPECT_EQ(chains->tiler_layers.words[0], 0u);
    cframe_chain_record *fresh = cframe_job_chains_new_record(chains, job);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->job_chain, (uint64_t)(uintptr_t)job);
}

/* A draw's list goes into the chains in one call: every job gets the index,
 * dependencies, flags and place in its chain, and the chains the state,
 * that appending the entries one by one gives. */
TEST_F(cframe_chains_test, a_list_appended_at_once_equals_its_entries_appended_one_by_one)
{
    struct row {
        int32_t kind, dep1, dep2;
        uint8_t live;
        uint32_t count, view;
    };
    /* Three plain jobs, then the list: a pre-job first (it moves ahead of
     * them), vertex, pre-pass, side, compute and combined work, tiler jobs
     * filling the held window and copies per view. */
    static const row rows[] = {
        { 1, -1, -1, 1, 1, 0 }, { 1, -1, -1, 1, 1, 0 }, { 1, -1, -1, 1, 1, 0 },
        { 4, -1, -1, 0, 1, 0 }, { 1, -1, -1, 1, 1, 0 }, { 8, -1, -1, 1, 1, 0 }, { 2, 1, 2, 1, 1, 0 },
        { 7, -2, -1, 1, 1, 1 }, { 6, -1, -1, 1, 1, 0 }, { 9, -1, -1, 1, 1, 0 }, { 4, -1, -1, 0, 1, 0 },
        { 2, 7, -1, 1, 3, 0 }, { 2, -2, -1, 1, 1, 3 }, { 2, -2, -1, 1, 1, 4 }, { 2, -2, -1, 1, 1, 5 },
        { 2, -2, -1, 1, 1, 6 }, { 2, -2, -1, 1, 1, 7 }, { 10, -2, 6, 1, 1, 0 }, { 5, -1, -1, 0, 1, 0 },
        { 13, 15, -2, 1, 1, 0 }, { 8, -2, 2, 1, 1, 0 }, { 1, 16, 4, 1, 1, 0 }, { 2, 18, -2, 1, 2, 1 },
    };
    constexpr uint32_t BEFORE = 3; /* rows of an earlier list */
    struct built {
        cframe_job_chains *chains = nullptr;
        std::vector<cstate_job_entry> entries;
        cstate_job_list list = {};
    } sides[2];
    for (built &b : sides) {
        b.chains = static_cast<cframe_job_chains *>(calloc(1, sizeof(cframe_job_chains)));
        cframe_job_chains_init(b.chains, &frame->memory);
        cframe_bitset_resize(&b.chains->tiler_layers, 8);
        cframe_bitset_resize(&b.chains->kind8_layers, 8);
        b.chains->barrier_pending = 1;
        for (const row &r : rows) {
            cmem_hmem_handle h;
            ASSERT_EQ(cmem_transient2_alloc(&frame->memory.gpu_alloc_1, &h, 256u * r.count, 6), 0);
            uint8_t *job = reinterpret_cast<uint8_t *>((uintptr_t)h.gpu_va);
            memset(job, 0, 256u * r.count);
            for (uint32_t j = 0; j < r.count; ++j)
                job[256 * j + 16] = type_byte(r.kind);
            cstate_job_entry e = {};
            e.kind = (uint32_t)r.kind;
            e.view = r.view;
            e.count = r.count;
            e.descriptor = job;
            e.live = r.live;
            e.dependencies[0] = r.dep1;
            e.dependencies[1] = r.dep2;
            b.entries.push_back(e);
        }
        /* The earlier list, entry by entry on both sides. */
        b.list.jobs = b.entries.data();
        b.list.job_count = BEFORE;
        for (uint32_t e = 0; e < BEFORE; ++e)
            cframe_job_chains_append_entry(b.chains, &b.list, e);
        b.list.jobs = b.entries.data() + BEFORE;
        b.list.job_count = (uint32_t)b.entries.size() - BEFORE;
    }
    for (uint32_t e = 0; e < sides[0].list.job_count; ++e)
        cframe_job_chains_append_entry(sides[0].chains, &sides[0].list, e);
    cframe_job_chains_append_list(sides[1].chains, &sides[1].list);

    /* A job by its place in the list: entry and copy. */
    auto place = [](const built &b, uint64_t address) -> int64_t {
        if (!address)
            return -1;
        for (size_t e = 0; e < b.entries.size(); ++e)
            for (uint32_t j = 0; j < b.entries[e].count; ++j)
                if ((uint64_t)(uintptr_t)(b.entries[e].descriptor + 256u * j) == address)
                    return (int64_t)(e * 16 + j);
        return -2;
    };
    for (size_t e = 0; e < sides[0].entries.size(); ++e)
        for (uint32_t j = 0; j < sides[0].entries[e].count; ++j) {
            const cframe_job_header *a = hdr(sides[0].entries[e].descriptor + 256u * j);
            const cframe_job_header *b = hdr(sides[1].entries[e].descriptor + 256u * j);
            EXPECT_EQ(a->index, b->index) << e << "." << j;
            EXPECT_EQ(a->dependency[0], b->dependency[0]) << e << "." << j;
            EXPECT_EQ(a->dependency[1], b->dependency[1]) << e << "." << j;
            EXPECT_EQ(a->flags, b->flags) << e << "." << j;
            EXPECT_EQ(place(sides[0], a->next), place(sides[1], b->next)) << e << "." << j;
        }
    const cframe_job_chains &a = *sides[0].chains, &b = *sides[1].chains;
    for (uint32_t c = 0; c < 3; ++c) {
        const cframe_chain &x = a.chains[c], &y = b.chains[c];
        EXPECT_EQ(place(sides[0], (uintptr_t)x.head), place(sides[1], (uintptr_t)y.head)) << c;
        EXPECT_EQ(place(sides[0], (uintptr_t)x.tail), place(sides[1], (uintptr_t)y.tail)) << c;
        EXPECT_EQ(place(sides[0], (uintptr_t)x.window_head), place(sides[1], (uintptr_t)y.window_head)) << c;
        EXPECT_EQ(x.window_count, y.window_count) << c;
        EXPECT_EQ(x.next_index, y.next_index) << c;
    }
    EXPECT_EQ(place(sides[0], (uintptr_t)a.anchor), place(sides[1], (uintptr_t)b.anchor));
    EXPECT_EQ(place(sides[0], (uintptr_t)a.cursor), place(sides[1], (uintptr_t)b.cursor));
    EXPECT_EQ(a.history_pos, b.history_pos);
    EXPECT_EQ(a.history_fill, b.history_fill);
    EXPECT_EQ(a.tiler_layers.words[0], b.tiler_layers.words[0]);
    EXPECT_EQ(a.kind8_layers.words[0], b.kind8_layers.words[0]);
    EXPECT_EQ(a.kind7_count, b.kind7_count);
    EXPECT_EQ(a.last_tiler_index, b.last_tiler_index);
    EXPECT_EQ(a.last_prepass_index, b.last_prepass_index);
    EXPECT_EQ(a.reordered, b.reordered);
    EXPECT_EQ(a.scoreboard_uses, b.scoreboard_uses);
    EXPECT_EQ(memcmp(a.scoreboard, b.scoreboard, sizeof(a.scoreboard)), 0);
    /* The rows reach the held tiler window and a moved pre-job. */
    EXPECT_GT(a.chains[CFRAME_CHAIN_MAIN].window_count, 0u);
    EXPECT_EQ(a.reordered, 1u);
    for (built &s : sides)
        free(s.chains);
}
