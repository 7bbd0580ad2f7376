/* ZunoStoreLoadForwarding: a store whose value is a load from the same
 * address, in an earlier block, with nothing touching that memory on any
 * path in between, writes back what memory already holds: it goes.
 *
 * Volatile and atomic accesses are never involved: a volatile store is
 * observable whatever it writes, and an atomic one orders other memory. */
#include <llvm/Analysis/AliasAnalysis.h>
#include <llvm/Analysis/MemoryDependenceAnalysis.h>
#include <llvm/Analysis/MemoryLocation.h>
#include <llvm/IR/Instructions.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

char ZunoStoreLoadForwarding::ID = 0;

void ZunoStoreLoadForwarding::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.addRequired<MemoryDependenceWrapperPass>();
    AU.addRequired<AAResultsWrapperPass>();
    AU.setPreservesCFG();
}

namespace {

/* Whether every path into the store's block reaches the load first. */
bool zunop_only_the_load_before(MemoryDependenceResults &MD, StoreInst *S, LoadInst *L)
{
    if (!MD.getDependency(S).isNonLocal())
        return false;
    SmallVector<NonLocalDepResult, 8> Results;
    MD.getNonLocalPointerDependency(S, Results);
    for (const NonLocalDepResult &R : Results) {
        const MemDepResult &Dep = R.getResult();
        if (!(Dep.isDef() || Dep.isClobber()) || Dep.getInst() != L)
            return false;
    }
    return true;
}

} // namespace

bool ZunoStoreLoadForwarding::runOnFunction(Function &F)
{
    if (!kestrinBackendOptions().StoreLoadOpt)
        return false;
    MemoryDependenceResults &MD = getAnalysis<MemoryDependenceWrapperPass>().getMemDep();
    AAResults &AA = getAnalysis<AAResultsWrapperPass>().getAAResults();
    for (BasicBlock &BB : F) {
        for (auto It = BB.begin(); It != BB.end();) {
            Instruction &I = *It++;
            auto *S = dyn_cast<StoreInst>(&I);
            if (!S || !S->isSimple())
                continue;
            auto *L = dyn_cast<LoadInst>(S->getValueOperand());
            if (!L || !L->isSimple())
                continue;
            const MemoryLocation To(S->getPointerOperand(), LocationSize::precise(1));
            const MemoryLocation From(L->getPointerOperand(), LocationSize::precise(1));
            if (AA.alias(To, From) != AliasResult::MustAlias)
                continue;
            if (!zunop_only_the_load_before(MD, S, L))
                continue;
            MD.removeInstruction(S);
            S->eraseFromParent();
        }
    }
    return true;
}

FunctionPass *llvm::createZunoStoreLoadForwardingPass()
{
    return new ZunoStoreLoadForwarding();
}
