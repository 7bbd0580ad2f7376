/*
 * Asks the failure simulator a run of questions and checks which are answered with 1, how many
 * were counted and whether a failure was reported. Ordinals start at 0 and setting a range
 * restarts the count, so each case begins afresh. The thread test shares one counter between
 * threads and joins each thread before reading results.
 */
#include "cdbg/tests/cdbg_test_util.h"

#include <thread>

using namespace cdbg_test;

namespace {

struct cdbg_failure : testing::Test {
    void SetUp() override
    {
        use_no_settings();
    }
};

TEST_F(cdbg_failure, without_range_nothing_fails)
{
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(cdbg_failure_should_fail(), 0) << i;
    EXPECT_EQ(cdbg_failure_get_count(), 10u);
    EXPECT_EQ(cdbg_failure_simulated(), 0);
}

TEST_F(cdbg_failure, range_fails_its_ordinals_only)
{
    struct range_case { uint64_t start, end; uint32_t fail_bits; };
    // Bit i of fail_bits is the expected answer to ordinal i: the range 3 to 5 fails ordinals 3
    // and 4, giving 0x08 | 0x10 = 0x18.
    static const range_case cases[] = {
        { 3, 5, 0x18 },          /* the fourth and fifth questions */
        { 0, 1, 0x01 },
        { 5, 5, 0x00 },          /* empty */
        { 6, 2, 0x00 },          /* reversed: empty */
        { 7, UINT64_MAX, 0x380 },
    };
    for (const range_case &c : cases) {
        ASSERT_EQ(cdbg_failure_set_range(c.start, c.end), 0);
        EXPECT_EQ(cdbg_failure_get_count(), 0u);
        EXPECT_EQ(cdbg_failure_simulated(), 0);
        uint32_t bits = 0;
        for (int i = 0; i < 10; ++i)
            bits |= (uint32_t)cdbg_failure_should_fail() << i;
        EXPECT_EQ(bits, c.fail_bits) << c.start << ".." << c.end;
        EXPECT_EQ(cdbg_failure_simulated(), c.fail_bits != 0 ? 1 : 0);
        EXPECT_EQ(cdbg_failure_get_count(), 10u);
    }
}

TEST_F(cdbg_failure, thread_filter)
{
    ASSERT_EQ(cdbg_failure_set_range(0, 2), 0);
    cdbg_failure_restrict_to_current_thread();
    int other_fails = 0;
    std::thread other([&] {
        for (int i = 0; i < 5; ++i)
            other_fails += cdbg_failure_should_fail();
    });
    other.join();
    // The other thread used up no ordinals, so 0 and 1 are still there to fail.
    EXPECT_EQ(other_fails, 0);
    EXPECT_EQ(cdbg_failure_get_count(), 0u) << "other threads are not counted";
    EXPECT_EQ(cdbg_failure_should_fail(), 1);
    EXPECT_EQ(cdbg_failure_get_count(), 1u);

    cdbg_failure_unrestrict();
    std::thread counted([&] { other_fails += cdbg_failure_should_fail(); });
    counted.join();
    // The unrestricted thread took ordinal 1, the last in range; the next question is ordinal 2
    // and passes.
    EXPECT_EQ(other_fails, 1);
    EXPECT_EQ(cdbg_failure_get_count(), 2u);
    EXPECT_EQ(cdbg_failure_should_fail(), 0);
}

} // namespace
