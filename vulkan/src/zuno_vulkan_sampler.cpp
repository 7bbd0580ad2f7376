/* Samplers and YCbCr conversions: a sampler is translated once into its
 * 32-byte hardware descriptor, which descriptor writes copy word for word; a
 * conversion is a small record of codes that samplers, views and resource
 * maps point at. */
#include "vulkan/src/zuno_vulkan_priv.h"

#include <string.h>

/* Largest LOD in unsigned 5.8 fixed point. */
#define VKPP_LOD_MAX 0x1FFFu

// Converts an LOD to unsigned 5.8 fixed point, rounding to nearest: 1.5 becomes 384.5 and then 384
// (0x180). The result fits in 13 bits, which vkp_sampler_emit relies on because the comparison
// code starts at bit 13 of the same word.
static uint32_t vkpp_lod(float value)
{
    // Written as a negated comparison because every comparison with NaN is false; NaN and negative
    // values therefore both end up as 0.
    if (!(value > 0.0f))            /* NaN too */
        return 0;
    // Large values such as VK_LOD_CLAMP_NONE (1000.0) and infinity are caught before the cast,
    // which would be undefined for values that do not fit in uint32_t.
    if (value >= 16.0f)
        return VKPP_LOD_MAX;
    const uint32_t fixed = uint32_t(double(value) * 256.0 + 0.5);
    return fixed > VKPP_LOD_MAX ? VKPP_LOD_MAX : fixed;
}

// Encodes the bias as a signed 16-bit value with 8 fraction bits. Half a step is added before the
// cast, so 1.5 gives 384, while -1.0 gives -255.5, then -255, stored as 0xFF01.
static uint32_t vkpp_lod_bias(float value)
{
    double v = double(value) * 256.0 + 0.5;
    // NaN has to go before the clamp: it would pass both comparisons there unchanged, and
    // converting it to an integer is undefined.
    if (!(v == v))
        v = 0;
    v = v < -32768.0 ? -32768.0 : v > 32767.0 ? 32767.0 : v;
    return uint32_t(int32_t(v)) & 0xFFFFu;   /* truncated toward zero */
}

// Takes the codes made by vkpp_address, not Vulkan enum values. Repeat (0) and the unknown code 5
// both share the default.
static uint32_t vkpp_wrap(uint8_t code)
{
    switch (code) {
    case 1: return 12;
    case 2: return 9;
    case 3: return 13;
    case 4: return 11;
    default: return 8;
    }
}

/* The hardware orders the comparisons with bits 0 and 2 exchanged. */
static uint32_t vkpp_compare(uint8_t code)
{
    // vkp_sampler_init stores 8 for an operator out of range, which lands here and encodes as 0.
    if (code > 7)
        return 0;
    // Bit 1 stays in place: less-or-equal, 3 (binary 011), becomes 6 (110), while 0, 2, 5 and 7
    // map to themselves.
    return (code & 2u) | ((code & 1u) << 2) | ((code >> 2) & 1u);
}

// Fills the descriptor by OR-ing fields into it, so the caller must zero the words first; bits
// left from an earlier sampler would otherwise mix with the new ones. Word 3 is not written.
void vkp_sampler_emit(vkp_sampler_words *words, const vkp_sampler_desc *d)
{
    uint32_t *w = words->descriptor;
    w[0] |= 1u;
    // The bit is set for nearest (code 0); linear and the unknown code 2 both leave it clear.
    w[0] |= uint32_t(d->mag_filter == 0) << 28;
    w[0] |= uint32_t(d->min_filter == 0) << 27;
    uint32_t min_lod, max_lod;
    if (d->mipmap == 2) {
        /* Level 0 only, whatever range was asked for. */
        w[0] |= 2u << 29;
        min_lod = 0;
        max_lod = 1;
    } else {
        // Code 0 and the unknown code 3 leave the mipmap field at zero, yet the requested LOD
        // range still applies.
        if (d->mipmap == 1)
            w[0] |= 6u << 29;
        min_lod = vkpp_lod(d->min_lod);
        max_lod = vkpp_lod(d->max_lod);
    }
    // The minimum takes bits 0 to 12 and the maximum bits 16 to 28, leaving bits 13 to 15 for the
    // comparison.
    w[1] |= min_lod | max_lod << 16;
    w[0] |= uint32_t(!d->unnormalized) << 25;
    w[1] |= vkpp_compare(d->compare) << 13;
    w[2] |= vkpp_lod_bias(d->lod_bias);
    w[0] |= 1u << 23;
    if (d->anisotropy_enable) {
        float a = d->max_anisotropy;
        // The negated test turns NaN and anything below 1 into 1, and 16 is the ceiling. The
        // fraction is dropped: 4.7 gives 4, stored as 3, so n - 1 always fits in four bits.
        uint32_t n = !(a >= 1.0f) ? 1u : a >= 16.0f ? 16u : uint32_t(a);
        w[2] |= 3u << 24 | (n - 1) << 16;
    }
    w[0] |= vkpp_wrap(d->address[0]) << 16;
    w[0] |= vkpp_wrap(d->address[1]) << 12;
    // With unnormalized coordinates the third axis is forced to 9, the same code as clamp to edge,
    // whatever mode was requested.
    w[0] |= (d->unnormalized ? 9u : vkpp_wrap(d->address[2])) << 8;
    w[0] |= uint32_t(d->flag & 1u) << 22;
    // The border words go in as raw bits, so the float or integer meaning was already settled by
    // vkpp_border.
    memcpy(&w[4], d->border, sizeof(d->border));
    // The description is kept beside the words, including its pointer to the conversion.
    words->desc = *d;
}

static uint8_t vkpp_filter(VkFilter filter)
{
    return filter == VK_FILTER_NEAREST ? 0 : filter == VK_FILTER_LINEAR ? 1 : 2;
}

// A plain cast would not do: Vulkan numbers clamp to border 3 and mirror clamp to edge 4, while
// these codes have them the other way round. Code 4 is also what vkpp_border looks for.
static uint8_t vkpp_address(VkSamplerAddressMode mode)
{
    switch (mode) {
    case VK_SAMPLER_ADDRESS_MODE_REPEAT: return 0;
    case VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT: return 1;
    case VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE: return 2;
    case VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER: return 4;
    case VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE: return 3;
    default: return 5;
    }
}

// Needs the address codes already set and the border words already zero, since the transparent
// cases write nothing and opaque black sets only the fourth word.
static void vkpp_border(vkp_sampler_desc *d, VkBorderColor color)
{
    const bool border = d->address[0] == 4 || d->address[1] == 4 || d->address[2] == 4;
    /* Without a border address mode the colour is never seen; opaque colours
     * reduce to transparent black of their kind. */
    if (!border) {
        if (color == VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK ||
            color == VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE)
            color = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        else if (color == VK_BORDER_COLOR_INT_OPAQUE_BLACK ||
                 color == VK_BORDER_COLOR_INT_OPAQUE_WHITE)
            color = VK_BORDER_COLOR_INT_TRANSPARENT_BLACK;
    }
    const uint32_t one_f = 0x3F800000u;
    d->border_flag = 1;
    switch (color) {
    case VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK:
    case VK_BORDER_COLOR_INT_TRANSPARENT_BLACK:
        break;
    case VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK:
        d->border[3] = one_f;
        break;
    // The one colour that clears border_flag; all others leave it at 1.
    case VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE:
        d->border[0] = d->border[1] = d->border[2] = d->border[3] = one_f;
        d->border_flag = 0;
        break;
    case VK_BORDER_COLOR_INT_OPAQUE_WHITE:
        d->border[0] = d->border[1] = d->border[2] = d->border[3] = 1;
        break;
    default:   /* integer opaque black and unknown colours */
        d->border[3] = 1;
        break;
    }
}

// Normalizes the create info into a description, then has vkp_sampler_emit encode it. Settings
// that have no effect are reduced to one form, such as an anisotropy of 1.0 being treated as
// disabled.
int vkp_sampler_init(vkp_sampler *sampler, const VkSamplerCreateInfo *info)
{
    vkp_sampler_desc d;
    // Fields not assigned below, such as flag, border and a missing conversion, depend on this
    // zeroing.
    memset(&d, 0, sizeof(d));
    d.mag_filter = vkpp_filter(info->magFilter);
    d.min_filter = vkpp_filter(info->minFilter);
    d.mipmap = info->mipmapMode == VK_SAMPLER_MIPMAP_MODE_NEAREST  ? 0
               : info->mipmapMode == VK_SAMPLER_MIPMAP_MODE_LINEAR ? 1
                                                                   : 3;
    d.address[0] = vkpp_address(info->addressModeU);
    d.address[1] = vkpp_address(info->addressModeV);
    d.address[2] = vkpp_address(info->addressModeW);
    d.min_lod = info->minLod;
    d.max_lod = info->maxLod;
    d.lod_bias = info->mipLodBias;
    d.anisotropy_enable = info->anisotropyEnable && info->maxAnisotropy != 1.0f;
    d.one = 1;
    d.unnormalized = info->unnormalizedCoordinates ? 1 : 0;
    d.max_anisotropy = d.anisotropy_enable ? info->maxAnisotropy : 1.0f;
    // A disabled comparison is stored as 7, the value of VK_COMPARE_OP_ALWAYS.
    d.compare = !info->compareEnable ? 7 : info->compareOp > 7 ? 8 : uint8_t(info->compareOp);
    // Must follow the address assignments, because the colour is reduced according to them.
    vkpp_border(&d, info->borderColor);
    auto *c = static_cast<const VkSamplerYcbcrConversionInfo *>(
        vkp_chain_find(info->pNext, VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO));
    // Only the address of the conversion's description is kept, so it is valid no longer than the
    // conversion object itself.
    if (c && c->conversion != VK_NULL_HANDLE)
        d.conversion = &reinterpret_cast<vkp_ycbcr_conversion *>(c->conversion)->desc;
    // vkp_sampler_emit only sets bits, so the old words must be cleared here.
    memset(sampler->words.descriptor, 0, sizeof(sampler->words.descriptor));
    vkp_sampler_emit(&sampler->words, &d);
    return VKP_OK;
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateSampler(VkDevice device,
                                               const VkSamplerCreateInfo *pCreateInfo,
                                               const VkAllocationCallbacks *pAllocator,
                                               VkSampler *pSampler)
{
    auto *s = static_cast<vkp_sampler *>(
        vkp_object_alloc(device, pAllocator, sizeof(vkp_sampler), VKP_KIND_SAMPLER, nullptr));
    if (!s)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    s->words.desc.max_anisotropy = 1.0f;
    (void)vkp_sampler_init(s, pCreateInfo);
    *pSampler = reinterpret_cast<VkSampler>(s);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroySampler(VkDevice device, VkSampler sampler,
                                            const VkAllocationCallbacks *pAllocator)
{
    vkp_object_free(device, pAllocator, reinterpret_cast<vkp_sampler *>(sampler));
}

// Codes 0 to 3 select a component, 4 and 5 are the constants zero and one, and 6 marks an unknown
// value. Identity resolves to own, the component's index, so an identity blue becomes 2, the same
// as an explicit B.
uint8_t vkp_swizzle_code(VkComponentSwizzle s, uint8_t own)
{
    switch (s) {
    case VK_COMPONENT_SWIZZLE_IDENTITY: return own;
    case VK_COMPONENT_SWIZZLE_ZERO: return 4;
    case VK_COMPONENT_SWIZZLE_ONE: return 5;
    case VK_COMPONENT_SWIZZLE_R: return 0;
    case VK_COMPONENT_SWIZZLE_G: return 1;
    case VK_COMPONENT_SWIZZLE_B: return 2;
    case VK_COMPONENT_SWIZZLE_A: return 3;
    default: return 6;
    }
}

// Reduces the create info to small codes. Outside the four listed formats, chroma_offset packs x
// in bit 0 and y in bit 1, so midpoint x with cosited y gives 1 and midpoint on both gives 3; for
// the listed formats a midpoint x gives 2 and y is ignored.
void vkp_ycbcr_conversion_init(vkp_ycbcr_conversion *conversion,
                               const VkSamplerYcbcrConversionCreateInfo *info)
{
    vkp_ycbcr_desc &d = conversion->desc;
    const vkp_format_id id = vkp_format_from_vk(info->format);
    // A YCbCr format without support becomes 0, while formats that are not YCbCr pass through
    // unchanged.
    d.internal_format = vkp_format_is_ycbcr(id) && !vkp_format_is_supported_ycbcr(id) ? 0 : id;
    d.model = info->ycbcrModel <= 4 ? uint8_t(info->ycbcrModel) : 0;
    d.range = info->ycbcrRange != 0;
    d.swizzle[0] = vkp_swizzle_code(info->components.r, 0);
    d.swizzle[1] = vkp_swizzle_code(info->components.g, 1);
    d.swizzle[2] = vkp_swizzle_code(info->components.b, 2);
    d.swizzle[3] = vkp_swizzle_code(info->components.a, 3);
    /* The 8-bit 4:2:2 formats site chroma horizontally only. */
    if (vkp_format_id_in(d.internal_format, { 232, 233, 236, 237 }))
        d.chroma_offset = info->xChromaOffset == VK_CHROMA_LOCATION_MIDPOINT ? 2 : 0;
    else
        d.chroma_offset = uint8_t(info->xChromaOffset + 2 * info->yChromaOffset);
    d.chroma_filter_linear = info->chromaFilter == VK_FILTER_LINEAR;
    d.explicit_reconstruction = info->forceExplicitReconstruction == 1;
    // Derived from the stored format, not the requested one, so it has to come after the
    // replacement by 0 above.
    d.bit_depth = uint8_t(vkp_format_ycbcr_bit_depth(d.internal_format));
}

VKP_EXPORT VkResult VKAPI_CALL vkCreateSamplerYcbcrConversionKHR(
    VkDevice device, const VkSamplerYcbcrConversionCreateInfo *pCreateInfo,
    const VkAllocationCallbacks *pAllocator, VkSamplerYcbcrConversion *pYcbcrConversion)
{
    auto *c = static_cast<vkp_ycbcr_conversion *>(
        vkp_object_alloc(device, pAllocator, sizeof(vkp_ycbcr_conversion),
                         VKP_KIND_SAMPLER_YCBCR_CONVERSION, nullptr));
    // On failure the output handle is left unwritten.
    if (!c)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    vkp_ycbcr_conversion_init(c, pCreateInfo);
    *pYcbcrConversion = reinterpret_cast<VkSamplerYcbcrConversion>(c);
    return VK_SUCCESS;
}

VKP_EXPORT void VKAPI_CALL vkDestroySamplerYcbcrConversionKHR(
    VkDevice device, VkSamplerYcbcrConversion ycbcrConversion,
    const VkAllocationCallbacks *pAllocator)
{
    vkp_object_free(device, pAllocator, reinterpret_cast<vkp_ycbcr_conversion *>(ycbcrConversion));
}
