/* vkCmdBlitImage's draw: one rectangle per destination slice, drawn by the
 * built-in blit program, which samples the source at the texture
 * coordinate interpolated across the rectangle. The coordinates are
 * source texel positions (the meta samplers take unnormalized
 * coordinates, nearest in group 0, linear in group 1), so that the
 * rectangle's corners carry the region's source offsets as they are and
 * every pixel centre samples where the scaling puts it. Depth and stencil
 * are blitted one aspect at a time by the depth or stencil copy program,
 * which writes the fragment's depth or stencil value with no colour
 * target. The job joins the recorder's active subpass, a one-attachment
 * pass over the destination slice that loads the destination, so that the
 * pixels of its tiles outside the rectangle, and an aspect not blitted,
 * keep their contents. */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/vkp_meta_draw_state.h"
#include "vulkan/src/zuno_vulkan_command.h"

namespace {

enum : uint32_t {
    SAMPLER_GROUP_BYTES = 256,
    MAX_COMPONENTS = 3,
    CORNERS = 4,
};

uint32_t components_of(const vkp_meta_blit_state *op)
{
    return op->cached_3d ? 3u : 2u;
}

/* The source subresource as a one-level, one-layer texture (a whole 3D
 * level). */
vkp_view_desc source_view(const vkp_blit_request *r, uint32_t is_3d, const vkp_surface_record **surface)
{
    const vkp_image *image = r->source;
    const vkp_image_template &t = image->tmpl;
    const uint64_t layer = t.dimensionality == 2 ? 0 : r->source_layer;
    *surface = &image->surfaces[layer * t.levels + r->source_level];
    vkp_view_desc d = {};
    d.view_type = is_3d ? 2 : 1;
    d.aspect = (uint8_t)r->aspect;
    d.layout = t.layout_code;
    d.format = r->source_format;
    d.image_format = image->format_id;
    d.width = (*surface)->width;
    d.height = (uint16_t)(*surface)->height;
    d.depth = (uint16_t)(is_3d ? (*surface)->depth : 1);
    d.layers = 1;
    d.levels = 1;
    d.samples = 1;
    d.surface_groups = 1;
    for (uint8_t i = 0; i < 4; ++i)
        d.swizzle[i] = i;
    d.planes = surface;
    return d;
}

} // namespace

void vkp_meta_blit_corners(const vkp_blit_request *r, uint32_t components, float *out)
{
    const float *s = r->source_offsets;
    const int32_t *b = r->destination_bounds;
    /* The slice's centre along the destination's depth, mapped onto the
     * source's. */
    const float t = ((float)r->slice + 0.5f) / (float)(b[5] - b[2] + 1);
    const float z = (1.0f - t) * s[2] + t * s[5];
    const float corners[CORNERS][MAX_COMPONENTS] = {
        { s[0], s[1], z }, { s[3], s[1], z }, { s[0], s[4], z }, { s[3], s[4], z } };
    for (uint32_t c = 0; c < CORNERS; ++c)
        memcpy(out + components * c, corners[c], sizeof(float) * components);
}

void vkp_meta_blit_init(vkp_meta_blit_state *op, vkp_meta_device_state *meta)
{
    op->meta = meta;
    op->program = nullptr;
    op->cached_destination = op->cached_source = 0;
    op->cached_3d = op->cached_aspect = 0;
    op->request = vkp_job_request{};
    vkp_meta_draw_state_bind(&op->draw_state, meta);
    vkp_job_request unused = {};
    vkp_meta_rect_job_init(&op->rect, &unused, 0);
}

void vkp_meta_blit_term(vkp_meta_blit_state *op)
{
    vkp_meta_draw_state_term(&op->draw_state);
    op->program = nullptr;
    op->cached_destination = op->cached_source = 0;
    op->cached_3d = op->cached_aspect = 0;
}

int vkp_meta_blit_prepare(vkp_meta_blit_state *op, vkp_blit_request *request,
                          vkp_command_recorder *recorder)
{
    (void)recorder;
    const vkp_image *source = request->source;
    const uint32_t is_3d = source->tmpl.dimensionality == 2 ? 1u : 0u;
    if (op->program && op->cached_destination == request->destination_format &&
        op->cached_source == request->source_format && op->cached_3d == is_3d &&
        op->cached_aspect == request->aspect)
        return VKP_OK;
    op->cached_destination = 0;
    /* A depth or stencil blit writes no colour target: its program writes
     * the fragment's depth or stencil value, one aspect at a time. */
    const bool colour = request->aspect == VK_IMAGE_ASPECT_COLOR_BIT;
    if (colour)
        op->program = vkp_meta_program_blit(op->meta, request->destination_format, request->source_format, is_3d);
    else if (request->aspect == VK_IMAGE_ASPECT_DEPTH_BIT)
        op->program = vkp_meta_program_depth_copy(op->meta, 0, 1);
    else
        op->program = vkp_meta_program_stencil_copy(op->meta, 0, 1);
    if (!op->program)
        return VKP_ERROR_GPU_MEMORY;
    vkp_format_id formats[VKP_META_DRAW_TARGETS] = { colour ? request->destination_format : 0 };
    const vkp_render_target_entry *outputs = vkp_meta_program_outputs(op->program);
    static const vkp_render_target_entry none[VKP_META_DRAW_TARGETS] = {};
    const vkp_meta_draw_desc desc = { 1, colour ? 1u : 0u, formats, 1, 0, outputs ? outputs : none,
                                      (uint8_t)(colour ? 15 : 0) };
    const int status = vkp_meta_draw_state_build(&op->draw_state, &desc);
    if (status != VKP_OK) {
        op->program = nullptr;
        return status;
    }
    op->cached_destination = request->destination_format;
    op->cached_source = request->source_format;
    op->cached_3d = is_3d;
    op->cached_aspect = request->aspect;

    /* What a slice writes: the rectangle job and its viewport, the
     * renderer state, the texture and its tables, the register-mapped
     * uniforms and the varying records with their four corners. */
    vkp_job_request r = vkp_meta_textured_draw_request(op->program);
    vkp_meta_rect_job_init(&op->rect, &r, 0);
    op->request = r;
    return VKP_OK;
}

vkp_job_request vkp_meta_blit_requirements(vkp_meta_blit_state *op, vkp_command_recorder *recorder)
{
    (void)recorder;
    return op->request;
}

void vkp_meta_blit_slice(vkp_meta_blit_state *op, vkp_job_builder *builder,
                         vkp_command_recorder *recorder, const vkp_blit_request *request)
{
    vkp_draw_state *draw = &recorder->draw;
    const vkp_program_record *program = op->program;
    vkp_meta_draw_require_thread_storage(draw, program, &op->draw_state);

    /* The program's renderer state: the colour target's blend state
     * packed in, or the one aspect written; every sample shaded once. */
    uint8_t *rsd = vkp_meta_renderer_state_write(program, builder);
    if (request->aspect == VK_IMAGE_ASPECT_COLOR_BIT)
        vkp_meta_renderer_state_colour_only(rsd);
    else
        vkp_meta_renderer_state_aspect_copy(rsd, request->aspect);
    vkp_meta_draw_state_pack(&op->draw_state, rsd);

    /* The source as texture 0, with the sampler group of the filter; the
     * texture coordinate one varying of 2 or 3 floats per corner. */
    const vkp_surface_record *surface;
    const vkp_view_desc view = source_view(request, op->cached_3d, &surface);
    const uint32_t n = components_of(op);
    float corners[MAX_COMPONENTS * CORNERS];
    vkp_meta_blit_corners(request, n, corners);
    const int32_t *b = request->destination_bounds;
    vkp_meta_textured_rect r = {};
    r.meta = op->meta;
    r.rect = &op->rect;
    r.program = program;
    r.renderer_state = rsd;
    r.view = &view;
    r.samplers = op->meta->default_samplers.gpu_va + (request->nearest ? 0u : SAMPLER_GROUP_BYTES);
    r.bounds[0] = (uint32_t)b[0];
    r.bounds[1] = (uint32_t)b[1];
    r.bounds[2] = (uint32_t)b[3];
    r.bounds[3] = (uint32_t)b[4];
    r.corners = corners;
    r.components = n;
    vkp_meta_textured_rect_draw(&r, builder, draw);
}
