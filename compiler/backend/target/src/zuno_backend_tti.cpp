/* The Kestrin target's transform info. */
#include <algorithm>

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

InstructionCost KestrinTTIImpl::arithmeticCost(int ISDOpcode, Type *Ty)
{
    const std::pair<InstructionCost, MVT> LT = TLI->getTypeLegalizationCost(getDataLayout(), Ty);
    const InstructionCost Base = Ty->isFPOrFPVectorTy() ? 2 : 1;
    InstructionCost Cost;
    if (TLI->isOperationLegalOrPromote(ISDOpcode, LT.second))
        Cost = LT.first > 1 ? LT.first * 2 * Base : LT.first * Base;
    else if (!TLI->isOperationExpand(ISDOpcode, LT.second))
        Cost = LT.first * 2 * Base; /* custom lowered */
    else if (auto *V = dyn_cast<FixedVectorType>(Ty))
        Cost = arithmeticCost(ISDOpcode, V->getElementType()) * V->getNumElements();
    else
        Cost = Base;
    /* 64-bit values take two 32-bit operations, on top of any doubling of
     * the elements of an expanded vector. */
    if (Ty->getScalarSizeInBits() == 64)
        Cost *= 2;
    return Cost;
}

InstructionCost KestrinTTIImpl::getArithmeticInstrCost(unsigned Opcode, Type *Ty, TTI::TargetCostKind CostKind,
                                                       TTI::OperandValueKind Opd1Info,
                                                       TTI::OperandValueKind Opd2Info,
                                                       TTI::OperandValueProperties Opd1PropInfo,
                                                       TTI::OperandValueProperties Opd2PropInfo,
                                                       ArrayRef<const Value *> Args, const Instruction *CxtI)
{
    const int ISDOpcode = TLI->InstructionOpcodeToISD(Opcode);
    if (CostKind != TTI::TCK_RecipThroughput || !ISDOpcode || isa<ScalableVectorType>(Ty))
        return BaseT::getArithmeticInstrCost(Opcode, Ty, CostKind, Opd1Info, Opd2Info, Opd1PropInfo, Opd2PropInfo,
                                             Args, CxtI);
    return arithmeticCost(ISDOpcode, Ty);
}

InstructionCost KestrinTTIImpl::cmpSelCost(unsigned Opcode, Type *ValTy, Type *CondTy)
{
    int ISDOpcode = TLI->InstructionOpcodeToISD(Opcode);
    if (ISDOpcode == ISD::SELECT && CondTy && CondTy->isVectorTy())
        ISDOpcode = ISD::VSELECT;
    const std::pair<InstructionCost, MVT> LT = TLI->getTypeLegalizationCost(getDataLayout(), ValTy);
    InstructionCost Cost;
    if (!(ValTy->isVectorTy() && !LT.second.isVector()) && !TLI->isOperationExpand(ISDOpcode, LT.second)) {
        Cost = LT.first;
    } else if (auto *V = dyn_cast<FixedVectorType>(ValTy)) {
        /* Element by element, then the elements put back. */
        const unsigned N = V->getNumElements();
        Cost = cmpSelCost(Opcode, V->getElementType(), CondTy ? CondTy->getScalarType() : nullptr) * N;
        for (unsigned i = 0; i < N; ++i)
            Cost += getVectorInstrCost(Instruction::InsertElement, ValTy, i);
    } else {
        Cost = 1;
    }
    /* Bytes are compared through the 16-bit datapath. */
    if (Opcode == Instruction::ICmp && ValTy->getScalarSizeInBits() == 8)
        Cost *= 2;
    return Cost;
}

InstructionCost KestrinTTIImpl::getCmpSelInstrCost(unsigned Opcode, Type *ValTy, Type *CondTy,
                                                   CmpInst::Predicate VecPred, TTI::TargetCostKind CostKind,
                                                   const Instruction *I)
{
    if (CostKind != TTI::TCK_RecipThroughput || !TLI->InstructionOpcodeToISD(Opcode) ||
        isa<ScalableVectorType>(ValTy))
        return BaseT::getCmpSelInstrCost(Opcode, ValTy, CondTy, VecPred, CostKind, I);
    return cmpSelCost(Opcode, ValTy, CondTy);
}

InstructionCost KestrinTTIImpl::getIntrinsicInstrCost(const IntrinsicCostAttributes &ICA,
                                                      TTI::TargetCostKind CostKind)
{
    /* LLVM gives a call of one of the GPU's intrinsics no id of its own:
     * the call names it. */
    unsigned ID = ICA.getID();
    if (!kestrinIsIntrinsicID(ID) && ICA.getInst())
        ID = kestrinGetCalledIntrinsic(ICA.getInst());
    unsigned MinimumWidth = 0;
    switch (ID) {
    case KestrinIntrinsic::kestrin_abs:
    case KestrinIntrinsic::kestrin_abs_diffs:
    case KestrinIntrinsic::kestrin_abs_diffu:
    case KestrinIntrinsic::kestrin_hadds:
    case KestrinIntrinsic::kestrin_haddu:
        MinimumWidth = 8;
        break;
    case KestrinIntrinsic::kestrin_ilogb:
        MinimumWidth = 16;
        break;
    default:
        break;
    }
    if (!MinimumWidth || CostKind != TTI::TCK_RecipThroughput)
        return BaseT::getIntrinsicInstrCost(ICA, CostKind);
    /* The 32-bit registers the packed result occupies. */
    auto *V = dyn_cast<FixedVectorType>(ICA.getReturnType());
    if (!V || V->getNumElements() == 1)
        return 1;
    const unsigned Width = std::max(unsigned(V->getScalarSizeInBits()), MinimumWidth);
    return (V->getNumElements() * Width + 31) / 32;
}

TargetTransformInfo KestrinTargetMachine::getTargetTransformInfo(const Function &F)
{
    return TargetTransformInfo(KestrinTTIImpl(this, F));
}
