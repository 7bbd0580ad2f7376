/* ES 1.x texture environments (with GL_COMBINE and the texture crossbar),
 * texture-coordinate generation and point-sprite coordinate replacement:
 * the eight unit records, their entry points and queries, and the per-draw
 * encoder that turns them and the bound textures into the texture fields
 * of both fixed-function keys. */
#include <math.h>

#include "gles/src/zuno_gles1_state.h"
#include "gles/src/zuno_gles1_texenv.h"
#include "gles/src/zuno_gles_format.h"

// These ids go to gles_set_error along with the GL error code. The texture-environment calls tell
// null input (59) from null output (61), while the texture-generation calls report a null pointer
// with id 65.
#define GLESP_MSG_PNAME 11u       /* "<pname> is not an accepted value" */
#define GLESP_MSG_TARGET 53u      /* "<target> is not an accepted value" */
#define GLESP_MSG_NULL_INPUT 59u  /* "input buffer pointer is NULL" */
#define GLESP_MSG_NULL_OUTPUT 61u /* "output buffer pointer is NULL" */
#define GLESP_MSG_PARAM 65u       /* "<param> is not an accepted value" */
#define GLESP_MSG_COORD 165u      /* "<coord> is not an accepted value" */

/* The enum of each code (index = code). */
static const GLenum glesp_env_modes[] = { GL_REPLACE, GL_ADD, GL_MODULATE, GL_DECAL, GL_BLEND, GL_COMBINE };
// The order carries meaning twice. The two DOT3 rows stand last so that a lookup limited to six
// rows refuses them for GL_COMBINE_ALPHA, and the index itself is written as the function number
// of the fragment key, where glesp_encode_combiner also uses 0, 1, 2 and 4 as literals. Reordering
// the rows would break both.
static const GLenum glesp_combine_functions[] = { GL_REPLACE,     GL_MODULATE, GL_ADD,      GL_ADD_SIGNED,
                                                  GL_INTERPOLATE, GL_SUBTRACT, GL_DOT3_RGB, GL_DOT3_RGBA };
// The index must match the GLES1_SRC_* codes, since glesp_tex_env stores it as a source kind and
// glesp_source_code switches on it.
static const GLenum glesp_source_kinds[] = { GL_TEXTURE, GL_CONSTANT, GL_PRIMARY_COLOR, GL_PREVIOUS };
// The two alpha operands stand last, so for an alpha argument a code below 2 means either a colour
// operand or no match. The encoder writes 0 for the plain colour and 2 for the plain alpha.
static const GLenum glesp_operands[] = { GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA };

/* The code of `value` in `table` (first `count` rows), or -1. */
static int32_t glesp_code(const GLenum *table, uint32_t count, int64_t value)
{
    // The search compares in 64 bits, so a negative GLint parameter stays negative and can't match
    // an unsigned enum.
    for (uint32_t i = 0; i < count; ++i)
        if ((int64_t)table[i] == value)
            return (int32_t)i;
    return -1;
}

// Puts the eight units back to the GL defaults: modulate as the environment, combine functions of
// modulate, scales of 1 and a black, fully transparent constant colour. The colour is also kept as
// halves in the fragment uniforms, so both copies are reset together.
void gles1_texenv_reset(gles_context *ctx)
{
    gles1_state *s = gles1_ff(ctx);
    for (uint32_t u = 0; u < GLES1_UNITS; ++u) {
        gles1_texture_unit &t = s->units[u];
        // Replaces the whole record, the remembered conversion_id included, before the defaults
        // that need explicit values are set below.
        t = gles1_texture_unit{};
        t.rgb_scale = t.alpha_scale = 1;
        t.env_mode = GLES1_ENV_MODULATE;
        // Code 1 is GL_MODULATE in glesp_combine_functions.
        t.combine_rgb = t.combine_alpha = 1;
        // By default argument 0 reads the texture, argument 1 the previous stage and argument 2
        // the constant.
        static const uint32_t kinds[3] = { GLES1_SRC_TEXTURE, GLES1_SRC_PREVIOUS, GLES1_SRC_CONSTANT };
        // Operand codes index glesp_operands: the RGB arguments read colour, colour and alpha,
        // which makes the third one an interpolation weight. The alpha arguments all use code 2,
        // GL_SRC_ALPHA.
        static const uint32_t rgb_operands[3] = { 0, 0, 2 };
        for (uint32_t i = 0; i < 3; ++i) {
            t.sources[i].rgb_kind = t.sources[i].alpha_kind = kinds[i];
            t.sources[i].rgb_operand = rgb_operands[i];
            t.sources[i].alpha_operand = 2;
            // Unit -1 means that no unit was named, so a texture source reads the unit it belongs
            // to. The crossbar stores 0 to 7 here instead.
            t.sources[i].rgb_unit = t.sources[i].alpha_unit = -1;
        }
        // Each unit's constant takes 8 bytes, four halves of 2 bytes: component 3 of unit 2 lies
        // at 16 + 6 = 22 bytes from GLES1_FU_StageConstant.
        for (uint32_t i = 0; i < 4; ++i)
            gles1_put_half(s->fragment_uniforms, GLES1_FU_StageConstant + 8u * u + 2u * i, 0.0f);
    }
}

/* ---- glTexEnv* ---- */

/* One call: `value` is the scalar (an enum or a number, checked integral
 * by the caller), `color` the four components of the vector forms (null
 * for the scalar forms). */
static void glesp_tex_env(gles_context *ctx, GLenum target, GLenum pname, int64_t value, const float *color)
{
    // All glTexEnv forms end here, after their own null and integrality checks. A case that
    // accepts its value stores it and returns; a case that doesn't recognise it breaks out of the
    // switch to the shared error at the end. State changes only once the value has been accepted.
    gles1_state *s = gles1_ff(ctx);
    gles1_texture_unit &t = s->units[ctx->textures.active_unit % GLES1_UNITS];
    if (target == GL_POINT_SPRITE_OES) {
        if (pname != GL_COORD_REPLACE_OES) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
            return;
        }
        // Any nonzero value counts as true, so no parameter error is possible for this name.
        t.coord_replace = value != 0;
        return;
    }
    if (target != GL_TEXTURE_ENV) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    int32_t code;
    switch (pname) {
    case GL_TEXTURE_ENV_MODE:
        if ((code = glesp_code(glesp_env_modes, 6, value)) < 0)
            break;
        t.env_mode = (uint32_t)code;
        return;
    case GL_COMBINE_RGB:
        if ((code = glesp_code(glesp_combine_functions, 8, value)) < 0)
            break;
        t.combine_rgb = (uint32_t)code;
        return;
    case GL_COMBINE_ALPHA:
        // The count of 6 leaves out GL_DOT3_RGB and GL_DOT3_RGBA, which are accepted for the RGB
        // function alone.
        if ((code = glesp_code(glesp_combine_functions, 6, value)) < 0)
            break;
        t.combine_alpha = (uint32_t)code;
        return;
    case GL_SRC0_RGB:
    case GL_SRC1_RGB:
    case GL_SRC2_RGB:
    case GL_SRC0_ALPHA:
    case GL_SRC1_ALPHA:
    case GL_SRC2_ALPHA: {
        // The three RGB source names have lower enum values than the three alpha ones, so one
        // comparison picks the set. The difference from the first name of the set is then the
        // argument index, 0 to 2.
        int alpha = pname >= GL_SRC0_ALPHA;
        gles1_env_source &src = t.sources[pname - (alpha ? GL_SRC0_ALPHA : GL_SRC0_RGB)];
        int32_t unit = -1;
        // A crossbar source names a unit outright. GL_TEXTURE3 is stored as the texture kind with
        // unit 3, while plain GL_TEXTURE goes through the table and keeps unit -1, its own unit.
        // The query relies on this difference to give back the enum that was set.
        if (value >= GL_TEXTURE0 && value < GL_TEXTURE0 + GLES1_UNITS) {
            code = GLES1_SRC_TEXTURE;
            unit = (int32_t)(value - GL_TEXTURE0);
        } else if ((code = glesp_code(glesp_source_kinds, 4, value)) < 0) {
            break;
        }
        (alpha ? src.alpha_kind : src.rgb_kind) = (uint32_t)code;
        (alpha ? src.alpha_unit : src.rgb_unit) = (int8_t)unit;
        return;
    }
    case GL_OPERAND0_RGB:
    case GL_OPERAND1_RGB:
    case GL_OPERAND2_RGB:
        if ((code = glesp_code(glesp_operands, 4, value)) < 0)
            break;
        t.sources[pname - GL_OPERAND0_RGB].rgb_operand = (uint32_t)code;
        return;
    case GL_OPERAND0_ALPHA:
    case GL_OPERAND1_ALPHA:
    case GL_OPERAND2_ALPHA:
        // One comparison refuses both an unknown value (-1) and the colour operands (0 and 1),
        // since an alpha argument may read alpha alone.
        if ((code = glesp_code(glesp_operands, 4, value)) < 2)
            break;
        t.sources[pname - GL_OPERAND0_ALPHA].alpha_operand = (uint32_t)code;
        return;
    case GL_RGB_SCALE:
    case GL_ALPHA_SCALE:
        // A bad scale is an invalid value rather than an invalid enum, so this case reports its
        // own error. The -1 that glesp_fixed_param returns for a fractional scale is refused here
        // too.
        if (value != 1 && value != 2 && value != 4) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_PARAM);
            return;
        }
        (pname == GL_RGB_SCALE ? t.rgb_scale : t.alpha_scale) = (uint8_t)value;
        return;
    case GL_TEXTURE_ENV_COLOR:
        // The scalar forms pass no colour, and for them this name is not acceptable at all.
        if (!color) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
            return;
        }
        for (uint32_t i = 0; i < 4; ++i) {
            // The clamped colour is what gets stored, so a query returns the clamped components
            // and not the ones passed in.
            t.env_color[i] = gles1_clamp01(color[i]);
            // The uniform copy is written at once, because the per-draw encoder never writes the
            // constant colour. The pointer difference gives the unit's index.
            gles1_put_half(s->fragment_uniforms, GLES1_FU_StageConstant + 8u * (uint32_t)(&t - s->units) + 2u * i,
                           t.env_color[i]);
        }
        return;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME); return;
    }
    // Reached by the cases that broke out because their value was not in the accepted table.
    gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PARAM);
}

void gles1_tex_envi(gles_context *ctx, GLenum target, GLenum pname, GLint param)
{
    glesp_tex_env(ctx, target, pname, param, nullptr);
}

void gles1_tex_envf(gles_context *ctx, GLenum target, GLenum pname, GLfloat param)
{
    // The check has to come before the cast, which would drop the fraction: 7681.5 would turn into
    // 7681, the value of GL_REPLACE, and be accepted.
    if (!gles1_is_integral(param)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PARAM);
        return;
    }
    glesp_tex_env(ctx, target, pname, (int64_t)param, nullptr);
}

void gles1_tex_enviv(gles_context *ctx, GLenum target, GLenum pname, const GLint *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_INPUT);
        return;
    }
    float color[4];
    // The other names take a single value, so four integers are read just for the colour.
    // Otherwise the array stays unset, which does no harm because glesp_tex_env reads it for
    // GL_TEXTURE_ENV_COLOR alone. Colour integers are converted as scaled values and not as plain
    // numbers.
    if (pname == GL_TEXTURE_ENV_COLOR)
        gles_convert_values(color, GLES_VALUE_FLOAT, params, GLES_VALUE_INT_SCALED, 4);
    glesp_tex_env(ctx, target, pname, params[0], color);
}

void gles1_tex_envfv(gles_context *ctx, GLenum target, GLenum pname, const GLfloat *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_INPUT);
        return;
    }
    // The colour must skip the integrality check below, since components such as 0.5 are ordinary.
    // The scalar argument is unused for it, hence the 0.
    if (pname == GL_TEXTURE_ENV_COLOR) {
        glesp_tex_env(ctx, target, pname, 0, params);
        return;
    }
    if (!gles1_is_integral(params[0])) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PARAM);
        return;
    }
    glesp_tex_env(ctx, target, pname, (int64_t)params[0], params);
}

/* A fixed-point scale as a number; a non-integral one counts as -1. */
static int64_t glesp_fixed_param(GLenum pname, GLfixed value)
{
    // Enums travel through the fixed-point calls as raw integers, so they must not be divided by
    // 65536. The two scales are real numbers: 131072 becomes 2, while 98304 is 1.5 and becomes -1,
    // which glesp_tex_env refuses as an invalid value.
    if (pname != GL_RGB_SCALE && pname != GL_ALPHA_SCALE)
        return value;
    float f = gles_fixed_to_float(value);
    return gles1_is_integral(f) ? (int64_t)f : -1;
}

void gles1_tex_envx(gles_context *ctx, GLenum target, GLenum pname, GLfixed param)
{
    glesp_tex_env(ctx, target, pname, glesp_fixed_param(pname, param), nullptr);
}

void gles1_tex_envxv(gles_context *ctx, GLenum target, GLenum pname, const GLfixed *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_INPUT);
        return;
    }
    float color[4];
    // Four elements are read for the colour alone, because for other names the caller's array may
    // hold just one.
    if (pname == GL_TEXTURE_ENV_COLOR)
        for (uint32_t i = 0; i < 4; ++i)
            color[i] = gles_fixed_to_float(params[i]);
    glesp_tex_env(ctx, target, pname, glesp_fixed_param(pname, params[0]), color);
}

/* The values of a query: an enum or number in *value, or the colour. 0
 * after an error. */
static int glesp_get_tex_env(gles_context *ctx, GLenum target, GLenum pname, int null, int64_t *value,
                             float color[4], int *is_color, int *is_number)
{
    // Reads the active unit and turns stored codes back into enums through the same tables that
    // the setter searched. A result of 1 means *value is set, or color when *is_color is set.
    // *is_number marks plain numbers, which the fixed-point form has to scale.
    gles1_state *s = gles1_ff(ctx);
    const gles1_texture_unit &t = s->units[ctx->textures.active_unit % GLES1_UNITS];
    *is_color = *is_number = 0;
    // The null test comes first, so a null buffer gives an invalid value even when target or pname
    // is wrong as well.
    if (null) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_OUTPUT);
        return 0;
    }
    if (target == GL_POINT_SPRITE_OES) {
        if (pname != GL_COORD_REPLACE_OES) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
            return 0;
        }
        *value = t.coord_replace;
        *is_number = 1;
        return 1;
    }
    if (target != GL_TEXTURE_ENV) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return 0;
    }
    switch (pname) {
    case GL_TEXTURE_ENV_MODE: *value = glesp_env_modes[t.env_mode]; return 1;
    case GL_COMBINE_RGB: *value = glesp_combine_functions[t.combine_rgb]; return 1;
    case GL_COMBINE_ALPHA: *value = glesp_combine_functions[t.combine_alpha]; return 1;
    case GL_SRC0_RGB:
    case GL_SRC1_RGB:
    case GL_SRC2_RGB:
    case GL_SRC0_ALPHA:
    case GL_SRC1_ALPHA:
    case GL_SRC2_ALPHA: {
        int alpha = pname >= GL_SRC0_ALPHA;
        const gles1_env_source &src = t.sources[pname - (alpha ? GL_SRC0_ALPHA : GL_SRC0_RGB)];
        // A stored unit wins over the kind: unit 3 is reported as GL_TEXTURE3, and -1 falls back
        // to the kind's own enum.
        int32_t unit = alpha ? src.alpha_unit : src.rgb_unit;
        *value = unit >= 0 ? (int64_t)GL_TEXTURE0 + unit : glesp_source_kinds[alpha ? src.alpha_kind : src.rgb_kind];
        return 1;
    }
    case GL_OPERAND0_RGB:
    case GL_OPERAND1_RGB:
    case GL_OPERAND2_RGB: *value = glesp_operands[t.sources[pname - GL_OPERAND0_RGB].rgb_operand]; return 1;
    case GL_OPERAND0_ALPHA:
    case GL_OPERAND1_ALPHA:
    case GL_OPERAND2_ALPHA: *value = glesp_operands[t.sources[pname - GL_OPERAND0_ALPHA].alpha_operand]; return 1;
    case GL_RGB_SCALE: *value = t.rgb_scale; *is_number = 1; return 1;
    case GL_ALPHA_SCALE: *value = t.alpha_scale; *is_number = 1; return 1;
    case GL_TEXTURE_ENV_COLOR: memcpy(color, t.env_color, 4 * sizeof(float)); *is_color = 1; return 1;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME); return 0;
    }
}

/* A query's values written as `type`: the colour as floats, colour
 * integers or fixed; enums unconverted; numbers converted. */
static void glesp_get_tex_env_as(gles_context *ctx, GLenum target, GLenum pname, void *params, uint32_t type)
{
    int64_t v;
    float c[4];
    int is_color, is_number;
    // After an error nothing is written to the caller's buffer, and v and c may be unset.
    if (!glesp_get_tex_env(ctx, target, pname, !params, &v, c, &is_color, &is_number))
        return;
    if (is_color) {
        // An integer query of the colour uses the scaled conversion, the reverse of what
        // gles1_tex_enviv does on input.
        gles_convert_values(params, type == GLES_VALUE_INT ? GLES_VALUE_INT_SCALED : type, c, GLES_VALUE_FLOAT, 4);
    } else if (type == GLES_VALUE_FLOAT) {
        *static_cast<GLfloat *>(params) = (float)v;
    } else {
        *static_cast<GLint *>(params) = (GLint)(type == GLES_VALUE_FIXED && is_number ? v * 65536 : v);
    }
}

void gles1_get_tex_envfv(gles_context *ctx, GLenum target, GLenum pname, GLfloat *params)
{
    glesp_get_tex_env_as(ctx, target, pname, params, GLES_VALUE_FLOAT);
}

void gles1_get_tex_enviv(gles_context *ctx, GLenum target, GLenum pname, GLint *params)
{
    glesp_get_tex_env_as(ctx, target, pname, params, GLES_VALUE_INT);
}

void gles1_get_tex_envxv(gles_context *ctx, GLenum target, GLenum pname, GLfixed *params)
{
    glesp_get_tex_env_as(ctx, target, pname, params, GLES_VALUE_FIXED);
}

/* ---- Texture-coordinate generation ---- */

static void glesp_tex_gen(gles_context *ctx, GLenum coord, GLenum pname, int64_t value)
{
    // Arguments are checked in the order coordinate, name, value, so the first wrong one decides
    // the message. The mode is kept as a flag: 1 for the normal map, 0 for the reflection map.
    if (coord != GL_TEXTURE_GEN_STR_OES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_COORD);
        return;
    }
    if (pname != GL_TEXTURE_GEN_MODE_OES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return;
    }
    if (value != GL_NORMAL_MAP_OES && value != GL_REFLECTION_MAP_OES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PARAM);
        return;
    }
    gles1_ff(ctx)->units[ctx->textures.active_unit % GLES1_UNITS].texgen_mode = value == GL_NORMAL_MAP_OES;
}

// Shared by the scalar and vector float forms. It refuses a null pointer and a fractional value
// before the cast to an integer, then leaves the enum checks to glesp_tex_gen.
static void glesp_tex_gen_float(gles_context *ctx, GLenum coord, GLenum pname, const float *v)
{
    if (!v) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_PARAM);
        return;
    }
    if (!gles1_is_integral(v[0])) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PARAM);
        return;
    }
    glesp_tex_gen(ctx, coord, pname, (int64_t)v[0]);
}

void gles1_tex_genf(gles_context *ctx, GLenum coord, GLenum pname, GLfloat param)
{
    // The address of a parameter is never null, so the null test matters to the vector form alone.
    glesp_tex_gen_float(ctx, coord, pname, &param);
}

void gles1_tex_genfv(gles_context *ctx, GLenum coord, GLenum pname, const GLfloat *params)
{
    glesp_tex_gen_float(ctx, coord, pname, params);
}

void gles1_tex_geni(gles_context *ctx, GLenum coord, GLenum pname, GLint param)
{
    glesp_tex_gen(ctx, coord, pname, param);
}

void gles1_tex_geniv(gles_context *ctx, GLenum coord, GLenum pname, const GLint *params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_PARAM);
        return;
    }
    glesp_tex_gen(ctx, coord, pname, params[0]);
}

void gles1_tex_genx(gles_context *ctx, GLenum coord, GLenum pname, GLfixed param)
{
    // The mode is an enum and passes through unscaled even in the fixed-point form.
    glesp_tex_gen(ctx, coord, pname, param);
}

void gles1_tex_genxv(gles_context *ctx, GLenum coord, GLenum pname, const GLfixed *params)
{
    /* A null vector is refused as in the other vector forms. */
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_PARAM);
        return;
    }
    glesp_tex_gen(ctx, coord, pname, params[0]);
}

/* The mode's enum, or 0 after an error (`zero_on_error`: write 0 then). */
static int glesp_get_tex_gen(gles_context *ctx, GLenum coord, GLenum pname, int null, GLenum *mode)
{
    // Returns 1 with *mode set, 0 after a wrong coordinate or name, and -1 for a null buffer. The
    // callers need the last two apart, because after 0 there is still a buffer they can write to.
    if (null) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_PARAM);
        return -1;
    }
    if (coord != GL_TEXTURE_GEN_STR_OES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_COORD);
        return 0;
    }
    if (pname != GL_TEXTURE_GEN_MODE_OES) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return 0;
    }
    *mode = gles1_ff(ctx)->units[ctx->textures.active_unit % GLES1_UNITS].texgen_mode ? GL_NORMAL_MAP_OES
                                                                                      : GL_REFLECTION_MAP_OES;
    return 1;
}

void gles1_get_tex_genfv(gles_context *ctx, GLenum coord, GLenum pname, GLfloat *params)
{
    GLenum mode;
    int r = glesp_get_tex_gen(ctx, coord, pname, !params, &mode);
    // A wrong coordinate or name writes 0 into the buffer; a null buffer (-1) is left alone.
    if (r >= 0)
        params[0] = r ? (float)mode : 0.0f;
}

void gles1_get_tex_geniv(gles_context *ctx, GLenum coord, GLenum pname, GLint *params)
{
    GLenum mode;
    // The integer form writes on success alone, so after any error the caller's value stays as it
    // was. The float and fixed forms write 0 after a wrong enum.
    if (glesp_get_tex_gen(ctx, coord, pname, !params, &mode) > 0)
        params[0] = (GLint)mode;
}

void gles1_get_tex_genxv(gles_context *ctx, GLenum coord, GLenum pname, GLfixed *params)
{
    GLenum mode;
    int r = glesp_get_tex_gen(ctx, coord, pname, !params, &mode);
    if (r >= 0)
        params[0] = r ? (GLfixed)mode : 0;
}

/* ---- Per-draw encoding ---- */

static uint32_t glesp_source_code(uint32_t kind, int8_t unit, uint32_t u)
{
    // Turns a stored source into the key's code. A texture source reads the named unit, or unit u
    // itself when the unit is -1; a constant is always that of unit u. The default covers
    // GL_PREVIOUS.
    switch (kind) {
    case GLES1_SRC_TEXTURE: return CMPBE_SG_SOURCE_TEXTURE(unit >= 0 ? (uint32_t)unit : u);
    case GLES1_SRC_CONSTANT: return CMPBE_SG_SOURCE_CONSTANT(u);
    case GLES1_SRC_PRIMARY: return CMPBE_SG_SOURCE_PRIMARY;
    default: return CMPBE_SG_SOURCE_PREVIOUS;
    }
}

static uint32_t glesp_log2_scale(uint32_t scale)
{
    // The key holds the scale as a power of two: 1, 2 and 4 become 0, 1 and 2.
    return scale == 4 ? 2u : scale == 2 ? 1u : 0u;
}

/* Writes the combiner words of enabled unit u for its environment mode. */
static void glesp_encode_combiner(gles1_state *s, uint32_t u, const gles1_unit_texture &tex)
{
    // Word w0 describes the colour half of the stage and w1 the alpha half. The fixed modes are
    // spelled out as combine functions: 0 replace, 1 modulate, 2 add, 4 interpolate. Where the
    // texture's format lacks colour or alpha, that half mostly passes the previous stage's value
    // through. The scales must already be 0, since GL_COMBINE is the one mode that writes them.
    const gles1_texture_unit &t = s->units[u];
    cmpbe_shadergen_fragment_state *k = &s->fragment_key;
    const uint32_t w0 = CMPBE_SG_UNIT_W0(u), w1 = CMPBE_SG_UNIT_W1(u);
    const uint32_t T = CMPBE_SG_SOURCE_TEXTURE(u), K = CMPBE_SG_SOURCE_CONSTANT(u), P = CMPBE_SG_SOURCE_PREVIOUS;
    auto put = [k](uint32_t word, uint32_t shift, uint32_t mask, uint32_t value) {
        fragment_shadergen_encode(k, word, shift, mask, value);
    };
    // Sets one argument of a combine function: where it reads from, and the operand code from
    // glesp_operands applied to it.
    auto stage = [&](uint32_t word, uint32_t i, uint32_t source, uint32_t operand) {
        put(word, CMPBE_SG_U_SOURCE(i), source);
        put(word, CMPBE_SG_U_OPERAND(i), operand);
    };
    int colour = tex.has_colour, alpha = tex.has_alpha;
    switch (t.env_mode) {
    case GLES1_ENV_REPLACE:
        put(w0, CMPBE_SG_U_FUNCTION, 0);
        stage(w0, 0, colour ? T : P, 0);
        put(w1, CMPBE_SG_U_FUNCTION, 0);
        stage(w1, 0, alpha ? T : P, 2);
        break;
    case GLES1_ENV_MODULATE:
    case GLES1_ENV_ADD:
        // Argument 0 is the previous colour in both outcomes, so without texture colour function 0
        // simply passes it on.
        stage(w0, 0, P, 0);
        if (colour) {
            put(w0, CMPBE_SG_U_FUNCTION, t.env_mode == GLES1_ENV_ADD ? 2u : 1u);
            stage(w0, 1, T, 0);
        } else {
            put(w0, CMPBE_SG_U_FUNCTION, 0);
        }
        stage(w1, 0, P, 2);
        if (alpha) {
            // Alpha is multiplied in both modes: GL_ADD adds the colours but still modulates
            // alpha.
            put(w1, CMPBE_SG_U_FUNCTION, 1);
            stage(w1, 1, T, 2);
        } else {
            put(w1, CMPBE_SG_U_FUNCTION, 0);
        }
        break;
    case GLES1_ENV_DECAL:
        if (colour && alpha) {
            // Interpolation gives arg0 * arg2 + arg1 * (1 - arg2). With the texture's alpha as
            // arg2, alpha 0.25 yields a quarter of the texture colour and three quarters of the
            // previous one. Alpha itself is passed through below.
            put(w0, CMPBE_SG_U_FUNCTION, 4);
            stage(w0, 0, T, 0);
            stage(w0, 1, P, 0);
            stage(w0, 2, T, 2);
        } else {
            put(w0, CMPBE_SG_U_FUNCTION, 0);
            stage(w0, 0, T, 0);
        }
        put(w1, CMPBE_SG_U_FUNCTION, 0);
        stage(w1, 0, P, 2);
        break;
    case GLES1_ENV_BLEND:
        if (colour) {
            // The texture colour is the weight here, per component: constant * T + previous * (1 -
            // T). A texel component of 0 keeps the previous colour and 1 gives the constant.
            put(w0, CMPBE_SG_U_FUNCTION, 4);
            stage(w0, 0, K, 0);
            stage(w0, 1, P, 0);
            stage(w0, 2, T, 0);
        } else {
            put(w0, CMPBE_SG_U_FUNCTION, 0);
            stage(w0, 0, P, 0);
        }
        stage(w1, 0, P, 2);
        if (alpha) {
            put(w1, CMPBE_SG_U_FUNCTION, 1);
            stage(w1, 1, T, 2);
        } else {
            put(w1, CMPBE_SG_U_FUNCTION, 0);
        }
        break;
    default: { /* GL_COMBINE */
        // Replace takes one argument, interpolate three and the remaining functions two. Just that
        // many arguments are encoded.
        auto sources = [](uint32_t function) { return function == 0 ? 1u : function == 4 ? 3u : 2u; };
        put(w0, CMPBE_SG_U_FUNCTION, t.combine_rgb);
        for (uint32_t i = 0; i < sources(t.combine_rgb); ++i)
            stage(w0, i, glesp_source_code(t.sources[i].rgb_kind, t.sources[i].rgb_unit, u), t.sources[i].rgb_operand);
        put(w0, CMPBE_SG_U_SCALE, glesp_log2_scale(t.rgb_scale));
        put(w1, CMPBE_SG_U_FUNCTION, t.combine_alpha);
        for (uint32_t i = 0; i < sources(t.combine_alpha); ++i)
            stage(w1, i, glesp_source_code(t.sources[i].alpha_kind, t.sources[i].alpha_unit, u),
                  t.sources[i].alpha_operand);
        put(w1, CMPBE_SG_U_SCALE, glesp_log2_scale(t.alpha_scale));
        break;
    }
    }
}

void gles1_encode_texture_units_with(gles_context *ctx, const gles1_unit_texture units[GLES1_UNITS],
                                     uint32_t q_mask, uint32_t primitive_class, int draw_tex)
{
    // Takes a description of the bound textures, so it never looks at the bindings itself. A first
    // pass finds which units are enabled and which have a matrix to apply, because what a lower
    // unit must emit depends on the units above it. The second pass writes the key fields.
    gles1_state *s = gles1_ff(ctx);
    const gles1_matrix_state &m = s->matrices;
    uint32_t enabled = 0, transformed = 0;
    for (uint32_t u = 0; u < GLES1_UNITS; ++u) {
        if (units[u].target == GLES1_UNIT_NONE)
            continue;
        enabled |= 1u << u;
        // An identity matrix at the top of the unit's stack needs no multiplication and is left
        // out of the mask.
        if (!m.texture[u][m.texture_depth[u] - 1].is_identity)
            transformed |= 1u << u;
    }
    /* The generator counts transformed units from unit 0 to find each
     * matrix: a transformed unit forces every lower one. */
    uint32_t forced = transformed ? (1u << (31u - (uint32_t)__builtin_clz(transformed))) - 1u : 0u;
    int texgen_used = 0;
    int sprite = primitive_class == 1 && (s->flags & GLES1_FLAG_POINT_SPRITE);
    for (uint32_t u = 0; u < GLES1_UNITS; ++u) {
        const gles1_unit_texture &tex = units[u];
        const gles1_texture_unit &t = s->units[u];
        int on = (enabled >> u) & 1u;
        uint32_t force = (forced >> u) & 1u;
        int texgen = on && t.texgen_enabled;
        // These fields are written for disabled units too, since the keys live in the state and
        // would otherwise keep the bits of an earlier draw.
        gles1_fkey(s, CMPBE_SG_F0, CMPBE_SG_F0_UNIT(u), on ? 3u : 0u);
        // A forced unit gets its coordinates and matrix even if it is disabled and samples
        // nothing.
        gles1_vkey(s, CMPBE_SG_V1, CMPBE_SG_V1_COORDS(u), (uint32_t)on | force);
        gles1_vkey(s, CMPBE_SG_V1, CMPBE_SG_V1_MATRIX(u), ((transformed >> u) & 1u) | force);
        gles1_vkey(s, CMPBE_SG_V1, CMPBE_SG_V1_TEXGEN(u), texgen ? 1u : 0u);
        gles1_vkey(s, CMPBE_SG_V1, CMPBE_SG_V1_TEXGEN_NORMAL(u), texgen ? t.texgen_mode : 0u);
        if (!on)
            continue;
        texgen_used |= texgen;
        const uint32_t w0 = CMPBE_SG_UNIT_W0(u), w1 = CMPBE_SG_UNIT_W1(u);
        if (tex.target == GLES1_UNIT_EXTERNAL) {
            // The coefficients are copied just when the conversion differs from the one last
            // copied for this unit. The id is recorded right after the copy, so the two must stay
            // together. Each unit has 24 bytes, twelve halves: coefficient 5 of unit 1 lies at 24
            // + 10 = 34.
            if (tex.conversion_id != 0 && tex.conversion_id != t.conversion_id && tex.yuv_rows) {
                for (uint32_t i = 0; i < 12; ++i)
                    glesp_put16(s->fragment_uniforms, GLES1_FU_ColorSpaceCoeff + 24u * u + 2u * i, tex.yuv_rows[i]);
                s->units[u].conversion_id = tex.conversion_id;
            }
            gles1_fkey(s, w1, CMPBE_SG_W1_YUV, tex.conversion_id != 0 ? 1u : 0u);
        }
        // Replacement needs a point primitive, the point-sprite flag and this unit's own setting,
        // all three.
        int replace = sprite && t.coord_replace;
        // A projective lookup is needed when q may differ from 1, either because the matrix is not
        // affine or because the vertex data can carry q. Replaced sprite coordinates and draw_tex
        // draws don't use it. Cube maps take the same lookup either way.
        int projective = !replace && !draw_tex &&
                         (!m.texture[u][m.texture_depth[u] - 1].is_affine || ((q_mask >> u) & 1u));
        uint32_t lookup = tex.target == GLES1_UNIT_CUBE       ? CMPBE_SG_LOOKUP_CUBE
                          : tex.target == GLES1_UNIT_EXTERNAL ? (projective ? CMPBE_SG_LOOKUP_EXTERNAL_PROJECTIVE
                                                                            : CMPBE_SG_LOOKUP_EXTERNAL)
                          : projective                        ? CMPBE_SG_LOOKUP_2D_PROJECTIVE
                                                              : CMPBE_SG_LOOKUP_2D;
        // Clears the scales left by an earlier draw before the combiner is encoded; a GL_COMBINE
        // unit then writes its own over them.
        gles1_fkey(s, w0, CMPBE_SG_U_SCALE, 0);
        gles1_fkey(s, w1, CMPBE_SG_U_SCALE, 0);
        gles1_fkey(s, w0, CMPBE_SG_W0_LOOKUP, lookup);
        gles1_fkey(s, w1, CMPBE_SG_W1_COORD_REPLACE, replace ? 1u : 0u);
        glesp_encode_combiner(s, u, tex);
    }
    // Set when at least one enabled unit generates its coordinates, and cleared otherwise.
    glesp_set_flag(&s->flags, GLES1_FLAG_TEXGEN_USED, texgen_used);
}

void gles1_encode_texture_units(gles_context *ctx, uint32_t primitive_class, int draw_tex)
{
    gles1_state *s = gles1_ff(ctx);
    /* Units whose enabled target holds a texture complete for sampling
     * (completeness is worked out on first use). */
    static const uint32_t targets[3] = { GLES_TEXTURE_2D, GLES_TEXTURE_CUBE, GLES_TEXTURE_EXTERNAL };
    // The sets are 0 for 2D, 1 for cube maps and 2 for external textures. Completeness has to be
    // settled for the enabled bindings before the masks are collected below.
    for (uint32_t set = 0; set < 3; ++set)
        for (uint32_t u = 0; u < GLES1_UNITS; ++u)
            if (s->texture_enables[set][0] & (1u << u))
                gles_texture_check_completeness(ctx->textures.bindings[targets[set]][u]);
    // The cube mask starts at zero because its collection is skipped for draw_tex. A unit with
    // both cube map and 2D enabled then falls through to its 2D texture.
    uint32_t external[3], cube[3] = {}, flat[3];
    gles_texture_units_collect_mask(ctx, GLES_TEXTURE_EXTERNAL, s->texture_enables[2], external);
    if (!draw_tex)
        gles_texture_units_collect_mask(ctx, GLES_TEXTURE_CUBE, s->texture_enables[1], cube);
    gles_texture_units_collect_mask(ctx, GLES_TEXTURE_2D, s->texture_enables[0], flat);
    gles1_unit_texture units[GLES1_UNITS] = {};
    // The descriptions point into this array, so it has to live until the encoder call at the end
    // returns.
    uint16_t rows[GLES1_UNITS][12];
    for (uint32_t u = 0; u < GLES1_UNITS; ++u) {
        uint32_t target = (external[0] >> u) & 1u ? GLES_TEXTURE_EXTERNAL
                          : (cube[0] >> u) & 1u   ? GLES_TEXTURE_CUBE
                          : (flat[0] >> u) & 1u   ? GLES_TEXTURE_2D
                                                  : GLES_TEXTURE_TARGETS;
        if (target == GLES_TEXTURE_TARGETS)
            continue;
        gles1_unit_texture &t = units[u];
        t.target = target == GLES_TEXTURE_EXTERNAL ? GLES1_UNIT_EXTERNAL
                   : target == GLES_TEXTURE_CUBE   ? GLES1_UNIT_CUBE
                                                   : GLES1_UNIT_2D;
        // With no instance bound the flags stay 0, so the unit counts as having neither colour nor
        // alpha.
        uint32_t flags = 0;
        if (const gles_texture_instance *instance = ctx->textures.bindings[target][u])
            flags = gles_texture_base_format_flags(instance);
        t.has_colour = (flags & GLES_FORMAT_FLAG_HAS_RGB) != 0;
        t.has_alpha = (flags & GLES_FORMAT_FLAG_HAS_ALPHA) != 0;
        if (target == GLES_TEXTURE_EXTERNAL) {
            t.conversion_id = gles_texture_unit_yuv_kind(ctx, GLES_TEXTURE_EXTERNAL, u);
            if (t.conversion_id != 0) {
                // Each of the three channels fills four halves, so channel 2 goes to elements 8 to
                // 11 of the unit's row.
                for (uint32_t channel = 0; channel < 3; ++channel)
                    gles_yuv_conversion_row(t.conversion_id, channel, 0, &rows[u][4 * channel]);
                t.yuv_rows = rows[u];
                // A converted image whose format reports neither class is treated as having both.
                // Otherwise the combiner would ignore its texels in modes such as modulate.
                if (!t.has_colour && !t.has_alpha)
                    t.has_colour = t.has_alpha = 1;
            }
        }
    }
    gles1_encode_texture_units_with(ctx, units, gles1_texcoord_four_component_mask(ctx), primitive_class, draw_tex);
}
