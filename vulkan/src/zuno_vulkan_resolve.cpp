/* vkCmdResolveImage, and the end-of-subpass resolves the tile cannot do,
 * as fragment passes: an internal tile pass of the source's sample count
 * whose colour is not loaded and whose resolve attachment is the
 * destination, written back as the samples' average, over the
 * destination rectangle of one region and layer; the resolve operation's
 * draws fill its samples from the source and, for float formats, average
 * them in the tile (vkp_meta_resolve_emit). */
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "vulkan/src/zuno_vulkan_command.h"

#define VKPP_LOCATION "In file: vulkan/src/zuno_vulkan_resolve"

namespace {

constexpr uint32_t VKPP_TILE = 16;

void vkpp_warn(const char *function, const char *why)
{
    cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, function, "%s\n", why);
}

/* The recorder's tile pass resolving `samples` samples of `format`. */
const vkp_tile_pass *vkpp_resolve_pass(vkp_command_recorder *recorder, vkp_format_id format, uint32_t samples)
{
    vkp_internal_pass_desc desc = {};
    vkp_attachment_entry &colour = desc.color;
    colour.samples = samples;
    colour.format = format;
    colour.valid = 1;
    colour.load = VKP_LOAD_UNDEFINED;
    colour.store = VKP_STORE_DISCARD;
    colour.stencil_store = VKP_STORE_DISCARD;
    colour.layout_optimal = 1;
    desc.resolve = colour;
    desc.resolve.samples = 1;
    desc.resolve.load = VKP_LOAD_UNDEFINED;
    desc.resolve.store = VKP_STORE_NEEDED;
    desc.resolve.is_resolve = 1;
    desc.resolve.tile_averaged = vkp_format_is_float(format) != 0;
    return vkp_command_recorder_internal_pass(recorder, &desc);
}

/* Why a region cannot be resolved, or null. */
const char *vkpp_refusal(const vkp_image *source, const vkp_image *destination, const VkImageResolve &r)
{
    if (r.srcSubresource.aspectMask != VK_IMAGE_ASPECT_COLOR_BIT ||
        r.dstSubresource.aspectMask != VK_IMAGE_ASPECT_COLOR_BIT)
        return "resolving depth and stencil aspects is not supported yet";
    if (source->tmpl.samples < 2 || destination->tmpl.samples != 1 || source->format_id != destination->format_id)
        return "a resolve needs a multisampled source and a single-sampled destination of its format";
    if (source->tmpl.depth > 1 || destination->tmpl.depth > 1 || r.extent.depth > 1 || r.srcOffset.z || r.dstOffset.z)
        return "resolving 3D images is not supported";
    for (const vkp_image *image : { source, destination })
        if (image->tmpl.layout_code != VKP_IMAGE_LAYOUT_LINEAR && image->tmpl.layout_code != VKP_IMAGE_LAYOUT_TILED)
            return "resolving images in the compressed-framebuffer layout is not supported yet";
    return nullptr;
}

/* The resolve's draws inside its pass; `context` is the request. */
int vkpp_resolve_draw(vkp_command_recorder *recorder, void *context)
{
    const auto *request = static_cast<const vkp_meta_resolve_request *>(context);
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const vkp_job_request size = vkp_meta_resolve_requirements(&recorder->resolve);
    int status = vkp_job_reserve(&builder, &size, recorder);
    if (status == VKP_OK)
        status = vkp_meta_resolve_emit(&recorder->resolve, &builder, recorder, request);
    vkp_job_commit(&builder);
    return status;
}

/* Resolves the inclusive `from` rectangle of the source view's first
 * surface into `to` of the destination view's, in a pass of its own. */
int vkpp_resolve_rect(vkp_command_recorder *recorder, const vkp_image_view_part *source,
                      const vkp_image_view_part *destination, const vkp_rect &from, const vkp_rect &to)
{
    const vkp_format_id format = source->format_id;
    const uint32_t samples = source->tmpl->samples;
    const vkp_tile_pass *pass = vkpp_resolve_pass(recorder, format, samples);
    if (!pass) {
        vkpp_warn(__func__, "the resolve pass of the format cannot be prepared");
        return VKP_ERROR_GPU_MEMORY;
    }
    vkp_meta_resolve_request request = {};
    request.source = source->surfaces[0];
    request.destination = destination->surfaces[0];
    request.source_layout = source->tmpl->layout_code;
    request.destination_layout = destination->tmpl->layout_code;
    request.format = format;
    request.samples = samples;
    request.partial = (to.x0 % (int32_t)VKPP_TILE) != 0 || (to.y0 % (int32_t)VKPP_TILE) != 0;
    const int32_t s[4] = { from.x0, from.y0, from.x1, from.y1 }, d[4] = { to.x0, to.y0, to.x1, to.y1 };
    memcpy(request.source_rect, s, sizeof(s));
    memcpy(request.destination_rect, d, sizeof(d));
    int status = vkp_meta_resolve_prepare(&recorder->resolve, &request, recorder);
    if (status != VKP_OK) {
        vkpp_warn(__func__, "the resolve program cannot be built");
        return status;
    }
    /* The framebuffer ends with the rectangle, so that the tiles it writes
     * back stop at its edges; a partial rectangle's area starts at its
     * first tile's corner, where the destination's own texels are drawn. */
    const int32_t mask = ~(int32_t)(VKPP_TILE - 1);
    const vkp_rect area = { request.partial ? to.x0 & mask : to.x0, request.partial ? to.y0 & mask : to.y0, to.x1,
                            to.y1 };
    const vkp_image_view_part *attachments[2] = { source, destination };
    vkp_framebuffer fb;
    memset(&fb, 0, sizeof(fb));
    fb.attachments = attachments;
    fb.attachment_count = 2;
    fb.width = (uint32_t)to.x1 + 1;
    fb.height = (uint32_t)to.y1 + 1;
    fb.layers = 1;
    return vkp_command_recorder_transfer_pass(recorder, pass, &fb, &area, nullptr, vkpp_resolve_draw, &request);
}

/* Whether the region's rectangle and layers lie inside level `level`. */
bool vkpp_inside(const vkp_image *image, uint32_t level, const VkOffset3D &at, const VkExtent3D &extent,
                 uint32_t base, uint32_t layers)
{
    if (level >= image->tmpl.levels)
        return false;
    const uint32_t w = image->tmpl.width >> level ? image->tmpl.width >> level : 1u;
    const uint32_t h = image->tmpl.height >> level ? image->tmpl.height >> level : 1u;
    return at.x >= 0 && at.y >= 0 && (uint64_t)at.x + extent.width <= w && (uint64_t)at.y + extent.height <= h &&
           (uint64_t)base + layers <= image->tmpl.layers;
}

} // namespace

int vkp_command_recorder_resolve_image(vkp_command_recorder *recorder, const vkp_image *source,
                                       const vkp_image *destination, uint32_t count, const VkImageResolve *regions)
{
    for (uint32_t i = 0; i < count; ++i) {
        const VkImageResolve &r = regions[i];
        if (const char *why = vkpp_refusal(source, destination, r)) {
            vkpp_warn(__func__, why);
            return VKP_ERROR_GPU_MEMORY;
        }
        const uint32_t layers = r.srcSubresource.layerCount;
        if (r.extent.width == 0 || r.extent.height == 0 || layers == 0)
            continue;
        if (r.dstSubresource.layerCount != layers ||
            !vkpp_inside(source, r.srcSubresource.mipLevel, r.srcOffset, r.extent, r.srcSubresource.baseArrayLayer,
                         layers) ||
            !vkpp_inside(destination, r.dstSubresource.mipLevel, r.dstOffset, r.extent,
                         r.dstSubresource.baseArrayLayer, layers)) {
            cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                             "region %u lies outside its images\n", i);
            return VKP_ERROR_GPU_MEMORY;
        }
        const vkp_resolve_rects rects = vkp_resolve_region_rects(&r);
        for (uint32_t l = 0; l < layers; ++l) {
            const vkp_surface_record *surfaces[2];
            vkp_image_view_part views[2];
            vkp_image_slice_view(source, r.srcSubresource.mipLevel, r.srcSubresource.baseArrayLayer + l,
                                 VK_IMAGE_ASPECT_COLOR_BIT, &surfaces[0], &views[0]);
            vkp_image_slice_view(destination, r.dstSubresource.mipLevel, r.dstSubresource.baseArrayLayer + l,
                                 VK_IMAGE_ASPECT_COLOR_BIT, &surfaces[1], &views[1]);
            const int status = vkpp_resolve_rect(recorder, &views[0], &views[1], rects.source, rects.destination);
            if (status != VKP_OK)
                return status;
        }
    }
    return VKP_OK;
}

int vkp_command_recorder_resolve_attachment(vkp_command_recorder *recorder,
                                            const vkp_image_view_part *destination,
                                            const vkp_image_view_part *source,
                                            const VkImageResolve *region)
{
    if (source->tmpl->samples < 2) {
        vkpp_warn(__func__, "an attachment resolve needs a multisampled source");
        return VKP_ERROR_GPU_MEMORY;
    }
    const vkp_resolve_rects rects = vkp_resolve_region_rects(region);
    return vkpp_resolve_rect(recorder, source, destination, rects.source, rects.destination);
}
