/* Textures at draw time: the preparation that chooses every sampled
 * texture's descriptor and adds the texture to the draw's read list, the
 * feedback flush of compute dispatches, and the small unit queries that
 * draws and the fixed-function layer use (usable units, crop coordinates,
 * YUV sampling kinds). */
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

namespace {

enum : uint32_t {
    GLESP_DRAW_MSG_NO_TESS_CONTROL = 283,
    GLESP_DRAW_MSG_NO_TESS_EVALUATION = 284,
};

/* Stage-flag bits of a sampler entry and the job selectors they read with. */
enum : uint8_t {
    GLESP_STAGE_FRAGMENT_JOB = 0x1, /* selector 1 */
    GLESP_STAGE_VERTEX_JOB = 0x2,   /* selector 0 */
};

/* Adds a read of {surface, tracker} for every job the stage flags name: 1,
 * or 0 after recording a full list. */
int glesp_add_read(gles_context *ctx, gles_draw_request *request, uint8_t stages, cobj_surface_instance *surface,
                   cdeps_tracker *tracker)
{
    if (((stages & GLESP_STAGE_FRAGMENT_JOB) && !gles_resource_list_add(request, 1, GLES_RESOURCE_READ, surface, tracker)) ||
        ((stages & GLESP_STAGE_VERTEX_JOB) && !gles_resource_list_add(request, 0, GLES_RESOURCE_READ, surface, tracker))) {
        gles_set_error_from_result(ctx, 2);
        return 0;
    }
    return 1;
}

inline int32_t glesp_min(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

/* The reads of one sampled texture: an EGL-supplied texture reads every
 * image of its sampled levels through the image's own tracker; others read
 * the descriptor through the instance's tracker, or through the base
 * level's tracker when a sampler object's state applies. */
int glesp_add_texture_reads(gles_context *ctx, gles_draw_request *request, gles_texture_instance *instance,
                            const gles_texture_sampler_entry &entry, cstate_texture_record *record, int own_state)
{
    const int32_t top = (int32_t)instance->levels - 1;
    const int32_t base = glesp_min(instance->base_level, top);
    if (gles_texture_of(instance)->base.flags & GLES_TEXTURE_EGL_SUPPLIED) {
        const int32_t last = glesp_min(instance->max_level, top);
        for (int32_t level = base; level <= last; ++level)
            for (uint32_t layer = 0; layer < instance->layers; ++layer)
                for (uint32_t face = 0; face < instance->faces; ++face) {
                    gles_image_instance *image =
                        instance->images[gles_texture_image_index(instance, (uint32_t)level, face, layer)];
                    if (!image || !image->fb.tmpl)
                        continue;
                    cobj_surface_instance *surface = cobj_surface_template_get_instance(image->fb.tmpl);
                    if (surface && !glesp_add_read(ctx, request, entry.stages, surface, image->fb.tracker))
                        return 0;
                }
        return 1;
    }
    cdeps_tracker *tracker = &instance->tracker;
    if (!own_state && instance->level_trackers && base >= 0 && instance->level_trackers[base])
        tracker = instance->level_trackers[base];
    return glesp_add_read(ctx, request, entry.stages, gles_texture_record_surface(record), tracker);
}

} // namespace

/* ---- Draw-time preparation ---- */

int gles_textures_check_tessellation(gles_context *ctx, int has_control, int has_evaluation)
{
    if (has_control && !has_evaluation) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_DRAW_MSG_NO_TESS_EVALUATION);
        return 0;
    }
    if (has_evaluation && !has_control) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLESP_DRAW_MSG_NO_TESS_CONTROL);
        return 0;
    }
    return 1;
}

int gles_textures_prepare_samplers(gles_context *ctx, gles_draw_request *request, int compute,
                                   const gles_texture_samplers *samplers)
{
    if (!gles_textures_check_tessellation(ctx, samplers->tess_control, samplers->tess_evaluation))
        return 0;
    const bool flush_feedback = compute || (ctx->capabilities & GLES_CAP_RASTERIZER_DISCARD);
    bool flushed = false;
    bool any_own = false;
    for (uint32_t i = 0; i < samplers->count; ++i) {
        const gles_texture_sampler_entry &entry = samplers->entries[i];
        /* Buffer textures are resolved against their buffer once per draw,
         * which needs buffer textures to exist. */
        if (entry.target >= GLES_TEXTURE_BUFFER || entry.unit >= ctx->textures.unit_count)
            continue;
        gles_texture_instance *instance = ctx->textures.bindings[entry.target][entry.unit];
        int mipmapped = 0, own = 0;
        cstate_texture_record *record = gles_texture_select_descriptor(instance, 1, entry.unit, &mipmapped, &own);
        if (record && flush_feedback && !flushed && !ctx->fb.compute_has_work &&
            gles_texture_is_attached_to_draw_fb(ctx, instance, 1, -1)) {
            /* The texture is being rendered to: what the frame has drawn
             * must land before another job samples it. */
            flushed = true;
            const int status = gles_fb_flush(ctx->fb.draw, 1, 0);
            if (status != 0) {
                gles_set_error_from_result(ctx, status);
                return 0;
            }
            record = gles_texture_select_descriptor(instance, 1, entry.unit, &mipmapped, &own);
        }
        if (!record) {
            gles_set_error_from_result(ctx, 2);
            return 0;
        }
        const uint32_t slot = entry.unit + GLES_TEXTURE_UNITS * entry.target;
        if (ctx->draw_state.slots[slot].second != record)
            gles_texture_hand_over_unit(ctx, entry.target, entry.unit);
        any_own |= own != 0;
        if (!glesp_add_texture_reads(ctx, request, instance, entry, record, own))
            return 0;
    }
    if (!any_own && !compute)
        request->flags |= GLES_DRAW_REQUEST_NO_TEXTURE_STATE;
    return 1;
}

/* The program's sampled units as sampler entries: every unit a sampler
 * class reads, read by both job kinds (the program does not yet say which
 * stages sample). */
static uint32_t glesp_program_samplers(gles_context *ctx, gles_texture_sampler_entry *entries)
{
    const gles_program_link_result *result = ctx->program.current_result;
    uint32_t n = 0;
    if (!result)
        return 0;
    for (uint32_t target = 0; target < GLES_SAMPLER_CLASSES; ++target)
        for (uint32_t unit = 0; unit < 32 && unit < ctx->textures.unit_count; ++unit)
            if (result->unit_masks[target] & (1u << unit))
                entries[n++] = { (uint16_t)unit, (uint8_t)target,
                                 (uint8_t)(GLESP_STAGE_FRAGMENT_JOB | GLESP_STAGE_VERTEX_JOB) };
    return n;
}

int gles_textures_prepare_draw(gles_context *ctx, gles_draw_request *request, int compute)
{
    gles_texture_sampler_entry entries[GLES_SAMPLER_CLASSES * 32];
    gles_texture_samplers samplers = {};
    samplers.entries = entries;
    if (ctx->api_kind == GLES_API_ES1) {
        /* The fixed-function layer names its enabled units; until it does,
         * an ES1 draw samples nothing. */
        return gles_textures_prepare_samplers(ctx, request, 0, &samplers);
    }
    if (ctx->api_kind != GLES_API_ES2)
        return 0;
    samplers.count = glesp_program_samplers(ctx, entries);
    return gles_textures_prepare_samplers(ctx, request, compute, &samplers);
}

/* ---- Unit queries ---- */

void gles_texture_units_collect_mask(gles_context *ctx, uint32_t target, const uint32_t mask[3], uint32_t out[3])
{
    out[0] = out[1] = out[2] = 0;
    for (int32_t unit = GLES_TEXTURE_UNITS - 1; unit >= 0; --unit) {
        if (!(mask[unit / 32] & (1u << (unit % 32))))
            continue;
        gles_texture_instance *instance = ctx->textures.bindings[target][unit];
        const uint32_t state = instance->flags & GLES_TEXTURE_COMPLETENESS;
        if (state == GLES_COMPLETE_MIPMAP ||
            (state == GLES_COMPLETE_BASE && !(instance->flags & GLES_TEXTURE_MIPMAP_FILTER)))
            out[unit / 32] |= 1u << (unit % 32);
    }
}

int32_t gles_texture_get_crop_coords(gles_context *ctx, uint32_t target, uint32_t unit, float out[8])
{
    for (uint32_t i = 0; i < 8; ++i)
        out[i] = 0.0f;
    const gles_texture_instance *instance = ctx->textures.bindings[target][unit];
    if (!instance->images || (uint32_t)instance->levels * instance->faces * instance->layers == 0)
        return 0;
    const gles_image_instance *first = instance->images[0];
    if (!first || !first->fb.tmpl || first->fb.width == 0 || first->fb.height == 0)
        return 0;
    const float w = (float)first->fb.width, h = (float)first->fb.height;
    const int32_t *crop = instance->crop;
    const float s0 = (float)crop[0] / w, s1 = (float)(crop[0] + crop[2]) / w;
    const float t0 = (float)crop[1] / h, t1 = (float)(crop[1] + crop[3]) / h;
    const float coords[8] = { s0, t0, s0, t1, s1, t0, s1, t1 };
    memcpy(out, coords, sizeof(coords));
    return crop[0];
}

uint32_t gles_texture_unit_yuv_kind(gles_context *ctx, uint32_t target, uint32_t unit)
{
    if (target != GLES_TEXTURE_EXTERNAL)
        return 0;
    const gles_texture_instance *instance = ctx->textures.bindings[target][unit];
    if (!instance->images || !instance->images[0] || !instance->images[0]->fb.tmpl)
        return 0;
    const cobj_pixel_format word = cobj_surface_template_get_format(instance->images[0]->fb.tmpl);
    if (!cobj_format_is_yuv(word))
        return 0;
    uint32_t bt709, full;
    if (((word >> 40) & 0xFu) == 0) {
        bt709 = (uint32_t)(word >> 35) & 1u;
        full = (uint32_t)(word >> 34) & 1u;
    } else {
        const uint32_t matrix = (uint32_t)(word >> 5) & 0xFu;
        if (matrix != 3 && matrix != 4)
            return 0;
        bt709 = matrix == 4;
        full = (uint32_t)(word >> 4) & 1u;
    }
    return 1 + 2 * bt709 + full;
}
