/* The per-function record of the back end: the shader kind of a function,
 * read from the vendor records the compiler bridges attach to the module
 * and the function, and the values the lowering, the register info and the
 * frame lowering share. */
#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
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

KestrinModuleStage llvm::kestrinModuleStageIndex(const cmpbe_chunk_QCF2 *record)
{
    if (!record)
        return KestrinStageNone;
    if (record->ccom)
        return KestrinStageCompute;
    if (record->cfra)
        return KestrinStageFragment;
    if (record->cver)
        return KestrinStageVertex;
    if (record->ctsc)
        return KestrinStageTessControl;
    if (record->ctse)
        return KestrinStageTessEvaluation;
    if (record->cgeo)
        return KestrinStageGeometry;
    if (record->cble)
        return KestrinStageBlend;
    return KestrinStageNone;
}

KestrinShaderKind KestrinMachineFunctionInfo::classify(const Function &F)
{
    const Module &M = *F.getParent();
    const cmpbe_chunk_QCF2 *module_record = kestrinModuleRecord(M);
    if (!module_record)
        return kestrinp_kind_by_name(F);
    if (const cmpbe_chunk_EBIN *record = kestrinFunctionRecord(F)) {
        if (record->fnmd && record->fnmd->is_other_function)
            return KestrinKindCallable;
        if (record->fnmd && record->fnmd->is_vertex_piece)
            return KestrinKindVertexPiece;
    }
    /* Kernels of the OpenCL compiler (and its stage 5). */
    if (kestrinIsKernelModule(M))
        return KestrinKindStage3or5Entry;
    switch (kestrinModuleStageIndex(module_record)) {
    case KestrinStageVertex:
        return KestrinKindVertex;
    case KestrinStageFragment:
        return KestrinKindFragment;
    case KestrinStageBlend:
        return KestrinKindBlend;
    case KestrinStageCompute:
        return KestrinKindCompute;
    case KestrinStageTessControl:
        return KestrinKindTessControl;
    case KestrinStageTessEvaluation:
        return KestrinKindTessEvaluation;
    case KestrinStageGeometry:
        return KestrinKindGeometry;
    case KestrinStageNone:
        break;
    }
    return kestrinp_kind_by_name(F);
}

KestrinMachineFunctionInfo::KestrinMachineFunctionInfo(MachineFunction &MF)
    : MF(MF), Kind(classify(MF.getFunction())), M(MF.getFunction().getParent()),
      ModuleContext(kestrinContextPool(M->getContext())), ModuleRecord(kestrinModuleRecord(*M)),
      F(&MF.getFunction()), FunctionContext(kestrinContextPool(F->getContext())),
      FunctionRecord(kestrinFunctionRecord(*F)),
      PointerSize(MF.getSubtarget<KestrinSubtarget>().hasPointers32() ? 4 : 8),
      ReducedRegisterFile(MF.getSubtarget<KestrinSubtarget>().hasNumregsvsnumthreads() &&
                          (Kind == KestrinKindBlend || Kind == KestrinKindCallable))
{
    if (!ReducedRegisterFile && MF.getSubtarget<KestrinSubtarget>().hasNumregsvsnumthreads() &&
        F->getFnAttribute(KestrinRegisterFileAttr).getValueAsString() == "reduced") {
        ReducedRegisterFile = 1;
        ReducedFileTrial = true;
    }
    MF.setDelegate(this);
}

KestrinMachineFunctionInfo::~KestrinMachineFunctionInfo()
{
    MF.resetDelegate(this);
}

void llvm::kestrinCopyInstrExtra(const MachineInstr &From, const MachineInstr &To)
{
    KestrinMachineFunctionInfo &info = *const_cast<MachineFunction *>(From.getMF())->getInfo<KestrinMachineFunctionInfo>();
    if (const KestrinInstrExtra *extra = info.findInstrExtra(From)) {
        const KestrinInstrExtra copy = *extra;
        info.instrExtra(To) = copy;
    }
}

void KestrinMachineFunctionInfo::copyStateFrom(const KestrinMachineFunctionInfo &Source)
{
    Kind = Source.Kind;
    Variadic = Source.Variadic;
    VariadicStackOffset = Source.VariadicStackOffset;
    FrameRegSaveSlot = Source.FrameRegSaveSlot;
    FrameOffset = Source.FrameOffset;
    PointerSize = Source.PointerSize;
    UsedRoles = Source.UsedRoles;
    ReducedRegisterFile = Source.ReducedRegisterFile;
    ReducedFileTrial = false;
}

uint8_t KestrinMachineFunctionInfo::getCommonRecordFlag() const
{
    return ModuleRecord && ModuleRecord->momd ? ModuleRecord->momd->ble_preserve_registers : 0;
}

namespace {

/* A fixed location of the GPU's own memories (attributes, tiles, blend
 * state, varyings) that no IR pointer names. Whether two accesses to it
 * meet is the alias metadata's to say. */
class KestrinTaggedMemory final : public PseudoSourceValue {
public:
    KestrinTaggedMemory(unsigned Kind, const TargetInstrInfo &TII) : PseudoSourceValue(Kind, TII) {}
    bool isConstant(const MachineFrameInfo *) const override { return false; }
    bool isAliased(const MachineFrameInfo *) const override { return true; }
    bool mayAlias(const MachineFrameInfo *) const override { return true; }

private:
    void printCustom(raw_ostream &O) const override
    {
        O << (kind() == PseudoSourceValue::TargetCustom + 1 ? "kestrin-tagged-memory" : "kestrin-untagged-memory");
    }
};

} // namespace

const PseudoSourceValue *KestrinMachineFunctionInfo::getTaggedMemoryValue(bool WithAliasInfo) const
{
    std::unique_ptr<PseudoSourceValue> &slot = TaggedMemory[WithAliasInfo ? 0 : 1];
    if (!slot)
        slot = std::make_unique<KestrinTaggedMemory>(PseudoSourceValue::TargetCustom + (WithAliasInfo ? 1 : 2),
                                                     *MF.getSubtarget().getInstrInfo());
    return slot.get();
}

bool llvm::kestrinIsShaderKind2(MachineFunction &MF)
{
    return MF.getInfo<KestrinMachineFunctionInfo>()->getShaderKind() == KestrinKindFragment;
}

bool llvm::kestrinFunctionListHasBit8(const Function &F)
{
    const cmpbe_chunk_EBIN *record = kestrinFunctionRecord(F);
    if (!record || !record->fnmd)
        return false;
    for (uint32_t i = 0; i < record->fnmd->nof_tvar; ++i)
        if (record->fnmd->tvar[i] & (1u << 8))
            return true;
    return false;
}
