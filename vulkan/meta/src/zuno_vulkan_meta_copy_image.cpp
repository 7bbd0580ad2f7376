/* Copies between an image and a buffer and between two images: one compute
 * job of the library program "copy_image_uncompressed" per region and
 * layer, moving texels as raw bits between two storage-image views, each
 * image's surface in its own layout (linear or 16 x 16 tiles) and a
 * buffer's rows seen as a linear image of the image's format. Jobs are
 * reserved, written and committed a few at a time (those of up to 16
 * slices of a buffer copy's regions together), so a failed reservation
 * leaves the earlier jobs recorded.
 *
 * The slices of a 3D image are copied one job each, like layers: a
 * region's depth range of a 3D image pairs with the layers of a 2D one.
 * Depth and stencil aspects have texels of their own in a buffer: the
 * depth of D24_UNORM_S8_UINT moves as X8_D24_UNORM_PACK32 and its stencil
 * as S8_UINT, through the program variants that move one aspect of the
 * packed texel and keep the other. Multisampled images copy sample by
 * sample, each one a job.
 *
 * Block-compressed and packed 4:2:2 formats move whole texel blocks through
 * two linear memory views instead, one job of the "copy_image" family per
 * region and slice: the variant fixing each side's block size where it is
 * 1 x 1 or 4 x 4, positions and pitches counted in blocks, and a side in
 * the tiled layout flagged so the program walks its tiles (4 x 4 blocks of
 * a block format, 16 x 16 texels otherwise). A plane of a multi-planar
 * image copies as an image of its own: the plane's format (R8 or R8G8),
 * its surface and its extent (the chroma planes' halved width, and height
 * for 4:2:0), as the region's offsets and extent count its texels. The
 * compressed-framebuffer layout refuses the command with a debug message
 * until its path exists.
 *
 * The commands turn each region's slice into a vkp_image_copy_request and
 * hand it to the recorder's copy operation (one for buffer-to-image
 * copies, one for the others), which holds the programs bound at recorder
 * set-up: prepare, reserve its requirement, record, commit. */
#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/src/zuno_vulkan_command.h"
#include "vulkan/src/zuno_vulkan_priv.h"

#define VKPP_LOCATION "In file: vulkan/meta/src/zuno_vulkan_meta_copy_image"

namespace {

/* The program and its variants that move one aspect of a packed depth
 * and stencil texel (stencil in its top byte). */
constexpr vkp_internal_shader_id VKPP_COPY_IMAGE_UNCOMPRESSED = 12;
constexpr vkp_internal_shader_id VKPP_COPY_V8DEPTH = 13;
constexpr vkp_internal_shader_id VKPP_COPY_V8STENCIL = 14;
constexpr vkp_internal_shader_id VKPP_COPY_V8STENCIL_FROM_U8 = 15;
constexpr vkp_internal_shader_id VKPP_COPY_V8STENCIL_TO_U8 = 16;

/* Depth and stencil formats the copies know. */
constexpr vkp_format_id VKPP_D16 = 149, VKPP_X8_D24 = 150, VKPP_D32 = 151, VKPP_S8 = 152, VKPP_D24S8 = 154;
constexpr uint32_t VKPP_UNIFORM_BYTES = 48;     /* bounds, srcOffset, dstOffset */
/* The "copy_image" family: the program fixing neither block size; its
 * variants follow, by (source part + destination part) of the block
 * sizes. */
constexpr vkp_internal_shader_id VKPP_COPY_IMAGE_BLOCKS = 3;
constexpr uint32_t VKPP_BLOCK_UNIFORM_BYTES = 64;   /* uni0, src, dst, blockSize */
constexpr uint32_t VKPP_BLOCK_RECORD_BYTES = 80;    /* two buffer records (32-aligned), two attributes */
constexpr vkp_format_id VKPP_422_FIRST = 232, VKPP_422_LAST = 233;
constexpr uint32_t VKPP_IMAGES = 2;
constexpr uint32_t VKPP_GROUP = 8;              /* the program's 8 x 8 work groups */

/* One side of a copy as a storage-image view of the program. */
struct vkpp_side {
    vkp_storage_surface_desc surface;
    uint32_t x, y;                  /* the region's first texel */
    /* The surface's storage-image record where `view_valid`: regions of
     * one command that share a surface share it, and a buffer side's is
     * moved to each region's rows (vkpp_move_buffer_view). */
    vkp_storage_image_view view;
    bool view_valid;
};

/* Emits the side's storage-image record from its surface and `words`. */
void vkpp_emit_view(vkpp_side *side, const vkp_storage_format_words &words)
{
    vkp_storage_image_emit_surface_with(&side->view, &side->surface, words);
    side->view_valid = true;
}

/* Moves a buffer side's surface and record to rows at `address`, `size`
 * bytes from its 64-byte aligned base: the record keeps the aligned base
 * and carries the rest in the first texel's byte offset, as emitting it
 * again would. */
void vkpp_move_buffer_view(vkpp_side *side, uint64_t address, uint32_t size)
{
    vkp_storage_image_view &v = side->view;
    v.attribute[1] += (uint32_t)(address & 63u) - (uint32_t)(side->surface.address & 63u);
    v.buffer = (address & ~uint64_t(0x3F)) | (v.buffer & 0x3Fu);
    v.size = size;
    side->surface.address = address;
    side->surface.size = size;
}

/* The unsigned integer format of a `bytes`-byte element: whole 32-bit
 * words where it has them, else halves, else bytes. Copies read and write
 * both sides in it, so every texel or block moves as raw bits. */
uint32_t vkpp_element_format(uint32_t bytes)
{
    return bytes % 4 == 0 ? vkp_format_integer_attribute(5, bytes / 4, 1)
           : bytes % 2 == 0 ? vkp_format_integer_attribute(4, bytes / 2, 1)
                            : vkp_format_integer_attribute(3, bytes, 1);
}

/* Writes image unit `unit` of the job's image tables: the view's two
 * buffer records, its size record and its attribute record naming them,
 * in the element format of the view's texel size rather than the image's
 * own format (a load and store through that would convert the texel). */
void vkpp_bind_image(const vkp_resource_tables &tables, uint32_t unit, const vkpp_side &side)
{
    vkp_storage_image_view emitted;
    const vkp_storage_image_view *view = &side.view;
    if (!side.view_valid) {
        vkp_storage_image_emit_surface(&emitted, &side.surface);
        view = &emitted;
    }
    auto *buffers = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(tables.image_buffers));
    auto *attributes = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(tables.image_attributes));
    /* 32 bytes of buffer records, 16 of size record and 8 of attribute
     * record per image, in three areas of the table. */
    const uint64_t count = (tables.image_attributes - tables.image_buffers) / 48;
    memcpy(buffers + 32 * unit, view, 32);
    memcpy(buffers + 32 * count + 16 * unit, view->size_record, 16);
    const uint32_t attribute[2] = { vkpp_element_format(view->stride) << 10 | (2 * unit), view->attribute[1] };
    memcpy(attributes + 8 * unit, attribute, 8);
}

vkp_job_request vkpp_request(const vkp_meta_program_binding *binding, const vkp_meta_device_state *meta)
{
    vkp_job_request request = vkp_meta_image_memory_req(VKPP_UNIFORM_BYTES, VKPP_IMAGES);
    vkp_job_request_part_grow(&request.host, 8, VKP_META_CHAIN_HOST_BYTES);
    vkp_meta_job_add_requirements(binding, &request, meta);
    return request;
}

/* One job of copy_image_uncompressed or a variant: `width` x `height`
 * texels between two storage images. With a `pattern`, the first two jobs
 * of a command are built in full and the second is kept (the first one's
 * records may lie looser, at the start of a block); the later jobs of its
 * program copy its records and rewrite the uniforms, the two views, the
 * preload values and, for another size, the dimensions. */
void vkpp_copy_texels(const vkp_meta_program_binding *binding, vkp_meta_device_state *meta,
                      vkp_job_builder *builder, vkp_command_recorder *recorder, const vkpp_side &src,
                      const vkpp_side &dst, uint32_t width, uint32_t height, vkp_meta_job_template *pattern,
                      uint32_t reserved)
{
    const uint32_t uniforms[12] = { width, height, 0, 0, src.x, src.y, 0, 0, dst.x, dst.y, 0, 0 };
    const vkp_workgroup_count groups = { (width + VKPP_GROUP - 1) / VKPP_GROUP,
                                         (height + VKPP_GROUP - 1) / VKPP_GROUP, 1 };
    vkp_job_chain *chain = vkp_meta_chain_for_stream(builder, recorder, VKP_META_STREAM_TRANSFER);
    if (pattern && pattern->start && pattern->program == binding->program) {
        uint64_t delta;
        gpu_compute_job *job = vkp_meta_job_template_copy(pattern, builder, &delta);
        /* The push constants are the pattern's first record; the views
         * are written where the copy's image tables lie. */
        memcpy(reinterpret_cast<uint8_t *>(job) - pattern->job, uniforms, sizeof(uniforms));
        vkp_resource_tables tables;
        tables.image_buffers = pattern->tables.image_buffers + delta;
        tables.image_attributes = pattern->tables.image_attributes + delta;
        vkpp_bind_image(tables, 0, src);
        vkpp_bind_image(tables, 1, dst);
        vkp_meta_job_template_finish(pattern, job, &groups, chain);
        return;
    }
    vkp_meta_resources resources;
    vkp_meta_image_init(&resources, builder, VKPP_UNIFORM_BYTES, VKPP_IMAGES);
    memcpy(resources.push_constants, uniforms, sizeof(uniforms));
    vkpp_bind_image(resources.tables, 0, src);
    vkpp_bind_image(resources.tables, 1, dst);
    gpu_compute_job *job = vkp_meta_append_compute_job(binding, chain, 0, 0, 0, meta, builder, &groups,
                                                       &resources.tables, "copy_image");
    if (pattern && pattern->built++ == 1)
        vkp_meta_job_template_keep(pattern, binding, resources.push_constants, builder->gpu, job,
                                   &resources.tables, &groups, reserved);
}

/* Whether copies of `f` move whole texel blocks through memory views. */
bool vkpp_moves_blocks(vkp_format_id f)
{
    return vkp_format_is_compressed(f) || (f >= VKPP_422_FIRST && f <= VKPP_422_LAST);
}

struct vkpp_block {
    uint32_t width, height;     /* texels */
};

vkpp_block vkpp_block_of(vkp_format_id f)
{
    vkpp_block b = { 1, 1 };
    if (vkpp_moves_blocks(f))
        vkp_format_block_extent(f, &b.width, &b.height, 0, 0);
    if (!b.width || !b.height)
        b = { 1, 1 };
    return b;
}

uint32_t vkpp_blocks(uint64_t texels, uint32_t block)
{
    /* Most formats have 1 x 1 blocks: no division on the recording path. */
    return block == 1 ? (uint32_t)texels : (uint32_t)((texels + block - 1) / block);
}

/* The program's part for one side's block size: 1 x 1, 4 x 4, or any
 * other, as the variants are numbered. */
uint32_t vkpp_block_part(vkp_format_id f, bool source)
{
    const uint32_t c = vkp_format_storage_class(f, 0, 0);
    if (c == 0)
        return source ? 4 : 1;
    if (c == 0x0202u)
        return source ? 7 : 2;
    return source ? 1 : 0;
}

/* One job of the "copy_image" family: `width` x `height` blocks from the
 * source side's first block to the destination side's. */
void vkpp_copy_blocks(const vkp_meta_program_binding *binding, vkp_meta_device_state *meta,
                      vkp_job_builder *builder, vkp_command_recorder *recorder, const vkpp_side &src,
                      const vkpp_side &dst, uint32_t width, uint32_t height)
{
    vkp_meta_resources resources;
    vkp_meta_storage_init(&resources, builder, binding->program, VKPP_BLOCK_UNIFORM_BYTES);
    const vkpp_side *sides[2] = { &src, &dst };
    uint32_t u[16] = { width, height };
    auto *buffers = reinterpret_cast<vkp_attribute_buffer_record *>(vkp_meta_take_zeroed(builder, 32, 32));
    auto *attributes = reinterpret_cast<vkp_attribute_record *>(vkp_meta_take_zeroed(builder, 8, 16));
    for (uint32_t k = 0; k < 2; ++k) {
        const vkp_storage_surface_desc &d = sides[k]->surface;
        const vkpp_block b = vkpp_block_of(d.format);
        const uint32_t bytes = vkp_format_plane_block_bytes(d.format, 0);
        const uint32_t c = vkp_format_storage_class(d.format, 0, 0);
        const bool tiled = d.layout == VKP_IMAGE_LAYOUT_TILED;
        /* A tiled surface one row of tiles tall keeps no row stride:
         * its pitch is the one row of tiles. */
        const uint32_t tile = c ? 4 : 16;
        u[2 + k] = d.row_stride || !tiled ? d.row_stride / bytes
                                          : vkpp_blocks(vkpp_blocks(d.width, b.width), tile) * tile * tile;
        u[4 + 4 * k] = sides[k]->x / b.width;
        u[5 + 4 * k] = sides[k]->y / b.height;
        u[6 + 4 * k] = tiled;
        u[12 + 2 * k] = c & 0xFFu;
        u[13 + 2 * k] = c >> 8;
        const uint32_t format = vkpp_element_format(bytes);
        const uint64_t address = d.address & ~63ull;
        vkp_attribute_view_set(&buffers[k], &attributes[k], k, d.address, d.size - (d.address - address),
                               bytes, format);
    }
    memcpy(resources.push_constants, u, sizeof(u));
    resources.tables.attributes = reinterpret_cast<uintptr_t>(attributes);
    resources.tables.attribute_buffers = reinterpret_cast<uintptr_t>(buffers);
    const vkp_workgroup_count groups = { (width + VKPP_GROUP - 1) / VKPP_GROUP,
                                         (height + VKPP_GROUP - 1) / VKPP_GROUP, 1 };
    vkp_job_chain *chain = vkp_meta_chain_for_stream(builder, recorder, VKP_META_STREAM_TRANSFER);
    vkp_meta_append_compute_job(binding, chain, 0, 0, 0, meta, builder, &groups, &resources.tables,
                                "copy_image");
}

/* The plane a region's aspect names of a multi-planar image: 0-2, or -1
 * when the image has one plane or the aspect is not one of its planes. */
int32_t vkpp_plane(const vkp_image *image, uint32_t aspect)
{
    /* Every multi-planar format lies in 234-265: most copies never ask. */
    if (image->format_id < 234 || image->format_id > 265)
        return -1;
    const uint32_t planes = vkp_format_plane_count(image->format_id);
    if (planes < 2)
        return -1;
    const uint32_t p = aspect == VK_IMAGE_ASPECT_PLANE_0_BIT   ? 0
                       : aspect == VK_IMAGE_ASPECT_PLANE_1_BIT ? 1
                       : aspect == VK_IMAGE_ASPECT_PLANE_2_BIT ? 2
                                                               : 3;
    return p < planes ? (int32_t)p : -1;
}

/* The extent of a plane of level `level`: the chroma planes have half the
 * width (rounded up), and half the height too for 4:2:0. */
void vkpp_plane_extent(const vkp_image *image, int32_t plane, uint32_t level, uint32_t *width, uint32_t *height)
{
    *width = image->tmpl.width >> level ? image->tmpl.width >> level : 1u;
    *height = image->tmpl.height >> level ? image->tmpl.height >> level : 1u;
    if (plane > 0) {
        *width = (*width + 1) / 2;
        if (vkp_format_is_ycbcr_420(image->format_id))
            *height = (*height + 1) / 2;
    }
}

/* The format an aspect's texels have on their own (in a buffer), or 0
 * when the image has no such aspect the copies move. */
vkp_format_id vkpp_aspect_format(const vkp_image *image, uint32_t aspect)
{
    const vkp_format_id f = image->format_id;
    if (vkp_format_plane_count(f) > 1) {
        const int32_t plane = vkpp_plane(image, aspect);
        return plane < 0 ? 0 : vkp_format_plane_format(f, (uint32_t)plane);
    }
    if (!vkp_format_is_depth_stencil(f))
        return aspect == VK_IMAGE_ASPECT_COLOR_BIT ? f : 0;
    switch (f) {
    case VKPP_D16:
    case VKPP_X8_D24:
    case VKPP_D32: return aspect == VK_IMAGE_ASPECT_DEPTH_BIT ? f : 0;
    case VKPP_S8: return aspect == VK_IMAGE_ASPECT_STENCIL_BIT ? f : 0;
    case VKPP_D24S8:
        return aspect == VK_IMAGE_ASPECT_DEPTH_BIT ? VKPP_X8_D24 : aspect == VK_IMAGE_ASPECT_STENCIL_BIT ? VKPP_S8 : 0;
    default: return 0;
    }
}

/* Why an image cannot be copied yet, or null. */
const char *vkpp_image_refusal(const vkp_image *image, uint32_t aspect)
{
    const vkp_format_id f = image->format_id;
    if (image->tmpl.layout_code != VKP_IMAGE_LAYOUT_LINEAR && image->tmpl.layout_code != VKP_IMAGE_LAYOUT_TILED)
        return "copies of images in the compressed-framebuffer layout are not supported yet";
    /* Both aspects of a packed depth and stencil image move together
     * between images. */
    if (f == VKPP_D24S8 && aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT))
        return nullptr;
    if (!vkpp_aspect_format(image, aspect))
        return "the image has no such aspect, or copies of its format are not supported yet";
    return nullptr;
}

/* The block program of a copy from format `from` to format `to`. */
vkp_internal_shader_id vkpp_block_program(vkp_format_id from, vkp_format_id to)
{
    return VKPP_COPY_IMAGE_BLOCKS - 1 + vkpp_block_part(from, true) + vkpp_block_part(to, false);
}

/* The program of a copy between a buffer and an aspect of an image. */
vkp_internal_shader_id vkpp_buffer_program(const vkp_image *image, uint32_t aspect, uint32_t to_buffer)
{
    if (vkpp_moves_blocks(image->format_id))
        return vkpp_block_program(image->format_id, image->format_id);
    if (image->format_id != VKPP_D24S8)
        return VKPP_COPY_IMAGE_UNCOMPRESSED;
    /* The depth goes out with the stencil byte in its unused top byte. */
    if (aspect == VK_IMAGE_ASPECT_DEPTH_BIT)
        return to_buffer ? VKPP_COPY_IMAGE_UNCOMPRESSED : VKPP_COPY_V8DEPTH;
    return to_buffer ? VKPP_COPY_V8STENCIL_TO_U8 : VKPP_COPY_V8STENCIL_FROM_U8;
}

/* The program of a copy between two images of one depth and stencil
 * format, or of colour formats. */
vkp_internal_shader_id vkpp_image_program(const vkp_image *image, uint32_t aspect)
{
    if (image->format_id != VKPP_D24S8 || aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT))
        return VKPP_COPY_IMAGE_UNCOMPRESSED;
    return aspect == VK_IMAGE_ASPECT_DEPTH_BIT ? VKPP_COPY_V8DEPTH : VKPP_COPY_V8STENCIL;
}

bool vkpp_volume(const vkp_image *image)
{
    return image->tmpl.dimensionality == 2;
}

/* The slices a region covers: the layers of an array, or the depth range
 * of a 3D image (whose offset and extent in z then count). */
struct vkpp_slices {
    uint32_t first, count;
};

vkpp_slices vkpp_region_slices(const vkp_image *image, const VkImageSubresourceLayers &sub, int32_t z,
                               uint32_t depth)
{
    if (vkpp_volume(image))
        return { (uint32_t)z, depth };
    return { sub.baseArrayLayer, sub.layerCount };
}

void vkpp_warn(const char *function, const char *why)
{
    cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, function, "%s\n", why);
}

/* What a region's bounds check needs of one level and aspect of an
 * image: the level's extent (in blocks for a block format) and the block. */
struct vkpp_level_bounds {
    uint32_t width, height, depth;
    vkpp_block block;
};

vkpp_level_bounds vkpp_bounds_of(const vkp_image *image, uint32_t level, uint32_t aspect)
{
    vkpp_level_bounds l;
    vkpp_plane_extent(image, vkpp_plane(image, aspect), level, &l.width, &l.height);
    l.block = vkpp_block_of(image->format_id);
    l.width = vkpp_blocks(l.width, l.block.width);
    l.height = vkpp_blocks(l.height, l.block.height);
    l.depth = image->tmpl.depth >> level ? image->tmpl.depth >> level : 1u;
    return l;
}

/* Whether the rectangle at (x, y) of `width` x `height` texels and the
 * slices lie inside a level of `bounds` (level < the image's levels), and
 * the region names no depth range of an array or layers of a 3D image. */
bool vkpp_within(const vkp_image *image, const vkpp_level_bounds &bounds, int32_t x, int32_t y, int32_t z,
                 uint32_t width, uint32_t height, uint32_t depth, const VkImageSubresourceLayers &sub)
{
    if (x < 0 || y < 0 || z < 0)
        return false;
    /* Block formats: the rectangle starts on a block and covers whole
     * blocks of the level, its last ones possibly past the level's edge. */
    const vkpp_block &b = bounds.block;
    /* Most formats have 1 x 1 blocks: no division on the recording path. */
    if (b.width != 1 || b.height != 1) {
        if (x % b.width || y % b.height)
            return false;
        x /= (int32_t)b.width;
        y /= (int32_t)b.height;
        width = vkpp_blocks(width, b.width);
        height = vkpp_blocks(height, b.height);
    }
    const bool slices = vkpp_volume(image)
                            ? sub.baseArrayLayer == 0 && sub.layerCount == 1 && (uint64_t)z + depth <= bounds.depth
                            : z == 0 && depth == 1 && (uint64_t)sub.baseArrayLayer + sub.layerCount <= image->tmpl.layers;
    return slices && (uint64_t)x + width <= bounds.width && (uint64_t)y + height <= bounds.height;
}

bool vkpp_inside(const vkp_image *image, uint32_t level, int32_t x, int32_t y, int32_t z, uint32_t width,
                 uint32_t height, uint32_t depth, const VkImageSubresourceLayers &sub)
{
    return level < image->tmpl.levels &&
           vkpp_within(image, vkpp_bounds_of(image, level, sub.aspectMask), x, y, z, width, height, depth, sub);
}

/* The storage-image view of one sample of one level of one slice (a
 * layer, or a 3D image's slice) of an image, from its texel (x, y). */
vkpp_side vkpp_image_side(const vkp_image *image, uint32_t level, uint32_t slice, int32_t x, int32_t y,
                          uint32_t sample = 0, uint32_t aspect = 0)
{
    const bool volume = vkpp_volume(image);
    const vkp_surface_record &s = image->surfaces[(volume ? 0 : (uint64_t)slice) * image->tmpl.levels + level];
    const int32_t plane = vkpp_plane(image, aspect);
    const vkp_plane_layout &p = s.planes[plane > 0 ? plane : 0];
    /* A 3D level keeps its slices, a multisampled one its samples
     * layer_stride apart in one surface. */
    const uint64_t offset = (uint64_t)(volume ? slice : sample) * (uint32_t)p.layer_stride;
    vkpp_side side = {};
    side.surface.view_type = 1;
    side.surface.layout = image->tmpl.layout_code;
    side.surface.format = plane < 0 ? image->format_id : vkpp_aspect_format(image, aspect);
    side.surface.address = p.address + offset;
    side.surface.size = (uint32_t)(p.slice_size - offset) + (uint32_t)(side.surface.address & 63u);
    side.surface.width = s.width;
    side.surface.height = s.height;
    if (plane >= 0)
        vkpp_plane_extent(image, plane, level, &side.surface.width, &side.surface.height);
    side.surface.depth = 1;
    side.surface.row_stride = p.row_stride;
    side.surface.slice_stride = p.slice_size;
    side.x = (uint32_t)x;
    side.y = (uint32_t)y;
    return side;
}

} // namespace

/* One copy job: a region's slice (layer, 3D slice or sample) between two
 * sides, in texels for a texel copy and in blocks for a block copy. */
struct vkp_image_copy_request {
    vkpp_side source, destination;
    uint32_t width, height;
    vkp_internal_shader_id program;     /* 3-16 */
    uint8_t first;                      /* the command's first request */
};

namespace {

/* Prepares `n` requests, reserves what they need together and records
 * them; the status. */
int vkpp_record(vkp_meta_copy_image_state *op, vkp_command_recorder *recorder, vkp_image_copy_request *requests,
                uint32_t n = 1)
{
    vkp_job_request reserve = {};
    for (uint32_t i = 0; i < n; ++i) {
        const int status = vkp_meta_copy_image_prepare(op, &requests[i], recorder);
        if (status != VKP_OK)
            return status;
        const vkp_job_request one = vkp_meta_copy_image_requirements(op, recorder);
        vkp_job_request_add(&reserve, &one);
    }
    vkp_job_builder builder;
    vkp_job_builder_init(&builder, recorder->memory, recorder->device);
    const int status = vkp_job_reserve(&builder, &reserve, recorder);
    for (uint32_t i = 0; status == VKP_OK && i < n; ++i)
        vkp_meta_copy_image(op, &builder, recorder, &requests[i]);
    vkp_job_commit(&builder);
    return status;
}

} // namespace

void vkp_meta_copy_image_init(vkp_meta_copy_image_state *op, vkp_meta_device_state *meta, uint32_t variant)
{
    op->meta = meta;
    op->variant = variant;
    op->request = vkp_job_request{};
    op->pattern = vkp_meta_job_template{};
    op->full_builds = 0;
    for (uint32_t k = 0; k < 14; ++k) {
        const vkp_internal_shader_id id = VKPP_COPY_IMAGE_BLOCKS + k;
        vkp_meta_program_binding_init(&op->bindings[k], meta ? meta->programs[id] : nullptr, 1);
        op->requests[k] = vkp_job_request{};
        if (!op->bindings[k].program)
            continue;
        op->requests[k] = id < VKPP_COPY_IMAGE_UNCOMPRESSED
                              ? vkp_meta_unit_request(&op->bindings[k], meta, VKPP_BLOCK_UNIFORM_BYTES,
                                                      VKPP_BLOCK_RECORD_BYTES)
                              : vkpp_request(&op->bindings[k], meta);
    }
}

/* The request's program was built, or the status that ends the command. */
int vkp_meta_copy_image_prepare(vkp_meta_copy_image_state *op, vkp_image_copy_request *request,
                                vkp_command_recorder *recorder)
{
    (void)recorder;
    const uint32_t k = request->program - VKPP_COPY_IMAGE_BLOCKS;
    request->first = 0;
    if (k >= 14 || !op->bindings[k].program)
        return VKP_ERROR_GPU_MEMORY;
    op->request = op->requests[k];
    return VKP_OK;
}

vkp_job_request vkp_meta_copy_image_requirements(vkp_meta_copy_image_state *op, vkp_command_recorder *recorder)
{
    (void)recorder;
    return op->request;
}

void vkp_meta_copy_image(vkp_meta_copy_image_state *op, vkp_job_builder *builder, vkp_command_recorder *recorder,
                         const vkp_image_copy_request *request)
{
    const vkp_meta_program_binding *binding = &op->bindings[request->program - VKPP_COPY_IMAGE_BLOCKS];
    if (request->program < VKPP_COPY_IMAGE_UNCOMPRESSED)
        vkpp_copy_blocks(binding, op->meta, builder, recorder, request->source, request->destination, request->width,
                         request->height);
    else
        vkpp_copy_texels(binding, op->meta, builder, recorder, request->source, request->destination, request->width,
                         request->height, op->full_builds ? nullptr : &op->pattern, op->request.gpu.size);
}

int vkp_command_recorder_copy_image_buffer(vkp_command_recorder *recorder, const vkp_image *image,
                                           const vkp_buffer *buffer, uint32_t count,
                                           const VkBufferImageCopy *regions, uint32_t to_buffer)
{
    /* Buffer-to-image copies have an operation of their own. */
    vkp_meta_copy_image_state *op = &recorder->copy_image[to_buffer ? 0 : 1];
    /* A pattern serves one command: its records stay where it put them. */
    vkp_meta_job_template_reset(&op->pattern);
    /* What depends on the aspect alone, worked out again only when a
     * region names another aspect. */
    uint32_t aspect = 0;
    vkp_format_id buffer_format = 0;
    vkp_internal_shader_id program = 0;
    uint32_t texel = 0;
    vkpp_block b = { 1, 1 };
    bool blocks = false;
    vkp_storage_format_words image_words = {}, buffer_words = {};
    /* The records regions share: the image side's of one level and slice,
     * the buffer side's of one row length and height (moved to each
     * region's rows), the bounds of one level. Forgotten with the aspect;
     * never kept when every job is built in full. */
    const bool share = !op->full_builds;
    vkpp_side image_side = {}, buffer_side = {};
    uint32_t image_level = UINT32_MAX, image_slice = 0, bounds_level = UINT32_MAX;
    uint64_t buffer_rows[2] = { 0, 0 };
    vkpp_level_bounds bounds = {};
    /* Requests wait here until 16 of them are recorded together. */
    constexpr uint32_t BATCH = 16;
    vkp_image_copy_request batch[BATCH];
    uint32_t pending = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const VkBufferImageCopy &r = regions[i];
        if (i == 0 || r.imageSubresource.aspectMask != aspect) {
            aspect = r.imageSubresource.aspectMask;
            buffer_format = vkpp_aspect_format(image, aspect);
            const char *why = vkpp_image_refusal(image, aspect);
            if (!why && !buffer_format)
                why = "a buffer copy moves one aspect";
            if (!why && image->tmpl.samples > 1)
                why = "buffer copies of multisampled images are not supported";
            if (why) {
                vkpp_warn(__func__, why);
                return VKP_ERROR_GPU_MEMORY;
            }
            program = vkpp_buffer_program(image, aspect, to_buffer);
            texel = vkp_format_plane_block_bytes(buffer_format, 0);
            /* A block format's buffer rows hold blocks. */
            b = vkpp_block_of(buffer_format);
            blocks = vkpp_moves_blocks(buffer_format);
            buffer_words = vkp_storage_format_words_of(buffer_format);
            image_words = vkp_storage_format_words_of(vkpp_plane(image, aspect) < 0 ? image->format_id : buffer_format);
            image_level = bounds_level = UINT32_MAX;
            buffer_rows[0] = 0;
        }
        const uint32_t width = r.imageExtent.width, height = r.imageExtent.height;
        const uint32_t level = r.imageSubresource.mipLevel;
        if (width == 0 || height == 0 || level >= image->tmpl.levels)
            continue;
        /* The buffer's rows: the row length and image height, or the
         * extent where they are 0. */
        const uint64_t row_texels = r.bufferRowLength ? r.bufferRowLength : width;
        const uint64_t rows = r.bufferImageHeight ? r.bufferImageHeight : height;
        const uint32_t block_width = vkpp_blocks(width, b.width), block_height = vkpp_blocks(height, b.height);
        const uint64_t row_bytes = (uint64_t)vkpp_blocks(row_texels, b.width) * texel,
                       slice_bytes = row_bytes * vkpp_blocks(rows, b.height);
        const vkpp_slices slices =
            vkpp_region_slices(image, r.imageSubresource, r.imageOffset.z, r.imageExtent.depth);
        const uint64_t layers = slices.count;
        if (layers == 0)
            continue;
        const uint64_t last = r.bufferOffset + slice_bytes * (layers - 1) + row_bytes * (block_height - 1) +
                              (uint64_t)block_width * texel;
        if (level != bounds_level || !share) {
            bounds = vkpp_bounds_of(image, level, aspect);
            bounds_level = level;
        }
        if (!vkpp_within(image, bounds, r.imageOffset.x, r.imageOffset.y, r.imageOffset.z, width, height,
                         r.imageExtent.depth, r.imageSubresource) ||
            last > buffer->size || row_texels < width || rows < height || slice_bytes > 0xFFFFFFC0ull ||
            row_texels > 0x10000u || rows > 0x10000u) {
            cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                             "region %u lies outside its buffer or image\n", i);
            return VKP_ERROR_GPU_MEMORY;
        }
        for (uint64_t l = 0; l < layers; ++l) {
            const uint32_t slice = (uint32_t)(slices.first + l);
            if (level != image_level || slice != image_slice || !share) {
                image_side = vkpp_image_side(image, level, slice, 0, 0, 0, aspect);
                if (share)
                    vkpp_emit_view(&image_side, image_words);
                image_level = level;
                image_slice = slice;
            }
            image_side.x = (uint32_t)r.imageOffset.x;
            image_side.y = (uint32_t)r.imageOffset.y;
            const uint64_t address = buffer->gpu_address + r.bufferOffset + l * slice_bytes;
            const uint32_t size = (uint32_t)(slice_bytes + (address & 63u));
            if (row_texels != buffer_rows[0] || rows != buffer_rows[1] || !share) {
                buffer_side = {};
                buffer_side.surface.view_type = 1;
                buffer_side.surface.layout = VKP_IMAGE_LAYOUT_LINEAR;
                buffer_side.surface.format = buffer_format;
                buffer_side.surface.address = address;
                buffer_side.surface.size = size;
                buffer_side.surface.width = (uint32_t)row_texels;
                buffer_side.surface.height = (uint32_t)rows;
                buffer_side.surface.depth = 1;
                buffer_side.surface.row_stride = (uint32_t)row_bytes;
                buffer_side.surface.slice_stride = (uint32_t)slice_bytes;
                if (share)
                    vkpp_emit_view(&buffer_side, buffer_words);
                buffer_rows[0] = row_texels;
                buffer_rows[1] = rows;
            } else {
                vkpp_move_buffer_view(&buffer_side, address, size);
            }
            vkp_image_copy_request &q = batch[pending++];
            q.source = to_buffer ? image_side : buffer_side;
            q.destination = to_buffer ? buffer_side : image_side;
            q.width = blocks ? block_width : width;
            q.height = blocks ? block_height : height;
            q.program = program;
            q.first = uint8_t(i == 0 && l == 0);
            if (pending == BATCH) {
                const int status = vkpp_record(op, recorder, batch, pending);
                pending = 0;
                if (status != VKP_OK)
                    return status;
            }
        }
    }
    return pending ? vkpp_record(op, recorder, batch, pending) : VKP_OK;
}

int vkp_command_recorder_copy_image(vkp_command_recorder *recorder, const vkp_image *source,
                                    const vkp_image *destination, uint32_t count, const VkImageCopy *regions)
{
    vkp_meta_copy_image_state *op = &recorder->copy_image[0];
    vkp_meta_job_template_reset(&op->pattern);
    for (uint32_t i = 0; i < count; ++i) {
        const VkImageCopy &r = regions[i];
        const char *why = vkpp_image_refusal(source, r.srcSubresource.aspectMask);
        if (!why)
            why = vkpp_image_refusal(destination, r.dstSubresource.aspectMask);
        /* Texels move as raw bits: both sides must hold texels of one size,
         * depth and stencil ones of one format and aspect. */
        const bool depth_stencil =
            vkp_format_is_depth_stencil(source->format_id) || vkp_format_is_depth_stencil(destination->format_id);
        /* A plane of a multi-planar image has its plane's texels. */
        const vkp_format_id from_format = vkpp_plane(source, r.srcSubresource.aspectMask) < 0
                                              ? source->format_id
                                              : vkpp_aspect_format(source, r.srcSubresource.aspectMask),
                            to_format = vkpp_plane(destination, r.dstSubresource.aspectMask) < 0
                                            ? destination->format_id
                                            : vkpp_aspect_format(destination, r.dstSubresource.aspectMask);
        if (!why && vkp_format_plane_block_bytes(from_format, 0) != vkp_format_plane_block_bytes(to_format, 0))
            why = "copies between formats of different texel sizes are not supported";
        if (!why && depth_stencil &&
            (source->format_id != destination->format_id ||
             r.srcSubresource.aspectMask != r.dstSubresource.aspectMask))
            why = "depth and stencil copies move one aspect between images of one format";
        if (!why && source->tmpl.samples != destination->tmpl.samples)
            why = "copies between images of different sample counts are not supported";
        if (why) {
            vkpp_warn(__func__, why);
            return VKP_ERROR_GPU_MEMORY;
        }
        /* Block formats on either side: the extent counts the source's
         * texels, the destination's rectangle the same number of blocks. */
        const bool blocks = vkpp_moves_blocks(source->format_id) || vkpp_moves_blocks(destination->format_id);
        const vkp_internal_shader_id program = blocks ? vkpp_block_program(source->format_id, destination->format_id)
                                                      : vkpp_image_program(source, r.srcSubresource.aspectMask);
        const vkpp_block from_block = vkpp_block_of(source->format_id), to_block = vkpp_block_of(destination->format_id);
        const uint32_t block_width = vkpp_blocks(r.extent.width, from_block.width),
                       block_height = vkpp_blocks(r.extent.height, from_block.height);
        const uint32_t width = r.extent.width, height = r.extent.height;
        /* Between a 3D image and an array, the depth range of one pairs
         * with the layers of the other. */
        const vkpp_slices from_slices = vkpp_region_slices(source, r.srcSubresource, r.srcOffset.z, r.extent.depth);
        const vkpp_slices to_slices = vkpp_region_slices(destination, r.dstSubresource, r.dstOffset.z, r.extent.depth);
        const uint32_t layers = from_slices.count;
        if (width == 0 || height == 0 || layers == 0)
            continue;
        const uint32_t from_depth = vkpp_volume(source) ? layers : 1, to_depth = vkpp_volume(destination) ? layers : 1;
        if (to_slices.count != layers ||
            !vkpp_inside(source, r.srcSubresource.mipLevel, r.srcOffset.x, r.srcOffset.y, r.srcOffset.z, width,
                         height, from_depth, r.srcSubresource) ||
            !vkpp_inside(destination, r.dstSubresource.mipLevel, r.dstOffset.x, r.dstOffset.y, r.dstOffset.z,
                         blocks ? block_width * to_block.width : width, blocks ? block_height * to_block.height : height,
                         to_depth, r.dstSubresource)) {
            cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                             "region %u lies outside its images\n", i);
            return VKP_ERROR_GPU_MEMORY;
        }
        const uint32_t samples = source->tmpl.samples ? source->tmpl.samples : 1;
        for (uint32_t l = 0; l < layers; ++l)
            for (uint32_t k = 0; k < samples; ++k) {
                const vkpp_side from = vkpp_image_side(source, r.srcSubresource.mipLevel, from_slices.first + l,
                                                       r.srcOffset.x, r.srcOffset.y, k, r.srcSubresource.aspectMask);
                const vkpp_side to = vkpp_image_side(destination, r.dstSubresource.mipLevel, to_slices.first + l,
                                                     r.dstOffset.x, r.dstOffset.y, k, r.dstSubresource.aspectMask);
                vkp_image_copy_request request = { from, to, blocks ? block_width : width,
                                                   blocks ? block_height : height, program,
                                                   uint8_t(i == 0 && l == 0 && k == 0) };
                const int status = vkpp_record(op, recorder, &request);
                if (status != VKP_OK)
                    return status;
            }
    }
    return VKP_OK;
}
