/* The Vulkan format table and its queries: every row derived at load against
 * the copied rows, the VkFormat mapping, the pixel-format words and their
 * surface-layer queries, the view, attribute and target words, the classes,
 * and the bytes-per-block cache under two threads. */
#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include "gles/zuno_gles_render_state.h"
#include "surface/include/zuno_cobj_layout.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/vkp_boundary.h"

namespace {

// Short names for the two constant sources a component map can hold beside channel indices 0 to 3.
constexpr uint32_t Z = VKP_COMPONENT_ZERO, O = VKP_COMPONENT_ONE;

/* The copied rows as the test reads them. */
struct copied_row {
    // Spelled out in the row so that a test can check it against the row's position in the array.
    vkp_format_id id;
    bool empty;
    VkFormat vk;          /* VK_FORMAT_UNDEFINED for the driver's own rows */
    const char *name;
    uint32_t hw_format;
    // For each component R, G, B, A, the channel it reads, or Z or O for a constant.
    uint32_t map[4];
    // One features value serves both tilings, since linear and optimal features are expected to be
    // equal.
    uint32_t features, buffer, samples;
};

// Expands to two initialisers, the enumerator and its text, so a single row argument fills both vk
// and name. NOVK has to yield two as well, or every later member of the row would shift by one.
#define VK(name) VK_FORMAT_##name, #name
#define NOVK(text) VK_FORMAT_UNDEFINED, text
// Wrapping the braces in a macro call keeps the four commas inside one argument of the row macro;
// a bare braced list would be split into several arguments.
#define MAP(r, g, b, a) { r, g, b, a }
// The recipe argument is dropped: the expectations come from the literal words of the row, so a
// mistake in deriving from the recipe can't hide in both sides of the comparison.
#define VKP_FORMAT_ROW(id, name, hw, map, features, buffer, samples, recipe) \
    { id, false, name, hw, map, features, buffer, samples },
// An empty row keeps its id and name but expects zeros everywhere else.
#define VKP_FORMAT_EMPTY(id, name) { id, true, name, 0, { 0, 0, 0, 0 }, 0, 0, 0 },
const copied_row copied[] = {
#include "vulkan/meta/src/zuno_vulkan_meta_format_rows.def"
};
#undef VKP_FORMAT_EMPTY
#undef VKP_FORMAT_ROW
#undef MAP
#undef NOVK
#undef VK

} // namespace

TEST(vk_format_table, derived_rows_match_the_copied_table)
{
    // Checked first and fatally, because the loop indexes the copied rows by the table's count and
    // would run past a shorter array.
    ASSERT_EQ(sizeof(copied) / sizeof(copied[0]), VKP_FORMAT_COUNT);
    for (vkp_format_id id = 0; id < VKP_FORMAT_COUNT; ++id) {
        const copied_row &c = copied[id];
        const vkp_format_row &row = vkp_format_table[id];
        // Fatal, as a single misplaced row would make all later comparisons pair unrelated
        // formats.
        ASSERT_EQ(c.id, id) << "rows out of order";
        SCOPED_TRACE(testing::Message() << "id " << id << " " << c.name);
        EXPECT_EQ(row.hw_format, c.hw_format);
        // The hardware words also exist as a separate array, which has to agree with the rows
        // entry by entry.
        EXPECT_EQ(vkp_format_hw_words[id], row.hw_format);
        EXPECT_EQ(row.linear_tiling_features, c.features);
        EXPECT_EQ(row.optimal_tiling_features, row.linear_tiling_features);
        EXPECT_EQ(row.buffer_features, c.buffer);
        EXPECT_EQ(row.sample_counts, c.samples);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(row.component_map[i], c.map[i]) << "component " << i;
        // The fields compared above don't cover the whole row, so an empty one is also compared as
        // raw bytes, which takes in fields such as channel_map.
        if (c.empty) {
            vkp_format_row zero;
            // Cleared with memset so that any padding is zero too, since memcmp looks at it.
            memset(&zero, 0, sizeof(zero));
            vkp_format_row copy = row;
            // The plane bytes are a cache that another test in the same process may already have
            // filled, so they are blanked, and in a copy so that the live table keeps its values.
            memset(copy.plane_block_bytes, 0, sizeof(copy.plane_block_bytes));
            EXPECT_EQ(memcmp(&copy, &zero, sizeof(zero)), 0) << "empty row has content";
        }
    }
}

/* channel_map inverts component_map: a channel that a component reads names
 * a component reading it, and a channel no component reads holds a
 * constant. */
TEST(vk_format_table, channel_maps_invert_component_maps)
{
    for (vkp_format_id id = 1; id < VKP_FORMAT_COUNT; ++id) {
        // An empty row would fail here: its component map of zeros never reads channels 1 to 3,
        // yet its channel map holds 0 there and not a constant.
        if (copied[id].empty)
            continue;
        const vkp_format_row &row = vkp_format_table[id];
        for (uint32_t ch = 0; ch < 4; ++ch) {
            bool read = false;
            for (uint32_t i = 0; i < 4; ++i)
                read = read || row.component_map[i] == ch;
            // Several components may read one channel, so the inverse isn't unique; the check
            // accepts whichever reader is named.
            const uint32_t back = row.channel_map[ch];
            if (read) {
                // Fatal because back is the index on the next line, and a constant there would
                // read outside the four components.
                ASSERT_LT(back, 4u) << "id " << id << " channel " << ch;
                EXPECT_EQ(row.component_map[back], ch) << "id " << id << " channel " << ch;
            } else {
                EXPECT_TRUE(back == Z || back == O) << "id " << id << " channel " << ch;
            }
        }
    }
    /* B4G4R4A4: channels hold A R G B (order code 8). */
    const uint32_t argb[4] = { 3, 0, 1, 2 };
    // Row 3 has the component map 1, 2, 3, 0: R reads channel 1, G 2, B 3 and A 0. Turned round,
    // channel 0 goes to component 3 and channels 1, 2, 3 to components 0, 1, 2.
    EXPECT_EQ(memcmp(vkp_format_table[3].channel_map, argb, sizeof(argb)), 0);
    // The order code sits in the low twelve bits of the hardware word.
    EXPECT_EQ(vkp_format_table[3].hw_format & 0xFFFu, 8u);
    /* Luminance: the last component reading channel 0 wins. */
    EXPECT_EQ(vkp_format_table[215].channel_map[0], 2u);
}

TEST(vk_format_table, order_codes_and_word_composition)
{
    struct order_case { uint32_t map[4]; uint32_t code; };
    // Where an order appears both with channel 3 and with constant one in the same place, the
    // second code is 16 higher: 4 and 20, 8 and 24, 12 and 28. The last three maps have no code of
    // their own and return 0, the same as the identity, so a 0 alone doesn't prove the identity
    // order.
    static const order_case orders[] = {
        { { 0, 1, 2, 3 }, 0 },   { { 0, Z, Z, O }, 16 }, { { 1, 0, 2, 3 }, 2 },
        { { 1, 0, Z, O }, 18 },  { { 2, 1, 0, 3 }, 4 },  { { 2, 1, 0, O }, 20 },
        { { 3, 0, 1, 2 }, 8 },   { { 3, 1, 0, 2 }, 10 }, { { 3, 2, 1, 0 }, 12 },
        { { O, 0, 1, 2 }, 24 },  { { O, 2, 1, 0 }, 28 }, { { 0, 0, 0, O }, 227 },
        { { 0, 0, 0, 1 }, 228 }, { { Z, Z, Z, 0 }, 229 }, { { Z, Z, Z, O }, 230 },
        { { 1, 1, 1, 1 }, 0 },   { { Z, 0, 1, 2 }, 0 },  { { 3, 3, 0, 1 }, 0 },
    };
    for (const order_case &c : orders)
        EXPECT_EQ(vkp_format_order_code(c.map), c.code)
            << c.map[0] << c.map[1] << c.map[2] << c.map[3];

    /* Plain codes, the invalid 4-bit combinations, and the forced codes of
     * the luminance-alpha and alpha-only orders. */
    EXPECT_EQ(vkp_format_word_compose(VKP_NUMBER_UNORM, 1, 3, 0, 16), 0xA3010u);
    // The word is built from fields: the number class from bit 17, the component count less one
    // from bit 15, the log2 of the component bits from bit 12 and the order below. Here 4 << 17 |
    // 3 << 15 | 3 << 12 gives 0x9B000.
    EXPECT_EQ(vkp_format_word_compose(VKP_NUMBER_UINT, 4, 3, 0, 0), 0x9B000u);
    EXPECT_EQ(vkp_format_word_compose(VKP_NUMBER_UNORM, 2, 2, 0, 18), 0xAA012u);
    // Three 4-bit components have no code, so the upper field stays 0 while the order, 16 or
    // 0x010, is still written. A number class out of range ends the same way on the next line.
    EXPECT_EQ(vkp_format_word_compose(VKP_NUMBER_UNORM, 3, 2, 0, 16), 0x00010u);
    EXPECT_EQ(vkp_format_word_compose(9, 1, 3, 0, 16), 0x00010u);
    // The fourth argument sets bit 20: the plain word 0xBB000 becomes 0x1BB000.
    EXPECT_EQ(vkp_format_word_compose(VKP_NUMBER_UNORM, 4, 3, 1, 0), 0x1BB000u);
    // By the plain rule two 8-bit UNORM components would give 0xAB0E4; order 228 (0xE4) replaces
    // the code with 0x18, and order 229 on the next line replaces it with 0x1A.
    EXPECT_EQ(vkp_format_word_compose(VKP_NUMBER_UNORM, 2, 3, 0, 228), 0x180E4u);
    EXPECT_EQ(vkp_format_word_compose(VKP_NUMBER_UNORM, 1, 3, 0, 229), 0x1A0E5u);
}

TEST(vk_format_table, vk_formats_reach_their_rows)
{
    // The driver's own rows are skipped because no VkFormat value leads to them. For the others
    // the mapping has to return the very row that names the format.
    for (const copied_row &c : copied)
        if (c.vk != VK_FORMAT_UNDEFINED) {
            EXPECT_EQ(vkp_format_from_vk(c.vk), c.id) << c.name;
        }
    /* The A8B8G8R8 packed formats share the R8G8B8A8 rows. */
    for (uint32_t i = 0; i < 7; ++i)
        EXPECT_EQ(vkp_format_from_vk((VkFormat)(VK_FORMAT_A8B8G8R8_UNORM_PACK32 + i)),
                  vkp_format_from_vk((VkFormat)(VK_FORMAT_R8G8B8A8_UNORM + i)));
    // The value is a plain integer, so numbers that aren't enumerators can be listed and cast at
    // the call.
    struct unmapped { uint32_t value; vkp_format_id id; };
    // An id of 0 means no row. One value past the end of the ASTC block and one past the last
    // multi-planar format check that the ranges stop where they should and don't run into a
    // neighbouring id.
    static const unmapped edges[] = {
        { VK_FORMAT_UNDEFINED, 0 },
        { VK_FORMAT_D32_SFLOAT_S8_UINT, 0 },
        { VK_FORMAT_BC1_RGB_UNORM_BLOCK, 0 },
        { VK_FORMAT_BC7_SRGB_BLOCK, 0 },
        { VK_FORMAT_ASTC_12x12_SRGB_BLOCK + 1, 0 },
        { 1000054000u /* PVRTC1_2BPP_UNORM */, 0 },
        { 1000066000u /* ASTC_4x4_SFLOAT (HDR) */, 0 },
        { VK_FORMAT_G8B8G8R8_422_UNORM, 232 },
        { VK_FORMAT_G8_B8R8_2PLANE_422_UNORM, 237 },
        { VK_FORMAT_G8_B8_R8_3PLANE_444_UNORM, 238 },
        { VK_FORMAT_G16_B16_R16_3PLANE_444_UNORM, 265 },
        { VK_FORMAT_G16_B16_R16_3PLANE_444_UNORM + 1, 0 },
        { 0x7FFFFFFFu, 0 },
        { 0x80000000u, 0 },
    };
    for (const unmapped &e : edges)
        EXPECT_EQ(vkp_format_from_vk((VkFormat)e.value), e.id) << e.value;
}

TEST(vk_format_query, pixel_format_words)
{
    struct word_case { vkp_format_id id; uint32_t kind, variant; uint64_t word; };
    // A word is the row's hardware word plus layout and marker bits. For id 40 in kind 1 that is
    // 0xBB000 + 0x800000 + bit 41; kind 0 adds 0x1000000 instead and kind 2 adds 0x6000000. Depth
    // and stencil rows add 0x8000000, and ASTC rows put their block code from bit 28, so code 63
    // contributes 0x3F0000000.
    static const word_case cases[] = {
        { 40, 2, 0, 0x200060BB000ull },  /* compressed-framebuffer layout */
        { 40, 1, 0, 0x200008BB000ull },
        { 40, 0, 0, 0x200010BB000ull },
        { 40, 7, 0, 0x200010BB000ull },  /* any other kind is linear */
        { 154, 1, 0, 0x2000884D010ull }, /* depth/stencil bit */
        { 223, 0, 0, 0x2000904F012ull },
        { 193, 1, 0, 0x203F0916000ull }, /* ASTC 12x12 sRGB */
        { 193, 1, 1, 0x203F0916000ull }, /* remaps skip sRGB words */
        { 193, 1, 2, 0x203F0916000ull },
        { 166, 1, 0, 0x20000817000ull },
        { 166, 1, 1, 0x2000083E000ull },
        { 166, 1, 2, 0x2000093E010ull },
        { 194, 1, 2, 0x203F093F010ull }, /* 3D ASTC */
        { 40, 1, 2, 0x200008BB000ull },  /* variants only touch ASTC */
        { 0, 1, 0, 0x20000800000ull },
        { 266, 1, 0, 0x20000800000ull }, /* beyond the table: as id 0 */
        { 0xFFFFFFFFu, 2, 2, 0x20006000000ull },
    };
    for (const word_case &c : cases)
        EXPECT_EQ(vkp_format_pixel_format_variant(c.id, c.kind, c.variant), c.word)
            << "id " << c.id << " kind " << c.kind << " variant " << c.variant;
    // The short form without a variant has to agree with variant 0 of the full one.
    for (const word_case &c : cases)
        if (c.variant == 0) {
            EXPECT_EQ(vkp_format_pixel_format(c.id, c.kind), c.word) << c.id;
        }

    // Codes aren't unique: ids 192 and 194 both give 63. Ids 165 and 214, just outside the ASTC
    // rows, give 0, which is also the real code of id 166, so 0 can't be used to tell whether a
    // format is ASTC.
    static const uint32_t astc[][2] = { { 166, 0 },  { 169, 1 },  { 170, 9 },  { 175, 18 },
                                        { 181, 36 }, { 188, 54 }, { 191, 55 }, { 192, 63 },
                                        { 194, 63 }, { 197, 60 }, { 198, 48 }, { 201, 0 },
                                        { 204, 5 },  { 207, 21 }, { 211, 26 }, { 213, 42 },
                                        { 165, 0 },  { 214, 0 } };
    for (const auto &a : astc)
        EXPECT_EQ(vkp_format_astc_block_code(a[0]), a[1]) << a[0];
}

TEST(vk_format_query, surface_layer_queries_follow_the_pixel_format_word)
{
    uint32_t depth = 0;
    /* R8G8B8A8: one plane of 32-bit 1x1 blocks; the compressed-framebuffer
     * layout has a header and a body plane. */
    EXPECT_EQ(vkp_format_plane_bits(40, 0, 0), 32u);
    // The result packs the block height into the upper 32 bits and the width into the lower ones,
    // while the depth comes back through the pointer. The 8 x 5 block of id 176 below therefore
    // reads 5 << 32 | 8.
    EXPECT_EQ(vkp_format_block_size(40, 0, 0, &depth), 1ull << 32 | 1u);
    EXPECT_EQ(depth, 1u);
    EXPECT_EQ(vkp_format_plane_count_for(40, 0), 1u);
    EXPECT_EQ(vkp_format_plane_count_for(40, 2), 2u);
    // Plane 0 of this layout is the header, whose blocks cover 16 x 16 pixels whatever the
    // format's own 1 x 1 block is.
    EXPECT_EQ(vkp_format_block_size(40, 2, 0, &depth), 16ull << 32 | 16u);
    /* ETC2 and ASTC blocks. */
    EXPECT_EQ(vkp_format_block_size(156, 0, 0, &depth), 4ull << 32 | 4u);
    EXPECT_EQ(vkp_format_plane_bits(156, 0, 0), 64u);
    EXPECT_EQ(vkp_format_block_size(176, 0, 0, &depth), 5ull << 32 | 8u);
    EXPECT_EQ(vkp_format_plane_bits(176, 0, 0), 128u);

    uint32_t w = 0, h = 0;
    // Each entry is an id with its block width and height, 2D and 3D ASTC mixed with ETC2 and an
    // uncompressed format, which has a 1 x 1 block.
    static const uint32_t extents[][3] = { { 166, 4, 4 },  { 177, 8, 5 },  { 193, 12, 12 },
                                           { 194, 3, 3 },  { 196, 4, 3 },  { 201, 4, 4 },
                                           { 203, 5, 4 },  { 209, 6, 5 },  { 212, 6, 6 },
                                           { 156, 4, 4 },  { 40, 1, 1 } };
    for (const auto &e : extents) {
        vkp_format_block_extent(e[0], &w, &h, 0, 0);
        EXPECT_EQ(w, e[1]) << e[0];
        EXPECT_EQ(h, e[2]) << e[0];
    }

    /* Storage class: log2 block width and height. */
    EXPECT_EQ(vkp_format_storage_class(40, 0, 0), 0u);
    EXPECT_EQ(vkp_format_storage_class(166, 0, 0), 0x0202u);
    // The compressed-framebuffer layout reports its 16 x 16 header block, log2 16 = 4 in each
    // byte, and not the 1 x 1 block of the format.
    EXPECT_EQ(vkp_format_storage_class(40, 2, 0), 0x0404u);

    /* The compressed parts align as the layout aligns them. */
    for (uint32_t part = 0; part < 2; ++part) {
        cobj_surface_layout layout;
        // The query takes Vulkan usage flags and the layout code its own usage word. A
        // depth-stencil attachment has to reach the same alignment as a layout set up with 137,
        // and a sampled image the same as one set up with 9.
        cobj_surface_layout_init(&layout, vkp_format_pixel_format(40, 2), 137, part);
        EXPECT_EQ(vkp_compressed_part_alignment(40, 2, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                                part),
                  layout.align_log2_raised[0]);
        cobj_surface_layout_init(&layout, vkp_format_pixel_format(40, 2), 9, part);
        EXPECT_EQ(vkp_compressed_part_alignment(40, 2, VK_IMAGE_USAGE_SAMPLED_BIT, part),
                  layout.align_log2_raised[0]);
    }

    /* Plane 1 of the compressed-framebuffer layout is its body. */
    uint32_t plane1[3] = {};
    cobj_extent3 body;
    // The block size and the extent are compared with the surface layer's own answer for plane 1,
    // so no literal here has to follow a change of the layout. The extent comes back as width,
    // height, depth.
    EXPECT_EQ(vkp_format_plane1_block_size(40, 2, plane1),
              cobj_format_get_plane_block_size(vkp_format_pixel_format(40, 2), 1, &body));
    EXPECT_EQ(plane1[0], body.width);
    EXPECT_EQ(plane1[1], body.height);
    EXPECT_EQ(plane1[2], body.depth);
}

TEST(vk_format_query, aligned_extent_and_surface_size)
{
    // Neither 17 nor 9 is a multiple of 4 or 16, so rounding shows in both directions: 17 becomes
    // 32 with 16-pixel blocks and 20 with 4-pixel blocks. The depth of 3 stays.
    const uint32_t extent[3] = { 17, 9, 3 };
    uint32_t out[3] = {};
    vkp_format_aligned_extent(40, 2, extent, VK_IMAGE_USAGE_SAMPLED_BIT, out);
    EXPECT_EQ(out[0], 32u); /* 16 x 16 header blocks */
    EXPECT_EQ(out[1], 16u);
    EXPECT_EQ(out[2], 3u);
    vkp_format_aligned_extent(40, 0, extent, VK_IMAGE_USAGE_SAMPLED_BIT, out);
    EXPECT_EQ(out[0], 17u); /* 1 x 1 blocks */
    EXPECT_EQ(out[1], 9u);
    vkp_format_aligned_extent(166, 0, extent, VK_IMAGE_USAGE_SAMPLED_BIT, out);
    EXPECT_EQ(out[0], 20u); /* 4 x 4 ASTC blocks */
    EXPECT_EQ(out[1], 12u);

    uint32_t row = 0, slice = 0;
    uint64_t size = 0;
    const uint32_t small[3] = { 16, 16, 1 };
    vkp_format_surface_size(40, 0, small, VK_IMAGE_USAGE_SAMPLED_BIT, 0, &row, &slice, &size);
    // 16 pixels of 4 bytes make a row of 64 bytes. The total is only bounded from below, so
    // padding added by the layout doesn't fail the test.
    EXPECT_EQ(row, 64u);
    EXPECT_GE(size, 64u * 16u);
}

/* A multisampled image is sized for all its samples: the sample count takes
 * the place of the depth. */
TEST(vk_format_query, plane_layout_sizes_every_sample)
{
    const uint32_t usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    struct result { uint32_t word, row, slice, alignment; uint64_t size; };
    // Fixes the format, the kind and the 64 x 32 size, so that depth and sample count are the only
    // things that differ between the results.
    auto layout = [&](uint32_t depth, uint32_t samples) {
        result r = {};
        vkp_format_plane_layout(40, 1, usage, 0, 64, 32, depth, samples, &r.word, &r.row,
                                &r.slice, &r.size, &r.alignment);
        return r;
    };
    const result one = layout(1, 1), four = layout(1, 4), deep = layout(4, 1);
    EXPECT_NE(one.word, 0u);
    EXPECT_EQ(one.word % 32, 0u);
    EXPECT_GT(one.size, 0u);
    // Four samples at depth 1 have to cost what one sample at depth 4 costs, in the total here and
    // in the slice below.
    EXPECT_EQ(four.size, deep.size);
    EXPECT_GE(four.size, 4 * one.size);
    EXPECT_EQ(four.slice, deep.slice);
    // Needed beside the power-of-two test on the next line, which a zero would pass as well.
    EXPECT_NE(one.alignment, 0u);
    EXPECT_EQ(one.alignment & (one.alignment - 1), 0u);
    /* A 3D image with samples keeps its depth. */
    EXPECT_EQ(layout(4, 4).size, deep.size);
}

TEST(vk_format_query, view_aspect_and_ycbcr_words)
{
    // Reversed on purpose, so that a swizzle passed through can't be mistaken for a row's own map.
    const uint8_t swizzle[4] = { 3, 2, 1, 0 };
    uint32_t out[4] = {};
    // Starts at a value no query here returns, so a selector that was never written would show.
    uint32_t selector = 9;
    /* Stencil of D24S8: the stencil view row for textures, R8_UINT at byte 3
     * for attribute access. */
    EXPECT_EQ(vkp_format_view_word(154, VK_IMAGE_ASPECT_STENCIL_BIT, swizzle, out), 0x55012u);
    EXPECT_EQ(vkp_format_view_word(154, VK_IMAGE_ASPECT_DEPTH_BIT, swizzle, out), 0x4D010u);
    EXPECT_EQ(vkp_format_aspect_word(154, VK_IMAGE_ASPECT_STENCIL_BIT, &selector), 0x83010u);
    EXPECT_EQ(selector, 3u);
    EXPECT_EQ(vkp_format_aspect_word(154, VK_IMAGE_ASPECT_DEPTH_BIT, &selector), 0x4D010u);
    EXPECT_EQ(selector, 0u);
    // A colour format has no stencil to pick out: the stencil aspect is ignored, and the row's own
    // word comes back with selector 0.
    EXPECT_EQ(vkp_format_aspect_word(40, VK_IMAGE_ASPECT_STENCIL_BIT, &selector), 0xBB000u);
    EXPECT_EQ(selector, 0u);
    /* Swizzles: the caller's, except YCbCr rows, which take their map. */
    EXPECT_EQ(vkp_format_view_word(40, VK_IMAGE_ASPECT_COLOR_BIT, swizzle, out), 0xBB000u);
    EXPECT_EQ(out[0], 3u);
    EXPECT_EQ(out[3], 0u);
    // The caller's 3, 2, 1, 0 is ignored for this YCbCr row and its own map 2, 0, 1, 3 is written
    // instead.
    EXPECT_EQ(vkp_format_view_word(235, VK_IMAGE_ASPECT_COLOR_BIT, swizzle, out), 0x26000u);
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], 1u);
    EXPECT_EQ(out[3], 3u);

    struct ycbcr_case { uint32_t in; vkp_format_id format; uint32_t siting; uint32_t out; };
    // The row supplies bits 12 to 19 and the low four bits. A siting of 0 to 3 rewrites bits 9 to
    // 11, with its bit 0 going to bit 10 and its bit 1 to bit 9, so 3 adds 0x600. In the fourth
    // case siting 0 clears 0xE00 from the input, which turns 0xFF0 into 0x1F0, and the row adds
    // 0x23000 and 9.
    static const ycbcr_case ycbcr[] = {
        { 0x26000, 235, 1, 0x26400 },
        { 0x26000, 235, 2, 0x26200 },
        { 0x26000, 235, 3, 0x26600 },
        { 0xFFF00FF0, 233, 0, 0xFFF231F9 }, /* bits 4-11, 20-31 kept */
        { 0x26E00, 236, 7, 0x25E00 },                 /* siting above 3 keeps 9-11 */
        { 0x0, 240, 0, 0x22000 },
    };
    for (const ycbcr_case &c : ycbcr) {
        // The function edits the word in place, so it works on a copy of the constant input.
        uint32_t word = c.in;
        vkp_format_ycbcr_view_word(&word, c.format, c.siting);
        EXPECT_EQ(word, c.out) << std::hex << c.in << " " << std::dec << c.format;
    }
}

TEST(vk_format_query, attribute_constant_and_blend_words)
{
    // The argument is a count of 32-bit components; 0 and 5 lie outside 1 to 4 and give no word at
    // all.
    EXPECT_EQ(vkp_format_uint_word(0), 0u);
    EXPECT_EQ(vkp_format_uint_word(5), 0u);
    EXPECT_EQ(vkp_format_uint_word(1), 0x85010u);
    EXPECT_EQ(vkp_format_uint_word(4), 0x9D000u);
    EXPECT_EQ(vkp_format_uint_word(0x102), 0x8D010u); /* only the low byte counts */

    struct attr_case { uint32_t log2, count, is_unsigned, word; };
    // The first column is the log2 of the component's bits. Four components carry order 0 and
    // fewer carry 0x010. 4-bit integers have a code for two components but not for one or three,
    // where only the order remains.
    static const attr_case ints[] = {
        { 5, 4, 1, 0x9D000 }, { 5, 1, 1, 0x85010 }, { 3, 1, 1, 0x83010 },
        { 5, 2, 0, 0xCD010 }, { 2, 1, 1, 0x00010 }, { 2, 3, 0, 0x00010 },
        { 2, 2, 1, 0x8A010 }, { 4, 4, 0, 0xDC000 },
    };
    for (const attr_case &c : ints)
        EXPECT_EQ(vkp_format_integer_attribute(c.log2, c.count, c.is_unsigned), c.word)
            << c.log2 << " " << c.count << " " << c.is_unsigned;
    EXPECT_EQ(vkp_format_float_attribute(4, 1), 0xC7010u);
    EXPECT_EQ(vkp_format_float_attribute(5, 4), 0xBF000u);
    EXPECT_EQ(vkp_format_float_attribute(5, 3), 0xB7010u);
    // There is no 8-bit float, so the code field is empty and just the order is left: 16 for two
    // components, 0 for four.
    EXPECT_EQ(vkp_format_float_attribute(3, 2), 16u);
    EXPECT_EQ(vkp_format_float_attribute(3, 4), 0u);
    EXPECT_EQ(vkp_format_constant_word(), 0x5F0E7u);
    EXPECT_EQ(vkp_format_word_5e(), 0x5E000u);

    // A zero word isn't passed on as zero but replaced by a fixed one. Otherwise the second
    // argument lands from bit 24, so 0x12 adds 0x12000000.
    EXPECT_EQ(vkp_format_blend_word(0, 0), 0x349D000u);
    EXPECT_EQ(vkp_format_blend_word(0xBB000, 0), 0xBB000u);
    EXPECT_EQ(vkp_format_blend_word(0xBB000, 0x12), 0x120BB000u);
    // The codes 0xE2 and 0xE3 lose the order they came with and leave with 0x010.
    EXPECT_EQ(vkp_format_blend_word(0xE20E3, 0), 0xE2010u);
    EXPECT_EQ(vkp_format_blend_word(0xE3004, 0), 0xE3010u);
}

TEST(vk_format_query, classes_and_predicates)
{
    struct class_case { vkp_format_id id; uint32_t format_class, wide, is_float, copy; };
    // The last column is the id that stands for a group of formats which copy alike: depth formats
    // 150 and 151 copy as id 40, and 14 and 15 as 12. Id 95 gives 0, while 266, beyond the table,
    // comes back unchanged.
    static const class_case cases[] = {
        { 152, 2, 0, 0, 12 },  /* S8_UINT */
        { 149, 0, 0, 0, 19 },  /* D16 copies as 16-bit */
        { 150, 0, 0, 0, 40 },  { 151, 0, 0, 0, 40 },
        { 154, 0, 0, 0, 154 }, /* D24S8: only itself */
        { 95, 0, 1, 1, 0 },    /* R16G16B16_SFLOAT */
        { 89, 0, 1, 0, 89 },   { 94, 1, 1, 0, 94 },
        { 14, 0, 0, 0, 12 },   { 15, 0, 0, 0, 12 }, /* USCALED, SSCALED */
        { 42, 0, 0, 0, 40 },   { 44, 2, 1, 0, 40 },
        { 45, 1, 1, 0, 40 },   { 13, 0, 1, 0, 12 },
        { 147, 0, 1, 1, 40 },  { 148, 0, 1, 1, 40 },
        { 131, 2, 0, 0, 114 }, { 134, 2, 0, 0, 128 }, { 133, 0, 0, 1, 114 },
        { 61, 0, 0, 0, 61 },   { 4, 0, 0, 0, 4 },      { 0, 0, 0, 0, 0 },
        { 266, 0, 0, 0, 266 },
    };
    for (const class_case &c : cases) {
        EXPECT_EQ(vkp_format_class(c.id), c.format_class) << c.id;
        EXPECT_EQ(vkp_format_is_wide_or_integer(c.id), c.wide) << c.id;
        EXPECT_EQ(vkp_format_is_float(c.id), c.is_float) << c.id;
        EXPECT_EQ(vkp_format_copy_class(c.id), c.copy) << c.id;
    }
    // Runs four ids past the table, where both predicates have to answer 0.
    for (vkp_format_id id = 0; id < VKP_FORMAT_COUNT + 4; ++id) {
        const bool unorm8 = id == 12 || id == 19 || id == 26 || id == 40 || id == 46 ||
                            id == 54 || id == 60;
        EXPECT_EQ(vkp_format_allows_compressed_layout(id), unorm8 ? 1u : 0u) << id;
        // The range test comes first so that ids past the end never index the table. Bit 0x80 is
        // the colour-attachment feature.
        const bool colour = id < VKP_FORMAT_COUNT &&
                            (vkp_format_table[id].optimal_tiling_features & 0x80u);
        EXPECT_EQ(vkp_format_is_color_renderable(id), colour ? 1u : 0u) << id;
    }
}

TEST(vk_format_query, render_target_codes)
{
    struct target_case { vkp_format_id id; uint8_t tile, writeback; };
    static const target_case cases[] = {
        { 0, 32, 0 },   { 1, 32, 0 },   { 13, 32, 0 },  { 12, 1, 16 },  { 216, 1, 17 },
        { 39, 1, 18 },  { 61, 1, 19 },  { 231, 1, 19 }, { 63, 2, 24 },  { 5, 4, 20 },
        { 7, 5, 21 },   { 9, 6, 29 },   { 11, 6, 28 },  { 81, 33, 1 },  { 38, 34, 2 },
        { 148, 34, 3 }, { 95, 35, 4 },  { 116, 35, 5 }, { 123, 36, 6 }, { 130, 36, 7 },
        { 150, 32, 0 }, { 232, 32, 0 }, { 300, 32, 0 },
    };
    for (const target_case &c : cases) {
        uint8_t desc[16];
        // Filled with ones so that a bit cleared by mistake shows. The tile code may replace just
        // the top six bits of byte 3, and the write-back code the top five of byte 4.
        memset(desc, 0xFF, sizeof(desc));
        vkp_format_set_target_codes(desc, c.id);
        EXPECT_EQ(desc[3] >> 2, c.tile) << c.id;
        EXPECT_EQ(desc[3] & 3, 3) << c.id;
        EXPECT_EQ(desc[4] >> 3, c.writeback) << c.id;
        EXPECT_EQ(desc[4] & 7, 7) << c.id;
        // Ids beyond the table, such as 300, are expected to use the map of row 0.
        const uint32_t *map = vkp_format_table[c.id < VKP_FORMAT_COUNT ? c.id : 0].channel_map;
        const uint16_t word = (uint16_t)(desc[6] | desc[7] << 8);
        // Three bits per channel from bit 0 upwards: an identity map gives 0 | 1 << 3 | 2 << 6 | 3
        // << 9 = 0x688. The top four bits keep the ones of the fill.
        EXPECT_EQ(word, 0xF000u | map[0] | map[1] << 3 | map[2] << 6 | map[3] << 9) << c.id;
        for (int i : { 0, 1, 2, 5, 8, 15 })
            EXPECT_EQ(desc[i], 0xFF) << c.id << " byte " << i;
    }
}

TEST(vk_format_query, sample_count_codes)
{
    // Counts without a code of their own, here 0, 2 and 32, share code 0 with a single sample.
    static const uint32_t count_code[][2] = { { 1, 0 }, { 2, 0 }, { 4, 2 }, { 8, 3 },
                                              { 16, 4 }, { 32, 0 }, { 0, 0 } };
    for (const auto &c : count_code)
        EXPECT_EQ(vkp_sample_count_code(c[0]), c[1]) << c[0];
    // Each entry is a code, its count and its index. Codes 2 to 4 lead back to 4, 8 and 16
    // samples. Code 1 counts as four samples yet has index 0, and code 5, past the last, counts as
    // one.
    static const uint32_t code_count[][3] = { { 0, 1, 0 }, { 1, 4, 0 }, { 2, 4, 2 },
                                              { 3, 8, 3 }, { 4, 16, 4 }, { 5, 1, 0 } };
    for (const auto &c : code_count) {
        EXPECT_EQ(vkp_sample_code_count(c[0]), c[1]) << c[0];
        EXPECT_EQ(vkp_sample_code_index(c[0]), c[2]) << c[0];
    }
}

/* The bytes-per-block cache: filled on first use, served from the row after,
 * and two threads filling it together store what one thread computes. */
TEST(vk_format_query, bytes_per_block_cache)
{
    // The table is shared by the whole process, so the cache is saved here and put back at the
    // end.
    uint8_t saved[VKP_FORMAT_COUNT][3];
    for (vkp_format_id id = 0; id < VKP_FORMAT_COUNT; ++id) {
        memcpy(saved[id], vkp_format_table[id].plane_block_bytes, 3);
        memset(vkp_format_table[id].plane_block_bytes, 0, 3);
    }
    // Computed through the plane-bits query, so the reference doesn't depend on the cache under
    // test. Bits become bytes by the division.
    std::vector<uint32_t> expected(VKP_FORMAT_COUNT * 3);
    for (vkp_format_id id = 0; id < VKP_FORMAT_COUNT; ++id)
        for (uint32_t p = 0; p < 3; ++p)
            expected[id * 3 + p] = vkp_format_plane_bits(id, 0, p) / 8;

    EXPECT_EQ(vkp_format_plane_block_bytes(40, 0), 4u);
    EXPECT_EQ(vkp_format_table[40].plane_block_bytes[0], 4u);
    // The true value is 4, so getting 9 back proves that the stored byte was used and nothing was
    // computed again.
    vkp_format_table[40].plane_block_bytes[0] = 9; /* a second call reads the row */
    EXPECT_EQ(vkp_format_plane_block_bytes(40, 0), 9u);
    // Zero marks a byte as not yet filled. Without this reset the threads below would read the
    // planted 9 and miss the expected 4.
    vkp_format_table[40].plane_block_bytes[0] = 0;
    // A row caches three planes, so plane 3 has no entry and gives 0.
    EXPECT_EQ(vkp_format_plane_block_bytes(40, 3), 0u);
    EXPECT_EQ(vkp_format_plane_block_bytes(300, 0), expected[0]);

    // Each thread writes a vector of its own; the cache in the table is the one thing they share.
    std::vector<uint32_t> got[2];
    auto run = [&](int t) {
        got[t].resize(VKP_FORMAT_COUNT * 3);
        for (vkp_format_id id = 0; id < VKP_FORMAT_COUNT; ++id)
            for (uint32_t p = 0; p < 3; ++p)
                got[t][id * 3 + p] = vkp_format_plane_block_bytes(id, p);
    };
    std::thread a(run, 0), b(run, 1);
    // Both threads have to finish before their results and the cached bytes are read.
    a.join();
    b.join();
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(got[1], expected);
    for (vkp_format_id id = 0; id < VKP_FORMAT_COUNT; ++id)
        for (uint32_t p = 0; p < 3; ++p)
            EXPECT_EQ(vkp_format_table[id].plane_block_bytes[p], expected[id * 3 + p]) << id;
    // Later tests find the cache as it was before this one.
    for (vkp_format_id id = 0; id < VKP_FORMAT_COUNT; ++id)
        memcpy(vkp_format_table[id].plane_block_bytes, saved[id], 3);
}

/* Every colour-attachment format has an output class for blending: a
 * pipeline on it packs blend descriptors for its own format. */
TEST(meta_format, colour_attachment_formats_have_an_output_class)
{
    uint32_t checked = 0;
    for (vkp_format_id id = 1; id < VKP_FORMAT_COUNT; ++id) {
        if (!(vkp_format_table[id].optimal_tiling_features & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))
            continue;
        EXPECT_TRUE(render_state_format_is_classified(vkp_format_pixel_format(id, 0), 0)) << "format id " << id;
        ++checked;
    }
    // Guards against a pass with nothing checked, should the feature bit vanish from the rows.
    EXPECT_GT(checked, 20u);
}
