/* Texture names, targets and binding: glGenTextures, glDeleteTextures,
 * glIsTexture, glBindTexture, the active unit, the binding table with the
 * context's default textures, the image units' defaults, the unit queries
 * of draws (usable units, crop coordinates, YUV sampling kinds), and the
 * texture state of contexts and share groups. */
#include <string.h>

#include "gles/src/zuno_gles_mipmap.h"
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

/* ---- Unit queries of draws and the fixed-function layer ---- */

void gles_texture_units_collect_mask(gles_context *ctx, uint32_t target, const uint32_t mask[3], uint32_t out[3])
{
    out[0] = out[1] = out[2] = 0;
    /* Only the units of the mask are looked at: draws call this for every
     * target class, mostly with few units or none. */
    for (uint32_t word = 0; word < 3; ++word)
        for (uint32_t bits = mask[word]; bits; bits &= bits - 1) {
            const uint32_t unit = 32u * word + (uint32_t)__builtin_ctz(bits);
            if (unit >= GLES_TEXTURE_UNITS)
                break;
            gles_texture_instance *instance = ctx->textures.bindings[target][unit];
            const uint32_t state = instance->flags & GLES_TEXTURE_COMPLETENESS;
            if (state == GLES_COMPLETE_MIPMAP ||
                (state == GLES_COMPLETE_BASE && !(instance->flags & GLES_TEXTURE_MIPMAP_FILTER)))
                out[word] |= 1u << (unit % 32);
        }
}

int32_t gles_texture_get_crop_coords(gles_context *ctx, uint32_t target, uint32_t unit, float out[8])
{
    for (uint32_t i = 0; i < 8; ++i)
        out[i] = 0.0f;
    const gles_texture_instance *instance = ctx->textures.bindings[target][unit];
    if (!instance->images || (uint32_t)instance->levels * instance->faces * instance->layers == 0)
        return 0;
    const gles_image_instance *first = instance->images[0];
    if (!first || !first->fb.tmpl || first->fb.width == 0 || first->fb.height == 0)
        return 0;
    const float w = (float)first->fb.width, h = (float)first->fb.height;
    const int32_t *crop = instance->crop;
    const float s0 = (float)crop[0] / w, s1 = (float)(crop[0] + crop[2]) / w;
    const float t0 = (float)crop[1] / h, t1 = (float)(crop[1] + crop[3]) / h;
    const float coords[8] = { s0, t0, s0, t1, s1, t0, s1, t1 };
    memcpy(out, coords, sizeof(coords));
    return crop[0];
}

uint32_t gles_texture_unit_yuv_kind(gles_context *ctx, uint32_t target, uint32_t unit)
{
    if (target != GLES_TEXTURE_EXTERNAL)
        return 0;
    const gles_texture_instance *instance = ctx->textures.bindings[target][unit];
    if (!instance->images || !instance->images[0] || !instance->images[0]->fb.tmpl)
        return 0;
    const cobj_pixel_format word = cobj_surface_template_get_format(instance->images[0]->fb.tmpl);
    if (!cobj_format_is_yuv(word))
        return 0;
    uint32_t bt709, full;
    if (((word >> 40) & 0xFu) == 0) {
        bt709 = (uint32_t)(word >> 35) & 1u;
        full = (uint32_t)(word >> 34) & 1u;
    } else {
        const uint32_t matrix = (uint32_t)(word >> 5) & 0xFu;
        if (matrix != 3 && matrix != 4)
            return 0;
        bt709 = matrix == 4;
        full = (uint32_t)(word >> 4) & 1u;
    }
    return 1 + 2 * bt709 + full;
}

/* ---- YUV to RGB conversion rows ---- */

namespace {

/* A half float of a normal or zero value, rounded to nearest even, at
 * compile time: the tables below are constants every context reads
 * without a lock. */
constexpr uint16_t glesp_half(double value)
{
    if (value == 0.0)
        return 0;
    const uint16_t sign = value < 0 ? 0x8000u : 0u;
    double m = value < 0 ? -value : value;
    int exponent = 0;
    while (m >= 2.0) {
        m /= 2.0;
        ++exponent;
    }
    while (m < 1.0) {
        m *= 2.0;
        --exponent;
    }
    const double scaled = (m - 1.0) * 1024.0;
    uint32_t mantissa = (uint32_t)scaled;
    const double rest = scaled - mantissa;
    if (rest > 0.5 || (rest == 0.5 && (mantissa & 1u)))
        ++mantissa;
    if (mantissa == 1024) {
        mantissa = 0;
        ++exponent;
    }
    return (uint16_t)(sign | (uint32_t)(exponent + 15) << 10 | mantissa);
}

/* The nine coefficients of a conversion: 0, the luma scale, then R from
 * Cr, R's offset, G from Cb and Cr, G's offset, B from Cb, B's offset (for
 * samples normalised to [0, 1]). */
struct glesp_yuv_coefficients {
    double luma, r_cr, g_cb, g_cr, b_cb;
    constexpr double r_offset(double luma_offset) const { return -(luma * luma_offset + r_cr * 128.0 / 255.0); }
    constexpr double g_offset(double luma_offset) const
    {
        return -(luma * luma_offset + (g_cb + g_cr) * 128.0 / 255.0);
    }
    constexpr double b_offset(double luma_offset) const { return -(luma * luma_offset + b_cb * 128.0 / 255.0); }
};

/* From the luma weights (kr, kb) of a matrix; narrow range spreads luma
 * over 219 and chroma over 224 of 255 steps and starts luma at 16. */
constexpr glesp_yuv_coefficients glesp_yuv_matrix(double kr, double kb, bool narrow)
{
    const double kg = 1.0 - kr - kb;
    const double luma = narrow ? 255.0 / 219.0 : 1.0;
    const double chroma = narrow ? 255.0 / 224.0 : 1.0;
    return { luma, 2.0 * (1.0 - kr) * chroma, -2.0 * (1.0 - kb) * kb / kg * chroma,
             -2.0 * (1.0 - kr) * kr / kg * chroma, 2.0 * (1.0 - kb) * chroma };
}

struct glesp_yuv_table {
    uint16_t coefficients[9];
    uint16_t packed[8]; /* luma, R from Cr, G from Cb, G from Cr, B from Cb, the three offsets */
};

constexpr glesp_yuv_table glesp_yuv_make(double kr, double kb, bool narrow)
{
    const glesp_yuv_coefficients c = glesp_yuv_matrix(kr, kb, narrow);
    const double luma_offset = narrow ? 16.0 / 255.0 : 0.0;
    const uint16_t h[9] = { 0, glesp_half(c.luma), glesp_half(c.r_cr), glesp_half(c.r_offset(luma_offset)),
                            glesp_half(c.g_cb), glesp_half(c.g_cr), glesp_half(c.g_offset(luma_offset)),
                            glesp_half(c.b_cb), glesp_half(c.b_offset(luma_offset)) };
    return { { h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8] },
             { h[1], h[2], h[4], h[5], h[7], h[3], h[6], h[8] } };
}

/* Kinds 1 to 4: BT.601 narrow and full range, BT.709 narrow and full. */
constexpr glesp_yuv_table glesp_yuv_tables[4] = {
    glesp_yuv_make(0.299, 0.114, true),
    glesp_yuv_make(0.299, 0.114, false),
    glesp_yuv_make(0.2126, 0.0722, true),
    glesp_yuv_make(0.2126, 0.0722, false),
};
static_assert(glesp_half(1.0) == 0x3C00 && glesp_half(-2.0) == 0xC000 && glesp_half(0.5) == 0x3800,
              "half floats at compile time");

/* Per output channel, the coefficients of (Y, Cb, Cr, 1); alpha is 1. */
constexpr uint8_t glesp_yuv_index[3][4] = { { 1, 0, 2, 3 }, { 1, 4, 5, 6 }, { 1, 7, 0, 8 } };

} // namespace

uint16_t gles_yuv_conversion_row(uint32_t kind, uint32_t channel, int packed, uint16_t out[4])
{
    static const uint16_t one = glesp_half(1.0);
    for (uint32_t i = 0; i < 4; ++i)
        out[i] = 0;
    if (kind == 0 || kind > 4) {
        if (channel < 4)
            out[channel] = one;
        return out[3];
    }
    const glesp_yuv_table &table = glesp_yuv_tables[kind - 1];
    if (packed) {
        if (channel < 2)
            for (uint32_t i = 0; i < 4; ++i)
                out[i] = table.packed[4 * channel + i];
    } else if (channel < 3) {
        for (uint32_t i = 0; i < 4; ++i)
            out[i] = table.coefficients[glesp_yuv_index[channel][i]];
    } else {
        out[3] = one;
    }
    return out[3];
}

/* ---- Context and share-group state ---- */

static void glesp_release_instance(gles_shared_object *object, void *user)
{
    gles_object_release_instance(object, static_cast<gles_context *>(user));
}

void gles_texture_context_term(gles_context *ctx)
{
    /* The mipmap batches still running finish first. */
    gles_mipmap_state_delete(ctx->mipmap);
    ctx->mipmap = nullptr;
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
