/* Texture names, targets and binding: glGenTextures, glDeleteTextures,
 * glIsTexture, glBindTexture, the active unit, the binding table with the
 * context's default textures, the image units' defaults, and the texture
 * state of contexts and share groups. */
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

#define GLESP_TEXTURE_CHANNEL CMEM_CHANNEL(22)
#define GLESP_TEXTURE_HEAP_EXPONENT 16u

namespace {

/* Class bits each target requires. */
const uint32_t glesp_target_classes[GLES_TEXTURE_TARGETS] = { 0x12, 0x12, 0x18, 0x14, 0x14, 0x22, 0x24, 0x14, 0x40 };

const gles_image_unit glesp_image_unit_default = { nullptr, 0, 0, { 0, 0, 0 }, 0, GL_READ_ONLY, GL_R32UI };

inline void glesp_unit_set(uint32_t mask[3], uint32_t unit, bool on)
{
    if (on)
        mask[unit / 32] |= 1u << (unit % 32);
    else
        mask[unit / 32] &= ~(1u << (unit % 32));
}

/* The lookup protocol creates a texture on the first bind of its name, with
 * the target of that bind. */
gles_shared_object *glesp_texture_create_object(gles_context *ctx, uint32_t name)
{
    gles_texture *t = gles_texture_create(ctx, ctx->textures.binding_target, name);
    return t ? &t->base : nullptr;
}

gles_object_instance *glesp_texture_create_instance(gles_context *ctx, gles_shared_object *object)
{
    gles_texture_instance *instance = gles_texture_instance_create(ctx, reinterpret_cast<gles_texture *>(object));
    return instance ? &instance->base : nullptr;
}

} // namespace

/* ---- Targets ---- */

int gles_texture_target_lookup(gles_context *ctx, uint32_t mask, GLenum target, int32_t *index, uint32_t *face)
{
    *face = 0;
    int32_t t = -1;
    switch (target) {
    case GL_TEXTURE_2D:
        if ((mask & 0x12) != 0x12) {
            *index = -1;
            return 0;
        }
        t = GLES_TEXTURE_2D;
        break;
    case GL_TEXTURE_CUBE_MAP:
        if (mask & GLES_TEXTURE_CLASS_SPECIFY)
            return 0;
        t = GLES_TEXTURE_CUBE;
        break;
    case GL_TEXTURE_CUBE_MAP_POSITIVE_X:
    case GL_TEXTURE_CUBE_MAP_NEGATIVE_X:
    case GL_TEXTURE_CUBE_MAP_POSITIVE_Y:
    case GL_TEXTURE_CUBE_MAP_NEGATIVE_Y:
    case GL_TEXTURE_CUBE_MAP_POSITIVE_Z:
    case GL_TEXTURE_CUBE_MAP_NEGATIVE_Z:
        if (!(mask & GLES_TEXTURE_CLASS_SPECIFY))
            return 0;
        *face = target - GL_TEXTURE_CUBE_MAP_POSITIVE_X;
        mask |= GLES_TEXTURE_CLASS_2D;
        t = GLES_TEXTURE_CUBE;
        break;
    case GL_TEXTURE_EXTERNAL_OES: t = GLES_TEXTURE_EXTERNAL; break;
    default:
        if (ctx->api_kind == GLES_API_ES1)
            return 0;
        switch (target) {
        case GL_TEXTURE_3D: t = GLES_TEXTURE_3D; break;
        case GL_TEXTURE_2D_ARRAY: t = GLES_TEXTURE_2D_ARRAY; break;
        case GL_TEXTURE_BUFFER: t = GLES_TEXTURE_BUFFER; break;
        case GL_TEXTURE_CUBE_MAP_ARRAY:
            if (mask & GLES_TEXTURE_CLASS_SPECIFY)
                return 0;
            t = GLES_TEXTURE_CUBE_ARRAY;
            break;
        case GL_TEXTURE_2D_MULTISAMPLE: t = GLES_TEXTURE_2D_MS; break;
        case GL_TEXTURE_2D_MULTISAMPLE_ARRAY: t = GLES_TEXTURE_2D_MS_ARRAY; break;
        default: return 0;
        }
    }
    if ((glesp_target_classes[t] & mask) != glesp_target_classes[t])
        return 0;
    *index = t;
    return 1;
}

gles_texture_instance *gles_texture_bound(gles_context *ctx, uint32_t target)
{
    return ctx->textures.bindings[target][ctx->textures.active_unit];
}

/* ---- Binding ---- */

void gles_texture_bind_unit(gles_context *ctx, uint32_t target, uint32_t unit, gles_texture_instance *instance)
{
    gles_texture_instance **entry = &ctx->textures.bindings[target][unit];
    gles_texture_instance *old = *entry;
    if (old)
        glesp_unit_set(old->bound_units, unit, false);
    glesp_unit_set(instance->bound_units, unit, true);
    *entry = instance;
    /* The slot must not keep the old texture's sampling record: the
     * instance may die with the binding. */
    gles_texture_hand_over_unit(ctx, target, unit);
    if (old)
        gles_object_release(&old->base);
}

void gles_bind_texture(gles_context *ctx, GLenum target, GLuint name)
{
    int32_t index;
    uint32_t face;
    if (!gles_texture_target_lookup(ctx, GLES_TEXTURE_MASK_BIND, target, &index, &face)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return;
    }
    const uint32_t t = (uint32_t)index;
    gles_texture_instance *current = gles_texture_bound(ctx, t);
    if (current) {
        gles_texture *texture = gles_texture_of(current);
        if (texture->base.name == name && !(texture->base.flags & GLES_TEXTURE_EGL_IMAGE) &&
            current->base.version == __atomic_load_n(&texture->base.version, __ATOMIC_ACQUIRE) &&
            (name != 0 || current == ctx->textures.bindings[t][GLES_TEXTURE_DEFAULT_ENTRY]))
            return;
    }
    gles_texture_instance *instance;
    if (name != 0) {
        gles_object_namespace *ns = &ctx->share_group->textures.names;
        ctx->textures.binding_target = t;
        instance = reinterpret_cast<gles_texture_instance *>(gles_object_lookup_or_create(
            ctx, ns, &ctx->textures.cache, name, glesp_texture_create_object, glesp_texture_create_instance));
        if (!instance)
            return;
        if (instance->target != t) {
            gles_object_release(&instance->base);
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_TARGET_MISMATCH);
            return;
        }
    } else {
        instance = ctx->textures.bindings[t][GLES_TEXTURE_DEFAULT_ENTRY];
        cutils_refcount_retain(&instance->base.ref);
    }
    gles_texture *texture = gles_texture_of(instance);
    if ((texture->base.flags & GLES_TEXTURE_EGL_IMAGE) ||
        instance->base.version != __atomic_load_n(&texture->base.version, __ATOMIC_ACQUIRE)) {
        if (!gles_texture_instance_validate(instance)) {
            gles_object_release(&instance->base);
            return;
        }
    } else if (instance == current) {
        gles_object_release(&instance->base);
        return;
    }
    gles_texture_bind_unit(ctx, t, ctx->textures.active_unit, instance);
}

int gles_texture_select_unit(gles_context *ctx, GLenum unit)
{
    const uint32_t index = unit - GL_TEXTURE0;
    if (unit < GL_TEXTURE0 || index >= ctx->textures.unit_count) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_UNIT);
        return 0;
    }
    if (index == ctx->textures.active_unit)
        return 0;
    ctx->textures.active_unit = (uint8_t)index;
    return 1;
}

void gles2_active_texture(gles_context *ctx, GLenum texture)
{
    gles_texture_select_unit(ctx, texture);
}

/* ---- Names ---- */

void gles_gen_textures(gles_context *ctx, GLsizei n, GLuint *textures)
{
    if (!gles_object_names_args(ctx, n, textures, 1))
        return;
    gles_object_namespace *ns = &ctx->share_group->textures.names;
    pthread_mutex_lock(&ns->mutex);
    const int done = gles_object_namespace_gen(ns, (uint32_t)n, textures);
    pthread_mutex_unlock(&ns->mutex);
    if (!done)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

void gles_delete_textures(gles_context *ctx, GLsizei n, const GLuint *textures)
{
    if (!gles_object_names_args(ctx, n, textures, 0))
        return;
    /* Cached instances would keep the deleted textures alive. */
    gles_object_cache_clear(&ctx->textures.cache);
    gles_object_namespace *ns = &ctx->share_group->textures.names;
    pthread_mutex_lock(&ns->mutex);
    for (GLsizei i = 0; i < n; ++i) {
        if (textures[i] == 0)
            continue;
        gles_shared_object *object = nullptr;
        gles_object_namespace_lookup(ns, textures[i], &object);
        if (object)
            gles_object_foreach_instance(object, ctx, gles_texture_unbind_everywhere);
        gles_object_namespace_delete(ns, textures[i]);
    }
    pthread_mutex_unlock(&ns->mutex);
}

GLboolean gles_is_texture(gles_context *ctx, GLuint texture)
{
    if (texture == 0)
        return GL_FALSE;
    gles_object_namespace *ns = &ctx->share_group->textures.names;
    pthread_mutex_lock(&ns->mutex);
    gles_shared_object *object = nullptr;
    gles_object_namespace_lookup(ns, texture, &object);
    pthread_mutex_unlock(&ns->mutex);
    return object ? GL_TRUE : GL_FALSE;
}

gles_texture_instance *gles_texture_get_instance(gles_context *ctx, GLuint name)
{
    gles_object_namespace *ns = &ctx->share_group->textures.names;
    pthread_mutex_lock(&ns->mutex);
    gles_shared_object *object = nullptr;
    gles_object_namespace_lookup(ns, name, &object);
    gles_object_instance *instance = object ? gles_object_get_instance(object, ctx, glesp_texture_create_instance) : nullptr;
    pthread_mutex_unlock(&ns->mutex);
    return reinterpret_cast<gles_texture_instance *>(instance);
}

/* ---- Unit queries ---- */

GLuint gles_texture_get_binding_name(gles_context *ctx, uint32_t target)
{
    gles_texture_instance *instance = gles_texture_bound(ctx, target);
    return instance ? gles_texture_of(instance)->base.name : 0;
}

void gles_texture_get_state(gles_context *ctx, GLenum pname, uint32_t *value)
{
    switch (pname) {
    case GL_ACTIVE_TEXTURE: *value = GL_TEXTURE0 + ctx->textures.active_unit; return;
    case GL_TEXTURE_BINDING_2D: *value = gles_texture_get_binding_name(ctx, GLES_TEXTURE_2D); return;
    case GL_TEXTURE_BINDING_CUBE_MAP: *value = gles_texture_get_binding_name(ctx, GLES_TEXTURE_CUBE); return;
    case GL_TEXTURE_BINDING_EXTERNAL_OES: *value = gles_texture_get_binding_name(ctx, GLES_TEXTURE_EXTERNAL); return;
    case GL_TEXTURE_BINDING_3D: *value = gles_texture_get_binding_name(ctx, GLES_TEXTURE_3D); return;
    case GL_TEXTURE_BINDING_2D_ARRAY: *value = gles_texture_get_binding_name(ctx, GLES_TEXTURE_2D_ARRAY); return;
    case GL_TEXTURE_BINDING_CUBE_MAP_ARRAY: *value = gles_texture_get_binding_name(ctx, GLES_TEXTURE_CUBE_ARRAY); return;
    case GL_TEXTURE_BINDING_2D_MULTISAMPLE: *value = gles_texture_get_binding_name(ctx, GLES_TEXTURE_2D_MS); return;
    case GL_TEXTURE_BINDING_2D_MULTISAMPLE_ARRAY:
        *value = gles_texture_get_binding_name(ctx, GLES_TEXTURE_2D_MS_ARRAY);
        return;
    case GL_TEXTURE_BINDING_BUFFER: *value = gles_texture_get_binding_name(ctx, GLES_TEXTURE_BUFFER); return;
    default: return;
    }
}

/* ---- Context and share-group state ---- */

static void glesp_release_instance(gles_shared_object *object, void *user)
{
    gles_object_release_instance(object, static_cast<gles_context *>(user));
}

void gles_texture_context_term(gles_context *ctx)
{
    gles_texture_context_state *s = &ctx->textures;
    for (int32_t t = GLES_TEXTURE_TARGETS - 1; t >= 0; --t)
        for (uint32_t u = 0; u < GLES_TEXTURE_UNITS; ++u) {
            gles_texture_instance *instance = s->bindings[t][u];
            if (!instance)
                continue;
            glesp_unit_set(instance->bound_units, u, false);
            s->bindings[t][u] = nullptr;
            gles_object_release(&instance->base);
        }
    for (uint32_t u = 0; u < GLES_IMAGE_UNITS; ++u) {
        if (s->image_units[u].texture)
            gles_object_release(&s->image_units[u].texture->base);
        s->image_units[u] = glesp_image_unit_default;
    }
    gles_object_cache_clear(&s->cache);
    if (s->pools_ready) {
        gles_object_namespace *ns = &ctx->share_group->textures.names;
        pthread_mutex_lock(&ns->mutex);
        gles_object_namespace_foreach(ns, glesp_release_instance, ctx);
        pthread_mutex_unlock(&ns->mutex);
    }
    for (uint32_t t = 0; t < GLES_TEXTURE_TARGETS; ++t) {
        gles_texture_instance *def = s->bindings[t][GLES_TEXTURE_DEFAULT_ENTRY];
        if (!def)
            continue;
        s->bindings[t][GLES_TEXTURE_DEFAULT_ENTRY] = nullptr;
        gles_texture *texture = gles_texture_of(def);
        gles_object_release(&def->base);        /* the entry's */
        gles_object_release(&def->base);        /* the name's: a default texture never loses its name */
        gles_object_release(&texture->base);    /* the texture's own */
    }
    for (cstate_texture_record *&record : s->dummy_records) {
        gles_texture_record_release(record);
        record = nullptr;
    }
    if (s->frame_manager) {
        cframe_manager_delete(s->frame_manager);
        s->frame_manager = nullptr;
    }
    if (s->pools_ready) {
        cmem_pool_term(&s->image_pool);
        cmem_pool_term(&s->instance_pool);
        s->pools_ready = 0;
    }
}

uint32_t glesp_texture_init_fail_at;

static bool glesp_texture_init_fails(void)
{
    return glesp_texture_init_fail_at != 0 && --glesp_texture_init_fail_at == 0;
}

int gles_texture_context_init(gles_context *ctx)
{
    gles_texture_context_state *s = &ctx->textures;
    s->unit_count = ctx->api_kind == GLES_API_ES1 ? GLES_TEXTURE_UNITS_ES1 : GLES_TEXTURE_UNITS;
    s->active_unit = 0;
    gles_object_cache_init(&s->cache);
    int status = glesp_texture_init_fails()
                     ? 2
                     : cmem_pool_init(&s->instance_pool, ctx->cctx, sizeof(gles_texture_instance),
                                      GLESP_TEXTURE_CHANNEL);
    if (status != 0)
        return status;
    status = glesp_texture_init_fails()
                 ? 2
                 : cmem_pool_init(&s->image_pool, ctx->cctx, sizeof(gles_image_instance), GLESP_TEXTURE_CHANNEL);
    if (status != 0) {
        cmem_pool_term(&s->instance_pool);
        return status;
    }
    s->pools_ready = 1;
    for (uint32_t t = 0; t < GLES_TEXTURE_TARGETS; ++t) {
        gles_texture *texture = glesp_texture_init_fails() ? nullptr : gles_texture_create(ctx, t, 0);
        gles_texture_instance *def = nullptr;
        if (texture) {
            pthread_mutex_lock(&texture->base.mutex);
            def = gles_texture_instance_create(ctx, texture);
            pthread_mutex_unlock(&texture->base.mutex);
            if (!def)
                gles_object_release(&texture->base);
        }
        if (!def) {
            gles_texture_context_term(ctx);
            return 3;
        }
        s->bindings[t][GLES_TEXTURE_DEFAULT_ENTRY] = def;
        for (uint32_t u = 0; u < GLES_TEXTURE_UNITS; ++u) {
            cutils_refcount_retain(&def->base.ref);
            s->bindings[t][u] = def;
            glesp_unit_set(def->bound_units, u, true);
        }
    }
    for (uint32_t u = 0; u < GLES_IMAGE_UNITS; ++u)
        s->image_units[u] = glesp_image_unit_default;
    s->frame_manager = glesp_texture_init_fails() ? nullptr : cframe_manager_new(ctx->cctx, 1, 4);
    if (!s->frame_manager) {
        gles_texture_context_term(ctx);
        return 2;
    }
    cframe_manager_set_realtime(s->frame_manager, ctx->priority == 1);
    cframe_manager_set_surface_kind(s->frame_manager, 5, 1);
    return 0;
}

int gles_texture_share_group_init(gles_context *ctx, gles_share_group *group)
{
    gles_texture_share_state *s = &group->textures;
    int status = gles_object_namespace_init(ctx, &s->names);
    if (status != 0)
        return status;
    status = cmem_pool_init(&s->texture_pool, ctx->cctx, sizeof(gles_texture), GLESP_TEXTURE_CHANNEL);
    if (status == 0) {
        status = cmem_pool_init(&s->image_pool, ctx->cctx, sizeof(gles_image), GLESP_TEXTURE_CHANNEL);
        if (status == 0) {
            status = cmem_heap_init(&s->heap, ctx->cctx, GLESP_TEXTURE_HEAP_EXPONENT, GLESP_TEXTURE_CHANNEL);
            if (status == 0)
                return 0;
            cmem_pool_term(&s->image_pool);
        }
        cmem_pool_term(&s->texture_pool);
    }
    gles_object_namespace_term(&s->names);
    return status;
}

static void glesp_texture_drop_name(gles_shared_object *object, void *)
{
    gles_object_release(object);
}

void gles_texture_share_group_term(gles_share_group *group)
{
    gles_texture_share_state *s = &group->textures;
    gles_object_namespace_foreach(&s->names, glesp_texture_drop_name, nullptr);
    gles_object_namespace_term(&s->names);
    cmem_heap_term(&s->heap);
    cmem_pool_term(&s->image_pool);
    cmem_pool_term(&s->texture_pool);
}
