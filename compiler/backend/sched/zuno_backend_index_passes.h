/* Machine passes driven by the shader's container records and its varying
 * loads: the update modes of the varying loads, the rebasing of the
 * hardware's vertex and instance indices, the resolution of the values
 * chosen by the variants a function serves, and the pilot shader's stores
 * to every place of its results. */
#ifndef ZUNO_BACKEND_INDEX_PASSES_H
#define ZUNO_BACKEND_INDEX_PASSES_H

#include <stdint.h>

#include <memory>

#include <llvm/ADT/Optional.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/MachineDominators.h>
#include <llvm/CodeGen/MachineFunctionPass.h>

class KestrinFAULayout;

namespace llvm {

class DataLayout;
class KestrinSubtarget;
class MachineRegisterInfo;
class NamedMDNode;
class TargetInstrInfo;
class TargetRegisterInfo;
class Value;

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
 * the copies that feed them go above them. Varying-texture reads (a
 * varying interpolated and a 2D image sampled at it by one message) follow
 * the home loads' state and are rebuilt right after them: after a home
 * load they retrieve, else the first stores. A read the unit cannot keep
 * becomes a load of the varying's two components and a 2D sample at the
 * read's level: where the GPU preloads sample locations, a read that
 * stores (its load per sample at the coverage register); with the kq6_1157
 * issue, a read whose block does not dominate every end of the shader (its
 * load retrieving, or at the centre). A load the pass cannot group
 * (a flat load, one that clobbers the state, one whose sources are not
 * immediates or such copies) only gains a dead HiddenReg definition. An
 * update modifier is set only where the opcode's list has the field.
 * On GPUs with message preload descriptors, up to two of the entry
 * block's grouped reads become message preloads first (the varying unit
 * runs them before the thread starts): varying-texture reads, then home
 * loads, each one a descriptor can describe; their readers read R0 and R4
 * (by their tuples), the reads go, the home loads and reads left all
 * retrieve the state the preloads stored, and the descriptors go into the
 * function record's `ktne.pdsc` (varying0, varying1).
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
    /* The function's message preload descriptors, in preload order. */
    SmallVector<uint16_t, 2> Preloads;
    /* The byte width of the instruction's result (0 without one). */
    unsigned resultBytes(const MachineInstr &MI) const;
    /* The 16-bit descriptor of a varying-texture read (its varying at bit
     * 4, its image at bit 7, a half result, `skip`, a base-level read) or
     * of a varying load (1, its varying at bit 4, halves, the vector
     * code at bit 11); false for one no descriptor describes. */
    bool textureDescriptor(const MachineInstr &MI, ArrayRef<unsigned> Modifiers, uint16_t &D) const;
    bool loadDescriptor(const MachineInstr &MI, uint16_t &D) const;
    /* Every reader of the result reads preload register `Slot` (R0 and
     * R4 by their widths' tuples) copied at the function's start. */
    void bindPreloadRegister(MachineInstr &MI, unsigned Slot);
    /* The entry block's preloads: the varying-texture reads first, then
     * the home loads, up to two in all; each taken one leaves its list
     * and the block. Whether any was taken. */
    template <typename State> bool selectPreloads(State &S);
    /* How a varying-texture read the unit cannot keep is split: its
     * load's location and update modifiers (0: no location) and whether
     * the load reads its sampling value from the coverage register. */
    struct TextureSplit {
        unsigned Location = 0, Update = 0;
        bool AtCoverage = false;
    };
    bool keepsVaryingTexture(const MachineInstr &VT, ArrayRef<unsigned> Modifiers, TextureSplit &Plan);
    /* Replaces the block's varying-texture reads the unit cannot keep by
     * a load of the coordinates and a 2D sample. */
    void splitVaryingTextures(MachineBasicBlock &MBB);
    std::unique_ptr<MachineDominatorTree> DomTree;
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

/* The byte offset from its base of an address the IR computes from
 * constants: integer constants (sign-extended), add, or, casts, GEPs with
 * constant indices, llvm.kestrin.private.addV3combine (the sum of its first
 * two arguments). The base is the one value of the address that is none of
 * these and a load, a call, an argument or a global (the pilot shader's
 * data area is such a load or call); it counts as 0. None when any other
 * value takes part or two bases do: the address then has no offset the
 * pass could read. */
Optional<uint64_t> kestrinEvaluateConstantAddress(const Value *Address, const DataLayout &DL);

/* "KestrinPilotOffset": a pilot shader (IS_AUX_SHADER in its record)
 * stores each result at its byte offset of the data area its pilotee reads
 * as uniform memory. Where the final uniform layout (the FAU layout, per
 * byte) holds bytes of a stored result at other offsets as well, the store
 * is preceded by stores of those bytes to each other place: whole words
 * (up to four at a time) from a copy of the matching words of the value,
 * single bytes and halves moved to the bottom of a word by FMA_SWZ_v4i8
 * ("b1111", "b2222", "b3333") or FMA_SWZ_v2i16 ("h11"), each stored by an
 * FMA_and_ADD_STORE_uBI_* through the original store's address with the
 * distance to the other place as its offset. Only plain global stores
 * (ADD_STORE_*) whose address evaluates are rewritten; the original store
 * stays. Runs on SSA machine code (it makes virtual registers). */
class KestrinPilotOffset final : public MachineFunctionPass {
public:
    static char ID;
    KestrinPilotOffset() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Kestrin Pilot Offset"; }
    void getAnalysisUsage(AnalysisUsage &AU) const override
    {
        AU.setPreservesCFG();
        MachineFunctionPass::getAnalysisUsage(AU);
    }
    bool runOnMachineFunction(MachineFunction &MF) override;
    /* Adds the stores of one store's copies; true when it added any. */
    bool rewriteStore(MachineInstr &ST);

private:
    MachineRegisterInfo *MRI = nullptr;
    const TargetRegisterInfo *TRI = nullptr;
    const TargetInstrInfo *TII = nullptr;
    const KestrinFAULayout *Layout = nullptr;
};

/* The join of two variant classes (0 to 7): the class of an instruction
 * that serves both. 0 is the identity, 7 absorbs everything. */
unsigned kestrinVariantJoin(unsigned A, unsigned B);
/* The variant class recorded for an instruction (bits 4 to 6 of its
 * variant byte); 0 when none is. */
unsigned kestrinVariantClass(const MachineInstr &MI);
/* Whether the instruction is an output store (ADD_ST_CVT_CO_*). */
bool kestrinIsStoreConvertCO(const MachineInstr &MI);
/* The attribute-address instruction (ADD_LEA_ATTR_f32, _f16,
 * ADD_LEA_SATTR_i32, ADD_LEA_UATTR_i32) whose handle an output store
 * writes through, looking through copies; null when there is none. */
const MachineInstr *kestrinFindAttributeAddress(const MachineInstr &Store, const MachineRegisterInfo &MRI);

/* "KestrinVariants": in a function asked for attribute, pass-through or
 * position variants (its record's `tvar` words ORed hold 0x103), every
 * instruction is marked with the variants that need it. Output stores
 * seed the marks by the location they write: without a position split, 1
 * for the outputs the pass-through list names (the function record's
 * `epta` outputs, when 0x2 is asked), 7 for the rest; with one (0x101
 * asked and a gl_Position output of the "symbols" list), 3 for the position
 * and point size, 5 for named outputs, 2 for the others, 6 for the capture
 * copies of position and point size; the viewport-transform stores are 3;
 * a store through an address the pass cannot read is 7, and so is every
 * other instruction that stores, has side effects, branches or calls.
 * Marks then flow from users to the instructions defining their operands,
 * joined (kestrinVariantJoin). On GPUs without "mallocedidvs", a point-size
 * output written through an unread address or at its own location turns
 * the position split off. The marks go into the variant byte of the
 * instruction's side record. Runs on SSA machine code. */
class KestrinVariants final : public MachineFunctionPass {
public:
    static char ID;
    KestrinVariants() : MachineFunctionPass(ID) {}
    StringRef getPassName() const override { return "Kestrin Variants"; }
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
