/* EGL syncs: fence syncs over the GLES fences, and native syncs (for back
 * ends that make them) backed by a kernel fence the GPU job executor makes
 * or waits for; the wait calls (eglWaitClient, eglWaitGL, eglWaitNative)
 * and eglCopyBuffers. */
#include <GLES2/gl2.h>
#include <errno.h>
#include <string.h>

#include "cmar/zuno_cmar.h"
#include "common_context/zuno_cctx.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "gles/dependency_tracker/zuno_cdeps.h"
#include "gles/zuno_gles.h"
#include "osu/zuno_osu.h"

#define EGLP_SYNC_CONDITION_IMPLICIT_EXTERNAL 0x328A

/* Requests of the job executor's fence slot. */
enum { EGLP_FENCE_MAKE = 1, EGLP_FENCE_WAIT = 2 };

/* One EGL sync. A fence sync is a GLES fence of the context that made it; a
 * native sync is the event of the command that makes (or waits for) its
 * kernel fence. */
struct eglp_sync {
    cutils_refcount ref;
    cutils_dlist_item item; /* in the display's list, under its sync mutex */
    gles_sync *fence;
    cmar_event *event;
    base_fence_record record; /* the kernel fence and the stream it is made on */
    EGLenum type;             /* 0 for the fences of window buffers */
    int32_t native_fd;        /* the back end's fd, -1 when EGL makes the fence */
    sem_t ready;              /* posted once the kernel fence exists */
    uint8_t ready_made;
    uint8_t padding[3];
    eglp_fence_stream *stream;
};

static void eglp_sync_destroy(cutils_refcount *ref)
{
    eglp_sync *sync = CUTILS_CONTAINER_OF(ref, eglp_sync, ref);
    if (sync->event)
        cmar_event_release(sync->event);
    if (sync->fence)
        gles_sync_release(sync->fence);
    eglp_fence_stream_release(sync->stream);
    if (sync->type != EGL_SYNC_FENCE_KHR) {
        base_fence_close(&sync->record.fence_fd);
        if (sync->ready_made)
            sem_destroy(&sync->ready);
        if (sync->native_fd != -1)
            base_fence_close(&sync->native_fd);
    }
    eglp_display_free(sync);
}

/* A record of `type` with no fence yet and one reference. */
static eglp_sync *eglp_sync_new(eglp_display *dpy, EGLenum type)
{
    eglp_sync *sync = static_cast<eglp_sync *>(eglp_display_alloc(dpy, sizeof(eglp_sync)));
    if (!sync)
        return nullptr;
    memset(sync, 0, sizeof(*sync));
    cutils_refcount_init(&sync->ref, eglp_sync_destroy);
    sync->type = type;
    sync->native_fd = -1;
    sync->record.fence_fd = BASE_FD_NONE;
    sync->record.stream_fd = BASE_FD_NONE;
    return sync;
}

void eglp_post_semaphore(void *semaphore)
{
    sem_post(static_cast<sem_t *>(semaphore));
}

/* The fence command's event completed: the command no longer reads the
 * record. */
static void eglp_sync_command_done(void *, int32_t, void *data)
{
    cutils_refcount_release(&static_cast<eglp_sync *>(data)->ref);
}

/* Enqueues the job executor's fence request `request` on the record's
 * kernel fence after `wait_for` (or nothing), with `ready` posted once the
 * kernel has the command; the command's event becomes the record's and
 * holds a reference on the record until it completes. 1 or 0. */
static int eglp_sync_enqueue_fence(cctx_context *cctx, cmar_queue *queue, eglp_sync *sync, uint32_t request,
                                   cmar_event *wait_for, sem_t *ready)
{
    cmar_dependency_list *deps = nullptr;
    cmar_slot_set *slots = cmar_slot_set_create(cctx);
    cmar_fence_block *block =
        static_cast<cmar_fence_block *>(cmar_queue_alloc_command_memory(queue, sizeof(cmar_fence_block)));
    bool ok = slots && block;
    if (ok && wait_for) {
        deps = cmar_dependency_list_create(cctx);
        ok = deps && cmar_dependency_list_add(deps, wait_for, 2) == 0;
    }
    if (ok) {
        memset(block, 0, sizeof(*block));
        block->value = (uint64_t)reinterpret_cast<uintptr_t>(&sync->record);
        block->type = (uint8_t)request;
        if (ready)
            cmar_slot_set_put(slots, 1, ready);
        cmar_slot_set_put(slots, 2, block);
        cutils_refcount_retain(&sync->ref);
        ok = cmar_enqueue_command(queue, cctx_get_executor(cctx), nullptr, deps, nullptr, slots, &sync->event) ==
             CMAR_OK;
        if (!ok) {
            cutils_refcount_release(&sync->ref);
        } else if (cmar_event_add_callback(sync->event, eglp_sync_command_done, sync, 0) != CMAR_OK) {
            /* The command may still read the record: let it finish first. */
            (void)cmar_queue_finish(queue);
            cutils_refcount_release(&sync->ref);
        }
    }
    if (slots)
        cmar_slot_set_release(slots);
    if (deps)
        cmar_dependency_list_release(deps);
    return ok ? 1 : 0;
}

/* Has the kernel make a fence on `stream` that signals once `wait_for` (or
 * nothing) and the queue's earlier work are done. 1 or 0; a failure closes
 * the fence and lets go of the stream. */
static int eglp_sync_export_fence(cctx_context *cctx, cmar_queue *queue, eglp_sync *sync, cmar_event *wait_for,
                                  sem_t *ready, eglp_fence_stream *stream)
{
    if (!stream || base_stream_get_fence_fd(&stream->fd, &sync->record) != BASE_OK)
        return 0;
    eglp_fence_stream_retain(stream);
    sync->stream = stream;
    if (eglp_sync_enqueue_fence(cctx, queue, sync, EGLP_FENCE_MAKE, wait_for, ready))
        return 1;
    base_fence_close(&sync->record.fence_fd);
    eglp_fence_stream_release(sync->stream);
    sync->stream = nullptr;
    return 0;
}

/* Takes the back end's fence `fd` (the record keeps a checked duplicate)
 * and has the queue's later work wait for it. 1 or 0. */
static int eglp_sync_import_fence(cctx_context *cctx, cmar_queue *queue, eglp_sync *sync, int32_t fd)
{
    if (base_fence_import(&cctx->base, &sync->record.fence_fd, fd) != BASE_OK)
        return 0;
    if (eglp_sync_enqueue_fence(cctx, queue, sync, EGLP_FENCE_WAIT, nullptr, nullptr))
        return 1;
    base_fence_close(&sync->record.fence_fd);
    return 0;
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

/* The queue fence commands go on: the current context's, else one of their
 * own (released by the caller when `temporary` comes back true). */
static cmar_queue *eglp_fence_queue(eglp_display *dpy, eglp_context *current, bool *temporary)
{
    *temporary = !current || !current->display;
    return *temporary ? cmar_queue_create(dpy->cctx, 1, nullptr) : current->queue;
}

/* Has the queue's later work wait for `fd` (the record's own, closed with
 * it). 1 or 0. */
static int eglp_sync_take_fd(eglp_display *dpy, cmar_queue *queue, eglp_sync *sync, int32_t fd)
{
    return eglp_sync_import_fence(dpy->cctx, queue, sync, fd) && cmar_queue_flush(queue) == CMAR_OK;
}

/* A native sync from the back end: its fence made by EGL after the current
 * context's work (fd -1) or taken from the back end. EGL_SUCCESS or the
 * error; the record then holds what was made. */
static EGLint eglp_sync_make_native(eglp_display *dpy, eglp_thread_state *ts, eglp_sync *sync,
                                    const int64_t *attributes)
{
    int fd = -1;
    EGLint error = dpy->winsys->native_sync_new(dpy->winsys_display, sync->type, attributes, &fd);
    if (error != EGL_SUCCESS)
        return error;
    gles_context *gles = eglp_thread_gles(ts);
    if (fd == -1) {
        if (!gles)
            return EGL_BAD_MATCH;
        sync->fence = gles_sync_create(gles, 0, 0);
        if (!sync->fence || sem_init(&sync->ready, 0, 0) != 0)
            return EGL_BAD_ALLOC;
        sync->ready_made = 1;
        cmar_queue *queue = ts->context->queue;
        if (!eglp_sync_export_fence(dpy->cctx, queue, sync, gles_sync_get_event(sync->fence), &sync->ready,
                                    ts->context->fence_stream))
            return EGL_BAD_ALLOC;
        return cmar_queue_flush(queue) == CMAR_OK ? EGL_SUCCESS : EGL_BAD_ALLOC;
    }
    sync->native_fd = fd;
    if (sem_init(&sync->ready, 0, 1) != 0)
        return EGL_BAD_ALLOC;
    sync->ready_made = 1;
    bool temporary;
    cmar_queue *queue = eglp_fence_queue(dpy, ts->context, &temporary);
    if (!queue)
        return EGL_BAD_ALLOC;
    error = eglp_sync_take_fd(dpy, queue, sync, fd) ? EGL_SUCCESS : EGL_BAD_ALLOC;
    if (temporary)
        cmar_queue_release(queue);
    return error;
}

/* ---- The fences of window buffers ---- */

eglp_sync *eglp_swap_fence_export(eglp_display *dpy, cmar_queue *queue, cmar_event *work, sem_t *ready,
                                  eglp_fence_stream *stream)
{
    eglp_sync *fence = eglp_sync_new(dpy, 0);
    if (fence && !eglp_sync_export_fence(dpy->cctx, queue, fence, work, ready, stream)) {
        cutils_refcount_release(&fence->ref);
        fence = nullptr;
    }
    return fence;
}

int32_t eglp_swap_fence_take_fd(eglp_sync *fence)
{
    const int32_t fd = base_fence_dup(&fence->record.fence_fd);
    cutils_refcount_release(&fence->ref);
    return fd;
}

void eglp_swap_fence_release(eglp_sync *fence)
{
    if (fence)
        cutils_refcount_release(&fence->ref);
}

int eglp_buffer_fence_import(eglp_display *dpy, eglp_context *current, cdeps_tracker *tracker, int32_t fd)
{
    eglp_sync *fence = eglp_sync_new(dpy, 0);
    if (!fence) {
        base_fence_close(&fd);
        return 2;
    }
    fence->native_fd = fd;
    bool temporary;
    cmar_queue *queue = eglp_fence_queue(dpy, current, &temporary);
    const int result = queue && eglp_sync_take_fd(dpy, queue, fence, fd) &&
                               cdeps_tracker_add_write(tracker, fence->event, nullptr, 19) == 0
                           ? 0
                           : 2;
    if (temporary && queue)
        cmar_queue_release(queue);
    cutils_refcount_release(&fence->ref); /* the command keeps it until it completes */
    return result;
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
    /* The back end reads the list as 64-bit entries. */
    int64_t *wide = nullptr;
    if (error == EGL_SUCCESS && attrib_list && type != EGL_SYNC_FENCE_KHR) {
        wide = static_cast<int64_t *>(eglp_display_alloc(dpy, (2 * (size_t)pairs + 1) * sizeof(int64_t)));
        if (!wide)
            error = EGL_BAD_ALLOC;
        for (uint32_t i = 0; wide && i <= 2 * pairs; ++i)
            wide[i] = attrib_list[i];
    }
    gles_context *gles = eglp_thread_gles(ts);
    eglp_sync *sync = nullptr;
    if (error == EGL_SUCCESS) {
        sync = eglp_sync_new(dpy, type);
        if (!sync)
            error = EGL_BAD_ALLOC;
    }
    if (error == EGL_SUCCESS && type == EGL_SYNC_FENCE_KHR) {
        if (pairs > 1 || (condition != EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR &&
                          condition != EGLP_SYNC_CONDITION_IMPLICIT_EXTERNAL))
            error = EGL_BAD_ATTRIBUTE;
        else if (!gles)
            error = EGL_BAD_MATCH;
        else if (!(sync->fence = gles_sync_create(
                       gles, condition == EGLP_SYNC_CONDITION_IMPLICIT_EXTERNAL ? 1u : 0u, 0)))
            error = EGL_BAD_ALLOC;
    } else if (error == EGL_SUCCESS) {
        error = dpy->winsys->native_sync_new ? eglp_sync_make_native(dpy, ts, sync, wide) : EGL_BAD_ATTRIBUTE;
    }
    eglp_display_free(wide);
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

/* A native sync's wait: its event's status, or a wait for it. */
static EGLint eglp_native_client_wait(eglp_thread_state *ts, eglp_sync *sync, EGLint flags, EGLTimeKHR timeout)
{
    if ((flags & EGL_SYNC_FLUSH_COMMANDS_BIT_KHR) && eglp_thread_gles(ts))
        glFlush();
    int32_t status;
    if (timeout == 0) {
        status = cmar_event_get_status(sync->event);
        if (status > 0)
            return EGL_TIMEOUT_EXPIRED_KHR;
    } else if (timeout == EGL_FOREVER_KHR) {
        status = cmar_event_wait(sync->event);
    } else if (cmar_event_wait_timeout(sync->event, &status, (uint64_t)timeout) != 0) {
        return EGL_TIMEOUT_EXPIRED_KHR;
    }
    if (status < 0) {
        /* The fence's work failed: no condition was satisfied. */
        ts->last_error = EGL_BAD_ALLOC;
        return EGL_FALSE;
    }
    return EGL_CONDITION_SATISFIED_KHR;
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
    if (sync->type != EGL_SYNC_FENCE_KHR) {
        const EGLint result = eglp_native_client_wait(ts, sync, flags, timeout);
        cutils_refcount_release(&sync->ref);
        return result;
    }
    const bool forever = timeout == EGL_FOREVER_KHR;
    const int result = gles_sync_client_wait(eglp_thread_gles(ts), sync->fence, forever ? 1u : 0u,
                                             forever ? 0 : (uint64_t)timeout, (uint32_t)flags & 1u, 0);
    cutils_refcount_release(&sync->ref);
    switch (result) {
    case 0:
    case 2: return EGL_CONDITION_SATISFIED_KHR;
    case 1: return EGL_TIMEOUT_EXPIRED_KHR;
    default:
        /* A wait whose flush failed is no satisfied condition. Fenced
         * work that failed still ends the wait satisfied: its failure is
         * the context's to report. */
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
    if (error == EGL_SUCCESS) {
        const int result = sync->type == EGL_SYNC_FENCE_KHR ? gles_sync_server_wait(gles, sync->fence, 0)
                                                            : gles_context_wait_event(gles, sync->event);
        if (result != 0)
            error = EGL_BAD_ALLOC;
    }
    if (held)
        cutils_refcount_release(&sync->ref);
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

/* A native sync's attribute other than its type and status: the back
 * end's, when it has them. */
static EGLint eglp_native_attribute(eglp_display *dpy, const eglp_sync *sync, EGLint attribute, EGLint *value)
{
    if (!dpy->winsys->native_sync_attribute)
        return EGL_BAD_ATTRIBUTE;
    return dpy->winsys->native_sync_attribute(dpy->winsys_display, sync->native_fd, attribute, value);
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
    const bool fence = held && sync->type == EGL_SYNC_FENCE_KHR;
    if (error == EGL_SUCCESS) {
        switch (attribute) {
        case EGL_SYNC_TYPE_KHR: *value = (EGLint)sync->type; break;
        case EGL_SYNC_CONDITION_KHR:
            if (fence)
                *value = EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR;
            else
                error = eglp_native_attribute(dpy, sync, attribute, value);
            break;
        case EGL_SYNC_STATUS_KHR:
            if (fence) {
                *value = gles_sync_is_signalled(sync->fence) ? EGL_SIGNALED_KHR : EGL_UNSIGNALED_KHR;
            } else {
                const int32_t status = cmar_event_get_status(sync->event);
                if (status < 0)
                    error = EGL_BAD_ALLOC;
                else
                    *value = status == 0 ? EGL_SIGNALED_KHR : EGL_UNSIGNALED_KHR;
            }
            break;
        default: error = fence ? EGL_BAD_ATTRIBUTE : eglp_native_attribute(dpy, sync, attribute, value); break;
        }
    }
    if (held)
        cutils_refcount_release(&sync->ref);
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

/* A new fd (close-on-exec) for a native sync's kernel fence; a fence EGL
 * makes is waited for until the kernel has it. */
ZUNO_EXPORT EGLBoolean egl_export_platform_fence(EGLDisplay display, void *handle, int *fd)
{
    eglp_display *dpy = static_cast<eglp_display *>(display);
    eglp_thread_state *ts = eglp_entry_begin(dpy);
    if (!ts)
        return EGL_FALSE;
    eglp_sync *sync = static_cast<eglp_sync *>(handle);
    EGLint error = eglp_sync_lookup_and_retain(dpy, sync);
    const bool held = error == EGL_SUCCESS;
    if (error == EGL_SUCCESS && sync->type == EGL_SYNC_FENCE_KHR)
        error = EGL_BAD_PARAMETER; /* a GLES fence has no kernel fence */
    if (error == EGL_SUCCESS && !fd)
        error = EGL_BAD_PARAMETER;
    if (error == EGL_SUCCESS) {
        if (sync->native_fd == -1) {
            glFlush();
            while (sem_wait(&sync->ready) != 0 && errno == EINTR) {
            }
            sem_post(&sync->ready);
        }
        const int32_t copy = base_fence_dup(&sync->record.fence_fd);
        /* Without a copy the caller would get no fence at all. */
        if (copy < 0)
            error = EGL_BAD_ALLOC;
        else
            *fd = copy;
    }
    if (held)
        cutils_refcount_release(&sync->ref);
    ts->last_error = error;
    eglp_display_release(dpy);
    return error == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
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
