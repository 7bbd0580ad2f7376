/* Images: layout codes, surface records and their order, tile buffers,
 * memory requirements, binds (tile words cleared, failures undone),
 * subresource layouts, refusals of bad input, and host allocations that come
 * in pairs through the creation callbacks. Image and buffer views: the
 * records each view type lists, the descriptors written at creation, and
 * their failures. */
#include <string.h>

#include <functional>
#include <vector>

#include "vk_test_util.h"

// Exercises image, image view and buffer view creation through the Vulkan entry points, then
// compares the driver's own records with values worked out by hand. Tests usually start from a
// plain 2D create info, change a few fields, create the object and convert its handle to the
// internal record. Surface addresses are offsets until memory is bound and GPU addresses
// afterwards, so tests bind before creating an image view and save any offset they need
// beforehand. Failure paths are driven by a counting allocator that can fail a chosen allocation
// and by a hook that refuses GPU mappings. Cleanup destroys views, then images or buffers, then
// memory.
class vk_image : public vk_device_test {
protected:
    void TearDown() override
    {
        // A fatal assertion returns from a test at once, possibly with the refusal hook still set.
        // It is cleared before the base teardown so that no later mapping is refused by a finished
        // test.
        vkp_gpu_map_refuse = nullptr;
        vk_device_test::TearDown();
    }
    /* Destroying `object` through other callbacks frees through those of
     * its creation (`call`, whose allocations were `steps`), a null handle
     * is ignored; then each of the creation's allocations failing in turn
     * refuses it with the handle left as it was and nothing kept. */
    template <typename Handle, typename Create>
    void expect_allocations_undone(const vk_counting_allocator &call, uint32_t steps, Handle object,
                                   void (*destroy)(VkDevice, Handle, const VkAllocationCallbacks *), Create create)
    {
        // This second allocator exists only to be ignored: the object must be returned to the
        // allocator that created it, so the second one must see no frees at all.
        vk_counting_allocator other;
        const VkAllocationCallbacks other_callbacks = other.callbacks();
        destroy(device, object, &other_callbacks);
        // The object passed in is gone after this point, so callers must not destroy it again.
        EXPECT_TRUE(call.live.empty());
        EXPECT_EQ(other.frees, 0u);
        destroy(device, VK_NULL_HANDLE, nullptr);

        // Steps count from 1, because a fail_at of 0 is how these tests ask for no failure. With
        // two allocations, the first pass fails the object's record and the second fails its
        // surfaces after the record exists, which is the pass that needs an undo.
        for (uint32_t step = 1; step <= steps; ++step) {
            vk_counting_allocator failing;
            failing.fail_at = step;
            const VkAllocationCallbacks callbacks = failing.callbacks();
            // The output starts as a recognisable non-null value that is never dereferenced.
            // Starting from null would hide a creation that wrote null on failure, which these
            // checks also reject.
            Handle made = reinterpret_cast<Handle>(uint64_t(0x99));
            EXPECT_EQ(create(&callbacks, &made), VK_ERROR_OUT_OF_HOST_MEMORY) << step;
            EXPECT_EQ(made, reinterpret_cast<Handle>(uint64_t(0x99)));
            // Whatever was allocated before the failing step must have been given back by the
            // creation itself, since the caller gets no handle through which to free it.
            EXPECT_TRUE(failing.live.empty()) << step;
            EXPECT_FALSE(failing.bad_free);
        }
    }
    // Tests take this as a base and then overwrite levels, layers, samples, flags or type, so each
    // one shows just the fields that matter to it. Tiling is optimal unless a test asks for
    // linear.
    static VkImageCreateInfo info(VkFormat format, uint32_t w, uint32_t h,
                                  VkImageUsageFlags usage,
                                  VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL)
    {
        return vk_image_2d_info(format, w, h, 1, tiling, usage);
    }
    // The check is non-fatal because a fatal gtest assertion can only be used in a function
    // returning void. On an unexpected failure the test continues with the handle still null, so a
    // caller that reads the record should check the handle first.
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
    /* Memory of type 0 bound to the image at offset 0. */
    /* New memory of `size` bytes of the first type; null where refused. */
    VkDeviceMemory allocate(VkDeviceSize size)
    {
        // The memory type index stays zero from the initialiser, which selects the first type. An
        // image whose type bits lack bit 0, such as the transient attachments in
        // memory_requirements, therefore cannot use this helper.
        VkMemoryAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = size;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        // A refusal is recorded as a test failure but does not stop the test, which is why several
        // callers assert that the returned handle is not null before mapping or binding it.
        EXPECT_EQ(vkAllocateMemory(device, &ai, nullptr, &memory), VK_SUCCESS);
        return memory;
    }
    // Sizes the allocation from the image's own requirements, so it must run after the image is
    // created and before any view of it is made. The caller owns the returned memory and frees it
    // after destroying the image.
    VkDeviceMemory bind(VkImage image)
    {
        const VkDeviceMemory memory = allocate(requirements(image).size);
        EXPECT_EQ(vkBindImageMemory(device, image, memory, 0), VK_SUCCESS);
        return memory;
    }
    // Zero initialisation leaves the component mapping as identity and the extension chain empty.
    // The YCbCr test adds its conversion to the chain afterwards.
    static VkImageViewCreateInfo view_info(VkImage image, VkImageViewType type, VkFormat format,
                                           uint32_t base_level, uint32_t levels,
                                           uint32_t base_layer, uint32_t layers,
                                           VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT)
    {
        VkImageViewCreateInfo v = {};
        v.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        v.image = image;
        v.viewType = type;
        v.format = format;
        // The order is that of VkImageSubresourceRange: aspect, first level, level count, first
        // layer, layer count. The counts may be the VK_REMAINING values, which are passed on
        // unresolved.
        v.subresourceRange = { aspect, base_level, levels, base_layer, layers };
        return v;
    }
    static vkp_image_view *view_of(VkImageView v) { return vkp_image_view_from_handle(v); }
    /* The surface payload a texture descriptor points at (the CPU and the
     * GPU see it at the same address). */
    static const uint8_t *payload_of(const vkp_texture_view &t)
    {
        // Words 4 and 5 carry the low and high halves of a 64-bit address. The second is widened
        // before the shift, since shifting a 32-bit word by 32 is undefined.
        const uint64_t a = t.descriptor[4] | uint64_t(t.descriptor[5]) << 32;
        return reinterpret_cast<const uint8_t *>(uintptr_t(a));
    }
    static uint64_t payload_address(const uint8_t *payload, uint32_t record)
    {
        // Payload records are 16 bytes apart and begin with a 64-bit plane address, so record 3 is
        // read from byte 48. Copying the bytes avoids reading a uint64_t through a byte pointer of
        // another type.
        uint64_t a;
        memcpy(&a, payload + 16 * record, 8);
        return a;
    }
};

/* The memory layout each kind of image gets. */
TEST_F(vk_image, layout_codes)
{
    // One row is one image to create, with the layout code its template must carry. Size is the
    // same for all rows, so a difference in code comes from format, usage, tiling, flags, type or
    // sample count.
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
    // The rows start from images that get code 2: 2D, optimal, single-sampled, one of three 8-bit
    // formats and sampled usage alone. The next rows change one thing at a time, such as a
    // transfer destination usage, a mutable format, a 3D type or four samples, and each change
    // drops the code to 1. Linear tiling gives 0.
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
        // Fatal on purpose: the next line reads the driver's record through this handle.
        ASSERT_NE(image, VK_NULL_HANDLE) << x.format;
        EXPECT_EQ(img(image)->tmpl.layout_code, x.code) << x.format << " usage " << x.usage;
        const VkMemoryRequirements r = requirements(image);
        EXPECT_GT(r.size, 0u);
        // Zero is ruled out separately because it would pass the power-of-two test below.
        EXPECT_NE(r.alignment, 0u);
        // A power of two shares no bit with the number below it: 1024 & 1023 is 0, while 1536 &
        // 1535 is 1024 and would fail.
        EXPECT_EQ(r.alignment & (r.alignment - 1), 0u);
        // Code 2 brings demands the other layouts do not have: an alignment of at least 1024, a
        // particular flag value, and a second plane that begins exactly where the first one's
        // slice ends. The image is still unbound, so these addresses are offsets.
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
    // Four levels in each of three layers give the 12 records asserted below.
    i.mipLevels = 4;
    i.arrayLayers = 3;
    VkImage image = create(i);
    const vkp_image *p = img(image);
    // Fatal because the loops index up to record 11.
    ASSERT_EQ(p->surface_count, 12u);
    const VkMemoryRequirements r = requirements(image);
    // The walk goes level first and layer second, which is the order in memory, although the array
    // is indexed layer first. Swapping the loops would make the running end check fail on a
    // correct layout.
    uint64_t previous_end = 0;
    for (uint32_t m = 0; m < 4; ++m)
        for (uint32_t l = 0; l < 3; ++l) {
            // Level 1 of layer 2 is record 2 * 4 + 1 = 9, yet in memory it follows level 1 of
            // layer 1, which is record 5.
            const vkp_surface_record &s = p->surfaces[l * 4 + m];
            // Extents halve and round down, giving widths 100, 50, 25, 12 and heights 60, 30, 15,
            // 7. The lower bound of 1 matches the Vulkan rule that no level shrinks to nothing.
            EXPECT_EQ(s.width, std::max(1u, 100u >> m));
            EXPECT_EQ(s.height, std::max(1u, 60u >> m));
            EXPECT_EQ(s.depth, 1u);
            EXPECT_EQ(s.format_id, vkp_format_from_vk(VK_FORMAT_R8G8B8A8_UNORM));
            // Before a bind the address is an offset from the start of the image, so it must
            // itself be a multiple of the image's alignment for the bound address to be aligned as
            // well.
            EXPECT_EQ(s.planes[0].address % r.alignment, 0u);
            EXPECT_GE(s.planes[0].address, previous_end) << "level " << m << " layer " << l;
            // Four bytes a texel is only the lower bound, 24000 bytes for level 0, because a tiled
            // slice may be padded. The product is widened to 64 bits before comparing.
            EXPECT_GE(uint64_t(s.planes[0].slice_size), uint64_t(s.width) * s.height * 4);
            previous_end = s.planes[0].address + s.planes[0].slice_size;
            // A transfer destination usage keeps this image out of the two-plane layout, and it is
            // no colour attachment, so both the second plane and the tile buffer stay at zero.
            EXPECT_EQ(s.planes[1].address, 0u);
            EXPECT_EQ(s.tile_buffer_address, 0u);
        }
    // The size may exceed the last surface's end through padding but may never fall short of it.
    EXPECT_LE(previous_end, r.size);
    vkDestroyImage(device, image, nullptr);

    /* Linear rows are whole rows of texels, reported as the row pitch. */
    image = create(info(VK_FORMAT_R8G8B8A8_UNORM, 100, 60, VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                        VK_IMAGE_TILING_LINEAR));
    VkImageSubresource sub = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0 };
    VkSubresourceLayout layout = {};
    vkGetImageSubresourceLayout(device, image, &sub, &layout);
    EXPECT_EQ(layout.offset, 0u);
    // 100 texels of 4 bytes make 400 bytes. A larger pitch is accepted, since rows may be padded.
    EXPECT_GE(layout.rowPitch, 400u);
    // The last of the 60 rows need not include its padding, so the bound is 59 full pitches plus
    // 400 bytes of texels. With a pitch of exactly 400 that comes to 24000.
    EXPECT_GE(layout.size, layout.rowPitch * 59 + 400);
    vkDestroyImage(device, image, nullptr);

    /* A depth of 0 counts as 1. */
    i = info(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, VK_IMAGE_USAGE_SAMPLED_BIT);
    // Both the template and the surface record must show the corrected depth, since each is read
    // on its own by other checks.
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
    // Eight layers go past the limit of six, so the same image shows both layers with a tile
    // buffer and layers without one.
    i.arrayLayers = 8;
    VkImage image = create(i);
    const vkp_image *p = img(image);
    // With one level, record 7 is the eighth and last layer, and its end is where the surfaces
    // stop.
    const uint64_t last_surface_end = p->surfaces[7].planes[0].address +
                                      p->surfaces[7].planes[0].slice_size;
    // Rounds up to the next multiple of 8, the size of a tile word: an end of 13 would become 16,
    // and an end of 16 would stay.
    uint64_t expected = (last_surface_end + 7) & ~uint64_t(7);
    for (uint32_t l = 0; l < 8; ++l) {
        const vkp_surface_record &s = p->surfaces[l];
        // Layers 6 and 7 take no space either, so the running offset is left alone for them.
        if (l >= 6) {
            EXPECT_EQ(s.tile_buffer_address, 0u) << l;
            continue;
        }
        EXPECT_EQ(s.tile_buffer_address, expected) << l;
        // 1920 / 16 gives 120 blocks a row, and 120 words of 8 bytes are 960.
        EXPECT_EQ(s.tile_buffer_row_stride, 960u);
        // 1080 / 16 is 67.5, rounded up to 68 rows. That makes 8160 blocks and one extra word,
        // 8161 * 8 = 65288 bytes, and the next layer's buffer follows with no gap.
        expected += 65288;   /* (120 x 68 + 1) words of 8 bytes */
    }
    // The expected offset now stands just after the sixth buffer, and the image's size must end
    // exactly there.
    EXPECT_EQ(requirements(image).size, expected);
    vkDestroyImage(device, image, nullptr);

    /* No tile buffer with more levels, more samples or a transient usage. */
    struct c { uint32_t levels; VkSampleCountFlagBits samples; VkImageUsageFlags extra; };
    // Each row breaks one condition and keeps the others, on an image small enough that size is
    // not the reason. 64 x 64 is smaller than the image above that did get tile buffers.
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

// Checks which memory types an image accepts and that the extended queries agree with the basic
// one. Outputs are filled with wrong values before each call, so a query that writes nothing is
// caught.
TEST_F(vk_image, memory_requirements)
{
    struct c { VkImageUsageFlags usage; uint32_t types; };
    // The expected values are bit masks of type indices: 4 is bit 2, so type 2 alone, and 3 is
    // bits 0 and 1. Only the combination of an attachment with transient usage moves an image to
    // type 2.
    const c cases[] = {
        { VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT, 4 },
        { VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT, 4 },
        { VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 3 },
        { VK_IMAGE_USAGE_SAMPLED_BIT, 3 },
    };
    for (const c &x : cases) {
        // A depth and stencil attachment needs a format with those aspects, so the format follows
        // the usage.
        const VkFormat format = (x.usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)
                                    ? VK_FORMAT_D24_UNORM_S8_UINT
                                    : VK_FORMAT_R8G8B8A8_UNORM;
        VkImage image = create(info(format, 64, 64, x.usage));
        const VkMemoryRequirements r = requirements(image);
        EXPECT_EQ(r.memoryTypeBits, x.types) << x.usage;

        VkMemoryDedicatedRequirements dedicated = {};
        dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
        // Both flags start true so that reading false afterwards proves the query found the
        // chained structure and wrote to it.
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

        // Any nonzero start would do: the zero read back must have been written by the call.
        uint32_t count = 7;
        vkGetImageSparseMemoryRequirements(device, image, &count, nullptr);
        EXPECT_EQ(count, 0u);
        VkImageSparseMemoryRequirementsInfo2 si = {};
        si.sType = VK_STRUCTURE_TYPE_IMAGE_SPARSE_MEMORY_REQUIREMENTS_INFO_2;
        si.pNext = &dedicated;   /* any chain: the count is still written */
        si.image = image;
        // Reset, because the previous call already left a zero here.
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
    // One alignment step is the smallest nonzero offset the image accepts. An offset of 0 would
    // not show whether the bind adds it.
    const uint64_t offset = r.alignment;
    // The allocation must hold the skipped bytes as well as the image.
    const VkDeviceMemory memory = allocate(offset + r.size);
    ASSERT_NE(memory, VK_NULL_HANDLE);
    void *data = nullptr;
    ASSERT_EQ(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &data), VK_SUCCESS);
    // A nonzero pattern makes a cleared byte stand out from one never touched, and it has to be
    // written before the bind does its clearing.
    memset(data, 0xA5, offset + r.size);

    // A copy, not a pointer: the bind rewrites these records in place, and the offsets from before
    // it are needed to work out the expected addresses.
    std::vector<vkp_surface_record> before(img(image)->surfaces, img(image)->surfaces + 2);
    ASSERT_EQ(vkBindImageMemory(device, image, memory, offset), VK_SUCCESS);
    const uint64_t base =
        vkp_gpu_allocation_address(&vkp_device_memory_from_handle(memory)->allocation) + offset;
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (uint32_t l = 0; l < 2; ++l) {
        const vkp_surface_record &s = img(image)->surfaces[l];
        ASSERT_NE(before[l].tile_buffer_address, 0u);
        // Adding the offset exactly once matters. With an offset of 1024 and a plane at 2048, the
        // address is the allocation's start plus 3072, not plus 4096.
        EXPECT_EQ(s.planes[0].address, base + before[l].planes[0].address);
        EXPECT_EQ(s.tile_buffer_address, base + before[l].tile_buffer_address);
        // The mapping starts at the memory, not at the image, so the bind offset is added here
        // again.
        const uint8_t *word = bytes + offset + before[l].tile_buffer_address;
        for (int b = 0; b < 8; ++b)
            EXPECT_EQ(word[b], 0u) << "layer " << l;
        // A 64 x 32 layer has 4 x 2 blocks, so its tile buffer is 9 words or 72 bytes. Byte 8
        // therefore still lies inside the buffer and must keep the pattern.
        EXPECT_EQ(word[8], 0xA5u);   /* only the first word */
    }
    // The last byte before the image belongs to whatever else shares the memory, so a bind must
    // not write to it.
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
    // Three layers let the failure fall in the middle: layer 0 is done, layer 1 fails, layer 2 is
    // still waiting.
    i.arrayLayers = 3;
    VkImage image = create(i);
    VkImage other = create(i);
    const VkMemoryRequirements r = requirements(image);
    const VkDeviceMemory memory = allocate(r.size);
    ASSERT_NE(memory, VK_NULL_HANDLE);
    // The binds use memory offset 0, so the recorded offset of layer 1's tile buffer is also the
    // offset at which the bind will map it.
    const uint64_t second_tile = img(image)->surfaces[1].tile_buffer_address;
    const uint64_t other_plane = img(other)->surfaces[0].planes[0].address;
    // The hook takes a plain function pointer, and only a lambda without captures converts to one.
    // A static variable can be read inside it without being captured.
    static uint64_t refused_offset;
    // Assigned separately because a static initialiser would run only the first time, leaving an
    // old offset if the test is repeated in one process.
    refused_offset = second_tile;
    vkp_gpu_map_refuse = [](uint64_t offset, uint64_t) { return int(offset == refused_offset); };
    VkBindImageMemoryInfo binds[2] = {};
    for (int b = 0; b < 2; ++b) {
        binds[b].sType = VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO;
        // The failing image comes first, so the second entry shows whether the batch stops. Both
        // may name the same memory, as the second bind is never carried out.
        binds[b].image = b ? other : image;
        binds[b].memory = memory;
    }
    EXPECT_EQ(vkBindImageMemory2KHR(device, 2, binds), VK_ERROR_OUT_OF_HOST_MEMORY);
    for (uint32_t l = 0; l < 2; ++l) {
        // Layer 0 had already been given its address when layer 1 failed, so a zero here shows
        // that finished records are undone too, not just the one that failed.
        EXPECT_EQ(img(image)->surfaces[l].planes[0].address, 0u) << l;
        EXPECT_EQ(img(image)->surfaces[l].tile_buffer_address, 0u) << l;
    }
    // Layer 2 keeps the nonzero offset it was given at creation.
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
    // A reference, so the checks after the bind read the updated addresses without fetching the
    // record again.
    const vkp_surface_record &s = img(image)->surfaces[0];
    EXPECT_EQ(s.planes[0].address, 0u);
    // The second plane may start later than the first one's end because of alignment, but never
    // inside it.
    EXPECT_GE(s.planes[1].address, s.planes[0].slice_size);
    // The format has two planes, so the third entry has neither an address nor a size.
    EXPECT_EQ(s.planes[2].address, 0u);
    EXPECT_EQ(s.planes[2].slice_size, 0u);
    VkImageSubresource sub = { VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0 };
    VkSubresourceLayout layout = {};
    vkGetImageSubresourceLayout(device, image, &sub, &layout);
    EXPECT_EQ(layout.offset, s.planes[1].address);
    EXPECT_EQ(layout.size, s.planes[1].slice_size);
    EXPECT_LE(layout.offset + layout.size, requirements(image).size);

    // Saved now, because the bind replaces this offset with a GPU address in the record that s
    // refers to.
    const uint64_t plane1 = s.planes[1].address;
    const VkDeviceMemory memory = allocate(requirements(image).size);
    ASSERT_NE(memory, VK_NULL_HANDLE);
    ASSERT_EQ(vkBindImageMemory(device, image, memory, 0), VK_SUCCESS);
    const uint64_t base =
        vkp_gpu_allocation_address(&vkp_device_memory_from_handle(memory)->allocation);
    EXPECT_EQ(s.planes[0].address, base);
    EXPECT_EQ(s.planes[1].address, base + plane1);
    vkGetImageSubresourceLayout(device, image, &sub, &layout);
    // The reported offset is the same as before the bind, since it is measured from the first
    // surface rather than read from the record directly.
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
    // One slice is 16384 * 16384 texels of 16 bytes, which is exactly 2^32 and one more than a
    // 32-bit slice size can hold.
    big3d.extent.depth = 16384;
    VkImageCreateInfo many = info(VK_FORMAT_R32G32B32A32_SFLOAT, 16384, 16384,
                                  VK_IMAGE_USAGE_SAMPLED_BIT);
    many.arrayLayers = 1u << 20;
    struct c { const char *what; VkImageCreateInfo info; VkResult result; };
    // A row pairs one bad create info with the exact result expected, so a refusal for the wrong
    // reason also fails the test.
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
    // The chain is attached to whichever row is last, so the external memory row has to stay at
    // the end. The chained structure lives in this function and outlasts the calls.
    cases.back().info.pNext = &external;
    for (const c &x : cases) {
        // A new allocator for each row keeps a leak in one case from being reported against the
        // next.
        vk_counting_allocator call;
        const VkAllocationCallbacks callbacks = call.callbacks();
        VkImage image = reinterpret_cast<VkImage>(uint64_t(0x99));
        EXPECT_EQ(vkCreateImage(device, &x.info, &callbacks, &image), x.result) << x.what;
        // The untouched value shows that a refused creation leaves the caller's handle alone.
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
    // Two levels and two layers give four records, yet they must come from a single allocation, so
    // the step count does not grow with the image.
    i.mipLevels = 2;
    i.arrayLayers = 2;
    vk_counting_allocator call;
    VkAllocationCallbacks callbacks = call.callbacks();
    VkImage image = create(i, VK_SUCCESS, &callbacks);
    // Taken from a successful creation, so the failure loop covers as many steps as the code
    // really takes.
    const uint32_t steps = call.allocations;
    EXPECT_EQ(steps, 2u);   /* the record and its surfaces */
    for (const auto &h : call.history)
        EXPECT_EQ(h.scope, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    // The helper destroys the image, so this test does not. The lambda repeats the same creation
    // with each failing allocator.
    expect_allocations_undone(call, steps, image, vkDestroyImage,
                              [&](const VkAllocationCallbacks *a, VkImage *out) {
                                  return vkCreateImage(device, &i, a, out);
                              });
}

/* Which of the image's records a view lists, in what order, and how many
 * layer units its descriptors count. */
TEST_F(vk_image, view_surface_lists)
{
    // The first fields describe the image, the next the view, and the last the outcome. Units are
    // what the descriptor counts: a cube is one unit of six layers, and in the other views a unit
    // is one layer.
    struct c {
        const char *what;
        VkImageType type;
        uint32_t depth, levels, layers;
        VkImageCreateFlags flags;
        VkImageViewType view_type;
        uint32_t base_level, level_count, base_layer, layer_count;
        uint32_t expected_levels, expected_units;
        uint32_t first_layer;   /* added to every payload record's address */
    };
    const uint32_t R = VK_REMAINING_MIP_LEVELS;
    // In the third row the image has 8 depth slices but a single array layer, so viewing layer 5
    // selects slice 5. In the last row the remaining layers from layer 1 of 4 resolve to 3, and
    // likewise levels 2, 3 and 4 remain in the fifth row.
    const c cases[] = {
        { "cube array of 12 layers", VK_IMAGE_TYPE_2D, 1, 1, 12,
          VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 0, 1, 0, 12, 1, 2, 0 },
        { "cube of layers 6-11 with 2 levels", VK_IMAGE_TYPE_2D, 1, 2, 12,
          VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT, VK_IMAGE_VIEW_TYPE_CUBE, 0, 2, 6, 6, 2, 1, 0 },
        { "2D view of layer 5 of a 3D image", VK_IMAGE_TYPE_3D, 8, 1, 1,
          VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 5, 1, 1, 1, 5 },
        { "3D view", VK_IMAGE_TYPE_3D, 8, 2, 1, 0, VK_IMAGE_VIEW_TYPE_3D, 0, 2, 0, 1, 2, 1, 0 },
        { "remaining levels from level 2 of 5", VK_IMAGE_TYPE_2D, 1, 5, 1, 0,
          VK_IMAGE_VIEW_TYPE_2D, 2, R, 0, 1, 3, 1, 0 },
        { "array of layers 1-3 with 3 levels", VK_IMAGE_TYPE_2D, 1, 3, 4, 0,
          VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, 3, 1, VK_REMAINING_ARRAY_LAYERS, 3, 3, 0 },
    };
    for (const c &x : cases) {
        VkImageCreateInfo i = info(VK_FORMAT_R8G8B8A8_UNORM, 32, 32, VK_IMAGE_USAGE_SAMPLED_BIT |
                                                                      VK_IMAGE_USAGE_STORAGE_BIT);
        i.imageType = x.type;
        i.extent.depth = x.depth;
        i.mipLevels = x.levels;
        i.arrayLayers = x.layers;
        i.flags = x.flags;
        VkImage image = create(i);
        // The view writes plane addresses into its payload when it is created, so the image must
        // be bound first.
        VkDeviceMemory memory = bind(image);
        const vkp_image *im = img(image);
        VkImageView view = VK_NULL_HANDLE;
        const VkImageViewCreateInfo vi = view_info(image, x.view_type, VK_FORMAT_R8G8B8A8_UNORM,
                                                   x.base_level, x.level_count, x.base_layer,
                                                   x.layer_count);
        ASSERT_EQ(vkCreateImageView(device, &vi, nullptr, &view), VK_SUCCESS) << x.what;
        const vkp_image_view_part &v = view_of(view)->part;
        const bool cube = x.view_type == VK_IMAGE_VIEW_TYPE_CUBE ||
                          x.view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
        // Back from units to layers: the cube array's 2 units are 12 layers, while the 2D array's
        // 3 units are 3 layers.
        const uint32_t layers = x.expected_units * (cube ? 6 : 1);
        // A 2D view of a 3D image has only the record of array layer 0 to point at. The slice is
        // chosen by moving the address instead.
        const bool slice = x.type == VK_IMAGE_TYPE_3D && x.view_type == VK_IMAGE_VIEW_TYPE_2D;
        EXPECT_EQ(v.range.level_count, x.expected_levels) << x.what;
        EXPECT_EQ(v.range.layer_count, layers) << x.what;
        // Fatal because the loops below read this many entries.
        ASSERT_EQ(v.surface_count, uint64_t(x.expected_levels) * layers) << x.what;
        /* Entry j + unit x levels is level base + j of the unit's layer,
         * except that the first layer-count entries are the base-level
         * records of the viewed layers. */
        auto record = [&](uint32_t level, uint32_t unit) {
            // For the 2-level cube starting at layer 6, level 1 of unit 3 is record (6 + 3) * 2 +
            // 1 = 19.
            const uint32_t layer = slice ? 0 : x.base_layer + unit;
            return &im->surfaces[uint64_t(layer) * x.levels + x.base_level + level];
        };
        for (uint32_t u = 0; u < layers; ++u)
            for (uint32_t j = 0; j < x.expected_levels; ++j) {
                const uint64_t e = j + uint64_t(u) * x.expected_levels;
                // The same cube has 6 layers and 12 entries. Entries 0 to 5 are the base levels of
                // layers 6 to 11, and entry 7 is unit 3, level 1, record 19. The entries are
                // pointers into the image's own array, so identity is compared and not content.
                EXPECT_EQ(v.surfaces[e], e < layers ? record(0, uint32_t(e)) : record(j, u))
                    << x.what << " entry " << e;
            }
        if (cube && x.expected_units == 2) {
            // With one level per layer, cube 1 begins at layer 6, which is also record 6.
            EXPECT_EQ(v.surfaces[6], &im->surfaces[6]) << "cube 1 starts at entry 6";
        }

        /* Descriptors: layer units, levels, one payload record per entry,
         * each at the entry's plane address moved to the first layer. */
        const vkp_texture_view &t = view_of(view)->descriptors.texture;
        // The field stores the count less one, so two cubes read as 1 and a single cube reads as 0
        // despite its six layers.
        EXPECT_EQ(t.descriptor[6] & 0xFFFF, x.expected_units - 1) << x.what;
        EXPECT_EQ((t.descriptor[2] >> 16) & 0x1F, x.expected_levels - 1) << x.what;
        EXPECT_EQ(t.level_sample[0], x.expected_levels) << x.what;
        // 12 entries take 192 bytes.
        EXPECT_EQ(v.payload.size, 16u * v.surface_count) << x.what;
        const uint8_t *payload = payload_of(t);
        // The descriptor must point at the view's own payload. This is fatal because the loop
        // below reads through the pointer.
        ASSERT_EQ(uint64_t(uintptr_t(payload)), vkp_gpu_allocation_address(&v.payload));
        for (uint32_t u = 0; u < layers; ++u)
            for (uint32_t j = 0; j < x.expected_levels; ++j) {
                // The payload follows the plain order of unit and level throughout, without the
                // exception made for the first entries of the surface list.
                const vkp_plane_layout &p = record(j, u)->planes[0];
                EXPECT_EQ(payload_address(payload, j + u * x.expected_levels),
                          p.address + int64_t(x.first_layer) * p.layer_stride)
                    << x.what << " unit " << u << " level " << j;
            }
        // Width comes from the view's base level: starting at level 2 of a 32-texel image it is 8.
        EXPECT_EQ(v.width, record(0, 0)->width) << x.what;
        EXPECT_NE(view_of(view)->descriptors.storage.buffer, 0u) << x.what;
        // The view holds pointers to the image's records, so it goes before the image.
        vkDestroyImageView(device, view, nullptr);
        vkDestroyImage(device, image, nullptr);
        vkFreeMemory(device, memory, nullptr);
    }
}

/* The words of sampled and storage views: extent, ordering, sample code,
 * block views of compressed images and YCbCr payloads. */
TEST_F(vk_image, view_descriptor_words)
{
    /* A tiled 4-sample 64 x 48 colour image. */
    VkImageCreateInfo i = info(VK_FORMAT_R8G8B8A8_UNORM, 64, 48, VK_IMAGE_USAGE_SAMPLED_BIT |
                                                                  VK_IMAGE_USAGE_STORAGE_BIT);
    i.samples = VK_SAMPLE_COUNT_4_BIT;
    VkImage image = create(i);
    VkDeviceMemory memory = bind(image);
    VkImageView view = VK_NULL_HANDLE;
    VkImageViewCreateInfo vi =
        view_info(image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 1, 0, 1);
    ASSERT_EQ(vkCreateImageView(device, &vi, nullptr, &view), VK_SUCCESS);
    const vkp_view_descriptors &d = view_of(view)->descriptors;
    EXPECT_EQ(d.texture.descriptor[0] & 0xF, 2u);          /* texture */
    EXPECT_EQ((d.texture.descriptor[0] >> 4) & 3, 2u);     /* two-dimensional */
    // Width and height share one word, each stored less one: 63 in the low half and 47 in the high
    // half.
    EXPECT_EQ(d.texture.descriptor[1], 63u | 47u << 16);
    EXPECT_EQ((d.texture.descriptor[2] >> 12) & 0xF, 1u);  /* tiled */
    EXPECT_EQ((d.texture.descriptor[3] >> 13) & 7, 2u);    /* 4 samples */
    EXPECT_EQ(d.texture.level_sample[2], 4u);
    // Four samples at 16 bytes a record make 64 bytes, although the view has just one level and
    // one layer.
    EXPECT_EQ(view_of(view)->part.payload.size, 64u);      /* one record per sample */
    const vkp_plane_layout &p = img(image)->surfaces[0].planes[0];
    const uint8_t *payload = payload_of(d.texture);
    // Samples are stored like layers, one layer stride apart, so sample 3 begins three strides
    // after the plane's address.
    for (uint32_t s = 0; s < 4; ++s)
        EXPECT_EQ(payload_address(payload, s), p.address + int64_t(s) * p.layer_stride) << s;
    // The low six bits of the address give way to a value, 6 for an image here and 5 in the buffer
    // view test. This leaves the address a multiple of 64.
    EXPECT_EQ(d.storage.buffer, (p.address & ~uint64_t(0x3F)) | 6u);
    // The upper half again holds the width less one.
    EXPECT_EQ(d.storage.continuation, 0x20u | 63u << 16);
    EXPECT_EQ(d.storage.height_minus_1, 47u);
    EXPECT_EQ(d.storage.depth_minus_1, 3u);                 /* one layer of 4 samples */
    EXPECT_EQ(d.ycbcr_present, 0u);
    vkDestroyImageView(device, view, nullptr);
    vkDestroyImage(device, image, nullptr);
    vkFreeMemory(device, memory, nullptr);

    /* A block-texel view of a compressed image counts blocks. */
    i = info(VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, 64, 40, VK_IMAGE_USAGE_SAMPLED_BIT);
    // Viewing a compressed image through an uncompressed format needs the mutable and block-view
    // flags, and the block-view flag is what makes this image linear.
    i.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT |
              VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    image = create(i);
    memory = bind(image);
    // An ETC2 RGBA block is 16 bytes, the same as one texel of this format, so one texel of the
    // view stands for one block.
    vi = view_info(image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R32G32B32A32_UINT, 0, 1, 0, 1);
    ASSERT_EQ(vkCreateImageView(device, &vi, nullptr, &view), VK_SUCCESS);
    // Blocks are 4 x 4 texels, so 64 x 40 becomes 16 x 10.
    EXPECT_EQ(view_of(view)->part.width, 16u);
    EXPECT_EQ(view_of(view)->part.height, 10u);
    EXPECT_EQ(view_of(view)->descriptors.texture.descriptor[1], 15u | 9u << 16);
    // The descriptor numbers layouts differently from the image template: a linear image has code
    // 0 there and 2 in this field.
    EXPECT_EQ((view_of(view)->descriptors.texture.descriptor[2] >> 12) & 0xF, 2u); /* linear */
    vkDestroyImageView(device, view, nullptr);
    vkDestroyImage(device, image, nullptr);
    vkFreeMemory(device, memory, nullptr);

    /* A two-plane YCbCr view through a conversion: one 32-byte payload with
     * both planes' addresses. */
    VkSamplerYcbcrConversionCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO;
    ci.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    ci.ycbcrModel = VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_601;
    ci.ycbcrRange = VK_SAMPLER_YCBCR_RANGE_ITU_NARROW;
    ci.chromaFilter = VK_FILTER_LINEAR;
    VkSamplerYcbcrConversion conversion = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateSamplerYcbcrConversionKHR(device, &ci, nullptr, &conversion), VK_SUCCESS);
    image = create(info(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 64, 32, VK_IMAGE_USAGE_SAMPLED_BIT,
                        VK_IMAGE_TILING_LINEAR));
    memory = bind(image);
    // A multi-planar colour view needs its conversion named in the chain, and the conversion's
    // format has to match that of the view.
    VkSamplerYcbcrConversionInfo chained = {};
    chained.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO;
    chained.conversion = conversion;
    vi = view_info(image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 0, 1, 0, 1);
    vi.pNext = &chained;
    ASSERT_EQ(vkCreateImageView(device, &vi, nullptr, &view), VK_SUCCESS);
    const vkp_image_view *yv = view_of(view);
    // The view keeps a pointer into the conversion object and not a copy, so the conversion is
    // destroyed last, after the view.
    EXPECT_EQ(yv->part.conversion,
              &reinterpret_cast<const vkp_ycbcr_conversion *>(conversion)->desc);
    EXPECT_EQ(yv->part.payload.size, 32u);
    const vkp_surface_record &s = img(image)->surfaces[0];
    const uint8_t *yp = payload_of(yv->descriptors.texture);
    uint64_t a0, a1;
    // Each plane has its own 16-byte record, so the second address is at byte 16.
    memcpy(&a0, yp, 8);
    memcpy(&a1, yp + 16, 8);
    EXPECT_EQ(a0, s.planes[0].address);
    EXPECT_EQ(a1, s.planes[1].address);
    EXPECT_EQ(yv->descriptors.ycbcr_present, 0u);   /* descriptor updates set these */
    vkDestroyImageView(device, view, nullptr);
    vkDestroyImage(device, image, nullptr);
    vkFreeMemory(device, memory, nullptr);
    vkDestroySamplerYcbcrConversionKHR(device, conversion, nullptr);
}

/* View creation failures return what they allocated; destruction frees
 * through the creation callbacks whatever it is given. */
TEST_F(vk_image, view_failures_and_destroy_callbacks)
{
    VkImageCreateInfo i = info(VK_FORMAT_R8G8B8A8_UNORM, 32, 32, VK_IMAGE_USAGE_SAMPLED_BIT);
    i.mipLevels = 3;
    i.arrayLayers = 6;   /* 18 records: more than fit in the view's own storage */
    VkImage image = create(i);
    VkDeviceMemory memory = bind(image);
    const VkImageViewCreateInfo vi =
        view_info(image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_FORMAT_R8G8B8A8_UNORM, 0, 3, 0, 6);

    vk_counting_allocator call;
    VkAllocationCallbacks callbacks = call.callbacks();
    VkImageView view = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateImageView(device, &vi, &callbacks, &view), VK_SUCCESS);
    const uint32_t steps = call.allocations;
    // A surface list that fitted in the view's own storage would not need its own allocation. The
    // large range makes all three steps happen, so each can be failed.
    EXPECT_EQ(steps, 3u);   /* the record, its surface list and the temporary list */
    // The temporary list is already returned when creation succeeds, leaving the view's record and
    // its surface list.
    EXPECT_EQ(call.live.size(), 2u);
    // Allocations are recorded in order, so entry 2 is the third one, the temporary list. Its
    // command scope says that it does not outlive the call.
    EXPECT_EQ(call.history[2].scope, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    expect_allocations_undone(call, steps, view, vkDestroyImageView,
                              [&](const VkAllocationCallbacks *a, VkImageView *out) {
                                  return vkCreateImageView(device, &vi, a, out);
                              });

    /* The payload cannot be mapped. */
    vkp_gpu_map_refuse = [](uint64_t, uint64_t) { return 1; };
    // Counters start afresh, and the callbacks are taken again from the new state.
    call = vk_counting_allocator();
    callbacks = call.callbacks();
    EXPECT_EQ(vkCreateImageView(device, &vi, &callbacks, &view), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_TRUE(call.live.empty());
    // Cleared before the bad input cases, which would otherwise run with mappings refused and
    // could fail for that reason.
    vkp_gpu_map_refuse = nullptr;

    /* Bad input: a format without a layout, a range outside the image. */
    struct c { const char *what; VkImageViewCreateInfo info; VkResult result; };
    // Each row starts as a copy of the valid create info and has one field spoiled below, so the
    // refusal can only come from that field.
    c cases[] = {
        { "format without a row", vi, VK_ERROR_FORMAT_NOT_SUPPORTED },
        { "levels beyond the image", vi, VK_ERROR_INITIALIZATION_FAILED },
        { "layers beyond the image", vi, VK_ERROR_INITIALIZATION_FAILED },
    };
    cases[0].info.format = VK_FORMAT_B8G8R8_USCALED;
    // Levels 1 to 3 are asked for, but the image ends at level 2.
    cases[1].info.subresourceRange.baseMipLevel = 1;
    // Six layers from layer 2 would end at 8, past the image's 6.
    cases[2].info.subresourceRange.baseArrayLayer = 2;
    for (const c &x : cases) {
        call = vk_counting_allocator();
        callbacks = call.callbacks();
        view = reinterpret_cast<VkImageView>(uint64_t(0x99));
        EXPECT_EQ(vkCreateImageView(device, &x.info, &callbacks, &view), x.result) << x.what;
        EXPECT_EQ(view, reinterpret_cast<VkImageView>(uint64_t(0x99))) << x.what;
        EXPECT_TRUE(call.live.empty()) << x.what;
    }
    vkDestroyImage(device, image, nullptr);
    vkFreeMemory(device, memory, nullptr);
}

/* Buffer views: the range, the width in texels, and only the descriptors
 * the buffer's usage asks for. */
TEST_F(vk_image, buffer_views)
{
    // The last two fields say which descriptors must be written. The ones not asked for have to
    // stay zero.
    struct c {
        const char *what;
        VkBufferUsageFlags usage;
        VkFormat format;
        VkDeviceSize offset, range;
        uint32_t expected_range;
        bool texture, storage;
    };
    const VkBufferUsageFlags uniform = VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
    const VkBufferUsageFlags storage = VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT;
    const c cases[] = {
        { "RGBA8 range 400", uniform, VK_FORMAT_R8G8B8A8_UNORM, 0, 400, 400, true, false },
        { "storage buffer usage only", VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
          VK_FORMAT_R8G8B8A8_UNORM, 0, 400, 400, false, false },
        { "whole size from offset 256", uniform | storage, VK_FORMAT_R32_UINT, 256,
          VK_WHOLE_SIZE, 768, true, true },
        { "100,000 texels", uniform, VK_FORMAT_R8_UNORM, 0, 100000, 100000, true, false },
        { "storage texels at an unaligned offset", storage, VK_FORMAT_R32_UINT, 260, 512, 512,
          false, true },
    };
    for (const c &x : cases) {
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // A whole-size view needs a fixed buffer size to give a known range: 1024 less the offset
        // of 256 is 768. Otherwise the buffer ends exactly where the view does.
        bi.size = x.range == VK_WHOLE_SIZE ? 1024 : x.offset + x.range;
        bi.usage = x.usage;
        VkBuffer buffer = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateBuffer(device, &bi, nullptr, &buffer), VK_SUCCESS);
        VkMemoryRequirements r = {};
        vkGetBufferMemoryRequirements(device, buffer, &r);
        const VkDeviceMemory memory = allocate(r.size);
        ASSERT_NE(memory, VK_NULL_HANDLE);
        // The buffer's GPU address is read just below and also goes into the view, so the bind
        // comes first.
        ASSERT_EQ(vkBindBufferMemory(device, buffer, memory, 0), VK_SUCCESS);
        const uint64_t address = vkp_buffer_from_handle(buffer)->gpu_address + x.offset;

        VkBufferViewCreateInfo vi = {};
        vi.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
        vi.buffer = buffer;
        vi.format = x.format;
        vi.offset = x.offset;
        vi.range = x.range;
        vk_counting_allocator call;
        const VkAllocationCallbacks callbacks = call.callbacks();
        VkBufferView view = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateBufferView(device, &vi, &callbacks, &view), VK_SUCCESS) << x.what;
        const vkp_buffer_view *v = vkp_buffer_view_from_handle(view);
        EXPECT_EQ(v->kind, VKP_KIND_BUFFER_VIEW);
        EXPECT_EQ(v->buffer, vkp_buffer_from_handle(buffer));
        EXPECT_EQ(v->gpu_address, address) << x.what;
        EXPECT_EQ(v->range, x.expected_range) << x.what;
        // Bytes per texel, from the format stored in the view: 4 for the RGBA8 and R32 rows and 1
        // for R8.
        const uint32_t texel = vkp_format_plane_block_bytes(v->format_id, 0);
        // An all-zero set to compare with, so that a descriptor the usage did not ask for is shown
        // to be left unwritten.
        const vkp_view_descriptors zero = {};
        if (x.texture) {
            const vkp_texture_view &t = v->descriptors.texture;
            EXPECT_EQ((t.descriptor[0] >> 4) & 3, 1u) << x.what;   /* one-dimensional */
            // 400 bytes of RGBA8 are 100 texels, stored as 99. The 100,000 texel row stores 99999,
            // which needs more than 16 bits, so here the width fills the whole word and is not
            // shared with a height.
            EXPECT_EQ(t.descriptor[1], x.expected_range / texel - 1) << x.what;
            EXPECT_EQ((t.descriptor[2] >> 12) & 0xF, 2u) << x.what; /* linear */
            EXPECT_EQ(v->payload.size, 16u) << x.what;
            const uint8_t *payload = payload_of(t);
            EXPECT_EQ(uint64_t(uintptr_t(payload)), vkp_gpu_allocation_address(&v->payload));
            EXPECT_EQ(payload_address(payload, 0), address) << x.what;
        } else {
            EXPECT_EQ(memcmp(&v->descriptors.texture, &zero.texture, sizeof(zero.texture)), 0)
                << x.what;
            // The payload serves only the texture descriptor, so a view without one allocates
            // none.
            EXPECT_EQ(v->payload.size, 0u) << x.what;
        }
        if (x.storage) {
            const vkp_storage_image_view &st = v->descriptors.storage;
            // The address is rounded down to a multiple of 64 and the low bits carry the value 5.
            EXPECT_EQ(st.buffer, (address & ~uint64_t(0x3F)) | 5u) << x.what;
            EXPECT_EQ(st.stride, texel) << x.what;
            // The bytes lost to that rounding are kept here. For a buffer starting on a multiple
            // of 64, offset 260 rounds down to 256 and leaves 4.
            EXPECT_EQ(st.attribute[1] & 0x3F, uint32_t(address & 0x3F)) << x.what;
        } else {
            EXPECT_EQ(memcmp(&v->descriptors.storage, &zero.storage, sizeof(zero.storage)), 0)
                << x.what;
        }
        vkDestroyBufferView(device, view, &callbacks);
        EXPECT_TRUE(call.live.empty()) << x.what;
        vkDestroyBuffer(device, buffer, nullptr);
        vkFreeMemory(device, memory, nullptr);
    }
    // Destroying a null view must do nothing.
    vkDestroyBufferView(device, VK_NULL_HANDLE, nullptr);
}

/* A buffer view whose record or payload mapping fails writes no handle and
 * leaves nothing allocated. */
TEST_F(vk_image, buffer_view_failures)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 256;
    bi.usage = VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateBuffer(device, &bi, nullptr, &buffer), VK_SUCCESS);
    VkBufferViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
    vi.buffer = buffer;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.range = VK_WHOLE_SIZE;
    // The first pass fails the only host allocation tried before the error, and the second lets
    // host memory succeed and refuses the mapping. Both must give the same result.
    for (int failure = 0; failure < 2; ++failure) {
        vk_counting_allocator call;
        // Zero leaves host allocations working, so the second pass reaches the mapping.
        call.fail_at = failure == 0 ? 1 : 0;
        if (failure == 1)
            vkp_gpu_map_refuse = [](uint64_t, uint64_t) { return 1; };
        const VkAllocationCallbacks callbacks = call.callbacks();
        VkBufferView view = reinterpret_cast<VkBufferView>(uint64_t(0x99));
        EXPECT_EQ(vkCreateBufferView(device, &vi, &callbacks, &view), VK_ERROR_OUT_OF_HOST_MEMORY)
            << failure;
        EXPECT_EQ(view, reinterpret_cast<VkBufferView>(uint64_t(0x99)));
        EXPECT_TRUE(call.live.empty()) << failure;
        // Cleared inside the loop, so the hook is off again before the buffer is destroyed.
        vkp_gpu_map_refuse = nullptr;
    }
    vkDestroyBuffer(device, buffer, nullptr);
}
