/* Dependency trackers on a full common context over the simulated device:
 * block spill and purge, folding and thresholds, the tree's descendant
 * counts against a plain model, waits, GLES copy jobs, the copy service
 * with its teardown, and instance renewal. */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "base/zuno_base_platform.h"
#include "common_context/zuno_cctx.h"
#include "gles/dependency_tracker/src/zuno_cdeps_priv.h"
#include "gles/src/zuno_gles_priv.h"
#include "platform/sim/zuno_sim.h"
#include "surface/include/zuno_cobj_surface.h"
#include "tests/zuno_test_wait.h"

namespace {

// Common ground of the tests: a simulated platform, a fresh context per test, and a list that owns
// the test events. Trackers and vectors in the tests hold plain event pointers. The list keeps
// those events alive until TearDown, so a test may finish or look at an event at any point without
// counting references.
class cdeps_test : public ::testing::Test {
protected:
    cctx_context *ctx = nullptr;
    std::vector<cmar_event *> events;

    void SetUp() override
    {
        // The platform ops go in before the context is created and come out in TearDown after it
        // is released, so both ends of the context's life run on the simulated device.
        base_platform_set_ops(zuno_sim_ops());
        zuno_sim_reset();
        ctx = cctx_create_default();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override
    {
        // Events were created from ctx, so they go before it. They are released in whatever state
        // the test left them: several tests end with events that never finished.
        for (cmar_event *e : events)
            cmar_event_release(e);
        // The setter takes no context, so the table would outlive this test. Tests that install
        // fake_ops rely on this line and do not remove it themselves.
        cdeps_set_frame_ops(nullptr);
        cctx_release(ctx);
        base_platform_set_ops(nullptr);
    }
    /* A live user event the fixture releases at the end. */
    cmar_event *event()
    {
        // The method returns a value, so gtest's ASSERT macros cannot be used here. EXPECT records
        // a failed creation and the test goes on.
        cmar_event *e = cmar_user_event_create(ctx);
        EXPECT_NE(e, nullptr);
        events.push_back(e);
        return e;
    }
    // Zero finishes the event as a success and a negative status as a failure.
    // CMAR_EVENT_SUBMITTED, which some tests pass, is positive and leaves the event unfinished.
    static void finish(cmar_event *e, int32_t status = 0) { cmar_event_set_status(e, status); }
};

// Counts taken entries from the free masks rather than from the tracker's own counters, so the two
// can be checked against each other. A set bit means a free slot: a mask of 0x7fff has 15 free
// slots and gives 16 - 15 = 1 used.
uint32_t used_entries(const cdeps_access_block *block, uint32_t *blocks = nullptr)
{
    uint32_t used = 0, count = 0;
    // Blocks without a used entry are counted too, so an emptied tracker still reports one block,
    // the embedded one.
    for (; block; block = block->next, ++count)
        used += 16u - (uint32_t)__builtin_popcount(block->free_mask);
    if (blocks)
        *blocks = count;
    return used;
}

// Returning 0 lets the walk go on. The totals checked in the tests, such as 100 readers, depend on
// that.
int count_entry(cdeps_access_entry *, void *data)
{
    ++*static_cast<int *>(data);
    return 0;
}

TEST_F(cdeps_test, reads_past_sixteen_spill_into_pool_blocks_and_come_back_on_purge)
{
    // The first block lies inside the tracker itself. Comparing t.reads with &t.read_block
    // therefore tells whether the list starts with the embedded block or with one from the pool.
    cdeps_tracker t;
    cdeps_tracker_init(&t, ctx);
    std::vector<cmar_event *> reads;
    for (int i = 0; i < 16; ++i) {
        reads.push_back(event());
        ASSERT_EQ(cdeps_tracker_add_read(&t, reads.back(), nullptr, CDEPS_KIND_OUTSIDE), 0);
    }
    EXPECT_EQ(t.reads, &t.read_block) << "sixteen reads need no allocation";
    // The seventeenth read finds all 16 embedded slots taken, which forces a second block: 16 + 1
    // entries in 2 blocks.
    reads.push_back(event());
    ASSERT_EQ(cdeps_tracker_add_read(&t, reads.back(), nullptr, CDEPS_KIND_OUTSIDE), 0);
    uint32_t blocks = 0;
    EXPECT_EQ(used_entries(t.reads, &blocks), 17u);
    EXPECT_EQ(blocks, 2u);
    ASSERT_NE(t.reads, &t.read_block) << "the new block goes to the front";
    EXPECT_EQ(t.reads->embedded, 0);
    EXPECT_EQ(t.read_count, 17);

    /* The pool block's only entry finishes: the block goes back. */
    finish(reads[16]);
    // The idle query is also what purges here. The sixteen embedded reads are still pending, so it
    // reports 0 while it drops the finished one.
    uint32_t idle = 0;
    cdeps_tracker_readers_idle(&t, &idle);
    EXPECT_EQ(idle, 0u);
    EXPECT_EQ(t.reads, &t.read_block);
    EXPECT_EQ(t.read_block.next, nullptr);
    EXPECT_EQ(t.read_count, 16);

    /* A full embedded block behind a pool block moves to the front once it
     * empties. */
    reads.push_back(event());
    // The embedded block is full again, so this read, reads[17], takes a new pool block in front
    // of it.
    ASSERT_EQ(cdeps_tracker_add_read(&t, reads.back(), nullptr, CDEPS_KIND_OUTSIDE), 0);
    ASSERT_NE(t.reads, &t.read_block);
    for (int i = 0; i < 16; ++i)
        finish(reads[i]);
    cdeps_tracker_readers_idle(&t, &idle);
    EXPECT_EQ(idle, 0u);
    EXPECT_EQ(t.reads, &t.read_block);
    // Only reads[17] is left, in the pool block. The empty embedded block still counts and now
    // stands first, hence 1 entry in 2 blocks.
    EXPECT_EQ(used_entries(t.reads, &blocks), 1u);
    EXPECT_EQ(blocks, 2u);
    // With its last entry finished the pool block is given up, while the embedded block stays
    // although it is empty. The tracker is back in the state it had after init.
    finish(reads[17]);
    cdeps_tracker_readers_idle(&t, &idle);
    EXPECT_EQ(idle, 1u);
    EXPECT_EQ(used_entries(t.reads, &blocks), 0u);
    EXPECT_EQ(blocks, 1u);
    EXPECT_EQ(t.read_count, 0);
    cdeps_tracker_detach(&t);
}

// Folding needs both the event and the kind to match. The second half shows that finished reads
// are not dropped at each add but only when the count reaches read_purge_threshold, which is then
// set 100 above what survived.
TEST_F(cdeps_test, repeated_reads_fold_and_purges_come_at_the_thresholds)
{
    cdeps_tracker t;
    cdeps_tracker_init(&t, ctx);
    cmar_event *e = event();
    ASSERT_EQ(cdeps_tracker_add_read(&t, e, nullptr, 19), 0);
    ASSERT_EQ(cdeps_tracker_add_read(&t, e, nullptr, 19), 0);
    EXPECT_EQ(t.read_count, 1);
    ASSERT_EQ(cdeps_tracker_add_read(&t, e, nullptr, 16), 0);
    EXPECT_EQ(t.read_count, 2) << "another kind is another read";
    ASSERT_EQ(cdeps_tracker_add_read(&t, e, nullptr, 19), 0);
    EXPECT_EQ(t.read_count, 2) << "found again in the first block";
    // Starts the threshold part from zero, so the sums below need no correction for the folded
    // reads.
    cdeps_tracker_reset(&t);
    EXPECT_EQ(t.read_count, 0);

    std::vector<cmar_event *> reads;
    // One short of the threshold of 100, so none of these adds purges.
    for (int i = 0; i < 99; ++i) {
        reads.push_back(event());
        ASSERT_EQ(cdeps_tracker_add_read(&t, reads.back(), nullptr, 19), 0);
    }
    EXPECT_EQ(t.read_purge_threshold, 100);
    for (int i = 0; i < 50; ++i)
        finish(reads[i]);
    EXPECT_EQ(t.read_count, 99) << "purges are lazy";
    // This add brings the count to 100 and sets off the purge. Of the 99 earlier reads 50 have
    // finished, so 49 + 1 = 50 stay and the next threshold is 50 + 100 = 150.
    reads.push_back(event());
    ASSERT_EQ(cdeps_tracker_add_read(&t, reads.back(), nullptr, 19), 0);
    EXPECT_EQ(t.read_count, 50);
    EXPECT_EQ(t.read_purge_threshold, 150);
    // The hundredth add reaches 150 with no finished read to drop, so the threshold moves to 150 +
    // 100 = 250. Raising it even after a fruitless purge keeps later adds from walking the whole
    // list each time.
    for (int i = 0; i < 100; ++i) {
        reads.push_back(event());
        ASSERT_EQ(cdeps_tracker_add_read(&t, reads.back(), nullptr, 19), 0);
    }
    /* Nothing had finished at 150: the next purge comes at 250. */
    EXPECT_EQ(t.read_count, 150);
    EXPECT_EQ(t.read_purge_threshold, 250);
    EXPECT_EQ(used_entries(t.reads), 150u);
    cdeps_tracker_detach(&t);
}

/* Every draw of a frame writes its feedback buffer with the frame's event:
 * one entry, so that the walks of later draws stay short. */
TEST_F(cdeps_test, repeated_writes_fold_into_one_entry)
{
    // The parent is here for its descendant count, which must follow the entries and not the
    // calls: 300 folded writes of the child add 1 to it.
    cdeps_tracker parent, t;
    cdeps_tracker_init(&parent, ctx);
    cdeps_tracker_init(&t, ctx);
    cdeps_tracker_add_child(&parent, &t);
    cmar_event *e = event();
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(cdeps_tracker_add_write(&t, e, nullptr, 19), 0);
    EXPECT_EQ(t.write_count, 1);
    EXPECT_EQ(used_entries(t.writes), 1u);
    EXPECT_EQ(parent.descendant_write_count, 1);
    ASSERT_EQ(cdeps_tracker_add_write(&t, e, nullptr, 16), 0);
    EXPECT_EQ(t.write_count, 2) << "another kind is another write";
    // The entries are now e with kind 19, e with kind 16 and next with kind 19. The second add
    // below must look past the newest one to find its match, otherwise the count would become 4.
    cmar_event *next = event();
    ASSERT_EQ(cdeps_tracker_add_write(&t, next, nullptr, 19), 0);
    ASSERT_EQ(cdeps_tracker_add_write(&t, e, nullptr, 19), 0);
    EXPECT_EQ(t.write_count, 3) << "found again behind a newer write";
    // No event has finished yet, so the walk hands over all three entries.
    int live = 0;
    cdeps_tracker_for_each_writer(&t, count_entry, &live);
    EXPECT_EQ(live, 3);
    // Both entries of e finish with this one event. The add that follows drops them, 3 - 2 = 1,
    // and folds into the entry next already has. The parent's count has to fall by the same two.
    finish(e);
    ASSERT_EQ(cdeps_tracker_add_write(&t, next, nullptr, 19), 0);
    EXPECT_EQ(t.write_count, 1) << "the finished writes were purged";
    EXPECT_EQ(parent.descendant_write_count, 1);
    cdeps_tracker_detach(&t);
    cdeps_tracker_detach(&parent);
}

// The two lists are cleaned at different times. A write add drops finished writes at once, whereas
// reads wait for the threshold. A failed read is kept even by the threshold purge, and a walk over
// the readers takes it out.
TEST_F(cdeps_test, writes_are_purged_at_every_add_and_failed_reads_stay_until_a_walk)
{
    cdeps_tracker parent, child;
    cdeps_tracker_init(&parent, ctx);
    cdeps_tracker_init(&child, ctx);
    cdeps_tracker_add_child(&parent, &child);
    cmar_event *w[3] = { event(), event(), event() };
    for (cmar_event *e : w)
        ASSERT_EQ(cdeps_tracker_add_write(&child, e, nullptr, 19), 0);
    EXPECT_EQ(parent.descendant_write_count, 3);
    for (cmar_event *e : w)
        finish(e);
    // The three finished writes go before the new one is counted, so the child ends with 1 and the
    // parent's descendant count follows from 3 to 1.
    ASSERT_EQ(cdeps_tracker_add_write(&child, event(), nullptr, 19), 0);
    EXPECT_EQ(child.write_count, 1);
    EXPECT_EQ(parent.descendant_write_count, 1);

    cmar_event *failed = event();
    ASSERT_EQ(cdeps_tracker_add_read(&child, failed, nullptr, 19), 0);
    finish(failed, -1);
    // The failed read is the first of the list, so the 99th pass brings the count to 100 and runs
    // the threshold purge. The hundredth makes 101, which shows that the purge left the failed
    // read in place.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(cdeps_tracker_add_read(&child, event(), nullptr, 19), 0);
    EXPECT_EQ(child.read_count, 101) << "a failed read survives the threshold purge";
    int live = 0;
    // The callback does not see the failed read: it is taken out of the list and off the parent's
    // count, and 100 live reads are reported.
    cdeps_tracker_for_each_reader(&child, count_entry, &live);
    EXPECT_EQ(live, 100);
    EXPECT_EQ(child.read_count, 100) << "the walk removed it";
    EXPECT_EQ(parent.descendant_read_count, 100);
    // The child still holds 100 reads and 1 write. Detaching must take both off the parent's
    // counts as well as unlink the child, or the parent would count work that is no longer below
    // it.
    cdeps_tracker_detach(&child);
    EXPECT_EQ(parent.descendant_read_count, 0);
    EXPECT_EQ(parent.descendant_write_count, 0);
    EXPECT_EQ(parent.children, nullptr);
    cdeps_tracker_detach(&parent);
}

TEST_F(cdeps_test, reset_tree_moves_the_parents_reads_to_the_siblings)
{
    // The tree is parent over a and b, with grandchild under a. It gives the reset a parent above
    // it and a sibling beside it.
    cdeps_tracker parent, a, b, grandchild;
    for (cdeps_tracker *t : { &parent, &a, &b, &grandchild })
        cdeps_tracker_init(t, ctx);
    cdeps_tracker_add_child(&parent, &a);
    cdeps_tracker_add_child(&parent, &b);
    cdeps_tracker_add_child(&a, &grandchild);
    cmar_event *r = event(), *w = event();
    ASSERT_EQ(cdeps_tracker_add_read(&parent, r, nullptr, 19), 0);
    ASSERT_EQ(cdeps_tracker_add_write(&parent, w, nullptr, 19), 0);
    // A read of the parent covers all its children. Resetting a must drop that read for a, yet b
    // is still being read, so the entry moves down to b. The parent's descendant count of 1 is
    // that moved read.
    ASSERT_EQ(cdeps_tracker_reset_tree(&a), 0);
    EXPECT_EQ(parent.read_count, 0);
    EXPECT_EQ(parent.write_count, 1) << "writes stay where they are";
    EXPECT_EQ(a.read_count, 0);
    EXPECT_EQ(b.read_count, 1);
    EXPECT_EQ(parent.descendant_read_count, 1);

    // A tag set on a reaches its parent and its child, but does not come down again into the other
    // branch.
    cdeps_tracker_set_tag(&a, 1);
    EXPECT_EQ(parent.tag, 1u);
    EXPECT_EQ(grandchild.tag, 1u);
    EXPECT_EQ(b.tag, 0u) << "a sibling keeps its tag";
    // Children are detached before the trackers they hang under.
    for (cdeps_tracker *t : { &grandchild, &a, &b, &parent })
        cdeps_tracker_detach(t);
}

/* ---- The tree against a plain model ---- */

struct model_tree {
    static const int N = 10;
    // Index of the parent, or -1 for a root. The final teardown also uses -2 for a tracker that
    // has been detached for good.
    int parent[N];
    std::vector<int> children[N]; /* newest first */
};

// Compares links and counters of all trackers with the model; t[i] and index i of the model stand
// for the same tracker. A fatal failure leaves only this function, so the caller has to ask for
// it.
void expect_matches(cdeps_tracker *t, const model_tree &m, int step)
{
    for (int i = 0; i < model_tree::N; ++i) {
        SCOPED_TRACE(testing::Message() << "step " << step << " tracker " << i);
        // The counter is checked against the free masks. The model itself keeps no accesses, so it
        // need not know when a purge happens.
        ASSERT_EQ(t[i].read_count, used_entries(t[i].reads));
        ASSERT_EQ(t[i].write_count, used_entries(t[i].writes));
        ASSERT_EQ(t[i].parent, m.parent[i] < 0 ? nullptr : &t[m.parent[i]]);
        // Children form a chain through sibling with the newest first. The order is compared too,
        // and the null check after the loop catches a child the model does not have.
        const cdeps_tracker *c = t[i].children;
        for (int k : m.children[i]) {
            ASSERT_EQ(c, &t[k]);
            c = c->sibling;
        }
        ASSERT_EQ(c, nullptr);
        /* Descendant counts are the sums over the subtree. */
        uint32_t reads = 0, writes = 0;
        // Starts from the children and not from i itself, because a tracker's own accesses are not
        // part of its descendant counts. A tracker with 1 read over a child with 2 has read_count
        // 1 and descendant_read_count 2.
        std::vector<int> stack(m.children[i]);
        while (!stack.empty()) {
            int k = stack.back();
            stack.pop_back();
            reads += t[k].read_count;
            writes += t[k].write_count;
            stack.insert(stack.end(), m.children[k].begin(), m.children[k].end());
        }
        ASSERT_EQ(t[i].descendant_read_count, reads);
        ASSERT_EQ(t[i].descendant_write_count, writes);
    }
}

// Each step makes one random change to both the trackers and the model and then compares the whole
// forest. A counter that goes wrong is thus caught at the step that spoiled it, not thousands of
// steps later.
TEST_F(cdeps_test, descendant_counts_follow_random_attach_detach_and_accesses)
{
    cdeps_tracker t[model_tree::N];
    model_tree m;
    for (int i = 0; i < model_tree::N; ++i) {
        cdeps_tracker_init(&t[i], ctx);
        m.parent[i] = -1;
    }
    // Climbs from x to its root and stops at the parent value -1. It answers true for x == root as
    // well, which keeps a tracker from being attached under itself.
    auto in_subtree = [&](int root, int x) {
        for (; x >= 0; x = m.parent[x])
            if (x == root)
                return true;
        return false;
    };
    // The seed is fixed and the generator's sequence is laid down by the C++ standard, so a step
    // number in a failure message leads to the same step in the next run.
    std::mt19937 rng(1234);
    std::vector<cmar_event *> pending;
    for (int step = 0; step < 3000; ++step) {
        int a = (int)(rng() % model_tree::N), b = (int)(rng() % model_tree::N);
        switch (rng() % 9) {
        case 0: /* attach a root under a tracker outside its subtree */
            // A tracker that already has a parent would end up in two child lists, and attaching a
            // above one of its own ancestors or itself would close a loop that no climb to the
            // root could leave.
            if (m.parent[a] < 0 && !in_subtree(a, b)) {
                cdeps_tracker_add_child(&t[b], &t[a]);
                m.parent[a] = b;
                // Inserted in front, because the tracker's child list also starts with the newest.
                m.children[b].insert(m.children[b].begin(), a);
            }
            break;
        case 1: /* detach a leaf, which then starts again as an empty root */
            // Only a tracker without children is detached, since the init below wipes its links
            // and would leave children pointing at a parent that no longer lists them.
            if (m.children[a].empty()) {
                cdeps_tracker_detach(&t[a]);
                if (m.parent[a] >= 0) {
                    auto &siblings = m.children[m.parent[a]];
                    // The search cannot miss: parent and children are changed together in each
                    // case, so a tracker with a parent is in that parent's list.
                    siblings.erase(std::find(siblings.begin(), siblings.end(), a));
                }
                m.parent[a] = -1;
                cdeps_tracker_init(&t[a], ctx);
            }
            break;
        case 2:
        case 3: {
            cmar_event *e = event();
            // The vector holds the events that have not finished yet. The fixture owns them as
            // well, so erasing one below does not release it.
            pending.push_back(e);
            ASSERT_EQ(cdeps_tracker_add_read(&t[a], e, nullptr, 19), 0);
            break;
        }
        case 4: {
            cmar_event *e = event();
            pending.push_back(e);
            ASSERT_EQ(cdeps_tracker_add_write(&t[a], e, nullptr, 19), 0);
            break;
        }
        case 5: /* some pending work finishes or fails */
            if (!pending.empty()) {
                size_t k = rng() % pending.size();
                // About one event in four fails. Failed and succeeded entries leave the lists at
                // different moments, and the counts have to stay right for both. Erasing the event
                // afterwards ensures it is finished no more than once.
                finish(pending[k], rng() % 4 == 0 ? -1 : 0);
                pending.erase(pending.begin() + (long)k);
            }
            break;
        case 6: {
            int n = 0;
            // The number found is not compared. What counts is that the tree still agrees with
            // itself after whatever the walk took out.
            cdeps_tracker_for_each_access(&t[a], count_entry, &n);
            break;
        }
        case 7:
            // The plain reset concerns the tracker and the tree reset also moves reads from
            // parents to siblings, so the latter changes the counts of several branches in one
            // call.
            if (rng() % 2)
                cdeps_tracker_reset(&t[a]);
            else
                ASSERT_EQ(cdeps_tracker_reset_tree(&t[a]), 0);
            break;
        case 8: {
            uint32_t idle;
            // As with the walk above, the answer is not used; the comparison after the switch
            // checks the state the query leaves.
            cdeps_tracker_writers_idle(&t[a], &idle);
            break;
        }
        }
        expect_matches(t, m, step);
        // Without this the loop would carry on with a tree already known to be wrong and bury the
        // first failing step under later ones.
        if (HasFatalFailure())
            return;
    }
    /* Leaves first, so that no tracker outlives its parent's termination. */
    for (int round = 0; round < model_tree::N; ++round)
        for (int i = 0; i < model_tree::N; ++i)
            if (m.children[i].empty() && m.parent[i] != -2) {
                cdeps_tracker_detach(&t[i]);
                if (m.parent[i] >= 0) {
                    auto &siblings = m.children[m.parent[i]];
                    siblings.erase(std::find(siblings.begin(), siblings.end(), i));
                }
                // Marks the tracker as done so that a later round does not detach it again. Each
                // round takes at least one leaf while any tracker is left, so N rounds are enough
                // even if all ten hang in a single chain.
                m.parent[i] = -2;
            }
}

/* ---- Waits ---- */

struct fake_manager {
    int id;
};
// None of the callbacks below looks inside a manager, so the address of any object can stand for
// one. Two managers are the same when their addresses are.
cframe_manager *as_manager(fake_manager *m)
{
    return reinterpret_cast<cframe_manager *>(m);
}

/* Owner links are the managers themselves; looking one up fails the armed
 * event, between the tracker's liveness test and its wait. */
cmar_event *fail_on_lookup;
// The link is the manager's own address under another type, so manager_of gets the manager back
// with a cast. Nothing is counted, which is why no_release has nothing to do.
cframe_owner_link *link_of(cframe_manager *m)
{
    return reinterpret_cast<cframe_owner_link *>(m);
}
void no_release(cframe_owner_link *) {}
cframe_manager *manager_of(cframe_owner_link *link)
{
    if (cmar_event *e = fail_on_lookup) {
        // Disarmed before the event fails, so the failure happens once and a lookup made from
        // within the status change finds nothing armed.
        fail_on_lookup = nullptr;
        cmar_event_set_status(e, -1);
    }
    return reinterpret_cast<cframe_manager *>(link);
}
// The flushes asked for, in order, each as a manager and end_frame * 10 + reload: 0 is a plain
// push, 10 ends the frame, 11 ends it with reload.
std::vector<std::pair<cframe_manager *, int>> flushes;
// A flush is recorded when it is prepared, so it counts even if its execution fails. The manager
// is handed back merely as a non-null operation, which execute and free_op do not look at.
void *prepare(cframe_manager *m, const cdeps_flush_args *args)
{
    flushes.push_back({ m, args->end_frame * 10 + args->reload });
    return m;
}
/* What the next flush execution returns (then 0 again). */
int execute_result;
int execute(void *)
{
    // The result is used up by one call. A test that set it can therefore see from the 0 left
    // behind that a flush was executed.
    const int r = execute_result;
    execute_result = 0;
    return r;
}
void free_op(void *) {}
/* Attachment-changed marks as (manager, kind * 10 + index); tracker marks. */
std::vector<std::pair<cframe_manager *, int>> marks;
std::vector<cframe_manager *> tracker_marks;
void mark(cframe_manager *m, uint32_t kind, uint32_t index)
{
    marks.push_back({ m, (int)(kind * 10 + index) });
}
// Kept apart from marks, so the told flag of watch_write answers to attachment marks alone.
void tracker_mark(cframe_manager *m)
{
    tracker_marks.push_back(m);
}
// The table is filled by position, so the functions must stay in the order of the fields of
// cdeps_frame_ops. The two leading slots take the same function, since here a link is the same
// pointer however it is obtained.
const cdeps_frame_ops fake_ops = { link_of, link_of, no_release, manager_of, prepare,
                                   execute, free_op,    mark,       tracker_mark };

/* A write recorded into a new list (the caller releases it), with the
 * flushes it asked of manager `other` and whether `other` heard that its
 * attachment changed. */
struct watched_write {
    cmar_dependency_list *deps;
    int flushes;
    bool told;
};
// Clears both records before the write, so what is counted belongs to this write and not to the
// accesses that set the scene. It returns a value and cannot use ASSERT, so callers check deps for
// null before they read it.
watched_write watch_write(cctx_context *ctx, cdeps_tracker *t, cmar_event *event, cframe_manager *manager,
                          int32_t kind, cframe_manager *other)
{
    flushes.clear();
    marks.clear();
    watched_write w = { cmar_dependency_list_create(ctx), 0, false };
    EXPECT_NE(w.deps, nullptr);
    EXPECT_EQ(cdeps_tracker_record_write(t, w.deps, event, manager, kind), 0);
    // The comparison adds 0 or 1, which leaves flushes of managers other than the one watched out
    // of the count.
    for (const auto &flush : flushes)
        w.flushes += flush.first == other;
    for (const auto &m : marks)
        w.told |= m.first == other;
    return w;
}

struct wait_case {
    bool same_manager; /* the waiter is the writer's manager */
    bool fail;         /* the write fails while waited for */
    // What cdeps_tracker_wait_writers returns: 0, or 3 once a write it met has failed. This is the
    // tracker's own result and not the event's status, which is -1 here.
    int result;
};

// Nobody finishes the write in the first case, so the wait can return only by skipping it. In the
// second the waiter is another manager, and the write fails during the wait itself, which must
// come back as 3.
TEST_F(cdeps_test, wait_writers_skips_own_queued_writes_and_reports_failures)
{
    cdeps_set_frame_ops(&fake_ops);
    fake_manager f = { 1 }, g = { 2 };
    const wait_case cases[] = { { true, false, 0 }, { false, true, 3 } };
    for (const wait_case &c : cases) {
        cdeps_tracker t;
        cdeps_tracker_init(&t, ctx);
        cmar_event *w = event();
        ASSERT_EQ(cdeps_tracker_add_write(&t, w, as_manager(&f), 16), 0);
        fail_on_lookup = c.fail ? w : nullptr;
        /* A still-queued write of the waiter's own manager is not waited
         * for (this would hang otherwise). */
        EXPECT_EQ(cdeps_tracker_wait_writers(&t, as_manager(c.same_manager ? &f : &g)), c.result);
        cdeps_tracker_detach(&t);
    }
    /* Finished work is waited for at once; a null manager waits for all. */
    cdeps_tracker t;
    cdeps_tracker_init(&t, ctx);
    cmar_event *w = event();
    ASSERT_EQ(cdeps_tracker_add_write(&t, w, as_manager(&f), 16), 0);
    pthread_t thread;
    // The wait below blocks this thread, so another one finishes the write. It does not matter
    // which comes first: the wait returns 0 either way. The lambda captures nothing, as
    // pthread_create needs a plain function pointer, and gets the event as its argument.
    ASSERT_EQ(pthread_create(&thread, nullptr, [](void *e) -> void * {
        cmar_event_set_status(static_cast<cmar_event *>(e), 0);
        return nullptr;
    }, w), 0);
    // The write belongs to f and is still queued, the kind that f itself would skip. With no
    // manager given there is nothing to match it with, so it is waited for.
    EXPECT_EQ(cdeps_tracker_wait_writers(&t, nullptr), 0);
    pthread_join(thread, nullptr);
    EXPECT_EQ(cmar_event_get_status(w), 0);
    cdeps_tracker_detach(&t);
}

/* A write that failed before anyone waited is still reported by the next
 * wait (whether the GPU finished first is timing), once: the entry goes. */
TEST_F(cdeps_test, a_write_that_failed_before_the_wait_is_reported_once)
{
    // Both waiting calls must report the failure, so the same steps run once with each.
    for (int writers_only = 0; writers_only < 2; ++writers_only) {
        SCOPED_TRACE(writers_only ? "wait_writers" : "wait_all");
        cdeps_tracker parent, child;
        cdeps_tracker_init(&parent, ctx);
        cdeps_tracker_init(&child, ctx);
        cdeps_tracker_add_child(&parent, &child);
        cmar_event *w = event();
        ASSERT_EQ(cdeps_tracker_add_write(&child, w, nullptr, 19), 0);
        finish(w, -1);
        auto wait = [&](cdeps_tracker *t) {
            return writers_only ? cdeps_tracker_wait_writers(t, nullptr) : cdeps_tracker_wait_all(t);
        };
        // The write sits in the child, so the wait on the parent has to go down the tree to find
        // it. Reporting also removes the entry from the child and from the parent's count, which
        // is why the wait on the child then returns 0.
        EXPECT_EQ(wait(&parent), 3) << "seen through the parent";
        EXPECT_EQ(child.write_count, 0);
        EXPECT_EQ(parent.descendant_write_count, 0);
        EXPECT_EQ(wait(&child), 0) << "reported once";
        /* Other walks still pass over it without a word. */
        cmar_event *v = event();
        ASSERT_EQ(cdeps_tracker_add_write(&child, v, nullptr, 19), 0);
        finish(v, -1);
        int live = 0;
        // Unlike a wait, this walk has no way to tell of the failure. It skips the entry, removes
        // it, and leaves both the live count and write_count at 0.
        cdeps_tracker_for_each_writer(&child, count_entry, &live);
        EXPECT_EQ(live, 0);
        EXPECT_EQ(child.write_count, 0);
        cdeps_tracker_detach(&child);
        cdeps_tracker_detach(&parent);
    }
}

TEST_F(cdeps_test, a_writer_waits_for_every_reader_and_flushes_other_managers_once)
{
    cdeps_set_frame_ops(&fake_ops);
    fake_manager f = { 1 }, g = { 2 };
    cdeps_tracker t;
    cdeps_tracker_init(&t, ctx);
    cmar_event *r[3] = { event(), event(), event() };
    // Two reads of g with different demands: 16 alone would give a plain push and 18 asks for a
    // frame end with reload. They must lead to a single flush that satisfies the stronger one,
    // recorded as 11.
    ASSERT_EQ(cdeps_tracker_add_read(&t, r[0], as_manager(&g), 16), 0);
    ASSERT_EQ(cdeps_tracker_add_read(&t, r[1], as_manager(&g), 18), 0);
    ASSERT_EQ(cdeps_tracker_add_read(&t, r[2], nullptr, 19), 0);
    cmar_event *own = event();
    // A queued access of the writer's own manager. It must show up neither in the flushes nor in
    // the dependency list.
    ASSERT_EQ(cdeps_tracker_add_read(&t, own, as_manager(&f), 16), 0);

    cmar_dependency_list *deps = cmar_dependency_list_create(ctx);
    ASSERT_NE(deps, nullptr);
    cmar_event *writer = event();
    flushes.clear();
    ASSERT_EQ(cdeps_tracker_record_write(&t, deps, writer, as_manager(&f), 17), 0);
    /* One flush of the other manager, ending its frame with reload. */
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].first, as_manager(&g));
    EXPECT_EQ(flushes[0].second, 11);
    /* Every reader but the writer's own queued one. */
    std::vector<cmar_event *> got;
    const cmar_dependency_item *items = static_cast<const cmar_dependency_item *>(deps->entries.buffer);
    for (uint64_t i = 0; i < deps->entries.length; ++i)
        got.push_back(items[i].event);
    // Only the set of events matters, not the order in which the tracker gathers them, so both
    // sides are sorted by address before they are compared.
    std::sort(got.begin(), got.end());
    std::vector<cmar_event *> want(r, r + 3);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(t.write_count, 1);
    // The tracker must not be left marked busy once the write has been recorded.
    EXPECT_EQ(t.busy, 0);
    cmar_dependency_list_release(deps);
    cdeps_tracker_detach(&t);
}

/* The flush a writer asks of another manager follows the kinds of that
 * manager's queued accesses: 16 pushes without ending the frame, 17 ends
 * it, 18 ends it with reload; work outside frames (19) is only waited for. */
struct flush_case {
    std::vector<int32_t> kinds; /* reads of the other manager, in order */
    std::vector<int> flushes;   /* end_frame * 10 + reload */
};

TEST_F(cdeps_test, the_flush_of_another_manager_follows_its_access_kinds)
{
    cdeps_set_frame_ops(&fake_ops);
    fake_manager f = { 1 }, g = { 2 };
    // Mixed kinds yield one flush with the strongest demand, whatever their order: 17 then 16 and
    // 16 then 17 both give 10, while 17 with 18 gives 11. Kind 19 gives no flush at all.
    const flush_case cases[] = {
        { { 16 }, { 0 } },        { { 17 }, { 10 } },     { { 16, 18 }, { 11 } },
        { { 17, 16 }, { 10 } },   { { 16, 17 }, { 10 } }, { { 17, 18 }, { 11 } },
        { { 19 }, {} },
    };
    for (const flush_case &c : cases) {
        cdeps_tracker t;
        cdeps_tracker_init(&t, ctx);
        std::vector<cmar_event *> reads;
        for (int32_t kind : c.kinds) {
            reads.push_back(event());
            // Work outside frames has no manager, hence null for kind 19. There is then no one to
            // flush, and the read is merely put on the dependency list.
            ASSERT_EQ(cdeps_tracker_add_read(&t, reads.back(), kind == 19 ? nullptr : as_manager(&g), kind), 0);
        }
        cmar_dependency_list *deps = cmar_dependency_list_create(ctx);
        ASSERT_NE(deps, nullptr);
        flushes.clear();
        ASSERT_EQ(cdeps_tracker_record_write(&t, deps, event(), as_manager(&f), 17), 0);
        std::vector<int> got;
        for (const auto &flush : flushes) {
            EXPECT_EQ(flush.first, as_manager(&g));
            got.push_back(flush.second);
        }
        // Comparing whole vectors also checks the number of flushes: two reads of g that led to
        // two flushes would fail even if each value were right.
        EXPECT_EQ(got, c.flushes) << c.kinds.size() << " reads, first kind " << c.kinds[0];
        EXPECT_EQ(deps->entries.length, reads.size()) << "every read is waited for";
        cmar_dependency_list_release(deps);
        cdeps_tracker_detach(&t);
    }
}

/* A frame writing one resource draw after draw records the write once and
 * then returns at once. Whatever happens on the tree between two such
 * writes, the second must do what the first did for it: flush the other
 * managers now queued, wait for every other access, tell a bound frame, and
 * leave its own entry recorded. */
struct repeat_case {
    const char *between;
    int flushes;         /* of manager g by the second write */
    bool waits;          /* the second write's list holds the access between */
    bool told;           /* g heard that its attachment changed */
};

// Each case first brings the tracker to the state where repeating the write returns early, then
// makes one change, then writes again. The early return must be given up exactly where the change
// asks for something.
TEST_F(cdeps_test, a_repeated_write_does_again_what_any_access_between_asks)
{
    cdeps_set_frame_ops(&fake_ops);
    fake_manager f = { 1 }, g = { 2 };
    const repeat_case cases[] = {
        { "nothing", 0, false, false },
        { "a queued read of another manager", 1, true, false },
        { "a queued write of another manager", 1, true, false },
        { "a read outside frames", 0, true, false },
        { "a submitted write of the same manager", 0, true, false },
        { "the submission of a read of the same manager met before", 0, true, false },
        { "a write of the same event of another kind", 0, false, false },
        { "a reset", 0, false, false },
        { "a parent read by another manager", 1, true, false },
        { "an attachment binding of another manager", 0, false, true },
    };
    for (const repeat_case &c : cases) {
        SCOPED_TRACE(c.between);
        // The texts pick the step to run in the branches below and must match them letter for
        // letter. One that matches no branch would behave as "nothing".
        const std::string between = c.between;
        cdeps_tracker parent, t;
        cdeps_tracker_init(&parent, ctx);
        cdeps_tracker_init(&t, ctx);
        cmar_event *w = event(), *other = event();
        // This read must exist before the first write, which meets it while it is still queued and
        // skips it as work of the same manager. Its later submission changes the answer without
        // any new call on the tracker.
        if (between == "the submission of a read of the same manager met before") {
            ASSERT_EQ(cdeps_tracker_add_read(&t, other, as_manager(&f), 18), 0);
        }
        cmar_dependency_list *first = cmar_dependency_list_create(ctx);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(cdeps_tracker_record_write(&t, first, w, as_manager(&f), 16), 0);
        // The first call records the write and the second finds it unchanged. Neither puts
        // anything on the list, and settled_write becomes non-zero, the state the cases below have
        // to break.
        ASSERT_EQ(cdeps_tracker_record_write(&t, first, w, as_manager(&f), 16), 0);
        EXPECT_EQ(first->entries.length, 0u);
        EXPECT_NE(t.settled_write, 0) << "the second write returned at once";
        cmar_dependency_list_release(first);

        // Takes the dependencies of the access in between, so they do not mix with those of the
        // write under test.
        cmar_dependency_list *scratch = cmar_dependency_list_create(ctx);
        ASSERT_NE(scratch, nullptr);
        if (between == "a queued read of another manager") {
            ASSERT_EQ(cdeps_tracker_record_access(&t, scratch, other, as_manager(&g), 16), 0);
        } else if (between == "a queued write of another manager") {
            ASSERT_EQ(cdeps_tracker_record_write(&t, scratch, other, as_manager(&g), 17), 0);
        } else if (between == "a read outside frames") {
            ASSERT_EQ(cdeps_tracker_record_access(&t, scratch, other, nullptr, 19), 0);
        } else if (between == "a submitted write of the same manager") {
            ASSERT_EQ(cdeps_tracker_record_write(&t, scratch, other, as_manager(&f), 16), 0);
            // A queued write of the same manager would be skipped. Once submitted it must be on
            // the list of the next write.
            finish(other, CMAR_EVENT_SUBMITTED);
        } else if (between == "the submission of a read of the same manager met before") {
            finish(other, CMAR_EVENT_SUBMITTED);
        } else if (between == "a write of the same event of another kind") {
            // This adds a second entry for the same event. It leaves nothing to wait for, since
            // work cannot wait for itself.
            ASSERT_EQ(cdeps_tracker_record_write(&t, scratch, w, as_manager(&f), 18), 0);
        } else if (between == "a reset") {
            // The reset takes away the entry of w itself. Returning early afterwards would leave
            // the write unrecorded, which the check of the held entry below would show.
            cdeps_tracker_reset(&t);
        } else if (between == "a parent read by another manager") {
            // The read is not in t at all but in a parent it has only now received, so watching
            // the tracker's own lists would miss it.
            cdeps_tracker_add_child(&parent, &t);
            ASSERT_EQ(cdeps_tracker_add_read(&parent, other, as_manager(&g), 16), 0);
        } else if (between == "an attachment binding of another manager") {
            cdeps_tracker_set_attachment_binding(&t, other, as_manager(&g), 0, 4);
        }
        cmar_dependency_list_release(scratch);

        const watched_write seen = watch_write(ctx, &t, w, as_manager(&f), 16, as_manager(&g));
        ASSERT_NE(seen.deps, nullptr);
        cmar_dependency_list *deps = seen.deps;
        EXPECT_EQ(seen.flushes, c.flushes);
        bool waits = false;
        const cmar_dependency_item *items = static_cast<const cmar_dependency_item *>(deps->entries.buffer);
        for (uint64_t i = 0; i < deps->entries.length; ++i) {
            // A list that held w would make the work wait for its own completion.
            EXPECT_NE(items[i].event, w);
            waits |= items[i].event == other;
        }
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(seen.told, c.told);
        /* The write is recorded: another manager's read waits for it. */
        bool held = false;
        // Slot k belongs to bit 0x8000 >> k, so slot 0 is tested with 0x8000 and slot 15 with
        // 0x0001. A clear bit means taken. The mask is tested along with the fields because a free
        // slot's contents mean nothing. Just the front block is searched, which is enough for the
        // few writes here.
        for (unsigned k = 0; k < CDEPS_BLOCK_ENTRIES; ++k) {
            const cdeps_access_entry &e = t.writes->entries[k];
            held |= (t.writes->free_mask & (0x8000u >> k)) == 0 && e.event == w && e.kind == 16;
        }
        EXPECT_TRUE(held);
        cmar_dependency_list_release(deps);
        // In one case t hangs under parent, so t is detached first.
        cdeps_tracker_detach(&t);
        cdeps_tracker_detach(&parent);
    }
}

/* Work outside frames writing a resource again once its last write has run
 * (a level every mipmap generation writes) replaces that write; whatever
 * else the tree has met since must still be waited for, flushed or told. */
struct rewrite_case {
    const char *between;
    int32_t first_status; /* of the first write when the second comes */
    bool waits;           /* the second write's list holds the access between */
    int flushes;          /* of manager g */
    bool told;
};

TEST_F(cdeps_test, a_write_over_a_finished_write_waits_for_what_came_between)
{
    cdeps_set_frame_ops(&fake_ops);
    fake_manager g = { 2 };
    // In the case of the first write still running, the event on the list is the first write
    // itself, which is why the search below accepts either event. A failed first write counts as
    // finished and is not waited for.
    const rewrite_case cases[] = {
        { "nothing", 0, false, 0, false },
        { "nothing, the first write failed", -1, false, 0, false },
        { "the first write still running", CMAR_EVENT_SUBMITTED, true, 0, false },
        { "a read outside frames", 0, true, 0, false },
        { "a queued read of a frame", 0, true, 1, false },
        { "a write outside frames", 0, true, 0, false },
        { "a read of the parent", 0, true, 0, false },
        { "a write of a child", 0, true, 0, false },
        { "an attachment binding of a frame", 0, false, 0, true },
    };
    for (const rewrite_case &c : cases) {
        SCOPED_TRACE(c.between);
        const std::string between = c.between;
        cdeps_tracker parent, t, child;
        cdeps_tracker_init(&parent, ctx);
        cdeps_tracker_init(&t, ctx);
        cdeps_tracker_init(&child, ctx);
        // The parent is in place from the start, so its descendant counts can be checked in all
        // cases. The child joins only in the case that needs it.
        cdeps_tracker_add_child(&parent, &t);
        cmar_event *first = event(), *other = event(), *second = event();
        cmar_dependency_list *scratch = cmar_dependency_list_create(ctx);
        ASSERT_NE(scratch, nullptr);
        ASSERT_EQ(cdeps_tracker_record_write(&t, scratch, first, nullptr, CDEPS_KIND_OUTSIDE), 0);
        // A status of 0 or -1 finishes the first write and allows its entry to be replaced.
        // CMAR_EVENT_SUBMITTED leaves it running, so its entry has to stay and be waited for.
        finish(first, c.first_status);
        if (between == "a read outside frames") {
            ASSERT_EQ(cdeps_tracker_record_access(&t, scratch, other, nullptr, CDEPS_KIND_OUTSIDE), 0);
        } else if (between == "a queued read of a frame") {
            ASSERT_EQ(cdeps_tracker_record_access(&t, scratch, other, as_manager(&g), 16), 0);
        } else if (between == "a write outside frames") {
            ASSERT_EQ(cdeps_tracker_record_write(&t, scratch, other, nullptr, CDEPS_KIND_OUTSIDE), 0);
        } else if (between == "a read of the parent") {
            // Reading the parent reads t as well, so the write must look upwards. The next case is
            // its mirror: a write below t that only a look downwards finds.
            ASSERT_EQ(cdeps_tracker_add_read(&parent, other, nullptr, CDEPS_KIND_OUTSIDE), 0);
        } else if (between == "a write of a child") {
            cdeps_tracker_add_child(&t, &child);
            ASSERT_EQ(cdeps_tracker_add_write(&child, other, nullptr, CDEPS_KIND_OUTSIDE), 0);
        } else if (between == "an attachment binding of a frame") {
            cdeps_tracker_set_attachment_binding(&t, other, as_manager(&g), 0, 4);
        }
        cmar_dependency_list_release(scratch);

        const watched_write seen = watch_write(ctx, &t, second, nullptr, CDEPS_KIND_OUTSIDE, as_manager(&g));
        ASSERT_NE(seen.deps, nullptr);
        cmar_dependency_list *deps = seen.deps;
        bool waits = false;
        const cmar_dependency_item *items = static_cast<const cmar_dependency_item *>(deps->entries.buffer);
        for (uint64_t i = 0; i < deps->entries.length; ++i)
            waits |= items[i].event == other || items[i].event == first;
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(seen.flushes, c.flushes);
        EXPECT_EQ(seen.told, c.told);
        /* The second write is what a later reader finds, and the counts
         * the tree keeps agree with the entries. */
        int writers = 0;
        bool second_held = false, first_held = false;
        for (unsigned k = 0; k < CDEPS_BLOCK_ENTRIES; ++k) {
            const cdeps_access_entry &e = t.writes->entries[k];
            if ((t.writes->free_mask & (0x8000u >> k)) == 0) {
                ++writers;
                second_held |= e.event == second;
                first_held |= e.event == first;
            }
        }
        EXPECT_TRUE(second_held);
        EXPECT_EQ(first_held, c.first_status > 0) << "a finished write is let go";
        EXPECT_EQ(t.write_count, writers);
        // The replaced entry must not be counted twice or lost on the way up. With the child's
        // write, t has 1 of its own and 1 below it, so the parent must show 2.
        EXPECT_EQ(parent.descendant_write_count, t.write_count + t.descendant_write_count);
        cmar_dependency_list_release(deps);
        finish(first);
        finish(other);
        finish(second);
        cdeps_tracker_detach(&child);
        cdeps_tracker_detach(&t);
        cdeps_tracker_detach(&parent);
    }
}

/* ---- GLES copy jobs ---- */

/* What the copy saw when it ran (the job is freed once it completes). */
cmar_event *copy_must_be_done;
int32_t copy_seen_status;
int copy_runs;

// Stands in for the copy and runs when the job's dependencies are done. It notes the status of the
// event that should have finished by then; a value of 7 makes it succeed and any other value is
// returned as its error.
int ordered_copy_fn(gles_copy_job *job)
{
    // The copy may run on another thread, so the values are passed with atomics. This release
    // store pairs with the acquire load in the test.
    __atomic_store_n(&copy_seen_status, cmar_event_get_status(copy_must_be_done), __ATOMIC_RELEASE);
    __atomic_add_fetch(&copy_runs, 1, __ATOMIC_ACQ_REL);
    return job->value == 7 ? 0 : (int)job->value; /* else the copy's internal result */
}

// Adds a GLES context with its copy queue on top of the common context. The queue uses the heap
// inside ctx, so it starts after the base SetUp and ends before the base TearDown releases that
// context.
class cdeps_copy_job_test : public cdeps_test {
protected:
    gles_context g = {};
    void SetUp() override
    {
        cdeps_test::SetUp();
        g.cctx = ctx;
        g.heap = &ctx->cdeps.heap;
        ASSERT_EQ(gles_copy_queue_init(&g), 0);
        copy_runs = 0;
        // Not 0, so a copy that never ran cannot pass for one that saw its dependency finished.
        copy_seen_status = 99;
    }
    void TearDown() override
    {
        gles_copy_queue_term(&g);
        cdeps_test::TearDown();
    }
};

struct copy_job_case {
    uint32_t value;   /* 7: the copy succeeds; else its internal result */
    int32_t status;   /* of the job's event */
};

TEST_F(cdeps_copy_job_test, runs_after_its_dependencies_and_signals_its_event)
{
    /* GPU memory, CPU memory and any other failure stay apart. */
    const copy_job_case cases[] = { { 7, 0 }, { 1, -2 }, { 2, -1 }, { 3, -3 } };
    for (const copy_job_case &c : cases) {
        cdeps_tracker src, dst;
        cdeps_tracker_init(&src, ctx);
        cdeps_tracker_init(&dst, ctx);
        cmar_event *src_writer = event(), *dst_reader = event();
        ASSERT_EQ(cdeps_tracker_add_write(&src, src_writer, nullptr, 19), 0);
        ASSERT_EQ(cdeps_tracker_add_read(&dst, dst_reader, nullptr, 19), 0);

        gles_copy_job *job = gles_copy_job_new(&g, sizeof(gles_copy_job) + 32, ordered_copy_fn, c.value);
        ASSERT_NE(job, nullptr);
        ASSERT_EQ(gles_copy_job_add_dependencies(&src, &dst, job), 0);
        // The job is freed when it completes, so its event is fetched and retained before it is
        // submitted. After that, job must not be touched.
        cmar_event *done = job->user_event;
        cmar_event_retain(done);
        /* The copy is the source's reader and the destination's only writer. */
        EXPECT_EQ(src.read_count, 1);
        EXPECT_EQ(src.read_block.entries[0].event, done);
        EXPECT_EQ(dst.read_count, 0);
        EXPECT_EQ(dst.write_count, 1);
        // Set before the submission, because the copy may look at it at any time after that.
        copy_must_be_done = dst_reader;
        uint32_t submitted = 0;
        ASSERT_EQ(gles_copy_job_submit(&g, job, &submitted), 0);
        EXPECT_EQ(submitted, 1u);
        // The job is submitted while both events are pending and becomes runnable only when the
        // second of them finishes.
        finish(src_writer);
        finish(dst_reader);
        EXPECT_EQ(cmar_event_wait(done), c.status);
        EXPECT_EQ(__atomic_load_n(&copy_seen_status, __ATOMIC_ACQUIRE), 0) << "ran after the destination's reader";
        cmar_event_release(done);
        cdeps_tracker_detach(&src);
        cdeps_tracker_detach(&dst);
    }
    // One run for each job, four in all, the failing ones included.
    EXPECT_EQ(copy_runs, (int)ARRAY_SIZE(cases));
}

TEST_F(cdeps_copy_job_test, a_deleted_job_releases_its_waiters)
{
    gles_copy_job *job = gles_copy_job_new(&g, 0, ordered_copy_fn, 7);
    ASSERT_NE(job, nullptr);
    // Deleting the job drops it for good, so the event needs a reference of its own to be waited
    // for afterwards. It must be signalled with 0 although the copy function never runs; otherwise
    // whoever waits for it would hang.
    cmar_event *e = job->user_event;
    cmar_event_retain(e);
    gles_copy_job_delete(job);
    EXPECT_EQ(cmar_event_wait(e), 0);
    EXPECT_EQ(copy_runs, 0);
    cmar_event_release(e);
}

/* ---- The copy service ---- */

std::atomic<int> copies_done;
// The poll in slow_copy takes a lambda without captures, so the context reaches it through this
// global.
cctx_context *copy_ctx;
bool wait_for_teardown;
int slow_copy(cobj_surface_instance *, cobj_surface_instance *, const void *)
{
    /* Hold the copy until teardown has dropped the service's own count. */
    if (wait_for_teardown)
        zuno_test_poll([] { return __atomic_load_n(&copy_ctx->cdeps.in_flight, __ATOMIC_ACQUIRE) == 1; });
    // Raised after the hold, so a raised count means the copy got past it. In the teardown test
    // that can happen only once teardown has begun.
    copies_done++;
    return 0;
}
// Only the copy callback is filled in. The instances need their original table back before they
// are released, which TearDown sees to.
const cobj_surface_instance_ops slow_ops = { nullptr, slow_copy, nullptr };

uint32_t refs(const cobj_surface_instance *inst)
{
    return __atomic_load_n(&inst->ref.count, __ATOMIC_SEQ_CST);
}

/* Two buffer instances whose copy operation is slow_copy. */
class cdeps_copy_service_test : public cdeps_test {
protected:
    // src and dst are the templates' current instances and carry no reference of their own here;
    // the templates keep them alive. src_refs and dst_refs are the counts at rest.
    cobj_surface_template *a = nullptr, *b = nullptr;
    cobj_surface_instance *src = nullptr, *dst = nullptr;
    uint32_t src_refs = 0, dst_refs = 0;
    const cobj_surface_instance_ops *saved = nullptr;
    void SetUp() override
    {
        cdeps_test::SetUp();
        a = cobj_buffer_template_create(ctx, 0xf, 256, 6);
        b = cobj_buffer_template_create(ctx, 0xf, 256, 6);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        src = a->current;
        dst = b->current;
        // A copy holds references to its instances while it is under way. Seeing the counts back
        // at these values shows that its completion has run.
        src_refs = refs(src);
        dst_refs = refs(dst);
        saved = src->ops;
        src->ops = dst->ops = &slow_ops;
        copy_ctx = ctx;
        copies_done = 0;
        wait_for_teardown = false;
    }
    void TearDown() override
    {
        // If SetUp stopped at a failed template, src is still null and there is no table to put
        // back.
        if (src)
            src->ops = dst->ops = saved;
        cobj_surface_template_release(a);
        cobj_surface_template_release(b);
        cdeps_test::TearDown();
    }
};

TEST_F(cdeps_copy_service_test, the_copy_service_orders_after_writers_and_teardown_waits_for_copies)
{
    /* Ordered after the tracker's writer, then recorded as its writer. */
    cdeps_tracker t;
    cdeps_tracker_init(&t, ctx);
    cmar_event *w = event();
    ASSERT_EQ(cdeps_tracker_add_write(&t, w, nullptr, 19), 0);
    // The copy is ordered after w and then takes its place as the tracker's one writer, since
    // waiting for the copy now includes waiting for w.
    ASSERT_EQ(cdeps_copy_instance(ctx, src, dst, nullptr, &t, nullptr), 0);
    ASSERT_EQ(t.write_count, 1);
    cmar_event *copy_event = t.writes->entries[0].event;
    ASSERT_NE(copy_event, w);
    // Keeps the event valid for the wait below, whatever happens to the tracker's entry once the
    // copy finishes.
    cmar_event_retain(copy_event);
    EXPECT_EQ(copies_done, 0);
    finish(w);
    EXPECT_EQ(cmar_event_wait(copy_event), 0);
    EXPECT_EQ(copies_done, 1);
    cmar_event_release(copy_event);
    cdeps_tracker_detach(&t);

    /* A copy in flight when the service goes down completes first. */
    ASSERT_TRUE(zuno_test_poll([&] { return refs(src) == src_refs; })) << "the first copy let its instances go";
    // Set before the second copy is queued, so that copy is bound to see it.
    wait_for_teardown = true;
    ASSERT_EQ(cdeps_copy_instance(ctx, src, dst, nullptr, nullptr, nullptr), 0);
    // The service's own count and this copy make 2. Teardown drops the first, slow_copy sees 1 and
    // finishes, and teardown returns after that.
    ASSERT_TRUE(zuno_test_poll([&] { return __atomic_load_n(&ctx->cdeps.in_flight, __ATOMIC_ACQUIRE) == 2; }));
    cctxp_copy_queue_term_steps(ctx);
    EXPECT_EQ(copies_done, 2);
    EXPECT_EQ(refs(src), src_refs) << "the copy's completion ran before teardown returned";
    EXPECT_EQ(refs(dst), dst_refs);
    // The service is started again because TearDown releases the context, which should find the
    // service as it was after creation.
    ASSERT_EQ(cctxp_copy_queue_init_steps(ctx), 1);
}

/* A queued copy is the tracker's writer even when the flush of the other
 * writers' frames fails after the enqueue: a later CPU write must wait for
 * it. More writers than one block holds, so the record needs no fresh
 * block. */
TEST_F(cdeps_copy_service_test, a_queued_copy_whose_flush_fails_is_still_recorded_as_the_writer)
{
    cdeps_set_frame_ops(&fake_ops);
    fake_manager f = { 1 };
    cdeps_tracker t;
    cdeps_tracker_init(&t, ctx);
    std::vector<cmar_event *> writers;
    // Forty writes need three blocks of 16. They belong to f with kind 17, so the copy has to
    // flush that manager, which gives the armed failure its chance.
    for (int i = 0; i < 40; ++i) {
        writers.push_back(event());
        ASSERT_EQ(cdeps_tracker_add_write(&t, writers.back(), as_manager(&f), 17), 0);
    }
    execute_result = -5;
    // The failed flush is returned to the caller, but the copy is already in the queue and will
    // write dst. It must replace the forty writers all the same, or later work would not wait for
    // it.
    EXPECT_EQ(cdeps_copy_instance(ctx, src, dst, nullptr, &t, nullptr), -5);
    EXPECT_EQ(execute_result, 0) << "the flush never ran";
    ASSERT_EQ(t.write_count, 1);
    cmar_event *copy_event = t.writes->entries[0].event;
    EXPECT_EQ(std::count(writers.begin(), writers.end(), copy_event), 0);
    // Starts at 1, so the 0 expected below must have been written by the query.
    uint32_t idle = 1;
    cdeps_tracker_writers_idle(&t, &idle);
    EXPECT_EQ(idle, 0u) << "the copy is pending behind the writers";
    cmar_event_retain(copy_event);
    for (cmar_event *w : writers)
        finish(w);
    EXPECT_EQ(cmar_event_wait(copy_event), 0);
    EXPECT_EQ(copies_done, 1);
    cmar_event_release(copy_event);
    cdeps_tracker_detach(&t);
}

/* A copy still waiting in its queue when the service goes down counts as
 * much as one on a worker: teardown waits until it has run and its record
 * is gone. */
TEST_F(cdeps_copy_service_test, teardown_waits_for_copies_still_queued)
{
    /* Queued behind a writer that has not finished. */
    cdeps_tracker t;
    cdeps_tracker_init(&t, ctx);
    cmar_event *w = event();
    ASSERT_EQ(cdeps_tracker_add_write(&t, w, nullptr, 19), 0);
    ASSERT_EQ(cdeps_copy_instance(ctx, src, dst, nullptr, &t, nullptr), 0);
    // The service's own count plus the queued copy, though the copy cannot run before w finishes.
    EXPECT_EQ(__atomic_load_n(&ctx->cdeps.in_flight, __ATOMIC_ACQUIRE), 2u) << "counted from the enqueue";
    // The queued copy does not need the tracker any more: it holds its dependencies itself and
    // completes after the detach.
    cdeps_tracker_detach(&t);

    pthread_t teardown;
    // Teardown blocks until the copy has run, and the copy waits for w, which this thread finishes
    // below. Called on this thread it would never return.
    ASSERT_EQ(pthread_create(
                  &teardown, nullptr,
                  [](void *c) -> void * {
                      cctxp_copy_queue_term_steps(static_cast<cctx_context *>(c));
                      return nullptr;
                  },
                  ctx),
              0);
    /* Teardown has dropped the service's own count and waits for the copy. */
    ASSERT_TRUE(zuno_test_poll([&] { return __atomic_load_n(&ctx->cdeps.in_flight, __ATOMIC_ACQUIRE) == 1; }));
    // Teardown is under way and the copy has still not run, so it was truly in the queue and not
    // on a worker.
    EXPECT_EQ(copies_done, 0);
    finish(w);
    pthread_join(teardown, nullptr);
    EXPECT_EQ(copies_done, 1);
    EXPECT_EQ(refs(src), src_refs) << "the copy's completion ran before teardown returned";
    EXPECT_EQ(refs(dst), dst_refs);
    ASSERT_EQ(cctxp_copy_queue_init_steps(ctx), 1);
}

/* ---- Instance renewal ---- */

TEST_F(cdeps_test, write_instances_are_renewed_only_when_work_is_pending_or_the_tag_asks)
{
    cobj_surface_template *tmpl = cobj_buffer_template_create(ctx, 0xf, 256, 6);
    ASSERT_NE(tmpl, nullptr);
    cdeps_tracker t;
    cdeps_tracker_init(&t, ctx);
    // Each successful call below returns an instance together with a reference, which the test
    // releases when it is done with it.
    cobj_surface_instance *out = nullptr;
    cobj_surface_instance *first = tmpl->current;

    ASSERT_EQ(cdeps_tracker_get_write_instance(&t, tmpl, &out), 0);
    EXPECT_EQ(out, first) << "idle: the current instance";
    cobj_surface_instance_release(out);

    // Tag 1 asks for one renewal. Serving it moves the tag to 2, so the next idle write does not
    // renew again.
    cdeps_tracker_set_tag(&t, 1);
    ASSERT_EQ(cdeps_tracker_get_write_instance(&t, tmpl, &out), 0);
    EXPECT_NE(out, first) << "tag 1: renewed although idle";
    EXPECT_EQ(out, tmpl->current);
    EXPECT_EQ(t.tag, 2u);
    cobj_surface_instance *second = out;
    cobj_surface_instance_release(out);

    // The old memory is still being read, so the writer gets new memory instead of waiting. The
    // read concerns the old instance only, and the tracker starts empty for the new one.
    ASSERT_EQ(cdeps_tracker_add_read(&t, event(), nullptr, 19), 0);
    ASSERT_EQ(cdeps_tracker_get_write_instance(&t, tmpl, &out), 0);
    EXPECT_NE(out, second) << "a pending read: renewed";
    EXPECT_EQ(t.read_count, 0) << "and the tracker reset";
    cobj_surface_instance_release(out);

    /* Partial writes: pending writes alone keep the instance. */
    cmar_event *w = event();
    ASSERT_EQ(cdeps_tracker_add_write(&t, w, nullptr, 19), 0);
    cobj_surface_instance *current = tmpl->current;
    // A partial write keeps the rest of the contents, and further writes can be ordered after w in
    // the same memory. A renewal would need a copy for nothing.
    ASSERT_EQ(cdeps_tracker_get_write_instance_copy(&t, tmpl, &out, nullptr), 0);
    EXPECT_EQ(out, current);
    cobj_surface_instance_release(out);
    finish(w);

    /* A pending read: a new instance that receives the old content through
     * the copy service, which becomes the tracker's only writer. */
    cmar_event *r = event();
    // This read never finishes. The wait for the copy below still returns, because the copy only
    // reads the old instance and has no need to wait for its readers.
    ASSERT_EQ(cdeps_tracker_add_read(&t, r, nullptr, 19), 0);
    ASSERT_EQ(cdeps_tracker_get_write_instance_copy(&t, tmpl, &out, nullptr), 0);
    EXPECT_NE(out, current);
    EXPECT_EQ(out, tmpl->current);
    ASSERT_EQ(t.write_count, 1);
    EXPECT_EQ(t.read_count, 0);
    cmar_event *copy = t.writes->entries[0].event;
    cmar_event_retain(copy);
    EXPECT_EQ(cmar_event_wait(copy), 0);
    cmar_event_release(copy);
    cobj_surface_instance_release(out);
    cdeps_tracker_detach(&t);
    cobj_surface_template_release(tmpl);
}

/* The bytes of a buffer instance. */
std::vector<uint8_t> contents(cobj_surface_instance *inst)
{
    // Copies out the whole first plane. The sync comes before the read so that the CPU sees what
    // the device wrote. If mapping fails the result is empty, which callers catch by checking the
    // size.
    const uint64_t size = inst->planes[0].size;
    cobj_surface_mapping *m = nullptr;
    std::vector<uint8_t> bytes;
    if (cobj_surface_map(&m, inst, &inst->planes[0].memory, 0, size) != 0)
        return bytes;
    cmem_mapping_sync_to_cpu(&m->mapping);
    const uint8_t *p = static_cast<const uint8_t *>(m->mapping.cpu);
    bytes.assign(p, p + size);
    cobj_surface_unmap(m);
    return bytes;
}

/* Keeps a reference on every instance the wrapped callback makes. */
cobj_next_instance_fn plain_next;
std::vector<cobj_surface_instance *> made;
int recording_next(cobj_surface_template *t, uint32_t counter, cobj_surface_instance **out)
{
    const int status = plain_next(t, counter, out);
    // The out pointer is used only on success. The extra reference keeps an instance alive after a
    // failed renewal has dropped it, so its count and its current flag can still be read.
    if (status == 0) {
        cobj_surface_instance_retain(*out);
        made.push_back(*out);
    }
    return status;
}

/* Both ways a partial write renews: through the copy service, and by a
 * carry on the calling thread that falls back to it when the new memory
 * cannot be mapped here. */
TEST_F(cdeps_test, a_partial_write_whose_copy_cannot_be_queued_keeps_the_old_memory_and_contents)
{
    for (const bool carry : { false, true }) {
        SCOPED_TRACE(carry ? "carried on the calling thread" : "through the copy service");
        cobj_surface_template *tmpl = cobj_buffer_template_create(ctx, 0xf, 256, 6);
        ASSERT_NE(tmpl, nullptr);
        plain_next = tmpl->next_instance;
        tmpl->next_instance = recording_next;
        made.clear();
        cobj_surface_instance *old = tmpl->current;
        {
            cobj_surface_mapping *m = nullptr;
            ASSERT_EQ(cobj_surface_map(&m, old, &old->planes[0].memory, 0, 256), 0);
            cobj_surface_mapping_mark_written(m);
            // Since 7 is odd, the 256 bytes all differ: byte 0 is 3 and byte 40 is 283 - 256 = 27.
            // Bytes copied to a wrong offset therefore show up as wrong values.
            for (uint32_t i = 0; i < 256; ++i)
                static_cast<uint8_t *>(m->mapping.cpu)[i] = (uint8_t)(i * 7 + 3);
            cobj_surface_unmap(m);
        }
        const std::vector<uint8_t> before = contents(old);
        ASSERT_EQ(before.size(), 256u);
        const uint32_t old_refs = refs(old);
        cdeps_tracker t;
        cdeps_tracker_init(&t, ctx);
        // A pending read that never finishes, so each attempt has to renew the instance.
        cmar_event *r = event();
        ASSERT_EQ(cdeps_tracker_add_read(&t, r, nullptr, 19), 0);
        const cdeps_copy_region region = { { 16, 32, 0 } };
        // Both descriptions name the same range the caller will overwrite: 32 bytes from 16, that
        // is bytes 16 to 47. The checks below therefore leave out i from 16 up to but not
        // including 48.
        const cobj_byte_range skip = { 16, 32 };
        auto renew = [&](cobj_surface_instance **out) {
            return carry ? cdeps_tracker_get_write_instance_carry(&t, tmpl, out, &region, &skip)
                         : cdeps_tracker_get_write_instance_copy(&t, tmpl, out, &region);
        };

        /* The copy's record, its event and its dependency list. */
        for (int step = 1; step <= 3; ++step) {
            cdepsp_fail_copy_step = step;
            // Makes the carry on the calling thread fail, so that variant also ends up in the copy
            // service, where the armed step lies.
            cdepsp_fail_cpu_carry = carry;
            // A non-null mark, so the null expected after the failure must have been written by
            // the call.
            cobj_surface_instance *out = reinterpret_cast<cobj_surface_instance *>(1);
            EXPECT_EQ(renew(&out), CMAR_ERROR_OUT_OF_MEMORY) << "step " << step;
            // The hook clears itself when it strikes. It is also cleared by hand below, so that a
            // step that was never reached cannot disturb the next attempt.
            EXPECT_EQ(cdepsp_fail_copy_step, 0) << "step " << step << " was never reached";
            EXPECT_EQ(cdepsp_fail_cpu_carry, 0);
            cdepsp_fail_copy_step = 0;
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(tmpl->current, old) << "step " << step;
            EXPECT_EQ(__atomic_load_n(&old->current, __ATOMIC_ACQUIRE), 1u);
            EXPECT_EQ(refs(old), old_refs);
            EXPECT_TRUE(contents(tmpl->current) == before) << "step " << step;
            // The old instance stays current, so its pending read has to stay as well. Dropping it
            // would let the next writer overwrite memory that is still being read.
            EXPECT_EQ(t.read_count, 1) << "the old memory's reader is still recorded";
            EXPECT_EQ(t.write_count, 0);
            // Each attempt did create a new instance before it failed, so the rollback really had
            // something to undo.
            ASSERT_EQ(made.size(), (size_t)step);
            EXPECT_EQ(refs(made.back()), 1u) << "only the test holds the fresh instance";
            EXPECT_EQ(__atomic_load_n(&made.back()->current, __ATOMIC_ACQUIRE), 0u);
        }

        /* Unarmed, the renewal goes through and the copy carries the bytes. */
        cobj_surface_instance *out = nullptr;
        // The carry is made to fail once more, so both variants go through the copy service here
        // and record a copy as the writer.
        cdepsp_fail_cpu_carry = carry;
        ASSERT_EQ(renew(&out), 0);
        EXPECT_EQ(t.read_count, 0);
        EXPECT_NE(out, old);
        EXPECT_EQ(out, tmpl->current);
        ASSERT_EQ(t.write_count, 1);
        cmar_event *copy = t.writes->entries[0].event;
        cmar_event_retain(copy);
        EXPECT_EQ(cmar_event_wait(copy), 0);
        cmar_event_release(copy);
        const std::vector<uint8_t> after = contents(out);
        ASSERT_EQ(after.size(), before.size());
        // The replaced range is not compared: the caller is about to write it, so its contents are
        // not promised.
        for (uint32_t i = 0; i < 256; ++i) {
            if (i < 16 || i >= 48) {
                EXPECT_EQ(after[i], before[i]) << "byte " << i << " outside the replaced range";
            }
        }
        if (carry) {
            /* Mappable here, the bytes are carried before the call returns
             * and no copy is recorded. */
            ASSERT_EQ(cdeps_tracker_add_read(&t, event(), nullptr, 19), 0);
            cobj_surface_instance *again = nullptr;
            ASSERT_EQ(renew(&again), 0);
            EXPECT_NE(again, out);
            EXPECT_EQ(again, tmpl->current);
            EXPECT_EQ(t.read_count, 0);
            EXPECT_EQ(t.write_count, 0);
            const std::vector<uint8_t> carried = contents(again);
            for (uint32_t i = 0; i < 256; ++i) {
                if (i < 16 || i >= 48) {
                    EXPECT_EQ(carried[i], after[i]) << "byte " << i << " outside the replaced range";
                }
            }
            cobj_surface_instance_release(again);
        }
        cobj_surface_instance_release(out);
        // Gives back the references recording_next took, including those on the instances of the
        // failed attempts.
        for (cobj_surface_instance *inst : made)
            cobj_surface_instance_release(inst);
        made.clear();
        cdeps_tracker_detach(&t);
        cobj_surface_template_release(tmpl);
    }
}

TEST_F(cdeps_test, a_frame_renders_into_fresh_memory_while_another_user_has_a_queued_read)
{
    cdeps_set_frame_ops(&fake_ops);
    fake_manager f = { 1 }, g = { 2 };
    cobj_surface_template *tmpl = cobj_buffer_template_create(ctx, 0xf, 256, 6);
    ASSERT_NE(tmpl, nullptr);
    cdeps_tracker t;
    cdeps_tracker_init(&t, ctx);
    cobj_surface_instance *inst = nullptr;
    // Neither 0 nor 1, so the first answer must have been written by the call.
    uint32_t renewed = 7;

    cmar_event *own = event();
    ASSERT_EQ(cdeps_tracker_add_read(&t, own, as_manager(&f), 16), 0);
    ASSERT_EQ(cdeps_tracker_get_instance_for_frame(&t, tmpl, &inst, &renewed, as_manager(&f)), 0);
    EXPECT_EQ(renewed, 0u) << "its own queued read does not renew";
    EXPECT_EQ(inst, tmpl->current);
    cobj_surface_instance *kept = inst;

    cmar_event *other = event();
    ASSERT_EQ(cdeps_tracker_add_read(&t, other, as_manager(&g), 16), 0);
    // Only a read of another manager that is still queued makes the frame take new memory. Once
    // submitted, the read stays recorded but no longer asks for it.
    cmar_event_set_status(other, CMAR_EVENT_SUBMITTED);
    ASSERT_EQ(cdeps_tracker_get_instance_for_frame(&t, tmpl, &inst, &renewed, as_manager(&f)), 0);
    EXPECT_EQ(renewed, 0u) << "a submitted read does not renew";
    EXPECT_EQ(inst, kept);

    // A second read of g, this one left queued. The renewal clears all three reads, the frame's
    // own included, since they belong to the old memory.
    ASSERT_EQ(cdeps_tracker_add_read(&t, event(), as_manager(&g), 16), 0);
    ASSERT_EQ(cdeps_tracker_get_instance_for_frame(&t, tmpl, &inst, &renewed, as_manager(&f)), 0);
    EXPECT_EQ(renewed, 1u);
    EXPECT_NE(inst, kept);
    EXPECT_EQ(inst, tmpl->current);
    EXPECT_EQ(t.read_count, 0);
    // The renewed instance comes with a reference for the caller to release. The two calls that
    // renewed nothing are not followed by a release.
    cobj_surface_instance_release(inst);
    cdeps_tracker_detach(&t);
    cobj_surface_template_release(tmpl);
}

} // namespace
