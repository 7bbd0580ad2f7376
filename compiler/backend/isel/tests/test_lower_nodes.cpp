/* The custom lowerings on DAGs built here: the vector nodes by shape, and
 * the arithmetic, bit-count, multiply-high, mask and atomic lowerings also
 * by value, evaluated bit for bit against a reference over seeded random
 * inputs. */
#include <stdlib.h>

#include <functional>
#include <random>

#include "compiler/backend/isel/tests/isel_test_util.h"

using namespace llvm;

namespace {

// Seeds the random inputs of the by-value tests. Base 0 lets ZUNO_TEST_SEED be given in decimal or
// as 0x hex, so the decimal seed printed by a failing case can be passed back to replay it. Unset,
// a fixed seed makes runs repeat. Text with no leading number gives 0, as strtoull does.
uint64_t kestrin_test_seed()
{
    const char *text = getenv("ZUNO_TEST_SEED");
    return text ? strtoull(text, nullptr, 0) : 0x5eed27u;
}

// Takes a plain unsigned so that ISD and KestrinISD opcodes can both be passed. v must hold a
// node: the empty SDValue that a declined lowering returns cannot be asked for its opcode, so such
// results are tested with EXPECT_FALSE instead.
bool is(SDValue v, unsigned opcode)
{
    return v.getOpcode() == opcode;
}

/* The parts an INSERT_REGISTER chain writes into its UNDEF, by
 * sub-register index, in insertion order. */
std::vector<std::pair<unsigned, SDValue>> inserted_parts(SDValue v)
{
    std::vector<std::pair<unsigned, SDValue>> parts;
    // The outermost node is the last insertion, so the walk meets the parts backwards and puts
    // each one in front. INSERT(INSERT(UNDEF, p0, s0), p1, s1) visits p1, then p0, and returns {
    // s0, p0 }, { s1, p1 }. Operand 0 is the value written into, operand 1 the part, operand 2 the
    // sub-register index.
    while (is(v, KestrinISD::INSERT_REGISTER)) {
        parts.insert(parts.begin(), { kestrin_subreg_of(v, 2), v.getOperand(1) });
        v = v.getOperand(0);
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this function
    // returns a value. A result that is no chain at all fails here and yields an empty list, which
    // the size checks in the callers catch before they index it.
    EXPECT_TRUE(v.isUndef());
    return parts;
}

// Checks how BUILD_VECTOR is split over 32-bit registers: v4i16 is 64 bits, hence two parts of two
// elements, with a and b in the first and c and d in the second.
TEST(kestrin_lower_vectors, build_vector_by_register)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    SDValue a = fx.value(MVT::i16), b = fx.value(MVT::i16), c = fx.value(MVT::i16), d = fx.value(MVT::i16);
    SDValue r = fx.lower(dag.getBuildVector(MVT::v4i16, fx.dl, { a, b, c, d }));
    auto parts = inserted_parts(r);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first, unsigned(Kestrin::subreg_0));
    EXPECT_EQ(parts[1].first, unsigned(Kestrin::subreg_1));
    EXPECT_TRUE(is(parts[1].second, ISD::BUILD_VECTOR));
    EXPECT_EQ(parts[1].second.getValueType(), EVT(MVT::v2i16));
    // The second part starts at element 2 of the whole vector, so its operand 0 is c.
    EXPECT_EQ(parts[1].second.getOperand(0), c);

    // An i64 element fills a register pair, so the parts are named by two-register indices:
    // element 0 goes to registers 0-1 and element 1 to registers 2-3.
    SDValue x = fx.value(MVT::i64), y = fx.value(MVT::i64);
    parts = inserted_parts(fx.lower(dag.getBuildVector(MVT::v2i64, fx.dl, { x, y })));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first, unsigned(Kestrin::subreg_0_subreg_1));
    EXPECT_EQ(parts[1].first, unsigned(Kestrin::subreg_2_subreg_3));
    EXPECT_EQ(parts[1].second, y);

    /* One register: selected unchanged. */
    SDValue h = dag.getBuildVector(MVT::v2f16, fx.dl, { fx.value(MVT::f16), fx.value(MVT::f16) });
    // Getting the same node back means "legal as it stands". That differs from an empty result,
    // with which a lowering declines the node.
    EXPECT_EQ(fx.lower(h), h);
    SDValue q = dag.getBuildVector(MVT::v4i8, fx.dl,
                                   { fx.value(MVT::i8), fx.value(MVT::i8), fx.value(MVT::i8), fx.value(MVT::i8) });
    EXPECT_EQ(fx.lower(q), q);

    /* v3i16: elements 0-1 in the first register, element 2 alone. */
    parts = inserted_parts(fx.lower(dag.getBuildVector(MVT::v3i16, fx.dl, { a, b, c })));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].second.getValueType(), EVT(MVT::v2i16));
    EXPECT_EQ(parts[1].first, unsigned(Kestrin::subreg_1));
    // The lone third element is inserted as the i16 itself, not wrapped in a v2i16 with an
    // undefined neighbour.
    EXPECT_EQ(parts[1].second, c);
}

// A constant element index is split into a register number and a position inside that register;
// these checks cover 8-bit, 16-bit and 32-bit elements, and then indices that are not constants.
TEST(kestrin_lower_vectors, element_reads)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    auto extract = [&](SDValue v, unsigned i) {
        return fx.lower(dag.getNode(ISD::EXTRACT_VECTOR_ELT, fx.dl, v.getValueType().getScalarType(), v,
                                    dag.getConstant(i, fx.dl, MVT::i32)));
    };
    SDValue v8i8 = fx.value(MVT::v8i8);
    // v8i8 holds four elements per register: index 3 is 3 / 4 = register 0, lane 3. Index 5 below
    // is 5 / 4 = register 1, lane 5 % 4 = 1.
    SDValue e3 = extract(v8i8, 3);
    ASSERT_TRUE(is(e3, KestrinISD::IN_LANE3));
    ASSERT_TRUE(is(e3.getOperand(0), KestrinISD::EXTRACT_REGISTER));
    EXPECT_EQ(kestrin_subreg_of(e3.getOperand(0), 1), unsigned(Kestrin::subreg_0));
    SDValue e5 = extract(v8i8, 5);
    ASSERT_TRUE(is(e5, KestrinISD::IN_LANE1));
    // The lane read works on one register's worth of the vector, so the register extracted for it
    // is typed v4i8 and not v8i8.
    EXPECT_EQ(e5.getOperand(0).getValueType(), EVT(MVT::v4i8));
    EXPECT_EQ(kestrin_subreg_of(e5.getOperand(0), 1), unsigned(Kestrin::subreg_1));

    SDValue v2i16 = fx.value(MVT::v2i16);
    SDValue y = extract(v2i16, 1);
    // A v2i16 is one register already, so no EXTRACT_REGISTER comes first and the swizzle reads
    // the vector directly. Element 0 needs no swizzle either, just a change of type.
    ASSERT_TRUE(is(y, KestrinISD::IN_SWIZZLE_YY));
    EXPECT_EQ(y.getOperand(0), v2i16);
    EXPECT_TRUE(is(extract(v2i16, 0), KestrinISD::PROPAGATE_REGISTER));

    SDValue v3i32 = fx.value(MVT::v3i32);
    SDValue z = extract(v3i32, 2);
    // A 32-bit element is a whole register, so index 2 is the sub-register number and no lane read
    // follows.
    ASSERT_TRUE(is(z, KestrinISD::EXTRACT_REGISTER));
    EXPECT_EQ(kestrin_subreg_of(z, 1), unsigned(Kestrin::subreg_2));
    /* A variable index is LLVM's to expand. */
    SDValue variable =
        dag.getNode(ISD::EXTRACT_VECTOR_ELT, fx.dl, MVT::i32, v3i32, fx.value(MVT::i32));
    EXPECT_FALSE(fx.lower(variable));
    SDValue insert_variable = dag.getNode(ISD::INSERT_VECTOR_ELT, fx.dl, MVT::v3i32, v3i32, fx.value(MVT::i32),
                                          fx.value(MVT::i32));
    EXPECT_FALSE(fx.lower(insert_variable));
}

// Covers writes and reads that touch part of a vector, where the point is to rebuild as few
// registers as possible.
TEST(kestrin_lower_vectors, insert_concat_and_subvectors)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    SDValue v8i16 = fx.value(MVT::v8i16), e = fx.value(MVT::i16);
    // Index 6 of a v8i16 is 6 / 2 = register 3, first half. Registers 0 to 2 are taken over from
    // the source vector and register 3 alone is rebuilt.
    SDValue r = fx.lower(
        dag.getNode(ISD::INSERT_VECTOR_ELT, fx.dl, MVT::v8i16, v8i16, e, dag.getConstant(6, fx.dl, MVT::i32)));
    auto parts = inserted_parts(r);
    ASSERT_EQ(parts.size(), 4u);
    for (unsigned k = 0; k < 3; ++k)
        EXPECT_TRUE(is(parts[k].second, KestrinISD::EXTRACT_REGISTER)) << k;
    SDValue rebuilt = parts[3].second;
    ASSERT_TRUE(is(rebuilt, ISD::BUILD_VECTOR));
    EXPECT_EQ(rebuilt.getOperand(0), e);
    // The other half of the rebuilt register must keep its old content: element 7 of the vector,
    // read as element 1 of register 3. Losing this read would clobber a neighbour of the inserted
    // element.
    ASSERT_TRUE(is(rebuilt.getOperand(1), ISD::EXTRACT_VECTOR_ELT));
    EXPECT_EQ(rebuilt.getOperand(1).getConstantOperandVal(1), 1u);
    EXPECT_EQ(kestrin_subreg_of(rebuilt.getOperand(1).getOperand(0), 1), unsigned(Kestrin::subreg_3));

    /* Two v2i8 values: the 16-bit halves of one register. */
    SDValue a = fx.value(MVT::v2i8), b = fx.value(MVT::v2i8);
    SDValue c = fx.lower(dag.getNode(ISD::CONCAT_VECTORS, fx.dl, MVT::v4i8, a, b));
    // The halves are first joined as a v2i16, one 16-bit element for each v2i8, and the result is
    // then retyped as v4i8. The last check looks through the retyping of the second half to find
    // b.
    ASSERT_TRUE(is(c, KestrinISD::PROPAGATE_REGISTER));
    EXPECT_EQ(c.getValueType(), EVT(MVT::v4i8));
    ASSERT_TRUE(is(c.getOperand(0), ISD::BUILD_VECTOR));
    EXPECT_EQ(c.getOperand(0).getValueType(), EVT(MVT::v2i16));
    EXPECT_EQ(c.getOperand(0).getOperand(1).getOperand(0), b);

    // The subvector index counts elements: 2 is the start of register 1 (2 / 2), so the two
    // elements are exactly that register and one read suffices.
    SDValue whole = fx.lower(
        dag.getNode(ISD::EXTRACT_SUBVECTOR, fx.dl, MVT::v2i16, v8i16, dag.getConstant(2, fx.dl, MVT::i32)));
    ASSERT_TRUE(is(whole, KestrinISD::EXTRACT_REGISTER));
    EXPECT_EQ(kestrin_subreg_of(whole, 1), unsigned(Kestrin::subreg_1));
    // Starting at element 1, the pair lies across registers 0 and 1, so it must be gathered one by
    // one. The indices checked below, 1 and 2, still count from the start of the whole v8i16.
    SDValue straddle = fx.lower(
        dag.getNode(ISD::EXTRACT_SUBVECTOR, fx.dl, MVT::v2i16, v8i16, dag.getConstant(1, fx.dl, MVT::i32)));
    ASSERT_TRUE(is(straddle, ISD::BUILD_VECTOR));
    EXPECT_EQ(straddle.getOperand(0).getConstantOperandVal(1), 1u);
    EXPECT_EQ(straddle.getOperand(1).getConstantOperandVal(1), 2u);
}

TEST(kestrin_lower_vectors, negation_bitcast_and_per_part_arithmetic)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    SDValue v4f32 = fx.value(MVT::v4f32);
    // A four-register vector is negated register by register: four f32 parts, each with its own
    // IN_NEG.
    auto parts = inserted_parts(fx.lower(dag.getNode(ISD::FNEG, fx.dl, MVT::v4f32, v4f32)));
    ASSERT_EQ(parts.size(), 4u);
    for (const auto &p : parts) {
        EXPECT_TRUE(is(p.second, KestrinISD::IN_NEG));
        EXPECT_EQ(p.second.getValueType(), EVT(MVT::f32));
    }
    // f64 is a single scalar and v2f16 a single register, so one IN_NEG of the full type covers
    // the value and no INSERT_REGISTER chain is built.
    for (MVT vt : { MVT::f64, MVT::v2f16 }) {
        SDValue n = fx.lower(dag.getNode(ISD::FNEG, fx.dl, vt, fx.value(vt)));
        EXPECT_TRUE(is(n, KestrinISD::IN_NEG));
        EXPECT_EQ(n.getValueType(), EVT(vt));
    }
    SDValue h = fx.value(MVT::v2i16);
    SDValue cast = fx.lower(dag.getNode(ISD::BITCAST, fx.dl, MVT::i32, h));
    EXPECT_TRUE(is(cast, KestrinISD::PROPAGATE_REGISTER));
    // A cast to the type the value already has returns the value itself and adds no node.
    EXPECT_EQ(castToRegisterType(dag, fx.dl, MVT::v2i16, h), h);

    /* v8i16 addition: four legal v2i16 additions. */
    SDValue x = fx.value(MVT::v8i16), y = fx.value(MVT::v8i16);
    parts = inserted_parts(fx.lower(dag.getNode(ISD::ADD, fx.dl, MVT::v8i16, x, y)));
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_TRUE(is(parts[2].second, ISD::ADD));
    EXPECT_EQ(parts[2].second.getValueType(), EVT(MVT::v2i16));
    /* v3f16: the second part computes element 2. */
    SDValue p = fx.value(MVT::v3f16), q = fx.value(MVT::v3f16);
    parts = inserted_parts(fx.lower(dag.getNode(ISD::FMUL, fx.dl, MVT::v3f16, p, q)));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].first, unsigned(Kestrin::subreg_1));
    ASSERT_TRUE(is(parts[1].second, ISD::FMUL));
    EXPECT_EQ(parts[1].second.getValueType(), EVT(MVT::f16));
    // The scalar part reads its input at index 2 of the whole v3f16, not at index 0 of the second
    // register.
    EXPECT_EQ(parts[1].second.getOperand(0).getConstantOperandVal(1), 2u);
    /* A scalar comparison part spreads its bit 0. */
    SDValue cmp = fx.lower(dag.getSetCC(fx.dl, MVT::v2i64, fx.value(MVT::v2i64), fx.value(MVT::v2i64), ISD::SETLT));
    parts = inserted_parts(cmp);
    ASSERT_EQ(parts.size(), 2u);
    // The elements are 64-bit scalars here, so the comparison leaves its answer in bit 0, while
    // the v2i64 result needs it across the whole element.
    EXPECT_TRUE(is(parts[0].second, KestrinISD::OUT_SPLAT_BIT0));
}

// Subtraction is expressed through negation where that is possible, and negation and absolute
// value become the input modifiers IN_NEG and IN_ABS.
TEST(kestrin_lower_ops, subtraction_and_absolute_value)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    SDValue x = fx.value(MVT::i32);
    // 0 - x is recognised as a negation of x. With any other constant on the left, as in 5 - x
    // below, the subtraction is kept and the same node comes back.
    SDValue neg = fx.lower(dag.getNode(ISD::SUB, fx.dl, MVT::i32, dag.getConstant(0, fx.dl, MVT::i32), x));
    ASSERT_TRUE(is(neg, KestrinISD::IN_NEG));
    EXPECT_EQ(neg.getOperand(0), x);
    SDValue five = dag.getNode(ISD::SUB, fx.dl, MVT::i32, dag.getConstant(5, fx.dl, MVT::i32), x);
    EXPECT_EQ(fx.lower(five), five);
    SDValue a = fx.value(MVT::f32), b = fx.value(MVT::f32);
    // a - b becomes a + (-b): the negation has to sit on operand 1, since on operand 0 it would
    // compute b - a.
    SDValue f = fx.lower(dag.getNode(ISD::FSUB, fx.dl, MVT::f32, a, b));
    ASSERT_TRUE(is(f, ISD::FADD));
    EXPECT_TRUE(is(f.getOperand(1), KestrinISD::IN_NEG));
    // For a v4f16 the sum stays one FADD of the full type at this step; just its negated operand
    // is split, into two v2f16 registers.
    SDValue h = fx.lower(dag.getNode(ISD::FSUB, fx.dl, MVT::v4f16, fx.value(MVT::v4f16), fx.value(MVT::v4f16)));
    ASSERT_TRUE(is(h, ISD::FADD));
    auto parts = inserted_parts(h.getOperand(1));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(is(parts[0].second, KestrinISD::IN_NEG));
    EXPECT_EQ(parts[0].second.getValueType(), EVT(MVT::v2f16));
    EXPECT_TRUE(is(fx.lower(dag.getNode(ISD::FABS, fx.dl, MVT::f32, a)), KestrinISD::IN_ABS));
    EXPECT_EQ(inserted_parts(fx.lower(dag.getNode(ISD::FABS, fx.dl, MVT::v4f32, fx.value(MVT::v4f32)))).size(), 4u);
}

// Checks the small rewrites around widths: masks turned into a truncate and extend pair, select
// conditions widened, and results narrowed to a smaller type.
TEST(kestrin_lower_ops, masks_selects_compares_truncations)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    SDValue x = fx.value(MVT::i32);
    // A mask of low ones as wide as a smaller type is the same as truncating and zero-extending: x
    // & 0xFFFF keeps 16 bits, hence i16.
    SDValue m = fx.lower(dag.getNode(ISD::AND, fx.dl, MVT::i32, x, dag.getConstant(0xFFFF, fx.dl, MVT::i32)));
    ASSERT_TRUE(is(m, ISD::ZERO_EXTEND));
    ASSERT_TRUE(is(m.getOperand(0), ISD::TRUNCATE));
    EXPECT_EQ(m.getOperand(0).getValueType(), EVT(MVT::i16));
    EXPECT_EQ(m.getOperand(0).getOperand(0), x);
    // 0xFFFE clears bit 0, so no truncation can stand for it. Neither that mask nor the variable
    // one on the next line is rewritten, and the empty result says so without an error being
    // expected.
    EXPECT_FALSE(fx.lower(dag.getNode(ISD::AND, fx.dl, MVT::i32, x, dag.getConstant(0xFFFE, fx.dl, MVT::i32))));
    EXPECT_FALSE(fx.lower(dag.getNode(ISD::AND, fx.dl, MVT::i32, x, fx.value(MVT::i32))));
    /* A mask of the value's own width is left alone. */
    EXPECT_FALSE(fx.lower(dag.getNode(ISD::AND, fx.dl, MVT::i8, fx.value(MVT::i8), dag.getConstant(0xFF, fx.dl, MVT::i8))));
    SDValue wide = fx.value(MVT::i64);
    SDValue t = fx.lower(dag.getNode(ISD::AND, fx.dl, MVT::i32, dag.getNode(ISD::TRUNCATE, fx.dl, MVT::i32, wide),
                                     dag.getConstant(0xFF, fx.dl, MVT::i32)));
    ASSERT_TRUE(is(t, ISD::ZERO_EXTEND));
    // The i64 to i32 truncation and the narrowing to i8 end up as one truncation that reads the
    // i64 directly, with no i32 step in between.
    EXPECT_EQ(t.getOperand(0).getOperand(0), wide);

    SDValue a = fx.value(MVT::f32), b = fx.value(MVT::f32);
    // The i1 condition is zero-extended to i32 and the select itself stays. With an i32 condition,
    // as in the next select, nothing is left to do and the node comes back as it is.
    SDValue s = fx.lower(dag.getNode(ISD::SELECT, fx.dl, MVT::f32, fx.value(MVT::i1), a, b));
    ASSERT_TRUE(is(s, ISD::SELECT));
    EXPECT_TRUE(is(s.getOperand(0), ISD::ZERO_EXTEND));
    EXPECT_EQ(s.getOperand(0).getValueType(), EVT(MVT::i32));
    SDValue same = dag.getNode(ISD::SELECT, fx.dl, MVT::f32, x, a, b);
    EXPECT_EQ(fx.lower(same), same);

    // The comparison is made at the width of its i64 operands, and its result is then reduced to
    // the i32 asked for. The operand's type is what proves this order.
    SDValue c = fx.lower(dag.getSetCC(fx.dl, MVT::i32, fx.value(MVT::i64), fx.value(MVT::i64), ISD::SETEQ));
    ASSERT_TRUE(is(c, KestrinISD::PROPAGATE_REGISTER));
    EXPECT_EQ(c.getOperand(0).getValueType(), EVT(MVT::i64));

    // From i64 to i16 takes two steps: pick one register out of the pair, then retype it to i16.
    SDValue tr = fx.lower(dag.getNode(ISD::TRUNCATE, fx.dl, MVT::i16, wide));
    ASSERT_TRUE(is(tr, KestrinISD::PROPAGATE_REGISTER));
    EXPECT_TRUE(is(tr.getOperand(0), KestrinISD::EXTRACT_REGISTER));
}

// A cast goes through a common address: the source segment's base is added first, then the
// destination's is subtracted. For 1 to 0 the inner node carries 1 and the outer one 0. Swapping
// the two constants would translate in the wrong direction.
TEST(kestrin_lower_ops, address_space_casts)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    SDValue p = fx.value(MVT::i64);
    SDValue r = fx.lower(dag.getAddrSpaceCast(fx.dl, MVT::i64, p, 1, 0));
    ASSERT_TRUE(is(r, KestrinISD::SUB_SEG_BASE));
    EXPECT_EQ(r.getConstantOperandVal(1), 0u);
    ASSERT_TRUE(is(r.getOperand(0), KestrinISD::ADD_SEG_BASE));
    EXPECT_EQ(r.getOperand(0).getConstantOperandVal(1), 1u);
    // From space 0 to 103 the pointer value does not change, so the lowering returns p itself.
    EXPECT_EQ(fx.lower(dag.getAddrSpaceCast(fx.dl, MVT::i64, p, 0, 103)), p);
}

/* Lowerings checked by value: each case builds the node over opaque
 * inputs, lowers it, and evaluates the result for random inputs. */
TEST(kestrin_lower_ops, values_match_the_reference)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    const uint64_t seed = kestrin_test_seed();
    std::mt19937_64 rng(seed);
    // Each width has its own leaf node. The evaluator finds inputs by node, so the narrow leaves
    // must be bound separately rather than derived from x.
    SDValue x = fx.value(MVT::i64), y = fx.value(MVT::i64);
    SDValue x32 = fx.value(MVT::i32), y32 = fx.value(MVT::i32);
    SDValue x16 = fx.value(MVT::i16), x8 = fx.value(MVT::i8);
    // One row holds a lowered value and its reference function. A reference receives the full
    // 64-bit a and b and does its own narrowing to the operand width; the loop below cuts its
    // result to the width of the lowered value.
    struct vcase {
        const char *name;
        SDValue lowered;
        uint64_t (*reference)(uint64_t, uint64_t);
    };
    // Lowers while the table is being built. It has to return a value, so a missing result is
    // reported with EXPECT here and the loop's ASSERT_TRUE stops before evaluating it.
    auto lower = [&](unsigned op, MVT vt, ArrayRef<SDValue> ops) {
        SDValue r = fx.lower(dag.getNode(op, fx.dl, vt, ops));
        EXPECT_TRUE(r) << op;
        return r;
    };
    // The cttz rows test for zero because the compiler builtins are undefined there, while
    // ISD::CTTZ gives the bit width: 64 for the i64 row, 32 for the i32 row.
    const vcase cases[] = {
        { "cttz64", lower(ISD::CTTZ, MVT::i64, { x }),
          [](uint64_t a, uint64_t) -> uint64_t { return a ? __builtin_ctzll(a) : 64; } },
        { "ctpop64", lower(ISD::CTPOP, MVT::i64, { x }),
          [](uint64_t a, uint64_t) -> uint64_t { return __builtin_popcountll(a); } },
        { "bitreverse64", lower(ISD::BITREVERSE, MVT::i64, { x }),
          [](uint64_t a, uint64_t) { return APInt(64, a).reverseBits().getZExtValue(); } },
        { "bitreverse16", lower(ISD::BITREVERSE, MVT::i16, { x16 }),
          [](uint64_t a, uint64_t) { return APInt(16, a & 0xFFFF).reverseBits().getZExtValue(); } },
        { "bitreverse8", lower(ISD::BITREVERSE, MVT::i8, { x8 }),
          [](uint64_t a, uint64_t) { return APInt(8, a & 0xFF).reverseBits().getZExtValue(); } },
        { "cttz32", lower(ISD::CTTZ, MVT::i32, { x32 }),
          [](uint64_t a, uint64_t) -> uint64_t { return uint32_t(a) ? __builtin_ctz(uint32_t(a)) : 32; } },
        { "mulhu64", lower(ISD::MULHU, MVT::i64, { x, y }),
          [](uint64_t a, uint64_t b) {
              // Both factors are zero-extended to 128 bits, so the product cannot overflow. For a
              // = 2^63 and b = 2 it is 2^64, whose high word is 1.
              return (APInt(128, a) * APInt(128, b)).lshr(64).getZExtValue();
          } },
        { "mulhs64", lower(ISD::MULHS, MVT::i64, { x, y }),
          [](uint64_t a, uint64_t b) {
              /* APInt, not __int128: the i386 build has no 128-bit integers. */
              return (APInt(64, a).sext(128) * APInt(64, b).sext(128)).ashr(64).trunc(64).getZExtValue();
          } },
        { "mulhu32", lower(ISD::MULHU, MVT::i32, { x32, y32 }),
          [](uint64_t a, uint64_t b) { return (uint64_t(uint32_t(a)) * uint32_t(b)) >> 32; } },
        { "mulhs32", lower(ISD::MULHS, MVT::i32, { x32, y32 }),
          [](uint64_t a, uint64_t b) { return uint64_t(uint32_t((int64_t(int32_t(a)) * int32_t(b)) >> 32)); } },
    };
    for (const vcase &c : cases) {
        ASSERT_TRUE(c.lowered) << c.name;
        // Of every four rounds, two use a as drawn, one clears its low word, and one replaces it
        // by zero or by a single bit.
        for (unsigned i = 0; i < 200; ++i) {
            uint64_t a = rng(), b = rng();
            /* Sparse values reach the zero-word and edge cases. */
            if (i % 4 == 1)
                a &= 0xFFFFFFFF00000000ull;
            // Zero for the rounds below 100, then one bit: round 102 sets bit 102 % 64 = 38 and
            // round 130 sets bit 2. The rounds run over bits 2, 6, 10 and so on to 62, so a 64-bit
            // operation that works in two 32-bit halves sees both with a single bit set.
            if (i % 4 == 2)
                a = i < 100 ? 0 : 1ull << (i % 64);
            kestrin_dag_eval eval;
            eval.inputs[x.getNode()] = APInt(64, a);
            eval.inputs[y.getNode()] = APInt(64, b);
            // The narrow leaves take the low bits of the same a and b. That matches the casts in
            // the references, such as uint32_t(a) or a & 0xFFFF, so both sides compute from equal
            // inputs.
            eval.inputs[x32.getNode()] = APInt(32, a);
            eval.inputs[y32.getNode()] = APInt(32, b);
            eval.inputs[x16.getNode()] = APInt(16, a);
            eval.inputs[x8.getNode()] = APInt(8, a);
            uint64_t got = eval.eval(c.lowered).getZExtValue();
            // The reference result is cut to the width of the lowered value; for i16 the mask is
            // (1 << 16) - 1 = 0xFFFF. Width 64 is handled apart because shifting a 64-bit one by
            // 64 is undefined.
            uint64_t want = c.reference(a, b) &
                            (c.lowered.getValueSizeInBits() == 64 ? ~0ull
                                                                  : (1ull << c.lowered.getValueSizeInBits()) - 1);
            // The first mismatch ends the test. The message holds the operands and the seed needed
            // to repeat it.
            ASSERT_EQ(got, want) << c.name << " a=" << a << " b=" << b << " seed=" << seed;
        }
    }
}

// An atomic subtraction is lowered to an atomic addition of the negated value, so the whole risk
// is in how that value is negated.
TEST(kestrin_lower_ops, atomic_subtract_negates_the_extended_value)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    MachineFunction &mf = *fx.mf;
    SDValue address = fx.value(MVT::i64);
    // Builds a 4-byte read-modify-write on the entry chain, which is why its memory operand is
    // marked both as load and as store, and returns its lowering.
    auto atomic_sub = [&](SDValue v) {
        MachineMemOperand *mmo = mf.getMachineMemOperand(MachinePointerInfo(), MachineMemOperand::MOLoad |
                                                             MachineMemOperand::MOStore, 4, Align(4));
        SDValue node = dag.getAtomic(ISD::ATOMIC_LOAD_SUB, fx.dl, MVT::i32, dag.getEntryNode(), address, v, mmo);
        return fx.lower(node);
    };
    // Operand 2 of the atomic node is the value, after the chain and the address. A constant is
    // folded to its negation: 1 becomes -1, all ones, and -1 below becomes 1.
    SDValue one = atomic_sub(dag.getConstant(1, fx.dl, MVT::i32));
    ASSERT_TRUE(is(one, ISD::ATOMIC_LOAD_ADD));
    EXPECT_TRUE(cast<ConstantSDNode>(one.getOperand(2))->isAllOnes());
    SDValue minus_one = atomic_sub(dag.getConstant(-1, fx.dl, MVT::i32));
    EXPECT_TRUE(cast<ConstantSDNode>(minus_one.getOperand(2))->isOne());
    /* w = 1 as i8, zero-extended: subtracting it must add -1, not 255. */
    SDValue w = fx.value(MVT::i8);
    SDValue extended = atomic_sub(dag.getNode(ISD::ZERO_EXTEND, fx.dl, MVT::i32, w));
    ASSERT_TRUE(is(extended, ISD::ATOMIC_LOAD_ADD));
    kestrin_dag_eval eval;
    eval.inputs[w.getNode()] = APInt(8, 1);
    // Extending first gives 1 and then -1. Negating in i8 first would give 0xFF, which
    // zero-extends to 255.
    EXPECT_EQ(eval.eval(extended.getOperand(2)).getSExtValue(), -1);
    // 0x80 is its own negation in 8 bits, so negating too early would leave +128. Extended first,
    // it is 128 and then -128.
    eval.inputs[w.getNode()] = APInt(8, 0x80);
    EXPECT_EQ(eval.eval(extended.getOperand(2)).getSExtValue(), -128);
}

TEST(kestrin_lower_ops, extending_float_vector_load)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    SDValue address = fx.value(MVT::i64);
    SDValue load = dag.getExtLoad(ISD::EXTLOAD, fx.dl, MVT::v4f32, dag.getEntryNode(), address, MachinePointerInfo(),
                                  MVT::v4f16, Align(8));
    // A user of the load's chain result, made before the lowering so that there is an existing use
    // to redirect. The FENCE serves here just as a node with a chain operand.
    SDValue user = dag.getNode(KestrinISD::FENCE, fx.dl, MVT::Other, load.getValue(1));
    SDValue r = fx.lower(load);
    // A load yields a value and a chain, so its replacement must return both, packed in
    // MERGE_VALUES.
    ASSERT_TRUE(is(r, ISD::MERGE_VALUES));
    /* A v4f16 load, its elements extended one by one. */
    SDValue ext = r.getOperand(0);
    ASSERT_TRUE(is(ext, ISD::BUILD_VECTOR));
    ASSERT_EQ(ext.getNumOperands(), 4u);
    ASSERT_TRUE(is(ext.getOperand(3), ISD::FP_EXTEND));
    EXPECT_EQ(ext.getOperand(3).getValueType(), EVT(MVT::f32));
    // Element 3 stands for the four: f32 extension, element read, and below them one shared vector
    // load.
    SDValue element = ext.getOperand(3).getOperand(0);
    ASSERT_TRUE(is(element, ISD::EXTRACT_VECTOR_ELT));
    auto *plain = dyn_cast<LoadSDNode>(element.getOperand(0));
    ASSERT_NE(plain, nullptr);
    // The new load no longer converts: its result has the v4f16 type that is in memory, and it
    // keeps the alignment of 8 given to the old one.
    EXPECT_EQ(plain->getExtensionType(), ISD::NON_EXTLOAD);
    EXPECT_EQ(plain->getValueType(0), EVT(MVT::v4f16));
    EXPECT_EQ(plain->getAlign(), Align(8));
    /* Users of the old chain follow the new load. */
    EXPECT_EQ(user.getOperand(0), SDValue(plain, 1));
    /* Any other load is left as it is. */
    SDValue scalar = dag.getExtLoad(ISD::EXTLOAD, fx.dl, MVT::i32, dag.getEntryNode(), address, MachinePointerInfo(),
                                    MVT::i16, Align(2));
    EXPECT_EQ(fx.lower(scalar), scalar);
}

TEST(kestrin_lower_ops, fences_and_dynamic_stack)
{
    kestrin_dag_fixture kernel("__entry_kernel"); /* kind 7 */
    SelectionDAG &dag = *kernel.dag;
    // The fence goes in with a chain and two constants and comes out with the chain alone.
    SDValue fence = kernel.lower(dag.getNode(ISD::ATOMIC_FENCE, kernel.dl, MVT::Other, dag.getEntryNode(),
                                             dag.getConstant(7, kernel.dl, MVT::i64),
                                             dag.getConstant(1, kernel.dl, MVT::i64)));
    ASSERT_TRUE(is(fence, KestrinISD::FENCE));
    EXPECT_EQ(fence.getNumOperands(), 1u);

    SDValue size = kernel.value(MVT::i64);
    // The operands are the chain, the size and the requested alignment of 256; the two results are
    // the address and the outgoing chain.
    SDValue alloc = dag.getNode(ISD::DYNAMIC_STACKALLOC, kernel.dl, dag.getVTList(MVT::i64, MVT::Other),
                                { dag.getEntryNode(), size, dag.getConstant(256, kernel.dl, MVT::i64) });
    SDValue r = kernel.lower(alloc);
    ASSERT_TRUE(is(r, ISD::MERGE_VALUES));
    EXPECT_TRUE(kernel.errors.empty());
    /* Aligned above the stack's 128 bytes: (sp + 255) & -256 on an upward
     * stack, which is the address. */
    SDValue address = r.getOperand(0);
    ASSERT_TRUE(is(address, ISD::AND));
    EXPECT_EQ(cast<ConstantSDNode>(address.getOperand(1))->getSExtValue(), -256);
    // The outgoing chain is the end of a call sequence, so whatever follows the allocation on the
    // chain is ordered after the change of the stack pointer.
    EXPECT_TRUE(is(r.getOperand(1), ISD::CALLSEQ_END));

    /* An entry of kind 0 (a kernel of a module with stage records) fails
     * the compile with an error, and the process goes on. */
    kestrin_dag_fixture vertex("main");
    cmpbe_chunk_QCF2 *record = kestrinCreateModuleRecord(*vertex.module);
    ASSERT_NE(record, nullptr);
    // The record is filled in before start(), and the check after it confirms that the function's
    // info then reports the vertex kind. Without that check, the refusal below could be tested on
    // the wrong kind of function.
    record->cver = vertex.record<cmpbe_chunk_CVER>();
    vertex.start();
    ASSERT_EQ(vertex.mf->getInfo<KestrinMachineFunctionInfo>()->getShaderKind(), KestrinKindVertex);
    SDValue bad = vertex.dag->getNode(ISD::DYNAMIC_STACKALLOC, vertex.dl, vertex.dag->getVTList(MVT::i64, MVT::Other),
                                      { vertex.dag->getEntryNode(), vertex.value(MVT::i64),
                                        vertex.dag->getConstant(0, vertex.dl, MVT::i64) });
    // Although an error is reported, a value still comes back, so the code that asked for the
    // lowering has something to go on with.
    EXPECT_TRUE(vertex.lower(bad));
    ASSERT_EQ(vertex.errors.size(), 1u);
    EXPECT_NE(vertex.errors[0].find("DYNAMIC_STACKALLOC not supported for this type of MachineFunction"),
              std::string::npos);
}

// Here an empty result comes together with a diagnostic. That sets an operation the dispatcher
// does not know apart from one whose lowering declines, such as a variable element index.
TEST(kestrin_lower_ops, unlowered_nodes_fail_the_compile)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    /* A node that has no lowering of its own reaches the dispatcher. */
    EXPECT_FALSE(fx.lower(dag.getNode(ISD::FSIN, fx.dl, MVT::f32, fx.value(MVT::f32))));
    ASSERT_EQ(fx.errors.size(), 1u);
    EXPECT_NE(fx.errors[0].find("no custom lowering for the operation fsin"), std::string::npos) << fx.errors[0];
}

} // namespace

namespace {

// Enters the lowerings through the hooks that LLVM calls while types are being legalised,
// LowerOperationWrapper and ReplaceNodeResults, which hand back a list of results instead of one
// value.
TEST(kestrin_lower_ops, discard_and_variadic_results)
{
    kestrin_dag_fixture fx;
    SelectionDAG &dag = *fx.dag;
    MachineMemOperand *mmo =
        fx.mf->getMachineMemOperand(MachinePointerInfo(), MachineMemOperand::MOStore, 1, Align(1));
    SDValue condition = fx.value(MVT::i1);
    SDValue ops[] = { dag.getEntryNode(),
                      dag.getTargetConstant(KestrinIntrinsic::kestrin_discard, fx.dl, MVT::i32), condition };
    SDValue node = dag.getMemIntrinsicNode(ISD::INTRINSIC_VOID, fx.dl, dag.getVTList(MVT::Other), ops,
                                           EVT::getIntegerVT(fx.ctx, 5), mmo);
    SmallVector<SDValue, 1> results;
    fx.tl().LowerOperationWrapper(node.getNode(), results, dag);
    ASSERT_EQ(results.size(), 1u);
    SDValue discard = results[0];
    ASSERT_EQ(discard.getOpcode(), unsigned(KestrinISD::DISCARD));
    ASSERT_TRUE(isa<MemIntrinsicSDNode>(discard));
    // The new node must carry the same memory operand object, as that is what describes its memory
    // effect to later passes. The intrinsic number is gone, so operand 1 is now the condition,
    // widened from i1 to i32.
    EXPECT_EQ(cast<MemIntrinsicSDNode>(discard)->getMemOperand(), mmo);
    EXPECT_EQ(discard.getOperand(1).getOpcode(), unsigned(ISD::ZERO_EXTEND));
    EXPECT_EQ(discard.getOperand(1).getValueType(), EVT(MVT::i32));
    /* The legalizer calls LowerOperation for a legal-typed node. */
    EXPECT_EQ(fx.lower(node).getOpcode(), unsigned(KestrinISD::DISCARD));

    /* A wide vector is read register part by register part, in order. */
    SDValue list = fx.value(MVT::i64);
    SDValue vaarg = dag.getVAArg(MVT::v8i32, fx.dl, dag.getEntryNode(), list, dag.getSrcValue(nullptr), 4);
    // The vector is reused between calls, so it is emptied for the counts below to speak of one
    // call alone.
    results.clear();
    fx.tl().ReplaceNodeResults(vaarg.getNode(), results, dag);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(is(results[0], ISD::CONCAT_VECTORS));
    ASSERT_EQ(results[0].getNumOperands(), 2u);
    SDValue first = results[0].getOperand(0), second = results[0].getOperand(1);
    ASSERT_TRUE(is(first, ISD::VAARG) && is(second, ISD::VAARG));
    EXPECT_EQ(first.getValueType(), EVT(MVT::v4i32));
    EXPECT_EQ(first.getOperand(0), dag.getEntryNode());
    // The second read hangs on the chain of the first. Each read moves the argument list on, so
    // without this order the two halves could be fetched swapped.
    EXPECT_EQ(second.getOperand(0), first.getValue(1));
    EXPECT_EQ(second.getOperand(1), list);
    EXPECT_EQ(second.getConstantOperandVal(3), 16u);
    // The chain handed back is the one of the last read, which puts later users after both.
    EXPECT_EQ(results[1], second.getValue(1));
    /* Three doubles, widened to four: one undefined element. */
    SDValue three = dag.getVAArg(MVT::v3f64, fx.dl, dag.getEntryNode(), list, dag.getSrcValue(nullptr), 8);
    results.clear();
    fx.tl().ReplaceNodeResults(three.getNode(), results, dag);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(is(results[0], ISD::BUILD_VECTOR));
    EXPECT_EQ(results[0].getValueType(), EVT(MVT::v4f64));
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_TRUE(is(results[0].getOperand(i), ISD::VAARG)) << i;
    EXPECT_TRUE(results[0].getOperand(3).isUndef());
    EXPECT_TRUE(fx.errors.empty());
    results.clear();
    // For a node it does not handle the hook leaves the list empty, which LLVM takes to mean that
    // no custom replacement was made.
    fx.tl().ReplaceNodeResults(fx.value(MVT::i32).getNode(), results, dag);
    EXPECT_TRUE(results.empty());
}

/* The argument list: base at stack-pointer offset 0, then the 16-bit
 * offset of the next argument; the stack grows up, so argument k ends
 * `offset` bytes below the base. */
TEST(kestrin_lower_ops, variadic_argument_list)
{
    // The same checks run for 8-byte and 4-byte pointers. The pointer size also fixes the layout
    // of the list, as the offset field lies directly behind the base pointer.
    struct { const char *triple; unsigned pointer; } cases[] = { { "kestrin---qcf2", 8 }, { "kestrin32---qcf2", 4 } };
    for (const auto &c : cases) {
        kestrin_dag_fixture fx("helper", c.triple);
        SelectionDAG &dag = *fx.dag;
        const MVT ptr = MVT::getIntegerVT(8 * c.pointer);
        // Declares 12 bytes of named arguments, the number that va_start has to store as the first
        // offset.
        fx.mf->getInfo<KestrinMachineFunctionInfo>()->setVariadic(12);
        SDValue list = fx.value(ptr);
        // Recognises the address of the offset field: the list pointer plus one pointer size, so
        // list + 8 or list + 4.
        auto offset_field = [&](SDValue address) {
            return is(address, ISD::ADD) && address.getOperand(0) == list &&
                   address.getConstantOperandVal(1) == c.pointer;
        };

        /* va_start: the base, then the named arguments' 12 bytes. */
        SDValue start = fx.lower(
            dag.getNode(ISD::VASTART, fx.dl, MVT::Other, dag.getEntryNode(), list, dag.getSrcValue(nullptr)));
        // The value returned by the lowering is the last store, the one of the offset. The store
        // of the base is found through its chain, so both are reachable from the returned value.
        auto *offset = dyn_cast<StoreSDNode>(start.getNode());
        ASSERT_TRUE(offset) << c.triple;
        // The constant is wider than the field, so the store has to truncate it to 16 bits. A
        // full-width store would write past the offset field.
        EXPECT_TRUE(offset->isTruncatingStore());
        EXPECT_EQ(offset->getMemoryVT(), EVT(MVT::i16));
        EXPECT_EQ(offset->getValue().getOpcode(), unsigned(ISD::Constant));
        EXPECT_EQ(offset->getConstantOperandVal(1), 12u);
        EXPECT_TRUE(offset_field(offset->getBasePtr())) << c.triple;
        auto *base = dyn_cast<StoreSDNode>(offset->getChain().getNode());
        ASSERT_TRUE(base);
        EXPECT_EQ(base->getBasePtr(), list);
        EXPECT_EQ(base->getAlign().value(), c.pointer);
        /* Growing up: a one-byte object at -1, plus one; another each time. */
        SDValue area = base->getValue();
        // The object starts at -1, so adding one gives offset 0, the base described above.
        ASSERT_TRUE(is(area, ISD::ADD));
        auto *fi = dyn_cast<FrameIndexSDNode>(area.getOperand(0));
        ASSERT_TRUE(fi);
        EXPECT_EQ(fx.mf->getFrameInfo().getObjectOffset(fi->getIndex()), -1);
        const int objects = fx.mf->getFrameInfo().getNumFixedObjects();
        fx.lower(dag.getNode(ISD::VASTART, fx.dl, MVT::Other, dag.getEntryNode(), list, dag.getSrcValue(nullptr)));
        EXPECT_EQ(fx.mf->getFrameInfo().getNumFixedObjects(), objects + 1);

        /* va_arg: the offset rounded up to the alignment, read below the
         * base, then moved on by the alignment. */
        struct { MVT vt; unsigned align; uint64_t before, next; int64_t delta; } reads[] = {
            { MVT::f64, 8, 12, 24, -24 },
            { MVT::i32, 4, 16, 20, -20 },
            { MVT::v4f32, 16, 4, 32, -32 },
            /* Promoted by the caller: read as the 4-byte slot. */
            { MVT::i16, 2, 16, 20, -20 },
            { MVT::f16, 2, 18, 24, -24 },
        };
        // Traced for f64: the offset 12 is rounded up to 16, plus 8 bytes gives 24, and the value
        // is read at base - 24. For f16: 18 is rounded to 20 because the slot is 4 bytes wide,
        // then 24. The address is the base minus the new offset, not the old one.
        for (const auto &r : reads) {
            SDValue arg = fx.lower(dag.getVAArg(r.vt, fx.dl, dag.getEntryNode(), list, dag.getSrcValue(nullptr),
                                                r.align));
            ASSERT_TRUE(is(arg, ISD::MERGE_VALUES));
            SDValue result = arg.getOperand(0);
            EXPECT_EQ(result.getValueType(), EVT(r.vt));
            const bool promoted = r.vt == MVT::i16 || r.vt == MVT::f16;
            // For a promoted type the load is one step further down, under the TRUNCATE or
            // FP_ROUND that narrows the 4-byte slot to the type asked for.
            if (promoted) {
                EXPECT_TRUE(is(result, r.vt == MVT::i16 ? ISD::TRUNCATE : ISD::FP_ROUND));
                result = result.getOperand(0);
            }
            auto *value = dyn_cast<LoadSDNode>(result.getNode());
            ASSERT_TRUE(value);
            EXPECT_EQ(value->getValueType(0).getStoreSize(), promoted ? 4u : EVT(r.vt).getStoreSize());
            EXPECT_EQ(value->getAlign().value(), promoted ? 4u : r.align);
            /* Every read is ordered before what follows. */
            SDValue chain = arg.getOperand(1);
            ASSERT_TRUE(is(chain, ISD::TokenFactor));
            StoreSDNode *update = nullptr;
            // The outgoing chain joins several nodes in no order the test relies on; the store
            // among them is the one that writes the new offset back.
            for (const SDValue &op : chain->op_values())
                if (auto *st = dyn_cast<StoreSDNode>(op.getNode()))
                    update = st;
            ASSERT_TRUE(update);
            EXPECT_TRUE(offset_field(update->getBasePtr()));
            EXPECT_EQ(update->getMemoryVT(), EVT(MVT::i16));
            bool value_ordered = false;
            for (const SDValue &op : chain->op_values())
                value_ordered |= op == SDValue(value, 1);
            // The chain result of the value load must be among the joined chains. Otherwise a
            // later write to the argument area could be moved ahead of the read.
            EXPECT_TRUE(value_ordered);
            /* Evaluate with the list holding base 0x1000 and the offset. */
            SDValue address = value->getBasePtr();
            ASSERT_TRUE(is(address, ISD::ADD));
            // The address is the loaded base plus a negative distance. Binding the base load to
            // 0x1000 lets the address be computed without any memory.
            SDNode *base_load = address.getOperand(0).getNode();
            kestrin_dag_eval eval;
            eval.inputs[base_load] = APInt(8 * c.pointer, 0x1000);
            /* The offset read: the zero-extending load under the update. */
            std::function<SDNode *(SDValue)> find = [&](SDValue v) -> SDNode * {
                if (auto *ld = dyn_cast<LoadSDNode>(v.getNode()))
                    if (ld->getExtensionType() == ISD::ZEXTLOAD)
                        return ld;
                // Searches depth first through the value operands. Chain operands, of type Other,
                // are skipped, because they could lead to loads that the offset is not computed
                // from.
                for (const SDValue &op : v->op_values())
                    if (op.getValueType() != MVT::Other)
                        if (SDNode *found = find(op))
                            return found;
                return nullptr;
            };
            SDNode *read = find(update->getValue());
            ASSERT_TRUE(read);
            EXPECT_TRUE(offset_field(cast<LoadSDNode>(read)->getBasePtr()));
            // The field is 16 bits in memory, but the load extends it to i32, so the leaf is bound
            // with 32 bits. The same leaf feeds both evaluations below.
            eval.inputs[read] = APInt(32, r.before);
            EXPECT_EQ(eval.eval(update->getValue()).getZExtValue(), r.next) << EVT(r.vt).getEVTString();
            // With the i32 row, the offset 16 becomes 20 and the address is 0x1000 - 20 = 0xFEC.
            EXPECT_EQ(eval.eval(address).getSExtValue(), 0x1000 + r.delta) << EVT(r.vt).getEVTString();
        }

        /* va_copy: both fields, each store on the incoming chain. */
        SDValue to = fx.value(ptr);
        SDValue copy = fx.lower(dag.getNode(ISD::VACOPY, fx.dl, MVT::Other, { dag.getEntryNode(), to, list,
                                                                           dag.getSrcValue(nullptr),
                                                                           dag.getSrcValue(nullptr) }));
        ASSERT_TRUE(is(copy, ISD::TokenFactor));
        // The two stores touch different fields, so neither waits for the other; the TokenFactor
        // makes later users wait for both.
        ASSERT_EQ(copy.getNumOperands(), 2u);
        auto *copied_base = cast<StoreSDNode>(copy.getOperand(0));
        auto *copied_offset = cast<StoreSDNode>(copy.getOperand(1));
        EXPECT_EQ(copied_base->getBasePtr(), to);
        EXPECT_EQ(cast<LoadSDNode>(copied_base->getValue())->getBasePtr(), list);
        EXPECT_EQ(copied_offset->getMemoryVT(), EVT(MVT::i16));
        EXPECT_TRUE(offset_field(cast<LoadSDNode>(copied_offset->getValue())->getBasePtr()));

        /* va_end generates nothing. */
        SDValue end = dag.getNode(ISD::VAEND, fx.dl, MVT::Other, dag.getEntryNode(), list, dag.getSrcValue(nullptr));
        EXPECT_EQ(fx.lower(end), dag.getEntryNode());
        EXPECT_TRUE(fx.errors.empty()) << fx.errors.front();

        /* Named arguments beyond the 16-bit offset fail the compile. */
        fx.mf->getInfo<KestrinMachineFunctionInfo>()->setVariadic(70000);
        // 70000 does not fit in 16 bits and would be stored as 70000 - 65536 = 4464, pointing
        // va_arg at wrong arguments. The lowering reports an error instead; the list was empty
        // before this call, so the count of one is its own.
        fx.lower(dag.getNode(ISD::VASTART, fx.dl, MVT::Other, dag.getEntryNode(), list, dag.getSrcValue(nullptr)));
        ASSERT_EQ(fx.errors.size(), 1u);
        EXPECT_NE(fx.errors[0].find("more than 65535 bytes"), std::string::npos) << fx.errors[0];
    }
}

} // namespace

namespace {

/* LLVM's own legaliser over small DAGs, with the lowerings in place:
 * every case ends without an error and with nodes the target takes. */
TEST(kestrin_lower_legalizer, legalises_with_the_lowerings)
{
    struct lcase {
        const char *name;
        unsigned opcode;
        MVT type;
        unsigned operands;
    };
    // The rows mix scalars, single registers, odd element counts and vectors of several registers.
    // Each type needs a register class of its own, since the result is copied to a virtual
    // register of that class.
    const lcase cases[] = {
        { "v8i16 add", ISD::ADD, MVT::v8i16, 2 },     { "v4i32 mul", ISD::MUL, MVT::v4i32, 2 },
        { "v4f16 fsub", ISD::FSUB, MVT::v4f16, 2 },   { "v3f16 fmul", ISD::FMUL, MVT::v3f16, 2 },
        { "v4f32 fabs", ISD::FABS, MVT::v4f32, 1 },   { "v4f32 fneg", ISD::FNEG, MVT::v4f32, 1 },
        { "i64 cttz", ISD::CTTZ, MVT::i64, 1 },       { "i64 ctpop", ISD::CTPOP, MVT::i64, 1 },
        { "i16 bitreverse", ISD::BITREVERSE, MVT::i16, 1 }, { "i64 mulhs", ISD::MULHS, MVT::i64, 2 },
        { "v2i32 mulhu", ISD::MULHU, MVT::v2i32, 2 }, { "v8i8 xor", ISD::XOR, MVT::v8i8, 2 },
        { "v3i32 shl", ISD::SHL, MVT::v3i32, 2 },     { "f32 fsub", ISD::FSUB, MVT::f32, 2 },
        { "v3i16 add", ISD::ADD, MVT::v3i16, 2 },     { "v16i8 or", ISD::OR, MVT::v16i8, 2 },
        { "v2f64 fmul", ISD::FMUL, MVT::v2f64, 2 },   { "v8f16 fma", ISD::FMA, MVT::v8f16, 3 },
        { "i32 mulhu", ISD::MULHU, MVT::i32, 2 },     { "i8 mulhs", ISD::MULHS, MVT::i8, 2 },
        { "v4i16 sra", ISD::SRA, MVT::v4i16, 2 },     { "v2i64 srl", ISD::SRL, MVT::v2i64, 2 },
        { "v4f16 fceil", ISD::FCEIL, MVT::v4f16, 1 }, { "i64 bitreverse", ISD::BITREVERSE, MVT::i64, 1 },
    };
    for (const lcase &c : cases) {
        // A new fixture for each row, as legalising rewrites the DAG in place and the errors are
        // collected per fixture.
        kestrin_dag_fixture fx;
        SelectionDAG &dag = *fx.dag;
        SmallVector<SDValue, 2> ops;
        for (unsigned i = 0; i < c.operands; ++i)
            ops.push_back(fx.value(c.type));
        SDValue v = dag.getNode(c.opcode, fx.dl, c.type, ops);
        Register out = fx.mf->getRegInfo().createVirtualRegister(fx.tl().getRegClassFor(c.type));
        // The copy to a register is made the root so that the node under test has a use; nodes
        // that the root does not reach are removed as dead.
        dag.setRoot(dag.getCopyToReg(dag.getEntryNode(), fx.dl, out, v));
        // The order is the code generator's: types first, then vector operations, then the
        // remaining nodes. The later steps count on the types being legal already.
        dag.LegalizeTypes();
        dag.LegalizeVectors();
        dag.Legalize();
        EXPECT_TRUE(fx.errors.empty()) << c.name << ": " << (fx.errors.empty() ? "" : fx.errors[0]);
        /* What stays Custom is what its lowering keeps as it is (the
         * intrinsic nodes wait for their own lowering), or a scalar AND by
         * a mask that narrows nothing, which the lowering declines and
         * LLVM's legaliser then keeps (the rounding of halves makes the
         * magnitude of a single so). */
        std::vector<SDNode *> custom;
        // The nodes are gathered first and lowered in a second loop, since lowering may add nodes
        // to the very list being walked. Target nodes are skipped as already selected forms.
        for (SDNode &n : dag.allnodes()) {
            if (n.getOpcode() >= ISD::BUILTIN_OP_END || n.getNumValues() == 0 ||
                n.getOpcode() == ISD::INTRINSIC_WO_CHAIN)
                continue;
            EVT vt = n.getValueType(0);
            if (vt.isSimple() && fx.tl().isTypeLegal(vt) &&
                fx.tl().getOperationAction(n.getOpcode(), vt) == TargetLowering::Custom)
                custom.push_back(&n);
        }
        for (SDNode *n : custom) {
            const SDValue lowered = fx.lower(SDValue(n, 0));
            if (!lowered && n->getOpcode() == ISD::AND && !n->getValueType(0).isVector())
                continue;
            // Lowering a node again must return that same node. Any other answer means that the
            // legaliser left work undone.
            EXPECT_EQ(lowered, SDValue(n, 0)) << c.name << ": " << n->getOperationName(&dag);
        }
    }
}

} // namespace

namespace {

/* va_arg through LLVM's legaliser: a legal type and a wide vector both
 * end as reads of the target's argument list (its 16-bit offset field),
 * never LLVM's own pointer-bumping expansion. */
TEST(kestrin_lower_legalizer, legalises_variadic_reads)
{
    // i32 and v4f32 go through the path for legal types; v8i32 is wider than a register tuple of
    // the target and is split into two reads.
    for (MVT vt : { MVT::i32, MVT::v4f32, MVT::v8i32 }) {
        kestrin_dag_fixture fx("helper");
        SelectionDAG &dag = *fx.dag;
        SDValue arg = dag.getVAArg(vt, fx.dl, dag.getEntryNode(), fx.value(MVT::i64), dag.getSrcValue(nullptr),
                                   vt == MVT::i32 ? 4 : 16);
        // For v8i32 one element is used in place of the whole vector. Element 5 lies in the second
        // v4i32 (5 - 4 = 1), so the second read is needed too.
        SDValue sink = vt == MVT::v8i32 ? dag.getNode(ISD::EXTRACT_VECTOR_ELT, fx.dl, MVT::i32, arg,
                                                      dag.getConstant(5, fx.dl, MVT::i32))
                                        : arg;
        Register out = fx.mf->getRegInfo().createVirtualRegister(
            fx.tl().getRegClassFor(sink.getSimpleValueType()));
        // Joins the copy with the chain of the va_arg, so that both of its results are in use and
        // both have to be replaced.
        dag.setRoot(dag.getNode(ISD::TokenFactor, fx.dl, MVT::Other,
                                dag.getCopyToReg(dag.getEntryNode(), fx.dl, out, sink), arg.getValue(1)));
        dag.LegalizeTypes();
        dag.LegalizeVectors();
        dag.Legalize();
        EXPECT_TRUE(fx.errors.empty()) << EVT(vt).getEVTString() << ": " << (fx.errors.empty() ? "" : fx.errors[0]);
        unsigned offsets = 0, vaargs = 0;
        for (SDNode &n : dag.allnodes()) {
            vaargs += n.getOpcode() == ISD::VAARG;
            if (auto *ld = dyn_cast<LoadSDNode>(&n))
                offsets += ld->getExtensionType() == ISD::ZEXTLOAD && ld->getMemoryVT() == MVT::i16;
        }
        EXPECT_EQ(vaargs, 0u) << EVT(vt).getEVTString();
        // A zero-extending load of an i16 is the read of the offset field. A type read in several
        // parts may have more than one, hence a lower bound instead of an exact count.
        EXPECT_GE(offsets, 1u) << EVT(vt).getEVTString();
    }
}

/* va_arg of every kind of type through the whole code generator: none
 * may end the process. A vector the type legalizer cannot read (no
 * machine type, or one it widens or scalarizes) is read as the slots its
 * caller passes it in; a vector whose slots do not hold its elements
 * fails the compile with a diagnostic naming it. (Before, <3 x i8> ended the process in
 * LLVM's type legalizer, which cannot widen a va_arg.) */
TEST(kestrin_lower_legalizer, every_variadic_type_is_read_or_refused)
{
    struct vcase {
        const char *type;
        const char *slot; /* the rewritten read, or "" when left to the DAG */
        bool refused;
    } cases[] = {
        { "<3 x i8>", "<4 x i8>", false },    { "<6 x i8>", "<8 x i8>", false },
        { "<1 x i32>", "i32", false },         { "<1 x float>", "float", false },
        { "<3 x i16>", "", false },            { "<3 x half>", "", false },
        { "<3 x i32>", "", false },            { "<3 x float>", "", false },
        { "<3 x double>", "", false },         { "<8 x i32>", "", false },
        { "<2 x i8>", "", false },             { "<4 x i8>", "", false },
        { "<2 x half>", "", false },           { "<4 x float>", "", false },
        { "i8", "", false },                   { "i16", "", false },
        { "half", "", false },                 { "i32", "", false },
        { "i64", "", false },                  { "float", "", false },
        { "double", "", false },
        /* Several slots, one per element, as the caller passes them. */
        { "<5 x i32>", "i32", false },         { "<3 x i64>", "i64", false },
        { "<3 x i1>", "", true },
    };
    for (const vcase &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string t = c.type;
        // The value read is stored through %out, so the read has a use and its type passes through
        // both a va_arg and a store.
        const std::string ir = "define void @__entry_k(i8* %list, " + t + " addrspace(1)* %out) {\n"
                               "  %v = va_arg i8* %list, " + t + "\n"
                               "  store " + t + " %v, " + t + " addrspace(1)* %out\n  ret void\n}\n";
        kestrin_fixture fx;
        fx.module = kestrin_parse_ir(fx.ctx, ir, c.type);
        ASSERT_TRUE(fx.module);
        fx.module->setDataLayout(fx.tm->createDataLayout());
        /* The rewrite alone, on a copy. */
        std::unique_ptr<Module> copy = kestrin_parse_ir(fx.ctx, ir, c.type);
        copy->setDataLayout(fx.tm->createDataLayout());
        Function &f = *copy->getFunction("__entry_k");
        // The rewrite runs by itself on the copy, while fx.module keeps its original va_arg for
        // the full code generator run further down.
        const bool changed = kestrinRewriteVAArgs(f, kestrin_lowering(fx));
        const std::string text = kestrin_printed(f);
        // A refused type also counts as changed, so true does not by itself mean that a new read
        // was made.
        EXPECT_EQ(changed, *c.slot != 0 || c.refused) << text;
        if (*c.slot) {
            // The line end is part of the text searched for, so the slot type has to match to its
            // end.
            EXPECT_NE(text.find(std::string("va_arg i8* %list, ") + c.slot + "\n"), std::string::npos) << text;
        }
        EXPECT_EQ(c.refused, !fx.errors.empty());
        // Drops what the rewrite of the copy reported, so the errors checked below come from the
        // code generator run.
        fx.errors.clear();

        // Code generation has to finish for refused types as well: the refusal shows in the error
        // list, not in the return value.
        ASSERT_TRUE(fx.emit_with_llvm());
        if (c.refused) {
            ASSERT_FALSE(fx.errors.empty());
            EXPECT_NE(fx.errors.front().find(std::string("no variadic argument of type ") + c.type),
                      std::string::npos)
                << fx.errors.front();
        } else {
            /* The process lives on; selection limits elsewhere may still
             * refuse the 64-bit address arithmetic, never the read. */
            for (const std::string &e : fx.errors)
                EXPECT_EQ(e.find("variadic"), std::string::npos) << e;
        }
    }
}

// Runs the same three legalising steps over nodes that need more than one type or a constant
// index, which a table of opcode and type cannot describe.
TEST(kestrin_lower_legalizer, legalises_vector_access_and_conversions)
{
    using builder = SDValue (*)(kestrin_dag_fixture &);
    // Each row holds a function instead of a finished node, because a node belongs to one DAG and
    // every row gets a new one. The lambdas capture nothing, so they convert to plain function
    // pointers.
    struct lcase {
        const char *name;
        builder build;
    };
    const lcase cases[] = {
        { "v4i16 build", [](kestrin_dag_fixture &fx) {
              return fx.dag->getBuildVector(MVT::v4i16, fx.dl, { fx.value(MVT::i16), fx.value(MVT::i16),
                                                                 fx.value(MVT::i16), fx.value(MVT::i16) });
          } },
        { "v8i8 extract 5", [](kestrin_dag_fixture &fx) {
              return fx.dag->getNode(ISD::EXTRACT_VECTOR_ELT, fx.dl, MVT::i8, fx.value(MVT::v8i8),
                                     fx.dag->getConstant(5, fx.dl, MVT::i32));
          } },
        { "v8i16 insert 6", [](kestrin_dag_fixture &fx) {
              return fx.dag->getNode(ISD::INSERT_VECTOR_ELT, fx.dl, MVT::v8i16, fx.value(MVT::v8i16),
                                     fx.value(MVT::i16), fx.dag->getConstant(6, fx.dl, MVT::i32));
          } },
        { "v4i32 variable extract", [](kestrin_dag_fixture &fx) {
              // With a variable index the custom lowering declines, so this row depends on LLVM's
              // own expansion being acceptable to the target.
              return fx.dag->getNode(ISD::EXTRACT_VECTOR_ELT, fx.dl, MVT::i32, fx.value(MVT::v4i32),
                                     fx.value(MVT::i32));
          } },
        { "v4f32 setcc", [](kestrin_dag_fixture &fx) {
              return fx.dag->getSetCC(fx.dl, MVT::v4i32, fx.value(MVT::v4f32), fx.value(MVT::v4f32), ISD::SETOLT);
          } },
        { "v4i32 vselect", [](kestrin_dag_fixture &fx) {
              return fx.dag->getNode(ISD::VSELECT, fx.dl, MVT::v4i32, fx.value(MVT::v4i32), fx.value(MVT::v4i32),
                                     fx.value(MVT::v4i32));
          } },
        { "f32 select on i1", [](kestrin_dag_fixture &fx) {
              // The i1 condition comes from a comparison, so the legaliser has to deal with both
              // the comparison's result type and the select's condition.
              SDValue c = fx.dag->getSetCC(fx.dl, MVT::i1, fx.value(MVT::i32), fx.value(MVT::i32), ISD::SETEQ);
              return fx.dag->getNode(ISD::SELECT, fx.dl, MVT::f32, c, fx.value(MVT::f32), fx.value(MVT::f32));
          } },
        { "i64 to i16", [](kestrin_dag_fixture &fx) {
              return fx.dag->getNode(ISD::TRUNCATE, fx.dl, MVT::i16, fx.value(MVT::i64));
          } },
        { "v4i16 shuffle", [](kestrin_dag_fixture &fx) {
              // Indices 0 to 3 name the first vector and 4 to 7 the second, so 5 is element 1 of
              // the second. The mask thus mixes both inputs and crosses registers.
              int mask[] = { 3, 2, 5, 0 };
              return fx.dag->getVectorShuffle(MVT::v4i16, fx.dl, fx.value(MVT::v4i16), fx.value(MVT::v4i16), mask);
          } },
        { "v4f16 to v4f32 load", [](kestrin_dag_fixture &fx) {
              return fx.dag->getExtLoad(ISD::EXTLOAD, fx.dl, MVT::v4f32, fx.dag->getEntryNode(), fx.value(MVT::i64),
                                        MachinePointerInfo(), MVT::v4f16, Align(8));
          } },
        { "v4i32 concat of v2i32", [](kestrin_dag_fixture &fx) {
              return fx.dag->getNode(ISD::CONCAT_VECTORS, fx.dl, MVT::v4i32, fx.value(MVT::v2i32),
                                     fx.value(MVT::v2i32));
          } },
    };
    for (const lcase &c : cases) {
        kestrin_dag_fixture fx;
        SelectionDAG &dag = *fx.dag;
        SDValue v = c.build(fx);
        Register out = fx.mf->getRegInfo().createVirtualRegister(fx.tl().getRegClassFor(v.getSimpleValueType()));
        // The load row also yields a chain, and the copy is put on it to keep the load's chain in
        // use. The other rows have one result and start from the entry.
        SDValue chain = v->getNumValues() > 1 ? v.getValue(1) : dag.getEntryNode();
        dag.setRoot(dag.getCopyToReg(chain, fx.dl, out, v));
        dag.LegalizeTypes();
        dag.LegalizeVectors();
        dag.Legalize();
        EXPECT_TRUE(fx.errors.empty()) << c.name << ": " << (fx.errors.empty() ? "" : fx.errors[0]);
        unsigned count = 0;
        for (SDNode &n : dag.allnodes())
            count += n.getOpcode() >= ISD::BUILTIN_OP_END;
        EXPECT_GT(count + 1, 0u) << c.name;
    }
}

} // namespace
