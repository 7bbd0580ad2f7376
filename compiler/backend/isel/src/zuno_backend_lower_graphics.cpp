/* The lowering of the graphics intrinsics that have no direct pattern:
 * blending reads its blend descriptor from two fast-access uniform words
 * and becomes the memory node the blend patterns match, an integer colour
 * as the float lanes of its bits. */
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Function.h>

#include "compiler/backend/isel/src/zuno_backend_lowering_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

SDValue KestrinTargetLowering::lowerGraphicsIntrinsic(SDNode *N, SelectionDAG &DAG) const
{
    if (N->getOpcode() != ISD::INTRINSIC_VOID)
        return SDValue();
    switch (unsigned(N->getConstantOperandVal(1))) {
    case KestrinIntrinsic::kestrin_blend:
        return lowerBlend(N, DAG, 1);
    case KestrinIntrinsic::kestrin_blend_d3d:
        return lowerBlend(N, DAG, 2);
    case KestrinIntrinsic::kestrin_blend_d3d_3:
        return lowerBlend(N, DAG, 3);
    case KestrinIntrinsic::kestrin_viewport_transform_stcvt:
        return lowerViewportTransformStcvt(N, DAG);
    default:
        return SDValue();
    }
}

SDValue KestrinTargetLowering::lowerBlend(SDNode *N, SelectionDAG &DAG, unsigned Colours) const
{
    /* (chain, id, colour[, second colour[, third colour]], descriptor
     * number): one colour for plain blending, two or three for the
     * dual-source forms. */
    SDLoc DL(N);
    const unsigned Last = 2 + Colours;
    const auto *Number = N->getNumOperands() == Last + 1 ? dyn_cast<ConstantSDNode>(N->getOperand(Last)) : nullptr;
    auto *Mem = dyn_cast<MemIntrinsicSDNode>(N);
    if (!Number || !Mem || Number->getZExtValue() >= 8) {
        /* The name table holds eight descriptors; anything else would read
         * past it. The node stays and the selector refuses it. */
        const Function &F = DAG.getMachineFunction().getFunction();
        F.getContext().diagnose(DiagnosticInfoUnsupported(
            F, "a blend names no blend descriptor of the eight the GPU has"));
        return SDValue();
    }
    const unsigned K = unsigned(Number->getZExtValue());
    ArrayRef<const char *> Names(getBlendDescriptorNames(), 8);
    SDValue Lo = buildFAUArgLow(Names, K, MVT::i32, DAG, DL);
    SDValue Hi = buildFAUArgHigh(Names, K, MVT::i32, DAG, DL);
    SmallVector<SDValue, 7> Ops = { N->getOperand(0) };
    for (unsigned I = 0; I < Colours; ++I) {
        /* An integer colour goes to the blender as its bits: the render
         * target's format says how they are stored, and the blend patterns
         * take the float vectors of the same lanes. */
        SDValue Colour = N->getOperand(2 + I);
        const EVT VT = Colour.getValueType();
        if (VT.isVector() && VT.isInteger()) {
            const MVT Lane = MVT::getFloatingPointVT(VT.getScalarSizeInBits());
            Colour = DAG.getNode(ISD::BITCAST, DL, MVT::getVectorVT(Lane, VT.getVectorNumElements()), Colour);
        }
        Ops.push_back(Colour);
    }
    Ops.append({ Lo, Hi, DAG.getTargetConstant(K, DL, MVT::i32) });
    const unsigned Node = Colours == 1 ? KestrinISD::BLEND : Colours == 2 ? KestrinISD::BLEND_D3D : KestrinISD::BLEND_D3D_3;
    return DAG.getMemIntrinsicNode(Node, DL, DAG.getVTList(MVT::Other), Ops, Mem->getMemoryVT(), Mem->getMemOperand());
}

namespace {

/* Whether `V` is the floating-point constant of exactly the bits of `F`
 * (so -0.0 is not +0.0). */
bool kestrinp_is_fp_bits(SDValue V, float F)
{
    const auto *C = dyn_cast<ConstantFPSDNode>(V);
    return C && C->getValueAPF().bitwiseIsEqual(APFloat(F));
}

/* A position built with w = 1 needs only x, y, z in registers, and one
 * with z = +0 as well only x and y: the shorter transforms supply the
 * rest, and fewer registers stay fixed to the position. */
SDValue kestrinp_short_position(SDValue P, SelectionDAG &DAG, const SDLoc &DL)
{
    if (P.getOpcode() != ISD::BUILD_VECTOR || P.getNumOperands() != 4 || !kestrinp_is_fp_bits(P.getOperand(3), 1.0f))
        return P;
    if (kestrinp_is_fp_bits(P.getOperand(2), 0.0f))
        return DAG.getBuildVector(MVT::v2f32, DL, { P.getOperand(0), P.getOperand(1) });
    SDValue XYZ = DAG.getUNDEF(MVT::v3f32);
    for (unsigned K = 0; K < 3; ++K)
        XYZ = setRegisterPart(DAG, DL, XYZ, P.getOperand(K), K);
    return XYZ;
}

} // namespace

SDValue KestrinTargetLowering::lowerViewportTransformStcvt(SDNode *N, SelectionDAG &DAG) const
{
    /* (chain, id, position, the position's attribute word) */
    if (N->getNumOperands() < 3 || N->getOperand(2).getValueType() != MVT::v4f32)
        return SDValue();
    SDLoc DL(N);
    MachineFunction &MF = DAG.getMachineFunction();
    auto LiveIn = [&](SDValue Chain, unsigned Role) {
        const MCRegister Phys = kestrinUseSpecialReg(MF, Role);
        if (!Phys)
            return SDValue();
        const Register V = MF.addLiveIn(Phys, &Kestrin::GPRegsRegClass);
        return DAG.getCopyFromReg(Chain, DL, V, MVT::i32);
    };
    SDValue P = kestrinp_short_position(N->getOperand(2), DAG, DL);
    SDValue Ops[4];
    if (ST.hasMallocedidvs()) {
        SDValue Iv = LiveIn(N->getOperand(0), KestrinRoleInternalVertexId);
        if (!Iv)
            return SDValue();
        Ops[0] = Iv.getValue(1);
        Ops[1] = P;
        Ops[2] = Iv;
        Ops[3] = DAG.getConstant(0, DL, MVT::i32);
    } else {
        SDValue Ci = LiveIn(N->getOperand(0), KestrinRoleInstanceIndex);
        SDValue Cv = Ci ? LiveIn(Ci.getValue(1), KestrinRoleVertexIndex) : SDValue();
        if (!Cv)
            return SDValue();
        Ops[0] = Cv.getValue(1);
        Ops[1] = P;
        Ops[2] = Ci;
        Ops[3] = Cv;
    }
    return DAG.getNode(KestrinISD::VIEWPORT_TRANSFORM_NORMAL, DL, MVT::Other, Ops);
}
