/* Images: layout codes, surface records and their order, tile buffers,
 * memory requirements, binds (tile words cleared, failures undone),
 * subresource layouts, refusals of bad input, and host allocations that come
 * in pairs through the creation callbacks. */
#include <string.h>

#include <functional>
#include <vector>

#include "vk_test_util.h"

class vk_image : public vk_device_test {
protected:
    void TearDown() override
    {
        vkp_gpu_map_refuse = nullptr;
        vk_device_test::TearDown();
    }
    static VkImageCreateInfo info(VkFormat format, uint32_t w, uint32_t h,
                                  VkImageUsageFlags usage,
                                  VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL)
    {
        VkImageCreateInfo i = {};
        i.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        i.imageType = VK_IMAGE_TYPE_2D;
        i.format = format;
        i.extent = { w, h, 1 };
        i.mipLevels = 1;
        i.arrayLayers = 1;
        i.samples = VK_SAMPLE_COUNT_1_BIT;
        i.tiling = tiling;
        i.usage = usage;
        return i;
    }
    VkImage create(const VkImageCreateInfo &i, VkResult expected = VK_SUCCESS,
                   const VkAllocationCallbacks *callbacks = nullptr)
    {
        VkImage image = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateImage(device, &i, callbacks, &image), expected);
        return image;
    }
    static vkp_image *img(VkImage i) { return vkp_image_from_handle(i); }
    VkMemoryRequirements requirements(VkImage image)
    {
        VkMemoryRequirements r = {};
        vkGetImageMemoryRequirements(device, image, &r);
        return r;
    }
};

/* The memory layout each kind of image gets. */
TEST_F(vk_image, layout_codes)
{
    struct c {
        VkFormat format;
        VkImageUsageFlags usage;
        VkImageTiling tiling;
        VkImageCreateFlags flags;
        VkImageType type;
        VkSampleCountFlagBits samples;
        uint8_t code;
    };
    const VkImageUsageFlags sampled = VK_IMAGE_USAGE_SAMPLED_BIT;
    const VkImageTiling optimal = VK_IMAGE_TILING_OPTIMAL, linear = VK_IMAGE_TILING_LINEAR;
    const VkImageType t2 = VK_IMAGE_TYPE_2D;
    const VkSampleCountFlagBits s1 = VK_SAMPLE_COUNT_1_BIT;
    const c cases[] = {
        { VK_FORMAT_R8G8B8A8_UNORM, sampled, optimal, 0, t2, s1, 2 },
        { VK_FORMAT_R8G8B8A8_SRGB, sampled, optimal, 0, t2, s1, 2 },
        { VK_FORMAT_R8_UNORM, sampled, optimal, 0, t2, s1, 2 },
        { VK_FORMAT_R8G8B8A8_UNORM, sampled | VK_IMAGE_USAGE_TRANSFER_DST_BIT, optimal, 0, t2, s1, 1 },
        { VK_FORMAT_R8G8B8A8_UNORM, sampled | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, optimal, 0, t2, s1, 1 },
        { VK_FORMAT_R8G8B8A8_UNORM, sampled | VK_IMAGE_USAGE_STORAGE_BIT, optimal, 0, t2, s1, 1 },
        { VK_FORMAT_R8G8B8A8_UNORM, sampled, optimal, VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT, t2, s1, 1 },
        { VK_FORMAT_R8G8B8A8_UNORM, sampled, optimal, 0, VK_IMAGE_TYPE_3D, s1, 1 },
        { VK_FORMAT_R8G8B8A8_UNORM, sampled, optimal, 0, t2, VK_SAMPLE_COUNT_4_BIT, 1 },
        { VK_FORMAT_R16G16B16A16_SFLOAT, sampled, optimal, 0, t2, s1, 1 },
        { VK_FORMAT_R8G8B8A8_UNORM, sampled, linear, 0, t2, s1, 0 },
        /* YCbCr and block-texel-view-compatible images are linear whatever
         * their tiling. */
        { VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, sampled, optimal, 0, t2, s1, 0 },
        { VK_FORMAT_G8B8G8R8_422_UNORM, sampled, optimal, 0, t2, s1, 0 },
        { VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, sampled, optimal,
          VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT, t2,
          s1, 0 },
    };
    for (const c &x : cases) {
        VkImageCreateInfo i = info(x.format, 256, 256, x.usage, x.tiling);
        i.flags = x.flags;
        i.imageType = x.type;
        i.samples = x.samples;
        VkImage image = create(i);
        ASSERT_NE(image, VK_NULL_HANDLE) << x.format;
        EXPECT_EQ(img(image)->tmpl.layout_code, x.code) << x.format << " usage " << x.usage;
        const VkMemoryRequirements r = requirements(image);
        EXPECT_GT(r.size, 0u);
        EXPECT_NE(r.alignment, 0u);
        EXPECT_EQ(r.alignment & (r.alignment - 1), 0u);
        if (x.code == 2) {
            EXPECT_GE(r.alignment, 1024u);
            EXPECT_EQ(img(image)->surfaces[0].compression_flags, 9u);
            EXPECT_EQ(img(image)->surfaces[0].planes[1].address,
                      img(image)->surfaces[0].planes[0].slice_size);
            EXPECT_EQ(img(image)->surfaces[0].padded_width % 16, 0u);
        }
        vkDestroyImage(device, image, nullptr);
    }
}

/* Records of level m, layer l sit at index l * levels + m, each with its
 * level's extent, laid out level by level without overlap inside the size. */
TEST_F(vk_image, surface_records_cover_levels_and_layers)
{
    VkImageCreateInfo i = info(VK_FORMAT_R8G8B8A8_UNORM, 100, 60, VK_IMAGE_USAGE_SAMPLED_BIT |
                                                                    VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    i.mipLevels = 4;
    i.arrayLayers = 3;
    VkImage image = create(i);
    const vkp_image *p = img(image);
    ASSERT_EQ(p->surface_count, 12u);
    const VkMemoryRequirements r = requirements(image);
    uint64_t previous_end = 0;
    for (uint32_t m = 0; m < 4; ++m)
        for (uint32_t l = 0; l < 3; ++l) {
            const vkp_surface_record &s = p->surfaces[l * 4 + m];
            EXPECT_EQ(s.width, std::max(1u, 100u >> m));
            EXPECT_EQ(s.height, std::max(1u, 60u >> m));
            EXPECT_EQ(s.depth, 1u);
            EXPECT_EQ(s.format_id, vkp_format_from_vk(VK_FORMAT_R8G8B8A8_UNORM));
            EXPECT_EQ(s.planes[0].address % r.alignment, 0u);
            EXPECT_GE(s.planes[0].address, previous_end) << "level " << m << " layer " << l;
            EXPECT_GE(uint64_t(s.planes[0].slice_size), uint64_t(s.width) * s.height * 4);
            previous_end = s.planes[0].address + s.planes[0].slice_size;
            EXPECT_EQ(s.planes[1].address, 0u);
            EXPECT_EQ(s.tile_buffer_address, 0u);
        }
    EXPECT_LE(previous_end, r.size);
    vkDestroyImage(device, image, nullptr);

    /* Linear rows are whole rows of texels, reported as the row pitch. */
    image = create(info(VK_FORMAT_R8G8B8A8_UNORM, 100, 60, VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                        VK_IMAGE_TILING_LINEAR));
    VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    VkSubresourceLayout layout = {};
    vkGetImageSubresourceLayout(device, image, &sub, &layout);
    EXPECT_EQ(layout.offset, 0u);
    EXPECT_GE(layout.rowPitch, 400u);
    EXPECT_GE(layout.size, layout.rowPitch * 59 + 400);
    vkDestroyImage(device, image, nullptr);

    /* A depth of 0 counts as 1. */
    i = info(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, VK_IMAGE_USAGE_SAMPLED_BIT);
    i.extent.depth = 0;
    image = create(i);
    EXPECT_EQ(img(image)->tmpl.depth, 1u);
    EXPECT_EQ(img(image)->surfaces[0].depth, 1u);
    vkDestroyImage(device, image, nullptr);
}

/* A single-level colour attachment whose 16 x 16 block fits gets one tile
 * buffer per layer for its first six layers, after the surfaces. */
TEST_F(vk_image, tile_buffers)
{
    VkImageCreateInfo i = info(VK_FORMAT_R8G8B8A8_UNORM, 1920, 1080,
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    i.arrayLayers = 8;
    VkImage image = create(i);
    const vkp_image *p = img(image);
    const uint64_t last_surface_end = p->surfaces[7].planes[0].address +
                                      p->surfaces[7].planes[0].slice_size;
    uint64_t expected = (last_surface_end + 7) & ~uint64_t(7);
    for (uint32_t l = 0; l < 8; ++l) {
        const vkp_surface_record &s = p->surfaces[l];
        if (l >= 6) {
            EXPECT_EQ(s.tile_buffer_address, 0u) << l;
            continue;
        }
        EXPECT_EQ(s.tile_buffer_address, expected) << l;
        EXPECT_EQ(s.tile_buffer_row_stride, 960u);
        expected += 65288;   /* (120 x 68 + 1) words of 8 bytes */
    }
    EXPECT_EQ(requirements(image).size, expected);
    vkDestroyImage(device, image, nullptr);

    /* No tile buffer with more levels, more samples or a transient usage. */
    struct c { uint32_t levels; VkSampleCountFlagBits samples; VkImageUsageFlags extra; };
    const c none[] = { { 2, VK_SAMPLE_COUNT_1_BIT, 0 }, { 1, VK_SAMPLE_COUNT_4_BIT, 0 },
                       { 1, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT } };
    for (const c &x : none) {
        i = info(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | x.extra);
        i.mipLevels = x.levels;
        i.samples = x.samples;
        image = create(i);
        for (uint64_t k = 0; k < img(image)->surface_count; ++k)
            EXPECT_EQ(img(image)->surfaces[k].tile_buffer_address, 0u);
        vkDestroyImage(device, image, nullptr);
    }
}

TEST_F(vk_image, memory_requirements)
{
    struct c { VkImageUsageFlags usage; uint32_t types; };
    const c cases[] = {
        { VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT, 4 },
        { VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT, 4 },
        { VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 3 },
        { VK_IMAGE_USAGE_SAMPLED_BIT, 3 },
    };
    for (const c &x : cases) {
        const VkFormat format = (x.usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)
                                    ? VK_FORMAT_D24_UNORM_S8_UINT
                                    : VK_FORMAT_R8G8B8A8_UNORM;
        VkImage image = create(info(format, 64, 64, x.usage));
        const VkMemoryRequirements r = requirements(image);
        EXPECT_EQ(r.memoryTypeBits, x.types) << x.usage;

        VkMemoryDedicatedRequirements dedicated = {};
        dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
        dedicated.prefersDedicatedAllocation = VK_TRUE;
        dedicated.requiresDedicatedAllocation = VK_TRUE;
        VkMemoryRequirements2 r2 = {};
        r2.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
        r2.pNext = &dedicated;
        VkImageMemoryRequirementsInfo2 ri = {};
        ri.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
        ri.image = image;
        vkGetImageMemoryRequirements2KHR(device, &ri, &r2);
        EXPECT_EQ(memcmp(&r2.memoryRequirements, &r, sizeof(r)), 0);
        EXPECT_EQ(dedicated.prefersDedicatedAllocation, VK_FALSE);
        EXPECT_EQ(dedicated.requiresDedicatedAllocation, VK_FALSE);

        uint32_t count = 7;
        vkGetImageSparseMemoryRequirements(device, image, &count, nullptr);
        EXPECT_EQ(count, 0u);
        VkImageSparseMemoryRequirementsInfo2 si = {};
        si.sType = VK_STRUCTURE_TYPE_IMAGE_SPARSE_MEMORY_REQUIREMENTS_INFO_2;
        si.pNext = &dedicated;   /* any chain: the count is still written */
        si.image = image;
        count = 7;
        vkGetImageSparseMemoryRequirements2KHR(device, &si, &count, nullptr);
        EXPECT_EQ(count, 0u);
        vkDestroyImage(device, image, nullptr);
    }
}

/* Binding adds the memory's address and offset once; the first word of each
 * tile buffer (at the bind offset plus the buffer's offset) is cleared. */
TEST_F(vk_image, bind_clears_tile_words_at_the_offset)
{
    VkImageCreateInfo i = info(VK_FORMAT_R8G8B8A8_UNORM, 64, 32,
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    i.arrayLayers = 2;
    VkImage image = create(i);
    const VkMemoryRequirements r = requirements(image);
    const uint64_t offset = r.alignment;
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = offset + r.size;
    ai.memoryTypeIndex = 0;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateMemory(device, &ai, nullptr, &memory), VK_SUCCESS);
    void *data = nullptr;
    ASSERT_EQ(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &data), VK_SUCCESS);
    memset(data, 0xA5, ai.allocationSize);

    std::vector<vkp_surface_record> before(img(image)->surfaces, img(image)->surfaces + 2);
    ASSERT_EQ(vkBindImageMemory(device, image, memory, offset), VK_SUCCESS);
    const uint64_t base =
        vkp_gpu_allocation_address(&vkp_device_memory_from_handle(memory)->allocation) + offset;
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (uint32_t l = 0; l < 2; ++l) {
        const vkp_surface_record &s = img(image)->surfaces[l];
        ASSERT_NE(before[l].tile_buffer_address, 0u);
        EXPECT_EQ(s.planes[0].address, base + before[l].planes[0].address);
        EXPECT_EQ(s.tile_buffer_address, base + before[l].tile_buffer_address);
        const uint8_t *word = bytes + offset + before[l].tile_buffer_address;
        for (int b = 0; b < 8; ++b)
            EXPECT_EQ(word[b], 0u) << "layer " << l;
        EXPECT_EQ(word[8], 0xA5u);   /* only the first word */
    }
    EXPECT_EQ(bytes[offset - 1], 0xA5u);

    /* The subresource layout reads offsets from the first surface, bound or
     * not. */
    VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1 };
    VkSubresourceLayout layout = {};
    vkGetImageSubresourceLayout(device, image, &sub, &layout);
    EXPECT_EQ(layout.offset, before[1].planes[0].address);
    EXPECT_EQ(layout.size, before[1].planes[0].slice_size);
    EXPECT_EQ(layout.rowPitch, before[1].planes[0].row_stride);
    vkUnmapMemory(device, memory);
    vkDestroyImage(device, image, nullptr);
    vkFreeMemory(device, memory, nullptr);
}

/* A tile word that cannot be mapped fails the bind and leaves every record
 * processed so far without an address; later binds of the batch are not
 * made. */
TEST_F(vk_image, failed_tile_word_map_undoes_the_bind)
{
    VkImageCreateInfo i = info(VK_FORMAT_R8G8B8A8_UNORM, 64, 32,
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    i.arrayLayers = 3;
    VkImage image = create(i);
    VkImage other = create(i);
    const VkMemoryRequirements r = requirements(image);
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = r.size;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateMemory(device, &ai, nullptr, &memory), VK_SUCCESS);
    const uint64_t second_tile = img(image)->surfaces[1].tile_buffer_address;
    const uint64_t other_plane = img(other)->surfaces[0].planes[0].address;
    static uint64_t refused_offset;
    refused_offset = second_tile;
    vkp_gpu_map_refuse = [](uint64_t offset, uint64_t) { return int(offset == refused_offset); };
    VkBindImageMemoryInfo binds[2] = {};
    for (int b = 0; b < 2; ++b) {
        binds[b].sType = VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO;
        binds[b].image = b ? other : image;
        binds[b].memory = memory;
    }
    EXPECT_EQ(vkBindImageMemory2KHR(device, 2, binds), VK_ERROR_OUT_OF_HOST_MEMORY);
    for (uint32_t l = 0; l < 2; ++l) {
        EXPECT_EQ(img(image)->surfaces[l].planes[0].address, 0u) << l;
        EXPECT_EQ(img(image)->surfaces[l].tile_buffer_address, 0u) << l;
    }
    EXPECT_NE(img(image)->surfaces[2].tile_buffer_address, 0u);   /* not reached */
    EXPECT_EQ(img(other)->surfaces[0].planes[0].address, other_plane);
    vkDestroyImage(device, image, nullptr);
    vkDestroyImage(device, other, nullptr);
    vkFreeMemory(device, memory, nullptr);
}

/* Two-plane YCbCr: plane 1 follows plane 0 in the one surface and is found
 * through the plane aspect; binding moves both planes. */
TEST_F(vk_image, ycbcr_planes)
{
    VkImage image = create(info(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 64, 32,
                                VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_TILING_LINEAR));
    const vkp_surface_record &s = img(image)->surfaces[0];
    EXPECT_EQ(s.planes[0].address, 0u);
    EXPECT_GE(s.planes[1].address, s.planes[0].slice_size);
    EXPECT_EQ(s.planes[2].address, 0u);
    EXPECT_EQ(s.planes[2].slice_size, 0u);
    VkImageSubresource sub = { VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0 };
    VkSubresourceLayout layout = {};
    vkGetImageSubresourceLayout(device, image, &sub, &layout);
    EXPECT_EQ(layout.offset, s.planes[1].address);
    EXPECT_EQ(layout.size, s.planes[1].slice_size);
    EXPECT_LE(layout.offset + layout.size, requirements(image).size);

    const uint64_t plane1 = s.planes[1].address;
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = requirements(image).size;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateMemory(device, &ai, nullptr, &memory), VK_SUCCESS);
    ASSERT_EQ(vkBindImageMemory(device, image, memory, 0), VK_SUCCESS);
    const uint64_t base =
        vkp_gpu_allocation_address(&vkp_device_memory_from_handle(memory)->allocation);
    EXPECT_EQ(s.planes[0].address, base);
    EXPECT_EQ(s.planes[1].address, base + plane1);
    vkGetImageSubresourceLayout(device, image, &sub, &layout);
    EXPECT_EQ(layout.offset, plane1);
    vkDestroyImage(device, image, nullptr);
    vkFreeMemory(device, memory, nullptr);
}

/* Bad input is refused with a clear result and leaves nothing allocated. */
TEST_F(vk_image, refusals_allocate_nothing)
{
    VkExternalMemoryImageCreateInfo external = {};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkImageCreateInfo big3d = info(VK_FORMAT_R32G32B32A32_SFLOAT, 16384, 16384,
                                   VK_IMAGE_USAGE_SAMPLED_BIT);
    big3d.imageType = VK_IMAGE_TYPE_3D;
    big3d.extent.depth = 16384;
    VkImageCreateInfo many = info(VK_FORMAT_R32G32B32A32_SFLOAT, 16384, 16384,
                                  VK_IMAGE_USAGE_SAMPLED_BIT);
    many.arrayLayers = 1u << 20;
    struct c { const char *what; VkImageCreateInfo info; VkResult result; };
    std::vector<c> cases = {
        { "undefined format", info(VK_FORMAT_UNDEFINED, 16, 16, VK_IMAGE_USAGE_SAMPLED_BIT),
          VK_ERROR_FORMAT_NOT_SUPPORTED },
        { "format without a row", info(VK_FORMAT_B8G8R8_USCALED, 16, 16, VK_IMAGE_USAGE_SAMPLED_BIT),
          VK_ERROR_FORMAT_NOT_SUPPORTED },
        { "YCbCr without content",
          info(VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16, 16, 16,
               VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_TILING_LINEAR),
          VK_ERROR_FORMAT_NOT_SUPPORTED },
        { "slice beyond 32 bits", big3d, VK_ERROR_OUT_OF_DEVICE_MEMORY },
        { "size beyond the address space", many, VK_ERROR_OUT_OF_DEVICE_MEMORY },
        { "external memory", info(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, VK_IMAGE_USAGE_SAMPLED_BIT),
          VK_ERROR_INVALID_EXTERNAL_HANDLE },
    };
    cases.back().info.pNext = &external;
    for (const c &x : cases) {
        vk_counting_allocator call;
        const VkAllocationCallbacks callbacks = call.callbacks();
        VkImage image = reinterpret_cast<VkImage>(uint64_t(0x99));
        EXPECT_EQ(vkCreateImage(device, &x.info, &callbacks, &image), x.result) << x.what;
        EXPECT_EQ(image, reinterpret_cast<VkImage>(uint64_t(0x99))) << x.what;
        EXPECT_TRUE(call.live.empty()) << x.what;
        EXPECT_FALSE(call.bad_free) << x.what;
    }
}

/* Every host allocation of a creation can fail: the creation returns
 * VK_ERROR_OUT_OF_HOST_MEMORY with nothing left. Destruction frees through
 * the creation callbacks, whatever callbacks it is given. */
TEST_F(vk_image, host_allocation_failures_and_destroy_callbacks)
{
    VkImageCreateInfo i = info(VK_FORMAT_R8G8B8A8_UNORM, 32, 32,
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    i.mipLevels = 2;
    i.arrayLayers = 2;
    vk_counting_allocator call;
    VkAllocationCallbacks callbacks = call.callbacks();
    VkImage image = create(i, VK_SUCCESS, &callbacks);
    const uint32_t steps = call.allocations;
    EXPECT_EQ(steps, 2u);   /* the record and its surfaces */
    for (const auto &h : call.history)
        EXPECT_EQ(h.scope, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    vk_counting_allocator other;
    const VkAllocationCallbacks other_callbacks = other.callbacks();
    vkDestroyImage(device, image, &other_callbacks);
    EXPECT_TRUE(call.live.empty());
    EXPECT_EQ(other.frees, 0u);
    vkDestroyImage(device, VK_NULL_HANDLE, nullptr);

    for (uint32_t step = 1; step <= steps; ++step) {
        call = vk_counting_allocator();
        call.fail_at = step;
        callbacks = call.callbacks();
        image = reinterpret_cast<VkImage>(uint64_t(0x99));
        EXPECT_EQ(vkCreateImage(device, &i, &callbacks, &image), VK_ERROR_OUT_OF_HOST_MEMORY)
            << step;
        EXPECT_EQ(image, reinterpret_cast<VkImage>(uint64_t(0x99)));
        EXPECT_TRUE(call.live.empty()) << step;
        EXPECT_FALSE(call.bad_free);
    }
}
