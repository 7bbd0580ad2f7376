/* Selection of the image nodes: which texel-handle nodes of image stores
 * and reads, which converting loads of reads without a sampler and which
 * texture nodes of sampled reads the patterns of KestrinImages.td match
 * (the converting store through the handle is a graphics node). */
#include <llvm/CodeGen/SelectionDAG.h>

#include "compiler/backend/isel/zuno_backend_gpu_intrinsic_nodes.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/isel/zuno_backend_selector.h"

using namespace llvm;

namespace {

/* A texture result the rows hold: four floats or halves, and for the
 * general form also one or two floats. */
bool kestrinp_texture_result(EVT VT, bool General)
{
    return VT == MVT::v4f32 || VT == MVT::v4f16 || (General && (VT == MVT::f32 || VT == MVT::v2f32));
}

} // namespace

bool llvm::kestrinSelectorCoversImage(const SDNode *N)
{
    switch (N->getOpcode()) {
    /* (x | y << 16, z | w << 16, attribute index, mode) */
    case KestrinISD::GPU_INTRINSIC_lea_attr_tex_f32:
    case KestrinISD::GPU_INTRINSIC_lea_attr_tex_f16:
    case KestrinISD::GPU_INTRINSIC_lea_sattr_tex_i32:
    case KestrinISD::GPU_INTRINSIC_lea_uattr_tex_i32:
        return N->getValueType(0) == MVT::v3i32 && N->getNumOperands() == 4 &&
               N->getOperand(0).getValueType() == MVT::v2i16 && N->getOperand(1).getValueType() == MVT::v2i16 &&
               N->getOperand(2).getValueType() == MVT::i32 && N->getOperand(3).getValueType() == MVT::i32;
    /* (chain, handle): four floats, halves or words, as the rows hold. */
    case KestrinISD::LD_CVT:
    case KestrinISD::LD_UCVT:
        return N->getNumOperands() == 2 && N->getOperand(1).getValueType() == MVT::v3i32 &&
               (N->getValueType(0) == MVT::v4f32 || N->getValueType(0) == MVT::v4i32 ||
                N->getValueType(0) == MVT::v4f16);
    /* (x, y, texture word, [extra,] descriptor): the results the rows'
     * widths hold. */
    case KestrinISD::TEXC:
    case KestrinISD::TEXC1:
        return kestrinp_texture_result(N->getValueType(0), true) && N->getOperand(0).getValueType() == MVT::f32 &&
               N->getOperand(1).getValueType() == MVT::f32 && isa<ConstantSDNode>(N->getOperand(2)) &&
               (N->getOpcode() == KestrinISD::TEXC ||
                N->getOperand(3).getValueType() == MVT::i32 || N->getOperand(3).getValueType() == MVT::f32);
    /* (x, y, texture word, packed extras, descriptor) after the packing. */
    case KestrinISD::TEXC2:
        return N->getOperand(0).getValueType() == MVT::f32 && N->getOperand(1).getValueType() == MVT::f32 &&
               isa<ConstantSDNode>(N->getOperand(2)) &&
               N->getValueType(0) == MVT::v4f32 && N->getOperand(3).getValueType() == MVT::v4i32;
    /* (x, y, sampler, image, descriptor), the indices constants. */
    case KestrinISD::TEXS_2D:
    case KestrinISD::TEXS_2D_NOLOD:
        return kestrinp_texture_result(N->getValueType(0), false) && N->getOperand(0).getValueType() == MVT::f32 &&
               N->getOperand(1).getValueType() == MVT::f32 && isa<ConstantSDNode>(N->getOperand(2)) &&
               isa<ConstantSDNode>(N->getOperand(3));
    /* (s, t, face word, sampler, image, descriptor) */
    case KestrinISD::TEXS_CUBE:
        return kestrinp_texture_result(N->getValueType(0), false) && N->getNumOperands() == 6 &&
               N->getOperand(0).getValueType() == MVT::f32 && N->getOperand(1).getValueType() == MVT::f32 &&
               N->getOperand(2).getValueType() == MVT::f32 && isa<ConstantSDNode>(N->getOperand(3)) &&
               isa<ConstantSDNode>(N->getOperand(4));
    /* A direction's face coordinates: three lanes, or widened to four. */
    case KestrinISD::GPU_INTRINSIC_cubemap:
    case KestrinISD::GPU_INTRINSIC_private_cubemapV3:
        return N->getValueType(0) == (N->getOpcode() == KestrinISD::GPU_INTRINSIC_cubemap ? MVT::v3f32 : MVT::v4f32) &&
               N->getNumOperands() == 3 &&
               N->getOperand(0).getValueType() == MVT::f32 && N->getOperand(1).getValueType() == MVT::f32 &&
               N->getOperand(2).getValueType() == MVT::f32;
    default:
        return false;
    }
}

bool llvm::kestrinPackTextureArguments(SelectionDAG &DAG)
{
    SmallVector<SDNode *, 2> Reads;
    for (SDNode &N : DAG.allnodes())
        if (N.getOpcode() == KestrinISD::TEXC2 && N.getNumOperands() == 6 &&
            N.getOperand(3).getValueSizeInBits() == 32 && N.getOperand(4).getValueSizeInBits() == 32 &&
            N.getValueType(0) == MVT::v4f32)
            Reads.push_back(&N);
    for (SDNode *N : Reads) {
        SDLoc DL(N);
        /* The extras in the first two words of a four-word tuple, the
         * register class the row's extra operand takes. */
        SDValue Packed = DAG.getUNDEF(MVT::v4i32);
        for (unsigned I = 0; I < 2; ++I)
            Packed = setRegisterPart(DAG, DL, Packed, castToRegisterType(DAG, DL, MVT::i32, N->getOperand(3 + I)), I);
        SDValue Read = DAG.getNode(KestrinISD::TEXC2, DL, MVT::v4f32,
                                   { N->getOperand(0), N->getOperand(1), N->getOperand(2), Packed, N->getOperand(5) });
        DAG.ReplaceAllUsesOfValueWith(SDValue(N, 0), Read);
    }
    if (!Reads.empty())
        DAG.RemoveDeadNodes();
    return !Reads.empty();
}
