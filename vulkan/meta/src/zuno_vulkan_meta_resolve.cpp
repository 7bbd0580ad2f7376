/* Resolves as draws. The recorder's pass has the source's sample count,
 * leaves its colour unloaded and writes its resolve attachment, the
 * destination, back as each pixel's average of the tile's samples. Into
 * it the built-in colour-target copy runs per sample (type 8: sample s of
 * the source texel into sample s of the tile), over the destination
 * rectangle, its texture coordinates the source rectangle's, so that a
 * region may move. The write-back covers whole tiles from the rectangle's
 * first tile on; when the rectangle starts inside a tile, a single-sample
 * copy of the destination's own texels into every sample of those tiles
 * runs first, and their pixels outside the rectangle average back to the
 * values they had. A float format's samples are not averaged by the
 * write-back: for those a third rectangle runs the tile-resolve program
 * (type 23) once a pixel over the copied samples, which reads every sample
 * of the tile and writes their average into each, so that the write-back
 * finds them equal. */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_draw_state.h"
#include "vulkan/src/zuno_vulkan_command.h"

namespace {

constexpr uint32_t TILE = 16;
/* Renderer-state byte 34: coverage at each sample, the shader run at
 * each sample. */
constexpr uint8_t MULTISAMPLED = 1, PER_SAMPLE = 4;

uint32_t sample_code(uint32_t samples)
{
    return samples == 4 ? 2u : samples == 8 ? 3u : samples == 16 ? 4u : 0u;
}

/* `surface` as a one-level, one-layer 2D texture of `samples` samples. */
vkp_view_desc texture_view(const vkp_surface_record *const *surface, uint8_t layout, vkp_format_id format,
                           uint32_t samples)
{
    vkp_view_desc d = {};
    d.view_type = 1;
    d.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    d.layout = layout;
    d.format = d.image_format = format;
    d.width = (*surface)->width;
    d.height = (uint16_t)(*surface)->height;
    d.depth = d.layers = 1;
    d.levels = 1;
    d.samples = (uint8_t)samples;
    d.surface_groups = 1;
    for (uint8_t i = 0; i < 4; ++i)
        d.swizzle[i] = i;
    d.planes = surface;
    return d;
}

/* One rectangle drawn by `program` over the inclusive `rect`, sampling
 * `view` as texture 0 at the corner coordinates `corners` (x0, y0, x1, y1:
 * texel positions of the rectangle's outer edges). */
void draw_rect(vkp_meta_resolve_state *op, vkp_job_builder *builder, vkp_draw_state *draw,
               const vkp_program_record *program, vkp_meta_draw_state *state, const vkp_view_desc &view,
               const int32_t rect[4], const float corners[4], uint8_t sampling)
{
    vkp_meta_draw_require_thread_storage(draw, program, state);
    uint8_t *rsd = vkp_meta_renderer_state_write(program, builder);
    vkp_meta_renderer_state_colour_only(rsd);
    rsd[34] = (uint8_t)(rsd[34] | sampling);
    vkp_meta_draw_state_pack(state, rsd);

    const float values[8] = { corners[0], corners[1], corners[2], corners[1],
                              corners[0], corners[3], corners[2], corners[3] };
    vkp_meta_textured_rect r = {};
    r.meta = op->meta;
    r.rect = &op->rect;
    r.program = program;
    r.renderer_state = rsd;
    r.view = &view;
    r.samplers = op->meta->default_samplers.gpu_va;
    for (uint32_t i = 0; i < 4; ++i)
        r.bounds[i] = (uint32_t)rect[i];
    r.corners = values;
    r.components = 2;
    vkp_meta_textured_rect_draw(&r, builder, draw);
}

/* Builds `state` for the program's one target of `format`. */
int build_state(vkp_meta_draw_state *state, const vkp_program_record *program, vkp_format_id format,
                uint32_t samples)
{
    const vkp_format_id formats[VKP_META_DRAW_TARGETS] = { format };
    const vkp_render_target_entry *outputs = vkp_meta_program_outputs(program);
    static const vkp_render_target_entry none[VKP_META_DRAW_TARGETS] = {};
    const vkp_meta_draw_desc desc = { 1, 1, formats, samples, 0, outputs ? outputs : none, 15 };
    return vkp_meta_draw_state_build(state, &desc);
}

} // namespace

void vkp_meta_resolve_init(vkp_meta_resolve_state *op, vkp_meta_device_state *meta)
{
    op->meta = meta;
    op->program = op->preload = op->tile_resolve = nullptr;
    op->cached_format = 0;
    op->cached_samples = 0;
    op->request = vkp_job_request{};
    vkp_meta_draw_state_bind(&op->draw_state, meta);
    vkp_meta_draw_state_bind(&op->preload_state, meta);
    vkp_meta_draw_state_bind(&op->tile_resolve_state, meta);
    vkp_job_request unused = {};
    vkp_meta_rect_job_init(&op->rect, &unused, 0);
}

void vkp_meta_resolve_term(vkp_meta_resolve_state *op)
{
    vkp_meta_draw_state_term(&op->draw_state);
    vkp_meta_draw_state_term(&op->preload_state);
    vkp_meta_draw_state_term(&op->tile_resolve_state);
    op->program = op->preload = op->tile_resolve = nullptr;
    op->cached_format = 0;
    op->cached_samples = 0;
}

int vkp_meta_resolve_prepare(vkp_meta_resolve_state *op, vkp_meta_resolve_request *request,
                             vkp_command_recorder *recorder)
{
    (void)recorder;
    const vkp_format_id format = request->format;
    if (!op->program || op->cached_format != format || op->cached_samples != request->samples) {
        op->cached_format = 0;
        op->preload = op->tile_resolve = nullptr;
        const vkp_format_id formats[VKP_META_DRAW_TARGETS] = { format };
        const uint32_t code = sample_code(request->samples);
        op->program = vkp_meta_program_copy_targets(op->meta, formats, code, 1, 0);
        if (!op->program)
            return VKP_ERROR_GPU_MEMORY;
        int status = build_state(&op->draw_state, op->program, format, request->samples);
        if (status == VKP_OK && request->samples > 1 && vkp_format_is_float(format)) {
            op->tile_resolve = vkp_meta_program_tile_resolve(op->meta, formats, 1, code);
            status = op->tile_resolve ? build_state(&op->tile_resolve_state, op->tile_resolve, format, request->samples)
                                      : VKP_ERROR_GPU_MEMORY;
        }
        if (status != VKP_OK) {
            op->program = op->tile_resolve = nullptr;
            return status;
        }
        op->cached_format = format;
        op->cached_samples = request->samples;
    }
    if (request->partial && !op->preload) {
        /* The destination's copy is chosen at the first partial request of
         * the selection. */
        const vkp_format_id formats[VKP_META_DRAW_TARGETS] = { format };
        op->preload = vkp_meta_program_copy_targets(op->meta, formats, 0, 1, 1);
        if (!op->preload)
            return VKP_ERROR_GPU_MEMORY;
        const int status = build_state(&op->preload_state, op->preload, format, request->samples);
        if (status != VKP_OK) {
            op->preload = nullptr;
            return status;
        }
    }

    /* What the request writes: its one or two textured rectangles. */
    vkp_job_request r = vkp_meta_textured_draw_request(op->program, request->samples);
    vkp_meta_rect_job_init(&op->rect, &r, 0);
    if (op->tile_resolve) {
        vkp_job_request t = vkp_meta_textured_draw_request(op->tile_resolve, request->samples);
        vkp_meta_rect_job_init(&op->rect, &t, 0);
        vkp_job_request_add(&r, &t);
    }
    if (request->partial) {
        vkp_job_request p = vkp_meta_textured_draw_request(op->preload);
        vkp_meta_rect_job_init(&op->rect, &p, 0);
        vkp_job_request_add(&r, &p);
    }
    op->request = r;
    return VKP_OK;
}

vkp_job_request vkp_meta_resolve_requirements(const vkp_meta_resolve_state *op)
{
    return op->request;
}

int vkp_meta_resolve_emit(vkp_meta_resolve_state *op, vkp_job_builder *builder,
                          vkp_command_recorder *recorder, const vkp_meta_resolve_request *request)
{
    vkp_draw_state *draw = &recorder->draw;
    const int32_t *d = request->destination_rect;
    if (request->partial) {
        /* Every pixel of the rectangle's tiles from their first corner,
         * each texel onto its own pixel. */
        const int32_t rect[4] = { d[0] & ~(int32_t)(TILE - 1), d[1] & ~(int32_t)(TILE - 1), d[2], d[3] };
        const float corners[4] = { (float)rect[0], (float)rect[1], (float)(rect[2] + 1), (float)(rect[3] + 1) };
        const vkp_view_desc view = texture_view(&request->destination, request->destination_layout,
                                                request->format, 1);
        draw_rect(op, builder, draw, op->preload, &op->preload_state, view, rect, corners, 0);
    }
    const int32_t *s = request->source_rect;
    const float corners[4] = { (float)s[0], (float)s[1], (float)(s[2] + 1), (float)(s[3] + 1) };
    const vkp_view_desc view = texture_view(&request->source, request->source_layout, request->format,
                                            request->samples);
    draw_rect(op, builder, draw, op->program, &op->draw_state, view, d, corners,
              request->samples > 1 ? MULTISAMPLED | PER_SAMPLE : 0);
    /* Once a pixel, over the samples just copied (it samples nothing:
     * the copy's view and corners are bound unused). */
    if (op->tile_resolve)
        draw_rect(op, builder, draw, op->tile_resolve, &op->tile_resolve_state, view, d, corners, 0);
    return VKP_OK;
}
