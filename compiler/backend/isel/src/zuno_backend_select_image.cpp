/* Selection of the image-store nodes: which texel-handle nodes the
 * patterns of KestrinImages.td match (the converting store through the
 * handle is a graphics node). */
#include <llvm/CodeGen/SelectionDAG.h>

#include "compiler/backend/isel/zuno_backend_gpu_intrinsic_nodes.h"
#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/isel/zuno_backend_selector.h"

using namespace llvm;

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
    default:
        return false;
    }
}
