/* A plain EGL-on-GBM client (Khronos headers, -lEGL -lgbm -lGLESv2)
 * drawing a GLSL ES 3.00 frame into a window with a depth buffer: a
 * textured triangle in front, then a textured quad behind it that must
 * lose the depth test, the vertices at different w. After the swap every
 * pixel of the locked front buffer, and of glReadPixels, is checked against
 * the CPU rasteriser of reference_raster.h within 1 LSB, for nearest and
 * linear filtering. A job the simulated GPU left undone fails the frame's
 * glFinish, so no error is allowed either. Exits 0 when all match. */
#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <gbm.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/gbm_client.h"
#include "tests/reference_raster.h"

/* Draws the same nine vertices with GL and with the CPU reference, and compares the two images.
   main uploads a 4x4 texture and the vertices once; for each filter it resets the reference
   target, draws both ways, compares glReadPixels, swaps, and has check_front compare the posted
   buffer. The read has to come before the swap, because by default a swap leaves the back buffer's
   contents undefined. A mismatch or a failed step makes main return 1. */
enum { WIDTH = 48, HEIGHT = 32, T = 4 };

static int fail(const char *what)
{
    fprintf(stderr, "gbm_egl_textured_frame: %s failed (EGL error 0x%x, GL error 0x%x)\n", what,
            (unsigned)eglGetError(), (unsigned)glGetError());
    return 1;
}

static const char *const vertex_source = "#version 300 es\n"
                                         "layout(location = 0) in vec4 a_position;\n"
                                         "layout(location = 1) in vec2 a_coord;\n"
                                         "out vec2 v_coord;\n"
                                         "void main()\n"
                                         "{\n"
                                         "    v_coord = a_coord;\n"
                                         "    gl_Position = a_position;\n"
                                         "}\n";
static const char *const fragment_source = "#version 300 es\n"
                                           "precision highp float;\n"
                                           "uniform sampler2D u_texture;\n"
                                           "in vec2 v_coord;\n"
                                           "out vec4 o_color;\n"
                                           "void main()\n"
                                           "{\n"
                                           "    o_color = texture(u_texture, v_coord);\n"
                                           "}\n";

/* Returns 0 on failure. A compile error prints its log here; a link error is reported only through
   the caller's fail(). */
static GLuint program_from_sources(void)
{
    const GLenum types[2] = { GL_VERTEX_SHADER, GL_FRAGMENT_SHADER };
    const char *const sources[2] = { vertex_source, fragment_source };
    const GLuint program = glCreateProgram();
    for (int i = 0; i < 2; ++i) {
        const GLuint s = glCreateShader(types[i]);
        glShaderSource(s, 1, &sources[i], NULL);
        glCompileShader(s);
        GLint ok = 0;
        glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            char log[512] = { 0 };
            glGetShaderInfoLog(s, sizeof(log), NULL, log);
            fprintf(stderr, "gbm_egl_textured_frame: shader %d: %s\n", i, log);
            return 0;
        }
        glAttachShader(program, s);
        /* Only marks the shader for deletion: it lives on while attached, so deleting the program
           later frees it too. */
        glDeleteShader(s);
    }
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    return linked ? program : 0;
}

/* A vertex at window (x, y), depth d, clip w `w`, texture coordinate (s, t). */
static struct ref_vertex at(float x, float y, float d, float w, float s, float t)
{
    /* Undoes the viewport mapping and the divide by w, so that w changes the interpolation but not
       the place on screen. Window (43.5, 28.5) at depth 0.75 is 0.8125, 0.78125 and 0.5 in
       normalised coordinates; with w 4 the position stored is (3.25, 3.125, 2, 4). */
    struct ref_vertex v = { { (x / WIDTH * 2 - 1) * w, (y / HEIGHT * 2 - 1) * w, (d * 2 - 1) * w, w }, { s, t } };
    return v;
}

/* The locked front buffer (XRGB8888: blue, green, red at bytes 0, 1, 2)
 * against the reference; rows of a GBM buffer run from the top. */
static int check_front(struct gbm_surface *native, const struct ref_target *want)
{
    /* Needs a completed eglSwapBuffers, which posts the buffer locked here. */
    struct gbm_bo *bo = gbm_surface_lock_front_buffer(native);
    if (!bo)
        return fail("gbm_surface_lock_front_buffer");
    const uint32_t stride = gbm_bo_get_stride(bo);
    unsigned char *bytes = malloc((size_t)stride * HEIGHT);
    unsigned char *flipped = malloc((size_t)stride * HEIGHT);
    int fd = gbm_bo_get_fd(bo);
    int result = 0;
    /* The tests run left to right, so pread sees only a valid descriptor and buffer; a short read
       counts as a failure. */
    if (!bytes || !flipped || fd < 0 || pread(fd, bytes, (size_t)stride * HEIGHT, 0) != (ssize_t)stride * HEIGHT) {
        result = fail("reading the front buffer");
    } else {
        /* Turns the rows bottom-up as GL counts them: buffer row 31 becomes row 0. Whole strides
           are copied, so any padding moves along and the stride stays valid for the comparison. */
        for (int y = 0; y < HEIGHT; ++y)
            memcpy(flipped + (size_t)y * stride, bytes + (size_t)(HEIGHT - 1 - y) * stride, stride);
        /* Byte offsets of red, green and blue in a pixel; the fourth is -1 because XRGB8888
           carries no alpha. */
        const int places[4] = { 2, 1, 0, -1 };
        const uint32_t wrong = ref_count_wrong(want, flipped, stride, places, 1);
        if (wrong) {
            fprintf(stderr, "gbm_egl_textured_frame: %u channels of the front buffer differ\n", wrong);
            result = 1;
        }
    }
    /* Success and failure both pass through here. The buffer is released only after its pixels
       were read, since the surface may then reuse it for the next frame. */
    if (fd >= 0)
        close(fd);
    free(bytes);
    free(flipped);
    gbm_surface_release_buffer(native, bo);
    return result;
}

int main(int argc, char **argv)
{
    int fd;
    struct gbm_device *gbm;
    EGLDisplay dpy;
    if (gbm_client_open(argc, argv, "gbm_egl_textured_frame", &fd, &gbm, &dpy) != 0)
        return 1;
    static const EGLint attributes[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_DEPTH_SIZE, 24,
                                         EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                         EGL_NONE };
    EGLConfig config;
    /* Picks by native visual, so the config's format agrees with the XRGB8888 surface created
       next. */
    if (gbm_client_xrgb_config(dpy, attributes, "gbm_egl_textured_frame", &config) != 0)
        return 1;
    struct gbm_surface *native = gbm_surface_create(gbm, WIDTH, HEIGHT, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    if (!native)
        return fail("gbm_surface_create");
    EGLSurface window = eglCreateWindowSurface(dpy, config, (EGLNativeWindowType)native, NULL);
    const EGLint context_attributes[] = { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE };
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, context_attributes);
    if (window == EGL_NO_SURFACE || ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, window, window, ctx))
        return fail("making a window current");
    const GLuint program = program_from_sources();
    if (!program)
        return fail("building the program");
    glUseProgram(program);

    uint8_t texels[T * T * 4];
    /* Red climbs and green falls with the index while blue alternates, so horizontal neighbours
       differ in all three and a lookup one texel off shows. Texel 5 is (85, 190, 240); the last
       index, 15, gives red 255 and green 60, so nothing wraps. */
    for (int i = 0; i < T * T; ++i) {
        texels[4 * i] = (uint8_t)(17 * i);
        texels[4 * i + 1] = (uint8_t)(255 - 13 * i);
        texels[4 * i + 2] = (uint8_t)(i & 1 ? 240 : 20);
        texels[4 * i + 3] = 255;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, T, T, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    /* The coordinates below run from -0.25 to 1.9, so sampling has to wrap. */
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);

    /* The first three vertices are the front triangle at depth 0.25; the other six are two
       triangles sharing a diagonal, the quad at 0.75. Unequal w exposes missing perspective
       correction: halfway along that diagonal, s is (-0.25/1 + 1.25/4) / (1/1 + 1/4) = 0.05, where
       plain interpolation would give 0.5. */
    const struct ref_vertex vertices[9] = {
        at(10.3f, 5.7f, 0.25f, 1, -0.2f, -0.1f),  at(41.6f, 12.2f, 0.25f, 2, 1.7f, 0.4f),
        at(19.1f, 30.4f, 0.25f, 0.5f, 0.3f, 1.9f), at(4.5f, 3.5f, 0.75f, 1, -0.25f, -0.25f),
        at(43.5f, 3.5f, 0.75f, 2, 1.25f, -0.25f),  at(43.5f, 28.5f, 0.75f, 4, 1.25f, 1.25f),
        at(4.5f, 3.5f, 0.75f, 1, -0.25f, -0.25f),  at(43.5f, 28.5f, 0.75f, 4, 1.25f, 1.25f),
        at(4.5f, 28.5f, 0.75f, 0.5f, -0.25f, 1.25f),
    };
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    /* The reference's own vertex structs go to GL unchanged, so the strides, offsets and component
       counts below must follow any change to ref_vertex. */
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, sizeof(struct ref_vertex), NULL);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(struct ref_vertex),
                          (const void *)offsetof(struct ref_vertex, coord));
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);

    static uint8_t want[WIDTH * HEIGHT * 4], any[WIDTH * HEIGHT], read[WIDTH * HEIGHT * 4];
    static float depths[WIDTH * HEIGHT];
    const GLenum filters[2] = { GL_NEAREST, GL_LINEAR };
    for (int f = 0; f < 2; ++f) {
        /* Only level 0 was uploaded, so the minifying filter must be one without mipmaps; GL's
           default would leave the texture incomplete. */
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, (GLint)filters[f]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, (GLint)filters[f]);
        /* f == 1 holds only in the GL_LINEAR pass, which keeps the reference's filter in step with
           GL's. */
        const struct ref_texture t = { T, T, texels, f == 1, 1, NULL };
        struct ref_target target = { WIDTH, HEIGHT, want, depths, any, 1 };
        for (int p = 0; p < WIDTH * HEIGHT; ++p) {
            /* These bytes must match the glClearColor below: 0.1 * 255 = 25.5 rounds to 0x1a, 0.2
               gives 51 (0x33) and 0.3 gives 76.5, rounded to 0x4d. The depth of 1.0 likewise
               matches glClearDepthf. */
            memcpy(&want[4 * p], "\x1a\x33\x4d\xff", 4);
            any[p] = 0;
            depths[p] = 1.0f;
        }
        for (int k = 0; k < 9; k += 3)
            ref_draw_triangle(&target, &vertices[k], &t);

        glClearColor(0.1f, 0.2f, 0.3f, 1.0f);
        glClearDepthf(1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 9);
        glFinish();
        if (glGetError() != GL_NO_ERROR)
            return fail("drawing the frame");
        glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, read);
        /* glReadPixels returns RGBA from the bottom row up, so channels keep their order and no
           flip is needed. */
        const int places[4] = { 0, 1, 2, -1 };
        const uint32_t wrong = ref_count_wrong(&target, read, WIDTH * 4, places, 1);
        if (glGetError() != GL_NO_ERROR || wrong) {
            fprintf(stderr, "gbm_egl_textured_frame: %u channels of glReadPixels differ (filter %d)\n", wrong, f);
            return 1;
        }
        if (!eglSwapBuffers(dpy, window))
            return fail("eglSwapBuffers");
        if (check_front(native, &target) != 0)
            return 1;
    }
    /* GL objects go while their context is still current. The context is then released so that the
       window and context are destroyed at once, and each remaining object goes before the one it
       was made on: surface, display, GBM device, descriptor. */
    glDeleteBuffers(1, &vbo);
    glDeleteTextures(1, &texture);
    glDeleteProgram(program);
    if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) || !eglDestroySurface(dpy, window) ||
        !eglDestroyContext(dpy, ctx))
        return fail("releasing the window and the context");
    gbm_surface_destroy(native);
    if (!eglTerminate(dpy))
        return fail("eglTerminate");
    gbm_device_destroy(gbm);
    close(fd);
    printf("a textured, depth-tested frame on GBM: every pixel matches the CPU rasteriser\n");
    return 0;
}
