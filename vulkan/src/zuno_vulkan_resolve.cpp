/* vkCmdResolveImage as a fragment pass: an internal tile pass whose
 * multisampled colour attachment is the source, loaded sample by sample
 * into the tile, and whose resolve attachment is the destination, written
 * back as the samples' average. One pass per region and layer over the
 * region's tiles; the tile passes are kept by the recorder, one per format
 * and sample count, until it is reset.
 *
 * The tiles a pass writes back are whole 16 x 16 tiles clipped to the
 * region's right and bottom edges, so a region must start at a tile
 * boundary, and the source texel of each destination texel is the one at
 * the same coordinates: other regions are refused with a debug message.
 * Colour formats the tile cannot average (floats) are refused when the
 * tile pass is prepared. */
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

/* The recorder's tile pass resolving `samples` samples of `format`, made
 * on first use; null when it cannot be. */
vkp_tile_pass *vkpp_resolve_pass(vkp_command_recorder *recorder, vkp_format_id format, uint32_t samples)
{
    for (uint32_t i = 0; i < recorder->resolve_pass_count; ++i) {
        vkp_tile_pass *p = recorder->resolve_passes[i];
        if (p->colors[0].entry.format == format && p->colors[0].entry.samples == samples)
            return p;
    }
    if (recorder->resolve_pass_count == VKP_RESOLVE_PASSES)
        return nullptr;
    auto *pass = static_cast<vkp_tile_pass *>(recorder->host.pfnAllocation(
        recorder->host.pUserData, sizeof(vkp_tile_pass), 8, recorder->host.scope));
    if (!pass)
        return nullptr;
    vkp_tile_pass_construct(pass);
    int status = vkp_tile_pass_init(pass, recorder->device, &recorder->host, 0);
    if (status == VKP_OK) {
        vkp_attachment_entry colour = {};
        colour.samples = samples;
        colour.format = format;
        colour.valid = 1;
        colour.load = VKP_LOAD_NEEDED;
        colour.store = VKP_STORE_DISCARD;
        colour.stencil_store = VKP_STORE_DISCARD;
        colour.layout_optimal = 1;
        vkp_tile_pass_add_color(pass, &colour, 0);
        vkp_attachment_entry resolve = colour;
        resolve.samples = 1;
        resolve.load = VKP_LOAD_UNDEFINED;
        resolve.store = VKP_STORE_NEEDED;
        resolve.is_resolve = 1;
        vkp_tile_pass_set_resolve(pass, 0, &resolve, 1);
        status = vkp_tile_pass_finish(pass, 0);
    }
    if (status != VKP_OK) {
        vkp_tile_pass_destroy(pass);
        recorder->host.pfnFree(recorder->host.pUserData, pass);
        return nullptr;
    }
    recorder->resolve_passes[recorder->resolve_pass_count++] = pass;
    return pass;
}

/* A one-layer, one-level view of an image as a framebuffer attachment. */
void vkpp_view(const vkp_image *image, uint32_t level, uint32_t layer, const vkp_surface_record **surface,
               vkp_image_view_part *out)
{
    memset(out, 0, sizeof(*out));
    *surface = &image->surfaces[(uint64_t)layer * image->tmpl.levels + level];
    out->tmpl = &image->tmpl;
    out->format_id = image->format_id;
    out->range.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    out->range.base_level = level;
    out->range.level_count = 1;
    out->range.base_layer = layer;
    out->range.layer_count = 1;
    out->width = (*surface)->width;
    out->height = (*surface)->height;
    out->surfaces = surface;
    out->surface_count = 1;
    out->view_type = VK_IMAGE_VIEW_TYPE_2D;
    out->image = const_cast<vkp_image *>(image);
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
    if (r.srcOffset.x != r.dstOffset.x || r.srcOffset.y != r.dstOffset.y)
        return "resolving a region to other coordinates is not supported yet";
    if (r.dstOffset.x < 0 || r.dstOffset.y < 0 || r.dstOffset.x % VKPP_TILE || r.dstOffset.y % VKPP_TILE)
        return "resolving a region that starts inside a 16 x 16 tile is not supported yet";
    return nullptr;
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
        const vkp_tile_pass *pass = vkpp_resolve_pass(recorder, source->format_id, source->tmpl.samples);
        if (!pass) {
            vkpp_warn(__func__, "the resolve pass of the format cannot be prepared");
            return VKP_ERROR_GPU_MEMORY;
        }
        /* The framebuffer ends with the region, so that the tiles it
         * writes back stop at the region's edges. */
        const vkp_rect area = { r.dstOffset.x, r.dstOffset.y, r.dstOffset.x + (int32_t)r.extent.width - 1,
                                r.dstOffset.y + (int32_t)r.extent.height - 1 };
        for (uint32_t l = 0; l < layers; ++l) {
            const vkp_surface_record *surfaces[2];
            vkp_image_view_part views[2];
            vkpp_view(source, r.srcSubresource.mipLevel, r.srcSubresource.baseArrayLayer + l, &surfaces[0],
                      &views[0]);
            vkpp_view(destination, r.dstSubresource.mipLevel, r.dstSubresource.baseArrayLayer + l, &surfaces[1],
                      &views[1]);
            const vkp_image_view_part *attachments[2] = { &views[0], &views[1] };
            vkp_framebuffer fb;
            memset(&fb, 0, sizeof(fb));
            fb.attachments = attachments;
            fb.attachment_count = 2;
            fb.width = (uint32_t)area.x1 + 1;
            fb.height = (uint32_t)area.y1 + 1;
            fb.layers = 1;
            int status = vkp_command_recorder_begin_subpass(recorder, pass, &fb, fb.width, fb.height, 1, 0, &area,
                                                            nullptr);
            if (status == VKP_OK)
                status = vkp_command_recorder_end_subpass(recorder, &fb, &area, 0, nullptr);
            if (status != VKP_OK)
                return status;
        }
    }
    return VKP_OK;
}

void vkp_command_recorder_release_resolve_passes(vkp_command_recorder *recorder)
{
    for (uint32_t i = 0; i < recorder->resolve_pass_count; ++i) {
        vkp_tile_pass_destroy(recorder->resolve_passes[i]);
        recorder->host.pfnFree(recorder->host.pUserData, recorder->resolve_passes[i]);
    }
    recorder->resolve_pass_count = 0;
}
