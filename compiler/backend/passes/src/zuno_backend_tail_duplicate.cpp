/* KestrinTailDuplicate: LLVM's tail duplication as the GPU wants it. On a
 * module whose triple begins with "kestrin" a block holding only an
 * unconditional branch is copied into each predecessor by the general
 * path, exactly as a larger block would be, instead of having its
 * predecessors retargeted; whether a block is simple, and the size limits
 * that follow from it, stay LLVM's. Other triples keep LLVM's behaviour.
 *
 * The pass decides from the function's register info whether it runs
 * before register allocation (machine SSA), so the pipelines' one name
 * serves both of its positions. */
#include <llvm/ADT/STLExtras.h>
#include <llvm/Analysis/ProfileSummaryInfo.h>
#include <llvm/CodeGen/LazyMachineBlockFrequencyInfo.h>
#include <llvm/CodeGen/MBFIWrapper.h>
#include <llvm/CodeGen/MachineBranchProbabilityInfo.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/TailDuplicator.h>
#include <llvm/IR/Module.h>

#include <memory>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"

using namespace llvm;

char KestrinTailDuplicate::ID;

MachineFunctionPass *llvm::createKestrinTailDuplicatePass()
{
    return new KestrinTailDuplicate();
}

bool llvm::kestrinTailDuplicatesSimpleBlocks(StringRef Triple)
{
    return Triple.startswith("kestrin");
}

void KestrinTailDuplicate::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.addRequired<MachineBranchProbabilityInfo>();
    AU.addRequired<LazyMachineBlockFrequencyInfoPass>();
    AU.addRequired<ProfileSummaryInfoWrapperPass>();
    MachineFunctionPass::getAnalysisUsage(AU);
}

bool KestrinTailDuplicate::runOnMachineFunction(MachineFunction &MF)
{
    if (skipFunction(MF.getFunction()))
        return false;
    const Module *M = MF.getFunction().getParent();
    const bool CopySimpleBlocks = M && kestrinTailDuplicatesSimpleBlocks(M->getTargetTriple());
    const MachineBranchProbabilityInfo *MBPI = &getAnalysis<MachineBranchProbabilityInfo>();
    ProfileSummaryInfo *PSI = &getAnalysis<ProfileSummaryInfoWrapperPass>().getPSI();
    std::unique_ptr<MBFIWrapper> MBFI;
    if (PSI && PSI->hasProfileSummary())
        MBFI = std::make_unique<MBFIWrapper>(getAnalysis<LazyMachineBlockFrequencyInfoPass>().getBFI());

    TailDuplicator Duplicator;
    Duplicator.initMF(MF, MF.getRegInfo().isSSA(), MBPI, MBFI.get(), PSI, /*LayoutMode=*/false);
    /* LLVM's own loop over the blocks until nothing changes; only the path
     * a simple block takes differs. The entry block is never a candidate,
     * as in LLVM's loop: it must stay first, and the duplicator reads the
     * block placed before its candidate, which for the entry is the
     * function's list sentinel taken for a block. */
    bool Changed = false;
    for (bool Again = true; Again;) {
        Again = false;
        for (MachineBasicBlock &MBB : make_early_inc_range(drop_begin(MF))) {
            const bool IsSimple = TailDuplicator::isSimpleBB(&MBB);
            if (!Duplicator.shouldTailDuplicate(IsSimple, MBB))
                continue;
            Again |= Duplicator.tailDuplicateAndUpdate(IsSimple && !CopySimpleBlocks, &MBB, nullptr);
        }
        Changed |= Again;
    }
    return Changed;
}
