/* KestrinInitializeRegisterValues: with "initialize-register-values" an
 * entry point starts by zeroing every general register R0..R63 it uses,
 * except the registers holding a value preloaded at shader start. The pass
 * runs after clause formation, so the moves come already as clauses: each
 * a CLAUSE_BEGIN and at most eight tuples (fifteen moves alternating FMA
 * and ADD, the last tuple's ADD slot a no-operation), bundled, before the
 * first instruction of the first block. */
#include <llvm/ADT/BitVector.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineInstrBundle.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>

#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

char KestrinInitializeRegisterValues::ID;

KestrinInitializeRegisterValues::KestrinInitializeRegisterValues() : MachineFunctionPass(ID) {}

MachineFunctionPass *llvm::createKestrinInitializeRegisterValuesPass()
{
    return new KestrinInitializeRegisterValues();
}

namespace {

/* Fills clauses of zeroing moves before a fixed instruction (or at the end
 * of an empty block), keeping them in the order they are made. */
struct KestrinClauseAppender {
    MachineBasicBlock &Block;
    MachineBasicBlock::instr_iterator InsertPoint;
    const TargetInstrInfo &TII;
    DebugLoc DL;
    MachineInstr *ClauseStart = nullptr; /* the open clause's CLAUSE_BEGIN */
    uint32_t SlotCount = 0;
    /* Fifteen moves and the closing ADD no-operation fill a clause's eight
     * tuples. */
    static constexpr uint32_t SlotLimit = 2 * kestrinReturnEight() - 1;

    /* An instruction whose operands are all immediate 0. */
    MachineInstr *emit(unsigned Opcode)
    {
        MachineInstrBuilder MIB = BuildMI(Block, InsertPoint, DL, TII.get(Opcode));
        for (unsigned I = 0, N = TII.get(Opcode).getNumOperands(); I < N; ++I)
            MIB.addImm(0);
        return MIB.getInstr();
    }

    void zero(MCRegister Reg)
    {
        if (!ClauseStart) {
            ClauseStart = emit(Kestrin::CLAUSE_BEGIN);
            ClauseStart->getOperand(0).setImm(int64_t(kestrinSpecialFieldShiftedValue()));
            SlotCount = 0;
        }
        BuildMI(Block, InsertPoint, DL, TII.get(SlotCount % 2 ? Kestrin::ADD_MOV_i32 : Kestrin::FMA_MOV_i32), Reg)
            .addImm(0)
            .addImm(0)
            .addImm(0);
        if (++SlotCount == SlotLimit)
            close();
    }

    void close()
    {
        if (!ClauseStart)
            return;
        if (SlotCount % 2 == 0)
            emit(Kestrin::FMA_NOP_i32);
        emit(Kestrin::ADD_NOP_i32);
        finalizeBundle(Block, ClauseStart->getIterator(), InsertPoint);
        ClauseStart = nullptr;
    }
};

} // namespace

bool KestrinInitializeRegisterValues::runOnMachineFunction(MachineFunction &MF)
{
    if (MF.empty() || !MF.getInfo<KestrinMachineFunctionInfo>()->isEntry())
        return false;
    const auto &TRI = *static_cast<const KestrinRegisterInfo *>(MF.getSubtarget().getRegisterInfo());
    const MachineRegisterInfo &MRI = MF.getRegInfo();

    /* A role's register, and for a role held in a register pair both of
     * its halves: a preloaded value is never overwritten. */
    BitVector Preloaded(TRI.getNumRegs());
    for (const int32_t Role : MF.getInfo<KestrinMachineFunctionInfo>()->getUsedRoles()) {
        const MCRegister Reg = Role >= 0 ? TRI.getSpecialReg(unsigned(Role)) : MCRegister();
        if (!Reg)
            continue;
        for (MCSubRegIterator Sub(Reg, &TRI, /*IncludeSelf=*/true); Sub.isValid(); ++Sub)
            Preloaded.set(*Sub);
    }
    /* So is whatever the thread starts with in the entry block's live-ins
     * (the results of message preloads among them). */
    MachineBasicBlock &Entry = MF.front();
    for (const MachineBasicBlock::RegisterMaskPair &LI : Entry.liveins())
        for (MCSubRegIterator Sub(LI.PhysReg, &TRI, /*IncludeSelf=*/true); Sub.isValid(); ++Sub)
            Preloaded.set(*Sub);

    KestrinClauseAppender Appender{ Entry, Entry.instr_begin(), *MF.getSubtarget().getInstrInfo(),
                                    Entry.empty() ? DebugLoc() : Entry.instr_begin()->getDebugLoc() };
    bool Changed = false;
    for (unsigned N = 0; N < 64; ++N) {
        const MCRegister Reg = Kestrin::R0 + N;
        if (Preloaded.test(Reg) || !MRI.isPhysRegUsed(Reg))
            continue;
        Appender.zero(Reg);
        Changed = true;
    }
    Appender.close();
    return Changed;
}
