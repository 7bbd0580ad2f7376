/* EGL images: eglCreateImageKHR from a GLES 2D texture level, a cube map
 * face level or a renderbuffer of a context, or from a client buffer the
 * back end turns into a colour buffer (dma-bufs on GBM); eglDestroyImageKHR;
 * and the lookups through which GLES (and other client APIs) take an
 * image's surface template. An image holds one template reference; its
 * consumers hold their own, so they keep the surface once the image is
 * gone. */
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cdbg/zuno_cdbg.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "gles/zuno_gles.h"
#include "osu/zuno_osu.h"
#include "surface/include/zuno_cobj_surface.h"

/* One EGL image, from its display's common-context heap. */
struct eglp_image {
    cobj_surface_template *tmpl; /* one reference */
    cutils_dlist_item item;      /* in the display's list, under its image mutex */
    uint32_t buffer_type;        /* plane 0's memory kind: 0 allocated, 2 a dma-buf; 0 for GL sources */
    int32_t buffer_fd;           /* a single-plane dma-buf: the image's own descriptor of it, else -1 */
    uint8_t single_dma_buf;      /* 1 for a single-plane dma-buf (buffer_fd is -1 when no copy could be had) */
    uint8_t padding[7];
    uint64_t buffer_size;        /* bytes of the colour buffer's planes */
    int32_t crop[4];             /* x, y, width, height; width or height 0: no crop */
    int32_t source_crop[2];      /* the colour buffer's own crop size (0 for GL sources) */
};

namespace {

bool eglp_is_cube_target(EGLenum target)
{
    return target >= EGL_GL_TEXTURE_CUBE_MAP_POSITIVE_X_KHR && target <= EGL_GL_TEXTURE_CUBE_MAP_NEGATIVE_Z_KHR;
}

bool eglp_is_gl_target(EGLenum target)
{
    return target == EGL_GL_TEXTURE_2D_KHR || eglp_is_cube_target(target) || target == EGL_GL_RENDERBUFFER_KHR;
}

/* Caller holds the display's image mutex. The handle may be any value an
 * application passed: each listed image is compared with it. */
bool eglp_image_listed(eglp_display *dpy, const eglp_image *image)
{
    for (cutils_dlist_item *it = dpy->images.first; it; it = it->next)
        if (CUTILS_CONTAINER_OF(it, eglp_image, item) == image)
            return true;
    return false;
}

void eglp_image_free(eglp_image *image)
{
    if (image->buffer_fd >= 0)
        close(image->buffer_fd);
    if (image->tmpl)
        cobj_surface_template_release(image->tmpl);
    eglp_display_free(image);
}

/* The display of the calling thread's current context, or null. */
eglp_display *eglp_current_display(void)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    return ts && ts->context ? ts->context->display : nullptr;
}

/* Runs `fn` on the image under the image mutex of `dpy` when the image is
 * one of that display's: 1, else 0. */
template <typename Fn> int eglp_with_listed_image(eglp_display *dpy, void *handle, Fn fn)
{
    if (!dpy || !handle)
        return 0;
    eglp_image *image = static_cast<eglp_image *>(handle);
    osup_mutex_lock(&dpy->image_mutex);
    const bool listed = eglp_image_listed(dpy, image);
    if (listed)
        fn(image);
    osup_mutex_unlock(&dpy->image_mutex);
    return listed ? 1 : 0;
}

/* Attribute checks: every pair of the list through the image-attribute
 * callbacks, then the back end for what they refuse; EGL_SUCCESS or the
 * error to record. */
EGLint eglp_check_image_attributes(eglp_display *dpy, EGLenum target, const EGLint *list, EGLint *level)
{
    *level = 0;
    for (const EGLint *p = list; p && *p != EGL_NONE; p += 2) {
        EGLint result = eglp_callbacks_check_image_attribute(1, target, p[0]);
        if (result != EGL_SUCCESS && result != EGL_BAD_MATCH && dpy->winsys->image_check_attribute)
            result = dpy->winsys->image_check_attribute(target, p[0]);
        if (result != EGL_SUCCESS)
            return result;
        if (p[0] == EGL_IMAGE_PRESERVED_KHR && p[1] != EGL_FALSE && p[1] != EGL_TRUE)
            return EGL_BAD_ATTRIBUTE;
        if (p[0] == EGL_GL_TEXTURE_LEVEL_KHR)
            *level = p[1];
    }
    return EGL_SUCCESS;
}

/* Takes a colour buffer's surface, memory and crop into the image and lets
 * go of the caller's reference on the buffer. */
void eglp_image_take_buffer(eglp_image *image, egl_color_buffer *buffer)
{
    image->tmpl = eglp_color_buffer_get_template(buffer);
    int32_t fd = -1;
    image->buffer_type = (uint32_t)eglp_color_buffer_get_memory_kind(buffer, &fd);
    /* The descriptor is the application's, which it may close once the
     * image exists: the image keeps a copy of its own. */
    image->single_dma_buf = fd >= 0;
    image->buffer_fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    image->buffer_size = eglp_color_buffer_get_total_size(buffer);
    egl_color_buffer_rect rect = {};
    egl_color_buffer_get_crop_rectangle(buffer, &rect);
    image->crop[0] = rect.x;
    image->crop[1] = rect.y;
    image->crop[2] = rect.width;
    image->crop[3] = rect.height;
    image->source_crop[0] = rect.width;
    image->source_crop[1] = rect.height;
    egl_color_buffer_release(buffer);
}

/* The GL sources: the context's object named by the client buffer. */
EGLint eglp_image_from_gl(eglp_image *image, eglp_context *ctx, EGLenum target, EGLClientBuffer buffer,
                          EGLint level)
{
    /* A GL name is 32 bits: a wider handle names nothing (and must not
     * alias the name of its low half). */
    const uintptr_t handle = reinterpret_cast<uintptr_t>(buffer);
    const uint32_t name = (uint32_t)handle;
    if (name == 0 || name != handle || level < 0)
        return EGL_BAD_PARAMETER;
    int result;
    if (target == EGL_GL_TEXTURE_2D_KHR)
        result = gles_texture_export_image_2d(ctx->gles, name, (uint32_t)level, &image->tmpl);
    else if (eglp_is_cube_target(target))
        result = gles_texture_export_image_cube(ctx->gles, name, (uint32_t)level,
                                                target - EGL_GL_TEXTURE_CUBE_MAP_POSITIVE_X_KHR, &image->tmpl);
    else if (target == EGL_GL_RENDERBUFFER_KHR)
        result = gles_renderbuffer_export_egl_image(ctx->gles, name, &image->tmpl);
    else
        return EGL_BAD_PARAMETER;
    switch (result) {
    case 0: return EGL_SUCCESS;
    case 1:
    case 2:
    case 3: return EGL_BAD_ALLOC;
    case 5: return EGL_BAD_PARAMETER;
    default: return EGL_BAD_ACCESS;
    }
}

/* "ZUNO_CROP_RECTANGLE" as x,y,w,h inside a width x height image replaces
 * the crop rectangle; anything else leaves it. Sums are taken in 64 bits,
 * so large values cannot wrap into range. */
void eglp_image_apply_crop_setting(eglp_image *image, int64_t width, int64_t height)
{
    char text[50];
    const int length = cdbg_env_get_string("ZUNO_CROP_RECTANGLE", text, sizeof(text));
    if (length < 1 || length > 49)
        return;
    int x, y, w, h;
    if (sscanf(text, "%i,%i,%i,%i", &x, &y, &w, &h) != 4 || x < 0 || y < 0 || w <= 0 || h <= 0 ||
        (int64_t)x + w > width || (int64_t)y + h > height)
        return;
    image->crop[0] = x;
    image->crop[1] = y;
    image->crop[2] = w;
    image->crop[3] = h;
}

} // namespace

/* The built-in image-attribute check (a kind-4 callback). */
EGLint eglp_image_check_gl_attribute(void *frame)
{
    const eglp_image_attribute_frame *f = static_cast<const eglp_image_attribute_frame *>(frame);
    if (f->attribute == EGL_IMAGE_PRESERVED_KHR)
        return EGL_SUCCESS;
    if (f->attribute == EGL_GL_TEXTURE_LEVEL_KHR)
        return f->target == EGL_GL_TEXTURE_2D_KHR || eglp_is_cube_target(f->target) ? EGL_SUCCESS : EGL_BAD_MATCH;
    return EGL_BAD_PARAMETER;
}

cobj_surface_template *eglp_image_retain_surface(EGLDisplay display, void *handle)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    if (!eglp_display_is_valid(dpy))
        return nullptr;
    cobj_surface_template *tmpl = nullptr;
    eglp_with_listed_image(dpy, handle, [&](eglp_image *image) {
        cobj_surface_template_retain(image->tmpl);
        tmpl = image->tmpl;
    });
    return tmpl;
}

cobj_surface_template *eglp_image_retain_surface_current(void *handle)
{
    eglp_display *dpy = eglp_current_display();
    return dpy ? eglp_image_retain_surface(dpy, handle) : nullptr;
}

int eglp_image_get_crop_rectangle(void *handle, int32_t rect[4], int32_t *source_width, int32_t *source_height)
{
    /* Read under the mutex: the caller holds the surface, not the image,
     * which another thread may destroy meanwhile. */
    int cropped = 0;
    eglp_with_listed_image(eglp_current_display(), handle, [&](eglp_image *image) {
        if (image->crop[2] == 0 || image->crop[3] == 0)
            return;
        memcpy(rect, image->crop, sizeof(image->crop));
        *source_width = image->source_crop[0];
        *source_height = image->source_crop[1];
        cropped = 1;
    });
    return cropped;
}

void eglp_image_list_terminate(cutils_dlist *images)
{
    while (images->first) {
        eglp_image *image = CUTILS_CONTAINER_OF(images->first, eglp_image, item);
        cutils_dlist_remove(images, &image->item);
        eglp_image_free(image);
    }
}

/* ---- Queries for other components ---- */

namespace {

/* The exports' shared check: the image is one of the current display's
 * and `out` is given; else EGL_BAD_PARAMETER is recorded. */
template <typename Fn> int eglp_image_query(void *handle, const void *out, Fn fn)
{
    if (out && eglp_with_listed_image(eglp_current_display(), handle, fn))
        return 1;
    egl_set_error(EGL_BAD_PARAMETER);
    return 0;
}

} // namespace

int zuno_egl_image_get_buffer_ext_type(void *image, void *, uint32_t *out)
{
    return eglp_image_query(image, out, [&](eglp_image *i) { *out = i->buffer_type; });
}

int zuno_egl_image_get_buffer_ext_phandle(void *image, void *, int32_t *out)
{
    int32_t fd = -1;
    int dma_buf = 0;
    if (!eglp_image_query(image, out, [&](eglp_image *i) {
            dma_buf = i->buffer_type == 2 && i->single_dma_buf;
            /* Made under the mutex: the image cannot be destroyed meanwhile. */
            fd = dma_buf && i->buffer_fd >= 0 ? fcntl(i->buffer_fd, F_DUPFD_CLOEXEC, 0) : -1;
        }))
        return 0;
    if (!dma_buf) {
        egl_set_error(EGL_BAD_PARAMETER);
        return 0;
    }
    if (fd < 0)
        return 0;
    *out = fd;
    return 1;
}

int zuno_egl_image_get_buffer_size(void *image, void *, uint64_t *out)
{
    return eglp_image_query(image, out, [&](eglp_image *i) { *out = i->buffer_size; });
}

uint64_t zuno_egl_image_get_format(void *handle)
{
    uint64_t format = 0;
    eglp_with_listed_image(eglp_current_display(), handle,
                           [&](eglp_image *image) { format = cobj_surface_template_get_format(image->tmpl); });
    return format;
}

/* ---- Entry points ---- */

extern "C" {

EGLImageKHR eglCreateImageKHR(EGLDisplay display, EGLContext context, EGLenum target, EGLClientBuffer buffer,
                              const EGLint *attrib_list);
EGLBoolean eglDestroyImageKHR(EGLDisplay display, EGLImageKHR image);

ZUNO_EXPORT EGLImageKHR eglCreateImageKHR(EGLDisplay display, EGLContext context, EGLenum target,
                                          EGLClientBuffer buffer, const EGLint *attrib_list)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_NO_IMAGE_KHR;
    eglp_context *ctx = static_cast<eglp_context *>(context);
    EGLint error = EGL_SUCCESS;
    if (ctx != EGL_NO_CONTEXT) {
        error = eglp_check_context_valid_and_retain(dpy, ctx);
        if (error != EGL_SUCCESS)
            ctx = nullptr;
        else if (target == EGL_NATIVE_PIXMAP_KHR || target == EGL_LINUX_DMA_BUF_EXT)
            error = EGL_BAD_PARAMETER; /* client buffers belong to no context */
    } else if (eglp_is_gl_target(target)) {
        error = EGL_BAD_CONTEXT;
    }
    EGLint level = 0;
    if (error == EGL_SUCCESS)
        error = eglp_check_image_attributes(dpy, target, attrib_list, &level);
    eglp_image *image = nullptr;
    if (error == EGL_SUCCESS) {
        image = static_cast<eglp_image *>(eglp_display_alloc(dpy, sizeof(eglp_image)));
        if (image) {
            memset(image, 0, sizeof(*image));
            image->buffer_fd = -1;
        } else {
            error = EGL_BAD_ALLOC;
        }
    }
    if (error == EGL_SUCCESS) {
        egl_color_buffer *colour = nullptr;
        EGLint source = eglp_callbacks_create_image_source(1, dpy, buffer, target, attrib_list, &colour);
        if (source == EGL_BAD_PARAMETER && dpy->winsys->buffer_from_client)
            source = dpy->winsys->buffer_from_client(dpy->winsys_display, target, nullptr, buffer, attrib_list,
                                                     &colour);
        if (source == EGL_SUCCESS && colour)
            eglp_image_take_buffer(image, colour);
        else if (source != EGL_BAD_PARAMETER)
            error = source == EGL_SUCCESS ? EGL_BAD_ALLOC : source;
        else if (!ctx)
            error = EGL_BAD_PARAMETER;
        else
            error = eglp_image_from_gl(image, ctx, target, buffer, level);
    }
    if (error == EGL_SUCCESS) {
        uint32_t width, height, depth;
        cobj_surface_template_get_dimensions(image->tmpl, &width, &height, &depth);
        const int64_t w = image->source_crop[0] ? image->source_crop[0] : (int64_t)width;
        const int64_t h = image->source_crop[1] ? image->source_crop[1] : (int64_t)height;
        eglp_image_apply_crop_setting(image, w, h);
        if (image->crop[0] == 0 && image->crop[1] == 0 && image->crop[2] == w && image->crop[3] == h)
            image->crop[2] = image->crop[3] = 0;
        osup_mutex_lock(&dpy->image_mutex);
        if (__atomic_load_n(&dpy->state, __ATOMIC_ACQUIRE) == 1)
            cutils_dlist_push_front(&dpy->images, &image->item);
        else
            error = EGL_NOT_INITIALIZED;
        osup_mutex_unlock(&dpy->image_mutex);
    }
    if (error != EGL_SUCCESS && image) {
        eglp_image_free(image);
        image = nullptr;
    }
    if (ctx)
        eglp_context_release(ctx);
    ts->last_error = error;
    eglp_display_release(dpy);
    return image ? static_cast<EGLImageKHR>(image) : EGL_NO_IMAGE_KHR;
}

ZUNO_EXPORT EGLBoolean eglDestroyImageKHR(EGLDisplay display, EGLImageKHR handle)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_image *image = static_cast<eglp_image *>(handle);
    EGLint error = EGL_BAD_PARAMETER;
    if (image) {
        osup_mutex_lock(&dpy->image_mutex);
        if (eglp_image_listed(dpy, image)) {
            cutils_dlist_remove(&dpy->images, &image->item);
            error = EGL_SUCCESS;
        }
        osup_mutex_unlock(&dpy->image_mutex);
    }
    if (error == EGL_SUCCESS)
        eglp_image_free(image);
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

} /* extern "C" */
