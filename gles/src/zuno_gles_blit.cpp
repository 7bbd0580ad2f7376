/* glBlitFramebuffer: a rectangle of the read framebuffer's colour buffer
 * copied, scaled and filtered, into the draw framebuffer's colour targets,
 * its depth into depth and its stencil into stencil. Each target gets a
 * region copy of the draw frame manager, which samples the source
 * attachment at the four corners of the destination rectangle, so the blit
 * becomes one more operation of the draw framebuffer's frame (a copy over
 * the whole attachment loads nothing of it). A multisampled source is
 * resolved first: the read frame manager writes the region of its
 * attachment into a single-sampled surface, whose pass averages each
 * pixel's samples, and that surface is what the copies sample. */
#include <fenv.h>
#include <math.h>
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

#define GLESP_MSG_MASK 33u
#define GLESP_MSG_INCOMPLETE 95u
#define GLESP_MSG_LINEAR_DEPTH_STENCIL 192u
#define GLESP_MSG_FILTER 193u
#define GLESP_MSG_LINEAR_INTEGER 194u
#define GLESP_MSG_RESOLVE_FORMAT 195u
#define GLESP_MSG_INTEGER_TYPES 196u
#define GLESP_MSG_SAME_BUFFER 198u
#define GLESP_MSG_DEPTH_FORMAT 199u
#define GLESP_MSG_STENCIL_FORMAT 201u
#define GLESP_MSG_RESOLVE_RECT 202u
#define GLESP_MSG_DRAW_MULTISAMPLED 203u
#define GLESP_MSG_BUFFER 206u
#define GLESP_MSG_VIEWS 305u

namespace {

/* Component classes: fixed point and float count as one. */
enum : uint32_t { CLASS_NORMAL = 0, CLASS_UINT = 1, CLASS_SINT = 2 };

uint32_t component_class(const gles_fb_attachment *a)
{
    switch (gles_format_component_type(a->format, a->pixel_format)) {
    case GLES_COMPONENT_UINT: return CLASS_UINT;
    case GLES_COMPONENT_SINT: return CLASS_SINT;
    default: return CLASS_NORMAL;
    }
}

/* Points of one format and pixel word share their component class: the
 * format lookups behind it are left out. */
bool same_format(const gles_fb_attachment *a, const gles_fb_attachment *b)
{
    return a->format == b->format && a->pixel_format == b->pixel_format;
}

bool is_yuv(const gles_fb_attachment *a)
{
    return a->format == GLES_FORMAT_EXTERNAL_YUV && cobj_format_is_yuv(a->pixel_format);
}

/* Whether two points show the same image. Window points are the same
 * buffer only within one frame manager (one EGL surface). */
bool attachments_equal(const gles_framebuffer *fa, const gles_fb_attachment *a, const gles_framebuffer *fb,
                       const gles_fb_attachment *b)
{
    if (a->type != b->type)
        return false;
    if (a->type == GLES_FB_ATTACH_WINDOW)
        return fa->manager == fb->manager && a->kind == b->kind;
    return a->object == b->object && a->level == b->level && a->face == b->face && a->slice == b->slice &&
           a->layer == b->layer;
}

/* The colour point a framebuffer bit names, or null. */
gles_fb_attachment *colour_point(gles_framebuffer *fb, uint32_t bit)
{
    if (!(bit & GLES_FB_BITS_COLOR) || !(fb->attachment_mask & bit))
        return nullptr;
    gles_fb_attachment *a = gles_fb_get_attachment(fb, bit);
    return a && a->type != GLES_FB_ATTACH_NONE ? a : nullptr;
}

/* Depth (bit 1) or stencil (bit 2) of both sides: the mask bit kept, or
 * dropped when a side has none; false after recording an error. */
bool check_depth_stencil(gles_context *ctx, uint32_t bit, uint32_t message, uint32_t *mask)
{
    gles_framebuffer *read = ctx->fb.read, *draw = ctx->fb.draw;
    if (!(read->attachment_mask & bit) || !(draw->attachment_mask & bit)) {
        *mask &= ~bit;
        return true;
    }
    const gles_fb_attachment *s = gles_fb_get_attachment(read, bit), *d = gles_fb_get_attachment(draw, bit);
    if (attachments_equal(read, s, draw, d)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_SAME_BUFFER);
        return false;
    }
    const bool yuv = is_yuv(s) || is_yuv(d);
    if (s->format != d->format ||
        (yuv && !cobj_format_is_copy_compatible(s->pixel_format, d->pixel_format, 0))) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, message);
        return false;
    }
    return true;
}

/* Rounds to the nearest integer, ties to even, whatever rounding mode the
 * application set. */
struct nearest_rounding {
    int saved;
    nearest_rounding() : saved(fegetround()) { fesetround(FE_TONEAREST); }
    ~nearest_rounding() { fesetround(saved); }
    static int64_t round(double v) { return (int64_t)nearbyint(v); }
};

/* Clips source edges s0 < s1 (destination d0, d1) to [lo, hi]; the moved
 * destination edges follow proportionally. False when no part of the
 * source lies within [lo, hi]: its edges would cross, and the destination
 * edges would land outside the rectangle the application named. */
bool clip_axis(int64_t s[2], int64_t d[2], int64_t lo, int64_t hi)
{
    if (s[0] > s[1]) {
        int64_t t = s[0];
        s[0] = s[1], s[1] = t;
        t = d[0];
        d[0] = d[1], d[1] = t;
    }
    const double span = (double)(s[1] - s[0]), dspan = (double)(d[1] - d[0]);
    int64_t nd0 = d[0], nd1 = d[1];
    if (s[0] < lo)
        nd0 = d[0] + nearest_rounding::round((double)(lo - s[0]) / span * dspan);
    if (s[1] > hi)
        nd1 = d[0] + nearest_rounding::round((double)(hi - s[0]) / span * dspan);
    s[0] = s[0] < lo ? lo : s[0];
    s[1] = s[1] > hi ? hi : s[1];
    d[0] = nd0 < nd1 ? nd0 : nd1;
    d[1] = nd0 < nd1 ? nd1 : nd0;
    return s[0] < s[1];
}

/* The source coordinate of destination edge `e` on the line through
 * (d0, s0) and (d1, s1). */
float source_at(int64_t e, int64_t d0, int64_t d1, int64_t s0, int64_t s1)
{
    return (float)((double)s0 + (double)(e - d0) / (double)(d1 - d0) * (double)(s1 - s0));
}

/* The corner order of a draw surface's rotation code. */
constexpr uint8_t CORNER_ORDER[4][4] = { { 0, 1, 2, 3 }, { 1, 3, 0, 2 }, { 3, 2, 1, 0 }, { 2, 0, 3, 1 } };

/* A corner of the read framebuffer's GL space in its surface's pixels. */
void to_read_surface(const gles_framebuffer *fb, float *x, float *y)
{
    const float w = (float)fb->width, h = (float)fb->height, gx = *x, gy = *y;
    const bool inv = fb->y_inverted != 0;
    switch (fb->rotation & 3u) {
    case 0: *y = inv ? h - gy : gy; break;
    case 1: *x = w - gy, *y = inv ? h - gx : gx; break;
    case 2: *x = w - gx, *y = inv ? gy : h - gy; break;
    default: *x = gy, *y = inv ? gx : h - gx; break;
    }
}

/* Framebuffer bits of the points in the order the frame manager's
 * attachments are visited: colour 3 down to 0, stencil, depth. */
constexpr uint32_t POINT_ORDER[6] = { GLES_FB_BIT_COLOR0 << 3, GLES_FB_BIT_COLOR0 << 2, GLES_FB_BIT_COLOR0 << 1,
                                      GLES_FB_BIT_COLOR0,      GLES_FB_BIT_STENCIL,     GLES_FB_BIT_DEPTH };

/* The width and height of an attached point's image in the surface's
 * orientation; a window point has the framebuffer's. */
void point_size(const gles_framebuffer *fb, const gles_fb_attachment *a, int64_t *w, int64_t *h)
{
    const gles_fb_image *image = a->type == GLES_FB_ATTACH_TEXTURE || a->type == GLES_FB_ATTACH_RENDERBUFFER
                                     ? a->ops->get_image(a->object, a, 0)
                                     : nullptr;
    *w = image ? image->width : fb->width;
    *h = image ? image->height : fb->height;
}

/* The smallest width and height of the points of `mask` in GL orientation:
 * the area every one of them can hold. */
void attachments_bounds(const gles_framebuffer *fb, uint32_t mask, int64_t *width, int64_t *height)
{
    *width = fb->width, *height = fb->height;
    bool first = true;
    for (uint32_t bit : POINT_ORDER) {
        if (!(mask & fb->attachment_mask & bit))
            continue;
        int64_t w, h;
        point_size(fb, gles_fb_get_attachment(const_cast<gles_framebuffer *>(fb), bit), &w, &h);
        if (fb->rotation & 1u) {
            const int64_t t = w;
            w = h, h = t;
        }
        *width = first || w < *width ? w : *width;
        *height = first || h < *height ? h : *height;
        first = false;
    }
}

/* Attachments of a framebuffer that do not take part in a blit but are
 * smaller than its region: the frame manager's copy, which renders every
 * attachment of its frame over the region, must not reach past them, so
 * they leave the frame manager for the blit and come back after it. */
struct prepared_list {
    gles_fb_attachment *points[6];
    uint32_t count;
};

/* 0, or the result of the flush or detach that failed (what was detached
 * is declared again). */
int prepare_attachments(gles_framebuffer *fb, uint32_t taking_part, const cframe_rect &region, prepared_list *list)
{
    list->count = 0;
    for (uint32_t bit : POINT_ORDER) {
        if ((taking_part & bit) || !(fb->attachment_mask & bit))
            continue;
        gles_fb_attachment *a = gles_fb_get_attachment(fb, bit);
        int64_t w, h;
        point_size(fb, a, &w, &h);
        if (w < (int64_t)region.x1 || h < (int64_t)region.y1)
            list->points[list->count++] = a;
    }
    if (list->count == 0)
        return 0;
    int result = gles_fb_flush(fb, 1, 0);
    for (uint32_t i = 0; i < list->count && result == 0; ++i) {
        gles_fb_attachment *a = list->points[i];
        result = cframe_manager_set_attachment(fb->manager, a->kind, a->index, nullptr, nullptr, nullptr, 0, 0);
        if (result != 0) {
            list->count = i;
            for (uint32_t k = 0; k < i; ++k)
                gles_fb_declare_attachment(fb, list->points[k]);
        }
    }
    if (result != 0)
        list->count = 0;
    return result;
}

/* Ends the blit's frame and declares the detached attachments again with
 * their current images: 0 or the first failure. */
int release_prepared(gles_framebuffer *fb, prepared_list *list)
{
    if (list->count == 0)
        return 0;
    int result = gles_fb_flush(fb, 1, 0);
    for (uint32_t i = 0; i < list->count; ++i) {
        const int declared = gles_fb_declare_attachment(fb, list->points[i]);
        result = result != 0 ? result : declared;
    }
    list->count = 0;
    return result < 0 ? 3 : result;
}

/* Copies attachment `index` of `kind` of the read framebuffer into the
 * draw framebuffer's targets of that kind: the selected colour targets,
 * or its depth or stencil. `from` is the source region of a resolve
 * (null otherwise), and the corners are then relative to its 32-aligned
 * corner. A nonzero result on failure. */
int copy_attachment(gles_context *ctx, gles_framebuffer *read, gles_framebuffer *draw, uint32_t kind, uint32_t index,
                    const cframe_rect &rect, const float corners[8], bool linear, const cframe_rect *from)
{
    cobj_surface_instance *source = nullptr;
    cdeps_tracker *tracker = nullptr;
    /* A resolved source is written by the read frame manager's pass: the
     * copies order after it on the GPU through a tracker that lists the
     * pass as its writer. Each copy takes the pass's event into the draw
     * frame's dependencies when it is recorded, so the tracker is done
     * with once they are. */
    cdeps_tracker resolved;
    int result = 0;
    if (from) {
        source = gles_fb_read_back_region(ctx, read, kind, index, from, &resolved, &result);
        tracker = source ? &resolved : nullptr;
    } else {
        result = cframe_manager_get_attachment(read->manager, kind, index, 0, 0, &source, &tracker);
    }
    if (result == 0 && !source)
        result = 3;
    if (result == 0) {
        cobj_surface_view view;
        cobj_surface_view_init(&view, source);
        /* The slice of a 3D image the read framebuffer names (a resolved
         * source holds only that one). */
        const uint32_t slice = from ? 0u : cframe_manager_get_attachment_level(read->manager, kind, index, 0);
        if (slice != 0) {
            view.z = slice;
            view.depth = 1;
        }
        for (uint32_t i = 0; i < 4 && result == 0; ++i) {
            if (kind == CFRAME_KIND_COLOUR ? !colour_point(draw, (GLES_FB_BIT_COLOR0 << i) & draw->draw_mask) : i > 0)
                continue;
            const uint32_t level = cframe_manager_get_layer_word(draw->manager, kind, i, 0);
            result = cframe_manager_copy_into_attachment(draw->manager, &view, kind, level, i, 0, tracker, &rect,
                                                         corners, linear ? 1u : 0u);
        }
        cobj_surface_view_term(&view);
    }
    if (tracker == &resolved)
        cdeps_tracker_detach(&resolved);
    if (source)
        cobj_surface_instance_release(source);
    return result;
}

/* Copies the buffers of `bits`: the read colour buffer into every
 * selected draw target, depth into depth, stencil into stencil. */
void run(gles_context *ctx, uint32_t bits, bool linear, const GLint c[8])
{
    if (!gles_fb_validate_read(ctx) || !gles_fb_prepare_draw(ctx))
        return;
    gles_framebuffer *read = ctx->fb.read, *draw = ctx->fb.draw;
    nearest_rounding mode;
    const uint32_t source_mask =
        (bits & GLES_FB_BIT_DEPTH_STENCIL) | (bits & GLES_FB_BITS_COLOR ? read->read_buffer : 0u);
    const uint32_t destination_mask = (bits & GLES_FB_BIT_DEPTH_STENCIL) | (bits & draw->draw_mask);
    /* Within one frame manager the source is an attachment of the frame
     * that renders the copy: it bounds the destination too. */
    const uint32_t taking_part = destination_mask | (read->manager == draw->manager ? source_mask : 0u);
    int64_t source_w, source_h, destination_w, destination_h;
    attachments_bounds(read, source_mask, &source_w, &source_h);
    attachments_bounds(draw, taking_part, &destination_w, &destination_h);

    /* The source clipped to the read attachments; the destination follows. */
    int64_t sx[2] = { c[0], c[2] }, dx[2] = { c[4], c[6] }, sy[2] = { c[1], c[3] }, dy[2] = { c[5], c[7] };
    if (!clip_axis(sx, dx, 0, source_w) || !clip_axis(sy, dy, 0, source_h))
        return;
    int64_t box[4] = { dx[0], dy[0], dx[1], dy[1] };
    if (ctx->capabilities & GLES_CAP_SCISSOR_TEST) {
        const gles_rect &s = ctx->viewport.scissor;
        box[0] = box[0] > s.x0 ? box[0] : s.x0, box[1] = box[1] > s.y0 ? box[1] : s.y0;
        box[2] = box[2] < s.x1 ? box[2] : s.x1, box[3] = box[3] < s.y1 ? box[3] : s.y1;
    }
    box[0] = box[0] > 0 ? box[0] : 0, box[1] = box[1] > 0 ? box[1] : 0;
    box[2] = box[2] < destination_w ? box[2] : destination_w;
    box[3] = box[3] < destination_h ? box[3] : destination_h;
    if (box[0] >= box[2] || box[1] >= box[3])
        return;

    /* Corners: the command's rectangles ordered by the destination, each
     * source coordinate moving with its destination coordinate. */
    const bool fx = c[4] > c[6], fy = c[5] > c[7];
    const int64_t ox[4] = { fx ? c[6] : c[4], fx ? c[4] : c[6], fx ? c[2] : c[0], fx ? c[0] : c[2] };
    const int64_t oy[4] = { fy ? c[7] : c[5], fy ? c[5] : c[7], fy ? c[3] : c[1], fy ? c[1] : c[3] };
    const float left = source_at(box[0], ox[0], ox[1], ox[2], ox[3]);
    const float right = source_at(box[2], ox[0], ox[1], ox[2], ox[3]);
    const float bottom = source_at(box[1], oy[0], oy[1], oy[2], oy[3]);
    const float top = source_at(box[3], oy[0], oy[1], oy[2], oy[3]);
    const float gl_corners[4][2] = { { left, bottom }, { left, top }, { right, bottom }, { right, top } };

    const int32_t in[4] = { (int32_t)box[0], (int32_t)box[1], (int32_t)(box[2] - box[0]), (int32_t)(box[3] - box[1]) };
    int32_t out[4];
    gles_fb_rotate_rect(ctx, 0, in, out);
    const cframe_rect rect = { (uint32_t)out[0], (uint32_t)out[1], (uint32_t)(out[0] + out[2]),
                               (uint32_t)(out[1] + out[3]) };
    float corners[8];
    const uint32_t inv = draw->y_inverted ? 1u : 0u;
    const uint8_t *order = CORNER_ORDER[draw->rotation & 3u];
    for (uint32_t i = 0; i < 4; ++i) {
        const float *from = gl_corners[order[i ^ inv]];
        corners[2 * i] = from[0], corners[2 * i + 1] = from[1];
        to_read_surface(read, &corners[2 * i], &corners[2 * i + 1]);
    }

    /* A resolve reads the region of the read surface the corners span,
     * within the clipped source; the corners become relative to its
     * 32-aligned corner, where the resolved surface starts. */
    cframe_rect from = {};
    const bool resolve = read->samples > 1;
    if (resolve) {
        const int32_t clipped[4] = { (int32_t)sx[0], (int32_t)sy[0], (int32_t)(sx[1] - sx[0]),
                                     (int32_t)(sy[1] - sy[0]) };
        int32_t s[4];
        gles_fb_rotate_rect(ctx, 1, clipped, s);
        const float lo_x = fminf(corners[0], corners[6]), hi_x = fmaxf(corners[0], corners[6]);
        const float lo_y = fminf(corners[1], corners[7]), hi_y = fmaxf(corners[1], corners[7]);
        const int64_t box_x0 = (int64_t)floorf(lo_x), box_y0 = (int64_t)floorf(lo_y);
        const int64_t box_x1 = (int64_t)ceilf(hi_x), box_y1 = (int64_t)ceilf(hi_y);
        const int64_t x0 = box_x0 > s[0] ? box_x0 : s[0], y0 = box_y0 > s[1] ? box_y0 : s[1];
        const int64_t x1 = box_x1 < (int64_t)s[0] + s[2] ? box_x1 : (int64_t)s[0] + s[2];
        const int64_t y1 = box_y1 < (int64_t)s[1] + s[3] ? box_y1 : (int64_t)s[1] + s[3];
        if (x0 >= x1 || y0 >= y1)
            return;
        from = { (uint32_t)x0, (uint32_t)y0, (uint32_t)x1, (uint32_t)y1 };
        for (uint32_t i = 0; i < 4; ++i)
            corners[2 * i] -= (float)(from.x0 & ~31u), corners[2 * i + 1] -= (float)(from.y0 & ~31u);
    }

    /* A resolve reads the region back through the read frame manager's
     * pass, which a smaller point outside the blit would cut short: such
     * points leave the read frame manager too (which flushes it). */
    prepared_list read_prepared = {}, prepared = {};
    int result = resolve ? prepare_attachments(read, source_mask, from, &read_prepared) : 0;
    if (result == 0 && read_prepared.count == 0)
        result = gles_fb_flush(read, 1, 0);
    if (result == 0)
        result = prepare_attachments(draw, taking_part, rect, &prepared);
    if (result != 0) {
        release_prepared(read, &read_prepared); /* the first failure is the one reported */
        gles_set_error_from_result(ctx, result);
        return;
    }
    const cframe_rect *region = resolve ? &from : nullptr;
    if (bits & GLES_FB_BITS_COLOR)
        result = copy_attachment(ctx, read, draw, CFRAME_KIND_COLOUR,
                                 gles_fb_get_attachment(read, read->read_buffer)->index, rect, corners, linear,
                                 region);
    if (result == 0 && (bits & GLES_FB_BIT_DEPTH))
        result = copy_attachment(ctx, read, draw, CFRAME_KIND_DEPTH, 0, rect, corners, false, region);
    if (result == 0 && (bits & GLES_FB_BIT_STENCIL))
        result = copy_attachment(ctx, read, draw, CFRAME_KIND_STENCIL, 0, rect, corners, false, region);
    const int released = release_prepared(draw, &prepared);
    const int read_released = release_prepared(read, &read_prepared);
    result = result != 0 ? result : released != 0 ? released : read_released;
    if (result != 0)
        gles_set_error_from_result(ctx, result);
}

} // namespace

void gles_blit_framebuffer(gles_context *ctx, GLint srcX0, GLint srcY0, GLint srcX1, GLint srcY1, GLint dstX0,
                           GLint dstY0, GLint dstX1, GLint dstY1, GLbitfield mask, GLenum filter)
{
    if (mask & ~(GLbitfield)(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_MASK);
        return;
    }
    if (filter != GL_NEAREST && filter != GL_LINEAR) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_FILTER);
        return;
    }
    gles_framebuffer *read = ctx->fb.read, *draw = ctx->fb.draw;
    if (gles_fb_check_completeness(read) != GL_FRAMEBUFFER_COMPLETE ||
        gles_fb_check_completeness(draw) != GL_FRAMEBUFFER_COMPLETE) {
        gles_set_error(ctx, GLES_INVALID_FRAMEBUFFER_OPERATION, GLESP_MSG_INCOMPLETE);
        return;
    }
    const bool linear = filter == GL_LINEAR;
    if (linear && (mask & (GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT))) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_LINEAR_DEPTH_STENCIL);
        return;
    }
    uint32_t bits = (mask & GL_DEPTH_BUFFER_BIT ? GLES_FB_BIT_DEPTH : 0u) |
                    (mask & GL_STENCIL_BUFFER_BIT ? GLES_FB_BIT_STENCIL : 0u);
    if (mask & GL_COLOR_BUFFER_BIT) {
        const gles_fb_attachment *s = colour_point(read, read->read_buffer);
        bool any = false;
        for (uint32_t i = 0; i < 4 && s; ++i)
            any = any || colour_point(draw, (GLES_FB_BIT_COLOR0 << i) & draw->draw_mask);
        if (s && any) {
            bits |= GLES_FB_BITS_COLOR;
            if (linear && component_class(s) != CLASS_NORMAL) {
                gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_LINEAR_INTEGER);
                return;
            }
            for (uint32_t i = 0; i < 4; ++i) {
                const gles_fb_attachment *d = colour_point(draw, (GLES_FB_BIT_COLOR0 << i) & draw->draw_mask);
                uint32_t message = 0;
                if (!d)
                    continue;
                if (attachments_equal(read, s, draw, d))
                    message = GLESP_MSG_SAME_BUFFER;
                else if (read->samples > 1)
                    /* The same format, whatever the two surfaces' layouts. */
                    message = cobj_format_is_copy_compatible(s->pixel_format, d->pixel_format, nullptr)
                                  ? 0 : GLESP_MSG_RESOLVE_FORMAT;
                else if (is_yuv(s) || is_yuv(d))
                    message = GLESP_MSG_BUFFER;
                else if (!same_format(s, d) && component_class(s) != component_class(d))
                    message = GLESP_MSG_INTEGER_TYPES;
                if (message) {
                    gles_set_error(ctx, GLES_INVALID_OPERATION, message);
                    return;
                }
            }
        }
    }
    if ((bits & GLES_FB_BIT_DEPTH) && !check_depth_stencil(ctx, GLES_FB_BIT_DEPTH, GLESP_MSG_DEPTH_FORMAT, &bits))
        return;
    if ((bits & GLES_FB_BIT_STENCIL) &&
        !check_depth_stencil(ctx, GLES_FB_BIT_STENCIL, GLESP_MSG_STENCIL_FORMAT, &bits))
        return;
    if (read->samples > 1 &&
        (srcX0 != dstX0 || srcY0 != dstY0 || srcX1 != dstX1 || srcY1 != dstY1)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_RESOLVE_RECT);
        return;
    }
    if (read->view_count > 1) {
        gles_set_error(ctx, GLES_INVALID_FRAMEBUFFER_OPERATION, GLESP_MSG_VIEWS);
        return;
    }
    if (draw->samples > 1) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_DRAW_MULTISAMPLED);
        return;
    }
    if (bits == 0 || dstX0 == dstX1 || dstY0 == dstY1 || srcX0 == srcX1 || srcY0 == srcY1)
        return;
    const GLint c[8] = { srcX0, srcY0, srcX1, srcY1, dstX0, dstY0, dstX1, dstY1 };
    run(ctx, bits, linear, c);
}
