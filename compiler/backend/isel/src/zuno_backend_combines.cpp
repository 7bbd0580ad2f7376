/* The target's DAG combines: before type legalisation the truncation of
 * single-use arithmetic, float negations written as sign-bit xors, the
 * wide multiply and compare-exchange success flags; after DAG legalisation
 * register retypes in place of truncations and extensions, constant
 * packing, word splits of 64-bit logic where the GPU has no 64-bit
 * clauses and of 64-bit selects it has no instruction for, bit-0 splats, and the algebra of the register, lane and
 * swizzle nodes. The two middle
 * combiner levels change nothing.
 *
 * Nothing legalises a node made after DAG legalisation again, so every
 * replacement made then is kept only when the selector takes each of its
 * new nodes: a combine that would leave an unselectable node declines. */
#include <llvm/CodeGen/TargetRegisterInfo.h>

#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"
#include "compiler/backend/isel/zuno_backend_selector.h"

using namespace llvm;

namespace {

bool kestrinp_is_int_constant(SDValue V)
{
    return V.getOpcode() == ISD::Constant || V.getOpcode() == ISD::TargetConstant;
}

bool kestrinp_is_fp_constant(SDValue V)
{
    return V.getOpcode() == ISD::ConstantFP || V.getOpcode() == ISD::TargetConstantFP;
}

/* The first bit and the width of a sub-register index. */
void kestrinp_subreg_range(const SelectionDAG &DAG, unsigned Index, unsigned &First, unsigned &Width)
{
    const TargetRegisterInfo *TRI = DAG.getSubtarget().getRegisterInfo();
    First = TRI->getSubRegIdxOffset(Index);
    Width = TRI->getSubRegIdxSize(Index);
}

/* Whether the selector takes every node of R that N's operands do not
 * already hold (new nodes lie within a few levels of R). Before
 * legalisation only the target nodes are asked for: the legalizer still
 * rewrites LLVM's own. */
bool kestrinp_selectable(SDValue R, SDNode *N, const SelectionDAG &DAG, bool TargetOnly = false)
{
    const auto &ST = static_cast<const KestrinSubtarget &>(DAG.getSubtarget());
    SmallPtrSet<const SDNode *, 8> Known;
    for (const SDValue &Op : N->op_values()) {
        Known.insert(Op.getNode());
        for (const SDValue &Inner : Op->op_values())
            Known.insert(Inner.getNode());
    }
    SmallVector<std::pair<const SDNode *, unsigned>, 16> Work = { { R.getNode(), 0 } };
    while (!Work.empty()) {
        auto [M, Depth] = Work.pop_back_val();
        if (!Known.insert(M).second)
            continue;
        if ((!TargetOnly || M->getOpcode() >= ISD::BUILTIN_OP_END) && !kestrinSelectorCovers(M, ST))
            return false;
        if (Depth < 4)
            for (const SDValue &Op : M->op_values())
                Work.push_back({ Op.getNode(), Depth + 1 });
    }
    return true;
}

/* The value of word k (0 or 1) of a 64-bit operand as i32, or the operand
 * itself (retyped) when it is no wider than a word. */
SDValue kestrinp_word(SelectionDAG &DAG, const SDLoc &DL, SDValue V, unsigned k)
{
    if (V.getValueSizeInBits() <= 32)
        return castToRegisterType(DAG, DL, MVT::i32, V);
    return getRegisterPart(DAG, DL, MVT::i32, V, k);
}

/* The result of a per-word rewrite of a 64-bit node: the words inserted
 * into UNDEF of N's type. */
SDValue kestrinp_join_words(SelectionDAG &DAG, const SDLoc &DL, EVT VT, SDValue Lo, SDValue Hi)
{
    SDValue R = DAG.getUNDEF(VT);
    R = setRegisterPart(DAG, DL, R, Lo, 0);
    return setRegisterPart(DAG, DL, R, Hi, 1);
}

/* The complement of a 64-bit value, word by word. */
SDValue kestrinp_not_words(SelectionDAG &DAG, const SDLoc &DL, EVT VT, SDValue X)
{
    return kestrinp_join_words(DAG, DL, VT, DAG.getNode(KestrinISD::NOT, DL, MVT::i32, kestrinp_word(DAG, DL, X, 0)),
                               DAG.getNode(KestrinISD::NOT, DL, MVT::i32, kestrinp_word(DAG, DL, X, 1)));
}

bool kestrinp_has_words_only(const SelectionDAG &DAG)
{
    return !static_cast<const KestrinSubtarget &>(DAG.getSubtarget()).hasIsaImplements64BitClauses();
}

/* A constant (through any retypes) of the low `Width` bits. */
bool kestrinp_constant_bits(SDValue V, unsigned Width, uint64_t &Out)
{
    while (V.getOpcode() == KestrinISD::PROPAGATE_REGISTER)
        V = V.getOperand(0);
    uint64_t Bits;
    if (kestrinp_is_int_constant(V))
        Bits = cast<ConstantSDNode>(V)->getAPIntValue().getLoBits(64).getZExtValue();
    else if (kestrinp_is_fp_constant(V)) {
        const APInt Pattern = cast<ConstantFPSDNode>(V)->getValueAPF().bitcastToAPInt();
        Bits = Pattern.getBitWidth() > 64 ? ~uint64_t(0) : Pattern.getZExtValue();
    } else
        return false;
    Out = Width >= 64 ? Bits : Bits & ((uint64_t(1) << Width) - 1);
    return true;
}

/* ---- Before type legalisation --------------------------------------------- */

bool combineTruncateOfArith(SDNode *N, SelectionDAG &DAG, SDValue &Result)
{
    SDValue X = N->getOperand(0);
    EVT VT = N->getValueType(0);
    if (VT.getSizeInBits() > 32 || X.getValueSizeInBits() <= 32 || !X.hasOneUse())
        return false;
    if (X.getOpcode() != ISD::ADD && X.getOpcode() != ISD::MUL)
        return false;
    SDLoc DL(N);
    SDValue A = DAG.getNode(ISD::TRUNCATE, DL, VT, X.getOperand(0));
    SDValue B = DAG.getNode(ISD::TRUNCATE, DL, VT, X.getOperand(1));
    Result = DAG.getNode(X.getOpcode(), DL, VT, A, B);
    return true;
}

/* A compare-exchange's success flag as an equality of the old value with
 * the expected one, before types are legalised. LLVM's promotion of the
 * flag gives it the comparison's result type (i32) where the promoted
 * boolean (i8) is due, so a flag kept in a register across blocks ends in
 * an any_extend from i32 to i8 that nothing selects; a plain comparison
 * promotes like any other. */
SDValue combineCmpSwapSuccess(SDNode *N, TargetLowering::DAGCombinerInfo &DCI)
{
    auto *A = cast<AtomicSDNode>(N);
    const EVT VT = N->getValueType(0);
    if (A->getMemoryVT() != VT)
        return SDValue();
    SelectionDAG &DAG = DCI.DAG;
    const SDLoc DL(N);
    const SDValue Swap = DAG.getAtomicCmpSwap(ISD::ATOMIC_CMP_SWAP, DL, VT, DAG.getVTList(VT, MVT::Other),
                                              A->getChain(), A->getBasePtr(), N->getOperand(2), N->getOperand(3),
                                              A->getMemOperand());
    const SDValue Success = DAG.getSetCC(DL, N->getValueType(1), Swap, N->getOperand(2), ISD::SETEQ);
    return DCI.CombineTo(N, { Swap, Success, Swap.getValue(1) });
}

/* Whether C is the sign mask of elements of `ElementBits`: a scalar
 * constant of that width, or a vector constant with the mask in every
 * element. */
bool kestrinp_is_sign_mask(SDValue C, unsigned ElementBits)
{
    const uint64_t Mask = uint64_t(1) << (ElementBits - 1);
    if (kestrinp_is_int_constant(C))
        return C.getValueSizeInBits() == ElementBits &&
               cast<ConstantSDNode>(C)->getAPIntValue().getLoBits(64).getZExtValue() == Mask;
    if (C.getOpcode() != ISD::BUILD_VECTOR || C.getValueType().getScalarSizeInBits() != ElementBits)
        return false;
    for (const SDValue &E : C->op_values()) {
        uint64_t Bits;
        if (!kestrinp_constant_bits(E, ElementBits, Bits) || Bits != Mask)
            return false;
    }
    return true;
}

} // namespace

/* bitcast(xor(x, sign mask)) is a float negation only when the mask flips
 * the sign of every element of the result: the xor's elements must be as
 * wide as the result's (an i64 xor with 1 << 63 read as v2f32 flips one
 * lane). */
bool llvm::kestrinCombineFNegBitcast(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    EVT VT = N->getValueType(0);
    SDValue X = N->getOperand(0);
    if (!VT.isFloatingPoint() || X.getOpcode() != ISD::XOR)
        return false;
    const unsigned ElementBits = unsigned(VT.getScalarSizeInBits());
    if (X.getValueType().getScalarSizeInBits() != ElementBits)
        return false;
    for (unsigned Side = 0; Side < 2; ++Side) {
        if (!kestrinp_is_sign_mask(X.getOperand(Side), ElementBits))
            continue;
        SDLoc DL(N);
        SDValue Other = DAG.getNode(ISD::BITCAST, DL, VT, X.getOperand(1 - Side));
        Result = DAG.getNode(KestrinISD::IN_NEG, DL, VT, Other);
        return true;
    }
    return false;
}

/* The high word of the 32 x 32-bit product: the unsigned high word of
 * IMULD, corrected for each negative operand by the other one. */
SDValue llvm::kestrinBuildMulHigh32(SelectionDAG &DAG, const SDLoc &DL, SDValue A, SDValue B, bool Signed)
{
    SDValue W = DAG.getNode(KestrinISD::IMULD, DL, MVT::i64, A, B);
    SDValue H = getRegisterPart(DAG, DL, MVT::i32, W, 1);
    if (!Signed)
        return H;
    SDValue Zero = DAG.getConstant(0, DL, MVT::i32);
    auto negative = [&](SDValue V) { return DAG.getSetCC(DL, MVT::i32, V, Zero, ISD::SETLT); };
    SDValue CorrA = DAG.getSelect(DL, MVT::i32, negative(B), A, Zero);
    SDValue CorrB = DAG.getSelect(DL, MVT::i32, negative(A), B, Zero);
    return DAG.getNode(ISD::SUB, DL, MVT::i32, DAG.getNode(ISD::SUB, DL, MVT::i32, H, CorrA), CorrB);
}

namespace {

/* extract_vector_elt(bitcast v2i32 (mul i64 (ext a, ext b)), 1): the high
 * word of a 32-bit product, by IMULD. */
bool combineWideMultiply(SDNode *N, SelectionDAG &DAG, SDValue &Result)
{
    SDValue V = N->getOperand(0), Index = N->getOperand(1);
    if (N->getValueType(0) != MVT::i32 || V.getOpcode() != ISD::BITCAST || V.getValueType() != MVT::v2i32 ||
        !V.hasOneUse() || !kestrinp_is_int_constant(Index) || cast<ConstantSDNode>(Index)->getZExtValue() != 1)
        return false;
    SDValue M = V.getOperand(0);
    if (M.getOpcode() != ISD::MUL || M.getValueType() != MVT::i64)
        return false;
    SDValue P = M.getOperand(0), Q = M.getOperand(1);
    const unsigned Ext = P.getOpcode();
    if ((Ext != ISD::ZERO_EXTEND && Ext != ISD::SIGN_EXTEND) || Q.getOpcode() != Ext ||
        P.getOperand(0).getValueType() != MVT::i32 || Q.getOperand(0).getValueType() != MVT::i32)
        return false;
    Result = kestrinBuildMulHigh32(DAG, SDLoc(N), P.getOperand(0), Q.getOperand(0), Ext == ISD::SIGN_EXTEND);
    return true;
}

/* ---- After DAG legalisation ------------------------------------------------- */

bool combineConstantFP16(SDNode *N, SelectionDAG &DAG, SDValue &Result)
{
    if (N->getValueType(0) != MVT::f16)
        return false;
    SDLoc DL(N);
    const APInt Bits = cast<ConstantFPSDNode>(N)->getValueAPF().bitcastToAPInt();
    Result = DAG.getNode(KestrinISD::PROPAGATE_REGISTER, DL, MVT::f16, DAG.getConstant(Bits, DL, MVT::i16));
    return true;
}

bool combineDoubleNeg(SDNode *N, SelectionDAG &, SDValue &Result)
{
    SDValue X = N->getOperand(0);
    if (X.getOpcode() != KestrinISD::IN_NEG || X.getValueType() != N->getValueType(0))
        return false;
    Result = X.getOperand(0);
    return true;
}

} // namespace

/* Names whose addresses the driver supplies by name or which stand for a
 * fast-access uniform word: the FAU words ("u0".."u127"), the blend
 * descriptors ("blend_descriptor_0".."7") and the shader's built-in
 * symbols ("gl_..."). A reference to one is resolved as the bare symbol,
 * so no offset may be folded into it. */
bool llvm::kestrinIsReservedSymbol(StringRef Name)
{
    for (StringRef Prefix : { "u", "blend_descriptor_" }) {
        StringRef Digits = Name;
        if (Digits.consume_front(Prefix) && !Digits.empty() &&
            Digits.find_first_not_of("0123456789") == StringRef::npos)
            return true;
    }
    return Name.startswith("gl_");
}

/* add(GlobalAddress G + o, c) of an i64: the address G + (o + c), which
 * the word moves and relocations take whole (no add). A reference the
 * code's own labels do not resolve (a global the driver or the program's
 * buffer places) becomes a fix-up whose addend is an unsigned 32-bit
 * value, so the offset must fit one. */
bool llvm::kestrinCombineGlobalOffset(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    if (N->getValueType(0) != MVT::i64)
        return false;
    const auto *G = dyn_cast<GlobalAddressSDNode>(N->getOperand(0));
    const auto *C = dyn_cast<ConstantSDNode>(N->getOperand(1));
    if (!G || !C || G->getOpcode() != ISD::GlobalAddress || kestrinIsReservedSymbol(G->getGlobal()->getName()))
        return false;
    int64_t Offset = 0;
    if (__builtin_add_overflow(G->getOffset(), C->getSExtValue(), &Offset))
        return false;
    if (Offset < 0 || Offset > int64_t(UINT32_MAX))
        return false;
    Result = DAG.getGlobalAddress(G->getGlobal(), SDLoc(G), N->getValueType(0), Offset, false, G->getTargetFlags());
    return true;
}

namespace {

/* Whether V is op(X) or op(PROPAGATE_REGISTER(X)). */
bool kestrinp_reads(SDValue V, unsigned Opcode, SDValue X)
{
    if (V.getOpcode() != Opcode)
        return false;
    SDValue S = V.getOperand(0);
    return S == X || (S.getOpcode() == KestrinISD::PROPAGATE_REGISTER && S.getOperand(0) == X);
}

bool combineBuildVectorPairs(SDNode *N, SelectionDAG &DAG, SDValue &Result)
{
    EVT VT = N->getValueType(0);
    SDLoc DL(N);
    if (VT == MVT::v4i8 && N->getNumOperands() == 4) {
        SDValue Halves[2];
        for (unsigned k = 0; k < 2; ++k) {
            SDValue Low = N->getOperand(2 * k), High = N->getOperand(2 * k + 1);
            if (Low.getOpcode() != KestrinISD::PROPAGATE_REGISTER || High.getOpcode() != KestrinISD::IN_LANE1 ||
                Low.getOperand(0) != High.getOperand(0) || Low.getOperand(0).getValueType() != MVT::v2i8)
                return false;
            Halves[k] = castToRegisterType(DAG, DL, MVT::i16, Low.getOperand(0));
        }
        Result = castToRegisterType(DAG, DL, VT, DAG.getBuildVector(MVT::v2i16, DL, Halves));
        return true;
    }
    if (!VT.isVector() || VT.getVectorNumElements() != 2 || VT.getScalarSizeInBits() != 16)
        return false;
    SDValue A = N->getOperand(0), B = N->getOperand(1);
    if (B.isUndef()) {
        Result = castToRegisterType(DAG, DL, VT, A);
        return true;
    }
    if (A.getOpcode() == KestrinISD::PROPAGATE_REGISTER && B.getOpcode() == KestrinISD::IN_SWIZZLE_YY &&
        A.getOperand(0) == B.getOperand(0)) {
        Result = castToRegisterType(DAG, DL, VT, A.getOperand(0));
        return true;
    }
    return false;
}

} // namespace

/* Constant elements packed into one integer of the vector's size (up to
 * 64 bits), element i at bit w * i. */
bool llvm::kestrinCombineBuildVectorSplat(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    EVT VT = N->getValueType(0);
    const unsigned w = unsigned(VT.getScalarSizeInBits()), Total = unsigned(VT.getSizeInBits());
    if (Total > 64)
        return false;
    uint64_t Packed = 0;
    for (unsigned i = 0; i < N->getNumOperands(); ++i) {
        SDValue E = N->getOperand(i);
        if (E.isUndef())
            continue;
        uint64_t Bits;
        if (!kestrinp_constant_bits(E, w, Bits))
            return false;
        Packed |= Bits << (w * i);
    }
    const MVT Int = Total <= 8 ? MVT::i8 : Total <= 16 ? MVT::i16 : Total <= 32 ? MVT::i32 : MVT::i64;
    SDLoc DL(N);
    Result = DAG.getNode(KestrinISD::PROPAGATE_REGISTER, DL, VT, DAG.getConstant(Packed, DL, Int));
    return true;
}

/* Lanes of one register put back together: the register itself. */
bool llvm::kestrinCombineBuildVector(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    EVT VT = N->getValueType(0);
    SDLoc DL(N);
    const unsigned n = N->getNumOperands();
    if (VT.getScalarSizeInBits() == 16 && n == 2) {
        SDValue A = N->getOperand(0), B = N->getOperand(1);
        /* An undefined or repeated half: the other one in both lanes. */
        if (A.isUndef() || B.isUndef() || A == B) {
            Result = DAG.getNode(KestrinISD::IN_SWIZZLE_XX, DL, VT, A.isUndef() ? B : A);
            return true;
        }
        /* A half taken as the low half of a register twice is that
         * half. */
        auto under_xx = [&](SDValue H) {
            return H.getOpcode() == KestrinISD::IN_SWIZZLE_XX
                       ? castToRegisterType(DAG, DL, H.getValueType(), H.getOperand(0))
                       : H;
        };
        if (A.getOpcode() == KestrinISD::IN_SWIZZLE_XX || B.getOpcode() == KestrinISD::IN_SWIZZLE_XX) {
            Result = DAG.getBuildVector(VT, DL, { under_xx(A), under_xx(B) });
            return true;
        }
        if (B.getOpcode() == KestrinISD::IN_SWIZZLE_YY && A.getOpcode() == KestrinISD::PROPAGATE_REGISTER &&
            A.getOperand(0) == B.getOperand(0)) {
            Result = castToRegisterType(DAG, DL, VT, A.getOperand(0));
            return true;
        }
        /* The halves swapped. */
        if (A.getOpcode() == KestrinISD::IN_SWIZZLE_YY && B.getOpcode() == KestrinISD::PROPAGATE_REGISTER &&
            A.getOperand(0) == B.getOperand(0) && A.getOperand(0).getValueType() == VT) {
            Result = DAG.getNode(KestrinISD::IN_SWIZZLE_YX, DL, VT, A.getOperand(0));
            return true;
        }
        return false;
    }
    if (VT.getScalarSizeInBits() != 8 || n < 1 || n > 4)
        return false;
    SDValue First = N->getOperand(0);
    if (First.getOpcode() != KestrinISD::PROPAGATE_REGISTER)
        return false;
    SDValue V = First.getOperand(0);
    static const unsigned Lanes[] = { KestrinISD::IN_LANE1, KestrinISD::IN_LANE2, KestrinISD::IN_LANE3 };
    for (unsigned i = 1; i < n; ++i)
        if (!kestrinp_reads(N->getOperand(i), Lanes[i - 1], V))
            return false;
    if (V.getValueSizeInBits() != VT.getSizeInBits() && V.getValueSizeInBits() > 32)
        return false;
    Result = castToRegisterType(DAG, DL, VT, V);
    return true;
}

/* xor with all ones is a complement; the padded element of a three-byte
 * vector is not part of its value, so its mask is 0x00FFFFFF. */
bool llvm::kestrinCombineNot(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    EVT VT = N->getValueType(0);
    SDValue X = N->getOperand(0), M = N->getOperand(1);
    if (M.getOpcode() == KestrinISD::PROPAGATE_REGISTER)
        M = M.getOperand(0);
    if (!kestrinp_is_int_constant(M))
        return false;
    const unsigned Bits = unsigned(VT.getSizeInBits());
    const bool Padded = X.getOpcode() == ISD::BUILD_VECTOR && VT.getScalarSizeInBits() == 8 &&
                        X.getOperand(X.getNumOperands() - 1).isUndef();
    const APInt &C = cast<ConstantSDNode>(M)->getAPIntValue();
    if (Padded ? C.getLoBits(64).getZExtValue() != 0x00FFFFFFu : C.getSExtValue() != -1)
        return false;
    SDLoc DL(N);
    if (Bits <= 32) {
        SDValue Word = castToRegisterType(DAG, DL, MVT::i32, X);
        Result = castToRegisterType(DAG, DL, VT, DAG.getNode(KestrinISD::NOT, DL, MVT::i32, Word));
        return true;
    }
    if (Bits != 64 || !kestrinp_has_words_only(DAG))
        return false;
    Result = kestrinp_not_words(DAG, DL, VT, X);
    return true;
}

namespace {

/* 64-bit and/or/xor word by word, on GPUs that compute 64-bit logic in
 * words anyway: the words are then open to the generic combines (an and
 * with 0xFFFFFFFF leaves the low word as it is and clears the high). */
bool splitWideLogicOp(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    EVT VT = N->getValueType(0);
    if (VT.getSizeInBits() != 64 || !kestrinp_has_words_only(DAG))
        return false;
    SDLoc DL(N);
    SDValue Words[2];
    for (unsigned k = 0; k < 2; ++k)
        Words[k] = DAG.getNode(N->getOpcode(), DL, MVT::i32, kestrinp_word(DAG, DL, N->getOperand(0), k),
                               kestrinp_word(DAG, DL, N->getOperand(1), k));
    Result = kestrinp_join_words(DAG, DL, VT, Words[0], Words[1]);
    return true;
}

/* select(setcc, -1, 0): bit 0 of the comparison's 0/1 splatted. */
bool combineSelectSplat(SDNode *N, SelectionDAG &DAG, SDValue &Result)
{
    EVT VT = N->getValueType(0);
    SDValue Q = N->getOperand(0), T = N->getOperand(1), F = N->getOperand(2);
    if (VT.isVector() || Q.getOpcode() != ISD::SETCC || Q.getValueType() != VT || !kestrinp_is_int_constant(T) ||
        !kestrinp_is_int_constant(F))
        return false;
    if (cast<ConstantSDNode>(T)->getSExtValue() != -1 || !cast<ConstantSDNode>(F)->isZero())
        return false;
    Result = DAG.getNode(KestrinISD::OUT_SPLAT_BIT0, SDLoc(N), VT, Q);
    return true;
}

/* A 64-bit select the GPU cannot make in one instruction (a double; a
 * long where the selector's own word patterns do not apply) chooses each
 * word by the condition's low word: floats for a floating-point type,
 * words otherwise. A select the selector takes as it stands is left: one
 * 64-bit select is cheaper than two. */
bool splitWideSelect(SDNode *N, SelectionDAG &DAG, SDValue &Result)
{
    const EVT VT = N->getValueType(0);
    if (VT.getSizeInBits() != 64 || kestrinSelectorCovers(N, static_cast<const KestrinSubtarget &>(DAG.getSubtarget())))
        return false;
    SDLoc DL(N);
    const MVT E = VT.isFloatingPoint() ? MVT::f32 : MVT::i32;
    /* The condition is an integer whatever the value's type (a float
     * condition has no select); a word the lowering widened to the value's
     * width is read as it was. */
    SDValue Q = N->getOperand(0);
    if (Q.getOpcode() == ISD::ZERO_EXTEND && Q.getOperand(0).getValueType() == MVT::i32)
        Q = Q.getOperand(0);
    Q = castToRegisterType(DAG, DL, MVT::i32, Q);
    SDValue T = N->getOperand(1), F = N->getOperand(2);
    SDValue Low = DAG.getNode(ISD::SELECT, DL, E, Q, castToRegisterType(DAG, DL, E, T), castToRegisterType(DAG, DL, E, F));
    SDValue High = DAG.getNode(ISD::SELECT, DL, E, Q, getRegisterPart(DAG, DL, E, T, 1), getRegisterPart(DAG, DL, E, F, 1));
    Result = kestrinp_join_words(DAG, DL, VT, Low, High);
    return true;
}

} // namespace

bool llvm::kestrinCombineSignExtend(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    SDValue X = N->getOperand(0);
    if (X.getValueSizeInBits() < N->getValueSizeInBits(0))
        return false;
    Result = castToRegisterType(DAG, SDLoc(N), N->getValueType(0), X);
    return true;
}

/* A scalar boolean is 0 or 1 already; vector booleans are 0 or -1, so
 * their lanes are masked with 1. */
bool llvm::kestrinCombineZeroExtend(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    SDValue X = N->getOperand(0);
    EVT VT = N->getValueType(0), From = X.getValueType();
    SDLoc DL(N);
    if (From.getScalarType() == MVT::i1 && From.isVector()) {
        if (!VT.isVector() || VT.getVectorNumElements() != From.getVectorNumElements())
            return false;
        SDValue Lanes = DAG.getNode(ISD::SIGN_EXTEND, DL, VT, X);
        Result = DAG.getNode(ISD::AND, DL, VT, Lanes, DAG.getConstant(1, DL, VT));
        return true;
    }
    if (From != MVT::i1 && X.getValueSizeInBits() < N->getValueSizeInBits(0))
        return false;
    Result = castToRegisterType(DAG, DL, VT, X);
    return true;
}

namespace {

/* A scalar integer truncation reads the low part of the register; a
 * vector truncation narrows every element and is no retype. */
bool combineTruncateToRetype(SDNode *N, SelectionDAG &DAG, SDValue &Result)
{
    EVT VT = N->getValueType(0);
    if (!VT.isScalarInteger() || !N->getOperand(0).getValueType().isScalarInteger())
        return false;
    Result = DAG.getNode(KestrinISD::PROPAGATE_REGISTER, SDLoc(N), VT, N->getOperand(0));
    return true;
}

/* A half taken from one half of a register and widened: the conversion
 * reads that half itself. */
bool combineFPExtend(SDNode *N, SelectionDAG &DAG, SDValue &Result)
{
    SDValue X = N->getOperand(0);
    if (N->getValueType(0) != MVT::f32 || X.getValueType() != MVT::f16)
        return false;
    const unsigned Opc = X.getOpcode() == KestrinISD::IN_SWIZZLE_YY   ? unsigned(KestrinISD::IN_WIDEN_H)
                         : X.getOpcode() == KestrinISD::IN_SWIZZLE_XX ? unsigned(KestrinISD::IN_WIDEN_L)
                                                                      : 0u;
    if (!Opc)
        return false;
    Result = DAG.getNode(Opc, SDLoc(N), MVT::f32, X.getOperand(0));
    return true;
}

bool combineSignExtendInRegI1(SDNode *N, SelectionDAG &DAG, SDValue &Result)
{
    EVT Inner = cast<VTSDNode>(N->getOperand(1))->getVT();
    if (Inner.getScalarType() != MVT::i1)
        return false;
    Result = DAG.getNode(KestrinISD::OUT_SPLAT_BIT0, SDLoc(N), N->getValueType(0), N->getOperand(0));
    return true;
}

bool combineInsertOfUndefined(SDNode *N, SelectionDAG &, SDValue &Result)
{
    SDValue P = N->getOperand(1);
    if (P.getOpcode() != KestrinISD::EXTRACT_REGISTER || !P.getOperand(0).isUndef())
        return false;
    Result = N->getOperand(0);
    return true;
}

bool combineWideNot(SDNode *N, SelectionDAG &DAG, SDValue &Result)
{
    EVT VT = N->getValueType(0);
    if (VT.getSizeInBits() != 64)
        return false;
    Result = kestrinp_not_words(DAG, SDLoc(N), VT, N->getOperand(0));
    return true;
}

/* A clamp between 0 and +inf, 0 and 1, or -1 and 1 (exact constants;
 * -0.0 is not 0) is the result clamp of the instruction making x. */
bool combineClampToModifier(SDNode *N, SelectionDAG &DAG, SDValue &Result)
{
    auto *Lo = dyn_cast<ConstantFPSDNode>(N->getOperand(1));
    auto *Hi = dyn_cast<ConstantFPSDNode>(N->getOperand(2));
    if (!Lo || !Hi)
        return false;
    const APFloat &L = Lo->getValueAPF(), &H = Hi->getValueAPF();
    unsigned Opc = 0;
    if (L.isPosZero()) {
        if (H.isInfinity() && !H.isNegative())
            Opc = KestrinISD::OUT_CLAMP_0_INF;
        else if (Hi->isExactlyValue(1.0))
            Opc = KestrinISD::OUT_CLAMP_0_1;
    } else if (Lo->isExactlyValue(-1.0) && Hi->isExactlyValue(1.0))
        Opc = KestrinISD::OUT_CLAMP_M1_1;
    if (!Opc)
        return false;
    Result = DAG.getNode(Opc, SDLoc(N), N->getValueType(0), N->getOperand(0));
    return true;
}

} // namespace

bool llvm::kestrinCombinePropagateRegister(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    EVT T = N->getValueType(0);
    SDValue X = N->getOperand(0);
    if (X.getValueType() == T) {
        Result = X;
        return true;
    }
    if (X.getOpcode() == KestrinISD::PROPAGATE_REGISTER) {
        Result = castToRegisterType(DAG, SDLoc(N), T, X.getOperand(0));
        return true;
    }
    if (X.getOpcode() == ISD::BUILD_VECTOR && X.getValueType().getVectorElementType() == T) {
        Result = X.getOperand(0);
        return true;
    }
    return false;
}

/* The half algebra of the swizzles: XX = (lo, lo), YX = (hi, lo),
 * YY = (hi, hi). */
bool llvm::kestrinCombineSwizzle(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    EVT T = N->getValueType(0);
    SDValue X = N->getOperand(0);
    SDLoc DL(N);
    const unsigned S = N->getOpcode();
    const bool Vector = T.isVector();
    auto xx = [&](SDValue Y) {
        return Vector ? DAG.getNode(KestrinISD::IN_SWIZZLE_XX, DL, T, Y) : castToRegisterType(DAG, DL, T, Y);
    };
    auto is_swizzle = [](unsigned Op) {
        return Op == KestrinISD::IN_SWIZZLE_XX || Op == KestrinISD::IN_SWIZZLE_YX || Op == KestrinISD::IN_SWIZZLE_YY;
    };
    if (is_swizzle(X.getOpcode())) {
        SDValue Y = X.getOperand(0);
        const unsigned Inner = X.getOpcode();
        /* Which half of Y lands in the low (L) and high (H) half of the
         * result: 0 the low half, 1 the high half. */
        auto pick = [](unsigned Op, unsigned Half) {
            return Op == KestrinISD::IN_SWIZZLE_XX ? 0u : Op == KestrinISD::IN_SWIZZLE_YY ? 1u : 1u - Half;
        };
        const unsigned L = pick(Inner, pick(S, 0)), H = pick(Inner, pick(S, 1));
        if (L == 0 && H == 0)
            Result = xx(Y);
        else if (L == 1 && H == 1)
            Result = DAG.getNode(KestrinISD::IN_SWIZZLE_YY, DL, T, Y);
        else if (L == 0 && H == 1)
            Result = castToRegisterType(DAG, DL, T, Y);
        else
            Result = DAG.getNode(KestrinISD::IN_SWIZZLE_YX, DL, T, Y);
        return true;
    }
    if (X.getOpcode() == ISD::BUILD_VECTOR && X.getNumOperands() == 2) {
        SDValue A = X.getOperand(0), B = X.getOperand(1);
        if (S == KestrinISD::IN_SWIZZLE_YX)
            Result = DAG.getBuildVector(T, DL, { B, A });
        else
            Result = xx(S == KestrinISD::IN_SWIZZLE_YY ? B : A);
        return true;
    }
    if (X.getOpcode() == KestrinISD::PROPAGATE_REGISTER && S == KestrinISD::IN_SWIZZLE_XX && !Vector) {
        Result = castToRegisterType(DAG, DL, T, X.getOperand(0));
        return true;
    }
    return false;
}

bool llvm::kestrinCombineSplatBit0(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    SDValue X = N->getOperand(0);
    if (!kestrinp_is_int_constant(X))
        return false;
    EVT VT = N->getValueType(0);
    const bool Set = cast<ConstantSDNode>(X)->getAPIntValue()[0];
    Result = DAG.getConstant(Set ? APInt::getAllOnes(unsigned(VT.getScalarSizeInBits())) : APInt(unsigned(VT.getScalarSizeInBits()), 0),
                             SDLoc(N), VT);
    return true;
}

/* A part of a register read back: from the insert that wrote it, the
 * value under the inserts that did not touch it, a uniform's low word, a
 * zero extension's source, or a constant's word. */
bool llvm::kestrinCombineExtractRegister(SelectionDAG &DAG, SDNode *N, SDValue &Result)
{
    EVT T = N->getValueType(0);
    SDValue X = N->getOperand(0);
    SDLoc DL(N);
    const unsigned k = unsigned(N->getConstantOperandVal(1));
    unsigned First, Width;
    kestrinp_subreg_range(DAG, k, First, Width);
    if (X.getOpcode() == KestrinISD::INSERT_REGISTER) {
        SDValue B = X;
        while (B.getOpcode() == KestrinISD::INSERT_REGISTER) {
            const unsigned j = unsigned(B.getConstantOperandVal(2));
            if (j == k) {
                Result = castToRegisterType(DAG, DL, T, B.getOperand(1));
                return true;
            }
            /* An insert that writes part of the bits read makes them a mix
             * of two values: nothing simpler reads them. */
            unsigned JFirst, JWidth;
            kestrinp_subreg_range(DAG, j, JFirst, JWidth);
            if (JFirst < First + Width && First < JFirst + JWidth)
                return false;
            B = B.getOperand(0);
        }
        if (B.isUndef() || B.getValueType() == MVT::Untyped)
            return false;
        if (B.getValueSizeInBits() <= 32) {
            if (First != 0)
                return false;
            Result = castToRegisterType(DAG, DL, T, B);
        } else
            Result = DAG.getNode(KestrinISD::EXTRACT_REGISTER, DL, T, B, N->getOperand(1));
        return true;
    }
    SDValue U = X.getOpcode() == KestrinISD::PROPAGATE_REGISTER ? X.getOperand(0) : X;
    if (U.getOpcode() == KestrinISD::FAU_RAM_ARG && kestrinp_is_int_constant(U.getOperand(1)) &&
        U.getConstantOperandVal(1) == 0 && First == 0 && Width == 32 && T.getSizeInBits() <= 32) {
        /* The low word names the same uniform as the whole; the high word
         * may be named apart, so it is left to the selector. */
        SDValue Low = DAG.getNode(KestrinISD::FAU_RAM_ARG, DL, MVT::i32, U.getOperand(0),
                                  DAG.getConstant(1, DL, MVT::i32));
        Result = castToRegisterType(DAG, DL, T, Low);
        return true;
    }
    if (X.getOpcode() == ISD::ZERO_EXTEND && First == 0 && Width == 32 && X.getOperand(0).getValueType() == T) {
        Result = X.getOperand(0);
        return true;
    }
    if (kestrinp_is_int_constant(X) && X.getValueSizeInBits() == 64 && Width == 32 && (First == 0 || First == 32)) {
        const uint64_t Bits = cast<ConstantSDNode>(X)->getZExtValue();
        Result = castToRegisterType(DAG, DL, T, DAG.getConstant(uint32_t(Bits >> First), DL, MVT::i32));
        return true;
    }
    return false;
}

/* The alpha test reads its alpha as a 32-bit float (the row has one
 * encoding): a half alpha is widened in the DAG, where a constant folds
 * and a lane's conversion reads the lane itself. The node is updated in
 * place (its chain and memory operand stay). */
static bool kestrinp_widen_atest_alpha(SDNode *N, SelectionDAG &DAG)
{
    const unsigned Alpha = N->getNumOperands() - 1;
    if (N->getOperand(Alpha).getValueType() != MVT::f16)
        return false;
    SmallVector<SDValue, 3> Ops(N->op_begin(), N->op_end());
    Ops[Alpha] = DAG.getNode(ISD::FP_EXTEND, SDLoc(N), MVT::f32, Ops[Alpha]);
    return DAG.UpdateNodeOperands(N, Ops) == N;
}

SDValue KestrinTargetLowering::PerformDAGCombine(SDNode *N, DAGCombinerInfo &DCI) const
{
    SelectionDAG &DAG = DCI.DAG;
    SDValue R;
    bool Made = false;
    const unsigned Opc = N->getOpcode();
    if (DCI.getDAGCombineLevel() == BeforeLegalizeTypes) {
        switch (Opc) {
        case ISD::TRUNCATE:
            Made = combineTruncateOfArith(N, DAG, R);
            break;
        case ISD::BITCAST:
            /* Only onto a type the sign modifier exists for. */
            Made = isTypeLegal(N->getValueType(0)) && kestrinCombineFNegBitcast(DAG, N, R) &&
                   kestrinp_selectable(R, N, DAG, true);
            break;
        case ISD::EXTRACT_VECTOR_ELT:
            Made = ST.hasIsaImplementsInstructionImuld() && combineWideMultiply(N, DAG, R);
            break;
        case ISD::ATOMIC_CMP_SWAP_WITH_SUCCESS:
            return combineCmpSwapSuccess(N, DCI);
        case KestrinISD::ATEST:
        case KestrinISD::ATEST_MASK:
            return kestrinp_widen_atest_alpha(N, DAG) ? SDValue(N, 0) : SDValue();
        default:
            break;
        }
        return Made ? R : SDValue();
    }
    if (DCI.getDAGCombineLevel() != AfterLegalizeDAG)
        return SDValue();
    switch (Opc) {
    case ISD::ConstantFP:
        Made = combineConstantFP16(N, DAG, R);
        break;
    case ISD::ADD:
        Made = kestrinCombineGlobalOffset(DAG, N, R);
        break;
    /* A 64-bit subtract (and negation) stays whole: with 64-bit clauses it
     * is one instruction, without them the patterns take the low words'
     * subtract, the borrow's compare and a subtract with borrow, where
     * words split here would take two subtracts for the high word. */
    case KestrinISD::IN_NEG:
        Made = combineDoubleNeg(N, DAG, R);
        break;
    case ISD::BUILD_VECTOR:
        Made = combineBuildVectorPairs(N, DAG, R) || kestrinCombineBuildVectorSplat(DAG, N, R) ||
               kestrinCombineBuildVector(DAG, N, R);
        break;
    case ISD::XOR:
        Made = kestrinCombineNot(DAG, N, R) || splitWideLogicOp(DAG, N, R);
        break;
    case ISD::AND:
    case ISD::OR:
        Made = splitWideLogicOp(DAG, N, R);
        break;
    case ISD::SELECT:
        Made = combineSelectSplat(N, DAG, R) || splitWideSelect(N, DAG, R);
        break;
    case ISD::SIGN_EXTEND:
        Made = kestrinCombineSignExtend(DAG, N, R);
        break;
    case ISD::ZERO_EXTEND:
        Made = kestrinCombineZeroExtend(DAG, N, R);
        break;
    case ISD::TRUNCATE:
        Made = combineTruncateToRetype(N, DAG, R);
        break;
    case ISD::SIGN_EXTEND_INREG:
        Made = combineSignExtendInRegI1(N, DAG, R);
        break;
    case ISD::FP_EXTEND:
        Made = combineFPExtend(N, DAG, R);
        break;
    case KestrinISD::EXTRACT_REGISTER:
        Made = kestrinCombineExtractRegister(DAG, N, R);
        break;
    case KestrinISD::INSERT_REGISTER:
        Made = combineInsertOfUndefined(N, DAG, R);
        break;
    case KestrinISD::NOT:
        Made = kestrinp_has_words_only(DAG) && combineWideNot(N, DAG, R);
        break;
    case KestrinISD::PROPAGATE_REGISTER:
        Made = kestrinCombinePropagateRegister(DAG, N, R);
        break;
    case KestrinISD::IN_SWIZZLE_XX:
    case KestrinISD::IN_SWIZZLE_YX:
    case KestrinISD::IN_SWIZZLE_YY:
        Made = kestrinCombineSwizzle(DAG, N, R);
        break;
    case KestrinISD::OUT_SPLAT_BIT0:
        Made = kestrinCombineSplatBit0(DAG, N, R);
        break;
    case KestrinISD::FCLAMP:
        Made = combineClampToModifier(N, DAG, R);
        break;
    default:
        break;
    }
    if (!Made || R.getNode() == N || !kestrinp_selectable(R, N, DAG))
        return SDValue();
    return R;
}
