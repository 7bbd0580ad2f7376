/* The GLES side of EGL: the frame managers of EGL surfaces, the default
 * framebuffers at make-current, the flushes of swaps and copies, damage,
 * the window-buffer and swap callbacks, and what EGL asks of a context
 * (version, priority, share group, blob cache). The operations are thin:
 * they settle the argument mapping and the result codes and forward to the
 * frame manager or the framebuffer code. Results are internal codes (0
 * success, 2 memory, 3 failed or not available) unless said otherwise. */
#include <string.h>

#include "egl/zuno_egl.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_priv.h"

/* ---- Surface frame managers ---- */

cframe_manager **gles_egl_surface_frame_manager_new(cctx_context *cctx, const gles_egl_surface_desc *desc)
{
    // The caller gets a heap cell holding the manager pointer, and the other surface functions
    // here dereference that cell on each call. Null comes back when either allocation fails.
    cmem_heap *heap = cmem_cctx_default_heap(cctx);
    cframe_manager **cell = static_cast<cframe_manager **>(cmem_heap_alloc(heap, sizeof(*cell)));
    if (!cell)
        return nullptr;
    *cell = cframe_manager_new(cctx, 0, 4);
    // Without a manager the cell is freed here, so a null return leaves the caller nothing to
    // delete.
    if (!*cell) {
        cmem_heap_free(cell);
        return nullptr;
    }
    // Counts of 4, 8 and 16 become their base-2 logarithm, so 8 samples give code 3. Every other
    // count, 2 included, gives 0.
    const uint32_t code = desc->samples == 4 ? 2u : desc->samples == 8 ? 3u : desc->samples == 16 ? 4u : 0u;
    cframe_manager_set_samples(*cell, code, desc->multisample ? 1u : 0u);
    cframe_manager_set_frame_flags(*cell, 1, 1);
    // A kind above 3 is not passed on, and the manager then keeps the kind it was created with.
    if (desc->kind <= 3)
        cframe_manager_set_surface_kind(*cell, desc->kind, 0);
    return cell;
}

// Flushes what the manager still holds, deletes the manager, then blocks on the flush's fence
// before freeing the cell. The cell must not be used afterwards; a null cell is accepted and
// ignored.
void gles_egl_surface_frame_manager_delete(cctx_context *, cframe_manager **cell)
{
    if (!cell)
        return;
    cmar_event *fence = nullptr;
    const int result = cframe_manager_flush(*cell, &fence, 1, 1);
    cframe_manager_delete(*cell);
    // There is something to wait for only when the flush succeeded and handed out a fence. The
    // fence belongs to this function, which releases it after the wait.
    if (result == 0 && fence) {
        cmar_events_wait(1, &fence);
        cmar_event_release(fence);
    }
    cmem_heap_free(cell);
}

void gles_egl_surface_frame_manager_get_size(cframe_manager **cell, uint32_t *width, uint32_t *height)
{
    *width = cframe_manager_get_width(*cell);
    *height = cframe_manager_get_height(*cell);
}

int gles_egl_surface_set_attachment(cframe_manager **cell, uint32_t code, cobj_surface_template *tmpl,
                                    cdeps_tracker *tracker, int flag, int discard_samples)
{
    // Bit 0 is the inverse of flag, while bit 1 follows discard_samples directly: flag 0 with
    // discard_samples 1 gives 3, and flag 1 with discard_samples 0 gives 0.
    const uint32_t flags = (flag ? 0u : 1u) | (discard_samples ? 2u : 0u);
    // A null template sets the attachment with a count of 0 and no arrays. Otherwise the template
    // and tracker go as one-element arrays made from the addresses of the parameters, which are
    // valid only during the call.
    if (!tmpl)
        return cframe_manager_set_attachment(*cell, code, 0, nullptr, nullptr, nullptr, 0, flags);
    return cframe_manager_set_attachment(*cell, code, 0, &tmpl, &tracker, nullptr, 1, flags);
}

void gles_egl_surface_set_keep_frame(cframe_manager **cell, int flag)
{
    cframe_manager_set_keep_frame(*cell, flag ? 1u : 0u);
}

int gles_egl_surface_query_stub(gles_context *, int)
{
    return 0;
}

/* ---- Make-current ---- */

/* The colour-format row of a config's colour buffer. */
static uint32_t glesp_config_format(const eglp_config *config, int srgb)
{
    // A missing config gives row 0, which is also what gles_egl_release_current passes for both
    // surfaces.
    if (!config)
        return 0;
    // The lookup fills this in as a second output; only the row it returns is used here.
    cobj_pixel_format word;
    return gles_format_from_channel_sizes(
        (uint32_t)eglp_config_get_attribute(config, EGL_RED_SIZE), (uint32_t)eglp_config_get_attribute(config, EGL_GREEN_SIZE),
        (uint32_t)eglp_config_get_attribute(config, EGL_BLUE_SIZE), (uint32_t)eglp_config_get_attribute(config, EGL_ALPHA_SIZE),
        srgb, &word);
}

// Either cell may be null, and that side is then bound without a manager. The realtime setting is
// refreshed from the context's priority at each make-current, because a surface can move between
// contexts of different priority. If both cells hold the same manager, it simply gets the same
// value twice.
void gles_egl_make_current(gles_context *ctx, cframe_manager **read_cell, const eglp_config *read_config,
                           int read_srgb, cframe_manager **draw_cell, const eglp_config *draw_config, int draw_srgb)
{
    cframe_manager *read = read_cell ? *read_cell : nullptr;
    cframe_manager *draw = draw_cell ? *draw_cell : nullptr;
    if (read)
        cframe_manager_set_realtime(read, ctx->priority == 1);
    if (draw)
        cframe_manager_set_realtime(draw, ctx->priority == 1);
    gles_fb_bind_default_surfaces(ctx, read, read_config, glesp_config_format(read_config, read_srgb), draw,
                                  draw_config, glesp_config_format(draw_config, draw_srgb), 1);
}

void gles_egl_release_current(gles_context *ctx)
{
    // Both sides are bound to nothing, and the last argument is 0 where gles_egl_make_current
    // passes 1.
    gles_fb_bind_default_surfaces(ctx, nullptr, nullptr, 0, nullptr, nullptr, 0, 0);
}

void gles_egl_init_viewport_scissor(gles_context *ctx, int32_t width, int32_t height)
{
    gles_viewport(ctx, 0, 0, width, height);
    gles_scissor(ctx, 0, 0, width, height);
}

int gles_egl_flush(gles_context *ctx, int draw_first)
{
    return gles_fb_egl_flush(ctx, draw_first ? 1u : 0u);
}

// Turns degrees into quarter turns, so 270 becomes code 3. Other angles, such as 360 or -90,
// return before the rotation or the inversion is touched; the 3 returned there is the failure
// result, not a rotation code.
int gles_egl_set_default_framebuffer_rotation(gles_context *ctx, uint32_t which, int32_t degrees, int y_inverted)
{
    uint32_t code;
    switch (degrees) {
    case 0: code = 0; break;
    case 90: code = 1; break;
    case 180: code = 2; break;
    case 270: code = 3; break;
    default: return 3;
    }
    gles_fb_set_default_rotation(ctx, which, code);
    gles_fb_set_default_y_inverted(ctx, which, y_inverted ? 1u : 0u);
    return 0;
}

void gles_egl_set_acquire_callback(gles_context *ctx, uint32_t which, gles_fb_hook callback, void *surface)
{
    gles_fb_set_surface_hook(ctx, which, callback, surface);
}

void gles_egl_set_swap_callback(gles_context *ctx, gles_fb_hook callback, void *data)
{
    gles_fb_set_swap_hook(ctx, callback, data);
}

void *gles_egl_take_swap_callback(gles_context *ctx)
{
    // The argument has to be read first, since the next call replaces the hook and its argument
    // with null. The caller gets back the pointer it registered.
    void *data = ctx->fb.default_draw->swap_hook_argument;
    gles_fb_set_swap_hook(ctx, nullptr, nullptr);
    return data;
}

/* ---- Swaps ---- */

static cframe_manager *glesp_draw_manager(gles_context *ctx)
{
    // The default draw framebuffer is dereferenced unchecked, so it must exist before any of the
    // swap, damage or invalidate functions below are called.
    return ctx->fb.default_draw->manager;
}

int gles_egl_set_window_color_buffer(gles_context *ctx, cobj_surface_template *tmpl, cdeps_tracker *tracker)
{
    // The flags value 5 is bit 0, which gles_egl_surface_set_attachment sets for a zero flag, plus
    // bit 2, which that function does not set.
    return cframe_manager_set_attachment(glesp_draw_manager(ctx), CFRAME_KIND_COLOUR, 0, &tmpl, &tracker, nullptr,
                                         1, 5);
}

/* What both swap flushes do once the frame went: the frame's end is told,
 * colour 0 counts as written and the completion event is handed out. */
static int glesp_after_swap_flush(gles_context *ctx, cframe_manager *m, int result, int with_queries,
                                  cmar_event **out_fence, cmar_event **out_done)
{
    // The query flush runs only for a frame that was flushed successfully. Its result replaces the
    // earlier one, so a failure here skips the bookkeeping below and drops the fence.
    if (result == 0 && with_queries && ctx->api_kind == GLES_API_ES2)
        result = gles_query_flush_for_frame(ctx, ctx->fb.default_draw);
    if (result == 0) {
        cframe_clear_pending_counters(ctx->cctx);
        cframe_manager_mark_attachment_changed(m, CFRAME_KIND_COLOUR, 0);
        // A missing completion event turns the swap into a failure even though the frame was
        // flushed. When the result is already a failure, the caller's event pointer is not
        // written, so the result must be looked at first.
        if (out_done) {
            *out_done = cframe_manager_get_completion_event(m);
            if (!*out_done)
                result = 3;
        }
    }
    // A failed swap hands out no fence: one that the flush already produced is released and the
    // caller's pointer cleared, so the caller must not release it again.
    if (result != 0 && out_fence && *out_fence) {
        cmar_event_release(*out_fence);
        *out_fence = nullptr;
    }
    return result;
}

int gles_egl_flush_draw_surface(gles_context *ctx, cmar_event **out_fence, cmar_event **out_done, int discard)
{
    cframe_manager *m = glesp_draw_manager(ctx);
    // Cleared before the flush so that glesp_after_swap_flush can test the pointer even if a
    // failing flush never wrote it.
    if (out_fence)
        *out_fence = nullptr;
    const int result = cframe_manager_flush(m, out_fence, 1, discard ? 1u : 0u);
    return glesp_after_swap_flush(ctx, m, result, 1, out_fence, out_done);
}

int gles_egl_flush_draw_surface_with_callback(gles_context *ctx, cmar_event **out_fence, cmar_event **out_done,
                                              int discard, cframe_submit_callback callback, uint64_t data)
{
    cframe_manager *m = glesp_draw_manager(ctx);
    if (out_fence)
        *out_fence = nullptr;
    // The discard flag comes before the constant 1 here, the reverse of the order in
    // cframe_manager_flush. The 0 passed on below leaves out the query flush that
    // gles_egl_flush_draw_surface asks for.
    const int result = cframe_manager_flush_swap_with_callback(m, out_fence, discard ? 1u : 0u, 1, callback, data);
    return glesp_after_swap_flush(ctx, m, result, 0, out_fence, out_done);
}

void gles_egl_invalidate_attachment(gles_context *ctx, uint32_t code)
{
    cframe_manager_invalidate_attachment(glesp_draw_manager(ctx), code, 0);
}

void gles_egl_clear_damage_region(gles_context *ctx)
{
    cframe_manager_clear_damage_region(glesp_draw_manager(ctx));
}

int gles_egl_set_damage_region(gles_context *ctx, uint32_t count, const int32_t *rects)
{
    cframe_manager *m = glesp_draw_manager(ctx);
    // The flat array is reinterpreted, not converted, so the caller must supply values in the
    // layout of cframe_rect. A count of 2 reads eight integers; the assertion stops the build if
    // the structure's size no longer matches.
    static_assert(sizeof(cframe_rect) == 4 * sizeof(int32_t), "inclusive corners");
    const cframe_rect *r = reinterpret_cast<const cframe_rect *>(rects);
    int result = cframe_manager_set_damage_region(m, count, r);
    if (result != 0)
        return result;
    cobj_surface_instance *instance = nullptr;
    cdeps_tracker *tracker = nullptr;
    // The region is first stored in the manager, then applied to the instance now attached as
    // colour 0, which is why the attachment is looked up in between.
    result = cframe_manager_get_attachment(m, CFRAME_KIND_COLOUR, 0, 0, 0, &instance, &tracker);
    if (result != 0)
        return result;
    result = cframe_manager_apply_damage_region(m, CFRAME_KIND_COLOUR, 0, 0, instance, tracker, count, r);
    // The reference from the lookup is dropped whether or not applying the region succeeded, and
    // the result of applying it is what the caller sees.
    if (instance)
        cobj_surface_instance_release(instance);
    return result;
}

/* The previous frame drawn into the new buffer as the frame's first
 * operation: the upright copy of the whole source as the attachment's load,
 * a turned or mirrored one (the corners name the source points of the
 * rectangle's corners, {x, y, w, h}) as a textured rectangle. */
int gles_egl_draw_preserved_buffer(gles_context *ctx, cobj_surface_instance *source, cdeps_tracker *tracker,
                                   const int32_t rect[4], const float corners[8])
{
    // Negative origins and empty sizes are refused before anything is recorded, so the casts to
    // unsigned further down keep their values.
    if (!source || rect[0] < 0 || rect[1] < 0 || rect[2] <= 0 || rect[3] <= 0)
        return 3;
    const float w = (float)source->width, h = (float)source->height;
    // For a source of 640 by 480 the upright corners are (0, 0), (0, 480), (640, 0) and (640,
    // 480), in that order.
    const float upright[8] = { 0, 0, 0, h, w, 0, w, h };
    cframe_manager *m = glesp_draw_manager(ctx);
    // The comparison is bytewise, so a corner of -0.0 or one slightly off through rounding takes
    // the textured path instead of the load.
    if (rect[0] == 0 && rect[1] == 0 && rect[2] == (int32_t)source->width && rect[3] == (int32_t)source->height &&
        memcmp(corners, upright, sizeof(upright)) == 0)
        return cframe_manager_record_attachment_write(m, CFRAME_KIND_COLOUR, 0, 0, source, tracker);
    // Origin and size become two corners: {10, 20, 100, 50} gives 10, 20, 110, 70. Adding as
    // unsigned keeps two large positive values from overflowing a signed integer.
    const cframe_rect r = { (uint32_t)rect[0], (uint32_t)rect[1], (uint32_t)rect[0] + (uint32_t)rect[2],
                            (uint32_t)rect[1] + (uint32_t)rect[3] };
    return cframe_manager_copy_instance_into_attachment(m, source, CFRAME_KIND_COLOUR, tracker, &r, corners);
}

/* ---- Texture images of pbuffers: the texture code binds them ---- */

int gles_egl_bind_tex_image(gles_context *ctx, cobj_surface_template *tmpl, cdeps_tracker *tracker, int32_t level,
                            int32_t mipmap, uint32_t *name)
{
    return gles_egl_bind_tex_image_gles(ctx, tmpl, tracker, level, mipmap, name);
}

/* A 2D texture's image index is its level. */
int gles_egl_release_tex_image(gles_context *ctx, uint32_t name, int32_t level)
{
    // The negative test must precede the cast, which would turn level -1 into index 4294967295.
    return level < 0 ? 3 : gles_egl_release_tex_image_gles(ctx, name, (uint32_t)level);
}

/* ---- What EGL asks of a context ---- */

gles_share_group *gles_context_get_share_group(gles_context *ctx)
{
    return ctx->share_group;
}

uint32_t gles_context_get_priority(const gles_context *ctx)
{
    return ctx->priority;
}

uint32_t gles_context_get_version_class(const gles_context *ctx)
{
    // Contexts of the ES2 kind report 3, even if 2 was asked for.
    return ctx->api_kind == GLES_API_ES2 ? 3u : 1u;
}

void gles_context_adopt_share_version(uint32_t *major, uint32_t *minor, const gles_context *share)
{
    // A request for major version 1 stays as it is, and share is not read. Otherwise both numbers
    // come from share: a 2.0 request sharing with an ES2-kind context whose minor version is 2
    // becomes 3.2.
    if (*major == 1)
        return;
    *major = gles_context_get_version_class(share);
    *minor = share->minor_version;
}

gles_context *gles_set_blob_cache_callbacks(gles_context *ctx, gles_blob_set_fn set, gles_blob_get_fn get)
{
    ctx->blob_set = set;
    ctx->blob_get = get;
    // The cache interface is offered only when both callbacks are present; passing null for either
    // one withdraws it.
    ctx->blob_cache_interface = set && get ? &ctx->blob_cache : nullptr;
    return ctx;
}
