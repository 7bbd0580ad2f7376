/* ZunoIncreaseAlignment: lane-private accesses whose address scalar
 * evolution proves better aligned than recorded get the proven alignment,
 * so that selection can use the wider memory forms. Alignments are only
 * ever raised. */
#include <algorithm>

#include <llvm/Analysis/ScalarEvolution.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"

using namespace llvm;

char ZunoIncreaseAlignment::ID = 0;

namespace {

/* The lane-private address spaces: the generic private one and 103. */
bool zunop_lane_private(unsigned AddressSpace)
{
    return AddressSpace == 0 || AddressSpace == 103;
}

/* The largest alignment an instruction may record here. */
constexpr uint64_t zunop_max_alignment = uint64_t(1) << 29;

} // namespace

void ZunoIncreaseAlignment::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.setPreservesCFG();
    AU.addRequired<ScalarEvolutionWrapperPass>();
}

bool ZunoIncreaseAlignment::runOnFunction(Function &F)
{
    ScalarEvolution &SE = getAnalysis<ScalarEvolutionWrapperPass>().getSE();
    bool Changed = false;
    for (BasicBlock &BB : F)
        for (Instruction &I : BB) {
            Value *Pointer = getLoadStorePointerOperand(&I);
            if (!Pointer || !zunop_lane_private(Pointer->getType()->getPointerAddressSpace()))
                continue;
            uint32_t Zeros = SE.GetMinTrailingZeros(SE.getSCEV(Pointer));
            uint64_t Proven = std::min(uint64_t(1) << (Zeros % 32), zunop_max_alignment);
            Align Current = getLoadStoreAlignment(&I);
            if (Current.value() >= Proven)
                continue;
            if (auto *Load = dyn_cast<LoadInst>(&I))
                Load->setAlignment(Align(Proven));
            else
                cast<StoreInst>(&I)->setAlignment(Align(Proven));
            Changed = true;
        }
    return Changed;
}

FunctionPass *llvm::createZunoIncreaseAlignmentPass()
{
    return new ZunoIncreaseAlignment();
}
