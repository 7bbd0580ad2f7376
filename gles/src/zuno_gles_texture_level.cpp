/* Texture level queries (glGetTexLevelParameter*), the pure-integer
 * parameter commands (glTexParameterI*, glGetTexParameterI*), whose own
 * parameter is the border colour, the fixed-point parameter commands of
 * ES 1.1 and ES 1.1's glActiveTexture. Every other parameter name goes to
 * the generic setters and getters. */
#include <string.h>

#include "gles/src/zuno_gles1_state.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

enum : uint32_t {
    GLESP_LEVEL_MSG_PNAME = 11,
    GLESP_LEVEL_MSG_INPUT_NULL = 59,
    GLESP_LEVEL_MSG_OUTPUT_NULL = 61,
};

const gles_format_index GLESP_ROW_RGB9_E5 = 114;

/* The target of a level query: 1 with the target index, the face and the
 * number of levels it accepts, or 0 for a target it does not know. */
int glesp_level_target(GLenum target, uint32_t *index, uint32_t *face, int32_t *levels)
{
    *face = 0;
    switch (target) {
    case GL_TEXTURE_2D: *index = GLES_TEXTURE_2D; *levels = 14; return 1;
    case GL_TEXTURE_3D: *index = GLES_TEXTURE_3D; *levels = 13; return 1;
    case GL_TEXTURE_2D_ARRAY: *index = GLES_TEXTURE_2D_ARRAY; *levels = 14; return 1;
    case GL_TEXTURE_BUFFER: *index = GLES_TEXTURE_BUFFER; *levels = 1; return 1;
    case GL_TEXTURE_EXTERNAL_OES: *index = GLES_TEXTURE_EXTERNAL; *levels = 1; return 1;
    case GL_TEXTURE_CUBE_MAP_ARRAY: *index = GLES_TEXTURE_CUBE_ARRAY; *levels = 14; return 1;
    case GL_TEXTURE_2D_MULTISAMPLE: *index = GLES_TEXTURE_2D_MS; *levels = 1; return 1;
    case GL_TEXTURE_2D_MULTISAMPLE_ARRAY: *index = GLES_TEXTURE_2D_MS_ARRAY; *levels = 1; return 1;
    default: break;
    }
    if (target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z) {
        *index = GLES_TEXTURE_CUBE;
        *face = target - GL_TEXTURE_CUBE_MAP_POSITIVE_X;
        *levels = 13;
        return 1;
    }
    return 0;
}

/* The value of a level query without an image: 1 with it, or 0 for an
 * unknown pname. */
int glesp_level_default(GLenum pname, GLint *out)
{
    switch (pname) {
    case GL_TEXTURE_INTERNAL_FORMAT: *out = GL_RGBA; return 1;
    case GL_TEXTURE_FIXED_SAMPLE_LOCATIONS: *out = 1; return 1;
    case GL_TEXTURE_WIDTH:
    case GL_TEXTURE_HEIGHT:
    case GL_TEXTURE_DEPTH:
    case GL_TEXTURE_RED_SIZE:
    case GL_TEXTURE_GREEN_SIZE:
    case GL_TEXTURE_BLUE_SIZE:
    case GL_TEXTURE_ALPHA_SIZE:
    case GL_TEXTURE_DEPTH_SIZE:
    case GL_TEXTURE_STENCIL_SIZE:
    case GL_TEXTURE_RED_TYPE:
    case GL_TEXTURE_GREEN_TYPE:
    case GL_TEXTURE_BLUE_TYPE:
    case GL_TEXTURE_ALPHA_TYPE:
    case GL_TEXTURE_DEPTH_TYPE:
    case GL_TEXTURE_SHARED_SIZE:
    case GL_TEXTURE_COMPRESSED:
    case GL_TEXTURE_SAMPLES: *out = 0; return 1;
    default: return 0;
    }
}

/* The value of a level query of an image with storage: 1 with it, or 0
 * for an unknown pname. */
int glesp_level_value(const gles_texture_instance *instance, const gles_fb_image *image, GLenum pname, GLint *out)
{
    const gles_texture *t = gles_texture_of(instance);
    const gles_format_index row = image->format;
    const uint32_t flags = gles_format_flags(row);
    const cobj_pixel_format word = image->pixel_format;
    const bool external = row > GLES_FORMAT_LAST_ROW;
    const bool crop = (instance->flags & GLES_TEXTURE_EGL_CROP) && t->crop_extras[0] != 0;
    const bool colour = (flags & GLES_FORMAT_FLAG_HAS_RGB) ||
                        (external && (gles_format_get_channel_bits(word, 0) || gles_format_get_channel_bits(word, 1) ||
                                      gles_format_get_channel_bits(word, 2)));
    switch (pname) {
    case GL_TEXTURE_WIDTH: *out = (GLint)(crop ? t->crop_extras[0] : image->width); return 1;
    case GL_TEXTURE_HEIGHT: *out = (GLint)(crop ? t->crop_extras[1] : image->height); return 1;
    case GL_TEXTURE_DEPTH:
        if (instance->target == GLES_TEXTURE_2D_ARRAY || instance->target == GLES_TEXTURE_2D_MS_ARRAY)
            *out = instance->layers;
        else if (instance->target == GLES_TEXTURE_CUBE_ARRAY)
            *out = 6 * instance->layers;
        else
            *out = (GLint)image->depth;
        return 1;
    case GL_TEXTURE_INTERNAL_FORMAT: {
        const gles_format_row *r = gles_format_row_get(row);
        *out = r ? r->internal_format : 0;
        return 1;
    }
    case GL_TEXTURE_RED_SIZE:
    case GL_TEXTURE_GREEN_SIZE:
    case GL_TEXTURE_BLUE_SIZE:
        *out = external || (flags & GLES_FORMAT_FLAG_HAS_RGB)
                   ? (GLint)gles_format_get_channel_bits(word, pname - GL_TEXTURE_RED_SIZE)
                   : 0;
        return 1;
    case GL_TEXTURE_ALPHA_SIZE:
        *out = external || (flags & GLES_FORMAT_FLAG_HAS_ALPHA) ? (GLint)gles_format_get_channel_bits(word, 3) : 0;
        return 1;
    case GL_TEXTURE_DEPTH_SIZE:
        *out = !external && (flags & GLES_FORMAT_FLAG_HAS_DEPTH) ? (GLint)gles_format_get_channel_bits(word, 0) : 0;
        return 1;
    case GL_TEXTURE_STENCIL_SIZE:
        *out = row == 14 || row == 18 || row == 19 || row == 21 || row == 22 ? 8 : 0;
        return 1;
    case GL_TEXTURE_RED_TYPE:
    case GL_TEXTURE_GREEN_TYPE:
    case GL_TEXTURE_BLUE_TYPE:
    case GL_TEXTURE_ALPHA_TYPE:
        *out = colour ? (GLint)gles_component_type_enum(
                            gles_format_channel_component_type(row, word, pname - GL_TEXTURE_RED_TYPE))
                      : 0;
        return 1;
    case GL_TEXTURE_DEPTH_TYPE:
        *out = row >= 20 && row <= 22                       ? GL_FLOAT
               : !external && (flags & GLES_FORMAT_FLAG_HAS_DEPTH) ? GL_UNSIGNED_NORMALIZED
                                                                  : 0;
        return 1;
    case GL_TEXTURE_SHARED_SIZE: *out = row == GLESP_ROW_RGB9_E5 ? 5 : 0; return 1;
    case GL_TEXTURE_COMPRESSED: *out = !external && (flags & GLES_FORMAT_FLAG_COMPRESSED) ? 1 : 0; return 1;
    case GL_TEXTURE_SAMPLES:
        *out = instance->target == GLES_TEXTURE_2D_MS || instance->target == GLES_TEXTURE_2D_MS_ARRAY
                   ? (GLint)image->samples
                   : 0;
        return 1;
    case GL_TEXTURE_FIXED_SAMPLE_LOCATIONS: *out = (instance->flags & GLES_TEXTURE_FIXED_LOCATIONS) ? 1 : 0; return 1;
    default: return glesp_level_default(pname, out);
    }
}

/* The level query core: 1 with the value, or 0 after recording the error. */
int glesp_level_query(gles_context *ctx, GLenum target, GLint level, GLenum pname, GLint *out)
{
    uint32_t t, face;
    int32_t levels;
    if (!glesp_level_target(target, &t, &face, &levels)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_TEX_MSG_TARGET);
        return 0;
    }
    if (level < 0 || level >= levels) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_TEX_MSG_LEVEL);
        return 0;
    }
    gles_texture_instance *instance = gles_texture_bound(ctx, t);
    gles_texture_instance_validate(instance);
    if (pname == GL_TEXTURE_BUFFER_DATA_STORE_BINDING || pname == GL_TEXTURE_BUFFER_OFFSET ||
        pname == GL_TEXTURE_BUFFER_SIZE)
        return gles_texture_buffer_query(ctx, instance, pname, out);
    const gles_fb_image *image = nullptr;
    if (instance->layers > 0 && face < instance->faces && (uint32_t)level < instance->levels) {
        const gles_image_instance *i = instance->images[gles_texture_image_index(instance, (uint32_t)level, face, 0)];
        /* An image whose storage was dropped answers as no image. */
        image = i && i->fb.tmpl ? &i->fb : nullptr;
    }
    if (!(image ? glesp_level_value(instance, image, pname, out) : glesp_level_default(pname, out))) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_LEVEL_MSG_PNAME);
        return 0;
    }
    return 1;
}

} // namespace

/* ---- Level queries ---- */

void gles_get_tex_level_parameteriv(gles_context *ctx, GLenum target, GLint level, GLenum pname, GLint *params)
{
    GLint value;
    if (!glesp_level_query(ctx, target, level, pname, &value))
        return;
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_LEVEL_MSG_OUTPUT_NULL);
        return;
    }
    *params = value;
}

void gles_get_tex_level_parameterfv(gles_context *ctx, GLenum target, GLint level, GLenum pname, GLfloat *params)
{
    GLint value;
    if (!glesp_level_query(ctx, target, level, pname, &value))
        return;
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_LEVEL_MSG_OUTPUT_NULL);
        return;
    }
    *params = (GLfloat)value;
}

/* ---- Pure-integer parameters ---- */

/* The I forms' setter: the border colour's words as given. */
static void glesp_set_parameter_words(gles_context *ctx, GLenum target, GLenum pname, const void *params,
                                      gles_border_form form)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_LEVEL_MSG_INPUT_NULL);
        return;
    }
    if (pname != GL_TEXTURE_BORDER_COLOR) {
        gles_tex_parameteriv(ctx, target, pname, static_cast<const GLint *>(params));
        return;
    }
    gles_texture_set_border(ctx, target, form, params);
}

void gles_tex_parameter_iiv(gles_context *ctx, GLenum target, GLenum pname, const GLint *params)
{
    glesp_set_parameter_words(ctx, target, pname, params, GLES_BORDER_INT_RAW);
}

void gles_tex_parameter_iuiv(gles_context *ctx, GLenum target, GLenum pname, const GLuint *params)
{
    glesp_set_parameter_words(ctx, target, pname, params, GLES_BORDER_UINT);
}

/* ---- Border-colour stores ---- */

/* Stores component i in the four places. */
static void glesp_border_store(uint32_t *instance_copy, uint32_t *shared_copy, uint8_t *mapped_record,
                               uint8_t *shared_record, uint32_t i, uint32_t word, uint32_t record_word)
{
    instance_copy[i] = word;
    shared_copy[i] = word;
    memcpy(mapped_record + GLES_SAMPLER_BORDER_OFFSET + 4 * i, &record_word, 4);
    memcpy(shared_record + GLES_SAMPLER_BORDER_OFFSET + 4 * i, &record_word, 4);
}

int gles_border_color_set_float(uint32_t instance_copy[4], uint32_t shared_copy[4], uint8_t *mapped_record,
                                uint8_t *shared_record, const float values[4])
{
    int changed = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        float old;
        memcpy(&old, &shared_copy[i], 4);
        if (old == values[i])
            continue;
        uint32_t word;
        memcpy(&word, &values[i], 4);
        glesp_border_store(instance_copy, shared_copy, mapped_record, shared_record, i, word, word);
        changed = 1;
    }
    return changed;
}

int gles_border_color_set_int(uint32_t instance_copy[4], uint32_t shared_copy[4], uint8_t *mapped_record,
                              uint8_t *shared_record, const int32_t values[4])
{
    float scaled[4];
    gles_convert_values(scaled, GLES_VALUE_FLOAT, values, GLES_VALUE_INT_SCALED, 4);
    int changed = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t word = (uint32_t)values[i];
        if (shared_copy[i] == word)
            continue;
        uint32_t bits;
        memcpy(&bits, &scaled[i], 4);
        glesp_border_store(instance_copy, shared_copy, mapped_record, shared_record, i, word, bits);
        changed = 1;
    }
    return changed;
}

int gles_border_color_set_uint(uint32_t instance_copy[4], uint32_t shared_copy[4], uint8_t *mapped_record,
                               uint8_t *shared_record, const uint32_t values[4])
{
    int changed = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        if (shared_copy[i] == values[i])
            continue;
        glesp_border_store(instance_copy, shared_copy, mapped_record, shared_record, i, values[i], values[i]);
        changed = 1;
    }
    return changed;
}

int gles_border_color_set_int_raw(uint32_t instance_copy[4], uint32_t shared_copy[4], uint8_t *mapped_record,
                                  uint8_t *shared_record, const int32_t values[4])
{
    uint32_t words[4];
    memcpy(words, values, sizeof(words));
    return gles_border_color_set_uint(instance_copy, shared_copy, mapped_record, shared_record, words);
}

int gles_border_color_set(gles_border_form form, uint32_t instance_copy[4], uint32_t shared_copy[4],
                          uint8_t *mapped_record, uint8_t *shared_record, const void *values)
{
    /* The application's array may be unaligned for its element type. */
    uint32_t words[4];
    memcpy(words, values, sizeof(words));
    switch (form) {
    case GLES_BORDER_FLOAT: {
        float f[4];
        memcpy(f, words, sizeof(f));
        return gles_border_color_set_float(instance_copy, shared_copy, mapped_record, shared_record, f);
    }
    case GLES_BORDER_INT: {
        int32_t v[4];
        memcpy(v, words, sizeof(v));
        return gles_border_color_set_int(instance_copy, shared_copy, mapped_record, shared_record, v);
    }
    case GLES_BORDER_INT_RAW: {
        int32_t v[4];
        memcpy(v, words, sizeof(v));
        return gles_border_color_set_int_raw(instance_copy, shared_copy, mapped_record, shared_record, v);
    }
    case GLES_BORDER_UINT:
    default: return gles_border_color_set_uint(instance_copy, shared_copy, mapped_record, shared_record, words);
    }
}

/* The integer getters: the border colour's words as they were given. */
static void glesp_get_parameter_words(gles_context *ctx, GLenum target, GLenum pname, void *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_LEVEL_MSG_OUTPUT_NULL);
        return;
    }
    if (pname != GL_TEXTURE_BORDER_COLOR) {
        gles_get_tex_parameteriv(ctx, target, pname, static_cast<GLint *>(params));
        return;
    }
    /* The generic getter keeps the border colour's words as given. */
    GLint words[4];
    if (gles_texture_get_parameter_int(ctx, target, pname, words))
        memcpy(params, words, sizeof(words));
}

void gles_get_tex_parameter_iiv(gles_context *ctx, GLenum target, GLenum pname, GLint *params)
{
    glesp_get_parameter_words(ctx, target, pname, params);
}

void gles_get_tex_parameter_iuiv(gles_context *ctx, GLenum target, GLenum pname, GLuint *params)
{
    glesp_get_parameter_words(ctx, target, pname, params);
}

/* ---- Fixed-point parameters (ES 1.1) ---- */

void gles1_tex_parameterx(gles_context *ctx, GLenum target, GLenum pname, GLfixed param)
{
    /* Every fixed-point parameter is an enum or a boolean: not scaled. */
    gles_tex_parameteri(ctx, target, pname, param);
}

void gles1_tex_parameterxv(gles_context *ctx, GLenum target, GLenum pname, const GLfixed *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_LEVEL_MSG_INPUT_NULL);
        return;
    }
    if (pname == GL_TEXTURE_CROP_RECT_OES) {
        GLint crop[4];
        gles_convert_values(crop, GLES_VALUE_INT, params, GLES_VALUE_FIXED, 4);
        gles_tex_parameteriv(ctx, target, pname, crop);
        return;
    }
    gles_tex_parameteri(ctx, target, pname, params[0]);
}

void gles1_get_tex_parameterxv(gles_context *ctx, GLenum target, GLenum pname, GLfixed *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_LEVEL_MSG_OUTPUT_NULL);
        return;
    }
    GLint values[4] = {};
    if (!gles_texture_get_parameter_int(ctx, target, pname, values))
        return;
    if (pname == GL_TEXTURE_CROP_RECT_OES)
        gles_convert_values(params, GLES_VALUE_FIXED, values, GLES_VALUE_INT, 4);
    else
        params[0] = values[0];
}

/* ---- ES 1.1's glActiveTexture ---- */

void gles1_active_texture(gles_context *ctx, GLenum texture)
{
    /* GL_TEXTURE matrix operations act on the active unit's stack. */
    if (gles_texture_select_unit(ctx, texture))
        gles1_matrix_select_current(ctx);
}

/* ---- Accessors ---- */

cstate_sampler_record *gles_texture_get_sampler_state(gles_context *ctx, uint32_t target, uint32_t unit)
{
    if (target >= GLES_TEXTURE_TARGETS || unit >= GLES_TEXTURE_UNITS)
        return nullptr;
    gles_texture_instance *instance = ctx->textures.bindings[target][unit];
    return instance ? &instance->sampler : nullptr;
}

void gles_texture_get_size_info(gles_texture_instance *instance, gles_texture_size_info *out)
{
    uint32_t width = 1, height = 1, depth = 0;
    if (instance->levels > 0) {
        const uint32_t last = (uint32_t)instance->levels - 1;
        const uint32_t base = instance->base_level < 0 ? 0u
                              : (uint32_t)instance->base_level < last ? (uint32_t)instance->base_level
                                                                       : last;
        gles_image_instance *image = instance->images[gles_texture_image_index(instance, base, 0, 0)];
        if (image && image->fb.tmpl) {
            width = image->fb.width;
            height = image->fb.height;
            cobj_crop crop;
            if ((instance->flags & GLES_TEXTURE_EGL_CROP) && instance->storage &&
                cobj_surface_template_get_crop(instance->storage, &crop) && crop.width && crop.height) {
                width = crop.width;
                height = crop.height;
            }
            switch (instance->target) {
            case GLES_TEXTURE_3D: depth = image->fb.depth ? image->fb.depth - 1 : 0; break;
            case GLES_TEXTURE_2D_ARRAY:
            case GLES_TEXTURE_2D_MS_ARRAY:
            case GLES_TEXTURE_CUBE_ARRAY: depth = gles_texture_count_layers(instance, base, last) - 1; break;
            default: break;
            }
        }
    }
    out->size[0] = (uint16_t)(width ? width - 1 : 0);
    out->size[1] = (uint16_t)(height ? height - 1 : 0);
    out->size[2] = (uint16_t)depth;
    out->size[3] = 0;
    if (instance->flags & GLES_TEXTURE_MIPMAP_FILTER) {
        out->min_lod = instance->min_lod;
        out->max_lod = instance->max_lod;
    } else {
        out->min_lod = 0.0f;
        out->max_lod = 1.0f / 256.0f;
    }
}
