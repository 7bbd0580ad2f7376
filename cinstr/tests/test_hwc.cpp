/* Hardware-counter sampling over the simulator's counter reader: the
 * reader client, kernel bitmasks, sample encoding (MMU/L2 summed, present
 * shader cores averaged), the frame ring, the period variable and the two
 * failure paths that must not hang or leak a buffer. */
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cinstr/tests/cinstr_test_util.h"

/* A seam over the simulator that can hold the reader's get-buffer request
 * and counts get and put requests. */
static std::mutex hold_mutex;
// Wakes a held request when hold_get changes; the flag is read and written under hold_mutex.
static std::condition_variable hold_cv;
static bool hold_get = false;
// Count successful requests only, so equal numbers mean that each buffer taken was given back.
static std::atomic<int> get_count{ 0 }, put_count{ 0 };

// Waits before passing a get request on, so no buffer is taken while the hold lasts. The lock's
// scope ends before the simulator is called, and set_hold is not blocked by a running request.
static int hwc_test_ioctl(int fd, unsigned long request, void *arg)
{
    if (request == BASE_HWCNT_READER_GET_BUFFER) {
        std::unique_lock<std::mutex> lock(hold_mutex);
        hold_cv.wait(lock, [] { return !hold_get; });
    }
    int ret = zuno_sim_ops()->ioctl(fd, request, arg);
    if (request == BASE_HWCNT_READER_GET_BUFFER && ret == 0)
        ++get_count;
    if (request == BASE_HWCNT_READER_PUT_BUFFER && ret == 0)
        ++put_count;
    return ret;
}

static void set_hold(bool on)
{
    std::lock_guard<std::mutex> lock(hold_mutex);
    hold_get = on;
    hold_cv.notify_all();
}

class cinstr_hwc_test : public cinstr_test {
public:
    // A copy of the simulator's table with one entry replaced. It is installed by address, so it
    // must live until the base TearDown takes it out.
    base_platform_ops ops = {};
    cinstr_test_tool tool;
    bool started = false;

    void SetUp() override
    {
        cinstr_test::SetUp();
        ops = *zuno_sim_ops();
        ops.ioctl = hwc_test_ioctl;
        base_platform_set_ops(&ops);
        get_count = put_count = 0;
        set_hold(false);
    }
    void TearDown() override
    {
        // Released first, so that a sampling thread waiting in hwc_test_ioctl can go on and
        // instrumentation can end.
        set_hold(false);
        if (started)
            cinstr_cctx_term(ctx);
        cinstr_test::TearDown();
    }
    /* Starts instrumentation and connects the tool. */
    void start()
    {
        ctx = make_context();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(cinstr_cctx_init(ctx), 1);
        // Set only after a successful init, so TearDown doesn't end something that never started.
        started = true;
        ASSERT_TRUE(cinstr_is_running());
        ASSERT_TRUE(tool.connect_endpoint());
    }
    void wait_ready() { ASSERT_TRUE(zuno_test_poll([] { return cinstrp_hwc_is_ready(); })); }
};

/* The {code, value} entries of a sample after its prefix. */
static std::vector<std::pair<uint16_t, uint32_t>> entries(const cinstr_test_packet &p, size_t prefix)
{
    // An entry takes 6 bytes, a 2-byte code and a 4-byte value, unaligned. The prefix is 12 bytes
    // in a frame sample, where the tag follows the first 8, and 8 bytes in a periodic one.
    std::vector<std::pair<uint16_t, uint32_t>> out;
    EXPECT_EQ((p.payload.size() - prefix) % 6, 0u);
    for (size_t i = prefix; i + 6 <= p.payload.size(); i += 6)
        out.emplace_back(cinstr_test_u16(&p.payload[i]), cinstr_test_u32(&p.payload[i + 2]));
    return out;
}

TEST_F(cinstr_hwc_test, tiler_counter_five_selects_one_kernel_bit)
{
    // Settings have to be in place before start(), which initialises instrumentation from them.
    set_setting("ZUNO_HWC_DUMP_PER_FRAME", "1");
    set_setting("ZUNO_HWC_DUMP_TILER_MAP", "0x20");
    start();
    wait_ready();
    base_kernel_hwcnt_reader_setup setup = zuno_sim_hwc_last_setup();
    EXPECT_EQ(setup.buffer_count, 16u);
    // One kernel bit covers four counters: 0x20 is counter 5, and 5 / 4 = 1 gives bit 1, or 0x2.
    EXPECT_EQ(setup.tiler_bm, 0x0002u);
    EXPECT_EQ(setup.jm_bm | setup.shader_bm | setup.mmu_l2_bm, 0u);
    cinstr_hwc_frame(41);
    cinstr_hwc_frame(42);
    for (uint32_t tag : { 41u, 42u }) {
        cinstr_test_packet sample;
        // Skips the hello, the names and the variable list, which reach the tool before any
        // sample.
        ASSERT_TRUE(tool.read_until(0x0c100000u, &sample));
        ASSERT_EQ(sample.payload.size(), 12u + 6);
        EXPECT_NE(cinstr_test_u64(sample.payload.data()), 0u);
        EXPECT_EQ(cinstr_test_u32(&sample.payload[8]), tag);
        auto e = entries(sample, 12);
        ASSERT_EQ(e.size(), 1u);
        // The tiler is block 1, so its counter 5 has code 64 + 5 = 69. The simulator's default
        // value is block * 1000 + counter, here 1005.
        EXPECT_EQ(e[0].first, 69);
        EXPECT_EQ(e[0].second, 1005u); /* block 1 (tiler), counter 5 */
    }
}

TEST_F(cinstr_hwc_test, l2_slices_are_summed_and_present_cores_averaged)
{
    zuno_sim_set_property(15, 2);     /* two L2 slices: blocks 2 and 3 */
    zuno_sim_set_property(64, 0x5);   /* cores 0 and 2 present, 1 absent: blocks 4, 5, 6 */
    zuno_sim_hwc_set_counter(4, 10, 4);
    zuno_sim_hwc_set_counter(5, 10, 1000000); /* the absent core counts for nothing */
    zuno_sim_hwc_set_counter(6, 10, 6);
    set_setting("ZUNO_HWC_DUMP_PER_FRAME", "1");
    set_setting("ZUNO_HWC_DUMP_SC_MAP", "0x400");
    set_setting("ZUNO_HWC_DUMP_MMU_L2C_MAP", "16");
    set_setting("ZUNO_HWC_DUMP_JM_MAP", "0x3");
    start();
    wait_ready();
    base_kernel_hwcnt_reader_setup setup = zuno_sim_hwc_last_setup();
    // Counter 10 falls into kernel bit 2 (0x4), L2 counter 4 into bit 1 (0x2), and counters 0 and
    // 1 share bit 0.
    EXPECT_EQ(setup.shader_bm, 0x4u);
    EXPECT_EQ(setup.mmu_l2_bm, 0x2u);
    EXPECT_EQ(setup.jm_bm, 0x1u);
    cinstr_hwc_frame(1);
    cinstr_test_packet sample;
    ASSERT_TRUE(tool.read_until(0x0c100000u, &sample));
    auto e = entries(sample, 12);
    // Code 132 is 128 + 4 and adds both slices to 5008. Code 202 is 192 + 10 and averages the
    // present cores, (4 + 6) / 2 = 5; counting the absent core would give a value above 300000.
    const std::vector<std::pair<uint16_t, uint32_t>> expected = {
        { 0, 0 }, { 1, 1 }, { 132, 2004 + 3004 }, { 202, 5 },
    };
    EXPECT_EQ(e, expected);
}

TEST_F(cinstr_hwc_test, sixteenth_frame_finds_the_ring_full)
{
    set_setting("ZUNO_HWC_DUMP_PER_FRAME", "1");
    set_setting("ZUNO_HWC_DUMP_JM_MAP", "0x10");
    start();
    wait_ready();
    // Must come before the first frame, or the sampler could empty ring entries during the loop
    // and frame 16 would find room.
    set_hold(true); /* the sampling thread takes no sample meanwhile */
    testing::internal::CaptureStdout();
    for (uint32_t frame = 1; frame <= 16; ++frame)
        cinstr_hwc_frame(frame);
    std::string out = testing::internal::GetCapturedStdout();
    // Frames 1 to 15 fill the ring silently; frame 16 alone prints, is dropped and gets no sample.
    EXPECT_EQ(out, "[HWCF] Frame data buffer full - recording is too slow.\n");
    set_hold(false);
    for (uint32_t frame = 1; frame <= 15; ++frame) {
        cinstr_test_packet sample;
        ASSERT_TRUE(tool.read_until(0x0c100000u, &sample));
        EXPECT_EQ(cinstr_test_u32(&sample.payload[8]), frame); /* oldest first */
    }
    // Polled, because the last buffer may go back after its sample has already reached the tool.
    ASSERT_TRUE(zuno_test_poll([] { return put_count == 15; }));
    EXPECT_EQ(get_count, 15);
}

TEST_F(cinstr_hwc_test, frame_returns_at_once_without_a_reader)
{
    set_setting("ZUNO_HWC_DUMP_PER_FRAME", "1");
    set_setting("ZUNO_HWC_DUMP_JM_MAP", "0x10");
    zuno_sim_fail_request(8, 1, 1, EIO); /* reader set-up fails */
    testing::internal::CaptureStdout();
    start();
    cinstr_hwc_frame(1); /* the sampler is still configuring: no wait */
    /* The thread names itself before it asks for a reader. */
    ASSERT_TRUE(zuno_test_poll(
        [] { return zuno_sim_request_count(8) == 1 && !cinstr_test_has_thread("zuno-cinstr-hwcf"); }));
    cinstr_hwc_frame(2); /* sampling stopped: no wait either */
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[HWCF] HWC reader setup in poll thread failed.\n"), std::string::npos) << out;
    // Still one request: the second frame didn't make the sampler try the set-up again.
    EXPECT_EQ(zuno_sim_request_count(8), 1u);
}

TEST_F(cinstr_hwc_test, unknown_event_gives_its_buffer_back)
{
    set_setting("ZUNO_HWC_DUMP_PER_FRAME", "1");
    set_setting("ZUNO_HWC_DUMP_JM_MAP", "0x10");
    start();
    wait_ready();
    testing::internal::CaptureStdout();
    // Event 7 is neither the 0 of a requested dump nor the 1 of a periodic sample, the two events
    // these tests use elsewhere.
    ASSERT_EQ(zuno_sim_hwc_sample(7), 1);
    ASSERT_TRUE(zuno_test_poll([] { return !cinstrp_hwc_is_ready(); }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[HWCF] Unknown HWC event.\n[HWCF] Timeout while waiting for sample buffer.\n");
    // The rejected sample was taken once and returned once, although sampling stopped because of
    // it.
    EXPECT_EQ(get_count, 1);
    EXPECT_EQ(put_count, 1);
}

TEST_F(cinstr_hwc_test, period_variable_reconfigures_sampling)
{
    set_setting("ZUNO_HWC_DUMP_PER_FRAME", "1");
    set_setting("ZUNO_HWC_DUMP_JM_MAP", "0x10");
    start();
    wait_ready();
    EXPECT_EQ(zuno_sim_hwc_last_interval(), 0u);
    auto period_command = [](int32_t us, uint32_t start_index, uint64_t map) {
        // 4 bytes of index and 16 of payload, matching the signature "iIL": a 4-byte period, a
        // 4-byte start index and an 8-byte map.
        std::vector<uint8_t> c(20);
        uint32_t index = 0; /* ZUNO_GPUPERF_PERIOD registers first */
        memcpy(&c[0], &index, 4);
        memcpy(&c[4], &us, 4);
        memcpy(&c[8], &start_index, 4);
        memcpy(&c[12], &map, 8);
        return c;
    };
    /* Each new configuration sets up a new reader. */
    auto reconfigured = [](uint64_t setups) {
        // Both conditions are needed: readiness alone could still belong to the old configuration,
        // and the request count rises before the new reader is ready.
        return zuno_test_poll([=] { return zuno_sim_request_count(8) == setups && cinstrp_hwc_is_ready(); });
    };
    uint64_t setups = zuno_sim_request_count(8);
    // 1000 microseconds become an interval of 1000000 in the reader's unit. Start index 64 with
    // map bit 5 selects code 69.
    std::vector<uint8_t> c = period_command(1000, 64, 0x20);
    ASSERT_TRUE(tool.send_bytes(c.data(), c.size()));
    ASSERT_TRUE(reconfigured(setups + 1));
    /* The reader's interval follows its set-up: wait for it as well. */
    EXPECT_TRUE(zuno_test_poll([] { return zuno_sim_hwc_last_interval() == 1000000u; }))
        << zuno_sim_hwc_last_interval();
    ASSERT_EQ(zuno_sim_hwc_sample(1), 1);
    cinstr_test_packet sample;
    ASSERT_TRUE(tool.read_until(0x0c000000u, &sample));
    // The sample also carries code 4, because the per-frame map 0x10 stays active beside the
    // periodic selection.
    auto e = entries(sample, 8);
    const std::vector<std::pair<uint16_t, uint32_t>> expected = { { 4, 4 }, { 69, 1005 } };
    EXPECT_EQ(e, expected);

    /* Period 0: periodic sampling off, frames go on. */
    c = period_command(0, 0, 0);
    ASSERT_TRUE(tool.send_bytes(c.data(), c.size()));
    ASSERT_TRUE(reconfigured(setups + 2));
    cinstr_hwc_frame(9);
    ASSERT_TRUE(tool.read_until(0x0c100000u, &sample));
    EXPECT_EQ(cinstr_test_u32(&sample.payload[8]), 9u);
}

// Uses the reader without the fixture, so the test installs the simulator's operations and removes
// them itself.
TEST(cinstr_hwc_reader, wait_times_out_and_stop_wakes_a_waiter)
{
    base_platform_set_ops(zuno_sim_ops());
    zuno_sim_reset();
    base_context ctx = {};
    ASSERT_TRUE(base_context_create(&ctx, 1));
    base_hwc_reader *reader = nullptr;
    ASSERT_EQ(base_hwc_reader_create(&reader, &ctx, 4, 0xffff, 0xffff, 0xffff, 0xffff), 0);
    base_hwc_sample sample;
    // Running out of time also returns 0; only the null data pointer tells it from a delivered
    // sample.
    EXPECT_EQ(base_hwc_reader_wait(reader, &sample, 1), 0);
    EXPECT_EQ(sample.data, nullptr);
    ASSERT_EQ(base_hwc_reader_dump(reader), 0);
    ASSERT_EQ(base_hwc_reader_wait(reader, &sample, 5000), 0);
    ASSERT_NE(sample.data, nullptr);
    EXPECT_EQ(sample.event, 0u);
    // A block is 64 words of 32 bits, so this is block 1, counter 7: 1 * 1000 + 7.
    EXPECT_EQ(static_cast<const uint32_t *>(sample.data)[64 + 7], 1007u);
    EXPECT_EQ(base_hwc_reader_release(reader), 0);
    EXPECT_EQ(base_hwc_reader_set_interval(reader, 5000), 0);
    EXPECT_EQ(zuno_sim_hwc_last_interval(), 5000u);

    int status = -1;
    std::thread waiter([&] {
        base_hwc_sample s;
        status = base_hwc_reader_wait(reader, &s, -1);
    });
    // May run before the waiter has begun to wait. Both orders give 3, because a stopped reader
    // refuses later waits too.
    EXPECT_EQ(base_hwc_reader_stop(reader), 0);
    // After the join, status can be read without a race, and no thread uses the reader when it is
    // destroyed.
    waiter.join();
    EXPECT_EQ(status, 3);
    EXPECT_EQ(base_hwc_reader_wait(reader, &sample, -1), 3); /* stopped for good */
    base_hwc_reader_destroy(reader);
    EXPECT_EQ(zuno_sim_hwc_open_readers(), 0u);

    zuno_sim_fail_request(8, 1, 1, EIO);
    EXPECT_EQ(base_hwc_reader_create(&reader, &ctx, 4, 1, 1, 1, 1), 3);
    base_context_term(&ctx);
    base_platform_set_ops(nullptr);
}
