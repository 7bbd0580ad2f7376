/* ES 1.x matrix state: the modelview, projection and per-unit texture
 * stacks and the matrix palette, the matrix entry points in float and fixed
 * point, glQueryMatrixxOES, and the per-draw upload of the matrices and what
 * is derived from them into the vertex uniform block. */
#include <math.h>

#include "gles/src/zuno_gles1_state.h"

#define GLESP_MSG_MODE 28u        /* "<mode> is not an accepted value" */
#define GLESP_MSG_NULL_INPUT 59u  /* "input buffer pointer is NULL" */
#define GLESP_MSG_NULL_OUTPUT 61u /* "output buffer pointer is NULL" */
#define GLESP_MSG_OVERFLOW 107u   /* "matrix stack overflow" */
#define GLESP_MSG_UNDERFLOW 108u  /* "matrix stack underflow" */
#define GLESP_MSG_FRUSTUM 109u    /* "<near> or <far> is not positive, ..." */
#define GLESP_MSG_ORTHO 110u      /* "<left> = <right>, or <bottom> = <top>, or <near> = <far>" */
#define GLESP_MSG_PALETTE 111u    /* "<index> is greater than or equal to GL_MAX_PALETTE_MATRICES_OES" */

static gles1_matrix_state &glesp_ms(gles_context *ctx)
{
    return gles1_ff(ctx)->matrices;
}

// Marks every matrix dirty so that the first upload writes them all. `ff_state` must be set by
// now: the selection at the end returns early without it, leaving `current` and its companions
// unset.
void gles1_matrix_init(gles_context *ctx)
{
    gles1_matrix_state &m = glesp_ms(ctx);
    for (gles_matrix &e : m.modelview)
        gles_matrix_make_identity(&e);
    for (gles_matrix &e : m.projection)
        gles_matrix_make_identity(&e);
    for (auto &stack : m.texture)
        for (gles_matrix &e : stack)
            gles_matrix_make_identity(&e);
    for (gles_matrix &e : m.palette)
        gles_matrix_make_identity(&e);
    m.modelview_depth = m.projection_depth = m.palette_depth = 1;
    for (uint32_t &d : m.texture_depth)
        d = 1;
    m.palette_index = 0;
    m.matrix_mode = GLES1_MODELVIEW;
    // Eleven bits: the upload reads texture unit u from bit 3 + u, so eight units take bits 3 to
    // 10, above the modelview, projection and palette bits.
    m.dirty = 0x7FFu;
    // Has to come last, since it derives its pointers from the mode, depths and palette index set
    // above.
    gles1_matrix_select_current(ctx);
}

// Caches where the matrix calls work: top matrix, depth counter, capacity and dirty bit. Those
// calls use the cache without looking at the mode, so it must be run again after a change of
// matrix mode, of palette index or, in texture mode, of the active unit.
void gles1_matrix_select_current(gles_context *ctx)
{
    if (!ctx->ff_state)
        return;
    gles1_matrix_state &m = glesp_ms(ctx);
    m.current_capacity = GLES1_STACK_DEPTH;
    switch (m.matrix_mode) {
    case GLES1_MODELVIEW:
        m.current_depth = &m.modelview_depth;
        // Depths count entries and start at 1, so the top is at depth - 1: a depth of 3 selects
        // entry 2.
        m.current = &m.modelview[m.modelview_depth - 1];
        m.current_dirty_bit = GLES1_DIRTY_MODELVIEW;
        break;
    case GLES1_PROJECTION:
        m.current_depth = &m.projection_depth;
        m.current = &m.projection[m.projection_depth - 1];
        m.current_dirty_bit = GLES1_DIRTY_PROJECTION;
        break;
    case GLES1_PALETTE:
        m.current_depth = &m.palette_depth;
        m.current = &m.palette[m.palette_index];
        // Palette matrices have no stack. With a capacity of 1 and a depth of 1, a push reports
        // overflow and a pop underflow, so `current` cannot step into a neighbouring palette
        // entry.
        m.current_capacity = 1;
        m.current_dirty_bit = GLES1_DIRTY_PALETTE;
        break;
    default: {
        // The modulo keeps the index inside the texture stacks even when the active unit is beyond
        // the fixed-function ones.
        uint32_t u = ctx->textures.active_unit % GLES1_UNITS;
        m.current_depth = &m.texture_depth[u];
        m.current = &m.texture[u][m.texture_depth[u] - 1];
        m.current_dirty_bit = GLES1_DIRTY_TEXTURE(u);
        break;
    }
    }
}

// Independent of the matrix mode, unlike `current`. The pointer names the top only until the next
// modelview push or pop.
const gles_matrix *gles1_modelview_top(gles_context *ctx)
{
    gles1_matrix_state &m = glesp_ms(ctx);
    return &m.modelview[m.modelview_depth - 1];
}

void gles1_matrix_mode(gles_context *ctx, GLenum mode)
{
    uint32_t code;
    switch (mode) {
    case GL_MODELVIEW: code = GLES1_MODELVIEW; break;
    case GL_PROJECTION: code = GLES1_PROJECTION; break;
    case GL_MATRIX_PALETTE_OES: code = GLES1_PALETTE; break;
    case GL_TEXTURE: code = GLES1_TEXTURE; break;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_MODE); return;
    }
    gles1_matrix_state &m = glesp_ms(ctx);
    // The same mode again needs no new selection, because push and pop keep `current` in step with
    // the depth themselves.
    if (m.matrix_mode == code)
        return;
    m.matrix_mode = code;
    gles1_matrix_select_current(ctx);
}

// At depth d the top is entry d - 1 and the copy goes to entry d, which exists because d is below
// the capacity. No dirty bit is set: the new top equals the old one, so what was uploaded still
// holds.
void gles1_push_matrix(gles_context *ctx)
{
    gles1_matrix_state &m = glesp_ms(ctx);
    if (*m.current_depth >= m.current_capacity) {
        gles_set_error(ctx, GLES_STACK_OVERFLOW, GLESP_MSG_OVERFLOW);
        return;
    }
    gles_matrix_copy(m.current + 1, m.current);
    ++*m.current_depth;
    ++m.current;
}

void gles1_pop_matrix(gles_context *ctx)
{
    gles1_matrix_state &m = glesp_ms(ctx);
    // The last entry is never popped, so a stack always has a top. The entry left behind keeps its
    // values until the next push overwrites it.
    if (*m.current_depth < 2 || m.current_capacity < 2) {
        gles_set_error(ctx, GLES_STACK_UNDERFLOW, GLESP_MSG_UNDERFLOW);
        return;
    }
    --*m.current_depth;
    --m.current;
    // The uncovered matrix may differ from the one last uploaded; no comparison is made.
    m.dirty |= m.current_dirty_bit;
}

void gles1_load_identity(gles_context *ctx)
{
    gles1_matrix_state &m = glesp_ms(ctx);
    // Trusts the flag rather than the values, so every write to a matrix must keep it truthful: a
    // flag left set on a changed matrix would turn this call into a no-op.
    if (m.current->is_identity)
        return;
    gles_matrix_make_identity(m.current);
    m.dirty |= m.current_dirty_bit;
}

// Shared by the load and multiply calls. The product is current x v, so v acts on vertices before
// what was there; on an identity the product is v itself and is simply copied.
static void glesp_load(gles_context *ctx, const float *v, int multiply)
{
    gles1_matrix_state &m = glesp_ms(ctx);
    gles_matrix arg;
    memcpy(arg.m, v, sizeof(arg.m));
    if (multiply && !m.current->is_identity)
        gles_matrix_multiply(m.current, m.current, &arg);
    else
        memcpy(m.current->m, arg.m, sizeof(arg.m));
    // The caller's values are arbitrary, so the flags are worked out from the result instead of
    // being carried over from the operands.
    gles_matrix_update_flags(m.current);
    m.dirty |= m.current_dirty_bit;
}

// Converts 16.16 values, so 0x18000 becomes 1.5. On null it records the error and returns 0 with
// `out` unwritten, and callers must then leave the matrix alone.
static int glesp_fixed_matrix(gles_context *ctx, const GLfixed *in, float out[16])
{
    if (!in) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_INPUT);
        return 0;
    }
    for (uint32_t i = 0; i < 16; ++i)
        out[i] = gles_fixed_to_float(in[i]);
    return 1;
}

void gles1_load_matrixf(gles_context *ctx, const GLfloat *m)
{
    if (!m) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_INPUT);
        return;
    }
    glesp_load(ctx, m, 0);
}

void gles1_load_matrixx(gles_context *ctx, const GLfixed *m)
{
    float v[16];
    if (glesp_fixed_matrix(ctx, m, v))
        glesp_load(ctx, v, 0);
}

void gles1_mult_matrixf(gles_context *ctx, const GLfloat *m)
{
    if (!m) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_INPUT);
        return;
    }
    glesp_load(ctx, m, 1);
}

void gles1_mult_matrixx(gles_context *ctx, const GLfixed *m)
{
    float v[16];
    if (glesp_fixed_matrix(ctx, m, v))
        glesp_load(ctx, v, 1);
}

/* current := op when current is the identity, else current x op (which
 * keeps current's affine flag); the identity flag is cleared. */
static void glesp_apply(gles_context *ctx, const gles_matrix *op)
{
    gles1_matrix_state &m = glesp_ms(ctx);
    if (m.current->is_identity) {
        gles_matrix_copy(m.current, op);
    } else {
        gles_matrix_multiply(m.current, m.current, op);
    }
    // A cleared flag is the cautious choice: translating by (0, 0, 0) leaves an identity not
    // marked as one, which costs a full multiply later but gives no wrong result.
    m.current->is_identity = 0;
    m.dirty |= m.current_dirty_bit;
}

void gles1_rotatef(gles_context *ctx, GLfloat angle, GLfloat x, GLfloat y, GLfloat z)
{
    // Brings the axis to unit length: (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8). A zero
    // axis is passed on as it is, avoiding a division by zero.
    float len = sqrtf(x * x + y * y + z * z);
    if (len > 0.0f && len != 1.0f) {
        x /= len;
        y /= len;
        z /= len;
    }
    gles_matrix r;
    // Degrees to radians: 90 becomes about 1.5708.
    gles_matrix_make_rotation(&r, angle * 0.017453292f, x, y, z);
    glesp_apply(ctx, &r);
}

void gles1_rotatex(gles_context *ctx, GLfixed angle, GLfixed x, GLfixed y, GLfixed z)
{
    gles1_rotatef(ctx, gles_fixed_to_float(angle), gles_fixed_to_float(x), gles_fixed_to_float(y),
                  gles_fixed_to_float(z));
}

void gles1_translatef(gles_context *ctx, GLfloat x, GLfloat y, GLfloat z)
{
    gles_matrix t;
    gles_matrix_make_translation(&t, x, y, z);
    glesp_apply(ctx, &t);
}

void gles1_translatex(gles_context *ctx, GLfixed x, GLfixed y, GLfixed z)
{
    gles1_translatef(ctx, gles_fixed_to_float(x), gles_fixed_to_float(y), gles_fixed_to_float(z));
}

void gles1_scalef(gles_context *ctx, GLfloat x, GLfloat y, GLfloat z)
{
    gles_matrix s;
    gles_matrix_make_scale(&s, x, y, z);
    glesp_apply(ctx, &s);
}

void gles1_scalex(gles_context *ctx, GLfixed x, GLfixed y, GLfixed z)
{
    gles1_scalef(ctx, gles_fixed_to_float(x), gles_fixed_to_float(y), gles_fixed_to_float(z));
}

// For frustum and ortho, on whichever matrix is selected, not just the projection. Both flags are
// dropped because a perspective matrix has a bottom row other than (0, 0, 0, 1); for ortho this is
// merely cautious.
static void glesp_apply_projection(gles_context *ctx, const gles_matrix *op)
{
    gles1_matrix_state &m = glesp_ms(ctx);
    gles_matrix_multiply(m.current, m.current, op);
    m.current->is_identity = 0;
    m.current->is_affine = 0;
    m.dirty |= m.current_dirty_bit;
}

void gles1_frustumf(gles_context *ctx, GLfloat l, GLfloat r, GLfloat b, GLfloat t, GLfloat n, GLfloat f)
{
    /* NaN planes are refused with the rest: no test below passes them. */
    if (!(n > 0.0f) || !(f > 0.0f) || !(l != r) || !(b != t) || !(n != f)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_FRUSTUM);
        return;
    }
    gles_matrix p;
    gles_matrix_make_frustum(&p, l, r, b, t, n, f);
    glesp_apply_projection(ctx, &p);
}

void gles1_frustumx(gles_context *ctx, GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n, GLfixed f)
{
    // The plane checks are made on the converted values by the float version, which also records
    // the error.
    gles1_frustumf(ctx, gles_fixed_to_float(l), gles_fixed_to_float(r), gles_fixed_to_float(b),
                   gles_fixed_to_float(t), gles_fixed_to_float(n), gles_fixed_to_float(f));
}

void gles1_orthof(gles_context *ctx, GLfloat l, GLfloat r, GLfloat b, GLfloat t, GLfloat n, GLfloat f)
{
    // Only equal planes are refused, as they would divide by zero. Swapped planes and a zero or
    // negative near are accepted, unlike for a frustum.
    if (l == r || b == t || n == f) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_ORTHO);
        return;
    }
    gles_matrix p;
    gles_matrix_make_ortho(&p, l, r, b, t, n, f);
    glesp_apply_projection(ctx, &p);
}

void gles1_orthox(gles_context *ctx, GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n, GLfixed f)
{
    gles1_orthof(ctx, gles_fixed_to_float(l), gles_fixed_to_float(r), gles_fixed_to_float(b),
                 gles_fixed_to_float(t), gles_fixed_to_float(n), gles_fixed_to_float(f));
}

// No dirty bit is set, since choosing an entry changes no matrix. In other modes the new selection
// finds the same `current` as before.
void gles1_current_palette_matrix(gles_context *ctx, GLuint matrixpaletteindex)
{
    gles1_matrix_state &m = glesp_ms(ctx);
    if (matrixpaletteindex >= GLES1_PALETTE_MATRICES) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_PALETTE);
        return;
    }
    if (m.palette_index == matrixpaletteindex)
        return;
    m.palette_index = matrixpaletteindex;
    gles1_matrix_select_current(ctx);
}

void gles1_load_palette_from_model_view_matrix(gles_context *ctx)
{
    gles1_matrix_state &m = glesp_ms(ctx);
    // Writes the chosen palette entry whatever the matrix mode. In palette mode `current` points
    // at this same entry, so later calls build on the copy.
    gles_matrix_copy(&m.palette[m.palette_index], gles1_modelview_top(ctx));
    m.dirty |= GLES1_DIRTY_PALETTE;
}

GLbitfield gles1_query_matrixx(gles_context *ctx, GLfixed *mantissa, GLint *exponent)
{
    if (!mantissa || !exponent) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_OUTPUT);
        return 0;
    }
    const float *v = glesp_ms(ctx).current->m;
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t bits;
        memcpy(&bits, &v[i], 4);
        // Splits the float's bits into value = mantissa / 65536 x 2^exponent. For 2.5, which is
        // 1.25 x 2, the exponent is 1 and the mantissa 0x14000; for -0.75 they are -1 and
        // -0x18000.
        exponent[i] = (GLint)((bits >> 23) & 0xFFu) - 127;
        // Restores the implicit leading 1 and keeps the top 16 of the 23 fraction bits; the lower
        // 7 are cut off, not rounded.
        uint32_t mant = 0x10000u | ((bits >> 7) & 0xFFFFu);
        mantissa[i] = (GLfixed)((bits & 0x80000000u) ? 0u - mant : mant);
    }
    return 0;
}

/* ---- Per-draw upload ---- */

static void glesp_put_matrix(uint8_t *block, uint32_t offset, const float *m)
{
    for (uint32_t i = 0; i < 16; ++i)
        gles1_put_float(block, offset + 4u * i, m[i]);
}

// Rewrites just the parts of the uniform blocks whose inputs changed. It reads the vertex key and
// the lighting, texgen and rescale flags, so the draw's other updates must run first, and the
// programs' own upload, which copies from these blocks, must follow.
void gles1_matrix_upload(gles_context *ctx)
{
    gles1_state *s = gles1_ff(ctx);
    gles1_matrix_state &m = s->matrices;
    uint8_t *vu = s->vertex_uniforms;
    uint32_t dirty = m.dirty;
    int modelview_changed = (dirty & GLES1_DIRTY_MODELVIEW) != 0;
    int projection_changed = (dirty & GLES1_DIRTY_PROJECTION) != 0;
    uint32_t texture_set = dirty >> 3;
    // The palette bit survives because the palette is written only for draws that use it; clearing
    // it here would lose changes made before a draw that does not.
    m.dirty &= GLES1_DIRTY_PALETTE;

    const float *vt = ctx->viewport.transform;
    int viewport_changed = ctx->viewport.serial != s->viewport_generation;
    if (viewport_changed) {
        // Reciprocals of the first two viewport scales: 400 gives 0.0025, while a scale of 1 or
        // less gives 1, which also keeps zero out of the division.
        const float t[8] = { vt[0] > 1.0f ? 1.0f / vt[0] : 1.0f, vt[1] > 1.0f ? 1.0f / vt[1] : 1.0f, 1.0f, 0.0f,
                             vt[4], vt[5], vt[6], vt[7] };
        for (uint32_t i = 0; i < 8; ++i)
            gles1_put_float(vu, GLES1_VU_ViewportTransform + 4u * i, t[i]);
        s->viewport_generation = ctx->viewport.serial;
    }
    const gles_matrix *mv = &m.modelview[m.modelview_depth - 1];
    if (modelview_changed || projection_changed || viewport_changed) {
        if (modelview_changed) {
            glesp_put_matrix(vu, GLES1_VU_ModelView, mv->m);
            // Only marked here, as the inverse is costly; it is computed below once a draw needs
            // normals.
            s->flags |= GLES1_FLAG_NORMAL_MATRIX_STALE;
        }
        if (projection_changed || viewport_changed) {
            gles_matrix vp{};
            uint32_t rotation = ctx->viewport.rotation & 3u;
            // Matrices are column-major. Half turns keep the scales on the diagonal; quarter turns
            // use elements 1 and 4 instead, so that x feeds y and y feeds x.
            if (rotation == 0 || rotation == 2) {
                vp.m[0] = vt[0];
                vp.m[5] = vt[1];
            } else {
                vp.m[1] = vt[7];
                vp.m[4] = vt[3];
            }
            vp.m[10] = vt[2];
            vp.m[15] = 1.0f;
            for (uint32_t i = 0; i < 4; ++i)
                gles1_put_half(s->fragment_uniforms, GLES1_FU_Rotate + 2u * i, vt[16 + i]);
            gles_matrix_multiply(&vp, &vp, &m.projection[m.projection_depth - 1]);
            // Kept across draws so that a change of the modelview alone costs one multiply below.
            memcpy(s->viewport_projection, vp.m, sizeof(vp.m));
            glesp_put_matrix(vu, GLES1_VU_ProjViewport, vp.m);
        }
        gles_matrix vp, mvp;
        // Taken from the kept copy because the block above is skipped when only the modelview
        // changed.
        memcpy(vp.m, s->viewport_projection, sizeof(vp.m));
        gles_matrix_multiply(&mvp, &vp, mv);
        glesp_put_matrix(vu, GLES1_VU_ModelViewProjViewport, mvp.m);
    }
    for (uint32_t u = 0; u < GLES1_UNITS; ++u)
        if (texture_set & (1u << u))
            glesp_put_matrix(vu, GLES1_VU_TextureMatrices + 64u * u, m.texture[u][m.texture_depth[u] - 1].m);
    if (s->vertex_key.words[CMPBE_SG_V0] & (1u << 3)) {
        if (m.dirty & GLES1_DIRTY_PALETTE) {
            m.dirty &= ~GLES1_DIRTY_PALETTE;
            for (uint32_t i = 0; i < GLES1_PALETTE_MATRICES; ++i)
                glesp_put_matrix(vu, GLES1_VU_SkinningMatrices + 64u * i, m.palette[i].m);
        }
        // Written on every such draw, as it depends on the vertex arrays and no matrix dirty bit
        // covers it. The programs use it to mask the weights: a count of 2 gives (1, 1, 0, 0).
        glesp_put32(vu, GLES1_VU_NumBones, gles1_vertex_array_min_palette_size(ctx));
    }
    // When neither lighting nor texgen needs it, the stale flag stays set and a later draw does
    // the work from the modelview top of that time.
    if ((s->flags & GLES1_FLAG_NORMAL_MATRIX_STALE) &&
        (s->flags & (GLES1_FLAG_LIGHTING | GLES1_FLAG_TEXGEN_USED))) {
        /* The inverse transpose of the upper 3x3. */
        gles_matrix upper = *mv, normal;
        // Clearing the translation and the bottom row limits the inverse to the 3x3 part.
        upper.m[3] = upper.m[7] = upper.m[11] = 0.0f;
        upper.m[12] = upper.m[13] = upper.m[14] = 0.0f;
        upper.m[15] = 1.0f;
        gles_matrix_transpose(&upper, &upper);
        if (gles_matrix_invert(&normal, &upper) != 0)
            gles_matrix_make_identity(&normal); /* a singular modelview has no normal matrix */
        // With a uniform scale of 2 the normal matrix is 0.5 on the diagonal, the length is 0.5,
        // and dividing restores 1. The result is cached, so a change of the rescale flag takes
        // effect only if the stale flag is set too.
        if (s->flags & GLES1_FLAG_RESCALE_NORMAL) {
            /* Rescaling makes the image of the normal (0, 0, 1) unit: the
             * length of the normal matrix's third column (the third row of
             * the inverse modelview). */
            float len = sqrtf(normal.m[8] * normal.m[8] + normal.m[9] * normal.m[9] + normal.m[10] * normal.m[10]);
            if (len != 0.0f)
                for (uint32_t c = 0; c < 3; ++c)
                    for (uint32_t r = 0; r < 3; ++r)
                        normal.m[4 * c + r] /= len;
        }
        // Each column takes 16 bytes in the block, three values and a fourth as padding; the
        // programs' upload picks out the three.
        for (uint32_t c = 0; c < 3; ++c)
            for (uint32_t r = 0; r < 4; ++r)
                gles1_put_float(vu, GLES1_VU_NormalMatrix + 16u * c + 4u * r, normal.m[4 * c + r]);
        s->flags &= ~GLES1_FLAG_NORMAL_MATRIX_STALE;
    }
}
