/* The passes at the seams of code generation: the two placeholders, the
 * shift-mask rewrite before instruction selection, the reserved-register
 * freeze before register allocation, and "constprop". */
#include <llvm/ADT/SetVector.h>
#include <llvm/Analysis/ConstantFolding.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/Transforms/Utils/Local.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"

using namespace llvm;

char ISelPlaceholder::ID;
char AsmPrinterPlaceholderPass::ID;
char ZunoPreISel::ID;
char ZunoPreRegAlloc::ID;
char ZunoConstantPropagation::ID;

void ISelPlaceholder::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.setPreservesAll();
    MachineFunctionPass::getAnalysisUsage(AU);
}

void AsmPrinterPlaceholderPass::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.setPreservesAll();
    MachineFunctionPass::getAnalysisUsage(AU);
}

void ZunoPreRegAlloc::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.setPreservesAll();
    MachineFunctionPass::getAnalysisUsage(AU);
}

void ZunoStandInMachineFunctionPass::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.setPreservesAll();
    MachineFunctionPass::getAnalysisUsage(AU);
}

/* The reserved set is the target's for this function from here on, so the
 * allocator and the passes after it agree on it. */
bool ZunoPreRegAlloc::runOnMachineFunction(MachineFunction &MF)
{
    MF.getRegInfo().freezeReservedRegs(MF);
    return false;
}

namespace {

/* The unmasked amount x of a shift amount `and x, m` (or a zero extension
 * of one) whose mask m is the amount's element width minus one; null when
 * the amount has no such form. */
Value *zunop_unmasked_amount(Value *Amount, ZExtInst *&Extension)
{
    Extension = dyn_cast<ZExtInst>(Amount);
    Value *Masked = Extension ? Extension->getOperand(0) : Amount;
    auto *And = dyn_cast<BinaryOperator>(Masked);
    if (!And || And->getOpcode() != Instruction::And)
        return nullptr;
    const ConstantInt *Mask = dyn_cast<ConstantInt>(And->getOperand(1));
    if (auto *Vector = dyn_cast<ConstantDataVector>(And->getOperand(1)))
        Mask = dyn_cast_or_null<ConstantInt>(Vector->getSplatValue());
    if (!Mask || Mask->getValue().getActiveBits() > 64)
        return nullptr;
    if (Mask->getZExtValue() != Amount->getType()->getScalarSizeInBits() - 1)
        return nullptr;
    return And->getOperand(0);
}

} // namespace

/* The hardware takes a shift amount modulo the element width, so a mask
 * of width - 1 on the amount only costs an instruction. The `and` and the
 * extension stay for later passes to remove when they are dead. */
bool ZunoPreISel::runOnFunction(Function &F)
{
    SmallVector<Instruction *, 8> Replaced;
    for (Instruction &I : instructions(F)) {
        if (!I.isShift() || !isa<Instruction>(I.getOperand(1)))
            continue;
        ZExtInst *Extension;
        Value *Unmasked = zunop_unmasked_amount(I.getOperand(1), Extension);
        if (!Unmasked)
            continue;
        IRBuilder<> B(&I);
        Value *Amount = Extension ? B.CreateZExt(Unmasked, Extension->getType()) : Unmasked;
        Value *Shift = B.CreateBinOp(static_cast<Instruction::BinaryOps>(I.getOpcode()), I.getOperand(0), Amount);
        Shift->takeName(&I);
        I.replaceAllUsesWith(Shift);
        Replaced.push_back(&I);
    }
    for (Instruction *I : Replaced)
        I->eraseFromParent();
    return !Replaced.empty();
}

void ZunoConstantPropagation::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.setPreservesCFG();
    AU.addRequired<TargetLibraryInfoWrapperPass>();
}

/* A worklist in program order; what a fold makes constant is folded in
 * turn. A folded instruction that is left dead goes at once (it is out of
 * the worklist then: it never lists itself). */
bool ZunoConstantPropagation::runOnFunction(Function &F)
{
    if (skipFunction(F))
        return false;
    const DataLayout &DL = F.getParent()->getDataLayout();
    auto *TLIWrapper = getAnalysisIfAvailable<TargetLibraryInfoWrapperPass>();
    const TargetLibraryInfo *TLI = TLIWrapper ? &TLIWrapper->getTLI(F) : nullptr;

    SmallSetVector<Instruction *, 32> Work;
    SmallVector<Instruction *, 32> Order;
    for (Instruction &I : instructions(F))
        Order.push_back(&I);
    for (Instruction *I : reverse(Order))
        Work.insert(I);

    bool Changed = false;
    while (!Work.empty()) {
        Instruction *I = Work.pop_back_val();
        if (I->use_empty())
            continue;
        Constant *C = ConstantFoldInstruction(I, DL, TLI);
        if (!C)
            C = kestrinConstantFoldCall(dyn_cast<CallInst>(I));
        if (!C)
            continue;
        for (User *U : I->users())
            if (U != I)
                Work.insert(cast<Instruction>(U));
        I->replaceAllUsesWith(C);
        Changed = true;
        if (isInstructionTriviallyDead(I, TLI))
            I->eraseFromParent();
    }
    return Changed;
}

MachineFunctionPass *llvm::createISelPlaceholderPass()
{
    return new ISelPlaceholder();
}

MachineFunctionPass *llvm::createAsmPrinterPlaceholderPass()
{
    return new AsmPrinterPlaceholderPass();
}

FunctionPass *llvm::createZunoPreISelPass()
{
    return new ZunoPreISel();
}

MachineFunctionPass *llvm::createZunoPreRegAllocPass()
{
    return new ZunoPreRegAlloc();
}

FunctionPass *llvm::createZunoConstantPropagationPass()
{
    return new ZunoConstantPropagation();
}
