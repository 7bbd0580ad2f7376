/* The per-function record of the back end: the shader kind of a function,
 * read from the vendor records the compiler bridges attach to the module
 * and the function, and the values the lowering, the register info and the
 * frame lowering share. */
#include "compiler/backend/target/src/zuno_backend_target_priv.h"

using namespace llvm;

const KestrinShaderKindInfo llvm::kestrinShaderKindTable[KestrinShaderKindCount] = {
    /* kind, entry, argument convention, returns in registers, return node,
     * callable, stack info */
    { KestrinKindStage3or5Entry, 1, 1, 0, 0, 0, 1 },
    { KestrinKindVertex, 1, 0, 0, 0, 0, 1 },
    { KestrinKindFragment, 1, 0, 0, 0, 0, 1 },
    { KestrinKindGeometry, 1, 0, 0, 0, 0, 1 },
    { KestrinKindTessControl, 1, 0, 0, 0, 0, 1 },
    { KestrinKindTessEvaluation, 1, 0, 0, 0, 0, 1 },
    { KestrinKindCompute, 1, 0, 0, 0, 0, 1 },
    { KestrinKindEntryWithoutStage, 1, 1, 0, 0, 0, 0 },
    { KestrinKindBlend, 0, 2, 0, 1, 0, 1 },
    { KestrinKindVertexPiece, 1, 2, 1, 0, 0, 1 },
    { KestrinKindCallable, 0, 2, 1, 2, 1, 0 },
};

namespace {

/* A function of a module without stage records: an entry when its name
 * begins with "__entry". */
KestrinShaderKind kestrinp_kind_by_name(const Function &F)
{
    return F.getName().startswith("__entry") ? KestrinKindEntryWithoutStage : KestrinKindCallable;
}

} // namespace

KestrinShaderKind KestrinMachineFunctionInfo::classify(const Function &F)
{
    return kestrinp_kind_by_name(F);
}

KestrinMachineFunctionInfo::KestrinMachineFunctionInfo(MachineFunction &MF)
    : MF(MF), Kind(classify(MF.getFunction())), M(MF.getFunction().getParent()), F(&MF.getFunction()),
      PointerSize(MF.getSubtarget<KestrinSubtarget>().hasPointers32() ? 4 : 8),
      ReducedRegisterFile(MF.getSubtarget<KestrinSubtarget>().hasNumregsvsnumthreads() &&
                          (Kind == KestrinKindBlend || Kind == KestrinKindCallable))
{
}

uint8_t KestrinMachineFunctionInfo::getCommonRecordFlag() const
{
    return 0;
}

bool llvm::kestrinIsShaderKind2(MachineFunction &MF)
{
    return MF.getInfo<KestrinMachineFunctionInfo>()->getShaderKind() == KestrinKindFragment;
}

uint64_t llvm::kestrinModuleResourceFlags(const Module &)
{
    return 0;
}

bool llvm::kestrinFunctionListHasBit8(const Function &)
{
    return false;
}
