/* A plain EGL-on-GBM client drawing its first frames, built against the
 * Khronos headers and linked with -lEGL -lgbm -lGLESv2: it opens the DRM
 * node named on the command line, makes a window surface on a gbm_surface
 * and an OpenGL ES context (client versions 2 and 3), clears and swaps, and
 * checks every pixel of the locked GBM front buffer; three frames in three
 * colours, then a config with depth and stencil clearing all three buffers.
 * Exits 0 when every step works. */
#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <gbm.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/gbm_client.h"

enum { WIDTH = 64, HEIGHT = 48 };

static int fail(const char *what)
{
    fprintf(stderr, "gbm_egl_first_frame: %s failed (EGL error 0x%x, GL error 0x%x)\n", what,
            (unsigned)eglGetError(), (unsigned)glGetError());
    return 1;
}

/* Every pixel of the front buffer is (r, g, b) at XRGB8888's byte places. */
static int check_front(struct gbm_surface *native, unsigned r, unsigned g, unsigned b)
{
    struct gbm_bo *bo = gbm_surface_lock_front_buffer(native);
    if (!bo)
        return fail("gbm_surface_lock_front_buffer");
    const uint32_t stride = gbm_bo_get_stride(bo);
    unsigned char *bytes = malloc((size_t)stride * HEIGHT);
    int fd = gbm_bo_get_fd(bo);
    int result = 0;
    if (!bytes || fd < 0 || pread(fd, bytes, (size_t)stride * HEIGHT, 0) != (ssize_t)stride * HEIGHT) {
        result = fail("reading the front buffer");
    } else {
        for (int y = 0; y < HEIGHT && result == 0; ++y)
            for (int x = 0; x < WIDTH && result == 0; ++x) {
                const unsigned char *p = bytes + (size_t)y * stride + 4 * x;
                if (p[0] != b || p[1] != g || p[2] != r) {
                    fprintf(stderr, "pixel (%d, %d) is %02x %02x %02x, not %02x %02x %02x\n", x, y, p[2], p[1],
                            p[0], r, g, b);
                    result = 1;
                }
            }
    }
    if (fd >= 0)
        close(fd);
    free(bytes);
    gbm_surface_release_buffer(native, bo);
    return result;
}

/* One window, one context of `version`, frames of the given colours. */
static int draw_frames(EGLDisplay dpy, struct gbm_device *gbm, const EGLint *config_attributes, EGLint version,
                       GLbitfield clear_bits)
{
    static const struct {
        GLfloat rgba[4];
        unsigned r, g, b;
    } frames[] = {
        { { 0.25f, 0.5f, 0.75f, 1.0f }, 0x40, 0x80, 0xBF },
        { { 1.0f, 0.0f, 0.0f, 1.0f }, 0xFF, 0x00, 0x00 },
        { { 0.0f, 0.2f, 1.0f, 1.0f }, 0x00, 0x33, 0xFF },
    };
    EGLConfig config;
    if (gbm_client_xrgb_config(dpy, config_attributes, "gbm_egl_first_frame", &config) != 0)
        return 1;
    struct gbm_surface *native = gbm_surface_create(gbm, WIDTH, HEIGHT, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    if (!native)
        return fail("gbm_surface_create");
    EGLSurface window = eglCreateWindowSurface(dpy, config, (EGLNativeWindowType)native, NULL);
    if (window == EGL_NO_SURFACE)
        return fail("eglCreateWindowSurface");
    const EGLint context_attributes[] = { EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE };
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, context_attributes);
    if (ctx == EGL_NO_CONTEXT)
        return fail("eglCreateContext");
    if (!eglMakeCurrent(dpy, window, window, ctx))
        return fail("eglMakeCurrent");
    for (unsigned i = 0; i < sizeof(frames) / sizeof(frames[0]); ++i) {
        glClearColor(frames[i].rgba[0], frames[i].rgba[1], frames[i].rgba[2], frames[i].rgba[3]);
        glClearDepthf(0.5f);
        glClearStencil(7);
        glClear(clear_bits);
        if (glGetError() != GL_NO_ERROR)
            return fail("glClear");
        if (!eglSwapBuffers(dpy, window))
            return fail("eglSwapBuffers");
        if (check_front(native, frames[i].r, frames[i].g, frames[i].b) != 0)
            return 1;
    }
    if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT))
        return fail("releasing the context");
    if (!eglDestroySurface(dpy, window) || !eglDestroyContext(dpy, ctx))
        return fail("destroying the surface and the context");
    gbm_surface_destroy(native);
    return 0;
}

int main(int argc, char **argv)
{
    int fd;
    struct gbm_device *gbm;
    EGLDisplay dpy;
    if (gbm_client_open(argc, argv, "gbm_egl_first_frame", &fd, &gbm, &dpy) != 0)
        return 1;
    static const EGLint colour[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                     EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                     EGL_NONE };
    static const EGLint depth_stencil[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_DEPTH_SIZE, 24,
                                            EGL_STENCIL_SIZE, 8, EGL_SURFACE_TYPE, EGL_WINDOW_BIT,
                                            EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE };
    if (draw_frames(dpy, gbm, colour, 2, GL_COLOR_BUFFER_BIT) != 0 ||
        draw_frames(dpy, gbm, colour, 3, GL_COLOR_BUFFER_BIT) != 0 ||
        draw_frames(dpy, gbm, depth_stencil, 3, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT) !=
            0)
        return 1;
    if (!eglTerminate(dpy))
        return fail("eglTerminate");
    gbm_device_destroy(gbm);
    close(fd);
    printf("first frames on GBM: every pixel holds its clear colour\n");
    return 0;
}
