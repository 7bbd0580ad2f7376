/* The recorder's own tile passes, for transfer commands that run as a
 * fragment pass over an image (resolves, image clears): one per set of
 * attachment entries, made on first use and kept, with the jobs that
 * reference their start- and end-of-pass work, until the recording is
 * reset. */
#include <string.h>

#include "vulkan/src/zuno_vulkan_command.h"

struct vkp_internal_pass {
    vkp_internal_pass_desc desc;
    vkp_internal_pass *next;
    vkp_tile_pass pass;
};

static bool vkpp_same(const vkp_attachment_entry &a, const vkp_attachment_entry &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

const vkp_tile_pass *vkp_command_recorder_internal_pass(vkp_command_recorder *recorder,
                                                        const vkp_internal_pass_desc *desc)
{
    for (vkp_internal_pass *p = recorder->internal_passes; p; p = p->next)
        if (vkpp_same(p->desc.color, desc->color) && vkpp_same(p->desc.resolve, desc->resolve) &&
            vkpp_same(p->desc.depth, desc->depth))
            return &p->pass;
    auto *p = static_cast<vkp_internal_pass *>(recorder->host.pfnAllocation(
        recorder->host.pUserData, sizeof(vkp_internal_pass), 8, recorder->host.scope));
    if (!p)
        return nullptr;
    p->desc = *desc;
    vkp_tile_pass *pass = &p->pass;
    vkp_tile_pass_construct(pass);
    int status = vkp_tile_pass_init(pass, recorder->device, &recorder->host, 0);
    if (status == VKP_OK) {
        uint32_t attachment = 0;
        if (desc->color.valid)
            vkp_tile_pass_add_color(pass, &desc->color, attachment++);
        if (desc->resolve.valid)
            vkp_tile_pass_set_resolve(pass, 0, &desc->resolve, attachment++);
        if (desc->depth.valid)
            vkp_tile_pass_set_depth(pass, &desc->depth, attachment++);
        status = vkp_tile_pass_finish(pass, 0);
    }
    if (status != VKP_OK) {
        vkp_tile_pass_destroy(pass);
        recorder->host.pfnFree(recorder->host.pUserData, p);
        return nullptr;
    }
    p->next = recorder->internal_passes;
    recorder->internal_passes = p;
    return pass;
}

void vkp_command_recorder_release_internal_passes(vkp_command_recorder *recorder)
{
    while (vkp_internal_pass *p = recorder->internal_passes) {
        recorder->internal_passes = p->next;
        vkp_tile_pass_destroy(&p->pass);
        recorder->host.pfnFree(recorder->host.pUserData, p);
    }
}

void vkp_image_slice_view(const vkp_image *image, uint32_t level, uint32_t layer,
                          VkImageAspectFlags aspect, const vkp_surface_record **surface,
                          vkp_image_view_part *out)
{
    memset(out, 0, sizeof(*out));
    /* A 3D level is one surface record; the slice is the view's layer. */
    const bool volume = image->tmpl.dimensionality == 2;
    *surface = &image->surfaces[(volume ? 0 : (uint64_t)layer) * image->tmpl.levels + level];
    out->tmpl = &image->tmpl;
    out->format_id = image->format_id;
    out->range.aspect = aspect;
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

int vkp_command_recorder_transfer_pass(vkp_command_recorder *recorder, const vkp_tile_pass *pass,
                                       const vkp_framebuffer *framebuffer, const vkp_rect *area,
                                       const vkp_clear_values *clear, vkp_transfer_draw draw,
                                       void *context)
{
    int status = vkp_command_recorder_begin_subpass(recorder, pass, framebuffer, framebuffer->width,
                                                    framebuffer->height, 1, 0, area, clear);
    /* The pass is transfer work: barriers on the transfer stage order it
     * against the copies and clears around it. */
    if (status == VKP_OK && recorder->draw.subpass_fragment_chain)
        recorder->draw.subpass_fragment_chain->stream_mask |= VKP_TRANSFER_CLASS;
    if (status != VKP_OK)
        return status;
    /* The subpass ends whatever the draw's status, so that the recorder
     * is outside it again. */
    const int drawn = draw ? draw(recorder, context) : VKP_OK;
    status = vkp_command_recorder_end_subpass(recorder, framebuffer, area, 0, nullptr);
    return drawn != VKP_OK ? drawn : status;
}
