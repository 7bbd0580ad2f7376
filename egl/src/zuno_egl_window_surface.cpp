/* Window surfaces: buffers acquired from the back end, eglSwapBuffers and
 * its with-damage forms, the frame-manager flush of a swap with the post
 * record that the frame's completion callback finishes on the back-end
 * thread, damage regions, buffer age and the single-buffer switches. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "cmar/zuno_cmar.h"
#include "cutils/zuno_cutils_defs.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "gles/zuno_gles.h"
#include "osu/zuno_osu.h"
#include "surface/include/zuno_cobj_surface.h"

#define EGLP_MAX_CLIP_BATCH 512

static void eglp_sem_wait(sem_t *sem)
{
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

EGLint eglp_surface_attach_buffer(eglp_surface *surface, egl_color_buffer *buffer, int flag, int discard);

/* ---- Acquiring a window buffer ---- */

/* Gives a buffer that could not be set up back to the back end. */
static void eglp_acquire_undo(eglp_surface *s)
{
    eglp_display *dpy = s->display;
    if (s->acquired_buffer) {
        egl_color_buffer_set_age(s->acquired_buffer, 0);
        if (dpy->winsys->window_cancel_buffer)
            dpy->winsys->window_cancel_buffer(dpy->winsys_display, s->native_record, s->acquired_buffer);
    }
    egl_color_buffer_release(s->acquired_buffer);
    egl_color_buffer_release(s->intermediate_buffer);
    s->acquired_buffer = s->intermediate_buffer = s->current_buffer = nullptr;
}

/* The back end's next buffer becomes the surface's colour buffer. Caller
 * holds the surface lock. */
static EGLint eglp_acquire_step(eglp_surface *s, eglp_thread_state *ts)
{
    eglp_display *dpy = s->display;
    egl_color_buffer *buffer = nullptr;
    s->acquire_result = dpy->winsys->window_get_buffer(dpy->winsys_display, s->native_record, &buffer);
    if (!buffer)
        return s->acquire_result != EGL_SUCCESS ? s->acquire_result : EGL_BAD_ALLOC;
    /* A posted buffer carries the serial of the swap that posted it (below):
     * its content is that many frames old. 0 is a buffer never drawn; a
     * serial from another surface's swaps (the native window was bound
     * before) says nothing either. */
    const uint32_t posted = egl_color_buffer_get_age(buffer);
    s->age = posted && posted <= s->swap_serial ? (EGLint)(s->swap_serial - posted + 1) : 0;
    egl_color_buffer_set_age(buffer, 1);
    s->acquired_buffer = s->current_buffer = buffer;
    /* YUV window buffers would be rendered through an RGB intermediate;
     * no back end here hands them out. */
    if (egl_color_buffer_format_get_planes(egl_color_buffer_get_format(buffer)) > 1) {
        eglp_acquire_undo(s);
        return EGL_BAD_MATCH;
    }
    EGLint error = eglp_surface_attach_buffer(s, buffer, 0, 0);
    if (error != EGL_SUCCESS) {
        eglp_acquire_undo(s);
        return error;
    }
    if (ts && ts->context && ts->context->display) {
        const int32_t rotation = egl_color_buffer_get_rotation(buffer);
        const int flip = (int)egl_color_buffer_get_y_inversion(buffer);
        if (ts->draw_surface == s)
            gles_egl_set_default_framebuffer_rotation(ts->context->gles, 0, rotation, flip);
        if (ts->read_surface == s)
            gles_egl_set_default_framebuffer_rotation(ts->context->gles, 1, rotation, flip);
    }
    return EGL_SUCCESS;
}

/* The ensure-buffer step: 0, or an internal failure (2). */
int eglp_window_surface_acquire(void *argument)
{
    eglp_surface *s = static_cast<eglp_surface *>(argument);
    eglp_thread_state *ts = eglp_get_thread_state();
    int result = 0;
    pthread_mutex_lock(&s->lock);
    if (!s->current_buffer) {
        if (eglp_acquire_step(s, ts) != EGL_SUCCESS) {
            result = 2;
        } else if (ts && ts->context && ts->context->display && ts->draw_surface == s) {
            gles_egl_invalidate_attachment(ts->context->gles, 2);
        }
    }
    if (result == 0 && s->acquired_buffer) {
        /* An early-displayed buffer comes back with the fence of whoever
         * still reads it: later GPU work on it waits for that. */
        const int32_t fence = egl_color_buffer_get_fence(s->acquired_buffer);
        if (ts && egl_color_buffer_get_early_display(s->acquired_buffer) == 1 && fence >= 0) {
            (void)eglp_buffer_fence_import(s->display, ts->context, eglp_color_buffer_get_tracker(s->acquired_buffer),
                                           fence);
            egl_color_buffer_set_fence(s->acquired_buffer, -1);
        }
        s->window_valid = 1;
    } else {
        s->window_valid = s->acquire_result != EGL_BAD_NATIVE_WINDOW;
        result = 2;
    }
    s->acquired = 1;
    if (ts && ts->context && ts->context->display) {
        if (ts->draw_surface == s)
            gles_egl_set_acquire_callback(ts->context->gles, 0, nullptr, nullptr);
        if (ts->read_surface == s)
            gles_egl_set_acquire_callback(ts->context->gles, 1, nullptr, nullptr);
    }
    pthread_mutex_unlock(&s->lock);
    return result;
}

/* ---- Posting ---- */

/* One swap's buffer on its way to the back end; finished by the frame's
 * completion callback. */
struct eglp_post_record {
    cutils_refcount ref;
    eglp_display *display;
    eglp_surface *surface;
    egl_color_buffer *buffer;
    cmar_event *done;
    sem_t posted;
    int32_t count;
    uint32_t mode;
    int32_t method;    /* the buffer's sync method: 1 posts before the GPU is done */
    eglp_sync *fence;  /* early display: the fence the GPU signals with the frame */
    sem_t fence_ready; /* the fence exists */
    EGLint *rects; /* {x, y, width, height} each, or null for the whole buffer */
};

static void eglp_post_record_destroy(cutils_refcount *ref)
{
    eglp_post_record *p = CUTILS_CONTAINER_OF(ref, eglp_post_record, ref);
    eglp_swap_fence_release(p->fence);
    sem_destroy(&p->fence_ready);
    sem_destroy(&p->posted);
    free(p->rects);
    free(p);
}

/* Keeps the rectangles that meet the W x H buffer, clipped to it; no
 * rectangles stand for the whole buffer (count 1, no array). */
static bool eglp_clip_rects(eglp_post_record *p, const EGLint *rects, EGLint n, uint32_t width, uint32_t height)
{
    if (n == 0) {
        p->count = 1;
        return true;
    }
    uint32_t capacity = n < EGLP_MAX_CLIP_BATCH ? (uint32_t)n : EGLP_MAX_CLIP_BATCH;
    p->rects = static_cast<EGLint *>(malloc(capacity * 4 * sizeof(EGLint)));
    if (!p->rects)
        return false;
    const int64_t W = width, H = height;
    uint32_t kept = 0;
    for (EGLint i = 0; i < n; ++i) {
        const int64_t x = rects[4 * i], y = rects[4 * i + 1], w = rects[4 * i + 2], h = rects[4 * i + 3];
        if (w < 0 || h < 0 || x >= W || y >= H || x + w <= 0 || y + h <= 0)
            continue;
        const int64_t x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
        const int64_t x1 = x + w > W ? W : x + w, y1 = y + h > H ? H : y + h;
        if (x1 <= x0 || y1 <= y0)
            continue;
        if (kept == capacity) {
            EGLint *grown = static_cast<EGLint *>(realloc(p->rects, capacity * 2 * 4 * sizeof(EGLint)));
            if (!grown)
                break; /* keep what was gathered */
            p->rects = grown;
            capacity *= 2;
        }
        EGLint *r = p->rects + 4 * kept++;
        r[0] = (EGLint)x0;
        r[1] = (EGLint)y0;
        r[2] = (EGLint)(x1 - x0);
        r[3] = (EGLint)(y1 - y0);
    }
    p->count = (int32_t)kept;
    return true;
}

/* Hands the buffer to the back end; an early display (`early`) gives it
 * the frame's fence in the buffer's fence property. */
static void eglp_post_step(eglp_post_record *p, bool early)
{
    eglp_surface *s = p->surface;
    const egl_winsys_implementation *ws = p->display->winsys;
    if (early && p->mode <= 1 && p->fence) {
        egl_color_buffer_set_fence(p->buffer, eglp_swap_fence_take_fd(p->fence));
        p->fence = nullptr;
    }
    if (p->mode <= 1) {
        if (ws->window_post_buffer(p->display->winsys_display, s->native_record, p->buffer, p->count,
                                   p->count >= 1 ? p->rects : nullptr) == 0)
            s->window_valid = 0;
    } else if (ws->window_post_single_buffered) {
        ws->window_post_single_buffered(s->native_record, p->buffer, p->mode == 3);
    } else {
        s->window_valid = 0;
    }
    sem_post(&p->posted);
}

/* The frame's completion: the buffer goes to the back end. Runs on the
 * command-marshalling back-end thread. */
static void eglp_post_complete(void *, int32_t status, void *data)
{
    eglp_post_record *p = static_cast<eglp_post_record *>(data);
    if (status > 0)
        return;
    eglp_surface *s = p->surface;
    if (p->buffer && eglp_frame_save_enabled())
        eglp_frame_save(p->buffer, p->display->cctx);
    if (p->method == 0) { /* an early display was posted at the swap */
        eglp_post_step(p, false);
        if (egl_color_buffer_get_non_thread_safe(p->buffer) == 1)
            sem_post(&s->post);
    }
    if (p->mode == 1) {
        p->mode = 0;
        eglp_post_step(p, false);
        sem_post(&s->post);
    }
    sem_post(&s->in_flight);
    pthread_mutex_lock(&s->swap_mutex);
    bool wake = --s->swaps_in_flight == 0 && s->swap_waiter;
    if (wake)
        s->swap_waiter = 0;
    pthread_mutex_unlock(&s->swap_mutex);
    if (wake)
        sem_post(&s->swap_drain);
    if (p->mode != 2)
        egl_color_buffer_release(p->buffer);
    cmar_event_release(p->done);
    eglp_surface_release(s);
    cutils_refcount_release(&p->ref);
}

void eglp_window_surface_drain(eglp_surface *s)
{
    pthread_mutex_lock(&s->swap_mutex);
    const bool wait = s->swaps_in_flight > 0;
    if (wait)
        s->swap_waiter = 1;
    pthread_mutex_unlock(&s->swap_mutex);
    if (wait)
        eglp_sem_wait(&s->swap_drain);
}

[[noreturn]] static void eglp_unsupported_sync_method(int32_t method)
{
    cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", "EGL", "In file: egl/src/zuno_egl_window_surface",
                     "eglp_flush_frame_manager", "Got unsupported EGL color buffer sync method %d", method);
    cdbg_fatal_abort();
}

/* Sets the window-buffer callback again on the framebuffers that show `s`. */
static void eglp_rearm_acquire(eglp_thread_state *ts, eglp_surface *s)
{
    if (!ts || !ts->context || !ts->context->display)
        return;
    if (ts->draw_surface == s)
        gles_egl_set_acquire_callback(ts->context->gles, 0, eglp_window_surface_acquire, s);
    if (ts->read_surface == s)
        gles_egl_set_acquire_callback(ts->context->gles, 1, eglp_window_surface_acquire, s);
}

/* Ends the surface's frame for a swap and hands its buffer to the back end
 * once the GPU is done: EGL_SUCCESS or the error of the swap. */
/* Draws the whole of `source`'s instance into the new buffer: the corners
 * turn it by the two buffers' rotation difference and flip it when their
 * y-inversions differ. 0, or the draw's status. */
static int eglp_draw_preserved(gles_context *gles, egl_color_buffer *source, egl_color_buffer *target)
{
    cobj_surface_template *tmpl = eglp_color_buffer_get_template(source);
    cobj_surface_instance *instance = tmpl ? cobj_surface_template_get_instance(tmpl) : nullptr;
    if (tmpl)
        cobj_surface_template_release(tmpl);
    if (!instance)
        return 2;
    const int32_t d = ((egl_color_buffer_get_rotation(source) - egl_color_buffer_get_rotation(target)) % 360 + 360) %
                      360;
    const bool inverted = egl_color_buffer_get_y_inversion(source) != egl_color_buffer_get_y_inversion(target);
    const float W = (float)instance->width, H = (float)instance->height;
    /* p0 to p3 by rotation (0, 90, 180, 270) and inversion. */
    static const uint8_t order[4][2][4] = {
        { { 0, 1, 2, 3 }, { 1, 0, 3, 2 } }, { { 2, 0, 3, 1 }, { 3, 1, 2, 0 } },
        { { 3, 2, 1, 0 }, { 2, 3, 0, 1 } }, { { 1, 3, 0, 2 }, { 0, 2, 1, 3 } },
    };
    const float points[4][2] = { { 0, 0 }, { 0, H }, { W, 0 }, { W, H } };
    const uint32_t r = (uint32_t)(d / 90) & 3u;
    float corners[8];
    for (uint32_t k = 0; k < 4; ++k) {
        corners[2 * k] = points[order[r][inverted][k]][0];
        corners[2 * k + 1] = points[order[r][inverted][k]][1];
    }
    const bool turned = r == 1 || r == 3;
    const int32_t rect[4] = { 0, 0, (int32_t)(turned ? instance->height : instance->width),
                              (int32_t)(turned ? instance->width : instance->height) };
    const int status =
        gles_egl_draw_preserved_buffer(gles, instance, eglp_color_buffer_get_tracker(source), rect, corners);
    cobj_surface_instance_release(instance);
    return status;
}

static EGLint eglp_flush_frame_manager(eglp_thread_state *ts, eglp_surface *s, const EGLint *rects, EGLint count)
{
    gles_context *gles = ts->context->gles;
    const bool B = s->render_buffer == EGL_BACK_BUFFER;
    const bool S = B && s->requested_render_buffer == EGL_SINGLE_BUFFER;
    egl_color_buffer *buffer = s->current_buffer;
    eglp_post_record *p = static_cast<eglp_post_record *>(calloc(1, sizeof(eglp_post_record)));
    if (!p)
        return EGL_BAD_ALLOC;
    cutils_refcount_init(&p->ref, eglp_post_record_destroy);
    sem_init(&p->posted, 0, 0);
    sem_init(&p->fence_ready, 0, 0);
    eglp_surface_retain(s);
    p->display = s->display;
    p->surface = s;
    p->buffer = buffer;
    if (!eglp_clip_rects(p, rects, count, egl_color_buffer_get_width(buffer), egl_color_buffer_get_height(buffer))) {
        eglp_surface_release(s);
        cutils_refcount_release(&p->ref);
        return EGL_BAD_ALLOC;
    }
    p->mode = B ? (s->requested_render_buffer == EGL_BACK_BUFFER ? 0u : 1u)
                : (s->requested_render_buffer == EGL_SINGLE_BUFFER ? 2u : 3u);
    if (B) {
        gles_egl_invalidate_attachment(gles, 1);
        gles_egl_invalidate_attachment(gles, 0);
    }
    /* A frame being saved is posted only once its file is written, from
     * the completion: no early display. */
    const bool saving = eglp_frame_save_enabled() != 0;
    const int32_t buffer_method = egl_color_buffer_get_early_display(buffer);
    if (B && !S && !saving && buffer_method != 0 && buffer_method != 1)
        eglp_unsupported_sync_method(buffer_method);
    const int32_t method = S || saving ? 0 : buffer_method;
    p->method = method;
    /* Early display: a kernel fence signalled by the frame's GPU work goes
     * with the buffer, which is posted at once. */
    const bool early = B && !S && method == 1;
    cmar_event *work = nullptr;
    bool flushed = gles_egl_flush_draw_surface(gles, early ? &work : nullptr, &p->done, B ? 1 : 0) == 0;
    if (flushed && early) {
        cmar_queue *queue = ts->context->queue;
        p->fence = eglp_swap_fence_export(s->display, queue, work, &p->fence_ready, s->fence_stream);
        flushed = p->fence && cmar_queue_flush(queue) == CMAR_OK;
    }
    if (work)
        cmar_event_release(work);
    if (!flushed) {
        if (p->done)
            cmar_event_release(p->done);
        eglp_surface_release(s);
        cutils_refcount_release(&p->ref);
        return EGL_BAD_ALLOC;
    }
    egl_color_buffer *preserve = nullptr;
    if (s->swap_behaviour == EGL_BUFFER_PRESERVED && B)
        preserve = egl_color_buffer_retain(buffer);
    s->age_queried = 0;
    s->damage_set = 0;
    if (B) { /* the post record owns the buffer now */
        egl_color_buffer_set_age(buffer, ++s->swap_serial);
        s->current_buffer = s->acquired_buffer = nullptr;
    }
    gles_egl_clear_damage_region(gles);
    pthread_mutex_lock(&s->swap_mutex);
    ++s->swaps_in_flight;
    pthread_mutex_unlock(&s->swap_mutex);

    EGLint error = EGL_SUCCESS;
    if (method == 1) {
        if (B)
            eglp_sem_wait(&p->fence_ready);
        eglp_post_step(p, true);
        if (!s->window_valid)
            error = EGL_BAD_NATIVE_WINDOW;
    }
    const int32_t wait_for_post = method == 0 ? egl_color_buffer_get_non_thread_safe(buffer) : 0;
    cutils_refcount_retain(&p->ref); /* the callback's */
    if (error != EGL_SUCCESS || cmar_event_add_callback(p->done, eglp_post_complete, p, 0) != 0) {
        cutils_refcount_release(&p->ref);
        pthread_mutex_lock(&s->swap_mutex);
        --s->swaps_in_flight;
        pthread_mutex_unlock(&s->swap_mutex);
        cmar_event_release(p->done);
        if (B)
            egl_color_buffer_release(buffer);
        eglp_surface_release(s);
        if (error == EGL_SUCCESS)
            error = EGL_BAD_ALLOC;
    } else {
        if (!s->window_valid)
            error = EGL_BAD_ALLOC;
        eglp_sem_wait(&s->in_flight); /* at most two swaps between here and their callbacks */
        if (B) {
            s->acquired = 0;
            eglp_rearm_acquire(ts, s);
            if (wait_for_post == 1 || s->requested_render_buffer == EGL_SINGLE_BUFFER)
                eglp_sem_wait(&s->post); /* the back end has queued the buffer */
        }
    }
    if (error == EGL_SUCCESS && preserve) {
        /* The previous frame is drawn into the next buffer. */
        if (eglp_window_surface_acquire(s) != 0)
            error = s->acquire_result == EGL_BAD_NATIVE_WINDOW ? EGL_BAD_SURFACE : EGL_BAD_ALLOC;
        else if (eglp_draw_preserved(gles, preserve, s->current_buffer) != 0)
            error = EGL_BAD_ALLOC;
        else
            s->age = 1;
    }
    /* The swap returns once its frame's file is written. */
    if (error == EGL_SUCCESS && saving)
        eglp_sem_wait(&p->posted);
    egl_color_buffer_release(preserve);
    cutils_refcount_release(&p->ref);
    return error;
}

/* ---- Single-buffered rendering ---- */

static int eglp_single_buffer_swap(void *argument)
{
    eglp_surface *s = static_cast<eglp_surface *>(argument);
    eglp_thread_state *ts = eglp_get_thread_state();
    return ts && ts->context && eglp_flush_frame_manager(ts, s, nullptr, 0) == EGL_SUCCESS ? 0 : 3;
}

void eglp_window_surface_enter_single_buffer(eglp_context *ctx, eglp_surface *s)
{
    const egl_winsys_implementation *ws = s->display->winsys;
    if (!(eglp_config_get_attribute(s->config, EGL_SURFACE_TYPE) & EGL_MUTABLE_RENDER_BUFFER_BIT_KHR) ||
        !ws->window_set_render_buffer_mode)
        return;
    ws->window_set_render_buffer_mode(s->native_record, 1);
    gles_egl_set_swap_callback(ctx->gles, eglp_single_buffer_swap, s);
    s->render_buffer = EGL_SINGLE_BUFFER;
}

void eglp_window_surface_leave_single_buffer(eglp_context *ctx, eglp_surface *s)
{
    const egl_winsys_implementation *ws = s->display->winsys;
    if (!ws->window_set_render_buffer_mode)
        return;
    ws->window_set_render_buffer_mode(s->native_record, 0);
    gles_egl_take_swap_callback(ctx->gles);
    s->render_buffer = EGL_BACK_BUFFER;
}

/* ---- Entry points ---- */

extern "C" {

ZUNO_EXPORT EGLBoolean eglp_swap_buffers(EGLDisplay display, EGLSurface handle, const EGLint *rects, EGLint count)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_FALSE;
    if (count < 0 || (count > 0 && !rects)) {
        ts->last_error = EGL_BAD_PARAMETER;
        return EGL_FALSE;
    }
    eglp_display *dpy = static_cast<eglp_display *>(display);
    ts->last_error = eglp_check_display_valid_and_retain(dpy);
    if (ts->last_error != EGL_SUCCESS)
        return EGL_FALSE;
    eglp_surface *s = static_cast<eglp_surface *>(handle);
    EGLint error = eglp_surface_check_and_retain(dpy, s);
    if (error != EGL_SUCCESS) {
        ts->last_error = error;
        eglp_display_release(dpy);
        return EGL_FALSE;
    }
    if (ts->draw_surface != s || !ts->context) {
        error = EGL_BAD_SURFACE;
    } else if (s->kind != EGL_WINDOW_BIT ||
               (s->render_buffer == EGL_SINGLE_BUFFER && s->requested_render_buffer != EGL_BACK_BUFFER)) {
        /* nothing to swap */
    } else if (!s->current_buffer && eglp_window_surface_acquire(s) != 0) {
        error = s->acquire_result == EGL_BAD_NATIVE_WINDOW ? EGL_BAD_SURFACE : EGL_BAD_ALLOC;
    } else if (!gles_egl_flush(ts->context->gles, 1)) {
        error = EGL_BAD_ALLOC;
    } else if (s->render_buffer == EGL_SINGLE_BUFFER) {
        /* Back to back-buffered rendering: a back end without the switch
         * cannot leave single-buffered rendering. */
        const egl_winsys_implementation *ws = dpy->winsys;
        if (!ws->window_set_render_buffer_mode || ws->window_set_render_buffer_mode(s->native_record, 0) == 0) {
            s->requested_render_buffer = EGL_SINGLE_BUFFER;
            error = EGL_BAD_ALLOC;
        } else if (eglp_flush_frame_manager(ts, s, nullptr, 0) != EGL_SUCCESS) {
            error = EGL_BAD_ALLOC;
        } else {
            gles_egl_take_swap_callback(ts->context->gles);
            s->current_buffer = s->acquired_buffer = nullptr;
            s->acquired = 0;
            eglp_rearm_acquire(ts, s);
            s->render_buffer = EGL_BACK_BUFFER;
        }
    } else {
        error = eglp_flush_frame_manager(ts, s, rects, count);
        if (error == EGL_SUCCESS && s->requested_render_buffer == EGL_SINGLE_BUFFER &&
            (eglp_config_get_attribute(s->config, EGL_SURFACE_TYPE) & EGL_MUTABLE_RENDER_BUFFER_BIT_KHR)) {
            const egl_winsys_implementation *ws = dpy->winsys;
            if (ws->window_set_render_buffer_mode && ws->window_set_render_buffer_mode(s->native_record, 1) != 0) {
                gles_egl_set_swap_callback(ts->context->gles, eglp_single_buffer_swap, s);
                s->render_buffer = EGL_SINGLE_BUFFER;
            } else {
                s->requested_render_buffer = EGL_BACK_BUFFER;
                error = EGL_BAD_ALLOC;
            }
        }
    }
    ts->last_error = error;
    eglp_surface_release(s);
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

ZUNO_EXPORT EGLBoolean eglSwapBuffers(EGLDisplay display, EGLSurface surface)
{
    return eglp_swap_buffers(display, surface, nullptr, 0);
}

ZUNO_EXPORT EGLBoolean eglSwapBuffersWithDamageEXT(EGLDisplay display, EGLSurface surface, const EGLint *rects,
                                                   EGLint count)
{
    return eglp_swap_buffers(display, surface, rects, count);
}

ZUNO_EXPORT EGLBoolean eglSwapBuffersWithDamageKHR(EGLDisplay display, EGLSurface surface, const EGLint *rects,
                                                   EGLint count)
{
    return eglp_swap_buffers(display, surface, rects, count);
}

ZUNO_EXPORT EGLBoolean eglSetDamageRegionKHR(EGLDisplay display, EGLSurface handle, EGLint *rects, EGLint count)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_FALSE;
    if (count < 0) {
        ts->last_error = EGL_BAD_PARAMETER;
        return EGL_FALSE;
    }
    eglp_display *dpy = static_cast<eglp_display *>(display);
    ts->last_error = eglp_check_display_valid_and_retain(dpy);
    if (ts->last_error != EGL_SUCCESS)
        return EGL_FALSE;
    eglp_surface *s = static_cast<eglp_surface *>(handle);
    EGLint error = eglp_surface_check_and_retain(dpy, s);
    if (error != EGL_SUCCESS) {
        ts->last_error = error;
        eglp_display_release(dpy);
        return EGL_FALSE;
    }
    if (ts->draw_surface != s || !ts->context || s->kind != EGL_WINDOW_BIT ||
        s->swap_behaviour != EGL_BUFFER_DESTROYED)
        error = EGL_BAD_MATCH;
    else if (!s->age_queried || s->damage_set)
        error = EGL_BAD_ACCESS;
    else if (count > 0 && !rects)
        error = EGL_BAD_PARAMETER;
    int32_t *kept = nullptr;
    uint32_t n = 0;
    bool whole = false;
    if (error == EGL_SUCCESS && count > 0) {
        egl_color_buffer *b = s->current_buffer;
        const int64_t W = b ? egl_color_buffer_get_width(b) : 0, H = b ? egl_color_buffer_get_height(b) : 0;
        const int32_t r = b ? egl_color_buffer_get_rotation(b) : 0;
        const bool flip = b && egl_color_buffer_get_y_inversion(b);
        const int64_t CW = r == 90 || r == 270 ? H : W, CH = r == 90 || r == 270 ? W : H;
        /* The size must not wrap where size_t is 32 bits wide. */
        const uint64_t bytes = (uint64_t)count * 4 * sizeof(int32_t);
        kept = (size_t)bytes == bytes ? static_cast<int32_t *>(eglp_display_alloc(dpy, (size_t)bytes)) : nullptr;
        if (!kept)
            error = EGL_BAD_ALLOC;
        for (EGLint i = 0; kept && i < count && !whole; ++i) {
            int64_t x = rects[4 * i], y = rects[4 * i + 1], w = rects[4 * i + 2], h = rects[4 * i + 3];
            if (x >= CW || y >= CH)
                continue;
            if (x < 0) {
                w += x;
                x = 0;
            }
            if (y < 0) {
                h += y;
                y = 0;
            }
            if (w <= 0 || h <= 0)
                continue;
            w = x + w > CW ? CW - x : w;
            h = y + h > CH ? CH - y : h;
            if (w <= 0 || h <= 0)
                continue;
            if (x == 0 && y == 0 && w == CW && h == CH) {
                whole = true;
                break;
            }
            int64_t bx = x, by = y, bw = w, bh = h;
            if (r == 180) {
                bx = W - x - w;
                by = H - y - h;
            } else if (r == 90) {
                bx = W - y - h;
                by = x;
                bw = h;
                bh = w;
            } else if (r == 270) {
                bx = y;
                by = H - x - w;
                bw = h;
                bh = w;
            }
            if (flip)
                by = H - bh - by;
            int32_t *out = kept + 4 * n++;
            out[0] = (int32_t)bx;
            out[1] = (int32_t)by;
            out[2] = (int32_t)(bx + bw - 1);
            out[3] = (int32_t)(by + bh - 1);
        }
    }
    if (error == EGL_SUCCESS) {
        if (whole || count == 0)
            gles_egl_clear_damage_region(ts->context->gles);
        else if (gles_egl_set_damage_region(ts->context->gles, n, kept) != 0)
            error = EGL_BAD_ALLOC;
        if (error == EGL_SUCCESS)
            s->damage_set = 1;
    }
    if (kept)
        eglp_display_free(kept);
    ts->last_error = error;
    eglp_surface_release(s);
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

} // extern "C"
