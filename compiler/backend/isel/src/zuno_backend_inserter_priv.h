/* What the custom inserter's files share: the expansion families' entry
 * points. Each builds its sequence through the bound builder and returns
 * the block emission continues in, or null when it built nothing. */
#ifndef ZUNO_BACKEND_INSERTER_PRIV_H
#define ZUNO_BACKEND_INSERTER_PRIV_H

#include "compiler/backend/isel/zuno_backend_mi_builder.h"

namespace llvm {

class KestrinMachineFunctionInfo;

/* Whether the function's module-metadata record has no blend stage
 * record and its first stage record present (compute, fragment, vertex,
 * tessellation control and evaluation, geometry) has the stage code 7 (a
 * SPIR-V module's shader); false without a record or any stage record. */
bool kestrinModuleStageCodeIs7(const KestrinMachineFunctionInfo &Info);

/* The 64-bit integer pseudos (absolute value, leading zeros, halving and
 * saturating additions, multiplication, compares). */
MachineBasicBlock *kestrinExpandInt64(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST);

/* Whether the opcode is one of the 64-bit integer pseudos. */
bool kestrinIsInt64Pseudo(unsigned Opcode);

/* The compare-exchange forms. */
MachineBasicBlock *kestrinExpandAtomic(KestrinMIBuilder &B, MachineInstr &MI);

/* The conversions between single precision and 64-bit integers. */
MachineBasicBlock *kestrinExpandConversion64(KestrinMIBuilder &B, MachineInstr &MI);

/* The integer divisions and remainders of 8, 16 and 32 bits. */
MachineBasicBlock *kestrinExpandDivide(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST);

/* The graphics pseudos: alpha test, blending, depth and stencil output. */
MachineBasicBlock *kestrinExpandGraphics(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST);

/* Single- and half-precision division, by a register or by a constant. */
MachineBasicBlock *kestrinExpandFloatDivide(KestrinMIBuilder &B, MachineInstr &MI);

/* The compile-time twin of KestrinMIBuilder::buildRecipF32Fma: the same
 * instructions, operands and codes run on the GPU math folder's
 * evaluator, giving the refined reciprocal D and its exponent E of the
 * binary32 pattern X; false when a step gives no value. */
bool kestrinEvalRecipF32Fma(uint32_t X, uint32_t &D, uint32_t &E);
/* The twin of KestrinMIBuilder::buildRecipF32FromHalf: the reciprocal of
 * the binary16 pattern in X's low half as a binary32 pattern D. */
bool kestrinEvalRecipF32FromHalf(uint32_t X, uint32_t &D);

/* The single-precision function sequences (reciprocals, roots,
 * exponentials, logarithms, powers, trigonometric, inverse trigonometric
 * and hyperbolic functions, the cube root). */
MachineBasicBlock *kestrinExpandFloatFunction(KestrinMIBuilder &B, MachineInstr &MI, const KestrinSubtarget &ST);

/* Block splitting for an expansion with control flow: `N` new blocks for
 * MI's IR block, inserted in order right after MI's block; everything
 * after MI (after its bundle) moves to the last one, the join block, which
 * takes over the block's successors and their PHIs. */
void kestrinSplitForExpansion(MachineInstr &MI, MachineBasicBlock **Blocks, unsigned N);
/* LLVM's machine verifier over `MF` after the expansions: false, with an
 * internal-error diagnostic failing the compile, when it finds faults
 * (the verifier's report goes to LLVM's error stream). */
bool kestrinVerifyExpandedFunction(MachineFunction &MF);
/* A conditional branch's end at the builder's position: the branch built
 * by the caller (begun, sources added) gets `Target` and its lists, then
 * ADD_JUMP to `Other`; both become successors of the builder's block. */
void kestrinEndWithBranch(KestrinMIBuilder &B, MachineBasicBlock *Target, unsigned Condition,
                          MachineBasicBlock *Other);
/* ADD_JUMP to `Join` at the builder's position, with the successor. */
void kestrinJumpTo(KestrinMIBuilder &B, MachineBasicBlock *Join);

} // namespace llvm

#endif
