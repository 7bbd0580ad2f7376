/* What the plain EGL-on-GBM clients share: the display over the DRM node
 * named on the command line. Only the Khronos, GBM and C library headers. */
#ifndef ZUNO_GBM_CLIENT_H
#define ZUNO_GBM_CLIENT_H

#include <EGL/egl.h>
#include <fcntl.h>
#include <gbm.h>
#include <stdio.h>

/* Opens the node (argv[1], or the first render node), makes a GBM device on
 * it and initialises its EGL display: 0, or 1 after printing which step
 * failed under `program`'s name. */
static inline int gbm_client_open(int argc, char **argv, const char *program, int *fd, struct gbm_device **gbm,
                                  EGLDisplay *dpy)
{
    const char *node = argc > 1 ? argv[1] : "/dev/dri/renderD128";
    const char *step = "open";
    *gbm = NULL;
    *dpy = EGL_NO_DISPLAY;
    *fd = open(node, O_RDWR | O_CLOEXEC);
    if (*fd >= 0) {
        step = "gbm_create_device";
        *gbm = gbm_create_device(*fd);
    }
    if (*gbm) {
        step = "eglInitialize";
        *dpy = eglGetDisplay((EGLNativeDisplayType)*gbm);
        if (*dpy != EGL_NO_DISPLAY && eglInitialize(*dpy, NULL, NULL))
            return 0;
    }
    fprintf(stderr, "%s: %s failed (EGL error 0x%x)\n", program, step, (unsigned)eglGetError());
    return 1;
}

/* The first config matching `attributes` whose native visual is
 * XRGB8888: 0, or 1 after printing the failing step under `program`'s
 * name. */
static inline int gbm_client_xrgb_config(EGLDisplay dpy, const EGLint *attributes, const char *program,
                                         EGLConfig *config)
{
    EGLConfig configs[64];
    EGLint count = 0;
    *config = NULL;
    if (eglChooseConfig(dpy, attributes, configs, 64, &count))
        for (EGLint i = 0; i < count && !*config; ++i) {
            EGLint visual = 0;
            if (eglGetConfigAttrib(dpy, configs[i], EGL_NATIVE_VISUAL_ID, &visual) && visual == GBM_FORMAT_XRGB8888)
                *config = configs[i];
        }
    if (*config)
        return 0;
    fprintf(stderr, "%s: no XRGB8888 config (EGL error 0x%x)\n", program, (unsigned)eglGetError());
    return 1;
}

#endif
