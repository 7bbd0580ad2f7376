/* Framebuffer frames: the EGL surfaces bound as default framebuffers, the
 * draw-time preparation of the bound draw framebuffer, every flush point
 * (binding away, attachment changes, glFlush, glFinish, EGL), the compute
 * frame of dispatches, the tracking of the context's GPU events with the
 * first deferred GPU failure, and shader pixel local storage. */
#include <errno.h>
#include <string.h>

#include "egl/zuno_egl.h"
#include "gles/src/zuno_gles_format.h"
#include "gles/src/zuno_gles_priv.h"
#include "surface/include/zuno_cobj_surface.h"

// Decides when rendering recorded in a frame manager is prepared, submitted and waited for. A draw
// goes through gles_fb_validate_draw, which copies a changed framebuffer into the draw state; the
// flush calls meet in gles_fb_flush, which sends pending dispatches first, tracks the frame's
// event and then ends or submits the frame. The flags draw_changed, default_has_work and
// compute_has_work carry what is outstanding from one step to the next. Completions arrive on
// another thread and meet the context only through an atomic count, a semaphore and a
// mutex-guarded error, which gles_context_wait_events collects.
#define GLESP_MSG_GPU_MEMORY 2u
#define GLESP_MSG_INVALID_FRAMEBUFFER 95u
#define GLESP_MSG_NOT_BLENDABLE 173u
#define GLESP_MSG_PLS_MULTIPLE 176u
#define GLESP_MSG_PLS_INCOMPLETE 181u
#define GLESP_MSG_PLS_MULTISAMPLE 182u
#define GLESP_MSG_YUV_COLOR_MASK 309u

/* Rows the depth and stencil buffers of an EGL config are described by. */
#define GLESP_FORMAT_DEPTH24_STENCIL8 14u
#define GLESP_FORMAT_DEPTH24 12u
#define GLESP_FORMAT_STENCIL8 19u

// Lets callers hand over a result unchecked: zero records nothing.
static void glesp_record(gles_context *ctx, int result)
{
    if (result != 0)
        gles_set_error_from_result(ctx, result);
}

static void glesp_sem_wait(sem_t *sem)
{
    // A signal can interrupt sem_wait before the semaphore was taken; returning then would let the
    // caller go on too early.
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

/* ---- Default framebuffers ---- */

/* A depth or stencil point of a window surface with the row's word. */
static void glesp_window_point(gles_fb_attachment *a, uint32_t format)
{
    a->type = GLES_FB_ATTACH_WINDOW;
    a->format = format;
    // A row without a hardware format gives 0, and then there is no word to set a layout in.
    a->pixel_format = gles_format_get_hw_format(format, 0);
    if (a->pixel_format != 0)
        gles_format_word_set_layout(&a->pixel_format, 2);
    a->status = GL_FRAMEBUFFER_COMPLETE;
}

static void glesp_reset_points(gles_framebuffer *fb)
{
    for (uint32_t p = 0; p < GLES_FB_POINTS; ++p) {
        gles_fb_attachment &a = fb->points[p];
        // Kind and index say which point this is, so they must outlive the memset that clears the
        // rest.
        const uint32_t kind = a.kind, index = a.index;
        memset(&a, 0, sizeof(a));
        a.kind = kind;
        a.index = index;
        a.status = GL_FRAMEBUFFER_COMPLETE;
    }
    fb->attachment_mask = 0;
}

/* Describes an EGL surface's buffers to a default framebuffer. */
static void glesp_describe_surface(gles_framebuffer *fb, cframe_manager *manager, const eglp_config *config,
                                   uint32_t format)
{
    fb->manager = manager;
    glesp_reset_points(fb);
    const EGLint red = eglp_config_get_attribute(config, EGL_RED_SIZE);
    const EGLint green = eglp_config_get_attribute(config, EGL_GREEN_SIZE);
    const EGLint blue = eglp_config_get_attribute(config, EGL_BLUE_SIZE);
    const EGLint alpha = eglp_config_get_attribute(config, EGL_ALPHA_SIZE);
    const EGLint depth = eglp_config_get_attribute(config, EGL_DEPTH_SIZE);
    const EGLint stencil = eglp_config_get_attribute(config, EGL_STENCIL_SIZE);
    // One channel with bits is enough for a colour buffer. A config with none leaves the point
    // empty, and the draw masks as the caller left them.
    if (red > 0 || green > 0 || blue > 0 || alpha > 0) {
        fb->attachment_mask |= GLES_FB_BIT_COLOR0;
        fb->draw_mask |= GLES_FB_BIT_COLOR0;
        fb->draw_target_mask = 1;
        fb->color_write_mask = 0xF;
        gles_fb_attachment &colour = fb->points[0];
        colour.type = GLES_FB_ATTACH_WINDOW;
        colour.format = format;
        // Provisional: this word comes from the format the surface was bound with, and
        // glesp_fb_refresh_surface replaces it with that of the real buffer.
        colour.pixel_format = gles_format_get_hw_format(format, 0);
    }
    fb->samples = (uint32_t)eglp_config_get_attribute(config, EGL_SAMPLES);
    // With both sizes present the two points describe one packed buffer and so share its row;
    // otherwise only the point that exists is described.
    if (depth > 0 && stencil > 0) {
        glesp_window_point(&fb->points[GLES_FB_POINT_DEPTH], GLESP_FORMAT_DEPTH24_STENCIL8);
        glesp_window_point(&fb->points[GLES_FB_POINT_STENCIL], GLESP_FORMAT_DEPTH24_STENCIL8);
    } else if (depth > 0) {
        glesp_window_point(&fb->points[GLES_FB_POINT_DEPTH], GLESP_FORMAT_DEPTH24);
    } else if (stencil > 0) {
        glesp_window_point(&fb->points[GLES_FB_POINT_STENCIL], GLESP_FORMAT_STENCIL8);
    }
    fb->attachment_mask |= (depth > 0 ? GLES_FB_BIT_DEPTH : 0u) | (stencil > 0 ? GLES_FB_BIT_STENCIL : 0u);
    fb->width = fb->max_width = cframe_manager_get_width(manager);
    fb->height = fb->max_height = cframe_manager_get_height(manager);
    fb->layers = 1;
    // Makes the next refresh ask the new surface's buffer for its format instead of keeping what
    // an earlier surface taught.
    fb->surface_format_known = 0;
    // Ends the stale state set while no surface was bound; gles_fb_flush ignores a stale
    // framebuffer.
    fb->stale = 0;
}

// Binds the read side, then the draw side. Either manager may be null, which marks that default
// framebuffer stale. With mode 1 the frame of the draw surface being left is flushed first.
void gles_fb_bind_default_surfaces(gles_context *ctx, cframe_manager *read_manager, const eglp_config *read_config,
                                   uint32_t read_format, cframe_manager *draw_manager,
                                   const eglp_config *draw_config, uint32_t draw_format, uint32_t mode)
{
    gles_fb_context_state &s = ctx->fb;
    gles_framebuffer *read = s.default_read;
    if (read_manager) {
        glesp_describe_surface(read, read_manager, read_config, read_format);
        // Only a read buffer that is still the default follows the surface; one marked otherwise
        // is kept.
        if (read->read_buffer_defaulted)
            read->read_buffer = GLES_FB_BIT_COLOR0;
    } else {
        read->manager = nullptr;
        read->stale = 1;
    }

    gles_framebuffer *draw = s.default_draw;
    if (mode == 1 && draw->manager) {
        // The completion wait has to take the frame's event before the flush ends that frame. The
        // flush runs even if the tracking failed, and the first of the two failures is the one
        // recorded.
        const int tracked = gles_frame_attach_completion_wait(ctx, draw->manager);
        const int flushed = cframe_manager_flush(draw->manager, nullptr, 1, 0);
        glesp_record(ctx, tracked != 0 ? tracked : flushed);
        s.default_has_work = 0;
    }
    /* The surface's frames are this context's while it draws to them. */
    if (draw->manager != draw_manager) {
        // The old manager must lose its hook, or frames it ends by itself later would still be
        // tracked for this context. Both calls accept a null manager.
        gles_frame_track_self_flushes(draw->manager, nullptr);
        gles_frame_track_self_flushes(draw_manager, ctx);
    }
    // Cleared here because glesp_describe_surface sets these masks only for a surface with colour
    // and would otherwise leave the previous surface's values.
    draw->draw_mask = 0;
    draw->draw_target_mask = 0;
    draw->color_write_mask = 0;
    draw->manager = draw_manager;
    if (!draw_manager) {
        draw->stale = 1;
        gles_fb_note_changed(ctx, draw);
        return;
    }
    // Applies the context's pending server-side waits to the new manager before anything is drawn
    // through it.
    glesp_record(ctx, gles_context_frame_wait_barrier(ctx, draw_manager));
    glesp_describe_surface(draw, draw_manager, draw_config, draw_format);
    // The draw state belongs to the bound framebuffer, so it is touched only if that is the
    // default one.
    if (s.draw == draw)
        cstate_set_draw_buffer_mask(&ctx->draw_state, draw->draw_target_mask);
    gles_fb_note_changed(ctx, draw);
}

// Here 0 selects the default draw framebuffer and any other value the default read one.
static gles_framebuffer *glesp_default_fb(gles_context *ctx, uint32_t which)
{
    return which == 0 ? ctx->fb.default_draw : ctx->fb.default_read;
}

void gles_fb_set_default_rotation(gles_context *ctx, uint32_t which, uint32_t rotation)
{
    gles_framebuffer *fb = glesp_default_fb(ctx, which);
    fb->rotation = rotation;
    // The size is read again from the manager after a rotation change. Without a surface there is
    // nothing to ask.
    if (fb->manager) {
        fb->width = fb->max_width = cframe_manager_get_width(fb->manager);
        fb->height = fb->max_height = cframe_manager_get_height(fb->manager);
    }
    gles_fb_note_changed(ctx, fb);
}

void gles_fb_set_default_y_inverted(gles_context *ctx, uint32_t which, uint32_t flag)
{
    gles_framebuffer *fb = glesp_default_fb(ctx, which);
    fb->y_inverted = flag != 0;
    gles_fb_note_changed(ctx, fb);
}

// The hook runs in glesp_fb_refresh_surface, before draws, reads and EGL flushes that refresh. A
// nonzero result is recorded as an error and stops that operation. The argument is handed back as
// it is, so it must stay valid while the hook is set.
void gles_fb_set_surface_hook(gles_context *ctx, uint32_t which, gles_fb_hook hook, void *argument)
{
    gles_framebuffer *fb = glesp_default_fb(ctx, which);
    fb->surface_hook = hook;
    fb->surface_hook_argument = argument;
}

// When a flush of the default draw framebuffer allows it, this hook is called in place of the
// frame manager's own flush.
void gles_fb_set_swap_hook(gles_context *ctx, gles_fb_hook hook, void *argument)
{
    ctx->fb.default_draw->swap_hook = hook;
    ctx->fb.default_draw->swap_hook_argument = argument;
}

void gles_fb_rotate_rect(gles_context *ctx, uint32_t which, const int32_t in[4], int32_t out[4])
{
    // Unlike the setters above, this picks from the framebuffers bound now, which need not be the
    // default ones.
    const gles_framebuffer *fb = which == 0 ? ctx->fb.draw : ctx->fb.read;
    gles_rotate_rect(in, fb->width, fb->height, fb->rotation, fb->y_inverted, out);
}

/* The orientation of a default framebuffer's surface, for its frame
 * manager: the rotation quarter and the mirror. */
static void glesp_apply_orientation(gles_framebuffer *fb)
{
    const uint32_t r = fb->rotation;
    // Rotations outside 1 to 3 are passed on as 0, the unrotated state.
    cframe_manager_set_layer_state_a(fb->manager, r >= 1 && r <= 3 ? r : 0);
    cframe_manager_set_layer_state_b(fb->manager, fb->y_inverted);
}

/* The surface hook, then the colour format of a surface learnt from its
 * buffer: 1, or 0 with the error recorded. */
static int glesp_fb_refresh_surface(gles_context *ctx, gles_framebuffer *fb)
{
    // Comes before the format query, so that the query sees the buffer the hook leaves in place.
    if (fb->surface_hook) {
        int result = fb->surface_hook(fb->surface_hook_argument);
        if (result != 0) {
            gles_set_error_from_result(ctx, result);
            return 0;
        }
        gles_fb_note_changed(ctx, fb);
    }
    if (fb->name == 0 && fb->manager && !fb->surface_format_known) {
        cobj_surface_instance *instance = nullptr;
        // Finding no buffer is not an error: the format from the config stays and, with the known
        // flag still clear, the next refresh asks again.
        if (cframe_manager_get_attachment(fb->manager, CFRAME_KIND_COLOUR, 0, 0, 0, &instance, nullptr) == 0 &&
            instance) {
            gles_fb_attachment &colour = fb->points[0];
            colour.format = gles_format_row_from_pixel_format(&instance->format, &colour.pixel_format);
            // The instance's own word is kept, in place of the one the row lookup wrote through
            // its out parameter.
            colour.pixel_format = instance->format;
            cobj_surface_instance_release(instance);
            fb->surface_format_known = 1;
        }
    }
    return 1;
}

/* What the raster state needs of the draw framebuffer. */
static void glesp_describe_draw_surface(gles_context *ctx, const gles_framebuffer *fb)
{
    gles_draw_surface &d = ctx->draw_surface;
    d.width = fb->width;
    d.height = fb->height;
    d.rotation = fb->rotation;
    d.flip = fb->y_inverted;
    uint32_t unused;
    // Both start at 0 because each query below runs only if its point is attached; the half it
    // does not want goes to the unused variable.
    d.depth_bits = d.stencil_bits = 0;
    if (fb->attachment_mask & GLES_FB_BIT_DEPTH)
        gles_fb_depth_stencil_bits(fb->points[GLES_FB_POINT_DEPTH].format, &d.depth_bits, &unused);
    if (fb->attachment_mask & GLES_FB_BIT_STENCIL)
        gles_fb_depth_stencil_bits(fb->points[GLES_FB_POINT_STENCIL].format, &unused, &d.stencil_bits);
    // Counts of 0 and 1 both mean single-sampled and become 0, while 4 stays 4.
    d.samples = fb->samples >= 2 ? fb->samples : 0;
    d.bound = 1;
}

// Prefers the word stored with the point and falls back to the format table; 0 means nothing is
// attached or no hardware format exists.
static cobj_pixel_format glesp_point_word(const gles_fb_attachment &a)
{
    if (a.type == GLES_FB_ATTACH_NONE)
        return 0;
    if (a.pixel_format != 0)
        return a.pixel_format;
    return gles_format_get_hw_format(a.format, 0);
}

// Returns 1 when the draw state matches the bound framebuffer, or 0 when the draw must not go
// ahead. The costly part runs only after a change, so everything that alters the framebuffer has
// to mark it through draw_changed or stale.
int gles_fb_prepare_draw(gles_context *ctx)
{
    gles_fb_context_state &s = ctx->fb;
    gles_framebuffer *fb = s.draw;
    // The refresh must come before the changed test, because the surface hook can itself cause a
    // change to be noted.
    if (!fb || !glesp_fb_refresh_surface(ctx, fb))
        return 0;
    const bool changed = s.draw_changed || fb->stale;
    if (changed) {
        if (gles_fb_check_completeness(fb) != GL_FRAMEBUFFER_COMPLETE) {
            gles_set_error(ctx, GLES_INVALID_FRAMEBUFFER_OPERATION, GLESP_MSG_INVALID_FRAMEBUFFER);
            return 0;
        }
        glesp_describe_draw_surface(ctx, fb);
    }
    // New units alone also need this step, even when the framebuffer is unchanged.
    if (changed || ctx->polygon_offset_units_set) {
        /* The depth bias's units depend on the depth buffer's format. */
        cstate_render_block *block = cstate_render_state_map(&ctx->render_block);
        cstate_render_state_unmap(&ctx->render_block,
                                  gles_apply_polygon_offset_units(ctx, block, ctx->polygon_offset_units));
        ctx->polygon_offset_units_set = 0;
    }
    if (changed) {
        // This return leaves draw_changed set, so the next draw tries the whole setup again.
        cframe_frame_memory *memory = cframe_manager_get_frame_memory(fb->manager);
        if (!memory) {
            gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLESP_MSG_GPU_MEMORY);
            return 0;
        }
        cstate_set_frame_memory(&ctx->draw_state, memory);
        uint32_t targets = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const gles_fb_attachment &a = fb->points[i];
            const cobj_pixel_format word = glesp_point_word(a);
            // Target 0 is described even when empty, with a null format; later empty ones are
            // skipped. With targets 0 and 2 attached the count is set to 1 and then 3, and target
            // 1 keeps its slot without a format being set.
            if (i != 0 && word == 0)
                continue;
            cstate_set_target_count(&ctx->draw_state, i + 1);
            cstate_set_target_format(&ctx->draw_state, i, word != 0 ? &word : nullptr, 0,
                                     fb->samples >= 2 ? fb->samples : 0);
            if (a.type != GLES_FB_ATTACH_NONE)
                targets |= 1u << i;
        }
        // A target is written only if it is both attached and selected: attached 0 and 2 (binary
        // 101) with a draw mask of 001 leaves target 0.
        cstate_set_draw_buffer_mask(&ctx->draw_state, targets & fb->draw_target_mask);
        cstate_set_layer_count(&ctx->draw_state, fb->layers);
        // Cleared only after the frame memory and targets are set, so that an early return does
        // not lose the change.
        s.draw_changed = 0;
        glesp_apply_orientation(fb);
        gles_raster_framebuffer_changed(ctx);
    }
    // Without this mark gles_fb_flush would take the default framebuffer for idle and return
    // without submitting.
    if (fb == s.default_draw)
        s.default_has_work = 1;
    return 1;
}

int gles_fb_validate_draw(gles_context *ctx, uint32_t frame_write_mask[2])
{
    if (!gles_fb_prepare_draw(ctx))
        return 0;
    gles_framebuffer *fb = ctx->fb.draw;
    if (ctx->api_kind == GLES_API_ES2) {
        /* Only a drawn target that cannot blend, or the first target's
         * advanced equation, can refuse the draw: the blend state of the
         * other targets is not read. */
        const uint32_t unblendable = fb->no_blend_mask & fb->draw_mask;
        // Target 0 has to be asked even if it can blend, since its equation alone may refuse the
        // draw.
        const bool advanced_drawn = (fb->draw_mask & (GLES_FB_BITS_COLOR & ~4u)) != 0;
        /* Bit i: target i is asked about. */
        uint32_t asked = (unblendable & GLES_FB_BITS_COLOR) / GLES_FB_BIT_COLOR0 | (advanced_drawn ? 1u : 0u);
        // Takes the lowest set bit each time and then clears it, so binary 101 visits targets 0
        // and 2. Targets with blending off are passed over.
        for (; asked; asked &= asked - 1u) {
            const uint32_t i = (uint32_t)__builtin_ctz(asked);
            if (!gles_blend_get_enabled_indexed(ctx, i))
                continue;
            // Either the target itself cannot blend, or target 0's equation is advanced; the
            // second test is what matters for a target 0 asked about only for its equation.
            if ((unblendable & GLES_FB_BIT_COLOR0 << i) || gles_blend_equation_is_advanced(ctx, 0)) {
                gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_NOT_BLENDABLE);
                return 0;
            }
        }
    }
    const gles_fb_attachment &colour = fb->points[0];
    // A YUV buffer can be written only as a whole pixel, so a partial colour mask is refused. Both
    // the row and the pixel word must say YUV.
    if (gles_get_color_mask(ctx, 0) != 0xFu && colour.format == GLES_FORMAT_EXTERNAL_YUV &&
        cobj_format_is_yuv(colour.pixel_format)) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_YUV_COLOR_MASK);
        return 0;
    }
    // Adds to the caller's first mask word and leaves the second alone. Null is accepted from
    // callers that only want the checks.
    if (frame_write_mask) {
        frame_write_mask[0] |= fb->color_write_mask | CFRAME_BITS_DEPTH_STENCIL;
    }
    // Reached only by an accepted draw; a refused one leaves the count as it was.
    fb->read_count = 0;
    return 1;
}

int gles_fb_validate_read(gles_context *ctx)
{
    gles_framebuffer *fb = ctx->fb.read;
    if (!fb || !glesp_fb_refresh_surface(ctx, fb))
        return 0;
    // Checked on each call, as there is no changed flag for the read side to skip it by.
    if (gles_fb_check_completeness(fb) != GL_FRAMEBUFFER_COMPLETE) {
        gles_set_error(ctx, GLES_INVALID_FRAMEBUFFER_OPERATION, GLESP_MSG_INVALID_FRAMEBUFFER);
        return 0;
    }
    return 1;
}

/* ---- Flushing ---- */

/* Ends a frame the flush has nothing to submit for: its slots are given up
 * after the work before it, so its events complete in order. */
static int glesp_end_frame_unsubmitted(cframe_manager *manager)
{
    return cframe_manager_flush(manager, nullptr, 1, 0);
}

// Keeps the earliest failure. Both arguments are evaluated before the call, so a step passed as b
// still runs when a has already failed; the flush paths rely on this.
static inline int glesp_first(int a, int b)
{
    return a != 0 ? a : b;
}

/* The frame that rendered into the colour attachments ended with `event`. */
static int glesp_note_attachment_flush(gles_framebuffer *fb, cmar_event *event)
{
    for (uint32_t p = 0; p < 4; ++p) {
        gles_fb_attachment &a = fb->points[p];
        // Only attached colour points with an object and a note_flush operation take part. The
        // object test comes first because ops is read through after it.
        if (!(fb->attachment_mask & (GLES_FB_BIT_COLOR0 << p)) || !a.object || !a.ops->note_flush)
            continue;
        int result = a.ops->note_flush(a.object, &a, event);
        if (result != 0)
            return result;
    }
    return 0;
}

static void glesp_publish_texture_images(gles_framebuffer *fb)
{
    for (gles_fb_attachment &a : fb->points)
        if (a.type == GLES_FB_ATTACH_TEXTURE && a.ops->publish)
            a.ops->publish(a.object, &a);
}

/* Submits the compute frame's dispatches, if it holds any. */
int gles_compute_frame_flush(gles_context *ctx)
{
    gles_fb_context_state &s = ctx->fb;
    if (!s.compute_frame || !s.compute_has_work)
        return 0;
    // The wait has to be attached while the frame's event is still the current one, before the
    // flush.
    int result = gles_frame_attach_completion_wait(ctx, s.compute_frame);
    result = glesp_first(result, cframe_manager_flush(s.compute_frame, nullptr, 0, 0));
    // Cleared whatever the result, so a failed flush is reported once and not tried again with the
    // same dispatches.
    s.compute_has_work = 0;
    return result;
}

// Mode 1 ends the frame, mode 0 only submits what it holds. The result is the first failure met,
// but later steps mostly still run, so that a frame is not left half finished. A framebuffer
// without a surface or manager counts as flushed.
int gles_fb_flush(gles_framebuffer *fb, uint32_t mode, uint32_t allow_swap_hook)
{
    if (!fb || !fb->manager || fb->stale)
        return 0;
    gles_context *ctx = fb->ctx;
    gles_fb_context_state &s = ctx->fb;
    cframe_manager *m = fb->manager;
    // Cheap means mode 1 with nothing to submit, or a manager state that does not allow it. Mode 0
    // is not treated as cheap.
    const bool cheap =
        mode == 1 && !(cframe_manager_has_pending_work(m) && cframe_manager_state_allows(m, mode) != 0);
    // Goes ahead of the idle test below, so dispatches are submitted even when the default
    // framebuffer itself has no work.
    int early = gles_compute_frame_flush(ctx);
    const bool is_default = fb == s.default_draw;
    if (is_default && !s.default_has_work)
        return early;
    const bool bound = fb == s.draw;
    if (bound && !cheap) {
        // Tracking and the query step both need the frame as it is before submission, so they come
        // before any flush call.
        if (mode == 1)
            early = glesp_first(early, gles_frame_attach_completion_wait(ctx, m));
        if (ctx->api_kind == GLES_API_ES2)
            early = glesp_first(early, gles_query_before_fb_flush(ctx, fb, 1));
    }
    int result = 0;
    bool swapped = false;
    if (cheap) {
        ++s.frame_serial;
        // The default framebuffer's turn comes further down, because a swap hook may take the
        // place of this call.
        if (!is_default)
            result = glesp_end_frame_unsubmitted(m);
    } else if (mode == 1) {
        ++s.frame_serial;
        // The event must be fetched before the flush, while it still belongs to the frame that
        // wrote the attachments. The reference is dropped once they have been told.
        cmar_event *event = gles_frame_current_event(m);
        if (!event) {
            early = glesp_first(early, 2);
        } else {
            early = glesp_first(early, glesp_note_attachment_flush(fb, event));
            cmar_event_release(event);
        }
    }
    if (is_default) {
        if (allow_swap_hook && fb->swap_hook) {
            result = fb->swap_hook(fb->swap_hook_argument);
            // The hook is taken to have ended the frame, whatever the mode was; gles_flush_ex uses
            // this to mark the default framebuffer idle.
            s.last_flush_ended_frame = 1;
            swapped = true;
        } else if (cheap) {
            result = glesp_end_frame_unsubmitted(m);
        } else {
            result = cframe_manager_flush(m, nullptr, mode, 0);
        }
    } else if (!cheap) {
        result = cframe_manager_flush(m, nullptr, mode, 0);
    }
    // Skipped after a swap hook and for a bound framebuffer whose frame had nothing to submit.
    if (result == 0 && !swapped && ctx->api_kind == GLES_API_ES2 && !(bound && cheap))
        result = gles_query_flush_for_frame(ctx, fb);
    if (!swapped)
        s.last_flush_ended_frame = mode == 1 && !cheap;
    result = glesp_first(early, result);
    // Textures are published only when the frame ended and nothing failed, the earlier steps
    // included.
    if (mode == 1 && result == 0)
        glesp_publish_texture_images(fb);
    return result;
}

int gles_flush_bound_framebuffers(gles_context *ctx, uint32_t include_default, uint32_t allow_swap_hook)
{
    gles_fb_context_state &s = ctx->fb;
    /* Dispatches go first, and even without a draw framebuffer to flush:
     * a fence (or a wait on one) stands for them too. */
    int early = gles_compute_frame_flush(ctx);
    // Without a fence it is enough to submit the bound framebuffer's work; a fence needs frames
    // that end, hence mode 1 below.
    if (!ctx->sync.fence_inserted)
        return glesp_first(early, gles_fb_flush(s.draw, 0, allow_swap_hook));
    int result = glesp_first(early, gles_fb_flush(s.draw, 1, allow_swap_hook));
    // Skipped when the default framebuffer is the bound one, which was flushed just above.
    if (include_default && s.default_draw && s.default_draw->manager && s.default_draw != s.draw)
        result = glesp_first(result, gles_fb_flush(s.default_draw, 1, allow_swap_hook));
    // Cleared even if a flush failed, so the same fence does not force another frame end.
    ctx->sync.fence_inserted = 0;
    return result;
}

void gles_flush_ex(gles_context *ctx, uint32_t allow_swap_hook)
{
    glesp_record(ctx, gles_flush_bound_framebuffers(ctx, 1, allow_swap_hook));
    // Work may remain in a frame that was only submitted, so the default framebuffer counts as
    // idle only after its frame ended.
    if (ctx->fb.last_flush_ended_frame && ctx->fb.draw == ctx->fb.default_draw)
        ctx->fb.default_has_work = 0;
}

void gles_flush(gles_context *ctx)
{
    gles_flush_ex(ctx, 1);
}

// Submits everything first and waits afterwards; waiting earlier would miss work still held in a
// frame. Each result is recorded separately, so a failed flush does not prevent the next step.
void gles_finish_ex(gles_context *ctx, uint32_t allow_swap_hook)
{
    gles_fb_context_state &s = ctx->fb;
    glesp_record(ctx, gles_compute_frame_flush(ctx));
    glesp_record(ctx, gles_fb_flush(s.draw, 1, allow_swap_hook));
    if (s.default_draw && s.default_draw->manager && s.default_draw != s.draw)
        glesp_record(ctx, gles_fb_flush(s.default_draw, 1, allow_swap_hook));
    if (s.draw == s.default_draw)
        s.default_has_work = 0;
    gles_mipmap_state_wait_idle(ctx);
    // Also picks up a failure that was deferred from the back-end thread, once the tracked events
    // have completed.
    gles_context_wait_events(ctx);
    glesp_record(ctx, gles_context_wait_fences(ctx));
}

void gles_finish(gles_context *ctx)
{
    gles_finish_ex(ctx, 1);
}

// Returns 1 on success, or 0 with the error recorded. For a bound default framebuffer it attaches
// the tracking and query steps but submits no frame itself; other framebuffers are flushed, with
// the swap hook kept out.
int gles_fb_egl_flush(gles_context *ctx, uint32_t refresh_default)
{
    gles_fb_context_state &s = ctx->fb;
    if (refresh_default && !glesp_fb_refresh_surface(ctx, s.default_draw))
        return 0;
    gles_framebuffer *fb = s.draw;
    int result = 0;
    if (fb && fb->name == 0) {
        s.default_has_work = 0;
        result = gles_frame_attach_completion_wait(ctx, fb->manager);
        if (ctx->api_kind == GLES_API_ES2)
            result = glesp_first(result, gles_query_before_fb_flush(ctx, fb, 1));
    } else if (fb) {
        result = gles_fb_flush(fb, ctx->sync.fence_inserted ? 1 : 0, 0);
    }
    if (result != 0) {
        gles_set_error_from_result(ctx, result);
        return 0;
    }
    return 1;
}

/* Brings the colour buffers' instances of a frame manager up to what the
 * native window system wrote. */
static void glesp_fm_sync_color_instances(cframe_manager *manager)
{
    if (cframe_manager_get_surface_kind(manager) == 1)
        return;
    for (uint32_t i = 0; i < 4; ++i) {
        cobj_surface_instance *instance = nullptr;
        // A slot without a colour buffer is passed over; the remaining slots are still brought up
        // to date.
        if (cframe_manager_get_attachment(manager, CFRAME_KIND_COLOUR, i, 0, 1, &instance, nullptr) != 0 || !instance)
            continue;
        cobj_surface_instance_bump_version(instance, nullptr, nullptr);
        cobj_surface_instance_release(instance);
    }
}

void gles_egl_wait_native(gles_context *ctx)
{
    const gles_fb_context_state &s = ctx->fb;
    gles_framebuffer *const order[4] = { s.default_read, s.default_draw, s.read, s.draw };
    for (uint32_t i = 0; i < 4; ++i) {
        gles_framebuffer *fb = order[i];
        bool seen = false;
        // The same framebuffer often fills several of these roles. Looking back over the earlier
        // entries makes sure its versions are bumped once: if draw is default_draw, entry 3 finds
        // entry 1 and is skipped.
        for (uint32_t j = 0; j < i; ++j)
            seen |= order[j] == fb;
        if (fb && !seen && fb->manager)
            glesp_fm_sync_color_instances(fb->manager);
    }
}

/* ---- The compute frame ---- */

int gles_compute_frame_bind(gles_context *ctx, cframe_manager **out)
{
    gles_fb_context_state &s = ctx->fb;
    // Created on first use and kept for later dispatches. A setup that fails deletes the manager
    // and clears the pointer, so the next call starts afresh.
    if (!s.compute_frame) {
        s.compute_frame = cframe_manager_new(ctx->cctx, 0x10, 1);
        if (!s.compute_frame) {
            gles_set_error_from_result(ctx, 2);
            return 0;
        }
        if (cframe_manager_set_default_size(s.compute_frame, 1, 1, 1) != 0) {
            cframe_manager_delete(s.compute_frame);
            s.compute_frame = nullptr;
            return 0;
        }
        /* A server-side wait made before the first dispatch holds it too. */
        const int result = gles_context_frame_wait_barrier(ctx, s.compute_frame);
        if (result != 0) {
            cframe_manager_delete(s.compute_frame);
            s.compute_frame = nullptr;
            gles_set_error_from_result(ctx, result);
            return 0;
        }
    }
    *out = s.compute_frame;
    cstate_set_frame_memory(&ctx->draw_state, cframe_manager_get_frame_memory(s.compute_frame));
    s.compute_has_work = 1;
    // The draw state now points at the compute frame's memory. Marking the draw framebuffer
    // changed makes the next draw set its own memory again.
    s.draw_changed = 1;
    return 1;
}

/* ---- Event tracking ---- */

/* The end of one tracked event: its failure becomes the deferred error when
 * none is stored yet. Runs on the back-end thread. */
static void glesp_context_event_done(void *first, int32_t status, void *data)
{
    cmar_event *event = static_cast<cmar_event *>(first);
    gles_context *ctx = static_cast<gles_context *>(data);
    gles_fb_context_state &s = ctx->fb;
    if (status < 0) {
        /* Copy jobs and frames complete with -2 for GPU memory, -1 for CPU
         * memory; anything else is a failed execution. */
        const uint32_t result = status == -2 ? 1u : status == -1 ? 2u : 3u;
        // Only a failed execution loses the context; running out of memory does not.
        if (result == 3)
            gles_context_mark_lost(ctx);
        pthread_mutex_lock(&s.error_mutex);
        // The first failure stays until gles_context_wait_events takes it; later ones are dropped.
        if (s.deferred_error == 0)
            s.deferred_error = result;
        pthread_mutex_unlock(&s.error_mutex);
    }
    // Comes after the error is stored, so a waiter woken by the last completion finds it there.
    if (__atomic_sub_fetch(&s.pending_events, 1, __ATOMIC_ACQ_REL) == 0)
        sem_post(&s.idle);
    // Drops the reference glesp_track was given.
    cmar_event_release(event);
}

/* Registers the completion of an event whose reference the tracking owns. */
static int glesp_track(gles_context *ctx, cmar_event *event)
{
    gles_fb_context_state &s = ctx->fb;
    // The idle semaphore must start at one and is available only while nothing is pending. The
    // first event takes it and the last to finish posts it: with A and B tracked, the count goes
    // 1, 2, 1, 0 and only the final step posts.
    if (__atomic_fetch_add(&s.pending_events, 1, __ATOMIC_ACQ_REL) == 0)
        glesp_sem_wait(&s.idle);
    // The count is raised before this call because the callback may run on another thread at once
    // and lower it.
    int result = cmar_event_add_callback(event, glesp_context_event_done, ctx, 0);
    if (result != 0) {
        // No callback will come for this event, so its count and its reference are undone here.
        // The reference is thus used up on failure too.
        if (__atomic_sub_fetch(&s.pending_events, 1, __ATOMIC_ACQ_REL) == 0)
            sem_post(&s.idle);
        cmar_event_release(event);
    }
    return result;
}

// Takes over the caller's reference, whether it succeeds or not.
int gles_context_track_frame_event(gles_context *ctx, cmar_event *event)
{
    return glesp_track(ctx, event);
}

int gles_context_track_event(gles_context *ctx, cmar_event *event)
{
    // The tracking uses up one reference, so this extra one leaves the caller's own untouched.
    cmar_event_retain(event);
    int result = glesp_track(ctx, event);
    return result != 0 ? result : gles_context_events_add(ctx, event);
}

int gles_frame_attach_completion_wait(gles_context *ctx, cframe_manager *manager)
{
    if (!manager)
        return 0;
    cmar_event *event = gles_frame_current_event(manager);
    if (!event)
        return 2;
    // Two references are now held: the tracking consumes one, and the other keeps the event alive
    // until the release at the end.
    cmar_event_retain(event); /* ours while it joins the outstanding list */
    int result = gles_context_track_frame_event(ctx, event);
    if (result == 0)
        result = gles_context_events_add(ctx, event);
    cmar_event_release(event);
    return result;
}

/* A frame a manager of the context ends by itself gets the tracking of the
 * context's own flushes. A tracker's flush for another context's read runs
 * on that context's thread: it tracks the frame's completion, which is safe
 * from any thread, but leaves the outstanding list, which only the owner's
 * thread changes, alone. */
static int glesp_track_self_flush(void *data, cframe_manager *manager)
{
    gles_context *ctx = static_cast<gles_context *>(data);
    if (eglp_get_current_gles_context() == ctx)
        return gles_frame_attach_completion_wait(ctx, manager);
    cmar_event *event = gles_frame_current_event(manager);
    return event ? gles_context_track_frame_event(ctx, event) : 2;
}

// A null context removes the hook; a null manager is ignored.
void gles_frame_track_self_flushes(cframe_manager *manager, gles_context *ctx)
{
    if (manager)
        cframe_manager_set_self_flush_hook(manager, ctx ? glesp_track_self_flush : nullptr, ctx);
}

void gles_context_wait_events(gles_context *ctx)
{
    gles_fb_context_state &s = ctx->fb;
    // Blocks until no tracked event is pending, then posts at once to restore the semaphore for
    // the next glesp_track.
    glesp_sem_wait(&s.idle);
    sem_post(&s.idle);
    pthread_mutex_lock(&s.error_mutex);
    const uint32_t error = s.deferred_error;
    // Taken and cleared under one lock, so a deferred failure is reported once and one that
    // arrives later is kept for the next wait.
    s.deferred_error = 0;
    pthread_mutex_unlock(&s.error_mutex);
    glesp_record(ctx, (int)error);
}

/* ---- Pixel local storage ----
 * The capability switch sets or clears the context's flag once this agrees. */

int gles_set_pixel_local_storage(gles_context *ctx, int enable)
{
    // Asking for the state already in force succeeds without any checks.
    const bool on = (ctx->capabilities & GLES_CAP_PIXEL_LOCAL_STORAGE) != 0;
    if ((enable != 0) == on)
        return 1;
    gles_framebuffer *fb = ctx->fb.draw;
    if (enable) {
        if (!fb || gles_fb_check_completeness(fb) != GL_FRAMEBUFFER_COMPLETE) {
            gles_set_error(ctx, GLES_INVALID_FRAMEBUFFER_OPERATION, GLESP_MSG_PLS_INCOMPLETE);
            return 0;
        }
        // Looks at attached and drawn colour targets together, so a second target in either mask
        // is enough to refuse.
        if (((fb->attachment_mask | fb->draw_mask) & (GLES_FB_BITS_COLOR & ~GLES_FB_BIT_COLOR0)) != 0) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_PLS_MULTIPLE);
            return 0;
        }
        // Sample counts of 0 and 255 pass; any other, such as 4, is refused.
        if (fb->samples != 0 && fb->samples != 255) {
            gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_MSG_PLS_MULTISAMPLE);
            return 0;
        }
        return 1;
    }
    // Turning it off has no checks to fail: the setting is cleared in each of the context's render
    // states, then the draw frame's geometry write mask, if a frame manager exists.
    for (render_state &state : ctx->render_states)
        render_state_set_pls_enabled(&state, 0);
    if (fb && fb->manager)
        cframe_manager_clear_write_mask(fb->manager, CFRAME_OP_GEOMETRY);
    return 1;
}
