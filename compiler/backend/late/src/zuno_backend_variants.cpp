/* The shader-variant passes: requests, cloning of a function's IR and
 * machine code, in-place conversion and the bookkeeping in the function
 * record; the no-alpha-test variant and the four partial vertex shaders. */
#include <string.h>

#include <llvm/ADT/PostOrderIterator.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/MachineConstantPool.h>
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineJumpTableInfo.h>
#include <llvm/CodeGen/MachineMemOperand.h>
#include <llvm/CodeGen/MachineModuleInfo.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/PseudoSourceValue.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/InlineAsm.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>
#include <llvm/Transforms/Utils/Cloning.h>
#include <llvm/Transforms/Utils/ValueMapper.h>

#include "compiler/backend/late/zuno_backend_variants.h"
#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/llvmext/zuno_backend_context.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

// Derives specialised shader variants from functions that are already machine code. runWith reads
// the requested variant masks from the function record, splits them into those this pass serves
// and those that stay with the source, and then either converts the function in place or clones
// its IR, record and machine code. The pass classes steer this through hooks: one decides whether
// the variant is made, others drop or replace single instructions, and a last one completes the
// result. Dropping in the partial vertex shaders rests on a per-instruction tag looked up in a bit
// mask. The register state is reset at the start of each run, and a null variantRegs means that
// the function is edited in place and registers keep their numbers.
char KestrinNoATestVariant::ID = 0;
char KestrinLatePassThroughAttr::ID = 0;
char KestrinLateAttrShader::ID = 0;
char KestrinLatePosShader::ID = 0;
char KestrinLatePassThroughAttrAndAttribShader::ID = 0;

// The tag is what remains of VariantFlags above its low four bits, so flags of 0x35 give tag 3. An
// instruction without an extra record reads as tag 0, and bit 0 is set in each of the four drop
// masks below: an untagged instruction disappears from every partial vertex shader.
unsigned llvm::kestrinVariantTag(const MachineInstr &MI)
{
    const KestrinInstrExtra *Extra =
        const_cast<MachineFunction *>(MI.getMF())->getInfo<KestrinMachineFunctionInfo>()->findInstrExtra(MI);
    return Extra ? Extra->VariantFlags >> 4 : 0;
}

namespace {

KestrinMachineFunctionInfo &kestrinp_info(MachineFunction &MF) { return *MF.getInfo<KestrinMachineFunctionInfo>(); }

// The result can be null, so the shouldCreateVariant hooks test it before they read a field.
cmpbe_chunk_EBIN *kestrinp_record(MachineFunction &MF) { return kestrinp_info(MF).getFunctionRecord(); }

/* Stores `List` as the record's `tvar`: the array grows from the pool
 * when the list does not fit the stored one. False when the pool fails
 * (the record is then unchanged). */
bool kestrinp_store_tvar(cmpbe_chunk_EBIN &Record, mempool *Pool, ArrayRef<uint64_t> List)
{
    // Without an fnmd chunk there is nowhere to keep a list, so only an empty one counts as
    // stored.
    cmpbe_chunk_FNMD *Fnmd = Record.fnmd;
    if (!Fnmd)
        return List.empty();
    // The record knows the count in use, not the capacity. After a list of four has shrunk to two,
    // storing three takes a new array although the old one had room. A list that is no longer than
    // the stored one is written over it and cannot fail.
    if (List.size() > Fnmd->nof_tvar) {
        auto *Values = static_cast<cmpbe_chunk_FSHA_variant *>(
            Pool ? kestrin_pool_alloc(Pool, sizeof(cmpbe_chunk_FSHA_variant) * List.size()) : nullptr);
        if (!Values)
            return false;
        Fnmd->tvar = Values;
    }
    Fnmd->nof_tvar = uint32_t(List.size());
    for (size_t I = 0; I < List.size(); ++I)
        Fnmd->tvar[I] = cmpbe_chunk_FSHA_variant(List[I]);
    return true;
}

/* The pseudo source value of the clone that stands for `V` of the source. */
const PseudoSourceValue *kestrinp_map_psv(const PseudoSourceValue *V, MachineFunction &NewMF)
{
    // Pseudo source values belong to the manager of one machine function, so the clone has to ask
    // its own manager for the counterpart. Frame objects are looked up by index, which relies on
    // kestrinp_copy_frame having kept the indices equal.
    PseudoSourceValueManager &PSV = NewMF.getPSVManager();
    switch (V->kind()) {
    case PseudoSourceValue::Stack:
        return PSV.getStack();
    case PseudoSourceValue::GOT:
        return PSV.getGOT();
    case PseudoSourceValue::JumpTable:
        return PSV.getJumpTable();
    case PseudoSourceValue::ConstantPool:
        return PSV.getConstantPool();
    case PseudoSourceValue::FixedStack:
        return PSV.getFixedStack(cast<FixedStackPseudoSourceValue>(V)->getFrameIndex());
    case PseudoSourceValue::GlobalValueCallEntry:
        return PSV.getGlobalValueCallEntry(cast<GlobalValuePseudoSourceValue>(V)->getValue());
    case PseudoSourceValue::ExternalSymbolCallEntry:
        return PSV.getExternalSymbolCallEntry(cast<ExternalSymbolPseudoSourceValue>(V)->getSymbol());
    case PseudoSourceValue::TargetCustom + 1:
        return kestrinp_info(NewMF).getTaggedMemoryValue(true);
    case PseudoSourceValue::TargetCustom + 2:
        return kestrinp_info(NewMF).getTaggedMemoryValue(false);
    default:
        /* No value is an unknown location: it may alias anything. */
        return nullptr;
    }
}

/* The frame of the source, object by object and flag by flag, so that
 * every frame index of the source names the same object in the clone. */
void kestrinp_copy_frame(const MachineFrameInfo &Src, MachineFrameInfo &Dst,
                         const DenseMap<const MachineBasicBlock *, MachineBasicBlock *> &Blocks,
                         const ValueToValueMapTy &VMap)
{
    // The IR alloca behind a stack object is replaced by its copy in the cloned function. The
    // result is null when the object has no alloca or the map holds no copy of it.
    auto allocation = [&](int FI) -> const AllocaInst * {
        const AllocaInst *A = Src.getObjectAllocation(FI);
        return A ? dyn_cast_or_null<AllocaInst>(VMap.lookup(A)) : nullptr;
    };
    // LLVM hands out fixed indices downwards from -1, so walking -1, -2 and so on recreates each
    // object under its own number. The alignment is set afterwards because the creation call
    // derives one from the offset, which may differ from the source's.
    for (int FI = -1; FI >= -int(Src.getNumFixedObjects()); --FI) {
        const int New = Src.isSpillSlotObjectIndex(FI)
                            ? Dst.CreateFixedSpillStackObject(Src.getObjectSize(FI), Src.getObjectOffset(FI),
                                                              Src.isImmutableObjectIndex(FI))
                            : Dst.CreateFixedObject(Src.getObjectSize(FI), Src.getObjectOffset(FI),
                                                    Src.isImmutableObjectIndex(FI), Src.isAliasedObjectIndex(FI));
        (void)New;
        assert(New == FI && "fixed objects are created in index order");
        Dst.setObjectAlignment(FI, Src.getObjectAlign(FI));
    }
    for (int FI = 0, E = Src.getObjectIndexEnd(); FI < E; ++FI) {
        int New;
        // A dead object still occupies its index. With objects 0, 1 (dead) and 2, leaving out the
        // dead one would make object 2 of the source object 1 of the clone, and copied frame-index
        // operands would name the wrong slot. A one-byte placeholder is therefore created and
        // removed at once.
        if (Src.isDeadObjectIndex(FI)) {
            New = Dst.CreateStackObject(1, Src.getObjectAlign(FI), false);
            Dst.RemoveStackObject(New);
            continue;
        }
        if (Src.isVariableSizedObjectIndex(FI))
            New = Dst.CreateVariableSizedObject(Src.getObjectAlign(FI), allocation(FI));
        else
            New = Dst.CreateStackObject(Src.getObjectSize(FI), Src.getObjectAlign(FI), Src.isSpillSlotObjectIndex(FI),
                                        allocation(FI), Src.getStackID(FI));
        Dst.setObjectOffset(New, Src.getObjectOffset(FI));
        Dst.setObjectAlignment(New, Src.getObjectAlign(FI));
        Dst.setObjectSSPLayout(New, Src.getObjectSSPLayout(FI));
        /* Pre-allocation comes with the local-frame map below. */
        if (Src.isObjectZExt(FI))
            Dst.setObjectZExt(New, true);
        if (Src.isObjectSExt(FI))
            Dst.setObjectSExt(New, true);
    }
    Dst.setFrameAddressIsTaken(Src.isFrameAddressTaken());
    Dst.setReturnAddressIsTaken(Src.isReturnAddressTaken());
    Dst.setHasStackMap(Src.hasStackMap());
    Dst.setHasPatchPoint(Src.hasPatchPoint());
    Dst.setStackSize(Src.getStackSize());
    Dst.setOffsetAdjustment(Src.getOffsetAdjustment());
    Dst.ensureMaxAlignment(Src.getMaxAlign());
    Dst.setAdjustsStack(Src.adjustsStack());
    Dst.setHasCalls(Src.hasCalls());
    if (Src.hasStackProtectorIndex())
        Dst.setStackProtectorIndex(Src.getStackProtectorIndex());
    Dst.setFunctionContextIndex(Src.getFunctionContextIndex());
    if (Src.isMaxCallFrameSizeComputed())
        Dst.setMaxCallFrameSize(Src.getMaxCallFrameSize());
    Dst.setCVBytesOfCalleeSavedRegisters(Src.getCVBytesOfCalleeSavedRegisters());
    Dst.setCalleeSavedInfo(Src.getCalleeSavedInfo());
    Dst.setCalleeSavedInfoValid(Src.isCalleeSavedInfoValid());
    for (int I = 0, E = int(Src.getLocalFrameObjectCount()); I < E; ++I) {
        const std::pair<int, int64_t> &Local = Src.getLocalFrameObjectMap(I);
        Dst.mapLocalFrameObject(Local.first, Local.second);
    }
    Dst.setLocalFrameSize(Src.getLocalFrameSize());
    Dst.setLocalFrameMaxAlign(Src.getLocalFrameMaxAlign());
    Dst.setUseLocalStackAllocationBlock(Src.getUseLocalStackAllocationBlock());
    Dst.setHasOpaqueSPAdjustment(Src.hasOpaqueSPAdjustment());
    Dst.setHasCopyImplyingStackAdjustment(Src.hasCopyImplyingStackAdjustment());
    Dst.setHasVAStart(Src.hasVAStart());
    Dst.setHasMustTailInVarArgFunc(Src.hasMustTailInVarArgFunc());
    Dst.setHasTailCall(Src.hasTailCall());
    // The save and restore points are blocks of the source, so they go through the block map. That
    // map must be complete before the frame is copied.
    if (Src.getSavePoint())
        Dst.setSavePoint(Blocks.lookup(Src.getSavePoint()));
    if (Src.getRestorePoint())
        Dst.setRestorePoint(Blocks.lookup(Src.getRestorePoint()));
}

// Reports an error against F. Control may come back from the diagnostic handler, so callers undo
// their partial work themselves and return. F has to be a function that still exists, which is why
// the clone's failures are reported on the source.
void kestrinp_fail(Function &F, const Twine &Why)
{
    F.getContext().diagnose(DiagnosticInfoUnsupported(F, Twine("internal error: ") + Why));
}

} // namespace

void KestrinVariantPass::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.addRequired<MachineModuleInfoWrapperPass>();
}

// Physical registers, and all registers during an in-place conversion, come back unchanged.
// Otherwise the first request creates a register of the same class, or a generic one of the same
// type, and later requests return it. Definitions and uses therefore agree whichever is copied
// first, as with a PHI that reads a value from a loop's back edge.
Register KestrinVariantPass::mapVirtualReg(Register Reg)
{
    if (!variantRegs || !Reg.isVirtual())
        return Reg;
    auto It = vregMap.find(Reg);
    if (It != vregMap.end())
        return It->second;
    Register New;
    if (const TargetRegisterClass *RC = sourceRegs->getRegClassOrNull(Reg))
        New = variantRegs->createVirtualRegister(RC);
    else
        New = variantRegs->createGenericVirtualRegister(sourceRegs->getType(Reg));
    vregMap[Reg] = New;
    return New;
}

bool KestrinVariantPass::runOnFunction(Function &F)
{
    return runWith(F, getAnalysis<MachineModuleInfoWrapperPass>().getMMI());
}

bool KestrinVariantPass::runWith(Function &F, MachineModuleInfo &MMI)
{
    MachineFunction *MF = MMI.getMachineFunction(F);
    if (!MF)
        return false;
    // This state belongs to one run. Virtual register numbers repeat from function to function, so
    // a map left over from the previous function would send registers to unrelated ones.
    // variantRegs stays null unless a clone is made.
    registerInfo = MF->getSubtarget().getRegisterInfo();
    sourceRegs = &MF->getRegInfo();
    variantRegs = nullptr;
    vregMap.clear();

    KestrinMachineFunctionInfo &Info = kestrinp_info(*MF);
    cmpbe_chunk_EBIN *Record = Info.getFunctionRecord();
    // A function that already carries any of this pass's bits is left alone. This also stops a
    // clone, which stands right after its source in the module, from being processed again when
    // the walk reaches it.
    if (Record && (Record->fsha.variant & variantMask))
        return false;
    SmallVector<uint64_t, 8> All, Keep, Variant;
    if (Record && Record->fnmd && Record->fnmd->tvar)
        for (uint32_t I = 0; I < Record->fnmd->nof_tvar; ++I)
            All.push_back(Record->fnmd->tvar[I]);
    // A request goes to the variant only if it contains every bit of variantMask. With a mask of
    // 0b100, the requests 0b000, 0b100 and 0b110 split into Keep {0b000} and Variant {0b100,
    // 0b110}. With a mask of 0b110, the request 0b100 stays in Keep because one bit is missing.
    for (uint64_t M : All)
        (variantMask & ~M ? Keep : Variant).push_back(M);
    // Variant can only be filled from a stored list, so below this line Record, its fnmd and its
    // tvar are known to be non-null.
    if (Variant.empty())
        return false;

    // When the variant is declined, a single-bit mask is taken out of the requests: for 0b100, the
    // list {0b000, 0b100, 0b110} becomes {0b000, 0b010}. The request equal to the mask goes away,
    // and the others are then served without that bit. A mask of several bits leaves the list as
    // it was. The machine code is unchanged either way, hence the false result.
    if (!shouldCreateVariant(*MF)) {
        if (!isPowerOf2_64(variantMask))
            return false;
        SmallVector<uint64_t, 8> Left;
        for (uint64_t M : All)
            if (M != variantMask)
                Left.push_back(M & ~variantMask);
        kestrinp_store_tvar(*Record, Info.getFunctionContext(), Left); /* never longer */
        return false;
    }
    // No request needs the unmodified function any more, so it becomes the variant itself and no
    // clone is made. Its request list already holds exactly the variant's requests and needs no
    // rewrite. The variant bits are set before finishVariant runs, here as well as for a clone.
    if (Keep.empty()) {
        convertFunctionInPlace(MMI, F);
        Record->fsha.variant |= cmpbe_chunk_FSHA_variant(variantMask);
        finishVariant(*MF);
        return true;
    }
    // The source's request list is divided only after the clone exists. If cloning fails, the
    // source still lists all its requests.
    MachineFunction *NewMF = cloneFunctionForVariant(*F.getParent(), MMI, F);
    if (!NewMF)
        return false;
    cmpbe_chunk_EBIN *NewRecord = kestrinp_record(*NewMF);
    NewRecord->fsha.variant |= cmpbe_chunk_FSHA_variant(variantMask);
    /* The clone's list is a copy of the whole source list: both fit. */
    kestrinp_store_tvar(*NewRecord, Info.getFunctionContext(), Variant);
    kestrinp_store_tvar(*Record, Info.getFunctionContext(), Keep);
    finishVariant(*NewMF);
    return true;
}

MachineFunction *KestrinVariantPass::convertFunctionInPlace(MachineModuleInfo &MMI, Function &F)
{
    MachineFunction &MF = *MMI.getMachineFunction(F);
    F.setName(F.getName() + getVariantSuffix());
    for (MachineBasicBlock &MBB : MF)
        for (MachineBasicBlock::iterator I = MBB.begin(), E = MBB.end(); I != E;) {
            // The successor is taken before anything changes, because the current instruction may
            // be erased. It is also the insertion point for a replacement, which thus lands
            // between the old instruction and Next and is not visited again by this loop.
            MachineBasicBlock::iterator Next = std::next(I);
            if (shouldDropInstr(*I) || replaceInstr(*I, MBB, Next))
                MBB.erase(I);
            I = Next;
        }
    return &MF;
}

// Builds the variant in dependent steps: IR function and record, empty machine blocks, frame,
// constant pool and jump tables, live-in registers, then the instructions. It relies on runWith
// having set sourceRegs and cleared vregMap. On failure the new function is removed from the
// module and null is returned; on success variantRegs keeps pointing at the clone's registers.
MachineFunction *KestrinVariantPass::cloneFunctionForVariant(Module &M, MachineModuleInfo &MMI, Function &F)
{
    MachineFunction &SrcMF = *MMI.getMachineFunction(F);
    KestrinMachineFunctionInfo &SrcInfo = kestrinp_info(SrcMF);

    /* The IR and the record first: a clone whose record cannot be made
     * is taken out again before anything names it. */
    ValueToValueMapTy VMap;
    Function *NewF = CloneFunction(&F, VMap);
    // CloneFunction appends the copy to the end of the module; it is moved to stand directly
    // behind its source.
    NewF->removeFromParent();
    M.getFunctionList().insertAfter(F.getIterator(), NewF);
    const char *Suffix = getVariantSuffix();
    NewF->setName(F.getName() + (Suffix ? Suffix : ""));
    NewF->removeFnAttr(KestrinRegisterFileAttr);
    cmpbe_chunk_EBIN *NewRecord = nullptr;
    // At this stage the clone has no machine function yet, so erasing the IR function undoes
    // everything that was added to the module.
    if (!KestrinFunctionMetadata::copyTo(F, *NewF, M) || !(NewRecord = kestrinGetOrCreateFunctionRecord(*NewF))) {
        NewF->eraseFromParent();
        kestrinp_fail(F, Twine("the record of the variant \"") + (Suffix ? Suffix : "") + "\" cannot be made");
        return nullptr;
    }
    const size_t SuffixLength = Suffix ? strlen(Suffix) : 0;
    // The record keeps a pointer to the suffix, so the bytes are copied into the context's pool.
    // They carry no terminator, and the size field gives their length. An empty or null suffix is
    // stored as a null pointer with size 0.
    uint8_t *Name = static_cast<uint8_t *>(
        SuffixLength ? kestrin_pool_alloc(kestrinContextPool(NewF->getContext()), SuffixLength) : nullptr);
    if (SuffixLength && !Name) {
        NewF->eraseFromParent();
        kestrinp_fail(F, Twine("the record of the variant \"") + Suffix + "\" cannot be made");
        return nullptr;
    }
    if (Name)
        memcpy(Name, Suffix, SuffixLength);
    NewRecord->fnmd->late_codegen.data = Name;
    NewRecord->fnmd->late_codegen.size = uint32_t(SuffixLength);

    MachineFunction &NewMF = MMI.getOrCreateMachineFunction(*NewF);
    variantRegs = &NewMF.getRegInfo();
    KestrinMachineFunctionInfo &NewInfo = kestrinp_info(NewMF);
    NewInfo.copyStateFrom(SrcInfo);

    DenseMap<const MachineBasicBlock *, MachineBasicBlock *> Blocks;
    // All blocks are created before any is filled, since branches, jump tables, successors and the
    // frame's save points may refer to blocks that come later. They are appended in the source's
    // layout order, which the different order of filling below does not disturb.
    for (MachineBasicBlock &B : SrcMF) {
        const BasicBlock *IRBlock = B.getBasicBlock();
        const BasicBlock *NewIRBlock = IRBlock ? dyn_cast_or_null<BasicBlock>(VMap.lookup(IRBlock)) : nullptr;
        MachineBasicBlock *NB = NewMF.CreateMachineBasicBlock(NewIRBlock);
        NewMF.push_back(NB);
        Blocks[&B] = NB;
    }
    kestrinp_copy_frame(SrcMF.getFrameInfo(), NewMF.getFrameInfo(), Blocks, VMap);

    /* Constant pools and jump tables by index, so that their operands
     * stay valid. */
    for (const MachineConstantPoolEntry &E : SrcMF.getConstantPool()->getConstants()) {
        // A target entry holds no plain IR constant, so reading ConstVal from it would be invalid.
        // By now the clone has a machine function, which is deleted before the IR function it
        // belongs to. variantRegs is cleared as it would point into the deleted one.
        if (E.isMachineConstantPoolEntry()) {
            kestrinp_fail(F, "a variant cannot copy a target constant-pool entry");
            MMI.deleteMachineFunctionFor(*NewF);
            NewF->eraseFromParent();
            variantRegs = nullptr;
            return nullptr;
        }
        NewMF.getConstantPool()->getConstantPoolIndex(E.Val.ConstVal, E.getAlign());
    }
    if (const MachineJumpTableInfo *JTI = SrcMF.getJumpTableInfo()) {
        MachineJumpTableInfo *NewJTI = NewMF.getOrCreateJumpTableInfo(JTI->getEntryKind());
        for (const MachineJumpTableEntry &E : JTI->getJumpTables()) {
            std::vector<MachineBasicBlock *> Targets;
            for (MachineBasicBlock *T : E.MBBs)
                Targets.push_back(Blocks.lookup(T));
            NewJTI->createJumpTableIndex(Targets);
        }
    }

    // Mapping the live-in registers here enters them in vregMap, so that the instructions copied
    // later use the same new registers. A physical live-in without a virtual register is passed on
    // with an empty one.
    for (const auto &LiveIn : sourceRegs->liveins())
        variantRegs->addLiveIn(LiveIn.first, LiveIn.second ? mapVirtualReg(LiveIn.second) : Register());

    // Memory operands are allocated by the machine function that owns them, so each is rebuilt in
    // the clone with the same flags, size, alignment, alias data and atomic orderings. Only the
    // location is translated; a global is shared by both functions and stays the same.
    auto copyMemOperands = [&](const MachineInstr &I, MachineInstr &N) {
        SmallVector<MachineMemOperand *, 2> Ops;
        for (const MachineMemOperand *MMO : I.memoperands()) {
            MachinePointerInfo PI = MMO->getPointerInfo();
            if (const PseudoSourceValue *PSV = PI.V.dyn_cast<const PseudoSourceValue *>())
                PI.V = kestrinp_map_psv(PSV, NewMF);
            else if (const Value *V = PI.V.dyn_cast<const Value *>())
                /* The clone's own IR value, so that alias queries of the
                 * clone never meet the source's IR. */
                if (const Value *Mapped = VMap.lookup(V))
                    PI.V = Mapped;
            Ops.push_back(NewMF.getMachineMemOperand(PI, MMO->getFlags(), MMO->getSize(), MMO->getBaseAlign(),
                                                     MMO->getAAInfo(), MMO->getRanges(), MMO->getSyncScopeID(),
                                                     MMO->getSuccessOrdering(), MMO->getFailureOrdering()));
        }
        N.setMemRefs(NewMF, Ops);
    };

    // Only blocks reachable from the entry are visited. An unreachable block exists in the clone
    // but receives no instructions, successors or live-ins.
    ReversePostOrderTraversal<MachineFunction *> RPOT(&SrcMF);
    for (MachineBasicBlock *B : RPOT) {
        MachineBasicBlock &NB = *Blocks.lookup(B);
        for (const MachineInstr &I : B->instrs()) {
            // instrs() also steps into bundles. Their headers are skipped and the members are
            // tested and copied one by one, so the clone holds a flat instruction list.
            if (I.isBundle() || shouldDropInstr(I))
                continue;
            // A replacement is appended to the block, so it is the last instruction when the
            // memory operands of the original are attached. The check for an empty block covers a
            // hook that reports success without inserting anything.
            if (replaceInstr(I, NB, NB.end())) {
                if (!NB.empty())
                    copyMemOperands(I, NB.back());
                continue;
            }
            /* Without the descriptor's implicit operands: the source's
             * operands, copied in order, hold them already. */
            MachineInstr *N = NewMF.CreateMachineInstr(I.getDesc(), I.getDebugLoc(), true);
            NB.push_back(N);
            MachineInstrBuilder MIB(NewMF, N);
            for (const MachineOperand &MO : I.operands()) {
                if (MO.isMBB()) {
                    MIB.addMBB(Blocks.lookup(MO.getMBB()), MO.getTargetFlags());
                } else if (MO.isReg()) {
                    // The operand is rebuilt rather than copied because its register number has to
                    // be mapped and its ties must not come along. addOperand restores the ties the
                    // descriptor demands, and the loop below adds the rest. Constant-pool,
                    // jump-table and frame operands take the plain copy further down, since their
                    // indices are equal in both functions.
                    MachineOperand Copy = MachineOperand::CreateReg(
                        mapVirtualReg(MO.getReg()), MO.isDef(), MO.isImplicit(), MO.isKill(), MO.isDead(),
                        MO.isUndef(), MO.isEarlyClobber(), MO.getSubReg(), MO.isDebug(), MO.isInternalRead(),
                        MO.isRenamable());
                    N->addOperand(NewMF, Copy);
                } else {
                    N->addOperand(NewMF, MO);
                }
            }
            /* Ties the descriptor does not give (implicit or inline-asm
             * operands). */
            for (unsigned Op = 0, E = I.getNumOperands(); Op < E; ++Op) {
                // Each pair is handled once, from its use. Operands that addOperand has already
                // tied are passed over, because LLVM does not accept a second tie on them.
                const MachineOperand &MO = I.getOperand(Op);
                if (MO.isReg() && MO.isTied() && MO.isUse() && !N->getOperand(Op).isTied())
                    N->tieOperands(I.findTiedOperandIdx(Op), Op);
            }
            // The links to bundle neighbours are left out, as the copy stands alone in its block.
            N->setFlags(I.getFlags() & ~(MachineInstr::BundledPred | MachineInstr::BundledSucc));
            copyMemOperands(I, *N);
            // Extra records are kept per instruction, so the copy needs its own. Without it the
            // copy's tag would read as 0, and a later partial vertex shader pass run on the clone
            // would drop it.
            if (const KestrinInstrExtra *Extra = SrcInfo.findInstrExtra(I))
                NewInfo.instrExtra(*N) = *Extra;
        }
        for (MachineBasicBlock *S : B->successors())
            NB.addSuccessorWithoutProb(Blocks.lookup(S));
        for (const MachineBasicBlock::RegisterMaskPair &LI : B->liveins())
            NB.addLiveIn(LI.PhysReg, LI.LaneMask);
    }

    // The reserved registers are frozen and the properties taken over last, once the clone has its
    // complete body.
    variantRegs->freezeReservedRegs(NewMF);
    NewMF.getProperties().set(SrcMF.getProperties());
    return &NewMF;
}

/* ---- the no-alpha-test variant ------------------------------------------ */

namespace {

/* The message type of an instruction: the low five bits of its message
 * descriptor; 16 (none) for an instruction that sends no message. */
unsigned kestrinp_message_type(const MachineInstr &MI)
{
    // The value for "no message" must not be 0, because 0 is the type that the no-alpha-test
    // variant drops. With 0, it would lose every instruction that sends nothing.
    const kestrin_isa_message *M = kestrinGetMessageDescriptor(MI.getOpcode());
    return M ? M->Byte0 & 0x1F : 16;
}

constexpr unsigned kestrinp_atest_message = 0;
constexpr unsigned kestrinp_blend_message = 2;

} // namespace

// Accepts only short functions: 32 instructions pass and a 33rd declines the variant, counted over
// all blocks with a bundle as one. A discard, an FMA_AND_SMASK or a second blend also declines it.
// Every test can only refuse, so the direction of the walk does not affect the answer. After a
// refusal runWith adjusts the request list.
bool KestrinNoATestVariant::shouldCreateVariant(MachineFunction &MF)
{
    unsigned Count = 0, Blends = 0;
    for (MachineBasicBlock &MBB : reverse(MF))
        for (MachineInstr &MI : reverse(MBB)) {
            if (++Count > 32)
                return false;
            if (MI.getOpcode() == Kestrin::ADD_DISCARD_f32 || MI.getOpcode() == Kestrin::FMA_AND_SMASK)
                return false;
            if (kestrinp_message_type(MI) == kestrinp_blend_message && ++Blends > 1)
                return false;
        }
    return true;
}

bool KestrinNoATestVariant::shouldDropInstr(const MachineInstr &MI) const
{
    return kestrinp_message_type(MI) == kestrinp_atest_message;
}

/* ---- the partial vertex shaders ----------------------------------------- */

namespace {

/* Bit v of each mask: whether the variant drops an instruction of tag v
 * (tags 8 to 15 are always kept). */
constexpr uint8_t kestrinp_drop_epta = 0b00100011;     /* 0, 1, 5 */
constexpr uint8_t kestrinp_drop_attribute = 0b01001001; /* 0, 3, 6 */
constexpr uint8_t kestrinp_drop_position = 0b01100101;  /* 0, 2, 5, 6 */
// The union of the pass-through and attribute masks plus tag 4, which no other mask drops. Only
// tags 2 and 7 survive below 8.
constexpr uint8_t kestrinp_drop_both = 0b01111011;      /* 0, 1, 3, 4, 5, 6 */

bool kestrinp_drops(uint8_t Mask, const MachineInstr &MI)
{
    // The mask is shifted so that the tag's bit becomes the lowest. For the mask 0b00100011, tag 5
    // leaves 1 and is dropped, while tag 2 leaves 0b1000, whose low bit is 0, and is kept.
    const unsigned V = kestrinVariantTag(MI);
    return V < 8 && ((Mask >> V) & 1);
}

/* The instructions the rules walk: bundle level, end-of-shader markers
 * left out. */
template <typename Fn> void kestrinp_walk(MachineFunction &MF, Fn &&Visit)
{
    for (MachineBasicBlock &MBB : MF)
        for (MachineInstr &MI : MBB)
            if (MI.getOpcode() != Kestrin::C_EOS)
                Visit(MI);
}

// True for a record that has epta entries and is not already a position variant.
// KestrinLatePosShader refuses epta variants in turn, so the two kinds are not combined, whichever
// pass runs first.
bool kestrinp_has_epta(MachineFunction &MF)
{
    const cmpbe_chunk_EBIN *Record = kestrinp_record(MF);
    return Record && Record->nof_epta != 0 && !(Record->fsha.variant & KestrinPositionVariant);
}

} // namespace

bool KestrinLatePassThroughAttr::shouldCreateVariant(MachineFunction &MF) { return kestrinp_has_epta(MF); }

bool KestrinLatePassThroughAttr::shouldDropInstr(const MachineInstr &MI) const
{
    return kestrinp_drops(kestrinp_drop_epta, MI);
}

bool KestrinLatePassThroughAttrAndAttribShader::shouldCreateVariant(MachineFunction &MF)
{
    if (!kestrinp_has_epta(MF))
        return false;
    // Tag 4 is the only thing this variant drops beyond what the pass-through and attribute
    // variants drop between them, so it is made only if such an instruction is present.
    bool Found = false;
    kestrinp_walk(MF, [&](MachineInstr &MI) { Found |= kestrinVariantTag(MI) == 4; });
    return Found;
}

bool KestrinLatePassThroughAttrAndAttribShader::shouldDropInstr(const MachineInstr &MI) const
{
    return kestrinp_drops(kestrinp_drop_both, MI);
}

bool KestrinLateAttrShader::shouldCreateVariant(MachineFunction &MF)
{
    // Both conditions are needed. If nothing is dropped, the variant would equal its source; if no
    // kept instruction stores, calls or has another side effect, it would do no work. Dropped
    // instructions return early and so do not count as effects.
    bool DropsSome = false, KeepsEffect = false;
    kestrinp_walk(MF, [&](MachineInstr &MI) {
        if (kestrinp_drops(kestrinp_drop_attribute, MI)) {
            DropsSome = true;
            return;
        }
        bool InlineStore = false;
        // Inline assembly declares its memory writes in its extra-info operand, so a store inside
        // it is read from there.
        if (MI.isInlineAsm()) {
            const unsigned ExtraInfo = unsigned(MI.getOperand(InlineAsm::MIOp_ExtraInfo).getImm());
            InlineStore = (ExtraInfo & InlineAsm::Extra_MayStore) != 0;
        }
        KeepsEffect |= MI.mayStore() || InlineStore || MI.hasUnmodeledSideEffects() || MI.isCall();
    });
    return DropsSome && KeepsEffect;
}

bool KestrinLateAttrShader::shouldDropInstr(const MachineInstr &MI) const
{
    return kestrinp_drops(kestrinp_drop_attribute, MI);
}

bool KestrinLatePosShader::shouldCreateVariant(MachineFunction &MF)
{
    const cmpbe_chunk_EBIN *Record = kestrinp_record(MF);
    if (Record && (Record->fsha.variant & KestrinEptaVariant))
        return false;
    bool Ok = true;
    kestrinp_walk(MF, [&](MachineInstr &MI) {
        /* Every output store must be one the position variant drops or
         * keeps as a position store. */
        static constexpr uint8_t Allowed = 0b01101101; /* 0, 2, 3, 5, 6 */
        // The allowed tags are the position mask's dropped tags 0, 2, 5 and 6 plus tag 3, which
        // survives as the position store. A single output store tagged 1, 4, 7 or 8 and above
        // would remain in the variant without being a position store, so it declines the whole
        // variant.
        const unsigned V = kestrinVariantTag(MI);
        if (kestrinIsStoreConvertCO(MI) && (V >= 8 || !((Allowed >> V) & 1)))
            Ok = false;
    });
    return Ok;
}

// The condition below has to stay the same as the one at the top of replaceInstr: the replaced
// instructions read registers that are filled only if features 7 and 8 are recorded here.
void KestrinLatePosShader::finishVariant(MachineFunction &MF)
{
    /* GPUs with malloced indices need no bits; those with message preload
     * descriptors have no descriptor bits for them (the container would
     * refuse the entry). */
    const KestrinSubtarget &ST = MF.getSubtarget<KestrinSubtarget>();
    if (ST.hasMallocedidvs() || ST.hasMessagepreloaddescriptor())
        return;
    Function &F = MF.getFunction();
    if (!KestrinFunctionMetadata::getOrCreate(F, 7) || !KestrinFunctionMetadata::getOrCreate(F, 8))
        kestrinp_fail(F, "the position variant's features cannot be recorded");
}

bool KestrinLatePosShader::shouldDropInstr(const MachineInstr &MI) const
{
    return kestrinp_drops(kestrinp_drop_position, MI);
}

// Puts a form that reads the vertex and instance registers in front of Pos and returns true, upon
// which the caller leaves out or erases the original. All checks come before the new instruction
// is built, so a false result means that nothing was inserted and the original is to be kept.
bool KestrinLatePosShader::replaceInstr(const MachineInstr &I, MachineBasicBlock &B, MachineBasicBlock::iterator Pos)
{
    MachineFunction &MF = *B.getParent();
    const KestrinSubtarget &ST = MF.getSubtarget<KestrinSubtarget>();
    /* R58 and R59 hold the vertex only where the variant's feature bits 7
     * and 8 reach its preload descriptor (finishVariant): not on GPUs with
     * malloced indices or with message preload descriptors. */
    if (ST.hasMallocedidvs() || ST.hasMessagepreloaddescriptor())
        return false;
    unsigned Opcode;
    switch (I.getOpcode()) {
    case Kestrin::ADD_ST_CVT_CO_i128: Opcode = Kestrin::ADD_ST_CVT_CO_R58R59_i128; break;
    case Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT: Opcode = Kestrin::FMA_VIEWPORT_TRANSFORM_R58R59; break;
    case Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_W1: Opcode = Kestrin::FMA_VIEWPORT_TRANSFORM_R58R59_W1; break;
    case Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_Z0W1: Opcode = Kestrin::FMA_VIEWPORT_TRANSFORM_R58R59_Z0W1; break;
    default: return false;
    }
    // The converting store needs no further feature, while the viewport transforms are replaced
    // only where the subtarget has the position variant epilogue.
    const bool Store = Opcode == Kestrin::ADD_ST_CVT_CO_R58R59_i128;
    if (!Store && !ST.hasPositionvariantepilogue())
        return false;
    const MachineOperand *Value = kestrinSlotOperand(I, 3);
    if (!Value)
        return false;
    const KestrinRegisterInfo &TRI = *ST.getRegisterInfo();
    // A role without a register gives 0 on this target, and the instruction then keeps its
    // original form.
    const MCRegister Vertex = TRI.getSpecialReg(KestrinRole11), Instance = TRI.getSpecialReg(KestrinRole10);
    if (!Vertex || !Instance)
        return false;
    /* A slot the source lacks (a two-source store has no slots 11 and
     * 12) is an empty modifier list. */
    auto slot = [&](unsigned Slot) {
        const MachineOperand *MO = kestrinSlotOperand(I, Slot);
        return MO ? *MO : MachineOperand::CreateImm(0);
    };
    MachineInstrBuilder N = BuildMI(B, Pos, I.getDebugLoc(), MF.getSubtarget().getInstrInfo()->get(Opcode));
    // The value goes through mapVirtualReg because a clone numbers its registers separately;
    // during an in-place conversion the same call returns the register unchanged.
    if (Value->isReg())
        N.addReg(mapVirtualReg(Value->getReg()), 0, Value->getSubReg());
    else
        N.add(*Value);
    N.add(slot(9));
    // Operands are added in the order the new opcode expects. The store names both registers
    // explicitly, each followed by its modifiers. The transforms have no operand for them, so they
    // are added as implicit uses; otherwise liveness would not see that the instruction reads
    // them.
    if (Store) {
        N.addReg(Vertex).add(slot(10)).addReg(Instance).add(slot(11));
        N.addImm(ST.hasPixelformatdescriptorV7() ? 0x105E000 : 0x105E688).add(slot(12));
    }
    N.add(slot(15));
    if (!Store)
        N.addReg(Vertex, RegState::Implicit).addReg(Instance, RegState::Implicit);
    // Nothing in the function defines the two registers, so their values must arrive at the entry
    // block. The test keeps a second replaced instruction from listing them again.
    MachineBasicBlock &Entry = MF.front();
    for (MCRegister R : { Vertex, Instance })
        if (!Entry.isLiveIn(R))
            Entry.addLiveIn(R);
    return true;
}
