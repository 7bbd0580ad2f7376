/* The internal draw state: the render states of a built-in program's
 * targets, their packed records and their release. */
#include <gtest/gtest.h>
#include <string.h>

#include <initializer_list>
#include <vector>

#include "vulkan/meta/vkp_meta_draw_state.h"
#include "vulkan/meta/vkp_meta_iface.h"
#include "vulkan/src/zuno_vulkan_priv.h"

namespace {

/* An owner the states only store: no target blends, so nothing reaches
 * the context's blend-shader cache. */
cctx_context *fake_owner()
{
    static uint64_t storage[8];
    return reinterpret_cast<cctx_context *>(storage);
}

struct draw_state_fixture : testing::Test {
    vkp_meta_device_state meta{};
    vkp_meta_draw_state state;
    vkp_format_id formats[8] = {};
    vkp_render_target_entry outputs[8] = {};

    void SetUp() override
    {
        meta.ctx = fake_owner();
        vkp_meta_draw_state_bind(&state, &meta);
        for (uint32_t i = 0; i < 8; ++i) {
            formats[i] = vkp_format_from_vk(VK_FORMAT_R8G8B8A8_UNORM);
            outputs[i].blend_kind = 1;
        }
    }
    void TearDown() override { vkp_meta_draw_state_term(&state); }

    vkp_meta_draw_desc desc(uint32_t count, uint32_t mask, uint32_t samples = 1)
    {
        return { count, mask, formats, samples, 0, outputs, 15 };
    }
};

/* The record a lone render state packs for target i of n. */
void expected_record(uint32_t i, uint32_t n, vkp_format_id format, uint32_t written, uint8_t out[16])
{
    render_state r;
    render_state_init(&r, nullptr);
    cobj_pixel_format word = 0;
    if (written) {
        word = vkp_format_pixel_format_variant(format, 0, 0);
        render_state_set_target_kind(&r, 1);
        render_state_set_target_word(&r, 0);
        render_state_set_color_mask(&r, 15);
    }
    render_state_set_target_index(&r, i, n);
    render_state_set_target_format(&r, &word, 0, 0);
    render_state_set_flag17(&r, 0);
    render_state_descriptor d;
    ASSERT_EQ(render_state_get_descriptor(&r, &d), 0);
    render_state_pack_blend_words(&r, written, out);
    render_state_term(&r);
}

TEST_F(draw_state_fixture, a_count_of_zero_builds_one_target)
{
    vkp_meta_draw_desc d = desc(0, 1);
    ASSERT_EQ(vkp_meta_draw_state_build(&state, &d), 0);
    EXPECT_EQ(state.count, 1u);
    EXPECT_EQ(state.initialised, 1u);
    EXPECT_EQ(render_state_get_owner(&state.targets[0]), fake_owner());
    EXPECT_EQ(state.storage_max[0], 0u);
    EXPECT_EQ(state.storage_max[1], 0u);
}

/* Targets 0 and 2 written, 1 not: every slot up to the count gets its
 * record (the unwritten one switched off), nothing beyond it is touched. */
TEST_F(draw_state_fixture, packs_a_record_per_target_and_switches_unwritten_ones_off)
{
    formats[2] = vkp_format_from_vk(VK_FORMAT_R5G6B5_UNORM_PACK16);
    vkp_meta_draw_desc d = desc(3, 0b101);
    ASSERT_EQ(vkp_meta_draw_state_build(&state, &d), 0);
    uint8_t rsd[208];
    memset(rsd, 0xA5, sizeof(rsd));
    vkp_meta_draw_state_pack(&state, rsd);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        uint8_t expected[16];
        expected_record(i, 3, formats[i], i != 1, expected);
        EXPECT_EQ(memcmp(rsd + 64 + 16 * i, expected, 16), 0);
    }
    for (uint32_t at = 64 + 48; at < sizeof(rsd); ++at)
        ASSERT_EQ(rsd[at], 0xA5) << at;
    uint8_t written[16], unwritten[16];
    memcpy(written, rsd + 64, 16);
    memcpy(unwritten, rsd + 80, 16);
    EXPECT_NE(memcmp(written, unwritten, 16), 0);
}

/* The register format in bits 24-31 of a written target's conversion word
 * (word 3 of its record): 32-bit floats where the program's blend writes
 * 32-bit lanes (conversion code 1) into a float or fraction target, else
 * the output's kind (an integer target keeps it whatever the code). */
TEST_F(draw_state_fixture, the_register_format_follows_the_programs_blend_lanes)
{
    struct register_case {
        VkFormat format;
        uint32_t conversion, kind, want;
    };
    const register_case cases[] = {
        { VK_FORMAT_R16G16B16A16_SFLOAT, 1, 0, 1 }, { VK_FORMAT_R16G16B16A16_SFLOAT, 0, 0, 0 },
        { VK_FORMAT_R32G32B32A32_SFLOAT, 1, 0, 1 }, { VK_FORMAT_R8G8B8A8_UNORM, 1, 0, 1 },
        { VK_FORMAT_R16G16B16A16_UINT, 1, 3, 3 },   { VK_FORMAT_R16G16B16A16_SFLOAT, 0, 1, 1 },
    };
    for (const register_case &c : cases) {
        SCOPED_TRACE(c.format);
        formats[0] = vkp_format_from_vk(c.format);
        outputs[0].conversion = c.conversion;
        outputs[0].blend_kind = (uint8_t)c.kind;
        vkp_meta_draw_desc d = desc(1, 1);
        ASSERT_EQ(vkp_meta_draw_state_build(&state, &d), 0);
        uint8_t rsd[128] = {};
        vkp_meta_draw_state_pack(&state, rsd);
        EXPECT_EQ(rsd[64 + 15], c.want);
    }
}

/* A rebuild for other formats changes the records; one for fewer targets
 * leaves the later states initialised, and the term drops all of them. */
TEST_F(draw_state_fixture, rebuilds_follow_the_formats_and_term_drops_every_slot)
{
    vkp_meta_draw_desc d = desc(4, 0xF);
    ASSERT_EQ(vkp_meta_draw_state_build(&state, &d), 0);
    uint8_t first[208] = {}, second[208] = {};
    vkp_meta_draw_state_pack(&state, first);
    formats[0] = vkp_format_from_vk(VK_FORMAT_R5G6B5_UNORM_PACK16);
    d = desc(1, 1, 4);
    ASSERT_EQ(vkp_meta_draw_state_build(&state, &d), 0);
    vkp_meta_draw_state_pack(&state, second);
    EXPECT_NE(memcmp(first + 64, second + 64, 16), 0);
    EXPECT_EQ(state.count, 1u);
    EXPECT_EQ(state.initialised, 0xFu);
    vkp_meta_draw_state_term(&state);
    EXPECT_EQ(state.initialised, 0u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(render_state_get_owner(&state.targets[i]), nullptr) << i;
    vkp_meta_draw_state_term(&state); /* again: nothing left to drop */
}

/* A target whose format has no output class stops the build there with the
 * descriptor's status; the targets after it are not touched. */
TEST_F(draw_state_fixture, a_target_without_an_output_class_stops_the_build)
{
    formats[1] = vkp_format_from_vk(VK_FORMAT_BC1_RGB_UNORM_BLOCK);
    vkp_meta_draw_desc d = desc(3, 0b111);
    EXPECT_NE(vkp_meta_draw_state_build(&state, &d), 0);
    EXPECT_EQ(state.initialised, 0b011u);
}

TEST_F(draw_state_fixture, packing_an_unbuilt_state_writes_nothing)
{
    uint8_t rsd[208];
    memset(rsd, 0x5A, sizeof(rsd));
    vkp_meta_draw_state_pack(&state, rsd);
    for (uint8_t b : rsd)
        ASSERT_EQ(b, 0x5A);
}

} // namespace

namespace {

/* Two rectangles on layers 0-1 and 1-2: 6, 12 and 6 vertices; under a
 * view mask every rectangle is in every view. */
TEST(clear_attachments_records, rectangles_are_drawn_in_the_layers_they_cover)
{
    const vkp_clear_rect rects[2] = { { 0, 0, 9, 9, 0, 1 }, { 4, 5, 7, 8, 1, 2 } };
    vkp_clear_request r = {};
    r.rects = rects;
    r.rect_count = 2;
    EXPECT_EQ(vkp_meta_clear_layer_count(&r, 0, 0), 3u);
    EXPECT_EQ(vkp_meta_clear_layer_count(&r, 0, 5), 5u);
    EXPECT_EQ(vkp_meta_clear_layer_count(&r, 0b1010, 5), 2u);
    const uint32_t per_layer[4] = { 1, 2, 1, 0 };
    for (uint32_t l = 0; l < 4; ++l)
        EXPECT_EQ(vkp_meta_clear_vertices(&r, l, 0, nullptr), per_layer[l]) << l;
    EXPECT_EQ(vkp_meta_clear_vertices(&r, 7, 1, nullptr), 2u);

    /* Two triangles over the inclusive bounds, at the depth cleared. */
    r.depth_cleared = 1;
    r.depth = 0.25f;
    float v[48];
    ASSERT_EQ(vkp_meta_clear_vertices(&r, 2, 0, v), 1u);
    const float want[24] = { 4, 5, 0.25f, 1, 8, 5, 0.25f, 1, 4, 9, 0.25f, 1,
                             4, 9, 0.25f, 1, 8, 5, 0.25f, 1, 8, 9, 0.25f, 1 };
    EXPECT_EQ(memcmp(v, want, sizeof(want)), 0);
}

/* The stencil words: reference value, always-pass and replace fields,
 * and the (F, P) pair that is (5, 0) only for a lone stencil clear of a
 * value other than 42. */
TEST(clear_attachments_records, stencil_words_follow_what_else_is_cleared)
{
    struct stencil_case {
        uint32_t value;
        uint8_t depth;
        uint32_t any_colour;
        uint32_t f, p;
    } cases[] = {
        { 3, 0, 0, 5, 0 }, { 42, 0, 0, 7, 1 }, { 3, 1, 0, 7, 1 }, { 3, 0, 1, 7, 1 },
    };
    for (const stencil_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " " << (int)c.depth << " " << c.any_colour);
        vkp_clear_request r = {};
        r.stencil_cleared = 1;
        r.stencil = c.value;
        r.depth_cleared = c.depth;
        r.stencil_write_mask = 0x3C;
        uint8_t rsd[64];
        memset(rsd, 0xFF, sizeof(rsd));
        vkp_meta_clear_renderer_state_patch(&r, c.any_colour, rsd);
        for (uint32_t at : { 40u, 44u }) {
            uint32_t w;
            memcpy(&w, rsd + at, 4);
            EXPECT_EQ(w & 0xFFu, c.value);
            EXPECT_EQ((w >> 8) & 0xFFu, 0xFFu);
            EXPECT_EQ((w >> 16) & 7u, c.f);
            EXPECT_EQ((w >> 19) & 7u, c.p);
            EXPECT_EQ((w >> 22) & 7u, 1u);
            EXPECT_EQ((w >> 25) & 7u, 1u);
            EXPECT_EQ(w >> 28, 0xFu);
        }
        EXPECT_EQ(rsd[36], 0x3C);
        EXPECT_EQ(rsd[37], 0x3C);
        EXPECT_EQ(rsd[38] & 1u, 1u);
        EXPECT_EQ(rsd[35] & 0xFu, c.depth ? 15u : 7u);
        EXPECT_EQ(rsd[19] & 0x10u, 0u);
    }
}

} // namespace

/* The fixed records of internal draws, written over stale memory: every
 * byte not named is 0. */
TEST(internal_draw_templates, hold_their_fixed_words_and_nothing_else)
{
    struct named { uint32_t offset, bytes; uint64_t value; };
    auto check = [](const uint8_t *record, uint32_t size, std::initializer_list<named> words, const char *what) {
        std::vector<uint8_t> want(size, 0);
        for (const named &w : words)
            memcpy(want.data() + w.offset, &w.value, w.bytes);
        for (uint32_t i = 0; i < size; ++i)
            EXPECT_EQ(record[i], want[i]) << what << " byte " << i;
    };
    uint8_t tiler[256];
    memset(tiler, 0xCC, sizeof(tiler));
    vkp_meta_tiler_job_template_init(tiler);
    check(tiler, 256, { { 16, 1, 15 }, { 32, 4, 3 }, { 38, 2, 0x2800 }, { 40, 1, 10 }, { 42, 2, 0x1800 },
                        { 52, 4, 3 }, { 128, 1, 2 } }, "tiler job");
    uint8_t fragment[64];
    memset(fragment, 0xCC, sizeof(fragment));
    vkp_meta_fragment_job_template_init(fragment);
    check(fragment, 64, { { 16, 1, 19 } }, "fragment job");
    /* Only the low 16 bits of each corner reach the scissor. */
    uint8_t viewport[48];
    memset(viewport, 0xCC, sizeof(viewport));
    const uint32_t rect[4] = { 3, 0x10005, 36, 20 };
    vkp_meta_viewport_init(viewport, rect);
    check(viewport, 48, { { 0, 4, 0xFF800000u }, { 4, 4, 0xFF800000u }, { 8, 4, 0x7F800000u },
                          { 12, 4, 0x7F800000u }, { 20, 4, 0x3F800000u }, { 24, 2, 3 }, { 26, 2, 5 },
                          { 28, 2, 36 }, { 30, 2, 20 } }, "viewport");
}
