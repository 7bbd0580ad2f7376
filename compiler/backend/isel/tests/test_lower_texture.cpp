/* Texture operations as the target's texture nodes: the short 2D and cube
 * forms, the general form's word (write mask, image and sampler indices in
 * the word or as operands), the extra operands counted into the node kind,
 * the wide forms behind a register extract, and the refusals. */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "compiler/backend/isel/tests/isel_test_util.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

namespace {

/* Descriptor words by their fields: f bits 12-14, g bit 17, the source
 * bits 18-19, s bits 20-22. */
constexpr uint32_t descriptor(uint32_t f, uint32_t source, uint32_t s, uint32_t g = 0)
{
    return f << 12 | g << 17 | source << 18 | s << 20;
}

struct texture_dag : kestrin_dag_fixture {
    SDValue c0, c1;
    texture_dag() : c0(value(MVT::f32)), c1(value(MVT::f32)) {}

    /* llvm.kestrin.texture of result `vt`: sampler and image either
     * constants (below 128) or opaque values (128), then the extras. */
    SDValue texture(EVT vt, uint32_t word, uint64_t sampler, uint64_t image, ArrayRef<SDValue> extras)
    {
        SmallVector<SDValue, 12> ops = { dag->getTargetConstant(KestrinIntrinsic::kestrin_texture, dl, MVT::i64), c0,
                                         c1, dag->getConstant(word, dl, MVT::i32) };
        ops.push_back(sampler < 128 ? dag->getConstant(sampler, dl, MVT::i32) : value(MVT::i32));
        ops.push_back(image < 128 ? dag->getConstant(image, dl, MVT::i32) : value(MVT::i32));
        ops.append(extras.begin(), extras.end());
        return lower(node(ISD::INTRINSIC_WO_CHAIN, vt, ops));
    }
};

uint64_t constant_of(SDValue v)
{
    return cast<ConstantSDNode>(v)->getZExtValue();
}

} // namespace

TEST(kestrin_lower_texture, the_word_names_its_indices_and_write_mask)
{
    struct word_case {
        uint64_t image, sampler;
        uint32_t index_bits;
        unsigned operands; /* bit 0 the sampler, bit 1 the image */
    } cases[] = {
        { 3, 3, 0x03C, 0 },   { 2, 128, 0x02E, 1 }, { 2, 20, 0x02E, 1 }, { 2, 5, 0x825, 0 },
        { 128, 4, 0x04D, 2 }, { 128, 128, 0x00F, 3 }, { 127, 15, 0xFFF, 0 },
    };
    for (const word_case &c : cases) {
        unsigned operands = 9;
        const uint32_t w = kestrinTextureWord(0, MVT::v4f32, c.image, c.sampler, operands);
        EXPECT_EQ(w & 0xFFF, c.index_bits) << c.image << " " << c.sampler;
        EXPECT_EQ(operands, c.operands) << c.image << " " << c.sampler;
    }
    struct mask_case {
        MVT vt;
        uint32_t mask;
    } masks[] = { { MVT::f32, 0x1 }, { MVT::v2f32, 0x3 }, { MVT::v4f16, 0xF }, { MVT::v4f32, 0xF } };
    for (const mask_case &m : masks) {
        unsigned operands = 0;
        EXPECT_EQ(kestrinTextureWord(0xFFFFFFFFu, m.vt, 0, 0, operands), 0x0F7FF000u | m.mask << 28 | 0xC)
            << EVT(m.vt).getEVTString();
    }
}

TEST(kestrin_lower_texture, general_forms_count_their_extra_operands)
{
    texture_dag fx;
    ASSERT_TRUE(fx.dag);
    /* f = 0, both indices 3, no extras: TEXC over the coordinates, the word
     * and the descriptor. */
    SDValue plain = fx.texture(MVT::v4f32, 0, 3, 3, {});
    ASSERT_EQ(plain.getOpcode(), KestrinISD::TEXC);
    ASSERT_EQ(plain.getNumOperands(), 4u);
    EXPECT_EQ(plain.getOperand(0), fx.c0);
    EXPECT_EQ(constant_of(plain.getOperand(2)) & 0xFF, 0x3Cu);
    EXPECT_EQ(constant_of(plain.getOperand(3)), 0u);

    /* Both indices as operands: the word ends in 0xF, sampler then image
     * before the descriptor. */
    SDValue dynamic = fx.texture(MVT::v4f32, 0, 128, 128, {});
    ASSERT_EQ(dynamic.getOpcode(), KestrinISD::TEXC2);
    EXPECT_EQ(constant_of(dynamic.getOperand(2)) & 0xFFF, 0xFu);

    /* A sampled 2D array read of the OpenCL image lowering: one extra (the
     * layer), then the sampler and the image. */
    const uint32_t array = 74085392;
    SDValue layer = fx.value(MVT::i32);
    SDValue read = fx.texture(MVT::v4f32, array, 128, 128, { layer });
    ASSERT_EQ(read.getOpcode(), KestrinISD::TEXC3);
    ASSERT_EQ(read.getNumOperands(), 7u);
    EXPECT_EQ(constant_of(read.getOperand(2)), (array & 0x0F7FF000u) | 0xF000000Fu);
    EXPECT_EQ(read.getOperand(3), layer);
    EXPECT_EQ(constant_of(read.getOperand(6)), array);

    /* Five extras: the wide node and the result's registers out of it. */
    SmallVector<SDValue, 8> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(fx.value(MVT::i32));
    SDValue wide = fx.texture(MVT::v4f32, 0, 0, 0, five);
    ASSERT_EQ(wide.getOpcode(), KestrinISD::EXTRACT_REGISTER);
    EXPECT_EQ(wide.getValueType(), MVT::v4f32);
    EXPECT_EQ(wide.getOperand(0).getOpcode(), KestrinISD::TEXC5);
    EXPECT_EQ(wide.getOperand(0).getValueType(), MVT::Untyped);
    EXPECT_EQ(constant_of(wide.getOperand(1)), unsigned(Kestrin::subreg_0_subreg_1_subreg_2_subreg_3));
    EXPECT_TRUE(fx.errors.empty());
}

TEST(kestrin_lower_texture, short_forms_and_the_packed_coordinate)
{
    texture_dag fx;
    ASSERT_TRUE(fx.dag);
    SDValue nolod = fx.texture(MVT::v4f32, descriptor(7, 2, 6), 2, 1, {});
    EXPECT_EQ(nolod.getOpcode(), KestrinISD::TEXS_2D_NOLOD);
    SDValue lod = fx.texture(MVT::v4f16, descriptor(7, 2, 7), 7, 7, { fx.value(MVT::f32) });
    EXPECT_EQ(lod.getOpcode(), KestrinISD::TEXS_2D);
    /* An index above 7, a set g bit or a scalar result: the general form. */
    EXPECT_EQ(fx.texture(MVT::v4f32, descriptor(7, 2, 6), 8, 1, {}).getOpcode(), KestrinISD::TEXC);
    EXPECT_EQ(fx.texture(MVT::v4f32, descriptor(7, 2, 6, 1), 1, 1, {}).getOpcode(), KestrinISD::TEXC);
    EXPECT_EQ(fx.texture(MVT::f32, descriptor(7, 2, 6), 1, 1, {}).getOpcode(), KestrinISD::TEXC);

    /* The cube form takes its third coordinate from the first extra. */
    SDValue z = fx.value(MVT::f32);
    SDValue cube = fx.texture(MVT::v4f32, descriptor(7, 0, 7), 1, 2, { z });
    ASSERT_EQ(cube.getOpcode(), KestrinISD::TEXS_CUBE);
    EXPECT_EQ(cube.getOperand(2), z);
    /* Without one there is no cube form (it would read past the operands),
     * nor a packed coordinate: the general form of the two coordinates. */
    SDValue bare = fx.texture(MVT::v4f32, descriptor(7, 0, 7), 1, 2, {});
    ASSERT_EQ(bare.getOpcode(), KestrinISD::TEXC);
    EXPECT_EQ(bare.getOperand(0), fx.c0);

    /* From the coordinates (source 0) but not a short form: a sample
     * (f = 7) and a gradient descriptor of the quad's derivatives (f = 5).
     * The last extra (the face word) gives the first coordinate's top three
     * bits, where the face is read, and the coordinate keeps its low 29. */
    SDValue t = fx.value(MVT::i32);
    /* Register casts of one operand wrap the values on the way. */
    auto unwrap = [](SDValue v) {
        while (v.getNumOperands() == 1 && v.getOpcode() != ISD::OR && v.getOpcode() != ISD::AND)
            v = v.getOperand(0);
        return v;
    };
    auto reaches = [](SDValue v, SDValue target) {
        for (;; v = v.getOperand(0))
            if (v == target || v.getNumOperands() != 1)
                return v == target;
    };
    auto masked = [&](SDValue v, uint64_t mask, SDValue target) {
        v = unwrap(v);
        return v.getOpcode() == ISD::AND && isa<ConstantSDNode>(v.getOperand(1)) &&
               constant_of(v.getOperand(1)) == mask && reaches(v.getOperand(0), target);
    };
    for (const uint32_t word : { descriptor(7, 0, 5), descriptor(5, 0, 7) }) {
        SCOPED_TRACE(word);
        SDValue packed = fx.texture(MVT::v4f32, word, 0, 0, { t });
        ASSERT_EQ(packed.getOpcode(), KestrinISD::TEXC);
        SDValue first = packed.getOperand(0);
        EXPECT_NE(first, fx.c0);
        EXPECT_EQ(first.getValueType(), MVT::f32);
        SDValue merged = unwrap(first);
        ASSERT_EQ(merged.getOpcode(), ISD::OR);
        bool face_on_top = false, coordinate_below = false;
        for (unsigned k = 0; k < 2; ++k) {
            face_on_top |= masked(merged.getOperand(k), 0xE0000000u, t);
            coordinate_below |= masked(merged.getOperand(k), 0x1FFFFFFFu, fx.c0);
        }
        EXPECT_TRUE(face_on_top);
        EXPECT_TRUE(coordinate_below);
    }
    /* A 1D array: the layer above bit 29 of the last extra joins the first
     * extra as its high half. */
    SDValue layered = fx.texture(MVT::v4f32, descriptor(6, 0, 1), 0, 0, { fx.value(MVT::i32), t });
    ASSERT_EQ(layered.getOpcode(), KestrinISD::TEXC1);
    EXPECT_NE(layered.getOperand(3), t);
    EXPECT_TRUE(fx.errors.empty());
}

TEST(kestrin_lower_texture, refused_operations_fail_the_compile)
{
    /* Six extras and the sampler are seven; seven and both indices nine,
     * which would be dropped; a descriptor that is not a constant cannot
     * be encoded. */
    texture_dag fx;
    ASSERT_TRUE(fx.dag);
    SmallVector<SDValue, 8> seven;
    for (int i = 0; i < 7; ++i)
        seven.push_back(fx.value(MVT::i32));
    SDValue seventh = fx.texture(MVT::v4f32, 0, 128, 3, ArrayRef<SDValue>(seven).drop_back());
    EXPECT_EQ(seventh.getOperand(0).getOpcode(), KestrinISD::TEXC7);
    EXPECT_TRUE(fx.errors.empty());
    SDValue eighth = fx.texture(MVT::v4f32, 0, 128, 128, seven);
    EXPECT_TRUE(eighth.isUndef());
    ASSERT_FALSE(fx.errors.empty());
    EXPECT_NE(fx.errors.back().find("at most seven extra operands, not 9"), std::string::npos) << fx.errors.back();
    fx.errors.clear();

    SDValue ops[] = { fx.dag->getTargetConstant(KestrinIntrinsic::kestrin_texture, fx.dl, MVT::i64), fx.c0, fx.c1,
                      fx.value(MVT::i32), fx.value(MVT::i32), fx.value(MVT::i32) };
    EXPECT_TRUE(fx.lower(fx.node(ISD::INTRINSIC_WO_CHAIN, MVT::v4f32, ops)).isUndef());
    ASSERT_FALSE(fx.errors.empty());
    EXPECT_NE(fx.errors.back().find("constant descriptor word"), std::string::npos) << fx.errors.back();
}

/* The cross-lane read's control word becomes its modifier list (lane
 * group, inactive value, operation), the write mask its lane group; GPUs
 * without lane masks take the plain nodes. The YUV transform's two FAU
 * words must both exist. */
TEST(kestrin_lower_intrinsics, lane_words_and_the_yuv_uniforms)
{
    struct clper_case {
        uint32_t control;
        uint64_t list;
    };
    const clper_case clper_cases[] = {
        { 0, 0xC6A520 },                          /* subgroup2, zero */
        { (1 << 3) | (15 << 6) | 1, 0xC2B4A630 }, /* subgroup4, v2inf, xor */
        { (2 << 3) | (3 << 6) | 5, 0x9CB3A730 },  /* subgroup8, v2i1, shift */
    };
    kestrin_dag_fixture fx("__entry_main", "kestrin---qcf2", "kq5");
    ASSERT_TRUE(fx.subtarget().hasIsaImplementsInstructionsWarpLaneMask());
    SDValue x = fx.value(MVT::f32), lane = fx.value(MVT::i32);
    auto intrinsic = [&](kestrin_dag_fixture &f, unsigned id, EVT vt, ArrayRef<SDValue> args) {
        SmallVector<SDValue, 6> ops = { f.dag->getTargetConstant(id, f.dl, MVT::i64) };
        ops.append(args.begin(), args.end());
        return f.lower(f.node(ISD::INTRINSIC_WO_CHAIN, vt, ops));
    };
    for (const clper_case &c : clper_cases) {
        SDValue r = intrinsic(fx, KestrinIntrinsic::kestrin_clper, MVT::f32,
                              { x, lane, fx.dag->getConstant(c.control, fx.dl, MVT::i32) });
        ASSERT_EQ(r.getOpcode(), KestrinISD::CLPER_SUBGROUP) << c.control;
        EXPECT_EQ(constant_of(r.getOperand(2)), c.list) << std::hex << c.control;
    }
    SDValue w = fx.value(MVT::i32);
    SDValue r = intrinsic(fx, KestrinIntrinsic::kestrin_wmask, MVT::i32, { w, fx.dag->getConstant(5, fx.dl, MVT::i32) });
    ASSERT_EQ(r.getOpcode(), KestrinISD::WMASK_SUBGROUP);
    EXPECT_EQ(constant_of(r.getOperand(1)), 1u);
    EXPECT_EQ(constant_of(r.getOperand(2)), 166u * 256 + 16);

    kestrin_dag_fixture plain("__entry_main", "kestrin---qcf2", "kq1");
    ASSERT_FALSE(plain.subtarget().hasIsaImplementsInstructionsWarpLaneMask());
    r = intrinsic(plain, KestrinIntrinsic::kestrin_clper, MVT::f32,
                  { plain.value(MVT::f32), plain.value(MVT::i32), plain.dag->getConstant(9, plain.dl, MVT::i32) });
    EXPECT_EQ(r.getOpcode(), KestrinISD::CLPER);
    EXPECT_EQ(r.getNumOperands(), 2u);

    /* Word 8 << 3 reads u8 and u9 (both halves of each, as 32-bit words);
     * the sample's alpha passes through. 127 << 3 would read past u127. */
    SDValue yuv = fx.value(MVT::v4f16);
    r = intrinsic(fx, KestrinIntrinsic::kestrin_yuv_fast_transform, MVT::v4f16,
                  { yuv, fx.dag->getConstant(8 << 3, fx.dl, MVT::i32) });
    ASSERT_EQ(r.getOpcode(), ISD::BUILD_VECTOR);
    ASSERT_EQ(r.getNumOperands(), 4u);
    EXPECT_EQ(r.getOperand(3).getOpcode(), ISD::EXTRACT_VECTOR_ELT);
    EXPECT_EQ(r.getOperand(3).getOperand(0), yuv);
    EXPECT_EQ(constant_of(r.getOperand(3).getOperand(1)), 3u);
    std::set<std::pair<std::string, uint64_t>> words;
    std::vector<SDNode *> pending = { r.getNode() };
    std::set<SDNode *> seen;
    while (!pending.empty()) {
        SDNode *n = pending.back();
        pending.pop_back();
        if (!seen.insert(n).second)
            continue;
        if (n->getOpcode() == KestrinISD::FAU_RAM_ARG) {
            EXPECT_EQ(n->getValueType(0), MVT::i32);
            words.insert({ cast<ExternalSymbolSDNode>(n->getOperand(0))->getSymbol(), constant_of(n->getOperand(1)) });
            continue;
        }
        for (const SDValue &op : n->op_values())
            pending.push_back(op.getNode());
    }
    const std::set<std::pair<std::string, uint64_t>> read = { { "u8", 1 }, { "u8", 2 }, { "u9", 1 }, { "u9", 2 } };
    EXPECT_EQ(words, read);
    EXPECT_TRUE(fx.errors.empty());
    EXPECT_TRUE(intrinsic(fx, KestrinIntrinsic::kestrin_yuv_fast_transform, MVT::v4f16,
                          { yuv, fx.dag->getConstant(127 << 3, fx.dl, MVT::i32) })
                    .isUndef());
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors.back().find("127 and 128 are beyond the 128 fast-access uniform words"), std::string::npos)
        << fx.errors.back();
}

/* Derivatives: kept for the delta instruction; without it the difference
 * of two reads within the quad, the lane groups named when the GPU has
 * lane masks (a fine y read across, negated on the quad's upper row),
 * and a half read through its 32-bit register and seen as a half again. */
TEST(kestrin_lower_intrinsics, derivatives_read_within_the_quad)
{
    using namespace KestrinIntrinsic;
    auto delta = [](kestrin_dag_fixture &f, unsigned id, SDValue x) {
        return f.lower(f.node(ISD::INTRINSIC_WO_CHAIN, x.getValueType(),
                              { f.dag->getTargetConstant(id, f.dl, MVT::i64), x }));
    };
    /* The read's source through a retype, its lane constant (or -1). */
    auto lane_of = [](SDValue read) {
        const auto *c = dyn_cast<ConstantSDNode>(read.getOperand(1));
        return c ? int64_t(c->getZExtValue()) : -1;
    };

    kestrin_dag_fixture with_delta("__entry_main", "kestrin---qcf2", "kq1");
    ASSERT_TRUE(with_delta.subtarget().hasIsaImplementsInstructionDelta());
    EXPECT_FALSE(delta(with_delta, kestrin_delta_x_fine, with_delta.value(MVT::f32)).getNode());

    kestrin_dag_fixture plain("__entry_main", "kestrin---qcf2", "kq4");
    ASSERT_FALSE(plain.subtarget().hasIsaImplementsInstructionDelta());
    ASSERT_FALSE(plain.subtarget().hasIsaImplementsInstructionsWarpLaneMask());
    SDValue h = plain.value(MVT::f16);
    SDValue r = delta(plain, kestrin_delta_y_coarse, h);
    ASSERT_EQ(r.getOpcode(), ISD::FSUB);
    EXPECT_EQ(r.getValueType(), EVT(MVT::f16));
    for (unsigned k = 0; k < 2; ++k) {
        SDValue seen = r.getOperand(k);
        ASSERT_EQ(seen.getOpcode(), KestrinISD::PROPAGATE_REGISTER);
        SDValue read = seen.getOperand(0);
        ASSERT_EQ(read.getOpcode(), KestrinISD::CLPER);
        EXPECT_EQ(read.getValueType(), EVT(MVT::f32));
        EXPECT_EQ(read.getOperand(0).getOpcode(), KestrinISD::PROPAGATE_REGISTER);
        EXPECT_EQ(read.getOperand(0).getOperand(0), h);
        EXPECT_EQ(lane_of(read), k ? 0 : 2);
    }
    SDValue x = plain.value(MVT::f32);
    r = delta(plain, kestrin_delta_y_fine, x);
    ASSERT_EQ(r.getOpcode(), ISD::FSUB);
    EXPECT_EQ(r.getOperand(0).getOpcode(), KestrinISD::CLPER);
    EXPECT_EQ(r.getOperand(0).getOperand(0), x);
    EXPECT_EQ(r.getOperand(0).getOperand(1).getOpcode(), ISD::OR);
    EXPECT_EQ(r.getOperand(1).getOperand(1).getOpcode(), ISD::AND);
    EXPECT_EQ(cast<ConstantSDNode>(r.getOperand(1).getOperand(1).getOperand(1))->getZExtValue(), ~2u);

    kestrin_dag_fixture masks("__entry_main", "kestrin---qcf2", "kq5");
    ASSERT_FALSE(masks.subtarget().hasIsaImplementsInstructionDelta());
    ASSERT_TRUE(masks.subtarget().hasIsaImplementsInstructionsWarpLaneMask());
    x = masks.value(MVT::f32);
    struct list_case {
        unsigned id;
        int64_t lanes[2];
        uint64_t list; /* subgroup2 0xA5, subgroup4 0xA6, zero 0xC6 */
    } lists[] = { { kestrin_delta_x_coarse, { 1, 0 }, 0xC6A620 },
                  { kestrin_delta_y_coarse, { 2, 0 }, 0xC6A620 },
                  { kestrin_delta_x_fine, { 1, 0 }, 0xC6A520 } };
    for (const list_case &c : lists) {
        r = delta(masks, c.id, x);
        ASSERT_EQ(r.getOpcode(), ISD::FSUB) << c.id;
        for (unsigned k = 0; k < 2; ++k) {
            ASSERT_EQ(r.getOperand(k).getOpcode(), KestrinISD::CLPER_SUBGROUP) << c.id;
            EXPECT_EQ(lane_of(r.getOperand(k)), c.lanes[k]) << c.id;
            EXPECT_EQ(constant_of(r.getOperand(k).getOperand(2)), c.list) << std::hex << c.id;
        }
    }
    /* Fine y: (x of the lane across - x), negated where lane bit 1 is set. */
    r = delta(masks, kestrin_delta_y_fine, x);
    ASSERT_EQ(r.getOpcode(), ISD::SELECT);
    ASSERT_EQ(r.getOperand(0).getOpcode(), ISD::SETCC);
    EXPECT_EQ(cast<CondCodeSDNode>(r.getOperand(0).getOperand(2))->get(), ISD::SETNE);
    EXPECT_EQ(constant_of(r.getOperand(0).getOperand(1)), 0u);
    SDValue bit = r.getOperand(0).getOperand(0);
    ASSERT_EQ(bit.getOpcode(), ISD::AND);
    EXPECT_EQ(bit.getOperand(0).getOpcode(), KestrinISD::FAU_RAM_ARG);
    EXPECT_EQ(constant_of(bit.getOperand(1)), 2u);
    SDValue across = r.getOperand(2);
    ASSERT_EQ(r.getOperand(1).getOpcode(), ISD::FNEG);
    EXPECT_EQ(r.getOperand(1).getOperand(0), across);
    ASSERT_EQ(across.getOpcode(), ISD::FSUB);
    EXPECT_EQ(across.getOperand(1), x);
    ASSERT_EQ(across.getOperand(0).getOpcode(), KestrinISD::CLPER_SUBGROUP);
    EXPECT_EQ(lane_of(across.getOperand(0)), 2);
    EXPECT_EQ(constant_of(across.getOperand(0).getOperand(2)), 0xC2C6A730u); /* subgroup8, zero, xor */
    EXPECT_TRUE(masks.errors.empty() && plain.errors.empty());
}
