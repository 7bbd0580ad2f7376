/* The Kestrin target's answers to LLVM's IR-level queries: costs, vector
 * legality, register counts and widths, and which values differ between
 * the lanes of a warp. KestrinTargetMachine::getTargetTransformInfo hands
 * one out per function; it holds only the subtarget and its lowering.
 *
 * The arithmetic, compare-and-select and intrinsic cost rules of the GPU
 * IR passes are not built yet: until they land those costs are LLVM's
 * BasicTTIImplBase answers over this subtarget and lowering.
 *
 * C++ with LLVM types. */
#ifndef ZUNO_BACKEND_TTI_H
#define ZUNO_BACKEND_TTI_H

#include <llvm/CodeGen/BasicTTIImpl.h>

#include "compiler/backend/isel/zuno_backend_lowering.h"

namespace llvm {

class KestrinTTIImpl final : public BasicTTIImplBase<KestrinTTIImpl> {
    using BaseT = BasicTTIImplBase<KestrinTTIImpl>;
    friend BaseT;

    const KestrinSubtarget *ST;
    const KestrinTargetLowering *TLI;

    const KestrinSubtarget *getST() const { return ST; }
    const KestrinTargetLowering *getTLI() const { return TLI; }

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
};

} // namespace llvm

#endif
