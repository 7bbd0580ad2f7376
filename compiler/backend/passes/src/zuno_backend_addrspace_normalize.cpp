/* ZunoAddrSpaceNormalize: the GPU's atomic units address memory through
 * global (address space 1) pointers only, so every atomicrmw and cmpxchg
 * whose pointer lies in another space reads it through an address-space
 * cast. Only the atomic's own operand changes; the pointer's other users
 * keep it. ZunoAllocaChecker has nothing to do and is defined in the
 * header. */
#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>

#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"

using namespace llvm;

char ZunoAddrSpaceNormalize::ID = 0;
char ZunoAllocaChecker::ID = 0;

namespace {

constexpr unsigned zunop_global_space = 1;

} // namespace

bool ZunoAddrSpaceNormalize::runOnBasicBlock(BasicBlock &BB)
{
    bool Changed = false;
    for (Instruction &I : BB) {
        if (!isa<AtomicRMWInst>(I) && !isa<AtomicCmpXchgInst>(I))
            continue;
        Value *Pointer = I.getOperand(0);
        auto *Type = cast<PointerType>(Pointer->getType());
        if (Type->getAddressSpace() == zunop_global_space)
            continue;
        PointerType *Global = PointerType::getWithSamePointeeType(Type, zunop_global_space);
        Value *Cast;
        if (auto *C = dyn_cast<Constant>(Pointer)) {
            Cast = ConstantExpr::getAddrSpaceCast(C, Global);
        } else {
            auto *New = new AddrSpaceCastInst(Pointer, Global, "", &I);
            New->setDebugLoc(I.getDebugLoc());
            Cast = New;
        }
        I.setOperand(0, Cast);
        Changed = true;
    }
    return Changed;
}

FunctionPass *llvm::createZunoAddrSpaceNormalizePass()
{
    return new ZunoAddrSpaceNormalize();
}

FunctionPass *llvm::createZunoAllocaCheckerPass()
{
    return new ZunoAllocaChecker();
}
