/* "KestrinSplitPhiUses" (see zuno_backend_prera.h). */
#include <llvm/ADT/PostOrderIterator.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/TargetInstrInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>

#include "compiler/backend/sched/zuno_backend_prera.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

char KestrinSplitPhiUses::ID;

namespace {

/* The copies handed out per (register, incoming block) of one block. */
constexpr unsigned kestrinp_max_copies = 4;

struct SplitState {
    MachineRegisterInfo &MRI;
    const TargetInstrInfo &TII;
    DenseMap<MachineInstr *, SmallVector<Register, 4>> Copies;

    /* Copy `K` of the value `Reg` defined by `Def`, made on first use right
     * after the definition (its bundle): a PHI is duplicated so that it
     * stays among its block's PHIs, anything else copied. */
    Register copyOf(MachineInstr &Def, Register Reg, unsigned K)
    {
        SmallVector<Register, 4> &List = Copies[&Def];
        while (List.size() <= K) {
            const Register New = MRI.createVirtualRegister(MRI.getRegClass(Reg));
            MachineBasicBlock &MBB = *Def.getParent();
            auto After = std::next(Def.getIterator());
            if (Def.isPHI()) {
                MachineInstr *Dup = MBB.getParent()->CloneMachineInstr(&Def);
                Dup->getOperand(0).setReg(New);
                MBB.insert(After, Dup);
            } else {
                BuildMI(MBB, After, Def.getDebugLoc(), TII.get(TargetOpcode::COPY), New).addReg(Reg);
            }
            List.push_back(New);
        }
        return List[K];
    }
};

} // namespace

bool KestrinSplitPhiUses::runOnMachineFunction(MachineFunction &MF)
{
    if (MF.empty())
        return false;
    SplitState State{ MF.getRegInfo(), *MF.getSubtarget().getInstrInfo(), DenseMap<MachineInstr *, SmallVector<Register, 4>>() };
    SmallPtrSet<const MachineBasicBlock *, 16> Visited;
    bool Changed = false;
    for (MachineBasicBlock *MBB : post_order(&MF)) {
        Visited.insert(MBB);
        DenseMap<std::pair<Register, const MachineBasicBlock *>, unsigned> Uses;
        for (MachineInstr &Phi : MBB->phis()) {
            for (unsigned I = 1; I + 1 < Phi.getNumOperands(); I += 2) {
                MachineOperand &Value = Phi.getOperand(I);
                const MachineBasicBlock *From = Phi.getOperand(I + 1).getMBB();
                if (!Value.isReg() || !Value.getReg().isVirtual() || Value.getSubReg() || Visited.count(From))
                    continue;
                const Register Reg = Value.getReg();
                const TargetRegisterClass *RC = State.MRI.getRegClass(Reg);
                if (RC != &Kestrin::GPRegsRegClass && RC != &Kestrin::GP64RegsRegClass)
                    continue;
                auto Found = Uses.try_emplace({ Reg, From }, 0);
                if (Found.second || Found.first->second >= kestrinp_max_copies)
                    continue;
                /* A value without a definition, or one a terminator defines
                 * (no room after it), keeps its register. */
                MachineInstr *Def = State.MRI.getVRegDef(Reg);
                if (!Def || Def->isTerminator())
                    continue;
                Value.setReg(State.copyOf(*Def, Reg, Found.first->second++));
                Changed = true;
            }
        }
    }
    return Changed;
}
