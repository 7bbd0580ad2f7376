/* Events, callbacks per level, waits, dependency lists and slot sets. */
#include <chrono>
#include <thread>

#include "cmar/tests/cmar_test_util.h"

using cmar_event_test = cmar_test;

namespace {
struct seen_call {
    int id;
    int32_t status;
};
// The mutex is needed because callbacks may run on the back-end thread while the log belongs to
// the test thread.
struct call_log {
    std::mutex mutex;
    std::vector<seen_call> calls;
};
}

static call_log *log_of(void *data)
{
    return static_cast<call_log *>(data);
}

// Each Id gives a separate function of the same signature, so data stays free for the log and the
// entry still tells which registration ran.
template <int Id> static void record_call(void *, int32_t status, void *data)
{
    std::lock_guard<std::mutex> lock(log_of(data)->mutex);
    log_of(data)->calls.push_back({ Id, status });
}

// Status counts down towards 0, and a callback runs once the status has reached its level or gone
// below it.
TEST_F(cmar_event_test, callback_levels)
{
    call_log log;
    cmar_event *e = cmar_user_event_create(ctx);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(cmar_event_get_status(e), CMAR_EVENT_QUEUED);
    EXPECT_EQ(cmar_event_add_callback(e, record_call<0>, &log, 0), 0);
    EXPECT_EQ(cmar_event_add_callback(e, record_call<1>, &log, 1), 0);
    EXPECT_EQ(cmar_event_add_callback(e, record_call<2>, &log, 2), 0);
    // The jump from queued to 1 passes level 2 as well, so both callbacks run, higher level first,
    // although they were registered in the order 0, 1, 2. Each gets its own level, not the status
    // that was set.
    cmar_event_set_status(e, 1);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].id, 2);
    EXPECT_EQ(log.calls[0].status, 2);
    EXPECT_EQ(log.calls[1].id, 1);
    EXPECT_EQ(log.calls[1].status, 1);
    /* A level-2 callback on an event at level 1 runs at once with 2. */
    EXPECT_EQ(cmar_event_add_callback(e, record_call<3>, &log, 2), 0);
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[2].status, 2);
    // A negative status ends the event. Levels 2 and 1 have had their calls, so just the level-0
    // callback is left, and it receives the error itself.
    cmar_event_set_status(e, -3);
    ASSERT_EQ(log.calls.size(), 4u);
    EXPECT_EQ(log.calls[3].id, 0);
    EXPECT_EQ(log.calls[3].status, -3);
    cmar_event_release(e);
}

/* Every level of a failed event: levels 2 and 1 receive their level, level 0
 * the error, registered early or late alike. */
TEST_F(cmar_event_test, failed_event_gives_levels_and_error_early_and_late)
{
    call_log early, late;
    cmar_event *e = cmar_user_event_create(ctx);
    ASSERT_NE(e, nullptr);
    // All three share one id, so the checks below tell them apart by status and order alone.
    for (int32_t level : { 2, 1, 0 })
        cmar_event_add_callback(e, record_call<0>, &early, level);
    // The event goes from queued straight to failed, so levels 2 and 1 are still owed their calls.
    cmar_event_set_status(e, -3);
    for (int32_t level : { 2, 1, 0 })
        cmar_event_add_callback(e, record_call<0>, &late, level);
    for (call_log *log : { &early, &late }) {
        ASSERT_EQ(log->calls.size(), 3u);
        EXPECT_EQ(log->calls[0].status, 2);
        EXPECT_EQ(log->calls[1].status, 1);
        EXPECT_EQ(log->calls[2].status, -3);
    }
    EXPECT_EQ(cmar_event_wait(e), -3);
    cmar_event_release(e);
}

TEST_F(cmar_event_test, fifth_callback_comes_from_the_heap)
{
    call_log log;
    cmar_event *e = cmar_user_event_create(ctx);
    ASSERT_NE(e, nullptr);
    // Four entries use up the array inside the event.
    for (int i = 0; i < 4; ++i)
        cmar_event_add_callback(e, record_call<0>, &log, 0);
    EXPECT_EQ(e->inline_used, 4);
    cmar_event_add_callback(e, record_call<1>, &log, 0);
    // The newest entry is the last in the level-0 list; its record is found from the embedded
    // link.
    cmar_callback_entry *fifth = CUTILS_CONTAINER_OF(e->callbacks[0].last, cmar_callback_entry, link);
    // An address outside the inline array shows that the entry was allocated separately.
    EXPECT_TRUE(fifth < &e->inline_callbacks[0] || fifth >= &e->inline_callbacks[4]);
    EXPECT_GE(cmem_heap_get_size(fifth), sizeof(cmar_callback_entry));
    cmar_event_set_status(e, 0);
    ASSERT_EQ(log.calls.size(), 5u);
    // The heap entry runs after the four inline ones, so registration order holds across both
    // kinds of storage.
    EXPECT_EQ(log.calls[4].id, 1);
    cmar_event_release(e);
}

TEST_F(cmar_event_test, user_event_completion_through_the_back_end)
{
    call_log log;
    cmar_event *e = cmar_user_event_create(ctx);
    ASSERT_NE(e, nullptr);
    cmar_event_add_callback(e, record_call<0>, &log, 0);
    // Status 2 is accepted, but it does not reach level 0, so the log stays empty.
    EXPECT_EQ(cmar_user_event_set_status(e, 2), 0);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(cmar_user_event_set_status(e, 3), CMAR_ERROR_REFUSED); /* rising */
    EXPECT_EQ(cmar_user_event_set_status(e, -7), 0);
    EXPECT_EQ(cmar_user_event_set_status(e, 0), CMAR_ERROR_REFUSED); /* stored already */
    // The log is read without its lock from here on, which relies on the callbacks being finished
    // when the wait returns.
    EXPECT_EQ(cmar_event_wait(e), -7);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].status, -7);
    EXPECT_EQ(cmar_user_event_set_status(e, 0), CMAR_ERROR_REFUSED); /* final */
    cmar_event_release(e);
}

/* Callbacks of a user event's completion run on the back-end thread, which
 * the event knows as the one that must not wait for it. */
static void note_thread(void *event, int32_t, void *data)
{
    *static_cast<int *>(data) = cmar_event_on_backend_thread(static_cast<cmar_event *>(event));
}

TEST_F(cmar_event_test, callbacks_know_they_run_on_the_back_end_thread)
{
    cmar_event *e = cmar_user_event_create(ctx);
    ASSERT_NE(e, nullptr);
    // The asking thread decides the answer: the test thread gets 0 here, the callback gets 1
    // below.
    EXPECT_EQ(cmar_event_on_backend_thread(e), 0);
    // Neither possible answer is -1, so a callback that never ran would show. The variable is on
    // this stack, so the wait has to come before the test returns.
    int on_backend = -1;
    ASSERT_EQ(cmar_event_add_callback(e, note_thread, &on_backend, 0), 0);
    ASSERT_EQ(cmar_user_event_set_status(e, 0), 0);
    EXPECT_EQ(cmar_event_wait(e), 0);
    EXPECT_EQ(on_backend, 1);
    cmar_event_release(e);
}

/* A timed wait has one deadline for the event and for the callbacks'
 * drain: an event that completes late leaves the drain only the rest. */
TEST_F(cmar_event_test, a_timed_wait_keeps_one_deadline)
{
    cmar_event *e = cmar_user_event_create(ctx);
    ASSERT_NE(e, nullptr);
    osup_sync_object *drained = &cmarp_ctx(ctx)->drained;
    osup_sync_object_clear(drained); /* the drain never comes */
    const uint64_t timeout = 300000000ull;
    // The event completes after about 180 of the 300 ms, leaving some 120 ms for the drain.
    std::thread completer([e] {
        std::this_thread::sleep_for(std::chrono::milliseconds(180));
        cmar_event_set_status(e, 0);
    });
    const auto start = std::chrono::steady_clock::now();
    // Refused although the event itself has completed: callbacks that have not drained count as a
    // time-out too.
    EXPECT_EQ(cmar_event_wait_timeout(e, nullptr, timeout), CMAR_ERROR_REFUSED);
    const uint64_t spent = (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start).count();
    completer.join();
    // Set again so that later waits on this context do not find the drain still pending.
    osup_sync_object_set_and_broadcast(drained);
    EXPECT_GE(spent, timeout);
    EXPECT_LT(spent, timeout + timeout / 2); /* two full time-outs would be 480 ms or more */
    cmar_event_release(e);
}

TEST_F(cmar_event_test, waits)
{
    cmar_event *e = cmar_user_event_create(ctx);
    ASSERT_NE(e, nullptr);
    // A value no wait here produces, to show that a timed-out wait leaves the caller's status
    // alone.
    int32_t status = 77;
    EXPECT_EQ(cmar_event_wait_timeout(e, &status, 1000000), CMAR_ERROR_REFUSED);
    EXPECT_EQ(status, 77);
    EXPECT_EQ(cmar_events_wait(0, nullptr), 0);
    cmar_event *f = cmar_user_event_create(ctx);
    cmar_event_set_status(e, 0);
    cmar_event_set_status(f, -5);
    EXPECT_EQ(cmar_event_wait_timeout(e, &status, 1000000), 0);
    EXPECT_EQ(status, 0);
    cmar_event *both[2] = { e, f };
    // The first event succeeded and the second failed; the error is returned, not the first or a
    // zero status.
    EXPECT_EQ(cmar_events_wait(2, both), -5);
    cmar_event_release(e);
    cmar_event_release(f);
}

TEST_F(cmar_event_test, parent_is_kept_until_the_child_goes)
{
    cmar_event *parent = cmar_user_event_create(ctx);
    cmar_event *child = cmar_user_event_create(ctx);
    cmar_event_set_parent(child, parent);
    // One reference is the creator's, the other the child's. Releasing the child gives its
    // reference back.
    EXPECT_EQ(parent->ref.count, 2u);
    cmar_event_release(child);
    EXPECT_EQ(parent->ref.count, 1u);
    cmar_event_release(parent);
}

TEST_F(cmar_event_test, dependency_list_merges_adjacent_entries)
{
    cmar_event *a = cmar_user_event_create(ctx);
    cmar_event *b = cmar_user_event_create(ctx);
    cmar_dependency_list *list = cmar_dependency_list_create(ctx);
    ASSERT_NE(list, nullptr);
    // Fetched anew at each use, because an add may move the buffer.
    auto items = [&] { return static_cast<cmar_dependency_item *>(list->entries.buffer); };
    EXPECT_EQ(cmar_dependency_list_add(list, a, 2), 0);
    // The repeated event is merged into the last entry, which keeps the lower flag and takes no
    // second reference.
    EXPECT_EQ(cmar_dependency_list_add(list, a, 1), 0); /* 2 then 1: 1 */
    ASSERT_EQ(list->entries.length, 1u);
    EXPECT_EQ(items()[0].flag, 1);
    EXPECT_EQ(cmar_dependency_list_add(list, a, 2), 0); /* 1 then 2: stays 1 */
    EXPECT_EQ(items()[0].flag, 1);
    EXPECT_EQ(a->ref.count, 2u);                         /* one reference for the entry */
    cmar_dependency_list_add(list, b, 2);
    cmar_dependency_list_add(list, a, 2);                /* not adjacent: listed twice */
    EXPECT_EQ(list->entries.length, 3u);
    // The creator's reference plus one for each of the two entries.
    EXPECT_EQ(a->ref.count, 3u);

    cmar_dependency_list *copy = cmar_dependency_list_create(ctx);
    cmar_dependency_list_add(copy, b, 1);
    // The copy ends in b and the list starts with a, so nothing merges at the seam: 1 + 3 = 4
    // entries.
    EXPECT_EQ(cmar_dependency_list_append(copy, list), 0); /* its first a, then b, then a */
    EXPECT_EQ(copy->entries.length, 4u);
    cmar_dependency_list_release(copy);
    cmar_dependency_list_release(list);
    // Releasing a list drops the references of its entries, so only the creator's is left.
    EXPECT_EQ(a->ref.count, 1u);
    EXPECT_EQ(b->ref.count, 1u);
    /* A released list is reused, empty. */
    cmar_dependency_list *again = cmar_dependency_list_create(ctx);
    // Two lists were released, and the test does not depend on which one comes back first.
    EXPECT_TRUE(again == list || again == copy);
    EXPECT_EQ(again->entries.length, 0u);
    cmar_dependency_list_release(again);
    cmar_dependency_list_release(nullptr);
    cmar_event_release(a);
    cmar_event_release(b);
}

TEST_F(cmar_event_test, callback_lists_and_slot_sets_are_recycled)
{
    cmar_callback_list *list = cmar_callback_list_create(ctx);
    ASSERT_NE(list, nullptr);
    // The null data is harmless because these callbacks are only listed; running one would
    // dereference it as a log.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cmar_callback_list_add(list, (uint32_t)i, record_call<0>, nullptr), 0);
    EXPECT_EQ(list->entries.length, 3u);
    cmar_callback_list_release(list);
    cmar_callback_list *again = cmar_callback_list_create(ctx);
    // The same address shows the reuse, the zero length below that old entries do not come back
    // with it.
    EXPECT_EQ(again, list);
    EXPECT_EQ(again->entries.length, 0u);
    cmar_callback_list_release(again);

    cmar_slot_set *set = cmar_slot_set_create(ctx);
    ASSERT_NE(set, nullptr);
    // Any non-null pointer will do here, so the set's own address is stored. It has to be gone
    // when the set is handed out again.
    cmar_slot_set_put(set, 7, set);
    cmar_slot_set_release(set);
    cmar_slot_set *set2 = cmar_slot_set_create(ctx);
    EXPECT_EQ(set2, set);
    EXPECT_EQ(set2->slots[7], nullptr);
    cmar_slot_set_release(set2);
}
