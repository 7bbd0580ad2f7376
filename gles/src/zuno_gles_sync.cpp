/* Fence syncs and the context's outstanding GPU events: a fence is one
 * event that completes when all the work the context handed off before it
 * has completed. Client waits block the thread; server waits become a
 * barrier on the context's queue that later GPU work of the context waits
 * for. */
#include <errno.h>
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

#define GLESP_MSG_CPU_MEMORY 1u
#define GLESP_MSG_PNAME 11u
#define GLESP_MSG_INVALID_SYNC 235u
#define GLESP_MSG_SYNC_CONDITION 236u
#define GLESP_MSG_SYNC_FLAGS 237u
#define GLESP_MSG_SYNC_TIMEOUT 238u

#define GLESP_SYNC_CHANNEL CMEM_CHANNEL(22)
#define GLESP_EVENTS_INITIAL 64u
#define GLESP_EVENTS_STEP 1024u
/* Client waits are cut to one day. */
#define GLESP_MAX_WAIT_NS 86400000000000ull
/* Dependency kind of a resource write that waits for a server wait. */
#define GLESP_WAIT_DEPENDENCY_KIND 19

static void glesp_sem_wait(sem_t *sem)
{
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

static inline bool glesp_event_done(const cmar_event *event)
{
    return cmar_event_get_status(event) <= 0;
}

/* ---- The fence record ---- */

static void glesp_fence_record_destroy(cutils_refcount *ref)
{
    gles_fence_record *r = CUTILS_CONTAINER_OF(ref, gles_fence_record, ref);
    cmar_event_release(r->barrier);
    sem_destroy(&r->idle);
    cmem_heap_free(r);
}

/* One more fence of the record is pending; the first takes the semaphore. */
static void glesp_fence_pending_add(gles_fence_record *r)
{
    if (__atomic_fetch_add(&r->pending, 1, __ATOMIC_ACQ_REL) == 0)
        glesp_sem_wait(&r->idle);
}

static void glesp_fence_pending_sub(gles_fence_record *r)
{
    if (__atomic_sub_fetch(&r->pending, 1, __ATOMIC_ACQ_REL) == 0)
        sem_post(&r->idle);
}

/* ---- Context and share-group set-up ---- */

int gles_sync_context_init(gles_context *ctx)
{
    gles_sync_context_state &s = ctx->sync;
    s.queue = cmar_queue_create(ctx->cctx, 0, nullptr);
    if (!s.queue)
        return 2;
    cmar_queue_set_realtime(s.queue, ctx->priority == 1);
    if (cutils_growable_array_init(&s.events, ctx->heap, sizeof(cmar_event *), GLESP_EVENTS_INITIAL) != 0)
        goto fail_queue;
    s.fences = static_cast<gles_fence_record *>(cmem_heap_alloc(ctx->heap, sizeof(gles_fence_record)));
    if (!s.fences)
        goto fail_array;
    memset(s.fences, 0, sizeof(*s.fences));
    if (sem_init(&s.fences->idle, 0, 1) != 0) {
        cmem_heap_free(s.fences);
        s.fences = nullptr;
        cutils_growable_array_term(&s.events);
        cmar_queue_release(s.queue);
        s.queue = nullptr;
        return 3;
    }
    cutils_refcount_init(&s.fences->ref, glesp_fence_record_destroy);
    return 0;

fail_array:
    cutils_growable_array_term(&s.events);
fail_queue:
    cmar_queue_release(s.queue);
    s.queue = nullptr;
    return 2;
}

void gles_sync_context_term(gles_context *ctx)
{
    gles_sync_context_state &s = ctx->sync;
    cmar_event **events = static_cast<cmar_event **>(s.events.buffer);
    for (uint64_t i = 0; i < s.events.length; ++i)
        cmar_event_release(events[i]);
    s.events.length = 0;
    cutils_growable_array_term(&s.events);
    cutils_refcount_release(&s.fences->ref);
    s.fences = nullptr;
    cmar_queue_release(s.queue);
    s.queue = nullptr;
}

static void glesp_sync_record_destroy(cutils_refcount *ref)
{
    gles_sync_share_record *r = CUTILS_CONTAINER_OF(ref, gles_sync_share_record, ref);
    cmem_pool_term(&r->pool);
    cmem_heap_free(r);
}

int gles_sync_share_group_init(gles_context *ctx, gles_share_group *group)
{
    gles_sync_share_state &s = group->syncs;
    if (gles_object_namespace_init(ctx, &s.names) != 0)
        return 2;
    s.record = static_cast<gles_sync_share_record *>(cmem_heap_alloc(ctx->heap, sizeof(gles_sync_share_record)));
    if (!s.record || cmem_pool_init(&s.record->pool, ctx->cctx, sizeof(gles_sync), GLESP_SYNC_CHANNEL) != 0) {
        cmem_heap_free(s.record);
        s.record = nullptr;
        gles_object_namespace_term(&s.names);
        return 2;
    }
    cutils_refcount_init(&s.record->ref, glesp_sync_record_destroy);
    return 0;
}

static inline gles_sync *glesp_sync_of(gles_shared_object *object)
{
    return reinterpret_cast<gles_sync *>(object);
}

static void glesp_sync_drop_name(gles_shared_object *object, void *)
{
    gles_sync_release(glesp_sync_of(object));
}

void gles_sync_share_group_term(gles_share_group *group)
{
    gles_sync_share_state &s = group->syncs;
    gles_sync_share_record *record = s.record;
    gles_object_namespace_foreach(&s.names, glesp_sync_drop_name, nullptr);
    gles_object_namespace_term(&s.names);
    s.record = nullptr;
    cutils_refcount_release(&record->ref);
}

/* ---- The outstanding-event list ---- */

int gles_context_events_add(gles_context *ctx, cmar_event *event)
{
    if (glesp_event_done(event))
        return 0;
    cutils_growable_array &a = ctx->sync.events;
    cmar_event **events = static_cast<cmar_event **>(a.buffer);
    for (uint64_t i = 0; i < a.length;) {
        if (events[i] == event)
            return 0;
        if (glesp_event_done(events[i])) {
            cmar_event_release(events[i]);
            events[i] = events[--a.length];
            continue;
        }
        ++i;
    }
    if (a.length == a.capacity && cutils_growable_array_grow(&a, sizeof(cmar_event *), a.length + 1, GLESP_EVENTS_STEP) != 0)
        return 2;
    cmar_event_retain(event);
    static_cast<cmar_event **>(a.buffer)[a.length++] = event;
    return 0;
}

cmar_event *gles_frame_current_event(cframe_manager *manager)
{
    cmar_event *event = nullptr;
    cframe_manager_get_frame_event(manager, cframe_manager_is_compute_only(manager) ? 0 : 1, &event);
    return event;
}

int gles_context_events_add_frame(gles_context *ctx, cframe_manager *manager)
{
    if (!manager)
        return 0;
    cmar_event *event = gles_frame_current_event(manager);
    if (!event)
        return 2;
    int result = gles_context_events_add(ctx, event);
    cmar_event_release(event);
    return result;
}

static void glesp_events_clear(gles_context *ctx)
{
    cutils_growable_array &a = ctx->sync.events;
    cmar_event **events = static_cast<cmar_event **>(a.buffer);
    while (a.length > 0)
        cmar_event_release(events[--a.length]);
}

/* Completes the user event of an implicit-external fence once the merged
 * work ran (status 0 or 1); a failure leaves it pending. */
static void glesp_sync_user_event_complete(void *, int32_t status, void *data)
{
    cmar_event *user = static_cast<cmar_event *>(data);
    if (status == 0 || status == 1)
        cmar_event_set_status(user, 0);
    cmar_event_release(user);
}

int gles_context_events_merge(gles_context *ctx, cmar_event **out, uint32_t condition)
{
    *out = nullptr;
    cutils_growable_array &a = ctx->sync.events;
    cmar_event *const *events = static_cast<cmar_event *const *>(a.buffer);
    cmar_callback_list *callbacks = nullptr;
    cmar_event *user = nullptr;
    if (condition == 1) {
        callbacks = cmar_callback_list_create(ctx->cctx);
        user = cmar_user_event_create(ctx->cctx);
        if (!callbacks || !user) {
            cmar_callback_list_release(callbacks);
            cmar_event_release(user);
            return 2;
        }
        cmar_event_retain(user); /* the callback's */
        if (cmar_callback_list_add(callbacks, 0, glesp_sync_user_event_complete, user) != 0) {
            cmar_event_release(user);
            cmar_event_release(user);
            cmar_callback_list_release(callbacks);
            return 2;
        }
    }
    /* A command that only waits: no executor runs anything. */
    cmar_event *command = nullptr;
    int result = cmar_enqueue_command_with_wait_list(ctx->sync.queue, nullptr, (uint32_t)a.length, events, callbacks,
                                                     &command, 0);
    cmar_callback_list_release(callbacks);
    if (result != 0) {
        if (user) {
            cmar_event_release(user);
            cmar_event_release(user);
        }
        return result;
    }
    result = cmar_queue_flush(ctx->sync.queue);
    if (user) {
        cmar_event_release(command);
        *out = user;
    } else {
        *out = command;
    }
    return result;
}

/* ---- Server-side waits ---- */

int gles_context_wait_event(gles_context *ctx, cmar_event *event)
{
    if (glesp_event_done(event))
        return 0;
    gles_fence_record *r = ctx->sync.fences;
    cmar_event *waits[2] = { event, r->barrier };
    cmar_event *barrier = nullptr;
    int result = cmar_enqueue_command_with_wait_list(ctx->sync.queue, nullptr, r->barrier ? 2u : 1u, waits, nullptr,
                                                     &barrier, 0);
    if (result != 0)
        return result;
    cmar_event_release(r->barrier);
    r->barrier = barrier;
    result = cmar_queue_flush(ctx->sync.queue);
    if (result != 0)
        return result;
    gles_framebuffer *fb = ctx->fb.draw;
    if (fb && fb->manager)
        result = gles_context_frame_wait_barrier(ctx, fb->manager);
    /* Dispatches after the wait run in the compute frame: it waits too (one
     * made later waits when it is made). */
    if (result == 0 && ctx->fb.compute_frame)
        result = gles_context_frame_wait_barrier(ctx, ctx->fb.compute_frame);
    ctx->sync.mipmap_wait = 1;
    return result;
}

/* The barrier when it is still pending; a completed one is dropped. */
static cmar_event *glesp_pending_barrier(gles_context *ctx)
{
    gles_fence_record *r = ctx->sync.fences;
    if (r && r->barrier && glesp_event_done(r->barrier)) {
        cmar_event_release(r->barrier);
        r->barrier = nullptr;
    }
    return r ? r->barrier : nullptr;
}

int gles_context_frame_wait_barrier(gles_context *ctx, cframe_manager *manager)
{
    cmar_event *barrier = glesp_pending_barrier(ctx);
    return barrier ? cframe_manager_wait_event(manager, barrier) : 0;
}

int gles_context_mipmap_wait_barrier(gles_context *ctx, cframe_mipmap_context *batches)
{
    if (!ctx->sync.mipmap_wait)
        return 0;
    cmar_event *barrier = glesp_pending_barrier(ctx);
    if (barrier) {
        const int result = cframe_mipmap_add_wait(batches, barrier);
        if (result != 0)
            return result;
    }
    ctx->sync.mipmap_wait = 0;
    return 0;
}

int gles_context_add_wait_dependency(gles_context *ctx, cdeps_tracker *tracker)
{
    cmar_event *barrier = glesp_pending_barrier(ctx);
    if (!barrier)
        return 0;
    if (tracker->tag == 1)
        cdeps_tracker_set_tag(tracker, 2);
    return cdeps_tracker_add_write(tracker, barrier, nullptr, GLESP_WAIT_DEPENDENCY_KIND);
}

int gles_context_wait_fences(gles_context *ctx)
{
    gles_fence_record *r = ctx->sync.fences;
    if (!r)
        return 0;
    glesp_sem_wait(&r->idle);
    sem_post(&r->idle);
    if (r->barrier && cmar_events_wait(1, &r->barrier) != 0)
        return 3;
    return 0;
}

uint8_t gles_context_fence_inserted(const gles_context *ctx)
{
    return ctx->sync.fence_inserted;
}

void gles_context_clear_fence_inserted(gles_context *ctx)
{
    ctx->sync.fence_inserted = 0;
}

/* ---- Fences ---- */

static void glesp_sync_destroy(cutils_refcount *ref)
{
    gles_sync *sync = CUTILS_CONTAINER_OF(ref, gles_sync, ref);
    gles_sync_share_record *record = sync->record;
    cmar_event *event = sync->event;
    cutils_refcount_release(&sync->fences->ref);
    cmem_heap_free(sync->label);
    cmem_pool_free(sync);
    cmar_event_release(event);
    cutils_refcount_release(&record->ref);
}

void gles_sync_release(gles_sync *sync)
{
    cutils_refcount_release(&sync->ref);
}

uint8_t gles_sync_is_signalled(const gles_sync *sync)
{
    return __atomic_load_n(&sync->signalled, __ATOMIC_ACQUIRE);
}

cmar_event *gles_sync_get_event(const gles_sync *sync)
{
    return sync->event;
}

/* The fence's event completed. Runs on the thread that completes it. */
static void glesp_sync_signal(void *, int32_t, void *data)
{
    gles_sync *sync = static_cast<gles_sync *>(data);
    __atomic_store_n(&sync->signalled, 1, __ATOMIC_RELEASE);
    glesp_fence_pending_sub(sync->fences);
    gles_sync_release(sync);
}

/* Puts the bound framebuffers' current frames on the outstanding list. */
static int glesp_sync_take_frames(gles_context *ctx)
{
    gles_fb_context_state &f = ctx->fb;
    gles_framebuffer *fb = f.draw;
    int result = 0;
    if (!fb)
        return 0;
    if (fb->name == 0) {
        if (f.default_has_work && fb->manager) {
            result = gles_context_events_add_frame(ctx, fb->manager);
            ctx->sync.fence_inserted = 1;
        }
    } else {
        if (f.default_has_work)
            ctx->sync.fence_inserted = 1;
        if (!fb->stale) {
            result = gles_context_events_add_frame(ctx, fb->manager);
            ctx->sync.fence_inserted = 1;
        }
    }
    return result;
}

gles_sync *gles_sync_create(gles_context *ctx, uint32_t condition, uint32_t from_gl)
{
    gles_sync_share_record *record = ctx->share_group->syncs.record;
    gles_sync *sync = static_cast<gles_sync *>(cmem_pool_alloc(&record->pool));
    if (!sync)
        return nullptr;
    memset(sync, 0, sizeof(*sync));
    cutils_refcount_init(&sync->ref, glesp_sync_destroy);
    cutils_refcount_retain(&sync->ref); /* the completion callback's */
    sync->condition = condition;
    sync->record = record;
    cutils_refcount_retain(&record->ref);
    sync->fences = ctx->sync.fences;
    cutils_refcount_retain(&sync->fences->ref);

    int result = glesp_sync_take_frames(ctx);
    cmar_event *barrier = glesp_pending_barrier(ctx);
    if (result == 0 && barrier)
        result = gles_context_events_add(ctx, barrier);
    if (result == 0)
        result = gles_flush_bound_framebuffers(ctx, 1, from_gl);
    if (result != 0) {
        gles_sync_release(sync);
        gles_sync_release(sync);
        return nullptr;
    }

    cutils_growable_array &a = ctx->sync.events;
    cmar_event **events = static_cast<cmar_event **>(a.buffer);
    cmar_event *event = nullptr;
    if (a.length == 0) {
        event = cmar_user_event_create(ctx->cctx);
        if (event)
            cmar_event_set_status(event, 0);
        else
            result = 2;
    } else if (a.length == 1 && !(condition == 1 && !glesp_event_done(events[0]))) {
        event = events[0];
        cmar_event_retain(event);
    } else {
        result = gles_context_events_merge(ctx, &event, condition);
    }
    if (result != 0) {
        cmar_event_release(event);
        gles_sync_release(sync);
        gles_sync_release(sync);
        return nullptr;
    }
    sync->event = event;

    if (glesp_event_done(event)) {
        /* Signalled already: what the completion callback would do at once. */
        __atomic_store_n(&sync->signalled, 1, __ATOMIC_RELEASE);
        gles_sync_release(sync);
    } else {
        glesp_fence_pending_add(sync->fences);
        if (cmar_event_add_callback(event, glesp_sync_signal, sync, 0) != 0) {
            glesp_fence_pending_sub(sync->fences);
            gles_sync_release(sync);
            gles_sync_release(sync);
            return nullptr;
        }
    }
    /* The fence stands for everything before it: the next fence waits for
     * this one only. */
    glesp_events_clear(ctx);
    if (gles_context_events_add(ctx, event) != 0) {
        gles_sync_release(sync);
        return nullptr;
    }
    if (from_gl && ctx->fb.draw == ctx->fb.default_draw)
        ctx->fb.default_has_work = 0;
    return sync;
}

int gles_sync_client_wait(gles_context *ctx, gles_sync *sync, uint32_t forever, uint64_t timeout_ns, uint32_t flush,
                          uint32_t from_gl)
{
    if (gles_sync_is_signalled(sync))
        return 0;
    if (flush && ctx && gles_flush_bound_framebuffers(ctx, 1, from_gl) != 0)
        return 3;
    if (!forever && timeout_ns == 0)
        return 1;
    /* The fence is signalled when its work has ended, whether the work
     * succeeded or failed: the failure is the batch's own, reported once by
     * the context that made it, and a wait that returned no error must not
     * report it as a failed wait. */
    if (!forever) {
        const int result = cmar_event_wait_timeout(sync->event, nullptr,
                                                   timeout_ns < GLESP_MAX_WAIT_NS ? timeout_ns : GLESP_MAX_WAIT_NS);
        if (result == 3)
            return 1;
        if (result != 0)
            return 3;
    } else {
        cmar_events_wait(1, &sync->event);
    }
    return gles_sync_is_signalled(sync) ? 2 : 3;
}

int gles_sync_server_wait(gles_context *ctx, gles_sync *sync, uint32_t from_gl)
{
    if (gles_sync_is_signalled(sync))
        return 0;
    int result = gles_flush_bound_framebuffers(ctx, 1, from_gl);
    return result != 0 ? result : gles_context_wait_event(ctx, sync->event);
}

/* ---- GL entries ---- */

/* The fence a handle names (the namespace mutex held), or null. */
static gles_sync *glesp_sync_lookup(gles_context *ctx, GLsync handle)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || value > 0xFFFFFFFFu)
        return nullptr;
    gles_shared_object *object = nullptr;
    gles_object_namespace_lookup(&ctx->share_group->syncs.names, (uint32_t)value, &object);
    return glesp_sync_of(object);
}

GLsync gles_fence_sync(gles_context *ctx, GLenum condition, GLbitfield flags, uint32_t from_gl)
{
    if (condition != GL_SYNC_GPU_COMMANDS_COMPLETE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_SYNC_CONDITION);
        return nullptr;
    }
    if (flags != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SYNC_FLAGS);
        return nullptr;
    }
    gles_object_namespace &ns = ctx->share_group->syncs.names;
    pthread_mutex_lock(&ns.mutex);
    uint32_t name = 0;
    gles_sync *sync = nullptr;
    if (gles_object_namespace_gen(&ns, 1, &name) && (sync = gles_sync_create(ctx, 0, from_gl)) != nullptr &&
        gles_object_namespace_insert(&ns, name, reinterpret_cast<gles_shared_object *>(sync))) {
        pthread_mutex_unlock(&ns.mutex);
        return reinterpret_cast<GLsync>((uintptr_t)name);
    }
    if (sync)
        gles_sync_release(sync);
    pthread_mutex_unlock(&ns.mutex);
    gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_MSG_CPU_MEMORY);
    return nullptr;
}

GLenum gles_client_wait_sync(gles_context *ctx, GLsync handle, GLbitfield flags, GLuint64 timeout, uint32_t from_gl)
{
    gles_object_namespace &ns = ctx->share_group->syncs.names;
    pthread_mutex_lock(&ns.mutex);
    gles_sync *sync = glesp_sync_lookup(ctx, handle);
    if (!sync) {
        pthread_mutex_unlock(&ns.mutex);
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INVALID_SYNC);
        return GL_WAIT_FAILED;
    }
    if (flags & ~(GLbitfield)GL_SYNC_FLUSH_COMMANDS_BIT) {
        pthread_mutex_unlock(&ns.mutex);
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SYNC_FLAGS);
        return GL_WAIT_FAILED;
    }
    cutils_refcount_retain(&sync->ref);
    pthread_mutex_unlock(&ns.mutex);
    const int result = gles_sync_client_wait(ctx, sync, 0, timeout, flags != 0, from_gl);
    gles_sync_release(sync);
    static const GLenum statuses[4] = { GL_ALREADY_SIGNALED, GL_TIMEOUT_EXPIRED, GL_CONDITION_SATISFIED,
                                        GL_WAIT_FAILED };
    return statuses[result];
}

void gles_wait_sync(gles_context *ctx, GLsync handle, GLbitfield flags, GLuint64 timeout, uint32_t from_gl)
{
    gles_object_namespace &ns = ctx->share_group->syncs.names;
    pthread_mutex_lock(&ns.mutex);
    gles_sync *sync = glesp_sync_lookup(ctx, handle);
    uint32_t message = !sync ? GLESP_MSG_INVALID_SYNC
                       : flags != 0 ? GLESP_MSG_SYNC_FLAGS
                       : timeout != GL_TIMEOUT_IGNORED ? GLESP_MSG_SYNC_TIMEOUT
                                                       : 0;
    int result = message == 0 ? gles_sync_server_wait(ctx, sync, from_gl) : 0;
    pthread_mutex_unlock(&ns.mutex);
    if (message != 0)
        gles_set_error(ctx, GLES_INVALID_VALUE, message);
    else if (result != 0)
        gles_set_error_from_result(ctx, result);
}

void gles_get_synciv(gles_context *ctx, GLsync handle, GLenum pname, GLsizei bufSize, GLsizei *length, GLint *values)
{
    gles_object_namespace &ns = ctx->share_group->syncs.names;
    pthread_mutex_lock(&ns.mutex);
    gles_sync *sync = glesp_sync_lookup(ctx, handle);
    GLint value = 0;
    uint32_t message = 0, code = GLES_INVALID_VALUE;
    if (!sync || bufSize < 0) {
        message = GLESP_MSG_INVALID_SYNC;
    } else {
        switch (pname) {
        case GL_OBJECT_TYPE: value = sync->object_type == 0 ? GL_SYNC_FENCE : 0; break;
        case GL_SYNC_CONDITION: value = sync->condition == 0 ? GL_SYNC_GPU_COMMANDS_COMPLETE : 0; break;
        case GL_SYNC_STATUS: value = gles_sync_is_signalled(sync) ? GL_SIGNALED : GL_UNSIGNALED; break;
        case GL_SYNC_FLAGS: value = 0; break;
        default:
            message = GLESP_MSG_PNAME;
            code = GLES_INVALID_ENUM;
            break;
        }
    }
    pthread_mutex_unlock(&ns.mutex);
    if (message != 0) {
        gles_set_error(ctx, code, message);
        return;
    }
    if (length)
        *length = 1;
    if (bufSize > 0 && values)
        values[0] = value;
}

GLboolean gles_is_sync(gles_context *ctx, GLsync handle)
{
    gles_object_namespace &ns = ctx->share_group->syncs.names;
    pthread_mutex_lock(&ns.mutex);
    const bool valid = glesp_sync_lookup(ctx, handle) != nullptr;
    pthread_mutex_unlock(&ns.mutex);
    return valid ? GL_TRUE : GL_FALSE;
}

void gles_delete_sync(gles_context *ctx, GLsync handle)
{
    if (!handle)
        return;
    gles_object_namespace &ns = ctx->share_group->syncs.names;
    pthread_mutex_lock(&ns.mutex);
    gles_sync *sync = glesp_sync_lookup(ctx, handle);
    if (sync) {
        gles_object_namespace_delete(&ns, (uint32_t)reinterpret_cast<uintptr_t>(handle));
        gles_sync_release(sync);
    }
    pthread_mutex_unlock(&ns.mutex);
    if (!sync)
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INVALID_SYNC);
}

void gles_sync_label(gles_context *ctx, GLsync handle, gles_label_args *args, gles_label_fn fn)
{
    gles_object_namespace &ns = ctx->share_group->syncs.names;
    pthread_mutex_lock(&ns.mutex);
    gles_sync *sync = glesp_sync_lookup(ctx, handle);
    fn(ctx, sync ? &sync->label : nullptr, args);
    pthread_mutex_unlock(&ns.mutex);
}
