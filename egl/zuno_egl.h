/* The EGL module: thread state and the current-context lookup that every gl
 * entry point uses, displays, configs, query strings, and the window-system
 * back-end interface with its GBM back end. The EGL entry points themselves
 * are declared by the Khronos headers. */
#ifndef ZUNO_EGL_H
#define ZUNO_EGL_H

#include <EGL/egl.h>
#include <stdint.h>

#include "cutils/zuno_cutils_defs.h"

struct gles_context;
struct eglp_display;
struct eglp_surface;
struct eglp_config;
struct egl_color_buffer;

/* The GLES context the calling thread's gl calls go to, or null. While no
 * two threads have had contexts current at once it costs two plain loads. */
gles_context *eglp_get_current_gles_context(void);

/* Makes `ctx` (or nothing) current on the calling thread as eglMakeCurrent
 * will, for tests of the client APIs that have no EGL context to bind. */
void eglp_test_set_current_gles_context(gles_context *ctx);

/* Stores `error` as the thread's last EGL error (creating the thread state);
 * the thread state, or null when it cannot be had (the error is dropped). */
ZUNO_EXPORT void *egl_set_error(EGLint error);

/* A texture named `texture` of the share group is being redefined: a
 * pbuffer bound to it as its image is no longer bound. */
struct gles_share_group;
void eglp_release_tex_image_for_texture(uint32_t texture, gles_share_group *group);

/* EGL images as the client APIs see them. The surface template of an image
 * of the calling thread's current display (or of `dpy`), with one reference
 * for the caller, or null when the handle is not one of that display's
 * images; taken under the display's image mutex, so a concurrent
 * eglDestroyImageKHR cannot free it in between. */
struct cobj_surface_template;
struct cobj_surface_template *eglp_image_retain_surface_current(void *image);
struct cobj_surface_template *eglp_image_retain_surface(EGLDisplay dpy, void *image);
/* 1 with the image's crop rectangle {x, y, width, height} and the source
 * buffer's own crop width and height, 0 when it has none. */
int eglp_image_get_crop_rectangle(void *image, int32_t rect[4], int32_t *source_width, int32_t *source_height);
/* The GLES context of a listed context of a listed, initialised display
 * (no reference), else null: how other client APIs reach GL objects. */
gles_context *eglp_context_get_client_context(EGLDisplay dpy, EGLContext ctx);

/* An image's source buffer for other components: plane 0's memory kind
 * (0 allocated, 2 a dma-buf), a new close-on-exec descriptor of a
 * single-plane dma-buf (EGL_BAD_PARAMETER for other images; 0 without an
 * error when no descriptor is left), the bytes of its planes. 1, or 0
 * after recording EGL_BAD_PARAMETER for an image that is not one of the
 * current display's or a null out pointer. */
int zuno_egl_image_get_buffer_ext_type(void *image, void *unused, uint32_t *out);
int zuno_egl_image_get_buffer_ext_phandle(void *image, void *unused, int32_t *out);
int zuno_egl_image_get_buffer_size(void *image, void *unused, uint64_t *out);
/* The pixel format of an image of the current display, 0 for anything else. */
uint64_t zuno_egl_image_get_format(void *image);

/* Surface services for back ends: the check and reference of a surface
 * (EGL_SUCCESS, EGL_BAD_SURFACE, EGL_BAD_NATIVE_WINDOW; the reserved handle
 * 0x1234 is valid and never counted), its release, its back-end record,
 * and whether it is current (1) and the calling thread's (*mine). */
ZUNO_EXPORT EGLint egl_check_surface_valid_and_retain(EGLDisplay dpy, EGLSurface surface);
ZUNO_EXPORT void egl_surface_release(EGLSurface surface);
ZUNO_EXPORT void *egl_get_winsys_surface(EGLDisplay dpy, EGLSurface surface);
ZUNO_EXPORT int egl_check_surface_current(EGLDisplay dpy, EGLSurface surface, int *mine);
/* Waits until the surface's posted buffers reached the back end: a window's
 * validity, 1 for other surfaces, 0 for a bad display or surface. */
ZUNO_EXPORT int eglp_wait_buffer_displayed(EGLDisplay dpy, EGLSurface surface);
/* Tests: XOR of every pixel of plane 0, each then set to all ones. */
ZUNO_EXPORT uint32_t eglp_read_write_buffer(egl_color_buffer *buffer);
/* A setting at run time (the debug module's result). */
ZUNO_EXPORT int egl_env_set(const char *key, const char *value);
/* The application's blob-cache callbacks for the display's GLES contexts;
 * a second pair (or a missing one) is EGL_BAD_PARAMETER. */
ZUNO_EXPORT void egl_register_gles_blob_cache_callbacks(EGLDisplay dpy, void *set, void *get);

/* A new fd of a native sync's kernel fence (EGL_TRUE), for other APIs;
 * fence syncs have none (EGL_BAD_PARAMETER). */
ZUNO_EXPORT EGLBoolean egl_export_platform_fence(EGLDisplay dpy, void *sync, int *fd);

/* Display services for back ends and other components. */
ZUNO_EXPORT EGLint egl_check_display_valid_and_retain(EGLDisplay dpy);
ZUNO_EXPORT void egl_display_release(EGLDisplay dpy);
ZUNO_EXPORT void *egl_get_winsys_display(EGLDisplay dpy);
/* The common context of a listed, initialised display, else null. */
ZUNO_EXPORT struct cctx_context *eglp_display_get_cctx(EGLDisplay dpy);
/* Test checks: all of the display's resources are gone; the bits of what is
 * left (1 state, 2 back-end display, 4 common context, 0x10 surfaces,
 * 0x20 contexts, 0x40 images, 0x80 syncs). */
ZUNO_EXPORT EGLBoolean eglp_has_display_terminated(EGLDisplay dpy);
ZUNO_EXPORT uint8_t eglp_find_unterminated_state(EGLDisplay dpy);

/* Config services. */
ZUNO_EXPORT EGLint eglp_get_attribute_value(const EGLint *list, EGLint attribute);
ZUNO_EXPORT int eglp_check_attribute_present(const EGLint *list, EGLint attribute);
ZUNO_EXPORT void eglp_config_set_attributes(EGLConfig config, const EGLint *list);
/* Replaces the display's configs with `count` records of default criteria
 * values; EGL_SUCCESS or EGL_BAD_ALLOC. */
ZUNO_EXPORT EGLint eglp_display_create_default_configs(EGLDisplay dpy, uint32_t count);
/* The colour-buffer format matching the config's sizes, or 0. */
ZUNO_EXPORT uint64_t eglp_call_config_get_color_buffer_format(EGLConfig config);
/* 1 when `config` can render to pixel format `format`. */
ZUNO_EXPORT int config_compatible_with_format(EGLDisplay dpy, EGLConfig config,
                                                         uint64_t format);
/* The value of one attribute of a config (0 for one it does not hold): how
 * other modules read a config's sizes and sample count. */
EGLint eglp_config_get_attribute(const eglp_config *config, EGLint attribute);
/* The config-dependent checks of a surface attribute list. */
EGLint eglp_config_check_surface_attributes(const eglp_config *config, const EGLint *list);

/* The window-system back-end interface: 29 slots, an empty slot is null. */
struct egl_winsys_implementation {
    EGLint (*display_check)(void *native_display, const EGLint *attributes, EGLBoolean *valid);
    void *(*display_new)(void *native_display, eglp_display *dpy, const EGLint *attributes);
    void (*display_extra_config_attributes)(void *winsys_display, const void **rows, uint32_t *count);
    void (*display_delete)(void *winsys_display);
    void (*display_set_configs)(void *winsys_display, EGLint **config_lists, uint32_t count);
    const char *(*extension_names)(void);
    EGLint (*window_new)(void *winsys_display, void *native_window, eglp_surface *surface,
                         EGLConfig config, void **window, uint32_t flags);
    EGLint (*pixmap_new)(void *winsys_display, void *native_pixmap, eglp_surface *surface,
                         void **pixmap);
    void (*window_delete)(void *winsys_display, void *window);
    EGLint (*window_get_buffer)(void *winsys_display, void *window, egl_color_buffer **buffer);
    int (*window_post_buffer)(void *winsys_display, void *window, egl_color_buffer *buffer,
                              EGLint rect_count, const EGLint *rects);
    uint64_t (*pixmap_format)(void *winsys_display, void *native_pixmap, EGLConfig config);
    void (*unused12)(void);
    EGLint (*buffer_from_client)(void *winsys_display, EGLenum target, EGLConfig config,
                                 EGLClientBuffer buffer, const EGLint *attributes,
                                 egl_color_buffer **out);
    void (*unused14)(void);
    void (*unused15)(void);
    int (*wait_native)(void *winsys_display, EGLint engine);
    void (*swap_interval)(void *winsys_display, void *window, EGLint interval);
    EGLint (*window_query)(void *window, EGLint attribute);
    EGLint (*native_sync_new)(void *winsys_display, EGLenum type, const int64_t *attributes,
                              int *fd);
    EGLint (*native_sync_attribute)(void *winsys_display, int fd, EGLint attribute, EGLint *value);
    void (*window_cancel_buffer)(void *winsys_display, void *window, egl_color_buffer *buffer);
    void *(*platform_window)(void *native_window, EGLConfig config, void *window,
                             const EGLint *attributes);
    void *(*platform_pixmap)(void *native_pixmap, EGLConfig config, void *pixmap,
                             const EGLint *attributes);
    EGLint (*image_check_attribute)(EGLenum target, EGLint attribute);
    const char *(*display_get_busid)(void *winsys_display);
    EGLint (*display_auth_magic)(void *winsys_display, uint32_t magic);
    int (*window_set_render_buffer_mode)(void *window, int single_buffered);
    void (*window_post_single_buffered)(void *window, egl_color_buffer *buffer, int back_buffered);
};

/* The default back end and the GBM back end (both the GBM table). */
ZUNO_EXPORT const egl_winsys_implementation *egl_winsys_get_implementation(void);
ZUNO_EXPORT const egl_winsys_implementation *egl_winsys_get_implementation_gbm(void);

#endif
