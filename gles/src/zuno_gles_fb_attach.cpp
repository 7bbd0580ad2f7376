/* The commands that put textures and renderbuffers on a framebuffer's
 * attachment points: each checks its own arguments, makes an attach request
 * and hands it to one common path per kind, which checks the target, the
 * framebuffer and the attachment point and attaches. */
#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_priv.h"

// Turns GL attach calls into attach requests and carries them out on a framebuffer object. Name
// zero means detach: the checks that concern the object are skipped and a null instance travels
// down the same path. A nonzero name becomes an instance reference, which the call holds until the
// attach is over and gives back on error returns as well. Most texture calls check the texture
// before the shared path looks at the target, so a call with several errors reports the texture's;
// gles_framebuffer_texture and the renderbuffer call look at the framebuffer first.
#define GLESP_MSG_EXECUTION_FAILED 3u
#define GLESP_MSG_TARGET 53u
#define GLESP_MSG_TEXTURE 66u
#define GLESP_MSG_LEVEL 77u
#define GLESP_MSG_VIEWS 78u
/* GL_MAX_VIEWS_OVR. */
#define GLESP_MAX_VIEWS 4
#define GLESP_MSG_FRAMEBUFFER 95u
// Also recorded when the texture's own kind does not suit the call, even by calls that take no
// textarget.
#define GLESP_MSG_TEXTARGET 96u
#define GLESP_MSG_ATTACHMENT 97u
#define GLESP_MSG_RENDERBUFFER 99u
#define GLESP_MSG_RENDERBUFFER_TARGET 100u
// Shared by the layer, the zoffset of a 3D texture and the view range of a multiview attach.
#define GLESP_MSG_LAYER 160u
#define GLESP_MSG_PLS 179u

/* Row of GL_RGBA8: the sample selection of a level without image. */
#define GLESP_ROW_RGBA8 2u

namespace {

/* The attach request and whether GL_DEPTH_STENCIL_ATTACHMENT is accepted. */
struct glesp_request {
    // Passed by address to gles_fb_attach_object; the entry points fill in only the fields their
    // kind of attach needs.
    gles_fb_attach_request r;
    // Kept outside the request because it only steers the lookup of the attachment bit and is not
    // passed on to the attach.
    bool depth_stencil;
};

// Fields not set here start at zero, so face, slice, layer, samples and views need setting only
// where they matter. The callers pass mode 0 for a single image, 1 for gles_framebuffer_texture
// and 2 for the multiview calls.
glesp_request glesp_make_request(uint32_t mode, uint32_t level, bool depth_stencil)
{
    glesp_request q = {};
    q.r.mode = mode;
    q.r.level = level;
    q.depth_stencil = depth_stencil;
    return q;
}

/* The framebuffer of `target` that attachments may change, or null with
 * the error recorded. */
gles_framebuffer *glesp_target_fb(gles_context *ctx, GLenum target)
{
    gles_framebuffer *fb = gles_fb_for_target(ctx, target);
    if (!fb)
        return nullptr;
    // Name 0 is a default framebuffer, whose buffers come from an EGL surface and cannot be
    // replaced by attachments.
    if (fb->name == 0) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_FRAMEBUFFER);
        return nullptr;
    }
    // Pixel local storage freezes the draw framebuffer only. A different framebuffer bound for
    // reading can still be changed while it is on.
    if ((ctx->capabilities & GLES_CAP_PIXEL_LOCAL_STORAGE) && fb == ctx->fb.draw) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_PLS);
        return nullptr;
    }
    return fb;
}

/* The attachment bit, or 0 with the error recorded. */
uint32_t glesp_attachment(gles_context *ctx, GLenum attachment, bool depth_stencil)
{
    // Zero stands for a refused attachment. The error depends on why: GL_COLOR_ATTACHMENT5 is a
    // real enum beyond the four colour points and gives GL_INVALID_OPERATION, while a value
    // outside the colour range gives GL_INVALID_ENUM.
    const uint32_t bit = gles_fb_attachment_bit(attachment, 0, depth_stencil);
    if (bit == 0)
        gles_set_error(ctx,
                       attachment >= GL_COLOR_ATTACHMENT0 + 4 && attachment <= GL_COLOR_ATTACHMENT0 + 31
                           ? GLES_INVALID_OPERATION
                           : GLES_INVALID_ENUM,
                       GLESP_MSG_ATTACHMENT);
    return bit;
}

/* Attaches at `bit`; GL_DEPTH_STENCIL_ATTACHMENT attaches to depth and then,
 * when that worked, to stencil. */
void glesp_attach(gles_framebuffer *fb, uint32_t bit, uint32_t type, void *object, const gles_fb_object_ops *ops,
                  const gles_fb_attach_request *request)
{
    int result;
    // The combined bit has no point of its own, so the same object and request are used twice,
    // once for each of the two points.
    if (bit == GLES_FB_BIT_DEPTH_STENCIL) {
        result = gles_fb_attach_object(fb, GLES_FB_BIT_DEPTH, type, object, ops, request);
        if (result == 0)
            result = gles_fb_attach_object(fb, GLES_FB_BIT_STENCIL, type, object, ops, request);
    } else {
        result = gles_fb_attach_object(fb, bit, type, object, ops, request);
    }
    // The attach result goes no further than this error record; callers get nothing back and carry
    // on with their release and change note.
    if (result != 0)
        gles_set_error_from_result(fb->ctx, result);
}

/* The common texture path (instance null: detach). */
void glesp_framebuffer_texture(gles_context *ctx, gles_texture_instance *instance, GLenum target,
                               GLenum attachment, glesp_request &q)
{
    gles_framebuffer *fb = glesp_target_fb(ctx, target);
    if (!fb)
        return;
    // Clear only for GL_READ_FRAMEBUFFER. The target has passed glesp_target_fb by now, so other
    // values here are the accepted draw-side ones.
    q.r.skip_unchanged = target != GL_READ_FRAMEBUFFER;
    const uint32_t bit = glesp_attachment(ctx, attachment, q.depth_stencil);
    if (bit == 0)
        return;
    // A detach has no instance to ask, so layers and faces stay at the zero glesp_make_request
    // gave them.
    if (instance) {
        q.r.layers = instance->layers;
        q.r.faces = instance->faces;
    }
    // A detach still needs an operations table to pass on, and without an instance there is no
    // target to choose it by, so the 2D one is used.
    glesp_attach(fb, bit, GLES_FB_ATTACH_TEXTURE, instance,
                 instance ? gles_texture_fb_ops(instance->target) : gles_texture_fb_ops(GLES_TEXTURE_2D), &q.r);
    // Runs after a failed attach too, since glesp_attach does not report back.
    gles_fb_note_changed(ctx, fb);
}

/* A nonzero name's instance, or null with GL_INVALID_OPERATION (or `code`)
 * and message 66 recorded. */
gles_texture_instance *glesp_texture(gles_context *ctx, GLuint name, uint32_t code = GLES_INVALID_OPERATION)
{
    // A non-null result carries a reference that the caller must give back with glesp_release on
    // each way out.
    gles_texture_instance *instance = gles_texture_get_instance(ctx, name);
    if (!instance)
        gles_set_error(ctx, code, GLESP_MSG_TEXTURE);
    return instance;
}

// Reports a failed validation as GL_OUT_OF_MEMORY. It does not release the instance; that stays
// with the caller.
bool glesp_validate(gles_context *ctx, gles_texture_instance *instance)
{
    if (gles_texture_instance_validate(instance))
        return true;
    gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_MSG_EXECUTION_FAILED);
    return false;
}

// Accepts null so that the entry points can end the same way for an attach and a detach.
void glesp_release(gles_texture_instance *instance)
{
    if (instance)
        gles_object_release(&instance->base);
}

/* The checks glFramebufferTexture2D and its multisampled form share for a
 * nonzero texture: the instance, validated, and its face; null with the
 * error recorded. */
gles_texture_instance *glesp_texture_2d(gles_context *ctx, GLenum attachment, GLenum textarget, GLuint texture,
                                        GLint level, uint32_t *face)
{
    *face = 0;
    // The textarget decides the highest level, which is inclusive: GL_TEXTURE_2D takes levels 0 to
    // 13 and refuses 14, a cube face takes 0 to 12. These checks need no texture, so they run
    // before a reference is taken and can simply return.
    GLint max_level;
    if (textarget == GL_TEXTURE_2D) {
        max_level = 13;
    } else if (textarget >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && textarget <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z) {
        // The six cube face enums are consecutive, so the distance from POSITIVE_X is the face
        // index; NEGATIVE_Y, for example, gives face 3.
        max_level = 12;
        *face = textarget - GL_TEXTURE_CUBE_MAP_POSITIVE_X;
    } else if (ctx->api_kind == GLES_API_ES1) {
        // An ES1 context gets no further than 2D and cube faces; the multisample and external
        // targets below are enums it does not accept.
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TEXTARGET);
        return nullptr;
    } else if (textarget == GL_TEXTURE_2D_MULTISAMPLE) {
        max_level = 0;
    } else if (textarget == GL_TEXTURE_EXTERNAL_OES) {
        max_level = 13;
    } else {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TEXTARGET);
        return nullptr;
    }
    if (level < 0 || level > max_level) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_LEVEL);
        return nullptr;
    }
    gles_texture_instance *instance = glesp_texture(ctx, texture);
    if (!instance)
        return nullptr;
    bool fits;
    // Compares the kind of the texture itself with the textarget the caller named. A mismatch is
    // GL_INVALID_OPERATION, because both values are valid by themselves.
    switch (instance->target) {
    case GLES_TEXTURE_2D: fits = textarget == GL_TEXTURE_2D; break;
    case GLES_TEXTURE_CUBE: fits = textarget >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && textarget <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z; break;
    // An external texture is accepted on the first colour attachment only.
    case GLES_TEXTURE_EXTERNAL: fits = textarget == GL_TEXTURE_EXTERNAL_OES && attachment == GL_COLOR_ATTACHMENT0; break;
    case GLES_TEXTURE_2D_MS: fits = textarget == GL_TEXTURE_2D_MULTISAMPLE; break;
    case GLES_TEXTURE_3D:
    case GLES_TEXTURE_2D_ARRAY:
    case GLES_TEXTURE_2D_MS_ARRAY: fits = true; break;
    default: fits = false; break;
    }
    if (!fits) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_TEXTARGET);
        glesp_release(instance);
        return nullptr;
    }
    // From here on a reference is held, so this failure has to release it, as the mismatch above
    // does.
    if (!glesp_validate(ctx, instance)) {
        glesp_release(instance);
        return nullptr;
    }
    // The reference passes to the caller, which releases it after the attach.
    return instance;
}

/* The sample count of a multisampled render into (level, face) of layer 0:
 * 1 with *samples chosen, or 0 with the error recorded. */
int glesp_select_samples(gles_context *ctx, gles_texture_instance *instance, uint32_t level, uint32_t face,
                         int32_t *samples)
{
    // Stands in when the level has no image yet, or an image without a format, so that a sample
    // count can be chosen before the storage exists.
    gles_format_index format = GLESP_ROW_RGBA8;
    // Level, face and layer must be within the instance before they are turned into an index into
    // its images.
    if (level < instance->levels && face < instance->faces && instance->layers > 0) {
        const gles_image_instance *image = instance->images[gles_texture_image_index(instance, level, face, 0)];
        if (image && image->fb.format != GLES_FORMAT_NONE)
            format = image->fb.format;
    }
    gles_error_report report = {};
    // Reads the requested count from *samples and leaves the chosen one there, so callers must
    // store the request in it first. On refusal the report supplies both the error code and the
    // message.
    if (gles_format_select_samples(format, samples, &report))
        return 1;
    gles_set_error(ctx, report.code, report.message);
    return 0;
}

} // namespace

/* ---- Renderbuffers ---- */

void gles_framebuffer_renderbuffer(gles_context *ctx, GLenum target, GLenum attachment, GLenum renderbuffertarget,
                                   GLuint renderbuffer)
{
    gles_framebuffer *fb = glesp_target_fb(ctx, target);
    if (!fb)
        return;
    // GL_DEPTH_STENCIL_ATTACHMENT is accepted only in contexts of the ES2 kind; elsewhere it is an
    // unknown attachment.
    const uint32_t bit = glesp_attachment(ctx, attachment, ctx->api_kind == GLES_API_ES2);
    if (bit == 0)
        return;
    gles_renderbuffer_instance *instance = nullptr;
    // With renderbuffer 0 the renderbuffertarget is not looked at, and the null instance detaches
    // whatever is at the point.
    if (renderbuffer != 0) {
        if (renderbuffertarget != GL_RENDERBUFFER) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_RENDERBUFFER_TARGET);
            return;
        }
        instance = gles_renderbuffer_lookup_instance(ctx, renderbuffer);
        if (!instance) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_RENDERBUFFER);
            return;
        }
        // Done before the attach so that it works with the refreshed instance.
        gles_renderbuffer_instance_refresh(instance);
    }
    gles_fb_attach_request request = {};
    request.skip_unchanged = target != GL_READ_FRAMEBUFFER;
    glesp_attach(fb, bit, GLES_FB_ATTACH_RENDERBUFFER, instance, gles_renderbuffer_fb_ops(), &request);
    // Gives back the lookup's reference only once the attach has finished with the instance.
    if (instance)
        gles_object_release(&instance->base);
    gles_fb_note_changed(ctx, fb);
}

/* ---- Textures ---- */

void gles_framebuffer_texture2d(gles_context *ctx, GLenum target, GLenum attachment, GLenum textarget,
                                GLuint texture, GLint level)
{
    // A negative level wraps in this cast, but for a nonzero texture glesp_texture_2d refuses it
    // before the request is used. For a detach the level is not checked.
    glesp_request q = glesp_make_request(0, (uint32_t)level, ctx->api_kind == GLES_API_ES2);
    gles_texture_instance *instance = nullptr;
    if (texture != 0) {
        uint32_t face;
        instance = glesp_texture_2d(ctx, attachment, textarget, texture, level, &face);
        if (!instance)
            return;
        q.r.face = face;
    }
    glesp_framebuffer_texture(ctx, instance, target, attachment, q);
    glesp_release(instance);
}

void gles_framebuffer_texture2d_multisample(gles_context *ctx, GLenum target, GLenum attachment, GLenum textarget,
                                            GLuint texture, GLint level, GLsizei samples)
{
    // Checked ahead of everything else, so it holds for a detach as well.
    if (attachment != GL_COLOR_ATTACHMENT0) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_ATTACHMENT);
        return;
    }
    glesp_request q = glesp_make_request(0, (uint32_t)level, ctx->api_kind == GLES_API_ES2);
    gles_texture_instance *instance = nullptr;
    if (texture != 0) {
        // glesp_texture_2d would accept this textarget, so it has to be refused here: this call
        // renders multisampled into a single-sampled texture.
        if (textarget == GL_TEXTURE_2D_MULTISAMPLE) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TEXTARGET);
            return;
        }
        uint32_t face;
        instance = glesp_texture_2d(ctx, attachment, textarget, texture, level, &face);
        if (!instance)
            return;
        // A request of 0 skips the selection and stays 0 in the request, which makes the attach a
        // plain one. Other values are replaced by the count the format allows.
        int32_t chosen = samples;
        if (samples != 0 && !glesp_select_samples(ctx, instance, (uint32_t)level, face, &chosen)) {
            glesp_release(instance);
            return;
        }
        q.r.face = face;
        q.r.samples = (uint32_t)chosen;
    }
    glesp_framebuffer_texture(ctx, instance, target, GL_COLOR_ATTACHMENT0, q);
    glesp_release(instance);
}

void gles_framebuffer_texture3d(gles_context *ctx, GLenum target, GLenum attachment, GLenum textarget,
                                GLuint texture, GLint level, GLint zoffset)
{
    // This call does not accept GL_DEPTH_STENCIL_ATTACHMENT in any context kind.
    glesp_request q = glesp_make_request(0, (uint32_t)level, false);
    q.r.slice = (uint32_t)zoffset;
    gles_texture_instance *instance = nullptr;
    if (texture != 0) {
        if (textarget != GL_TEXTURE_3D) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_TEXTARGET);
            return;
        }
        if (level < 0 || level > 12) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_LEVEL);
            return;
        }
        // The offset is checked against a fixed bound, 0 to 4095, and not against the depth of
        // this texture.
        if (zoffset < 0 || zoffset > 4095) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_LAYER);
            return;
        }
        instance = glesp_texture(ctx, texture);
        if (!instance)
            return;
        if (instance->target != GLES_TEXTURE_3D) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_TEXTARGET);
            glesp_release(instance);
            return;
        }
    }
    glesp_framebuffer_texture(ctx, instance, target, attachment, q);
    glesp_release(instance);
}

void gles_framebuffer_texture_layer(gles_context *ctx, GLenum target, GLenum attachment, GLuint texture, GLint level,
                                    GLint layer)
{
    glesp_request q = glesp_make_request(0, (uint32_t)level, true);
    gles_texture_instance *instance = nullptr;
    if (texture != 0) {
        if (level < 0) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_LEVEL);
            return;
        }
        instance = glesp_texture(ctx, texture);
        if (!instance)
            return;
        int32_t max_level, max_layer;
        // The limits depend on the kind of texture, so unlike a negative level they can be checked
        // only after the lookup, with a reference to release on failure.
        switch (instance->target) {
        case GLES_TEXTURE_3D: max_level = 12; max_layer = 4095; break;
        case GLES_TEXTURE_2D_ARRAY:
        case GLES_TEXTURE_CUBE_ARRAY: max_level = 13; max_layer = 255; break;
        case GLES_TEXTURE_2D_MS_ARRAY: max_level = 0; max_layer = 255; break;
        default:
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_TEXTARGET);
            glesp_release(instance);
            return;
        }
        if (level > max_level || layer < 0 || layer > max_layer) {
            // When both level and layer are out of range, the level is the one reported.
            gles_set_error(ctx, GLES_INVALID_VALUE, level > max_level ? GLESP_MSG_LEVEL : GLESP_MSG_LAYER);
            glesp_release(instance);
            return;
        }
        switch (instance->target) {
        case GLES_TEXTURE_3D: q.r.slice = (uint32_t)layer; break;
        case GLES_TEXTURE_CUBE_ARRAY:
            // The layer of a cube array counts faces: layer 20 is face 2 of cube 3, since 20 % 6
            // is 2 and 20 / 6 is 3.
            q.r.face = (uint32_t)layer % 6;
            q.r.layer = (uint32_t)layer / 6;
            break;
        default: q.r.layer = (uint32_t)layer; break;
        }
    }
    glesp_framebuffer_texture(ctx, instance, target, attachment, q);
    glesp_release(instance);
}

void gles_framebuffer_texture(gles_context *ctx, GLenum target, GLenum attachment, GLuint texture, GLint level)
{
    // Looks up the framebuffer early so that its errors come before those of the texture. The
    // shared path repeats this and adds the pixel local storage check.
    gles_framebuffer *fb = gles_fb_for_target(ctx, target);
    if (!fb)
        return;
    if (fb->name == 0) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_FRAMEBUFFER);
        return;
    }
    glesp_request q = glesp_make_request(1, (uint32_t)level, true);
    gles_texture_instance *instance = nullptr;
    if (texture != 0) {
        if (level < 0) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_LEVEL);
            return;
        }
        // An unknown name is GL_INVALID_VALUE in this call, where the other texture calls report
        // GL_INVALID_OPERATION.
        instance = glesp_texture(ctx, texture, GLES_INVALID_VALUE);
        if (!instance)
            return;
        // The level must be one the instance has: with 5 levels, 0 to 4 pass. The cast is sound
        // because negative levels have already returned.
        const bool below = (uint32_t)level < instance->levels && instance->layers > 0 && instance->faces > 0;
        bool ok;
        switch (instance->target) {
        // A 2D texture has one image per level, so the whole-level mode falls back to mode 0; the
        // multisampled 2D case does the same.
        case GLES_TEXTURE_2D: ok = below; q.r.mode = 0; break;
        case GLES_TEXTURE_CUBE:
        case GLES_TEXTURE_3D:
        case GLES_TEXTURE_2D_ARRAY:
        case GLES_TEXTURE_CUBE_ARRAY: ok = below; break;
        case GLES_TEXTURE_2D_MS: ok = level == 0; q.r.mode = 0; break;
        case GLES_TEXTURE_2D_MS_ARRAY: ok = level == 0; break;
        default:
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_TEXTARGET);
            glesp_release(instance);
            return;
        }
        if (!ok) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_LEVEL);
            glesp_release(instance);
            return;
        }
    }
    glesp_framebuffer_texture(ctx, instance, target, attachment, q);
    glesp_release(instance);
}

namespace {

// Common to both multiview calls. A null samples pointer means the call has no samples argument
// and is treated like a count of 0.
void glesp_multiview(gles_context *ctx, GLenum target, GLenum attachment, GLuint texture, GLint level,
                     const GLsizei *samples, GLint base_view, GLsizei views)
{
    glesp_request q = glesp_make_request(2, (uint32_t)level, true);
    q.r.views = (uint32_t)views;
    gles_texture_instance *instance = nullptr;
    if (texture != 0) {
        if (level < 0) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_LEVEL);
            return;
        }
        if (views < 1 || views > GLESP_MAX_VIEWS) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_VIEWS);
            return;
        }
        if (target != GL_FRAMEBUFFER && target != GL_DRAW_FRAMEBUFFER) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_TARGET);
            return;
        }
        instance = glesp_texture(ctx, texture);
        if (!instance)
            return;
        // A nonzero message doubles as the sign that a check failed, which lets the three checks
        // share one release and return.
        uint32_t message = 0, code = GLES_INVALID_VALUE;
        if (instance->target != GLES_TEXTURE_2D_ARRAY) {
            code = GLES_INVALID_OPERATION;
            message = GLESP_MSG_TEXTARGET;
        } else if (level != 0) {
            message = GLESP_MSG_LEVEL;
        } else if (base_view < 0 || (int64_t)base_view + views > 256) {
            message = GLESP_MSG_LAYER;
        }
        if (message != 0) {
            gles_set_error(ctx, code, message);
            glesp_release(instance);
            return;
        }
        // Only level 0 passes the checks above, so the sample selection can ask about level 0,
        // face 0.
        int32_t chosen = samples ? *samples : 0;
        if (chosen != 0 && !glesp_select_samples(ctx, instance, 0, 0, &chosen)) {
            glesp_release(instance);
            return;
        }
        q.r.samples = (uint32_t)chosen;
        q.r.layer = (uint32_t)base_view;
    }
    glesp_framebuffer_texture(ctx, instance, target, attachment, q);
    glesp_release(instance);
}

} // namespace

void gles_framebuffer_texture_multiview_ovr(gles_context *ctx, GLenum target, GLenum attachment, GLuint texture,
                                            GLint level, GLint baseViewIndex, GLsizei numViews)
{
    glesp_multiview(ctx, target, attachment, texture, level, nullptr, baseViewIndex, numViews);
}

void gles_framebuffer_texture_multisample_multiview_ovr(gles_context *ctx, GLenum target, GLenum attachment,
                                                        GLuint texture, GLint level, GLsizei samples,
                                                        GLint baseViewIndex, GLsizei numViews)
{
    glesp_multiview(ctx, target, attachment, texture, level, &samples, baseViewIndex, numViews);
}
