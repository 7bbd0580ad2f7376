/* Frame sizing and sample-layout helpers. */
#include "cframe/tests/cframe_test_util.h"

TEST(cframe_sizing, tiler_bins_and_rounding)
{
    struct bins_case {
        uint16_t mask;
        uint32_t w, h;
        uint64_t bins;
    };
    static const bins_case cases[] = {
        { 0x3, 1000, 500, 63 * 32 + 32 * 16 },
        { 0x1, 16, 16, 1 },
        { 0x1, 17, 16, 2 },
        { 0x8000, 1, 1, 1 }, /* 524288-pixel bins */
        { 0x0, 1000, 500, 0 },
    };
    for (const bins_case &c : cases) {
        const cframe_tiler_hint hint = { c.mask };
        EXPECT_EQ(cframe_tiler_bin_count(&hint, c.w, c.h), c.bins) << std::hex << c.mask;
    }
    EXPECT_EQ(cframe_div_round_up(7, 0), 0u);
    EXPECT_EQ(cframe_div_round_up(7, 2), 4u);
    EXPECT_EQ(cframe_div_round_up(0xFFFFFFFFu, 16), 0x10000000u); /* no overflow */
}

TEST(cframe_sizing, raw_tile_formats)
{
    struct raw_case {
        uint32_t bytes, id;
    };
    static const raw_case cases[] = { { 1, 133 }, { 4, 133 }, { 5, 141 }, { 8, 141 }, { 12, 149 }, { 16, 157 } };
    for (const raw_case &c : cases) {
        const uint64_t w = cframe_raw_tile_format(c.bytes);
        EXPECT_EQ(cobj_format_id(w), c.id) << c.bytes;
        EXPECT_EQ(w >> 32, 0u) << c.bytes;
    }
}

TEST(cframe_sizing, sample_layouts)
{
    const uint64_t linear = 0x20000047000ull; /* id 71: samples side by side */
    const uint64_t block = 0x200010BB000ull;  /* id 187 */
    struct factor_case {
        uint64_t format;
        uint32_t type, w, h, code;
    };
    static const factor_case cases[] = {
        { linear, 0, 1, 1, 0 }, { linear, 2, 4, 1, 2 }, { linear, 3, 8, 1, 5 }, { linear, 4, 16, 1, 6 },
        { block, 0, 1, 1, 0 },  { block, 1, 0, 0, 0 },  { block, 2, 2, 2, 1 },  { block, 3, 4, 2, 3 },
        { block, 4, 4, 4, 4 },  { block, 5, 0, 0, 0 },
    };
    for (const factor_case &c : cases) {
        EXPECT_EQ(cframe_sample_width_factor(c.format, c.type), c.w) << c.type;
        EXPECT_EQ(cframe_sample_height_factor(c.format, c.type), c.h) << c.type;
        const uint64_t with_layout = cframe_format_set_sample_layout(c.format, c.type);
        EXPECT_EQ((with_layout >> 37) & 7u, c.code) << c.type;
        EXPECT_EQ(with_layout & ~(7ull << 37), c.format);
    }
    /* 4096 x 256 texels of 16 linear samples hold 256 x 256 pixels. */
    EXPECT_EQ(4096u / cframe_sample_width_factor(linear, 4), 256u);
    EXPECT_EQ(256u / cframe_sample_height_factor(linear, 4), 256u);
    EXPECT_EQ(cframe_sample_type_clamp(4), 4u);
    EXPECT_EQ(cframe_sample_type_clamp(9), 2u);
}

TEST(cframe_sizing, tile_size_choice)
{
    cframe_target_format rgba8 = {}, rgba16f = {};
    ASSERT_EQ(cframe_target_format_set(cframe_test_rgba8, &rgba8), 0);
    ASSERT_EQ(cframe_target_format_set(cobj_format_make(2, 156, 0, 2), &rgba16f), 0); /* 8 bytes a sample */
    const cframe_target_format *one[1] = { &rgba8 };
    const cframe_target_format *four[4] = { &rgba16f, &rgba16f, &rgba16f, &rgba16f };
    uint64_t allocation = 0;
    EXPECT_EQ(cframe_layer_set_choose_tile_size(one, 1, 0, 0, &allocation), 8u);
    EXPECT_EQ(allocation, 1024u);
    /* 16x16 at 4 samples is 32 KiB, 16x8 16 KiB, 8x8 8 KiB: 8x4 fits 4 KiB. */
    EXPECT_EQ(cframe_layer_set_choose_tile_size(four, 4, 2, 0, &allocation), 5u);
    EXPECT_EQ(allocation, 4096u);
    /* Only 4x4 is allowed 8 KiB; beyond it the 4x4 result stands. */
    EXPECT_EQ(cframe_layer_set_choose_tile_size(four, 4, 3, 0, &allocation), 4u);
    EXPECT_EQ(allocation, 4096u);
    EXPECT_EQ(cframe_layer_set_choose_tile_size(four, 4, 4, 16, &allocation), 4u);
    EXPECT_EQ(allocation, 12288u);
    EXPECT_EQ(cframe_layer_set_choose_tile_size(one, 0, 0, 0, &allocation), 8u);
    EXPECT_EQ(allocation, 0u);
}

/* Which levels of an instance a frame can attach: tiling does not matter,
 * compressed texels cannot be rendered, and a plain 3D instance offers
 * each of its slices. */
TEST(cframe_sizing, attachable_levels)
{
    struct level_case {
        const char *what;
        uint64_t format;
        uint32_t depth, level;
        bool attachable;
    };
    const level_case cases[] = {
        { "linear", cobj_format_make(COBJ_KIND_NATIVE, 187, 0, COBJ_LAYOUT_LINEAR), 1, 0, true },
        { "tiled", cobj_format_make(COBJ_KIND_NATIVE, 187, 0, COBJ_LAYOUT_TILED), 1, 0, true },
        { "a second level of a plain instance", cobj_format_make(COBJ_KIND_NATIVE, 187, 0, COBJ_LAYOUT_TILED), 1, 1,
          false },
        { "4x4 blocks", cobj_format_make(COBJ_KIND_NATIVE, 1, 0, COBJ_LAYOUT_LINEAR), 1, 0, false },
        { "the last slice of a 3D instance", cobj_format_make(COBJ_KIND_NATIVE, 187, 0, COBJ_LAYOUT_TILED), 4, 3,
          true },
        { "past the last slice", cobj_format_make(COBJ_KIND_NATIVE, 187, 0, COBJ_LAYOUT_TILED), 4, 4, false },
    };
    for (const level_case &c : cases) {
        cobj_surface_instance instance = {};
        instance.kind = COBJ_INSTANCE_PLAIN;
        instance.format = c.format;
        instance.width = instance.height = 8;
        instance.depth = c.depth;
        EXPECT_EQ(cobj_instance_has_level(&instance, c.level), c.attachable) << c.what;
    }
}
