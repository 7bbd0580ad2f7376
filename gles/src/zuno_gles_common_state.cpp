/* State operations common to both API generations: the switch of the
 * capabilities both know, colour masks, line width, pixel-store state and
 * the pack and unpack parameters transfers take from it, the stencil
 * setters of both faces, and the initial values of a new context. */
#include <fenv.h>
#include <math.h>

#include "gles/src/zuno_gles_priv.h"

// Setters here store what the application asked for and keep the state derived from it in step:
// raster and render-state records, and the access masks effective_writes, attachment_usage and
// attachment_reads. A capability change updates its bit in ctx->capabilities first and then calls
// the matching hook. Pixel-store values are checked when set, and the two get functions complete
// them with the size of one transfer. The init functions set up a new context, mostly through the
// same setters, and rely on its memory having been zeroed.
#define GLESP_MSG_PNAME 11u      /* "<pname> is not an accepted value" */
#define GLESP_MSG_WIDTH 30u      /* "<width> is negative" */
#define GLESP_MSG_ALIGNMENT 54u  /* "<alignment> is specified as other than 1, 2, 4, or 8" */
#define GLESP_MSG_PARAM 65u      /* "<param> is not an accepted value" */

#define GLESP_MAX_LINE_WIDTH 4095.9375f

/* ---- Capabilities ---- */

/* Depth writes reach the framebuffer only with the depth test on. */
static void glesp_depth_test_changed(gles_context *ctx, int enable)
{
    gles_raster_set_depth_test(ctx, enable);
    if (enable) {
        // The requested depth mask lives in its own capability bit, which this function leaves
        // alone, so switching the test off and on again brings the earlier mask back.
        uint32_t write = (ctx->capabilities & GLES_CAP_DEPTH_WRITE) != 0;
        gles_raster_set_depth_write(ctx, (int)write);
        glesp_set_bits(&ctx->effective_writes, GLES_ACCESS_DEPTH, write ? GLES_ACCESS_DEPTH : 0);
        glesp_set_bits(&ctx->attachment_reads, GLES_ACCESS_DEPTH, gles_depth_reads(ctx) ? GLES_ACCESS_DEPTH : 0);
    } else {
        gles_raster_set_depth_write(ctx, 0);
        ctx->effective_writes &= ~GLES_ACCESS_DEPTH;
        ctx->attachment_reads &= ~GLES_ACCESS_DEPTH;
    }
}

static void glesp_stencil_test_changed(gles_context *ctx, int enable)
{
    gles_raster_set_stencil_test(ctx, enable);
    uint32_t writes = 0;
    uint32_t reads = 0;
    if (enable) {
        // One access field serves both faces, so their masks are merged: 0x0F for one and 0xF0 for
        // the other give 0xFF, stored below as 0xFF0000. With the test off both values stay 0,
        // which clears the field.
        writes = (ctx->stencil_write_masks[0] | ctx->stencil_write_masks[1]) & 0xFFu;
        reads = gles_raster_stencil_reads(ctx) ? 0xFFu : 0;
    }
    glesp_set_bits(&ctx->effective_writes, GLES_ACCESS_STENCIL, writes << 16);
    glesp_set_bits(&ctx->attachment_reads, GLES_ACCESS_STENCIL, reads << 16);
}

// Returns 1 when the capability was handled, including a call that changes nothing, and 0 when it
// is not known here. No GL error is recorded for an unknown one; that is left to the caller.
int gles_set_common_capability(gles_context *ctx, GLenum cap, int enable)
{
    uint32_t bit = gles_common_capability_bit(cap);
    if (!bit) {
        if (cap != GL_BLEND && cap != GL_FRAMEBUFFER_SRGB_EXT)
            return 0;
        // These two are switched per draw buffer and have no common bit, so the plain enable sets
        // every buffer's own switch.
        for (uint32_t n = 0; n < GLES_DRAW_BUFFERS; ++n) {
            if (cap == GL_BLEND)
                gles_blend_set_enabled_indexed(ctx, n, enable);
            else
                gles_srgb_write_set_indexed(ctx, n, enable);
        }
        return 1;
    }

    uint32_t old = ctx->capabilities;
    glesp_set_bits(&ctx->capabilities, bit, enable ? bit : 0);
    // An unchanged bit skips the hooks, which relies on the derived state already matching the
    // bit.
    if (ctx->capabilities == old)
        return 1;
    switch (cap) {
    case GL_CULL_FACE: gles_apply_cull(ctx, enable); break;
    case GL_DITHER: gles_set_dither(ctx, enable); break;
    case GL_POLYGON_OFFSET_FILL: gles_set_polygon_offset_fill(ctx, enable); break;
    case GL_SCISSOR_TEST: gles_set_scissor_test(ctx, enable); break;
    case GL_DEPTH_TEST:
        // Without HAS_DEPTH only the capability bit changes and the raster state and access masks
        // stay as they are; the stencil case below works the same way.
        if (ctx->capabilities & GLES_CAP_HAS_DEPTH)
            glesp_depth_test_changed(ctx, enable);
        break;
    case GL_STENCIL_TEST:
        if (ctx->capabilities & GLES_CAP_HAS_STENCIL)
            glesp_stencil_test_changed(ctx, enable);
        break;
    case GL_SAMPLE_ALPHA_TO_COVERAGE:
        if (ctx->capabilities & GLES_CAP_MULTISAMPLED) {
            /* Alpha to coverage applies while rasterization is multisampled. */
            uint8_t *t = cstate_render_state_map(&ctx->render_block)->descriptor;
            // The old byte is kept so that the unmap reports a change only if there was one. The
            // enable bit 0x02 is touched only while bit 0x01 of byte 0x22 is set, yet the unmap
            // runs either way to pair with the map.
            uint8_t before = t[0x26];
            if (t[0x22] & 0x01)
                t[0x26] = (uint8_t)((t[0x26] & ~0x02) | (enable ? 0x02 : 0));
            cstate_render_state_unmap(&ctx->render_block, t[0x26] != before);
        }
        break;
    case GL_SAMPLE_COVERAGE:
        if (ctx->capabilities & GLES_CAP_MULTISAMPLED) {
            cstate_render_block *block = cstate_render_state_map(&ctx->render_block);
            // The mask update is an argument of the unmap, so it runs while the block is still
            // mapped, and its result becomes the changed flag.
            cstate_render_state_unmap(&ctx->render_block, gles_raster_update_sample_mask(ctx, block, 0));
        }
        break;
    default: /* GL_DEBUG_OUTPUT(_SYNCHRONOUS): the debug output reads the bits */
        break;
    }
    return 1;
}

/* ---- Colour masks, blend barrier, stencil ---- */

void gles_color_mask(gles_context *ctx, GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha)
{
    // Any nonzero GLboolean counts as on. Red and blue give m = 5, and 5 * 0x1111 = 0x5555 repeats
    // those four bits for each of the four draw buffers.
    uint32_t m = (red != 0) | (green != 0) << 1 | (blue != 0) << 2 | (alpha != 0) << 3;
    uint32_t all = m * 0x1111u; /* the mask of every draw buffer */
    glesp_set_bits(&ctx->effective_writes, 0xFFFFu, all);
    // Clears build their mask from attachment_usage, so it has to change together with
    // effective_writes.
    glesp_set_bits(&ctx->attachment_usage, 0xFFFFu, all);
    gles_color_mask_all(ctx, m);
}

/* Blending reads the framebuffer coherently: a barrier needs no work. */
void gles_blend_barrier(gles_context *ctx)
{
    ZUNO_UNUSED(ctx);
}

void gles_stencil_func(gles_context *ctx, GLenum func, GLint ref, GLuint mask)
{
    gles_stencil_func_separate(ctx, GL_FRONT_AND_BACK, func, ref, mask);
}

void gles_stencil_mask(gles_context *ctx, GLuint mask)
{
    gles_stencil_mask_separate(ctx, GL_FRONT_AND_BACK, mask);
}

void gles_stencil_op(gles_context *ctx, GLenum fail, GLenum zfail, GLenum zpass)
{
    gles_stencil_op_separate(ctx, GL_FRONT_AND_BACK, fail, zfail, zpass);
}

/* ---- Line width ---- */

/* The width rounded to the nearest integer, ties to even, whatever the
 * thread's rounding mode. */
static float glesp_round_to_nearest(float width)
{
    int mode = fegetround();
    if (mode == FE_TONEAREST)
        return nearbyintf(width);
    // nearbyintf follows the thread's rounding mode, so the mode is switched for this one call and
    // put back for the caller. 2.5 gives 2 and 3.5 gives 4.
    fesetround(FE_TONEAREST);
    float rounded = nearbyintf(width);
    fesetround(mode);
    return rounded;
}

void gles_update_line_width(gles_context *ctx)
{
    float width = ctx->line_width;
    // ff_state is tested before the query because a new context gets here from its first step,
    // before the step that sets up the ES 1.x fixed-function state.
    int smooth = ctx->api_kind == GLES_API_ES1 && ctx->ff_state && gles1_state_is_enabled(ctx, GL_LINE_SMOOTH);
    if (!smooth) {
        width = glesp_round_to_nearest(width);
        // 0.3 rounds to 0 and is raised to 1; 5000 is cut to 4095.9375. Smooth ES 1.x lines skip
        // both the rounding and the limits.
        width = width < 1.0f ? 1.0f : width > GLESP_MAX_LINE_WIDTH ? GLESP_MAX_LINE_WIDTH : width;
    }
    // The effective width of a new context is 0, so its first update, with width 1, gets past this
    // test and is programmed.
    if (width == ctx->line_width_effective)
        return;
    ctx->line_width_effective = width;
    if (ctx->api_kind == GLES_API_ES2)
        gles_raster_set_line_width(ctx, width);
}

/* width x 65536 toward zero, saturated to the signed 32-bit range. */
static int32_t glesp_to_fixed(float width)
{
    double fixed = (double)width * 65536.0;
    // The limits are tested before the cast, since converting an out-of-range double to int32_t is
    // undefined. 1.5 gives 98304, while 40000 would give 2621440000 and so becomes INT32_MAX.
    if (fixed >= 2147483647.0)
        return INT32_MAX;
    if (fixed <= -2147483648.0)
        return INT32_MIN;
    return (int32_t)fixed;
}

void gles_line_width(gles_context *ctx, GLfloat width)
{
    if (!(width > 0.0f)) { /* NaN too */
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_WIDTH);
        return;
    }
    // The width is kept unrounded; only line_width_effective is rounded, so the update can be
    // repeated from the original value when line smoothing changes.
    ctx->line_width = width;
    ctx->line_width_fixed = glesp_to_fixed(width);
    gles_update_line_width(ctx);
}

/* ---- Pixel store ---- */

/* The field a pixel-store pname sets; null for an unknown pname. */
static uint32_t *glesp_pixel_store_field(gles_context *ctx, GLenum pname)
{
    switch (pname) {
    case GL_PACK_ROW_LENGTH: return &ctx->pack.row_length;
    case GL_PACK_SKIP_ROWS: return &ctx->pack.skip_rows;
    case GL_PACK_SKIP_PIXELS: return &ctx->pack.skip_pixels;
    case GL_PACK_ALIGNMENT: return &ctx->pack.alignment;
    case GL_UNPACK_ROW_LENGTH: return &ctx->unpack.row_length;
    case GL_UNPACK_SKIP_ROWS: return &ctx->unpack.skip_rows;
    case GL_UNPACK_SKIP_PIXELS: return &ctx->unpack.skip_pixels;
    case GL_UNPACK_IMAGE_HEIGHT: return &ctx->unpack.image_height;
    case GL_UNPACK_SKIP_IMAGES: return &ctx->unpack.skip_images;
    case GL_UNPACK_ALIGNMENT: return &ctx->unpack.alignment;
    default: return nullptr;
    }
}

void gles_pixel_store(gles_context *ctx, GLenum pname, GLint param)
{
    int alignment = pname == GL_PACK_ALIGNMENT || pname == GL_UNPACK_ALIGNMENT;
    uint32_t *field = glesp_pixel_store_field(ctx, pname);
    // ES 1.x accepts just the two alignment names, so the others are refused there although their
    // fields exist.
    if (!field || (ctx->api_kind == GLES_API_ES1 && !alignment)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return;
    }
    if (param < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, alignment ? GLESP_MSG_ALIGNMENT : GLESP_MSG_PARAM);
        return;
    }
    // Zero is refused for an alignment but accepted for the other parameters; a row length or
    // unpack image height of 0 stands for the size of the transfer.
    if (alignment && param != 1 && param != 2 && param != 4 && param != 8) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_ALIGNMENT);
        return;
    }
    *field = (uint32_t)param;
}

void gles_get_pack_params(gles_context *ctx, gles_transfer_params *out, uint32_t width, uint32_t height)
{
    *out = ctx->pack;
    // A row length of 0 means rows as wide as the transfer: width 64 gives 64, while a set length
    // of 100 stays 100.
    if (out->row_length == 0)
        out->row_length = width;
    // Packing is handled as a single image, so the height is the transfer's own and no images are
    // skipped.
    out->image_height = height;
    out->skip_images = 0;
}

void gles_get_unpack_params(gles_context *ctx, gles_transfer_params *out, uint32_t width, uint32_t height)
{
    *out = ctx->unpack;
    if (out->row_length == 0)
        out->row_length = width;
    // Image height and skipped images count only for 3D uploads, so upload_3d must be set before
    // this call. With a stored image height of 32 and a transfer height of 16, a 2D upload gets 16
    // and a 3D upload keeps 32.
    if (!ctx->upload_3d) {
        out->image_height = height;
        out->skip_images = 0;
    } else if (out->image_height == 0) {
        out->image_height = height;
    }
}

void gles_noop_hook(gles_context *ctx, uint32_t value)
{
    ZUNO_UNUSED(ctx);
    ZUNO_UNUSED(value);
}

/* ---- Initial state ---- */

void gles_blend_state_init(gles_context *ctx)
{
    glesp_set_bits(&ctx->effective_writes, 0xFFFFu, 0xFFFFu);
    glesp_set_bits(&ctx->attachment_usage, 0xFFFFu, 0xFFFFu);
    // Assigned whole, which also clears the depth and stencil bits, so this init has to run before
    // gles_depth_stencil_state_init.
    ctx->attachment_reads = 0xFFFFu;
    gles_color_mask_all(ctx, 0xF);
    gles_blend_equation(ctx, GL_FUNC_ADD);
    gles_blend_func(ctx, GL_ONE, GL_ZERO);
    gles_set_common_capability(ctx, GL_DITHER, 1);
}

void gles_depth_stencil_state_init(gles_context *ctx)
{
    // The capability switch programs the depth and stencil tests only while these bits are set; a
    // new context starts with both.
    ctx->capabilities |= GLES_CAP_HAS_DEPTH | GLES_CAP_HAS_STENCIL;
    gles_depth_mask(ctx, GL_TRUE);
    gles_depth_func(ctx, GL_LESS);
    gles_stencil_mask_separate(ctx, GL_FRONT_AND_BACK, 0xFFFFFFFFu);
    gles_stencil_func_separate(ctx, GL_FRONT_AND_BACK, GL_ALWAYS, 0, 0xFFFFFFFFu);
    gles_stencil_op_separate(ctx, GL_FRONT_AND_BACK, GL_KEEP, GL_KEEP, GL_KEEP);
}

void gles_pixel_store_init(gles_context *ctx)
{
    // The other fields stay 0 from the zeroed context, which the get functions read as the
    // transfer's own size.
    ctx->pack.alignment = 4;
    ctx->unpack.alignment = 4;
}

void gles_raster_state_init(gles_context *ctx)
{
    gles_front_face(ctx, GL_CCW);
    gles_cull_face(ctx, GL_BACK);
    ctx->line_width = 1.0f;
    // 1.0 in 16.16, the value glesp_to_fixed would give for the width above.
    ctx->line_width_fixed = 0x10000;
    gles_update_line_width(ctx);
    gles_polygon_offset(ctx, 0.0f, 0.0f);
    ctx->sample_mask = 0xFFFFu;
    ctx->sample_coverage = 1.0f;
}
