/* A GBM device on the simulated DRM device and an EGL display over it. */
#ifndef ZUNO_EGL_TEST_UTIL_H
#define ZUNO_EGL_TEST_UTIL_H

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>

#include "base/zuno_base_platform.h"
#include "egl/gbm.h"
#include "platform/sim/zuno_sim.h"

/* Gives an EGL test an initialised EGL 1.4 display on a GBM device over a simulated DRM
   descriptor. SetUp stops at the first failed step. TearDown terminates the display while the GBM
   device still exists; the fixture's member then destroys that device and closes the descriptor
   last. */
struct egl_gbm_device {
    int fd = -1;
    gbm_device *gbm = nullptr;

    egl_gbm_device()
    {
        fd = zuno_sim_drm_open();
        gbm = gbm_create_device(fd);
    }
    ~egl_gbm_device()
    {
        gbm_device_destroy(gbm);
        if (fd >= 0)
            base_platform_get_ops()->close(fd);
    }
};

class egl_display_test : public ::testing::Test {
protected:
    egl_gbm_device dev;
    EGLDisplay dpy = EGL_NO_DISPLAY;

    void SetUp() override
    {
        ASSERT_NE(dev.gbm, nullptr);
        dpy = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(dev.gbm));
        ASSERT_NE(dpy, EGL_NO_DISPLAY);
        EGLint major = 0, minor = 0;
        ASSERT_EQ(eglInitialize(dpy, &major, &minor), EGL_TRUE);
        EXPECT_EQ(major, 1);
        EXPECT_EQ(minor, 4);
    }
    void TearDown() override
    {
        /* TearDown also runs after SetUp failed, when there may be no display. */
        if (dpy != EGL_NO_DISPLAY) {
            EXPECT_EQ(eglTerminate(dpy), EGL_TRUE);
        }
    }
};

#endif
