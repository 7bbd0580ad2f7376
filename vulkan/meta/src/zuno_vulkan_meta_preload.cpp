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
 * sample of the attachment. A depth/stencil attachment that is loaded
 * fills the tile's depth and stencil buffers the same way through
 * frame-shader slot 0. */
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

/* Layer `layer` of an attachment's surface as a storage image of
 * `format`: a multisampled one keeps its samples as slices. */
vkp_storage_surface_desc vkpp_surface(const vkp_meta_surface_desc &s, uint32_t layer, vkp_format_id format,
                                      uint32_t samples)
{
    const vkp_meta_surface_layer &l = s.layers[layer];
    const bool tiled = s.layout_kind == VKP_IMAGE_LAYOUT_TILED;
    const uint32_t rows = tiled ? (s.height + 15) / 16 : s.height;
    /* A tiled surface of a single tile row has no row stride: its last
     * tile row is counted whole. */
    const uint64_t tile_row = (uint64_t)((s.width + 15) / 16) * 16 * 16 * vkp_format_plane_block_bytes(format, 0);
    const uint64_t plane = tiled ? (uint64_t)l.row_stride * (rows - 1) + tile_row : (uint64_t)l.row_stride * rows;
    const uint32_t slice = samples > 1 ? l.layer_stride : (uint32_t)plane;
    vkp_storage_surface_desc d = {};
    d.view_type = 1;
    d.layout = s.layout_kind;
    d.format = format;
    d.address = l.address;
    /* The record holds 32 bits of size: a larger attachment is bounded
     * there, and texels past it are not read. */
    const uint64_t bytes = (uint64_t)slice * (samples - 1) + plane + (l.address & 63u);
    d.size = bytes < 0xFFFFFFFFull ? (uint32_t)bytes : 0xFFFFFFFFu;
    d.width = s.width;
    d.height = s.height;
    d.depth = samples;
    d.row_stride = l.row_stride;
    d.slice_stride = slice;
    return d;
}

/* Writes frame-shader slot `slot` of a layer's framebuffer: the
 * placeholder code of built-in program `type` and its storage images
 * (unit i from units[i]; an empty record where that is null), and puts
 * the slot in mode 1 in the FBD's first word (3 bits a slot). */
void vkpp_emit_slot(vkp_job_builder *builder, const vkp_meta_framebuffer_out *out, uint32_t slot, uint32_t type,
                    const vkp_storage_surface_desc *const units[VKPP_TARGETS])
{
    uint8_t *code = builder->gpu + ((64 - (reinterpret_cast<uintptr_t>(builder->gpu) & 63)) & 63);
    builder->gpu = code + VKPP_LAYER_BYTES;
    memset(code, 0, VKPP_LAYER_BYTES);
    memcpy(code, VKP_PLACEHOLDER_MAGIC, VKP_PLACEHOLDER_MAGIC_BYTES);
    const uint32_t words[2] = { VKP_BUILTIN_PLACEHOLDER_ID(type), VKPP_PROGRAM_REVISION };
    memcpy(code + VKP_PLACEHOLDER_MAGIC_BYTES, words, sizeof(words));
    uint8_t *descriptor = code + VKPP_CODE_BYTES;
    put64(descriptor, address_of(code));
    uint8_t *records = descriptor + VKPP_DESCRIPTOR_BYTES;
    uint8_t *attributes = records + 32 * VKPP_TARGETS;
    for (uint32_t i = 0; i < VKPP_TARGETS; ++i) {
        uint32_t attribute[2] = { 2 * i, 0 };
        if (units[i]) {
            vkp_storage_image_view view;
            vkp_storage_image_emit_surface(&view, units[i]);
            memcpy(records + 32 * i, &view, 32);
            attribute[0] = (view.attribute[0] & ~0x1FFu) | (2 * i);
            attribute[1] = view.attribute[1];
        }
        memcpy(attributes + 8 * i, attribute, sizeof(attribute));
    }
    uint8_t *dcd = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(out->slots)) + VKPP_SLOT_BYTES * slot;
    put64(dcd + DCD_PROGRAM, address_of(descriptor));
    put64(dcd + DCD_IMAGE_BUFFERS, address_of(records));
    put64(dcd + DCD_IMAGES, address_of(attributes));
    dcd[1] |= 8u;
    uint8_t *fbd = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(out->fbd));
    uint32_t modes;
    memcpy(&modes, fbd, sizeof(modes));
    modes = (modes & ~(7u << (3 * slot))) | 1u << (3 * slot);
    memcpy(fbd, &modes, sizeof(modes));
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
    preload->depth_format = desc->depth.valid ? desc->depth.format : 0;
    const uint32_t draws = (preload->colour_mask ? 1u : 0u) + (preload->depth_stencil ? 1u : 0u);
    if (draws) {
        request->gpu.size += draws * (VKPP_LAYER_BYTES + 64);
        if (request->gpu.alignment < 64)
            request->gpu.alignment = 64;
    }
    return VKP_OK;
}

void vkp_meta_preload_colour_emit(const vkp_meta_preload *preload, const vkp_meta_framebuffer_desc *fb,
                                  vkp_job_builder *builder, const vkp_meta_framebuffer_out *out, uint32_t layer)
{
    if (!out->slots)
        return;
    if (preload->colour_mask) {
        /* Unit i reads colour attachment i; a target that is not loaded
         * keeps an empty record, which loads nothing. */
        vkp_storage_surface_desc surfaces[VKPP_TARGETS];
        const vkp_storage_surface_desc *units[VKPP_TARGETS] = {};
        for (uint32_t i = 0; i < VKPP_TARGETS; ++i)
            if ((preload->colour_mask >> i) & 1u && fb->colors[i].layers) {
                surfaces[i] = vkpp_surface(fb->colors[i], layer, preload->formats[i], preload->samples);
                units[i] = &surfaces[i];
            }
        vkpp_emit_slot(builder, out, 1,
                       preload->samples > 1 ? VKP_BUILTIN_COPY_TARGETS_PER_SAMPLE : VKP_BUILTIN_COPY_TARGETS, units);
    }
    if (preload->depth_stencil)
        vkp_meta_preload_depth_stencil_emit(preload, fb, builder, out, layer);
}

void vkp_meta_preload_depth_stencil_emit(const vkp_meta_preload *preload, const vkp_meta_framebuffer_desc *fb,
                                         vkp_job_builder *builder, const vkp_meta_framebuffer_out *out,
                                         uint32_t layer)
{
    if (!preload->depth_stencil || !out->slots || !fb->depth.layers)
        return;
    /* One packed or single-aspect surface: the subpass begin refuses the
     * formats whose stencil is a plane of its own. */
    const bool depth = preload->depth_stencil & 2u, stencil = preload->depth_stencil & 4u;
    const uint32_t type = depth && stencil ? VKP_BUILTIN_COPY_DEPTH_STENCIL
                          : depth          ? VKP_BUILTIN_COPY_DEPTH
                                           : VKP_BUILTIN_COPY_STENCIL;
    const vkp_storage_surface_desc surface = vkpp_surface(fb->depth, layer, preload->depth_format, preload->samples);
    const vkp_storage_surface_desc *units[VKPP_TARGETS] = { &surface };
    vkpp_emit_slot(builder, out, 0, type, units);
}
