/* Machine passes driven by the shader's container records and its varying
 * loads: the update modes of the varying loads, the rebasing of the
 * hardware's vertex and instance indices, and the resolution of the values
 * chosen by the variants a function serves. */
#ifndef ZUNO_BACKEND_INDEX_PASSES_H
#define ZUNO_BACKEND_INDEX_PASSES_H

#include <stdint.h>

#include <llvm/CodeGen/MachineFunctionPass.h>

namespace llvm {

class KestrinSubtarget;
class MachineRegisterInfo;
class NamedMDNode;
class TargetInstrInfo;

/* "KestrinUpdateMode": the varying unit keeps per-thread interpolation
 * state between its loads (the pseudo register HiddenReg stands for it),
 * and each load says what it does with it. In every block the loads are
 * grouped by their sampling (centroid, sample, explicit, centre, none) and
 * by the value that gives the sampling position (an immediate, a copy of
 * one, or a copy of the rasterizer-coverage register): the first load of a
 * group stores the state, the later ones "retrieve" it (without their
 * sampling modifier) and the last retrieving one kills it. The loads of
 * the GPU's home sampling (per sample where the GPU preloads sample
 * locations, else the centre) form one group over the whole block. On GPUs
 * without the kq1_8248 issue and without sample-location preloads the
 * first centroid load read at the coverage register is "conditional".
 * Every grouped load is rebuilt at the top of its block (home loads first,
 * then centroid, sample, explicit, centre, none, each group in key order),
 * with an implicit HiddenReg definition (storing) or use (retrieving), and
 * the copies that feed them go above them. A load the pass cannot group
 * (a flat load, one that clobbers the state, one whose sources are not
 * immediates or such copies) only gains a dead HiddenReg definition. An
 * update modifier is set only where the opcode's list has the field.
 * Runs on SSA machine code. */
class KestrinUpdateMode final : public MachineFunctionPass {
public:
    static char ID;
    KestrinUpdateMode() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Kestrin Update mode"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override
    {
        AU.setPreservesCFG();
        MachineFunctionPass::getAnalysisUsage(AU);
    }
    bool runOnMachineFunction(MachineFunction &MF) override;

    /* 0 centroid, 1 sample, 2 explicit, 3 centre, 4 none: the load's
     * sampling modifier. */
    static unsigned sampleMode(const MachineInstr &MI);

private:
    const KestrinSubtarget *ST = nullptr;
    const TargetInstrInfo *TII = nullptr;
    MachineRegisterInfo *MRI = nullptr;
    MCRegister SampleReg;

    /* The classes of source slots 0 and 1 (0 immediate, 1 a copy of the
     * coverage register, 2 a copy of an immediate); false for a load the
     * pass leaves as it is. */
    bool classifySources(const MachineInstr &MI, unsigned Class[2]) const;
    bool collectBlock(MachineBasicBlock &MBB);
    void rebuildVarying(MachineBasicBlock &MBB, MachineInstr &MI, ArrayRef<unsigned> Modifiers, bool StoresState,
                        bool LastUse);
};

/* The index in [First, End) of the first operand of `Symbols` (the
 * "symbols" list) whose symbol record is named exactly
 * "gl_zuno_non_rmu_buffer"; End when there is none. */
unsigned kestrinFindNonRmuBufferSymbol(unsigned First, const NamedMDNode &Symbols, unsigned End);

/* "KestrinAdjustVertexIndex": on GPUs with "mallocedidvs", whose index
 * registers do not count from the draw's base vertex and base instance,
 * a vertex or tessellation-evaluation shader reads them rebased by the
 * driver words of "gl_zuno_non_rmu_buffer": every explicit use of the
 * instance index register reads it plus the word at byte 84, and every
 * FMA_ADJUST_REG becomes a copy of the vertex index plus the word at byte
 * 80 (each sum made once, at the top of the entry block). The attribute
 * and position variants (IS_ATTRIBUTE_VARIANT, IS_POSITION_VARIANT) keep
 * the hardware's indices: their FMA_ADJUST_REGs become plain copies. A
 * rebase that finds no placed "gl_zuno_non_rmu_buffer" fails the compile
 * with an error diagnostic on the function and leaves the code unchanged.
 * Runs on SSA machine code (it makes virtual registers). */
class KestrinAdjustVertexIndex final : public MachineFunctionPass {
public:
    static char ID;
    KestrinAdjustVertexIndex() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Kestrin Adjust Vertex Index"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override
    {
        AU.setPreservesCFG();
        MachineFunctionPass::getAnalysisUsage(AU);
    }
    bool runOnMachineFunction(MachineFunction &MF) override;
};

/* "KestrinPostProcessVariants": a value the IR chose by the variants the
 * function serves (llvm.kestrin.variant.select.all / .any, selected as
 * ADD_VSEL_ALL_i32 / ADD_VSEL_ANY_i32) becomes a copy of the choice once
 * the function's variant word (its record's `fsha.variant`, 0 without a
 * record) is known: ALL takes the first choice when the word holds every
 * variant of the select's mask, ANY when it holds one of them; otherwise
 * both take the second. An immediate choice becomes an FMA_MOV_i32. A
 * function that calls neither intrinsic is left alone. Runs on SSA machine
 * code, after the variant passes have given each function its word. */
class KestrinPostProcessVariants final : public MachineFunctionPass {
public:
    static char ID;
    KestrinPostProcessVariants() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Kestrin post-process variants"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override
    {
        AU.setPreservesCFG();
        MachineFunctionPass::getAnalysisUsage(AU);
    }
    bool runOnMachineFunction(MachineFunction &MF) override;
};

} // namespace llvm

#endif
