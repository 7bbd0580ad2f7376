/* Query pools, timestamps, query-pool resets, barrier jobs and events: what
 * vkGetQueryPoolResults makes of result memory, the jobs and chains the
 * recorder writes, and what the simulated GPU does with them. */
#include <string.h>

#include <vector>

#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/tests/vk_test_util.h"
#include "vulkan/tests/vk_transfer_fixture.h"
#include "tests/zuno_test_faults.h"

namespace {

struct job_at {
    uint64_t job;
};

class vk_query_test : public vk_transfer_test {
protected:
    std::vector<VkQueryPool> pools;
    std::vector<VkEvent> events;

    void TearDown() override
    {
        vkDeviceWaitIdle(device);
        for (VkQueryPool p : pools)
            vkDestroyQueryPool(device, p, &cb);
        for (VkEvent e : events)
            vkDestroyEvent(device, e, &cb);
        vk_transfer_test::TearDown();
    }
    VkQueryPool make_pool(VkQueryType type, uint32_t count)
    {
        VkQueryPoolCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        info.queryType = type;
        info.queryCount = count;
        VkQueryPool p = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateQueryPool(device, &info, &cb, &p), VK_SUCCESS);
        pools.push_back(p);
        return p;
    }
    VkEvent make_event()
    {
        VkEventCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
        VkEvent e = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateEvent(device, &info, &cb, &e), VK_SUCCESS);
        events.push_back(e);
        return e;
    }
    static uint64_t *slots(VkQueryPool p)
    {
        return reinterpret_cast<uint64_t *>((uintptr_t)vkp_query_pool_from_handle(p)->results);
    }
    zuno_sim_job_counts write_value_jobs() { return zuno_sim_get_job_counts(fd(), 2); }
    /* A square single-level RGBA8 image of `layers` layers, no memory. */
    VkImage make_image(uint32_t size, uint32_t layers, VkImageUsageFlags usage)
    {
        VkImageCreateInfo i = {};
        i.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        i.imageType = VK_IMAGE_TYPE_2D;
        i.format = VK_FORMAT_R8G8B8A8_UNORM;
        i.extent = { size, size, 1 };
        i.mipLevels = 1;
        i.arrayLayers = layers;
        i.samples = VK_SAMPLE_COUNT_1_BIT;
        i.tiling = VK_IMAGE_TILING_OPTIMAL;
        i.usage = usage;
        VkImage image = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateImage(device, &i, &cb, &image), VK_SUCCESS);
        return image;
    }
    void expect_fault(VkCommandBuffer b, const uint8_t *watched, size_t bytes, uint8_t value);
    /* Jobs of a chain, first to last. */
    static std::vector<job_at> jobs(const vkp_job_chain *chain)
    {
        std::vector<job_at> out;
        for (uint64_t j = chain->first_job; j; j = at<uint64_t>(j, 24))
            out.push_back({ j });
        return out;
    }
};

/* ---- Results on the host ------------------------------------------------------- */

/* The flag matrix over one occlusion and one timestamp pool whose result
 * memory holds what the GPU would have written. */
TEST_F(vk_query_test, results_follow_the_flags)
{
    VkQueryPool ts = make_pool(VK_QUERY_TYPE_TIMESTAMP, 3);
    VkQueryPool oc = make_pool(VK_QUERY_TYPE_OCCLUSION, 2);
    slots(ts)[0] = 7;
    slots(ts)[1] = 0;                               /* not written: not available */
    slots(ts)[2] = (1ull << 32) + 5;
    slots(oc)[0] = (1ull << 32) + 5;                /* value, available */
    slots(oc)[1] = 1;
    slots(oc)[2] = 9;                               /* value, not available */
    slots(oc)[3] = 0;

    const uint32_t X = 0xEEEEEEEEu;                 /* untouched */
    struct results_case {
        const char *name;
        VkQueryPool *pool;
        VkQueryResultFlags flags;
        VkDeviceSize stride;
        VkResult result;
        std::vector<uint32_t> words;                /* 32-bit words of the output */
    };
    const uint32_t SAT = 0xFFFFFFFFu;
    const results_case cases[] = {
        { "32-bit", &ts, 0, 4, VK_NOT_READY, { 7, X, SAT } },
        { "32-bit partial", &ts, VK_QUERY_RESULT_PARTIAL_BIT, 4, VK_SUCCESS, { 7, 0, SAT } },
        { "32-bit availability", &ts, VK_QUERY_RESULT_WITH_AVAILABILITY_BIT, 8, VK_NOT_READY,
          { 7, 1, X, 0, SAT, 1 } },
        { "64-bit", &ts, VK_QUERY_RESULT_64_BIT, 8, VK_NOT_READY, { 7, 0, X, X, 5, 1 } },
        { "64-bit availability partial", &ts,
          VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT | VK_QUERY_RESULT_PARTIAL_BIT,
          16, VK_SUCCESS, { 7, 0, 1, 0, 0, 0, 0, 0, 5, 1, 1, 0 } },
        { "wait with nothing pending", &ts, VK_QUERY_RESULT_WAIT_BIT, 4, VK_NOT_READY, { 7, X, SAT } },
        { "occlusion 32-bit", &oc, VK_QUERY_RESULT_WITH_AVAILABILITY_BIT, 8, VK_NOT_READY,
          { SAT, 1, X, 0 } },
        { "occlusion 64-bit partial", &oc, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_PARTIAL_BIT, 8,
          VK_SUCCESS, { 5, 1, 9, 0 } },
    };
    for (const results_case &c : cases) {
        const uint32_t count = c.pool == &ts ? 3 : 2;
        std::vector<uint32_t> out(c.words.size(), X);
        EXPECT_EQ(vkGetQueryPoolResults(device, *c.pool, 0, count, out.size() * 4, out.data(),
                                        c.stride, c.flags),
                  c.result)
            << c.name;
        EXPECT_EQ(out, c.words) << c.name;
    }

    /* No queries: success, nothing touched. */
    uint32_t untouched = X;
    EXPECT_EQ(vkGetQueryPoolResults(device, ts, 1, 0, 4, &untouched, 4, 0), VK_SUCCESS);
    EXPECT_EQ(untouched, X);
}

/* Pools of no queries have nothing; other types get no result memory; the
 * counting allocator sees everything freed at the end. */
TEST_F(vk_query_test, pools_of_every_shape_create_and_destroy)
{
    VkQueryPool empty = make_pool(VK_QUERY_TYPE_TIMESTAMP, 0);
    EXPECT_EQ(vkp_query_pool_from_handle(empty)->queries, nullptr);
    EXPECT_EQ(vkp_query_pool_from_handle(empty)->results, 0u);
    VkQueryPool stats = make_pool(VK_QUERY_TYPE_PIPELINE_STATISTICS, 4);
    EXPECT_EQ(vkp_query_pool_from_handle(stats)->results, 0u);
    VkQueryPool oc = make_pool(VK_QUERY_TYPE_OCCLUSION, 3);
    const vkp_query_pool *p = vkp_query_pool_from_handle(oc);
    const uint16_t cores = vkp_device_from_handle(device)->context.backend->core_range;
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p->queries[i].result, p->results + 16 * i);
        EXPECT_EQ(p->queries[i].counters_size, 8u * cores);
        EXPECT_EQ(p->queries[i].counters.gpu_va % 64, 0u);
    }
    vkDestroyQueryPool(device, VK_NULL_HANDLE, &cb);
}

/* ---- Recorded jobs ----------------------------------------------------------- */

/* Resets: n + 1 fills for occlusion (slots, then each counter block), one
 * for timestamps, none for types with nothing to clear. */
TEST_F(vk_query_test, resets_record_one_fill_per_block)
{
    VkQueryPool oc = make_pool(VK_QUERY_TYPE_OCCLUSION, 10);
    VkQueryPool ts = make_pool(VK_QUERY_TYPE_TIMESTAMP, 10);
    VkQueryPool stats = make_pool(VK_QUERY_TYPE_PIPELINE_STATISTICS, 10);
    struct reset_case { VkQueryPool pool; uint32_t first, count, fills; };
    const reset_case cases[] = { { oc, 0, 10, 11 }, { oc, 7, 3, 4 }, { ts, 0, 10, 1 }, { stats, 0, 10, 0 } };
    for (const reset_case &c : cases) {
        VkCommandBuffer b = begin();
        vkCmdResetQueryPool(b, c.pool, c.first, c.count);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        vkp_command_recorder *r = recorder(b);
        if (c.fills == 0) {
            EXPECT_EQ(r->chain_count, 0u);
            continue;
        }
        ASSERT_EQ(r->chain_count, 1u);
        EXPECT_EQ(r->first_chain->stream_mask, (uint32_t)VKP_META_STREAM_EXTENDED);
        EXPECT_EQ(jobs(r->first_chain).size(), c.fills);
    }
}

/* Two barriers in a row share one chain; a zero target records nothing. */
TEST_F(vk_query_test, barrier_jobs_share_a_chain_and_skip_zero_targets)
{
    mapped_buffer &words = make_buffer(64, 0xFF);
    VkCommandBuffer b = begin();
    vkp_command_recorder *r = recorder(b);
    vkp_job_request request = {};
    vkp_barrier_jobs_require(&request, 0, 2);
    EXPECT_EQ(request.host.size, 256u);
    EXPECT_EQ(request.gpu.size, 272u);
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, r->memory, r->device);
    ASSERT_EQ(vkp_job_reserve(&builder, &request, r), VKP_OK);
    const uint64_t zero = 0, first = address(words), second = address(words) + 8;
    vkp_record_barrier(&builder, r, 4, 8, &zero, nullptr);
    EXPECT_EQ(r->chain_count, 0u);
    vkp_record_barrier(&builder, r, 4, 8, &first, nullptr);
    vkp_record_barrier(&builder, r, 2, 4, &second, nullptr);
    vkp_job_commit(&builder);
    ASSERT_EQ(r->chain_count, 1u);
    const vkp_job_chain *chain = r->first_chain;
    EXPECT_EQ(chain->stream_mask, 0x10u | 4u | 2u);
    EXPECT_EQ(chain->flags_mask, 8u | 4u);
    const std::vector<job_at> js = jobs(chain);
    ASSERT_EQ(js.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(at<uint8_t>(js[i].job, 16), 5u);
        EXPECT_EQ(at<uint8_t>(js[i].job, 17), 1u);
        EXPECT_EQ(at<uint16_t>(js[i].job, 18), 2u + i);
        EXPECT_EQ(at<uint64_t>(js[i].job, 32), i ? second : first);
        EXPECT_EQ(at<uint32_t>(js[i].job, 40), 3u);
        EXPECT_EQ(at<uint64_t>(js[i].job - 8, 0), 2u);          /* saved type */
    }
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    ASSERT_EQ(submit(b), VK_SUCCESS);
    EXPECT_EQ(at<uint64_t>(first), 0u);
    EXPECT_EQ(at<uint64_t>(second), 0u);
    EXPECT_EQ(words.data[16], 0xFF);
    EXPECT_EQ(write_value_jobs().modelled, 2u);
    EXPECT_EQ(write_value_jobs().unmodelled, 0u);
}

/* Timestamps: the request grows per view; in a two-view subpass two jobs
 * write consecutive slots, and both queries are linked to the chain. */
TEST_F(vk_query_test, timestamps_write_one_job_per_view)
{
    vkp_job_request pair[2];
    vkp_meta_timestamp_request_init(pair);
    const vkp_job_request two = vkp_meta_timestamp_request(pair, 2);
    EXPECT_EQ(two.host.size, pair[0].host.size + 2 * pair[1].host.size);
    EXPECT_EQ(two.gpu.size, 2 * 136u);
    EXPECT_EQ(two.gpu.alignment, 64u);

    VkQueryPool ts = make_pool(VK_QUERY_TYPE_TIMESTAMP, 4);
    VkCommandBuffer b = begin();
    vkp_command_recorder *r = recorder(b);
    static const int subpass = 0;
    r->active_subpass = &subpass;                   /* a subpass with views 0 and 2 */
    r->active_view_mask = 0x5;
    vkCmdWriteTimestamp(b, VK_PIPELINE_STAGE_TRANSFER_BIT, ts, 1);
    r->active_subpass = nullptr;
    r->active_view_mask = 0;
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    ASSERT_EQ(r->chain_count, 1u);
    EXPECT_TRUE(r->first_chain->stream_mask & 0x20u);
    const std::vector<job_at> js = jobs(r->first_chain);
    ASSERT_EQ(js.size(), 2u);
    for (uint32_t v = 0; v < 2; ++v) {
        EXPECT_EQ(at<uint32_t>(js[v].job, 40), 2u);
        EXPECT_EQ(at<uint64_t>(js[v].job, 32), vkp_query_pool_from_handle(ts)->results + 8 * (1 + v));
    }
    ASSERT_EQ(submit(b), VK_SUCCESS);
    uint64_t values[4];
    EXPECT_EQ(vkGetQueryPoolResults(device, ts, 0, 4, sizeof(values), values, 8,
                                    VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_PARTIAL_BIT),
              VK_SUCCESS);
    EXPECT_EQ(values[0], 0u);
    EXPECT_NE(values[1], 0u);
    EXPECT_NE(values[2], 0u);
    EXPECT_EQ(values[3], 0u);
}

/* ---- On the simulated GPU ----------------------------------------------------- */

/* Timestamps around a fill, in two submissions of freshly reset queries:
 * every value comes from the GPU and they increase. */
TEST_F(vk_query_test, gpu_timestamps_increase_across_submissions)
{
    VkQueryPool ts = make_pool(VK_QUERY_TYPE_TIMESTAMP, 4);
    mapped_buffer &dst = make_buffer(4096);
    slots(ts)[0] = slots(ts)[1] = slots(ts)[2] = slots(ts)[3] = 0x1234;   /* stale */
    uint64_t last = 0;
    for (uint32_t round = 0; round < 2; ++round) {
        const uint32_t q = 2 * round;
        VkCommandBuffer b = begin();
        vkCmdResetQueryPool(b, ts, q, 2);
        vkCmdWriteTimestamp(b, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, ts, q);
        vkCmdFillBuffer(b, dst.buffer, 0, 4096, round);
        vkCmdWriteTimestamp(b, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, ts, q + 1);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        ASSERT_EQ(submit_with(b, VK_NULL_HANDLE), VK_SUCCESS);
        /* The wait is the query's own: no fence, no idle wait. */
        uint64_t values[2];
        ASSERT_EQ(vkGetQueryPoolResults(device, ts, q, 2, sizeof(values), values, 8,
                                        VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
                  VK_SUCCESS);
        EXPECT_NE(values[0], 0x1234u);
        EXPECT_GT(values[0], last);
        EXPECT_GE(values[1], values[0]);
        last = values[1];
    }
    EXPECT_EQ(write_value_jobs().modelled, 4u);
    EXPECT_EQ(write_value_jobs().unmodelled, 0u);
}

/* A query whose submission failed reports the lost device to a waiting
 * reader instead of a value that never comes. */
TEST_F(vk_query_test, waiting_on_a_failed_submission_reports_device_lost)
{
    VkQueryPool ts = make_pool(VK_QUERY_TYPE_TIMESTAMP, 1);
    VkCommandBuffer b = begin();
    vkCmdWriteTimestamp(b, VK_PIPELINE_STAGE_TRANSFER_BIT, ts, 0);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    zuno_sim_fail_atom(fd(), 1, 0);
    zuno_sim_fail_atom(fd(), 0, 0);
    ASSERT_EQ(submit_with(b, VK_NULL_HANDLE), VK_SUCCESS);
    uint64_t value = 0;
    EXPECT_EQ(vkGetQueryPoolResults(device, ts, 0, 1, 8, &value, 8,
                                    VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
              VK_ERROR_DEVICE_LOST);
}

/* Events: one set by the GPU is seen by the host; a GPU wait holds later
 * work of its submission until the host sets the event. */
TEST_F(vk_query_test, events_pass_between_host_and_gpu)
{
    VkEvent gpu_set = make_event(), host_set = make_event();
    VkCommandBuffer setter = begin();
    vkCmdSetEvent(setter, gpu_set, VK_PIPELINE_STAGE_TRANSFER_BIT);
    ASSERT_EQ(vkEndCommandBuffer(setter), VK_SUCCESS);
    EXPECT_EQ(recorder(setter)->first_chain->kind, VKP_CHAIN_SET_EVENT);
    EXPECT_EQ(recorder(setter)->current_chain, nullptr);
    ASSERT_EQ(submit(setter), VK_SUCCESS);
    EXPECT_EQ(vkGetEventStatus(device, gpu_set), VK_EVENT_SET);

    VkCommandBuffer resetter = begin();
    vkCmdResetEvent(resetter, gpu_set, VK_PIPELINE_STAGE_TRANSFER_BIT);
    ASSERT_EQ(vkEndCommandBuffer(resetter), VK_SUCCESS);
    ASSERT_EQ(submit(resetter), VK_SUCCESS);
    EXPECT_EQ(vkGetEventStatus(device, gpu_set), VK_EVENT_RESET);

    mapped_buffer &dst = make_buffer(256);
    VkCommandBuffer waiter = begin();
    vkCmdWaitEvents(waiter, 1, &host_set, VK_PIPELINE_STAGE_HOST_BIT,
                    VK_PIPELINE_STAGE_TRANSFER_BIT, 0, nullptr, 0, nullptr, 0, nullptr);
    vkCmdFillBuffer(waiter, dst.buffer, 0, 256, 0x01020304u);
    ASSERT_EQ(vkEndCommandBuffer(waiter), VK_SUCCESS);
    vkp_command_recorder *r = recorder(waiter);
    ASSERT_EQ(r->chain_count, 2u);
    EXPECT_EQ(r->first_chain->kind, VKP_CHAIN_WAIT_EVENT);
    EXPECT_NE(r->first_chain->stage_word, 0u);
    EXPECT_EQ(r->last_chain->kind, VKP_CHAIN_GPU);

    VkFenceCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence f = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(device, &fi, &cb, &f), VK_SUCCESS);
    ASSERT_EQ(submit_with(waiter, f), VK_SUCCESS);
    /* Nothing can complete the fill before the event is set. */
    EXPECT_EQ(vkWaitForFences(device, 1, &f, VK_TRUE, 0), VK_TIMEOUT);
    EXPECT_EQ(dst.data[0], GUARD);
    ASSERT_EQ(vkSetEvent(device, host_set), VK_SUCCESS);
    ASSERT_EQ(vkWaitForFences(device, 1, &f, VK_TRUE, 60000000000ull), VK_SUCCESS);
    EXPECT_EQ(at<uint32_t>(address(dst), 252), 0x01020304u);
    vkDestroyFence(device, f, &cb);
}


/* ---- Query copies and occlusion processing ------------------------------------- */

/* The copy job's records: the pool's and the destination's views at their
 * 64-byte-rounded addresses, every slot's offset, and the parameter word. */
TEST_F(vk_query_test, a_query_copy_records_its_views_and_parameters)
{
    VkQueryPool oc = make_pool(VK_QUERY_TYPE_OCCLUSION, 8);
    VkQueryPool ts = make_pool(VK_QUERY_TYPE_TIMESTAMP, 8);
    mapped_buffer &dst = make_buffer(4096);
    struct copy_case {
        VkQueryPool *pool;
        uint32_t first, count;
        VkDeviceSize offset, stride;
        VkQueryResultFlags flags;
        uint32_t e, params;
    };
    const copy_case cases[] = {
        { &oc, 3, 2, 0x44, 24, 0, 16, 0xB },
        { &ts, 1, 5, 0x44, 24, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT, 8, 0 },
        { &ts, 0, 8, 0, 4, VK_QUERY_RESULT_PARTIAL_BIT, 8, 0x7 },
        { &oc, 0, 0, 8, 8, VK_QUERY_RESULT_64_BIT, 16, 0xA },           /* still one job */
    };
    for (const copy_case &c : cases) {
        VkCommandBuffer b = begin();
        vkCmdCopyQueryPoolResults(b, *c.pool, c.first, c.count, dst.buffer, c.offset, c.stride,
                                  c.flags);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        vkp_command_recorder *r = recorder(b);
        ASSERT_EQ(r->chain_count, 1u);
        EXPECT_EQ(r->first_chain->stream_mask, 0x28u);
        const std::vector<job_at> js = jobs(r->first_chain);
        ASSERT_EQ(js.size(), 1u);
        const recorded_job j(js[0].job);
        const uint64_t s = vkp_query_pool_from_handle(*c.pool)->results + c.e * c.first;
        const uint64_t d = address(dst) + c.offset;
        EXPECT_EQ(j.uniform(0), c.count);
        EXPECT_EQ(j.uniform(1), c.params) << c.params;
        const vkp_attribute_buffer_record pool_view = j.buffer(0), dst_view = j.buffer(2);
        EXPECT_EQ(pool_view.address_kind[0] & ~63u, (uint32_t)(s & ~63ull));
        EXPECT_EQ(pool_view.stride, c.e);
        EXPECT_EQ(pool_view.size, s % 64 + c.e * c.count);
        EXPECT_EQ(dst_view.address_kind[0] & ~63u, (uint32_t)(d & ~63ull));
        EXPECT_EQ(dst_view.stride, (uint32_t)c.stride);
        EXPECT_EQ(dst_view.size, d % 64 + c.count * c.stride);
        const uint32_t offsets[6] = { 0, 8, 0, 4, 0, 8 };
        for (uint32_t slot = 0; slot < 6; ++slot)
            EXPECT_EQ(j.attribute(slot).offset, (slot < 2 ? s : d) % 64 + offsets[slot]) << slot;
        EXPECT_EQ(r->first_chain->flags_mask, 0u);
    }
    VkCommandBuffer waiting = begin();
    vkCmdCopyQueryPoolResults(waiting, ts, 0, 1, dst.buffer, 0, 8, VK_QUERY_RESULT_WAIT_BIT);
    ASSERT_EQ(vkEndCommandBuffer(waiting), VK_SUCCESS);
    EXPECT_EQ(recorder(waiting)->first_chain->flags_mask, 0x20u);
}

/* What the GPU copies is byte for byte what vkGetQueryPoolResults writes
 * for the same flags and stride, written and unwritten queries alike. */
TEST_F(vk_query_test, gpu_copies_match_host_results)
{
    VkQueryPool ts = make_pool(VK_QUERY_TYPE_TIMESTAMP, 4);
    VkQueryPool oc = make_pool(VK_QUERY_TYPE_OCCLUSION, 3);
    slots(oc)[0] = (1ull << 32) + 3;            /* saturates as 32 bits */
    slots(oc)[1] = 1;
    slots(oc)[2] = 77;                          /* not available */
    slots(oc)[3] = 0;
    slots(oc)[4] = 5;
    slots(oc)[5] = 1;
    {
        VkCommandBuffer b = begin();                /* queries 0 and 2 written by the GPU */
        vkCmdResetQueryPool(b, ts, 0, 4);
        vkCmdWriteTimestamp(b, VK_PIPELINE_STAGE_TRANSFER_BIT, ts, 0);
        vkCmdWriteTimestamp(b, VK_PIPELINE_STAGE_TRANSFER_BIT, ts, 2);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        ASSERT_EQ(submit(b), VK_SUCCESS);
    }
    slots(ts)[2] |= 1ull << 40;                 /* a value above 32 bits */
    const VkQueryResultFlags W = VK_QUERY_RESULT_64_BIT, A = VK_QUERY_RESULT_WITH_AVAILABILITY_BIT,
                             P = VK_QUERY_RESULT_PARTIAL_BIT;
    struct flags_case { VkQueryPool *pool; uint32_t count; VkQueryResultFlags flags; VkDeviceSize stride; };
    const flags_case cases[] = {
        { &ts, 4, 0, 4 }, { &ts, 4, A, 8 }, { &ts, 4, W, 8 }, { &ts, 4, W | A, 16 },
        { &ts, 4, P, 12 }, { &ts, 4, W | A | P, 24 }, { &oc, 3, 0, 4 }, { &oc, 3, A | P, 8 },
        { &oc, 3, W | A, 16 },
    };
    mapped_buffer &dst = make_buffer(4096);
    for (const flags_case &c : cases) {
        memset(dst.data, GUARD, (size_t)dst.size);
        VkCommandBuffer b = begin();
        vkCmdCopyQueryPoolResults(b, *c.pool, 0, c.count, dst.buffer, 100, c.stride, c.flags);
        ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
        ASSERT_EQ(submit(b), VK_SUCCESS);
        std::vector<uint8_t> want(dst.size, GUARD);
        vkGetQueryPoolResults(device, *c.pool, 0, c.count, (size_t)(c.count * c.stride),
                              want.data() + 100, c.stride, c.flags);
        EXPECT_EQ(memcmp(dst.data, want.data(), want.size()), 0) << c.flags << " " << c.stride;
    }
    EXPECT_EQ(compute_jobs().unmodelled, 0u);
}

/* Occlusion: draws count into per-core counters (written here as the GPU
 * would); ending the query sums them into the result and makes it
 * available, with one job per query. */
TEST_F(vk_query_test, ending_an_occlusion_query_sums_the_core_counters)
{
    VkQueryPool oc = make_pool(VK_QUERY_TYPE_OCCLUSION, 2);
    const vkp_query *queries = vkp_query_pool_from_handle(oc)->queries;
    const uint16_t cores = vkp_device_from_handle(device)->context.backend->core_range;
    ASSERT_GT(cores, 0u);
    VkCommandBuffer b = begin();
    vkCmdResetQueryPool(b, oc, 0, 2);
    vkCmdBeginQuery(b, oc, 1, VK_QUERY_CONTROL_PRECISE_BIT);
    vkp_draw_state *draw = &recorder(b)->draw;
    EXPECT_EQ(draw->active_query, &queries[1]);
    EXPECT_EQ(draw->active_query_mode, 3u);
    vkCmdEndQuery(b, oc, 1);
    EXPECT_EQ(draw->active_query, nullptr);
    EXPECT_EQ(draw->active_query_mode, 0u);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);

    /* The reset clears the counters before the draws; the draws run
     * between reset and end, so write the counts when the reset has run:
     * here, by submitting the reset alone first. */
    VkCommandBuffer reset = begin();
    vkCmdResetQueryPool(reset, oc, 0, 2);
    ASSERT_EQ(vkEndCommandBuffer(reset), VK_SUCCESS);
    ASSERT_EQ(submit(reset), VK_SUCCESS);
    uint64_t expected = 0;
    auto *counters = reinterpret_cast<uint64_t *>((uintptr_t)queries[1].counters.gpu_va);
    for (uint32_t c = 0; c < cores; ++c) {
        EXPECT_EQ(counters[c], 0u);
        counters[c] = 1000 + c;
        expected += 1000 + c;
    }
    VkCommandBuffer end = begin();
    vkCmdBeginQuery(end, oc, 1, 0);
    vkCmdEndQuery(end, oc, 1);
    ASSERT_EQ(vkEndCommandBuffer(end), VK_SUCCESS);
    ASSERT_EQ(jobs(recorder(end)->first_chain).size(), 1u);
    ASSERT_EQ(submit_with(end, VK_NULL_HANDLE), VK_SUCCESS);
    uint64_t out[4] = {};
    EXPECT_EQ(vkGetQueryPoolResults(device, oc, 0, 2, sizeof(out), out, 16,
                                    VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT),
              VK_NOT_READY);                     /* query 0 was never ended */
    EXPECT_EQ(vkGetQueryPoolResults(device, oc, 1, 1, 16, out, 16,
                                    VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT |
                                        VK_QUERY_RESULT_WITH_AVAILABILITY_BIT),
              VK_SUCCESS);
    EXPECT_EQ(out[0], expected);
    EXPECT_EQ(out[1], 1u);
    EXPECT_EQ(compute_jobs().unmodelled, 0u);
}


/* Address waits and signals of presentable images become chains of their
 * own; tile-buffer words are cleared by write-value jobs that join an
 * unmarked GPU chain or start one after an event chain. */
TEST_F(vk_query_test, present_transitions_and_tile_buffer_writes_record_their_chains)
{
    VkCommandBuffer b = begin();
    vkp_command_recorder *r = recorder(b);
    const uint64_t addresses[2] = { 0x10000, 0x20040 };
    ASSERT_EQ(vkp_command_recorder_present_transition(r, 8, 0x3F, 2, addresses, 1), VKP_OK);
    ASSERT_EQ(vkp_command_recorder_present_transition(r, 2, 4, 1, addresses, 0), VKP_OK);
    ASSERT_EQ(r->chain_count, 3u);
    EXPECT_EQ(r->current_chain, nullptr);
    const vkp_job_chain *c = r->first_chain;
    const struct { uint8_t kind; uint64_t payload; uint32_t flags_mask, stage_word; } want[] = {
        { VKP_CHAIN_ADDRESS_WAIT, 0x10000, 8 | 16, 0 },
        { VKP_CHAIN_ADDRESS_WAIT, 0x20040, 8 | 16, 0x3F },
        { VKP_CHAIN_ADDRESS_SIGNAL, 0x10000, 2 | 16, 4 },
    };
    for (const auto &w : want) {
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->kind, w.kind);
        EXPECT_EQ(c->payload, w.payload);
        EXPECT_EQ(c->flags_mask, w.flags_mask);
        EXPECT_EQ(c->stage_word, w.stage_word);
        EXPECT_EQ(c->stream_mask, 16u);
        c = c->next;
    }

    mapped_buffer &words = make_buffer(256, 0xFF);
    VkEvent e = make_event();
    vkp_surface_record surface = {};
    ASSERT_EQ(vkp_command_recorder_tile_buffer_write_value(r, 1, 2, &surface), VKP_OK);
    EXPECT_EQ(r->chain_count, 3u);                          /* no tile buffer: nothing */
    surface.tile_buffer_address = address(words);
    vkCmdSetEvent(b, e, VK_PIPELINE_STAGE_TRANSFER_BIT);
    ASSERT_EQ(vkp_command_recorder_tile_buffer_write_value(r, 1, 2, &surface), VKP_OK);
    ASSERT_EQ(r->chain_count, 5u);                          /* after the event: a new chain */
    EXPECT_EQ(r->last_chain->stream_mask, 16u);
    EXPECT_EQ(r->last_chain->flags_mask, 1u);
    EXPECT_EQ(r->last_chain->stage_word, 2u);
    vkCmdFillBuffer(b, words.buffer, 64, 64, 0);            /* a transfer chain */
    surface.tile_buffer_address = address(words) + 128;
    ASSERT_EQ(vkp_command_recorder_tile_buffer_write_value(r, 4, 8, &surface), VKP_OK);
    EXPECT_EQ(r->chain_count, 6u);                          /* joins the unmarked fill chain */
    EXPECT_EQ(jobs(r->last_chain).size(), 2u);
    EXPECT_EQ(r->last_chain->stream_mask, 0x8u | 0x10u);
    /* The address chains cannot run here (no presentable image): submit
     * the GPU work in a buffer of its own. */
    vkEndCommandBuffer(b);
    VkCommandBuffer gpu = begin();
    vkp_command_recorder *g = recorder(gpu);
    surface.tile_buffer_address = address(words);
    vkCmdFillBuffer(gpu, words.buffer, 64, 64, 0x01010101u);
    ASSERT_EQ(vkp_command_recorder_tile_buffer_write_value(g, 4, 8, &surface), VKP_OK);
    ASSERT_EQ(vkEndCommandBuffer(gpu), VK_SUCCESS);
    ASSERT_EQ(g->chain_count, 1u);
    ASSERT_EQ(submit(gpu), VK_SUCCESS);
    EXPECT_EQ(at<uint64_t>(address(words)), 0u);
    EXPECT_EQ(words.data[8], 0xFF);
    EXPECT_EQ(words.data[64], 1);
}


/* Image barriers outside a render pass: presentable images (imported memory,
 * as a window system's would have) and tile-buffer layers leaving a
 * readable layout become address chains and tile-word writes instead of a
 * chain barrier; the first waits for the source classes, the later ones for
 * the one before, and only the last signals the destination classes. */
TEST_F(vk_query_test, image_barriers_become_present_transitions_and_tile_buffer_writes)
{
    VkImage tiled = make_image(64, 3, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VkImage presentable = make_image(64, 1, VK_IMAGE_USAGE_SAMPLED_BIT);
    ASSERT_NE(tiled, VK_NULL_HANDLE);
    ASSERT_NE(presentable, VK_NULL_HANDLE);
    vkp_image_from_handle(presentable)->imported_address = 0x40000;
    const vkp_image *t = vkp_image_from_handle(tiled);
    ASSERT_NE(t->surfaces[2].tile_buffer_address, 0u);

    auto barrier = [](VkImage image, VkImageLayout from, VkImageLayout to, uint32_t base_layer,
                      uint32_t layers) {
        VkImageMemoryBarrier b = {};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.oldLayout = from;
        b.newLayout = to;
        b.image = image;
        b.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, base_layer, layers };
        return b;
    };
    const VkImageLayout COLOR = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkImageLayout PRESENT = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    const VkImageLayout DST = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    const VkImageLayout READ = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    struct chain_want { uint8_t kind; uint32_t flags_mask, stage_word, jobs; };
    struct barrier_case {
        const char *what;
        std::vector<VkImageMemoryBarrier> images;
        std::vector<chain_want> chains;   /* empty: a chain barrier instead */
    };
    const uint32_t S = 16;                /* the synchronisation class */
    const barrier_case cases[] = {
        { "acquire, then two tile layers",
          { barrier(presentable, VK_IMAGE_LAYOUT_UNDEFINED, COLOR, 0, 1),
            barrier(tiled, COLOR, DST, 1, VK_REMAINING_ARRAY_LAYERS) },
          { { VKP_CHAIN_ADDRESS_WAIT, 8 | S, 0, 0 }, { VKP_CHAIN_GPU, S, 4, 2 } } },
        { "release for presentation alone",
          { barrier(presentable, COLOR, PRESENT, 0, 1) },
          { { VKP_CHAIN_ADDRESS_SIGNAL, 8 | S, 4, 0 } } },
        { "one tile layer, from the presentation layout",
          { barrier(tiled, PRESENT, DST, 2, 1) }, { { VKP_CHAIN_GPU, 8, 4, 1 } } },
        { "between readable layouts", { barrier(tiled, COLOR, READ, 0, 3) }, {} },
        { "from a layout tiles do not hold", { barrier(tiled, DST, READ, 0, 3) }, {} },
        { "presentable, no levels",
          { [&] { auto b = barrier(presentable, COLOR, PRESENT, 0, 1);
                  b.subresourceRange.levelCount = 0; return b; }() }, {} },
        { "presentable image staying presented", { barrier(presentable, PRESENT, PRESENT, 0, 1) }, {} },
    };
    for (const barrier_case &c : cases) {
        VkCommandBuffer b = begin();
        vkCmdPipelineBarrier(b, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             0, 0, nullptr, 0, nullptr, (uint32_t)c.images.size(), c.images.data());
        const vkp_command_recorder *r = recorder(b);
        if (c.chains.empty()) {
            ASSERT_EQ(r->chain_count, 1u) << c.what;
            EXPECT_EQ(r->first_chain->flags[0], 1u) << c.what;          /* the chain barrier */
            EXPECT_EQ(r->first_chain->dependency_words[2], 8u) << c.what;
        } else {
            ASSERT_EQ(r->chain_count, c.chains.size()) << c.what;
            const vkp_job_chain *chain = r->first_chain;
            for (const chain_want &w : c.chains) {
                EXPECT_EQ(chain->kind, w.kind) << c.what;
                EXPECT_EQ(chain->flags_mask, w.flags_mask) << c.what;
                EXPECT_EQ(chain->stage_word, w.stage_word) << c.what;
                EXPECT_EQ(jobs(chain).size(), w.jobs) << c.what;
                EXPECT_EQ(chain->flags[0], 0u) << c.what;
                if (w.kind != VKP_CHAIN_GPU) {
                    EXPECT_EQ(chain->payload, 0x40000u) << c.what;
                }
                chain = chain->next;
            }
        }
        EXPECT_EQ(vkEndCommandBuffer(b), VK_SUCCESS) << c.what;
    }

    /* Inside a render pass every barrier marks chains. */
    VkCommandBuffer b = begin();
    const int pass = 0;
    vkp_command_buffer_from_handle(b)->render_pass = &pass;
    const VkImageMemoryBarrier tile = barrier(tiled, COLOR, DST, 0, 1);
    vkCmdPipelineBarrier(b, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &tile);
    ASSERT_EQ(recorder(b)->chain_count, 1u);
    EXPECT_EQ(recorder(b)->first_chain->flags[0], 1u);
    vkp_command_buffer_from_handle(b)->render_pass = nullptr;

    /* An event wait goes first; all transitions then wait for the one
     * before, and the last signals the destination classes. */
    VkEvent e = make_event();
    const VkImageMemoryBarrier both[] = { barrier(presentable, PRESENT, COLOR, 0, 1), tile };
    VkCommandBuffer w = begin();
    vkCmdWaitEvents(w, 1, &e, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                    nullptr, 0, nullptr, 2, both);
    const vkp_command_recorder *wr = recorder(w);
    ASSERT_EQ(wr->chain_count, 3u);
    const chain_want want[] = { { VKP_CHAIN_WAIT_EVENT, 0, 0, 0 },
                                { VKP_CHAIN_ADDRESS_WAIT, S, 0, 0 },
                                { VKP_CHAIN_GPU, S, 8, 1 } };
    const vkp_job_chain *chain = wr->first_chain;
    for (const chain_want &x : want) {
        EXPECT_EQ(chain->kind, x.kind);
        EXPECT_EQ(chain->flags_mask & ~S, x.flags_mask & ~S);
        EXPECT_EQ(chain->stage_word, x.stage_word);
        chain = chain->next;
    }
    EXPECT_EQ(wr->first_chain->next->flags_mask, S);

    /* More than 16 presentable barriers take an allocated list; when it
     * cannot be had the command records nothing and the buffer fails. */
    std::vector<VkImageMemoryBarrier> many(17, barrier(presentable, COLOR, PRESENT, 0, 1));
    VkCommandBuffer m = begin();
    vkCmdPipelineBarrier(m, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 17, many.data());
    EXPECT_EQ(recorder(m)->chain_count, 17u);
    EXPECT_EQ(recorder(m)->last_chain->stage_word, 8u);
    VkCommandBuffer f = begin();
    counter.fail_at = counter.allocations + 1;
    vkCmdPipelineBarrier(f, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 17, many.data());
    counter.fail_at = 0;
    EXPECT_EQ(recorder(f)->chain_count, 0u);
    EXPECT_EQ(vkEndCommandBuffer(f), VK_ERROR_OUT_OF_HOST_MEMORY);
    vkp_image_from_handle(presentable)->imported_address = 0;
    vkDestroyImage(device, tiled, &cb);
    vkDestroyImage(device, presentable, &cb);
}

/* Tile-buffer writes of a barrier reach the GPU: the words of the layers
 * named are cleared, the others keep what they held. */
TEST_F(vk_query_test, tile_buffer_barriers_clear_the_words_of_their_layers)
{
    VkImage image = make_image(32, 3, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    ASSERT_NE(image, VK_NULL_HANDLE);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image, &req);
    mapped_buffer &store = make_buffer(req.size, 0xFF);
    ASSERT_EQ(vkBindImageMemory(device, image, store.memory, 0), VK_SUCCESS);
    const vkp_image *p = vkp_image_from_handle(image);
    uint64_t words[3];
    for (uint32_t l = 0; l < 3; ++l) {
        words[l] = p->surfaces[l].tile_buffer_address;
        ASSERT_NE(words[l], 0u);
        memset(reinterpret_cast<void *>((uintptr_t)words[l]), 0xFF, 8);
    }
    VkImageMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.image = image;
    b.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 1, VK_REMAINING_ARRAY_LAYERS };
    VkCommandBuffer c = begin();
    vkCmdPipelineBarrier(c, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
    ASSERT_EQ(vkEndCommandBuffer(c), VK_SUCCESS);
    const zuno_sim_job_counts before = write_value_jobs();
    ASSERT_EQ(submit(c), VK_SUCCESS);
    EXPECT_EQ(write_value_jobs().modelled - before.modelled, 2u);
    EXPECT_EQ(at<uint64_t>(words[0]), ~uint64_t(0));
    EXPECT_EQ(at<uint64_t>(words[1]), 0u);
    EXPECT_EQ(at<uint64_t>(words[2]), 0u);
    vkDestroyImage(device, image, &cb);
}

/* A query job whose records reach outside its views faults its atom with
 * nothing written (the watched bytes keep `value`); the queue is lost. */
void vk_query_test::expect_fault(VkCommandBuffer b, const uint8_t *watched, size_t bytes,
                                 uint8_t value)
{
    EXPECT_EQ(submit(b), VK_ERROR_DEVICE_LOST);
    for (size_t i = 0; i < bytes; ++i)
        EXPECT_EQ(watched[i], value) << i;
}

TEST_F(vk_query_test, a_query_copy_past_its_destination_faults)
{
    /* The job faults on purpose. */
    zuno_test_allow_gpu_faults();
    VkQueryPool ts = make_pool(VK_QUERY_TYPE_TIMESTAMP, 2);
    slots(ts)[0] = slots(ts)[1] = 5;
    mapped_buffer &dst = make_buffer(256);
    VkCommandBuffer b = begin();
    vkCmdCopyQueryPoolResults(b, ts, 0, 2, dst.buffer, 0, 8, VK_QUERY_RESULT_64_BIT);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    const recorded_job job(recorder(b)->first_chain->first_job);
    const uint32_t offset = 1u << 20;              /* dstUVec2Result past the view */
    ASSERT_EQ(zuno_sim_gpu_write(job.dcd(72) + 8 * 4 + 4, &offset, 4), 0);
    expect_fault(b, dst.data, 256, GUARD);
}

TEST_F(vk_query_test, an_occlusion_sum_over_too_many_cores_faults)
{
    /* The job faults on purpose. */
    zuno_test_allow_gpu_faults();
    VkQueryPool oc = make_pool(VK_QUERY_TYPE_OCCLUSION, 1);
    VkCommandBuffer b = begin();
    vkCmdBeginQuery(b, oc, 0, 0);
    vkCmdEndQuery(b, oc, 0);
    ASSERT_EQ(vkEndCommandBuffer(b), VK_SUCCESS);
    const recorded_job job(recorder(b)->first_chain->first_job);
    const uint64_t entry = at<uint64_t>(job.dcd(24), 8 * 10);
    const uint32_t cores = 1u << 16;               /* num_cores past the counter view */
    ASSERT_EQ(zuno_sim_gpu_write((entry >> 12) << 4, &cores, 4), 0);
    /* The compiled program reads its one uniform from the preloaded words
     * (the model from the uniform buffer): both say the same. */
    ASSERT_EQ(zuno_sim_gpu_write(job.dcd(48), &cores, 4), 0);
    memset(slots(oc), 0xEE, 16);
    expect_fault(b, reinterpret_cast<const uint8_t *>(slots(oc)), 16, 0xEE);
}

} // namespace
