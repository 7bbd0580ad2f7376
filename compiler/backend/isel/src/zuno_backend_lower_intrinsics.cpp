/* The GPU intrinsics that have no direct selection pattern: reads of the
 * special input registers the hardware preloads (work-group, global and
 * local ids, vertex and instance index, coverage), fast-access uniform
 * words, and the integer and float helpers the GPU lacks an instruction
 * for (packed lanes one by one). Every other intrinsic is left to the
 * selector. */
#include <cmath>

#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/SelectionDAG.h>

#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"
#include "compiler/backend/isel/zuno_backend_gpu_intrinsic_nodes.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

/* The FAU name table holds this many 64-bit words. */
constexpr unsigned kestrinp_fau_words = 128;

ArrayRef<const char *> kestrinp_fau_names()
{
    return ArrayRef<const char *>(kestrinGetFAUNameTable(), kestrinp_fau_words);
}

/* The colour transform of an external sample straight to the output:
 * (Y, Cb, Cr, A) to (R, G, B, A) by the packed rows in FAU words n and
 * n + 1, halves in the order luma scale, R from Cr, G from Cb, G from Cr,
 * B from Cb, then the R, G and B offsets. Each channel is the chain of
 * fused products of the general transform (Cr's term into the offset,
 * then Cb's, then the luma's, the terms a row gives as zero left out), so
 * both forms give the same halves. The words are read as whole 32-bit
 * words, the form every FAU read selects as. */
SDValue kestrinp_yuv_fast_transform(SelectionDAG &DAG, const SDLoc &DL, SDValue Sample, unsigned n)
{
    SDValue c[8];
    for (unsigned w = 0; w < 4; ++w) {
        SDValue Word = w % 2 ? buildFAUArgHigh(kestrinp_fau_names(), n + w / 2, MVT::i32, DAG, DL)
                             : buildFAUArgLow(kestrinp_fau_names(), n + w / 2, MVT::i32, DAG, DL);
        SDValue Pair = DAG.getNode(ISD::BITCAST, DL, MVT::v2f16, Word);
        for (unsigned k = 0; k < 2; ++k)
            c[2 * w + k] = DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, MVT::f16, Pair, DAG.getVectorIdxConstant(k, DL));
    }
    SDValue t[4];
    for (unsigned k = 0; k < 4; ++k)
        t[k] = DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, MVT::f16, Sample, DAG.getVectorIdxConstant(k, DL));
    const auto fma = [&](SDValue a, SDValue b, SDValue z) { return DAG.getNode(ISD::FMA, DL, MVT::f16, a, b, z); };
    const SDValue &Y = t[0], &Cb = t[1], &Cr = t[2];
    const SDValue R = fma(c[0], Y, fma(c[1], Cr, c[5]));
    const SDValue G = fma(c[0], Y, fma(c[2], Cb, fma(c[3], Cr, c[6])));
    const SDValue B = fma(c[0], Y, fma(c[4], Cb, c[7]));
    return DAG.getBuildVector(MVT::v4f16, DL, { R, G, B, t[3] });
}

/* The intrinsic id of an intrinsic node and the operand index of its first
 * argument (after the chain, when it has one). */
unsigned kestrinp_intrinsic_id(SDNode *N, unsigned &First)
{
    const unsigned At = N->getOpcode() == ISD::INTRINSIC_WO_CHAIN ? 0 : 1;
    First = At + 1;
    return unsigned(N->getConstantOperandVal(At));
}

/* The role of the dimension-indexed id registers: dimension 0 reads the
 * highest role (x), 1 the middle, 2 the lowest; any other dimension x. */
unsigned kestrinp_dimension_role(SDNode *N, unsigned First, unsigned RoleX)
{
    const auto *Dim = dyn_cast<ConstantSDNode>(N->getOperand(First));
    const uint64_t D = Dim ? Dim->getZExtValue() : 0;
    return D == 1 ? RoleX - 1 : D == 2 ? RoleX - 2 : RoleX;
}

/* Modifier codes of the derivatives' lane-mask reads: the lane groups of
 * a pair, a quad and eight lanes, the fill "zero" and the mode "xor". */
enum : uint8_t {
    kestrinp_subgroup2 = 165,
    kestrinp_subgroup4 = 166,
    kestrinp_subgroup8 = 167,
    kestrinp_lane_xor = 194,
    kestrinp_fill_zero = 198,
};

/* A screen-space derivative on a target without a delta instruction: the
 * difference of two cross-lane reads within the thread's 2 x 2 quad (lane
 * bit 0 is x, bit 1 is y; `Axis` the bit). Coarse: between lane Axis and
 * lane 0 of the quad; fine: between this lane with the bit set and with
 * it clear. With warp lane masks the lane groups say which lanes form the
 * quad: a fine x reads the pair, a fine y the lane across (bit 1 flipped)
 * and negates the difference on the quad's upper row. The lanes read the
 * whole register: a value of another type (a half, a pair of halves) is
 * read as a 32-bit float and each read seen in its own type again. */
SDValue kestrinp_lower_delta(SDNode *N, SelectionDAG &DAG, const KestrinSubtarget &ST, SDValue X, unsigned Axis,
                             bool Fine)
{
    const EVT VT = N->getValueType(0);
    if (ST.hasIsaImplementsInstructionDelta() || X.getValueType() != VT || VT.getSizeInBits() > 32 ||
        !VT.isFloatingPoint())
        return SDValue();
    SDLoc DL(N);
    const SDValue Word = castToRegisterType(DAG, DL, MVT::f32, X);
    /* CLPER, or with warp lane masks CLPER_SUBGROUP over [group, "zero"]
     * and the mode when there is one. */
    auto Read = [&](SDValue Lane, uint8_t Group, uint8_t Mode = 0) {
        return castToRegisterType(DAG, DL, VT,
                                  buildLanePermute(DAG, DL, Word, Lane, ST, Group, kestrinp_fill_zero, Mode));
    };
    auto Constant = [&](uint64_t c) { return DAG.getConstant(c, DL, MVT::i32); };
    if (!Fine)
        return DAG.getNode(ISD::FSUB, DL, VT, Read(Constant(Axis), kestrinp_subgroup4),
                           Read(Constant(0), kestrinp_subgroup4));
    if (ST.hasIsaImplementsInstructionsWarpLaneMask()) {
        if (Axis == 1)
            return DAG.getNode(ISD::FSUB, DL, VT, Read(Constant(1), kestrinp_subgroup2),
                               Read(Constant(0), kestrinp_subgroup2));
        SDValue Across = DAG.getNode(ISD::FSUB, DL, VT, Read(Constant(2), kestrinp_subgroup8, kestrinp_lane_xor), X);
        SDValue Lane = buildFAUArg("lane_id", MVT::i32, DAG, DL, 1);
        /* A select's condition is a boolean: the lane bit compared, not
         * the masked word itself (2 is no boolean). */
        const TargetLowering &TLI = DAG.getTargetLoweringInfo();
        SDValue Upper = DAG.getSetCC(DL, TLI.getSetCCResultType(DAG.getDataLayout(), *DAG.getContext(), MVT::i32),
                                     DAG.getNode(ISD::AND, DL, MVT::i32, Lane, Constant(2)), Constant(0), ISD::SETNE);
        return DAG.getSelect(DL, VT, Upper, DAG.getNode(ISD::FNEG, DL, VT, Across), Across);
    }
    SDValue Lane = buildFAUArg("lane_id", MVT::i32, DAG, DL, 1);
    SDValue High = DAG.getNode(ISD::OR, DL, MVT::i32, Lane, Constant(Axis));
    SDValue Low = DAG.getNode(ISD::AND, DL, MVT::i32, Lane, Constant(~Axis));
    return DAG.getNode(ISD::FSUB, DL, VT, Read(High, kestrinp_subgroup4), Read(Low, kestrinp_subgroup4));
}

/* A bit field of a scalar read out (sign- or zero-filled). The count is
 * clamped to the width, not masked: a field of all w bits (offset 0) is
 * the value itself, where a masked count of 0 would give 0. */
SDValue kestrinp_bitfield_extract(SelectionDAG &DAG, const SDLoc &DL, SDValue V, SDValue Offset, SDValue Count,
                                  bool Signed)
{
    const EVT VT = V.getValueType(), AT = Offset.getValueType();
    if (!VT.isScalarInteger() || !AT.isScalarInteger() || Count.getValueType() != AT)
        return SDValue();
    const unsigned w = unsigned(VT.getSizeInBits());
    const TargetLowering &TLI = DAG.getTargetLoweringInfo();
    const EVT CT = TLI.getSetCCResultType(DAG.getDataLayout(), *DAG.getContext(), AT);
    auto constant = [&](uint64_t c) { return DAG.getConstant(c, DL, AT); };
    const unsigned Shr = Signed ? ISD::SRA : ISD::SRL;
    SDValue Off = DAG.getNode(ISD::AND, DL, AT, Offset, constant(w - 1));
    SDValue Cnt = DAG.getNode(ISD::UMIN, DL, AT, Count, constant(w));
    SDValue End = DAG.getNode(ISD::ADD, DL, AT, Cnt, Off);
    SDValue General = DAG.getNode(Shr, DL, VT,
                                  DAG.getNode(ISD::SHL, DL, VT, V, DAG.getNode(ISD::SUB, DL, AT, constant(w), End)),
                                  DAG.getNode(ISD::SUB, DL, AT, constant(w), Cnt));
    SDValue High = DAG.getNode(Shr, DL, VT, V, Off);
    SDValue R = DAG.getSelect(DL, VT, DAG.getSetCC(DL, CT, End, constant(w), ISD::SETLT), General, High);
    return DAG.getSelect(DL, VT, DAG.getSetCC(DL, CT, Cnt, constant(0), ISD::SETEQ), DAG.getConstant(0, DL, VT), R);
}

/* `Insert` put into `Base` at the field (offset, count); a count of the
 * full width replaces the whole value. */
SDValue kestrinp_bitfield_insert(SelectionDAG &DAG, const SDLoc &DL, SDValue Base, SDValue Insert, SDValue Offset,
                                 SDValue Count)
{
    const EVT VT = Base.getValueType(), AT = Offset.getValueType();
    if (!VT.isScalarInteger() || Insert.getValueType() != VT || !AT.isScalarInteger() || Count.getValueType() != AT)
        return SDValue();
    const unsigned w = unsigned(VT.getSizeInBits());
    const TargetLowering &TLI = DAG.getTargetLoweringInfo();
    const EVT CT = TLI.getSetCCResultType(DAG.getDataLayout(), *DAG.getContext(), AT);
    SDValue Off = DAG.getNode(ISD::AND, DL, AT, Offset, DAG.getConstant(w - 1, DL, AT));
    SDValue Ones = DAG.getAllOnesConstant(DL, VT);
    SDValue Low = DAG.getNOT(DL, DAG.getNode(ISD::SHL, DL, VT, Ones, Count), VT);
    Low = DAG.getSelect(DL, VT, DAG.getSetCC(DL, CT, Count, DAG.getConstant(w, DL, AT), ISD::SETUGE), Ones, Low);
    SDValue Mask = DAG.getNode(ISD::SHL, DL, VT, Low, Off);
    SDValue Moved = DAG.getNode(ISD::SHL, DL, VT, Insert, Off);
    return DAG.getNode(ISD::OR, DL, VT, DAG.getNode(ISD::AND, DL, VT, Moved, Mask),
                       DAG.getNode(ISD::AND, DL, VT, Base, DAG.getNOT(DL, Mask, VT)));
}

/* The modifier list of a cross-lane permute's control word: the lane
 * group from bits 3-5, the inactive-lane value from bits 6-9 and the
 * operation from bits 0-2. */
uint64_t kestrinp_clper_list(uint32_t Control)
{
    static const char *const Values[15] = { "zero", "umax", "i1",   "v2i1", "smin", "smax", "v2smin", "v2smax",
                                            "v4smin", "v4smax", "f1", "v2f1", "infn", "inf", "v2infn" };
    const unsigned Group = (Control >> 3) & 7, Value = (Control >> 6) & 15, Op = Control & 7;
    SmallVector<StringRef, 3> Names = { Group == 0 ? "subgroup2" : Group == 1 ? "subgroup4" : "subgroup8",
                                        Value == 15 ? "v2inf" : Values[Value] };
    if (Op)
        Names.push_back(Op == 1 ? "xor" : Op == 2 ? "accumulate" : "shift");
    return kestrinModifierListOfNames(Names);
}

/* A GPU intrinsic no lowering above rewrites becomes the GPU-intrinsic node
 * of its row, which the patterns match: its results, and its operands
 * without the identifier. Memory intrinsics (those with a memory operand)
 * keep their own nodes; LLVM's intrinsics are not touched. */
SDValue kestrinp_gpu_intrinsic_node(SDNode *N, SelectionDAG &DAG)
{
    unsigned First = 0;
    const unsigned Id = kestrinp_intrinsic_id(N, First);
    if (!kestrinIsIntrinsicID(Id) || isa<MemIntrinsicSDNode>(N))
        return SDValue();
    const unsigned Opc = kestrinGpuIntrinsicNodeOf(Id);
    SDLoc DL(N);
    /* An intrinsic of a readnone row declared without the attribute keeps
     * no chain: its input chain stands for its output chain. */
    const KestrinIntrinsicAttrs Attrs = kestrinIntrinsicAttrSet(Id);
    if (N->getOpcode() == ISD::INTRINSIC_W_CHAIN &&
        (Attrs == KestrinIntrinsicAttrs::ReadNone || Attrs == KestrinIntrinsicAttrs::ConvergentReadNone)) {
        SmallVector<EVT, 2> VTs(N->value_begin(), N->value_end() - 1);
        SmallVector<SDValue, 8> Ops(N->op_begin() + First, N->op_end());
        SDValue Value = DAG.getNode(Opc, DL, DAG.getVTList(VTs), Ops);
        SmallVector<SDValue, 3> Results;
        for (unsigned I = 0; I < VTs.size(); ++I)
            Results.push_back(Value.getValue(I));
        Results.push_back(N->getOperand(0));
        return DAG.getMergeValues(Results, DL);
    }
    SmallVector<SDValue, 8> Ops;
    for (unsigned I = 0; I < N->getNumOperands(); ++I)
        if (I != First - 1)
            Ops.push_back(N->getOperand(I));
    return DAG.getNode(Opc, DL, N->getVTList(), Ops);
}

} // namespace

SDValue KestrinTargetLowering::lowerSpecialRegInput(SDNode *N, SelectionDAG &DAG, unsigned Role) const
{
    SDLoc DL(N);
    MachineFunction &MF = DAG.getMachineFunction();
    const MCRegister P = kestrinUseSpecialReg(MF, Role);
    EVT Result = N->getValueType(0);
    if (!P) {
        /* kestrinUseSpecialReg reported the missing role; the compile
         * fails on it. */
        SDValue Undef = DAG.getUNDEF(Result);
        if (N->getNumValues() > 1)
            return DAG.getMergeValues({ Undef, N->getOperand(0) }, DL);
        return Undef;
    }
    const TargetRegisterInfo &TRI = *ST.getRegisterInfo();
    const unsigned Bytes = TRI.getRegSizeInBits(*TRI.getMinimalPhysRegClass(P)) / 8;
    const MVT VT = Bytes == 4 ? MVT::i32 : Bytes == 8 ? MVT::i64 : MVT::Other;
    if (VT == MVT::Other) {
        kestrinLoweringError(DAG, DL, "special-register role " + Twine(Role) + " has no 32- or 64-bit register");
        return DAG.getUNDEF(Result);
    }
    const Register V = MF.addLiveIn(P, getRegClassFor(VT));
    /* Only the cumulative coverage, which discards change, is ordered
     * after the node's own chain. */
    SDValue Chain = Role == KestrinRoleCumulativeCoverage && N->getOpcode() == ISD::INTRINSIC_W_CHAIN
                        ? N->getOperand(0)
                        : DAG.getEntryNode();
    return DAG.getCopyFromReg(Chain, DL, V, VT);
}

SDValue KestrinTargetLowering::lowerSpecialRegInputV2I16(SDNode *N, SelectionDAG &DAG, unsigned Role) const
{
    SDValue Value = lowerSpecialRegInput(N, DAG, Role);
    if (Value.getValueType() == MVT::v2i16)
        return Value;
    return DAG.getNode(KestrinISD::PROPAGATE_REGISTER, SDLoc(N), MVT::v2i16, Value);
}

/* select(setcc(a, b, >= or <=), a, b). */
SDValue KestrinTargetLowering::buildIntMinMax(SDValue A, SDValue B, bool Max, bool Signed, const SDLoc &DL,
                                              SelectionDAG &DAG) const
{
    const ISD::CondCode CC = Max ? (Signed ? ISD::SETGE : ISD::SETUGE) : (Signed ? ISD::SETLE : ISD::SETULE);
    EVT VT = A.getValueType();
    EVT CCVT = getSetCCResultType(DAG.getDataLayout(), *DAG.getContext(), VT);
    SDValue Cond = DAG.getSetCC(DL, CCVT, A, B, CC);
    return DAG.getNode(CCVT.isVector() ? ISD::VSELECT : ISD::SELECT, DL, VT, Cond, A, B);
}

namespace {

/* One lane of an integer helper: clz, abs, the saturating and the halving
 * adds on scalars of A's type (B unused by the unary ones). The saturating
 * forms up to 32 bits are LLVM's nodes (the legalizer expands them into
 * compares at the value's width). */
SDValue kestrinp_integer_helper_lane(SelectionDAG &DAG, const SDLoc &DL, unsigned Id, SDValue A, SDValue B)
{
    using namespace KestrinIntrinsic;
    const EVT VT = A.getValueType();
    const unsigned Bits = VT.getSizeInBits();
    if (Id == kestrin_clz)
        return DAG.getNode(ISD::CTLZ, DL, VT, A);
    if (Id == kestrin_abs)
        return DAG.getNode(kestrinGpuIntrinsicNodeOf(kestrin_abs), DL, VT, A);
    const bool Add = Id == kestrin_add_sats || Id == kestrin_add_satu;
    const bool Saturating = Add || Id == kestrin_sub_sats || Id == kestrin_sub_satu;
    if (Saturating && Bits <= 32) {
        switch (Id) {
        case kestrin_add_sats:
            return DAG.getNode(ISD::SADDSAT, DL, VT, A, B);
        case kestrin_add_satu:
            return DAG.getNode(ISD::UADDSAT, DL, VT, A, B);
        case kestrin_sub_sats:
            return DAG.getNode(ISD::SSUBSAT, DL, VT, A, B);
        default:
            return DAG.getNode(ISD::USUBSAT, DL, VT, A, B);
        }
    }
    /* 64-bit ones are the inserter's sequences, matched as the
     * intrinsic's node. */
    if (Saturating)
        return DAG.getNode(kestrinGpuIntrinsicNodeOf(Id), DL, VT, A, B);
    const bool Signed = Id == kestrin_hadds || Id == kestrin_rhadds;
    const bool Up = Id == kestrin_rhadds || Id == kestrin_rhaddu;
    const unsigned Shift = Signed ? ISD::SRA : ISD::SRL;
    const SDValue One = DAG.getConstant(1, DL, VT);
    const SDValue ByOne = DAG.getShiftAmountConstant(1, VT, DL);
    SDValue Halves = DAG.getNode(ISD::ADD, DL, VT, DAG.getNode(Shift, DL, VT, A, ByOne),
                                 DAG.getNode(Shift, DL, VT, B, ByOne));
    SDValue Carry = DAG.getNode(ISD::AND, DL, VT, DAG.getNode(Up ? ISD::OR : ISD::AND, DL, VT, A, B), One);
    return DAG.getNode(ISD::ADD, DL, VT, Halves, Carry);
}

} // namespace

/* The integer helpers the GPU has no instruction for, as the generic
 * nodes that compute them. Leading zeros count as LLVM's, the width for
 * zero; the halving adds never overflow: (a >> 1) + (b >> 1) plus the
 * carry of the low bits, a & b & 1 rounding down and (a | b) & 1 rounding
 * up. A vector is computed lane by lane (the packed forms have no
 * instruction of their own) and built back. Integers up to 64 bits;
 * anything else stays the intrinsic's node. */
SDValue KestrinTargetLowering::lowerIntegerHelper(SDNode *N, SelectionDAG &DAG, unsigned Id) const
{
    using namespace KestrinIntrinsic;
    unsigned First = 0;
    kestrinp_intrinsic_id(N, First);
    const EVT VT = N->getValueType(0);
    if (!VT.isSimple() || !VT.isInteger() || VT.getScalarSizeInBits() > 64)
        return SDValue();
    SDLoc DL(N);
    const bool Unary = Id == kestrin_clz || Id == kestrin_abs;
    SDValue A = N->getOperand(First);
    SDValue B = Unary ? SDValue() : N->getOperand(First + 1);
    if (A.getValueType() != VT || (!Unary && B.getValueType() != VT))
        return SDValue();
    if (!VT.isVector())
        return Id == kestrin_abs ? SDValue() : kestrinp_integer_helper_lane(DAG, DL, Id, A, B);
    const EVT Elt = VT.getVectorElementType();
    SmallVector<SDValue, 16> Lanes;
    for (unsigned I = 0, E = VT.getVectorNumElements(); I < E; ++I) {
        auto Lane = [&](SDValue V) {
            return DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, Elt, V, DAG.getVectorIdxConstant(I, DL));
        };
        Lanes.push_back(kestrinp_integer_helper_lane(DAG, DL, Id, Lane(A), Unary ? SDValue() : Lane(B)));
    }
    return DAG.getBuildVector(VT, DL, Lanes);
}

namespace {

/* A floating-point constant, or a vector splatting one. */
const ConstantFPSDNode *kestrinp_fp_constant(SDValue V)
{
    if (const auto *C = dyn_cast<ConstantFPSDNode>(V))
        return C;
    if (const auto *BV = dyn_cast<BuildVectorSDNode>(V))
        return BV->getConstantFPSplatNode();
    return nullptr;
}

} // namespace

/* fclamp(x, lo, hi): FCLAMP when the GPU compares fully or the bounds are
 * one of the pairs its clamp modifiers hold, else the larger of x and lo,
 * then the smaller of that and hi. */
SDValue KestrinTargetLowering::lowerFClamp(SDNode *N, SelectionDAG &DAG) const
{
    unsigned First = 0;
    kestrinp_intrinsic_id(N, First);
    SDLoc DL(N);
    const EVT VT = N->getValueType(0);
    SDValue X = N->getOperand(First), Lo = N->getOperand(First + 1), Hi = N->getOperand(First + 2);
    bool ModifierPair = false;
    if (const ConstantFPSDNode *L = kestrinp_fp_constant(Lo))
        if (const ConstantFPSDNode *H = kestrinp_fp_constant(Hi)) {
            const APFloat &A = L->getValueAPF(), &B = H->getValueAPF();
            auto Is = [](const APFloat &F, double D) {
                APFloat W(D);
                bool Lost = false;
                W.convert(F.getSemantics(), APFloat::rmNearestTiesToEven, &Lost);
                return F.bitwiseIsEqual(W);
            };
            ModifierPair = (Is(A, 0.0) && ((B.isInfinity() && !B.isNegative()) || Is(B, 1.0))) || (Is(A, -1.0) && Is(B, 1.0));
        }
    if (Lo.getValueType() != VT) {
        Lo = buildSplatByInsertion(Lo, DL, VT, DAG);
        Hi = buildSplatByInsertion(Hi, DL, VT, DAG);
    }
    /* The clamp and the GPU's min and max are matched on f32; other
     * types take LLVM's, which also ignore a single NaN. */
    if (VT != MVT::f32)
        return DAG.getNode(ISD::FMINNUM, DL, VT, DAG.getNode(ISD::FMAXNUM, DL, VT, X, Lo), Hi);
    if (ST.hasIsaImplementsInstructionsFmaPipeAllComparisons() || ModifierPair)
        return DAG.getNode(KestrinISD::FCLAMP, DL, VT, X, Lo, Hi);
    using namespace KestrinIntrinsic;
    SDValue Max = DAG.getNode(kestrinGpuIntrinsicNodeOf(kestrin_fmax), DL, VT, X, Lo);
    return DAG.getNode(kestrinGpuIntrinsicNodeOf(kestrin_fmin), DL, VT, Max, Hi);
}

/* A narrowing to the nearest value, ties to even: LLVM's rounding. The
 * paired form narrows two values into the two halves of a v2f16 (the
 * first in the low half), or its first value alone into an f16. */
SDValue KestrinTargetLowering::lowerFPTruncNearest(SDNode *N, SelectionDAG &DAG, bool Paired) const
{
    unsigned First = 0;
    kestrinp_intrinsic_id(N, First);
    SDLoc DL(N);
    const EVT VT = N->getValueType(0);
    const SDValue A = N->getOperand(First);
    const EVT From = A.getValueType();
    auto Narrow = [&](SDValue V, EVT To) {
        return DAG.getNode(ISD::FP_ROUND, DL, To, V, DAG.getIntPtrConstant(0, DL, /*isTarget=*/true));
    };
    if (From.isFloatingPoint() && !From.isVector() && isTypeLegal(From)) {
        if (!Paired && VT.isFloatingPoint() && !VT.isVector() && VT.bitsLT(From) && isTypeLegal(VT))
            return Narrow(A, VT);
        if (Paired && VT == MVT::f16 && From == MVT::f32)
            return Narrow(A, VT);
        if (Paired && VT == MVT::v2f16 && From == MVT::f32 && N->getOperand(First + 1).getValueType() == From)
            return DAG.getBuildVector(VT, DL, { Narrow(A, MVT::f16), Narrow(N->getOperand(First + 1), MVT::f16) });
    }
    /* A vector narrows lane by lane. */
    if (!Paired && From.isVector() && VT.isVector() && From.getVectorNumElements() == VT.getVectorNumElements() &&
        From.getScalarType() == MVT::f32 && VT.getScalarType() == MVT::f16) {
        SmallVector<SDValue, 16> Lanes;
        for (unsigned I = 0, E = VT.getVectorNumElements(); I < E; ++I)
            Lanes.push_back(Narrow(DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, MVT::f32, A, DAG.getVectorIdxConstant(I, DL)),
                                   MVT::f16));
        return DAG.getBuildVector(VT, DL, Lanes);
    }
    return SDValue();
}

namespace {

/* A one-source conversion intrinsic N lowered lane by lane: Lane(x) gives
 * each result element from the source's element x. Empty unless the
 * source's element type is From and the lane counts agree. */
template <typename LaneFn>
SDValue kestrinp_lanewise_conversion(SDNode *N, SelectionDAG &DAG, EVT From, LaneFn Lane)
{
    unsigned First = 0;
    kestrinp_intrinsic_id(N, First);
    SDLoc DL(N);
    const EVT VT = N->getValueType(0);
    const SDValue A = N->getOperand(First);
    const EVT Source = A.getValueType();
    const unsigned Lanes = VT.isVector() ? VT.getVectorNumElements() : 1;
    if (Source.getScalarType() != From || (Source.isVector() ? Source.getVectorNumElements() : 1) != Lanes ||
        N->getNumOperands() != First + 1)
        return SDValue();
    SmallVector<SDValue, 4> Out;
    for (unsigned I = 0; I < Lanes; ++I) {
        SDValue X = Source.isVector() ? DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, From, A, DAG.getVectorIdxConstant(I, DL))
                                      : A;
        Out.push_back(Lane(X, DL));
    }
    return VT.isVector() ? DAG.getBuildVector(VT, DL, Out) : Out[0];
}

} // namespace

/* An integer to f16 (or a vector of them) to the nearest, ties to even:
 * through f32, lane by lane. An integer below 2^24 in magnitude converts
 * to f32 exactly, so the narrowing rounds once; a larger one gives at
 * least 2^24 in f32, which narrows to infinity as the single rounding
 * would. Empty for other types (the selector then names the node). */
SDValue KestrinTargetLowering::lowerIntToHalfNearest(SDNode *N, SelectionDAG &DAG, bool Signed) const
{
    unsigned First = 0;
    kestrinp_intrinsic_id(N, First);
    const EVT From = N->getOperand(First).getValueType().getScalarType();
    if (N->getValueType(0).getScalarType() != MVT::f16 || !From.isInteger() || !isTypeLegal(From) ||
        From.getSizeInBits() > 64)
        return SDValue();
    return kestrinp_lanewise_conversion(N, DAG, From, [&](SDValue X, const SDLoc &DL) {
        SDValue F = DAG.getNode(Signed ? ISD::SINT_TO_FP : ISD::UINT_TO_FP, DL, MVT::f32, X);
        return DAG.getNode(ISD::FP_ROUND, DL, MVT::f16, F, DAG.getIntPtrConstant(0, DL, /*isTarget=*/true));
    });
}

/* Halves to integers of 16 or 32 bits, lane by lane: each half converted
 * to a word in the named mode by the half-to-integer rows (every half is
 * exact in 32 bits, so only the mode rounds), a 16-bit signed result then
 * saturated to its width as the folders do (an unsigned word of a half
 * keeps its low 16 bits saturated already: +inf gives all ones). */
SDValue KestrinTargetLowering::lowerHalfToInt(SDNode *N, SelectionDAG &DAG, unsigned Id) const
{
    const EVT To = N->getValueType(0).getScalarType();
    if (To != MVT::i16 && To != MVT::i32)
        return SDValue();
    using namespace KestrinIntrinsic;
    const bool Signed = Id == kestrin_fptosi_tz || Id == kestrin_fptosi_te || Id == kestrin_fptosi_up ||
                        Id == kestrin_fptosi_down;
    return kestrinp_lanewise_conversion(N, DAG, MVT::f16, [&](SDValue X, const SDLoc &DL) {
        SDValue W = DAG.getNode(kestrinGpuIntrinsicNodeOf(Id), DL, MVT::i32, X);
        if (To == MVT::i32)
            return W;
        if (Signed)
            W = buildIntMinMax(buildIntMinMax(W, DAG.getConstant(-32768, DL, MVT::i32), true, true, DL, DAG),
                               DAG.getConstant(32767, DL, MVT::i32), false, true, DL, DAG);
        return DAG.getNode(ISD::TRUNCATE, DL, MVT::i16, W);
    });
}

namespace {

/* The bits of a float with its sign cleared, as an integer of its width. */
SDValue kestrinp_magnitude_bits(SelectionDAG &DAG, const SDLoc &DL, SDValue X)
{
    const EVT IntVT = X.getValueType().changeTypeToInteger();
    const unsigned Bits = IntVT.getScalarSizeInBits();
    return DAG.getNode(ISD::AND, DL, IntVT, DAG.getBitcast(IntVT, X),
                       DAG.getConstant(APInt::getSignedMaxValue(Bits), DL, IntVT));
}

/* copysign(x, y): the magnitude of x with the sign of y, as bits (any
 * float type, vectors lane by lane). */
SDValue kestrinp_copysign(SelectionDAG &DAG, const SDLoc &DL, SDValue X, SDValue Y)
{
    EVT VT = X.getValueType();
    if (Y.getValueType() != VT)
        return SDValue();
    const EVT IntVT = VT.changeTypeToInteger();
    SDValue Sign = DAG.getNode(ISD::AND, DL, IntVT, DAG.getBitcast(IntVT, Y),
                               DAG.getConstant(APInt::getSignMask(IntVT.getScalarSizeInBits()), DL, IntVT));
    return DAG.getBitcast(VT, DAG.getNode(ISD::OR, DL, IntVT, kestrinp_magnitude_bits(DAG, DL, X), Sign));
}

/* a * b in which a zero factor wins: the product is then the zero of the
 * factors' signs even against an infinity or a NaN, so normalize of a
 * zero vector (0 * rsqrt(0)) stays zero. With an addend c, that zero plus
 * c, or else the fused a * b + c rounded once to the nearest. The FMA
 * rows have no such mode, so the zero test is on the bits and picks one
 * of the two results; vectors test lane by lane. */
SDValue kestrinp_zero_wins_product(SelectionDAG &DAG, const SDLoc &DL, EVT VT, SDValue A, SDValue B, SDValue C)
{
    if (!VT.isFloatingPoint() || A.getValueType() != VT || B.getValueType() != VT || (C && C.getValueType() != VT))
        return SDValue();
    const EVT IntVT = VT.changeTypeToInteger();
    const TargetLowering &TLI = DAG.getTargetLoweringInfo();
    const EVT CCVT = TLI.getSetCCResultType(DAG.getDataLayout(), *DAG.getContext(), IntVT);
    const SDValue Zero = DAG.getConstant(0, DL, IntVT);
    SDValue Either = DAG.getNode(ISD::OR, DL, CCVT,
                                 DAG.getSetCC(DL, CCVT, kestrinp_magnitude_bits(DAG, DL, A), Zero, ISD::SETEQ),
                                 DAG.getSetCC(DL, CCVT, kestrinp_magnitude_bits(DAG, DL, B), Zero, ISD::SETEQ));
    SDValue Sign = DAG.getNode(ISD::AND, DL, IntVT,
                               DAG.getNode(ISD::XOR, DL, IntVT, DAG.getBitcast(IntVT, A), DAG.getBitcast(IntVT, B)),
                               DAG.getConstant(APInt::getSignMask(IntVT.getScalarSizeInBits()), DL, IntVT));
    SDValue Zeroed = DAG.getBitcast(VT, Sign);
    if (C)
        Zeroed = DAG.getNode(ISD::FADD, DL, VT, Zeroed, C);
    SDValue Product = C ? DAG.getNode(ISD::FMA, DL, VT, A, B, C) : DAG.getNode(ISD::FMUL, DL, VT, A, B);
    return DAG.getSelect(DL, VT, Either, Zeroed, Product);
}

/* ilogb(x) and logb(x) of a float: the exponent of the GPU's frexp less
 * one for finite non-zero values (denormals included); for zero
 * 0x80000000 and -inf, for infinities 0x7fffffff and +inf, for NaN
 * 0x7fffffff and the NaN. */
SDValue kestrinp_log_exponent(SelectionDAG &DAG, const SDLoc &DL, EVT VT, SDValue X, bool AsFloat)
{
    if (X.getValueType() != MVT::f32 || VT != (AsFloat ? MVT::f32 : MVT::i32))
        return SDValue();
    using namespace KestrinIntrinsic;
    const EVT I32 = MVT::i32;
    const TargetLowering &TLI = DAG.getTargetLoweringInfo();
    const EVT CCVT = TLI.getSetCCResultType(DAG.getDataLayout(), *DAG.getContext(), I32);
    SDValue Magnitude = kestrinp_magnitude_bits(DAG, DL, X);
    SDValue Exponent = DAG.getNode(ISD::SUB, DL, I32, DAG.getNode(kestrinGpuIntrinsicNodeOf(kestrin_frexpe), DL, I32, X),
                                   DAG.getConstant(1, DL, I32));
    SDValue Zero = DAG.getSetCC(DL, CCVT, Magnitude, DAG.getConstant(0, DL, I32), ISD::SETEQ);
    SDValue Finite = DAG.getSetCC(DL, CCVT, Magnitude, DAG.getConstant(0x7f800000, DL, I32), ISD::SETULT);
    if (!AsFloat) {
        SDValue R = DAG.getSelect(DL, I32, Zero, DAG.getConstant(0x80000000u, DL, I32), Exponent);
        return DAG.getSelect(DL, I32, Finite, R, DAG.getConstant(0x7fffffff, DL, I32));
    }
    SDValue F = DAG.getNode(ISD::SINT_TO_FP, DL, VT, Exponent);
    SDValue R = DAG.getSelect(DL, VT, Zero, DAG.getConstantFP(-INFINITY, DL, VT), F);
    return DAG.getSelect(DL, VT, Finite, R, DAG.getBitcast(VT, Magnitude));
}

/* A lane function's results joined into VT (the lone result of a scalar). */
template <typename LaneFn> SDValue kestrinp_join_lanes(SelectionDAG &DAG, const SDLoc &DL, EVT VT, LaneFn Lane)
{
    if (!VT.isVector())
        return Lane(0);
    SmallVector<SDValue, 8> Out;
    for (unsigned I = 0; I < VT.getVectorNumElements(); ++I)
        Out.push_back(Lane(I));
    return DAG.getBuildVector(VT, DL, Out);
}

/* logb, ilogb and the two results of frexp of halves, lane by lane: the
 * lane widened to single precision (exact; a half denormal becomes a
 * normal single), the single-precision operation, and a float result
 * narrowed back. The narrowing is exact too: an exponent is a small
 * integer, a half's mantissa keeps its 11 bits, infinities and NaNs stay
 * what they are. Empty for any other type. */
SDValue kestrinp_half_exponent(SelectionDAG &DAG, const SDLoc &DL, unsigned Id, EVT VT, SDValue X)
{
    using namespace KestrinIntrinsic;
    const EVT In = X.getValueType();
    const bool AsFloat = Id == kestrin_logb || Id == kestrin_frexpm;
    if (In.getScalarType() != MVT::f16 || VT.isVector() != In.isVector() ||
        (VT.isVector() && VT.getVectorNumElements() != In.getVectorNumElements()) ||
        (AsFloat ? VT.getScalarType() != MVT::f16 : !VT.isInteger() || VT.getScalarSizeInBits() > 32))
        return SDValue();
    auto Lane = [&](unsigned I) {
        SDValue L =
            In.isVector() ? DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, MVT::f16, X, DAG.getVectorIdxConstant(I, DL)) : X;
        SDValue W = DAG.getNode(ISD::FP_EXTEND, DL, MVT::f32, L);
        SDValue R = Id == kestrin_logb || Id == kestrin_ilogb
                        ? kestrinp_log_exponent(DAG, DL, AsFloat ? MVT::f32 : MVT::i32, W, AsFloat)
                        : DAG.getNode(kestrinGpuIntrinsicNodeOf(Id), DL, AsFloat ? MVT::f32 : MVT::i32, W);
        /* An integer result may be narrower (frexp's exponent of a half
         * is 16 bits wide); every exponent fits. */
        return AsFloat ? DAG.getNode(ISD::FP_ROUND, DL, MVT::f16, R, DAG.getIntPtrConstant(0, DL, /*isTarget=*/true))
                       : DAG.getSExtOrTrunc(R, DL, VT.getScalarType());
    };
    return kestrinp_join_lanes(DAG, DL, VT, Lane);
}

/* normalize(x) of a half vector, as the single-precision one is built:
 * the squares of halves above 2^8 overflow, so the lanes are widened, the
 * sum of their squares taken in single precision, each lane multiplied by
 * its reciprocal root with a zero factor winning (a zero lane stays zero,
 * so does a zero vector) and narrowed to the nearest. Only the first Used
 * lanes are the vector (a three-lane one arrives in four); the others are
 * zero. Empty for any other type. */
SDValue kestrinp_half_normalize(SelectionDAG &DAG, const SDLoc &DL, EVT VT, SDValue X, unsigned Used)
{
    if (!VT.isVector() || VT.getScalarType() != MVT::f16 || X.getValueType() != VT ||
        Used > VT.getVectorNumElements())
        return SDValue();
    using namespace KestrinIntrinsic;
    const EVT F32 = MVT::f32;
    SmallVector<SDValue, 4> Wide;
    SDValue Sum;
    for (unsigned I = 0; I < Used; ++I) {
        SDValue Lane = DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, MVT::f16, X, DAG.getVectorIdxConstant(I, DL));
        Wide.push_back(DAG.getNode(ISD::FP_EXTEND, DL, F32, Lane));
        SDValue Square = DAG.getNode(ISD::FMUL, DL, F32, Wide.back(), Wide.back());
        Sum = Sum ? DAG.getNode(ISD::FADD, DL, F32, Sum, Square) : Square;
    }
    SDValue R = DAG.getNode(kestrinGpuIntrinsicNodeOf(kestrin_rsqrt_fast), DL, F32, Sum);
    SmallVector<SDValue, 4> Out;
    for (SDValue W : Wide)
        Out.push_back(DAG.getNode(ISD::FP_ROUND, DL, MVT::f16, kestrinp_zero_wins_product(DAG, DL, F32, W, R, SDValue()),
                                  DAG.getIntPtrConstant(0, DL, /*isTarget=*/true)));
    while (Out.size() < VT.getVectorNumElements())
        Out.push_back(DAG.getConstantFP(0.0, DL, MVT::f16));
    return DAG.getBuildVector(VT, DL, Out);
}

/* A float function of halves: each lane of the operands widened, the
 * single-precision function, rounded back to the nearest half. Empty for
 * any other type. */
SDValue kestrinp_half_function(SelectionDAG &DAG, const SDLoc &DL, unsigned Id, EVT VT, ArrayRef<SDValue> Ops)
{
    if (VT.getScalarType() != MVT::f16)
        return SDValue();
    for (const SDValue &X : Ops)
        if (X.getValueType() != VT)
            return SDValue();
    auto Lane = [&](unsigned I) {
        SmallVector<SDValue, 2> Wide;
        for (const SDValue &X : Ops) {
            SDValue L = VT.isVector()
                            ? DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, MVT::f16, X, DAG.getVectorIdxConstant(I, DL))
                            : X;
            Wide.push_back(DAG.getNode(ISD::FP_EXTEND, DL, MVT::f32, L));
        }
        SDValue R;
        if (Id == KestrinIntrinsic::kestrin_fmin_nan) {
            /* As in single precision: -max(-a, -b). */
            for (SDValue &W : Wide)
                W = DAG.getNode(ISD::FNEG, DL, MVT::f32, W);
            R = DAG.getNode(ISD::FNEG, DL, MVT::f32,
                            DAG.getNode(kestrinGpuIntrinsicNodeOf(KestrinIntrinsic::kestrin_fmax_nan), DL, MVT::f32, Wide));
        } else {
            R = DAG.getNode(kestrinGpuIntrinsicNodeOf(Id), DL, MVT::f32, Wide);
        }
        return DAG.getNode(ISD::FP_ROUND, DL, MVT::f16, R, DAG.getIntPtrConstant(0, DL, /*isTarget=*/true));
    };
    return kestrinp_join_lanes(DAG, DL, VT, Lane);
}

/* The binary16 reciprocal, reciprocal square root and square root, lane
 * by lane. Each lane's estimate is the half node the patterns widen, take
 * the single-precision estimate of, scale back and narrow with ties away
 * from zero (KestrinHalfPatterns.td). The root estimate of a negative half
 * is the NaN of the estimate that does not select the instruction's own
 * (0x7e60, where the instruction gives 0x7e80 after narrowing). The square
 * root is the half root node of one or two lanes, which the custom
 * inserter expands into the half estimate and one scaled product (a zero
 * or an infinity giving itself); wider vectors go a lane at a time. Empty
 * for any other type. */
SDValue kestrinp_half_estimate(SelectionDAG &DAG, const SDLoc &DL, unsigned Id, EVT VT, SDValue X)
{
    using namespace KestrinIntrinsic;
    if (VT.getScalarType() != MVT::f16 || X.getValueType() != VT)
        return SDValue();
    const EVT H = MVT::f16;
    if (Id == kestrin_sqrt && (VT == MVT::f16 || VT == MVT::v2f16))
        return DAG.getNode(kestrinGpuIntrinsicNodeOf(kestrin_sqrt), DL, VT, X);
    auto Lane = [&](unsigned I) {
        SDValue L =
            VT.isVector() ? DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, H, X, DAG.getVectorIdxConstant(I, DL)) : X;
        if (Id == kestrin_recip || Id == kestrin_recip_fast || Id == kestrin_sqrt)
            return DAG.getNode(kestrinGpuIntrinsicNodeOf(Id == kestrin_sqrt ? kestrin_sqrt : kestrin_recip), DL, H, L);
        const EVT CCVT = DAG.getTargetLoweringInfo().getSetCCResultType(DAG.getDataLayout(), *DAG.getContext(), H);
        const SDValue Zero = DAG.getConstantFP(0.0, DL, H);
        SDValue R = DAG.getNode(kestrinGpuIntrinsicNodeOf(kestrin_rsqrt), DL, H, L);
        R = DAG.getSelect(DL, H, DAG.getSetCC(DL, CCVT, L, Zero, ISD::SETOLT),
                          DAG.getConstantFP(APFloat(APFloat::IEEEhalf(), APInt(16, 0x7e60)), DL, H), R);
        return R;
    };
    return kestrinp_join_lanes(DAG, DL, VT, Lane);
}

/* The directed narrowing (fptrunc.up, .down or .tz, node Opc) of one lane
 * X to To: single precision to a half, double to single, or double to a
 * half in two steps. Two directed roundings in one direction are the one
 * rounding: every half is a single, so the smallest half at or above x is
 * the smallest half at or above the smallest single at or above x (and
 * the same downwards and toward zero, overflow included). Empty for other
 * types, or for a double without the double rows. */
SDValue kestrinp_directed_narrow(SelectionDAG &DAG, const SDLoc &DL, unsigned Opc, SDValue X, EVT To, bool Fp64)
{
    const EVT From = X.getValueType();
    if (From == MVT::f32 && To == MVT::f16)
        return DAG.getNode(Opc, DL, To, X);
    if (From != MVT::f64 || !Fp64 || (To != MVT::f32 && To != MVT::f16))
        return SDValue();
    SDValue S = DAG.getNode(Opc, DL, MVT::f32, X);
    return To == MVT::f32 ? S : DAG.getNode(Opc, DL, To, S);
}

/* The lanes of V (V itself when scalar). */
SmallVector<SDValue, 4> kestrinp_lanes(SelectionDAG &DAG, const SDLoc &DL, SDValue V)
{
    const EVT T = V.getValueType();
    if (!T.isVector())
        return { V };
    SmallVector<SDValue, 4> Lanes;
    for (unsigned I = 0; I < T.getVectorNumElements(); ++I)
        Lanes.push_back(DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, T.getVectorElementType(), V,
                                    DAG.getVectorIdxConstant(I, DL)));
    return Lanes;
}

/* fptrunc.up, .down or .tz (Id; the private forms take one lane from each
 * argument), lane by lane on the directed narrowings. */
SDValue kestrinp_lower_directed_fptrunc(SDNode *N, SelectionDAG &DAG, unsigned Id, bool Fp64)
{
    using namespace KestrinIntrinsic;
    unsigned First = 0;
    kestrinp_intrinsic_id(N, First);
    SDLoc DL(N);
    const EVT VT = N->getValueType(0);
    const bool Private = Id == kestrin_private_fptrunc_up || Id == kestrin_private_fptrunc_down ||
                         Id == kestrin_private_fptrunc_tz;
    const unsigned Opc = kestrinGpuIntrinsicNodeOf(
        Id == kestrin_fptrunc_up || Id == kestrin_private_fptrunc_up       ? kestrin_fptrunc_up
        : Id == kestrin_fptrunc_down || Id == kestrin_private_fptrunc_down ? kestrin_fptrunc_down
                                                                           : kestrin_fptrunc_tz);
    SmallVector<SDValue, 4> In;
    for (unsigned I = First; I < N->getNumOperands(); ++I)
        for (SDValue L : kestrinp_lanes(DAG, DL, N->getOperand(I)))
            In.push_back(L);
    const unsigned Lanes = VT.isVector() ? VT.getVectorNumElements() : 1;
    /* A private form may fill fewer lanes than it has sources. */
    if (In.empty() || (Private ? In.size() < Lanes : In.size() != Lanes) || (!Private && N->getNumOperands() != First + 1))
        return SDValue();
    SmallVector<SDValue, 4> Out;
    for (unsigned I = 0; I < Lanes; ++I) {
        SDValue R = kestrinp_directed_narrow(DAG, DL, Opc, In[I], VT.getScalarType(), Fp64);
        if (!R)
            return SDValue();
        Out.push_back(R);
    }
    return VT.isVector() ? DAG.getBuildVector(VT, DL, Out) : Out[0];
}

/* A half fma.round (Id), lane by lane. To nearest it is the half row's own
 * fused multiply-add. In a directed mode it is the single-precision one
 * on the exactly widened halves, narrowed in the same mode: the product of
 * two halves and its sum with a half are exact before the single rounding
 * (a nonzero result is at least 2^-48, far from the singles' denormals),
 * and the two directed roundings are one (kestrinp_directed_narrow); two
 * roundings to nearest would not be. */
SDValue kestrinp_lower_half_fma_round(SDNode *N, SelectionDAG &DAG, unsigned Id)
{
    using namespace KestrinIntrinsic;
    unsigned First = 0;
    kestrinp_intrinsic_id(N, First);
    SDLoc DL(N);
    const EVT VT = N->getValueType(0);
    if (N->getNumOperands() != First + 3)
        return SDValue();
    SmallVector<SDValue, 4> A = kestrinp_lanes(DAG, DL, N->getOperand(First)),
                            B = kestrinp_lanes(DAG, DL, N->getOperand(First + 1)),
                            C = kestrinp_lanes(DAG, DL, N->getOperand(First + 2));
    const unsigned Lanes = VT.isVector() ? VT.getVectorNumElements() : 1;
    if (A.size() != Lanes || B.size() != Lanes || C.size() != Lanes)
        return SDValue();
    const unsigned Narrow = kestrinGpuIntrinsicNodeOf(Id == kestrin_fma_round_up     ? kestrin_fptrunc_up
                                                      : Id == kestrin_fma_round_down ? kestrin_fptrunc_down
                                                                                     : kestrin_fptrunc_tz);
    SmallVector<SDValue, 4> Out;
    for (unsigned I = 0; I < Lanes; ++I) {
        if (Id == kestrin_fma_round_ne) {
            Out.push_back(DAG.getNode(ISD::FMA, DL, MVT::f16, A[I], B[I], C[I]));
            continue;
        }
        auto Wide = [&](SDValue H) { return DAG.getNode(ISD::FP_EXTEND, DL, MVT::f32, H); };
        SDValue F = DAG.getNode(kestrinGpuIntrinsicNodeOf(Id), DL, MVT::f32, Wide(A[I]), Wide(B[I]), Wide(C[I]));
        Out.push_back(DAG.getNode(Narrow, DL, MVT::f16, F));
    }
    return VT.isVector() ? DAG.getBuildVector(VT, DL, Out) : Out[0];
}

} // namespace

/* Every float of magnitude 2^23 or more is integral. A smaller magnitude
 * m rounds to its nearest integral value n as (m + 2^23) - 2^23 (the
 * addition's own rounding, ties to even); its truncation t is n, or n - 1
 * when n is above m; the other modes move t up by one where they ask
 * (the differences are exact there). The result takes the sign of x, so
 * zeros keep theirs and -0.3 gives -0 up and toward zero. Larger values,
 * infinities and NaN are x. No conversion is involved: the GPU's
 * conversion without a rounding mode rounds to the nearest. */
SDValue KestrinTargetLowering::lowerFRound(SDValue X, unsigned Mode, const SDLoc &DL, SelectionDAG &DAG) const
{
    const EVT VT = MVT::f32;
    const EVT CCVT = getSetCCResultType(DAG.getDataLayout(), *DAG.getContext(), VT);
    SDValue M = DAG.getBitcast(VT, kestrinp_magnitude_bits(DAG, DL, X));
    const SDValue Big = DAG.getConstantFP(0x1p23, DL, VT), One = DAG.getConstantFP(1.0, DL, VT);
    SDValue Nearest = DAG.getNode(ISD::FSUB, DL, VT, DAG.getNode(ISD::FADD, DL, VT, M, Big), Big);
    SDValue T = DAG.getSelect(DL, VT, DAG.getSetCC(DL, CCVT, Nearest, M, ISD::SETOGT),
                              DAG.getNode(ISD::FSUB, DL, VT, Nearest, One), Nearest);
    SDValue TUp = DAG.getNode(ISD::FADD, DL, VT, T, One);
    SDValue Negative = DAG.getSetCC(DL, CCVT, DAG.getBitcast(MVT::i32, X), DAG.getConstant(0, DL, MVT::i32), ISD::SETLT);
    SDValue Inexact = DAG.getSetCC(DL, CCVT, T, M, ISD::SETOLT);
    SDValue Result;
    switch (Mode) {
    case ISD::FFLOOR: /* a negative value's magnitude goes up */
        Result = DAG.getSelect(DL, VT, Negative, DAG.getSelect(DL, VT, Inexact, TUp, T), T);
        break;
    case ISD::FCEIL:
        Result = DAG.getSelect(DL, VT, Negative, T, DAG.getSelect(DL, VT, Inexact, TUp, T));
        break;
    case ISD::FROUND: { /* ties away from zero */
        SDValue Fraction = DAG.getNode(ISD::FSUB, DL, VT, M, T);
        Result = DAG.getSelect(DL, VT, DAG.getSetCC(DL, CCVT, Fraction, DAG.getConstantFP(0.5, DL, VT), ISD::SETOGE),
                               TUp, T);
        break;
    }
    case ISD::FRINT:
        Result = Nearest;
        break;
    default:
        Result = T;
        break;
    }
    Result = kestrinp_copysign(DAG, DL, Result, X);
    SDValue Small = DAG.getSetCC(DL, CCVT, M, Big, ISD::SETOLT);
    return DAG.getSelect(DL, VT, Small, Result, X);
}

/* No half row rounds to an integral value. Every half is a single, and
 * an integral value a half rounds to is a half again (below 2^11 every
 * integer is one; from 2^10 up every half is integral and rounds to
 * itself), so the narrowing of the single-precision rounding is exact:
 * one rounding, as if the GPU had it. Signed zeros, infinities and NaN
 * come back as they went in. */
SDValue KestrinTargetLowering::lowerHalfRound(SDValue X, unsigned Mode, const SDLoc &DL, SelectionDAG &DAG) const
{
    const EVT VT = X.getValueType();
    SmallVector<SDValue, 2> Out;
    for (SDValue Lane : kestrinp_lanes(DAG, DL, X))
        Out.push_back(DAG.getNode(ISD::FP_ROUND, DL, MVT::f16,
                                  lowerFRound(DAG.getNode(ISD::FP_EXTEND, DL, MVT::f32, Lane), Mode, DL, DAG),
                                  DAG.getIntPtrConstant(0, DL, /*isTarget=*/true)));
    return VT.isVector() ? DAG.getBuildVector(VT, DL, Out) : Out[0];
}

/* The half's 11 significant bits are fewer than half the single's 24 less
 * two, so the single root rounded to a half is the correctly rounded half
 * root: one rounding in effect. */
SDValue KestrinTargetLowering::lowerFSQRT(SDValue Op, SelectionDAG &DAG) const
{
    using namespace KestrinIntrinsic;
    const SDLoc DL(Op);
    const EVT VT = Op.getValueType();
    const SDValue X = Op.getOperand(0);
    const unsigned Root = kestrinGpuIntrinsicNodeOf(kestrin_sqrt_round_ne);
    if (VT == MVT::f32)
        return DAG.getNode(Root, DL, VT, X);
    if (VT == MVT::f64)
        /* Without double steps the node stays, and selection refuses it. */
        return ST.hasIsaImplementsInstructionsFp64() ? DAG.getNode(kestrinGpuIntrinsicNodeOf(kestrin_sqrt), DL, VT, X)
                                                     : Op;
    SmallVector<SDValue, 2> Out;
    for (SDValue Lane : kestrinp_lanes(DAG, DL, X))
        Out.push_back(DAG.getNode(ISD::FP_ROUND, DL, MVT::f16,
                                  DAG.getNode(Root, DL, MVT::f32, DAG.getNode(ISD::FP_EXTEND, DL, MVT::f32, Lane)),
                                  DAG.getIntPtrConstant(0, DL, /*isTarget=*/true)));
    return VT.isVector() ? DAG.getBuildVector(VT, DL, Out) : Out[0];
}

/* The GPU-intrinsic nodes the patterns of KestrinIntrinsicPatterns.td
 * match, with the types they match. */
bool llvm::kestrinSelectorCoversGpuIntrinsic(const SDNode *N, const KestrinSubtarget &ST)
{
    const EVT VT = N->getNumValues() ? N->getValueType(0) : EVT(MVT::Other);
    auto Sources = [N, VT]() {
        for (const SDValue &Op : N->op_values())
            if (Op.getValueType() != VT)
                return false;
        return N->getNumOperands() > 0;
    };
    switch (N->getOpcode()) {
    case KestrinISD::GPU_INTRINSIC_abs:
        return (VT == MVT::i8 || VT == MVT::i16 || VT == MVT::i32 || VT == MVT::i64) && Sources();
    case KestrinISD::GPU_INTRINSIC_maxs:
    case KestrinISD::GPU_INTRINSIC_maxu:
    case KestrinISD::GPU_INTRINSIC_mins:
    case KestrinISD::GPU_INTRINSIC_minu:
        return VT == MVT::i32 && Sources() && ST.hasIsaImplementsInstructionsFmaPipeAllComparisons();
    case KestrinISD::GPU_INTRINSIC_add_sats:
    case KestrinISD::GPU_INTRINSIC_add_satu:
    case KestrinISD::GPU_INTRINSIC_sub_sats:
    case KestrinISD::GPU_INTRINSIC_sub_satu:
        return VT == MVT::i64 && Sources();
    case KestrinISD::GPU_INTRINSIC_fmin:
    case KestrinISD::GPU_INTRINSIC_fmax:
        return (VT == MVT::f32 || (VT == MVT::f64 && ST.hasIsaImplementsInstructionsFp64())) && Sources();
    case KestrinISD::FCLAMP:
    case KestrinISD::GPU_INTRINSIC_frexpm:
        return VT == MVT::f32 && Sources();
    case KestrinISD::GPU_INTRINSIC_frexpe:
        return VT == MVT::i32 && N->getOperand(0).getValueType() == MVT::f32;
    /* The binary16 estimates (kestrinp_half_estimate). */
    case KestrinISD::GPU_INTRINSIC_recip:
    case KestrinISD::GPU_INTRINSIC_rsqrt:
        if (VT == MVT::f16)
            return N->getNumOperands() == 1 && Sources();
        /* Doubles: the refined double sequences (PSEUDO_FRECIP_f64, ...). */
        if (VT == MVT::f64)
            return ST.hasIsaImplementsInstructionsFp64() && N->getNumOperands() == 1 && Sources();
        return kestrinSelectorCoversFloatFunction(N);
    /* Lengths and unit vectors of 2, 3 and 4 single- and half-precision
     * lanes (PSEUDO_LENGTH_*F/H, PSEUDO_NORM_*F/H); the three-lane forms
     * also widened to four lanes, the fourth not a component. */
    case KestrinISD::GPU_INTRINSIC_length:
    case KestrinISD::GPU_INTRINSIC_normalize:
    case KestrinISD::GPU_INTRINSIC_private_lengthV3:
    case KestrinISD::GPU_INTRINSIC_private_normalizeV3: {
        if (N->getNumOperands() != 1)
            return false;
        const EVT In = N->getOperand(0).getValueType();
        const bool widened = N->getOpcode() == KestrinISD::GPU_INTRINSIC_private_lengthV3 ||
                             N->getOpcode() == KestrinISD::GPU_INTRINSIC_private_normalizeV3;
        if (widened ? (In != MVT::v4f32 && In != MVT::v4f16)
                    : (In != MVT::v2f32 && In != MVT::v3f32 && In != MVT::v4f32 && In != MVT::v2f16 &&
                       In != MVT::v3f16 && In != MVT::v4f16))
            return false;
        const bool length = N->getOpcode() == KestrinISD::GPU_INTRINSIC_length ||
                            N->getOpcode() == KestrinISD::GPU_INTRINSIC_private_lengthV3;
        return length ? VT == In.getVectorElementType() : VT == In;
    }
    /* The half roots of one and two lanes (PSEUDO_FSQRT_f16, _v2f16). */
    case KestrinISD::GPU_INTRINSIC_sqrt:
        if (VT == MVT::f16 || VT == MVT::v2f16)
            return N->getNumOperands() == 1 && Sources();
        if (VT == MVT::f64)
            return ST.hasIsaImplementsInstructionsFp64() && N->getNumOperands() == 1 && Sources();
        return kestrinSelectorCoversFloatFunction(N);
    /* Fused multiply-adds rounded as their names say. */
    case KestrinISD::GPU_INTRINSIC_fma_round_up:
    case KestrinISD::GPU_INTRINSIC_fma_round_down:
    case KestrinISD::GPU_INTRINSIC_fma_round_tz:
    case KestrinISD::GPU_INTRINSIC_fma_round_ne:
        return (VT == MVT::f32 || (VT == MVT::f64 && ST.hasIsaImplementsInstructionsFp64())) &&
               N->getNumOperands() == 3 && Sources();
    /* Directed narrowings of one lane (kestrinp_directed_narrow). */
    case KestrinISD::GPU_INTRINSIC_fptrunc_up:
    case KestrinISD::GPU_INTRINSIC_fptrunc_down:
    case KestrinISD::GPU_INTRINSIC_fptrunc_tz: {
        if (N->getNumOperands() != 1)
            return false;
        const EVT From = N->getOperand(0).getValueType();
        return (VT == MVT::f16 && From == MVT::f32) ||
               (VT == MVT::f32 && From == MVT::f64 && ST.hasIsaImplementsInstructionsFp64());
    }
    case KestrinISD::GPU_INTRINSIC_ldexp:
        return VT == MVT::f32 && N->getOperand(0).getValueType() == VT && N->getOperand(1).getValueType() == MVT::i32;
    /* Conversions in a named rounding mode, on the conversion rows. */
    case KestrinISD::GPU_INTRINSIC_sitofp_te:
    case KestrinISD::GPU_INTRINSIC_sitofp_tz:
    case KestrinISD::GPU_INTRINSIC_sitofp_up:
    case KestrinISD::GPU_INTRINSIC_sitofp_down:
    case KestrinISD::GPU_INTRINSIC_uitofp_te:
    case KestrinISD::GPU_INTRINSIC_uitofp_tz:
    case KestrinISD::GPU_INTRINSIC_uitofp_up:
    case KestrinISD::GPU_INTRINSIC_uitofp_down:
        return VT == MVT::f32 && N->getNumOperands() == 1 && N->getOperand(0).getValueType() == MVT::i32;
    case KestrinISD::GPU_INTRINSIC_fptoui_te:
    case KestrinISD::GPU_INTRINSIC_fptoui_up:
    case KestrinISD::GPU_INTRINSIC_fptoui_down:
        return VT == MVT::i32 && N->getNumOperands() == 1 &&
               (N->getOperand(0).getValueType() == MVT::f32 || N->getOperand(0).getValueType() == MVT::f16);
    /* Halves to words in every mode (lowerHalfToInt). */
    case KestrinISD::GPU_INTRINSIC_fptoui_tz:
    case KestrinISD::GPU_INTRINSIC_fptosi_te:
    case KestrinISD::GPU_INTRINSIC_fptosi_tz:
    case KestrinISD::GPU_INTRINSIC_fptosi_up:
    case KestrinISD::GPU_INTRINSIC_fptosi_down:
        return VT == MVT::i32 && N->getNumOperands() == 1 && N->getOperand(0).getValueType() == MVT::f16;
    default:
        return kestrinSelectorCoversFloatFunction(N);
    }
}

SDValue KestrinTargetLowering::lowerIntrinsicWOChain(SDNode *N, SelectionDAG &DAG) const
{
    unsigned First = 0;
    const unsigned Id = kestrinp_intrinsic_id(N, First);
    SDLoc DL(N);
    EVT VT = N->getValueType(0);
    auto Op = [&](unsigned k) { return N->getOperand(First + k - 1); };
    const bool FullComparisons = ST.hasIsaImplementsInstructionsFmaPipeAllComparisons();
    using namespace KestrinIntrinsic;
    switch (Id) {
    case kestrin_get_global_id:
        return lowerSpecialRegInput(N, DAG, kestrinp_dimension_role(N, First, KestrinRoleGlobalIdX));
    case kestrin_get_workgroup_id:
        return lowerSpecialRegInput(N, DAG, kestrinp_dimension_role(N, First, KestrinRoleWorkGroupIdX));
    case kestrin_get_local_id_01:
        return lowerSpecialRegInputV2I16(N, DAG, KestrinRoleLocalIdXY);
    case kestrin_get_local_id_2f:
        return lowerSpecialRegInputV2I16(N, DAG, KestrinRoleLocalIdZ);
    case kestrin_get_fragment_xy:
        return lowerSpecialRegInputV2I16(N, DAG, KestrinRoleFragmentPosition);
    case kestrin_get_instance_index:
        return lowerSpecialRegInput(N, DAG, KestrinRoleInstanceIndex);
    case kestrin_get_internal_vertex_id:
        return lowerSpecialRegInput(N, DAG, KestrinRoleInternalVertexId);
    case kestrin_get_vertex_index:
        return lowerSpecialRegInput(N, DAG, KestrinRoleVertexIndex);
    case kestrin_get_primitive_facing:
        return lowerSpecialRegInput(N, DAG, KestrinRolePrimitiveFacing);
    case kestrin_get_primitive_id:
        return lowerSpecialRegInput(N, DAG, KestrinRolePrimitiveId);
    case kestrin_get_rasterizer_coverage:
        return lowerSpecialRegInput(N, DAG, KestrinRoleRasterizerCoverage);
    case kestrin_get_adjusted_vertex_index: {
        SDValue Index = lowerSpecialRegInput(N, DAG, KestrinRoleVertexIndex);
        if (!ST.hasMallocedidvs())
            return Index;
        return DAG.getNode(KestrinISD::ADJUSTED_VERTEX_ID, DL, MVT::i32, Index);
    }
    case kestrin_local_segment_base_address:
    case kestrin_private_segment_base_address: {
        /* The segment's base as a flat address: the base added to 0, which
         * must not be kept as the null pointer (a third operand of 1). */
        const unsigned Space = Id == kestrin_local_segment_base_address ? 3 : 0;
        return DAG.getNode(KestrinISD::ADD_SEG_BASE, DL, MVT::i64, DAG.getConstant(0, DL, MVT::i64),
                           DAG.getConstant(Space, DL, MVT::i32), DAG.getConstant(1, DL, MVT::i32));
    }
    case kestrin_get_core_id:
        return buildFAUArg("core_id", MVT::i32, DAG, DL, 1);
    case kestrin_get_lane_id:
        return buildFAUArg("lane_id", MVT::i32, DAG, DL, 1);
    case kestrin_get_sample_position_array:
        return buildFAUArg("sample", MVT::i64, DAG, DL, 0);
    case kestrin_delta_x_coarse:
    case kestrin_delta_y_coarse:
    case kestrin_delta_x_fine:
    case kestrin_delta_y_fine: {
        const bool Y = Id == kestrin_delta_y_coarse || Id == kestrin_delta_y_fine;
        const bool Fine = Id == kestrin_delta_x_fine || Id == kestrin_delta_y_fine;
        return kestrinp_lower_delta(N, DAG, ST, Op(1), Y ? 2 : 1, Fine);
    }
    case kestrin_legacy_get_uniform:
    case kestrin_legacy_get_uniform_high:
    case kestrin_legacy_get_uniform_low: {
        /* The word index names one of the 128 FAU words; anything else
         * would read past the name table. */
        const auto *Index = dyn_cast<ConstantSDNode>(Op(1));
        if (!Index || Index->getZExtValue() >= kestrinp_fau_words) {
            kestrinLoweringError(DAG, DL,
                                 Index ? "legacy uniform index " + Twine(Index->getZExtValue()) +
                                             " is beyond the 128 fast-access uniform words"
                                       : Twine("legacy uniform index is not a constant"));
            return DAG.getUNDEF(VT);
        }
        const unsigned k = unsigned(Index->getZExtValue());
        if (Id == kestrin_legacy_get_uniform)
            return buildFAUArgWhole(kestrinp_fau_names(), k, MVT::i64, DAG, DL);
        if (Id == kestrin_legacy_get_uniform_high)
            return buildFAUArgHigh(kestrinp_fau_names(), k, MVT::i32, DAG, DL);
        return buildFAUArgLow(kestrinp_fau_names(), k, MVT::i32, DAG, DL);
    }
    case kestrin_maxs:
    case kestrin_maxu:
    case kestrin_mins:
    case kestrin_minu:
        /* The FMA unit's compare-and-select takes a word in one
         * instruction; other widths and vectors compare and select. */
        if (FullComparisons && VT == MVT::i32)
            break; /* the intrinsic's own node, for the patterns */
        return buildIntMinMax(Op(1), Op(2), Id == kestrin_maxs || Id == kestrin_maxu,
                              Id == kestrin_maxs || Id == kestrin_mins, DL, DAG);
    case kestrin_clamps:
    case kestrin_clampu: {
        const bool Signed = Id == kestrin_clamps;
        SDValue Lo = Op(2), Hi = Op(3);
        if (FullComparisons && VT == MVT::i32 && Lo.getValueType() == VT && Hi.getValueType() == VT) {
            /* The larger of x and the low bound, then the smaller of that
             * and the high bound: two compare-and-selects. */
            SDValue Max = DAG.getNode(kestrinGpuIntrinsicNodeOf(Signed ? kestrin_maxs : kestrin_maxu), DL, VT, Op(1), Lo);
            return DAG.getNode(kestrinGpuIntrinsicNodeOf(Signed ? kestrin_mins : kestrin_minu), DL, VT, Max, Hi);
        }
        if (Lo.getValueType() != VT) {
            Lo = buildSplatByInsertion(Lo, DL, VT, DAG);
            Hi = buildSplatByInsertion(Hi, DL, VT, DAG);
        }
        return buildIntMinMax(buildIntMinMax(Op(1), Lo, true, Signed, DL, DAG), Hi, false, Signed, DL, DAG);
    }
    case kestrin_abs_diffs:
    case kestrin_abs_diffu: {
        /* Compared and subtracted on every GPU: no row takes the absolute
         * difference whole, so left alone the intrinsic would reach
         * selection unmatched. */
        SDValue A = Op(1), B = Op(2);
        EVT CCVT = getSetCCResultType(DAG.getDataLayout(), *DAG.getContext(), VT);
        SDValue Cond = DAG.getSetCC(DL, CCVT, A, B, Id == kestrin_abs_diffs ? ISD::SETLE : ISD::SETULE);
        return DAG.getNode(CCVT.isVector() ? ISD::VSELECT : ISD::SELECT, DL, VT, Cond,
                           DAG.getNode(ISD::SUB, DL, VT, B, A), DAG.getNode(ISD::SUB, DL, VT, A, B));
    }
    case kestrin_abs:
        /* A scalar is matched as the intrinsic's node. */
        if (!VT.isVector())
            break;
        return lowerIntegerHelper(N, DAG, Id);
    case kestrin_clz:
    case kestrin_add_sats:
    case kestrin_add_satu:
    case kestrin_sub_sats:
    case kestrin_sub_satu:
    case kestrin_hadds:
    case kestrin_haddu:
    case kestrin_rhadds:
    case kestrin_rhaddu:
        return lowerIntegerHelper(N, DAG, Id);
    case kestrin_fclamp:
        return lowerFClamp(N, DAG);
    /* Shifts and selects on every GPU: no row takes a bit field whole,
     * not even on the GPUs with the insert and extract instructions, so
     * left alone the intrinsic would reach selection unmatched. */
    case kestrin_bitfield_extracts:
    case kestrin_bitfield_extractu:
        if (N->getNumOperands() != First + 3)
            break;
        return kestrinp_bitfield_extract(DAG, DL, Op(1), Op(2), Op(3), Id == kestrin_bitfield_extracts);
    case kestrin_bitfield_insert:
        if (N->getNumOperands() != First + 4)
            break;
        return kestrinp_bitfield_insert(DAG, DL, Op(1), Op(2), Op(3), Op(4));
    case kestrin_clper: {
        const auto *Control = N->getNumOperands() == First + 3 ? dyn_cast<ConstantSDNode>(Op(3)) : nullptr;
        if (!Control)
            break;
        if (!ST.hasIsaImplementsInstructionsWarpLaneMask())
            return DAG.getNode(KestrinISD::CLPER, DL, VT, Op(1), Op(2));
        /* The list is a target constant: GPUs without 64-bit clauses
         * would otherwise split it as a 64-bit value. */
        return DAG.getNode(KestrinISD::CLPER_SUBGROUP, DL, VT, Op(1), Op(2),
                           DAG.getTargetConstant(kestrinp_clper_list(uint32_t(Control->getZExtValue())), DL,
                                                 MVT::i64));
    }
    case kestrin_wmask: {
        const auto *Mode = N->getNumOperands() == First + 2 ? dyn_cast<ConstantSDNode>(Op(2)) : nullptr;
        if (!Mode)
            break;
        const uint64_t a = Mode->getZExtValue();
        SDValue Half = DAG.getConstant((a >> 2) & 1, DL, MVT::i32);
        if (!ST.hasIsaImplementsInstructionsWarpLaneMask())
            return DAG.getNode(KestrinISD::WMASK, DL, VT, Op(1), Half);
        const uint64_t List = kestrinModifierListOfNames({ (a & 3) == 0 ? "subgroup2" : (a & 3) == 1 ? "subgroup4" : "subgroup8" });
        return DAG.getNode(KestrinISD::WMASK_SUBGROUP, DL, VT, Op(1), Half, DAG.getConstant(List, DL, MVT::i64));
    }
    case kestrin_yuv_fast_transform: {
        /* The transform's two FAU words n and n + 1 must both be among
         * the 128 words. */
        const auto *Word = N->getNumOperands() == First + 2 ? dyn_cast<ConstantSDNode>(Op(2)) : nullptr;
        if (!Word)
            break;
        const uint64_t n = Word->getZExtValue() >> 3;
        if (n + 1 >= kestrinp_fau_words) {
            kestrinLoweringError(DAG, DL, "the YUV transform's uniform words " + Twine(n) + " and " + Twine(n + 1) +
                                              " are beyond the 128 fast-access uniform words");
            return DAG.getUNDEF(VT);
        }
        if (Op(1).getValueType() != MVT::v4f16 || VT != MVT::v4f16)
            break;
        return kestrinp_yuv_fast_transform(DAG, DL, Op(1), unsigned(n));
    }
    case kestrin_copysign:
        return kestrinp_copysign(DAG, DL, Op(1), Op(2));
    case kestrin_fmul_n:
        if (N->getNumOperands() != First + 2)
            break;
        return kestrinp_zero_wins_product(DAG, DL, VT, Op(1), Op(2), SDValue());
    case kestrin_private_fma_n_round_ne:
        if (N->getNumOperands() != First + 3)
            break;
        return kestrinp_zero_wins_product(DAG, DL, VT, Op(1), Op(2), Op(3));
    case kestrin_bitselect: {
        /* The bits of the second operand where the third has ones, of the
         * first elsewhere. */
        SDValue Mask = Op(3);
        if (Op(1).getValueType() != VT || Op(2).getValueType() != VT || Mask.getValueType() != VT)
            return SDValue();
        return DAG.getNode(ISD::OR, DL, VT, DAG.getNode(ISD::AND, DL, VT, Op(1), DAG.getNOT(DL, Mask, VT)),
                           DAG.getNode(ISD::AND, DL, VT, Op(2), Mask));
    }
    case kestrin_isnan: {
        /* Either source unordered: the compare's boolean, of the result's
         * width. */
        if (N->getNumOperands() != First + 2 || Op(1).getValueType() != Op(2).getValueType() || !VT.isInteger() ||
            VT.isVector() != Op(1).getValueType().isVector())
            break;
        const EVT From = Op(1).getValueType();
        SDValue Unordered = DAG.getSetCC(DL, getSetCCResultType(DAG.getDataLayout(), *DAG.getContext(), From), Op(1),
                                         Op(2), ISD::SETUO);
        return DAG.getBoolExtOrTrunc(Unordered, DL, VT, From);
    }
    case kestrin_fround_even:
        if (Op(1).getValueType() != VT)
            return SDValue();
        if (VT == MVT::f16 || VT == MVT::v2f16)
            return lowerHalfRound(Op(1), ISD::FRINT, DL, DAG);
        return VT == MVT::f32 ? lowerFRound(Op(1), ISD::FRINT, DL, DAG) : SDValue();
    case kestrin_fptosi_tz:
    case kestrin_fptosi_up:
    case kestrin_fptosi_down:
    case kestrin_fptosi_te: {
        if (SDValue Half = lowerHalfToInt(N, DAG, Id))
            return Half;
        /* A conversion rounding as named: the value rounded to an integral
         * float first, then converted (exact). */
        SDValue X = Op(1);
        if (X.getValueType() != MVT::f32 || !VT.isScalarInteger() || VT.getSizeInBits() > 64)
            return SDValue();
        X = lowerFRound(X,
                        Id == kestrin_fptosi_up     ? ISD::FCEIL
                        : Id == kestrin_fptosi_down ? ISD::FFLOOR
                        : Id == kestrin_fptosi_te   ? ISD::FRINT
                                                    : ISD::FTRUNC,
                        DL, DAG);
        return DAG.getNode(ISD::FP_TO_SINT, DL, VT, X);
    }
    case kestrin_fptoui_te:
    case kestrin_fptoui_up:
    case kestrin_fptoui_down:
        if (SDValue Half = lowerHalfToInt(N, DAG, Id))
            return Half;
        break;
    case kestrin_fptoui_tz:
        if (SDValue Half = lowerHalfToInt(N, DAG, Id))
            return Half;
        if (Op(1).getValueType() != MVT::f32 || !VT.isScalarInteger() || VT.getSizeInBits() > 64)
            return SDValue();
        return DAG.getNode(ISD::FP_TO_UINT, DL, VT, lowerFRound(Op(1), ISD::FTRUNC, DL, DAG));
    case kestrin_sitofp_te:
        /* LLVM's conversion rounds to the nearest, ties to even. */
        if (VT != MVT::f32 || !Op(1).getValueType().isScalarInteger() || Op(1).getValueType().getSizeInBits() > 64)
            return lowerIntToHalfNearest(N, DAG, true);
        return DAG.getNode(ISD::SINT_TO_FP, DL, VT, Op(1));
    case kestrin_uitofp_te:
        if (SDValue Half = lowerIntToHalfNearest(N, DAG, false))
            return Half;
        break;
    case kestrin_fmin_nan:
        if (VT.getScalarType() == MVT::f16 && N->getNumOperands() == First + 2)
            return kestrinp_half_function(DAG, DL, Id, VT, { Op(1), Op(2) });
        /* The minimum row has no NaN-propagating form: -max(-a, -b), the
         * negations folded into the maximum's sources and its user. */
        if (VT != MVT::f32 || N->getNumOperands() != First + 2)
            break;
        return DAG.getNode(ISD::FNEG, DL, VT,
                           DAG.getNode(kestrinGpuIntrinsicNodeOf(kestrin_fmax_nan), DL, VT,
                                       DAG.getNode(ISD::FNEG, DL, VT, Op(1)), DAG.getNode(ISD::FNEG, DL, VT, Op(2))));
    case kestrin_recip:
    case kestrin_recip_fast:
    case kestrin_rsqrt:
    case kestrin_rsqrt_fast:
    case kestrin_sqrt:
        if (VT.getScalarType() == MVT::f16 && N->getNumOperands() == First + 1)
            return kestrinp_half_estimate(DAG, DL, Id, VT, Op(1));
        break;
    case kestrin_sqrt_fast:
        if (VT.getScalarType() == MVT::f16 && N->getNumOperands() == First + 1)
            return kestrinp_half_function(DAG, DL, Id, VT, { Op(1) });
        break;
    case kestrin_fmin:
    case kestrin_fmax:
        /* Halves: the two-lane minimum and maximum rows, which give the
         * other operand for a NaN as the single-precision ones do. */
        if (VT.getScalarType() == MVT::f16 && N->getNumOperands() == First + 2)
            return DAG.getNode(Id == kestrin_fmin ? ISD::FMINNUM : ISD::FMAXNUM, DL, VT, Op(1), Op(2));
        break;
    case kestrin_fast_normalize:
    case kestrin_private_fast_normalizeV3:
        if (VT.isVector())
            return kestrinp_half_normalize(DAG, DL, VT, Op(1),
                                           Id == kestrin_fast_normalize ? VT.getVectorNumElements() : 3);
        break;
    case kestrin_ilogb:
    case kestrin_logb:
        if (Op(1).getValueType().getScalarType() == MVT::f16)
            return kestrinp_half_exponent(DAG, DL, Id, VT, Op(1));
        return kestrinp_log_exponent(DAG, DL, VT, Op(1), Id == kestrin_logb);
    case kestrin_frexpm:
    case kestrin_frexpe:
        if (N->getNumOperands() == First + 1 && Op(1).getValueType().getScalarType() == MVT::f16)
            return kestrinp_half_exponent(DAG, DL, Id, VT, Op(1));
        break;
    case kestrin_fptrunc_te:
    case kestrin_private_fptrunc_te:
        return lowerFPTruncNearest(N, DAG, Id == kestrin_private_fptrunc_te);
    case kestrin_fptrunc_up:
    case kestrin_fptrunc_down:
    case kestrin_fptrunc_tz:
    case kestrin_private_fptrunc_up:
    case kestrin_private_fptrunc_down:
    case kestrin_private_fptrunc_tz:
        if (SDValue R = kestrinp_lower_directed_fptrunc(N, DAG, Id, ST.hasIsaImplementsInstructionsFp64()))
            return R;
        break;
    case kestrin_fma_round_up:
    case kestrin_fma_round_down:
    case kestrin_fma_round_tz:
    case kestrin_fma_round_ne:
        if (VT.getScalarType() == MVT::f16)
            if (SDValue R = kestrinp_lower_half_fma_round(N, DAG, Id))
                return R;
        break;
    case kestrin_offset_image_sampler:
        return DAG.getNode(ISD::ADD, DL, VT, Op(1), Op(2));
    case kestrin_texture:
    case kestrin_texture_conv:
        return lowerTexture(N, DAG, First);
    case kestrin_rotate:
        return DAG.getNode(ISD::ROTL, DL, VT, Op(1), N->getOperand(N->getNumOperands() - 1));
    default:
        break;
    }
    /* A node with a chain is finished by lowerIntrinsicWChain. */
    if (N->getOpcode() != ISD::INTRINSIC_WO_CHAIN)
        return SDValue();
    return kestrinp_gpu_intrinsic_node(N, DAG);
}

SDValue KestrinTargetLowering::lowerIntrinsicWChain(SDNode *N, SelectionDAG &DAG) const
{
    unsigned First = 0;
    switch (kestrinp_intrinsic_id(N, First)) {
    case KestrinIntrinsic::kestrin_get_cumulative_coverage:
        return lowerSpecialRegInput(N, DAG, KestrinRoleCumulativeCoverage);
    default:
        break;
    }
    if (SDValue Graphics = lowerGraphicsIntrinsic(N, DAG))
        return Graphics;
    /* Most GPU intrinsics are declared without readnone, so the value
     * reads above reach the DAG with a chain. The value is lowered as for
     * a node without one; the node's own input chain stands for its output
     * chain, so what comes before and after it keeps its order. */
    const SDValue Value = lowerIntrinsicWOChain(N, DAG);
    if (!Value)
        return kestrinp_gpu_intrinsic_node(N, DAG);
    return DAG.getMergeValues({ Value, N->getOperand(0) }, SDLoc(N));
}
