/* A stage's variant table: groups of paired halves, their shared
 * thread-storage layout, the sort order and draw-time selection. */
#include <stdlib.h>
#include <string.h>

#include <random>

#include "gles/linker/src/zuno_link_program.h"
#include "gles/linker/tests/link_test_util.h"

namespace {

// Checks how a stage's variants are grouped, sorted and chosen for a draw, using variants made
// from bare flag values instead of compiled shaders. The fixture's build step fills the variant
// array, assigns groups in array order and then creates the sorted entries that selection walks.
// Expected results name variants by their position in the spec list, not by their place after
// sorting. A randomised test holds the fast selection path to the plain scan, and the last test
// works on a whole program instead of the fixture's stage.
const uint32_t aux = cmpbe_chunk_FSHA_flags_IS_AUX_SHADER;

// The few properties of a variant that these tests vary; everything else in it stays zero.
struct variant_spec {
    uint32_t flags;
    uint32_t binary_flags;
    uint32_t rt_num;
};

class link_stage_test : public link_test {
protected:
    // Kept initialised from SetUp to TearDown, which is what lets build() free it first each time
    // it is called.
    link_stage stage;
    std::vector<uint32_t> groups;
    uint32_t group_count = 0;

    void SetUp() override
    {
        link_test::SetUp();
        link_stage_init(&stage, LINK_SLOT_VERTEX);
    }
    void TearDown() override
    {
        // The variants come from the context's heap, so the stage is freed before the base class
        // takes its own state down.
        link_stage_free(&stage);
        link_test::TearDown();
    }
    /* The stage's variants from the specs, grouped and sorted. */
    void build(uint32_t kind, const std::vector<variant_spec> &specs)
    {
        // A test may build several tables in a row; freeing first releases the previous one, and
        // the new init also sets the stage kind.
        link_stage_free(&stage);
        link_stage_init(&stage, kind);
        const size_t n = specs.size();
        // The array is taken from the context's heap because the stage takes it over and
        // link_stage_free() releases it.
        stage.variants = static_cast<link_stage_variant *>(cmem_heap_alloc(&ctx->cpom.heap, sizeof(link_stage_variant) * n));
        ASSERT_NE(stage.variants, nullptr);
        memset(stage.variants, 0, sizeof(link_stage_variant) * n);
        stage.variant_count = n;
        groups.assign(n, 0);
        group_count = 0;
        for (size_t j = 0; j < n; ++j) {
            stage.variants[j].variant_flags = specs[j].flags;
            stage.variants[j].binary_flags = specs[j].binary_flags;
            stage.variants[j].rt_num = (uint8_t)specs[j].rt_num;
            // Variants must be grouped in ascending order, since the group of variant j is found
            // by looking at the variants and groups before it. Its flags are therefore set just
            // above, before the call.
            groups[j] = link_stage_variant_group(stage.variants, groups.data(), (uint32_t)j, &group_count);
        }
        ASSERT_EQ(link_stage_build_entries(ctx, &stage, groups.data(), nullptr), 0);
    }
    // Gives the variants' original positions in sorted order: { 1, 2, 0 } means that the second
    // spec sorted to the front and the first to the back.
    std::vector<uint64_t> order() const
    {
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < stage.entry_count; ++i)
            out.push_back(stage.entries[i].index);
        return out;
    }
    // Returns the chosen variant's position in the specs, or -1 when nothing matches, so that a
    // miss can be compared like any other result.
    int64_t select(uint32_t required, uint32_t state) const
    {
        const link_variant_entry *e = link_stage_select_variant(&stage, required, state);
        return e ? (int64_t)e->index : -1;
    }
};

TEST_F(link_stage_test, paired_halves_share_a_group)
{
    struct row {
        uint32_t kind;
        std::vector<uint32_t> flags;
        std::vector<uint32_t> groups;
    };
    // Halves pair up when their remaining flags agree: 0x120 and 0x60 both leave 0x20 and share
    // group 1, while 0x40 | 0x80 has no partner in 0x100. Order does not matter for a pair. In the
    // fragment row even the two variants with equal flags stay apart, each in its own group.
    const row rows[] = {
        { LINK_SLOT_VERTEX, { 0x100, 0x40 }, { 0, 0 } },
        { LINK_SLOT_VERTEX, { 0x40, 0x100 }, { 0, 0 } },
        { LINK_SLOT_VERTEX, { 0x100, 0x40 | 0x80 }, { 0, 1 } },
        { LINK_SLOT_VERTEX, { 0, 0x80 }, { 0, 1 } },
        { LINK_SLOT_VERTEX, { 0x100, 0x120, 0x40, 0x60 }, { 0, 1, 0, 1 } },
        { LINK_SLOT_TESS_EVALUATION, { 0x400, 0x200, 0x200 }, { 0, 0, 0 } },
        { LINK_SLOT_FRAGMENT, { 0, 0x10000, 0 }, { 0, 1, 2 } },
    };
    for (const row &r : rows) {
        std::vector<variant_spec> specs;
        for (uint32_t f : r.flags)
            specs.push_back({ f, 0, 0 });
        build(r.kind, specs);
        EXPECT_EQ(groups, r.groups) << "first flags 0x" << std::hex << r.flags[0];
    }
}

TEST_F(link_stage_test, position_and_varying_halves_share_thread_storage)
{
    // The first two variants are the halves of one group and the third stands alone.
    build(LINK_SLOT_VERTEX, { { 0x100, 0, 0 }, { 0x40, 0, 0 }, { 0x80, 0, 0 } });
    stage.variants[0].storage_offset = 2;
    stage.variants[0].storage_size = 6;
    stage.variants[1].storage_offset = 4;
    stage.variants[1].storage_size = 5;
    stage.variants[2].storage_offset = 1;
    stage.variants[2].storage_size = 1;
    ASSERT_EQ(link_stage_share_storage(&stage), 0);
    // Both halves end up with the larger offset, 4. The size of 8 is that offset plus the larger
    // remainder behind it, 6 - 2 = 4 against 5 - 4 = 1.
    EXPECT_EQ(stage.variants[0].storage_offset, 4u);
    EXPECT_EQ(stage.variants[0].storage_size, 8u);
    EXPECT_EQ(stage.variants[1].storage_offset, 4u);
    EXPECT_EQ(stage.variants[1].storage_size, 8u);
    EXPECT_EQ(stage.variants[2].storage_size, 1u) << "not a half: left alone";

    /* An offset beyond the binary's own storage would wrap the per-thread
     * size: refused. */
    stage.variants[2].storage_offset = 3;
    EXPECT_EQ(link_stage_share_storage(&stage), 3);
}

TEST_F(link_stage_test, sort_puts_plain_variants_first_and_pilots_first_among_the_rest)
{
    struct row {
        std::vector<variant_spec> specs;
        std::vector<uint64_t> order;
        int64_t first_aux; /* index of the variant, -1 none */
    };
    // In the first row the two variants without flags come first, ordered by rt_num, then 0x80,
    // then 0x10000, which exactly reverses the specs. The third row shows that an auxiliary
    // variant can also sort to the front, and the last that a lone one is not recorded as the
    // first auxiliary entry.
    const row rows[] = {
        { { { 0x10000, 0, 0 }, { 0x80, 0, 0 }, { 0, 0, 1 }, { 0, 0, 0 } }, { 3, 2, 1, 0 }, -1 },
        { { { 0, aux, 0 }, { 0x4, 0, 2 }, { 0x2000, 0, 0 } }, { 1, 2, 0 }, 0 },
        { { { 0x200000, aux, 0 }, { 0x40000, 0, 0 } }, { 0, 1 }, 0 },
        { { { 0, aux, 0 } }, { 0 }, -1 },
    };
    for (const row &r : rows) {
        build(LINK_SLOT_FRAGMENT, r.specs);
        EXPECT_EQ(order(), r.order);
        // The entry's index is compared, not its place in the sorted table, so the value refers to
        // the specs like the order does.
        const int64_t first_aux = stage.first_aux_entry ? (int64_t)stage.first_aux_entry->index : -1;
        EXPECT_EQ(first_aux, r.first_aux) << "row of " << r.specs.size();
    }
}

TEST_F(link_stage_test, draw_time_selection)
{
    build(LINK_SLOT_VERTEX, { { 0, 0, 0 }, { 0x80, 0, 0 } });
    EXPECT_EQ(select(0, 0), 1) << "a plain first entry gives way to the pilot behind it";
    build(LINK_SLOT_VERTEX, { { 0, 0, 0 }, { 0x100, 0, 0 }, { 0x40, 0, 0 } });
    struct row {
        uint32_t required, state;
        int64_t index;
    };
    // All required bits must be present in the variant: 0x60 fails because no variant has 0x20,
    // even with every state bit these variants use set. State alone forces nothing, so required 0
    // with state 0x100 still gives the plain variant.
    const row rows[] = {
        { 0, 0, 0 }, { 0x100, 0x1ffffff, 1 }, { 0x40, 0x1ffffff, 2 }, { 0x60, 0x1ffffff, -1 }, { 0, 0x100, 0 },
    };
    for (const row &r : rows)
        EXPECT_EQ(select(r.required, r.state), r.index) << std::hex << r.required << " " << r.state;

    /* Auxiliary variants are passed over with required 0, whatever their
     * flags; a pilot-only variant needs the pilot state. */
    build(LINK_SLOT_FRAGMENT, { { 0, aux, 0 }, { 0x80, 0, 0 }, { 0x10000, 0, 0 } });
    EXPECT_EQ(select(0, 0), 2) << "the pilot needs its state, the auxiliary variant is never chosen";
    EXPECT_EQ(select(0, 0x80), 1);
    EXPECT_EQ(select(0x10000, 0x10000), 2);
    build(LINK_SLOT_FRAGMENT, { { 0, aux, 0 }, { 0, 0, 0 } });
    EXPECT_EQ(select(0, 0), 1);
}

/* The link-time answers give what the scan gives, for random tables of
 * halves, pilots, pilotees and auxiliary variants and for every kind of
 * draw state; a table testing too many bits keeps no answers and scans. */
TEST_F(link_stage_test, selection_answers_agree_with_the_scan)
{
    const char *env = getenv("ZUNO_TEST_SEED");
    // Base 0 lets the variable be given in decimal or in hex with 0x. The seed is part of the
    // trace, so a failing run can be repeated.
    const uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 0) : 0x5e1ec7u;
    SCOPED_TRACE("ZUNO_TEST_SEED=" + std::to_string(seed));
    // The generator's raw output is fixed by the C++ standard, and taking remainders of it instead
    // of using a distribution keeps the tables the same on every platform.
    std::mt19937 rng(seed);
    static const uint32_t pool[] = { 0x100, 0x40, 0x20, 0x80, 0x2000, 0x10000, 0x4, 0x200000 };
    uint32_t tables = 0, answered = 0;
    for (int round = 0; round < 200; ++round) {
        const uint32_t kind = round % 2 ? LINK_SLOT_VERTEX : LINK_SLOT_FRAGMENT;
        // The number of bits limits the flags to the first entries of the pool: with 3, variants
        // mix 0x100, 0x40 and 0x20. Tables hold 2 to 9 variants.
        const uint32_t bits = 1 + rng() % 8;
        std::vector<variant_spec> specs(2 + rng() % 8);
        for (variant_spec &v : specs) {
            v = {};
            for (uint32_t b = 0; b < bits; ++b)
                if (rng() % 3 == 0)
                    v.flags |= pool[b];
            v.binary_flags = rng() % 5 == 0 ? aux : 0;
        }
        build(kind, specs);
        // A fatal failure inside build() leaves just that function, so it is checked here before a
        // half-built stage is used.
        if (::testing::Test::HasFatalFailure())
            return;
        tables += stage.answers.slots != nullptr;
        uint32_t flags = 0;
        for (const variant_spec &v : specs)
            flags |= v.flags;
        for (int k = 0; k < 200; ++k) {
            /* Subsets of the flags, stray bits, and any state. */
            const uint32_t required = k % 4 == 3 ? rng() : flags & rng() & rng();
            const uint32_t state = k % 3 == 0 ? rng() : flags & rng();
            const link_variant_entry *want = link_stage_scan_variant(&stage, required, state);
            // Entries are compared by address, so both paths must pick the very same entry, or
            // both none.
            ASSERT_EQ(link_stage_select_variant(&stage, required, state), want)
                << "round " << round << std::hex << " required 0x" << required << " state 0x" << state;
            answered += stage.answers.slots != nullptr;
        }
    }
    // Guards against an empty success: if no table kept its answers, the loop would merely compare
    // the scan with itself.
    EXPECT_GT(tables, 20u) << "small tables keep their answers";
    EXPECT_GT(answered, 0u);

    /* Fourteen bits of flags and state: scanned. */
    build(LINK_SLOT_VERTEX, { { 0x100 | 0x40 | 0x20 | 0x80 | 0x4, 0, 0 }, { 0x10000 | 0x1, 0, 0 } });
    EXPECT_EQ(stage.answers.slots, nullptr);
    EXPECT_EQ(select(0x10001, 0x10001), 1);
}

TEST_F(link_stage_test, aux_info_by_stage)
{
    link_program *program = link_program_create(ctx, (1u << LINK_SLOT_VERTEX) | (1u << LINK_SLOT_FRAGMENT));
    ASSERT_NE(program, nullptr);
    link_stage *fragment = program->stages[LINK_SLOT_FRAGMENT];
    link_stage_variant variants[2] = {};
    variants[0].binary_flags = aux | cmpbe_chunk_FSHA_flags_HAS_TEXTURE;
    // The entry and its variant live on this test's stack and are lent to the program for the call
    // below.
    link_variant_entry entry = { &variants[0], nullptr, 0, 0, 1 };
    fragment->first_aux_entry = &entry;
    link_program_set_aux_info(program);
    EXPECT_EQ(fragment->aux_bit, 1u);
    EXPECT_EQ(fragment->aux_texture_bit, 1u);
    // The vertex stage has no auxiliary entry, so its bit stays clear although it belongs to the
    // same program.
    EXPECT_EQ(program->stages[LINK_SLOT_VERTEX]->aux_bit, 0u);
    // Both pointers are cleared before the release, so the program does not go into its teardown
    // holding addresses on this stack.
    fragment->first_aux_entry = nullptr;
    fragment->aux_entry = nullptr;
    link_program_release(program);
}

} // namespace
