/* The machine passes that run after register allocation: the instruction
 * patcher, which leaves only plain hardware instructions in hardware slot
 * order for the clause former, and its block splitter; the late patcher,
 * which edits the finished clauses. */
#ifndef ZUNO_BACKEND_LATE_H
#define ZUNO_BACKEND_LATE_H

#include <memory>
#include <stdint.h>

#include <llvm/ADT/BitVector.h>
#include <llvm/ADT/DenseMap.h>
#include <llvm/CodeGen/MachineOperand.h>
#include <llvm/CodeGen/MachineFunctionPass.h>

namespace llvm {

class KestrinInstrInfo;
class MCInstrDesc;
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

/* After the clause headers are complete: a fence clause gives its waits
 * and its next-clause announcement to the clauses before it, or the end
 * of the shader to the one clause before it, and goes; one that cannot
 * go sends no message. False when a header update was refused (an error
 * diagnostic). */
bool kestrinRemoveFenceClauses(MachineFunction &MF);
/* In a fragment shader, the clause after each blend starts a block of its
 * own whose label is the blend's return point; render target, blend kind
 * and label go into the function's output records. False, with an error
 * diagnostic, when the records and the blends do not match one to one or
 * the records cannot be stored. */
bool kestrinRecordBlendReturnPoints(MachineFunction &MF);

class KestrinLateInstrPatcher final : public MachineFunctionPass {
public:
    static char ID;
    KestrinLateInstrPatcher();
    StringRef getPassName() const override { return "Kestrin Late Instruction Patcher"; }
    bool runOnMachineFunction(MachineFunction &MF) override;
};

MachineFunctionPass *createKestrinLateInstrPatcherPass();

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

/* What a source modifier producer applies, or what a reader applies to
 * one source: lane or swizzle (0 none, 1 h0, 2 h1, 3 h00, 4 h01, 5 h10,
 * 6 h11), widening (0 none, 1 f16 to f32, 2 zero-, 3 sign-extension of 16
 * bits), absolute value and negation. Packed a byte each, low to high. */
struct KestrinModifierWord {
    unsigned Lane = 0, Widen = 0, Abs = 0, Neg = 0;
    /* The packed word of modifiers that no word describes. */
    static constexpr uint32_t Undescribed = 0x2000000;
    static KestrinModifierWord unpack(uint32_t Word);
    uint32_t pack() const;
};

/* The slot (1 to 15) of operand N of the descriptor: 16 when no slot has
 * it, 0 for an N outside the operands. */
unsigned kestrinSlotOfOperand(const MCInstrDesc &Desc, int N);
/* What the instruction applies to its first source as a packed word, or
 * Undescribed for any instruction that does more (or other) than apply a
 * modifier, or carries modifiers the word would lose. */
uint32_t kestrinProducerModifiers(const MachineInstr &MI);
/* The modifiers operand N (a source or the first destination) carries, or
 * Undescribed without a modifier list. */
uint32_t kestrinOperandModifiers(const MachineInstr &MI, unsigned N);
/* A producer's word followed by a reader's: false when no word expresses
 * both; CancelNeg when two negations cancel (the reader's "neg" goes). */
bool kestrinComposeModifiers(uint32_t Producer, uint32_t Reader, uint32_t &Composed, bool &CancelNeg);

/* "KestrinGlobalModifiers": on machine SSA, a negation, absolute value or
 * 16-to-32-bit widening whose readers can all take it as an operand
 * modifier (their fields hold it and their modifier set encodes) is folded
 * into them and erased; with any reader that cannot, all stay. */
class KestrinGlobalModifiers final : public MachineFunctionPass {
public:
    static char ID;
    KestrinGlobalModifiers();
    StringRef getPassName() const override { return "Kestrin Propagate Input Modifiers"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnMachineFunction(MachineFunction &MF) override;
    /* True when every use of P's result now reads P's source: the caller
     * erases P. */
    bool propagateFrom(MachineInstr &P);

private:
    MachineRegisterInfo *RegInfo = nullptr;
};

MachineFunctionPass *createKestrinGlobalModifiersPass();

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

/* A two-source half-precision operation reading the same operand twice
 * with modifiers whose encoding depends on the order of its source ports
 * (equal for one operand): with `TryOtherUnit`, the other unit's form when
 * its modifiers fit there, encode in any order and it reads at most two
 * constants; else FMA_FABS_v2f16 copies the second source into the
 * destination, which the operation then reads in its place without the
 * "abs". True when MI was replaced (or switched to the other unit). */
bool kestrinRewriteIdenticalSources(MachineInstr &MI, bool TryOtherUnit);

} // namespace llvm

#endif
