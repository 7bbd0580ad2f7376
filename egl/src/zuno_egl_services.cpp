/* EGL services exported by name for window-system back ends, the other
 * client APIs and tests: surface checks and references, the wait for a
 * posted buffer, a test's read-and-write of a colour buffer, settings at
 * run time and the application's blob-cache callbacks. */
#include <errno.h>
#include <semaphore.h>

#include "cdbg/zuno_cdbg.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "gles/zuno_gles.h"
#include "osu/zuno_osu.h"

extern "C" {

/* The reserved handle is valid here and never counted. */
ZUNO_EXPORT EGLint egl_check_surface_valid_and_retain(EGLDisplay display, EGLSurface surface)
{
    eglp_surface *s = static_cast<eglp_surface *>(surface);
    if (s == EGLP_DUMMY_SURFACE)
        return EGL_SUCCESS;
    return eglp_surface_check_and_retain(static_cast<eglp_display *>(display), s);
}

ZUNO_EXPORT void egl_surface_release(EGLSurface surface)
{
    eglp_surface *s = static_cast<eglp_surface *>(surface);
    if (s && s != EGLP_DUMMY_SURFACE)
        eglp_surface_release(s);
}

ZUNO_EXPORT void *egl_get_winsys_surface(EGLDisplay, EGLSurface surface)
{
    eglp_surface *s = static_cast<eglp_surface *>(surface);
    return s && s != EGLP_DUMMY_SURFACE ? s->native_record : nullptr;
}

/* 1 when the surface is current in some thread, `mine` telling whether the
 * calling thread is one of them. */
ZUNO_EXPORT int egl_check_surface_current(EGLDisplay, EGLSurface surface, int *mine)
{
    eglp_surface *s = static_cast<eglp_surface *>(surface);
    if (s == EGLP_DUMMY_SURFACE) {
        *mine = 1;
        return 1;
    }
    eglp_thread_state *ts = eglp_get_thread_state();
    osup_mutex_lock(osup_mutex_static_get(OSU_STATIC_MUTEX_EGL_CURRENT));
    const int current = s && s->current ? 1 : 0;
    *mine = current && ts && (ts->read_surface == s || ts->draw_surface == s) ? 1 : 0;
    osup_mutex_unlock(osup_mutex_static_get(OSU_STATIC_MUTEX_EGL_CURRENT));
    return current;
}

/* Waits until every swap of the surface has handed its buffer to the back
 * end: the window's validity (1 for other surfaces), 0 for a bad handle. */
ZUNO_EXPORT int eglp_wait_buffer_displayed(EGLDisplay display, EGLSurface surface)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    if (eglp_check_display_valid_and_retain(dpy) != EGL_SUCCESS)
        return 0;
    eglp_surface *s = static_cast<eglp_surface *>(surface);
    if (eglp_surface_check_and_retain(dpy, s) != EGL_SUCCESS) {
        eglp_display_release(dpy);
        return 0;
    }
    int result = 1;
    if (s->kind == EGL_WINDOW_BIT) {
        eglp_window_surface_drain(s);
        result = s->window_valid;
    }
    eglWaitNative(EGL_CORE_NATIVE_ENGINE);
    eglp_surface_release(s);
    eglp_display_release(dpy);
    return result;
}

/* Tests: XORs every pixel of plane 0 (4, 2 or 1 bytes each) into the result
 * and overwrites the pixel with all ones; other pixel sizes give 0 and touch
 * nothing. */
ZUNO_EXPORT uint32_t eglp_read_write_buffer(egl_color_buffer *buffer)
{
    const uint32_t bytes = egl_color_buffer_rgb_format_get_bpp(egl_color_buffer_get_format(buffer));
    if (bytes != 4 && bytes != 2 && bytes != 1)
        return 0;
    if (egl_color_buffer_map(buffer) != EGL_SUCCESS)
        return 0;
    uint8_t *base = static_cast<uint8_t *>(egl_color_buffer_get_mapped_address(buffer, 0));
    const uint32_t stride = egl_color_buffer_get_line_stride(buffer, 0) / bytes * bytes;
    const uint32_t width = egl_color_buffer_get_width(buffer), height = egl_color_buffer_get_height(buffer);
    uint32_t result = 0;
    egl_color_buffer_flush_mapping_to_cpu(buffer);
    for (uint32_t y = 0; base && y < height; ++y) {
        uint8_t *row = base + (size_t)y * stride;
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t *p = row + (size_t)x * bytes;
            uint32_t v = 0;
            for (uint32_t i = 0; i < bytes; ++i) {
                v |= (uint32_t)p[i] << (8 * i);
                p[i] = 0xFF;
            }
            result ^= v;
        }
    }
    egl_color_buffer_flush_mapping_to_gpu(buffer);
    egl_color_buffer_unmap(buffer);
    return result;
}

ZUNO_EXPORT int egl_env_set(const char *key, const char *value)
{
    return cdbg_env_set_string(key, value);
}

/* The application's blob-cache callbacks for the display's contexts, once. */
ZUNO_EXPORT void egl_register_gles_blob_cache_callbacks(EGLDisplay display, void *set, void *get)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return;
    if (!set || !get || dpy->blob_set || dpy->blob_get) {
        ts->last_error = EGL_BAD_PARAMETER;
    } else {
        dpy->blob_set = set;
        dpy->blob_get = get;
        ts->last_error = EGL_SUCCESS;
        if (ts->context && ts->context->display)
            gles_set_blob_cache_callbacks(ts->context->gles, reinterpret_cast<gles_blob_set_fn>(set),
                                          reinterpret_cast<gles_blob_get_fn>(get));
    }
    eglp_display_release(dpy);
}

} // extern "C"
