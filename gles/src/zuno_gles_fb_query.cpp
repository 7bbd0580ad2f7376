/* Framebuffer queries: glGetFramebufferAttachmentParameteriv, the default
 * parameters of framebuffers without attachments (glFramebufferParameteri,
 * glGetFramebufferParameteriv) and the sample positions of
 * glGetMultisamplefv. */
#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_limits.h"
#include "gles/src/zuno_gles_priv.h"

#define GLESP_MSG_PNAME 11u
#define GLESP_MSG_INDEX 12u
#define GLESP_MSG_WIDTH_NEGATIVE 30u
#define GLESP_MSG_HEIGHT_NEGATIVE 31u
#define GLESP_MSG_OUTPUT_NULL 61u
#define GLESP_MSG_PARAM 65u
#define GLESP_MSG_DIMENSIONS 80u
#define GLESP_MSG_NOT_ATTACHED 92u
#define GLESP_MSG_ATTACHMENT 97u
#define GLESP_MSG_NOT_FOR_ATTACHMENT 98u
#define GLESP_MSG_SAMPLES 163u
#define GLESP_MSG_DEPTH_STENCIL 168u
#define GLESP_MSG_DEFAULT_FB 184u
#define GLESP_MSG_DEFAULT_OBJECT 204u
#define GLESP_MSG_LAYERS_NEGATIVE 298u
#define GLESP_MSG_LAYERS 299u

/* Row of GL_RGBA8: the sample selection of default parameters. */
#define GLESP_ROW_RGBA8 2u
// Inclusive limit for the default width and height: 8192 is accepted, 8193 is rejected.
#define GLESP_MAX_SIZE 8192
// Inclusive limit for the default layer count, so 256 itself is still accepted.
#define GLESP_MAX_LAYERS 256

namespace {

/* The format row and word of what an attachment shows. */
void glesp_attachment_format(const gles_fb_attachment &a, uint32_t *format, cobj_pixel_format *word)
{
    *format = a.format;
    *word = a.pixel_format;
    // Textures and renderbuffers are asked for their image at query time, so the format words
    // copied into the attachment matter only for the other types. An object without an image ends
    // up as GLES_FORMAT_NONE with word 0, which the size queries report as 0.
    if (a.type == GLES_FB_ATTACH_TEXTURE || a.type == GLES_FB_ATTACH_RENDERBUFFER) {
        const gles_fb_image *image = a.ops->get_image(a.object, &a, 0);
        *format = image ? image->format : (uint32_t)GLES_FORMAT_NONE;
        *word = image ? image->pixel_format : 0;
    }
    // Formats up to the last row take the hardware word that belongs to the row. A format beyond
    // it keeps the word found above, and that word is then the only description of its channels.
    if (*format != GLES_FORMAT_NONE && *format <= GLES_FORMAT_LAST_ROW)
        *word = gles_format_get_hw_format(*format, *word);
}

// Returns 0 if either the instance or the object behind it is null. Call it only for texture and
// renderbuffer attachments, because the cast assumes that the object pointer refers to a
// gles_object_instance.
uint32_t glesp_object_name(const gles_fb_attachment &a)
{
    const gles_object_instance *instance = static_cast<const gles_object_instance *>(a.object);
    return instance && instance->object ? instance->object->name : 0;
}

/* The value of a format pname (1 with *value set), or 0 for other pnames. */
int glesp_format_value(const gles_fb_attachment &a, GLenum pname, GLint *value)
{
    uint32_t format;
    cobj_pixel_format word;
    glesp_attachment_format(a, &format, &word);
    // Separates formats that have a row, whose flags say which channels exist, from formats
    // described by their word alone. Most of the cases below choose their source by this.
    const bool row = format != GLES_FORMAT_NONE && format <= GLES_FORMAT_LAST_ROW;
    const uint32_t flags = gles_format_flags(format);
    // A row without the flag reports 0 bits even if its hardware word has bits in that channel, so
    // a format without alpha does not expose padding. A format that has no row skips the flag test
    // and reads the word directly.
    auto channel = [&](uint32_t c, uint32_t flag) -> GLint {
        return format == GLES_FORMAT_NONE || (row && !(flags & flag)) ? 0 : (GLint)gles_format_get_channel_bits(word, c);
    };
    switch (pname) {
    // For a row the sRGB flag decides, otherwise bit 20 of the format word does. Without any
    // format the answer is GL_LINEAR.
    case GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING:
        *value = (row && (flags & GLES_FORMAT_FLAG_SRGB)) || (!row && format != GLES_FORMAT_NONE && (word & (1ull << 20)))
                     ? GL_SRGB
                     : GL_LINEAR;
        return 1;
    case GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE:
        *value = format == GLES_FORMAT_NONE ? 0 : (GLint)gles_component_type_enum(gles_format_component_type(format, word));
        return 1;
    case GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE: *value = channel(0, GLES_FORMAT_FLAG_HAS_RGB); return 1;
    case GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE: *value = channel(1, GLES_FORMAT_FLAG_HAS_RGB); return 1;
    case GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE: *value = channel(2, GLES_FORMAT_FLAG_HAS_RGB); return 1;
    case GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE: *value = channel(3, GLES_FORMAT_FLAG_HAS_ALPHA); return 1;
    // Depth is read from channel 0 of the word, the same channel that red uses, so the flag test
    // is what keeps a colour format from reporting its red bits as depth.
    case GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE:
        *value = row && (flags & GLES_FORMAT_FLAG_HAS_DEPTH) ? (GLint)gles_format_get_channel_bits(word, 0) : 0;
        return 1;
    // Stencil does not come from the word: the listed rows report a fixed 8 bits if their flags
    // confirm stencil, and every other format reports 0.
    case GL_FRAMEBUFFER_ATTACHMENT_STENCIL_SIZE:
        *value = (format == 14 || format == 18 || format == 19 || format == 21 || format == 22) &&
                         (flags & GLES_FORMAT_FLAG_HAS_STENCIL)
                     ? 8
                     : 0;
        return 1;
    case GL_FRAMEBUFFER_ATTACHMENT_LAYERED: *value = format == GLES_FORMAT_NONE ? 0 : a.layered; return 1;
    // Returning 0 without touching *value lets the caller go on to the pnames that describe the
    // attached object.
    default: return 0;
    }
}

// Answers the object pnames of a texture attachment. The caller has already handled the object
// type and, where they are allowed, the format pnames. On an error *params keeps its old content.
void glesp_texture_value(gles_context *ctx, const gles_fb_attachment &a, GLenum pname, GLint *params)
{
    const uint32_t target = a.ops->target;
    switch (pname) {
    case GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME: *params = (GLint)glesp_object_name(a); return;
    case GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL: *params = a.level; return;
    // The face is an offset from the positive X enum, so face 2 gives
    // GL_TEXTURE_CUBE_MAP_POSITIVE_Y. Cube map arrays give 0 here and report their face as part of
    // the layer instead.
    case GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_CUBE_MAP_FACE:
        *params = target == GL_TEXTURE_CUBE_MAP ? (GLint)(GL_TEXTURE_CUBE_MAP_POSITIVE_X + a.face) : 0;
        return;
    case GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LAYER:
        /* The layer as glFramebufferTextureLayer named it. */
        switch (target) {
        // A 3D texture keeps its selected depth in the slice field, not in the layer field that
        // the array targets use.
        case GL_TEXTURE_3D: *params = (GLint)a.slice; return;
        case GL_TEXTURE_2D_ARRAY:
        case GL_TEXTURE_2D_MULTISAMPLE_ARRAY: *params = (GLint)a.layer; return;
        // Cube map arrays count layer-faces, six to a cube: layer 2 with face 3 is reported as 2 *
        // 6 + 3 = 15.
        case GL_TEXTURE_CUBE_MAP_ARRAY: *params = (GLint)(a.layer * 6 + a.face); return;
        default: *params = 0; return;
        }
    case GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_SAMPLES_EXT: *params = (GLint)a.samples; return;
    case GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_NUM_VIEWS_OVR: *params = (GLint)a.views; return;
    // Without views there is no base view to name, so this is an error, whereas the view count
    // above simply reports 0.
    case GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_BASE_VIEW_INDEX_OVR:
        if (a.views == 0) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_ATTACHED);
            return;
        }
        *params = (GLint)a.layer;
        return;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_NOT_FOR_ATTACHMENT); return;
    }
}

} // namespace

// Arguments are checked in the order target, attachment, output pointer, depth and stencil
// pairing, and pname last; the first failure decides the error. An error leaves *params unwritten.
void gles_get_framebuffer_attachment_parameteriv(gles_context *ctx, GLenum target, GLenum attachment, GLenum pname,
                                                 GLint *params)
{
    gles_framebuffer *fb = gles_fb_for_target(ctx, target);
    if (!fb)
        return;
    // Chooses between two rule sets. If false, only three attachment points are accepted, the
    // default framebuffer is refused and the format pnames are not answered. If true, the wider
    // set of points, the default framebuffer and the format pnames are available.
    const bool es2 = ctx->api_kind == GLES_API_ES2;
    const bool default_fb = fb->name == 0;
    uint32_t bit;
    if (!es2) {
        if (attachment != GL_COLOR_ATTACHMENT0 && attachment != GL_DEPTH_ATTACHMENT &&
            attachment != GL_STENCIL_ATTACHMENT) {
            gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_ATTACHMENT);
            return;
        }
        if (default_fb) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_DEFAULT_FB);
            return;
        }
        bit = gles_fb_attachment_bit(attachment, 0, 0);
    } else if (default_fb) {
        // On the default framebuffer GL_BACK stands for the first colour point. GL_COLOR is forced
        // to 0 before the shared lookup can see it, so it ends in the invalid enum error below.
        bit = attachment == GL_BACK ? GLES_FB_BIT_COLOR0 : attachment == GL_COLOR ? 0u : gles_fb_attachment_bit(attachment, 1, 0);
    } else {
        bit = gles_fb_attachment_bit(attachment, 0, 1);
    }
    if (bit == 0) {
        // Colour attachments 4 to 31 are valid enums beyond the supported points, so on a named
        // framebuffer they give an invalid operation. Anything else that is unknown gives an
        // invalid enum.
        const bool numbered = !default_fb && attachment >= GL_COLOR_ATTACHMENT0 + 4 && attachment <= GL_COLOR_ATTACHMENT0 + 31;
        gles_set_error(ctx, numbered && es2 ? GLES_INVALID_OPERATION : GLES_INVALID_ENUM, GLESP_MSG_ATTACHMENT);
        return;
    }
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    const gles_fb_attachment *a = gles_fb_get_attachment(fb, bit);
    // The combined point stands for two attachments, so it has no single component type, and it
    // can be queried only while both halves agree.
    if (bit == GLES_FB_BIT_DEPTH_STENCIL) {
        if (pname == GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_FOR_ATTACHMENT);
            return;
        }
        const gles_fb_attachment &depth = fb->points[GLES_FB_POINT_DEPTH], &stencil = fb->points[GLES_FB_POINT_STENCIL];
        // The objects are compared only when the points hold textures or renderbuffers. For other
        // types equal types are enough, so two empty points pass and are treated as not attached
        // below.
        const bool objects = depth.type == GLES_FB_ATTACH_TEXTURE || depth.type == GLES_FB_ATTACH_RENDERBUFFER;
        if (depth.type != stencil.type || (objects && depth.object != stencil.object)) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_DEPTH_STENCIL);
            return;
        }
    }
    const bool attached = a->type != GLES_FB_ATTACH_NONE;
    if (es2) {
        // Format pnames are tried first, and only on an attached point. A result of 0 means that
        // the pname is about the object and falls through to the code below.
        if (attached && glesp_format_value(*a, pname, params))
            return;
        // An empty point still answers its type and name; any other pname, even an unknown one, is
        // an invalid operation here.
        if (!attached) {
            if (pname == GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE)
                *params = GL_NONE;
            else if (pname == GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME)
                *params = 0;
            else
                gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_ATTACHED);
            return;
        }
    }
    if (pname == GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE) {
        switch (a->type) {
        case GLES_FB_ATTACH_TEXTURE: *params = GL_TEXTURE; return;
        case GLES_FB_ATTACH_RENDERBUFFER: *params = GL_RENDERBUFFER; return;
        case GLES_FB_ATTACH_WINDOW: *params = es2 ? GL_FRAMEBUFFER_DEFAULT : GL_NONE; return;
        default: *params = GL_NONE; return;
        }
    }
    switch (a->type) {
    case GLES_FB_ATTACH_TEXTURE: glesp_texture_value(ctx, *a, pname, params); return;
    // A renderbuffer has no level, face or layer, so its name is the only object pname left to
    // answer.
    case GLES_FB_ATTACH_RENDERBUFFER:
        if (pname == GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME) {
            *params = (GLint)glesp_object_name(*a);
            return;
        }
        break;
    default: break;
    }
    gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_NOT_FOR_ATTACHMENT);
}

/* ---- Default parameters ---- */

namespace {

/* The named framebuffer bound to `target`, or null with the error
 * recorded. */
gles_framebuffer *glesp_named_fb(gles_context *ctx, GLenum target)
{
    gles_framebuffer *fb = gles_fb_for_target(ctx, target);
    // Name 0 marks the default framebuffer, which has no settable default parameters. The setter
    // and the getter both go through this check.
    if (fb && fb->name == 0) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_DEFAULT_OBJECT);
        return nullptr;
    }
    return fb;
}

} // namespace

// Each case validates before it stores, so a rejected value leaves the previous one in place.
// Cases that end in break go on to the re-evaluation after the switch.
void gles_framebuffer_parameteri(gles_context *ctx, GLenum target, GLenum pname, GLint param)
{
    gles_framebuffer *fb = glesp_named_fb(ctx, target);
    if (!fb)
        return;
    switch (pname) {
    case GL_FRAMEBUFFER_DEFAULT_WIDTH:
    case GL_FRAMEBUFFER_DEFAULT_HEIGHT:
        // Zero is accepted. A width of -1 reports the negative width message, and 9000 reports the
        // dimensions message for either pname.
        if (param < 0 || param > GLESP_MAX_SIZE) {
            gles_set_error(ctx, GLES_INVALID_VALUE,
                           param > GLESP_MAX_SIZE                   ? GLESP_MSG_DIMENSIONS
                           : pname == GL_FRAMEBUFFER_DEFAULT_WIDTH ? GLESP_MSG_WIDTH_NEGATIVE
                                                                   : GLESP_MSG_HEIGHT_NEGATIVE);
            return;
        }
        (pname == GL_FRAMEBUFFER_DEFAULT_WIDTH ? fb->default_width : fb->default_height) = (uint32_t)param;
        break;
    case GL_FRAMEBUFFER_DEFAULT_LAYERS:
        if (param < 0 || param > GLESP_MAX_LAYERS) {
            gles_set_error(ctx, GLES_INVALID_VALUE, param < 0 ? GLESP_MSG_LAYERS_NEGATIVE : GLESP_MSG_LAYERS);
            return;
        }
        fb->default_layers = (uint32_t)param;
        break;
    case GL_FRAMEBUFFER_DEFAULT_SAMPLES: {
        if (param > gles_limit_max_samples()) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_SAMPLES);
            return;
        }
        // Starts as the requested count and is then adjusted by the sample selection; a request of
        // 0 skips the selection and stays 0. Both values are stored, because the query has to
        // return the requested one.
        int32_t selected = param;
        if (param != 0) {
            // The selection writes its failure into this local report, so the error has to be
            // passed to the context here.
            gles_error_report report = {};
            if (!gles_format_select_samples(GLESP_ROW_RGBA8, &selected, &report)) {
                gles_set_error(ctx, report.code, report.message);
                return;
            }
        }
        fb->default_samples = (uint8_t)param;
        fb->default_samples_selected = (uint8_t)selected;
        break;
    }
    case GL_FRAMEBUFFER_DEFAULT_FIXED_SAMPLE_LOCATIONS:
        if (param != 0 && param != 1) {
            gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_PARAM);
            return;
        }
        fb->default_fixed_locations = (uint8_t)param;
        // Returns instead of breaking, so a change of the fixed locations neither flushes the
        // framebuffer nor marks it stale.
        return;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME); return;
    }
    /* The default size is evaluated again at the next use. */
    if (!fb->stale && fb->attachment_mask == 0) {
        // Runs only while the framebuffer has no attachments and is not stale yet. It must come
        // before stale is set below, since that would make the condition false.
        const int result = gles_fb_flush(fb, 1, 0);
        if (result != 0) {
            gles_set_error_from_result(ctx, result);
            return;
        }
    }
    // With attachments present the new value is only stored; the framebuffer is neither marked
    // stale nor reported as changed.
    if (fb->attachment_mask == 0) {
        fb->stale = 1;
        gles_fb_note_changed(ctx, fb);
    }
}

void gles_get_framebuffer_parameteriv(gles_context *ctx, GLenum target, GLenum pname, GLint *params)
{
    gles_framebuffer *fb = glesp_named_fb(ctx, target);
    if (!fb)
        return;
    // The pointer is checked before the pname, so a null pointer with an unknown pname reports the
    // invalid value.
    if (!params) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    switch (pname) {
    case GL_FRAMEBUFFER_DEFAULT_WIDTH: *params = (GLint)fb->default_width; return;
    case GL_FRAMEBUFFER_DEFAULT_HEIGHT: *params = (GLint)fb->default_height; return;
    case GL_FRAMEBUFFER_DEFAULT_LAYERS: *params = (GLint)fb->default_layers; return;
    // Returns the count as requested, not the selected one: if 3 was requested and 4 selected, the
    // result is 3.
    case GL_FRAMEBUFFER_DEFAULT_SAMPLES: *params = fb->default_samples; return;
    case GL_FRAMEBUFFER_DEFAULT_FIXED_SAMPLE_LOCATIONS: *params = fb->default_fixed_locations; return;
    default: gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME); return;
    }
}

/* ---- Sample positions ---- */

namespace {

/* Offsets from the pixel centre in sixteenths of a pixel: the standard
 * patterns of 4, 8 and 16 samples. */
const int8_t glesp_pattern_4[4][2] = { { -2, -6 }, { 6, -2 }, { -6, 2 }, { 2, 6 } };
// Each pair is x, y. Sample 0 is { 1, -3 }, which is 0.0625, -0.1875 from the centre and gives the
// position 0.5625, 0.3125 if nothing is flipped or rotated.
const int8_t glesp_pattern_8[8][2] = { { 1, -3 }, { -1, 3 }, { 5, 1 }, { -3, -5 },
                                       { -5, 5 }, { -7, -1 }, { 3, 7 }, { 7, -7 } };
// Offsets reach from -8 to 7, so -8 lies on the pixel edge: it gives 0.0, or 1.0 once its sign is
// flipped.
const int8_t glesp_pattern_16[16][2] = { { 1, 1 },   { -1, -3 }, { -3, 2 }, { 4, -1 },  { -5, -2 }, { 2, 5 },
                                         { 5, 3 },   { 3, -5 },  { -2, 6 }, { 0, -7 },  { -4, -6 }, { -6, 4 },
                                         { -8, 0 },  { 7, -4 },  { 6, 7 },  { -7, -8 } };

} // namespace

// Looks up the offset for the sample count of the draw framebuffer, turns it to match the
// framebuffer's orientation and moves it from the pixel centre to the 0 to 1 range.
void gles_fb_get_sample_position(gles_context *ctx, GLenum pname, GLuint index, GLfloat *val)
{
    if (pname != GL_SAMPLE_POSITION) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_PNAME);
        return;
    }
    gles_framebuffer *fb = ctx->fb.draw;
    const uint32_t samples =
        fb && gles_fb_check_completeness(fb) == GL_FRAMEBUFFER_COMPLETE ? fb->samples : 0;
    // A missing or incomplete framebuffer counts as 0 samples, so every index fails here. Past
    // this point fb is not null and the index fits the pattern table of its sample count.
    if (index >= samples) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_INDEX);
        return;
    }
    // A null output is ignored without an error, but only after the index has been checked.
    if (!val)
        return;
    float x, y;
    switch (samples) {
    case 1: x = y = 0.0f; break;
    case 4: x = glesp_pattern_4[index][0] / 16.0f; y = glesp_pattern_4[index][1] / 16.0f; break;
    case 8: x = glesp_pattern_8[index][0] / 16.0f; y = glesp_pattern_8[index][1] / 16.0f; break;
    case 16: x = glesp_pattern_16[index][0] / 16.0f; y = glesp_pattern_16[index][1] / 16.0f; break;
    default: return;
    }
    // The flip must come before the rotation. Sample 0 of 4 is -0.125, -0.375; flipped and then
    // rotated by 1 it becomes 0.375, 0.125, while the reverse order would give -0.375, -0.125.
    if (fb->y_inverted)
        y = -y;
    float rx, ry;
    // The low two bits count quarter turns. The offsets are still relative to the pixel centre, so
    // a turn only swaps and negates them.
    switch (fb->rotation & 3u) {
    case 0: rx = x; ry = y; break;
    case 1: rx = y; ry = -x; break;
    case 2: rx = -x; ry = -y; break;
    default: rx = -y; ry = x; break;
    }
    // The half pixel is added last, because the flip and the rotation work only on offsets around
    // the centre.
    val[0] = rx + 0.5f;
    val[1] = ry + 0.5f;
}
