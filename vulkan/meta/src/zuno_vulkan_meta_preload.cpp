/* Attachment preloads at subpass begin. An attachment the subpass loads
 * (load op LOAD, or written by an earlier subpass) must be in the tile
 * buffer before the subpass draws over it, its texels as raw bits: each
 * layer's framebuffer draws copies as frame shaders before its primitives.
 *
 * The loaded colour attachments are copied by the compiled colour-target
 * copy, drawn as the frame shader of slot 1: the k-th loaded attachment is
 * sampled as texture k at each pixel's texel (an sRGB one through its
 * linear twin); in a subpass of 4, 8 or 16 samples the shader runs at every
 * sample and fetches its own sample of each attachment. A loaded depth or
 * stencil is copied the same way by the compiled depth, stencil or
 * depth/stencil copy in slot 0, which writes the fragment's depth and
 * stencil. A loaded attachment whose program cannot be built fails the
 * render pass's creation. */
#include <string.h>

#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/meta/vkp_meta_draw_state.h"
#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

constexpr uint32_t VKPP_TARGETS = 8;
constexpr uint32_t VKPP_SLOT_BYTES = 128;

uint64_t address_of(const void *p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

/* The format a loaded attachment is sampled and written through: an 8-bit
 * sRGB attachment as its linear twin (six ids below it), so that its texels
 * move as raw bits (decoding them and encoding them again need not give
 * back the same bits); every other format as itself. */
vkp_format_id vkpp_raw_format(vkp_format_id format)
{
    return vkp_format_is_srgb(format) && format >= 18 && format <= 60 ? format - 6 : format;
}

uint32_t vkpp_loaded_count(const vkp_meta_preload *preload)
{
    return (uint32_t)__builtin_popcount(preload->colour_mask);
}

/* What one layer's compiled colour copy writes: the textured draw (one
 * texture per loaded attachment) and its viewport. */
vkp_job_request vkpp_compiled_request(const vkp_meta_preload *preload)
{
    vkp_job_request r = vkp_meta_textured_draw_request(preload->program, preload->samples, vkpp_loaded_count(preload));
    vkp_job_request_part_grow(&r.gpu, 32, 32 + VKP_VIEWPORT_RECORD_BYTES);
    return r;
}

/* Prepares the compiled colour copy of a subpass that loads colour
 * attachments (single-sampled, or of 4, 8 or 16 samples), with its draw
 * state: 0; the device-memory error when the program cannot be built (as
 * for every built-in program, and where there is no device state to build
 * it with), the host-memory one when its state cannot be allocated, or the
 * draw state's own status. */
int vkpp_prepare_compiled(vkp_meta_preload *preload, vkp_meta_device_state *meta,
                          const vkp_render_target_desc *desc, vkp_tracking_allocator *allocator)
{
    const uint32_t code = vkp_sample_count_code(preload->samples);
    if (!meta || !allocator || (preload->samples != 1 && code < 2)) /* 2 samples: never advertised */
        return VKP_ERROR_GPU_MEMORY;
    vkp_format_id raw[VKPP_TARGETS];
    for (uint32_t i = 0; i < VKPP_TARGETS; ++i)
        raw[i] = vkpp_raw_format(preload->formats[i]);
    const vkp_program_record *program = vkp_meta_program_copy_targets(
        meta, raw, preload->samples > 1 ? code : 0, preload->colour_mask, preload->samples > 1 ? 0 : 1);
    /* The frame shader runs with the framebuffer's thread storage, which
     * nothing sizes for it. */
    if (!program || program->thread_storage[0] || program->thread_storage[1])
        return VKP_ERROR_GPU_MEMORY;
    /* Binding k (the k-th loaded attachment) must name one of the first
     * count textures, each once. */
    const uint32_t count = vkpp_loaded_count(preload);
    uint32_t seen = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t t = program->texture_of_binding[k];
        if (t >= count || (seen >> t) & 1u)
            return VKP_ERROR_GPU_MEMORY;
        seen |= 1u << t;
    }
    if (!preload->draw_state) {
        auto *state = static_cast<vkp_meta_draw_state *>(
            vkp_tracking_allocator_alloc_host(allocator, sizeof(vkp_meta_draw_state), 8));
        if (!state)
            return VKP_ERROR_HOST_MEMORY;
        vkp_meta_draw_state_bind(state, meta);
        preload->draw_state = state;
    }
    const vkp_render_target_entry *outputs = vkp_meta_program_outputs(program);
    static const vkp_render_target_entry none[VKP_META_DRAW_TARGETS] = {};
    const vkp_meta_draw_desc d = { desc->color_count, preload->colour_mask, raw, preload->samples, 0,
                                   outputs ? outputs : none, 15 };
    const int status = vkp_meta_draw_state_build(preload->draw_state, &d);
    if (status != VKP_OK)
        return status;
    preload->program = program;
    preload->samplers = meta->default_samplers.gpu_va; /* group 0: nearest, unnormalized */
    return VKP_OK;
}

/* Layer `layer` of a colour attachment as the texture the copy samples:
 * its surface through the raw format, one level and layer, every sample. */
void vkpp_texture_desc(const vkp_meta_surface_desc &s, uint32_t layer, vkp_format_id format, uint32_t samples,
                       vkp_surface_record *surface, vkp_view_desc *d)
{
    const vkp_meta_surface_layer &l = s.layers[layer];
    *surface = vkp_surface_record{};
    surface->planes[0].address = l.address;
    surface->planes[0].row_stride = l.row_stride;
    surface->planes[0].layer_stride = (int32_t)l.layer_stride;
    surface->format_id = format;
    surface->width = s.width;
    surface->height = s.height;
    surface->depth = 1;
    *d = vkp_view_desc{};
    d->view_type = 1;
    d->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    d->layout = s.layout_kind;
    d->format = d->image_format = format;
    d->width = s.width;
    d->height = (uint16_t)s.height;
    d->depth = d->layers = 1;
    d->levels = 1;
    d->samples = (uint8_t)samples;
    d->surface_groups = 1;
    for (uint8_t c = 0; c < 4; ++c)
        d->swizzle[c] = c;
}

/* A frame-shader draw over the whole framebuffer into slot `slot`: its
 * renderer state, textures, corner varying and viewport, the slot put in
 * mode 1. */
void vkpp_emit_frame_draw(const vkp_meta_framebuffer_desc *fb, vkp_job_builder *builder,
                          const vkp_meta_framebuffer_out *out, uint32_t slot, const vkp_program_record *program,
                          uint8_t *rsd, const vkp_view_desc *const *views, uint32_t count, uint64_t samplers)
{
    vkp_meta_resources resources;
    vkp_meta_textures_init(&resources, builder, views, count, samplers);
    auto *dcd = reinterpret_cast<gpu_dcd *>(static_cast<uintptr_t>(out->slots) + VKPP_SLOT_BYTES * slot);
    /* The frame shader covers the framebuffer from the origin: its corners
     * are (0, 0), (w, 0), (0, h), (w, h), texel positions alike. */
    const float w = (float)fb->width, h = (float)fb->height;
    const float corners[8] = { 0.0f, 0.0f, w, 0.0f, 0.0f, h, w, h };
    vkp_meta_corner_varying_bind(builder, dcd, corners, 2);
    uint8_t *viewport = vkp_job_builder_take_gpu(builder, 32, VKP_VIEWPORT_RECORD_BYTES);
    const uint32_t rect[4] = { 0, 0, fb->width - 1, fb->height - 1 };
    vkp_meta_viewport_init(viewport, rect);

    dcd->rsd_address = gpu_uvec2_make(address_of(rsd));
    dcd->viewport_desc_address = gpu_uvec2_make(address_of(viewport));
    dcd->fbd_address = gpu_uvec2_make(out->thread_storage);
    dcd->flags |= 1u | 8u << 8;          /* the flags of a frame shader's draw */
    vkp_meta_texture_bind(&resources, builder, program, dcd);
    uint8_t *fbd = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(out->fbd));
    uint32_t modes;
    memcpy(&modes, fbd, sizeof(modes));
    modes = (modes & ~(7u << (3 * slot))) | 1u << (3 * slot);
    memcpy(fbd, &modes, sizeof(modes));
}

/* Slot 1 of a layer's framebuffer drawing the compiled colour copy over
 * the framebuffer: the k-th loaded attachment's layer as texture k, each
 * sampled at each pixel's own texel (the texture coordinate is the
 * position), into its target. */
void vkpp_emit_compiled(const vkp_meta_preload *preload, const vkp_meta_framebuffer_desc *fb,
                        vkp_job_builder *builder, const vkp_meta_framebuffer_out *out, uint32_t layer)
{
    const vkp_program_record *program = preload->program;
    vkp_surface_record surfaces[VKPP_TARGETS];
    const vkp_surface_record *planes[VKPP_TARGETS];
    vkp_view_desc descs[VKPP_TARGETS];
    const vkp_view_desc *views[VKPP_TARGETS];
    const uint32_t count = vkpp_loaded_count(preload);
    uint32_t binding = 0;
    for (uint32_t i = 0; i < VKPP_TARGETS; ++i) {
        if (!((preload->colour_mask >> i) & 1u))
            continue;
        /* Every loaded attachment is in the framebuffer (the program reads
         * each of them), and its binding has a texture below the count
         * (prepare checked both). */
        if (!fb->colors[i].layers)
            return;
        const uint32_t t = program->texture_of_binding[binding++];
        vkpp_texture_desc(fb->colors[i], layer, vkpp_raw_format(preload->formats[i]), preload->samples,
                          &surfaces[t], &descs[t]);
        planes[t] = &surfaces[t];
        descs[t].planes = &planes[t];
        views[t] = &descs[t];
    }
    uint8_t *rsd = vkp_meta_renderer_state_write(program, builder);
    vkp_meta_renderer_state_colour_only(rsd);
    if (preload->samples > 1)
        rsd[34] = (uint8_t)(rsd[34] | 1u | 4u);   /* coverage and the shader at every sample */
    vkp_meta_draw_state_pack(preload->draw_state, rsd);
    vkpp_emit_frame_draw(fb, builder, out, 1, program, rsd, views, count, preload->samplers);
}

/* Prepares the compiled depth/stencil copy of a subpass that loads its
 * depth or stencil (single-sampled, or of 4, 8 or 16 samples), with its
 * draw state of no colour target; statuses as for the colour copy. Every
 * format it loads has one surface (the two-plane format, never
 * advertised, is refused): a
 * packed 24 + 8 attachment loading both aspects is read as 8-bit RGBA
 * texels, whose bytes the program turns back into depth and stencil (the
 * two-plane format, which would take a view per plane, is refused by the
 * subpass begin). */
int vkpp_prepare_zs(vkp_meta_preload *preload, vkp_meta_device_state *meta, vkp_tracking_allocator *allocator)
{
    const uint32_t code = vkp_sample_count_code(preload->samples);
    if (!meta || !allocator || preload->depth_format == 155 || (preload->samples != 1 && code < 2))
        return VKP_ERROR_GPU_MEMORY;
    const bool depth = preload->depth_stencil & 2u, stencil = preload->depth_stencil & 4u;
    const uint32_t sample_code = preload->samples > 1 ? code : 0, single = preload->samples > 1 ? 0 : 1;
    const vkp_program_record *program =
        depth && stencil ? vkp_meta_program_depth_stencil_copy(meta, preload->depth_format, sample_code, single)
        : depth          ? vkp_meta_program_depth_copy(meta, sample_code, single)
                         : vkp_meta_program_stencil_copy(meta, sample_code, single);
    if (!program || program->thread_storage[0] || program->thread_storage[1] || program->texture_of_binding[0] != 0)
        return VKP_ERROR_GPU_MEMORY;
    if (!preload->zs_draw_state) {
        auto *state = static_cast<vkp_meta_draw_state *>(
            vkp_tracking_allocator_alloc_host(allocator, sizeof(vkp_meta_draw_state), 8));
        if (!state)
            return VKP_ERROR_HOST_MEMORY;
        vkp_meta_draw_state_bind(state, meta);
        preload->zs_draw_state = state;
    }
    const vkp_render_target_entry *outputs = vkp_meta_program_outputs(program);
    static const vkp_render_target_entry none[VKP_META_DRAW_TARGETS] = {};
    const vkp_format_id formats[VKP_META_DRAW_TARGETS] = {};
    const vkp_meta_draw_desc d = { 1, 0, formats, preload->samples, 0, outputs ? outputs : none, 0 };
    const int status = vkp_meta_draw_state_build(preload->zs_draw_state, &d);
    if (status != VKP_OK)
        return status;
    preload->zs_program = program;
    preload->samplers = meta->default_samplers.gpu_va;
    return VKP_OK;
}

vkp_job_request vkpp_zs_request(const vkp_meta_preload *preload)
{
    vkp_job_request r = vkp_meta_textured_draw_request(preload->zs_program, preload->samples, 1);
    vkp_job_request_part_grow(&r.gpu, 32, 32 + VKP_VIEWPORT_RECORD_BYTES);
    return r;
}

/* Slot 0 drawing the compiled depth/stencil copy: the attachment's layer
 * as texture 0 through a view of the loaded aspect (both of a packed
 * surface: its texels as 8-bit RGBA), its depth and stencil written, every
 * test passing. */
void vkpp_emit_zs(const vkp_meta_preload *preload, const vkp_meta_framebuffer_desc *fb, vkp_job_builder *builder,
                  const vkp_meta_framebuffer_out *out, uint32_t layer)
{
    constexpr vkp_format_id RGBA8 = 40;
    if (!fb->depth.layers)
        return;
    const vkp_program_record *program = preload->zs_program;
    const bool depth = preload->depth_stencil & 2u, stencil = preload->depth_stencil & 4u;
    vkp_surface_record surface;
    const vkp_surface_record *plane = &surface;
    vkp_view_desc desc;
    vkpp_texture_desc(fb->depth, layer, depth && stencil ? RGBA8 : preload->depth_format, preload->samples, &surface,
                      &desc);
    desc.aspect = (uint8_t)(depth && stencil ? VK_IMAGE_ASPECT_COLOR_BIT
                            : depth          ? VK_IMAGE_ASPECT_DEPTH_BIT
                                             : VK_IMAGE_ASPECT_STENCIL_BIT);
    desc.planes = &plane;
    const vkp_view_desc *view = &desc;
    uint8_t *rsd = vkp_meta_renderer_state_write(program, builder);
    vkp_meta_renderer_state_aspect_copy(rsd, (depth ? (uint32_t)VK_IMAGE_ASPECT_DEPTH_BIT : 0u) |
                                                 (stencil ? (uint32_t)VK_IMAGE_ASPECT_STENCIL_BIT : 0u));
    if (preload->samples > 1)
        rsd[34] = (uint8_t)(rsd[34] | 1u | 4u);   /* coverage and the shader at every sample */
    vkp_meta_draw_state_pack(preload->zs_draw_state, rsd);
    vkpp_emit_frame_draw(fb, builder, out, 0, program, rsd, &view, 1, preload->samplers);
}

} // namespace

int vkp_meta_preload_prepare(vkp_meta_preload *preload, vkp_meta_device_state *meta,
                             const vkp_render_target_desc *desc, vkp_job_request *request,
                             uint32_t sample_code, uint32_t samples, vkp_tracking_allocator *allocator)
{
    (void)sample_code;
    preload->samples = samples ? samples : 1;
    preload->colour_mask = 0;
    preload->depth_stencil = 0;
    for (uint32_t i = 0; i < VKPP_TARGETS; ++i) {
        const vkp_attachment_entry &c = desc->colors[i];
        preload->formats[i] = i < desc->color_count ? c.format : 0;
        if (i < desc->color_count && c.valid && c.load == VKP_LOAD_NEEDED)
            preload->colour_mask |= 1u << i;
    }
    if (desc->depth.valid) {
        if (desc->depth.load == VKP_LOAD_NEEDED)
            preload->depth_stencil |= 2u;
        if (desc->depth.stencil_load == VKP_LOAD_NEEDED)
            preload->depth_stencil |= 4u;
    }
    preload->depth_format = desc->depth.valid ? desc->depth.format : 0;
    preload->program = nullptr;
    preload->zs_program = nullptr;
    /* A loaded attachment whose copy program cannot be built fails the
     * render pass: drawing without it would lose the attachment's
     * contents. */
    if (preload->depth_stencil) {
        const int status = vkpp_prepare_zs(preload, meta, allocator);
        if (status != VKP_OK)
            return status;
        const vkp_job_request r = vkpp_zs_request(preload);
        vkp_job_request_add(request, &r);
    }
    if (preload->colour_mask) {
        const int status = vkpp_prepare_compiled(preload, meta, desc, allocator);
        if (status != VKP_OK)
            return status;
        const vkp_job_request r = vkpp_compiled_request(preload);
        vkp_job_request_add(request, &r);
    }
    return VKP_OK;
}

void vkp_meta_preload_colour_emit(const vkp_meta_preload *preload, const vkp_meta_framebuffer_desc *fb,
                                  vkp_job_builder *builder, const vkp_meta_framebuffer_out *out, uint32_t layer)
{
    if (!out->slots)
        return;
    if (preload->program)
        vkpp_emit_compiled(preload, fb, builder, out, layer);
    if (preload->depth_stencil)
        vkp_meta_preload_depth_stencil_emit(preload, fb, builder, out, layer);
}

void vkp_meta_preload_depth_stencil_emit(const vkp_meta_preload *preload, const vkp_meta_framebuffer_desc *fb,
                                         vkp_job_builder *builder, const vkp_meta_framebuffer_out *out,
                                         uint32_t layer)
{
    if (preload->zs_program && out->slots)
        vkpp_emit_zs(preload, fb, builder, out, layer);
}
