/* The Kestrin target's classes: subtarget, register info, per-function
 * info and target machine. Read compiler/backend/zuno_backend.h first: it
 * says how the target is registered and created.
 *
 * The classes live in namespace llvm beside their TableGen-generated bases
 * (KestrinGen*.inc in the build tree). Opcodes, registers, register classes,
 * sub-register indices and feature bits are named by the generated enums
 * (Kestrin::FMA_NOP_i32, Kestrin::R52, Kestrin::GP64RegsRegClassID,
 * Kestrin::subreg_1, Kestrin::F53_Mallocedidvs); their numbers are
 * TableGen's and never written in code. */
#ifndef ZUNO_BACKEND_TARGET_H
#define ZUNO_BACKEND_TARGET_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <llvm/ADT/BitVector.h>
#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/Triple.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/PseudoSourceValue.h>
#include <llvm/CodeGen/SelectionDAGTargetInfo.h>
#include <llvm/CodeGen/TargetInstrInfo.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>
#include <llvm/CodeGen/TargetSubtargetInfo.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/MC/MCInstrItineraries.h>
#include <llvm/Target/TargetMachine.h>

#include <llvm/MC/MCInstrDesc.h>

namespace llvm {
/* The target's operand types: a source value and a branch-target source,
 * each followed by its modifier-list operand, and a modifier list (a
 * packed list of modifier ids in a 64-bit immediate). */
namespace KestrinOp {
enum OperandType : unsigned {
    OPERAND_SOURCE = MCOI::OPERAND_FIRST_TARGET,
    OPERAND_TARGET,
    OPERAND_MODIFIERS,
};
} // namespace KestrinOp
} // namespace llvm

#define GET_REGINFO_ENUM
#include "compiler/backend/target/KestrinGenRegisterInfo.inc"
#define GET_INSTRINFO_ENUM
#include "compiler/backend/target/KestrinGenInstrInfo.inc"
#define GET_SUBTARGETINFO_ENUM
#include "compiler/backend/target/KestrinGenSubtargetInfo.inc"
#define GET_REGINFO_HEADER
#include "compiler/backend/target/KestrinGenRegisterInfo.inc"
#define GET_INSTRINFO_HEADER
#include "compiler/backend/target/KestrinGenInstrInfo.inc"
#define GET_SUBTARGETINFO_HEADER
#include "compiler/backend/target/KestrinGenSubtargetInfo.inc"

#include "compiler/backend/llvmext/zuno_backend_mempool.h"
#include "compiler/backend/llvmext/zuno_backend_triple.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/qcf2/zuno_qcf2.h"

namespace llvm {

class KestrinFrameLowering;
class KestrinInstrInfo;
class KestrinRegisterInfo;
class KestrinSubtarget;
class KestrinTargetLowering;
class KestrinTargetMachine;
class TargetLoweringObjectFileQCF;

/* ---- Register info ---------------------------------------------------- */

/* Special-register roles: fixed hardware inputs, the stack and the return
 * address, each held in one register. */
enum KestrinSpecialRole : unsigned {
    KestrinRoleReturnValue = 0,
    KestrinRole1 = 1,
    KestrinRoleRasterizerCoverage = 2,
    KestrinRoleCumulativeCoverage = 3,
    KestrinRoleFragmentPosition = 4,
    KestrinRolePrimitiveFacing = 5,
    KestrinRolePrimitiveId = 6,
    KestrinRoleInstanceIndex = 7,
    KestrinRoleVertexIndex = 8,
    KestrinRoleInternalVertexId = 9,   /* only with mallocedidvs */
    KestrinRole10 = 10,                /* only without mallocedidvs */
    KestrinRole11 = 11,                /* only without mallocedidvs */
    KestrinRoleGlobalIdZ = 12,
    KestrinRoleGlobalIdY = 13,
    KestrinRoleGlobalIdX = 14,
    KestrinRoleWorkGroupIdZ = 15,
    KestrinRoleWorkGroupIdY = 16,
    KestrinRoleWorkGroupIdX = 17,
    KestrinRoleLocalIdZ = 18,
    KestrinRoleLocalIdXY = 19,
    KestrinRoleStack = 20,
    KestrinRoleFrame = 21,
    KestrinRoleReturnAddress = 22,
    KestrinRoleStack64 = 23,
    KestrinRoleFrame64 = 24,
    KestrinRoleReturnAddress64 = 25,
    KestrinRoleCount = 26,
};

class KestrinRegisterInfo : public KestrinGenRegisterInfo {
    const KestrinSubtarget &ST;
    MCPhysReg SpecialRegs[KestrinRoleCount]; /* 0 where the GPU has no such role */

public:
    explicit KestrinRegisterInfo(const KestrinSubtarget &ST);

    const KestrinSubtarget &getSubtarget() const { return ST; }

    /* The role's register, or NoRegister when the GPU has none for it
     * (role 9 without mallocedidvs, 10 and 11 with it). A lowering that
     * needs the register fails the compile through
     * kestrinUseSpecialReg instead. */
    MCRegister getSpecialReg(unsigned Role) const;
    MCRegister getStackReg() const { return SpecialRegs[KestrinRoleStack]; }
    MCRegister getFrameReg() const { return SpecialRegs[KestrinRoleFrame]; }

    /* The first class in class order that holds the register. */
    const TargetRegisterClass *findPhysRegClass(MCRegister Reg) const;

    /* Frame objects are addressed through the stack or frame register
     * (rather than absolutely) in functions that are not entries, and in
     * blend shaders only when the module's common record asks for it. */
    bool usesFrameBaseRegister(const MachineFunction &MF) const;
    /* A stack register is needed for calls, for a frame base, and for a
     * fragment shader that blends at two or more call sites. */
    bool needsStackRegister(const MachineFunction &MF) const;
    /* R16 to R47 while the function's reduced-register-file flag is set. */
    BitVector getReducedFileReservedRegs(const MachineFunction &MF) const;
    /* On GPUs that trade registers for threads: the reserved set as it
     * would be with the reduced file, for a function that is not reduced. */
    bool getReservedRegsForReducedFile(const MachineFunction &MF, BitVector &Reserved) const;

    const MCPhysReg *getCalleeSavedRegs(const MachineFunction *MF) const override;
    const uint32_t *getCallPreservedMask(const MachineFunction &MF, CallingConv::ID) const override;
    ArrayRef<const uint32_t *> getRegMasks() const override;
    ArrayRef<const char *> getRegMaskNames() const override;
    BitVector getReservedRegs(const MachineFunction &MF) const override;
    bool hasReservedSpillSlot(const MachineFunction &MF, Register Reg, int &FrameIdx) const override;
    bool trackLivenessAfterRegAlloc(const MachineFunction &) const override { return true; }
    void eliminateFrameIndex(MachineBasicBlock::iterator MI, int SPAdj, unsigned FIOperandNum,
                             RegScavenger *RS) const override;
    Register getFrameRegister(const MachineFunction &MF) const override;
};

/* ---- Subtarget -------------------------------------------------------- */

/* One boolean per feature (zuno_backend_flags.def): the flag block that
 * KestrinTargetMachine::getSubtargetFeatureFlags hands out. */
struct KestrinFeatureFlags {
#define KESTRIN_FLAG(bit, key, name) bool Has##name = false;
#include "compiler/backend/target/zuno_backend_flags.def"
};

/* One GPU: its name, its feature switches and itinerary model, and the
 * target components built over them. Built by the target machine and
 * handed to every function. */
class KestrinSubtarget : public KestrinGenSubtargetInfo, public KestrinFeatureFlags {
    std::string GPUName;
    Triple TargetTriple;
    InstrItineraryData InstrItins;
#define KESTRIN_FLAG(bit, key, name)
#define KESTRIN_LATE_FLAG(bit, key, name) bool Has##name = false;
#include "compiler/backend/target/zuno_backend_flags.def"
    std::unique_ptr<KestrinRegisterInfo> RegInfo;
    SelectionDAGTargetInfo TSInfo;
    std::unique_ptr<KestrinInstrInfo> InstrInfo;
    /* Built on first use: LLVM's lowering tables take some 180 KB, which a
     * target machine that never selects (or not yet) should not pay for. */
    mutable std::unique_ptr<KestrinTargetLowering> TLInfo;
    mutable std::once_flag TLOnce;
    std::unique_ptr<KestrinFrameLowering> FrameLowering;
    const KestrinTargetMachine &TM;

public:
    /* `GPU` must name a processor row (isValidGPU) or be empty ("kq1");
     * the target machine checks that before it builds one. */
    KestrinSubtarget(const Triple &TT, StringRef GPU, StringRef FS, const KestrinTargetMachine &TM);
    ~KestrinSubtarget() override;

    /* True for the empty name and for every GPU with a processor row. */
    static bool isValidGPU(StringRef GPU);

    /* Generated: the processor's features and then the feature string's
     * +/- entries; every feature set turns its flag on (none off). */
    void ParseSubtargetFeatures(StringRef CPU, StringRef TuneCPU, StringRef FS);

    const std::string &getGPUName() const { return GPUName; }
    const Triple &getTargetTriple() const { return TargetTriple; }
    const KestrinFeatureFlags &getFeatureFlags() const { return *this; }

#define KESTRIN_FLAG(bit, key, name) \
    bool has##name() const { return Has##name; }
#define KESTRIN_LATE_FLAG(bit, key, name) KESTRIN_FLAG(bit, key, name)
#include "compiler/backend/target/zuno_backend_flags.def"

    /* The source-modifier rules of GPUs with limited modifiers on FMA-to-ADD
     * temporaries; both answer true on every other GPU. `Slot` is the
     * operand-slot kind of the source (3 the first, 4 the second). */
    bool hasUnrestrictedSourceModifiers(unsigned Opcode) const;
    bool isSourceModifierAllowed(unsigned Opcode, unsigned Slot, unsigned ModId) const;

    /* The number of the GPU's operand, modifier and convergence rules the
     * function breaks, for the machine verifier. */
    unsigned verifyMachineFunction(const MachineFunction &MF) const;

    const TargetInstrInfo *getInstrInfo() const override;
    const TargetFrameLowering *getFrameLowering() const override;
    const TargetLowering *getTargetLowering() const override;
    const SelectionDAGTargetInfo *getSelectionDAGInfo() const override { return &TSInfo; }
    RegisterScheduler::FunctionPassCtor getDAGScheduler(CodeGenOpt::Level Level) const override;
    const KestrinRegisterInfo *getRegisterInfo() const override;
    const InstrItineraryData *getInstrItineraryData() const override { return &InstrItins; }
    bool enableMachineScheduler() const override { return true; }
    bool useAA() const override { return true; }
};

/* The 32-bit register R<n> for n in 0..63. */
inline MCRegister kestrinR(unsigned n) { return Kestrin::R0 + n; }
/* Register-kind tests. */
bool kestrinIsTRegister(MCRegister Reg);      /* T0..T7 */
bool kestrinIs32BitRegister(MCRegister Reg);  /* R0..R63, RN, RN1 */
bool kestrinIs64BitRegister(MCRegister Reg);  /* D0..D31, DN */
/* True when a register sharing a unit with R16..R47 is used or defined in
 * the function (it then needs the full register file). */
bool kestrinUsesHighRegisters(const MachineFunction &MF);
/* Rewrites a set of registers, in place, into the fewest aligned tuples of
 * 1 to 4 registers (R, D, P, Q) that cover the same 32-bit registers. */
void kestrinCoverWithRegisterTuples(const TargetRegisterInfo &TRI, BitVector &Regs);

/* The role's register, recorded as used by the function. A role the GPU
 * does not have fails the compile (an error diagnostic on the function)
 * and gives NoRegister. */
MCRegister kestrinUseSpecialReg(MachineFunction &MF, unsigned Role);

/* ---- Machine function info ------------------------------------------- */

/* Shader kinds, 0 to 10. */
enum KestrinShaderKind : uint32_t {
    KestrinKindStage3or5Entry = 0,
    KestrinKindVertex = 1,
    KestrinKindFragment = 2,
    KestrinKindGeometry = 3,
    KestrinKindTessControl = 4,
    KestrinKindTessEvaluation = 5,
    KestrinKindCompute = 6,
    KestrinKindEntryWithoutStage = 7,
    KestrinKindBlend = 8,
    KestrinKindVertexPiece = 9,
    KestrinKindCallable = 10,
    KestrinShaderKindCount = 11,
};

/* How a kind passes arguments and returns (read by argument lowering,
 * the register info and the asm printer). */
struct KestrinShaderKindInfo {
    uint32_t kind;
    uint8_t entry;               /* empty callee-saved list, absolute stack */
    uint32_t argument_convention; /* 1 FAU words; otherwise registers and stack */
    uint8_t returns_in_registers;
    uint32_t return_node;        /* 0 ends with EOS, otherwise with Ret */
    uint8_t callable;            /* set only for kind 10 */
    uint8_t stack_info;          /* the asm printer records stack use */
};
extern const KestrinShaderKindInfo kestrinShaderKindTable[KestrinShaderKindCount];

/* The stage of a module record: the first stage record present, in the
 * order compute, fragment, vertex, tessellation control and evaluation,
 * geometry, blend. */
enum KestrinModuleStage : uint32_t {
    KestrinStageVertex = 0,
    KestrinStageFragment = 1,
    KestrinStageBlend = 2,
    KestrinStageCompute = 3,
    KestrinStageTessControl = 4,
    KestrinStageTessEvaluation = 5,
    KestrinStageGeometry = 6,
    KestrinStageNone = 7, /* no record, or no stage record */
};
KestrinModuleStage kestrinModuleStageIndex(const cmpbe_chunk_QCF2 *record);

/* What the back end records on one machine instruction beyond LLVM's
 * fields: an alternate opcode waiting to be applied, the unit class the
 * scheduler decided, and the variant-class flag byte (bits 4 to 6 the
 * variant tag). Kept in the function info, keyed by instruction and
 * dropped when LLVM removes the instruction; a pass that rebuilds an
 * instruction copies the record (kestrinCopyInstrExtra). */
struct KestrinInstrExtra {
    int16_t PendingOpcode = -1;
    uint8_t UnitClass = 0;
    uint8_t UnitClassValid = 0;
    uint8_t VariantFlags = 0;
};

/* The per-function record every back-end stage shares, created on first use
 * with MF.getInfo<KestrinMachineFunctionInfo>(). The shader kind comes from
 * the container records the compiler bridges attach (the module record
 * under "module_metadata", the function's "function_metadata"); missing
 * records select the kinds by name (7 for "__entry...", else 10). */
class KestrinMachineFunctionInfo : public MachineFunctionInfo, private MachineFunction::Delegate {
    MachineFunction &MF;
    KestrinShaderKind Kind;
    const Module *M;
    mempool *ModuleContext;           /* vendor metadata pool of the module's context */
    cmpbe_chunk_QCF2 *ModuleRecord;   /* null without "module_metadata" */
    const Function *F;
    mempool *FunctionContext;         /* vendor metadata pool of the function's context */
    cmpbe_chunk_EBIN *FunctionRecord; /* null without "function_metadata" */
    bool Variadic = false;
    uint32_t VariadicStackOffset = 0;
    int32_t FrameRegSaveSlot = 0;
    int32_t FrameOffset = 0;
    uint32_t PointerSize;
    std::set<int32_t> UsedRoles;
    uint32_t ReducedRegisterFile;
    bool ReducedFileTrial = false;
    DenseMap<const MachineInstr *, KestrinInstrExtra> InstrExtra;
    /* The two fixed pseudo-source values of tagged memory intrinsics. */
    mutable std::unique_ptr<PseudoSourceValue> TaggedMemory[2];

    void MF_HandleInsertion(MachineInstr &) override {}
    void MF_HandleRemoval(MachineInstr &MI) override { InstrExtra.erase(&MI); }

public:
    explicit KestrinMachineFunctionInfo(MachineFunction &MF);
    ~KestrinMachineFunctionInfo() override;

    /* The instruction's record, or null when nothing is recorded. */
    const KestrinInstrExtra *findInstrExtra(const MachineInstr &MI) const
    {
        auto it = InstrExtra.find(&MI);
        return it == InstrExtra.end() ? nullptr : &it->second;
    }
    uint32_t extraCount() const { return uint32_t(InstrExtra.size()); }
    /* The instruction's record, made on first use. */
    KestrinInstrExtra &instrExtra(const MachineInstr &MI) { return InstrExtra[&MI]; }

    static KestrinShaderKind classify(const Function &F);

    MachineFunction &getMachineFunction() const { return MF; }
    KestrinShaderKind getShaderKind() const { return Kind; }
    const KestrinShaderKindInfo &getShaderKindInfo() const { return kestrinShaderKindTable[Kind]; }
    bool isEntry() const { return getShaderKindInfo().entry != 0; }
    const Module *getModule() const { return M; }
    const Function *getFunction() const { return F; }
    mempool *getModuleContext() const { return ModuleContext; }
    cmpbe_chunk_QCF2 *getModuleRecord() const { return ModuleRecord; }
    mempool *getFunctionContext() const { return FunctionContext; }
    cmpbe_chunk_EBIN *getFunctionRecord() const { return FunctionRecord; }

    bool isVariadic() const { return Variadic; }
    uint32_t getVariadicStackOffset() const { return VariadicStackOffset; }
    void setVariadic(uint32_t StackOffset)
    {
        Variadic = true;
        VariadicStackOffset = StackOffset;
    }
    /* A negative value is the fixed frame index of the frame register's
     * save slot; 0 means none. */
    int32_t getFrameRegSaveSlot() const { return FrameRegSaveSlot; }
    void setFrameRegSaveSlot(int32_t FI) { FrameRegSaveSlot = FI; }
    int32_t getFrameOffset() const { return FrameOffset; }
    void setFrameOffset(int32_t Offset) { FrameOffset = Offset; }
    uint32_t getPointerSize() const { return PointerSize; }

    const std::set<int32_t> &getUsedRoles() const { return UsedRoles; }
    void addUsedRole(int32_t Role) { UsedRoles.insert(Role); }

    /* The module's common record's blend flag (whether a blend shader
     * keeps the caller's registers), 0 without a record. */
    uint8_t getCommonRecordFlag() const;

    bool hasReducedRegisterFile() const { return ReducedRegisterFile != 0; }
    void setReducedRegisterFile(bool On) { ReducedRegisterFile = On; }
    /* The reduced file is a first try (the function's attribute asked for
     * it) that a spill gives up: selection runs again with the full file.
     * Blend and callable shaders are held to the reduced file: never. */
    bool isReducedFileTrial() const { return ReducedFileTrial && hasReducedRegisterFile(); }

    /* What the memory operand of a GPU memory intrinsic (an attribute,
     * tile, blend or store-convert access, whose operand names no IR
     * pointer) points at after selection: one fixed value for those that
     * carry alias metadata, another for those without. Made on first use,
     * owned here; kinds TargetCustom + 1 and + 2. */
    const PseudoSourceValue *getTaggedMemoryValue(bool WithAliasInfo) const;

    /* Gives a variant cloned from `Source` the source's per-function values
     * (kind, special-register roles, frame values, register file); the
     * links to the records and the instruction records stay its own. A
     * variant resumes after selection, where no second try of the full
     * file can start: it keeps the source's file without the trial. */
    void copyStateFrom(const KestrinMachineFunctionInfo &Source);
};

/* The function attribute "kestrin-register-file" the code-generation
 * manager sets while a function is compiled: "reduced" asks GPUs that
 * trade registers for threads to try the reduced file first, "full" is the
 * second selection after that try spilled. */
extern const char *const KestrinRegisterFileAttr;

/* Whether a function compiled on a trial of the reduced file has spilled
 * after allocation (a spill slot that is still live): it goes back to
 * selection with the full file. */
bool kestrinReducedFileTrialSpilled(const MachineFunction &MF);

/* The first pressure set, in index order, whose maximum pressure P in a
 * scheduling region exceeds its limit L by more than the delta
 * ("zuno-full-mode-delta"): P > L x (1 + Delta), in double precision. A
 * region of a function on the reduced file that has one needs the full
 * file; -1 when every set fits (or the lists are empty). */
int kestrinFirstSetNeedingFullFile(ArrayRef<unsigned> MaxPressure, ArrayRef<unsigned> Limits, double Delta);

/* Gives `To` the extra record of `From` (both of one function). */
void kestrinCopyInstrExtra(const MachineInstr &From, const MachineInstr &To);

/* True when the function's kind is the fragment shader's (creates the
 * function info on first use). */
bool kestrinIsShaderKind2(MachineFunction &MF);

/* ---- GPU families ----------------------------------------------------- */

/* The eight GPU family names in family-index order. The index is the row or
 * column of every per-family table of the back end (pipeline selection,
 * encoding records), so the order is a contract, not a sort. */
ArrayRef<StringRef> kestrinGPUNames();
/* The family index of a processor name: the part before the first dot
 * ("kq3.r1p0" gives "kq3", index 7) compared exactly with the names; -1 for
 * none (kq8, kq10, an empty part, another case). */
int32_t kestrinGPUIndex(StringRef Name);
/* The family index of the processor the subtarget runs as ("kq1" for a
 * machine made without a processor name). */
int32_t kestrinSubtargetGPUIndex(const KestrinSubtarget &ST);

/* ---- Target machine --------------------------------------------------- */

class KestrinTargetMachine final : public LLVMTargetMachine {
    KestrinSubtarget Subtarget;
    DataLayout LayoutCopy;
    std::unique_ptr<KestrinRegisterInfo> RegInfo;
    std::unique_ptr<KestrinInstrInfo> InstrInfo;
    mutable std::unique_ptr<KestrinTargetLowering> TLInfo; /* built on first use */
    mutable std::once_flag TLOnce;
    std::unique_ptr<KestrinFrameLowering> FrameLowering;
    SelectionDAGTargetInfo TSInfo;
    const InstrItineraryData *InstrItins;
    std::unique_ptr<TargetLoweringObjectFileQCF> TLOF;
    KestrinIntrinsicInfo IntrinsicInfo;

public:
    /* Use kestrinCreateTargetMachine (zuno_backend.h): it checks the GPU
     * name first. Every machine runs at optimisation level Default. */
    KestrinTargetMachine(const Target &T, const Triple &TT, StringRef CPU, StringRef FS,
                         const TargetOptions &Options, Optional<Reloc::Model> RM,
                         Optional<CodeModel::Model> CM);
    ~KestrinTargetMachine() override;

    /* The data layout of a triple: 32-bit pointers for kestrin32. */
    static const char *dataLayoutFor(const KestrinTriple &TT);

    /* The compile's stage code (0 when the caller sets none); the shader
     * compiler's bridge sets it right after creation, the pass
     * configuration reads it. */
    uint32_t ShaderStageCode = 0;
    /* Where the asm printer also lists the code it emits (function and
     * block labels, then each clause as the instruction printer prints
     * it), during the compile itself; null for no listing. The caller
     * owns the stream and sets it before adding the passes. */
    raw_ostream *AssemblyListing = nullptr;

    const KestrinSubtarget *getSubtargetImpl(const Function &) const override { return &Subtarget; }
    const KestrinSubtarget &getSubtarget() const { return Subtarget; }
    TargetLoweringObjectFile *getObjFileLowering() const override;

    /* The pass configuration: the stage variant for ShaderStageCode 1 to
     * 15, the plain one otherwise (zuno_backend_pass_config.h). */
    TargetPassConfig *createPassConfig(PassManagerBase &PM) override;
    /* LLVM's steps, with the "AsmPrinter Placeholder" between the code
     * emitter and the freeing of the machine function. */
    bool addPassesToEmitFile(PassManagerBase &PM, raw_pwrite_stream &Out, raw_pwrite_stream *DwoOut,
                             CodeGenFileType FileType, bool DisableVerify = true,
                             MachineModuleInfoWrapperPass *MMIWP = nullptr) override;

    /* The DAG instruction selector of this machine. */
    FunctionPass *createInstSelector();
    /* The code emitter: the asm printer bound to a new streamer of the
     * file type on `Out` (the target's own object streamers for object
     * output); null, with the reason reported in Context, when no streamer
     * can be made. */
    FunctionPass *createAsmPrinterPass(MCContext &Context, raw_pwrite_stream &Out, CodeGenFileType FileType);
    const KestrinFeatureFlags &getSubtargetFeatureFlags() const { return Subtarget.getFeatureFlags(); }
    /* The GPU's intrinsics (zuno_backend_intrinsics.h). */
    const TargetIntrinsicInfo *getIntrinsicInfo() const override { return &IntrinsicInfo; }
    /* The target's IR-level answers for `F` (zuno_backend_tti.h). */
    TargetTransformInfo getTargetTransformInfo(const Function &F) override;
    /* The GPU's answers to three questions LLVM's transform info has no
     * place for (its query set is closed), asked of the machine instead:
     * whether a multiply by 2.0 is better written as an add even where it
     * could fuse into an FMA, whether the texture-combine analysis runs,
     * and whether FMA fusion may be aggressive. On this GPU all three are
     * yes. */
    static bool preferFAddForFMulByTwo() { return true; }
    static bool enableTexCombine() { return true; }
    static bool enableAggressiveFMAFusion() { return true; }
    /* Whether selection takes the combined texture operations the
     * texture-combine rewrite makes: the dual read (two images sampled
     * at one coordinate by one message) and the varying-texture read (a
     * varying interpolated and a 2D image sampled at it by one message)
     * are both selected. */
    static bool selectsDualTextures() { return true; }
    static bool selectsVaryingTextures() { return true; }
    bool hasTLSAddressHashing() const { return Subtarget.hasTlsaddresshashing(); }

    /* The machine's own components, built over the same subtarget as the
     * subtarget's and answering alike. */
    const KestrinInstrInfo *getInstrInfo() const { return InstrInfo.get(); }
    const KestrinRegisterInfo *getRegisterInfo() const { return RegInfo.get(); }
    const InstrItineraryData *getInstrItineraryData() const { return InstrItins; }
    const KestrinTargetLowering *getTargetLowering() const;
    const KestrinFrameLowering *getFrameLowering() const { return FrameLowering.get(); }
    const SelectionDAGTargetInfo *getSelectionDAGInfo() const { return &TSInfo; }
    const DataLayout &getDataLayout() const { return LayoutCopy; }
};

/* The machine as a KestrinTargetMachine when it is one of the two Kestrin
 * targets' machines; null for any other (or none). */
const KestrinTargetMachine *kestrinTargetMachineOf(const TargetMachine *TM);

/* The two target records ("kestrin", "kestrin32") and their registration.
 * Call kestrinInitializeBackend (zuno_backend.h) rather than these. */
Target &getTheKestrinTarget();
Target &getTheKestrin32Target();

} // namespace llvm

extern "C" {
void LLVMInitializeKestrinTargetInfo();
void LLVMInitializeKestrinTarget();
void LLVMInitializeKestrinTargetMC();
void LLVMInitializeKestrinAsmPrinter();
}

#endif
