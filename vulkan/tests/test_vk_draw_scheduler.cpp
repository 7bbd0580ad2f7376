/* The draw scheduler: batches of 64 draw records, the job indices it hands
 * out, the ring of ordered jobs and the order in which a finish moves the
 * waiting jobs into the recorder's current chain. */
#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

#include "base/zuno_base.h"
#include "common_context/zuno_cctx.h"
#include "vk_recorder_fixture.h"
#include "vulkan/meta/vkp_meta_gpu.h"
#include "vulkan/meta/vkp_meta_iface.h"

namespace {

class vk_draw_scheduler_test : public vk_recorder_fixture<vk_device_test> {
protected:
    vkp_job_builder builder = {};
    vkp_job_chain *chain = nullptr;

    void SetUp() override
    {
        vk_recorder_fixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(reserve());
        chain = vkp_job_builder_new_chain(&builder, VKP_CHAIN_GPU, 1);
        vkp_command_recorder_append_chain(&recorder, chain);
    }
    /* Room for three batches and a few hundred small jobs. */
    bool reserve()
    {
        vkp_job_request r = sched().batch_request;
        r.gpu.size = 3 * r.gpu.size + 400 * 128;
        r.host.size += 1024;
        r.host.alignment = r.host.alignment < 8 ? 8 : r.host.alignment;
        vkp_job_builder_init(&builder, &memory, dev());
        return vkp_job_reserve(&builder, &r, &recorder) == VKP_OK;
    }
    /* The builder's space committed and as much reserved again. */
    bool reserve_again()
    {
        vkp_job_commit(&builder);
        return reserve();
    }
    void TearDown() override
    {
        vkp_job_commit(&builder);
        vk_recorder_fixture::TearDown();
    }
    vkp_device *dev() { return vkp_device_from_handle(device); }
    vkp_draw_scheduler &sched() { return recorder.draw.scheduler; }

    /* A 32-byte job of the given type (header byte 16 = type << 1 | 1). */
    uint8_t *job(uint32_t type = 1)
    {
        uint8_t *j = vkp_job_builder_place_job(&builder, 32, 1);
        j[VKP_JOB_TYPE_BYTE] = (uint8_t)(type << 1 | 1u);
        return j;
    }
    /* One draw of `program` whose fragment stage has a pilot, as the draw
     * driver records it: its slot, its stage-9 entry and the pilot pass's
     * storage, then its main job. */
    uint8_t *pilot_draw(const vkp_program_record *program)
    {
        vkp_draw_scheduler_draw_slot(&sched(), &builder, &recorder.draw);
        static uint8_t call[128];
        vkp_draw_scheduler_set_draw_program(&sched(), program, 9, call);
        vkp_draw_scheduler_scan_helper_call(&sched(), &builder, program);
        uint8_t *main = job(6);
        vkp_draw_scheduler_add_draw(&sched(), &recorder, &recorder.draw, nullptr, nullptr, main,
                                    nullptr, nullptr, nullptr);
        return main;
    }
    /* One draw: its slot, then its main job. */
    uint8_t *draw()
    {
        vkp_draw_scheduler_draw_slot(&sched(), &builder, &recorder.draw);
        uint8_t *main = job(6);
        vkp_draw_scheduler_add_draw(&sched(), &recorder, &recorder.draw, nullptr, nullptr, main,
                                    nullptr, nullptr, nullptr);
        return main;
    }
    static uint16_t u16(const uint8_t *j, uint32_t at)
    {
        uint16_t v;
        memcpy(&v, j + at, 2);
        return v;
    }
    static uint8_t *at(uint64_t address)
    {
        return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
    }
    /* The chain's jobs in order. */
    std::vector<uint8_t *> jobs_of(const vkp_job_chain *c)
    {
        std::vector<uint8_t *> out;
        for (uint8_t *j = at(c->first_job); j; ) {
            out.push_back(j);
            uint64_t next;
            memcpy(&next, j + VKP_JOB_NEXT, 8);
            if (j == at(c->last_job)) {
                EXPECT_EQ(next, 0u) << "the chain's last job links on";
                break;
            }
            j = at(next);
        }
        return out;
    }
    uint16_t address_counter(uint32_t bits)
    {
        return (uint16_t)((reinterpret_cast<uintptr_t>(&recorder.draw) / 8) & ((1u << bits) - 1));
    }
};

} // namespace

TEST_F(vk_draw_scheduler_test, counters_start_from_the_draw_state_address)
{
    vkp_draw_scheduler_reset(&sched());
    EXPECT_EQ(sched().job_counter, address_counter(13));
    EXPECT_EQ(sched().order_counter, address_counter(14));
    EXPECT_EQ(sched().view_count, 1u);
    EXPECT_EQ(sched().new_type, 1u);
}

TEST_F(vk_draw_scheduler_test, the_64th_draw_closes_a_batch_and_the_65th_opens_the_next)
{
    vkp_draw_scheduler_reset(&sched());
    const uint16_t start = sched().job_counter;
    const uint8_t *before = builder.gpu;
    uint8_t *slot0 = vkp_draw_scheduler_draw_slot(&sched(), &builder, &recorder.draw);
    EXPECT_LE((uint64_t)(builder.gpu - before), sched().batch_request.gpu.size)
        << "starting a batch stays within what its request reserves";
    vkp_draw_batch *first = sched().batch;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->job_index, 0x2000u + ((start + 1u) & 0x1FFFu));
    EXPECT_EQ(slot0, at(first->draw_records));
    EXPECT_EQ(first->draw_records % 8, 0u);
    EXPECT_EQ(first->stage0_table % 64, 0u);
    EXPECT_EQ(first->stage9_table % 64, 0u);
    EXPECT_EQ(first->pending_block % 64, 0u);
    for (int i = 0; i < 64; ++i) {
        if (i > 0) {
            EXPECT_EQ(vkp_draw_scheduler_draw_slot(&sched(), &builder, &recorder.draw),
                      slot0 + 160 * i);
        }
        uint8_t *main = job(6);
        vkp_draw_scheduler_add_draw(&sched(), &recorder, &recorder.draw, nullptr, nullptr, main,
                                    nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(sched().batch, nullptr) << "the 64th draw closes the batch";
    EXPECT_EQ(first->draw_count, 64u);
    EXPECT_EQ(recorder.last_batch, first);

    draw();
    vkp_draw_batch *second = sched().batch;
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->job_index, 0x2000u + ((start + 2u) & 0x1FFFu));
    EXPECT_EQ(first->next_started, reinterpret_cast<uintptr_t>(second));
    EXPECT_EQ(second->draw_count, 1u);
    EXPECT_EQ(second->next_started, 0u);
}

TEST_F(vk_draw_scheduler_test, the_batch_counter_wraps_within_13_bits)
{
    vkp_draw_scheduler_reset(&sched());
    sched().job_counter = 0x1FFF;
    draw();
    EXPECT_EQ(sched().batch->job_index, 0x2000u);
    vkp_draw_scheduler_add_pre_job(&sched(), job());
    EXPECT_EQ(u16(sched().pre_jobs.first, VKP_JOB_DEP2), 0x2000u);
}

TEST_F(vk_draw_scheduler_test, a_closing_batch_with_ten_draws_shrinks_its_job_to_ten_workgroups)
{
    vkp_draw_scheduler_reset(&sched());
    const vkp_program_record *program = sched().binding.program;
    ASSERT_NE(program, nullptr) << "the device has the scheduler program";
    for (int i = 0; i < 10; ++i)
        draw();
    uint8_t *batch_job = sched().batch_job;
    ASSERT_NE(batch_job, nullptr);
    vkp_draw_batch *batch = sched().batch;
    EXPECT_EQ(u16(batch_job, VKP_JOB_INDEX), batch->job_index);
    EXPECT_EQ(u16(batch_job, VKP_JOB_DEP1), batch->job_index);
    EXPECT_EQ(u16(batch_job, VKP_JOB_DEP2), 1u);
    vkp_draw_scheduler_finish(&sched(), &recorder, &recorder.draw);

    gpu_compute_job expected = {};
    const vkp_workgroup_count ten = { 10, 1, 1 };
    vkp_job_pack_dims(&expected, program->workgroup_size, &ten, (program->flags >> 17) & 1u);
    const gpu_compute_job *got = reinterpret_cast<const gpu_compute_job *>(batch_job);
    EXPECT_EQ(got->job_dims, expected.job_dims);
    EXPECT_EQ(got->job_dims_split, expected.job_dims_split);
    EXPECT_EQ(recorder.last_batch, batch);
}

/* A batch of one view takes the dimensions the first packing for as many
 * draws gave (at a close, or at the start for a full batch): every later
 * batch of that size, and every batch of two views, leaves the job as
 * packing it anew would. */
TEST_F(vk_draw_scheduler_test, closing_batches_of_each_size_packs_their_job_as_anew)
{
    const vkp_program_record *program = sched().binding.program;
    ASSERT_NE(program, nullptr);
    struct close_case { uint32_t draws, views; } cases[] = {
        { 1, 1 }, { 7, 1 }, { 8, 1 }, { 63, 1 }, { 1, 1 }, { 7, 1 }, { 8, 1 }, { 63, 1 }, { 10, 2 }, { 10, 1 },
        { 64, 1 }, { 64, 1 }, { 64, 2 },
    };
    for (const close_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.draws << " draws, " << c.views << " views");
        vkp_job_commit(&builder);
        vkp_job_builder_init(&builder, &memory, dev());
        vkp_job_request r = sched().batch_request;
        r.gpu.size += 70 * 128;
        ASSERT_EQ(vkp_job_reserve(&builder, &r, &recorder), VKP_OK);
        vkp_draw_scheduler_reset(&sched());
        sched().view_count = (uint8_t)c.views;
        uint8_t *batch_job = nullptr;   /* a full batch closes at its last draw */
        for (uint32_t i = 0; i < c.draws; ++i) {
            draw();
            if (i == 0)
                batch_job = sched().batch_job;
        }
        ASSERT_NE(batch_job, nullptr);
        gpu_compute_job expected;
        memcpy(&expected, batch_job, sizeof(expected));
        const vkp_workgroup_count count = { c.draws, c.views, 1 };
        vkp_job_pack_dims(&expected, program->workgroup_size, &count, (program->flags >> 17) & 1u);
        vkp_draw_scheduler_finish(&sched(), &recorder, &recorder.draw);
        const gpu_compute_job *got = reinterpret_cast<const gpu_compute_job *>(batch_job);
        EXPECT_EQ(got->job_dims, expected.job_dims);
        EXPECT_EQ(got->job_dims_split, expected.job_dims_split);
        EXPECT_EQ(got->job_task_split, expected.job_task_split);
    }
}

/* A batch started after a reset (as in a new recording) copies the batch
 * job's records an earlier batch built and held, and writes its own
 * bindings into them: wherever the batch's cursor stands, the bytes are
 * those a build there writes, but for where they lie. */
TEST_F(vk_draw_scheduler_test, a_later_batch_copies_the_held_job_records_as_a_build_writes_them)
{
    ASSERT_NE(sched().binding.program, nullptr);
    vkp_job_commit(&builder);
    vkp_job_builder_init(&builder, &memory, dev());
    vkp_job_request r = sched().batch_request;
    r.gpu.size = 8 * r.gpu.size + 1024;
    ASSERT_EQ(vkp_job_reserve(&builder, &r, &recorder), VKP_OK);
    recorder.draw.render_pass_block = 0x7654300;
    vkp_meta_job_template &pattern = sched().batch_pattern;
    vkp_meta_job_template_reset(&pattern);
    /* A batch after a reset, its cursor `phase` bytes past a multiple of
     * 64: where it starts. */
    auto start_batch = [&](uint32_t phase) {
        vkp_draw_scheduler_reset(&sched());
        builder.gpu += (phase - reinterpret_cast<uintptr_t>(builder.gpu)) & 63u;
        uint8_t *cursor = builder.gpu;
        vkp_draw_scheduler_draw_slot(&sched(), &builder, &recorder.draw);
        return cursor;
    };
    start_batch(8);
    ASSERT_NE(pattern.source, nullptr) << "the first batch's records are held";
    for (uint32_t phase : { 8u, 40u, 0u }) {
        SCOPED_TRACE(testing::Message() << "cursor at " << phase << " within 64 bytes");
        const uint8_t *held = pattern.start;
        const uint32_t bytes = pattern.bytes;
        uint8_t *copied = start_batch(phase);
        EXPECT_EQ(pattern.start, held) << "the copy keeps the held pattern";
        vkp_meta_job_template_reset(&pattern);
        uint8_t *built = start_batch(phase);
        ASSERT_NE(pattern.source, nullptr);
        ASSERT_EQ(pattern.bytes, bytes);
        const uint8_t *a = copied + (pattern.start - built), *b = pattern.start;
        EXPECT_EQ(((uintptr_t)a - (uintptr_t)held) & 63u, 0u) << "the copy keeps the records' alignment";
        const uint64_t delta = (uint64_t)(b - a);
        uint32_t differing = 0;
        for (uint32_t at = (uint32_t)((8 - (reinterpret_cast<uintptr_t>(a) & 7)) & 7); at + 8 <= bytes; at += 8) {
            uint64_t x, y;
            memcpy(&x, a + at, 8);
            memcpy(&y, b + at, 8);
            /* An address into the batch's records, plain or as a table
             * descriptor (address / 16 above a 12-bit size). */
            const bool moved =
                y - x == delta || ((x & 0xFFFu) == (y & 0xFFFu) && ((y >> 12) - (x >> 12)) << 4 == delta);
            if (x != y && !moved && differing++ < 4)
                ADD_FAILURE() << "word at " << at << ": copied 0x" << std::hex << x << ", built 0x" << y;
        }
        EXPECT_EQ(differing, 0u);
    }
}

TEST_F(vk_draw_scheduler_test, a_finish_moves_pre_scan_batch_null_then_ordered_jobs)
{
    vkp_draw_scheduler_reset(&sched());
    uint8_t *pre = job();
    vkp_draw_scheduler_add_pre_job(&sched(), pre);
    vkp_draw_scheduler_draw_slot(&sched(), &builder, &recorder.draw);
    const uint16_t batch_index = sched().batch->job_index;
    uint8_t *null_job = sched().null_job;
    ASSERT_NE(null_job, nullptr);
    EXPECT_EQ(u16(null_job, VKP_JOB_INDEX), 3u);
    EXPECT_EQ(u16(null_job, VKP_JOB_DEP1), batch_index);
    uint8_t *batch_job = sched().batch_job;

    uint8_t *scan = job(), *order = job(), *main = job(6), *dep = job(), *second = job();
    vkp_draw_scheduler_add_draw(&sched(), &recorder, &recorder.draw, scan, order, main, dep,
                                second, nullptr);
    const uint16_t order_index = u16(order, VKP_JOB_INDEX);
    EXPECT_EQ(order_index, 0x4000u + ((address_counter(14) + 1u) & 0x3FFFu));
    EXPECT_EQ(u16(dep, VKP_JOB_DEP1), order_index);
    EXPECT_EQ(u16(scan, VKP_JOB_INDEX), batch_index);
    EXPECT_EQ(u16(pre, VKP_JOB_INDEX), 1u);
    EXPECT_EQ(u16(pre, VKP_JOB_DEP1), 1u);
    EXPECT_EQ(u16(main, VKP_JOB_INDEX), 2u);
    EXPECT_EQ(u16(main, VKP_JOB_DEP1), 1u) << "a new job type waits for the previous jobs";
    EXPECT_EQ(u16(main, VKP_JOB_DEP2), 2u);
    EXPECT_EQ(u16(second, VKP_JOB_DEP1), 0u) << "takes the main job's dependency before it is set";

    vkp_draw_scheduler_finish(&sched(), &recorder, &recorder.draw);
    std::vector<uint8_t *> expected = { pre, scan };
    if (batch_job)
        expected.push_back(batch_job);
    for (uint8_t *j : { null_job, order, dep, second, main })
        expected.push_back(j);
    EXPECT_EQ(jobs_of(chain), expected);
    EXPECT_EQ(sched().null_job, nullptr);
    EXPECT_EQ(sched().new_type, 1u);

    /* Nothing waits any more: a second finish adds nothing, null job included. */
    const uint64_t last = chain->last_job;
    vkp_draw_scheduler_finish(&sched(), &recorder, &recorder.draw);
    EXPECT_EQ(chain->last_job, last);
}

TEST_F(vk_draw_scheduler_test, a_finish_without_draws_adds_no_null_job)
{
    vkp_draw_scheduler_reset(&sched());
    uint8_t *pre = job();
    vkp_draw_scheduler_add_pre_job(&sched(), pre);
    /* A batch opened but never drawn into is forgotten. */
    vkp_draw_scheduler_draw_slot(&sched(), &builder, &recorder.draw);
    vkp_draw_batch *unused = sched().batch;
    vkp_draw_scheduler_finish(&sched(), &recorder, &recorder.draw);
    EXPECT_EQ(jobs_of(chain), std::vector<uint8_t *>{ pre });
    EXPECT_NE(recorder.last_batch, unused);
    EXPECT_EQ(sched().batch, nullptr);
}

TEST_F(vk_draw_scheduler_test, the_null_job_of_a_fragment_chain_depends_on_nothing)
{
    vkp_draw_scheduler_reset(&sched());
    vkp_job_chain *fragment = vkp_job_builder_new_chain(&builder, VKP_CHAIN_FRAGMENT, 1);
    vkp_command_recorder_append_chain(&recorder, fragment);
    uint8_t *main = draw();
    uint8_t *null_job = sched().null_job;
    vkp_draw_scheduler_finish(&sched(), &recorder, &recorder.draw);
    std::vector<uint8_t *> got = jobs_of(fragment);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], null_job);
    EXPECT_EQ(got.back(), main);
    EXPECT_EQ(u16(null_job, VKP_JOB_DEP1), 0u);
}

TEST_F(vk_draw_scheduler_test, the_ninth_ordered_job_pushes_the_first_out_of_the_ring)
{
    vkp_draw_scheduler_reset(&sched());
    sched().ring_index = 5; /* the ring index survives resets: start anywhere */
    uint8_t *jobs[9];
    for (int i = 0; i < 8; ++i) {
        jobs[i] = job(i < 4 ? 1 : 2);
        vkp_draw_scheduler_add_ordered_job(&sched(), jobs[i]);
    }
    EXPECT_EQ(sched().ordered.first, nullptr);
    jobs[8] = job(2);
    vkp_draw_scheduler_add_ordered_job(&sched(), jobs[8]);
    EXPECT_EQ(sched().ordered.first, jobs[0]);
    EXPECT_EQ(sched().ordered.last, jobs[0]);
    /* Only the first job and the first of a new type wait for the others. */
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(u16(jobs[i], VKP_JOB_DEP2), i == 0 || i == 4 ? 2u : 0u) << i;

    const uint32_t ring_index = sched().ring_index;
    vkp_draw_scheduler_finish(&sched(), &recorder, &recorder.draw);
    EXPECT_EQ(sched().ring_index, ring_index);
    EXPECT_EQ(jobs_of(chain), std::vector<uint8_t *>(jobs, jobs + 9)) << "ring emptied oldest first";
}

/* Rounds of up to twenty ordered jobs from a random ring index (seeded;
 * ZUNO_TEST_SEED): the ring's wrap, its empty slots and a push-out at
 * every place. Each finish leaves its jobs in the order they were added
 * and the ring empty, its index where the round left it. */
TEST_F(vk_draw_scheduler_test, a_finish_keeps_the_order_of_the_jobs_ordered_from_any_ring_index)
{
    const char *text = getenv("ZUNO_TEST_SEED");
    const uint32_t seed = text ? (uint32_t)strtoul(text, nullptr, 0) : 20270102u;
    uint32_t state = seed;
    const auto next = [&state](uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    for (uint32_t round = 0; round < 12; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round << " (rerun with ZUNO_TEST_SEED=" << seed << ")");
        ASSERT_TRUE(reserve_again());
        vkp_draw_scheduler_reset(&sched());
        sched().ring_index = next(VKP_SCHEDULER_RING);
        vkp_job_chain *into = vkp_job_builder_new_chain(&builder, VKP_CHAIN_GPU, 1);
        ASSERT_NE(into, nullptr);
        vkp_command_recorder_append_chain(&recorder, into);
        std::vector<uint8_t *> added;
        for (uint32_t n = round == 0 ? 0 : 1 + next(20); added.size() < n;) {
            added.push_back(job(1 + next(3)));
            vkp_draw_scheduler_add_ordered_job(&sched(), added.back());
        }
        const uint32_t ring_index = sched().ring_index;
        vkp_draw_scheduler_finish(&sched(), &recorder, &recorder.draw);
        EXPECT_EQ(jobs_of(into), added);
        EXPECT_EQ(sched().ring_index, ring_index);
        for (uint8_t *slot : sched().ring)
            EXPECT_EQ(slot, nullptr);
    }
}

TEST_F(vk_draw_scheduler_test, pending_entries_fill_the_tail_of_the_stage9_table)
{
    vkp_draw_scheduler_reset(&sched());
    draw();
    vkp_draw_batch *batch = sched().batch;
    uint64_t values[2] = { 0x1122334455667788ull, 42 };
    int targets[2];
    vkp_draw_scheduler_push_pending(&sched(), &targets[0], &values[0], 1, 2);
    vkp_draw_scheduler_push_pending(&sched(), &targets[1], &values[1], 3, 4);
    vkp_draw_scheduler_finish(&sched(), &recorder, &recorder.draw);
    EXPECT_EQ(sched().pending_count, 0u);
    EXPECT_EQ(batch->stage9_present, 1u);
    for (uint32_t i = 0; i < 2; ++i) {
        const uint8_t *entry = at(batch->pending_block) + 24 * i;
        vkp_scheduler_pending e;
        memcpy(&e, entry, sizeof(e));
        EXPECT_EQ(e.pointer, reinterpret_cast<uintptr_t>(&targets[i]));
        EXPECT_EQ(e.value, values[i]);
        EXPECT_EQ(e.value1, 2 * i + 1);
        uint64_t table[2];
        memcpy(table, at(batch->stage9_table) + 16 * (64 + i), 16);
        EXPECT_EQ(table[0], reinterpret_cast<uintptr_t>(entry));
    }
}

TEST_F(vk_draw_scheduler_test, stage_programs_fill_their_table_entries_and_maxima)
{
    vkp_draw_scheduler_reset(&sched());
    vkp_draw_scheduler_draw_slot(&sched(), &builder, &recorder.draw);
    vkp_stage_program code = {};
    code.descriptor_address = 0xABC0;
    vkp_stage_program plain = {};
    plain.descriptor_address = 0xDEF0;
    vkp_program_record program = {};
    program.programs[VKP_CODE_VERTEX] = &plain;     /* a stage without a pilot */
    program.programs[VKP_CODE_FRAGMENT_PILOT] = &code;
    program.programs[VKP_CODE_FRAGMENT] = &plain;
    program.thread_storage[0] = 48;
    program.thread_storage[1] = 16;
    int descriptor;
    vkp_draw_scheduler_set_draw_program(&sched(), &program, 9, &descriptor);
    vkp_draw_scheduler_set_draw_program(&sched(), &program, 0, &descriptor);
    vkp_draw_batch *batch = sched().batch;
    uint64_t entry[2];
    memcpy(entry, at(batch->stage9_table), 16);
    EXPECT_EQ(entry[0], reinterpret_cast<uintptr_t>(&descriptor));
    EXPECT_EQ(entry[1], 0xABC0u) << "the fragment pilot, not another stage's program";
    memcpy(entry, at(batch->stage0_table), 16);
    EXPECT_EQ(entry[1], 0u) << "no vertex pilot: the plain vertex program is not run ahead";
    EXPECT_EQ(batch->stage9_present, 1u);
    EXPECT_EQ(batch->stage9_thread_value, 64u);
    EXPECT_EQ(sched().stage9_max[0], 48u);
    EXPECT_EQ(sched().stage9_max[1], 16u);

    vkp_job_request r = {};
    vkp_draw_scheduler_add_stack_request(&sched(), &r, &program);
    EXPECT_EQ(r.heap.flags, 4u) << "64 bytes: four 16-byte units, shared class 3";
}

TEST_F(vk_draw_scheduler_test, stack_requests_by_size)
{
    const vkp_meta_device_state *meta = dev()->context.backend;
    const uint64_t threads = base_get_gpu_props(&meta->ctx->base)->prop_16;
    vkp_job_request_part heap = {};
    vkp_job_request_add_stack(&heap, 200, meta);
    EXPECT_EQ(heap.size, threads * 16 * 256 * meta->core_range + 4096);
    EXPECT_EQ(heap.alignment, 4096u);
    EXPECT_EQ(heap.flags, 0u);
    heap = {};
    vkp_job_request_add_stack(&heap, 100, meta);
    EXPECT_EQ(heap.flags, 128u) << "100 units round to 128: shared class 8";
    EXPECT_EQ(heap.size, 0u);
}

namespace {

uint64_t u64_at(uint64_t address, uint32_t offset)
{
    uint64_t v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address)) + offset, 8);
    return v;
}

/* The base address of memory view `slot` of a call descriptor (its
 * attribute record names the buffer record). */
uint64_t view_base(uint64_t dcd, uint32_t slot)
{
    uint32_t attribute[2];
    memcpy(attribute, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(u64_at(dcd, 72) + 8 * slot)), 8);
    return (u64_at(u64_at(dcd, 64) + 16 * (attribute[0] & 0x1FFu), 0) & 0x00FFFFFFFFFFFFC0ull) + attribute[1];
}

} // namespace

/* Two draws of a pipeline with vertex and fragment pilots, each with its
 * own call descriptors (whose uniforms hold that draw's push constants):
 * the batch job reads the vertex pilots' table, the pilot pass's fragment
 * job runs `fragment_pilots` over the fragment pilots' table, and each
 * table entry names its own draw's descriptor. The finish puts the pilot
 * job in front of the subpass's fragment chain and the batch job before
 * the draws' jobs. */
TEST_F(vk_draw_scheduler_test, pilots_run_ahead_of_the_draws_each_for_its_own_draw)
{
    vkp_draw_scheduler_reset(&sched());
    ASSERT_NE(sched().pilot, nullptr) << "the device has the pilot pass";
    vkp_job_chain *fragment = vkp_job_builder_new_chain(&builder, VKP_CHAIN_FRAGMENT, 1);
    uint8_t *subpass_job = job(9);
    vkp_job_chain_link(fragment, subpass_job);
    recorder.draw.subpass_fragment_chain = fragment;

    vkp_stage_program vertex_pilot = {}, fragment_pilot = {};
    vertex_pilot.descriptor_address = 0x1000;
    fragment_pilot.descriptor_address = 0x2000;
    vertex_pilot.code_address = sched().binding.program->programs[VKP_CODE_COMPUTE]->code_address + 0x80;
    fragment_pilot.code_address = vkp_pilot_program_code(sched().pilot) + 0x80;
    vkp_program_record program = {};
    program.programs[VKP_CODE_VERTEX_PILOT] = &vertex_pilot;
    program.programs[VKP_CODE_FRAGMENT_PILOT] = &fragment_pilot;
    EXPECT_EQ(vkp_draw_scheduler_pilot_refusal(&sched(), &program), nullptr);
    /* The view's thread storage, which the subpass sizes for the batch
     * program and the vertex pilots it enters. */
    const uint64_t view_storage = 0x7A5000u;
    recorder.draw.views[0].target_words[0] = view_storage;
    uint8_t vertex_calls[2][128], fragment_calls[2][128];
    uint8_t *mains[2];
    for (int i = 0; i < 2; ++i) {
        vkp_draw_scheduler_draw_slot(&sched(), &builder, &recorder.draw);
        vkp_draw_scheduler_set_draw_program(&sched(), &program, 0, vertex_calls[i]);
        vkp_draw_scheduler_set_draw_program(&sched(), &program, 9, fragment_calls[i]);
        vkp_draw_scheduler_scan_helper_call(&sched(), &builder, &program);
        mains[i] = job(6);
        vkp_draw_scheduler_add_draw(&sched(), &recorder, &recorder.draw, nullptr, nullptr, mains[i], nullptr,
                                    nullptr, nullptr);
    }
    vkp_draw_batch *batch = sched().batch;
    uint8_t *batch_job = sched().batch_job;
    ASSERT_TRUE(batch && batch_job);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(u64_at(batch->stage0_table, 16 * i), reinterpret_cast<uintptr_t>(vertex_calls[i]));
        EXPECT_EQ(u64_at(batch->stage0_table, 16 * i + 8), 0x1000u);
        EXPECT_EQ(u64_at(batch->stage9_table, 16 * i), reinterpret_cast<uintptr_t>(fragment_calls[i]));
        EXPECT_EQ(u64_at(batch->stage9_table, 16 * i + 8), 0x2000u);
    }
    EXPECT_EQ(u64_at(batch->stage0_table, 16 * 2 + 8), 0u) << "no third draw";
    const uint64_t batch_dcd = reinterpret_cast<uintptr_t>(batch_job) + 64;
    EXPECT_EQ(u64_at(batch_dcd, 112), view_storage) << "the batch job runs in the view's thread storage";
    EXPECT_EQ(view_base(batch_dcd, 0), batch->stage0_table) << "pilot_pc of the batch job";
    EXPECT_EQ(view_base(batch_dcd, 1), batch->stage9_table);

    /* The pilot job: its framebuffer of 35 x 2 slots, frame-shader slot 0
     * in mode 1 running fragment_pilots over the stage-9 table. */
    const uint64_t pilot = batch->pilot_words[0];
    ASSERT_NE(pilot, 0u);
    const uint64_t fbd = u64_at(pilot, 40) & ~63ull;
    EXPECT_EQ(u64_at(fbd, 0) & 0x1FFu, 1u);
    EXPECT_EQ((u64_at(fbd, 32) & 0xFFFFu) + 1, 35u);
    EXPECT_EQ(((u64_at(fbd, 32) >> 16) & 0xFFFFu) + 1, 2u);
    const uint64_t slot = u64_at(fbd, 24);
    const vkp_stage_program *code = dev()->context.backend->programs[23]->programs[VKP_CODE_FRAGMENT];
    EXPECT_EQ(u64_at(u64_at(slot, 56), 0), code->code_address);
    EXPECT_EQ(view_base(slot, 0), batch->stage9_table);
    /* Its renderer state is the program's internal-draw record (the stage
     * behind it at byte 192), made to cover every sample and to test and
     * write nothing; its viewport record scissors to the 35 x 2 pixels. */
    const uint64_t rsd = u64_at(slot, 56);
    EXPECT_EQ(u64_at(rsd, 192), reinterpret_cast<uintptr_t>(code));
    EXPECT_EQ(u64_at(rsd, 32) & 0xFFFFu, 0xFFFFu);
    EXPECT_EQ((u64_at(rsd, 32) >> 24) & 0xFu, 7u) << "byte 35: compare always, no depth write";
    EXPECT_EQ(u64_at(slot, 0) & 2u, 2u);
    const uint64_t viewport = u64_at(slot, 96);
    ASSERT_NE(viewport, 0u);
    EXPECT_EQ(u64_at(viewport, 24), 0x0001002200000000ull) << "scissor (0, 0) to (34, 1)";

    vkp_draw_scheduler_finish(&sched(), &recorder, &recorder.draw);
    EXPECT_EQ(jobs_of(fragment), (std::vector<uint8_t *>{ reinterpret_cast<uint8_t *>(pilot), subpass_job }));
    const std::vector<uint8_t *> gpu = jobs_of(chain);
    ASSERT_FALSE(gpu.empty());
    EXPECT_EQ(gpu.front(), batch_job) << "the batch job before every draw's job";
    recorder.draw.subpass_fragment_chain = nullptr;
}

/* A device that cannot run a stage's pilots refuses the draws of programs
 * with them before anything is recorded; so does a pilot whose code lies
 * in other 4 GiB than the code that jumps to it (the jump names only the
 * low 32 bits of its address). */
TEST_F(vk_draw_scheduler_test, pilots_the_device_cannot_run_refuse_the_draw)
{
    const uint64_t batch_code = sched().binding.program->programs[VKP_CODE_COMPUTE]->code_address;
    const uint64_t pass_code = vkp_pilot_program_code(sched().pilot);
    ASSERT_NE(batch_code, 0u);
    ASSERT_NE(pass_code, 0u);
    vkp_stage_program vertex_pilot = {}, fragment_pilot = {};
    vertex_pilot.code_address = batch_code + 0x1000;
    fragment_pilot.code_address = pass_code + 0x1000;
    vkp_program_record vertex = {}, fragment = {};
    vertex.programs[VKP_CODE_VERTEX_PILOT] = &vertex_pilot;
    fragment.programs[VKP_CODE_FRAGMENT_PILOT] = &fragment_pilot;
    vkp_draw_scheduler bare = sched();
    bare.binding.program = nullptr;
    bare.pilot = nullptr;
    EXPECT_NE(vkp_draw_scheduler_pilot_refusal(&bare, &vertex), nullptr);
    EXPECT_NE(vkp_draw_scheduler_pilot_refusal(&bare, &fragment), nullptr);
    vkp_program_record plain = {};
    EXPECT_EQ(vkp_draw_scheduler_pilot_refusal(&bare, &plain), nullptr);
    EXPECT_EQ(vkp_draw_scheduler_pilot_refusal(&sched(), &vertex), nullptr);
    EXPECT_EQ(vkp_draw_scheduler_pilot_refusal(&sched(), &fragment), nullptr);
    vertex_pilot.code_address = batch_code ^ (1ull << 32);
    fragment_pilot.code_address = pass_code ^ (1ull << 40);
    EXPECT_NE(vkp_draw_scheduler_pilot_refusal(&sched(), &vertex), nullptr);
    EXPECT_NE(vkp_draw_scheduler_pilot_refusal(&sched(), &fragment), nullptr);
}

/* Every batch's pilot frame runs the fragment pilots of its draws: a later
 * draw whose pilots need more thread storage gives every frame of the
 * subpass written so far the larger stack, a draw that needs less changes
 * nothing, and after a reset there is nothing to patch. */
TEST_F(vk_draw_scheduler_test, pilot_frames_take_the_thread_storage_a_later_draw_needs)
{
    vkp_draw_scheduler_reset(&sched());
    vkp_pilot_pass *pilot = sched().pilot;
    ASSERT_NE(pilot, nullptr);
    vkp_stage_program fragment_pilot = {};
    fragment_pilot.code_address = vkp_pilot_program_code(pilot) + 0x80;
    vkp_program_record pilots = {};
    pilots.programs[VKP_CODE_FRAGMENT_PILOT] = &fragment_pilot;
    /* A fragment pilot in the first batch's first draw and in the second
     * batch's second. */
    for (uint32_t n = 0; n < VKP_SCHEDULER_BATCH_DRAWS + 2; ++n) {
        if (n == 0 || n == VKP_SCHEDULER_BATCH_DRAWS + 1)
            pilot_draw(&pilots);
        else
            draw();
    }
    std::vector<const gpu_tsd *> frames;
    for (const vkp_pilot_pending *p = pilot->pending; p; p = p->next)
        frames.push_back(reinterpret_cast<const gpu_tsd *>(at(p->thread_storage)));
    ASSERT_EQ(frames.size(), 2u) << "one pilot frame per batch";
    const gpu_tsd before = *frames[1];

    vkp_stage_program stage = {};
    vkp_program_record program = {};
    program.programs[VKP_CODE_FRAGMENT_PILOT] = &stage;
    program.thread_storage[0] = 1000;       /* 63 units, the shared class of 64 */
    vkp_draw_scheduler_scan_helper_call(&sched(), &builder, &program);
    const uint32_t units = (1000 + pilot->base_storage[0] + pilot->base_storage[1] + 15) / 16;
    const vkp_meta_device_state *meta = dev()->context.backend;
    uint64_t cursor = 0;
    const uint64_t stack = vkp_stack_address(&cursor, units, meta);
    for (const gpu_tsd *t : frames) {
        EXPECT_EQ(t->words[0] & 0x1Fu, vkp_meta_stack_class(units) & 0x1Fu);
        EXPECT_EQ((uint64_t)t->words[3] << 32 | t->words[2], stack);
        EXPECT_EQ(t->words[1], before.words[1]) << "the workgroup word stays";
    }
    const gpu_tsd raised = *frames[0];
    program.thread_storage[0] = 16;
    vkp_draw_scheduler_scan_helper_call(&sched(), &builder, &program);
    EXPECT_EQ(memcmp(frames[0], &raised, sizeof(raised)), 0) << "less changes nothing";

    vkp_draw_scheduler_reset(&sched());
    EXPECT_EQ(pilot->pending, nullptr);
    vkp_pilot_pass_patch_thread_storage(pilot, &builder);
    EXPECT_EQ(memcmp(frames[0], &raised, sizeof(raised)), 0);
}

/* A batch writes its pilot job only when it has fragment-pilot work: a
 * draw's stage-9 entry, first or late in the batch, or pending entries at
 * its close. Without any it writes none, links none in front of the
 * subpass's fragment chain and leaves no frame for a raise to patch; with
 * some, the job lies where the batch start set its space aside, laid out
 * the same wherever the first pilot draw came, and runs before the
 * subpass's jobs. */
TEST_F(vk_draw_scheduler_test, a_batch_writes_its_pilot_job_only_for_fragment_pilot_work)
{
    vkp_pilot_pass *pilot = sched().pilot;
    ASSERT_NE(pilot, nullptr);
    vkp_stage_program fragment_pilot = {};
    fragment_pilot.descriptor_address = 0x2000;
    fragment_pilot.code_address = vkp_pilot_program_code(pilot) + 0x80;
    vkp_program_record pilots = {};
    pilots.programs[VKP_CODE_FRAGMENT_PILOT] = &fragment_pilot;
    const uint32_t DRAWS = 50, NONE = ~0u, PENDING = ~1u;
    struct layout {
        uint64_t job, fbd;
        uint8_t bytes[64];
    };
    std::vector<layout> seen;
    for (const uint32_t first_pilot : { NONE, 0u, 37u, DRAWS - 1, PENDING }) {
        SCOPED_TRACE(first_pilot);
        ASSERT_TRUE(reserve_again());
        vkp_draw_scheduler_reset(&sched());
        vkp_job_chain *fragment = vkp_job_builder_new_chain(&builder, VKP_CHAIN_FRAGMENT, 1);
        uint8_t *subpass_job = job(9);
        vkp_job_chain_link(fragment, subpass_job);
        recorder.draw.subpass_fragment_chain = fragment;
        vkp_draw_scheduler_draw_slot(&sched(), &builder, &recorder.draw);
        uint8_t *space = sched().pilot_gpu;
        for (uint32_t n = 0; n < DRAWS; ++n) {
            if (n >= first_pilot)
                pilot_draw(&pilots);
            else
                draw();
            ASSERT_EQ(sched().batch->pilot_words[0] != 0, n >= first_pilot) << "written at the first pilot draw";
        }
        vkp_draw_batch *batch = sched().batch;
        ASSERT_NE(space, nullptr);
        if (first_pilot == PENDING) {
            uint64_t value = 7;
            int target;
            vkp_draw_scheduler_push_pending(&sched(), &target, &value, 1, 2);
        }
        vkp_draw_scheduler_finish(&sched(), &recorder, &recorder.draw);
        const uint64_t pilot_job = batch->pilot_words[0];
        if (first_pilot == NONE) {
            EXPECT_EQ(pilot_job, 0u);
            EXPECT_EQ(pilot->pending, nullptr) << "no frame to patch";
            EXPECT_EQ(jobs_of(fragment), (std::vector<uint8_t *>{ subpass_job }));
            recorder.draw.subpass_fragment_chain = nullptr;
            continue;
        }
        ASSERT_NE(pilot_job, 0u);
        EXPECT_EQ(jobs_of(fragment), (std::vector<uint8_t *>{ at(pilot_job), subpass_job }));
        ASSERT_NE(pilot->pending, nullptr);
        EXPECT_EQ(pilot->pending->next, nullptr) << "one frame";
        const uint64_t base = reinterpret_cast<uintptr_t>(space);
        ASSERT_GE(pilot_job, base);
        EXPECT_LE(pilot_job + 64 - base, sched().pilot_gpu_bytes) << "inside the space set aside";
        layout l = {};
        l.job = pilot_job - base;
        l.fbd = (u64_at(pilot_job, 40) & ~63ull) - base;
        memcpy(l.bytes, at(pilot_job), 64);
        memset(l.bytes + VKP_JOB_NEXT, 0, 8);  /* the next-job link */
        memset(l.bytes + 40, 0, 8);            /* the framebuffer's address */
        if (!seen.empty()) {
            EXPECT_EQ(l.job, seen[0].job);
            EXPECT_EQ(l.fbd, seen[0].fbd);
            for (uint32_t b = 0; b < 64; ++b)
                EXPECT_EQ(l.bytes[b], seen[0].bytes[b]) << "byte " << b;
        }
        seen.push_back(l);
        recorder.draw.subpass_fragment_chain = nullptr;
    }
    EXPECT_EQ(seen.size(), 4u);
}

/* A batch's late pilot job takes the thread storage its draw raised when
 * it is the first frame since the reset, and the stack the earlier frames
 * share (raised for them all) when it is not. */
TEST_F(vk_draw_scheduler_test, a_late_pilot_job_takes_the_storage_its_draw_needs)
{
    vkp_pilot_pass *pilot = sched().pilot;
    ASSERT_NE(pilot, nullptr);
    const vkp_meta_device_state *meta = dev()->context.backend;
    vkp_stage_program fragment_pilot = {};
    fragment_pilot.code_address = vkp_pilot_program_code(pilot) + 0x80;
    vkp_program_record small = {}, large = {};
    small.programs[VKP_CODE_FRAGMENT_PILOT] = large.programs[VKP_CODE_FRAGMENT_PILOT] = &fragment_pilot;
    large.thread_storage[0] = 1000;         /* 63 units and more: the shared class of 64 */
    auto stack_of = [](const vkp_pilot_pending *frame) {
        const auto *t = reinterpret_cast<const gpu_tsd *>(static_cast<uintptr_t>(frame->thread_storage));
        return std::make_pair(t->words[0] & 0x1Fu, (uint64_t)t->words[3] << 32 | t->words[2]);
    };
    const uint32_t units = (1000 + pilot->base_storage[0] + pilot->base_storage[1] + 15) / 16;
    uint64_t cursor = 0;
    const auto raised = std::make_pair(vkp_meta_stack_class(units) & 0x1Fu, vkp_stack_address(&cursor, units, meta));

    ASSERT_TRUE(reserve_again());
    vkp_draw_scheduler_reset(&sched());
    draw();
    pilot_draw(&large);
    ASSERT_NE(pilot->pending, nullptr);
    EXPECT_EQ(stack_of(pilot->pending), raised) << "the first frame, after its draw's raise";

    ASSERT_TRUE(reserve_again());
    vkp_draw_scheduler_reset(&sched());
    pilot_draw(&small);
    for (uint32_t n = 1; n < VKP_SCHEDULER_BATCH_DRAWS + 3; ++n)
        draw();
    pilot_draw(&large);
    ASSERT_TRUE(pilot->pending && pilot->pending->next);
    EXPECT_EQ(pilot->pending->next->next, nullptr);
    EXPECT_EQ(stack_of(pilot->pending), raised) << "the second frame shares the raised stack";
    EXPECT_EQ(stack_of(pilot->pending->next), raised) << "the first frame, patched";
}

/* The pilot pass of a batch of 64: S = 70 slots on a 35 x 2 framebuffer;
 * the thread limit of a register mode (0 gives 64, 2 gives 32, 1 and 3
 * none) and the copied descriptor's mode raised to what the batch's
 * stage-9 programs need. */
TEST_F(vk_draw_scheduler_test, pilot_pass_slots_register_limits_and_modes)
{
    vkp_pilot_pass pass = sched().pilot_pass;
    EXPECT_EQ(pass.slots, 70u);
    EXPECT_EQ(pass.bounds[2], 34u);
    EXPECT_EQ(pass.bounds[3], 1u);
    vkp_pilot_pass odd;
    vkp_pilot_pass_init(&odd, dev()->context.backend, 63);
    EXPECT_EQ(odd.bounds[2], 34u) << "69 slots round the width up";

    uint8_t descriptor[64] = {};
    vkp_stage_program stage = {};
    stage.descriptor = descriptor;
    vkp_program_record program = {};
    program.programs[VKP_CODE_FRAGMENT] = &stage;
    pass.crc_program = &program;
    pass.program = &program;
    const uint32_t limits[4] = { 64, 0, 32, 0 };
    for (uint32_t mode = 0; mode < 4; ++mode) {
        descriptor[17] = (uint8_t)(mode << 4 | 0x3u);
        EXPECT_EQ(vkp_pilot_register_limit(&pass), limits[mode]) << mode;
    }

    uint8_t copy[64] = {};
    pass.copied_state = copy;
    descriptor[17] = 2u << 4;                 /* the program allows 32 threads */
    copy[17] = 0x13;
    vkp_pilot_raise_register_mode(&pass, 32);
    EXPECT_EQ(copy[17], 0x13) << "32 are allowed";
    vkp_pilot_raise_register_mode(&pass, 64);
    EXPECT_EQ(copy[17], 0x03) << "mode 0 for more than 32";
    descriptor[17] = 1u << 4;                 /* none allowed */
    vkp_pilot_raise_register_mode(&pass, 16);
    EXPECT_EQ(copy[17], 0x23) << "mode 2 for at most 32";
    pass.copied_state = nullptr;
    vkp_pilot_raise_register_mode(&pass, 64);  /* no copy: nothing to raise */
}
