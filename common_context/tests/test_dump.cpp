/* The memory-usage dump service: the profile text, its buffer, the request
 * queue's limits, and the thread's life when the last reference goes on the
 * thread itself. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/zuno_base_kernel.h"
#include "base/zuno_base_platform.h"
#include "common_context/tests/cctx_test_util.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "platform/sim/zuno_sim.h"

extern "C" char *__progname;

/* ---- The profile text ---- */

/* A context record with only its channels set up: enough to format. */
struct channels_only {
    cctx_context *ctx;
    channels_only()
    {
        ctx = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
        cmem_cctx_channels_init(ctx);
    }
    ~channels_only() { free(ctx); }
    channels_only(const channels_only &) = delete;
    channels_only &operator=(const channels_only &) = delete;
};

static std::string format_profile(cctx_context *ctx, uint64_t capacity)
{
    std::vector<char> buffer(capacity + 16, '#');
    uint64_t n = cctxp_dump_format(ctx, buffer.data(), capacity);
    EXPECT_EQ(buffer[capacity], '#') << "nothing past the capacity";
    return std::string(buffer.data(), (size_t)n);
}

/* The lines of one channel with the given non-empty buckets
 * {index, count, bytes}. */
struct bucket { unsigned index; unsigned long long count, bytes; };
static std::string channel_text(const char *name, const std::vector<bucket> &buckets)
{
    unsigned long long total = 0;
    for (const bucket &b : buckets)
        total += b.bytes;
    std::string text = std::string(name) + " (Total memory: " + std::to_string(total) + ")\n";
    if (buckets.empty())
        text += " (empty)\n";
    for (const bucket &b : buckets) {
        char line[80];
        snprintf(line, sizeof(line), " %2u: %20llu / %llu\n", b.index, b.count, b.bytes);
        text += line;
    }
    return text + "\n";
}

TEST(cctx_dump, the_buffer_holds_3664_bytes_per_channel_in_use_and_120_more)
{
    uint32_t in_use = 0;
    for (const cmem_channel_row &row : cmem_channel_table)
        in_use += row.reported == 1;
    ASSERT_EQ(in_use, 27u);
    EXPECT_EQ(cctxp_dump_capacity(), 99048u);
}

TEST(cctx_dump, all_empty_histograms_give_one_empty_block_per_channel_in_use)
{
    channels_only c;
    std::string want = std::string(__progname) + ":\n";
    for (const cmem_channel_row &row : cmem_channel_table)
        if (row.reported == 1)
            want += channel_text(row.name, {});
    want += "Total allocated memory: 0\n";
    EXPECT_EQ(format_profile(c.ctx, cctxp_dump_capacity()), want);
    EXPECT_EQ(want.find("Unnamed (27)"), std::string::npos) << "rows not in use are not printed";
}

TEST(cctx_dump, non_empty_buckets_are_listed_in_order_with_the_totals)
{
    channels_only c;
    cmem_histogram_add(c.ctx->channels[1], 100);
    cmem_histogram_add(c.ctx->channels[1], 120);
    cmem_histogram_add(c.ctx->channels[1], 5000);
    cmem_histogram_add(c.ctx->channels[8], 1ull << 40);
    cmem_histogram_add(c.ctx->channels[30], 64); /* not in use: not printed, not counted */
    cmem_histogram_add(c.ctx->channels[2], 64);
    cmem_histogram_sub(c.ctx->channels[2], 64); /* emptied again */

    std::string text = format_profile(c.ctx, cctxp_dump_capacity());
    EXPECT_NE(text.find(channel_text(cmem_channel_table[1].name, { { 7, 2, 220 }, { 13, 1, 5000 } })),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(channel_text(cmem_channel_table[8].name, { { 41, 1, 1ull << 40 } })), std::string::npos);
    EXPECT_NE(text.find(channel_text(cmem_channel_table[2].name, {})), std::string::npos);
    std::string total = "Total allocated memory: " + std::to_string(5220 + (1ull << 40)) + "\n";
    ASSERT_GE(text.size(), total.size());
    EXPECT_EQ(text.substr(text.size() - total.size()), total);
}

TEST(cctx_dump, a_profile_that_does_not_fit_is_not_produced)
{
    channels_only c;
    std::string full = format_profile(c.ctx, cctxp_dump_capacity());
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(format_profile(c.ctx, full.size() + 1), full) << "the text and its terminator fit";
    EXPECT_EQ(format_profile(c.ctx, full.size()), "") << "no room for the terminator";
    EXPECT_EQ(format_profile(c.ctx, 5), "");
    EXPECT_EQ(format_profile(c.ctx, 0), "");
}

/* ---- The service ---- */

class cctx_dump_service : public ::testing::Test {
protected:
    void SetUp() override
    {
        osup_set_system_hooks(&cctx_test_hooks);
        zuno_sim_reset();
    }
    void TearDown() override
    {
        base_platform_set_ops(nullptr);
        osup_set_system_hooks(nullptr);
    }
};

TEST_F(cctx_dump_service, the_kernel_receives_the_profile_of_a_requested_context)
{
    cctx_context *ctx = cctx_create(CCTX_FLAGS_FULL);
    ASSERT_NE(ctx, nullptr);
    cctx_request_memory_dump(ctx);
    std::vector<char> text(cctxp_dump_capacity() + 1);
    int length = -1;
    ASSERT_TRUE(cctx_test_eventually([&] {
        length = zuno_sim_last_mem_profile(ctx->base.fd, text.data(), text.size());
        return length >= 0;
    }));
    std::string profile(text.data(), (size_t)length);
    EXPECT_EQ(profile.compare(0, strlen(__progname) + 2, std::string(__progname) + ":\n"), 0) << profile;
    EXPECT_NE(profile.find(channel_text(cmem_channel_table[2].name, {})), std::string::npos) << profile;
    EXPECT_NE(profile.find("\nTotal allocated memory: "), std::string::npos);
    EXPECT_NE(profile.find("Channel: Default Heap (Total memory: "), std::string::npos);
    cctx_release(ctx);
    EXPECT_TRUE(cctx_test_eventually([] { return !cctxp_dump_service_running(); }));
}

/* Holds the dump thread inside the memory-profile request until released,
 * and keeps the texts it was given (none reaches the simulator). */
struct profile_gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = true;
    int entered = 0;
    std::vector<std::string> texts;
};
static profile_gate *gate;
static base_platform_ops gate_ops;

static int gate_ioctl(int fd, unsigned long request, void *arg)
{
    if (request != BASE_IOCTL_MEM_PROFILE_ADD)
        return zuno_sim_ops()->ioctl(fd, request, arg);
    const base_kernel_mem_profile_add *p = static_cast<const base_kernel_mem_profile_add *>(arg);
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->texts.emplace_back(reinterpret_cast<const char *>((uintptr_t)p->buffer), p->len);
    ++gate->entered;
    gate->cv.notify_all();
    gate->cv.wait(lock, [] { return !gate->hold; });
    return 0;
}

class cctx_dump_gated : public cctx_dump_service {
protected:
    void SetUp() override
    {
        cctx_dump_service::SetUp();
        gate = new profile_gate;
        gate_ops = *zuno_sim_ops();
        gate_ops.ioctl = gate_ioctl;
        base_platform_set_ops(&gate_ops);
    }
    void TearDown() override
    {
        open_gate();
        cctx_dump_service::TearDown();
        delete gate;
        gate = nullptr;
    }
    /* A context whose profile holds the dump thread in the gate. */
    cctx_context *held_context()
    {
        cctx_context *ctx = cctx_create(CCTX_FLAGS_FULL);
        EXPECT_NE(ctx, nullptr);
        if (!ctx)
            return nullptr;
        cctx_request_memory_dump(ctx);
        std::unique_lock<std::mutex> lock(gate->mutex);
        EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(20), [] { return gate->entered > 0; }));
        return ctx;
    }
    static void open_gate()
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->hold = false;
        gate->cv.notify_all();
    }
    static uint64_t outstanding()
    {
        uint64_t requested = 0, done = 0;
        EXPECT_EQ(cctxp_dump_counts(&requested, &done), 1);
        return requested - done;
    }
};

static void never_destroyed(cutils_refcount *)
{
    ADD_FAILURE() << "a stand-in context was destroyed";
}

/* Stand-in contexts: formatted and sent like any other (through the gate),
 * never torn down, since the test keeps a reference. */
struct stand_in : channels_only {
    stand_in()
    {
        cutils_refcount_init(&ctx->ref, never_destroyed);
        ctx->dump_service = 1;
    }
};

TEST_F(cctx_dump_gated, a_pending_context_is_queued_once_and_the_backlog_is_bounded)
{
    cctx_context *held = held_context();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(outstanding(), 1u);

    std::vector<stand_in> others(11);
    cctx_request_memory_dump(others[0].ctx);
    cctx_request_memory_dump(others[0].ctx);
    EXPECT_EQ(outstanding(), 2u) << "a context already pending is not queued again";
    EXPECT_EQ(others[0].ctx->ref.count, 2u) << "the queue keeps one reference";
    for (int i = 1; i < 10; ++i)
        cctx_request_memory_dump(others[i].ctx);
    EXPECT_EQ(outstanding(), 11u);
    cctx_request_memory_dump(others[10].ctx);
    EXPECT_EQ(outstanding(), 11u) << "with 11 outstanding a further request is dropped";
    EXPECT_EQ(others[10].ctx->ref.count, 1u);

    stand_in dying;
    dying.ctx->ref.count = 0;
    cctx_request_memory_dump(dying.ctx);
    EXPECT_EQ(dying.ctx->ref.count, 0u) << "a context being torn down is not revived";

    open_gate();
    cctxp_dump_drain();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(others[i].ctx->ref.count, 1u) << "released after its dump";
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        EXPECT_GE(gate->texts.size(), 11u);
    }
    cctx_release(held);
}

/* The owner's release cancels a dump still queued for its context, so the
 * context and its GPU memory go before the release returns; a release that
 * leaves other holders keeps the request. A context whose dump the thread has
 * taken waits for it: the thread's release tears it down there, and when that
 * drops the service's last reference the thread stops without joining
 * itself and is joined later. */
TEST_F(cctx_dump_gated, a_queued_dump_is_cancelled_by_the_last_release_a_taken_one_is_not)
{
    cctx_context *held = held_context();
    ASSERT_NE(held, nullptr);
    /* Its purge passes would change the live allocations counted below. */
    cmem_purge_stop(&held->mem.base_alloc);
    const uint64_t live_before = zuno_sim_get_mem_stats().live_allocations;

    cctx_context *queued = cctx_create(CCTX_FLAGS_FULL);
    ASSERT_NE(queued, nullptr);
    ASSERT_GT(zuno_sim_get_mem_stats().live_allocations, live_before);
    cctx_request_memory_dump(queued);
    cctx_retain(queued);
    cctx_release(queued);
    ASSERT_EQ(queued->ref.count, 2u) << "another holder was left: the request stays";
    ASSERT_EQ(outstanding(), 2u);
    cctx_release(queued);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, live_before) << "freed by the owner's release";
    EXPECT_EQ(outstanding(), 1u) << "the cancelled request is done";

    cctx_release(held);
    EXPECT_EQ(base_device_list_count(), 1u) << "the taken dump keeps its context";
    open_gate();
    ASSERT_TRUE(cctx_test_eventually([] { return !cctxp_dump_service_running(); }));
    cctxp_dump_reap();
    EXPECT_TRUE(cctx_test_eventually([] { return cctx_test_library_threads().empty(); }));
    EXPECT_EQ(base_device_list_count(), 0u);
    std::lock_guard<std::mutex> lock(gate->mutex);
    EXPECT_EQ(gate->texts.size(), 1u) << "only the held context's profile was sent";

    /* The service starts again for the next context. */
    cctx_context *next = cctx_create(CCTX_FLAGS_VULKAN);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(cctxp_dump_service_running(), 1);
    cctx_release(next);
}
