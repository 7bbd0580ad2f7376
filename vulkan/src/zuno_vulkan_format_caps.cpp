/* Format and image-format capabilities: the format table's feature words as
 * the physical device reports them, and the image-format support test with
 * its view-compatibility classes. */
#include <string.h>

#include "cutils/zuno_cutils_defs.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

/* Texel-size classes of mutable-format views. */
enum : uint32_t {
    // The classes are bit flags because a two-plane format belongs to two of them at once;
    // comparing two formats is then a bitwise AND of their class words.
    VKPP_CLASS_8 = 1u << 0,
    VKPP_CLASS_16 = 1u << 1,
    VKPP_CLASS_24 = 1u << 2,
    VKPP_CLASS_32 = 1u << 3,
    VKPP_CLASS_48 = 1u << 4,
    VKPP_CLASS_64 = 1u << 5,
    VKPP_CLASS_96 = 1u << 6,
    VKPP_CLASS_128 = 1u << 7,
    VKPP_CLASS_192 = 1u << 8,
    VKPP_CLASS_256 = 1u << 9,
};

// An id that matches no range gets 0, which shares no bit with another word. Such ids, for example
// 232 and 233 or the compressed ids 156 to 193, match a different id only through the explicit
// tests in vkp_format_view_compatible.
uint32_t vkpp_size_classes(vkp_format_id id)
{
    if (id == 1 || (id >= 12 && id <= 18) || id == 234 || id == 236 || id == 238)
        return VKPP_CLASS_8;
    if (id == 235 || id == 237) /* two-plane: an R8 and an R8G8 plane */
        return VKPP_CLASS_8 | VKPP_CLASS_16;
    if (id == 2 || id == 3 || id == 6 || id == 7 || id == 8 || id == 10 ||
        (id >= 19 && id <= 25) || (id >= 75 && id <= 81))
        return VKPP_CLASS_16;
    if (id >= 26 && id <= 39)
        return VKPP_CLASS_24;
    if ((id >= 40 && id <= 53) || (id >= 63 && id <= 74) || (id >= 82 && id <= 88) ||
        (id >= 107 && id <= 109) || id == 147 || id == 148)
        return VKPP_CLASS_32;
    if (id >= 89 && id <= 95)
        return VKPP_CLASS_48;
    if ((id >= 96 && id <= 102) || (id >= 114 && id <= 116) || (id >= 131 && id <= 133))
        return VKPP_CLASS_64;
    if (id >= 121 && id <= 123)
        return VKPP_CLASS_96;
    if ((id >= 128 && id <= 130) || (id >= 134 && id <= 136))
        return VKPP_CLASS_128;
    if (id >= 137 && id <= 139)
        return VKPP_CLASS_192;
    if (id >= 140 && id <= 142)
        return VKPP_CLASS_256;
    return 0;
}

/* The block size of an ETC2, EAC or ASTC id in bits; 0 for other ids. */
uint32_t vkpp_block_bits(vkp_format_id id)
{
    // Ids 160 and 161 have 128-bit blocks but lie between 64-bit ids, so the ranges are split
    // around them.
    if ((id >= 156 && id <= 159) || id == 162 || id == 163)
        return 64;
    if ((id >= 160 && id <= 161) || (id >= 164 && id <= 193))
        return 128;
    return 0;
}

/* Whether a feature word covers the usage bits, group by group. */
bool vkpp_covers(uint32_t features, uint32_t usage)
{
    const uint32_t colour = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT |
                            VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    // Transient and input attachments may be colour or depth/stencil, so their group accepts a
    // feature from either side.
    const uint32_t attachment = colour | VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
    struct group { uint32_t usage, features; };
    static const group groups[] = {
        { VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
              VK_IMAGE_USAGE_SAMPLED_BIT,
          VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT },
        { VK_IMAGE_USAGE_STORAGE_BIT,
          VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT },
        { VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, colour },
        { VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
          VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT },
        { VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT,
          attachment },
    };
    // Within a group one shared feature bit is enough, and groups the usage does not touch are
    // skipped, so usage 0 passes with any feature word. Usage SAMPLED plus COLOR_ATTACHMENT needs
    // the sampled-image feature and also colour attachment or blend; a word with only the
    // sampled-image bit fails at the colour group.
    for (const group &g : groups)
        if ((usage & g.usage) && !(features & g.features))
            return false;
    return true;
}

uint32_t vkpp_tiling_features(vkp_format_id id, VkImageTiling tiling)
{
    // An id past the end of the table reads row 0 instead of memory beyond it.
    const vkp_format_row &row = vkp_format_table[id < VKP_FORMAT_COUNT ? id : 0];
    return tiling == VK_IMAGE_TILING_LINEAR ? row.linear_tiling_features
                                            : row.optimal_tiling_features;
}

// The level counts set below are full mip chains of the largest side: 8192 gives 13 + 1 = 14
// levels, 16384 gives 15 and 4096 gives 13.
struct vkpp_limits {
    VkExtent3D extent;
    uint32_t levels, layers;
};

/* False for an image type without limits. */
bool vkpp_type_limits(VkImageType type, vkp_format_id id, vkpp_limits *out)
{
    switch (type) {
    case VK_IMAGE_TYPE_1D:
        *out = { { 16384, 1, 1 }, 15, 256 };
        return true;
    // YCbCr images keep the 2D extent but get a single level and a single layer.
    case VK_IMAGE_TYPE_2D:
        *out = vkp_format_is_ycbcr(id) ? vkpp_limits{ { 8192, 8192, 1 }, 1, 1 }
                                       : vkpp_limits{ { 8192, 8192, 1 }, 14, 256 };
        return true;
    case VK_IMAGE_TYPE_3D:
        *out = { { 4096, 4096, 4096 }, 13, 1 };
        return true;
    default:
        return false;
    }
}

/* The image-format query shared by both entry points: VK_SUCCESS with the
 * properties, VK_ERROR_FORMAT_NOT_SUPPORTED with every field zeroed, or
 * VK_ERROR_FORMAT_NOT_SUPPORTED with nothing written for an image type the
 * device has no limits for. `*ycbcr` says whether the format is YCbCr. */
VkResult vkpp_image_format_properties(VkFormat format, VkImageType type, VkImageTiling tiling,
                                      VkImageUsageFlags usage, VkImageCreateFlags flags,
                                      VkImageFormatProperties *out, bool *ycbcr)
{
    // A YCbCr id outside the supported set becomes 0 before the flag is set, so it is reported as
    // not YCbCr and is refused by the id test further down. Id 238 takes this path.
    vkp_format_id id = vkp_format_from_vk(format);
    if (vkp_format_is_ycbcr(id) && !vkp_format_is_supported_ycbcr(id))
        id = 0;
    *ycbcr = vkp_format_is_ycbcr(id);
    vkpp_limits limits;
    if (!vkpp_type_limits(type, id, &limits))
        return VK_ERROR_FORMAT_NOT_SUPPORTED;

    const uint32_t sparse = VK_IMAGE_CREATE_SPARSE_BINDING_BIT |
                            VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT |
                            VK_IMAGE_CREATE_SPARSE_ALIASED_BIT;
    // From here on a refusal only clears ok, so that it reaches the one place that zeroes *out.
    bool ok = !(flags & sparse);
    // The whole flags word is compared, so even MUTABLE_FORMAT on its own refuses a YCbCr image.
    if (ok && *ycbcr)
        ok = type == VK_IMAGE_TYPE_2D && flags == 0;
    ok = ok && id != 0;

    uint32_t samples = VK_SAMPLE_COUNT_1_BIT;
    // Only a 2D, non-cube image whose format can be an attachment in optimal tiling gets the
    // sample counts of its table row; the rest stay at one sample. Testing ok first means that id
    // 0 never gets this far.
    if (ok && tiling != VK_IMAGE_TILING_LINEAR) {
        const uint32_t attachment = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT |
                                    VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
        if ((vkp_format_table[id].optimal_tiling_features & attachment) &&
            type == VK_IMAGE_TYPE_2D && !(flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT))
            samples = vkp_format_table[id].sample_counts;
    }
    ok = ok && vkp_image_format_supported(id, tiling, flags, usage);
    // The support test is not told the image type and does not tie transient usage to a tiling, so
    // these two conditions are checked here.
    if (ok && (usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT))
        ok = tiling == VK_IMAGE_TILING_OPTIMAL;
    if (ok && (flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT))
        ok = type == VK_IMAGE_TYPE_2D;
    if (!ok) {
        *out = VkImageFormatProperties{};
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    }
    // Storage usage overrides the table row: an image used both as colour attachment and as
    // storage reports one sample.
    if (usage & VK_IMAGE_USAGE_STORAGE_BIT)
        samples = VK_SAMPLE_COUNT_1_BIT;
    out->maxExtent = limits.extent;
    out->maxMipLevels = limits.levels;
    out->maxArrayLayers = limits.layers;
    out->sampleCounts = samples;
    out->maxResourceSize = 1ull << 31;
    return VK_SUCCESS;
}

} // namespace

// The relation is symmetric but not transitive: ids 12 and 19 each share a class with two-plane id
// 235, yet not with each other. Compressed ids match by halved offset from 156: 166 and 167 both
// give 5, while 168 gives 6.
uint32_t vkp_format_view_compatible(vkp_format_id a, vkp_format_id b)
{
    // Tested first because an id without a size class would otherwise fail the AND below even
    // against itself.
    if (a == b)
        return 1;
    if (vkpp_size_classes(a) & vkpp_size_classes(b))
        return 1;
    /* Each compressed format with its UNORM/SRGB (or UNORM/SNORM) partner. */
    if (a >= 156 && a <= 193 && b >= 156 && b <= 193)
        return (a - 156) / 2 == (b - 156) / 2;
    return (a == 232 && b == 233) || (a == 233 && b == 232);
}

// Matches the texel size of an uncompressed candidate to the block size of a compressed image, so
// that one texel stands for one block. Id 156 has 64-bit blocks and accepts id 96; id 160 has
// 128-bit blocks and accepts id 134.
uint32_t vkp_format_block_texel_compatible(vkp_format_id image, vkp_format_id candidate)
{
    const uint32_t bits = vkpp_block_bits(image);
    if (bits == 0 || vkp_format_is_compressed(candidate))
        return 0;
    const uint32_t classes = vkpp_size_classes(candidate);
    return bits == 64 ? (classes & VKPP_CLASS_64) != 0 : (classes & VKPP_CLASS_128) != 0;
}

uint32_t vkp_image_format_supported(vkp_format_id id, VkImageTiling tiling,
                                    VkImageCreateFlags flags, VkImageUsageFlags usage)
{
    const bool block_texel = flags & VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT;
    if (block_texel && !(vkp_format_is_compressed(id) && (flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT)))
        return 0;
    const uint32_t extended = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    // Both flags are needed to look at other formats. With MUTABLE_FORMAT alone, the image's own
    // feature word must cover the whole usage.
    if ((flags & extended) != extended)
        return vkpp_covers(vkpp_tiling_features(id, tiling), usage);

    /* Each usage bit may be served by a different view format of the image. */
    bool all = true;
    // 0x80 is the input-attachment bit, the highest one that the groups of vkpp_covers know.
    for (uint32_t bit = 1; bit <= 0x80; bit <<= 1) {
        if (!(usage & bit))
            continue;
        bool found = false;
        // Id 0 is no candidate. Without block_texel the image's own id takes part, being
        // compatible with itself; with it, only uncompressed ids can match.
        for (vkp_format_id c = 1; c < VKP_FORMAT_COUNT && !found; ++c) {
            const bool compatible = block_texel ? vkp_format_block_texel_compatible(id, c)
                                                : vkp_format_view_compatible(id, c);
            // Passing one bit at a time lets different formats serve different bits: sRGB id 46
            // can get STORAGE from another 32-bit id even if its own row lacks that feature.
            found = compatible && vkpp_covers(vkpp_tiling_features(c, tiling), bit);
        }
        all = all && found;
    }
    return all;
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceFormatProperties(VkPhysicalDevice physicalDevice,
    VkFormat format, VkFormatProperties *pFormatProperties)
{
    (void)physicalDevice;
    const vkp_format_row &row = vkp_format_table[vkp_format_from_vk(format)];
    pFormatProperties->linearTilingFeatures = row.linear_tiling_features;
    pFormatProperties->optimalTilingFeatures = row.optimal_tiling_features;
    pFormatProperties->bufferFeatures = row.buffer_features;
}

VKP_EXPORT void VKAPI_CALL vkGetPhysicalDeviceFormatProperties2KHR(
    VkPhysicalDevice physicalDevice, VkFormat format, VkFormatProperties2 *pFormatProperties)
{
    // Only the embedded core structure is filled; the pNext chain is left as the caller set it.
    vkGetPhysicalDeviceFormatProperties(physicalDevice, format,
                                        &pFormatProperties->formatProperties);
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceImageFormatProperties(
    VkPhysicalDevice physicalDevice, VkFormat format, VkImageType type, VkImageTiling tiling,
    VkImageUsageFlags usage, VkImageCreateFlags flags,
    VkImageFormatProperties *pImageFormatProperties)
{
    (void)physicalDevice;
    bool ycbcr;
    return vkpp_image_format_properties(format, type, tiling, usage, flags,
                                        pImageFormatProperties, &ycbcr);
}

VKP_EXPORT VkResult VKAPI_CALL vkGetPhysicalDeviceImageFormatProperties2KHR(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceImageFormatInfo2 *pImageFormatInfo,
    VkImageFormatProperties2 *pImageFormatProperties)
{
    (void)physicalDevice;
    const VkPhysicalDeviceImageFormatInfo2 &info = *pImageFormatInfo;
    bool ycbcr;
    const VkResult result = vkpp_image_format_properties(
        info.format, info.type, info.tiling, info.usage, info.flags,
        &pImageFormatProperties->imageFormatProperties, &ycbcr);
    // On failure, or for a format that is not YCbCr, the chained structures keep the caller's
    // contents.
    if (result != VK_SUCCESS || !ycbcr)
        return result;
    /* Only the first structure of the kind is filled; unknown ones are skipped. */
    for (VkBaseOutStructure *s = static_cast<VkBaseOutStructure *>(pImageFormatProperties->pNext);
         s; s = s->pNext) {
        // Vulkan's chained structures share the sType and pNext header, so the cast is valid only
        // once the tag has matched.
        if (s->sType == VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_IMAGE_FORMAT_PROPERTIES) {
            reinterpret_cast<VkSamplerYcbcrConversionImageFormatProperties *>(s)
                ->combinedImageSamplerDescriptorCount = 1;
            break;
        }
    }
    return result;
}
