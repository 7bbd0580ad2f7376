/* The ES 1.x slots of the per-API operations table (capability switches,
 * typed state queries, pointers, hints), glGetFixedv, the ES 1.x raster
 * entries (alpha test, logic op and the fixed-point forms of line width,
 * polygon offset and sample coverage) and the ES 1.x part of a new
 * context's state. */
#include "gles/src/zuno_gles1_state.h"
#include "gles/src/zuno_gles_limits.h"

// Each number travels with a GL error code as the last argument of gles_set_error; the quoted text
// is the message it selects.
#define GLESP_MSG_PNAME 11u       /* "<pname> is not an accepted value" */
#define GLESP_MSG_MODE 28u        /* "<mode> is not an accepted value" */
#define GLESP_MSG_WIDTH 30u       /* "<width> is negative" */
#define GLESP_MSG_FUNC 49u        /* "<func> is not one of the eight accepted values" */
#define GLESP_MSG_CAP 50u         /* "<cap> is not one of the accepted values" */
#define GLESP_MSG_TARGET 53u      /* "<target> is not an accepted value" */
#define GLESP_MSG_NULL_OUTPUT 61u /* "output buffer pointer is NULL" */
#define GLESP_MSG_OPCODE 124u     /* "<opcode> is invalid" */

// Lives in ctx->capabilities beside the GLES_CAP_* bits, so no other flag of that word may use bit
// 10.
#define GLESP_CAP_ALPHA_TEST (1u << 10)

// A target's position here is its index in the state's hints array: gles1_hint writes through it
// and glesp_es1_row reads through it, so both must keep using this one table.
static const GLenum glesp_hint_targets[GLES1_HINTS] = { GL_PERSPECTIVE_CORRECTION_HINT, GL_POINT_SMOOTH_HINT,
                                                        GL_LINE_SMOOTH_HINT, GL_FOG_HINT, GL_GENERATE_MIPMAP_HINT };

// The key holds the comparison as its distance from GL_NEVER, so GL_GREATER is 4 and GL_ALWAYS is
// 7. A disabled test is stored as 7, which gives it the same field value as an enabled GL_ALWAYS
// test. The capability bit must already be current when this runs.
static void glesp_alpha_field(gles_context *ctx)
{
    gles1_state *s = ctx->ff_state;
    gles1_fkey(s, CMPBE_SG_F1, CMPBE_SG_F1_ALPHA_FUNC, (ctx->capabilities & GLESP_CAP_ALPHA_TEST) ? s->alpha_func : 7u);
}

/* GL_MULTISAMPLE and GL_SAMPLE_ALPHA_TO_ONE changed while the draw
 * framebuffer is multisampled: the raster record follows. */
static void glesp_multisample_changed(gles_context *ctx, GLenum cap)
{
    // Returning before the map keeps the map and unmap calls paired.
    if (!(ctx->capabilities & GLES_CAP_MULTISAMPLED))
        return;
    cstate_render_block *block = cstate_render_state_map(&ctx->render_block);
    uint8_t *t = block->descriptor;
    // Taken from the record, so a change of GL_SAMPLE_ALPHA_TO_ONE alone works with the
    // multisample setting already in force.
    int ms = (t[GLES_RASTER_MULTISAMPLE] & 1) != 0;
    if (cap == GL_MULTISAMPLE) {
        // The switch counts only on a surface with more than one sample.
        ms = (ctx->capabilities & GLES_CAP_ES1_MULTISAMPLE) && ctx->draw_surface.samples > 1;
        t[GLES_RASTER_MULTISAMPLE] = (uint8_t)((t[GLES_RASTER_MULTISAMPLE] & ~1u) | (ms ? 1u : 0u));
        // Bit 0x40 is the inverse of the multisample bit, so the two must change together.
        t[GLES_RASTER_OFFSET] = (uint8_t)((t[GLES_RASTER_OFFSET] & ~0x40u) | (ms ? 0u : 0x40u));
        // Alpha to coverage takes effect only with multisampling. Its bit drops when multisampling
        // goes off and returns when it comes back on, while the capability itself stays set.
        if (ctx->capabilities & GLES_CAP_SAMPLE_ALPHA_TO_COVERAGE)
            t[GLES_RASTER_ENABLES] = (uint8_t)((t[GLES_RASTER_ENABLES] & ~2u) | (ms ? 2u : 0u));
        if (ctx->capabilities & GLES_CAP_SAMPLE_COVERAGE)
            gles_raster_update_sample_mask(ctx, block, 1);
    }
    // Runs when alpha-to-one itself was switched, on or off, and also when multisampling changed
    // while alpha-to-one is on. With ms at 0 the render states get 0 although the capability bit
    // stays set.
    if (cap == GL_SAMPLE_ALPHA_TO_ONE || (ctx->capabilities & GLES_CAP_ES1_ALPHA_TO_ONE))
        for (render_state &state : ctx->render_states)
            render_state_set_alpha_to_one(&state, ms && (ctx->capabilities & GLES_CAP_ES1_ALPHA_TO_ONE));
    // Comes after the last use of the block; t must not be used past this point.
    cstate_render_state_unmap(&ctx->render_block, 1);
}

// Handlers are tried in turn, and a nonzero return means the capability was dealt with. Only what
// the fixed-function and common handlers both decline reaches the switch, and only what the switch
// does not know either raises GL_INVALID_ENUM.
static void glesp_capability(gles_context *ctx, GLenum cap, int enable)
{
    if (gles1_state_enable(ctx, cap, enable) || gles_set_common_capability(ctx, cap, enable))
        return;
    // Compared after the flag is written, so enabling something already enabled skips the key and
    // raster updates.
    uint32_t old = ctx->capabilities;
    switch (cap) {
    case GL_ALPHA_TEST:
        glesp_set_flag(&ctx->capabilities, GLESP_CAP_ALPHA_TEST, enable);
        if (old != ctx->capabilities)
            glesp_alpha_field(ctx);
        return;
    case GL_COLOR_LOGIC_OP:
        // Logic op has no bit in ctx->capabilities. It is held in the render states, and since
        // queries read state 0 alone, all of them must be kept equal.
        for (render_state &state : ctx->render_states)
            render_state_set_logic_op_enabled(&state, enable ? 1u : 0u);
        return;
    case GL_MULTISAMPLE:
    case GL_SAMPLE_ALPHA_TO_ONE:
        glesp_set_flag(&ctx->capabilities, cap == GL_MULTISAMPLE ? GLES_CAP_ES1_MULTISAMPLE : GLES_CAP_ES1_ALPHA_TO_ONE,
                       enable);
        if (old != ctx->capabilities)
            glesp_multisample_changed(ctx, cap);
        return;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_CAP); return;
    }
}

void gles1_enable(gles_context *ctx, GLenum cap)
{
    glesp_capability(ctx, cap, 1);
}

void gles1_disable(gles_context *ctx, GLenum cap)
{
    glesp_capability(ctx, cap, 0);
}

/* 1 with *on for a capability that is not fixed-function state. */
static int glesp_es1_capability(gles_context *ctx, GLenum cap, int *on)
{
    uint32_t bit = gles_common_capability_bit(cap);
    switch (cap) {
    case GL_ALPHA_TEST: bit = GLESP_CAP_ALPHA_TEST; break;
    case GL_MULTISAMPLE: bit = GLES_CAP_ES1_MULTISAMPLE; break;
    case GL_SAMPLE_ALPHA_TO_ONE: bit = GLES_CAP_ES1_ALPHA_TO_ONE; break;
    // Blending and sRGB writes are indexed state; ES 1.x has a single answer, taken from index 0.
    case GL_BLEND: *on = gles_blend_get_enabled_indexed(ctx, 0) != 0; return 1;
    case GL_FRAMEBUFFER_SRGB_EXT: *on = gles_srgb_write_get_indexed(ctx, 0) != 0; return 1;
    case GL_COLOR_LOGIC_OP: *on = render_state_get_logic_op_enabled(&ctx->render_states[0]) != 0; return 1;
    default: break;
    }
    if (bit) {
        *on = (ctx->capabilities & bit) != 0;
        return 1;
    }
    // Client arrays are the last candidates; a 0 from here lets the caller go on with its own
    // lookup.
    return gles1_is_client_array_enabled(ctx, cap, on);
}

GLboolean gles1_is_enabled(gles_context *ctx, GLenum cap)
{
    int on = 0;
    if (glesp_es1_capability(ctx, cap, &on))
        return on ? GL_TRUE : GL_FALSE;
    return gles1_state_is_enabled(ctx, cap) ? GL_TRUE : GL_FALSE;
}

/* ---- Typed gets ---- */

static void glesp_floats(gles_query_values &v, const float *f, uint32_t n)
{
    // Leaves v.scaled alone, so callers set it afterwards where it applies. The n floats must fit
    // v.storage; matrices need 16.
    v.type = GLES_VALUE_FLOAT;
    v.count = n;
    memcpy(v.storage.f, f, n * sizeof(float));
}

// is_enum separates enum names from plain numbers such as stack depths, and is passed on in
// keep_integer.
static void glesp_uint(gles_query_values &v, uint32_t value, int is_enum)
{
    v.type = GLES_VALUE_UINT;
    v.count = 1;
    v.keep_integer = (uint8_t)is_enum;
    v.storage.u[0] = value;
}

static void glesp_bool(gles_query_values &v, int value)
{
    v.type = GLES_VALUE_BOOLEAN;
    v.count = 1;
    v.storage.b[0] = (uint8_t)(value ? 1 : 0);
}

// Stack depths count from 1, so the top matrix is at depth - 1 and a depth of 0 would index before
// the array. Names other than the modelview and projection ones fall to the texture stack of the
// active unit, wrapped into the fixed-function range.
static const gles_matrix *glesp_top(gles1_matrix_state &m, GLenum pname, gles_context *ctx)
{
    uint32_t u = ctx->textures.active_unit % GLES1_UNITS;
    switch (pname) {
    case GL_MODELVIEW_MATRIX:
    case GL_MODELVIEW_MATRIX_FLOAT_AS_INT_BITS_OES: return &m.modelview[m.modelview_depth - 1];
    case GL_PROJECTION_MATRIX:
    case GL_PROJECTION_MATRIX_FLOAT_AS_INT_BITS_OES: return &m.projection[m.projection_depth - 1];
    default: return &m.texture[u][m.texture_depth[u] - 1];
    }
}

/* The ES 1.x rows: 1 with the values in v, 0 for an unknown pname. */
static int glesp_es1_row(gles_context *ctx, GLenum pname, uint32_t type, gles_query_values &v)
{
    gles1_state *s = ctx->ff_state;
    gles1_matrix_state &m = s->matrices;
    float f[4];
    int on;
    switch (pname) {
    case GL_CURRENT_COLOR:
    case GL_CURRENT_NORMAL:
    case GL_CURRENT_TEXTURE_COORDS:
        // The inner call fills f and returns the component count before glesp_floats copies from
        // f.
        glesp_floats(v, f, gles1_state_get_current_value(ctx, pname, f));
        // Colours and normals are normalised values, which GL maps to the full integer range in
        // integer queries; texture coordinates are ordinary numbers.
        v.scaled = pname != GL_CURRENT_TEXTURE_COORDS;
        return 1;
    case GL_MATRIX_MODE: {
        // matrix_mode is an index into this table, not a GL enum; the mask keeps it within the
        // four entries.
        static const GLenum modes[4] = { GL_MODELVIEW, GL_PROJECTION, GL_MATRIX_PALETTE_OES, GL_TEXTURE };
        glesp_uint(v, modes[m.matrix_mode & 3u], 1);
        return 1;
    }
    case GL_MODELVIEW_STACK_DEPTH: glesp_uint(v, m.modelview_depth, 0); return 1;
    case GL_PROJECTION_STACK_DEPTH: glesp_uint(v, m.projection_depth, 0); return 1;
    case GL_TEXTURE_STACK_DEPTH: glesp_uint(v, m.texture_depth[ctx->textures.active_unit % GLES1_UNITS], 0); return 1;
    case GL_MODELVIEW_MATRIX:
    case GL_PROJECTION_MATRIX:
    case GL_TEXTURE_MATRIX: glesp_floats(v, glesp_top(m, pname, ctx)->m, 16); return 1;
    case GL_MODELVIEW_MATRIX_FLOAT_AS_INT_BITS_OES:
    case GL_PROJECTION_MATRIX_FLOAT_AS_INT_BITS_OES:
    case GL_TEXTURE_MATRIX_FLOAT_AS_INT_BITS_OES:
        // The bit patterns make sense only as integers, so other typed queries treat the name as
        // unknown and end in GL_INVALID_ENUM.
        if (type != GLES_VALUE_INT)
            return 0;
        v.type = GLES_VALUE_INT;
        v.count = 16;
        // Copies bits without conversion: 1.0f comes back as 0x3F800000.
        memcpy(v.storage.i, glesp_top(m, pname, ctx)->m, 16 * sizeof(float));
        return 1;
    // Undoes the subtraction in gles1_alpha_func: a stored 4 gives GL_GREATER.
    case GL_ALPHA_TEST_FUNC: glesp_uint(v, GL_NEVER + s->alpha_func, 1); return 1;
    case GL_ALPHA_TEST_REF:
        glesp_floats(v, &s->alpha_ref, 1);
        v.scaled = 1;
        return 1;
    case GL_BLEND_SRC: glesp_uint(v, gles_get_blend_func(ctx, 0, 0), 1); return 1;
    case GL_BLEND_DST: glesp_uint(v, gles_get_blend_func(ctx, 0, 1), 1); return 1;
    // State 0 can answer for all because gles1_logic_op writes the same code to each; a code of 3
    // gives GL_COPY.
    case GL_LOGIC_OP_MODE: glesp_uint(v, GL_CLEAR + render_state_get_logic_op(&ctx->render_states[0]), 1); return 1;
    case GL_CURRENT_PALETTE_MATRIX_OES: glesp_uint(v, m.palette_index, 0); return 1;
    default: break;
    }
    for (uint32_t i = 0; i < GLES1_HINTS; ++i) {
        if (glesp_hint_targets[i] == pname) {
            glesp_uint(v, s->hints[i], 1);
            return 1;
        }
    }
    if (glesp_es1_capability(ctx, pname, &on)) {
        glesp_bool(v, on);
        return 1;
    }
    const gles_limit *limit = gles_limit_find(GLES_API_ES1, pname);
    if (!limit)
        return 0;
    if (limit->type == GLES_LIMIT_TYPE_INT) {
        v.type = GLES_VALUE_INT;
        v.count = 1;
        v.storage.i[0] = (int32_t)limit->value;
    } else {
        glesp_floats(v, limit->fvalue, limit->count);
    }
    return 1;
}

// The first three handlers write to data themselves and return nonzero when they know the name.
// glesp_es1_row only fills v, and gles_query_write then converts that to the caller's type.
static void glesp_get(gles_context *ctx, GLenum pname, void *data, uint32_t type)
{
    if (!data) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_OUTPUT);
        return;
    }
    if (gles1_state_get(ctx, pname, data, type) || gles_state_get_common(ctx, pname, data, type) ||
        gles1_client_array_query(ctx, pname, data, type))
        return;
    // Zeroed so that scaled and keep_integer are off unless a row sets them.
    gles_query_values v{};
    // Points into v itself, so a copy of v would still refer to this object's storage.
    v.data = &v.storage;
    // The row function dereferences ff_state at once, so a context without the fixed-function
    // block must be stopped here.
    if (!ctx->ff_state || !glesp_es1_row(ctx, pname, type, v)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return;
    }
    gles_query_write(&v, data, type);
}

void gles1_get_booleanv(gles_context *ctx, GLenum pname, GLboolean *data)
{
    glesp_get(ctx, pname, data, GLES_VALUE_BOOLEAN);
}

void gles1_get_fixedv(gles_context *ctx, GLenum pname, GLfixed *params)
{
    glesp_get(ctx, pname, params, GLES_VALUE_FIXED);
}

void gles1_get_floatv(gles_context *ctx, GLenum pname, GLfloat *data)
{
    glesp_get(ctx, pname, data, GLES_VALUE_FLOAT);
}

void gles1_get_integerv(gles_context *ctx, GLenum pname, GLint *data)
{
    glesp_get(ctx, pname, data, GLES_VALUE_INT);
}

void gles1_get_pointerv(gles_context *ctx, GLenum pname, void **params)
{
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_NULL_OUTPUT);
        return;
    }
    // Debug pointers are tried first; the client-array lookup gets the names they decline.
    if (!gles_debug_get_pointer(ctx, pname, params))
        gles1_get_client_array_pointer(ctx, pname, params);
}

void gles1_hint(gles_context *ctx, GLenum target, GLenum mode)
{
    // The mode is checked before the target, so a call with both wrong reports the mode.
    if (mode != GL_DONT_CARE && mode != GL_FASTEST && mode != GL_NICEST) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_MODE);
        return;
    }
    for (uint32_t i = 0; i < GLES1_HINTS; ++i) {
        if (glesp_hint_targets[i] == target) {
            ctx->ff_state->hints[i] = mode;
            if (target == GL_GENERATE_MIPMAP_HINT)
                ctx->hints[0] = mode; /* where the mipmap code of both APIs looks */
            return;
        }
    }
    gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
}

/* ---- Raster entries ---- */

void gles1_alpha_func(gles_context *ctx, GLenum func, GLfloat ref)
{
    /* Unsigned: an enum below GL_NEVER wraps far above 7 and is refused
     * before it could reach the key's 3-bit field. */
    uint32_t index = (uint32_t)func - (uint32_t)GL_NEVER;
    if (index > 7u) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_FUNC);
        return;
    }
    gles1_state *s = ctx->ff_state;
    s->alpha_func = index;
    s->alpha_ref = ref;
    // With the test disabled the key stays at 7; glesp_capability brings in the stored function
    // once the test is enabled.
    if (ctx->capabilities & GLESP_CAP_ALPHA_TEST)
        glesp_alpha_field(ctx);
    // The shader gets the clamped reference while the state keeps the value as given: for 1.5 the
    // uniform holds 1.0 and glesp_es1_row starts from 1.5.
    gles1_put_half(s->fragment_uniforms, GLES1_FU_AlphaReference, gles1_clamp01(ref));
}

void gles1_alpha_funcx(gles_context *ctx, GLenum func, GLfixed ref)
{
    gles1_alpha_func(ctx, func, gles_fixed_to_float(ref));
}

void gles1_line_widthx(gles_context *ctx, GLfixed width)
{
    if (width < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_WIDTH);
        return;
    }
    // The fixed-point copy exists for an exact comparison, so repeating the same width costs no
    // update.
    if (width == ctx->line_width_fixed)
        return;
    // Both forms must be stored before the update call; 0x18000 becomes 1.5.
    ctx->line_width_fixed = width;
    ctx->line_width = gles_fixed_to_float(width);
    gles_update_line_width(ctx);
}

void gles1_polygon_offsetx(gles_context *ctx, GLfixed factor, GLfixed units)
{
    gles_polygon_offset(ctx, gles_fixed_to_float(factor), gles_fixed_to_float(units));
}

void gles1_sample_coveragex(gles_context *ctx, GLclampx value, GLboolean invert)
{
    gles_sample_coverage(ctx, gles_fixed_to_float(value), invert);
}

void gles1_logic_op(gles_context *ctx, GLenum opcode)
{
    // Unsigned, so an opcode below GL_CLEAR wraps to a huge value and one test covers both ends;
    // GL_COPY gives 3.
    uint32_t code = (uint32_t)opcode - (uint32_t)GL_CLEAR;
    if (code > 15u) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_OPCODE);
        return;
    }
    // Stored whether or not logic op is enabled, so enabling it later needs no further set-up.
    for (render_state &state : ctx->render_states)
        render_state_set_logic_op(&state, code);
}

/* ---- Context set-up ---- */

/* The ES 1.x defaults of the context's own state, run before the
 * fixed-function block exists. */
void gles1_context_defaults(gles_context *ctx)
{
    gles1_vertex_state_init_defaults(ctx);
    gles_set_common_capability(ctx, GL_DITHER, 1);
    // Multisampling starts enabled in GL. The bit is set directly because glesp_capability would
    // first go through the fixed-function state, which does not exist yet.
    ctx->capabilities |= GLES_CAP_ES1_MULTISAMPLE;
    ctx->hints[0] = GL_DONT_CARE;
}

void gles1_context_term(gles_context *ctx)
{
    ZUNO_UNUSED(ctx);
}
