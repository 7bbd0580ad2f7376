/* Image records of textures: the template references of the shared record,
 * taking it over into a context's record, the choice of the tracker through
 * which the context orders access to the image (its own, or one shared by
 * every image of the context on an exported template), the write-instance
 * choice, and the context's copy engine with its table of shared trackers. */
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

// Keeps the surface templates, trackers and copy engine behind a texture's images in step with
// each other. A shared gles_image holds references to its templates and its last job;
// gles_image_set_backing carries the templates over into a context's gles_image_instance and
// settles which tracker fb.tracker points at. An instance starts with the tracker embedded in it,
// while a flagged template leads to a counted record in the context's table, keyed by the
// template's address and guarded by tracker_mutex. That table exists between
// gles_copy_engine_context_init and gles_copy_engine_context_term. A copy holds the engine's mutex
// while it binds the target, draws, flushes and unbinds.
#define GLESP_TEXTURE_CHANNEL CMEM_CHANNEL(22)

/* ---- Shared records ---- */

int gles_image_set_template(gles_image *image, cobj_surface_template *tmpl)
{
    // The result tells the caller whether the slot changed: 0 for the template it already held, 1
    // otherwise, including a change to null.
    if (image->tmpl == tmpl)
        return 0;
    if (tmpl)
        cobj_surface_template_retain(tmpl);
    if (image->tmpl)
        cobj_surface_template_release(image->tmpl);
    image->tmpl = tmpl;
    return 1;
}

int gles_image_set_alt_template(gles_image *image, cobj_surface_template *tmpl)
{
    if (image->alt_tmpl == tmpl)
        return 0;
    if (tmpl)
        cobj_surface_template_retain(tmpl);
    if (image->alt_tmpl)
        cobj_surface_template_release(image->alt_tmpl);
    image->alt_tmpl = tmpl;
    return 1;
}

void gles_image_set_last_job(gles_image *image, cmar_event *job)
{
    // There is no test for an equal job here, so the order matters: if `job` is the stored event
    // and the slot holds its last reference, releasing first would destroy it before the retain.
    if (job)
        cmar_event_retain(job);
    if (image->last_job)
        cmar_event_release(image->last_job);
    image->last_job = job;
}

// Drops the references through the setters, which leaves the slots null, so a second call does
// nothing. The record's own memory stays with its owner.
void gles_image_release(gles_image *image)
{
    gles_image_set_last_job(image, nullptr);
    gles_image_set_template(image, nullptr);
    gles_image_set_alt_template(image, nullptr);
}

/* ---- Context records ---- */

int gles_image_instance_init(gles_context *ctx, gles_image_instance *image)
{
    memset(image, 0, sizeof(*image));
    image->ctx = ctx;
    int status = cdeps_tracker_init(&image->own_tracker, ctx->cctx);
    if (status != 0)
        return status;
    // The pointer leads into the record itself, so an initialised instance must not be moved or
    // copied bytewise.
    image->fb.tracker = &image->own_tracker;
    image->fb.fixed_locations = 1;
    return 0;
}

void gles_image_instance_term(gles_image_instance *image)
{
    // This comes before the template is released: the table is searched by the template's address,
    // and the reference still held keeps that address from passing to another template.
    if (image->shared_tracker)
        glesp_shared_tracker_release(image->ctx, image->fb.tmpl);
    cdeps_tracker_detach(&image->own_tracker);
    if (image->stencil_tracker_record) {
        cdeps_tracker_detach(image->stencil_tracker_record);
        cmem_heap_free(image->stencil_tracker_record);
    }
    gles_attachment_list_invalidate(&image->fb.attachments);
    if (image->mipmap_view)
        cobj_surface_template_release(image->mipmap_view);
    if (image->fb.tmpl)
        cobj_surface_template_release(image->fb.tmpl);
    if (image->fb.stencil_template)
        cobj_surface_template_release(image->fb.stencil_template);
}

// Creates the stencil half's tracker on first need and returns 0 at once when it exists. The
// record is stored only after its initialisation succeeded, so gles_image_instance_term never
// detaches a half-made tracker. Failure gives 2 for memory or the tracker's own result.
int gles_image_instance_create_stencil_tracker(gles_image_instance *image)
{
    if (image->stencil_tracker_record)
        return 0;
    gles_context *ctx = image->ctx;
    cdeps_tracker *t = static_cast<cdeps_tracker *>(cmem_heap_alloc(ctx->heap, sizeof(*t)));
    if (!t)
        return 2;
    int status = cdeps_tracker_init(t, ctx->cctx);
    if (status != 0) {
        cmem_heap_free(t);
        return status;
    }
    image->stencil_tracker_record = t;
    image->fb.stencil_tracker = t;
    return 0;
}

static int glesp_replace_template(cobj_surface_template **slot, cobj_surface_template *tmpl)
{
    if (*slot == tmpl)
        return 0;
    if (tmpl)
        cobj_surface_template_retain(tmpl);
    if (*slot)
        cobj_surface_template_release(*slot);
    *slot = tmpl;
    return 1;
}

// Takes over the shared record's templates and sizes and returns 1 if either template changed,
// else 0. Format and sizes are copied in both cases, but the tracker is chosen again only after a
// template change or when none is set. Failing to get a shared tracker records an error and leaves
// the instance on its own tracker; the return value does not show it.
uint32_t gles_image_set_backing(gles_image_instance *image, const gles_image *shared)
{
    // Both values are saved because the code below overwrites them, while the old shared use must
    // still be given back under the old template's address.
    const uint8_t was_shared = image->shared_tracker;
    cobj_surface_template *old = image->fb.tmpl;
    if (old)
        cobj_surface_template_retain(old); /* kept for releasing its shared tracker */
    uint32_t changed = (uint32_t)glesp_replace_template(&image->fb.stencil_template, shared->alt_tmpl);
    changed |= (uint32_t)glesp_replace_template(&image->fb.tmpl, shared->tmpl);
    image->fb.format = shared->format;
    image->fb.pixel_format = shared->pixel_format;
    image->fb.width = shared->width;
    image->fb.height = shared->height;
    image->fb.depth = shared->depth;
    // A negative sample count becomes 0, since the instance's field is unsigned.
    image->fb.samples = (uint32_t)(shared->samples > 0 ? shared->samples : 0);
    if (changed || !image->fb.tracker) {
        image->fb.tracker = &image->own_tracker;
        image->shared_tracker = 0;
        if (shared->tmpl && cobj_surface_template_get_flag(shared->tmpl)) {
            cdeps_tracker *t = glesp_shared_tracker_acquire(image->ctx, shared->tmpl);
            if (t) {
                image->fb.tracker = t;
                image->shared_tracker = 1;
            } else {
                gles_set_error(image->ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
            }
        }
        // The old use is given back after the new one is taken. If only the stencil template
        // changed, old and new main template are the same: the count goes 1, 2, 1 and the record
        // keeps the accesses it tracks. The other order would go 1, 0 and destroy it.
        if (was_shared)
            glesp_shared_tracker_release(image->ctx, old);
    }
    if (old)
        cobj_surface_template_release(old);
    return changed;
}

int gles_tracker_get_write_instance(cdeps_tracker *tracker, cobj_surface_template *tmpl, int whole,
                                    cobj_surface_instance **out)
{
    *out = nullptr;
    cobj_surface_instance *instance = nullptr;
    int status = whole ? cdeps_tracker_get_write_instance(tracker, tmpl, &instance)
                       : cdeps_tracker_get_write_instance_copy(tracker, tmpl, &instance, nullptr);
    if (status == 0)
        *out = instance;
    return status;
}

// Moves an image onto a shared tracker and hands out its template. Returns 5 without a template,
// with samples or with a separate stencil half, 4 when the template is already flagged, 2 when no
// shared tracker can be had, or the result of a failed wait or locking call.
int gles_image_instance_prepare_export(gles_image_instance *image, cobj_surface_template **out)
{
    *out = nullptr;
    cobj_surface_template *tmpl = image->fb.tmpl;
    if (!tmpl)
        return 5;
    if (cobj_surface_template_get_flag(tmpl))
        return 4;
    if (image->fb.samples > 0 || image->fb.stencil_template)
        return 5;
    // The accesses known to the present tracker must finish first, because a newly made shared
    // tracker knows nothing of them and could not order later work after them.
    int status = gles_tracker_wait_all(image->ctx, image->fb.tracker);
    if (status == 0)
        status = cobj_surface_template_enable_locking(tmpl);
    if (status != 0)
        return status;
    /* The slot's use of the shared tracker: released when the slot takes
     * another template or ends. */
    cdeps_tracker *shared = glesp_shared_tracker_acquire(image->ctx, tmpl);
    if (!shared)
        return 2;
    // The flag is set only once the tracker is held, so a failed acquire leaves the template
    // unflagged and the instance on its former tracker.
    cobj_surface_template_set_flag(tmpl);
    // The acquire above added a use; a slot that already had one gives it back, so that it holds
    // exactly one.
    if (image->shared_tracker)
        glesp_shared_tracker_release(image->ctx, tmpl);
    image->fb.tracker = shared;
    image->shared_tracker = 1;
    // This reference belongs to the caller, who must release it.
    cobj_surface_template_retain(tmpl);
    *out = tmpl;
    return 0;
}

/* ---- Shared trackers ---- */

cdeps_tracker *glesp_shared_tracker_acquire(gles_context *ctx, cobj_surface_template *tmpl)
{
    gles_texture_context_state *s = &ctx->textures;
    // Outside the engine's lifetime neither the mutex nor the table may be touched.
    if (!s->engine_ready)
        return nullptr;
    pthread_mutex_lock(&s->tracker_mutex);
    void *value = nullptr;
    gles_shared_tracker *record = nullptr;
    // The lookup returns 0 when it finds a record. The table stores just the address and takes no
    // template reference, so whoever holds a use must keep the template alive until giving it
    // back.
    if (cutils_ptrdict_lookup(&s->trackers, (uintptr_t)tmpl, &value) == 0) {
        record = static_cast<gles_shared_tracker *>(value);
        record->uses++;
    } else {
        record = static_cast<gles_shared_tracker *>(cmem_pool_alloc(&s->engine_pool));
        if (record && cdeps_tracker_init(&record->tracker, ctx->cctx) != 0) {
            cmem_pool_free(record);
            record = nullptr;
        }
        if (record) {
            record->uses = 1;
            // A record that cannot be entered in the table could not be found for release, so it
            // is undone here and the caller gets null.
            if (cutils_ptrdict_insert(&s->trackers, (uintptr_t)tmpl, record) != 0) {
                cdeps_tracker_detach(&record->tracker);
                cmem_pool_free(record);
                record = nullptr;
            } else {
                cdeps_tracker_set_tag(&record->tracker, 2);
            }
        }
    }
    pthread_mutex_unlock(&s->tracker_mutex);
    return record ? &record->tracker : nullptr;
}

// Gives back one use; a template without a record is ignored. It takes the mutex without testing
// engine_ready, so it must run between the context's init and term.
void glesp_shared_tracker_release(gles_context *ctx, cobj_surface_template *tmpl)
{
    gles_texture_context_state *s = &ctx->textures;
    pthread_mutex_lock(&s->tracker_mutex);
    void *value = nullptr;
    if (cutils_ptrdict_lookup(&s->trackers, (uintptr_t)tmpl, &value) == 0) {
        gles_shared_tracker *record = static_cast<gles_shared_tracker *>(value);
        // With two images on one template the first release goes from 2 to 1 and keeps the record,
        // the second reaches 0. Removal and teardown share one hold of the mutex, so no acquire
        // can find a dying record.
        if (--record->uses == 0) {
            cutils_ptrdict_remove(&s->trackers, (uintptr_t)tmpl, nullptr);
            cdeps_tracker_detach(&record->tracker);
            cmem_pool_free(record);
        }
    }
    pthread_mutex_unlock(&s->tracker_mutex);
}

/* ---- The copy engine ---- */

static void glesp_copy_engine_destroy(cutils_refcount *ref)
{
    gles_copy_engine *engine = CUTILS_CONTAINER_OF(ref, gles_copy_engine, ref);
    pthread_mutex_destroy(&engine->mutex);
    cframe_manager_delete(engine->manager);
    cmem_heap_free(engine);
}

// Returns an engine with one reference, the caller's, or null. Its memory comes from the cctx's
// default heap and not from the context's, and references from gles_copy_engine_get can keep it
// after the context has dropped its own.
gles_copy_engine *gles_copy_engine_new(gles_context *ctx, uint8_t realtime)
{
    cmem_heap *heap = cmem_cctx_default_heap(ctx->cctx);
    gles_copy_engine *engine = static_cast<gles_copy_engine *>(cmem_heap_alloc(heap, sizeof(*engine)));
    if (!engine)
        return nullptr;
    memset(engine, 0, sizeof(*engine));
    engine->cctx = ctx->cctx;
    engine->manager = cframe_manager_new(ctx->cctx, 3, 4);
    if (!engine->manager) {
        cmem_heap_free(engine);
        return nullptr;
    }
    if (pthread_mutex_init(&engine->mutex, nullptr) != 0) {
        cframe_manager_delete(engine->manager);
        cmem_heap_free(engine);
        return nullptr;
    }
    cframe_manager_set_realtime(engine->manager, realtime);
    cutils_refcount_init(&engine->ref, glesp_copy_engine_destroy);
    return engine;
}

// Needs a successful context init, as the engine pointer is not tested. The caller must release
// the reference.
gles_copy_engine *gles_copy_engine_get(gles_context *ctx)
{
    cutils_refcount_retain(&ctx->textures.engine->ref);
    return ctx->textures.engine;
}

// The caller must hold the engine's mutex, and after success must go through
// gles_copy_engine_end_copy, which clears the attachment again.
int gles_copy_engine_bind_target(cframe_manager *manager, cobj_surface_template *destination,
                                 cdeps_tracker *tracker)
{
    return cframe_manager_set_attachment(manager, CFRAME_KIND_COLOUR, 0, &destination, &tracker, nullptr, 1, 0);
}

// `result` is the outcome of the copy so far, and the first failure is the one returned. With 0
// coming in, `out_event` must not be null.
int gles_copy_engine_end_copy(cframe_manager *manager, int result, cmar_event **out_event)
{
    /* The copy's target keeps what it was given: never a discarding
     * flush. */
    if (result == 0)
        result = cframe_manager_flush(manager, out_event, 1, 0);
    else
        cframe_manager_flush(manager, nullptr, 1, 1); /* drops what the failed copy left */
    // Unbinding happens after a failed copy too, so the next user of the engine does not start
    // with this target attached.
    const int unbound =
        cframe_manager_set_attachment(manager, CFRAME_KIND_COLOUR, 0, nullptr, nullptr, nullptr, 0, 0);
    // The copy was submitted but its target is still attached. Waiting and then dropping the event
    // means the caller never receives an error together with an event to release.
    if (result == 0 && unbound != 0) {
        /* Nothing may go while the GPU can still use it. */
        cmar_event_wait(*out_event);
        cmar_event_release(*out_event);
        *out_event = nullptr;
        result = unbound;
    }
    return result;
}

// On success the caller owns the event's reference; on failure `out_event` is null. A source
// without an instance gives 2 before the mutex is taken.
int gles_copy_engine_copy_region(gles_copy_engine *engine, cobj_surface_template *source,
                                 cdeps_tracker *source_tracker, uint32_t sx, uint32_t sy,
                                 cobj_surface_template *destination, cdeps_tracker *destination_tracker,
                                 uint32_t dx, uint32_t dy, uint32_t width, uint32_t height, cmar_event **out_event)
{
    *out_event = nullptr;
    cobj_surface_instance *from = cobj_surface_template_get_instance(source);
    if (!from)
        return 2;
    pthread_mutex_lock(&engine->mutex);
    cframe_manager *m = engine->manager;
    int result = gles_copy_engine_bind_target(m, destination, destination_tracker);
    if (result == 0) {
        /* Nearest samples at the source's texel centres: one texel each,
         * unconverted between equal formats. */
        cobj_surface_view view;
        cobj_surface_view_init(&view, from);
        // Right and bottom edges are exclusive: dx 8 and width 16 give the columns 8 to 23, stored
        // as 8 and 24. The source rectangle has the same size, so nothing is scaled.
        const cframe_rect rect = { dx, dy, dx + width, dy + height };
        const cframe_rect at = { sx, sy, sx + width, sy + height };
        float corners[8];
        cframe_rect_to_coordinates(corners, &at);
        result = cframe_manager_copy_into_attachment(m, &view, CFRAME_KIND_COLOUR, 0, 0, 0, source_tracker, &rect,
                                                     corners, 0);
        cobj_surface_view_term(&view);
        result = gles_copy_engine_end_copy(m, result, out_event);
    }
    pthread_mutex_unlock(&engine->mutex);
    // The source surface is held until the copy is flushed, so it cannot go while the view is in
    // use.
    cobj_surface_instance_release(from);
    return result;
}

// Matches the untyped heap argument the dictionary passes to its allocator.
static void *glesp_heap_alloc(void *heap, size_t size)
{
    return cmem_heap_alloc(static_cast<cmem_heap *>(heap), size);
}

// Builds engine, pool, mutex and table in that order, and each failure undoes the steps before it.
// engine_ready is set last, so acquire and term treat a partly built state as absent.
int gles_copy_engine_context_init(gles_context *ctx)
{
    gles_texture_context_state *s = &ctx->textures;
    s->engine = gles_copy_engine_new(ctx, ctx->priority == 1);
    if (!s->engine)
        return 2;
    // gles_copy_engine_new leaves this field null; the context's own engine gets it here.
    s->engine->ctx = ctx;
    int status = cmem_pool_init(&s->engine_pool, ctx->cctx, sizeof(gles_shared_tracker), GLESP_TEXTURE_CHANNEL);
    if (status != 0) {
        cutils_refcount_release(&s->engine->ref);
        s->engine = nullptr;
        return status;
    }
    if (pthread_mutex_init(&s->tracker_mutex, nullptr) != 0) {
        cmem_pool_term(&s->engine_pool);
        cutils_refcount_release(&s->engine->ref);
        s->engine = nullptr;
        return 2;
    }
    cutils_ptrdict_init(&s->trackers, cmem_cctx_default_heap(ctx->cctx), glesp_heap_alloc, cmem_heap_free);
    s->engine_ready = 1;
    return 0;
}

// Frees the records still in the table whatever their use counts, so no tracker pointer obtained
// from it may be used afterwards. The records go back before their pool ends.
void gles_copy_engine_context_term(gles_context *ctx)
{
    gles_texture_context_state *s = &ctx->textures;
    if (!s->engine_ready)
        return;
    pthread_mutex_lock(&s->tracker_mutex);
    cutils_ptrdict_iter it;
    cutils_ptrdict_iter_init(&it, &s->trackers);
    void *value;
    while (cutils_ptrdict_iter_next(&it, nullptr, &value) == 0) {
        gles_shared_tracker *record = static_cast<gles_shared_tracker *>(value);
        cdeps_tracker_detach(&record->tracker);
        cmem_pool_free(record);
    }
    pthread_mutex_unlock(&s->tracker_mutex);
    cutils_ptrdict_term(&s->trackers);
    pthread_mutex_destroy(&s->tracker_mutex);
    cmem_pool_term(&s->engine_pool);
    // Drops the context's reference; the engine is destroyed here only if nobody else holds one.
    cutils_refcount_release(&s->engine->ref);
    s->engine = nullptr;
    s->engine_ready = 0;
}
