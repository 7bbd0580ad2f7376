/* Fragment pixel operations: the kill/update decision rows as a table, the
 * blend summary over the draw's blend descriptors (with pixel local
 * storage on a slot past the targets), what the decision writes into the
 * renderer state, and the merge of a shader's own fields. */
#include "cframe/tests/cframe_test_util.h"
#include "gles/zuno_gles_render_state.h"

namespace {

/* One draw: renderer-state bytes, flags and one blend descriptor. */
struct pixel_case {
    const char *name;
    uint32_t shader_flags;
    uint8_t depth;    /* byte 35 */
    uint8_t coverage; /* byte 38 */
    uint8_t stencil;  /* byte 36 */
    uint16_t flags16; /* u16 at 18 */
    uint32_t draw_flags;
    uint8_t enabled;  /* the one target is enabled */
    uint32_t p, z, k;
};

const pixel_case pixel_cases[] = {
    { "F20 with a written target", 1u << 20, 0, 0, 0, 0, 0, 1, 0, 0, 1 },
    { "F20, nothing written", 1u << 20, 3, 0, 0, 0, 0, 0, 0, 0, 1 },
    { "discard (F3), depth tested", 1u << 3, 3, 0, 0, 0, 0, 1, 3, 3, 0 },
    { "discard (F3), no depth test", 1u << 3, 0, 0, 0, 0, 0, 1, 0, 0, 1 },
    { "side effect (F2), depth tested", 1u << 2, 3, 0, 0, 0, 0, 1, 2, 3, 0 },
    { "side effect (F4), no depth test", 1u << 4, 0, 0, 0, 0, 0, 1, 0, 0, 1 },
    { "F3 and F18", 1u << 3 | 1u << 18, 0, 0, 0, 0, 0, 1, 3, 3, 0 },
    { "alpha to coverage with stencil", 0, 3, 3, 1, 0, 0, 1, 2, 3, 0 },
    { "F18 alone", 1u << 18, 3, 0, 0, 0, 0, 1, 3, 2, 0 },
    { "plain depth test", 0, 3, 0, 0, 0, 0, 1, 0, 0, 0 },
    { "plain, nothing written", 0, 3, 0, 0, 0, 0, 0, 0, 0, 1 },
    { "all tests pass, written", 0, 7, 0, 0, 0, 0, 1, 2, 2, 0 },
    { "all tests pass, nothing written", 0, 7, 0, 0, 0, 0, 0, 0, 0, 1 },
    { "no depth test, written", 0, 0, 0, 0, 0, 0, 1, 0, 0, 1 },
};

TEST(fragment_state, pixel_operation_rows)
{
    cstate_draw_state s;
    cstate_init(&s);
    for (const pixel_case &c : pixel_cases) {
        SCOPED_TRACE(c.name);
        uint8_t renderer[64] = {};
        renderer[35] = c.depth;
        renderer[36] = c.stencil;
        renderer[38] = c.coverage;
        memcpy(renderer + 18, &c.flags16, 2);
        uint8_t blends[32] = {};
        blends[1] = c.enabled ? 2 : 0;
        cstate_pixel_update update;
        cstate_pixel_summary summary;
        cstate_pixel_ops(&s, blends, 2, renderer, c.draw_flags, c.shader_flags, &update, &summary);
        EXPECT_EQ(update.kill, c.p);
        EXPECT_EQ(update.update, c.z);
        EXPECT_EQ(summary.kill_shader, c.k);
        EXPECT_EQ(summary.blend, c.enabled ? 6u : 0u);
    }
    cstate_term(&s);
}

TEST(fragment_state, draw_state_keeps_the_default_blend_descriptor)
{
    cstate_draw_state s;
    cstate_init(&s);
    uint32_t w[4];
    memcpy(w, s.render_defaults, 16);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 0xF0122122u);
    EXPECT_EQ(w[2], 0x19u);
    EXPECT_EQ(w[3], 0x0349D000u);
    cstate_term(&s);
}

TEST(fragment_state, blend_summary_counts_pixel_local_storage_slots)
{
    cstate_draw_state s;
    cstate_init(&s);
    render_state extra;
    render_state_init(&extra, nullptr);
    cstate_set_blend_target(&s, 1, &extra);
    uint8_t blends[32] = {};
    blends[0] = 1; /* target 0 reads the destination */
    blends[1] = 2;
    uint8_t renderer[64] = {};
    cstate_pixel_update update;
    cstate_pixel_summary summary;
    cstate_pixel_ops(&s, blends, 2, renderer, 0, 0, &update, &summary);
    EXPECT_EQ(summary.blend, 7u); /* slot 1 is past the one target: not considered */
    render_state_set_pls_enabled(&extra, 1);
    cstate_pixel_ops(&s, blends, 2, renderer, 0, 0, &update, &summary);
    EXPECT_EQ(summary.blend, 3u); /* considered, and never "all enabled" */
    cstate_pixel_ops(&s, blends, 0, renderer, 0, 0, &update, &summary);
    EXPECT_EQ(summary.blend, 4u); /* no target at all */
    render_state_term(&extra);
    cstate_term(&s);
}

TEST(fragment_state, apply_writes_the_decision)
{
    cstate_draw_state s;
    cstate_init(&s);
    uint8_t renderer[64];
    memset(renderer, 0, sizeof(renderer));
    const uint64_t shader = 0x123456780ull;
    memcpy(renderer, &shader, 8);
    renderer[35] = 8 | 3; /* depth writes with a test */
    cstate_pixel_update update = { 2, 2 };
    cstate_pixel_summary summary = { 0, 6 };
    ASSERT_EQ(cstate_apply_pixel_ops(&s, 0, &update, &summary, renderer, 0), 0);
    uint16_t flags16;
    memcpy(&flags16, renderer + 18, 2);
    EXPECT_EQ(flags16, 2u << 5 | 2u << 7 | 1u << 3 | 1u << 4);
    EXPECT_EQ(renderer[39] & 1u, 1u);
    uint64_t pointer;
    memcpy(&pointer, renderer, 8);
    EXPECT_EQ(pointer, shader);

    /* A target that reads the destination, F18 and Z = 3: no early bits;
     * K drops the shader. */
    update = { 3, 3 };
    summary = { 1, 7 };
    cstate_apply_pixel_ops(&s, 1u << 18, &update, &summary, renderer, 0);
    memcpy(&flags16, renderer + 18, 2);
    EXPECT_EQ(flags16, 3u << 5 | 3u << 7);
    EXPECT_EQ(renderer[39] & 1u, 0u);
    memcpy(&pointer, renderer, 8);
    EXPECT_EQ(pointer, 0u);
    cstate_term(&s);
}

TEST(fragment_state, merge_takes_only_the_shader_fields)
{
    uint8_t renderer[64], shader[64];
    memset(renderer, 0x11, sizeof(renderer));
    memset(shader, 0xEE, sizeof(shader));
    cstate_merge_shader_state(renderer, shader);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(renderer[i], 0xEE) << i;
    EXPECT_EQ(renderer[17], (0xEE & ~4) | (0x11 & 4));
    uint16_t flags16;
    memcpy(&flags16, renderer + 18, 2);
    EXPECT_EQ(flags16, (0x1111 & ~0xD001) | (0xEEEE & 0xD001));
    for (int i = 20; i < 48; ++i)
        EXPECT_EQ(renderer[i], 0x11) << i;
    for (int i = 48; i < 64; ++i)
        EXPECT_EQ(renderer[i], 0xEE) << i;
}

} // namespace
