/* What the post-RA scheduler's clause formers share: the planned tuples
 * they hand to the one layout step, and the instruction queries both ask. */
#ifndef ZUNO_BACKEND_POSTRA_PLAN_H
#define ZUNO_BACKEND_POSTRA_PLAN_H

#include <array>
#include <vector>

#include <llvm/CodeGen/MachineBasicBlock.h>

namespace llvm {

class KestrinSubtarget;

/* One planned tuple: its two positions (null: a NOP), whether the next
 * tuple must stay in the same clause, and the pseudo-instructions that
 * follow it. */
struct KestrinPlannedTuple {
    std::array<MachineInstr *, 2> Units{ { nullptr, nullptr } };
    bool LinkNext = false;
    std::vector<MachineInstr *> After;
};

/* Lays the planned clauses out in the block: `Leading` first, then every
 * run of linked tuples as one clause (CLAUSE_BEGIN with its header word,
 * the tuples with NOPs in their empty positions, a write-back NOP tuple
 * where the last tuple writes two registers). Every instruction of the
 * block must be named exactly once. False after an error diagnostic. */
bool kestrinLayOutClauses(MachineBasicBlock &MBB, const std::vector<MachineInstr *> &Leading,
                          std::vector<KestrinPlannedTuple> &Tuples);

/* An opcode with an encoding row. */
bool kestrinSchedIsHardwareOpcode(unsigned Opcode);
/* Writes a register the next tuple's register block must store: a
 * destination other than the tuple temporaries' stand-ins. */
bool kestrinSchedWritesFileRegister(const MachineInstr *MI);
bool kestrinSchedIs64Bit(const MachineInstr &MI);
/* The position an instruction takes (0 FMA, 1 ADD), or -1 when a
 * one-tuple clause cannot hold it alone. */
int kestrinSchedUnitOf(const MachineInstr &MI);
/* The same for an instruction of opcode `Opcode` and unit class
 * `SlotClass` (kestrinInstrSlotClass). */
int kestrinSchedUnitOfClass(unsigned SlotClass, unsigned Opcode);
/* Records the unit class and alternate opcode of a hardware instruction
 * once. */
void kestrinSchedSelectUnit(MachineInstr &MI, const KestrinSubtarget &ST);

} // namespace llvm

#endif
