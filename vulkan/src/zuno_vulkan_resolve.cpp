/* vkCmdResolveImage as a fragment pass: an internal tile pass whose
 * multisampled colour attachment is the source, loaded sample by sample
 * into the tile, and whose resolve attachment is the destination, written
 * back as the samples' average. One pass per region and layer over the
 * region's tiles, in the recorder's tile pass of the format and sample
 * count.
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

/* The recorder's tile pass resolving `samples` samples of `format`. */
const vkp_tile_pass *vkpp_resolve_pass(vkp_command_recorder *recorder, vkp_format_id format, uint32_t samples)
{
    vkp_internal_pass_desc desc = {};
    vkp_attachment_entry &colour = desc.color;
    colour.samples = samples;
    colour.format = format;
    colour.valid = 1;
    colour.load = VKP_LOAD_NEEDED;
    colour.store = VKP_STORE_DISCARD;
    colour.stencil_store = VKP_STORE_DISCARD;
    colour.layout_optimal = 1;
    desc.resolve = colour;
    desc.resolve.samples = 1;
    desc.resolve.load = VKP_LOAD_UNDEFINED;
    desc.resolve.store = VKP_STORE_NEEDED;
    desc.resolve.is_resolve = 1;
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
            vkp_image_slice_view(source, r.srcSubresource.mipLevel, r.srcSubresource.baseArrayLayer + l,
                                 VK_IMAGE_ASPECT_COLOR_BIT, &surfaces[0], &views[0]);
            vkp_image_slice_view(destination, r.dstSubresource.mipLevel, r.dstSubresource.baseArrayLayer + l,
                                 VK_IMAGE_ASPECT_COLOR_BIT, &surfaces[1], &views[1]);
            const vkp_image_view_part *attachments[2] = { &views[0], &views[1] };
            vkp_framebuffer fb;
            memset(&fb, 0, sizeof(fb));
            fb.attachments = attachments;
            fb.attachment_count = 2;
            fb.width = (uint32_t)area.x1 + 1;
            fb.height = (uint32_t)area.y1 + 1;
            fb.layers = 1;
            const int status = vkp_command_recorder_transfer_pass(recorder, pass, &fb, &area, nullptr);
            if (status != VKP_OK)
                return status;
        }
    }
    return VKP_OK;
}
