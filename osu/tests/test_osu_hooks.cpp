/* Start-up, static mutexes, thread-local data and unload callbacks. */
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "osu/zuno_osu.h"

TEST(osu_static_mutex, every_index_is_a_distinct_usable_mutex)
{
    for (unsigned i = 0; i < OSU_STATIC_MUTEX_COUNT; ++i) {
        pthread_mutex_t *m = osup_mutex_static_get(i);
        EXPECT_EQ(osup_mutex_lock(m), 0) << i;
        EXPECT_EQ(pthread_mutex_trylock(m), EBUSY) << i;
        EXPECT_EQ(osup_mutex_unlock(m), 0) << i;
        if (i > 0) {
            EXPECT_NE(m, osup_mutex_static_get(i - 1));
        }
    }
}

static void *exit_seen;
static int exit_calls;
static void record_exit(void *data)
{
    exit_seen = data;
    ++exit_calls;
}

static void *store_value(void *value)
{
    EXPECT_EQ(osup_thread_data_get(), nullptr); /* never set on this thread */
    EXPECT_EQ(osup_thread_data_set(value), 1);
    EXPECT_EQ(osup_thread_data_get(), value);
    return nullptr;
}

static void run_thread(void *value)
{
    pthread_t t;
    ASSERT_EQ(osup_thread_create(&t, store_value, value), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
}

TEST(osu_thread_data, exit_callback_sees_stored_value_only_while_set)
{
    int token;
    osup_thread_callback_set(record_exit);
    run_thread(&token);
    EXPECT_EQ(exit_calls, 1);
    EXPECT_EQ(exit_seen, &token);

    run_thread(nullptr); /* a thread that stored null gets no callback */
    EXPECT_EQ(exit_calls, 1);

    osup_thread_callback_unset();
    run_thread(&token);
    EXPECT_EQ(exit_calls, 1);
}

static void say(void *text)
{
    fputs(static_cast<const char *>(text), stderr);
}

static void register_during_unload(void *)
{
    /* Registered while the callbacks run: stays in the list, is not run. */
    osup_register_unload_callback(say, const_cast<char *>("late"));
    fputs("R", stderr);
}

/* The unload path runs in a child process that exits normally, so the
 * library's real finaliser runs the callbacks. */
TEST(osu_unload, callbacks_run_newest_first_at_unload)
{
    EXPECT_EXIT(
        {
            osup_register_unload_callback(say, const_cast<char *>("A"));
            osup_register_unload_callback(say, const_cast<char *>("B"));
            osup_register_unload_callback(register_during_unload, nullptr);
            osup_register_unload_callback(say, const_cast<char *>("C"));
            exit(0);
        },
        testing::ExitedWithCode(0), "^CRBA$");
}

TEST(osu_unload, deregister_removes_every_matching_record)
{
    EXPECT_EXIT(
        {
            osup_register_unload_callback(say, const_cast<char *>("A"));
            osup_register_unload_callback(say, const_cast<char *>("B"));
            osup_register_unload_callback(say, const_cast<char *>("A"));
            EXPECT_EQ(osup_deregister_unload_callback(say, const_cast<char *>("A")), 0);
            /* No match is not an error. */
            EXPECT_EQ(osup_deregister_unload_callback(say, const_cast<char *>("Z")), 0);
            exit(0);
        },
        testing::ExitedWithCode(0), "^B$");
}
