/* The Kestrin target's transform info. */
#include <llvm/IR/Instructions.h>

#include "compiler/backend/target/zuno_backend_provisional.h"
#include "compiler/backend/target/zuno_backend_tti.h"

using namespace llvm;

KestrinTTIImpl::KestrinTTIImpl(const KestrinTargetMachine *TM, const Function &F)
    : BaseT(TM, F.getParent()->getDataLayout()), ST(TM->getSubtargetImpl(F)),
      TLI(static_cast<const KestrinTargetLowering *>(ST->getTargetLowering()))
{
}

namespace {

/* A pointer, or a vector of pointers, into address space 0 or 103. */
bool kestrinp_shared_segment_pointer(const Value *Pointer)
{
    Type *T = Pointer->getType()->getScalarType();
    auto *P = dyn_cast<PointerType>(T);
    return P && (P->getAddressSpace() == 0 || P->getAddressSpace() == 103);
}

} // namespace

bool KestrinTTIImpl::isSourceOfDivergence(const Value *V) const
{
    if (isa<Argument>(V) || isa<AtomicCmpXchgInst>(V) || isa<AtomicRMWInst>(V))
        return true;
    if (auto *Load = dyn_cast<LoadInst>(V))
        return kestrinp_shared_segment_pointer(Load->getPointerOperand());
    switch (kestrinGetCalledIntrinsic(V)) {
    case KestrinIntrinsic::kestrin_get_cumulative_coverage:
    case KestrinIntrinsic::kestrin_get_fragment_xy:
    case KestrinIntrinsic::kestrin_get_global_id:
    case KestrinIntrinsic::kestrin_get_instance_index:
    case KestrinIntrinsic::kestrin_get_internal_vertex_id:
    case KestrinIntrinsic::kestrin_get_lane_id:
    case KestrinIntrinsic::kestrin_get_local_id_01:
    case KestrinIntrinsic::kestrin_get_local_id_2f:
    case KestrinIntrinsic::kestrin_get_primitive_facing:
    case KestrinIntrinsic::kestrin_get_primitive_id:
    case KestrinIntrinsic::kestrin_get_rasterizer_coverage:
    case KestrinIntrinsic::kestrin_get_vertex_index:
        return true;
    default:
        return false;
    }
}

TypeSize KestrinTTIImpl::getRegisterBitWidth(TargetTransformInfo::RegisterKind K) const
{
    if (K == TargetTransformInfo::RGK_Scalar)
        return TypeSize::getFixed(32);
    if (K == TargetTransformInfo::RGK_ScalableVector)
        return TypeSize::getScalable(0);
    return TypeSize::getFixed(128);
}

bool KestrinTTIImpl::isLegalToVectorizeStoreChain(unsigned ChainSizeInBytes, Align, unsigned) const
{
    switch (ChainSizeInBytes) {
    case 5:
    case 7:
    case 9:
    case 10:
    case 11:
    case 13:
    case 14:
    case 15:
        return false;
    default:
        return true;
    }
}

InstructionCost KestrinTTIImpl::getVectorInstrCost(unsigned Opcode, Type *Val, unsigned)
{
    if (Opcode == Instruction::ExtractElement)
        return 0;
    return getTLI()->getTypeLegalizationCost(getDataLayout(), Val->getScalarType()).first;
}

TargetTransformInfo KestrinTargetMachine::getTargetTransformInfo(const Function &F)
{
    return TargetTransformInfo(KestrinTTIImpl(this, F));
}
