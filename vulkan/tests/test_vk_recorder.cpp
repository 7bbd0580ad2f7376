/* The command recorder: reservations in command memory, what a flush makes
 * visible, the restoring of job headers before a re-submission, and
 * pipeline barriers written into chains. */
#include <string.h>

#include <thread>

#include "vk_recorder_fixture.h"

namespace {

// Helpers that the recorder tests share. They draw on the fixture's `memory` and `recorder` in a
// fixed order: init a builder on the memory, reserve, write through the builder's `host` and `gpu`
// pointers, commit. The tests then read the fields of both structures directly, so a change to
// that layout or bookkeeping shows up here as well as a change in behaviour.
class vk_recorder_test : public vk_recorder_fixture<vk_device_test> {
protected:
    vkp_device *dev() { return vkp_device_from_handle(device); }

    static vkp_job_request request(uint32_t host_size, uint32_t host_align, uint32_t gpu_size,
                                   uint32_t gpu_align)
    {
        // Zeroing first leaves the other parts of the request empty, the heap part included, so a
        // request built here asks for host and GPU bytes and nothing else.
        vkp_job_request r = {};
        r.host = { host_size, host_align, 0, {} };
        r.gpu = { gpu_size, gpu_align, 0, {} };
        return r;
    }
    /* Reserves and lets a writer use all of it. */
    int reserve_all(const vkp_job_request &r)
    {
        vkp_job_builder b;
        vkp_job_builder_init(&b, &memory, dev());
        int status = vkp_job_reserve(&b, &r, &recorder);
        if (status == VKP_OK) {
            // Moving the pointers is what marks bytes as used: the commit takes the builder's
            // positions back into the memory. A part of size zero is skipped and keeps the pointer
            // the reservation left.
            if (r.host.size)
                b.host += r.host.size;
            if (r.gpu.size)
                b.gpu += r.gpu.size;
        }
        // Runs after a failed reservation too, in which case the pointers have not been moved.
        vkp_job_commit(&b);
        return status;
    }
    /* A chain of `jobs` null jobs with the given stream mask, appended. */
    vkp_job_chain *chain_with_jobs(uint32_t stream_mask, uint32_t jobs, uint8_t kind = VKP_CHAIN_GPU)
    {
        vkp_job_builder b;
        vkp_job_builder_init(&b, &memory, dev());
        // Generous on purpose. A 32-byte job on a 64-byte boundary leaves 32 bytes before the next
        // one, enough for the next job's prefix, so jobs are 64 bytes apart. 128 bytes for each,
        // plus 128 more, also covers the first step and the case of no jobs.
        vkp_job_request r = request(256, 8, 128 * (jobs + 1), 64);
        EXPECT_EQ(vkp_job_reserve(&b, &r, &recorder), VKP_OK);
        vkp_job_chain *chain = vkp_job_builder_new_chain(&b, kind, stream_mask);
        for (uint32_t i = 0; i < jobs; ++i) {
            uint8_t *job = vkp_job_builder_place_job(&b, 32, 1);
            // The type sits above bit 0 of this byte, so type 1 with bit 0 set is 1 * 2 + 1 = 3.
            // The same type 1 was given to the placement call, which keeps it in the prefix for
            // later restoring.
            job[VKP_JOB_TYPE_BYTE] = 3;
            vkp_job_chain_link(chain, job);
        }
        vkp_command_recorder_append_chain(&recorder, chain);
        vkp_job_commit(&b);
        return chain;
    }
    static uint8_t *job_at(uint64_t address)
    {
        // Chains and job links hold 64-bit GPU addresses. The tests rely on these being equal to
        // the CPU pointers, so a cast is enough to follow them.
        return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
    }
};

} // namespace

TEST_F(vk_recorder_test, a_zero_request_reserves_nothing)
{
    // Opens a host and a GPU block first, so the comparisons below start from live cursors and not
    // from an empty memory.
    ASSERT_EQ(reserve_all(request(64, 8, 64, 64)), VKP_OK);
    const vkp_command_memory before = memory;
    vkp_job_builder b;
    vkp_job_builder_init(&b, &memory, dev());
    const vkp_job_request zero = {};
    EXPECT_EQ(vkp_job_reserve(&b, &zero, &recorder), VKP_OK);
    vkp_job_commit(&b);
    EXPECT_EQ(memory.host.cursor, before.host.cursor);
    EXPECT_EQ(memory.host.remaining, before.host.remaining);
    EXPECT_EQ(memory.gpu.cursor, before.gpu.cursor);
    EXPECT_EQ(memory.gpu.blocks, before.gpu.blocks);
    // The builder gets no pointers at all, although both open blocks still exist in the memory.
    EXPECT_EQ(b.host, nullptr);
    EXPECT_EQ(b.gpu, nullptr);
}

TEST_F(vk_recorder_test, host_blocks_fit_large_requests_and_start_anew_when_full)
{
    ASSERT_EQ(reserve_all(request(5000, 8, 0, 0)), VKP_OK);
    EXPECT_EQ(memory.host.blocks, 1u);
    EXPECT_EQ(memory.host.remaining, 0u);       /* a block of exactly 5,000 bytes */
    ASSERT_EQ(reserve_all(request(16, 8, 0, 0)), VKP_OK);
    EXPECT_EQ(memory.host.blocks, 2u);
    // The block made for 5,000 bytes was full, so this one has the standard size and has lost just
    // the 16 bytes.
    EXPECT_EQ(memory.host.remaining, VKP_COMMAND_HOST_BLOCK - 16u);
    // Takes all but 8 of the bytes left in the second block: (BLOCK - 16) - (BLOCK - 24) = 8.
    ASSERT_EQ(reserve_all(request(VKP_COMMAND_HOST_BLOCK - 16u - 8u, 8, 0, 0)), VKP_OK);
    ASSERT_EQ(reserve_all(request(16, 8, 0, 0)), VKP_OK);   /* 8 bytes left: a new block */
    EXPECT_EQ(memory.host.blocks, 3u);
}

TEST_F(vk_recorder_test, an_alignment_gap_that_eats_the_rest_starts_a_new_gpu_block)
{
    /* GPU blocks are 4,096-aligned: after 65,500 bytes the cursor sits 28
     * bytes past a 64-byte boundary with 36 bytes left. */
    struct gap_case { uint32_t alignment; uint32_t blocks_after; };
    // 65,500 is a multiple of 4, so the first case has no gap and its byte fits. For 64 the gap is
    // 64 - 28 = 36 bytes, exactly what is left, and not even one byte fits behind it.
    const gap_case cases[] = { { 4, 1 }, { 64, 2 } };
    for (const gap_case &c : cases) {
        // Drops the block of the case before, so the expected counts start from zero each time.
        vkp_command_memory_reset(&memory);
        ASSERT_EQ(reserve_all(request(0, 0, 65500, 64)), VKP_OK);
        EXPECT_EQ(memory.gpu.remaining, 36u);
        ASSERT_EQ(reserve_all(request(0, 0, 1, c.alignment)), VKP_OK);
        EXPECT_EQ(memory.gpu.blocks, c.blocks_after) << c.alignment;
        // `used` covers bytes handed out: 65,500 + 1 when the byte fits. When a new block is
        // opened, the skipped 36 bytes are not added to the old one.
        EXPECT_EQ(memory.gpu.ring[0].used, c.blocks_after == 1 ? 65501u : 65500u) << c.alignment;
    }
}

TEST_F(vk_recorder_test, flush_syncs_ranges_of_four_blocks_and_everything_beyond)
{
    struct flush_case { uint32_t blocks; uint32_t direct; vkp_flush_kind kind; };
    const flush_case cases[] = {
        { 4, 0, VKP_FLUSH_RANGES },
        { 5, 0, VKP_FLUSH_WHOLE },
        { 1, 1, VKP_FLUSH_WHOLE },
    };
    for (const flush_case &c : cases) {
        // A reset would not do here, because the count of direct allocations survives it and would
        // turn the flush of any case placed after a direct one into a whole flush. Tearing down,
        // zeroing and initialising again makes the cases independent of their order.
        vkp_command_memory_term(&memory);
        memset(&memory, 0, sizeof(memory));
        ASSERT_EQ(vkp_command_memory_init(&memory, dev()), VKP_OK);
        if (c.direct) {
            ASSERT_NE(vkp_command_memory_alloc_gpu(&memory, 256, 64), nullptr);
        }
        // Each request is as large as a block, so each one opens a new block. The direct
        // allocation above is not counted among them, which is why the third case still expects
        // one block.
        for (uint32_t i = 0; i < c.blocks; ++i)
            ASSERT_EQ(reserve_all(request(0, 0, VKP_COMMAND_GPU_BLOCK, 64)), VKP_OK);
        EXPECT_EQ(memory.gpu.blocks, c.blocks);
        EXPECT_EQ(vkp_command_memory_flush(&memory), c.kind) << c.blocks << " " << c.direct;
        // A flush also lets go of the blocks. With no cursor left, the next reservation has to
        // open a new one.
        EXPECT_EQ(memory.gpu.blocks, 0u);
        EXPECT_EQ(memory.gpu.cursor, nullptr);
    }
}

TEST_F(vk_recorder_test, one_direct_allocation_makes_every_later_flush_whole)
{
    ASSERT_NE(vkp_command_memory_alloc_gpu(&memory, 100, 4), nullptr);
    EXPECT_EQ(vkp_command_memory_flush(&memory), VKP_FLUSH_WHOLE);
    vkp_command_memory_reset(&memory);           /* the pool's reset */
    // A single block would be flushed as a range by itself; the earlier direct allocation alone
    // decides the result below.
    ASSERT_EQ(reserve_all(request(0, 0, 64, 64)), VKP_OK);
    EXPECT_EQ(vkp_command_memory_flush(&memory), VKP_FLUSH_WHOLE);
    EXPECT_EQ(memory.gpu.direct, 1u);
}

// A job goes to the next 64-byte boundary that has at least 16 bytes free in front of it, since
// the prefix is written there. The cursor is moved by hand to try gaps of 0, 24 and 8 bytes.
TEST_F(vk_recorder_test, jobs_sit_on_64_byte_boundaries_behind_their_prefix)
{
    vkp_job_builder b;
    vkp_job_builder_init(&b, &memory, dev());
    vkp_job_request r = request(0, 0, 512, 64);
    ASSERT_EQ(vkp_job_reserve(&b, &r, &recorder), VKP_OK);
    uint8_t *start = b.gpu;
    uint8_t *first = vkp_job_builder_place_job(&b, 32, 1);
    EXPECT_EQ(first - start, 64);               /* 0 bytes in front is too few */
    b.gpu = first + 40;                          /* 24 bytes before the next boundary */
    uint8_t *second = vkp_job_builder_place_job(&b, 32, 7);
    EXPECT_EQ(second - first, 64);
    b.gpu = second + 56;                         /* 8 bytes before it: one more boundary */
    uint8_t *third = vkp_job_builder_place_job(&b, 32, 2);
    EXPECT_EQ(third - second, 128);
    // The prefix is two 64-bit words: the region at 16 bytes before the job and the job type at 8
    // bytes before it. A restore depends on both staying intact.
    uint64_t region, saved;
    memcpy(&region, third - 16, 8);
    memcpy(&saved, third - 8, 8);
    EXPECT_EQ(region, b.region);
    EXPECT_EQ(saved, 2u);
    vkp_job_commit(&b);
}

// Running a job overwrites its header, so a command buffer submitted again needs the headers put
// back. The test plays the part of the GPU, then checks that the first submission changes nothing
// and the second repairs the jobs of both chains and the draw records.
TEST_F(vk_recorder_test, the_second_submission_restores_every_job_header)
{
    vkp_job_chain *a = chain_with_jobs(4, 2);
    vkp_job_chain *c = chain_with_jobs(8, 1);
    /* A batch of two draw records behind the chains. */
    vkp_job_builder b;
    vkp_job_builder_init(&b, &memory, dev());
    // The 320 GPU bytes are two draw records of 160 bytes each.
    vkp_job_request r = request(96, 8, 320, 64);
    ASSERT_EQ(vkp_job_reserve(&b, &r, &recorder), VKP_OK);
    auto *batch = reinterpret_cast<vkp_draw_batch *>(b.host);
    memset(batch, 0, sizeof(*batch));
    batch->region = b.region;
    batch->draw_records = reinterpret_cast<uintptr_t>(b.gpu);
    batch->draw_count = 2;
    // A pattern that is neither of the restored values, so both a missing write and one that goes
    // too far can be seen.
    memset(b.gpu, 0x5A, 320);
    b.host += sizeof(*batch);
    b.gpu += 320;
    vkp_job_commit(&b);
    vkp_command_recorder_append_batch(&recorder, batch);

    /* What the GPU leaves behind while it runs the jobs. */
    auto run = [&] {
        for (vkp_job_chain *chain : { a, c })
            for (uint64_t j = chain->first_job; j; memcpy(&j, job_at(j) + VKP_JOB_NEXT, 8)) {
                // Only the first 16 bytes are spoiled. The link to the next job lies behind them
                // and must survive, as this loop and the restore both walk the chain by it.
                memset(job_at(j), 0xEE, 16);
                // 0x41 is type 32 with bit 0 set. The restore keeps bit 0 and takes the type from
                // the prefix: 1 * 2 + 1 = 3.
                job_at(j)[VKP_JOB_TYPE_BYTE] = 0x41;
            }
    };
    run();
    // The jobs were spoiled beforehand so that a restore done too early, on the first submission,
    // would be noticed.
    vkp_command_recorder_prepare_submit(&recorder);   /* the first only marks */
    EXPECT_EQ(job_at(a->first_job)[0], 0xEE);
    EXPECT_EQ(job_at(a->first_job)[VKP_JOB_TYPE_BYTE], 0x41);
    vkp_command_recorder_prepare_submit(&recorder);
    for (vkp_job_chain *chain : { a, c }) {
        uint32_t jobs = 0;
        for (uint64_t j = chain->first_job; j; memcpy(&j, job_at(j) + VKP_JOB_NEXT, 8), ++jobs) {
            const uint8_t zero[16] = {};
            EXPECT_EQ(memcmp(job_at(j), zero, 16), 0);
            EXPECT_EQ(job_at(j)[VKP_JOB_TYPE_BYTE], 3);   /* bit 0 kept, type 1 again */
        }
        // Counting the jobs shows that the links survived; a broken link would end the walk early
        // and leave jobs unchecked.
        EXPECT_EQ(jobs, chain == a ? 2u : 1u);
    }
    uint8_t *records = job_at(batch->draw_records);
    for (uint32_t i = 0; i < 2; ++i) {
        uint32_t words[2];
        // The two restored words are at bytes 148 to 155 of a record, and the second record starts
        // at 160. Byte 156 is the first one that must keep its pattern.
        memcpy(words, records + i * 160 + 148, 8);
        EXPECT_EQ(words[0], 0xFFFFFFFFu);
        EXPECT_EQ(words[1], 0u);
    }
    EXPECT_EQ(records[160 + 156], 0x5A);             /* nothing past the two words */

    // Clears the submission mark along with the chains, so the next submission counts as a first
    // one.
    vkp_command_recorder_reset(&recorder);           /* re-recording marks again */
    EXPECT_EQ(recorder.first_chain, nullptr);
    EXPECT_EQ(recorder.submitted_once, 0u);
}

TEST_F(vk_recorder_test, open_jobs_are_kept_per_kind)
{
    // Three jobs give two distinct addresses, the first and the last, to tell a replaced entry
    // from an old one.
    vkp_job_chain *chain = chain_with_jobs(4, 3);
    uint8_t *j1 = job_at(chain->first_job);
    uint8_t *j3 = job_at(chain->last_job);
    vkp_command_recorder_set_open_job(&recorder, 2, j1);
    vkp_command_recorder_set_open_job(&recorder, 7, j3);      /* not a kind: ignored */
    // Kind 2 is kept in slot 1. A later job of the same kind takes over the slot, and the other
    // slot checked stays empty.
    EXPECT_EQ(recorder.open_jobs[1], j1);
    vkp_command_recorder_set_open_job(&recorder, 2, j3);
    EXPECT_EQ(recorder.open_jobs[1], j3);
    EXPECT_EQ(recorder.open_jobs[0], nullptr);
    vkp_command_recorder_flush_open_jobs(&recorder);
    for (uint8_t *job : recorder.open_jobs)
        EXPECT_EQ(job, nullptr);
}

// Each thread brings its own command memory, but the storage for a stack class belongs to the
// device's backend. Both reservations must succeed, and a later one must find the storage already
// made.
TEST_F(vk_recorder_test, two_threads_needing_one_stack_class_share_it)
{
    vkp_command_memory second = {};
    ASSERT_EQ(vkp_command_memory_init(&second, dev()), VKP_OK);
    vkp_job_request r = {};
    // No bytes are asked for, only a stack class: bit 3 of the flags leads to slot 3 of
    // `thread_storage`.
    r.heap.flags = 1u << 3;
    int status[2] = { -1, -1 };
    // A thread's return value is lost, so the status goes out through a pointer.
    auto reserve = [&](vkp_command_memory *m, int *out) {
        vkp_job_builder b;
        vkp_job_builder_init(&b, m, dev());
        *out = vkp_job_reserve(&b, &r, &recorder);
        vkp_job_commit(&b);
    };
    std::thread t0(reserve, &memory, &status[0]);
    std::thread t1(reserve, &second, &status[1]);
    // Both joins must come before the reads below; they make the threads' writes visible here.
    t0.join();
    t1.join();
    EXPECT_EQ(status[0], VKP_OK);
    EXPECT_EQ(status[1], VKP_OK);
    const cmem_hmem_handle made = dev()->context.backend->thread_storage[3];
    EXPECT_NE(made.record, nullptr);
    reserve(&memory, &status[0]);
    // The handle must be the same byte for byte, so the third reservation reused the storage and
    // did not replace it.
    EXPECT_EQ(memcmp(&made, &dev()->context.backend->thread_storage[3], sizeof(made)), 0);
    // This memory is local to the test, so the test has to release it.
    vkp_command_memory_term(&second);
}

/* ---- Barriers ------------------------------------------------------------ */

TEST(vk_stage_masks, entry_point_bits_and_submission_classes)
{
    struct stage_case { VkPipelineStageFlags mask; uint32_t source; uint32_t destination; uint32_t classes; };
    const uint32_t all = 0xFFFFFFFFu;
    // The first two rows are why the side matters: bottom of pipe waits for everything as a source
    // but holds up nothing as a destination, and top of pipe is the reverse. In the barrier cases
    // below, 4 is compute and 8 is transfer; draw indirect gives 5, the compute bit and bit 0. In
    // each row the classes equal the destination bits.
    const stage_case cases[] = {
        { VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, all, 0, 0 },
        { VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, all, all },
        { VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, all, all, all },
        { VK_PIPELINE_STAGE_DRAW_INDIRECT_BIT, 5, 5, 5 },
        { VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, 3, 3, 3 },
        { VK_PIPELINE_STAGE_TRANSFER_BIT, 8, 8, 8 },
        { VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 2, 2, 2 },
        { VK_PIPELINE_STAGE_HOST_BIT, 0, 0, 0 },
    };
    for (const stage_case &c : cases) {
        EXPECT_EQ(vkp_stage_bits(c.mask, VKP_STAGE_SOURCE), c.source) << std::hex << c.mask;
        EXPECT_EQ(vkp_stage_bits(c.mask, VKP_STAGE_DESTINATION), c.destination) << std::hex << c.mask;
        EXPECT_EQ(vkp_stage_classes(c.mask), c.classes) << std::hex << c.mask;
    }
}

TEST_F(vk_recorder_test, barriers_that_record_nothing)
{
    struct empty_case { const char *what; bool per_view_chain; uint32_t src, dst, flag2; };
    const empty_case cases[] = {
        { "no source classes", false, 0, 4, 1 },
        { "no destination classes", false, 4, 0, 1 },
        /* Inside a render pass only shader writes made visible make barriers. */
        { "in a pass without a shader write", true, 2, 2, 0 },
        { "in a pass between other classes", true, 4, 1, 1 },
    };
    for (const empty_case &c : cases) {
        vkp_command_recorder_reset(&recorder);
        // A current chain with stream mask 1, like the per-view chains of a render pass, is what
        // puts the recorder inside a pass for the last two cases.
        if (c.per_view_chain)
            chain_with_jobs(1, 1);
        // Taken after the chain is made, so the memory used by the chain itself does not count as
        // a change.
        const vkp_command_memory before = memory;
        const uint32_t chains = recorder.chain_count;
        // Having nothing to record is a success, not an error.
        EXPECT_EQ(vkp_command_recorder_pipeline_barrier(&recorder, c.src, c.dst, 1, c.flag2), VKP_OK);
        EXPECT_EQ(recorder.chain_count, chains) << c.what;
        EXPECT_EQ(memory.host.cursor, before.host.cursor) << c.what;
        EXPECT_EQ(memory.gpu.cursor, before.gpu.cursor) << c.what;
    }
}

TEST_F(vk_recorder_test, barriers_mark_chains_and_join_work_of_one_chain_with_null_jobs)
{
    /* Each case: the current chain (stream mask, jobs, kind), the barrier,
     * and what it leads to. */
    struct barrier_case {
        const char *what;
        uint32_t stream, jobs;
        uint8_t kind;
        uint32_t src, dst, flag1;
        bool new_chain, null_job;
        uint32_t flags_mask;             /* of the chain marked */
    };
    // A barrier stays on the current chain if that is a GPU chain whose stream mask holds the
    // source class: 4 in mask 4 stays, 8 in mask 4 opens a new chain. Event chains get a new chain
    // either way. A null job is added only when source and destination are both the chain's own
    // class and it already has a job to wait for.
    const barrier_case cases[] = {
        { "compute to compute with work", 4, 1, VKP_CHAIN_GPU, 4, 4, 1, false, true, 4 },
        { "compute to compute, no job yet", 4, 0, VKP_CHAIN_GPU, 4, 4, 0, false, false, 4 },
        { "transfer into a compute chain", 4, 1, VKP_CHAIN_GPU, 8, 4, 0, true, false, 0 },
        { "compute to transfer", 4, 1, VKP_CHAIN_GPU, 4, 8, 0, false, false, 0 },
        { "into an event chain", 4, 0, VKP_CHAIN_SET_EVENT, 4, 4, 0, true, false, 0 },
        { "away from an event chain", 4, 0, VKP_CHAIN_SET_EVENT, 4, 8, 0, true, false, 0 },
    };
    for (const barrier_case &c : cases) {
        vkp_command_recorder_reset(&recorder);
        vkp_job_chain *current = chain_with_jobs(c.stream, c.jobs, c.kind);
        const uint64_t last_before = current->last_job;
        ASSERT_EQ(vkp_command_recorder_pipeline_barrier(&recorder, c.src, c.dst, c.flag1, 1), VKP_OK);
        EXPECT_EQ(recorder.chain_count, c.new_chain ? 2u : 1u) << c.what;
        vkp_job_chain *marked = recorder.last_chain;
        EXPECT_EQ(marked != current, c.new_chain) << c.what;
        EXPECT_EQ(recorder.current_chain, marked) << c.what;
        // Follows the last argument of the call, which is 1 throughout, and not `flag1`, which is
        // 0 in most rows.
        EXPECT_EQ(marked->flags[0], 1u) << c.what;
        EXPECT_EQ(marked->flags_mask, c.flags_mask) << c.what;
        // There is one word for each destination class, holding the source classes it must wait
        // for. Compute to transfer, 4 to 8, sets word 3 to 4 and leaves the others at 0.
        for (uint32_t j = 0; j < VKP_STAGE_CLASS_COUNT; ++j)
            EXPECT_EQ(marked->dependency_words[j], (c.dst >> j & 1) ? c.src : 0u) << c.what << j;
        EXPECT_EQ(current->last_job != last_before, c.null_job) << c.what;
        if (c.null_job) {
            uint8_t *job = job_at(current->last_job);
            uint16_t index, dep;
            memcpy(&index, job + VKP_JOB_INDEX, 2);
            memcpy(&dep, job + VKP_JOB_DEP1, 2);
            EXPECT_EQ(job[VKP_JOB_TYPE_BYTE], 3u);
            // `flag1` becomes bit 1 beside a fixed bit 0, so the compute case with `flag1` set
            // gives 3.
            EXPECT_EQ(job[VKP_JOB_FLAGS_BYTE], 1u + 2u * c.flag1);
            // With one job in front, the null job gets index 3. Its first dependency field stays
            // 0.
            EXPECT_EQ(index, 2u + c.jobs);
            EXPECT_EQ(dep, 0u);
            uint64_t next;
            // The former last job must link to the null job, or a walk along the chain would never
            // reach it.
            memcpy(&next, job_at(last_before) + VKP_JOB_NEXT, 8);
            EXPECT_EQ(next, current->last_job);
        }
    }
}

// The first barrier stays on the compute chain, the second opens a chain whose word 2 is 8, and
// the third adds 4 to it. The sources are combined, 8 | 4 = 0xC; overwriting them would lose the
// wait for the transfer.
TEST_F(vk_recorder_test, consecutive_barriers_on_a_compute_chain_widen_what_it_waits_for)
{
    chain_with_jobs(4, 1);
    ASSERT_EQ(vkp_command_recorder_pipeline_barrier(&recorder, 4, 4, 0, 0), VKP_OK);
    ASSERT_EQ(vkp_command_recorder_pipeline_barrier(&recorder, 8, 4, 0, 0), VKP_OK);
    EXPECT_EQ(recorder.chain_count, 2u);         /* transfer is outside both masks */
    ASSERT_EQ(vkp_command_recorder_pipeline_barrier(&recorder, 4, 4, 0, 0), VKP_OK);
    EXPECT_EQ(recorder.chain_count, 2u);
    EXPECT_EQ(recorder.last_chain->dependency_words[2], 0xCu);
}

TEST_F(vk_recorder_test, a_render_pass_continuation_opens_view_and_fragment_chains)
{
    struct begin_case { const void *framebuffer; uint32_t width, height, layers; uint32_t views; };
    // Stands in for a framebuffer by its address alone: what the call may rely on is whether the
    // pointer is null, and the dimensions travel as separate arguments.
    const int framebuffer = 0;
    const begin_case cases[] = {
        { &framebuffer, 1920, 1080, 2, 3 },
        { nullptr, 1920, 1080, 2, 1 },   /* no framebuffer: no dimensions */
    };
    for (const begin_case &c : cases) {
        vkp_command_recorder_reset(&recorder);
        vkp_continuation pass = {};
        // The pass is its own subpass, which is why `active_subpass` is compared with the same
        // address below.
        pass.subpass = &pass;
        pass.request = request(1024, 8, 128, 64);
        pass.view_count = c.views;
        // One bit for each view: three views give (1 << 3) - 1 = 7. The mask is 8 bits wide, so it
        // has room for eight views at most.
        pass.view_mask = (uint8_t)((1u << c.views) - 1);
        ASSERT_EQ(vkp_command_recorder_begin(&recorder, &pass, c.framebuffer, c.width, c.height,
                                             c.layers, 0), VKP_OK);
        const vkp_draw_state &draw = recorder.draw;
        EXPECT_EQ(draw.fb_width, c.framebuffer ? c.width : 0u);
        EXPECT_EQ(draw.fb_height, c.framebuffer ? c.height : 0u);
        EXPECT_EQ(draw.fb_layers, c.framebuffer ? c.layers : 0u);
        EXPECT_EQ(draw.render_pass_active, 1u);
        EXPECT_EQ(draw.view_count, c.views);
        EXPECT_EQ(draw.render_pass_block % 64, 0u);
        EXPECT_EQ(recorder.render_pass_block, draw.render_pass_block);
        // One chain for each view and a single fragment chain behind them: three views make four
        // chains.
        EXPECT_EQ(recorder.chain_count, c.views + 1);
        uint32_t v = 0;
        // Stops before the last chain, which is the fragment chain and has other expectations.
        for (vkp_job_chain *chain = recorder.first_chain; chain != recorder.last_chain;
             chain = chain->next, ++v) {
            EXPECT_EQ(chain->kind, VKP_CHAIN_GPU);
            EXPECT_EQ(chain->stream_mask, 1u);
            EXPECT_EQ(chain->layer, v);
            EXPECT_EQ(draw.views[v].chain, chain);
        }
        EXPECT_EQ(recorder.last_chain->kind, VKP_CHAIN_FRAGMENT);
        EXPECT_EQ(recorder.last_chain->stream_mask, 2u);
        EXPECT_EQ(draw.secondary_fragment_chain, recorder.last_chain);
        // Recording goes on in the first view's chain, although the fragment chain was appended
        // last.
        EXPECT_EQ(recorder.current_chain, recorder.first_chain);
        EXPECT_EQ(draw.subpass_fragment_chain, nullptr);
        EXPECT_EQ(recorder.active_subpass, &pass);
        EXPECT_EQ(vkp_command_recorder_end(&recorder), VKP_OK);
    }
}
