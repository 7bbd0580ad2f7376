/* ZunoGlobalVarAlloc: deletes the global variables nothing uses any more,
 * then, in compute (kernel) and tessellation-control modules, lays the
 * workgroup-local variables (address space 3) out in one block: each
 * becomes a constant address, and the block's size goes into the stage
 * record's workgroup_local_size, which the container carries to the
 * driver.
 *
 * Kernels start the block at offset 1, so no local variable of a kernel
 * sits at address 0 (a null local pointer stays distinguishable). */
#include <stdint.h>

#include <algorithm>

#include <llvm/ADT/SetVector.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/passes/src/zuno_backend_passes_priv.h"

using namespace llvm;

char ZunoGlobalVarAlloc::ID = 0;

namespace {

constexpr unsigned zunop_local_space = 3;

/* The built-in library's constant initialiser stays even without uses: the
 * library's code finds it by name after linking. */
bool zunop_kept_without_uses(const GlobalVariable &G)
{
    return G.getName() == "__bifl_psv_const_init";
}

/* The global variables `C` refers to (through constant expressions and
 * aggregates), each once. */
void zunop_referenced_globals(Constant *C, SmallSetVector<GlobalVariable *, 8> &Out)
{
    SmallVector<Constant *, 8> Stack{ C };
    SmallPtrSet<Constant *, 16> Seen;
    while (!Stack.empty()) {
        Constant *Top = Stack.pop_back_val();
        if (!Seen.insert(Top).second)
            continue;
        if (auto *G = dyn_cast<GlobalVariable>(Top)) {
            Out.insert(G);
            continue;
        }
        if (isa<GlobalValue>(Top))
            continue;
        for (Use &Op : Top->operands())
            if (auto *Inner = dyn_cast<Constant>(Op.get()))
                Stack.push_back(Inner);
    }
}

} // namespace

/* A work list of the globals that may have lost their last use: first all
 * of them in list order, then those an erased global's initialiser
 * referred to. Each global is queued at most once at a time, and an
 * erased one can never be queued again: nothing refers to it. */
bool ZunoGlobalVarAlloc::removeUnusedGlobals(Module &M)
{
    std::deque<GlobalVariable *> Work;
    DenseSet<GlobalVariable *> Queued;
    for (GlobalVariable &G : M.globals()) {
        Work.push_back(&G);
        Queued.insert(&G);
    }
    bool Changed = false;
    while (!Work.empty()) {
        GlobalVariable *G = Work.front();
        Work.pop_front();
        Queued.erase(G);
        G->removeDeadConstantUsers();
        if (!G->use_empty() || zunop_kept_without_uses(*G))
            continue;
        SmallSetVector<GlobalVariable *, 8> Referenced;
        if (G->hasInitializer())
            zunop_referenced_globals(G->getInitializer(), Referenced);
        G->eraseFromParent();
        Changed = true;
        for (GlobalVariable *R : Referenced)
            if (R != G && Queued.insert(R).second)
                Work.push_back(R);
    }
    return Changed;
}

bool ZunoGlobalVarAlloc::layOutLocalMemory(Module &M)
{
    cmpbe_chunk_QCF2 *Record = kestrinModuleRecord(M);
    if (!Record || (!Record->ccom && !Record->ctsc))
        return false;

    struct Local {
        GlobalVariable *G;
        Align Alignment;
        uint64_t Offset;
    };
    SmallVector<Local, 16> Locals;
    for (GlobalVariable &G : M.globals())
        if (G.getAddressSpace() == zunop_local_space) {
            /* A variable without an alignment of its own still needs its
             * type's, or its wide elements would be misaligned. */
            const Align Alignment = G.getAlign().getValueOr(DL->getABITypeAlign(G.getValueType()));
            Locals.push_back({ &G, Alignment, 0 });
        }
    std::stable_sort(Locals.begin(), Locals.end(),
                     [](const Local &A, const Local &B) { return A.Alignment > B.Alignment; });

    /* Summed in 64 bits: the block must fit the 32-bit field and offsets. */
    uint64_t End = StartOffset;
    for (Local &L : Locals) {
        L.Offset = alignTo(End, L.Alignment);
        End = L.Offset + DL->getTypeAllocSize(L.G->getValueType()).getFixedSize();
        if (End > UINT32_MAX) {
            /* An error diagnostic: the compile's handler fails the build
             * with it. */
            M.getContext().emitError(Twine("workgroup-local variables need more than 4 GiB (\"") + L.G->getName() +
                                     "\" ends at byte " + Twine(End) + ")");
            return false;
        }
    }

    Type *I32 = Type::getInt32Ty(M.getContext());
    for (const Local &L : Locals) {
        Constant *Address = ConstantExpr::getIntToPtr(ConstantInt::get(I32, L.Offset), L.G->getType());
        L.G->replaceAllUsesWith(Address);
        L.G->eraseFromParent();
    }
    const uint32_t Size = End == StartOffset ? 0 : uint32_t(End);
    if (Record->ctsc)
        Record->ctsc->workgroup_local_size = Size;
    else
        Record->ccom->kern.workgroup_local_size = Size;
    return true;
}

bool ZunoGlobalVarAlloc::runOnModule(Module &M)
{
    DL = &M.getDataLayout();
    const cmpbe_chunk_QCF2 *Record = kestrinModuleRecord(M);
    StartOffset = !Record || !kestrinModuleHasStage(Record) || kestrinIsKernelModule(M) ? 1 : 0;
    const bool Removed = removeUnusedGlobals(M);
    const bool LaidOut = layOutLocalMemory(M);
    return Removed || LaidOut;
}

ModulePass *llvm::createZunoGlobalVarAllocPass()
{
    return new ZunoGlobalVarAlloc();
}
