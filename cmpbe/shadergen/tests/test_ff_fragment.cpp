/* The fixed-function fragment generator: keys of the GLES 1.x state as
 * verifying IR before and after the early segment, the nodes the Part's
 * edge cases ask for, malformed keys refused, and key comparison. */
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/shadergen/tests/shadergen_test_util.h"
#include "cmpbe/tests/irtext_test_util.h"
#include "cmpbe/zuno_cmpbe_shader.h"

namespace {

// Drives the fixed-function fragment generator with hand-written and random state keys. Each case
// starts as a zeroed or default key, is edited by writing bit fields into its words, and then goes
// to the IR builder, the container generator or the key comparison. The IR tests look at the
// shader first as built and then, in two of them, after the early segment, which has to come last
// because golden prints and node counts describe the untouched IR. The random tests share one
// seed, printed in the trace so that a failing key can be built again.
uint32_t seed() { return shadergen_test_seed(151u); }

/* A combiner word: function, sources and operands, scale code. */
uint32_t unit_word(uint32_t function, uint32_t s0, uint32_t o0, uint32_t s1 = 0, uint32_t o1 = 0, uint32_t s2 = 0,
                   uint32_t o2 = 0, uint32_t scale = 0, uint32_t top = 0)
{
    // Source fields are five bits wide, operands and function three, scale two, top three. Nothing
    // is masked, so an oversized argument would spill into the next field. Example: unit_word(1,
    // 11, 0, 28, 0) is 11 | 28 << 8 | 1 << 24 = 0x01001c0b.
    return s0 | o0 << 5 | s1 << 8 | o1 << 13 | s2 << 16 | o2 << 21 | function << 24 | scale << 27 | top << 29;
}

/* The default key: primary colour interpolated, the final colour
 * "previous", alpha test always. */
cmpbe_shadergen_fragment_state base_key()
{
    // Zeroing leaves all units disabled, so a row pays only for what it switches on.
    cmpbe_shadergen_fragment_state k{};
    k.words[CMPBE_SG_F0] = CMPBE_SG_SOURCE_PRIMARY << 16 | CMPBE_SG_SOURCE_PREVIOUS << 21;
    // The alpha function sits in bits 16-18. Left at 0 it would mean never, and rows that do not
    // touch it would gain a kill node.
    k.words[CMPBE_SG_F1] = 7u << 16;
    return k;
}

// Sets both enable bits of unit u, one per half: u = 2 sets bits 4 and 5. F0 is ORed, so calls for
// several units add up, while the two combiner words are overwritten.
void enable_unit(cmpbe_shadergen_fragment_state *k, uint32_t u, uint32_t rgb, uint32_t alpha)
{
    k->words[CMPBE_SG_F0] |= 3u << (2 * u);
    k->words[CMPBE_SG_UNIT_W0(u)] = rgb;
    k->words[CMPBE_SG_UNIT_W1(u)] = alpha;
}

/* A built fixed-function fragment shader. */
struct built_ff : generated_shader {
    explicit built_ff(const cmpbe_shadergen_fragment_state &k, uint32_t hw = 0)
        : generated_shader([&](cmpbep_log *log) { return cmpbep_ff_build_shader(&k, hw, test_alloc, test_free, log); })
    {
    }
    size_t count(cmpbe_op op) const { return nodes(op).size(); }
};

} // namespace

TEST(ff_fragment, keys_give_verifying_ir)
{
    struct row {
        const char *name;
        void (*edit)(cmpbe_shadergen_fragment_state *);
        // Expected number of kill nodes in the IR as built, before the early segment runs.
        size_t kills;
    };
    const row rows[] = {
        {"nothing enabled", [](cmpbe_shadergen_fragment_state *) {}, 0},
        {"constant primary colour", [](cmpbe_shadergen_fragment_state *k) {
             // The field already holds the primary colour source, so it is cleared first; a plain
             // OR would mix the two source numbers.
             k->words[CMPBE_SG_F0] = (k->words[CMPBE_SG_F0] & ~(31u << 16)) | CMPBE_SG_SOURCE_CURRENT_COLOR << 16;
         }, 0},
        {"modulate unit 0", [](cmpbe_shadergen_fragment_state *k) {
             // Source 11 + u is the texture of unit u and 28 is the previous stage. Colour words
             // use operand 0 here and alpha words operand 2.
             enable_unit(k, 0, unit_word(1, 11, 0, 28, 0), unit_word(1, 11, 2, 28, 2));
         }, 0},
        {"dot3 scale 2", [](cmpbe_shadergen_fragment_state *k) {
             enable_unit(k, 0, unit_word(6, 11, 0, 1, 0, 0, 0, 1), unit_word(0, 28, 2));
         }, 0},
        {"dot3 rgba", [](cmpbe_shadergen_fragment_state *k) {
             enable_unit(k, 0, unit_word(7, 11, 0, 28, 0), unit_word(7, 11, 2, 28, 2));
         }, 0},
        {"interpolate two units", [](cmpbe_shadergen_fragment_state *k) {
             enable_unit(k, 0, unit_word(4, 11, 0, 10, 0, 1, 3), unit_word(2, 11, 2, 28, 3, 0, 0, 2));
             // Alpha source 20 names the result of unit 0, so this stage depends on an earlier one
             // by number and not just through "previous".
             enable_unit(k, 1, unit_word(3, 12, 1, 28, 0, 0, 0, 0, 2), unit_word(5, 12, 3, 20, 2));
         }, 0},
        {"cube and projective lookups", [](cmpbe_shadergen_fragment_state *k) {
             // The last argument is the lookup kind, kept in the top three bits of the colour
             // word. The alpha words only pass the previous alpha on.
             enable_unit(k, 0, unit_word(1, 11, 0, 28, 0, 0, 0, 0, 6), unit_word(0, 28, 2));
             enable_unit(k, 1, unit_word(1, 12, 0, 28, 0, 0, 0, 0, 2), unit_word(0, 28, 2));
             enable_unit(k, 2, unit_word(1, 13, 0, 28, 0, 0, 0, 0, 1), unit_word(0, 28, 2));
         }, 0},
        {"point sprite and yuv", [](cmpbe_shadergen_fragment_state *k) {
             // In the alpha word the top bits are flags, not a lookup kind; both bits 29 and 30
             // are set here.
             enable_unit(k, 0, unit_word(0, 11, 0), unit_word(0, 11, 2) | 3u << 29);
         }, 0},
        {"fog modes, flat two-sided colour", [](cmpbe_shadergen_fragment_state *k) {
             k->words[CMPBE_SG_F0] |= 1u << 26 | 3u << 27 | 1u << 29;
         }, 0},
        {"linear fog", [](cmpbe_shadergen_fragment_state *k) { k->words[CMPBE_SG_F0] |= 1u << 27; }, 0},
        {"alpha never", [](cmpbe_shadergen_fragment_state *k) { k->words[CMPBE_SG_F1] = 0; }, 1},
        {"alpha greater", [](cmpbe_shadergen_fragment_state *k) { k->words[CMPBE_SG_F1] = 4u << 16; }, 1},
        {"clip plane and smooth points", [](cmpbe_shadergen_fragment_state *k) {
             // The two features account for the two kills, as the alpha test stays at always and
             // adds none.
             k->words[CMPBE_SG_F0] |= 1u << 30 | 1u << 31;
         }, 2},
        {"paged uniforms, half active unit", [](cmpbe_shadergen_fragment_state *k) {
             k->words[CMPBE_SG_F1] |= 1u << 19;
             // Sets one bit of the pair by hand, since enable_unit would set both. The alpha word
             // stays zero, and the key must still build.
             k->words[CMPBE_SG_F0] |= 1u;
             k->words[CMPBE_SG_UNIT_W0(0)] = unit_word(2, 11, 0, 2, 0, 0, 0, 1);
         }, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        cmpbe_shadergen_fragment_state k = base_key();
        r.edit(&k);
        built_ff b(k);
        // The ASSERT checks leave the whole test, so rows after a failing one do not run; the
        // EXPECT checks carry on.
        ASSERT_TRUE(b.entry);
        ASSERT_EQ(ir_verify(b.entry), "");
        EXPECT_EQ(b.count(CMPBE_OP_KILL), r.kills);
        EXPECT_EQ(b.count(CMPBE_OP_KTN_BLEND), 1u);
        /* The IR as built against its print in golden/ (ZUNO_UPDATE_GOLDEN=1
         * rewrites it), named after the row. */
        std::string file = "shadergen/tests/golden/ff_";
        // Anything but a letter or digit becomes an underscore: "dot3 scale 2" reads
        // ff_dot3_scale_2.kir. Renaming a row therefore moves its golden file, and names must stay
        // distinct after the replacement.
        for (const char *c = r.name; *c; ++c)
            file += isalnum((unsigned char)*c) ? *c : '_';
        EXPECT_TRUE(kir_matches_golden(kir_print(b.shader), file + ".kir"));
        ASSERT_EQ(b.early_segment(), "");
    }
}

TEST(ff_fragment, edge_cases_build_the_expected_nodes)
{
    {
        /* Modulate of texture and colour: one four-lane multiply, clamped. */
        cmpbe_shadergen_fragment_state k = base_key();
        // Both halves ask for the same function and sources and differ only in operand; a separate
        // multiply per half would make the count 2.
        enable_unit(&k, 0, unit_word(1, 11, 0, 28, 0), unit_word(1, 11, 2, 28, 2));
        built_ff b(k);
        ASSERT_TRUE(b.entry);
        EXPECT_EQ(b.count(CMPBE_OP_FMUL), 1u);
        EXPECT_EQ(b.count(CMPBE_OP_FCLAMP_0_1), 1u);
    }
    {
        /* The stitched vertex shader's primary colour only: no texture. */
        built_ff b(base_key());
        ASSERT_TRUE(b.entry);
        EXPECT_EQ(b.count(CMPBE_OP_TEX_TEX), 0u);
        EXPECT_EQ(b.count(CMPBE_OP_FLD_VAR), 1u);
    }
}

/* The back end compiles what the generator builds: each key gives a
 * container, and every texture node names the sampler type of its unit. */
TEST(ff_fragment, keys_compile_to_containers)
{
    struct row {
        const char *name;
        void (*edit)(cmpbe_shadergen_fragment_state *);
        uint32_t sampler_kind; /* of the texture nodes; 0 none */
        bool compiles;
    };
    const row rows[] = {
        {"nothing enabled", [](cmpbe_shadergen_fragment_state *) {}, 0, true},
        {"replace unit 0", [](cmpbe_shadergen_fragment_state *k) {
             enable_unit(k, 0, unit_word(0, 11, 0), unit_word(0, 11, 2));
         }, 5, true},
        {"modulate unit 0, projective", [](cmpbe_shadergen_fragment_state *k) {
             enable_unit(k, 0, unit_word(1, 11, 0, 28, 0, 0, 0, 0, CMPBE_SG_LOOKUP_2D_PROJECTIVE),
                         unit_word(1, 11, 2, 28, 2));
         }, 5, true},
        {"two units and linear fog", [](cmpbe_shadergen_fragment_state *k) {
             enable_unit(k, 0, unit_word(1, 11, 0, 28, 0), unit_word(1, 11, 2, 28, 2));
             enable_unit(k, 1, unit_word(2, 12, 0, 28, 0), unit_word(0, 28, 2));
             k->words[CMPBE_SG_F0] |= 1u << 27;
         }, 5, true},
        {"exponential fog, alpha test greater", [](cmpbe_shadergen_fragment_state *k) {
             k->words[CMPBE_SG_F0] |= 2u << 27;
             // Clearing is needed because the default is 7: ORing in 4 alone would leave 7, which
             // is always.
             k->words[CMPBE_SG_F1] = (k->words[CMPBE_SG_F1] & ~(7u << 16)) | 4u << 16;
         }, 0, true},
        {"cube map on unit 2", [](cmpbe_shadergen_fragment_state *k) {
             // Units 0 and 1 stay disabled, so the lookup must work for a unit that is not the
             // first; source 13 is 11 + 2.
             enable_unit(k, 2, unit_word(0, 13, 0, 0, 0, 0, 0, 0, CMPBE_SG_LOOKUP_CUBE), unit_word(0, 13, 2));
         }, 7, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        cmpbe_shadergen_fragment_state k = base_key();
        r.edit(&k);
        {
            built_ff b(k);
            ASSERT_TRUE(b.entry);
            const std::vector<cmpbep_node *> lookups = b.nodes(CMPBE_OP_TEX_TEX);
            // Checked in both directions, because the loop below would pass silently if an
            // expected lookup were absent.
            EXPECT_EQ(lookups.empty(), r.sampler_kind == 0);
            for (const cmpbep_node *n : lookups)
                EXPECT_EQ(n->attrs.words[4], r.sampler_kind);
        }
        uint32_t size = 0;
        // The container comes from test_alloc and belongs to the caller, hence the test_free
        // below. Pointer and size must agree on success.
        void *words = cmpbe_fixed_function_shader_generate(&k, &size, 0, test_alloc, test_free);
        EXPECT_EQ(words != nullptr, r.compiles);
        EXPECT_EQ(size != 0, r.compiles);
        if (words)
            test_free(words);
    }
}

TEST(ff_fragment, malformed_keys_are_refused)
{
    struct row {
        const char *name;
        void (*edit)(cmpbe_shadergen_fragment_state *);
    };
    const row rows[] = {
        {"source cycle", [](cmpbe_shadergen_fragment_state *k) {
             /* Unit 0 reads the result of unit 1, which reads unit 0's. */
             enable_unit(k, 0, unit_word(0, 21, 0), unit_word(0, 21, 2));
             enable_unit(k, 1, unit_word(0, 20, 0), unit_word(0, 20, 2));
             // Points the final colour at unit 1, so following it enters the loop: 21 is unit 1,
             // which reads 20, unit 0, which reads 21 again.
             k->words[CMPBE_SG_F0] = (k->words[CMPBE_SG_F0] & ~(31u << 21)) | 21u << 21;
         }},
        {"source 29", [](cmpbe_shadergen_fragment_state *k) { enable_unit(k, 0, unit_word(0, 29, 0), 0); }},
        {"source 0", [](cmpbe_shadergen_fragment_state *k) { enable_unit(k, 0, unit_word(0, 0, 0), unit_word(0, 28, 2)); }},
        {"operand 6", [](cmpbe_shadergen_fragment_state *k) { enable_unit(k, 0, unit_word(0, 28, 6), unit_word(0, 28, 2)); }},
        {"operand 7", [](cmpbe_shadergen_fragment_state *k) { enable_unit(k, 0, unit_word(0, 28, 0), unit_word(0, 28, 7)); }},
        {"lookup kind 7", [](cmpbe_shadergen_fragment_state *k) {
             // Kinds 0 to 6 are the ones the random test treats as valid; 7 still fits the field
             // but must be refused.
             enable_unit(k, 0, unit_word(0, 11, 0, 0, 0, 0, 0, 0, 7), unit_word(0, 28, 2));
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        cmpbe_shadergen_fragment_state k = base_key();
        r.edit(&k);
        built_ff b(k);
        EXPECT_EQ(b.shader, nullptr);
        // Starts non-zero so that the zero expected below proves the failing call wrote it.
        uint32_t size = 7;
        EXPECT_EQ(cmpbe_fixed_function_shader_generate(&k, &size, 0, test_alloc, test_free), nullptr);
        EXPECT_EQ(size, 0u);
    }
}

/* Random keys of valid fields: each verifies as built and after the early
 * segment. */
TEST(ff_fragment, random_valid_keys_verify)
{
    const uint32_t s = seed();
    std::mt19937 rng(s);
    for (int i = 0; i < 60; ++i) {
        cmpbe_shadergen_fragment_state k = base_key();
        // Fills the unit enable pairs in bits 0-15 and the feature bits 26-31. Bits 16-25 keep the
        // two sources from base_key, as random values there might not be valid.
        k.words[CMPBE_SG_F0] |= (rng() & 0xffffu) | (rng() & 0x1fu) << 26 | (rng() & 1u) << 31;
        k.words[CMPBE_SG_F1] = (rng() & 7u) << 16 | (rng() & 1u) << 19;
        for (uint32_t u = 0; u < CMPBE_SHADERGEN_UNITS; ++u)
            for (int half = 0; half < 2; ++half) {
                /* Sources: constants, colours, textures, earlier stages, previous. */
                auto source = [&]() -> uint32_t {
                    const uint32_t pick = rng() % 5;
                    // An earlier stage is drawn below u, so u = 3 gives 20 to 22 and no cycle can
                    // form. Unit 0 has no earlier stage and falls through to 28.
                    return pick == 0 ? 1 + rng() % 9 : pick == 1 ? 10 : pick == 2 ? 11 + rng() % 8
                           : pick == 3 && u ? 20 + rng() % u : 28;
                };
                const uint32_t lookup = rng() % 7;
                k.words[half ? CMPBE_SG_UNIT_W1(u) : CMPBE_SG_UNIT_W0(u)] =
                    unit_word(rng() % 8, source(), rng() % 4, source(), rng() % 4, source(), rng() % 4, rng() % 4,
                              half ? rng() % 4 : lookup);
            }
        SCOPED_TRACE(testing::Message() << "seed " << s << " key " << i);
        built_ff b(k);
        ASSERT_TRUE(b.entry);
        ASSERT_EQ(ir_verify(b.entry), "");
        ASSERT_EQ(b.early_segment(), "");
    }
}

TEST(ff_fragment, key_comparison_ignores_disabled_units)
{
    const uint32_t s = seed();
    std::mt19937 rng(s);
    for (int i = 0; i < 200; ++i) {
        // These words are fully random and need not form a valid key, since they are only
        // compared, not built.
        cmpbe_shadergen_fragment_state a{};
        for (uint32_t w = 0; w < CMPBE_SHADERGEN_FRAGMENT_WORDS; ++w)
            a.words[w] = rng();
        cmpbe_shadergen_fragment_state b = a;
        const uint32_t u = rng() % CMPBE_SHADERGEN_UNITS;
        SCOPED_TRACE(testing::Message() << "seed " << s << " case " << i);
        /* Unit u disabled in both: its words do not count. */
        a.words[CMPBE_SG_F0] &= ~(3u << (2 * u));
        // Copies the cleared enables, so the two keys differ in nothing but the words of unit u.
        b.words[CMPBE_SG_F0] = a.words[CMPBE_SG_F0];
        // The OR with 1 keeps the mask non-zero, so this word differs in each case; the alpha mask
        // may happen to be 0.
        b.words[CMPBE_SG_UNIT_W0(u)] ^= rng() | 1u;
        b.words[CMPBE_SG_UNIT_W1(u)] ^= rng();
        EXPECT_TRUE(fragment_shadergen_equal(&a, &b));
        /* Any F1 difference counts. */
        b.words[CMPBE_SG_F1] ^= 1u << (rng() % 32);
        // Unit u still differs as well, but the check above showed that it is ignored, so
        // inequality here comes from the one flipped F1 bit.
        EXPECT_FALSE(fragment_shadergen_equal(&a, &b));
    }
}
