/* Compile options, the hardware-revision stamp and compile results. */
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cutils/zuno_cutils_defs.h"
#include "cmpbe_test_util.h"

// Checks the compile options, the hardware-revision stamp and the release of compile results. One
// table pairs each option id with its field's offset, name and default, and the tests walk it,
// reading fields by offset, so a wrong id, name or default shows up row by row. The option tests
// start from a struct filled with junk and then initialised, so a field that init misses cannot
// pass as a default.
struct option_row {
    uint32_t id;
    size_t offset;
    const char *name;
    uint32_t default_value;
};

#define ROW(id, field, name, def) {id, offsetof(cmpbe_options, field), name, def}
static const option_row option_rows[] = {
    ROW(1, optimization_level, "OPTIMIZATION_LEVEL", 2),
    ROW(2, optimize_uniforms, "OPTIMIZE_UNIFORMS", 1),
    ROW(3, enable_register_uniform, "ENABLE_REGISTER_UNIFORM", 1),
    ROW(4, enable_register_uniform_realloc, "ENABLE_REGISTER_UNIFORM_REALLOC", 1),
    ROW(5, initialize_register_values, "INITIALIZE_REGISTER_VALUES", 0),
    ROW(6, enable_robustness, "ENABLE_ROBUSTNESS", 0),
    ROW(7, force_one_view, "FORCE_ONE_VIEW", 0),
    ROW(8, paged_uniforms, "PAGED_UNIFORMS", 0),
    ROW(9, aggregated_pilot, "AGGREGATED_PILOT", 0),
    ROW(10, essl_on_spirv, "ESSL_ON_SPIRV", 0),
    ROW(11, workgroup_offset, "WORKGROUP_OFFSET", 0),
    ROW(12, internal_shader, "INTERNAL_SHADER", 0),
    ROW(13, gfx_hal, "GFX_HAL", 0),
    ROW(14, const_in_fau, "CONST_IN_FAU", 1),
};
#undef ROW

// Copies four bytes out at the row's offset, which relies on every field named in the table being
// 32 bits wide.
static uint32_t field(const cmpbe_options &o, size_t offset)
{
    uint32_t v;
    memcpy(&v, reinterpret_cast<const char *>(&o) + offset, sizeof(v));
    return v;
}

static cmpbe_options fresh()
{
    cmpbe_options o;
    memset(&o, 0x77, sizeof(o)); /* init must write every field */
    cmpbe_options_init(&o);
    return o;
}

TEST(cmpbe_options, defaults_and_names)
{
    cmpbe_options o = fresh();
    EXPECT_EQ(o.hw_rev, 0u);
    EXPECT_EQ(o.essl_input + o.frontend_flag + o.spirv_input, 0u);
    EXPECT_EQ(o.variant_data, nullptr);
    EXPECT_EQ(o.llvm_option_count, 0u);
    EXPECT_EQ(o.llvm_options, nullptr);
    EXPECT_EQ(o.finite_math + o.unsafe_math + o.signed_zeros, 0u); /* set per stage, by no id */
    // This has to stop the test on a mismatch, because the loop indexes the name table with the
    // row number and would otherwise read past its end.
    ASSERT_EQ(ARRAY_SIZE(option_rows), (size_t)CMPBEP_OPTION_NAME_COUNT);
    for (size_t i = 0; i < ARRAY_SIZE(option_rows); ++i) {
        const option_row &r = option_rows[i];
        EXPECT_EQ(field(o, r.offset), r.default_value) << r.name;
        EXPECT_STREQ(cmpbep_option_name_table[i].name, r.name);
        EXPECT_EQ(cmpbep_option_name_table[i].id, r.id);
    }
}

TEST(cmpbe_options, each_id_sets_its_field)
{
    for (const option_row &r : option_rows) {
        cmpbe_options o = fresh(), before = o;
        // The value differs from every default in the table, so a write can be told from an
        // untouched field. It also shows that the full 32 bits are stored unclamped.
        ASSERT_EQ(cmpbe_options_set(&o, r.id, 0xabcd1234u), 1) << r.name;
        EXPECT_EQ(field(o, r.offset), 0xabcd1234u) << r.name;
        for (const option_row &other : option_rows) {
            // Setting id 13 writes the same value into the fields of ids 8 and 9, so those two are
            // expected to change along with it. Every other field must keep its earlier value.
            bool implied = r.id == 13 && (other.id == 8 || other.id == 9);
            if (other.id == r.id)
                continue;
            EXPECT_EQ(field(o, other.offset), implied ? 0xabcd1234u : field(before, other.offset))
                << r.name << " touched " << other.name;
        }
    }
}

TEST(cmpbe_options, unknown_ids_change_nothing)
{
    // 0 and 15 lie just outside the valid ids 1 to 14.
    for (uint32_t id : {0u, 15u, 0xffffffffu}) {
        cmpbe_options o = fresh(), before = o;
        EXPECT_EQ(cmpbep_options_set(&o, id, 1), 0);
        // Comparing the whole struct also catches a write to a field that has no id, such as
        // hw_rev.
        EXPECT_EQ(memcmp(&o, &before, sizeof(o)), 0) << id;
    }
}

TEST(cmpbe_options, gfx_hal_carries_its_two_options)
{
    cmpbe_options o = fresh();
    // Both start at 0, so they are turned on first; otherwise a setter that ignored them would
    // pass.
    cmpbep_options_set(&o, CMPBE_OPTION_PAGED_UNIFORMS, 1);
    cmpbep_options_set(&o, CMPBE_OPTION_AGGREGATED_PILOT, 1);
    ASSERT_EQ(cmpbep_options_set(&o, CMPBE_OPTION_GFX_HAL, 0), 1);
    EXPECT_EQ(o.paged_uniforms, 0u);
    EXPECT_EQ(o.aggregated_pilot, 0u);
    EXPECT_EQ(o.gfx_hal, 0u);
}

TEST(cmpbe_options, hardware_revision_stamp)
{
    struct rev_case {
        uint32_t rev, stored;
        bool defaults_on;
    };
    // Revision 0 is stored as 0x130000 and the others as given. The match is on the whole value:
    // 0x100000 turns the three options on, while 0x100001 does not.
    static const rev_case cases[] = {
        {0, 0x130000, false},        {0x130000, 0x130000, false}, {0x100000, 0x100000, true},
        {0x110000, 0x110000, true},  {0x140000, 0x140000, true},  {0x120000, 0x120000, false},
        {0x100001, 0x100001, false},
    };
    for (const rev_case &c : cases) {
        cmpbe_options o = fresh();
        cmpbep_options_set(&o, CMPBE_OPTION_GFX_HAL, 0);
        cmpbep_shader_options_set_hw_rev(&o, c.rev);
        EXPECT_EQ(o.hw_rev, c.stored);
        uint32_t on = c.defaults_on ? 1 : 0;
        EXPECT_EQ(o.paged_uniforms, on) << std::hex << c.rev;
        EXPECT_EQ(o.aggregated_pilot, on);
        EXPECT_EQ(o.gfx_hal, on);
        EXPECT_EQ(cmpbep_hw_enables_default_options(c.stored) != 0, c.defaults_on);
    }
    /* The stamp never clears what the caller turned on. */
    cmpbe_options o = fresh();
    // 0x130000 is a revision that turns nothing on, so a sum of 3 means all three flags kept the
    // caller's 1.
    cmpbep_options_set(&o, CMPBE_OPTION_GFX_HAL, 1);
    cmpbep_shader_options_set_hw_rev(&o, 0x130000);
    EXPECT_EQ(o.gfx_hal + o.paged_uniforms + o.aggregated_pilot, 3u);
}

TEST_F(arena_test, shader_options_from_the_arena)
{
    cmpbe_options *o = cmpbep_shader_options_new(&pool);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->optimization_level, 2u);
    EXPECT_EQ(o->hw_rev, 0u);
    fail_after(0);
    // Uses up the rest of the current 4096-byte block, so the next request needs new memory, which
    // the allocator now refuses.
    ASSERT_TRUE(cmpbep_pool_alloc(&pool, 4096 - pool.current->used));
    EXPECT_EQ(cmpbep_shader_options_new(&pool), nullptr);
}

/* ---- Compile results ---------------------------------------------------- */

static std::vector<void *> g_freed;
// Only notes the pointer, since the test hands over stack arrays that must not really be freed.
static void record_free(void *p)
{
    g_freed.push_back(p);
}

TEST(cmpbe_results, free_releases_what_each_entry_holds)
{
    cmpbe_free_compile_results(nullptr);

    char log0[4], log1[4], bin1[4];
    cmpbe_stage_statistics stats0[CMPBE_STATISTICS_TARGETS], stats1[CMPBE_STATISTICS_TARGETS];
    cmpbe_compile_result results[2] = {};
    // The first entry carries the free function and the count for the whole array. The second
    // leaves both empty, yet its pointers must still be released.
    results[0] = {0, 0, log0, nullptr, nullptr, 0, stats0, record_free, 2};
    results[1] = {1, 0, log1, nullptr, bin1, 4, stats1, nullptr, 0};
    g_freed.clear();
    cmpbe_free_compile_results(results);
    // Order matters: each entry's log, binary and statistics go first and the array last, because
    // the array holds the pointers to them. The null binary of the first entry causes no call.
    EXPECT_EQ(g_freed, (std::vector<void *>{log0, stats0, log1, bin1, stats1, results}));
}
