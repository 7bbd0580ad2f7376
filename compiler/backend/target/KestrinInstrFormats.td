//===-- How the Kestrin instruction set is described ------------------------===//
//
// One description gives every table the back end and the simulated GPU ask
// about an instruction. An instruction is an LLVM Instruction record; one
// that has an encoding row also derives from KestrinRow, which holds the
// row's fixed fields and its semantics class. The variable-length lists of a
// row (operand constraints, field placements, modifier placements) are
// records of their own that name the instruction and a slot; each list is
// emitted as one flat table sorted by (opcode, slot, order), and the row's
// start and length in it are found when the tables are first used.
//
// Tables are emitted by -gen-searchable-tables into
// KestrinGenSearchableTables.inc and read through zuno_backend_isa.h, which
// the simulator may include. Generator checks (assert) catch what TableGen
// can see: fixed bits outside the mask, a hardware row without a semantics
// class, a feature bit outside the three feature words. The rest (decoding
// is unambiguous, field placements fit, list bounds) is checked by the
// back end's table self-checks.
//
//===----------------------------------------------------------------------===//

// ---- Operand kinds -------------------------------------------------------
// Target operand types (MCOI::OPERAND_FIRST_TARGET and up, KestrinOp in
// zuno_backend_target.h): a source value and a branch-target source, each
// followed by its modifier list, and a modifier list itself.
class KestrinOperand<ValueType vt, string type> : Operand<vt> {
  let OperandNamespace = "KestrinOp";
  let OperandType = type;
}
def ksrc  : KestrinOperand<Any, "OPERAND_SOURCE">;
def ktgt  : KestrinOperand<OtherVT, "OPERAND_TARGET">;
def kmods : KestrinOperand<i64, "OPERAND_MODIFIERS">;

// ---- Semantics classes ---------------------------------------------------
// What an instruction computes, in terms the simulated GPU evaluates with
// the arithmetic model (cmpbe/emul/). Value is the class's number in
// kestrin_sem (zuno_backend_isa.h).
class KestrinSem<int value> { bits<8> Value = value; }
def KS_NONE        : KestrinSem<0>;   // no hardware meaning (pseudo rows only)
def KS_NOP         : KestrinSem<1>;
def KS_MOV         : KestrinSem<2>;   // d = s0
def KS_IADD        : KestrinSem<3>;   // d = s0 + s1 (modulo the width)
def KS_ISUB        : KestrinSem<4>;   // d = s0 - s1
def KS_IMUL        : KestrinSem<5>;   // d = low bits of s0 * s1
def KS_LSHIFT      : KestrinSem<6>;   // d = s0 << (s1 & (width - 1))
def KS_RSHIFT      : KestrinSem<7>;   // d = s0 >> (s1 & (width - 1)), zeros in
def KS_ARSHIFT     : KestrinSem<8>;   // d = s0 >> (s1 & (width - 1)), sign in
def KS_IADDC       : KestrinSem<9>;   // d = s0 + s1 + (s2 != 0): carry in
def KS_ISUBB       : KestrinSem<10>;  // d = s0 - s1 - (s2 != 0): borrow in
def KS_CARRY       : KestrinSem<11>;  // d = carry out of s0 + s1 + (s2 != 0)
def KS_LOAD        : KestrinSem<12>;  // d = memory[s0 | s1 << 32], width bits
def KS_STORE       : KestrinSem<13>;  // memory[s1 | s2 << 32] = s0
def KS_BRANCH      : KestrinSem<14>;  // to s2 when cmp(s0, s1)
def KS_BRANCHZ     : KestrinSem<15>;  // to s1 when cmp(s0, 0)
def KS_JUMP        : KestrinSem<16>;  // to s0
def KS_CVT_F16_S32 : KestrinSem<17>;  // d = cmpbep_emu_cvt_f32_to_s32 of the widened half
def KS_SHADD       : KestrinSem<18>;  // d = (s0 << s2) + s1
def KS_AND         : KestrinSem<19>;  // d = s0 & s1
def KS_OR          : KestrinSem<20>;  // d = s0 | s1
def KS_XOR         : KestrinSem<21>;  // d = s0 ^ s1
def KS_NOT         : KestrinSem<22>;  // d = ~s0
// Compares: when cond(s0, s1) holds d = 1, or all ones (32 bits, for every
// operand width) with "m1" in the instruction's modifiers; else 0. The
// condition ("eq", "ne", "lt", "le", "gt", "ge") is in the instruction's
// modifiers.
def KS_ICMP_S      : KestrinSem<23>;  // signed order
def KS_ICMP_U      : KestrinSem<24>;  // unsigned order (and equality)
def KS_FCMP        : KestrinSem<25>;  // cmpbep_emu_feq/flt/fle
// Selects: d = cond(s0, s1) ? s2 : s3.
def KS_CSEL_S      : KestrinSem<26>;
def KS_CSEL_U      : KestrinSem<27>;
def KS_CSEL_F      : KestrinSem<28>;
// Float arithmetic in the instruction's rounding mode (default nearest).
def KS_FADD        : KestrinSem<29>;  // cmpbep_emu_fadd_f32
def KS_FMUL        : KestrinSem<30>;  // cmpbep_emu_cvt_f64_to_f32(cmpbep_emu_fmul_f32_wide)
def KS_FMA         : KestrinSem<31>;  // cmpbep_emu_fma_f32(s0, s1, s2)
def KS_FMIN        : KestrinSem<32>;  // the smaller, a NaN operand losing to a number
def KS_FMAX        : KestrinSem<33>;  // the greater, likewise
def KS_CVT_F32_S32 : KestrinSem<34>;  // cmpbep_emu_cvt_f32_to_s32
def KS_CVT_F32_U32 : KestrinSem<35>;  // cmpbep_emu_cvt_f32_to_u32
def KS_CVT_S32_F32 : KestrinSem<36>;  // cmpbep_emu_cvt_s32_to_f32
def KS_CVT_U32_F32 : KestrinSem<37>;  // cmpbep_emu_cvt_u32_to_f32
def KS_BARRIER     : KestrinSem<38>;  // waits for every thread of the work group
// Segment addresses: A = s0 | s1 << 32; B = the base of the segment that
// the instruction's modifiers name ("tl" private, "wgl" work-group local,
// "pka" the constant preload area). With "preserve_null" an A of 0 stays 0.
def KS_SEG_ADD_LO  : KestrinSem<39>;  // d = low word of A + B
def KS_SEG_ADD_HI  : KestrinSem<40>;  // d = high word of A + B
def KS_SEG_SUB_LO  : KestrinSem<41>;  // d = low word of A - B
def KS_SEG_SUB_HI  : KestrinSem<42>;  // d = high word of A - B
def KS_SEXT        : KestrinSem<43>;  // d = s0 sign-extended from 32 bits
def KS_ZEXT        : KestrinSem<44>;  // d = s0 zero-extended from 32 bits
// Atomics on memory[s0 | s1 << 32] (width bits): the operation ("aadd",
// "aand", "aor", "axor", "asmin", "asmax", "aumin", "aumax") is in the FMA
// part's modifiers, its operand s2 (1 for the C1 forms); the RETURN forms
// give the old value in d.
def KS_ATOM        : KestrinSem<45>;  // the FMA part: the operation
def KS_ATOM_SEND   : KestrinSem<46>;  // the ADD part: sends the tuple's atomic
// Narrow conversions: the lane of s0 that the source's modifiers pick
// ("b0" to "b3" for bytes, "h0" or "h1" for halves; lane 0 by default),
// widened to 32 bits, then for the float results converted with
// cmpbep_emu_cvt_s32_to_f32 or cmpbep_emu_cvt_u32_to_f32.
def KS_U8_TO_U32   : KestrinSem<47>;
def KS_S8_TO_S32   : KestrinSem<48>;
def KS_U8_TO_F32   : KestrinSem<49>;
def KS_S8_TO_F32   : KestrinSem<50>;
def KS_U16_TO_U32  : KestrinSem<51>;
def KS_S16_TO_S32  : KestrinSem<52>;
def KS_U16_TO_F32  : KestrinSem<53>;
def KS_S16_TO_F32  : KestrinSem<54>;
def KS_CVT_F16_F32 : KestrinSem<55>;  // the half lane, exactly widened
def KS_CVT_F16_U32 : KestrinSem<56>;  // cmpbep_emu_cvt_f32_to_u32 of the widened half
// Float functions of one operand.
def KS_FROUND      : KestrinSem<57>;  // s0 rounded to an integral value in the rounding mode (default nearest even)
def KS_LOGB        : KestrinSem<58>;  // the unbiased exponent of s0 as a float
def KS_ILOGB       : KestrinSem<59>;  // the unbiased exponent of s0 as an integer
def KS_FREXPE      : KestrinSem<60>;  // e with s0 = m * 2^e, 0.5 <= |m| < 1 (0 for zero, infinity, NaN)
def KS_FREXPM      : KestrinSem<61>;  // m of the same (s0 itself for zero, infinity, NaN)
// Lane-wise integer arithmetic on the 16-bit (8-bit) lanes of a 32-bit
// register, modulo the lane width ("sat" saturates, signed for the s forms,
// unsigned for the u forms).
def KS_IADD_V2I16  : KestrinSem<62>;
def KS_ISUB_V2I16  : KestrinSem<63>;
def KS_IADD_V4I8   : KestrinSem<64>;
def KS_ISUB_V4I8   : KestrinSem<65>;
def KS_MKVEC_V2I16 : KestrinSem<66>;  // d = (s0 & 0xFFFF) | s1 << 16, each lane as the source's modifiers pick
// Two bytes of s0 (the source's modifiers pick them; bytes 0 and 1 by
// default) widened to two 16-bit lanes: sign- or zero-extended, or
// converted to half floats.
def KS_V2S8_TO_V2S16 : KestrinSem<67>;
def KS_V2U8_TO_V2U16 : KestrinSem<68>;
def KS_V2S8_TO_V2F16 : KestrinSem<69>;
def KS_V2U8_TO_V2F16 : KestrinSem<70>;
def KS_CALL        : KestrinSem<71>;  // to s0, the return address (the next clause) kept
// Calls and returns through the link register: a call gives d = the
// return address and goes to s1 (s2 | s1 << 32 in the 64-bit form, the
// high word first as the call lowering writes it); a return gives d = s0
// and goes to s1 (s2 | s1 << 32 in the 64-bit form).
def KS_CALL_LINK   : KestrinSem<72>;
def KS_RETURN      : KestrinSem<73>;
// Double precision, with the f64 forms of the arithmetic model
// (cmpbep_emu_fadd_f64, _fmul_f64, _fma_f64, _fmin_f64, _fmax_f64,
// _feq/_flt/_fle_f64) and its conversions.
def KS_FADD_F64    : KestrinSem<74>;
def KS_FMUL_F64    : KestrinSem<75>;
def KS_FMA_F64     : KestrinSem<76>;
def KS_FMIN_F64    : KestrinSem<77>;
def KS_FMAX_F64    : KestrinSem<78>;
def KS_FCMP_F64    : KestrinSem<79>;  // a 32-bit result, as the compares above
def KS_CVT_F32_F64 : KestrinSem<80>;  // cmpbep_emu_cvt_f32_to_f64
def KS_CVT_F64_F32 : KestrinSem<81>;  // cmpbep_emu_cvt_f64_to_f32
def KS_CVT_S64_F64 : KestrinSem<82>;  // cmpbep_emu_cvt_s64_to_f64
def KS_CVT_U64_F64 : KestrinSem<83>;  // cmpbep_emu_cvt_u64_to_f64
def KS_CVT_F64_S64 : KestrinSem<84>;  // cmpbep_emu_cvt_f64_to_s64
def KS_CVT_F64_U64 : KestrinSem<85>;  // cmpbep_emu_cvt_f64_to_u64
// Two half-precision lanes, each with the f16 forms of the arithmetic
// model; a compare gives 1 (all ones with "m1") or zero in each 16-bit
// lane.
def KS_FADD_V2F16  : KestrinSem<86>;
def KS_FMUL_V2F16  : KestrinSem<87>;
def KS_FMA_V2F16   : KestrinSem<88>;
def KS_FMIN_V2F16  : KestrinSem<89>;
def KS_FMAX_V2F16  : KestrinSem<90>;
def KS_FCMP_V2F16  : KestrinSem<91>;
def KS_FABS_V2F16  : KestrinSem<204>; // d = s0 with the sign of each 16-bit lane cleared
def KS_IMULD_HI    : KestrinSem<205>; // d = high word of s0 * s1, both zero-extended
// Base-plus-offset accesses (the stack forms): A = (s0 | s1 << 32) + s2 in
// the segment the instruction's modifiers name; a store writes s0 to
// A = (s1 | s2 << 32) + s3.
def KS_LOAD_BI     : KestrinSem<92>;  // d = memory[A], width bits
def KS_STORE_BI    : KestrinSem<93>;  // memory[A] = s0
// 64-bit shift-add: A = s0 | s1 << 32, B = s2 | s3 << 32; the sum
// A + (B << (s4 & 63)) modulo 2^64.
def KS_SHADD64_LO  : KestrinSem<94>;  // d = its low word
def KS_SHADD64_HI  : KestrinSem<95>;  // d = its high word
def KS_BRANCH_F16  : KestrinSem<96>;  // to s2 when cmp(s0, s1) of the half lanes the sources' modifiers pick
// Selects by a mask word, as the instruction's modifiers say: none,
// s2 == 0 ? s0 : s1; "neg", s2 negative ? s0 : s1; "bit",
// (s0 & s2) | (s1 & ~s2).
def KS_MUX         : KestrinSem<97>;
// 64-bit compares in 32-bit clauses. ICMPI compares the low words and
// gives a verdict word for ICMPF: bit 0 the condition on the low words
// (unsigned order), bits 8-10 the condition's field value, bit 12 a signed
// order, bit 13 "m1". ICMPF(high a, high b, verdict) gives the condition
// on the two 64-bit values: 1, or all ones with "m1"; else 0.
def KS_ICMPI_S     : KestrinSem<98>;
def KS_ICMPI_U     : KestrinSem<99>;
def KS_ICMPF       : KestrinSem<100>;
def KS_IMULD       : KestrinSem<101>; // d (64 bits) = s0 * s1, both zero-extended
def KS_CLZ         : KestrinSem<102>; // leading zeros of s0; 32 for 0, all ones for 0 with "mask"
// 64-bit right shifts in 32-bit clauses: A = s0 | s1 << 32 shifted right by
// (s2 & 63), zeros (RSHIFT) or the sign (ARSHIFT) in.
def KS_RSHIFT64_LO : KestrinSem<103>; // d = its low word
def KS_RSHIFT64_HI : KestrinSem<104>; // d = its high word
def KS_ARSHIFT64_LO : KestrinSem<105>;
def KS_ARSHIFT64_HI : KestrinSem<106>;
// Reciprocal estimate: for s0 = m * 2^e (0.5 <= |m| < 1), 1 / m rounded
// to nearest (in (1, 2], the sign of s0); zero gives infinity, infinity
// zero, NaN stays NaN.
def KS_FRCP_APPROX : KestrinSem<107>;
def KS_FMA_RSCALE  : KestrinSem<108>; // d = (s0 * s1 + s2) * 2^s3 in the rounding mode
def KS_FMUL_RSCALE : KestrinSem<109>; // d = s0 * s1 * 2^s2 in the rounding mode
def KS_FABS        : KestrinSem<110>; // d = |s0|
def KS_IABS        : KestrinSem<111>; // d = |s0| (the most negative value stays)
def KS_IMRSUB      : KestrinSem<112>; // d = s2 - s0 * s1 modulo the width
// The same on each 16-bit (8-bit) lane.
def KS_IMRSUB_V2I16 : KestrinSem<113>;
def KS_IMRSUB_V4I8 : KestrinSem<114>;
def KS_IMUL_V2I16  : KestrinSem<115>;
def KS_IMUL_V4I8   : KestrinSem<116>;
// 64-bit left shift in 32-bit clauses: A = s0 | s1 << 32 shifted left by
// (s2 & 63).
def KS_LSHIFT64_LO : KestrinSem<117>; // d = its low word
def KS_LSHIFT64_HI : KestrinSem<118>; // d = its high word
def KS_LSHIFT_OR   : KestrinSem<119>; // d = (s0 << (s2 & 31)) | s1
def KS_RSHIFT_OR   : KestrinSem<120>; // d = (s0 >> (s2 & 31)) | s1
def KS_LDEXP       : KestrinSem<121>; // d = s0 * 2^s1 in the rounding mode
def KS_FRCP        : KestrinSem<122>; // d = 1 / s0 rounded to nearest
def KS_BRANCHC     : KestrinSem<123>; // to s1 when s0 is not zero (in any lane with "any")
def KS_CVT_V2F32_V2F16 : KestrinSem<124>; // d = half(s0) | half(s1) << 16 in the rounding mode
// Graphics messages: what they read and write lies outside the register
// file (attribute and varying memory, the blender, the tile's coverage).
def KS_LD_ATTR     : KestrinSem<125>; // d = the attribute of (s0, s1) at s2 + s3, in the row's format
def KS_LEA_ATTR    : KestrinSem<126>; // d = the store handle of that attribute
def KS_ST_CVT      : KestrinSem<127>; // the attribute behind handle s1 = s0, converted
def KS_ST_CVT_POSITION : KestrinSem<216>; // the position slot of vertex (s1, s2) = s0, converted by format word s3
def KS_LD_VAR      : KestrinSem<128>; // d = the varying at s0, interpolated as the modifiers say
def KS_ATEST       : KestrinSem<129>; // coverage s0 updated by the alpha test of s1
def KS_BLEND       : KestrinSem<130>; // the colour s0 to the blender under coverage s1
def KS_BLEND_D3D   : KestrinSem<239>; // as KS_BLEND, the blend factors also reading a second (and third) colour
def KS_ZS_EMIT     : KestrinSem<131>; // depth s0 and stencil s1 written under coverage s2
def KS_VIEWPORT    : KestrinSem<132>; // the position s0 transformed and stored
// d = the fragment's depth, 1 / w or point coordinate (the modifiers say
// which) at the sample the sampling modifier and s0 name.
def KS_LD_VAR_SPECIAL : KestrinSem<202>;
// d = s0 as lane s1 of the thread's warp holds it (a fragment quad's
// four threads are lanes 0 to 3: x in bit 0, y in bit 1).
def KS_CLPER       : KestrinSem<203>;
// The atomics' block (190-192). Exchange and compare-exchange on
// memory[s0 | s1 << 32] (width bits, sent by the tuple's ADD_ATOM_CX):
// the word becomes s2, or the new value when it equals the compared one;
// the RETURN forms give the old value in d.
def KS_ATOM_XCHG    : KestrinSem<190>;
def KS_ATOM_CMPXCHG : KestrinSem<191>; // s2 the clause's data register: compared value, then new value
def KS_ATOM_SEND_STAGED : KestrinSem<192>; // sends the tuple's compare-exchange with its data register
// Typed integer sums (classes 195 and up).
def KS_IADD_S      : KestrinSem<195>; // d = s0 + s1 modulo the width; with "sat" saturated to the signed range
// The memory fence (236): a message that completes once every memory
// message the thread sent before it has completed.
def KS_FENCE       : KestrinSem<236>;
def KS_LIMIT       : KestrinSem<242>; // above every class (those of KestrinFloatFunctions.td and KestrinImages.td included), never a row's

def KestrinSemantics : GenericEnum {
  let FilterClass = "KestrinSem";
  let ValueField = "Value";
}

// ---- Feature predicates --------------------------------------------------
// An opcode is available when (features AND mask) == required, the two
// 192-bit sets built at first use from these lists of feature bits (255
// ends a list): required = the required features, mask = required and
// forbidden ones.
class KestrinPredicate<int index, list<KestrinFeature> required, list<KestrinFeature> forbidden = []> {
  bits<8> Index = index;
  bits<8> Required0 = !if(!gt(!size(required), 0), !head(required).Bit, 255);
  bits<8> Required1 = !if(!gt(!size(required), 1), !head(!tail(required)).Bit, 255);
  bits<8> Forbidden0 = !if(!gt(!size(forbidden), 0), !head(forbidden).Bit, 255);
  bits<8> Forbidden1 = !if(!gt(!size(forbidden), 1), !head(!tail(forbidden)).Bit, 255);
  assert !lt(index, 255), "predicate index " # index # " is the no-predicate mark";
  assert !and(!le(!size(required), 2), !le(!size(forbidden), 2)), "at most two required and two forbidden features";
}

// The no-predicate mark of a row.
def KP_ANY { bits<8> Index = 255; }

// ---- Message descriptors -------------------------------------------------
// Byte 0: default type (bits 0-4), selector of the tuple instruction that
// supplies the modifier operand (5-6), a flag (7); byte 1: two further
// fields. The selection steps are KestrinMessageStep records.
class KestrinMessage<int index, int type, int selector, int flag = 0, int byte1 = 0> {
  bits<16> Index = index;
  bits<8> Byte0 = !or(type, !shl(selector, 5), !shl(flag, 7));
  bits<8> Byte1 = byte1;
  assert !lt(type, 32), "message type " # type # " does not fit five bits";
}
def KM_NONE { bits<16> Index = 0xFFFF; }

// Kind 0: the step matches when slot `slot` carries modifier `mod`.
class KestrinMessageStep<KestrinMessage msg, int order, int type, int slot, int mod> {
  bits<16> Message = msg.Index;
  bits<8> Order = order;
  bits<8> Kind = 0;
  bits<8> Type = type;
  bits<32> Condition = !or(!shl(slot, 16), mod);
}

// Any other kind: the step matches when the tuple's previous instruction is
// `prev`. Kept apart from the kind-0 steps (an instruction is not a
// number to TableGen); the two are merged by (message, order) at first use.
class KestrinMessageAfterStep<KestrinMessage msg, int order, int type, Instruction prev> {
  bits<16> Message = msg.Index;
  bits<8> Order = order;
  bits<8> Kind = 1;
  bits<8> Type = type;
  Instruction Prev = prev;
}

// ---- Field descriptors and their values -----------------------------------
// Kinds: 0 modifier field, 1 derived (must find a value), 2 derived pair
// exchange, 3 order field, 4 derived (may stay 0), 5 membership, 6 lane
// (none, "h0", "h1").
class KestrinFieldDesc<int index, int kind, int width, int default_enc = 255, int op0 = 0, int op1 = 0> {
  bits<16> Index = index;
  bits<8> Kind = kind;
  bits<8> Width = width;
  bits<8> DefaultEncoding = default_enc;
  bits<8> Operand0 = op0;
  bits<8> Operand1 = op1;
  assert !and(!gt(width, 0), !le(width, 32)), "field width " # width # " does not fit one word half";
  assert !le(kind, 6), "field kind " # kind;
}
// One value of a descriptor: modifier `mod` encodes as `enc`.
class KestrinFieldValue<KestrinFieldDesc desc, int mod, int enc> {
  bits<16> Desc = desc.Index;
  bits<16> Modifier = mod;
  bits<8> Encoding = enc;
  assert !lt(enc, !shl(1, desc.Width)), "value " # enc # " does not fit its field";
}

// Member `order` of the list of a membership descriptor (kind 5): a
// membership field is 1 when the tuple's other instruction is one of its
// descriptor's members.
class KestrinMember<KestrinFieldDesc desc, int order, Instruction inst> {
  bits<16> Desc = desc.Index;
  bits<8> Order = order;
  Instruction Inst = inst;
  assert !eq(desc.Kind, 5), "members belong to a membership descriptor";
}

// A condition of the derived fields (kinds 1, 2, 4): condition code `code`
// (202 and up, the codes after the named modifiers) holds when the high
// half of the field word AND `mask` equals `value`. The mask covers the
// whole high half (bits 32-62 of the field word), so a derived field can
// carry any field placed there into the instruction word.
class KestrinCondition<int cc, int mask, int value> {
  bits<16> Code = cc;
  bits<32> Mask = mask;
  bits<32> Value = value;
  assert !and(!ge(cc, 202), !le(cc, 796)), "condition code " # cc;
  // The table generator prints a 32-bit field with bit 31 set sign-extended.
  assert !and(!ge(mask, 0), !lt(mask, 0x80000000)), "condition " # cc # ": mask beyond bit 30 of the high half";
  assert !eq(!and(value, !xor(mask, -1)), 0), "condition " # cc # ": value bits outside the mask";
}

// ---- Expansions ----------------------------------------------------------
// Expansion `order` of pseudo-instruction `pseudo`: hardware instruction
// `hw`, whose operand of slot k + 1 (k = 0..15) is given by map entry k: a
// source kind in bits 0-2 and a payload above it (KMap* below; 0 takes
// the pseudo's operand of the same slot). A row with lowering flag bit 3
// has one expansion and its map is not read: the replacement takes the
// pseudo's operands slot by slot.
class KestrinExpansion<Instruction pseudo, int order, Instruction hw, list<int> map = []> {
  Instruction Pseudo = pseudo;
  bits<8> Order = order;
  Instruction Hw = hw;
  list<int> Padded = !listconcat(map, !listsplat(0, !sub(16, !size(map))));
  bits<32> Map1 = Padded[0];   bits<32> Map2 = Padded[1];   bits<32> Map3 = Padded[2];
  bits<32> Map4 = Padded[3];   bits<32> Map5 = Padded[4];   bits<32> Map6 = Padded[5];
  bits<32> Map7 = Padded[6];   bits<32> Map8 = Padded[7];   bits<32> Map9 = Padded[8];
  bits<32> Map10 = Padded[9];  bits<32> Map11 = Padded[10]; bits<32> Map12 = Padded[11];
  bits<32> Map13 = Padded[12]; bits<32> Map14 = Padded[13]; bits<32> Map15 = Padded[14];
  bits<32> Map16 = Padded[15];
  assert !le(!size(map), 16), "an operand map has sixteen entries";
  assert !foldl(1, map, ok, e, !and(ok, !lt(e, 0x80000000), !ge(e, 0))),
         "an operand map entry does not fit 31 bits";
}
// Map entries. The pseudo's operand of slot `slot` (sub-register `sub` of
// its register when not 0, a target sub-register index); slot 9 to 15
// copy the pseudo's modifier list, with up to three modifiers replaced or
// added by KMapSlotMods.
class KMapSlot<int slot, int sub = 0> { int V = !or(1, !shl(slot, 3), !shl(sub, 11)); }
class KMapSlotMods<int slot, int m0, int m1 = 0, int m2 = 0> {
  int V = !or(6, !shl(slot, 3), !shl(m0, 11), !shl(m1, 19), !shl(m2, 27));
}
class KMapImm<int value> { int V = !or(2, !shl(value, 3)); }
class KMapReg<int reg> { int V = !or(3, !shl(reg, 3)); }
// Register 1 or 4 by the unit flag of the pseudo.
def KMapUnitReg { int V = 4; }
// A modifier list of up to three modifiers.
class KMapMods<int m0 = 0, int m1 = 0, int m2 = 0> {
  int V = !or(5, !shl(m0, 3), !shl(m1, 11), !shl(m2, 19));
}

// ---- Encoding rows -------------------------------------------------------
// Lowering kinds: 0 native (bit 3: the same operation on the other unit
// exists, getOtherUnitOpcode), 1 pair pseudo, 2 typed pseudo, 3 viewport
// transform.
class KestrinRow<int unit, bit is64, int fixed, int mask, KestrinSem sem> {
  Instruction Inst = !cast<Instruction>(NAME);
  // The unit (KestrinSlotClass value) and clause width the word decodes in.
  bits<8> Unit = unit;
  bit Is64 = is64;
  bits<32> FixedBits = fixed;
  // Bits of the word that the row's own modifier fields fill: they leave
  // the mask, so every value of the fields decodes back to the row.
  bits<32> FieldBits = 0;
  bits<32> FixedMask = !and(mask, !xor(FieldBits, 0xFFFFFFFF));
  bits<16> Width = 32;
  bits<8> Predicate = KP_ANY.Index;
  bits<8> ShiftMulMark = 255;
  bits<16> MessageEntry = KM_NONE.Index;
  bits<8> LoweringFlags = 0;
  bits<8> PlacementFlags = 0;
  bits<8> PairingMask = 1;
  bits<16> SizeCodes = 0;
  bits<8> Semantics = sem.Value;
  assert !eq(!and(fixed, !xor(mask, 0xFFFFFFFF)), 0),
         NAME # ": fixed bits outside the mask";
  assert !eq(!and(fixed, FieldBits), 0), NAME # ": fixed bits under a field";
  assert !eq(!and(FieldBits, !xor(mask, 0xFFFFFFFF)), 0),
         NAME # ": field bits over a source selector or beyond the unit's word";
  assert !or(!eq(mask, 0), !ne(sem.Value, KS_NONE.Value)),
         NAME # ": a hardware row needs a semantics class";
  assert !lt(sem.Value, KS_LIMIT.Value), NAME # ": not a semantics class";
}

// The operand constraint of source slot `slot` (3 to 8) of instruction
// `inst`. Port positions are signed bytes (-1: the default (slot - 3) * 3).
class KestrinConstraint<Instruction inst, int slot, int port_a = -1, int port_b = -1, int fixed_width = 0,
                        int fixed_value = 0, int extra = 0, int flags = 0xFFFFFFFF> {
  // The flags in two halves: the table generator prints a 32-bit field
  // with bit 31 set sign-extended.
  Instruction Inst = inst;
  bits<8> Slot = slot;
  bits<8> PortA = !and(port_a, 255);
  bits<8> PortB = !and(port_b, 255);
  bits<8> FixedWidth = fixed_width;
  bits<8> FixedValue = fixed_value;
  bits<32> Extra = extra;
  bits<16> FlagsLow = !and(flags, 0xFFFF);
  bits<16> FlagsHigh = !and(!srl(flags, 16), 0xFFFF);
  assert !and(!ge(slot, 3), !le(slot, 8)), "constraint slot " # slot;
}

// Field `order` of the field list of slot `slot` (9 to 15): descriptor
// `desc` at bit `dest` of the 64-bit field word.
class KestrinFieldPlacement<Instruction inst, int slot, int order, KestrinFieldDesc desc, int dest,
                            int intermediate = 0, int default_value = 0> {
  Instruction Inst = inst;
  bits<8> Slot = slot;
  bits<8> Order = order;
  bits<16> Desc = desc.Index;
  bits<8> IntermediateBit = intermediate;
  bits<8> DestBit = dest;
  bits<8> DefaultValue = default_value;
  assert !and(!ge(slot, 9), !le(slot, 15)), "field slot " # slot;
  // A field in the low half of a hardware row's word lies in bits the row
  // gives its fields (FieldBits), so the fixed mask never covers it.
  bits<32> Bits = !if(!lt(dest, 32), !shl(!sub(!shl(1, desc.Width), 1), dest), 0);
  assert !or(!ge(dest, 32), !eq(!cast<KestrinRow>(inst).FixedMask, 0),
             !eq(!and(!cast<KestrinRow>(inst).FieldBits, Bits), Bits)),
         !cast<string>(inst) # ": field at bit " # dest # " outside the row's FieldBits";
}

// Modifier `mod` of slot `slot` fills field `field` (its order in the
// slot's field list) of descriptor `desc`.
class KestrinModifierPlacement<Instruction inst, int slot, int mod, KestrinFieldDesc desc, int field_index, int shift = 0> {
  Instruction Inst = inst;
  bits<8> Slot = slot;
  bits<16> Modifier = mod;
  bits<16> Desc = desc.Index;
  bits<8> FieldIndex = field_index;
  bits<8> Shift = shift;
}

// ---- The tables ----------------------------------------------------------
def KestrinRows : GenericTable {
  let FilterClass = "KestrinRow";
  let CppTypeName = "kestrin_isa_row";
  let Fields = ["Inst", "FixedBits", "FixedMask", "Width", "Predicate", "ShiftMulMark", "MessageEntry",
                "LoweringFlags", "PlacementFlags", "PairingMask", "SizeCodes", "Semantics", "Unit", "Is64"];
  let PrimaryKey = ["Inst"];
  let PrimaryKeyName = "kestrinLookupRow";
}

def KestrinExpansions : GenericTable {
  let FilterClass = "KestrinExpansion";
  let CppTypeName = "kestrin_isa_expansion";
  let Fields = ["Pseudo", "Order", "Hw", "Map1", "Map2", "Map3", "Map4", "Map5", "Map6", "Map7", "Map8",
                "Map9", "Map10", "Map11", "Map12", "Map13", "Map14", "Map15", "Map16"];
  let PrimaryKey = ["Pseudo", "Order"];
  let PrimaryKeyName = "kestrinLookupExpansion";
}

def KestrinPredicates : GenericTable {
  let FilterClass = "KestrinPredicate";
  let CppTypeName = "kestrin_isa_predicate";
  let Fields = ["Index", "Required0", "Required1", "Forbidden0", "Forbidden1"];
  let PrimaryKey = ["Index"];
  let PrimaryKeyName = "kestrinLookupPredicate";
}

def KestrinMessages : GenericTable {
  let FilterClass = "KestrinMessage";
  let CppTypeName = "kestrin_isa_message";
  let Fields = ["Index", "Byte0", "Byte1"];
  let PrimaryKey = ["Index"];
  let PrimaryKeyName = "kestrinLookupMessage";
}

def KestrinMessageSteps : GenericTable {
  let FilterClass = "KestrinMessageStep";
  let CppTypeName = "kestrin_isa_message_step";
  let Fields = ["Message", "Order", "Kind", "Type", "Condition"];
  let PrimaryKey = ["Message", "Order"];
  let PrimaryKeyName = "kestrinLookupMessageStep";
}

def KestrinMessageAfterSteps : GenericTable {
  let FilterClass = "KestrinMessageAfterStep";
  let CppTypeName = "kestrinp_message_after_step";
  let Fields = ["Message", "Order", "Kind", "Type", "Prev"];
  let PrimaryKey = ["Message", "Order"];
  let PrimaryKeyName = "kestrinLookupMessageAfterStep";
}

def KestrinFieldDescs : GenericTable {
  let FilterClass = "KestrinFieldDesc";
  let CppTypeName = "kestrin_isa_field_desc_row";
  let Fields = ["Index", "Kind", "Width", "DefaultEncoding", "Operand0", "Operand1"];
  let PrimaryKey = ["Index"];
  let PrimaryKeyName = "kestrinLookupFieldDesc";
}

def KestrinFieldValues : GenericTable {
  let FilterClass = "KestrinFieldValue";
  let CppTypeName = "kestrin_isa_field_value";
  let Fields = ["Desc", "Encoding", "Modifier"];
  let PrimaryKey = ["Desc", "Encoding"];
  let PrimaryKeyName = "kestrinLookupFieldValue";
}

def KestrinConstraints : GenericTable {
  let FilterClass = "KestrinConstraint";
  let CppTypeName = "kestrin_isa_constraint";
  let Fields = ["Inst", "Slot", "PortA", "PortB", "FixedWidth", "FixedValue", "Extra", "FlagsLow", "FlagsHigh"];
  let PrimaryKey = ["Inst", "Slot"];
  let PrimaryKeyName = "kestrinLookupConstraint";
}

def KestrinFieldPlacements : GenericTable {
  let FilterClass = "KestrinFieldPlacement";
  let CppTypeName = "kestrin_isa_field_placement";
  let Fields = ["Inst", "Slot", "Order", "Desc", "IntermediateBit", "DestBit", "DefaultValue"];
  let PrimaryKey = ["Inst", "Slot", "Order"];
  let PrimaryKeyName = "kestrinLookupFieldPlacement";
}

def KestrinModifierPlacements : GenericTable {
  let FilterClass = "KestrinModifierPlacement";
  let CppTypeName = "kestrin_isa_modifier_placement";
  let Fields = ["Inst", "Slot", "Modifier", "Desc", "FieldIndex", "Shift"];
  let PrimaryKey = ["Inst", "Slot", "Modifier"];
  let PrimaryKeyName = "kestrinLookupModifierPlacement";
}

def KestrinMembers : GenericTable {
  let FilterClass = "KestrinMember";
  let CppTypeName = "kestrin_isa_member";
  let Fields = ["Desc", "Order", "Inst"];
  let PrimaryKey = ["Desc", "Order"];
  let PrimaryKeyName = "kestrinLookupMember";
}

def KestrinConditions : GenericTable {
  let FilterClass = "KestrinCondition";
  let CppTypeName = "kestrin_isa_condition";
  let Fields = ["Code", "Mask", "Value"];
  let PrimaryKey = ["Code"];
  let PrimaryKeyName = "kestrinLookupCondition";
}

// Feature keys and bits, so a self-check can hold Bit to the subtarget's
// own numbering.
def KestrinFeatureBits : GenericTable {
  let FilterClass = "KestrinFeature";
  let CppTypeName = "kestrin_isa_feature_bit";
  let Fields = ["Name", "Bit8"];
}
