/* Images: laid out completely at creation (layout code, one surface record
 * per level and layer with each plane's offset and strides, tile buffers of
 * small colour attachments), so that binding only adds the memory's address
 * and views only pick records. */
#include "vulkan/src/zuno_vulkan_priv.h"

#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/vkp_boundary.h"

#define VKPP_LOCATION "In file: vulkan/src/zuno_vulkan_image"

/* Bytes per 16 x 16-pixel tile entry of a tile buffer, and the leading word. */
#define VKPP_TILE_ENTRY 8u
/* Only the first six layers of an attachment get a tile buffer. */
#define VKPP_TILE_BUFFER_LAYERS 6u
/* The compressed-framebuffer parts are never aligned below 2^10 bytes. */
#define VKPP_COMPRESSED_MIN_ALIGN_LOG2 10u
/* Transient attachments live in lazily allocated memory (type 2) only. */
#define VKPP_LAZY_MEMORY_TYPES 4u
// Bits 0 and 1 set, bit 2 clear: an image without the transient usage may go into memory types 0
// and 1 but not into the lazily allocated type 2. vkpp_image_requirements picks one of the two
// masks, so no image is offered all three types.
#define VKPP_IMAGE_MEMORY_TYPES 3u

// The reserved value for a size that cannot be represented. vkpp_round_up, vkpp_add and
// vkp_image_compressed_surface_layout return it, and because the first two also pass it on
// unchanged, vkpp_image_layout can run a whole sum and test just the result.
static const uint64_t vkpp_too_big = UINT64_MAX;

// Rounds up to a multiple of the alignment, which need not be a power of two. An input of 1500
// with alignment 1024 gives (1500 + 1023) / 1024 * 1024 = 2048, and a value that is already a
// multiple stays as it is.
static uint64_t vkpp_round_up(uint64_t value, uint64_t alignment)
{
    // Alignment 0 counts as no alignment, which also keeps the division below from dividing by
    // zero.
    if (alignment <= 1)
        return value;
    // Without this test the addition below would wrap and turn a huge size into a small one. An
    // input of vkpp_too_big comes out as vkpp_too_big on either path.
    if (value > UINT64_MAX - (alignment - 1))
        return vkpp_too_big;
    return (value + alignment - 1) / alignment * alignment;
}

/* a + b, saturating at vkpp_too_big. */
static uint64_t vkpp_add(uint64_t a, uint64_t b)
{
    // The comparison is made by subtraction because a + b itself could already have wrapped.
    return a > UINT64_MAX - b ? vkpp_too_big : a + b;
}

void vkp_image_template_clear(vkp_image_template *tmpl)
{
    memset(tmpl, 0, sizeof(*tmpl));
}

void vkp_surface_record_clear(vkp_surface_record *record)
{
    memset(record, 0, sizeof(*record));
}

// Nonzero only if every condition holds. Usage SAMPLED alone passes the mask, while SAMPLED with
// TRANSFER_DST is refused because one excluded bit is enough. vkp_image_init passes the tiling
// after its own corrections, so an image it has forced to linear fails the tiling test here. A
// mode other than 1 turns the compressed layout off altogether.
uint32_t vkp_image_choose_compressed(vkp_format_id id, uint32_t usage, uint32_t mode,
                                     uint32_t tiling, uint32_t samples, uint32_t image_type,
                                     uint32_t flags)
{
    /* Images that are copied, stored to or rendered to keep the plain tiled
     * layout: the compressed layout is for sampled-only 8-bit colour. */
    const uint32_t excluded = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                              VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    return mode == 1 && image_type == VK_IMAGE_TYPE_2D && tiling == VK_IMAGE_TILING_OPTIMAL &&
           samples <= 1 && vkp_format_allows_compressed_layout(id) && !(usage & excluded) &&
           !(flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT);
}

// Sizes one compressed surface as two parts, a header in planes[0] and the data in planes[1], and
// returns the bytes both take from the given offset. The alignment is written before anything can
// fail, so the caller can use it even when vkpp_too_big comes back. The caller still has to round
// the end up, since only the header size is padded here.
uint64_t vkp_image_compressed_surface_layout(vkp_surface_record *record, uint32_t width,
                                             uint32_t height, uint32_t depth, vkp_format_id id,
                                             uint64_t offset, uint32_t variant,
                                             uint64_t *alignment)
{
    // Both parts share the larger of their two alignments, with the minimum as the floor.
    // Exponents of 8 and 12 give e = 12 and an alignment of 4096, while 8 and 9 stay at 2^10 =
    // 1024.
    uint32_t e = VKPP_COMPRESSED_MIN_ALIGN_LOG2;
    for (uint32_t part = 0; part < 2; ++part) {
        const uint32_t p = vkp_compressed_part_alignment(id, VKP_IMAGE_LAYOUT_COMPRESSED,
                                                         variant, part);
        e = p > e ? p : e;
    }
    const uint64_t a = uint64_t(1) << e;
    *alignment = a;
    const uint32_t extent[3] = { width, height, depth };
    uint32_t row[2] = {}, layer[2] = {};
    uint64_t size[2] = {};
    for (uint32_t part = 0; part < 2; ++part)
        (void)vkp_format_surface_size(id, VKP_IMAGE_LAYOUT_COMPRESSED, extent, variant, part,
                                      &row[part], &layer[part], &size[part]);
    // The header is padded so that the second part starts on the alignment too. With size[0] =
    // 1500 and an alignment of 1024 the header takes 2048 bytes and planes[1] begins at offset +
    // 2048.
    const uint64_t header = vkpp_round_up(size[0], a);
    // Both sizes are narrowed to 32 bits in the plane records below, so a larger part has to be
    // refused here rather than cut off.
    if (header > UINT32_MAX || size[1] > UINT32_MAX)
        return vkpp_too_big;
    record->planes[0] = { offset, uint32_t(header), row[0], int32_t(layer[0]), 0 };
    record->planes[1] = { offset + header, uint32_t(size[1]), row[1], int32_t(layer[1]), 0 };
    // vkpp_bind tests bit 0 of this value to decide whether planes[1] holds an offset that needs
    // the memory's address added.
    record->compression_flags = uint8_t(variant);
    uint32_t padded[3];
    vkp_format_aligned_extent(id, VKP_IMAGE_LAYOUT_COMPRESSED, extent, variant, padded);
    record->padded_width = padded[0];
    record->padded_height = padded[1];
    return header + size[1];
}

/* Lays every surface out; the running offset is the image's size. Returns
 * false when a plane or the whole image cannot be sized in its fields. */
static bool vkpp_image_layout(vkp_image *image, uint32_t usage, uint32_t planes)
{
    const vkp_image_template &t = image->tmpl;
    const vkp_format_id id = image->format_id;
    const uint32_t low_usage = usage & 0xFFu;
    // o is the running offset from the start of the image, and a is the alignment of the plane
    // laid out last. Until vkpp_bind runs, every address stored in a record is such an offset.
    uint64_t o = 0, a = 0;
    // Memory runs level by level, then plane by plane, then layer by layer, while the records are
    // indexed layer x levels + level. With 3 levels, layer 2 of level 1 is record 2 * 3 + 1 = 7,
    // although its bytes lie directly behind those of layer 1 of the same level.
    for (uint32_t m = 0; m < t.levels; ++m) {
        // Each level halves the extent and stops at 1. A width of 5 gives 5, 2, 1 and then 1
        // again, where the plain shift would give 0.
        const uint32_t w = t.width >> m ? t.width >> m : 1;
        const uint32_t h = t.height >> m ? t.height >> m : 1;
        const uint32_t d = t.depth >> m ? t.depth >> m : 1;
        for (uint32_t p = 0; p < planes; ++p) {
            uint32_t word = 0, row = 0, layer = 0, align = 0;
            uint64_t slice = 0;
            if (t.layout_code != VKP_IMAGE_LAYOUT_COMPRESSED) {
                (void)vkp_format_plane_layout(id, t.layout_code, low_usage, p, w, h, d, t.samples,
                                              &word, &row, &layer, &slice, &align);
                a = align;
            }
            // All layers of a level have the same plane size, so it is worked out once per plane.
            // Rounding it makes the layers follow each other at exactly this distance, which
            // vkGetImageSubresourceLayout reports as the array pitch. In the compressed case slice
            // is 0 and this result is not used.
            const uint64_t rounded = vkpp_round_up(slice, a);
            if (t.layout_code != VKP_IMAGE_LAYOUT_COMPRESSED && rounded > UINT32_MAX)
                return false;
            for (uint32_t l = 0; l < t.layers; ++l) {
                vkp_surface_record *r = &image->surfaces[uint64_t(l) * t.levels + m];
                r->format_id = id;
                r->width = w;
                r->height = h;
                r->depth = d;
                uint64_t taken;
                if (t.layout_code == VKP_IMAGE_LAYOUT_COMPRESSED) {
                    taken = vkp_image_compressed_surface_layout(r, w, h, d, id, o,
                                                                VKP_SURFACE_COMPRESSED, &a);
                } else {
                    /* The surface layer puts every plane at offset 0 of its
                     * own range. */
                    r->planes[p] = { o, uint32_t(rounded), row, int32_t(layer), 0 };
                    taken = rounded;
                }
                // A size of vkpp_too_big from the compressed layout survives both the addition and
                // the rounding, so the one test below catches it as well as an overflow of the
                // running offset.
                o = vkpp_round_up(vkpp_add(o, taken), a);
                if (o == vkpp_too_big)
                    return false;
            }
        }
    }
    const vkp_surface_record &base = image->surfaces[0];
    // Tile buffers go behind all surfaces and so count towards the image's size. Just the first
    // level of a layer gets one, hence the record index l * levels without a level added.
    if (vkp_format_block16_fits(id, t.layout_code, low_usage, t.levels, t.samples, t.depth)) {
        const uint32_t layers = t.layers < VKPP_TILE_BUFFER_LAYERS ? t.layers
                                                                   : VKPP_TILE_BUFFER_LAYERS;
        // Tiles are counted rounding up. A 100 x 50 image has 7 x 4 tiles, so its row stride is 7
        // * 8 = 56 bytes and the buffer takes (28 + 1) * 8 = 232 bytes, the extra entry being the
        // leading word that vkpp_clear_tile_word zeroes at bind time.
        const uint64_t across = (uint64_t(base.width) + 15) / 16;
        const uint64_t down = (uint64_t(base.height) + 15) / 16;
        for (uint32_t l = 0; l < layers; ++l) {
            vkp_surface_record *r = &image->surfaces[uint64_t(l) * t.levels];
            o = vkpp_round_up(o, VKPP_TILE_ENTRY);
            r->tile_buffer_address = o;
            r->tile_buffer_row_stride = uint32_t(across * VKPP_TILE_ENTRY);
            o += (across * down + 1) * VKPP_TILE_ENTRY;
        }
    }
    image->size = o;
    image->alignment = a;
    return true;
}

/* The id images of `format` use: 0 for formats the table has no layout for
 * (no row, or a YCbCr format without content). */
static vkp_format_id vkpp_image_format(VkFormat format)
{
    const vkp_format_id id = vkp_format_from_vk(format);
    if (id == 0 || (vkp_format_is_ycbcr(id) && !vkp_format_is_supported_ycbcr(id)))
        return 0;
    // Compressed formats are accepted even when plane 0 reports no block bytes; any other format
    // needs a nonzero size, because the layout code divides by it.
    return vkp_format_plane_block_bytes(id, 0) != 0 || vkp_format_is_compressed(id) ? id : 0;
}

// Fills the template, picks the layout code and allocates and lays out the surface records. The
// image must arrive zeroed. On failure nothing is released here: vkCreateImage calls the destroy
// operation, which relies on surface_count to know whether there are records to free.
VkResult vkp_image_init(vkp_image *image, vkp_device_context *context,
                        const VkImageCreateInfo *info, const vkp_host_allocator *allocator)
{
    // Stored before anything can fail, because vkpp_image_destroy frees the records through this
    // copy.
    image->allocator = *allocator;
    image->context = context;
    vkp_image_template &t = image->tmpl;
    t.width = info->extent.width ? info->extent.width : 1;
    t.height = info->extent.height ? info->extent.height : 1;
    t.depth = info->extent.depth ? info->extent.depth : 1;
    t.layers = info->arrayLayers;
    // The dimensionality is the VkImageType value itself: 0 for 1D, 1 for 2D and 2 for 3D, with 3
    // for values beyond those. The view code compares it with 2 to recognise a 3D image.
    t.dimensionality = info->imageType <= VK_IMAGE_TYPE_3D ? uint8_t(info->imageType) : 3;
    t.samples = info->samples;
    t.levels = info->mipLevels;
    image->usage = info->usage;
    image->flags = info->flags;

    /* A format without a layout would divide by a zero block size below. */
    image->format_id = vkpp_image_format(info->format);
    if (image->format_id == 0) {
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                         "images of format %d are not supported\n", int(info->format));
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    }

    uint32_t tiling = info->tiling;
    // These two kinds of image are laid out linearly whatever tiling was asked for. This has to
    // come before the choice below, which would otherwise still see optimal tiling and could pick
    // the compressed or the tiled layout.
    if ((info->flags & VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT) ||
        vkp_format_is_ycbcr(image->format_id))
        tiling = VK_IMAGE_TILING_LINEAR;
    if (vkp_image_choose_compressed(image->format_id, info->usage, 1, tiling, info->samples,
                                    info->imageType, info->flags))
        t.layout_code = VKP_IMAGE_LAYOUT_COMPRESSED;
    else if (tiling == VK_IMAGE_TILING_OPTIMAL)
        t.layout_code = VKP_IMAGE_LAYOUT_TILED;
    else if (tiling == VK_IMAGE_TILING_LINEAR)
        t.layout_code = VKP_IMAGE_LAYOUT_LINEAR;
    else
        t.layout_code = VKP_IMAGE_LAYOUT_OTHER;
    // Only YCbCr formats have more than one plane here. As they were forced to linear above, an
    // image with several planes never meets the compressed layout, which needs planes[0] and
    // planes[1] for its own two parts.
    const uint32_t planes =
        vkp_format_is_ycbcr(image->format_id) ? vkp_format_plane_count(image->format_id) : 1;

    image->surface_count = uint64_t(t.layers) * t.levels;
    // Zero layers or zero levels are refused here, so surfaces[0], which layout, bind and
    // subresource queries read without a test, exists in every created image. The division bounds
    // the count so that the byte size below cannot wrap.
    if (image->surface_count == 0 ||
        image->surface_count > SIZE_MAX / sizeof(vkp_surface_record))
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    const size_t bytes = size_t(image->surface_count) * sizeof(vkp_surface_record);
    image->surfaces = static_cast<vkp_surface_record *>(
        allocator->pfnAllocation(allocator->pUserData, bytes, 8, allocator->scope));
    if (!image->surfaces) {
        // The count says whether there are records to free, so it must not stay set when the
        // allocation has failed.
        image->surface_count = 0;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The allocation is not zeroed, and zero carries meaning: vkpp_bind reads tile_buffer_address
    // 0 as no tile buffer and compression_flags 0 as no second compressed part.
    for (uint64_t i = 0; i < image->surface_count; ++i)
        vkp_surface_record_clear(&image->surfaces[i]);
    if (!vkpp_image_layout(image, info->usage, planes)) {
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                         "an image of %ux%ux%u, %u levels, %u layers does not fit in memory\n",
                         t.width, t.height, t.depth, t.levels, t.layers);
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return VK_SUCCESS;
}

// Frees the records but not the image itself, and resets the fields so that a second call frees
// nothing. It also serves images whose initialisation stopped half way.
static void vkpp_image_destroy(vkp_image *image)
{
    if (image->surface_count != 0)
        image->allocator.pfnFree(image->allocator.pUserData, image->surfaces);
    image->surfaces = nullptr;
    image->surface_count = 0;
}

static void vkpp_image_destroy_and_delete(vkp_image *image)
{
    // The callbacks live inside the image being freed, so they are copied out first.
    const vkp_host_allocator a = image->allocator;
    vkpp_image_destroy(image);
    a.pfnFree(a.pUserData, image);
}

static const vkp_image_ops vkpp_image_ops = { vkpp_image_destroy, vkpp_image_destroy_and_delete };

VKP_EXPORT VkResult VKAPI_CALL vkCreateImage(VkDevice device, const VkImageCreateInfo *pCreateInfo,
                                             const VkAllocationCallbacks *pAllocator,
                                             VkImage *pImage)
{
    vkp_device *dev = vkp_device_from_handle(device);
    const vkp_host_allocator a = vkp_choose_allocator(&dev->context.objectAllocator, pAllocator,
                                                      VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    /* No external memory is imported or exported. */
    auto *external = static_cast<const VkExternalMemoryImageCreateInfo *>(
        vkp_chain_find(pCreateInfo->pNext, VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO));
    // A chained structure with handleTypes 0 asks for no external memory, and creation goes on.
    if (external && external->handleTypes)
        return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    auto *image = static_cast<vkp_image *>(
        a.pfnAllocation(a.pUserData, sizeof(vkp_image), 8, a.scope));
    if (!image)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // vkp_image_init can fail before it allocates records; the zero surface_count set here is what
    // makes the destroy call below skip the free in that case.
    memset(image, 0, sizeof(*image));
    image->ops = &vkpp_image_ops;
    image->kind = VKP_KIND_IMAGE;
    vkp_image_template_clear(&image->tmpl);
    const VkResult result = vkp_image_init(image, &dev->context, pCreateInfo, &a);
    if (result != VK_SUCCESS) {
        // destroy gives back the records only, so the image's own block is freed separately with
        // the same callbacks that allocated it.
        image->ops->destroy(image);
        a.pfnFree(a.pUserData, image);
        return result;
    }
    *pImage = reinterpret_cast<VkImage>(image);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroyImage(VkDevice device, VkImage image,
                                          const VkAllocationCallbacks *pAllocator)
{
    (void)device;
    (void)pAllocator; /* the image frees through the callbacks it was made with */
    if (image == VK_NULL_HANDLE)
        return;
    vkp_image *i = vkp_image_from_handle(image);
    i->ops->destroy_and_delete(i);
}

// Size and alignment were fixed at creation, so the answer is the same before and after binding
// and does not depend on any device state.
static void vkpp_image_requirements(const vkp_image *image, VkMemoryRequirements *r)
{
    r->size = image->size;
    r->alignment = image->alignment;
    r->memoryTypeBits = (image->usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT)
                            ? VKPP_LAZY_MEMORY_TYPES
                            : VKPP_IMAGE_MEMORY_TYPES;
}

VKP_EXPORT void VKAPI_CALL vkGetImageMemoryRequirements(VkDevice device, VkImage image,
                                                        VkMemoryRequirements *pMemoryRequirements)
{
    (void)device;
    vkpp_image_requirements(vkp_image_from_handle(image), pMemoryRequirements);
}

VKP_EXPORT void VKAPI_CALL vkGetImageMemoryRequirements2KHR(
    VkDevice device, const VkImageMemoryRequirementsInfo2 *pInfo,
    VkMemoryRequirements2 *pMemoryRequirements)
{
    (void)device;
    vkpp_image_requirements(vkp_image_from_handle(pInfo->image),
                            &pMemoryRequirements->memoryRequirements);
    vkp_requirements_no_dedicated(pMemoryRequirements);
}

/* Writes 0 into the first word of a tile buffer: the GPU reads it as the
 * buffer's state before the first pass that uses it. */
static int vkpp_clear_tile_word(vkp_device_memory *memory, uint64_t offset)
{
    // The mapping covers just the 8 bytes of the leading word, so the offsets used on it start at
    // 0 rather than at the position in the memory object.
    cmem_mapping mapping = {};
    if (vkp_gpu_allocation_map_range(&memory->allocation, offset, VKPP_TILE_ENTRY, &mapping) !=
        VKP_OK)
        return VKP_ERROR_HOST_MEMORY;
    memset(mapping.cpu, 0, VKPP_TILE_ENTRY);
    // In memory that is not host coherent the zero could stay in the CPU cache and the GPU would
    // read old contents, so it is flushed before the mapping is released.
    if (!(memory->property_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT))
        vkp_gpu_mapping_flush_range(&mapping, 0, VKPP_TILE_ENTRY);
    vkp_gpu_mapping_release(&mapping);
    return VKP_OK;
}

// Turns the offsets stored at creation into GPU addresses by adding the base in place. Because it
// adds to what is there, it must run once per image: a second run would add another base on top.
// Views point at these same records, so they see the bound addresses without a copy of their own.
static VkResult vkpp_bind(VkImage handle, VkDeviceMemory memory_handle, VkDeviceSize offset)
{
    vkp_image *image = vkp_image_from_handle(handle);
    vkp_device_memory *memory = vkp_device_memory_from_handle(memory_handle);
    const uint64_t base = vkp_gpu_allocation_address(&memory->allocation) + offset;
    for (uint64_t i = 0; i < image->surface_count; ++i) {
        vkp_surface_record *r = &image->surfaces[i];
        r->planes[0].address += base;
        // Bit 0 marks the compressed layout, the one case where planes[1] is moved inside this
        // loop. The planes of YCbCr images follow after it.
        if (r->compression_flags & 1)
            r->planes[1].address += base;
        // The offset is kept in t because two forms are needed: the record gets an address, while
        // clearing works relative to the memory object. With the memory at 0x10000, a bind offset
        // of 0x1000 and t = 0x400, the record gets 0x11400 and the word is cleared at 0x1400.
        // Offset 0 can stand for no tile buffer since tile buffers are placed behind the surfaces.
        const uint64_t t = r->tile_buffer_address;
        if (t == 0)
            continue;
        r->tile_buffer_address = base + t;
        if (vkpp_clear_tile_word(memory, offset + t) == VKP_OK)
            continue;
        /* Leave no half-bound image behind: every record bound so far loses
         * its addresses. */
        for (uint64_t j = 0; j <= i; ++j) {
            vkp_surface_record *s = &image->surfaces[j];
            s->planes[0].address = 0;
            s->tile_buffer_address = 0;
            if (s->compression_flags & 1)
                s->planes[1].address = 0;
        }
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const uint32_t planes =
        vkp_format_is_ycbcr(image->format_id) ? vkp_format_plane_count(image->format_id) : 1;
    // Plane 0 of the first record lies at offset 0, so after the loop above its address equals the
    // base and can be added to the other planes. None of them is moved twice, because YCbCr images
    // are never compressed and so skipped the planes[1] step.
    for (uint32_t p = 1; p < planes; ++p)
        image->surfaces[0].planes[p].address += image->surfaces[0].planes[0].address;
    return VK_SUCCESS;
}

VKP_EXPORT VkResult VKAPI_CALL vkBindImageMemory(VkDevice device, VkImage image,
                                                 VkDeviceMemory memory, VkDeviceSize memoryOffset)
{
    (void)device;
    return vkpp_bind(image, memory, memoryOffset);
}

VKP_EXPORT VkResult VKAPI_CALL vkBindImageMemory2KHR(VkDevice device, uint32_t bindInfoCount,
                                                     const VkBindImageMemoryInfo *pBindInfos)
{
    (void)device;
    // Binds in order and stops at the first failure. Images bound by earlier entries stay bound,
    // and later entries are not touched.
    for (uint32_t i = 0; i < bindInfoCount; ++i) {
        const VkResult r =
            vkpp_bind(pBindInfos[i].image, pBindInfos[i].memory, pBindInfos[i].memoryOffset);
        if (r != VK_SUCCESS)
            return r;
    }
    return VK_SUCCESS;
}

// Reads the answer from the surface record of the requested level and layer, with the plane picked
// by the aspect. Layer 2, level 1 of an image with 4 levels is record 2 * 4 + 1 = 9.
VKP_EXPORT void VKAPI_CALL vkGetImageSubresourceLayout(VkDevice device, VkImage handle,
                                                       const VkImageSubresource *pSubresource,
                                                       VkSubresourceLayout *pLayout)
{
    (void)device;
    const vkp_image *image = vkp_image_from_handle(handle);
    const vkp_surface_record &r =
        image->surfaces[uint64_t(pSubresource->arrayLayer) * image->tmpl.levels +
                        pSubresource->mipLevel];
    const vkp_plane_layout &p = r.planes[vkp_aspect_plane_index(pSubresource->aspectMask)];
    // Subtracting the start of the first surface gives an offset within the image both before
    // binding, when the fields hold offsets, and after it, when the base cancels out.
    pLayout->offset = p.address - image->surfaces[0].planes[0].address;
    pLayout->size = p.slice_size;
    // The stride is read as a signed 32-bit value and sign-extended to the 64-bit field.
    pLayout->rowPitch = VkDeviceSize(int64_t(int32_t(p.row_stride)));
    pLayout->arrayPitch = p.slice_size;
    pLayout->depthPitch = VkDeviceSize(int64_t(p.layer_stride));
}

VKP_EXPORT void VKAPI_CALL vkGetImageSparseMemoryRequirements(
    VkDevice device, VkImage image, uint32_t *pSparseMemoryRequirementCount,
    VkSparseImageMemoryRequirements *pSparseMemoryRequirements)
{
    (void)device;
    (void)image;
    (void)pSparseMemoryRequirements;
    *pSparseMemoryRequirementCount = 0;
}

VKP_EXPORT void VKAPI_CALL vkGetImageSparseMemoryRequirements2KHR(
    VkDevice device, const VkImageSparseMemoryRequirementsInfo2 *pInfo,
    uint32_t *pSparseMemoryRequirementCount,
    VkSparseImageMemoryRequirements2 *pSparseMemoryRequirements)
{
    (void)device;
    (void)pInfo;
    (void)pSparseMemoryRequirements;
    /* No sparse images, whatever the info's chain holds. */
    *pSparseMemoryRequirementCount = 0;
}

/* ---- Image views ------------------------------------------------------------- */

/* Views list at most this many surface groups in their own storage while
 * the descriptors are written; longer lists come from the command scope. */
#define VKPP_VIEW_LOCAL_GROUPS 16u

/* The descriptors' dimension of a view type: 1D 0, 2D 1, 3D 2, cube 3. */
static uint8_t vkpp_view_dimension(uint8_t view_type)
{
    switch (view_type) {
    case VK_IMAGE_VIEW_TYPE_1D:
    case VK_IMAGE_VIEW_TYPE_1D_ARRAY: return 0;
    case VK_IMAGE_VIEW_TYPE_2D:
    case VK_IMAGE_VIEW_TYPE_2D_ARRAY: return 1;
    case VK_IMAGE_VIEW_TYPE_3D: return 2;
    case VK_IMAGE_VIEW_TYPE_CUBE:
    case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY: return 3;
    default: return 4;
    }
}

// Clears these two members rather than the whole view, because the object header has been set up
// by vkp_object_alloc before this runs. The zeroed part is what lets vkp_image_view_release handle
// a view whose initialisation failed early.
void vkp_image_view_clear(vkp_image_view *view)
{
    memset(&view->descriptors, 0, sizeof(view->descriptors));
    memset(&view->part, 0, sizeof(view->part));
}

// Collects pointers to the viewed surface records, emits the texture descriptor from the full
// list, then shortens the list to one entry per layer and emits the storage descriptor from that.
// The view keeps pointers to the template and into the image's records, not copies, so the image
// must outlive the use of them. On failure whatever was allocated stays in the view for
// vkp_image_view_release.
int vkp_image_view_build(vkp_image_view *view, vkp_device_context *context,
                         const vkp_image_template *tmpl, vkp_format_id view_format,
                         vkp_format_id image_format, const vkp_image_range *range,
                         const uint8_t swizzle[4], const vkp_surface_record *surfaces,
                         uint8_t view_type, const vkp_host_allocator *object_allocator,
                         const vkp_host_allocator *command_allocator,
                         const vkp_ycbcr_desc *conversion)
{
    vkp_image_view_part &v = view->part;
    const bool cube = view_type == VK_IMAGE_VIEW_TYPE_CUBE ||
                      view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    /* A 2D view of a 3D image selects its depth slice through the first
     * layer, not through a layer's records. */
    const bool slice_of_3d = tmpl->dimensionality == 2 &&
                             (view_type == VK_IMAGE_VIEW_TYPE_2D ||
                              view_type == VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    const uint32_t levels = range->level_count;
    const uint32_t layers = range->layer_count;
    // A cube view counts in whole cubes: 12 layers make 2 units of 6 faces, and desc.layers
    // becomes 2. For other views a unit is one layer with a single face.
    const uint32_t units = cube ? layers / 6 : layers;
    const uint32_t faces = cube ? 6 : 1;
    const uint64_t count = (uint64_t)levels * layers;

    // Stored before the first allocation because vkp_image_view_release and vkDestroyImageView
    // free through this copy.
    v.allocator = *object_allocator;
    if (count > SIZE_MAX / sizeof(void *))
        return VKP_ERROR_HOST_MEMORY;
    if (count != 0) {
        v.surfaces = static_cast<const vkp_surface_record **>(v.allocator.pfnAllocation(
            v.allocator.pUserData, count * sizeof(void *), 8, v.allocator.scope));
        if (!v.surfaces)
            return VKP_ERROR_HOST_MEMORY;
        memset(v.surfaces, 0, count * sizeof(void *));
        // Set only once the list exists, since a nonzero count is what makes
        // vkp_image_view_release free it.
        v.surface_count = count;
    }
    // The emitters read a second copy of the list. 4 levels by 4 layers are 16 entries and fit on
    // the stack, while a cube with 3 levels has 18 and takes a temporary block from the command
    // callbacks.
    const vkp_surface_record *local[VKPP_VIEW_LOCAL_GROUPS];
    const vkp_surface_record **groups = local;
    if (count > VKPP_VIEW_LOCAL_GROUPS) {
        groups = static_cast<const vkp_surface_record **>(command_allocator->pfnAllocation(
            command_allocator->pUserData, count * sizeof(void *), 8, command_allocator->scope));
        if (!groups)
            return VKP_ERROR_HOST_MEMORY;
    }
    v.tmpl = tmpl;
    v.range = *range;
    v.format_id = view_format;
    v.view_type = view_type;

    vkp_view_desc desc = {};
    desc.view_type = vkpp_view_dimension(view_type);
    desc.aspect = uint8_t(range->aspect);
    desc.layout = tmpl->layout_code;
    desc.format = view_format;
    desc.image_format = image_format;
    desc.layers = uint16_t(units);
    desc.levels = uint8_t(levels);
    desc.samples = uint8_t(tmpl->samples);
    desc.surface_groups = uint16_t(count);
    memcpy(desc.swizzle, swizzle, 4);
    desc.planes = groups;
    desc.conversion = conversion;
    if (slice_of_3d)
        desc.first_layer = range->base_layer;

    /* Entry j + unit x levels: level base + j of the unit's layer (cube
     * units are faces). */
    for (uint32_t i = 0; i < units; ++i)
        for (uint32_t f = 0; f < faces; ++f)
            for (uint32_t j = 0; j < levels; ++j) {
                const uint32_t unit = i * faces + f;
                const uint32_t layer = slice_of_3d ? 0 : range->base_layer + unit;
                // Levels vary fastest. For a cube view with 2 levels from base level 1 and base
                // layer 6 of an image with 4 levels, face 3 at j = 1 is entry 1 + 3 * 2 = 7 and
                // points at record 9 * 4 + 1 + 1 = 38.
                const uint64_t entry = j + (uint64_t)unit * levels;
                groups[entry] = v.surfaces[entry] =
                    &surfaces[(uint64_t)layer * tmpl->levels + range->base_level + j];
            }

    int status = VKP_OK;
    // A view without levels or layers has no first record to read, so it gets no descriptors and
    // still reports success.
    if (count != 0) {
        // The first entry is the base level of the view, so its extent is already reduced: base
        // level 2 of a 256-wide image gives 64.
        const vkp_surface_record *first = groups[0];
        v.width = first->width;
        v.height = first->height;
        if (view_format != image_format && vkp_format_is_compressed(image_format)) {
            uint32_t bw = 1, bh = 1;
            vkp_format_block_extent(image_format, &bw, &bh, 0, 0);
            v.width = (v.width + bw - 1) / (bw ? bw : 1);
            v.height = (v.height + bh - 1) / (bh ? bh : 1);
        }
        desc.width = v.width;
        desc.height = uint16_t(v.height);
        desc.depth = uint16_t(first->depth);

        // Other than for YCbCr, the payload takes 16 bytes per viewed surface and sample: 3 levels
        // by 2 layers with one sample need 16 * 6 = 96 bytes.
        const uint64_t payload = vkp_format_is_ycbcr(view_format)
                                     ? 32 : 16 * count * tmpl->samples;
        status = vkp_view_texture_emit(&view->descriptors.texture, &v.payload, context, &desc,
                                       payload);
        if (status == VKP_OK) {
            /* Storage images address every viewed layer from its base level:
             * the first layer-count entries of both lists become those records,
             * which is also the list framebuffers and the recorder index. */
            desc.surface_groups = uint16_t(layers);
            desc.levels = 1;
            // Overwriting is allowed only now that the texture has been emitted from the full
            // list. With 2 layers and 3 levels, entries 0 and 1 held levels 0 and 1 of the first
            // layer; afterwards they hold the base level of the first and of the second layer.
            // There is always room, as the list has at least one entry per layer.
            for (uint32_t unit = 0; unit < units * faces; ++unit) {
                const uint32_t layer = slice_of_3d ? 0 : range->base_layer + unit;
                groups[unit] = v.surfaces[unit] =
                    &surfaces[(uint64_t)layer * tmpl->levels + range->base_level];
            }
            vkp_storage_image_emit(&view->descriptors.storage, &desc, 0, 0, 0);
        }
    }
    // Reached after a failed emit as well, so the temporary list is given back on both outcomes.
    // It has to live until here because desc.planes points at it.
    if (groups != local)
        command_allocator->pfnFree(command_allocator->pUserData, groups);
    return status;
}

// Checks and translates the Vulkan structure, then leaves the work to vkp_image_view_build. The
// range must be resolved and tested first, because the build step indexes the image's records with
// it unchecked.
VkResult vkp_image_view_init(vkp_image_view *view, vkp_device_context *context,
                             const VkImageViewCreateInfo *info,
                             const vkp_host_allocator *object_allocator,
                             const vkp_host_allocator *command_allocator)
{
    vkp_image *image = vkp_image_from_handle(info->image);
    view->part.image = image;
    const vkp_format_id format = vkpp_image_format(info->format);
    /* Without a layout the emitters would divide by a zero block size. */
    if (format == 0) {
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                         "image views of format %d are not supported\n", int(info->format));
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    }
    const VkComponentMapping &c = info->components;
    const uint8_t swizzle[4] = { vkp_swizzle_code(c.r, 0), vkp_swizzle_code(c.g, 1),
                                 vkp_swizzle_code(c.b, 2), vkp_swizzle_code(c.a, 3) };
    const VkImageSubresourceRange &r = info->subresourceRange;
    vkp_image_range range;
    range.aspect = r.aspectMask & 0xFFu;
    range.base_level = r.baseMipLevel;
    // If the base level lies beyond the image this subtraction wraps, but the range test below
    // still refuses it. With 3 levels and base level 5 the count becomes 4294967294, and the
    // 64-bit sum 4294967299 is greater than 3.
    range.level_count = r.levelCount == VK_REMAINING_MIP_LEVELS
                            ? image->tmpl.levels - r.baseMipLevel : r.levelCount;
    range.base_layer = r.baseArrayLayer;
    range.layer_count = r.layerCount == VK_REMAINING_ARRAY_LAYERS
                            ? image->tmpl.layers - r.baseArrayLayer : r.layerCount;
    /* The image's records are indexed by the range: one outside them would
     * be read past the array. */
    const bool slice_of_3d = image->tmpl.dimensionality == 2 &&
                             (info->viewType == VK_IMAGE_VIEW_TYPE_2D ||
                              info->viewType == VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    // A slice view reads the records of layer 0 whatever its base layer, so it counts as one layer
    // here. Otherwise a base layer used as a depth slice would be refused.
    const uint64_t last_layer =
        slice_of_3d ? 1 : uint64_t(range.base_layer) + range.layer_count;
    if (uint64_t(range.base_level) + range.level_count > image->tmpl.levels ||
        last_layer > image->tmpl.layers) {
        cdbg_print_error(CDBG_CHANNEL_WARN, "WARNING", "VK", VKPP_LOCATION, __func__,
                         "view range is outside the image\n");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    auto *conversion_info = static_cast<const VkSamplerYcbcrConversionInfo *>(
        vkp_chain_find(info->pNext, VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO));
    const vkp_ycbcr_desc *conversion = nullptr;
    // The view borrows the description inside the conversion object instead of copying it. Without
    // a chained conversion the pointer stays null.
    if (conversion_info && conversion_info->conversion != VK_NULL_HANDLE)
        conversion =
            &reinterpret_cast<const vkp_ycbcr_conversion *>(conversion_info->conversion)->desc;
    view->part.conversion = conversion;
    // Types past CUBE_ARRAY, whose value is 6, become 7 before the narrowing to 8 bits, so that a
    // large value cannot turn into a valid type by losing its upper bits.
    const uint8_t view_type =
        info->viewType > VK_IMAGE_VIEW_TYPE_CUBE_ARRAY ? 7 : uint8_t(info->viewType);
    return vkp_result_from_status(vkp_image_view_build(
        view, context, &image->tmpl, format, image->format_id, &range, swizzle, image->surfaces,
        view_type, object_allocator, command_allocator, conversion));
}

// Works for finished views and for those vkCreateImageView gives up on. It frees the record list
// and the texture payload but neither the view's own block nor the image's records, which the list
// merely points to.
void vkp_image_view_release(vkp_image_view *view)
{
    vkp_image_view_part &v = view->part;
    if (v.surface_count != 0)
        v.allocator.pfnFree(v.allocator.pUserData, v.surfaces);
    v.surfaces = nullptr;
    v.surface_count = 0;
    vkp_gpu_allocation_term(&v.payload);
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateImageView(VkDevice device,
                                                 const VkImageViewCreateInfo *pCreateInfo,
                                                 const VkAllocationCallbacks *pAllocator,
                                                 VkImageView *pView)
{
    vkp_host_allocator object;
    auto *view = static_cast<vkp_image_view *>(
        vkp_object_alloc(device, pAllocator, sizeof(vkp_image_view), VKP_KIND_IMAGE_VIEW, &object));
    if (!view)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    // The same callbacks with the command scope, used for the temporary list that does not outlast
    // the call.
    const vkp_host_allocator command =
        vkp_choose_allocator(&vkp_device_from_handle(device)->context.objectAllocator, pAllocator,
                             VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    vkp_image_view_clear(view);
    const VkResult result = vkp_image_view_init(view, &vkp_device_from_handle(device)->context,
                                                pCreateInfo, &object, &command);
    if (result != VK_SUCCESS) {
        vkp_image_view_release(view);
        // Freed through the local copy, because initialisation can fail before
        // view->part.allocator has been stored.
        object.pfnFree(object.pUserData, view);
        return result;
    }
    *pView = reinterpret_cast<VkImageView>(view);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroyImageView(VkDevice device, VkImageView imageView,
                                              const VkAllocationCallbacks *pAllocator)
{
    (void)device;
    (void)pAllocator; /* the view frees through the callbacks it was made with */
    if (imageView == VK_NULL_HANDLE)
        return;
    vkp_image_view *view = vkp_image_view_from_handle(imageView);
    // Copied out because the callbacks sit in the very block that is freed last.
    const vkp_host_allocator a = view->part.allocator;
    vkp_image_view_release(view);
    a.pfnFree(a.pUserData, view);
}
