/* KestrinGlobalModifiers: an instruction whose only job is a source
 * modifier (a float negation or absolute value, or the widening of one
 * 16-bit half to 32 bits) disappears into its readers. Each reader is
 * changed to read the producer's source with the composed modifiers in its
 * own operand list, as far as the reader's fields can hold them and its
 * modifier set still encodes; otherwise nothing changes for that producer.
 *
 * A modifier word describes what a producer applies, or what a reader
 * applies to one source: a lane or swizzle code (bits 0-7), a widen code
 * (8-15), absolute value (16-23) and negation (24-31). */
#include <algorithm>
#include <iterator>

#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/CodeGen/MachineFunction.h>
#include <llvm/CodeGen/MachineRegisterInfo.h>
#include <llvm/CodeGen/TargetRegisterInfo.h>

#include "compiler/backend/late/zuno_backend_late.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/src/zuno_backend_target_priv.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_instr_info.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

char KestrinGlobalModifiers::ID;

namespace {

enum : unsigned {
    KGM_NONE = 0,
    KGM_H0 = 1,
    KGM_H1 = 2,
    KGM_H00 = 3,
    KGM_H01 = 4,
    KGM_H10 = 5,
    KGM_H11 = 6,
    KGM_FAIL = 0xFF,
};

/* What a field of the encoder's tables does, told by the modifiers it
 * holds. The widening of a 16-bit float has no field of its own: a lane
 * field means a different thing on each instruction (the half a 16-bit
 * operation reads, the half a conversion converts), so it never takes a
 * widening. */
enum kgm_role : uint8_t {
    KGM_ROLE_OTHER,
    KGM_ROLE_LANE,
    KGM_ROLE_SWIZZLE,
    KGM_ROLE_EXTEND,
    KGM_ROLE_NEG,
    KGM_ROLE_ABS,
};

/* {field role, modifier, code}, searched in order. */
struct kgm_row {
    uint8_t Role;
    uint16_t Modifier;
    uint8_t Code;
};

struct kgm_tables {
    uint16_t H0, H1, H00, H01, H10, H11, Zext, Sext;
    kgm_row Lane[6];
    kgm_row Widen[2];
    kgm_row Neg[1];
    kgm_row Abs[1];
};

const kgm_tables &kgm_get_tables()
{
    static const kgm_tables Tables = [] {
        kgm_tables T;
        T.H0 = KMOD_h0;
        T.H1 = KMOD_h1;
        T.H00 = uint16_t(kestrinFindModifier("h00"));
        T.H01 = uint16_t(kestrinFindModifier("h01"));
        T.H10 = uint16_t(kestrinFindModifier("h10"));
        T.H11 = uint16_t(kestrinFindModifier("h11"));
        T.Zext = uint16_t(kestrinFindModifier("zext"));
        T.Sext = uint16_t(kestrinFindModifier("sext"));
        const kgm_row Lane[6] = {
            { KGM_ROLE_LANE, T.H0, KGM_H0 },       { KGM_ROLE_LANE, T.H1, KGM_H1 },
            { KGM_ROLE_SWIZZLE, T.H00, KGM_H00 },  { KGM_ROLE_SWIZZLE, T.H01, KGM_H01 },
            { KGM_ROLE_SWIZZLE, T.H10, KGM_H10 },  { KGM_ROLE_SWIZZLE, T.H11, KGM_H11 },
        };
        std::copy(std::begin(Lane), std::end(Lane), T.Lane);
        T.Widen[0] = { KGM_ROLE_EXTEND, T.Zext, 2 };
        T.Widen[1] = { KGM_ROLE_EXTEND, T.Sext, 3 };
        T.Neg[0] = { KGM_ROLE_NEG, KMOD_neg, 1 };
        T.Abs[0] = { KGM_ROLE_ABS, KMOD_abs, 1 };
        return T;
    }();
    return Tables;
}

bool kgm_desc_holds(const KestrinFieldDesc &D, uint16_t Modifier)
{
    return Modifier && D.findValue(Modifier) != uint32_t(D.FirstValue) + D.ValueCount;
}

unsigned kgm_role_of(uint32_t Desc)
{
    const KestrinFieldDesc *D = kestrinFieldDescAt(Desc);
    if (!D || D->Kind != 0)
        return KGM_ROLE_OTHER;
    const kgm_tables &T = kgm_get_tables();
    if (kgm_desc_holds(*D, T.H00) || kgm_desc_holds(*D, T.H11))
        return KGM_ROLE_SWIZZLE;
    if (kgm_desc_holds(*D, T.H0) || kgm_desc_holds(*D, T.H1))
        return KGM_ROLE_LANE;
    if (kgm_desc_holds(*D, T.Zext) || kgm_desc_holds(*D, T.Sext))
        return KGM_ROLE_EXTEND;
    if (kgm_desc_holds(*D, KMOD_neg))
        return KGM_ROLE_NEG;
    if (kgm_desc_holds(*D, KMOD_abs))
        return KGM_ROLE_ABS;
    return KGM_ROLE_OTHER;
}

/* The code of the first row of `Rows` for (role, modifier), or -1. */
int kgm_code(ArrayRef<kgm_row> Rows, unsigned Role, unsigned Modifier)
{
    for (const kgm_row &R : Rows)
        if (R.Role == Role && R.Modifier == Modifier)
            return R.Code;
    return -1;
}

/* Lane or swizzle of a producer (rows) composed with the reader's
 * (columns). */
const uint8_t kgm_lane_compose[6][7] = {
    /* h0  */ { KGM_H0, KGM_FAIL, KGM_FAIL, KGM_FAIL, KGM_H0, KGM_FAIL, KGM_FAIL },
    /* h1  */ { KGM_H1, KGM_FAIL, KGM_FAIL, KGM_FAIL, KGM_H1, KGM_FAIL, KGM_FAIL },
    /* h00 */ { KGM_H00, KGM_H0, KGM_H0, KGM_H00, KGM_H00, KGM_H00, KGM_H00 },
    /* h01 */ { KGM_H01, KGM_H0, KGM_H1, KGM_H00, KGM_H01, KGM_H10, KGM_H11 },
    /* h10 */ { KGM_H10, KGM_H1, KGM_H0, KGM_H11, KGM_H10, KGM_H01, KGM_H00 },
    /* h11 */ { KGM_H11, KGM_H1, KGM_H1, KGM_H11, KGM_H11, KGM_H11, KGM_H11 },
};

bool kgm_list_empty(uint64_t List) { return ((List >> 4) & 15) == 0; }

uint64_t kgm_slot_list(const MachineInstr &MI, unsigned Slot)
{
    const MachineOperand *MO = kestrinSlotOperand(MI, Slot);
    return MO && MO->isImm() ? uint64_t(MO->getImm()) : 0;
}

/* The modifier the list of the first source holds for a descriptor, as a
 * lane code. */
unsigned kgm_source_lane(const MachineInstr &MI, uint32_t Desc)
{
    const kgm_tables &T = kgm_get_tables();
    const unsigned M = kestrinFieldModifierOf(kgm_slot_list(MI, 9), Desc);
    if (!M)
        return KGM_NONE;
    if (M == T.H0)
        return KGM_H0;
    if (M == T.H00)
        return KGM_H00;
    if (M == T.H01)
        return KGM_H01;
    if (M == T.H10)
        return KGM_H10;
    if (M == T.H11)
        return KGM_H11;
    return KGM_H1;
}

uint16_t kgm_default_modifier(uint32_t Desc)
{
    const KestrinFieldDesc *D = kestrinFieldDescAt(Desc);
    return D ? kestrinOpcodeFieldLookup(*D).Modifier : 0;
}

/* A list with the descriptor's modifier replaced by `Modifier`, appended,
 * or (for 0) removed; false when the list is full. The low four bits (the
 * special-destination code of slot 15) stay. */
bool kgm_set_field(uint64_t &List, uint32_t Desc, unsigned Modifier)
{
    SmallVector<unsigned, 7> Ids = kestrinModifierListIds(List);
    const unsigned Old = kestrinFieldModifierOf(List, Desc);
    auto It = Old ? std::find(Ids.begin(), Ids.end(), Old) : Ids.end();
    if (!Modifier) {
        if (It == Ids.end())
            return true;
        *It = Ids.back();
        Ids.pop_back();
    } else if (It != Ids.end()) {
        *It = Modifier;
    } else {
        if (Ids.size() == 7)
            return false;
        Ids.push_back(Modifier);
    }
    List = kestrinModifierListOf(Ids) | (List & 15);
    return true;
}

void kgm_remove(uint64_t &List, unsigned Modifier)
{
    SmallVector<unsigned, 7> Ids = kestrinModifierListIds(List);
    auto It = std::find(Ids.begin(), Ids.end(), Modifier);
    if (It == Ids.end())
        return;
    *It = Ids.back();
    Ids.pop_back();
    List = kestrinModifierListOf(Ids) | (List & 15);
}

} // namespace

/* ---- Modifier words ----------------------------------------------------- */

KestrinModifierWord KestrinModifierWord::unpack(uint32_t Word)
{
    return { Word & 0xFF, (Word >> 8) & 0xFF, (Word >> 16) & 0xFF, (Word >> 24) & 0xFF };
}

uint32_t KestrinModifierWord::pack() const { return Lane | Widen << 8 | Abs << 16 | Neg << 24; }

unsigned llvm::kestrinSlotOfOperand(const MCInstrDesc &Desc, int N)
{
    if (N < 0 || unsigned(N) >= Desc.getNumOperands())
        return 0;
    for (unsigned Slot = 1; Slot <= 15; ++Slot)
        if (kestrinFindOperandSlotIndex(Desc, Slot) == unsigned(N))
            return Slot;
    return 16;
}

uint32_t llvm::kestrinProducerModifiers(const MachineInstr &MI)
{
    KestrinModifierWord W;
    bool Converts = true;
    switch (MI.getOpcode()) {
    case Kestrin::FMA_FABS_f32:
        W.Abs = 1;
        Converts = false;
        break;
    case Kestrin::FMA_FNEG_f32:
        W.Neg = 1;
        Converts = false;
        break;
    case Kestrin::FMA_F16_TO_F32:
        W.Widen = 1;
        break;
    case Kestrin::FMA_U16_TO_U32:
        W.Widen = 2;
        break;
    case Kestrin::FMA_S16_TO_S32:
        W.Widen = 3;
        break;
    default:
        return KestrinModifierWord::Undescribed;
    }
    /* A modifier of the producer's own result, or one on its source that
     * the word does not carry, would be lost. */
    if (!kgm_list_empty(kgm_slot_list(MI, 15)))
        return KestrinModifierWord::Undescribed;
    const uint64_t Source = kgm_slot_list(MI, 9);
    if (!Converts) {
        /* A float sign operation over a negated or absolute source (an
         * earlier fold's) is still one: -(-x) is x, |-x| and |x| are |x|,
         * -|x| keeps both. */
        KestrinOpcodeFieldCursor C;
        kestrinOpcodeFieldsInit(C, MI.getOpcode(), 9);
        for (unsigned Id : kestrinModifierListIds(Source))
            if ((Id != KMOD_neg && Id != KMOD_abs) || kestrinOpcodeFieldFind(C, uint16_t(Id)) == kestrinFieldDescNone())
                return KestrinModifierWord::Undescribed;
        const unsigned SrcIndex = kestrinFindOperandSlotIndex(MI.getDesc(), 3);
        const uint32_t SWord = kestrinOperandModifiers(MI, SrcIndex);
        if (SWord == KestrinModifierWord::Undescribed)
            return kgm_list_empty(Source) ? W.pack() : KestrinModifierWord::Undescribed;
        const KestrinModifierWord S = KestrinModifierWord::unpack(SWord);
        if (S.Lane || S.Widen)
            return KestrinModifierWord::Undescribed;
        if (W.Neg) {
            W.Abs = S.Abs;
            W.Neg = S.Neg ? 0 : 1;
        }
        return W.pack();
    }
    /* The conversion's own lane field: the one holding "h0". */
    KestrinOpcodeFieldCursor C;
    kestrinOpcodeFieldsInit(C, MI.getOpcode(), 9);
    const uint32_t LaneField = kestrinOpcodeFieldFind(C, KMOD_h0);
    const unsigned Lane = kestrinFieldModifierOf(Source, LaneField);
    for (unsigned Id : kestrinModifierListIds(Source))
        if (Id != Lane)
            return KestrinModifierWord::Undescribed;
    W.Lane = kgm_source_lane(MI, LaneField);
    return W.pack();
}

uint32_t llvm::kestrinOperandModifiers(const MachineInstr &MI, unsigned N)
{
    const unsigned Slot = kestrinSlotOfOperand(MI.getDesc(), int(N));
    unsigned ModSlot;
    if (Slot >= 3 && Slot <= 8)
        ModSlot = Slot + 6;
    else if (Slot == 1)
        ModSlot = 15;
    else
        return KestrinModifierWord::Undescribed;
    const MachineOperand *MO = kestrinSlotOperand(MI, ModSlot);
    if (!MO || !MO->isImm())
        return KestrinModifierWord::Undescribed;
    const uint64_t List = uint64_t(MO->getImm());

    const kgm_tables &T = kgm_get_tables();
    KestrinModifierWord W;
    KestrinOpcodeFieldCursor C;
    kestrinOpcodeFieldsInit(C, MI.getOpcode(), ModSlot);
    for (uint32_t i = kestrinOpcodeAltFieldBegin(C), e = kestrinOpcodeAltFieldEnd(C); i != e; ++i) {
        const kestrin_isa_modifier_placement *P = kestrinModifierPlacementAt(i);
        if (!P)
            continue;
        const uint16_t Default = kgm_default_modifier(P->Desc);
        const unsigned InEffect = kestrinModifierListHas(List, P->Modifier) ? P->Modifier : Default;
        if (InEffect != P->Modifier)
            continue;
        const unsigned Role = kgm_role_of(P->Desc);
        int Code;
        if ((Code = kgm_code(T.Lane, Role, P->Modifier)) >= 0 && (W.Lane == KGM_NONE || P->Modifier != Default))
            W.Lane = unsigned(Code);
        if ((Code = kgm_code(T.Widen, Role, P->Modifier)) >= 0)
            W.Widen = unsigned(Code);
        if ((Code = kgm_code(T.Abs, Role, P->Modifier)) >= 0)
            W.Abs = unsigned(Code);
        if ((Code = kgm_code(T.Neg, Role, P->Modifier)) >= 0)
            W.Neg = unsigned(Code);
    }
    return W.pack();
}

bool llvm::kestrinComposeModifiers(uint32_t Producer, uint32_t Reader, uint32_t &Composed, bool &CancelNeg)
{
    const KestrinModifierWord P = KestrinModifierWord::unpack(Producer), U = KestrinModifierWord::unpack(Reader);
    KestrinModifierWord C;
    CancelNeg = false;
    if (P.Lane > KGM_H11 || U.Lane > KGM_H11)
        return false;
    C.Lane = P.Lane == KGM_NONE ? U.Lane : kgm_lane_compose[P.Lane - 1][U.Lane];
    if (C.Lane == KGM_FAIL)
        return false;
    if (P.Widen) {
        if (U.Widen)
            return false;
        if (P.Lane != KGM_NONE) {
            if (U.Lane != KGM_NONE && U.Lane != KGM_H01)
                return false;
            C.Lane = P.Lane;
        }
        C.Widen = P.Widen;
    } else {
        C.Widen = U.Widen;
    }
    /* A 32-bit float negation or absolute value touches the sign bit of
     * the high half only: a reader taking a half or a 16-bit view of the
     * result sees something else. */
    if ((P.Abs || P.Neg) && (U.Lane != KGM_NONE || U.Widen))
        return false;
    if (P.Abs) {
        /* The reader's absolute value swallows the producer's sign. */
        C.Abs = 1;
        C.Neg = U.Abs ? U.Neg : P.Neg ^ U.Neg;
        CancelNeg = U.Neg && !C.Neg;
    } else if (P.Neg) {
        if (U.Abs)
            return false;
        C.Neg = U.Neg ? 0 : 1;
        CancelNeg = U.Neg != 0;
    } else {
        C.Abs = U.Abs;
        C.Neg = U.Neg;
    }
    Composed = C.pack();
    return true;
}

/* ---- The pass ----------------------------------------------------------- */

KestrinGlobalModifiers::KestrinGlobalModifiers() : MachineFunctionPass(ID) {}

MachineFunctionPass *llvm::createKestrinGlobalModifiersPass() { return new KestrinGlobalModifiers(); }

void KestrinGlobalModifiers::getAnalysisUsage(AnalysisUsage &AU) const
{
    AU.setPreservesCFG();
    MachineFunctionPass::getAnalysisUsage(AU);
}

namespace {

/* An operation on two half lanes, whose "abs" and "neg" act on both. */
bool kgm_reads_half_lanes(unsigned Opcode)
{
    const kestrin_isa_row *Row = kestrinGetOpcodeEncodingInfo(Opcode);
    if (!Row)
        return false;
    switch (Row->Semantics) {
    case KS_FADD_V2F16:
    case KS_FMUL_V2F16:
    case KS_FMA_V2F16:
    case KS_FMIN_V2F16:
    case KS_FMAX_V2F16:
    case KS_FCMP_V2F16:
    case KS_FABS_V2F16:
        return true;
    default:
        return false;
    }
}

struct kgm_rewrite {
    uint64_t List;
    unsigned Position;
    MachineInstr *Reader;
};

} // namespace

bool KestrinGlobalModifiers::propagateFrom(MachineInstr &P)
{
    const uint32_t PWord = kestrinProducerModifiers(P);
    if (PWord == KestrinModifierWord::Undescribed)
        return false;
    const MachineOperand &Def = P.getOperand(0);
    const unsigned SrcIndex = kestrinFindOperandSlotIndex(P.getDesc(), 3);
    if (!Def.isReg() || !Def.getReg().isVirtual() || SrcIndex >= P.getNumOperands())
        return false;
    const MachineOperand &Src = P.getOperand(SrcIndex);
    if (!Src.isReg() || !Src.getReg().isVirtual())
        return false;
    const Register R = Def.getReg(), S = Src.getReg();
    const unsigned SrcSub = Src.getSubReg();
    const TargetRegisterInfo &TRI = *RegInfo->getTargetRegisterInfo();
    if (!SrcSub && !TRI.getCommonSubClass(RegInfo->getRegClass(S), RegInfo->getRegClass(R)))
        return false;

    const KestrinSubtarget &ST = P.getMF()->getSubtarget<KestrinSubtarget>();
    KestrinMachineFunctionInfo &FI = kestrinFunctionInfo(*P.getMF());
    const kgm_tables &T = kgm_get_tables();
    const KestrinModifierWord PFields = KestrinModifierWord::unpack(PWord);
    SmallVector<kgm_rewrite, 4> Plan;
    SmallPtrSet<MachineInstr *, 8> Seen;
    for (MachineInstr &U : RegInfo->use_nodbg_instructions(R)) {
        if (!Seen.insert(&U).second)
            continue;
        /* Only a hardware instruction's own fields hold what a fold
         * writes; the expansions of pseudos would not carry it. */
        if (!kestrinHasEncodingRow(U.getOpcode()) || kestrinLoweringKind(U.getOpcode()) != 0)
            continue;
        /* The 32-bit sign operations touch the high lane's sign only: a
         * reader of two half lanes would take them on both lanes. */
        if ((PFields.Abs || PFields.Neg) && kgm_reads_half_lanes(U.getOpcode()))
            return false;
        const KestrinInstrExtra *Extra = FI.findInstrExtra(U);
        if (!Extra || !Extra->UnitClassValid)
            kestrinSelectAlternateOpcode(U, ST);
        KestrinModifierSet Set;
        Set.init(U);
        const size_t PlanStart = Plan.size();
        for (KestrinOperandSlotIterator It(U.getDesc(), 6); !It.done(); It.next()) {
            const unsigned N = It.OperandIndex;
            if (It.Slot < 3 || It.Slot > 8 || N >= U.getNumOperands())
                continue;
            MachineOperand &MO = U.getOperand(N);
            if (!MO.isReg() || MO.getReg() != R || MO.isDef())
                continue;
            if (MO.getSubReg())
                return false;
            const uint32_t UWord = kestrinOperandModifiers(U, N);
            if (UWord == KestrinModifierWord::Undescribed)
                return false;
            uint32_t CWord;
            bool CancelNeg;
            if (!kestrinComposeModifiers(PWord, UWord, CWord, CancelNeg))
                return false;
            const KestrinModifierWord C = KestrinModifierWord::unpack(CWord);
            if (C.Lane == KGM_H1 && ST.hasHwIssueKq2_753() && kestrinIsOpcodeGroupB(U.getOpcode()) &&
                kestrinBranchZConditionIsDirect(U))
                return false;

            const unsigned ModSlot = It.Slot + 6;
            KestrinOpcodeFieldCursor Cursor;
            kestrinOpcodeFieldsInit(Cursor, U.getOpcode(), ModSlot);
            /* Field descriptor -> modifier the composed word asks for. */
            SmallVector<std::pair<uint32_t, unsigned>, 4> Map;
            auto Place = [&](ArrayRef<kgm_row> Rows, unsigned Code) {
                for (const kgm_row &Row : Rows) {
                    if (Row.Code != Code)
                        continue;
                    const uint32_t Desc = kestrinOpcodeFieldFind(Cursor, Row.Modifier);
                    if (Desc == kestrinFieldDescNone() || kgm_role_of(Desc) != Row.Role)
                        continue;
                    for (const auto &E : Map)
                        if (E.first == Desc)
                            return true;
                    Map.push_back({ Desc, Row.Modifier });
                    return true;
                }
                return false;
            };
            if ((C.Lane && !Place(T.Lane, C.Lane)) || (C.Widen && !Place(T.Widen, C.Widen)) ||
                (C.Abs && !Place(T.Abs, 1)) || (C.Neg && !Place(T.Neg, 1)))
                return false;

            uint64_t List = Set.Slot[ModSlot - 9];
            for (uint32_t i = kestrinOpcodeFieldBegin(Cursor), e = kestrinOpcodeFieldEnd(Cursor); i != e; ++i) {
                const kestrin_isa_field_placement *FP = kestrinFieldPlacementAt(i);
                if (!FP)
                    continue;
                for (const auto &E : Map) {
                    if (E.first != FP->Desc)
                        continue;
                    const unsigned M = E.second == kgm_default_modifier(FP->Desc) ? 0 : E.second;
                    if (!kgm_set_field(List, FP->Desc, M))
                        return false;
                }
            }
            if (CancelNeg)
                kgm_remove(List, KMOD_neg);
            Set.Slot[ModSlot - 9] = List;
            Plan.push_back({ List, N, &U });
        }
        if (Plan.size() != PlanStart && Set.encode() == 2)
            return false;
    }
    if (Plan.empty())
        return false;

    if (!SrcSub)
        RegInfo->constrainRegClass(S, RegInfo->getRegClass(R));
    for (const kgm_rewrite &W : Plan) {
        MachineInstr &U = *W.Reader;
        MachineOperand &MO = U.getOperand(W.Position);
        MO.setReg(S);
        MO.setSubReg(SrcSub);
        MO.setIsKill(false);
        const unsigned ModSlot = kestrinSlotOfOperand(U.getDesc(), int(W.Position)) + 6;
        kestrinSlotOperand(U, ModSlot)->setImm(int64_t(W.List));
    }
    /* An FMA reader may still move to the ADD unit: only while that
     * unit's form keeps every modifier it now carries. */
    for (const kgm_rewrite &W : Plan)
        if (const KestrinInstrExtra *Extra = FI.findInstrExtra(*W.Reader))
            if (Extra->PendingOpcode >= 0 && !kestrinModifiersFitLoweringTarget(*W.Reader))
                FI.instrExtra(*W.Reader).PendingOpcode = -1;
    return RegInfo->use_nodbg_empty(R);
}

bool KestrinGlobalModifiers::runOnMachineFunction(MachineFunction &MF)
{
    if (!kestrinBackendOptions().GlobalMods)
        return false;
    RegInfo = &MF.getRegInfo();
    if (!RegInfo->isSSA())
        return false;
    bool Changed = false;

    /* A copy of a producer's only value: its readers read the producer. */
    for (MachineBasicBlock &MBB : MF)
        for (auto It = MBB.begin(); It != MBB.end();) {
            MachineInstr &MI = *It++;
            if (!MI.isCopy() || MI.getOperand(1).getSubReg() || MI.getOperand(0).getSubReg())
                continue;
            const Register Dst = MI.getOperand(0).getReg(), Src = MI.getOperand(1).getReg();
            if (!Dst.isVirtual() || !Src.isVirtual() || !RegInfo->hasOneNonDBGUse(Src))
                continue;
            const MachineInstr *Def = RegInfo->getUniqueVRegDef(Src);
            if (!Def || kestrinProducerModifiers(*Def) == KestrinModifierWord::Undescribed)
                continue;
            if (!RegInfo->constrainRegClass(Src, RegInfo->getRegClass(Dst)))
                continue;
            MI.eraseFromParent();
            RegInfo->replaceRegWith(Dst, Src);
            Changed = true;
        }

    const KestrinSubtarget &ST = MF.getSubtarget<KestrinSubtarget>();
    KestrinMachineFunctionInfo &FI = kestrinFunctionInfo(MF);
    for (MachineBasicBlock &MBB : MF)
        for (auto It = MBB.begin(); It != MBB.end();) {
            MachineInstr &MI = *It++;
            const KestrinInstrExtra *Extra = FI.findInstrExtra(MI);
            if (kestrinHasEncodingRow(MI.getOpcode()) && (!Extra || !Extra->UnitClassValid))
                kestrinSelectAlternateOpcode(MI, ST);
            if (propagateFrom(MI)) {
                MI.eraseFromParent();
                Changed = true;
            }
        }
    return Changed;
}
