/* Per-thread EGL state, the last error, the API binding calls, the queries of
 * what is current, and the current-GLES-context lookup behind every gl call. */
#include <stdlib.h>

#include "egl/src/zuno_egl_priv.h"
#include "gles/zuno_gles.h"
#include "osu/zuno_osu.h"

/* Static mutex 6. */
static cutils_dlist eglp_thread_state_list;
static int eglp_thread_callback_registered;

/* Changed under static mutex 9 only; read by the gl fast path without a lock.
 * The fast path serves only the thread that made the single context
 * current (its owner): any other thread reaching that context would race
 * with the owner on it. The owner is 0 (no thread) while the mode is off. */
static uint32_t eglp_current_thread_count;
static uint32_t eglp_single_context_mode = 1;
static gles_context *eglp_single_gles_context;
static uintptr_t eglp_single_owner;

static void eglp_thread_exit_callback(void *data);

static pthread_mutex_t *eglp_mutex(unsigned index)
{
    return osup_mutex_static_get(index);
}

static void eglp_thread_state_reset(eglp_thread_state *ts)
{
    ts->context = nullptr;
    ts->read_surface = nullptr;
    ts->draw_surface = nullptr;
    ts->last_error = EGL_SUCCESS;
}

eglp_thread_state *eglp_get_thread_state(void)
{
    eglp_thread_state *ts = static_cast<eglp_thread_state *>(osup_thread_data_get());
    if (ts) {
        if (!__atomic_load_n(&ts->registered, __ATOMIC_ACQUIRE)) {
            /* The unload clean-up unlinked it: link it again. */
            osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_THREADS));
            if (eglp_callback_list_retain() == EGL_SUCCESS) {
                cutils_dlist_push_front(&eglp_thread_state_list, &ts->item);
                ts->registered = 1;
            }
            osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_THREADS));
        }
        return ts;
    }
    ts = static_cast<eglp_thread_state *>(calloc(1, sizeof(*ts)));
    if (!ts)
        return nullptr;
    eglp_thread_state_reset(ts);

    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_THREADS));
    if (!eglp_thread_callback_registered) {
        osup_thread_callback_set(eglp_thread_exit_callback);
        eglp_thread_callback_registered = 1;
    }
    if (eglp_callback_list_retain() != EGL_SUCCESS) {
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_THREADS));
        free(ts);
        return nullptr;
    }
    if (!osup_thread_data_set(ts)) {
        eglp_callback_list_release();
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_THREADS));
        free(ts);
        return nullptr;
    }
    cutils_dlist_push_front(&eglp_thread_state_list, &ts->item);
    ts->registered = 1;
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_THREADS));
    return ts;
}

static uintptr_t eglp_self(void)
{
    return (uintptr_t)pthread_self();
}

gles_context *eglp_get_current_gles_context(void)
{
    /* Only the owner itself changes the pair while it owns it. */
    if (__atomic_load_n(&eglp_single_owner, __ATOMIC_RELAXED) == eglp_self())
        return __atomic_load_n(&eglp_single_gles_context, __ATOMIC_RELAXED);
    if (__atomic_load_n(&eglp_single_context_mode, __ATOMIC_RELAXED))
        return nullptr; /* at most one thread has a context, and not this one */
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts || !ts->context)
        return nullptr;
    return ts->context->gles;
}

/* Fast-path bookkeeping when the calling thread loses its context; caller
 * holds static mutex 9. */
static void eglp_fast_path_thread_unbound(void)
{
    if (--eglp_current_thread_count == 0) {
        __atomic_store_n(&eglp_single_owner, (uintptr_t)0, __ATOMIC_RELAXED);
        __atomic_store_n(&eglp_single_gles_context, nullptr, __ATOMIC_RELAXED);
        __atomic_store_n(&eglp_single_context_mode, 1u, __ATOMIC_RELAXED);
    }
}

void eglp_thread_set_binding(eglp_thread_state *ts, eglp_context *ctx, eglp_surface *read, eglp_surface *draw)
{
    eglp_context *old = ts->context;
    ts->context = ctx;
    ts->read_surface = read;
    ts->draw_surface = draw;
    if (!ctx) {
        if (old)
            eglp_fast_path_thread_unbound();
        return;
    }
    if (!old)
        ++eglp_current_thread_count;
    if (eglp_current_thread_count >= 2) {
        /* The owner goes to its thread state from now on. */
        __atomic_store_n(&eglp_single_owner, (uintptr_t)0, __ATOMIC_RELAXED);
        __atomic_store_n(&eglp_single_context_mode, 0u, __ATOMIC_RELAXED);
    } else if (eglp_single_context_mode) {
        __atomic_store_n(&eglp_single_gles_context, ctx->gles, __ATOMIC_RELAXED);
        __atomic_store_n(&eglp_single_owner, eglp_self(), __ATOMIC_RELAXED);
    }
}

void eglp_thread_bind_context(eglp_thread_state *ts, eglp_context *ctx)
{
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
    eglp_context *old = ts->context;
    if (old && old != ctx)
        old->current = 0;
    if (ctx)
        ctx->current = 1;
    eglp_thread_set_binding(ts, ctx, nullptr, nullptr);
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
}

/* Drops the thread's bindings, flushing the context's work first unless the
 * library is being unloaded; a display whose termination waited for them
 * is terminated afterwards. */
static void eglp_thread_unbind(eglp_thread_state *ts, int unload)
{
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
    eglp_context *ctx = ts->context;
    eglp_display *dpy = ctx ? ctx->display : nullptr;
    eglp_surface *read = ts->read_surface, *draw = ts->draw_surface;
    if (ctx && dpy && !unload)
        gles_egl_flush(ctx->gles, 0); /* a failure does not keep the binding */
    eglp_thread_set_binding(ts, nullptr, nullptr, nullptr);
    if (ctx)
        eglp_context_release_current(ctx, unload);
    if (read)
        eglp_surface_release_current(read);
    if (draw && draw != read)
        eglp_surface_release_current(draw);
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
    if (dpy && __atomic_load_n(&dpy->state, __ATOMIC_ACQUIRE) == 2)
        eglp_display_terminate(dpy, 0);
}

/* Shared by eglReleaseThread and the thread-exit callback. */
static void eglp_thread_state_free(eglp_thread_state *ts)
{
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_THREADS));
    int linked = ts->registered;
    if (linked) {
        eglp_callback_list_release();
        cutils_dlist_remove(&eglp_thread_state_list, &ts->item);
        ts->registered = 0;
    }
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_THREADS));
    if (ts->context)
        eglp_thread_unbind(ts, 0);
    osup_thread_data_set(nullptr);
    free(ts);
}

static void eglp_thread_exit_callback(void *data)
{
    eglp_thread_state *ts = static_cast<eglp_thread_state *>(data);
    if (!ts)
        return;
    /* Code run during the clean-up must still find the dying thread's state. */
    osup_thread_data_set(ts);
    eglp_thread_state_free(ts);
}

void eglp_release_all_threads(void)
{
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_THREADS));
    while (eglp_thread_state_list.first) {
        cutils_dlist_item *item = eglp_thread_state_list.first;
        cutils_dlist_remove(&eglp_thread_state_list, item);
        eglp_thread_state *ts = CUTILS_CONTAINER_OF(item, eglp_thread_state, item);
        __atomic_store_n(&ts->registered, (uint8_t)0, __ATOMIC_RELEASE);
        eglp_callback_list_release();
        osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_THREADS));
        if (ts->context)
            eglp_thread_unbind(ts, 1);
        eglp_thread_state_reset(ts);
        osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_THREADS));
    }
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_THREADS));
}

void *egl_set_error(EGLint error)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (ts)
        ts->last_error = error;
    return ts;
}

void eglp_test_set_current_gles_context(gles_context *ctx)
{
    /* One stand-in context record per thread: the binding counts and the
     * fast path then behave exactly as for a context made current. */
    static thread_local eglp_context stand_in;
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return;
    if (ctx) {
        if (ts->context == &stand_in && stand_in.gles != ctx)
            eglp_thread_bind_context(ts, nullptr);
        stand_in.gles = ctx;
        eglp_thread_bind_context(ts, &stand_in);
    } else {
        eglp_thread_bind_context(ts, nullptr);
    }
}

/* ---- Entry points ------------------------------------------------------- */

extern "C" {

ZUNO_EXPORT EGLint eglGetError(void)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_BAD_ALLOC;
    EGLint error = ts->last_error;
    ts->last_error = EGL_SUCCESS;
    return error;
}

ZUNO_EXPORT EGLBoolean eglBindAPI(EGLenum api)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_FALSE;
    if (api != EGL_OPENGL_ES_API) {
        ts->last_error = EGL_BAD_PARAMETER;
        return EGL_FALSE;
    }
    ts->last_error = EGL_SUCCESS;
    return EGL_TRUE;
}

ZUNO_EXPORT EGLenum eglQueryAPI(void)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_NONE;
    ts->last_error = EGL_SUCCESS;
    return EGL_OPENGL_ES_API;
}

ZUNO_EXPORT EGLContext eglGetCurrentContext(void)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_NO_CONTEXT;
    ts->last_error = EGL_SUCCESS;
    return ts->context ? static_cast<EGLContext>(ts->context) : EGL_NO_CONTEXT;
}

ZUNO_EXPORT EGLSurface eglGetCurrentSurface(EGLint readdraw)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_NO_SURFACE;
    if (readdraw == EGL_DRAW) {
        ts->last_error = EGL_SUCCESS;
        return ts->draw_surface ? static_cast<EGLSurface>(ts->draw_surface) : EGL_NO_SURFACE;
    }
    if (readdraw == EGL_READ) {
        ts->last_error = EGL_SUCCESS;
        return ts->read_surface ? static_cast<EGLSurface>(ts->read_surface) : EGL_NO_SURFACE;
    }
    ts->last_error = EGL_BAD_PARAMETER;
    return EGL_NO_SURFACE;
}

ZUNO_EXPORT EGLDisplay eglGetCurrentDisplay(void)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_NO_DISPLAY;
    ts->last_error = EGL_SUCCESS;
    if (!ts->context || !ts->context->display)
        return EGL_NO_DISPLAY;
    return static_cast<EGLDisplay>(ts->context->display);
}

ZUNO_EXPORT EGLBoolean eglReleaseThread(void)
{
    /* Never creates a state that does not exist. */
    eglp_thread_state *ts = static_cast<eglp_thread_state *>(osup_thread_data_get());
    if (ts)
        eglp_thread_state_free(ts);
    return EGL_TRUE;
}

} /* extern "C" */
