/* Framebuffer objects: creation and destruction, the context's framebuffer
 * namespace and bindings, attaching and detaching images, the attachment
 * lists of images, completeness, glDrawBuffers and glReadBuffer, and the
 * framebuffer values of state queries. */
#include <string.h>

#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_priv.h"

#define GLESP_MSG_CPU_MEMORY 1u
#define GLESP_MSG_EXECUTION_FAILED 3u
#define GLESP_MSG_MODE 28u
#define GLESP_MSG_TARGET 53u
#define GLESP_MSG_INPUT_NULL 59u
#define GLESP_MSG_N_NEGATIVE 64u
#define GLESP_MSG_INVALID_FRAMEBUFFER 95u
#define GLESP_MSG_ATTACHMENT 97u
#define GLESP_MSG_PLS_DELETE 177u
#define GLESP_MSG_PLS_BIND 178u
#define GLESP_MSG_PLS_DRAW_BUFFERS 180u
#define GLESP_MSG_DEFAULT_N 185u
#define GLESP_MSG_MAX_DRAW_BUFFERS 186u
#define GLESP_MSG_DEFAULT_NUMBERED 187u
#define GLESP_MSG_IN_ORDER 188u
#define GLESP_MSG_NO_BACK 189u

/* The frame-manager flags of an attachment's declaration. */
#define GLESP_DECLARE_IMPLICIT_RESOLVE 2u
#define GLESP_DECLARE_YUV 8u
/* The memory channel of the attachment nodes. */
#define GLESP_FB_CHANNEL CMEM_CHANNEL(22)
/* Row of GL_DEPTH32F_STENCIL8, kept by the frame manager as two surfaces. */
#define GLESP_FORMAT_D32F_S8 21u

// The namespace stores framebuffers as gles_shared_object pointers. gles_bind_framebuffer casts
// the other way on insertion, and the two casts must stay a pair.
static inline gles_framebuffer *glesp_fb_of(gles_shared_object *object)
{
    return reinterpret_cast<gles_framebuffer *>(object);
}

// Points 0 to 3 give the bits 4, 8, 16 and 32. Anything that is neither a colour point nor the
// depth point is taken as stencil.
static inline uint32_t glesp_point_bit(uint32_t point)
{
    return point < 4 ? GLES_FB_BIT_COLOR0 << point : point == GLES_FB_POINT_DEPTH ? GLES_FB_BIT_DEPTH : GLES_FB_BIT_STENCIL;
}

/* Points in detach order: depth, stencil, colour 0..3. */
static const uint32_t glesp_detach_order[GLES_FB_POINTS] = { GLES_FB_POINT_DEPTH, GLES_FB_POINT_STENCIL, 0, 1, 2, 3 };

// Wipes the whole record, object pointer included, without releasing anything. Whoever calls it
// must already have dealt with the reference and the list node.
static void glesp_attachment_init(gles_fb_attachment *a, uint32_t point, uint32_t status)
{
    memset(a, 0, sizeof(*a));
    a->kind = point < 4 ? CFRAME_KIND_COLOUR : point == GLES_FB_POINT_DEPTH ? CFRAME_KIND_DEPTH : CFRAME_KIND_STENCIL;
    a->index = point < 4 ? point : 0;
    a->status = status;
}

// Works by pointer distance, so the attachment must be an element of this framebuffer's own points
// array and not a copy.
static uint32_t glesp_point_of(const gles_framebuffer *fb, const gles_fb_attachment *a)
{
    return (uint32_t)(a - fb->points);
}

/* ---- Creation and destruction ---- */

gles_framebuffer *gles_fb_create(gles_context *ctx, uint32_t name)
{
    // Failure returns null without raising a GL error; the caller reports it.
    gles_framebuffer *fb = static_cast<gles_framebuffer *>(cmem_heap_alloc(ctx->heap, sizeof(*fb)));
    if (!fb)
        return nullptr;
    memset(fb, 0, sizeof(*fb));
    fb->name = name;
    fb->ctx = ctx;
    fb->layers = 1;
    // Named framebuffers get a frame manager of their own and start stale, so that their first use
    // runs the completeness check. A framebuffer with name 0 leaves here without a manager and not
    // stale.
    if (name != 0) {
        fb->manager = cframe_manager_new(ctx->cctx, 0, 4);
        if (!fb->manager) {
            cmem_heap_free(fb);
            return nullptr;
        }
        cframe_manager_set_realtime(fb->manager, ctx->priority == 1);
        cframe_manager_set_surface_kind(fb->manager, 4, name);
        gles_frame_track_self_flushes(fb->manager, ctx);
        fb->stale = 1;
    }
    // The points of a name-0 framebuffer start out complete, while an empty point of a named one
    // counts as incomplete until an image is attached and checked.
    const uint32_t status = name == 0 ? GL_FRAMEBUFFER_COMPLETE : GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
    for (uint32_t p = 0; p < GLES_FB_POINTS; ++p)
        glesp_attachment_init(&fb->points[p], p, status);
    if (name != 0) {
        // Colour attachment 0 is both read from and drawn to at first, with its four channels
        // writable. The two draw masks are the same choice in different positions: bit 2 in
        // draw_mask, bit 0 in draw_target_mask.
        fb->read_buffer = GLES_FB_BIT_COLOR0;
        fb->draw_mask = GLES_FB_BIT_COLOR0;
        fb->color_write_mask = 0xF;
        fb->draw_target_mask = 1;
    }
    // Cleared by the first successful glReadBuffer.
    fb->read_buffer_defaulted = 1;
    return fb;
}

/* Tells a named framebuffer's frame manager that the point is empty. A
 * GL_DEPTH32F_STENCIL8 image is one declaration of both halves: it is
 * dropped only once the other point is empty too. 0 or a result. */
static int glesp_fb_undeclare(gles_framebuffer *fb, gles_fb_attachment *a)
{
    if (fb->name == 0 || !fb->manager)
        return 0;
    // This reads the format cached by the last completeness check, so the attachment must not be
    // reset before the call. If depth goes first, nothing is dropped while stencil is still
    // attached; removing stencil then clears both declarations.
    if (a->format == GLESP_FORMAT_D32F_S8 && a->kind != CFRAME_KIND_COLOUR) {
        const gles_fb_attachment &other =
            fb->points[a->kind == CFRAME_KIND_DEPTH ? GLES_FB_POINT_STENCIL : GLES_FB_POINT_DEPTH];
        if (other.type != GLES_FB_ATTACH_NONE)
            return 0;
        int result = cframe_manager_set_attachment(fb->manager, CFRAME_KIND_DEPTH, 0, nullptr, nullptr, nullptr, 0, 0);
        return result != 0 ? result
                           : cframe_manager_set_attachment(fb->manager, CFRAME_KIND_STENCIL, 0, nullptr, nullptr,
                                                           nullptr, 0, 0);
    }
    return cframe_manager_set_attachment(fb->manager, a->kind, a->index, nullptr, nullptr, nullptr, 0, 0);
}

static void glesp_node_remove(gles_fb_image *image, gles_framebuffer *fb, gles_fb_attachment *a)
{
    for (cutils_dlist_item *it = image->attachments.first; it; it = it->next) {
        gles_fb_attachment_node *node = CUTILS_CONTAINER_OF(it, gles_fb_attachment_node, link);
        // One framebuffer can be in an image's list twice, once for depth and once for stencil, so
        // the node must match the attachment as well.
        if (node->fb == fb && node->attachment == a) {
            cutils_dlist_remove(&image->attachments, it);
            cmem_pool_free(node);
            return;
        }
    }
}

// Empties one point: list node, publication, frame-manager declaration, then the reference. It
// leaves attachment_mask and stale alone, which callers that keep the framebuffer must update
// themselves.
void gles_fb_detach_attachment(gles_framebuffer *fb, gles_fb_attachment *a)
{
    void *object = a->object;
    if (object) {
        // The image is looked up through the attachment's level, face and so on, so this must
        // happen before those fields are cleared.
        gles_fb_image *image = a->ops->get_image(object, a, 0);
        if (image)
            glesp_node_remove(image, fb, a);
        if (a->type == GLES_FB_ATTACH_TEXTURE && a->ops->publish)
            a->ops->publish(object, a);
    }
    // Set before undeclaring: when the other half of a combined image is detached later, its check
    // of this point has to see it empty.
    a->type = GLES_FB_ATTACH_NONE;
    a->object = nullptr;
    int result = glesp_fb_undeclare(fb, a);
    if (result != 0) {
        // After a failure the error is recorded and the remaining fields, format included, keep
        // their values, though type and object are already cleared.
        gles_set_error_from_result(fb->ctx, result);
    } else {
        const uint32_t point = glesp_point_of(fb, a);
        glesp_attachment_init(a, point, GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT);
    }
    // Done last, since giving up this reference may destroy the object, and with it the image used
    // above.
    if (object)
        cutils_refcount_release(static_cast<cutils_refcount *>(object));
}

// Accepts null, which the failure paths of context set-up and glBindFramebuffer depend on.
// Attachments go first because undeclaring them still needs the frame manager.
void gles_fb_destroy(gles_framebuffer *fb)
{
    if (!fb)
        return;
    for (uint32_t point : glesp_detach_order)
        if (fb->attachment_mask & glesp_point_bit(point))
            gles_fb_detach_attachment(fb, &fb->points[point]);
    // The manager of a name-0 framebuffer is not deleted here.
    if (fb->name != 0)
        cframe_manager_delete(fb->manager);
    cmem_heap_free(fb->label);
    cmem_heap_free(fb);
}

/* ---- Context set-up ---- */

static void glesp_fb_destroy_named(gles_shared_object *object, void *)
{
    gles_fb_destroy(glesp_fb_of(object));
}

// Builds the state in steps. A failure jumps to the label that undoes the steps already finished,
// in reverse order, and the result is 2. A new step needs its undo placed at the matching spot in
// that chain.
int gles_fb_context_init(gles_context *ctx)
{
    gles_fb_context_state &s = ctx->fb;
    s.default_draw = gles_fb_create(ctx, 0);
    // Skipped when the first creation failed, so one null test covers both.
    s.default_read = s.default_draw ? gles_fb_create(ctx, 0) : nullptr;
    if (!s.default_read)
        goto fail_defaults;
    /* Surfaceless until make-current. */
    s.default_draw->stale = s.default_read->stale = 1;
    if (gles_object_namespace_init(ctx, &s.names) != 0)
        goto fail_defaults;
    __atomic_store_n(&s.pending_events, 0, __ATOMIC_RELAXED);
    // The count starts at 1, meaning idle; gles_fb_context_term takes it once to wait for
    // outstanding work.
    if (sem_init(&s.idle, 0, 1) != 0)
        goto fail_names;
    if (pthread_mutex_init(&s.error_mutex, nullptr) != 0)
        goto fail_sem;
    // Assigned directly, not through gles_fb_bind: no earlier binding exists that would have to be
    // flushed.
    s.draw = s.default_draw;
    s.read = s.default_read;
    if (cmem_pool_init(&s.node_pool, ctx->cctx, sizeof(gles_fb_attachment_node), GLESP_FB_CHANNEL) != 0)
        goto fail_mutex;
    s.node_pool_ready = 1;
    return 0;

fail_mutex:
    // The default framebuffers are freed further down this chain, so the bindings must not go on
    // pointing at them.
    s.draw = s.read = nullptr;
    pthread_mutex_destroy(&s.error_mutex);
fail_sem:
    sem_destroy(&s.idle);
fail_names:
    gles_object_namespace_term(&s.names);
fail_defaults:
    gles_fb_destroy(s.default_read);
    gles_fb_destroy(s.default_draw);
    s.default_draw = s.default_read = nullptr;
    return 2;
}

static void glesp_sem_wait(sem_t *sem)
{
    // A signal handler can interrupt sem_wait and make it return early, so the wait is repeated
    // until it succeeds.
    while (sem_wait(sem) != 0) {
    }
}

// Tears down in a strict order: unbind, destroy the framebuffers, wait for outstanding work, then
// free what that work might use. Errors are recorded on the context and do not stop the teardown.
void gles_fb_context_term(gles_context *ctx)
{
    gles_fb_context_state &s = ctx->fb;
    // Binding null flushes a named draw framebuffer through the usual path before it is destroyed
    // below.
    gles_fb_bind(ctx, 0, nullptr);
    gles_fb_bind(ctx, 1, nullptr);
    // Destroying framebuffers returns their attachment nodes to node_pool, which is why the pool
    // is terminated at the very end.
    gles_object_namespace_foreach(&s.names, glesp_fb_destroy_named, nullptr);
    gles_object_namespace_term(&s.names);
    // Only the draw side is flushed here, and it may have no manager. Self-flush tracking is
    // switched off before this last flush.
    if (s.default_draw->manager) {
        gles_frame_track_self_flushes(s.default_draw->manager, nullptr);
        cmar_event *fence = nullptr;
        int result = cframe_manager_flush(s.default_draw->manager, &fence, 1, 0);
        // The fence goes to the context's event tracking if the flush worked and gave one;
        // otherwise it is released here.
        if (result == 0 && fence)
            result = gles_context_track_frame_event(ctx, fence);
        else
            cmar_event_release(fence);
        if (result != 0)
            gles_set_error_from_result(ctx, result);
    }
    // Flushed before the wait but deleted after it, so the manager outlives the work it has just
    // submitted.
    if (s.compute_frame) {
        cframe_manager_flush(s.compute_frame, nullptr, 1, 0);
    }
    gles_fb_destroy(s.default_read);
    gles_fb_destroy(s.default_draw);
    s.default_draw = s.default_read = nullptr;
    // Taking the semaphore waits until the context is idle. Posting it back restores the count, so
    // it is destroyed with nobody holding it. The heap event and the deferred error are looked at
    // after this point.
    glesp_sem_wait(&s.idle);
    sem_post(&s.idle);
    if (s.heap_event) {
        cmar_event_release(s.heap_event);
        s.heap_event = nullptr;
    }
    if (s.deferred_error != 0) {
        gles_set_error_from_result(ctx, (int)s.deferred_error);
        s.deferred_error = 0;
    }
    if (s.compute_frame) {
        cframe_manager_delete(s.compute_frame);
        s.compute_frame = nullptr;
    }
    sem_destroy(&s.idle);
    pthread_mutex_destroy(&s.error_mutex);
    cmem_pool_term(&s.node_pool);
    s.node_pool_ready = 0;
}

void gles_fb_state_init(gles_context *ctx)
{
    // Depth clears to 1 and colour and stencil to 0, the initial clear values of GL. draw_changed
    // starts set, so the first draw treats the framebuffer as new.
    gles_fb_context_state &s = ctx->fb;
    s.draw_changed = 1;
    s.default_has_work = 0;
    s.last_flush_ended_frame = 0;
    memset(s.clear_color, 0, sizeof(s.clear_color));
    s.clear_depth = 1.0f;
    s.clear_stencil = 0;
    s.frame_serial = 10;
}

/* ---- Names and binding ---- */

void gles_gen_framebuffers(gles_context *ctx, GLsizei n, GLuint *framebuffers)
{
    // Only names are reserved here. The framebuffer object itself is made when the name is first
    // bound, so glIsFramebuffer is false until then.
    if (!gles_object_names_args(ctx, n, framebuffers, 1))
        return;
    if (!gles_object_namespace_gen(&ctx->fb.names, (uint32_t)n, framebuffers))
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_MSG_CPU_MEMORY);
}

// Returns null for name 0, for an unknown name and for a name that has no object yet. None of
// these raises an error; callers decide what it means.
static gles_framebuffer *glesp_fb_lookup(gles_context *ctx, uint32_t name)
{
    gles_shared_object *object = nullptr;
    if (name == 0 || !gles_object_namespace_lookup(&ctx->fb.names, name, &object))
        return nullptr;
    return glesp_fb_of(object);
}

GLboolean gles_is_framebuffer(gles_context *ctx, GLuint framebuffer)
{
    return glesp_fb_lookup(ctx, framebuffer) != nullptr ? GL_TRUE : GL_FALSE;
}

static inline int glesp_pls_enabled(const gles_context *ctx)
{
    return (ctx->capabilities & GLES_CAP_PIXEL_LOCAL_STORAGE) != 0;
}

void gles_delete_framebuffers(gles_context *ctx, GLsizei n, const GLuint *framebuffers)
{
    if (!gles_object_names_args(ctx, n, framebuffers, 0))
        return;
    gles_fb_context_state &s = ctx->fb;
    // All names are tested before any is deleted, so a refused call leaves every framebuffer in
    // place.
    if (glesp_pls_enabled(ctx)) {
        for (GLsizei i = 0; i < n; ++i) {
            gles_framebuffer *fb = glesp_fb_lookup(ctx, framebuffers[i]);
            if (fb && fb == s.draw) {
                gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_PLS_DELETE);
                return;
            }
        }
    }
    for (GLsizei i = 0; i < n; ++i) {
        gles_framebuffer *fb = glesp_fb_lookup(ctx, framebuffers[i]);
        if (fb) {
            // A bound framebuffer is swapped for the default one first. The binding code flushes
            // the outgoing framebuffer, so it must still be alive at that moment.
            if (fb == s.draw)
                gles_fb_bind(ctx, 0, s.default_draw);
            if (fb == s.read)
                gles_fb_bind(ctx, 1, s.default_read);
            gles_fb_destroy(fb);
        }
        // The name is given up even when no object was ever made for it. Name 0 has no object to
        // destroy either, since the lookup rejects it.
        gles_object_namespace_delete(&s.names, framebuffers[i]);
    }
}

// GL_FRAMEBUFFER means the draw binding. The separate draw and read targets exist on ES 2.0 and
// up; elsewhere they are an invalid enum. Null can also mean that nothing is bound, and then no
// error has been set.
gles_framebuffer *gles_fb_for_target(gles_context *ctx, GLenum target)
{
    if (target == GL_FRAMEBUFFER)
        return ctx->fb.draw;
    if (ctx->api_kind == GLES_API_ES2) {
        if (target == GL_DRAW_FRAMEBUFFER)
            return ctx->fb.draw;
        if (target == GL_READ_FRAMEBUFFER)
            return ctx->fb.read;
    }
    gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
    return nullptr;
}

// Only the draw framebuffer feeds the draw state, so a change to any other one needs no flag here;
// binding it later sets the flag.
void gles_fb_note_changed(gles_context *ctx, gles_framebuffer *fb)
{
    if (fb == ctx->fb.draw)
        ctx->fb.draw_changed = 1;
}

static void glesp_record(gles_context *ctx, int result)
{
    if (result != 0)
        gles_set_error_from_result(ctx, result);
}

// Slot 1 is the read binding and a plain pointer change. Any other slot is the draw binding, where
// the outgoing framebuffer's work is settled before the pointer moves. Failures on the way are
// recorded, but the binding still happens.
void gles_fb_bind(gles_context *ctx, uint32_t which, gles_framebuffer *fb)
{
    gles_fb_context_state &s = ctx->fb;
    if (which == 1) {
        s.read = fb;
        return;
    }
    gles_framebuffer *previous = s.draw;
    if (fb == previous)
        return;
    // Waits needed by the incoming framebuffer are set up before anything of the outgoing one is
    // flushed.
    if (fb && fb->manager)
        glesp_record(ctx, gles_context_frame_wait_barrier(ctx, fb->manager));
    if (previous) {
        // The default framebuffer is not flushed on unbinding: its frame goes on, and only a
        // completion wait is attached if it has work. A named framebuffer is flushed.
        if (previous->name == 0) {
            if (ctx->api_kind == GLES_API_ES2)
                glesp_record(ctx, gles_query_before_fb_flush(ctx, previous, 0));
            if (s.default_has_work && previous->manager)
                glesp_record(ctx, gles_frame_attach_completion_wait(ctx, previous->manager));
        } else {
            glesp_record(ctx, gles_fb_flush(previous, 1, 0));
        }
    }
    if (fb && fb->name != 0 && ctx->api_kind == GLES_API_ES2)
        glesp_record(ctx, gles_query_flush_for_frame(ctx, fb));
    s.draw = fb;
    // The draw state keeps its own copy of the mask, so it must follow each change of binding as
    // well as glDrawBuffers.
    if (fb)
        cstate_set_draw_buffer_mask(&ctx->draw_state, fb->draw_target_mask);
    s.draw_changed = 1;
}

void gles_bind_framebuffer(gles_context *ctx, GLenum target, GLuint framebuffer)
{
    // Used as a check of the target: an invalid one has already raised its error. With nothing
    // bound the call ends quietly.
    if (!gles_fb_for_target(ctx, target))
        return;
    gles_fb_context_state &s = ctx->fb;
    const bool draw = target != GL_READ_FRAMEBUFFER;
    // While pixel local storage is enabled the draw binding may not change. Binding the name that
    // is already bound, or changing just the read binding, is allowed.
    if (glesp_pls_enabled(ctx) && draw && s.draw && framebuffer != s.draw->name) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_PLS_BIND);
        return;
    }
    gles_framebuffer *draw_fb = s.default_draw, *read_fb = s.default_read;
    if (framebuffer != 0) {
        gles_framebuffer *fb = glesp_fb_lookup(ctx, framebuffer);
        // The first bind of a name creates the object, whether or not the name came from
        // glGenFramebuffers.
        if (!fb) {
            fb = gles_fb_create(ctx, framebuffer);
            // Creation and insertion share one failure path. gles_fb_destroy takes null, so it
            // fits both cases.
            if (!fb || !gles_object_namespace_insert(&s.names, framebuffer,
                                                     reinterpret_cast<gles_shared_object *>(fb))) {
                gles_fb_destroy(fb);
                gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_MSG_CPU_MEMORY);
                return;
            }
        }
        draw_fb = read_fb = fb;
    }
    // GL_FRAMEBUFFER passes both tests and so sets both bindings; the two specific targets pass
    // one each.
    if (draw)
        gles_fb_bind(ctx, 0, draw_fb);
    if (target != GL_DRAW_FRAMEBUFFER)
        gles_fb_bind(ctx, 1, read_fb);
    // Attached images may have changed while the framebuffer was not bound, so they are refreshed
    // now. The result is not used here; the completeness check judges the attachments later.
    if (draw && draw_fb->name != 0)
        gles_fb_refresh_attachments(draw_fb);
}

void gles_framebuffer_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn)
{
    gles_framebuffer *fb = glesp_fb_lookup(ctx, name);
    // The callback gets the address of the label, so that it can replace it, or null if there is
    // no such framebuffer. The label is freed with cmem_heap_free in gles_fb_destroy, so a new one
    // must come from that allocator.
    fn(ctx, fb ? &fb->label : nullptr, args);
}

/* ---- Attachment points ---- */

uint32_t gles_fb_attachment_bit(GLenum attachment, int default_fb, int depth_stencil_allowed)
{
    // The default framebuffer uses GL_COLOR, GL_DEPTH and GL_STENCIL, named ones use the
    // attachment enums; neither accepts the other's names. A result of 0 means an invalid enum,
    // which the caller reports.
    if (default_fb) {
        switch (attachment) {
        case GL_COLOR: return GLES_FB_BIT_COLOR0;
        case GL_DEPTH: return GLES_FB_BIT_DEPTH;
        case GL_STENCIL: return GLES_FB_BIT_STENCIL;
        default: return 0;
        }
    }
    if (attachment >= GL_COLOR_ATTACHMENT0 && attachment <= GL_COLOR_ATTACHMENT0 + 3)
        return GLES_FB_BIT_COLOR0 << (attachment - GL_COLOR_ATTACHMENT0);
    switch (attachment) {
    case GL_DEPTH_ATTACHMENT: return GLES_FB_BIT_DEPTH;
    case GL_STENCIL_ATTACHMENT: return GLES_FB_BIT_STENCIL;
    case GL_DEPTH_STENCIL_ATTACHMENT: return depth_stencil_allowed ? (uint32_t)GLES_FB_BIT_DEPTH_STENCIL : 0u;
    default: return 0;
    }
}

gles_fb_attachment *gles_fb_get_attachment(gles_framebuffer *fb, uint32_t bit)
{
    switch (bit) {
    case GLES_FB_BIT_DEPTH:
    // The combined bit yields the depth point alone. A caller that wants both halves has to handle
    // stencil with a second call.
    case GLES_FB_BIT_DEPTH_STENCIL: return &fb->points[GLES_FB_POINT_DEPTH];
    case GLES_FB_BIT_STENCIL: return &fb->points[GLES_FB_POINT_STENCIL];
    case 4: return &fb->points[0];
    case 8: return &fb->points[1];
    case 16: return &fb->points[2];
    case 32: return &fb->points[3];
    default: return nullptr;
    }
}

// Links the attachment into the image's list, through which gles_attachment_list_invalidate later
// finds the framebuffer. On failure the list is unchanged and 2 is returned.
static int glesp_list_add(gles_framebuffer *fb, gles_fb_image *image, gles_fb_attachment *a)
{
    gles_fb_attachment_node *node =
        static_cast<gles_fb_attachment_node *>(cmem_pool_alloc(&fb->ctx->fb.node_pool));
    if (!node)
        return 2;
    node->fb = fb;
    node->attachment = a;
    cutils_dlist_push_back(&image->attachments, &node->link);
    return 0;
}

/* Layered attachments cover all layers of a level when the target has
 * layers, faces or depth. */
static int glesp_target_is_layered(uint32_t target)
{
    switch (target) {
    case GL_TEXTURE_CUBE_MAP:
    case GL_TEXTURE_3D:
    case GL_TEXTURE_2D_ARRAY:
    case GL_TEXTURE_2D_MULTISAMPLE_ARRAY:
    case GL_TEXTURE_CUBE_MAP_ARRAY: return 1;
    default: return 0;
    }
}

// Replaces what is attached at one point; a null object just detaches. Mode 1 covers all layers
// and faces of a level, mode 2 a number of views, any other mode a single image. Returns 0 on
// success, 3 for an unknown point bit, 2 when an image or memory is missing, or the result of the
// flush.
int gles_fb_attach_object(gles_framebuffer *fb, uint32_t bit, uint32_t type, void *object,
                          const gles_fb_object_ops *ops, const gles_fb_attach_request *request)
{
    gles_fb_attachment *a = gles_fb_get_attachment(fb, bit);
    if (!a)
        return 3;
    static const gles_fb_attach_request single = {};
    const gles_fb_attach_request &r = request ? *request : single;
    uint32_t count = r.mode == 2 ? r.views : 1;
    uint32_t faces = 1, depth = 1;
    if (object && r.mode == 1) {
        count = r.layers ? r.layers : 1;
        faces = r.faces ? r.faces : 1;
    }
    const uint8_t layered = object && (r.mode == 1 || r.mode == 2) && glesp_target_is_layered(ops->target);
    if (object && r.mode == 1) {
        // The depth of the level is needed before the old attachment is given up. A copy is probed
        // so that the live attachment stays as it was if the image is missing.
        gles_fb_attachment probe = *a;
        probe.level = (uint8_t)r.level;
        probe.face = 0;
        probe.layer = 0;
        probe.layered = 0;
        const gles_fb_image *first = ops->get_image(object, &probe, 0);
        if (!first)
            return 2;
        depth = first->depth;
    }
    // A cube map with no layer count gives 1 * 6 = 6 images at depth 1. A 3D level of depth 8
    // gives 1 * 1 against 8, so 8.
    const uint32_t images = count * faces > depth ? count * faces : depth;
    // Attaching the same image again can end here, which saves the flush and the completeness
    // check that would follow.
    if (r.skip_unchanged && object && a->object == object && a->level == r.level && a->image_count == images &&
        a->face == r.face && a->slice == r.slice && a->layer == r.layer && a->samples == r.samples)
        return 0;

    // Pending rendering still goes to the old image, so it is flushed first. If that fails the old
    // attachment remains.
    int result = gles_fb_flush(fb, 1, 0);
    if (result != 0)
        return result;
    gles_fb_detach_attachment(fb, a);
    // gles_fb_detach_attachment does not touch the mask, so the bit is cleared here and set again
    // at the end if the new attachment succeeds.
    fb->attachment_mask &= ~glesp_point_bit(glesp_point_of(fb, a));
    fb->stale = 1;
    gles_fb_note_changed(fb->ctx, fb);
    if (!object)
        return 0;

    // Starts from the freshly reset point, which supplies the right kind, index and incomplete
    // status. The new record is filled in on the side and stored in one step.
    gles_fb_attachment next = *a;
    next.type = type;
    next.object = object;
    next.ops = ops;
    next.level = (uint8_t)r.level;
    next.face = (uint8_t)r.face;
    next.slice = r.slice;
    next.layer = r.layer;
    next.samples = r.samples;
    next.image_count = images;
    next.layered = layered;
    next.views = r.mode == 2 ? images : 0;
    // For textures the samples asked for at attach time decide; for other objects it is bit 0 of
    // their own flags, if they offer any.
    next.implicit_resolve =
        type == GLES_FB_ATTACH_TEXTURE ? r.samples != 0 : ops->flags ? (ops->flags(object) & 1u) : 0;
    gles_fb_image *image = ops->get_image(object, &next, 0);
    *a = next;
    // A missing image is not an error here: the point is attached without a list node, and the
    // completeness check reports it. If the node can't be allocated the point is reset; no
    // reference has been taken yet, so there is none to release.
    if (image && (result = glesp_list_add(fb, image, a)) != 0) {
        const uint32_t point = glesp_point_of(fb, a);
        glesp_attachment_init(a, point, GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT);
        return result;
    }
    fb->attachment_mask |= glesp_point_bit(glesp_point_of(fb, a));
    // This is the reference that gles_fb_detach_attachment releases.
    cutils_refcount_retain(static_cast<cutils_refcount *>(object));
    return 0;
}

int gles_fb_uses_object(const gles_framebuffer *fb, const void *object)
{
    for (const gles_fb_attachment &a : fb->points)
        if (a.object == object && object)
            return 1;
    return 0;
}

// Removes an object from every point that holds it; a combined depth/stencil image can sit at two.
// The framebuffer is flushed once, before the first point is emptied, and a flush error does not
// stop the detaching.
void gles_fb_detach_object(gles_framebuffer *fb, void *object)
{
    if (!fb || !gles_fb_uses_object(fb, object))
        return;
    glesp_record(fb->ctx, gles_fb_flush(fb, 1, 0));
    for (uint32_t point : glesp_detach_order) {
        if (fb->points[point].object == object) {
            gles_fb_detach_attachment(fb, &fb->points[point]);
            fb->attachment_mask &= ~glesp_point_bit(point);
        }
    }
    fb->stale = 1;
    gles_fb_note_changed(fb->ctx, fb);
}

// Framebuffers that are not bound keep their attachment. When one framebuffer has both bindings,
// the second call finds nothing left to do.
void gles_fb_detach_object_from_bound(gles_context *ctx, void *object)
{
    gles_fb_detach_object(ctx->fb.draw, object);
    gles_fb_detach_object(ctx->fb.read, object);
}

// Asks each attached texture or renderbuffer to bring itself up to date. The return value belongs
// to the last point visited, and is 1 if nothing was attached.
int gles_fb_refresh_attachments(gles_framebuffer *fb)
{
    int result = 1;
    bool depth_failed = false;
    for (uint32_t point : glesp_detach_order) {
        gles_fb_attachment &a = fb->points[point];
        if (a.type != GLES_FB_ATTACH_TEXTURE && a.type != GLES_FB_ATTACH_RENDERBUFFER)
            continue;
        // Stencil is skipped once depth has failed. The later colour points are still refreshed.
        if (point == GLES_FB_POINT_STENCIL && depth_failed)
            continue;
        result = a.ops->refresh ? a.ops->refresh(a.object) : 0;
        if (point == GLES_FB_POINT_DEPTH)
            depth_failed = result != 0;
    }
    return result;
}

/* ---- Attachment lists ---- */

void gles_attachment_list_invalidate(cutils_dlist *list)
{
    // Called for a changed image: each framebuffer using it must pass the completeness check again
    // before it counts as complete.
    for (cutils_dlist_item *it = list->first; it; it = it->next) {
        gles_fb_attachment_node *node = CUTILS_CONTAINER_OF(it, gles_fb_attachment_node, link);
        node->fb->stale = 1;
        gles_fb_note_changed(node->fb->ctx, node->fb);
    }
}

int gles_attachment_list_contains_fb(const cutils_dlist *list, const gles_framebuffer *fb)
{
    for (cutils_dlist_item *it = list->first; it; it = it->next)
        if (CUTILS_CONTAINER_OF(it, gles_fb_attachment_node, link)->fb == fb)
            return 1;
    return 0;
}

/* The surfaces of an attachment's images: 1 with `count` templates and
 * trackers filled (layer numbers too when asked), 0 when an image or its
 * surface is missing. */
static int glesp_collect_images(gles_fb_attachment *a, uint32_t count, cobj_surface_template **templates,
                                cdeps_tracker **trackers, uint32_t *layers)
{
    gles_fb_image *first = a->ops->get_image(a->object, a, 0);
    if (!first)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        gles_fb_image *image = first;
        // An image with depth is one surface that serves every index, told apart by layer number.
        // Without depth each index has an image of its own, read at layer 0.
        if (first->depth <= 1) {
            image = a->ops->get_image(a->object, a, i);
            if (!image)
                return 0;
            if (layers)
                layers[i] = 0;
        } else if (layers) {
            layers[i] = a->layered ? i : a->slice + (a->views ? a->slice : 0);
        }
        // Some images keep stencil in a separate surface. The stencil point then uses that
        // surface, while depth and colour use the main one.
        const bool stencil_half = a->kind == CFRAME_KIND_STENCIL && image->stencil_template;
        templates[i] = stencil_half ? image->stencil_template : image->tmpl;
        trackers[i] = stencil_half ? image->stencil_tracker : image->tracker;
        if (!templates[i] || !trackers[i])
            return 0;
    }
    return 1;
}

// Passes the current surfaces of an image to every frame manager that uses it. One framebuffer's
// failure does not stop the others; the first failure is returned.
int gles_attachment_list_redeclare(cutils_dlist *list)
{
    int first_failure = 0;
    for (cutils_dlist_item *it = list->first; it; it = it->next) {
        gles_fb_attachment_node *node = CUTILS_CONTAINER_OF(it, gles_fb_attachment_node, link);
        gles_fb_attachment *a = node->attachment;
        if (!node->fb->manager)
            continue;
        const uint32_t count = a->image_count;
        cobj_surface_template **templates = nullptr;
        cdeps_tracker **trackers = nullptr;
        if (count != 0) {
            // Both arrays share one allocation, templates first and trackers straight after, so
            // freeing templates frees both.
            templates = static_cast<cobj_surface_template **>(
                cmem_heap_alloc(node->fb->ctx->heap, count * (sizeof(*templates) + sizeof(*trackers))));
            if (!templates) {
                if (first_failure == 0)
                    first_failure = 2;
                continue;
            }
            trackers = reinterpret_cast<cdeps_tracker **>(templates + count);
        }
        int result;
        // When a surface is missing the point is declared empty, so the manager does not keep the
        // old surfaces.
        if (count == 0 || !glesp_collect_images(a, count, templates, trackers, nullptr))
            result = cframe_manager_set_attachment(node->fb->manager, a->kind, a->index, nullptr, nullptr, nullptr,
                                                   0, 1);
        else
            result = cframe_manager_set_attachment(node->fb->manager, a->kind, a->index, templates, trackers,
                                                   nullptr, count, a->implicit_resolve ? 7 : 5);
        cmem_heap_free(templates);
        if (result != 0 && first_failure == 0)
            first_failure = result;
    }
    return first_failure;
}

/* ---- Completeness ---- */

static int glesp_is_yuv(uint32_t format, cobj_pixel_format word)
{
    // Both tests are needed, because the format lookup also returns this row for words it could
    // not match.
    return format == GLES_FORMAT_EXTERNAL_YUV && cobj_format_is_yuv(word);
}

GLenum gles_fb_check_attachment(gles_framebuffer *fb, gles_fb_attachment *a);

// Hands an attachment's surfaces to the frame manager. Returns 0 on success, -1 if an image or
// surface is missing, 2 if memory ran out, or the manager's own code. gles_fb_check_attachment
// tells these apart by sign.
int gles_fb_declare_attachment(gles_framebuffer *fb, gles_fb_attachment *a)
{
    const uint32_t count = a->image_count ? a->image_count : 1;
    cobj_surface_template *stack_templates[4];
    cdeps_tracker *stack_trackers[4];
    uint32_t stack_layers[4];
    cobj_surface_template **templates = stack_templates;
    cdeps_tracker **trackers = stack_trackers;
    uint32_t *layers = stack_layers;
    void *block = nullptr;
    // Up to four images fit on the stack. Beyond that one block holds all three arrays, pointers
    // first so that each array stays aligned. Six images with 8-byte pointers take 6 * 20 = 120
    // bytes, with trackers at 48 and layers at 96.
    if (count > 4) {
        block = cmem_heap_alloc(fb->ctx->heap, count * (sizeof(*templates) + sizeof(*trackers) + sizeof(*layers)));
        if (!block)
            return 2;
        templates = static_cast<cobj_surface_template **>(block);
        trackers = reinterpret_cast<cdeps_tracker **>(templates + count);
        layers = reinterpret_cast<uint32_t *>(trackers + count);
    }
    int result = -1;
    if (glesp_collect_images(a, count, templates, trackers, layers)) {
        const uint32_t declare = (a->implicit_resolve ? GLESP_DECLARE_IMPLICIT_RESOLVE : 0u) |
                                 (glesp_is_yuv(a->format, a->pixel_format) ? GLESP_DECLARE_YUV : 0u);
        result = cframe_manager_set_attachment(fb->manager, a->kind, a->index, templates, trackers, layers, count,
                                               declare);
    }
    cmem_heap_free(block);
    return result;
}

// Checks one attachment and folds its size, samples and layers into the framebuffer. Those fields
// must hold the start values set by gles_fb_check_completeness, and later attachments are judged
// against what earlier ones left there.
GLenum gles_fb_check_attachment(gles_framebuffer *fb, gles_fb_attachment *a)
{
    gles_context *ctx = fb->ctx;
    GLenum status = GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
    const uint32_t count = a->image_count ? a->image_count : 1;
    gles_fb_image *first = nullptr;

    if (a->type == GLES_FB_ATTACH_TEXTURE || a->type == GLES_FB_ATTACH_RENDERBUFFER)
        first = a->ops->get_image(a->object, a, 0);
    if (!first || first->width == 0 || first->height == 0 || first->depth == 0 || a->slice >= first->depth)
        goto done;
    {
        const uint32_t flags = gles_format_flags(first->format);
        const bool yuv = glesp_is_yuv(first->format, first->pixel_format);
        const uint32_t need = a->kind == CFRAME_KIND_DEPTH     ? GLES_FORMAT_FLAG_DEPTH_RENDERABLE
                              : a->kind == CFRAME_KIND_STENCIL ? GLES_FORMAT_FLAG_STENCIL_RENDERABLE
                                                               : GLES_FORMAT_FLAG_COLOR_RENDERABLE;
        // The image needs a table row that is renderable for this kind of point. A YUV image has
        // no such row and is accepted for colour only.
        if (!((first->format <= GLES_FORMAT_LAST_ROW && (flags & need)) || (a->kind == CFRAME_KIND_COLOUR && yuv)))
            goto done;

        // ES 2.0 and up allows attachments of different sizes: a 256x128 and a 128x256 image give
        // a 128x128 framebuffer with a maximum of 256x256. For the other API the first attachment
        // sets the size, and the rest must equal it.
        if (ctx->api_kind == GLES_API_ES2) {
            fb->width = first->width < fb->width ? first->width : fb->width;
            fb->height = first->height < fb->height ? first->height : fb->height;
            fb->max_width = first->width > fb->max_width ? first->width : fb->max_width;
            fb->max_height = first->height > fb->max_height ? first->height : fb->max_height;
            fb->layers = count < fb->layers ? count : fb->layers;
        } else if (fb->layers == 0xFFFFFFFFu) {
            fb->width = fb->max_width = first->width;
            fb->height = fb->max_height = first->height;
            fb->layers = count;
        } else if (first->width != fb->width || first->height != fb->height || count != fb->layers) {
            status = GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS;
            goto done;
        }

        // The sample count may come from the image or from the attach call; the larger one counts.
        // 255 means that no attachment has set a count yet.
        const uint32_t samples = first->samples > a->samples ? first->samples : a->samples;
        if (fb->samples != 255 && fb->samples != samples) {
            status = GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE;
            goto done;
        }
        fb->samples = samples;
        // Renderbuffers count as having fixed sample locations, so they cannot be combined with a
        // texture that does not.
        const uint32_t fixed = a->type == GLES_FB_ATTACH_TEXTURE ? first->fixed_locations : 1;
        if (fb->fixed_locations != 255 && fb->fixed_locations != fixed) {
            status = GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE;
            goto done;
        }
        fb->fixed_locations = (uint8_t)fixed;

        // Stored before declaring because gles_fb_declare_attachment reads both fields to
        // recognise YUV. glesp_fb_undeclare relies on the format later as well.
        a->format = first->format;
        a->pixel_format = first->pixel_format;
        const int declared = gles_fb_declare_attachment(fb, a);
        // A missing surface is negative and leaves the status at incomplete attachment, unlike a
        // refusal by the manager.
        if (declared < 0)
            goto done;
        if (declared != 0) {
            /* An image the frame manager cannot render into (a YUV image's
             * chroma plane, say) makes the framebuffer unsupported; only
             * a failure to keep the attachment is an error as well. */
            if (declared != CFRAME_ERROR_INVALID)
                gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_MSG_EXECUTION_FAILED);
            status = GL_FRAMEBUFFER_UNSUPPORTED;
            goto done;
        }
        status = GL_FRAMEBUFFER_COMPLETE;
    }
done:
    // Every outcome passes through here, so the status stored in the point matches the returned
    // one.
    a->status = status;
    return status;
}

/* The sample code of the frame manager for a sample count. */
static uint32_t glesp_sample_code(uint32_t samples)
{
    // Any count other than 4, 8 or 16 gets code 0.
    switch (samples) {
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    default: return 0;
    }
}

// Returns 0 when the framebuffer is not layered. Without attachments the default layer count
// answers instead.
uint32_t gles_get_draw_layers(const gles_framebuffer *fb)
{
    if (fb->attachment_mask == 0)
        return fb->default_layers;
    /* Completeness makes every attachment layered or none. */
    for (uint32_t i = 0; i < GLES_FB_POINTS; ++i)
        if (fb->points[i].type != GLES_FB_ATTACH_NONE && fb->points[i].layered)
            return fb->layers;
    return 0;
}

// Recomputes the framebuffer's size, samples, layers and frame-manager settings along with the
// status. Success clears stale, so later calls return at once. A failure leaves it set, so the
// next call checks everything again.
GLenum gles_fb_check_completeness(gles_framebuffer *fb)
{
    if (!fb->stale)
        return GL_FRAMEBUFFER_COMPLETE;
    // Looked at only while stale is set, which is why context set-up marks the default
    // framebuffers stale until they have a surface.
    if (gles_fb_is_surfaceless(fb))
        return GL_FRAMEBUFFER_UNDEFINED;
    if (fb->attachment_mask == 0) {
        // A framebuffer without attachments is usable if both default dimensions are set. A
        // default layer count of 0 is treated as one layer.
        if (fb->default_width == 0 || fb->default_height == 0)
            return GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT;
        fb->width = fb->max_width = fb->default_width;
        fb->height = fb->max_height = fb->default_height;
        fb->layers = fb->default_layers ? fb->default_layers : 1;
        if (cframe_manager_set_default_size(fb->manager, fb->width, fb->height, fb->layers) != 0)
            return GL_FRAMEBUFFER_UNDEFINED;
        fb->samples = fb->default_samples_selected;
        cframe_manager_set_samples(fb->manager, glesp_sample_code(fb->samples), fb->samples >= 2 ? 3 : 0);
    } else {
        // Start values for gles_fb_check_attachment: the largest number for the minimums, 0 for
        // the maximums, and 255 for not yet known.
        fb->samples = 255;
        fb->width = fb->height = 0xFFFFFFFFu;
        fb->max_width = fb->max_height = 0;
        fb->layers = 0xFFFFFFFFu;
        fb->fixed_locations = 255;
        uint32_t layered_set = 0, view_set = 0, implicit = 0, attached = 0;
        bool mixed = false, external = false;
        uint32_t colour_target = 0;
        GLenum status = GL_FRAMEBUFFER_COMPLETE;
        // Gathers what was seen as bit sets: bit 0 of layered_set for a plain attachment, bit 1
        // for a layered one, and one bit per view count in view_set. Comparing all attachments
        // then takes a single test.
        auto count = [&](const gles_fb_attachment &a) {
            ++attached;
            implicit += a.implicit_resolve;
            layered_set |= 1u << a.layered;
            view_set |= 1u << (a.views & 31u);
        };
        bool depth_stencil_ok = true;
        gles_fb_attachment &depth = fb->points[GLES_FB_POINT_DEPTH];
        gles_fb_attachment &stencil = fb->points[GLES_FB_POINT_STENCIL];
        if (fb->attachment_mask & GLES_FB_BIT_DEPTH) {
            status = gles_fb_check_attachment(fb, &depth);
            count(depth);
            // The checks run as a chain: a bad depth attachment skips stencil and colour, a bad
            // stencil attachment skips colour.
            depth_stencil_ok = status == GL_FRAMEBUFFER_COMPLETE;
        }
        if (depth_stencil_ok && (fb->attachment_mask & GLES_FB_BIT_STENCIL)) {
            status = gles_fb_check_attachment(fb, &stencil);
            count(stencil);
            depth_stencil_ok = status == GL_FRAMEBUFFER_COMPLETE;
            // If both are attached, depth and stencil must come from the same object.
            if (depth_stencil_ok && depth.object && depth.object != stencil.object)
                status = GL_FRAMEBUFFER_UNSUPPORTED;
        }
        if (depth_stencil_ok) {
            for (uint32_t p = 0; p < 4; ++p) {
                gles_fb_attachment &a = fb->points[p];
                if (!(fb->attachment_mask & glesp_point_bit(p)))
                    continue;
                GLenum s = gles_fb_check_attachment(fb, &a);
                /* Integer samples have no average: the write-back would
                 * store sample 0 and the averaging pass refuses them. */
                if (s == GL_FRAMEBUFFER_COMPLETE && a.implicit_resolve && a.samples >= 2 &&
                    cframe_target_format_post_frame_class(a.pixel_format) &&
                    cframe_program_output_class(cobj_format_id(a.pixel_format)) != 0)
                    s = GL_FRAMEBUFFER_UNSUPPORTED;
                // Counted before the status is looked at, so a failing attachment still takes part
                // in the layer and view tests below.
                count(a);
                if (a.type != GLES_FB_ATTACH_TEXTURE) {
                    mixed = true;
                } else {
                    // Colour attachments are mixed when they have different texture targets or
                    // when one is not a texture.
                    if (colour_target != 0 && colour_target != a.ops->target)
                        mixed = true;
                    colour_target = a.ops->target;
                    external |= a.ops->target == GL_TEXTURE_EXTERNAL_OES;
                }
                if (s != GL_FRAMEBUFFER_COMPLETE) {
                    status = s;
                    break;
                }
            }
        }
        // 3 means that plain and layered attachments were both seen, 2 that all were layered. This
        // result replaces an earlier failure status.
        if (layered_set == 3u || (layered_set == 2u && mixed))
            status = GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS;
        // Removing the lowest set bit leaves something only if there were two or more. View counts
        // 0 and 2 give 1 + 4 = 5, and 5 & 4 is not zero, so they disagree; 2 alone gives 4, and 4
        // & 3 is 0.
        if (view_set & (view_set - 1u))
            return mixed && external ? GL_FRAMEBUFFER_UNSUPPORTED : GL_FRAMEBUFFER_INCOMPLETE_VIEW_TARGETS_OVR;
        if (mixed && external)
            status = GL_FRAMEBUFFER_UNSUPPORTED;
        if (status != GL_FRAMEBUFFER_COMPLETE)
            return status;
        // Attachments that resolve implicitly can be combined with others only if the framebuffer
        // has no samples at all.
        if (implicit != 0 && implicit != attached) {
            if (fb->samples != 0)
                return GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE;
            cframe_manager_set_samples(fb->manager, 0, 0);
        } else if (fb->samples >= 2) {
            cframe_manager_set_samples(fb->manager, glesp_sample_code(fb->samples), implicit ? 1 : 3);
        } else {
            cframe_manager_set_samples(fb->manager, 0, 0);
        }
        // Exactly one bit is left after the test above, and its position is the view count: 4
        // gives 2. The set cannot be empty, because attachment_mask is not zero here and at least
        // one point was counted.
        fb->view_count = (uint32_t)__builtin_ctz(view_set);
        fb->no_blend_mask = 0;
        for (uint32_t p = 0; p < 4; ++p) {
            const gles_fb_attachment &a = fb->points[p];
            if (a.type == GLES_FB_ATTACH_NONE)
                continue;
            // Colour buffers with 32-bit float channels or YUV data are marked as not blendable,
            // using the same bits as attachment_mask.
            if ((a.format <= GLES_FORMAT_LAST_ROW && (gles_format_flags(a.format) & GLES_FORMAT_FLAG_FLOAT32_COLOR)) ||
                glesp_is_yuv(a.format, a.pixel_format))
                fb->no_blend_mask |= glesp_point_bit(p);
        }
    }
    cframe_manager_set_frame_flags(fb->manager, 1, 1);
    // The one place in this function that clears stale, reached after every test has passed.
    fb->stale = 0;
    gles_fb_note_changed(fb->ctx, fb);
    return GL_FRAMEBUFFER_COMPLETE;
}

GLenum gles_check_framebuffer_status(gles_context *ctx, GLenum target)
{
    gles_framebuffer *fb = gles_fb_for_target(ctx, target);
    // 0 stands for an invalid target, or for no framebuffer being bound.
    return fb ? gles_fb_check_completeness(fb) : 0;
}

/* ---- Draw and read buffers ---- */

void gles_draw_buffers(gles_context *ctx, GLsizei n, const GLenum *bufs)
{
    // The whole list is checked and turned into a mask before any state changes, so a rejected
    // call has no effect. Named and default framebuffers follow different rules for the count and
    // the accepted values.
    gles_framebuffer *fb = ctx->fb.draw;
    if (!fb)
        return;
    const bool named = fb->name != 0;
    if (named) {
        if (n < 0) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_N_NEGATIVE);
            return;
        }
        if (n > (GLsizei)GLES_DRAW_BUFFERS) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_MAX_DRAW_BUFFERS);
            return;
        }
        if (n > 0 && !bufs) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INPUT_NULL);
            return;
        }
    } else {
        if (n != 1) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_DEFAULT_N);
            return;
        }
        if (!bufs) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INPUT_NULL);
            return;
        }
    }
    uint32_t mask = 0;
    for (GLsizei i = 0; i < n; ++i) {
        const GLenum b = bufs[i];
        // The buffer's bit simply stays clear, so a list of GL_NONE, or an empty one, turns off
        // all colour output.
        if (b == GL_NONE)
            continue;
        if (b == GL_BACK) {
            if (named) {
                gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NO_BACK);
                return;
            }
            mask = GLES_FB_BIT_COLOR0;
        } else if (b >= GL_COLOR_ATTACHMENT0 && b <= GL_COLOR_ATTACHMENT0 + 31) {
            const uint32_t k = b - GL_COLOR_ATTACHMENT0;
            // Numbers from 16 up fall through to the next test, which raises the same GL error
            // with a different message.
            if (!named && k < 16) {
                gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_DEFAULT_NUMBERED);
                return;
            }
            if (k > 3) {
                gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_ATTACHMENT);
                return;
            }
            // Entry i may name just attachment i or GL_NONE. The list GL_NONE,
            // GL_COLOR_ATTACHMENT1 is valid and gives mask 8.
            if (k != (uint32_t)i) {
                gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_IN_ORDER);
                return;
            }
            mask |= GLES_FB_BIT_COLOR0 << i;
        } else {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_MODE);
            return;
        }
    }
    // Comes before the pixel local storage test, so setting the same buffers again is accepted
    // even while that is enabled.
    if (mask == fb->draw_mask)
        return;
    if (glesp_pls_enabled(ctx)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_PLS_DRAW_BUFFERS);
        return;
    }
    fb->draw_mask = mask;
    // Moves the colour bits down to bit 0 and widens each to four channel bits. Attachments 0 and
    // 2 give mask 20, target mask 5 and write mask 0xF0F.
    fb->draw_target_mask = (mask >> 2) & 0xFu;
    fb->color_write_mask = 0;
    for (uint32_t t = 0; t < 4; ++t)
        if (fb->draw_target_mask & (1u << t))
            fb->color_write_mask |= 0xFu << (4 * t);
    // This framebuffer is the bound one, so the copy in the draw state has to change with it.
    cstate_set_draw_buffer_mask(&ctx->draw_state, fb->draw_target_mask);
    gles_fb_note_changed(ctx, fb);
}

// Sets the source on the read framebuffer. The default framebuffer takes GL_BACK or GL_NONE, a
// named one GL_NONE or one of its four colour attachments.
void gles_read_buffer(gles_context *ctx, GLenum src)
{
    gles_framebuffer *fb = ctx->fb.read;
    if (!fb)
        return;
    const bool named = fb->name != 0;
    uint32_t bit;
    if (src == GL_NONE) {
        bit = 0;
    } else if (src == GL_BACK) {
        if (named) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NO_BACK);
            return;
        }
        bit = GLES_FB_BIT_COLOR0;
    } else if (src >= GL_COLOR_ATTACHMENT0 && src <= GL_COLOR_ATTACHMENT0 + 31) {
        if (!named) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_DEFAULT_NUMBERED);
            return;
        }
        if (src > GL_COLOR_ATTACHMENT0 + 3) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_ATTACHMENT);
            return;
        }
        bit = GLES_FB_BIT_COLOR0 << (src - GL_COLOR_ATTACHMENT0);
    } else {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_MODE);
        return;
    }
    fb->read_buffer = bit;
    // Records that the application has chosen a read buffer, even if it chose the one already set.
    fb->read_buffer_defaulted = 0;
}

/* ---- State queries ---- */

/* Depth and stencil bits of a depth/stencil row. */
void gles_fb_depth_stencil_bits(uint32_t format, uint32_t *depth, uint32_t *stencil)
{
    const gles_format_row *row = gles_format_row_get(format);
    *depth = *stencil = 0;
    // A format without a row is treated like a row that has neither part: both outputs are 0.
    switch (row ? row->internal_format : 0) {
    case GL_DEPTH_COMPONENT16: *depth = 16; break;
    case GL_DEPTH_COMPONENT24: *depth = 24; break;
    case GL_DEPTH_COMPONENT32_OES:
    case GL_DEPTH_COMPONENT32F: *depth = 32; break;
    case GL_DEPTH24_STENCIL8: *depth = 24, *stencil = 8; break;
    case GL_DEPTH32F_STENCIL8: *depth = 32, *stencil = 8; break;
    case GL_STENCIL_INDEX8: *stencil = 8; break;
    default: break;
    }
}

// Expects 0 or a single colour bit. For a named framebuffer bit 16 becomes 4 after the shift,
// whose lowest set bit is number 2, giving GL_COLOR_ATTACHMENT2.
static GLenum glesp_buffer_enum(const gles_framebuffer *fb, uint32_t bit)
{
    if (bit == 0)
        return GL_NONE;
    if (fb->name == 0)
        return GL_BACK;
    return GL_COLOR_ATTACHMENT0 + (uint32_t)__builtin_ctz(bit >> 2);
}

// Bindings and buffer selections are answered first, as they do not depend on completeness. Value
// is left untouched for an unknown pname, an unknown read format or type, or a missing framebuffer
// in the buffer queries.
void gles_fb_get_state(gles_context *ctx, GLenum pname, uint32_t *value)
{
    const gles_fb_context_state &s = ctx->fb;
    gles_framebuffer *draw = s.draw;
    switch (pname) {
    case GL_FRAMEBUFFER_BINDING: *value = draw ? draw->name : 0; return;
    case GL_READ_FRAMEBUFFER_BINDING: *value = s.read ? s.read->name : 0; return;
    case GL_RENDERBUFFER_BINDING: *value = gles_renderbuffer_get_binding(ctx); return;
    case GL_IMPLEMENTATION_COLOR_READ_FORMAT:
    case GL_IMPLEMENTATION_COLOR_READ_TYPE: {
        GLenum e = 0;
        const int known = pname == GL_IMPLEMENTATION_COLOR_READ_FORMAT ? gles_get_implementation_color_read_format(ctx, &e)
                                                                      : gles_get_implementation_color_read_type(ctx, &e);
        if (known)
            *value = e;
        return;
    }
    case GL_READ_BUFFER:
        if (s.read)
            *value = glesp_buffer_enum(s.read, s.read->read_buffer);
        return;
    case GL_DRAW_BUFFER0:
    case GL_DRAW_BUFFER1:
    case GL_DRAW_BUFFER2:
    case GL_DRAW_BUFFER3:
        // The shifted bit picks one attachment out of the mask, so the result is that bit or 0, as
        // glesp_buffer_enum expects.
        if (draw)
            *value = glesp_buffer_enum(draw, draw->draw_mask & (GLES_FB_BIT_COLOR0 << (pname - GL_DRAW_BUFFER0)));
        return;
    default: break;
    }
    // The sizes and formats read below are set by this check. On a stale framebuffer the query
    // therefore does the full validation and may declare attachments.
    if (!draw || gles_fb_check_completeness(draw) != GL_FRAMEBUFFER_COMPLETE) {
        const bool bits = pname == GL_RED_BITS || pname == GL_GREEN_BITS || pname == GL_BLUE_BITS ||
                          pname == GL_ALPHA_BITS || pname == GL_DEPTH_BITS || pname == GL_STENCIL_BITS;
        if (bits || pname == GL_SAMPLES || pname == GL_SAMPLE_BUFFERS)
            *value = 0;
        /* The bits of a framebuffer that cannot be drawn to are unknown;
         * its samples are 0. */
        if (bits)
            gles_set_error(ctx, GLES_INVALID_FRAMEBUFFER_OPERATION, GLESP_MSG_INVALID_FRAMEBUFFER);
        return;
    }
    const gles_fb_attachment &colour = draw->points[0];
    uint32_t depth = 0, stencil = 0;
    switch (pname) {
    // The four enums are consecutive in GL, so the difference is the channel number, from 0 for
    // red to 3 for alpha.
    case GL_RED_BITS:
    case GL_GREEN_BITS:
    case GL_BLUE_BITS:
    case GL_ALPHA_BITS:
        *value = colour.type != GLES_FB_ATTACH_NONE
                     ? gles_format_get_channel_bits(colour.pixel_format, pname - GL_RED_BITS)
                     : 0;
        return;
    case GL_DEPTH_BITS:
        gles_fb_depth_stencil_bits(draw->points[GLES_FB_POINT_DEPTH].format, &depth, &stencil);
        *value = depth;
        return;
    case GL_STENCIL_BITS:
        gles_fb_depth_stencil_bits(draw->points[GLES_FB_POINT_STENCIL].format, &depth, &stencil);
        *value = stencil;
        return;
    // A stored count of 1 is reported as 0, in step with GL_SAMPLE_BUFFERS, which is 1 from two
    // samples upwards.
    case GL_SAMPLES: *value = draw->samples >= 2 ? draw->samples : 0; return;
    case GL_SAMPLE_BUFFERS: *value = draw->samples >= 2; return;
    default: return;
    }
}
