/*
 * Exercises a fixed-size ring whose slots are claimed, filled, committed, read and released in
 * separate steps. Commits and releases may arrive out of order, but slots are published and freed
 * in claim order, so one late slot holds back those behind it. A claim on a full ring and a read
 * with nothing published return null instead of blocking. The fixture holds one ring per test,
 * which must be opened before use and is torn down afterwards. The first tests follow slots and
 * counters step by step on one thread, and the later ones add concurrent producers and consumers.
 */
#include "cmar/zuno_cmar_ring.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct cmar_ring_test : testing::Test {
    cmar_ring ring;
    void open(uint32_t log2_slots, uint64_t element_size = sizeof(uint64_t))
    {
        ASSERT_EQ(cmar_ring_init(&ring, element_size, log2_slots), 0);
        // Reached only when the initialisation succeeded, because a failed ASSERT returns from
        // open. TearDown relies on this and never terminates a ring that was not set up.
        opened = true;
    }
    void TearDown() override
    {
        if (opened)
            cmar_ring_term(&ring);
    }
    size_t index_of(const cmar_ring_slot *slot) const { return (size_t)(slot - ring.slots); }
    bool opened = false;
};

// Views the slot's data as one 64-bit value, so the ring's elements must be at least 8 bytes, as
// open's default size is.
uint64_t &value_of(cmar_ring_slot *slot) { return *static_cast<uint64_t *>(slot->data); }

TEST_F(cmar_ring_test, late_commit_holds_back_later_slots)
{
    open(2);
    cmar_ring_slot *a = cmar_ring_acquire_write(&ring);
    cmar_ring_slot *b = cmar_ring_acquire_write(&ring);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(index_of(a), 0u);
    EXPECT_EQ(index_of(b), 1u);
    value_of(a) = 100;
    value_of(b) = 101;

    // Slot 1 is marked written but stays unreadable, because slot 0 in front of it is still being
    // filled.
    cmar_ring_commit_write(&ring, b);
    EXPECT_EQ(b->state.load(), (uint32_t)CMAR_RING_SLOT_WRITTEN);
    EXPECT_EQ(cmar_ring_acquire_read(&ring), nullptr) << "slot 1 published before slot 0";
    EXPECT_EQ(ring.readable_count.load(), 0);

    // Closing the gap publishes both slots in one step, so the readable count goes from 0 straight
    // to 2.
    cmar_ring_commit_write(&ring, a);
    EXPECT_EQ(ring.readable_count.load(), 2);
    cmar_ring_slot *r0 = cmar_ring_acquire_read(&ring);
    cmar_ring_slot *r1 = cmar_ring_acquire_read(&ring);
    ASSERT_EQ(r0, a);
    ASSERT_EQ(r1, b);
    EXPECT_EQ(value_of(r0), 100u);
    EXPECT_EQ(value_of(r1), 101u);
    EXPECT_EQ(cmar_ring_acquire_read(&ring), nullptr);

    /* Releases come back in order too: releasing slot 1 first frees nothing. */
    cmar_ring_release_read(&ring, r1);
    EXPECT_EQ(ring.free_count.load(), 2);
    cmar_ring_release_read(&ring, r0);
    EXPECT_EQ(ring.free_count.load(), 4);
    EXPECT_EQ(r0->state.load(), (uint32_t)CMAR_RING_SLOT_FREE);
    EXPECT_EQ(r1->state.load(), (uint32_t)CMAR_RING_SLOT_FREE);
}

TEST_F(cmar_ring_test, full_ring_refuses_claims)
{
    open(3);
    std::vector<cmar_ring_slot *> held;
    for (int i = 0; i < 8; ++i) {
        cmar_ring_slot *s = cmar_ring_acquire_write(&ring);
        ASSERT_NE(s, nullptr) << i;
        held.push_back(s);
    }
    EXPECT_EQ(cmar_ring_acquire_write(&ring), nullptr);
    // The repeated refusal checks that a failed claim leaves no trace: the free count must still
    // be 0, not a negative number.
    EXPECT_EQ(cmar_ring_acquire_write(&ring), nullptr);
    EXPECT_EQ(ring.free_count.load(), 0);
    EXPECT_EQ(cmar_ring_acquire_read(&ring), nullptr);
    EXPECT_EQ(ring.readable_count.load(), 0);

    /* Once the oldest is committed, read and released one claim succeeds. */
    cmar_ring_commit_write(&ring, held[0]);
    cmar_ring_slot *r = cmar_ring_acquire_read(&ring);
    ASSERT_EQ(r, held[0]);
    // Reading a slot does not free it. The claim succeeds only after the release, and then gets
    // slot 0 because the ninth claim wraps round the eight slots.
    EXPECT_EQ(cmar_ring_acquire_write(&ring), nullptr);
    cmar_ring_release_read(&ring, r);
    cmar_ring_slot *again = cmar_ring_acquire_write(&ring);
    EXPECT_EQ(again, held[0]);
    EXPECT_EQ(cmar_ring_acquire_write(&ring), nullptr);
}

TEST_F(cmar_ring_test, counters_wrap_without_losing_slots)
{
    open(2);
    uint64_t next_write = 0, next_read = 0;
    for (int round = 0; round < 50; ++round) {
        // Bursts run 1, 2, 3, 4 and repeat, so they start at varying slots and sometimes fill the
        // ring. The 50 rounds pass 12 * 10 + 3 = 123 messages through four slots.
        int n = 1 + round % 4;
        for (int i = 0; i < n; ++i) {
            cmar_ring_slot *s = cmar_ring_acquire_write(&ring);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(index_of(s), next_write % 4);
            value_of(s) = next_write++;
            cmar_ring_commit_write(&ring, s);
        }
        for (int i = 0; i < n; ++i) {
            cmar_ring_slot *s = cmar_ring_acquire_read(&ring);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(value_of(s), next_read++);
            cmar_ring_release_read(&ring, s);
        }
        ASSERT_EQ(ring.free_count.load(), 4);
        // Both indexes must stay reduced to the slot range after any number of wraps.
        ASSERT_LT(ring.publish_index.load(), 4u);
        ASSERT_LT(ring.release_index.load(), 4u);
    }
    EXPECT_EQ(next_read, next_write);
}

TEST_F(cmar_ring_test, one_slot_ring_and_bad_sizes)
{
    cmar_ring bad;
    EXPECT_EQ(cmar_ring_init(&bad, 8, 31), 3);
    // A log2 of 0 gives 1 << 0 = 1 slot, so a single claim already fills the ring.
    open(0, 2048);
    cmar_ring_slot *s = cmar_ring_acquire_write(&ring);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cmar_ring_acquire_write(&ring), nullptr);
    memset(s->data, 0xab, 2048); /* the element is fully usable */
    cmar_ring_commit_write(&ring, s);
    EXPECT_EQ(cmar_ring_acquire_read(&ring), s);
}

/* Producers commit the slots handed to them in reverse claim order, from
 * threads that run concurrently; the consumer still sees claim order. */
TEST_F(cmar_ring_test, concurrent_out_of_order_commits_publish_in_claim_order)
{
    open(4);
    const int count = 16;
    cmar_ring_slot *slots[count];
    for (int i = 0; i < count; ++i) {
        slots[i] = cmar_ring_acquire_write(&ring);
        ASSERT_NE(slots[i], nullptr);
        value_of(slots[i]) = (uint64_t)i;
    }
    // Starts at 15 and counts down, so thread 15 commits first and thread 0 last. Nothing can be
    // read until slot 0 is committed, and that commit makes all 16 readable.
    std::atomic<int> turn(count - 1);
    std::vector<std::thread> producers;
    for (int i = 0; i < count; ++i)
        producers.emplace_back([&, i] {
            while (turn.load() != i)
                sched_yield();
            cmar_ring_commit_write(&ring, slots[i]);
            turn.store(i - 1);
        });
    for (std::thread &t : producers)
        t.join();
    for (int i = 0; i < count; ++i) {
        cmar_ring_slot *s = cmar_ring_acquire_read(&ring);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(value_of(s), (uint64_t)i);
        cmar_ring_release_read(&ring, s);
    }
}

/* Many producers and consumers at once: each message arrives exactly once,
 * each producer's messages arrive in its claim order, and a single consumer
 * meets the slots in ring order. */
struct stress_case { int producers; int consumers; };

class cmar_ring_stress : public cmar_ring_test, public testing::WithParamInterface<stress_case> {};

TEST_P(cmar_ring_stress, every_message_once_in_claim_order)
{
    const stress_case c = GetParam();
    const uint64_t per_producer = 20000;
    const uint64_t total = per_producer * (uint64_t)c.producers;
    // Eight slots carry 80000 messages from four producers, so the ring wraps about 10000 times.
    // Each element holds two words, the producer and its message number.
    open(3, 2 * sizeof(uint64_t));

    // One arrival counter per message, at producer * 20000 + number: message 5 of producer 2 uses
    // index 40005.
    std::vector<std::atomic<uint8_t>> seen(total);
    std::atomic<uint64_t> received(0);
    std::atomic<bool> failed(false);

    std::vector<std::thread> threads;
    for (int p = 0; p < c.producers; ++p)
        threads.emplace_back([&, p] {
            for (uint64_t n = 0; n < per_producer; ++n) {
                cmar_ring_slot *s;
                while ((s = cmar_ring_acquire_write(&ring)) == nullptr)
                    sched_yield();
                uint64_t *words = static_cast<uint64_t *>(s->data);
                words[0] = (uint64_t)p;
                words[1] = n;
                if ((n & 7) == 3)
                    sched_yield(); /* let later claims overtake this one */
                cmar_ring_commit_write(&ring, s);
            }
        });
    for (int k = 0; k < c.consumers; ++k)
        threads.emplace_back([&] {
            std::vector<int64_t> last(c.producers, -1);
            size_t expect_index = 0;
            bool single = c.consumers == 1;
            while (received.load() < total) {
                cmar_ring_slot *s = cmar_ring_acquire_read(&ring);
                if (s == nullptr) {
                    sched_yield();
                    continue;
                }
                const uint64_t *words = static_cast<const uint64_t *>(s->data);
                uint64_t p = words[0], n = words[1];
                // Order is checked only with a single consumer. With several, each one sees just
                // some of the slots, so neither the ring position nor a consumer's own sequence is
                // predictable.
                if (single) {
                    if ((size_t)(s - ring.slots) != expect_index || (int64_t)n <= last[p])
                        failed.store(true);
                    expect_index = (expect_index + 1) % ring.slot_count;
                    last[p] = (int64_t)n;
                }
                // The range tests come first and short-circuit, so a damaged message cannot index
                // past the counters. The fetch_add returns the old value, so anything but 0 means
                // a second arrival.
                if (p >= (uint64_t)c.producers || n >= per_producer ||
                    seen[p * per_producer + n].fetch_add(1) != 0)
                    failed.store(true);
                cmar_ring_release_read(&ring, s);
                // Counted after the release, so once the total is reached every slot has been
                // given back and the free count below must be 8.
                received.fetch_add(1);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(received.load(), total);
    EXPECT_EQ(ring.free_count.load(), 8);
    EXPECT_EQ(ring.readable_count.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(cmar_ring, cmar_ring_stress,
                         testing::Values(stress_case{ 4, 1 }, stress_case{ 4, 3 }),
                         [](const testing::TestParamInfo<stress_case> &info) {
                             // Yields names such as 4_producers_1_consumers, which differ per case
                             // and use only characters that a test name may contain.
                             return std::to_string(info.param.producers) + "_producers_" +
                                    std::to_string(info.param.consumers) + "_consumers";
                         });

} // namespace
