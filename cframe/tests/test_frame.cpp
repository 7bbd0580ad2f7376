/* The frame object: memory epochs given back by the done event, slot
 * events, keep-alive lists, submission, the frames-in-flight throttle and
 * tiler-heap sizing. */
#include "cframe/tests/cframe_test_util.h"

#include <atomic>
#include <thread>

namespace {

/* Enough job payloads for a test; they outlive the frames. */
struct payloads {
    // A test can take at most 64 payloads, because next() hands out the items in turn and does not
    // check the count. The ones already handed out are not reused.
    cmar_job_payload items[64] = {};
    uint32_t used = 0;
    cmar_job_payload *next() { return &items[used++]; }
};

// The counter is returned signed, so a test can subtract an earlier reading and compare the
// difference even when memory has gone back in between.
int64_t gpu_bytes(cctx_context *ctx)
{
    return cmem_test_channel_bytes(ctx, 2);
}

} // namespace

class cframe_frame_test : public cframe_test {
public:
    cframe_frame *frame = nullptr;
    payloads pl;

    void SetUp() override
    {
        // The base set-up has to come first, since the frame is made from ctx.
        cframe_test::SetUp();
        ASSERT_EQ(cframe_frame_new(ctx, &frame, 2, 0), 0);
        ASSERT_NE(frame, nullptr);
    }
    void TearDown() override
    {
        // A test may end with jobs still held. They are let go and the simulator is put back into
        // immediate mode before the frame is deleted, because a deleted frame lives on, with its
        // reference on the context, until its last batch completes.
        zuno_sim_release_all(ctx->base.fd);
        zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
        // The pointer is null when a test has deleted the frame itself or when set-up failed.
        if (frame)
            cframe_frame_delete(frame);
        frame = nullptr;
        cframe_test::TearDown();
    }
    /* Fills `bytes` of descriptor memory in the open epoch. */
    void fill(uint64_t bytes)
    {
        // A failed ASSERT in here only returns from fill(), and the calling test goes on.
        cmem_hmem_handle h;
        ASSERT_EQ(cmem_transient2_alloc(&frame->memory.gpu_alloc_1, &h, bytes, 6), 0);
        // The GPU address is used directly as a CPU pointer, so the buffer needs no separate
        // mapping.
        memset(reinterpret_cast<void *>((uintptr_t)h.gpu_va), 0x5A, bytes);
    }
};

TEST_F(cframe_frame_test, created_with_its_memory_and_queue)
{
    EXPECT_EQ(frame->memory.sequence, 1u);
    EXPECT_NE(frame->memory.frame_id, 0u);
    EXPECT_EQ(frame->executor, ctx->default_executor);
    EXPECT_NE(frame->queue, nullptr);
    EXPECT_EQ(frame->work_history[1], 2000u);
    EXPECT_EQ(frame->fresh_frame, 1);
    // Each living frame holds one reference on the quiesce object, which the deletion test at the
    // end uses to see when a frame is really gone.
    EXPECT_EQ(ctx->frame.quiesce.ref.count, 2u); /* the context's and the frame's */
    cframe_frame *second;
    // Seven heap slots are asked for and three are given: the count is clamped, not refused.
    ASSERT_EQ(cframe_frame_new(ctx, &second, 7, 0), 0);
    EXPECT_EQ(second->heap_slot_count, 3u);
    EXPECT_EQ(second->memory.frame_id, frame->memory.frame_id + 1);
    cframe_frame_delete(second);
}

TEST_F(cframe_frame_test, memory_comes_back_only_after_the_done_event)
{
    // In held mode a job that has reached the simulated device stays in flight until
    // zuno_sim_release_all(), which gives the test a window in which the GPU is still busy.
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    // The reading is taken before fill(), so that the checks below see only what this test adds to
    // the channel and not what the set-up allocated.
    const int64_t base = gpu_bytes(ctx);
    fill(3 << 20);
    EXPECT_GE(cframe_frame_get_memory_usage(frame), 3u << 20);
    EXPECT_GE(gpu_bytes(ctx) - base, 3 << 20);
    cmar_event *command = nullptr;
    ASSERT_EQ(cframe_frame_submit(frame, 0, pl.next(), &command, 0), 0);
    ASSERT_NE(command, nullptr);
    cmar_event *done = cframe_frame_get_done_event(frame);
    // The end takes the batch off the frame, so the test holds its own reference to use the event
    // afterwards.
    cmar_event_retain(done);
    const uint32_t sequence = frame->memory.sequence;
    cframe_frame_end(frame);
    // An end that hands over a batch moves the sequence by two; one with nothing to hand over
    // moves it by one, as a later test checks.
    EXPECT_EQ(frame->memory.sequence, sequence + 2);
    EXPECT_EQ(frame->batch, nullptr);
    EXPECT_EQ(frame->last_done, done);
    EXPECT_LT(cframe_frame_get_memory_usage(frame), 3u << 20); /* a new epoch is open */
    // The command may reach the device after the end has returned, so the test polls for it before
    // it checks what is still held.
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(ctx->base.fd) == 1; }));
    /* The GPU still works on the ended frame: its memory stays. */
    EXPECT_EQ(cmar_event_get_status(done), CMAR_EVENT_SUBMITTED);
    EXPECT_GE(gpu_bytes(ctx) - base, 3 << 20);
    zuno_sim_release_all(ctx->base.fd);
    EXPECT_EQ(cmar_event_wait(command), 0);
    EXPECT_EQ(cmar_event_wait(done), 0);
    // The bytes may go back slightly after the done event is signalled, hence the poll. The limit
    // is 1 MiB and not zero because the newly opened epoch may hold memory of its own, while the 3
    // MiB of fill() would still exceed it.
    ASSERT_TRUE(zuno_test_poll([&] { return gpu_bytes(ctx) - base < (1 << 20); }));
    cmar_event_release(command);
    cmar_event_release(done);
}

TEST_F(cframe_frame_test, frame_end_without_a_command_completes_at_once)
{
    cmar_event *done = cframe_frame_get_done_event(frame);
    // Asking for events is enough to open a batch, so this end has something to complete although
    // no command was submitted.
    cmar_event *slot0 = cframe_frame_get_event(frame, 0);
    ASSERT_TRUE(done && slot0);
    cmar_event_retain(done);
    cmar_event_retain(slot0);
    int sem_before;
    sem_getvalue(&ctx->frame.throttle_all, &sem_before);
    cframe_frame_end(frame);
    // The status is read without a wait: with no command to run, both events are complete by the
    // time the end returns.
    EXPECT_EQ(cmar_event_get_status(done), 0);
    EXPECT_EQ(cmar_event_get_status(slot0), 0); /* requested, never submitted */
    int sem_after;
    sem_getvalue(&ctx->frame.throttle_all, &sem_after);
    EXPECT_EQ(sem_after, sem_before); /* waited and posted */
    cmar_event_release(done);
    cmar_event_release(slot0);
}

TEST_F(cframe_frame_test, submitted_slot_event_follows_its_command)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    cmar_event *slot = cframe_frame_get_event(frame, 0);
    cmar_event_retain(slot);
    int destroyed = 0;
    cframe_test_object object;
    cframe_test_object_init(&object, &destroyed);
    // Keeping takes one reference, so the count goes from 1 to 2. The list belongs to slot 0 and
    // is let go with that slot's command, without an end of the frame.
    ASSERT_EQ(cframe_frame_keep(frame, &object.ref, 0), 0);
    EXPECT_EQ(object.ref.count, 2u);
    cmar_event *command;
    ASSERT_EQ(cframe_frame_submit(frame, 0, pl.next(), &command, 0), 0);
    EXPECT_EQ(cmar_event_get_status(slot), CMAR_EVENT_SUBMITTED);
    // The submit has taken the pending event off the slot, and the test goes on through its own
    // reference.
    EXPECT_EQ(frame->batch->slot_events[0], nullptr);
    EXPECT_EQ(cframe_frame_get_last_event(frame), command);
    // A flush sends the queued commands to the device but leaves the batch open.
    ASSERT_EQ(cframe_frame_flush_queue(frame), 0);
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(ctx->base.fd) == 1; }));
    EXPECT_EQ(object.ref.count, 2u); /* kept while the GPU works */
    zuno_sim_release_all(ctx->base.fd);
    EXPECT_EQ(cmar_event_wait(slot), 0);
    // The kept reference is dropped after the slot event completes and possibly on another thread,
    // so the count is polled with an atomic load. Once it is 1, only the test's reference is left
    // and the release below destroys the object.
    ASSERT_TRUE(zuno_test_poll([&] { return __atomic_load_n(&object.ref.count, __ATOMIC_ACQUIRE) == 1; }));
    cutils_refcount_release(&object.ref);
    EXPECT_EQ(destroyed, 1);
    cmar_event_release(slot);
    cmar_event_release(command);
}

TEST_F(cframe_frame_test, commands_of_a_batch_run_in_order)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    cmar_event *first, *second;
    ASSERT_EQ(cframe_frame_submit(frame, 0, pl.next(), &first, 0), 0);
    ASSERT_EQ(cframe_frame_submit(frame, 1, pl.next(), &second, 0), 0);
    // Slot 3 takes no commands, although it does have a keep-alive list, which the deletion test
    // uses.
    EXPECT_EQ(cframe_frame_submit(frame, 3, pl.next(), nullptr, 0), CFRAME_ERROR_INVALID);
    ASSERT_EQ(cframe_frame_flush_queue(frame), 0);
    // Both commands reach the device without waiting for the release; their order is kept there
    // and not by holding back the second submission.
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(ctx->base.fd) == 2; }));
    zuno_sim_release_all(ctx->base.fd);
    // Only the second event is waited for. That the first is then already complete, without a wait
    // of its own, is what shows the order.
    EXPECT_EQ(cmar_event_wait(second), 0);
    EXPECT_EQ(cmar_event_get_status(first), 0); /* the second waited for it */
    cmar_event_release(first);
    cmar_event_release(second);
}

TEST_F(cframe_frame_test, keep_alive_lists_fill_blocks)
{
    int destroyed = 0;
    static cframe_test_object objects[130];
    cutils_refcount *refs[130];
    for (int i = 0; i < 130; ++i) {
        cframe_test_object_init(&objects[i], &destroyed);
        refs[i] = &objects[i].ref;
    }
    // Fifty references fit into one block, so the first and the last block are the same.
    ASSERT_EQ(cframe_frame_keep_list(frame, refs, 50, 2), 0);
    cframe_keepalive_list *list = &frame->batch->keep_lists[2];
    ASSERT_EQ(list->blocks.first, list->blocks.last);
    /* 50 + 20 > 61: the whole list goes into a fresh block. */
    ASSERT_EQ(cframe_frame_keep_list(frame, refs + 50, 20, 2), 0);
    ASSERT_NE(list->blocks.first, list->blocks.last);
    EXPECT_EQ(CUTILS_CONTAINER_OF(list->blocks.first, cframe_keepalive_block, link)->count, 50u);
    EXPECT_EQ(CUTILS_CONTAINER_OF(list->blocks.last, cframe_keepalive_block, link)->count, 20u);
    /* Single objects fill the current block up to 61. */
    for (int i = 70; i < 111; ++i)
        ASSERT_EQ(cframe_frame_keep(frame, refs[i], 2), 0);
    EXPECT_EQ(CUTILS_CONTAINER_OF(list->blocks.last, cframe_keepalive_block, link)->count, 61u);
    // One more than a block can hold is refused. Only 19 entries of refs are left from index 111,
    // so the count has to be rejected before any entry is read.
    EXPECT_EQ(cframe_frame_keep_list(frame, refs + 111, 62, 2), CFRAME_ERROR_INVALID);
    for (int i = 0; i < 111; ++i)
        EXPECT_EQ(objects[i].ref.count, 2u);
    cframe_frame_end(frame); /* slot 2's list stays until the batch is done */
    // No command was submitted, so the batch is done when the end returns and the counts can be
    // read without polling.
    for (int i = 0; i < 111; ++i) {
        EXPECT_EQ(objects[i].ref.count, 1u);
        cutils_refcount_release(&objects[i].ref);
    }
    EXPECT_EQ(destroyed, 111);
}

TEST_F(cframe_frame_test, abandoned_slot_completes_after_its_event)
{
    cmar_event *slot = cframe_frame_get_event(frame, 1);
    cmar_event_retain(slot);
    cmar_event *gate = cmar_user_event_create(ctx);
    cframe_frame_abandon_slot(frame, 1, gate);
    EXPECT_EQ(cmar_event_get_status(slot), CMAR_EVENT_SUBMITTED);
    // The slot event takes over the status of the event it was tied to, errors included: -2 set on
    // the gate is what the wait on the slot returns.
    cmar_event_set_status(gate, -2);
    EXPECT_EQ(cmar_event_wait(slot), -2);
    cmar_event_release(gate);
    cmar_event_release(slot);

    // The abandoned event is used up, so the same slot gives out a new one, which is pending
    // again.
    slot = cframe_frame_get_event(frame, 1);
    cmar_event_retain(slot);
    cmar_event *a = cmar_user_event_create(ctx);
    // This variant takes no slot number and works on slot 1. A null event counts as already done,
    // so the slot waits for the first one alone.
    cframe_frame_abandon_slot_after_two(frame, a, nullptr);
    EXPECT_EQ(cmar_event_get_status(slot), CMAR_EVENT_SUBMITTED);
    cmar_event_set_status(a, 0);
    EXPECT_EQ(cmar_event_wait(slot), 0);
    cmar_event_release(a);
    cmar_event_release(slot);
}

TEST_F(cframe_frame_test, throttle_blocks_and_releases)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    /* Batches with a region count against the smaller limit of four. */
    for (int i = 0; i < 4; ++i) {
        // Taking a region is what makes the batch count against throttle_large. With the jobs
        // held, no batch completes and none of the four places comes back.
        ASSERT_NE(cframe_frame_get_region(frame), nullptr);
        ASSERT_EQ(cframe_frame_submit(frame, 0, pl.next(), nullptr, 0), 0);
        cframe_frame_end(frame);
    }
    int value;
    sem_getvalue(&ctx->frame.throttle_large, &value);
    EXPECT_EQ(value, 0);
    ASSERT_NE(cframe_frame_get_region(frame), nullptr);
    ASSERT_EQ(cframe_frame_submit(frame, 0, pl.next(), nullptr, 0), 0);
    std::atomic<int> ended{ 0 };
    // The fifth end is expected to block, so it runs on its own thread while the test goes on to
    // release the jobs.
    std::thread fifth([&] {
        cframe_frame_end(frame);
        ended = 1;
    });
    // Five atoms in flight show that the fifth command is sent to the device before the end waits
    // for its place. With the opposite order only four would arrive.
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(ctx->base.fd) == 5; }));
    // The pause gives an end that wrongly did not block the time to set the flag before it is
    // checked.
    struct timespec pause = { 0, 50 * 1000 * 1000 };
    nanosleep(&pause, nullptr);
    EXPECT_EQ(ended.load(), 0); /* blocked on the throttle */
    zuno_sim_release_all(ctx->base.fd);
    fifth.join();
    EXPECT_EQ(ended.load(), 1);
    // The mode is still held, so this second release lets go whatever reached the device after the
    // first one.
    zuno_sim_release_all(ctx->base.fd);
    cmar_event *done = frame->last_done;
    EXPECT_EQ(cmar_event_wait(done), 0);
    ASSERT_TRUE(zuno_test_poll([&] {
        int v;
        sem_getvalue(&ctx->frame.throttle_large, &v);
        return v == 4;
    }));
}

/* Ending a frame that took nothing since its last end hands nothing over:
 * no batch, the last done event kept, no wait on a full throttle; memory
 * taken without a batch still goes with one. */
TEST_F(cframe_frame_test, an_end_with_nothing_taken_hands_nothing_over)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    int free_slots;
    sem_getvalue(&ctx->frame.throttle_all, &free_slots);
    // The loop uses up every place of the throttle with held batches, so that any further wait on
    // it would block. Each turn takes one payload.
    for (int i = 0; i < free_slots; ++i) {
        ASSERT_EQ(cframe_frame_submit(frame, 0, pl.next(), nullptr, 0), 0);
        cframe_frame_end(frame);
    }
    cmar_event *done = frame->last_done;
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(cmar_event_get_status(done), CMAR_EVENT_SUBMITTED);
    const uint32_t sequence = frame->memory.sequence;
    std::atomic<int> ended{ 0 };
    // The end runs on its own thread, so that a wait on the full throttle shows up as a failed
    // poll and not as a test that hangs.
    std::thread empty([&] {
        cframe_frame_end(frame);
        ended = 1;
    });
    EXPECT_TRUE(zuno_test_poll([&] { return ended.load() == 1; }, 5)); /* no turn of the full throttle */
    /* Held jobs still reaching the device are let go as they arrive. */
    EXPECT_TRUE(zuno_test_poll([&] {
        zuno_sim_release_all(ctx->base.fd);
        return cmar_event_get_status(done) == CMAR_EVENT_COMPLETE;
    }));
    // The join comes after the jobs are released: even an end that had blocked would get its place
    // by then and the thread could finish.
    empty.join();
    EXPECT_EQ(frame->batch, nullptr);
    EXPECT_EQ(frame->last_done, done);
    EXPECT_EQ(frame->memory.sequence, sequence + 1);
    EXPECT_EQ(cmar_event_wait(done), 0);

    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);
    fill(1 << 20);
    ASSERT_EQ(frame->batch, nullptr);
    cframe_frame_end(frame);
    EXPECT_NE(frame->last_done, done); /* the memory went with a batch */
    // The empty end added one and this one, which handed over the filled memory, adds two.
    EXPECT_EQ(frame->memory.sequence, sequence + 3);
    EXPECT_EQ(cmar_event_wait(frame->last_done), 0);
    EXPECT_LT(cframe_frame_get_memory_usage(frame), 1u << 20);
}

TEST_F(cframe_frame_test, unthrottled_frame_has_no_region)
{
    cframe_frame *free_running;
    ASSERT_EQ(cframe_frame_new(ctx, &free_running, 1, CFRAME_FRAME_UNTHROTTLED), 0);
    // A frame made without throttling gives out no region, so callers must be ready for null.
    EXPECT_EQ(cframe_frame_get_region(free_running), nullptr);
    int before;
    sem_getvalue(&ctx->frame.throttle_all, &before);
    cframe_heap_range range;
    // The heap range opens a batch with a tiler heap. Deleting the frame then completes that
    // batch, and the unchanged semaphore shows that it neither waited nor posted.
    ASSERT_EQ(cframe_frame_get_heap_range(free_running, &range, 0, 0), 0);
    EXPECT_EQ(cctx_tiler_chunk_committed(free_running->batch->tiler_heap->entry_a.chunk), 1u);
    cframe_frame_delete(free_running);
    int after;
    sem_getvalue(&ctx->frame.throttle_all, &after);
    EXPECT_EQ(after, before);
}

TEST_F(cframe_frame_test, overflowed_region_fails_the_slot_event)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    cframe_region *region = cframe_frame_get_region(frame);
    ASSERT_NE(region, nullptr);
    uint8_t header[16];
    // The region starts with a header of 16 bytes: its own address in bytes 0 to 7, its size in
    // bytes 8 to 11 and the used count in bytes 12 to 15. The count starts at 64, not at zero.
    ASSERT_EQ(zuno_sim_gpu_read(region->handle.gpu_va, header, 16), 0);
    uint64_t address;
    uint32_t words[2];
    memcpy(&address, header, 8);
    memcpy(words, header + 8, 8);
    EXPECT_EQ(address, region->handle.gpu_va);
    EXPECT_EQ(words[0], CFRAME_REGION_SIZE);
    EXPECT_EQ(words[1], 64u);
    EXPECT_EQ(cframe_region_overflowed(region), 0);
    cmar_event *slot = cframe_frame_get_event(frame, 0);
    cmar_event_retain(slot);
    ASSERT_EQ(cframe_frame_submit(frame, 0, pl.next(), nullptr, 0), 0);
    // One byte more than the size is the smallest count that means overflow. It is written before
    // the job completes, because the region is judged when the slot's event is settled.
    const uint32_t used = CFRAME_REGION_SIZE + 1; /* what overflowing work leaves */
    ASSERT_EQ(zuno_sim_gpu_write(region->handle.gpu_va + 12, &used, 4), 0);
    ASSERT_EQ(cframe_frame_flush_queue(frame), 0);
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(ctx->base.fd) == 1; }));
    zuno_sim_release_all(ctx->base.fd);
    // The job itself ran through; the slot event fails because of the region alone.
    EXPECT_EQ(cmar_event_wait(slot), -1);
    cmar_event_release(slot);
}

TEST_F(cframe_frame_test, heap_reservation_follows_the_work)
{
    EXPECT_EQ(cframe_frame_wanted_heap_pages(frame), 32768u); /* fresh frame */
    frame->fresh_frame = 0;
    /* The simulator's GPU has 48-bit addresses: always the large heap. */
    EXPECT_EQ(cframe_frame_wanted_heap_pages(frame), 32768u);
    // With the narrower address width the size depends on the recorded work, which the following
    // checks vary through the history entry at the cursor.
    ctx->base.gpu_props.prop_29_54[32 - 29] = 0x2823; /* 35 bits */
    frame->work_scale = 1;
    frame->work_history[frame->work_cursor] = 0;
    EXPECT_EQ(cframe_frame_wanted_heap_pages(frame), 256u);
    // The sum in each remark is rounded up to a power of two, and the heap gets the next larger of
    // the sizes 256, 2048, 8192, 16384 and 32768. For 20000 that is 140 + 32 = 172, rounded to
    // 256, which gives 2048 pages.
    struct { uint64_t work; uint32_t pages; } cases[] = {
        { 6000, 256 },      /* P = 42, +32 -> 128 */
        { 20000, 2048 },    /* P = 140, +32 -> 256 */
        { 200000, 8192 },   /* P = 1389, +32 -> 2048 */
        { 500000, 8192 },   /* P = 3472, +32 -> 4096 */
        { 1000000, 16384 }, /* P = 6945, +32 -> 8192 */
        { 2000000, 32768 }, /* P = 13889, +32 -> 16384 */
    };
    for (auto &c : cases) {
        frame->work_history[frame->work_cursor] = c.work;
        EXPECT_EQ(cframe_frame_wanted_heap_pages(frame), c.pages) << c.work;
    }
    // The flag overrides the history: the work is still 2000000 from the last case, so the entry
    // is set to zero afterwards to get back to the 256 pages used below.
    frame->force_large_heap = 1;
    EXPECT_EQ(cframe_frame_wanted_heap_pages(frame), 32768u);
    frame->force_large_heap = 0;
    frame->work_history[frame->work_cursor] = 0;

    cframe_heap_range range;
    ASSERT_EQ(cframe_frame_get_heap_range(frame, &range, 0, 0), 0);
    cframe_tiler_heap *heap = frame->batch->tiler_heap;
    EXPECT_EQ(range.end - range.start, 256u * 4096);
    EXPECT_EQ(heap->reserved_pages_a, 256u);
    EXPECT_EQ(heap->reserved_pages_b, 128u); /* P(10000) + 32 = 102 -> 128 */
    EXPECT_FALSE(cframe_frame_heap_is_small(frame, 10000));
    // The answer is about the work passed in, not about the recorded history: by the table above,
    // 1000000 needs far more than the 256 and 128 pages reserved here.
    EXPECT_TRUE(cframe_frame_heap_is_small(frame, 1000000));
    /* More work asks for a larger heap within the same batch. */
    frame->work_history[frame->work_cursor] = 200000;
    ASSERT_EQ(cframe_frame_get_heap_range(frame, &range, 0, 0), 0);
    EXPECT_NE(frame->batch->tiler_heap, heap);
    EXPECT_EQ(range.end - range.start, 8192u * 4096);
    EXPECT_EQ(heap->ref.count, 2u); /* its slot's, and the batch keeps it */
    cframe_frame_end(frame);
    /* The batch's heap gives its chunks back once the batch is done; the
     * replaced heap keeps its own until it leaves its slot. */
    EXPECT_EQ(ctx->frame.chunk_count, 2u);
    EXPECT_EQ(heap->ref.count, 1u);
    EXPECT_NE(heap->entry_a.chunk, nullptr);
}

TEST_F(cframe_frame_test, deleted_frame_goes_when_its_last_batch_completes)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    int destroyed = 0;
    cframe_test_object object;
    cframe_test_object_init(&object, &destroyed);
    ASSERT_EQ(cframe_frame_keep(frame, &object.ref, 3), 0);
    ASSERT_EQ(cframe_frame_submit(frame, 0, pl.next(), nullptr, 0), 0);
    // Deleting without an end still sends the open batch, as the atom polled for below shows.
    cframe_frame_delete(frame);
    // Cleared so that TearDown() does not delete the frame a second time.
    frame = nullptr;
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(ctx->base.fd) == 1; }));
    EXPECT_EQ(ctx->frame.quiesce.ref.count, 2u); /* the frame lives on */
    EXPECT_EQ(object.ref.count, 2u);
    zuno_sim_release_all(ctx->base.fd);
    /* The back end completes the batch and destroys the frame. */
    ASSERT_TRUE(zuno_test_poll([&] { return __atomic_load_n(&ctx->frame.quiesce.ref.count, __ATOMIC_ACQUIRE) == 1; }));
    EXPECT_EQ(object.ref.count, 1u);
    cutils_refcount_release(&object.ref);
}
