//===-- Kestrin instructions ------------------------------------------------===//
//
// The instruction set, described once (KestrinInstrFormats.td says how).
// Hardware instructions lay out their operands as the tuple units read
// them: destinations, then each source (ksrc, or ktgt for a branch target)
// followed by its modifier list (kmods), then the instruction's own
// modifier list. Instructions with an encoding row also carry their fixed
// bits, predicate, message entry, pairing mask and semantics class.
//
// Authored encodings. An FMA word has 23 bits, an ADD word 20; the source
// selectors take bits 0-2, 3-5, 6-8 and 9-11 of the word, in source order,
// and every bit a row's sources leave free is fixed (inside the mask)
// unless the row's own modifier fields fill it (FieldBits). Rows of
// one unit and one clause width differ in their fixed bits where both masks
// hold, so a word decodes to at most one row; the 32-bit and 64-bit forms
// of an operation share a word, told apart by the clause width.
//
// Instructions without a row yet keep their operand layout and no
// encoding; later work gives them rows in the same scheme.
//
// Opcode numbers are whatever TableGen assigns; code names them by the
// generated enum, never by number.
//
//===----------------------------------------------------------------------===//

// Bits 1 to 3 of TSFlags: the tuple slot the instruction takes; bit 0: a
// 64-bit operation (a 64-bit clause); bit 4: the instruction has an
// encoding row.
def KestrinSlotNone      : KestrinSlotClass<0>;
def KestrinSlotFma       : KestrinSlotClass<1>;
def KestrinSlotAdd       : KestrinSlotClass<2>;
def KestrinSlotFmaAndAdd : KestrinSlotClass<3>;
def KestrinSlotSeq       : KestrinSlotClass<4>;

class KestrinInst<dag outs, dag ins, InstrItinClass itin, KestrinSlotClass slot, bit is64 = 0>
    : Instruction {
  let Namespace = "Kestrin";
  let OutOperandList = outs;
  let InOperandList = ins;
  let Itinerary = itin;
  let TSFlags{0} = is64;
  let TSFlags{3-1} = slot.Value;
  let hasSideEffects = 0;
}

// The input operands of an instruction with n sources: each source is a
// value operand (register, immediate or frame index) followed by that
// source's modifier list; the instruction's own modifier list comes last.
defvar KestrinSrc0 = (ins kmods:$mods);
defvar KestrinSrc1 = (ins ksrc:$s0, kmods:$m0, kmods:$mods);
defvar KestrinSrc2 = (ins ksrc:$s0, kmods:$m0, ksrc:$s1, kmods:$m1, kmods:$mods);
defvar KestrinSrc3 = (ins ksrc:$s0, kmods:$m0, ksrc:$s1, kmods:$m1,
                          ksrc:$s2, kmods:$m2, kmods:$mods);
defvar KestrinSrc4 = (ins ksrc:$s0, kmods:$m0, ksrc:$s1, kmods:$m1,
                          ksrc:$s2, kmods:$m2, ksrc:$s3, kmods:$m3, kmods:$mods);
defvar KestrinSrc5 = (ins ksrc:$s0, kmods:$m0, ksrc:$s1, kmods:$m1,
                          ksrc:$s2, kmods:$m2, ksrc:$s3, kmods:$m3,
                          ksrc:$s4, kmods:$m4, kmods:$mods);

class FmaAddInst<dag outs, dag ins>
    : KestrinInst<outs, ins, IIC_FmaAdd, KestrinSlotFmaAndAdd>;

// ---- Rows --------------------------------------------------------------

// The word bits a row with `n` sources leaves to its source selectors.
class KestrinSelectorBits<int n> {
  int Bits = !cond(!eq(n, 0): 0, !eq(n, 1): 0x7, !eq(n, 2): 0x3f, !eq(n, 3): 0x1ff, true: 0xfff);
}
defvar KestrinFmaWord = 0x7fffff;
defvar KestrinAddWord = 0xfffff;
// The memory segment of an access sits right above its source selectors
// (two selectors: bits 6-7; three: bits 9-10); a segment address
// computation keeps "preserve_null" in the bit after its segment.
defvar KestrinSegmentBits2 = 0xc0;
defvar KestrinSegmentBits3 = 0x600;
defvar KestrinSegmentNullBits = 0x1c0;
// Conditions and the fields that go with them, right above the selectors
// likewise: a two-source compare keeps its condition at bits 6-8 and its
// result form ("m1") at bit 9, a branch on a 16-bit lane its lane at bit
// 9; a three-source branch its condition at bits 9-11, a three-source
// select by mask its mode at bits 9-10, a leading-zero count its "mask" at
// bit 3. The FMA opcodes
// leave bits 19-22 clear: a select by a condition (four selectors) keeps
// its condition at bits 20-22, an atomic part its operation at bits 19-22
// and its segment at bits 9-10.
defvar KestrinCompareBits = 0x3c0;
defvar KestrinCondition2Bits = 0x1c0;
defvar KestrinCondition3Bits = 0xe00;
defvar KestrinSelectConditionBits = 0x700000;
defvar KestrinAtomicBits = 0x780600;
defvar KestrinMuxBits = 0x600;
// A rounding mode right above the selectors of one, two or three sources.
defvar KestrinRounding1Bits = 0x38;
defvar KestrinRounding2Bits = 0x1c0;
defvar KestrinRounding3Bits = 0xe00;
// The NaN mode of the float maximum: the bit above its two selectors.
defvar KestrinFmaxModeBits = 0x40;
// Result clamps: two bits above a two-source row's rounding mode (9-10),
// or above a three-source row's selectors (9-10); the fused multiply-add
// keeps its clamp in bits 20-21. A compare takes its sources' "abs" in the
// two bits above its result form (10-11).
defvar KestrinClamp2Bits = 0x600;
defvar KestrinClampFmaBits = 0x300000;
defvar KestrinCompareAbsBits = 0xc00;
defvar KestrinSourceSignBits = 0x700800;

// The operation's name without its unit, and the unit: the pairs of
// getOtherUnitOpcode.
class KestrinUnitPair<string base, string unit> {
  string BaseName = base;
  string UnitName = unit;
}

// An instruction with a row: word `fixed` under `mask` on the unit.
class KestrinRowInst<string base, dag outs, dag ins, KestrinSlotClass slot, bit is64, int fixed, int mask,
                     KestrinSem sem>
    : KestrinInst<outs, ins,
                  !if(!eq(slot.Value, 1), !if(is64, IIC_Fma64, IIC_Fma), !if(is64, IIC_Add64, IIC_Add)),
                  slot, is64>,
      KestrinRow<slot.Value, is64, fixed, mask, sem>,
      KestrinUnitPair<base, !if(!eq(slot.Value, 1), "FMA", "ADD")> {
  let TSFlags{4} = 1;
}

// A row of the FMA (ADD) unit: opcode `op` in bits 12 and up, above the
// selectors of its `nsrc` sources.
class FmaRow<string base, dag outs, dag ins, int nsrc, int op, KestrinSem sem, bit is64 = 0>
    : KestrinRowInst<base, outs, ins, KestrinSlotFma, is64, !shl(op, 12),
                     !and(KestrinFmaWord, !xor(KestrinSelectorBits<nsrc>.Bits, -1)), sem>;
class AddRow<string base, dag outs, dag ins, int nsrc, int op, KestrinSem sem, bit is64 = 0>
    : KestrinRowInst<base, outs, ins, KestrinSlotAdd, is64, !shl(op, 12),
                     !and(KestrinAddWord, !xor(KestrinSelectorBits<nsrc>.Bits, -1)), sem>;

// The same operation on both units; the FMA row names the ADD one
// (lowering kind 0 with bit 3).
multiclass FmaAndAddRow<dag outs, dag ins, int nsrc, int fma_op, int add_op, KestrinSem sem, bit is64 = 0> {
  let LoweringFlags = 8 in
  def FMA_#NAME : FmaRow<NAME, outs, ins, nsrc, fma_op, sem, is64>;
  def ADD_#NAME : AddRow<NAME, outs, ins, nsrc, add_op, sem, is64>;
}

// Feature predicates.
def KP_FmaConversions : KestrinPredicate<0, [F37_IsaImplementsInstructionsFmaPipeAllConversions]>;
def KP_Imuld          : KestrinPredicate<2, [F23_IsaImplementsInstructionImuld]>;
def KP_Fp64           : KestrinPredicate<4, [F41_IsaImplementsInstructionsFp64]>;
def KP_ShiftAdd64     : KestrinPredicate<8, [F4_IsaImplements64BitClauses, F46_IsaImplementsInstructionsShiftAdd]>;
def KP_Clauses64      : KestrinPredicate<19, [F4_IsaImplements64BitClauses]>;
def KP_NoSamplePreload : KestrinPredicate<26, [], [F49_IsaImplementsSampleLocationMessagePreloads]>;
def KP_ClperNoLaneMask : KestrinPredicate<29, [F8_IsaImplementsInstructionClper],
                                          [F48_IsaImplementsInstructionsWarpLaneMask]>;
def KP_IaddcIsubb     : KestrinPredicate<30, [F42_IsaImplementsInstructionsIaddcIsubb]>;
def KP_SamplePreload  : KestrinPredicate<41, [F49_IsaImplementsSampleLocationMessagePreloads]>;
def KP_Imuld52        : KestrinPredicate<52, [F23_IsaImplementsInstructionImuld]>;
def KP_NoLaneMask     : KestrinPredicate<60, [], [F48_IsaImplementsInstructionsWarpLaneMask]>;
def KP_ClperLaneMask  : KestrinPredicate<65, [F8_IsaImplementsInstructionClper,
                                              F48_IsaImplementsInstructionsWarpLaneMask]>;

// Message entries and their selection steps. Modifier ids: 87 "frag_z",
// 132 "pka", 197 "z_stencil".
// A load writes its data register (operand 0, the destination) and a store
// reads it (operand 0, the value stored): both carry the data-register flag.
def KM_Load  : KestrinMessage<0, 9, 1, 1, 0>;
def KM_Store : KestrinMessage<1, 10, 1, 1, 0>;
def KM_Barrier : KestrinMessage<2, 4, 1>;
// The memory fence: message type 6, from the FMA unit.
def KM_Fence : KestrinMessage<126, 6, 0>;
def : KestrinMessageStep<KM_Load, 0, 1, 15, 132>;

// Conditions of the derived fields: bit b of the high half of the field
// word (bit 32 + b of the word) clear, or set.
class KestrinBitClear<int cc, int b> : KestrinCondition<cc, !shl(1, b), 0>;
class KestrinBitSet<int cc, int b> : KestrinCondition<cc, !shl(1, b), !shl(1, b)>;
def : KestrinBitClear<202, 0>;
def : KestrinBitSet<203, 0>;
def : KestrinBitClear<204, 1>;
def : KestrinBitSet<205, 1>;
def : KestrinBitClear<206, 2>;
def : KestrinBitSet<207, 2>;
def : KestrinBitClear<208, 3>;
def : KestrinBitSet<209, 3>;
def : KestrinBitClear<210, 22>;
def : KestrinBitSet<211, 22>;
def : KestrinBitClear<212, 23>;
def : KestrinBitSet<213, 23>;

// Field descriptors. Modifier ids: 91 "h0", 94 "h1", 144 "round_down", 145
// "round_na", 147 "round_up", 148 "round_zero".
// Each defaults to its first value: no lane, the low half, no rounding
// mode (without a default the encoder would write all ones: "h1" and an
// encoding no rounding mode has).
def KF_Lane      : KestrinFieldDesc<5, 6, 2, 0>;   // none, "h0", "h1"
def KF_HalfPick  : KestrinFieldDesc<6, 0, 1, 0>;
def KF_Rounding  : KestrinFieldDesc<7, 0, 3, 0>;
def : KestrinFieldValue<KF_Lane, 0, 0>;
def : KestrinFieldValue<KF_Lane, 91, 1>;
def : KestrinFieldValue<KF_Lane, 94, 2>;
def : KestrinFieldValue<KF_HalfPick, 91, 0>;
def : KestrinFieldValue<KF_HalfPick, 94, 1>;
def : KestrinFieldValue<KF_Rounding, 0, 0>;
def : KestrinFieldValue<KF_Rounding, 147, 1>;
def : KestrinFieldValue<KF_Rounding, 144, 2>;
def : KestrinFieldValue<KF_Rounding, 148, 3>;
def : KestrinFieldValue<KF_Rounding, 145, 4>;

// No-operations: the words of an empty clause's tuple.
let LoweringFlags = 8 in {
def FMA_NOP_i32 : KestrinRowInst<"NOP_i32", (outs), KestrinSrc0, KestrinSlotFma, 0, 0x701963, KestrinFmaWord, KS_NOP>;
def FMA_NOP_i64 : KestrinRowInst<"NOP_i64", (outs), KestrinSrc0, KestrinSlotFma, 1, 0x701963, KestrinFmaWord, KS_NOP>;
}
def ADD_NOP_i32 : KestrinRowInst<"NOP_i32", (outs), KestrinSrc0, KestrinSlotAdd, 0, 0x3D964, KestrinAddWord, KS_NOP>;
def ADD_NOP_i64 : KestrinRowInst<"NOP_i64", (outs), KestrinSrc0, KestrinSlotAdd, 1, 0x3D964, KestrinAddWord, KS_NOP>;

// Moves and 32-bit integer arithmetic.
defm MOV_i32  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x010, 0x10, KS_MOV>;
defm IADD_i32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x011, 0x11, KS_IADD>;
defm ISUB_i32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x012, 0x12, KS_ISUB>;
let ShiftMulMark = 1 in
def FMA_IMUL_i32 : FmaRow<"IMUL_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x013, KS_IMUL>;
def FMA_LSHIFT_i32 : FmaRow<"LSHIFT_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x014, KS_LSHIFT>;
def FMA_RSHIFT_i32 : FmaRow<"RSHIFT_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x015, KS_RSHIFT>;
let ShiftMulMark = 0 in
def FMA_ARSHIFT_i32 : FmaRow<"ARSHIFT_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x016, KS_ARSHIFT>;

// 64-bit addition: in one instruction in 64-bit clauses, else as 32-bit
// halves with the carry: IADDC_i32 adds with a carry in, CARRY_i32 gives
// the carry out.
let Predicate = KP_IaddcIsubb.Index in {
def FMA_IADDC_i32 : FmaRow<"IADDC_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x017, KS_IADDC>;
def FMA_ISUBB_i32 : FmaRow<"ISUBB_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x018, KS_ISUBB>;
def FMA_CARRY_i32 : FmaRow<"CARRY_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x01A, KS_CARRY>;
}
let Predicate = KP_Clauses64.Index, Width = 64 in
defm IADD_i64 : FmaAndAddRow<(outs GP64Regs:$dst), KestrinSrc2, 2, 0x019, 0x13, KS_IADD, 1>;

// Integer additions whose operands are typed (the type selects the
// saturating modifiers), logic, compares and selects.
let FieldBits = 0x40 in
defm IADD_s32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x03A, 0x5E, KS_IADD_S>;
defm IADD_u32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x03B, 0x5F, KS_IADD>;
defm ISUB_s32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x03C, 0x60, KS_ISUB>;
defm ISUB_u32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x03D, 0x61, KS_ISUB>;
defm AND_i32  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x020, 0x50, KS_AND>;
defm OR_i32   : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x021, 0x51, KS_OR>;
defm XOR_i32  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x022, 0x52, KS_XOR>;
def FMA_NOT_i32 : FmaRow<"NOT_i32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x023, KS_NOT>;
let FieldBits = KestrinCompareBits in {
defm ICMP_s32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x024, 0x53, KS_ICMP_S>;
defm ICMP_u32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x025, 0x54, KS_ICMP_U>;
defm ICMP_i32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x026, 0x55, KS_ICMP_U>;
}
let FieldBits = KestrinSelectConditionBits in {
def FMA_CSEL_i32 : FmaRow<"CSEL_i32", (outs GPRegs:$dst), KestrinSrc4, 4, 0x027, KS_CSEL_U>;
def FMA_CSEL_s32 : FmaRow<"CSEL_s32", (outs GPRegs:$dst), KestrinSrc4, 4, 0x028, KS_CSEL_S>;
def FMA_CSEL_u32 : FmaRow<"CSEL_u32", (outs GPRegs:$dst), KestrinSrc4, 4, 0x029, KS_CSEL_U>;
def FMA_CSEL_f32 : FmaRow<"CSEL_f32", (outs GPRegs:$dst), KestrinSrc4, 4, 0x02A, KS_CSEL_F>;
}

// Single-precision float arithmetic, compares and conversions.
// A sum or product keeps its result clamp in the two bits above its
// rounding mode; the fused multiply-add, whose selectors and mode fill
// bits 0-11, in bits 20-21 of its opcode.
// The FMA unit's sum and product take their sources' "neg" and "abs" in
// bit 11 and bits 20-22 of their opcode; the ADD unit's sum its second
// source's "neg" in bit 11.
let FieldBits = !or(KestrinRounding2Bits, KestrinClamp2Bits, KestrinSourceSignBits) in {
let LoweringFlags = 8 in
def FMA_FADD_f32 : FmaRow<"FADD_f32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x030, KS_FADD>;
def FMA_FMUL_f32 : FmaRow<"FMUL_f32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x031, KS_FMUL>;
}
let FieldBits = !or(KestrinRounding2Bits, KestrinClamp2Bits, 0x800) in
def ADD_FADD_f32 : AddRow<"FADD_f32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x56, KS_FADD>;
// The fused multiply-add: its third source's "neg" in bit 22.
let FieldBits = !or(KestrinRounding3Bits, KestrinClampFmaBits, 0x400000) in
def FMA_FMA_f32 : FmaRow<"FMA_f32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x032, KS_FMA>;
defm FMIN_f32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x033, 0x57, KS_FMIN>;
let FieldBits = KestrinFmaxModeBits in
defm FMAX_f32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x034, 0x58, KS_FMAX>;
let FieldBits = !or(KestrinCompareBits, KestrinCompareAbsBits) in
defm FCMP_f32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x035, 0x59, KS_FCMP>;
let FieldBits = KestrinRounding1Bits in {
defm F32_TO_S32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x036, 0x5A, KS_CVT_F32_S32>;
defm F32_TO_U32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x037, 0x5B, KS_CVT_F32_U32>;
defm S32_TO_F32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x038, 0x5C, KS_CVT_S32_F32>;
defm U32_TO_F32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x039, 0x5D, KS_CVT_U32_F32>;
}

// Shift-add: pairs with rows of either pairing mask.
let Predicate = KP_ShiftAdd64.Index, PairingMask = 3 in
def FMA_SHADDXL_i32 : FmaRow<"SHADDXL_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x01B, KS_SHADD>;

// Half to integer; the row whose fields the encoder's tests know.
def KF_HighBit21 : KestrinFieldDesc<21, 1, 1>;
def KF_HighBit22 : KestrinFieldDesc<22, 1, 1>;
def KF_HighBit23 : KestrinFieldDesc<23, 1, 1>;
def KF_HighBit24 : KestrinFieldDesc<24, 1, 1>;
def KF_HighBit25 : KestrinFieldDesc<25, 1, 1>;
def KF_HighBit26 : KestrinFieldDesc<26, 1, 1>;
// Its half pick, rounding mode and lane lie in the high half of the field
// word (bits 35, 32-34 and 54-55); six derived fields in the bits the
// fixed mask 0x7ff608 leaves free (4-8 and 11) carry them bit by bit into
// the word: rounding bits 0-2 at 4-6, the half pick at 7, the lane at 8
// and 11.
let Predicate = KP_FmaConversions.Index, LoweringFlags = 8, SizeCodes = 1, FieldBits = 0x9f0 in
def FMA_F16_TO_S32 : KestrinRowInst<"F16_TO_S32", (outs GPRegs:$dst), KestrinSrc1, KestrinSlotFma, 0,
                                    0x700400, !or(0x7ff608, 0x9f0), KS_CVT_F16_S32>;
let SizeCodes = 1, FieldBits = KestrinRounding1Bits in
def ADD_F16_TO_S32 : AddRow<"F16_TO_S32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x40, KS_CVT_F16_S32>;
def : KestrinConstraint<FMA_F16_TO_S32, 3>;
def : KestrinFieldPlacement<FMA_F16_TO_S32, 9, 0, KF_HalfPick, 35>;
def : KestrinFieldPlacement<FMA_F16_TO_S32, 15, 0, KF_Rounding, 32>;
def : KestrinFieldPlacement<FMA_F16_TO_S32, 15, 1, KF_Lane, 54, 3>;
// The derived fields: each copies one bit of the high half (0 with the
// "clear" condition, 1 with the "set" one).
foreach b = [[21, 202, 4], [22, 204, 5], [23, 206, 6], [24, 208, 7], [25, 210, 8], [26, 212, 11]] in {
  defvar desc = !cast<KestrinFieldDesc>("KF_HighBit" # b[0]);
  def : KestrinFieldValue<desc, b[1], 0>;
  def : KestrinFieldValue<desc, !add(b[1], 1), 1>;
  def : KestrinFieldPlacement<FMA_F16_TO_S32, 15, !sub(b[0], 19), desc, b[2]>;
}
def : KestrinModifierPlacement<FMA_F16_TO_S32, 9, 91, KF_HalfPick, 0>;
def : KestrinModifierPlacement<FMA_F16_TO_S32, 9, 94, KF_HalfPick, 0>;
def : KestrinModifierPlacement<FMA_F16_TO_S32, 15, 91, KF_Lane, 1, 3>;
def : KestrinModifierPlacement<FMA_F16_TO_S32, 15, 94, KF_Lane, 1, 3>;
def : KestrinModifierPlacement<FMA_F16_TO_S32, 15, 144, KF_Rounding, 0>;
def : KestrinModifierPlacement<FMA_F16_TO_S32, 15, 145, KF_Rounding, 0>;
def : KestrinModifierPlacement<FMA_F16_TO_S32, 15, 147, KF_Rounding, 0>;
def : KestrinModifierPlacement<FMA_F16_TO_S32, 15, 148, KF_Rounding, 0>;

// Global loads and stores: a load reads (address low, address high), a
// store writes source 0 to (address low, address high). They pair only
// with rows that share pairing bit 1.
let mayLoad = 1, PairingMask = 2, MessageEntry = KM_Load.Index, FieldBits = KestrinSegmentBits2 in {
def ADD_LOAD_i32 : AddRow<"LOAD_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x20, KS_LOAD>;
let Width = 64 in
def ADD_LOAD_i64 : AddRow<"LOAD_i64", (outs GP64Regs:$dst), KestrinSrc2, 2, 0x21, KS_LOAD>;
let Width = 128 in
def ADD_LOAD_v4i32 : AddRow<"LOAD_v4i32", (outs GP128Regs:$dst), KestrinSrc2, 2, 0x22, KS_LOAD>;
}
let mayStore = 1, PairingMask = 2, MessageEntry = KM_Store.Index, FieldBits = KestrinSegmentBits3 in {
def ADD_STORE_i32 : AddRow<"STORE_i32", (outs), KestrinSrc3, 3, 0x28, KS_STORE>;
let Width = 64 in
def ADD_STORE_i64 : AddRow<"STORE_i64", (outs), KestrinSrc3, 3, 0x29, KS_STORE>;
let Width = 128 in
def ADD_STORE_v4i32 : AddRow<"STORE_v4i32", (outs), KestrinSrc3, 3, 0x2A, KS_STORE>;
}

// Branches: the condition is the instruction's own modifier list; the
// target is a source (ktgt) with its modifier list.
// The work-group barrier: a message of its own.
let hasSideEffects = 1, mayLoad = 1, mayStore = 1, MessageEntry = KM_Barrier.Index in
def ADD_BARRIER : AddRow<"BARRIER", (outs), KestrinSrc0, 0, 0x70, KS_BARRIER>;
// The memory fence: orders every memory access of the thread before it
// against every one after it. The clause builder gives it a clause of its
// own, in whose first tuple it sits.
let hasSideEffects = 1, mayLoad = 1, mayStore = 1, MessageEntry = KM_Fence.Index in
def FMA_FENCE : FmaRow<"FENCE", (outs), KestrinSrc0, 0, 0xF6, KS_FENCE>;

let isBranch = 1, isTerminator = 1 in {
let FieldBits = KestrinCondition3Bits in
def ADD_BRANCH_f32 : AddRow<"BRANCH_f32", (outs),
                            (ins ksrc:$s0, kmods:$m0, ksrc:$s1, kmods:$m1, ktgt:$dst, kmods:$m2, kmods:$mods),
                            3, 0x30, KS_BRANCH>;
let FieldBits = KestrinCondition2Bits in
def ADD_BRANCHZ_i32 : AddRow<"BRANCHZ_i32", (outs), (ins ksrc:$s0, kmods:$m0, ktgt:$dst, kmods:$m1, kmods:$mods),
                             2, 0x31, KS_BRANCHZ>;
// A branch on two half-precision lanes ("h0" or "h1" in each source's
// modifiers; "h0" by default). Its condition fills the bits its three
// selectors leave, so the two lanes take the low bits of its opcode (bits
// 12 and 13): opcodes 0xF0 to 0xF3 are all this row's.
let FieldBits = !or(KestrinCondition3Bits, 0x3000) in
def ADD_BRANCH_f16 : AddRow<"BRANCH_f16", (outs),
                            (ins ksrc:$s0, kmods:$m0, ksrc:$s1, kmods:$m1, ktgt:$dst, kmods:$m2, kmods:$mods),
                            3, 0xF0, KS_BRANCH_F16>;
// Branches on a 16-bit lane of a register ("h0" or "h1" in the source's
// modifiers) against zero.
let FieldBits = KestrinCompareBits in {
def ADD_BRANCHZ_i16 : AddRow<"BRANCHZ_i16", (outs), (ins ksrc:$s0, kmods:$m0, ktgt:$dst, kmods:$m1, kmods:$mods),
                             2, 0x33, KS_BRANCHZ>;
def ADD_BRANCHZ_s16 : AddRow<"BRANCHZ_s16", (outs), (ins ksrc:$s0, kmods:$m0, ktgt:$dst, kmods:$m1, kmods:$mods),
                             2, 0x34, KS_BRANCHZ>;
def ADD_BRANCHZ_f16 : AddRow<"BRANCHZ_f16", (outs), (ins ksrc:$s0, kmods:$m0, ktgt:$dst, kmods:$m1, kmods:$mods),
                             2, 0x35, KS_BRANCHZ>;
}
let isBarrier = 1 in
def ADD_JUMP : AddRow<"JUMP", (outs), (ins ktgt:$dst, kmods:$m0, kmods:$mods), 1, 0x32, KS_JUMP>;
}

// The call that jumps to its target with the return address set: a
// terminator of its block, which falls through to its successor.
let isCall = 1, isBranch = 1, isTerminator = 1 in
def ADD_JUMP_CALL : AddRow<"JUMP_CALL", (outs), (ins ktgt:$dst, kmods:$m0, kmods:$mods), 1, 0x36, KS_CALL>;

// Clause structure: a clause is a BUNDLE opened by CLAUSE_BEGIN, whose
// immediate is the clause header word; C_EOS marks the end of the shader.
let isCodeGenOnly = 1, hasSideEffects = 1 in {
def CLAUSE : KestrinInst<(outs), (ins), IIC_Pseudo, KestrinSlotNone>;
def CLAUSE_BEGIN : KestrinInst<(outs), (ins i64imm:$header), IIC_Pseudo, KestrinSlotNone>;
let isTerminator = 1, isReturn = 1, isBarrier = 1, isBranch = 1 in
def C_EOS : KestrinInst<(outs), (ins), IIC_Pseudo, KestrinSlotNone>;
}

def getOtherUnitOpcode : InstrMapping {
  let FilterClass = "KestrinUnitPair";
  let RowFields = ["BaseName"];
  let ColFields = ["UnitName"];
  let KeyCol = ["FMA"];
  let ValueCols = [["ADD"]];
}

// Call-frame set-up and destroy: the amount, then the callee's.
let isCodeGenOnly = 1, hasSideEffects = 1 in {
def C_CALL_SETUP_i32   : KestrinInst<(outs), (ins i32imm:$amt, i32imm:$amt2), IIC_Pseudo, KestrinSlotNone>;
def C_CALL_DESTROY_i32 : KestrinInst<(outs), (ins i32imm:$amt, i32imm:$amt2), IIC_Pseudo, KestrinSlotNone>;
}

// The 64-bit address of a stack object: (destination pair, frame index).
let isCodeGenOnly = 1 in
def PSEUDO_FI_i64 : KestrinInst<(outs GP64Regs:$dst), (ins unknown:$fi), IIC_Pseudo, KestrinSlotNone>;


// Byte pairs widened to two 16-bit lanes, on both units.
defm V2S8_TO_V2S16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x070, 0xA0, KS_V2S8_TO_V2S16>;
defm V2U8_TO_V2U16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x071, 0xA1, KS_V2U8_TO_V2U16>;
defm V2S8_TO_V2F16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x072, 0xA2, KS_V2S8_TO_V2F16>;
defm V2U8_TO_V2F16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x073, 0xA3, KS_V2U8_TO_V2F16>;

// Narrow conversions and one-operand float functions, on both units.
defm U8_TO_U32  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x060, 0x90, KS_U8_TO_U32>;
defm S8_TO_S32  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x061, 0x91, KS_S8_TO_S32>;
defm U8_TO_F32  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x062, 0x92, KS_U8_TO_F32>;
defm S8_TO_F32  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x063, 0x93, KS_S8_TO_F32>;
defm U16_TO_U32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x064, 0x94, KS_U16_TO_U32>;
defm S16_TO_S32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x065, 0x95, KS_S16_TO_S32>;
let FieldBits = 0x8 in
defm U16_TO_F32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x066, 0x96, KS_U16_TO_F32>;
defm S16_TO_F32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x067, 0x97, KS_S16_TO_F32>;
let FieldBits = 0x8 in
defm F16_TO_F32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x068, 0x98, KS_CVT_F16_F32>;
let FieldBits = KestrinRounding1Bits in
defm F16_TO_U32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x069, 0x99, KS_CVT_F16_U32>;
let FieldBits = KestrinRounding1Bits in
defm FROUND_f32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x06A, 0x9A, KS_FROUND>;
defm LOGB_f32   : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x06B, 0x9B, KS_LOGB>;
defm ILOGB_f32  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x06C, 0x9C, KS_ILOGB>;
// The split of a float into exponent and mantissa has a form: plain
// (mantissa in [0.5, 1)), "sqrt" (the forms a square root scales by) or
// "log" (mantissa in [1, 2) as a logarithm reduces): a field of two bits
// right above the source selector, none 0, "sqrt" 1, "log" 2. The
// exponent split also negates ("neg", as a reciprocal scales by) in a bit
// of its own (bit 5), so that the square-root form can be negated too;
// the mantissa split takes its source's "abs" in that bit.
defvar KestrinFrexpFormBits = 0x38;
def KF_FrexpForm : KestrinFieldDesc<70, 0, 2, 0>;
def : KestrinFieldValue<KF_FrexpForm, 0, 0>;
def : KestrinFieldValue<KF_FrexpForm, 161, 1>;
def : KestrinFieldValue<KF_FrexpForm, 111, 2>;
def KF_FrexpNeg : KestrinFieldDesc<125, 0, 1, 0>;
def : KestrinFieldValue<KF_FrexpNeg, 0, 0>;
def : KestrinFieldValue<KF_FrexpNeg, 121, 1>;
let FieldBits = KestrinFrexpFormBits in
defm FREXPE_f32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x06D, 0x9D, KS_FREXPE>;
let FieldBits = KestrinFrexpFormBits in
defm FREXPM_f32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc1, 1, 0x06E, 0x9E, KS_FREXPM>;
foreach inst = [FMA_FREXPE_f32, ADD_FREXPE_f32, FMA_FREXPM_f32, ADD_FREXPM_f32] in {
  def : KestrinFieldPlacement<inst, 15, 0, KF_FrexpForm, 3>;
  foreach m = [161, 111] in
    def : KestrinModifierPlacement<inst, 15, m, KF_FrexpForm, 0>;
}
foreach inst = [FMA_FREXPE_f32, ADD_FREXPE_f32] in {
  def : KestrinFieldPlacement<inst, 15, 1, KF_FrexpNeg, 5, 2>;
  def : KestrinModifierPlacement<inst, 15, 121, KF_FrexpNeg, 1, 2>;
}
// Lane-wise arithmetic on 8- and 16-bit lanes, and building a two-lane
// vector.
defm MKVEC_v2i16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x074, 0xA4, KS_MKVEC_V2I16>;
defm IADD_v4i8  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x075, 0xA5, KS_IADD_V4I8>;
defm IADD_v4s8  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x076, 0xA6, KS_IADD_V4I8>;
defm IADD_v4u8  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x077, 0xA7, KS_IADD_V4I8>;
defm ISUB_v4i8  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x078, 0xA8, KS_ISUB_V4I8>;
defm ISUB_v4s8  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x079, 0xA9, KS_ISUB_V4I8>;
defm ISUB_v4u8  : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x07A, 0xAA, KS_ISUB_V4I8>;
defm IADD_v2i16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x07B, 0xAB, KS_IADD_V2I16>;
defm IADD_v2s16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x07C, 0xAC, KS_IADD_V2I16>;
defm IADD_v2u16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x07D, 0xAD, KS_IADD_V2I16>;
defm ISUB_v2i16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x07E, 0xAE, KS_ISUB_V2I16>;
defm ISUB_v2s16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x07F, 0xAF, KS_ISUB_V2I16>;
defm ISUB_v2u16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x080, 0xB0, KS_ISUB_V2I16>;
// Typed 64-bit additions (the type selects the saturating modifiers).
let Predicate = KP_Clauses64.Index, Width = 64 in {
defm IADD_s64 : FmaAndAddRow<(outs GP64Regs:$dst), KestrinSrc2, 2, 0x03A, 0x5E, KS_IADD, 1>;
defm IADD_u64 : FmaAndAddRow<(outs GP64Regs:$dst), KestrinSrc2, 2, 0x03B, 0x5F, KS_IADD, 1>;
}

// The one instruction of each of the last two itinerary classes.
def FMA_and_ADD_VN_ASST_v2f64
    : KestrinInst<(outs GP64Regs:$dst), KestrinSrc2, IIC_VnAsst, KestrinSlotFmaAndAdd>;
def SEQ_YUV_FAST_TRANSFORM
    : KestrinInst<(outs GP128Regs:$dst), KestrinSrc2, IIC_Sequencer, KestrinSlotSeq>;

// ---- Memory segments, wider integers, typed pseudos ----------------------

// Modifier ids the rows below name.
defvar KMod_aadd = 1;
defvar KMod_aand = 5;
defvar KMod_aor = 17;
defvar KMod_asmax = 19;
defvar KMod_asmin = 21;
defvar KMod_aumax = 22;
defvar KMod_aumin = 24;
defvar KMod_axor = 26;
defvar KMod_pka = 132;
defvar KMod_preserve_null = 138;
defvar KMod_return = 142;
defvar KMod_tl = 170;
defvar KMod_wgl = 192;

// The memory segment an address is in: none (global), "tl" (private),
// "wgl" (work-group local), "pka" (constant preloads); and whether a null
// address stays null when a segment base is added or removed.
def KF_Segment      : KestrinFieldDesc<8, 0, 2, 0>;
def KF_PreserveNull : KestrinFieldDesc<9, 0, 1, 0>;
def KF_AtomicOp     : KestrinFieldDesc<10, 0, 4>;
def KF_Return       : KestrinFieldDesc<11, 0, 1>;
def : KestrinFieldValue<KF_Segment, 0, 0>;
def : KestrinFieldValue<KF_Segment, KMod_tl, 1>;
def : KestrinFieldValue<KF_Segment, KMod_wgl, 2>;
def : KestrinFieldValue<KF_Segment, KMod_pka, 3>;
def : KestrinFieldValue<KF_PreserveNull, 0, 0>;
def : KestrinFieldValue<KF_PreserveNull, KMod_preserve_null, 1>;
def : KestrinFieldValue<KF_AtomicOp, KMod_aadd, 0>;
def : KestrinFieldValue<KF_AtomicOp, KMod_aand, 1>;
def : KestrinFieldValue<KF_AtomicOp, KMod_aor, 2>;
def : KestrinFieldValue<KF_AtomicOp, KMod_axor, 3>;
def : KestrinFieldValue<KF_AtomicOp, KMod_asmin, 4>;
def : KestrinFieldValue<KF_AtomicOp, KMod_asmax, 5>;
def : KestrinFieldValue<KF_AtomicOp, KMod_aumin, 6>;
def : KestrinFieldValue<KF_AtomicOp, KMod_aumax, 7>;
def : KestrinFieldValue<KF_Return, 0, 0>;
def : KestrinFieldValue<KF_Return, KMod_return, 1>;

// Narrow global, local and private loads and stores: a narrow load fills
// the rest of its register with zeros.
let mayLoad = 1, PairingMask = 2, MessageEntry = KM_Load.Index, FieldBits = KestrinSegmentBits2 in {
let Width = 8 in
def ADD_LOAD_i8 : AddRow<"LOAD_i8", (outs GPRegs:$dst), KestrinSrc2, 2, 0x23, KS_LOAD>;
let Width = 16 in
def ADD_LOAD_i16 : AddRow<"LOAD_i16", (outs GPRegs:$dst), KestrinSrc2, 2, 0x24, KS_LOAD>;
let Width = 96 in
def ADD_LOAD_v3i32 : AddRow<"LOAD_v3i32", (outs GP96Regs:$dst), KestrinSrc2, 2, 0x25, KS_LOAD>;
}
let mayStore = 1, PairingMask = 2, MessageEntry = KM_Store.Index, FieldBits = KestrinSegmentBits3 in {
let Width = 8 in
def ADD_STORE_i8 : AddRow<"STORE_i8", (outs), KestrinSrc3, 3, 0x2B, KS_STORE>;
let Width = 16 in
def ADD_STORE_i16 : AddRow<"STORE_i16", (outs), KestrinSrc3, 3, 0x2C, KS_STORE>;
let Width = 96 in
def ADD_STORE_v3i32 : AddRow<"STORE_v3i32", (outs), KestrinSrc3, 3, 0x2D, KS_STORE>;
}

// Typed loads and stores: the same access as the integer form of their
// width, which replaces them operand for operand.
class KestrinTypedPseudo<dag outs, dag ins, int width>
    : KestrinInst<outs, ins, IIC_Add, KestrinSlotAdd>,
      KestrinRow<KestrinSlotAdd.Value, 0, 0, 0, KS_NONE> {
  let TSFlags{4} = 1;
  let LoweringFlags = 0xA;   // kind 2, one replacement opcode
  let Width = width;
}
let mayLoad = 1, PairingMask = 2, MessageEntry = KM_Load.Index in {
def ADD_LOAD_f32   : KestrinTypedPseudo<(outs GPRegs:$dst), KestrinSrc2, 32>;
def ADD_LOAD_v2f32 : KestrinTypedPseudo<(outs GP64Regs:$dst), KestrinSrc2, 64>;
def ADD_LOAD_v4f32 : KestrinTypedPseudo<(outs GP128Regs:$dst), KestrinSrc2, 128>;
}
let mayStore = 1, PairingMask = 2, MessageEntry = KM_Store.Index in {
def ADD_STORE_f32   : KestrinTypedPseudo<(outs), KestrinSrc3, 32>;
def ADD_STORE_v2f32 : KestrinTypedPseudo<(outs), KestrinSrc3, 64>;
def ADD_STORE_v4f32 : KestrinTypedPseudo<(outs), KestrinSrc3, 128>;
}
def : KestrinExpansion<ADD_LOAD_f32, 0, ADD_LOAD_i32>;
def : KestrinExpansion<ADD_LOAD_v2f32, 0, ADD_LOAD_i64>;
def : KestrinExpansion<ADD_LOAD_v4f32, 0, ADD_LOAD_v4i32>;
def : KestrinExpansion<ADD_STORE_f32, 0, ADD_STORE_i32>;
def : KestrinExpansion<ADD_STORE_v2f32, 0, ADD_STORE_i64>;
def : KestrinExpansion<ADD_STORE_v4f32, 0, ADD_STORE_v4i32>;

// Every access names its segment in its own modifier list.
multiclass KestrinSegmentAccess<Instruction inst, int dest> {
  def : KestrinFieldPlacement<inst, 15, 0, KF_Segment, dest>;
  def : KestrinModifierPlacement<inst, 15, KMod_pka, KF_Segment, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_tl, KF_Segment, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_wgl, KF_Segment, 0>;
}
foreach inst = [ADD_LOAD_i8, ADD_LOAD_i16, ADD_LOAD_i32, ADD_LOAD_i64, ADD_LOAD_v3i32, ADD_LOAD_v4i32] in
  defm : KestrinSegmentAccess<inst, 6>;
foreach inst = [ADD_STORE_i8, ADD_STORE_i16, ADD_STORE_i32, ADD_STORE_i64, ADD_STORE_v3i32, ADD_STORE_v4i32] in
  defm : KestrinSegmentAccess<inst, 9>;
// The typed forms name theirs as the integer rows they become.
foreach inst = [ADD_LOAD_f32, ADD_LOAD_v2f32, ADD_LOAD_v4f32] in
  defm : KestrinSegmentAccess<inst, 6>;
foreach inst = [ADD_STORE_f32, ADD_STORE_v2f32, ADD_STORE_v4f32] in
  defm : KestrinSegmentAccess<inst, 9>;

// Segment base addition and removal. A 64-bit address is computed in one
// tuple: the FMA part gives the low word, the ADD part the high word,
// both from (address low, address high); a 32-bit address is the ADD part
// alone with a zero high word.
let FieldBits = KestrinSegmentNullBits in {
def FMA_SEG_ADD_LO_i32 : FmaRow<"SEG_ADD_LO_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x042, KS_SEG_ADD_LO>;
def FMA_SEG_SUB_LO_i32 : FmaRow<"SEG_SUB_LO_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x043, KS_SEG_SUB_LO>;
def ADD_SEG_ADD_HI_i32 : AddRow<"SEG_ADD_HI_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x82, KS_SEG_ADD_HI>;
def ADD_SEG_SUB_HI_i32 : AddRow<"SEG_SUB_HI_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x83, KS_SEG_SUB_HI>;
def ADD_SEG_ADD_i32 : AddRow<"SEG_ADD_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x84, KS_SEG_ADD_LO>;
def ADD_SEG_SUB_i32 : AddRow<"SEG_SUB_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x85, KS_SEG_SUB_LO>;
}
foreach inst = [FMA_SEG_ADD_LO_i32, FMA_SEG_SUB_LO_i32, ADD_SEG_ADD_HI_i32, ADD_SEG_SUB_HI_i32,
                ADD_SEG_ADD_i32, ADD_SEG_SUB_i32] in {
  def : KestrinFieldPlacement<inst, 15, 0, KF_Segment, 6>;
  def : KestrinFieldPlacement<inst, 15, 1, KF_PreserveNull, 8, 2>;
  def : KestrinModifierPlacement<inst, 15, KMod_pka, KF_Segment, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_preserve_null, KF_PreserveNull, 1, 2>;
  def : KestrinModifierPlacement<inst, 15, KMod_tl, KF_Segment, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_wgl, KF_Segment, 0>;
}

// The pair pseudos that instruction selection builds: (address or its low
// word, modifiers, 0 or the high word, modifiers, segment modifiers). Each
// expands into its FMA part, then its ADD part.
class KestrinPairPseudo<dag outs, dag ins, int count>
    : FmaAddInst<outs, ins>,
      KestrinRow<KestrinSlotFmaAndAdd.Value, 0, 0, 0, KS_NONE> {
  let TSFlags{4} = 1;
  let LoweringFlags = !or(1, !shl(!sub(count, 1), 4));
}
def FMA_and_ADD_SEG_ADD_i32 : KestrinPairPseudo<(outs GPRegs:$dst), KestrinSrc2, 2>;
def FMA_and_ADD_SEG_SUB_i32 : KestrinPairPseudo<(outs GPRegs:$dst), KestrinSrc2, 2>;
let Width = 64 in {
def FMA_and_ADD_SEG_ADD_i64 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc2, 2>;
def FMA_and_ADD_SEG_SUB_i64 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc2, 2>;
}
// Target sub-register indices (Kestrin::subreg_0, subreg_1; a self-check
// holds them to the generated ones).
defvar KSub0 = 1;
defvar KSub1 = 2;
// The FMA part of a 32-bit segment address does nothing: a no-operation
// with an empty modifier list.
defvar KNopMap = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KMapMods<>.V];
def : KestrinExpansion<FMA_and_ADD_SEG_ADD_i32, 0, FMA_NOP_i32, KNopMap>;
def : KestrinExpansion<FMA_and_ADD_SEG_ADD_i32, 1, ADD_SEG_ADD_i32>;
def : KestrinExpansion<FMA_and_ADD_SEG_SUB_i32, 0, FMA_NOP_i32, KNopMap>;
def : KestrinExpansion<FMA_and_ADD_SEG_SUB_i32, 1, ADD_SEG_SUB_i32>;
def : KestrinExpansion<FMA_and_ADD_SEG_ADD_i64, 0, FMA_SEG_ADD_LO_i32, [KMapSlot<1, KSub0>.V]>;
def : KestrinExpansion<FMA_and_ADD_SEG_ADD_i64, 1, ADD_SEG_ADD_HI_i32, [KMapSlot<1, KSub1>.V]>;
def : KestrinExpansion<FMA_and_ADD_SEG_SUB_i64, 0, FMA_SEG_SUB_LO_i32, [KMapSlot<1, KSub0>.V]>;
def : KestrinExpansion<FMA_and_ADD_SEG_SUB_i64, 1, ADD_SEG_SUB_HI_i32, [KMapSlot<1, KSub1>.V]>;

// 64-bit integer arithmetic, logic and shifts in 64-bit clauses; the
// 32-bit forms' words, told apart by the clause width.
let Predicate = KP_Clauses64.Index, Width = 64 in {
defm ISUB_i64 : FmaAndAddRow<(outs GP64Regs:$dst), KestrinSrc2, 2, 0x012, 0x12, KS_ISUB, 1>;
let ShiftMulMark = 1 in
def FMA_IMUL_i64 : FmaRow<"IMUL_i64", (outs GP64Regs:$dst), KestrinSrc2, 2, 0x013, KS_IMUL, 1>;
def FMA_LSHIFT_i64 : FmaRow<"LSHIFT_i64", (outs GP64Regs:$dst), KestrinSrc2, 2, 0x014, KS_LSHIFT, 1>;
def FMA_RSHIFT_i64 : FmaRow<"RSHIFT_i64", (outs GP64Regs:$dst), KestrinSrc2, 2, 0x015, KS_RSHIFT, 1>;
let ShiftMulMark = 0 in
def FMA_ARSHIFT_i64 : FmaRow<"ARSHIFT_i64", (outs GP64Regs:$dst), KestrinSrc2, 2, 0x016, KS_ARSHIFT, 1>;
defm AND_i64 : FmaAndAddRow<(outs GP64Regs:$dst), KestrinSrc2, 2, 0x020, 0x50, KS_AND, 1>;
defm OR_i64  : FmaAndAddRow<(outs GP64Regs:$dst), KestrinSrc2, 2, 0x021, 0x51, KS_OR, 1>;
defm XOR_i64 : FmaAndAddRow<(outs GP64Regs:$dst), KestrinSrc2, 2, 0x022, 0x52, KS_XOR, 1>;
defm MOV_i64 : FmaAndAddRow<(outs GP64Regs:$dst), KestrinSrc1, 1, 0x010, 0x10, KS_MOV, 1>;
// Widening a 32-bit value to 64 bits.
defm S32_TO_S64 : FmaAndAddRow<(outs GP64Regs:$dst), KestrinSrc1, 1, 0x040, 0x80, KS_SEXT, 1>;
defm U32_TO_U64 : FmaAndAddRow<(outs GP64Regs:$dst), KestrinSrc1, 1, 0x041, 0x81, KS_ZEXT, 1>;
}

// ---- Atomics ---------------------------------------------------------------
// An atomic is one tuple: the FMA part names the operation ("aadd" to
// "aumax"), its address (s0 low, s1 high) and operand (s2; the C1 forms
// take the constant 1), and gives the old value in its RETURN forms; the
// ADD part sends the message that carries it. ADD_ATOM_CX alone is an
// atomic exchange message; after an FMA_ATOM_C part it is an atomic one.
def KM_AtomCx : KestrinMessage<3, 16, 1>;
let mayLoad = 1, mayStore = 1, hasSideEffects = 1 in {
foreach w = [32, 64] in {
  defvar wn = !if(!eq(w, 32), "i32", "i64");
  defvar op = !if(!eq(w, 32), 0x050, 0x058);
  let Width = w, FieldBits = KestrinAtomicBits in {
  def FMA_ATOM_C_#wn : FmaRow<"ATOM_C_"#wn, (outs), KestrinSrc3, 3, op, KS_ATOM>;
  def FMA_ATOM_C1_#wn : FmaRow<"ATOM_C1_"#wn, (outs), KestrinSrc2, 2, !add(op, 1), KS_ATOM>;
  def FMA_ATOM_C_RETURN_#wn
      : FmaRow<"ATOM_C_RETURN_"#wn, (outs !if(!eq(w, 32), GPRegs, GP64Regs):$dst), KestrinSrc3, 3, !add(op, 2),
               KS_ATOM>;
  def FMA_ATOM_C1_RETURN_#wn
      : FmaRow<"ATOM_C1_RETURN_"#wn, (outs !if(!eq(w, 32), GPRegs, GP64Regs):$dst), KestrinSrc2, 2, !add(op, 3),
               KS_ATOM>;
  }
}
// The flag that names the tuple's FMA part as an atomic one sits in bit 0
// (the message has no source selectors).
let MessageEntry = KM_AtomCx.Index, FieldBits = 0x1 in
def ADD_ATOM_CX : AddRow<"ATOM_CX", (outs), KestrinSrc0, 0, 0x88, KS_ATOM_SEND>;
}
defvar KestrinAtomicParts = [FMA_ATOM_C_i32, FMA_ATOM_C1_i32, FMA_ATOM_C_RETURN_i32, FMA_ATOM_C1_RETURN_i32,
                             FMA_ATOM_C_i64, FMA_ATOM_C1_i64, FMA_ATOM_C_RETURN_i64, FMA_ATOM_C1_RETURN_i64];
def : KestrinMessageAfterStep<KM_AtomCx, 0, 8, FMA_ATOM_C_i32>;
def : KestrinMessageAfterStep<KM_AtomCx, 1, 8, FMA_ATOM_C1_i32>;
def : KestrinMessageAfterStep<KM_AtomCx, 2, 8, FMA_ATOM_C_RETURN_i32>;
def : KestrinMessageAfterStep<KM_AtomCx, 3, 8, FMA_ATOM_C1_RETURN_i32>;
def : KestrinMessageAfterStep<KM_AtomCx, 4, 8, FMA_ATOM_C_i64>;
def : KestrinMessageAfterStep<KM_AtomCx, 5, 8, FMA_ATOM_C1_i64>;
def : KestrinMessageAfterStep<KM_AtomCx, 6, 8, FMA_ATOM_C_RETURN_i64>;
def : KestrinMessageAfterStep<KM_AtomCx, 7, 8, FMA_ATOM_C1_RETURN_i64>;
// The atomic message names its FMA part: a membership field of its own
// list says whether the tuple's FMA instruction is one of the atomic parts.
def KF_AtomicPartner : KestrinFieldDesc<0, 5, 1>;
def : KestrinMember<KF_AtomicPartner, 0, FMA_ATOM_C_i32>;
def : KestrinMember<KF_AtomicPartner, 1, FMA_ATOM_C1_i32>;
def : KestrinMember<KF_AtomicPartner, 2, FMA_ATOM_C_RETURN_i32>;
def : KestrinMember<KF_AtomicPartner, 3, FMA_ATOM_C1_RETURN_i32>;
def : KestrinMember<KF_AtomicPartner, 4, FMA_ATOM_C_i64>;
def : KestrinMember<KF_AtomicPartner, 5, FMA_ATOM_C1_i64>;
def : KestrinMember<KF_AtomicPartner, 6, FMA_ATOM_C_RETURN_i64>;
def : KestrinMember<KF_AtomicPartner, 7, FMA_ATOM_C1_RETURN_i64>;
def : KestrinFieldPlacement<ADD_ATOM_CX, 15, 0, KF_AtomicPartner, 0>;
foreach inst = KestrinAtomicParts in {
  def : KestrinFieldPlacement<inst, 15, 0, KF_AtomicOp, 19>;
  def : KestrinFieldPlacement<inst, 15, 1, KF_Segment, 9>;
  def : KestrinModifierPlacement<inst, 15, KMod_aadd, KF_AtomicOp, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_aand, KF_AtomicOp, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_aor, KF_AtomicOp, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_asmax, KF_AtomicOp, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_asmin, KF_AtomicOp, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_aumax, KF_AtomicOp, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_aumin, KF_AtomicOp, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_axor, KF_AtomicOp, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_tl, KF_Segment, 1>;
  def : KestrinModifierPlacement<inst, 15, KMod_wgl, KF_Segment, 1>;
}

// The read-modify-write atomics selection builds: one tuple whose FMA part
// is the atomic (address low, address high, operand; its list names the
// operation and the segment) and whose ADD part sends it. The RETURN forms
// give the old value, the others leave it.
let mayLoad = 1, mayStore = 1, hasSideEffects = 1 in {
def FMA_and_ADD_ATOM_C_RETURN_i32 : KestrinPairPseudo<(outs GPRegs:$dst), KestrinSrc3, 2>;
def FMA_and_ADD_ATOM_C_i32 : KestrinPairPseudo<(outs), KestrinSrc3, 2>;
let Width = 64 in {
def FMA_and_ADD_ATOM_C_RETURN_i64 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc3, 2>;
def FMA_and_ADD_ATOM_C_i64 : KestrinPairPseudo<(outs), KestrinSrc3, 2>;
}
}
foreach f = ["C_RETURN_i32", "C_i32", "C_RETURN_i64", "C_i64"] in {
  def : KestrinExpansion<!cast<Instruction>("FMA_and_ADD_ATOM_"#f), 0, !cast<Instruction>("FMA_ATOM_"#f)>;
  def : KestrinExpansion<!cast<Instruction>("FMA_and_ADD_ATOM_"#f), 1, ADD_ATOM_CX, KNopMap>;
}

// ---- Exchange and compare-exchange atomics ------------------------------------
// (This block's FMA opcodes are 0x054, 0x055, 0x056, 0x05C, 0x05D, 0x05E,
// its ADD opcode 0x89, its message entry 40 and its semantics classes
// KS_ATOM_XCHG, KS_ATOM_CMPXCHG and KS_ATOM_SEND_STAGED of the atomics'
// block 190-192.)
// The same one tuple as the read-modify-write atomics: the FMA part holds
// the address (s0 low, s1 high) and, for an exchange, the new value (s2);
// ADD_ATOM_CX sends it. A compare-exchange has one operand more than a
// tuple reads registers for: its compared and new values travel as one
// register run, the clause's data register (s2: compared value, then new
// value), which ADD_ATOM_CXS names when it sends the tuple. A 64-bit
// exchange reads its new value from the register pair that starts at the
// register its slot names, and gives its old value likewise.
let mayLoad = 1, mayStore = 1, hasSideEffects = 1 in
foreach w = [32, 64] in {
  defvar wn = !if(!eq(w, 32), "i32", "i64");
  defvar op = !if(!eq(w, 32), 0x054, 0x05C);
  defvar rc = !if(!eq(w, 32), GPRegs, GP64Regs);
  let Width = w, FieldBits = KestrinSegmentBits3 in {
  def FMA_ATOM_XCHG_#wn : FmaRow<"ATOM_XCHG_"#wn, (outs), KestrinSrc3, 3, op, KS_ATOM_XCHG>;
  def FMA_ATOM_XCHG_RETURN_#wn : FmaRow<"ATOM_XCHG_RETURN_"#wn, (outs rc:$dst), KestrinSrc3, 3, !add(op, 1),
                                        KS_ATOM_XCHG>;
  def FMA_ATOM_CMPXCHG_RETURN_#wn : FmaRow<"ATOM_CMPXCHG_RETURN_"#wn, (outs rc:$dst), KestrinSrc3, 3, !add(op, 2),
                                           KS_ATOM_CMPXCHG>;
  }
}
// The compare-exchange's message: the FMA part's operand 5 (s2) is its
// data register.
def KM_AtomCxStaged : KestrinMessage<40, 8, 0, 1, 5>;
let mayLoad = 1, mayStore = 1, hasSideEffects = 1, MessageEntry = KM_AtomCxStaged.Index, FieldBits = 0x1 in
def ADD_ATOM_CXS : AddRow<"ATOM_CXS", (outs), KestrinSrc0, 0, 0x89, KS_ATOM_SEND_STAGED>;
def : KestrinFieldPlacement<ADD_ATOM_CXS, 15, 0, KF_AtomicPartner, 0>;
defvar KestrinExchangeParts = [FMA_ATOM_XCHG_i32, FMA_ATOM_XCHG_RETURN_i32, FMA_ATOM_XCHG_i64,
                               FMA_ATOM_XCHG_RETURN_i64, FMA_ATOM_CMPXCHG_RETURN_i32, FMA_ATOM_CMPXCHG_RETURN_i64];
def : KestrinMessageAfterStep<KM_AtomCx, 8, 8, FMA_ATOM_XCHG_i32>;
def : KestrinMessageAfterStep<KM_AtomCx, 9, 8, FMA_ATOM_XCHG_RETURN_i32>;
def : KestrinMessageAfterStep<KM_AtomCx, 10, 8, FMA_ATOM_XCHG_i64>;
def : KestrinMessageAfterStep<KM_AtomCx, 11, 8, FMA_ATOM_XCHG_RETURN_i64>;
def : KestrinMember<KF_AtomicPartner, 8, FMA_ATOM_XCHG_i32>;
def : KestrinMember<KF_AtomicPartner, 9, FMA_ATOM_XCHG_RETURN_i32>;
def : KestrinMember<KF_AtomicPartner, 10, FMA_ATOM_XCHG_i64>;
def : KestrinMember<KF_AtomicPartner, 11, FMA_ATOM_XCHG_RETURN_i64>;
def : KestrinMember<KF_AtomicPartner, 12, FMA_ATOM_CMPXCHG_RETURN_i32>;
def : KestrinMember<KF_AtomicPartner, 13, FMA_ATOM_CMPXCHG_RETURN_i64>;
foreach part = KestrinExchangeParts in {
  def : KestrinFieldPlacement<part, 15, 0, KF_Segment, 9>;
  def : KestrinModifierPlacement<part, 15, KMod_tl, KF_Segment, 0>;
  def : KestrinModifierPlacement<part, 15, KMod_wgl, KF_Segment, 0>;
}
// What selection builds: the returning forms give the old value (a
// compare-exchange always gives it).
let mayLoad = 1, mayStore = 1, hasSideEffects = 1 in {
def FMA_and_ADD_ATOM_XCHG_RETURN_i32 : KestrinPairPseudo<(outs GPRegs:$dst), KestrinSrc3, 2>;
def FMA_and_ADD_ATOM_XCHG_i32 : KestrinPairPseudo<(outs), KestrinSrc3, 2>;
def FMA_and_ADD_ATOM_CMPXCHG_RETURN_i32 : KestrinPairPseudo<(outs GPRegs:$dst), KestrinSrc3, 2>;
let Width = 64 in {
def FMA_and_ADD_ATOM_XCHG_RETURN_i64 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc3, 2>;
def FMA_and_ADD_ATOM_XCHG_i64 : KestrinPairPseudo<(outs), KestrinSrc3, 2>;
def FMA_and_ADD_ATOM_CMPXCHG_RETURN_i64 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc3, 2>;
}
}
foreach f = ["XCHG_RETURN_i32", "XCHG_i32", "XCHG_RETURN_i64", "XCHG_i64"] in {
  def : KestrinExpansion<!cast<Instruction>("FMA_and_ADD_ATOM_"#f), 0, !cast<Instruction>("FMA_ATOM_"#f)>;
  def : KestrinExpansion<!cast<Instruction>("FMA_and_ADD_ATOM_"#f), 1, ADD_ATOM_CX, KNopMap>;
}
foreach f = ["CMPXCHG_RETURN_i32", "CMPXCHG_RETURN_i64"] in {
  def : KestrinExpansion<!cast<Instruction>("FMA_and_ADD_ATOM_"#f), 0, !cast<Instruction>("FMA_ATOM_"#f)>;
  def : KestrinExpansion<!cast<Instruction>("FMA_and_ADD_ATOM_"#f), 1, ADD_ATOM_CXS, KNopMap>;
}

// 64-bit compares (a 32-bit all-ones or zero result) and selects.
def KP_Csel64 : KestrinPredicate<10, [F4_IsaImplements64BitClauses, F10_IsaImplementsInstructionCsel64]>;
let Predicate = KP_Clauses64.Index, Width = 64, FieldBits = KestrinCompareBits in {
defm ICMP_s64 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x024, 0x53, KS_ICMP_S, 1>;
defm ICMP_u64 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x025, 0x54, KS_ICMP_U, 1>;
defm ICMP_i64 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x026, 0x55, KS_ICMP_U, 1>;
}
let Predicate = KP_Csel64.Index, Width = 64, FieldBits = KestrinSelectConditionBits in {
def FMA_CSEL_i64 : FmaRow<"CSEL_i64", (outs GP64Regs:$dst), KestrinSrc4, 4, 0x027, KS_CSEL_U, 1>;
def FMA_CSEL_s64 : FmaRow<"CSEL_s64", (outs GP64Regs:$dst), KestrinSrc4, 4, 0x028, KS_CSEL_S, 1>;
def FMA_CSEL_u64 : FmaRow<"CSEL_u64", (outs GP64Regs:$dst), KestrinSrc4, 4, 0x029, KS_CSEL_U, 1>;
}

// ---- Conditions and lanes -------------------------------------------------
// The condition of a compare, select or branch is a field of the
// instruction's own modifier list: descriptor 20 for integer orders, 109
// for float orders; without one it is "eq". A branch on a 16-bit lane picks the lane with
// descriptor 49 in its source's list.
defvar KMod_eq = 78;
defvar KMod_ge = 88;
defvar KMod_gt = 89;
defvar KMod_h0 = 91;
defvar KMod_h1 = 94;
defvar KMod_le = 109;
defvar KMod_lt = 113;
defvar KMod_ne = 120;
def KF_IntCondition   : KestrinFieldDesc<20, 0, 3, 0>;
def KF_FloatCondition : KestrinFieldDesc<109, 0, 3, 0>;
def KF_SourceLane     : KestrinFieldDesc<49, 0, 1, 0>;
foreach desc = [KF_IntCondition, KF_FloatCondition] in {
  def : KestrinFieldValue<desc, KMod_eq, 0>;
  def : KestrinFieldValue<desc, KMod_ne, 1>;
  def : KestrinFieldValue<desc, KMod_lt, 2>;
  def : KestrinFieldValue<desc, KMod_le, 3>;
  def : KestrinFieldValue<desc, KMod_gt, 4>;
  def : KestrinFieldValue<desc, KMod_ge, 5>;
}
def : KestrinFieldValue<KF_SourceLane, KMod_h0, 0>;
def : KestrinFieldValue<KF_SourceLane, KMod_h1, 1>;

multiclass KestrinConditionField<Instruction inst, KestrinFieldDesc desc, int dest> {
  def : KestrinFieldPlacement<inst, 15, 0, desc, dest>;
  def : KestrinModifierPlacement<inst, 15, KMod_eq, desc, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_ge, desc, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_gt, desc, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_le, desc, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_lt, desc, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_ne, desc, 0>;
}
foreach inst = [FMA_ICMP_s32, ADD_ICMP_s32, FMA_ICMP_u32, ADD_ICMP_u32, FMA_ICMP_i32, ADD_ICMP_i32,
                FMA_ICMP_s64, ADD_ICMP_s64, FMA_ICMP_u64, ADD_ICMP_u64, FMA_ICMP_i64, ADD_ICMP_i64,
                ADD_BRANCHZ_i32, ADD_BRANCHZ_i16, ADD_BRANCHZ_s16] in
  defm : KestrinConditionField<inst, KF_IntCondition, 6>;
foreach inst = [FMA_CSEL_i32, FMA_CSEL_s32, FMA_CSEL_u32, FMA_CSEL_i64, FMA_CSEL_s64, FMA_CSEL_u64] in
  defm : KestrinConditionField<inst, KF_IntCondition, 20>;
foreach inst = [FMA_FCMP_f32, ADD_FCMP_f32, ADD_BRANCHZ_f16] in
  defm : KestrinConditionField<inst, KF_FloatCondition, 6>;
defm : KestrinConditionField<FMA_CSEL_f32, KF_FloatCondition, 20>;
foreach inst = [ADD_BRANCH_f32, ADD_BRANCH_f16] in
  defm : KestrinConditionField<inst, KF_FloatCondition, 9>;
// Each source selects its own lane: source 0 at bit 12, source 1 at 13.
foreach slot = [9, 10] in {
  def : KestrinFieldPlacement<ADD_BRANCH_f16, slot, 0, KF_SourceLane, !add(3, slot)>;
  def : KestrinModifierPlacement<ADD_BRANCH_f16, slot, KMod_h0, KF_SourceLane, 0>;
  def : KestrinModifierPlacement<ADD_BRANCH_f16, slot, KMod_h1, KF_SourceLane, 0>;
}
foreach inst = [ADD_BRANCHZ_i16, ADD_BRANCHZ_s16, ADD_BRANCHZ_f16] in {
  def : KestrinFieldPlacement<inst, 9, 0, KF_SourceLane, 9>;
  def : KestrinModifierPlacement<inst, 9, KMod_h0, KF_SourceLane, 0>;
  def : KestrinModifierPlacement<inst, 9, KMod_h1, KF_SourceLane, 0>;
}

// ---- Calls and returns ----------------------------------------------------
// The call and return pairs (link register; link register, 0, target or
// return address words, ...) expand into an empty FMA part and the ADD
// instruction that does the work. The no-stack call and the indirect
// return take one register source.
let isCall = 1, isBranch = 1, isTerminator = 1, hasSideEffects = 1 in {
def ADD_CALL_i32 : AddRow<"CALL_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x37, KS_CALL_LINK>;
def ADD_CALL_i64 : AddRow<"CALL_i64", (outs GPRegs:$dst), KestrinSrc3, 3, 0x38, KS_CALL_LINK>;
def ADD_CALL_NOSTACK : AddRow<"CALL_NOSTACK", (outs), KestrinSrc1, 1, 0x39, KS_CALL>;
def FMA_and_ADD_CALL_i32 : KestrinPairPseudo<(outs GPRegs:$dst), KestrinSrc2, 2>;
def FMA_and_ADD_CALL_i64 : KestrinPairPseudo<(outs GPRegs:$dst), KestrinSrc3, 2>;
}
let isReturn = 1, isTerminator = 1, isBarrier = 1, hasSideEffects = 1 in {
def ADD_RETURN_i32 : AddRow<"RETURN_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x3A, KS_RETURN>;
def ADD_RETURN_i64 : AddRow<"RETURN_i64", (outs GPRegs:$dst), KestrinSrc3, 3, 0x3B, KS_RETURN>;
def ADD_JUMP_IND : AddRow<"JUMP_IND", (outs), KestrinSrc1, 1, 0x3C, KS_JUMP>;
def FMA_and_ADD_RETURN_i32 : KestrinPairPseudo<(outs GPRegs:$dst), KestrinSrc2, 2>;
def FMA_and_ADD_RETURN_i64 : KestrinPairPseudo<(outs GPRegs:$dst), KestrinSrc3, 2>;
}
def : KestrinExpansion<FMA_and_ADD_CALL_i32, 0, FMA_NOP_i32, KNopMap>;
def : KestrinExpansion<FMA_and_ADD_CALL_i32, 1, ADD_CALL_i32>;
def : KestrinExpansion<FMA_and_ADD_CALL_i64, 0, FMA_NOP_i32, KNopMap>;
def : KestrinExpansion<FMA_and_ADD_CALL_i64, 1, ADD_CALL_i64>;
def : KestrinExpansion<FMA_and_ADD_RETURN_i32, 0, FMA_NOP_i32, KNopMap>;
def : KestrinExpansion<FMA_and_ADD_RETURN_i32, 1, ADD_RETURN_i32>;
def : KestrinExpansion<FMA_and_ADD_RETURN_i64, 0, FMA_NOP_i32, KNopMap>;
def : KestrinExpansion<FMA_and_ADD_RETURN_i64, 1, ADD_RETURN_i64>;

// ---- Double precision and half-precision pairs -----------------------------
// The f64 arithmetic shares the words of the f32 forms, in 64-bit clauses.
let Predicate = KP_Fp64.Index, Width = 64 in {
let FieldBits = KestrinRounding2Bits in {
def FMA_FADD_f64 : FmaRow<"FADD_f64", (outs GP64Regs:$dst), KestrinSrc2, 2, 0x030, KS_FADD_F64, 1>;
def FMA_FMUL_f64 : FmaRow<"FMUL_f64", (outs GP64Regs:$dst), KestrinSrc2, 2, 0x031, KS_FMUL_F64, 1>;
}
// The fused multiply-add: its third source's "neg" in bit 22, as the f32 form.
let FieldBits = !or(KestrinRounding3Bits, 0x400000) in
def FMA_FMA_f64  : FmaRow<"FMA_f64", (outs GP64Regs:$dst), KestrinSrc3, 3, 0x032, KS_FMA_F64, 1>;
def FMA_FMIN_f64 : FmaRow<"FMIN_f64", (outs GP64Regs:$dst), KestrinSrc2, 2, 0x033, KS_FMIN_F64, 1>;
def FMA_FMAX_f64 : FmaRow<"FMAX_f64", (outs GP64Regs:$dst), KestrinSrc2, 2, 0x034, KS_FMAX_F64, 1>;
let FieldBits = KestrinCompareBits in
def FMA_FCMP_f64 : FmaRow<"FCMP_f64", (outs GPRegs:$dst), KestrinSrc2, 2, 0x035, KS_FCMP_F64, 1>;
defm F32_TO_F64  : FmaAndAddRow<(outs GP64Regs:$dst), KestrinSrc1, 1, 0x081, 0xB1, KS_CVT_F32_F64, 1>;
let FieldBits = KestrinRounding1Bits in {
def FMA_F64_TO_F32 : FmaRow<"F64_TO_F32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x082, KS_CVT_F64_F32, 1>;
def FMA_S64_TO_F64 : FmaRow<"S64_TO_F64", (outs GP64Regs:$dst), KestrinSrc1, 1, 0x083, KS_CVT_S64_F64, 1>;
def FMA_U64_TO_F64 : FmaRow<"U64_TO_F64", (outs GP64Regs:$dst), KestrinSrc1, 1, 0x084, KS_CVT_U64_F64, 1>;
def FMA_F64_TO_S64 : FmaRow<"F64_TO_S64", (outs GP64Regs:$dst), KestrinSrc1, 1, 0x085, KS_CVT_F64_S64, 1>;
def FMA_F64_TO_U64 : FmaRow<"F64_TO_U64", (outs GP64Regs:$dst), KestrinSrc1, 1, 0x086, KS_CVT_F64_U64, 1>;
}
}
// The half sums and products pick each source's lanes (bits 6-7 and 8-9:
// "h00", "h11", "h10"; none reads the lanes in place). The two-source
// sums, minima, maxima and compares take their sources' "abs" in bits
// 10-11 (KestrinHalfAbsBits, the order of the source ports deciding one of
// its values).
defvar KestrinHalfAbsBits = 0xC00;
let FieldBits = !or(0x3C0, KestrinHalfAbsBits) in
defm FADD_v2f16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x087, 0xB2, KS_FADD_V2F16>;
let FieldBits = 0x3C0 in
def FMA_FMUL_v2f16 : FmaRow<"FMUL_v2f16", (outs GPRegs:$dst), KestrinSrc2, 2, 0x088, KS_FMUL_V2F16>;
def FMA_FMA_v2f16  : FmaRow<"FMA_v2f16", (outs GPRegs:$dst), KestrinSrc3, 3, 0x089, KS_FMA_V2F16>;
let FieldBits = KestrinHalfAbsBits in {
defm FMIN_v2f16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x08A, 0xB3, KS_FMIN_V2F16>;
defm FMAX_v2f16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x08B, 0xB4, KS_FMAX_V2F16>;
}
let FieldBits = !or(KestrinCompareBits, KestrinHalfAbsBits) in
defm FCMP_v2f16 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc2, 2, 0x08C, 0xB5, KS_FCMP_V2F16>;
// The magnitude of both half lanes.
def FMA_FABS_v2f16 : FmaRow<"FABS_v2f16", (outs GPRegs:$dst), KestrinSrc1, 1, 0x0B5, KS_FABS_V2F16>;
// Two single-precision values narrowed into the two half lanes (the first
// source into the low lane), in the instruction's rounding mode.
let FieldBits = KestrinRounding2Bits in
def FMA_V2F32_TO_V2F16 : FmaRow<"V2F32_TO_V2F16", (outs GPRegs:$dst), KestrinSrc2, 2, 0x08D, KS_CVT_V2F32_V2F16>;

// ---- The rounding of conversions -------------------------------------------
// A conversion that rounds keeps its mode (none: to nearest, ties to even)
// in the instruction's own list, in the three bits right above its source
// selectors. Every conversion whose result can be inexact has the field:
// a mode the word cannot hold would be lost, and a truncating conversion
// would round to nearest.
multiclass KestrinRoundingField<Instruction inst, int dest> {
  def : KestrinFieldPlacement<inst, 15, 0, KF_Rounding, dest>;
  foreach m = [144, 145, 147, 148] in
    def : KestrinModifierPlacement<inst, 15, m, KF_Rounding, 0>;
}
foreach inst = [FMA_F32_TO_S32, ADD_F32_TO_S32, FMA_F32_TO_U32, ADD_F32_TO_U32,
                FMA_S32_TO_F32, ADD_S32_TO_F32, FMA_U32_TO_F32, ADD_U32_TO_F32,
                ADD_F16_TO_S32, FMA_F16_TO_U32, ADD_F16_TO_U32,
                FMA_F64_TO_F32, FMA_S64_TO_F64, FMA_U64_TO_F64, FMA_F64_TO_S64, FMA_F64_TO_U64] in
  defm : KestrinRoundingField<inst, 3>;
defm : KestrinRoundingField<FMA_V2F32_TO_V2F16, 6>;
// Sums and products round in the mode as well (the integer divisions'
// quotient estimates truncate).
foreach inst = [FMA_FADD_f32, ADD_FADD_f32, FMA_FMUL_f32, FMA_FADD_f64, FMA_FMUL_f64] in
  defm : KestrinRoundingField<inst, 6>;
foreach inst = [FMA_FMA_f32, FMA_FMA_f64] in
  defm : KestrinRoundingField<inst, 9>;
foreach inst = [FMA_FCMP_f64, FMA_FCMP_v2f16, ADD_FCMP_v2f16] in
  defm : KestrinConditionField<inst, KF_FloatCondition, 6>;

// ---- Stack accesses --------------------------------------------------------
// A stack load has (value; address low, address high, offset, one more
// source), a stack store (value, address low, address high, offset, one
// more source); frame-index elimination fills the address and the offset.
// Each is a pair: an empty FMA part and the ADD unit's base-plus-offset
// access, which takes the pseudo's operands slot for slot (the fifth
// source is not read). The wide pseudos are split into pieces of at most
// 16 bytes when frame indices are eliminated and never reach a clause.
// A stack access width: the name, the hardware access's name, the width
// and the value's register class.
class KestrinStackWidth<string name, string hw, int width, RegisterClass rc, int op> {
  string Name = name;
  string Hw = hw;
  int Width = width;
  RegisterClass RC = rc;
  int Op = op;
}
defvar KestrinStackHwWidths = [KestrinStackWidth<"i8", "i8", 8, GPRegs, 0>,
                               KestrinStackWidth<"i16", "i16", 16, GPRegs, 1>,
                               KestrinStackWidth<"i32", "i32", 32, GPRegs, 2>,
                               KestrinStackWidth<"i64", "i64", 64, GP64Regs, 3>,
                               KestrinStackWidth<"v3i32", "v3i32", 96, GP96Regs, 4>,
                               KestrinStackWidth<"v4i32", "v4i32", 128, GP128Regs, 5>];
// A stack store's four selectors fill bits 0-11 of its word, so its
// segment takes the low two bits of its opcode (bits 12 and 13): each
// width owns four consecutive opcodes: 0xD0, 0xD4, 0xD8, 0xDC, 0xE8, 0xEC.
class KestrinStackStoreOp<int n> {
  int Op = !if(!lt(n, 4), !add(0xD0, !shl(n, 2)), !add(0xE8, !shl(!sub(n, 4), 2)));
}
foreach w = KestrinStackHwWidths in {
  let Width = w.Width, PairingMask = 2 in {
  let mayLoad = 1, MessageEntry = KM_Load.Index, FieldBits = KestrinSegmentBits3 in
  def ADD_LOAD_BI_#w.Name : AddRow<"LOAD_BI_"#w.Name, (outs w.RC:$dst), KestrinSrc3, 3, !add(0xC0, w.Op),
                                   KS_LOAD_BI>;
  let mayStore = 1, MessageEntry = KM_Store.Index, FieldBits = 0x3000 in
  def ADD_STORE_BI_#w.Name : AddRow<"STORE_BI_"#w.Name, (outs), KestrinSrc4, 4, KestrinStackStoreOp<w.Op>.Op,
                                    KS_STORE_BI>;
  }
}
foreach inst = [ADD_LOAD_BI_i8, ADD_LOAD_BI_i16, ADD_LOAD_BI_i32, ADD_LOAD_BI_i64, ADD_LOAD_BI_v3i32,
                ADD_LOAD_BI_v4i32] in
  defm : KestrinSegmentAccess<inst, 9>;
// A three-byte store: the low three bytes of its data register. Its four
// opcodes are the unit's first (no other row has bits 14-19 clear).
let Width = 24, PairingMask = 2, mayStore = 1, MessageEntry = KM_Store.Index, FieldBits = 0x3000 in
def ADD_STORE_BI_v3i8 : AddRow<"STORE_BI_v3i8", (outs), KestrinSrc4, 4, 0x00, KS_STORE_BI>;
foreach inst = [ADD_STORE_BI_i8, ADD_STORE_BI_i16, ADD_STORE_BI_i32, ADD_STORE_BI_i64, ADD_STORE_BI_v3i32,
                ADD_STORE_BI_v4i32, ADD_STORE_BI_v3i8] in
  defm : KestrinSegmentAccess<inst, 12>;

// The pseudo of each width and the hardware access it becomes (both
// 64-bit forms use the one 64-bit access).
foreach w = !listconcat(KestrinStackHwWidths, [KestrinStackWidth<"v2i32", "i64", 64, GP64Regs, 3>]) in {
  let Width = w.Width, PairingMask = 2 in {
  let mayLoad = 1, MessageEntry = KM_Load.Index in
  def FMA_and_ADD_LOAD_sBI_#w.Name : KestrinPairPseudo<(outs w.RC:$dst), KestrinSrc4, 2>;
  let mayStore = 1, MessageEntry = KM_Store.Index in
  def FMA_and_ADD_STORE_sBI_#w.Name : KestrinPairPseudo<(outs), KestrinSrc5, 2>;
  }
  def : KestrinExpansion<!cast<Instruction>("FMA_and_ADD_LOAD_sBI_"#w.Name), 0, FMA_NOP_i32, KNopMap>;
  def : KestrinExpansion<!cast<Instruction>("FMA_and_ADD_LOAD_sBI_"#w.Name), 1,
                         !cast<Instruction>("ADD_LOAD_BI_"#w.Hw)>;
  def : KestrinExpansion<!cast<Instruction>("FMA_and_ADD_STORE_sBI_"#w.Name), 0, FMA_NOP_i32, KNopMap>;
  def : KestrinExpansion<!cast<Instruction>("FMA_and_ADD_STORE_sBI_"#w.Name), 1,
                         !cast<Instruction>("ADD_STORE_BI_"#w.Hw)>;
}
// The stores a pilot shader adds to write its results to every other
// place the final uniform layout gives them: (value, address low, address
// high, byte offset from that address, one more source), the address and
// the offset of the global store they copy. They expand as the stack
// stores do.
foreach w = [KestrinStackWidth<"i8", "i8", 8, GPRegs, 0>, KestrinStackWidth<"i16", "i16", 16, GPRegs, 1>,
             KestrinStackWidth<"v3i8", "v3i8", 24, GPRegs, 0>, KestrinStackWidth<"i32", "i32", 32, GPRegs, 2>,
             KestrinStackWidth<"v2i32", "i64", 64, GP64Regs, 3>,
             KestrinStackWidth<"v3i32", "v3i32", 96, GP96Regs, 4>,
             KestrinStackWidth<"v4i32", "v4i32", 128, GP128Regs, 5>] in {
  let Width = w.Width, PairingMask = 2, mayStore = 1, MessageEntry = KM_Store.Index in
  def FMA_and_ADD_STORE_uBI_#w.Name : KestrinPairPseudo<(outs), KestrinSrc5, 2>;
  def : KestrinExpansion<!cast<Instruction>("FMA_and_ADD_STORE_uBI_"#w.Name), 0, FMA_NOP_i32, KNopMap>;
  def : KestrinExpansion<!cast<Instruction>("FMA_and_ADD_STORE_uBI_"#w.Name), 1,
                         !cast<Instruction>("ADD_STORE_BI_"#w.Hw)>;
}
let mayLoad = 1 in {
def FMA_and_ADD_PSEUDO_LOAD_BI_i160 : FmaAddInst<(outs GP160Regs:$dst), KestrinSrc4>;
def FMA_and_ADD_PSEUDO_LOAD_BI_i192 : FmaAddInst<(outs GP192Regs:$dst), KestrinSrc4>;
def FMA_and_ADD_PSEUDO_LOAD_BI_i224 : FmaAddInst<(outs GP224Regs:$dst), KestrinSrc4>;
def FMA_and_ADD_PSEUDO_LOAD_BI_i256 : FmaAddInst<(outs GP256Regs:$dst), KestrinSrc4>;
}
let mayStore = 1 in {
def FMA_and_ADD_PSEUDO_STORE_BI_i160 : FmaAddInst<(outs), KestrinSrc5>;
def FMA_and_ADD_PSEUDO_STORE_BI_i192 : FmaAddInst<(outs), KestrinSrc5>;
def FMA_and_ADD_PSEUDO_STORE_BI_i224 : FmaAddInst<(outs), KestrinSrc5>;
def FMA_and_ADD_PSEUDO_STORE_BI_i256 : FmaAddInst<(outs), KestrinSrc5>;
}

// ---- 64-bit addition in 32-bit clauses ---------------------------------------
// (a low, a high, b low, b high, shift): d = a + (b << shift), the FMA part
// giving the low word, the ADD part the high word, each from all five
// sources.
// Five selectors fill bits 0-14 of the word: the opcode takes bits 15 and
// up (FMA 0xF0 in bits 15-22, ADD 1 in bits 15-19, which no other row of
// the unit has there).
def FMA_SHADDX_LO_i32 : KestrinRowInst<"SHADDX_LO_i32", (outs GPRegs:$dst), KestrinSrc5, KestrinSlotFma, 0,
                                       0x780000, 0x7F8000, KS_SHADD64_LO>;
def ADD_SHADDX_HI_i32 : KestrinRowInst<"SHADDX_HI_i32", (outs GPRegs:$dst), KestrinSrc5, KestrinSlotAdd, 0,
                                       0x8000, 0xF8000, KS_SHADD64_HI>;
let Width = 64 in
def FMA_and_ADD_SHADDX_iBI64 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc5, 2>;
def : KestrinExpansion<FMA_and_ADD_SHADDX_iBI64, 0, FMA_SHADDX_LO_i32, [KMapSlot<1, KSub0>.V]>;
def : KestrinExpansion<FMA_and_ADD_SHADDX_iBI64, 1, ADD_SHADDX_HI_i32, [KMapSlot<1, KSub1>.V]>;

// ---- Frame pseudos ----------------------------------------------------------
// The function's return before the epilogue gives it its form (reading
// the registers that hold the returned values), and the call-frame pseudos
// of 64-bit stack pointers (the amount, then the callee's).
let isCodeGenOnly = 1, hasSideEffects = 1 in {
let isReturn = 1, isTerminator = 1, isBarrier = 1 in
def PSEUDO_RET : KestrinInst<(outs), (ins variable_ops), IIC_Pseudo, KestrinSlotNone>;
def C_CALL_SETUP_i64   : KestrinInst<(outs), (ins i64imm:$amt, i64imm:$amt2), IIC_Pseudo, KestrinSlotNone>;
def C_CALL_DESTROY_i64 : KestrinInst<(outs), (ins i64imm:$amt, i64imm:$amt2), IIC_Pseudo, KestrinSlotNone>;
}

// ---- Result forms and selects by mask -------------------------------------
// A compare gives 1, or all ones with "m1"; a select by mask takes its mode
// ("neg", "bit") from the instruction's modifiers.
defvar KMod_bit = 63;
defvar KMod_m1 = 114;
defvar KMod_neg = 121;
def KF_CompareResult : KestrinFieldDesc<12, 0, 1, 0>;
def KF_MuxMode       : KestrinFieldDesc<13, 0, 2, 0>;
def : KestrinFieldValue<KF_CompareResult, 0, 0>;
def : KestrinFieldValue<KF_CompareResult, KMod_m1, 1>;
def : KestrinFieldValue<KF_MuxMode, 0, 0>;
def : KestrinFieldValue<KF_MuxMode, KMod_neg, 1>;
def : KestrinFieldValue<KF_MuxMode, KMod_bit, 2>;
foreach inst = [FMA_ICMP_s32, ADD_ICMP_s32, FMA_ICMP_u32, ADD_ICMP_u32, FMA_ICMP_i32, ADD_ICMP_i32,
                FMA_ICMP_s64, ADD_ICMP_s64, FMA_ICMP_u64, ADD_ICMP_u64, FMA_ICMP_i64, ADD_ICMP_i64,
                FMA_FCMP_f32, ADD_FCMP_f32, FMA_FCMP_f64, FMA_FCMP_v2f16, ADD_FCMP_v2f16] in {
  def : KestrinFieldPlacement<inst, 15, 1, KF_CompareResult, 9>;
  def : KestrinModifierPlacement<inst, 15, KMod_m1, KF_CompareResult, 1>;
}

let FieldBits = KestrinMuxBits in {
defm MUX_i32 : FmaAndAddRow<(outs GPRegs:$dst), KestrinSrc3, 3, 0x091, 0x87, KS_MUX>;
let Predicate = KP_Clauses64.Index, Width = 64 in
def FMA_MUX_i64 : FmaRow<"MUX_i64", (outs GP64Regs:$dst), KestrinSrc3, 3, 0x091, KS_MUX, 1>;
}
foreach inst = [FMA_MUX_i32, ADD_MUX_i32, FMA_MUX_i64] in {
  def : KestrinFieldPlacement<inst, 15, 0, KF_MuxMode, 9>;
  def : KestrinModifierPlacement<inst, 15, KMod_bit, KF_MuxMode, 0>;
  def : KestrinModifierPlacement<inst, 15, KMod_neg, KF_MuxMode, 0>;
}

// ---- 64-bit integer arithmetic in 32-bit clauses ---------------------------
// A 64-bit compare is the low words' ICMPI (the condition and "m1" in its
// own list) and ICMPF on the high words and ICMPI's verdict.
let FieldBits = KestrinCompareBits in {
def FMA_ICMPI_s32 : FmaRow<"ICMPI_s32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x0A0, KS_ICMPI_S>;
def FMA_ICMPI_u32 : FmaRow<"ICMPI_u32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x0A1, KS_ICMPI_U>;
def FMA_ICMPI_i32 : FmaRow<"ICMPI_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x0A2, KS_ICMPI_U>;
}
def FMA_ICMPF_i32 : FmaRow<"ICMPF_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x0A3, KS_ICMPF>;
foreach inst = [FMA_ICMPI_s32, FMA_ICMPI_u32, FMA_ICMPI_i32] in {
  defm : KestrinConditionField<inst, KF_IntCondition, 6>;
  def : KestrinFieldPlacement<inst, 15, 1, KF_CompareResult, 9>;
  def : KestrinModifierPlacement<inst, 15, KMod_m1, KF_CompareResult, 1>;
}
// The full product of two 32-bit words, as selection builds it. It has no
// word of its own: the instruction patcher splits it into two tuples, the
// low word (the 32-bit product) and then the high word. The first writes
// the destination while the second still reads the sources, so the
// destination never shares a register with them.
let Predicate = KP_Imuld.Index, Width = 64, Constraints = "@earlyclobber $dst" in
def FMA_PSEUDO_IMULD : KestrinRowInst<"PSEUDO_IMULD", (outs GP64Regs:$dst), KestrinSrc2, KestrinSlotFma, 0, 0, 0,
                                      KS_IMULD>;
let Predicate = KP_Imuld.Index in
def FMA_IMULD_HI_i32 : FmaRow<"IMULD_HI_i32", (outs GPRegs:$dst), KestrinSrc2, 2, 0x0A4, KS_IMULD_HI>;
let Predicate = KP_Imuld.Index, Width = 64 in {
def FMA_and_ADD_IMULD_FRST : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc2, 2>;
def FMA_and_ADD_IMULD_SCND : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc2, 2>;
}
def : KestrinExpansion<FMA_and_ADD_IMULD_FRST, 0, FMA_IMUL_i32, [KMapSlot<1, KSub0>.V]>;
def : KestrinExpansion<FMA_and_ADD_IMULD_FRST, 1, ADD_NOP_i32, KNopMap>;
def : KestrinExpansion<FMA_and_ADD_IMULD_SCND, 0, FMA_IMULD_HI_i32, [KMapSlot<1, KSub1>.V]>;
def : KestrinExpansion<FMA_and_ADD_IMULD_SCND, 1, ADD_NOP_i32, KNopMap>;
// Leading zeros; "mask" makes a zero word give all ones.
defvar KMod_mask = 115;
def KF_ClzMask : KestrinFieldDesc<14, 0, 1, 0>;
def : KestrinFieldValue<KF_ClzMask, 0, 0>;
def : KestrinFieldValue<KF_ClzMask, KMod_mask, 1>;
let FieldBits = 0x8 in
def FMA_CLZ_u32 : FmaRow<"CLZ_u32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x0A5, KS_CLZ>;
def : KestrinFieldPlacement<FMA_CLZ_u32, 15, 0, KF_ClzMask, 3>;
def : KestrinModifierPlacement<FMA_CLZ_u32, 15, KMod_mask, KF_ClzMask, 0>;
// The larger of two floats; "nan_propagate" makes a NaN operand give a
// (quieted) NaN instead of the other operand.
defvar KMod_nan_propagate = 117;
def KF_FmaxNan : KestrinFieldDesc<37, 0, 1, 0>;
def : KestrinFieldValue<KF_FmaxNan, 0, 0>;
def : KestrinFieldValue<KF_FmaxNan, KMod_nan_propagate, 1>;
foreach inst = [FMA_FMAX_f32, ADD_FMAX_f32] in {
  def : KestrinFieldPlacement<inst, 15, 0, KF_FmaxNan, 6>;
  def : KestrinModifierPlacement<inst, 15, KMod_nan_propagate, KF_FmaxNan, 0>;
}
// 64-bit right shifts of (low, high) by s2: the FMA part gives the low
// word, the ADD part the high word.
def FMA_RSHIFT_LONG_LO_i32 : FmaRow<"RSHIFT_LONG_LO_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x0A6, KS_RSHIFT64_LO>;
def ADD_RSHIFT_LONG_HI_i32 : AddRow<"RSHIFT_LONG_HI_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0xE0, KS_RSHIFT64_HI>;
def FMA_ARSHIFT_LONG_LO_i32 : FmaRow<"ARSHIFT_LONG_LO_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x0A7,
                                     KS_ARSHIFT64_LO>;
def ADD_ARSHIFT_LONG_HI_i32 : AddRow<"ARSHIFT_LONG_HI_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0xE1,
                                     KS_ARSHIFT64_HI>;
let Width = 64 in {
def FMA_and_ADD_RSHIFT_LONG_CO_i64 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc3, 2>;
def FMA_and_ADD_ARSHIFT_LONG_CO_i64 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc3, 2>;
}
def : KestrinExpansion<FMA_and_ADD_RSHIFT_LONG_CO_i64, 0, FMA_RSHIFT_LONG_LO_i32, [KMapSlot<1, KSub0>.V]>;
def : KestrinExpansion<FMA_and_ADD_RSHIFT_LONG_CO_i64, 1, ADD_RSHIFT_LONG_HI_i32, [KMapSlot<1, KSub1>.V]>;
def : KestrinExpansion<FMA_and_ADD_ARSHIFT_LONG_CO_i64, 0, FMA_ARSHIFT_LONG_LO_i32, [KMapSlot<1, KSub0>.V]>;
def : KestrinExpansion<FMA_and_ADD_ARSHIFT_LONG_CO_i64, 1, ADD_ARSHIFT_LONG_HI_i32, [KMapSlot<1, KSub1>.V]>;

// ---- Pseudo-instructions of the custom inserter ------------------------------
// Selection leaves these for EmitInstrWithCustomInserter, which replaces
// each by a hardware sequence (possibly with blocks of its own). Operand
// layouts: the result, then each source with its modifier list, then the
// instruction's own list (the saturating forms: result, a, b).
class KestrinInserterPseudo<dag outs, dag ins> : KestrinInst<outs, ins, IIC_Pseudo, KestrinSlotNone> {
  let usesCustomInserter = 1;
  let isCodeGenOnly = 1;
}
foreach name = ["ABS_s64", "CLZ_u64", "CLZ_M_u64"] in
  def PSEUDO_#name : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc1>;
foreach name = ["HADD_s64", "HADD_u64", "RHADD_s64", "RHADD_u64", "IMUL_i64"] in
  def PSEUDO_#name : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc2>;
foreach name = ["IADD_SAT_s64", "IADD_SAT_u64", "ISUB_SAT_s64", "ISUB_SAT_u64"] in
  def PSEUDO_#name : KestrinInserterPseudo<(outs GP64Regs:$dst), (ins GP64Regs:$a, GP64Regs:$b)>;
// The 64-bit boolean of a 64-bit compare (the condition in the list).
foreach ty = ["i64", "s64", "u64"] in
  def FMA_PSEUDO_CMP_#ty : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc2>;
foreach rnd = ["RTE", "RTN", "RTP", "RTZ"] in {
  def PSEUDO_F32_TO_S64_#rnd : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc1>;
  def PSEUDO_F32_TO_U64_#rnd : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc1>;
  def PSEUDO_S64_TO_F32_#rnd : KestrinInserterPseudo<(outs GPRegs:$dst), KestrinSrc1>;
  def PSEUDO_U64_TO_F32_#rnd : KestrinInserterPseudo<(outs GPRegs:$dst), KestrinSrc1>;
}
// Single-precision division (the GPU has no divide): numerator, denominator.
def PSEUDO_FDIV_f32 : KestrinInserterPseudo<(outs GPRegs:$dst), KestrinSrc2>;
// Division by a constant: numerator, the denominator's bit pattern, list.
def PSEUDO_FDIV_IMM_f32 : KestrinInserterPseudo<(outs GPRegs:$dst), (ins ksrc:$s0, i32imm:$k, kmods:$mods)>;
foreach ty = ["s8", "u8", "s16", "u16", "s32", "u32"] in {
  def PSEUDO_DIV_#ty : KestrinInserterPseudo<(outs GPRegs:$dst), KestrinSrc2>;
  def PSEUDO_REM_#ty : KestrinInserterPseudo<(outs GPRegs:$dst), KestrinSrc2>;
}
foreach ty = ["s64", "u64"] in {
  def PSEUDO_DIV_#ty : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc2>;
  def PSEUDO_REM_#ty : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc2>;
}
// Compare-exchange: (result; address, the operand pair, list) and (result;
// address, new value, compared value, list).
let mayLoad = 1, mayStore = 1, hasSideEffects = 1 in {
def PSEUDO_ATOM_CMUX_32 : KestrinInserterPseudo<(outs GPRegs:$dst), KestrinSrc2>;
def PSEUDO_ATOM_CMUX_64 : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc2>;
def PSEUDO_ATOM_C_32 : KestrinInserterPseudo<(outs GPRegs:$dst), KestrinSrc3>;
def PSEUDO_ATOM_C_64 : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc3>;
def PSEUDO_ATOM_C_64_32 : KestrinInserterPseudo<(outs GP64Regs:$dst), KestrinSrc3>;
}
// The 64-bit compare-exchange's operand staging, which a later step
// finishes: (the four returned words; address, new value, the compared
// pair, list). The custom inserter leaves it in place.
let mayLoad = 1, mayStore = 1, hasSideEffects = 1, isCodeGenOnly = 1 in
def PSEUDO_ATOM_PRE_C : KestrinInst<(outs GP128Regs:$dst), KestrinSrc3, IIC_Pseudo, KestrinSlotNone>;

// ---- Reciprocals and integer division steps ---------------------------------
def ADD_FRCP_APPROX_f32 : AddRow<"FRCP_APPROX_f32", (outs GPRegs:$dst), KestrinSrc1, 1, 0xE2, KS_FRCP_APPROX>;
// The scaled fused multiply-add's four selectors fill bits 0-11: its
// fields take the low three bits of its opcode (0xC8 to 0xCF are all this
// row's) and bits 20-22.
let FieldBits = 0x707000 in
def FMA_FMA_RSCALE_f32 : FmaRow<"FMA_RSCALE_f32", (outs GPRegs:$dst), KestrinSrc4, 4, 0x0C8, KS_FMA_RSCALE>;
let FieldBits = 0xe00 in
def FMA_FMUL_RSCALE_f32 : FmaRow<"FMUL_RSCALE_f32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x0A9, KS_FMUL_RSCALE>;
def FMA_FABS_f32 : FmaRow<"FABS_f32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x0AA, KS_FABS>;
def FMA_IABS_s32 : FmaRow<"IABS_s32", (outs GPRegs:$dst), KestrinSrc1, 1, 0x0AB, KS_IABS>;
def FMA_IMRSUB_i32 : FmaRow<"IMRSUB_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x0AC, KS_IMRSUB>;
def FMA_IMRSUB_v2i16 : FmaRow<"IMRSUB_v2i16", (outs GPRegs:$dst), KestrinSrc3, 3, 0x0AD, KS_IMRSUB_V2I16>;
def FMA_IMRSUB_v4i8 : FmaRow<"IMRSUB_v4i8", (outs GPRegs:$dst), KestrinSrc3, 3, 0x0AE, KS_IMRSUB_V4I8>;
def FMA_IMUL_v2i16 : FmaRow<"IMUL_v2i16", (outs GPRegs:$dst), KestrinSrc2, 2, 0x0AF, KS_IMUL_V2I16>;
def FMA_IMUL_v4i8 : FmaRow<"IMUL_v4i8", (outs GPRegs:$dst), KestrinSrc2, 2, 0x0B0, KS_IMUL_V4I8>;
let Predicate = KP_Clauses64.Index, Width = 64 in {
def FMA_IABS_s64 : FmaRow<"IABS_s64", (outs GP64Regs:$dst), KestrinSrc1, 1, 0x0AB, KS_IABS, 1>;
def FMA_IMRSUB_i64 : FmaRow<"IMRSUB_i64", (outs GP64Regs:$dst), KestrinSrc3, 3, 0x0AC, KS_IMRSUB, 1>;
}

// ---- Conversions between single precision and 64-bit integers ---------------
// (low, high) shifted left by s2: the FMA part gives the low word, the ADD
// part the high word.
def FMA_LSHIFT_DOUBLE_LO_i32 : FmaRow<"LSHIFT_DOUBLE_LO_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x0B1, KS_LSHIFT64_LO>;
def ADD_LSHIFT_DOUBLE_HI_i32 : AddRow<"LSHIFT_DOUBLE_HI_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0xE4, KS_LSHIFT64_HI>;
let Width = 64 in
def FMA_and_ADD_LSHIFT_DOUBLE_CO_v2i32 : KestrinPairPseudo<(outs GP64Regs:$dst), KestrinSrc3, 2>;
def : KestrinExpansion<FMA_and_ADD_LSHIFT_DOUBLE_CO_v2i32, 0, FMA_LSHIFT_DOUBLE_LO_i32, [KMapSlot<1, KSub0>.V]>;
def : KestrinExpansion<FMA_and_ADD_LSHIFT_DOUBLE_CO_v2i32, 1, ADD_LSHIFT_DOUBLE_HI_i32, [KMapSlot<1, KSub1>.V]>;
def FMA_LSHIFT_OR_i32 : FmaRow<"LSHIFT_OR_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x0B2, KS_LSHIFT_OR>;
def FMA_RSHIFT_OR_i32 : FmaRow<"RSHIFT_OR_i32", (outs GPRegs:$dst), KestrinSrc3, 3, 0x0B3, KS_RSHIFT_OR>;
let FieldBits = 0x7c0 in
def ADD_LDEXP_f32 : AddRow<"LDEXP_f32", (outs GPRegs:$dst), KestrinSrc2, 2, 0xE5, KS_LDEXP>;
def ADD_FRCP_f32 : AddRow<"FRCP_f32", (outs GPRegs:$dst), KestrinSrc1, 1, 0xE3, KS_FRCP>;
// A branch on a word that is not zero.
let isBranch = 1, isTerminator = 1, FieldBits = 0x40 in
def ADD_BRANCHC_i32 : AddRow<"BRANCHC_i32", (outs), (ins ksrc:$s0, kmods:$m0, ktgt:$dst, kmods:$m1, kmods:$mods),
                             2, 0x3E, KS_BRANCHC>;

// ---- Compare-exchange ------------------------------------------------------
// One tuple each: (address, the operand pair) for the select forms,
// (address, new value, the compared value) for the compare forms; the
// returning forms give the memory's words, which ATOM_POST combines into
// the old value. Their clause encoding comes with the atomic messages.
let mayLoad = 1, mayStore = 1, hasSideEffects = 1 in {
def FMA_and_ADD_ATOM_CMUX_RET_v2i32 : FmaAddInst<(outs GP64Regs:$dst), KestrinSrc2>;
def FMA_and_ADD_ATOM_CMUX_NORET_v2i32 : FmaAddInst<(outs GP64Regs:$dst), KestrinSrc2>;
def FMA_and_ADD_ATOM_CMUX_RET_v2i64 : FmaAddInst<(outs GP128Regs:$dst), KestrinSrc2>;
def FMA_and_ADD_ATOM_CMUX_NORET_v2i64 : FmaAddInst<(outs GP128Regs:$dst), KestrinSrc2>;
def FMA_and_ADD_ATOM_COMP_RET_v2i32 : FmaAddInst<(outs GP64Regs:$dst), KestrinSrc3>;
def FMA_and_ADD_ATOM_COMP_NORET_v2i32 : FmaAddInst<(outs GP64Regs:$dst), KestrinSrc3>;
def FMA_and_ADD_ATOM_COMP_RET_v2i64 : FmaAddInst<(outs GP128Regs:$dst), KestrinSrc3>;
def FMA_and_ADD_ATOM_COMP_NORET_v2i64 : FmaAddInst<(outs GP128Regs:$dst), KestrinSrc3>;
// The 64-bit compare's prepare step, which the instruction patcher puts
// before the compare when it expands the staging pseudo: the same operands.
def FMA_and_ADD_ATOM_PRE_v2i64 : FmaAddInst<(outs GP128Regs:$dst), KestrinSrc3>;
}
def FMA_ATOM_POST_i32 : KestrinInst<(outs GPRegs:$dst), KestrinSrc2, IIC_Fma, KestrinSlotFma>;
def FMA_and_ADD_ATOM_POST_HL : FmaAddInst<(outs GP64Regs:$dst), KestrinSrc4>;
def FMA_and_ADD_ATOM_POST_LH : FmaAddInst<(outs GP64Regs:$dst), KestrinSrc4>;
