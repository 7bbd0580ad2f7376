/* Bounded waits for the module tests: a state another thread reaches is
 * polled for, never slept for. */
#ifndef ZUNO_TEST_WAIT_H
#define ZUNO_TEST_WAIT_H

#include <stdint.h>
#include <time.h>

/* Polls `cond` every 2 ms for up to `seconds`; true once it holds. */
template <typename F> static inline bool zuno_test_poll(F cond, int seconds = 20)
{
    for (int i = 0; i < seconds * 500; ++i) {
        if (cond())
            return true;
        struct timespec ts = { 0, 2 * 1000 * 1000 };
        nanosleep(&ts, nullptr);
    }
    return cond();
}

/* The monotonic clock in milliseconds. */
static inline uint64_t zuno_test_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

#endif
