/* EGL syncs over the GLES fences, the wait calls (eglWaitClient, eglWaitGL,
 * eglWaitNative) and eglCopyBuffers. Native syncs need a back end that
 * makes them (its native-sync slot); the GBM back end has none, so only
 * fence syncs exist here. */
#include <GLES2/gl2.h>
#include <string.h>

#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "gles/zuno_gles.h"
#include "osu/zuno_osu.h"

#define EGLP_SYNC_CONDITION_IMPLICIT_EXTERNAL 0x328A

/* One EGL sync: a GLES fence of the context that made it. */
struct eglp_sync {
    cutils_refcount ref;
    cutils_dlist_item item; /* in the display's list, under its sync mutex */
    gles_sync *fence;
    EGLenum type;
};

static void eglp_sync_destroy(cutils_refcount *ref)
{
    eglp_sync *sync = CUTILS_CONTAINER_OF(ref, eglp_sync, ref);
    gles_sync_release(sync->fence);
    eglp_display_free(sync);
}

static bool eglp_sync_listed(eglp_display *dpy, const eglp_sync *sync)
{
    for (cutils_dlist_item *it = dpy->syncs.first; it; it = it->next)
        if (CUTILS_CONTAINER_OF(it, eglp_sync, item) == sync) /* a handle may point at nothing */
            return true;
    return false;
}

/* The lookup of every sync call after creation: EGL_SUCCESS with a
 * reference taken, EGL_NOT_INITIALIZED or EGL_BAD_PARAMETER. */
static EGLint eglp_sync_lookup_and_retain(eglp_display *dpy, eglp_sync *sync)
{
    EGLint result = EGL_BAD_PARAMETER;
    osup_mutex_lock(&dpy->sync_mutex);
    if (__atomic_load_n(&dpy->state, __ATOMIC_ACQUIRE) != 1) {
        result = EGL_NOT_INITIALIZED;
    } else if (sync && eglp_sync_listed(dpy, sync)) {
        cutils_refcount_retain(&sync->ref);
        result = EGL_SUCCESS;
    }
    osup_mutex_unlock(&dpy->sync_mutex);
    return result;
}

void eglp_sync_list_terminate(cutils_dlist *syncs)
{
    while (syncs->first) {
        eglp_sync *sync = CUTILS_CONTAINER_OF(syncs->first, eglp_sync, item);
        cutils_dlist_remove(syncs, &sync->item);
        cutils_refcount_release(&sync->ref);
    }
}

/* The calling thread's current GLES context (none for a test stand-in). */
static gles_context *eglp_thread_gles(const eglp_thread_state *ts)
{
    return ts->context && ts->context->display ? ts->context->gles : nullptr;
}

extern "C" {

EGLSyncKHR eglCreateSyncKHR(EGLDisplay display, EGLenum type, const EGLint *attrib_list);
EGLBoolean eglDestroySyncKHR(EGLDisplay display, EGLSyncKHR sync);
EGLint eglClientWaitSyncKHR(EGLDisplay display, EGLSyncKHR sync, EGLint flags, EGLTimeKHR timeout);
EGLint eglWaitSyncKHR(EGLDisplay display, EGLSyncKHR sync, EGLint flags);
EGLBoolean eglGetSyncAttribKHR(EGLDisplay display, EGLSyncKHR sync, EGLint attribute, EGLint *value);

ZUNO_EXPORT EGLSyncKHR eglCreateSyncKHR(EGLDisplay display, EGLenum type, const EGLint *attrib_list)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_NO_SYNC_KHR;
    EGLint error = EGL_SUCCESS;
    EGLint condition = EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR;
    uint32_t pairs = 0;
    for (const EGLint *p = attrib_list; p && *p != EGL_NONE; p += 2, ++pairs) {
        if (p[0] != EGL_SYNC_CONDITION_KHR)
            error = EGL_BAD_ATTRIBUTE;
        condition = p[1];
    }
    gles_context *gles = eglp_thread_gles(ts);
    eglp_sync *sync = nullptr;
    if (error == EGL_SUCCESS && type != EGL_SYNC_FENCE_KHR)
        error = EGL_BAD_ATTRIBUTE; /* other types need the back end's native syncs */
    if (error == EGL_SUCCESS && (pairs > 1 || (condition != EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR &&
                                               condition != EGLP_SYNC_CONDITION_IMPLICIT_EXTERNAL)))
        error = EGL_BAD_ATTRIBUTE;
    if (error == EGL_SUCCESS && !gles)
        error = EGL_BAD_MATCH;
    if (error == EGL_SUCCESS) {
        sync = static_cast<eglp_sync *>(eglp_display_alloc(dpy, sizeof(eglp_sync)));
        if (sync) {
            memset(sync, 0, sizeof(*sync));
            cutils_refcount_init(&sync->ref, eglp_sync_destroy);
            sync->type = type;
            sync->fence =
                gles_sync_create(gles, condition == EGLP_SYNC_CONDITION_IMPLICIT_EXTERNAL ? 1u : 0u, 0);
        }
        if (!sync || !sync->fence)
            error = EGL_BAD_ALLOC;
    }
    if (error == EGL_SUCCESS) {
        osup_mutex_lock(&dpy->sync_mutex);
        if (__atomic_load_n(&dpy->state, __ATOMIC_ACQUIRE) == 1)
            cutils_dlist_push_front(&dpy->syncs, &sync->item);
        else
            error = EGL_NOT_INITIALIZED;
        osup_mutex_unlock(&dpy->sync_mutex);
    }
    if (error != EGL_SUCCESS && sync) {
        cutils_refcount_release(&sync->ref);
        sync = nullptr;
    }
    ts->last_error = error;
    eglp_display_release(dpy);
    return sync ? static_cast<EGLSyncKHR>(sync) : EGL_NO_SYNC_KHR;
}

ZUNO_EXPORT EGLBoolean eglDestroySyncKHR(EGLDisplay display, EGLSyncKHR handle)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_sync *sync = static_cast<eglp_sync *>(handle);
    EGLint error = EGL_BAD_PARAMETER;
    osup_mutex_lock(&dpy->sync_mutex);
    if (__atomic_load_n(&dpy->state, __ATOMIC_ACQUIRE) != 1) {
        error = EGL_NOT_INITIALIZED;
    } else if (sync && eglp_sync_listed(dpy, sync)) {
        cutils_dlist_remove(&dpy->syncs, &sync->item);
        error = EGL_SUCCESS;
    }
    osup_mutex_unlock(&dpy->sync_mutex);
    if (error == EGL_SUCCESS)
        cutils_refcount_release(&sync->ref); /* the list's */
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

ZUNO_EXPORT EGLint eglClientWaitSyncKHR(EGLDisplay display, EGLSyncKHR handle, EGLint flags, EGLTimeKHR timeout)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_sync *sync = static_cast<eglp_sync *>(handle);
    ts->last_error = eglp_sync_lookup_and_retain(dpy, sync);
    eglp_display_release(dpy);
    if (ts->last_error != EGL_SUCCESS)
        return EGL_FALSE;
    const bool forever = timeout == EGL_FOREVER_KHR;
    const int result = gles_sync_client_wait(eglp_thread_gles(ts), sync->fence, forever ? 1u : 0u,
                                             forever ? 0 : (uint64_t)timeout, (uint32_t)flags & 1u, 0);
    cutils_refcount_release(&sync->ref);
    switch (result) {
    case 0:
    case 2: return EGL_CONDITION_SATISFIED_KHR;
    case 1: return EGL_TIMEOUT_EXPIRED_KHR;
    default:
        /* A wait that failed (its flush, or the fenced work) is no
         * satisfied condition. */
        ts->last_error = EGL_BAD_ALLOC;
        return EGL_FALSE;
    }
}

ZUNO_EXPORT EGLint eglWaitSyncKHR(EGLDisplay display, EGLSyncKHR handle, EGLint flags)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_sync *sync = static_cast<eglp_sync *>(handle);
    gles_context *gles = eglp_thread_gles(ts);
    EGLint error = !gles ? EGL_BAD_MATCH : !sync ? EGL_BAD_PARAMETER : eglp_sync_lookup_and_retain(dpy, sync);
    const bool held = gles && sync && error == EGL_SUCCESS;
    if (error == EGL_SUCCESS && flags != 0)
        error = EGL_BAD_PARAMETER;
    if (error == EGL_SUCCESS && gles_sync_server_wait(gles, sync->fence, 0) != 0)
        error = EGL_BAD_ALLOC;
    if (held)
        cutils_refcount_release(&sync->ref);
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

ZUNO_EXPORT EGLBoolean eglGetSyncAttribKHR(EGLDisplay display, EGLSyncKHR handle, EGLint attribute, EGLint *value)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_sync *sync = static_cast<eglp_sync *>(handle);
    EGLint error = eglp_sync_lookup_and_retain(dpy, sync);
    const bool held = error == EGL_SUCCESS;
    if (error == EGL_SUCCESS && !value)
        error = EGL_BAD_PARAMETER;
    if (error == EGL_SUCCESS) {
        switch (attribute) {
        case EGL_SYNC_TYPE_KHR: *value = (EGLint)sync->type; break;
        case EGL_SYNC_CONDITION_KHR: *value = EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR; break;
        case EGL_SYNC_STATUS_KHR:
            *value = gles_sync_is_signalled(sync->fence) ? EGL_SIGNALED_KHR : EGL_UNSIGNALED_KHR;
            break;
        default: error = EGL_BAD_ATTRIBUTE; break; /* the back end's attributes are those of native syncs */
        }
    }
    if (held)
        cutils_refcount_release(&sync->ref);
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

/* A native fence fd of a sync: only native syncs have one. */
ZUNO_EXPORT EGLBoolean egl_export_platform_fence(EGLDisplay display, void *handle, int *fd)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_sync *sync = static_cast<eglp_sync *>(handle);
    EGLint error = eglp_sync_lookup_and_retain(dpy, sync);
    if (error == EGL_SUCCESS) {
        error = EGL_BAD_PARAMETER; /* every sync here is a fence sync */
        cutils_refcount_release(&sync->ref);
    }
    (void)fd;
    ts->last_error = error;
    eglp_display_release(dpy);
    return EGL_FALSE;
}

ZUNO_EXPORT EGLBoolean eglWaitClient(void)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (ts) {
        glFinish();
        ts->last_error = EGL_SUCCESS;
    }
    return EGL_TRUE;
}

ZUNO_EXPORT EGLBoolean eglWaitGL(void)
{
    const EGLenum api = eglQueryAPI();
    eglBindAPI(EGL_OPENGL_ES_API);
    eglWaitClient();
    eglBindAPI(api);
    return EGL_TRUE;
}

ZUNO_EXPORT EGLBoolean eglWaitNative(EGLint engine)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts || !ts->context || !ts->context->display)
        return EGL_TRUE;
    eglp_display *dpy = ts->context->display;
    if (eglp_check_display_valid_and_retain(dpy) != EGL_SUCCESS) {
        ts->last_error = EGL_SUCCESS;
        return EGL_TRUE;
    }
    EGLBoolean result = EGL_TRUE;
    ts->last_error = EGL_SUCCESS;
    if (dpy->winsys->wait_native) {
        result = dpy->winsys->wait_native(dpy->winsys_display, engine) == 1 ? EGL_TRUE : EGL_FALSE;
        ts->last_error = result ? EGL_SUCCESS : EGL_BAD_PARAMETER;
    }
    gles_egl_wait_native(ts->context->gles);
    eglp_display_release(dpy);
    return result;
}

ZUNO_EXPORT EGLBoolean eglCopyBuffers(EGLDisplay display, EGLSurface handle, EGLNativePixmapType pixmap)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_surface *s = static_cast<eglp_surface *>(handle);
    EGLint error = eglp_surface_check_and_retain(dpy, s);
    const bool held = error == EGL_SUCCESS;
    if (error == EGL_SUCCESS && ts->draw_surface != s)
        error = EGL_BAD_SURFACE;
    if (error == EGL_SUCCESS && s->kind == EGL_WINDOW_BIT && !s->current_buffer && eglp_window_surface_acquire(s) != 0)
        error = EGL_BAD_SURFACE;
    if (error == EGL_SUCCESS && s->current_buffer && egl_color_buffer_is_secure(s->current_buffer))
        error = EGL_BAD_ACCESS;
    egl_color_buffer *target = nullptr;
    if (error == EGL_SUCCESS &&
        (!pixmap || !dpy->winsys->buffer_from_client ||
         dpy->winsys->buffer_from_client(dpy->winsys_display, EGL_NATIVE_PIXMAP_KHR, nullptr,
                                         reinterpret_cast<EGLClientBuffer>(pixmap), nullptr, &target) != EGL_SUCCESS ||
         !target))
        error = EGL_BAD_NATIVE_PIXMAP;
    if (error == EGL_SUCCESS) {
        /* Copying into a native pixmap's buffer needs a back end with
         * pixmaps; none here has them. */
        error = EGL_BAD_NATIVE_PIXMAP;
    }
    egl_color_buffer_release(target);
    if (held)
        eglp_surface_release(s);
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

} // extern "C"
