/* zuno-sink-epilogue: the viewport transform's store of the position (the
 * shader's epilogue) moves to the end of its own block, right before the
 * terminator, so that everything the block computes comes before it. */
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"

using namespace llvm;

char ZunoSinkEpilogue::ID = 0;

bool ZunoSinkEpilogue::runOnModule(Module &M)
{
    for (Function &F : M) {
        if (kestrinGetIntrinsicID(&F) != KestrinIntrinsic::kestrin_viewport_transform_stcvt)
            continue;
        if (F.use_empty())
            return false;
        SmallVector<CallInst *, 4> Calls;
        for (User *U : F.users())
            if (auto *Call = dyn_cast<CallInst>(U))
                if (Call->getCalledOperand() == &F)
                    Calls.push_back(Call);
        /* The call gives no value, so nothing after it in the block can
         * depend on it. */
        for (CallInst *Call : Calls)
            Call->moveBefore(Call->getParent()->getTerminator());
        return true;
    }
    return false;
}

ModulePass *llvm::createZunoSinkEpiloguePass()
{
    return new ZunoSinkEpilogue();
}
