/* The instruction field tables (see zuno_backend_fields.h). */
#include "compiler/backend/target/zuno_backend_fields.h"

#include <algorithm>

using namespace llvm;

namespace {

/* Descriptors by index, with their value entries located; built at first
 * use. Indices are at most 16 bits. */
struct kestrinp_descs {
    KestrinFieldDesc *desc = nullptr; /* `limit` entries; Width 0 marks an unused index */
    uint32_t limit = 0;
};
// Filled by kestrinp_build_descs and empty until then, so it must be read through
// kestrinp_get_descs.
kestrinp_descs kestrinp_desc_data;

void kestrinp_build_descs()
{
    const kestrin_isa_tables &t = *kestrin_isa_get_tables();
    // One more than the highest index in use. Indices may have gaps; the array is zeroed on
    // creation, so a gap keeps Width 0.
    uint32_t limit = 0;
    for (uint32_t i = 0; i < t.field_desc_count; ++i)
        limit = std::max<uint32_t>(limit, uint32_t(t.field_descs[i].Index) + 1);
    /* Made once for the life of the process, never freed (no static
     * destructor in the library). */
    KestrinFieldDesc *descs = new KestrinFieldDesc[limit]();
    for (uint32_t i = 0; i < t.field_desc_count; ++i) {
        const kestrin_isa_field_desc_row &r = t.field_descs[i];
        KestrinFieldDesc &d = descs[r.Index];
        d.Index = r.Index;
        d.Kind = r.Kind;
        d.Width = r.Width;
        d.DefaultEncoding = r.DefaultEncoding;
        d.Operand0 = r.Operand0;
        d.Operand1 = r.Operand1;
    }
    /* Value entries are sorted by (descriptor, encoding): one run each. */
    for (uint32_t i = 0; i < t.field_value_count;) {
        // j runs to the end of the entries that share a descriptor. For descriptors 3, 3, 3, 7,
        // number 3 gets start 0 and count 3, and number 7 gets start 3 and count 1.
        uint32_t j = i;
        while (j < t.field_value_count && t.field_values[j].Desc == t.field_values[i].Desc)
            ++j;
        // Values of a descriptor beyond the array are skipped, which keeps the writes in bounds.
        if (t.field_values[i].Desc < limit) {
            // The start is stored in 16 bits and the count in 8, so the table must stay below
            // 65536 entries and each run below 256.
            descs[t.field_values[i].Desc].FirstValue = uint16_t(i);
            descs[t.field_values[i].Desc].ValueCount = uint8_t(j - i);
        }
        i = j;
    }
    kestrinp_desc_data.desc = descs;
    kestrinp_desc_data.limit = limit;
}

const kestrinp_descs &kestrinp_get_descs()
{
    /* Built by the first caller; later lookups only test the flag. */
    static const bool built = (kestrinp_build_descs(), true);
    (void)built;
    return kestrinp_desc_data;
}

// Gives the part of the placement table for a modifier slot; slots 9 to 15 become list numbers 0
// to 6. A cached cursor reads the ranges held in its Fields, any other looks them up by opcode.
// Other slots, or a cached cursor without Fields, give an empty range.
KestrinFieldRange kestrinp_list(const KestrinOpcodeFieldCursor &C, bool modifiers)
{
    if (C.Slot < 9 || C.Slot > 15)
        return { 0, 0 };
    const uint32_t k = C.Slot - 9;
    if (C.Cached) {
        if (!C.Fields)
            return { 0, 0 };
        return modifiers ? KestrinFieldRange{ C.Fields->ModifierStart[k], C.Fields->ModifierCount[k] }
                         : KestrinFieldRange{ C.Fields->FieldStart[k], C.Fields->FieldCount[k] };
    }
    return modifiers ? kestrinOpcodeAltFieldRange(C.Opcode, k) : kestrinOpcodeFieldRange(C.Opcode, k);
}

} // namespace

/* ---- Descriptors --------------------------------------------------------- */

uint32_t KestrinFieldDesc::findValue(uint16_t Modifier) const
{
    const kestrin_isa_field_value *values = kestrin_isa_get_tables()->field_values;
    // A linear search, because the run is sorted by encoding and not by modifier. If a modifier
    // occurs twice, the lowest encoding wins.
    for (uint32_t i = FirstValue; i < uint32_t(FirstValue) + ValueCount; ++i)
        if (values[i].Modifier == Modifier)
            return i;
    // A miss returns the end of the run. That index may hold the next descriptor's first entry, so
    // compare it with the run's end and do not rely on kestrinFieldValueAt returning null.
    return uint32_t(FirstValue) + ValueCount;
}

// An unknown modifier gives 0, which can also be a real encoding; findValue tells the two apart.
uint8_t KestrinFieldDesc::encode(uint16_t Modifier) const
{
    const uint32_t i = findValue(Modifier);
    return i < uint32_t(FirstValue) + ValueCount ? kestrin_isa_get_tables()->field_values[i].Encoding : 0;
}

uint32_t KestrinFieldDesc::findEncoding(uint8_t Code) const
{
    const kestrin_isa_field_value *values = kestrin_isa_get_tables()->field_values;
    const kestrin_isa_field_value *b = values + FirstValue;
    const kestrin_isa_field_value *e = b + ValueCount;
    // Relies on the run being sorted by encoding. The result is an index into the whole value
    // table, with the same end-of-run miss as findValue.
    const kestrin_isa_field_value *it = std::lower_bound(
        b, e, Code, [](const kestrin_isa_field_value &v, uint8_t c) { return v.Encoding < c; });
    return it != e && it->Encoding == Code ? uint32_t(it - values) : uint32_t(FirstValue) + ValueCount;
}

// A miss gives modifier 0 together with the end of the run, so the index and not the modifier
// shows whether the code was found.
KestrinFieldDesc::Decoded KestrinFieldDesc::decode(uint8_t Code) const
{
    const uint32_t i = findEncoding(Code);
    if (i >= uint32_t(FirstValue) + ValueCount)
        return { 0, i };
    return { kestrin_isa_get_tables()->field_values[i].Modifier, i };
}

// Replaces one field in a 64-bit word held as two halves and leaves the other bits alone. With
// width 3, bit 34 and value 5, it works on Words[1] with shift 2 and mask 0x1C, and writes 0x14. A
// value too wide for the field loses its upper bits: 9 is stored as 1.
void KestrinFieldDesc::insert(uint32_t Value, uint32_t Words[2], unsigned Bit) const
{
    if (Bit > 63 || Width == 0)
        return;
    uint32_t &word = Words[Bit >= 32 ? 1 : 0];
    const unsigned shift = Bit % 32;
    // Computed in 64 bits, so that the shift below can push bits past 31 without losing them
    // before the cut.
    const uint64_t field = Width >= 32 ? 0xFFFFFFFFu : (uint64_t(1) << Width) - 1;
    /* Bits that would pass the half's end are dropped: no field crosses
     * bit 32 (a table self-check). */
    const uint32_t mask = uint32_t(field << shift);
    word = (word & ~mask) | (uint32_t((uint64_t(Value) & field) << shift) & mask);
}

// The first index past the array, for which kestrinFieldDescAt returns null.
uint32_t llvm::kestrinFieldDescNone()
{
    return kestrinp_get_descs().limit;
}

// Null for an index past the end and for a gap in the numbering.
const KestrinFieldDesc *llvm::kestrinFieldDescAt(uint32_t Index)
{
    const kestrinp_descs &d = kestrinp_get_descs();
    return Index < d.limit && d.desc[Index].Width ? &d.desc[Index] : nullptr;
}

uint32_t llvm::kestrinFieldDescIndex(const KestrinFieldDesc &Desc)
{
    return Desc.Index;
}

const kestrin_isa_field_value *llvm::kestrinFieldValueAt(uint32_t Index)
{
    const kestrin_isa_tables &t = *kestrin_isa_get_tables();
    return Index < t.field_value_count ? &t.field_values[Index] : nullptr;
}

const kestrin_isa_field_placement *llvm::kestrinFieldPlacementAt(uint32_t Index)
{
    const kestrin_isa_tables &t = *kestrin_isa_get_tables();
    return Index < t.field_placement_count ? &t.field_placements[Index] : nullptr;
}

const kestrin_isa_modifier_placement *llvm::kestrinModifierPlacementAt(uint32_t Index)
{
    const kestrin_isa_tables &t = *kestrin_isa_get_tables();
    return Index < t.modifier_placement_count ? &t.modifier_placements[Index] : nullptr;
}

/* ---- Opcode lists -------------------------------------------------------- */

void KestrinOpcodeFields::init(uint32_t Op)
{
    Opcode = Op;
    // An opcode without a row gets zero starts and counts, so its ranges are all empty.
    const bool has_row = kestrin_isa_row_of(Op) != nullptr;
    const kestrin_isa_lists &l = *kestrin_isa_lists_of(Op);
    for (unsigned k = 0; k < 7; ++k) {
        FieldStart[k] = has_row ? l.field_start[k] : 0;
        FieldCount[k] = has_row ? l.field_count[k] : 0;
        ModifierStart[k] = has_row ? l.modifier_start[k] : 0;
        ModifierCount[k] = has_row ? l.modifier_count[k] : 0;
    }
}

// Makes a cursor that looks the opcode up in the tables on every query.
void llvm::kestrinOpcodeFieldsInit(KestrinOpcodeFieldCursor &C, uint32_t Opcode, uint32_t Slot)
{
    C.Opcode = Opcode;
    C.Fields = nullptr;
    C.Slot = Slot;
    C.Cached = false;
}

// The cursor keeps a pointer, so Fields must stay alive and in place, and must have been set up
// with init, for as long as the cursor is used.
void llvm::kestrinOpcodeFieldsInit(KestrinOpcodeFieldCursor &C, const KestrinOpcodeFields &Fields, uint32_t Slot)
{
    C.Opcode = Fields.Opcode;
    C.Fields = &Fields;
    C.Slot = Slot;
    C.Cached = true;
}

uint32_t llvm::kestrinOpcodeFieldBegin(const KestrinOpcodeFieldCursor &C)
{
    return kestrinp_list(C, false).Start;
}

// Begin and end form a half-open range; an empty list can have both at 0.
uint32_t llvm::kestrinOpcodeFieldEnd(const KestrinOpcodeFieldCursor &C)
{
    const KestrinFieldRange r = kestrinp_list(C, false);
    return r.Start + r.Length;
}

uint32_t llvm::kestrinOpcodeAltFieldBegin(const KestrinOpcodeFieldCursor &C)
{
    return kestrinp_list(C, true).Start;
}

uint32_t llvm::kestrinOpcodeAltFieldEnd(const KestrinOpcodeFieldCursor &C)
{
    const KestrinFieldRange r = kestrinp_list(C, true);
    return r.Start + r.Length;
}

KestrinFieldRange llvm::kestrinOpcodeFieldRange(uint32_t Opcode, uint32_t K)
{
    if (K > 6 || !kestrin_isa_row_of(Opcode))
        return { 0, 0 };
    const kestrin_isa_lists &l = *kestrin_isa_lists_of(Opcode);
    return { l.field_start[K], l.field_count[K] };
}

KestrinFieldRange llvm::kestrinOpcodeAltFieldRange(uint32_t Opcode, uint32_t K)
{
    if (K > 6 || !kestrin_isa_row_of(Opcode))
        return { 0, 0 };
    const kestrin_isa_lists &l = *kestrin_isa_lists_of(Opcode);
    return { l.modifier_start[K], l.modifier_count[K] };
}

// Searches the modifier placements of the cursor's slot, which must be sorted by modifier. The
// result is a descriptor index, not a placement index, and kestrinFieldDescNone() when the
// modifier is not there.
uint32_t llvm::kestrinOpcodeFieldFind(const KestrinOpcodeFieldCursor &C, uint16_t Modifier)
{
    const KestrinFieldRange r = kestrinp_list(C, true);
    const kestrin_isa_modifier_placement *table = kestrin_isa_get_tables()->modifier_placements;
    const kestrin_isa_modifier_placement *b = table + r.Start;
    const kestrin_isa_modifier_placement *e = b + r.Length;
    const kestrin_isa_modifier_placement *it = std::lower_bound(
        b, e, Modifier, [](const kestrin_isa_modifier_placement &p, uint16_t m) { return p.Modifier < m; });
    return it != e && it->Modifier == Modifier ? it->Desc : kestrinFieldDescNone();
}

// Index counts over the whole modifier placement table and the cursor is not used. An encoding of
// 3 with shift 4 gives 48; a missing placement or descriptor gives 0.
uint32_t llvm::kestrinModifierFieldValue(const KestrinOpcodeFieldCursor &, uint32_t Index)
{
    const kestrin_isa_modifier_placement *p = kestrinModifierPlacementAt(Index);
    const KestrinFieldDesc *d = p ? kestrinFieldDescAt(p->Desc) : nullptr;
    return d ? uint32_t(d->encode(p->Modifier)) << (p->Shift & 31) : 0;
}

KestrinFieldDesc::Decoded llvm::kestrinOpcodeFieldLookup(const KestrinFieldDesc &Desc)
{
    // 255 marks a field without a default; the result is then modifier 0 and index 255, with no
    // search made.
    if (Desc.DefaultEncoding == 255)
        return { 0, 255 };
    return Desc.decode(Desc.DefaultEncoding);
}

bool llvm::kestrinFieldContains(const KestrinFieldDesc &Desc, uint32_t Value)
{
    // Only kind 5 is looked up in the member table; for the other kinds the answer is false.
    if (Desc.Kind != 5)
        return false;
    const kestrin_isa_tables &t = *kestrin_isa_get_tables();
    const kestrin_isa_member *end = t.members + t.member_count;
    // Members must be sorted by descriptor. The search finds the start of the run, and the loop
    // goes through it one by one, as nothing here relies on an order of Inst.
    const kestrin_isa_member *m = std::lower_bound(
        t.members, end, Desc.Index, [](const kestrin_isa_member &a, uint16_t d) { return a.Desc < d; });
    for (; m != end && m->Desc == Desc.Index; ++m)
        if (m->Inst == Value)
            return true;
    return false;
}
