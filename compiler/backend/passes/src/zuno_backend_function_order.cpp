/* ZunoFunctionOrder: the pilot functions (IS_AUX_SHADER in their records)
 * go behind all other functions of the module, keeping their relative
 * order; the container writer takes the main shader from the front. */
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"

using namespace llvm;

char ZunoFunctionOrder::ID = 0;

bool ZunoFunctionOrder::runOnModule(Module &M)
{
    SmallVector<Function *, 4> Pilots;
    for (Function &F : M)
        if (kestrinIsPilotFunction(F))
            Pilots.push_back(&F);
    /* A splice within the list keeps each function in the symbol table. */
    Module::FunctionListType &List = M.getFunctionList();
    for (Function *F : Pilots)
        List.splice(List.end(), List, F->getIterator());
    return !Pilots.empty();
}

ModulePass *llvm::createZunoFunctionOrderPass()
{
    return new ZunoFunctionOrder();
}
