/* The image entry points the EGL image tests call, looked up by name
 * (include after the GLES headers). */
#ifndef ZUNO_EGL_IMAGE_UTIL_H
#define ZUNO_EGL_IMAGE_UTIL_H

#include <EGL/egl.h>
#include <EGL/eglext.h>

struct egl_image_calls {
    PFNEGLCREATEIMAGEKHRPROC create_image = nullptr;
    PFNEGLDESTROYIMAGEKHRPROC destroy_image = nullptr;
    PFNGLEGLIMAGETARGETTEXTURE2DOESPROC target_texture = nullptr;
    PFNGLEGLIMAGETARGETRENDERBUFFERSTORAGEOESPROC target_renderbuffer = nullptr;

    /* True when every one was found. */
    bool load_image_calls()
    {
        create_image = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
        destroy_image = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
        target_texture = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
            eglGetProcAddress("glEGLImageTargetTexture2DOES"));
        target_renderbuffer = reinterpret_cast<PFNGLEGLIMAGETARGETRENDERBUFFERSTORAGEOESPROC>(
            eglGetProcAddress("glEGLImageTargetRenderbufferStorageOES"));
        return create_image && destroy_image && target_texture && target_renderbuffer;
    }
};

#endif
