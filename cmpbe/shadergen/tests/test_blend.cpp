/* The blend shader generator: the format table against its rules, IR that
 * verifies before and after the early segment for every format and path,
 * the refused states, the Part's edge cases on the built nodes, and the
 * logic-operation packing folded on constant sources. */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/shadergen/src/zuno_cmpbe_blend_priv.h"
#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/shadergen/tests/shadergen_test_util.h"
#include "cmpbe/tests/irtext_test_util.h"
#include "cmpbe/zuno_cmpbe.h"
#include "cmpbe/zuno_cmpbe_shader.h"

namespace {

/* bits[0] and bits[1] of a state from its fields. */
struct fields {
    uint32_t format = 0, blend = 0, rgb_eq = 0, rgb_s = 1, rgb_si = 0, rgb_d = 2, rgb_di = 0, a_eq = 0, a_s = 1,
             a_si = 0, a_d = 2, a_di = 0;
    uint32_t logic = 0, logic_op = 3, alpha_to_one = 0, mode = 0, dither_off = 0, mask = 15, per_sample = 0,
             half = 0, uniform_colour = 0;
    uint16_t target = 0;
};

blend_shader_state make(const fields &f)
{
    blend_shader_state s{};
    s.bits[0] = f.format | f.blend << 6 | f.rgb_eq << 8 | f.rgb_si << 13 | f.rgb_s << 14 | f.rgb_di << 17 |
                f.rgb_d << 18 | f.a_eq << 21 | f.a_si << 24 | f.a_s << 25 | f.a_di << 28 | f.a_d << 29;
    s.bits[1] = f.logic | f.logic_op << 1 | f.alpha_to_one << 7 | f.mode << 8 | f.dither_off << 11 | f.mask << 13 |
                f.per_sample << 17 | f.half << 22 | f.uniform_colour << 23;
    s.blend_color[0] = 0.25f;
    s.blend_color[1] = 0.5f;
    s.blend_color[2] = 2.0f;
    s.blend_color[3] = 1.0f;
    s.target_index = f.target;
    return s;
}

/* A built blend shader. */
struct built : generated_shader {
    explicit built(const blend_shader_state &s, uint32_t hw_rev = 0)
        : generated_shader([&](cmpbep_log *log) {
              return cmpbep_blend_build_shader(&s, hw_rev, test_alloc, test_free, log);
          })
    {
    }
};

} // namespace

TEST(blend_formats, table_rows_follow_their_rules)
{
    for (int f56 = 0; f56 < 2; ++f56)
        for (uint32_t id = 0; id < CMPBE_BLEND_FORMATS; ++id) {
            SCOPED_TRACE(testing::Message() << "id " << id << " feature " << f56);
            /* kq3 has the selection-free descriptors, kq2 not. */
            const uint32_t hw = f56 ? 0x0d0000u : 0x0e0000u;
            ASSERT_EQ(cmpbe_hw_has_feature(hw, 56) != 0, f56 != 0);
            uint32_t expected;
            const uint32_t channels = cmpbep_blend_format_channels(id);
            if (id <= 5 || (id >= 32 && id <= 34) || id == 45) {
                static const uint8_t codes[54] = {0xed, 0xed, 0xe2, 0xe0, 0xe8, 0xee};
                const uint32_t code = id <= 5 ? codes[id] : id == 34 ? 0xf1 : 0xed;
                expected = cmpbep_blend_desc_from_code(code, 0, id == 45, f56);
            } else if (id == 13) {
                expected = cmpbep_blend_desc_from_code(0x59, 0, 0, f56);
            } else if (id == 44 || id >= 46) {
                expected = cmpbep_blend_desc_from_code(0x47, 3, 0, f56);
            } else {
                uint32_t kind, size, reg;
                uint32_t is_unsigned = 0;
                if (cmpbep_blend_format_is_integer(id, &is_unsigned)) {
                    const uint32_t bits = (id >= 14 && id <= 19) ? 8 : (id <= 25) ? 16 : 32;
                    size = bits == 8 ? 3 : bits == 16 ? 4 : 5;
                    kind = is_unsigned ? 4 : 6;
                    reg = is_unsigned ? 3 : 2;
                } else if (id >= 6 && id <= 9) {
                    kind = 6, size = 7, reg = 0;
                } else if (id >= 10 && id <= 12) {
                    kind = 5, size = 7, reg = 1;
                } else if (id >= 35 && id <= 37) {
                    kind = 5, size = 4, reg = 1;
                } else if (id >= 38 && id <= 40) {
                    kind = 3, size = 3, reg = 0;
                } else {
                    kind = 3, size = 4, reg = 1;
                }
                expected = cmpbep_blend_desc_from_layout(channels, kind, size, reg, f56);
            }
            /* The table's descriptor on hardware with and without the feature. */
            blend_shader_state s = make(fields{});
            s.bits[0] = id;
            built b(s, hw);
            ASSERT_TRUE(b.shader);
            EXPECT_EQ(cmpbep_blend_format_descriptor(b.shader, id, 0, 0), expected);
        }
}

TEST(blend_formats, classes_and_channels)
{
    uint32_t u = 7;
    EXPECT_EQ(cmpbep_blend_format_is_integer(44, &u), 1);
    EXPECT_EQ(u, 1u);
    EXPECT_EQ(cmpbep_blend_format_is_integer(13, &u), 0);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(cmpbep_blend_format_is_integer(14, &u), 1);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(cmpbep_blend_format_channels(32), 4u);
    EXPECT_EQ(cmpbep_blend_format_channels(3), 4u);
    EXPECT_EQ(cmpbep_blend_format_channels(7), 2u);
    int wide = 0, snorm = 0, unorm = 0, integer = 0;
    for (uint32_t id = 0; id < CMPBE_BLEND_FORMATS; ++id) {
        wide += cmpbep_blend_format_is_wide(id);
        snorm += cmpbep_blend_format_is_snorm(id);
        unorm += cmpbep_blend_format_is_unorm(id);
        integer += cmpbep_blend_format_is_integer(id, nullptr);
    }
    EXPECT_EQ(wide, 9);
    EXPECT_EQ(snorm, 6);
    EXPECT_EQ(unorm, 21);
    EXPECT_EQ(integer, 19);
    EXPECT_EQ(cmpbep_blend_format_is_integer(54, &u), 0);
}

/* Every format through every path and sample mode: IR that verifies as
 * built and after the early segment, or null for the refused states. */
TEST(blend_generator, every_state_verifies_or_is_refused)
{
    uint32_t built_count = 0, refused = 0;
    for (uint32_t id = 0; id < CMPBE_BLEND_FORMATS; ++id)
        for (uint32_t path = 0; path < 3; ++path) /* plain, blend, logic */
            for (uint32_t mode : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u})
                for (uint32_t per_sample = 0; per_sample < 2; ++per_sample) {
                    fields f;
                    f.format = id;
                    f.blend = path == 1;
                    f.logic = path == 2;
                    f.logic_op = id % 16;
                    f.rgb_eq = (id * 7 + mode) % 20; /* classic and advanced equations */
                    f.rgb_s = (id + mode) % 8;
                    f.rgb_d = (id * 3 + 1) % 8;
                    f.a_si = per_sample;
                    f.mask = (id + mode) % 16;
                    f.mode = mode;
                    f.per_sample = per_sample;
                    f.half = id % 3 == 0;
                    f.alpha_to_one = id % 5 == 0;
                    f.uniform_colour = mode % 2;
                    f.dither_off = 1;
                    f.target = (uint16_t)(id % 8);
                    SCOPED_TRACE(testing::Message() << "id " << id << " path " << path << " mode " << mode
                                                    << " per_sample " << per_sample);
                    const blend_shader_state s = make(f);
                    built b(s, 0x0d0000u);
                    const bool refuse = mode == 6 || (per_sample && (mode == 2 || mode == 4)) ||
                                        (path == 1 && (id == 44 || id >= 46));
                    if (refuse) {
                        EXPECT_EQ(b.shader, nullptr);
                        ++refused;
                        continue;
                    }
                    ASSERT_TRUE(b.entry);
                    ASSERT_EQ(ir_verify(b.entry), "");
                    /* The inline form of the same state, in the same module. */
                    cmpbep_function *folded = cmpbep_blend_build_inline(b.shader, &s, b.shader->arena);
                    ASSERT_TRUE(folded);
                    ASSERT_EQ(ir_verify(folded), "");
                    ASSERT_EQ(b.early_segment(), "");
                    ++built_count;
                }
    EXPECT_GT(built_count, 1800u);
    EXPECT_GT(refused, 0u);
}

namespace {

/* The descriptor operand (operand 3) of a tile access. */
uint32_t descriptor_of(const cmpbep_node *n)
{
    return (uint32_t)cmpbep_node_const_lane_bits(cmpbep_node_get_operand(n, 3), 0);
}

} // namespace

TEST(blend_generator, edge_cases_of_the_body)
{
    {
        /* Mode 7 without a logic operation only reads the source. */
        fields f;
        f.blend = 1;
        f.mode = 7;
        built b(make(f));
        ASSERT_TRUE(b.entry);
        EXPECT_TRUE(b.nodes(CMPBE_OP_KTN_ST_TILE).empty());
        EXPECT_TRUE(b.nodes(CMPBE_OP_KTN_LD_TILE).empty());
    }
    {
        /* An integer format ignores blending: the source is stored as it is. */
        fields f;
        f.format = 19;
        f.blend = 1;
        f.rgb_eq = 1;
        built b(make(f));
        ASSERT_TRUE(b.entry);
        EXPECT_TRUE(b.nodes(CMPBE_OP_FSUB).empty());
        ASSERT_EQ(b.nodes(CMPBE_OP_KTN_ST_TILE).size(), 1u);
        EXPECT_EQ(cmpbep_node_get_operand(b.nodes(CMPBE_OP_KTN_ST_TILE)[0], 4)->op, CMPBE_OP_GETPARAM);
    }
    {
        /* The logic operation wins over blending: raw 16-bit accesses. */
        fields f;
        f.blend = 1;
        f.logic = 1;
        f.logic_op = 6;
        built b(make(f));
        ASSERT_TRUE(b.entry);
        EXPECT_EQ(b.nodes(CMPBE_OP_XOR).size(), 1u);
        EXPECT_TRUE(b.nodes(CMPBE_OP_FADD).empty());
    }
    {
        /* Write mask 0 stores the loaded destination back. */
        fields f;
        f.blend = 1;
        f.mask = 0;
        built b(make(f));
        ASSERT_TRUE(b.entry);
        const auto stores = b.nodes(CMPBE_OP_KTN_ST_TILE);
        ASSERT_EQ(stores.size(), 1u);
        EXPECT_EQ(cmpbep_node_get_operand(stores[0], 4)->op, CMPBE_OP_KTN_LD_TILE);
    }
    {
        /* 5-6-5 loads with 0xe2 and, dithering off, stores with 0xe3. */
        fields f;
        f.format = 2;
        f.dither_off = 1;
        built b(make(f), 0x0e0000u);
        ASSERT_TRUE(b.entry);
        ASSERT_EQ(b.nodes(CMPBE_OP_KTN_LD_TILE).size(), 1u);
        EXPECT_EQ(descriptor_of(b.nodes(CMPBE_OP_KTN_LD_TILE)[0]), 0xe2688u);
        EXPECT_EQ(descriptor_of(b.nodes(CMPBE_OP_KTN_ST_TILE)[0]), 0xe3688u);
    }
    {
        /* With feature 56 a one-channel float target selects 0x10. */
        fields f;
        f.format = 6;
        built b(make(f), 0x0d0000u);
        ASSERT_TRUE(b.entry);
        EXPECT_EQ(descriptor_of(b.nodes(CMPBE_OP_KTN_LD_TILE)[0]), 0xc7010u);
    }
    {
        /* Per-sample mode 3 touches one sample, the current one. */
        fields f;
        f.mode = 3;
        f.per_sample = 1;
        built b(make(f));
        ASSERT_TRUE(b.entry);
        const auto loads = b.nodes(CMPBE_OP_KTN_LD_TILE);
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(cmpbep_node_get_operand(loads[0], 1)->op, CMPBE_OP_LSHR);
    }
    {
        /* Mode 1 stores all four samples. */
        fields f;
        f.mode = 1;
        built b(make(f));
        ASSERT_TRUE(b.entry);
        EXPECT_EQ(b.nodes(CMPBE_OP_KTN_ST_TILE).size(), 4u);
    }
    {
        /* A logic operation in mode 7 writes 16 samples; per sample, the
         * current one of each invocation. */
        fields f;
        f.logic = 1;
        f.mode = 7;
        built b(make(f));
        ASSERT_TRUE(b.entry);
        EXPECT_EQ(b.nodes(CMPBE_OP_KTN_ST_TILE).size(), 16u);
        f.per_sample = 1;
        f.mode = 1;
        built c(make(f));
        ASSERT_TRUE(c.entry);
        const auto stores = c.nodes(CMPBE_OP_KTN_ST_TILE);
        ASSERT_EQ(stores.size(), 1u);
        EXPECT_EQ(cmpbep_node_get_operand(stores[0], 1)->op, CMPBE_OP_LSHR);
    }
}

TEST(blend_generator, inline_entry_names_and_flags)
{
    built host(make(fields{}));
    ASSERT_TRUE(host.shader);
    fields f;
    f.target = 9;
    f.mode = 5;
    const blend_shader_state s = make(f);
    cmpbep_function *fn = cmpbep_blend_build_inline(host.shader, &s, host.shader->arena);
    ASSERT_TRUE(fn);
    EXPECT_STREQ(fn->name, "__blend7");
    EXPECT_EQ(host.shader->desc->blend_value, 1u);
    EXPECT_EQ(ir_verify(fn), "");
    f.target = 2;
    f.mode = 6;
    const blend_shader_state refused = make(f);
    EXPECT_EQ(cmpbep_blend_build_inline(host.shader, &refused, host.shader->arena), nullptr);
}

namespace {

/* The packed bytes of a constant source, folded as they are built. */
std::vector<uint8_t> packed_bytes(uint32_t format, const double rgba[4])
{
    fields f;
    f.format = format;
    blend_shader_state s = make(f);
    built b(s);
    std::vector<uint8_t> bytes;
    if (!b.entry)
        return bytes;
    b.shader->ir_stage_flags |= CMPBEP_IR_AFTER_EXPAND;
    cmpbep_blend_ctx ctx{};
    ctx.state = &s;
    ctx.arena = b.shader->arena;
    ctx.shader = b.shader;
    ctx.function = b.entry;
    ctx.block = cmpbe_build_block(b.shader, b.entry);
    cmpbep_node *packed = cmpbep_blend_pack_for_logic_op(&ctx, format, cmpbep_blend_fconst4(&ctx, 1, rgba));
    if (packed && packed->op == CMPBE_OP_CONSTANT)
        for (uint32_t i = 0; i < 16; ++i)
            bytes.push_back((uint8_t)cmpbep_node_const_lane_bits(packed, i));
    return bytes;
}

} // namespace

TEST(blend_logic, packing_of_constant_sources)
{
    const double ones[4] = {1, 1, 1, 1}, red[4] = {1, 0, 0, 0}, zero[4] = {0, 0, 0, 0};
    const double mid[4] = {0.5, 0.25, 1.0, 0.0};
    std::vector<uint8_t> b = packed_bytes(3, ones);
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{0xf8, 0xf8, 0xf8, 0x80}));
    b = packed_bytes(48, red);
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(b[0] | b[1] << 8, 0xf800);
    EXPECT_EQ(b[2] | b[3] << 8, 0xf800);
    b = packed_bytes(0, zero);
    EXPECT_EQ(b, std::vector<uint8_t>(16, 0));
    /* C references: 8-bit unorm rounds to nearest even, 5-6-5 shifts into
     * the top bits of each byte. */
    b = packed_bytes(0, mid);
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{128, 64, 255, 0}));
    b = packed_bytes(2, mid);
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4),
              (std::vector<uint8_t>{(uint8_t)(16 << 3), (uint8_t)(16 << 2), (uint8_t)(31 << 3), 0}));
    b = packed_bytes(49, mid); /* R 5 bits at 0, G at 5, B at 10, A at 15 */
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(b[0] | b[1] << 8, 16 | 8 << 5 | 31 << 10);
}

/* The whole compile: every kind of body the generator builds comes back
 * as a container (the classic and every advanced equation, logic
 * operations, integer, float and packed formats, averaging and per-sample
 * modes); a refused state gives null and size 0. */
TEST(blend_generator, standalone_entry_gives_words_or_null)
{
    std::vector<std::pair<std::string, fields>> rows;
    auto row = [&](std::string name, auto edit) {
        fields f;
        f.format = 2; /* RGBA8 */
        f.blend = 1;
        edit(f);
        rows.emplace_back(std::move(name), f);
    };
    for (uint32_t eq = 0; eq <= 19; ++eq)
        row("equation " + std::to_string(eq), [eq](fields &f) { f.rgb_eq = eq; });
    row("blending off", [](fields &f) { f.blend = 0; });
    row("logic operation xor", [](fields &f) { f.logic = 1, f.logic_op = 6; });
    row("logic operation per sample", [](fields &f) { f.logic = 1, f.logic_op = 6, f.per_sample = 1; });
    row("float RGBA16F multiply", [](fields &f) { f.format = 9, f.rgb_eq = 5; });
    row("float RGBA32F add", [](fields &f) { f.format = 12; });
    row("signed integer", [](fields &f) { f.format = 16; });
    row("packed 565 logic", [](fields &f) { f.format = 48, f.blend = 0, f.logic = 1, f.logic_op = 5; });
    for (uint32_t mode : { 1u, 2u, 3u, 4u, 5u, 7u })
        row("sample mode " + std::to_string(mode), [mode](fields &f) { f.mode = mode, f.rgb_eq = 7; });
    row("write mask RB, constant colour", [](fields &f) { f.mask = 5, f.rgb_s = 5, f.uniform_colour = 1; });
    for (const auto &r : rows) {
        SCOPED_TRACE(r.first);
        const blend_shader_state s = make(r.second);
        uint32_t size = 99;
        void *words = cmpbe_blend_shader_generate(&s, &size, 0, test_alloc, test_free);
        ASSERT_NE(words, nullptr);
        EXPECT_GT(size, 0u);
        EXPECT_EQ(size % 4, 0u);
        test_free(words);
    }
    fields refused;
    refused.mode = 6;
    const blend_shader_state s = make(refused);
    uint32_t size = 99;
    EXPECT_EQ(cmpbe_blend_shader_generate(&s, &size, 0, test_alloc, test_free), nullptr);
    EXPECT_EQ(size, 0u);
}

/* The generator's IR as built, one state per format class, equation and
 * factor selector, against the prints in golden/ (ZUNO_UPDATE_GOLDEN=1
 * rewrites them). Blending is on, source times the source colour plus
 * destination times the destination colour, unless a row says otherwise. */
TEST(blend_generator, prints_match_the_golden_files)
{
    struct row {
        const char *name;
        void (*edit)(fields *);
    };
    const row rows[] = {
        /* Format classes. */
        {"unorm_0", [](fields *f) { f->format = 0; }},
        {"unorm_3", [](fields *f) { f->format = 3; }},
        {"unorm_35", [](fields *f) { f->format = 35; }},
        {"snorm_38", [](fields *f) { f->format = 38; }},
        {"snorm_41", [](fields *f) { f->format = 41; }},
        {"float_9", [](fields *f) { f->format = 9; }},
        {"float_12", [](fields *f) { f->format = 12; }},
        {"float_13", [](fields *f) { f->format = 13; }},
        {"sint_16", [](fields *f) { f->format = 16; }},
        {"uint_19", [](fields *f) { f->format = 19; }},
        {"unorm_48_no_blend", [](fields *f) { f->format = 48, f->blend = 0; }},
        /* Equations and factor selectors on format 0. */
        {"eq_subtract", [](fields *f) { f->format = 0, f->rgb_eq = 1, f->a_eq = 1; }},
        {"eq_reverse_subtract", [](fields *f) { f->format = 0, f->rgb_eq = 2, f->a_eq = 2; }},
        {"eq_min", [](fields *f) { f->format = 0, f->rgb_eq = 3, f->a_eq = 3; }},
        {"eq_max", [](fields *f) { f->format = 0, f->rgb_eq = 4, f->a_eq = 4; }},
        {"eq_multiply", [](fields *f) { f->format = 0, f->rgb_eq = 5; }},
        {"eq_colour_dodge", [](fields *f) { f->format = 0, f->rgb_eq = 10; }},
        {"eq_hue", [](fields *f) { f->format = 0, f->rgb_eq = 16; }},
        /* Factor selectors: the source term plain, the destination inverted. */
        {"factor_0", [](fields *f) { f->format = 0, f->rgb_s = 0, f->rgb_d = 0, f->rgb_di = 1; }},
        {"factor_1", [](fields *f) { f->format = 0, f->rgb_s = 1, f->rgb_d = 1, f->rgb_di = 1; }},
        {"factor_2", [](fields *f) { f->format = 0, f->rgb_s = 2, f->rgb_d = 2, f->rgb_di = 1; }},
        {"factor_3", [](fields *f) { f->format = 0, f->rgb_s = 3, f->rgb_d = 3, f->rgb_di = 1; }},
        {"factor_4", [](fields *f) { f->format = 0, f->rgb_s = 4, f->rgb_d = 4, f->rgb_di = 1; }},
        {"factor_5", [](fields *f) { f->format = 0, f->rgb_s = 5, f->rgb_d = 5, f->rgb_di = 1; }},
        {"factor_6", [](fields *f) { f->format = 0, f->rgb_s = 6, f->rgb_d = 6, f->rgb_di = 1; }},
        {"factor_7", [](fields *f) { f->format = 0, f->rgb_s = 7, f->rgb_d = 7, f->rgb_di = 1; }},
        /* A logic operation wins over blending; format 3 packs to 5-5-5-1. */
        {"logic_xor", [](fields *f) { f->format = 3, f->logic = 1, f->logic_op = 6; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fields f;
        f.blend = 1;
        r.edit(&f);
        built b(make(f), 0x0d0000u);
        ASSERT_TRUE(b.entry);
        const std::string file = std::string("shadergen/tests/golden/blend_") + r.name + ".kir";
        EXPECT_TRUE(kir_matches_golden(kir_print(b.shader), file));
    }
}
