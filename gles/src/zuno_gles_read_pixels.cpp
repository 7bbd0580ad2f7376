/* glReadPixels and glReadnPixels: the checks, the format and type rules
 * with the implementation's read format, and the read itself, which ends
 * the read framebuffer's frame, waits for its writes and converts the
 * rectangle into the destination, walking it so that rotated and
 * y-inverted surfaces come out upright. */
#include <string.h>

#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_priv.h"
#include "gles/src/zuno_gles_transfer.h"
#include "surface/include/zuno_cobj_copy.h"

#define GLESP_MSG_TYPE 29u
#define GLESP_MSG_FORMAT 34u
#define GLESP_MSG_COMBINATION 35u
#define GLESP_MSG_OUTPUT_NULL 61u
#define GLESP_MSG_YUV_TARGET 67u
#define GLESP_MSG_INVALID_FRAMEBUFFER 95u
#define GLESP_MSG_SAMPLES 163u
#define GLESP_MSG_TOO_SMALL 170u
#define GLESP_MSG_NO_READ_BUFFER 190u
#define GLESP_MSG_NO_READ_ATTACHMENT 244u
#define GLESP_MSG_VIEWS 305u
/* The tracker access kind of a copy pass's write, and of the frame a
 * copy from a window orders after. */
#define GLESP_READ_COPY_ACCESS 19

namespace {

/* The read framebuffer's attachment named by its read buffer, or null. */
gles_fb_attachment *glesp_read_attachment(gles_framebuffer *fb)
{
    if (!fb || fb->read_buffer == 0)
        return nullptr;
    gles_fb_attachment *a = gles_fb_get_attachment(fb, fb->read_buffer);
    return a && a->type != GLES_FB_ATTACH_NONE ? a : nullptr;
}

bool glesp_is_yuv(const gles_fb_attachment *a)
{
    return a->format == GLES_FORMAT_EXTERNAL_YUV && cobj_format_is_yuv(a->pixel_format);
}

bool glesp_is_srgb(const gles_fb_attachment *a)
{
    if (a->format <= GLES_FORMAT_LAST_ROW)
        return (gles_format_flags(a->format) & GLES_FORMAT_FLAG_SRGB) != 0;
    return (a->pixel_format & (1ull << 20)) != 0;
}

bool glesp_read_fb_complete(gles_context *ctx)
{
    gles_framebuffer *fb = ctx->fb.read;
    if (fb && gles_fb_check_completeness(fb) == GL_FRAMEBUFFER_COMPLETE)
        return true;
    gles_set_error(ctx, GLES_INVALID_FRAMEBUFFER_OPERATION, GLESP_MSG_INVALID_FRAMEBUFFER);
    return false;
}

/* The component class of the read attachment: 1 fixed-point (also when
 * unknown), 3 float, 4 unsigned and 5 signed integer. */
uint32_t glesp_component_class(const gles_fb_attachment *a)
{
    const uint32_t type = a ? gles_format_component_type(a->format, a->pixel_format) : 0;
    return type == GLES_COMPONENT_NONE || type == GLES_COMPONENT_SNORM ? (uint32_t)GLES_COMPONENT_UNORM : type;
}

bool glesp_format_listed(const gles_context *ctx, GLenum format)
{
    switch (format) {
    case GL_RGBA:
    case GL_BGRA_EXT:
    case GL_RED:
    case GL_ALPHA:
    case GL_RGB:
    case GL_LUMINANCE:
    case GL_LUMINANCE_ALPHA:
    case GL_RG: return true;
    case GL_RED_INTEGER:
    case GL_RG_INTEGER:
    case GL_RGB_INTEGER:
    case GL_RGBA_INTEGER: return ctx->api_kind == GLES_API_ES2;
    default: return false;
    }
}

bool glesp_type_listed(const gles_context *ctx, GLenum type)
{
    switch (type) {
    case GL_UNSIGNED_BYTE:
    case GL_UNSIGNED_SHORT_4_4_4_4:
    case GL_UNSIGNED_SHORT_5_5_5_1:
    case GL_UNSIGNED_SHORT_5_6_5:
    case GL_UNSIGNED_SHORT_4_4_4_4_REV_EXT:
    case GL_UNSIGNED_SHORT_1_5_5_5_REV_EXT: return true;
    case GL_BYTE:
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT:
    case GL_HALF_FLOAT:
    case GL_UNSIGNED_INT_2_10_10_10_REV:
    case GL_UNSIGNED_INT_10F_11F_11F_REV:
    case GL_UNSIGNED_INT_5_9_9_9_REV: return ctx->api_kind == GLES_API_ES2;
    default: return false;
    }
}

} // namespace

/* ---- The implementation's read format ---- */

int gles_get_implementation_color_read_format(gles_context *ctx, GLenum *out)
{
    if (!glesp_read_fb_complete(ctx))
        return 0;
    const gles_fb_attachment *a = glesp_read_attachment(ctx->fb.read);
    if (!a) {
        *out = GL_RGBA;
        return 1;
    }
    if (a->format <= GLES_FORMAT_LAST_ROW && a->format != GLES_FORMAT_NONE) {
        const gles_format_row *row = gles_format_row_get(a->format);
        if (row->client_format != 0) {
            *out = row->client_format;
            return 1;
        }
        if (!(row->flags & GLES_FORMAT_FLAG_HAS_ALPHA)) {
            *out = GL_RGB;
            return 1;
        }
    }
    *out = gles_format_get_channel_bits(a->pixel_format, 3) != 0 ? GL_RGBA : GL_RGB;
    return 1;
}

int gles_get_implementation_color_read_type(gles_context *ctx, GLenum *out)
{
    if (!glesp_read_fb_complete(ctx))
        return 0;
    const gles_fb_attachment *a = glesp_read_attachment(ctx->fb.read);
    const gles_format_row *row =
        a && a->format != GLES_FORMAT_NONE && a->format <= GLES_FORMAT_LAST_ROW ? gles_format_row_get(a->format) : nullptr;
    *out = row && row->client_type != 0 ? row->client_type : GL_UNSIGNED_BYTE;
    return 1;
}

namespace {

/* 1 when `format` and `type` may be read from the read attachment, else 0
 * with the error recorded. */
int glesp_check_format(gles_context *ctx, GLenum format, GLenum type)
{
    GLenum read_format = 0, read_type = 0;
    if (!gles_get_implementation_color_read_format(ctx, &read_format) ||
        !gles_get_implementation_color_read_type(ctx, &read_type))
        return 0;
    const uint32_t cls = glesp_component_class(glesp_read_attachment(ctx->fb.read));
    if (!glesp_format_listed(ctx, format)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_FORMAT);
        return 0;
    }
    if (!glesp_type_listed(ctx, type)) {
        gles_set_error(ctx, GLES_INVALID_ENUM, GLESP_MSG_TYPE);
        return 0;
    }
    const bool es2 = ctx->api_kind == GLES_API_ES2;
    const bool accepted = (format == read_format && type == read_type) ||
                          (cls == GLES_COMPONENT_UNORM && (format == GL_RGBA || format == GL_BGRA_EXT) &&
                           type == GL_UNSIGNED_BYTE) ||
                          (es2 && cls == GLES_COMPONENT_FLOAT && format == GL_RGBA && type == GL_FLOAT) ||
                          (es2 && cls == GLES_COMPONENT_UINT && format == GL_RGBA_INTEGER && type == GL_UNSIGNED_INT) ||
                          (es2 && cls == GLES_COMPONENT_SINT && format == GL_RGBA_INTEGER && type == GL_INT);
    if (!accepted) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_COMBINATION);
        return 0;
    }
    return 1;
}

/* Where the first surface pixel of the clipped rectangle goes, in bytes
 * from the first destination pixel, and the steps (in bits) to the next
 * pixel of a surface row and to the next surface row: the destination is
 * walked so that the image comes out upright whatever the surface's
 * rotation and inversion. */
struct glesp_walk {
    int64_t start;
    int64_t pixel_step;
    int64_t row_step;
};

glesp_walk glesp_destination_walk(uint32_t rotation, uint32_t inverted, int64_t x, int64_t y, int64_t w, int64_t h,
                                  int64_t fw, int64_t fh, int64_t R, int64_t S)
{
    auto below = [](int64_t v, int64_t step) { return v < 0 ? -v * step : 0; };
    auto last = [](int64_t limit, int64_t v, int64_t size) {
        const int64_t end = v + size < limit ? v + size : limit;
        return end - v - 1;
    };
    glesp_walk walk;
    switch (rotation & 3u) {
    case 0:
        walk.start = below(x, R) + (inverted ? S * last(fh, y, h) : below(y, S));
        walk.pixel_step = 8 * R;
        walk.row_step = inverted ? -8 * S : 8 * S;
        break;
    case 1:
        walk.start = S * last(fw, y, h) + (inverted ? R * last(fh, x, w) : below(x, R));
        walk.pixel_step = -8 * S;
        walk.row_step = inverted ? -8 * R : 8 * R;
        break;
    case 2:
        walk.start = R * last(fw, x, w) + (inverted ? below(y, S) : S * last(fh, y, h));
        walk.pixel_step = -8 * R;
        walk.row_step = inverted ? 8 * S : -8 * S;
        break;
    default:
        walk.start = below(y, S) + (inverted ? below(x, R) : R * last(fh, x, w));
        walk.pixel_step = 8 * S;
        walk.row_step = inverted ? 8 * R : -8 * R;
        break;
    }
    return walk;
}

/* Copies the surface region into the destination described by `dst`:
 * 0, or the internal result (recorded). */
int glesp_write_region(gles_context *ctx, cobj_surface_instance *instance, const int32_t region[4], uint32_t slice,
                       const cobj_image_desc *dst)
{
    cobj_surface_view view = { instance, (uint32_t)region[0], (uint32_t)region[1], slice, (uint32_t)region[2],
                               (uint32_t)region[3], 1 };
    const int status = cobj_surface_view_write_linear(dst, &view);
    if (status == 0)
        return 0;
    const int result = status == 1 ? 2 : 3;
    gles_set_error_from_result(ctx, result);
    return result;
}

/* Waits for the frame of `fb` just flushed: the writer of an attachment
 * without a tracker (a window surface's), which no tracker can name. As
 * for a tracker's writers, a frame still running goes to the context's
 * completion tracking, which reports its failure; the read does not. 0, or
 * the internal result of the tracking. */
int glesp_wait_flushed_frame(gles_context *ctx, gles_framebuffer *fb)
{
    cmar_event *flushed = fb->manager ? cframe_manager_get_last_flush_event(fb->manager) : nullptr;
    if (!flushed)
        return 0;
    const int result = cmar_event_get_status(flushed) > 0 ? gles_context_track_event(ctx, flushed) : 0;
    if (result == 0)
        cmar_event_wait(flushed);
    cmar_event_release(flushed);
    return result;
}

/* Reads the region into the range [offset, offset + length) of a
 * pixel-pack buffer: a copy job queued after the source's writers fills a
 * writable storage of the buffer, so the read does not wait for the
 * frame. A persistently mapped buffer keeps its memory: it is written in
 * place once the source's writes and the buffer's GPU work are done.
 * `every_byte`: the rectangle writes every byte of the range (no row gaps,
 * nothing clipped); other bytes keep their contents. 0, or the internal
 * result (recorded). */
int glesp_write_pack_buffer(gles_context *ctx, gles_buffer_instance *pack, gles_format_index client, uint64_t offset,
                            uint64_t length, int every_byte, cobj_surface_instance *source, cdeps_tracker *tracker,
                            const int32_t region[4], uint32_t slice, const glesp_walk &walk, cobj_image_desc *dst)
{
    int whole = 0;
    if (!gles_buffer_begin_write(pack, client, length, offset, &whole))
        return 3;
    gles_buffer *b = gles_buffer_of(pack);
    int result;
    if (b->mapped_storage) {
        cobj_surface_mapping *m = nullptr;
        result = tracker ? gles_tracker_wait_rendered(ctx, tracker) : glesp_wait_flushed_frame(ctx, ctx->fb.read);
        if (result == 0)
            result = gles_tracker_wait_all(ctx, &pack->tracker);
        if (result == 0)
            result = cobj_surface_map(&m, b->mapped_storage, &b->mapped_storage->planes[0].memory, offset, length);
        if (result == 0) {
            cmem_mapping_sync_to_cpu(&m->mapping);
            cobj_surface_mapping_mark_written(m);
            dst->address = (uint64_t)(uintptr_t)m->mapping.cpu + (uint64_t)walk.start;
            result = glesp_write_region(ctx, source, region, slice, dst);
            cmem_mapping_sync_to_gpu(&m->mapping);
            cobj_surface_unmap(m);
        } else {
            gles_set_error_from_result(ctx, result);
        }
    } else {
        /* A window surface's writer is the frame just flushed, which no
         * tracker names: the copy job waits for it through one of its own. */
        cdeps_tracker flushed_frame;
        cmar_event *flushed =
            tracker || !ctx->fb.read->manager ? nullptr : cframe_manager_get_last_flush_event(ctx->fb.read->manager);
        result = flushed ? gles_tracker_init_written_by(&flushed_frame, ctx, flushed) : 0;
        if (result == 0) {
            const cobj_surface_view view = { source, (uint32_t)region[0], (uint32_t)region[1], slice,
                                             (uint32_t)region[2], (uint32_t)region[3], 1 };
            dst->address = (uint64_t)walk.start;
            result = gles_buffer_pack_from_image(ctx, &view, flushed ? &flushed_frame : tracker, pack, whole,
                                                 every_byte, offset, length, dst)
                         ? 0
                         : 3;
            if (flushed)
                cdeps_tracker_detach(&flushed_frame);
        } else {
            gles_set_error_from_result(ctx, result);
        }
    }
    gles_buffer_end_write(pack, 1);
    return result;
}

/* How a read reaches the attachment's pixels. A frame with queued jobs is
 * ended and read in place, unless its surface is in the compressed layout,
 * which a copy pass writes out linear. Otherwise a compressed or YUV
 * attachment, or a few small reads of a large one, take a copy of the
 * rectangle's tiles and leave the frame as it is. */
enum class glesp_read_path { direct, copy, flushed_copy };

/* Reads of a small part of a large surface take the copy pass while the
 * framebuffer has seen fewer than this many since its last draw. */
constexpr uint32_t GLESP_SPARSE_READS = 4;

/* `region` (x, y, w, h in surface coordinates) clipped to a width x height
 * source: false when nothing is left. */
bool glesp_clip_region(const int32_t region[4], int64_t width, int64_t height, int32_t clipped[4])
{
    const int64_t x0 = region[0] < 0 ? 0 : region[0], y0 = region[1] < 0 ? 0 : region[1];
    int64_t x1 = (int64_t)region[0] + region[2], y1 = (int64_t)region[1] + region[3];
    x1 = x1 > width ? width : x1;
    y1 = y1 > height ? height : y1;
    if (x1 <= x0 || y1 <= y0)
        return false;
    clipped[0] = (int32_t)x0;
    clipped[1] = (int32_t)y0;
    clipped[2] = (int32_t)(x1 - x0);
    clipped[3] = (int32_t)(y1 - y0);
    return true;
}

glesp_read_path glesp_choose_read_path(gles_framebuffer *fb, const gles_fb_attachment *a, const int32_t clipped[4])
{
    const int64_t source_area =
        (int64_t)cframe_manager_get_width(fb->manager) * (int64_t)cframe_manager_get_height(fb->manager);
    const bool compressed =
        gles_format_is_compressed_layout(cframe_manager_get_attachment_format(fb->manager, a->kind, a->index)) != 0;
    if (cframe_manager_frame_has_batch(fb->manager))
        return compressed ? glesp_read_path::flushed_copy : glesp_read_path::direct;
    const int64_t requested = (int64_t)clipped[2] * clipped[3];
    const bool sparse = fb->read_count < GLESP_SPARSE_READS && source_area > 0x100000 && source_area >= 4 * requested;
    return compressed || sparse || glesp_is_yuv(a) ? glesp_read_path::copy : glesp_read_path::direct;
}

/* The copy pass: a linear surface holding the rectangle `clipped` (surface
 * coordinates), whose texel (0, 0) is the attachment pixel at its 32-aligned
 * corner; `clipped` is moved to address it. The tracker gets the pass as its
 * writer. Null with *result set on failure. */
cobj_surface_instance *glesp_read_copy(gles_context *ctx, gles_framebuffer *fb, const gles_fb_attachment *a,
                                       int32_t clipped[4], cdeps_tracker *tracker, int *result)
{
    const cframe_rect from = { (uint32_t)clipped[0], (uint32_t)clipped[1], (uint32_t)(clipped[0] + clipped[2]),
                               (uint32_t)(clipped[1] + clipped[3]) };
    cobj_surface_instance *copy = gles_fb_read_back_region(ctx, fb, a->kind, a->index, &from, tracker, result);
    if (!copy)
        return nullptr;
    clipped[0] &= 31;
    clipped[1] &= 31;
    ++fb->read_count;
    return copy;
}

/* The read: 1 done, 0 after recording an error. `limit` is the
 * application's buffer size (-1: none given). */
int glesp_read_run(gles_context *ctx, gles_fb_attachment *a, int32_t x, int32_t y, int32_t width, int32_t height,
                   GLenum format, GLenum type, int64_t limit, void *pixels)
{
    gles_framebuffer *fb = ctx->fb.read;
    if (a->type == GLES_FB_ATTACH_RENDERBUFFER) {
        const int result =
            gles_renderbuffer_make_uncompressed(static_cast<gles_renderbuffer_instance *>(a->object), 1, 15);
        if (result != 0) {
            gles_set_error_from_result(ctx, result);
            return 0;
        }
    }

    uint32_t reason = 0;
    const gles_format_index client =
        gles_format_from_format_type(format, type, glesp_is_srgb(a), ctx->api_kind == GLES_API_ES1 ? 0 : 1, &reason);
    if (client == GLES_FORMAT_NONE) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_COMBINATION);
        return 0;
    }
    gles_transfer_params params;
    gles_get_pack_params(ctx, &params, (uint32_t)width, (uint32_t)height);
    gles_transfer_layout layout;
    /* A destination whose size or offset leaves the address range cannot
     * be written. */
    if (gles_transfer_layout_compute(&layout, client, (uint32_t)width, (uint32_t)height, 1, &params) != 0 ||
        layout.offset + layout.size > (uint64_t)SIZE_MAX) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_TOO_SMALL);
        return 0;
    }
    if (limit >= 0 && (uint64_t)limit < layout.size) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_TOO_SMALL);
        return 0;
    }
    /* With a pixel-pack buffer bound, `pixels` is an offset into it. */
    gles_buffer_instance *pack = gles_buffer_slot_get(ctx, GLES_BUFFER_SLOT_PIXEL_PACK);
    const uint64_t pack_offset = (uint64_t)(uintptr_t)pixels + layout.offset;
    int whole = 0;
    if (pack && !gles_buffer_range_check(pack, pack_offset, client, layout.size, 1, &whole))
        return 0;

    const int64_t R = layout.bits / 8, S = layout.row_pitch_bits / 8;
    const glesp_walk walk = glesp_destination_walk(fb->rotation, fb->y_inverted, x, y, width, height, fb->width,
                                                   fb->height, R, S);
    const int32_t rect[4] = { x, y, width, height };
    int32_t region[4];
    gles_fb_rotate_rect(ctx, 1, rect, region);

    /* The source: the attachment as the flushed frame left it, or a copy
     * of the rectangle's tiles rendered by a pass of its own. */
    if (!fb->manager) {
        gles_set_error_from_result(ctx, 3);
        return 0;
    }
    int32_t clipped[4] = {};
    glesp_read_path path = glesp_read_path::direct;
    if (glesp_clip_region(region, cframe_manager_get_width(fb->manager), cframe_manager_get_height(fb->manager),
                          clipped))
        path = glesp_choose_read_path(fb, a, clipped);
    int result = path == glesp_read_path::flushed_copy ? gles_fb_flush(fb, 1, 0) : 0;
    cobj_surface_instance *instance = nullptr;
    cdeps_tracker *tracker = nullptr;
    cdeps_tracker copy_tracker;
    uint32_t slice = 0;
    bool copied = false;
    if (result == 0 && path != glesp_read_path::direct) {
        instance = glesp_read_copy(ctx, fb, a, clipped, &copy_tracker, &result);
        copied = instance != nullptr;
        tracker = copied ? &copy_tracker : nullptr;
    } else if (result == 0) {
        result = gles_fb_flush(fb, 1, 0);
        if (result == 0)
            result = cframe_manager_get_attachment(fb->manager, a->kind, a->index, 0, 0, &instance, &tracker);
        if (result == 0 && !instance)
            result = 3;
        if (result == 0 && !glesp_clip_region(region, instance->width, instance->height, clipped)) {
            cobj_surface_instance_release(instance);
            return 1;
        }
        slice = cframe_manager_get_attachment_level(fb->manager, a->kind, a->index, 0);
    }
    if (result != 0) {
        cobj_surface_instance_release(instance);
        gles_set_error_from_result(ctx, result);
        return 0;
    }
    cobj_image_desc dst = {};
    dst.element_step_bits = (int32_t)walk.pixel_step;
    dst.row_pitch_bits = (int32_t)walk.row_step;
    dst.slice_pitch = 0;
    dst.format = layout.format;
    if (!pack) {
        /* Client memory: the CPU reads once the frame's writes are done,
         * which the attachment's tracker lists. */
        result = tracker ? gles_tracker_wait_rendered(ctx, tracker) : glesp_wait_flushed_frame(ctx, fb);
        if (result != 0) {
            gles_set_error_from_result(ctx, result);
        } else {
            dst.address = (uint64_t)(uintptr_t)pixels + layout.offset + (uint64_t)walk.start;
            result = glesp_write_region(ctx, instance, clipped, slice, &dst);
        }
    } else {
        const int every_byte = layout.row_pitch_bits == (uint64_t)layout.bits * (uint32_t)width &&
                               (int64_t)clipped[2] * clipped[3] == (int64_t)width * height;
        result = glesp_write_pack_buffer(ctx, pack, client, pack_offset, layout.size, every_byte, instance, tracker,
                                         clipped, slice, walk, &dst);
    }
    cobj_surface_instance_release(instance);
    if (copied)
        cdeps_tracker_detach(&copy_tracker);
    return result == 0;
}

void glesp_read_pixels(gles_context *ctx, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                       GLenum type, int64_t limit, void *pixels)
{
    if (!gles_check_size_args(ctx, width, height))
        return;
    if (!pixels && !gles_buffer_slot_get(ctx, GLES_BUFFER_SLOT_PIXEL_PACK)) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLESP_MSG_OUTPUT_NULL);
        return;
    }
    if (!gles_fb_validate_read(ctx))
        return;
    gles_framebuffer *fb = ctx->fb.read;
    gles_fb_attachment *a = glesp_read_attachment(fb);
    if (!a) {
        if (ctx->api_kind == GLES_API_ES2)
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NO_READ_BUFFER);
        return;
    }
    if (fb->view_count > 1) {
        gles_set_error(ctx, GLES_INVALID_FRAMEBUFFER_OPERATION, GLESP_MSG_VIEWS);
        return;
    }
    if (fb != ctx->fb.default_read && fb->samples != 0 && !a->implicit_resolve) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_SAMPLES);
        return;
    }
    if (glesp_is_yuv(a)) {
        const bool external = a->type == GLES_FB_ATTACH_TEXTURE && a->ops->target == GL_TEXTURE_EXTERNAL_OES;
        if (!external) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_YUV_TARGET);
            return;
        }
        if (format != GL_RGBA || type != GL_UNSIGNED_BYTE) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, format == GL_RGBA ? GLESP_MSG_TYPE : GLESP_MSG_FORMAT);
            return;
        }
    } else if (!glesp_check_format(ctx, format, type)) {
        return;
    }
    glesp_read_run(ctx, a, x, y, width, height, format, type, limit, pixels);
}

} // namespace

void gles_read_pixels(gles_context *ctx, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                      void *pixels)
{
    glesp_read_pixels(ctx, x, y, width, height, format, type, -1, pixels);
}

void gles_readn_pixels(gles_context *ctx, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                       GLsizei bufSize, void *data)
{
    if (bufSize < 1) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_TOO_SMALL);
        return;
    }
    glesp_read_pixels(ctx, x, y, width, height, format, type, bufSize, data);
}

/* ---- The source of texture copies ---- */

int gles_tracker_init_written_by(cdeps_tracker *tracker, gles_context *ctx, cmar_event *event)
{
    cdeps_tracker_init(tracker, ctx->cctx);
    const int status = cdeps_tracker_add_write(tracker, event, nullptr, GLESP_READ_COPY_ACCESS);
    cmar_event_release(event);
    if (status != 0)
        cdeps_tracker_detach(tracker);
    return status;
}

cobj_surface_instance *gles_fb_read_back_region(gles_context *ctx, gles_framebuffer *fb, uint32_t kind, uint32_t index,
                                                const cframe_rect *from, cdeps_tracker *tracker, int *result)
{
    cmar_event *done = nullptr;
    cobj_surface_instance *copy =
        cframe_manager_read_back_attachment(fb->manager, from, kind, index, 0, 0, 0, &done);
    if (!copy) {
        *result = 1;
        return nullptr;
    }
    /* The read-back places the surface at the attachment's origin; only
     * its tiles from the aligned corner on exist. */
    cobj_surface_plane &plane = copy->planes[0];
    const cobj_extent3 block = cobj_format_get_block_size(copy->format, 0);
    const uint64_t bits = cobj_format_get_bits_per_block(copy->format, 0);
    plane.offset += (uint64_t)((from->y0 & ~31u) / block.height) * (uint64_t)plane.row_stride +
                    (uint64_t)((from->x0 & ~31u) / block.width) * bits / 8;
    *result = gles_tracker_init_written_by(tracker, ctx, done);
    if (*result != 0) {
        cobj_surface_instance_release(copy);
        return nullptr;
    }
    return copy;
}

int gles_fb_get_read_source(gles_context *ctx, cobj_pixel_format dst, int sizes_free, const int32_t rect[4],
                            gles_copy_source *source, cdeps_tracker **tracker, cmar_event **event)
{
    memset(source, 0, sizeof(*source));
    *tracker = nullptr;
    *event = nullptr;
    gles_framebuffer *fb = ctx->fb.read;
    gles_fb_attachment *a = glesp_read_attachment(fb);
    if (!a) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NO_READ_ATTACHMENT);
        return 0;
    }
    if (fb != ctx->fb.default_read && fb->samples != 0 && !a->implicit_resolve) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_SAMPLES);
        return 0;
    }
    if (glesp_is_yuv(a)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_INVALID_FRAMEBUFFER);
        return 0;
    }
    /* What the frame rendered must land before the copy reads it. The
     * frame manager's region copy, which would let a copy go on without
     * the flush, is not used: every copy reads the flushed surface. */
    int status = gles_fb_flush(fb, 1, 0);
    cobj_surface_instance *instance = nullptr;
    if (status == 0 && a->type == GLES_FB_ATTACH_WINDOW) {
        status = cframe_manager_get_attachment(fb->manager, CFRAME_KIND_COLOUR, 0, 0, 0, &instance, tracker);
    } else if (status == 0) {
        gles_fb_image *image = a->ops->get_image(a->object, a, 0);
        if (image && image->tmpl) {
            instance = cobj_surface_template_get_instance(image->tmpl);
            *tracker = image->tracker;
        }
    }
    if (status != 0 || !instance) {
        cobj_surface_instance_release(instance);
        *tracker = nullptr;
        gles_set_error_from_result(ctx, status != 0 ? status : 3);
        return 0;
    }
    gles_error_report report = {};
    if (!gles_format_check_copy(ctx->api_kind == GLES_API_ES1 ? 0u : 1u, instance->format, dst, sizes_free,
                                &report)) {
        gles_set_error(ctx, report.code, report.message);
        cobj_surface_instance_release(instance);
        *tracker = nullptr;
        return 0;
    }
    /* The copy waits for the writers the tracker lists; without one, for
     * the frame just flushed, which no tracker names. */
    if (!*tracker)
        *event = cframe_manager_get_last_flush_event(fb->manager);
    source->instance = instance;
    source->x = rect[0];
    source->y = rect[1];
    source->layer = a->slice; /* within the image: array layers are images of their own */
    source->width = (uint32_t)rect[2];
    source->height = (uint32_t)rect[3];
    source->depth = 1;
    return 1;
}
