/* The instruction patcher and its block splitter (zuno_backend_late.h). */
#include <string>

#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/IR/DiagnosticInfo.h>

#include "compiler/backend/isel/zuno_backend_lowering.h"
#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/mc/zuno_backend_constants.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/zuno_backend_fields.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

char KestrinInstrPatcher::ID;

KestrinInstrPatcher::KestrinInstrPatcher() : MachineFunctionPass(ID) {}

MachineFunctionPass *llvm::createKestrinInstrPatcherPass()
{
    return new KestrinInstrPatcher();
}

/* ---- Block splitting ------------------------------------------------------ */

void llvm::kestrinAddLiveRegCollapsed(MCRegister Reg, BitVector &Live, const TargetRegisterInfo &TRI)
{
    for (MCSuperRegIterator super(Reg, &TRI); super.isValid(); ++super)
        if (Live.test(*super))
            return;
    Live.set(Reg);
    for (MCSubRegIterator sub(Reg, &TRI); sub.isValid(); ++sub)
        Live.reset(*sub);
}

namespace {

/* A killed register leaves the set with everything it covers. */
void kestrinp_kill(MCRegister Reg, BitVector &Live, const TargetRegisterInfo &TRI)
{
    for (MCSubRegIterator sub(Reg, &TRI, true); sub.isValid(); ++sub)
        Live.reset(*sub);
}

} // namespace

MachineBasicBlock *llvm::kestrinSplitBlockAt(MachineInstr &MI, bool After)
{
    MachineBasicBlock &MBB = *MI.getParent();
    MachineFunction &MF = *MBB.getParent();
    const TargetRegisterInfo &TRI = *MF.getSubtarget().getRegisterInfo();

    MachineBasicBlock::iterator split = MI.getIterator();
    if (After)
        split = std::next(split);
    MachineBasicBlock *NewBB = MF.CreateMachineBasicBlock();
    MF.insert(std::next(MBB.getIterator()), NewBB);
    NewBB->splice(NewBB->end(), &MBB, split, MBB.end());
    NewBB->transferSuccessors(&MBB);
    MBB.addSuccessorWithoutProb(NewBB);

    BitVector live(TRI.getNumRegs());
    for (const MachineBasicBlock::RegisterMaskPair &in : MBB.liveins())
        kestrinAddLiveRegCollapsed(in.PhysReg, live, TRI);
    for (const MachineInstr &I : MBB) {
        const unsigned defs = I.getNumExplicitDefs();
        for (unsigned n = defs; n < I.getNumOperands(); ++n) {
            const MachineOperand &mo = I.getOperand(n);
            if (mo.isReg() && mo.getReg().isPhysical() && mo.isUse() && mo.isKill())
                kestrinp_kill(mo.getReg(), live, TRI);
        }
        for (unsigned n = 0; n < I.getNumOperands(); ++n) {
            const MachineOperand &mo = I.getOperand(n);
            if (!mo.isReg() || !mo.isDef() || mo.isDead() || !mo.getReg().isPhysical())
                continue;
            if (mo.isImplicit() || n < defs)
                kestrinAddLiveRegCollapsed(mo.getReg(), live, TRI);
        }
    }
    for (unsigned reg : live.set_bits())
        NewBB->addLiveIn(MCRegister(reg));
    return NewBB;
}

/* ---- Call lowering ----------------------------------------------------------- */

namespace {

/* A rewrite that cannot be done fails the compile here (never in LLVM's
 * fatal paths) with an error diagnostic. */
void kestrinp_refuse(const MachineInstr &MI, const Twine &Why)
{
    const Function &F = MI.getMF()->getFunction();
    F.getContext().diagnose(DiagnosticInfoUnsupported(F, Why, MI.getDebugLoc()));
}

bool kestrinp_is_call_pseudo(unsigned Opcode)
{
    return Opcode == Kestrin::FMA_and_ADD_PSEUDO_CALL_i32 || Opcode == Kestrin::FMA_and_ADD_PSEUDO_CALL_i64 ||
           Opcode == Kestrin::FMA_and_ADD_PSEUDO_CALL_IND_i32 || Opcode == Kestrin::FMA_and_ADD_PSEUDO_CALL_IND_i64;
}

/* Blend shaders and stages other than 3 and 5 call without a stack. */
bool kestrinp_calls_without_stack(const KestrinMachineFunctionInfo &Info)
{
    if (!Info.getModuleRecord())
        return false;
    const Optional<uint32_t> Code = getModuleStageCode(Info);
    return Code && *Code != 3 && *Code != 5;
}

/* The call's register arguments, mask and other uses travel to the
 * hardware call; what the pseudo writes is written by the call itself. */
void kestrinp_copy_uses(const MachineInstr &Call, MachineInstrBuilder &MIB)
{
    for (unsigned n = 1; n < Call.getNumOperands(); ++n) {
        const MachineOperand &mo = Call.getOperand(n);
        if (mo.isReg() && mo.isDef())
            continue;
        MachineOperand copy = mo;
        if (copy.isReg())
            copy.setImplicit(true);
        MIB.add(copy);
    }
}

} // namespace

MachineBasicBlock *llvm::kestrinLowerCallPseudo(MachineBasicBlock &MBB, MachineInstr &Call)
{
    MachineFunction &MF = *MBB.getParent();
    const KestrinSubtarget &ST = MF.getSubtarget<KestrinSubtarget>();
    const TargetInstrInfo &TII = *ST.getInstrInfo();
    const KestrinRegisterInfo &RI = *ST.getRegisterInfo();
    const DebugLoc DL = Call.getDebugLoc();
    const unsigned Opcode = Call.getOpcode();
    const bool Indirect =
        Opcode == Kestrin::FMA_and_ADD_PSEUDO_CALL_IND_i32 || Opcode == Kestrin::FMA_and_ADD_PSEUDO_CALL_IND_i64;
    const bool Wide = Opcode == Kestrin::FMA_and_ADD_PSEUDO_CALL_i64 || Opcode == Kestrin::FMA_and_ADD_PSEUDO_CALL_IND_i64;

    /* The call ends its block: the return address is the next block's.
     * A call that ends a block without a successor (a call that does not
     * return) still gets an empty block to name. */
    MachineBasicBlock *Block = &MBB;
    MachineBasicBlock *Return = nullptr;
    if (std::next(Call.getIterator()) != MBB.end() || MBB.succ_empty()) {
        Return = kestrinSplitBlockAt(Call, true);
        Block = Return;
    } else {
        Return = *MBB.succ_begin();
    }
    Return->setLabelMustBeEmitted();

    /* The call writes the link register and reads the return address:
     * a register info without either cannot lower it. */
    const MCRegister Link = RI.getSpecialReg(KestrinRoleReturnValue);
    const MCRegister Address = RI.getRARegister();
    const MachineOperand &Callee = Call.getOperand(0);
    MachineBasicBlock::iterator At = Call.getIterator();
    if (kestrinp_calls_without_stack(*MF.getInfo<KestrinMachineFunctionInfo>())) {
        /* The no-stack call reads its target from one 32-bit register. */
        if (!Indirect || Wide || !Callee.isReg()) {
            kestrinp_refuse(Call, Indirect ? "a call without a stack cannot take a 64-bit target address"
                                                : "a call without a stack cannot call a function directly");
            Call.eraseFromParent();
            return Block;
        }
        MachineInstrBuilder MIB =
            BuildMI(MBB, At, DL, TII.get(Kestrin::ADD_CALL_NOSTACK)).addReg(Callee.getReg()).addImm(0).addImm(0);
        kestrinp_copy_uses(Call, MIB);
        Call.eraseFromParent();
        return Block;
    }

    if (!Link || !Address) {
        kestrinp_refuse(Call, "the register info names no link or return-address register for a call");
        Call.eraseFromParent();
        return Block;
    }

    /* The return address: the return block's, in one register or in the
     * two words of a pair. */
    if (Kestrin::GP64RegsRegClass.contains(Address)) {
        BuildMI(MBB, At, DL, TII.get(Kestrin::FMA_MOV_i32), RI.getSubReg(Address, Kestrin::subreg_0))
            .addMBB(Return, 1)
            .addImm(0)
            .addImm(0);
        BuildMI(MBB, At, DL, TII.get(Kestrin::FMA_MOV_i32), RI.getSubReg(Address, Kestrin::subreg_1))
            .addMBB(Return, 2)
            .addImm(0)
            .addImm(0);
    } else {
        BuildMI(MBB, At, DL, TII.get(Kestrin::FMA_MOV_i32), Address).addMBB(Return).addImm(0).addImm(0);
    }

    MachineInstrBuilder MIB;
    if (Wide) {
        MIB = BuildMI(MBB, At, DL, TII.get(Kestrin::FMA_and_ADD_CALL_i64), Link)
                  .addReg(Link, RegState::Kill | RegState::Undef)
                  .addImm(0);
        if (Indirect) {
            const Register Pair = Callee.getReg();
            MIB.addReg(RI.getSubReg(Pair, Kestrin::subreg_1), RegState::Kill)
                .addImm(0)
                .addReg(RI.getSubReg(Pair, Kestrin::subreg_0), RegState::Kill);
        } else {
            MachineOperand High = Callee, Low = Callee;
            High.setTargetFlags(2);
            Low.setTargetFlags(1);
            MIB.add(High).addImm(0).add(Low);
        }
        MIB.addImm(0).addImm(0);
    } else {
        MIB = BuildMI(MBB, At, DL, TII.get(Kestrin::FMA_and_ADD_CALL_i32), Link)
                  .addReg(Link, RegState::Kill | RegState::Undef)
                  .addImm(0);
        if (Indirect)
            MIB.addReg(Callee.getReg(), RegState::Kill);
        else {
            MachineOperand Target = Callee;
            Target.setTargetFlags(0);
            MIB.add(Target);
        }
        MIB.addImm(0).addImm(0);
    }
    kestrinp_copy_uses(Call, MIB);
    Call.eraseFromParent();
    return Block;
}

/* ---- Other-unit modifier check ------------------------------------------ */

namespace {

/* The lane field of the compares and adds whose lanes the other unit
 * takes only in one combination, and that lane's modifier. */
struct kestrinp_lane_rule {
    unsigned Opcode;
    uint32_t Field;
    unsigned Expected;
    bool Compare;
};
const kestrinp_lane_rule kestrinp_lane_rules[] = {
    { Kestrin::FMA_FADD_f32, 49, KMOD_h0, false },
    { Kestrin::FMA_FCMP_f32, 49, KMOD_h0, true },
    { Kestrin::FMA_FADD_f64, 45, KMOD_w0, false },
    { Kestrin::FMA_FCMP_f64, 45, KMOD_w0, true },
};

} // namespace

bool llvm::kestrinModifiersFitLoweringTarget(const MachineInstr &MI)
{
    const unsigned opcode = MI.getOpcode();
    if (!kestrinGetOpcodeEncodingInfo(opcode))
        return false;
    const int target = kestrinOtherUnitOpcode(opcode);
    if (target < 0)
        return false;
    SmallVector<uint64_t, 8> words;
    for (KestrinOperandSlotIterator it(MI.getDesc(), 4); !it.done(); it.next()) {
        if (it.OperandIndex >= MI.getNumOperands() || !MI.getOperand(it.OperandIndex).isImm())
            continue;
        const uint64_t word = uint64_t(MI.getOperand(it.OperandIndex).getImm());
        KestrinOpcodeFieldCursor cursor;
        kestrinOpcodeFieldsInit(cursor, uint32_t(target), it.Slot);
        for (unsigned id : kestrinModifierListIds(word))
            if (kestrinOpcodeFieldFind(cursor, uint16_t(id)) == kestrinFieldDescNone())
                return false;
        words.push_back(word);
    }
    const uint64_t m0 = words.size() > 0 ? words[0] : 0, m1 = words.size() > 1 ? words[1] : 0;
    const bool neg0 = kestrinModifierListHas(m0, KMOD_neg), neg1 = kestrinModifierListHas(m1, KMOD_neg);
    for (const kestrinp_lane_rule &rule : kestrinp_lane_rules) {
        if (rule.Opcode != opcode)
            continue;
        const unsigned l0 = kestrinFieldModifierOf(m0, rule.Field), l1 = kestrinFieldModifierOf(m1, rule.Field);
        if (l0 && l1 && !(l0 == rule.Expected && l1 == rule.Expected))
            return false;
        if (!rule.Compare)
            return true;
        if (neg0 != neg1) {
            const unsigned negLane = neg0 ? l0 : l1, otherLane = neg0 ? l1 : l0;
            if (negLane != 0 && otherLane != rule.Expected)
                return false;
        }
        break;
    }
    if (opcode == Kestrin::FMA_FCMP_f32 || opcode == Kestrin::FMA_FCMP_f64 || opcode == Kestrin::FMA_FCMP_v2f16)
        return !(neg0 && neg1);
    return true;
}

/* ---- Identical-source rewrite -------------------------------------------- */

namespace {

/* Two sources that read the same value: the same register, immediate,
 * block, symbol, index, name or address, with the same word select. */
bool kestrinp_same_source(const MachineOperand &A, const MachineOperand &B)
{
    if (A.getType() != B.getType())
        return false;
    if (A.isReg())
        return A.getReg() == B.getReg();
    if (A.isImm())
        return A.getImm() == B.getImm();
    if (A.isFPImm())
        return A.getFPImm() == B.getFPImm();
    MachineOperand a = A, b = B;
    if ((A.getTargetFlags() & 3) != (B.getTargetFlags() & 3))
        return false;
    a.setTargetFlags(0);
    b.setTargetFlags(0);
    return kestrinSameSymbolicOperand(a, b);
}

/* A source as a new instruction takes it: a register as a plain use, an
 * immediate without its target flags, anything else as it is. */
MachineOperand kestrinp_plain_source(const MachineOperand &MO)
{
    if (MO.isReg())
        return MachineOperand::CreateReg(MO.getReg(), false);
    MachineOperand copy = MO;
    if (copy.isImm())
        copy.setTargetFlags(0);
    return copy;
}

uint64_t kestrinp_without(uint64_t List, unsigned Id)
{
    SmallVector<unsigned, 8> kept;
    for (unsigned id : kestrinModifierListIds(List))
        if (id != Id)
            kept.push_back(id);
    return kestrinModifierListOf(kept) | (List & 0xF);
}

} // namespace

bool llvm::kestrinRewriteIdenticalSources(MachineInstr &MI, bool TryOtherUnit)
{
    const MCInstrDesc &desc = MI.getDesc();
    const unsigned n = MI.getNumOperands();
    const unsigned dst = kestrinFindOperandSlotIndex(desc, 1), a = kestrinFindOperandSlotIndex(desc, 3),
                   b = kestrinFindOperandSlotIndex(desc, 4), ma = kestrinFindOperandSlotIndex(desc, 9),
                   mb = kestrinFindOperandSlotIndex(desc, 10), own = kestrinFindOperandSlotIndex(desc, 15);
    if (dst >= n || a >= n || b >= n || ma >= n || mb >= n || own >= n || !MI.getOperand(dst).isReg() ||
        !MI.getOperand(ma).isImm() || !MI.getOperand(mb).isImm() || !MI.getOperand(own).isImm())
        return false;
    if (!kestrinp_same_source(MI.getOperand(a), MI.getOperand(b)))
        return false;
    const uint64_t listA = uint64_t(MI.getOperand(ma).getImm()), listB = uint64_t(MI.getOperand(mb).getImm());
    const uint64_t listOwn = uint64_t(MI.getOperand(own).getImm());
    const unsigned opcode = MI.getOpcode();
    KestrinModifierSet set;
    set.initFromLists(opcode, { listA, listB, 0, 0, 0, 0, listOwn }, 0x43);
    if (set.encode() != 1)
        return false;

    MachineFunction &MF = *MI.getMF();
    const TargetInstrInfo &TII = *MF.getSubtarget().getInstrInfo();
    if (TryOtherUnit && kestrinModifiersFitLoweringTarget(MI)) {
        /* The other unit helps only where its encoding of the same lists
         * does not depend on the order as well. */
        const int target = kestrinOtherUnitOpcode(opcode);
        KestrinModifierSet there = set;
        there.Opcode = uint32_t(target);
        KestrinConstantSlotList constants;
        KestrinInstrConstants::collect(MI, 2, false, constants);
        if (constants.size() <= 2 && there.encode() == 0) {
            MI.setDesc(TII.get(unsigned(target)));
            return true;
        }
    }

    /* The copy lands in the destination before the first source is read:
     * equivalent only when that source takes "abs" itself. */
    const Register to = MI.getOperand(dst).getReg();
    const MachineOperand &first = MI.getOperand(a);
    if (first.isReg() && MF.getSubtarget().getRegisterInfo()->regsOverlap(to, first.getReg()) &&
        !kestrinModifierListHas(listA, KMOD_abs))
        return false;
    MachineBasicBlock &MBB = *MI.getParent();
    const MachineBasicBlock::iterator at = std::next(MI.getIterator());
    const DebugLoc &DL = MI.getDebugLoc();
    BuildMI(MBB, at, DL, TII.get(Kestrin::FMA_FABS_v2f16), to)
        .add(kestrinp_plain_source(MI.getOperand(b)))
        .addImm(0)
        .addImm(0);
    MachineInstrBuilder op = BuildMI(MBB, at, DL, desc);
    for (unsigned i = 0; i < n; ++i) {
        if (i == dst)
            op.addReg(to, RegState::Define);
        else if (i == b)
            op.addReg(to, RegState::Kill);
        else if (i == mb)
            op.addImm(int64_t(kestrinp_without(listB, KMOD_abs)));
        else
            op.add(MI.getOperand(i));
    }
    MI.eraseFromParent();
    return true;
}

/* ---- The patcher ------------------------------------------------------------ */

namespace {

bool kestrinp_is_empty_list(const MachineOperand &mo)
{
    return mo.isImm() && kestrinModifierListIds(uint64_t(mo.getImm())).empty();
}

/* FMA_MOV_i64 Dk <- src: FMA_MOV_i32 R(2k) <- low, FMA_MOV_i32 R(2k+1) <-
 * high. */
bool kestrinp_split_move64(const KestrinInstrInfo &TII, const TargetRegisterInfo &TRI, MachineInstr &MI)
{
    const MCInstrDesc &desc = MI.getDesc();
    const unsigned srcIndex = kestrinFindOperandSlotIndex(desc, 3);
    if (srcIndex >= MI.getNumOperands() || !MI.getOperand(0).isReg()) {
        kestrinp_refuse(MI, "a 64-bit move without its destination or source reached the instruction patcher");
        return false;
    }
    /* The split cannot carry modifiers over: a move that clamps or
     * negates would lose them. */
    for (unsigned slot : { 9u, 15u }) {
        const unsigned m = kestrinFindOperandSlotIndex(desc, slot);
        if (m < MI.getNumOperands() && !kestrinp_is_empty_list(MI.getOperand(m))) {
            kestrinp_refuse(MI, "a 64-bit move with modifiers cannot be split into 32-bit moves");
            return false;
        }
    }
    const Register dst = MI.getOperand(0).getReg();
    const MCRegister dstLo = TRI.getSubReg(dst, Kestrin::subreg_0), dstHi = TRI.getSubReg(dst, Kestrin::subreg_1);
    if (!dstLo || !dstHi) {
        kestrinp_refuse(MI, "the destination of a 64-bit move is not a register pair");
        return false;
    }
    const MachineOperand &src = MI.getOperand(srcIndex);
    MachineOperand lo = src, hi = src;
    switch (src.getType()) {
    case MachineOperand::MO_Register: {
        const MCRegister srcLo = TRI.getSubReg(src.getReg(), Kestrin::subreg_0);
        const MCRegister srcHi = TRI.getSubReg(src.getReg(), Kestrin::subreg_1);
        if (!srcLo || !srcHi) {
            kestrinp_refuse(MI, "the source of a 64-bit move is not a register pair");
            return false;
        }
        lo = MachineOperand::CreateReg(srcLo, false);
        hi = MachineOperand::CreateReg(srcHi, false);
        break;
    }
    case MachineOperand::MO_Immediate:
    case MachineOperand::MO_FPImmediate:
    case MachineOperand::MO_MachineBasicBlock:
    case MachineOperand::MO_ExternalSymbol:
    case MachineOperand::MO_GlobalAddress:
    case MachineOperand::MO_BlockAddress:
    case MachineOperand::MO_MCSymbol:
        lo.setTargetFlags(1);
        hi.setTargetFlags(2);
        break;
    default:
        kestrinp_refuse(MI, "a 64-bit move from an operand of this kind cannot be split into 32-bit moves");
        return false;
    }
    MachineBasicBlock &MBB = *MI.getParent();
    const DebugLoc &DL = MI.getDebugLoc();
    BuildMI(MBB, MI, DL, TII.get(Kestrin::FMA_MOV_i32), dstLo).add(lo).addImm(0).addImm(0);
    BuildMI(MBB, MI, DL, TII.get(Kestrin::FMA_MOV_i32), dstHi).add(hi).addImm(0).addImm(0);
    MI.eraseFromParent();
    return true;
}

/* The 64-bit compare-exchange's staging pseudo (the four words; address,
 * new value, the compared pair, list) becomes the prepare step and the
 * compare, with the same operands and the list's first modifier; the
 * compare returns the words only when they are read. */
bool kestrinp_expand_atomic_compare(const KestrinInstrInfo &TII, MachineInstr &MI)
{
    const MCInstrDesc &desc = MI.getDesc();
    const unsigned address = kestrinFindOperandSlotIndex(desc, 3), value = kestrinFindOperandSlotIndex(desc, 4);
    const unsigned pair = kestrinFindOperandSlotIndex(desc, 5), list = kestrinFindOperandSlotIndex(desc, 15);
    const unsigned n = MI.getNumOperands();
    if (address >= n || value >= n || pair >= n || list >= n || !MI.getOperand(0).isReg() ||
        !MI.getOperand(pair).isReg() || !MI.getOperand(list).isImm()) {
        kestrinp_refuse(MI, "a 64-bit compare-exchange without its operands reached the instruction patcher");
        return false;
    }
    const uint64_t mods = uint64_t(MI.getOperand(list).getImm());
    /* Selection gives the adding compares their own instructions: this
     * tree has no adding prepare step to stage them with. */
    if (kestrinModifierListHas(mods, KMOD_aadd)) {
        kestrinp_refuse(MI, "an adding 64-bit compare-exchange cannot be staged");
        return false;
    }
    const auto ids = kestrinModifierListIds(mods);
    const uint64_t first = !ids.empty() && ids.front() ? kestrinModifierListOf({ ids.front() }) : 0;
    const Register dst = MI.getOperand(0).getReg();
    const unsigned compare =
        MI.getOperand(0).isDead() ? Kestrin::FMA_and_ADD_ATOM_COMP_NORET_v2i64 : Kestrin::FMA_and_ADD_ATOM_COMP_RET_v2i64;
    MachineBasicBlock &MBB = *MI.getParent();
    for (unsigned opcode : { unsigned(Kestrin::FMA_and_ADD_ATOM_PRE_v2i64), compare })
        BuildMI(MBB, MI, MI.getDebugLoc(), TII.get(opcode), dst)
            .add(kestrinp_plain_source(MI.getOperand(address)))
            .addImm(0)
            .add(kestrinp_plain_source(MI.getOperand(value)))
            .addImm(0)
            .addReg(MI.getOperand(pair).getReg())
            .addImm(0)
            .addImm(int64_t(first));
    MI.eraseFromParent();
    return true;
}

/* The full 32-bit product becomes two tuples over the same sources: the
 * low word, then the high word. Neither part has modifier fields, and the
 * first writes its half while the second still reads the sources: lists
 * or a destination over a source would change the result, so they are
 * refused (selection makes neither; the destination is early-clobbered). */
bool kestrinp_split_wide_multiply(const KestrinInstrInfo &TII, const TargetRegisterInfo &TRI, MachineInstr &MI)
{
    const MCInstrDesc &desc = MI.getDesc();
    const unsigned n = MI.getNumOperands();
    const unsigned a = kestrinFindOperandSlotIndex(desc, 3), b = kestrinFindOperandSlotIndex(desc, 4);
    const unsigned lists[] = { kestrinFindOperandSlotIndex(desc, 9), kestrinFindOperandSlotIndex(desc, 10),
                               kestrinFindOperandSlotIndex(desc, 15) };
    bool sound = a < n && b < n && MI.getOperand(0).isReg();
    for (unsigned l : lists)
        sound = sound && l < n && MI.getOperand(l).isImm();
    if (!sound) {
        kestrinp_refuse(MI, "a 64-bit product without its operands reached the instruction patcher");
        return false;
    }
    for (unsigned l : lists)
        if (MI.getOperand(l).getImm() != 0) {
            kestrinp_refuse(MI, "a 64-bit product with modifiers cannot be split");
            return false;
        }
    const Register dst = MI.getOperand(0).getReg();
    for (unsigned s : { a, b })
        if (MI.getOperand(s).isReg() && TRI.regsOverlap(dst, MI.getOperand(s).getReg())) {
            kestrinp_refuse(MI, "a 64-bit product cannot write a register it reads");
            return false;
        }
    MachineBasicBlock &MBB = *MI.getParent();
    for (unsigned opcode : { unsigned(Kestrin::FMA_and_ADD_IMULD_FRST), unsigned(Kestrin::FMA_and_ADD_IMULD_SCND) })
        BuildMI(MBB, MI, MI.getDebugLoc(), TII.get(opcode), dst)
            .add(kestrinp_plain_source(MI.getOperand(a)))
            .addImm(0)
            .add(kestrinp_plain_source(MI.getOperand(b)))
            .addImm(0)
            .addImm(0);
    MI.eraseFromParent();
    return true;
}

/* A conversion to 64 bits reads the low word of its source: a register
 * pair gives its low register, another operand that names the whole
 * 64-bit value selects ".w0". An operand that already names one word
 * (".w0", or ".w1": the high word of a uniform pair holding its own
 * 32-bit value) keeps it. */
bool kestrinp_low_word_source(const TargetRegisterInfo &TRI, MachineInstr &MI)
{
    const unsigned index = kestrinFindOperandSlotIndex(MI.getDesc(), 3);
    if (index >= MI.getNumOperands())
        return false;
    MachineOperand &src = MI.getOperand(index);
    if (src.isReg()) {
        const MCRegister low = TRI.getSubReg(src.getReg(), Kestrin::subreg_0);
        if (!low)
            return false; /* already a 32-bit register */
        src.setReg(low);
        return true;
    }
    if (src.getTargetFlags() != 0)
        return false;
    src.setTargetFlags(1);
    return true;
}

/* A texture word whose index mode is 01 and that does not name both
 * indices itself carries, in bits 12-17, the first register of the
 * destination plus 2 (plus 4 when bit 27 is set). */
bool kestrinp_texture_word_destination(const TargetRegisterInfo &TRI, MachineInstr &MI)
{
    if (MI.getNumOperands() <= 5 || !MI.getOperand(0).isReg() || !MI.getOperand(5).isImm())
        return false;
    const uint64_t word = uint64_t(MI.getOperand(5).getImm());
    if ((word & 0x800) || ((word >> 2) & 3) != 1)
        return false;
    const MCRegister first = *MCRegUnitRootIterator(*MCRegUnitIterator(MI.getOperand(0).getReg(), &TRI), &TRI);
    if (!Kestrin::GPRegsRegClass.contains(first))
        return false;
    const uint64_t index = first - Kestrin::R0 + ((word >> 27) & 1 ? 4 : 2);
    const uint64_t patched = (word & ~(uint64_t(0x3F) << 12)) | ((index & 0x3F) << 12);
    MI.getOperand(5).setImm(int64_t(patched));
    return patched != word;
}

bool kestrinp_is_viewport_transform(unsigned Opcode)
{
    return Opcode == Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT || Opcode == Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_W1 ||
           Opcode == Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_Z0W1;
}

} // namespace

bool KestrinInstrPatcher::runOnMachineFunction(MachineFunction &MF)
{
    regInfo = &MF.getRegInfo();
    instrInfo = static_cast<const KestrinInstrInfo *>(MF.getSubtarget().getInstrInfo());
    targetMachine = &MF.getTarget();
    if (MF.empty())
        return false;
    const TargetRegisterInfo &TRI = *MF.getSubtarget().getRegisterInfo();
    bool changed = false;
    for (MachineBasicBlock &MBB : MF) {
        for (MachineBasicBlock::iterator I = MBB.begin(), E = MBB.end(); I != E;) {
            MachineInstr &MI = *I;
            ++I;
            if (kestrinp_is_call_pseudo(MI.getOpcode())) {
                /* The rest of the block moved behind the call: the walk
                 * goes on there with the next block. */
                kestrinLowerCallPseudo(MBB, MI);
                changed = true;
                break;
            }
            if (kestrinp_is_viewport_transform(MI.getOpcode()) && MI.getIterator() != MBB.begin()) {
                /* A viewport transform starts its block; the walk goes on
                 * in the new block, where it now is first. */
                kestrinSplitBlockAt(MI, false);
                changed = true;
                break;
            }
            if (kestrinIsTexcForm(MI.getOpcode())) {
                changed |= kestrinp_texture_word_destination(TRI, MI);
                continue;
            }
            switch (MI.getOpcode()) {
            case TargetOpcode::IMPLICIT_DEF:
                MBB.erase(&MI); /* with any bundle it heads */
                changed = true;
                break;
            case Kestrin::FMA_MOV_i64:
                changed |= kestrinp_split_move64(*instrInfo, TRI, MI);
                break;
            case Kestrin::PSEUDO_ATOM_PRE_C:
                changed |= kestrinp_expand_atomic_compare(*instrInfo, MI);
                break;
            case Kestrin::FMA_PSEUDO_IMULD:
                changed |= kestrinp_split_wide_multiply(*instrInfo, TRI, MI);
                break;
            case Kestrin::FMA_FMAX_v2f16:
            case Kestrin::FMA_FMIN_v2f16:
            case Kestrin::ADD_FMAX_v2f16:
            case Kestrin::ADD_FMIN_v2f16:
                changed |= kestrinRewriteIdenticalSources(MI, false);
                break;
            case Kestrin::FMA_FCMP_v2f16:
            case Kestrin::FMA_FADD_v2f16:
            case Kestrin::ADD_FADD_v2f16:
            case Kestrin::ADD_FCMP_v2f16:
                changed |= kestrinRewriteIdenticalSources(MI, true);
                break;
            case Kestrin::ADD_S32_TO_S64:
            case Kestrin::ADD_F32_TO_F64:
            case Kestrin::FMA_S32_TO_S64:
            case Kestrin::FMA_U32_TO_U64:
            case Kestrin::FMA_F32_TO_F64:
            case Kestrin::ADD_U32_TO_U64:
                changed |= kestrinp_low_word_source(TRI, MI);
                break;
            default:
                break;
            }
        }
    }
    return changed;
}
