/* Capability switches and hints of ES 2.0+ contexts (their slots of the
 * per-API operations table), the indexed blend enables, the sample mask,
 * the minimum sample-shading value, and the ES 2.0+ part of a new
 * context's state. The switches both APIs know go to the common switch. */
#include "gles/src/zuno_gles_priv.h"

#define GLESP_MSG_INDEX 12u  /* "<index> is invalid" */
#define GLESP_MSG_MODE 28u   /* "<mode> is not an accepted value" */
#define GLESP_MSG_CAP 50u    /* "<cap> is not one of the accepted values" */
#define GLESP_MSG_TARGET 53u /* "<target> is not an accepted value" */

/* Re-derives the sample mask of the raster record while the draw
 * framebuffer is multisampled. */
static void glesp_sample_mask_changed(gles_context *ctx)
{
    if (!(ctx->capabilities & GLES_CAP_MULTISAMPLED))
        return;
    cstate_render_block *block = cstate_render_state_map(&ctx->render_block);
    cstate_render_state_unmap(&ctx->render_block, gles_raster_update_sample_mask(ctx, block, 0));
}

/* Sets or clears `bit`; 1 when it changed. */
static int glesp_switch(gles_context *ctx, uint32_t bit, int enable)
{
    uint32_t old = ctx->capabilities;
    glesp_set_flag(&ctx->capabilities, bit, enable);
    return ctx->capabilities != old;
}

static void glesp_capability(gles_context *ctx, GLenum cap, int enable)
{
    /* Applications repeat their switches every frame: an unchanged one
     * stops here. */
    uint32_t bit = gles2_capability_bit(cap);
    if (!bit)
        bit = gles_common_capability_bit(cap);
    if (bit && ((ctx->capabilities & bit) != 0) == (enable != 0))
        return;
    switch (cap) {
    case GL_SAMPLE_SHADING:
        if (glesp_switch(ctx, GLES_CAP_SAMPLE_SHADING, enable))
            ctx->draw_flags |= GLES_DRAW_FLAG_PER_SAMPLE;
        return;
    case GL_RASTERIZER_DISCARD:
        if (glesp_switch(ctx, GLES_CAP_RASTERIZER_DISCARD, enable))
            glesp_set_flag(&ctx->draw_flags, GLES_DRAW_FLAG_DISCARD, enable);
        return;
    case GL_PRIMITIVE_RESTART_FIXED_INDEX:
        glesp_switch(ctx, GLES_CAP_PRIMITIVE_RESTART, enable);
        return;
    case GL_SAMPLE_MASK:
        if (glesp_switch(ctx, GLES_CAP_SAMPLE_MASK, enable))
            glesp_sample_mask_changed(ctx);
        return;
    case GL_SHADER_PIXEL_LOCAL_STORAGE_EXT:
        /* The framebuffer code decides and records why it refuses. */
        if (gles_set_pixel_local_storage(ctx, enable))
            glesp_switch(ctx, GLES_CAP_PIXEL_LOCAL_STORAGE, enable);
        return;
    case GL_FETCH_PER_SAMPLE_QXR:
        if (glesp_switch(ctx, GLES_CAP_FETCH_PER_SAMPLE, enable))
            ctx->draw_flags |= GLES_DRAW_FLAG_PER_SAMPLE;
        return;
    case GL_BLEND_ADVANCED_COHERENT_KHR:
        glesp_switch(ctx, GLES_CAP_BLEND_COHERENT, enable);
        return;
    default:
        if (!gles_set_common_capability(ctx, cap, enable))
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_CAP);
        return;
    }
}

void gles2_enable(gles_context *ctx, GLenum cap)
{
    glesp_capability(ctx, cap, 1);
}

void gles2_disable(gles_context *ctx, GLenum cap)
{
    glesp_capability(ctx, cap, 0);
}

static void glesp_blend_indexed(gles_context *ctx, GLenum target, GLuint index, int enable)
{
    if (target != GL_BLEND) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_CAP);
        return;
    }
    if (index >= GLES_DRAW_BUFFERS) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INDEX);
        return;
    }
    gles_blend_set_enabled_indexed(ctx, index, enable);
}

void gles_enablei(gles_context *ctx, GLenum target, GLuint index)
{
    glesp_blend_indexed(ctx, target, index, 1);
}

void gles_disablei(gles_context *ctx, GLenum target, GLuint index)
{
    glesp_blend_indexed(ctx, target, index, 0);
}

void gles2_hint(gles_context *ctx, GLenum target, GLenum mode)
{
    if (mode != GL_DONT_CARE && mode != GL_FASTEST && mode != GL_NICEST) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_MODE);
        return;
    }
    switch (target) {
    case GL_GENERATE_MIPMAP_HINT: ctx->hints[0] = mode; return;
    case GL_FRAGMENT_SHADER_DERIVATIVE_HINT: ctx->hints[1] = mode; return;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET); return;
    }
}

void gles_sample_maski(gles_context *ctx, GLuint maskNumber, GLbitfield mask)
{
    if (maskNumber != 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INDEX);
        return;
    }
    ctx->sample_mask = mask;
    if (ctx->capabilities & GLES_CAP_SAMPLE_MASK)
        glesp_sample_mask_changed(ctx);
}

void gles_min_sample_shading(gles_context *ctx, GLfloat value)
{
    ctx->min_sample_shading = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f; /* NaN gives 0 */
    ctx->draw_flags |= GLES_DRAW_FLAG_PER_SAMPLE;
}

void gles_state_init_es2(gles_context *ctx)
{
    gles_vertex_state_init_defaults(ctx);
    ctx->hints[0] = GL_DONT_CARE;
    ctx->hints[1] = GL_DONT_CARE;
    ctx->sample_mask = 0xFFFFFFFFu;
    ctx->capabilities |= GLES_CAP_BLEND_COHERENT;
}

void gles_state_term_es2(gles_context *ctx)
{
    ZUNO_UNUSED(ctx);
}
