/*
 * Encodes one instruction clause of up to eight tuples, each with an FMA and an ADD operation,
 * into 128-bit quadwords. After prepare has matched operands to slots and gathered register
 * accesses, encode builds the register blocks, gives constants their slots, writes source
 * selectors, finishes the operation words and lays out the bits. These steps share the per-tuple
 * words and the constant list, and later ones read what earlier ones wrote, so their order is
 * fixed. The encoder's steps return true when they fail. Values still unknown at the end leave as
 * fixups.
 */
#include "compiler/backend/mc/src/zuno_backend_clause_encoder.h"

#include <string.h>

#include <algorithm>

#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCExpr.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/Support/Debug.h>
#include <llvm/Support/EndianStream.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/mc/zuno_backend_code_emitter.h"
#include "compiler/backend/mc/zuno_backend_fixups.h"
#include "compiler/backend/mc/zuno_backend_modifiers.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_target.h"
#include "compiler/backend/zuno_backend.h"

using namespace llvm;

namespace {

/* Where the low 75 bits of tuple i start, and where its 30-bit second part
 * starts for the split tuples 2 and 5 (0 otherwise). */
constexpr uint32_t kestrinp_tuple_bit[8] = { 8, 136, 211, 264, 392, 467, 520, 648 };
// Tuple 2 has 45 bits from 211 up to the end of quadword 1 at 255 and its other 30 from 339, right
// behind tuple 3, which covers 264 to 338. Tuple 5 is cut the same way around tuple 6.
constexpr uint32_t kestrinp_tuple_split[8] = { 0, 0, 339, 0, 0, 595, 0, 0 };
/* The 64-bit word where each tuple starts. */
constexpr uint32_t kestrinp_tuple_word[8] = { 0, 2, 3, 4, 6, 7, 8, 10 };

/* The bit of tuple i's top 3 bits in a clause of n tuples. */
uint32_t kestrinp_top_bit(unsigned i, unsigned n)
{
    // A position at the start of a quadword lies in the low bits of its tag byte, as 128 and 256
    // do; others, such as 381, fill the end of a quadword. In a five-tuple clause tuples 2 and 3
    // put theirs side by side at 256 and 259. These places must stay clear of the tag values
    // layout writes, because the bits are combined with OR.
    switch (i) {
    case 0: return 0;
    case 1: return n == 2 ? 253 : 128;
    case 2: return n == 5 ? 256 : 381;
    case 3: return n == 5 ? 259 : 378;
    case 4: return 384;
    case 5: return n == 8 ? 512 : 637;
    case 6: return n == 8 ? 515 : 634;
    default: return 640;
    }
}

/* FAU-RAM index of a tuple reading the constant of ECN k. */
bool kestrinp_fau_of_ecn(uint32_t k, uint32_t &Value)
{
    static const uint32_t values[6] = { 0x40, 0x50, 0x60, 0x70, 0x20, 0x30 };
    // A number past the table has no index. The caller makes that an error only for a constant
    // some operand reads, so padding may have a high number.
    if (k >= 6)
        return false;
    Value = values[k];
    return true;
}

/* Tag code of constant quadword q (1 to 8) whose first constant has ECN k. */
uint32_t kestrinp_constant_tag(uint32_t q, uint32_t k)
{
    // The tag depends on where the quadword stands and on how many constants came before it. In
    // quadword 3, ECN 0 gives 2 and any other number 3, so ECN has to be final before the tags are
    // written.
    switch (q) {
    case 1: return 0;
    case 2: return 1;
    case 3: return k == 0 ? 2 : 3;
    case 4: return k == 1 ? 4 : 5;
    case 5: return k == 0 ? 6 : k == 1 ? 7 : 8;
    case 6:
    case 8: return k == 2 ? 10 : k == 3 ? 11 : 9;
    case 7: return k == 4 ? 13 : k == 5 ? 14 : 12;
    default: return 0;
    }
}

/* Parts counted low 0, high 1, whole 2. */
unsigned kestrinp_part_code(uint32_t Part)
{
    return Part == 2 ? 0 : Part == 4 ? 1 : 2;
}

/* Whether two accesses' parts overlap. */
bool kestrinp_parts_overlap(uint32_t A, uint32_t B)
{
    return A == 1 || B == 1 || A == B;
}

void kestrinp_binary(raw_ostream &OS, uint64_t V, unsigned Digits)
{
    for (unsigned i = Digits; i-- > 0;)
        OS << ((V >> i) & 1 ? '1' : '0');
}

// Looks through one KestrinMCExpr at most and gives null for anything but a bare symbol, so a
// symbol plus an offset is not treated as a special name. WordSelect is 0 when there is no
// wrapper.
const MCSymbolRefExpr *kestrinp_symbol_of(const MCExpr *E, unsigned &WordSelect)
{
    WordSelect = 0;
    if (const auto *k = dyn_cast<KestrinMCExpr>(E)) {
        WordSelect = k->getWordSelect();
        E = k->getInner();
    }
    return dyn_cast<MCSymbolRefExpr>(E);
}

} // namespace

/* ---- Values and constants ------------------------------------------------- */

bool KestrinEncodedValue::isPCRel() const
{
    const auto *e = Kind == Expression ? dyn_cast<KestrinMCExpr>(Expr) : nullptr;
    return e && e->isPCRel();
}

// Tuples carry the lowest four bits of the constant they read, so two literals that agree above
// them can share a slot: 0x1237 and 0x1234 both compare as 0x1230. Expressions come back
// unchanged.
KestrinEncodedValue KestrinEncodedValue::withoutLowBits() const
{
    KestrinEncodedValue v = *this;
    if (Kind == Literal)
        v.Bits &= ~uint64_t(15);
    return v;
}

uint64_t KestrinEncodedValue::lowBits() const
{
    if (Kind == Literal)
        return Bits & 15;
    int64_t c;
    if (const auto *k = dyn_cast<KestrinMCExpr>(Expr))
        return k->getConstant(c) ? uint64_t(c) & 15 : 0;
    if (const auto *m = dyn_cast<MCConstantExpr>(Expr))
        return uint64_t(m->getValue()) & 15;
    return 0;
}

bool KestrinEncodedValue::equals(const KestrinEncodedValue &A, const KestrinEncodedValue &B)
{
    if (&A == &B)
        return true;
    // A literal never equals an expression, even one of the same number. collectConstants
    // therefore folds expressions with a known value into literals before anything is compared.
    if (A.Kind != B.Kind)
        return false;
    return A.Kind == Literal ? A.Bits == B.Bits : kestrinExprTreesEqual(A.Expr, B.Expr);
}

unsigned KestrinEncodedValue::relocKind() const
{
    const auto *e = Kind == Expression ? dyn_cast<KestrinMCExpr>(Expr) : nullptr;
    return e ? e->getRelocKind() : 0;
}

// Relocation kind 2 marks the value as PC-relative. A literal has to become an expression first,
// since a literal cannot hold the mark, and its bits move into that expression.
void KestrinEncodedValue::makePCRelative(MCContext &Ctx)
{
    if (isPCRel())
        return;
    if (Kind == Literal) {
        Expr = KestrinMCExpr::create(MCConstantExpr::create(int64_t(Bits), Ctx), 0, 2, Ctx);
        Kind = Expression;
        Bits = 0;
    } else if (const auto *e = dyn_cast<KestrinMCExpr>(Expr)) {
        Expr = e->withPCRelLow(Ctx);
    } else {
        Expr = KestrinMCExpr::create(Expr, 0, 2, Ctx);
    }
}

void KestrinEncodedValue::print(raw_ostream &OS) const
{
    if (Kind == Literal) {
        OS << Bits;
        return;
    }
    if (isPCRel())
        OS << "pcrel:";
    Expr->print(OS, nullptr);
}

bool KestrinClauseConstant::isZero() const
{
    return Lo.Kind == KestrinEncodedValue::Literal && Lo.Bits == 0 &&
           (!IsPair || (Hi.Kind == KestrinEncodedValue::Literal && Hi.Bits == 0));
}

// 0 means no PC-relative part, 1 one whole address, 2 only the high half and 3 two halves that do
// not form one address. A pair with only its low half PC-relative also answers 0, so orient has to
// run first; it moves that half up and makes it mode 2.
unsigned KestrinClauseConstant::pcRelMode() const
{
    if (!IsPair)
        return Lo.isPCRel() ? 1 : 0;
    if (!Hi.isPCRel())
        return 0;
    if (!Lo.isPCRel())
        return 2;
    return isPCRel64() ? 1 : 3;
}

// The use lists move with the values; otherwise operands would select the half that now holds the
// other constant.
bool KestrinClauseConstant::pcRelToHigh()
{
    if (!IsPair || !Lo.isPCRel() || Hi.isPCRel())
        return false;
    std::swap(Lo, Hi);
    std::swap(LoUses, HiUses);
    return true;
}

void KestrinClauseConstant::makePCRelative(MCContext &Ctx)
{
    if (IsPair)
        Hi.makePCRelative(Ctx);
    Lo.makePCRelative(Ctx);
}

unsigned KestrinClauseConstant::topBits() const
{
    // Yields bits 60 to 63 of the constant as one 64-bit number. In a pair these are bits 28 to 31
    // of the high word, so a high word of 0x50000000 gives 5.
    return unsigned((IsPair ? Hi.literalBits() >> 28 : Lo.literalBits() >> 60) & 15);
}

// Takes over the uses of an equal constant; the caller has to compare the values first, as a
// mismatch is not detected here. For two pairs the halves may match in order or crosswise, and a
// crosswise match has to exchange the use lists. The comparison of this constant's low half
// ignores the bottom four bits, that of its high half does not.
void KestrinClauseConstant::merge(const KestrinClauseConstant &Other)
{
    if (!IsPair) {
        LoUses.append(Other.LoUses.begin(), Other.LoUses.end());
        return;
    }
    if (!Other.IsPair) {
        auto &to = KestrinEncodedValue::equals(Other.Lo, Hi) ? HiUses : LoUses;
        to.append(Other.LoUses.begin(), Other.LoUses.end());
        return;
    }
    const bool inOrder = KestrinEncodedValue::equals(Lo.withoutLowBits(), Other.Lo.withoutLowBits()) &&
                         KestrinEncodedValue::equals(Hi, Other.Hi);
    const bool crosswise = !inOrder && KestrinEncodedValue::equals(Lo.withoutLowBits(), Other.Hi.withoutLowBits()) &&
                           KestrinEncodedValue::equals(Hi, Other.Lo);
    if (crosswise) {
        LoUses.append(Other.HiUses.begin(), Other.HiUses.end());
        HiUses.append(Other.LoUses.begin(), Other.LoUses.end());
    } else {
        HiUses.append(Other.HiUses.begin(), Other.HiUses.end());
        LoUses.append(Other.LoUses.begin(), Other.LoUses.end());
    }
}

int KestrinClauseConstant::findUse(const KestrinOperandRef &Ref) const
{
    for (const KestrinConstantUse &u : HiUses)
        if (u.Ref == Ref)
            return 1;
    for (const KestrinConstantUse &u : LoUses)
        if (u.Ref == Ref)
            return 0;
    return -1;
}

static void kestrinp_print_uses(raw_ostream &OS, ArrayRef<KestrinConstantUse> Uses)
{
    OS << " [";
    for (size_t i = 0; i < Uses.size(); ++i) {
        const KestrinConstantUse &u = Uses[i];
        OS << (i ? ", " : "") << "(T:" << unsigned(u.Ref.Tuple) << " I:" << unsigned(u.Ref.Unit)
           << " O:" << unsigned(u.Ref.Operand) << " V: ";
        u.Value.print(OS);
        OS << ")";
    }
    OS << "]";
}

void KestrinClauseConstant::print(raw_ostream &OS) const
{
    if (IsPair) {
        Hi.print(OS);
        kestrinp_print_uses(OS, HiUses);
        OS << " : ";
    }
    Lo.print(OS);
    kestrinp_print_uses(OS, LoUses);
    OS << " ECN:" << ECN;
}

/* ---- The layout of a 32-bit clause's constants ---------------------------- */

unsigned KestrinClauseConstantLayout::allowedHalves(const KestrinEncodedValue &V) const
{
    // Bit 0 and bit 1 of the result stand for the two halves, and a value may go where its bit is
    // set. Literals and plain expressions get 3, either half.
    const auto *e = V.Kind == KestrinEncodedValue::Expression ? dyn_cast<KestrinMCExpr>(V.Expr) : nullptr;
    return e ? kestrinConstantHalves(e->getRelocKind(), e->getWordSelect(), Is32BitTarget) : 3;
}

// A low half is compared without its bottom four bits because the reading tuple supplies them; a
// high half has no such help and must match exactly. So 0x11 and 0x15 share an entry as low halves
// but need two as high halves. The entry keeps a pointer to C, which must outlive the layout.
uint8_t KestrinClauseConstantLayout::findOrAddEntry(const KestrinClauseConstant &C, uint32_t Half)
{
    for (const Entry &e : Entries)
        if (e.Half == Half && (Half ? KestrinEncodedValue::equals(e.Object->Lo, C.Lo)
                                    : KestrinEncodedValue::equals(e.Object->Lo.withoutLowBits(),
                                                                  C.Lo.withoutLowBits())))
            return e.Index;
    Entries.push_back({ &C, Half, uint8_t(Entries.size()) });
    return Entries.back().Index;
}

bool KestrinClauseConstantLayout::addConstant(const KestrinClauseConstant &C)
{
    return addValues(C, allowedHalves(C.Lo), static_cast<const KestrinClauseConstant *>(nullptr), 0,
                     [&](const KestrinClauseConstant &V, uint32_t H) {
                         return Item{ findOrAddEntry(V, H), reinterpret_cast<uintptr_t>(&V.LoUses) };
                     });
}

bool KestrinClauseConstantLayout::addPair(const KestrinClauseConstant &X, const KestrinClauseConstant &Y)
{
    return addValues(X, allowedHalves(X.Lo), &Y, allowedHalves(Y.Lo), [&](const KestrinClauseConstant &V, uint32_t H) {
        return Item{ findOrAddEntry(V, H), reinterpret_cast<uintptr_t>(&V.LoUses) };
    });
}

void KestrinClauseConstantLayout::solve()
{
    pack();
    Uses.assign(Slots.size(), {});
    /* A group hands its uses to the slot filled by the candidate that
     * placed it, through its option whose values that slot holds. */
    for (const Group &g : Groups) {
        const uint8_t by = PlacedBy[g.Id];
        if (by == None)
            continue;
        size_t s = 0;
        while (s < Slots.size() && Slots[s].LowBy != by && Slots[s].HighBy != by)
            ++s;
        if (s == Slots.size())
            continue;
        const Slot &slot = Slots[s];
        for (const Option &o : g.Options) {
            // An option counts as held only when every one of its items sits in the half it asked
            // for in this slot. The first such option hands over the uses and ends the search, so
            // a group's uses are not handed over twice.
            const bool held = std::all_of(o.Items.begin(), o.Items.end(), [&](const Item &i) {
                return (Entries[i.Entry].Half ? slot.High : slot.Low).Entry == i.Entry;
            });
            if (!held)
                continue;
            for (const Item &i : o.Items) {
                // Undoes the cast made in addConstant and addPair, so the constants they were
                // given must still exist unmoved.
                const auto &from = *reinterpret_cast<const SmallVectorImpl<KestrinConstantUse> *>(i.Reserved);
                auto &to = Entries[i.Entry].Half ? Uses[s].High : Uses[s].Low;
                to.append(from.begin(), from.end());
            }
            break;
        }
    }
}

// Returns true on success, unlike the encoder's own steps. A tuple's list may hold up to two
// values, and two must end up in the two halves of one slot. Tuples is emptied only after a
// successful layout; on failure the lists keep their constants.
bool llvm::kestrinLayoutClauseConstants(
    MutableArrayRef<SmallVector<std::unique_ptr<KestrinClauseConstant>, 2>> Tuples, bool Is32BitTarget,
    SmallVectorImpl<std::unique_ptr<KestrinClauseConstant>> &Out)
{
    KestrinClauseConstantLayout layout(Is32BitTarget);
    bool added = false;
    for (const auto &list : Tuples) {
        if (list.size() == 1)
            added = true, layout.addConstant(*list[0]);
        else if (list.size() == 2)
            added = true, layout.addPair(*list[0], *list[1]);
    }
    if (!added)
        return true;
    if (layout.Overflowed)
        return false;
    layout.solve();
    /* A pair whose values both need the same half has no option. */
    if (std::find(layout.PlacedBy.begin(), layout.PlacedBy.end(), KestrinHalfPacker::None) != layout.PlacedBy.end())
        return false;
    for (size_t s = 0; s < layout.Slots.size(); ++s) {
        auto pair = std::make_unique<KestrinClauseConstant>();
        pair->IsPair = 1;
        const KestrinClauseConstantLayout::Slot &slot = layout.Slots[s];
        // An empty half keeps its default value and gets no uses; groupConstants recognises it
        // that way when it looks for room for an address's other word.
        if (slot.Low.Entry != KestrinHalfPacker::None)
            pair->Lo = layout.Entries[slot.Low.Entry].Object->Lo;
        if (slot.High.Entry != KestrinHalfPacker::None)
            pair->Hi = layout.Entries[slot.High.Entry].Object->Lo;
        pair->LoUses = std::move(layout.Uses[s].Low);
        pair->HiUses = std::move(layout.Uses[s].High);
        Out.push_back(std::move(pair));
    }
    for (auto &list : Tuples)
        list.clear();
    return true;
}

// Builds a 78-bit tuple: FAU index in bits 0 to 7, register block in 8 to 34, FMA word in 35 to 57
// and ADD word in 58 to 77. The ADD word straddles the two results, with its low 6 bits in Low and
// the other 14 in High.
void KestrinTupleEncoding::pack(uint64_t &Low, uint64_t &High) const
{
    const uint64_t fma = Word[0] & 0x7FFFFF, add = Word[1] & 0xFFFFF;
    Low = uint64_t(FAU & 0xFF) | uint64_t(Block & 0x7FFFFFF) << 8 | fma << 35 | add << 58;
    High = add >> 6;
}

/* ---- The encoder ------------------------------------------------------------ */

KestrinClauseEncoder::KestrinClauseEncoder(const KestrinMCCodeEmitter &E, const KestrinMCClause &C,
                                           const MCSubtargetInfo &STI)
    : Emitter(E), Clause(C), STI(STI), Header(C.Header), Is64(C.is64()), NumTuples(unsigned(C.Tuples.size()))
{
    memset(Image, 0, sizeof(Image));
    for (int32_t &w : WordTuple)
        w = -1;
}

KestrinClauseEncoder::~KestrinClauseEncoder() = default;

const MCInstrDesc &KestrinClauseEncoder::desc(unsigned T, unsigned U) const
{
    return Emitter.instrInfo().get(inst(T, U).getOpcode());
}

SMLoc KestrinClauseEncoder::loc(unsigned T, unsigned U) const
{
    if (T >= Clause.Tuples.size())
        return SMLoc();
    const SMLoc l = Clause.Tuples[T].unitLoc(U);
    return l.isValid() ? l : inst(T, U).getLoc();
}

// Returning true lets a failing step end with return report(...), as true stands for failure in
// these steps.
bool KestrinClauseEncoder::report(SMLoc Loc, const Twine &Message)
{
    /* The context records the error whether or not it has a source manager,
     * so the compile fails; only the first message of a clause is given. */
    if (!Error)
        Emitter.context().reportError(Loc, Message);
    Error = true;
    return true;
}

unsigned KestrinClauseEncoder::slotOf(unsigned T, unsigned U, unsigned Operand) const
{
    // Two different answers mean no slot: 0 for an operand the instruction lacks, 16 for one that
    // no slot names. setSourceSelector refuses both, because it takes slots 3 to 8.
    if (Operand >= inst(T, U).getNumOperands())
        return 0;
    const unsigned s = Operand < 32 ? SlotOfOperand[T][U][Operand] : 0;
    return s ? s : 16;
}

unsigned KestrinClauseEncoder::operandOfSlot(unsigned T, unsigned U, unsigned Slot) const
{
    if (Slot == 0 || Slot >= 16 || OperandOfSlot[T][U][Slot] == 0xFF)
        return ~0u;
    return OperandOfSlot[T][U][Slot];
}

bool KestrinClauseEncoder::isSpecialReg(unsigned Reg) const
{
    return Reg == Kestrin::DN || Reg == Kestrin::RN || Reg == Kestrin::RN1;
}

bool KestrinClauseEncoder::isStaging(unsigned T, unsigned U, unsigned Operand) const
{
    // Bit 7 of the message word has to be set; bits 5 and 6 then give the unit of the staging
    // operand and bits 8 to 10 its operand index. A value of 0x1A0 names operand 1 of the ADD
    // unit.
    const uint16_t m = Messages[T];
    return (m & 0x80) && ((m >> 5) & 3) == U && ((m >> 8) & 7) == Operand;
}

// Checks the instructions and fills the operand tables, and must succeed before encode runs. A
// clause with more than eight tuples is refused at once, since the position tables of this file
// have eight entries.
bool KestrinClauseEncoder::prepare()
{
    if (NumTuples > 8) {
        return report(Clause.Inst.getLoc(), "Too many tuples in clause: " + Twine(NumTuples) + " (max 8)");
    }
    Accesses.resize(NumTuples);
    Tuples.resize(NumTuples);
    TupleConstant.assign(NumTuples, nullptr);
    Messages.resize(NumTuples);
    for (unsigned t = 0; t < NumTuples; ++t) {
        for (unsigned u = 0; u < 2; ++u) {
            const unsigned op = inst(t, u).getOpcode();
            Tuples[t].Row[u] = kestrinGetOpcodeEncodingInfo(op);
            /* A pseudo left unexpanded has no encoding of its own. */
            if (op >= Emitter.instrInfo().getNumOpcodes() || !Tuples[t].Row[u] ||
                (Tuples[t].Row[u]->LoweringFlags & 7))
                return report(t, u, "Instruction has no hardware encoding");
            if (Tuples[t].Row[u]->Unit != u + 1)
                return report(t, u, u ? "Instruction cannot run on the ADD unit"
                                      : "Instruction cannot run on the FMA unit");
        }
        Messages[t] = kestrinEncodeMCTupleMessage(&inst(t, 0), &inst(t, 1));
        for (unsigned u = 0; u < 2; ++u) {
            memset(SlotOfOperand[t][u], 0, sizeof(SlotOfOperand[t][u]));
            memset(OperandOfSlot[t][u], 0xFF, sizeof(OperandOfSlot[t][u]));
            const unsigned count = inst(t, u).getNumOperands();
            // Fills both directions of the mapping. Indexes or slots that do not fit the tables
            // are left out, and slot 0 doubles as the empty mark in SlotOfOperand.
            auto record = [&](unsigned Slot, unsigned Index) {
                if (Index < count && Index < 32 && Slot < 16) {
                    SlotOfOperand[t][u][Index] = uint8_t(Slot);
                    OperandOfSlot[t][u][Slot] = uint8_t(Index);
                }
            };
            for (KestrinOperandSlotIterator it(desc(t, u), 6); !it.done(); it.next())
                record(it.Slot, it.OperandIndex);
            // The operand of slot 15 is looked up on its own. It is the modifier immediate, from
            // which later steps read the temporary written and the half of the destination.
            const unsigned last = kestrinFindOperandSlotIndex(desc(t, u), 15);
            if (last != ~0u)
                record(15, last);
        }
    }
    if (checkTemporaries())
        return true;
    return collectRegisterAccesses();
}

/* ---- Selectors, temporaries, inline immediates ----------------------------- */

bool KestrinClauseEncoder::setSourceSelector(unsigned T, unsigned U, unsigned Operand, unsigned S)
{
    // True means the operand cannot take the selector; the caller then reports it or tries another
    // one. Only the source slots 3 to 8 have selectors.
    const unsigned slot = slotOf(T, U, Operand);
    if (slot < 3 || slot > 8)
        return true;
    const unsigned opcode = inst(T, U).getOpcode();
    const kestrin_isa_constraint *c = kestrinFindOperandConstraint(opcode, slot);
    const uint32_t flags = kestrinConstraintFlags(c);
    if (c) {
        // Bit S of the flags allows selector S. Bit 31 tells whether the word has a field for it:
        // when clear, an allowed selector is accepted and nothing is written.
        if (!((flags >> S) & 1))
            return true;
        if (!(flags >> 31))
            return false;
    }
    writePorts(T, U, c, slot, 3, S);
    return false;
}

void KestrinClauseEncoder::writePorts(unsigned T, unsigned U, const kestrin_isa_constraint *C, unsigned Slot,
                                      unsigned Width, uint64_t Value)
{
    // The low byte holds the first shift and the high byte a second one for a field that appears
    // twice in the word; equal shifts mean one field. Old bits are cleared before the new ones go
    // in, so a selector can be rewritten when sources are exchanged.
    const uint16_t ports = kestrinConstraintPortShifts(C, Slot);
    const unsigned a = ports & 0xFF, b = ports >> 8;
    const uint64_t mask = Width >= 64 ? ~0ull : (1ull << Width) - 1;
    uint64_t &w = Tuples[T].Word[U];
    w = (w & ~(mask << a)) | (Value & mask) << a;
    if (b != a)
        w = (w & ~(mask << b)) | (Value & mask) << b;
}

unsigned KestrinClauseEncoder::getSourceSelector(unsigned T, unsigned U, unsigned Slot) const
{
    const kestrin_isa_constraint *c = kestrinFindOperandConstraint(inst(T, U).getOpcode(), Slot);
    const unsigned a = kestrinConstraintPortShifts(c, Slot) & 0xFF;
    return unsigned(Tuples[T].Word[U] >> a) & 7;
}

// A temporary lives only until the next tuple. Selectors 6 and 7 read what the FMA or ADD of the
// previous tuple wrote, and 3 lets an ADD read the FMA result of its own tuple if the two opcodes
// can pair. With t0 written by the FMA of tuple 0, tuple 1 reads it through 6, while a read in
// tuple 2 is an error.
bool KestrinClauseEncoder::checkTemporaries()
{
    int writerTuple[8], writerUnit[8];
    for (unsigned k = 0; k < 8; ++k)
        writerTuple[k] = writerUnit[k] = -1;
    for (unsigned t = 0; t < NumTuples; ++t) {
        for (unsigned u = 0; u < 2; ++u) {
            const MCInst &mi = inst(t, u);
            for (SlotWalk it(*this, t, u, 3, 9); !it.done(); it.next()) {
                if (it.OperandIndex >= mi.getNumOperands())
                    continue;
                const MCOperand &mo = mi.getOperand(it.OperandIndex);
                if (!mo.isReg() || !kestrinIsTRegister(mo.getReg()))
                    continue;
                const unsigned k = mo.getReg() - Kestrin::T0;
                unsigned sel = 8;
                // Without the test for a real writer, an unwritten temporary with writer tuple -1
                // would seem to come from the tuple before tuple 0.
                if (writerTuple[k] == int(t) - 1 && writerTuple[k] >= 0)
                    sel = writerUnit[k] == 0 ? 6 : 7;
                else if (writerTuple[k] == int(t) && writerUnit[k] == 0 && u == 1 &&
                         kestrinOpcodesCanPair(inst(t, 0).getOpcode(), inst(t, 1).getOpcode()))
                    sel = 3;
                if (sel == 8 || setSourceSelector(t, u, it.OperandIndex, sel))
                    return report(t, u, "Invalid use of temporary t" + Twine(k));
            }
            // The write is recorded after the sources are checked, so an instruction that reads
            // and writes the same temporary reads the older value.
            const unsigned mods = operandOfSlot(t, u, 15);
            if (mods != ~0u && mi.getOperand(mods).isImm()) {
                // The low four bits store the temporary number plus one, and 0 means none: 3
                // stands for t2. Values above 8 name a temporary that does not exist.
                const unsigned v = unsigned(mi.getOperand(mods).getImm()) & 15;
                if (v) {
                    if (v - 1 >= 8)
                        return report(t, u, "Invalid use of temporary: temporary number too high: t" + Twine(v - 1));
                    writerTuple[v - 1] = int(t);
                    writerUnit[v - 1] = int(u);
                }
            }
        }
    }
    return false;
}

void KestrinClauseEncoder::selectSpecialRegisters()
{
    for (unsigned t = 0; t < NumTuples; ++t)
        for (unsigned u = 0; u < 2; ++u) {
            const MCInst &mi = inst(t, u);
            for (SlotWalk it(*this, t, u, 1, 9); !it.done(); it.next()) {
                if (it.OperandIndex >= mi.getNumOperands())
                    continue;
                const MCOperand &mo = mi.getOperand(it.OperandIndex);
                if (!mo.isReg() || !isSpecialReg(mo.getReg()))
                    continue;
                // A special register as staging operand puts the number 0 into the header field
                // instead of using a selector; one in slot 1 has already been refused by
                // collectRegisterAccesses. As an ordinary source it takes selector 3 on FMA, and
                // on ADD 5 in a 64-bit clause or 4 in a 32-bit one.
                if (isStaging(t, u, it.OperandIndex) && (Messages[t] & 0x1F) < 16)
                    Header = kestrinSetClauseFlagValue(Header, 45, 0);
                else if (it.Slot >= 3)
                    (void)setSourceSelector(t, u, it.OperandIndex, u == 0 ? 3 : Is64 ? 5 : 4);
            }
        }
}

bool KestrinClauseEncoder::writeInlineImmediates()
{
    for (unsigned t = 0; t < NumTuples; ++t)
        for (unsigned u = 0; u < 2; ++u) {
            const MCInst &mi = inst(t, u);
            for (SlotWalk it(*this, t, u, 3, 9); !it.done(); it.next()) {
                const kestrin_isa_constraint *c = kestrinFindOperandConstraint(mi.getOpcode(), it.Slot);
                if (!c || !c->FixedWidth || it.OperandIndex >= mi.getNumOperands())
                    continue;
                const MCOperand &mo = mi.getOperand(it.OperandIndex);
                if (!mo.isImm())
                    return report(t, u, "Operand must be a simple immediate constant");
                // The unsigned cast makes a negative immediate a huge number that fails the upper
                // bound, which is at most 255. The accepted value goes into the word as it is,
                // without subtracting the lower bound.
                const uint32_t v = uint32_t(mo.getImm());
                if (v < c->FixedValue || v > (c->Extra & 0xFF))
                    return report(t, u, "Constant out of range");
                writePorts(t, u, c, it.Slot, c->FixedWidth, v);
            }
        }
    return false;
}

/* ---- Register accesses ------------------------------------------------------- */

bool KestrinClauseEncoder::hardwareRegister(unsigned T, unsigned U, unsigned Reg, unsigned &Number, unsigned &Part)
{
    Part = 1;
    if (kestrinIsTRegister(Reg)) {
        Number = 64 + (Reg - Kestrin::T0);
        return false;
    }
    const MCRegisterInfo *mri = Emitter.context().getRegisterInfo();
    unsigned first = Reg;
    if (!(Reg >= Kestrin::R0 && Reg <= Kestrin::R63) && mri) {
        const MCRegister sub = mri->getSubReg(Reg, Kestrin::subreg_0);
        first = sub ? unsigned(sub) : 0u;
    }
    if (!(first >= Kestrin::R0 && first <= Kestrin::R63))
        return report(T, U, "Invalid register: not a register of the register file");
    const unsigned n = first - Kestrin::R0;
    if (!Is64) {
        Number = n;
        return false;
    }
    // A 64-bit clause counts register pairs. R4 becomes register 2 with part 2 (low), R5 register
    // 2 with part 4 (high), and the pair of both register 2 with part 1 (whole).
    Number = n / 2;
    if (Reg >= Kestrin::R0 && Reg <= Kestrin::R63)
        Part = (n & 1) ? 4 : 2;
    return false;
}

// Gathers the register reads and writes by the tuple whose register block will encode them.
// Operands that need no port of the block, such as temporaries, special registers and staging
// registers held in the header, are filtered out.
bool KestrinClauseEncoder::collectRegisterAccesses()
{
    for (auto &v : Accesses)
        v.clear();
    for (unsigned t = 0; t < NumTuples; ++t)
        for (unsigned u = 0; u < 2; ++u) {
            const MCInst &mi = inst(t, u);
            for (SlotWalk it(*this, t, u, 1, 9); !it.done(); it.next()) {
                if (it.OperandIndex >= mi.getNumOperands())
                    continue;
                const MCOperand &mo = mi.getOperand(it.OperandIndex);
                const bool staging = isStaging(t, u, it.OperandIndex);
                if (staging && (!mo.isReg() || (it.Slot == 1 && isSpecialReg(mo.getReg())))) {
                    std::string text;
                    raw_string_ostream os(text);
                    os << "Invalid staging register";
                    return report(t, u, os.str());
                }
                if (!mo.isReg() || isSpecialReg(mo.getReg()))
                    continue;
                unsigned number, part;
                if (hardwareRegister(t, u, mo.getReg(), number, part))
                    return true;
                if (number >= 64)
                    continue;
                if (staging && (Messages[t] & 0x1F) < 16) {
                    /* The header names whole registers of the clause's width:
                     * the high half of a 64-bit clause register has no name. */
                    if (part == 4)
                        return report(t, u, "Invalid staging register");
                    Header = kestrinSetClauseFlagValue(Header, 45, number);
                    continue;
                }
                const bool write = it.Slot <= 2;
                if (write && it.Slot == 1) {
                    const unsigned mods = operandOfSlot(t, u, 15);
                    if (mods != ~0u && mi.getOperand(mods).isImm()) {
                        const unsigned m = kestrinFieldModifierOf(uint64_t(mi.getOperand(mods).getImm()), 5u);
                        if (m == KMOD_h0)
                            part = 2;
                        else if (m == KMOD_h1)
                            part = 4;
                    }
                }
                KestrinRegisterAccess a;
                a.Reg = number;
                a.Write = write;
                a.Part = part;
                a.Slot = 0;
                a.Users.push_back({ uint8_t(t), uint8_t(u), uint8_t(it.OperandIndex) });
                // A result is written back through the next tuple's register block, and the last
                // tuple's result through that of tuple 0. In a clause of three, tuple 0 writes in
                // block 1 and tuple 2 in block 0, while reads stay in their own block.
                const unsigned into = write ? (t + 1 == NumTuples ? 0 : t + 1) : t;
                Accesses[into].push_back(std::move(a));
            }
        }
    return false;
}

// Merges and checks the accesses of block K, which holds the reads of tuple K and the writes of
// the tuple before it, then orders them as encodeBlock expects: reads first, writes behind.
bool KestrinClauseEncoder::assign(unsigned K)
{
    SmallVector<KestrinRegisterAccess, 16> reads, writes;
    auto at = [&](const KestrinRegisterAccess &a) {
        const KestrinOperandRef &r = a.Users.front();
        return loc(r.Tuple, r.Unit);
    };
    for (const KestrinRegisterAccess &a : Accesses[K]) {
        if (a.Write)
            continue;
        if (!Is64 && a.Part != 1)
            return report(at(a), "Cannot use operand read mask in 32-bit Clause");
        // Operands reading the same part of the same register share one slot, so three reads is a
        // limit on distinct registers and parts, not on operands.
        auto same = std::find_if(reads.begin(), reads.end(),
                                 [&](const KestrinRegisterAccess &r) { return r.Reg == a.Reg && r.Part == a.Part; });
        if (same != reads.end()) {
            same->Users.append(a.Users.begin(), a.Users.end());
            continue;
        }
        if (reads.size() == 3)
            return report(at(a), "Too many source registers in Tuple");
        reads.push_back(a);
    }
    unsigned writeCount = 0;
    for (const KestrinRegisterAccess &a : Accesses[K]) {
        if (!a.Write)
            continue;
        ++writeCount;
        if (writeCount == 3)
            return report(at(a), "Too many destination registers in Tuple");
        if (K == 0 && writeCount == 2)
            return report(loc(NumTuples - 1, 1), "Too many destination registers in last Tuple: max 1");
        bool message = false;
        for (const KestrinOperandRef &r : a.Users)
            message |= (Messages[r.Tuple] & 0x80) != 0;
        // Block K writes what tuple K-1 computed while tuple K reads, so a shared register is
        // refused and the value must pass through a temporary. Block 0 is exempt because its
        // writes come from the last tuple, not from an earlier one.
        for (const KestrinRegisterAccess &r : reads)
            if (r.Reg == a.Reg && kestrinp_parts_overlap(a.Part, r.Part) && K != 0 && !message)
                return report(at(r), "Cannot read register from previous Tuple: use temporary");
        bool added = false;
        for (KestrinRegisterAccess &w : writes) {
            if (w.Reg != a.Reg || !kestrinp_parts_overlap(a.Part, w.Part))
                continue;
            // Overlapping writes are accepted only when a message tuple is involved. Equal parts
            // become one write with several users; a whole and a half register stay two.
            if (!message)
                return report(at(a), "Multiple destinations to the same register or register component");
            if (w.Part == a.Part) {
                w.Users.append(a.Users.begin(), a.Users.end());
                added = true;
            }
        }
        if (!added)
            writes.push_back(a);
    }
    // A block has four slots: 0 and 1 read, 3 writes, and 2 serves either a third read or a second
    // write. Three reads therefore leave room for one write.
    if (reads.size() + writes.size() > 4)
        return report(loc(K, 1), "Too many register slots in Tuple");

    /* Reads: the FMA's first two sources' registers in positions 0 and 1,
     * then the lower register first. */
    auto reader = [&](unsigned Slot) -> int {
        const unsigned i = operandOfSlot(K, 0, Slot);
        for (size_t r = 0; r < reads.size(); ++r)
            for (const KestrinOperandRef &u : reads[r].Users)
                if (u.Tuple == K && u.Unit == 0 && u.Operand == i)
                    return int(r);
        return -1;
    };
    auto moveTo = [&](int From, unsigned To) {
        if (From > int(To))
            std::rotate(reads.begin() + To, reads.begin() + From, reads.begin() + From + 1);
    };
    const int r3 = reader(3);
    if (r3 >= 0)
        moveTo(r3, 0);
    // Looked up again because the first move may have changed the positions. Position 0 needs no
    // move: both sources then read the same register, or it already stands first.
    const int r4 = reader(4);
    if (r4 > 0)
        moveTo(r4, r3 >= 0 ? 1 : 0);
    // Ascending order is a precondition of encodeBlock, which uses the order of the two fields to
    // mark complemented register numbers.
    if (reads.size() >= 2 && reads[1].Reg < reads[0].Reg)
        std::swap(reads[0], reads[1]);
    // The FMA result comes before the ADD result; encodeBlock fills from the back, so ADD gets
    // slot 3 and FMA slot 2. A single write always stands in slot 3.
    std::stable_sort(writes.begin(), writes.end(), [](const KestrinRegisterAccess &A, const KestrinRegisterAccess &B) {
        return A.Users.front().Unit < B.Users.front().Unit;
    });
    Accesses[K].clear();
    Accesses[K].append(reads.begin(), reads.end());
    Accesses[K].append(writes.begin(), writes.end());
    return false;
}

void KestrinClauseEncoder::encodeBlock(unsigned K)
{
    auto &v = Accesses[K];
    KestrinRegisterAccess *S[4] = { nullptr, nullptr, nullptr, nullptr };
    unsigned readCount = 0;
    for (KestrinRegisterAccess &a : v)
        if (!a.Write && readCount < 3) {
            a.Slot = readCount;
            S[readCount++] = &a;
        }
    unsigned nextWrite = 3;
    for (size_t i = v.size(); i-- > 0;)
        if (v[i].Write && nextWrite >= 2) {
            v[i].Slot = nextWrite;
            S[nextWrite--] = &v[i];
        }
    auto writerUnit = [](const KestrinRegisterAccess *a) { return unsigned(a->Users.front().Unit); };
    uint32_t block = 0;
    if (!Is64) {
        const bool t0 = K == 0;
        unsigned code;
        KestrinRegisterAccess *s2 = S[2], *s3 = S[3];
        if (!s2 && !s3) {
            code = t0 ? 8 : 11;
        } else if (s2 && !s3) {
            code = t0 ? 12 : 4; /* only a read can stand alone in slot 2 */
        } else if (!s2 && s3) {
            // The codes are indexed by part: low, high, whole. A whole write by the ADD unit is 13
            // in tuple 0 and 13 - 8 = 5 elsewhere.
            static const unsigned fma[3] = { 10, 11, 9 }, add[3] = { 14, 15, 13 };
            const unsigned p = kestrinp_part_code(s3->Part);
            code = writerUnit(s3) == 0 ? fma[p] : add[p];
            if (!t0)
                code -= 8;
        } else if (!s2->Write) {
            static const unsigned fma[3] = { 1, 2, 3 }, add[3] = { 4, 5, 6 };
            const unsigned p = kestrinp_part_code(s3->Part);
            code = writerUnit(s3) == 0 ? fma[p] : add[p];
        } else if (s2->Reg == s3->Reg) {
            code = s2->Part == 2 ? 8 : 10;
        } else {
            // Two writes to different registers count through the nine combinations of parts: low
            // with low is 7, whole with whole 7 + 6 + 2 = 15.
            const unsigned a = kestrinp_part_code(s2->Part), b = kestrinp_part_code(s3->Part);
            code = 7 + 3 * a + b;
            if (t0 && code != 7)
                code -= 8;
        }
        const unsigned r2 = s2 ? s2->Reg : s3 ? s3->Reg : 0;
        const unsigned r3 = s3 ? s3->Reg : s2 ? s2->Reg : 0;
        block |= (r3 & 63) | (r2 & 63) << 6;
        // The first read has only a five-bit field. If its register is above 31, both are stored
        // as 63 minus the number: 40 and 50 become 23 and 13. Since the reads came in ascending
        // order, a first field larger than the second marks this form.
        if (S[0] && S[1]) {
            unsigned a = S[0]->Reg, b = S[1]->Reg;
            if (a > 31) {
                a = 63 - a;
                b = 63 - b;
            }
            block |= (a & 31) << 12 | (b & 63) << 17 | (code & 15) << 23;
        } else if (S[0]) {
            // Bits 23 to 26 are zero in the one-read and no-read forms, and bit 18 then tells
            // these two apart; print decodes the formats by the same tests.
            block |= (S[0]->Reg & 63) << 12 | (code & 15) << 19;
        } else {
            block |= 1u << 18 | (code & 15) << 19;
        }
    } else {
        KestrinRegisterAccess *s2 = S[2], *s3 = S[3];
        block |= (s2 ? s2->Reg : s3 ? s3->Reg : 0) & 31;
        unsigned low5, b = 27;
        if (s2 && s3) {
            low5 = s3->Reg;
            // With both slots in use, b holds the two parts and who writes: 0 to 8 for two writes,
            // 9 to 17 for a read beside an ADD write, 18 to 26 beside an FMA write. A whole read
            // with a whole ADD write gives 9 + 6 + 2 = 17.
            const unsigned base = 3 * kestrinp_part_code(s3->Part) + kestrinp_part_code(s2->Part);
            b = s2->Write ? base : (writerUnit(s3) == 0 ? 18 : 9) + base;
        } else if (s3) {
            // With one slot in use the second register field is free and holds a code for unit and
            // part instead; b stays at 27 to say so.
            static const unsigned fma[3] = { 5, 4, 6 }, add[3] = { 1, 0, 2 };
            low5 = writerUnit(s3) == 0 ? fma[kestrinp_part_code(s3->Part)] : add[kestrinp_part_code(s3->Part)];
        } else if (s2) {
            static const unsigned rd[3] = { 9, 8, 10 };
            low5 = rd[kestrinp_part_code(s2->Part)];
        } else {
            low5 = 7;
        }
        block |= (low5 & 31) << 5;
        unsigned A = 0, B = 0, format = 2, code = 3;
        KestrinRegisterAccess *s0 = S[0], *s1 = S[1];
        if (s0 && !s1) {
            // A single read uses the same register in both fields if it is below 16; from 16 up it
            // moves to a format of its own with 16 subtracted. Register 20 gives A = 4 in format
            // 2, with code 2, 1 or 0 for low, high or whole.
            const unsigned r = s0->Reg, p = kestrinp_part_code(s0->Part);
            if (r < 16) {
                A = B = r;
                if (p == 2)
                    format = 1;
                else {
                    format = 0;
                    code = p == 0 ? 7 : 2;
                }
            } else {
                A = r - 16;
                format = 2;
                static const unsigned v[3] = { 2, 1, 0 };
                code = v[p];
            }
        } else if (s0 && s1 && s0->Reg != s1->Reg) {
            A = s0->Reg;
            B = s1->Reg;
            // The first field has four bits, so a pair starting above 15 is stored as complements
            // to 31: 20 and 25 become 11 and 6. As in the 32-bit form, the descending order marks
            // it.
            if (A > 15) {
                A = 31 - A;
                B = 31 - B;
            }
            static const int v[3][3] = { { 7, 6, 5 }, { 3, 2, 1 }, { 4, 0, -1 } };
            const int c = v[kestrinp_part_code(s0->Part)][kestrinp_part_code(s1->Part)];
            if (c < 0)
                format = 1;
            else {
                format = 0;
                code = unsigned(c);
            }
        } else if (s0 && s1) {
            /* One register, two parts: the parts go where the table names. */
            const unsigned r = s0->Reg;
            // With both fields equal, their order cannot tell low registers from high ones, so the
            // order of the parts does. The codes match the table above: (high, low) is 3, while
            // (low, high) is 6 and means a register from 16 up. The parts always differ, because
            // assign merges equal reads.
            unsigned p0 = kestrinp_part_code(s0->Part), p1 = kestrinp_part_code(s1->Part);
            const bool low = r < 16;
            /* Wanted (slot 0, slot 1): low registers (high, low), (whole,
             * low), (whole, high); high registers the reverse. */
            const bool want = low ? p0 > p1 : p0 < p1;
            if (!want) {
                // Exchanging the slot numbers is enough for the operands to follow, as
                // writeReadSelectors runs afterwards and takes its selectors from them.
                std::swap(s0->Slot, s1->Slot);
                std::swap(p0, p1);
            }
            A = B = low ? r : r - 16;
            format = 0;
            if (low)
                code = p0 == 1 ? 3 : p1 == 0 ? 4 : 0;
            else
                code = p1 == 1 ? 6 : p0 == 0 ? 5 : 1;
        }
        // The three formats can be told apart by the upper bits. b is at most 27, so b >> 2 never
        // reaches 7; format 0 therefore cannot show the three ones of format 1 in bits 24 to 26,
        // nor format 1 the six ones of format 2 in bits 21 to 26.
        block |= (A & 15) << 10;
        if (format == 0)
            block |= (B & 31) << 14 | (code & 7) << 19 | (b & 31) << 22;
        else if (format == 1)
            block |= (B & 31) << 14 | (b & 31) << 19 | 7u << 24;
        else
            block |= (code & 3) << 14 | (b & 31) << 16 | 0x3Fu << 21;
    }
    Tuples[K].Block = block;
}

bool KestrinClauseEncoder::writeReadSelectors(unsigned K)
{
    for (const KestrinRegisterAccess &a : Accesses[K]) {
        if (a.Write)
            continue;
        for (const KestrinOperandRef &r : a.Users)
            if (setSourceSelector(r.Tuple, r.Unit, r.Operand, a.Slot))
                return report(r.Tuple, r.Unit, "Invalid operand type");
    }
    return false;
}

bool KestrinClauseEncoder::encodeRegisters(unsigned K)
{
    if (assign(K))
        return true;
    // Selectors come last because encodeBlock assigns the slots and may exchange two of them.
    // finishInstructions may run the whole sequence again after exchanging two FMA sources.
    encodeBlock(K);
    return writeReadSelectors(K);
}

/* ---- Constants ------------------------------------------------------------------- */

bool KestrinClauseEncoder::setFAU(unsigned T, unsigned U, uint32_t Value)
{
    // A tuple has a single FAU index for both of its units. A second request for the same value is
    // fine, a different one is an error.
    KestrinTupleEncoding &e = Tuples[T];
    if (!e.fauSet())
        e.FAU = Value;
    else if (e.FAU != Value)
        return report(T, U, "Conflict in FAU-RAM encoding");
    return false;
}

bool KestrinClauseEncoder::collectConstants()
{
    for (unsigned t = 0; t < NumTuples; ++t)
        for (unsigned u = 0; u < 2; ++u) {
            const MCInst &mi = inst(t, u);
            for (SlotWalk it(*this, t, u, 3, 9); !it.done(); it.next()) {
                if (it.OperandIndex >= mi.getNumOperands())
                    continue;
                const kestrin_isa_constraint *c = kestrinFindOperandConstraint(mi.getOpcode(), it.Slot);
                if (c && c->FixedWidth)
                    continue;
                const MCOperand &mo = mi.getOperand(it.OperandIndex);
                KestrinEncodedValue value;
                if (mo.isImm()) {
                    // A 32-bit clause keeps the low 32 bits, so -1 becomes 0xFFFFFFFF and compares
                    // equal to the same value written unsigned.
                    value = KestrinEncodedValue::literal(Is64 ? uint64_t(mo.getImm()) : uint32_t(mo.getImm()));
                } else if (mo.isExpr()) {
                    const MCExpr *e = mo.getExpr();
                    unsigned wordSelect;
                    const MCSymbolRefExpr *sym = kestrinp_symbol_of(e, wordSelect);
                    uint32_t code;
                    StringRef base;
                    SmallVector<unsigned, 4> ids;
                    if (sym) {
                        // A dotted symbol name can carry its word select in the name itself, and a
                        // .w1 there overrides the one of the wrapping expression.
                        kestrinSplitModifiers(sym->getSymbol().getName(), base, ids);
                        for (unsigned id : ids)
                            if (id == KMOD_w1)
                                wordSelect = 2;
                    }
                    // A name with an FAU code is read straight from there and takes no constant
                    // slot. It still occupies the tuple's single FAU index, so it excludes a
                    // constant with another index in the same tuple.
                    if (sym && kestrinFAUCode(base, code)) {
                        if (Is64 && wordSelect == 2)
                            return report(t, u, "Cannot use .w0/.w1 modifiers on special symbols in clause 64");
                        if (setFAU(t, u, code))
                            return true;
                        if (setSourceSelector(t, u, it.OperandIndex, wordSelect == 2 ? 5 : 4))
                            return report(t, u, "Invalid oeprand type");
                        continue;
                    }
                    const auto *k = dyn_cast<KestrinMCExpr>(e);
                    int64_t number;
                    if ((k && !k->isPCRel() && k->getConstant(number)) || e->evaluateAsAbsolute(number)) {
                        // Word select 1 keeps the low 32 bits and 2 the high ones:
                        // 0x1122334455667788 gives 0x55667788 or 0x11223344.
                        const unsigned ws = k ? k->getWordSelect() : 0;
                        const uint64_t bits = uint64_t(number);
                        value = KestrinEncodedValue::literal(ws == 1   ? uint32_t(bits)
                                                             : ws == 2 ? bits >> 32
                                                             : Is64    ? bits
                                                                       : uint32_t(bits));
                    } else {
                        value.Kind = KestrinEncodedValue::Expression;
                        value.Expr = e;
                    }
                } else {
                    continue;
                }
                // Each operand starts as a constant of its own. The use keeps a copy of the value
                // because merging later leaves the low four bits out of the comparison, and
                // emitWords needs the ones this operand asked for.
                auto cst = std::make_unique<KestrinClauseConstant>();
                cst->Lo = value;
                cst->LoUses.push_back({ { uint8_t(t), uint8_t(u), uint8_t(it.OperandIndex) }, value });
                Constants.push_back(std::move(cst));
            }
        }
    return false;
}

bool KestrinClauseEncoder::groupConstants()
{
    SmallVector<SmallVector<std::unique_ptr<KestrinClauseConstant>, 2>, 8> buckets;
    buckets.resize(NumTuples);
    for (std::unique_ptr<KestrinClauseConstant> &c : Constants) {
        const KestrinConstantUse &use = c->LoUses.front();
        const unsigned t = use.Ref.Tuple, u = use.Ref.Unit;
        // A zero the instruction can produce through a selector needs neither a slot nor the FAU
        // index, so it is set aside before grouping.
        if (c->isZero() && kestrinConstraintFlag(desc(t, u), slotOf(t, u, use.Ref.Operand))) {
            DirectZero.merge(*c);
            continue;
        }
        buckets[t].push_back(std::move(c));
    }
    Constants.clear();
    for (auto &bucket : buckets) {
        for (size_t i = 0; i < bucket.size(); ++i)
            for (size_t j = i + 1; j < bucket.size();)
                if (KestrinEncodedValue::equals(bucket[i]->Lo, bucket[j]->Lo)) {
                    bucket[i]->merge(*bucket[j]);
                    bucket.erase(bucket.begin() + j);
                } else {
                    ++j;
                }
        // Only a zero that is alone in its tuple may use FAU index 0. Next to another constant the
        // tuple's single index is taken by that constant's slot, so the zero must share the slot.
        if (bucket.size() == 1 && bucket[0]->isZero()) {
            FAUZero.merge(*bucket[0]);
            bucket.clear();
        }
    }
    if (!Is64) {
        /* A pc-relative high word travels with its low word: the same
         * expression's ".w0", made here when the tuple reads only the high
         * word. */
        auto innerOf = [](const KestrinEncodedValue &V) {
            const auto *k = V.Kind == KestrinEncodedValue::Expression ? dyn_cast<KestrinMCExpr>(V.Expr) : nullptr;
            return k ? k->getInner() : nullptr;
        };
        const bool is32 = STI.getTargetTriple().getArchName() == "kestrin32";
        const KestrinClauseConstantLayout halves(is32);
        for (unsigned t = 0; t < NumTuples; ++t) {
            auto &bucket = buckets[t];
            if (bucket.size() > 2)
                return report(t, 0, "Too many constants in Tuple: max 2 in 32-bit Clause");
            if (bucket.size() == 2) {
                const unsigned hx = halves.allowedHalves(bucket[0]->Lo), hy = halves.allowedHalves(bucket[1]->Lo);
                // The two values must fit one slot, one in each half, in at least one of the two
                // orders.
                if (!((hx & 1) && (hy & 2)) && !((hy & 1) && (hx & 2)))
                    return report(t, 0, "Two constants of the tuple need the same half of a constant slot");
            }
            if (bucket.size() == 1 && bucket[0]->Lo.relocKind() == 3) {
                // The added low word has no uses, so it costs a half of the slot but no selector
                // and no low bits in the tuple.
                auto low = std::make_unique<KestrinClauseConstant>();
                low->Lo.Kind = KestrinEncodedValue::Expression;
                low->Lo.Expr = KestrinMCExpr::create(innerOf(bucket[0]->Lo), 1, 2, Emitter.context());
                bucket.push_back(std::move(low));
            } else if (bucket.size() == 2 && (bucket[0]->Lo.relocKind() == 3 || bucket[1]->Lo.relocKind() == 3)) {
                const unsigned high = bucket[0]->Lo.relocKind() == 3 ? 0 : 1;
                const KestrinEncodedValue &other = bucket[1 - high]->Lo;
                if (other.relocKind() != 2 || !kestrinExprTreesEqual(innerOf(other), innerOf(bucket[high]->Lo)))
                    return report(t, 0, "A PC-relative high word needs the low word of the same address in its tuple");
            }
        }
        /* A tuple reading only the low word of an address whose high word
         * other tuples read joins that address's slot: the high word goes
         * beside it without uses, and every other tuple's made low word is
         * this one, so all of them name the same two halves (as the clause
         * former counts them). Apart, the low word would take a slot half
         * of its own, read PC-relative in a high half that cannot share a
         * quadword with the whole address; and one made low word left
         * behind would take a slot of its own. */
        for (unsigned t = 0; t < NumTuples; ++t) {
            auto &bucket = buckets[t];
            if (bucket.size() != 1 || bucket[0]->Lo.relocKind() != 2)
                continue;
            const MCExpr *inner = innerOf(bucket[0]->Lo);
            const KestrinEncodedValue *highWord = nullptr;
            for (unsigned o = 0; o < NumTuples; ++o) {
                auto &other = buckets[o];
                if (o == t || other.size() != 2)
                    continue;
                const unsigned high = other[0]->Lo.relocKind() == 3 ? 0 : 1;
                if (other[high]->Lo.relocKind() != 3 || !kestrinExprTreesEqual(innerOf(other[high]->Lo), inner))
                    continue;
                /* A low word read there must be this one, or the halves
                 * would not be shared. */
                if (!other[1 - high]->hasUses())
                    other[1 - high]->Lo = bucket[0]->Lo;
                else if (!KestrinEncodedValue::equals(other[1 - high]->Lo, bucket[0]->Lo))
                    continue;
                if (!highWord)
                    highWord = &other[high]->Lo;
            }
            if (highWord) {
                auto word = std::make_unique<KestrinClauseConstant>();
                word->Lo = *highWord;
                bucket.push_back(std::move(word));
            }
        }
        /* The tuples' values share slots as the clause former counted them. */
        if (!kestrinLayoutClauseConstants(buckets, is32, Constants))
            return report(NumTuples - 1, 0, "Too many constants in Clause");
        /* A PC-relative low word alone in its slot takes its high word into
         * the free half: the slot then holds the whole address, which shares
         * a quadword with a plain constant or another address; with only
         * its high half PC-relative it would share one with neither. */
        auto unused = [](const KestrinEncodedValue &V, const SmallVectorImpl<KestrinConstantUse> &Uses) {
            return Uses.empty() && V.Kind == KestrinEncodedValue::Literal && V.Bits == 0;
        };
        for (auto &k : Constants) {
            if (k->Hi.relocKind() == 2 && unused(k->Lo, k->LoUses)) {
                std::swap(k->Lo, k->Hi);
                std::swap(k->LoUses, k->HiUses);
            }
            if (k->Lo.relocKind() == 2 && unused(k->Hi, k->HiUses))
                k->Hi = KestrinEncodedValue{ KestrinEncodedValue::Expression, 0,
                                             KestrinMCExpr::create(innerOf(k->Lo), 0, 3, Emitter.context()) };
        }
    } else {
        for (unsigned t = 0; t < NumTuples; ++t) {
            if (buckets[t].size() >= 2)
                return report(t, 0, "Too many constants in Tuple: max 1 in 64-bit Clause");
            if (buckets[t].empty())
                continue;
            /* Each tuple carries the lowest 4 bits of the constant it reads,
             * so constants of different tuples equal above them share a
             * slot, as the clause former counted them. */
            std::unique_ptr<KestrinClauseConstant> c = std::move(buckets[t][0]);
            auto same = std::find_if(Constants.begin(), Constants.end(), [&](const auto &o) {
                return KestrinEncodedValue::equals(o->Lo.withoutLowBits(), c->Lo.withoutLowBits());
            });
            if (same != Constants.end())
                (*same)->merge(*c);
            else
                Constants.push_back(std::move(c));
        }
    }
    for (auto &c : Constants)
        for (const auto *uses : { &c->LoUses, &c->HiUses })
            for (const KestrinConstantUse &u : *uses)
                TupleConstant[u.Ref.Tuple] = c.get();
    return false;
}

/* A value the link resolves without a pc-relative mark (a branch target's
 * offset, an address): its bits are not known here, only that its top 4
 * bits are those of its sign, 0 or 15. */
static bool kestrinp_linked_later(const KestrinEncodedValue &V)
{
    return V.Kind == KestrinEncodedValue::Expression && !V.isPCRel() && !isa<MCConstantExpr>(V.Expr);
}

/* The top 4 bits a constant may have once linked, one bit a value. */
static unsigned kestrinp_possible_tops(const KestrinClauseConstant &K)
{
    return kestrinp_linked_later(K.IsPair ? K.Hi : K.Lo) ? (1u << 0 | 1u << 15) : 1u << K.topBits();
}

/* Whether A and B may share a constant quadword, A first. A whole
 * PC-relative address first marks its partner by the difference of the two
 * top nibbles, the same bits as for a plain partner, and a constant with
 * each half PC-relative marks a whole address beside it by nibbles that
 * the address's own bits fill: a whole address beside a constant with a
 * PC-relative half alone would read wrong, so those pairs are refused in
 * either order. */
static bool kestrinp_pair_accepted(const KestrinClauseConstant &A, const KestrinClauseConstant &B)
{
    /* The decoder takes top 4 bits that differ by 1 to 7 for pc-relative
     * marks, so two plain constants may share a quadword only if no value
     * either may take once linked makes such a difference. */
    if (!A.isPCRel() && !B.isPCRel()) {
        // The test works on the difference modulo 16 and depends on the order: with tops 1 and 0
        // the difference is 1 and the pair is refused, with 0 and 1 it is 15, where bit 3 is set,
        // and the pair passes. The caller can therefore gain by trying the pair the other way
        // round.
        const unsigned as = kestrinp_possible_tops(A), bs = kestrinp_possible_tops(B);
        for (unsigned a = 0; a < 16; ++a)
            for (unsigned b = 0; b < 16; ++b)
                if ((as >> a & 1) && (bs >> b & 1) && a != b && !((a - b) & 8))
                    return false;
        return true;
    }
    const unsigned ma = A.pcRelMode(), mb = B.pcRelMode();
    /* The marks of a pc-relative first constant are written against the
     * second's top 4 bits, and in mode 3 bits 28-31 of its low word: bits
     * the link fills are unknown here, so such a second constant is
     * refused. */
    if (kestrinp_linked_later(B.IsPair ? B.Hi : B.Lo) || (ma == 3 && kestrinp_linked_later(B.Lo)))
        return false;
    // A plain first constant has mode 0 and matches none of these terms, so a PC-relative constant
    // must come first in its pair.
    return (ma == 1 && mb <= 1) || (ma == 2 && (mb == 0 || mb == 2)) || (ma == 3 && mb != 1);
}

bool KestrinClauseEncoder::countAndOrderConstants()
{
    const unsigned c = unsigned(Constants.size());
    const unsigned e = kestrinHasEmbeddedConstant(NumTuples) ? 1 : 0;
    const unsigned q = kestrinTupleQuadwords(NumTuples);
    // Constants beyond the embedded one are stored two to a quadword, rounded up. Four constants
    // with one embedded need (3 + 1) / 2 = 2 quadwords on top of the tuples' own.
    if (c > 0 && ((c > e ? c - e : 0) + 1) / 2 + q > kestrinReturnEightA()) {
        const SMLoc addLoc = Clause.Tuples[NumTuples - 1].AddLoc;
        return report(addLoc.isValid() ? addLoc : loc(NumTuples - 1, 0), "Too many constants in Clause");
    }
    // After this step the constants behind the embedded one come in pairs, and an embedded place
    // is always filled, if only with a zero. placeConstants walks them two at a time and
    // recognises the last quadword by that even count.
    if ((c == 0 && e == 1) || (c > e && (c - e) % 2 == 1)) {
        auto pad = std::make_unique<KestrinClauseConstant>();
        pad->IsPair = Is64 ? 0 : 1;
        Constants.push_back(std::move(pad));
    }
    if (e && orderPCRelative(e, q))
        return true;
    for (unsigned i = 0; i < Constants.size(); ++i)
        Constants[i]->ECN = i;
    /* Pairs of constants sharing a quadword: literal ones need top 4 bits
     * that agree or differ with bit 3 set, pc-relative ones modes whose
     * nibbles combine. A pair that does not takes the other order, or a
     * later constant that combines with the first takes the second's place
     * (it is checked again in its new pair). */
    MCContext &ctx = Emitter.context();
    for (unsigned i = e; i + 1 < Constants.size(); i += 2) {
        orient(*Constants[i]);
        orient(*Constants[i + 1]);
        if (kestrinp_pair_accepted(*Constants[i], *Constants[i + 1]))
            continue;
        // A constant without uses is padding and stays second, where it can be adapted below.
        if (Constants[i + 1]->hasUses() && kestrinp_pair_accepted(*Constants[i + 1], *Constants[i])) {
            std::swap(Constants[i], Constants[i + 1]);
            continue;
        }
        bool placed = false;
        for (unsigned j = i + 2; j < Constants.size() && !placed; ++j) {
            orient(*Constants[j]);
            placed = true;
            if (kestrinp_pair_accepted(*Constants[i], *Constants[j])) {
                std::swap(Constants[i + 1], Constants[j]);
            } else if (Constants[j]->hasUses() && kestrinp_pair_accepted(*Constants[j], *Constants[i])) {
                std::swap(Constants[i + 1], Constants[j]);
                std::swap(Constants[i], Constants[i + 1]);
            } else {
                placed = false;
            }
        }
        if (placed)
            continue;
        // Reached when nothing fits beside A. Padding can be shaped to suit: next to a PC-relative
        // A it is marked PC-relative too, next to a plain one it copies A's top four bits, so the
        // difference becomes 0. If those bits are 5, a pair's zero padding gets the high word
        // 0x50000000.
        KestrinClauseConstant &A = *Constants[i], &B = *Constants[i + 1];
        if (B.hasUses())
            return report(loc(NumTuples - 1, 0), "Too many constants requiring PC-relative modification in clause");
        if (A.isPCRel())
            B.makePCRelative(ctx);
        else if (B.IsPair)
            B.Hi.Bits = (B.Hi.Bits & 0x0FFFFFFF) | uint64_t(A.topBits()) << 28;
        else
            B.Lo.Bits = (B.Lo.Bits & ~(uint64_t(15) << 60)) | uint64_t(A.topBits()) << 60;
    }
    // Swaps have moved constants, and the FAU index and the tag both derive from the final
    // position.
    for (unsigned i = 0; i < Constants.size(); ++i)
        Constants[i]->ECN = i;
    /* The tuples that read a low half (or a whole constant) carry its
     * lowest 4 bits; those that read only a high half none. */
    for (auto &k : Constants) {
        for (const KestrinConstantUse &u : k->HiUses)
            if (TupleConstant[u.Ref.Tuple] == k.get())
                TupleConstant[u.Ref.Tuple] = nullptr;
        for (const KestrinConstantUse &u : k->LoUses)
            TupleConstant[u.Ref.Tuple] = k.get();
    }
    return false;
}

void KestrinClauseEncoder::orient(KestrinClauseConstant &K)
{
    K.pcRelToHigh();
}

bool KestrinClauseEncoder::orderPCRelative(unsigned E, unsigned Q)
{
    orient(*Constants[0]);
    // Codes 6 and 11 are the ones handled here because placeConstants splits the embedded constant
    // for them.
    const unsigned code = kestrinTupleCountCode(NumTuples);
    if ((code != 6 && code != 11) || !Constants[0]->isPCRel())
        return false;
    /* A constant split over two quadwords cannot be pc-relative. */
    for (size_t j = 1; j < Constants.size(); ++j)
        if (!Constants[j]->isPCRel()) {
            std::swap(Constants[0], Constants[j]);
            return false;
        }
    const unsigned c = unsigned(Constants.size());
    if (NumTuples < c + 1 || Q + (c + 1) / 2 > kestrinReturnEightA())
        return report(loc(NumTuples - 1, 0), "Too many constants requiring PC-relative modification in clause");
    // With PC-relative constants only, an unused zero takes the embedded place, the first constant
    // moves to the end, and another zero follows to keep the number behind the embedded one even.
    // One address alone becomes zero, address, zero.
    std::unique_ptr<KestrinClauseConstant> first = std::move(Constants[0]);
    Constants[0] = std::make_unique<KestrinClauseConstant>();
    Constants.push_back(std::move(first));
    Constants.push_back(std::make_unique<KestrinClauseConstant>());
    (void)E;
    return false;
}

bool KestrinClauseEncoder::assignConstantSelectors()
{
    for (auto &k : Constants) {
        uint32_t fau = 0;
        if (k->hasUses() && !kestrinp_fau_of_ecn(k->ECN, fau)) {
            const KestrinConstantUse &u = k->LoUses.empty() ? k->HiUses.front() : k->LoUses.front();
            return report(u.Ref.Tuple, u.Ref.Unit,
                          "Too many constants read in clause: constant " + Twine(k->ECN) + " has no FAU-RAM index");
        }
        for (unsigned half = 0; half < 2; ++half)
            for (const KestrinConstantUse &u : half ? k->HiUses : k->LoUses) {
                // Selector 4 reads the low half or a whole constant, 5 the high half, and both go
                // through the same FAU index.
                if (setSourceSelector(u.Ref.Tuple, u.Ref.Unit, u.Ref.Operand, half ? 5 : 4))
                    return report(u.Ref.Tuple, u.Ref.Unit, "Invalid operand type");
                if (setFAU(u.Ref.Tuple, u.Ref.Unit, fau))
                    return true;
            }
    }
    for (const KestrinConstantUse &u : DirectZero.LoUses) {
        const unsigned t = u.Ref.Tuple, un = u.Ref.Unit, op = u.Ref.Operand;
        // setSourceSelector answers true for a refusal, so the part after && runs only when
        // selector 3 was refused. On FMA a 64-bit clause may fall back to 5; on ADD, selector 5 of
        // a 64-bit clause is the one way to get a direct zero.
        bool rejected;
        if (un == 0)
            rejected = setSourceSelector(t, un, op, 3) && (!Is64 || setSourceSelector(t, un, op, 5));
        else
            rejected = !Is64 || setSourceSelector(t, un, op, 5);
        if (rejected)
            return report(t, un, "Invalid operand type");
    }
    for (const KestrinConstantUse &u : FAUZero.LoUses) {
        const unsigned t = u.Ref.Tuple, un = u.Ref.Unit, op = u.Ref.Operand;
        // With index 0 a 32-bit clause may use either half, so 5 is tried when 4 is refused.
        if (setSourceSelector(t, un, op, 4) && (Is64 || setSourceSelector(t, un, op, 5)))
            return report(t, un, "Invalid operand type");
        if (setFAU(t, un, 0))
            return true;
    }
    return false;
}

/* ---- Instructions ------------------------------------------------------------ */

bool KestrinClauseEncoder::finishInstructions(unsigned K)
{
    for (unsigned u = 0; u < 2; ++u) {
        const unsigned opcode = inst(K, u).getOpcode();
        if (kestrinMustEndClause(opcode) && K != NumTuples - 1)
            return report(K, u, "Instruction must be in last tuple of clause");
        // Writing the test as K + 2 avoids an unsigned NumTuples - 2, which would wrap in a
        // one-tuple clause.
        if (kestrinMustBePenultimate(opcode) && K + 2 != NumTuples)
            return report(K, u, "Instruction must be in penultimate tuple of clause");

        KestrinModifierSet lists;
        lists.initFromMCInst(inst(K, u));
        /* The word holds only the modifiers its fields place: any other
         * would be lost, and the code would compute something else than
         * its instructions say. */
        unsigned unplacedSlot = 0, unplaced = 0;
        if (kestrinFindUnplacedModifier(lists, unplacedSlot, unplaced))
            return report(K, u,
                          "Modifier ." + kestrinModifierName(unplaced) + " has no field in " +
                              Emitter.instrInfo().getName(opcode) + " (slot " + Twine(unplacedSlot) + ")");
        // Only the ADD is encoded against a partner, the FMA of its tuple; the FMA is encoded as
        // if alone.
        const unsigned partner = u ? inst(K, 0).getOpcode() : kestrinNoInstruction();
        uint32_t field[2] = { uint32_t(Tuples[K].Word[u]), uint32_t(Tuples[K].Word[u] >> 32) };
        uint32_t swap[2] = { 0, 0 };
        unsigned slotA = 0, slotB = 0;
        const MCInst *mi = &inst(K, u);
        MCInst exchanged;
        // A true result means the fields do not fit this source order. If swap is empty there is
        // no remedy; otherwise slotA and slotB name two sources to exchange, and swap holds bits
        // to set in the word once they are.
        if (kestrinEncodeInstrFields(field, lists, partner, swap, slotA, slotB)) {
            if (!(swap[0] | swap[1]))
                return report(K, u, "Invalid combination of modifiers and source operands");
            const unsigned ia = operandOfSlot(K, u, slotA), ib = operandOfSlot(K, u, slotB);
            if (ia == ~0u || ib == ~0u)
                return report(K, u, "Invalid combination of modifiers and source operands");
            const unsigned sa = getSourceSelector(K, u, slotA), sb = getSourceSelector(K, u, slotB);
            const bool lowHigh = (slotA < 5) != (slotB < 5);
            const unsigned highSlotSel = slotA >= 5 ? sa : sb;
            if (u == 0 && lowHigh && highSlotSel == 2) {
                /* The block's third read slot can only serve the later
                 * source: exchange the readers and re-encode the block. */
                for (KestrinRegisterAccess &a : Accesses[K])
                    for (KestrinOperandRef &r : a.Users)
                        if (r.Tuple == K && r.Unit == 0 && (r.Operand == ia || r.Operand == ib))
                            r.Operand = uint8_t(r.Operand == ia ? ib : ia);
                if (encodeRegisters(K))
                    return true;
            } else if (setSourceSelector(K, u, ib, sa) || setSourceSelector(K, u, ia, sb)) {
                return report(K, u, "Invalid operand type");
            }
            // Modifiers belong to their operand, so they change slots with it; otherwise a
            // modifier of the first source would apply to the second.
            const KestrinModifierSet swapped = kestrinSwapSourceModifiers(lists, slotA, slotB);
            exchanged = inst(K, u);
            {
                const MCOperand t = exchanged.getOperand(ia);
                exchanged.getOperand(ia) = exchanged.getOperand(ib);
                exchanged.getOperand(ib) = t;
            }
            // The word is read again because the exchange above has rewritten its selectors. A
            // second refusal is final: one exchange is tried and no more.
            uint32_t again[2] = { uint32_t(Tuples[K].Word[u]) | swap[0], uint32_t(Tuples[K].Word[u] >> 32) | swap[1] };
            uint32_t swap2[2] = { 0, 0 };
            unsigned a2, b2;
            if (kestrinEncodeInstrFields(again, swapped, partner, swap2, a2, b2))
                return report(K, u, "Invalid combination of modifiers and source operands");
            field[0] = again[0];
            field[1] = again[1];
            mi = &exchanged;
        }
        // A source slot may have a bit in the word that says its operand is a null register. It
        // has to be set for a special register and clear for anything else; a slot without such a
        // bit counts as clear and so cannot take one.
        for (SlotWalk it(*this, K, u, 3, 9); !it.done(); it.next()) {
            if (it.OperandIndex >= mi->getNumOperands())
                continue;
            const MCOperand &mo = mi->getOperand(it.OperandIndex);
            const bool null = mo.isReg() && isSpecialReg(mo.getReg());
            const unsigned bit = kestrinSlotRegisterClass(it.Slot);
            const bool set = bit < 64 && ((bit < 32 ? field[0] >> bit : field[1] >> (bit - 32)) & 1);
            if (set != null)
                return report(K, u, "Invalid combination of modifiers and null registers");
        }
        if (!kestrinOpcodeAvailable(opcode, STI.getFeatureBits()))
            return report(K, u, "Instruction not valid on this target");
        // The upper half of the word only helps while encoding; pack takes 23 bits for FMA and 20
        // for ADD.
        Tuples[K].Word[u] = (uint64_t(field[1]) << 32 | field[0]) | kestrinGetOpcodeBits(opcode).Fixed;
    }
    return false;
}

/* ---- Image and output ----------------------------------------------------------- */

void KestrinClauseEncoder::insertBits(uint32_t Bit, uint32_t Width, uint64_t Value)
{
    if (Width < 64)
        Value &= (uint64_t(1) << Width) - 1;
    // Splits the value at 32-bit word borders. The 45-bit header at bit 83 starts at bit 19 of
    // word 2, so 13 bits go there and 32 into word 3. Bits are added with OR and never cleared, so
    // fields must not overlap.
    for (uint32_t done = 0; done < Width;) {
        const uint32_t b = Bit + done, room = 32 - b % 32, take = std::min(room, Width - done);
        const uint64_t piece = (Value >> done) & ((uint64_t(1) << take) - 1);
        Image[b / 32] |= uint32_t(piece << (b % 32));
        done += take;
    }
    BitLength = std::max(BitLength, Bit + Width);
}

uint64_t KestrinClauseEncoder::word64(unsigned W) const
{
    return uint64_t(Image[2 * W + 1]) << 32 | Image[2 * W];
}

void KestrinClauseEncoder::layout()
{
    const unsigned n = NumTuples;
    const unsigned c = unsigned(Constants.size());
    insertBits(83, 45, Header & ((uint64_t(1) << 45) - 1));
    for (unsigned i = 0; i < n; ++i) {
        uint64_t low, high;
        Tuples[i].pack(low, high);
        if (kestrinp_tuple_split[i]) {
            insertBits(kestrinp_tuple_bit[i], 45, low & ((uint64_t(1) << 45) - 1));
            // 19 bits come from the top of low and 11 from high, together the 30 bits left.
            const uint64_t rest = low >> 45 | high << 19; /* tuple bits 45-74 */
            insertBits(kestrinp_tuple_split[i], 30, rest & ((uint64_t(1) << 30) - 1));
        } else {
            insertBits(kestrinp_tuple_bit[i], 64, low);
            insertBits(kestrinp_tuple_bit[i] + 64, 11, high & 0x7FF);
        }
        // Lets emitWords find the tuple that begins in a 64-bit word, where the low bits of its
        // constant are patched.
        WordTuple[kestrinp_tuple_word[i]] = int32_t(i);
    }
    for (unsigned i = 0; i < n; ++i) {
        uint64_t low, high;
        Tuples[i].pack(low, high);
        // These are bits 75 to 77 of the packed tuple, the top three of the ADD word, which lie
        // outside its 75-bit run.
        insertBits(kestrinp_top_bit(i, n), 3, (high >> 11) & 7);
    }
    /* The tag bytes. */
    auto tag = [&](unsigned Quad, unsigned Value) { insertBits(128 * Quad, 8, Value); };
    // The bit 0x40 closes the clause: it is set here when no constant quadword follows, and
    // otherwise placeConstants sets it in the last one. Some tuple counts test c < 2 because one
    // constant can be embedded among the tuples and needs no quadword of its own. Where a tag
    // leaves its low three bits clear, a tuple's top bits go there.
    switch (n) {
    case 1: tag(0, c == 0 ? 0x48 : 0x08); break;
    case 2: tag(0, 0x28); tag(1, c == 0 ? 0x43 : 0x03); break;
    case 3: tag(0, 0x28); tag(1, 0x20); tag(2, c < 2 ? 0x44 : 0x04); break;
    case 4: tag(0, 0x28); tag(1, 0x20); tag(2, c == 0 ? 0x45 : 0x05); break;
    case 5: tag(0, 0x28); tag(1, 0x20); insertBits(256 + 6, 2, 2); tag(3, c < 2 ? 0x50 : 0x10); break;
    case 6: tag(0, 0x28); tag(1, 0x20); tag(2, 0x01); tag(3, 0x60); tag(4, c < 2 ? 0x46 : 0x06); break;
    case 7: tag(0, 0x28); tag(1, 0x20); tag(2, 0x01); tag(3, 0x60); tag(4, c == 0 ? 0x47 : 0x07); break;
    case 8:
        tag(0, 0x28); tag(1, 0x20); tag(2, 0x01); tag(3, 0x60); insertBits(512 + 6, 2, 3);
        tag(5, c < 2 ? 0x58 : 0x18);
        break;
    default: break;
    }
    placeConstants();
}

void KestrinClauseEncoder::addFixup(const KestrinEncodedValue &V, uint32_t Offset, unsigned Kind)
{
    MCContext &ctx = Emitter.context();
    const MCExpr *e;
    if (V.Kind == KestrinEncodedValue::Literal) {
        e = MCConstantExpr::create(int64_t(V.Bits), ctx);
    } else {
        e = V.Expr;
        /* A symbol named with dotted modifiers is its plain symbol here. */
        unsigned ws;
        if (const MCSymbolRefExpr *sym = kestrinp_symbol_of(e, ws)) {
            StringRef base;
            SmallVector<unsigned, 4> ids;
            kestrinSplitModifiers(sym->getSymbol().getName(), base, ids);
            if (!ids.empty()) {
                const auto *k = dyn_cast<KestrinMCExpr>(e);
                e = KestrinMCExpr::create(MCSymbolRefExpr::create(ctx.getOrCreateSymbol(base), ctx), 0,
                                          k ? k->getRelocKind() : 0, ctx);
            }
        }
    }
    // PC-relative variants of the kinds lie at a fixed distance from the plain ones.
    if (V.isPCRel())
        Kind += KestrinPCRelFixupOffset;
    Pending[Offset / 8].push_back({ e, Offset, Kind });
}

void KestrinClauseEncoder::placeConstants()
{
    if (Constants.empty())
        return;
    const unsigned n = NumTuples;
    const unsigned last = kestrinTupleQuadwords(n) - 1;
    unsigned first = 0;
    if (kestrinHasEmbeddedConstant(n)) {
        const KestrinClauseConstant &k = *Constants[0];
        const uint32_t B = 16 * last;
        const unsigned code = kestrinTupleCountCode(n);
        // For these codes the whole embedded constant lies in the last tuple quadword, from byte
        // B. For the others a part sits in the last word of the quadword before, at B - 8, and the
        // rest at B + 8.
        if (code == 3 || code == 8) {
            if (Is64 || k.isPCRel64()) {
                addFixup(k.Lo, B, fixup_R_KESTRIN_L56);
                addFixup(k.Lo, B + 8, fixup_R_KESTRIN_L04);
            } else {
                addFixup(k.Hi, B + 8, fixup_R_KESTRIN_LH04);
                addFixup(k.Hi, B, fixup_R_KESTRIN_LH28);
                addFixup(k.Lo, B, fixup_R_KESTRIN_LL28);
            }
            /* The pc-relative nibbles of the embedded constant. */
            static const uint32_t lo[4] = { 0, 2, 5, 7 }, hi[4] = { 0, 0, 0, 2 };
            const unsigned mode = k.IsPair ? k.pcRelMode() : (k.isPCRel() ? 1 : 0);
            insertBits(8 * B + 68, 5, lo[mode]);
            insertBits(8 * B + 72, 5, hi[mode]);
        } else {
            addFixup(k.Lo, B - 8, fixup_R_KESTRIN_EC0_H15);
            if (Is64) {
                addFixup(k.Lo, B + 8, fixup_R_KESTRIN_EC0_H45);
            } else {
                addFixup(k.Lo, B + 8, fixup_R_KESTRIN_EC0_HL13);
                addFixup(k.Hi, B + 8, fixup_R_KESTRIN_EC0_HH32);
            }
        }
        first = 1;
    }
    for (unsigned i = first, quad = last + 1; i < Constants.size(); i += 2, ++quad) {
        const KestrinClauseConstant &A = *Constants[i];
        const uint32_t X = 16 * quad;
        if (Is64 || A.isPCRel64()) {
            addFixup(A.Lo, X + 8, fixup_R_KESTRIN_L04);
            addFixup(A.Lo, X, fixup_R_KESTRIN_L56);
        } else {
            addFixup(A.Hi, X + 8, fixup_R_KESTRIN_LH04);
            addFixup(A.Hi, X, fixup_R_KESTRIN_LH28);
            addFixup(A.Lo, X, fixup_R_KESTRIN_LL28);
        }
        const bool lastQuad = i + 2 == Constants.size();
        // A constant quadword at position 2 has tag code 1, which gives 0x31, or 0x71 if it is the
        // last one of the clause.
        insertBits(8 * X, 8, (kestrinp_constant_tag(quad, A.ECN) | 0x30) + (lastQuad ? 0x40 : 0));
        if (i + 1 < Constants.size()) {
            const KestrinClauseConstant &B = *Constants[i + 1];
            if (Is64 || B.isPCRel64()) {
                addFixup(B.Lo, X + 8, fixup_R_KESTRIN_H60);
            } else {
                addFixup(B.Hi, X + 8, fixup_R_KESTRIN_HH32);
                addFixup(B.Lo, X + 8, fixup_R_KESTRIN_HL28);
            }
            // The nibbles are written only for a PC-relative first constant; two plain ones were
            // paired so that their top bits cannot look like marks.
            if (A.isPCRel())
                placePairNibbles(A, B, 8 * X);
            if (!Is64 && B.isPCRel() && A.pcRelMode() == 3 && B.pcRelMode() == 1)
                addFixup(B.Hi, X, fixup_R_KESTRIN_M_7_3);
        }
        // The constant bits are added later as fixups, so the full quadword has to be counted here
        // or emitWords would cut it off.
        BitLength = std::max(BitLength, 8 * X + 128);
    }
}

void KestrinClauseEncoder::placePairNibbles(const KestrinClauseConstant &A, const KestrinClauseConstant &B,
                                            uint32_t Bit)
{
    /* Four nibbles, some absent, by the two constants' pc-relative modes;
     * t is the second constant's top 4 bits and w bits 28-31 of its low
     * value. */
    const unsigned ma = A.pcRelMode(), mb = B.pcRelMode();
    // Beside a plain second constant the first nibble is its top nibble plus a distance, modulo
    // 16: 1 for mode 1, 4 for mode 2 and 7 for mode 3. With t = 15 and mode 1 the nibble becomes
    // 0. For the PC-relative partners that pairing lets through, it is a fixed 2, 5 or 7 instead.
    const unsigned t = B.topBits();
    const unsigned w = unsigned(B.Lo.literalBits() >> 28) & 15;
    int n[4] = { -1, -1, -1, -1 };
    switch (ma) {
    case 1:
        if (mb == 0)
            n[0] = int((t + 1) & 15);
        else
            n[0] = mb == 1 ? 2 : int((t + 1) & 15), n[1] = 0;
        break;
    case 2:
        n[0] = mb == 0 ? int((t + 4) & 15) : 5;
        if (mb)
            n[1] = 0;
        break;
    case 3:
        if (mb == 0) {
            n[0] = int((t + 7) & 15);
            n[2] = int(w);
        } else {
            n[0] = 7;
            n[1] = 0;
            if (mb == 2)
                n[2] = int((w + 1) & 15);
            else if (mb == 3)
                n[2] = 2, n[3] = 0;
        }
        break;
    default:
        return;
    }
    // The last two places are used in 32-bit clauses alone, and an entry left at -1 writes
    // nothing.
    const uint32_t at[4] = { 64, 124, 32, 92 };
    for (unsigned i = 0; i < 4; ++i)
        if (n[i] >= 0 && (i < 2 || !Is64))
            insertBits(Bit + at[i], 4, uint64_t(n[i]));
}

bool KestrinClauseEncoder::emitWords(raw_ostream &OS, SmallVectorImpl<MCFixup> &Fixups)
{
    const unsigned words = (BitLength + 63) / 64;
    SmallVector<uint64_t, 16> out(words);
    SmallVector<MCFixup, 8> symbolic;
    for (unsigned w = 0; w < words; ++w) {
        uint64_t word = word64(w);
        if (w < 12 && WordTuple[w] >= 0) {
            const unsigned i = unsigned(WordTuple[w]);
            const KestrinClauseConstant *k = TupleConstant[i];
            if (k) {
                const KestrinConstantUse *use = nullptr;
                // A shared constant may be read by tuples with different low four bits, so the use
                // of this tuple is looked up instead of taking the first one.
                for (const KestrinConstantUse &u : k->LoUses)
                    if (u.Ref.Tuple == i) {
                        use = &u;
                        break;
                    }
                if (use) {
                    // The kinds for the tuples follow one another, so adding the tuple number
                    // selects the one for this tuple's position.
                    unsigned kind = (Is64 ? fixup_R_KESTRIN_T0_64_RRB : fixup_R_KESTRIN_T0_32_RRB) + i;
                    if (k->isPCRel())
                        kind += KestrinPCRelFixupOffset;
                    int64_t number;
                    // A value known now goes into the word at once; anything else becomes a fixup.
                    // Both ways end in kestrinFixupValueBits, which kestrinPatchFixup calls too,
                    // so the bits land the same whether the number is known early or late.
                    const bool plain = use->Value.Kind == KestrinEncodedValue::Literal ||
                                       use->Value.Expr->evaluateAsAbsolute(number) ||
                                       (isa<KestrinMCExpr>(use->Value.Expr) &&
                                        cast<KestrinMCExpr>(use->Value.Expr)->getConstant(number));
                    if (plain)
                        kestrinFixupValueBits(kind, false, word, use->Value.lowBits());
                    else
                        symbolic.push_back(MCFixup::create(8 * w, use->Value.Expr, MCFixupKind(kind)));
                }
            }
        }
        auto it = Pending.find(w);
        if (it != Pending.end())
            for (const KestrinPendingFixup &f : it->second) {
                int64_t number;
                const auto *k = dyn_cast<KestrinMCExpr>(f.Expr);
                if (f.Expr->evaluateAsAbsolute(number) || (k && k->getConstant(number)))
                    kestrinFixupValueBits(f.Kind, k && k->getWordSelect() == 2, word, uint64_t(number));
                else
                    symbolic.push_back(MCFixup::create(f.Offset, f.Expr, MCFixupKind(f.Kind)));
            }
        out[w] = word;
    }
    for (uint64_t w : out)
        support::endian::write<uint64_t>(OS, w, support::little);
    Fixups.append(symbolic.begin(), symbolic.end());
    return false;
}

// Needs a successful prepare. A negative TupleIndex writes the whole clause with its fixups; any
// other value must be below NumTuples and writes just that packed tuple, without fixups. Nothing
// is written when a step fails.
bool KestrinClauseEncoder::encode(raw_ostream &OS, SmallVectorImpl<MCFixup> &Fixups, int TupleIndex)
{
    if (NumTuples == 0) {
        /* A padding clause: one zero quadword. */
        BitLength = 128;
        if (TupleIndex < 0)
            support::endian::write<uint64_t>(OS, 0, support::little),
                support::endian::write<uint64_t>(OS, 0, support::little);
        return false;
    }
    for (unsigned t = 0; t < NumTuples; ++t)
        if (encodeRegisters(t))
            return true;
    // From here up to finishInstructions the missing selectors and immediates go into the
    // operation words. finishInstructions has to follow, since it checks the completed words and
    // may exchange sources.
    selectSpecialRegisters();
    if (writeInlineImmediates() || collectConstants() || groupConstants() || countAndOrderConstants() ||
        assignConstantSelectors())
        return true;
    for (unsigned t = 0; t < NumTuples; ++t)
        if (finishInstructions(t))
            return true;
    layout();
    if (TupleIndex >= 0) {
        uint64_t low, high;
        Tuples[unsigned(TupleIndex)].pack(low, high);
        // Ten bytes in all: 64 bits and the remaining 14 of the 78-bit tuple, in little-endian
        // order.
        support::endian::write<uint64_t>(OS, low, support::little);
        support::endian::write<uint16_t>(OS, uint16_t(high & 0x3FFF), support::little);
    } else if (emitWords(OS, Fixups)) {
        return true;
    }
    // The dump shows the image without the values that come in as fixups, since emitWords adds
    // those to its own copy of the words.
    if (kestrinBackendOptions().MCDump) {
        raw_ostream &os = Emitter.dumpStream() ? *Emitter.dumpStream() : dbgs();
        print(os);
        os << "Clause layout:\n";
        printLayout(os);
    }
    return false;
}

/* ---- The dump ----------------------------------------------------------------- */

void KestrinClauseEncoder::print(raw_ostream &OS) const
{
    OS << "ClauseEncoding {\n";
    if (NumTuples == 0) {
        OS << "  Padding clause\n";
        OS << "}\n";
        return;
    }
    OS << "Header: ";
    kestrinp_binary(OS, Header >> 32, 13);
    kestrinp_binary(OS, Header, 32);
    OS << "\n  Plg: ";
    kestrinPrintClauseFlags(OS, Header, 0);
    OS << "\n  Eplg: ";
    kestrinPrintClauseFlags(OS, Header, 1);
    OS << "\nClause Constants:\n";
    for (const auto &c : Constants) {
        c->print(OS);
        OS << "\n";
    }
    for (unsigned i = 0; i < NumTuples; ++i) {
        const KestrinTupleEncoding &e = Tuples[i];
        OS << " T" << i << "\n    FAURAM  : ";
        kestrinp_binary(OS, e.FAU, 8);
        OS << "\n    RegBlock: ";
        if (e.Block >> 27) {
            OS << "RegBlock Enc: ";
            kestrinp_binary(OS, e.Block, 32);
            OS << "\n";
        }
        const uint32_t b = e.Block;
        SmallVector<unsigned, 6> bars;
        unsigned format;
        if (Is64) {
            // The six ones of format 2 are tested first because they include the three ones of
            // format 1.
            format = ((b >> 21) & 63) == 63 ? 2 : ((b >> 24) & 7) == 7 ? 1 : 0;
            bars = { 13, 9, 4 };
            if (format == 0)
                bars.append({ 21, 18 });
            else if (format == 1)
                bars.append({ 23, 18 });
            else
                bars.append({ 20, 15 });
            OS << "cl64 M" << format << ": ";
        } else {
            format = b > 0x7FFFFF ? 0 : (b >> 18) & 1 ? 2 : 1;
            bars = { 22, 11, 5 };
            if (format == 0)
                bars.push_back(16);
            else
                bars.append({ 18, 17 });
            OS << "cl32 M" << format << ": ";
        }
        for (unsigned bit = 27; bit-- > 0;) {
            if (std::find(bars.begin(), bars.end(), bit) != bars.end())
                OS << '|';
            OS << ((b >> bit) & 1 ? '1' : '0');
        }
        OS << "\n    FMA Inst: ";
        kestrinp_binary(OS, e.Word[0], 23);
        OS << " (temporary ";
        kestrinp_binary(OS, e.Word[0] >> 32, 32);
        OS << ")\n    ADD Inst: ";
        kestrinp_binary(OS, e.Word[1], 20);
        OS << " (temporary ";
        kestrinp_binary(OS, e.Word[1] >> 32, 32);
        OS << ")\n";
    }
    OS << "}\n";
}

void KestrinClauseEncoder::printLayout(raw_ostream &OS) const
{
    const unsigned quads = (BitLength + 127) / 128;
    for (unsigned q = 0; q < quads; ++q) {
        // Highest bit first. The tag byte stands apart at the right, and the 120 bits above it
        // come in groups of 15. Positions past the encoded length stay blank.
        for (unsigned n = 128; n-- > 0;) {
            if (n == 7 || (n > 7 && (n - 7) % 15 == 0))
                OS << ' ';
            const unsigned b = 128 * q + n;
            OS << (b < BitLength ? ((Image[b / 32] >> (b % 32)) & 1 ? '1' : '0') : ' ');
        }
        OS << "\n";
    }
}
