/* The instruction field tables: which fields each modifier slot (9 to 15)
 * of an opcode fills, where each field lies in the 64-bit field word, the
 * values a field takes and how each encodes.
 *
 * Every lookup answers empty lists, "no descriptor" or the neutral value
 * for an opcode without an encoding row; nothing here allocates or reads
 * outside a table. */
#ifndef ZUNO_BACKEND_FIELDS_H
#define ZUNO_BACKEND_FIELDS_H

#include <stdint.h>

#include "compiler/backend/target/zuno_backend_isa.h"

namespace llvm {

/* A field descriptor with its value entries located (the first entry and
 * their count in the value table, sorted by encoding). */
struct KestrinFieldDesc {
    uint16_t Index;
    uint8_t Kind; /* 0 modifier, 1 derived, 2 derived exchange, 3 order, 4 derived or 0, 5 membership, 6 lane */
    uint8_t Width;
    uint8_t DefaultEncoding; /* 255: none */
    uint8_t Operand0;
    uint8_t Operand1;
    uint8_t ValueCount;
    uint16_t FirstValue;

    /* Index of the value entry of `Modifier`, or FirstValue + ValueCount. */
    uint32_t findValue(uint16_t Modifier) const;
    /* The encoding of a modifier the descriptor lists (0 otherwise). */
    uint8_t encode(uint16_t Modifier) const;
    /* Index of the value entry of encoding `Code`, or FirstValue +
     * ValueCount. */
    uint32_t findEncoding(uint8_t Code) const;
    struct Decoded {
        uint16_t Modifier;
        uint32_t Index;
    };
    /* The modifier and entry of encoding `Code`; {0, one past} when the
     * descriptor has none. */
    Decoded decode(uint8_t Code) const;
    /* Writes the low Width bits of `Value` at bit `Bit` (0 to 63) of a
     * field word held as two 32-bit halves, replacing what was there. */
    void insert(uint32_t Value, uint32_t Words[2], unsigned Bit) const;
};

/* One past the highest descriptor index: what the lookups answer for "no
 * descriptor". */
uint32_t kestrinFieldDescNone();
/* The descriptor of an index, or null. */
const KestrinFieldDesc *kestrinFieldDescAt(uint32_t Index);
uint32_t kestrinFieldDescIndex(const KestrinFieldDesc &Desc);
/* Entries of the flat tables; null past their ends. */
const kestrin_isa_field_value *kestrinFieldValueAt(uint32_t Index);
const kestrin_isa_field_placement *kestrinFieldPlacementAt(uint32_t Index);
const kestrin_isa_modifier_placement *kestrinModifierPlacementAt(uint32_t Index);

/* An opcode's seven field lists and seven modifier lists (k = slot - 9),
 * copied once so that repeated lookups need not touch the row. */
struct KestrinOpcodeFields {
    uint32_t Opcode = 0;
    uint16_t FieldStart[7] = {};
    uint8_t FieldCount[7] = {};
    uint16_t ModifierStart[7] = {};
    uint8_t ModifierCount[7] = {};

    /* All lists empty for an opcode without a row. */
    void init(uint32_t Opcode);
};

/* The lists of one slot of an opcode: read from the row (uncached) or from
 * a KestrinOpcodeFields record (cached). */
struct KestrinOpcodeFieldCursor {
    uint32_t Opcode = 0;
    const KestrinOpcodeFields *Fields = nullptr;
    uint32_t Slot = 9;
    bool Cached = false;
};

/* An uncached cursor. */
void kestrinOpcodeFieldsInit(KestrinOpcodeFieldCursor &C, uint32_t Opcode, uint32_t Slot);
/* A cursor over a record. */
void kestrinOpcodeFieldsInit(KestrinOpcodeFieldCursor &C, const KestrinOpcodeFields &Fields, uint32_t Slot);

/* The slot's field-placement list [begin, end) and modifier-placement list
 * [alt begin, alt end), as indices of the flat tables. */
uint32_t kestrinOpcodeFieldBegin(const KestrinOpcodeFieldCursor &C);
uint32_t kestrinOpcodeFieldEnd(const KestrinOpcodeFieldCursor &C);
uint32_t kestrinOpcodeAltFieldBegin(const KestrinOpcodeFieldCursor &C);
uint32_t kestrinOpcodeAltFieldEnd(const KestrinOpcodeFieldCursor &C);

struct KestrinFieldRange {
    uint32_t Start;
    uint32_t Length;
};
/* List k (slot 9 + k) straight from the row; {0, 0} without one. */
KestrinFieldRange kestrinOpcodeFieldRange(uint32_t Opcode, uint32_t K);
KestrinFieldRange kestrinOpcodeAltFieldRange(uint32_t Opcode, uint32_t K);

/* The descriptor index the modifier fills in the cursor's slot, or
 * kestrinFieldDescNone(). */
uint32_t kestrinOpcodeFieldFind(const KestrinOpcodeFieldCursor &C, uint16_t Modifier);
/* Modifier-placement entry `Index`: its modifier's encoding in its
 * descriptor, shifted left by the entry's shift. */
uint32_t kestrinModifierFieldValue(const KestrinOpcodeFieldCursor &C, uint32_t Index);
/* The field's default modifier: {0, 255} without a default encoding. */
KestrinFieldDesc::Decoded kestrinOpcodeFieldLookup(const KestrinFieldDesc &Desc);
/* Whether a membership field (kind 5) lists `Value` (an opcode); false
 * for every other kind. */
bool kestrinFieldContains(const KestrinFieldDesc &Desc, uint32_t Value);

} // namespace llvm

#endif
