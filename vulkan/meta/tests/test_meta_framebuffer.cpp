/* Internal framebuffer descriptors: the tile budget, the host images a
 * build prepares, what a write patches per layer, the tiler variants'
 * records and their share of the reservation, and the subpass begin's
 * preparation of a tile pass. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

// Copies the bytes out, so a field may be read at any alignment and as any type without breaking
// the aliasing rules.
template <typename T> T rd(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}
// The builder writes into host memory in these tests, so an address found in a descriptor can be
// turned back into a pointer and followed.
template <typename T> T rd(uint64_t address, uint32_t offset)
{
    return rd<T>(reinterpret_cast<const uint8_t *>((uintptr_t)address) + offset);
}

vkp_format_id id_of(VkFormat f) { return vkp_format_from_vk(f); }

// The defaults describe a target that is written back (store 0) and cleared (load 1); a load of 2
// keeps the old contents.
vkp_meta_attachment_desc colour(VkFormat format, uint8_t store = 0, uint8_t load = 1)
{
    vkp_meta_attachment_desc d = {};
    d.format = id_of(format);
    d.present = 1;
    d.store = store;
    d.stencil_store = 1;
    d.load = load;
    // Has to be set by hand: the zero left by the initialiser would name target 0 as the one to
    // resolve or to share tile storage with.
    d.resolve_target = VKP_META_NO_TARGET;
    d.tile_alias = VKP_META_NO_TARGET;
    return d;
}

// An attachment that isn't present. Tests also put it in colour slots to stand for a missing
// target.
vkp_meta_attachment_desc no_depth()
{
    vkp_meta_attachment_desc d = {};
    d.store = d.stencil_store = 1;
    d.resolve_target = d.tile_alias = VKP_META_NO_TARGET;
    return d;
}

// Several fields share this header word: the sample code in bits 0 to 2, the sample pattern in 3
// to 5, the tile code in 9 to 12, the target count less one in 19 to 21, and the tile allocation
// in KiB from bit 24.
uint32_t word44(const vkp_meta_framebuffer_state &s) { return rd<uint32_t>(s.header + 44); }
uint32_t tile_code(const vkp_meta_framebuffer_state &s) { return word44(s) >> 9 & 0xF; }
uint32_t allocation_kib(const vkp_meta_framebuffer_state &s) { return word44(s) >> 24; }
// The offset into the tile buffer is a multiple of 16, so its low four bits are masked off.
uint16_t target_offset(const uint8_t *t) { return rd<uint16_t>(t) & 0xFFF0; }

/* GPU command memory for writes: a zeroed, 4096-aligned block and a builder
 * over it. */
struct command_block {
    // base and the builder point into this vector's storage, so a copy of the struct would still
    // refer to the original's memory.
    std::vector<uint8_t> bytes;
    uint8_t *base;
    vkp_job_builder builder = {};
    // The extra 4096 bytes pay for rounding the start up, which can skip as many as 4095, so the
    // full size remains usable after base.
    explicit command_block(size_t size) : bytes(size + 4096, 0)
    {
        base = reinterpret_cast<uint8_t *>(
            (reinterpret_cast<uintptr_t>(bytes.data()) + 4095) & ~uintptr_t(4095));
        builder.gpu = base;
        // A recognisable value, which the variant test looks for in the memory request.
        builder.region = 0xC4C4;
    }
    // The builder's pointer moves forward as records are written, so its distance from base is the
    // space taken, padding included.
    size_t used() const { return (size_t)(builder.gpu - base); }
};

class meta_framebuffer : public ::testing::Test {
protected:
    vkp_meta_device_state meta = {};
    void SetUp() override
    {
        // Each pattern gets a different address, so the one found in a header tells which pattern
        // was chosen; pattern 2 is at 0x30000.
        for (uint32_t i = 0; i < VKP_META_SAMPLE_PATTERNS; ++i)
            meta.sample_positions[i].gpu_va = 0x10000u * (i + 1);
    }
};

} // namespace

TEST_F(meta_framebuffer, tile_budget_picks_the_largest_tile_that_fits)
{
    const vkp_format_id wide = id_of(VK_FORMAT_R32G32B32A32_SFLOAT);
    const vkp_format_id rgba8 = id_of(VK_FORMAT_R8G8B8A8_UNORM);
    struct budget_case {
        uint32_t count;
        vkp_format_id format;
        uint32_t samples;
        uint32_t fits;
    };
    // A target needs its bytes per pixel times samples times tile pixels. Four 16-byte targets at
    // 8 samples take 512 bytes a pixel, so the smallest tile of 16 pixels needs 8 KiB, just within
    // the limit; a fifth target makes it 10 KiB.
    const budget_case cases[] = {
        { 4, wide, 8, 1 },  /* 16-pixel tiles, 8 KiB */
        { 5, wide, 8, 0 },  /* above 8 KiB at the smallest tile */
        { 4, wide, 4, 1 },
        { 8, rgba8, 1, 1 },
        { 8, wide, 16, 0 },
        { 0, wide, 16, 1 },
    };
    for (const budget_case &c : cases) {
        std::vector<vkp_format_id> formats(c.count, c.format);
        EXPECT_EQ(vkp_meta_tile_budget_check(formats.data(), c.count, c.samples), c.fits)
            << c.count << " targets at " << c.samples;
    }
    /* Nine targets never fit (the tile buffer has eight slots). */
    const std::vector<vkp_format_id> nine(9, rgba8);
    EXPECT_EQ(vkp_meta_tile_budget_check(nine.data(), 9, 1), 0u);
}

TEST_F(meta_framebuffer, four_wide_targets_at_four_samples_take_sixteen_pixel_tiles)
{
    vkp_meta_attachment_desc colors[4];
    for (auto &c : colors)
        c = colour(VK_FORMAT_R32G32B32A32_SFLOAT);
    const vkp_meta_attachment_desc ds = no_depth();
    vkp_meta_framebuffer_state s;
    vkp_meta_framebuffer_build(&s, &meta, 4, colors, &ds, 4, 0);
    // The tile code is the log2 of the tile's pixel count, so 4 means 16 pixels. These targets
    // take 256 bytes a pixel, hence 4 KiB at 16 pixels, while the next tile up would already need
    // 8 KiB.
    EXPECT_EQ(tile_code(s), 4u);
    EXPECT_EQ(allocation_kib(s), 4u);
    // Each target takes 16 pixels x 16 bytes x 4 samples = 1024 bytes, and the targets follow each
    // other in the tile buffer.
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(target_offset(s.targets[i]), 1024u * i) << i;
    EXPECT_EQ(word44(s) & 7u, 2u);             /* sample code of 4 samples */
    EXPECT_EQ(word44(s) >> 3 & 7u, 2u);        /* pattern */
    EXPECT_EQ(word44(s) >> 19 & 7u, 3u);       /* four targets */
    EXPECT_EQ(rd<uint64_t>(s.header + 16), meta.sample_positions[2].gpu_va);
    /* The header budget stays as it was when nothing fits. */
    uint8_t header[128] = {};
    uint8_t targets[8][64] = {};
    // The budget works from the descriptors themselves, so the format codes are enough and no full
    // build is needed.
    for (uint32_t i = 0; i < 5; ++i)
        vkp_format_set_target_codes(targets[i], id_of(VK_FORMAT_R32G32B32A32_SFLOAT));
    // Five wide targets at 8 samples need 10 KiB even at the smallest tile. The call returns 0 and
    // must not leave a half-written tile code behind.
    EXPECT_EQ(vkp_meta_tile_budget(targets, 5, 8, header), 0u);
    EXPECT_EQ(rd<uint32_t>(header + 44), 0u);
}

TEST_F(meta_framebuffer, zero_targets_get_one_disabled_descriptor_and_the_largest_tile)
{
    const vkp_meta_attachment_desc ds = no_depth();
    // Pairs of sample count and tile code. Without colour targets the tile shrinks with the
    // samples alone: 256 pixels up to 4 samples, 128 at 8 and 64 at 16.
    const uint32_t expected_code[][2] = { { 1, 8 }, { 4, 8 }, { 8, 7 }, { 16, 6 } };
    for (const auto &e : expected_code) {
        vkp_meta_framebuffer_state s;
        // A null colour array is allowed when the count is 0.
        vkp_meta_framebuffer_build(&s, &meta, 0, nullptr, &ds, e[0], 0);
        EXPECT_EQ(s.target_count, 0u);
        // The field holds the count less one, so no target reads the same as one target. That is
        // why slot 0 needs a valid disabled descriptor.
        EXPECT_EQ(word44(s) >> 19 & 7u, 0u);
        EXPECT_EQ(allocation_kib(s), 0u);
        EXPECT_EQ(tile_code(s), e[1]) << e[0] << " samples";
        EXPECT_EQ(s.targets[0][3], 0x04);
        // 0x98 is write-back code 19 in the top five bits with bit 0, the write-back enable,
        // clear.
        EXPECT_EQ(s.targets[0][4], 0x98);
        EXPECT_EQ(s.targets[0][5], 0x02);
        // The identity channel order 0x688 together with the load bit 0x8000.
        EXPECT_EQ(rd<uint16_t>(s.targets[0] + 6), 0x8688);
        EXPECT_EQ(rd<uint16_t>(s.header + 50) & 0x20, 0) << "no extension without depth";
    }
}

TEST_F(meta_framebuffer, trailing_absent_targets_are_dropped_and_middle_ones_disabled)
{
    // Present, absent, present, absent: the absent slot 1 has to keep its place or target 2 would
    // change its index, while the absent slot 3 at the end can go.
    vkp_meta_attachment_desc colors[4] = { colour(VK_FORMAT_R8G8B8A8_UNORM), no_depth(),
                                           colour(VK_FORMAT_R8G8B8A8_SRGB, 1, 2), no_depth() };
    colors[1].resolve_target = colors[3].resolve_target = VKP_META_NO_TARGET;
    const vkp_meta_attachment_desc ds = no_depth();
    vkp_meta_framebuffer_state s;
    vkp_meta_framebuffer_build(&s, &meta, 4, colors, &ds, 1, 0);
    EXPECT_EQ(s.target_count, 3u);
    // Three targets, stored as the count less one.
    EXPECT_EQ(word44(s) >> 19 & 7u, 2u);
    EXPECT_EQ(s.targets[1][4], 0x98);          /* disabled */
    /* Target 0: written back, layout code 1, cleared (load-mode bit). */
    EXPECT_EQ(s.targets[0][4] & 1, 1);
    // The low four bits of byte 5 hold the layout code, bit 6 marks sRGB and bits 4 and 5 the
    // multisample mode. In byte 7 the top bit is the load mode.
    EXPECT_EQ(s.targets[0][5] & 0x0F, 1);
    EXPECT_EQ(s.targets[0][7] & 0x80, 0x80);
    EXPECT_EQ(s.targets[0][5] & 0x40, 0);
    /* Target 2: not written back, loaded but not a resolve (no load bit),
     * sRGB. */
    EXPECT_EQ(s.targets[2][4] & 1, 0);
    EXPECT_EQ(s.targets[2][7] & 0x80, 0);
    EXPECT_EQ(s.targets[2][5] & 0x40, 0x40);
    EXPECT_EQ(s.target_format[2], id_of(VK_FORMAT_R8G8B8A8_SRGB));
}

TEST_F(meta_framebuffer, depth_stencil_codes_follow_the_format_and_the_stores)
{
    /* Internal ids: 149 D16, 150 X8_D24, 151 D32F, 152 S8, 154 D24S8 and
     * 155, the 32-bit float depth with stencil that no VkFormat maps to. */
    struct zs_case {
        vkp_format_id format;
        // A store of 0 writes the aspect back, 1 drops it and 2 marks it as read but not written.
        uint8_t store, stencil_store, stencil_load;
        // The first three are the header's expected fields; the last two are the extension's
        // write-back format codes.
        uint8_t depth_code, depth_written, stencil_written, depth_writeback, stencil_writeback;
    };
    // For packed D24S8 (154) the depth path normally writes both aspects: the stencil bit stays 0
    // and the depth code is 5. When one aspect is read only the two are split, both codes become
    // 4, and just the aspect that is stored has its write bit set. Id 155 has separate depth and
    // stencil, so both bits can be set together.
    const zs_case cases[] = {
        { 149, 0, 0, 1, 0, 1, 0, 1, 1 },
        { 150, 0, 1, 0, 1, 1, 0, 5, 1 },
        { 151, 0, 0, 0, 2, 1, 0, 14, 1 },
        { 152, 0, 0, 1, 0, 0, 1, 1, 1 },
        /* Packed depth and stencil go through the depth path together
         * unless one aspect is only read. */
        { 154, 0, 1, 0, 1, 1, 0, 5, 1 },
        { 154, 0, 0, 1, 1, 1, 0, 5, 1 },
        { 154, 2, 0, 1, 1, 0, 1, 4, 4 },
        { 154, 0, 2, 1, 1, 1, 0, 4, 4 },
        { 155, 0, 0, 1, 2, 1, 1, 14, 1 },
    };
    // The cases use literal ids, so a renumbered table should stop the test here and not fail row
    // by row.
    ASSERT_EQ(id_of(VK_FORMAT_D24_UNORM_S8_UINT), 154u);
    for (const zs_case &c : cases) {
        vkp_meta_attachment_desc ds = no_depth();
        ds.format = c.format;
        ds.present = 1;
        ds.store = c.store;
        ds.stencil_store = c.stencil_store;
        ds.stencil_load = c.stencil_load;
        ds.load = 2;
        vkp_meta_framebuffer_state s;
        vkp_meta_framebuffer_build(&s, &meta, 0, nullptr, &ds, 1, 0);
        // Bits 0 and 1 hold the depth format code, bit 2 says that depth is written, and bit 5
        // that an extension follows the header.
        const uint16_t flags = rd<uint16_t>(s.header + 50);
        EXPECT_EQ(flags & 3, c.depth_code) << c.format;
        EXPECT_EQ(flags >> 2 & 1, c.depth_written) << c.format;
        EXPECT_EQ(s.header[49] & 1, c.stencil_written) << c.format;
        EXPECT_EQ(flags & 0x20, 0x20) << c.format;
        EXPECT_EQ(s.extension[12] & 0x0F, c.depth_writeback) << c.format;
        EXPECT_EQ(s.extension[14] & 0x0F, c.stencil_writeback) << c.format;
        // A stencil_load of 0 marks the old stencil as not wanted, which a later write acts on.
        EXPECT_EQ(s.stencil_discard, c.stencil_load == 0) << c.format;
    }
}

TEST_F(meta_framebuffer, crc_survives_only_the_largest_tiles)
{
    const vkp_meta_attachment_desc ds = no_depth();
    vkp_meta_attachment_desc c = colour(VK_FORMAT_R8G8B8A8_UNORM);
    vkp_meta_framebuffer_state s;
    // One 4-byte target at 1 sample needs 1 KiB for 256 pixels, so the largest tile is kept and
    // the CRC with it.
    vkp_meta_framebuffer_build(&s, &meta, 1, &c, &ds, 1, 1);
    EXPECT_EQ(s.crc, 1);
    EXPECT_EQ(rd<uint16_t>(s.header + 50) & 0x20, 0x20) << "the CRC needs the extension";
    // At 8 samples 256 pixels would need 8 KiB, so the tile drops to 128 pixels and 4 KiB. The CRC
    // is given up although it was asked for, and with no depth either, the extension goes too.
    vkp_meta_framebuffer_build(&s, &meta, 1, &c, &ds, 8, 1);  /* 128-pixel tiles */
    EXPECT_EQ(s.crc, 0);
    EXPECT_EQ(rd<uint16_t>(s.header + 50) & 0x20, 0);
}

TEST_F(meta_framebuffer, write_patches_one_layer_and_tags_the_descriptor)
{
    vkp_meta_attachment_desc colors[2] = { colour(VK_FORMAT_R8G8B8A8_UNORM),
                                           colour(VK_FORMAT_R8G8B8A8_UNORM) };
    colors[1].store = 1;  /* kept in the tile only */
    vkp_meta_attachment_desc ds = no_depth();
    ds.format = id_of(VK_FORMAT_D32_SFLOAT);
    ds.present = 1;
    ds.store = 0;
    vkp_meta_framebuffer_state s;
    vkp_meta_framebuffer_build(&s, &meta, 2, colors, &ds, 1, 0);
    // The build doesn't take a tiler variant; it has to be set on the state before the write reads
    // it.
    s.variant = VKP_FB_VARIANT_SLOTS;

    // Two layers with different addresses, so that the descriptor shows which one the write
    // picked. The second number is the row stride.
    vkp_meta_surface_layer colour_layers[2] = { { 0x100000, 256, 65536, 0, 0, 0 },
                                                { 0x200000, 256, 65536, 0, 0, 0 } };
    vkp_meta_surface_layer depth_layers[2] = { { 0x300000, 512, 4096, 0, 0, 0 },
                                               { 0x400000, 512, 4096, 0, 0, 0 } };
    vkp_meta_framebuffer_desc desc = {};
    desc.width = 64;
    desc.height = 32;
    // The bounds are inclusive: first x, first y, last x, last y.
    const uint32_t bounds[4] = { 0, 0, 63, 31 };
    memcpy(desc.bounds, bounds, sizeof(bounds));
    // Target 1 gets no layers at all. As it isn't written back, the write has no need of a surface
    // for it.
    desc.colors[0].layers = colour_layers;
    desc.colors[0].layout_kind = 1;
    desc.depth.layers = depth_layers;
    desc.depth.layout_kind = 0;
    desc.clear.color[0][0] = 0x3F800000u;  /* 1.0 */
    desc.clear.depth = 0.5f;
    desc.clear.stencil = 7;

    command_block block(8192);
    vkp_meta_framebuffer_out out;
    // Writes layer 1, so the second entry of each layer array is the one to look for below.
    vkp_meta_framebuffer_write(&s, &meta, &desc, &block.builder, &out, 1, 0, 0);
    const uint64_t fbd = out.fbd;
    // The alignment leaves the low six bits of the address free for the tag checked further down.
    EXPECT_EQ(fbd % 64, 0u);
    // Width and height are stored less one, so 64 x 32 reads 63 and 31.
    EXPECT_EQ(rd<uint16_t>(fbd, 32), 63);
    EXPECT_EQ(rd<uint16_t>(fbd, 34), 31);
    EXPECT_EQ(rd<uint16_t>(fbd, 40), 63);
    EXPECT_EQ(rd<float>(fbd, 52), 0.5f);
    // The clear value 7 of the description must not turn up, because stencil_load is 0 and the
    // build marked the stencil as discarded.
    EXPECT_EQ(rd<uint8_t>(fbd, 48), 42) << "the stencil is not loaded";
    /* Extension: depth surface of layer 1 with the layout nibble of kind 0. */
    EXPECT_EQ(rd<uint64_t>(fbd, 128 + 16), 0x400000u);
    EXPECT_EQ(rd<uint32_t>(fbd, 128 + 24), 512u);
    EXPECT_EQ(rd<uint8_t>(fbd, 128 + 12) >> 4, 2);
    /* Targets follow the extension; only the written-back one is patched. */
    const uint64_t t0 = fbd + 192, t1 = fbd + 256;
    EXPECT_EQ(rd<uint64_t>(t0, 32), 0x200000u);
    EXPECT_EQ(rd<uint32_t>(t0, 40), 256u);
    EXPECT_EQ(rd<uint8_t>(t0, 5) & 0x0F, 1);
    EXPECT_EQ(rd<uint64_t>(t1, 32), 0u);
    EXPECT_EQ(rd<uint8_t>(t1, 5) & 0x0F, 1) << "layout code of the build";
    // The four clear words at offset 48 must equal what the format code packs for the same colour,
    // so the expectation follows any change of the packing.
    uint32_t packed[4];
    vkp_format_pack_clear_color(id_of(VK_FORMAT_R8G8B8A8_UNORM), &desc.clear, 0, packed);
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>((uintptr_t)(t0 + 48)), packed, 16), 0);
    // The tag of this framebuffer is 1 | 2 | 4 = 7, placed in the address bits that the alignment
    // keeps clear.
    EXPECT_EQ(out.tagged_fbd, fbd | 1u | 2u | 1u << 2);
    EXPECT_EQ(out.bounds[2], 63u);
    /* Variant 0: three slots whose descriptors point at the thread storage. */
    EXPECT_EQ(rd<uint64_t>(fbd, 24), out.slots);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(rd<uint64_t>(out.slots, 128 * i + 112), out.thread_storage);
    EXPECT_EQ(out.tiler_descriptor, 0u);
}

TEST_F(meta_framebuffer, aliased_targets_share_storage_and_clear_colour)
{
    vkp_meta_attachment_desc colors[2] = { colour(VK_FORMAT_R8G8B8A8_UNORM),
                                           colour(VK_FORMAT_R8G8B8A8_UNORM) };
    // Target 1 is the resolve of target 0 and reuses its part of the tile, so the samples are
    // averaged while being written out and take no extra tile space.
    colors[1].resolve = 1;
    colors[1].resolve_target = 0;
    colors[1].tile_alias = 0;
    colors[0].load = colors[1].load = 2;
    const vkp_meta_attachment_desc ds = no_depth();
    vkp_meta_framebuffer_state s;
    vkp_meta_framebuffer_build(&s, &meta, 2, colors, &ds, 4, 0);
    EXPECT_EQ(s.no_resolve, 0);
    EXPECT_EQ(target_offset(s.targets[1]), target_offset(s.targets[0]));
    EXPECT_EQ(s.targets[1][7] & 0x80, 0x80) << "a loaded resolve keeps its load bit";
    EXPECT_EQ(s.targets[1][5] >> 4 & 3, 1) << "resolve of a plain format";
    EXPECT_EQ(s.targets[0][5] >> 4 & 3, 3) << "multisampled";
    vkp_meta_surface_layer own[1] = { { 0x1000, 64, 0, 0, 0, 0 } };
    vkp_meta_surface_layer resolved[1] = { { 0x9000, 64, 0, 0, 0, 0 } };
    vkp_meta_framebuffer_desc desc = {};
    desc.width = desc.height = 16;
    // Target 0 writes to its own surface. Target 1 has none in colors; its surface comes from the
    // resolve list under the index of the target it resolves, which is 0.
    desc.colors[0].layers = own;
    desc.resolves[0].layers = resolved;
    // The two clear colours differ, so equal clear words in both descriptors prove that the
    // resolve took the colour of target 0 and not its own. They share tile memory and can't be
    // cleared to two values.
    desc.clear.color[0][0] = 0x3F800000u;
    desc.clear.color[1][0] = 0;
    command_block block(8192);
    vkp_meta_framebuffer_out out;
    vkp_meta_framebuffer_write(&s, &meta, &desc, &block.builder, &out, 0, 0, 0);
    // Neither depth nor a CRC is in use, so there is no extension and the targets are at 128 and
    // 192.
    EXPECT_EQ(rd<uint64_t>(out.fbd, 128 + 32), 0x1000u);
    EXPECT_EQ(rd<uint64_t>(out.fbd, 192 + 32), 0x9000u) << "the resolve surface";
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>((uintptr_t)(out.fbd + 128 + 48)),
                     reinterpret_cast<const void *>((uintptr_t)(out.fbd + 192 + 48)), 16),
              0);
    /* Clear colours packed once for a description give the same bytes. */
    vkp_meta_framebuffer_desc packed = desc;
    // Packs the colours into the description ahead of time, so that writing several layers need
    // not repeat it.
    vkp_meta_framebuffer_pack_clears(&s, &packed);
    command_block again(8192);
    vkp_meta_framebuffer_out out2;
    vkp_meta_framebuffer_write(&s, &meta, &packed, &again.builder, &out2, 0, 0, 0);
    // Fatal, since a different size would mean that the two writes don't have the same records to
    // compare.
    ASSERT_EQ(again.used(), block.used());
    // Just the two target descriptors are compared: the header holds addresses of its own block,
    // which differ between the two.
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>((uintptr_t)(out.fbd + 128)),
                     reinterpret_cast<const void *>((uintptr_t)(out2.fbd + 128)), 128), 0);
}

/* A write without a description (the pilot pass's framebuffer, which has
 * no attachment) leaves the bytes of a write with a zeroed one: for states
 * with no target, a depth-stencil target, or colour targets (which take an
 * empty description), in each tiler variant. */
TEST_F(meta_framebuffer, a_bare_write_leaves_the_bytes_of_a_zeroed_description)
{
    const vkp_meta_attachment_desc none = no_depth();
    vkp_meta_attachment_desc depth = no_depth();
    depth.format = id_of(VK_FORMAT_D24_UNORM_S8_UINT);
    depth.present = 1;
    // Stored with 1, so neither target is written back and the zeroed description may leave their
    // layers null.
    vkp_meta_attachment_desc colors[2] = { colour(VK_FORMAT_R8G8B8A8_UNORM, 1),
                                           colour(VK_FORMAT_R16G16B16A16_SFLOAT, 1) };
    struct shape {
        uint32_t count;
        const vkp_meta_attachment_desc *ds;
    } const shapes[] = { { 0, &none }, { 0, &depth }, { 2, &none } };
    // Odd bounds that don't start at 0 and that differ in each number, so swapped values would
    // show.
    const uint32_t bounds[4] = { 3, 1, 40, 7 };
    for (const shape &sh : shapes)
        for (uint32_t variant : { 0u, 1u, 2u, 4u }) {
            SCOPED_TRACE(testing::Message() << sh.count << " targets, depth " << (sh.ds == &depth)
                                            << ", variant " << variant);
            vkp_meta_framebuffer_state s;
            vkp_meta_framebuffer_build(&s, &meta, sh.count, colors, sh.ds, 1, 0);
            s.variant = (uint8_t)variant;
            // The block is made exactly as large as the variant's reservation, which is what a
            // real recording would hand out.
            vkp_job_request r = {};
            vkp_meta_framebuffer_reserve(&meta, variant, &r);
            command_block block(r.gpu.size);
            vkp_meta_framebuffer_desc desc;
            // Cleared as raw bytes, then given just the size and the bounds that the bare write
            // takes as arguments.
            memset(&desc, 0, sizeof(desc));
            desc.width = 41;
            desc.height = 8;
            memcpy(desc.bounds, bounds, sizeof(bounds));
            vkp_meta_framebuffer_out described;
            vkp_meta_framebuffer_write(&s, &meta, &desc, &block.builder, &described, 0, 0, 0);
            const size_t used = block.used();
            // Saved before the memory is used again for the second write.
            const std::vector<uint8_t> expected(block.base, block.base + used);
            /* The same place again, so that the records' addresses agree. */
            memset(block.base, 0, used);
            block.builder.gpu = block.base;
            vkp_meta_framebuffer_out bare;
            vkp_meta_framebuffer_write_bare(&s, &meta, 41, 8, bounds, &block.builder, &bare);
            ASSERT_EQ(block.used(), used);
            EXPECT_EQ(memcmp(block.base, expected.data(), used), 0);
            EXPECT_EQ(bare.fbd, described.fbd);
            EXPECT_EQ(bare.thread_storage, described.thread_storage);
            EXPECT_EQ(bare.tagged_fbd, described.tagged_fbd);
            EXPECT_EQ(bare.tiler_descriptor, described.tiler_descriptor);
            EXPECT_EQ(bare.heap_descriptor, described.heap_descriptor);
            EXPECT_EQ(bare.slots, described.slots);
            // Each returned address is compared too, since later steps read these and not the
            // descriptor bytes.
            EXPECT_EQ(bare.jit_request, described.jit_request);
            EXPECT_EQ(memcmp(bare.bounds, bounds, sizeof(bounds)), 0);
            EXPECT_EQ(rd<uint16_t>(bare.fbd, 32), 40u) << "the width less one";
        }
}

TEST_F(meta_framebuffer, tiler_variants_write_their_records_within_the_reservation)
{
    vkp_meta_attachment_desc c = colour(VK_FORMAT_R8G8B8A8_UNORM);
    const vkp_meta_attachment_desc ds = no_depth();
    vkp_meta_framebuffer_desc desc = {};
    desc.width = 100;
    desc.height = 50;
    for (uint32_t variant : { 0u, 1u, 2u, 4u }) {
        // Built with 4 samples, so the pattern in the tiler descriptor is not zero and can be
        // checked.
        vkp_meta_framebuffer_state s;
        vkp_meta_framebuffer_build(&s, &meta, 1, &c, &ds, 4, 0);
        s.variant = (uint8_t)variant;
        vkp_job_request r = {};
        vkp_meta_framebuffer_reserve(&meta, variant, &r);
        command_block block(r.gpu.size);
        uint8_t *start = block.builder.gpu;  /* aligned as a reservation leaves it */
        vkp_meta_framebuffer_out out;
        vkp_meta_framebuffer_write(&s, &meta, &desc, &block.builder, &out, 0, 0, 0);
        // The write must never need more than was reserved, with alignment padding counted in.
        EXPECT_LE((size_t)(block.builder.gpu - start), (size_t)r.gpu.size) << variant;
        // Variant 1 keeps its tiler heap inside the reservation, which is why the whole
        // reservation is aligned to 4096 as the heap is.
        if (variant == 1) {
            EXPECT_EQ(r.gpu.alignment, 4096u);
            const uint64_t heap = rd<uint64_t>(out.heap_descriptor, 8);
            EXPECT_EQ(heap % 4096, 0u);
            EXPECT_EQ(rd<uint32_t>(out.heap_descriptor, 4), (uint32_t)VKP_FB_HEAP_BYTES);
            // The end of the heap is where the builder stopped, so no record can lie behind it
            // where a growing heap would meet it.
            EXPECT_EQ(heap + VKP_FB_HEAP_BYTES, (uint64_t)(uintptr_t)block.builder.gpu)
                << "the heap is the last record";
            EXPECT_GT(heap, out.heap_descriptor);
        }
        if (variant == 1 || variant == 2) {
            // The low 13 bits hold the level mask and the top three the sample pattern, so for
            // variant 2 the word is 2 << 13 | 0xA.
            const uint16_t levels = rd<uint16_t>(out.tiler_descriptor, 8);
            EXPECT_EQ(levels & 0x1FFF, variant == 1 ? 0x1000 : 0xA);
            EXPECT_EQ(levels >> 13, 2) << "the sample pattern of four samples";
            EXPECT_EQ(rd<uint16_t>(out.tiler_descriptor, 12), 99);
            EXPECT_EQ(rd<uint16_t>(out.tiler_descriptor, 14), 49);
            EXPECT_EQ(rd<uint64_t>(out.tiler_descriptor, 24), out.heap_descriptor);
            // The framebuffer points at the tiler descriptor, which in turn points at the heap
            // descriptor. Variants 0 and 4 have no such chain and leave the field zero.
            EXPECT_EQ(rd<uint64_t>(out.fbd, 56), out.tiler_descriptor);
        } else {
            EXPECT_EQ(out.tiler_descriptor, 0u);
            EXPECT_EQ(rd<uint64_t>(out.fbd, 56), 0u);
        }
        // Variant 2 gets its heap from memory requested at submission, so the descriptor's 32
        // bytes stay zero and a request is written beside it.
        if (variant == 2) {
            for (uint32_t i = 0; i < 32; i += 8)
                EXPECT_EQ(rd<uint64_t>(out.heap_descriptor, i), 0u) << "filled at submission";
            const jit_memory_region region = rd<jit_memory_region>(out.jit_request);
            // 0x5000000 bytes are 80 MiB of address range, of which 64 pages are committed at
            // first and 32 more on each growing fault.
            EXPECT_EQ(region.size_in_bytes, 0x5000000u);
            EXPECT_EQ(region.pages_to_initially_commit, 64u);
            EXPECT_EQ(region.pages_to_grow_on_page_fault, 32u);
            // The builder's region value follows the 32 bytes of the request.
            EXPECT_EQ(rd<uint64_t>(out.jit_request + 32), 0xC4C4u);
        } else {
            EXPECT_EQ(out.jit_request, nullptr);
        }
        // Variant 4 is the one without slots.
        EXPECT_EQ(out.slots != 0, variant != 4) << variant;
    }
}

TEST_F(meta_framebuffer, crc_write_points_the_extension_at_the_layer_entry)
{
    vkp_meta_attachment_desc c = colour(VK_FORMAT_R8G8B8A8_UNORM);
    const vkp_meta_attachment_desc ds = no_depth();
    vkp_meta_framebuffer_state s;
    vkp_meta_framebuffer_build(&s, &meta, 1, &c, &ds, 1, 1);
    s.variant = VKP_FB_VARIANT_NONE;
    vkp_meta_surface_layer layers[2] = {};
    vkp_meta_framebuffer_desc desc = {};
    desc.width = desc.height = 64;
    desc.colors[0].layers = layers;
    // Just layer 1 has a CRC entry, so choosing the wrong layer would give address 0.
    desc.colors[0].crc[1] = { 0x7000, 32, 0 };
    command_block block(4096);
    vkp_meta_framebuffer_out out;
    vkp_meta_framebuffer_write(&s, &meta, &desc, &block.builder, &out, 1, 1, 0);
    // The extension points 8 bytes into the entry, so 0x7000 becomes 0x7008. The extension exists
    // here because of the CRC alone.
    EXPECT_EQ(rd<uint64_t>(out.fbd, 128), 0x7008u);
    EXPECT_EQ(rd<uint32_t>(out.fbd, 128 + 8), 32u);
    // This is a pointer into the caller's description and not a copy, so the description has to
    // live as long as the entry is used.
    EXPECT_EQ(out.crc_entry, &desc.colors[0].crc[1]);
    // The signature must be non-zero as well as below 2^63.
    EXPECT_NE(rd<uint64_t>(out.fbd, 128 + 48), 0u);
    EXPECT_LT(rd<uint64_t>(out.fbd, 128 + 48), 1ull << 63) << "a 63-bit signature";
}

/* ---- Subpass begin preparation ------------------------------------------ */

namespace {

// The subpass counterpart of colour(), with the same store and load codes and a sample count of
// its own.
vkp_attachment_entry entry(VkFormat format, uint32_t samples, uint8_t store = 0, uint8_t load = 1)
{
    vkp_attachment_entry e = {};
    e.samples = samples;
    e.format = id_of(format);
    e.valid = 1;
    e.load = load;
    e.store = store;
    e.stencil_store = 1;
    return e;
}

/* n multisampled colour attachments, each with a stored resolve target. */
vkp_render_target_desc resolving(uint32_t n, VkFormat format)
{
    // The resolve at index i belongs to the colour at index i; colours have 4 samples and resolves
    // one.
    vkp_render_target_desc d = {};
    d.color_count = (uint8_t)n;
    for (uint32_t i = 0; i < n; ++i) {
        d.colors[i] = entry(format, 4);
        d.resolves[i] = entry(format, 1);
        d.resolves[i].is_resolve = 1;
    }
    return d;
}

} // namespace

TEST_F(meta_framebuffer, resolves_go_into_the_tile_while_eight_targets_allow)
{
    struct prepare_case {
        uint32_t colours;
        VkFormat format;
        uint64_t targets;
        uint32_t extra;
        uint32_t separate;
    };
    // Four colours and their four resolves fill the eight slots exactly. Five would need ten, so
    // none is placed in the tile and all five bits of the mask are set, 0x1F. A float format can't
    // be averaged on write-back, so it is resolved apart even with room to spare.
    const prepare_case cases[] = {
        { 1, VK_FORMAT_R8G8B8A8_UNORM, 2, 1, 0 },
        { 1, VK_FORMAT_R16G16B16A16_SFLOAT, 1, 0, 0x1 },
        { 4, VK_FORMAT_R8G8B8A8_UNORM, 8, 4, 0 },
        { 5, VK_FORMAT_R8G8B8A8_UNORM, 5, 0, 0x1F },
    };
    // The second case rests on this format counting as float.
    ASSERT_TRUE(vkp_format_is_float(id_of(VK_FORMAT_R16G16B16A16_SFLOAT)));
    for (const prepare_case &c : cases) {
        const vkp_render_target_desc d = resolving(c.colours, c.format);
        vkp_subpass_begin_state state = {};
        ASSERT_EQ(vkp_subpass_begin_prepare(&state, &d, &meta, nullptr), 0);
        EXPECT_EQ(state.framebuffer.target_count, c.targets) << c.colours;
        EXPECT_EQ(state.extra_targets, c.extra) << c.colours;
        EXPECT_EQ(state.separate_resolve_mask, c.separate) << c.colours;
        // Resolve targets are appended behind the colours in the same order. With 4 colours target
        // 6 resolves target 2 and shares its tile offset, so it adds no tile memory.
        for (uint32_t i = c.colours; i < c.targets; ++i) {
            EXPECT_EQ(state.framebuffer.target_resolve[i], i - c.colours);
            EXPECT_EQ(state.framebuffer.target_alias[i], i - c.colours);
            EXPECT_EQ(target_offset(state.framebuffer.targets[i]),
                      target_offset(state.framebuffer.targets[i - c.colours]));
        }
        EXPECT_EQ(state.samples, 4u);
        EXPECT_EQ(state.framebuffer.variant, VKP_FB_VARIANT_JIT);
        EXPECT_GE(state.per_view.gpu.size, 768u + 1080u);
    }
}

TEST_F(meta_framebuffer, unstored_colour_with_stored_resolve_resolves_into_its_own_index)
{
    vkp_render_target_desc d = resolving(2, VK_FORMAT_R8G8B8A8_UNORM);
    // The absent colour keeps slot 0 as a disabled target, so that the present one stays at index
    // 1.
    d.colors[0].valid = 0;          /* absent before a present one */
    d.colors[1].store = VKP_STORE_DISCARD;
    vkp_subpass_begin_state state = {};
    ASSERT_EQ(vkp_subpass_begin_prepare(&state, &d, &meta, nullptr), 0);
    EXPECT_EQ(state.framebuffer.target_count, 2u);
    EXPECT_EQ(state.framebuffer.target_format[0], 0u);
    EXPECT_EQ(state.framebuffer.targets[0][4], 0x98) << "disabled";
    // The samples of colour 1 aren't needed after the pass, so its own slot writes the resolved
    // result and no target is added.
    EXPECT_EQ(state.framebuffer.target_resolve[1], 1);
    EXPECT_EQ(state.framebuffer.targets[1][4] & 1, 1) << "written back as a resolve";
    EXPECT_EQ(state.extra_targets, 0u);
    EXPECT_EQ(state.single_target, 0);
}

/* The write-back cannot average float samples: a float colour the pass
 * does not store is still written back whole and resolved apart, unless
 * the pass's own draws average its tile (a resolve operation's pass). */
TEST_F(meta_framebuffer, an_unstored_float_colour_is_written_back_and_resolved_apart)
{
    for (const uint8_t averaged : { 0, 1 }) {
        vkp_render_target_desc d = resolving(1, VK_FORMAT_R16G16B16A16_SFLOAT);
        // Unstored, so a format the write-back could average would resolve in place here; being
        // float, it depends on tile_averaged.
        d.colors[0].store = VKP_STORE_DISCARD;
        d.resolves[0].tile_averaged = averaged;
        vkp_subpass_begin_state state = {};
        ASSERT_EQ(vkp_subpass_begin_prepare(&state, &d, &meta, nullptr), 0);
        EXPECT_EQ(state.framebuffer.target_count, 1u);
        EXPECT_EQ(state.framebuffer.targets[0][4] & 1, 1) << "written back";
        EXPECT_EQ(state.framebuffer.target_resolve[0], averaged ? 0 : VKP_META_NO_TARGET) << int(averaged);
        EXPECT_EQ(state.separate_resolve_mask, averaged ? 0u : 1u) << int(averaged);
        EXPECT_EQ(state.extra_targets, 0u);
    }
}

TEST_F(meta_framebuffer, begin_requirement_scales_with_views_and_wait_objects)
{
    vkp_render_target_desc d = {};
    d.color_count = 1;
    d.colors[0] = entry(VK_FORMAT_R8G8B8A8_UNORM, 1);
    // These index the wait slots given at the begin. Slot 0 is zero and slot 2 holds 0x55, so just
    // one of the two has a value to wait on.
    const uint32_t objects[2] = { 0, 2 };
    d.first_use_attachment = objects;
    d.first_use_attachment_count = 2;
    vkp_subpass_begin_state state = {};
    ASSERT_EQ(vkp_subpass_begin_prepare(&state, &d, &meta, nullptr), 0);
    EXPECT_EQ(state.single_target, 1);
    vkp_subpass_begin_desc begin = {};
    begin.layers = 3;
    const uint64_t slots[3] = { 0, 0, 0x55 };
    begin.wait_slots = slots;
    begin.wait_slot_count = 3;
    const vkp_job_request r = vkp_subpass_begin_requirements(&state, &begin);
    // Three views take three times the per-view size, and beyond that the host side needs 256 x 8
    // = 2048 bytes and the GPU side 104.
    EXPECT_EQ(r.host.size, 3 * state.per_view.host.size + 256 * (2 * 3 + 1 + 1));
    EXPECT_EQ(r.gpu.size, 3 * state.per_view.gpu.size + 104);
    EXPECT_GE(r.gpu.alignment, 64u);
    EXPECT_GE(r.host.alignment, 8u);
}

TEST_F(meta_framebuffer, crc_target_needs_the_whole_surface_or_tile_alignment_when_compressed)
{
    vkp_subpass_begin_state state = {};
    // The state is set up by hand with just a CRC on target 0 and no resolves, instead of going
    // through the preparation.
    state.crc_mask = 1;
    // A zero here would name target 0 as a resolve source, so the whole array has to be set to no
    // target.
    for (auto &r : state.framebuffer.target_resolve)
        r = VKP_META_NO_TARGET;
    vkp_subpass_begin_desc begin = {};
    // A reference into the begin description, so changes made through it are what the call sees.
    vkp_meta_surface_desc &s = begin.framebuffer.colors[0];
    s.width = 64;
    s.height = 32;
    s.crc[0].address = 0x1000;
    struct area_case { uint32_t x0, y0, x1, y1; uint8_t layout_kind; int32_t target; };
    // Bounds are inclusive. For the compressed kind 2, columns 16 to 47 start at 16 and end at 48,
    // both multiples of 16, and are accepted; starting at 8 covers part of a block and gives -1.
    // The same area passes in kind 1, and the full 64 x 32 surface passes in kind 2.
    const area_case cases[] = {
        { 16, 0, 47, 31, 2, 0 },
        { 8, 0, 47, 31, 2, -1 },
        { 8, 0, 47, 31, 1, 0 },
        { 0, 0, 63, 31, 2, 0 },
    };
    for (const area_case &c : cases) {
        const uint32_t bounds[4] = { c.x0, c.y0, c.x1, c.y1 };
        memcpy(begin.framebuffer.bounds, bounds, sizeof(bounds));
        s.layout_kind = c.layout_kind;
        EXPECT_EQ(vkp_subpass_crc_target(&state, &begin), c.target) << c.x0 << " " << +c.layout_kind;
    }
    s.crc[0].address = 0;
    EXPECT_EQ(vkp_subpass_crc_target(&state, &begin), -1) << "no CRC buffer for layer 0";
}

TEST_F(meta_framebuffer, view_records_reset_and_tiler_levels)
{
    command_block block(4096);
    // Moves the builder off its alignment, so that the reset has to align the records itself.
    block.builder.gpu += 8;
    // Junk in the memory and in the record, so that each zero found afterwards must have been
    // written by the reset.
    memset(block.builder.gpu, 0xEE, 1024);
    vkp_view_record view;
    memset(&view, 0x5A, sizeof(view));
    vkp_view_record_reset(&block.builder, &view);
    EXPECT_EQ(view.fb.tiler_descriptor % 64, 0u);
    EXPECT_EQ(view.fb.thread_storage % 64, 0u);
    EXPECT_EQ(view.fb.fbd, 0u);
    EXPECT_EQ(view.vertex, nullptr);
    // 192 bytes for the tiler part and 48 for the thread storage are the same sizes that the
    // secondary bind lists below.
    for (uint32_t i = 0; i < 192; ++i)
        ASSERT_EQ(rd<uint8_t>(view.fb.tiler_descriptor, i), 0);
    for (uint32_t i = 0; i < 48; ++i)
        ASSERT_EQ(rd<uint8_t>(view.fb.thread_storage, i), 0);

    view.current_tiler = view.fb.tiler_descriptor;
    uint8_t *td = reinterpret_cast<uint8_t *>((uintptr_t)view.current_tiler);
    // The pattern is 2 << 13 = 0x4000, and it has to survive while the 13 level bits below it
    // change to 0xA.
    const uint16_t before = 0x4000 | 0x1000;  /* pattern 2, level 0x1000 */
    memcpy(td + 8, &before, 2);
    // A marker right behind the 16-bit word, to show that the reset writes two bytes and no more.
    td[10] = 0x77;
    vkp_view_tiler_reset_levels(&view);
    EXPECT_EQ(rd<uint16_t>(td + 8), 0x4000 | 0xA);
    EXPECT_EQ(td[10], 0x77);

    /* A secondary's work continues in its tiler descriptor. */
    vkp_view_record primary = {}, secondary = {};
    uint8_t fbd[128] = {};
    // Real memory, because the bind patches the tiler address at offset 56. The other addresses
    // are merely copied into the tables and can be made up.
    primary.fb.fbd = (uint64_t)(uintptr_t)fbd;
    secondary.fb.tiler_descriptor = 0xABC0;
    primary.fb.tiler_descriptor = 0x1000;
    primary.fb.thread_storage = 0x2000;
    secondary.fb.thread_storage = 0x3000;
    /* Six storage buffers: addresses, then sizes 16-aligned after them. */
    alignas(16) uint8_t area[48 + 32] = {};
    // Six addresses of 8 bytes take 48, already a multiple of 16, so the sizes begin at offset 48.
    vkp_resource_tables tables = {};
    vkp_resource_tables_set_storage_buffers(&tables, 6, (uint64_t)(uintptr_t)area);
    vkp_execute_secondary_bind(&primary, &secondary, &tables);
    // Entries 0 and 1 stay empty. Then come the tiler descriptors and the thread storages, primary
    // before secondary. Entry 2 holds the primary's old address 0x1000, so the tables have to be
    // filled before the bind replaces it.
    const uint64_t addresses[6] = { 0, 0, 0x1000, 0xABC0, 0x2000, 0x3000 };
    const uint32_t sizes[6] = { 0, 0, 192, 192, 48, 48 };
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(rd<uint64_t>(area + 8 * i), addresses[i]) << i;
        EXPECT_EQ(rd<uint32_t>(area + 48 + 4 * i), sizes[i]) << i;
    }
    // The record's two fields and the descriptor in memory must change together, or later work of
    // the primary would go to the old tiler descriptor.
    EXPECT_EQ(primary.current_tiler, 0xABC0u);
    EXPECT_EQ(primary.fb.tiler_descriptor, 0xABC0u);
    EXPECT_EQ(rd<uint64_t>(fbd + 56), 0xABC0u);
}
