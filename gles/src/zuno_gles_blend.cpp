/* Blend, colour-mask, dither and sRGB-write state: the entries decode and
 * check everything first, then write the context's four render states (one
 * per draw buffer), so an error leaves every target as it was. */
#include "gles/src/zuno_gles_priv.h"

#define GLESP_MSG_MODE 28u         /* "<mode> is not an accepted value" */
#define GLESP_MSG_MODE_RGB 68u     /* "<modeRGB> is not an accepted value" */
#define GLESP_MSG_MODE_ALPHA 69u   /* "<modeAlpha> is not an accepted value" */
// The numbers of the source and destination messages must stay consecutive, since
// glesp_decode_factors adds the factor's position to the first: 70 + 1 is the destination message.
#define GLESP_MSG_SFACTOR 70u      /* "<sfactor> is not an accepted value" */
#define GLESP_MSG_DFACTOR 71u      /* "<dfactor> is not an accepted value" */
#define GLESP_MSG_SRC_RGB 72u      /* "<srcRGB> is not an accepted value" ... 75 <dstAlpha> */
#define GLESP_MSG_BUFFER 206u      /* "invalid buffer" */

#define GLESP_MODE_ZERO 0u
#define GLESP_MODE_ONE 1u
// This mode and the next must stay 2 and 3: mode - 2 picks the column of glesp_factor_enums.
#define GLESP_MODE_FACTOR 2u
#define GLESP_MODE_ONE_MINUS 3u
#define GLESP_FACTOR_CONSTANT_ALPHA 5u
#define GLESP_FACTOR_CONSTANT_COLOR 6u
#define GLESP_FACTOR_SATURATE 7u
// Code of GL_MAX, the last basic equation in glesp_equation_enums; any code above it is an
// advanced one.
#define GLESP_EQUATION_BASIC_LAST 4u

/* Factor enums by API factor 1 to 7: {factor, one minus factor}. */
static const GLenum glesp_factor_enums[8][2] = {
    { 0, 0 },
    { GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR },
    { GL_DST_COLOR, GL_ONE_MINUS_DST_COLOR },
    { GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA },
    { GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA },
    { GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA },
    { GL_CONSTANT_COLOR, GL_ONE_MINUS_CONSTANT_COLOR },
    { GL_SRC_ALPHA_SATURATE, 0 },
};

/* Equation enums by code: the five basic ones, then the advanced ones. */
static const GLenum glesp_equation_enums[] = {
    GL_FUNC_ADD,           GL_FUNC_SUBTRACT,       GL_FUNC_REVERSE_SUBTRACT, GL_MIN,
    GL_MAX,                GL_MULTIPLY_KHR,        GL_SCREEN_KHR,            GL_OVERLAY_KHR,
    GL_DARKEN_KHR,         GL_LIGHTEN_KHR,         GL_COLORDODGE_KHR,        GL_COLORBURN_KHR,
    GL_HARDLIGHT_KHR,      GL_SOFTLIGHT_KHR,       GL_DIFFERENCE_KHR,        GL_EXCLUSION_KHR,
    GL_HSL_HUE_KHR,        GL_HSL_SATURATION_KHR,  GL_HSL_COLOR_KHR,         GL_HSL_LUMINOSITY_KHR,
};
// An equation's code is its position in the table, so entries must not be reordered, and a new one
// changes this count.
static_assert(ARRAY_SIZE(glesp_equation_enums) == 20, "blend equation codes");

// Splits a factor enum into mode and code, and returns 0 with both outputs untouched for an
// unknown enum. GL_ZERO and GL_ONE carry code 0, so the same factor always yields the same pair.
int gles_blend_factor_decode(GLenum factor, uint32_t *mode, uint32_t *code)
{
    uint32_t m, c;
    switch (factor) {
    case GL_ZERO: m = GLESP_MODE_ZERO; c = 0; break;
    case GL_ONE: m = GLESP_MODE_ONE; c = 0; break;
    case GL_SRC_COLOR: m = GLESP_MODE_FACTOR; c = 1; break;
    case GL_ONE_MINUS_SRC_COLOR: m = GLESP_MODE_ONE_MINUS; c = 1; break;
    case GL_DST_COLOR: m = GLESP_MODE_FACTOR; c = 2; break;
    case GL_ONE_MINUS_DST_COLOR: m = GLESP_MODE_ONE_MINUS; c = 2; break;
    case GL_SRC_ALPHA: m = GLESP_MODE_FACTOR; c = 3; break;
    case GL_ONE_MINUS_SRC_ALPHA: m = GLESP_MODE_ONE_MINUS; c = 3; break;
    case GL_DST_ALPHA: m = GLESP_MODE_FACTOR; c = 4; break;
    case GL_ONE_MINUS_DST_ALPHA: m = GLESP_MODE_ONE_MINUS; c = 4; break;
    case GL_CONSTANT_ALPHA: m = GLESP_MODE_FACTOR; c = GLESP_FACTOR_CONSTANT_ALPHA; break;
    case GL_ONE_MINUS_CONSTANT_ALPHA: m = GLESP_MODE_ONE_MINUS; c = GLESP_FACTOR_CONSTANT_ALPHA; break;
    case GL_CONSTANT_COLOR: m = GLESP_MODE_FACTOR; c = GLESP_FACTOR_CONSTANT_COLOR; break;
    case GL_ONE_MINUS_CONSTANT_COLOR: m = GLESP_MODE_ONE_MINUS; c = GLESP_FACTOR_CONSTANT_COLOR; break;
    case GL_SRC_ALPHA_SATURATE: m = GLESP_MODE_FACTOR; c = GLESP_FACTOR_SATURATE; break;
    default: return 0;
    }
    *mode = m;
    *code = c;
    return 1;
}

// Inverse of gles_blend_factor_decode: mode 3 with code 4 gives GL_ONE_MINUS_DST_ALPHA. A pair
// that stands for no factor gives 0, which is also the value of GL_ZERO.
GLenum gles_blend_factor_encode(uint32_t mode, uint32_t code)
{
    switch (mode) {
    case GLESP_MODE_ZERO: return GL_ZERO;
    case GLESP_MODE_ONE: return GL_ONE;
    case GLESP_MODE_FACTOR:
    case GLESP_MODE_ONE_MINUS:
        // Code 0 is refused here because row 0 of the table is only filler that lets codes index
        // it directly.
        return code >= 1 && code < ARRAY_SIZE(glesp_factor_enums) ? glesp_factor_enums[code][mode - 2] : 0;
    default: return 0;
    }
}

// Searches the table and returns the position as the code; on an unknown enum it returns 0 and
// leaves *code unset, so callers must test the result first.
int gles_blend_equation_decode(GLenum equation, uint32_t *code)
{
    for (uint32_t c = 0; c < ARRAY_SIZE(glesp_equation_enums); ++c)
        if (glesp_equation_enums[c] == equation) {
            *code = c;
            return 1;
        }
    return 0;
}

GLenum gles_blend_equation_encode(uint32_t code)
{
    return code < ARRAY_SIZE(glesp_equation_enums) ? glesp_equation_enums[code] : 0;
}

/* ---- Targets ---- */

/* Targets first to last - 1: one draw buffer, or all four. */
struct glesp_targets {
    // The range is half open: buffer 2 alone is { 2, 3 }.
    uint32_t first, last;
};
static const glesp_targets glesp_all_targets = { 0, GLES_DRAW_BUFFERS };

// The caller must have checked buf against GLES_DRAW_BUFFERS, as the setters index the render
// states with it directly.
static inline glesp_targets glesp_target(uint32_t buf)
{
    return { buf, buf + 1 };
}

void gles_color_mask_all(gles_context *ctx, uint32_t mask)
{
    for (render_state &state : ctx->render_states)
        render_state_set_color_mask(&state, mask);
}

void gles_color_maski(gles_context *ctx, GLuint index, GLboolean r, GLboolean g, GLboolean b, GLboolean a)
{
    // Has to come before the shifts and the array access below, which both rely on a valid index.
    if (index >= GLES_DRAW_BUFFERS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_BUFFER);
        return;
    }
    // Any non-zero GLboolean counts as set. Red is bit 0 and alpha bit 3, so red and alpha alone
    // give 9.
    uint32_t m = (r != 0) | (g != 0) << 1 | (b != 0) << 2 | (a != 0) << 3;
    // Each draw buffer owns four bits of these words: a mask of 9 for buffer 2 becomes 0x900
    // within 0xF00. Both words and the render state must change together.
    glesp_set_bits(&ctx->effective_writes, 0xFu << (4 * index), m << (4 * index));
    glesp_set_bits(&ctx->attachment_usage, 0xFu << (4 * index), m << (4 * index));
    render_state_set_color_mask(&ctx->render_states[index], m);
}

// Like the other indexed getters and setters without an error path, this uses the index unchecked;
// it must be below GLES_DRAW_BUFFERS.
uint32_t gles_get_color_mask(gles_context *ctx, uint32_t index)
{
    return render_state_get_color_mask(&ctx->render_states[index]);
}

void gles_blend_set_enabled_indexed(gles_context *ctx, uint32_t index, int enabled)
{
    render_state_set_blend_enabled(&ctx->render_states[index], enabled != 0);
}

int gles_blend_get_enabled_indexed(gles_context *ctx, uint32_t index)
{
    return render_state_get_blend_enabled(&ctx->render_states[index]) != 0;
}

void gles_srgb_write_set_indexed(gles_context *ctx, uint32_t index, int enabled)
{
    render_state_set_srgb_write(&ctx->render_states[index], enabled != 0);
}

int gles_srgb_write_get_indexed(gles_context *ctx, uint32_t index)
{
    return render_state_get_srgb_write(&ctx->render_states[index]) != 0;
}

void gles_set_dither(gles_context *ctx, int enabled)
{
    // The render state holds the opposite sense, dither disabled, hence the negation; the usage
    // flag below holds it as enabled.
    for (render_state &state : ctx->render_states)
        render_state_set_dither_disabled(&state, !enabled);
    glesp_set_flag(&ctx->attachment_usage, GLES_ACCESS_DITHER, enabled);
}

void gles_blend_color(gles_context *ctx, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    /* Stored as given; the key and the fixed-function constant clamp. */
    for (render_state &state : ctx->render_states)
        render_state_set_blend_constant(&state, red, green, blue, alpha);
}

const float *gles_get_blend_color(gles_context *ctx)
{
    // The first state can answer for all, because gles_blend_color writes the same constant to
    // each.
    return render_state_get_blend_constant(&ctx->render_states[0]);
}

/* ---- Equations ---- */

static void glesp_set_equations(gles_context *ctx, glesp_targets t, uint32_t rgb, uint32_t alpha)
{
    // Codes are written as they come, so the callers must have decoded and checked both
    // beforehand.
    for (uint32_t n = t.first; n < t.last; ++n) {
        render_state_set_rgb_equation(&ctx->render_states[n], rgb);
        render_state_set_alpha_equation(&ctx->render_states[n], alpha);
    }
}

/* An advanced equation only in ES 2.0 and later. */
static void glesp_blend_equation(gles_context *ctx, glesp_targets t, GLenum mode)
{
    uint32_t code;
    // The code is read only if the decode succeeded, thanks to the short circuit. On ES 1 an
    // advanced equation gets the same error as an unknown enum.
    if (!gles_blend_equation_decode(mode, &code) ||
        (code > GLESP_EQUATION_BASIC_LAST && ctx->api_kind == GLES_API_ES1)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_MODE);
        return;
    }
    // One code goes to both colour and alpha, so an advanced equation always sets the two
    // together.
    glesp_set_equations(ctx, t, code, code);
}

void gles_blend_equation(gles_context *ctx, GLenum mode)
{
    glesp_blend_equation(ctx, glesp_all_targets, mode);
}

void gles_blend_equationi(gles_context *ctx, GLuint buf, GLenum mode)
{
    // The buffer is checked before the mode, so when both are bad the error is GLES_INVALID_VALUE.
    // The indexed factor entries check in the opposite order.
    if (buf >= GLES_DRAW_BUFFERS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_BUFFER);
        return;
    }
    glesp_blend_equation(ctx, glesp_target(buf), mode);
}

/* The separate forms take the five basic equations only. */
static void glesp_blend_equation_separate(gles_context *ctx, glesp_targets t, GLenum rgb, GLenum alpha)
{
    uint32_t rgb_code, alpha_code;
    // Refuses advanced equations for every API kind: GL_MULTIPLY_KHR decodes to 5, which is above
    // the last basic code. The colour equation is checked first and so names the error when both
    // are bad.
    if (!gles_blend_equation_decode(rgb, &rgb_code) || rgb_code > GLESP_EQUATION_BASIC_LAST) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_MODE_RGB);
        return;
    }
    if (!gles_blend_equation_decode(alpha, &alpha_code) || alpha_code > GLESP_EQUATION_BASIC_LAST) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_MODE_ALPHA);
        return;
    }
    // Reached only with both codes accepted, so a bad alpha equation leaves the colour one
    // unchanged as well.
    glesp_set_equations(ctx, t, rgb_code, alpha_code);
}

void gles_blend_equation_separate(gles_context *ctx, GLenum modeRGB, GLenum modeAlpha)
{
    glesp_blend_equation_separate(ctx, glesp_all_targets, modeRGB, modeAlpha);
}

void gles_blend_equation_separatei(gles_context *ctx, GLuint buf, GLenum modeRGB, GLenum modeAlpha)
{
    if (buf >= GLES_DRAW_BUFFERS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_BUFFER);
        return;
    }
    glesp_blend_equation_separate(ctx, glesp_target(buf), modeRGB, modeAlpha);
}

// A non-zero alpha selects the alpha equation, zero the colour one.
GLenum gles_get_blend_equation(gles_context *ctx, uint32_t index, int alpha)
{
    const render_state &state = ctx->render_states[index];
    return gles_blend_equation_encode(alpha ? state.alpha.equation : state.rgb.equation);
}

int gles_blend_equation_is_advanced(gles_context *ctx, uint32_t index)
{
    const render_state &state = ctx->render_states[index];
    return state.rgb.equation > GLESP_EQUATION_BASIC_LAST || state.alpha.equation > GLESP_EQUATION_BASIC_LAST;
}

/* ---- Factors ---- */

/* A decoded factor, mode << 4 | factor, in one word (so copies of it are
 * single loads and stores). */
typedef uint32_t glesp_factor;

static inline uint32_t glesp_mode(glesp_factor f)
{
    return f >> 4;
}

static inline uint32_t glesp_code(glesp_factor f)
{
    return f & 15u;
}

static inline bool glesp_is_constant(glesp_factor f)
{
    // The mode test comes first because the code names a factor only in the two factor modes.
    return glesp_mode(f) >= GLESP_MODE_FACTOR &&
           (glesp_code(f) == GLESP_FACTOR_CONSTANT_ALPHA || glesp_code(f) == GLESP_FACTOR_CONSTANT_COLOR);
}

static inline bool glesp_is_saturate(glesp_factor f)
{
    return glesp_mode(f) == GLESP_MODE_FACTOR && glesp_code(f) == GLESP_FACTOR_SATURATE;
}

/* Decodes the factors in order; the first refused records its message
 * (first_message + its position). */
static int glesp_decode_factors(gles_context *ctx, const GLenum *enums, glesp_factor *out, uint32_t count,
                                uint32_t first_message)
{
    // Stops at the first bad enum, leaving the rest of out unset. For four factors starting at
    // message 72, a bad third one reports 74.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t mode, code;
        if (!gles_blend_factor_decode(enums[i], &mode, &code)) {
            gles_set_error(ctx, GLES_INVALID_ENUM, first_message + i);
            return 0;
        }
        // GL_ONE_MINUS_DST_ALPHA, mode 3 and code 4, becomes 0x34. Codes go up to 7, so they fit
        // the low four bits.
        out[i] = mode << 4 | code;
    }
    return 1;
}

// Takes f as source colour, destination colour, source alpha, destination alpha, all already
// decoded and checked.
static void glesp_set_factors(gles_context *ctx, glesp_targets t, const glesp_factor f[4])
{
    /* Applications repeat their blend functions every frame: one compare
     * per target of the factor bits of its blend word. */
    const uint32_t rgb = render_state_factor_bits(glesp_mode(f[0]), glesp_code(f[0])) |
                         render_state_factor_bits(glesp_mode(f[1]), glesp_code(f[1])) << 4;
    // Each group is one byte, with the source in the low four bits and the destination in the high
    // four, the same as for colour above.
    const uint32_t alpha = render_state_factor_bits(glesp_mode(f[2]), glesp_code(f[2])) |
                           render_state_factor_bits(glesp_mode(f[3]), glesp_code(f[3])) << 4;
    // Covers the two factor bytes only, so other bits of the blend word, which the key does not
    // hold, cannot spoil the comparison.
    const uint32_t mask = 0xFFu << RENDER_STATE_RGB_FACTORS_SHIFT | 0xFFu << RENDER_STATE_ALPHA_FACTORS_SHIFT;
    const uint32_t key = rgb << RENDER_STATE_RGB_FACTORS_SHIFT | alpha << RENDER_STATE_ALPHA_FACTORS_SHIFT;
    bool same = true;
    // One differing target is enough to clear the flag, and then all targets in the range are
    // written again.
    for (uint32_t n = t.first; n < t.last; ++n)
        same &= (ctx->render_states[n].blend_word & mask) == key;
    if (same)
        return;
    for (uint32_t n = t.first; n < t.last; ++n) {
        render_state_set_rgb_factors(&ctx->render_states[n], glesp_mode(f[0]), glesp_code(f[0]), glesp_mode(f[1]),
                                     glesp_code(f[1]));
        render_state_set_alpha_factors(&ctx->render_states[n], glesp_mode(f[2]), glesp_code(f[2]),
                                       glesp_mode(f[3]), glesp_code(f[3]));
    }
}

void gles_blend_func(gles_context *ctx, GLenum sfactor, GLenum dfactor)
{
    const GLenum enums[2] = { sfactor, dfactor };
    glesp_factor f[4];
    // Fills f[0] and f[1] only; the alpha pair is copied from them once the checks are done.
    if (!glesp_decode_factors(ctx, enums, f, 2, GLESP_MSG_SFACTOR))
        return;
    /* ES 1.1 has no constant factors and no saturate destination. */
    if (ctx->api_kind == GLES_API_ES1) {
        // The source is checked before the destination, so with constant factors in both places
        // the error names the source. Saturate stays allowed as a source.
        if (glesp_is_constant(f[0])) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_SFACTOR);
            return;
        }
        if (glesp_is_constant(f[1]) || glesp_is_saturate(f[1])) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_DFACTOR);
            return;
        }
    }
    // The alpha group repeats the colour pair, so a later query of either group returns the same
    // factors.
    f[2] = f[0];
    f[3] = f[1];
    glesp_set_factors(ctx, glesp_all_targets, f);
}

void gles_blend_funci(gles_context *ctx, GLuint buf, GLenum src, GLenum dst)
{
    const GLenum enums[2] = { src, dst };
    glesp_factor f[4];
    if (!glesp_decode_factors(ctx, enums, f, 2, GLESP_MSG_SFACTOR))
        return;
    // Checked after the factors, so a bad factor together with a bad buffer reports
    // GLES_INVALID_ENUM, but still before anything is written.
    if (buf >= GLES_DRAW_BUFFERS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_BUFFER);
        return;
    }
    f[2] = f[0];
    f[3] = f[1];
    glesp_set_factors(ctx, glesp_target(buf), f);
}

void gles_blend_func_separate(gles_context *ctx, GLenum sfactorRGB, GLenum dfactorRGB, GLenum sfactorAlpha,
                              GLenum dfactorAlpha)
{
    const GLenum enums[4] = { sfactorRGB, dfactorRGB, sfactorAlpha, dfactorAlpha };
    glesp_factor f[4];
    if (!glesp_decode_factors(ctx, enums, f, 4, GLESP_MSG_SRC_RGB))
        return;
    if (ctx->api_kind == GLES_API_ES1) {
        // Constants are looked for in all four places before saturate is considered. With saturate
        // as destination colour and a constant as destination alpha, the error is therefore 75 and
        // not 73.
        for (uint32_t i = 0; i < 4; ++i)
            if (glesp_is_constant(f[i])) {
                gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_SRC_RGB + i);
                return;
            }
        // Positions 1 and 3 are the destinations; saturate as a source, at 0 or 2, is let through.
        for (uint32_t i = 1; i < 4; i += 2)
            if (glesp_is_saturate(f[i])) {
                gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_SRC_RGB + i);
                return;
            }
    }
    glesp_set_factors(ctx, glesp_all_targets, f);
}

void gles_blend_func_separatei(gles_context *ctx, GLuint buf, GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha,
                               GLenum dstAlpha)
{
    const GLenum enums[4] = { srcRGB, dstRGB, srcAlpha, dstAlpha };
    glesp_factor f[4];
    if (!glesp_decode_factors(ctx, enums, f, 4, GLESP_MSG_SRC_RGB))
        return;
    // As in gles_blend_funci, a bad factor is reported ahead of a bad buffer.
    if (buf >= GLES_DRAW_BUFFERS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_BUFFER);
        return;
    }
    glesp_set_factors(ctx, glesp_target(buf), f);
}

// Selectors 0 and 1 are the colour source and destination, 2 and 3 the alpha ones. Any other
// selector gives 0, which equals GL_ZERO, so the result alone does not show a bad selector.
GLenum gles_get_blend_func(gles_context *ctx, uint32_t index, uint32_t selector)
{
    const render_state &state = ctx->render_states[index];
    const render_state_blend &group = selector < 2 ? state.rgb : state.alpha;
    switch (selector) {
    case 0:
    case 2: return gles_blend_factor_encode(group.source_mode, group.source_factor);
    case 1:
    case 3: return gles_blend_factor_encode(group.destination_mode, group.destination_factor);
    default: return 0;
    }
}
