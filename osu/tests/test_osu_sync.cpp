/* Threads, semaphores, sync objects and dynamic loading. */
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include "osu/zuno_osu.h"

static const uint64_t generous_ns = 10ull * 1000 * 1000 * 1000;

struct deadline_case { long now_nsec; uint64_t timeout; time_t secs; long nsec; };
static const deadline_case deadline_cases[] = {
    { 0, 0, 0, 0 },
    { 0, 1999999999, 1, 999999999 },
    { 1, 1999999999, 2, 0 },             /* carry into the seconds */
    { 999999999, 1999999999, 2, 999999998 },
    { 500000000, 500000000, 1, 0 },
    { 500000000, 499999999, 0, 999999999 },
};

TEST(osu_time, deadline_carries_nanoseconds)
{
    for (const deadline_case &c : deadline_cases) {
        struct timespec now = { 100, c.now_nsec };
        struct timespec d = osup_deadline_after(now, c.timeout);
        EXPECT_EQ(d.tv_sec, 100 + c.secs) << c.now_nsec << " + " << c.timeout;
        EXPECT_EQ(d.tv_nsec, c.nsec) << c.now_nsec << " + " << c.timeout;
    }
}

TEST(osu_time, deadline_beyond_the_clock_range_saturates)
{
    /* A 32-bit time_t cannot hold now + 2^64 ns; the deadline must stay at
     * the latest time instead of wrapping into the past. */
    const time_t time_max = sizeof(time_t) == 8 ? (time_t)INT64_MAX : (time_t)INT32_MAX;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec d = osup_deadline_after(now, UINT64_MAX);
    EXPECT_GT(d.tv_sec, now.tv_sec);
    EXPECT_LT(d.tv_nsec, 1000000000L);

    struct timespec late = { time_max - 5, 999999999 };
    d = osup_deadline_after(late, 5999999999ull); /* 5 s + carry: one past the end */
    EXPECT_EQ(d.tv_sec, time_max);
    EXPECT_EQ(d.tv_nsec, 999999999L);
    d = osup_deadline_after(late, 4000000001ull); /* exactly the last second */
    EXPECT_EQ(d.tv_sec, time_max);
    EXPECT_EQ(d.tv_nsec, 0L);
}

static void *set_name_and_read(void *out)
{
    osup_thread_setname("abcdefgh");
    char *names = static_cast<char *>(out);
    osup_thread_getname(names, 4);
    osup_thread_getname(names + 16, 16);
    osup_thread_getname(names + 32, 1);
    return nullptr;
}

TEST(osu_thread, getname_cuts_to_the_buffer)
{
    char names[48];
    memset(names, 'x', sizeof(names));
    pthread_t t;
    ASSERT_EQ(osup_thread_create(&t, set_name_and_read, names), 0);
    pthread_join(t, nullptr);
    EXPECT_STREQ(names, "abc");
    EXPECT_STREQ(names + 16, "abcdefgh");
    EXPECT_EQ(names[32], '\0');
    osup_thread_getname(nullptr, 16); /* nothing happens */
}

TEST(osu_sync_object, set_clear_and_timed_waits)
{
    osup_sync_object obj;
    ASSERT_EQ(osup_sync_object_init(&obj), 0);
    EXPECT_EQ(osup_sync_object_timedwait(&obj, 0), 1);       /* clear: times out at once */
    EXPECT_EQ(osup_sync_object_timedwait(&obj, 1000000), 1);
    EXPECT_EQ(osup_sync_object_set_and_broadcast(&obj), 0);
    EXPECT_EQ(osup_sync_object_set_and_broadcast(&obj), 0);  /* setting a set object */
    EXPECT_EQ(osup_sync_object_wait(&obj), 0);               /* late waiter returns */
    EXPECT_EQ(osup_sync_object_timedwait(&obj, 0), 0);
    EXPECT_EQ(osup_sync_object_clear(&obj), 0);
    EXPECT_EQ(osup_sync_object_timedwait(&obj, 0), 1);       /* blocks again */
    osup_sync_object_term(&obj);
}

struct waiters {
    osup_sync_object obj;
    std::atomic<int> woken{0};
};

static void *wait_for_set(void *arg)
{
    waiters *w = static_cast<waiters *>(arg);
    if (osup_sync_object_timedwait(&w->obj, generous_ns) == 0)
        w->woken++;
    return nullptr;
}

TEST(osu_sync_object, broadcast_wakes_every_waiter)
{
    waiters w;
    ASSERT_EQ(osup_sync_object_init(&w.obj), 0);
    pthread_t threads[4];
    for (pthread_t &t : threads)
        ASSERT_EQ(osup_thread_create(&t, wait_for_set, &w), 0);
    osup_sync_object_set_and_broadcast(&w.obj);
    for (pthread_t &t : threads)
        pthread_join(t, nullptr);
    EXPECT_EQ(w.woken.load(), 4);
    osup_sync_object_term(&w.obj);
}

static void *post_later(void *sem)
{
    osup_sem_post(static_cast<sem_t *>(sem));
    return nullptr;
}

TEST(osu_sem, wait_trywait_and_timeout)
{
    sem_t sem;
    ASSERT_EQ(osup_sem_init(&sem, 1), 0);
    EXPECT_EQ(osup_sem_trywait(&sem), 0);
    EXPECT_EQ(osup_sem_trywait(&sem), 1);
    EXPECT_EQ(osup_sem_timedwait(&sem, 1000000), 1);
    pthread_t t;
    ASSERT_EQ(osup_thread_create(&t, post_later, &sem), 0);
    EXPECT_EQ(osup_sem_timedwait(&sem, generous_ns), 0);
    pthread_join(t, nullptr);
    EXPECT_EQ(osup_sem_post(&sem), 0);
    EXPECT_EQ(osup_sem_wait(&sem), 0);
    EXPECT_EQ(osup_sem_term(&sem), 0);
}

TEST(osu_dl, dlsym_reports_missing_names)
{
    void *handle = nullptr;
    ASSERT_EQ(osup_dlopen(&handle, "libm.so.6"), 0);
    void *sym = reinterpret_cast<void *>(1);
    EXPECT_EQ(osup_dlsym(&sym, handle, "zuno_no_such_symbol"), 1);
    EXPECT_EQ(sym, nullptr);
    EXPECT_EQ(osup_dlsym(&sym, handle, "cos"), 0);
    EXPECT_NE(sym, nullptr);
    EXPECT_EQ(osup_dlclose(handle), 0);

    EXPECT_EQ(osup_dlopen(&handle, "libzuno_does_not_exist.so"), 1);
    EXPECT_EQ(handle, nullptr);
}

TEST(osu_process, cpu_count_mtime_and_memory_fd)
{
    EXPECT_GE(osup_get_number_of_cpu_cores(), 1u);
    EXPECT_EQ(osup_get_symbol_file_mtime("zuno_no_such_symbol"), 0u);
    /* A libc function: its object is libc's file, which has a time stamp. */
    EXPECT_GT(osup_get_symbol_file_mtime("malloc"), 0u);
    EXPECT_EQ(osup_memory_fd_create(4096), -1);
}

/* The system hooks stand in for the CPU count and for scheduling changes,
 * so that no test has to run a thread at real-time priority. */
TEST(osu_process, system_hooks_replace_cpu_count_and_scheduling)
{
    static int seen_priority;
    osup_system_hooks hooks = {};
    hooks.configured_cpus = [] { return 48L; };
    hooks.set_scheduling = [](pthread_t, int, int priority) {
        seen_priority = priority;
        return EPERM;
    };
    osup_set_system_hooks(&hooks);
    EXPECT_EQ(osup_get_number_of_cpu_cores(), 48u);
    EXPECT_EQ(osup_thread_set_scheduling(pthread_self(), SCHED_RR, 50), EPERM);
    EXPECT_EQ(seen_priority, 50);
    hooks.configured_cpus = [] { return 0L; };
    EXPECT_EQ(osup_get_number_of_cpu_cores(), 0u);
    osup_set_system_hooks(nullptr);
    EXPECT_GE(osup_get_number_of_cpu_cores(), 1u);
    /* The system itself: keeping the current policy is allowed. */
    struct sched_param param;
    int policy;
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    EXPECT_EQ(osup_thread_set_scheduling(pthread_self(), policy, param.sched_priority), 0);
}
