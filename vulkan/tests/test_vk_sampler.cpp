/* Samplers: translation of the create info, the descriptor words bit for
 * bit, border colours and flags; YCbCr conversion codes. */
#include <math.h>
#include <string.h>

#include "vk_test_util.h"

// Checks sampler state at two levels. The emitter test fills a description by hand, calls
// vkp_sampler_emit and reads bit fields out of the resulting words, so it needs no device. The
// fixture tests go through the Vulkan entry points, then cast the returned handle to the driver's
// own struct to see both the translated description and the emitted words. Samplers made through
// the fixture are recorded in a shared list and destroyed in TearDown, while the YCbCr test
// destroys its conversions itself.
class vk_sampler : public vk_device_test {
protected:
    static VkSamplerCreateInfo info()
    {
        // Zeroing picks the enumerants with value 0, including nearest filters and repeat
        // addressing on U, V and W. Tests then set just the fields they examine.
        VkSamplerCreateInfo i = {};
        i.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        i.maxLod = 4.0f;
        i.maxAnisotropy = 1.0f;
        return i;
    }
    // The fixture keeps ownership: the handle goes into the list that TearDown destroys, so a test
    // must not destroy the returned sampler itself.
    vkp_sampler *create(const VkSamplerCreateInfo &i)
    {
        VkSampler s = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateSampler(device, &i, &cb, &s), VK_SUCCESS);
        created.push_back(s);
        return reinterpret_cast<vkp_sampler *>(s);
    }
    void TearDown() override
    {
        // Samplers have to go before the base TearDown, because destroying them still uses the
        // device.
        for (VkSampler s : created)
            vkDestroySampler(device, s, &cb);
        // Destroying a null handle must be a no-op, here with no allocator callbacks either.
        vkDestroySampler(device, VK_NULL_HANDLE, nullptr);
        vk_device_test::TearDown();
    }
    std::vector<VkSampler> created;
};

// Extracts count bits starting at bit lo. count must stay below 32, since shifting a 32-bit value
// by its full width is undefined.
static uint32_t bits(uint32_t word, uint32_t lo, uint32_t count)
{
    return (word >> lo) & ((1u << count) - 1);
}

/* The emitter from descriptions: LOD fixed point and its limits, mipmap
 * codes, wrap codes, compare codes and anisotropy. */
TEST(vk_sampler_emit, descriptor_words)
{
    struct c {
        float min_lod, max_lod;
        uint8_t mipmap;
        uint32_t min_field, max_field, mip_bits;
    };
    // LODs carry 8 fraction bits: 15.5 * 256 = 3968. 16.0 and 100.0 give the full field 0x1FFF,
    // while negative and NaN inputs give 0. 1/512 scales to 0.5 and rounds up to 1. Mipmap code 2
    // replaces both limits with 0 and 1, whatever the description says, and code 3 gives the same
    // mip bits as code 0.
    const c lods[] = {
        { 15.5f, 2.0f, 0, 3968, 512, 0 },      { 16.0f, 100.0f, 1, 0x1FFF, 0x1FFF, 6 },
        { -1.0f, 0.25f, 0, 0, 64, 0 },         { 3.0f, 9.0f, 2, 0, 1, 2 },
        { 1.0f, 2.0f, 3, 256, 512, 0 },        { NAN, 1.0f / 512, 0, 0, 1, 0 },
    };
    for (const c &x : lods) {
        vkp_sampler_desc d = {};
        d.min_lod = x.min_lod;
        d.max_lod = x.max_lod;
        d.mipmap = x.mipmap;
        vkp_sampler_words w = {};
        vkp_sampler_emit(&w, &d);
        EXPECT_EQ(bits(w.descriptor[1], 0, 13), x.min_field) << x.min_lod;
        EXPECT_EQ(bits(w.descriptor[1], 16, 13), x.max_field) << x.max_lod;
        EXPECT_EQ(bits(w.descriptor[0], 29, 3), x.mip_bits) << int(x.mipmap);
        EXPECT_EQ(bits(w.descriptor[0], 0, 4), 1u);
        EXPECT_EQ(bits(w.descriptor[0], 23, 1), 1u);
        // The description is kept unclamped beside the words. Comparing bytes also works for the
        // NaN row, where a float comparison would fail.
        EXPECT_EQ(memcmp(&w.desc, &d, sizeof(d)), 0);
    }

    // Code 5 lies past the Vulkan address modes used here and yields the same field as code 0.
    const uint32_t wraps[] = { 8, 12, 9, 13, 11, 8 };
    for (uint8_t code = 0; code < 6; ++code) {
        vkp_sampler_desc d = {};
        d.address[0] = code;
        // Rotating the codes gives the three axes different inputs, so swapped U, V and W fields
        // show up. Code 1 expects 12, 9 and 13.
        d.address[1] = uint8_t((code + 1) % 6);
        d.address[2] = uint8_t((code + 2) % 6);
        vkp_sampler_words w = {};
        vkp_sampler_emit(&w, &d);
        EXPECT_EQ(bits(w.descriptor[0], 16, 4), wraps[code]);
        EXPECT_EQ(bits(w.descriptor[0], 12, 4), wraps[(code + 1) % 6]);
        EXPECT_EQ(bits(w.descriptor[0], 8, 4), wraps[(code + 2) % 6]);
        EXPECT_EQ(bits(w.descriptor[0], 25, 1), 1u);
        /* Non-normalised coordinates clamp to the edge whatever W says. */
        d.unnormalized = 1;
        // Clears the first result so that the checks below see only what the second emit writes.
        memset(w.descriptor, 0, sizeof(w.descriptor));
        vkp_sampler_emit(&w, &d);
        EXPECT_EQ(bits(w.descriptor[0], 8, 4), 9u);
        EXPECT_EQ(bits(w.descriptor[0], 25, 1), 0u);
    }

    // For codes 0 to 7 the field is the code with its three bits reversed: 3 (011) becomes 6
    // (110). The out-of-range code 8 gives 0.
    const uint32_t compares[] = { 0, 4, 2, 6, 1, 5, 3, 7, 0 };
    for (uint8_t code = 0; code < 9; ++code) {
        vkp_sampler_desc d = {};
        d.compare = code;
        vkp_sampler_words w = {};
        vkp_sampler_emit(&w, &d);
        EXPECT_EQ(bits(w.descriptor[1], 13, 3), compares[code]) << int(code);
    }

    struct a { uint8_t on; float max; uint32_t mode, field; };
    // The field is the whole part of the maximum minus one, capped at 15: 4.7 gives 3 and 64 gives
    // 15. With anisotropy off, both fields stay 0 despite a maximum of 16.
    const a anisotropy[] = { { 0, 16.0f, 0, 0 }, { 1, 16.0f, 3, 15 }, { 1, 64.0f, 3, 15 },
                             { 1, 4.7f, 3, 3 } };
    for (const a &x : anisotropy) {
        vkp_sampler_desc d = {};
        d.anisotropy_enable = x.on;
        d.max_anisotropy = x.max;
        d.lod_bias = -1.5f;
        vkp_sampler_words w = {};
        vkp_sampler_emit(&w, &d);
        EXPECT_EQ(bits(w.descriptor[2], 24, 2), x.mode) << x.max;
        EXPECT_EQ(bits(w.descriptor[2], 16, 5), x.field) << x.max;
        // The bias is a 16-bit two's complement value. -1.5 * 256 is -384, but adding a half and
        // truncating toward zero gives -383, stored as 0xFE81.
        EXPECT_EQ(bits(w.descriptor[2], 0, 16), uint32_t(-383) & 0xFFFFu);
    }
}

/* The create info's translation into the description. */
TEST_F(vk_sampler, translation)
{
    VkSamplerCreateInfo i = info();
    i.anisotropyEnable = VK_TRUE;
    i.maxAnisotropy = 1.0f;
    i.compareEnable = VK_FALSE;
    i.compareOp = VK_COMPARE_OP_LESS;
    i.mipmapMode = VkSamplerMipmapMode(7);
    i.magFilter = VK_FILTER_LINEAR;
    i.minFilter = VK_FILTER_NEAREST;
    vkp_sampler *s = create(i);
    EXPECT_EQ(s->kind, VKP_KIND_SAMPLER);
    // A maximum of 1.0 turns anisotropy off even though the create info enables it.
    EXPECT_EQ(s->words.desc.anisotropy_enable, 0u);
    EXPECT_EQ(bits(s->words.descriptor[2], 24, 2), 0u);
    // With comparison disabled, the LESS operator is ignored and 7, the value of
    // VK_COMPARE_OP_ALWAYS, is stored.
    EXPECT_EQ(s->words.desc.compare, 7u);
    // The unknown mipmap mode 7 becomes code 3, which the emitter test shows giving zero mip bits.
    EXPECT_EQ(s->words.desc.mipmap, 3u);
    EXPECT_EQ(s->words.desc.one, 1u);
    EXPECT_EQ(bits(s->words.descriptor[0], 27, 2), 1u);   /* min nearest, mag linear */

    i.anisotropyEnable = VK_FALSE;
    i.maxAnisotropy = 16.0f;
    i.compareEnable = VK_TRUE;
    i.compareOp = VK_COMPARE_OP_GREATER_OR_EQUAL;
    s = create(i);
    // Disabled anisotropy resets the maximum, so the 16.0 in the create info doesn't reach the
    // description.
    EXPECT_EQ(s->words.desc.max_anisotropy, 1.0f);
    EXPECT_EQ(s->words.desc.compare, 6u);
    // GREATER_OR_EQUAL is 6 (110), which reverses to 3 (011) in the descriptor.
    EXPECT_EQ(bits(s->words.descriptor[1], 13, 3), 3u);
}

TEST_F(vk_sampler, border_colours)
{
    const uint32_t one = 0x3F800000u;
    struct c {
        VkBorderColor color;
        VkSamplerAddressMode w;
        uint32_t rgba[4];
        uint32_t flag;
    };
    const VkSamplerAddressMode repeat = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    const VkSamplerAddressMode border = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    // Colours are kept only when the border mode is in use; with repeat they become zeros. Among
    // these rows the flag drops to 0 just for float opaque white with a border. The unknown colour
    // 9 behaves like integer opaque black.
    const c cases[] = {
        { VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE, repeat, { 0, 0, 0, 0 }, 1 },
        { VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE, border, { one, one, one, one }, 0 },
        { VK_BORDER_COLOR_INT_OPAQUE_WHITE, border, { 1, 1, 1, 1 }, 1 },
        { VK_BORDER_COLOR_INT_OPAQUE_WHITE, repeat, { 0, 0, 0, 0 }, 1 },
        { VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK, border, { 0, 0, 0, one }, 1 },
        { VK_BORDER_COLOR_INT_OPAQUE_BLACK, border, { 0, 0, 0, 1 }, 1 },
        { VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, border, { 0, 0, 0, 0 }, 1 },
        { VkBorderColor(9), border, { 0, 0, 0, 1 }, 1 },
    };
    for (const c &x : cases) {
        VkSamplerCreateInfo i = info();
        i.borderColor = x.color;
        // U and V stay at repeat, so W alone is enough to keep the border colour.
        i.addressModeW = x.w;
        vkp_sampler *s = create(i);
        EXPECT_EQ(memcmp(s->words.desc.border, x.rgba, 16), 0) << x.color << " " << x.w;
        // The same 16 bytes must also appear in descriptor words 4 to 7.
        EXPECT_EQ(memcmp(&s->words.descriptor[4], x.rgba, 16), 0) << x.color;
        EXPECT_EQ(s->words.desc.border_flag, x.flag) << x.color << " " << x.w;
    }
}

TEST_F(vk_sampler, ycbcr_conversions)
{
    struct c {
        VkFormat format;
        VkChromaLocation x, y;
        uint32_t internal, offset, depth;
    };
    const VkChromaLocation even = VK_CHROMA_LOCATION_COSITED_EVEN;
    const VkChromaLocation mid = VK_CHROMA_LOCATION_MIDPOINT;
    // For the 4:2:0 formats, a midpoint in x adds 1 and one in y adds 2, so mid/mid is 3 and
    // even/mid is 2. For 4:2:2, the x midpoint gives 2 and the y midpoint adds nothing. The 10-bit
    // format gets internal format and depth 0, yet creation still succeeds and its chroma offset
    // is filled in.
    const c cases[] = {
        { VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, mid, mid, 235, 3, 8 },
        { VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, even, mid, 235, 2, 8 },
        { VK_FORMAT_G8B8G8R8_422_UNORM, mid, mid, 232, 2, 8 },
        { VK_FORMAT_G8B8G8R8_422_UNORM, even, mid, 232, 0, 8 },
        { VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16, mid, even, 0, 1, 0 },
    };
    for (const c &x : cases) {
        VkSamplerYcbcrConversionCreateInfo i = {};
        i.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO;
        i.format = x.format;
        i.ycbcrModel = VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709;
        i.ycbcrRange = VK_SAMPLER_YCBCR_RANGE_ITU_NARROW;
        i.components = { VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_IDENTITY,
                         VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ONE };
        i.xChromaOffset = x.x;
        i.yChromaOffset = x.y;
        i.chromaFilter = VK_FILTER_LINEAR;
        VkSamplerYcbcrConversion conversion = VK_NULL_HANDLE;
        ASSERT_EQ(vkCreateSamplerYcbcrConversionKHR(device, &i, &cb, &conversion), VK_SUCCESS);
        const auto *r = reinterpret_cast<const vkp_ycbcr_conversion *>(conversion);
        EXPECT_EQ(r->kind, VKP_KIND_SAMPLER_YCBCR_CONVERSION);
        EXPECT_EQ(r->desc.internal_format, x.internal) << x.format;
        EXPECT_EQ(r->desc.chroma_offset, x.offset) << x.format;
        EXPECT_EQ(r->desc.bit_depth, x.depth) << x.format;
        EXPECT_EQ(r->desc.model, 2u);
        EXPECT_EQ(r->desc.range, 1u);
        // Identity resolves to the component's own position: B, identity, zero, one becomes 2, 1,
        // 4, 5, where the 1 is green.
        const uint8_t swizzle[4] = { 2, 1, 4, 5 };
        EXPECT_EQ(memcmp(r->desc.swizzle, swizzle, 4), 0);
        EXPECT_EQ(r->desc.chroma_filter_linear, 1u);

        /* A sampler that uses it points at its description. */
        VkSamplerYcbcrConversionInfo use = {};
        use.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO;
        use.conversion = conversion;
        VkSamplerCreateInfo si = info();
        si.pNext = &use;
        // The sampler holds the address of the conversion's description, not a copy, so nothing
        // may read through that pointer once the conversion is destroyed.
        EXPECT_EQ(create(si)->words.desc.conversion, &r->desc);
        vkDestroySamplerYcbcrConversionKHR(device, conversion, &cb);
    }
    vkDestroySamplerYcbcrConversionKHR(device, VK_NULL_HANDLE, nullptr);
}
