/* Bounded waits for the module tests: a state another thread reaches is
 * polled for, never slept for. */
#ifndef ZUNO_TEST_WAIT_H
#define ZUNO_TEST_WAIT_H

#include <stdint.h>
#include <time.h>

/* The monotonic clock in milliseconds. */
static inline uint64_t zuno_test_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

/* Polls `cond` every 2 ms until `seconds` of the monotonic clock have
 * passed; true once it holds. The bound is time, not a count of sleeps: on a
 * loaded machine each sleep and each check may take far longer than 2 ms. */
template <typename F> static inline bool zuno_test_poll(F cond, int seconds = 20)
{
    const uint64_t deadline = zuno_test_now_ms() + (uint64_t)seconds * 1000;
    while (zuno_test_now_ms() < deadline) {
        if (cond())
            return true;
        struct timespec ts = { 0, 2 * 1000 * 1000 };
        nanosleep(&ts, nullptr);
    }
    return cond();
}

/* Polls `count` until it is non-zero and the same at two polls in a row
 * (another thread has handed on all it will, say); the last count. */
template <typename F> static inline uint32_t zuno_test_poll_settled(F count, int seconds = 20)
{
    uint32_t last = 0;
    zuno_test_poll(
        [&] {
            const uint32_t now = count();
            const bool settled = now != 0 && now == last;
            last = now;
            return settled;
        },
        seconds);
    return last;
}

#endif
