/* The encoding queries over the instruction-set tables, the operand-slot
 * walk and the message descriptors. */
#include "compiler/backend/target/zuno_backend_encoding.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include <llvm/CodeGen/MachineInstr.h>
#include <llvm/MC/MCInst.h>

#include "compiler/backend/target/src/zuno_backend_target_priv.h"

using namespace llvm;

namespace llvm {
// The instruction descriptors, indexed by opcode. Lookups below check the opcode against
// INSTRUCTION_LIST_END before they index it.
extern const MCInstrDesc KestrinInsts[];
} // namespace llvm
#define GET_INSTRMAP_INFO
#include "compiler/backend/target/KestrinGenInstrInfo.inc"

namespace {

/* The feature predicates as 192-bit sets {required, mask}, built at first
 * use from their lists of feature bits. */
struct kestrinp_predicate_set {
    uint64_t required[3];
    // Mask holds the bits that take part in the test, and required holds the value they must have.
    // A bit outside the mask is ignored, so an entry that was never filled in, being all zero,
    // holds for every subtarget.
    uint64_t mask[3];
    bool defined;
};
kestrinp_predicate_set kestrinp_predicate_sets[256];
// Guards the one build of the sets, so concurrent first callers of kestrinPredicateHolds wait
// until the table is complete.
std::once_flag kestrinp_predicate_once;

// Bit 70, for example, lands in word 1 as bit 6. A number of 192 or more sets nothing, so a table
// row can leave one of its four places without effect.
void kestrinp_set_bit(uint64_t (&set)[3], uint8_t bit)
{
    if (bit < 192)
        set[bit / 64] |= uint64_t(1) << (bit % 64);
}

void kestrinp_build_predicates()
{
    const kestrin_isa_tables &t = *kestrin_isa_get_tables();
    for (uint32_t i = 0; i < t.predicate_count; ++i) {
        const kestrin_isa_predicate &p = t.predicates[i];
        kestrinp_predicate_set &s = kestrinp_predicate_sets[p.Index];
        s.defined = true;
        // A required bit goes into both sets, a forbidden one into the mask alone, so it must read
        // as 0. With bit 3 required and bit 5 forbidden, the mask is 0x28 and the required word
        // 0x08.
        for (uint8_t bit : { p.Required0, p.Required1 }) {
            kestrinp_set_bit(s.required, bit);
            kestrinp_set_bit(s.mask, bit);
        }
        for (uint8_t bit : { p.Forbidden0, p.Forbidden1 })
            kestrinp_set_bit(s.mask, bit);
    }
}

/* The slot map of a descriptor: the operand index of each slot 1..15, or
 * -1. */
struct kestrinp_slot_map {
    int16_t operand[16];
};

// Slots 1 and 2 are definitions, 3 to 8 sources, 9 to 14 the modifier lists of those sources (slot
// + 6), and 15 the instruction's own list. With an encoding row, one definition and six operands,
// the result is slot 3 = 1, 9 = 2, 4 = 3, 10 = 4 and 15 = 5.
kestrinp_slot_map kestrinp_compute_slots(const MCInstrDesc &D)
{
    kestrinp_slot_map m;
    for (int16_t &o : m.operand)
        o = -1;
    const unsigned n = D.getNumOperands();
    const unsigned defs = D.getNumDefs();
    // Only the first two definitions get a slot; a third or later one cannot be reached through
    // the map.
    for (unsigned d = 0; d < 2 && d < defs && d < n; ++d)
        m.operand[1 + d] = int16_t(d);
    // With no operand after the definitions there is nothing more to place. The return also keeps
    // n - 1 from wrapping below.
    if (n <= defs)
        return m;
    if (D.TSFlags & KestrinTSFHasEncodingRow) {
        /* Fixed layout: source k and its modifier at defs + 2k, + 1; the
         * last operand is the instruction's modifier list. */
        for (unsigned k = 0; k < 6; ++k) {
            const unsigned value = defs + 2 * k;
            // Operand n - 1 is left out here and on the modifier test because it belongs to slot
            // 15.
            if (value < n - 1)
                m.operand[3 + k] = int16_t(value);
            if (value + 1 < n - 1)
                m.operand[9 + k] = int16_t(value + 1);
        }
        m.operand[15] = int16_t(n - 1);
        return m;
    }
    /* By operand types: a trailing modifier list is slot 15; a source or
     * branch target is followed by its modifier list; any other operand is
     * a source without one. */
    unsigned end = n;
    // Taking the trailing list out first keeps it from being paired with the last source.
    if (D.OpInfo[n - 1].OperandType == KestrinOp::OPERAND_MODIFIERS) {
        m.operand[15] = int16_t(n - 1);
        end = n - 1;
    }
    unsigned k = 0;
    // With one definition followed by source, list, plain operand and trailing list, the walk sees
    // operands 1 to 3. Operand 1 becomes slot 3, its list at 2 becomes slot 9, and operand 3
    // becomes slot 4 with slot 10 left at -1.
    for (unsigned i = defs; i < end && k < 6; ++k) {
        const uint8_t type = D.OpInfo[i].OperandType;
        if (type == KestrinOp::OPERAND_MODIFIERS) { /* a modifier list without its source */
            ++i;
            // Cancels the loop's ++k so that a skipped list uses up no source slot. At k = 0 the
            // unsigned value wraps and the increment brings it back to 0.
            --k;
            continue;
        }
        m.operand[3 + k] = int16_t(i);
        ++i;
        if ((type == KestrinOp::OPERAND_SOURCE || type == KestrinOp::OPERAND_TARGET) && i < end &&
            D.OpInfo[i].OperandType == KestrinOp::OPERAND_MODIFIERS)
            m.operand[9 + k] = int16_t(i++);
    }
    return m;
}

/* The slot map of a descriptor, from a table of the target's own built at
 * first use (the encoder and the scheduler ask for one slot at a time,
 * many times an instruction). */
const kestrinp_slot_map &kestrinp_map_slots(const MCInstrDesc &D, kestrinp_slot_map &Other)
{
    static kestrinp_slot_map maps[Kestrin::INSTRUCTION_LIST_END];
    // The initializer of a function-local static runs once and other threads wait for it, so maps
    // is full before anyone reads it and needs no lock afterwards.
    static const bool built = [] {
        for (unsigned op = 0; op < Kestrin::INSTRUCTION_LIST_END; ++op)
            maps[op] = kestrinp_compute_slots(KestrinInsts[op]);
        return true;
    }();
    (void)built;
    // The address is compared as well as the opcode, because a descriptor from outside the table
    // may carry the same opcode with other operands. Such a descriptor is worked out afresh into
    // the caller's Other, which must then outlive the returned reference.
    if (D.getOpcode() < Kestrin::INSTRUCTION_LIST_END && &KestrinInsts[D.getOpcode()] == &D)
        return maps[D.getOpcode()];
    Other = kestrinp_compute_slots(D);
    return Other;
}

/* The order in which each group visits the slots. */
const uint8_t kestrinp_group_order[7][16] = {
    { 1, 2, 0 },
    { 3, 4, 5, 6, 7, 8, 0 },
    { 1, 2, 3, 4, 5, 6, 7, 8, 0 },
    { 15, 0 },
    { 9, 10, 11, 12, 13, 14, 0 },
    { 9, 10, 11, 12, 13, 14, 15, 0 },
    { 1, 2, 3, 9, 4, 10, 5, 11, 6, 12, 7, 13, 8, 14, 15, 0 },
};

} // namespace

// One past the last opcode, so it has no descriptor. It serves as the previous opcode when there
// is none.
uint32_t llvm::kestrinNoInstruction()
{
    return Kestrin::INSTRUCTION_LIST_END;
}

const MCInstrDesc *llvm::kestrinGetInstrDesc(unsigned Opcode)
{
    return Opcode < Kestrin::INSTRUCTION_LIST_END ? &KestrinInsts[Opcode] : nullptr;
}

// An opcode out of range gives 0, which callers such as kestrinOpcodeUnitFlag treat as having no
// unit.
unsigned llvm::kestrinUnitClass(unsigned Opcode)
{
    const MCInstrDesc *D = kestrinGetInstrDesc(Opcode);
    return D ? unsigned((D->TSFlags & KestrinTSFUnitMask) >> KestrinTSFUnitShift) : 0;
}

bool llvm::kestrinHasEncodingRow(unsigned Opcode)
{
    const MCInstrDesc *D = kestrinGetInstrDesc(Opcode);
    return D && (D->TSFlags & KestrinTSFHasEncodingRow);
}

const kestrin_isa_row *llvm::kestrinGetOpcodeEncodingInfo(unsigned Opcode)
{
    return kestrin_isa_row_of(Opcode);
}

// Without a row both members are 0: the empty mask says that no bit is fixed.
KestrinOpcodeBits llvm::kestrinGetOpcodeBits(unsigned Opcode)
{
    const kestrin_isa_row *row = kestrin_isa_row_of(Opcode);
    return row ? KestrinOpcodeBits{ row->FixedBits, row->FixedMask } : KestrinOpcodeBits{ 0, 0 };
}

const kestrin_isa_message *llvm::kestrinGetMessageDescriptor(unsigned Opcode)
{
    const kestrin_isa_row *row = kestrin_isa_row_of(Opcode);
    // 0xFFFF in the row marks an opcode that sends no message; any other value is an index into
    // the message table.
    return row && row->MessageEntry != 0xFFFF ? kestrin_isa_message_at(row->MessageEntry) : nullptr;
}

// Opcodes without a row put no limit on pairing. Otherwise the two masks must share a bit: 0b0110
// and 0b0100 can pair, 0b0001 and 0b0110 cannot, and an empty mask on either side pairs with
// nothing.
bool llvm::kestrinOpcodesCanPair(unsigned A, unsigned B)
{
    const kestrin_isa_row *a = kestrin_isa_row_of(A);
    const kestrin_isa_row *b = kestrin_isa_row_of(B);
    if (!a || !b)
        return true;
    if (!a->PairingMask)
        return false;
    return (a->PairingMask & b->PairingMask) != 0;
}

// Tests bit 1 of the placement flags; kestrinMustBePenultimate tests bit 0. The bits are
// independent, and an opcode without a row has neither restriction.
bool llvm::kestrinMustEndClause(unsigned Opcode)
{
    const kestrin_isa_row *row = kestrin_isa_row_of(Opcode);
    return row && (row->PlacementFlags & 2);
}

bool llvm::kestrinMustBePenultimate(unsigned Opcode)
{
    const kestrin_isa_row *row = kestrin_isa_row_of(Opcode);
    return row && (row->PlacementFlags & 1);
}

bool llvm::kestrinOpcodeAvailable(unsigned Opcode, const KestrinSubtarget &ST)
{
    return kestrinOpcodeAvailable(Opcode, ST.getFeatureBits());
}

bool llvm::kestrinOpcodeAvailable(unsigned Opcode, const FeatureBitset &Features)
{
    const kestrin_isa_row *row = kestrin_isa_row_of(Opcode);
    // An opcode without a row has no predicate to fail and counts as available.
    return !row || kestrinPredicateHolds(row->Predicate, Features);
}

bool llvm::kestrinPredicateHolds(unsigned Index, const KestrinSubtarget &ST)
{
    return kestrinPredicateHolds(Index, ST.getFeatureBits());
}

bool llvm::kestrinPredicateHolds(unsigned Index, const FeatureBitset &features)
{
    // Index 255 and above stand for "no predicate", so the last entry of the table is never read.
    if (Index >= 255)
        return true;
    std::call_once(kestrinp_predicate_once, kestrinp_build_predicates);
    const kestrinp_predicate_set &p = kestrinp_predicate_sets[Index];
    for (unsigned w = 0; w < 3; ++w) {
        // Rebuilds the masked part of one 64-bit word from the feature set. Forbidden bits are in
        // the mask but not in required, so one comparison checks both conditions at once.
        uint64_t word = 0;
        for (unsigned b = 0; b < 64; ++b)
            if ((p.mask[w] >> b) & 1)
                word |= uint64_t(features[w * 64 + b]) << b;
        if (word != p.required[w])
            return false;
    }
    return true;
}

unsigned llvm::kestrinSourceSlotSize(unsigned Opcode, unsigned Slot)
{
    const kestrin_isa_row *row = kestrin_isa_row_of(Opcode);
    if (!row || Slot < 3 || Slot > 8)
        return 0;
    // Each source slot has a two-bit code, slot 3 in bits 0-1 up to slot 8 in bits 10-11, and the
    // size is two to that power. SizeCodes 0b1001 gives size 2 for slot 3 and size 4 for slot 4.
    return 1u << ((row->SizeCodes >> (2 * Slot - 6)) & 3);
}

// Null means that the slot is not a source, the opcode has no row, or the table lists no
// constraint for it.
const kestrin_isa_constraint *llvm::kestrinFindOperandConstraint(unsigned Opcode, unsigned Slot)
{
    if (Slot < 3 || Slot > 8 || !kestrin_isa_row_of(Opcode))
        return nullptr;
    const kestrin_isa_lists &lists = *kestrin_isa_lists_of(Opcode);
    const kestrin_isa_constraint *rows = kestrin_isa_get_tables()->constraints + lists.constraint_start;
    for (unsigned i = 0; i < lists.constraint_count; ++i) {
        if (rows[i].Slot == Slot)
            return &rows[i];
        // The rows of an opcode must be sorted by slot, as the search gives up at the first larger
        // one.
        if (rows[i].Slot > Slot)
            break;
    }
    return nullptr;
}

// A missing constraint yields all ones, so every flag test on it succeeds. Callers that need to
// tell "absent" from "all set" have to check the pointer, as kestrinCollectUnflaggedSlots does.
uint32_t llvm::kestrinConstraintFlags(const kestrin_isa_constraint *C)
{
    return C ? uint32_t(C->FlagsLow) | uint32_t(C->FlagsHigh) << 16 : 0xFFFFFFFFu;
}

// On the FMA unit flag bit 3 is enough for 1. Failing that, 64-bit instructions on FMA or ADD
// answer with flag bit 5, and everything else gives 0. A slot without a constraint has all flags
// set and so gives 1 in both of those cases.
unsigned llvm::kestrinConstraintFlag(const MCInstrDesc &Desc, unsigned Slot)
{
    const unsigned unit = unsigned((Desc.TSFlags & KestrinTSFUnitMask) >> KestrinTSFUnitShift);
    const uint32_t flags = kestrinConstraintFlags(kestrinFindOperandConstraint(Desc.getOpcode(), Slot));
    if (unit == P_FMA && (flags & (1u << 3)))
        return 1;
    if ((unit == P_FMA || unit == P_ADD) && (Desc.TSFlags & KestrinTSF64Bit))
        return (flags >> 5) & 1;
    return 0;
}

// Returns true when no slot was collected, which includes every instruction outside the ADD unit.
// Out is cleared first, so earlier contents are lost.
bool llvm::kestrinCollectUnflaggedSlots(const MCInstrDesc &Desc, SmallVectorImpl<unsigned> &Out)
{
    Out.clear();
    if (((Desc.TSFlags & KestrinTSFUnitMask) >> KestrinTSFUnitShift) != P_ADD)
        return true;
    for (unsigned slot = 3; slot <= 8; ++slot) {
        if (kestrinFindOperandSlotIndex(Desc, slot) == ~0u)
            continue;
        const kestrin_isa_constraint *c = kestrinFindOperandConstraint(Desc.getOpcode(), slot);
        // A slot with no constraint row is not reported; only an existing row with bit 3 clear is.
        if (c && !(kestrinConstraintFlags(c) & (1u << 3)))
            Out.push_back(slot);
    }
    return Out.empty();
}

// Packs two shifts, port A in the low byte and port B in the high byte. A port entry that is
// negative as a signed byte falls back to three bits per source slot: slot 5 without a constraint
// gives 6 for both, or 0x0606.
uint16_t llvm::kestrinConstraintPortShifts(const kestrin_isa_constraint *C, unsigned Slot)
{
    // Slot 16 asks for the slot recorded in the constraint itself.
    if (Slot == 16 && C)
        Slot = C->Slot;
    const unsigned fallback = Slot >= 3 ? (Slot - 3) * 3 : 0;
    const unsigned a = C && int8_t(C->PortA) >= 0 ? C->PortA : fallback;
    const unsigned b = C && int8_t(C->PortB) >= 0 ? C->PortB : fallback;
    return uint16_t((a & 0xFF) | (b & 0xFF) << 8);
}

// Needs lowering kind 0 (the low three flag bits) together with bit 3. Any other combination gives
// -1 without consulting the map.
int llvm::kestrinOtherUnitOpcode(unsigned Opcode)
{
    const kestrin_isa_row *row = kestrin_isa_row_of(Opcode);
    if (!row || (row->LoweringFlags & 7) != 0 || !(row->LoweringFlags & 8))
        return -1;
    return Kestrin::getOtherUnitOpcode(uint16_t(Opcode));
}

unsigned llvm::kestrinLoweringKind(unsigned Opcode)
{
    const kestrin_isa_row *row = kestrin_isa_row_of(Opcode);
    return row ? row->LoweringFlags & 7 : 0;
}

// The meaning of the result depends on the flags, so a caller must look at them too. Kind 0 gives
// the opcode on the other unit, kind 2 with bit 3 set (flags 0x0A) gives a hardware opcode, and
// kind 1, or kind 2 without bit 3, gives an index into the expansion table. -1 means none.
int llvm::kestrinLoweringTarget(unsigned Opcode)
{
    const kestrin_isa_row *row = kestrin_isa_row_of(Opcode);
    if (!row)
        return -1;
    const unsigned kind = row->LoweringFlags & 7;
    const bool single = (row->LoweringFlags & 8) != 0;
    if (kind == 0)
        return kestrinOtherUnitOpcode(Opcode);
    if (kind != 1 && kind != 2)
        return -1;
    uint32_t count = 0;
    const kestrin_isa_expansion *e = kestrin_isa_expansions_of(Opcode, &count);
    if (!e)
        return -1;
    if (kind == 2 && single)
        return e->Hw;
    // The position of the opcode's first expansion in the whole table, not within its own run.
    return int(e - kestrin_isa_get_tables()->expansions);
}

// 3 stands for no unit, and covers opcodes out of range because their unit class reads as 0.
unsigned llvm::kestrinOpcodeUnitFlag(unsigned Opcode)
{
    if (kestrinUnitClass(Opcode) == 0)
        return 3;
    return kestrinDescFlagBit0(Opcode);
}

unsigned llvm::kestrinDescFlagBit0(unsigned Opcode)
{
    const MCInstrDesc *D = kestrinGetInstrDesc(Opcode);
    return D ? unsigned(D->TSFlags & KestrinTSF64Bit) : 0;
}

// An instruction that occupies both units resolves to 0, the same as a plain FMA one. Use
// kestrinOperandUnit to tell its halves apart.
unsigned llvm::kestrinResolveUnit(unsigned Opcode)
{
    switch (kestrinUnitClass(Opcode)) {
    case P_ADD: return 1;
    case P_FMA: case P_FMA_and_ADD: case P_SEQ: return 0;
    default: return 3;
    }
}

// For an instruction split over both units, tells which half uses operand N. The second expansion
// is the ADD half; an operand that cannot be traced to it is credited to FMA. Instructions of any
// other class answer with their own unit.
unsigned llvm::kestrinOperandUnit(const MCInstrDesc &Desc, unsigned N)
{
    const unsigned unit = unsigned((Desc.TSFlags & KestrinTSFUnitMask) >> KestrinTSFUnitShift);
    const unsigned opcode = Desc.getOpcode();
    if (unit != P_FMA_and_ADD || !kestrin_isa_row_of(opcode))
        return unit;
    unsigned slot = 0;
    // The bound on N matters because an absent slot reads as ~0u: without it an N of ~0u would
    // match one.
    for (unsigned s = 1; s <= 15 && N < Desc.getNumOperands(); ++s)
        if (kestrinFindOperandSlotIndex(Desc, s) == N)
            slot = s;
    uint32_t count = 0;
    const kestrin_isa_expansion *e = kestrin_isa_expansions_of(opcode, &count);
    if (count < 2 || slot == 0)
        return P_FMA;
    const uint32_t mine = kestrin_isa_expansion_map(&e[1], slot);
    // Kind 0 in the low three bits leaves the slot at its own place, so it counts only if the ADD
    // half has an operand there.
    if ((mine & 7) == 0 && kestrinFindOperandSlotIndex(*kestrinGetInstrDesc(e[1].Hw), slot) != ~0u)
        return P_ADD;
    for (unsigned s = 1; s <= 16; ++s) {
        const uint32_t m = kestrin_isa_expansion_map(&e[1], s);
        // Kinds 1 and 6 name the slot they take from in bits 3-10. A map value of 33 is kind 1
        // from slot 4, so an operand in slot 4 belongs to ADD.
        if (((m & 7) == 1 || (m & 7) == 6) && ((m >> 3) & 0xFF) == slot)
            return P_ADD;
    }
    return P_FMA;
}

/* ---- Packed modifier lists -------------------------------------------- */

bool llvm::kestrinModifierListHas(uint64_t List, unsigned Id)
{
    // Bits 4-7 hold the count and each following byte one id, so 0x301220 holds two ids, 0x12 and
    // 0x30. Seven ids fill the word, hence the second bound on the loop: a larger count must not
    // shift past bit 63.
    const unsigned count = (List >> 4) & 15;
    for (unsigned i = 0; i < count && i < 7; ++i)
        if (((List >> (8 * (i + 1))) & 0xFF) == Id)
            return true;
    return false;
}

// Keeps the order of the list, lowest byte first, and repeats any duplicates.
SmallVector<unsigned, 7> llvm::kestrinModifierListIds(uint64_t List)
{
    SmallVector<unsigned, 7> ids;
    const unsigned count = (List >> 4) & 15;
    for (unsigned i = 0; i < count && i < 7; ++i)
        ids.push_back(unsigned((List >> (8 * (i + 1))) & 0xFF));
    return ids;
}

// The inverse of kestrinModifierListIds: 0x12 and 0x30 give 0x301220. Ids are cut to eight bits,
// those after the seventh are dropped, and the low four bits stay 0.
uint64_t llvm::kestrinModifierListOf(ArrayRef<unsigned> Ids)
{
    uint64_t list = 0;
    unsigned n = 0;
    for (unsigned id : Ids) {
        if (n == 7)
            break;
        list |= uint64_t(id & 0xFF) << (8 * (n + 1));
        ++n;
    }
    return list | uint64_t(n) << 4;
}

/* ---- Operand slots ---------------------------------------------------- */

KestrinOperandSlotIterator::KestrinOperandSlotIterator(const MCInstrDesc &D, uint32_t G) : Desc(&D), Group(G)
{
    Position = 0;
    Slot = 16;
    kestrinp_slot_map other;
    const kestrinp_slot_map &m = kestrinp_map_slots(D, other);
    // The map is copied because it may live in the local `other`, which is gone when the
    // constructor returns.
    std::copy(std::begin(m.operand), std::end(m.operand), SlotOperand);
    // Starts at the first slot of the group that has an operand. A group of 7 or more makes an
    // iterator that is already at its end, the state being Group 7 with Slot 16.
    if (G < 7)
        seek(kestrinp_group_order[G][0]);
    else
        Group = 7;
}

// Moves to slot S, or to the next slot of the group that has an operand. In group 4, which covers
// slots 9 to 14, asking for slot 3 starts at 9. At the end OperandIndex keeps its old value, so it
// may be read only while Slot is not 16.
void KestrinOperandSlotIterator::seek(uint32_t S)
{
    if (!Desc || Group >= 7 || S >= 16) {
        Group = 7;
        Slot = 16;
        return;
    }
    const uint8_t *order = kestrinp_group_order[Group];
    unsigned p = 0;
    while (order[p] && order[p] != S)
        ++p;
    if (!order[p]) { /* not a slot of the group: the next one after it in slot order */
        p = 0;
        while (order[p] && order[p] < S)
            ++p;
    }
    // Steps over slots without an operand in the group's own order, which in group 6 puts each
    // source before its modifier list.
    for (; order[p]; ++p) {
        if (SlotOperand[order[p]] >= 0) {
            Position = p;
            Slot = order[p];
            OperandIndex = uint16_t(SlotOperand[order[p]]);
            return;
        }
    }
    Group = 7;
    Slot = 16;
}

void KestrinOperandSlotIterator::next()
{
    if (Slot == 16 || Group >= 7)
        return;
    const uint8_t following = kestrinp_group_order[Group][Position + 1];
    // The terminating 0 must not reach seek, which would find no such slot and start again at the
    // first one of the group.
    if (!following) {
        Group = 7;
        Slot = 16;
        return;
    }
    seek(following);
}

// ~0u stands for a slot out of range or without an operand. It is larger than any operand count,
// so callers can cover a missing slot with a plain bounds check.
unsigned llvm::kestrinFindOperandSlotIndex(const MCInstrDesc &Desc, unsigned Slot)
{
    if (Slot < 1 || Slot > 15)
        return ~0u;
    kestrinp_slot_map other;
    const int16_t o = kestrinp_map_slots(Desc, other).operand[Slot];
    return o < 0 ? ~0u : unsigned(o);
}

// The single comparison handles both an absent slot and an instruction with fewer operands than
// its descriptor names.
const MachineOperand *llvm::kestrinSlotOperand(const MachineInstr &MI, unsigned Slot)
{
    const unsigned i = kestrinFindOperandSlotIndex(MI.getDesc(), Slot);
    return i < MI.getNumOperands() ? &MI.getOperand(i) : nullptr;
}

MachineOperand *llvm::kestrinSlotOperand(MachineInstr &MI, unsigned Slot)
{
    const unsigned i = kestrinFindOperandSlotIndex(MI.getDesc(), Slot);
    return i < MI.getNumOperands() ? &MI.getOperand(i) : nullptr;
}

/* ---- Message descriptors ---------------------------------------------- */

namespace {

/* The descriptor of `MI` under message entry `entry` (whose steps are those
 * of opcode `owner`). */
/* The descriptor of an instruction under message entry `entry` (whose
 * steps are those of opcode `owner`); slotList(slot) answers whether the
 * instruction's operand of that slot is a modifier list and which. */
template <typename SlotList>
uint16_t kestrinp_encode_message_with(SlotList slotList, unsigned Prev, const kestrin_isa_message *entry,
                                      unsigned owner)
{
    if (!entry)
        return KestrinNoMessage;
    const kestrin_isa_lists &lists = *kestrin_isa_lists_of(owner);
    // The low five bits of Byte0 are the default type, used when no step matches.
    unsigned type = entry->Byte0 & 0x1F;
    const kestrin_isa_message_step *steps = kestrin_isa_get_tables()->steps + lists.step_start;
    // The first matching step wins, so the order of the steps in the table matters.
    for (unsigned i = 0; i < lists.step_count; ++i) {
        const kestrin_isa_message_step &s = steps[i];
        bool match;
        if (s.Kind == 0) {
            uint64_t list = 0;
            // Condition packs the slot above bit 16 and the modifier id below it: 0x00090012 asks
            // for id 0x12 in the list of slot 9.
            match = slotList(s.Condition >> 16, list) && kestrinModifierListHas(list, s.Condition & 0xFFFF);
        } else {
            // Other kinds compare against the opcode that came before.
            match = s.Condition == Prev;
        }
        if (match) {
            type = s.Type;
            break;
        }
    }
    // Byte1 is the high byte; the top three bits of Byte0 stay and the type fills the low five.
    // Byte0 0x43 and Byte1 0x02 give 0x0243 by default, or 0x024A when a step sets type 0x0A.
    return uint16_t(entry->Byte1 << 8 | (entry->Byte0 & 0xE0) | type);
}

uint16_t kestrinp_encode_message(const MachineInstr &MI, unsigned Prev, const kestrin_isa_message *entry,
                                 unsigned owner)
{
    return kestrinp_encode_message_with(
        [&](unsigned slot, uint64_t &list) {
            const MachineOperand *mo = kestrinSlotOperand(MI, slot);
            // A slot that is absent or holds something other than an immediate has no list, so the
            // step does not match.
            if (!mo || !mo->isImm())
                return false;
            list = uint64_t(mo->getImm());
            return true;
        },
        Prev, entry, owner);
}

} // namespace

uint16_t llvm::kestrinEncodeMessageAfter(const MachineInstr &MI, unsigned Prev)
{
    return kestrinp_encode_message(MI, Prev, kestrinGetMessageDescriptor(MI.getOpcode()), MI.getOpcode());
}

// No opcode precedes the instruction here, so steps that depend on a real previous opcode do not
// apply.
uint16_t llvm::kestrinEncodeSimple(const MachineInstr &MI)
{
    return kestrinEncodeMessageAfter(MI, kestrinNoInstruction());
}

namespace {

/* A tuple's descriptor: the first unit whose opcode has a message entry
 * decides, through the instruction its selector names; Encode(chosen,
 * previous opcode, entry, owner) gives the descriptor. */
template <typename Inst, typename Encode>
uint16_t kestrinp_tuple_message(const Inst *Fma, const Inst *Add, Encode encode)
{
    const Inst *slots[2] = { Fma, Add };
    for (unsigned s = 0; s < 2; ++s) {
        if (!slots[s])
            continue;
        const kestrin_isa_message *entry = kestrinGetMessageDescriptor(slots[s]->getOpcode());
        if (!entry)
            continue;
        const unsigned selector = (entry->Byte0 >> 5) & 3;
        // Selector 0 names the FMA instruction and 1 the ADD one. For 2, 3 or an empty slot, the
        // unit that owns the entry is used.
        const Inst *chosen = selector < 2 && slots[selector] ? slots[selector] : slots[s];
        // Only an ADD that owns the message has a predecessor, namely the FMA of the same tuple.
        const unsigned prev = s == 1 && Fma ? Fma->getOpcode() : kestrinNoInstruction();
        // Operands are read from the chosen instruction but the steps are those of the owner, so
        // the two opcodes may differ.
        return encode(*chosen, prev, entry, slots[s]->getOpcode());
    }
    return KestrinNoMessage;
}

} // namespace

uint16_t llvm::kestrinEncodeMCTupleMessage(const MCInst *Fma, const MCInst *Add)
{
    return kestrinp_tuple_message(
        Fma, Add, [](const MCInst &chosen, unsigned prev, const kestrin_isa_message *entry, unsigned owner) {
            const MCInstrDesc *desc = kestrinGetInstrDesc(chosen.getOpcode());
            return kestrinp_encode_message_with(
                [&](unsigned slot, uint64_t &list) {
                    // An MCInst carries only its opcode, so the descriptor is looked up. An
                    // unknown opcode gives ~0u, which the bounds check turns into "no list".
                    const unsigned i = desc ? kestrinFindOperandSlotIndex(*desc, slot) : ~0u;
                    if (i >= chosen.getNumOperands() || !chosen.getOperand(i).isImm())
                        return false;
                    list = uint64_t(chosen.getOperand(i).getImm());
                    return true;
                },
                prev, entry, owner);
        });
}

uint16_t llvm::kestrinEncodeTupleMessage(const MachineInstr *Fma, const MachineInstr *Add)
{
    return kestrinp_tuple_message(Fma, Add, kestrinp_encode_message);
}

/* ---- Opcode predicates and small tables -------------------------------- */

bool llvm::kestrinIsOpcodeGroupA(unsigned Opcode)
{
    return Opcode == Kestrin::ADD_NOP_i32 || Opcode == Kestrin::FMA_NOP_i32 || Opcode == Kestrin::ADD_NOP_i64 ||
           Opcode == Kestrin::FMA_NOP_i64;
}

bool llvm::kestrinIsOpcodeGroupB(unsigned Opcode)
{
    return Opcode == Kestrin::ADD_BRANCHZ_i16 || Opcode == Kestrin::ADD_BRANCHZ_s16 ||
           Opcode == Kestrin::ADD_BRANCHZ_f16;
}

bool llvm::kestrinIsEndOfShader(const MachineInstr &MI)
{
    return MI.getOpcode() == Kestrin::C_EOS;
}

// 1 is the answer for 0 and 1, and also for 9 to 13 and everything above 17.
uint32_t llvm::kestrinTupleQuadwords(uint32_t N)
{
    switch (N) {
    case 2: return 2;
    case 3: case 4: case 14: return 3;
    case 5: case 15: return 4;
    case 6: case 7: case 16: return 5;
    case 8: case 17: return 6;
    default: return 1;
    }
}

// Counts of 9 and more give 0, the same code as 0 and 1, so the caller has to rule them out
// itself.
uint32_t llvm::kestrinTupleCountCode(uint32_t N)
{
    static const uint8_t codes[9] = { 0, 0, 1, 3, 4, 6, 8, 9, 11 };
    return N < 9 ? codes[N] : 0;
}

// A remapping rather than an upper limit: 7 becomes 6 and 9 becomes 5, but 12 stays 12.
uint32_t llvm::kestrinCapValue(uint32_t N)
{
    if (N == 7)
        return 6;
    if (N >= 8 && N <= 11)
        return 5;
    return N;
}

bool llvm::kestrinHasEmbeddedConstant(uint32_t N)
{
    return N == 3 || N == 5 || N == 6 || N == 8;
}

uint32_t llvm::kestrinUnitRegister(uint32_t Flag)
{
    return Flag ? 1 : 4;
}

// Source slots 3 to 8 map to 56 to 61, and slots 1 and 2 follow at 62 and 63. Slot 9 continues at
// 70.
uint32_t llvm::kestrinSlotRegisterClass(uint32_t Slot)
{
    return Slot >= 3 && Slot <= 8 ? Slot + 53 : Slot + 61;
}

// Registers, immediates and other kinds outside the switch compare as different even when they are
// identical, so false does not prove that two operands differ.
bool llvm::kestrinSameSymbolicOperand(const MachineOperand &A, const MachineOperand &B)
{
    if (A.getType() != B.getType())
        return false;
    switch (A.getType()) {
    case MachineOperand::MO_MachineBasicBlock:
        if (A.getMBB() != B.getMBB())
            return false;
        break;
    case MachineOperand::MO_MCSymbol:
        if (A.getMCSymbol() != B.getMCSymbol())
            return false;
        break;
    case MachineOperand::MO_ConstantPoolIndex:
    case MachineOperand::MO_TargetIndex:
    case MachineOperand::MO_JumpTableIndex:
        if (A.getIndex() != B.getIndex())
            return false;
        break;
    case MachineOperand::MO_ExternalSymbol: {
        const char *a = A.getSymbolName();
        const char *b = B.getSymbolName();
        // Names are compared by content, since equal symbols may be held in separate strings. Two
        // null names count as equal, and the first test ensures b is not null when a is not.
        if ((a == nullptr) != (b == nullptr) || (a && StringRef(a) != StringRef(b)))
            return false;
        break;
    }
    case MachineOperand::MO_GlobalAddress:
        if (A.getGlobal() != B.getGlobal())
            return false;
        break;
    case MachineOperand::MO_BlockAddress:
        if (A.getBlockAddress() != B.getBlockAddress())
            return false;
        break;
    default:
        return false;
    }
    /* Blocks and jump tables carry no offset. */
    if (!A.isMBB() && !A.isJTI() && A.getOffset() != B.getOffset())
        return false;
    return A.getTargetFlags() == B.getTargetFlags();
}

bool llvm::kestrinIsTexcForm(unsigned Opcode)
{
    switch (Opcode) {
    case Kestrin::ADD_TEXC_CONV_i32:
    case Kestrin::ADD_TEXC_CONV_i64:
    case Kestrin::ADD_TEXC_CONV_i128:
    case Kestrin::ADD_TEXC_CONV_i192:
    case Kestrin::ADD_TEXC_CONV_i256:
    case Kestrin::ADD_TEXC_ARG_CONV_i32:
    case Kestrin::ADD_TEXC_ARG_CONV_i64:
    case Kestrin::ADD_TEXC_ARG_CONV_i96:
    case Kestrin::ADD_TEXC_ARG_CONV_i128:
    case Kestrin::ADD_TEXC_NOCONV_i32:
    case Kestrin::ADD_TEXC_NOCONV_i64:
    case Kestrin::ADD_TEXC_NOCONV_i128:
    case Kestrin::ADD_TEXC_NOCONV_i192:
    case Kestrin::ADD_TEXC_NOCONV_i256:
    case Kestrin::ADD_TEXC_ARG_NOCONV_i32:
    case Kestrin::ADD_TEXC_ARG_NOCONV_i64:
    case Kestrin::ADD_TEXC_ARG_NOCONV_i96:
    case Kestrin::ADD_TEXC_ARG_NOCONV_i128:
        return true;
    default:
        return false;
    }
}

// Returns level mode 6 or 7 for descriptors of one narrow form, else 0. Bits 12-14 must be 7, bits
// 18-19 must be 2, and bits 15-17, 24, 25 and 27 must be clear; bit 26 is not looked at. 0x687000
// gives 6.
unsigned llvm::kestrinVarTexDescriptorLevel(uint64_t Descriptor)
{
    const unsigned Level = unsigned(Descriptor >> 20) & 7;
    const bool Short2D = ((Descriptor >> 12) & 7) == 7 && ((Descriptor >> 18) & 3) == 2 &&
                         !(Descriptor & ((7u << 15) | (0xBu << 24)));
    return Short2D && (Level == 6 || Level == 7) ? Level : 0;
}

bool llvm::kestrinIsVarTexForm(unsigned Opcode)
{
    return Opcode == Kestrin::ADD_VAR_TEX_W_CONV_v4f16 || Opcode == Kestrin::ADD_VAR_TEX_W_CONV_v4f32 ||
           Opcode == Kestrin::ADD_VAR_TEX_W_NOCONV_v4f16 || Opcode == Kestrin::ADD_VAR_TEX_W_NOCONV_v4f32;
}

bool llvm::kestrinTexDescNeedsSelect(uint64_t Word, bool Fragment)
{
    /* Operation bits 12-14, level mode bits 20-22, index mode bits 2-3;
     * bit 11: both indices in the word. */
    const unsigned Op = (Word >> 12) & 7, Level = (Word >> 20) & 7, Mode = (Word >> 2) & 3;
    // In this form the shader stage plays no part. Operation 5 answers true at any level mode,
    // while operation 7 does so only for 5 and 7: 0x507800 is true and 0x607800 is false.
    if ((Word & 0x800) || Mode == 3) {
        if (Op == 7)
            return Level == 5 || Level == 7;
        return Op == 5;
    }
    return Mode == 1 && Fragment;
}
