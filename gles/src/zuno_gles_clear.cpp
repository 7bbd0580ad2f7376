/* Clears: the clear values and their queries, and glClear and the
 * glClearBuffer* family, which become one clear of the bound draw
 * framebuffer's frame manager. */
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

// Clear values are kept in ctx->fb by the setters, while each clear command builds a zeroed
// cframe_clear_values record and a set of framebuffer bits from them or from its own arguments.
// Both go to glesp_clear, which narrows the bits by attachments, draw buffers and write masks and
// drops the clear when nothing is left. A single colour travels in slot 0 of the record until
// glesp_clear copies it to the other targets. Invalid arguments record an error and return before
// the frame is touched.
#define GLESP_MSG_MASK 33u
#define GLESP_MSG_INPUT_NULL 59u
#define GLESP_MSG_DRAWBUFFER 205u
#define GLESP_MSG_BUFFER 206u

static float glesp_clamp01(float v)
{
    // NaN fails the first comparison and becomes 0; 1.5 becomes 1 and -2 becomes 0.
    return v > 0.0f ? (v > 1.0f ? 1.0f : v) : 0.0f;
}

void gles_clear_color(gles_context *ctx, GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    float *c = ctx->fb.clear_color;
    const float in[4] = { red, green, blue, alpha };
    /* Floating-point colour buffers of ES 2.0+ take any value. */
    for (uint32_t i = 0; i < 4; ++i)
        c[i] = ctx->api_kind == GLES_API_ES1 ? glesp_clamp01(in[i]) : in[i];
}

void gles1_clear_colorx(gles_context *ctx, GLfixed red, GLfixed green, GLfixed blue, GLfixed alpha)
{
    // Going through the float setter keeps the ES 1.x clamp: 0x20000, which is 2.0 in 16.16, is
    // stored as 1.0.
    gles_clear_color(ctx, gles_fixed_to_float(red), gles_fixed_to_float(green), gles_fixed_to_float(blue),
                     gles_fixed_to_float(alpha));
}

void gles_clear_depthf(gles_context *ctx, GLfloat d)
{
    // Clamped for both API generations, unlike the colour, so gles_clear can copy the stored depth
    // as it is.
    ctx->fb.clear_depth = glesp_clamp01(d);
}

void gles1_clear_depthx(gles_context *ctx, GLfixed depth)
{
    gles_clear_depthf(ctx, gles_fixed_to_float(depth));
}

void gles_clear_stencil(gles_context *ctx, GLint s)
{
    // The whole integer is kept; gles_clear later takes its low 8 bits, so 0x1FF clears to 0xFF.
    ctx->fb.clear_stencil = s;
}

// Writes four elements for the colour and one for depth or stencil; the other elements, and all
// four on another pname, stay as the caller left them.
void gles_clear_get_state(gles_context *ctx, GLenum pname, float value[4])
{
    switch (pname) {
    case GL_COLOR_CLEAR_VALUE: memcpy(value, ctx->fb.clear_color, 4 * sizeof(float)); return;
    case GL_DEPTH_CLEAR_VALUE: value[0] = ctx->fb.clear_depth; return;
    case GL_STENCIL_CLEAR_VALUE: value[0] = (float)ctx->fb.clear_stencil; return;
    default: return;
    }
}

/* Adds the clear to the framebuffer's frame; a fence the clear had to make
 * is tracked. */
static void glesp_fb_clear_frame(gles_context *ctx, gles_framebuffer *fb, uint32_t mask,
                                 const cframe_clear_values *values, const cframe_rect *rect)
{
    cmar_event *event = nullptr;
    int result = cframe_manager_clear(fb->manager, mask, values, rect, &event);
    // The event is tracked only when the clear succeeded and made one, and a tracking failure then
    // takes the same error path as a failed clear.
    if (result == 0 && event)
        result = gles_context_track_event(ctx, event);
    // The local reference is dropped on every path, after tracking has had its use of the event.
    cmar_event_release(event);
    if (result != 0)
        gles_set_error_from_result(ctx, result);
}

/* The clear of every command: `bits` are framebuffer bits, colour slot 0 of
 * the record holds the colour for every target. */
static void glesp_clear(gles_context *ctx, uint32_t bits, cframe_clear_values *values)
{
    // Rasterizer discard drops clears as well as draws, with no error and before the framebuffer
    // is prepared.
    if (ctx->capabilities & GLES_CAP_RASTERIZER_DISCARD)
        return;
    if (!gles_fb_prepare_draw(ctx))
        return;
    gles_framebuffer *fb = ctx->fb.draw;
    cframe_rect rect;
    const cframe_rect *area = nullptr;
    if (ctx->capabilities & GLES_CAP_SCISSOR_TEST) {
        const gles_rect &box = ctx->viewport.scissor;
        // The scissor is stored as corners, but the rotation works on x, y, width and height.
        const int32_t in[4] = { box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0 };
        int32_t out[4];
        gles_fb_rotate_rect(ctx, 0, in, out);
        // The 64-bit sums cannot overflow where int32_t ones could. Negative edges become 0, so x
        // = -5 with width 20 gives x0 = 0 and x1 = 15, and a box wholly left of the origin gives
        // an empty 0 to 0.
        const int64_t x1 = (int64_t)out[0] + out[2], y1 = (int64_t)out[1] + out[3];
        rect.x0 = out[0] > 0 ? (uint32_t)out[0] : 0;
        rect.y0 = out[1] > 0 ? (uint32_t)out[1] : 0;
        rect.x1 = x1 > 0 ? (uint32_t)x1 : 0;
        rect.y1 = y1 > 0 ? (uint32_t)y1 : 0;
        area = &rect;
    }
    bits &= fb->attachment_mask;
    // The mask starts from the colour write bits that gles_color_mask stores, and the steps below
    // only take bits away, so a masked channel stays unwritten.
    uint32_t mask = ctx->attachment_usage & (CFRAME_BITS_ALL | CFRAME_OP_DITHER);
    if (!(bits & GLES_FB_BIT_DEPTH))
        mask &= ~CFRAME_BITS_DEPTH;
    if (!(bits & GLES_FB_BIT_STENCIL))
        mask &= ~CFRAME_BITS_STENCIL;
    // Colour targets must also be in draw_mask; the depth and stencil bits are or-ed in so that
    // this step cannot remove them.
    bits &= fb->draw_mask | GLES_FB_BIT_DEPTH_STENCIL;
    for (uint32_t i = 0; i < 4; ++i) {
        if (bits & (GLES_FB_BIT_COLOR0 << i)) {
            // The copy moves raw bytes, since slot 0 may hold floats or signed or unsigned
            // integers.
            if (i != 0)
                memcpy(values->colour[i], values->colour[0], sizeof(values->colour[0]));
        } else {
            // Each target owns four mask bits, so i = 2 removes 0xF00.
            mask &= ~(0xFu << (4 * i));
        }
    }
    /* Nothing left to write: no clear reaches the frame. */
    if ((mask & CFRAME_BITS_ALL) == 0)
        return;
    glesp_fb_clear_frame(ctx, fb, mask, values, area);
}

void gles_clear(gles_context *ctx, GLbitfield mask)
{
    // One unknown bit rejects the whole command, even when valid bits are set beside it.
    if (mask & ~(GLbitfield)(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_MASK);
        return;
    }
    if (mask == 0)
        return;
    cframe_clear_values values;
    memset(&values, 0, sizeof(values));
    uint32_t bits = 0;
    if (mask & GL_COLOR_BUFFER_BIT) {
        memcpy(values.colour[0], ctx->fb.clear_color, sizeof(values.colour[0]));
        bits |= GLES_FB_BITS_COLOR;
    }
    if (mask & GL_DEPTH_BUFFER_BIT) {
        values.depth = ctx->fb.clear_depth;
        bits |= GLES_FB_BIT_DEPTH;
    }
    if (mask & GL_STENCIL_BUFFER_BIT) {
        values.stencil = (uint8_t)ctx->fb.clear_stencil;
        bits |= GLES_FB_BIT_STENCIL;
    }
    glesp_clear(ctx, bits, &values);
}

/* A colour clear of one draw buffer: the bit, or 0 with 205 recorded. */
static uint32_t glesp_colour_bit(gles_context *ctx, GLint drawbuffer)
{
    // The range check also keeps the shift below within the four colour bits.
    if (drawbuffer < 0 || drawbuffer > 3) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_DRAWBUFFER);
        return 0;
    }
    return GLES_FB_BIT_COLOR0 << drawbuffer;
}

/* The shared part of glClearBufferfv/iv/uiv: four 32-bit values, and the
 * one-value buffer (GL_DEPTH or GL_STENCIL; 0 for none) the entry takes. */
static void glesp_clear_buffer(gles_context *ctx, GLenum buffer, GLint drawbuffer, const void *value,
                               GLenum single)
{
    // Tested first, so a null value is reported as such even when buffer or drawbuffer is wrong
    // too.
    if (!value) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INPUT_NULL);
        return;
    }
    cframe_clear_values values;
    memset(&values, 0, sizeof(values));
    uint32_t bits;
    if (buffer == GL_COLOR) {
        if ((bits = glesp_colour_bit(ctx, drawbuffer)) == 0)
            return;
        memcpy(values.colour[0], value, sizeof(values.colour[0]));
    } else if (single != 0 && buffer == single) {
        if (drawbuffer != 0) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_DRAWBUFFER);
            return;
        }
        if (single == GL_DEPTH) {
            memcpy(&values.depth, value, sizeof(float)); /* not clamped */
            bits = GLES_FB_BIT_DEPTH;
        } else {
            // Only gles_clear_bufferiv passes GL_STENCIL as the single buffer, so the value really
            // points to a GLint here.
            values.stencil = (uint8_t)*static_cast<const GLint *>(value);
            bits = GLES_FB_BIT_STENCIL;
        }
    } else {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_BUFFER);
        return;
    }
    glesp_clear(ctx, bits, &values);
}

void gles_clear_bufferfv(gles_context *ctx, GLenum buffer, GLint drawbuffer, const GLfloat *value)
{
    glesp_clear_buffer(ctx, buffer, drawbuffer, value, GL_DEPTH);
}

void gles_clear_bufferiv(gles_context *ctx, GLenum buffer, GLint drawbuffer, const GLint *value)
{
    glesp_clear_buffer(ctx, buffer, drawbuffer, value, GL_STENCIL);
}

void gles_clear_bufferuiv(gles_context *ctx, GLenum buffer, GLint drawbuffer, const GLuint *value)
{
    // A null value skips this test, so the shared function reports the null instead of the buffer.
    if (value && buffer != GL_COLOR) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_BUFFER);
        return;
    }
    glesp_clear_buffer(ctx, buffer, drawbuffer, value, 0);
}

void gles_clear_bufferfi(gles_context *ctx, GLenum buffer, GLint drawbuffer, GLfloat depth, GLint stencil)
{
    if (buffer != GL_DEPTH_STENCIL) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_BUFFER);
        return;
    }
    if (drawbuffer != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_DRAWBUFFER);
        return;
    }
    cframe_clear_values values;
    memset(&values, 0, sizeof(values));
    // Depth is passed on unclamped, and both values go in one clear; if the framebuffer lacks one
    // of the two attachments, glesp_clear drops that bit and still clears the other.
    values.depth = depth;
    values.stencil = (uint8_t)stencil;
    glesp_clear(ctx, GLES_FB_BIT_DEPTH_STENCIL, &values);
}
