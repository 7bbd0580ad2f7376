/* Query objects and the active-query slots: names, records per kind, the
 * context's query state and the query entry points. How results come from
 * the GPU timeline is zuno_gles_query_results.cpp. */
#include <string.h>

#include "cframe/zuno_cframe.h"
#include "cmar/zuno_cmar.h"
#include "gles/src/zuno_gles_priv.h"

// Manages query records that are reference counted, with one reference for the name and one for
// the active slot, while pending work may hold more. glesp_begin finds or makes a record, starts
// it and fills a slot; ending finishes it and empties the slot; glesp_get_object later reads the
// result, polling if it is not there yet. Lookups and insertions in the name map run under its
// mutex. gles_query_update_activity mirrors the slots into the draw flags and must follow each
// change of them. Records also hold a reference on the heap they come from, so they can outlive
// the context.
#define GLESP_QUERY_CPU_CHANNEL CMEM_CHANNEL(22)
#define GLESP_QUERY_GPU_FLAGS (CMEM_CHANNEL(23) | 0x0Fu)
#define GLESP_QUERY_COUNTER_FLAGS (CMEM_CHANNEL(23) | 0x80Fu)
#define GLESP_QUERY_HEAP_EXPONENT 8u

#define GLESP_MSG_TARGET 53u      /* "<target> is not an accepted value" */
#define GLESP_MSG_PNAME 11u       /* "<pname> is not an accepted value" */
#define GLESP_MSG_OUTPUT_NULL 61u /* "output buffer pointer is NULL" */
#define GLESP_MSG_ACTIVE 146u     /* "a query is currently active" */
#define GLESP_MSG_NOT_GEN 147u    /* "the name has not been generated" */
#define GLESP_MSG_MISMATCH 148u   /* "query type mismatch" */
#define GLESP_MSG_ZERO 149u       /* "query name is 0" */
#define GLESP_MSG_IS_ACTIVE 150u  /* "query is active" */
#define GLESP_MSG_INVALID 151u    /* "invalid query object" */

namespace {

// Indexed by kind. The first two kinds, both occlusion, share class 0, so a name used with one of
// those targets may be begun again with the other; any other change of kind is a mismatch.
const uint8_t glesp_query_classes[GLES_QUERY_KINDS] = { 0, 0, 1, 2, 3, 4 };

/* The kind glBeginQuery and glEndQuery accept for `target`; -1 otherwise
 * (GL_TIMESTAMP included: only glQueryCounterEXT takes it). */
int glesp_query_kind_of(GLenum target)
{
    switch (target) {
    case GL_ANY_SAMPLES_PASSED: return GLES_QUERY_ANY_SAMPLES;
    case GL_ANY_SAMPLES_PASSED_CONSERVATIVE: return GLES_QUERY_ANY_SAMPLES_CONSERVATIVE;
    case GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN: return GLES_QUERY_PRIMITIVES_WRITTEN;
    case GL_PRIMITIVES_GENERATED: return GLES_QUERY_PRIMITIVES_GENERATED;
    case GL_TIME_ELAPSED_EXT: return GLES_QUERY_TIME_ELAPSED;
    default: return -1;
    }
}

void glesp_heap_destroy(cutils_refcount *ref)
{
    // The cast needs the reference count to be the heap's first member. This runs when the last
    // holder lets go, which may be a record finishing after its context has ended.
    gles_query_heap *heap = reinterpret_cast<gles_query_heap *>(ref);
    // Each bit stands for a pool that was set up, so a half-built heap can be torn down: with
    // pools_ready 3 the timer and occlusion pools are ended and the counter pool is skipped.
    if (heap->pools_ready & 4u)
        cmem_tagged_heap_term(&heap->counter);
    if (heap->pools_ready & 2u)
        cmem_tagged_heap_term(&heap->timer);
    if (heap->pools_ready & 1u)
        cmem_tagged_heap_term(&heap->occlusion);
    cmem_heap_term(&heap->cpu);
    // The heap structure was allocated from the common context's heap and not from its own cpu
    // heap, so it can still be freed after that one has ended.
    cmem_heap_free(heap);
}

void glesp_query_destroy(gles_query *q)
{
    gles_query_note_clear(&q->first);
    gles_query_note_clear(&q->second);
    cmar_event_release(q->user_event);
    cmem_heap_free(q->label);
    // The kind decides which storage the record owns: a single counter block below
    // GLES_QUERY_TIME_ELAPSED, a chunk array from there on. Testing record leaves out blocks whose
    // allocation failed, so a partly built query can be destroyed too.
    if (q->kind < GLES_QUERY_TIME_ELAPSED) {
        if (q->counter.record)
            cmem_tagged_free(&q->counter);
    } else if (q->chunks) {
        for (uint32_t i = 0; i < q->chunk_count; ++i)
            if (q->chunks[i].memory.record)
                cmem_tagged_free(&q->chunks[i].memory);
        cmem_heap_free(q->chunks);
    }
    // The pointer is saved because q is about to be freed. The heap reference must go last: q
    // lives in heap->cpu, and dropping the reference may destroy that heap.
    gles_query_heap *heap = q->heap;
    cmem_heap_free(q);
    cutils_refcount_release(&heap->ref);
}

gles_query *glesp_query_alloc(gles_query_heap *heap, uint32_t kind, uint32_t name)
{
    gles_query *q = static_cast<gles_query *>(cmem_heap_alloc(&heap->cpu, sizeof(gles_query)));
    if (!q)
        return nullptr;
    // The zero fill is what lets glesp_query_destroy run on a record whose memory could not be
    // allocated.
    memset(q, 0, sizeof(*q));
    q->name = name;
    q->kind = kind;
    // The first reference belongs to whoever stores the record under its name.
    q->ref = 1;
    // A record with no measurement pending counts as available, so reading it returns the zero
    // result without polling.
    q->available = 1;
    q->heap = heap;
    // Balanced by the release at the end of glesp_query_destroy.
    cutils_refcount_retain(&heap->ref);
    return q;
}

/* A counter record of kinds 0 to 3: its memory from `pool`. */
gles_query *glesp_query_create_counter(gles_query_heap *heap, cmem_tagged_heap *pool, uint32_t kind, uint32_t name)
{
    gles_query *q = glesp_query_alloc(heap, kind, name);
    if (q && cmem_tagged_alloc(pool, &q->counter) != 0) {
        // Clears whatever the failed call may have left, so that the destroy does not free a block
        // that was never obtained.
        q->counter = {};
        glesp_query_destroy(q);
        return nullptr;
    }
    return q;
}

/* A timer record: one zero-filled chunk. */
gles_query *glesp_query_create_timer(gles_query_heap *heap, uint32_t kind, uint32_t name)
{
    gles_query *q = glesp_query_alloc(heap, kind, name);
    if (!q)
        return nullptr;
    q->chunks = static_cast<gles_query_chunk *>(cmem_heap_alloc(&heap->cpu, sizeof(gles_query_chunk)));
    if (!q->chunks) {
        glesp_query_destroy(q);
        return nullptr;
    }
    // The chunk entry is cleared before its memory is requested, so both the destroy and later
    // users find only zeros in fields not set here.
    memset(q->chunks, 0, sizeof(gles_query_chunk));
    q->chunk_count = 1;
    if (cmem_tagged_alloc(&heap->timer, &q->chunks[0].memory) != 0) {
        q->chunks[0].memory = {};
        glesp_query_destroy(q);
        return nullptr;
    }
    q->chunks[0].capacity = GLES_QUERY_TIMER_CHUNK_SIZE;
    // The GPU address is used directly as a CPU pointer, so the timer pool must supply memory
    // mapped at the same address for both.
    memset(reinterpret_cast<void *>((uintptr_t)q->chunks[0].memory.gpu_va), 0, GLES_QUERY_TIMER_CHUNK_SIZE);
    return q;
}

/* A new record of `kind` under `name` (one reference, the name's), or null
 * without memory. */
gles_query *glesp_query_new(gles_context *ctx, uint32_t kind, uint32_t name)
{
    gles_query_heap *heap = ctx->query.heap;
    switch (kind) {
    case GLES_QUERY_ANY_SAMPLES:
    case GLES_QUERY_ANY_SAMPLES_CONSERVATIVE: return glesp_query_create_counter(heap, &heap->occlusion, kind, name);
    case GLES_QUERY_PRIMITIVES_WRITTEN:
    case GLES_QUERY_PRIMITIVES_GENERATED: return glesp_query_create_counter(heap, &heap->counter, kind, name);
    // Elapsed-time and timestamp queries both take this branch. A new counter kind needs its own
    // case, or it would be given timer chunks.
    default: return glesp_query_create_timer(heap, kind, name);
    }
}

gles_query *glesp_lookup(gles_context *ctx, GLuint name, int *known)
{
    // There are three outcomes: a record, a name that was generated but never begun (null with
    // *known set), and an unknown name. The caller must hold the map's mutex and gets no reference
    // of its own.
    gles_shared_object *object = nullptr;
    const int in_map = gles_object_namespace_lookup(&ctx->query.names, name, &object);
    if (known)
        *known = in_map;
    return reinterpret_cast<gles_query *>(object);
}

/* A new record of `kind` in place of `old` under the same name; the name's
 * reference on `old` is dropped. Null with nothing changed. */
gles_query *glesp_query_replace(gles_context *ctx, gles_query *old, uint32_t kind)
{
    // Called with the map's mutex held. The new record is made first, so running out of memory
    // leaves the old one in place under its name.
    gles_query *q = glesp_query_new(ctx, kind, old->name);
    if (!q)
        return nullptr;
    q->label = old->label; /* the label belongs to the name */
    old->label = nullptr;
    if (!gles_object_namespace_insert(&ctx->query.names, old->name, reinterpret_cast<gles_shared_object *>(q))) {
        // The label is handed back before the new record is released, as destroying that record
        // would free the label as well.
        old->label = q->label;
        q->label = nullptr;
        gles_query_release(q);
        return nullptr;
    }
    // Drops only the name's reference. Pending work that holds the old record keeps it alive until
    // it has finished, though its result can no longer be reached by name.
    gles_query_release(old);
    return q;
}

bool glesp_slot_busy(const gles_context *ctx, uint32_t kind)
{
    const uint32_t mask = ctx->query.active_mask;
    // The two occlusion kinds exclude each other. With the conservative query active the mask is
    // 2, and 2 & 3 is nonzero, so beginning the other occlusion kind finds the slot busy.
    if (kind <= GLES_QUERY_ANY_SAMPLES_CONSERVATIVE)
        return (mask & 3u) != 0;
    return (mask & (1u << kind)) != 0;
}

/* glBeginQuery and glQueryCounterEXT once the target's checks passed:
 * finds, makes or replaces the record of `id`, starts it and puts it in
 * slot `kind`. 1, or 0 with the error recorded and the slots unchanged. */
int glesp_begin(gles_context *ctx, uint32_t kind, GLuint id)
{
    if (id == 0) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_ZERO);
        return 0;
    }
    gles_object_namespace *ns = &ctx->query.names;
    pthread_mutex_lock(&ns->mutex);
    int known = 0;
    gles_query *q = glesp_lookup(ctx, id, &known);
    bool fresh = false;
    if (q) {
        // Classes are compared, not kinds, so the two occlusion targets may swap. An elapsed-time
        // name has class 3 and a timestamp name class 4, so those two may not.
        if (gles_query_kind_class(q->kind) != gles_query_kind_class(kind)) {
            pthread_mutex_unlock(&ns->mutex);
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_MISMATCH);
            return 0;
        }
        /* A record still held by pending work (or of the other occlusion
         * kind) gives way to a new one: a new measurement never disturbs a
         * pending one. */
        if (__atomic_load_n(&q->ref, __ATOMIC_ACQUIRE) >= 2 || q->kind != kind) {
            // The name accounts for one reference, so a count of 1 lets the record be reused in
            // place, while 2 means that something else still holds it.
            q = glesp_query_replace(ctx, q, kind);
            if (!q) {
                pthread_mutex_unlock(&ns->mutex);
                gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
                return 0;
            }
        }
    } else {
        if (!known) {
            pthread_mutex_unlock(&ns->mutex);
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_GEN);
            return 0;
        }
        q = glesp_query_new(ctx, kind, id);
        if (!q) {
            pthread_mutex_unlock(&ns->mutex);
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
            return 0;
        }
        // A fresh record is not in the map yet. It goes in only after a successful start, so a
        // failed begin leaves the name generated but without an object.
        fresh = true;
    }
    pthread_mutex_unlock(&ns->mutex);

    if (!gles_query_start(ctx, q)) {
        // Undoes whatever the start managed to do. A fresh record is then destroyed by dropping
        // its only reference, while an existing one stays with its name.
        gles_query_abort(ctx, q);
        if (fresh)
            gles_query_release(q);
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    if (fresh) {
        pthread_mutex_lock(&ns->mutex);
        const int inserted = gles_object_namespace_insert(ns, id, reinterpret_cast<gles_shared_object *>(q));
        pthread_mutex_unlock(&ns->mutex);
        if (!inserted) {
            // The query has already started here, so it must be aborted before its last reference
            // goes.
            gles_query_abort(ctx, q);
            gles_query_release(q);
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
            return 0;
        }
    }
    // The slot's own reference. It keeps the record alive if the application deletes the name
    // while the query is active.
    gles_query_retain(q);
    ctx->query.active[kind] = q;
    ctx->query.active_mask |= 1u << kind;
    // Must come after the mask change, since the draw flags are worked out from the mask.
    gles_query_update_activity(ctx);
    return 1;
}

/* Takes the query out of slot `kind`. */
void glesp_clear_slot(gles_context *ctx, uint32_t kind)
{
    gles_query *q = ctx->query.active[kind];
    // The slot, the mask and the draw flags are settled before the release, which may destroy the
    // record. An empty slot is accepted, as context teardown calls this for every kind.
    ctx->query.active[kind] = nullptr;
    ctx->query.active_mask &= ~(1u << kind);
    gles_query_update_activity(ctx);
    if (q)
        gles_query_release(q);
}

void glesp_release_named(gles_shared_object *object, void *)
{
    gles_query_release(reinterpret_cast<gles_query *>(object));
}

/* The checks and the value of every glGetQueryObject*: 1 with *value set,
 * 0 with the error recorded. */
int glesp_get_object(gles_context *ctx, GLuint id, GLenum pname, const void *params, uint64_t *value)
{
    gles_query *q = nullptr;
    if (id != 0) {
        pthread_mutex_lock(&ctx->query.names.mutex);
        q = glesp_lookup(ctx, id, nullptr);
        // The reference is taken while the mutex still protects the lookup, so the record survives
        // a deletion of its name during the poll below. A name that was generated but never begun
        // has no record and ends in the same error as an unknown one.
        if (q)
            gles_query_retain(q);
        pthread_mutex_unlock(&ctx->query.names.mutex);
    }
    if (!q) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_INVALID);
        return 0;
    }
    int ok = 0;
    if (pname != GL_QUERY_RESULT && pname != GL_QUERY_RESULT_AVAILABLE) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
    } else if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
    } else {
        bool active = false;
        // Compares records and not names, so an active query is found in whichever slot it
        // occupies.
        for (gles_query *slot : ctx->query.active)
            active = active || slot == q;
        if (active) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_IS_ACTIVE);
        } else if (pname == GL_QUERY_RESULT_AVAILABLE) {
            if (__atomic_load_n(&q->available, __ATOMIC_ACQUIRE) != 1)
                gles_query_poll(ctx, q, 0);
            *value = __atomic_load_n(&q->available, __ATOMIC_ACQUIRE) == 1 ? 1 : 0;
            ok = 1;
        } else {
            // Here the poll is called with 1, where the availability query passes 0. The flag is
            // not read again afterwards, so this poll must not return before the result is in
            // place.
            if (__atomic_load_n(&q->available, __ATOMIC_ACQUIRE) != 1)
                gles_query_poll(ctx, q, 1);
            // result is read without an atomic load; the fence keeps that read after the load of
            // available. A thread that has seen the flag set therefore also sees the result stored
            // before it.
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            *value = q->result;
            ok = 1;
        }
    }
    // Every path after the lookup ends here, including the failing ones. This may be the last
    // reference if the name has been deleted meanwhile.
    gles_query_release(q);
    return ok;
}

template <typename T> void glesp_get_object_as(gles_context *ctx, GLuint id, GLenum pname, T *params, uint32_t type)
{
    // Results are held as 64 bits whatever the caller's type. An elapsed time above 4294967295 ns,
    // about 4.29 s, does not fit a 32-bit output, and gles_convert_values decides what is stored
    // then.
    uint64_t value = 0;
    if (glesp_get_object(ctx, id, pname, params, &value))
        gles_convert_values(params, type, &value, GLES_VALUE_UINT64, 1);
}

} // namespace

uint32_t gles_query_kind_class(uint32_t kind)
{
    // A kind out of range gets GLES_QUERY_CLASSES instead of reading past the end of the table.
    return kind < GLES_QUERY_KINDS ? glesp_query_classes[kind] : GLES_QUERY_CLASSES;
}

void gles_query_retain(gles_query *query)
{
    // Relaxed order is enough for adding a reference, because the caller already has one or holds
    // the mutex that protects the name's.
    __atomic_add_fetch(&query->ref, 1, __ATOMIC_RELAXED);
}

void gles_query_release(gles_query *query)
{
    // Acquire-release order makes the writes of all earlier holders visible to the thread that
    // destroys the record. Null is ignored, which gles_delete_queries relies on.
    if (query && __atomic_sub_fetch(&query->ref, 1, __ATOMIC_ACQ_REL) == 0)
        glesp_query_destroy(query);
}

void gles_query_update_activity(gles_context *ctx)
{
    // The flags are rebuilt from the mask each time and not toggled, so repeated calls do no harm.
    // With mask 2 only the occlusion flag is set.
    const uint32_t mask = ctx->query.active_mask;
    uint32_t bits = 0;
    if (mask & 3u)
        bits |= GLES_DRAW_FLAG_OCCLUSION_QUERY;
    if (mask & (1u << GLES_QUERY_PRIMITIVES_WRITTEN))
        bits |= GLES_DRAW_FLAG_WRITTEN_QUERY;
    if (mask & (1u << GLES_QUERY_PRIMITIVES_GENERATED))
        bits |= GLES_DRAW_FLAG_GENERATED_QUERY;
    /* Frames take time-stamp samples exactly while an elapsed-time query
     * is active (the counter's slot is empty between calls). */
    if (mask & (1u << GLES_QUERY_TIME_ELAPSED))
        bits |= GLES_DRAW_FLAG_TIMER_QUERY;
    // The second argument lists the four bits owned by queries, so that cleared ones are reset and
    // the other draw flags keep their values.
    glesp_set_bits(&ctx->draw_flags,
                   GLES_DRAW_FLAG_OCCLUSION_QUERY | GLES_DRAW_FLAG_WRITTEN_QUERY | GLES_DRAW_FLAG_GENERATED_QUERY |
                       GLES_DRAW_FLAG_TIMER_QUERY,
                   bits);
}

/* ---- Context life ---- */

int gles_query_state_init(gles_context *ctx)
{
    gles_query_context_state &s = ctx->query;
    // Clearing everything first lets gles_query_state_term clean up after a failure at any later
    // step.
    memset(&s, 0, sizeof(s));
    int status = gles_object_namespace_init(ctx, &s.names);
    if (status != 0)
        return status;
    s.names_ready = 1;
    /* From the common context's heap: records completing after the
     * context's end still give their memory back to it. */
    gles_query_heap *heap =
        static_cast<gles_query_heap *>(cmem_heap_alloc(cmem_cctx_default_heap(ctx->cctx), sizeof(gles_query_heap)));
    if (!heap) {
        gles_query_state_term(ctx);
        return 2;
    }
    memset(heap, 0, sizeof(*heap));
    // The initial reference is the context's own, dropped in gles_query_state_term.
    cutils_refcount_init(&heap->ref, glesp_heap_destroy);
    status = cmem_heap_init(&heap->cpu, ctx->cctx, GLESP_QUERY_HEAP_EXPONENT, GLESP_QUERY_CPU_CHANNEL);
    if (status != 0) {
        // Freed directly and not through the reference count, because glesp_heap_destroy would end
        // a cpu heap that never came up. s.heap is still null, so the term call leaves this
        // structure alone.
        cmem_heap_free(heap);
        gles_query_state_term(ctx);
        return status;
    }
    s.heap = heap;
    heap->unit_count = cctx_core_count(ctx->cctx);
    // 64 bytes per core, so 8 cores take 512 bytes for each occlusion query. The pool setup below
    // falls back to 64 if the core count is 0.
    heap->occlusion_size = heap->unit_count * 64u;
    // The order fixes the bits of pools_ready that glesp_heap_destroy tests: 1 for occlusion, 2
    // for timer, 4 for counter. Both places must change together.
    cmem_tagged_heap *const pools[3] = { &heap->occlusion, &heap->timer, &heap->counter };
    const size_t sizes[3] = { heap->occlusion_size ? heap->occlusion_size : 64u, GLES_QUERY_TIMER_CHUNK_SIZE,
                              GLES_QUERY_COUNTER_SIZE };
    const uint32_t flags[3] = { GLESP_QUERY_GPU_FLAGS, GLESP_QUERY_GPU_FLAGS, GLESP_QUERY_COUNTER_FLAGS };
    for (uint32_t i = 0; i < 3; ++i) {
        status = cmem_tagged_heap_init(pools[i], ctx->cctx, sizes[i], flags[i]);
        if (status != 0) {
            gles_query_state_term(ctx);
            return status;
        }
        // Set only after the pool is up; i = 2 adds bit 4.
        heap->pools_ready |= (uint8_t)(1u << i);
    }
    return 0;
}

void gles_query_state_term(gles_context *ctx)
{
    gles_query_context_state &s = ctx->query;
    // The slots go first, then the names, and the context's heap reference last. Records still
    // held by pending work keep the heap alive through their own references.
    for (uint32_t k = 0; k < GLES_QUERY_KINDS; ++k)
        glesp_clear_slot(ctx, k);
    for (cmar_event *&event : s.last_ended) {
        cmar_event_release(event);
        event = nullptr;
    }
    gles_query_note_clear(&s.noted);
    if (s.names_ready) {
        pthread_mutex_lock(&s.names.mutex);
        // Drops each name's reference but leaves the entries in the map; ending the map afterwards
        // disposes of them.
        gles_object_namespace_foreach(&s.names, glesp_release_named, nullptr);
        pthread_mutex_unlock(&s.names.mutex);
        gles_object_namespace_term(&s.names);
        s.names_ready = 0;
    }
    if (s.heap)
        cutils_refcount_release(&s.heap->ref);
    // With the slots empty, names_ready 0 and the heap null, a second call finds nothing left to
    // release.
    s.heap = nullptr;
}

/* ---- Entry points ---- */

void gles_gen_queries(gles_context *ctx, GLsizei n, GLuint *ids)
{
    // Only names are handed out here; the record is made by the first glesp_begin, when its kind
    // is known.
    gles_object_names_gen(ctx, &ctx->query.names, n, ids);
}

void gles_delete_queries(gles_context *ctx, GLsizei n, const GLuint *ids)
{
    if (!gles_object_names_args(ctx, n, ids, 0))
        return;
    gles_object_namespace *ns = &ctx->query.names;
    pthread_mutex_lock(&ns->mutex);
    for (GLsizei i = 0; i < n; ++i) {
        /* An active query keeps its slot's reference until glEndQuery. */
        gles_query *q = ids[i] != 0 ? glesp_lookup(ctx, ids[i], nullptr) : nullptr;
        // The record is looked up before this call, as its name no longer leads to it afterwards.
        // Removing the entry does not drop the name's reference, so the release follows
        // separately. A repeated id finds no record the second time, and the null release does
        // nothing.
        gles_object_namespace_delete(ns, ids[i]);
        gles_query_release(q);
    }
    pthread_mutex_unlock(&ns->mutex);
}

GLboolean gles_is_query(gles_context *ctx, GLuint id)
{
    // A generated name counts as a query only once it has a record, that is, after its first
    // successful begin.
    return gles_object_names_has_object(&ctx->query.names, id) ? GL_TRUE : GL_FALSE;
}

void gles_begin_query(gles_context *ctx, GLenum target, GLuint id)
{
    const int kind = glesp_query_kind_of(target);
    if (kind < 0) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    // The target is tested before the id, so a busy target is reported even if the id is invalid
    // too.
    if (glesp_slot_busy(ctx, (uint32_t)kind)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_ACTIVE);
        return;
    }
    glesp_begin(ctx, (uint32_t)kind, id);
}

void gles_end_query(gles_context *ctx, GLenum target)
{
    const int kind = glesp_query_kind_of(target);
    if (kind < 0) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    // The exact kind is looked up, although the occlusion kinds share their busy test: a query
    // begun as GL_ANY_SAMPLES_PASSED cannot be ended with the conservative target, whose slot is
    // empty.
    gles_query *q = ctx->query.active[kind];
    if (!q) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_ZERO);
        return;
    }
    /* A failed end still takes the query out of its slot. */
    if (!gles_query_finish(ctx, q))
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
    glesp_clear_slot(ctx, (uint32_t)kind);
}

void gles_query_counter(gles_context *ctx, GLuint id, GLenum target)
{
    if (target != GL_TIMESTAMP_EXT) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    if (ctx->query.active[GLES_QUERY_TIMESTAMP]) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_ACTIVE);
        return;
    }
    /* The counter's record samples its frame at once and leaves its slot
     * before returning; the timer bit follows the elapsed-time slot only,
     * so an active elapsed-time query keeps sampling every frame. */
    if (!glesp_begin(ctx, GLES_QUERY_TIMESTAMP, id))
        return;
    // The record is taken from the slot, because glesp_begin may have made a new one or replaced
    // the one known under id.
    if (!gles_query_finish(ctx, ctx->query.active[GLES_QUERY_TIMESTAMP]))
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
    glesp_clear_slot(ctx, GLES_QUERY_TIMESTAMP);
}

void gles_get_queryiv(gles_context *ctx, GLenum target, GLenum pname, GLint *params)
{
    int kind = glesp_query_kind_of(target);
    // glesp_query_kind_of refuses the timestamp target for begin and end, so it is added here by
    // hand.
    if (target == GL_TIMESTAMP_EXT)
        kind = GLES_QUERY_TIMESTAMP;
    if (kind < 0) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    // For the timestamp target this gives 0, since gles_query_counter empties its slot before it
    // returns. The counter-bits answer depends on the kind alone: 64 for the two timer kinds and
    // 32 for the others.
    if (pname == GL_CURRENT_QUERY) {
        const gles_query *q = ctx->query.active[kind];
        *params = q ? (GLint)q->name : 0;
    } else if (pname == GL_QUERY_COUNTER_BITS_EXT) {
        *params = kind >= (int)GLES_QUERY_TIME_ELAPSED ? 64 : 32;
    } else {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
    }
}

void gles_get_query_objectiv(gles_context *ctx, GLuint id, GLenum pname, GLint *params)
{
    glesp_get_object_as(ctx, id, pname, params, GLES_VALUE_INT);
}

void gles_get_query_objectuiv(gles_context *ctx, GLuint id, GLenum pname, GLuint *params)
{
    glesp_get_object_as(ctx, id, pname, params, GLES_VALUE_UINT);
}

void gles_get_query_objecti64v(gles_context *ctx, GLuint id, GLenum pname, GLint64 *params)
{
    glesp_get_object_as(ctx, id, pname, params, GLES_VALUE_INT64);
}

void gles_get_query_objectui64v(gles_context *ctx, GLuint id, GLenum pname, GLuint64 *params)
{
    glesp_get_object_as(ctx, id, pname, params, GLES_VALUE_UINT64);
}

void gles_query_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn)
{
    gles_object_namespace *ns = &ctx->query.names;
    pthread_mutex_lock(&ns->mutex);
    gles_query *q = name != 0 ? glesp_lookup(ctx, name, nullptr) : nullptr;
    // fn runs under the mutex, so the record cannot be deleted while its label is read or
    // replaced; fn must therefore not take this mutex itself. It receives null for name 0, an
    // unknown name or one never begun, and has to deal with that case.
    fn(ctx, q ? &q->label : nullptr, args);
    pthread_mutex_unlock(&ns->mutex);
}
