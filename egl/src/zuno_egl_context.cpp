/* EGL contexts and make-current: creation with its attribute and sharing
 * checks, queries, destruction (deferred while current), binding contexts
 * and surfaces to threads, and the swap interval. */
#include <errno.h>
#include <string.h>

#include "cinstr/zuno_cinstr.h"
#include "cmar/zuno_cmar.h"
#include "common_context/zuno_cctx.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "gles/zuno_gles.h"
#include "osu/zuno_osu.h"

static pthread_mutex_t *eglp_mutex(unsigned index)
{
    return osup_mutex_static_get(index);
}

// A signal can interrupt sem_wait with EINTR before anything has been posted, so the wait starts
// again. Returning early here would let eglp_context_finish free a context that a call still uses.
static void eglp_sem_wait(sem_t *sem)
{
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

/* ---- References and the end of a context ---- */

static void eglp_context_idle(cutils_refcount *ref)
{
    // Running out of references frees nothing; it only posts idle. The memory is given back by
    // eglp_context_finish, which waits for this post, so code that has dropped its own reference
    // under the current mutex can still read ctx->current to decide who finishes the context.
    eglp_context *ctx = CUTILS_CONTAINER_OF(ref, eglp_context, ref);
    sem_post(&ctx->idle);
}

void eglp_context_retain(eglp_context *ctx)
{
    cutils_refcount_retain(&ctx->ref);
}

void eglp_context_release(eglp_context *ctx)
{
    cutils_refcount_release(&ctx->ref);
}

/* Frees an unlisted context that no thread holds any more, once the last
 * reference (of a call in progress) is gone. */
static void eglp_context_finish(eglp_context *ctx)
{
    // The caller must already have dropped the list's reference and any binding's. What may remain
    // are references of calls running on other threads, such as eglQueryContext, and the wait
    // lasts until the last of them is released.
    eglp_sem_wait(&ctx->idle);
    if (cinstr_tl_enabled())
        cinstr_tl_context_del(ctx);
    // The parts go before the record that points to them. The fence stream is only released, not
    // destroyed outright, because it has its own count and another holder may keep it alive longer
    // than the context.
    gles_context_delete(ctx->gles);
    sem_destroy(&ctx->idle);
    cmar_queue_release(ctx->queue);
    eglp_fence_stream_release(ctx->fence_stream);
    eglp_display_free(ctx);
}

/* ---- Fence streams ---- */

static void eglp_fence_stream_destroy(cutils_refcount *ref)
{
    eglp_fence_stream *stream = CUTILS_CONTAINER_OF(ref, eglp_fence_stream, ref);
    base_stream_close(&stream->fd);
    eglp_display_free(stream);
}

// Returns a stream with one reference owned by the caller, or null when the memory or the
// underlying stream can't be had. The count is set up last, so both failure paths free the record
// directly instead of going through eglp_fence_stream_release.
eglp_fence_stream *eglp_fence_stream_new(eglp_display *dpy)
{
    eglp_fence_stream *stream = static_cast<eglp_fence_stream *>(eglp_display_alloc(dpy, sizeof(eglp_fence_stream)));
    if (!stream)
        return nullptr;
    memset(stream, 0, sizeof(*stream));
    stream->fd = BASE_FD_NONE;
    if (base_stream_create(&dpy->cctx->base, &stream->fd, stream) != BASE_OK) {
        eglp_display_free(stream);
        return nullptr;
    }
    cutils_refcount_init(&stream->ref, eglp_fence_stream_destroy);
    return stream;
}

void eglp_fence_stream_retain(eglp_fence_stream *stream)
{
    cutils_refcount_retain(&stream->ref);
}

// Null is accepted because a context may exist without a fence stream, and both
// eglp_context_finish and the failure path of eglp_context_create pass the field on unchecked.
void eglp_fence_stream_release(eglp_fence_stream *stream)
{
    if (stream)
        cutils_refcount_release(&stream->ref);
}

// Looks the handle up by address and reads nothing through it until it is found in the list. The
// reference is taken under the same lock, so the context can't be unlisted and freed between the
// match and the retain. On EGL_SUCCESS the caller owes one eglp_context_release.
EGLint eglp_check_context_valid_and_retain(eglp_display *dpy, eglp_context *ctx)
{
    if (!ctx)
        return EGL_BAD_CONTEXT;
    EGLint result = EGL_BAD_CONTEXT;
    osup_mutex_lock(&dpy->context_mutex);
    for (cutils_dlist_item *it = dpy->contexts.first; it; it = it->next) {
        if (CUTILS_CONTAINER_OF(it, eglp_context, item) == ctx) { /* a handle may point at nothing */
            eglp_context_retain(ctx);
            result = EGL_SUCCESS;
            break;
        }
    }
    osup_mutex_unlock(&dpy->context_mutex);
    return result;
}

// Gives null for an unknown display, for one whose state is not 1 and for a context that is not
// listed. The result is a borrowed pointer: no reference is taken on the context, so the caller
// has to know by other means that it stays alive.
gles_context *eglp_context_get_client_context(EGLDisplay display, EGLContext context)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    if (!eglp_display_is_valid(dpy) || __atomic_load_n(&dpy->state, __ATOMIC_ACQUIRE) != 1)
        return nullptr;
    gles_context *gles = nullptr;
    osup_mutex_lock(&dpy->context_mutex);
    for (cutils_dlist_item *it = dpy->contexts.first; it; it = it->next)
        if (CUTILS_CONTAINER_OF(it, eglp_context, item) == context)
            gles = static_cast<eglp_context *>(context)->gles;
    osup_mutex_unlock(&dpy->context_mutex);
    return gles;
}

// Undoes what eglMakeCurrent did for the context: the GLES binding, the current flag, one binding
// count and one reference. When the context was unlisted in the meantime by eglDestroyContext,
// this is also where it is freed, so ctx must not be touched after the call unless the caller
// holds it listed.
void eglp_context_release_current(eglp_context *ctx, int teardown)
{
    eglp_display *dpy = ctx->display;
    if (!dpy) { /* a test stand-in: only the binding */
        ctx->current = 0;
        return;
    }
    if (teardown) {
        // With teardown set, a single GLES call replaces the normal path, which binds nothing and
        // then clears the acquire callbacks of both sides, 0 for draw and 1 for read, as
        // eglp_bind_gles numbers them.
        gles_egl_release_current(ctx->gles);
    } else {
        gles_egl_make_current(ctx->gles, nullptr, nullptr, 0, nullptr, nullptr, 0);
        gles_egl_set_acquire_callback(ctx->gles, 0, nullptr, nullptr);
        gles_egl_set_acquire_callback(ctx->gles, 1, nullptr, nullptr);
    }
    ctx->current = 0;
    --dpy->binding_count;
    osup_mutex_lock(&dpy->context_mutex);
    // The flag is read before the binding's reference is dropped, under the mutex that guards it.
    // An unlisted context has no list reference left, so nobody but this call would finish it.
    const bool listed = ctx->listed != 0;
    osup_mutex_unlock(&dpy->context_mutex);
    eglp_context_release(ctx);
    if (!listed)
        eglp_context_finish(ctx);
}

void eglp_context_list_terminate(cutils_dlist *contexts)
{
    // Empties a list that the caller has already detached from the display. A context still
    // current is only unlisted here; its later eglp_context_release_current sees listed at 0 and
    // finishes it.
    while (contexts->first) {
        eglp_context *ctx = CUTILS_CONTAINER_OF(contexts->first, eglp_context, item);
        cutils_dlist_remove(contexts, &ctx->item);
        ctx->listed = 0;
        eglp_context_release(ctx); /* the list's reference */
        if (!ctx->current)
            eglp_context_finish(ctx);
    }
}

/* ---- Creation ---- */

struct eglp_context_request {
    // These defaults are what an absent or empty attribute list asks for: version 1.0, no debug,
    // no robust access, no loss on reset and medium priority.
    uint32_t major = 1, minor = 0;
    int debug = 0, robust = 0, lose_on_reset = 0;
    uint32_t priority = 0; /* 0 medium, 1 high, 2 low */
};

static EGLint eglp_parse_context_attributes(const EGLint *list, eglp_context_request *r)
{
    int64_t major = 1, minor = 0;
    // The list is name and value pairs ended by EGL_NONE, and a null list counts as empty. If a
    // name is repeated the later value wins, and an unknown name rejects the whole list with
    // EGL_BAD_ATTRIBUTE.
    for (const EGLint *p = list; p && *p != EGL_NONE; p += 2) {
        const EGLint v = p[1];
        switch (p[0]) {
        case EGL_CONTEXT_CLIENT_VERSION: major = v; break;
        case EGL_CONTEXT_MINOR_VERSION_KHR: minor = v; break;
        case EGL_CONTEXT_FLAGS_KHR:
            if (v != 0 && v != EGL_CONTEXT_OPENGL_DEBUG_BIT_KHR)
                return EGL_BAD_ATTRIBUTE;
            r->debug = v != 0;
            break;
        case EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT:
            if (v != 0 && v != 1)
                return EGL_BAD_ATTRIBUTE;
            r->robust = v;
            break;
        case EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT:
            if (v != EGL_NO_RESET_NOTIFICATION_EXT && v != EGL_LOSE_CONTEXT_ON_RESET_EXT)
                return EGL_BAD_ATTRIBUTE;
            r->lose_on_reset = v == EGL_LOSE_CONTEXT_ON_RESET_EXT;
            break;
        case EGL_CONTEXT_PRIORITY_LEVEL_IMG:
            if (v == EGL_CONTEXT_PRIORITY_HIGH_IMG)
                r->priority = 1;
            else if (v == EGL_CONTEXT_PRIORITY_MEDIUM_IMG)
                r->priority = 0;
            else if (v == EGL_CONTEXT_PRIORITY_LOW_IMG)
                r->priority = 2;
            else
                return EGL_BAD_ATTRIBUTE;
            break;
        default: return EGL_BAD_ATTRIBUTE;
        }
    }
    if (major < 0 || minor < 0 || major > 255 || minor > 255)
        return EGL_BAD_MATCH;
    // The two numbers are checked as a pair once the whole list is read, since they may come in
    // either order. For example, major 2 with minor 1 passes the range test but has no row here,
    // so it ends in EGL_BAD_MATCH, while 3 with 1 is accepted.
    static const uint8_t versions[][2] = { { 1, 0 }, { 1, 1 }, { 2, 0 }, { 3, 0 }, { 3, 1 }, { 3, 2 } };
    bool known = false;
    for (const auto &v : versions)
        known |= v[0] == major && v[1] == minor;
    if (!known)
        return EGL_BAD_MATCH;
    r->major = (uint32_t)major;
    r->minor = (uint32_t)minor;
    return EGL_SUCCESS;
}

/* Builds a context for the request (the share context retained by the
 * caller): EGL_SUCCESS with the context listed, or an error with nothing
 * left behind. */
static EGLint eglp_context_create(eglp_display *dpy, const eglp_config *config, eglp_context *share,
                                  eglp_context_request r, eglp_context **out)
{
    if (share) {
        // The request is passed by value, so a version adopted from the share context changes only
        // this copy. Sharing then needs the same class: major 1 maps to class 1 and every other
        // major to class 3, so a 2.0 request can share with a class 3 context but not with a class
        // 1 one.
        gles_context_adopt_share_version(&r.major, &r.minor, share->gles);
        if (gles_context_get_version_class(share->gles) != (r.major == 1 ? 1u : 3u))
            return EGL_BAD_CONTEXT;
    }
    eglp_context *ctx = static_cast<eglp_context *>(eglp_display_alloc(dpy, sizeof(eglp_context)));
    if (!ctx)
        return EGL_BAD_ALLOC;
    memset(ctx, 0, sizeof(*ctx));
    ctx->display = dpy;
    // A context may be made without a config, and then it reports 0 for EGL_CONFIG_ID in
    // eglQueryContext.
    ctx->config_id = config ? (uint32_t)eglp_config_get_attribute(config, EGL_CONFIG_ID) : 0u;
    ctx->major = r.major;
    ctx->minor = r.minor;
    ctx->robust_access = (uint8_t)r.robust;
    ctx->lose_on_reset = (uint8_t)r.lose_on_reset;
    ctx->needs_initial_viewport = 1;
    // The first reference belongs to the display's context list once the context is pushed there.
    // It is dropped by eglDestroyContext or by eglp_context_list_terminate.
    cutils_refcount_init(&ctx->ref, eglp_context_idle);
    EGLint error = EGL_BAD_ALLOC;
    if (sem_init(&ctx->idle, 0, 0) != 0)
        goto fail_record;
    ctx->fence_stream = eglp_fence_stream_new(dpy); /* none: the context makes no native fences */
    // Both reset-related settings must equal those of the share context. The semaphore and perhaps
    // a fence stream exist by now, so the exit goes through fail_sem; the GLES context and the
    // queue don't exist yet.
    if (share && (share->robust_access != ctx->robust_access || share->lose_on_reset != ctx->lose_on_reset)) {
        error = EGL_BAD_MATCH;
        goto fail_sem;
    }
    ctx->gles = gles_context_new(dpy->cctx, share ? share->gles : nullptr, r.major, r.minor, r.debug, r.robust,
                                 r.lose_on_reset, r.priority);
    if (!ctx->gles)
        goto fail_sem;
    ctx->queue = cmar_queue_create(dpy->cctx, 1, nullptr);
    if (!ctx->queue)
        goto fail_gles;
    // eglp_display_terminate takes the context mutex before it changes the state, so holding it
    // across the state check and the push leaves two outcomes: the context is listed while the
    // state is still 1, or it is refused. Without this, a context could slip into a display that
    // is already being emptied. The order, context mutex before state mutex, is the same in both
    // places.
    osup_mutex_lock(&dpy->context_mutex);
    osup_mutex_lock(&dpy->state_mutex);
    error = dpy->state == 1 ? EGL_SUCCESS : EGL_NOT_INITIALIZED;
    osup_mutex_unlock(&dpy->state_mutex);
    if (error == EGL_SUCCESS) {
        cutils_dlist_push_front(&dpy->contexts, &ctx->item);
        ctx->listed = 1;
    }
    osup_mutex_unlock(&dpy->context_mutex);
    if (error != EGL_SUCCESS)
        goto fail_queue;
    // The blob cache is handed over only when both functions are set, since storing without
    // reading back, or the reverse, would be of no use to the context.
    if (dpy->blob_set && dpy->blob_get)
        gles_set_blob_cache_callbacks(ctx->gles, reinterpret_cast<gles_blob_set_fn>(dpy->blob_set),
                                      reinterpret_cast<gles_blob_get_fn>(dpy->blob_get));
    *out = ctx;
    return EGL_SUCCESS;

// The labels run in the reverse order of construction, and each failure jumps to the label that
// undoes just what exists so far. The context was never listed on these paths, so no other thread
// can hold it and it is freed without waiting on idle.
fail_queue:
    cmar_queue_release(ctx->queue);
fail_gles:
    gles_context_delete(ctx->gles);
fail_sem:
    eglp_fence_stream_release(ctx->fence_stream);
    sem_destroy(&ctx->idle);
fail_record:
    eglp_display_free(ctx);
    return error;
}

/* ---- Binding ---- */

/* The thread's current surfaces that `surface` is one of. */
static bool eglp_is_thread_surface(const eglp_thread_state *ts, const eglp_surface *surface)
{
    return surface && (surface == ts->read_surface || surface == ts->draw_surface);
}

/* Drops the thread's whole binding (caller holds static mutex 9). */
static void eglp_unbind_thread(eglp_thread_state *ts, eglp_surface *keep_read, eglp_surface *keep_draw)
{
    eglp_context *old = ts->context;
    eglp_surface *read = ts->read_surface, *draw = ts->draw_surface;
    // The thread's fields are cleared before anything is released, so they never point at a
    // context or surface that the releases below may have freed.
    eglp_thread_set_binding(ts, nullptr, nullptr, nullptr);
    if (old)
        eglp_context_release_current(old, 0);
    // Surfaces that the next binding uses again stay current and keep their reference. Going from
    // read A and draw A to read A and draw B, for instance, A is left alone and only B is newly
    // taken by eglMakeCurrent. The draw != read test stops one surface in both roles from being
    // released twice.
    if (read && read != keep_read && read != keep_draw)
        eglp_surface_release_current(read);
    if (draw && draw != read && draw != keep_read && draw != keep_draw)
        eglp_surface_release_current(draw);
}

/* Binds the GLES side of `ctx` to the surfaces (none: surfaceless). */
static void eglp_bind_gles(eglp_context *ctx, eglp_surface *draw, eglp_surface *read)
{
    gles_egl_make_current(ctx->gles, read ? read->cell : nullptr, read ? read->config : nullptr,
                          read ? read->srgb : 0, draw ? draw->cell : nullptr, draw ? draw->config : nullptr,
                          draw ? draw->srgb : 0);
    // The index is the side number passed to GLES: 0 is draw and 1 is read. A surface used for
    // both is set up twice, once for each side.
    eglp_surface *const sides[2] = { draw, read };
    for (uint32_t which = 0; which < 2; ++which) {
        eglp_surface *s = sides[which];
        if (!s)
            continue;
        if (s->current_buffer)
            gles_egl_set_default_framebuffer_rotation(ctx->gles, which,
                                                      egl_color_buffer_get_rotation(s->current_buffer),
                                                      (int)egl_color_buffer_get_y_inversion(s->current_buffer));
        // A window surface that has no buffer yet gets a callback, so its buffer is fetched when
        // GLES asks for it and not during the bind. eglp_context_release_current clears both
        // callbacks before the surface can go away.
        if (s->kind == EGL_WINDOW_BIT && !s->acquired)
            gles_egl_set_acquire_callback(ctx->gles, which, eglp_window_surface_acquire, s);
    }
}

/* The release call: flushes and drops the thread's binding. */
static EGLBoolean eglp_release_current(eglp_thread_state *ts, eglp_display *given, EGLint display_check)
{
    EGLBoolean result = EGL_TRUE;
    EGLint error = EGL_SUCCESS;
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
    if (ts->context) {
        eglp_surface *draw = ts->draw_surface;
        if (draw && draw->kind == EGL_WINDOW_BIT && draw->render_buffer == EGL_SINGLE_BUFFER)
            eglp_window_surface_leave_single_buffer(ts->context, draw);
        // A context without a display has no GLES side to flush, so it counts as flushed.
        const int flushed = ts->context->display ? gles_egl_flush(ts->context->gles, 0) : 1;
        // The destroyed flag has to be read before the unbind, which may drop the last hold on the
        // surface.
        const bool draw_alive = draw && !draw->destroyed;
        eglp_unbind_thread(ts, nullptr, nullptr);
        // The binding is gone by now whatever the flush returned. A failed flush is reported when
        // there was no draw surface or it still exists; for a surface the application had already
        // destroyed, the failure is ignored.
        if (!flushed && (!draw || draw_alive)) {
            error = EGL_BAD_ALLOC;
            result = EGL_FALSE;
        }
    }
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
    if (display_check == EGL_SUCCESS || display_check == EGL_NOT_INITIALIZED) {
        if (__atomic_load_n(&given->state, __ATOMIC_ACQUIRE) == 2)
            eglp_display_terminate(given, 0);
    }
    if (display_check == EGL_SUCCESS)
        eglp_display_release(given);
    ts->last_error = error;
    return result;
}

/* ---- Entry points ---- */

extern "C" {

ZUNO_EXPORT EGLContext eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext share_context,
                                        const EGLint *attrib_list)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_NO_CONTEXT;
    const eglp_config *cfg = static_cast<const eglp_config *>(config);
    eglp_context *share = static_cast<eglp_context *>(share_context);
    eglp_context *ctx = nullptr;
    eglp_context_request request;
    EGLint error = EGL_SUCCESS;
    bool share_retained = false;
    if (cfg && eglp_display_check_config(dpy, cfg) != EGL_SUCCESS)
        error = EGL_BAD_CONFIG;
    if (error == EGL_SUCCESS)
        error = eglp_parse_context_attributes(attrib_list, &request);
    if (error == EGL_SUCCESS && share) {
        // The share context is held only while the new one is built. It may be destroyed by
        // another thread right after the check, and the reference makes that thread's
        // eglp_context_finish wait until the release below.
        error = eglp_check_context_valid_and_retain(dpy, share);
        share_retained = error == EGL_SUCCESS;
    }
    if (error == EGL_SUCCESS)
        error = eglp_context_create(dpy, cfg, share, request, &ctx);
    if (share_retained)
        eglp_context_release(share);
    ts->last_error = error;
    // This has to come before the display reference is dropped, because dpy->cctx may be released
    // once a termination is no longer held back. The version is packed with major in the high
    // half: 3.2 becomes 0x30002.
    if (ctx && cinstr_tl_enabled())
        cinstr_tl_context_new(ctx, 0, ctx->minor | ctx->major << 16, dpy->cctx);
    eglp_display_release(dpy);
    return ctx ? static_cast<EGLContext>(ctx) : EGL_NO_CONTEXT;
}

ZUNO_EXPORT EGLBoolean eglDestroyContext(EGLDisplay display, EGLContext context)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_context *ctx = static_cast<eglp_context *>(context);
    EGLBoolean result = EGL_FALSE;
    // The current mutex is held for the whole call, so ctx->current can't change between the test
    // below and the finish, and no other thread can make the context current halfway through.
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
    ts->last_error = eglp_check_context_valid_and_retain(dpy, ctx);
    if (ts->last_error == EGL_SUCCESS) {
        osup_mutex_lock(&dpy->context_mutex);
        // Looked at again because the lock was let go after the validity check. Only the thread
        // that finds the flag set unlinks the context and drops the list's reference, so that
        // can't happen twice.
        const bool listed = ctx->listed != 0;
        if (listed) {
            cutils_dlist_remove(&dpy->contexts, &ctx->item);
            ctx->listed = 0;
        }
        osup_mutex_unlock(&dpy->context_mutex);
        if (listed) {
            eglp_context_release(ctx); /* ours */
            eglp_context_release(ctx); /* the list's */
            // A context current on some thread keeps its binding's reference and goes on working
            // there. With listed at 0, the handle is already invalid for new calls, and the
            // thread's eglp_context_release_current will finish it.
            if (!ctx->current)
                eglp_context_finish(ctx);
            result = EGL_TRUE;
        } else {
            eglp_context_release(ctx);
            ts->last_error = EGL_BAD_CONTEXT;
        }
    }
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
    eglp_display_release(dpy);
    return result;
}

ZUNO_EXPORT EGLBoolean eglQueryContext(EGLDisplay display, EGLContext context, EGLint attribute, EGLint *value)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_context *ctx = static_cast<eglp_context *>(context);
    ts->last_error = eglp_check_context_valid_and_retain(dpy, ctx);
    if (ts->last_error != EGL_SUCCESS) {
        eglp_display_release(dpy);
        return EGL_FALSE;
    }
    EGLint v = 0;
    switch (attribute) {
    case EGL_CONTEXT_CLIENT_TYPE: v = EGL_OPENGL_ES_API; break;
    case EGL_CONFIG_ID: v = (EGLint)ctx->config_id; break;
    case EGL_RENDER_BUFFER:
        // The render buffer belongs to the draw surface, so there is an answer only if the context
        // is current on the calling thread and has a surface. A context current elsewhere, or
        // surfaceless, gives EGL_NONE.
        v = ts->context == ctx && ts->draw_surface ? ts->draw_surface->render_buffer : EGL_NONE;
        break;
    case EGL_CONTEXT_CLIENT_VERSION: v = (EGLint)ctx->major; break;
    case EGL_CONTEXT_MINOR_VERSION_KHR: v = (EGLint)ctx->minor; break;
    case EGL_CONTEXT_PRIORITY_LEVEL_IMG: {
        const uint32_t priority = ctx->gles ? gles_context_get_priority(ctx->gles) : 0u;
        v = priority == 1 ? EGL_CONTEXT_PRIORITY_HIGH_IMG
                          : priority == 2 ? EGL_CONTEXT_PRIORITY_LOW_IMG : EGL_CONTEXT_PRIORITY_MEDIUM_IMG;
        break;
    }
    default: ts->last_error = EGL_BAD_ATTRIBUTE; break;
    }
    /* Nothing to write to is a bad parameter, not a crash. */
    if (ts->last_error == EGL_SUCCESS && !value)
        ts->last_error = EGL_BAD_PARAMETER;
    if (ts->last_error == EGL_SUCCESS)
        *value = v;
    eglp_context_release(ctx);
    eglp_display_release(dpy);
    return ts->last_error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

ZUNO_EXPORT EGLBoolean eglMakeCurrent(EGLDisplay display, EGLSurface draw_handle, EGLSurface read_handle,
                                      EGLContext context)
{
    eglp_thread_state *ts = eglp_get_thread_state();
    if (!ts)
        return EGL_FALSE;
    eglp_display *dpy = static_cast<eglp_display *>(display);
    // eglp_entry_begin is not used here, because it would turn away a display in state 0 or 2.
    // Releasing the binding must still work on such a display, or a termination that waits for the
    // last release could never complete.
    const EGLint check = eglp_check_display_valid_and_retain(dpy);
    ts->last_error = check;
    if (check == EGL_BAD_DISPLAY)
        return EGL_FALSE;
    if (draw_handle == EGL_NO_SURFACE && read_handle == EGL_NO_SURFACE && context == EGL_NO_CONTEXT)
        return eglp_release_current(ts, dpy, check);
    if (check != EGL_SUCCESS)
        return EGL_FALSE;
    eglp_surface *draw = static_cast<eglp_surface *>(draw_handle);
    eglp_surface *read = static_cast<eglp_surface *>(read_handle);
    eglp_context *ctx = static_cast<eglp_context *>(context);
    // The surfaces must be both given or both absent. The code below relies on this when it tests
    // only draw and then reads through read as well.
    if (!ctx || (draw == EGL_NO_SURFACE) != (read == EGL_NO_SURFACE)) {
        ts->last_error = EGL_BAD_MATCH;
        eglp_display_release(dpy);
        return EGL_FALSE;
    }

    EGLint error = EGL_SUCCESS;
    bool draw_held = false, read_held = false, ctx_held = false;
    // Noted before the unbind, which may free the old context and with it the pointer to its
    // display.
    eglp_display *old_display = ts->context ? ts->context->display : nullptr;
    osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
    if (__atomic_load_n(&dpy->state, __ATOMIC_ACQUIRE) != 1)
        error = EGL_NOT_INITIALIZED;
    if (error == EGL_SUCCESS && draw) {
        error = eglp_surface_check_and_retain(dpy, draw);
        draw_held = error == EGL_SUCCESS;
        // When one surface serves both roles only one reference is taken, and read_held stays
        // false so that only one is given back.
        if (error == EGL_SUCCESS && read != draw) {
            error = eglp_surface_check_and_retain(dpy, read);
            read_held = error == EGL_SUCCESS;
        }
        if (error == EGL_SUCCESS && eglp_surface_is_protected(read) && !eglp_surface_is_protected(draw))
            error = EGL_BAD_ACCESS;
        if (error == EGL_SUCCESS && ((draw->kind == EGL_PBUFFER_BIT && draw->bound) ||
                                     (read->kind == EGL_PBUFFER_BIT && read->bound)))
            error = EGL_BAD_ACCESS;
    }
    if (error == EGL_SUCCESS) {
        error = eglp_check_context_valid_and_retain(dpy, ctx);
        ctx_held = error == EGL_SUCCESS;
    }
    // The current flag doesn't say which thread has the context. If it is set and this thread's
    // context is a different one, some other thread must hold it. The surfaces are tested in the
    // same way below.
    if (error == EGL_SUCCESS && ctx->current && ts->context != ctx)
        error = EGL_BAD_ACCESS;
    if (error == EGL_SUCCESS && ((draw && draw->current && !eglp_is_thread_surface(ts, draw)) ||
                                 (read && read->current && !eglp_is_thread_surface(ts, read))))
        error = EGL_BAD_ACCESS;
    if (error == EGL_SUCCESS && ts->context) {
        eglp_surface *old_draw = ts->draw_surface;
        if (old_draw && old_draw->kind == EGL_WINDOW_BIT && old_draw->render_buffer == EGL_SINGLE_BUFFER)
            eglp_window_surface_leave_single_buffer(ts->context, old_draw);
        // The old context is flushed while it is still bound. If that fails and its draw surface
        // is absent or not destroyed, the call stops with EGL_BAD_ALLOC and the thread keeps its
        // old context and surfaces.
        const int flushed = ts->context->display ? gles_egl_flush(ts->context->gles, 0) : 1;
        if (!flushed && (!old_draw || !old_draw->destroyed))
            error = EGL_BAD_ALLOC;
        else
            eglp_unbind_thread(ts, read, draw);
    }
    if (error == EGL_SUCCESS) {
        eglp_bind_gles(ctx, draw, read);
        // The binding takes its own references, separate from the temporary ones released at the
        // end. binding_count grows by one for the context and one for each newly current surface:
        // from nothing bound, separate read and draw surfaces add 3, a shared one adds 2, and a
        // surfaceless binding adds 1.
        eglp_context_retain(ctx);
        ctx->current = 1;
        ++dpy->binding_count;
        eglp_surface *const sides[2] = { read, draw };
        for (eglp_surface *s : sides) {
            if (!s || s->current) /* already current on this thread, or the same surface twice */
                continue;
            eglp_surface_retain(s);
            s->current = 1;
            ++dpy->binding_count;
        }
        // Happens at the first successful binding of a context and not again. If that first
        // binding is surfaceless, the viewport and scissor start at 0 by 0 and the flag is cleared
        // all the same.
        if (ctx->needs_initial_viewport) {
            uint32_t w = 0, h = 0;
            if (draw)
                eglp_surface_get_size(draw, &w, &h);
            gles_egl_init_viewport_scissor(ctx->gles, (int32_t)w, (int32_t)h);
            ctx->needs_initial_viewport = 0;
        }
        eglp_thread_set_binding(ts, ctx, read, draw);
        if (draw && draw->kind == EGL_WINDOW_BIT && draw->requested_render_buffer == EGL_SINGLE_BUFFER)
            eglp_window_surface_enter_single_buffer(ctx, draw);
    }
    if (ctx_held)
        eglp_context_release(ctx);
    if (read_held)
        eglp_surface_release(read);
    if (draw_held)
        eglp_surface_release(draw);
    osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
    // If this thread held the last binding of another display whose termination was put off, the
    // termination is tried again now. It must wait until the current mutex is unlocked, since
    // eglp_display_terminate locks it, and it simply returns if something of that display is still
    // current.
    if (error == EGL_SUCCESS && old_display && old_display != dpy &&
        __atomic_load_n(&old_display->state, __ATOMIC_ACQUIRE) == 2)
        eglp_display_terminate(old_display, 0);
    eglp_display_release(dpy);
    ts->last_error = error;
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

ZUNO_EXPORT EGLBoolean eglSwapInterval(EGLDisplay display, EGLint interval)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_surface *draw = ts->draw_surface;
    EGLint error = EGL_SUCCESS;
    if (!ts->context)
        error = EGL_BAD_CONTEXT;
    else if (!draw || !ts->read_surface || draw->display != dpy || draw->kind != EGL_WINDOW_BIT)
        error = EGL_BAD_SURFACE;
    if (error == EGL_SUCCESS) {
        const EGLint lowest = eglp_config_get_attribute(draw->config, EGL_MIN_SWAP_INTERVAL);
        const EGLint highest = eglp_config_get_attribute(draw->config, EGL_MAX_SWAP_INTERVAL);
        // The request is clamped, not rejected. With limits of 0 and 1, a request of 5 becomes 1
        // and one of -1 becomes 0.
        EGLint value = interval < lowest ? lowest : interval;
        value = value > highest ? highest : value;
        // The window system is told only about a real change, and only if it offers the function.
        // The surface records the clamped value in either case.
        if (value != draw->swap_interval && dpy->winsys->swap_interval) {
            osup_mutex_lock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
            dpy->winsys->swap_interval(dpy->winsys_display, draw->native_record, value);
            osup_mutex_unlock(eglp_mutex(OSU_STATIC_MUTEX_EGL_CURRENT));
        }
        draw->swap_interval = value;
    }
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

} // extern "C"
