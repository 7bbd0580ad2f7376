/* Images, views and samplers as an application makes them through the
 * Vulkan loader: images of several formats, tilings, sample counts, mip
 * levels and layers bound to memory; views of every view type (cube and
 * cube array, 2D slices of a 3D image, depth and stencil aspects, block
 * views of a compressed image); buffer views of uniform and storage texel
 * buffers; samplers of several kinds; and a YCbCr conversion with a sampler
 * and a view when the device offers the extension. The test runs it plain
 * and under the Khronos validation layer, which must have nothing to say.
 * Exits 0 when every answer is as expected. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

/* Builds every object from tables or small arrays of create infos, and turns failures into the
   exit status through the shared count. The file-scope device has to be set before the helpers
   run, as make_image and allocate read it. make_image creates an image and binds it to its own
   allocation, which allocate records in a list. The view table then refers to those images by
   position. Nothing is drawn or submitted, so the answers checked are return codes, memory
   requirements and one linear layout. Teardown runs from the dependent objects down to the
   recorded memory and then the device. */
#define LOADER_PROGRAM "vk_loader_views"
#include "vk_loader_check.h"
#include "vk_loader_device.h"

/* Works on true arrays only; on a pointer parameter it would divide the pointer's size instead. */
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))
/* The run makes up to 11 allocations: nine for the image table, one for the texel buffer and one
   for the two-plane image. Raise this when adding cases that would pass 16. */
#define MAX_MEMORY 16

static VkDevice device;
static VkDeviceMemory memories[MAX_MEMORY];
static uint32_t memory_count;

/* Memory of the first type the requirements allow, kept until the end. */
static VkDeviceMemory allocate(const VkMemoryRequirements *req)
{
    /* Bit i of memoryTypeBits stands for memory type i, so the lowest set bit wins: bits 1100 give
       type 2. No property such as host-visible is asked for, because the test never maps this
       memory. */
    uint32_t type = 0;
    while (type < 32 && !(req->memoryTypeBits & (1u << type)))
        ++type;
    VkMemoryAllocateInfo ai = { .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO };
    ai.allocationSize = req->size;
    ai.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    CHECK(memory_count < MAX_MEMORY);
    CHECK(vkAllocateMemory(device, &ai, NULL, &memory) == VK_SUCCESS);
    /* Recording the handle here is what gets it freed, since callers use the returned value just
       for binding and do not keep it. */
    memories[memory_count++] = memory;
    return memory;
}

/* One row of the image table. The rows are positional initialisers, so reordering these fields
   would silently change what each row means. */
struct image_case {
    /* Used just in the message for a failed image. */
    const char *what;
    VkImageType type;
    VkFormat format;
    VkExtent3D extent;
    uint32_t levels, layers;
    VkSampleCountFlagBits samples;
    VkImageTiling tiling;
    VkImageUsageFlags usage;
    VkImageCreateFlags flags;
};

static VkImage make_image(const struct image_case *c)
{
    /* Fields not set below stay zero, which makes the sharing mode exclusive and leaves the queue
       family list empty. */
    VkImageCreateInfo ii = { .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO };
    ii.flags = c->flags;
    ii.imageType = c->type;
    ii.format = c->format;
    ii.extent = c->extent;
    ii.mipLevels = c->levels;
    ii.arrayLayers = c->layers;
    ii.samples = c->samples;
    ii.tiling = c->tiling;
    ii.usage = c->usage;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    CHECK(vkCreateImage(device, &ii, NULL, &image) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image, &req);
    /* A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 48 & 47 is
       32. Zero would pass that mask test as well, hence the separate check for it. */
    CHECK(req.size > 0 && req.alignment > 0 && (req.alignment & (req.alignment - 1)) == 0);
    /* Each image has an allocation to itself, so offset 0 meets whatever alignment was reported.
       The binding must come before any view is made of the image. */
    CHECK(vkBindImageMemory(device, image, allocate(&req), 0) == VK_SUCCESS);
    if (!image)
        fprintf(stderr, "vk_loader_views: no image for %s\n", c->what);
    return image;
}

/* One row of the view table, again positional. The range lists aspect, first level, level count,
   first layer and layer count, in that order. */
struct view_case {
    uint32_t image;   /* index into the images */
    VkImageViewType type;
    VkFormat format;  /* VK_FORMAT_UNDEFINED: the image's */
    VkImageSubresourceRange range;
    VkComponentMapping components;
};

int main(void)
{
    struct loader_device d;
    /* Only the instance and physical device are needed at this point. The logical device comes
       later, because its extension list depends on what the query below finds. */
    if (!loader_instance_open("vk_loader_views", &d))
        return 1;
    const VkPhysicalDevice pd = d.physical;

    /* YCbCr conversions need their extension (and what it builds on). */
    VkExtensionProperties offered[64];
    /* Goes in as the capacity of the array and comes back as the number of entries written, which
       bounds the search below. */
    uint32_t offered_count = COUNT(offered);
    /* Vulkan errors are negative, while VK_INCOMPLETE is positive. A device with more than 64
       extensions therefore passes this check with a full array. */
    CHECK(vkEnumerateDeviceExtensionProperties(pd, NULL, &offered_count, offered) >= 0);
    int ycbcr = 0;
    for (uint32_t i = 0; i < offered_count; ++i)
        if (!strcmp(offered[i].extensionName, VK_KHR_SAMPLER_YCBCR_CONVERSION_EXTENSION_NAME))
            ycbcr = 1;

    /* Each feature turned on has a user below: the cube array view, the anisotropic sampler and
       the ETC2 image. */
    VkPhysicalDeviceFeatures features = { 0 };
    features.imageCubeArray = VK_TRUE;
    features.samplerAnisotropy = VK_TRUE;
    features.textureCompressionETC2 = VK_TRUE;
    /* The order matters, as the device is given a prefix of this list. The first two are wanted in
       both cases: maintenance1 for 2D views of a 3D image, maintenance2 for block views of a
       compressed one. The last three go with the YCbCr conversion. */
    const char *extensions[] = { "VK_KHR_maintenance1", "VK_KHR_maintenance2",
                                 "VK_KHR_get_memory_requirements2", "VK_KHR_bind_memory2",
                                 VK_KHR_SAMPLER_YCBCR_CONVERSION_EXTENSION_NAME };
    /* Chained to the device only when the extension is enabled too; the feature struct has no
       meaning to a device without it. */
    VkPhysicalDeviceSamplerYcbcrConversionFeatures ycbcr_features = {
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES,
        .samplerYcbcrConversion = VK_TRUE };
    if (!loader_device_create("vk_loader_views", &features, ycbcr ? 5 : 2, extensions, ycbcr ? &ycbcr_features : NULL,
                              &d))
        return 1;
    /* From here on allocate and make_image can be called. */
    device = d.device;

    const VkImageUsageFlags sampled = VK_IMAGE_USAGE_SAMPLED_BIT;
    const VkImageUsageFlags storage = VK_IMAGE_USAGE_STORAGE_BIT;
    const VkImageUsageFlags colour = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    const VkImageUsageFlags transfer = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const VkSampleCountFlagBits one = VK_SAMPLE_COUNT_1_BIT;
    const VkImageTiling optimal = VK_IMAGE_TILING_OPTIMAL;
    /* The position of a row is its identity: the view table and the layout query use these
       indices, so new rows belong at the end. Image 0 has 12 layers, enough for two cubes. Image 1
       has the full mip chain, 256 down to 1 in 9 levels. Image 4 is 16 x 10 blocks of 4 x 4
       texels, and its mutable and block-view flags are what permit an uncompressed view. Image 2
       needs its flag for views of single depth slices. */
    const struct image_case images[] = {
        /* 0 */ { "cube-compatible array", VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM,
                  { 64, 64, 1 }, 4, 12, one, optimal, sampled | storage | transfer,
                  VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT },
        /* 1 */ { "1D array", VK_IMAGE_TYPE_1D, VK_FORMAT_R16G16B16A16_SFLOAT, { 256, 1, 1 }, 9,
                  3, one, optimal, sampled | storage, 0 },
        /* 2 */ { "3D", VK_IMAGE_TYPE_3D, VK_FORMAT_R8G8B8A8_UNORM, { 32, 32, 8 }, 1, 1, one,
                  optimal, sampled | colour, VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT },
        /* 3 */ { "depth and stencil", VK_IMAGE_TYPE_2D, VK_FORMAT_D24_UNORM_S8_UINT,
                  { 128, 96, 1 }, 1, 2, one, optimal,
                  sampled | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 0 },
        /* 4 */ { "compressed, block views", VK_IMAGE_TYPE_2D, VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK,
                  { 64, 40, 1 }, 1, 1, one, optimal, sampled | transfer,
                  VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT |
                      VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT |
                      VK_IMAGE_CREATE_EXTENDED_USAGE_BIT },
        /* 5 */ { "4 samples", VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, { 64, 64, 1 }, 1, 1,
                  VK_SAMPLE_COUNT_4_BIT, optimal, sampled | colour, 0 },
        /* 6 */ { "linear", VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, { 30, 20, 1 }, 1, 1, one,
                  VK_IMAGE_TILING_LINEAR, sampled, 0 },
        /* 7 */ { "compressed-framebuffer layout", VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_SRGB,
                  { 256, 256, 1 }, 1, 1, one, optimal, sampled, 0 },
        /* 8 */ { "colour attachment with tile buffers", VK_IMAGE_TYPE_2D,
                  VK_FORMAT_B8G8R8A8_UNORM, { 200, 100, 1 }, 1, 8, one, optimal,
                  sampled | colour, 0 },
    };
    /* Runs parallel to the table above: image[i] is made from images[i]. */
    VkImage image[COUNT(images)];
    for (uint32_t i = 0; i < COUNT(images); ++i)
        image[i] = make_image(&images[i]);

    /* A linear image tells where its texels are. */
    VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    VkSubresourceLayout layout;
    /* Index 6 is the linear image; this query is not allowed for images of optimal tiling. */
    vkGetImageSubresourceLayout(device, image[6], &sub, &layout);
    /* A row is 30 texels of 4 bytes, so at least 120 bytes, and the driver may pad it. With a
       pitch of 128 the size would have to be 2560 or more for the 20 rows. */
    CHECK(layout.offset == 0 && layout.rowPitch >= 30 * 4 && layout.size >= layout.rowPitch * 20);

    const VkImageAspectFlags c = VK_IMAGE_ASPECT_COLOR_BIT;
    /* Zero is the identity swizzle, so each component reads its own channel. */
    const VkComponentMapping id = { 0 };
    /* Red and blue change places, and alpha reads as one whatever the image holds. */
    const VkComponentMapping swapped = { VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G,
                                         VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_ONE };
    /* Stands for all levels or layers from the base onwards. With base level 2 on the four levels
       of image 0, the view covers levels 2 and 3. */
    const uint32_t R = VK_REMAINING_MIP_LEVELS, L = VK_REMAINING_ARRAY_LAYERS;
    /* A format of 0 is VK_FORMAT_UNDEFINED. The plain cube view takes layers 6 to 11, the second
       cube of image 0. For the 2D views of the 3D image the layer fields count depth slices: 5 is
       one slice, and 2 with a count of 4 is slices 2 to 5. Depth and stencil get separate views,
       one aspect each. The UINT view of image 4 fits because one ETC2 RGBA block and one texel of
       that format are both 16 bytes. */
    const struct view_case views[] = {
        { 0, VK_IMAGE_VIEW_TYPE_2D, 0, { c, 1, 1, 3, 1 }, swapped },
        { 0, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, { c, 0, R, 0, L }, id },
        { 0, VK_IMAGE_VIEW_TYPE_CUBE, 0, { c, 0, R, 6, 6 }, id },
        { 0, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 0, { c, 0, 4, 0, 12 }, id },
        { 0, VK_IMAGE_VIEW_TYPE_2D, 0, { c, 2, R, 0, 1 }, id },
        { 1, VK_IMAGE_VIEW_TYPE_1D, 0, { c, 0, R, 2, 1 }, id },
        { 1, VK_IMAGE_VIEW_TYPE_1D_ARRAY, 0, { c, 3, 2, 0, L }, id },
        { 2, VK_IMAGE_VIEW_TYPE_3D, 0, { c, 0, 1, 0, 1 }, id },
        { 2, VK_IMAGE_VIEW_TYPE_2D, 0, { c, 0, 1, 5, 1 }, id },
        { 2, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, { c, 0, 1, 2, 4 }, id },
        { 3, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, { VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 2 }, id },
        { 3, VK_IMAGE_VIEW_TYPE_2D, 0, { VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 1, 1 }, id },
        { 4, VK_IMAGE_VIEW_TYPE_2D, 0, { c, 0, 1, 0, 1 }, id },
        { 4, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R32G32B32A32_UINT, { c, 0, 1, 0, 1 }, id },
        { 5, VK_IMAGE_VIEW_TYPE_2D, 0, { c, 0, 1, 0, 1 }, id },
        { 6, VK_IMAGE_VIEW_TYPE_2D, 0, { c, 0, 1, 0, 1 }, swapped },
        { 7, VK_IMAGE_VIEW_TYPE_2D, 0, { c, 0, 1, 0, 1 }, id },
        { 8, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, { c, 0, 1, 0, L }, id },
    };
    VkImageView view[COUNT(views)];
    for (uint32_t i = 0; i < COUNT(views); ++i) {
        VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
        vi.image = image[views[i].image];
        vi.viewType = views[i].type;
        /* View 13 alone names a format of its own; the others take that of the image they point
           to. */
        vi.format = views[i].format ? views[i].format : images[views[i].image].format;
        vi.components = views[i].components;
        vi.subresourceRange = views[i].range;
        /* Destroying a null handle is a no-op, so the teardown can walk the whole array even after
           a failed creation. */
        view[i] = VK_NULL_HANDLE;
        CHECK(vkCreateImageView(device, &vi, NULL, &view[i]) == VK_SUCCESS);
        if (!view[i])
            fprintf(stderr, "vk_loader_views: view %u of image %u failed\n", i, views[i].image);
    }

    /* Texel buffer views: uniform, storage and both, a whole-size view at
     * an aligned offset. */
    VkBufferCreateInfo bi = { .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO };
    bi.size = 4096;
    /* Both usages on one buffer, so that it can back views of either kind. */
    bi.usage = VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    CHECK(vkCreateBuffer(device, &bi, NULL, &buffer) == VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, buffer, &req);
    /* An exact expectation of the device under test, not something Vulkan promises. The view
       offsets 256 and 512 below are multiples of it. */
    CHECK(req.alignment == 256);
    CHECK(vkBindBufferMemory(device, buffer, allocate(&req), 0) == VK_SUCCESS);
    /* Ranges are in bytes and hold whole texels: 400 / 4 is 100 texels and 3000 / 8 is 375. The
       whole-size view runs from 256 to the end, 3840 bytes or 960 texels. The last view ends at
       3512, within the 4096 of the buffer. */
    struct { VkFormat format; VkDeviceSize offset, range; } texel_views[] = {
        { VK_FORMAT_R8G8B8A8_UNORM, 0, 400 },
        { VK_FORMAT_R32_UINT, 256, VK_WHOLE_SIZE },
        { VK_FORMAT_R16G16B16A16_SFLOAT, 512, 3000 },
    };
    VkBufferView buffer_view[COUNT(texel_views)];
    for (uint32_t i = 0; i < COUNT(texel_views); ++i) {
        VkBufferViewCreateInfo bvi = { .sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO };
        bvi.buffer = buffer;
        bvi.format = texel_views[i].format;
        bvi.offset = texel_views[i].offset;
        bvi.range = texel_views[i].range;
        buffer_view[i] = VK_NULL_HANDLE;
        CHECK(vkCreateBufferView(device, &bvi, NULL, &buffer_view[i]) == VK_SUCCESS);
    }

    /* Samplers: filtering and mipmaps, anisotropy, depth compare, border
     * colours, unnormalised coordinates. */
    VkSamplerCreateInfo sci[5];
    /* Every sampler starts from the same trilinear, repeating base, and the lines after the loop
       change one kind each. Entry 0 stays as it is and serves again as the base of the YCbCr
       sampler. */
    for (uint32_t i = 0; i < COUNT(sci); ++i) {
        VkSamplerCreateInfo s = { .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO };
        s.magFilter = VK_FILTER_LINEAR;
        s.minFilter = VK_FILTER_LINEAR;
        s.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
        s.maxLod = 15.5f;
        s.maxAnisotropy = 1.0f;
        sci[i] = s;
    }
    sci[1].magFilter = sci[1].minFilter = VK_FILTER_NEAREST;
    sci[1].mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci[1].addressModeU = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    sci[1].mipLodBias = -1.5f;
    sci[2].anisotropyEnable = VK_TRUE;
    /* Has an effect only together with anisotropyEnable, and needs the samplerAnisotropy feature
       asked for above. */
    sci[2].maxAnisotropy = 8.0f;
    sci[3].compareEnable = VK_TRUE;
    sci[3].compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    sci[3].addressModeU = sci[3].addressModeV = sci[3].addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    /* White reads as depth 1.0, so outside the image a reference of up to 1.0 passes the
       less-or-equal compare. */
    sci[3].borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    /* Unnormalised coordinates come with conditions: equal min and mag filters, nearest mipmap
       mode, a LOD range of zero, clamped U and V, and neither anisotropy nor compare. The next
       lines replace the parts of the base that would break them. */
    sci[4].unnormalizedCoordinates = VK_TRUE;
    sci[4].mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci[4].maxLod = 0.0f;
    sci[4].addressModeU = sci[4].addressModeV = sci[4].addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkSampler sampler[COUNT(sci)];
    for (uint32_t i = 0; i < COUNT(sci); ++i) {
        sampler[i] = VK_NULL_HANDLE;
        CHECK(vkCreateSampler(device, &sci[i], NULL, &sampler[i]) == VK_SUCCESS);
    }

    /* A YCbCr conversion, a sampler and a view of a two-plane image that
     * use it. */
    VkSamplerYcbcrConversion conversion = VK_NULL_HANDLE;
    /* These handles are declared outside the block because the teardown needs them in a second
       block of its own. */
    VkSampler ycbcr_sampler = VK_NULL_HANDLE;
    VkImageView ycbcr_view = VK_NULL_HANDLE;
    VkImage ycbcr_image = VK_NULL_HANDLE;
    if (ycbcr) {
        /* An extension entry point, so it is fetched from the device instead of being linked
           against the loader. */
        PFN_vkCreateSamplerYcbcrConversionKHR create_conversion =
            (PFN_vkCreateSamplerYcbcrConversionKHR)vkGetDeviceProcAddr(
                device, "vkCreateSamplerYcbcrConversionKHR");
        CHECK(create_conversion != NULL);
        VkSamplerYcbcrConversionCreateInfo yci = {
            .sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO };
        yci.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
        yci.ycbcrModel = VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709;
        yci.ycbcrRange = VK_SAMPLER_YCBCR_RANGE_ITU_NARROW;
        yci.xChromaOffset = yci.yChromaOffset = VK_CHROMA_LOCATION_MIDPOINT;
        /* Matches the linear min and mag filters inherited by the sampler below. Differing filters
           would need a format feature that this test does not query. */
        yci.chromaFilter = VK_FILTER_LINEAR;
        if (create_conversion)
            CHECK(create_conversion(device, &yci, NULL, &conversion) == VK_SUCCESS);
        /* The same struct is chained to the sampler and to the view, since both must name the same
           conversion. It has to outlive both creation calls. */
        VkSamplerYcbcrConversionInfo chained = {
            .sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, .conversion = conversion };
        VkSamplerCreateInfo ys = sci[0];
        ys.pNext = &chained;
        /* A sampler with a conversion must clamp to the edge on all three axes, so the repeat mode
           of the base cannot stay. */
        ys.addressModeU = ys.addressModeV = ys.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        ys.maxLod = 0.0f;
        CHECK(vkCreateSampler(device, &ys, NULL, &ycbcr_sampler) == VK_SUCCESS);
        /* Both sides are even, as 4:2:0 requires: the chroma plane is 32 x 16 for 64 x 32 of luma.
           Without the disjoint flag both planes share one binding, so make_image works unchanged. */
        const struct image_case nv12 = { "two-plane 4:2:0", VK_IMAGE_TYPE_2D,
                                         VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, { 64, 32, 1 }, 1, 1,
                                         one, VK_IMAGE_TILING_LINEAR, sampled, 0 };
        ycbcr_image = make_image(&nv12);
        VkImageViewCreateInfo vi = { .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO };
        vi.pNext = &chained;
        vi.image = ycbcr_image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = nv12.format;
        /* The colour aspect covers both planes; a view of a single plane would bypass the
           conversion. */
        vi.subresourceRange = (VkImageSubresourceRange){ c, 0, 1, 0, 1 };
        CHECK(vkCreateImageView(device, &vi, NULL, &ycbcr_view) == VK_SUCCESS);
    } else {
        printf("vk_loader_views: the device offers no YCbCr conversions; not exercised here\n");
    }

    /* Everything goes; the memory last, after the images and buffers bound
     * to it. */
    if (ycbcr) {
        PFN_vkDestroySamplerYcbcrConversionKHR destroy_conversion =
            (PFN_vkDestroySamplerYcbcrConversionKHR)vkGetDeviceProcAddr(
                device, "vkDestroySamplerYcbcrConversionKHR");
        /* The view and the sampler refer to the conversion, so they go before it, and the view
           also goes before its image. */
        vkDestroyImageView(device, ycbcr_view, NULL);
        vkDestroySampler(device, ycbcr_sampler, NULL);
        vkDestroyImage(device, ycbcr_image, NULL);
        if (destroy_conversion)
            destroy_conversion(device, conversion, NULL);
    }
    for (uint32_t i = 0; i < COUNT(sci); ++i)
        vkDestroySampler(device, sampler[i], NULL);
    for (uint32_t i = 0; i < COUNT(texel_views); ++i)
        vkDestroyBufferView(device, buffer_view[i], NULL);
    vkDestroyBuffer(device, buffer, NULL);
    for (uint32_t i = 0; i < COUNT(views); ++i)
        vkDestroyImageView(device, view[i], NULL);
    for (uint32_t i = 0; i < COUNT(images); ++i)
        vkDestroyImage(device, image[i], NULL);
    /* Destroying VK_NULL_HANDLE must be silently ignored; these two calls exercise that on
       purpose. */
    vkDestroyImageView(device, VK_NULL_HANDLE, NULL);
    vkDestroyBufferView(device, VK_NULL_HANDLE, NULL);
    /* Covers the two-plane image's memory as well, as allocate put it on the same list. */
    for (uint32_t i = 0; i < memory_count; ++i)
        vkFreeMemory(device, memories[i], NULL);
    loader_device_close(&d);
    if (failures)
        fprintf(stderr, "vk_loader_views: %d checks failed\n", failures);
    return failures ? 1 : 0;
}
