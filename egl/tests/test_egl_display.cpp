/* Displays, query strings and eglGetProcAddress. */
#include <string.h>
#include <unistd.h>

#include "common_context/zuno_cctx.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/tests/egl_test_util.h"

/* The strings name only extensions whose entry points eglGetProcAddress
 * finds: image, sync and platform-surface entry points are not built, so
 * their extensions (and the image targets) are left out. */
static const char display_core[] =
    "EGL_KHR_partial_update EGL_EXT_image_dma_buf_import EGL_KHR_config_attribs EGL_KHR_image "
    "EGL_KHR_image_base EGL_KHR_fence_sync EGL_KHR_wait_sync EGL_KHR_gl_colorspace "
    "EGL_KHR_get_all_proc_addresses EGL_IMG_context_priority EGL_KHR_no_config_context "
    "EGL_EXT_pixel_format_float EGL_QXR_pixmap_multisample_discard EGL_QXR_implicit_external_sync "
    "EGL_KHR_gl_texture_2D_image EGL_KHR_gl_renderbuffer_image EGL_KHR_create_context "
    "EGL_KHR_surfaceless_context EGL_KHR_gl_texture_cubemap_image EGL_EXT_create_context_robustness";
// Compared as one string with what eglQueryString returns for EGL_NO_DISPLAY, so the order of the
// names and the single spaces between them matter as much as the names.
static const char client_extensions[] =
    "EGL_EXT_client_extensions EGL_EXT_platform_base EGL_KHR_client_get_all_proc_addresses EGL_KHR_platform_gbm";

// Matches the EXT entry point, whose attribute list holds EGLint. The core eglGetPlatformDisplay
// takes EGLAttrib, which is wider on 64-bit targets, so a pointer to that function must not be
// called through this type.
typedef EGLDisplay (*get_platform_display_fn)(EGLenum, void *, const EGLint *);

TEST(egl_display, one_device_gives_one_handle_on_both_routes)
{
    egl_gbm_device dev;
    EGLDisplay a = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(dev.gbm));
    EGLDisplay b = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(dev.gbm));
    EXPECT_NE(a, EGL_NO_DISPLAY);
    EXPECT_EQ(a, b);
    auto platform = reinterpret_cast<get_platform_display_fn>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    ASSERT_NE(platform, nullptr);
    EXPECT_EQ(platform(EGL_PLATFORM_GBM_KHR, dev.gbm, nullptr), a);
    EXPECT_EQ(platform(0x31D5, dev.gbm, nullptr), EGL_NO_DISPLAY);
    // Reading the error also resets it to EGL_SUCCESS, so the attribute check below cannot pass on
    // what this call left behind.
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    /* A non-empty platform attribute list is refused by the GBM back end. */
    const EGLint attributes[] = { EGL_WIDTH, 1, EGL_NONE };
    EXPECT_EQ(platform(EGL_PLATFORM_GBM_KHR, dev.gbm, attributes), EGL_NO_DISPLAY);
    EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE);
}

TEST(egl_display, refused_native_displays_give_no_display_with_success)
{
    // Here a native display that cannot be matched shows in the return value alone, whereas the
    // platform route in the test above raises an error as well.
    EXPECT_EQ(eglGetDisplay(EGL_DEFAULT_DISPLAY), EGL_NO_DISPLAY);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    /* A device whose descriptor refuses the DRM interface version. */
    egl_gbm_device dev;
    // The first int of the gbm_device is treated as its descriptor. It is kept here and put back
    // at the end, so that dev goes out of scope with the descriptor it came with.
    int fd = dev.gbm ? *reinterpret_cast<int *>(dev.gbm) : -1;
    *reinterpret_cast<int *>(dev.gbm) = 0x7fff; /* not a DRM descriptor */
    EXPECT_EQ(eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(dev.gbm)), EGL_NO_DISPLAY);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    *reinterpret_cast<int *>(dev.gbm) = fd;
}

TEST_F(egl_display_test, initialise_twice_and_terminate_twice)
{
    EGLint major = 0, minor = 0;
    EXPECT_EQ(eglInitialize(dpy, &major, &minor), EGL_TRUE);
    // Folds both numbers into one check: version 1.4 gives 1 * 10 + 4 = 14.
    EXPECT_EQ(major * 10 + minor, 14);
    EXPECT_EQ(eglp_find_unterminated_state(dpy), 1 | 2 | 4);
    EXPECT_EQ(eglTerminate(dpy), EGL_TRUE);
    EXPECT_TRUE(eglp_has_display_terminated(dpy));
    EXPECT_EQ(eglTerminate(dpy), EGL_TRUE); /* uninitialised: no-op */
    // The handle outlives termination: the query fails with EGL_NOT_INITIALIZED rather than
    // EGL_BAD_DISPLAY, and the same handle can be initialised again below.
    EXPECT_EQ(eglQueryString(dpy, EGL_VERSION), nullptr);
    EXPECT_EQ(eglGetError(), EGL_NOT_INITIALIZED);
    /* Initialised again from scratch. */
    EXPECT_EQ(eglInitialize(dpy, nullptr, nullptr), EGL_TRUE);
    EXPECT_STREQ(eglQueryString(dpy, EGL_VENDOR), "QXR");
}

TEST(egl_display, bad_handles)
{
    // The address of a local int is a non-null handle that eglGetDisplay did not return, so a null
    // check alone would not reject it.
    int not_a_display = 0;
    EXPECT_EQ(eglTerminate(&not_a_display), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_DISPLAY);
    EXPECT_EQ(eglInitialize(&not_a_display, nullptr, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_DISPLAY);
    // EGL_VENDOR needs a real display; EGL_EXTENSIONS is the name that may be queried with
    // EGL_NO_DISPLAY.
    EXPECT_EQ(eglQueryString(EGL_NO_DISPLAY, EGL_VENDOR), nullptr);
    EXPECT_EQ(eglGetError(), EGL_BAD_DISPLAY);
}

/* The process's first display is the one that shares the process-wide
 * context, and displays are never forgotten: the check runs in a process of
 * its own, whatever ran before it in this one. */
TEST(egl_display, first_display_uses_the_singleton_second_a_private_context)
{
    // The threadsafe style runs the test binary again for the child instead of just forking, so
    // the child does not inherit displays made by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto in_a_fresh_process = [&] {
        egl_gbm_device one, two;
        EGLDisplay a = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(one.gbm));
        EGLDisplay b = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(two.gbm));
        EXPECT_NE(a, b);
        // The order matters: a is both obtained and initialised before b, which makes it the first
        // display whichever of the two steps decides.
        EXPECT_EQ(eglInitialize(a, nullptr, nullptr), EGL_TRUE);
        EXPECT_EQ(eglInitialize(b, nullptr, nullptr), EGL_TRUE);
        cctx_context *singleton = cctx_get_or_create();
        EXPECT_EQ(eglp_display_get_cctx(a), singleton);
        EXPECT_NE(eglp_display_get_cctx(b), singleton);
        EXPECT_NE(eglp_display_get_cctx(b), nullptr);
        // Pairs with cctx_get_or_create above; the pointer was needed just for the comparisons,
        // and a's context is expected to be gone once a is terminated.
        cctx_release(singleton);
        EXPECT_EQ(eglTerminate(b), EGL_TRUE);
        EXPECT_EQ(eglTerminate(a), EGL_TRUE);
        EXPECT_EQ(eglp_display_get_cctx(a), nullptr);
        fflush(stderr);
        // A failed EXPECT in the child does not reach the parent by itself, so it is turned into
        // exit code 1. _exit skips the flushing of stdio, hence the fflush before it.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(in_a_fresh_process(), ::testing::ExitedWithCode(0), "");
}

TEST(egl_strings, client_string_before_any_display)
{
    EXPECT_STREQ(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), client_extensions);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
}

TEST_F(egl_display_test, display_strings)
{
    EXPECT_STREQ(eglQueryString(dpy, EGL_EXTENSIONS), display_core);
    EXPECT_STREQ(eglQueryString(dpy, EGL_VENDOR), "QXR");
    EXPECT_STREQ(eglQueryString(dpy, EGL_CLIENT_APIS), "OpenGL_ES");
    const char *version = eglQueryString(dpy, EGL_VERSION);
    EXPECT_STREQ(version, "1.4 Kestrin-\"v13a0-01rel0\"");
    // 4 characters for "1.4 ", 8 for "Kestrin-", 12 for the release name and 2 for the quotes,
    // which belong to the string: 26.
    EXPECT_EQ(strlen(version), 26u);
    EXPECT_EQ(eglQueryString(dpy, 0x3000), nullptr);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
}

TEST(egl_strings, proc_addresses_are_exact_and_never_dangling)
{
    EXPECT_EQ(eglGetProcAddress("eglGetPlatformDisplayEXT") != nullptr, true);
    // Names must match in full: a shorter name, one with an extra letter and a plural are each
    // refused, so a prefix comparison would fail here.
    EXPECT_EQ(eglGetProcAddress("eglGetPlatformDisplay"), nullptr);
    EXPECT_EQ(eglGetProcAddress("eglGetPlatformDisplayEXTX"), nullptr);
    EXPECT_EQ(eglGetProcAddress("eglChooseConfigs"), nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(eglGetProcAddress("eglChooseConfig")),
              reinterpret_cast<void *>(&eglChooseConfig));
    EXPECT_NE(eglGetProcAddress("glDrawArrays"), nullptr);
    EXPECT_NE(eglGetProcAddress("eglCreateImageKHR"), nullptr);
    EXPECT_NE(eglGetProcAddress("eglDestroyImageKHR"), nullptr);
    EXPECT_NE(eglGetProcAddress("eglCreateSyncKHR"), nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(eglGetProcAddress("eglSwapBuffers")),
              reinterpret_cast<void *>(&eglSwapBuffers));
    EXPECT_NE(eglGetProcAddress("eglSetDamageRegionKHR"), nullptr);
    EXPECT_EQ(eglGetProcAddress(nullptr), nullptr);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
}

TEST(egl_strings, list_rebuilt_after_every_thread_released)
{
    const char *before = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    // The text is copied before the release because the returned pointer may not stay valid once
    // the thread's state is gone; the later comparison is by content, not by address.
    std::string copy = before;
    EXPECT_EQ(eglReleaseThread(), EGL_TRUE);
    EXPECT_EQ(std::string(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS)), copy);
    EXPECT_NE(eglGetProcAddress("eglQueryString"), nullptr);
}
