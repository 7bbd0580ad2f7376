/* Format classes and capabilities: the id predicates, the 16 x 16 block
 * test, the physical-device format queries against the capability table,
 * and the image-format support test with its mutable-format, extended-usage
 * and block-texel paths. */
#include <string.h>

#include "vulkan/tests/vk_test_util.h"

namespace {

// Expected capabilities of one format. There is one features word because the test holds optimal
// and linear tiling to the same value; samples is a mask of VkSampleCountFlagBits values, not a
// count.
struct feature_row {
    VkFormat format;
    const char *name;
    uint32_t features, buffer, samples;
};

// The included list calls VKP_FEATURES once per format. The macro pastes name onto VK_FORMAT_ for
// the enum value and stringizes it for failure messages, so an entry gives the bare suffix, such
// as R8_UNORM. The macro has to be defined before the include and is dropped right after it.
const feature_row feature_rows[] = {
#define VKP_FEATURES(name, features, buffer, samples) \
    { VK_FORMAT_##name, #name, features, buffer, samples },
#include "vulkan/tests/vk_format_features.def"
#undef VKP_FEATURES
};

// Gives each test its own instance and physical device on top of the base fixture. Tests that call
// only the vkp_ helpers use it too, although they never touch pd.
class vk_format : public vk_sim_test {
protected:
    // Both handles start as null so that TearDown has a defined value to pass on when SetUp stops
    // early.
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice pd = VK_NULL_HANDLE;

    void SetUp() override
    {
        // The base set-up runs before the first Vulkan call, and TearDown undoes the two steps in
        // the opposite order.
        vk_sim_test::SetUp();
        instance = create_instance();
        // A fatal failure here returns from SetUp before pd is fetched. GoogleTest then skips the
        // test body but still runs TearDown.
        ASSERT_NE(instance, nullptr);
        pd = physical_device(instance);
    }
    void TearDown() override
    {
        // Vulkan accepts a null instance here, so this also holds after a failed SetUp. The
        // instance goes first, while what the base fixture set up is still in place.
        vkDestroyInstance(instance, nullptr);
        vk_sim_test::TearDown();
    }

    /* The query's result; `props` as the query left it over a 0xA5 canary. */
    VkResult image_props(VkFormat format, VkImageType type, VkImageTiling tiling,
                         VkImageUsageFlags usage, VkImageCreateFlags flags,
                         VkImageFormatProperties *props)
    {
        // The fill lets a caller tell three outcomes apart: real values, fields cleared to 0x00 by
        // a refusal, and fields not written at all, which still read 0xA5.
        memset(props, 0xA5, sizeof(*props));
        return vkGetPhysicalDeviceImageFormatProperties(pd, format, type, tiling, usage, flags,
                                                        props);
    }
};

// True if each of the n bytes at p equals v, and also when n is 0. It looks at raw bytes, so
// padding would count; the structures passed here consist of 32-bit fields, plus one aligned
// 64-bit size, and have none.
bool all_bytes(const void *p, size_t n, uint8_t v)
{
    for (size_t i = 0; i < n; ++i)
        if (static_cast<const uint8_t *>(p)[i] != v)
            return false;
    return true;
}

} // namespace

TEST_F(vk_format, format_properties_match_the_capability_table)
{
    // Each expectation prints the row's name, and none is fatal, so one run reports every format
    // that disagrees with the list.
    for (const feature_row &r : feature_rows) {
        VkFormatProperties p;
        // Without the fill, a field the query forgot to write could match by luck from old stack
        // contents.
        memset(&p, 0xA5, sizeof(p));
        vkGetPhysicalDeviceFormatProperties(pd, r.format, &p);
        EXPECT_EQ(p.optimalTilingFeatures, r.features) << r.name;
        EXPECT_EQ(p.linearTilingFeatures, r.features) << r.name;
        EXPECT_EQ(p.bufferFeatures, r.buffer) << r.name;
        // VkFormatProperties carries no sample counts, so this column is checked directly in the
        // driver's table. That table is indexed by the internal id, hence the conversion from the
        // VkFormat value first.
        EXPECT_EQ(vkp_format_table[vkp_format_from_vk(r.format)].sample_counts, r.samples)
            << r.name;

        // The extended query has to report the same as the plain one. Zeroing the structure also
        // leaves pNext null, which ends the chain.
        VkFormatProperties2 p2 = {};
        p2.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2;
        vkGetPhysicalDeviceFormatProperties2KHR(pd, r.format, &p2);
        // A byte comparison works because VkFormatProperties is three 32-bit flag words without
        // padding.
        EXPECT_EQ(memcmp(&p2.formatProperties, &p, sizeof(p)), 0) << r.name;
    }
    /* Values without a row report nothing. */
    for (uint32_t v : { 185u, 1000054000u, 1000156034u, 0x7FFFFFFFu }) {
        VkFormatProperties p;
        // With the fill in place, an all-zero result proves that the query wrote the structure,
        // and did not merely return early.
        memset(&p, 0xA5, sizeof(p));
        vkGetPhysicalDeviceFormatProperties(pd, (VkFormat)v, &p);
        EXPECT_TRUE(all_bytes(&p, sizeof(p), 0)) << v;
    }
}

TEST_F(vk_format, id_predicates)
{
    // Arguments are the format id and the plane index. Id 235 has two planes, so index 2 is past
    // the end and gives 0, while index 1 gives the format of its second plane. Id 40 has a single
    // plane and comes back unchanged even for index 1. An id outside the known range, 300, gives
    // 0.
    EXPECT_EQ(vkp_format_plane_format(235, 2), 0u);
    EXPECT_EQ(vkp_format_plane_format(235, 1), 19u);
    EXPECT_EQ(vkp_format_plane_format(236, 2), 12u);
    EXPECT_EQ(vkp_format_plane_format(40, 1), 40u);
    EXPECT_EQ(vkp_format_plane_format(300, 0), 0u);
    // A plane is recognised when its bit stands alone in the low byte. PLANE_1 with COLOR is 0x20
    // | 0x01 = 0x21, which matches no plane and falls back to index 0.
    EXPECT_EQ(vkp_aspect_plane_index(VK_IMAGE_ASPECT_PLANE_1_BIT | VK_IMAGE_ASPECT_COLOR_BIT), 0u);
    EXPECT_EQ(vkp_aspect_plane_index(VK_IMAGE_ASPECT_PLANE_1_BIT), 1u);
    // PLANE_2 is 0x40, so the argument is 0x140; the 0x100 lies above the low byte and does not
    // disturb the match.
    EXPECT_EQ(vkp_aspect_plane_index(VK_IMAGE_ASPECT_PLANE_2_BIT | 0x100), 2u);
    EXPECT_EQ(vkp_aspect_plane_index(VK_IMAGE_ASPECT_PLANE_0_BIT), 0u);

    // Pairs of id and bit depth, placed on both sides of each change: 232 to 238 give 8, 239 to
    // 248 give 10, 249 to 258 give 12 and 259 to 265 give 16. Ids 231 and 266 sit just outside the
    // YCbCr range and give 0.
    static const uint32_t depths[][2] = { { 231, 0 }, { 232, 8 },  { 238, 8 },  { 239, 10 },
                                          { 248, 10 }, { 249, 12 }, { 258, 12 }, { 259, 16 },
                                          { 265, 16 }, { 266, 0 } };
    for (const auto &d : depths)
        EXPECT_EQ(vkp_format_ycbcr_bit_depth(d[0]), d[1]) << d[0];
    // Pairs of id and plane count. Unlike the bit depth, the count is never 0 here: a format that
    // is not YCbCr, such as 40, and the id past the range, 266, both report one plane.
    static const uint32_t planes[][2] = { { 232, 1 }, { 234, 3 }, { 235, 2 }, { 238, 3 },
                                          { 239, 1 }, { 261, 3 }, { 262, 2 }, { 40, 1 },
                                          { 266, 1 } };
    for (const auto &p : planes)
        EXPECT_EQ(vkp_format_plane_count(p[0]), p[1]) << p[0];

    // The predicates are compared with exactly 0 or 1, so returning some other nonzero value for
    // true would fail.
    struct ds_case { vkp_format_id id; uint32_t any, depth, stencil; };
    // Depth/stencil ids lie in two separate groups, and the rows probe the edges of both: 148 and
    // 156 fall outside the first, 224 outside the second. In each row, any is 1 exactly when depth
    // or stencil is. Ids 152 and 223 have stencil without depth, which catches code that takes
    // every member for a depth format.
    static const ds_case ds[] = { { 148, 0, 0, 0 }, { 149, 1, 1, 0 }, { 152, 1, 0, 1 },
                                  { 153, 1, 1, 1 }, { 154, 1, 1, 1 }, { 156, 0, 0, 0 },
                                  { 219, 1, 1, 0 }, { 221, 1, 1, 1 }, { 222, 1, 1, 0 },
                                  { 223, 1, 0, 1 }, { 224, 0, 0, 0 }, { 300, 0, 0, 0 } };
    for (const ds_case &c : ds) {
        EXPECT_EQ(vkp_format_is_depth_stencil(c.id), c.any) << c.id;
        EXPECT_EQ(vkp_format_has_depth(c.id), c.depth) << c.id;
        EXPECT_EQ(vkp_format_has_stencil(c.id), c.stencil) << c.id;
    }

    /* Independent lists that must agree: integer formats are the ones with
     * an integer class; sRGB formats are the rows with the sRGB bit (but for
     * the X8 rows, which pack and sample without encoding). */
    for (vkp_format_id id = 0; id < VKP_FORMAT_COUNT + 2; ++id) {
        // The loop runs on to VKP_FORMAT_COUNT and the id after it, so the predicates also have to
        // give an answer for ids past the last format.
        EXPECT_EQ(vkp_format_is_integer(id), vkp_format_class(id) != 0 ? 1u : 0u) << id;
        // A value of 0 marks an id without a hardware row. There is no sRGB bit to compare with
        // then, so the check below is skipped for it.
        const uint32_t hw = vkp_format_hw_format(id);
        if (hw != 0 && !(id >= 228 && id <= 231)) {
            // Bit 20 of the hardware word is the sRGB flag; shifting and masking brings it to the
            // 0 or 1 that the predicate returns.
            EXPECT_EQ(vkp_format_is_srgb(id), (hw >> 20) & 1u) << id;
        }
        // From here on the expected ranges are written out as numbers, so renumbering the format
        // ids means updating them by hand. The YCbCr sets are nested: 232 to 265 are YCbCr, 232 to
        // 237 supported, 232 and 233 packed 4:2:2, 234 and 235 4:2:0.
        EXPECT_EQ(vkp_format_is_compressed(id), id >= 156 && id <= 213 ? 1u : 0u) << id;
        EXPECT_EQ(vkp_format_is_ycbcr(id), id >= 232 && id <= 265 ? 1u : 0u) << id;
        EXPECT_EQ(vkp_format_is_supported_ycbcr(id), id >= 232 && id <= 237 ? 1u : 0u) << id;
        EXPECT_EQ(vkp_format_is_ycbcr_packed_422(id), id == 232 || id == 233 ? 1u : 0u) << id;
        EXPECT_EQ(vkp_format_is_ycbcr_420(id), id == 234 || id == 235 ? 1u : 0u) << id;
    }
    // The loop passes over this id because its hardware word is 0, so the sRGB answer is checked
    // here by itself.
    EXPECT_EQ(vkp_format_is_srgb(39), 1u); /* B8G8R8_SRGB: empty row, still sRGB */
}

TEST_F(vk_format, block16_fits)
{
    // The base usage that fits. Rows below take a bit away or add one to show which changes make
    // the test refuse.
    const uint32_t colour = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    struct fit_case { vkp_format_id id; uint32_t selector, usage, levels, samples, depth, fits; };
    // Most refusals differ from a fitting row in one argument, so a failure points at one rule. A
    // 16 x 16 block has 256 texels: at 4 bytes that is 1024 and fits, at 8 bytes it is 2048 and
    // does not. Ids 12 and 40 fit with one level, one sample and depth 1; a second level, four
    // samples or a depth of 2 each turn the answer to 0.
    static const fit_case cases[] = {
        { 40, 0, colour, 1, 1, 1, 1 },  /* 4-byte texels: 1024 bytes */
        { 96, 0, colour, 1, 1, 1, 0 },  /* 8-byte texels: 2048 bytes */
        { 12, 0, colour, 1, 1, 1, 1 },
        { 40, 0, colour, 1, 1, 2, 0 },  /* a depth of 2 never fits */
        { 12, 0, colour, 2, 1, 1, 0 },
        { 12, 0, colour, 1, 4, 1, 0 },
        { 40, 0, VK_IMAGE_USAGE_SAMPLED_BIT, 1, 1, 1, 0 },
        { 40, 0, colour | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT, 1, 1, 1, 0 },
        { 40, 0, colour | 0x100, 1, 1, 1, 1 }, /* only the low byte of usage */
        { 156, 0, colour, 1, 1, 1, 0 }, /* compressed */
        { 40, 2, colour, 1, 1, 1, 0 },  /* 8-bit UNORM in the compressed layout */
        { 41, 1, colour, 1, 1, 1, 1 },
    };
    // The message names the id and selector alone; several rows share both, so compare the
    // expected value and the row order to find the failing one.
    for (const fit_case &c : cases)
        EXPECT_EQ(vkp_format_block16_fits(c.id, c.selector, c.usage, c.levels, c.samples, c.depth),
                  c.fits)
            << "id " << c.id << " selector " << c.selector;
}

TEST_F(vk_format, image_format_properties)
{
    const uint32_t colour = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    // The two flags work as a pair. Extended usage lets an image ask for a usage its own format
    // lacks, and mutable format lets a view of another format supply it; the B8G8R8A8 storage rows
    // show that mutable alone is refused.
    const uint32_t mutable_ext = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT |
                                 VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    // The samples value matters for successful rows only; the loop leaves a refused row before
    // comparing it, and those rows hold 0.
    struct image_case {
        VkFormat format;
        VkImageType type;
        VkImageTiling tiling;
        uint32_t usage, flags;
        VkResult result;
        uint32_t samples;
    };
    // The sample masks add up VkSampleCountFlagBits: 0x1D is 1 + 4 + 8 + 16, and 0xD is 1 + 4 + 8,
    // without 16 for the 128-bit format. Two samples appear in neither. Starting from the first
    // row, adding storage usage, cube compatibility, linear tiling or the 3D type each brings the
    // mask down to 1.
    static const image_case cases[] = {
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, colour, 0,
          VK_SUCCESS, 0x1D },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          colour | VK_IMAGE_USAGE_STORAGE_BIT, 0, VK_SUCCESS, 1 },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, colour,
          VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT, VK_SUCCESS, 1 },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_LINEAR, colour, 0,
          VK_SUCCESS, 1 },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_3D, VK_IMAGE_TILING_OPTIMAL, colour, 0,
          VK_SUCCESS, 1 },
        { VK_FORMAT_R32G32B32A32_SFLOAT, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, colour, 0,
          VK_SUCCESS, 0xD },
        { VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 0, VK_SUCCESS, 0x1D },
        { VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_SAMPLED_BIT, 0, VK_SUCCESS, 1 },
        { VK_FORMAT_R8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 0, VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        { VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, colour,
          0, VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        /* No storage of its own; a view of the same 32-bit class has it. */
        { VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_STORAGE_BIT, 0, VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        { VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_STORAGE_BIT, mutable_ext, VK_SUCCESS, 1 },
        { VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_STORAGE_BIT, VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT,
          VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        /* Every requested bit needs its own candidate. */
        { VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, mutable_ext,
          VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        /* Block-texel views of ASTC 4x4 through R32G32B32A32_UINT. */
        { VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_STORAGE_BIT,
          mutable_ext | VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT, VK_SUCCESS, 1 },
        { VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_STORAGE_BIT,
          VK_IMAGE_CREATE_EXTENDED_USAGE_BIT | VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT,
          VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_SAMPLED_BIT,
          VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT,
          VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        /* Sparse, transient linear, cube on 3D. */
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, colour,
          VK_IMAGE_CREATE_SPARSE_BINDING_BIT, VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, colour,
          VK_IMAGE_CREATE_SPARSE_ALIASED_BIT, VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_LINEAR,
          VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 0,
          VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_3D, VK_IMAGE_TILING_OPTIMAL, colour,
          VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT, VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        /* Formats without an id or a supported YCbCr row. */
        { VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_SAMPLED_BIT, 0, VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        { VK_FORMAT_UNDEFINED, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, 0, 0,
          VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        { VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16, VK_IMAGE_TYPE_2D,
          VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0,
          VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        /* YCbCr: 2D without flags only. */
        { VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_SAMPLED_BIT, 0, VK_SUCCESS, 1 },
        { VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT,
          VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
        { VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_TYPE_3D, VK_IMAGE_TILING_OPTIMAL,
          VK_IMAGE_USAGE_SAMPLED_BIT, 0, VK_ERROR_FORMAT_NOT_SUPPORTED, 0 },
    };
    for (const image_case &c : cases) {
        VkImageFormatProperties p;
        // The query fills p with the canary first, so p needs no initial value and nothing carries
        // over from the previous row.
        const VkResult r = image_props(c.format, c.type, c.tiling, c.usage, c.flags, &p);
        // Identifies the row in any failure below. std::hex stays in force for the rest of the
        // message, so usage and flags print in hex while format and type, written earlier, are
        // decimal.
        SCOPED_TRACE(testing::Message() << "format " << c.format << " type " << c.type
                                        << " usage 0x" << std::hex << c.usage << " flags 0x"
                                        << c.flags);
        // Fatal, because the checks below depend on which outcome was reached. A mismatch ends the
        // whole test, leaving later rows unchecked.
        ASSERT_EQ(r, c.result);
        // These refusals clear the structure. An image type that has no limits behaves differently
        // and is covered in image_limits_by_type.
        if (r != VK_SUCCESS) {
            EXPECT_TRUE(all_bytes(&p, sizeof(p), 0)) << "refusal leaves fields";
            continue;
        }
        EXPECT_EQ(p.sampleCounts, c.samples);
        // This is 2147483648 bytes, or 2 GiB, for every successful row. The ull suffix keeps the
        // shift out of the sign bit of a 32-bit int.
        EXPECT_EQ(p.maxResourceSize, 1ull << 31);
    }
}

TEST_F(vk_format, image_limits_by_type)
{
    struct limit_case {
        VkFormat format;
        VkImageType type;
        VkExtent3D extent;
        uint32_t levels, layers;
    };
    // For the RGBA8 rows the level count is a full mip chain, log2 of the width plus one: 16384 is
    // 2^14 and gives 15, 8192 gives 14, 4096 gives 13. A 3D image has a single layer. The YCbCr
    // row keeps the 2D extent but is held to one level and one layer.
    static const limit_case cases[] = {
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_1D, { 16384, 1, 1 }, 15, 256 },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, { 8192, 8192, 1 }, 14, 256 },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_3D, { 4096, 4096, 4096 }, 13, 1 },
        { VK_FORMAT_G8B8G8R8_422_UNORM, VK_IMAGE_TYPE_2D, { 8192, 8192, 1 }, 1, 1 },
    };
    for (const limit_case &c : cases) {
        VkImageFormatProperties p;
        // Fatal, since the limits mean nothing after a refusal; the message gives the image type,
        // which also labels the checks below.
        ASSERT_EQ(image_props(c.format, c.type, VK_IMAGE_TILING_OPTIMAL,
                              VK_IMAGE_USAGE_SAMPLED_BIT, 0, &p),
                  VK_SUCCESS)
            << c.type;
        EXPECT_EQ(p.maxExtent.width, c.extent.width) << c.type;
        EXPECT_EQ(p.maxExtent.height, c.extent.height) << c.type;
        EXPECT_EQ(p.maxExtent.depth, c.extent.depth) << c.type;
        EXPECT_EQ(p.maxMipLevels, c.levels) << c.type;
        EXPECT_EQ(p.maxArrayLayers, c.layers) << c.type;
    }
    /* An image type without limits is refused and nothing is written. */
    VkImageFormatProperties p;
    // Vulkan's core image types are 0 to 2, so 3 is the first value beyond them.
    EXPECT_EQ(image_props(VK_FORMAT_R8G8B8A8_UNORM, (VkImageType)3, VK_IMAGE_TILING_OPTIMAL,
                          VK_IMAGE_USAGE_SAMPLED_BIT, 0, &p),
              VK_ERROR_FORMAT_NOT_SUPPORTED);
    // The fill made by image_props survives untouched. This is the opposite of the other refusals,
    // which leave zeros, so callers cannot count on cleared fields after every error.
    EXPECT_TRUE(all_bytes(&p, sizeof(p), 0xA5));
}

TEST_F(vk_format, image_format_properties2)
{
    VkSamplerYcbcrConversionImageFormatProperties ycbcr = {};
    ycbcr.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_IMAGE_FORMAT_PROPERTIES;
    // Copied while ycbcr.pNext is still null, so second ends the chain. Moving the copy below the
    // line that links ycbcr would make second point to itself and the chain endless.
    VkSamplerYcbcrConversionImageFormatProperties second = ycbcr;
    // This has room for sType and pNext alone, though its sType names a larger structure. The
    // query has to step over it by pNext; filling it in as that structure would write past its
    // end.
    VkBaseOutStructure unknown = {};
    unknown.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    // The finished chain runs from out to unknown, then ycbcr, then second, so the search has to
    // pass a foreign structure before it meets the one it wants.
    unknown.pNext = reinterpret_cast<VkBaseOutStructure *>(&ycbcr);
    ycbcr.pNext = &second;

    VkPhysicalDeviceImageFormatInfo2 info = {};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
    info.format = VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM;
    info.type = VK_IMAGE_TYPE_2D;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImageFormatProperties2 out = {};
    out.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
    out.pNext = &unknown;
    ASSERT_EQ(vkGetPhysicalDeviceImageFormatProperties2KHR(pd, &info, &out), VK_SUCCESS);
    // YCbCr images have one mip level, as in the limits test.
    EXPECT_EQ(out.imageFormatProperties.maxMipLevels, 1u);
    // The first matching structure receives the count and the search stops there, so the duplicate
    // behind it keeps its 0.
    EXPECT_EQ(ycbcr.combinedImageSamplerDescriptorCount, 1u);
    EXPECT_EQ(second.combinedImageSamplerDescriptorCount, 0u);

    /* Not YCbCr: the chain is left alone. */
    ycbcr.combinedImageSamplerDescriptorCount = 0;
    // The other fields of info and the chain stay as they were, so the format alone accounts for
    // the different result.
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    ASSERT_EQ(vkGetPhysicalDeviceImageFormatProperties2KHR(pd, &info, &out), VK_SUCCESS);
    EXPECT_EQ(out.imageFormatProperties.maxMipLevels, 14u);
    // The count was 1 after the first query and was reset by hand, so a 0 here shows that this
    // query did not write it.
    EXPECT_EQ(ycbcr.combinedImageSamplerDescriptorCount, 0u);

    /* Refusals: zeroed properties, or nothing written for an unknown type. */
    info.flags = VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    EXPECT_EQ(vkGetPhysicalDeviceImageFormatProperties2KHR(pd, &info, &out),
              VK_ERROR_FORMAT_NOT_SUPPORTED);
    // The previous successful query left real limits in these fields, so zeros show that the
    // refusal cleared them.
    EXPECT_TRUE(all_bytes(&out.imageFormatProperties, sizeof(out.imageFormatProperties), 0));
    // The sparse flag has to go first; otherwise it could cause the refusal in place of the image
    // type under test.
    info.flags = 0;
    info.type = (VkImageType)7;
    // The last refusal left zeros, which would not tell a cleared structure from an untouched one,
    // so the canary is laid down again.
    memset(&out.imageFormatProperties, 0xA5, sizeof(out.imageFormatProperties));
    EXPECT_EQ(vkGetPhysicalDeviceImageFormatProperties2KHR(pd, &info, &out),
              VK_ERROR_FORMAT_NOT_SUPPORTED);
    EXPECT_TRUE(all_bytes(&out.imageFormatProperties, sizeof(out.imageFormatProperties), 0xA5));
    // The query may write into the chained structures but must leave the caller's link as it was.
    EXPECT_EQ(out.pNext, &unknown);
}

TEST_F(vk_format, view_compatibility_classes)
{
    struct compat_case { VkFormat a, b; uint32_t compatible; };
    // Equal size is not enough for a match. B5G5R5A1 pairs with itself but not with the 16-bit
    // R8G8, D16 does not pair with R16, and ASTC 5x5 does not pair with 6x5 although both use
    // 16-byte blocks. A multi-planar format pairs with the formats of its planes: the two-plane
    // one takes R8 and R8G8, the three-plane one refuses R8G8.
    static const compat_case cases[] = {
        { VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB, 1 },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_SFLOAT, 1 },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 1 },
        { VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16B16A16_UNORM, 0 },
        { VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_R8G8_UNORM, 1 },
        { VK_FORMAT_B5G5R5A1_UNORM_PACK16, VK_FORMAT_R8G8_UNORM, 0 },
        { VK_FORMAT_B5G5R5A1_UNORM_PACK16, VK_FORMAT_B5G5R5A1_UNORM_PACK16, 1 },
        { VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_FORMAT_R8_UNORM, 1 },
        { VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_FORMAT_R8G8_UNORM, 1 },
        { VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, VK_FORMAT_R8G8_UNORM, 0 },
        { VK_FORMAT_G8B8G8R8_422_UNORM, VK_FORMAT_B8G8R8G8_422_UNORM, 1 },
        { VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK, 1 },
        { VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK, VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK, 0 },
        { VK_FORMAT_ASTC_5x5_SRGB_BLOCK, VK_FORMAT_ASTC_5x5_UNORM_BLOCK, 1 },
        { VK_FORMAT_ASTC_5x5_SRGB_BLOCK, VK_FORMAT_ASTC_6x5_UNORM_BLOCK, 0 },
        { VK_FORMAT_D16_UNORM, VK_FORMAT_R16_UNORM, 0 },
        { VK_FORMAT_R64G64_SFLOAT, VK_FORMAT_R32G32B32A32_UINT, 1 },
    };
    for (const compat_case &c : cases) {
        const vkp_format_id a = vkp_format_from_vk(c.a), b = vkp_format_from_vk(c.b);
        // Both orders are checked because the relation has to be symmetric. Comparing with 0 first
        // accepts any nonzero value as true.
        EXPECT_EQ(vkp_format_view_compatible(a, b) != 0, c.compatible != 0) << c.a << " " << c.b;
        EXPECT_EQ(vkp_format_view_compatible(b, a) != 0, c.compatible != 0) << c.b << " " << c.a;
    }
    // Unlike the relation above, this one has a direction: image is the compressed format and view
    // the uncompressed one.
    struct texel_case { VkFormat image, view; uint32_t compatible; };
    // The view's texel must be as large as the image's block. An ETC2 R8G8B8 block is 8 bytes, so
    // R32G32 matches and the 16-byte R32G32B32A32 does not; ASTC blocks are 16 bytes at any
    // footprint, so 12x12 takes R32G32B32A32. The last two rows fail despite equal sizes, one
    // because the view is compressed and the other because the image is not.
    static const texel_case texel[] = {
        { VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_FORMAT_R32G32_UINT, 1 },
        { VK_FORMAT_EAC_R11_SNORM_BLOCK, VK_FORMAT_R16G16B16A16_SFLOAT, 1 },
        { VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_FORMAT_R32G32B32A32_UINT, 0 },
        { VK_FORMAT_ASTC_12x12_SRGB_BLOCK, VK_FORMAT_R32G32B32A32_UINT, 1 },
        { VK_FORMAT_EAC_R11G11_UNORM_BLOCK, VK_FORMAT_R64G64_UINT, 1 },
        { VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_4x4_SRGB_BLOCK, 0 },
        { VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT, 0 },
    };
    for (const texel_case &c : texel)
        EXPECT_EQ(vkp_format_block_texel_compatible(vkp_format_from_vk(c.image),
                                                    vkp_format_from_vk(c.view)),
                  c.compatible)
            << c.image << " " << c.view;
}
