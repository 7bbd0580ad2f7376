/* A plain EGL-on-GBM client (Khronos headers, -lEGL -lgbm -lGLESv2)
 * drawing into a window of a four-sample config: a flat red triangle over
 * a blue clear, its edges across pixels. The window keeps one sample a
 * pixel, so each pixel is the average of its samples: glReadPixels and
 * the locked front buffer after the swap are checked pixel by pixel
 * against the triangle's coverage at the sample positions GL reports
 * (red in quarters, within 1 LSB; pixels with a sample on an edge are
 * left out). A job the simulated GPU left undone fails the frame's
 * glFinish, so no error is allowed either. Exits 0 when all match. */
#include <EGL/egl.h>
#include <GLES3/gl31.h>
#include <gbm.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/gbm_client.h"

enum { WIDTH = 40, HEIGHT = 36, SAMPLES = 4 };

static const float triangle[3][2] = { { 3.3f, 2.1f }, { 37.6f, 9.7f }, { 12.2f, 33.4f } };

static int fail(const char *what)
{
    fprintf(stderr, "gbm_egl_multisampled_frame: %s failed (EGL error 0x%x, GL error 0x%x)\n", what,
            (unsigned)eglGetError(), (unsigned)glGetError());
    return 1;
}

/* 1 inside the triangle (window coordinates, y up), 0 outside, -1 within
 * a hair of an edge. */
static int inside(double px, double py)
{
    double sign = 0, nearest = 1e9;
    int out = 0;
    for (int k = 0; k < 3; ++k) {
        const float *a = triangle[k], *b = triangle[(k + 1) % 3];
        const double e = (b[0] - a[0]) * (py - a[1]) - (b[1] - a[1]) * (px - a[0]);
        const double d = fabs(e) / hypot(b[0] - a[0], b[1] - a[1]);
        nearest = d < nearest ? d : nearest;
        if (k == 0)
            sign = e;
        else if ((e > 0) != (sign > 0))
            out = 1;
    }
    return nearest < 1e-3 ? -1 : !out;
}

/* The covered samples of every pixel (-1: one lies on an edge). */
static void coverage(const float positions[SAMPLES][2], int *covered)
{
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            int n = 0;
            for (int s = 0; s < SAMPLES && n >= 0; ++s) {
                const int in = inside(x + positions[s][0], y + positions[s][1]);
                n = in < 0 ? -1 : n + in;
            }
            covered[y * WIDTH + x] = n;
        }
}

/* Pixels of rows bottom-up (row `y` at rows + y * stride), red at byte
 * `r` and blue at `b`, against the coverage: how many differ. */
static int count_wrong(const int *covered, const unsigned char *rows, long stride, int r, int b, const char *what)
{
    int wrong = 0, partial = 0;
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            const int n = covered[y * WIDTH + x];
            if (n < 0)
                continue;
            partial += n > 0 && n < SAMPLES;
            const unsigned char *p = rows + y * stride + 4 * x;
            const int red = (255 * n + SAMPLES / 2) / SAMPLES, blue = (255 * (SAMPLES - n) + SAMPLES / 2) / SAMPLES;
            if (abs(p[r] - red) > 1 || abs(p[b] - blue) > 1 || p[1] != 0) {
                if (wrong++ < 4)
                    fprintf(stderr, "%s: pixel (%d, %d) is red %d blue %d, not %d and %d (%d of %d samples)\n", what,
                            x, y, p[r], p[b], red, blue, n, SAMPLES);
            }
        }
    if (partial < 20) {
        fprintf(stderr, "%s: only %d pixels covered in part\n", what, partial);
        ++wrong;
    }
    return wrong;
}

static int check_front(struct gbm_surface *native, const int *covered)
{
    struct gbm_bo *bo = gbm_surface_lock_front_buffer(native);
    if (!bo)
        return fail("gbm_surface_lock_front_buffer");
    const uint32_t stride = gbm_bo_get_stride(bo);
    unsigned char *bytes = malloc((size_t)stride * HEIGHT);
    int fd = gbm_bo_get_fd(bo);
    int result = 0;
    if (!bytes || fd < 0 || pread(fd, bytes, (size_t)stride * HEIGHT, 0) != (ssize_t)stride * HEIGHT)
        result = fail("reading the front buffer");
    else /* XRGB8888 rows top-down: the last row is GL's row 0 */
        result = count_wrong(covered, bytes + (size_t)(HEIGHT - 1) * stride, -(long)stride, 2, 0,
                             "the front buffer") != 0;
    if (fd >= 0)
        close(fd);
    free(bytes);
    gbm_surface_release_buffer(native, bo);
    return result;
}

int main(int argc, char **argv)
{
    int fd;
    struct gbm_device *gbm;
    EGLDisplay dpy;
    if (gbm_client_open(argc, argv, "gbm_egl_multisampled_frame", &fd, &gbm, &dpy) != 0)
        return 1;
    static const EGLint attributes[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_SAMPLE_BUFFERS, 1,
                                         EGL_SAMPLES, SAMPLES, EGL_SURFACE_TYPE, EGL_WINDOW_BIT,
                                         EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE };
    EGLConfig config;
    if (gbm_client_xrgb_config(dpy, attributes, "gbm_egl_multisampled_frame", &config) != 0)
        return 1;
    EGLint samples = 0;
    if (!eglGetConfigAttrib(dpy, config, EGL_SAMPLES, &samples) || samples != SAMPLES)
        return fail("a four-sample config");
    struct gbm_surface *native = gbm_surface_create(gbm, WIDTH, HEIGHT, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    if (!native)
        return fail("gbm_surface_create");
    EGLSurface window = eglCreateWindowSurface(dpy, config, (EGLNativeWindowType)native, NULL);
    const EGLint context_attributes[] = { EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE };
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, context_attributes);
    if (window == EGL_NO_SURFACE || ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, window, window, ctx))
        return fail("making a window current");
    GLint gl_samples = 0;
    glGetIntegerv(GL_SAMPLES, &gl_samples);
    if (gl_samples != SAMPLES)
        return fail("GL_SAMPLES of the window");
    float positions[SAMPLES][2];
    for (GLuint s = 0; s < SAMPLES; ++s)
        glGetMultisamplefv(GL_SAMPLE_POSITION, s, positions[s]);
    static int covered[WIDTH * HEIGHT];
    coverage(positions, covered);

    static const char *const vertex_source = "#version 300 es\n"
                                             "layout(location = 0) in vec4 a_position;\n"
                                             "void main() { gl_Position = a_position; }\n";
    static const char *const fragment_source = "#version 300 es\n"
                                               "precision mediump float;\n"
                                               "out vec4 o_colour;\n"
                                               "void main() { o_colour = vec4(1.0, 0.0, 0.0, 1.0); }\n";
    const char *const sources[2] = { vertex_source, fragment_source };
    const GLenum types[2] = { GL_VERTEX_SHADER, GL_FRAGMENT_SHADER };
    const GLuint program = glCreateProgram();
    for (int i = 0; i < 2; ++i) {
        const GLuint shader = glCreateShader(types[i]);
        glShaderSource(shader, 1, &sources[i], NULL);
        glCompileShader(shader);
        glAttachShader(program, shader);
        glDeleteShader(shader);
    }
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked)
        return fail("linking the program");
    glUseProgram(program);
    float vertices[3][4];
    for (int i = 0; i < 3; ++i) {
        vertices[i][0] = triangle[i][0] / WIDTH * 2 - 1;
        vertices[i][1] = triangle[i][1] / HEIGHT * 2 - 1;
        vertices[i][2] = 0;
        vertices[i][3] = 1;
    }
    GLuint vbo = 0;
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, NULL);
    glEnableVertexAttribArray(0);

    glViewport(0, 0, WIDTH, HEIGHT);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glFinish();
    if (glGetError() != GL_NO_ERROR)
        return fail("drawing the frame");
    static unsigned char read[WIDTH * HEIGHT * 4];
    glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, read);
    if (glGetError() != GL_NO_ERROR)
        return fail("glReadPixels");
    if (count_wrong(covered, read, WIDTH * 4, 0, 2, "glReadPixels") != 0)
        return 1;
    if (!eglSwapBuffers(dpy, window))
        return fail("eglSwapBuffers");
    if (check_front(native, covered) != 0)
        return 1;
    glDeleteBuffers(1, &vbo);
    glDeleteProgram(program);
    if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) || !eglDestroySurface(dpy, window) ||
        !eglDestroyContext(dpy, ctx))
        return fail("releasing the window and the context");
    gbm_surface_destroy(native);
    if (!eglTerminate(dpy))
        return fail("eglTerminate");
    gbm_device_destroy(gbm);
    close(fd);
    printf("a four-sample window on GBM: every pixel is the average of its samples\n");
    return 0;
}
