/* The GPU's frame lowering (zuno_backend_frame_lowering.h). */
#include "compiler/backend/late/zuno_backend_frame_lowering.h"

#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>

#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/src/zuno_backend_target_priv.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* The frame-register save and reload go to private memory ("tl"). */
uint64_t kestrinp_private_segment()
{
    return kestrinModifierListOf({ KMOD_tl });
}

const KestrinRegisterInfo &kestrinp_regs(const MachineFunction &MF)
{
    return *MF.getSubtarget<KestrinSubtarget>().getRegisterInfo();
}

/* Live on entry to the function and to every block (the stack and frame
 * registers are never reallocated, so every block sees them). */
void kestrinp_make_live_everywhere(MachineFunction &MF, MCRegister Reg)
{
    MachineRegisterInfo &MRI = MF.getRegInfo();
    if (!MRI.isLiveIn(Reg))
        MRI.addLiveIn(Reg);
    for (MachineBasicBlock &MBB : MF)
        if (!MBB.isLiveIn(Reg))
            MBB.addLiveIn(Reg);
}

/* Whether Reg holds a value just before `I`: written earlier in the block,
 * or live into it. */
bool kestrinp_has_value_before(const MachineBasicBlock &MBB, MachineBasicBlock::const_iterator I, MCRegister Reg,
                               const TargetRegisterInfo &TRI)
{
    for (MachineBasicBlock::const_iterator J = MBB.begin(); J != I; ++J)
        for (const MachineOperand &mo : J->operands())
            if (mo.isReg() && mo.isDef() && mo.getReg().isPhysical() && TRI.regsOverlap(mo.getReg(), Reg))
                return true;
    for (const MachineBasicBlock::RegisterMaskPair &in : MBB.liveins())
        if (TRI.regsOverlap(in.PhysReg, Reg))
            return true;
    return false;
}

} // namespace

KestrinFrameLowering::KestrinFrameLowering(const KestrinSubtarget &ST)
    : TargetFrameLowering(StackGrowsUp, Align(128), 0, Align(1), true), ST(ST)
{
}

unsigned KestrinFrameLowering::getSPAdjustOpcode(bool SetUp)
{
    return SetUp ? Kestrin::FMA_IADD_i32 : Kestrin::FMA_ISUB_i32;
}

unsigned KestrinFrameLowering::getMoveImmOpcode()
{
    return Kestrin::FMA_MOV_i32;
}

void KestrinFrameLowering::emitRegImmOp(MachineFunction &MF, MachineBasicBlock &MBB, MachineBasicBlock::iterator I,
                                        const DebugLoc &DL, unsigned Opcode, Register Dst, Register Src,
                                        int64_t Amount)
{
    const TargetInstrInfo &TII = *MF.getSubtarget().getInstrInfo();
    BuildMI(MBB, I, DL, TII.get(Opcode), Dst).addReg(Src).addImm(0).addImm(Amount).addImm(0).addImm(0);
}

bool KestrinFrameLowering::hasFP(const MachineFunction &MF) const
{
    return MF.getFrameInfo().hasVarSizedObjects();
}

bool KestrinFrameLowering::hasReservedCallFrame(const MachineFunction &MF) const
{
    return !MF.getFrameInfo().hasVarSizedObjects();
}

void KestrinFrameLowering::emitPrologue(MachineFunction &MF, MachineBasicBlock &MBB) const
{
    const KestrinRegisterInfo &RI = kestrinp_regs(MF);
    const TargetInstrInfo &TII = *MF.getSubtarget().getInstrInfo();
    const KestrinMachineFunctionInfo &info = kestrinFunctionInfo(MF);
    const MachineFrameInfo &MFI = MF.getFrameInfo();
    const bool needsStack = RI.needsStackRegister(MF);
    const bool callable = RI.usesFrameBaseRegister(MF);
    const bool initSP = needsStack && !callable && !kestrinBackendOptions().NoInitSP;
    const bool fp = hasFP(MF);
    const MCRegister SP = RI.getStackReg(), FP = RI.getFrameReg();

    if (needsStack)
        kestrinp_make_live_everywhere(MF, SP);
    if (fp)
        kestrinp_make_live_everywhere(MF, FP);

    /* Everything goes before the first instruction, in this order. */
    const MachineBasicBlock::iterator I = MBB.begin();
    const DebugLoc DL;
    if (initSP)
        BuildMI(MBB, I, DL, TII.get(getMoveImmOpcode()), SP).addImm(0).addImm(0).addImm(0);
    if (fp) {
        if (initSP)
            BuildMI(MBB, I, DL, TII.get(getMoveImmOpcode()), FP).addImm(0).addImm(0).addImm(0);
        MachineInstrBuilder save = BuildMI(MBB, I, DL, TII.get(Kestrin::FMA_and_ADD_STORE_sBI_i32))
                                       .addReg(FP)
                                       .addImm(0)
                                       .addFrameIndex(info.getFrameRegSaveSlot());
        for (int k = 0; k < 7; ++k)
            save.addImm(0);
        save.addImm(int64_t(kestrinp_private_segment()));
        emitRegImmOp(MF, MBB, I, DL, getSPAdjustOpcode(true), FP, SP, int64_t(uint32_t(info.getFrameOffset())));
    }
    if (needsStack && MFI.getStackSize() != 0)
        emitRegImmOp(MF, MBB, I, DL, getSPAdjustOpcode(true), SP, SP, int64_t(MFI.getStackSize()));
}

void KestrinFrameLowering::emitEpilogue(MachineFunction &MF, MachineBasicBlock &MBB) const
{
    MachineBasicBlock::iterator ret = MBB.getLastNonDebugInstr();
    if (ret == MBB.end() || ret->getOpcode() != Kestrin::PSEUDO_RET)
        return;
    const KestrinRegisterInfo &RI = kestrinp_regs(MF);
    const TargetInstrInfo &TII = *MF.getSubtarget().getInstrInfo();
    const KestrinMachineFunctionInfo &info = kestrinFunctionInfo(MF);
    const MachineFrameInfo &MFI = MF.getFrameInfo();
    const MCRegister SP = RI.getStackReg();
    const DebugLoc DL = ret->getDebugLoc();

    if (hasFP(MF)) {
        const Register frame = RI.getFrameRegister(MF);
        emitRegImmOp(MF, MBB, ret, DL, getSPAdjustOpcode(false), SP, frame,
                     int64_t(uint32_t(info.getFrameOffset())));
        if (!info.isEntry()) {
            MachineInstrBuilder reload = BuildMI(MBB, ret, DL, TII.get(Kestrin::FMA_and_ADD_LOAD_sBI_i32), frame)
                                             .addImm(0)
                                             .addImm(0)
                                             .addFrameIndex(info.getFrameRegSaveSlot());
            for (int k = 0; k < 5; ++k)
                reload.addImm(0);
            reload.addImm(int64_t(kestrinp_private_segment()));
        }
    } else if (RI.usesFrameBaseRegister(MF) && MFI.getStackSize() != 0) {
        emitRegImmOp(MF, MBB, ret, DL, getSPAdjustOpcode(false), SP, SP, int64_t(MFI.getStackSize()));
    }

    /* The return reads the return address the caller left: it is live on
     * entry and through every block, as the stack register is. The link
     * register passes the function's result back; a function that leaves
     * none reads it undefined. */
    MachineInstrBuilder back;
    if (info.getShaderKindInfo().return_node == 1) {
        const MCRegister address = RI.getSpecialReg(KestrinRoleReturnAddress);
        kestrinp_make_live_everywhere(MF, address);
        back = BuildMI(MBB, ret, DL, TII.get(Kestrin::ADD_JUMP_IND)).addReg(address).addImm(0).addImm(0);
    } else {
        const MCRegister link = RI.getSpecialReg(KestrinRoleReturnValue);
        const MCRegister address = RI.getRARegister();
        kestrinp_make_live_everywhere(MF, address);
        const unsigned linkState =
            RegState::Kill | (kestrinp_has_value_before(MBB, ret, link, RI) ? 0 : unsigned(RegState::Undef));
        if (Kestrin::GP64RegsRegClass.contains(address)) {
            back = BuildMI(MBB, ret, DL, TII.get(Kestrin::FMA_and_ADD_RETURN_i64), link)
                       .addReg(link, linkState)
                       .addImm(0)
                       .addReg(RI.getSubReg(address, Kestrin::subreg_1))
                       .addImm(0)
                       .addReg(RI.getSubReg(address, Kestrin::subreg_0))
                       .addImm(0)
                       .addImm(0);
        } else {
            back = BuildMI(MBB, ret, DL, TII.get(Kestrin::FMA_and_ADD_RETURN_i32), link)
                       .addReg(link, linkState)
                       .addImm(0)
                       .addReg(address)
                       .addImm(0)
                       .addImm(0);
        }
    }
    /* The returned values' registers are the pseudo's own operands: the
     * return reads them, or later passes take the copies that fill them
     * for dead (a copy into the result register is the last write of a
     * block without successors). */
    for (const MachineOperand &mo : ret->operands()) {
        if (!mo.isReg() || mo.isImplicit())
            continue;
        back.addReg(mo.getReg(), RegState::Implicit | getKillRegState(mo.isKill()) | getUndefRegState(mo.isUndef()));
    }
    for (const MachineOperand &mo : ret->implicit_operands())
        back.add(mo);
    ret->eraseFromParent();
}

void KestrinFrameLowering::processFunctionBeforeFrameFinalized(MachineFunction &MF, RegScavenger *) const
{
    if (!ST.hasTlsaddresshashing())
        return;
    MachineFrameInfo &MFI = MF.getFrameInfo();
    for (int FI = MFI.getObjectIndexBegin(); FI < MFI.getObjectIndexEnd(); ++FI) {
        if (MFI.isFixedObjectIndex(FI) || !MFI.isSpillSlotObjectIndex(FI) || MFI.isDeadObjectIndex(FI))
            continue;
        const uint64_t Size = uint64_t(MFI.getObjectSize(FI));
        if (Size < 2)
            continue;
        const Align Whole(std::min<uint64_t>(PowerOf2Ceil(Size), 16));
        if (MFI.getObjectAlign(FI) < Whole)
            MFI.setObjectAlignment(FI, Whole);
    }
}

MachineBasicBlock::iterator KestrinFrameLowering::eliminateCallFramePseudoInstr(MachineFunction &MF,
                                                                               MachineBasicBlock &MBB,
                                                                               MachineBasicBlock::iterator MI) const
{
    if (!hasReservedCallFrame(MF)) {
        const unsigned opcode = MI->getOpcode();
        const int64_t amount = MI->getOperand(0).isImm() ? MI->getOperand(0).getImm() : 0;
        if (amount != 0) {
            const bool setUp = opcode == Kestrin::C_CALL_SETUP_i32 || opcode == Kestrin::C_CALL_SETUP_i64;
            const MCRegister SP = kestrinp_regs(MF).getStackReg();
            emitRegImmOp(MF, MBB, MI, MI->getDebugLoc(), getSPAdjustOpcode(setUp), SP, SP, amount);
        }
    }
    return MBB.erase(MI);
}

void KestrinFrameLowering::determineCalleeSaves(MachineFunction &MF, BitVector &SavedRegs, RegScavenger *RS) const
{
    TargetFrameLowering::determineCalleeSaves(MF, SavedRegs, RS);
    const KestrinRegisterInfo &RI = kestrinp_regs(MF);
    const MCPhysReg *saved = RI.getCalleeSavedRegs(&MF);
    if (!saved)
        return;
    const MachineRegisterInfo &MRI = MF.getRegInfo();
    MachineFrameInfo &MFI = MF.getFrameInfo();
    KestrinMachineFunctionInfo &info = kestrinFunctionInfo(MF);

    /* The 32-bit registers under the callee-saved registers that the
     * function writes; the generic choice is dropped. Only a 32-bit
     * register that is callee-saved itself and written itself counts: a
     * callee-saved tuple also covers registers the caller does not expect
     * kept (P7 covers R14 and R15), and restoring those would overwrite
     * what the function leaves in them, its results among them. */
    BitVector listed(RI.getNumRegs());
    for (const MCPhysReg *r = saved; *r; ++r)
        listed.set(*r);
    BitVector M(RI.getNumRegs());
    for (const MCPhysReg *r = saved; *r; ++r) {
        for (MCRegUnitIterator unit(*r, &RI); unit.isValid(); ++unit)
            for (MCRegUnitRootIterator root(*unit, &RI); root.isValid(); ++root)
                if (listed.test(*root) && MRI.isPhysRegModified(*root) && !MRI.isReserved(*root))
                    M.set(*root);
        SavedRegs.reset(*r);
    }
    if (hasFP(MF)) {
        for (MCRegUnitIterator unit(RI.getFrameReg(), &RI); unit.isValid(); ++unit)
            for (MCRegUnitRootIterator root(*unit, &RI); root.isValid(); ++root)
                M.reset(*root);
        const int slot = MFI.CreateFixedObject(RI.getSpillSize(Kestrin::GP64RegsRegClass),
                                               int64_t(uint32_t(info.getFrameOffset())), true, false);
        info.setFrameRegSaveSlot(slot);
    }
    kestrinCoverWithRegisterTuples(RI, M);
    SavedRegs |= M;

    /* A kernel entry with calls, or one whose only frame content is stack
     * objects, gets a fixed byte at offset 0. */
    if (info.getShaderKind() == KestrinKindStage3or5Entry &&
        (MFI.hasCalls() || (M.none() && MFI.getNumFixedObjects() == 0 && MFI.getNumObjects() > 0)))
        MFI.CreateFixedObject(1, 0, true, false);
}
