/* Blend, colour-mask, depth, stencil, culling, polygon-offset, viewport,
 * scissor, depth-range, multisample and capability state through the
 * entry points of real contexts: one error table per group, then what each
 * writes into the render states, the raster, rasterizer and viewport
 * records and the attachment-access words. */
#include <math.h>
#include <string.h>

#include <functional>

#include "gles_test_util.h"

namespace {

// The two contexts, current() and take_error() come from the base class. current(1) or current(3)
// selects the context that the following gl calls work on and returns it, so it has to run before
// the first entry point. The helpers added here look straight at the bytes of the derived records,
// since many checks concern the encoded form and not what a getter reports.
class gles_raster : public gles_two_contexts_test {
protected:
    /* Gives the context a draw surface and re-derives the raster state. */
    static void bind_surface(gles_context *ctx, uint32_t w, uint32_t h, uint32_t depth, uint32_t stencil,
                             uint32_t samples, uint32_t rotation = 0, uint32_t flip = 0)
    {
        // The initialiser follows the order of the struct, not of the parameter list: rotation and
        // flip go in before depth, stencil and samples.
        ctx->draw_surface = { w, h, rotation, flip, depth, stencil, samples, 1 };
        // Writing draw_surface alone leaves the derived records as they were. This call brings the
        // clip boxes, depth bits and sample mask in line with the new surface, so tests use
        // bind_surface() instead of setting the fields one by one.
        gles_raster_framebuffer_changed(ctx);
    }
    // Points into the live record, so a later gl call changes what it shows. A test that needs an
    // earlier value must copy the byte out first.
    static const uint8_t *raster(gles_context *ctx) { return ctx->render_block.descriptor; }
    static uint32_t raster32(gles_context *ctx, uint32_t offset)
    {
        return glesp_get32(ctx->render_block.descriptor, offset);
    }
    static float raster_float(gles_context *ctx, uint32_t offset)
    {
        float f;
        // Copying the bytes avoids reading a uint8_t array through a float pointer, which the
        // aliasing and alignment rules of C++ do not allow.
        memcpy(&f, ctx->render_block.descriptor + offset, sizeof(f));
        return f;
    }
    static const uint16_t *clip_box(gles_context *ctx, uint32_t record)
    {
        // Four 16-bit values start at byte 24: left, top, right, bottom in that order. Right and
        // bottom are inclusive, so x 8 with width 16 is stored as 8 and 23.
        return reinterpret_cast<const uint16_t *>(ctx->viewport.records[record].descriptor + 24);
    }
};

// Both numbers must be zero: the GL error code and the detail number that tells apart failures
// sharing one code.
const gles_test_error no_error = { 0, 0 };

/* ---- Error tables: each call changes nothing when it fails ---- */

struct error_case {
    // Printed with each failed check, as the loop over the rows gives no other hint which one went
    // wrong.
    const char *what;
    // Passed to current(): 1 for the ES 1.1 context, 3 for the ES 3.2 one.
    uint32_t major;
    std::function<void()> call;
    // Expected code and detail number. A zero code also switches off the comparison of state
    // before and after.
    gles_test_error error;
};

// Runs each row on the context of its version: select the context, take snapshots, make the call,
// compare the recorded error, then clear it. The rows share contexts, so state set by a successful
// row stays for the rows after it; fresh snapshots per row keep that from mattering. The context
// switch is passed in as a callable because this is a free function.
void expect_errors(gles_raster *fixture, const error_case *cases, size_t count,
                   std::function<gles_context *(uint32_t)> current)
{
    ZUNO_UNUSED(fixture);
    for (size_t i = 0; i < count; ++i) {
        const error_case &c = cases[i];
        gles_context *ctx = current(c.major);
        /* Compare everything the entries write before and after. */
        render_state before[GLES_DRAW_BUFFERS];
        // Copies the states of all draw buffers, so a call that fails after changing just some of
        // them is caught as well.
        memcpy(before, ctx->render_states, sizeof(before));
        cstate_render_block block = ctx->render_block;
        uint32_t caps = ctx->capabilities;
        gles_rect viewport = ctx->viewport.viewport;
        c.call();
        // Looks at the recorded error while it is still in place; the fetch at the end of the loop
        // body is what clears it.
        EXPECT_EQ(gles_test_recorded(*ctx), c.error) << c.what;
        // Rows that expect success may change state, as glBlendEquation(GL_MULTIPLY_KHR) does on
        // ES 3.2, so the snapshots are compared for failing rows alone.
        if (c.error.code != 0) {
            EXPECT_EQ(memcmp(before, ctx->render_states, sizeof(before)), 0) << c.what;
            EXPECT_EQ(memcmp(block.descriptor, ctx->render_block.descriptor, sizeof(block.descriptor)), 0) << c.what;
            EXPECT_EQ(caps, ctx->capabilities) << c.what;
            EXPECT_EQ(memcmp(&viewport, &ctx->viewport.viewport, sizeof(viewport)), 0) << c.what;
        }
        // GL holds on to an error until it is fetched. Without this, the row "advanced equation in
        // ES 3.2", which expects no error, would still find the one left by "unknown equation"
        // before it.
        gles_get_error(ctx);
    }
}

// Index 4 is the first one past the four draw buffers. Rows with two bad arguments fix the order
// of the checks: glBlendEquationi reports the buffer before the mode, while glBlendFunci reports
// the factor before the buffer. The separate functions give each factor its own detail number, 72
// to 75 in argument order, where the plain ones use 70 and 71. Version matters too: ES 1.1 refuses
// constant factors and a saturate destination that ES 3.2 takes.
const error_case blend_errors[] = {
    { "advanced equation in ES 1.1", 1, [] { glBlendEquationOES(GL_MULTIPLY_KHR); }, { GLES_INVALID_ENUM, 28 } },
    { "unknown equation", 3, [] { glBlendEquation(GL_ZERO); }, { GLES_INVALID_ENUM, 28 } },
    { "advanced equation in ES 3.2", 3, [] { glBlendEquation(GL_MULTIPLY_KHR); }, no_error },
    { "separate advanced rgb", 3, [] { glBlendEquationSeparate(GL_SCREEN_KHR, GL_FUNC_ADD); }, { GLES_INVALID_ENUM, 68 } },
    { "separate advanced alpha", 3, [] { glBlendEquationSeparate(GL_MIN, GL_SCREEN_KHR); }, { GLES_INVALID_ENUM, 69 } },
    { "equationi buffer 4", 3, [] { glBlendEquationi(4, GL_MIN); }, { GLES_INVALID_VALUE, 206 } },
    { "equationi buffer 4, bad mode", 3, [] { glBlendEquationi(4, GL_ZERO); }, { GLES_INVALID_VALUE, 206 } },
    { "separatei buffer 4", 3, [] { glBlendEquationSeparatei(4, GL_MIN, GL_MAX); }, { GLES_INVALID_VALUE, 206 } },
    { "func bad sfactor", 3, [] { glBlendFunc(GL_FUNC_ADD, GL_ONE); }, { GLES_INVALID_ENUM, 70 } },
    { "func bad dfactor", 3, [] { glBlendFunc(GL_ONE, GL_FUNC_ADD); }, { GLES_INVALID_ENUM, 71 } },
    { "saturate destination, ES 3.2", 3, [] { glBlendFunc(GL_ONE, GL_SRC_ALPHA_SATURATE); }, no_error },
    { "saturate destination, ES 1.1", 1, [] { glBlendFunc(GL_ONE, GL_SRC_ALPHA_SATURATE); }, { GLES_INVALID_ENUM, 71 } },
    { "constant source, ES 1.1", 1, [] { glBlendFunc(GL_CONSTANT_COLOR, GL_ONE); }, { GLES_INVALID_ENUM, 70 } },
    { "funci buffer 4", 3, [] { glBlendFunci(4, GL_ONE, GL_ONE); }, { GLES_INVALID_VALUE, 206 } },
    { "funci buffer 4, bad sfactor", 3, [] { glBlendFunci(4, GL_FUNC_ADD, GL_ONE); }, { GLES_INVALID_ENUM, 70 } },
    { "separate: srcRGB", 3, [] { glBlendFuncSeparate(0x1234, GL_ONE, GL_ONE, GL_ONE); }, { GLES_INVALID_ENUM, 72 } },
    { "separate: dstAlpha", 3, [] { glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, 0x1234); }, { GLES_INVALID_ENUM, 75 } },
    { "separate, ES 1.1 constant srcAlpha", 1, [] { glBlendFuncSeparateOES(GL_ONE, GL_ONE, GL_CONSTANT_ALPHA, GL_ONE); }, { GLES_INVALID_ENUM, 74 } },
    { "separate, ES 1.1 saturate dstRGB", 1, [] { glBlendFuncSeparateOES(GL_ONE, GL_SRC_ALPHA_SATURATE, GL_ONE, GL_ONE); }, { GLES_INVALID_ENUM, 73 } },
    { "separatei buffer 4", 3, [] { glBlendFuncSeparatei(4, GL_ONE, GL_ONE, GL_ONE, GL_ONE); }, { GLES_INVALID_VALUE, 206 } },
    { "color maski 4", 3, [] { glColorMaski(4, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE); }, { GLES_INVALID_VALUE, 206 } },
};

// The lambda captures the fixture so that expect_errors() can switch contexts between rows.
TEST_F(gles_raster, blend_errors)
{
    expect_errors(this, blend_errors, ARRAY_SIZE(blend_errors), [this](uint32_t m) { return current(m); });
}

// Most bad values are valid GL enums of the wrong kind, such as GL_CW for a face or GL_KEEP for a
// comparison, so a check for known enums in general would not be enough. Depth and stencil
// comparisons share detail 49, and a bad face gives 45 in each stencil entry point tested.
const error_case depth_stencil_errors[] = {
    { "depth func", 3, [] { glDepthFunc(GL_ZERO); }, { GLES_INVALID_ENUM, 49 } },
    { "stencil mask face", 3, [] { glStencilMaskSeparate(GL_CW, 1); }, { GLES_INVALID_ENUM, 45 } },
    { "stencil func face", 3, [] { glStencilFuncSeparate(GL_CW, GL_LESS, 1, 1); }, { GLES_INVALID_ENUM, 45 } },
    { "stencil func", 3, [] { glStencilFunc(GL_KEEP, 1, 1); }, { GLES_INVALID_ENUM, 49 } },
    { "stencil op sfail", 3, [] { glStencilOp(GL_LESS, GL_KEEP, GL_KEEP); }, { GLES_INVALID_ENUM, 46 } },
    { "stencil op dppass", 3, [] { glStencilOp(GL_ZERO, GL_KEEP, GL_NEVER); }, { GLES_INVALID_ENUM, 48 } },
    { "stencil op face", 3, [] { glStencilOpSeparate(0, GL_KEEP, GL_KEEP, GL_KEEP); }, { GLES_INVALID_ENUM, 45 } },
    { "front face", 3, [] { glFrontFace(GL_FRONT); }, { GLES_INVALID_ENUM, 28 } },
    { "cull face", 3, [] { glCullFace(GL_CW); }, { GLES_INVALID_ENUM, 28 } },
};

TEST_F(gles_raster, depth_stencil_errors)
{
    expect_errors(this, depth_stencil_errors, ARRAY_SIZE(depth_stencil_errors), [this](uint32_t m) { return current(m); });
}

// Width is checked before height: with both at -1 the detail is 30, the one for width. Negative
// origins are no error; other tests place a viewport at x = -40.
const error_case viewport_errors[] = {
    { "viewport width", 3, [] { glViewport(0, 0, -1, 5); }, { GLES_INVALID_VALUE, 30 } },
    { "viewport height", 3, [] { glViewport(0, 0, 5, -1); }, { GLES_INVALID_VALUE, 31 } },
    { "viewport both", 1, [] { glViewport(0, 0, -1, -1); }, { GLES_INVALID_VALUE, 30 } },
    { "scissor width", 3, [] { glScissor(0, 0, -2, 5); }, { GLES_INVALID_VALUE, 30 } },
    { "scissor height", 3, [] { glScissor(0, 0, 2, -5); }, { GLES_INVALID_VALUE, 31 } },
};

TEST_F(gles_raster, viewport_errors)
{
    expect_errors(this, viewport_errors, ARRAY_SIZE(viewport_errors), [this](uint32_t m) { return current(m); });
}

// Capabilities of fixed-function ES 1.1, such as GL_ALPHA_TEST, are unknown to the ES 3.2 context.
// Indexed calls tell a bad index (12) from a capability that has no indexed form (50). glHint
// checks the mode before the target, so the row with both wrong yields 28 and not 53. The
// glIsEnabled rows also check, inside the call, that a failing query returns GL_FALSE.
const error_case capability_errors[] = {
    { "enable unknown", 3, [] { glEnable(GL_TEXTURE_2D); }, { GLES_INVALID_ENUM, 50 } },
    { "disable unknown", 3, [] { glDisable(GL_ALPHA_TEST); }, { GLES_INVALID_ENUM, 50 } },
    { "enablei index 4", 3, [] { glEnablei(GL_BLEND, 4); }, { GLES_INVALID_VALUE, 12 } },
    { "enablei depth test", 3, [] { glEnablei(GL_DEPTH_TEST, 0); }, { GLES_INVALID_ENUM, 50 } },
    { "disablei index 4", 3, [] { glDisableiEXT(GL_BLEND, 4); }, { GLES_INVALID_VALUE, 12 } },
    { "hint target", 3, [] { glHint(GL_LINE_SMOOTH_HINT, GL_NICEST); }, { GLES_INVALID_ENUM, 53 } },
    { "hint mode first", 3, [] { glHint(GL_LINE_SMOOTH_HINT, GL_TEXTURE_2D); }, { GLES_INVALID_ENUM, 28 } },
    { "hint mode", 3, [] { glHint(GL_GENERATE_MIPMAP_HINT, GL_TEXTURE_2D); }, { GLES_INVALID_ENUM, 28 } },
    { "sample maski 1", 3, [] { glSampleMaski(1, 0); }, { GLES_INVALID_VALUE, 12 } },
    { "is enabled unknown", 3, [] { EXPECT_EQ(glIsEnabled(GL_TEXTURE_2D), GL_FALSE); }, { GLES_INVALID_ENUM, 50 } },
    { "is enabledi index 4", 3, [] { EXPECT_EQ(glIsEnabledi(GL_BLEND, 4), GL_FALSE); }, { GLES_INVALID_VALUE, 12 } },
    { "is enabledi cap", 3, [] { EXPECT_EQ(glIsEnabledi(GL_DITHER, 0), GL_FALSE); }, { GLES_INVALID_ENUM, 50 } },
};

TEST_F(gles_raster, capability_errors)
{
    expect_errors(this, capability_errors, ARRAY_SIZE(capability_errors), [this](uint32_t m) { return current(m); });
}

/* ---- Blend ---- */

TEST_F(gles_raster, advanced_equation_keeps_the_alpha_bits)
{
    gles_context *ctx = current(3);
    // Makes GL_MAX the alpha equation first, so bits 21 to 23 hold a value that is recognisable
    // after the advanced equation is set.
    glBlendEquationSeparate(GL_FUNC_ADD, GL_MAX);
    glBlendEquation(GL_MULTIPLY_KHR);
    EXPECT_EQ(take_error(ctx), no_error);
    // The calls without an index reach every draw buffer, so each state must hold the same result.
    for (const render_state &s : ctx->render_states) {
        EXPECT_EQ(s.rgb.equation, 5u);
        EXPECT_EQ(s.alpha.equation, 5u);
        // The shift binds tighter than the mask: this takes the five bits from bit 8 up. The
        // advanced code 5 goes there, while the three alpha bits from bit 21 keep their old 4.
        EXPECT_EQ(s.blend_word >> 8 & 0x1Fu, 5u);
        EXPECT_EQ(s.blend_word >> 21 & 7u, 4u) << "the previous basic alpha equation";
    }
    EXPECT_TRUE(gles_blend_equation_is_advanced(ctx, 3));
}

// Sets a common blend function first, then gives targets 1, 2 and 3 one different change each, so
// a write that spills into a neighbour shows up in the getters.
TEST_F(gles_raster, indexed_blend_state_reaches_one_target)
{
    gles_context *ctx = current(3);
    glBlendFunc(GL_ONE_MINUS_CONSTANT_ALPHA, GL_ZERO);
    glBlendFuncSeparatei(2, GL_SRC_COLOR, GL_DST_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA_SATURATE);
    glBlendEquationSeparatei(1, GL_FUNC_SUBTRACT, GL_MIN);
    glEnablei(GL_BLEND, 3);
    glColorMaski(1, GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    EXPECT_EQ(take_error(ctx), no_error);
    // Target 0 keeps the common function although target 2 was changed after it.
    EXPECT_EQ(gles_get_blend_func(ctx, 0, 0), (GLenum)GL_ONE_MINUS_CONSTANT_ALPHA);
    EXPECT_EQ(gles_get_blend_func(ctx, 2, 0), (GLenum)GL_SRC_COLOR);
    EXPECT_EQ(gles_get_blend_func(ctx, 2, 1), (GLenum)GL_DST_ALPHA);
    EXPECT_EQ(gles_get_blend_func(ctx, 2, 2), (GLenum)GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(gles_get_blend_func(ctx, 2, 3), (GLenum)GL_SRC_ALPHA_SATURATE);
    // Selectors 0 to 3 are source RGB, destination RGB, source alpha and destination alpha; one
    // past them yields 0.
    EXPECT_EQ(gles_get_blend_func(ctx, 2, 4), 0u);
    EXPECT_EQ(gles_get_blend_equation(ctx, 1, 0), (GLenum)GL_FUNC_SUBTRACT);
    EXPECT_EQ(gles_get_blend_equation(ctx, 1, 1), (GLenum)GL_MIN);
    EXPECT_EQ(gles_get_blend_equation(ctx, 0, 1), (GLenum)GL_FUNC_ADD);
    EXPECT_EQ(glIsEnabledi(GL_BLEND, 3), GL_TRUE);
    // The query without an index answers for target 0, which is still off although target 3
    // blends.
    EXPECT_EQ(glIsEnabled(GL_BLEND), GL_FALSE);
    // Red is bit 0, green 1, blue 2 and alpha 3, so red and blue give 1 + 4 = 5.
    EXPECT_EQ(gles_get_color_mask(ctx, 1), 5u);
    // Each target has four bits, target 0 lowest. Target 1 holds 5 and the others F, which makes
    // 0xFF5F.
    EXPECT_EQ(ctx->effective_writes & 0xFFFFu, 0xFF5Fu);
    EXPECT_EQ(ctx->attachment_usage & 0xFFFFu, 0xFF5Fu);

    glBlendColor(2.0f, -1.0f, 0.5f, 0.25f); /* kept as given */
    EXPECT_EQ(gles_get_blend_color(ctx)[0], 2.0f);
    // The constant is stored in each render state, so the last target is checked as well as the
    // getter.
    EXPECT_EQ(ctx->render_states[3].blend_constant[1], -1.0f);
}

TEST_F(gles_raster, dither_follows_its_switch)
{
    gles_context *ctx = current(3);
    // Dithering is on in a new context, as GL requires.
    EXPECT_TRUE(ctx->attachment_usage & GLES_ACCESS_DITHER);
    glDisable(GL_DITHER);
    // The stored bit is inverted: 1 means no dithering, and the one switch sets it for all
    // targets.
    for (const render_state &s : ctx->render_states)
        EXPECT_EQ(s.dither_disabled, 1u);
    EXPECT_FALSE(ctx->attachment_usage & GLES_ACCESS_DITHER);
    EXPECT_EQ(glIsEnabled(GL_DITHER), GL_FALSE);
}

/* ---- Depth and stencil ---- */

TEST_F(gles_raster, depth_function_reaches_the_record_with_the_test)
{
    gles_context *ctx = current(3);
    // Set while the test is off: the function is remembered, but the record holds 7, always, until
    // glEnable puts in 4 for GL_GREATER.
    glDepthFunc(GL_GREATER);
    EXPECT_EQ(raster(ctx)[GLES_RASTER_DEPTH] & 7u, 7u) << "test off: always passes";
    EXPECT_FALSE(ctx->attachment_reads & GLES_ACCESS_DEPTH);
    glEnable(GL_DEPTH_TEST);
    // The low three bits are the comparison and bit 3 is the write switch, so 4 + 8 = 12.
    EXPECT_EQ(raster(ctx)[GLES_RASTER_DEPTH] & 0xFu, 4u | 8u) << "GL_GREATER, writes on";
    EXPECT_TRUE(ctx->attachment_reads & GLES_ACCESS_DEPTH);
    EXPECT_TRUE(ctx->effective_writes & GLES_ACCESS_DEPTH);
    glDepthFunc(GL_ALWAYS);
    // GL_ALWAYS passes without looking at the stored depth, so the read bit drops even though the
    // test is on.
    EXPECT_FALSE(ctx->attachment_reads & GLES_ACCESS_DEPTH);

    /* Without a depth buffer only the mask's bit changes. */
    ctx->capabilities &= ~GLES_CAP_HAS_DEPTH;
    // Both values are copied out, because the call below is expected to leave the record and the
    // usage word alone.
    uint8_t depth = raster(ctx)[GLES_RASTER_DEPTH];
    uint32_t usage = ctx->attachment_usage;
    glDepthMask(GL_FALSE);
    EXPECT_FALSE(ctx->capabilities & GLES_CAP_DEPTH_WRITE);
    EXPECT_EQ(raster(ctx)[GLES_RASTER_DEPTH], depth);
    EXPECT_EQ(ctx->attachment_usage, usage);
}

TEST_F(gles_raster, stencil_reference_and_masks)
{
    gles_context *ctx = current(3);
    glEnable(GL_STENCIL_TEST);
    // The reference is clamped but the mask is cut: 300 becomes 255, while 0x1FF keeps its low
    // eight bits in the record. The context stores the mask whole, so a query can return what the
    // caller gave.
    glStencilFunc(GL_EQUAL, 300, 0x1FF);
    uint32_t word = raster32(ctx, GLES_RASTER_STENCIL);
    EXPECT_EQ(word & 0xFFu, 255u);
    EXPECT_EQ(word >> 8 & 0xFFu, 0xFFu);
    EXPECT_EQ(ctx->stencil_value_masks[0], 0x1FFu);
    // The back face has its own word four bytes on; the call without a face writes the same value
    // to both.
    EXPECT_EQ(raster32(ctx, GLES_RASTER_STENCIL + 4), word);
    EXPECT_EQ(raster(ctx)[GLES_RASTER_ENABLES] & 1u, 1u);

    glStencilFunc(GL_ALWAYS, -5, 0);
    // A negative reference clamps to 0 and does not wrap to 251.
    EXPECT_EQ(gles_get_stencil_ref(ctx, 0), 0u);
    EXPECT_EQ(ctx->attachment_reads & GLES_ACCESS_STENCIL, 0u) << "an always-passing, unmasked test reads nothing";

    // Write masks take one byte per face, front first, so 0x130 is stored as 0x30.
    glStencilMaskSeparate(GL_BACK, 0x130);
    EXPECT_EQ(raster(ctx)[GLES_RASTER_STENCIL_WRITE + 1], 0x30u);
    // Effective writes hold the union of both faces' masks from bit 16 up. The front mask is still
    // all ones here and hides the 0x30 of the back face; once the front is 0x01 the union is 0x31.
    EXPECT_EQ(ctx->effective_writes & GLES_ACCESS_STENCIL, 0xFFu << 16);
    glStencilMaskSeparate(GL_FRONT, 0x01);
    EXPECT_EQ(ctx->effective_writes & GLES_ACCESS_STENCIL, 0x31u << 16);
    // The usage word does not follow the union: it reads 0x01 where the effective writes read
    // 0x31, so one cannot stand in for the other.
    EXPECT_EQ(ctx->attachment_usage & GLES_ACCESS_STENCIL, 0x01u << 16);

    // Arguments run stencil fail, depth fail, depth pass. Face index 1 is the back, and the front
    // must keep its GL_KEEP.
    glStencilOpSeparate(GL_BACK, GL_REPLACE, GL_DECR_WRAP, GL_INVERT);
    EXPECT_EQ(gles_get_stencil_fail(ctx, 1), (GLenum)GL_REPLACE);
    EXPECT_EQ(gles_get_stencil_pass_depth_fail(ctx, 1), (GLenum)GL_DECR_WRAP);
    EXPECT_EQ(gles_get_stencil_pass_depth_pass(ctx, 1), (GLenum)GL_INVERT);
    EXPECT_EQ(gles_get_stencil_fail(ctx, 0), (GLenum)GL_KEEP);

    glDisable(GL_STENCIL_TEST);
    EXPECT_EQ(raster(ctx)[GLES_RASTER_ENABLES] & 1u, 0u);
    EXPECT_EQ(ctx->effective_writes & GLES_ACCESS_STENCIL, 0u);
}

// Cull bits depend on two inputs, the GL state and the class of primitive being drawn, and must be
// derived again when either changes. Bit 0x80 culls back faces, and GL_FRONT_AND_BACK sets both
// bits of 0xC0.
TEST_F(gles_raster, culling_follows_the_primitive_class)
{
    gles_context *ctx = current(3);
    glFrontFace(GL_CW);
    EXPECT_EQ(ctx->rasterizer[0] & 0x20u, 0x20u);
    glCullFace(GL_FRONT_AND_BACK);
    glEnable(GL_CULL_FACE);
    EXPECT_EQ(ctx->rasterizer[0] & 0xC0u, 0u) << "no polygon draw yet";
    // Setting the class directly stands in for a draw call, so the effect can be seen without
    // geometry or a program.
    gles_raster_set_primitive_class(ctx, 8); /* triangles */
    EXPECT_EQ(ctx->rasterizer[0] & 0xC0u, 0xC0u);
    EXPECT_EQ(ctx->draw_state.raster_word & 0xC0u, 0xC0u) << "copied into the draw state";
    gles_raster_set_primitive_class(ctx, 2); /* lines */
    // Lines have no facing, so the cull bits go although GL_CULL_FACE is still enabled.
    EXPECT_EQ(ctx->rasterizer[0] & 0xC0u, 0u);
    EXPECT_EQ(ctx->pipeline[0] & 0x80u, 0x80u);
    gles_raster_set_primitive_class(ctx, 10);
    // With a polygon class already set, glCullFace reaches the rasterizer word at once.
    glCullFace(GL_BACK);
    EXPECT_EQ(ctx->rasterizer[0] & 0xC0u, 0x80u);
    uint32_t mode = 10;
    // The mode is passed by pointer because the reset writes it too: 10 goes in and 1 comes out.
    gles_raster_reset_primitive_class(ctx, &mode);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(ctx->capabilities & (GLES_CAP_LINES | GLES_CAP_POLYGONS), 0u);
}

// The units are applied to the record according to the depth format: at 24 bits 2 becomes 3 and -2
// becomes -3, while at 16 bits 2 stays 2. A bound surface with no depth bits also leaves them
// alone.
TEST_F(gles_raster, polygon_offset_units_by_depth_format)
{
    struct {
        uint32_t depth_bits;
        float units, applied;
    } const cases[] = { { 16, 2, 2 }, { 24, 2, 3 }, { 24, -2, -3 }, { 32, 0, 0 }, { 0, 2, 2 } };
    gles_context *ctx = current(3);
    for (const auto &c : cases) {
        ctx->draw_surface.bound = 1;
        ctx->draw_surface.depth_bits = c.depth_bits;
        glPolygonOffset(1.0f, c.units);
        // The getter returns the caller's units; the adjusted figure exists in the record alone.
        EXPECT_EQ(gles_get_polygon_offset_units(ctx), c.units);
        EXPECT_EQ(raster_float(ctx, GLES_RASTER_FACTOR), 1.0f);
        gles_apply_polygon_offset_units(ctx, &ctx->render_block, ctx->polygon_offset_units);
        EXPECT_EQ(raster_float(ctx, GLES_RASTER_UNITS), c.applied) << c.depth_bits;
    }
    ctx->draw_surface.bound = 0; /* no framebuffer: as 24 bits */
    // The result tells whether the record changed. The last case left 2.0 there, so the first call
    // writes 3.0 and returns 1; the second finds 3.0 already in place and returns 0.
    EXPECT_EQ(gles_apply_polygon_offset_units(ctx, &ctx->render_block, 2.0f), 1);
    EXPECT_EQ(raster_float(ctx, GLES_RASTER_UNITS), 3.0f);
    EXPECT_EQ(gles_apply_polygon_offset_units(ctx, &ctx->render_block, 2.0f), 0);
}

/* ---- Viewport, scissor, depth range ---- */

TEST_F(gles_raster, viewport_is_cut_to_8192)
{
    gles_context *ctx = current(3);
    bind_surface(ctx, 100, 50, 24, 8, 0);
    // Two limits apply in turn. The stored viewport is cut to 8192 a side, and the clip box is
    // then cut to the 100 x 50 surface, giving the inclusive corner 99, 49.
    glViewport(0, 0, 10000, 10000);
    EXPECT_EQ(ctx->viewport.viewport.x1, 8192);
    EXPECT_EQ(ctx->viewport.viewport.y1, 8192);
    const uint16_t *box = clip_box(ctx, GLES_CLIP_VIEWPORT);
    EXPECT_EQ(box[0], 0u);
    EXPECT_EQ(box[2], 99u);
    EXPECT_EQ(box[3], 49u);
    // The right edge would be INT32_MAX + 95. It has to saturate, since a wrapped negative edge
    // would describe a different rectangle.
    glViewport(INT32_MAX - 5, 0, 100, 10); /* no wrap round */
    EXPECT_EQ(ctx->viewport.viewport.x1, INT32_MAX);
    EXPECT_TRUE(ctx->viewport.empty[GLES_CLIP_VIEWPORT]);
}

// The flag that stops draws follows whichever clip record is bound: the viewport's own, or the one
// cut by the scissor as well.
TEST_F(gles_raster, empty_clip_records_stop_draws)
{
    gles_context *ctx = current(3);
    bind_surface(ctx, 64, 64, 24, 8, 0);
    // Covers x from -40 up to but not including 0, so it just misses the first column.
    glViewport(-40, 0, 40, 64); /* left of the surface */
    EXPECT_TRUE(ctx->draw_flags & GLES_DRAW_FLAG_EMPTY_AREA);
    const uint16_t *box = clip_box(ctx, GLES_CLIP_VIEWPORT);
    // With inclusive edges, 0 to 0 would still cover one pixel. An empty box is therefore stored
    // with its left edge, 1, beyond its right edge, 0.
    EXPECT_EQ(box[0], 1u);
    EXPECT_EQ(box[2], 0u);
    glViewport(0, 0, 64, 64);
    EXPECT_FALSE(ctx->draw_flags & GLES_DRAW_FLAG_EMPTY_AREA);

    glScissor(100, 100, 10, 10); /* disjoint from the viewport */
    EXPECT_FALSE(ctx->draw_flags & GLES_DRAW_FLAG_EMPTY_AREA) << "scissor test off";
    // Binds the record for viewport and scissor together, so the disjoint scissor set earlier
    // takes effect now without another glScissor.
    glEnable(GL_SCISSOR_TEST);
    EXPECT_EQ(ctx->viewport.bound, (uint32_t)GLES_CLIP_BOTH);
    EXPECT_EQ(ctx->draw_state.viewport, &ctx->viewport.records[GLES_CLIP_BOTH]);
    EXPECT_TRUE(ctx->draw_flags & GLES_DRAW_FLAG_EMPTY_AREA);
    glScissor(8, 4, 16, 8);
    EXPECT_FALSE(ctx->draw_flags & GLES_DRAW_FLAG_EMPTY_AREA);
    box = clip_box(ctx, GLES_CLIP_BOTH);
    EXPECT_EQ(box[0], 8u);
    EXPECT_EQ(box[1], 4u);
    // 8 + 16 - 1 = 23 and, below, 4 + 8 - 1 = 11.
    EXPECT_EQ(box[2], 23u);
    EXPECT_EQ(box[3], 11u);
    glDisable(GL_SCISSOR_TEST);
    EXPECT_EQ(ctx->draw_state.viewport, &ctx->viewport.records[GLES_CLIP_VIEWPORT]);
}

TEST_F(gles_raster, rotated_surface_turns_clip_boxes)
{
    gles_context *ctx = current(3);
    // Width and height are those of the surface as stored, after the turn, so W in the formula
    // below is 50: 50 - 20 - 5 = 25.
    bind_surface(ctx, 50, 100, 24, 8, 0, 1); /* a 100 x 50 view turned by 90 degrees */
    glViewport(10, 20, 30, 5);
    const uint16_t *box = clip_box(ctx, GLES_CLIP_VIEWPORT);
    /* x' = W - y - h = 25, y' = x = 10, w' = 5, h' = 30. */
    EXPECT_EQ(box[0], 25u);
    EXPECT_EQ(box[1], 10u);
    // The turned box is 5 wide and 30 high: 25 + 5 - 1 = 29 and 10 + 30 - 1 = 39.
    EXPECT_EQ(box[2], 29u);
    EXPECT_EQ(box[3], 39u);
    int32_t in[4] = { 1, 2, 3, 4 }, out[4];
    // A half turn mirrors both axes: x becomes 50 - 1 - 3 = 46 and y 100 - 2 - 4 = 94. The flip
    // then mirrors y back to 2. With no turn, the second call shows the flip alone, 94.
    gles_rotate_rect(in, 50, 100, 2, 1, out);
    EXPECT_EQ(out[0], 46);
    EXPECT_EQ(out[1], 2);
    gles_rotate_rect(in, 50, 100, 0, 1, out);
    EXPECT_EQ(out[1], 94);
}

TEST_F(gles_raster, depth_range_keeps_its_order)
{
    gles_context *ctx = current(3);
    uint32_t serial = ctx->viewport.serial;
    glDepthRangef(0.8f, 0.2f);
    EXPECT_EQ(ctx->viewport.near_value, 0.8f);
    EXPECT_EQ(ctx->viewport.far_value, 0.2f);
    // Half of far minus near, (0.2 - 0.8) / 2. The sign must survive, or a reversed range would
    // map depth the wrong way round.
    EXPECT_NEAR(ctx->viewport.transform[2], -0.3f, 1e-6);
    EXPECT_GT(ctx->viewport.serial, serial);
    for (const cstate_viewport_block &record : ctx->viewport.records) {
        float range[2];
        memcpy(range, record.descriptor + 16, sizeof(range));
        // The clip records hold the range sorted, lower bound first, even when near is above far.
        // Each record gets it, whether bound or not.
        EXPECT_EQ(range[0], 0.2f);
        EXPECT_EQ(range[1], 0.8f);
    }
    // Values clamp to 0..1. NaN fails every ordered comparison, so the clamp must send it to 0 on
    // purpose.
    glDepthRangef(-1.0f, NAN);
    EXPECT_EQ(ctx->viewport.near_value, 0.0f);
    EXPECT_EQ(ctx->viewport.far_value, 0.0f);
    current(1);
    // 16.16 fixed point: 0x8000 is 0.5, and 0x20000 is 2.0, which clamps to 1.
    glDepthRangex(0x8000, 0x20000);
    EXPECT_EQ(es1->viewport.near_value, 0.5f);
    EXPECT_EQ(es1->viewport.far_value, 1.0f);
}

/* ---- Multisampling and framebuffer changes ---- */

TEST_F(gles_raster, sample_coverage_masks)
{
    gles_context *ctx = current(3);
    bind_surface(ctx, 16, 16, 24, 8, 4);
    glEnable(GL_SAMPLE_COVERAGE);
    glSampleCoverage(0.5f, GL_FALSE);
    // Half of four samples is two, here samples 0 and 3.
    EXPECT_EQ(ctx->coverage_mask, 0x9u);
    EXPECT_EQ(glesp_get16(raster(ctx), GLES_RASTER_SAMPLE_MASK), 0x9u);
    glSampleCoverage(0.5f, GL_TRUE);
    // Inversion covers the full 16-bit field, not just the four samples in use: ~0x9 is 0xFFF6.
    EXPECT_EQ(glesp_get16(raster(ctx), GLES_RASTER_SAMPLE_MASK), 0xFFF6u);
    glEnable(GL_SAMPLE_MASK);
    glSampleMaski(0, 0x3);
    // Coverage and sample mask are combined with AND: 0xFFF6 & 0x3 = 0x2.
    EXPECT_EQ(glesp_get16(raster(ctx), GLES_RASTER_SAMPLE_MASK), 0x2u);

    /* One sample: all or nothing by bit 0. */
    glSampleCoverage(0.75f, GL_FALSE);
    // The new sample count alone must cause the mask to be derived again. Bit 0 is set in both
    // coverage and the 0x3 mask, so the field fills with ones; a mask of 0x2 clears that bit and
    // empties it.
    bind_surface(ctx, 16, 16, 24, 8, 1);
    EXPECT_EQ(glesp_get16(raster(ctx), GLES_RASTER_SAMPLE_MASK), 0xFFFFu);
    glSampleMaski(0, 0x2);
    EXPECT_EQ(glesp_get16(raster(ctx), GLES_RASTER_SAMPLE_MASK), 0u);
}

TEST_F(gles_raster, framebuffer_without_depth_passes_the_depth_test)
{
    gles_context *ctx = current(3);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    bind_surface(ctx, 8, 8, 0, 0, 0);
    // Comparison 7 with bit 3 clear. The enabled GL_LEQUAL test stays in the context but is not
    // applied while there is no depth buffer.
    EXPECT_EQ(raster(ctx)[GLES_RASTER_DEPTH] & 0xFu, 7u) << "always, no writes";
    EXPECT_FALSE(ctx->effective_writes & GLES_ACCESS_DEPTH);
    EXPECT_FALSE(ctx->attachment_usage & GLES_ACCESS_DEPTH);
    glDepthFunc(GL_GREATER); /* stored for later */
    bind_surface(ctx, 8, 8, 16, 0, 0);
    // The function chosen without a depth buffer and the write switch both come into force once a
    // surface with depth is bound.
    EXPECT_EQ(raster(ctx)[GLES_RASTER_DEPTH] & 0xFu, 4u | 8u);
    EXPECT_TRUE(ctx->attachment_reads & GLES_ACCESS_DEPTH);
    EXPECT_EQ(raster(ctx)[GLES_RASTER_OFFSET] & 0x40u, 0x40u) << "not multisampled";
    bind_surface(ctx, 8, 8, 16, 0, 4);
    EXPECT_EQ(raster(ctx)[GLES_RASTER_MULTISAMPLE] & 1u, 1u);
    EXPECT_EQ(raster(ctx)[GLES_RASTER_OFFSET] & 0x40u, 0u);
    EXPECT_TRUE(ctx->draw_flags & GLES_DRAW_FLAG_PER_SAMPLE);
}

/* ---- ES 2.0+ switches ---- */

TEST_F(gles_raster, es2_switches)
{
    gles_context *ctx = current(3);
    EXPECT_EQ(glIsEnabled(GL_BLEND_ADVANCED_COHERENT_KHR), GL_TRUE);
    glEnable(GL_RASTERIZER_DISCARD);
    EXPECT_TRUE(ctx->draw_flags & GLES_DRAW_FLAG_DISCARD);
    glDisable(GL_RASTERIZER_DISCARD);
    EXPECT_FALSE(ctx->draw_flags & GLES_DRAW_FLAG_DISCARD);
    glEnable(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    EXPECT_EQ(glIsEnabled(GL_PRIMITIVE_RESTART_FIXED_INDEX), GL_TRUE);
    // Cleared by hand, so the flag checked next must come from this glEnable.
    ctx->draw_flags = 0;
    glEnable(GL_SAMPLE_SHADING);
    EXPECT_TRUE(ctx->draw_flags & GLES_DRAW_FLAG_PER_SAMPLE);
    glEnable(GL_SHADER_PIXEL_LOCAL_STORAGE_EXT); /* refused: no surface is bound */
    // Fetching the expected error here clears it, so the check at the end of the test covers the
    // calls that follow.
    EXPECT_EQ(take_error(ctx), (gles_test_error{ GLES_INVALID_FRAMEBUFFER_OPERATION, 181 }));
    EXPECT_EQ(glIsEnabled(GL_SHADER_PIXEL_LOCAL_STORAGE_EXT), GL_FALSE);
    glEnable(GL_FETCH_PER_SAMPLE_QXR);
    EXPECT_EQ(glIsEnabled(GL_FETCH_PER_SAMPLE_QXR), GL_TRUE);
    glEnable(GL_FRAMEBUFFER_SRGB_EXT);
    glDisable(GL_FRAMEBUFFER_SRGB_EXT);
    EXPECT_EQ(glIsEnabled(GL_FRAMEBUFFER_SRGB_EXT), GL_FALSE);

    // The minimum is clamped to 0..1, unlike the blend colour, which is kept as given.
    glMinSampleShading(2.0f);
    EXPECT_EQ(ctx->min_sample_shading, 1.0f);
    glMinSampleShading(-1.0f);
    EXPECT_EQ(ctx->min_sample_shading, 0.0f);
    glHint(GL_FRAGMENT_SHADER_DERIVATIVE_HINT, GL_NICEST);
    EXPECT_EQ(ctx->hints[1], (GLenum)GL_NICEST);
    EXPECT_EQ(take_error(ctx), no_error);
}

TEST_F(gles_raster, per_sample_shading)
{
    gles_context *ctx = current(3);
    bind_surface(ctx, 8, 8, 24, 8, 4);
    glEnable(GL_SAMPLE_SHADING);
    // The product must exceed one: 4 x 0.5 = 2 turns per-sample shading on, while 4 x 0.25 = 1
    // leaves it off.
    glMinSampleShading(0.5f); /* 4 x 0.5 > 1 */
    // The decision is made in this separate step, so it is called again after each change before
    // the record is read.
    gles_update_per_sample_shading(ctx, 0, 0);
    EXPECT_TRUE(ctx->capabilities & GLES_CAP_PER_SAMPLE_IN_EFFECT);
    EXPECT_EQ(raster(ctx)[GLES_RASTER_MULTISAMPLE] & 4u, 4u);
    glMinSampleShading(0.25f);
    gles_update_per_sample_shading(ctx, 0, 0);
    EXPECT_EQ(raster(ctx)[GLES_RASTER_MULTISAMPLE] & 4u, 0u);
    glEnable(GL_FETCH_PER_SAMPLE_QXR);
    // The minimum is still 0.25, which did not suffice above. The fetch switch, together with the
    // last argument set to 1, now turns the bit on.
    gles_update_per_sample_shading(ctx, 0, 1);
    EXPECT_EQ(raster(ctx)[GLES_RASTER_MULTISAMPLE] & 4u, 4u);
}

} // namespace
