/* The clause constant model (see zuno_backend_constants.h). */
#include "compiler/backend/mc/zuno_backend_constants.h"

#include <algorithm>
#include <cstring>

#include <llvm/ADT/APFloat.h>
#include <llvm/CodeGen/MachineBasicBlock.h>
#include <llvm/CodeGen/MachineInstr.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/GlobalValue.h>
#include <llvm/MC/MCInstrDesc.h>

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

// Models the constants that a clause's instructions read and packs them into shared slots, each
// with a low and a high half. Operands become KestrinConstantValue objects, collect gathers those
// that need a slot, and the clause state queues them as groups until solvePending hands them to a
// solver. In mode 0 that solver is a packer that places halves greedily; in other modes it is a
// plain list without duplicates. Slot counts are exact for solved groups and an estimate for
// pending ones. Two equality tests exist: equals for collecting, and the looser kestrinSolverEqual
// for sharing space.
bool kestrinp_same_name(const char *a, const char *b)
{
    if (!a || !b)
        return !a && !b;
    return std::strcmp(a, b) == 0;
}

/* The bits of a floating-point immediate as the half flags select them. */
uint64_t kestrinp_fp_bits(const ConstantFP &c, unsigned half)
{
    APFloat value = c.getValueAPF();
    // A single without a half flag keeps its own 32-bit pattern. With a flag it is widened to
    // double first, and the flag picks a word of that: 1.0 gives 0x3F800000 with flag 0, but
    // 0x3FF00000 with flag 2 and 0 with flag 1.
    const bool single = &value.getSemantics() == &APFloat::IEEEsingle();
    if (single && half != 1 && half != 2)
        return value.bitcastToAPInt().getZExtValue();
    bool lost = false;
    value.convert(APFloat::IEEEdouble(), APFloat::rmNearestTiesToEven, &lost);
    const uint64_t bits = value.bitcastToAPInt().getZExtValue();
    if (half == 1)
        return bits & 0xFFFFFFFFu;
    if (half == 2)
        return bits >> 32;
    return bits;
}

} // namespace

/* ---- Values --------------------------------------------------------------- */

unsigned KestrinConstantValue::halfFlags() const
{
    // Flag 1 selects the low word, 2 the high word, and 0 the whole value.
    return Operand.isReg() ? 0 : Operand.getTargetFlags();
}

bool KestrinConstantValue::isHighWordOnly() const
{
    return !Operand.isReg() && Operand.getTargetFlags() == 2;
}

void KestrinConstantValue::lowering(unsigned &RelocKind, unsigned &WordSelect) const
{
    /* The copy keeps its instruction, which decides a block's form. */
    const MachineInstr *MI = Operand.isReg() ? nullptr : Operand.getParent();
    // An operand that belongs to no instruction counts as read by a non-branch.
    kestrinOperandRelocation(Operand, MI && MI->isBranch(), RelocKind, WordSelect);
}

void llvm::kestrinOperandRelocation(const MachineOperand &MO, bool IsBranch, unsigned &RelocKind,
                                    unsigned &WordSelect)
{
    // RelocKind comes out as 0 for none, 1 for an outside symbol, 2 for a PC-relative value and 3
    // for the high word of one. Where the kind already settles the word, WordSelect is reset to 0;
    // otherwise it passes the flags on.
    const unsigned flags = MO.isReg() ? 0 : MO.getTargetFlags();
    RelocKind = 0;
    WordSelect = flags;
    switch (MO.getType()) {
    case MachineOperand::MO_MachineBasicBlock:
    case MachineOperand::MO_JumpTableIndex:
        /* A branch adds its target's offset to the clause's address itself;
         * any other reader of a block (the return address a call sets up)
         * takes the block's address, a PC-relative constant. A block's high
         * word is its address's, even in a branch. */
        if (flags == 2)
            RelocKind = 3, WordSelect = 0;
        else if (!IsBranch)
            RelocKind = 2, WordSelect = 0;
        break;
    // Kept at kind 1 for either word, so WordSelect still tells the words apart.
    case MachineOperand::MO_ExternalSymbol:
        RelocKind = 1;
        break;
    case MachineOperand::MO_GlobalAddress:
    // A constant pool entry is never a declaration, so only kinds 2 and 3 apply to it. A global
    // defined in the module gives kind 2 and word 1 with flag 1, but kind 3 and word 0 with flag
    // 2.
    case MachineOperand::MO_ConstantPoolIndex:
        /* A declaration is an outside symbol, which the loader fills. */
        if (MO.isGlobal() && MO.getGlobal()->isDeclaration())
            RelocKind = 1;
        else if (flags == 2)
            RelocKind = 3, WordSelect = 0;
        else
            RelocKind = 2;
        break;
    default:
        break;
    }
}

// The result is a mask of the halves a value may occupy: bit 0 for low, bit 1 for high, 3 for
// either.
unsigned llvm::kestrinConstantHalves(unsigned RelocKind, unsigned WordSelect, bool Is32BitTarget)
{
    /* A PC-relative high word sits above its low word on either target: in
     * a low half it would read as a PC-relative low word of its own. */
    if (RelocKind == 3)
        return 2;
    /* An outside symbol, which the loader fills, takes a low half when its
     * low word is read, and always on the 32-bit target. */
    if (RelocKind == 1)
        return WordSelect == 1 || Is32BitTarget ? 1 : 3;
    // Values without a relocation and PC-relative low words may go in either half.
    return 3;
}

KestrinConstantValue KestrinConstantValue::fromOperand(const MachineOperand &MO)
{
    KestrinConstantValue v;
    // Symbol is the fallback, so any operand type without a case below, such as a block or a jump
    // table, is treated as one.
    v.Kind = Symbol;
    v.Operand = MO;
    const unsigned half = MO.isReg() ? 0 : MO.getTargetFlags();
    uint32_t code = 0;
    switch (MO.getType()) {
    case MachineOperand::MO_Immediate: {
        const uint64_t imm = uint64_t(MO.getImm());
        v.Kind = Literal;
        // The selected word is moved down to the low bits: 0x1122334455667788 with flag 2 is
        // stored as 0x11223344. The operand keeps its flags besides.
        v.Value = half == 1 ? imm & 0xFFFFFFFFu : half == 2 ? imm >> 32 : imm;
        break;
    }
    case MachineOperand::MO_FPImmediate:
        v.Kind = Literal;
        v.Value = kestrinp_fp_bits(*MO.getFPImm(), half);
        break;
    case MachineOperand::MO_ExternalSymbol:
        // A symbol whose name is a FAU name is not an address but a FAU value, and Value then
        // holds its code.
        if (kestrinFAUCode(MO.getSymbolName() ? StringRef(MO.getSymbolName()) : StringRef(), code)) {
            v.Kind = FAURam;
            v.Value = code;
        }
        break;
    case MachineOperand::MO_GlobalAddress: {
        const GlobalValue *gv = MO.getGlobal();
        // Needs external linkage as well as a missing body, so a weak external declaration stays a
        // Symbol here although kestrinOperandRelocation gives it kind 1.
        if (gv->hasExternalLinkage() && gv->isDeclaration())
            v.Kind = External;
        // Tested after the linkage, so that a FAU name overrides External.
        if (kestrinFAUCode(gv->getName(), code)) {
            v.Kind = FAURam;
            v.Value = code;
        }
        break;
    }
    default:
        break;
    }
    return v;
}

bool KestrinConstantValue::equals(const KestrinConstantValue &A, const KestrinConstantValue &B, bool ExactHalf)
{
    if (A.Kind != B.Kind)
        return false;
    // Bit 0 is ignored, so a whole value and its low word compare equal, while the high word stays
    // distinct. For FAU values the high-word bit is ignored too, unless ExactHalf is set.
    unsigned mask = ~1u;
    if (A.Kind == FAURam && !ExactHalf)
        mask &= ~2u;
    if ((A.halfFlags() ^ B.halfFlags()) & mask)
        return false;
    if (A.Kind == Literal)
        return A.Value == B.Value;
    // Two FAU values are compared by code alone, so an external symbol and a global naming the
    // same one are equal.
    if (A.Kind == FAURam)
        return uint32_t(A.Value) == uint32_t(B.Value);
    const MachineOperand &a = A.Operand, &b = B.Operand;
    if (a.getType() != b.getType())
        return false;
    switch (a.getType()) {
    case MachineOperand::MO_Immediate:
        return a.getImm() == b.getImm();
    case MachineOperand::MO_FPImmediate:
        return a.getFPImm() == b.getFPImm();
    case MachineOperand::MO_MachineBasicBlock:
        return a.getMBB()->getNumber() == b.getMBB()->getNumber();
    case MachineOperand::MO_FrameIndex:
    case MachineOperand::MO_JumpTableIndex:
        return a.getIndex() == b.getIndex();
    case MachineOperand::MO_ConstantPoolIndex:
    case MachineOperand::MO_TargetIndex:
        /* Index and offset each, as the solvers compare them. */
        return a.getIndex() == b.getIndex() && a.getOffset() == b.getOffset();
    case MachineOperand::MO_ExternalSymbol:
        return kestrinp_same_name(a.getSymbolName(), b.getSymbolName());
    case MachineOperand::MO_GlobalAddress:
        // Globals are matched by name here, while kestrinSolverEqual matches them by pointer.
        return a.getGlobal()->getName() == b.getGlobal()->getName() && a.getOffset() == b.getOffset();
    case MachineOperand::MO_BlockAddress:
        return a.getBlockAddress() == b.getBlockAddress();
    default:
        return false;
    }
}

/* ---- Instruction constants ------------------------------------------------ */

bool KestrinInstrConstants::isFreeZero(const MCInstrDesc &Desc, unsigned OperandIndex, const MachineOperand &MO,
                                       unsigned UnitClass)
{
    unsigned unit = UnitClass;
    // UnitClass 0 means the instruction's own unit applies. If that is 3, the operand decides.
    // Only unit 1 reads a zero without a constant slot.
    if (unit == 0)
        unit = unsigned((Desc.TSFlags & KestrinTSFUnitMask) >> KestrinTSFUnitShift);
    if (unit == 3)
        unit = kestrinOperandUnit(Desc, OperandIndex);
    if (unit != 1)
        return false;
    // The word selected by the half flag is tested, not the whole immediate: 0x100000000 with flag
    // 1 is a free zero, with flag 2 it is not.
    if (MO.isImm())
        return KestrinConstantValue::fromOperand(MO).Value == 0;
    // Only positive zero has all bits clear. Negative zero carries the sign bit and needs a real
    // constant.
    if (MO.isFPImm())
        return MO.getFPImm()->getValueAPF().isPosZero();
    return false;
}

void KestrinInstrConstants::collect(const MachineInstr &MI, unsigned UnitClass, bool SkipFAURam,
                                    KestrinConstantSlotList &List)
{
    const MCInstrDesc &desc = MI.getDesc();
    const unsigned defs = desc.getNumDefs();
    const unsigned explicit_ops = MI.getNumExplicitOperands();
    // The last explicit operand is not a source. The test keeps the unsigned subtraction from
    // wrapping when there are no operands.
    const unsigned end = explicit_ops ? explicit_ops - 1 : 0;
    // Drops duplicates against the whole list, including entries from earlier calls with the same
    // list. Halves are compared exactly, so the two words of one address are separate entries.
    auto add = [&](const KestrinConstantValue &v) {
        for (const KestrinConstantValue &e : List)
            if (KestrinConstantValue::equals(e, v, true))
                return;
        List.push_back(v);
    };
    /* Sources come in (value, modifier list) pairs before the last operand. */
    for (unsigned i = defs; i < end; i += 2) {
        const MachineOperand &mo = MI.getOperand(i);
        if (mo.isReg() || mo.isFI())
            continue;
        if (isFreeZero(desc, i, mo, UnitClass))
            continue;
        // Constraint slots for sources start at 3: the first pair after the results is slot 3, the
        // second slot 4.
        const unsigned slot = (i - defs) / 2 + 3;
        const kestrin_isa_constraint *c = kestrinFindOperandConstraint(MI.getOpcode(), slot);
        // An operand of fixed width takes no entry in the list.
        if (c && c->FixedWidth)
            continue;
        KestrinConstantValue v = KestrinConstantValue::fromOperand(mo);
        if (SkipFAURam && v.Kind == KestrinConstantValue::FAURam)
            continue;
        add(v);
        if (v.Kind == KestrinConstantValue::Symbol && (mo.getTargetFlags() & 2)) {
            /* The high word of an address needs its low word too. */
            KestrinConstantValue low = v;
            // The flag is changed on the copy; the instruction's own operand is left as it was.
            low.Operand.setTargetFlags(1);
            add(low);
        }
    }
}

bool llvm::kestrinHasTwoExternal(const KestrinConstantSlotList &List)
{
    // Counts entries, not symbols: the low and the high word of one external symbol are two.
    unsigned n = 0;
    for (const KestrinConstantValue &v : List)
        if (v.Kind == KestrinConstantValue::External && ++n == 2)
            return true;
    return false;
}

bool llvm::kestrinHasTwoExternalLowWord(const KestrinConstantSlotList &List)
{
    unsigned n = 0;
    for (const KestrinConstantValue &v : List) {
        if (v.Kind != KestrinConstantValue::External)
            continue;
        const unsigned flags = v.halfFlags();
        // An entry for the whole value counts as reading the low word. One that reads only the
        // high word does not.
        if ((v.Operand.isReg() || flags == 0 || (flags & 1)) && ++n == 2)
            return true;
    }
    return false;
}

/* ---- Solver equality ------------------------------------------------------ */

bool llvm::kestrinSolverEqual(const KestrinConstantValue &A, const KestrinConstantValue &B, bool HighHalf)
{
    if (A.Kind != B.Kind)
        return false;
    // Outside the high half, literals that differ only in their low four bits share an entry:
    // 0x1230 and 0x123F match, 0x1230 and 0x1240 do not. The half flags play no part for literals.
    if (A.Kind == KestrinConstantValue::Literal)
        return A.Value == B.Value || (!HighHalf && ((A.Value ^ B.Value) & ~uint64_t(0xF)) == 0);
    // Low word and whole value may share, but the high word of an address is a different constant.
    if (A.isHighWordOnly() != B.isHighWordOnly())
        return false;
    const MachineOperand &a = A.Operand, &b = B.Operand;
    if (a.getType() != b.getType())
        return false;
    switch (a.getType()) {
    case MachineOperand::MO_MachineBasicBlock:
        return a.getMBB() == b.getMBB();
    case MachineOperand::MO_MCSymbol:
        return a.getMCSymbol() == b.getMCSymbol();
    case MachineOperand::MO_ConstantPoolIndex:
    case MachineOperand::MO_TargetIndex:
        return a.getIndex() == b.getIndex() && a.getOffset() == b.getOffset();
    case MachineOperand::MO_JumpTableIndex:
        return a.getIndex() == b.getIndex();
    case MachineOperand::MO_ExternalSymbol:
        return kestrinp_same_name(a.getSymbolName(), b.getSymbolName()) && a.getOffset() == b.getOffset();
    case MachineOperand::MO_GlobalAddress:
        return a.getGlobal() == b.getGlobal() && a.getOffset() == b.getOffset();
    case MachineOperand::MO_BlockAddress:
        return a.getBlockAddress() == b.getBlockAddress() && a.getOffset() == b.getOffset();
    // Types without a case, such as frame indices, are never equal, so each use gets an entry of
    // its own.
    default:
        return false;
    }
}

/* ---- The plain list -------------------------------------------------------- */

KestrinConstantSolver::~KestrinConstantSolver() = default;

std::unique_ptr<KestrinConstantSolver> KestrinConstantList::clone() const
{
    return std::make_unique<KestrinConstantList>(*this);
}

bool KestrinConstantList::addConstant(const KestrinConstantValue &C)
{
    // Compared as for a low half, so a literal close enough to an earlier one is absorbed and the
    // earlier value stays. This solver refuses nothing.
    for (const KestrinConstantValue &e : Entries)
        if (kestrinSolverEqual(e, C, false))
            return true;
    Entries.push_back(C);
    return true;
}

bool KestrinConstantList::addPair(const KestrinConstantValue &X, const KestrinConstantValue &Y)
{
    return addConstant(X) && addConstant(Y);
}

bool KestrinConstantList::hasPlainSlot() const
{
    return std::any_of(Entries.begin(), Entries.end(),
                       [](const KestrinConstantValue &v) { return v.Kind != KestrinConstantValue::Symbol; });
}

uint32_t KestrinConstantList::numSymbols() const
{
    return uint32_t(std::count_if(Entries.begin(), Entries.end(), [](const KestrinConstantValue &v) {
        return v.Kind == KestrinConstantValue::Symbol;
    }));
}

/* ---- The packer ------------------------------------------------------------ */

namespace {

void kestrinp_insert_sorted(SmallVectorImpl<uint8_t> &set, uint8_t id)
{
    // Keeps the set in ascending order without duplicates, so the size of a Covers set is the
    // number of groups it covers.
    auto it = std::lower_bound(set.begin(), set.end(), id);
    if (it == set.end() || *it != id)
        set.insert(it, id);
}

void kestrinp_erase_sorted(SmallVectorImpl<uint8_t> &set, uint8_t id)
{
    auto it = std::lower_bound(set.begin(), set.end(), id);
    if (it != set.end() && *it == id)
        set.erase(it);
}

/* The most a group adds: two options of two new entries, two candidates. */
constexpr size_t kestrinp_group_entries = 4;
constexpr size_t kestrinp_group_candidates = 2;

} // namespace

std::unique_ptr<KestrinConstantSolver> KestrinConstantPacker::clone() const
{
    // Candidates and slots refer to groups and entries by index, not by pointer, so a copied
    // packer does not depend on the original.
    return std::make_unique<KestrinConstantPacker>(*this);
}

unsigned KestrinConstantPacker::allowedHalves(const KestrinConstantValue &C) const
{
    unsigned kind, word;
    // The relocation the value needs decides its halves. On the 32-bit target an outside symbol is
    // held to the low half.
    C.lowering(kind, word);
    return kestrinConstantHalves(kind, word, Is32BitTarget);
}

uint8_t KestrinConstantPacker::findOrAddEntry(const KestrinConstantValue &C, uint32_t Half)
{
    // Entries are distinct per half: one value tried in both halves has two. Only the high half,
    // numbered 1, demands exact literals; in the low half the first value stored stands for all
    // that match.
    for (const Entry &e : Entries)
        if (e.Half == Half && kestrinSolverEqual(e.Constant, C, Half == 1))
            return e.Index;
    // None doubles as the "no entry" mark, so an index must never reach it. roomForGroup keeps a
    // group from getting this far.
    if (Entries.size() >= None)
        return None;
    Entries.push_back({ C, Half, uint8_t(Entries.size()) });
    return Entries.back().Index;
}

/* Room is checked first, so a refused group changes nothing. */
bool KestrinHalfPacker::roomForGroup()
{
    if (Groups.size() >= None || numEntries() + kestrinp_group_entries > None ||
        Candidates.size() + kestrinp_group_candidates > None) {
        // The flag makes numSlots report UINT32_MAX from now on, so the caller sees a full clause
        // and not a count that lacks a group.
        Overflowed = true;
        return false;
    }
    return true;
}

void KestrinHalfPacker::addOptions(ArrayRef<SmallVector<Item, 2>> Options)
{
    // A group's id is its position in Groups, which is why only the last group can be withdrawn
    // without renumbering.
    const uint8_t id = uint8_t(Groups.size());
    Groups.push_back({ {}, id });
    for (const SmallVector<Item, 2> &items : Options) {
        // The option must be in the group before it is registered, since registerOption reads it
        // back from there.
        Groups[id].Options.push_back({ id, items });
        registerOption(id, uint8_t(Groups[id].Options.size() - 1));
    }
}

bool KestrinConstantPacker::addConstant(const KestrinConstantValue &C)
{
    return addValues(C, allowedHalves(C), static_cast<const KestrinConstantValue *>(nullptr), 0,
                     [&](const KestrinConstantValue &V, uint32_t H) { return Item{ findOrAddEntry(V, H), 0 }; });
}

bool KestrinConstantPacker::addPair(const KestrinConstantValue &X, const KestrinConstantValue &Y)
{
    return addValues(X, allowedHalves(X), &Y, allowedHalves(Y),
                     [&](const KestrinConstantValue &V, uint32_t H) { return Item{ findOrAddEntry(V, H), 0 }; });
}

void KestrinHalfPacker::withdrawLastGroup()
{
    if (Groups.empty())
        return;
    // Entries the group added stay in the table. They cost no slot unless an option uses them, and
    // an equal value added later finds them again. Slots are not updated until pack runs.
    const uint8_t g = Groups.back().Id;
    /* Every candidate of the group goes: one left behind would name the
     * next group's option of the same index. */
    Candidates.erase(std::remove_if(Candidates.begin(), Candidates.end(),
                                    [&](const Candidate &c) { return c.GroupId == g; }),
                     Candidates.end());
    for (Candidate &c : Candidates)
        kestrinp_erase_sorted(c.Covers, g);
    Groups.pop_back();
}

void KestrinHalfPacker::registerOption(uint8_t G, uint8_t OptionIndex)
{
    const Option &o = Groups[G].Options[OptionIndex];
    // A candidate's Covers set holds the groups that placing it would satisfy. It starts with the
    // group itself and is completed by comparing the option with every candidate so far.
    SmallVector<uint8_t, 8> covers{ G };
    bool identical = false;
    for (Candidate &c : Candidates) {
        const Option &q = optionOf(c);
        const bool same = q.Items.size() == o.Items.size() &&
                          std::equal(q.Items.begin(), q.Items.end(), o.Items.begin(),
                                     [](const Item &a, const Item &b) { return a.Entry == b.Entry; });
        // The same entries in the same order need no second candidate; the existing one covers
        // this group too. The option then has no candidate under its own group's id.
        if (same) {
            kestrinp_insert_sorted(c.Covers, G);
            // An existing pair that contains the new single entry satisfies the new group as a
            // side effect.
            identical = true;
        } else if (q.Items.size() == 2 && o.Items.size() == 1 &&
                   (o.Items[0].Entry == q.Items[0].Entry || o.Items[0].Entry == q.Items[1].Entry)) {
            kestrinp_insert_sorted(c.Covers, G);
        } else if (q.Items.size() == 1 && o.Items.size() == 2 &&
                   (q.Items[0].Entry == o.Items[0].Entry || q.Items[0].Entry == o.Items[1].Entry)) {
            // In the opposite case the new pair contains an existing single. If entry 5 alone
            // satisfies groups 0 and 2, a pair of 5 and 6 for group 3 covers 0, 2 and 3.
            for (uint8_t id : c.Covers)
                kestrinp_insert_sorted(covers, id);
        }
    }
    if (!identical)
        Candidates.push_back({ G, OptionIndex, std::move(covers) });
}

KestrinHalfPacker::~KestrinHalfPacker() = default;

void KestrinHalfPacker::pack()
{
    // The placement is rebuilt from scratch each time, so groups added or withdrawn since the last
    // run are taken into account.
    Slots.clear();
    const size_t groups = Groups.size();
    PlacedBy.assign(groups, None);
    if (!groups)
        return;
    /* Groups and candidates are at most 255 each: the scratch lives on the
     * stack. */
    const size_t nc = Candidates.size();
    bool placed[256];
    uint8_t forced[256], forced_seen[256];
    std::fill_n(placed, groups, false);
    std::fill_n(forced, groups, None);
    std::fill_n(forced_seen, groups, 0);

    /* forced[s]: the one pair candidate of another group that also
     * satisfies the single group s, when there is exactly one. */
    for (size_t ci = 0; ci < nc; ++ci) {
        const Candidate &c = Candidates[ci];
        if (optionOf(c).Items.size() != 2)
            continue;
        for (uint8_t s : c.Covers) {
            const Group &g = Groups[s];
            if (s == c.GroupId || g.Options.empty() || g.Options[0].Items.size() != 1)
                continue;
            // The first pair seen is stored, and any further one resets the mark to None, because
            // the group then has a choice.
            forced[s] = forced_seen[s]++ ? None : uint8_t(ci);
        }
    }
    // Counts, for each pair, the single groups that no other pair can absorb. Such pairs are worth
    // placing early.
    uint8_t forced_count[256];
    std::fill_n(forced_count, nc, 0);
    for (size_t g = 0; g < groups; ++g)
        if (forced[g] != None)
            ++forced_count[forced[g]];

    /* Per candidate: the groups it covers that are not placed yet (kept
     * up to date through each group's list of covering candidates), and
     * the part of its key that does not change. */
    uint8_t uncovered[256];
    // Key layout from the top: bit 43 covers something, bit 42 pair, bits 34 to 41 forced count,
    // bits 26 to 33 uncovered count, bit 25 pair, bits 17 to 24 group, bits 9 to 16 option. Group
    // and option are subtracted from 255 so that lower numbers win, and together they rule out
    // ties.
    uint64_t fixed_key[256], keys[256];
    bool taken[256];
    // Start offsets into covering, one run per group. With at most 255 candidates covering at most
    // 255 groups each, the total is at most 65025 and fits 16 bits.
    uint16_t covering_at[257];
    std::fill_n(covering_at, groups + 1, 0);
    for (size_t ci = 0; ci < nc; ++ci) {
        const Candidate &c = Candidates[ci];
        uncovered[ci] = uint8_t(c.Covers.size());
        taken[ci] = false;
        const uint64_t pair = optionOf(c).Items.size() == 2;
        fixed_key[ci] = pair << 42 | uint64_t(forced_count[ci]) << 34 | pair << 25 | uint64_t(255 - c.GroupId) << 17 |
                        uint64_t(255 - c.OptionIndex) << 9;
        // Counted one place up, so the running sum below turns counts into starts: counts of 2 and
        // 1 become 0, 2, 3.
        for (uint8_t g : c.Covers)
            ++covering_at[g + 1];
    }
    for (size_t g = 0; g < groups; ++g)
        covering_at[g + 1] += covering_at[g];
    SmallVector<uint8_t, 64> covering(covering_at[groups]); /* candidate ids by group */
    {
        // A moving write position for each group; covering_at itself must keep the starts for the
        // main loop.
        uint16_t fill[256];
        std::copy_n(covering_at, groups, fill);
        for (size_t ci = 0; ci < nc; ++ci)
            for (uint8_t g : Candidates[ci].Covers)
                covering[fill[g]++] = uint8_t(ci);
    }
    auto unplaced = [&](size_t ci) { return unsigned(uncovered[ci]); };

    /* The order of the remaining candidates is a total order, so taking
     * the greatest each round is the sort-and-take-first of the greedy
     * rule. taken[c]: candidate c has been used. */
    size_t open = 0;
    size_t left = groups;

    auto take_half = [&](uint8_t entry, size_t by) -> bool {
        // An entry belongs to one half, so only a slot whose same half is still empty will do.
        const uint32_t h = entryHalf(entry);
        for (size_t s = open; s < Slots.size(); ++s) {
            Item &half = h ? Slots[s].High : Slots[s].Low;
            if (half.Entry != None)
                continue;
            half.Entry = entry;
            (h ? Slots[s].HighBy : Slots[s].LowBy) = uint8_t(by);
            // The slot is full now and moves to the front part. Its fields are written first,
            // since index s names a different slot after the swap.
            std::swap(Slots[s], Slots[open]);
            ++open;
            return true;
        }
        return false;
    };
    auto append_single = [&](uint8_t entry, size_t by) {
        Slot s;
        const bool high = entryHalf(entry);
        (high ? s.High : s.Low).Entry = entry;
        (high ? s.HighBy : s.LowBy) = uint8_t(by);
        // Goes to the end, among the half-filled slots, so a later entry for the other half can
        // join it.
        Slots.push_back(s);
    };

    while (left) {
        /* The order: a candidate that still covers something first; among
         * those pairs first; then the candidates that more single groups
         * are forced to; then more groups covered; pairs; then group and
         * option (so the result never depends on a sort). One key per
         * candidate, greater first. */
        size_t best = nc;
        for (size_t ci = 0; ci < nc; ++ci) {
            /* A candidate that covers nothing new ranks below every one
             * that does; while groups are left, one of those exists. */
            if (taken[ci] || !uncovered[ci])
                continue;
            keys[ci] = uint64_t(1) << 43 | fixed_key[ci] | uint64_t(uncovered[ci]) << 26;
            if (best == nc || keys[ci] > keys[best])
                best = ci;
        }
        /* Only a group without an option is left: nothing can place it. */
        if (best == nc)
            break;
        // Marked before its option is tried, so the search for an alternative below cannot find
        // the same candidate.
        taken[best] = true;
        size_t chosen = best;
        const Option &o = optionOf(Candidates[best]);
        if (o.Items.size() == 2) {
            Slot s;
            s.Low = o.Items[0];
            s.High = o.Items[1];
            s.LowBy = s.HighBy = uint8_t(best);
            // A pair fills its slot at once, so it is inserted at the border, ahead of the
            // half-filled slots.
            Slots.insert(Slots.begin() + open, s);
            ++open;
        } else if (!o.Items.empty()) {
            const uint8_t e = o.Items[0].Entry;
            // No half-filled slot exists, so there is nothing to share and the other option would
            // gain nothing.
            if (open >= Slots.size()) {
                append_single(e, best);
            } else if (!take_half(e, best)) {
                bool moved = false;
                /* The group's other option, through its best candidate not
                 * yet taken when that covers as much. */
                const Group &g = Groups[o.GroupId];
                const size_t oi = Candidates[best].OptionIndex;
                // With a single option this leads back to oi, and the search for an alternative is
                // skipped.
                const size_t ai = (oi + 1) % g.Options.size();
                if (ai != oi) {
                    const Option &a = g.Options[ai];
                    size_t found = nc;
                    // The keys are current: this round computed them for every candidate that is
                    // unused and still covers something, the same condition as here.
                    for (size_t ci = 0; ci < nc; ++ci)
                        if (!taken[ci] && Candidates[ci].GroupId == o.GroupId && uncovered[ci] &&
                            (found == nc || keys[ci] > keys[found]))
                            found = ci;
                    // The swap is worthwhile only if it saves a slot without covering less. A
                    // constant that fits either half, for example, moves to the high half when
                    // only high halves are free.
                    if (found != nc && unplaced(found) >= unplaced(best) &&
                        a.Items.size() == 1 && take_half(a.Items[0].Entry, found)) {
                        taken[found] = true;
                        // The first choice was not placed, so it becomes available again for
                        // groups that it alone still covers.
                        taken[best] = false;
                        chosen = found;
                        moved = true;
                    }
                }
                if (!moved)
                    append_single(e, best);
            }
        }
        // Settles every group the placed candidate satisfies and lowers the count of all
        // candidates that cover them. The chosen one drops to 0, and at least one group is settled
        // per round, so the loop ends.
        for (uint8_t g : Candidates[chosen].Covers)
            if (!placed[g]) {
                placed[g] = true;
                PlacedBy[g] = uint8_t(chosen);
                --left;
                for (uint16_t i = covering_at[g]; i < covering_at[g + 1]; ++i)
                    --uncovered[covering[i]];
            }
    }
}

uint32_t KestrinConstantPacker::numSlots() const
{
    return Overflowed ? UINT32_MAX : uint32_t(Slots.size());
}

bool KestrinConstantPacker::hasPlainSlot() const
{
    auto symbol = [&](const Item &i) {
        return i.Entry != None && Entries[i.Entry].Constant.Kind == KestrinConstantValue::Symbol;
    };
    // One symbol in either half is enough to disqualify a slot. An empty half does not count as a
    // symbol.
    return std::any_of(Slots.begin(), Slots.end(), [&](const Slot &s) { return !symbol(s.Low) && !symbol(s.High); });
}

uint32_t KestrinConstantPacker::numSymbols() const
{
    uint32_t n = 0;
    // Counts halves, so a slot with a symbol in both adds two.
    for (const Slot &s : Slots)
        for (const Item *i : { &s.Low, &s.High })
            n += i->Entry != None && Entries[i->Entry].Constant.Kind == KestrinConstantValue::Symbol;
    return n;
}

/* ---- Clause state ---------------------------------------------------------- */

namespace {

bool kestrinp_owner_is_32bit(const KestrinSubtarget *owner)
{
    // Without an owner the 64-bit rules apply.
    return owner && owner->getTargetTriple().getArchName() == "kestrin32";
}

} // namespace

KestrinClauseConstantState *KestrinClauseConstantState::create(KestrinClauseConstants &Handle,
                                                               const KestrinSubtarget *Owner)
{
    // The handle owns the state through a plain pointer that is overwritten here, so it must not
    // hold one already. destroy is the counterpart.
    Handle.State = new KestrinClauseConstantState;
    Handle.State->Owner = Owner;
    Handle.LastKey = nullptr;
    return Handle.State;
}

void KestrinClauseConstantState::destroy(KestrinClauseConstants &Handle)
{
    delete Handle.State;
    Handle.State = nullptr;
}

void KestrinClauseConstantState::copy(KestrinClauseConstants &Dest, const KestrinClauseConstants &Source)
{
    // Copied along with the state, so a repeated key replaces its group in the copy just as in the
    // source. Dest must not own a state, as its pointer is overwritten.
    Dest.LastKey = Source.LastKey;
    if (!Source.State) {
        Dest.State = nullptr;
        return;
    }
    KestrinClauseConstantState *s = new KestrinClauseConstantState;
    s->Owner = Source.State->Owner;
    s->Mode = Source.State->Mode;
    // The solver is cloned, not shared, so adding groups to one handle leaves the other unchanged.
    s->Solver = Source.State->Solver ? Source.State->Solver->clone() : nullptr;
    s->Pending = Source.State->Pending;
    Dest.State = s;
}

void KestrinClauseConstantState::addGroup(KestrinClauseConstants &Handle, const void *Key,
                                          const KestrinConstantSlotList &Constants, uint32_t Mode)
{
    if (!Handle.State)
        create(Handle, nullptr);
    KestrinClauseConstantState &s = *Handle.State;
    s.Mode = Mode;
    SmallVector<KestrinConstantValue, 4> group;
    for (const KestrinConstantValue &c : Constants) {
        // FAU values are not stored in constant slots.
        if (c.Kind == KestrinConstantValue::FAURam)
            continue;
        KestrinConstantValue v = c;
        // Cut before the duplicate test, so that in mode 0 the literals 0x100000005 and 5 become
        // one value.
        if (Mode == 0 && v.Kind == KestrinConstantValue::Literal)
            v.Value &= 0xFFFFFFFFu;
        if (std::none_of(group.begin(), group.end(),
                         [&](const KestrinConstantValue &e) { return KestrinConstantValue::equals(e, v, true); }))
            group.push_back(v);
    }
    // With nothing to store, the key is not recorded and an earlier group under the same key
    // stays.
    if (group.empty())
        return;
    if (Mode == 0) {
        // The same key twice in a row means the new group replaces the last one. That group is
        // still pending, or in the solver if solvePending has run since. A null key never
        // replaces, and other modes only add.
        if (Handle.LastKey && Handle.LastKey == Key) {
            if (!s.Pending.empty())
                s.Pending.pop_back();
            else if (s.Solver)
                s.Solver->removeLastGroup();
        }
        Handle.LastKey = Key;
    }
    s.Pending.push_back(std::move(group));
}

uint64_t KestrinClauseConstantState::countSlots(const KestrinClauseConstants &Handle)
{
    const KestrinClauseConstantState *s = Handle.State;
    if (!s)
        return 0;
    uint64_t slots = s->Solver ? s->Solver->numSlots() : 0;
    uint64_t symbols = s->Solver ? s->Solver->numSymbols() : 0;
    // Each pending group is taken as one slot, since a pair fits one; the packer may later share
    // slots and need fewer.
    slots += s->Pending.size();
    for (const auto &g : s->Pending)
        symbols += uint64_t(std::count_if(g.begin(), g.end(), [](const KestrinConstantValue &v) {
            return v.Kind == KestrinConstantValue::Symbol;
        }));
    /* A refused group reads as every slot taken. */
    slots = std::min<uint64_t>(slots, UINT32_MAX);
    // Symbols in the upper 32 bits, slots in the lower: 2 symbols and 3 slots give 0x200000003.
    // Without the limit above, a refused solver's UINT32_MAX plus pending groups would carry into
    // the symbols.
    return (symbols << 32) | slots;
}

bool KestrinClauseConstantState::allSymbols(const KestrinClauseConstants &Handle)
{
    const KestrinClauseConstantState *s = Handle.State;
    // No state means no constants, and an empty set counts as all symbols.
    if (!s)
        return true;
    // Solved constants are judged by slot, so a literal that shares a slot with a symbol does not
    // show here. Pending ones are judged value by value.
    if (s->Solver && s->Solver->hasPlainSlot())
        return false;
    for (const auto &g : s->Pending)
        for (const KestrinConstantValue &v : g)
            if (v.Kind != KestrinConstantValue::Symbol)
                return false;
    return true;
}

bool KestrinClauseConstantState::solvePending(KestrinClauseConstants &Handle)
{
    KestrinClauseConstantState *s = Handle.State;
    if (!s || s->Pending.empty())
        return true;
    if (!s->Solver) {
        // The solver is made once and kept, so the mode at the first solve decides its kind; a
        // later change of mode does not replace it.
        if (s->Mode != 0)
            s->Solver = std::make_unique<KestrinConstantList>();
        else
            s->Solver = std::make_unique<KestrinConstantPacker>(kestrinp_owner_is_32bit(s->Owner));
    }
    bool ok = true;
    // Groups are never empty, as addGroup drops those, and only the first two values are read, so
    // a group is meant to hold one or two. A refusal is remembered, but the remaining groups are
    // still handed over.
    for (const auto &g : s->Pending)
        ok &= g.size() == 1 ? s->Solver->addConstant(g[0]) : s->Solver->addPair(g[0], g[1]);
    // Runs after all groups are in, so the greedy order can weigh them against each other.
    s->Solver->solve();
    s->Pending.clear();
    return ok;
}
