/* What a texture unit samples: glTexParameter* and glGetTexParameter* on
 * the texture bound to a target, the choice of the descriptor each unit
 * hands to the GPU (plain, mipmapped, or the target's dummy when the
 * texture cannot be sampled with the state that applies) with the
 * hand-over to the draw state's slots, and the preparation every draw runs
 * over its sampled textures. */
#include <string.h>

#include "gles/src/zuno_gles1_programs.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

enum : uint32_t {
    GLESP_PARAM_MSG_PNAME = 11,
    GLESP_PARAM_MSG_TARGET = 53,
    GLESP_PARAM_MSG_INPUT_NULL = 59,
    GLESP_PARAM_MSG_OUTPUT_NULL = 61,
    GLESP_PARAM_MSG_VALUE = 65,
};

/* The query and vector setters' target classes: every bindable target but
 * buffers. */
const uint32_t glesp_param_mask = 0xBE;

/* Selector bits (the instance's flag bits 1..5 shifted down). */
enum : uint32_t {
    GLESP_SEL_DUMMY = 0x1, /* without a sampler: complete but not filterable */
    GLESP_SEL_FILTERABLE = 0x2,
    GLESP_SEL_LINEAR = 0x4,
    GLESP_SEL_COMPARE = 0x8,
    GLESP_SEL_MIPMAP = 0x10,
};

const uint8_t glesp_target_selector_mask[GLES_TEXTURE_TARGETS] = { 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x0F, 0x0F, 0x1F, 0x0B };
const uint8_t glesp_sampler_selector_mask[GLES_TEXTURE_TARGETS] = { 0x1E, 0x1E, 0x1F, 0x1E, 0x1E, 0x0E, 0x0E, 0x1E, 0x0A };

inline bool glesp_multisample(uint32_t target)
{
    return target == GLES_TEXTURE_2D_MS || target == GLES_TEXTURE_2D_MS_ARRAY;
}

inline bool glesp_es1(const gles_context *ctx)
{
    return ctx->api_kind == GLES_API_ES1;
}

inline void glesp_shared_flag(gles_texture *t, uint32_t bit, bool on)
{
    if (on)
        __atomic_fetch_or(&t->base.flags, bit, __ATOMIC_ACQ_REL);
    else
        __atomic_fetch_and(&t->base.flags, ~bit, __ATOMIC_ACQ_REL);
}

/* Sets or clears `bit` in the instance's and the shared flags; 1 when the
 * instance's changed. */
int glesp_flag(gles_texture_instance *instance, uint32_t bit, bool on)
{
    const uint32_t before = instance->flags;
    instance->flags = on ? before | bit : before & ~bit;
    glesp_shared_flag(gles_texture_of(instance), bit, on);
    if (before == instance->flags)
        return 0;
    gles_texture_selection_changed(instance->base.ctx);
    return 1;
}

/* Pnames that exist only in ES 2.0 and later. */
bool glesp_es2_pname(GLenum pname)
{
    switch (pname) {
    case GL_TEXTURE_WRAP_R:
    case GL_TEXTURE_MIN_LOD:
    case GL_TEXTURE_MAX_LOD:
    case GL_TEXTURE_BASE_LEVEL:
    case GL_TEXTURE_MAX_LEVEL:
    case GL_TEXTURE_COMPARE_MODE:
    case GL_TEXTURE_COMPARE_FUNC:
    case GL_TEXTURE_SWIZZLE_R:
    case GL_TEXTURE_SWIZZLE_G:
    case GL_TEXTURE_SWIZZLE_B:
    case GL_TEXTURE_SWIZZLE_A:
    case GL_DEPTH_STENCIL_TEXTURE_MODE:
    case GL_TEXTURE_SRGB_DECODE_EXT:
    case GL_TEXTURE_ASTC_DECODE_PRECISION_EXT:
    case GL_TEXTURE_BORDER_COLOR:
        return true;
    default:
        return false;
    }
}

/* The lookup of the vector setters and queries: the bound instance, or
 * null after recording 53. */
gles_texture_instance *glesp_param_target(gles_context *ctx, GLenum target)
{
    int32_t index;
    uint32_t face;
    if (!gles_texture_target_lookup(ctx, glesp_param_mask, target, &index, &face)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_TARGET);
        return nullptr;
    }
    return gles_texture_bound(ctx, (uint32_t)index);
}

/* The LOD clamp of the sampling state from the mipmap bit and the LOD
 * range: 1 when the record changed. */
int glesp_update_lod(gles_texture_instance *instance, uint8_t *record)
{
    gles_texture *t = gles_texture_of(instance);
    return gles_sampler_set_lod_range(record, t->sampler, (instance->flags & GLES_TEXTURE_MIPMAP_FILTER) != 0,
                                      t->min_lod, t->max_lod);
}

/* The linear bit from the record's filters; 1 when it changed. */
int glesp_update_linear(gles_texture_instance *instance, const uint8_t *record)
{
    return glesp_flag(instance, GLES_TEXTURE_LINEAR, gles_sampler_is_linear(record) != 0);
}

/* Make writable and map the record: the record, or null after recording
 * the failure (nothing held). */
cstate_sampler_record *glesp_begin(gles_context *ctx, gles_texture_instance *instance)
{
    const int status = gles_texture_make_writable_base(instance);
    if (status != 0) {
        gles_texture_result_to_error(ctx, status);
        return nullptr;
    }
    return cstate_sampler_state_map(&instance->sampler);
}

/* Sets a float LOD or anisotropy value: 1 when the record changed, 0 when
 * only the value changed, -1 when nothing changed. */
int glesp_set_float(gles_texture_instance *instance, uint8_t *record, GLenum pname, float value)
{
    gles_texture *t = gles_texture_of(instance);
    if (pname == GL_TEXTURE_MAX_ANISOTROPY_EXT) {
        if (instance->max_anisotropy == value)
            return -1;
        instance->max_anisotropy = t->max_anisotropy = value;
        return gles_sampler_set_max_anisotropy(record, t->sampler, value);
    }
    float *own = pname == GL_TEXTURE_MIN_LOD ? &instance->min_lod : &instance->max_lod;
    float *shared = pname == GL_TEXTURE_MIN_LOD ? &t->min_lod : &t->max_lod;
    if (*own == value)
        return -1;
    *own = *shared = value;
    return glesp_update_lod(instance, record);
}

} // namespace

/* ---- Target check ---- */

int gles_tex_parameter_target(gles_context *ctx, GLenum target, GLenum pname, GLint value, uint32_t *out)
{
    if (target == GL_TEXTURE_2D) {
        *out = GLES_TEXTURE_2D;
        return 1;
    }
    if (target == GL_TEXTURE_EXTERNAL_OES) {
        switch (pname) {
        case GL_TEXTURE_MIN_FILTER:
            if (value != GL_NEAREST && value != GL_LINEAR) {
                gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_VALUE);
                return 0;
            }
            break;
        case GL_TEXTURE_WRAP_S:
        case GL_TEXTURE_WRAP_T:
        case GL_TEXTURE_WRAP_R:
            if (value != GL_CLAMP_TO_EDGE) {
                gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_VALUE);
                return 0;
            }
            break;
        case GL_TEXTURE_BASE_LEVEL:
            if (value != 0) {
                gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_PARAM_MSG_VALUE);
                return 0;
            }
            break;
        case GL_GENERATE_MIPMAP:
            gles_set_error(ctx, GLES_INVALID_ENUM, glesp_es1(ctx) ? GLESP_PARAM_MSG_TARGET : GLESP_PARAM_MSG_PNAME);
            return 0;
        default: break;
        }
        *out = GLES_TEXTURE_EXTERNAL;
        return 1;
    }
    uint32_t index;
    /* ES 1.1 has 2D textures and, with GL_OES_texture_cube_map, cube maps. */
    switch (glesp_es1(ctx) && target != GL_TEXTURE_CUBE_MAP ? 0 : target) {
    case GL_TEXTURE_CUBE_MAP: index = GLES_TEXTURE_CUBE; break;
    case GL_TEXTURE_3D: index = GLES_TEXTURE_3D; break;
    case GL_TEXTURE_2D_ARRAY: index = GLES_TEXTURE_2D_ARRAY; break;
    case GL_TEXTURE_CUBE_MAP_ARRAY: index = GLES_TEXTURE_CUBE_ARRAY; break;
    case GL_TEXTURE_2D_MULTISAMPLE: index = GLES_TEXTURE_2D_MS; break;
    case GL_TEXTURE_2D_MULTISAMPLE_ARRAY: index = GLES_TEXTURE_2D_MS_ARRAY; break;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_TARGET); return 0;
    }
    if (glesp_multisample(index)) {
        switch (pname) {
        case GL_TEXTURE_MAG_FILTER:
        case GL_TEXTURE_MIN_FILTER:
        case GL_TEXTURE_WRAP_S:
        case GL_TEXTURE_WRAP_T:
        case GL_TEXTURE_WRAP_R:
        case GL_TEXTURE_MIN_LOD:
        case GL_TEXTURE_MAX_LOD:
        case GL_TEXTURE_COMPARE_MODE:
        case GL_TEXTURE_COMPARE_FUNC: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_PNAME); return 0;
        case GL_TEXTURE_BASE_LEVEL:
            if (value != 0) {
                gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_PARAM_MSG_VALUE);
                return 0;
            }
            break;
        default: break;
        }
    }
    *out = index;
    return 1;
}

/* ---- Per-pname setters (storage mutex held) ---- */

int gles_texture_set_generate_mipmap(gles_context *ctx, gles_texture_instance *instance, GLint value)
{
    if ((uint32_t)value > 1) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_VALUE);
        return 0;
    }
    return glesp_flag(instance, GLES_TEXTURE_AUTO_MIPMAP, value != 0);
}

static int glesp_set_level(gles_context *ctx, gles_texture_instance *instance, int32_t *own, int32_t *shared,
                           GLint value)
{
    if (value < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_PARAM_MSG_VALUE);
        return 0;
    }
    if (*own == value)
        return 0;
    *own = *shared = value;
    instance->parameters_changed = 1;
    return 1;
}

int gles_texture_set_base_level(gles_context *ctx, gles_texture_instance *instance, GLint value)
{
    return glesp_set_level(ctx, instance, &instance->base_level, &gles_texture_of(instance)->base_level, value);
}

int gles_texture_set_max_level(gles_context *ctx, gles_texture_instance *instance, GLint value)
{
    return glesp_set_level(ctx, instance, &instance->max_level, &gles_texture_of(instance)->max_level, value);
}

int gles_texture_set_astc_decode_precision(gles_context *ctx, gles_texture_instance *instance, GLint value)
{
    if (value != GL_RGBA8 && value != GL_RGBA16F && value != GL_RGB9_E5) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_VALUE);
        return 0;
    }
    if (instance->astc_precision == (uint32_t)value)
        return 0;
    instance->astc_precision = gles_texture_of(instance)->astc_precision = (uint32_t)value;
    return 1;
}

uint32_t gles_texture_swizzle_index(GLenum pname)
{
    return pname - GL_TEXTURE_SWIZZLE_R;
}

int gles_texture_set_swizzle(gles_context *ctx, gles_texture_instance *instance, uint32_t component, GLint value)
{
    uint32_t code;
    switch (value) {
    case GL_RED: code = 0; break;
    case GL_GREEN: code = 1; break;
    case GL_BLUE: code = 2; break;
    case GL_ALPHA: code = 3; break;
    case GL_ZERO: code = 4; break;
    case GL_ONE: code = 5; break;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_VALUE); return 0;
    }
    if (instance->swizzle[component] == code)
        return 0;
    instance->swizzle[component] = gles_texture_of(instance)->swizzle[component] = code;
    cobj_surface_template_set_component_mapping(instance->storage, instance->swizzle);
    return 1;
}

GLenum gles_texture_get_swizzle(const gles_texture_instance *instance, uint32_t component)
{
    static const GLenum values[6] = { GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA, GL_ZERO, GL_ONE };
    const uint32_t code = instance->swizzle[component];
    return code < 6 ? values[code] : GL_RED;
}

int gles_texture_set_depth_stencil_mode(gles_context *ctx, gles_texture_instance *instance, GLint value)
{
    if (value != GL_DEPTH_COMPONENT && value != GL_STENCIL_INDEX) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_VALUE);
        return 0;
    }
    if (!glesp_flag(instance, GLES_TEXTURE_STENCIL_MODE, value == GL_STENCIL_INDEX))
        return 0;
    gles_texture_drop_descriptors(instance, 1);
    instance->parameters_changed = 1;
    return 1;
}

GLenum gles_texture_get_depth_stencil_mode(const gles_texture_instance *instance)
{
    return (instance->flags & GLES_TEXTURE_STENCIL_MODE) ? GL_STENCIL_INDEX : GL_DEPTH_COMPONENT;
}

/* ---- Descriptor selection ---- */

uint32_t gles_texture_base_format_flags(const gles_texture_instance *instance)
{
    if (!instance->levels || !instance->images)
        return 0;
    const int32_t top = (int32_t)instance->levels - 1;
    const int32_t level = instance->base_level < top ? instance->base_level : top;
    const gles_image_instance *image =
        instance->images[gles_texture_image_index(instance, (uint32_t)(level > 0 ? level : 0), 0, 0)];
    return image && image->fb.tmpl ? gles_format_flags(image->fb.format) : 0u;
}

int gles_texture_base_has_depth(const gles_texture_instance *instance)
{
    return (gles_texture_base_format_flags(instance) & GLES_FORMAT_FLAG_HAS_DEPTH) != 0;
}

/* The target's dummy as a draw-state record, made once per context. */
static cstate_texture_record *glesp_dummy_record(gles_context *ctx, uint32_t target)
{
    cstate_texture_record **slot = &ctx->textures.dummy_records[target];
    if (!*slot)
        *slot = gles_texture_record_new(ctx, ctx->cctx->gles.default_textures[target]);
    return *slot;
}

/* The selection with what the caller already has: the context and the
 * sampler instance bound at the unit (null: none, or an ES1 context). The
 * instance has its descriptors. Every draw runs it for every sampled
 * unit. */
__attribute__((always_inline)) static inline cstate_texture_record *
glesp_select(gles_context *ctx, gles_texture_instance *instance,
                                                  const gles_sampler_instance *sampler, int *mipmapped,
                                                  int *own_state)
{
    const uint32_t flags = instance->flags;
    const uint32_t target = instance->target;
    uint32_t sel;
    if (sampler) {
        const uint32_t s = sampler->flags;
        sel = 0;
        if (s & GLES_SAMPLER_LINEAR)
            sel |= GLESP_SEL_LINEAR;
        if (s & GLES_SAMPLER_COMPARE)
            sel |= GLESP_SEL_COMPARE;
        /* An external texture has no levels for a mipmap filter, nor
         * texels to repeat. */
        if (s & GLES_SAMPLER_MIPMAP)
            sel |= GLESP_SEL_MIPMAP | GLESP_SEL_DUMMY;
        else if (target == GLES_TEXTURE_EXTERNAL &&
                 (gles_sampler_wrap_enum(sampler->record.descriptor, 0) != GL_CLAMP_TO_EDGE ||
                  gles_sampler_wrap_enum(sampler->record.descriptor, 1) != GL_CLAMP_TO_EDGE))
            sel |= GLESP_SEL_DUMMY;
        sel &= glesp_sampler_selector_mask[target];
        const bool complete_unfilterable = (flags & 0x2u) && !(flags & GLES_TEXTURE_FILTERABLE);
        if ((sel & GLESP_SEL_LINEAR) && !(sel & GLESP_SEL_DUMMY) && complete_unfilterable &&
            !((sel & GLESP_SEL_COMPARE) && gles_texture_base_has_depth(instance)))
            sel |= GLESP_SEL_DUMMY;
        *own_state = 0;
    } else {
        sel = (flags >> 1) & 0x1Fu;
        if (sel & GLESP_SEL_FILTERABLE)
            sel &= ~GLESP_SEL_DUMMY;
        sel &= glesp_target_selector_mask[target];
        /* Complete, not filterable and filtered linearly: only a depth
         * comparison may filter such a format. */
        if ((sel & (GLESP_SEL_DUMMY | GLESP_SEL_LINEAR)) != (GLESP_SEL_DUMMY | GLESP_SEL_LINEAR) ||
            ((sel & GLESP_SEL_COMPARE) && gles_texture_base_has_depth(instance)))
            sel &= ~GLESP_SEL_DUMMY;
        *own_state = 1;
    }
    *mipmapped = (sel & GLESP_SEL_MIPMAP) != 0;
    if (__builtin_expect((sel & GLESP_SEL_DUMMY) != 0, 0))
        return glesp_dummy_record(ctx, target);
    return instance->records[*mipmapped ? 1 : 0];
}

static inline const gles_sampler_instance *glesp_unit_sampler(gles_context *ctx, uint32_t unit)
{
    return ctx->api_kind == GLES_API_ES1 ? nullptr : ctx->samplers.bindings[unit];
}

cstate_texture_record *gles_texture_select_descriptor(gles_texture_instance *instance, int build, uint32_t unit,
                                                      int *mipmapped, int *own_state)
{
    if (!instance->records[0] && (!build || gles_texture_build_descriptors(instance) != 0 || !instance->records[0]))
        return nullptr;
    gles_context *ctx = instance->base.ctx;
    return glesp_select(ctx, instance, glesp_unit_sampler(ctx, unit), mipmapped, own_state);
}

/* Hands one slot its texture and sampling-state records. */
static void glesp_hand_over(gles_context *ctx, uint32_t target, uint32_t unit, cstate_texture_record *record,
                            cstate_sampler_record *sampling)
{
    const uint32_t slot = unit + GLES_TEXTURE_UNITS * target;
    cstate_bind_texture_record(&ctx->draw_state, slot, record);
    cstate_bind_sampler_record(&ctx->draw_state, slot, sampling);
}

void gles_texture_hand_over_unit(gles_context *ctx, uint32_t target, uint32_t unit)
{
    gles_texture_selection_changed(ctx);
    gles_texture_instance *instance = ctx->textures.bindings[target][unit];
    gles_sampler_instance *sampler = gles_sampler_bound(ctx, unit);
    cstate_texture_record *record = nullptr;
    int mipmapped = 0, own = 0;
    if (instance)
        record = gles_texture_select_descriptor(instance, 0, unit, &mipmapped, &own);
    cstate_sampler_record *sampling = sampler ? &sampler->record : record && instance ? &instance->sampler : nullptr;
    glesp_hand_over(ctx, target, unit, record, sampling);
}

void gles_texture_reselect_units(gles_texture_instance *instance)
{
    if (!instance->records[0])
        return;
    gles_context *ctx = instance->base.ctx;
    for (int32_t unit = GLES_TEXTURE_UNITS - 1; unit >= 0; --unit)
        if (instance->bound_units[unit / 32] & (1u << (unit % 32)))
            gles_texture_hand_over_unit(ctx, instance->target, (uint32_t)unit);
}

void gles_texture_reselect_unit(gles_context *ctx, uint32_t unit)
{
    for (uint32_t target = 0; target < GLES_TEXTURE_TARGETS; ++target)
        gles_texture_hand_over_unit(ctx, target, unit);
}

/* ---- Setters ---- */

/* The integer setter after the target check. */
static void glesp_set_int(gles_context *ctx, uint32_t target, GLenum pname, GLint value)
{
    if ((glesp_es1(ctx) && glesp_es2_pname(pname))) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_PNAME);
        return;
    }
    gles_texture_instance *instance = gles_texture_bound(ctx, target);
    cstate_sampler_record *map = glesp_begin(ctx, instance);
    if (!map)
        return;
    gles_texture *t = gles_texture_of(instance);
    uint8_t *record = map->descriptor;
    const uint32_t flags_before = instance->flags;
    const GLenum v = (GLenum)value;
    int result = 0;       /* a packer's: -1 refused, 1 the record changed */
    int changed = 0;      /* a state setter's change */
    int levels = 0;       /* base level, max level, swizzle: unmapped unchanged */
    int reselect = 0;     /* the mipmap or compare bit changed */
    int end_changed = -1; /* the write's change when it is not the record's */
    switch (pname) {
    case GL_TEXTURE_MAG_FILTER:
        result = gles_sampler_set_mag_filter(record, t->sampler, v);
        if (result >= 0)
            glesp_update_linear(instance, record);
        if (result > 0)
            glesp_update_lod(instance, record);
        break;
    case GL_TEXTURE_MIN_FILTER: {
        int mipmap = 0;
        result = gles_sampler_set_min_filter(record, t->sampler, v, &mipmap);
        if (result < 0)
            break;
        reselect = glesp_flag(instance, GLES_TEXTURE_MIPMAP_FILTER, mipmap != 0);
        glesp_update_linear(instance, record);
        if (result > 0)
            glesp_update_lod(instance, record);
        break;
    }
    case GL_TEXTURE_WRAP_S: result = gles_sampler_set_wrap(record, t->sampler, 0, v); break;
    case GL_TEXTURE_WRAP_T: result = gles_sampler_set_wrap(record, t->sampler, 1, v); break;
    case GL_TEXTURE_WRAP_R: result = gles_sampler_set_wrap(record, t->sampler, 2, v); break;
    case GL_TEXTURE_COMPARE_FUNC: result = gles_sampler_set_compare_func(record, t->sampler, v); break;
    case GL_GENERATE_MIPMAP:
        end_changed = 0;
        if (!glesp_es1(ctx))
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_PNAME);
        else
            end_changed = gles_texture_set_generate_mipmap(ctx, instance, value);
        break;
    case GL_TEXTURE_MAX_ANISOTROPY_EXT:
    case GL_TEXTURE_MIN_LOD:
    case GL_TEXTURE_MAX_LOD: {
        end_changed = 0;
        if (pname == GL_TEXTURE_MAX_ANISOTROPY_EXT && value < 1) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_PARAM_MSG_VALUE);
            break;
        }
        const float f = pname != GL_TEXTURE_MAX_ANISOTROPY_EXT ? (float)value
                        : value > 16                           ? gles_sampler_max_anisotropy_limit()
                                                               : (float)value;
        const int stored = glesp_set_float(instance, record, pname, f);
        result = stored > 0;
        end_changed = stored >= 0;
        break;
    }
    case GL_TEXTURE_PROTECTED_EXT:
        /* Without protected-content support a valid value is accepted and
         * not stored. */
        end_changed = 0;
        if (value != 0 && value != 1)
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_PARAM_MSG_VALUE);
        break;
    case GL_TEXTURE_BASE_LEVEL:
        levels = 1;
        changed = gles_texture_set_base_level(ctx, instance, value);
        break;
    case GL_TEXTURE_MAX_LEVEL:
        levels = 1;
        changed = gles_texture_set_max_level(ctx, instance, value);
        break;
    case GL_TEXTURE_SWIZZLE_R:
    case GL_TEXTURE_SWIZZLE_G:
    case GL_TEXTURE_SWIZZLE_B:
    case GL_TEXTURE_SWIZZLE_A:
        levels = 1;
        changed = gles_texture_set_swizzle(ctx, instance, gles_texture_swizzle_index(pname), value);
        break;
    case GL_TEXTURE_COMPARE_MODE: {
        /* Other contexts take the bit over at their next catch-up. */
        int compare;
        end_changed = 0;
        if (gles_parse_compare_mode(ctx, value, &compare))
            reselect = glesp_flag(instance, GLES_TEXTURE_COMPARE, compare != 0);
        break;
    }
    case GL_TEXTURE_SRGB_DECODE_EXT:
        end_changed = 0;
        if (v != GL_DECODE_EXT && v != GL_SKIP_DECODE_EXT) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_VALUE);
            break;
        }
        end_changed = cstate_sampler_set_compare(map, v == GL_SKIP_DECODE_EXT);
        if (end_changed)
            t->srgb_skip = v == GL_SKIP_DECODE_EXT;
        break;
    case GL_TEXTURE_ASTC_DECODE_PRECISION_EXT:
        end_changed = gles_texture_set_astc_decode_precision(ctx, instance, value);
        break;
    case GL_DEPTH_STENCIL_TEXTURE_MODE:
        end_changed = gles_texture_set_depth_stencil_mode(ctx, instance, value);
        break;
    default:
        end_changed = 0;
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_PNAME);
        break;
    }
    if (result < 0)
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_VALUE);
    const int record_changed = result > 0 || (pname == GL_TEXTURE_SRGB_DECODE_EXT && end_changed > 0);
    cstate_sampler_state_unmap(map, record_changed);
    if (levels) {
        gles_texture_end_write(instance, (uint32_t)changed);
        if (changed)
            gles_texture_drop_descriptors(instance, 1);
        return;
    }
    gles_texture_end_write(instance, end_changed >= 0 ? (uint32_t)end_changed : (uint32_t)(result > 0));
    if (reselect || ((flags_before ^ instance->flags) & GLES_TEXTURE_LINEAR))
        gles_texture_reselect_units(instance);
}

void gles_tex_parameteri(gles_context *ctx, GLenum target, GLenum pname, GLint param)
{
    uint32_t index;
    if (gles_tex_parameter_target(ctx, target, pname, param, &index))
        glesp_set_int(ctx, index, pname, param);
}

void gles_tex_parameterf(gles_context *ctx, GLenum target, GLenum pname, GLfloat param)
{
    const bool keeps_float = pname == GL_TEXTURE_MIN_LOD || pname == GL_TEXTURE_MAX_LOD ||
                             pname == GL_TEXTURE_MAX_ANISOTROPY_EXT;
    if (glesp_es1(ctx) || !keeps_float) {
        GLint value;
        gles_convert_values(&value, GLES_VALUE_INT, &param, GLES_VALUE_FLOAT, 1);
        gles_tex_parameteri(ctx, target, pname, value);
        return;
    }
    gles_texture_instance *instance = glesp_param_target(ctx, target);
    if (!instance)
        return;
    if (pname != GL_TEXTURE_MAX_ANISOTROPY_EXT && glesp_multisample(instance->target)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_PNAME);
        return;
    }
    if (pname == GL_TEXTURE_MAX_ANISOTROPY_EXT) {
        if (!(param >= 1.0f)) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_PARAM_MSG_VALUE);
            return;
        }
        if (param > gles_sampler_max_anisotropy_limit())
            param = gles_sampler_max_anisotropy_limit();
    }
    cstate_sampler_record *map = glesp_begin(ctx, instance);
    if (!map)
        return;
    const int result = glesp_set_float(instance, map->descriptor, pname, param);
    cstate_sampler_state_unmap(map, result > 0);
    gles_texture_end_write(instance, result >= 0);
}

void gles_texture_set_border(gles_context *ctx, GLenum target, gles_border_form form, const void *values)
{
    gles_texture_instance *instance = glesp_param_target(ctx, target);
    if (!instance)
        return;
    if (glesp_multisample(instance->target)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_PNAME);
        return;
    }
    cstate_sampler_record *map = glesp_begin(ctx, instance);
    if (!map)
        return;
    gles_texture *t = gles_texture_of(instance);
    const int changed =
        gles_border_color_set(form, instance->border_color, t->border_color, map->descriptor, t->sampler, values);
    cstate_sampler_state_unmap(map, changed);
    gles_texture_end_write(instance, (uint32_t)changed);
}

static void glesp_set_crop(gles_context *ctx, GLenum target, const GLint crop[4])
{
    gles_texture_instance *instance = glesp_param_target(ctx, target);
    if (!instance)
        return;
    if (instance->target != GLES_TEXTURE_2D && instance->target != GLES_TEXTURE_EXTERNAL) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_VALUE);
        return;
    }
    const int status = gles_texture_make_writable_base(instance);
    if (status != 0) {
        gles_texture_result_to_error(ctx, status);
        return;
    }
    memcpy(instance->crop, crop, sizeof(instance->crop));
    memcpy(gles_texture_of(instance)->crop, crop, sizeof(instance->crop));
    gles_texture_end_write(instance, 1);
}

void gles_tex_parameteriv(gles_context *ctx, GLenum target, GLenum pname, const GLint *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_PARAM_MSG_INPUT_NULL);
        return;
    }
    if (pname == GL_TEXTURE_BORDER_COLOR && !glesp_es1(ctx)) {
        gles_texture_set_border(ctx, target, GLES_BORDER_INT, params);
    } else if (pname == GL_TEXTURE_CROP_RECT_OES && glesp_es1(ctx)) {
        glesp_set_crop(ctx, target, params);
    } else {
        gles_tex_parameteri(ctx, target, pname, params[0]);
    }
}

void gles_tex_parameterfv(gles_context *ctx, GLenum target, GLenum pname, const GLfloat *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_PARAM_MSG_INPUT_NULL);
        return;
    }
    if (pname == GL_TEXTURE_CROP_RECT_OES) {
        GLint crop[4];
        gles_convert_values(crop, GLES_VALUE_INT, params, GLES_VALUE_FLOAT, 4);
        gles_tex_parameteriv(ctx, target, pname, crop);
    } else if (pname == GL_TEXTURE_BORDER_COLOR && !glesp_es1(ctx)) {
        gles_texture_set_border(ctx, target, GLES_BORDER_FLOAT, params);
    } else {
        gles_tex_parameterf(ctx, target, pname, params[0]);
    }
}

/* ---- Queries ---- */

/* The integer query core: 1 with the values in *out (four for the border
 * colour and the crop rectangle), or 0 after recording the error. */
static int glesp_get_int(gles_context *ctx, gles_texture_instance *instance, GLenum pname, GLint *out)
{
    if (!gles_texture_instance_validate(instance)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        return 0;
    }
    const bool es1 = glesp_es1(ctx);
    if (es1 && glesp_es2_pname(pname)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_PNAME);
        return 0;
    }
    const uint8_t *d = instance->sampler.descriptor;
    const uint32_t flags = instance->flags;
    switch (pname) {
    case GL_TEXTURE_MAG_FILTER: out[0] = (GLint)gles_sampler_mag_filter_enum(d); return 1;
    case GL_TEXTURE_MIN_FILTER:
        out[0] = (GLint)gles_sampler_min_filter_enum(d, (flags & GLES_TEXTURE_MIPMAP_FILTER) != 0);
        return 1;
    case GL_TEXTURE_WRAP_S: out[0] = (GLint)gles_sampler_wrap_enum(d, 0); return 1;
    case GL_TEXTURE_WRAP_T: out[0] = (GLint)gles_sampler_wrap_enum(d, 1); return 1;
    case GL_TEXTURE_WRAP_R: out[0] = (GLint)gles_sampler_wrap_enum(d, 2); return 1;
    case GL_GENERATE_MIPMAP:
        if (!es1)
            break;
        out[0] = (flags & GLES_TEXTURE_AUTO_MIPMAP) ? 1 : 0;
        return 1;
    case GL_TEXTURE_MAX_ANISOTROPY_EXT:
        gles_convert_values(out, GLES_VALUE_INT, &instance->max_anisotropy, GLES_VALUE_FLOAT, 1);
        return 1;
    case GL_TEXTURE_CROP_RECT_OES:
        if (!es1)
            break;
        memcpy(out, instance->crop, sizeof(instance->crop));
        return 1;
    case GL_TEXTURE_PROTECTED_EXT: out[0] = 0; return 1;
    case GL_REQUIRED_TEXTURE_IMAGE_UNITS_OES: out[0] = 1; return 1;
    case GL_TEXTURE_IMMUTABLE_FORMAT: out[0] = (flags & GLES_TEXTURE_IMMUTABLE) ? 1 : 0; return 1;
    case GL_TEXTURE_BORDER_COLOR: memcpy(out, instance->border_color, sizeof(instance->border_color)); return 1;
    case GL_TEXTURE_MIN_LOD: gles_convert_values(out, GLES_VALUE_INT, &instance->min_lod, GLES_VALUE_FLOAT, 1); return 1;
    case GL_TEXTURE_MAX_LOD: gles_convert_values(out, GLES_VALUE_INT, &instance->max_lod, GLES_VALUE_FLOAT, 1); return 1;
    case GL_TEXTURE_BASE_LEVEL: out[0] = instance->base_level; return 1;
    case GL_TEXTURE_MAX_LEVEL: out[0] = instance->max_level; return 1;
    case GL_TEXTURE_IMMUTABLE_LEVELS: {
        out[0] = (flags & GLES_TEXTURE_IMMUTABLE) ? gles_texture_of(instance)->immutable_levels : 0;
        return 1;
    }
    case GL_TEXTURE_COMPARE_MODE:
        out[0] = (flags & GLES_TEXTURE_COMPARE) ? GL_COMPARE_REF_TO_TEXTURE : GL_NONE;
        return 1;
    case GL_TEXTURE_COMPARE_FUNC: out[0] = (GLint)gles_sampler_compare_func_enum(d); return 1;
    case GL_TEXTURE_SRGB_DECODE_EXT:
        out[0] = cstate_sampler_get_compare(&instance->sampler) ? GL_SKIP_DECODE_EXT : GL_DECODE_EXT;
        return 1;
    case GL_TEXTURE_SWIZZLE_R:
    case GL_TEXTURE_SWIZZLE_G:
    case GL_TEXTURE_SWIZZLE_B:
    case GL_TEXTURE_SWIZZLE_A:
        out[0] = (GLint)gles_texture_get_swizzle(instance, gles_texture_swizzle_index(pname));
        return 1;
    case GL_TEXTURE_ASTC_DECODE_PRECISION_EXT: out[0] = (GLint)instance->astc_precision; return 1;
    case GL_IMAGE_FORMAT_COMPATIBILITY_TYPE: out[0] = GL_IMAGE_FORMAT_COMPATIBILITY_BY_SIZE; return 1;
    case GL_DEPTH_STENCIL_TEXTURE_MODE: out[0] = (GLint)gles_texture_get_depth_stencil_mode(instance); return 1;
    default: break;
    }
    gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_PNAME);
    return 0;
}

static uint32_t glesp_value_count(GLenum pname)
{
    return pname == GL_TEXTURE_BORDER_COLOR || pname == GL_TEXTURE_CROP_RECT_OES ? 4u : 1u;
}

int gles_texture_get_parameter_int(gles_context *ctx, GLenum target, GLenum pname, GLint out[4])
{
    gles_texture_instance *instance = glesp_param_target(ctx, target);
    return instance && glesp_get_int(ctx, instance, pname, out);
}

void gles_get_tex_parameteriv(gles_context *ctx, GLenum target, GLenum pname, GLint *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_PARAM_MSG_OUTPUT_NULL);
        return;
    }
    GLint values[4];
    if (gles_texture_get_parameter_int(ctx, target, pname, values))
        memcpy(params, values, glesp_value_count(pname) * sizeof(GLint));
}

void gles_get_tex_parameterfv(gles_context *ctx, GLenum target, GLenum pname, GLfloat *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_PARAM_MSG_OUTPUT_NULL);
        return;
    }
    gles_texture_instance *instance = glesp_param_target(ctx, target);
    if (!instance)
        return;
    if (!glesp_es1(ctx)) {
        switch (pname) {
        case GL_TEXTURE_BORDER_COLOR: memcpy(params, instance->border_color, 4 * sizeof(GLfloat)); return;
        case GL_TEXTURE_MIN_LOD: params[0] = instance->min_lod; return;
        case GL_TEXTURE_MAX_LOD: params[0] = instance->max_lod; return;
        case GL_TEXTURE_MAX_ANISOTROPY_EXT:
            if (gles_sampler_max_anisotropy_limit() <= 1.0f) {
                gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_PARAM_MSG_PNAME);
                return;
            }
            params[0] = instance->max_anisotropy;
            return;
        default: break;
        }
    }
    GLint values[4];
    if (glesp_get_int(ctx, instance, pname, values))
        gles_convert_values(params, GLES_VALUE_FLOAT, values, GLES_VALUE_INT, glesp_value_count(pname));
}

/* ---- Draw-time preparation ---- */

namespace {

enum : uint32_t {
    GLESP_DRAW_MSG_NO_TESS_CONTROL = 283,
    GLESP_DRAW_MSG_NO_TESS_EVALUATION = 284,
};

/* Stage-flag bits of a sampler entry and the job selectors they read with. */
enum : uint8_t {
    GLESP_STAGE_FRAGMENT_JOB = 0x1, /* selector 1 */
    GLESP_STAGE_VERTEX_JOB = 0x2,   /* selector 0 */
};

/* Adds a read of {surface, tracker} for every job the stage flags name: 1,
 * or 0 after recording a full list. */
int glesp_add_read(gles_context *ctx, gles_draw_request *request, uint8_t stages, cobj_surface_instance *surface,
                   cdeps_tracker *tracker)
{
    if (((stages & GLESP_STAGE_FRAGMENT_JOB) && !gles_resource_list_add(request, 1, GLES_RESOURCE_READ, surface, tracker)) ||
        ((stages & GLESP_STAGE_VERTEX_JOB) && !gles_resource_list_add(request, 0, GLES_RESOURCE_READ, surface, tracker))) {
        gles_set_error_from_result(ctx, 2);
        return 0;
    }
    return 1;
}

inline int32_t glesp_min(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

/* The reads of one sampled texture: an EGL-supplied texture reads every
 * image of its sampled levels through the image's own tracker; others read
 * the descriptor through the instance's tracker, or through the base
 * level's tracker when a sampler object's state applies. */
int glesp_add_texture_reads(gles_context *ctx, gles_draw_request *request, gles_texture_instance *instance,
                            const gles_texture_sampler_entry &entry, cobj_surface_instance *surface, int own_state)
{
    const int32_t top = (int32_t)instance->levels - 1;
    const int32_t base = glesp_min(instance->base_level, top);
    if (__builtin_expect((instance->flags & GLES_TEXTURE_EGL_SUPPLIED) != 0, 0)) {
        const int32_t last = glesp_min(instance->max_level, top);
        for (int32_t level = base; level <= last; ++level)
            for (uint32_t layer = 0; layer < instance->layers; ++layer)
                for (uint32_t face = 0; face < instance->faces; ++face) {
                    gles_image_instance *image =
                        instance->images[gles_texture_image_index(instance, (uint32_t)level, face, layer)];
                    if (!image || !image->fb.tmpl)
                        continue;
                    cobj_surface_instance *surface = cobj_surface_template_get_instance(image->fb.tmpl);
                    if (surface && !glesp_add_read(ctx, request, entry.stages, surface, image->fb.tracker))
                        return 0;
                }
        return 1;
    }
    cdeps_tracker *tracker = &instance->tracker;
    if (!own_state && instance->level_trackers && base >= 0 && instance->level_trackers[base])
        tracker = instance->level_trackers[base];
    return glesp_add_read(ctx, request, entry.stages, surface, tracker);
}

/* A draw with the samplers of the cached one and no change a selection
 * depends on since: the slots hold what it would hand over, and its reads
 * are the cached ones. 1 when replayed (or 0 after recording a full list:
 * nothing further to do either way is not true, so a full list falls back
 * to the full preparation, which records the error). */
bool glesp_replay(gles_context *ctx, gles_draw_request *request, const gles_texture_samplers *samplers)
{
    const gles_texture_draw_cache &cache = ctx->textures.draw_cache;
    if (!cache.valid || cache.generation != ctx->textures.generation || cache.count != samplers->count ||
        (samplers->count != 0 &&
         memcmp(cache.entries, samplers->entries, samplers->count * sizeof(*samplers->entries)) != 0))
        return false;
    uint32_t &count = request->counts[GLES_RESOURCE_READ];
    if (count + cache.read_count > request->capacities[GLES_RESOURCE_READ])
        return false;
    if (cache.read_count != 0) {
        const gles_resource_entry &first = cache.reads[0];
        gles_resource_list_add(request, first.selector, GLES_RESOURCE_READ, first.instance, first.tracker);
        memcpy(&request->reads[count], &cache.reads[1], (cache.read_count - 1) * sizeof(cache.reads[0]));
        count += cache.read_count - 1;
    }
    request->flags |= cache.flags;
    return true;
}

} // namespace

void gles_texture_selection_changed(gles_context *ctx)
{
    ctx->textures.generation++;
}

int gles_textures_check_tessellation(gles_context *ctx, int has_control, int has_evaluation)
{
    if (has_control && !has_evaluation) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_DRAW_MSG_NO_TESS_EVALUATION);
        return 0;
    }
    if (has_evaluation && !has_control) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_DRAW_MSG_NO_TESS_CONTROL);
        return 0;
    }
    return 1;
}

int gles_textures_prepare_samplers(gles_context *ctx, gles_draw_request *request, int compute,
                                   const gles_texture_samplers *samplers)
{
    if (!gles_textures_check_tessellation(ctx, samplers->tess_control, samplers->tess_evaluation))
        return 0;
    const bool flush_feedback = compute || (ctx->capabilities & GLES_CAP_RASTERIZER_DISCARD);
    gles_texture_draw_cache &cache = ctx->textures.draw_cache;
    const bool cacheable = !flush_feedback && samplers->count <= GLES_TEXTURE_DRAW_CACHE_ENTRIES;
    if (cacheable && glesp_replay(ctx, request, samplers))
        return 1;
    const uint32_t first_read = request->counts[GLES_RESOURCE_READ];
    bool flushed = false;
    bool any_own = false;
    bool storage_moves = false;
    for (uint32_t i = 0; i < samplers->count; ++i) {
        const gles_texture_sampler_entry &entry = samplers->entries[i];
        if (entry.target > GLES_TEXTURE_BUFFER || entry.unit >= ctx->textures.unit_count)
            continue;
        gles_texture_instance *instance = ctx->textures.bindings[entry.target][entry.unit];
        /* A buffer texture follows its buffer's storage, which moves
         * without any change of the texture: resolved at every draw, and
         * the draw reads the buffer. */
        if (__builtin_expect(entry.target == GLES_TEXTURE_BUFFER, 0)) {
            gles_buffer_instance *buffer = nullptr;
            if (!gles_texture_resolve_buffer(ctx, instance, &buffer))
                return 0;
            const int tracked =
                !buffer || (((entry.stages & GLESP_STAGE_FRAGMENT_JOB) == 0 ||
                             gles_buffer_track_read(buffer, request, 1, GLES_RESOURCE_READ)) &&
                            ((entry.stages & GLESP_STAGE_VERTEX_JOB) == 0 ||
                             gles_buffer_track_read(buffer, request, 0, GLES_RESOURCE_READ)));
            if (buffer)
                gles_object_release(&buffer->base);
            if (!tracked)
                return 0;
            storage_moves = true;
        }
        const gles_sampler_instance *sampler = glesp_unit_sampler(ctx, entry.unit);
        int mipmapped = 0, own = 0;
        cstate_texture_record *record = nullptr;
        if (instance->records[0] || (gles_texture_build_descriptors(instance) == 0 && instance->records[0]))
            record = glesp_select(ctx, instance, sampler, &mipmapped, &own);
        if (__builtin_expect(flush_feedback && record && !flushed, 0) && !ctx->fb.compute_has_work &&
            gles_texture_is_attached_to_draw_fb(ctx, instance, 1, -1)) {
            /* The texture is being rendered to: what the frame has drawn
             * must land before another job samples it. */
            flushed = true;
            const int status = gles_fb_flush(ctx->fb.draw, 1, 0);
            if (status != 0) {
                gles_set_error_from_result(ctx, status);
                return 0;
            }
            record = gles_texture_select_descriptor(instance, 1, entry.unit, &mipmapped, &own);
        }
        if (!record) {
            gles_set_error_from_result(ctx, 2);
            return 0;
        }
        /* Hand over only what changed: the draw state then rebuilds only
         * the tables that changed. */
        cstate_sampler_record *sampling =
            sampler ? const_cast<cstate_sampler_record *>(&sampler->record) : &instance->sampler;
        const uint32_t slot = entry.unit + GLES_TEXTURE_UNITS * entry.target;
        if (ctx->draw_state.slots[slot].second != record)
            cstate_bind_texture_record(&ctx->draw_state, slot, record);
        if (ctx->draw_state.slots[slot].first != sampling)
            cstate_bind_sampler_record(&ctx->draw_state, slot, sampling);
        any_own |= own != 0;
        storage_moves |= (instance->flags & GLES_TEXTURE_EGL_SUPPLIED) != 0;
        cobj_surface_instance *surface = record == instance->records[0] ? instance->descriptor
                                         : record == instance->records[1] ? instance->descriptor_mip
                                                                          : gles_texture_record_surface(record);
        if (!glesp_add_texture_reads(ctx, request, instance, entry, surface, own))
            return 0;
    }
    const uint32_t flags = !any_own && !compute ? GLES_DRAW_REQUEST_NO_TEXTURE_STATE : 0;
    request->flags |= flags;
    /* The next draw with the same samplers and nothing changed replays
     * this one. The images of EGL-supplied textures can move to other
     * memory without a GL change (and buffer textures with their
     * buffer's), and reads that started by folding into
     * an earlier entry of the list cannot be replayed on their own. */
    const uint32_t reads = request->counts[GLES_RESOURCE_READ] - first_read;
    cache.valid = 0;
    if (cacheable && !storage_moves && first_read == 0 && reads <= GLES_TEXTURE_DRAW_CACHE_READS) {
        cache.generation = ctx->textures.generation;
        cache.count = samplers->count;
        cache.read_count = reads;
        cache.flags = flags;
        if (samplers->count != 0)
            memcpy(cache.entries, samplers->entries, samplers->count * sizeof(*samplers->entries));
        if (reads != 0)
            memcpy(cache.reads, request->reads, reads * sizeof(*request->reads));
        cache.valid = 1;
    }
    return 1;
}

/* The program's sampled units as sampler entries: every unit a sampler
 * class reads, read by both job kinds (the program does not yet say which
 * stages sample). */
static uint32_t glesp_program_samplers(gles_context *ctx, const uint32_t (&unit_masks)[GLES_SAMPLER_CLASSES],
                                       uint32_t classes, gles_texture_sampler_entry *entries)
{
    /* Every draw asks: only the classes sampled and their set bits are
     * visited. */
    const uint32_t units = ctx->textures.unit_count >= 32 ? ~0u : (1u << ctx->textures.unit_count) - 1u;
    uint32_t n = 0;
    for (; classes; classes &= classes - 1u) {
        const uint32_t target = (uint32_t)__builtin_ctz(classes);
        for (uint32_t mask = unit_masks[target] & units; mask; mask &= mask - 1u)
            entries[n++] = { (uint16_t)__builtin_ctz(mask), (uint8_t)target,
                             (uint8_t)(GLESP_STAGE_FRAGMENT_JOB | GLESP_STAGE_VERTEX_JOB) };
    }
    return n;
}

int gles_textures_prepare_draw(gles_context *ctx, gles_draw_request *request, int compute)
{
    gles_texture_sampler_entry entries[GLES_SAMPLER_CLASSES * 32];
    gles_texture_samplers samplers = {};
    samplers.entries = entries;
    /* An ES 1.x draw samples what its fixed-function program samples;
     * without a current program, the bound pipeline's programs together. */
    const gles_program_link_result *result =
        ctx->api_kind == GLES_API_ES1 ? gles1_program_selected(ctx) : ctx->program.current_result;
    if (ctx->api_kind != GLES_API_ES1 && ctx->api_kind != GLES_API_ES2)
        return 0;
    const gles_pipeline *pipeline = ctx->program.bound_pipeline;
    if (result) {
        samplers.count = glesp_program_samplers(ctx, result->unit_masks, result->sampler_classes, entries);
    } else if (ctx->api_kind == GLES_API_ES2 && !ctx->program.current && pipeline) {
        uint32_t unit_masks[GLES_SAMPLER_CLASSES] = {};
        uint32_t classes = 0;
        const uint32_t first = compute ? GLES_PIPELINE_COMPUTE : GLES_PIPELINE_VERTEX;
        const uint32_t last = compute ? GLES_PIPELINE_COMPUTE : GLES_PIPELINE_FRAGMENT;
        for (uint32_t slot = first; slot <= last; ++slot)
            for (uint32_t c = 0; pipeline->results[slot] && c < GLES_SAMPLER_CLASSES; ++c) {
                unit_masks[c] |= pipeline->results[slot]->unit_masks[c];
                classes |= pipeline->results[slot]->sampler_classes & 1u << c;
            }
        samplers.count = glesp_program_samplers(ctx, unit_masks, classes, entries);
    }
    return gles_textures_prepare_samplers(ctx, request, compute, &samplers);
}

