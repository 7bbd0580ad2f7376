/* The Kestrin register info: the special-register roles, reserved
 * registers, callee-saved lists and masks, the tuple cover, and the
 * elimination of frame indices with the splitting of wide stack accesses.
 * The register file itself (numbers, classes, units, pressure sets,
 * allocation orders, masks) is TableGen's, from KestrinRegisterInfo.td. */
#include <algorithm>

#include <llvm/CodeGen/MachineFrameInfo.h>
#include <llvm/CodeGen/MachineInstrBundle.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/Instructions.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/target/src/zuno_backend_target_priv.h"
#include "compiler/backend/target/zuno_backend_encoding.h"

#define GET_REGINFO_TARGET_DESC
#include "compiler/backend/target/KestrinGenRegisterInfo.inc"

using namespace llvm;

namespace {

/* The callee-saved list of functions that are not entries: R16..R63,
 * D8..D31, P6..P30, Q4..Q15 (109 registers), zero-terminated. */
struct kestrinp_csr_list {
    MCPhysReg regs[110];
};
constexpr kestrinp_csr_list kestrinp_make_csr_list()
{
    kestrinp_csr_list list{};
    size_t n = 0;
    for (unsigned r = Kestrin::R16; r <= Kestrin::R63; ++r)
        list.regs[n++] = r;
    for (unsigned r = Kestrin::D8; r <= Kestrin::D31; ++r)
        list.regs[n++] = r;
    for (unsigned r = Kestrin::P6; r <= Kestrin::P30; ++r)
        list.regs[n++] = r;
    for (unsigned r = Kestrin::Q4; r <= Kestrin::Q15; ++r)
        list.regs[n++] = r;
    return list;
}
constexpr kestrinp_csr_list kestrinp_callee_saved = kestrinp_make_csr_list();
const MCPhysReg kestrinp_no_callee_saved[] = { 0 };

/* Special roles that every GPU has, in role order (0 where the role depends
 * on mallocedidvs). */
const MCPhysReg kestrinp_fixed_roles[KestrinRoleCount] = {
    Kestrin::R63, Kestrin::R62, Kestrin::R61, Kestrin::R60, Kestrin::R59, Kestrin::R58, Kestrin::R57,
    0,            0,            0,            0,            0,            Kestrin::R62, Kestrin::R61,
    Kestrin::R60, Kestrin::R59, Kestrin::R58, Kestrin::R57, Kestrin::R56, Kestrin::R55, Kestrin::R52,
    Kestrin::R53, Kestrin::R48, Kestrin::D26, Kestrin::D25, Kestrin::D24,
};

/* Feature bits of the module's functions (global, work-group and local ids)
 * and the roles they reserve. */
struct kestrinp_resource_role {
    unsigned bit;
    unsigned role;
};
const kestrinp_resource_role kestrinp_resource_roles[] = {
    { 1, KestrinRoleGlobalIdX },     { 2, KestrinRoleGlobalIdY },     { 3, KestrinRoleGlobalIdZ },
    { 24, KestrinRoleWorkGroupIdX }, { 25, KestrinRoleWorkGroupIdY }, { 26, KestrinRoleWorkGroupIdZ },
    { 5, KestrinRoleLocalIdXY },     { 6, KestrinRoleLocalIdZ },
};

const char *const kestrinp_blend_intrinsics[] = { "llvm.kestrin.blend", "llvm.kestrin.blend.d3d",
                                                  "llvm.kestrin.blend.d3d.3" };

/* The register of a class that begins at 32-bit register index v. */
MCRegister kestrinp_tuple_at(unsigned width, unsigned v)
{
    switch (width) {
    case 1:
        return kestrinR(v);
    case 2:
        return Kestrin::D0 + v / 2;
    case 3:
        return Kestrin::P0 + v / 2;
    default:
        return Kestrin::Q0 + v / 4;
    }
}

/* The 32-bit registers R<first>.. of a register, in order; empty for a
 * register without any (RN, T0, ...). */
void kestrinp_r_indices(const TargetRegisterInfo &TRI, MCRegister reg, SmallVectorImpl<unsigned> &out)
{
    for (MCRegUnitIterator unit(reg, &TRI); unit.isValid(); ++unit)
        for (MCRegUnitRootIterator root(*unit, &TRI); root.isValid(); ++root)
            if (*root >= Kestrin::R0 && *root <= Kestrin::R63)
                out.push_back(*root - Kestrin::R0);
    llvm::sort(out);
}

unsigned kestrinp_first_r(const TargetRegisterInfo &TRI, MCRegister reg)
{
    SmallVector<unsigned, 8> r;
    kestrinp_r_indices(TRI, reg, r);
    return r.empty() ? ~0u : r.front();
}

unsigned kestrinp_size_bytes(const TargetRegisterInfo &TRI, MCRegister reg)
{
    SmallVector<unsigned, 8> r;
    kestrinp_r_indices(TRI, reg, r);
    return 4 * r.size();
}

bool kestrinp_is_wide_load(unsigned opcode)
{
    return opcode == Kestrin::FMA_and_ADD_PSEUDO_LOAD_BI_i160 || opcode == Kestrin::FMA_and_ADD_PSEUDO_LOAD_BI_i192 ||
           opcode == Kestrin::FMA_and_ADD_PSEUDO_LOAD_BI_i224 || opcode == Kestrin::FMA_and_ADD_PSEUDO_LOAD_BI_i256;
}
bool kestrinp_is_wide_store(unsigned opcode)
{
    return opcode == Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i160 ||
           opcode == Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i192 ||
           opcode == Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i224 || opcode == Kestrin::FMA_and_ADD_PSEUDO_STORE_BI_i256;
}
unsigned kestrinp_piece_opcode(unsigned bytes, bool load)
{
    switch (bytes) {
    case 4:
        return load ? Kestrin::FMA_and_ADD_LOAD_sBI_i32 : Kestrin::FMA_and_ADD_STORE_sBI_i32;
    case 8:
        return load ? Kestrin::FMA_and_ADD_LOAD_sBI_v2i32 : Kestrin::FMA_and_ADD_STORE_sBI_v2i32;
    case 12:
        return load ? Kestrin::FMA_and_ADD_LOAD_sBI_v3i32 : Kestrin::FMA_and_ADD_STORE_sBI_v3i32;
    default:
        return load ? Kestrin::FMA_and_ADD_LOAD_sBI_v4i32 : Kestrin::FMA_and_ADD_STORE_sBI_v4i32;
    }
}

} // namespace

/* ---- Tuple cover ------------------------------------------------------ */

void llvm::kestrinCoverWithRegisterTuples(const TargetRegisterInfo &TRI, BitVector &Regs)
{
    BitVector used(64);
    for (unsigned reg : Regs.set_bits()) {
        SmallVector<unsigned, 8> r;
        kestrinp_r_indices(TRI, reg, r);
        for (unsigned i : r)
            used.set(i);
    }
    Regs.resize(TRI.getNumRegs());
    Regs.reset();

    /* Widths of the leading pieces of a run starting at v (v % 4 = 1, 2, 3)
     * of b registers (b = 1 .. 5 or more), so the rest starts aligned. */
    static const uint8_t prefix[3][5][2] = {
        { { 1, 0 }, { 1, 1 }, { 1, 2 }, { 1, 3 }, { 1, 2 } },
        { { 1, 0 }, { 2, 0 }, { 3, 0 }, { 2, 0 }, { 2, 0 } },
        { { 1, 0 }, { 1, 0 }, { 1, 0 }, { 1, 0 }, { 1, 0 } },
    };
    for (unsigned v = 0; v < 64;) {
        if (!used.test(v)) {
            ++v;
            continue;
        }
        unsigned b = 0;
        while (v + b < 64 && used.test(v + b))
            ++b;
        if (v % 4) {
            for (uint8_t width : prefix[v % 4 - 1][std::min(b, 5u) - 1]) {
                if (!width)
                    break;
                Regs.set(kestrinp_tuple_at(width, v));
                v += width;
                b -= width;
            }
        }
        for (; b >= 4; v += 4, b -= 4)
            Regs.set(kestrinp_tuple_at(4, v));
        if (b)
            Regs.set(kestrinp_tuple_at(b, v));
        v += b;
    }
}

/* ---- Register info ---------------------------------------------------- */

KestrinRegisterInfo::KestrinRegisterInfo(const KestrinSubtarget &ST)
    : KestrinGenRegisterInfo(ST.hasPointers32() ? Kestrin::R48 : Kestrin::D24), ST(ST)
{
    std::copy(std::begin(kestrinp_fixed_roles), std::end(kestrinp_fixed_roles), SpecialRegs);
    if (ST.hasMallocedidvs()) {
        SpecialRegs[KestrinRoleInstanceIndex] = Kestrin::R61;
        SpecialRegs[KestrinRoleVertexIndex] = Kestrin::R60;
        SpecialRegs[KestrinRoleInternalVertexId] = Kestrin::R59;
    } else {
        SpecialRegs[KestrinRoleInstanceIndex] = Kestrin::R62;
        SpecialRegs[KestrinRoleVertexIndex] = Kestrin::R61;
        SpecialRegs[KestrinRole10] = Kestrin::R59;
        SpecialRegs[KestrinRole11] = Kestrin::R58;
    }
}

MCRegister KestrinRegisterInfo::getSpecialReg(unsigned Role) const
{
    return Role < KestrinRoleCount ? MCRegister(SpecialRegs[Role]) : MCRegister();
}

const TargetRegisterClass *KestrinRegisterInfo::findPhysRegClass(MCRegister Reg) const
{
    for (const TargetRegisterClass *rc : regclasses())
        if (rc->contains(Reg))
            return rc;
    return nullptr;
}

bool KestrinRegisterInfo::usesFrameBaseRegister(const MachineFunction &MF) const
{
    const KestrinMachineFunctionInfo &info = kestrinFunctionInfo(MF);
    if (info.isEntry())
        return false;
    return info.getShaderKind() != KestrinKindBlend || info.getCommonRecordFlag() != 0;
}

bool KestrinRegisterInfo::needsStackRegister(const MachineFunction &MF) const
{
    const KestrinMachineFunctionInfo &info = kestrinFunctionInfo(MF);
    if (info.getShaderKind() == KestrinKindFragment) {
        unsigned blend_calls = 0;
        for (const BasicBlock &bb : MF.getFunction())
            for (const Instruction &inst : bb)
                if (const CallBase *call = dyn_cast<CallBase>(&inst))
                    if (const Function *callee = call->getCalledFunction())
                        blend_calls += is_contained(kestrinp_blend_intrinsics, callee->getName());
        if (blend_calls >= 2)
            return true;
    }
    return MF.getFrameInfo().hasCalls() || usesFrameBaseRegister(MF);
}

BitVector KestrinRegisterInfo::getReducedFileReservedRegs(const MachineFunction &MF) const
{
    BitVector regs(getNumRegs());
    if (kestrinFunctionInfo(MF).hasReducedRegisterFile())
        for (unsigned r = 16; r <= 47; ++r)
            regs.set(kestrinR(r));
    return regs;
}

bool KestrinRegisterInfo::getReservedRegsForReducedFile(const MachineFunction &MF, BitVector &Reserved) const
{
    KestrinMachineFunctionInfo &info = kestrinFunctionInfo(MF);
    if (!ST.hasNumregsvsnumthreads() || info.hasReducedRegisterFile())
        return false;
    info.setReducedRegisterFile(true);
    Reserved = getReservedRegs(MF);
    info.setReducedRegisterFile(false);
    return true;
}

const char *const llvm::KestrinRegisterFileAttr = "kestrin-register-file";

bool llvm::kestrinReducedFileTrialSpilled(const MachineFunction &MF)
{
    /* Only GPU functions carry the GPU's function info. */
    if (!kestrinTargetMachineOf(&MF.getTarget()) || !MF.getInfo<KestrinMachineFunctionInfo>()->isReducedFileTrial())
        return false;
    const MachineFrameInfo &MFI = MF.getFrameInfo();
    for (int FI = MFI.getObjectIndexBegin(); FI < MFI.getObjectIndexEnd(); ++FI)
        if (MFI.isSpillSlotObjectIndex(FI) && !MFI.isDeadObjectIndex(FI))
            return true;
    return false;
}

int llvm::kestrinFirstSetNeedingFullFile(ArrayRef<unsigned> MaxPressure, ArrayRef<unsigned> Limits, double Delta)
{
    const size_t Sets = std::min(MaxPressure.size(), Limits.size());
    for (size_t I = 0; I < Sets; ++I)
        if (double(MaxPressure[I]) > double(Limits[I]) * (1.0 + Delta))
            return int(I);
    return -1;
}

const MCPhysReg *KestrinRegisterInfo::getCalleeSavedRegs(const MachineFunction *MF) const
{
    if (MF && kestrinFunctionInfo(*MF).isEntry())
        return kestrinp_no_callee_saved;
    return kestrinp_callee_saved.regs;
}

const uint32_t *KestrinRegisterInfo::getCallPreservedMask(const MachineFunction &, CallingConv::ID) const
{
    return KestrinCC_CSR_RegMask;
}

ArrayRef<const uint32_t *> KestrinRegisterInfo::getRegMasks() const
{
    static const uint32_t *const masks[] = { KestrinCC_CSR_RegMask, EntryPointCC_CSR_RegMask };
    return masks;
}

ArrayRef<const char *> KestrinRegisterInfo::getRegMaskNames() const
{
    static const char *const names[] = { "KestrinCC_CSR", "EntryPointCC_CSR" };
    return names;
}

BitVector KestrinRegisterInfo::getReservedRegs(const MachineFunction &MF) const
{
    const KestrinMachineFunctionInfo &info = kestrinFunctionInfo(MF);
    const KestrinShaderKind kind = info.getShaderKind();
    const bool has_calls = MF.getFrameInfo().hasCalls();
    BitVector base(getNumRegs());

    for (MCRegister reg : { Kestrin::DN, Kestrin::HiddenReg, Kestrin::RN, Kestrin::RN1 })
        base.set(reg);
    for (unsigned t = Kestrin::T0; t <= Kestrin::T7; ++t)
        base.set(t);

    if (kind == KestrinKindCallable || has_calls) {
        base.set(getSpecialReg(KestrinRoleReturnValue));
        if (kind == KestrinKindCallable || (kind == KestrinKindStage3or5Entry && has_calls)) {
            uint32_t bits[array_lengthof(kestrinp_resource_roles)];
            for (size_t i = 0; i < array_lengthof(kestrinp_resource_roles); ++i)
                bits[i] = kestrinp_resource_roles[i].bit;
            const BitVector resources =
                KestrinFunctionMetadata::collectFeatures(*MF.getFunction().getParent(), bits, array_lengthof(bits));
            for (const kestrinp_resource_role &row : kestrinp_resource_roles)
                if (resources.test(row.bit))
                    base.set(getSpecialReg(row.role));
        }
    }
    if (!ST.hasMallocedidvs() && kestrinFunctionListHasBit8(MF.getFunction())) {
        base.set(getSpecialReg(KestrinRole11));
        base.set(getSpecialReg(KestrinRole10));
    }
    if (needsStackRegister(MF))
        base.set(getStackReg());
    if (getFrameLowering(MF)->hasFP(MF))
        base.set(getFrameReg());
    for (int32_t role : info.getUsedRoles())
        if (role >= 1 && role <= 3)
            base.set(getSpecialReg(role));
    base |= getReducedFileReservedRegs(MF);

    /* Everything that shares a register unit with the base set. */
    BitVector units(getNumRegUnits());
    for (unsigned reg : base.set_bits())
        for (MCRegUnitIterator unit(reg, this); unit.isValid(); ++unit)
            units.set(*unit);
    BitVector reserved(base);
    for (unsigned reg = 1; reg < getNumRegs(); ++reg)
        for (MCRegUnitIterator unit(reg, this); unit.isValid(); ++unit)
            if (units.test(*unit)) {
                reserved.set(reg);
                break;
            }
    return reserved;
}

bool KestrinRegisterInfo::hasReservedSpillSlot(const MachineFunction &MF, Register Reg, int &FrameIdx) const
{
    if (Reg != getFrameReg())
        return false;
    FrameIdx = kestrinFunctionInfo(MF).getFrameRegSaveSlot();
    return FrameIdx < 0;
}

Register KestrinRegisterInfo::getFrameRegister(const MachineFunction &MF) const
{
    return getFrameLowering(MF)->hasFP(MF) ? getFrameReg() : getStackReg();
}

/* ---- Frame-index elimination ----------------------------------------- */

namespace {

/* The operand of source slot `slot` (3 the first source), found by the
 * operand-slot walk; the stack accesses always have it. */
unsigned kestrinp_source_operand(const MachineInstr &MI, unsigned slot)
{
    const unsigned index = kestrinFindOperandSlotIndex(MI.getDesc(), slot);
    assert(index < MI.getNumOperands() && "a stack access without its address slot");
    return index;
}

/* The pieces of a wide stack access, in the order they are written. */
struct kestrinp_piece {
    MCRegister reg;
    unsigned first; /* its first 32-bit register */
};

/* Splits a wide pseudo load or store into accesses of at most 16 bytes,
 * inserted before it, the pseudo itself becoming the last; returns the
 * new accesses. */
void kestrinp_split_wide_access(const KestrinRegisterInfo &TRI, MachineInstr &MI, unsigned fi_operand,
                                SmallVectorImpl<MachineInstr *> &accesses)
{
    MachineFunction &MF = *MI.getMF();
    const TargetInstrInfo &TII = *MF.getSubtarget().getInstrInfo();
    const bool load = kestrinp_is_wide_load(MI.getOpcode());
    const Register wide = MI.getOperand(0).getReg();

    BitVector cover(TRI.getNumRegs());
    cover.set(wide);
    kestrinCoverWithRegisterTuples(TRI, cover);
    SmallVector<kestrinp_piece, 8> pieces;
    for (unsigned reg : cover.set_bits())
        pieces.push_back({ MCRegister(reg), kestrinp_first_r(TRI, reg) });
    auto by_first = [](const kestrinp_piece &a, const kestrinp_piece &b) { return a.first < b.first; };
    llvm::sort(pieces, by_first);

    /* With address hashing, private accesses must not cross a 16-byte line:
     * a piece that would is cut at the line, and the registers past it are
     * appended as pieces of their own (aligned tuples, so a cut that leaves
     * an odd start gives two pieces rather than a tuple that does not
     * exist). The lines count from the slot's place in the frame, whose
     * base is aligned to more than a line. */
    const MachineMemOperand *mmo = MI.memoperands_empty() ? nullptr : *MI.memoperands_begin();
    const KestrinSubtarget &ST = TRI.getSubtarget();
    if (ST.hasTlsaddresshashing() && mmo && (mmo->getAddrSpace() == 0 || mmo->getAddrSpace() == 103)) {
        const int64_t at = MF.getFrameInfo().getObjectOffset(MI.getOperand(fi_operand).getIndex()) +
                           MI.getOperand(fi_operand + 2).getImm();
        unsigned p = unsigned(uint64_t(at) % 16);
        bool split = false;
        const size_t count = pieces.size();
        for (size_t i = 0; i < count; ++i) {
            const unsigned s = kestrinp_size_bytes(TRI, pieces[i].reg);
            if (p + s > 16) {
                const unsigned keep = (16 - p) / 4;
                const unsigned first = pieces[i].first;
                const unsigned total = s / 4;
                pieces[i].reg = kestrinp_tuple_at(keep, first);
                BitVector rest(TRI.getNumRegs());
                for (unsigned r = first + keep; r < first + total; ++r)
                    rest.set(kestrinR(r));
                kestrinCoverWithRegisterTuples(TRI, rest);
                for (unsigned reg : rest.set_bits())
                    pieces.push_back({ MCRegister(reg), kestrinp_first_r(TRI, reg) });
                split = true;
            }
            p = (p + s) % 16;
        }
        if (split)
            llvm::sort(pieces, by_first);
    }

    const unsigned offset_operand = fi_operand + 2;
    const int64_t offset = MI.getOperand(offset_operand).getImm();
    unsigned done = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const unsigned bytes = kestrinp_size_bytes(TRI, pieces[i].reg);
        MachineInstr *access = &MI;
        if (i + 1 < pieces.size()) {
            access = MF.CloneMachineInstr(&MI);
            MI.getParent()->insert(MI.getIterator(), access);
            accesses.push_back(access);
        }
        access->setDesc(TII.get(kestrinp_piece_opcode(bytes, load)));
        access->getOperand(0).setReg(pieces[i].reg);
        access->getOperand(offset_operand).setImm(offset + done);
        if (mmo)
            access->setMemRefs(MF, { MF.getMachineMemOperand(mmo, done, bytes) });
        done += bytes;
    }
    if (!load)
        MI.addOperand(MF, MachineOperand::CreateReg(wide, false, true));
}

} // namespace

void KestrinRegisterInfo::eliminateFrameIndex(MachineBasicBlock::iterator II, int, unsigned FIOperandNum,
                                              RegScavenger *) const
{
    MachineInstr &MI = *II;
    MachineFunction &MF = *MI.getMF();
    SmallVector<MachineInstr *, 8> accesses;
    if (kestrinp_is_wide_load(MI.getOpcode()) || kestrinp_is_wide_store(MI.getOpcode()))
        kestrinp_split_wide_access(*this, MI, FIOperandNum, accesses);
    accesses.push_back(&MI);

    const TargetFrameLowering &TFL = *getFrameLowering(MF);
    const KestrinMachineFunctionInfo &info = kestrinFunctionInfo(MF);
    const MachineFrameInfo &MFI = MF.getFrameInfo();
    const TargetInstrInfo &TII = *MF.getSubtarget().getInstrInfo();
    const bool frame_base = usesFrameBaseRegister(MF);
    const bool grows_up = TFL.getStackGrowthDirection() == TargetFrameLowering::StackGrowsUp;
    const int64_t high_of_base = grows_up ? 0 : -1;

    for (MachineInstr *access : accesses) {
        MachineInstr &mi = *access;
        MachineBasicBlock &mbb = *mi.getParent();
        const DebugLoc dl = mi.getDebugLoc();
        const int fi = mi.getOperand(FIOperandNum).getIndex();
        const bool address_of = mi.getOpcode() == Kestrin::PSEUDO_FI_i64 || mi.getOpcode() == Kestrin::PSEUDO_FI_i32;
        const bool hardware = mi.getOpcode() > TargetOpcode::GENERIC_OP_END && !address_of;

        int64_t offset = MFI.getObjectOffset(fi);
        if (hardware)
            offset += mi.getOperand(FIOperandNum + 2).getImm();
        MCRegister base;
        if (TFL.hasFP(MF)) {
            if (fi == info.getFrameRegSaveSlot()) {
                base = getStackReg();
            } else {
                offset += grows_up ? -int64_t(info.getFrameOffset()) : int64_t(info.getFrameOffset());
                base = getFrameReg();
            }
        } else {
            if (frame_base)
                offset += grows_up ? -int64_t(MFI.getStackSize()) : int64_t(MFI.getStackSize());
            base = getStackReg();
        }

        if (address_of && mi.getOpcode() == Kestrin::PSEUDO_FI_i32) {
            /* The address of a stack object into one register. */
            const Register dst = mi.getOperand(0).getReg();
            if (!frame_base)
                BuildMI(mbb, mi, dl, TII.get(Kestrin::FMA_MOV_i32), dst).addImm(offset).addImm(0).addImm(0);
            else
                BuildMI(mbb, mi, dl, TII.get(Kestrin::FMA_IADD_i32), dst)
                    .addReg(base)
                    .addImm(0)
                    .addImm(offset)
                    .addImm(0)
                    .addImm(0);
            mi.eraseFromParent();
            continue;
        }
        if (address_of) {
            /* The address of a stack object into a register pair. */
            const Register dst = mi.getOperand(0).getReg();
            const Register lo = getSubReg(dst, Kestrin::subreg_0);
            const Register hi = getSubReg(dst, Kestrin::subreg_1);
            if (!frame_base) {
                MachineOperand w0 = MachineOperand::CreateImm(offset);
                w0.setTargetFlags(1);
                MachineOperand w1 = MachineOperand::CreateImm(offset);
                w1.setTargetFlags(2);
                BuildMI(mbb, mi, dl, TII.get(Kestrin::FMA_MOV_i32), lo).add(w0).addImm(0).addImm(0);
                BuildMI(mbb, mi, dl, TII.get(Kestrin::FMA_MOV_i32), hi).add(w1).addImm(0).addImm(0);
            } else {
                BuildMI(mbb, mi, dl, TII.get(Kestrin::FMA_IADD_i32), lo)
                    .addReg(base)
                    .addImm(0)
                    .addImm(offset)
                    .addImm(0)
                    .addImm(0);
                BuildMI(mbb, mi, dl, TII.get(Kestrin::FMA_MOV_i32), hi).addImm(high_of_base).addImm(0).addImm(0);
            }
            mi.eraseFromParent();
            continue;
        }

        if (!hardware) {
            /* A generic instruction (inline assembly) has no slots: the frame
             * index becomes the base register, or the absolute offset. */
            if (frame_base)
                mi.getOperand(FIOperandNum).ChangeToRegister(base, false);
            else
                mi.getOperand(FIOperandNum).ChangeToImmediate(offset);
            continue;
        }

        if (frame_base)
            mi.getOperand(FIOperandNum).ChangeToRegister(base, false);
        else
            mi.getOperand(FIOperandNum).ChangeToImmediate(0);
        mi.getOperand(FIOperandNum + 2).setImm(offset);
        if (!mi.mayLoadOrStore())
            continue;

        /* The 64-bit address: source slots 3 and 4 of a load, 4 and 5 of a
         * store. */
        MachineInstr *target = &mi;
        MachineBasicBlock::instr_iterator first, after;
        bool group = false;
        if (!frame_base) {
            /* The clause instructions the access becomes (the expansion
             * carries the implicit operands over), placed where it stood:
             * the address goes to the one among them that reaches memory. */
            const bool bundled = mi.isBundled();
            after = std::next(mi.getIterator());
            const unsigned count = static_cast<const KestrinInstrInfo &>(TII).expandToClauseInstrs(mi).second;
            first = after;
            for (unsigned k = 0; k < count; ++k)
                if ((--first)->mayLoadOrStore(MachineInstr::IgnoreBundle))
                    target = &*first;
            group = count > 1 && !bundled;
        }
        const unsigned low_slot = target->mayStore(MachineInstr::IgnoreBundle) ? 4 : 3;
        MachineOperand &low = target->getOperand(kestrinp_source_operand(*target, low_slot));
        MachineOperand &high = target->getOperand(kestrinp_source_operand(*target, low_slot + 1));
        if (frame_base) {
            low.ChangeToRegister(base, false);
            high.ChangeToImmediate(high_of_base);
        } else {
            /* The whole offset is the address now: a base-plus-offset
             * access must not add it a second time. */
            low.ChangeToImmediate(int64_t(uint32_t(offset)));
            high.ChangeToImmediate(int64_t(uint32_t(uint64_t(offset) >> 32)));
            const unsigned offset_index = kestrinFindOperandSlotIndex(target->getDesc(), low_slot + 2);
            if (offset_index < target->getNumOperands() && target->getOperand(offset_index).isImm())
                target->getOperand(offset_index).setImm(0);
        }
        /* The group stays together until the scheduler takes it apart, under
         * a BUNDLE head that names every register its members read and
         * write: the passes in between see a bundle only through its head.
         * Without one, the group's first instruction (an FMA NOP naming no
         * register) stood for it, and copy propagation, missing a reload's
         * write, deleted a later copy back into the reloaded register. */
        if (group)
            finalizeBundle(mbb, first, after);
    }
}

/* ---- Register kinds and uses ----------------------------------------- */

bool llvm::kestrinIsTRegister(MCRegister Reg)
{
    return Reg >= Kestrin::T0 && Reg <= Kestrin::T7;
}

bool llvm::kestrinIs32BitRegister(MCRegister Reg)
{
    return (Reg >= Kestrin::R0 && Reg <= Kestrin::R63) || Reg == Kestrin::RN || Reg == Kestrin::RN1;
}

bool llvm::kestrinIs64BitRegister(MCRegister Reg)
{
    return (Reg >= Kestrin::D0 && Reg <= Kestrin::D31) || Reg == Kestrin::DN;
}

bool llvm::kestrinUsesHighRegisters(const MachineFunction &MF)
{
    const MachineRegisterInfo &MRI = MF.getRegInfo();
    const TargetRegisterInfo &TRI = *MF.getSubtarget().getRegisterInfo();
    for (unsigned r = 16; r <= 47; ++r)
        for (MCRegAliasIterator alias(kestrinR(r), &TRI, true); alias.isValid(); ++alias)
            if (!MRI.reg_nodbg_empty(*alias))
                return true;
    return false;
}

MCRegister llvm::kestrinUseSpecialReg(MachineFunction &MF, unsigned Role)
{
    const KestrinSubtarget &ST = MF.getSubtarget<KestrinSubtarget>();
    const MCRegister reg = ST.getRegisterInfo()->getSpecialReg(Role);
    if (!reg) {
        MF.getFunction().getContext().diagnose(DiagnosticInfoUnsupported(
            MF.getFunction(), "the GPU " + ST.getGPUName() + " has no register for special-register role " +
                                  Twine(Role)));
        return MCRegister();
    }
    MF.getInfo<KestrinMachineFunctionInfo>()->addUsedRole(Role);
    return reg;
}
