/* glInvalidateFramebuffer, glInvalidateSubFramebuffer and
 * glDiscardFramebufferEXT: the content of whole attachments of a complete
 * framebuffer is dropped from its frame, so that the frame manager neither
 * keeps nor writes it back. A rectangle that leaves part of the framebuffer
 * out is accepted and ignored. */
#include "gles/src/zuno_gles_priv.h"

#define GLESP_MSG_TARGET 53u
#define GLESP_MSG_INPUT_NULL 59u
#define GLESP_MSG_ATTACHMENT 97u
#define GLESP_MSG_COUNT_NEGATIVE 158u

namespace {

/* The attached points the list names, as framebuffer bits; 0 with *ok
 * cleared after recording an error. */
uint32_t glesp_collect(gles_context *ctx, gles_framebuffer *fb, GLsizei count, const GLenum *attachments, bool *ok)
{
    *ok = false;
    if (count < 0) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_COUNT_NEGATIVE);
        return 0;
    }
    if (count > 0 && !attachments) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INPUT_NULL);
        return 0;
    }
    uint32_t bits = 0;
    for (GLsizei i = 0; i < count; ++i) {
        const GLenum attachment = attachments[i];
        const uint32_t bit = gles_fb_attachment_bit(attachment, fb->name == 0, 1);
        if (bit == 0) {
            const bool numbered = fb->name != 0 && attachment >= GL_COLOR_ATTACHMENT0 + 4 &&
                                  attachment <= GL_COLOR_ATTACHMENT0 + 31;
            gles_set_error(ctx, numbered ? GLES_INVALID_OPERATION : GLES_INVALID_ENUM, GLESP_MSG_ATTACHMENT);
            return 0;
        }
        bits |= bit & fb->attachment_mask;
    }
    *ok = true;
    return bits;
}

/* Drops the content of the collected points, depth first, of a complete
 * framebuffer. */
void glesp_invalidate(gles_context *ctx, gles_framebuffer *fb, uint32_t bits)
{
    if (bits == 0 || !fb->manager || gles_fb_check_completeness(fb) != GL_FRAMEBUFFER_COMPLETE)
        return;
    for (uint32_t bit = 1; bit <= GLES_FB_BITS_COLOR; bit <<= 1) {
        if (!(bits & bit))
            continue;
        const gles_fb_attachment *a = gles_fb_get_attachment(fb, bit);
        const int result = cframe_manager_invalidate_attachment(fb->manager, a->kind, a->index);
        if (result != 0) {
            gles_set_error_from_result(ctx, result);
            return;
        }
    }
}

void glesp_invalidate_list(gles_context *ctx, gles_framebuffer *fb, GLsizei count, const GLenum *attachments)
{
    if (!fb)
        return;
    bool ok;
    const uint32_t bits = glesp_collect(ctx, fb, count, attachments, &ok);
    if (ok)
        glesp_invalidate(ctx, fb, bits);
}

} // namespace

void gles_invalidate_framebuffer(gles_context *ctx, GLenum target, GLsizei numAttachments, const GLenum *attachments)
{
    glesp_invalidate_list(ctx, gles_fb_for_target(ctx, target), numAttachments, attachments);
}

void gles_invalidate_sub_framebuffer(gles_context *ctx, GLenum target, GLsizei numAttachments,
                                     const GLenum *attachments, GLint x, GLint y, GLsizei width, GLsizei height)
{
    gles_framebuffer *fb = gles_fb_for_target(ctx, target);
    if (!fb)
        return;
    if (numAttachments >= 0 && (numAttachments == 0 || attachments)) {
        if (!gles_check_size_args(ctx, width, height))
            return;
    }
    bool ok;
    const uint32_t bits = glesp_collect(ctx, fb, numAttachments, attachments, &ok);
    if (!ok)
        return;
    /* Only a rectangle over the whole framebuffer drops anything (its
     * size is known once it is complete). */
    if (gles_fb_check_completeness(fb) != GL_FRAMEBUFFER_COMPLETE)
        return;
    if (x > 0 || y > 0 || (int64_t)x + width < (int64_t)fb->max_width || (int64_t)y + height < (int64_t)fb->max_height)
        return;
    glesp_invalidate(ctx, fb, bits);
}

void gles_discard_framebuffer(gles_context *ctx, GLenum target, GLsizei numAttachments, const GLenum *attachments)
{
    if (target != GL_FRAMEBUFFER) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TARGET);
        return;
    }
    glesp_invalidate_list(ctx, ctx->fb.draw, numAttachments, attachments);
}
