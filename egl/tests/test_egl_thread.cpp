/* Thread state, errors, the API binding calls and the current-context
 * lookup with its single-context fast path. */
#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <thread>

#include "egl/src/zuno_egl_priv.h"
#include "osu/zuno_osu.h"

TEST(egl_thread, get_error_resets_to_success)
{
    EXPECT_EQ(eglBindAPI(EGL_OPENVG_API), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    EXPECT_EQ(eglQueryAPI(), (EGLenum)EGL_OPENGL_ES_API);
    EXPECT_EQ(eglBindAPI(EGL_OPENGL_ES_API), EGL_TRUE);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
}

TEST(egl_thread, current_queries_without_a_context)
{
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(eglGetCurrentDisplay(), EGL_NO_DISPLAY);
    EXPECT_EQ(eglGetCurrentSurface(EGL_DRAW), EGL_NO_SURFACE);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    EXPECT_EQ(eglGetCurrentSurface(0x3058), EGL_NO_SURFACE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
}

TEST(egl_thread, release_thread_without_state_allocates_nothing)
{
    std::thread([] {
        EXPECT_EQ(osup_thread_data_get(), nullptr);
        EXPECT_EQ(eglReleaseThread(), EGL_TRUE);
        EXPECT_EQ(osup_thread_data_get(), nullptr);
        ASSERT_NE(eglp_get_thread_state(), nullptr);
        EXPECT_EQ(eglReleaseThread(), EGL_TRUE);
        EXPECT_EQ(osup_thread_data_get(), nullptr);
    }).join();
}

/* Stand-ins for GLES contexts: only their addresses matter here. */
static gles_context *fake_gles(int i)
{
    static char storage[4];
    return reinterpret_cast<gles_context *>(&storage[i]);
}

/* A thread with nothing current reaches nothing; `on_fast_path` says
 * whether it got there without a thread state (the single-context fast
 * path) or through one. */
static void expect_nothing_current_elsewhere(bool on_fast_path)
{
    std::thread([on_fast_path] {
        EXPECT_EQ(eglp_get_current_gles_context(), nullptr);
        EXPECT_EQ(osup_thread_data_get() == nullptr, on_fast_path);
        eglReleaseThread();
    }).join();
}

TEST(egl_thread, single_context_fast_path_serves_only_its_thread)
{
    eglp_test_set_current_gles_context(fake_gles(0));
    EXPECT_EQ(eglp_get_current_gles_context(), fake_gles(0));
    /* Another thread that made nothing current must not reach (and race
     * on) this thread's context. */
    expect_nothing_current_elsewhere(true);
    eglp_test_set_current_gles_context(fake_gles(1)); /* switching keeps the fast path */
    EXPECT_EQ(eglp_get_current_gles_context(), fake_gles(1));
    expect_nothing_current_elsewhere(true);
    eglp_test_set_current_gles_context(nullptr);
    EXPECT_EQ(eglp_get_current_gles_context(), nullptr);
}

TEST(egl_thread, two_current_threads_each_reach_their_own_until_both_release)
{
    eglp_test_set_current_gles_context(fake_gles(0));
    /* A second thread binds, checks, and keeps its binding while this one
     * checks; the hand-over uses joins only. */
    std::thread second([] {
        eglp_test_set_current_gles_context(fake_gles(1));
        EXPECT_EQ(eglp_get_current_gles_context(), fake_gles(1));
        expect_nothing_current_elsewhere(false);
        eglp_test_set_current_gles_context(nullptr);
    });
    second.join();
    /* One thread left with a context: the slow path stays in use. */
    EXPECT_EQ(eglp_get_current_gles_context(), fake_gles(0));
    expect_nothing_current_elsewhere(false);
    eglp_test_set_current_gles_context(fake_gles(2)); /* a switch on the slow path */
    EXPECT_EQ(eglp_get_current_gles_context(), fake_gles(2));
    eglp_test_set_current_gles_context(nullptr);
    /* Count back at zero: the next single binding turns the fast path on. */
    eglp_test_set_current_gles_context(fake_gles(2));
    EXPECT_EQ(eglp_get_current_gles_context(), fake_gles(2));
    expect_nothing_current_elsewhere(true);
    eglp_test_set_current_gles_context(nullptr);
}

TEST(egl_thread, thread_exit_releases_the_binding)
{
    std::thread([] { eglp_test_set_current_gles_context(fake_gles(1)); }).join();
    /* The exited thread's binding is gone: a new single binding is served
     * on the fast path again. */
    eglp_test_set_current_gles_context(fake_gles(0));
    EXPECT_EQ(eglp_get_current_gles_context(), fake_gles(0));
    expect_nothing_current_elsewhere(true);
    eglp_test_set_current_gles_context(nullptr);
}
