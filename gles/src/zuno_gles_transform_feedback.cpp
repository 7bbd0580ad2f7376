/* Transform feedback objects: names, binding, begin, pause, resume and end
 * with their checks, the buffer bindings the buffer code works on, and the
 * draw-time checks. The capture itself (a compute job after each draw) is
 * the draw path's. */
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/linker/src/zuno_link_limits.h"
#include "gles/src/zuno_gles_buffer_priv.h"
#include "gles/src/zuno_gles_priv.h"
#include "gles/src/zuno_gles_xfb_capture.h"
#include "surface/include/zuno_cobj_surface.h"

// Runs the life of a capture: begin pins the current program and the storages of the bound buffers
// in the object, pause and resume detach and reattach the object's records to the draw state, and
// end drops everything begin took. The context holds one reference for the default object and
// another for whichever object is bound, and the name table holds one for each named object. Draws
// go through a check against the records fixed at begin, and then add the pinned storages to their
// resource list. A flag in the context's draw flags tells whether the bound object is capturing.
#define GLESP_XFB_POOL_FLAGS (CMEM_CHANNEL(23) | 0x80Fu)

#define GLESP_MSG_NOT_GEN 147u      /* "the name has not been generated" */
#define GLESP_MSG_DELETE_ACTIVE 213u /* "cannot delete a transform feedback object which has ... active" */
#define GLESP_MSG_XFB_TARGET 216u       /* "<target> must be GL_TRANSFORM_FEEDBACK" */
#define GLESP_MSG_BIND_ACTIVE 218u  /* "cannot bind a new transform feedback object while ..." */
#define GLESP_MSG_MODE 219u         /* "<primitiveMode> is invalid" */
#define GLESP_MSG_ACTIVE 221u       /* "transform feedback operation is already active" */
#define GLESP_MSG_INACTIVE 222u     /* "transform feedback operation is already inactive" */
#define GLESP_MSG_PAUSE 223u        /* "... not active or is active and already paused" */
#define GLESP_MSG_RESUME 224u       /* "... not active or is active and not paused" */
#define GLESP_MSG_DRAW_MODE 226u    /* "<mode> is not compatible with the primitive mode ..." */
#define GLESP_MSG_NO_SPACE 227u     /* "not enough space to perform primitive capture ..." */
#define GLESP_MSG_CHANGED 230u      /* "the program associated with transform feedback object has been changed" */
#define GLESP_MSG_NO_VERTEX 231u    /* "the current active program does not have a vertex shader to be used by XFB" */

namespace {

// Runs when the last reference goes. The cast relies on the reference count lying at the very
// start of the object.
void glesp_xfb_destroy(cutils_refcount *ref)
{
    gles_transform_feedback *x = reinterpret_cast<gles_transform_feedback *>(ref);
    if (x->generic)
        gles_object_release(x->generic);
    for (gles_indexed_binding &b : x->bindings)
        if (b.instance)
            gles_object_release(b.instance);
    // Storages are held only between a successful begin and the matching end, so an inactive
    // object has none to drop.
    if (x->active)
        for (cobj_surface_instance *&s : x->storages)
            if (s) {
                cobj_surface_instance_release(s);
                s = nullptr;
            }
    gles_xfb_capture_state_free(&x->capture);
    cstate_xfb_nop(&x->records);
    cmem_heap_free(x->label);
    cmem_heap_free(x);
}

// The zero fill is the valid idle state: inactive, not paused, no buffers, no program. The caller
// owns the first reference; null means the allocation failed.
gles_transform_feedback *glesp_xfb_create(gles_context *ctx, uint32_t name)
{
    gles_transform_feedback *x =
        static_cast<gles_transform_feedback *>(cmem_heap_alloc(ctx->heap, sizeof(gles_transform_feedback)));
    if (!x)
        return nullptr;
    memset(x, 0, sizeof(*x));
    cutils_refcount_init(&x->ref, glesp_xfb_destroy);
    x->name = name;
    x->heap = ctx->heap;
    cstate_xfb_clear(&x->records);
    return x;
}

void glesp_xfb_release(gles_transform_feedback *x)
{
    if (x)
        cutils_refcount_release(&x->ref);
}

// A name can be generated and still have no object, because the first bind creates it. `known`
// tells that case from a name that was never generated. Callers hold the namespace mutex.
gles_transform_feedback *glesp_lookup(gles_context *ctx, GLuint name, int *known)
{
    gles_shared_object *object = nullptr;
    const int in_map = gles_object_namespace_lookup(&ctx->xfb.names, name, &object);
    if (known)
        *known = in_map;
    return reinterpret_cast<gles_transform_feedback *>(object);
}

/* Brings the object's buffer instances up to what other contexts did. */
void glesp_sync_buffers(gles_transform_feedback *x)
{
    if (x->generic)
        gles_buffer_sync_instance(x->generic);
    for (gles_indexed_binding &b : x->bindings)
        if (b.instance)
            gles_buffer_sync_instance(b.instance);
}

/* Takes over the caller's reference of `x`. */
void glesp_bind(gles_context *ctx, gles_transform_feedback *x)
{
    gles_transform_feedback *old = ctx->xfb.bound;
    ctx->xfb.bound = x;
    glesp_sync_buffers(x);
    // Released last, since `old` may be `x` itself when an object is bound again; the reference
    // handed in then keeps it alive.
    glesp_xfb_release(old);
}

/* The program whose outputs a capture would take: the current program with
 * its link result, when it has a vertex stage; null after recording 231.
 * (Program pipelines are no candidate until they can be bound.) */
gles_program_instance *glesp_capture_candidate(gles_context *ctx, const gles_program_link_result **result)
{
    gles_program_instance *instance = ctx->program.current;
    const gles_program_link_result *r = ctx->program.current_result;
    if (!instance || !r || !(r->stage_mask & (1u << GLES_STAGE_VERTEX))) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NO_VERTEX);
        return nullptr;
    }
    *result = r;
    return instance;
}

// Begin stores this value and resume compares it, which catches a change made to the program while
// the capture was paused.
uint32_t glesp_program_generation(const gles_program_instance *instance)
{
    return __atomic_load_n(&gles_program_of(instance)->base.version, __ATOMIC_ACQUIRE);
}

// Clearing each slot makes a repeated call harmless and keeps the destroy function from releasing
// a storage twice.
void glesp_release_storages(gles_transform_feedback *x)
{
    for (cobj_surface_instance *&s : x->storages)
        if (s) {
            cobj_surface_instance_release(s);
            s = nullptr;
        }
}

/* The capture records of bindings 0 .. count - 1 from their buffers; 1, or
 * 0 with the error recorded and no storage kept. */
int glesp_take_buffers(gles_context *ctx, gles_transform_feedback *x, uint32_t count)
{
    cstate_xfb_clear(&x->records);
    for (uint32_t i = 0; i < count && i < GLES_TRANSFORM_FEEDBACK_BUFFER_BINDINGS; ++i) {
        gles_indexed_binding &b = x->bindings[i];
        const uint64_t size = gles_xfb_binding_capture_size(x, i);
        // A missing or empty binding does not fail the begin. It gets no record, and
        // gles_xfb_check_draw rejects the first non-empty draw that needs it.
        if (!b.instance || size == 0)
            continue;
        gles_buffer *buffer = gles_buffer_of(b.instance);
        // Read before the prepare step, so that the range is published below only if the version
        // is still the same once the mutex is held.
        const uint32_t before = __atomic_load_n(&buffer->base.version, __ATOMIC_ACQUIRE);
        if (!gles_buffer_prepare_gpu_write(b.instance) || !b.instance->storage) {
            if (!b.instance->storage)
                gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_GPU_MEMORY);
            // Storages taken for lower bindings must go here: the object never becomes active
            // after this failure, and neither end nor destroy would release them.
            glesp_release_storages(x);
            cstate_xfb_clear(&x->records);
            return 0;
        }
        pthread_mutex_lock(&buffer->base.mutex);
        if (__atomic_load_n(&buffer->base.version, __ATOMIC_ACQUIRE) == before)
            glesp_buffer_publish(buffer, b.offset, size);
        pthread_mutex_unlock(&buffer->base.mutex);
        b.instance->base.version = __atomic_load_n(&buffer->base.version, __ATOMIC_ACQUIRE);
        // The object keeps its own reference, so the surface being written stays alive until the
        // end even if the binding is replaced in the meantime.
        cobj_surface_instance_retain(b.instance->storage);
        x->storages[i] = b.instance->storage;
        // The record starts at the binding's offset inside the buffer, so offsets counted in the
        // record are relative to the binding and not to the buffer.
        cstate_xfb_set_buffer(&x->records, i, gles_buffer_gpu_address(b.instance) + b.offset, size);
    }
    return 1;
}

// Mirrors "the bound object is active and not paused", so whatever changes one of these conditions
// has to update the flag as well.
void glesp_set_active_bit(gles_context *ctx, int on)
{
    glesp_set_flag(&ctx->draw_flags, GLES_DRAW_FLAG_XFB_ACTIVE, on);
}

void glesp_xfb_begin(gles_context *ctx, gles_transform_feedback *x, uint32_t mode)
{
    if (x->active) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_ACTIVE);
        return;
    }
    const gles_program_link_result *result = nullptr;
    gles_program_instance *program = glesp_capture_candidate(ctx, &result);
    if (!program)
        return;
    // Everything that can fail comes before this point or in this call, so a refused begin leaves
    // the object inactive and the draw state untouched.
    if (!glesp_take_buffers(ctx, x, gles_program_xfb_buffer_count(result)))
        return;
    x->primitive_mode = mode;
    gles_xfb_capture_restart(&x->capture);
    // Each begin captures from the start of its bindings; only pause and resume carry the offsets
    // on.
    cstate_xfb_reset_offsets(&x->records);
    cstate_set_transform_feedback(&ctx->draw_state, &x->records);
    // This reference keeps the program alive when another one becomes current during a pause.
    // glesp_xfb_end gives it back.
    cutils_refcount_retain(&program->base.ref);
    x->program = program;
    x->program_generation = glesp_program_generation(program);
    gles_program_xfb_use_add(program);
    x->active = 1;
    x->paused = 0;
    glesp_set_active_bit(ctx, 1);
}

// Also called during context teardown for objects that are not bound, so it checks what the draw
// state and the bound slot refer to before changing them.
void glesp_xfb_end(gles_context *ctx, gles_transform_feedback *x)
{
    glesp_release_storages(x);
    if (x->program) {
        // The use count goes down first, because the release may destroy the program.
        gles_program_xfb_use_remove(x->program);
        gles_object_release(&x->program->base);
    }
    x->program = nullptr;
    x->program_generation = 0;
    x->pipeline_counter = 0;
    x->capture.index_attribute = x->capture.index_buffer = x->capture.vertex_data = 0;
    cstate_xfb_reset_offsets(&x->records);
    // A paused object is already detached, and the draw state may by now point to the records of
    // another object, which must stay attached.
    if (ctx->draw_state.xfb == &x->records)
        cstate_set_transform_feedback(&ctx->draw_state, nullptr);
    cstate_set_xfb_flag(&ctx->draw_state, 0);
    x->paused = 0;
    x->active = 0;
    x->primitive_mode = 0;
    // The flag describes the bound object only, so ending some other object leaves it alone.
    if (ctx->xfb.bound == x)
        glesp_set_active_bit(ctx, 0);
}

// Callback for the walk over the name table at teardown, with the context as `user`. It ends a
// capture left open, then drops the reference the table held.
void glesp_end_named(gles_shared_object *object, void *user)
{
    gles_transform_feedback *x = reinterpret_cast<gles_transform_feedback *>(object);
    if (x->active)
        glesp_xfb_end(static_cast<gles_context *>(user), x);
    glesp_xfb_release(x);
}

// Both heaps can be torn down without a check, because the reference count is set up only after
// both were initialized.
void glesp_pool_destroy(cutils_refcount *ref)
{
    gles_xfb_pool *pool = reinterpret_cast<gles_xfb_pool *>(ref);
    cmem_tagged_heap_term(&pool->blocks);
    cmem_tagged_heap_term(&pool->wide_blocks);
    cmem_heap_free(pool);
}

} // namespace

/* ---- Program services ---- */

uint32_t gles_program_xfb_buffer_count(const gles_program_link_result *result)
{
    if (!result)
        return 0;
    // The cap keeps callers that loop over the count within four buffers.
    return result->xfb_buffer_count < 4 ? result->xfb_buffer_count : 4;
}

void gles_program_xfb_layout(gles_program_link_result *result)
{
    result->xfb_buffer_count = 0;
    memset(result->xfb_strides, 0, sizeof(result->xfb_strides));
    const link_program *program = result->instance ? result->instance->program : nullptr;
    const link_xfb_varyings *xfb = program && program->summary ? &program->summary->xfb : nullptr;
    // Leaving here keeps the count at 0: a begin with such a program takes no buffers and a draw
    // has no records to check.
    if (!xfb || xfb->count == 0 || !xfb->symbols)
        return;
    /* Every captured component takes 4 bytes; the link bounded the counts. */
    const bool separate = xfb->buffer_mode == 1;
    // Separate mode gives each varying its own buffer, at most four; otherwise all share buffer 0.
    // Varyings of 4 and 2 components give strides of 16 and 8 bytes when separate, and one stride
    // of 24 when interleaved.
    const uint32_t buffers = separate ? (xfb->count < 4 ? xfb->count : 4) : 1;
    for (uint32_t j = 0; j < xfb->count; ++j) {
        const uint32_t i = separate ? j : 0;
        if (i >= buffers)
            break;
        // A varying without a symbol adds no bytes, though in separate mode it still takes up its
        // buffer index.
        const uint64_t bytes = 4 * (xfb->symbols[j] ? link_type_component_count(xfb->symbols[j]) : 0);
        const uint64_t stride = result->xfb_strides[i] + bytes;
        // Saturates instead of wrapping. A wrapped stride would look small and let the draw check
        // accept more vertices than the buffer can hold.
        result->xfb_strides[i] = stride < UINT32_MAX ? (uint32_t)stride : UINT32_MAX;
    }
    result->xfb_buffer_count = buffers;
}

void gles_program_xfb_use_add(gles_program_instance *instance)
{
    instance->xfb_use++;
}

void gles_program_xfb_use_remove(gles_program_instance *instance)
{
    // The guard keeps an unmatched remove from taking the count below zero.
    if (instance->xfb_use)
        instance->xfb_use--;
}

/* ---- Context life ---- */

int gles_xfb_state_init(gles_context *ctx)
{
    gles_xfb_context_state &s = ctx->xfb;
    // Zeroed first so that gles_xfb_state_term can run after a failure at any later step and skip
    // what was not yet made.
    memset(&s, 0, sizeof(s));
    int status = gles_object_namespace_init(ctx, &s.names);
    if (status != 0)
        return status;
    // Tells the teardown that the name table exists and has to be walked and terminated.
    s.names_ready = 1;
    gles_xfb_pool *pool = static_cast<gles_xfb_pool *>(cmem_heap_alloc(ctx->heap, sizeof(gles_xfb_pool)));
    if (!pool) {
        gles_xfb_state_term(ctx);
        return 2;
    }
    memset(pool, 0, sizeof(*pool));
    status = cmem_tagged_heap_init(&pool->blocks, ctx->cctx, GLES_XFB_POOL_BLOCK, GLESP_XFB_POOL_FLAGS);
    if (status == 0) {
        status = cmem_tagged_heap_init(&pool->wide_blocks, ctx->cctx, GLES_XFB_POOL_WIDE_BLOCK, GLESP_XFB_POOL_FLAGS);
        // The first heap is up at this point and nothing else would release it.
        if (status != 0)
            cmem_tagged_heap_term(&pool->blocks);
    }
    if (status != 0) {
        // The pool is not yet stored in the state, so the teardown cannot find it and it is freed
        // by hand.
        cmem_heap_free(pool);
        gles_xfb_state_term(ctx);
        return status;
    }
    cutils_refcount_init(&pool->ref, glesp_pool_destroy);
    s.pool = pool;
    gles_xfb_capture_programs_init(ctx);
    s.default_object = glesp_xfb_create(ctx, 0);
    if (!s.default_object) {
        gles_xfb_state_term(ctx);
        return 2;
    }
    // The default object now has two references, one for default_object and one for the bound
    // slot. The teardown drops both.
    cutils_refcount_retain(&s.default_object->ref);
    s.bound = s.default_object;
    return 0;
}

void gles_xfb_state_term(gles_context *ctx)
{
    gles_xfb_context_state &s = ctx->xfb;
    // An open capture is ended while the object is still referenced; this hands back the program
    // and the storages, and resets the draw state.
    if (s.default_object && s.default_object->active)
        glesp_xfb_end(ctx, s.default_object);
    // If a named object is bound, the name table still has its own reference, so the object lives
    // on until the walk below ends and releases it.
    glesp_xfb_release(s.bound);
    s.bound = nullptr;
    glesp_xfb_release(s.default_object);
    s.default_object = nullptr;
    gles_xfb_capture_programs_term(ctx);
    if (s.pool)
        cutils_refcount_release(&s.pool->ref);
    s.pool = nullptr;
    if (s.names_ready) {
        pthread_mutex_lock(&s.names.mutex);
        gles_object_namespace_foreach(&s.names, glesp_end_named, ctx);
        pthread_mutex_unlock(&s.names.mutex);
        // Terminated after the unlock, since the mutex belongs to the table itself.
        gles_object_namespace_term(&s.names);
        s.names_ready = 0;
    }
    glesp_set_active_bit(ctx, 0);
}

/* ---- Entry points ---- */

void gles_gen_transform_feedbacks(gles_context *ctx, GLsizei n, GLuint *ids)
{
    gles_object_names_gen(ctx, &ctx->xfb.names, n, ids);
}

void gles_delete_transform_feedbacks(gles_context *ctx, GLsizei n, const GLuint *ids)
{
    if (!gles_object_names_args(ctx, n, ids, 0))
        return;
    gles_object_namespace *ns = &ctx->xfb.names;
    pthread_mutex_lock(&ns->mutex);
    for (GLsizei i = 0; i < n; ++i) {
        // A first pass over all names makes the call all or nothing: with ids 3 and 5, where 5 is
        // active, 3 survives too. The mutex stays held through both passes, so the table cannot
        // change between them.
        const gles_transform_feedback *x = ids[i] != 0 ? glesp_lookup(ctx, ids[i], nullptr) : nullptr;
        if (x && x->active) { /* paused or not: nothing is deleted */
            pthread_mutex_unlock(&ns->mutex);
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_DELETE_ACTIVE);
            return;
        }
    }
    for (GLsizei i = 0; i < n; ++i) {
        if (ids[i] == 0)
            continue;
        gles_transform_feedback *x = glesp_lookup(ctx, ids[i], nullptr);
        if (x && x == ctx->xfb.bound) {
            // glesp_bind takes over a reference, so one is added for the bound slot and
            // default_object keeps its own. The draw state needs no update because the first pass
            // has shown `x` to be inactive.
            cutils_refcount_retain(&ctx->xfb.default_object->ref);
            glesp_bind(ctx, ctx->xfb.default_object);
        }
        gles_object_namespace_delete(ns, ids[i]);
        // Drops the table's reference after the name is gone. An id listed twice finds no object
        // the second time, and the release accepts null.
        glesp_xfb_release(x);
    }
    pthread_mutex_unlock(&ns->mutex);
}

GLboolean gles_is_transform_feedback(gles_context *ctx, GLuint id)
{
    return gles_object_names_has_object(&ctx->xfb.names, id) ? GL_TRUE : GL_FALSE;
}

void gles_bind_transform_feedback(gles_context *ctx, GLenum target, GLuint id)
{
    if (target != GL_TRANSFORM_FEEDBACK) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_XFB_TARGET);
        return;
    }
    const gles_transform_feedback *bound = ctx->xfb.bound;
    if (!bound) { /* a context without transform feedback state */
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_GEN);
        return;
    }
    // Switching is allowed when the capture is paused; the object then keeps its program, storages
    // and offsets until it is bound again and resumed.
    if (bound->active && !bound->paused) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_BIND_ACTIVE);
        return;
    }
    gles_transform_feedback *x = ctx->xfb.default_object;
    if (id != 0) {
        gles_object_namespace *ns = &ctx->xfb.names;
        pthread_mutex_lock(&ns->mutex);
        int known = 0;
        x = glesp_lookup(ctx, id, &known);
        if (!x && known) {
            // The first bind of a generated name creates its object. The table takes over the
            // initial reference, and if the insert fails that reference is dropped here.
            x = glesp_xfb_create(ctx, id);
            if (x && !gles_object_namespace_insert(ns, id, reinterpret_cast<gles_shared_object *>(x))) {
                glesp_xfb_release(x);
                x = nullptr;
            }
            if (!x) {
                pthread_mutex_unlock(&ns->mutex);
                gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
                return;
            }
        }
        pthread_mutex_unlock(&ns->mutex);
        if (!x) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_GEN);
            return;
        }
    }
    // This reference is for the bound slot and comes on top of the one held by the table or by
    // default_object.
    cutils_refcount_retain(&x->ref);
    glesp_bind(ctx, x);
    /* The draw state follows the bound object's capture. */
    cstate_set_transform_feedback(&ctx->draw_state, x->active && !x->paused ? &x->records : nullptr);
    glesp_set_active_bit(ctx, x->active && !x->paused);
}

void gles_begin_transform_feedback(gles_context *ctx, GLenum primitiveMode)
{
    // Only the three basic modes are stored at begin, and the switch in gles_xfb_check_draw relies
    // on that.
    if (primitiveMode != GL_POINTS && primitiveMode != GL_LINES && primitiveMode != GL_TRIANGLES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_MODE);
        return;
    }
    if (!ctx->xfb.bound) { /* a context without transform feedback state */
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NO_VERTEX);
        return;
    }
    glesp_xfb_begin(ctx, ctx->xfb.bound, primitiveMode);
}

void gles_end_transform_feedback(gles_context *ctx)
{
    gles_transform_feedback *x = ctx->xfb.bound;
    if (!x || !x->active) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_INACTIVE);
        return;
    }
    glesp_xfb_end(ctx, x);
}

void gles_pause_transform_feedback(gles_context *ctx)
{
    gles_transform_feedback *x = ctx->xfb.bound;
    if (!x || !x->active || x->paused) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_PAUSE);
        return;
    }
    // Only the draw state's pointer and the flag are withdrawn. The records keep their offsets, so
    // a resume goes on writing where the capture stopped.
    cstate_set_transform_feedback(&ctx->draw_state, nullptr);
    x->paused = 1;
    glesp_set_active_bit(ctx, 0);
}

void gles_resume_transform_feedback(gles_context *ctx)
{
    gles_transform_feedback *x = ctx->xfb.bound;
    if (!x || !x->active || !x->paused) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_RESUME);
        return;
    }
    const gles_program_link_result *result = nullptr;
    gles_program_instance *program = glesp_capture_candidate(ctx, &result);
    if (!program)
        return;
    // The pointer alone is not enough: the same program may have changed during the pause. If
    // begin stored version 5 and the counter now reads 6, the resume is refused and the capture
    // stays paused.
    if (program != x->program || glesp_program_generation(program) != x->program_generation) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_CHANGED);
        return;
    }
    cstate_set_transform_feedback(&ctx->draw_state, &x->records);
    x->paused = 0;
    glesp_set_active_bit(ctx, 1);
}

void gles_transform_feedback_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn)
{
    gles_object_namespace *ns = &ctx->xfb.names;
    pthread_mutex_lock(&ns->mutex);
    gles_transform_feedback *x = name != 0 ? glesp_lookup(ctx, name, nullptr) : nullptr;
    // The callback also runs for an unknown name, with a null label slot. The mutex stays held
    // meanwhile, as a delete takes the same mutex and could free the object that holds the slot.
    fn(ctx, x ? &x->label : nullptr, args);
    pthread_mutex_unlock(&ns->mutex);
}

/* ---- Buffer bindings ---- */

gles_buffer_instance *gles_xfb_get_generic_buffer(gles_context *ctx)
{
    return ctx->xfb.bound ? ctx->xfb.bound->generic : nullptr;
}

void gles_xfb_set_generic_buffer(gles_context *ctx, gles_buffer_instance *buffer)
{
    // Takes over the caller's reference to `buffer`: it is either stored in the object or, with no
    // object bound, released.
    gles_transform_feedback *x = ctx->xfb.bound;
    if (!x) { /* no object to hold it */
        if (buffer)
            gles_object_release(buffer);
        return;
    }
    gles_buffer_instance *old = x->generic;
    x->generic = buffer;
    if (old)
        gles_object_release(old);
}

gles_indexed_binding *gles_xfb_get_bindings(gles_context *ctx)
{
    return ctx->xfb.bound ? ctx->xfb.bound->bindings : nullptr;
}

int gles_xfb_bound_is_active(gles_context *ctx)
{
    return ctx->xfb.bound && ctx->xfb.bound->active;
}

// The size follows the buffer as it is now, while an open capture keeps the sizes its records were
// given at begin.
uint64_t gles_xfb_binding_capture_size(const gles_transform_feedback *x, uint32_t index)
{
    if (index >= GLES_TRANSFORM_FEEDBACK_BUFFER_BINDINGS)
        return 0;
    const gles_indexed_binding &b = x->bindings[index];
    if (!b.instance)
        return 0;
    if (!b.whole)
        return b.size;
    // A whole-buffer binding covers what lies behind its offset: 1000 bytes with offset 256 leave
    // 744. An offset at or past the end gives 0 instead of wrapping to a huge size.
    return b.instance->size > b.offset ? b.instance->size - b.offset : 0;
}

/* ---- Draw time ---- */

gles_transform_feedback *gles_xfb_get_bound(gles_context *ctx)
{
    return ctx->xfb.bound;
}

uint32_t gles_xfb_is_active(gles_context *ctx)
{
    // Stays nonzero during a pause, so a caller that wants to know whether output is being
    // captured must ask gles_xfb_is_paused too.
    return ctx->xfb.bound ? ctx->xfb.bound->active : 0;
}

uint32_t gles_xfb_is_paused(gles_context *ctx)
{
    return ctx->xfb.bound ? ctx->xfb.bound->paused : 0;
}

// Returns 1 when the draw may go on and 0 after recording an error. Overfilling a buffer is not an
// error; it only raises the flag in the draw state.
int gles_xfb_check_draw(gles_context *ctx, GLenum mode, uint64_t count)
{
    const gles_transform_feedback *x = ctx->xfb.bound;
    if (!x || !x->active)
        return 1;
    bool fits = false;
    // The range tests use the order of the GL values: lines, loop and strip are 1 to 3, and
    // triangles, strip and fan are 4 to 6.
    switch (x->primitive_mode) {
    case GL_POINTS: fits = mode == GL_POINTS; break;
    case GL_LINES: fits = mode >= GL_LINES && mode <= GL_LINE_STRIP; break;
    case GL_TRIANGLES: fits = mode >= GL_TRIANGLES && mode <= GL_TRIANGLE_FAN; break;
    default: break;
    }
    if (!fits) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_DRAW_MODE);
        return 0;
    }
    // An empty draw writes nothing, so it passes even when a buffer is missing.
    if (count == 0)
        return 1;
    /* Every buffer the program writes needs a record; one that the draw
     * would overfill is marked so the capture stops at its end. */
    const gles_program_link_result *result = x->program ? x->program->link_result : nullptr;
    const uint32_t buffers = gles_program_xfb_buffer_count(result);
    uint8_t overflow = 0;
    for (uint32_t i = 0; i < buffers; ++i) {
        const cstate_xfb_buffer &r = x->records.buffers[i];
        if (r.address == 0 || r.size == 0) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NO_SPACE);
            return 0;
        }
        const uint64_t stride = result->xfb_strides[i];
        // With size 100, offset 40 and stride 16, room is 60 and 60 / 16 = 3 vertices fit, so a
        // count of 4 overflows. Dividing avoids a product of count and stride that could leave 64
        // bits.
        const uint64_t room = r.size > r.offset ? r.size - r.offset : 0;
        if (stride != 0 && count > room / stride)
            overflow = 1;
    }
    /* Only raised here: once a draw since the begin captured by a job, the
     * later ones do too (begin clears it). */
    if (overflow)
        cstate_set_xfb_flag(&ctx->draw_state, 1);
    return 1;
}

int gles_xfb_add_resources(gles_context *ctx, gles_draw_request *request, uint32_t no_read)
{
    const gles_transform_feedback *x = ctx->xfb.bound;
    if (!x)
        return 1;
    for (uint32_t i = 0; i < GLES_TRANSFORM_FEEDBACK_BUFFER_BINDINGS; ++i) {
        // The slots are filled at begin and emptied at end, so an object without an open capture
        // adds nothing to the request.
        cobj_surface_instance *s = x->storages[i];
        if (!s)
            continue;
        // The binding may have lost its buffer since begin while the storage is still held; the
        // surface is then added without a tracker.
        cdeps_tracker *tracker = x->bindings[i].instance ? &x->bindings[i].instance->tracker : nullptr;
        if (!gles_resource_list_add(request, 0, GLES_RESOURCE_WRITE, s, tracker))
            return 0;
        // The same storage is entered a second time for reading unless the caller opts out. When
        // an add fails, the entries made so far stay in the request and 0 is returned.
        if (!no_read && !gles_resource_list_add(request, 1, GLES_RESOURCE_READ, s, tracker))
            return 0;
    }
    return 1;
}
