/* The Kestrin target's answers to LLVM's IR-level queries: costs, vector
 * legality, register counts and widths, and which values differ between
 * the lanes of a warp. KestrinTargetMachine::getTargetTransformInfo hands
 * one out per function; it holds only the subtarget and its lowering.
 *
 * The GPU's cost rules answer for reciprocal throughput, the one cost LLVM
 * had when they were drawn up; the other cost kinds (code size, latency)
 * keep LLVM's BasicTTIImplBase answers over this subtarget and lowering.
 *
 * C++ with LLVM types. */
#ifndef ZUNO_BACKEND_TTI_H
#define ZUNO_BACKEND_TTI_H

#include <llvm/CodeGen/BasicTTIImpl.h>

#include "compiler/backend/isel/zuno_backend_lowering.h"

namespace llvm {

class KestrinTTIImpl final : public BasicTTIImplBase<KestrinTTIImpl> {
    using BaseT = BasicTTIImplBase<KestrinTTIImpl>;
    using TTI = TargetTransformInfo;
    friend BaseT;

    const KestrinSubtarget *ST;
    const KestrinTargetLowering *TLI;

    const KestrinSubtarget *getST() const { return ST; }
    const KestrinTargetLowering *getTLI() const { return TLI; }

    /* The throughput rules, recursive over the elements of an expanded
     * vector. */
    InstructionCost arithmeticCost(int ISDOpcode, Type *Ty);
    InstructionCost cmpSelCost(unsigned Opcode, Type *ValTy, Type *CondTy);

public:
    KestrinTTIImpl(const KestrinTargetMachine *TM, const Function &F);

    bool hasBranchDivergence() const { return true; }
    /* Function arguments, atomic read-modify-writes and compare-exchanges,
     * loads through address space 0 or 103, and the GPU's lane-varying
     * inputs (global and local ids, fragment position, coverage, ...). */
    bool isSourceOfDivergence(const Value *V) const;
    unsigned getNumberOfRegisters(unsigned) const { return 1; }
    TypeSize getRegisterBitWidth(TargetTransformInfo::RegisterKind K) const;
    unsigned getLoadStoreVecRegBitWidth(unsigned) const { return 128; }
    /* Store chains of 5, 7, 9, 10, 11, 13, 14 or 15 bytes stay scalar. */
    bool isLegalToVectorizeStoreChain(unsigned ChainSizeInBytes, Align Alignment, unsigned AddrSpace) const;
    /* An element extraction is free; anything else costs the legal parts
     * of the element type. */
    InstructionCost getVectorInstrCost(unsigned Opcode, Type *Val, unsigned Index);
    /* The legal parts of the type, times 2 for floating point; twice that
     * for a custom lowering or a type split in several parts; element by
     * element when expanded; doubled again for 64-bit scalars. */
    InstructionCost getArithmeticInstrCost(unsigned Opcode, Type *Ty, TTI::TargetCostKind CostKind,
                                           TTI::OperandValueKind Opd1Info = TTI::OK_AnyValue,
                                           TTI::OperandValueKind Opd2Info = TTI::OK_AnyValue,
                                           TTI::OperandValueProperties Opd1PropInfo = TTI::OP_None,
                                           TTI::OperandValueProperties Opd2PropInfo = TTI::OP_None,
                                           ArrayRef<const Value *> Args = ArrayRef<const Value *>(),
                                           const Instruction *CxtI = nullptr);
    /* The legal parts of the value type; an expanded vector compare or
     * select is priced element by element plus the element inserts; 8-bit
     * integer compares cost double. */
    InstructionCost getCmpSelInstrCost(unsigned Opcode, Type *ValTy, Type *CondTy, CmpInst::Predicate VecPred,
                                       TTI::TargetCostKind CostKind, const Instruction *I = nullptr);
    /* The GPU's packed integer intrinsics cost the 32-bit registers of their
     * result; every other intrinsic LLVM's answer. */
    InstructionCost getIntrinsicInstrCost(const IntrinsicCostAttributes &ICA, TTI::TargetCostKind CostKind);
};

} // namespace llvm

#endif
