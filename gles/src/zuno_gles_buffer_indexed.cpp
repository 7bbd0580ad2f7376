/* Indexed buffer bindings: the numbered binding points of the uniform,
 * atomic-counter, shader-storage and transform-feedback targets. Uniform
 * bindings reach the draw state when they are made (and again when their
 * buffer gets new storage); atomic-counter and shader-storage bindings are
 * handed over at draw time when the program uses them. */
#include <string.h>

#include "gles/src/zuno_gles_buffer_priv.h"
#include "surface/include/zuno_cobj_surface.h"

#define GLESP_MSG_RANGE_INVALID 207u /* "invalid buffer range" */
#define GLESP_MSG_OFFSET_ALIGN 208u  /* "invalid buffer offset alignment" */
#define GLESP_MSG_SIZE_ALIGN 209u    /* "invalid buffer size alignment" */
#define GLESP_MSG_BINDING_POINT 210u /* "invalid buffer binding point" */
#define GLESP_MSG_XFB_ACTIVE 214u    /* "cannot bind a buffer to a transform feedback object which has ... active" */
#define GLESP_MSG_XFB_INDEX 228u     /* "<index> is greater than or equal to GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_ATTRIBS" */

namespace {

/* What one indexed target asks of its bindings. */
struct glesp_indexed_target {
    GLenum target;
    uint32_t kind;
    uint32_t count;
    uint32_t offset_align;
    uint32_t size_align; /* 1: any size */
    uint32_t index_message;
};

const glesp_indexed_target glesp_indexed_targets[] = {
    { GL_UNIFORM_BUFFER, GLES_BUFFER_SLOT_UNIFORM, GLES_UNIFORM_BUFFER_BINDINGS, 16, 1, GLESP_MSG_BINDING_POINT },
    { GL_ATOMIC_COUNTER_BUFFER, GLES_BUFFER_SLOT_ATOMIC_COUNTER, GLES_ATOMIC_COUNTER_BUFFER_BINDINGS, 4, 1,
      GLESP_MSG_BINDING_POINT },
    { GL_SHADER_STORAGE_BUFFER, GLES_BUFFER_SLOT_SHADER_STORAGE, GLES_SHADER_STORAGE_BUFFER_BINDINGS, 16, 1,
      GLESP_MSG_BINDING_POINT },
    { GL_TRANSFORM_FEEDBACK_BUFFER, GLES_BUFFER_SLOT_TRANSFORM_FEEDBACK, GLES_TRANSFORM_FEEDBACK_BUFFER_BINDINGS, 4, 4,
      GLESP_MSG_XFB_INDEX },
};

/* The bindings of slot kind `kind` and their number; null for other kinds. */
gles_indexed_binding *glesp_bindings(gles_context *ctx, uint32_t kind, uint32_t *count)
{
    gles_buffer_context_state &b = ctx->buffers;
    switch (kind) {
    case GLES_BUFFER_SLOT_UNIFORM:
        *count = GLES_UNIFORM_BUFFER_BINDINGS;
        return b.uniform;
    case GLES_BUFFER_SLOT_ATOMIC_COUNTER:
        *count = GLES_ATOMIC_COUNTER_BUFFER_BINDINGS;
        return b.atomic_counter;
    case GLES_BUFFER_SLOT_SHADER_STORAGE:
        *count = GLES_SHADER_STORAGE_BUFFER_BINDINGS;
        return b.shader_storage;
    case GLES_BUFFER_SLOT_TRANSFORM_FEEDBACK: {
        /* The bound transform feedback object holds them. */
        gles_indexed_binding *bindings = gles_xfb_get_bindings(ctx);
        *count = bindings ? GLES_TRANSFORM_FEEDBACK_BUFFER_BINDINGS : 0;
        return bindings;
    }
    default:
        *count = 0;
        return nullptr;
    }
}

gles_indexed_binding *glesp_binding(gles_context *ctx, uint32_t kind, uint32_t index)
{
    uint32_t count;
    gles_indexed_binding *bindings = glesp_bindings(ctx, kind, &count);
    return index < count ? &bindings[index] : nullptr;
}

/* The size a binding covers now: a whole-buffer binding follows the
 * buffer. */
uint64_t glesp_binding_size(const gles_indexed_binding &e)
{
    return e.whole ? e.instance->size : e.size;
}

/* Sends uniform binding n to the draw state. The range never reaches past
 * the storage: a range bound beyond the buffer's end (legal) is cut to
 * what the storage holds. */
void glesp_send_uniform(gles_context *ctx, uint32_t n, const gles_indexed_binding &e)
{
    uint64_t address = 0, size = 0;
    if (e.instance && e.instance->storage) {
        const uint64_t have = e.offset < e.instance->size ? e.instance->size - e.offset : 0;
        address = gles_buffer_gpu_address(e.instance) + e.offset;
        size = glesp_binding_size(e) < have ? glesp_binding_size(e) : have;
    }
    cstate_bind_buffer(&ctx->draw_state, n, address, size > UINT32_MAX ? UINT32_MAX : (uint32_t)size);
}

/* Empties a binding, dropping its reference (and its uniform count). */
void glesp_clear_binding(gles_context *ctx, uint32_t kind, uint32_t n, gles_indexed_binding &e)
{
    gles_buffer_instance *previous = e.instance;
    e = gles_indexed_binding{};
    if (kind == GLES_BUFFER_SLOT_UNIFORM) {
        cstate_bind_buffer(&ctx->draw_state, n, 0, 0);
        if (previous)
            previous->uniform_bindings--;
    }
    if (previous)
        gles_object_release(previous);
}

void glesp_bind_indexed(gles_context *ctx, GLenum target, GLuint index, GLuint buffer, uint64_t offset,
                        uint64_t size, uint32_t whole)
{
    const glesp_indexed_target *t = nullptr;
    for (const glesp_indexed_target &row : glesp_indexed_targets)
        if (row.target == target)
            t = &row;
    if (!t) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    if (index >= t->count) {
        gles_set_error(ctx, GLES_INVALID_VALUE, t->index_message);
        return;
    }
    if (!whole && offset % t->offset_align != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OFFSET_ALIGN);
        return;
    }
    if (!whole && size % t->size_align != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SIZE_ALIGN);
        return;
    }
    if (t->kind == GLES_BUFFER_SLOT_TRANSFORM_FEEDBACK && gles_xfb_bound_is_active(ctx)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_XFB_ACTIVE);
        return;
    }
    gles_indexed_binding *binding = glesp_binding(ctx, t->kind, index);
    if (!binding)
        return;
    gles_buffer_instance *instance = nullptr;
    if (buffer != 0) {
        instance = gles_buffer_lookup_for_bind(ctx, buffer);
        if (!instance)
            return;
        cutils_refcount_retain(&instance->base.ref); /* the generic binding's */
    }
    gles_buffer_bind_slot(ctx, t->kind, instance);

    gles_indexed_binding &e = *binding;
    glesp_clear_binding(ctx, t->kind, index, e);
    if (!instance)
        return;
    e.instance = instance; /* takes over the lookup's reference */
    e.offset = offset;
    e.size = size;
    e.whole = whole;
    if (t->kind == GLES_BUFFER_SLOT_UNIFORM) {
        instance->uniform_bindings++;
        glesp_send_uniform(ctx, index, e);
    }
}

} // namespace

uint64_t gles_buffer_gpu_address(const gles_buffer_instance *instance)
{
    return instance && instance->storage ? instance->storage->planes[0].memory.gpu_va : 0;
}

void gles_bind_buffer_range(gles_context *ctx, GLenum target, GLuint index, GLuint buffer, GLintptr offset,
                            GLsizeiptr size)
{
    if (size < 0 || (buffer != 0 && size == 0)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_RANGE_INVALID);
        return;
    }
    if (offset < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OFFSET_ALIGN);
        return;
    }
    glesp_bind_indexed(ctx, target, index, buffer, (uint64_t)offset, (uint64_t)size, 0);
}

void gles_bind_buffer_base(gles_context *ctx, GLenum target, GLuint index, GLuint buffer)
{
    glesp_bind_indexed(ctx, target, index, buffer, 0, 0, 1);
}

gles_buffer_instance *gles_buffer_indexed_get(gles_context *ctx, uint32_t kind, uint32_t index)
{
    const gles_indexed_binding *e = glesp_binding(ctx, kind, index);
    return e ? e->instance : nullptr;
}

uint64_t gles_buffer_indexed_get_offset(gles_context *ctx, uint32_t kind, uint32_t index)
{
    const gles_indexed_binding *e = glesp_binding(ctx, kind, index);
    return e ? e->offset : 0;
}

uint64_t gles_buffer_indexed_get_size(gles_context *ctx, uint32_t kind, uint32_t index, int as_bound)
{
    const gles_indexed_binding *e = glesp_binding(ctx, kind, index);
    if (!e || !e->instance)
        return 0;
    return e->whole && !as_bound ? e->instance->size : e->size;
}

void gles_buffer_indexed_unbind(gles_context *ctx, uint32_t kind, gles_buffer_instance *instance)
{
    uint32_t count;
    gles_indexed_binding *bindings = glesp_bindings(ctx, kind, &count);
    for (uint32_t n = 0; n < count; ++n)
        if (bindings[n].instance && (!instance || bindings[n].instance == instance))
            glesp_clear_binding(ctx, kind, n, bindings[n]);
}

void gles_buffer_rebind_uniform(gles_context *ctx, gles_buffer_instance *instance)
{
    for (uint32_t n = 0; n < GLES_UNIFORM_BUFFER_BINDINGS; ++n)
        if (ctx->buffers.uniform[n].instance == instance)
            glesp_send_uniform(ctx, n, ctx->buffers.uniform[n]);
}

int gles_buffer_bind_storage_slot(gles_context *ctx, uint32_t kind, uint32_t index, uint64_t minimum_size)
{
    if (kind != GLES_BUFFER_SLOT_ATOMIC_COUNTER && kind != GLES_BUFFER_SLOT_SHADER_STORAGE)
        return 0;
    const gles_indexed_binding *e = glesp_binding(ctx, kind, index);
    if (!e || !e->instance || !e->instance->storage)
        return 0;
    const uint64_t size = glesp_binding_size(*e);
    /* Compared without a sum that could wrap. */
    if (size < minimum_size || e->offset > e->instance->size || size > e->instance->size - e->offset)
        return 0;
    const uint64_t address = gles_buffer_gpu_address(e->instance) + e->offset;
    if (kind == GLES_BUFFER_SLOT_SHADER_STORAGE)
        cstate_set_sysval(&ctx->draw_state, index, reinterpret_cast<void *>((uintptr_t)address),
                          size > UINT32_MAX ? UINT32_MAX : (uint32_t)size);
    else
        cstate_set_atomic_counter_address(&ctx->draw_state, index, address);
    return 1;
}

int gles_buffer_bind_counter_buffers(gles_context *ctx, const uint16_t (&sizes)[8], gles_draw_request *request,
                                     uint32_t selector)
{
    static_assert(GLES_ATOMIC_COUNTER_BUFFER_BINDINGS == 8 && CSTATE_ATOMIC_COUNTER_SLOTS == 8,
                  "one counter table word per binding");
    /* Most stages read no counters: every size 0, one test of the row. */
    uint64_t row[2];
    static_assert(sizeof(row) == sizeof(sizes), "the sizes are read as two words");
    memcpy(row, sizes, sizeof(row));
    if ((row[0] | row[1]) == 0)
        return 1;
    uint64_t scratch = 0, scratch_bytes = 0;
    for (uint32_t n = 0; n < GLES_ATOMIC_COUNTER_BUFFER_BINDINGS; ++n)
        scratch_bytes = sizes[n] > scratch_bytes ? sizes[n] : scratch_bytes;
    for (uint32_t n = 0; n < GLES_ATOMIC_COUNTER_BUFFER_BINDINGS; ++n) {
        if (!sizes[n])
            continue;
        gles_buffer_instance *buffer = ctx->buffers.atomic_counter[n].instance;
        /* The write is prepared first: it may give the instance storage of
         * its own, whose address is the one to bind. */
        if (buffer && buffer->storage && !gles_buffer_track_write(request, buffer, selector))
            return 0;
        if (gles_buffer_bind_storage_slot(ctx, GLES_BUFFER_SLOT_ATOMIC_COUNTER, n, sizes[n]))
            continue;
        if (!scratch) {
            cframe_frame_memory *memory = ctx->draw_state.frame_memory;
            cmem_hmem_handle h = {};
            if (!memory || cmem_transient2_alloc(&memory->gpu_alloc_1, &h, scratch_bytes, 4) != 0) {
                gles_set_error_from_result(ctx, 1);
                return 0;
            }
            scratch = h.gpu_va;
            memset(reinterpret_cast<void *>((uintptr_t)scratch), 0, (size_t)scratch_bytes);
        }
        cstate_set_atomic_counter_address(&ctx->draw_state, n, scratch);
    }
    return 1;
}
