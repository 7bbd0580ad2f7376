/* The float expansions: frexp and ldexp folded on constants against the
 * host's frexpf and ldexpf, the selector widths of mix, and golden prints
 * of the sequences whose ops do not fold yet. */
#include <math.h>
#include <stdlib.h>

#include <functional>
#include <random>
#include <string>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/tests/ir_test_util.h"
#include "cmpbe/translate/tests/build_test_util.h"
#include "cmpbe/tests/irtext_test_util.h"
#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Checks the float built-ins by three routes. Constants are folded while they are built and
// compared with the host's result. Undefined operands keep the nodes in the block, to be inspected
// one by one or printed against a stored text. The packing built-ins are wrapped in a small
// function of their own, which the evaluator runs and the reference formulas below check. Random
// inputs come from the one seed returned here, and the failure messages of the random tests print
// it so that a run can be repeated.
uint32_t test_seed() { return build_test_seed(0x6a7b11u); }

// Results are compared as bit patterns, so 0.0 and -0.0 count as different; 0.125f gives
// 0x3e000000. memcpy reads the bits without breaking the aliasing rules.
uint32_t f32_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

class build_math_test : public folding_ir_test {
protected:
    cmpbep_node *f32_const(float v)
    {
        const uint32_t bits = f32_bits(v);
        return cmpbep_node_new_const_u32(&shader, b, f32, 1, &bits);
    }
    cmpbep_node *int_const(int64_t v, uint32_t code) { return cmpbep_node_new_const_int(&shader, b, v, 1, code); }
    // Reads lane 0 of a node that must have folded. An unfolded or null node records a failure and
    // yields ~0, which no 32-bit pattern equals, so the caller can carry on without a null check.
    static uint64_t folded(const cmpbep_node *n)
    {
        EXPECT_TRUE(n && n->op == CMPBE_OP_CONSTANT) << (n ? cmpbep_op_token(n->op) : "null");
        return n && n->op == CMPBE_OP_CONSTANT ? cmpbep_node_const_lane_bits(n, 0) : ~0ull;
    }
};

} // namespace

TEST_F(build_math_test, frexp_and_ldexp_match_the_host)
{
    const uint32_t seed = test_seed();
    std::mt19937 prng(seed);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-100, 100);
    std::vector<float> values = {0.0f, -0.75f, 8.0f, 1.0f, -3.5e-20f, 6.5e30f};
    // Scaling a mantissa from -1 to 1 by a random power of two spreads the values over the
    // exponent range; drawing floats uniformly would give almost nothing but large exponents.
    for (int i = 0; i < 300; ++i)
        values.push_back(ldexpf(mantissa(prng), exponent(prng)));
    for (float v : values) {
        if (v != 0.0f && fabsf(v) < 1.2e-38f)
            continue; /* denormals get no special handling */
        // The mantissa is the return value and the exponent comes back through the pointer: 8.0
        // gives 0.5 and 4, and 0.0 gives 0 and 0.
        cmpbep_node *e = nullptr;
        cmpbep_node *m = cmpbep_build_frexp(&shader, b, f32_const(v), &e);
        int want_e = 0;
        const float want_m = frexpf(v, &want_e);
        EXPECT_EQ(folded(m), f32_bits(want_m)) << v << " seed " << seed;
        // The lane is read as raw bits, so the cast restores the sign: -3.5e-20 has exponent -64,
        // held as 0xffffffc0.
        EXPECT_EQ((int32_t)folded(e), want_e) << v << " seed " << seed;
        // Halving keeps k within -50 to 50. With values near 2^100 the product can still pass the
        // largest float, which is why the host's result is tested before it is compared.
        const int k = exponent(prng) / 2;
        cmpbep_node *scaled = cmpbep_build_ldexp(&shader, b, f32_const(v), int_const(k, CMPBEP_SIZE_CODE_32));
        const float want = ldexpf(v, k);
        // A zero result fails the lower limit too, so scaling 0.0 builds its nodes but compares
        // nothing.
        if (fabsf(want) >= 1.2e-38f && fabsf(want) < 3e38f) { /* no flush or spill to compare */
            EXPECT_EQ(folded(scaled), f32_bits(want)) << v << " * 2^" << k << " seed " << seed;
        }
    }
    /* The edges: exp + bias negative, or an exponent field of 0. */
    EXPECT_EQ(folded(cmpbep_build_ldexp(&shader, b, f32_const(1.0f), int_const(-200, CMPBEP_SIZE_CODE_32))), 0u);
    // -127 plus the bias of 127 gives a field of exactly 0. The host would return the denormal
    // 0x00400000 here; the expansion returns plain zero.
    EXPECT_EQ(folded(cmpbep_build_ldexp(&shader, b, f32_const(1.0f), int_const(-127, CMPBEP_SIZE_CODE_32))), 0u);
    /* A mediump exponent keeps its sign: -200 is no huge positive number. */
    EXPECT_EQ(folded(cmpbep_build_ldexp(&shader, b, f32_const(1.0f), int_const(-200, CMPBEP_SIZE_CODE_16))), 0u);
    // In 16 bits -3 is 0xfffd. Widened without its sign it would read as 65533 and the result
    // could not be 0.125.
    EXPECT_EQ(folded(cmpbep_build_ldexp(&shader, b, f32_const(1.0f), int_const(-3, CMPBEP_SIZE_CODE_16))),
              f32_bits(0.125f));
}

// The values stay at 16 bits while the selector comes in several widths. MUX and MIX both need the
// selector in the lane width of the values, so it is the selector that gets converted.
TEST_F(build_math_test, mix_brings_the_selector_to_the_values_width)
{
    shader.ir_stage_flags = 0; /* keep the nodes to look at them */
    const cmpbe_type f16x3 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, 3);
    struct mix_case {
        uint32_t kind, code;
        // conversion is the op expected on the selector operand. UNDEF there means that no
        // conversion was put in: the operand is then the test's own undefined selector node.
        cmpbe_op conversion, op;
    };
    static const mix_case cases[] = {
        {CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_32, CMPBE_OP_BTRUNC, CMPBE_OP_MUX}, /* bvec3 and mediump vec3 */
        {CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_8, CMPBE_OP_BEXT, CMPBE_OP_MUX},
        {CMPBEP_TYPE_KIND_BOOL, CMPBEP_SIZE_CODE_16, CMPBE_OP_UNDEF, CMPBE_OP_MUX},
        {CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, CMPBE_OP_FPTRUNC, CMPBE_OP_MIX},
        {CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_16, CMPBE_OP_UNDEF, CMPBE_OP_MIX},
    };
    for (const mix_case &c : cases) {
        cmpbep_node *x = node(b, CMPBE_OP_UNDEF, f16x3), *y = node(b, CMPBE_OP_UNDEF, f16x3);
        cmpbep_node *a = node(b, CMPBE_OP_UNDEF, cmpbep_type_make(c.kind, c.code, 3));
        cmpbep_node *r = cmpbep_build_mix(&shader, b, x, y, a);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->op, c.op);
        EXPECT_EQ(r->type, f16x3);
        const cmpbep_node *selector = cmpbep_node_get_operand(r, 2);
        ASSERT_TRUE(selector);
        EXPECT_EQ(selector->op, c.conversion) << c.kind << " " << c.code;
        EXPECT_EQ(cmpbep_type_element_size_code(selector->type), (uint32_t)CMPBEP_SIZE_CODE_16);
        // mix(x, y, a) picks y for a true selector, so y has to be the first operand of MUX;
        // swapping the two would invert the built-in without changing the op or the type.
        if (c.op == CMPBE_OP_MUX) { /* y where the selector is true */
            EXPECT_EQ(cmpbep_node_get_operand(r, 0), y);
        }
    }
}

TEST(build_math_shapes, sequences_print_as_their_golden)
{
    std::string messages;
    cmpbep_shader *s = kir_load("!target { kind = fragment_shader }\n!context { backend = gles }\n"
                                "define void @main() entrypoint {\nentry:\n  ret\n}\n",
                                &messages);
    ASSERT_TRUE(s) << messages;
    cmpbep_block *b = s->module->functions->function->cfg->entry;
    // Makes a fresh undefined operand in the entry block. Such operands give the builders nothing
    // to compute in advance, so their sequences stay visible in the print.
    auto value = [&](uint32_t kind, uint32_t code, uint32_t lanes) {
        return cmpbe_build_op0(s, b, CMPBE_OP_UNDEF, cmpbep_type_make(kind, code, lanes));
    };
    const uint32_t F = CMPBEP_TYPE_KIND_FLOAT, I = CMPBEP_TYPE_KIND_INT;
    cmpbep_node *h = value(F, CMPBEP_SIZE_CODE_16, 3), *x = value(F, CMPBEP_SIZE_CODE_32, 2);
    ASSERT_TRUE(h && x);
    /* The hyperbolic functions at 16 bits, with 16-bit constants. */
    for (auto build : {cmpbep_build_sinh, cmpbep_build_cosh, cmpbep_build_tanh, cmpbep_build_asinh, cmpbep_build_acosh,
                       cmpbep_build_atanh})
        ASSERT_TRUE(build(s, b, h));
    /* One value per statement: the print follows the order of building. */
    cmpbep_node *edge0 = value(F, CMPBEP_SIZE_CODE_32, 1);
    // C++ does not fix the order in which call arguments are evaluated. Two value() calls inside
    // one builder call could therefore print in either order and break the match with the stored
    // text.
    cmpbep_node *edge1 = value(F, CMPBEP_SIZE_CODE_32, 1);
    ASSERT_TRUE(cmpbep_build_smoothstep(s, b, edge0, edge1, x));
    cmpbep_node *i = value(I, CMPBEP_SIZE_CODE_32, 2);
    cmpbep_node *low = value(I, CMPBEP_SIZE_CODE_32, 2);
    cmpbep_node *high = value(I, CMPBEP_SIZE_CODE_32, 2);
    ASSERT_TRUE(cmpbep_build_clamp(s, b, 1, i, low, high));
    ASSERT_TRUE(cmpbep_build_min_max(s, b, 1, 0, x, x));
    ASSERT_TRUE(cmpbep_build_isnan(s, b, h));
    ASSERT_TRUE(cmpbep_build_fma(s, b, x, x, x));
    // The last argument selects the signed form: this call packs four lanes as unsigned, the next
    // one two lanes as signed.
    ASSERT_TRUE(cmpbep_build_pack_norm(s, b, value(F, CMPBEP_SIZE_CODE_16, 4), 0));
    ASSERT_TRUE(cmpbep_build_pack_norm(s, b, x, 1));
    ASSERT_TRUE(cmpbep_build_unpack_norm(s, b, value(I, CMPBEP_SIZE_CODE_32, 1), 1,
                                         cmpbep_type_make(I, CMPBEP_SIZE_CODE_8, 4)));
    ASSERT_TRUE(cmpbep_build_unpack_norm(s, b, value(I, CMPBEP_SIZE_CODE_32, 1), 0,
                                         cmpbep_type_make(I, CMPBEP_SIZE_CODE_16, 2)));
    cmpbep_node *pair = value(F, CMPBEP_SIZE_CODE_16, 2);
    ASSERT_TRUE(cmpbep_build_unpack_half(s, b, cmpbep_build_pack_half(s, b, pair)));
    EXPECT_EQ(ir_verify(s->module->functions->function), "");
    // The text covers the whole function, so adding, removing or reordering a builder call above
    // means that the stored text has to change with it.
    EXPECT_TRUE(kir_matches_golden(kir_print(s), "translate/tests/fixtures/math_sequences.golden.kir"));
    cmpbep_shader_destroy(s);
}

namespace {

/* Round to nearest, ties to even, as the packing functions round. */
double round_even(double x)
{
    // A tie goes to the even neighbour: 2.5 gives 2 * floor(1.75) = 2 and 3.5 gives 2 *
    // floor(2.25) = 4. It holds below zero too, where -2.5 gives -2. Other inputs take the plain
    // floor(x + 0.5).
    return x - floor(x) == 0.5 ? 2.0 * floor(x / 2.0 + 0.5) : floor(x + 0.5);
}

/* The GLSL ES formulas: packUnorm rounds clamp(c, 0, 1) * (2^n - 1),
 * packSnorm clamp(c, -1, 1) * (2^(n-1) - 1), into n-bit fields from the
 * first component up; the unpacks divide back (the signed ones clamped to
 * -1). */
uint32_t ref_pack(const float *c, uint32_t lanes, bool snorm)
{
    // Two lanes give 16-bit fields and four give 8-bit ones. A single lane must not be passed,
    // since the shifts by bits would then reach the full width of the word.
    const uint32_t bits = 32 / lanes;
    const double scale = snorm ? (double)((1u << (bits - 1)) - 1) : (double)((1u << bits) - 1);
    uint32_t out = 0;
    for (uint32_t i = 0; i < lanes; ++i) {
        /* The product in single precision, as the shader computes it. */
        const float v = snorm ? fminf(fmaxf(c[i], -1.0f), 1.0f) : fminf(fmaxf(c[i], 0.0f), 1.0f);
        const float product = v * (float)scale;
        const int64_t q = (int64_t)round_even(product);
        // The mask cuts a negative number to its two's complement field, so that its sign bits do
        // not spill into the lanes above. For the signed pair (0.5, -1.0), 16383.5 rounds to
        // 0x4000 and -32767 becomes 0x8001, which gives 0x80014000.
        out |= ((uint32_t)q & ((1u << bits) - 1)) << (bits * i);
    }
    return out;
}

float ref_unpack(uint32_t p, uint32_t lanes, uint32_t i, bool snorm)
{
    const uint32_t bits = 32 / lanes;
    const uint32_t field = (p >> (bits * i)) & ((1u << bits) - 1);
    if (!snorm)
        return (float)field / (float)((1u << bits) - 1);
    // Moving the field to the top of the word and back down spreads its sign bit: 0x81 in 8 bits
    // becomes -127 and divides to -1. 0x80 becomes -128, whose quotient lies just below -1, hence
    // the clamp.
    const int32_t s = (int32_t)(field << (32 - bits)) >> (32 - bits);
    return fmaxf((float)s / (float)((1u << (bits - 1)) - 1), -1.0f);
}

} // namespace

/* The packing built-ins run through the IR evaluator on seeded inputs
 * (inside and outside the range, ties of the rounding) against the
 * formulas, bit for bit for the packs; the unpacks within one rounding of
 * the division. */
TEST(build_math_packing, pack_and_unpack_follow_the_formulas)
{
    std::mt19937 rng(test_seed());
    std::uniform_real_distribution<float> wide(-1.5f, 1.5f);
    entry_stage stage("fragment_shader", 0x130000);
    ASSERT_TRUE(stage.shader);
    cmpbep_shader *sh = stage.shader;
    const cmpbe_type i32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);
    // Builds a function without parameters around the nodes that build() adds, returns their value
    // from it and evaluates it. The result is a node holding the lanes, or null on failure, so
    // callers test it before reading.
    auto evaluate = [&](cmpbe_type type, const std::function<cmpbep_node *(cmpbep_block *)> &build) {
        cmpbep_function *f = cmpbe_build_function(sh, 1, &type, "packing", 0, 0, nullptr);
        cmpbep_block *block = f ? cmpbe_build_block(sh, f) : nullptr;
        cmpbep_node *value = block ? build(block) : nullptr;
        EXPECT_TRUE(value && cmpbe_build_return(sh, block, 1, &value));
        cmpbep_node *results[1] = {};
        uint32_t not_finished = 1;
        std::string stopped;
        EXPECT_TRUE(f && cmpbep_eval_function(
                             sh, sh->arena, f, 1, results, 4096, &not_finished,
                             [](cmpbep_node *n, void *a) {
                                 /* FCLAMP and FDIV_FAST of 32-bit lanes, which the evaluator
                                  * leaves to its caller: max(x, low) then min with high, and
                                  * the quotient (the fast division is within an ulp of it). */
                                 const uint32_t lanes = cmpbep_type_vector_size(n->type);
                                 // The operand count also tells the two ops apart in the lane
                                 // loop: three means the clamp, two the division.
                                 const uint32_t count = n->op == CMPBE_OP_FCLAMP ? 3 : 2;
                                 if ((n->op == CMPBE_OP_FCLAMP || n->op == CMPBE_OP_FDIV_FAST) &&
                                     cmpbep_type_element_size_code(n->type) == CMPBEP_SIZE_CODE_32) {
                                     float v[3][16];
                                     for (uint32_t o = 0; o < count; ++o)
                                         memcpy(v[o], cmpbep_eval_value(cmpbep_node_get_operand(n, o)), 4 * lanes);
                                     // Writing over v[0] is fine because lane i reads nothing but
                                     // lane i of the operands.
                                     for (uint32_t i = 0; i < lanes; ++i)
                                         v[0][i] = count == 3 ? fminf(fmaxf(v[0][i], v[1][i]), v[2][i]) : v[0][i] / v[1][i];
                                     memcpy(cmpbep_eval_value(n), v[0], 4 * lanes);
                                     return 1;
                                 }
                                 *static_cast<std::string *>(a) = cmpbep_op_token(n->op);
                                 // Refuses the op, after leaving its name in stopped for the
                                 // failure message.
                                 return 0;
                             },
                             &stopped, nullptr, nullptr));
        EXPECT_FALSE(not_finished) << "stopped at " << stopped;
        return results[0];
    };
    for (int round = 0; round < 200; ++round) {
        for (uint32_t lanes : {2u, 4u}) {
            for (bool snorm : {false, true}) {
                float c[4];
                for (float &v : c)
                    v = wide(rng);
                /* Ties of the rounding and the range's ends. */
                if (round == 0) {
                    // In the unsigned case the scaled value is exactly 0.5, which must round to
                    // the even 0; rounding halves upwards would give 1. The signed scales are
                    // about half as large, so there it is no tie.
                    c[0] = 0.5f / (lanes == 2 ? 65535.0f : 255.0f);
                    c[1] = snorm ? -1.0f : 1.0f;
                }
                uint32_t words[4];
                for (uint32_t i = 0; i < 4; ++i)
                    words[i] = f32_bits(c[i]);
                const cmpbe_type vec = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, lanes);
                const cmpbep_node *packed = evaluate(i32, [&](cmpbep_block *block) {
                    return cmpbep_build_pack_norm(sh, block, cmpbep_node_new_const_u32(sh, block, vec, lanes, words),
                                                  snorm);
                });
                ASSERT_TRUE(packed);
                const uint32_t want = ref_pack(c, lanes, snorm);
                EXPECT_EQ((uint32_t)cmpbep_node_const_lane_bits(packed, 0), want)
                    << lanes << (snorm ? " snorm " : " unorm ") << c[0] << " " << c[1] << " seed " << test_seed();
                const uint32_t p = rng();
                // The lane type tells the unpack how wide the fields are: two of 16 bits or four
                // of 8 bits, filling the word either way.
                const cmpbe_type lane_type = cmpbep_type_make(CMPBEP_TYPE_KIND_INT,
                                                              lanes == 2 ? CMPBEP_SIZE_CODE_16 : CMPBEP_SIZE_CODE_8, lanes);
                const cmpbep_node *unpacked = evaluate(vec, [&](cmpbep_block *block) {
                    return cmpbep_build_unpack_norm(sh, block, cmpbep_node_new_const_u32(sh, block, i32, 1, &p),
                                                    snorm, lane_type);
                });
                ASSERT_TRUE(unpacked);
                for (uint32_t i = 0; i < lanes; ++i) {
                    float got;
                    const uint32_t bits = (uint32_t)cmpbep_node_const_lane_bits(unpacked, i);
                    memcpy(&got, &bits, 4);
                    // The tolerance is about 2^-23, the spacing of floats just above 1.0, and the
                    // unpacked values stay within -1 to 1.
                    EXPECT_NEAR(got, ref_unpack(p, lanes, i, snorm), 1.2e-7f)
                        << lanes << (snorm ? " snorm " : " unorm ") << std::hex << p << " lane " << i;
                }
            }
        }
    }
}
