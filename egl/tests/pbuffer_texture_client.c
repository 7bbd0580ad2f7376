/* A plain client binding a pbuffer as a texture, built against the Khronos
 * headers and linked with -lEGL -lgbm -lGLESv2: on a GBM display it makes
 * a texture pbuffer and a second pbuffer to stay current on, binds the
 * first to a 2D texture with eglBindTexImage, and checks through the GL
 * that level 0 then has the pbuffer's size (updates of 16 x 8 fit, 17 x 8
 * do not), that eglReleaseTexImage and a redefinition of the texture end
 * the binding, and that a level the surface is too large for is refused
 * with EGL_BAD_MATCH. Exits 0 when every step works. */
#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <stdio.h>
#include <unistd.h>

#include "tests/gbm_client.h"

static int fail(const char *what)
{
    fprintf(stderr, "pbuffer_texture_client: %s failed (EGL error 0x%x, GL error 0x%x)\n", what,
            (unsigned)eglGetError(), (unsigned)glGetError());
    return 1;
}

static unsigned char texels[17 * 8 * 4];

/* glTexSubImage2D of level 0 records `expected`. */
static int update_gives(GLsizei width, GLenum expected, const char *what)
{
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, 8, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    const GLenum error = glGetError();
    if (error != expected) {
        fprintf(stderr, "pbuffer_texture_client: %s: GL error 0x%x, expected 0x%x\n", what, error, expected);
        return 1;
    }
    return 0;
}

/* An EGL call answered EGL_FALSE with `expected`. */
static int refused_with(EGLBoolean result, EGLint expected, const char *what)
{
    const EGLint error = eglGetError();
    if (result != EGL_FALSE || error != expected) {
        fprintf(stderr, "pbuffer_texture_client: %s: result %d, EGL error 0x%x, expected 0x%x\n", what, result,
                (unsigned)error, (unsigned)expected);
        return 1;
    }
    return 0;
}

static int bind_and_release(EGLDisplay dpy, EGLConfig config)
{
    static const EGLint texture_size[] = { EGL_WIDTH, 16, EGL_HEIGHT, 8, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                                           EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_NONE };
    static const EGLint plain_size[] = { EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE };
    static const EGLint wide_size[] = { EGL_WIDTH, 4097, EGL_HEIGHT, 1, EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA,
                                        EGL_TEXTURE_TARGET, EGL_TEXTURE_2D, EGL_MIPMAP_TEXTURE, EGL_TRUE, EGL_NONE };
    static const EGLint context_attributes[] = { EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE };
    EGLSurface texture = eglCreatePbufferSurface(dpy, config, texture_size);
    EGLSurface plain = eglCreatePbufferSurface(dpy, config, plain_size);
    EGLSurface wide = eglCreatePbufferSurface(dpy, config, wide_size);
    if (texture == EGL_NO_SURFACE || plain == EGL_NO_SURFACE || wide == EGL_NO_SURFACE)
        return fail("eglCreatePbufferSurface");
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, context_attributes);
    if (ctx == EGL_NO_CONTEXT)
        return fail("eglCreateContext");
    if (!eglMakeCurrent(dpy, plain, plain, ctx))
        return fail("eglMakeCurrent");

    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    if (update_gives(16, GL_INVALID_OPERATION, "an update before the bind"))
        return 1;
    if (!eglBindTexImage(dpy, texture, EGL_BACK_BUFFER))
        return fail("eglBindTexImage");
    if (refused_with(eglBindTexImage(dpy, texture, EGL_BACK_BUFFER), EGL_BAD_ACCESS, "binding twice") ||
        update_gives(16, GL_NO_ERROR, "an update of the bound level") ||
        update_gives(17, GL_INVALID_VALUE, "an update wider than the pbuffer"))
        return 1;
    if (!eglReleaseTexImage(dpy, texture, EGL_BACK_BUFFER))
        return fail("eglReleaseTexImage");
    if (update_gives(16, GL_INVALID_OPERATION, "an update after the release"))
        return 1;

    /* Redefining the texture ends the binding: the pbuffer binds again
     * without a release. */
    if (!eglBindTexImage(dpy, texture, EGL_BACK_BUFFER))
        return fail("binding again");
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    if (glGetError() != GL_NO_ERROR)
        return fail("glTexImage2D");
    if (update_gives(16, GL_INVALID_VALUE, "an update of the redefined level"))
        return 1;
    if (!eglBindTexImage(dpy, texture, EGL_BACK_BUFFER))
        return fail("binding after the redefinition");

    /* Level 1 takes at most 4096 texels a side. */
    if (!eglSurfaceAttrib(dpy, wide, EGL_MIPMAP_LEVEL, 1))
        return fail("eglSurfaceAttrib");
    if (refused_with(eglBindTexImage(dpy, wide, EGL_BACK_BUFFER), EGL_BAD_MATCH, "a 4097-wide level 1"))
        return 1;

    if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) || !eglDestroySurface(dpy, wide) ||
        !eglDestroySurface(dpy, texture) || !eglDestroySurface(dpy, plain) || !eglDestroyContext(dpy, ctx))
        return fail("cleaning up");
    return 0;
}

int main(int argc, char **argv)
{
    int fd;
    struct gbm_device *gbm;
    EGLDisplay dpy;
    if (gbm_client_open(argc, argv, "pbuffer_texture_client", &fd, &gbm, &dpy) != 0)
        return 1;
    static const EGLint attributes[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                         EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_BIND_TO_TEXTURE_RGBA, EGL_TRUE,
                                         EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE };
    EGLConfig config = NULL;
    EGLint count = 0;
    if (!eglChooseConfig(dpy, attributes, &config, 1, &count) || count < 1)
        return fail("eglChooseConfig");
    if (bind_and_release(dpy, config) != 0)
        return 1;
    if (!eglTerminate(dpy))
        return fail("eglTerminate");
    gbm_device_destroy(gbm);
    close(fd);
    printf("pbuffer bound as a texture: level 0 while bound, nothing after the release\n");
    return 0;
}
