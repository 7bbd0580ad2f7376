/* Varying loads and their mode words, the interpolation forms at an
 * offset or a sample with their encodings, and the fragment system
 * values, as checks of the built nodes and golden prints. */
#include <string>

#include "cmpbe/ir/zuno_cmpbe_build.h"
#include "cmpbe/llvm/zuno_cmpbe_hw_rev.h"
#include "cmpbe/tests/ir_test_util.h"
#include "cmpbe/tests/irtext_test_util.h"
#include "cmpbe/translate/zuno_cmpbe_translate.h"

namespace {

// Builds varying loads and fragment system values straight into a small hand-written fragment
// shader and checks the nodes that come back. Each test makes a fresh stage, sets the hardware
// revision or stage flags it depends on, and then calls the builders on the stage's entry block.
// Single loads are checked by their op and by constant operands read through constant_operand;
// larger groups are printed through stage::print, which verifies the function first, and compared
// with a golden. Options must be set before the build calls, since the expected words depend on
// them.
const cmpbe_type F32 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 1);
const cmpbe_type F32X4 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 4);
const cmpbe_type I16 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_16, 1);
const cmpbe_type I32 = cmpbep_type_make(CMPBEP_TYPE_KIND_INT, CMPBEP_SIZE_CODE_32, 1);

/* A revision with or without hardware feature `feature`. */
uint32_t revision(uint32_t feature, bool with)
{
    // The first revision in the list whose answer matches is taken, so tests name a feature and
    // stay free of revision numbers.
    for (uint32_t rev : {0x0c0000u, 0x0d0000u, 0x0e0000u, 0x0f0000u, 0x100000u, 0x110000u, 0x120000u, 0x130000u,
                         0x140000u, 0x150000u})
        if ((cmpbe_hw_has_feature(rev, feature) != 0) == with)
            return rev;
    // This failure does not stop the caller: the test goes on with revision 0, and later
    // mismatches may only follow from this one.
    ADD_FAILURE() << "no revision " << (with ? "with" : "without") << " feature " << feature;
    return 0;
}

/* A fragment stage with an input address %2 and a 32-bit parameter %1. */
struct stage {
    // Owned by the stage and destroyed with it; the block, parameter and address below point into
    // it and must not be used after the stage is gone.
    cmpbep_shader *shader = nullptr;
    cmpbep_block *block = nullptr;
    cmpbep_node *param = nullptr, *address = nullptr;

    stage()
    {
        std::string messages;
        shader = kir_load("!target { kind = fragment_shader }\n!context { backend = gles }\n"
                          "@in = addrspace(_attribute_secondary), size(16), align(16)\n"
                          "define void @main(i32) entrypoint {\nentry:\n  %1 = getparam i32 0\n"
                          "  %2 = addr_of p32 addrspace(_attribute_secondary) @in\n  ret\n}\n",
                          &messages);
        // The fatal ASSERT macros return from the function and cannot be used in a constructor, so
        // a load failure is only recorded here and the pointers stay null. Each test therefore
        // asserts the shader before using the stage.
        EXPECT_TRUE(shader) << messages;
        if (!shader)
            return;
        cmpbep_function *f = shader->module->functions->function;
        block = f->cfg->entry;
        param = f->getparams[0];
        // The address is found by its op, which works because the text above holds a single
        // addr_of.
        for (cmpbep_node *n = block->head; n; n = n->next)
            if (n->op == CMPBE_OP_ADDR_OF)
                address = n;
    }
    ~stage() { cmpbep_shader_destroy(shader); }
    cmpbe_options *options() { return cmpbep_shader_get_options(shader); }
    std::string print()
    {
        // A verifier message fails the test without ending it, so the print is still made and
        // compared.
        EXPECT_EQ(ir_verify(shader->module->functions->function), "");
        return kir_print(shader);
    }
};

/* The constant value of operand `i` of `n`, or ~0 when it is none. */
uint64_t constant_operand(const cmpbep_node *n, uint32_t i)
{
    const cmpbep_node *c = n ? cmpbep_node_get_operand(n, i) : nullptr;
    // The fallback has all 64 bits set, so it can equal none of the words expected here, and a
    // missing node or a computed operand fails the comparison.
    return c && c->op == CMPBE_OP_CONSTANT ? cmpbep_node_const_lane_bits(c, 0) : ~0ull;
}

} // namespace

TEST(build_varying, mode_words_by_qualifier_sampling_and_hardware)
{
    struct mode_case {
        uint32_t interpolation, storage;
        bool per_sample, feature50;
        uint32_t word;
    };
    const uint32_t SMOOTH = CMPBEP_INTERP_SMOOTH, FLAT = CMPBEP_INTERP_FLAT, NOPERSP = CMPBEP_INTERP_NOPERSPECTIVE;
    const uint32_t CENTROID = CMPBEP_STORAGE_CENTROID, SAMPLE = CMPBEP_STORAGE_SAMPLE;
    // The words are sums: 0x10 for smooth, 0x18 for flat, 0 for no perspective, plus 0x20 for
    // centroid or 0x40 for sample. Smooth with sample storage is 0x10 + 0x40 = 0x50. A flat input
    // gets 0x40 from its own sample qualifier (0x58), but not from feature 50 (0x18).
    static const mode_case cases[] = {
        {SMOOTH, 0, false, false, 0x10},  {FLAT, 0, false, false, 0x18},        {NOPERSP, 0, false, false, 0x00},
        {SMOOTH, CENTROID, false, false, 0x30}, {FLAT, CENTROID, false, false, 0x38},
        {NOPERSP, CENTROID, true, true, 0x20}, /* centroid wins over sampling */
        {SMOOTH, SAMPLE, false, false, 0x50}, {FLAT, SAMPLE, false, false, 0x58}, {NOPERSP, SAMPLE, false, false, 0x40},
        {SMOOTH, 0, true, false, 0x50},   /* per-sample shading forced */
        {SMOOTH, 0, false, true, 0x50},   /* hardware that shades per sample */
        {NOPERSP, 0, false, true, 0x40},  {FLAT, 0, false, true, 0x18}, /* a flat input has no position */
        {7, 0, false, false, 0x10},       /* any other qualifier is smooth */
    };
    for (const mode_case &c : cases) {
        stage s;
        ASSERT_TRUE(s.shader);
        // Set before the load is built, because the mode word is already a constant operand of the
        // node the builder returns.
        s.options()->hw_rev = revision(50, c.feature50);
        cmpbep_node *n = cmpbep_build_varying_load(s.shader, s.block, F32, 0, c.interpolation, c.storage, s.address,
                                                   nullptr, c.per_sample);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->op, CMPBE_OP_FLD_VAR);
        EXPECT_EQ(constant_operand(n, 1), c.word)
            << "qualifier " << c.interpolation << " storage " << c.storage << (c.per_sample ? " per sample" : "")
            << (c.feature50 ? " feature 50" : "");
    }
}

TEST(build_varying, load_shapes_print_as_their_goldens)
{
    // Feature 50 changes the mode words of the same calls, so each setting has its own golden.
    for (const bool feature50 : {false, true}) {
        stage s;
        ASSERT_TRUE(s.shader);
        s.options()->hw_rev = revision(50, feature50);
        cmpbep_node *extra = cmpbep_node_new_const_int(s.shader, s.block, 0x30000, 1, CMPBEP_SIZE_CODE_32);
        ASSERT_TRUE(cmpbep_build_varying_load(s.shader, s.block, F32X4, 0, 0, 0, s.address, nullptr, 0));
        ASSERT_TRUE(cmpbep_build_varying_load(s.shader, s.block, I16, 1, 2, 0, s.address, nullptr, 0));
        ASSERT_TRUE(cmpbep_build_varying_load(s.shader, s.block, I32, 0, 0, 3, s.address, extra, 0));
        ASSERT_TRUE(cmpbep_build_centroid_load(s.shader, s.block, I16, 2, s.address));
        ASSERT_TRUE(cmpbep_build_discard(s.shader, s.block, 1, nullptr, 5, 5));
        ASSERT_TRUE(cmpbep_build_discard(s.shader, s.block, 0, nullptr, 1, 2));
        ASSERT_TRUE(cmpbep_build_sample_mode_constant(s.shader, s.block));
        // One print covers all the calls above, so adding or changing one affects both goldens.
        EXPECT_TRUE(kir_matches_golden(s.print(), feature50 ? "translate/tests/fixtures/varying_loads_feature50.golden.kir"
                                                            : "translate/tests/fixtures/varying_loads.golden.kir"));
    }
}

TEST(build_varying, interpolation_at_an_offset_or_a_sample)
{
    stage s;
    ASSERT_TRUE(s.shader);
    // Needed before the builds: an encoding left as a computation would make constant_operand
    // return ~0 and fail the word checks.
    s.shader->ir_stage_flags |= CMPBEP_IR_AFTER_EXPAND; /* fold the constant encodings */
    struct offset_case {
        double x, y;
        uint64_t word;
    };
    // Each coordinate is stored as (value + 0.5) * 256, x in the low half and y in the high half.
    // For -0.25, 0.125 that is 64 = 0x40 and 160 = 0xa0, giving 0x00a00040.
    static const offset_case offsets[] = {
        {0.0, 0.0, 0x00800080}, {0.5, -0.5, 0x00000100}, {-0.25, 0.125, 0x00a00040},
    };
    for (const offset_case &c : offsets) {
        const uint32_t lanes[2] = {cmpbe_double_to_fp32_bits(s.shader, c.x), cmpbe_double_to_fp32_bits(s.shader, c.y)};
        cmpbep_node *position = cmpbep_node_new_const_u32(
            s.shader, s.block, cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 2), 2, lanes);
        ASSERT_TRUE(position);
        cmpbep_node *n = cmpbep_build_varying_load_explicit(s.shader, s.block, F32, 0, s.address, position, 0);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->op, CMPBE_OP_KTN_FLD_VAR_EXPLICIT);
        // 16 is 0x10, the plain smooth word; the position travels separately in operand 2.
        EXPECT_EQ(constant_operand(n, 1), 16u);
        EXPECT_EQ(constant_operand(n, 2), c.word) << c.x << ", " << c.y;
    }
    cmpbep_node *three = cmpbep_node_new_const_int(s.shader, s.block, 3, 1, CMPBEP_SIZE_CODE_16);
    cmpbep_node *n = cmpbep_build_varying_load_sample(s.shader, s.block, F32, CMPBEP_INTERP_NOPERSPECTIVE, s.address,
                                                      three);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->op, CMPBE_OP_KTN_FLD_VAR_SAMPLE);
    // The mode word is that of no perspective alone, without the 0x40 sample bit, as the sample
    // number has its own operand.
    EXPECT_EQ(constant_operand(n, 1), 0u);
    // The sample number sits in the high half: 3 << 16 = 0x30000, even though it was passed as a
    // 16-bit constant.
    EXPECT_EQ(constant_operand(n, 2), 0x30000u);
    /* A flat input is read as it is; the offset or sample is not used. */
    for (cmpbep_node *flat : {cmpbep_build_varying_load_explicit(s.shader, s.block, F32, CMPBEP_INTERP_FLAT, s.address,
                                                                 s.param, 1),
                              cmpbep_build_varying_load_sample(s.shader, s.block, F32, CMPBEP_INTERP_FLAT, s.address,
                                                               s.param)}) {
        // Both calls pass the integer parameter as position or sample, and must still give an
        // ordinary load with the flat word.
        ASSERT_TRUE(flat);
        EXPECT_EQ(flat->op, CMPBE_OP_FLD_VAR);
        EXPECT_EQ(constant_operand(flat, 1), 0x18u);
    }
}

TEST(build_varying, fragment_system_values_print_as_their_golden)
{
    stage s;
    ASSERT_TRUE(s.shader);
    const cmpbe_type f32x2 = cmpbep_type_make(CMPBEP_TYPE_KIND_FLOAT, CMPBEP_SIZE_CODE_32, 2);
    // An undefined offset, like the parameter used as the sample below, has no known value, so the
    // golden covers encodings that cannot be checked as constant words.
    cmpbep_node *offset = cmpbe_build_op0(s.shader, s.block, CMPBE_OP_UNDEF, f32x2);
    ASSERT_TRUE(offset);
    ASSERT_TRUE(cmpbep_essl2ir_build_r60(s.shader, s.block));
    ASSERT_TRUE(cmpbep_build_coverage_mask(s.shader, s.block));
    ASSERT_TRUE(cmpbep_build_sample_position(s.shader, s.block));
    ASSERT_TRUE(cmpbep_build_fragment_primitive_id(s.shader, s.block));
    ASSERT_TRUE(cmpbep_build_varying_load_explicit(s.shader, s.block, F32X4, 0, s.address, offset, 1));
    ASSERT_TRUE(cmpbep_build_varying_load_sample(s.shader, s.block, F32X4, 0, s.address, s.param));
    // No revision is set in this test, so the print depends on the options the shader was loaded
    // with.
    EXPECT_TRUE(kir_matches_golden(s.print(), "translate/tests/fixtures/fragment_system_values.golden.kir"));
}
