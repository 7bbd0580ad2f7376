/* Query results on the GPU timeline. A query follows the frames flushed
 * while it is active: occlusion and primitive queries hook each frame's
 * completion, timer queries ask each frame for time stamps (written by the
 * frame's own write-value jobs). The pending holds count what a query still
 * waits for: the end (released once the previous query of its class has
 * completed), one per hooked frame and, for timers, the sample holds. The
 * thread that drops the last hold runs the completion, which computes the
 * result from the memory the GPU wrote. */
#include <string.h>

#include "cframe/zuno_cframe.h"
#include "cmar/zuno_cmar.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

/* The occlusion mode field of the rasterizer record's flag byte (bits 3-4). */
#define GLESP_RASTER_OCCLUSION_MASK 0x18u
#define GLESP_RASTER_OCCLUSION_COUNT 0x08u

void *glesp_cpu(uint64_t gpu_va)
{
    return reinterpret_cast<void *>((uintptr_t)gpu_va);
}

bool glesp_is_timer(const gles_query *q)
{
    return q->kind >= GLES_QUERY_TIME_ELAPSED;
}

bool glesp_is_occlusion(const gles_query *q)
{
    return q->kind <= GLES_QUERY_ANY_SAMPLES_CONSERVATIVE;
}

/* A framebuffer draws only through a frame manager. */
cframe_manager *glesp_manager(const gles_framebuffer *fb)
{
    return fb ? fb->manager : nullptr;
}

void glesp_complete(gles_query *q)
{
    uint64_t result = 0;
    if (glesp_is_occlusion(q)) {
        const uint32_t n = q->heap->unit_count;
        cmem_tagged_sync_range_to_cpu(&q->counter, glesp_cpu(q->counter.gpu_va), (uint64_t)n * 64u);
        const uint8_t *blocks = static_cast<const uint8_t *>(glesp_cpu(q->counter.gpu_va));
        uint32_t any = 0;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t word;
            memcpy(&word, blocks + (size_t)i * 64u, 4);
            any |= word;
        }
        /* The units count samples; the query answers whether any passed. */
        result = any != 0;
    } else if (!glesp_is_timer(q)) {
        cmem_tagged_sync_range_to_cpu(&q->counter, glesp_cpu(q->counter.gpu_va), GLES_QUERY_COUNTER_SIZE);
        uint32_t word;
        memcpy(&word, glesp_cpu(q->counter.gpu_va), 4);
        /* Written and generated primitives: the CPU's count of the draws
         * plus what the capture and counting shaders counted. */
        const bool counted = q->kind == GLES_QUERY_PRIMITIVES_WRITTEN || q->kind == GLES_QUERY_PRIMITIVES_GENERATED;
        result = counted ? q->result + word : word;
    } else {
        for (uint32_t c = 0; c < q->chunk_count; ++c)
            cmem_tagged_sync_range_to_cpu(&q->chunks[c].memory, glesp_cpu(q->chunks[c].memory.gpu_va),
                                          q->chunks[c].capacity);
        const uint64_t *first = static_cast<const uint64_t *>(glesp_cpu(q->chunks[0].memory.gpu_va));
        if (q->kind == GLES_QUERY_TIMESTAMP) {
            result = first[0];
        } else {
            for (uint32_t c = 0; c < q->chunk_count; ++c) {
                const uint64_t *w = static_cast<const uint64_t *>(glesp_cpu(q->chunks[c].memory.gpu_va));
                /* A pair whose end the GPU never wrote (its chain did not
                 * run) adds nothing rather than a wrapped difference. */
                for (uint32_t j = 0; j + 1 < q->chunks[c].used; j += 2)
                    if (w[j] != 0 && w[j + 1] >= w[j])
                        result += w[j + 1] - w[j];
            }
        }
    }
    q->result = result;
    __atomic_store_n(&q->available, 1u, __ATOMIC_RELEASE);
    cmar_event_set_status(q->user_event, 0);
}

void glesp_drop_pending(gles_query *q)
{
    if (__atomic_sub_fetch(&q->pending, 1, __ATOMIC_ACQ_REL) == 0)
        glesp_complete(q);
}

void glesp_drop_sample_hold(gles_query *q)
{
    if (__atomic_sub_fetch(&q->sample_holds, 1, __ATOMIC_ACQ_REL) == 0)
        glesp_drop_pending(q);
}

/* Event callbacks: `first` is the event (one reference each), `data` the
 * query (one reference each). */
void glesp_on_frame_done(void *first, int32_t, void *data)
{
    gles_query *q = static_cast<gles_query *>(data);
    glesp_drop_pending(q);
    gles_query_release(q);
    cmar_event_release(static_cast<cmar_event *>(first));
}

void glesp_on_sample_frame_done(void *first, int32_t, void *data)
{
    gles_query *q = static_cast<gles_query *>(data);
    glesp_drop_sample_hold(q);
    gles_query_release(q);
    cmar_event_release(static_cast<cmar_event *>(first));
}

void glesp_on_release_only(void *first, int32_t, void *data)
{
    gles_query_release(static_cast<gles_query *>(data));
    cmar_event_release(static_cast<cmar_event *>(first));
}

/* Registers `fn` on `event` with one more reference of both; 1, or 0 with
 * both references given back. */
int glesp_hook(cmar_event *event, gles_query *q, cmar_callback_fn fn)
{
    gles_query_retain(q);
    cmar_event_retain(event);
    if (cmar_event_add_callback(event, fn, q, 0) != 0) {
        gles_query_release(q);
        cmar_event_release(event);
        return 0;
    }
    return 1;
}

void glesp_note(gles_query_note *note, cmar_event *event, cframe_manager *manager)
{
    cmar_event_retain(event);
    gles_query_note_clear(note);
    note->event = event;
    note->manager = manager;
}

/* The frame's completion makes one pending hold go: pending +1, hooked on
 * the slot-1 event; occlusion queries also stay alive until the frame's
 * done event (slot 3). The frame becomes the query's first noted frame. */
int glesp_hook_frame(gles_query *q, cframe_manager *m)
{
    cmar_event *done = nullptr, *last = nullptr;
    if (glesp_is_occlusion(q) && cframe_manager_get_frame_event(m, 3, &last) != 0)
        return 2;
    if (cframe_manager_get_frame_event(m, 1, &done) != 0) {
        cmar_event_release(last);
        return 2;
    }
    int status = 0;
    __atomic_add_fetch(&q->pending, 1, __ATOMIC_ACQ_REL);
    if (last && !glesp_hook(last, q, glesp_on_release_only))
        status = 2;
    if (status == 0 && !glesp_hook(done, q, glesp_on_frame_done))
        status = 2;
    if (status == 0)
        glesp_note(&q->first, done, m);
    else
        glesp_drop_pending(q);
    cmar_event_release(last);
    cmar_event_release(done);
    return status;
}

/* Appends a zero-filled chunk: 0 or 2. */
int glesp_add_chunk(gles_query *q)
{
    const size_t size = (size_t)(q->chunk_count + 1) * sizeof(gles_query_chunk);
    gles_query_chunk *grown = static_cast<gles_query_chunk *>(cmem_heap_alloc(&q->heap->cpu, size));
    if (!grown)
        return 2;
    memcpy(grown, q->chunks, q->chunk_count * sizeof(gles_query_chunk));
    gles_query_chunk &c = grown[q->chunk_count];
    memset(&c, 0, sizeof(c));
    if (cmem_tagged_alloc(&q->heap->timer, &c.memory) != 0) {
        cmem_heap_free(grown);
        return 2;
    }
    c.capacity = GLES_QUERY_TIMER_CHUNK_SIZE;
    memset(glesp_cpu(c.memory.gpu_va), 0, GLES_QUERY_TIMER_CHUNK_SIZE);
    cmem_heap_free(q->chunks);
    q->chunks = grown;
    q->chunk_index = q->chunk_count++;
    return 0;
}

/* A start sample of the query in the manager's current frame: four words
 * reserved the first time the frame is asked for this name (*words says
 * how many). 0 or a status. */
int glesp_timer_sample(gles_query *q, cframe_manager *m, uint32_t *words)
{
    *words = 0;
    gles_query_chunk *c = &q->chunks[q->chunk_index];
    if (c->used + GLES_QUERY_SAMPLE_WORDS > c->capacity / 8u) {
        const int status = glesp_add_chunk(q);
        if (status != 0)
            return status;
        c = &q->chunks[q->chunk_index];
    }
    const int status = cframe_manager_record_query(m, c->memory.gpu_va + (uint64_t)c->used * 8u, q->name, 1, words);
    if (status == 0)
        c->used += *words;
    return status;
}

/* One more frame whose time stamps the result needs. The first sample hold
 * brings back the pending hold the sample holds keep; while the query is
 * active its end hold keeps the pending count above 0, so this cannot race
 * a completion. */
void glesp_add_sample_hold(gles_query *q)
{
    if (__atomic_add_fetch(&q->sample_holds, 1, __ATOMIC_ACQ_REL) == 1)
        __atomic_add_fetch(&q->pending, 1, __ATOMIC_ACQ_REL);
}

/* Frames of one manager may complete out of order: every frame that took a
 * sample holds the result back until it completes. *out (when not null)
 * receives the frame's event, retained. 0 or 2. */
int glesp_hook_sample_frame(gles_query *q, cframe_manager *m, cmar_event **out)
{
    cmar_event *event = nullptr;
    if (cframe_manager_get_frame_event(m, 1, &event) != 0 || !event)
        return 2;
    glesp_add_sample_hold(q);
    if (!glesp_hook(event, q, glesp_on_sample_frame_done)) {
        glesp_drop_sample_hold(q);
        cmar_event_release(event);
        return 2;
    }
    if (out)
        *out = event;
    else
        cmar_event_release(event);
    return 0;
}

/* A sample in the manager's frame, hooked when the frame is new to the
 * query. 0 or a status. */
int glesp_timer_sample_frame(gles_query *q, cframe_manager *m)
{
    uint32_t words = 0;
    int status = glesp_timer_sample(q, m, &words);
    if (status == 0 && words != 0)
        status = glesp_hook_sample_frame(q, m, nullptr);
    return status;
}

/* The end of the query's measurement in the manager's current frame. A
 * frame that never took this query's start sample takes one first, so the
 * end always closes a pair of this query's own words. */
int glesp_timer_end(gles_query *q, cframe_manager *m)
{
    uint32_t words = 0;
    int status = glesp_timer_sample(q, m, &words);
    if (status == 0)
        status = cframe_manager_record_query(m, 0, q->name, 0, nullptr);
    return status;
}

int glesp_timer_begin(gles_context *ctx, gles_query *q)
{
    /* The end hold, and the one the sample holds keep; the begin holds a
     * sample hold of its own until it is done. */
    q->sample_holds = 1;
    q->pending = 2;
    for (uint32_t c = 0; c < q->chunk_count; ++c) {
        memset(glesp_cpu(q->chunks[c].memory.gpu_va), 0, q->chunks[c].capacity);
        q->chunks[c].used = 0;
    }
    q->chunk_index = 0;
    q->sampled_default = 0;
    cframe_manager *fd = glesp_manager(ctx->fb.draw);
    cframe_manager *fw = glesp_manager(ctx->fb.default_draw);
    uint32_t words = 0;
    cmar_event *event = nullptr;
    if (!fd || glesp_timer_sample(q, fd, &words) != 0 || glesp_hook_sample_frame(q, fd, &event) != 0) {
        glesp_drop_sample_hold(q);
        return 0;
    }
    if (fd != fw) {
        glesp_note(&q->first, event, fd);
    } else {
        glesp_note(&q->second, event, fd);
        q->sampled_default = 1;
    }
    cmar_event_release(event);
    glesp_drop_sample_hold(q);
    return 1;
}

void glesp_occlusion_set(gles_context *ctx, uint32_t mode, uint64_t address)
{
    ctx->rasterizer[0] = (uint8_t)((ctx->rasterizer[0] & ~GLESP_RASTER_OCCLUSION_MASK) | mode);
    cstate_set_raster_state(&ctx->draw_state, ctx->rasterizer);
    cstate_set_occlusion_address(&ctx->draw_state, address);
}

/* Notes `m`'s current frame as the context's: the previously noted one is
 * flushed when it is another and still open. 0 or a status. */
int glesp_note_context_frame(gles_context *ctx, cframe_manager *m)
{
    cmar_event *event = nullptr;
    if (cframe_manager_get_frame_event(m, 1, &event) != 0 || !event)
        return 2;
    gles_query_note &noted = ctx->query.noted;
    if (noted.event == event) {
        cmar_event_release(event);
        return 0;
    }
    const int status = gles_query_flush_noted_frame(ctx, &noted);
    noted.event = event; /* takes over the reference */
    noted.manager = m;
    return status;
}

void glesp_on_predecessor_done(void *first, int32_t, void *data)
{
    gles_query *q = static_cast<gles_query *>(data);
    glesp_drop_pending(q); /* the end hold */
    gles_query_release(q);
    cmar_event_release(static_cast<cmar_event *>(first));
}

/* The kind's end: 1, or 0 when the end could not be recorded. */
int glesp_end_kind(gles_context *ctx, gles_query *q)
{
    cframe_manager *fd = glesp_manager(ctx->fb.draw);
    if (glesp_is_occlusion(q)) {
        glesp_occlusion_set(ctx, 0, 0);
        /* A framebuffer that cannot render adds no frame. */
        return !fd || glesp_hook_frame(q, fd) == 0;
    }
    if (!glesp_is_timer(q))
        return !fd || glesp_hook_frame(q, fd) == 0;
    if (!fd || glesp_timer_end(q, fd) != 0)
        return 0;
    cmar_event *event = nullptr;
    if (cframe_manager_get_frame_event(fd, 1, &event) != 0 || !event)
        return 0;
    __atomic_add_fetch(&q->pending, 1, __ATOMIC_ACQ_REL);
    if (!glesp_hook(event, q, glesp_on_frame_done)) {
        cmar_event_release(event);
        glesp_drop_pending(q);
        return 0;
    }
    glesp_note(&q->first, event, fd);
    cmar_event_release(event);
    cframe_manager *fw = glesp_manager(ctx->fb.default_draw);
    if (fw && fw != fd && q->sampled_default) {
        if (cframe_manager_get_frame_event(fw, 1, &event) != 0 || !event)
            return 0;
        __atomic_add_fetch(&q->pending, 1, __ATOMIC_ACQ_REL);
        const int hooked = glesp_hook(event, q, glesp_on_frame_done);
        if (!hooked)
            glesp_drop_pending(q);
        else
            glesp_note(&q->second, event, fw);
        cmar_event_release(event);
        return hooked;
    }
    return 1;
}

} // namespace

void gles_query_note_clear(gles_query_note *note)
{
    cmar_event_release(note->event);
    note->event = nullptr;
    note->manager = nullptr;
}

int gles_query_start(gles_context *ctx, gles_query *q)
{
    cmar_event_release(q->user_event);
    q->user_event = nullptr;
    gles_query_note_clear(&q->first);
    gles_query_note_clear(&q->second);
    q->user_event = cmar_user_event_create(ctx->cctx);
    if (!q->user_event)
        return 0;
    q->result = 0;
    __atomic_store_n(&q->available, 1u, __ATOMIC_RELEASE);
    if (glesp_is_timer(q))
        return glesp_timer_begin(ctx, q);
    const uint64_t size =
        glesp_is_occlusion(q) ? (uint64_t)q->heap->unit_count * 64u : (uint64_t)GLES_QUERY_COUNTER_SIZE;
    memset(glesp_cpu(q->counter.gpu_va), 0, (size_t)size);
    cmem_tagged_sync_range_to_gpu(&q->counter, glesp_cpu(q->counter.gpu_va), size);
    q->pending = 1;
    if (glesp_is_occlusion(q))
        glesp_occlusion_set(ctx, GLESP_RASTER_OCCLUSION_COUNT, q->counter.gpu_va);
    return 1;
}

void gles_query_abort(gles_context *ctx, gles_query *q)
{
    if (glesp_is_occlusion(q)) {
        glesp_occlusion_set(ctx, 0, 0);
    } else if (glesp_is_timer(q)) {
        for (uint32_t c = 0; c < q->chunk_count; ++c) {
            memset(glesp_cpu(q->chunks[c].memory.gpu_va), 0, q->chunks[c].capacity);
            q->chunks[c].used = 0;
        }
    }
}

int gles_query_finish(gles_context *ctx, gles_query *q)
{
    __atomic_store_n(&q->available, 0u, __ATOMIC_RELEASE);
    if (!glesp_end_kind(ctx, q)) {
        __atomic_store_n(&q->available, 1u, __ATOMIC_RELEASE);
        return 0;
    }
    /* Results of one class complete in the order their queries ended. */
    const uint32_t cls = gles_query_kind_class(q->kind);
    cmar_event *&last = ctx->query.last_ended[cls];
    if (!last) {
        glesp_drop_pending(q);
    } else {
        cmar_event *predecessor = last; /* its reference goes to the callback */
        last = nullptr;
        gles_query_retain(q);
        if (cmar_event_add_callback(predecessor, glesp_on_predecessor_done, q, 0) != 0) {
            gles_query_release(q);
            cmar_event_release(predecessor);
            __atomic_store_n(&q->available, 1u, __ATOMIC_RELEASE);
            return 0;
        }
    }
    cmar_event_retain(q->user_event);
    last = q->user_event;
    gles_framebuffer *draw = ctx->fb.draw;
    if (draw && draw->name == 0 && draw->manager)
        return glesp_note_context_frame(ctx, draw->manager) == 0;
    return 1;
}

int gles_query_flush_noted_frame(gles_context *ctx, gles_query_note *note)
{
    int status = 0;
    /* Only a frame still open is flushed; a closed one needs nothing (and
     * its manager may be gone). */
    if (note->event && cmar_event_get_status(note->event) == CMAR_EVENT_QUEUED && note->manager) {
        status = gles_frame_attach_completion_wait(ctx, note->manager);
        const int flushed = cframe_manager_flush(note->manager, nullptr, 1, 0);
        status = status != 0 ? status : flushed;
    }
    gles_query_note_clear(note);
    return status;
}

void gles_query_poll(gles_context *ctx, gles_query *q, int wait)
{
    int status = gles_query_flush_noted_frame(ctx, &ctx->query.noted);
    if (status != 0)
        gles_set_error_from_result(ctx, status);
    /* A timer that sampled the default framebuffer from another one also
     * waits for the default framebuffer's frame. */
    status = gles_query_flush_noted_frame(ctx, &q->second);
    if (status != 0)
        gles_set_error_from_result(ctx, status);
    status = gles_query_flush_noted_frame(ctx, &q->first);
    if (status != 0) {
        gles_set_error_from_result(ctx, status);
        return;
    }
    if (wait && cmar_events_wait(1, &q->user_event) != 0) {
        gles_set_error_from_result(ctx, 2);
        __atomic_store_n(&q->available, 1u, __ATOMIC_RELEASE);
    }
}

int gles_query_before_fb_flush(gles_context *ctx, gles_framebuffer *fb, uint32_t skip_note)
{
    cframe_manager *m = glesp_manager(fb);
    if (!m || ctx->query.active_mask == 0)
        return 0;
    for (uint32_t k = 0; k < GLES_QUERY_KINDS; ++k) {
        gles_query *q = ctx->query.active[k];
        if (q && !glesp_is_timer(q) && glesp_hook_frame(q, m) != 0)
            return 2;
    }
    return skip_note ? 0 : glesp_note_context_frame(ctx, m);
}

int gles_query_flush_for_frame(gles_context *ctx, gles_framebuffer *fb)
{
    cframe_manager *m = glesp_manager(fb);
    if (!m || !(ctx->draw_flags & GLES_DRAW_FLAG_TIMER_QUERY))
        return 0;
    gles_query *q = ctx->query.active[GLES_QUERY_TIME_ELAPSED];
    if (!q)
        q = ctx->query.active[GLES_QUERY_TIMESTAMP];
    if (!q)
        return 0;
    const int status = glesp_timer_sample_frame(q, m);
    if (status == 0 && fb == ctx->fb.default_draw)
        q->sampled_default = 1;
    return status;
}

void gles_query_add_primitives_written(gles_context *ctx, uint32_t class_code, uint32_t count, uint32_t instances)
{
    gles_query *q = ctx->query.active[GLES_QUERY_PRIMITIVES_WRITTEN];
    if (!q)
        return;
    uint32_t primitives;
    switch (class_code) {
    case 1: primitives = count; break;
    case 2: primitives = count / 2u; break;
    case 8: primitives = count / 3u; break;
    default: return;
    }
    q->result += (uint32_t)(primitives * instances); /* each product modulo 2^32 */
}

void gles_query_add_primitives_generated(gles_context *ctx, uint64_t primitives)
{
    if (gles_query *q = ctx->query.active[GLES_QUERY_PRIMITIVES_GENERATED])
        q->result += primitives;
}

uint64_t gles_query_generated_counter_address(gles_context *ctx)
{
    const gles_query *q = ctx->query.active[GLES_QUERY_PRIMITIVES_GENERATED];
    return q ? q->counter.gpu_va : 0;
}

uint32_t gles_query_generated_counter_size(gles_context *ctx)
{
    return ctx->query.active[GLES_QUERY_PRIMITIVES_GENERATED] ? GLES_QUERY_COUNTER_SIZE : 0;
}

uint64_t gles_query_written_counter_address(gles_context *ctx)
{
    const gles_query *q = ctx->query.active[GLES_QUERY_PRIMITIVES_WRITTEN];
    return q ? q->counter.gpu_va : 0;
}
