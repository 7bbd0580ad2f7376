/* The target's instruction info (see zuno_backend_instr_info.h). */
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/isel/zuno_backend_mi_builder.h"
#include "compiler/backend/sched/zuno_backend_machine_verifier.h"

#include <llvm/Analysis/ScopedNoAliasAA.h>
#include <llvm/Analysis/TypeBasedAliasAnalysis.h>
#include <llvm/CodeGen/DFAPacketizer.h>
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineMemOperand.h>
#include <llvm/CodeGen/ScheduleHazardRecognizer.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/InlineAsm.h>

#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/src/zuno_backend_target_priv.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_fields.h"

#define GET_INSTRINFO_CTOR_DTOR
#include "compiler/backend/target/KestrinGenInstrInfo.inc"

using namespace llvm;

namespace {

/* The 32-bit registers of a register, lowest first. */
SmallVector<MCRegister, 8> kestrinp_elements(const TargetRegisterInfo &TRI, MCRegister Reg)
{
    SmallVector<MCRegister, 8> out;
    if (Kestrin::GPRegsRegClass.contains(Reg)) {
        out.push_back(Reg);
        return out;
    }
    for (MCSubRegIterator it(Reg, &TRI); it.isValid(); ++it)
        if (Kestrin::GPRegsRegClass.contains(*it))
            out.push_back(*it);
    llvm::sort(out);
    return out;
}

/* The last non-debug instruction of a block, or end. */
MachineBasicBlock::iterator kestrinp_last(MachineBasicBlock &MBB)
{
    MachineBasicBlock::iterator it = MBB.getLastNonDebugInstr();
    return it;
}

MachineBasicBlock *kestrinp_first_block_operand(const MachineInstr &MI)
{
    for (const MachineOperand &mo : MI.operands())
        if (mo.isMBB())
            return mo.getMBB();
    return nullptr;
}

bool kestrinp_is_zero_imm(const MachineOperand *mo)
{
    return mo && mo->isImm() && mo->getImm() == 0;
}

} // namespace

KestrinInstrInfo::KestrinInstrInfo(const KestrinRegisterInfo &RI, const KestrinSubtarget &ST)
    : KestrinGenInstrInfo(Kestrin::C_CALL_SETUP_i32, Kestrin::C_CALL_DESTROY_i32), RI(RI), ST(ST)
{
}

bool KestrinInstrInfo::isReallyTriviallyReMaterializable(const MachineInstr &MI, AAResults *AA) const
{
    return (kestrinEncodeSimple(MI) & 0x1F) == 1 && MI.isDereferenceableInvariantLoad(AA);
}

namespace {

/* A plain stack access: it may load (or store); its frame index stands in
 * source slot `fi_slot`, the two slots after it hold 0, and `reg_slot` is a
 * register. Returns that register, 0 otherwise. */
unsigned kestrinp_stack_access(const MachineInstr &MI, bool load, unsigned fi_slot, unsigned reg_slot,
                               int &FrameIndex)
{
    if (MI.isInlineAsm()) {
        const int64_t extra = MI.getOperand(InlineAsm::MIOp_ExtraInfo).getImm();
        if (!(extra & (load ? InlineAsm::Extra_MayLoad : InlineAsm::Extra_MayStore)))
            return 0;
    } else if (!(load ? MI.mayLoad(MachineInstr::AnyInBundle) : MI.mayStore(MachineInstr::AnyInBundle))) {
        return 0;
    }
    const MachineOperand *fi = kestrinSlotOperand(MI, fi_slot);
    const MachineOperand *reg = kestrinSlotOperand(MI, reg_slot);
    if (!fi || !fi->isFI() || !reg || !reg->isReg())
        return 0;
    if (!kestrinp_is_zero_imm(kestrinSlotOperand(MI, fi_slot + 1)) ||
        !kestrinp_is_zero_imm(kestrinSlotOperand(MI, fi_slot + 2)))
        return 0;
    FrameIndex = fi->getIndex();
    return reg->getReg();
}

} // namespace

/* A reload: frame index in source 1, the destination in slot 1. */
unsigned KestrinInstrInfo::isLoadFromStackSlot(const MachineInstr &MI, int &FrameIndex) const
{
    return kestrinp_stack_access(MI, true, 4, 1, FrameIndex);
}

/* A spill: frame index in source 2, the stored register in source 0. */
unsigned KestrinInstrInfo::isStoreToStackSlot(const MachineInstr &MI, int &FrameIndex) const
{
    return kestrinp_stack_access(MI, false, 5, 3, FrameIndex);
}

void llvm::kestrinBranchCondFromInstr(const MachineInstr &MI, SmallVectorImpl<MachineOperand> &Cond)
{
    Cond.push_back(MachineOperand::CreateImm(MI.getOpcode()));
    for (const MachineOperand &mo : MI.explicit_operands())
        Cond.push_back(mo);
}

bool KestrinInstrInfo::analyzeBranch(MachineBasicBlock &MBB, MachineBasicBlock *&TBB, MachineBasicBlock *&FBB,
                                     SmallVectorImpl<MachineOperand> &Cond, bool) const
{
    MachineBasicBlock::iterator last = kestrinp_last(MBB);
    if (last == MBB.end())
        return MBB.succ_empty();
    MachineInstr &lastMI = *last;
    /* A bundle is one instruction here: one without a terminator among its
     * members (a spill or reload expanded into its clause instructions) ends
     * a block that falls through; a branch inside a bundle is beyond
     * analysis. */
    if (lastMI.isBundle() && lastMI.isTerminator())
        return true;
    if (lastMI.isReturn())
        return true;
    if (lastMI.isCall())
        return false;
    if (lastMI.isIndirectBranch())
        return true;
    if (!lastMI.isBranch())
        return MBB.succ_empty();

    MachineBasicBlock::iterator prevIt = last;
    MachineInstr *prev = nullptr;
    while (prevIt != MBB.begin()) {
        --prevIt;
        if (!prevIt->isDebugInstr()) {
            prev = &*prevIt;
            break;
        }
    }
    if (prev && isUnpredicatedTerminator(*prev)) {
        if (prev->isBundle() || prev->isIndirectBranch())
            return true;
        MachineBasicBlock::iterator third = prevIt;
        while (third != MBB.begin()) {
            --third;
            if (third->isDebugInstr())
                continue;
            if (isUnpredicatedTerminator(*third))
                return true;
            break;
        }
        if (lastMI.isBarrier() && prev->isBranch() && !prev->isBarrier() && !prev->isIndirectBranch()) {
            FBB = kestrinp_first_block_operand(lastMI);
            TBB = kestrinp_first_block_operand(*prev);
            kestrinBranchCondFromInstr(*prev, Cond);
            return false;
        }
        return true;
    }
    if (lastMI.isBarrier()) {
        TBB = kestrinp_first_block_operand(lastMI);
        return false;
    }
    if (!lastMI.isIndirectBranch()) {
        TBB = kestrinp_first_block_operand(lastMI);
        kestrinBranchCondFromInstr(lastMI, Cond);
        return false;
    }
    return true;
}

bool KestrinInstrInfo::verifyInstruction(const MachineInstr &MI, StringRef &ErrInfo) const
{
    std::vector<std::string> Found;
    if (!KestrinMachineVerifier::verifyInstruction(MI, Found))
        return true;
    /* LLVM's verifier prints the text at once; the buffer lives until the
     * next finding on this thread. */
    static thread_local std::string Text;
    Text = Found.front();
    ErrInfo = Text;
    return false;
}

unsigned KestrinInstrInfo::removeBranch(MachineBasicBlock &MBB, int *BytesRemoved) const
{
    unsigned removed = 0;
    while (removed < 2) {
        MachineBasicBlock::iterator last = kestrinp_last(MBB);
        if (last == MBB.end() || !last->isBranch())
            break;
        last->eraseFromParent();
        ++removed;
    }
    if (BytesRemoved)
        *BytesRemoved = 0;
    return removed;
}

unsigned KestrinInstrInfo::insertBranch(MachineBasicBlock &MBB, MachineBasicBlock *TBB, MachineBasicBlock *FBB,
                                        ArrayRef<MachineOperand> Cond, const DebugLoc &DL, int *BytesAdded) const
{
    if (BytesAdded)
        *BytesAdded = 0;
    MachineBasicBlock::iterator term = MBB.getFirstTerminator();
    if (term != MBB.end() && term->isCall())
        return 0;
    if (Cond.empty()) {
        BuildMI(&MBB, DL, get(Kestrin::ADD_JUMP)).addMBB(TBB).addImm(0).addImm(0);
        return 1;
    }
    MachineInstrBuilder b = BuildMI(&MBB, DL, get(unsigned(Cond[0].getImm())));
    for (const MachineOperand &mo : Cond.drop_front()) {
        if (mo.isMBB())
            b.addMBB(TBB);
        else
            b.add(mo);
    }
    if (!FBB)
        return 1;
    BuildMI(&MBB, DL, get(Kestrin::ADD_JUMP)).addMBB(FBB).addImm(0).addImm(0);
    return 2;
}

bool KestrinInstrInfo::reverseBranchCondition(SmallVectorImpl<MachineOperand> &Cond) const
{
    if (Cond.size() < 2 || !Cond[0].isImm() || !Cond.back().isImm())
        return true;
    const unsigned opcode = unsigned(Cond[0].getImm());
    MachineOperand &condition = Cond.back();
    const SmallVector<unsigned, 7> ids = kestrinModifierListIds(uint64_t(condition.getImm()));
    if (ids.size() != 1)
        return true;
    const unsigned id = ids[0];
    if ((opcode == Kestrin::ADD_BRANCH_f32 || opcode == Kestrin::ADD_BRANCH_f16) && id != KMOD_eq &&
        id != KMOD_ne)
        return true;
    /* With this hardware issue a branch on the high lane of a 16-bit value
     * keeps its condition (Cond holds the branch's operands after the
     * opcode). */
    if (ST.hasHwIssueKq2_753() && kestrinIsOpcodeGroupB(opcode)) {
        const unsigned lane = kestrinFindOperandSlotIndex(get(opcode), 9);
        if (lane + 1 < Cond.size() && Cond[lane + 1].isImm() &&
            kestrinModifierListHas(uint64_t(Cond[lane + 1].getImm()), KMOD_h1))
            return true;
    }
    unsigned reversed;
    switch (id) {
    case KMOD_eq: reversed = KMOD_ne; break;
    case KMOD_ne: reversed = KMOD_eq; break;
    case KMOD_ge: reversed = KMOD_lt; break;
    case KMOD_lt: reversed = KMOD_ge; break;
    case KMOD_gt: reversed = KMOD_le; break;
    case KMOD_le: reversed = KMOD_gt; break;
    default: return true;
    }
    condition.setImm(int64_t(kestrinModifierListOf({ reversed })));
    return false;
}

void KestrinInstrInfo::copyPhysReg(MachineBasicBlock &MBB, MachineBasicBlock::iterator I, const DebugLoc &DL,
                                   MCRegister DestReg, MCRegister SrcReg, bool) const
{
    const SmallVector<MCRegister, 8> src = kestrinp_elements(RI, SrcReg);
    const SmallVector<MCRegister, 8> dst = kestrinp_elements(RI, DestReg);
    const bool tuple = !Kestrin::GPRegsRegClass.contains(DestReg);
    auto move = [&](MCRegister d, MCRegister s) {
        MachineInstrBuilder b = BuildMI(MBB, I, DL, get(Kestrin::FMA_MOV_i32), d).addReg(s).addImm(0).addImm(0);
        if (tuple)
            b.addReg(DestReg, RegState::ImplicitDefine);
    };
    const unsigned n = unsigned(std::min(src.size(), dst.size()));
    const TargetRegisterClass *srcClass = RI.findPhysRegClass(SrcReg);
    const TargetRegisterClass *dstClass = RI.findPhysRegClass(DestReg);
    if (srcClass && srcClass == dstClass && SrcReg != DestReg && !RI.regsOverlap(SrcReg, DestReg)) {
        for (unsigned k = n; k-- > 0;)
            move(dst[k], src[k]);
        return;
    }
    const bool overlap = SrcReg == DestReg || RI.regsOverlap(SrcReg, DestReg);
    if (n && overlap && src[0] < dst[0]) {
        for (unsigned k = n; k-- > 0;)
            move(dst[k], src[k]);
    } else {
        for (unsigned k = 0; k < n; ++k)
            move(dst[k], src[k]);
    }
}

namespace {

/* The stack forms by spill size. */
struct kestrinp_spill_form {
    unsigned size, spill, reload;
};
const kestrinp_spill_form kestrinp_spill_forms[] = {
    { 1, Kestrin::FMA_and_ADD_STORE_sBI_i8, Kestrin::FMA_and_ADD_LOAD_sBI_i8 },
    { 2, Kestrin::FMA_and_ADD_STORE_sBI_i16, Kestrin::FMA_and_ADD_LOAD_sBI_i16 },
    { 4, Kestrin::FMA_and_ADD_STORE_sBI_i32, Kestrin::FMA_and_ADD_LOAD_sBI_i32 },
    { 8, Kestrin::FMA_and_ADD_STORE_sBI_i64, Kestrin::FMA_and_ADD_LOAD_sBI_i64 },
    { 12, Kestrin::FMA_and_ADD_STORE_sBI_v3i32, Kestrin::FMA_and_ADD_LOAD_sBI_v3i32 },
    { 16, Kestrin::FMA_and_ADD_STORE_sBI_v4i32, Kestrin::FMA_and_ADD_LOAD_sBI_v4i32 },
    { 20, Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i160, Kestrin::FMA_and_ADD_PSEUDO_LOAD_BI_i160 },
    { 24, Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i192, Kestrin::FMA_and_ADD_PSEUDO_LOAD_BI_i192 },
    { 28, Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i224, Kestrin::FMA_and_ADD_PSEUDO_LOAD_BI_i224 },
    { 32, Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i256, Kestrin::FMA_and_ADD_PSEUDO_LOAD_BI_i256 },
};

const kestrinp_spill_form *kestrinp_find_spill_form(unsigned size)
{
    for (const kestrinp_spill_form &f : kestrinp_spill_forms)
        if (f.size == size)
            return &f;
    return nullptr;
}

} // namespace

unsigned KestrinInstrInfo::spillOpcode(unsigned Size)
{
    const kestrinp_spill_form *f = kestrinp_find_spill_form(Size);
    return f ? f->spill : 0;
}

unsigned KestrinInstrInfo::reloadOpcode(unsigned Size)
{
    const kestrinp_spill_form *f = kestrinp_find_spill_form(Size);
    return f ? f->reload : 0;
}

namespace {

/* Refuses a spill size without a form: an error on the function, nothing
 * built (the value would be cut otherwise). */
bool kestrinp_spill_size_ok(MachineFunction &MF, unsigned opcode, unsigned size)
{
    if (opcode)
        return true;
    MF.getFunction().getContext().diagnose(DiagnosticInfoUnsupported(
        MF.getFunction(), "no spill form for a register of " + Twine(size) + " bytes"));
    return false;
}

MachineMemOperand *kestrinp_stack_operand(MachineFunction &MF, int FI, MachineMemOperand::Flags flags)
{
    const MachineFrameInfo &mfi = MF.getFrameInfo();
    return MF.getMachineMemOperand(MachinePointerInfo::getFixedStack(MF, FI), flags, mfi.getObjectSize(FI),
                                   mfi.getObjectAlign(FI));
}

} // namespace

void KestrinInstrInfo::storeRegToStackSlot(MachineBasicBlock &MBB, MachineBasicBlock::iterator I, Register SrcReg,
                                           bool isKill, int FrameIndex, const TargetRegisterClass *RC,
                                           const TargetRegisterInfo *TRI) const
{
    MachineFunction &MF = *MBB.getParent();
    const unsigned size = TRI->getSpillSize(*RC);
    const unsigned opcode = spillOpcode(size);
    if (!kestrinp_spill_size_ok(MF, opcode, size))
        return;
    BuildMI(MBB, I, DebugLoc(), get(opcode))
        .addReg(SrcReg, getKillRegState(isKill))
        .addImm(0)
        .addImm(0)
        .addImm(0)
        .addFrameIndex(FrameIndex)
        .addImm(0)
        .addImm(0)
        .addImm(0)
        .addImm(0)
        .addImm(0)
        .addImm(int64_t(kestrinModifierListOf({ KMOD_tl })))
        .addMemOperand(kestrinp_stack_operand(MF, FrameIndex, MachineMemOperand::MOStore));
}

void KestrinInstrInfo::loadRegFromStackSlot(MachineBasicBlock &MBB, MachineBasicBlock::iterator I, Register DestReg,
                                            int FrameIndex, const TargetRegisterClass *RC,
                                            const TargetRegisterInfo *TRI) const
{
    MachineFunction &MF = *MBB.getParent();
    const unsigned size = TRI->getSpillSize(*RC);
    const unsigned opcode = reloadOpcode(size);
    if (!kestrinp_spill_size_ok(MF, opcode, size))
        return;
    BuildMI(MBB, I, DebugLoc(), get(opcode), DestReg)
        .addImm(0)
        .addImm(0)
        .addFrameIndex(FrameIndex)
        .addImm(0)
        .addImm(0)
        .addImm(0)
        .addImm(0)
        .addImm(0)
        .addImm(int64_t(kestrinModifierListOf({ KMOD_tl })))
        .addMemOperand(kestrinp_stack_operand(MF, FrameIndex, MachineMemOperand::MOLoad));
}

bool KestrinInstrInfo::isSchedulingBoundary(const MachineInstr &MI, const MachineBasicBlock *,
                                            const MachineFunction &) const
{
    if (MI.isDebugValue())
        return false;
    return MI.isTerminator() || MI.isEHLabel() || MI.getOpcode() == TargetOpcode::GC_LABEL;
}

ScheduleHazardRecognizer *KestrinInstrInfo::CreateTargetPostRAHazardRecognizer(const InstrItineraryData *,
                                                                               const ScheduleDAG *) const
{
    return new ScheduleHazardRecognizer();
}

DFAPacketizer *KestrinInstrInfo::CreateTargetScheduleState(const TargetSubtargetInfo &STI) const
{
    const KestrinSubtarget &st = static_cast<const KestrinSubtarget &>(STI);
    return st.createDFAPacketizer(st.getInstrItineraryData());
}

bool KestrinInstrInfo::areMemAccessesTriviallyDisjoint(const MachineInstr &MIa, const MachineInstr &MIb) const
{
    if (!MIa.hasOneMemOperand() || !MIb.hasOneMemOperand())
        return false;
    const MachineMemOperand &a = **MIa.memoperands_begin();
    const MachineMemOperand &b = **MIb.memoperands_begin();
    const AAMDNodes ta = a.getAAInfo();
    const AAMDNodes tb = b.getAAInfo();
    if (!ta || !tb)
        return false;
    if (a.getValue() && b.getValue())
        return false; /* left to the generic dependency analysis */
    /* Two locations without pointers, told apart by their metadata alone. */
    const MemoryLocation la(nullptr, LocationSize::beforeOrAfterPointer(), ta);
    const MemoryLocation lb(nullptr, LocationSize::beforeOrAfterPointer(), tb);
    SimpleAAQueryInfo query;
    ScopedNoAliasAAResult scoped;
    if (scoped.alias(la, lb, query) == AliasResult::NoAlias)
        return true;
    TypeBasedAAResult tbaa;
    return tbaa.alias(la, lb, query) == AliasResult::NoAlias;
}

std::pair<unsigned, unsigned> KestrinInstrInfo::decomposeMachineOperandsTargetFlags(unsigned TF) const
{
    return { TF, 0 };
}

ArrayRef<std::pair<unsigned, const char *>> KestrinInstrInfo::getSerializableDirectMachineOperandTargetFlags() const
{
    static const std::pair<unsigned, const char *> flags[] = { { 1, "w0" }, { 2, "w1" } };
    return flags;
}

/* ---- Alternate opcodes ------------------------------------------------ */

MachineInstr &llvm::kestrinSelectAlternateOpcode(MachineInstr &MI, const KestrinSubtarget &ST)
{
    KestrinInstrExtra &extra = kestrinFunctionInfo(*MI.getMF()).instrExtra(MI);
    extra.UnitClassValid = 1;
    extra.UnitClass = uint8_t(kestrinUnitClass(MI.getOpcode()));
    const int alternate = kestrinOtherUnitOpcode(MI.getOpcode());
    if (alternate < 0 || extra.UnitClass != P_FMA)
        return MI;
    extra.PendingOpcode = int16_t(alternate);
    if (!kestrinOpcodeAvailable(MI.getOpcode(), ST))
        kestrinApplyPendingOpcode(MI, ST);
    else if (!kestrinOpcodeAvailable(unsigned(alternate), ST) || !kestrinModifiersFitLoweringTarget(MI))
        extra.PendingOpcode = -1; /* the other unit's word would lose a modifier */
    return MI;
}

void llvm::kestrinApplyPendingOpcode(MachineInstr &MI, const KestrinSubtarget &ST)
{
    KestrinInstrExtra &extra = kestrinFunctionInfo(*MI.getMF()).instrExtra(MI);
    assert(extra.PendingOpcode >= 0 && "no pending opcode to apply");
    MI.setDesc(ST.getInstrInfo()->get(unsigned(extra.PendingOpcode)));
    extra.PendingOpcode = -1;
    extra.UnitClass = P_ADD;
}

unsigned llvm::kestrinInstrSlotClass(const MachineInstr &MI)
{
    const KestrinInstrExtra *extra = kestrinFunctionInfo(*MI.getMF()).findInstrExtra(MI);
    if (extra && extra->UnitClassValid)
        return extra->UnitClass;
    switch (MI.getOpcode()) {
    case Kestrin::ADD_NOP_i32:
    case Kestrin::ADD_NOP_i64:
        return P_ADD;
    case Kestrin::FMA_NOP_i32:
    case Kestrin::FMA_NOP_i64:
        return P_FMA;
    case Kestrin::CLAUSE_BEGIN:
        return P_None;
    default:
        return kestrinUnitClass(MI.getOpcode());
    }
}

/* ---- Expansion into clause instructions ------------------------------ */

namespace {

/* A modifier list with each of `Ids` (0 ends them) replacing the list's
 * modifier of the same field of (Opcode, Slot), or appended. The list's
 * special-destination code is kept. */
uint64_t kestrinp_apply_modifiers(uint64_t List, unsigned Opcode, unsigned Slot, ArrayRef<unsigned> Ids)
{
    SmallVector<unsigned, 7> ids = kestrinModifierListIds(List);
    KestrinOpcodeFieldCursor cursor;
    kestrinOpcodeFieldsInit(cursor, Opcode, Slot);
    const uint32_t none = kestrinFieldDescNone();
    for (unsigned id : Ids) {
        if (!id)
            break;
        const uint32_t field = kestrinOpcodeFieldFind(cursor, uint16_t(id));
        bool replaced = false;
        for (unsigned &old : ids) {
            if (field != none && kestrinOpcodeFieldFind(cursor, uint16_t(old)) == field) {
                old = id;
                replaced = true;
                break;
            }
        }
        if (!replaced && ids.size() < 7)
            ids.push_back(id);
    }
    return kestrinModifierListOf(ids) | (List & 0xF);
}

} // namespace

std::pair<MachineInstr *, unsigned> KestrinInstrInfo::expandToClauseInstrs(MachineInstr &MI) const
{
    const unsigned opcode = MI.getOpcode();
    const kestrin_isa_row *row = kestrin_isa_row_of(opcode);
    const unsigned kind = row ? row->LoweringFlags & 7 : 0;
    uint32_t available = 0;
    const kestrin_isa_expansion *rows = kestrin_isa_expansions_of(opcode, &available);
    /* Native rows are their own; viewport transforms are fixed code, not
     * instructions. */
    if (!row || (kind != 1 && kind != 2) || !rows)
        return { &MI, 1 };
    const bool single = (row->LoweringFlags & 8) != 0;
    const unsigned count = std::min<unsigned>(single ? 1 : ((row->LoweringFlags >> 4) & 7) + 1, available);

    MachineBasicBlock &MBB = *MI.getParent();
    MachineFunction &MF = *MBB.getParent();
    const bool bundled_pred = MI.isBundledWithPred();
    const bool bundled_succ = MI.isBundledWithSucc();
    const unsigned unit_flag = kestrinOpcodeUnitFlag(opcode);

    SmallVector<MachineInstr *, 6> made;
    for (unsigned i = 0; i < count; ++i) {
        const kestrin_isa_expansion &e = rows[i];
        const MCInstrDesc &D = get(e.Hw);
        MachineInstr *NewMI = MF.CreateMachineInstr(D, MI.getDebugLoc(), /*NoImplicit=*/true);
        MBB.insert(MachineBasicBlock::instr_iterator(MI), NewMI);
        MachineInstrBuilder B(MF, NewMI);

        /* The slot of each explicit operand of the new instruction. */
        unsigned temporary = 0;
        uint8_t slot_of[32] = {};
        for (unsigned slot = 1; slot <= 15; ++slot) {
            const unsigned idx = kestrinFindOperandSlotIndex(D, slot);
            if (idx < 32)
                slot_of[idx] = uint8_t(slot);
        }
        for (unsigned j = 0; j < D.getNumOperands(); ++j) {
            const unsigned slot = j < 32 ? slot_of[j] : 0;
            const uint32_t entry = single ? 0 : kestrin_isa_expansion_map(&e, slot);
            const unsigned source = entry & 7;
            const uint32_t payload = entry >> 3;
            const bool def = slot == 1 || slot == 2;
            switch (source) {
            case 1:
            case 6: {
                const MachineOperand *from = kestrinSlotOperand(MI, payload & 0xFF);
                if (slot >= 9) {
                    uint64_t list = from && from->isImm() ? uint64_t(from->getImm()) : 0;
                    if (source == 6)
                        list = kestrinp_apply_modifiers(
                            list, e.Hw, slot, { (entry >> 11) & 0xFF, (entry >> 19) & 0xFF, (entry >> 27) & 0x1F });
                    B.addImm(int64_t(list));
                } else if (!from) {
                    B.addImm(0);
                } else if (entry < 2048 || !from->isReg()) {
                    B.add(*from);
                } else {
                    const unsigned sub = entry >> 11;
                    const Register reg = from->getReg();
                    if (reg.isPhysical())
                        B.add(MachineOperand::CreateReg(RI.getSubReg(reg, sub), def, false, !def && from->isKill(),
                                                        def && from->isDead(), from->isUndef()));
                    else
                        B.add(MachineOperand::CreateReg(reg, def, false, !def && from->isKill(),
                                                        def && from->isDead(), from->isUndef(), false, sub));
                }
                break;
            }
            case 2:
                B.addImm(int64_t(payload));
                break;
            case 3:
            case 4: {
                const Register reg(source == 3 ? payload : kestrinUnitRegister(unit_flag));
                B.add(MachineOperand::CreateReg(reg, def));
                /* A temporary as the destination is named in the
                 * instruction's own modifier list (1 to 8 for T0 to T7). */
                if (def && kestrinIsTRegister(reg.asMCReg()))
                    temporary = reg - Kestrin::T0 + 1;
                break;
            }
            case 5:
            {
                SmallVector<unsigned, 3> ids;
                for (unsigned k = 0; k < 3 && ((payload >> (8 * k)) & 0xFF); ++k)
                    ids.push_back((payload >> (8 * k)) & 0xFF);
                B.addImm(int64_t(kestrinModifierListOf(ids)));
                break;
            }
            default: {
                /* The pseudo's operand of the same slot, or nothing. */
                const MachineOperand *from = slot ? kestrinSlotOperand(MI, slot) : nullptr;
                if (from)
                    B.add(*from);
                else
                    B.addImm(0);
                break;
            }
            }
        }
        if (temporary) {
            const unsigned own = kestrinFindOperandSlotIndex(D, 15);
            if (own < NewMI->getNumOperands() && NewMI->getOperand(own).isImm()) {
                MachineOperand &list = NewMI->getOperand(own);
                list.setImm(int64_t(uint64_t(list.getImm()) | temporary));
            }
        }
        for (unsigned j = MI.getDesc().getNumOperands(); j < MI.getNumOperands(); ++j)
            B.add(MI.getOperand(j));
        /* The memory operands go with the part that accesses memory (a
         * NOP beside a store is no store). */
        if (NewMI->mayLoadOrStore())
            B.cloneMemRefs(MI);
        made.push_back(NewMI);
    }

    /* Take the pseudo's place in its bundle (an insertion inside a bundle
     * has already bundled each new instruction both ways). */
    for (unsigned i = 0; i < made.size(); ++i) {
        made[i]->clearFlag(MachineInstr::BundledPred);
        made[i]->clearFlag(MachineInstr::BundledSucc);
        if (i > 0 || bundled_pred)
            made[i]->setFlag(MachineInstr::BundledPred);
        if (i + 1 < made.size() || bundled_succ)
            made[i]->setFlag(MachineInstr::BundledSucc);
    }
    MI.clearFlag(MachineInstr::BundledPred);
    MI.clearFlag(MachineInstr::BundledSucc);
    MI.eraseFromParent();

    MachineBasicBlock::instr_iterator first = made.front()->getIterator();
    while (first->isBundledWithPred())
        --first;
    return { &*first, unsigned(made.size()) };
}
