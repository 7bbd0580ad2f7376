/* Vertex array objects: the per-context name table and default array,
 * creation with the defaults, binding, deletion, the hooks through which
 * buffers keep the bound array current, and its getters. */
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

#define GLESP_MSG_NOT_GENERATED 144u

/* Every attribute slot of the vertex-input record (18). */
#define GLESP_ALL_ATTRIBUTE_SLOTS 0x3FFFFu
/* Buffer entries of an ES 1.x context's vertex-input record. */
#define GLESP_ES1_INPUT_ENTRIES 14u

/* The namespace stores objects by pointer; a vertex array is one. */
static inline gles_shared_object *glesp_as_object(gles_vertex_array *va)
{
    return reinterpret_cast<gles_shared_object *>(va);
}

static inline gles_vertex_array *glesp_as_array(gles_shared_object *object)
{
    return reinterpret_cast<gles_vertex_array *>(object);
}

static void glesp_vertex_array_destroy(cutils_refcount *ref)
{
    gles_vertex_array *va = CUTILS_CONTAINER_OF(ref, gles_vertex_array, ref);
    if (va->element_buffer)
        gles_object_release(va->element_buffer);
    for (gles_vertex_binding &binding : va->bindings)
        if (binding.buffer)
            gles_object_release(binding.buffer);
    cmem_heap_free(va->label);
    cmem_heap_free(va);
}

gles_vertex_array *gles_vertex_array_create(gles_context *ctx, uint32_t name)
{
    gles_vertex_array *va = static_cast<gles_vertex_array *>(cmem_heap_alloc(ctx->heap, sizeof(*va)));
    if (!va)
        return nullptr;
    memset(va, 0, sizeof(*va));
    cutils_refcount_init(&va->ref, glesp_vertex_array_destroy);
    va->name = name;
    for (uint32_t i = 0; i < GLES_VERTEX_BINDINGS; ++i) {
        va->bindings[i].stride = 16;
        va->bindings[i].attribute_mask = 1u << i;
    }
    for (uint32_t i = 0; i < GLES_VERTEX_ATTRIBS; ++i) {
        gles_vertex_attrib &a = va->attribs[i];
        a.type = GL_FLOAT;
        a.width_class = 3;
        a.size = 4;
        a.element_bytes = 16;
        a.binding = (uint8_t)i;
    }
    va->cache.current_entry = -1;
    memset(va->cache.binding_entries, 0xFF, sizeof(va->cache.binding_entries));
    cstate_vertex_input_mark_attributes(&va->input, 0, GLESP_ALL_ATTRIBUTE_SLOTS);
    if (ctx->api_kind == GLES_API_ES1) {
        /* The matrix-index and weight arrays start without components. */
        va->attribs[4].type = GL_UNSIGNED_BYTE;
        va->attribs[4].size = 0;
        va->attribs[5].size = 0;
        cstate_vertex_input_set_count(&va->input, GLESP_ES1_INPUT_ENTRIES);
    }
    cstate_vertex_input_init_attributes(&va->input);
    va->four_component_mask = GLESP_ALL_ATTRIBUTE_SLOTS;
    return va;
}

/* ---- Names and binding ---- */

void gles_bind_vertex_array(gles_context *ctx, GLuint array)
{
    gles_vertex_context_state *vs = &ctx->vertex;
    gles_vertex_array *va = vs->default_array;
    if (array != 0) {
        gles_shared_object *object = nullptr;
        gles_object_namespace_lookup(&vs->names, array, &object);
        va = glesp_as_array(object);
    }
    if (!va) {
        if (!gles_object_namespace_contains(&vs->names, array)) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_GENERATED);
            return;
        }
        va = gles_vertex_array_create(ctx, array);
        if (!va) {
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
            return;
        }
        if (!gles_object_namespace_insert(&vs->names, array, glesp_as_object(va))) {
            gles_object_release(va);
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
            return;
        }
    }
    if (va != vs->bound) {
        if (vs->bound)
            gles_object_release(vs->bound);
        cutils_refcount_retain(&va->ref);
        vs->bound = va;
        if (va->cache.generation_seen != vs->generation)
            va->cache.valid = 0;
        if (ctx->api_kind == GLES_API_ES1)
            gles1_set_color_array_key(ctx, (va->enabled_mask >> 3) & 1u);
    }
    /* Buffers may have changed while the array was not bound. */
    if (va->element_buffer)
        gles_buffer_sync_instance(va->element_buffer);
    for (gles_vertex_binding &binding : va->bindings) {
        if (!binding.buffer)
            continue;
        gles_buffer_sync_instance(binding.buffer);
        if (binding.version_seen != binding.buffer->base.version)
            va->cache.valid = 0;
    }
}

void gles_gen_vertex_arrays(gles_context *ctx, GLsizei n, GLuint *arrays)
{
    if (gles_object_names_args(ctx, n, arrays, 1) && !gles_object_namespace_gen(&ctx->vertex.names, (uint32_t)n, arrays))
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

void gles_delete_vertex_arrays(gles_context *ctx, GLsizei n, const GLuint *arrays)
{
    if (!gles_object_names_args(ctx, n, arrays, 0))
        return;
    gles_vertex_context_state *vs = &ctx->vertex;
    for (GLsizei i = 0; i < n; ++i) {
        gles_shared_object *object = nullptr;
        if (arrays[i] != 0)
            gles_object_namespace_lookup(&vs->names, arrays[i], &object);
        if (object) {
            if (glesp_as_array(object) == vs->bound)
                gles_bind_vertex_array(ctx, 0);
            gles_object_release(object);
        }
        gles_object_namespace_delete(&vs->names, arrays[i]);
    }
}

GLboolean gles_is_vertex_array(gles_context *ctx, GLuint array)
{
    gles_shared_object *object = nullptr;
    if (array != 0)
        gles_object_namespace_lookup(&ctx->vertex.names, array, &object);
    return object ? GL_TRUE : GL_FALSE;
}

void gles_vertex_array_label(gles_context *ctx, GLuint name, gles_label_args *args, gles_label_fn fn)
{
    gles_shared_object *object = nullptr;
    if (name != 0)
        gles_object_namespace_lookup(&ctx->vertex.names, name, &object);
    fn(ctx, object ? &glesp_as_array(object)->label : nullptr, args);
}

/* ---- Context set-up ---- */

int gles_vertex_array_context_init(gles_context *ctx)
{
    gles_vertex_context_state *vs = &ctx->vertex;
    int status = gles_object_namespace_init(ctx, &vs->names);
    if (status != 0)
        return status;
    vs->default_array = gles_vertex_array_create(ctx, 0);
    if (!vs->default_array) {
        gles_object_namespace_term(&vs->names);
        return 2;
    }
    gles_bind_vertex_array(ctx, 0);
    return 0;
}

static void glesp_vertex_array_drop(gles_shared_object *object, void *)
{
    gles_object_release(object);
}

void gles_vertex_array_context_term(gles_context *ctx)
{
    gles_vertex_context_state *vs = &ctx->vertex;
    if (vs->default_array) {
        gles_object_namespace_foreach(&vs->names, glesp_vertex_array_drop, nullptr);
        gles_object_namespace_term(&vs->names);
    }
    if (vs->bound)
        gles_object_release(vs->bound);
    vs->bound = nullptr;
    if (vs->default_array)
        gles_object_release(vs->default_array);
    vs->default_array = nullptr;
}

/* ---- What buffers and state queries use ---- */

GLuint gles_vertex_array_get_bound_name(gles_context *ctx)
{
    return ctx->vertex.bound ? ctx->vertex.bound->name : 0;
}

void gles_vertex_array_set_element_buffer(gles_context *ctx, gles_buffer_instance *instance)
{
    gles_vertex_array *va = ctx->vertex.bound;
    gles_buffer_instance *previous = va->element_buffer;
    va->element_buffer = instance;
    if (previous)
        gles_object_release(previous);
}

gles_buffer_instance *gles_vertex_array_get_element_buffer(gles_context *ctx)
{
    return ctx->vertex.bound ? ctx->vertex.bound->element_buffer : nullptr;
}

void gles_vertex_array_invalidate(gles_context *ctx)
{
    if (ctx->vertex.bound)
        ctx->vertex.bound->cache.valid = 0;
}

void gles_vertex_array_note_buffer_changed(gles_context *ctx, gles_buffer_instance *instance)
{
    gles_vertex_array *va = ctx->vertex.bound;
    if (!va)
        return;
    for (const gles_vertex_binding &binding : va->bindings)
        if (binding.buffer == instance)
            va->cache.valid = 0;
}

void gles_vertex_array_detach_buffer(gles_context *ctx, gles_buffer_instance *instance)
{
    gles_vertex_array *va = ctx->vertex.bound;
    if (!va)
        return;
    for (gles_vertex_binding &binding : va->bindings) {
        if (binding.buffer != instance)
            continue;
        binding.buffer = nullptr;
        binding.offset = 0;
        va->cache.valid = 0;
        gles_object_release(instance);
    }
}

gles_buffer_instance *gles_vertex_array_get_binding_buffer(gles_context *ctx, uint32_t index)
{
    return ctx->vertex.bound->bindings[index].buffer;
}

uint64_t gles_vertex_array_get_binding_offset(gles_context *ctx, uint32_t index)
{
    const gles_vertex_array *va = ctx->vertex.bound;
    const gles_vertex_binding &binding = va->bindings[index];
    /* A client pointer is never handed out as an offset. */
    return va == ctx->vertex.default_array && !binding.buffer ? 0 : binding.offset;
}

uint32_t gles_vertex_array_get_binding_stride(gles_context *ctx, uint32_t index)
{
    return ctx->vertex.bound->bindings[index].stride;
}

uint32_t gles_vertex_array_get_binding_divisor(gles_context *ctx, uint32_t index)
{
    return ctx->vertex.bound->bindings[index].divisor;
}

int gles_vertex_array_attributes_backed(gles_context *ctx)
{
    const gles_vertex_array *va = ctx->vertex.bound;
    for (uint32_t i = 0; i < GLES_VERTEX_ATTRIBS; ++i)
        if ((va->enabled_mask >> i & 1u) && !va->bindings[va->attribs[i].binding].buffer)
            return 0;
    return 1;
}
