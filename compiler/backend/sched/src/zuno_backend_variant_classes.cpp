/* "KestrinVariants" and "KestrinPostProcessVariants" (see
 * zuno_backend_index_passes.h). */
#include <llvm/ADT/SmallSet.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/ADT/StringSet.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Module.h>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"
#include "compiler/backend/target/zuno_backend_intrinsics.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

// Two machine passes serve shader variants. The first gives each instruction that stores,
// branches, calls or has other side effects a class from 1 to 7, then carries the classes
// backwards from uses to definitions, merging them through a join table where several users meet.
// Classes live in the function's per-instruction extra records, so the instructions themselves
// stay as they are. The second pass works apart from these classes: it replaces variant-select
// pseudo instructions with a plain copy or move of the operand that the function's variant mask
// picks.
char KestrinVariants::ID;
// LLVM tells passes apart by the address of this member, so its value does not matter.
char KestrinPostProcessVariants::ID;

namespace {

/* Whether `F` calls either variant-select intrinsic. Only the module's
 * declarations of the two are looked at, and only their calls from `F`. */
bool kestrinp_calls_variant_selects(const Function &F)
{
    for (const Function &Callee : *F.getParent()) {
        const unsigned Id = kestrinGetIntrinsicID(&Callee);
        if (Id != KestrinIntrinsic::kestrin_variant_select_all && Id != KestrinIntrinsic::kestrin_variant_select_any)
            continue;
        for (const User *U : Callee.users())
            if (const auto *Call = dyn_cast<CallBase>(U))
                if (Call->getFunction() == &F)
                    return true;
    }
    return false;
}

/* Built-in codes of the output symbols the classes tell apart. */
enum : uint32_t {
    kestrinp_position = 64,
    kestrinp_point_size = 65,
    kestrinp_captured_position = 70,
    kestrinp_captured_point_size = 71,
};
/* The address space of output varyings. */
constexpr uint32_t kestrinp_output_varying = 105;
// All ones stands for "no location": symbols carrying it are skipped, and the special output
// locations start out with it until a symbol supplies one.
constexpr uint32_t kestrinp_no_location = 0xFFFFFFFFu;

/* Variant requests the classes serve: attribute, pass-through, position. */
constexpr uint32_t kestrinp_split_requests = 0x103;

// The length comes from the chunk's size field, so the bytes need no terminator. A chunk without
// data gives an empty string.
StringRef kestrinp_stri(const cmpbe_chunk_STRI &S)
{
    return S.data ? StringRef(reinterpret_cast<const char *>(S.data), S.size) : StringRef();
}

// The class takes bits 4 to 6 of VariantFlags and the other bits are kept: flags 0x83 with class 5
// become 0xD3. Class must be at most 7, or it would spill into bit 7. This overwrites the old
// class, so callers join with it first.
void kestrinp_set_class(KestrinMachineFunctionInfo &Info, const MachineInstr &MI, unsigned Class)
{
    KestrinInstrExtra &Extra = Info.instrExtra(MI);
    Extra.VariantFlags = uint8_t((Extra.VariantFlags & ~0x70u) | (Class << 4));
}

/* The output location a store writes, when its address says it. */
Optional<uint32_t> kestrinp_store_location(const MachineInstr &Store, const MachineRegisterInfo &MRI)
{
    // The location is the immediate four operands past the address instruction's definitions. None
    // means the location is unknown, not that nothing is written, so callers must assume that the
    // store may hit any output.
    const MachineInstr *Address = kestrinFindAttributeAddress(Store, MRI);
    const unsigned Slot2 = Address ? Address->getDesc().getNumDefs() + 4 : 0;
    if (!Address || Slot2 >= Address->getNumOperands() || !Address->getOperand(Slot2).isImm())
        return None;
    return uint32_t(Address->getOperand(Slot2).getImm());
}

bool kestrinp_is_viewport_store(unsigned Opcode)
{
    return Opcode == Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT || Opcode == Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_W1 ||
           Opcode == Kestrin::FMA_VIEWPORT_TRANSFORM_STCVT_Z0W1;
}

} // namespace

// Merges the classes of two users of one value. Class 0 is neutral, 7 absorbs everything, and the
// table is symmetric. For example, 3 with 5 gives 4, 5 with 6 gives 2, and 1 with 2 gives 7. A
// join that changes a class only moves it along 0, then 5 or 6, then 1, 2 or 3, then 4, then 7,
// never back; the worklist in KestrinVariants needs this to terminate, so keep it when editing the
// table.
unsigned llvm::kestrinVariantJoin(unsigned A, unsigned B)
{
    static const uint8_t Join[8][8] = {
        { 0, 1, 2, 3, 4, 5, 6, 7 }, { 1, 1, 7, 4, 4, 1, 4, 7 }, { 2, 7, 2, 7, 7, 2, 2, 7 },
        { 3, 4, 7, 3, 4, 4, 3, 7 }, { 4, 4, 7, 4, 4, 4, 4, 7 }, { 5, 1, 2, 4, 4, 5, 2, 7 },
        { 6, 4, 2, 3, 4, 2, 6, 7 }, { 7, 7, 7, 7, 7, 7, 7, 7 },
    };
    return Join[A & 7][B & 7];
}

// An instruction without an extra record counts as class 0, the neutral element of the join. MI
// must sit in a function, since the record is looked up through it.
unsigned llvm::kestrinVariantClass(const MachineInstr &MI)
{
    const KestrinInstrExtra *Extra =
        const_cast<MachineFunction *>(MI.getMF())->getInfo<KestrinMachineFunctionInfo>()->findInstrExtra(MI);
    return Extra ? (Extra->VariantFlags >> 4) & 7 : 0;
}

// Both the point-size scan and the seeding in KestrinVariants use this test to decide which stores
// have their location looked up. A storing opcode missing here gets class 7, unless it is one of
// the viewport stores.
bool llvm::kestrinIsStoreConvertCO(const MachineInstr &MI)
{
    switch (MI.getOpcode()) {
    case Kestrin::ADD_ST_CVT_CO_i32:
    case Kestrin::ADD_ST_CVT_CO_i64:
    case Kestrin::ADD_ST_CVT_CO_i96:
    case Kestrin::ADD_ST_CVT_CO_i128:
    /* The position store a position variant names its vertex in R58 and
     * R59 with: the same converting store, its slot taken from those. */
    case Kestrin::ADD_ST_CVT_CO_R58R59_i128:
        return true;
    default:
        return false;
    }
}

// Walks from the store's address operand back through full-register copies to the instruction that
// forms the attribute address. A physical register, a register with several definitions, a
// subregister copy or any other opcode, PHIs included, ends the search with null.
const MachineInstr *llvm::kestrinFindAttributeAddress(const MachineInstr &Store, const MachineRegisterInfo &MRI)
{
    const unsigned Slot1 = Store.getDesc().getNumDefs() + 2;
    if (Slot1 >= Store.getNumOperands() || !Store.getOperand(Slot1).isReg())
        return nullptr;
    Register Reg = Store.getOperand(Slot1).getReg();
    // At most eight definitions are looked at, so the address is found behind up to seven copies.
    // The bound also ends the walk if copies form a cycle.
    for (unsigned Depth = 0; Depth < 8 && Reg.isVirtual(); ++Depth) {
        const MachineInstr *Def = MRI.getUniqueVRegDef(Reg);
        if (!Def)
            return nullptr;
        switch (Def->getOpcode()) {
        case Kestrin::ADD_LEA_ATTR_f32:
        case Kestrin::ADD_LEA_ATTR_f16:
        case Kestrin::ADD_LEA_SATTR_i32:
        case Kestrin::ADD_LEA_UATTR_i32:
            return Def;
        case TargetOpcode::COPY:
            if (!Def->getOperand(1).isReg() || Def->getOperand(1).getSubReg())
                return nullptr;
            Reg = Def->getOperand(1).getReg();
            continue;
        default:
            return nullptr;
        }
    }
    return nullptr;
}

bool KestrinVariants::runOnMachineFunction(MachineFunction &MF)
{
    const cmpbe_chunk_EBIN *Record = kestrinFunctionRecord(MF.getFunction());
    if (!Record || !Record->fnmd || !Record->fnmd->tvar)
        return false;
    // The requests of all variants are merged, because one class per instruction has to serve them
    // all. If none of the bits in 0x103 is set, no class is recorded.
    uint32_t R = 0;
    for (uint32_t I = 0; I < Record->fnmd->nof_tvar; ++I)
        R |= uint32_t(Record->fnmd->tvar[I]);
    if (!(R & kestrinp_split_requests))
        return false;

    /* The outputs the pass-through list names, and where the special
     * outputs are. */
    StringSet<> Names;
    for (uint32_t I = 0; Record->epta && I < Record->nof_epta; ++I)
        Names.insert(kestrinp_stri(Record->epta[I].sym_lhs_name));
    uint32_t PosLoc = kestrinp_no_location, Loc65 = kestrinp_no_location, Loc70 = kestrinp_no_location,
             Loc71 = kestrinp_no_location;
    bool PosFlag = false;
    SmallSet<uint32_t, 4> Named;
    if (const NamedMDNode *Symbols = MF.getFunction().getParent()->getNamedMetadata("symbols"))
        for (const MDNode *Op : Symbols->operands()) {
            const auto *S = static_cast<const cmpbe_chunk_SYMB *>(KestrinMetadata::getPayload(Op));
            if (!S || S->address == kestrinp_no_location || !S->symd ||
                S->symd->addressspace != kestrinp_output_varying)
                continue;
            switch (uint32_t(S->semantics)) {
            case kestrinp_point_size: Loc65 = S->address; break;
            case kestrinp_position:
                PosLoc = S->address;
                PosFlag = true;
                break;
            case kestrinp_captured_position: Loc70 = S->address; break;
            case kestrinp_captured_point_size: Loc71 = S->address; break;
            default: {
                /* A block of outputs (gl_PerVertex): its members follow
                 * its location one by one. */
                const uint32_t Members = S->type.tpst ? S->type.tpst->nof_members
                                         : S->type.tpib ? S->type.tpib->nof_members
                                                        : 0;
                const cmpbe_chunk_TPSE *Member = S->type.tpst ? S->type.tpst->tpse
                                                 : S->type.tpib ? S->type.tpib->tpse
                                                                : nullptr;
                // A block at location 4 whose third member is the position gives location 6.
                for (uint32_t M = 0; Member && M < Members; ++M) {
                    if (Member[M].semantics == kestrinp_position) {
                        PosLoc = S->address + M;
                        PosFlag = true;
                    } else if (Member[M].semantics == kestrinp_point_size) {
                        Loc65 = S->address + M;
                    }
                }
                break;
            }
            }
            if (Names.count(kestrinp_stri(S->name)))
                Named.insert(S->address);
        }

    MachineRegisterInfo &MRI = MF.getRegInfo();
    const KestrinSubtarget &ST = MF.getSubtarget<KestrinSubtarget>();
    // On these subtargets, a converting store that writes the point size, or whose location is
    // unknown, turns off separate position handling for the whole function. This must be settled
    // before seeding, which reads PosFlag for every store.
    if (!ST.hasMallocedidvs() && Loc65 != kestrinp_no_location)
        for (const MachineBasicBlock &MBB : MF)
            for (const MachineInstr &MI : MBB) {
                if (!kestrinIsStoreConvertCO(MI) || !PosFlag)
                    continue;
                const Optional<uint32_t> L = kestrinp_store_location(MI, MRI);
                if (!L || *L == Loc65)
                    PosFlag = false;
            }
    // Position is split off only when bit 0 or bit 8 is requested. With PosFlag off, named outputs
    // get class 1 and all other converting stores get 7.
    if (PosFlag && !(R & 0x101))
        PosFlag = false;
    // Without the pass-through request the name list has no effect, so no store counts as named
    // below.
    if (!(R & 0x2))
        Named.clear();

    KestrinMachineFunctionInfo &Info = *MF.getInfo<KestrinMachineFunctionInfo>();
    SmallVector<const MachineInstr *, 32> Stack;
    bool Seeded = false;
    for (const MachineBasicBlock &MBB : MF)
        for (const MachineInstr &MI : MBB) {
            unsigned C = 0;
            if (kestrinIsStoreConvertCO(MI)) {
                const Optional<uint32_t> L = kestrinp_store_location(MI, MRI);
                if (!L) {
                    // A store that may write any output cannot be tied to one group, so it takes
                    // the absorbing class.
                    C = 7;
                } else {
                    const bool InSet = Named.count(*L);
                    // With position at 0, point size at 1 and only location 2 named, stores to 0
                    // and 1 get class 3, a store to 2 gets 5 and a store to 3 gets 2. Were 0 named
                    // as well, its store would get 1. The order of the tests matters: the later
                    // ones rely on the earlier ones having taken the other named and ordinary
                    // outputs.
                    if (!PosFlag)
                        C = InSet ? 1 : 7;
                    else if (*L != PosLoc && InSet)
                        C = 5;
                    else if (*L != PosLoc && *L != Loc70 && *L != Loc65 && *L != Loc71 && !InSet)
                        C = 2;
                    else if (InSet)
                        C = 1;
                    else if (*L == PosLoc || *L == Loc65)
                        C = 3;
                    else if (*L == Loc70 || *L == Loc71)
                        C = 6;
                    else
                        C = 7;
                }
            } else if (PosFlag && kestrinp_is_viewport_store(MI.getOpcode())) {
                // When PosFlag is off, these stores fall through to the general side-effect test
                // instead.
                C = 3;
            } else if (!MI.isPHI() &&
                       (MI.mayStore() || MI.hasUnmodeledSideEffects() || MI.isBranch() || MI.isCall())) {
                // Other side effects and control flow belong to no single output group. PHIs are
                // left out and get their class from their users.
                C = 7;
            }
            if (!C)
                continue;
            kestrinp_set_class(Info, MI, kestrinVariantJoin(kestrinVariantClass(MI), C));
            Stack.push_back(&MI);
            Seeded = true;
        }

    // The class is read when an instruction is popped, and a definition is pushed again whenever
    // its class changes, so later changes still reach its operands. A value read by a class 3
    // store and a class 5 store ends up in class 4. Each definition can change at most four times,
    // which bounds the loop even around PHI cycles.
    while (!Stack.empty()) {
        const MachineInstr *U = Stack.pop_back_val();
        const unsigned Class = kestrinVariantClass(*U);
        for (const MachineOperand &MO : U->operands()) {
            if (!MO.isReg() || MO.isDef() || !MO.getReg())
                continue;
            const MachineInstr *D = nullptr;
            if (MO.getReg().isVirtual())
                D = MRI.getUniqueVRegDef(MO.getReg());
            else if (!MRI.def_empty(MO.getReg()))
                D = &*MRI.def_instr_begin(MO.getReg());
            if (!D)
                continue;
            const unsigned Old = kestrinVariantClass(*D), New = kestrinVariantJoin(Old, Class);
            if (New == Old)
                continue;
            kestrinp_set_class(Info, *D, New);
            Stack.push_back(D);
        }
    }
    // True means that classes were recorded, not that any instruction was changed.
    return Seeded;
}

bool KestrinPostProcessVariants::runOnMachineFunction(MachineFunction &MF)
{
    if (!kestrinp_calls_variant_selects(MF.getFunction()))
        return false;
    const cmpbe_chunk_EBIN *Record = kestrinFunctionRecord(MF.getFunction());
    // Without a record the mask is 0. The cast to 32 bits first keeps the upper half of the mask
    // clear, so a select naming a bit above 31 fails the "all" test.
    const uint64_t Mask = Record ? uint32_t(Record->fsha.variant) : 0u;
    const TargetInstrInfo &TII = *MF.getSubtarget().getInstrInfo();
    // The selects are gathered first because the loop below erases them, which would upset a walk
    // over the blocks.
    SmallVector<MachineInstr *, 8> Selects;
    for (MachineBasicBlock &MBB : MF)
        for (MachineInstr &MI : MBB)
            if (MI.getOpcode() == Kestrin::ADD_VSEL_ALL_i32 || MI.getOpcode() == Kestrin::ADD_VSEL_ANY_i32)
                Selects.push_back(&MI);
    for (MachineInstr *MI : Selects) {
        const uint64_t Named = uint64_t(MI->getOperand(5).getImm());
        // With mask 0x1 and named bits 0x3, "all" fails and takes operand 3, while "any" holds and
        // takes operand 1. With no bits named, "all" holds and "any" fails.
        const bool First =
            MI->getOpcode() == Kestrin::ADD_VSEL_ALL_i32 ? (Named & ~Mask) == 0 : (Named & Mask) != 0;
        const MachineOperand &Choice = MI->getOperand(First ? 1 : 3);
        MachineBasicBlock &MBB = *MI->getParent();
        const MachineBasicBlock::iterator After = std::next(MI->getIterator());
        // A register choice keeps its undef state and subregister but no kill flag. An immediate
        // cannot be the source of a COPY, so it needs a real move.
        if (Choice.isReg())
            BuildMI(MBB, After, MI->getDebugLoc(), TII.get(TargetOpcode::COPY))
                .add(MI->getOperand(0))
                .addReg(Choice.getReg(), getUndefRegState(Choice.isUndef()), Choice.getSubReg());
        else
            BuildMI(MBB, After, MI->getDebugLoc(), TII.get(Kestrin::FMA_MOV_i32))
                .add(MI->getOperand(0))
                .add(Choice)
                .addImm(0)
                .addImm(0);
        // Erasing comes last, because Choice and the result operand are still read from the select
        // while its replacement is built.
        MI->eraseFromParent();
    }
    return !Selects.empty();
}
