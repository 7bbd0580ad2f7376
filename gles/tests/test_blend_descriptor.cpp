/* The hardware form of render states: output classification of every
 * colour-renderable format, the fixed-function decision and the packed
 * blend descriptor as a table of cases, a differential check of the
 * fixed-function codes against the GL blend equations, the per-draw scan,
 * and the descriptor fetch's refusal of an unclassified format. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <random>

#include "gles/src/zuno_gles_format.h"
#include "gles/zuno_gles_render_state.h"

namespace {

// Row indices as gles_format_get_hw_format takes them. ROW_RGB8I serves as the counterexample: it
// is the row the tests expect to have no output class.
enum : uint32_t { ROW_RGBA8 = 2, ROW_RGBA4 = 4, ROW_RGB565 = 5, ROW_RGB5A1 = 6, ROW_RGB8I = 137, ROW_RGBA16F = 104,
                  ROW_SRGB8A8 = 111, ROW_RGBA8_SNORM = 97 };

cobj_pixel_format word_of(uint32_t row)
{
    return gles_format_get_hw_format(row, 0);
}

// Copies through memcpy, so the byte array needs no alignment. The words come out in host byte
// order, which is what the expected constants are compared in.
std::array<uint32_t, 4> words_of(const uint8_t bytes[16])
{
    std::array<uint32_t, 4> w;
    memcpy(w.data(), bytes, 16);
    return w;
}

/* A state on a format, as the draw-state builder binds it. */
struct target {
    render_state s;
    // The null owner means there is no blend shader cache, so a state that needs a shader fails to
    // fetch. `count` is the number of targets the state is told about, which alone can rule out
    // the fixed-function path (see "constant alpha, two targets").
    explicit target(uint32_t row, uint32_t count = 1)
    {
        render_state_init(&s, nullptr);
        const cobj_pixel_format w = word_of(row);
        render_state_set_target_format(&s, &w, 0, 0);
        render_state_set_target_index(&s, 0, count);
    }
    ~target() { render_state_term(&s); }
    // Returns only the status: 0 when a descriptor was produced, 3 when it was refused. The
    // descriptor itself is dropped; packed words are checked through pack() instead.
    int fetch()
    {
        render_state_descriptor d = {};
        return render_state_get_descriptor(&s, &d);
    }
    // With `written` 0 the result is the off form { 0, 0, 3, 0 }, whatever the blend state holds.
    std::array<uint32_t, 4> pack(uint32_t written = 1)
    {
        uint8_t bytes[16];
        render_state_pack_blend_words(&s, written, bytes);
        return words_of(bytes);
    }
};

TEST(blend_descriptor, every_colour_renderable_format_has_an_output_class)
{
    uint32_t checked = 0;
    for (uint32_t row = 1; row <= GLES_FORMAT_LAST_ROW; ++row) {
        const gles_format_row *r = gles_format_row_get(row);
        // The table may have gaps, so a null row is skipped like one that cannot be rendered to.
        if (!r || !(r->flags & GLES_FORMAT_FLAG_COLOR_RENDERABLE))
            continue;
        EXPECT_TRUE(render_state_format_is_classified(word_of(row), 0)) << "row " << row;
        ++checked;
    }
    // Keeps the loop from passing with nothing checked, for example if the renderable flag were no
    // longer set on the rows.
    EXPECT_GT(checked, 20u);
    // The zero word counts as classified, in line with a state without a colour buffer, which
    // packs as a plain store instead of being refused.
    EXPECT_TRUE(render_state_format_is_classified(0, 0));
    EXPECT_FALSE(render_state_format_is_classified(word_of(ROW_RGB8I), 0));
}

TEST(blend_descriptor, unclassified_format_is_refused_and_stays_dirty)
{
    target t(ROW_RGBA8);
    // A successful fetch first, so that the refusal below can only come from the change of format.
    ASSERT_EQ(t.fetch(), 0);
    EXPECT_EQ(render_state_get_output_type(&t.s), 0u);
    const cobj_pixel_format w = word_of(ROW_RGB8I);
    render_state_set_target_format(&t.s, &w, 0, 0);
    EXPECT_EQ(t.fetch(), 3);
    // The state must stay dirty after a refusal; otherwise the next fetch could take the earlier
    // RGBA8 result as current.
    EXPECT_EQ(t.s.dirty, 1);
    EXPECT_EQ(t.s.components, 0);
    /* Back to a known format: packs again. */
    const cobj_pixel_format rgba8 = word_of(ROW_RGBA8);
    render_state_set_target_format(&t.s, &rgba8, 0, 0);
    EXPECT_EQ(t.fetch(), 0);
    EXPECT_EQ(t.s.dirty, 0);
}

/* One case: a blend set-up and what the unit makes of it. */
struct blend_case {
    const char *name;
    uint32_t row;
    uint32_t targets;
    // One bit per channel, alpha in bit 3: 15 writes all four, 7 leaves alpha alone and therefore
    // has to read the destination.
    uint32_t mask;
    int blending;
    // 0 adds, 1 is source minus destination, 2 is destination minus source; 3 and 5 are the GL_MIN
    // and GL_MULTIPLY_KHR cases, which need a shader.
    uint32_t equation;
    // A mode and a factor for source and destination. Mode 0 is ZERO, 1 is ONE, 2 is the factor, 3
    // is one minus the factor. Factors 1 to 4 are source colour, destination colour, source alpha
    // and destination alpha; 5 is the constant's alpha, 6 its colour. Modes 0 and 1 go with factor
    // 0.
    uint32_t sm, sf, dm, df; /* both groups */
    float constant[4];
    int fixed;          /* the fixed-function unit suffices */
    uint32_t functions; /* rgb | alpha << 16 when fixed */
    int reads_destination;
    // In these cases word0 holds the constant in its upper half (.5 x 0xFF00 = 0x7F80) and the
    // destination read in bit 0. word1 is mask << 28 | alpha function << 12 | rgb function, so
    // mask 15 with 0x721 and 0x121 gives 0xF0721121. A word2 of 3 is the off form.
    uint32_t word0, word1, word2; /* packed (fixed cases); ~0u: not checked */
};

// The codes can be read with evaluate_function below: 0x122 is s + s x 0, a plain store; 0x932 is
// s + d x 1; 0x931 is 0 + d x 1, which keeps the destination; 0x721 is 0 + s x constant. Mask 0
// and "ZERO, ONE" both pack as off because neither changes the target, although their functions
// are still derived.
const blend_case blend_cases[] = {
    { "mask 0 is off", ROW_RGBA8, 1, 0, 1, 0, 1, 0, 1, 0, {}, 1, 0x09320932, 1, 0, 0, 3 },
    { "opaque", ROW_RGBA8, 1, 15, 0, 0, 1, 0, 0, 0, {}, 1, 0x01220122, 0, 0x200, 0xF0122122, 0x19 },
    { "mask 7 reads", ROW_RGBA8, 1, 7, 0, 0, 1, 0, 0, 0, {}, 1, 0x01220122, 1, 0x201, 0x70122122, 0x1A },
    { "ONE, ONE", ROW_RGBA8, 1, 15, 1, 0, 1, 0, 1, 0, {}, 1, 0x09320932, 1, 0x201, 0xF0932932, 0x1A },
    { "ZERO, ONE keeps", ROW_RGBA8, 1, 15, 1, 0, 0, 0, 1, 0, {}, 1, 0x09310931, 1, 0, 0, 3 },
    { "ONE, ZERO", ROW_RGBA8, 1, 15, 1, 0, 1, 0, 0, 0, {}, 1, 0x01220122, 0, 0x200, 0xF0122122, 0x19 },
    /* GL_CONSTANT_COLOR, GL_ZERO by the constant's class. */
    { "constant class 2", ROW_RGBA8, 1, 15, 1, 0, 2, 6, 0, 0, { .5f, .5f, .5f, .5f }, 1, 0x07210721, 0,
      0x7F800200, 0xF0721721, 0x1A },
    /* R = G = B = 0: the colour factor is ZERO, alpha keeps the constant. */
    { "constant class 3", ROW_RGBA8, 1, 15, 1, 0, 2, 6, 0, 0, { 0, 0, 0, .5f }, 1, 0x07210121, 0, 0x7F800200,
      0xF0721121, 0x1A },
    { "constant class 1", ROW_RGBA8, 1, 15, 1, 0, 2, 6, 0, 0, { .25f, .25f, .25f, .5f }, 0, 0, 0, ~0u, ~0u, ~0u },
    { "constant class 0", ROW_RGBA8, 1, 15, 1, 0, 2, 6, 0, 0, { .1f, .2f, .3f, .5f }, 0, 0, 0, ~0u, ~0u, ~0u },
    /* GL_CONSTANT_ALPHA, GL_ZERO: clamped on UNORM, a shader on float. */
    { "constant 2.0 RGBA8", ROW_RGBA8, 1, 15, 1, 0, 2, 5, 0, 0, { 2, 2, 2, 2 }, 1, 0x07210721, 0, 0xFF000200,
      0xF0721721, 0x1A },
    { "constant 2.0 RGBA16F", ROW_RGBA16F, 1, 15, 1, 0, 2, 5, 0, 0, { 2, 2, 2, 2 }, 0, 0, 0, ~0u, ~0u, ~0u },
    { "constant alpha, two targets", ROW_RGBA8, 2, 15, 1, 0, 2, 5, 0, 0, { .5f, .5f, .5f, .5f }, 0, 0, 0, ~0u,
      ~0u, ~0u },
    { "GL_MIN", ROW_RGBA8, 1, 15, 1, 3, 1, 0, 1, 0, {}, 0, 0, 0, ~0u, ~0u, ~0u },
    { "GL_MULTIPLY_KHR", ROW_RGBA8, 1, 15, 1, 5, 1, 0, 1, 0, {}, 0, 0, 0, ~0u, ~0u, ~0u },
    { "SNORM blends in a shader", ROW_RGBA8_SNORM, 1, 15, 1, 0, 1, 0, 1, 0, {}, 0, 0, 0, ~0u, ~0u, ~0u },
};

TEST(blend_descriptor, fixed_function_decision_and_packing)
{
    for (const blend_case &c : blend_cases) {
        SCOPED_TRACE(c.name);
        target t(c.row, c.targets);
        render_state_set_color_mask(&t.s, c.mask);
        render_state_set_blend_enabled(&t.s, c.blending);
        render_state_set_rgb_equation(&t.s, c.equation);
        render_state_set_alpha_equation(&t.s, c.equation);
        render_state_set_rgb_factors(&t.s, c.sm, c.sf, c.dm, c.df);
        render_state_set_alpha_factors(&t.s, c.sm, c.sf, c.dm, c.df);
        render_state_set_blend_constant(&t.s, c.constant[0], c.constant[1], c.constant[2], c.constant[3]);
        // The decision and the derived fields are read straight from the state before any fetch,
        // so they are brought up to date by hand after the last setter.
        render_state_update_conversion(&t.s);
        render_state_update_mask_read(&t.s);
        // Asserted, not just expected, because the branch below relies on the state and the table
        // agreeing about the path.
        ASSERT_EQ(render_state_fixed_function_possible(&t.s), c.fixed);
        if (!c.fixed) {
            /* Without a cache (no owner) the shader path cannot succeed. */
            EXPECT_EQ(t.fetch(), 3);
            EXPECT_EQ(t.s.dirty, 1);
            continue;
        }
        // The alpha code is widened before the shift so that it moves into the upper half as an
        // unsigned value.
        EXPECT_EQ(t.s.fixed_rgb_function | (uint32_t)t.s.fixed_alpha_function << 16, c.functions);
        EXPECT_EQ(t.s.reads_destination, c.reads_destination);
        ASSERT_EQ(t.fetch(), 0);
        const std::array<uint32_t, 4> w = t.pack();
        EXPECT_EQ(w[0], c.word0);
        EXPECT_EQ(w[1], c.word1);
        EXPECT_EQ(w[2], c.word2);
        // Word 3 is compared only for a target that is on: the low 24 bits of the conversion word,
        // with 1 in the top byte.
        if (c.word2 != 3) {
            EXPECT_EQ(w[3], (t.s.conversion_word & 0xFFFFFFu) | 1u << 24);
        }
        /* Not written: the off form. */
        EXPECT_EQ(t.pack(0), (std::array<uint32_t, 4>{ 0, 0, 3, 0 }));
    }
}

TEST(blend_descriptor, logic_ops_and_alpha_to_one)
{
    /* Copy is the plain store; every other op, and alpha to one, needs a
     * blend shader whatever the blend state. */
    for (uint32_t op = 0; op < 16; ++op) {
        // A fresh state for each op, so nothing derived for the previous one can carry over.
        target t(ROW_RGBA8);
        render_state_set_logic_op_enabled(&t.s, 1);
        render_state_set_logic_op(&t.s, op);
        render_state_update_conversion(&t.s);
        EXPECT_EQ(render_state_fixed_function_possible(&t.s), op == 3) << op;
        if (op == 3) {
            EXPECT_EQ(t.s.fixed_rgb_function | (uint32_t)t.s.fixed_alpha_function << 16, 0x01220122u);
        }
    }
    target t(ROW_RGBA8);
    render_state_set_alpha_to_one(&t.s, 1);
    render_state_update_conversion(&t.s);
    EXPECT_EQ(render_state_fixed_function_possible(&t.s), 0);
    /* Without a colour buffer everything is the plain store. */
    render_state_set_target_format(&t.s, nullptr, 0, 0);
    // Alpha to one is still enabled here, so this also shows that a missing colour buffer takes
    // precedence over it.
    render_state_update_conversion(&t.s);
    EXPECT_EQ(render_state_fixed_function_possible(&t.s), 1);
    EXPECT_EQ(render_state_get_output_type(&t.s), 0u);
}

TEST(blend_descriptor, constant_classes_three_and_four_become_factors)
{
    /* R = G = B = 0: CONSTANT_COLOR is ZERO, ONE_MINUS_CONSTANT_COLOR is
     * ONE; with 1 the other way round. */
    for (float v : { 0.0f, 1.0f }) {
        target t(ROW_RGBA8);
        render_state_set_blend_enabled(&t.s, 1);
        // Source times C plus destination times (1 - C), with C the constant's colour. The alpha
        // factors keep their initial values, since only the rgb function is checked.
        render_state_set_rgb_factors(&t.s, 2, 6, 3, 6);
        render_state_set_blend_constant(&t.s, v, v, v, .5f);
        render_state_update_conversion(&t.s);
        ASSERT_EQ(render_state_fixed_function_possible(&t.s), 1);
        // With C = 0 the sum is s x 0 + d x 1, the keep code 0x931; with C = 1 it is s x 1 + d x
        // 0, the store code 0x122.
        EXPECT_EQ(t.s.fixed_rgb_function, v == 0.0f ? 0x931u : 0x122u) << v;
    }
}

TEST(blend_descriptor, conversion_codes_and_defaults)
{
    struct conversion_case {
        uint32_t row;
        uint32_t dither_disabled;
        uint32_t code;
    };
    // For the 565, 5551 and 4444 rows, disabling dithering sets the lowest bit of the code, as in
    // 0xE2 and 0xE3. The 8-bit rows are listed with dithering left enabled and share 0xED.
    const conversion_case cases[] = {
        { ROW_RGB565, 1, 0xE3 }, { ROW_RGB565, 0, 0xE2 }, { ROW_RGB5A1, 1, 0xE1 }, { ROW_RGB5A1, 0, 0xE0 },
        { ROW_RGBA4, 1, 0xE9 },  { ROW_RGBA4, 0, 0xE8 },  { ROW_RGBA8, 0, 0xED },  { ROW_SRGB8A8, 0, 0xED },
    };
    for (const conversion_case &c : cases) {
        target t(c.row);
        render_state_set_dither_disabled(&t.s, c.dither_disabled);
        render_state_update_conversion(&t.s);
        EXPECT_EQ(t.s.conversion_word >> 12 & 0xFFu, c.code) << c.row << " " << c.dither_disabled;
        // The low byte is empty in the stored word; the getter fills it in, as the RGB565 check
        // below shows.
        EXPECT_EQ(t.s.conversion_word & 0xFFu, 0u);
    }
    target srgb(ROW_SRGB8A8);
    render_state_update_conversion(&srgb.s);
    EXPECT_EQ(render_state_get_output_type(&srgb.s), 45u);
    EXPECT_EQ(srgb.s.conversion_word >> 20 & 1u, 1u);
    // With sRGB writes off the same format must fall back to output type 0, the one RGBA8 has, and
    // bit 20 must clear with it.
    render_state_set_srgb_write(&srgb.s, 0);
    render_state_update_conversion(&srgb.s);
    EXPECT_EQ(render_state_get_output_type(&srgb.s), 0u);
    EXPECT_EQ(srgb.s.conversion_word >> 20 & 1u, 0u);

    target rgb565(ROW_RGB565);
    render_state_update_conversion(&rgb565.s);
    // The argument 5 lands in the top byte and 0x10 in the low byte; the mask leaves out the
    // format's own bits between them.
    EXPECT_EQ(render_state_get_conversion_word(&rgb565.s, 5) & 0xFF0000FFu, 0x05000010u);
    render_state none;
    render_state_init(&none, nullptr);
    render_state_update_conversion(&none);
    // Without a format the default word comes back whole: its top byte is 3, not the 5 passed in.
    EXPECT_EQ(render_state_get_conversion_word(&none, 5), 0x0349D000u);

    uint8_t bytes[16];
    render_state_init_default_words(bytes);
    EXPECT_EQ(words_of(bytes), (std::array<uint32_t, 4>{ 0, 0xF0122122, 0x19, 0x0349D000 }));
    /* A slot past the targets: off unless pixel local storage asks. */
    uint8_t out[16];
    render_state_pack_template_descriptor(&none, bytes, 1, out);
    EXPECT_EQ(words_of(out), (std::array<uint32_t, 4>{ 0, 0, 3, 0 }));
    render_state_set_pls_enabled(&none, 1);
    // The target index goes into the upper half of word 2, so index 2 turns 0x19 into 0x20019.
    render_state_set_target_index(&none, 2, 3);
    render_state_pack_template_descriptor(&none, bytes, 1, out);
    EXPECT_EQ(words_of(out), (std::array<uint32_t, 4>{ 0x200, 0xF0122122, 0x20019, 0x0349D000 }));
    // The off form carries an index too: 3 with index 1 gives 0x10003.
    render_state_pack_template_descriptor_at(bytes, 0, 1, out);
    EXPECT_EQ(words_of(out), (std::array<uint32_t, 4>{ 0, 0, 0x10003, 0 }));
    render_state_term(&none);
}

/* ---- Differential check against the GL equations ---- */

/* The unit's A' + B' x F' on one channel. */
double evaluate_function(uint32_t code, double s, double d, double sa, double da, double k)
{
    // Bits 0-1 select A and bit 3 negates it; bits 4-5 select B and bit 7 negates it; bits 8-10
    // select F and bit 11 replaces it with 1 - F.
    auto operand = [&](uint32_t v) { return v == 1 ? 0.0 : v == 2 ? s : d; };
    double a = operand(code & 3u);
    if (code & 8u)
        a = -a;
    const uint32_t bsel = code >> 4 & 3u;
    // The sum and difference let one multiply cover two GL terms: s x f + d x (1 - f) equals d +
    // (s - d) x f.
    double b = bsel == 0 ? s - d : bsel == 1 ? s + d : bsel == 2 ? s : d;
    if (code & 0x80u)
        b = -b;
    double f = 0;
    switch (code >> 8 & 7u) {
    case 1: f = 0; break;
    case 2: f = s; break;
    case 3: f = d; break;
    // Needed when each colour is the other's factor: s x d + d x s is 0 + d x 2s.
    case 4: f = 2 * s; break;
    case 5: f = sa; break;
    case 6: f = da; break;
    case 7: f = k; break;
    // Selector 0 has no meaning in this model, so a code that uses it fails the test instead of
    // evaluating to something plausible.
    default: ADD_FAILURE() << std::hex << code; break;
    }
    // Inverting the zero selector yields the factor ONE: 0x932 has F = 1 - 0, giving s + d.
    if (code & 0x800u)
        f = 1 - f;
    return a + b * f;
}

/* The GL factor (mode, API factor) on one channel. */
double gl_factor(uint32_t mode, uint32_t factor, double s, double d, double sa, double da, double k)
{
    if (mode == 0)
        return 0;
    if (mode == 1)
        return 1;
    double v = 0;
    // Factor 6, the constant's colour, is not modelled; the loop that calls this stops at 5.
    switch (factor) {
    case 1: v = s; break;
    case 2: v = d; break;
    case 3: v = sa; break;
    case 4: v = da; break;
    case 5: v = k; break;
    }
    return mode == 2 ? v : 1 - v;
}

TEST(blend_descriptor, fixed_functions_agree_with_the_gl_equations)
{
    // A fixed default keeps runs repeatable. The environment value is parsed with base 0, so
    // decimal and 0x forms both work, and the seed is part of any failure message.
    uint32_t seed = 7;
    if (const char *env = getenv("ZUNO_TEST_SEED"))
        seed = (uint32_t)strtoul(env, nullptr, 0);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    uint32_t representable = 0;
    for (uint32_t eq = 0; eq < 3; ++eq)
        for (uint32_t sm = 0; sm < 4; ++sm)
            for (uint32_t sf = 0; sf < 6; ++sf)
                for (uint32_t dm = 0; dm < 4; ++dm)
                    for (uint32_t df = 0; df < 6; ++df) {
                        /* API pairs only: factors go with modes 2 and 3. */
                        if ((sm < 2) != (sf == 0) || (dm < 2) != (df == 0))
                            continue;
                        const render_state_blend g = { eq, sm, sf, dm, df };
                        // Combinations that one A + B x F cannot express are left out here; the
                        // count below makes sure that enough remain.
                        if (!render_state_group_is_representable(&g, 0))
                            continue;
                        ++representable;
                        const uint32_t code = render_state_fixed_function_code(&g);
                        for (int i = 0; i < 16; ++i) {
                            // Colour and alpha values are drawn independently, so a code that
                            // picks the wrong input cannot agree by both happening to be equal.
                            const double s = unit(random), d = unit(random), sa = unit(random),
                                         da = unit(random), k = unit(random);
                            const double src = s * gl_factor(sm, sf, s, d, sa, da, k);
                            const double dst = d * gl_factor(dm, df, s, d, sa, da, k);
                            // Neither side clamps to 0..1, so the two expressions are compared as
                            // plain algebra and the tolerance only has to absorb rounding.
                            const double want = eq == 0 ? src + dst : eq == 1 ? src - dst : dst - src;
                            const double got = evaluate_function(code, s, d, sa, da, k);
                            ASSERT_NEAR(got, want, 1e-6) << eq << " " << sm << " " << sf << " " << dm << " " << df
                                                         << " code " << std::hex << code;
                        }
                    }
    // Each side has 12 valid mode and factor pairs (2 plus 2 x 5), so the three equations give 432
    // combinations; more than 100 must have reached the comparison.
    EXPECT_GT(representable, 100u);
}

TEST(blend_descriptor, alpha_shortcut_scan_and_output_format)
{
    target a(ROW_RGBA8, 2), b(ROW_RGBA8, 2);
    render_state *states[2] = { &a.s, &b.s };
    /* SRC_ALPHA, ONE_MINUS_SRC_ALPHA (ADD) on both, hints agree. */
    for (render_state *s : states) {
        render_state_set_rgb_factors(s, 2, 3, 3, 3);
        render_state_set_alpha_factors(s, 2, 3, 3, 3);
        render_state_set_misc_word(s, 1);
    }
    uint8_t scan[4];
    render_state_scan_alpha_shortcuts(2, states, scan);
    // Entry 1 says that alpha 0 keeps the destination (s x 0 + d x 1), entry 2 that alpha 1
    // replaces it (s x 1 + d x 0).
    EXPECT_EQ(scan[1], 1);
    EXPECT_EQ(scan[2], 1);
    EXPECT_EQ(scan[3], 0);
    /* Hints that disagree: no shortcut. */
    render_state_set_misc_word(&b.s, 2);
    render_state_scan_alpha_shortcuts(2, states, scan);
    EXPECT_EQ(scan[1] | scan[2], 0);
    /* Following targets of hint 3 accept anything of target 0. */
    render_state_set_misc_word(&a.s, 0);
    render_state_set_misc_word(&b.s, 3);
    render_state_set_rgb_equation(&b.s, 1); /* SUBTRACT: alpha 0 does not keep */
    render_state_scan_alpha_shortcuts(2, states, scan);
    // Subtracting gives s x 0 - d x 1 = -d at alpha 0, so that shortcut goes; at alpha 1 it gives
    // s - 0, so the other one stays.
    EXPECT_EQ(scan[1], 0);
    EXPECT_EQ(scan[2], 1);
    render_state_scan_alpha_shortcuts(0, states, scan);
    // With no targets nothing can object, so both shortcuts hold.
    EXPECT_EQ(scan[1] & scan[2], 1);

    uint8_t renderer[64] = {};
    // Both words start with the bits under test set, so that clearing one and keeping the other
    // are each visible. The byte offsets below are the word index times 4.
    uint32_t word9 = 1u << 17, word4 = 1u << 12; /* capacity 0 */
    memcpy(renderer + 36, &word9, 4);
    memcpy(renderer + 16, &word4, 4);
    render_state_set_misc_word(&a.s, 2);
    render_state_set_misc_word(&b.s, 2);
    // Undoes the SUBTRACT from above, so both targets blend alike again for the pack and for the
    // last scan.
    render_state_set_rgb_equation(&b.s, 0);
    render_state_pack_output_format(2, states, renderer);
    memcpy(&word9, renderer + 36, 4);
    memcpy(&word4, renderer + 16, 4);
    uint32_t word8;
    memcpy(&word8, renderer + 32, 4);
    EXPECT_EQ(word9 & (1u << 17), 0u); /* alpha known to be 1: no alpha to coverage */
    EXPECT_EQ(word8 >> 22 & 3u, 3u);
    EXPECT_EQ(word4 >> 12 & 3u, 1u); /* no blend shader registers: field kept */

    uint8_t vulkan[4];
    render_state_scan_targets_vulkan(2, states, vulkan);
    EXPECT_EQ(vulkan[0], 1);
    EXPECT_EQ(vulkan[2], 1);
}

} // namespace
