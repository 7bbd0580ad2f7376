/* The target's instruction info: copies, spills and reloads, branch
 * analysis and rewriting, scheduling boundaries, memory disjointness, the
 * post-RA hazard recogniser, operand target flags, and the alternate
 * opcodes that let an FMA-unit instruction take the ADD position. */
#ifndef ZUNO_BACKEND_INSTR_INFO_H
#define ZUNO_BACKEND_INSTR_INFO_H

#include <stdint.h>

#include <memory>

#include <llvm/CodeGen/TargetInstrInfo.h>

#include "compiler/backend/target/zuno_backend_target.h"

namespace llvm {

class KestrinMIBuilder;

class KestrinInstrInfo : public KestrinGenInstrInfo {
    const KestrinRegisterInfo &RI;
    const KestrinSubtarget &ST;
    /* The custom inserter's builder: made at its first call, re-bound at
     * every call (one target machine per compile). */
    mutable std::unique_ptr<KestrinMIBuilder> MIBuilder;

public:
    KestrinInstrInfo(const KestrinRegisterInfo &RI, const KestrinSubtarget &ST);
    ~KestrinInstrInfo() override;
    /* The builder, made on first use. */
    KestrinMIBuilder &getMIBuilder() const;
    /* The builder if one was made, else null. */
    KestrinMIBuilder *peekMIBuilder() const { return MIBuilder.get(); }
    const KestrinRegisterInfo &getRegisterInfo() const { return RI; }
    const KestrinSubtarget &getSubtarget() const { return ST; }

    /* Replaces a pair or typed pseudo-instruction by the hardware
     * instructions of its expansions, inserted in its place (inside its
     * bundle when it was bundled; implicit operands and memory operands
     * carried over), and erases it. Returns {first new instruction, or
     * the head of its bundle, count}. Any other instruction is left
     * alone: {MI, 1}. */
    std::pair<MachineInstr *, unsigned> expandToClauseInstrs(MachineInstr &MI) const;

    bool isReallyTriviallyReMaterializable(const MachineInstr &MI, AAResults *AA) const override;
    unsigned isLoadFromStackSlot(const MachineInstr &MI, int &FrameIndex) const override;
    unsigned isStoreToStackSlot(const MachineInstr &MI, int &FrameIndex) const override;
    /* The GPU's rules for one instruction (KestrinMachineVerifier), for
     * LLVM's machine verifier: false with the first finding. */
    bool verifyInstruction(const MachineInstr &MI, StringRef &ErrInfo) const override;
    bool analyzeBranch(MachineBasicBlock &MBB, MachineBasicBlock *&TBB, MachineBasicBlock *&FBB,
                       SmallVectorImpl<MachineOperand> &Cond, bool AllowModify) const override;
    unsigned removeBranch(MachineBasicBlock &MBB, int *BytesRemoved) const override;
    unsigned insertBranch(MachineBasicBlock &MBB, MachineBasicBlock *TBB, MachineBasicBlock *FBB,
                          ArrayRef<MachineOperand> Cond, const DebugLoc &DL, int *BytesAdded) const override;
    /* False when Cond was reversed. */
    bool reverseBranchCondition(SmallVectorImpl<MachineOperand> &Cond) const override;
    void copyPhysReg(MachineBasicBlock &MBB, MachineBasicBlock::iterator I, const DebugLoc &DL,
                     MCRegister DestReg, MCRegister SrcReg, bool KillSrc) const override;
    /* A spill size outside the spill forms fails the compile with an error
     * naming the size and builds nothing. */
    void storeRegToStackSlot(MachineBasicBlock &MBB, MachineBasicBlock::iterator I, Register SrcReg, bool isKill,
                             int FrameIndex, const TargetRegisterClass *RC,
                             const TargetRegisterInfo *TRI) const override;
    void loadRegFromStackSlot(MachineBasicBlock &MBB, MachineBasicBlock::iterator I, Register DestReg,
                              int FrameIndex, const TargetRegisterClass *RC,
                              const TargetRegisterInfo *TRI) const override;
    bool isSchedulingBoundary(const MachineInstr &MI, const MachineBasicBlock *MBB,
                              const MachineFunction &MF) const override;
    ScheduleHazardRecognizer *CreateTargetPostRAHazardRecognizer(const InstrItineraryData *II,
                                                                 const ScheduleDAG *DAG) const override;
    /* A packetizer over the subtarget's itineraries. */
    DFAPacketizer *CreateTargetScheduleState(const TargetSubtargetInfo &STI) const override;
    bool areMemAccessesTriviallyDisjoint(const MachineInstr &MIa, const MachineInstr &MIb) const override;
    std::pair<unsigned, unsigned> decomposeMachineOperandsTargetFlags(unsigned TF) const override;
    ArrayRef<std::pair<unsigned, const char *>> getSerializableDirectMachineOperandTargetFlags() const override;

    /* The spill and reload opcodes of a spill size in bytes; 0 for a size
     * without a form. */
    static unsigned spillOpcode(unsigned Size);
    static unsigned reloadOpcode(unsigned Size);
};

/* Records MI's unit class and, for an FMA-unit instruction with another
 * unit's form, its pending alternate opcode: applied at once when MI's own
 * opcode is not available on the GPU, dropped when the alternate is not.
 * Returns MI. */
MachineInstr &kestrinSelectAlternateOpcode(MachineInstr &MI, const KestrinSubtarget &ST);
/* Switches MI to its pending opcode (there must be one): the ADD unit. */
void kestrinApplyPendingOpcode(MachineInstr &MI, const KestrinSubtarget &ST);
/* The positions MI takes: its recorded unit class, else 2 for the ADD
 * no-operations, 1 for the FMA ones, 0 for CLAUSE_BEGIN and the opcode's
 * own class otherwise. */
unsigned kestrinInstrSlotClass(const MachineInstr &MI);

/* Condition lists of conditional branches: element 0 the opcode, then the
 * branch's operands. */
void kestrinBranchCondFromInstr(const MachineInstr &MI, SmallVectorImpl<MachineOperand> &Cond);

} // namespace llvm

#endif
