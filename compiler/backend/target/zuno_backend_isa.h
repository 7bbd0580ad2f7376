/* The instruction-set tables, as plain data: what the back end's encoding
 * queries read and what the simulated GPU decodes and interprets with. The
 * rows come from the target's one instruction description
 * (KestrinInstrInfo.td, KestrinInstrFormats.td), generated at build time;
 * nothing here names an LLVM type, so the simulator may include this header.
 *
 * Opcodes are the target's opcode numbers (the generated Kestrin:: enum);
 * an opcode at or above kestrin_isa_opcode_count() is no instruction.
 * Every record is fixed-width so both builds read the same tables. The
 * tables are read-only; the per-opcode list index is built once, at first
 * use, under a once-guard, and may then be read from any thread. */
#ifndef ZUNO_BACKEND_ISA_H
#define ZUNO_BACKEND_ISA_H

#include <stdint.h>

/* Semantics classes (KS_* records of the description). */
#define GET_KestrinSemantics_DECL
#include "compiler/backend/target/KestrinGenSearchableTables.inc"

/* One encoding row. Unit: 1 FMA, 2 ADD; Is64: the row decodes in a 64-bit
 * clause. Predicate and ShiftMulMark use 255 for none, MessageEntry 0xFFFF. */
struct kestrin_isa_row {
    uint16_t Inst;
    uint32_t FixedBits;
    uint32_t FixedMask;
    uint16_t Width;
    uint8_t Predicate;
    uint8_t ShiftMulMark;
    uint16_t MessageEntry;
    uint8_t LoweringFlags;  /* bits 0-2 kind; bit 3 single replacement / other unit; bits 4-6 count - 1 */
    uint8_t PlacementFlags; /* bit 0 penultimate tuple, bit 1 last tuple */
    uint8_t PairingMask;
    uint16_t SizeCodes;     /* bits 2k, 2k+1: size code of source slot 3 + k */
    uint8_t Semantics;      /* KestrinSemantics */
    uint8_t Unit;
    uint8_t Is64;
};

/* A feature predicate: feature bit numbers, 255 ending each list. */
struct kestrin_isa_predicate {
    uint8_t Index;
    uint8_t Required0, Required1;
    uint8_t Forbidden0, Forbidden1;
};

struct kestrin_isa_message {
    uint16_t Index;
    uint8_t Byte0; /* bits 0-4 default type, 5-6 selector, 7 flag */
    uint8_t Byte1;
};

/* Kind 0: Condition = slot << 16 | modifier id; other kinds: the opcode of
 * the tuple's previous instruction. */
struct kestrin_isa_message_step {
    uint16_t Message;
    uint8_t Order;
    uint8_t Kind;
    uint8_t Type;
    uint32_t Condition;
};

struct kestrin_isa_field_desc_row {
    uint16_t Index;
    uint8_t Kind;
    uint8_t Width;
    uint8_t DefaultEncoding; /* 255 none */
    uint8_t Operand0;
    uint8_t Operand1;
};

/* Descriptors a reader of machine words needs by meaning: the lane of an
 * instruction (none, "h0", "h1"), the half a source reads ("h0", "h1"),
 * the rounding mode, the memory
 * segment of an access (0 global, 1 private, 2 work-group local, 3 the
 * constant preloads), the flag that keeps a null address null, the
 * operation of an atomic, the result form of a compare ("m1"), the mode
 * of a select by mask, the "mask" of a leading-zero count, the condition
 * of an integer or float compare, select or branch, and the 16-bit lane a
 * source reads. */
enum {
    KESTRIN_ISA_FIELD_LANE = 5,
    KESTRIN_ISA_FIELD_HALF_PICK = 6,
    KESTRIN_ISA_FIELD_ROUNDING = 7,
    KESTRIN_ISA_FIELD_SEGMENT = 8,
    KESTRIN_ISA_FIELD_PRESERVE_NULL = 9,
    KESTRIN_ISA_FIELD_ATOMIC_OP = 10,
    KESTRIN_ISA_FIELD_COMPARE_RESULT = 12,
    KESTRIN_ISA_FIELD_MUX_MODE = 13,
    KESTRIN_ISA_FIELD_CLZ_MASK = 14,
    KESTRIN_ISA_FIELD_INT_CONDITION = 20,
    KESTRIN_ISA_FIELD_SOURCE_LANE = 49,
    KESTRIN_ISA_FIELD_FLOAT_CONDITION = 109,
    /* The form of a float's split into exponent and mantissa (none,
     * "sqrt", "log") and the exponent split's "neg". */
    KESTRIN_ISA_FIELD_FREXP_FORM = 70,
    KESTRIN_ISA_FIELD_FREXP_NEG = 125,
    /* Result clamps, table forms and modes (none is 0 in each). */
    KESTRIN_ISA_FIELD_CLAMP = 80,
    KESTRIN_ISA_FIELD_ZERO_PRODUCT = 81,
    KESTRIN_ISA_FIELD_SATURATE = 82,
    KESTRIN_ISA_FIELD_FLOG_FUNCTION = 83,
    KESTRIN_ISA_FIELD_FLOG_PART = 84,
    KESTRIN_ISA_FIELD_FEXP_FORM = 85,
    KESTRIN_ISA_FIELD_POW_MODE = 86,
    KESTRIN_ISA_FIELD_BRANCH_ANY = 87,
    KESTRIN_ISA_FIELD_SOURCE_ABS = 88,
    KESTRIN_ISA_FIELD_SCALE_LEFT = 89,
    KESTRIN_ISA_FIELD_ROUND_ZERO = 90,
    KESTRIN_ISA_FIELD_LDEXP_INF = 91,
    KESTRIN_ISA_FIELD_SOURCE_NEG = 92,
    KESTRIN_ISA_FIELD_SINCOS_SCALE = 93,
    KESTRIN_ISA_FIELD_TABLE_OFFSET = 94,
    /* A half assist step's source read as a lone third component ("h3"
     * on s0, "l3" on s1), and a half source's lane pick. */
    KESTRIN_ISA_FIELD_THIRD_HIGH = 96,
    KESTRIN_ISA_FIELD_THIRD_LOW = 97,
    KESTRIN_ISA_FIELD_HALF_SWIZZLE = 98,
    /* A byte broadcast to every byte ("b1111", "b2222", "b3333"). */
    KESTRIN_ISA_FIELD_BYTE_SWIZZLE = 104,
    /* The order of two source ports (kind 3), and the half sums', minima's,
     * maxima's and compares' "abs" of their sources, derived from the
     * sources' abs fields and that order. */
    KESTRIN_ISA_FIELD_SOURCE_ORDER = 99,
    KESTRIN_ISA_FIELD_HALF_ABS_PAIR = 100,
};

struct kestrin_isa_field_value {
    uint16_t Desc;
    uint8_t Encoding;
    uint16_t Modifier;
};

struct kestrin_isa_constraint {
    uint16_t Inst;
    uint8_t Slot;
    uint8_t PortA; /* a signed byte; negative: (slot - 3) * 3 */
    uint8_t PortB;
    uint8_t FixedWidth;
    uint8_t FixedValue;
    uint32_t Extra;
    uint16_t FlagsLow;
    uint16_t FlagsHigh;
};

struct kestrin_isa_field_placement {
    uint16_t Inst;
    uint8_t Slot;
    uint8_t Order;
    uint16_t Desc;
    uint8_t IntermediateBit;
    uint8_t DestBit; /* 0-63 in the 64-bit field word */
    uint8_t DefaultValue;
};

struct kestrin_isa_modifier_placement {
    uint16_t Inst;
    uint8_t Slot;
    uint16_t Modifier;
    uint16_t Desc;
    uint8_t FieldIndex;
    uint8_t Shift;
};

/* Expansion Order of pseudo-instruction Pseudo into hardware opcode Hw:
 * Map[k] gives the operand of slot k + 1 (source kind in bits 0-2: 0 the
 * pseudo's operand of the same slot, 1 or 6 the pseudo's operand of slot
 * (bits 3-10), sub-register (bits 11 and up) of its register, or with kind
 * 6 its modifier list with the modifiers of bits 11-18, 19-26, 27-31
 * replaced or added; 2 an immediate; 3 a register number; 4 register 1 or
 * 4 by the pseudo's unit flag; 5 a modifier list of the ids in bits 3-10,
 * 11-18, 19-26). */
struct kestrin_isa_expansion {
    uint16_t Pseudo;
    uint8_t Order;
    uint16_t Hw;
    uint32_t Map1, Map2, Map3, Map4, Map5, Map6, Map7, Map8;
    uint32_t Map9, Map10, Map11, Map12, Map13, Map14, Map15, Map16;
};
/* Map entry of slot `slot` (1 to 16); 0 outside. */
static inline uint32_t kestrin_isa_expansion_map(const kestrin_isa_expansion *e, uint32_t slot)
{
    const uint32_t m[16] = { e->Map1, e->Map2,  e->Map3,  e->Map4,  e->Map5,  e->Map6,  e->Map7,  e->Map8,
                             e->Map9, e->Map10, e->Map11, e->Map12, e->Map13, e->Map14, e->Map15, e->Map16 };
    return slot >= 1 && slot <= 16 ? m[slot - 1] : 0;
}

/* Member Order of the list of membership descriptor Desc: an opcode. */
struct kestrin_isa_member {
    uint16_t Desc;
    uint8_t Order;
    uint16_t Inst;
};

/* Condition code Code of the derived fields: holds when the high half of
 * the field word AND Mask equals Value. */
struct kestrin_isa_condition {
    uint16_t Code;
    uint32_t Mask;
    uint32_t Value;
};

struct kestrin_isa_feature_bit {
    const char *Name;
    uint8_t Bit8;
};

/* The flat tables, each sorted by its key ((opcode, slot, order) for the
 * per-opcode lists). */
struct kestrin_isa_tables {
    const kestrin_isa_row *rows;
    uint32_t row_count;
    const kestrin_isa_predicate *predicates;
    uint32_t predicate_count;
    const kestrin_isa_message *messages;
    uint32_t message_count;
    const kestrin_isa_message_step *steps;
    uint32_t step_count;
    const kestrin_isa_field_desc_row *field_descs;
    uint32_t field_desc_count;
    const kestrin_isa_field_value *field_values;
    uint32_t field_value_count;
    const kestrin_isa_constraint *constraints;
    uint32_t constraint_count;
    const kestrin_isa_field_placement *field_placements;
    uint32_t field_placement_count;
    const kestrin_isa_modifier_placement *modifier_placements;
    uint32_t modifier_placement_count;
    const kestrin_isa_feature_bit *feature_bits;
    uint32_t feature_bit_count;
    const kestrin_isa_expansion *expansions;
    uint32_t expansion_count;
    const kestrin_isa_member *members; /* sorted by (descriptor, order) */
    uint32_t member_count;
    const kestrin_isa_condition *conditions; /* sorted by code */
    uint32_t condition_count;
};

/* An opcode's lists: start and length in the flat tables; lists k = 0..6
 * are those of modifier slots 9 + k. All empty for an opcode without a
 * row. */
struct kestrin_isa_lists {
    uint16_t constraint_start;
    uint8_t constraint_count;
    uint8_t padding0;
    uint16_t field_start[7];
    uint8_t field_count[7];
    uint8_t padding1;
    uint16_t modifier_start[7];
    uint8_t modifier_count[7];
    uint8_t padding2;
    uint16_t step_start; /* the selection steps of the row's message entry */
    uint8_t step_count;
    uint8_t padding3;
    uint16_t expansion_start; /* the expansions of a pseudo-instruction */
    uint8_t expansion_count;
    uint8_t padding4;
};
static_assert(sizeof(kestrin_isa_lists) == 56, "opcode list record");

/* The generated tables. */
const kestrin_isa_tables *kestrin_isa_get_tables(void);
/* One past the last opcode: the number that stands for no instruction. */
uint32_t kestrin_isa_opcode_count(void);
/* The opcode's row, or null when it has none (or is out of range). */
const kestrin_isa_row *kestrin_isa_row_of(uint32_t opcode);
/* The opcode's lists; empty lists for an opcode without a row. */
const kestrin_isa_lists *kestrin_isa_lists_of(uint32_t opcode);
/* The row of `unit` (1 FMA, 2 ADD) and clause width whose fixed bits match
 * `word` under its mask, or null. The tables guarantee at most one. */
const kestrin_isa_row *kestrin_isa_decode(uint32_t unit, uint32_t is64, uint32_t word);
/* The message entry of that index, or null. */
const kestrin_isa_message *kestrin_isa_message_at(uint32_t index);
/* The expansions of a pseudo-instruction, in order; null (and *count 0)
 * for an opcode without any. */
const kestrin_isa_expansion *kestrin_isa_expansions_of(uint32_t opcode, uint32_t *count);
/* The condition of a condition code, or null. */
const kestrin_isa_condition *kestrin_isa_condition_of(uint32_t code);
/* The field descriptor of that index, or null. */
const kestrin_isa_field_desc_row *kestrin_isa_field_desc_at(uint32_t index);
/* The modifiers that `word`, an instruction word of `opcode` on its unit
 * (23 bits FMA, 20 ADD), holds for modifier slot 9 + k (k = 0..6): a
 * packed modifier list (the count in the high nibble of byte 0, the ids
 * in bytes 1 and up, in field order) of the modifier and lane fields of
 * the slot that lie in the word, each as the modifier its encoding names;
 * an encoding that names none (the "none" value of a field) adds nothing.
 * A field of the high half of the field word (bit 32 and up) counts as in
 * the word when the word's derived fields (of any slot) fix all its bits:
 * each derived field's encoding names the condition on the high half that
 * the encoder found holding. `*unread`, when not null, is set to the
 * number of the slot's fields in the word that give no modifier: order
 * and membership fields, derived fields whose encoding names no condition
 * (all of them when two conditions disagree), and encodings no value of
 * the field has. 0 for an opcode without a row. */
uint64_t kestrin_isa_word_modifiers(uint32_t opcode, uint32_t word, uint32_t k, uint32_t *unread);

#endif
