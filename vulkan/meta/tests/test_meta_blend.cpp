/* A pipeline's blend records: each target's record against one packed
 * from a render state set up by hand with the expected factors, the
 * targets without blend state, the refusal of what needs a blend shader,
 * and the draw-time copy into a renderer-state descriptor. */
#include <gtest/gtest.h>
#include <string.h>

#include "gles/zuno_gles_render_state.h"
#include "vulkan/meta/src/zuno_vulkan_meta_priv.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

uint32_t word(const uint8_t *record, uint32_t i)
{
    uint32_t w;
    memcpy(&w, record + 4 * i, 4);
    return w;
}

/* A pipeline-owned record of `targets` RGBA8 targets, blending enabled on
 * each with the slot's factors left to the caller. */
vkp_pipeline_fixed_state fixed_with(uint32_t targets)
{
    vkp_pipeline_fixed_state f;
    memset(&f, 0, sizeof(f));
    f.multisample.samples = 1;
    f.blend.blend_count = (uint8_t)targets;
    f.blend.pipeline_owned = 1;
    render_state_init_default_words(f.blend.default_record);
    for (uint32_t i = 0; i < targets; ++i) {
        f.blend.formats[i] = vkp_format_from_vk(VK_FORMAT_R8G8B8A8_UNORM);
        vkp_blend_slot_state &s = f.colour_blend.slots[i];
        s = { 1, 0, 0, 1, 0, 0, 0xF, 1, 1 };
    }
    return f;
}

/* Expected (mode, factor) pairs of the render state. */
struct factor_case {
    uint8_t vk_src, vk_dst;
    uint32_t src_mode, src_factor, dst_mode, dst_factor;
    uint8_t op;
};

const factor_case factor_cases[] = {
    { VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE, 0, 0, 1, 0, VK_BLEND_OP_ADD },
    { VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, 2, 3, 3, 3, VK_BLEND_OP_ADD },
    { VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ZERO, 2, 2, 0, 0, VK_BLEND_OP_ADD },
    { VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, 1, 0, 3, 4, VK_BLEND_OP_REVERSE_SUBTRACT },
    { VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_ZERO, 2, 5, 0, 0, VK_BLEND_OP_SUBTRACT },
    { VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR, 2, 1, 3, 1, VK_BLEND_OP_ADD },
};

} // namespace

TEST(vk_meta_blend, records_match_render_states_with_the_encoded_factors)
{
    for (const factor_case &c : factor_cases) {
        SCOPED_TRACE(testing::Message() << "factors " << (int)c.vk_src << ", " << (int)c.vk_dst);
        vkp_pipeline_fixed_state f = fixed_with(1);
        vkp_blend_slot_state &s = f.colour_blend.slots[0];
        s.src_colour = s.src_alpha = c.vk_src;
        s.dst_colour = s.dst_alpha = c.vk_dst;
        s.colour_op = s.alpha_op = c.op;
        s.write_mask = 0xB;
        f.colour_blend.constants[3] = 0.5f;
        ASSERT_EQ(vkp_pipeline_build_render_states(&f, nullptr), 0);

        render_state r;
        render_state_init(&r, nullptr);
        render_state_set_target_slot(&r, 0, 1, 0);
        render_state_set_dither_disabled(&r, 1);
        render_state_set_blend_constant(&r, 0, 0, 0, 0.5f);
        render_state_set_blend_enabled(&r, 1);
        render_state_set_rgb_equation(&r, c.op);
        render_state_set_rgb_factors(&r, c.src_mode, c.src_factor, c.dst_mode, c.dst_factor);
        render_state_set_alpha_equation(&r, c.op);
        render_state_set_alpha_factors(&r, c.src_mode, c.src_factor, c.dst_mode, c.dst_factor);
        render_state_set_color_mask(&r, 0xB);
        render_state_set_srgb_write(&r, 1);
        const cobj_pixel_format format = vkp_format_pixel_format(f.blend.formats[0], 0);
        render_state_set_target_format(&r, &format, 0, 0);
        render_state_set_target_kind(&r, 1);
        render_state_descriptor d;
        ASSERT_EQ(render_state_get_descriptor(&r, &d), 0);
        uint8_t expected[16];
        render_state_pack_blend_words(&r, 1, expected);
        EXPECT_EQ(memcmp(f.blend.records[0], expected, 16), 0);
        EXPECT_EQ(f.blend.target_words[0], render_state_get_conversion_word(&r, 1));
        EXPECT_EQ(f.blend.first_target_word, vkp_format_blend_word(word(expected, 3) & 0x3FFFFFu, 0));
        EXPECT_EQ(f.blend.has_blend_shader[0], 0u);
        render_state_term(&r);
    }
}

/* No colour attachment still gives one record, switched off; three
 * blended targets and one further give four, the last the default record
 * with its index. */
TEST(vk_meta_blend, targets_without_blend_state)
{
    vkp_pipeline_fixed_state none = fixed_with(0);
    ASSERT_EQ(vkp_pipeline_build_render_states(&none, nullptr), 0);
    EXPECT_EQ(word(none.blend.records[0], 2) & 3u, 3u) << "the off form";
    EXPECT_EQ(word(none.blend.records[0], 0) & (1u << 9), 0u) << "not enabled";
    EXPECT_EQ(none.blend.first_target_word, 0x349D000u);

    vkp_pipeline_fixed_state f = fixed_with(3);
    f.blend.further_count = 1;
    memset(f.blend.records[3], 0xEE, 16);
    ASSERT_EQ(vkp_pipeline_build_render_states(&f, nullptr), 0);
    for (uint32_t j = 0; j < 3; ++j) {
        EXPECT_NE(word(f.blend.records[j], 0) & (1u << 9), 0u) << "target " << j << " enabled";
        EXPECT_EQ((word(f.blend.records[j], 2) >> 16) & 15u, j);
    }
    uint8_t expected[16];
    render_state_pack_template_descriptor_at(f.blend.default_record, 0, 3, expected);
    EXPECT_EQ(memcmp(f.blend.records[3], expected, 16), 0);
    EXPECT_EQ((word(f.blend.records[3], 2) >> 16) & 15u, 3u);
}

/* What the fixed-function unit cannot do needs a blend shader; without a
 * generator the build fails and the targets before keep their records. A
 * dynamic constant is needed only where a factor names it. */
TEST(vk_meta_blend, blend_shader_targets_fail_without_a_generator)
{
    struct refusal {
        const char *what;
        uint8_t src, dst, op;
        uint32_t dynamic;
        int status;
    } cases[] = {
        { "max", VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MAX, 0, VKP_ERROR_FAILED },
        { "dual source", VK_BLEND_FACTOR_SRC1_COLOR, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 0, VKP_ERROR_FAILED },
        { "dynamic constant alpha", VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_OP_ADD,
          VKP_DYNAMIC_BLEND_CONSTANTS, VKP_ERROR_FAILED },
        { "dynamic constants unused", VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
          VKP_DYNAMIC_BLEND_CONSTANTS, 0 },
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        vkp_pipeline_fixed_state f = fixed_with(2);
        f.dynamic_mask = c.dynamic;
        vkp_blend_slot_state &s = f.colour_blend.slots[1];
        s.src_colour = s.src_alpha = c.src;
        s.dst_colour = s.dst_alpha = c.dst;
        s.colour_op = s.alpha_op = c.op;
        memset(f.blend.records[1], 0xEE, 16);
        EXPECT_EQ(vkp_pipeline_build_render_states(&f, nullptr), c.status);
        EXPECT_NE(word(f.blend.records[0], 0) & (1u << 9), 0u) << "target 0 written";
        if (c.status != 0) {
            EXPECT_EQ(word(f.blend.records[1], 0), 0xEEEEEEEEu) << "target 1 untouched";
        }
    }
}

/* The draw copies T + NF records behind the head and nothing further; a
 * pipeline's fixed-function records take the draw's register format, and
 * the head's summary bits say no shortcut is known. */
TEST(vk_meta_blend, draw_copies_and_patches_the_records)
{
    vkp_pipeline_fixed_state f = fixed_with(2);
    f.blend.further_count = 1;
    ASSERT_EQ(vkp_pipeline_build_render_states(&f, nullptr), 0);
    /* Target 1 as a blend shader's record, to see the address patch. */
    uint32_t shader_form[4] = { 0, 0, 0x1234u | 0u, 0xABCDEF05u };
    memcpy(f.blend.records[1], shader_form, 16);

    vkp_draw_target_record targets[3] = {};
    targets[0].words[3] = 5;
    targets[1].words[0] = 0x77777770u;
    targets[1].words[2] = 0x55555550u;
    uint8_t rsd[64 + 16 * 4];
    memset(rsd, 0, sizeof(rsd));
    memset(rsd + 64 + 16 * 3, 0xCC, 16);
    rsd[17] = 0x20; /* m = 2: limit 32 */
    vkp_pipeline_write_blend_records(&f, targets, rsd);

    const uint8_t *r = rsd + 64;
    EXPECT_EQ((word(r, 3) >> 24) & 7u, 5u) << "register format of target 0";
    EXPECT_EQ(word(r + 16, 2), (0x1234u & 7u) | 0x55555550u);
    EXPECT_EQ(word(r + 16, 3), (0xABCDEF05u & 15u) | 0x77777770u);
    EXPECT_EQ(memcmp(r + 32, f.blend.records[2], 16), 0) << "the further target as built";
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(rsd[64 + 48 + i], 0xCCu) << "past the records";
    EXPECT_EQ(rsd[34] & 0xC0u, 0u);
    EXPECT_EQ(rsd[38] & 2u, 2u);
    EXPECT_EQ((rsd[17] >> 4) & 3u, 2u);
}
