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

#endif
