/* The machine passes that run after register allocation: the instruction
 * patcher, which leaves only plain hardware instructions in hardware slot
 * order for the clause former, and its block splitter. */
#ifndef ZUNO_BACKEND_LATE_H
#define ZUNO_BACKEND_LATE_H

#include <memory>

#include <llvm/ADT/BitVector.h>
#include <llvm/ADT/DenseMap.h>
#include <llvm/CodeGen/MachineOperand.h>
#include <llvm/CodeGen/MachineFunctionPass.h>

namespace llvm {

class KestrinInstrInfo;
class MachineDominatorTree;
class MachineRegisterInfo;
class TargetMachine;
class TargetRegisterInfo;

/* Rewrites what selection leaves that the clause former and the encoder
 * cannot take: IMPLICIT_DEF goes, 64-bit moves become two 32-bit moves,
 * conversions to 64 bits read the low word of their source, call pseudos
 * become the return-address set-up and the hardware call. An
 * instruction it cannot rewrite fails the compile with an error
 * diagnostic. */
class KestrinInstrPatcher final : public MachineFunctionPass {
    MachineRegisterInfo *regInfo = nullptr;
    const KestrinInstrInfo *instrInfo = nullptr;
    const TargetMachine *targetMachine = nullptr;

public:
    static char ID;
    KestrinInstrPatcher();
    StringRef getPassName() const override { return "Kestrin Instruction Patcher"; }
    bool runOnMachineFunction(MachineFunction &MF) override;
};

MachineFunctionPass *createKestrinInstrPatcherPass();

/* "kestrin-fp-branch-fixup": a block ending in a floating-point ordered
 * inequality branch to the next block and a jump elsewhere ends instead in
 * the compare into a new register and a branch-if-zero to the jump's
 * target; any other block is left alone. Runs on machine SSA. */
class KestrinFPBranchFixup final : public MachineFunctionPass {
public:
    static char ID;
    KestrinFPBranchFixup();
    StringRef getPassName() const override { return "Kestrin FP Branch Fixup"; }
    bool runOnMachineFunction(MachineFunction &MF) override;
};

MachineFunctionPass *createKestrinFPBranchFixupPass();

/* "KestrinGlobalConstProp": on machine SSA, register sources of FMA- and
 * ADD-unit instructions whose register holds a constant (a move of an
 * immediate, floating-point immediate, external symbol or global address,
 * followed through copies) become that constant, as far as the
 * instruction's constant slot allows. Registers holding symbols that one
 * instruction reads together compete; a greedy vertex cover of their
 * conflict graph decides which are folded first. The moves stay. */
class KestrinGlobalConstProp final : public MachineFunctionPass {
public:
    static char ID;
    KestrinGlobalConstProp();
    ~KestrinGlobalConstProp() override;
    StringRef getPassName() const override { return "Kestrin Global Constant Propagation"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &MF) override;
    /* The same over a dominator tree of MF the caller computed. */
    bool run(MachineFunction &MF, const MachineDominatorTree &DT);

private:
    class ConflictGraph;
    void recordConstants(const MachineInstr &MI);
    bool propagateInBlock(MachineBasicBlock &MBB, bool IsKestrin32);

    MachineRegisterInfo *RegInfo = nullptr;
    /* Virtual register index -> the constant operand its value is. */
    DenseMap<unsigned, MachineOperand> Constants;
    std::unique_ptr<ConflictGraph> Graph;
};

MachineFunctionPass *createKestrinGlobalConstPropPass();

/* "KestrinInitializeRegisterValues": in an entry point, clauses of moves
 * of zero into every register R0..R63 the function uses and no preloaded
 * role holds (both halves of a role's register pair count), before the
 * first block's first instruction. Runs after clause formation. */
class KestrinInitializeRegisterValues final : public MachineFunctionPass {
public:
    static char ID;
    KestrinInitializeRegisterValues();
    StringRef getPassName() const override { return "KestrinInitializeRegisterValues"; }
    bool runOnMachineFunction(MachineFunction &MF) override;
};

MachineFunctionPass *createKestrinInitializeRegisterValuesPass();

/* The lane modifier of the modifier list in `Slot` of MI: "h0" or "h1"
 * ("h00" or "h11" for ADD_BRANCH_f16, whose lanes the packed compare
 * replicates), else 0; 0 for a slot MI lacks. */
unsigned kestrinGetSourceLaneModifier(const MachineInstr &MI, unsigned Slot);

/* Moves the instructions from `MI` (or, with `After`, from the one after
 * MI and its bundle) to the end of its block into a new block placed right
 * after it. The new block takes over the successors and becomes the old
 * block's only successor; its live-ins are the registers live at the split
 * point, each as its widest live register. Returns the new block. */
MachineBasicBlock *kestrinSplitBlockAt(MachineInstr &MI, bool After);

/* Lowers one of the four call pseudos: the block is split after the call
 * (unless the call ends it and it has a successor), the return address is
 * set to the next block's and the hardware call takes the pseudo's place,
 * with the pseudo's register uses and mask. Blend shaders and stages other
 * than 3 and 5 call without a stack, only through a 32-bit register: a
 * direct or 64-bit call there fails the compile with an error diagnostic
 * (the pseudo is removed). Returns the block the walk continues in. */
MachineBasicBlock *kestrinLowerCallPseudo(MachineBasicBlock &MBB, MachineInstr &Call);

/* Adds `Reg` to a live set kept collapsed (no register together with one of
 * its sub- or super-registers): nothing when a super-register is in the
 * set, else the register replaces its sub-registers. */
void kestrinAddLiveRegCollapsed(MCRegister Reg, BitVector &Live, const TargetRegisterInfo &TRI);

/* Whether every source modifier of MI is also available on its lowering
 * target, the same operation on the other unit (FMA_FCMP_v2f16 on
 * ADD_FCMP_v2f16); false for an opcode without one. The lane and negation
 * rules of the compares and adds that the other unit encodes differently
 * are checked too. */
bool kestrinModifiersFitLoweringTarget(const MachineInstr &MI);

} // namespace llvm

#endif
