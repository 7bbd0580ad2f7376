/* Texture and storage-image descriptors: a view's hardware words, encoded
 * once when the view is created so that descriptor updates only copy them.
 * Textures are a 32-byte descriptor pointing at a payload of surface
 * records, plus a size record and a level/sample word; storage images are
 * read through the attribute path, as an attribute buffer record with its
 * 3D continuation, an attribute record and a size record. */
#include <string.h>

#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

// Copies through memcpy, so the destination needs no alignment, and keeps only the low 16 bits of
// value.
void vkpp_put16(uint8_t *at, uint32_t value)
{
    const uint16_t v = uint16_t(value);
    memcpy(at, &v, 2);
}

void vkpp_put64(uint8_t *at, uint64_t value)
{
    memcpy(at, &value, 8);
}

/* Texel ordering of an image layout: tiled 1, compressed framebuffer 12,
 * anything else linear (2). */
uint32_t vkpp_ordering(uint32_t layout)
{
    return layout == VKP_IMAGE_LAYOUT_TILED ? 1 : layout == VKP_IMAGE_LAYOUT_COMPRESSED ? 12 : 2;
}

/* Attribute buffer type of a layout: linear 5, tiled 6, the compressed
 * framebuffer layout (and anything else) 0. */
uint32_t vkpp_buffer_type(uint32_t layout)
{
    return layout == VKP_IMAGE_LAYOUT_LINEAR ? 5 : layout == VKP_IMAGE_LAYOUT_TILED ? 6 : 0;
}

// The code is the base-2 logarithm for 4, 8 and 16 samples, so 8 gives 3; other counts give 0.
uint32_t vkpp_sample_code(uint32_t samples)
{
    return samples == 4 ? 2 : samples == 8 ? 3 : samples == 16 ? 4 : 0;
}

/* Chroma planes of 4:2:x formats are half as wide; of 4:2:0 also half as
 * high. */
bool vkpp_horizontally_subsampled(vkp_format_id id)
{
    // Callers pair this with a test for a nonzero plane index, since plane 0 holds luma at full
    // size.
    return vkp_format_is_supported_ycbcr(id) != 0;
}

bool vkpp_vertically_subsampled(vkp_format_id id)
{
    return vkp_format_is_ycbcr_420(id) != 0;
}

// Replaces count bits of a word starting at bit lo and leaves the rest alone; value bits that do
// not fit are dropped. With lo 12, count 4 and value 12, the mask is 0xF000 and 0xC000 is stored.
void vkpp_set_bits(uint32_t *word, uint32_t lo, uint32_t count, uint32_t value)
{
    // A count of 32 is handled apart because shifting a 32-bit one by 32 is undefined.
    const uint32_t mask = (count == 32 ? ~0u : ((1u << count) - 1)) << lo;
    *word = (*word & ~mask) | ((value << lo) & mask);
}

} // namespace

// Writes the descriptor, the size record and the level/sample word into the view and, when payload
// is not null, the surface records into payload. The payload pointer doubles as the address put in
// the descriptor, so it must be mapped on the CPU at its GPU address. A null payload gives address
// 0 and no surface records.
void vkp_texture_emit(vkp_texture_view *view, const vkp_view_desc *d, void *payload)
{
    const uint32_t p = vkp_aspect_plane_index(d->aspect);
    const bool ycbcr = vkp_format_is_ycbcr(d->format) != 0;
    const uint32_t plane_count = vkp_format_plane_count(d->format);
    // The payload must have room for 32 bytes for a YCbCr format, otherwise for 16 bytes per
    // sample of each surface group: 2 groups of 4 samples take 128 bytes. Clearing first leaves
    // zero in the slots of planes that a YCbCr format lacks.
    if (payload)
        memset(payload, 0, ycbcr ? 32 : 16u * d->surface_groups * d->samples);

    // Indexed by view type: 1D, 2D, 3D, then cube. A type above 3 is encoded with the 1D code.
    static const uint32_t dimensions[4] = { 1, 2, 3, 0 };
    uint32_t *w = view->descriptor;
    // This has to come before the field writes below: they change selected bits in place and would
    // be lost if the words were initialised after them.
    vkp_texture_descriptor_init(reinterpret_cast<uint8_t *>(w),
                                d->view_type <= 3 ? dimensions[d->view_type] : 1);
    const uint32_t ordering = vkpp_ordering(d->layout);
    vkpp_set_bits(&w[2], 12, 4, ordering);
    vkpp_set_bits(&w[3], 13, 3, vkpp_sample_code(d->samples));
    const uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(payload));
    w[4] = uint32_t(address);
    w[5] = uint32_t(address >> 32);

    uint32_t swizzle[4];
    // Also fills swizzle, which is packed into the third word further down.
    uint32_t format_word = vkp_format_view_word(d->format, d->aspect, d->swizzle, swizzle);
    // Applies to views of the whole colour image only; a view of a single plane keeps the plain
    // word of its format.
    if (d->conversion && d->aspect == VK_IMAGE_ASPECT_COLOR_BIT)
        vkp_format_ycbcr_view_word(&format_word, d->conversion->internal_format,
                                   d->conversion->chroma_offset);
    vkpp_set_bits(&w[0], 10, 22, format_word);
    // Clears bits 0 to 12 only, so the sample code already stored in bits 13 to 15 survives, as it
    // does the write from bit 16 up.
    vkpp_set_bits(&w[3], 0, 13, 0);
    // The last level is stored here shifted up by 8, and unshifted in the next field. Ten levels
    // give 9 << 8 = 2304 here and 9 there. Levels must be at least 1, or the subtraction wraps.
    vkpp_set_bits(&w[3], 16, 13, uint32_t(d->levels - 1) << 8);
    vkpp_set_bits(&w[2], 16, 5, uint32_t(d->levels - 1));

    uint32_t width = d->width, height = d->height;
    switch (d->view_type) {
    case 0:
        // A 1D width takes the whole word, where the other view types split it into two 16-bit
        // halves.
        w[1] = width - 1;
        vkpp_set_bits(&w[7], 0, 16, 0);
        break;
    case 1:
        // The test uses the image's format rather than the view's, because a plane view can have a
        // single-plane format that says nothing about subsampling. Plane 1 of a 1920x1080 4:2:0
        // image becomes 960x540, stored as 959 and 539.
        if (p != 0 && vkpp_horizontally_subsampled(d->image_format))
            width /= 2;
        if (p != 0 && vkpp_vertically_subsampled(d->image_format))
            height /= 2;
        vkpp_set_bits(&w[1], 0, 16, width - 1);
        vkpp_set_bits(&w[1], 16, 16, height - 1);
        break;
    case 2:
        vkpp_set_bits(&w[1], 0, 16, width - 1);
        vkpp_set_bits(&w[1], 16, 16, height - 1);
        vkpp_set_bits(&w[7], 0, 16, uint32_t(d->depth - 1));
        break;
    case 3:
        vkpp_set_bits(&w[1], 0, 16, width - 1);
        // Cube faces are square, so the width serves as the height too.
        vkpp_set_bits(&w[1], 16, 16, width - 1);
        break;
    default:
        break;
    }
    // Four 3-bit selectors fill the low 12 bits, first component lowest: 2, 3, 4, 5 pack to 2 + 24
    // + 256 + 2560 = 2842.
    vkpp_set_bits(&w[2], 0, 12,
                  (swizzle[0] & 7) | (swizzle[1] & 7) << 3 | (swizzle[2] & 7) << 6 |
                      (swizzle[3] & 7) << 9);
    vkpp_set_bits(&w[6], 0, 16, uint32_t(d->layers - 1));

    auto *out = static_cast<uint8_t *>(payload);
    if (out && ycbcr) {
        // A YCbCr view takes its planes from the first surface group alone and uses a layout of
        // its own: address 0 at byte 0, the strides of planes 0 and 1 at 8 and 12, address 1 at 16
        // and address 2 at 24.
        const vkp_plane_layout *planes = d->planes[0]->planes;
        vkpp_put64(out, planes[0].address);
        memcpy(out + 8, &planes[0].row_stride, 4);
        if (plane_count >= 2) {
            memcpy(out + 12, &planes[1].row_stride, 4);
            vkpp_put64(out + 16, planes[1].address);
        }
        if (plane_count == 3)
            vkpp_put64(out + 24, planes[2].address);
    } else if (out) {
        // Records are ordered by group, then by sample: with 4 samples, sample 2 of group 1 is
        // record 6, at byte 96.
        for (uint32_t g = 0; g < d->surface_groups; ++g) {
            const vkp_surface_record *group = d->planes[g];
            const vkp_plane_layout &plane = group->planes[p];
            for (uint32_t s = 0; s < d->samples; ++s) {
                // Samples are stepped with the same stride as layers, starting from the view's
                // first layer.
                uint64_t a = plane.address + int64_t(s + d->first_layer) * plane.layer_stride;
                if (vkp_format_is_astc(d->format)) {
                    // The low six address bits are replaced by the block code, so the surface
                    // itself can only be addressed in 64-byte steps.
                    a = (a & ~uint64_t(0x3F)) | vkp_format_astc_block_code(d->format);
                } else if (ordering == 12) {
                    const uint8_t f = group->compression_flags;
                    // Flag bits 1 and 2 keep their place and bit 4 moves to bit 0, so flags 0x16
                    // add 7 to the address. The bits are merged with OR, which needs them clear in
                    // the address.
                    a |= (f & 2u) | (f & 4u) | ((f >> 4) & 1u);
                }
                uint8_t *record = out + 16u * (g * d->samples + s);
                vkpp_put64(record, a);
                memcpy(record + 8, &plane.row_stride, 4);
                memcpy(record + 12, &plane.layer_stride, 4);
            }
        }
    }

    uint8_t *size = view->size_record;
    if (d->view_type <= 3) {
        vkpp_put16(size, d->width - 1);
        vkpp_put16(size + 2, uint32_t(d->height - 1));
        // The third extent is the depth of a 3D view and the layer count of the others.
        vkpp_put16(size + 4, uint32_t(d->view_type == 2 ? d->depth - 1 : d->layers - 1));
    }
    // Unlike the extents, the level count is stored without subtracting one.
    vkpp_put16(view->level_sample, d->levels);
    view->level_sample[2] = d->samples;
}

// Builds a storage image record from a view description. A nonzero format_word is used with the
// caller's byte_offset; zero asks for both to be looked up from the format and aspect.
void vkp_storage_image_emit(void *record, const vkp_view_desc *d, uint32_t /*ignored*/,
                            uint32_t format_word, uint32_t byte_offset)
{
    auto *r = static_cast<vkp_storage_image_view *>(record);
    memset(r, 0, 32);
    const uint32_t p = vkp_aspect_plane_index(d->aspect);
    const uint32_t type = vkpp_buffer_type(d->layout);
    const bool plane_aspect = (d->aspect & (VK_IMAGE_ASPECT_PLANE_0_BIT |
                                            VK_IMAGE_ASPECT_PLANE_1_BIT |
                                            VK_IMAGE_ASPECT_PLANE_2_BIT)) != 0;
    // A plane view takes its texel size from the image's multi-plane format, indexed by plane;
    // other views use their own format.
    r->stride = vkp_format_plane_block_bytes(plane_aspect ? d->image_format : d->format, p);
    if (format_word == 0) {
        uint32_t selector;
        format_word = vkp_format_aspect_word(d->format, d->aspect, &selector);
        // The offset that comes with the looked-up word replaces the one passed in.
        byte_offset = selector;
    }

    const vkp_plane_layout &plane = d->planes[0]->planes[p];
    const uint64_t base = plane.address + int64_t(d->first_layer) * plane.layer_stride;
    // The low six bits carry the buffer type, so the base is rounded down to 64 bytes and the
    // remainder moves into the byte offset. A tiled surface at 0x10050 gives 0x10046 here and 0x10
    // more offset.
    r->buffer = (base & ~uint64_t(0x3F)) | type;
    byte_offset += uint32_t(base & 0x3F);
    // The offset is added because the size counts from the rounded-down base, not from the first
    // texel.
    r->size = d->layers * plane.slice_size + byte_offset;
    r->continuation = 0x20u | (d->width - 1) << 16;
    r->height_minus_1 = uint16_t(d->height - 1);
    r->row_stride = plane.row_stride;
    r->slice_stride = plane.slice_size;
    switch (d->view_type) {
    case 0:
    case 1:
        // Samples are addressed as extra slices: 2 layers of 4 samples make 8 slices, stored as 7.
        // They lie a layer stride apart, hence the stride change below for multisampled images.
        r->depth_minus_1 = uint16_t(d->layers * d->samples - 1);
        if (d->samples > 1)
            r->slice_stride = uint32_t(plane.layer_stride);
        break;
    case 2:
        r->depth_minus_1 = uint16_t(d->depth - 1);
        r->slice_stride = uint32_t(plane.layer_stride);
        break;
    case 3:
        // Layers count whole cubes here, six faces each, so one cube stores 5.
        r->depth_minus_1 = uint16_t(6 * d->layers - 1);
        r->size = 6 * plane.slice_size * d->layers;
        break;
    default:
        break;
    }
    r->attribute[0] = format_word << 10;
    r->attribute[1] = byte_offset;
    r->size_record[0] = d->width - 1;
    // A 1D view has no height, so its layer count moves up into the second word.
    r->size_record[1] = d->view_type == 0 ? uint32_t(d->layers - 1) : uint32_t(d->height - 1);
    if (d->view_type == 2)
        r->size_record[2] = uint32_t(d->depth - 1);
    else if (d->view_type == 1 || d->view_type == 3)
        r->size_record[2] = uint32_t(d->layers - 1);
}

// Holds the part of the encoding that depends on the format alone, so one result can serve several
// calls of vkp_storage_image_emit_surface_with for surfaces of that format.
vkp_storage_format_words vkp_storage_format_words_of(vkp_format_id format)
{
    vkp_storage_format_words w;
    w.format_word = vkp_format_aspect_word(format, VK_IMAGE_ASPECT_COLOR_BIT, &w.byte_offset);
    w.stride = vkp_format_plane_block_bytes(format, 0);
    return w;
}

void vkp_storage_image_emit_surface(vkp_storage_image_view *r, const vkp_storage_surface_desc *d)
{
    vkp_storage_image_emit_surface_with(r, d, vkp_storage_format_words_of(d->format));
}

// Encodes a surface whose address, size and strides the caller has already worked out. The words
// must come from the surface's own format, since d->format is not consulted here.
void vkp_storage_image_emit_surface_with(vkp_storage_image_view *r, const vkp_storage_surface_desc *d,
                                         const vkp_storage_format_words &words)
{
    memset(r, 0, 32);
    const uint32_t format_word = words.format_word;
    r->stride = words.stride;
    /* The record holds a 64-byte aligned base: the rest of the address is
     * the first texel's byte offset. */
    r->buffer = (d->address & ~uint64_t(0x3F)) | vkpp_buffer_type(d->layout);
    const uint32_t byte_offset = words.byte_offset + uint32_t(d->address & 0x3F);
    r->size = d->size;
    r->continuation = 0x20u | (d->width - 1) << 16;
    r->height_minus_1 = uint16_t(d->height - 1);
    r->depth_minus_1 = uint16_t(d->depth - 1);
    r->row_stride = d->row_stride;
    r->slice_stride = d->slice_stride;
    r->attribute[0] = format_word << 10;
    r->attribute[1] = byte_offset;
    r->size_record[0] = d->width - 1;
    r->size_record[1] = d->height - 1;
    // For a cube, depth counts faces while programs read cubes: 12 faces give 12 / 6 - 1 = 1. The
    // test for depth above 1 keeps a single-slice cube view at 0, where 1 / 6 - 1 would wrap.
    r->size_record[2] = d->view_type == 3 && d->depth > 1 ? d->depth / 6 - 1 : d->depth - 1;
    /* Programs read the size record as 16 bytes: no word of it is left
     * as the caller's memory had it. */
    r->size_record[3] = 0;
}

// The buffer words stay zero, giving address 0 and size 0, while the attribute still carries a
// real format word.
void vkp_storage_image_emit_null(vkp_storage_image_view *r)
{
    memset(r, 0, 32);
    uint32_t byte_offset;
    r->attribute[0] = vkp_format_aspect_word(VKP_NULL_STORAGE_FORMAT, VK_IMAGE_ASPECT_COLOR_BIT,
                                             &byte_offset) << 10;
    r->attribute[1] = byte_offset;
}

// Allocates the payload, maps it and encodes the view into it. payload_size must cover what
// vkp_texture_emit writes. When mapping fails, *payload still holds the allocation, which is not
// freed here.
int vkp_view_texture_emit(vkp_texture_view *view, vkp_gpu_allocation *payload,
                          vkp_device_context *context, const vkp_view_desc *desc,
                          uint64_t payload_size)
{
    // A view without payload memory still gets its descriptor and size words; only the address is
    // 0.
    if (payload_size == 0) {
        vkp_texture_emit(view, desc, nullptr);
        return VKP_OK;
    }
    const int status = vkp_device_alloc_view_memory(context, payload_size, 16, payload);
    if (status != VKP_OK)
        return status;
    cmem_mapping mapping;
    if (vkp_gpu_allocation_map_range(payload, 0, payload_size, &mapping) != VKP_OK) {
        vkp_gpu_mapping_release(&mapping);
        return VKP_ERROR_HOST_MEMORY;
    }
    /* The CPU sees the payload at its GPU address, which the descriptor
     * records. */
    vkp_texture_emit(view, desc, mapping.cpu);
    // The records are written through the CPU mapping, so they are flushed while it still exists,
    // before the GPU reads them.
    vkp_gpu_mapping_flush_range(&mapping, 0, payload_size);
    vkp_gpu_mapping_release(&mapping);
    return VKP_OK;
}
