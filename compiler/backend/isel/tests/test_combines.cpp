/* The target's DAG combines on DAGs built here: which node each level
 * rewrites into what, the routines on their own, and the wide multiply
 * and the word splits evaluated against 64-bit arithmetic on seeded
 * random operands. */
#include <stdlib.h>

#include <limits>
#include <random>

#include "compiler/backend/isel/tests/isel_test_util.h"

using namespace llvm;

namespace {

uint64_t combine_test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? strtoull(text, nullptr, 0) : 0xc0b1e5u;
}

struct combine_fixture : kestrin_dag_fixture {
    explicit combine_fixture(const char *gpu) : kestrin_dag_fixture("__entry_main", "kestrin---qcf2", gpu) {}

    /* The target's replacement of `v` at `level` (empty: none). */
    SDValue combine(SDValue v, CombineLevel level = AfterLegalizeDAG)
    {
        TargetLowering::DAGCombinerInfo dci(*dag, level, false, nullptr);
        return tl().PerformDAGCombine(v.getNode(), dci);
    }
    SDValue constant(uint64_t c, EVT vt) { return dag->getConstant(c, dl, vt); }
    SDValue setcc(SDValue a, SDValue b, ISD::CondCode cc) { return dag->getSetCC(dl, MVT::i32, a, b, cc); }
};

bool is(SDValue v, unsigned opcode)
{
    return v && v.getOpcode() == opcode;
}

/* A value the combine left alone: no replacement. */
#define EXPECT_STAYS(r) EXPECT_FALSE((r).getNode()) << (r)->getOperationName()

TEST(kestrin_combines, before_type_legalisation)
{
    combine_fixture fx("kq5");
    ASSERT_TRUE(fx.subtarget().hasIsaImplementsInstructionImuld());
    SelectionDAG &dag = *fx.dag;
    SDValue a = fx.value(MVT::i64), b = fx.value(MVT::i64);

    /* truncate(add) of one use: the add in 32 bits; a second use keeps it. */
    SDValue sum = fx.node(ISD::ADD, MVT::i64, { a, b });
    SDValue r = fx.combine(fx.node(ISD::TRUNCATE, MVT::i32, { sum }), BeforeLegalizeTypes);
    ASSERT_TRUE(is(r, ISD::ADD));
    EXPECT_EQ(r.getValueType(), EVT(MVT::i32));
    EXPECT_TRUE(is(r.getOperand(0), ISD::TRUNCATE) && r.getOperand(0).getOperand(0) == a);
    SDValue product = fx.node(ISD::MUL, MVT::i64, { a, b });
    SDValue twice = fx.node(ISD::XOR, MVT::i64, { product, a });
    (void)twice;
    EXPECT_STAYS(fx.combine(fx.node(ISD::TRUNCATE, MVT::i32, { product }), BeforeLegalizeTypes));
    EXPECT_STAYS(fx.combine(fx.node(ISD::TRUNCATE, MVT::i32, { fx.node(ISD::SUB, MVT::i64, { a, b }) }),
                            BeforeLegalizeTypes));

    /* A float negation written as a sign-bit xor, where the mask flips
     * every element's sign. */
    SDValue x = fx.value(MVT::i32);
    r = fx.combine(fx.node(ISD::BITCAST, MVT::f32, { fx.node(ISD::XOR, MVT::i32, { fx.constant(0x80000000u, MVT::i32), x }) }),
                   BeforeLegalizeTypes);
    ASSERT_TRUE(is(r, KestrinISD::IN_NEG));
    EXPECT_TRUE(is(r.getOperand(0), ISD::BITCAST) && r.getOperand(0).getOperand(0) == x);
    SDValue h = fx.value(MVT::v2i16);
    r = fx.combine(fx.node(ISD::BITCAST, MVT::v2f16,
                           { fx.node(ISD::XOR, MVT::v2i16, { h, fx.constant(0x8000, MVT::v2i16) }) }),
                   BeforeLegalizeTypes);
    EXPECT_TRUE(is(r, KestrinISD::IN_NEG)) << "per-element masks";
    /* i64 xor 1 << 63 read as v2f32 flips one lane only. */
    EXPECT_STAYS(fx.combine(fx.node(ISD::BITCAST, MVT::v2f32,
                                    { fx.node(ISD::XOR, MVT::i64, { a, fx.constant(1ull << 63, MVT::i64) }) }),
                            BeforeLegalizeTypes));
    EXPECT_STAYS(fx.combine(fx.node(ISD::BITCAST, MVT::f32, { fx.node(ISD::XOR, MVT::i32, { x, fx.constant(0x40000000, MVT::i32) }) }),
                            BeforeLegalizeTypes));

    /* The wide multiply: sign-extended operands get the two corrections,
     * zero-extended ones only the high word; mixed ones stay. */
    SDValue p = fx.value(MVT::i32), q = fx.value(MVT::i32);
    auto high_word = [&](unsigned ep, unsigned eq) {
        SDValue m = fx.node(ISD::MUL, MVT::i64, { fx.node(ep, MVT::i64, { p }), fx.node(eq, MVT::i64, { q }) });
        SDValue v = fx.node(ISD::BITCAST, MVT::v2i32, { m });
        return fx.node(ISD::EXTRACT_VECTOR_ELT, MVT::i32, { v, fx.constant(1, MVT::i32) });
    };
    SDValue hs = fx.combine(high_word(ISD::SIGN_EXTEND, ISD::SIGN_EXTEND), BeforeLegalizeTypes);
    SDValue hu = fx.combine(high_word(ISD::ZERO_EXTEND, ISD::ZERO_EXTEND), BeforeLegalizeTypes);
    ASSERT_TRUE(is(hs, ISD::SUB));
    ASSERT_TRUE(is(hu, KestrinISD::EXTRACT_REGISTER));
    EXPECT_TRUE(is(hu.getOperand(0), KestrinISD::IMULD));
    EXPECT_STAYS(fx.combine(high_word(ISD::SIGN_EXTEND, ISD::ZERO_EXTEND), BeforeLegalizeTypes));
    const uint64_t seed = combine_test_seed();
    std::mt19937_64 rng(seed);
    const uint32_t edges[] = { 0, 1, 0xffffffffu, 0x80000000u, 0x7fffffffu, 0x10000u };
    for (unsigned i = 0; i < 600; ++i) {
        const uint32_t u = i < 36 ? edges[i / 6] : uint32_t(rng()), v = i < 36 ? edges[i % 6] : uint32_t(rng());
        kestrin_dag_eval e;
        e.inputs[p.getNode()] = APInt(32, u);
        e.inputs[q.getNode()] = APInt(32, v);
        ASSERT_EQ(e.eval(hs).getZExtValue(), uint64_t(uint32_t(uint64_t(int64_t(int32_t(u)) * int32_t(v)) >> 32)))
            << u << " * " << v << " seed=" << seed;
        ASSERT_EQ(e.eval(hu).getZExtValue(), (uint64_t(u) * v) >> 32) << u << " * " << v << " seed=" << seed;
    }

    /* Without the feature the multiply stays. */
    combine_fixture plain("kq2");
    ASSERT_FALSE(plain.subtarget().hasIsaImplementsInstructionImuld());
    SDValue pp = plain.value(MVT::i32), pq = plain.value(MVT::i32);
    SDValue m = plain.node(ISD::MUL, MVT::i64, { plain.node(ISD::SIGN_EXTEND, MVT::i64, { pp }),
                                                 plain.node(ISD::SIGN_EXTEND, MVT::i64, { pq }) });
    EXPECT_STAYS(plain.combine(plain.node(ISD::EXTRACT_VECTOR_ELT, MVT::i32,
                                          { plain.node(ISD::BITCAST, MVT::v2i32, { m }), plain.constant(1, MVT::i32) }),
                               BeforeLegalizeTypes));
    (void)dag;
}

TEST(kestrin_combines, only_the_first_and_last_levels_change_nodes)
{
    combine_fixture fx("kq5");
    SDValue a = fx.value(MVT::i32), b = fx.value(MVT::i32);
    SDValue splat = fx.node(ISD::SELECT, MVT::i32,
                            { fx.setcc(a, b, ISD::SETEQ), fx.constant(~0u, MVT::i32), fx.constant(0, MVT::i32) });
    SDValue wide = fx.node(ISD::TRUNCATE, MVT::i32,
                           { fx.node(ISD::ADD, MVT::i64, { fx.value(MVT::i64), fx.value(MVT::i64) }) });
    for (CombineLevel level : { AfterLegalizeTypes, AfterLegalizeVectorOps }) {
        EXPECT_STAYS(fx.combine(splat, level));
        EXPECT_STAYS(fx.combine(wide, level));
    }
    EXPECT_TRUE(is(fx.combine(splat, AfterLegalizeDAG), KestrinISD::OUT_SPLAT_BIT0));
    EXPECT_STAYS(fx.combine(splat, BeforeLegalizeTypes));
    /* The opposite constants are not a splat. */
    EXPECT_STAYS(fx.combine(fx.node(ISD::SELECT, MVT::i32,
                                    { fx.setcc(a, b, ISD::SETEQ), fx.constant(0, MVT::i32), fx.constant(~0u, MVT::i32) })));
}

/* A clamp whose bounds are exactly those of a result modifier becomes the
 * modifier: (+0, +inf), (+0, 1), (-1, 1). -0.0 is not +0, other constants
 * and bounds in registers stay, and so does a half pair (no instruction
 * clamps a pair of halves in its result). */
TEST(kestrin_combines, clamps_to_modifier_bounds_become_result_modifiers)
{
    combine_fixture fx("kq5");
    SelectionDAG &dag = *fx.dag;
    SDValue x = fx.value(MVT::f32);
    const float inf = std::numeric_limits<float>::infinity();
    auto clamp = [&](SDValue lo, SDValue hi) { return fx.combine(fx.node(KestrinISD::FCLAMP, MVT::f32, { x, lo, hi })); };
    auto f = [&](float c) { return dag.getConstantFP(c, fx.dl, MVT::f32); };
    const struct {
        float lo, hi;
        unsigned modifier; /* 0: no replacement */
    } cases[] = {
        { 0.0f, inf, KestrinISD::OUT_CLAMP_0_INF }, { 0.0f, 1.0f, KestrinISD::OUT_CLAMP_0_1 },
        { -1.0f, 1.0f, KestrinISD::OUT_CLAMP_M1_1 }, { -0.0f, 1.0f, 0 },
        { -0.0f, inf, 0 },                           { 0.0f, 2.0f, 0 },
        { -1.0f, inf, 0 },                           { 0.25f, 1.0f, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << ", " << c.hi);
        SDValue r = clamp(f(c.lo), f(c.hi));
        if (!c.modifier) {
            EXPECT_STAYS(r);
            continue;
        }
        ASSERT_TRUE(is(r, c.modifier));
        EXPECT_EQ(r.getOperand(0), x);
        EXPECT_EQ(r.getValueType(), EVT(MVT::f32));
    }
    EXPECT_STAYS(clamp(fx.value(MVT::f32), f(1.0f)));
    EXPECT_STAYS(fx.combine(fx.node(KestrinISD::FCLAMP, MVT::f32, { x, f(0.0f), f(1.0f) }), BeforeLegalizeTypes));
    SDValue h = fx.value(MVT::v2f16);
    auto pair = [&](float c) {
        SDValue e = dag.getConstantFP(c, fx.dl, MVT::f16);
        return dag.getBuildVector(MVT::v2f16, fx.dl, { e, e });
    };
    EXPECT_STAYS(fx.combine(fx.node(KestrinISD::FCLAMP, MVT::v2f16, { h, pair(0.0f), pair(1.0f) })));
}

/* A constant added to a global's address becomes the address's offset,
 * on top of an offset it already has; names the driver resolves by name
 * (FAU words, blend descriptors, built-in symbols) keep the add, and so
 * do a 32-bit add, a non-constant addend and a sum past 64 bits. The
 * offset must fit a fix-up's unsigned 32-bit addend: a negative one or one
 * of 2^32 keeps the add. */
TEST(kestrin_combines, constant_offsets_fold_into_global_addresses)
{
    combine_fixture fx("kq1");
    SelectionDAG &dag = *fx.dag;
    Type *words = ArrayType::get(Type::getInt32Ty(fx.ctx), 8);
    auto global = [&](const char *name) {
        return new GlobalVariable(*fx.module, words, false, GlobalValue::ExternalLinkage, nullptr, name, nullptr,
                                  GlobalValue::NotThreadLocal, 1);
    };
    GlobalVariable *table = global("table");
    auto address = [&](GlobalVariable *g, int64_t offset, EVT vt = MVT::i64) {
        return dag.getGlobalAddress(g, fx.dl, vt, offset);
    };
    struct fold_case {
        int64_t offset, add, want;
    } folds[] = { { 0, 12, 12 }, { 8, 4, 12 }, { 16, -4, 12 }, { 0, 0xffffffffll, 0xffffffffll } };
    for (const fold_case &c : folds) {
        SDValue r = fx.combine(fx.node(ISD::ADD, MVT::i64, { address(table, c.offset), fx.constant(c.add, MVT::i64) }));
        ASSERT_TRUE(is(r, ISD::GlobalAddress)) << c.offset << " + " << c.add;
        EXPECT_EQ(cast<GlobalAddressSDNode>(r)->getGlobal(), table);
        EXPECT_EQ(cast<GlobalAddressSDNode>(r)->getOffset(), c.want);
        EXPECT_EQ(r.getValueType(), EVT(MVT::i64));
    }
    for (int64_t add : { int64_t(-4), int64_t(0x100000000ll) })
        EXPECT_STAYS(fx.combine(fx.node(ISD::ADD, MVT::i64, { address(table, 0), fx.constant(add, MVT::i64) })));
    EXPECT_STAYS(fx.combine(fx.node(ISD::ADD, MVT::i64, { address(table, 8), fx.constant(-12, MVT::i64) })));
    for (const char *name : { "u5", "u127", "blend_descriptor_3", "gl_zuno_ViewportScale" }) {
        EXPECT_TRUE(kestrinIsReservedSymbol(name)) << name;
        EXPECT_STAYS(fx.combine(fx.node(ISD::ADD, MVT::i64, { address(global(name), 0), fx.constant(8, MVT::i64) })));
    }
    for (const char *name : { "u", "u5x", "user", "blend_descriptor_", "table" })
        EXPECT_FALSE(kestrinIsReservedSymbol(name)) << name;
    EXPECT_STAYS(fx.combine(fx.node(ISD::ADD, MVT::i64, { address(table, 0), fx.value(MVT::i64) })));
    EXPECT_STAYS(fx.combine(fx.node(ISD::ADD, MVT::i32, { address(table, 0, MVT::i32), fx.constant(4, MVT::i32) })));
    EXPECT_STAYS(fx.combine(
        fx.node(ISD::ADD, MVT::i64, { address(table, INT64_MAX - 2), fx.constant(8, MVT::i64) })));
    /* Only after DAG legalisation. */
    EXPECT_STAYS(fx.combine(fx.node(ISD::ADD, MVT::i64, { address(table, 0), fx.constant(4, MVT::i64) }),
                            BeforeLegalizeTypes));
}

/* 64-bit logic in words where the GPU has no 64-bit clauses, checked by
 * value; with 64-bit clauses the instruction stays whole. */
TEST(kestrin_combines, wide_logic_splits_into_words)
{
    combine_fixture fx("kq5");
    SDValue a = fx.value(MVT::i64), b = fx.value(MVT::i64), c = fx.value(MVT::i32);
    struct wcase {
        const char *name;
        SDValue node;
        uint64_t (*reference)(uint64_t, uint64_t);
    };
    const wcase cases[] = {
        { "and", fx.node(ISD::AND, MVT::i64, { a, b }), [](uint64_t x, uint64_t y) { return x & y; } },
        { "or", fx.node(ISD::OR, MVT::i64, { a, b }), [](uint64_t x, uint64_t y) { return x | y; } },
        { "xor", fx.node(ISD::XOR, MVT::i64, { a, b }), [](uint64_t x, uint64_t y) { return x ^ y; } },
        { "not", fx.node(ISD::XOR, MVT::i64, { a, fx.constant(~0ull, MVT::i64) }),
          [](uint64_t x, uint64_t) { return ~x; } },
    };
    const uint64_t seed = combine_test_seed();
    std::mt19937_64 rng(seed);
    for (const wcase &k : cases) {
        SDValue r = fx.combine(k.node);
        ASSERT_TRUE(is(r, KestrinISD::INSERT_REGISTER)) << k.name;
        EXPECT_EQ(r.getOperand(1).getValueType(), EVT(MVT::i32)) << k.name;
        for (unsigned i = 0; i < 200; ++i) {
            const uint64_t x = i < 4 ? (i & 1 ? ~0ull : 1ull << 32) : rng(), y = i < 4 ? (i & 2 ? 0 : ~0ull) : rng();
            kestrin_dag_eval e;
            e.inputs[a.getNode()] = APInt(64, x);
            e.inputs[b.getNode()] = APInt(64, y);
            ASSERT_EQ(e.eval(r).getZExtValue(), k.reference(x, y)) << k.name << " seed=" << seed;
        }
    }
    EXPECT_STAYS(fx.combine(fx.node(ISD::AND, MVT::i32, { c, c })));
    combine_fixture whole("kq2");
    ASSERT_TRUE(whole.subtarget().hasIsaImplements64BitClauses());
    EXPECT_STAYS(whole.combine(whole.node(ISD::AND, MVT::i64, { whole.value(MVT::i64), whole.value(MVT::i64) })));
}

TEST(kestrin_combines, complements_retypes_and_splats)
{
    combine_fixture fx("kq5");
    SelectionDAG &dag = *fx.dag;
    SDValue x = fx.value(MVT::i32), w = fx.value(MVT::i64);

    /* A three-byte vector (its fourth byte undefined) complemented by
     * 0x00FFFFFF becomes NOT; -1 does not count for it. */
    SDValue bytes = dag.getBuildVector(MVT::v4i8, fx.dl, { fx.value(MVT::i8), fx.value(MVT::i8), fx.value(MVT::i8),
                                                           dag.getUNDEF(MVT::i8) });
    auto mask = [&](uint32_t m) {
        return fx.node(KestrinISD::PROPAGATE_REGISTER, MVT::v4i8, { fx.constant(m, MVT::i32) });
    };
    SDValue r = fx.combine(fx.node(ISD::XOR, MVT::v4i8, { bytes, mask(0x00FFFFFF) }));
    ASSERT_TRUE(is(r, KestrinISD::PROPAGATE_REGISTER));
    EXPECT_TRUE(is(r.getOperand(0), KestrinISD::NOT));
    EXPECT_STAYS(fx.combine(fx.node(ISD::XOR, MVT::v4i8, { bytes, mask(0xFFFFFFFF) })));
    EXPECT_TRUE(is(fx.combine(fx.node(ISD::XOR, MVT::i32, { x, fx.constant(~0u, MVT::i32) })), KestrinISD::NOT));

    /* Truncation of a scalar is a retype; of a vector it is not. */
    r = fx.combine(fx.node(ISD::TRUNCATE, MVT::i32, { w }));
    EXPECT_TRUE(is(r, KestrinISD::PROPAGATE_REGISTER) && r.getOperand(0) == w);
    EXPECT_STAYS(fx.combine(fx.node(ISD::TRUNCATE, MVT::v2i16, { fx.value(MVT::v2i32) })));

    /* sign_extend_inreg from i1 splats bit 0; a splat of a constant is
     * its value. */
    r = fx.combine(fx.node(ISD::SIGN_EXTEND_INREG, MVT::i32, { x, dag.getValueType(MVT::i1) }));
    EXPECT_TRUE(is(r, KestrinISD::OUT_SPLAT_BIT0) && r.getOperand(0) == x);
    EXPECT_STAYS(fx.combine(fx.node(ISD::SIGN_EXTEND_INREG, MVT::i32, { x, dag.getValueType(MVT::i8) })));
    for (uint64_t c : { 3u, 2u }) {
        r = fx.combine(fx.node(KestrinISD::OUT_SPLAT_BIT0, MVT::i64, { fx.constant(c, MVT::i64) }));
        ASSERT_TRUE(is(r, ISD::Constant));
        EXPECT_EQ(cast<ConstantSDNode>(r)->getZExtValue(), c & 1 ? ~0ull : 0ull);
    }

    /* Retype chains fold; a retype to the type held is the value. */
    SDValue chain = fx.node(KestrinISD::PROPAGATE_REGISTER, MVT::i32,
                            { fx.node(KestrinISD::PROPAGATE_REGISTER, MVT::f32, { fx.value(MVT::v2i16) }) });
    r = fx.combine(chain);
    EXPECT_TRUE(is(r, KestrinISD::PROPAGATE_REGISTER) && r.getOperand(0).getValueType() == MVT::v2i16);
    EXPECT_EQ(fx.combine(fx.node(KestrinISD::PROPAGATE_REGISTER, MVT::i32, { x })), x);
    EXPECT_EQ(fx.combine(fx.node(KestrinISD::IN_NEG, MVT::f32, { fx.node(KestrinISD::IN_NEG, MVT::f32, { fx.value(MVT::f32) }) }))
                  .getOpcode(),
              ISD::CopyFromReg);

    /* A widened high half reads the high half itself. */
    SDValue halves = fx.value(MVT::v2f16);
    r = fx.combine(fx.node(ISD::FP_EXTEND, MVT::f32, { fx.node(KestrinISD::IN_SWIZZLE_YY, MVT::f16, { halves }) }));
    EXPECT_TRUE(is(r, KestrinISD::IN_WIDEN_H) && r.getOperand(0) == halves);
    EXPECT_STAYS(fx.combine(fx.node(ISD::FP_EXTEND, MVT::f32, { fx.value(MVT::f16) })));

    /* A half constant becomes its bits; a double is left alone. */
    r = fx.combine(dag.getConstantFP(1.0, fx.dl, MVT::f16));
    ASSERT_TRUE(is(r, KestrinISD::PROPAGATE_REGISTER));
    EXPECT_EQ(cast<ConstantSDNode>(r.getOperand(0))->getZExtValue(), 0x3C00u);
    EXPECT_STAYS(fx.combine(dag.getConstantFP(1.0, fx.dl, MVT::f64)));
}

/* Zero extensions: a scalar boolean is already 0 or 1; vector booleans
 * are 0 or -1 and are masked (the routine on its own: no vector of i1
 * outlives legalisation). */
/* A double select, which the GPU has no instruction for, chooses each
 * word as a float by the condition's low word; a long select the GPU
 * makes in one instruction is left alone. */
TEST(kestrin_combines, wide_selects_choose_each_word)
{
    combine_fixture fx("kq1");
    SDValue c = fx.value(MVT::i64), t = fx.value(MVT::f64), f = fx.value(MVT::f64);
    SDValue r = fx.combine(fx.node(ISD::SELECT, MVT::f64, { c, t, f }));
    ASSERT_TRUE(is(r, KestrinISD::INSERT_REGISTER));
    EXPECT_TRUE(r.getOperand(0).getOpcode() == KestrinISD::INSERT_REGISTER && r.getOperand(0).getOperand(0).isUndef());
    const SDValue words[2] = { r.getOperand(0).getOperand(1), r.getOperand(1) };
    for (unsigned k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(is(words[k], ISD::SELECT));
        EXPECT_EQ(words[k].getValueType(), MVT::f32);
        const SDValue q = words[k].getOperand(0);
        EXPECT_TRUE(is(q, KestrinISD::PROPAGATE_REGISTER) && q.getOperand(0) == c && q.getValueType() == MVT::i32);
        for (unsigned side = 1; side < 3; ++side) {
            const SDValue w = words[k].getOperand(side);
            EXPECT_EQ(w.getOperand(0), side == 1 ? t : f);
            EXPECT_EQ(w.getOpcode(), k ? unsigned(KestrinISD::EXTRACT_REGISTER) : unsigned(KestrinISD::PROPAGATE_REGISTER));
        }
    }
    /* A condition word widened for the select is read as it was. */
    SDValue word = fx.value(MVT::i32);
    r = fx.combine(fx.node(ISD::SELECT, MVT::f64, { fx.node(ISD::ZERO_EXTEND, MVT::i64, { word }), t, f }));
    ASSERT_TRUE(is(r, KestrinISD::INSERT_REGISTER));
    EXPECT_EQ(r.getOperand(1).getOperand(0), word);
    EXPECT_STAYS(fx.combine(fx.node(ISD::SELECT, MVT::i64, { c, fx.value(MVT::i64), fx.value(MVT::i64) })));
    EXPECT_STAYS(fx.combine(fx.node(ISD::SELECT, MVT::f64, { c, t, f }), AfterLegalizeTypes));
}

TEST(kestrin_combines, zero_extension_of_booleans)
{
    combine_fixture fx("kq5");
    SDValue r;
    SDValue flag = fx.node(ISD::TRUNCATE, MVT::i1, { fx.value(MVT::i32) });
    ASSERT_TRUE(kestrinCombineZeroExtend(*fx.dag, fx.node(ISD::ZERO_EXTEND, MVT::i32, { flag }).getNode(), r));
    EXPECT_TRUE(is(r, KestrinISD::PROPAGATE_REGISTER) && r.getOperand(0) == flag);
    SDValue lanes = fx.node(ISD::TRUNCATE, MVT::v2i1, { fx.value(MVT::v2i16) });
    ASSERT_TRUE(kestrinCombineZeroExtend(*fx.dag, fx.node(ISD::ZERO_EXTEND, MVT::v2i16, { lanes }).getNode(), r));
    ASSERT_TRUE(is(r, ISD::AND));
    EXPECT_TRUE(is(r.getOperand(0), ISD::SIGN_EXTEND));
    EXPECT_FALSE(kestrinCombineZeroExtend(*fx.dag, fx.node(ISD::ZERO_EXTEND, MVT::i64, { fx.value(MVT::i32) }).getNode(), r));
}

TEST(kestrin_combines, register_parts_read_back)
{
    combine_fixture fx("kq5");
    SelectionDAG &dag = *fx.dag;
    auto extract = [&](SDValue v, unsigned sub, EVT vt = MVT::i32) {
        return fx.node(KestrinISD::EXTRACT_REGISTER, vt, { v, dag.getTargetConstant(sub, fx.dl, MVT::i32) });
    };
    auto insert = [&](SDValue whole, SDValue part, unsigned sub) {
        return fx.node(KestrinISD::INSERT_REGISTER, whole.getValueType(),
                       { whole, part, dag.getTargetConstant(sub, fx.dl, MVT::i32) });
    };
    /* A 64-bit constant's high word; an index naming a pair is left. */
    SDValue k = fx.constant(0x0123456789abcdefull, MVT::i64);
    SDValue r = fx.combine(extract(k, Kestrin::subreg_1));
    ASSERT_TRUE(is(r, ISD::Constant));
    EXPECT_EQ(cast<ConstantSDNode>(r)->getZExtValue(), 0x01234567u);
    r = fx.combine(extract(k, Kestrin::subreg_0));
    EXPECT_EQ(cast<ConstantSDNode>(r)->getZExtValue(), 0x89abcdefu);
    EXPECT_STAYS(fx.combine(extract(k, Kestrin::subreg_0_subreg_1, MVT::i64)));
    SDValue k128 = fx.node(KestrinISD::PROPAGATE_REGISTER, MVT::v4i32, { fx.value(MVT::v2i64) });
    EXPECT_STAYS(fx.combine(extract(k128, Kestrin::subreg_2_subreg_3, MVT::i64)));

    /* Through an insert chain: the insert that wrote the part, past the
     * ones that wrote others, down to the base. */
    SDValue base = fx.value(MVT::v4i32), lo = fx.value(MVT::i32), hi = fx.value(MVT::i32);
    SDValue chain = insert(insert(base, lo, Kestrin::subreg_0), hi, Kestrin::subreg_1);
    EXPECT_EQ(fx.combine(extract(chain, Kestrin::subreg_0)), lo);
    r = fx.combine(extract(chain, Kestrin::subreg_3));
    ASSERT_TRUE(is(r, KestrinISD::EXTRACT_REGISTER));
    EXPECT_EQ(r.getOperand(0), base);
    /* A pair written over the word read: the word mixes nothing simpler. */
    SDValue pair = insert(base, fx.value(MVT::i64), Kestrin::subreg_0_subreg_1);
    EXPECT_STAYS(fx.combine(extract(pair, Kestrin::subreg_1)));
    EXPECT_STAYS(fx.combine(extract(insert(dag.getUNDEF(MVT::v4i32), lo, Kestrin::subreg_0), Kestrin::subreg_2)));

    /* A zero extension's low word is its source. */
    EXPECT_EQ(fx.combine(extract(fx.node(ISD::ZERO_EXTEND, MVT::i64, { lo }), Kestrin::subreg_0)), lo);
    /* An insert of a part of nothing leaves the whole. */
    SDValue whole = fx.value(MVT::i64);
    EXPECT_EQ(fx.combine(insert(whole, extract(dag.getUNDEF(MVT::i64), Kestrin::subreg_1), Kestrin::subreg_1)), whole);
}

TEST(kestrin_combines, lanes_and_swizzles_rebuild_their_register)
{
    combine_fixture fx("kq5");
    SelectionDAG &dag = *fx.dag;
    SDValue s = fx.value(MVT::i32);
    auto node = [&](unsigned op, EVT vt, SDValue v) { return fx.node(op, vt, { v }); };

    /* The low and high half of one register put back: the register. */
    SDValue pair = dag.getBuildVector(MVT::v2i16, fx.dl, { node(KestrinISD::PROPAGATE_REGISTER, MVT::i16, s),
                                                            node(KestrinISD::IN_SWIZZLE_YY, MVT::i16, s) });
    SDValue r = fx.combine(pair);
    EXPECT_TRUE(is(r, KestrinISD::PROPAGATE_REGISTER) && r.getOperand(0) == s);
    SDValue v = fx.value(MVT::v2i16);
    /* Swapped: the YX swizzle of a pair of the vector's own type; of a
     * word, the halves stay. */
    r = fx.combine(dag.getBuildVector(MVT::v2i16, fx.dl, { node(KestrinISD::IN_SWIZZLE_YY, MVT::i16, v),
                                                            node(KestrinISD::PROPAGATE_REGISTER, MVT::i16, v) }));
    EXPECT_TRUE(is(r, KestrinISD::IN_SWIZZLE_YX) && r.getOperand(0) == v);
    EXPECT_STAYS(fx.combine(dag.getBuildVector(MVT::v2i16, fx.dl, { node(KestrinISD::IN_SWIZZLE_YY, MVT::i16, s),
                                                                     node(KestrinISD::PROPAGATE_REGISTER, MVT::i16, s) })));
    /* A repeated or undefined half: the other in both lanes. */
    SDValue h = fx.value(MVT::i16);
    r = fx.combine(dag.getBuildVector(MVT::v2i16, fx.dl, { h, h }));
    EXPECT_TRUE(is(r, KestrinISD::IN_SWIZZLE_XX) && r.getOperand(0) == h);
    r = fx.combine(dag.getBuildVector(MVT::v2i16, fx.dl, { dag.getUNDEF(MVT::i16), h }));
    EXPECT_TRUE(is(r, KestrinISD::IN_SWIZZLE_XX) && r.getOperand(0) == h);

    /* Four byte lanes of one register. */
    SDValue b = fx.value(MVT::v4i8);
    SDValue lanes = dag.getBuildVector(
        MVT::v4i8, fx.dl,
        { node(KestrinISD::PROPAGATE_REGISTER, MVT::i8, b), node(KestrinISD::IN_LANE1, MVT::i8, b),
          node(KestrinISD::IN_LANE2, MVT::i8, b), node(KestrinISD::IN_LANE3, MVT::i8, b) });
    EXPECT_EQ(fx.combine(lanes), b);

    /* Constants packed: element i at bit 16 i. */
    r = fx.combine(dag.getBuildVector(MVT::v2i16, fx.dl, { fx.constant(1, MVT::i16), fx.constant(0xfffe, MVT::i16) }));
    ASSERT_TRUE(is(r, KestrinISD::PROPAGATE_REGISTER));
    EXPECT_EQ(cast<ConstantSDNode>(r.getOperand(0))->getZExtValue(), 0xfffe0001u);

    /* Swizzle algebra: YY of YY is YY; YX of YX is the value; YY of a
     * pair is its second element. */
    r = fx.combine(node(KestrinISD::IN_SWIZZLE_YY, MVT::i16, node(KestrinISD::IN_SWIZZLE_YY, MVT::v2i16, v)));
    EXPECT_TRUE(is(r, KestrinISD::IN_SWIZZLE_YY) && r.getOperand(0) == v);
    ASSERT_TRUE(kestrinCombineSwizzle(
        dag, node(KestrinISD::IN_SWIZZLE_YX, MVT::v2i16, node(KestrinISD::IN_SWIZZLE_YX, MVT::v2i16, v)).getNode(), r));
    EXPECT_EQ(r, v);
    SDValue e0 = fx.value(MVT::i16), e1 = fx.value(MVT::i16);
    EXPECT_EQ(fx.combine(node(KestrinISD::IN_SWIZZLE_YY, MVT::i16, dag.getBuildVector(MVT::v2i16, fx.dl, { e0, e1 }))), e1);
}

} // namespace

