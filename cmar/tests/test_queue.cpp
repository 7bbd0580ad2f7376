/* Queues, commands and enqueue: order in in-order and out-of-order queues,
 * markers and barriers, failed dependencies, soft jobs, flush and release. */
#include "cmar/tests/cmar_test_util.h"
#include "tests/zuno_test_faults.h"

using cmar_queue_test = cmar_test;

// Turns a small number into a payload pointer, so a command carries its own label: id(2) appears
// as 2 in the executor's order. No object lies behind the pointer, so it must go only to an
// executor that never dereferences its payload.
static void *id(intptr_t n)
{
    return reinterpret_cast<void *>(n);
}

// Copies the order under the executor's lock, so the caller can compare the result without holding
// it while commands may still be recorded.
static std::vector<intptr_t> order_of(cmar_test_executor &exec)
{
    std::lock_guard<std::mutex> lock(exec.mutex);
    return exec.order;
}

/* Waits until the back end has taken the batch holding `event`. */
static bool submitted(cmar_event *event)
{
    // Event statuses only fall (3 queued, 2 submitted, 1 running, 0 complete, negative failed), so
    // "at most submitted" also accepts a command that has already moved on. Testing for equality
    // could miss a short-lived state between two polls.
    return zuno_test_poll([&] { return cmar_event_get_status(event) <= CMAR_EVENT_SUBMITTED; });
}

TEST_F(cmar_queue_test, in_order_queue_runs_each_command_after_the_one_before)
{
    cmar_test_executor exec;
    ASSERT_NE(cmar_test_executor_create(ctx, &exec), nullptr);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    ASSERT_NE(q, nullptr);
    cmar_event *gate = cmar_user_event_create(ctx);
    cmar_dependency_list *deps = cmar_dependency_list_create(ctx);
    // The gate is listed for the first command only. Commands 2 and 3 are enqueued without a list,
    // so whatever holds them back comes from the in-order queue itself.
    cmar_dependency_list_add(deps, gate, CMAR_DEP_PROPAGATE);
    cmar_event *events[3] = {};
    ASSERT_EQ(cmar_enqueue_command(q, exec.executor, id(1), deps, nullptr, nullptr, &events[0]), 0);
    ASSERT_EQ(cmar_enqueue_command(q, exec.executor, id(2), nullptr, nullptr, nullptr, &events[1]), 0);
    ASSERT_EQ(cmar_enqueue_command(q, exec.executor, id(3), nullptr, nullptr, nullptr, &events[2]), 0);
    // The list can go right after the enqueue, because each command keeps its own dependency
    // entries, which retain their events.
    cmar_dependency_list_release(deps);
    EXPECT_EQ(cmar_event_get_status(events[2]), CMAR_EVENT_QUEUED);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    // Waiting for submission gives the next check its meaning: an empty order now shows that the
    // gate holds the commands back, not merely that the back end has yet to see the batch.
    ASSERT_TRUE(submitted(events[2]));
    EXPECT_TRUE(order_of(exec).empty());
    EXPECT_EQ(cmar_event_get_status(events[1]), CMAR_EVENT_SUBMITTED);
    cmar_event_set_status(gate, 0);
    // The result is the lowest of 0 and the three statuses, so 0 shows that none of them failed.
    EXPECT_EQ(cmar_events_wait(3, events), 0);
    EXPECT_EQ(order_of(exec), (std::vector<intptr_t>{ 1, 2, 3 }));
    for (cmar_event *e : events)
        cmar_event_release(e);
    cmar_event_release(gate);
    cmar_queue_release(q);
}

TEST_F(cmar_queue_test, out_of_order_marker_orders_and_barrier_does_not)
{
    cmar_test_executor exec;
    ASSERT_NE(cmar_test_executor_create(ctx, &exec), nullptr);
    cmar_queue *q = cmar_queue_create(ctx, CMAR_QUEUE_OUT_OF_ORDER, nullptr);
    cmar_event *gate_a = cmar_user_event_create(ctx), *gate_c = cmar_user_event_create(ctx);
    cmar_event *a, *marker, *b, *c, *barrier, *d;
    // With no executor there is nothing to run, so this command stands open exactly as long as its
    // gate does. That lets the test decide when the marker behind it may complete.
    ASSERT_EQ(cmar_enqueue_command_with_wait_list(q, nullptr, 1, &gate_a, nullptr, &a, CMAR_DEP_PROPAGATE), 0);
    ASSERT_EQ(cmar_enqueue_marker(q, 0, nullptr, nullptr, &marker), 0);
    ASSERT_EQ(cmar_enqueue_command(q, exec.executor, id(2), nullptr, nullptr, nullptr, &b), 0);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    ASSERT_TRUE(submitted(b));
    EXPECT_TRUE(order_of(exec).empty()); /* b waits for the marker, the marker for a */
    EXPECT_GT(cmar_event_get_status(marker), 0);

    ASSERT_EQ(cmar_enqueue_command_with_wait_list(q, nullptr, 1, &gate_c, nullptr, &c, CMAR_DEP_PROPAGATE), 0);
    ASSERT_EQ(cmar_enqueue_barrier(q, 0, nullptr, nullptr, &barrier), 0);
    ASSERT_EQ(cmar_enqueue_command(q, exec.executor, id(4), nullptr, nullptr, nullptr, &d), 0);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    // Opens only the first half: a completes, then the marker, which frees both b and d. Command c
    // still waits for gate_c and holds the barrier with it.
    cmar_event_set_status(gate_a, 0);
    EXPECT_EQ(cmar_event_wait(b), 0);
    EXPECT_EQ(cmar_event_wait(marker), 0);
    /* d follows the marker, not the barrier; the barrier waits for c. */
    EXPECT_EQ(cmar_event_wait(d), 0);
    // Read after d has completed, so a status above 0 proves that d overtook the barrier. Zero
    // would mean complete and a negative value failed.
    EXPECT_GT(cmar_event_get_status(barrier), 0);
    EXPECT_GT(cmar_event_get_status(c), 0);
    cmar_event_set_status(gate_c, 0);
    EXPECT_EQ(cmar_event_wait(barrier), 0);
    EXPECT_EQ(order_of(exec), (std::vector<intptr_t>{ 2, 4 }));
    for (cmar_event *e : { gate_a, gate_c, a, marker, b, c, barrier, d })
        cmar_event_release(e);
    cmar_queue_release(q);
}

TEST_F(cmar_queue_test, failed_dependency_with_flag_1_still_runs_and_fails)
{
    cmar_test_executor exec;
    ASSERT_NE(cmar_test_executor_create(ctx, &exec), nullptr);
    cmar_executor *gpu = cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
    cmar_queue *q = cmar_queue_create(ctx, CMAR_QUEUE_OUT_OF_ORDER, nullptr);
    cmar_event *failed = cmar_user_event_create(ctx);
    // The event has failed before anything depends on it, so both rounds cover a dependency whose
    // result is already final at enqueue time.
    cmar_event_set_status(failed, -5);

    struct flag_case { uint8_t flag; int32_t status; };
    // Flag 1 propagates the failure, and the command ends with -3, the fixed dependency status,
    // not with the event's own -5. Flag 2 only orders, so the same failed event leaves the command
    // at 0.
    for (const flag_case &k : { flag_case{ 1, CMAR_STATUS_DEPENDENCY_FAILED }, flag_case{ 2, 0 } }) {
        cmar_dependency_list *deps = cmar_dependency_list_create(ctx);
        cmar_dependency_list_add(deps, failed, k.flag);
        // A zeroed payload has job chain 0, which means no job, yet the command is still expected
        // to produce one kernel atom.
        cmar_job_payload payload = {};
        cmar_event *cpu_event, *gpu_event;
        ASSERT_EQ(cmar_enqueue_command(q, exec.executor, id(k.flag), deps, nullptr, nullptr, &cpu_event), 0);
        ASSERT_EQ(enqueue_gpu(q, gpu, &payload, deps, &gpu_event), 0);
        cmar_dependency_list_release(deps);
        // Taken anew in each round before the flush, so the difference below counts this round
        // alone. The CPU command adds no atom, which leaves exactly one for the GPU command.
        uint64_t atoms = zuno_sim_atoms_submitted(ctx->base.fd);
        ASSERT_EQ(cmar_queue_flush(q), 0);
        EXPECT_EQ(cmar_event_wait(cpu_event), k.status) << (int)k.flag;
        EXPECT_EQ(cmar_event_wait(gpu_event), k.status) << (int)k.flag;
        EXPECT_EQ(zuno_sim_atoms_submitted(ctx->base.fd), atoms + 1); /* the GPU command ran */
        cmar_event_release(cpu_event);
        cmar_event_release(gpu_event);
    }
    EXPECT_EQ(order_of(exec), (std::vector<intptr_t>{ 1, 2 }));
    // The error comes from the flag 1 round and is still set after the flag 2 round, whose
    // commands both ended with 0.
    EXPECT_EQ(cmar_queue_get_error(q), 1u);
    EXPECT_EQ(cmar_queue_get_fault(q), 0u) << "only a dependency failed";
    cmar_event_release(failed);
    cmar_queue_release(q);
}

TEST_F(cmar_queue_test, dependency_on_a_child_waits_for_its_parent)
{
    cmar_test_executor exec;
    cmar_test_executor_create(ctx, &exec);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    cmar_event *parent = cmar_user_event_create(ctx), *child = cmar_user_event_create(ctx);
    cmar_event_set_parent(child, parent);
    // The child is completed while its parent is still open. If the dependency looked at the child
    // alone, the command would be ready at once and the empty-order check below would fail.
    cmar_event_set_status(child, 0);
    cmar_event *e;
    ASSERT_EQ(cmar_enqueue_command_with_wait_list(q, exec.executor, 1, &child, nullptr, &e, 1), 0);
    cmar_queue_flush(q);
    ASSERT_TRUE(submitted(e));
    EXPECT_TRUE(order_of(exec).empty());
    cmar_event_set_status(parent, 0);
    EXPECT_EQ(cmar_event_wait(e), 0);
    cmar_event_release(e);
    cmar_event_release(child);
    cmar_event_release(parent);
    cmar_queue_release(q);
}

TEST_F(cmar_queue_test, executor_without_optional_callbacks_takes_profiling_and_payloads_as_they_are)
{
    cmar_test_executor exec;
    ASSERT_NE(cmar_test_executor_create(ctx, &exec), nullptr);
    cmar_queue *q = cmar_queue_create(ctx, CMAR_QUEUE_PROFILING, nullptr);
    cmar_event *e;
    ASSERT_EQ(cmar_enqueue_command(q, exec.executor, id(9), nullptr, nullptr, nullptr, &e), 0);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    EXPECT_EQ(cmar_event_wait(e), 0);
    EXPECT_EQ(order_of(exec), (std::vector<intptr_t>{ 9 }));
    const uint64_t *times = cmar_event_get_profiling(e);
    EXPECT_NE(times[0], 0u);
    // Index 0 is the queued time and index 1 the submitted time. Equal values are accepted, since
    // both stamps can fall on the same clock reading.
    EXPECT_LE(times[0], times[1]);
    cmar_event_release(e);
    cmar_queue_release(q);
}

TEST_F(cmar_queue_test, flush_finish_marker_and_release)
{
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    // A snapshot to compare after the finish: the flushes and the wait in between must leave the
    // number of message records as it was.
    uint64_t free_records = ctx->cmar.message_total;
    EXPECT_EQ(cmar_queue_flush(q), 0); /* nothing enqueued: nothing posted */
    EXPECT_EQ(q->open_batch, nullptr);
    cmar_event *marker;
    ASSERT_EQ(cmar_enqueue_marker(q, 0, nullptr, nullptr, &marker), 0);
    void *memory = cmar_queue_alloc_command_memory(q, 100);
    ASSERT_NE(memory, nullptr);
    // The bytes are written before the flush, because this memory lives only until the batch it is
    // flushed with has retired.
    memset(memory, 0xab, 100);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    EXPECT_EQ(cmar_event_wait(marker), 0);
    EXPECT_EQ(cmar_queue_finish(q), 0);
    EXPECT_EQ(ctx->cmar.message_total, free_records);

    /* The owner's last release flushes what is still open. */
    cmar_event *last;
    ASSERT_EQ(cmar_enqueue_barrier(q, 0, nullptr, nullptr, &last), 0);
    cmar_queue_release(q);
    // The wait works without the queue, since the out event carries a reference of its own. It
    // would never return if the release left the barrier in an unflushed batch.
    EXPECT_EQ(cmar_event_wait(last), 0);
    cmar_event_release(last);
    cmar_event_release(marker);
}

TEST_F(cmar_queue_test, enqueue_on_a_released_queue_is_refused)
{
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    cmar_queue_retain(q);             /* a holder of the inner side */
    // The user count goes from 1 to 2 and back to 0, while this extra inner reference keeps the
    // queue's memory alive. Without it the enqueue below could read a freed queue.
    cutils_refcount_retain(&q->inner_ref);
    cmar_queue_release(q);
    cmar_queue_release(q);            /* user count 0 */
    cmar_event *e = nullptr;
    EXPECT_EQ(cmar_enqueue_marker(q, 0, nullptr, nullptr, &e), CMAR_ERROR_REFUSED);
    EXPECT_EQ(e, nullptr);
    // Gives back the inner reference taken by hand above; the queue must not be touched after
    // this.
    cmarp_queue_inner_release(q);
}

TEST_F(cmar_queue_test, dependency_chunks)
{
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    std::vector<cmar_event *> users;
    // 48 is one more than the 47 dependencies a command holds inline, so it is the smallest count
    // that spills over.
    for (int i = 0; i < 48; ++i)
        users.push_back(cmar_user_event_create(ctx));
    /* A wait list adds all 48 at once: one heap chunk, the inline one empty. */
    cmar_event *w;
    ASSERT_EQ(cmar_enqueue_command_with_wait_list(q, nullptr, 48, users.data(), nullptr, &w, 2), 0);
    // An event's command pointer becomes null once the command completes. It is usable here
    // because nothing has been flushed and all 48 user events are still open.
    cmar_command *cw = w->command;
    ASSERT_NE(cw->chunks, nullptr);
    EXPECT_EQ(cw->chunks->count, 48);
    EXPECT_EQ(cw->chunks->heap, 1);
    EXPECT_EQ(cw->inline_deps.header.count, 0);
    /* A list adds one entry at a time: 47 inline, then one in a heap chunk
     * (plus the dependency on the queue's last event). */
    cmar_dependency_list *deps = cmar_dependency_list_create(ctx);
    for (cmar_event *u : users)
        cmar_dependency_list_add(deps, u, 2);
    cmar_event *l;
    ASSERT_EQ(cmar_enqueue_command(q, nullptr, nullptr, deps, nullptr, nullptr, &l), 0);
    cmar_dependency_list_release(deps);
    cmar_command *cl = l->command;
    EXPECT_EQ(cl->inline_deps.header.count, 47);
    uint32_t heap_entries = 0;
    // Chunks with heap 0 count as nothing, so the sum is right whether or not the inline chunk is
    // linked into this chain.
    for (cmar_dependency_chunk *chunk = cl->chunks; chunk; chunk = chunk->next)
        heap_entries += chunk->heap ? chunk->count : 0;
    // The 48 events fill 47 inline entries and leave 1, and the in-order dependency on w makes 2.
    EXPECT_EQ(heap_entries, 2u);
    // 50 in all: the 48 user events, the previous command w, and one further count the command has
    // before its flush. Reading it after the flush would race with the back-end thread.
    EXPECT_EQ(__atomic_load_n(&cl->pending, __ATOMIC_SEQ_CST), 1 + 48 + 1);
    cmar_queue_flush(q);
    for (cmar_event *u : users)
        cmar_event_set_status(u, 0);
    EXPECT_EQ(cmar_event_wait(l), 0);
    for (cmar_event *u : users)
        cmar_event_release(u);
    cmar_event_release(w);
    cmar_event_release(l);
    cmar_queue_release(q);
}

TEST_F(cmar_queue_test, soft_jobs_reach_the_kernel)
{
    /* Its job chain is a dummy: the test follows the queue, not what the job
     * computes. */
    zuno_test_allow_gpu_faults();
    cmar_executor *gpu = cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    base_mem_handle mem = base_mem_alloc(&ctx->base, 1, 1, 0, 0xf);
    ASSERT_NE(mem, 0u);
    uint64_t va = BASE_MEM_HANDLE_ADDRESS(mem);

    cmar_event *set, *reset;
    ASSERT_EQ(cmar_enqueue_soft_job_06(q, gpu, nullptr, va, &set), 0);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    // The byte may be read only after this wait, since the job that writes it runs asynchronously.
    EXPECT_EQ(cmar_event_wait(set), 0);
    uint8_t byte = 0;
    zuno_sim_gpu_read(va, &byte, 1);
    EXPECT_EQ(byte, 1);
    ASSERT_EQ(cmar_enqueue_soft_job_07(q, gpu, nullptr, va, &reset), 0);
    ASSERT_EQ(cmar_queue_finish(q), 0);
    zuno_sim_gpu_read(va, &byte, 1);
    EXPECT_EQ(byte, 0);
    {
        std::lock_guard<std::mutex> lock(cmar_test_recorded().mutex);
        ASSERT_GE(cmar_test_recorded().atoms.size(), 2u);
        const base_jd_atom &a = cmar_test_recorded().atoms[0];
        // The low byte of the requirement repeats the number in the enqueue function's name, here
        // 06, and the later checks follow the same pattern with 0c, 09 and 0a.
        EXPECT_EQ(a.core_req, 0x206u);
        EXPECT_EQ(a.jc, va);
        EXPECT_EQ(a.udata[0], (uint64_t)(uintptr_t)gpu);
    }

    /* Handle lists take 1 to 10 handles. */
    uint64_t handles[11] = {};
    // The two counts lie just outside the accepted range. The array has 11 elements, so even the
    // larger count describes real memory.
    for (uint64_t count : { 0ull, 11ull }) {
        cmar_handle_list list = { count, handles };
        EXPECT_EQ(cmar_enqueue_soft_job_0b(q, gpu, nullptr, &list, nullptr), CMAR_ERROR_REFUSED);
    }
    cmar_handle_list list = { 2, handles };
    cmar_event *h;
    ASSERT_EQ(cmar_enqueue_soft_job_0c(q, gpu, nullptr, &list, &h), 0);
    uint8_t record[40] = { 1 };
    ASSERT_EQ(cmar_enqueue_soft_job_09(q, gpu, nullptr, record, nullptr), 0);
    ASSERT_EQ(cmar_enqueue_soft_job_0a(q, gpu, nullptr, 7, nullptr), 0);
    ASSERT_EQ(cmar_queue_finish(q), 0);
    EXPECT_EQ(cmar_event_get_status(h), 0);
    {
        std::lock_guard<std::mutex> lock(cmar_test_recorded().mutex);
        const std::vector<base_jd_atom> &atoms = cmar_test_recorded().atoms;
        // Jobs 06, 07, 0c, 09 and 0a give five atoms in enqueue order. The two refused 0b calls
        // therefore left nothing on the queue.
        ASSERT_EQ(atoms.size(), 5u);
        EXPECT_EQ(atoms[2].core_req, 0x20cu);
        EXPECT_EQ(atoms[3].core_req, 0x209u); /* the last atom reports at once */
        EXPECT_EQ(atoms[4].core_req, 0x20au);
        EXPECT_EQ(atoms[4].jc, 7u);
    }
    // Jobs 09 and 0a were enqueued without an out event, so only these three references need
    // dropping.
    for (cmar_event *e : { set, reset, h })
        cmar_event_release(e);
    // Freed only after the finish above, when no job that uses this address can still be pending.
    base_mem_free(&ctx->base, mem, 1);
    cmar_queue_release(q);
}
