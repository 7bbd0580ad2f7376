/* ES 1.x lighting: eight lights, the front-and-back material and the light
 * model, their entry points and queries, and the per-draw update that turns
 * them into the lighting fields of the vertex key and the lighting uniforms. */
#include <math.h>

#include "gles/src/zuno_gles1_state.h"

#define GLESP_MSG_PNAME 11u        /* "<pname> is not an accepted value" */
#define GLESP_MSG_FACE 45u         /* "<face> is a value other than GL_FRONT, GL_BACK, or GL_FRONT_AND_BACK" */
#define GLESP_MSG_NULL_INPUT 59u   /* "input buffer pointer is NULL" */
#define GLESP_MSG_NULL_OUTPUT 61u  /* "output buffer pointer is NULL" */
#define GLESP_MSG_LIGHT 112u       /* "<index> is greater than or equal to GL_MAX_LIGHTS" */
#define GLESP_MSG_EXPONENT 113u    /* "<exponent> must be within the range [0,128]" */
#define GLESP_MSG_CUTOFF 114u      /* "<cutoff> must be within the range [0,90] or the special value 180" */
#define GLESP_MSG_ATTENUATION 115u /* "<attenuation> is negative" */

static const float glesp_deg_to_rad = 0.017453292f;

/* Values a light or material pname carries. */
static uint32_t glesp_pname_values(GLenum pname)
{
    // The fixed-point vector forms use this count to decide how much of the caller's array to
    // read. Unknown names count as one value, so little is read before the setter reports the bad
    // name.
    switch (pname) {
    case GL_AMBIENT:
    case GL_DIFFUSE:
    case GL_SPECULAR:
    case GL_EMISSION:
    case GL_POSITION:
    case GL_AMBIENT_AND_DIFFUSE:
    case GL_LIGHT_MODEL_AMBIENT: return 4;
    case GL_SPOT_DIRECTION: return 3;
    default: return 1;
    }
}

static void glesp_fixed_values(const GLfixed *in, float *out, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        out[i] = gles_fixed_to_float(in[i]);
}

// Writes n half floats back to back, two bytes each, starting at a byte offset into the uniform
// block.
static void glesp_put_halves(uint8_t *block, uint32_t offset, const float *v, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        gles1_put_half(block, offset + 2u * i, v[i]);
}

static void glesp_scene_color(gles1_state *s)
{
    // This is the part of the lit colour that no light contributes to: emission plus material
    // ambient times the light model's ambient. It has to be rerun whenever one of those three
    // changes. With the defaults each channel is 0 + 0.2 * 0.2 = 0.04. Alpha is left out.
    float c[3];
    for (uint32_t i = 0; i < 3; ++i)
        c[i] = s->material_emission[i] + s->material_ambient[i] * s->light_model_ambient[i];
    glesp_put_halves(s->vertex_uniforms, GLES1_VU_SceneColor, c, 3);
}

static int glesp_in_range(float v, float lo, float hi)
{
    return v >= lo && v <= hi; /* NaN is outside */
}

/* ---- Lights ---- */

static void glesp_light(gles_context *ctx, GLenum light, GLenum pname, const float *v, int vector)
{
    // Only the light's own state changes here. Its uniforms cannot be written yet, since their
    // place depends on which lights are enabled at the draw; gles1_lighting_update does that.
    gles1_state *s = gles1_ff(ctx);
    if (!v) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_INPUT);
        return;
    }
    // Checked before the array is indexed, since the difference from GL_LIGHT0 is used directly as
    // the index.
    if (light < GL_LIGHT0 || light >= GL_LIGHT0 + GLES1_LIGHTS) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_LIGHT);
        return;
    }
    gles1_light &l = s->lights[light - GL_LIGHT0];
    switch (pname) {
    case GL_SPOT_EXPONENT:
        if (!glesp_in_range(v[0], 0.0f, 128.0f)) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_EXPONENT);
            return;
        }
        l.spot_exponent = v[0];
        break;
    case GL_SPOT_CUTOFF:
        // 180 is the one value allowed outside 0 to 90 and means the light is not a spot.
        if (!glesp_in_range(v[0], 0.0f, 90.0f) && v[0] != 180.0f) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_CUTOFF);
            return;
        }
        l.spot_cutoff = v[0];
        // The cosine is computed once here so that the per-draw update can copy it: a cutoff of 60
        // degrees stores about 0.5, and 180 stores -1.
        l.spot_cos_cutoff = cosf(v[0] * glesp_deg_to_rad);
        break;
    case GL_CONSTANT_ATTENUATION:
    case GL_LINEAR_ATTENUATION:
    case GL_QUADRATIC_ATTENUATION:
        // The negated comparison also rejects NaN. All three attenuation terms share this test and
        // then select their field.
        if (!(v[0] >= 0.0f)) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_ATTENUATION);
            return;
        }
        (pname == GL_CONSTANT_ATTENUATION ? l.constant_attenuation
         : pname == GL_LINEAR_ATTENUATION ? l.linear_attenuation
                                          : l.quadratic_attenuation) = v[0];
        break;
    case GL_AMBIENT:
    case GL_DIFFUSE:
    case GL_SPECULAR:
    case GL_EMISSION:
        // A single-value call has one float behind v, so copying four from it would read past the
        // argument. The position and spot direction cases refuse it for the same reason.
        if (!vector) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
            return;
        }
        memcpy(pname == GL_AMBIENT ? l.ambient : pname == GL_DIFFUSE ? l.diffuse
                                             : pname == GL_SPECULAR  ? l.specular
                                                                     : l.emission,
               v, 4 * sizeof(float));
        break;
    case GL_POSITION:
        if (!vector) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
            return;
        }
        // The position goes through the modelview matrix current at this call and is stored in eye
        // space, so later matrix changes do not move the light. The fourth component is
        // transformed too, and the update tests it for 0 to recognise a directional light.
        gles_matrix_transform_vec4(gles1_modelview_top(ctx), v[0], v[1], v[2], v[3], l.eye_position);
        break;
    case GL_SPOT_DIRECTION: {
        if (!vector) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
            return;
        }
        // Two versions are kept: the transformed direction with its length, which queries return,
        // and the unit vector, which goes into the uniforms. Both have to be updated together.
        gles_vec3 d = gles_matrix_transform_vec3(gles1_modelview_top(ctx), v[0], v[1], v[2]);
        gles_vec3 u = gles_vec3_make_unit(d);
        l.eye_spot_direction[0] = d.x, l.eye_spot_direction[1] = d.y, l.eye_spot_direction[2] = d.z;
        l.spot_direction_unit[0] = u.x, l.spot_direction_unit[1] = u.y, l.spot_direction_unit[2] = u.z;
        break;
    }
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME); return;
    }
    // Reached only by accepted values, since each error path returns earlier.
    s->flags |= GLES1_FLAG_LIGHTING_STALE;
}

void gles1_lightf(gles_context *ctx, GLenum light, GLenum pname, GLfloat param)
{
    glesp_light(ctx, light, pname, &param, 0);
}

void gles1_lightfv(gles_context *ctx, GLenum light, GLenum pname, const GLfloat *params)
{
    glesp_light(ctx, light, pname, params, 1);
}

void gles1_lightx(gles_context *ctx, GLenum light, GLenum pname, GLfixed param)
{
    float v = gles_fixed_to_float(param);
    glesp_light(ctx, light, pname, &v, 0);
}

void gles1_lightxv(gles_context *ctx, GLenum light, GLenum pname, const GLfixed *params)
{
    // Starts zeroed because only as many values as the name carries are converted. Null is handed
    // on as null so that glesp_light reports it.
    float v[4] = {};
    if (params)
        glesp_fixed_values(params, v, glesp_pname_values(pname));
    glesp_light(ctx, light, pname, params ? v : nullptr, 1);
}

/* 1 with the light's values of `pname` in out (count in *n). */
static int glesp_get_light(gles_context *ctx, GLenum light, GLenum pname, float out[4], uint32_t *n, int null)
{
    // The null test comes first, so a call with several mistakes reports the missing output
    // buffer.
    if (null) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_OUTPUT);
        return 0;
    }
    if (light < GL_LIGHT0 || light >= GL_LIGHT0 + GLES1_LIGHTS) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_LIGHT);
        return 0;
    }
    const gles1_light &l = gles1_ff(ctx)->lights[light - GL_LIGHT0];
    const float *src;
    switch (pname) {
    case GL_AMBIENT: src = l.ambient; break;
    case GL_DIFFUSE: src = l.diffuse; break;
    case GL_SPECULAR: src = l.specular; break;
    case GL_EMISSION: src = l.emission; break;
    // Position and spot direction come back in eye space, as they were stored, not as the
    // application passed them.
    case GL_POSITION: src = l.eye_position; break;
    case GL_SPOT_DIRECTION: src = l.eye_spot_direction; break;
    case GL_SPOT_EXPONENT: src = &l.spot_exponent; break;
    case GL_SPOT_CUTOFF: src = &l.spot_cutoff; break;
    case GL_CONSTANT_ATTENUATION: src = &l.constant_attenuation; break;
    case GL_LINEAR_ATTENUATION: src = &l.linear_attenuation; break;
    case GL_QUADRATIC_ATTENUATION: src = &l.quadratic_attenuation; break;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME); return 0;
    }
    *n = glesp_pname_values(pname);
    // Relies on glesp_pname_values agreeing with the size of the field chosen above, four at most,
    // which is also the size of the caller's buffer.
    memcpy(out, src, *n * sizeof(float));
    return 1;
}

void gles1_get_lightfv(gles_context *ctx, GLenum light, GLenum pname, GLfloat *params)
{
    float v[4];
    uint32_t n;
    // The result goes through a local buffer, so on an error the application's array is left
    // untouched.
    if (glesp_get_light(ctx, light, pname, v, &n, !params))
        memcpy(params, v, n * sizeof(float));
}

void gles1_get_lightxv(gles_context *ctx, GLenum light, GLenum pname, GLfixed *params)
{
    float v[4];
    uint32_t n;
    if (glesp_get_light(ctx, light, pname, v, &n, !params))
        gles_convert_values(params, GLES_VALUE_FIXED, v, GLES_VALUE_FLOAT, n);
}

/* ---- Material ---- */

static void glesp_material(gles_context *ctx, GLenum face, GLenum pname, const float *v, int vector)
{
    gles1_state *s = gles1_ff(ctx);
    if (!v) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_INPUT);
        return;
    }
    // One material serves both faces, so a setter accepts only the combined name, while the query
    // below accepts only a single face.
    if (face != GL_FRONT_AND_BACK) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_FACE);
        return;
    }
    // Shininess is the only material value that is a single number, so the test covers all the
    // other names at once, before the switch copies four floats.
    if (pname != GL_SHININESS && !vector) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return;
    }
    switch (pname) {
    case GL_SHININESS:
        if (!glesp_in_range(v[0], 0.0f, 128.0f)) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_EXPONENT);
            return;
        }
        s->material_shininess = v[0];
        // The exponent does not depend on any light, so its uniform is written at once and the
        // lighting state is not marked stale.
        gles1_put_half(s->vertex_uniforms, GLES1_VU_MaterialSpecularExponent, v[0]);
        return;
    case GL_AMBIENT:
        memcpy(s->material_ambient, v, 4 * sizeof(float));
        // Ambient takes part in two results: the product with each light's ambient, which waits
        // for the draw, and the scene colour, which is refreshed right away.
        s->flags |= GLES1_FLAG_LIGHTING_STALE;
        glesp_scene_color(s);
        return;
    case GL_DIFFUSE:
        memcpy(s->material_diffuse, v, 4 * sizeof(float));
        s->flags |= GLES1_FLAG_LIGHTING_STALE;
        return;
    case GL_AMBIENT_AND_DIFFUSE:
        memcpy(s->material_ambient, v, 4 * sizeof(float));
        memcpy(s->material_diffuse, v, 4 * sizeof(float));
        s->flags |= GLES1_FLAG_LIGHTING_STALE;
        glesp_scene_color(s);
        return;
    case GL_SPECULAR:
        memcpy(s->material_specular, v, 4 * sizeof(float));
        s->flags |= GLES1_FLAG_LIGHTING_STALE;
        return;
    case GL_EMISSION:
        memcpy(s->material_emission, v, 4 * sizeof(float));
        // Emission is not multiplied with any light colour, so its uniform and the scene colour
        // are all that need refreshing.
        glesp_put_halves(s->vertex_uniforms, GLES1_VU_MaterialEmissive, v, 3);
        glesp_scene_color(s);
        return;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME); return;
    }
}

void gles1_materialf(gles_context *ctx, GLenum face, GLenum pname, GLfloat param)
{
    glesp_material(ctx, face, pname, &param, 0);
}

void gles1_materialfv(gles_context *ctx, GLenum face, GLenum pname, const GLfloat *params)
{
    glesp_material(ctx, face, pname, params, 1);
}

void gles1_materialx(gles_context *ctx, GLenum face, GLenum pname, GLfixed param)
{
    float v = gles_fixed_to_float(param);
    glesp_material(ctx, face, pname, &v, 0);
}

void gles1_materialxv(gles_context *ctx, GLenum face, GLenum pname, const GLfixed *param)
{
    float v[4] = {};
    // The count keeps a one-element shininess array from being read as four values.
    if (param)
        glesp_fixed_values(param, v, glesp_pname_values(pname));
    glesp_material(ctx, face, pname, param ? v : nullptr, 1);
}

static int glesp_get_material(gles_context *ctx, GLenum face, GLenum pname, float out[4], uint32_t *n, int null)
{
    gles1_state *s = gles1_ff(ctx);
    if (null) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_OUTPUT);
        return 0;
    }
    if (face != GL_FRONT && face != GL_BACK) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_FACE);
        return 0;
    }
    // With colour material on, ambient and diffuse follow the current colour, so the query returns
    // that and not the stored material values. Specular and emission are not affected.
    int colour_material = (s->flags & GLES1_FLAG_COLOR_MATERIAL) != 0;
    *n = 4;
    switch (pname) {
    case GL_AMBIENT:
    case GL_DIFFUSE:
        if (colour_material)
            gles1_state_get_current_value(ctx, GL_CURRENT_COLOR, out);
        else
            memcpy(out, pname == GL_AMBIENT ? s->material_ambient : s->material_diffuse, 4 * sizeof(float));
        return 1;
    case GL_SPECULAR: memcpy(out, s->material_specular, 4 * sizeof(float)); return 1;
    case GL_EMISSION: memcpy(out, s->material_emission, 4 * sizeof(float)); return 1;
    case GL_SHININESS:
        *n = 1;
        out[0] = s->material_shininess;
        return 1;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME); return 0;
    }
}

void gles1_get_materialfv(gles_context *ctx, GLenum face, GLenum pname, GLfloat *params)
{
    float v[4];
    uint32_t n;
    if (glesp_get_material(ctx, face, pname, v, &n, !params))
        memcpy(params, v, n * sizeof(float));
}

void gles1_get_materialxv(gles_context *ctx, GLenum face, GLenum pname, GLfixed *params)
{
    float v[4];
    uint32_t n;
    if (glesp_get_material(ctx, face, pname, v, &n, !params))
        gles_convert_values(params, GLES_VALUE_FIXED, v, GLES_VALUE_FLOAT, n);
}

/* ---- Light model ---- */

static void glesp_light_model(gles_context *ctx, GLenum pname, const float *v, int vector)
{
    gles1_state *s = gles1_ff(ctx);
    if (!v) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_INPUT);
        return;
    }
    if (pname == GL_LIGHT_MODEL_TWO_SIDE) {
        // The flags are compared before and after, so setting the mode it already has does not
        // mark the lighting stale. Any nonzero value turns two-sided lighting on.
        uint32_t old = s->flags;
        glesp_set_flag(&s->flags, GLES1_FLAG_TWO_SIDE, v[0] != 0.0f);
        if (old != s->flags)
            s->flags |= GLES1_FLAG_LIGHTING_STALE;
        return;
    }
    if (pname == GL_LIGHT_MODEL_AMBIENT && vector) {
        memcpy(s->light_model_ambient, v, 4 * sizeof(float));
        // The ambient colour goes out by itself and also enters the scene colour, so both uniforms
        // are refreshed. Only three components are sent; the fourth stays in state.
        glesp_put_halves(s->vertex_uniforms, GLES1_VU_SceneAmbient, v, 3);
        glesp_scene_color(s);
        return;
    }
    // Reached by unknown names and by the single-value form of the ambient colour, which needs
    // four values.
    gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
}

void gles1_light_modelf(gles_context *ctx, GLenum pname, GLfloat param)
{
    glesp_light_model(ctx, pname, &param, 0);
}

void gles1_light_modelfv(gles_context *ctx, GLenum pname, const GLfloat *params)
{
    glesp_light_model(ctx, pname, params, 1);
}

void gles1_light_modelx(gles_context *ctx, GLenum pname, GLfixed param)
{
    float v = gles_fixed_to_float(param);
    glesp_light_model(ctx, pname, &v, 0);
}

void gles1_light_modelxv(gles_context *ctx, GLenum pname, const GLfixed *param)
{
    float v[4] = {};
    // The ambient colour converts four values, the two-side switch one.
    if (param)
        glesp_fixed_values(param, v, glesp_pname_values(pname));
    glesp_light_model(ctx, pname, param ? v : nullptr, 1);
}

/* ---- Defaults and the per-draw update ---- */

void gles1_lighting_reset(gles_context *ctx)
{
    // State is set directly here, so the uniforms that the setters would normally write are sent
    // at the end. The light enable mask and the lighting flag are not touched.
    gles1_state *s = gles1_ff(ctx);
    static const float ambient[4] = { 0.2f, 0.2f, 0.2f, 1.0f };
    static const float diffuse[4] = { 0.8f, 0.8f, 0.8f, 1.0f };
    static const float black[4] = { 0.0f, 0.0f, 0.0f, 1.0f };
    static const float white[4] = { 1.0f, 1.0f, 1.0f, 1.0f };
    memcpy(s->material_ambient, ambient, sizeof(ambient));
    memcpy(s->material_diffuse, diffuse, sizeof(diffuse));
    memcpy(s->material_specular, black, sizeof(black));
    memcpy(s->material_emission, black, sizeof(black));
    memcpy(s->light_model_ambient, ambient, sizeof(ambient));
    s->material_shininess = 0.0f;
    s->flags &= ~GLES1_FLAG_TWO_SIDE;
    // The default position and direction are transformed as if the application had just set them,
    // so the modelview stack must hold its initial matrix before this runs.
    const gles_matrix *mv = gles1_modelview_top(ctx);
    for (uint32_t i = 0; i < GLES1_LIGHTS; ++i) {
        gles1_light &l = s->lights[i];
        memcpy(l.ambient, black, sizeof(black));
        // Light 0 alone starts with white diffuse and specular; the others start black and add
        // nothing when merely enabled.
        memcpy(l.diffuse, i == 0 ? white : black, sizeof(black));
        memcpy(l.specular, i == 0 ? white : black, sizeof(black));
        memcpy(l.emission, black, sizeof(black));
        // A fourth component of 0 makes the default light directional, shining from the positive z
        // axis.
        gles_matrix_transform_vec4(mv, 0.0f, 0.0f, 1.0f, 0.0f, l.eye_position);
        gles_vec3 d = gles_matrix_transform_vec3(mv, 0.0f, 0.0f, -1.0f);
        gles_vec3 u = gles_vec3_make_unit(d);
        l.eye_spot_direction[0] = d.x, l.eye_spot_direction[1] = d.y, l.eye_spot_direction[2] = d.z;
        l.spot_direction_unit[0] = u.x, l.spot_direction_unit[1] = u.y, l.spot_direction_unit[2] = u.z;
        l.spot_exponent = 0.0f;
        l.spot_cutoff = 180.0f;
        // This is the cosine of 180 degrees, written out to match the cutoff above. The two fields
        // must stay in step, because the update sends the cosine but decides on spot lighting from
        // the angle.
        l.spot_cos_cutoff = -1.0f;
        l.constant_attenuation = 1.0f;
        l.linear_attenuation = 0.0f;
        l.quadratic_attenuation = 0.0f;
    }
    // Needs the material and light model values set above, so it cannot move ahead of them.
    glesp_scene_color(s);
    glesp_put_halves(s->vertex_uniforms, GLES1_VU_SceneAmbient, s->light_model_ambient, 3);
    glesp_put_halves(s->vertex_uniforms, GLES1_VU_MaterialEmissive, s->material_emission, 3);
    gles1_put_half(s->vertex_uniforms, GLES1_VU_MaterialSpecularExponent, s->material_shininess);
    s->flags |= GLES1_FLAG_LIGHTING_STALE;
}

void gles1_lighting_update(gles_context *ctx)
{
    // Turns the stored lights into packed uniform slots and a few key fields, to be run before a
    // draw with the enables already final.
    gles1_state *s = gles1_ff(ctx);
    // The fragment program takes its primary colour from an interpolated value if lighting, a
    // colour array or colour material is on; otherwise the constant current colour is enough.
    uint32_t per_vertex_colour = s->flags & (GLES1_FLAG_LIGHTING | GLES1_FLAG_COLOR_ARRAY | GLES1_FLAG_COLOR_MATERIAL);
    gles1_fkey(s, CMPBE_SG_F0, CMPBE_SG_F0_PRIMARY,
               per_vertex_colour ? CMPBE_SG_SOURCE_PRIMARY : CMPBE_SG_SOURCE_CURRENT_COLOR);
    // With lighting off no uniforms are written and the stale flag is not cleared, so changes made
    // meanwhile remain marked. Two-side is cleared in both keys even if its flag is set.
    if (!(s->flags & GLES1_FLAG_LIGHTING)) {
        gles1_fkey(s, CMPBE_SG_F0, CMPBE_SG_F0_TWO_SIDE, 0);
        gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_LIGHTING, 0);
        gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_TWO_SIDE, 0);
        gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_LIGHT_CLASS, 0);
        return;
    }
    uint8_t *vu = s->vertex_uniforms;
    int colour_material = (s->flags & GLES1_FLAG_COLOR_MATERIAL) != 0;
    // The slot counts enabled lights only. The other three are shared by all lights: one light
    // that needs the feature turns it on for the whole key.
    uint32_t slot = 0, attenuation = 0, specular = 0, spot = 0;
    for (uint32_t i = 0; i < GLES1_LIGHTS; ++i) {
        // Disabled lights are skipped without using a slot, so enabled ones are packed from 0:
        // with lights 2 and 5 on, light 2 fills slot 0 and light 5 slot 1.
        if (!(s->light_enable_mask & (1u << i)))
            continue;
        const gles1_light &l = s->lights[i];
        float amb[3], dif[3], spe[3];
        for (uint32_t c = 0; c < 3; ++c) {
            // Material colours are multiplied in ahead of time: a white light on the default 0.8
            // diffuse material sends 0.8. With colour material on, ambient and diffuse take their
            // colour from the vertex, so the light's own colour is sent alone. Specular keeps the
            // material product in both cases.
            amb[c] = colour_material ? l.ambient[c] : l.ambient[c] * s->material_ambient[c];
            dif[c] = colour_material ? l.diffuse[c] : l.diffuse[c] * s->material_diffuse[c];
            spe[c] = l.specular[c] * s->material_specular[c];
            // A black light or a black material gives zero products, so specular work is requested
            // only when some channel can contribute.
            if (spe[c] != 0.0f)
                specular = 1;
        }
        float att[3] = { l.constant_attenuation, l.linear_attenuation, l.quadratic_attenuation };
        // A directional light has no distance to attenuate by, so it gets the neutral 1, 0, 0
        // whatever was set, and does not turn on the attenuation field. A positional light turns
        // it on only when its factors differ from those.
        if (l.eye_position[3] == 0.0f) {
            att[0] = 1.0f, att[1] = 0.0f, att[2] = 0.0f;
        } else if (att[0] != 1.0f || att[1] != 0.0f || att[2] != 0.0f) {
            attenuation = 1;
        }
        if (l.spot_cutoff < 180.0f)
            spot = 1;
        // Vector uniforms are eight bytes per slot, room for four half floats even when three are
        // written. The cutoff cosine and the exponent are single halves, two bytes per slot.
        glesp_put_halves(vu, GLES1_VU_LightAmbient + 8u * slot, amb, 3);
        gles1_put_half(vu, GLES1_VU_LightSpotCosCutoffAngle + 2u * slot, l.spot_cos_cutoff);
        gles1_put_half(vu, GLES1_VU_LightSpotExponent + 2u * slot, l.spot_exponent);
        glesp_put_halves(vu, GLES1_VU_LightPosition + 8u * slot, l.eye_position, 4);
        glesp_put_halves(vu, GLES1_VU_LightAttenuation + 8u * slot, att, 3);
        glesp_put_halves(vu, GLES1_VU_LightDiffuse + 8u * slot, dif, 3);
        glesp_put_halves(vu, GLES1_VU_LightSpecular + 8u * slot, spe, 3);
        glesp_put_halves(vu, GLES1_VU_LightSpotDirection + 8u * slot, l.spot_direction_unit, 3);
        ++slot;
    }
    // The class tells apart no lights (1), exactly one (2) and several (3). Zero is the value used
    // when lighting is off, so lighting with no light enabled still has its own class.
    gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_LIGHT_CLASS, slot == 0 ? 1u : slot == 1 ? 2u : 3u);
    gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_LIGHTING, 1);
    gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_ATTENUATION, attenuation);
    gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_SPECULAR, specular);
    gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_SPOT, spot);
    // The count is stored as a 16-bit integer, not a half float, and bounds the slots just filled;
    // data left in higher slots from earlier draws is not cleared.
    glesp_put16(vu, GLES1_VU_NumLights, slot);
    // The light products above carry only three channels, so the material's diffuse alpha goes out
    // separately.
    gles1_put_half(vu, GLES1_VU_MaterialDiffuseAlpha, s->material_diffuse[3]);
    s->flags &= ~GLES1_FLAG_LIGHTING_STALE;
    uint32_t two_side = (s->flags & GLES1_FLAG_TWO_SIDE) ? 1u : 0u;
    // Both keys get the same value, so the vertex and fragment programs agree on whether there is
    // a back colour.
    gles1_vkey(s, CMPBE_SG_V0, CMPBE_SG_V0_TWO_SIDE, two_side);
    gles1_fkey(s, CMPBE_SG_F0, CMPBE_SG_F0_TWO_SIDE, two_side);
}
