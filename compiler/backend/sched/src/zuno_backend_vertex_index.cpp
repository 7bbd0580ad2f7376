/* "KestrinAdjustVertexIndex" (see zuno_backend_index_passes.h). */
#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/PseudoSourceValue.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

char KestrinAdjustVertexIndex::ID;

namespace {

/* Byte offsets of the base instance and the base vertex among the driver
 * words of "gl_zuno_non_rmu_buffer". */
constexpr int64_t kestrinp_base_instance_word = 84;
constexpr int64_t kestrinp_base_vertex_word = 80;

/* The variants that keep the hardware's indices. */
constexpr uint32_t kestrinp_keep_sources =
    cmpbe_chunk_FSHA_variant_IS_ATTRIBUTE_VARIANT | cmpbe_chunk_FSHA_variant_IS_POSITION_VARIANT;

constexpr uint32_t kestrinp_no_address = 0xFFFFFFFFu;

/* The resource table the driver words are read through where the GPU has
 * resource tables (the table the translator's reads of them name). */
constexpr int64_t kestrinp_driver_word_table = 4;

const char kestrinp_non_rmu_buffer[] = "gl_zuno_non_rmu_buffer";

/* One run over a function: the buffer the driver words are in and the two
 * sums, each made on first need. */
struct IndexRebase {
    MachineFunction &MF;
    const TargetInstrInfo &TII;
    MachineRegisterInfo &MRI;
    int64_t BufferLocation = -1; /* the uniform buffer's index; -1 when not placed */
    int64_t Table = -1;          /* its resource table; -1 on GPUs without resource tables */
    bool Failed = false;

    /* The buffer's index in the uniform-buffer table, from the placed
     * symbol; -1 (after an error diagnostic) when there is none. */
    bool requireBuffer()
    {
        if (BufferLocation >= 0)
            return true;
        if (!Failed)
            MF.getFunction().getContext().diagnose(DiagnosticInfoUnsupported(
                MF.getFunction(), Twine("the vertex and instance indices need the uniform '") +
                                      kestrinp_non_rmu_buffer + "' placed in a uniform buffer, which the module lacks"));
        Failed = true;
        return false;
    }

    /* V = the word at `Offset` of the buffer + `Index`, made at the top of
     * the entry block. */
    Register emitBiasedIndex(MCRegister Index, int64_t Offset)
    {
        MachineBasicBlock &Entry = MF.front();
        MachineBasicBlock::iterator At = Entry.begin();
        const DebugLoc DL;
        const Register Word = MRI.createVirtualRegister(&Kestrin::GPRegsRegClass);
        MachineMemOperand *MMO = MF.getMachineMemOperand(MachinePointerInfo(MF.getPSVManager().getConstantPool()),
                                                         MachineMemOperand::MOLoad | MachineMemOperand::MOInvariant,
                                                         4, Align(4));
        if (Table < 0) {
            BuildMI(Entry, At, DL, TII.get(Kestrin::ADD_LOAD_UBO_i32), Word)
                .addImm(Offset)
                .addImm(0)
                .addImm(BufferLocation)
                .addImm(0)
                .addImm(0)
                .addMemOperand(MMO);
        } else {
            /* A tuple holds two constants: the offset goes through a
             * register, the buffer and the table stay constants. */
            const Register OffsetReg = MRI.createVirtualRegister(&Kestrin::GPRegsRegClass);
            BuildMI(Entry, At, DL, TII.get(Kestrin::FMA_MOV_i32), OffsetReg).addImm(Offset).addImm(0).addImm(0);
            BuildMI(Entry, At, DL, TII.get(Kestrin::ADD_LOAD_SRT_i32), Word)
                .addReg(OffsetReg)
                .addImm(0)
                .addImm(BufferLocation)
                .addImm(0)
                .addImm(Table)
                .addImm(0)
                .addImm(0)
                .addMemOperand(MMO);
        }
        const Register Sum = MRI.createVirtualRegister(&Kestrin::GPRegsRegClass);
        BuildMI(Entry, At, DL, TII.get(Kestrin::FMA_IADD_i32), Sum)
            .addReg(Word)
            .addImm(0)
            .addReg(Index)
            .addImm(0)
            .addImm(0);
        if (!Entry.isLiveIn(Index))
            Entry.addLiveIn(Index);
        return Sum;
    }

    /* Every instruction that reads the instance index as an explicit
     * operand reads it rebased. Implicit reads (the viewport transform's
     * naming of its vertex) are the hardware's own and stay. */
    bool rebaseInstanceIndex()
    {
        const MCRegister Index = kestrinUseSpecialReg(MF, KestrinRoleInstanceIndex);
        if (!Index)
            return false;
        SmallVector<MachineInstr *, 8> Users;
        for (MachineInstr &MI : MRI.use_nodbg_instructions(Index))
            if (!is_contained(Users, &MI) && any_of(MI.explicit_uses(), [Index](const MachineOperand &MO) {
                    return MO.isReg() && MO.getReg() == Index;
                }))
                Users.push_back(&MI);
        if (Users.empty() || !requireBuffer())
            return false;
        const Register Rebased = emitBiasedIndex(Index, kestrinp_base_instance_word);
        for (MachineInstr *MI : Users)
            for (MachineOperand &MO : MI->explicit_uses())
                if (MO.isReg() && MO.getReg() == Index)
                    MO.setReg(Rebased);
        return true;
    }

    /* FMA_ADJUST_REG becomes a copy: of the rebased vertex index, or with
     * `KeepSources` of its own source. */
    bool lowerAdjustReg(bool KeepSources)
    {
        SmallVector<MachineInstr *, 4> Adjusts;
        for (MachineBasicBlock &MBB : MF)
            for (MachineInstr &MI : MBB)
                if (MI.getOpcode() == Kestrin::FMA_ADJUST_REG)
                    Adjusts.push_back(&MI);
        if (Adjusts.empty())
            return false;
        Register Rebased;
        if (!KeepSources) {
            const MCRegister Index = kestrinUseSpecialReg(MF, KestrinRoleVertexIndex);
            if (!Index || !requireBuffer())
                return false;
            Rebased = emitBiasedIndex(Index, kestrinp_base_vertex_word);
        }
        for (MachineInstr *MI : Adjusts) {
            MI->setDesc(TII.get(TargetOpcode::COPY));
            if (Rebased)
                MI->getOperand(1).setReg(Rebased);
        }
        return true;
    }
};

/* The name of a symbol record, or an empty name without one. */
StringRef kestrinp_symbol_name(const cmpbe_chunk_SYMB *Symbol)
{
    return Symbol && Symbol->name.data ? StringRef(reinterpret_cast<const char *>(Symbol->name.data), Symbol->name.size)
                                       : StringRef();
}

} // namespace

unsigned llvm::kestrinFindNonRmuBufferSymbol(unsigned First, const NamedMDNode &Symbols, unsigned End)
{
    for (unsigned I = First; I < End && I < Symbols.getNumOperands(); ++I)
        if (kestrinp_symbol_name(static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(Symbols.getOperand(I)))) ==
            kestrinp_non_rmu_buffer)
            return I;
    return End;
}

bool KestrinAdjustVertexIndex::runOnMachineFunction(MachineFunction &MF)
{
    const KestrinSubtarget &ST = MF.getSubtarget<KestrinSubtarget>();
    if (!ST.hasMallocedidvs() || MF.empty())
        return false;
    const KestrinMachineFunctionInfo &Info = *MF.getInfo<KestrinMachineFunctionInfo>();
    if (!Info.getModuleRecord())
        return false;
    if (Info.getShaderKind() != KestrinKindVertex && Info.getShaderKind() != KestrinKindTessEvaluation)
        return false;
    const cmpbe_chunk_EBIN *Record = Info.getFunctionRecord();
    const bool KeepSources = Record && (Record->fsha.variant & kestrinp_keep_sources);

    IndexRebase Run{ MF, *ST.getInstrInfo(), MF.getRegInfo() };
    if (const NamedMDNode *Symbols = MF.getFunction().getParent()->getNamedMetadata("symbols")) {
        const unsigned End = Symbols->getNumOperands();
        const unsigned At = kestrinFindNonRmuBufferSymbol(0, *Symbols, End);
        if (At != End) {
            const auto *Symbol = static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(Symbols->getOperand(At)));
            if (Symbol->address != kestrinp_no_address)
                Run.BufferLocation = Symbol->address >> 16;
            if (ST.hasShaderresourcetables())
                Run.Table = kestrinp_driver_word_table;
        }
    }
    bool Changed = false;
    if (!KeepSources)
        Changed |= Run.rebaseInstanceIndex();
    Changed |= Run.lowerAdjustReg(KeepSources);
    return Changed;
}
