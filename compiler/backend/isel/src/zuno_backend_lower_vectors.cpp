/* Custom lowering: the dispatcher, the register-part machinery, and the
 * vector-building and vector-access nodes. A vector wider than a register
 * is taken apart into its register parts (EXTRACT_REGISTER), worked on, and
 * put back (INSERT_REGISTER into an UNDEF of the whole type); a value that
 * fits one register is only re-typed (PROPAGATE_REGISTER). Lanes of 8- and
 * 16-bit elements inside a register are read through the lane and swizzle
 * source modifiers. */
#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"

using namespace llvm;

namespace {

/* The node of lane `Lane` of a register: lane 0 is the register itself;
 * 16-bit lane 1 is the YY swizzle, 8-bit lanes 1-3 the lane modifiers. */
SDValue kestrinp_lane(SelectionDAG &DAG, const SDLoc &DL, EVT VT, SDValue Reg, unsigned ElementBits, unsigned Lane)
{
    unsigned Opcode = KestrinISD::PROPAGATE_REGISTER;
    // Any nonzero lane of a 16-bit element takes the YY swizzle, since such a register has just
    // lanes 0 and 1. For 8-bit elements the opcode is computed by adding to IN_LANE1, so the node
    // kinds for lanes 1 to 3 must stay consecutive in KestrinISD: lane 3 gives IN_LANE1 + 2.
    if (Lane && ElementBits == 16)
        Opcode = KestrinISD::IN_SWIZZLE_YY;
    else if (Lane)
        Opcode = KestrinISD::IN_LANE1 + (Lane - 1);
    return DAG.getNode(Opcode, DL, VT, Reg);
}

/* The type of one register part of VT: the vector of the elements that
 * share a register, or the element itself. */
EVT kestrinp_part_type(LLVMContext &Ctx, EVT VT)
{
    // For v4i16 this gives v2i16, for v8i8 it gives v4i8, and for v2f32 the plain f32, because a
    // part of one element is a scalar and not a one-element vector.
    unsigned r = getElementsPerRegister(VT);
    EVT Element = VT.getScalarType();
    return r == 1 ? Element : EVT::getVectorVT(Ctx, Element, r);
}

/* The number of register parts of a vector: three-element types have one
 * (v3i8), two (16-bit elements) or three parts. */
unsigned kestrinp_part_count(EVT VT)
{
    unsigned n = VT.getVectorNumElements();
    // The general division below rounds down, so v3i16 would count as 3 / 2 = 1 part and its
    // element 2 would be lost. It has two parts, the second one half filled.
    if (n == 3) {
        unsigned bits = unsigned(VT.getScalarSizeInBits());
        return bits == 8 ? 1 : bits == 16 ? 2 : 3;
    }
    return n / getElementsPerRegister(VT);
}

/* Part k of V (type of the part: PartVT), as splitIntoRegisterParts takes
 * it. */
SDValue kestrinp_take_part(SelectionDAG &DAG, const SDLoc &DL, EVT PartVT, SDValue V, unsigned k)
{
    // A value of at most 32 bits is a single register, so there is nothing to extract and k plays
    // no role; it is only re-typed. The subregister index depends on the width of the part as well
    // as on k, so PartVT must be the exact type of the part wanted.
    if (V.getValueSizeInBits() > 32) {
        unsigned Sub = kestrinPartSubRegIndex(unsigned(PartVT.getSizeInBits()), k);
        return DAG.getNode(KestrinISD::EXTRACT_REGISTER, DL, PartVT, V, DAG.getTargetConstant(Sub, DL, MVT::i32));
    }
    return castToRegisterType(DAG, DL, PartVT, V);
}

// Both opcodes are ConstantSDNode, so the callers may cast the node and read its value once this
// returns true.
bool kestrinp_is_constant(SDValue V)
{
    return V.getOpcode() == ISD::Constant || V.getOpcode() == ISD::TargetConstant;
}

} // namespace

// The split, join, insert and extract code all derive the register number as index / r and the
// lane as index % r from this value, so they agree on the layout only while they share it. For
// v3i16 the result is 2, which does not divide the element count; callers have to handle the odd
// last element themselves.
unsigned llvm::getElementsPerRegister(EVT VT)
{
    if (!VT.isVector())
        return 1;
    switch (VT.getScalarSizeInBits()) {
    case 16:
        return 2;
    case 8: {
        unsigned n = VT.getVectorNumElements();
        // v2i8 and v3i8 occupy one partly filled register, so they report their own element count.
        // Longer byte vectors are packed four to a register: v8i8 takes two.
        return n == 2 ? 2 : n == 3 ? 3 : 4;
    }
    default:
        return 1;
    }
}

// The parts come out in register order, and joinRegisterParts puts them back in the same order. A
// value that fits one register is pushed with its own type, unsplit.
void llvm::splitIntoRegisterParts(SelectionDAG &DAG, const SDLoc &DL, SmallVectorImpl<SDValue> &Parts, SDValue V,
                                  bool Append)
{
    // Appending lets lowerCONCAT_VECTORS gather the parts of several operands in one list, in
    // operand order.
    if (!Append)
        Parts.clear();
    EVT T = V.getValueType();
    LLVMContext &Ctx = *DAG.getContext();
    if (!T.isVector()) {
        Parts.push_back(V);
        return;
    }
    unsigned n = T.getVectorNumElements();
    unsigned e = unsigned(T.getScalarSizeInBits());
    if (n == 3 && e == 8) {
        Parts.push_back(V);
        return;
    }
    // This has to come before the general count below, where 3 / 2 = 1 would pass the three
    // elements on as one unsplit part although they span two registers.
    if (n == 3 && e == 16) {
        /* Elements 0 and 1 in the first register, element 2 alone in the
         * low half of the second. */
        Parts.push_back(getRegisterPart(DAG, DL, EVT::getVectorVT(Ctx, T.getScalarType(), 2), V, 0));
        Parts.push_back(getRegisterPart(DAG, DL, T.getScalarType(), V, 1));
        return;
    }
    EVT PartVT = kestrinp_part_type(Ctx, T);
    // For v8i16 this is 8 / 2 = 4 parts of type v2i16.
    unsigned count = n / getElementsPerRegister(T);
    if (count <= 1) {
        Parts.push_back(V);
        return;
    }
    for (unsigned k = 0; k < count; ++k)
        Parts.push_back(kestrinp_take_part(DAG, DL, PartVT, V, k));
}

// Count is the number of elements of the result, not of parts. It cannot be derived from the parts
// alone in the simple way: v3i16 arrives as a v2i16 and an i16, and only Count = 3 gives the right
// type.
SDValue llvm::joinRegisterParts(SelectionDAG &DAG, const SDLoc &DL, ArrayRef<SDValue> Parts, unsigned Count)
{
    // A single part is returned as it is and Count is ignored, so the caller must already have
    // given that part the type of the whole result.
    if (Parts.size() == 1)
        return Parts[0];
    EVT Element = Parts[0].getValueType().getScalarType();
    EVT T = EVT::getVectorVT(*DAG.getContext(), Element, Count);
    SDValue Result = DAG.getUNDEF(T);
    for (unsigned k = 0; k < Parts.size(); ++k)
        Result = setRegisterPart(DAG, DL, Result, Parts[k], k);
    return Result;
}

// N supplies the opcode, flags and debug location, while VT and the operands O describe one part
// of it. lowerPerRegisterPart calls this once for each register part.
SDValue llvm::rebuildNodeForType(SelectionDAG &DAG, SDNode *N, EVT VT, ArrayRef<SDValue> O)
{
    SDLoc DL(N);
    switch (N->getOpcode()) {
    case ISD::SHL:
    case ISD::SRA:
    case ISD::SRL: {
        // When a vector shift is taken apart into scalars, the amount has the vector's element
        // type, which need not be the type the target wants for a scalar shift amount. LLVM's
        // helper converts a scalar amount and leaves a vector amount alone.
        SDValue Amount = DAG.getShiftAmountOperand(O[0].getValueType(), O[1]);
        return DAG.getNode(N->getOpcode(), DL, VT, O[0], Amount, N->getFlags());
    }
    case ISD::SETCC: {
        SDValue Result = DAG.getNode(ISD::SETCC, DL, VT, O, N->getFlags());
        if (!VT.isVector())
            Result = DAG.getNode(KestrinISD::OUT_SPLAT_BIT0, DL, VT, Result);
        return Result;
    }
    case ISD::SIGN_EXTEND_INREG: {
        // The type operand of the original node describes the whole vector, so it is narrowed to
        // the lanes of this part. For a v4i16 node extending from v4i8, a v2i16 part needs v2i8,
        // and a scalar part needs i8. The entry O[1] still holds the old type and is not used.
        EVT InReg = cast<VTSDNode>(N->getOperand(1))->getVT().getScalarType();
        if (VT.isVector() && VT.getVectorNumElements() > 1)
            InReg = EVT::getVectorVT(*DAG.getContext(), InReg, VT.getVectorNumElements());
        return DAG.getNode(N->getOpcode(), DL, VT, O[0], DAG.getValueType(InReg));
    }
    default:
        return DAG.getNode(N->getOpcode(), DL, VT, O, N->getFlags());
    }
}

SDValue llvm::applyPerRegisterPart(unsigned Opcode, SDValue V, SelectionDAG &DAG)
{
    SDLoc DL(V);
    EVT T = V.getValueType();
    // A scalar, or a vector within one register, takes the operation in one node. A v3f16 is 48
    // bits wide and goes on: it becomes a v2f16 and an f16, each gets the node, and the join
    // restores three elements.
    if (!T.isVector() || T.getSizeInBits() <= 32)
        return DAG.getNode(Opcode, DL, T, V);
    SmallVector<SDValue, 8> Parts;
    splitIntoRegisterParts(DAG, DL, Parts, V);
    for (SDValue &P : Parts)
        P = DAG.getNode(Opcode, DL, P.getValueType(), P);
    return joinRegisterParts(DAG, DL, Parts, T.getVectorNumElements());
}

// Each round cuts the matching elements out of every operand, rebuilds the node on that piece and
// writes it into the result's register k. The cuts follow the layout of the result type, and the
// result starts as UNDEF and is filled part by part.
SDValue llvm::lowerPerRegisterPart(SDValue Op, SelectionDAG &DAG)
{
    SDNode *N = Op.getNode();
    SDLoc DL(Op);
    EVT T = Op.getValueType();
    // Returning the node unchanged tells the legalizer to keep it as legal.
    if (!T.isVector())
        return Op;
    LLVMContext &Ctx = *DAG.getContext();
    unsigned n = T.getVectorNumElements();
    unsigned r = getElementsPerRegister(T);
    // Only full registers are counted here. v4i32 has r = 1 and m = 4; v3f16 has r = 2 and m = 1,
    // with one element left for the step after the loop.
    unsigned m = n / r;
    SDValue Result = DAG.getUNDEF(T);
    /* A vector of r elements (the element itself for r = 1) of the
     * operand's element type, at element `First`. */
    auto piece = [&](SDValue Operand, unsigned First, unsigned Width) -> SDValue {
        EVT OT = Operand.getValueType();
        // Operands such as a value type or the flag of FP_ROUND apply to all lanes, so each part
        // receives them whole.
        if (!OT.isVector())
            return Operand;
        if (Width == 1)
            return DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, OT.getScalarType(), Operand,
                               DAG.getConstant(First, DL, MVT::i32));
        // The piece keeps the operand's own element type, which may differ from the result's:
        // rounding v4f32 to v4f16 reads v2f32 pieces, because the width of 2 comes from the
        // result.
        return DAG.getNode(ISD::EXTRACT_SUBVECTOR, DL, EVT::getVectorVT(Ctx, OT.getScalarType(), Width), Operand,
                           DAG.getConstant(First, DL, MVT::i32));
    };
    auto part = [&](unsigned First, unsigned Width, unsigned k) {
        SmallVector<SDValue, 4> Ops;
        for (const SDValue &Operand : N->op_values())
            Ops.push_back(piece(Operand, First, Width));
        EVT PT = Width == 1 ? T.getScalarType() : EVT::getVectorVT(Ctx, T.getScalarType(), Width);
        SDValue Rebuilt = rebuildNodeForType(DAG, N, PT, Ops);
        Result = setRegisterPart(DAG, DL, Result, Rebuilt, k);
    };
    for (unsigned k = 0; k < m; ++k)
        part(k * r, r, k);
    /* v3i16 and v3f16: element 2 alone is the second register. */
    if (n % r)
        part(m * r, 1, m);
    return Result;
}

/* ---- Dispatcher ---------------------------------------------------------- */

SDValue KestrinTargetLowering::LowerOperation(SDValue Op, SelectionDAG &DAG) const
{
    switch (Op.getOpcode()) {
    case ISD::INTRINSIC_VOID:
        // A null result means the node is not a discard, and it then goes through the same
        // lowering as intrinsics with a chain.
        if (SDValue Discard = lowerDiscard(Op.getNode(), DAG))
            return Discard;
        LLVM_FALLTHROUGH;
    case ISD::INTRINSIC_W_CHAIN:
        return lowerIntrinsicWChain(Op.getNode(), DAG);
    case ISD::INTRINSIC_WO_CHAIN:
        return lowerIntrinsicWOChain(Op.getNode(), DAG);
    case ISD::ADD:
    case ISD::MUL:
    case ISD::FADD:
    case ISD::FMUL:
    case ISD::FMA:
    case ISD::OR:
    case ISD::XOR:
    case ISD::SHL:
    case ISD::SRA:
    case ISD::SRL:
    case ISD::SIGN_EXTEND_INREG:
    case ISD::FP_ROUND:
    case ISD::FCEIL:
    case ISD::FTRUNC:
    case ISD::FROUND:
    case ISD::FFLOOR:
        if (Op.getValueType() == MVT::f32)
            return lowerFRound(Op.getOperand(0), Op.getOpcode(), SDLoc(Op), DAG);
        if (Op.getValueType() == MVT::f16 || Op.getValueType() == MVT::v2f16)
            return lowerHalfRound(Op.getOperand(0), Op.getOpcode(), SDLoc(Op), DAG);
        return lowerPerRegisterPart(Op, DAG);
    case ISD::SUB:
    case ISD::FSUB:
        return lowerSUB(Op, DAG);
    case ISD::BUILD_VECTOR:
        return lowerBUILD_VECTOR(Op, DAG);
    case ISD::INSERT_VECTOR_ELT:
        return lowerINSERT_VECTOR_ELT(Op, DAG);
    case ISD::EXTRACT_VECTOR_ELT:
        return lowerEXTRACT_VECTOR_ELT(Op, DAG);
    case ISD::CONCAT_VECTORS:
        return lowerCONCAT_VECTORS(Op, DAG);
    case ISD::EXTRACT_SUBVECTOR:
        return lowerEXTRACT_SUBVECTOR(Op, DAG);
    case ISD::VECTOR_SHUFFLE:
        return lowerVECTOR_SHUFFLE(Op, DAG);
    case ISD::SCALAR_TO_VECTOR:
        return lowerSCALAR_TO_VECTOR(Op, DAG);
    case ISD::MULHU:
    case ISD::MULHS:
        return lowerMULH(Op, DAG);
    case ISD::AND:
        return lowerAND(Op, DAG);
    case ISD::CTTZ:
        return lowerCTTZ(Op, DAG);
    case ISD::CTPOP:
        return lowerCTPOP(Op, DAG);
    case ISD::BITREVERSE:
        return lowerBITREVERSE(Op, DAG);
    case ISD::SELECT:
        return lowerSELECT(Op, DAG);
    case ISD::VSELECT:
        return lowerVSELECT(Op, DAG);
    case ISD::SETCC:
        return lowerSETCC(Op, DAG);
    case ISD::TRUNCATE:
        return lowerTRUNCATE(Op, DAG);
    case ISD::BITCAST:
        return lowerBITCAST(Op, DAG);
    case ISD::ADDRSPACECAST:
        return lowerADDRSPACECAST(Op, DAG);
    case ISD::FNEG:
        return applyPerRegisterPart(KestrinISD::IN_NEG, Op.getOperand(0), DAG);
    case ISD::FABS:
        return lowerFABS(Op, DAG);
    case ISD::FSQRT:
        return lowerFSQRT(Op, DAG);
    case ISD::LOAD:
        return lowerLOAD(Op, DAG);
    case ISD::DYNAMIC_STACKALLOC:
        return lowerDYNAMIC_STACKALLOC(Op, DAG);
    case ISD::VAARG:
        return kestrinLowerVAARG(Op, DAG);
    case ISD::VACOPY:
        return kestrinLowerVACOPY(Op, DAG);
    case ISD::VAEND:
        return kestrinLowerVAEND(Op);
    case ISD::VASTART:
        return kestrinLowerVASTART(Op, DAG);
    case ISD::ATOMIC_FENCE:
        return lowerATOMIC_FENCE(Op, DAG);
    case ISD::ATOMIC_LOAD_SUB:
        return lowerATOMIC_LOAD_SUB(Op, DAG);
    default: {
        /* Only Custom actions come here; a node without a lowering is the
         * lowering's own fault, reported as a failed compile. */
        SDLoc DL(Op);
        kestrinLoweringError(DAG, DL,
                             Twine("no custom lowering for the operation ") + Op.getNode()->getOperationName(&DAG));
        // For LLVM an empty result of a custom lowering means "use the default expansion", so
        // legalization can carry on after the error has been reported.
        return SDValue();
    }
    }
}

/* ---- Vector nodes -------------------------------------------------------- */

SDValue KestrinTargetLowering::lowerBUILD_VECTOR(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    EVT T = Op.getValueType();
    LLVMContext &Ctx = *DAG.getContext();
    unsigned n = Op.getNumOperands();
    // A vector within one register stays a BUILD_VECTOR. This also ends the recursion, as the
    // one-register vectors built below come back here.
    if (kestrinp_part_count(T) <= 1)
        return Op;
    unsigned r = getElementsPerRegister(T);
    SmallVector<SDValue, 8> Parts;
    if (r == 1) {
        for (const SDValue &E : Op->op_values())
            Parts.push_back(E);
    } else {
        EVT PartVT = EVT::getVectorVT(Ctx, T.getScalarType(), r);
        unsigned k = 0;
        // For v3i16 the loop runs once, for elements 0 and 1, and stops with k = 2; the check
        // after it then adds element 2 as a scalar part.
        for (; k + r <= n; k += r)
        {
            SmallVector<SDValue, 4> Group;
            for (unsigned j = 0; j < r; ++j)
                Group.push_back(Op.getOperand(k + j));
            Parts.push_back(DAG.getBuildVector(PartVT, DL, Group));
        }
        /* v3i16 and v3f16: the second register holds element 2 alone. */
        if (k < n)
            Parts.push_back(Op.getOperand(k));
    }
    return joinRegisterParts(DAG, DL, Parts, n);
}

SDValue KestrinTargetLowering::lowerINSERT_VECTOR_ELT(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    SDValue V = Op.getOperand(0), E = Op.getOperand(1), I = Op.getOperand(2);
    // A variable index cannot name a register or lane at compile time, so the node is left to
    // LLVM's default expansion.
    if (!kestrinp_is_constant(I))
        return SDValue();
    EVT T = V.getValueType();
    unsigned index = unsigned(cast<ConstantSDNode>(I)->getZExtValue());
    unsigned r = getElementsPerRegister(T);
    // With one element per register the element index is also the part number, and no neighbouring
    // lanes need to be preserved.
    if (r == 1)
        return setRegisterPart(DAG, DL, V, E, index);
    SmallVector<SDValue, 8> Parts;
    splitIntoRegisterParts(DAG, DL, Parts, V);
    // Only the register holding the element is rebuilt. Inserting at index 3 of a v4i16 gives c =
    // 1 and lane 3 % 2 = 1, so part 1 becomes its old lane 0 and the new element, while part 0
    // passes through untouched.
    unsigned c = index / r;
    if (c >= Parts.size())
        return SDValue();
    SDValue Part = Parts[c];
    EVT PT = Part.getValueType();
    SmallVector<SDValue, 4> Lanes;
    unsigned lanes = PT.isVector() ? PT.getVectorNumElements() : 1;
    // A scalar part is the lone element 2 of a three-element 16-bit vector; the new element
    // replaces it outright.
    if (!PT.isVector()) {
        Lanes.push_back(E);
    } else {
        for (unsigned j = 0; j < lanes; ++j)
            Lanes.push_back(j == index % r ? E
                                           : DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, E.getValueType(), Part,
                                                         DAG.getConstant(j, DL, MVT::i32)));
    }
    Parts[c] = PT.isVector() ? DAG.getBuildVector(PT, DL, Lanes) : Lanes[0];
    return joinRegisterParts(DAG, DL, Parts, T.getVectorNumElements());
}

SDValue KestrinTargetLowering::lowerEXTRACT_VECTOR_ELT(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    SDValue V = Op.getOperand(0), I = Op.getOperand(1);
    if (!kestrinp_is_constant(I))
        return SDValue();
    EVT T = V.getValueType(), R = Op.getValueType();
    unsigned index = unsigned(cast<ConstantSDNode>(I)->getZExtValue());
    unsigned bits = unsigned(T.getScalarSizeInBits());
    // Elements of other widths fill whole parts, so the index selects the part directly and no
    // lane modifier is needed.
    if (bits != 8 && bits != 16)
        return getRegisterPart(DAG, DL, R, V, index);
    unsigned r = getElementsPerRegister(T);
    // Index 6 of a v8i8 gives register 6 / 4 = 1 and lane 6 % 4 = 2. The full register is taken
    // first and the lane is then read from it.
    unsigned c = index / r, l = index % r;
    EVT RegVT = EVT::getVectorVT(*DAG.getContext(), T.getScalarType(), r);
    SDValue Reg;
    if (V.getValueSizeInBits() <= 32)
        Reg = castToRegisterType(DAG, DL, RegVT, V);
    else
        Reg = DAG.getNode(KestrinISD::EXTRACT_REGISTER, DL, RegVT, V,
                          DAG.getTargetConstant(kestrinPartSubRegIndex(32, c), DL, MVT::i32));
    return kestrinp_lane(DAG, DL, R, Reg, bits, l);
}

SDValue KestrinTargetLowering::lowerCONCAT_VECTORS(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    EVT S = Op.getOperand(0).getValueType(), T = Op.getValueType();
    SmallVector<SDValue, 8> Parts;
    // Other operand types fill their registers, so their parts can be listed one after another. A
    // v2i8 fills just half of one, and listing it as a part would leave gaps between the bytes.
    if (S != MVT::v2i8) {
        for (const SDValue &Operand : Op->op_values())
            splitIntoRegisterParts(DAG, DL, Parts, Operand, true);
        return joinRegisterParts(DAG, DL, Parts, T.getVectorNumElements());
    }
    /* Two v2i8 values are the two 16-bit halves of one register. */
    for (unsigned k = 0; k + 1 < Op.getNumOperands(); k += 2) {
        // Four v2i8 operands become two such pairs, each re-typed to v4i8, and the join then forms
        // a v8i8.
        SDValue Halves = DAG.getBuildVector(
            MVT::v2i16, DL,
            { castToRegisterType(DAG, DL, MVT::i16, Op.getOperand(k)),
              castToRegisterType(DAG, DL, MVT::i16, Op.getOperand(k + 1)) });
        Parts.push_back(DAG.getNode(KestrinISD::PROPAGATE_REGISTER, DL, MVT::v4i8, Halves));
    }
    return joinRegisterParts(DAG, DL, Parts, T.getVectorNumElements());
}

SDValue KestrinTargetLowering::lowerEXTRACT_SUBVECTOR(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    SDValue V = Op.getOperand(0), I = Op.getOperand(1);
    if (!kestrinp_is_constant(I))
        return SDValue();
    EVT S = V.getValueType(), T = Op.getValueType();
    unsigned index = unsigned(cast<ConstantSDNode>(I)->getZExtValue());
    unsigned r = getElementsPerRegister(S);
    unsigned n = T.getVectorNumElements();
    // The subvector starts inside a register, so no run of whole parts matches it. Taking v2i8 at
    // index 2 of a v8i8 gives 2 % 4 = 2, and elements 2 and 3 are read one by one and built anew.
    if (index % r) {
        SmallVector<SDValue, 8> Elements;
        for (unsigned i = index; i < index + n; ++i)
            Elements.push_back(DAG.getNode(ISD::EXTRACT_VECTOR_ELT, DL, T.getScalarType(), V,
                                           DAG.getConstant(i, DL, MVT::i32)));
        return DAG.getBuildVector(T, DL, Elements);
    }
    // The start is measured in registers of the source and the length in parts of the result:
    // v4i16 at index 4 of a v8i16 takes parts 2 and 3.
    unsigned first = index / r;
    unsigned count = kestrinp_part_count(T);
    EVT PartVT = kestrinp_part_type(*DAG.getContext(), T);
    SmallVector<SDValue, 8> Parts;
    for (unsigned k = 0; k < count; ++k) {
        // A single part is handed back unchanged by joinRegisterParts, so it must be taken with
        // the full result type.
        EVT VT = count == 1 ? T : PartVT;
        /* v3i16 and v3f16: the second part is element 2 alone. */
        if (n == 3 && T.getScalarSizeInBits() == 16 && k == 1)
            VT = T.getScalarType();
        Parts.push_back(kestrinp_take_part(DAG, DL, VT, V, first + k));
    }
    return joinRegisterParts(DAG, DL, Parts, n);
}

SDValue KestrinTargetLowering::lowerVECTOR_SHUFFLE(SDValue, SelectionDAG &) const
{
    /* LLVM expands every shuffle into element reads and a BUILD_VECTOR,
     * which come back to the lowerings above. */
    return SDValue();
}

SDValue KestrinTargetLowering::lowerSCALAR_TO_VECTOR(SDValue Op, SelectionDAG &DAG) const
{
    SDLoc DL(Op);
    EVT T = Op.getValueType();
    SDValue X = Op.getOperand(0);
    // Only element 0 is defined by the operation; the others stay UNDEF, and the resulting
    // BUILD_VECTOR is split into registers by its own lowering if it is wider than one.
    SmallVector<SDValue, 16> Elements(T.getVectorNumElements(), DAG.getUNDEF(X.getValueType()));
    Elements[0] = X;
    return DAG.getBuildVector(T, DL, Elements);
}

SDValue KestrinTargetLowering::lowerBITCAST(SDValue Op, SelectionDAG &DAG) const
{
    /* Both types occupy the same registers: a bitcast never moves bits. */
    return castToRegisterType(DAG, SDLoc(Op), Op.getValueType(), Op.getOperand(0));
}
