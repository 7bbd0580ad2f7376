/* Selection of the image nodes: which texel-handle nodes of image stores
 * and reads, which converting loads of reads without a sampler and which
 * texture nodes of sampled reads the patterns of KestrinImages.td match
 * (the converting store through the handle is a graphics node). */
#include <algorithm>

#include <llvm/CodeGen/SelectionDAG.h>

#include "compiler/backend/isel/zuno_backend_gpu_intrinsic_nodes.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/isel/zuno_backend_selector.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_target.h"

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
    /* (texture index, varying slot, descriptor), all constants: a base-
     * level read of the plain intrinsic, a computed-level read of the
     * convergent one (the patterns of KestrinVaryingTextures.td). */
    case KestrinISD::GPU_INTRINSIC_var_tex:
    case KestrinISD::GPU_INTRINSIC_var_tex_conv: {
        if (N->getNumOperands() != 3 || !kestrinp_texture_result(N->getValueType(0), false))
            return false;
        const auto *Index = dyn_cast<ConstantSDNode>(N->getOperand(0));
        const auto *Slot = dyn_cast<ConstantSDNode>(N->getOperand(1));
        const auto *Descriptor = dyn_cast<ConstantSDNode>(N->getOperand(2));
        return Index && Slot && Descriptor && Index->getZExtValue() < 4 && Slot->getZExtValue() < 8 &&
               kestrinVarTexDescriptorLevel(Descriptor->getZExtValue()) ==
                   (N->getOpcode() == KestrinISD::GPU_INTRINSIC_var_tex ? 6u : 7u);
    }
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
    /* (x, y, texture word, packed extras, descriptor) after the packing:
     * a tuple of as many words as the result, and as the rows of the
     * kind hold (two or four for TEXC2, three or four for TEXC3, four for
     * TEXC4). */
    case KestrinISD::TEXC2:
    case KestrinISD::TEXC3:
    case KestrinISD::TEXC4: {
        const unsigned K = N->getOpcode() - KestrinISD::TEXC;
        const EVT VT = N->getValueType(0), Packed = N->getOperand(3).getValueType();
        const unsigned M = VT.isVector() ? VT.getVectorNumElements() : 1;
        return N->getNumOperands() == 5 && N->getOperand(0).getValueType() == MVT::f32 &&
               N->getOperand(1).getValueType() == MVT::f32 && isa<ConstantSDNode>(N->getOperand(2)) &&
               VT.getScalarType() == MVT::f32 && Packed.isVector() && Packed.getScalarType() == MVT::i32 &&
               Packed.getVectorNumElements() == M && (M == 4 || (M == K && K < 4));
    }
    /* (x, y, texture word, five to seven 32-bit extras, descriptor): an
     * untyped wide tuple, whose low words the result is taken from. */
    case KestrinISD::TEXC5:
    case KestrinISD::TEXC6:
    case KestrinISD::TEXC7: {
        const unsigned K = N->getOpcode() - KestrinISD::TEXC;
        if (N->getValueType(0) != MVT::Untyped || N->getNumOperands() != K + 4 ||
            N->getOperand(0).getValueType() != MVT::f32 || N->getOperand(1).getValueType() != MVT::f32 ||
            !isa<ConstantSDNode>(N->getOperand(2)) || !isa<ConstantSDNode>(N->getOperand(K + 3)))
            return false;
        for (unsigned I = 0; I < K; ++I) {
            const EVT A = N->getOperand(3 + I).getValueType();
            if (A != MVT::i32 && A != MVT::f32)
                return false;
        }
        return true;
    }
    /* (x, y, texture word, descriptor): both texels in one tuple. */
    case KestrinISD::DUAL_TEX_128:
    case KestrinISD::DUAL_TEX_192:
    case KestrinISD::DUAL_TEX_256:
        return N->getValueType(0) == (N->getOpcode() == KestrinISD::DUAL_TEX_128 ? MVT::v8f16 : MVT::Untyped) &&
               N->getNumOperands() == 4 && N->getOperand(0).getValueType() == MVT::f32 &&
               N->getOperand(1).getValueType() == MVT::f32 && isa<ConstantSDNode>(N->getOperand(2)) &&
               isa<ConstantSDNode>(N->getOperand(3));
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
    for (SDNode &N : DAG.allnodes()) {
        if (N.getOpcode() < KestrinISD::TEXC2 || N.getOpcode() > KestrinISD::TEXC4)
            continue;
        const unsigned K = N.getOpcode() - KestrinISD::TEXC;
        if (N.getNumOperands() != K + 4 || !kestrinp_texture_result(N.getValueType(0), true))
            continue;
        bool Words = true;
        for (unsigned I = 0; I < K; ++I)
            Words &= N.getOperand(3 + I).getValueSizeInBits() == 32;
        if (Words)
            Reads.push_back(&N);
    }
    for (SDNode *N : Reads) {
        SDLoc DL(N);
        const EVT VT = N->getValueType(0);
        const unsigned K = N->getOpcode() - KestrinISD::TEXC;
        const unsigned R = std::max(1u, unsigned(VT.getSizeInBits()) / 32), M = std::max(R, K);
        /* The extras in the first words of a tuple of M words, the register
         * class the row's extra operand takes; the row's result is as wide. */
        SDValue Packed = DAG.getUNDEF(MVT::getVectorVT(MVT::i32, M));
        for (unsigned I = 0; I < K; ++I)
            Packed = setRegisterPart(DAG, DL, Packed, castToRegisterType(DAG, DL, MVT::i32, N->getOperand(3 + I)), I);
        SDValue Read = DAG.getNode(N->getOpcode(), DL, MVT::getVectorVT(MVT::f32, M),
                                   { N->getOperand(0), N->getOperand(1), N->getOperand(2), Packed, N->getOperand(3 + K) });
        /* A narrower result is the low words of the row's. */
        if (R < M) {
            const EVT Low = R == 1 ? EVT(MVT::f32) : EVT(MVT::getVectorVT(MVT::f32, R));
            Read = DAG.getNode(KestrinISD::EXTRACT_REGISTER, DL, Low, Read,
                               DAG.getTargetConstant(kestrinLowSubRegIndex(32 * R), DL, MVT::i64));
        }
        DAG.ReplaceAllUsesOfValueWith(SDValue(N, 0), castToRegisterType(DAG, DL, VT, Read));
    }
    if (!Reads.empty())
        DAG.RemoveDeadNodes();
    return !Reads.empty();
}

MachineSDNode *llvm::kestrinSelectWideTexture(SelectionDAG &DAG, SDNode *N)
{
    /* The pseudo's sources: x, y and the word, then each extra operand,
     * every one with an empty list, and the instruction's empty list. */
    SDLoc DL(N);
    const unsigned K = N->getOpcode() - KestrinISD::TEXC;
    const SDValue None = DAG.getTargetConstant(0, DL, MVT::i64);
    SmallVector<SDValue, 24> Ops;
    for (unsigned I = 0; I < K + 3; ++I) {
        SDValue V = N->getOperand(I);
        if (const auto *C = I == 2 ? dyn_cast<ConstantSDNode>(V) : nullptr)
            V = DAG.getTargetConstant(C->getZExtValue(), DL, MVT::i32);
        Ops.append({ V, None });
    }
    Ops.push_back(None);
    static const unsigned Pseudos[3] = { Kestrin::PSEUDO_TEXC_ARG_5, Kestrin::PSEUDO_TEXC_ARG_6,
                                         Kestrin::PSEUDO_TEXC_ARG_7 };
    return DAG.getMachineNode(Pseudos[K - 5], DL, MVT::Untyped, Ops);
}

MachineSDNode *llvm::kestrinSelectDualTexture(SelectionDAG &DAG, SDNode *N)
{
    SDLoc DL(N);
    const uint64_t Word = N->getConstantOperandVal(2);
    const bool Conv = kestrinTexDescNeedsSelect(Word, kestrinIsShaderKind2(DAG.getMachineFunction()));
    static const unsigned Rows[3][2] = { { Kestrin::ADD_TEXC_NOCONV_i128, Kestrin::ADD_TEXC_CONV_i128 },
                                         { Kestrin::ADD_TEXC_NOCONV_i192, Kestrin::ADD_TEXC_CONV_i192 },
                                         { Kestrin::ADD_TEXC_NOCONV_i256, Kestrin::ADD_TEXC_CONV_i256 } };
    const SDValue None = DAG.getTargetConstant(0, DL, MVT::i64);
    const SDValue Ops[] = { N->getOperand(0), None, N->getOperand(1), None,
                            DAG.getTargetConstant(Word, DL, MVT::i32), None, None };
    return DAG.getMachineNode(Rows[N->getOpcode() - KestrinISD::DUAL_TEX_128][Conv ? 1 : 0], DL, N->getValueType(0),
                              Ops);
}
