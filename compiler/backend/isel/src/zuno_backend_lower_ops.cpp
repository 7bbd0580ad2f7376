/* Custom lowering of arithmetic, logic, comparison, conversion, memory,
 * stack and atomic operations: negate and absolute value become source
 * modifiers, 64-bit bit counts and multiply-high are built from 32-bit
 * halves, truncation and masking become register re-typing. */
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/TargetFrameLowering.h>
#include <llvm/IR/Intrinsics.h>

#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"

using namespace llvm;

namespace {

// Matches only scalar constant nodes, plain or target. A constant vector is a BUILD_VECTOR and
// does not match, so the constant shortcuts below leave vectors alone.
bool kestrinp_is_constant(SDValue V)
{
    return V.getOpcode() == ISD::Constant || V.getOpcode() == ISD::TargetConstant;
}

/* Address spaces 0 and 103 share one segment; every other space has its
 * own segment base. */
bool kestrinp_in_shared_segment(unsigned AddrSpace)
{
    return AddrSpace == 0 || AddrSpace == 103;
}

} // namespace

// Handles both integer and floating-point subtraction. Returning Op itself tells the legalizer
// that the node can stay as it is, while any other result replaces it.
SDValue KestrinTargetLowering::lowerSUB(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    SDValue A = Op.getOperand(0), B = Op.getOperand(1);
    EVT T = Op.getValueType();
    if (T.isInteger()) {
        // Zero minus B is just B negated, so no subtraction is emitted. This test comes before the
        // vector split, but a vector zero does not reach it because it is not a scalar constant
        // node.
        if (kestrinp_is_constant(A) && cast<ConstantSDNode>(A)->isZero())
            return applyPerRegisterPart(KestrinISD::IN_NEG, B, DAG);
        /* A vector wider than one register has no subtraction of its own:
         * each register part subtracts its lanes. */
        if (T.isVector() && T.getSizeInBits() > 32)
            return lowerPerRegisterPart(Op, DAG);
        return Op;
    }
    // For floats A - B equals A + (-B) exactly, signed zeros included, so one FADD with a negated
    // source serves both operations.
    return DAG.getNode(ISD::FADD, DL, T, A, applyPerRegisterPart(KestrinISD::IN_NEG, B, DAG));
}

// A value that fits one 32-bit register takes the modifier directly; a wider vector is first split
// so that each modifier covers one register.
SDValue KestrinTargetLowering::lowerFABS(SDValue Op, SelectionDAG &DAG) const
{
    EVT T = Op.getValueType();
    if (T.isVector() && T.getSizeInBits() > 32)
        return lowerPerRegisterPart(Op, DAG);
    return DAG.getNode(KestrinISD::IN_ABS, SDLoc(Op), T, Op.getOperand(0));
}

// Yields the upper half of the double-width product. Vectors go lane by lane, i64 goes through
// 32-bit halves, i32 uses a dedicated high multiply if the subtarget has one, and what remains is
// multiplied at twice the width.
SDValue KestrinTargetLowering::lowerMULH(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    EVT T = Op.getValueType();
    if (T.isVector())
        return scalarizeMULH(Op, DAG);
    if (T == MVT::i64)
        return expandMULH64(Op.getOpcode(), Op.getOperand(0), Op.getOperand(1), DL, DAG);
    if (T == MVT::i32 && ST.hasIsaImplementsInstructionImuld())
        return kestrinBuildMulHigh32(DAG, DL, Op.getOperand(0), Op.getOperand(1), Op.getOpcode() == ISD::MULHS);
    // The extension must match the signedness of the opcode, because the upper half of the product
    // depends on it: for i16, 0xFFFF times 1 has high half 0xFFFF when signed but 0 when unsigned.
    EVT W = EVT::getIntegerVT(*DAG.getContext(), unsigned(T.getSizeInBits()) * 2);
    unsigned Extend = Op.getOpcode() == ISD::MULHS ? ISD::SIGN_EXTEND : ISD::ZERO_EXTEND;
    SDValue P = DAG.getNode(ISD::MUL, DL, W, DAG.getNode(Extend, DL, W, Op.getOperand(0)),
                            DAG.getNode(Extend, DL, W, Op.getOperand(1)));
    // Seen as two lanes of T, the product holds its high half in lane 1. For i16, 0x4000 times 4
    // is 0x00010000, so lane 1 gives 1.
    SDValue Q = DAG.getNode(ISD::BITCAST, DL, EVT::getVectorVT(*DAG.getContext(), T, 2), P);
    return DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, T, Q, DAG.getConstant(1, DL, MVT::i32));
}

// Pulls lane i out of each vector operand, rebuilds the node on the element type and gathers the
// results in lane order. Operands that are not vectors are passed to each lane unchanged.
SDValue KestrinTargetLowering::scalarizeMULH(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    EVT T = Op.getValueType();
    EVT E = T.getScalarType();
    SmallVector<SDValue, 16> Results;
    for (unsigned i = 0, n = T.getVectorNumElements(); i < n; ++i) {
        SmallVector<SDValue, 2> Ops;
        for (const SDValue &Operand : Op->op_values())
            Ops.push_back(Operand.getValueType().isVector()
                              ? DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, Operand.getValueType().getScalarType(),
                                            Operand, DAG.getConstant(i, DL, MVT::i32))
                              : Operand);
        Results.push_back(rebuildNodeForType(DAG, Op.getNode(), E, Ops));
    }
    return DAG.getBuildVector(T, DL, Results);
}

// Schoolbook multiplication on 32-bit halves, keeping only bits 64 to 127 of the product. X and Y
// must be 64 bits wide, since the mask and the shift by 32 assume it. Each intermediate sum fits
// in 64 bits, so no carry is lost.
SDValue llvm::expandMULH64(unsigned Opcode, SDValue X, SDValue Y, const SDLoc &DL, SelectionDAG &DAG)
{
    EVT T = X.getValueType();
    // Only the upper halves carry the sign, so hi() shifts arithmetically for MULHS and logically
    // otherwise, while lo() is a zero-extended half in both cases.
    unsigned S = Opcode == ISD::MULHS ? ISD::SRA : ISD::SRL;
    SDValue Mask = DAG.getConstant(0xFFFFFFFFull, DL, T);
    SDValue H = DAG.getConstant(32, DL, T);
    auto mul = [&](SDValue A, SDValue B) { return DAG.getNode(ISD::MUL, DL, T, A, B); };
    auto add = [&](SDValue A, SDValue B) { return DAG.getNode(ISD::ADD, DL, T, A, B); };
    auto lo = [&](SDValue A) { return DAG.getNode(ISD::AND, DL, T, A, Mask); };
    auto hi = [&](SDValue A) { return DAG.getNode(S, DL, T, A, H); };
    SDValue XL = lo(X), YL = lo(Y), XH = hi(X), YH = hi(Y);
    // The low partial product is unsigned even for MULHS, so its carry is taken with a logical
    // shift; an arithmetic one would smear its top bit.
    SDValue K = DAG.getNode(ISD::SRL, DL, T, mul(XL, YL), H);
    // The first cross product absorbs the carry and is split at once, so that adding the second
    // cross product cannot overflow. Unsigned trace with X and Y all ones: K is 0xFFFFFFFE, Tt is
    // 0xFFFFFFFEFFFFFFFF, M1 becomes 0xFFFFFFFF00000000, and the result is 0xFFFFFFFFFFFFFFFE.
    SDValue Tt = add(mul(XH, YL), K);
    SDValue M1 = lo(Tt), M2 = hi(Tt);
    M1 = add(mul(XL, YH), M1);
    K = hi(M1);
    return add(add(mul(XH, YH), M2), K);
}

// Turns a mask of the low 8, 16 or 32 bits into a truncation followed by a zero extension. An
// empty SDValue means that this rewrite does not apply.
SDValue KestrinTargetLowering::lowerAND(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    SDValue X = Op.getOperand(0), M = Op.getOperand(1);
    if (!kestrinp_is_constant(M)) {
        if (!kestrinp_is_constant(X))
            return SDValue();
        // AND is commutative, so a constant on the left is moved to the right and the code below
        // needs to look at one side only.
        std::swap(X, M);
    }
    EVT T;
    switch (cast<ConstantSDNode>(M)->getZExtValue()) {
    case 0xFFull:
        T = MVT::i8;
        break;
    case 0xFFFFull:
        T = MVT::i16;
        break;
    case 0xFFFFFFFFull:
        T = MVT::i32;
        break;
    default:
        return SDValue();
    }
    EVT R = Op.getValueType();
    /* A mask as wide as the value itself is no mask at all. */
    if (T.getSizeInBits() >= R.getSizeInBits())
        return SDValue();
    // Truncations above the mask drop only bits that the mask clears anyway, so the narrow value
    // can be taken from the widest source: (trunc i64 x to i32) & 0xFF becomes zext(trunc x to
    // i8).
    while (X.getOpcode() == ISD::TRUNCATE)
        X = X.getOperand(0);
    if (X.getValueSizeInBits() <= T.getSizeInBits())
        return SDValue();
    return DAG.getNode(ISD::ZERO_EXTEND, DL, R, DAG.getNode(ISD::TRUNCATE, DL, T, X));
}

SDValue KestrinTargetLowering::lowerCTTZ(SDValue Op, SelectionDAG &DAG) const
{
    return Op.getValueType() == MVT::i32 ? lowerCTTZ32(Op, DAG) : lowerCTTZ64(Op, DAG);
}

// Trailing zeros are the leading zeros of the reversed word. For 8 the reversal is 0x10000000 and
// the count is 3; for 0 it stays 0 and the count is 32, as CTTZ requires.
SDValue KestrinTargetLowering::lowerCTTZ32(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    SDValue Reversed = DAG.getNode(ISD::INTRINSIC_WO_CHAIN, DL, MVT::i32,
                                   DAG.getConstant(Intrinsic::bitreverse, DL, MVT::i32), Op.getOperand(0));
    return DAG.getNode(ISD::CTLZ, DL, MVT::i32, Reversed);
}

// Counts in the low word if it has a set bit, otherwise in the high word plus 32. For 0x500000000
// the low word is 0 and the high word is 5, giving 0 + 32 = 32.
SDValue KestrinTargetLowering::lowerCTTZ64(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    SDValue X = Op.getOperand(0);
    SDValue Lo = getRegisterPart(DAG, DL, MVT::i32, X, 0), Hi = getRegisterPart(DAG, DL, MVT::i32, X, 1);
    EVT CC = getSetCCResultType(DAG.getDataLayout(), *DAG.getContext(), MVT::i32);
    SDValue C = DAG.getSetCC(DL, CC, Lo, DAG.getConstant(0, DL, MVT::i32), ISD::SETNE);
    // The count that is undefined for zero is enough here, because the select discards it when Lo
    // is 0. The high word needs the fully defined CTTZ: for an input of 0 it yields 32, and the
    // sum is the required 64.
    SDValue A = DAG.getNode(ISD::CTTZ_ZERO_UNDEF, DL, MVT::i32, Lo);
    SDValue B = DAG.getNode(ISD::ADD, DL, MVT::i32, DAG.getNode(ISD::CTTZ, DL, MVT::i32, Hi),
                            DAG.getConstant(32, DL, MVT::i32));
    SDValue S = DAG.getNode(CC.isVector() ? ISD::VSELECT : ISD::SELECT, DL, MVT::i32, C, A, B);
    return DAG.getZExtOrTrunc(S, DL, Op.getValueType());
}

// Adds the counts of the two 32-bit halves. The sum is at most 64, so the i32 addition cannot
// overflow before the result is resized. For 0xF00000001 it is 1 + 4 = 5.
SDValue KestrinTargetLowering::lowerCTPOP(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    SDValue X = Op.getOperand(0);
    SDValue Lo = getRegisterPart(DAG, DL, MVT::i32, X, 0), Hi = getRegisterPart(DAG, DL, MVT::i32, X, 1);
    SDValue Sum = DAG.getNode(ISD::ADD, DL, MVT::i32, DAG.getNode(ISD::CTPOP, DL, MVT::i32, Lo),
                              DAG.getNode(ISD::CTPOP, DL, MVT::i32, Hi));
    return DAG.getZExtOrTrunc(Sum, DL, Op.getValueType());
}

SDValue KestrinTargetLowering::lowerBITREVERSE(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    SDValue X = Op.getOperand(0);
    EVT R = Op.getValueType();
    unsigned w = unsigned(X.getValueSizeInBits());
    if (w == 64) {
        /* The reversed high word becomes the low word and the reversed low
         * word the high one. */
        SDValue R1 = DAG.getNode(ISD::ZERO_EXTEND, DL, MVT::i64,
                                 DAG.getNode(ISD::BITREVERSE, DL, MVT::i32, getRegisterPart(DAG, DL, MVT::i32, X, 1)));
        SDValue R2 = DAG.getNode(ISD::BITREVERSE, DL, MVT::i32, DAG.getNode(ISD::TRUNCATE, DL, MVT::i32, X));
        // R1 already sits in the low word, and R2 overwrites the zero-extended upper word. For X =
        // 1, R1 is 0 and R2 is 0x80000000, so the result is 0x8000000000000000.
        return DAG.getNode(KestrinISD::INSERT_REGISTER, DL, MVT::i64, R1, R2,
                           DAG.getTargetConstant(Kestrin::subreg_1, DL, MVT::i32));
    }
    // A narrow value is reversed as a 32-bit word, which leaves its bits at the top, so the
    // highest lane is the answer. For the i8 value 0x01 the word becomes 0x80000000 and byte 3 is
    // 0x80.
    SDValue Y = DAG.getNode(ISD::BITREVERSE, DL, MVT::i32, DAG.getNode(ISD::ZERO_EXTEND, DL, MVT::i32, X));
    EVT View = w == 8 ? MVT::v4i8 : MVT::v2i16;
    return DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, R, castToRegisterType(DAG, DL, View, Y),
                       DAG.getConstant(w == 8 ? 3 : 1, DL, MVT::i32));
}

// Brings the condition to the same width as the selected value, the form in which the node is
// returned unchanged. Vectors wider than 32 bits are split into register parts first.
SDValue KestrinTargetLowering::lowerSELECT(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    EVT T = Op.getValueType();
    if (T.isVector() && T.getSizeInBits() > 32)
        return lowerPerRegisterPart(Op, DAG);
    SDValue C = Op.getOperand(0);
    unsigned t = unsigned(T.getSizeInBits()), k = unsigned(C.getValueSizeInBits());
    if (k == t)
        return Op;
    EVT I = EVT::getIntegerVT(*DAG.getContext(), t);
    // Zero extension keeps a nonzero condition nonzero; a condition wider than the value is
    // re-typed to the narrower integer instead.
    C = k < t ? DAG.getNode(ISD::ZERO_EXTEND, DL, I, C) : castToRegisterType(DAG, DL, I, C);
    return DAG.getNode(ISD::SELECT, DL, T, C, Op.getOperand(1), Op.getOperand(2));
}

// Vectors of any width are split into register parts, unlike in lowerSELECT. A VSELECT with a
// scalar result, which lowerCTTZ64 can build, becomes a plain SELECT.
SDValue KestrinTargetLowering::lowerVSELECT(SDValue Op, SelectionDAG &DAG) const
{
    EVT T = Op.getValueType();
    if (T.isVector())
        return lowerPerRegisterPart(Op, DAG);
    return DAG.getNode(ISD::SELECT, SDLoc(Op), T, Op.getOperand(0), Op.getOperand(1), Op.getOperand(2));
}

// A comparison whose operands and result have equal width is kept. Otherwise it is done in the
// boolean type that belongs to the operands, and the verdict is then widened or narrowed to the
// requested type.
SDValue KestrinTargetLowering::lowerSETCC(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    EVT R = Op.getValueType();
    if (R.isVector() && R.getSizeInBits() > 32)
        return lowerPerRegisterPart(Op, DAG);
    SDValue A = Op.getOperand(0), B = Op.getOperand(1);
    EVT S = A.getValueType();
    unsigned s = unsigned(S.getSizeInBits()), r = unsigned(R.getSizeInBits());
    // This must precede the equal-width test below: a v2f16 compare giving v2i16 is 32 bits on
    // both sides and would otherwise be returned unchanged.
    if (S.isVector() && S.getScalarType() == MVT::f16 && R.getScalarType() == MVT::i16) {
        /* No lane-wise compare of halves: each lane compared alone (its
         * verdict 1 or 0) and widened to the vector's all-ones boolean. */
        SmallVector<SDValue, 4> Lanes;
        for (unsigned I = 0, E = S.getVectorNumElements(); I < E; ++I) {
            SDValue Index = DAG.getVectorIdxConstant(I, DL);
            SDValue Verdict =
                DAG.getNode(ISD::SETCC, DL, MVT::i16, DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, MVT::f16, A, Index),
                            DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, MVT::f16, B, Index), Op.getOperand(2));
            // Sign-extending from bit 0 turns verdict 1 into 0xFFFF and leaves 0 as 0.
            Lanes.push_back(DAG.getNode(ISD::SIGN_EXTEND_INREG, DL, MVT::i16, Verdict, DAG.getValueType(MVT::i1)));
        }
        return DAG.getBuildVector(R, DL, Lanes);
    }
    if (s == r)
        return Op;
    EVT H = getSetCCResultType(DAG.getDataLayout(), *DAG.getContext(), S);
    SDValue Compare = DAG.getNode(ISD::SETCC, DL, H, A, B, Op.getOperand(2));
    if (s < r)
        return DAG.getNode(ISD::ZERO_EXTEND, DL, R, Compare);
    return castToRegisterType(DAG, DL, R, Compare);
}

// Low bits are kept by picking registers rather than by computing. A 64-bit source is first
// reduced to its low 32-bit part, then viewed as the result type, so i64 to i16 takes part 0 and
// re-types it.
SDValue KestrinTargetLowering::lowerTRUNCATE(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    SDValue X = Op.getOperand(0);
    if (X.getValueType().getScalarSizeInBits() == 64)
        X = getRegisterPart(DAG, DL, MVT::i32, X, 0);
    return castToRegisterType(DAG, DL, Op.getValueType(), X);
}

// Goes through a common address: the base of the source segment is added, then the base of the
// destination segment is subtracted. Between spaces 0 and 103 the address itself is unchanged, so
// at most its width is adjusted.
SDValue KestrinTargetLowering::lowerADDRSPACECAST(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    auto *Cast = cast<AddrSpaceCastSDNode>(Op);
    unsigned A = Cast->getSrcAddressSpace(), D = Cast->getDestAddressSpace();
    SDValue P = Op.getOperand(0);
    EVT T = Op.getValueType();
    if (kestrinp_in_shared_segment(A) && kestrinp_in_shared_segment(D))
        return P.getValueType() == T ? P : DAG.getZExtOrTrunc(P, DL, T);
    SDValue Added = DAG.getNode(KestrinISD::ADD_SEG_BASE, DL, T, P, DAG.getConstant(A, DL, MVT::i32));
    return DAG.getNode(KestrinISD::SUB_SEG_BASE, DL, T, Added, DAG.getConstant(D, DL, MVT::i32));
}

// Splits an extending load of a floating-point vector, such as v2f16 in memory to v2f32, into a
// plain load and a separate extension. Other loads are returned unchanged.
SDValue KestrinTargetLowering::lowerLOAD(SDValue Op, SelectionDAG &DAG) const
{
    auto *Load = cast<LoadSDNode>(Op);
    EVT M = Load->getMemoryVT(), R = Op.getValueType();
    if (Load->getExtensionType() == ISD::NON_EXTLOAD || !M.isVector() || !R.isVector() ||
        !M.isFloatingPoint() || !R.isFloatingPoint() || M.getSizeInBits() >= R.getSizeInBits())
        return Op;
    SDLoc DL(Op);
    SDValue Plain = DAG.getLoad(M, DL, Load->getChain(), Load->getBasePtr(), Load->getPointerInfo(),
                                Load->getAlign(), Load->getMemOperand()->getFlags(), Load->getAAInfo());
    // The old load's chain users must move to the new load, or memory operations ordered after it
    // would still hang on the node being replaced.
    DAG.ReplaceAllUsesOfValueWith(SDValue(Load, 1), Plain.getValue(1));
    /* Element by element: LLVM 14 expands a vector FP_EXTEND through a
     * stack slot and an extending load, which would come back here. */
    SDValue Extended = DAG.UnrollVectorOp(DAG.getNode(ISD::FP_EXTEND, DL, R, Plain).getNode());
    return DAG.getMergeValues({ Extended, Plain.getValue(1) }, DL);
}

// Allocates by moving the stack pointer and returns the block's address together with the new
// chain. Reading and writing the register are strung on that chain, so successive allocations each
// see the pointer left by the one before.
SDValue KestrinTargetLowering::lowerDYNAMIC_STACKALLOC(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    MachineFunction &MF = DAG.getMachineFunction();
    KestrinMachineFunctionInfo &Info = *MF.getInfo<KestrinMachineFunctionInfo>();
    SDValue Chain = Op.getOperand(0), Size = Op.getOperand(1);
    EVT R = Op.getValueType();
    if (Info.getShaderKind() != KestrinKindEntryWithoutStage && Info.getShaderKind() != KestrinKindCallable) {
        /* Only kernels without stage records and callable functions have a
         * stack to grow: any other kind fails the compile. */
        kestrinLoweringError(DAG, DL, "DYNAMIC_STACKALLOC not supported for this type of MachineFunction");
        // Lowering continues after the error, so both results still need a value: an undefined
        // address and the untouched chain.
        return DAG.getMergeValues({ DAG.getUNDEF(R), Chain }, DL);
    }
    const KestrinRegisterInfo &TRI = *ST.getRegisterInfo();
    MCRegister SP = TRI.getStackReg();
    EVT V = Kestrin::GPRegsRegClass.contains(SP) ? MVT::i32 : MVT::i64;
    const TargetFrameLowering &TFL = *ST.getFrameLowering();
    const uint64_t A = TFL.getStackAlign().value();
    const bool Up = TFL.getStackGrowthDirection() == TargetFrameLowering::StackGrowsUp;
    const uint64_t a = cast<ConstantSDNode>(Op.getOperand(2))->getZExtValue();

    // The call-sequence markers bracket the update so that the stack pointer does not move in the
    // middle of another call's setup.
    Chain = DAG.getCALLSEQ_START(Chain, 0, 0, DL);
    SDValue Sp = DAG.getCopyFromReg(Chain, DL, SP, V);
    Chain = Sp.getValue(1);
    // The arithmetic is done in the pointer type R, so a stack pointer held in a register of
    // another width is extended first and converted back before it is written.
    if (R != V)
        Sp = DAG.getNode(ISD::SIGN_EXTEND, DL, R, Sp);
    // An alignment up to the stack's own needs no work, which also covers 0, meaning no special
    // request.
    if (a > A) {
        // On an upward stack, adding a - 1 before masking rounds up, so the block cannot overlap
        // memory already in use. With a = 16 and Sp = 0x14, 0x23 is masked to 0x20; a size of 0x20
        // then moves the pointer to 0x40.
        if (Up)
            Sp = DAG.getNode(ISD::ADD, DL, R, Sp, DAG.getConstant(a - 1, DL, R));
        Sp = DAG.getNode(ISD::AND, DL, R, Sp, DAG.getConstant(-int64_t(a), DL, R));
    }
    SDValue New = DAG.getNode(Up ? ISD::ADD : ISD::SUB, DL, R, Sp, Size);
    SDValue Stored = New;
    if (R != V && New.getValueType() != V)
        Stored = DAG.getNode(KestrinISD::PROPAGATE_REGISTER, DL, V, New);
    Chain = DAG.getCopyToReg(Chain, DL, SP, Stored);
    SDValue Zero = DAG.getIntPtrConstant(0, DL, true);
    Chain = DAG.getCALLSEQ_END(Chain, Zero, Zero, SDValue(), DL);
    // An upward stack's block starts at the pointer before the size was added; a downward stack's
    // block starts at the new pointer.
    return DAG.getMergeValues({ Up ? Sp : New, Chain }, DL);
}

SDValue KestrinTargetLowering::lowerATOMIC_FENCE(SDValue Op, SelectionDAG &DAG) const
{
    /* Ordering and scope are not carried: the fence orders everything. */
    return DAG.getNode(KestrinISD::FENCE, SDLoc(Op), MVT::Other, Op.getOperand(0));
}

// Subtracting V is the same as adding -V in wrapping arithmetic, and the old memory value returned
// is the same too. Constants 1 and -1 are negated here to plain constants; other values get a
// negation node. Memory type, chain and memory operand carry over, so ordering is preserved.
SDValue KestrinTargetLowering::lowerATOMIC_LOAD_SUB(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    auto *Atomic = cast<AtomicSDNode>(Op);
    SDValue V = Atomic->getVal();
    EVT VT = V.getValueType();
    SDValue Negated;
    if (kestrinp_is_constant(V) && cast<ConstantSDNode>(V)->isOne())
        Negated = DAG.getConstant(-1, DL, VT);
    else if (kestrinp_is_constant(V) && cast<ConstantSDNode>(V)->isAllOnes())
        Negated = DAG.getConstant(1, DL, VT);
    else
        /* The extended value is negated, never the narrow one inside the
         * extension: zext(-w) is not -zext(w). */
        Negated = DAG.getNode(KestrinISD::IN_NEG, DL, VT, V);
    return DAG.getAtomic(ISD::ATOMIC_LOAD_ADD, DL, Atomic->getMemoryVT(), Atomic->getChain(),
                         Atomic->getBasePtr(), Negated, Atomic->getMemOperand());
}
