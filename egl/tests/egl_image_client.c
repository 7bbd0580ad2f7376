/* A plain client sharing images through EGL, built against the Khronos
 * headers and linked with -lEGL -lgbm -lGLESv2: on a GBM display it writes
 * bytes into a GBM buffer object, imports the object's dma-buf as an EGL
 * image (EGL_LINUX_DMA_BUF_EXT), binds it to a texture with
 * glEGLImageTargetTexture2DOES and reads those bytes back through a
 * framebuffer; then it exports a texture as an image (EGL_GL_TEXTURE_2D_KHR)
 * and reads the texture's texels back through a renderbuffer of a second
 * context made from that image. Exits 0 when every step works. */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tests/gbm_client.h"

/* Runs two sharing checks on one pbuffer surface and two unshared contexts, with all images W x H
   RGBA. After main opens the display it loads the extension entry points into the static pointers,
   which both checks need. The dma-buf check runs first and expects the first context to be
   current; the texture check starts there too and leaves the second one current. Each check ends
   in reads_back, and a failed step prints a message and makes the program return 1, leaving its
   objects to process exit. */
enum { W = 8, H = 4 };

/* Extension functions need not be exported by the libraries, so these are looked up at run time.
   main refuses to go on if one of them is null. */
static PFNEGLCREATEIMAGEKHRPROC create_image;
static PFNEGLDESTROYIMAGEKHRPROC destroy_image;
static PFNGLEGLIMAGETARGETTEXTURE2DOESPROC target_texture;
static PFNGLEGLIMAGETARGETRENDERBUFFERSTORAGEOESPROC target_renderbuffer;

/* Returns 1 so that callers can write "return fail(...)". Reading the EGL and GL errors also
   resets them. */
static int fail(const char *what)
{
    fprintf(stderr, "egl_image_client: %s failed (EGL error 0x%x, GL error 0x%x)\n", what,
            (unsigned)eglGetError(), (unsigned)glGetError());
    return 1;
}

/* Colour attachment 0 of a framebuffer over the texture or renderbuffer
 * equals `expected` (W x H RGBA texels). */
static int reads_back(GLenum kind, GLuint name, const unsigned char *expected, const char *what)
{
    GLuint fb = 0;
    unsigned char got[W * H * 4];
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    if (kind == GL_RENDERBUFFER)
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, name);
    else
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
    /* The filler keeps stale stack contents from passing as texels should glReadPixels write
       nothing. */
    memset(got, 0xEE, sizeof(got));
    /* A row is 8 * 4 = 32 bytes, a multiple of GL's default pack alignment of 4, so the rows
       arrive without padding and can be compared in one piece. */
    glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, got);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fb);
    /* One check covers the whole sequence: an incomplete framebuffer makes glReadPixels raise a GL
       error, so its status is not queried separately. */
    if (glGetError() != GL_NO_ERROR)
        return fail(what);
    if (memcmp(got, expected, sizeof(got)) != 0) {
        fprintf(stderr, "egl_image_client: %s: the texels differ (first 0x%02x, expected 0x%02x)\n", what, got[0],
                expected[0]);
        return 1;
    }
    return 0;
}

static int import_dma_buf(EGLDisplay dpy, struct gbm_device *gbm)
{
    /* ABGR8888 names the channels from the high bits down. In little-endian memory the bytes run
       R, G, B, A, the order glReadPixels returns, so no swizzle is needed. */
    struct gbm_bo *bo = gbm_bo_create(gbm, W, H, GBM_FORMAT_ABGR8888, GBM_BO_USE_RENDERING);
    if (!bo)
        return fail("gbm_bo_create");
    const unsigned stride = gbm_bo_get_stride(bo);
    static unsigned char rows[4096 * H], texels[W * H * 4];
    /* The staging array allows a stride of up to 4096 bytes for each of the 4 rows. */
    if (stride * H > sizeof(rows))
        return fail("the buffer object's stride");
    /* The step of 5 is odd, so the 128 bytes are all different even though they wrap at 256 (byte
       51 is 0). A shifted or swapped texel therefore shows up. */
    for (unsigned i = 0; i < sizeof(texels); ++i)
        texels[i] = (unsigned char)(i * 5 + 1);
    /* texels is packed at 32 bytes a row, while the buffer object wants its own stride. With a
       stride of 256, row 1 moves from byte 32 to byte 256. */
    for (unsigned y = 0; y < H; ++y)
        memcpy(rows + y * stride, texels + y * W * 4, W * 4);
    if (gbm_bo_write(bo, rows, stride * H) != 0)
        return fail("gbm_bo_write");
    const int fd = gbm_bo_get_fd(bo);
    if (fd < 0)
        return fail("gbm_bo_get_fd");
    const EGLint attributes[] = { EGL_WIDTH, W, EGL_HEIGHT, H, EGL_LINUX_DRM_FOURCC_EXT, GBM_FORMAT_ABGR8888,
                                  EGL_DMA_BUF_PLANE0_FD_EXT, fd, EGL_DMA_BUF_PLANE0_OFFSET_EXT, 0,
                                  EGL_DMA_BUF_PLANE0_PITCH_EXT, (EGLint)stride, EGL_NONE };
    EGLImageKHR image = create_image(dpy, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, NULL, attributes);
    /* The import does not take over the descriptor, and the image keeps its own hold on the
       memory. Closing before the test covers success and failure alike. */
    close(fd);
    if (image == EGL_NO_IMAGE_KHR)
        return fail("eglCreateImageKHR(EGL_LINUX_DMA_BUF_EXT)");
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    /* The texture never gets a glTexImage2D call; its storage is the image's, so what is read back
       must come from the buffer object. */
    target_texture(GL_TEXTURE_2D, image);
    if (glGetError() != GL_NO_ERROR)
        return fail("glEGLImageTargetTexture2DOES");
    if (reads_back(GL_TEXTURE_2D, texture, texels, "the imported dma-buf"))
        return 1;
    if (!destroy_image(dpy, image))
        return fail("eglDestroyImageKHR");
    glDeleteTextures(1, &texture);
    gbm_bo_destroy(bo);
    return 0;
}

/* The contexts share no objects, so the texture's name means nothing in the second one and the
   image is the only way across. */
static int texture_into_renderbuffer(EGLDisplay dpy, EGLSurface surface, EGLContext first, EGLContext second)
{
    static unsigned char texels[W * H * 4];
    /* The values fall by 3 and wrap: byte 66 is 2 and byte 67 is 255. The first byte is 200 where
       the dma-buf check has 1, so texels left over from that check cannot match. */
    for (unsigned i = 0; i < sizeof(texels); ++i)
        texels[i] = (unsigned char)(200 - i * 3);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    /* The context argument says whose texture name this is. The name travels as a pointer-sized
       value, not as an address. */
    EGLImageKHR image =
        create_image(dpy, first, EGL_GL_TEXTURE_2D_KHR, (EGLClientBuffer)(unsigned long)texture, NULL);
    if (image == EGL_NO_IMAGE_KHR)
        return fail("eglCreateImageKHR(EGL_GL_TEXTURE_2D_KHR)");
    /* Switching contexts flushes the one being left, which submits the texture upload before the
       second context reads the storage. */
    if (!eglMakeCurrent(dpy, surface, surface, second))
        return fail("eglMakeCurrent(second context)");
    GLuint renderbuffer = 0;
    glGenRenderbuffers(1, &renderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    target_renderbuffer(GL_RENDERBUFFER, image);
    if (glGetError() != GL_NO_ERROR)
        return fail("glEGLImageTargetRenderbufferStorageOES");
    if (reads_back(GL_RENDERBUFFER, renderbuffer, texels, "the exported texture in the second context"))
        return 1;
    if (!destroy_image(dpy, image))
        return fail("eglDestroyImageKHR");
    glDeleteRenderbuffers(1, &renderbuffer);
    return 0;
}

int main(int argc, char **argv)
{
    int fd;
    struct gbm_device *gbm;
    EGLDisplay dpy;
    if (gbm_client_open(argc, argv, "egl_image_client", &fd, &gbm, &dpy) != 0)
        return 1;
    const char *extensions = eglQueryString(dpy, EGL_EXTENSIONS);
    /* The extension string is checked first because eglGetProcAddress may return a non-null
       pointer for a function the display does not support. */
    if (!extensions || !strstr(extensions, "EGL_EXT_image_dma_buf_import") ||
        !strstr(extensions, "EGL_KHR_gl_texture_2D_image"))
        return fail("the image extensions");
    create_image = (PFNEGLCREATEIMAGEKHRPROC)eglGetProcAddress("eglCreateImageKHR");
    destroy_image = (PFNEGLDESTROYIMAGEKHRPROC)eglGetProcAddress("eglDestroyImageKHR");
    target_texture = (PFNGLEGLIMAGETARGETTEXTURE2DOESPROC)eglGetProcAddress("glEGLImageTargetTexture2DOES");
    target_renderbuffer =
        (PFNGLEGLIMAGETARGETRENDERBUFFERSTORAGEOESPROC)eglGetProcAddress("glEGLImageTargetRenderbufferStorageOES");
    if (!create_image || !destroy_image || !target_texture || !target_renderbuffer)
        return fail("eglGetProcAddress");
    static const EGLint attributes[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                         EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                         EGL_OPENGL_ES2_BIT, EGL_NONE };
    /* The surface only serves to make the contexts current. Reads go through framebuffer objects,
       so it may be smaller than the 8 x 4 images. */
    static const EGLint size[] = { EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE };
    static const EGLint context_attributes[] = { EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE };
    EGLConfig config = NULL;
    EGLint count = 0;
    /* eglChooseConfig succeeds even when nothing matches, so the count has to be tested as well. */
    if (!eglChooseConfig(dpy, attributes, &config, 1, &count) || count < 1)
        return fail("eglChooseConfig");
    EGLSurface surface = eglCreatePbufferSurface(dpy, config, size);
    EGLContext first = eglCreateContext(dpy, config, EGL_NO_CONTEXT, context_attributes);
    EGLContext second = eglCreateContext(dpy, config, EGL_NO_CONTEXT, context_attributes);
    if (surface == EGL_NO_SURFACE || first == EGL_NO_CONTEXT || second == EGL_NO_CONTEXT)
        return fail("creating the surface and contexts");
    if (!eglMakeCurrent(dpy, surface, surface, first))
        return fail("eglMakeCurrent");
    if (import_dma_buf(dpy, gbm) != 0 || texture_into_renderbuffer(dpy, surface, first, second) != 0)
        return 1;
    /* Nothing may stay current at this point, since destroying a current surface or context is
       deferred until it is released. */
    if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) || !eglDestroySurface(dpy, surface) ||
        !eglDestroyContext(dpy, first) || !eglDestroyContext(dpy, second) || !eglTerminate(dpy))
        return fail("cleaning up");
    /* The display was opened on this GBM device and the device on fd, so they are closed in the
       reverse order. */
    gbm_device_destroy(gbm);
    close(fd);
    printf("a dma-buf and a texture shared through EGL images: the same bytes on both sides\n");
    return 0;
}
