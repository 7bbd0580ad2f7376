/* kestrin-fp-branch-fixup: block placement leaves a floating-point
 * compare-and-branch to the next block followed by a jump elsewhere when
 * it cannot reverse the condition (an ordered inequality reversed would
 * send NaN the other way). For "ge", "gt", "le" and "lt" the pair becomes a
 * compare into a register and one branch-if-zero to the jump's target, so
 * the block falls through when the comparison holds: NaN compares false
 * and still goes to the target. Every other block is left as it is. */
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>

#include "compiler/backend/isel/zuno_backend_mi_builder.h"
#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"

using namespace llvm;

char KestrinFPBranchFixup::ID;

KestrinFPBranchFixup::KestrinFPBranchFixup() : MachineFunctionPass(ID) {}

MachineFunctionPass *llvm::createKestrinFPBranchFixupPass()
{
    return new KestrinFPBranchFixup();
}

namespace {

/* Modifier-encoding fields read here: the half-word lane select and the
 * floating-point compare condition. */
const uint32_t kestrinp_lane_field = 49;
const uint32_t kestrinp_condition_field = 109;

/* The last instruction of the block that is not a debug value, and the
 * one before it (either null). */
void kestrinp_last_two(MachineBasicBlock &MBB, MachineInstr *&Last, MachineInstr *&Before)
{
    Last = Before = nullptr;
    for (auto it = MBB.instr_rbegin(); it != MBB.instr_rend(); ++it) {
        if (it->isDebugInstr() || it->isBundledWithPred())
            continue;
        if (!Last)
            Last = &*it;
        else {
            Before = &*it;
            return;
        }
    }
}

bool kestrinp_fixup_block(MachineBasicBlock &MBB, const KestrinInstrInfo &TII)
{
    MachineBasicBlock *TBB = nullptr, *FBB = nullptr;
    SmallVector<MachineOperand, 8> Cond;
    if (TII.analyzeBranch(MBB, TBB, FBB, Cond, false) || !FBB || TBB != MBB.getNextNode())
        return false;
    MachineInstr *Jump = nullptr, *Branch = nullptr;
    kestrinp_last_two(MBB, Jump, Branch);
    if (!Branch || Branch->isBundle() || Jump->isBundle())
        return false;
    const unsigned Opc = Branch->getOpcode();
    if (Opc != Kestrin::ADD_BRANCH_f32 && Opc != Kestrin::ADD_BRANCH_f16)
        return false;
    const bool Half = Opc == Kestrin::ADD_BRANCH_f16;
    const MachineOperand *Word = kestrinSlotOperand(*Branch, 15);
    const MachineOperand *A = kestrinSlotOperand(*Branch, 3), *B = kestrinSlotOperand(*Branch, 4);
    const MachineOperand *Target = kestrinSlotOperand(*Jump, 3);
    if (!Word || !Word->isImm() || !A || !B || !Target || !Target->isMBB() || Target->getMBB() != FBB)
        return false;
    const unsigned Condition = kestrinFieldModifierOf(uint64_t(Word->getImm()), kestrinp_condition_field);
    if (Condition != KMC_ge && Condition != KMC_gt && Condition != KMC_le && Condition != KMC_lt)
        return false;

    KestrinMIBuilder &Build = TII.getMIBuilder();
    Build.bind(*MBB.getParent(), MBB, nullptr, Branch->getDebugLoc());
    Register Flag;
    Build.beginNewDef(Half ? Kestrin::FMA_FCMP_v2f16 : Kestrin::FMA_FCMP_f32, Flag)
        .addOperandMod(*A, kestrinGetSourceLaneModifier(*Branch, 9))
        .addOperandMod(*B, kestrinGetSourceLaneModifier(*Branch, 10))
        .finish2(Condition, KMC_m1);
    Build.begin(Half ? Kestrin::ADD_BRANCHZ_i16 : Kestrin::ADD_BRANCHZ_i32)
        .addRegMod(Flag, Half ? KMC_h0 : KMC_none)
        .addOperandMod(*Target, KMC_none)
        .finish(KMC_eq);
    Build.DL = DebugLoc();
    Jump->eraseFromParent();
    Branch->eraseFromParent();
    return true;
}

} // namespace

unsigned llvm::kestrinGetSourceLaneModifier(const MachineInstr &MI, unsigned Slot)
{
    const MachineOperand *Word = kestrinSlotOperand(MI, Slot);
    if (!Word || !Word->isImm())
        return 0;
    const bool Half = MI.getOpcode() == Kestrin::ADD_BRANCH_f16;
    switch (kestrinFieldModifierOf(uint64_t(Word->getImm()), kestrinp_lane_field)) {
    case KMC_h0: return Half ? KMC_h00 : KMC_h0;
    case KMC_h1: return Half ? KMC_h11 : KMC_h1;
    default: return 0;
    }
}

bool KestrinFPBranchFixup::runOnMachineFunction(MachineFunction &MF)
{
    const auto &TII = *static_cast<const KestrinInstrInfo *>(MF.getSubtarget().getInstrInfo());
    bool Changed = false;
    for (MachineBasicBlock &MBB : MF)
        Changed |= kestrinp_fixup_block(MBB, TII);
    return Changed;
}
