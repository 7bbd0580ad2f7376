/* The shader-variant passes: each stands for one variant mask and, for
 * every function whose record asks for it (`tvar`), turns the function
 * itself into the variant or clones it, IR and machine code, into a new
 * function right after it, named with the variant's suffix, and edits the
 * copy instruction by instruction. The copy carries every instruction,
 * operand, memory operand, frame object and side record of the source; its
 * record is a deep copy of the source's with the variant's bits in its
 * variant word and the suffix in `late_codegen`, so the function managers
 * resume its code generation right after the pass that made it.
 *
 * They are function passes (they add functions to the module) that reach
 * machine code through the machine module info; they run on SSA machine
 * code after selection. */
#ifndef ZUNO_BACKEND_VARIANTS_H
#define ZUNO_BACKEND_VARIANTS_H

#include <stdint.h>

#include <llvm/ADT/DenseMap.h>
#include <llvm/CodeGen/MachineBasicBlock.h>
#include <llvm/CodeGen/Register.h>
#include <llvm/Pass.h>

namespace llvm {

class MachineFunction;
class MachineInstr;
class MachineModuleInfo;
class MachineRegisterInfo;
class Module;
class TargetRegisterInfo;

/* The variant bits the passes make. */
enum : uint32_t {
    KestrinAttributeVariant = 0x1,
    KestrinEptaVariant = 0x2,
    KestrinPositionVariant = 0x100,
    KestrinNoAtestVariant = 0x1000,
};

class KestrinVariantPass : public FunctionPass {
public:
    KestrinVariantPass(char &ID, uint64_t Mask) : FunctionPass(ID), variantMask(Mask) {}

    /* The suffix: the function managers resume a variant after the pass
     * of this name. */
    StringRef getPassName() const override { return getVariantSuffix(); }
    void getAnalysisUsage(AnalysisUsage &AU) const override;
    bool runOnFunction(Function &F) override;
    /* The same with the machine module info given. */
    bool runWith(Function &F, MachineModuleInfo &MMI);

    /* Whether the variant is made for this function. */
    virtual bool shouldCreateVariant(MachineFunction &MF) = 0;
    /* Called on the finished variant. */
    virtual void finishVariant(MachineFunction &) {}
    /* True for an instruction the variant leaves out. */
    virtual bool shouldDropInstr(const MachineInstr &MI) const = 0;
    /* May put a replacement for I into B before Pos and answer true; the
     * source instruction is then not copied (or, in place, erased). */
    virtual bool replaceInstr(const MachineInstr &, MachineBasicBlock &, MachineBasicBlock::iterator) { return false; }
    virtual const char *getVariantSuffix() const = 0;

    uint64_t getVariantMask() const { return variantMask; }

protected:
    /* Builds the variant as a new function after F; null (an error
     * diagnostic on F, the module unchanged) when it cannot be built. */
    MachineFunction *cloneFunctionForVariant(Module &M, MachineModuleInfo &MMI, Function &F);
    /* Turns F itself into the variant. */
    MachineFunction *convertFunctionInPlace(MachineModuleInfo &MMI, Function &F);
    /* The clone's register for a source register: physical registers and
     * registers outside a clone map to themselves. */
    Register mapVirtualReg(Register Reg);

    const uint64_t variantMask;
    const TargetRegisterInfo *registerInfo = nullptr;
    MachineRegisterInfo *sourceRegs = nullptr;
    MachineRegisterInfo *variantRegs = nullptr;
    DenseMap<unsigned, unsigned> vregMap;
};

/* The fragment shader without its alpha test (IS_NO_ATEST_VARIANT): made
 * for functions of at most 32 instructions without discard, sample-mask
 * AND or a second blend. */
class KestrinNoATestVariant final : public KestrinVariantPass {
public:
    static char ID;
    KestrinNoATestVariant() : KestrinVariantPass(ID, KestrinNoAtestVariant) {}
    bool shouldCreateVariant(MachineFunction &MF) override;
    bool shouldDropInstr(const MachineInstr &MI) const override;
    const char *getVariantSuffix() const override { return "__noatest"; }
};

/* The partial vertex shaders by the variant tags KestrinVariants wrote:
 * the pass-through-attribute variant (IS_EPTA_VARIANT), the attribute
 * variant (IS_ATTRIBUTE_VARIANT), the position variant
 * (IS_POSITION_VARIANT) and the attribute and pass-through one. */
class KestrinLatePassThroughAttr final : public KestrinVariantPass {
public:
    static char ID;
    KestrinLatePassThroughAttr() : KestrinVariantPass(ID, KestrinEptaVariant) {}
    bool shouldCreateVariant(MachineFunction &MF) override;
    bool shouldDropInstr(const MachineInstr &MI) const override;
    const char *getVariantSuffix() const override { return "__epta"; }
};

class KestrinLateAttrShader final : public KestrinVariantPass {
public:
    static char ID;
    KestrinLateAttrShader() : KestrinVariantPass(ID, KestrinAttributeVariant) {}
    bool shouldCreateVariant(MachineFunction &MF) override;
    bool shouldDropInstr(const MachineInstr &MI) const override;
    const char *getVariantSuffix() const override { return "__attribute_shader"; }
};

class KestrinLatePosShader final : public KestrinVariantPass {
public:
    static char ID;
    KestrinLatePosShader() : KestrinVariantPass(ID, KestrinPositionVariant) {}
    bool shouldCreateVariant(MachineFunction &MF) override;
    void finishVariant(MachineFunction &MF) override;
    bool shouldDropInstr(const MachineInstr &MI) const override;
    /* Where the variant names its vertex in R58 and R59 (GPUs without
     * malloced indices whose variants record feature bits 7 and 8, so the
     * registers are preloaded and kept): the 128-bit position store
     * becomes ADD_ST_CVT_CO_R58R59_i128 with the position buffer's format
     * word (0x105E000 with "pixelformatdescriptor_v7", else 0x105E688) in
     * place of its handle, and, with "positionvariantepilogue", a viewport
     * transform its R58R59 form. Elsewhere nothing is replaced. */
    bool replaceInstr(const MachineInstr &I, MachineBasicBlock &B, MachineBasicBlock::iterator Pos) override;
    const char *getVariantSuffix() const override { return "__position_shader"; }
};

class KestrinLatePassThroughAttrAndAttribShader final : public KestrinVariantPass {
public:
    static char ID;
    KestrinLatePassThroughAttrAndAttribShader()
        : KestrinVariantPass(ID, KestrinAttributeVariant | KestrinEptaVariant)
    {
    }
    bool shouldCreateVariant(MachineFunction &MF) override;
    bool shouldDropInstr(const MachineInstr &MI) const override;
    const char *getVariantSuffix() const override { return "__epta__attribute_shader"; }
};

/* The variant tag of an instruction as the variant passes read it: bits 4
 * to 7 of its variant byte (0 to 15; 8 and more when bit 7 is set). */
unsigned kestrinVariantTag(const MachineInstr &MI);

} // namespace llvm

#endif
