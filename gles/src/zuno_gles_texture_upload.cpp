/* The texture upload and copy engine: every write of texels into an image
 * ends here, from client memory, from a range of the bound pixel-unpack
 * buffer or from a region of another surface. A write never waits for GPU
 * readers of storage that can be renewed: the destination's tracker hands
 * out a fresh instance (filled with the old contents for a partial write).
 * Buffer sources and paletted data are converted by deferred copy jobs
 * ordered after the writers of both trackers. */
#include <math.h>
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

namespace {

const gles_format_index GLESP_ROW_RGB9_E5 = 114;

/* A surface view of a box of `instance`. */
cobj_surface_view glesp_view(cobj_surface_instance *instance, uint32_t x, uint32_t y, uint32_t z, uint32_t width,
                             uint32_t height, uint32_t depth)
{
    cobj_surface_view v = { instance, x, y, z, width, height, depth };
    return v;
}

/* Writes a linear image into a view, converting to the shared exponent
 * format on the CPU when the destination stores it. The engine's result
 * (0 to 10), or 1 when the staging image cannot be allocated. */
int glesp_write_linear(cmem_heap *heap, const cobj_surface_view *view, const cobj_image_desc *src,
                       gles_format_index source_format)
{
    if (source_format == GLESP_ROW_RGB9_E5 || !gles_format_is_shared_exponent(view->instance->format))
        return cobj_surface_view_read_linear(view, src);
    const uint64_t pitch = (uint64_t)view->width * 4;
    const uint64_t slice = pitch * view->height;
    const uint64_t bytes = slice * view->depth;
    if (bytes == 0)
        return 0;
    if (bytes > SIZE_MAX || pitch > 0x0FFFFFFFu)
        return 1;
    void *staging = cmem_heap_alloc(heap, (size_t)bytes);
    if (!staging)
        return 1;
    const gles_pack_image dst = { staging, 32, (uint32_t)pitch, (uint32_t)slice };
    const gles_pack_image from = { reinterpret_cast<void *>((uintptr_t)src->address), (uint32_t)src->element_step_bits,
                                   (uint32_t)(src->row_pitch_bits / 8), (uint32_t)src->slice_pitch };
    gles_pack_rgb9e5(view->width, view->height, view->depth, &dst, &from);
    cobj_image_desc packed = {};
    packed.address = (uint64_t)(uintptr_t)staging;
    packed.element_step_bits = 32;
    packed.row_pitch_bits = (int32_t)(pitch * 8);
    packed.slice_pitch = (int32_t)slice;
    packed.format = gles_format_get_pixel_format(GLESP_ROW_RGB9_E5, 1, COBJ_LAYOUT_LINEAR, 0, 0);
    const int result = cobj_surface_view_read_linear(view, &packed);
    cmem_heap_free(staging);
    return result;
}

/* The linear image of client bytes at `base` under `layout`. */
cobj_image_desc glesp_linear_desc(const uint8_t *base, const gles_transfer_layout *layout)
{
    cobj_image_desc d = {};
    d.address = (uint64_t)(uintptr_t)(base + layout->offset);
    d.element_step_bits = (int32_t)layout->bits;
    d.row_pitch_bits = (int32_t)layout->row_pitch_bits;
    d.slice_pitch = (int32_t)layout->image_stride;
    d.format = layout->format;
    return d;
}

/* The conversion engine's result as an internal result, recorded. */
int glesp_engine_result(gles_context *ctx, int result)
{
    if (result == 0)
        return 0;
    if (result == COBJ_COPY_MAP_FAILED) {
        gles_set_error_from_result(ctx, 2);
        return 2;
    }
    gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_COMBINATION);
    gles_set_error_from_result(ctx, 3);
    return 3;
}

/* ---- Deferred jobs ---- */

/* Converts a range of a pixel-unpack buffer into a destination box. */
struct glesp_unpack_job {
    gles_copy_job job;
    cobj_surface_instance *buffer;
    cobj_surface_instance *destination;
    cmem_heap *heap;
    gles_transfer_layout layout;
    uint64_t offset; /* of the first byte read in the buffer */
    uint32_t x, y, z, width, height, depth;
    uint32_t source_format;
};

int glesp_unpack_job_run(gles_copy_job *job)
{
    glesp_unpack_job *p = reinterpret_cast<glesp_unpack_job *>(job);
    cobj_surface_mapping *m = nullptr;
    int status = cobj_surface_map(&m, p->buffer, &p->buffer->planes[0].memory, p->offset, p->layout.size);
    if (status == 0) {
        cmem_mapping_sync_to_cpu(&m->mapping);
        gles_transfer_layout at = p->layout;
        at.offset = 0;
        const cobj_image_desc src = glesp_linear_desc(static_cast<const uint8_t *>(m->mapping.cpu), &at);
        const cobj_surface_view view = glesp_view(p->destination, p->x, p->y, p->z, p->width, p->height, p->depth);
        status = glesp_write_linear(p->heap, &view, &src, p->source_format) == 0 ? 0 : 3;
        cobj_surface_unmap(m);
    }
    cobj_surface_instance_release(p->buffer);
    cobj_surface_instance_release(p->destination);
    p->buffer = p->destination = nullptr;
    return status;
}

/* Expands paletted indices into a destination box. */
struct glesp_palette_job {
    gles_copy_job job;
    gles_palette_block *block;
    cobj_surface_instance *destination;
    gles_context *ctx;
    uint64_t offset; /* the block's running offset when the job was made */
    uint32_t x, y, z, width, height, depth;
    uint32_t format;
};

int glesp_palette_job_run(gles_copy_job *job)
{
    glesp_palette_job *p = reinterpret_cast<glesp_palette_job *>(job);
    const cobj_surface_view view = glesp_view(p->destination, p->x, p->y, p->z, p->width, p->height, p->depth);
    const int status = gles_palette_expand(p->ctx, &view, p->format, p->block->data, (size_t)p->block->size,
                                           (size_t)p->offset);
    cutils_refcount_release(&p->block->ref);
    cobj_surface_instance_release(p->destination);
    p->block = nullptr;
    p->destination = nullptr;
    return status;
}

/* Submits a prepared job: 1 with *event (one reference), or 0 after
 * recording the error (the caller's payload references then still need
 * dropping, `cleanup` does it). */
int glesp_submit_job(gles_context *ctx, gles_copy_job *job, cdeps_tracker *src, cdeps_tracker *dst,
                     void (*cleanup)(gles_copy_job *), cmar_event **event)
{
    int status = gles_copy_job_add_dependencies(src, dst, job);
    if (status != 0) {
        cleanup(job);
        gles_copy_job_delete(job);
        gles_set_error_from_result(ctx, status);
        return 0;
    }
    cmar_event *e = job->user_event;
    cmar_event_retain(e);
    uint32_t submitted = 0;
    status = gles_copy_job_submit(ctx, job, &submitted);
    if (!submitted) {
        cleanup(job);
        gles_copy_job_delete(job);
        cmar_event_release(e);
        gles_set_error_from_result(ctx, status != 0 ? status : 2);
        return 0;
    }
    if (status != 0)
        gles_set_error_from_result(ctx, status);
    *event = e;
    return 1;
}

void glesp_unpack_job_cleanup(gles_copy_job *job)
{
    glesp_unpack_job *p = reinterpret_cast<glesp_unpack_job *>(job);
    cobj_surface_instance_release(p->buffer);
    cobj_surface_instance_release(p->destination);
}

void glesp_palette_job_cleanup(gles_copy_job *job)
{
    glesp_palette_job *p = reinterpret_cast<glesp_palette_job *>(job);
    cutils_refcount_release(&p->block->ref);
    cobj_surface_instance_release(p->destination);
}

/* ---- Copies from a surface ---- */

/* Start texel and strides (in units of the pixel and row strides p and r)
 * of a rotated or y-inverted source, so that the write sees it upright. */
struct glesp_rotation_walk {
    uint8_t start_right;   /* start at column w - 1 */
    uint8_t start_bottom;  /* start at row h - 1 */
    int8_t pixel_is_row;   /* the destination's pixel step walks source rows */
    int8_t pixel_sign;
    int8_t row_sign;
};
const glesp_rotation_walk glesp_rotation_walks[4][2] = {
    { { 0, 0, 0, 1, 1 }, { 0, 1, 0, 1, -1 } },
    { { 1, 0, 1, 1, -1 }, { 1, 1, 1, -1, -1 } },
    { { 1, 1, 0, -1, -1 }, { 1, 0, 0, -1, 1 } },
    { { 0, 1, 1, -1, 1 }, { 0, 0, 1, 1, 1 } },
};

/* The CPU path of a copy from the read framebuffer. */
int glesp_copy_surface_cpu(gles_context *ctx, cobj_surface_instance *destination, uint32_t x, uint32_t y, uint32_t z,
                           uint32_t width, uint32_t height, const gles_copy_source *src, cdeps_tracker *src_tracker)
{
    /* A source a failed batch rendered is copied as that batch left it: the
     * failure is the batch's, reported once by the context's tracking. */
    int status = src_tracker ? gles_tracker_wait_rendered(ctx, src_tracker) : 0;
    if (status != 0)
        return status;
    const uint32_t rotation = ctx->fb.read ? ctx->fb.read->rotation & 3u : 0;
    const uint32_t inverted = ctx->fb.read ? ctx->fb.read->y_inverted : 0;
    const cobj_surface_view to = glesp_view(destination, x, y, z, width, height, 1);
    if (rotation == 0 && !inverted) {
        cobj_surface_view from = glesp_view(src->instance, (uint32_t)src->x, (uint32_t)src->y, src->layer, src->width,
                                            src->height, 1);
        return glesp_engine_result(ctx, cobj_surface_view_copy(&to, &from)) ? 1 : 0;
    }
    cobj_region box = { (uint32_t)src->x, (uint32_t)src->y, src->layer, src->width, src->height, 1 };
    cobj_image_desc desc;
    cobj_surface_mapping *m = nullptr;
    if (cobj_surface_instance_map_region(src->instance, 0, &box, &desc, &m) != 0) {
        glesp_engine_result(ctx, COBJ_COPY_MAP_FAILED);
        return 1;
    }
    void *staging = nullptr;
    if (cobj_format_layout(desc.format) != COBJ_LAYOUT_LINEAR) {
        /* A tiled surface cannot be walked backwards: the rectangle is
         * first copied as stored into linear memory, which is walked. */
        cobj_surface_unmap(m);
        m = nullptr;
        const uint32_t bits = cobj_format_get_bits_per_block(desc.format, 0);
        const uint64_t bytes = (uint64_t)bits / 8 * src->width * src->height;
        staging = bits % 8 == 0 && bytes <= INT32_MAX ? cmem_heap_alloc(ctx->heap, (size_t)bytes) : nullptr;
        if (!staging) {
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
            return 1;
        }
        cobj_image_desc linear = {};
        linear.address = (uint64_t)(uintptr_t)staging;
        linear.element_step_bits = (int32_t)bits;
        linear.row_pitch_bits = (int32_t)(bits * src->width);
        linear.slice_pitch = (int32_t)bytes;
        linear.format = (desc.format & ~((cobj_pixel_format)0xFu << 23)) | (cobj_pixel_format)COBJ_LAYOUT_LINEAR << 23;
        const cobj_surface_view from = glesp_view(src->instance, (uint32_t)src->x, (uint32_t)src->y, src->layer,
                                                  src->width, src->height, 1);
        if (glesp_engine_result(ctx, cobj_surface_view_write_linear(&linear, &from)) != 0) {
            cmem_heap_free(staging);
            return 1;
        }
        desc = linear;
    } else {
        cmem_mapping_sync_to_cpu(&m->mapping);
    }
    const glesp_rotation_walk &walk = glesp_rotation_walks[rotation][inverted ? 1 : 0];
    const int64_t p = desc.element_step_bits, r = desc.row_pitch_bits;
    const int64_t start = (walk.start_right ? (int64_t)(src->width - 1) * p : 0) +
                          (walk.start_bottom ? (int64_t)(src->height - 1) * r : 0);
    cobj_image_desc upright = desc;
    upright.address = desc.address + (uint64_t)(start / 8);
    upright.element_step_bits = (int32_t)(walk.pixel_sign * (walk.pixel_is_row ? r : p));
    upright.row_pitch_bits = (int32_t)(walk.row_sign * (walk.pixel_is_row ? p : r));
    const int result = cobj_surface_view_read_linear(&to, &upright);
    if (m)
        cobj_surface_unmap(m);
    cmem_heap_free(staging);
    return glesp_engine_result(ctx, result) ? 1 : 0;
}

/* The source corners of the destination corners (x0, y0), (x0, y1),
 * (x1, y0), (x1, y1) of a drawn copy, per rotation and y-inversion of the
 * read surface: bit 0 picks sx + sw over sx, bit 1 sy + sh over sy. The
 * draw then sees the source upright, as the CPU walk above does. */
const uint8_t glesp_copy_corners[4][2][4] = {
    { { 0, 2, 1, 3 }, { 2, 0, 3, 1 } },
    { { 1, 0, 3, 2 }, { 3, 2, 1, 0 } },
    { { 3, 1, 2, 0 }, { 1, 3, 0, 2 } },
    { { 2, 3, 0, 1 }, { 0, 1, 2, 3 } },
};

/* Whether a copy into one layer of `tmpl`, whose format row is `row` (or
 * GLES_FORMAT_NONE: found from its storage word, which cannot tell R8 and
 * RG8 from LUMINANCE8 and LUMINANCE8_ALPHA8), can be drawn: a format the
 * GPU writes and renders as a colour target (an alpha-only, luminance or
 * 10-bit RGB image is written by the GPU's other paths but is no colour
 * target). The source is one slice of a single-sampled surface (the
 * frame was flushed, which resolved a window or an implicitly resolved
 * attachment; other multisampled sources are refused before this), and
 * the draw reads the slice the view names. */
bool glesp_copy_drawable(cobj_surface_template *tmpl, gles_format_index row, uint32_t depth,
                         const gles_copy_source *src)
{
    if (depth != 1 || src->depth != 1 || src->layer >= src->instance->depth)
        return false;
    if (row == GLES_FORMAT_NONE) {
        const cobj_pixel_format word = cobj_surface_template_get_format(tmpl);
        cobj_pixel_format row_word;
        row = gles_format_row_from_pixel_format(&word, &row_word);
    }
    const uint32_t both = GLES_FORMAT_FLAG_GPU_WRITABLE | GLES_FORMAT_FLAG_COLOR_RENDERABLE;
    return row != GLES_FORMAT_NONE && row <= 140 && (gles_format_flags(row) & both) == both;
}

/* The copy from the read framebuffer as one textured draw through the copy
 * engine's frame manager. 1 with the result in *status (0, or an internal
 * result not yet reported) when the engine took the destination; 0 when it
 * refused it, so that the CPU copies instead. On success *event holds the
 * flush's event. */
int glesp_copy_surface_drawn(gles_context *ctx, cobj_surface_template *tmpl, cdeps_tracker *tracker, uint32_t x,
                             uint32_t y, uint32_t z, uint32_t width, uint32_t height, int whole,
                             const gles_copy_source *src, cdeps_tracker *src_tracker, cmar_event **event,
                             int *status)
{
    gles_copy_engine *engine = gles_copy_engine_get(ctx);
    pthread_mutex_lock(&engine->mutex);
    cframe_manager *m = engine->manager;
    int taken = 0;
    if (cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 0, &tmpl, &tracker, &z, 1,
                                      whole ? CFRAME_ATTACH_UNDEFINED : 0u) == 0) {
        taken = 1;
        const uint32_t rotation = ctx->fb.read ? ctx->fb.read->rotation & 3u : 0;
        const uint32_t inverted = ctx->fb.read && ctx->fb.read->y_inverted ? 1u : 0u;
        const float u[2] = { (float)src->x, (float)src->x + (float)src->width };
        const float v[2] = { (float)src->y, (float)src->y + (float)src->height };
        float corners[8];
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t c = glesp_copy_corners[rotation][inverted][i];
            corners[2 * i] = u[c & 1u];
            corners[2 * i + 1] = v[c >> 1];
        }
        cobj_surface_view view;
        cobj_surface_view_init(&view, src->instance);
        view.z = src->layer;
        view.depth = 1;
        const cframe_rect rect = { x, y, x + width, y + height };
        int result = cframe_manager_copy_into_attachment(m, &view, CFRAME_KIND_COLOUR, z, 0, 0, src_tracker, &rect,
                                                         corners, 0);
        cobj_surface_view_term(&view);
        if (result == 0)
            result = gles_frame_attach_completion_wait(ctx, m);
        *status = gles_copy_engine_end_copy(m, result, event);
    } else {
        /* Refused: nothing of the destination may stay attached. */
        cframe_manager_set_attachment(m, CFRAME_KIND_COLOUR, 0, nullptr, nullptr, nullptr, 0, 0);
    }
    pthread_mutex_unlock(&engine->mutex);
    cutils_refcount_release(&engine->ref);
    return taken;
}

} // namespace

/* ---- Region writes ---- */

cobj_surface_instance *gles_texture_write_region(gles_context *ctx, cobj_surface_template *tmpl, uint32_t x,
                                                 uint32_t y, uint32_t z, uint32_t width, uint32_t height,
                                                 uint32_t depth, cdeps_tracker *tracker,
                                                 gles_format_index source_format, const void *source, uint32_t kind,
                                                 cdeps_tracker *source_tracker, cmar_event **event)
{
    *event = nullptr;
    uint32_t W, H, D;
    cobj_surface_template_get_dimensions(tmpl, &W, &H, &D);
    const int whole = x == 0 && y == 0 && z == 0 && width == W && height == H && depth == D;
    int status = source_tracker ? gles_context_add_wait_dependency(ctx, source_tracker) : 0;
    if (status == 0)
        status = gles_context_add_wait_dependency(ctx, tracker);
    if (status != 0) {
        gles_set_error_from_result(ctx, status);
        return nullptr;
    }

    cobj_surface_instance *destination = nullptr;
    if (kind == GLES_SOURCE_SURFACE) {
        const gles_copy_source *src = static_cast<const gles_copy_source *>(source);
        cobj_surface_instance *current = cobj_surface_template_get_instance(tmpl);
        if (current == src->instance && src->layer == z)
            return current;
        cobj_surface_instance_release(current);
        if (glesp_copy_drawable(tmpl, source_format, depth, src) &&
            glesp_copy_surface_drawn(ctx, tmpl, tracker, x, y, z, width, height, whole, src, source_tracker, event,
                                     &status)) {
            if (status != 0) {
                gles_set_error_from_result(ctx, status);
                return nullptr;
            }
            return cobj_surface_template_get_instance(tmpl);
        }
        status = gles_tracker_get_write_instance(tracker, tmpl, whole, &destination);
        if (status == 0)
            status = gles_tracker_wait_all(ctx, tracker);
        if (status != 0) {
            cobj_surface_instance_release(destination);
            gles_set_error_from_result(ctx, status);
            return nullptr;
        }
        if (glesp_copy_surface_cpu(ctx, destination, x, y, z, width, height, src, source_tracker) != 0) {
            cobj_surface_instance_release(destination);
            return nullptr;
        }
        return destination;
    }

    status = gles_tracker_get_write_instance(tracker, tmpl, whole, &destination);
    if (status != 0) {
        gles_set_error_from_result(ctx, status);
        return nullptr;
    }
    const bool paletted = (gles_format_flags(source_format) & GLES_FORMAT_FLAG_PALETTED) != 0;
    gles_transfer_layout layout = {};
    if (!paletted) {
        gles_transfer_params params;
        gles_get_unpack_params(ctx, &params, width, height);
        status = gles_transfer_layout_compute(&layout, source_format, width, height, depth, &params);
        if (status != 0) {
            cobj_surface_instance_release(destination);
            gles_set_error_from_result(ctx, status);
            return nullptr;
        }
    }

    if (kind == GLES_SOURCE_BUFFER) {
        const gles_unpack_source *src = static_cast<const gles_unpack_source *>(source);
        glesp_unpack_job *job = reinterpret_cast<glesp_unpack_job *>(
            gles_copy_job_new(ctx, sizeof(glesp_unpack_job), glesp_unpack_job_run, 0));
        if (!job) {
            cobj_surface_instance_release(destination);
            gles_set_error_from_result(ctx, 2);
            return nullptr;
        }
        cobj_surface_instance_retain(src->storage);
        cobj_surface_instance_retain(destination);
        job->buffer = src->storage;
        job->destination = destination;
        job->heap = ctx->heap;
        job->layout = layout;
        job->offset = src->offset + layout.offset;
        job->x = x, job->y = y, job->z = z, job->width = width, job->height = height, job->depth = depth;
        job->source_format = source_format;
        if (!glesp_submit_job(ctx, &job->job, source_tracker, tracker, glesp_unpack_job_cleanup, event)) {
            cobj_surface_instance_release(destination);
            return nullptr;
        }
    } else if (paletted) {
        gles_palette_block *block = static_cast<gles_palette_block *>(const_cast<void *>(source));
        glesp_palette_job *job = reinterpret_cast<glesp_palette_job *>(
            gles_copy_job_new(ctx, sizeof(glesp_palette_job), glesp_palette_job_run, 0));
        if (!job) {
            cobj_surface_instance_release(destination);
            gles_set_error_from_result(ctx, 2);
            return nullptr;
        }
        cutils_refcount_retain(&block->ref);
        cobj_surface_instance_retain(destination);
        job->block = block;
        job->destination = destination;
        job->ctx = ctx;
        job->offset = block->offset;
        job->x = x, job->y = y, job->z = z, job->width = width, job->height = height, job->depth = depth;
        job->format = source_format;
        if (!glesp_submit_job(ctx, &job->job, source_tracker, tracker, glesp_palette_job_cleanup, event)) {
            cobj_surface_instance_release(destination);
            return nullptr;
        }
    } else {
        /* After an orphaning nothing is pending on the new instance; storage
         * that could not be renewed is written once its users are done. */
        status = gles_tracker_wait_all(ctx, tracker);
        if (status != 0) {
            cobj_surface_instance_release(destination);
            gles_set_error_from_result(ctx, status);
            return nullptr;
        }
        const cobj_image_desc src = glesp_linear_desc(static_cast<const uint8_t *>(source), &layout);
        const cobj_surface_view view = glesp_view(destination, x, y, z, width, height, depth);
        if (glesp_engine_result(ctx, glesp_write_linear(ctx->heap, &view, &src, source_format)) != 0) {
            cobj_surface_instance_release(destination);
            return nullptr;
        }
        return destination;
    }
    /* A deferred write: later users of the image wait for its event. */
    status = gles_context_track_event(ctx, *event);
    if (status != 0) {
        gles_set_error_from_result(ctx, status);
        cmar_event_release(*event);
        *event = nullptr;
        cobj_surface_instance_release(destination);
        return nullptr;
    }
    return destination;
}

cobj_surface_instance *gles_texture_write_image_2d(gles_context *ctx, gles_texture_instance *instance,
                                                   uint32_t index, cobj_surface_template *tmpl, uint32_t x, uint32_t y,
                                                   uint32_t width, uint32_t height, cdeps_tracker *tracker,
                                                   gles_format_index source_format, const void *source,
                                                   uint32_t kind, cdeps_tracker *source_tracker)
{
    return gles_texture_write_image_3d(ctx, instance, index, tmpl, x, y, 0, width, height, 1, tracker, source_format,
                                       source, kind, source_tracker);
}

uint32_t gles_transfer_layer_stride(gles_context *ctx, gles_format_index format, const gles_transfer_params *params)
{
    gles_transfer_layout layout;
    const int status = gles_transfer_layout_compute(&layout, format, params->row_length,
                                                    params->image_height ? params->image_height : 1, 2, params);
    if (status != 0) {
        gles_set_error_from_result(ctx, 3);
        return 0;
    }
    return layout.image_stride;
}

/* ---- Paletted data ---- */

int gles_palette_expand(gles_context *ctx, const cobj_surface_view *dst, gles_format_index format,
                        const uint8_t *data, size_t size, size_t offset)
{
    const uint32_t entry = gles_palette_entry_size(format);
    const uint64_t bytes = (uint64_t)entry * dst->width * dst->height * dst->depth;
    if (entry == 0 || bytes > SIZE_MAX)
        return 3;
    uint8_t *texels = static_cast<uint8_t *>(cmem_heap_alloc(ctx->heap, bytes ? (size_t)bytes : 1));
    if (!texels)
        return 2;
    int status = gles_palette_expand_texels(format, data, size, offset, dst->width, dst->height, dst->depth, texels);
    if (status == 0) {
        cobj_image_desc src = {};
        src.address = (uint64_t)(uintptr_t)texels;
        src.element_step_bits = (int32_t)(entry * 8);
        src.row_pitch_bits = (int32_t)(entry * 8 * dst->width);
        src.slice_pitch = (int32_t)(entry * dst->width * dst->height);
        src.format = gles_format_get_pixel_format(format, 0, COBJ_LAYOUT_LINEAR, 0, 0);
        status = cobj_surface_view_read_linear(dst, &src) == 0 ? 0 : 3;
    }
    cmem_heap_free(texels);
    return status;
}

/* ---- The shared exponent format ---- */

uint32_t gles_rgb9e5_encode(float red, float green, float blue)
{
    const float max_value = 65408.0f; /* (2^9 - 1) / 2^9 * 2^15 */
    float c[3] = { red, green, blue };
    for (float &v : c)
        v = v > 0.0f ? (v < max_value ? v : max_value) : 0.0f; /* NaN and negatives become 0 */
    const float largest = c[0] > c[1] ? (c[0] > c[2] ? c[0] : c[2]) : (c[1] > c[2] ? c[1] : c[2]);
    if (largest == 0.0f)
        return 0;
    int exponent = (int)floorf(log2f(largest));
    exponent = (exponent < -16 ? -16 : exponent) + 16;
    float scale = ldexpf(1.0f, exponent - 15 - 9);
    if ((uint32_t)floorf(largest / scale + 0.5f) == 512) {
        exponent += 1;
        scale *= 2.0f;
    }
    uint32_t out = (uint32_t)exponent << 27;
    for (uint32_t i = 0; i < 3; ++i)
        out |= ((uint32_t)floorf(c[i] / scale + 0.5f) & 0x1FFu) << (9 * i);
    return out;
}

static float glesp_half_to_float(uint16_t h)
{
    const uint32_t sign = h >> 15, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    float value;
    if (exponent == 0)
        value = ldexpf((float)mantissa, -24);
    else if (exponent == 31)
        value = mantissa ? NAN : INFINITY;
    else
        value = ldexpf((float)(mantissa | 0x400), (int)exponent - 25);
    return sign ? -value : value;
}

void gles_pack_rgb9e5(uint32_t width, uint32_t height, uint32_t depth, const gles_pack_image *dst,
                      const gles_pack_image *src)
{
    for (uint32_t z = 0; z < depth; ++z)
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t *from = static_cast<const uint8_t *>(src->pointer) + (size_t)z * src->slice_pitch +
                                  (size_t)y * src->row_pitch;
            uint8_t *to = static_cast<uint8_t *>(dst->pointer) + (size_t)z * dst->slice_pitch +
                          (size_t)y * dst->row_pitch;
            for (uint32_t x = 0; x < width; ++x) {
                float c[3] = { 0.0f, 0.0f, 0.0f };
                if (src->bits == 96) {
                    memcpy(c, from + (size_t)x * 12, 12);
                } else if (src->bits == 48) {
                    uint16_t h[3];
                    memcpy(h, from + (size_t)x * 6, 6);
                    for (uint32_t i = 0; i < 3; ++i)
                        c[i] = glesp_half_to_float(h[i]);
                }
                const uint32_t packed = gles_rgb9e5_encode(c[0], c[1], c[2]);
                memcpy(to + (size_t)x * 4, &packed, 4);
            }
        }
}

/* ---- Copies from the read framebuffer ---- */

void gles_copy_clip_rect(int32_t *x, int32_t *y, int32_t *width, int32_t *height, int32_t source_width,
                         int32_t source_height)
{
    if (*x < 0) {
        *width = *width + *x > 0 ? *width + *x : 0;
        *x = 0;
    }
    if (*y < 0) {
        *height = *height + *y > 0 ? *height + *y : 0;
        *y = 0;
    }
    const int32_t w_room = source_width - *x > 0 ? source_width - *x : 0;
    const int32_t h_room = source_height - *y > 0 ? source_height - *y : 0;
    *width = *width < w_room ? *width : w_room;
    *height = *height < h_room ? *height : h_room;
}

int gles_copy_order_begin(gles_copy_order *order, gles_context *ctx, cdeps_tracker *own, cmar_event *event)
{
    order->tracker = own;
    if (own || !event) {
        if (event)
            cmar_event_release(event);
        return 1;
    }
    if (gles_tracker_init_written_by(&order->temporary, ctx, event) != 0)
        return 0;
    order->tracker = &order->temporary;
    return 1;
}

void gles_copy_order_end(gles_copy_order *order)
{
    if (order->tracker == &order->temporary)
        cdeps_tracker_detach(&order->temporary);
    order->tracker = nullptr;
}

uint32_t gles_texture_copy_from_read_framebuffer(gles_context *ctx, gles_texture_instance *instance, uint32_t index,
                                                 int32_t xoffset, int32_t yoffset, uint32_t zoffset, int32_t x,
                                                 int32_t y, int32_t width, int32_t height)
{
    gles_framebuffer *fb = ctx->fb.read;
    if (!fb || !fb->read_buffer || !gles_fb_get_attachment(fb, fb->read_buffer) ||
        gles_fb_get_attachment(fb, fb->read_buffer)->type == GLES_FB_ATTACH_NONE) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_TEX_MSG_BAD_READ_FB);
        return 0;
    }
    if (!gles_fb_validate_read(ctx))
        return 0;
    const int32_t in[4] = { x, y, width, height };
    int32_t r[4];
    gles_fb_rotate_rect(ctx, 1, in, r);
    gles_copy_clip_rect(&r[0], &r[1], &r[2], &r[3], (int32_t)fb->width, (int32_t)fb->height);
    if (r[2] == 0 || r[3] == 0)
        return 0;
    gles_image_instance *image = instance->images[index];
    gles_copy_source source;
    cdeps_tracker *source_tracker;
    cmar_event *flushed;
    if (!gles_fb_get_read_source(ctx, image->fb.pixel_format, 1, r, &source, &source_tracker, &flushed))
        return 0;
    gles_copy_order order;
    if (!gles_copy_order_begin(&order, ctx, source_tracker, flushed)) {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
        cobj_surface_instance_release(source.instance);
        return 0;
    }
    uint32_t w = (uint32_t)r[2], h = (uint32_t)r[3];
    if (fb->rotation == 1 || fb->rotation == 3) {
        const uint32_t t = w;
        w = h;
        h = t;
    }
    const uint32_t dx = (uint32_t)(x < 0 ? xoffset - x : xoffset);
    const uint32_t dy = (uint32_t)(y < 0 ? yoffset - y : yoffset);
    uint32_t changed = 0;
    cmar_event *event = nullptr;
    cobj_surface_instance *written = gles_texture_write_region(ctx, image->fb.tmpl, dx, dy, zoffset, w, h, 1,
                                                               image->fb.tracker, (gles_format_index)image->fb.format,
                                                               &source, GLES_SOURCE_SURFACE, order.tracker, &event);
    if (written) {
        if (event) {
            gles_texture_set_image_job(gles_texture_of(instance), index, event);
            image->write_stamp = ctx->fb.frame_serial;
            cmar_event_release(event);
        }
        if (gles_texture_storage_update_slot(instance, index)) {
            gles_texture_drop_descriptors(instance, 0);
            changed = 1;
        }
        cobj_surface_instance_release(written);
    } else {
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
    }
    gles_copy_order_end(&order);
    cobj_surface_instance_release(source.instance);
    return changed;
}
