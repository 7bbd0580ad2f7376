/* Modifiers: the named options of Kestrin instructions ("f32", "sat",
 * "round_zero", "h1", "w0", ...), their packed lists and their encoding
 * into an instruction's field word.
 *
 * A modifier id is 1 to 200 (named, in the byte order of the names) or 0
 * for none. A packed list is a modifier operand's 64-bit immediate: the
 * count in bits 4-7 of byte 0 (the instruction's own list, slot 15, keeps
 * a special-destination code in bits 0-3), the ids in bytes 1 and up
 * (zuno_backend_encoding.h reads and builds them). A list is encoded into
 * the field word through the field tables of zuno_backend_fields.h.
 *
 * Everything works on caller-owned values and the read-only tables; it may
 * run on several compile threads at once. Nothing reads outside a table:
 * a modifier a slot does not list has no placement and is skipped. */
#ifndef ZUNO_BACKEND_MODIFIERS_H
#define ZUNO_BACKEND_MODIFIERS_H

#include <stdint.h>

#include <string>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/ADT/StringRef.h>

#include "compiler/backend/target/zuno_backend_fields.h"

namespace llvm {

class MCInst;
class MachineInstr;
class SDNode;
class raw_ostream;

/* Modifier ids the back end names in code. */
enum KestrinModifierId : uint16_t {
    KMOD_aadd = 1,
    KMOD_abs = 6,
    KMOD_and = 15,
    KMOD_center = 67,
    KMOD_centroid = 68,
    KMOD_clobber = 72,
    KMOD_computed_lod = 73,
    KMOD_conditional = 74,
    KMOD_eq = 78,
    KMOD_ge = 88,
    KMOD_gt = 89,
    KMOD_h0 = 91,
    KMOD_h1 = 94,
    KMOD_h11 = 96,
    KMOD_le = 109,
    KMOD_lt = 113,
    KMOD_ne = 120,
    KMOD_neg = 121,
    KMOD_or = 126,
    KMOD_pcrel = 131,
    KMOD_pka = 132,
    KMOD_retrieve = 141,
    KMOD_sample = 151,
    KMOD_skip = 157,
    KMOD_store = 163,
    KMOD_tl = 170,
    KMOD_w0 = 190,
    KMOD_w1 = 191,
    KMOD_Last = 200,
};

/* ---- Names ---------------------------------------------------------------- */

/* The id of a name (byte-wise, case-sensitive), or 0. */
unsigned kestrinFindModifier(StringRef Name);
/* The name of id 1..200; empty for any other id. */
StringRef kestrinModifierName(unsigned Id);
inline StringRef kestrinModifierNameRef(unsigned Id) { return kestrinModifierName(Id); }
/* "<id>: <name>", the name "M_none" for 0 and "-" above 200. */
void kestrinPrintModifier(raw_ostream &OS, unsigned Id);
/* Splits a dotted name: every later piece that names a modifier joins Ids
 * (once); the base runs up to the end of the last piece that does not. */
void kestrinSplitModifiers(StringRef Text, StringRef &Base, SmallVectorImpl<unsigned> &Ids);
/* The lane width the first lane-selecting modifier implies: 8 for
 * "b0".."b7" (27 to 61), 16 for the "h" selectors (91 to 97), 32 for "w0"
 * and "w1"; 0 without one. */
unsigned kestrinLaneWidthOfModifiers(ArrayRef<unsigned> Ids);

/* Removes "pcrel" and (unless KeepWordSelects) "w0"/"w1" from Ids. Word
 * select 1 "w0", 2 "w1"; with "pcrel" the pc-relative kind is 2, or 3 with
 * "w1", and the word select 0. True, with Message, for both "w0" and "w1". */
bool kestrinExtractWordModifiers(bool KeepWordSelects, SmallVectorImpl<unsigned> &Ids, unsigned &WordSelect,
                                 unsigned &PCRelKind, std::string &Message);

/* What a symbolic operand's name and the caller's request make of a
 * symbol reference: the base name (modifiers split off), the word select
 * (0 whole, 1 low, 2 high) and the relocation kind (0 absolute, 1 as
 * requested, 2 pc-relative low word, 3 pc-relative high word). A symbol
 * that is not a FAU name is pc-relative unless the caller asks otherwise;
 * a pc-relative word select folds into the kind. False, with Message, for a
 * name with both "w0" and "w1". */
struct KestrinSymbolWords {
    StringRef Base;
    unsigned WordSelect = 0;
    unsigned Kind = 0;
    bool PCRelative = false;
};
bool kestrinResolveSymbolWords(StringRef Name, unsigned WordSelect, unsigned Kind, KestrinSymbolWords &Out,
                               std::string &Message);

/* ---- Field reading -------------------------------------------------------- */

/* Position (0-based) of the first modifier of the list that is one of the
 * descriptor's values, or the count when none is. */
unsigned kestrinFindFieldModifierPos(uint64_t List, const KestrinFieldDesc &Desc);
/* That modifier, or 0. */
unsigned kestrinFieldModifierOf(uint64_t List, const KestrinFieldDesc &Desc);
/* The list's modifier of the descriptor with this index, or 0. */
unsigned kestrinFieldModifierOf(uint64_t List, uint32_t DescIndex);
/* For every modifier or lane field of the cursor's slot, in field order:
 * the list's modifier, else the field's default modifier (none: left out). */
SmallVector<unsigned, 8> kestrinCollectOpcodeFields(uint64_t List, const KestrinOpcodeFieldCursor &C);
/* ".name" for each of them. */
std::string kestrinDescribeOpcodeFields(uint64_t List, const KestrinOpcodeFieldCursor &C);

/* ---- Packing and field encoding ------------------------------------------- */

/* The slot's intermediate word from a list of ids: each id's encoding at
 * its field's intermediate bit, and with defaults every unfilled field's
 * default. Returns true on a conflict (two ids of one field), leaving Out
 * untouched. */
bool kestrinPackModifierList(const KestrinOpcodeFieldCursor &C, ArrayRef<unsigned> Ids, uint64_t &Out,
                             bool WithDefaults);
/* Moves every modifier field of the From layout to the intermediate bit
 * of the same descriptor in the To layout. */
uint64_t kestrinRelayoutFields(uint64_t Word, const KestrinOpcodeFieldCursor &From,
                               const KestrinOpcodeFieldCursor &To);
/* Copies the modifier and lane fields of an intermediate word to their
 * destination bits of the field word {low, high}. */
void kestrinCopyModifierFields(const KestrinOpcodeFieldCursor &C, uint64_t Intermediate, uint32_t Field[2]);
/* The order fields: 0, 1 or 2 as the first compared source's register
 * port is below, equal to or above the second's. */
void kestrinEncodeOrderFields(const KestrinOpcodeFieldCursor &C, uint32_t Field[2], uint32_t Written[2]);
/* The membership fields: marked written, set to 1 when Partner is listed. */
void kestrinEncodeMembershipFields(const KestrinOpcodeFieldCursor &C, uint32_t Field[2], uint32_t Written[2],
                                   unsigned Partner);
/* The derived fields of the given kinds from the field word's high half;
 * Ok turns false when a kind-1 field finds no value. SwapField is the one
 * exchange field set in this slot (kestrinFieldDescNone() for none or
 * several); every set exchange field marks its bits in SwapMask. */
void kestrinEncodeSelectedFields(const KestrinOpcodeFieldCursor &C, uint32_t Field[2], uint32_t &SwapField,
                                 uint32_t SwapMask[2], bool &Ok, ArrayRef<unsigned> Kinds);

/* The condition {mask, value} of a condition code (202 and up); false for
 * a code without a condition. */
bool kestrinFieldCondition(uint32_t Code, uint32_t &Mask, uint32_t &Value);

/* ---- Modifier sets -------------------------------------------------------- */

/* The modifier operands of one instruction: slot 9 + k in Slot[k]. */
struct KestrinModifierSet {
    uint32_t Opcode = 0;
    uint32_t Form = 0;     /* 0 after init */
    uint64_t Slot[7] = {}; /* 0 for a slot the instruction lacks */
    uint32_t SlotForm[7] = {}; /* 0 packed list, 1 intermediate word */
    uint8_t Present = 0;   /* bit k: the instruction has slot 9 + k */
    uint8_t Padding[3] = {};

    /* From a machine instruction, an MC instruction or a selected node. */
    void init(const MachineInstr &MI);
    void initFromMCInst(const MCInst &MI);
    void initFromNode(const SDNode &Node);
    /* From lists given by slot (bit k of Present for Lists[k]). */
    void initFromLists(uint32_t Opcode, ArrayRef<uint64_t> Lists, uint8_t PresentMask);

    bool hasSlot(unsigned ModSlot) const { return ModSlot >= 9 && ModSlot <= 15 && (Present >> (ModSlot - 9)) & 1; }
    /* Brings every present slot to Form (only 1 is asked for): packed with
     * defaults; a conflicting list becomes 0. */
    void toForm(uint32_t NewForm);
    /* Exchanges the modifiers of two sources (3..8; anything else names
     * slot 15), re-laid out in each other's layout. */
    void swapSources(unsigned A, unsigned B);
    /* The validity check: 0 valid, 1 valid for some operand orders only, 2
     * invalid ("Invalid combination of modifiers" in Message when given). */
    unsigned encode(std::string *Message = nullptr) const;
};

/* The instruction's lists with the modifier operands of sources A and B
 * exchanged as they stand. */
KestrinModifierSet kestrinSwapSourceModifiers(const KestrinModifierSet &Lists, unsigned A, unsigned B);
/* The code emitter's field encoding of one instruction (Lists in form 0):
 * modifier, lane, order and membership fields, then the derived fields
 * (which read the high half those left: how a field placed there reaches
 * the instruction word). Partner
 * is the tuple's FMA opcode when the ADD instruction is encoded, else
 * kestrinNoInstruction(). Returns 0, or 1 when a derived field found no
 * value; then SlotA/SlotB name the two sources to exchange when exactly
 * one exchange field was set (else 0 and the swap mask is cleared). */
unsigned kestrinEncodeInstrFields(uint32_t Field[2], const KestrinModifierSet &Lists, unsigned Partner,
                                  uint32_t SwapMask[2], unsigned &SlotA, unsigned &SlotB);

/* The first modifier of a packed list (Lists in form 0) that no field of
 * its slot holds: encoding would drop it and the word would compute
 * something else than the list says. True with its slot (9 to 15) and id;
 * false when every modifier reaches the word. */
bool kestrinFindUnplacedModifier(const KestrinModifierSet &Lists, unsigned &ModSlot, unsigned &Modifier);

/* ---- Branch queries -------------------------------------------------------- */

/* True for ADD_BRANCHZ_s16; for ADD_BRANCHZ_i16 whether the condition is
 * "eq"; for ADD_BRANCHZ_f16 whether it is "eq", "gt" or "lt". */
bool kestrinBranchZConditionIsDirect(unsigned Opcode, uint64_t List);
bool kestrinBranchZConditionIsDirect(const MachineInstr &MI);
/* Field 49 of the list says "h1". */
bool kestrinSelectsH1(uint64_t List);

} // namespace llvm

#endif
