/* What the back end asks about an opcode's encoding: its row, pairing,
 * placement, availability on a GPU, source sizes and constraints, message
 * descriptor, and where its operands stand in hardware slot order.
 *
 * Every query answers a neutral value for an opcode without an encoding
 * row (a generic or pseudo opcode, or one past the last opcode, which
 * stands for no instruction): null, 0, false, empty, or true for the
 * pairing and availability tests; nothing here reads outside a table. */
#ifndef ZUNO_BACKEND_ENCODING_H
#define ZUNO_BACKEND_ENCODING_H

#include <stdint.h>

#include <llvm/ADT/SmallVector.h>
#include <llvm/MC/MCInstrDesc.h>

#include "compiler/backend/target/zuno_backend_isa.h"

namespace llvm {

class FeatureBitset;
class MCInst;
class MachineInstr;
class MachineOperand;
class KestrinSubtarget;

/* TSFlags of the target's descriptors. */
enum KestrinTSFlags : uint64_t {
    KestrinTSF64Bit = 1u << 0,        /* 64-bit operation, 64-bit clause */
    KestrinTSFUnitShift = 1,          /* bits 1-3: KestrinSlotClass */
    KestrinTSFUnitMask = 7u << 1,
    KestrinTSFHasEncodingRow = 1u << 4,
};

/* Which issue positions an instruction takes. */
enum KestrinSlotClass : uint32_t {
    P_None = 0,
    P_FMA = 1,
    P_ADD = 2,
    P_FMA_and_ADD = 3,
    P_SEQ = 4,
    P_FMA_or_ADD = 5,
};

/* The 16-bit message descriptor of an instruction without a message. */
constexpr uint16_t KestrinNoMessage = 0x70;
/* A sentinel: no instruction (an empty tuple position, no previous one). */
uint32_t kestrinNoInstruction();

/* The target's descriptor of an opcode; null at or past the last opcode. */
const MCInstrDesc *kestrinGetInstrDesc(unsigned Opcode);
/* Target-flag bits 1-3 (0 outside the opcode range). */
unsigned kestrinUnitClass(unsigned Opcode);
/* Whether the opcode has an encoding row (TSFlags bit 4). */
bool kestrinHasEncodingRow(unsigned Opcode);

/* The opcode's row; null for an opcode without one. */
const kestrin_isa_row *kestrinGetOpcodeEncodingInfo(unsigned Opcode);
struct KestrinOpcodeBits {
    uint32_t Fixed;
    uint32_t Mask;
};
/* Fixed bits and mask of the row; {0, 0} without one. */
KestrinOpcodeBits kestrinGetOpcodeBits(unsigned Opcode);
/* The opcode's message entry; null without a row or an entry. */
const kestrin_isa_message *kestrinGetMessageDescriptor(unsigned Opcode);
/* True when either has no row; false when a's pairing mask is 0; else
 * whether the two pairing masks share a bit. */
bool kestrinOpcodesCanPair(unsigned A, unsigned B);
bool kestrinMustEndClause(unsigned Opcode);
bool kestrinMustBePenultimate(unsigned Opcode);
/* The opcode's feature predicate holds on the subtarget (true without a
 * row or predicate). */
bool kestrinOpcodeAvailable(unsigned Opcode, const KestrinSubtarget &ST);
bool kestrinOpcodeAvailable(unsigned Opcode, const FeatureBitset &Features);
/* Feature predicate `Index` holds on the subtarget (true for 255, none, and
 * for an index no row names). */
bool kestrinPredicateHolds(unsigned Index, const KestrinSubtarget &ST);
bool kestrinPredicateHolds(unsigned Index, const FeatureBitset &Features);
/* Size in bytes of source slot 3..8 (1 << the slot's size code); 0 for
 * other slots or an opcode without a row. */
unsigned kestrinSourceSlotSize(unsigned Opcode, unsigned Slot);
/* The operand constraint of source slot 3..8, or null. */
const kestrin_isa_constraint *kestrinFindOperandConstraint(unsigned Opcode, unsigned Slot);
/* Port-field positions {A low byte, B high byte}; a negative position or
 * a missing constraint gives (slot - 3) * 3; slot 16 takes the
 * constraint's own slot. */
uint16_t kestrinConstraintPortShifts(const kestrin_isa_constraint *C, unsigned Slot);
/* The constraint's allowed-selector flags; all bits for a missing one. */
uint32_t kestrinConstraintFlags(const kestrin_isa_constraint *C);
/* For an FMA opcode, 1 when source slot `Slot`'s constraint has flag bit
 * 3; else, for an FMA or ADD opcode of a 64-bit operation, the
 * constraint's flag bit 5; else 0 (a missing constraint has every bit). */
unsigned kestrinConstraintFlag(const MCInstrDesc &Desc, unsigned Slot);
/* For an ADD opcode, the present source slots (in order) whose constraint
 * exists and lacks flag bit 3; empty for every other unit. True when the
 * list is empty. */
bool kestrinCollectUnflaggedSlots(const MCInstrDesc &Desc, SmallVectorImpl<unsigned> &Out);
/* The opcode of the same operation on the other unit, or -1. */
int kestrinOtherUnitOpcode(unsigned Opcode);

/* Lowering kind of the row (0 native, 1 pair pseudo, 2 typed pseudo, 3
 * viewport transform); 0 without a row. */
unsigned kestrinLoweringKind(unsigned Opcode);
/* What the row lowers to: kind 0 with flag bit 3 the other unit's opcode;
 * kind 2 with bit 3 the one replacement opcode; kinds 1 and 2 without it
 * the index of the first expansion (kestrin_isa_get_tables()->expansions);
 * -1 otherwise. */
int kestrinLoweringTarget(unsigned Opcode);
/* Target-flag bit 0 when the unit class is not 0, else 3. */
unsigned kestrinOpcodeUnitFlag(unsigned Opcode);
/* Target-flag bit 0 (a 64-bit operation). */
unsigned kestrinDescFlagBit0(unsigned Opcode);
/* 1 for ADD-unit opcodes, 0 for FMA, either-unit and sequence opcodes, 3
 * otherwise. */
unsigned kestrinResolveUnit(unsigned Opcode);

/* The unit operand N of the instruction belongs to: the descriptor's unit
 * class, except for a pair pseudo with a row, where an operand that its
 * second (ADD) expansion takes is the ADD unit's (2) and any other the FMA
 * unit's (1). An N outside the operands counts as slot 0. */
unsigned kestrinOperandUnit(const MCInstrDesc &Desc, unsigned N);

/* ---- Packed modifier lists -------------------------------------------- */

/* Whether a modifier list (a modifier operand's immediate: count in bits
 * 4-7, ids in bytes 1 and up) holds `Id`. */
bool kestrinModifierListHas(uint64_t List, unsigned Id);
/* The ids of a list, in order. */
SmallVector<unsigned, 7> kestrinModifierListIds(uint64_t List);
/* A list of the given ids (at most seven). */
uint64_t kestrinModifierListOf(ArrayRef<unsigned> Ids);

/* ---- Operand slots ---------------------------------------------------- */

/* Slots: 1, 2 destinations; 3..8 sources; 9..14 their modifier lists; 15
 * the instruction's own modifier list; 16 the end. Groups: 0 destinations,
 * 1 sources, 2 destinations and sources, 3 the last operand, 4 source
 * modifiers, 5 source modifiers and the last operand, 6 every slot in
 * hardware order (each source followed by its modifier, then slot 15),
 * 7 finished. Opcodes with a row have the fixed layout; others are walked
 * by their operand types (a source or branch target is followed by its
 * modifier list; a trailing modifier list is slot 15). */
struct KestrinOperandSlotIterator {
    const MCInstrDesc *Desc = nullptr;
    uint16_t OperandIndex = 0;
    uint32_t Group = 7;
    uint32_t Slot = 16;
    uint32_t Position = 0; /* in the group's visiting order */
    /* The operand index of each slot 1..15 (-1 none), mapped once. */
    int16_t SlotOperand[16] = {};

    KestrinOperandSlotIterator() = default;
    /* Positioned on the group's first present slot. */
    KestrinOperandSlotIterator(const MCInstrDesc &D, uint32_t Group);
    /* Positions on `S` or the next present slot of the group after it. */
    void seek(uint32_t S);
    void next();
    bool done() const { return Slot == 16; }
};

/* The operand index of a slot, or ~0u when the instruction lacks it. */
unsigned kestrinFindOperandSlotIndex(const MCInstrDesc &Desc, unsigned Slot);
/* The operand of a slot, or null. */
const MachineOperand *kestrinSlotOperand(const MachineInstr &MI, unsigned Slot);
MachineOperand *kestrinSlotOperand(MachineInstr &MI, unsigned Slot);

/* ---- Message descriptors ---------------------------------------------- */

/* The 16-bit message descriptor of an instruction whose tuple's previous
 * instruction has opcode `Prev` (kestrinNoInstruction() for none). */
uint16_t kestrinEncodeMessageAfter(const MachineInstr &MI, unsigned Prev);
/* The same for a lone instruction. */
uint16_t kestrinEncodeSimple(const MachineInstr &MI);
/* A tuple's descriptor (FMA position first; either may be null). */
uint16_t kestrinEncodeTupleMessage(const MachineInstr *Fma, const MachineInstr *Add);
uint16_t kestrinEncodeMCTupleMessage(const MCInst *Fma, const MCInst *Add);

/* ---- Texture words ---------------------------------------------------- */

/* Whether a general texture read with texture word `Word` needs the
 * convergent form: a sample (operation 7) at a level the quad's
 * derivatives compute (with or without a bias), an operation-5 read, and
 * in a fragment shader (`Fragment`) a read of index mode 1. */
bool kestrinTexDescNeedsSelect(uint64_t Word, bool Fragment);
/* The general texture forms (TEXC, with or without extra operands), whose
 * third source is a texture word. */
bool kestrinIsTexcForm(unsigned Opcode);
/* The level mode (bits 20-22: 6 the base level, 7 a computed one) of a
 * varying-texture read's descriptor when it is the 2D short form the
 * varying unit can hand its coordinates to (a sample, operation 7, of a 2D
 * image, with no offsets, bias, comparison or packed operands); 0 for any
 * other descriptor. */
unsigned kestrinVarTexDescriptorLevel(uint64_t Descriptor);
/* The varying-texture rows and their convergent forms. */
bool kestrinIsVarTexForm(unsigned Opcode);

/* ---- Opcode predicates and small tables -------------------------------- */

/* The no-operations of both units and widths. */
bool kestrinIsOpcodeGroupA(unsigned Opcode);
/* The branches on a 16-bit lane against zero. */
bool kestrinIsOpcodeGroupB(unsigned Opcode);
/* The end-of-shader clause marker. */
bool kestrinIsEndOfShader(const MachineInstr &MI);

/* Tuple quadwords of a clause of N tuples (1 for counts not listed). */
uint32_t kestrinTupleQuadwords(uint32_t N);
/* Layout code of a clause of N tuples (0 for counts not listed). */
uint32_t kestrinTupleCountCode(uint32_t N);
/* 7 gives 6, 8 to 11 give 5, anything else itself. */
uint32_t kestrinCapValue(uint32_t N);
/* Whether a clause of N tuples has room for an embedded constant. */
bool kestrinHasEmbeddedConstant(uint32_t N);
/* 1 for a non-zero unit flag, 4 for zero. */
uint32_t kestrinUnitRegister(uint32_t Flag);
/* Slots 3 to 8 give slot + 53, any other slot + 61. */
uint32_t kestrinSlotRegisterClass(uint32_t Slot);

/* Target limits the tuple packer, clause former, clause encoder and
 * register-value pass ask for by name. */
constexpr uint32_t kestrinReturnEightA() { return 8; }  /* clause encoder */
constexpr uint32_t kestrinReturnEight() { return 8; }   /* tuple packer, register values */
constexpr uint32_t kestrinReturnEightB() { return 8; }  /* the eight temporaries */
constexpr uint32_t kestrinReturnFour() { return 4; }    /* tuple packer */
constexpr uint32_t kestrinReturnOneA() { return 1; }    /* clause former */
constexpr uint32_t kestrinReturnOne() { return 1; }     /* tuple packer, constant propagation */
constexpr uint32_t kestrinReturnFourB() { return 4; }   /* clause former, tuple packer */
constexpr uint32_t kestrinReturnThree() { return 3; }   /* clause former, tuple packer */
/* 1 when the flag is set, 2 when it is clear (clause former; tuple
 * packer). */
constexpr uint32_t kestrinFlagToOneOrTwo(bool Flag) { return Flag ? 1 : 2; }
constexpr uint32_t kestrinFlagToOneOrTwoB(bool Flag) { return Flag ? 1 : 2; }

/* Two operands of symbolic kinds denote the same symbol, offset and
 * target flags. Operands of other kinds are never equal. */
bool kestrinSameSymbolicOperand(const MachineOperand &A, const MachineOperand &B);

} // namespace llvm

#endif
