/* A plain EGL-on-GBM client, built against the Khronos headers and linked
 * with -lEGL -lgbm: open the DRM node named on the command line, make a GBM
 * device, get and initialise an EGL display, choose a config, allocate a
 * buffer object and write it; then make and let go of a device, display,
 * surface and buffer object in every order of letting go. Exits 0 when
 * every step works. */
#include <EGL/egl.h>
#include <fcntl.h>
#include <gbm.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int fail(const char *what)
{
    fprintf(stderr, "gbm_egl_client: %s failed (EGL error 0x%x)\n", what, (unsigned)eglGetError());
    return 1;
}

/* Makes a device with an EGL display, a surface and a buffer object on it,
 * and lets the four go in the order numbered `order` (0 to 23). Giving back
 * a buffer that was never locked is a mistake the library ignores. */
static int let_go_in_order(int fd, int order)
{
    struct gbm_device *gbm = gbm_create_device(fd);
    if (!gbm)
        return fail("gbm_create_device");
    EGLDisplay dpy = eglGetDisplay((EGLNativeDisplayType)gbm);
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, NULL, NULL))
        return fail("eglInitialize");
    struct gbm_surface *surface = gbm_surface_create(gbm, 64, 32, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    struct gbm_bo *bo = gbm_bo_create(gbm, 64, 32, GBM_FORMAT_XRGB8888, GBM_BO_USE_RENDERING);
    if (!surface || !bo)
        return fail("gbm_surface_create or gbm_bo_create");
    gbm_surface_release_buffer(surface, bo);
    if (gbm_surface_lock_front_buffer(surface) != NULL)
        return fail("gbm_surface_lock_front_buffer with nothing posted");

    int left[4] = { 0, 1, 2, 3 }, count = 4;
    for (int n = order; count > 0; n /= count, --count) {
        int pick = n % count, what = left[pick];
        left[pick] = left[count - 1];
        if (what == 0)
            gbm_bo_destroy(bo);
        else if (what == 1)
            gbm_surface_destroy(surface);
        else if (what == 2 && !eglTerminate(dpy))
            return fail("eglTerminate");
        else if (what == 3)
            gbm_device_destroy(gbm);
    }
    return 0;
}

int main(int argc, char **argv)
{
    const char *node = argc > 1 ? argv[1] : "/dev/dri/renderD128";
    int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return fail("open");
    struct gbm_device *gbm = gbm_create_device(fd);
    if (!gbm)
        return fail("gbm_create_device");
    EGLDisplay dpy = eglGetDisplay((EGLNativeDisplayType)gbm);
    if (dpy == EGL_NO_DISPLAY)
        return fail("eglGetDisplay");
    EGLint major = 0, minor = 0;
    if (!eglInitialize(dpy, &major, &minor))
        return fail("eglInitialize");
    static const EGLint attributes[] = { EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                         EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_NONE };
    EGLConfig config;
    EGLint count = 0;
    if (!eglChooseConfig(dpy, attributes, &config, 1, &count) || count != 1)
        return fail("eglChooseConfig");
    EGLint visual = 0;
    if (!eglGetConfigAttrib(dpy, config, EGL_NATIVE_VISUAL_ID, &visual) || visual != GBM_FORMAT_XRGB8888)
        return fail("eglGetConfigAttrib");
    struct gbm_bo *bo = gbm_bo_create(gbm, 64, 32, (uint32_t)visual, GBM_BO_USE_RENDERING | GBM_BO_USE_WRITE);
    if (!bo)
        return fail("gbm_bo_create");
    unsigned char row[256];
    memset(row, 0xab, sizeof(row));
    if (gbm_bo_get_stride(bo) < 256 || gbm_bo_write(bo, row, sizeof(row)) != 0)
        return fail("gbm_bo_write");
    int bo_fd = gbm_bo_get_fd(bo);
    unsigned char back[256];
    if (bo_fd < 0 || pread(bo_fd, back, sizeof(back), 0) != (ssize_t)sizeof(back) || memcmp(back, row, sizeof(row)) != 0)
        return fail("reading the buffer back");
    close(bo_fd);
    gbm_bo_destroy(bo);
    if (!eglTerminate(dpy))
        return fail("eglTerminate");
    gbm_device_destroy(gbm);
    for (int order = 0; order < 24; ++order)
        if (let_go_in_order(fd, order) != 0)
            return 1;
    close(fd);
    printf("EGL %d.%d on GBM \"%s\": config and buffer object work\n", major, minor,
           eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS) ? "client extensions" : "?");
    return 0;
}
