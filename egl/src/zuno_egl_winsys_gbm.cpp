/* The GBM back end of the window-system interface: GBM devices as native
 * displays, gbm_surfaces as native windows, DRM questions through libdrm
 * (by way of the platform table). */
#include <stdlib.h>

#include "base/zuno_base_platform.h"
#include "egl/src/zuno_egl_gbm_priv.h"
#include "egl/src/zuno_egl_priv.h"

struct egl_winsys_gbm_display {
    gbm_device *device;
    char *busid;
    eglp_display *display;
};

/* The window record: the bound gbm_surface. */
struct egl_winsys_gbm_window {
    gbm_surface *surface;
};

static EGLint egl_winsys_gbm_display_check(void *native, const EGLint *attributes, EGLBoolean *valid)
{
    if (attributes && attributes[0] != EGL_NONE)
        return EGL_BAD_ATTRIBUTE;
    gbm_device *device = static_cast<gbm_device *>(native);
    *valid = EGL_FALSE;
    if (device && device->fd >= 0) {
        base_drm_set_version version = { 1, 1, -1, -1 };
        *valid = base_platform_get_ops()->drm_set_interface_version(device->fd, &version) == 0;
    }
    return EGL_SUCCESS;
}

static void *egl_winsys_gbm_display_new(void *native, eglp_display *dpy, const EGLint *)
{
    gbm_device *device = static_cast<gbm_device *>(native);
    if (!device)
        return nullptr;
    egl_winsys_gbm_display *d = static_cast<egl_winsys_gbm_display *>(calloc(1, sizeof(*d)));
    if (!d)
        return nullptr;
    gbmp_device_retain(device);
    d->device = device;
    d->display = dpy;
    d->busid = base_platform_get_ops()->drm_get_busid(device->fd);
    if (!d->busid) {
        gbmp_device_release(device);
        free(d);
        return nullptr;
    }
    return d;
}

static void egl_winsys_gbm_display_delete(void *winsys_display)
{
    egl_winsys_gbm_display *d = static_cast<egl_winsys_gbm_display *>(winsys_display);
    gbmp_device_release(d->device);
    base_platform_get_ops()->drm_free(d->busid);
    free(d);
}

#define EGLP_FOURCC(a, b, c, d) \
    ((EGLint)((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24)))

/* Native visuals: the first class a config's sizes fit, in this order. */
static void egl_winsys_gbm_set_config_native_visuals(void *, EGLint **lists, uint32_t count)
{
    static const struct {
        EGLint fourcc;
        EGLint min_a, max_a, max_r, max_g, max_b;
    } classes[] = {
        { EGLP_FOURCC('R', 'G', '1', '6'), 0, 0, 5, 6, 5 },
        { EGLP_FOURCC('A', 'R', '1', '5'), 1, 1, 5, 5, 5 },
        { EGLP_FOURCC('A', 'R', '1', '2'), 1, 4, 4, 4, 4 },
        { EGLP_FOURCC('X', 'R', '2', '4'), 0, 0, 8, 8, 8 },
        { EGLP_FOURCC('A', 'R', '2', '4'), 1, 8, 8, 8, 8 },
    };
    for (uint32_t c = 0; c < count; ++c) {
        EGLint *list = lists[c];
        EGLint r = 0, g = 0, b = 0, a = 0, no_window = 0;
        eglp_attribute_list_find(list, EGL_RED_SIZE, &r);
        eglp_attribute_list_find(list, EGL_GREEN_SIZE, &g);
        eglp_attribute_list_find(list, EGL_BLUE_SIZE, &b);
        eglp_attribute_list_find(list, EGL_ALPHA_SIZE, &a);
        eglp_attribute_list_find(list, EGLP_CONFIG_NO_WINDOW, &no_window);
        if (a < 0)
            a = 0;
        EGLint visual = -1;
        if (r && g && b && !(no_window & 1))
            for (const auto &k : classes)
                if (a >= k.min_a && a <= k.max_a && r <= k.max_r && g <= k.max_g && b <= k.max_b) {
                    visual = k.fourcc;
                    break;
                }
        for (EGLint *p = list; *p != EGL_NONE; p += 2) {
            if (p[0] == EGL_NATIVE_VISUAL_ID)
                p[1] = visual;
            else if (p[0] == EGL_NATIVE_VISUAL_TYPE)
                p[1] = -1;
            else if (p[0] == EGL_SURFACE_TYPE && visual != -1)
                p[1] |= EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT;
        }
    }
}

static const char *egl_winsys_gbm_get_extension_string(void)
{
    return "EGL_KHR_partial_update EGL_EXT_image_dma_buf_import";
}

static EGLint egl_winsys_gbm_window_query(void *window, EGLint attribute)
{
    gbm_surface *surface = static_cast<egl_winsys_gbm_window *>(window)->surface;
    if (attribute == EGL_WIDTH)
        return (EGLint)surface->width;
    if (attribute == EGL_HEIGHT)
        return (EGLint)surface->height;
    return -1;
}

static EGLint egl_winsys_gbm_image_check_attribute(EGLenum target, EGLint attribute)
{
    if (attribute != EGL_WIDTH && attribute != EGL_HEIGHT &&
        !(attribute >= EGL_LINUX_DRM_FOURCC_EXT && attribute <= EGL_YUV_CHROMA_VERTICAL_SITING_HINT_EXT))
        return EGL_BAD_PARAMETER;
    return target == EGL_LINUX_DMA_BUF_EXT ? EGL_SUCCESS : EGL_BAD_MATCH;
}

static const char *egl_winsys_gbm_display_get_busid(void *winsys_display)
{
    return static_cast<egl_winsys_gbm_display *>(winsys_display)->busid;
}

static EGLint egl_winsys_gbm_display_auth_magic(void *winsys_display, uint32_t magic)
{
    egl_winsys_gbm_display *d = static_cast<egl_winsys_gbm_display *>(winsys_display);
    /* drmAuthMagic is the DRM AUTH_MAGIC request on the device. */
    uint32_t arg = magic;
    return base_platform_get_ops()->drm_ioctl(d->device->fd, 0x40046411ul, &arg) == 0 ? EGL_SUCCESS
                                                                                    : EGL_BAD_ACCESS;
}

static egl_winsys_implementation egl_winsys_gbm_table(void)
{
    egl_winsys_implementation t = {};
    t.display_check = egl_winsys_gbm_display_check;
    t.display_new = egl_winsys_gbm_display_new;
    t.display_delete = egl_winsys_gbm_display_delete;
    t.display_set_configs = egl_winsys_gbm_set_config_native_visuals;
    t.extension_names = egl_winsys_gbm_get_extension_string;
    t.window_query = egl_winsys_gbm_window_query;
    t.image_check_attribute = egl_winsys_gbm_image_check_attribute;
    t.display_get_busid = egl_winsys_gbm_display_get_busid;
    t.display_auth_magic = egl_winsys_gbm_display_auth_magic;
    return t;
}
static const egl_winsys_implementation egl_winsys_gbm = egl_winsys_gbm_table();

const egl_winsys_implementation *egl_winsys_get_implementation(void)
{
    return &egl_winsys_gbm;
}

const egl_winsys_implementation *egl_winsys_get_implementation_gbm(void)
{
    return &egl_winsys_gbm;
}
