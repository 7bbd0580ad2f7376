/* The draw path's pipeline state: the renderer-state image's depth,
 * stencil and bias words, the depth-range nudge, the draw rectangle and
 * the system-value block of a flipped framebuffer. */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "cutils/math/zuno_cutils_math.h"
#include "vulkan/meta/emulation/zuno_vulkan_emul.h"
#include "vulkan/src/zuno_vulkan_priv.h"
#include "vulkan/vkp_pipeline_state.h"

namespace {

// Calls the state builders directly with hand-made inputs and checks chosen bytes of what they
// write, with no command memory or draw context involved. Renderer-state cases start from a small
// depth pipeline, change a few fields and rebuild into the same image, so stale values from the
// previous build would show. The remaining tests cover pure calculations: narrow depth ranges,
// clipped rectangles, and viewport transforms with and without a vertical flip.
float loadf(const uint8_t *p)
{
    float v;
    memcpy(&v, p, 4);
    return v;
}

// Copies the bytes because offsets into a byte array carry no alignment guarantee.
uint16_t load16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Clears the struct, then enables depth test and write with one sample. The compare operation
// stays 0, and bias, clamp and stencil stay off until a case sets them.
vkp_pipeline_fixed_state depth_pipeline(uint32_t depth_format)
{
    vkp_pipeline_fixed_state f;
    memset(&f, 0, sizeof(f));
    f.has_depth = 1;
    f.depth_format = depth_format;
    f.depth_stencil.depth_test = 1;
    f.depth_stencil.depth_write = 1;
    f.multisample.samples = 1;
    return f;
}

} // namespace

TEST(vk_emul_pipeline_state, depth_words_of_the_renderer_state)
{
    // A zero template means that any bit seen in the checked words was put there by the build.
    const uint8_t tmpl[64] = {};
    uint8_t image[VKP_RENDERER_STATE_IMAGE_BYTES];
    // Enabled tests store the operation with bit 3 set, so 3 becomes 11. Operation 9 is outside
    // Vulkan's range of 0 to 7 and falls back to 0. Without a test or without depth the byte is 7,
    // the operation that lets everything pass.
    struct compare_case { uint8_t op, test, has_depth, expected; } compares[] = {
        { 3, 1, 1, 3 | 8 }, { 0, 1, 1, 0 | 8 }, { 9, 1, 1, 0 | 8 }, { 3, 0, 1, 7 }, { 3, 1, 0, 7 },
    };
    for (const compare_case &c : compares) {
        vkp_pipeline_fixed_state f = depth_pipeline(vkp_format_from_vk(VK_FORMAT_D16_UNORM));
        f.depth_stencil.depth_compare_op = c.op;
        f.depth_stencil.depth_test = c.test;
        f.has_depth = c.has_depth;
        // Clamping keeps the 0x30 bits of this byte clear, so it can be compared whole; the bias
        // cases below leave clamping off and expect those bits.
        f.rasterization.depth_clamp = 1;
        vkp_pipeline_renderer_state_build(&f, tmpl, 0x1000, 0, image);
        EXPECT_EQ(image[35], c.expected) << "op " << (int)c.op << " test " << (int)c.test;
    }

    // For formats 154 and 150 a positive constant gains 1, so 0.5 becomes 1.5, while -1 stays as
    // it is. Format 100 takes the constant unchanged.
    struct bias_case { uint32_t format; float constant, expected; } biases[] = {
        { 154, 1.0f, 2.0f }, { 154, -1.0f, -1.0f }, { 150, 0.5f, 1.5f }, { 100, 1.0f, 1.0f },
    };
    for (const bias_case &c : biases) {
        vkp_pipeline_fixed_state f = depth_pipeline(c.format);
        f.rasterization.depth_bias = 1;
        f.rasterization.depth_bias_constant = c.constant;
        f.rasterization.depth_bias_slope = 0.25f;
        vkp_pipeline_renderer_state_build(&f, tmpl, 0x1000, 0, image);
        EXPECT_EQ(loadf(image + 20), c.expected) << "format " << c.format << " constant " << c.constant;
        EXPECT_EQ(loadf(image + 24), 0.25f);
        EXPECT_EQ(image[39] & 0x34u, 0x34u) << "bias on";
        EXPECT_EQ(image[35] & 0x30u, 0x30u) << "depth clip";
        EXPECT_EQ(load32(image + 192), 0x1000u);
    }

    /* Stencil words only where the attachment has stencil. */
    vkp_pipeline_fixed_state s = depth_pipeline(vkp_format_from_vk(VK_FORMAT_D24_UNORM_S8_UINT));
    s.depth_stencil.stencil_test = 1;
    // The first four values land at separate bit positions: 6 at bit 19, 1 at bit 25, 3 at bit 22
    // and 7 at bit 16. Below them are 0xF0 at bit 8 and 0x05 at bit 0, while 0x3F goes to byte 36.
    s.depth_stencil.front = { 6, 1, 3, 7, 0, 0, 0, 0xF0, 0x3F, 0x05, 0 };
    // The third value, 9, is out of range for a three-bit field and is expected as 0 at bit 22
    // instead of spilling into its neighbours.
    s.depth_stencil.back = { 1, 2, 9, 0, 0, 0, 0, 0xFF, 0x11, 0x22, 0 };
    vkp_pipeline_renderer_state_build(&s, tmpl, 0, 0, image);
    EXPECT_EQ(image[38] & 1u, 1u);
    EXPECT_EQ(load32(image + 40), 0x05u | 0xF0u << 8 | 7u << 16 | 6u << 19 | 3u << 22 | 1u << 25);
    EXPECT_EQ(load32(image + 44), 0x22u | 0xFFu << 8 | 0u << 16 | 1u << 19 | 0u << 22 | 2u << 25);
    EXPECT_EQ(image[36], 0x3Fu);
    EXPECT_EQ(load16(image + 32), 0xFFFFu) << "one sample";
    EXPECT_EQ(image[34] & 0x1Du, 0x10u);
    /* Several samples rasterise at each sample under the mask, shaded
     * once a pixel without sample shading. */
    s.multisample.multisample = 1;
    s.multisample.sample_mask = 0x5;
    // The program flag is passed but sample shading is still off, so the result is 0x11 and lacks
    // the per-sample bit 0x04.
    vkp_pipeline_renderer_state_build(&s, tmpl, 0, 1u << 13, image);
    EXPECT_EQ(load16(image + 32), 0x5u);
    EXPECT_EQ(image[34] & 0x1Du, 0x11u);
    s.multisample.sample_shading = 1;
    // Per-sample shading takes both conditions: the flag with sample shading gives 0x15, and
    // sample shading alone stays at 0x11.
    for (uint32_t flags : { 0u, 1u << 13 }) {
        vkp_pipeline_renderer_state_build(&s, tmpl, 0, flags, image);
        EXPECT_EQ(load16(image + 32), 0x5u);
        EXPECT_EQ(image[34] & 0x1Du, flags ? 0x15u : 0x11u) << "per-sample only for the program's flag";
    }
    // The stencil test is still requested, but this format has no stencil. The image holds words
    // from the previous build, so zero shows they were overwritten.
    s.depth_format = vkp_format_from_vk(VK_FORMAT_D32_SFLOAT);
    vkp_pipeline_renderer_state_build(&s, tmpl, 0, 0, image);
    EXPECT_EQ(image[38] & 1u, 0u);
    EXPECT_EQ(load32(image + 40), 0u);
}

/* Narrow depth ranges, computed in single precision. */
TEST(vk_emul_pipeline_state, depth_range_nudge)
{
    float lo = 0.5f, hi = 0.5f;
    vkp_draw_depth_nudge(&lo, &hi);
    EXPECT_EQ(lo, 0.5f);
    // Floats in this range are 2^-24 apart, so 4.25e-6 rounds to 71 steps, about 4.232e-6. That is
    // why the result is near 0.500004232 and not 0.50000425.
    EXPECT_EQ(hi, 0.5f + 4.25e-6f);
    EXPECT_NEAR(hi, 0.500004232, 1e-9);
    // At 1.0 the upper limit has no room to grow within the depth range, so the lower one moves
    // down instead.
    lo = hi = 1.0f;
    vkp_draw_depth_nudge(&lo, &hi);
    EXPECT_EQ(lo, 1.0f - 4.25e-6f);
    EXPECT_NEAR(lo, 0.999995768, 1e-9);
    EXPECT_EQ(hi, 1.0f);
    // A range that is already wide must come back unchanged.
    lo = 0.0f, hi = 0.5f;
    vkp_draw_depth_nudge(&lo, &hi);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 0.5f);
}

TEST(vk_emul_pipeline_state, draw_rectangles)
{
    // So large that the framebuffer never limits the rectangle; viewport and scissor decide alone.
    const uint32_t unknown = 0x7FFFFFFFu;
    // Results are inclusive minimum and maximum corners. In the clipped case x from -8 to 192
    // becomes 0 to 99, and y from 4.5 to 44.5 becomes 4 to 29. Flipping mirrors y in the height:
    // 10 to 30 of 100 becomes 70 to 90, stored as 70 to 89. Empty results are 1, 1, 0, 0.
    struct rect_case {
        const char *what;
        float viewport[4];
        uint32_t scissor[4], width, height, discard, flip;
        uint16_t out[4];
    } cases[] = {
        { "viewport inside", { 0, 0, 64, 32 }, { 0, 0, 65535, 65535 }, 100, 100, 0, 0, { 0, 0, 63, 31 } },
        { "clipped to the framebuffer", { -8, 4.5f, 200, 40 }, { 0, 0, 65535, 65535 }, 100, 30, 0, 0,
          { 0, 4, 99, 29 } },
        { "scissor inside", { 0, 0, 64, 64 }, { 10, 20, 5, 6 }, unknown, unknown, 0, 0, { 10, 20, 14, 25 } },
        { "scissor outside", { 0, 0, 64, 64 }, { 100, 100, 5, 5 }, 200, 200, 0, 0, { 1, 1, 0, 0 } },
        { "discarding rasteriser", { 0, 0, 64, 64 }, { 0, 0, 65535, 65535 }, 100, 100, 1, 0, { 1, 1, 0, 0 } },
        { "flipped", { 0, 10, 64, 20 }, { 0, 0, 65535, 65535 }, 100, 100, 0, 1, { 0, 70, 63, 89 } },
    };
    for (const rect_case &c : cases) {
        uint16_t out[4];
        vkp_draw_scissor_rect(c.viewport, c.scissor, c.width, c.height, c.discard, c.flip, out);
        EXPECT_EQ(memcmp(out, c.out, sizeof(out)), 0)
            << c.what << ": " << out[0] << " " << out[1] << " " << out[2] << " " << out[3];
    }

    uint8_t record[VKP_VIEWPORT_RECORD_BYTES];
    const uint16_t rect[4] = { 1, 2, 3, 4 };
    // The limits are passed in reverse to show that the record stores the smaller one first.
    vkp_draw_viewport_record_write(record, 0.75f, 0.25f, rect);
    // The bit pattern of negative infinity; the one at byte 12 is positive infinity.
    EXPECT_EQ(load32(record), 0xFF800000u);
    EXPECT_EQ(load32(record + 12), 0x7F800000u);
    EXPECT_EQ(loadf(record + 16), 0.25f);
    EXPECT_EQ(loadf(record + 20), 0.75f);
    EXPECT_EQ(memcmp(record + 24, rect, 8), 0);
}

TEST(vk_emul_pipeline_state, system_values_of_a_flipped_framebuffer)
{
    vkp_sysval_inputs in = {};
    // Half extents are 50 and 25, and the centre is 10 + 50 = 60 by 20 + 25 = 45. Flipping negates
    // the vertical scale and mirrors the centre in the height of 200: 200 - 45 = 155. Depth gives
    // a scale of 0.75 - 0.25 = 0.5 and an offset of 0.25.
    const float viewport[6] = { 10, 20, 100, 50, 0.25f, 0.75f };
    memcpy(in.viewport, viewport, sizeof(viewport));
    in.fb_height = 200;
    in.stages = 1u << VKP_STAGE_VERTEX | 1u << VKP_STAGE_FRAGMENT;
    in.blend_word = 0xABCD;
    uint8_t block[VKP_SYSVAL_BLOCK_BYTES];
    for (uint32_t flip = 0; flip < 2; ++flip) {
        SCOPED_TRACE(flip);
        in.flip = (uint8_t)flip;
        vkp_draw_sysvals_build(&in, block);
        EXPECT_EQ(loadf(block + 0), 50.0f);
        EXPECT_EQ(loadf(block + 4), flip ? -25.0f : 25.0f);
        EXPECT_EQ(loadf(block + 16), 60.0f);
        EXPECT_EQ(loadf(block + 20), flip ? 180.0f - 25.0f : 45.0f);
        EXPECT_EQ(loadf(block + 8), 0.5f);
        EXPECT_EQ(loadf(block + 24), 0.25f);
        const uint16_t sign = cmath_float_to_half(flip ? -1.0f : 1.0f);
        // Three pairs of half floats, 8 bytes apart: 1.0 at 64, 72 and 80, and the flip's sign at
        // 70, 78 and 86. The last pair ends just before the blend word at 88.
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(load16(block + 64 + 8 * i), cmath_float_to_half(1.0f));
            EXPECT_EQ(load16(block + 64 + 8 * i + 6), sign);
        }
        // Holds the negated framebuffer height when flipped, which a half float represents exactly
        // for 200, and zero otherwise.
        EXPECT_EQ(load16(block + 94), flip ? cmath_float_to_half(-200.0f) : 0u);
        EXPECT_EQ(load16(block + 168), 0xFFFFu);
        EXPECT_EQ(load32(block + 88), 0xABCDu);
        EXPECT_EQ(loadf(block + 180), 0.5f);
        EXPECT_EQ(load16(block + 186), 1u);
        EXPECT_EQ(load16(block + 188), 1u);
    }
}
