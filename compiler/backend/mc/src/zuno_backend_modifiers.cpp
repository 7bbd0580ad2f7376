/* Modifiers (see zuno_backend_modifiers.h). */
#include "compiler/backend/mc/zuno_backend_modifiers.h"

#include <algorithm>

#include <llvm/CodeGen/MachineInstr.h>
#include <llvm/CodeGen/SelectionDAGNodes.h>
#include <llvm/MC/MCInst.h>
#include <llvm/Support/raw_ostream.h>

#include "compiler/backend/mc/zuno_backend_clause_flags.h"
#include "compiler/backend/target/zuno_backend_encoding.h"
#include "compiler/backend/target/zuno_backend_isa.h"
#include "compiler/backend/target/zuno_backend_target.h"

using namespace llvm;

namespace {

/* Constant data: no initialiser runs at load. */
constexpr StringLiteral kestrinp_modifier_names[] = {
#define KESTRIN_MODIFIER(id, name) name,
#include "compiler/backend/mc/zuno_backend_modifier_names.def"
};
// An id is the position of its name in the table plus one. A missing or extra name would shift the
// ids against the KMOD constants.
static_assert(sizeof(kestrinp_modifier_names) / sizeof(kestrinp_modifier_names[0]) == KMOD_Last,
              "200 named modifiers");

/* The conditions of the derived fields' value entries, by code. */
constexpr uint32_t kestrinp_max_fields = 64;

/* A field the modifiers of the list fill: a modifier field, or the lane
 * field (its values none, "h0" and "h1"). The lane is written as well, so
 * a derived field can carry it into the instruction word. */
bool kestrinp_is_modifier_field(const KestrinFieldDesc &d)
{
    return d.Kind == 0 || d.Kind == 6;
}

/* The descriptor of a placement, or null. */
const KestrinFieldDesc *kestrinp_desc_of(const kestrin_isa_field_placement &p)
{
    return kestrinFieldDescAt(p.Desc);
}

/* Bits [bit, bit + width) of a 64-bit word. */
uint64_t kestrinp_extract(uint64_t word, unsigned bit, unsigned width)
{
    // A shift by 64 or more is undefined, so positions past the word read as 0. For example, 0xB0
    // at bit 4 with width 4 gives 0xB.
    if (bit > 63 || width == 0)
        return 0;
    const uint64_t mask = width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
    return (word >> bit) & mask;
}

uint64_t kestrinp_place(uint64_t value, unsigned bit, unsigned width)
{
    if (bit > 63 || width == 0)
        return 0;
    // The value is cut to its width first, so an oversized one can't spill into the neighbouring
    // field.
    const uint64_t mask = width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
    return (value & mask) << bit;
}

/* Reads the low `width` bits at `bit` of a field word {low, high}. */
uint32_t kestrinp_read_field(const uint32_t words[2], unsigned bit, unsigned width)
{
    if (bit > 63)
        return 0;
    // Reads from one 32-bit half only: bit 35 with width 3 comes from the high word, shifted by 3.
    // Bits of a field beyond the end of its half are not fetched.
    const uint32_t w = words[bit >= 32 ? 1 : 0] >> (bit % 32);
    return width >= 32 ? w : w & ((uint32_t(1) << width) - 1);
}

/* Marks the field's bits in a mask {low, high}. */
void kestrinp_mark(uint32_t mask[2], const KestrinFieldDesc &d, unsigned bit)
{
    // The mask is made by inserting all ones into an empty pair, so it covers exactly the bits
    // that insert() would write.
    const uint32_t ones = d.Width >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << d.Width) - 1;
    uint32_t current[2] = { 0, 0 };
    d.insert(ones, current, bit);
    mask[0] |= current[0];
    mask[1] |= current[1];
}

/* [b, e) of a flat table as a list; empty when it would pass the end. */
template <typename T> ArrayRef<T> kestrinp_range(const T *table, uint32_t count, uint32_t b, uint32_t e)
{
    // An inverted range or one past the table becomes an empty list, so callers can loop without
    // checks of their own.
    if (b >= e || e > count)
        return {};
    return ArrayRef<T>(table + b, e - b);
}

/* The slot's field placements and modifier placements. */
ArrayRef<kestrin_isa_field_placement> kestrinp_fields(const KestrinOpcodeFieldCursor &c)
{
    const kestrin_isa_tables &t = *kestrin_isa_get_tables();
    return kestrinp_range(t.field_placements, t.field_placement_count, kestrinOpcodeFieldBegin(c),
                          kestrinOpcodeFieldEnd(c));
}

ArrayRef<kestrin_isa_modifier_placement> kestrinp_modifiers(const KestrinOpcodeFieldCursor &c)
{
    const kestrin_isa_tables &t = *kestrin_isa_get_tables();
    return kestrinp_range(t.modifier_placements, t.modifier_placement_count, kestrinOpcodeAltFieldBegin(c),
                          kestrinOpcodeAltFieldEnd(c));
}

/* The modifier slots k (slot 9 + k) present in a mask, in order. */
SmallVector<unsigned, 7> kestrinp_slots(uint8_t present)
{
    // A mask of binary 101 gives 0 and 2. The ascending order matters to kestrinp_derive_all().
    SmallVector<unsigned, 7> slots;
    for (unsigned k = 0; k < 7; ++k)
        if ((present >> k) & 1)
            slots.push_back(k);
    return slots;
}

/* The modifier slot of a source slot (3..8 give 9..14, anything else 15). */
unsigned kestrinp_mod_slot(unsigned source)
{
    return source >= 3 && source <= 8 ? source + 6 : 15;
}

} // namespace

/* ---- Names ---------------------------------------------------------------- */

unsigned llvm::kestrinFindModifier(StringRef Name)
{
    // Binary search, which requires the name table to be sorted by bytes. Returns the position
    // plus one, or 0 for an unknown name.
    const StringLiteral *b = std::begin(kestrinp_modifier_names), *e = std::end(kestrinp_modifier_names);
    /* StringRef compares bytes as unsigned, a shorter name first. */
    const StringLiteral *it = std::lower_bound(b, e, Name, [](StringRef a, StringRef n) { return a < n; });
    return it != e && *it == Name ? unsigned(it - b) + 1 : 0;
}

StringRef llvm::kestrinModifierName(unsigned Id)
{
    // Id 0 and ids past the table give an empty name.
    return Id >= 1 && Id <= KMOD_Last ? StringRef(kestrinp_modifier_names[Id - 1]) : StringRef();
}

void llvm::kestrinPrintModifier(raw_ostream &OS, unsigned Id)
{
    OS << Id << ": ";
    if (Id == 0)
        OS << "M_none";
    else if (Id > KMOD_Last)
        OS << "-";
    else
        OS << kestrinModifierName(Id);
}

// Splits "base.mod.mod" at the periods. Base reaches to the end of the last piece that names no
// modifier: if "x" is none, "foo.x.w1" gives the base "foo.x" and the id of w1.
void llvm::kestrinSplitModifiers(StringRef Text, StringRef &Base, SmallVectorImpl<unsigned> &Ids)
{
    size_t dot = Text.find('.');
    size_t base_end = dot == StringRef::npos ? Text.size() : dot;
    while (dot != StringRef::npos) {
        const size_t start = dot + 1;
        dot = Text.find('.', start);
        const size_t end = dot == StringRef::npos ? Text.size() : dot;
        const StringRef piece = Text.slice(start, end);
        // Doubled and trailing periods give empty pieces, which neither become modifiers nor
        // extend the base.
        if (piece.empty())
            continue;
        if (const unsigned id = kestrinFindModifier(piece)) {
            // A repeated modifier is kept once, at its first place.
            if (std::find(Ids.begin(), Ids.end(), id) == Ids.end())
                Ids.push_back(id);
        } else {
            base_end = end;
        }
    }
    Base = Text.take_front(base_end);
}

// The first id that selects a lane decides the width in bits; 0 means none does. The ranges are
// positions in the name table, so adding or removing a name there means these numbers must be
// adjusted.
unsigned llvm::kestrinLaneWidthOfModifiers(ArrayRef<unsigned> Ids)
{
    for (unsigned id : Ids) {
        if (id >= 27 && id <= 61)
            return 8;
        if (id >= 91 && id <= 97)
            return 16;
        if (id == KMOD_w0 || id == KMOD_w1)
            return 32;
    }
    return 0;
}

// Takes the pcrel modifier, and the word selects unless they are to be kept, out of Ids and turns
// them into numbers. Returns true on error, unlike kestrinResolveSymbolWords().
bool llvm::kestrinExtractWordModifiers(bool KeepWordSelects, SmallVectorImpl<unsigned> &Ids, unsigned &WordSelect,
                                       unsigned &PCRelKind, std::string &Message)
{
    bool pcrel = false, w0 = false, w1 = false;
    unsigned out = 0;
    for (unsigned id : Ids) {
        if (id == KMOD_pcrel) {
            pcrel = true;
            continue;
        }
        if (!KeepWordSelects && (id == KMOD_w0 || id == KMOD_w1)) {
            (id == KMOD_w0 ? w0 : w1) = true;
            continue;
        }
        // The remaining ids are moved forward in place, so their order is kept.
        Ids[out++] = id;
    }
    Ids.resize(out);
    WordSelect = 0;
    PCRelKind = 0;
    // Asking for both words at once is an error; Ids has already been shortened at this point.
    if (w0 && w1) {
        Message = "Multiple .w0/.w1 modifiers";
        return true;
    }
    if (pcrel)
        PCRelKind = w1 ? 3 : 2;
    else
        WordSelect = w0 ? 1 : w1 ? 2 : 0;
    return false;
}

// Combines the suffixes in a symbol's name with the word and kind the caller asks for. Returns
// false on error, with the text in Message.
bool llvm::kestrinResolveSymbolWords(StringRef Name, unsigned WordSelect, unsigned Kind, KestrinSymbolWords &Out,
                                     std::string &Message)
{
    SmallVector<unsigned, 8> ids;
    kestrinSplitModifiers(Name, Out.Base, ids);
    // This must be read before the call below, which removes pcrel from the list.
    const bool has_pcrel = std::find(ids.begin(), ids.end(), unsigned(KMOD_pcrel)) != ids.end();
    unsigned named_word = 0, named_kind = 0;
    if (kestrinExtractWordModifiers(false, ids, named_word, named_kind, Message))
        return false;
    if (has_pcrel) {
        /* The name fixes the kind; only the low-word kind reads as
         * pc-relative. */
        Out.Kind = named_kind;
        Out.PCRelative = named_kind == 2;
    } else {
        // Without a kind, a name is taken as pc-relative unless it is an FAU name. A kind given by
        // the caller stands.
        Out.Kind = Kind == 0 && !kestrinIsFAUName(Out.Base) ? 2 : Kind;
        Out.PCRelative = Out.Kind == 2;
    }
    // A word named in the symbol takes precedence over the caller's.
    Out.WordSelect = named_word ? named_word : WordSelect;
    if (Out.PCRelative && Out.WordSelect) {
        // For a pc-relative symbol the word moves into the kind. With kind 0, "foo.w1" starts as
        // kind 2 with select 2 and ends as kind 3 with select 0, provided foo is no FAU name.
        Out.Kind = Out.WordSelect == 2 ? 3 : 2;
        Out.WordSelect = 0;
    }
    return true;
}

/* ---- Field reading -------------------------------------------------------- */

unsigned llvm::kestrinFindFieldModifierPos(uint64_t List, const KestrinFieldDesc &Desc)
{
    // Finds the first modifier in the list that the field knows. findValue() signals a miss with
    // an index at or past the end of the field's values, and a miss for the whole list returns the
    // number of ids.
    const SmallVector<unsigned, 7> ids = kestrinModifierListIds(List);
    for (unsigned i = 0; i < ids.size(); ++i)
        if (ids[i] && Desc.findValue(uint16_t(ids[i])) < uint32_t(Desc.FirstValue) + Desc.ValueCount)
            return i;
    return unsigned(ids.size());
}

// Reduces the position search to the modifier itself, with 0 when the list sets nothing for this
// field.
unsigned llvm::kestrinFieldModifierOf(uint64_t List, const KestrinFieldDesc &Desc)
{
    const SmallVector<unsigned, 7> ids = kestrinModifierListIds(List);
    const unsigned pos = kestrinFindFieldModifierPos(List, Desc);
    return pos < ids.size() ? ids[pos] : 0;
}

unsigned llvm::kestrinFieldModifierOf(uint64_t List, uint32_t DescIndex)
{
    const KestrinFieldDesc *d = kestrinFieldDescAt(DescIndex);
    // A descriptor index without a descriptor also gives 0, so callers can't tell it from an unset
    // field.
    return d ? kestrinFieldModifierOf(List, *d) : 0;
}

// Lists what each modifier or lane field of the slot ends up with, in field order rather than list
// order.
SmallVector<unsigned, 8> llvm::kestrinCollectOpcodeFields(uint64_t List, const KestrinOpcodeFieldCursor &C)
{
    SmallVector<unsigned, 8> out;
    for (const kestrin_isa_field_placement &p : kestrinp_fields(C)) {
        const KestrinFieldDesc *d = kestrinp_desc_of(p);
        if (!d || (d->Kind != 0 && d->Kind != 6))
            continue;
        unsigned m = kestrinFieldModifierOf(List, *d);
        // A field the list leaves open contributes its default, or nothing if the default has no
        // modifier.
        if (!m)
            m = kestrinOpcodeFieldLookup(*d).Modifier;
        if (m)
            out.push_back(m);
    }
    return out;
}

std::string llvm::kestrinDescribeOpcodeFields(uint64_t List, const KestrinOpcodeFieldCursor &C)
{
    std::string text;
    for (unsigned id : kestrinCollectOpcodeFields(List, C)) {
        text += '.';
        text += kestrinModifierName(id).str();
    }
    return text;
}

/* ---- Packing and field encoding ------------------------------------------- */

bool llvm::kestrinPackModifierList(const KestrinOpcodeFieldCursor &C, ArrayRef<unsigned> Ids, uint64_t &Out,
                                   bool WithDefaults)
{
    // Packs a list of ids into one word at the fields' intermediate positions. Returns true when
    // two ids want the same field, and Out is not written then.
    const ArrayRef<kestrin_isa_field_placement> fields = kestrinp_fields(C);
    const ArrayRef<kestrin_isa_modifier_placement> mods = kestrinp_modifiers(C);
    // kestrinModifierFieldValue() takes an index into the whole table, while the search below
    // works within the slot's range.
    const uint32_t alt_begin = kestrinOpcodeAltFieldBegin(C);
    uint64_t word = 0;
    uint64_t filled = 0; /* one bit per entry of the field list (at most 64) */
    for (unsigned id : Ids) {
        if (!id)
            continue;
        // The search needs the slot's modifier placements sorted by modifier id.
        const auto it = std::lower_bound(mods.begin(), mods.end(), id, [](const kestrin_isa_modifier_placement &p,
                                                                          unsigned m) { return p.Modifier < m; });
        /* A modifier the slot does not list has no place: skipped. */
        if (it == mods.end() || it->Modifier != id || it->FieldIndex >= fields.size() ||
            it->FieldIndex >= kestrinp_max_fields)
            continue;
        const uint64_t bit = uint64_t(1) << it->FieldIndex;
        // Each field takes one modifier, so even the same id given twice is a conflict.
        if (filled & bit)
            return true;
        /* The entry's shift places the encoding at its field's
         * intermediate bit. */
        word |= uint64_t(kestrinModifierFieldValue(C, alt_begin + uint32_t(it - mods.begin())));
        filled |= bit;
    }
    if (WithDefaults)
        for (unsigned i = 0; i < fields.size() && i < kestrinp_max_fields; ++i)
            if (!(filled & (uint64_t(1) << i)))
                word |= uint64_t(fields[i].DefaultValue) << (fields[i].IntermediateBit & 63);
    Out = word;
    return false;
}

// Moves a packed word from one slot's layout to another's by matching descriptors. A 2-bit field
// at bit 4 in one and bit 0 in the other turns 0x30 into 0x3.
uint64_t llvm::kestrinRelayoutFields(uint64_t Word, const KestrinOpcodeFieldCursor &From,
                                     const KestrinOpcodeFieldCursor &To)
{
    const ArrayRef<kestrin_isa_field_placement> to = kestrinp_fields(To);
    uint64_t out = 0;
    for (const kestrin_isa_field_placement &f : kestrinp_fields(From)) {
        const KestrinFieldDesc *d = kestrinp_desc_of(f);
        // Only kind 0 fields are carried over, so the lane field is dropped. A target field
        // without a counterpart is left 0, not set to its default.
        if (!d || d->Kind != 0)
            continue;
        const auto t = std::find_if(to.begin(), to.end(),
                                    [&](const kestrin_isa_field_placement &p) { return p.Desc == f.Desc; });
        if (t == to.end())
            continue;
        out |= kestrinp_place(kestrinp_extract(Word, f.IntermediateBit, d->Width), t->IntermediateBit, d->Width);
    }
    return out;
}

void llvm::kestrinCopyModifierFields(const KestrinOpcodeFieldCursor &C, uint64_t Intermediate, uint32_t Field[2])
{
    for (const kestrin_isa_field_placement &f : kestrinp_fields(C)) {
        const KestrinFieldDesc *d = kestrinp_desc_of(f);
        if (!d || !kestrinp_is_modifier_field(*d))
            continue;
        // Intermediate positions are local to a packed slot, whereas DestBit is the field's place
        // in the instruction.
        d->insert(uint32_t(kestrinp_extract(Intermediate, f.IntermediateBit, d->Width)), Field, f.DestBit);
    }
}

// Fills the fields that record how the ports of two sources compare. The ports must already be in
// Field when this runs.
void llvm::kestrinEncodeOrderFields(const KestrinOpcodeFieldCursor &C, uint32_t Field[2], uint32_t Written[2])
{
    for (const kestrin_isa_field_placement &f : kestrinp_fields(C)) {
        const KestrinFieldDesc *d = kestrinp_desc_of(f);
        if (!d || d->Kind != 3)
            continue;
        // Descriptors count sources from 0, while operand slots for sources start at 3.
        const unsigned sa = d->Operand0 + 3u, sb = d->Operand1 + 3u;
        const unsigned pa = kestrinConstraintPortShifts(kestrinFindOperandConstraint(C.Opcode, sa), sa) & 0xFF;
        const unsigned pb = kestrinConstraintPortShifts(kestrinFindOperandConstraint(C.Opcode, sb), sb) & 0xFF;
        const uint32_t a = kestrinp_read_field(Field, pa, 3), b = kestrinp_read_field(Field, pb, 3);
        // Ports 2 and 5 encode 0, equal ports 1, and ports 5 and 2 encode 2. encode() walks
        // through the same three values.
        d->insert(a < b ? 0 : a == b ? 1 : 2, Field, f.DestBit);
        kestrinp_mark(Written, *d, f.DestBit);
    }
}

void llvm::kestrinEncodeMembershipFields(const KestrinOpcodeFieldCursor &C, uint32_t Field[2], uint32_t Written[2],
                                         unsigned Partner)
{
    for (const kestrin_isa_field_placement &f : kestrinp_fields(C)) {
        const KestrinFieldDesc *d = kestrinp_desc_of(f);
        if (!d || d->Kind != 5)
            continue;
        // The field counts as written whether or not Partner is a member. Without membership the
        // bits are left as they were, so the caller must supply them cleared.
        kestrinp_mark(Written, *d, f.DestBit);
        if (kestrinFieldContains(*d, Partner))
            d->insert(1, Field, f.DestBit);
    }
}

bool llvm::kestrinFieldCondition(uint32_t Code, uint32_t &Mask, uint32_t &Value)
{
    const kestrin_isa_condition *c = kestrin_isa_condition_of(Code);
    // An unknown code leaves Mask and Value unchanged.
    if (!c)
        return false;
    Mask = c->Mask;
    Value = c->Value;
    return true;
}

// Fills the fields whose value follows from other bits of the instruction. Ok is only ever
// lowered, so the caller sets it to true first and can collect the result over several slots.
void llvm::kestrinEncodeSelectedFields(const KestrinOpcodeFieldCursor &C, uint32_t Field[2], uint32_t &SwapField,
                                       uint32_t SwapMask[2], bool &Ok, ArrayRef<unsigned> Kinds)
{
    /* The conditions read the high half as it stood before this slot. */
    const uint32_t high = Field[1];
    unsigned swaps = 0;
    SwapField = kestrinFieldDescNone();
    for (const kestrin_isa_field_placement &f : kestrinp_fields(C)) {
        const KestrinFieldDesc *d = kestrinp_desc_of(f);
        if (!d || std::find(Kinds.begin(), Kinds.end(), unsigned(d->Kind)) == Kinds.end())
            continue;
        bool found = false;
        uint32_t encoding = 0;
        // The first value whose condition holds is taken, so the order of a field's values is
        // significant.
        for (uint32_t i = d->FirstValue; i < uint32_t(d->FirstValue) + d->ValueCount && !found; ++i) {
            const kestrin_isa_field_value *v = kestrinFieldValueAt(i);
            uint32_t mask = 0, value = 0;
            if (v && kestrinFieldCondition(v->Modifier, mask, value) && (high & mask) == value) {
                found = true;
                encoding = v->Encoding;
            }
        }
        // With no match the field is written as 0. For kind 1 that means the combination has no
        // encoding; the other kinds accept it.
        d->insert(encoding, Field, f.DestBit);
        if (!found && d->Kind == 1)
            Ok = false;
        // A nonzero kind 2 field asks for two sources to be exchanged. Its bits are remembered so
        // that they can outlast the exchange.
        if (d->Kind == 2 && encoding) {
            kestrinp_mark(SwapMask, *d, f.DestBit);
            ++swaps;
            SwapField = f.Desc;
        }
    }
    // SwapField is usable only when a single exchange was requested; two requests leave it as
    // none.
    if (swaps != 1)
        SwapField = kestrinFieldDescNone();
}

/* ---- Modifier sets -------------------------------------------------------- */

namespace {

// Fills a set from any instruction form; read() fetches the list at an operand index. An opcode
// without a descriptor leaves a set with no slots present.
template <typename ReadFn> void kestrinp_init_set(KestrinModifierSet &S, uint32_t opcode, ReadFn read)
{
    S = KestrinModifierSet();
    S.Opcode = opcode;
    const MCInstrDesc *desc = kestrinGetInstrDesc(opcode);
    if (!desc)
        return;
    for (KestrinOperandSlotIterator it(*desc, 5); !it.done(); it.next()) {
        // Operand slots 9 to 15 hold modifier lists and become entries 0 to 6.
        if (it.Slot < 9 || it.Slot > 15)
            continue;
        const unsigned k = it.Slot - 9;
        S.Present |= uint8_t(1u << k);
        S.Slot[k] = read(it.OperandIndex);
    }
}

} // namespace

void KestrinModifierSet::init(const MachineInstr &MI)
{
    kestrinp_init_set(*this, MI.getOpcode(), [&](unsigned i) -> uint64_t {
        // A missing or non-immediate operand counts as an empty list, though its slot is still
        // marked present.
        return i < MI.getNumOperands() && MI.getOperand(i).isImm() ? uint64_t(MI.getOperand(i).getImm()) : 0;
    });
}

void KestrinModifierSet::initFromMCInst(const MCInst &MI)
{
    kestrinp_init_set(*this, MI.getOpcode(), [&](unsigned i) -> uint64_t {
        return i < MI.getNumOperands() && MI.getOperand(i).isImm() ? uint64_t(MI.getOperand(i).getImm()) : 0;
    });
}

void KestrinModifierSet::initFromNode(const SDNode &Node)
{
    // A node that isn't selected yet has no machine opcode; 0 stands in for it.
    const uint32_t opcode = Node.isMachineOpcode() ? Node.getMachineOpcode() : 0;
    const MCInstrDesc *desc = kestrinGetInstrDesc(opcode);
    const unsigned defs = desc ? desc->getNumDefs() : 0;
    kestrinp_init_set(*this, opcode, [&](unsigned i) -> uint64_t {
        /* A selected node's operands start after the definitions. */
        if (i < defs || i - defs >= Node.getNumOperands())
            return 0;
        const auto *c = dyn_cast<ConstantSDNode>(Node.getOperand(i - defs));
        /* Values wider than 64 bits keep their low word (the list). */
        return c ? c->getAPIntValue().getLoBits(64).getZExtValue() : 0;
    });
}

void KestrinModifierSet::initFromLists(uint32_t Op, ArrayRef<uint64_t> Lists, uint8_t PresentMask)
{
    *this = KestrinModifierSet();
    Opcode = Op;
    // A slot needs both its bit in the mask and an entry in Lists to be present.
    for (unsigned k = 0; k < 7 && k < Lists.size(); ++k)
        if ((PresentMask >> k) & 1) {
            Present |= uint8_t(1u << k);
            Slot[k] = Lists[k];
        }
}

// Packs the slot lists into intermediate words. Slot contents are read as modifier lists, so the
// set should still be in list form when this is called.
void KestrinModifierSet::toForm(uint32_t NewForm)
{
    if (Form == NewForm)
        return;
    for (unsigned k = 0; k < 7; ++k) {
        if (!((Present >> k) & 1) || SlotForm[k] == NewForm)
            continue;
        KestrinOpcodeFieldCursor c;
        kestrinOpcodeFieldsInit(c, Opcode, 9 + k);
        const SmallVector<unsigned, 7> ids = kestrinModifierListIds(Slot[k]);
        uint64_t word = 0;
        // Defaults are filled in here. A conflict between modifiers gives an all-zero word rather
        // than an error.
        if (kestrinPackModifierList(c, ids, word, true))
            word = 0;
        Slot[k] = word;
        SlotForm[k] = NewForm;
    }
    Form = NewForm;
}

// Exchanges the packed modifiers of two sources. Each word is laid out anew for the slot it moves
// to, because the same field may sit at different bits there. It needs the intermediate form;
// kestrinSwapSourceModifiers() does the same for lists.
void KestrinModifierSet::swapSources(unsigned A, unsigned B)
{
    const unsigned ka = kestrinp_mod_slot(A) - 9, kb = kestrinp_mod_slot(B) - 9;
    // Source slots outside 3 to 8 share one modifier slot, so two of them leave nothing to
    // exchange.
    if (ka == kb)
        return;
    KestrinOpcodeFieldCursor ca, cb;
    kestrinOpcodeFieldsInit(ca, Opcode, 9 + ka);
    kestrinOpcodeFieldsInit(cb, Opcode, 9 + kb);
    const uint64_t wa = Slot[ka], wb = Slot[kb];
    Slot[ka] = kestrinRelayoutFields(wb, cb, ca);
    Slot[kb] = kestrinRelayoutFields(wa, ca, cb);
    std::swap(SlotForm[ka], SlotForm[kb]);
}

namespace {

/* One encoding pass over every present slot of an intermediate-form set:
 * the modifier fields, then the derived fields. */
struct kestrinp_pass {
    uint32_t field[2] = { 0, 0 };
    uint32_t swap_mask[2] = { 0, 0 };
    unsigned swaps = 0;
    // Meaningful only while swaps is 1; with more requests it holds the last one found.
    uint32_t swap_field = 0;
    bool ok = true;
};

void kestrinp_copy_all(const KestrinModifierSet &s, uint32_t field[2])
{
    for (unsigned k : kestrinp_slots(s.Present)) {
        KestrinOpcodeFieldCursor c;
        kestrinOpcodeFieldsInit(c, s.Opcode, 9 + k);
        kestrinCopyModifierFields(c, s.Slot[k], field);
    }
}

/* The derived fields of one slot; counts the exchange fields it set
 * (the instruction's, over all slots, decide the exchange). */
void kestrinp_derive_slot(const KestrinOpcodeFieldCursor &c, uint32_t field[2], uint32_t swap_mask[2], bool &ok,
                          unsigned &swaps, uint32_t &swap_field)
{
    static constexpr unsigned kinds[] = { 1, 2, 4 };
    uint32_t swap = kestrinFieldDescNone();
    uint32_t mask[2] = { 0, 0 };
    kestrinEncodeSelectedFields(c, field, swap, mask, ok, kinds);
    // The requests are counted from the mask because the returned field is none when a slot makes
    // two of them.
    for (const kestrin_isa_field_placement &f : kestrinp_fields(c)) {
        const KestrinFieldDesc *d = kestrinp_desc_of(f);
        if (d && d->Kind == 2 && kestrinp_read_field(mask, f.DestBit, d->Width)) {
            ++swaps;
            swap_field = f.Desc;
        }
    }
    // The mask is collected over all slots, since the exchange concerns the whole instruction.
    swap_mask[0] |= mask[0];
    swap_mask[1] |= mask[1];
}

void kestrinp_derive_all(const KestrinModifierSet &s, kestrinp_pass &p)
{
    // Each slot's conditions see what the slots before it wrote to the high word, so the ascending
    // order is part of the result.
    for (unsigned k : kestrinp_slots(s.Present)) {
        KestrinOpcodeFieldCursor c;
        kestrinOpcodeFieldsInit(c, s.Opcode, 9 + k);
        kestrinp_derive_slot(c, p.field, p.swap_mask, p.ok, p.swaps, p.swap_field);
    }
}

/* The fixed port values of the operand constraints. */
void kestrinp_fixed_ports(uint32_t opcode, uint32_t field[2])
{
    // Walks the source slots and overwrites the ports that a constraint fixes, replacing what is
    // there.
    for (unsigned slot = 3; slot <= 8; ++slot) {
        const kestrin_isa_constraint *c = kestrinFindOperandConstraint(opcode, slot);
        if (!c || !c->FixedWidth)
            continue;
        const unsigned bit = kestrinConstraintPortShifts(c, slot) & 0xFF;
        const unsigned width = std::min<unsigned>(c->FixedWidth, 32);
        if (bit > 63)
            continue;
        uint32_t &w = field[bit >= 32 ? 1 : 0];
        // Computed in 64 bits so that width 32 doesn't overflow the shift. Bit 3, width 3 and
        // value 5 clear the mask 0x38 and set 0x28.
        const uint64_t ones = (uint64_t(1) << width) - 1;
        const uint32_t mask = uint32_t(ones << (bit % 32));
        w = (w & ~mask) | (uint32_t((uint64_t(c->FixedValue) & ones) << (bit % 32)) & mask);
    }
}

// The one field of the instruction that compares two source ports, with the slots it compares and
// its place in the word.
struct kestrinp_order {
    bool present = false;
    unsigned slot_a = 0, slot_b = 0;
    const KestrinFieldDesc *desc = nullptr;
    unsigned dest = 0;
};

} // namespace

// Tells whether a set of modifiers can be encoded before registers are known. Returns 0 when every
// port order works, 1 when it depends on the order, and 2 with a message when none works.
unsigned KestrinModifierSet::encode(std::string *Message) const
{
    auto invalid = [&]() {
        if (Message)
            *Message = "Invalid combination of modifiers";
        return 2u;
    };

    /* 1-2: the descriptors the slots use; only derived fields need trials. */
    bool derived = false;
    for (unsigned k : kestrinp_slots(Present)) {
        KestrinOpcodeFieldCursor c;
        kestrinOpcodeFieldsInit(c, Opcode, 9 + k);
        for (const kestrin_isa_field_placement &f : kestrinp_fields(c)) {
            const KestrinFieldDesc *d = kestrinp_desc_of(f);
            derived |= d && (d->Kind == 1 || d->Kind == 2 || d->Kind == 4);
        }
    }
    // Without a derived field no condition can fail, so the set is accepted as it is.
    if (!derived)
        return 0;

    /* 3: intermediate form, and at most one order field. */
    KestrinModifierSet set = *this;
    set.toForm(1);
    kestrinp_order order;
    for (unsigned k : kestrinp_slots(Present)) {
        KestrinOpcodeFieldCursor c;
        kestrinOpcodeFieldsInit(c, Opcode, 9 + k);
        for (const kestrin_isa_field_placement &f : kestrinp_fields(c)) {
            const KestrinFieldDesc *d = kestrinp_desc_of(f);
            if (!d || d->Kind != 3)
                continue;
            // The trials vary a single comparison, so a second order field is refused.
            if (order.present)
                return invalid();
            order = { true, d->Operand0 + 3u, d->Operand1 + 3u, d, f.DestBit };
        }
    }

    const bool same_side_rule = kestrinResolveUnit(Opcode) != 0;
    unsigned passed = 0, failed = 0;
    // Trials 2, 1 and 0 stand for the comparison values 0, 1 and 2. Without an order field one
    // trial is enough, and the result can then be only 0 or 2.
    const int first_trial = order.present ? 2 : 0;
    for (int t = first_trial; t >= 0; --t) {
        /* 4: the trial's comparison value, the modifier and derived fields. */
        kestrinp_pass p;
        // The comparison has to be in place before the derived fields, whose conditions may test
        // it.
        if (order.present)
            order.desc->insert(uint32_t(2 - t), p.field, order.dest);
        kestrinp_copy_all(set, p.field);
        kestrinp_derive_all(set, p);
        bool ok = p.ok;
        // A failed trial gets one more try with the two sources exchanged, but only if exactly one
        // exchange field asked for it.
        if (!ok && p.swaps == 1) {
            const KestrinFieldDesc *sd = kestrinFieldDescAt(p.swap_field);
            const unsigned a = sd->Operand0 + 3u, b = sd->Operand1 + 3u;
            KestrinModifierSet swapped = set;
            swapped.swapSources(a, b);
            kestrinp_pass q;
            // The second pass starts from the exchange bits of the first and rebuilds the rest.
            q.field[0] = p.field[0] & p.swap_mask[0];
            q.field[1] = p.field[1] & p.swap_mask[1];
            if (order.present) {
                uint32_t value = uint32_t(2 - t);
                const bool same_pair = (a == order.slot_a && b == order.slot_b) || (a == order.slot_b && b == order.slot_a);
                const auto side = [](unsigned s) { return s <= 4 ? 0 : 1; };
                // Exchanging the compared pair turns the comparison around: value 0 becomes 2, 2
                // becomes 0, and 1 stays. If the slots lie on different sides and the unit rule
                // doesn't apply, the value is kept.
                if (same_pair && (same_side_rule || side(a) == side(b)))
                    value = uint32_t(t);
                order.desc->insert(value, q.field, order.dest);
            }
            kestrinp_copy_all(swapped, q.field);
            // The fixed ports come after the modifier copy so that they prevail, and before the
            // derived fields so that the conditions see them.
            kestrinp_fixed_ports(Opcode, q.field);
            kestrinp_derive_all(swapped, q);
            ok = q.ok;
        }
        ok ? ++passed : ++failed;
    }
    /* 6 */
    if (!failed)
        return 0;
    if (!passed)
        return invalid();
    return 1;
}

KestrinModifierSet llvm::kestrinSwapSourceModifiers(const KestrinModifierSet &Lists, unsigned A, unsigned B)
{
    KestrinModifierSet out = Lists;
    const unsigned ka = kestrinp_mod_slot(A) - 9, kb = kestrinp_mod_slot(B) - 9;
    // These are id lists, not packed words, so they can change places without a new layout.
    // Present is not exchanged.
    std::swap(out.Slot[ka], out.Slot[kb]);
    return out;
}

// Writes the modifier, order, membership and derived fields of an instruction whose ports are
// already in Field. Returns 0 on success and 1 on failure; nonzero SlotA and SlotB then name two
// sources to exchange.
unsigned llvm::kestrinEncodeInstrFields(uint32_t Field[2], const KestrinModifierSet &Lists, unsigned Partner,
                                        uint32_t SwapMask[2], unsigned &SlotA, unsigned &SlotB)
{
    KestrinOpcodeFields fields;
    fields.init(Lists.Opcode);
    uint32_t written[2] = { 0, 0 };
    SlotA = SlotB = 0;
    /* 1: modifier, order and membership fields. */
    for (unsigned k : kestrinp_slots(Lists.Present)) {
        KestrinOpcodeFieldCursor c;
        kestrinOpcodeFieldsInit(c, fields, 9 + k);
        for (const kestrin_isa_field_placement &f : kestrinp_fields(c)) {
            const KestrinFieldDesc *d = kestrinp_desc_of(f);
            if (!d || !kestrinp_is_modifier_field(*d))
                continue;
            const unsigned m = kestrinFieldModifierOf(Lists.Slot[k], *d);
            // A field the list doesn't set is written with its default encoding, not skipped.
            const uint32_t value = m ? d->encode(uint16_t(m)) : d->DefaultEncoding;
            d->insert(value, Field, f.DestBit);
        }
        kestrinEncodeOrderFields(c, Field, written);
        kestrinEncodeMembershipFields(c, Field, written, Partner);
    }
    /* 2: the derived fields. */
    bool ok = true;
    unsigned swaps = 0;
    uint32_t swap_field = kestrinFieldDescNone();
    // A second loop is needed because the conditions may test bits of any slot, so the first loop
    // has to be finished for all of them.
    for (unsigned k : kestrinp_slots(Lists.Present)) {
        KestrinOpcodeFieldCursor c;
        kestrinOpcodeFieldsInit(c, fields, 9 + k);
        kestrinp_derive_slot(c, Field, SwapMask, ok, swaps, swap_field);
    }
    if (ok)
        return 0;
    /* 3: exactly one exchange field names the two sources to exchange. */
    if (swaps == 1) {
        const KestrinFieldDesc *d = kestrinFieldDescAt(swap_field);
        SlotA = d->Operand0 + 3u;
        SlotB = d->Operand1 + 3u;
    } else {
        // With no exchange or several, there is no pair to suggest: the mask is cleared and both
        // slots stay 0.
        SwapMask[0] = SwapMask[1] = 0;
    }
    return 1;
}

// Finds the first modifier that no modifier or lane field of its slot can hold.
// kestrinPackModifierList() skips such an id silently, so this is the way to detect it. The
// outputs are set only when the result is true.
bool llvm::kestrinFindUnplacedModifier(const KestrinModifierSet &Lists, unsigned &ModSlot, unsigned &Modifier)
{
    for (unsigned k : kestrinp_slots(Lists.Present)) {
        KestrinOpcodeFieldCursor c;
        kestrinOpcodeFieldsInit(c, Lists.Opcode, 9 + k);
        const ArrayRef<kestrin_isa_field_placement> fields = kestrinp_fields(c);
        for (unsigned id : kestrinModifierListIds(Lists.Slot[k])) {
            if (!id)
                continue;
            const bool held = std::any_of(fields.begin(), fields.end(), [&](const kestrin_isa_field_placement &f) {
                const KestrinFieldDesc *d = kestrinp_desc_of(f);
                return d && kestrinp_is_modifier_field(*d) &&
                       d->findValue(uint16_t(id)) < uint32_t(d->FirstValue) + d->ValueCount;
            });
            if (!held) {
                ModSlot = 9 + k;
                Modifier = id;
                return true;
            }
        }
    }
    return false;
}

/* ---- Branch queries -------------------------------------------------------- */

bool llvm::kestrinBranchZConditionIsDirect(unsigned Opcode, uint64_t List)
{
    // The s16 form is direct for any condition, the i16 form for eq alone, and the f16 form for
    // eq, gt and lt. Other opcodes are not direct.
    switch (Opcode) {
    case Kestrin::ADD_BRANCHZ_s16:
        return true;
    case Kestrin::ADD_BRANCHZ_i16:
        // The number is an index into the field descriptors, so it must follow any reordering of
        // that table; the same goes for the f16 case.
        return kestrinFieldModifierOf(List, 20u) == KMOD_eq;
    case Kestrin::ADD_BRANCHZ_f16: {
        const unsigned m = kestrinFieldModifierOf(List, 109u);
        return m == KMOD_eq || m == KMOD_gt || m == KMOD_lt;
    }
    default:
        return false;
    }
}

bool llvm::kestrinBranchZConditionIsDirect(const MachineInstr &MI)
{
    const MachineOperand *mo = kestrinSlotOperand(MI, 15);
    // A missing or non-immediate list is treated as 0, an empty list.
    return kestrinBranchZConditionIsDirect(MI.getOpcode(), mo && mo->isImm() ? uint64_t(mo->getImm()) : 0);
}

bool llvm::kestrinSelectsH1(uint64_t List)
{
    // An unset lane gives 0 and therefore false, the same as h0.
    return kestrinFieldModifierOf(List, 49u) == KMOD_h1;
}
