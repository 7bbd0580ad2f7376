/* The timer core, the streams' packets and auto-flush, and the buffer pool. */
#include <atomic>
#include <thread>

#include "cinstr/tests/cinstr_test_util.h"

/* The timer core and a queue manager without start-up around them. */
class cinstr_stream_test : public cinstr_test {
public:
    // Set once the queue manager is up, so that TearDown stops only what start() brought up.
    bool qm = false;
    // The pool is fixed at 10 buffers of 8192 bytes whatever the settings say; the tests below
    // count on both numbers.
    void start(bool with_qmanager = true)
    {
        ASSERT_EQ(cinstr_timer_core_init(), 0);
        if (with_qmanager) {
            ASSERT_EQ(cinstrp_qmanager_init(10, 8192, cinstr_rpc_input), 0);
            qm = true;
        }
    }
    void TearDown() override
    {
        // Stops in the reverse order of start(): the queue manager first, then the timer core.
        if (qm)
            cinstr_qmanager_term();
        cinstr_timer_core_term();
        cinstr_test::TearDown();
    }
};

// Atomic because the timer thread writes these while the test polls them.
struct timer_hits {
    std::atomic<int> count{ 0 };
    std::atomic<uint64_t> first_ms{ 0 };
};

static void count_hit(void *user)
{
    timer_hits *h = static_cast<timer_hits *>(user);
    uint64_t zero = 0;
    // The exchange succeeds only while first_ms is 0, so later hits keep the first time. It is
    // stored before the count goes up, so whoever sees the count also sees the time.
    h->first_ms.compare_exchange_strong(zero, zuno_test_now_ms());
    ++h->count;
}

TEST_F(cinstr_stream_test, timers_fire_once_or_periodically_and_stop)
{
    start(false);
    timer_hits once, periodic;
    uint32_t a = cinstr_timer_register(20, 0, count_hit, &once);
    uint32_t b = cinstr_timer_register(10, 1, count_hit, &periodic);
    EXPECT_NE(a, b);
    uint64_t t0 = zuno_test_now_ms();
    cinstr_timer_start(a);
    cinstr_timer_start(b);
    ASSERT_TRUE(zuno_test_poll([&] { return once.count == 1 && periodic.count >= 3; }));
    // One millisecond less than the period, to allow for rounding.
    EXPECT_GE(once.first_ms - t0, 19u);
    cinstr_timer_stop(b);
    int seen = periodic.count;
    cinstr_timer_start(a); /* a one-shot timer can be started again */
    ASSERT_TRUE(zuno_test_poll([&] { return once.count == 2; }));
    EXPECT_LE(periodic.count, seen + 1); /* at most one run was already due */
    cinstr_timer_unregister(a);
    cinstr_timer_unregister(b);
}

TEST_F(cinstr_stream_test, thirty_third_registration_waits_for_a_free_slot)
{
    start(false);
    uint32_t slots[32];
    for (uint32_t i = 0; i < 32; ++i)
        slots[i] = cinstr_timer_register(1000, 0, count_hit, nullptr);
    // No slot has index -1, so it means "still waiting" and can't be confused with slot 0.
    std::atomic<int> got{ -1 };
    std::thread extra([&] { got = (int)cinstr_timer_register(1000, 0, count_hit, nullptr); });
    struct timespec ts = { 0, 50 * 1000 * 1000 };
    nanosleep(&ts, nullptr); /* not synchronisation: gives a wrong early return its chance */
    EXPECT_EQ(got, -1);
    // Makes 7 the only free index, so the waiting registration has to return 7.
    cinstr_timer_unregister(slots[7]);
    extra.join();
    EXPECT_EQ(got, 7);
    // Slot 7 now belongs to the extra registration; each index is released once.
    for (uint32_t i = 0; i < 32; ++i)
        cinstr_timer_unregister(i == 7 ? (uint32_t)got : slots[i]);
}

TEST_F(cinstr_stream_test, eleventh_buffer_is_refused_without_a_tool)
{
    start();
    cinstr_buffer *held[10];
    for (cinstr_buffer *&b : held) {
        b = cinstr_qmanager_acquire(false);
        ASSERT_NE(b, nullptr);
        // Must be non-zero: an empty buffer would go straight back to the pool and the eleventh
        // acquire would succeed.
        b->used = 16;
        cinstr_qmanager_submit(b); /* pending: nobody takes it */
    }
    // A blocking acquire would wait forever here, since no tool drains the pool.
    EXPECT_EQ(cinstr_qmanager_acquire(false), nullptr);
    EXPECT_FALSE(cinstr_qmanager_is_connected());

    /* A tool takes everything pending, and the pool fills again. */
    cinstr_test_tool tool;
    ASSERT_TRUE(tool.connect_endpoint());
    // Ten buffers of 16 bytes each.
    uint8_t data[160];
    ASSERT_TRUE(tool.read_exact(data, sizeof(data)));
    // Polled because the bytes can reach the tool before the service thread has given their buffer
    // back.
    EXPECT_TRUE(zuno_test_poll([] {
        cinstr_buffer *b = cinstr_qmanager_acquire(false);
        if (b)
            cinstr_qmanager_submit(b); /* empty: straight back */
        return b != nullptr;
    }));
}

TEST_F(cinstr_stream_test, packets_carry_header_and_fill_whole_buffers)
{
    start();
    cinstr_test_tool tool;
    ASSERT_TRUE(tool.connect_endpoint());
    // Connecting can finish on the tool's side before the service has noticed it.
    ASSERT_TRUE(zuno_test_poll([] { return cinstr_qmanager_is_connected(); }));
    cinstr_stream *s;
    ASSERT_EQ(cinstr_stream_create(&s, CINSTR_STREAM_HWC_FRAME, 0), 0);
    // Each buffer gives 8 bytes to the packet header, so this payload would need 8193. The next
    // one fills the buffer exactly.
    EXPECT_EQ(cinstr_stream_reserve(s, 8192 - 7), nullptr); /* never larger than a buffer */
    uint8_t *p = static_cast<uint8_t *>(cinstr_stream_reserve(s, 8192 - 8));
    ASSERT_NE(p, nullptr);
    memset(p, 0xab, 8192 - 8);
    // Releases the lock that a successful reserve leaves held; without it the next reserve would
    // block.
    cinstr_stream_commit(s);
    p = static_cast<uint8_t *>(cinstr_stream_reserve(s, 3)); /* does not fit: the first goes out */
    ASSERT_NE(p, nullptr);
    memcpy(p, "xyz", 3);
    cinstr_stream_commit(s);
    cinstr_test_packet packet;
    ASSERT_TRUE(tool.read_packet(&packet));
    EXPECT_EQ(packet.word, 0x0c100000u);
    ASSERT_EQ(packet.payload.size(), 8192u - 8);
    EXPECT_EQ(packet.payload[100], 0xab);
    // The three bytes leave the buffer nearly empty, so nothing but a flush or the timer would
    // send them.
    cinstr_stream_flush(s);
    ASSERT_TRUE(tool.read_packet(&packet));
    EXPECT_EQ(std::string(packet.payload.begin(), packet.payload.end()), "xyz");
    cinstr_stream_destroy(s);

    /* Oversized messages take the private buffer on a stream that allows it. */
    ASSERT_EQ(cinstr_stream_create(&s, CINSTR_STREAM_UNUSED_5, CINSTR_STREAM_FLAG_LARGE), 0);
    // The second round shows that the private buffer can be used again after it was sent. The
    // changed fill byte would expose data left from the first.
    for (int round = 0; round < 2; ++round) {
        p = static_cast<uint8_t *>(cinstr_stream_reserve(s, 20000));
        ASSERT_NE(p, nullptr);
        memset(p, round + 1, 20000);
        cinstr_stream_commit(s);
        cinstr_stream_flush(s);
        ASSERT_TRUE(tool.read_packet(&packet));
        EXPECT_EQ(packet.word, 0x08000000u);
        ASSERT_EQ(packet.payload.size(), 20000u);
        EXPECT_EQ(packet.payload[19999], round + 1);
    }
    cinstr_stream_destroy(s);
}

TEST_F(cinstr_stream_test, idle_stream_flushes_after_one_to_two_periods)
{
    // Set before the stream is created, so that its timer takes the 60 ms period.
    set_setting("ZUNO_TIMELINE_AUTOFLUSH_TIME", "60");
    start();
    cinstr_test_tool tool;
    ASSERT_TRUE(tool.connect_endpoint());
    ASSERT_TRUE(zuno_test_poll([] { return cinstr_qmanager_is_connected(); }));
    cinstr_stream *s;
    ASSERT_EQ(cinstr_stream_create(&s, CINSTR_STREAM_TL, 0), 0);
    uint64_t t0 = zuno_test_now_ms();
    memcpy(cinstr_stream_reserve(s, 4), "abcd", 4);
    cinstr_stream_commit(s);
    cinstr_test_packet packet;
    ASSERT_TRUE(tool.read_packet(&packet));
    uint64_t waited = zuno_test_now_ms() - t0;
    EXPECT_EQ(packet.word, 0x04010000u);
    EXPECT_EQ(packet.payload.size(), 4u);
    // Two periods are 120 ms; 10 ms are allowed for timing error.
    EXPECT_GE(waited, 110u); /* two periods after the first message */

    /* A second round restarts the timer on commit. */
    t0 = zuno_test_now_ms();
    memcpy(cinstr_stream_reserve(s, 4), "efgh", 4);
    cinstr_stream_commit(s);
    ASSERT_TRUE(tool.read_packet(&packet));
    // Only one period is required this time, less 5 ms of slack.
    EXPECT_GE(zuno_test_now_ms() - t0, 55u);
    EXPECT_EQ(std::string(packet.payload.begin(), packet.payload.end()), "efgh");
    cinstr_stream_destroy(s);
}
