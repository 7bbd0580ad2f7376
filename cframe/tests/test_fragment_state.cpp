/* The fragment state of a draw: the renderer-state block with its blend
 * descriptors and its caching, the viewport copy, the classification of
 * what a fragment stage writes, the early-test variant search, the
 * kill/update decision rows as a table, the blend summary over the draw's
 * blend descriptors (with pixel local storage on a slot past the targets),
 * what the decision writes into the renderer state, and the merge of a
 * shader's own fields. */
#include <vector>

#include "cframe/tests/cframe_decode.h"
#include "cframe/tests/cframe_test_util.h"
#include "compiler/qcf2/zuno_qcf2.h"
#include "gles/src/zuno_gles_format.h"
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

/* ---- The fragment-state build ---- */

enum : uint32_t { ROW_RGBA8 = 2, ROW_RGB565 = 5, ROW_RGB8I = 137 /* integer: no output class */ };

uint64_t u64_at(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t u32_at(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

const uint8_t *cpu_of(uint64_t address)
{
    return reinterpret_cast<const uint8_t *>((uintptr_t)address);
}

/* Uniform values by symbol, and the keys the variant table was asked for. */
struct program_records {
    struct uniform {
        const void *symbol;
        uint32_t value, type, size;
    };
    std::vector<uniform> uniforms;
    std::vector<uint32_t> searched;
    std::vector<std::pair<uint32_t, const cstate_fragment_variant *>> table;

    static int uniform_value(void *user, uint32_t, const void *symbol, uint32_t, uint32_t *value, uint32_t *type,
                             uint32_t *size)
    {
        for (const uniform &u : static_cast<program_records *>(user)->uniforms)
            if (u.symbol == symbol) {
                *value = u.value;
                *type = u.type;
                *size = u.size;
                return 1;
            }
        return 0;
    }
    static const cstate_fragment_variant *find(void *user, uint32_t key, uint32_t mask)
    {
        program_records *r = static_cast<program_records *>(user);
        r->searched.push_back(key);
        for (const auto &entry : r->table)
            if (((entry.first ^ key) & mask) == 0)
                return entry.second;
        return nullptr;
    }
};

/* A draw state over the frame's descriptor memory with one RGBA8 target,
 * a render-state block, a viewport and a fragment program writing every
 * component of target 0. */
class fragment_build_test : public cframe_with_manager_test {
public:
    cstate_draw_state s;
    render_state targets[CSTATE_TARGETS];
    cstate_render_block render = {};
    cstate_viewport_block viewport = {};
    cstate_fragment_variant variant = {};
    cstate_fragment_program program = {};
    program_records records;
    uint8_t dcd[CSTATE_DCD_SIZE] = {};

    static constexpr uint64_t SHADER = 0x40001000ull;

    void SetUp() override
    {
        cframe_with_manager_test::SetUp();
        cstate_init(&s);
        cstate_set_frame_memory(&s, &m->frame->memory);
        for (render_state &t : targets)
            render_state_init(&t, nullptr);
        const cobj_pixel_format rgba8 = gles_format_get_hw_format(ROW_RGBA8, 0);
        cstate_set_target_format(&s, 0, &rgba8, 0, 0);
        cstate_set_blend_target(&s, 0, &targets[0]);
        cstate_set_target_count(&s, 1);
        render.descriptor[35] = 8 | 3; /* depth test and write */
        cstate_bind_render_state(&s, &render);
        for (uint32_t i = 0; i < 32; ++i)
            viewport.descriptor[i] = (uint8_t)(0xA0 + i);
        cstate_bind_viewport_state(&s, &viewport);
        memcpy(variant.shader, &SHADER, 8);
        variant.shader[16] = 0x5A;
        variant.sizes[0] = 7;
        variant.sizes[1] = 9;
        program.variant = &variant;
        program.has_fragment_stage = 1;
        program.write_masks[0] = 0xF;
        program.user = &records;
        program.uniform_value = program_records::uniform_value;
        program.find_variant = program_records::find;
        cstate_set_fragment_program(&s, &program);
    }
    void TearDown() override
    {
        cstate_term(&s);
        for (render_state &t : targets)
            render_state_term(&t);
        cframe_with_manager_test::TearDown();
    }
    int build() { return cstate_build_fragment_state(&s, &m->frame->memory.gpu_alloc_1, dcd); }
    uint64_t block() const { return u64_at(dcd + CSTATE_DCD_RENDERER_STATE); }
    uint64_t viewport_copy() const { return u64_at(dcd + CSTATE_DCD_VIEWPORT); }
};

TEST_F(fragment_build_test, one_target_gives_two_blend_descriptors_the_second_inactive)
{
    ASSERT_EQ(build(), 0);
    const uint8_t *b = cpu_of(block());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(block() % 64, 0u);
    EXPECT_EQ(u64_at(b), SHADER);      /* the variant's shader, merged */
    EXPECT_EQ(b[16], 0x5A);
    EXPECT_EQ(b[35], 8 | 3);           /* the draw's depth state kept */
    /* Blending off, full mask, the target written: the opaque form. */
    EXPECT_EQ(u32_at(b + 64 + 4), 0xF0122122u);
    EXPECT_EQ(u32_at(b + 64 + 8), 0x19u);
    cframe_dec_blend d;
    cframe_decode_blend(b + 64, &d);
    EXPECT_FALSE(d.unlisted);
    EXPECT_EQ(d.enabled, 1u);
    EXPECT_EQ(d.reads_destination, 0u);
    EXPECT_EQ(d.mode, 1u);
    EXPECT_EQ(d.rgb_function, 0x122u);
    EXPECT_EQ(d.alpha_function, 0x122u);
    EXPECT_EQ(d.mask, 0xFu);
    EXPECT_EQ(d.components_m1, 3u);
    EXPECT_EQ(d.target_index, 0u);
    /* The slot after the target: the draw state's defaults, off. */
    cframe_decode_blend(b + 80, &d);
    EXPECT_FALSE(d.unlisted);
    EXPECT_EQ(d.enabled, 0u);
    EXPECT_EQ(d.mode, 3u);
    EXPECT_EQ(d.word3, 0u);
    /* Plain depth-tested draw: no late kill or update, early tests on. */
    const uint16_t flags16 = (uint16_t)(b[18] | b[19] << 8);
    EXPECT_EQ(flags16 & (3u << 5 | 3u << 7), 0u);
    EXPECT_EQ(flags16 & (1u << 3 | 1u << 4), 1u << 3 | 1u << 4);
    EXPECT_EQ(s.shader_maxima[0], 7u);
    EXPECT_EQ(s.shader_maxima[1], 9u);
    EXPECT_EQ(s.fragment_variant, &variant);

    ASSERT_EQ(viewport_copy() % 32, 0u);
    EXPECT_EQ(memcmp(cpu_of(viewport_copy()), viewport.descriptor, 32), 0);
    EXPECT_EQ(s.dirty & (CSTATE_DIRTY_RENDER | CSTATE_DIRTY_VIEWPORT), 0u);

    /* Four targets: four descriptors and no slot after them. */
    for (uint32_t t = 1; t < CSTATE_TARGETS; ++t) {
        const cobj_pixel_format rgba8 = gles_format_get_hw_format(ROW_RGBA8, 0);
        cstate_set_target_format(&s, t, &rgba8, 0, 0);
        cstate_set_blend_target(&s, t, &targets[t]);
    }
    cstate_set_target_count(&s, 4);
    ASSERT_EQ(build(), 0);
    b = cpu_of(block());
    for (uint32_t t = 1; t < CSTATE_TARGETS; ++t) {
        cframe_decode_blend(b + 64 + 16 * t, &d);
        EXPECT_EQ(d.enabled, 0u) << t; /* not written by the program: off */
        EXPECT_EQ(d.mode, 3u) << t;
        EXPECT_FALSE(d.unlisted) << t;
    }
    EXPECT_EQ(b[64 + 1] & 2u, 2u);
}

TEST_F(fragment_build_test, unchanged_state_shares_its_block_and_a_viewport_change_copies_only_the_viewport)
{
    ASSERT_EQ(build(), 0);
    const uint64_t first_block = block(), first_viewport = viewport_copy();
    memset(dcd, 0, sizeof(dcd));
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(block(), first_block);
    EXPECT_EQ(viewport_copy(), first_viewport);

    cstate_viewport_block *v = cstate_viewport_state_map(&viewport);
    v->descriptor[0] = 0x11;
    cstate_viewport_state_unmap(v, 1);
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(block(), first_block);
    ASSERT_NE(viewport_copy(), first_viewport);
    EXPECT_EQ(cpu_of(viewport_copy())[0], 0x11);
    EXPECT_EQ(cpu_of(first_viewport)[0], 0xA0); /* the earlier draw's copy stays */

    /* A render state's change rebuilds the block, the viewport stays. */
    const uint64_t second_viewport = viewport_copy();
    render_state_set_color_mask(&targets[0], 7);
    ASSERT_EQ(build(), 0);
    EXPECT_NE(block(), first_block);
    EXPECT_EQ(viewport_copy(), second_viewport);
}

TEST_F(fragment_build_test, a_refused_render_state_stops_the_build_and_keeps_it_dirty)
{
    const cobj_pixel_format unclassified = gles_format_get_hw_format(ROW_RGB8I, 0);
    cstate_set_target_format(&s, 0, &unclassified, 0, 0);
    EXPECT_EQ(build(), 3);
    EXPECT_EQ(block(), 0u);
    EXPECT_EQ(viewport_copy(), 0u);
    EXPECT_EQ(s.dirty & (CSTATE_DIRTY_RENDER | CSTATE_DIRTY_VIEWPORT), CSTATE_DIRTY_RENDER | CSTATE_DIRTY_VIEWPORT);

    const cobj_pixel_format rgba8 = gles_format_get_hw_format(ROW_RGBA8, 0);
    cstate_set_target_format(&s, 0, &rgba8, 0, 0);
    EXPECT_EQ(build(), 0);
    EXPECT_NE(block(), 0u);
}

TEST_F(fragment_build_test, a_shader_that_writes_no_enabled_target_is_dropped)
{
    const auto rebuild = [&]() {
        cstate_set_fragment_program(&s, nullptr);
        cstate_set_fragment_program(&s, &program);
        return build();
    };
    /* No component written, depth compare 0, no depth or stencil work. */
    render.descriptor[35] = 0;
    program.write_masks[0] = 0;
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(u64_at(cpu_of(block())), 0u);
    EXPECT_EQ(cpu_of(block())[64 + 1] & 2u, 0u);

    /* Every test passes: dropped while nothing is written, kept with late
     * kill and update once it writes. */
    render.descriptor[35] = 7;
    ASSERT_EQ(rebuild(), 0);
    EXPECT_EQ(u64_at(cpu_of(block())), 0u);
    program.write_masks[0] = 1;
    ASSERT_EQ(rebuild(), 0);
    const uint8_t *b = cpu_of(block());
    EXPECT_EQ(u64_at(b), SHADER);
    EXPECT_EQ((b[18] | b[19] << 8) & (3u << 5 | 3u << 7), 2u << 5 | 2u << 7);
}

/* What the shader does beyond its colour comes from the binary's shader
 * flags: a shader writing depth (or stencil) or with side effects keeps
 * running with no colour component written, and its tests run late. */
TEST_F(fragment_build_test, a_shader_writing_depth_or_with_side_effects_is_kept_without_colour)
{
    struct flags_case {
        uint32_t flags;
        uint32_t kill_update; /* bits 5..8 of the u16 at 18; ~0: dropped */
    } cases[] = {
        { 0, ~0u },
        { cmpbe_chunk_FSHA_flags_DEPTH_BUFFER_WRITTEN, 3u << 5 | 3u << 7 },
        { cmpbe_chunk_FSHA_flags_HAS_SIDE_EFFECTS, 3u << 5 | 2u << 7 },
    };
    render.descriptor[35] = 8 | 7; /* every depth test passes, depth written */
    program.write_masks[0] = 0;
    for (const flags_case &c : cases) {
        SCOPED_TRACE(c.flags);
        variant.flags = c.flags;
        cstate_set_fragment_program(&s, nullptr);
        cstate_set_fragment_program(&s, &program);
        ASSERT_EQ(build(), 0);
        const uint8_t *b = cpu_of(block());
        if (c.kill_update == ~0u) {
            EXPECT_EQ(u64_at(b), 0u);
            continue;
        }
        EXPECT_EQ(u64_at(b), SHADER);
        EXPECT_EQ((b[18] | b[19] << 8) & (3u << 5 | 3u << 7), c.kill_update);
    }
}

TEST_F(fragment_build_test, early_variant_search_order_and_its_conditions)
{
    cstate_fragment_variant early = variant;
    const uint64_t early_shader = 0x40002000ull;
    memcpy(early.shader, &early_shader, 8);
    early.sizes[0] = 1;
    early.sizes[1] = 2;
    program.key_bits = 1u << 20;
    program.variant_key = 1u << 18 | 1u << 16 | 1u << 14 | 0x30u | 0x5u;
    records.table.push_back({ 0x4000u | 1u << 16 | 1u << 20 | 0x5u, &early });
    ASSERT_EQ(build(), 0);
    /* With bit 18 the early form with it first, then without. */
    EXPECT_EQ(records.searched,
              (std::vector<uint32_t>{ 0x4000u | 1u << 16 | 1u << 18 | 1u << 20 | 0x5u,
                                      0x4000u | 1u << 16 | 1u << 20 | 0x5u }));
    EXPECT_EQ(u64_at(cpu_of(block())), early_shader);
    EXPECT_EQ(s.fragment_variant, &early);
    EXPECT_EQ(s.shader_maxima[0], 1u);
    EXPECT_EQ(s.shader_maxima[1], 2u);

    /* A linked variant's key has no one-target bit: the bit picks the
     * candidates' bits but is not compared. */
    records.table = { { 1u << 16 | 1u << 20 | 0x5u, &early } };
    records.searched.clear();
    cstate_set_fragment_program(&s, nullptr);
    cstate_set_fragment_program(&s, &program);
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(s.fragment_variant, &early);

    /* Without bit 14 the candidates drop bit 16; without bit 18 one
     * candidate. */
    const struct {
        uint32_t key;
        std::vector<uint32_t> searched;
    } orders[] = {
        { 1u << 18 | 1u << 16, { 0x4000u | 1u << 18 | 1u << 20, 0x4000u | 1u << 20 } },
        { 1u << 16 | 1u << 14, { 0x4000u | 1u << 16 | 1u << 20 } },
        { 0, { 0x4000u | 1u << 20 } },
    };
    for (const auto &o : orders) {
        records.table.clear();
        records.searched.clear();
        program.variant_key = o.key;
        cstate_set_fragment_program(&s, nullptr);
        cstate_set_fragment_program(&s, &program);
        ASSERT_EQ(build(), 0);
        EXPECT_EQ(records.searched, o.searched) << std::hex << o.key;
        EXPECT_EQ(u64_at(cpu_of(block())), SHADER);
    }

    /* No search: the variant keeps itself (information bit 17), the
     * program has no early variants, or alpha to coverage is on. */
    const auto no_search = [&](const char *why) {
        records.searched.clear();
        cstate_set_fragment_program(&s, nullptr);
        cstate_set_fragment_program(&s, &program);
        ASSERT_EQ(build(), 0);
        EXPECT_TRUE(records.searched.empty()) << why;
    };
    variant.shader[48 + 2] = 2; /* bit 17 */
    no_search("variant keeps itself");
    variant.shader[48 + 2] = 0;
    program.key_bits = 0;
    no_search("no early variants");
    program.key_bits = 1u << 20;
    render.descriptor[38] = 2;
    no_search("alpha to coverage");
}

TEST_F(fragment_build_test, what_a_blending_target_is_written_with)
{
    int zero = 0, one = 0, half = 0, number = 0;
    records.uniforms = {
        { &zero, 0, 1, 4 }, { &one, 0x3F800000u, 1, 4 }, { &half, 0x3C00u, 1, 2 }, { &number, 1, 3, 4 },
    };
    static const int other = 0;
    float fraction = 0.5f;
    uint32_t fraction_bits;
    memcpy(&fraction_bits, &fraction, 4);
    records.uniforms.push_back({ &other, fraction_bits, 1, 4 });

    /* Texture records: one swizzled to constant one, one RGB565 texture
     * sampled through its missing alpha, one RGBA8 sampled through red. */
    cstate_texture_record constant_one = {}, rgb565 = {}, rgba8 = {};
    const uint16_t one_swizzle = (uint16_t)cobj_swizzle(COBJ_SEL_ONE, COBJ_SEL_ONE, COBJ_SEL_ONE, COBJ_SEL_ONE);
    memcpy(constant_one.descriptor + 8, &one_swizzle, 2);
    constant_one.format = gles_format_get_hw_format(ROW_RGBA8, 0);
    const uint16_t identity = (uint16_t)cobj_swizzle(0, 1, 2, 3);
    memcpy(rgb565.descriptor + 8, &identity, 2);
    rgb565.format = gles_format_get_hw_format(ROW_RGB565, 0);
    memcpy(rgba8.descriptor + 8, &identity, 2);
    rgba8.format = gles_format_get_hw_format(ROW_RGBA8, 0);
    s.slots[3].second = &constant_one;
    s.slots[4].second = &rgb565;
    s.slots[5].second = &rgba8;

    struct row {
        const char *name;
        cstate_fragment_output output;
        uint32_t expected;
    };
    const row rows[] = {
        { "zero", { CSTATE_OUTPUT_ZERO, nullptr, 0, 0, 0, 0 }, 1 },
        { "one", { CSTATE_OUTPUT_ONE, nullptr, 0, 0, 0, 0 }, 2 },
        { "kind 32", { CSTATE_OUTPUT_KIND_32, nullptr, 0, 0, 0, 0 }, 3 },
        { "uniform 0.0", { CSTATE_OUTPUT_UNIFORM, &zero, 0, 1u << 5, 0, 0 }, 1 },
        { "uniform 1.0", { CSTATE_OUTPUT_UNIFORM, &one, 0, 1u << 5, 0, 0 }, 2 },
        { "uniform half 1.0", { CSTATE_OUTPUT_UNIFORM, &half, 0, 1u << 5, 0, 0 }, 2 },
        { "uniform int 1", { CSTATE_OUTPUT_UNIFORM, &number, 0, 1u << 5, 0, 0 }, 2 },
        { "uniform 0.5", { CSTATE_OUTPUT_UNIFORM, &other, 0, 1u << 5, 0, 0 }, 0 },
        { "unknown uniform", { CSTATE_OUTPUT_UNIFORM, &fraction, 0, 1u << 5, 0, 0 }, 0 },
        { "texture swizzled to one", { CSTATE_OUTPUT_TEXTURE, nullptr, 0, 0, 3, 2 }, 2 },
        { "missing alpha reads one", { CSTATE_OUTPUT_TEXTURE, nullptr, 0, 0, 4, 3 }, 2 },
        { "stored red", { CSTATE_OUTPUT_TEXTURE, nullptr, 0, 0, 5, 0 }, 0 },
        { "no texture bound", { CSTATE_OUTPUT_TEXTURE, nullptr, 0, 0, 6, 0 }, 0 },
        { "zero uniform times texture", { CSTATE_OUTPUT_PRODUCT, &zero, 0, 1u << 5, 5, 0 }, 1 },
        { "one times one", { CSTATE_OUTPUT_PRODUCT, &one, 0, 1u << 5, 3, 0 }, 2 },
        { "one times red", { CSTATE_OUTPUT_PRODUCT, &one, 0, 1u << 5, 5, 0 }, 0 },
        { "other kinds", { 64, nullptr, 0, 0, 0, 0 }, 0 },
    };
    render_state_set_blend_enabled(&targets[0], 1);
    for (const row &r : rows) {
        program.outputs[0] = r.output;
        EXPECT_EQ(cstate_classify_target(&s, 0), r.expected) << r.name;
    }
    /* Only blending targets are classified. */
    program.outputs[0] = rows[0].output;
    render_state_set_blend_enabled(&targets[0], 0);
    EXPECT_EQ(cstate_classify_target(&s, 0), 0u);
    s.slots[3].second = s.slots[4].second = s.slots[5].second = nullptr;
}

} // namespace
