/* The render state: its defaults and packed key, the dirty rule of every
 * setter, target format and index, the retired blend-shader ring, and the
 * draw state's target setters that feed it. */
#include <gtest/gtest.h>

#include <functional>

#include "cframe/zuno_cframe.h"
#include "gles/zuno_gles_render_state.h"

namespace {

/* A state as the builder leaves it: validated, so clean. */
render_state clean_state(bool blending, bool logic_op = false)
{
    render_state s;
    render_state_init(&s, nullptr);
    render_state_set_blend_enabled(&s, blending);
    render_state_set_logic_op_enabled(&s, logic_op);
    s.dirty = 0;
    return s;
}

TEST(render_state, defaults_and_packed_key)
{
    render_state s;
    render_state_init(&s, nullptr);
    EXPECT_EQ(s.dirty, 1);
    EXPECT_EQ(s.blend_word, 0x01002000u);
    EXPECT_EQ(s.flags_word, 0x0001E006u);
    EXPECT_EQ(render_state_get_color_mask(&s), 15u);
    EXPECT_EQ(render_state_get_srgb_write(&s), 1u);
    EXPECT_EQ(render_state_get_logic_op(&s), 3u);
    EXPECT_EQ(render_state_get_rgb_blend(&s)->source_mode, 1u);

    /* GL_SRC_ALPHA, GL_ONE_MINUS_CONSTANT_COLOR: factor 3; constant colour
     * is hardware factor 5. */
    render_state_set_blend_enabled(&s, 1);
    render_state_set_rgb_factors(&s, 2, 3, 3, 6);
    render_state_set_rgb_equation(&s, 2);
    EXPECT_EQ(s.blend_word, 0x01002000u - 0x2000u + (1u << 6) + (2u << 8) + (3u << 14) + (1u << 17) + (5u << 18));
    /* Advanced alpha equations leave the word's three alpha bits alone. */
    render_state_set_alpha_equation(&s, 3);
    render_state_set_alpha_equation(&s, 7);
    EXPECT_EQ(s.blend_word >> 21 & 7u, 3u);
    EXPECT_EQ(render_state_get_alpha_blend(&s)->equation, 7u);

    render_state_set_color_mask(&s, 5);
    render_state_set_logic_op_enabled(&s, 1);
    render_state_set_logic_op(&s, 12);
    render_state_set_dither_disabled(&s, 1);
    render_state_set_alpha_to_one(&s, 1);
    render_state_set_flag17(&s, 1);
    render_state_set_target_kind(&s, 4);
    EXPECT_EQ(s.flags_word, 1u | 12u << 1 | 1u << 7 | 1u << 11 | 5u << 13 | 1u << 17 | 1u << 22);
    render_state_set_target_kind(&s, 2);
    EXPECT_EQ(s.flags_word & (1u << 22), 0u);
    render_state_term(&s);
}

struct dirty_case {
    const char *what;
    bool blending, logic_op;
    std::function<void(render_state *)> change;
    int dirty;
};

const dirty_case dirty_cases[] = {
    { "equation, blending off", false, false, [](render_state *s) { render_state_set_rgb_equation(s, 1); }, 0 },
    { "alpha equation, blending off", false, false, [](render_state *s) { render_state_set_alpha_equation(s, 4); }, 0 },
    { "factors, blending off", false, false, [](render_state *s) { render_state_set_rgb_factors(s, 2, 3, 3, 3); }, 0 },
    { "alpha factors, blending off", false, false, [](render_state *s) { render_state_set_alpha_factors(s, 0, 0, 1, 0); }, 0 },
    { "constant, blending off", false, false, [](render_state *s) { render_state_set_blend_constant(s, 1, 0, 0, 1); }, 0 },
    { "equation, blending on", true, false, [](render_state *s) { render_state_set_rgb_equation(s, 1); }, 1 },
    { "factors, blending on", true, false, [](render_state *s) { render_state_set_rgb_factors(s, 2, 3, 3, 3); }, 1 },
    { "constant, blending on", true, false, [](render_state *s) { render_state_set_blend_constant(s, 1, 0, 0, 1); }, 1 },
    { "same factors, blending on", true, false, [](render_state *s) { render_state_set_rgb_factors(s, 1, 0, 0, 0); }, 0 },
    { "enable blending", false, false, [](render_state *s) { render_state_set_blend_enabled(s, 1); }, 1 },
    { "enable blending again", true, false, [](render_state *s) { render_state_set_blend_enabled(s, 1); }, 0 },
    { "logic op while off", false, false, [](render_state *s) { render_state_set_logic_op(s, 5); }, 0 },
    { "logic op while on", false, true, [](render_state *s) { render_state_set_logic_op(s, 5); }, 1 },
    { "colour mask", false, false, [](render_state *s) { render_state_set_color_mask(s, 3); }, 1 },
    { "same colour mask", false, false, [](render_state *s) { render_state_set_color_mask(s, 15); }, 0 },
    { "sRGB write", false, false, [](render_state *s) { render_state_set_srgb_write(s, 0); }, 1 },
    { "misc word", false, false, [](render_state *s) { render_state_set_misc_word(s, 3); }, 1 },
    { "target word", false, false, [](render_state *s) { render_state_set_target_word(s, 0x40); }, 1 },
    { "same target kind", false, false, [](render_state *s) { render_state_set_target_kind(s, 1); }, 0 },
    { "force blend shader", false, false, [](render_state *s) { render_state_set_force_blend_shader(s, 1); }, 0 },
    { "no format again", false, false, [](render_state *s) { EXPECT_EQ(render_state_set_target_format(s, nullptr, 0, 0), 0); }, 0 },
    { "sample count", false, false, [](render_state *s) { EXPECT_EQ(render_state_set_target_format(s, nullptr, 4, 0), 1); }, 1 },
    { "same index", false, false, [](render_state *s) { EXPECT_EQ(render_state_set_target_index(s, 0, 0), 0); }, 0 },
};

TEST(render_state, dirty_rules)
{
    for (const dirty_case &c : dirty_cases) {
        render_state s = clean_state(c.blending, c.logic_op);
        c.change(&s);
        EXPECT_EQ(s.dirty, c.dirty) << c.what;
        render_state_term(&s);
    }
}

TEST(render_state, blend_constant_classes)
{
    struct {
        float r, g, b, a;
        uint32_t cls;
    } const cases[] = {
        { 0.5f, 0.5f, 0.25f, 1.0f, 0 }, { 0.5f, 0.4f, 0.5f, 1.0f, 0 }, { 0.5f, 0.5f, 0.5f, 0.5f, 2 },
        { 0.0f, 0.0f, 0.0f, 1.0f, 3 },  { 1.0f, 1.0f, 1.0f, 0.0f, 4 },  { 0.5f, 0.5f, 0.5f, 1.0f, 1 },
    };
    for (const auto &c : cases) {
        render_state s = clean_state(false);
        render_state_set_blend_constant(&s, c.r, c.g, c.b, c.a);
        EXPECT_EQ(s.constant_class, c.cls) << c.r << " " << c.g << " " << c.b << " " << c.a;
    }
}

TEST(render_state, target_index_and_format)
{
    render_state s = clean_state(false);
    EXPECT_EQ(render_state_set_target_index(&s, 1, 2), 1);
    EXPECT_EQ(s.output_target_index, 1u);
    EXPECT_EQ(s.multi_target, 1u);
    EXPECT_EQ(s.dirty, 1);
    EXPECT_EQ(render_state_set_target_index(&s, 0, 1), 1);
    EXPECT_EQ(s.output_target_index, 0u);
    EXPECT_EQ(s.multi_target, 0u);
    /* A forced slot records its index even as the only target. */
    EXPECT_EQ(render_state_set_target_slot(&s, 2, 1, 1), 1);
    EXPECT_EQ(s.output_target_index, 2u);
    EXPECT_EQ(s.multi_target, 1u);
    EXPECT_EQ(render_state_set_target_index(&s, 2, 1), 1) << "clears the forcing";
    EXPECT_EQ(s.index_forced, 0u);

    s.dirty = 0;
    cobj_pixel_format word = 0x1234;
    EXPECT_EQ(render_state_set_target_format(&s, &word, 8, 1), 1);
    EXPECT_EQ(s.target_format, word);
    EXPECT_EQ(s.sample_code, 3u);
    s.dirty = 0;
    EXPECT_EQ(render_state_set_target_format(&s, &word, 8, 1), 0);
    EXPECT_EQ(s.dirty, 0);
    EXPECT_EQ(render_state_set_target_format(&s, &word, 2, 1), 1);
    EXPECT_EQ(s.sample_code, 3u) << "two samples have no code";
}

/* A blend-shader entry as the cache makes them: counted, freed at zero. */
struct fake_shader {
    cutils_refcount ref;
    int *destroyed;
};

TEST(render_state, retired_ring_keeps_the_last_24_shaders)
{
    int destroyed[26] = {};
    fake_shader shaders[26];
    render_state s = clean_state(false);
    for (int i = 0; i < 26; ++i) {
        shaders[i].destroyed = &destroyed[i];
        cutils_refcount_init(&shaders[i].ref, [](cutils_refcount *r) {
            ++*CUTILS_CONTAINER_OF(r, fake_shader, ref)->destroyed;
        });
        s.blend_shader = &shaders[i].ref; /* the state's own reference */
        render_state_retire_blend_shader(&s);
        EXPECT_EQ(s.blend_shader, nullptr);
    }
    /* 26 retirements: the first two fell out of the ring. */
    for (int i = 0; i < 26; ++i)
        EXPECT_EQ(destroyed[i], i < 2 ? 1 : 0) << i;
    render_state_term(&s);
    for (int i = 0; i < 26; ++i)
        EXPECT_EQ(destroyed[i], 1) << i;
}

TEST(render_state, mask_read)
{
    struct {
        uint32_t mask;
        uint8_t has_alpha, reads;
    } const cases[] = { { 0, 1, 0 }, { 15, 1, 0 }, { 7, 0, 0 }, { 7, 1, 1 }, { 3, 0, 1 }, { 8, 0, 1 } };
    for (const auto &c : cases) {
        render_state s = clean_state(false);
        render_state_set_color_mask(&s, c.mask);
        s.has_alpha = c.has_alpha;
        render_state_update_mask_read(&s);
        EXPECT_EQ(render_state_get_reads_destination(&s), c.reads) << c.mask;
    }
}

TEST(render_state, draw_state_target_setters)
{
    cstate_draw_state *ds = new cstate_draw_state;
    cstate_init(ds);
    render_state targets[2];
    for (render_state &t : targets)
        render_state_init(&t, nullptr);
    cobj_pixel_format word = 0xABCD;
    cstate_set_target_format(ds, 1, &word, 0, 4); /* before the state is bound */
    cstate_set_blend_target(ds, 0, &targets[0]);
    cstate_set_blend_target(ds, 1, &targets[1]);
    EXPECT_EQ(ds->render_states[1], &targets[1]);
    EXPECT_EQ(targets[1].target_format, word);
    EXPECT_EQ(targets[1].sample_count, 4u);
    EXPECT_EQ(targets[1].multi_target, 0u) << "one target so far";

    cstate_set_target_count(ds, 2);
    EXPECT_EQ(targets[0].multi_target, 1u);
    EXPECT_EQ(targets[1].output_target_index, 1u);
    EXPECT_EQ(targets[1].multi_target, 1u);

    targets[0].dirty = 0;
    cstate_set_target_format(ds, 0, nullptr, 0, 0);
    EXPECT_EQ(targets[0].dirty, 0) << "no format before and after";
    cstate_set_target_format(ds, 0, &word, 1, 0);
    EXPECT_EQ(targets[0].format_variant, 1u);
    EXPECT_EQ(ds->targets[0].format, word);
    EXPECT_EQ(ds->targets[0].a, 1u);
    cstate_term(ds);
    delete ds;
}

} // namespace
