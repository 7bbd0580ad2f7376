/* ES 1.x fog, point size and point parameters, the shade model and the one
 * user clip plane: their entry points, the uniforms they write at once and
 * the key fields they set. */
#include <math.h>

#include "gles/src/zuno_gles1_state.h"

#define GLESP_MSG_PNAME 11u       /* "<pname> is not an accepted value" */
#define GLESP_MSG_MODE 28u        /* "<mode> is not an accepted value" */
#define GLESP_MSG_NULL_INPUT 59u  /* "input buffer pointer is NULL" */
#define GLESP_MSG_NULL_OUTPUT 61u /* "output buffer pointer is NULL" */
#define GLESP_MSG_PARAM 65u       /* "<param> is not an accepted value" */
#define GLESP_MSG_SIZE 106u       /* "<size> is zero or negative" */
#define GLESP_MSG_PLANE 116u      /* "<plane> is invalid" */

/* ---- Fog ---- */

static void glesp_fog_coefficient(gles1_state *s)
{
    // The scale depends on the mode as well as on the range or density, so it is recomputed after
    // a change to any of them. GL's linear fog (end - z) / (end - start) splits into z times this
    // scale plus the FogAdd uniform: with start 10 and end 50 the scale is -0.025 and FogAdd is
    // 1.25, giving 1 at z = 10 and 0 at z = 50.
    float c;
    switch (s->fog_mode) {
    // Equal start and end would divide by zero, so the range counts as 1 here, while glesp_fog
    // sets FogAdd to 0 for the same case.
    case 1: c = s->fog_end == s->fog_start ? -1.0f : -1.0f / (s->fog_end - s->fog_start); break;
    case 3: c = s->fog_density * 1.2011224f; break;
    default: c = s->fog_density * 1.442695f; break;
    }
    gles1_put_half(s->vertex_uniforms, GLES1_VU_FogFactor, c);
}

// The key fields depend on both the fog flag and the mode, so a change to either needs this call.
// While fog is off the fragment field holds 0, which is none of the modes 1 to 3, and s->fog_mode
// keeps the chosen mode for when the flag comes back.
void gles1_fog_encode(gles_context *ctx)
{
    gles1_state *s = gles1_ff(ctx);
    int on = (s->flags & GLES1_FLAG_FOG) != 0;
    gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_FOG, on ? 1u : 0u);
    gles1_fkey(s, CMPBE_SG_F0, CMPBE_SG_F0_FOG, on ? s->fog_mode : 0u);
}

/* `mode_value` is the GL_FOG_MODE value as the caller read it (the enum
 * itself in the fixed-point forms). */
static void glesp_fog(gles_context *ctx, GLenum pname, const float *v, int vector)
{
    // Cases that break go on to recompute the scale at the end; cases that return leave it alone.
    // A rejected value returns before any state is changed.
    gles1_state *s = gles1_ff(ctx);
    if (!v) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_INPUT);
        return;
    }
    switch (pname) {
    case GL_FOG_DENSITY:
        // Written as a negated comparison so that NaN is rejected along with negative densities.
        if (!(v[0] >= 0.0f)) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_PARAM);
            return;
        }
        s->fog_density = v[0];
        break;
    case GL_FOG_START:
    case GL_FOG_END: {
        (pname == GL_FOG_START ? s->fog_start : s->fog_end) = v[0];
        // Start and end arrive in separate calls, so the range is taken from the new value and the
        // stored other one. It may be negative, and only a zero range needs the special case.
        float range = s->fog_end - s->fog_start;
        gles1_put_half(s->fragment_uniforms, GLES1_FU_FogAdd, range == 0.0f ? 0.0f : s->fog_end / range);
        break;
    }
    case GL_FOG_MODE: {
        // The integral test comes before the cast, so a value such as 9729.5 is an error and is
        // not truncated to GL_LINEAR.
        if (!gles1_is_integral(v[0])) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PARAM);
            return;
        }
        uint32_t mode;
        switch ((int64_t)v[0]) {
        case GL_LINEAR: mode = 1; break;
        case GL_EXP: mode = 2; break;
        case GL_EXP2: mode = 3; break;
        default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PARAM); return;
        }
        // The key needs rewriting only when the mode really changes; the scale is refreshed either
        // way.
        if (mode != s->fog_mode) {
            s->fog_mode = mode;
            gles1_fog_encode(ctx);
        }
        break;
    }
    case GL_FOG_COLOR:
        // The single-value forms pass the address of one float, so reading four components from it
        // would run past the argument.
        if (!vector) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
            return;
        }
        for (uint32_t i = 0; i < 4; ++i)
            s->fog_color[i] = gles1_clamp01(v[i]);
        // Alpha is clamped and stored but not sent: the uniform takes three half floats, two bytes
        // apart.
        for (uint32_t i = 0; i < 3; ++i)
            gles1_put_half(s->fragment_uniforms, GLES1_FU_FogColor + 2u * i, s->fog_color[i]);
        return;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME); return;
    }
    glesp_fog_coefficient(s);
}

void gles1_fogf(gles_context *ctx, GLenum pname, GLfloat param)
{
    glesp_fog(ctx, pname, &param, 0);
}

void gles1_fogfv(gles_context *ctx, GLenum pname, const GLfloat *params)
{
    glesp_fog(ctx, pname, params, 1);
}

// A mode is an enum, not a 16.16 number. GL_LINEAR is 9729, and converting it as fixed point would
// give about 0.148, which glesp_fog would reject as not integral.
static float glesp_fog_fixed(GLenum pname, GLfixed value)
{
    return pname == GL_FOG_MODE ? (float)value : gles_fixed_to_float(value);
}

void gles1_fogx(gles_context *ctx, GLenum pname, GLfixed param)
{
    float v = glesp_fog_fixed(pname, param);
    glesp_fog(ctx, pname, &v, 0);
}

void gles1_fogxv(gles_context *ctx, GLenum pname, const GLfixed *param)
{
    float v[4] = {};
    // Only the colour has four values. For other names the caller's array may hold just one, so no
    // more than that is read. A null pointer is passed on so that glesp_fog raises the error.
    if (param)
        for (uint32_t i = 0; i < (pname == GL_FOG_COLOR ? 4u : 1u); ++i)
            v[i] = glesp_fog_fixed(pname, param[i]);
    glesp_fog(ctx, pname, param ? v : nullptr, 1);
}

// Goes through the normal setter so that state, key and uniforms change together. The start step
// still sees the previous end, but the end step then writes the final values: range 1, FogAdd 1
// and, for exponential fog of density 1, a scale of 1.442695.
void gles1_fog_reset(gles_context *ctx)
{
    const float exp = (float)GL_EXP, one = 1.0f, zero = 0.0f;
    glesp_fog(ctx, GL_FOG_MODE, &exp, 0);
    glesp_fog(ctx, GL_FOG_DENSITY, &one, 0);
    glesp_fog(ctx, GL_FOG_START, &zero, 0);
    glesp_fog(ctx, GL_FOG_END, &one, 0);
}

/* ---- Points ---- */

void gles1_points_update_min(gles_context *ctx)
{
    // The uniform holds the effective lower limit, not the value the application set: at least 1,
    // plus 0.5 for smooth points. A set minimum of 0 gives 1.0, or 1.5 when smooth. Since the
    // smooth flag is part of the result, changing it calls for this update too.
    gles1_state *s = gles1_ff(ctx);
    float min = s->point_size_min > 1.0f ? s->point_size_min : 1.0f;
    if (s->flags & GLES1_FLAG_POINT_SMOOTH)
        min += 0.5f;
    gles1_put_float(s->vertex_uniforms, GLES1_VU_PointSizeParameters, min);
}

static void glesp_point_size(gles_context *ctx, float size, int32_t fixed)
{
    gles1_state *s = gles1_ff(ctx);
    // Rejects zero, negative sizes and NaN in one test.
    if (!(size > 0.0f)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SIZE);
        return;
    }
    s->point_size = size;
    // The fixed-point value is kept beside the float because a 32-bit fixed number can have more
    // significant bits than a float can hold. No uniform is written here;
    // gles1_points_lines_update picks up the size at the draw.
    s->point_size_fixed = fixed;
}

void gles1_point_size(gles_context *ctx, GLfloat size)
{
    glesp_point_size(ctx, size, gles1_float_to_fixed_saturate(size));
}

void gles1_point_sizex(gles_context *ctx, GLfixed size)
{
    glesp_point_size(ctx, gles_fixed_to_float(size), size);
}

static void glesp_point_attenuation(gles1_state *s, const float *v)
{
    // The three coefficients are full floats, four bytes apart, unlike the half-float uniforms of
    // fog. Constant 1 with linear and quadratic 0 leaves the size independent of distance, so just
    // that combination turns the key bit off.
    for (uint32_t i = 0; i < 3; ++i)
        gles1_put_float(s->vertex_uniforms, GLES1_VU_PointSizeAttenuationCoefs + 4u * i, v[i]);
    gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_POINT_ATTENUATION,
               (v[0] != 1.0f || v[1] != 0.0f || v[2] != 0.0f) ? 1u : 0u);
}

/* `fixed` is the value the fixed-point forms got, or null for the float
 * forms. */
static void glesp_point_parameter(gles_context *ctx, GLenum pname, const float *v, const int32_t *fixed,
                                  int vector)
{
    gles1_state *s = gles1_ff(ctx);
    if (!v) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_INPUT);
        return;
    }
    // Handled ahead of the sign test below, so the coefficients are stored without a range check.
    // The single-value form does not enter here and ends in the default case as a bad name.
    if (pname == GL_POINT_DISTANCE_ATTENUATION && vector) {
        glesp_point_attenuation(s, v);
        return;
    }
    if (!(v[0] >= 0.0f)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_PARAM);
        return;
    }
    // A value that came in as fixed point is stored exactly as given; a float is converted and
    // saturates if it is too large for 16.16.
    int32_t fx = fixed ? fixed[0] : gles1_float_to_fixed_saturate(v[0]);
    switch (pname) {
    case GL_POINT_SIZE_MIN:
        s->point_size_min = v[0];
        s->point_size_min_fixed = fx;
        gles1_points_update_min(ctx);
        return;
    case GL_POINT_SIZE_MAX:
        s->point_size_max = v[0];
        s->point_size_max_fixed = fx;
        // State keeps the maximum as it was set, while the uniform is capped at 1024.
        gles1_put_float(s->vertex_uniforms, GLES1_VU_PointSizeParameters + 4u, v[0] < 1024.0f ? v[0] : 1024.0f);
        return;
    case GL_POINT_FADE_THRESHOLD_SIZE:
        s->point_fade_threshold = v[0];
        s->point_fade_threshold_fixed = fx;
        gles1_put_float(s->vertex_uniforms, GLES1_VU_PointSizeParameters + 8u, 0.0f);
        return;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME); return;
    }
}

void gles1_point_parameterf(gles_context *ctx, GLenum pname, GLfloat param)
{
    glesp_point_parameter(ctx, pname, &param, nullptr, 0);
}

void gles1_point_parameterfv(gles_context *ctx, GLenum pname, const GLfloat *params)
{
    glesp_point_parameter(ctx, pname, params, nullptr, 1);
}

void gles1_point_parameterx(gles_context *ctx, GLenum pname, GLfixed param)
{
    float v = gles_fixed_to_float(param);
    // Passing the address of the original parameter lets the state keep the exact fixed-point
    // value.
    glesp_point_parameter(ctx, pname, &v, &param, 0);
}

void gles1_point_parameterxv(gles_context *ctx, GLenum pname, const GLfixed *params)
{
    float v[3] = {};
    if (params)
        for (uint32_t i = 0; i < (pname == GL_POINT_DISTANCE_ATTENUATION ? 3u : 1u); ++i)
            v[i] = gles_fixed_to_float(params[i]);
    glesp_point_parameter(ctx, pname, params ? v : nullptr, params, 1);
}

// Sets the fields directly, so each dependent uniform has to be written here as well. The lower
// limit is computed with the current smooth flag, so that flag should already have its default. In
// 16.16 form 1.0 is 0x00010000 and 1024 is 0x04000000.
void gles1_points_reset(gles_context *ctx)
{
    gles1_state *s = gles1_ff(ctx);
    s->point_size = 1.0f;
    s->point_size_fixed = 0x00010000;
    s->point_size_min = 0.0f;
    s->point_size_min_fixed = 0;
    s->point_size_max = 1024.0f;
    s->point_size_max_fixed = 0x04000000;
    s->point_fade_threshold = 1.0f;
    s->point_fade_threshold_fixed = 0x00010000;
    gles1_points_update_min(ctx);
    gles1_put_float(s->vertex_uniforms, GLES1_VU_PointSizeParameters + 4u, 1024.0f);
    gles1_put_float(s->vertex_uniforms, GLES1_VU_PointSizeParameters + 8u, 0.0f);
    const float attenuation[3] = { 1.0f, 0.0f, 0.0f };
    glesp_point_attenuation(s, attenuation);
}

/* The per-draw point and line step: whether the point size is computed per
 * vertex (the point-size array or distance attenuation), smooth points,
 * and the rasterizer's width: a fixed point size of point draws (clamped
 * to the point limits), the line width of line draws; both go in the draw
 * state's one width field. A size attenuated from the constant size
 * reaches the vertex program as the point-size current value. */
void gles1_points_lines_update(gles_context *ctx, uint32_t primitive_class)
{
    gles1_state *s = gles1_ff(ctx);
    // Cleared first so that draws other than points do not inherit the bit from an earlier point
    // draw.
    gles1_fkey(s, CMPBE_SG_F0, CMPBE_SG_F0_SMOOTH_POINTS, 0);
    if (primitive_class == 1) {
        int array = (ctx->vertex.bound->enabled_mask >> GLES1_SLOT_POINT_SIZE) & 1u;
        // Bit 11 is read straight from the key word and stands for distance attenuation, as set by
        // glesp_point_attenuation. If that field moves in the key layout, this shift has to move
        // with it.
        int computed = array || ((s->vertex_key.words[CMPBE_SG_V0] >> 11) & 1u);
        gles1_fkey(s, CMPBE_SG_F0, CMPBE_SG_F0_SMOOTH_POINTS, (s->flags & GLES1_FLAG_POINT_SMOOTH) ? 1u : 0u);
        if (computed && !array) {
            gles1_set_current_point_size(ctx, s->point_size);
        } else if (!computed) {
            /* A fixed size is the draw state's, within the point limits. */
            const float min = gles1_get_float(s->vertex_uniforms, GLES1_VU_PointSizeParameters);
            // Both limits are read back from the uniforms, not from state, so they already include
            // the floor of 1, the smooth-point 0.5 and the cap of 1024. If the lower limit exceeds
            // the upper one, the lower wins because it is tested first: a size of 0.5 with default
            // limits becomes 1.
            const float max = gles1_get_float(s->vertex_uniforms, GLES1_VU_PointSizeParameters + 4u);
            const float size = s->point_size < min ? min : s->point_size > max ? max : s->point_size;
            cstate_set_line_width(&ctx->draw_state, size);
        }
        gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_POINT_SIZE_COMPUTED, computed ? 1u : 0u);
        return;
    }
    gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_POINT_SIZE_COMPUTED, 0);
    // Other classes leave the width field as the last draw set it.
    if (primitive_class == 2 || primitive_class == 4 || primitive_class == 6)
        cstate_set_line_width(&ctx->draw_state, ctx->line_width_effective);
}

/* ---- Shade model and clip plane ---- */

void gles1_shade_model(gles_context *ctx, GLenum mode)
{
    if (mode != GL_FLAT && mode != GL_SMOOTH) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_MODE);
        return;
    }
    // The shade model is kept nowhere else in this function but in the fragment key bit.
    gles1_fkey(gles1_ff(ctx), CMPBE_SG_F0, CMPBE_SG_F0_FLAT, mode == GL_FLAT ? 1u : 0u);
}

static void glesp_clip_plane(gles_context *ctx, GLenum plane, const float *eq)
{
    gles1_state *s = gles1_ff(ctx);
    if (plane != GL_CLIP_PLANE0) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PLANE);
        return;
    }
    if (!eq) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_INPUT);
        return;
    }
    gles_matrix inv;
    // A plane is carried to eye space by multiplying it as a row vector with the inverse modelview
    // matrix. This uses the matrix at the time of the call, so later matrix changes do not move
    // the plane. With a matrix that cannot be inverted the previous plane stays and no error is
    // raised.
    if (gles_matrix_invert(&inv, gles1_modelview_top(ctx)) != 0)
        return;
    float e[4];
    for (uint32_t c = 0; c < 4; ++c)
        e[c] = eq[0] * inv.m[4 * c] + eq[1] * inv.m[4 * c + 1] + eq[2] * inv.m[4 * c + 2] + eq[3] * inv.m[4 * c + 3];
    // The plane is stored before the sign change below, because the queries return it from here.
    memcpy(s->clip_plane0, e, sizeof(e));
    float sign = 0.0f, best = 0.0f;
    // Finds the sign of the component with the largest magnitude; on a tie the first one wins. The
    // vertex coefficients are multiplied by it, so that component becomes positive, and the
    // fragment uniform carries the sign that undoes this. For (0, -1, 0, 0.5) the sign is -1, the
    // coefficients become (0, 1, 0, -0.5) and the tie value is -1. An all-zero plane gives sign 0.
    for (float c : e) {
        if (fabsf(c) > best) {
            best = fabsf(c);
            sign = c < 0.0f ? -1.0f : 1.0f;
        }
    }
    for (uint32_t i = 0; i < 4; ++i)
        gles1_put_half(s->vertex_uniforms, GLES1_VU_ClipPlaneCoefficients + 2u * i, e[i] * sign);
    gles1_put_half(s->fragment_uniforms, GLES1_FU_ClipPlaneTie, sign);
}

void gles1_clip_planef(gles_context *ctx, GLenum p, const GLfloat *eqn)
{
    glesp_clip_plane(ctx, p, eqn);
}

void gles1_clip_planex(gles_context *ctx, GLenum plane, const GLfixed *equation)
{
    float v[4];
    if (equation)
        for (uint32_t i = 0; i < 4; ++i)
            v[i] = gles_fixed_to_float(equation[i]);
    glesp_clip_plane(ctx, plane, equation ? v : nullptr);
}

// Returns 1 when the caller may write its output. The plane name is tested before the pointer, so
// a call wrong in both reports the enum error.
static int glesp_get_clip_plane(gles_context *ctx, GLenum plane, int null)
{
    if (plane != GL_CLIP_PLANE0) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PLANE);
        return 0;
    }
    if (null) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_OUTPUT);
        return 0;
    }
    return 1;
}

// Returns the eye-space plane, which equals the equation that was set only if the modelview matrix
// was the identity then.
void gles1_get_clip_planef(gles_context *ctx, GLenum plane, GLfloat *equation)
{
    if (glesp_get_clip_plane(ctx, plane, !equation))
        memcpy(equation, gles1_ff(ctx)->clip_plane0, 4 * sizeof(float));
}

void gles1_get_clip_planex(gles_context *ctx, GLenum plane, GLfixed *equation)
{
    if (glesp_get_clip_plane(ctx, plane, !equation))
        gles_convert_values(equation, GLES_VALUE_FIXED, gles1_ff(ctx)->clip_plane0, GLES_VALUE_FLOAT, 4);
}
