/* The GPU's frame lowering: the shape of a function's frame in private
 * memory and the instructions that set it up and give it back.
 *
 * The stack grows up from the stack register R52 (zero at the start of an
 * entry point that needs a stack); a function with variable-sized objects
 * keeps a frame register R53, saved in an 8-byte fixed slot. Callable
 * functions give their frame back before they return; entry points never
 * do. The return pseudo becomes the return of the function's kind. */
#ifndef ZUNO_BACKEND_FRAME_LOWERING_H
#define ZUNO_BACKEND_FRAME_LOWERING_H

#include <stdint.h>

#include <llvm/ADT/BitVector.h>
#include <llvm/CodeGen/TargetFrameLowering.h>

namespace llvm {

class KestrinSubtarget;

class KestrinFrameLowering : public TargetFrameLowering {
    const KestrinSubtarget &ST;

public:
    explicit KestrinFrameLowering(const KestrinSubtarget &ST);

    void emitPrologue(MachineFunction &MF, MachineBasicBlock &MBB) const override;
    void emitEpilogue(MachineFunction &MF, MachineBasicBlock &MBB) const override;
    /* A frame register exactly when the frame has variable-sized objects. */
    bool hasFP(const MachineFunction &MF) const override;
    /* Exactly when the frame has no variable-sized objects. */
    bool hasReservedCallFrame(const MachineFunction &MF) const override;
    /* The callee-saved registers a function defines, as the fewest aligned
     * register tuples; with a frame register, its save slot. */
    void determineCalleeSaves(MachineFunction &MF, BitVector &SavedRegs, RegScavenger *RS) const override;
    MachineBasicBlock::iterator eliminateCallFramePseudoInstr(MachineFunction &MF, MachineBasicBlock &MBB,
                                                              MachineBasicBlock::iterator MI) const override;
    /* With private addresses hashed by 16-byte lines, no access may cross
     * a line: a spill slot (spilled and reloaded whole, or by 16-byte
     * pieces from its start) is aligned to its size rounded up to a power
     * of two, at most 16. */
    void processFunctionBeforeFrameFinalized(MachineFunction &MF, RegScavenger *RS) const override;

    /* The stack grows up: a set-up adds, a tear-down subtracts. */
    static unsigned getSPAdjustOpcode(bool SetUp);
    static unsigned getMoveImmOpcode();
    /* Dst = Src +/- Amount (Opcode an add or subtract form) before `I`. */
    static void emitRegImmOp(MachineFunction &MF, MachineBasicBlock &MBB, MachineBasicBlock::iterator I,
                             const DebugLoc &DL, unsigned Opcode, Register Dst, Register Src, int64_t Amount);
};

} // namespace llvm

#endif
