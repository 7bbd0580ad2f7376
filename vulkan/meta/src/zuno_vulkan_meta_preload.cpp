/* Attachment preloads at subpass begin. A colour attachment the subpass
 * loads (load op LOAD, or written by an earlier subpass) must be in the
 * tile buffer before the subpass draws over it: frame-shader slot 1 of
 * each layer's framebuffer draws the built-in colour-target copy, which
 * fills every loaded target's tile from that attachment's texels (storage
 * image unit i for colour attachment i), as raw bits.
 *
 * Until the built-in programs are compiled, the copy's code is a
 * placeholder written with the draw: the simulator's model clause of the
 * program. In a multisampled subpass every sample is loaded from its own
 * sample of the attachment. Depth and stencil loads are refused when the
 * subpass begins. */
#include <string.h>

#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

constexpr uint32_t VKPP_TARGETS = 8;
/* One layer's records: the program's code (its model clause) and
 * descriptor, 64 bytes each, then 32 bytes of image record and 8 of
 * attribute word per target. */
constexpr uint32_t VKPP_CODE_BYTES = 64;
constexpr uint32_t VKPP_DESCRIPTOR_BYTES = 64;
constexpr uint32_t VKPP_LAYER_BYTES = VKPP_CODE_BYTES + VKPP_DESCRIPTOR_BYTES + VKPP_TARGETS * (32 + 8);
constexpr uint32_t VKPP_PROGRAM_REVISION = 1;
constexpr uint32_t VKPP_SLOT_BYTES = 128;
constexpr uint32_t VKPP_FBD_COLOUR_MODE_SHIFT = 3;  /* bits 3-5 of the FBD's first word */

constexpr uint32_t DCD_PROGRAM = 56;
constexpr uint32_t DCD_IMAGE_BUFFERS = 64;
constexpr uint32_t DCD_IMAGES = 72;

void put64(uint8_t *at, uint64_t value)
{
    memcpy(at, &value, sizeof(value));
}

uint64_t address_of(const void *p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

} // namespace

int vkp_meta_preload_prepare(vkp_meta_preload *preload, vkp_meta_device_state *meta,
                             const vkp_render_target_desc *desc, vkp_job_request *request,
                             uint32_t sample_code, uint32_t samples, vkp_tracking_allocator *allocator)
{
    (void)meta;
    (void)sample_code;
    (void)allocator;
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
    if (preload->colour_mask) {
        request->gpu.size += VKPP_LAYER_BYTES + 64;
        if (request->gpu.alignment < 64)
            request->gpu.alignment = 64;
    }
    return VKP_OK;
}

void vkp_meta_preload_colour_emit(const vkp_meta_preload *preload, const vkp_meta_framebuffer_desc *fb,
                                  vkp_job_builder *builder, const vkp_meta_framebuffer_out *out, uint32_t layer)
{
    if (!preload->colour_mask || !out->slots)
        return;
    uint8_t *code = builder->gpu + ((64 - (reinterpret_cast<uintptr_t>(builder->gpu) & 63)) & 63);
    builder->gpu = code + VKPP_LAYER_BYTES;
    memset(code, 0, VKPP_LAYER_BYTES);
    memcpy(code, VKP_PLACEHOLDER_MAGIC, VKP_PLACEHOLDER_MAGIC_BYTES);
    const uint32_t type = preload->samples > 1 ? VKP_BUILTIN_COPY_TARGETS_PER_SAMPLE : VKP_BUILTIN_COPY_TARGETS;
    const uint32_t words[2] = { VKP_BUILTIN_PLACEHOLDER_ID(type), VKPP_PROGRAM_REVISION };
    memcpy(code + VKP_PLACEHOLDER_MAGIC_BYTES, words, sizeof(words));
    uint8_t *descriptor = code + VKPP_CODE_BYTES;
    put64(descriptor, address_of(code));
    uint8_t *records = descriptor + VKPP_DESCRIPTOR_BYTES;
    uint8_t *attributes = records + 32 * VKPP_TARGETS;

    /* Unit i reads colour attachment i; a target that is not loaded keeps
     * an empty record, which loads nothing. */
    for (uint32_t i = 0; i < VKPP_TARGETS; ++i) {
        uint32_t attribute[2] = { 2 * i, 0 };
        const vkp_meta_surface_desc &s = fb->colors[i];
        if ((preload->colour_mask >> i) & 1u && s.layers) {
            const vkp_meta_surface_layer &l = s.layers[layer];
            const bool tiled = s.layout_kind == VKP_IMAGE_LAYOUT_TILED;
            const uint32_t rows = tiled ? (s.height + 15) / 16 : s.height;
            /* A multisampled attachment keeps its samples as slices. */
            const uint32_t slice = preload->samples > 1 ? l.layer_stride : l.row_stride * rows;
            vkp_storage_surface_desc d = {};
            d.view_type = 1;
            d.layout = s.layout_kind;
            d.format = preload->formats[i];
            d.address = l.address;
            /* The record holds 32 bits of size: a larger attachment is
             * bounded there, and texels past it are not read. */
            const uint64_t bytes =
                (uint64_t)slice * (preload->samples - 1) + (uint64_t)l.row_stride * rows + (l.address & 63u);
            d.size = bytes < 0xFFFFFFFFull ? (uint32_t)bytes : 0xFFFFFFFFu;
            d.width = s.width;
            d.height = s.height;
            d.depth = preload->samples;
            d.row_stride = l.row_stride;
            d.slice_stride = slice;
            vkp_storage_image_view view;
            vkp_storage_image_emit_surface(&view, &d);
            memcpy(records + 32 * i, &view, 32);
            attribute[0] = (view.attribute[0] & ~0x1FFu) | (2 * i);
            attribute[1] = view.attribute[1];
        }
        memcpy(attributes + 8 * i, attribute, sizeof(attribute));
    }

    uint8_t *slot = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(out->slots)) + VKPP_SLOT_BYTES;
    put64(slot + DCD_PROGRAM, address_of(descriptor));
    put64(slot + DCD_IMAGE_BUFFERS, address_of(records));
    put64(slot + DCD_IMAGES, address_of(attributes));
    slot[1] |= 8u;
    uint8_t *fbd = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(out->fbd));
    uint32_t modes;
    memcpy(&modes, fbd, sizeof(modes));
    modes = (modes & ~(7u << VKPP_FBD_COLOUR_MODE_SHIFT)) | 1u << VKPP_FBD_COLOUR_MODE_SHIFT;
    memcpy(fbd, &modes, sizeof(modes));
}
