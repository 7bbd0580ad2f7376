/* "KestrinUpdateMode" (see zuno_backend_index_passes.h). */
#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/CodeGen/MachineInstrBuilder.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/IR/DiagnosticInfo.h>

#include <algorithm>

#include "compiler/backend/llvmext/zuno_backend_metadata.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/sched/zuno_backend_index_passes.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_fields.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

char KestrinUpdateMode::ID;

namespace {

/* Message types of the varying unit's loads and of its varying-texture
 * reads. */
constexpr unsigned kestrinp_varying_message = 14;
constexpr unsigned kestrinp_varying_texture_message = 13;

enum KestrinSampleMode : unsigned {
    Centroid = 0,
    Sample = 1,
    Explicit = 2,
    Center = 3,
    NoLocation = 4,
    SampleModes = 5,
};

enum KestrinSourceClass : unsigned {
    Immediate = 0,
    SampleRegisterCopy = 1,
    ImmediateCopy = 2,
};

/* The field (modifier family) that the opcode's own list gives `Id`, or
 * the no-descriptor index when the opcode does not know the id. */
uint32_t kestrinp_family(unsigned Opcode, unsigned Id)
{
    KestrinOpcodeFieldCursor C;
    kestrinOpcodeFieldsInit(C, Opcode, 15);
    return kestrinOpcodeFieldFind(C, uint16_t(Id));
}

/* The modifier of the list that fills the same field as `Member` on this
 * opcode; 0 when the list has none or the opcode lacks the field. */
unsigned kestrinp_modifier_of(unsigned Opcode, ArrayRef<unsigned> List, unsigned Member)
{
    const uint32_t F = kestrinp_family(Opcode, Member);
    if (F == kestrinFieldDescNone())
        return 0;
    for (unsigned Id : List)
        if (kestrinp_family(Opcode, Id) == F)
            return Id;
    return 0;
}

/* Sets `Id` in its field: over the list's modifier of that field, else
 * appended. An id the opcode does not know is not set at all (the encoder
 * would refuse it): the instruction keeps the field's default. */
void kestrinp_set_modifier(unsigned Opcode, SmallVectorImpl<unsigned> &List, unsigned Id)
{
    const uint32_t F = kestrinp_family(Opcode, Id);
    if (F == kestrinFieldDescNone())
        return;
    for (unsigned &Old : List)
        if (kestrinp_family(Opcode, Old) == F) {
            Old = Id;
            return;
        }
    if (List.size() < 7)
        List.push_back(Id);
}

/* Removes the list's modifier of the field `Member` fills (the last id
 * takes its place). */
void kestrinp_remove_modifier(unsigned Opcode, SmallVectorImpl<unsigned> &List, unsigned Member)
{
    const uint32_t F = kestrinp_family(Opcode, Member);
    if (F == kestrinFieldDescNone())
        return;
    for (unsigned I = 0; I < List.size(); ++I)
        if (kestrinp_family(Opcode, List[I]) == F) {
            List[I] = List.back();
            List.pop_back();
            return;
        }
}

/* Whether the opcode is one of the varying unit's messages of type
 * `Type`. */
bool kestrinp_is_message(const MachineInstr &MI, unsigned Type)
{
    const kestrin_isa_message *M = kestrinGetMessageDescriptor(MI.getOpcode());
    return M && (M->Byte0 & 0x1F) == Type;
}

/* The operand index of source slot `Slot` (0, 1), or -1. */
int kestrinp_source(const MachineInstr &MI, unsigned Slot)
{
    const unsigned Index = MI.getDesc().getNumDefs() + 2 * Slot;
    return Index + 1 < MI.getNumExplicitOperands() ? int(Index) : -1;
}

/* The source that names the sampling position: the sampling value where
 * the load has a varying word first, the only source of a system load. */
unsigned kestrinp_location_slot(const MachineInstr &MI)
{
    return kestrinp_source(MI, 1) >= 0 ? 1 : 0;
}

struct VaryingRecord {
    MachineInstr *MI;
    KestrinSourceClass Class[2];
    SmallVector<unsigned, 7> Modifiers;
    bool StoresState = true;
    bool LastUse = false;
    int32_t Key = 0;
    bool HasKey = false;
};

struct BlockState {
    SmallVector<VaryingRecord, 3> Textures;
    SmallVector<VaryingRecord, 8> Home;
    SmallVector<VaryingRecord, 8> Buckets[SampleModes];
};

/* The element type and vector code a varying load's row carries (its
 * list names neither): f16 and the vector code (1 v2, 2 v3, 3 v4, 0 one
 * component); false for a load no varying-load descriptor describes (the
 * system and flat loads). */
bool kestrinp_load_shape(unsigned Opcode, bool &Half, unsigned &Vector)
{
    switch (Opcode) {
    case Kestrin::ADD_LD_VAR_f32: Half = false, Vector = 0; return true;
    case Kestrin::ADD_LD_VAR_v2f32: Half = false, Vector = 1; return true;
    case Kestrin::ADD_LD_VAR_v3f32: Half = false, Vector = 2; return true;
    case Kestrin::ADD_LD_VAR_v4f32: Half = false, Vector = 3; return true;
    case Kestrin::ADD_LD_VAR_v2f16: Half = true, Vector = 1; return true;
    case Kestrin::ADD_LD_VAR_v4f16: Half = true, Vector = 3; return true;
    default: return false;
    }
}

/* The immediate of source `Slot`, or false. */
bool kestrinp_immediate(const MachineInstr &MI, unsigned Slot, int64_t &Value)
{
    const int Index = kestrinp_source(MI, Slot);
    if (Index < 0 || !MI.getOperand(unsigned(Index)).isImm())
        return false;
    Value = MI.getOperand(unsigned(Index)).getImm();
    return true;
}

} // namespace

unsigned KestrinUpdateMode::sampleMode(const MachineInstr &MI)
{
    const SmallVector<unsigned, 7> List = kestrinModifierListIds(MI.getOperand(MI.getNumExplicitOperands() - 1).getImm());
    switch (kestrinp_modifier_of(MI.getOpcode(), List, KMOD_center)) {
    case KMOD_centroid: return Centroid;
    case KMOD_sample: return Sample;
    case KMOD_center: return Center;
    case 0: return NoLocation;
    default: return Explicit;
    }
}

bool KestrinUpdateMode::classifySources(const MachineInstr &MI, unsigned Class[2]) const
{
    Class[0] = Class[1] = Immediate;
    const unsigned Opcode = MI.getOpcode();
    /* Flat loads keep no interpolation state. */
    if (kestrinp_family(Opcode, KMOD_and) != kestrinFieldDescNone())
        return false;
    const SmallVector<unsigned, 7> List = kestrinModifierListIds(MI.getOperand(MI.getNumExplicitOperands() - 1).getImm());
    if (kestrinp_modifier_of(Opcode, List, KMOD_store) == KMOD_clobber)
        return false;
    for (unsigned Slot = 0; Slot < 2; ++Slot) {
        const int Index = kestrinp_source(MI, Slot);
        if (Index < 0)
            break;
        const MachineOperand &MO = MI.getOperand(unsigned(Index));
        if (MO.isImm())
            continue;
        if (!MO.isReg() || !MO.getReg().isVirtual())
            return false;
        const MachineInstr *Def = MRI->getVRegDef(MO.getReg());
        if (!Def || !Def->isCopy())
            return false;
        const MachineOperand &Source = Def->getOperand(1);
        if (Source.isImm())
            Class[Slot] = ImmediateCopy;
        else if (Source.isReg() && SampleReg && Source.getReg() == SampleReg)
            Class[Slot] = SampleRegisterCopy;
        else
            return false;
    }
    return true;
}

void KestrinUpdateMode::rebuildVarying(MachineBasicBlock &MBB, MachineInstr &MI, ArrayRef<unsigned> Modifiers,
                                       bool StoresState, bool LastUse)
{
    MachineInstrBuilder New = BuildMI(MBB, MBB.getFirstNonPHI(), MI.getDebugLoc(), TII->get(MI.getOpcode()));
    for (unsigned I = 0; I + 1 < MI.getNumExplicitOperands(); ++I)
        New.add(MI.getOperand(I));
    New.addImm(int64_t(kestrinModifierListOf(Modifiers)));
    New.addReg(Kestrin::HiddenReg, (StoresState ? RegState::Define : 0) | RegState::Implicit |
                                       (LastUse && !StoresState ? RegState::Kill : 0));
    New.cloneMemRefs(MI);
    kestrinCopyInstrExtra(MI, *New);
    MI.eraseFromParent();
}

unsigned KestrinUpdateMode::resultBytes(const MachineInstr &MI) const
{
    const MachineOperand &Def = MI.getOperand(0);
    if (!Def.isReg() || !Def.isDef() || !Def.getReg().isVirtual())
        return 0;
    return ST->getRegisterInfo()->getRegSizeInBits(*MRI->getRegClass(Def.getReg())) / 8;
}

bool KestrinUpdateMode::textureDescriptor(const MachineInstr &MI, ArrayRef<unsigned> Modifiers, uint16_t &D) const
{
    /* Reads that take both issue positions are never preloaded. */
    if (kestrinUnitClass(MI.getOpcode()) == P_FMA_and_ADD)
        return false;
    int64_t S0, S1;
    if (!kestrinp_immediate(MI, 0, S0) || !kestrinp_immediate(MI, 1, S1))
        return false;
    /* The descriptor holds a varying of 0..7 and an image of 0..3: a read
     * of others would be described as another read. */
    const unsigned Bytes = resultBytes(MI);
    if (uint64_t(S0) >= 8 || uint64_t(S1) >= 4 || (Bytes != 8 && Bytes != 16))
        return false;
    uint32_t W = (uint32_t(S0 & 0xFFFF) << 4) & 0xFE7F;
    W |= 0x2;
    W |= uint32_t(S1 & 0xFFFF) << 7;
    W &= 0xF9FF;
    if (Bytes != 16)
        W |= 0x200;
    auto Has = [&](unsigned Id) { return std::find(Modifiers.begin(), Modifiers.end(), Id) != Modifiers.end(); };
    if (Has(KMOD_skip))
        W |= 0x4000;
    if (!Has(KMOD_computed_lod))
        W |= 0x8000;
    D = uint16_t(W);
    return true;
}

bool KestrinUpdateMode::loadDescriptor(const MachineInstr &MI, uint16_t &D) const
{
    bool Half;
    unsigned Vector;
    int64_t Varying;
    /* The varying is the load's first source (the one the hardware's
     * message names by number); the sampling position is the GPU's home
     * one, which every home load has. */
    if (!kestrinp_load_shape(MI.getOpcode(), Half, Vector) || !kestrinp_immediate(MI, 0, Varying) ||
        uint64_t(Varying) >= 32)
        return false;
    D = uint16_t(0x1 | uint32_t(Varying) << 4 | (Half ? 0x200u : 0u) | Vector << 11);
    return true;
}

void KestrinUpdateMode::bindPreloadRegister(MachineInstr &MI, unsigned Slot)
{
    static const MCPhysReg Registers[2][4] = { { Kestrin::R0, Kestrin::D0, Kestrin::P0, Kestrin::Q0 },
                                               { Kestrin::R4, Kestrin::D2, Kestrin::P2, Kestrin::Q1 } };
    const Register Result = MI.getOperand(0).getReg();
    const TargetRegisterClass *RC = MRI->getRegClass(Result);
    const MCRegister Phys = Registers[Slot][resultBytes(MI) / 4 - 1];
    /* A copy of the preloaded register at the top of the function, read
     * wherever the message's result was. */
    MachineBasicBlock &Entry = MI.getMF()->front();
    const Register Copy = MRI->createVirtualRegister(RC);
    BuildMI(Entry, Entry.getFirstNonPHI(), DebugLoc(), TII->get(TargetOpcode::COPY), Copy).addReg(Phys);
    if (!Entry.isLiveIn(Phys))
        Entry.addLiveIn(Phys);
    for (MachineOperand &MO : make_early_inc_range(MRI->use_operands(Result)))
        MO.setReg(Copy);
}

template <typename State> bool KestrinUpdateMode::selectPreloads(State &S)
{
    SmallVector<MachineInstr *, 2> Taken;
    auto Take = [&](auto &List, auto Describe) {
        for (auto It = List.begin(); It != List.end() && Preloads.size() < 2;) {
            uint16_t D;
            const unsigned Bytes = resultBytes(*It->MI);
            if (Bytes < 4 || Bytes > 16 || Bytes % 4 || !Describe(*It, D)) {
                ++It;
                continue;
            }
            bindPreloadRegister(*It->MI, unsigned(Preloads.size()));
            Preloads.push_back(D);
            Taken.push_back(It->MI);
            It = List.erase(It);
        }
    };
    Take(S.Textures, [&](const auto &R, uint16_t &D) { return textureDescriptor(*R.MI, R.Modifiers, D); });
    Take(S.Home, [&](const auto &R, uint16_t &D) { return loadDescriptor(*R.MI, D); });
    for (MachineInstr *MI : Taken)
        MI->eraseFromParent();
    return !Taken.empty();
}

bool KestrinUpdateMode::collectBlock(MachineBasicBlock &MBB)
{
    BlockState State;
    const unsigned Home = ST->hasIsaImplementsSampleLocationMessagePreloads() ? unsigned(Sample) : unsigned(Center);
    bool Collected = false;
    for (MachineInstr &MI : MBB) {
        const bool Texture = kestrinp_is_message(MI, kestrinp_varying_texture_message);
        if (!Texture && !kestrinp_is_message(MI, kestrinp_varying_message))
            continue;
        /* The Part's slot 0 is the source that names the sampling
         * position, its slot 1 the varying; this GPU's loads have them
         * the other way round. */
        unsigned Class[2];
        if (!classifySources(MI, Class)) {
            MI.addOperand(MachineOperand::CreateReg(Kestrin::HiddenReg, /*isDef=*/true, /*isImp=*/true,
                                                    /*isKill=*/false, /*isDead=*/true));
            continue;
        }
        const unsigned Where = Texture ? 0 : kestrinp_location_slot(MI);
        VaryingRecord R;
        R.MI = &MI;
        R.Class[0] = KestrinSourceClass(Class[Where]);
        R.Class[1] = KestrinSourceClass(Class[1 - Where]);
        R.Modifiers = kestrinModifierListIds(MI.getOperand(MI.getNumExplicitOperands() - 1).getImm());
        if (Texture) {
            /* A varying-texture read samples at the centre or where the
             * unit's state says: it follows the home chain. */
            State.Textures.push_back(std::move(R));
            Collected = true;
            continue;
        }
        const unsigned Mode = sampleMode(MI);
        if (Mode == Home && !(Mode == Sample && R.Class[0] != SampleRegisterCopy)) {
            State.Home.push_back(std::move(R));
        } else {
            const int Index = kestrinp_source(MI, Where);
            const MachineOperand *Feed = Index >= 0 ? &MI.getOperand(unsigned(Index)) : nullptr;
            if (R.Class[0] == Immediate) {
                R.Key = Feed && Feed->isImm() ? int32_t(Feed->getImm()) : 0;
                R.HasKey = true;
            } else if (R.Class[0] == ImmediateCopy) {
                R.Key = int32_t(MRI->getVRegDef(Feed->getReg())->getOperand(1).getImm());
                R.HasKey = true;
            }
            State.Buckets[Mode].push_back(std::move(R));
        }
        Collected = true;
    }
    if (!Collected)
        return false;
    /* Up to two of the entry block's reads become message preloads: the
     * hardware computes them before the thread starts. */
    const bool Preloaded =
        &MBB == &MBB.getParent()->front() && ST->hasMessagepreloaddescriptor() && selectPreloads(State);

    /* Update modes. */
    auto Retrieve = [](VaryingRecord &R) {
        const unsigned Opcode = R.MI->getOpcode();
        kestrinp_set_modifier(Opcode, R.Modifiers, KMOD_retrieve);
        kestrinp_remove_modifier(Opcode, R.Modifiers, KMOD_center);
        R.StoresState = false;
    };
    for (auto &Bucket : State.Buckets) {
        std::stable_sort(Bucket.begin(), Bucket.end(), [](const VaryingRecord &A, const VaryingRecord &B) {
            if (A.HasKey != B.HasKey)
                return !A.HasKey;
            return A.HasKey && A.Key < B.Key;
        });
        for (unsigned I = 1; I < Bucket.size(); ++I) {
            VaryingRecord &P = Bucket[I - 1], &C = Bucket[I];
            if (P.HasKey == C.HasKey && (!P.HasKey || P.Key == C.Key))
                Retrieve(C);
            else if (!P.StoresState)
                P.LastUse = true;
        }
    }
    /* The home loads, then the varying-texture reads, share one state:
     * the first of them stores it, every later one retrieves it, the last
     * retrieving one kills it. */
    auto RetrieveAll = [&](MutableArrayRef<VaryingRecord> Records) {
        for (VaryingRecord &R : Records)
            Retrieve(R);
        if (!Records.empty())
            Records.back().LastUse = true;
    };
    /* After a preload, which stored the state, every one retrieves. */
    const size_t Storing = Preloaded ? 0 : 1;
    if (!State.Home.empty()) {
        RetrieveAll(MutableArrayRef<VaryingRecord>(State.Home).drop_front(Storing));
        if (State.Home.size() > Storing && !State.Textures.empty())
            State.Home.back().LastUse = false;
        RetrieveAll(State.Textures);
    } else if (!State.Textures.empty()) {
        RetrieveAll(MutableArrayRef<VaryingRecord>(State.Textures).drop_front(Storing));
    }
    if (!ST->hasHwIssueKq1_8248() && !State.Buckets[Centroid].empty() &&
        !ST->hasIsaImplementsSampleLocationMessagePreloads() &&
        State.Buckets[Centroid].front().Class[0] == SampleRegisterCopy) {
        VaryingRecord &First = State.Buckets[Centroid].front();
        kestrinp_set_modifier(First.MI->getOpcode(), First.Modifiers, KMOD_conditional);
        First.StoresState = true;
    }
    for (auto &Bucket : State.Buckets)
        if (Bucket.size() >= 2 && !Bucket.back().StoresState)
            Bucket.back().LastUse = true;

    /* The feeding copies, read before the loads are rebuilt. */
    SmallVector<MachineInstr *, 8> Copies;
    SmallPtrSet<MachineInstr *, 8> Seen;
    auto Feeds = [&](const VaryingRecord &R) {
        for (unsigned Slot = 0; Slot < 2; ++Slot) {
            const int Index = kestrinp_source(*R.MI, Slot);
            const MachineOperand *MO = Index >= 0 ? &R.MI->getOperand(unsigned(Index)) : nullptr;
            if (MO && MO->isReg())
                if (MachineInstr *Def = MRI->getVRegDef(MO->getReg()))
                    if (Seen.insert(Def).second)
                        Copies.push_back(Def);
        }
    };
    for (const auto &Bucket : State.Buckets)
        for (const VaryingRecord &R : Bucket)
            Feeds(R);
    for (const VaryingRecord &R : State.Home)
        Feeds(R);

    /* Rebuilt at the block's top, each list from its last record: the
     * block then starts with the home loads, then buckets 0 up. */
    for (int B = SampleModes - 1; B >= 0; --B)
        for (auto It = State.Buckets[B].rbegin(); It != State.Buckets[B].rend(); ++It)
            rebuildVarying(MBB, *It->MI, It->Modifiers, It->StoresState, It->LastUse);
    for (auto It = State.Textures.rbegin(); It != State.Textures.rend(); ++It)
        rebuildVarying(MBB, *It->MI, It->Modifiers, It->StoresState, It->LastUse);
    for (auto It = State.Home.rbegin(); It != State.Home.rend(); ++It)
        rebuildVarying(MBB, *It->MI, It->Modifiers, It->StoresState, It->LastUse);
    for (MachineInstr *Copy : Copies) {
        MachineBasicBlock &Owner = *Copy->getParent();
        Owner.splice(Owner.getFirstNonPHI(), &Owner, Copy->getIterator());
    }
    splitVaryingTextures(MBB);
    return true;
}

bool KestrinUpdateMode::keepsVaryingTexture(const MachineInstr &VT, ArrayRef<unsigned> Modifiers,
                                            TextureSplit &Plan)
{
    const bool Retrieves = std::find(Modifiers.begin(), Modifiers.end(), unsigned(KMOD_retrieve)) != Modifiers.end();
    const bool Preloads = ST->hasIsaImplementsSampleLocationMessagePreloads();
    /* With sample-location preloads the unit samples a varying texture
     * only at a state an earlier message stored: a read that stores is
     * split, its load sampling per sample at the coverage register. */
    if (Preloads && !Retrieves) {
        Plan = { KMOD_sample, KMOD_store, true };
        return false;
    }
    if (!ST->hasHwIssueKq6_1157())
        return true;
    /* With the kq6_1157 issue the read must reach every end of the shader. */
    MachineFunction &MF = *const_cast<MachineBasicBlock *>(VT.getParent())->getParent();
    if (!DomTree) {
        DomTree = std::make_unique<MachineDominatorTree>();
        DomTree->calculate(MF);
    }
    for (MachineBasicBlock &End : MF)
        if (End.succ_empty() && !DomTree->dominates(VT.getParent(), &End)) {
            /* The state the read would have reused stays in use: a load
             * that retrieves it (at the coverage register, whose value
             * places no sample once retrieving), or a centre load that
             * keeps the read's own mode. */
            if (Preloads)
                Plan = { 0, KMOD_retrieve, true };
            else
                Plan = { KMOD_center, Retrieves ? unsigned(KMOD_retrieve) : unsigned(KMOD_store), false };
            return false;
        }
    return true;
}

void KestrinUpdateMode::splitVaryingTextures(MachineBasicBlock &MBB)
{
    SmallVector<MachineInstr *, 3> Split;
    MachineFunction &MF = *MBB.getParent();
    for (MachineInstr &VT : MBB) {
        if (!kestrinp_is_message(VT, kestrinp_varying_texture_message))
            continue;
        const int Slot0 = kestrinp_source(VT, 0), Slot1 = kestrinp_source(VT, 1);
        if (Slot0 < 0 || Slot1 < 0 || !VT.getOperand(unsigned(Slot0)).isImm() || !VT.getOperand(unsigned(Slot1)).isImm())
            continue;
        const SmallVector<unsigned, 7> List =
            kestrinModifierListIds(VT.getOperand(VT.getNumExplicitOperands() - 1).getImm());
        TextureSplit Plan;
        if (keepsVaryingTexture(VT, List, Plan))
            continue;
        const int64_t S0 = VT.getOperand(unsigned(Slot0)).getImm(), S1 = VT.getOperand(unsigned(Slot1)).getImm();
        const Register Coord = MRI->createVirtualRegister(&Kestrin::GP64RegsRegClass);
        /* The load: the varying's first two components as floats. */
        MachineInstrBuilder Load = BuildMI(MBB, VT, VT.getDebugLoc(), TII->get(Kestrin::ADD_LD_VAR_v2f32), Coord);
        Load.addImm(S0).addImm(0);
        if (Plan.AtCoverage) {
            /* A copy of the coverage register at the function's start
             * (the block's own live-in copies may come after the reads
             * rebuilt at its top, so none is reused). */
            MachineBasicBlock &Entry = MF.front();
            const Register At = MRI->createVirtualRegister(&Kestrin::GPRegsRegClass);
            BuildMI(Entry, Entry.getFirstNonPHI(), DebugLoc(), TII->get(TargetOpcode::COPY), At).addReg(SampleReg);
            if (!Entry.isLiveIn(SampleReg))
                Entry.addLiveIn(SampleReg);
            Load.addReg(At);
        } else
            Load.addImm(0);
        SmallVector<unsigned, 2> Ids;
        if (Plan.Location)
            Ids.push_back(Plan.Location);
        Ids.push_back(Plan.Update);
        Load.addImm(0).addImm(int64_t(kestrinModifierListOf(Ids)));
        /* It touches the state as the read did: the read's stores are the
         * load's stores, its retrieves the load's. */
        for (const MachineOperand &MO : VT.implicit_operands())
            if (MO.isReg() && MO.getReg() == Kestrin::HiddenReg)
                Load.add(MO);
        /* The 2D sample of the same image and sampler at those coordinates,
         * at the level the read's list says. */
        const bool Computed = std::find(List.begin(), List.end(), unsigned(KMOD_computed_lod)) != List.end();
        const bool Halves = ST->getRegisterInfo()->getRegSizeInBits(*MRI->getRegClass(VT.getOperand(0).getReg())) == 64;
        const unsigned Opcode = Computed ? (Halves ? Kestrin::ADD_TEXS_2D_LOD_v4f16 : Kestrin::ADD_TEXS_2D_LOD_v4f32)
                                         : (Halves ? Kestrin::ADD_TEXS_2D_NOLOD_v4f16 : Kestrin::ADD_TEXS_2D_NOLOD_v4f32);
        BuildMI(MBB, VT, VT.getDebugLoc(), TII->get(Opcode), VT.getOperand(0).getReg())
            .addReg(Coord, 0, Kestrin::subreg_0)
            .addImm(0)
            .addReg(Coord, 0, Kestrin::subreg_1)
            .addImm(0)
            .addImm(S1)
            .addImm(0)
            .addImm(S1)
            .addImm(0)
            .addImm(0);
        Split.push_back(&VT);
    }
    if (Split.empty())
        return;
    KestrinFunctionMetadata::getOrCreate(MF.getFunction(), 12);
    for (MachineInstr *VT : Split)
        VT->eraseFromParent();
}

bool KestrinUpdateMode::runOnMachineFunction(MachineFunction &MF)
{
    ST = &MF.getSubtarget<KestrinSubtarget>();
    TII = ST->getInstrInfo();
    MRI = &MF.getRegInfo();
    DomTree.reset();
    SampleReg = ST->getRegisterInfo()->getSpecialReg(KestrinRoleRasterizerCoverage);
    bool Changed = false;
    Preloads.clear();
    for (MachineBasicBlock &MBB : MF)
        Changed |= collectBlock(MBB);
    if (!Preloads.empty() &&
        !KestrinFunctionMetadata::create(MF.getFunction().getContext(), MF.getFunction())
             .setMessagePreloads(Preloads[0], Preloads.size() > 1 ? Preloads[1] : 0))
        MF.getFunction().getContext().diagnose(
            DiagnosticInfoUnsupported(MF.getFunction(), "the function's metadata could not be allocated"));
    return Changed;
}
